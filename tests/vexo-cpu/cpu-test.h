// Fixtures shared by the CPU engine's tests: hand-built graph nodes (so the
// tests need no operator constructor), owned pools, a bound on how long a
// computation may take, and the machine's core count that caps every pool.
#pragma once

#include "vexo-cpp.h"
#include "vexo-cpu.h"
#include "vexo-cpu/threadpool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <initializer_list>
#include <memory>
#include <thread>
#include <utility>

namespace cpu_test {

// Pools spin; more spinning threads than cores crawl.
inline int n_cores() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : (int) n;
}

inline int capped_threads(int wanted) {
    return wanted < n_cores() ? wanted : n_cores();
}

struct threadpool_deleter {
    void operator()(vexo_threadpool * tp) const { vexo_threadpool_free(tp); }
};
using threadpool_ptr = std::unique_ptr<vexo_threadpool, threadpool_deleter>;

// The tests count the workers that take part in a graph, so their pools keep
// the thread count they are given even when the machine's cores are shared
// (fit: the pool's own way of taking fewer then).
inline threadpool_ptr new_pool(int n_threads, uint32_t poll = 50, bool paused = false, bool fit = false) {
    vexo_threadpool_params params = vexo_threadpool_params_default(n_threads);
    params.poll   = poll;
    params.paused = paused;
    threadpool_ptr pool(vexo_threadpool_new(&params));
    if (pool) {
        pool->fit_threads = fit;
    }
    return pool;
}

// A metadata-only context: the tests plan and walk graphs, nothing reads data.
inline vexo_context_ptr new_meta_context(size_t mem_size = 16 * 1024 * 1024) {
    vexo_init_params params = {};
    params.mem_size = mem_size;
    params.no_alloc = true;
    return vexo_context_ptr(vexo_init(params));
}

// A node of the given operator, type and sizes over the given sources.
inline vexo_tensor * node(vexo_context * ctx, vexo_op op, vexo_type type, std::initializer_list<int64_t> ne,
                          std::initializer_list<vexo_tensor *> srcs = {}) {
    vexo_tensor * t = vexo_new_tensor(ctx, type, (int) ne.size(), ne.begin());
    t->op = op;
    int i = 0;
    for (vexo_tensor * s : srcs) {
        t->src[i++] = s;
    }
    return t;
}

// A graph of n_nodes VIEW nodes, each viewing the one before: nodes whose
// forward computation does nothing, so the loop and its barriers are all that
// runs.
inline vexo_cgraph * view_chain(vexo_context * ctx, int n_nodes) {
    vexo_cgraph * graph = vexo_new_graph_custom(ctx, (size_t) n_nodes + 1, false);
    vexo_tensor * cur = vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, 4);
    for (int i = 0; i < n_nodes; i++) {
        cur = node(ctx, VEXO_OP_VIEW, VEXO_TYPE_F32, {4}, {cur});
    }
    if (n_nodes > 0) {
        vexo_build_forward_expand(graph, cur);
    }
    return graph;
}

// Runs f and waits at most `limit`. A computation that does not finish by
// then has hung; its threads cannot be taken back, so the process ends with
// a failure instead of hanging the suite.
template <typename F>
auto within(std::chrono::seconds limit, F && f) -> decltype(f()) {
    auto result = std::async(std::launch::async, std::forward<F>(f));
    if (result.wait_for(limit) != std::future_status::ready) {
        fprintf(stderr, "FAILED: the computation did not finish within %lld s\n", (long long) limit.count());
        fflush(stderr);
        std::_Exit(1);
    }
    return result.get();
}

constexpr std::chrono::seconds kLimit(60);

} // namespace cpu_test
