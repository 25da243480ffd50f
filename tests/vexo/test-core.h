// Fixtures shared by the tensor core's tests: owning contexts, a log capture,
// and the means to watch a fatal error (death tests, or a forked child whose
// output is kept for parsing).
#pragma once

#include "support/death-test.h"
#include "support/log-capture.h"
#include "vexo-impl.h"
#include "vexo.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define VEXO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXO_TEST_ASAN 1
#endif
#endif
#ifndef VEXO_TEST_ASAN
#define VEXO_TEST_ASAN 0
#endif

namespace vexo_test {

using test_support::assert_regex;
using test_support::child_result;
using test_support::log_tagged_to_stderr;
using test_support::no_debugger;
using test_support::run_in_child;
using test_support::split_lines;

struct context_deleter {
    void operator()(vexo_context * ctx) const { vexo_free(ctx); }
};
using context_ptr = std::unique_ptr<vexo_context, context_deleter>;

inline context_ptr new_context(size_t mem_size, bool no_alloc = false, void * mem_buffer = nullptr) {
    vexo_init_params params = {};
    params.mem_size   = mem_size;
    params.mem_buffer = mem_buffer;
    params.no_alloc   = no_alloc;
    return context_ptr(vexo_init(params));
}

// Byte offset of p from the start of the context's arena.
inline size_t arena_offset(const vexo_context * ctx, const void * p) {
    return (size_t) ((const char *) p - (const char *) ctx->mem_buffer);
}

// Records the tensor library's log while it lives.
using log_capture = test_support::basic_log_capture<vexo_log_set>;

} // namespace vexo_test
