// The benchmarks' timed loop over one graph: the graph is planned for a pool
// of n_threads made for it and computed once per iteration.
#pragma once

#include "vexo-cpu.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

inline void compute_each_iteration(benchmark::State & state, vexo_cgraph * graph, int n_threads) {
    vexo_threadpool_params params = vexo_threadpool_params_default(n_threads);
    std::unique_ptr<vexo_threadpool, void (*)(vexo_threadpool *)> pool(vexo_threadpool_new(&params),
                                                                       vexo_threadpool_free);
    if (!pool) {
        state.SkipWithError("no thread pool");
        return;
    }
    vexo_cplan           plan = vexo_graph_plan(graph, n_threads, pool.get());
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    for (auto _ : state) {
        if (vexo_graph_compute(graph, &plan) != VEXO_STATUS_SUCCESS) {
            state.SkipWithError("compute failed");
            break;
        }
        benchmark::ClobberMemory();
    }
}
