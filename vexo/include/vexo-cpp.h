// Owning smart pointers for the tensor library's C objects, for C++ callers.
#pragma once

#ifndef __cplusplus
#error "This header is for C++ only"
#endif

#include "vexo.h"
#include "vexo-backend.h"

#include <memory>

// Ties each C handle to its matching free function through a stateless deleter, so a unique_ptr
// releases it exactly once on scope exit, and an empty pointer skips the call.
struct vexo_context_deleter { void operator()(vexo_context * ctx) { vexo_free(ctx); } };
struct vexf_context_deleter { void operator()(vexf_context * ctx) { vexf_free(ctx); } };
struct vexo_backend_buffer_deleter { void operator()(vexo_backend_buffer_t buffer) { vexo_backend_buffer_free(buffer); } };

typedef std::unique_ptr<vexo_context, vexo_context_deleter> vexo_context_ptr;
typedef std::unique_ptr<vexf_context, vexf_context_deleter> vexf_context_ptr;
// Can be empty after wrapping vexo_backend_alloc_ctx_tensors_from_buft, which returns NULL also
// when no tensor needs memory.
typedef std::unique_ptr<vexo_backend_buffer, vexo_backend_buffer_deleter> vexo_backend_buffer_ptr;

// Frees the scheduler and its compute buffers but not its backends, which need their own owners.
struct vexo_backend_sched_deleter { void operator()(vexo_backend_sched_t sched) { vexo_backend_sched_free(sched); } };
typedef std::unique_ptr<vexo_backend_sched, vexo_backend_sched_deleter> vexo_backend_sched_ptr;

struct vexo_backend_deleter { void operator()(vexo_backend_t backend) { vexo_backend_free(backend); } };
typedef std::unique_ptr<vexo_backend, vexo_backend_deleter> vexo_backend_ptr;
