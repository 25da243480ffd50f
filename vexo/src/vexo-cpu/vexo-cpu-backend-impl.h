// Internals of the CPU backend shared by its files and tests: the interface
// of the extra CPU buffer types (memory whose weights the engine reads in a
// layout of their own) and of the per-tensor objects they attach, the
// repacking buffer type "CPU_AARCH64", the list of extra buffer types the
// device offers, the copy-support rule and the reader of the device
// description.
#pragma once

#ifndef __cplusplus
#error "This header is for C++ only"
#endif

#include "vexo-backend-impl.h"
#include "vexo-cpu-impl.h"

#include <string>
#include <vector>

namespace vexo {
namespace cpu {

// Attached to a weight (its `extra` pointer) by an extra buffer type: the
// work size and forward computation of the nodes that read that weight.
class tensor_traits {
public:
    virtual ~tensor_traits() = default;
    // true when it sets the node's work size
    virtual bool work_size(int n_threads, const struct vexo_tensor * op, size_t & size) = 0;
    // true when it computed the node
    virtual bool compute_forward(const struct vexo_compute_params * params, struct vexo_tensor * op) = 0;
};

// The context of an extra buffer type.
class extra_buffer_type {
public:
    virtual ~extra_buffer_type() = default;
    // whether the node can run with its weight in this buffer type
    virtual bool supports_op(vexo_backend_dev_t dev, const struct vexo_tensor * op) = 0;
    // the object attached to the node's weight, or NULL
    virtual tensor_traits * get_tensor_traits(const struct vexo_tensor * op) = 0;
};

} // namespace cpu
} // namespace vexo

// The repacking buffer type "CPU_AARCH64" (never NULL). Its layouts need
// processor features this build does not have, so it accepts no node and
// attaches nothing (vexo-cpu-aarch64.h has the override tests use).
vexo_backend_buffer_type_t vexo_backend_cpu_aarch64_buffer_type(void);

// The extra buffer types of the CPU device, ending with a NULL entry.
const std::vector<vexo_backend_buffer_type_t> & vexo_backend_cpu_get_extra_buffers_type(void);

// The walk behind vexo_cpu_extra_compute_forward and vexo_cpu_extra_work_size
// over a given list (those pass the device's): the first traits, in list
// order, whose answer is true end it with true.
bool vexo_cpu_extra_compute_forward_in(const std::vector<vexo_backend_buffer_type_t> & list,
                                       const struct vexo_compute_params * params, struct vexo_tensor * node);
bool vexo_cpu_extra_work_size_in(const std::vector<vexo_backend_buffer_type_t> & list, int n_threads,
                                 const struct vexo_tensor * node, size_t * size);

// Whether the engine's copy (DUP, CPY, CONT) converts elements of type src
// into type dst; a conversion it has no code for would end the process.
bool vexo_cpu_copy_supported(enum vexo_type src, enum vexo_type dst);

// The CPU's name from the first "model name" line of a cpuinfo file; "CPU"
// when the file cannot be read or has no such line.
std::string vexo_cpu_read_description(const char * cpuinfo_path);
