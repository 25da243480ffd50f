// Graph planning and the compute entry: task counts and work sizes by
// operator, the thread count of a plan, the checks of vexo_graph_compute,
// the warning when a plan asks for more threads than its pool has, and a
// computation of view nodes through the real dispatch.
#include "cpu-test-util.h"
#include "cpu-test.h"
#include "vexo-cpu/vexo-cpu-impl.h"
#include "vexo/test-core.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

using namespace cpu_test;

namespace {

using test_support::threadsafe_death_tests;
using vexo_test::log_capture;
using vexo_test::no_debugger;

using Builder = std::function<vexo_tensor *(vexo_context *)>;

vexo_tensor * f32(vexo_context * ctx, std::initializer_list<int64_t> ne) {
    return node(ctx, VEXO_OP_NONE, VEXO_TYPE_F32, ne);
}

vexo_tensor * unary(vexo_context * ctx, vexo_unary_op op) {
    vexo_tensor * t = node(ctx, VEXO_OP_UNARY, VEXO_TYPE_F32, {8, 2}, {f32(ctx, {8, 2})});
    vexo_set_op_params_i32(t, 0, op);
    return t;
}

vexo_tensor * map_custom1(vexo_context * ctx, int n_tasks) {
    vexo_tensor * t = node(ctx, VEXO_OP_MAP_CUSTOM1, VEXO_TYPE_F32, {8}, {f32(ctx, {8})});
    vexo_map_custom1_op_params p = { nullptr, n_tasks, nullptr };
    vexo_set_op_params(t, &p, sizeof(p));
    return t;
}

vexo_tensor * soft_max(vexo_context * ctx, int64_t ne0, int64_t rows) {
    return node(ctx, VEXO_OP_SOFT_MAX, VEXO_TYPE_F32, {ne0, rows}, {f32(ctx, {ne0, rows})});
}

vexo_tensor * mul_mat(vexo_context * ctx, vexo_type wtype, int64_t k, int64_t m, vexo_type xtype, int64_t n) {
    vexo_tensor * w = node(ctx, VEXO_OP_NONE, wtype, {k, m});
    vexo_tensor * x = node(ctx, VEXO_OP_NONE, xtype, {k, n});
    return node(ctx, VEXO_OP_MUL_MAT, VEXO_TYPE_F32, {m, n}, {w, x});
}

struct PlanCase {
    const char * what;
    Builder      build;     // the graph's output; null: an empty graph
    int          n_threads; // asked for
    int          want_threads;
    size_t       want_work; // including the 64 bytes per thread
};

} // namespace

TEST(GraphPlan, TaskCountsAndWorkSizes) {
    const PlanCase cases[] = {
        { "an empty graph", nullptr, 8, 1, 0 },
        { "views only: one thread, no work",
          [](vexo_context * ctx) {
              vexo_tensor * a = f32(ctx, {4, 6});
              vexo_tensor * r = node(ctx, VEXO_OP_RESHAPE, VEXO_TYPE_F32, {24}, {a});
              vexo_tensor * v = node(ctx, VEXO_OP_VIEW, VEXO_TYPE_F32, {6, 4}, {r});
              vexo_tensor * p = node(ctx, VEXO_OP_PERMUTE, VEXO_TYPE_F32, {4, 6}, {v});
              return node(ctx, VEXO_OP_TRANSPOSE, VEXO_TYPE_F32, {6, 4}, {p});
          }, 8, 1, 0 },
        { "1000 work bytes at 8 threads",
          [](vexo_context * ctx) { return soft_max(ctx, 125, 2); }, 8, 2, 1000 + 8 * 64 },
        { "soft_max over 3 rows at 8 threads is 3 tasks",
          [](vexo_context * ctx) { return soft_max(ctx, 10, 3); }, 8, 3, 4 * 10 * 3 + 8 * 64 },
        { "soft_max over more rows than threads",
          [](vexo_context * ctx) { return soft_max(ctx, 10, 50); }, 4, 4, 4 * 10 * 4 + 4 * 64 },
        { "mul_mat f32 weights and f32 input: no conversion",
          [](vexo_context * ctx) { return mul_mat(ctx, VEXO_TYPE_F32, 64, 16, VEXO_TYPE_F32, 7); }, 4, 4, 0 },
        { "mul_mat q4_0 weights: the 4096 x 7 input as q8_0",
          [](vexo_context * ctx) { return mul_mat(ctx, VEXO_TYPE_Q4_0, 4096, 16, VEXO_TYPE_F32, 7); },
          6, 6, 30464 + 6 * 64 },
        { "mul_mat f16 weights: the input as f16",
          [](vexo_context * ctx) { return mul_mat(ctx, VEXO_TYPE_F16, 64, 8, VEXO_TYPE_F32, 3); },
          2, 2, 2 * 64 * 3 + 2 * 64 },
        { "mul_mat with the input already in the pairing type",
          [](vexo_context * ctx) { return mul_mat(ctx, VEXO_TYPE_Q4_0, 64, 8, VEXO_TYPE_Q8_0, 3); }, 3, 3, 0 },
        { "mul_mat_id: conversion padded to 8 bytes, then counts and row lists",
          [](vexo_context * ctx) {
              vexo_tensor * w   = node(ctx, VEXO_OP_NONE, VEXO_TYPE_Q4_0, {32, 8, 4});  // 4 experts
              vexo_tensor * x   = f32(ctx, {32, 3, 2});
              vexo_tensor * ids = node(ctx, VEXO_OP_NONE, VEXO_TYPE_I32, {2, 2});
              return node(ctx, VEXO_OP_MUL_MAT_ID, VEXO_TYPE_F32, {8, 3, 2}, {w, x, ids});
          },
          // 6 q8_0 blocks = 204 bytes -> 208, + 8*4 counts + 8*4*2 rows
          2, 2, 208 + 32 + 64 + 2 * 64 },
        { "gelu shares its rows", [](vexo_context * ctx) { return unary(ctx, VEXO_UNARY_OP_GELU); }, 5, 5, 0 },
        { "neg runs on worker 0", [](vexo_context * ctx) { return unary(ctx, VEXO_UNARY_OP_NEG); }, 5, 1, 0 },
        { "map_custom1 with n_tasks -1", [](vexo_context * ctx) { return map_custom1(ctx, -1); }, 5, 5, 0 },
        { "map_custom1 with n_tasks 2", [](vexo_context * ctx) { return map_custom1(ctx, 2); }, 5, 2, 0 },
        { "map_custom1 with n_tasks above the threads", [](vexo_context * ctx) { return map_custom1(ctx, 9); }, 5, 5, 0 },
        { "an empty node is one task",
          [](vexo_context * ctx) { return node(ctx, VEXO_OP_ADD, VEXO_TYPE_F32, {0, 4}, {f32(ctx, {0, 4}), f32(ctx, {0, 4})}); },
          8, 1, 0 },
        { "add on a quantized operand converts rows",
          [](vexo_context * ctx) {
              vexo_tensor * a = node(ctx, VEXO_OP_NONE, VEXO_TYPE_Q8_0, {64, 2});
              return node(ctx, VEXO_OP_ADD, VEXO_TYPE_Q8_0, {64, 2}, {a, f32(ctx, {64, 2})});
          }, 3, 3, 4 * 64 * 3 + 3 * 64 },
        { "acc on a quantized operand sizes by src1's rows",
          [](vexo_context * ctx) {
              vexo_tensor * a = node(ctx, VEXO_OP_NONE, VEXO_TYPE_Q8_0, {64, 2});
              return node(ctx, VEXO_OP_ACC, VEXO_TYPE_Q8_0, {64, 2}, {a, f32(ctx, {20})});
          }, 3, 3, 4 * 20 * 3 + 3 * 64 },
        { "cpy f16 to bf16 goes through floats",
          [](vexo_context * ctx) {
              vexo_tensor * a = node(ctx, VEXO_OP_NONE, VEXO_TYPE_F16, {48, 2});
              vexo_tensor * b = node(ctx, VEXO_OP_NONE, VEXO_TYPE_BF16, {48, 2});
              return node(ctx, VEXO_OP_CPY, VEXO_TYPE_BF16, {48, 2}, {a, b});
          }, 2, 2, 4 * 48 * 2 + 2 * 64 },
        { "cpy f16 to f32 needs nothing",
          [](vexo_context * ctx) {
              vexo_tensor * a = node(ctx, VEXO_OP_NONE, VEXO_TYPE_F16, {48, 2});
              return node(ctx, VEXO_OP_CPY, VEXO_TYPE_F32, {48, 2}, {a, f32(ctx, {48, 2})});
          }, 2, 2, 0 },
        { "dup into a quantized type",
          [](vexo_context * ctx) { return node(ctx, VEXO_OP_DUP, VEXO_TYPE_Q8_0, {64}, {f32(ctx, {64})}); },
          4, 4, 4 * 64 * 4 + 4 * 64 },
        { "count_equal: one partial count per task",
          [](vexo_context * ctx) {
              return node(ctx, VEXO_OP_COUNT_EQUAL, VEXO_TYPE_I64, {1}, {f32(ctx, {9}), f32(ctx, {9})});
          }, 3, 3, 8 * 3 + 3 * 64 },
        { "rope: one row of the result per task",
          [](vexo_context * ctx) {
              vexo_tensor * a = f32(ctx, {32, 4, 3});
              vexo_tensor * pos = node(ctx, VEXO_OP_NONE, VEXO_TYPE_I32, {3});
              return node(ctx, VEXO_OP_ROPE, VEXO_TYPE_F32, {32, 4, 3}, {a, pos});
          }, 2, 2, 4 * 32 * 2 + 2 * 64 },
        { "flash_attn_ext: three head rows per task",
          [](vexo_context * ctx) {
              vexo_tensor * q = f32(ctx, {128, 4, 2});
              vexo_tensor * k = node(ctx, VEXO_OP_NONE, VEXO_TYPE_F16, {128, 16, 2});
              vexo_tensor * v = node(ctx, VEXO_OP_NONE, VEXO_TYPE_F16, {128, 16, 2});
              return node(ctx, VEXO_OP_FLASH_ATTN_EXT, VEXO_TYPE_F32, {128, 2, 4}, {q, k, v});
          }, 2, 2, 12 * 128 * 2 + 2 * 64 },
        { "flash_attn_back with a short head: the two rows of mxDM + 16 floats win",
          [](vexo_context * ctx) {
              vexo_tensor * q = f32(ctx, {6, 4});
              vexo_tensor * k = node(ctx, VEXO_OP_NONE, VEXO_TYPE_F16, {6, 10});
              return node(ctx, VEXO_OP_FLASH_ATTN_BACK, VEXO_TYPE_F32, {6, 4}, {q, k});
          }, 2, 2, 8 * (12 + 16) * 2 + 2 * 64 },
        { "flash_attn_back with a long head: 16 bytes per element of mxDM",
          [](vexo_context * ctx) {
              vexo_tensor * q = f32(ctx, {64, 4});
              vexo_tensor * k = node(ctx, VEXO_OP_NONE, VEXO_TYPE_F32, {64, 3});
              return node(ctx, VEXO_OP_FLASH_ATTN_BACK, VEXO_TYPE_F32, {64, 4}, {q, k});
          }, 2, 2, 16 * 64 * 2 + 2 * 64 },
        { "conv_transpose_1d with f16 kernels",
          [](vexo_context * ctx) {
              vexo_tensor * k = node(ctx, VEXO_OP_NONE, VEXO_TYPE_F16, {3, 4, 5});
              return node(ctx, VEXO_OP_CONV_TRANSPOSE_1D, VEXO_TYPE_F32, {12, 4}, {k, f32(ctx, {10, 5})});
          }, 2, 2, 2 * (3 * 4 * 5 + 10 * 5) + 2 * 64 },
        { "conv_transpose_1d with f32 kernels",
          [](vexo_context * ctx) {
              return node(ctx, VEXO_OP_CONV_TRANSPOSE_1D, VEXO_TYPE_F32, {12, 4}, {f32(ctx, {3, 4, 5}), f32(ctx, {10, 5})});
          }, 2, 2, 4 * (3 * 4 * 5 + 10 * 5) + 2 * 64 },
        { "conv_transpose_2d converts kernel and input to f16",
          [](vexo_context * ctx) {
              vexo_tensor * k = node(ctx, VEXO_OP_NONE, VEXO_TYPE_F16, {3, 3, 2, 4});
              return node(ctx, VEXO_OP_CONV_TRANSPOSE_2D, VEXO_TYPE_F32, {9, 9, 2}, {k, f32(ctx, {7, 7, 4})});
          }, 2, 2, 2 * (3 * 3 * 2 * 4 + 7 * 7 * 4) + 2 * 64 },
        { "cross_entropy_loss: a row plus one per task",
          [](vexo_context * ctx) {
              return node(ctx, VEXO_OP_CROSS_ENTROPY_LOSS, VEXO_TYPE_F32, {1}, {f32(ctx, {10, 4}), f32(ctx, {10, 4})});
          }, 3, 3, 4 * 3 * 11 + 3 * 64 },
        { "the largest task count and the largest work size, from different nodes",
          [](vexo_context * ctx) {
              vexo_tensor * s = soft_max(ctx, 200, 2);                         // 2 tasks, 1600 bytes
              vexo_tensor * g = node(ctx, VEXO_OP_UNARY, VEXO_TYPE_F32, {200, 2}, {s}); // 6 tasks, no work
              vexo_set_op_params_i32(g, 0, VEXO_UNARY_OP_SILU);
              return g;
          }, 6, 6, 4 * 200 * 2 + 6 * 64 },
    };

    for (const PlanCase & c : cases) {
        auto ctx = new_meta_context();
        vexo_cgraph * graph = vexo_new_graph(ctx.get());
        if (c.build) {
            vexo_build_forward_expand(graph, c.build(ctx.get()));
        }
        const vexo_cplan plan = vexo_graph_plan(graph, c.n_threads, nullptr);
        EXPECT_EQ(plan.n_threads, c.want_threads) << c.what;
        EXPECT_EQ(plan.work_size, c.want_work) << c.what;
        EXPECT_EQ(plan.work_data, nullptr) << c.what;
        EXPECT_EQ(plan.threadpool, nullptr) << c.what;
        EXPECT_EQ(plan.abort_callback, nullptr) << c.what;
        EXPECT_EQ(plan.abort_callback_data, nullptr) << c.what;
    }
}

TEST(GraphPlan, DefaultThreadCount) {
    auto ctx = new_meta_context();
    vexo_cgraph * graph = vexo_new_graph(ctx.get());
    // every thread can share a quantized add, and its work grows per thread
    vexo_tensor * a = node(ctx.get(), VEXO_OP_NONE, VEXO_TYPE_Q8_0, {32});
    vexo_build_forward_expand(graph, node(ctx.get(), VEXO_OP_ADD, VEXO_TYPE_Q8_0, {32}, {a, f32(ctx.get(), {32})}));

    for (int n : { 0, -3 }) {
        const vexo_cplan plan = vexo_graph_plan(graph, n, nullptr);
        EXPECT_EQ(plan.n_threads, VEXO_DEFAULT_N_THREADS) << n;
        EXPECT_EQ(plan.work_size, (size_t) (4 * 32 + 64) * VEXO_DEFAULT_N_THREADS) << n;
    }

    const int pool_threads = capped_threads(3);
    threadpool_ptr pool = new_pool(pool_threads, 0, /*paused=*/true);
    const vexo_cplan plan = vexo_graph_plan(graph, 0, pool.get());
    EXPECT_EQ(plan.n_threads, pool_threads) << "the pool's size";
    EXPECT_EQ(plan.threadpool, pool.get());
    EXPECT_EQ(plan.work_size, (size_t) (4 * 32 + 64) * pool_threads);
}

TEST(GraphPlanDeathTest, OperatorAboveCount) {
    threadsafe_death_tests();
    auto ctx = new_meta_context();
    vexo_cgraph * graph = vexo_new_graph(ctx.get());
    const int bad = (int) VEXO_OP_COUNT + 1;
    vexo_build_forward_expand(graph, node(ctx.get(), (vexo_op) bad, VEXO_TYPE_F32, {4}, {f32(ctx.get(), {4})}));

    const std::string want = "vexo_get_n_tasks: op not implemented: " + std::to_string(bad) + "\n";
    EXPECT_DEATH({ no_debugger(); vexo_graph_plan(graph, 4, nullptr); }, want);
}

TEST(GraphPlanDeathTest, ComputeChecksThePlan) {
    threadsafe_death_tests();
    auto ctx = new_meta_context();
    vexo_cgraph * graph = view_chain(ctx.get(), 2);

    vexo_cplan no_threads = vexo_graph_plan(graph, 1, nullptr);
    no_threads.n_threads = 0;
    EXPECT_DEATH({ no_debugger(); vexo_graph_compute(graph, &no_threads); },
                 "VEXO_ASSERT\\(cplan->n_threads > 0\\) failed");

    vexo_cplan no_buffer = vexo_graph_plan(graph, 1, nullptr);
    no_buffer.work_size = 64;
    EXPECT_DEATH({ no_debugger(); vexo_graph_compute(graph, &no_buffer); },
                 "VEXO_ASSERT\\(cplan->work_size == 0 \\|\\| cplan->work_data != NULL\\) failed");

    EXPECT_DEATH({ no_debugger(); vexo_graph_compute(graph, nullptr); }, "VEXO_ASSERT\\(cplan\\) failed");
}

// ---- computing ---------------------------------------------------------------------

namespace {

struct Participation {
    std::atomic<int> max_ith{-1};
    std::atomic<int> nth{0};
    std::atomic<int> calls{0};
};

Participation * g_participation = nullptr;

void count_participants(const vexo_compute_params * params, vexo_tensor * node) {
    (void) node;
    int seen = g_participation->max_ith.load();
    while (params->ith > seen && !g_participation->max_ith.compare_exchange_weak(seen, params->ith)) {
    }
    g_participation->nth.store(params->nth);
    g_participation->calls++;
}

} // namespace

TEST(GraphCompute, MoreThreadsThanThePoolWarnsAndRunsWithThePoolsSize) {
    const int pool_threads = capped_threads(2);
    auto ctx = new_meta_context();
    vexo_cgraph * graph = view_chain(ctx.get(), 5);
    threadpool_ptr pool = new_pool(pool_threads, 0);

    vexo_cplan plan = vexo_graph_plan(graph, 1, pool.get());
    plan.n_threads = pool_threads + 6;

    Participation seen;
    g_participation = &seen;
    log_capture log;
    const vexo_status status = within(kLimit, [&] { return vexo_graph_compute_with(graph, &plan, count_participants); });
    g_participation = nullptr;

    EXPECT_EQ(status, VEXO_STATUS_SUCCESS);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0].level, VEXO_LOG_LEVEL_WARN);
    EXPECT_EQ(log.messages()[0].text, "cplan requested more threads (" + std::to_string(pool_threads + 6) +
                                       ") than available (" + std::to_string(pool_threads) + ")\n");
    EXPECT_EQ(seen.nth.load(), pool_threads);
    EXPECT_EQ(seen.max_ith.load(), pool_threads - 1);
    EXPECT_EQ(seen.calls.load(), 5 * pool_threads);
}

TEST(GraphCompute, ViewNodesThroughTheDispatch) {
    auto ctx = new_meta_context();
    vexo_cgraph * graph = view_chain(ctx.get(), 6);
    const int n = capped_threads(3);

    struct Counter {
        int  calls = 0;
        int  stop_at;
        static bool ask(void * data) {
            Counter * c = (Counter *) data;
            return ++c->calls == c->stop_at;
        }
    };

    for (bool with_pool : { false, true }) {
        threadpool_ptr pool = with_pool ? new_pool(n, 1) : threadpool_ptr();

        vexo_cplan plan = vexo_graph_plan(graph, n, pool.get());
        EXPECT_EQ(plan.n_threads, 1) << "view nodes are one task each";
        EXPECT_EQ(plan.work_size, 0u);
        EXPECT_EQ(within(kLimit, [&] { return vexo_graph_compute(graph, &plan); }), VEXO_STATUS_SUCCESS);

        // a callback that answers true at once stops after the first node
        Counter now;
        now.stop_at = 1;
        plan.n_threads           = n; // all workers walk the views
        plan.abort_callback      = Counter::ask;
        plan.abort_callback_data = &now;
        EXPECT_EQ(within(kLimit, [&] { return vexo_graph_compute(graph, &plan); }), VEXO_STATUS_ABORTED);
        EXPECT_EQ(now.calls, 1);

        Counter never;
        never.stop_at = 0;
        plan.abort_callback_data = &never;
        EXPECT_EQ(within(kLimit, [&] { return vexo_graph_compute(graph, &plan); }), VEXO_STATUS_SUCCESS);
        EXPECT_EQ(never.calls, 6);
    }
}

// Views between computed nodes go without a barrier; every node that
// computes keeps its own. Each step here reads what all workers wrote in the
// step before (a transposed copy, then a sum of rows), so a missing barrier
// after a computed node shows as a wrong value on some runs.
TEST(GraphCompute, ViewsBetweenComputedNodesKeepTheResults) {
    const int64_t cols = 96, rows = 67;
    auto ctx = new_data_context();
    vexo_tensor * a = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, cols, rows);
    std::mt19937 rng(5);

    vexo_tensor * doubled = vexo_add(ctx.get(), a, a);
    vexo_tensor * flipped = vexo_cont(ctx.get(), vexo_transpose(ctx.get(), doubled));         // [rows, cols]
    vexo_tensor * shaped  = vexo_reshape_2d(ctx.get(), flipped, rows, cols);
    vexo_tensor * squared = vexo_mul(ctx.get(), shaped, shaped);
    vexo_tensor * back    = vexo_cont(ctx.get(), vexo_permute(ctx.get(), squared, 1, 0, 2, 3)); // [cols, rows]
    vexo_tensor * sums    = vexo_sum_rows(ctx.get(), vexo_view_2d(ctx.get(), back, cols, rows, back->nb[1], 0));
    vexo_cgraph * graph   = graph_of(ctx.get(), sums);

    // new inputs every round, so that a value left from the round before
    // cannot pass for the one being computed
    std::vector<double> want(rows);
    auto refill = [&] {
        fill_uniform(a, rng);
        for (int64_t r = 0; r < rows; ++r) {
            float s = 0.0f;
            for (int64_t c = 0; c < cols; ++c) {
                const float d = (float) get_value(a, c, r) + (float) get_value(a, c, r);
                s += d * d;
            }
            want[r] = s;
        }
    };

    graph_runner runner;
    for (int n : thread_counts()) {
        for (int round = 0; round < 50; ++round) {
            refill();
            ASSERT_EQ(runner.compute(graph, n, true), VEXO_STATUS_SUCCESS);
            ASSERT_TRUE(near_values(sums, want, 1e-3, 1e-5)) << n << " threads, round " << round;
        }
    }
}

namespace {

// Nodes that the compute loop runs back to back without a barrier when both
// fall to worker 0 alone: the claim holds only if every other worker's share
// of such a node is empty, which is checked on the operators themselves.
struct worker0_case {
    const char * what;
    Builder      build;
    bool         alone;
};

vexo_tensor * data_f32(vexo_context * ctx, std::initializer_list<int64_t> ne) {
    const std::vector<int64_t> v(ne);
    return vexo_new_tensor(ctx, VEXO_TYPE_F32, (int) v.size(), v.data());
}

} // namespace

TEST(GraphCompute, NodesOfWorker0AloneLeaveTheOtherWorkersNothing) {
    const worker0_case cases[] = {
        { "add of one row", [](vexo_context * c) { return vexo_add(c, data_f32(c, {300}), data_f32(c, {300})); }, true },
        { "add of one row, broadcast", [](vexo_context * c) { return vexo_add(c, data_f32(c, {96, 1}), data_f32(c, {32})); }, true },
        { "add of an f16 row", [](vexo_context * c) {
              vexo_tensor * a = vexo_new_tensor_1d(c, VEXO_TYPE_F16, 70);
              return vexo_add(c, a, data_f32(c, {70}));
          }, true },
        { "add of two rows", [](vexo_context * c) { return vexo_add(c, data_f32(c, {64, 2}), data_f32(c, {64, 2})); }, false },
        { "mul by the norm's weight", [](vexo_context * c) { return vexo_mul(c, data_f32(c, {300}), data_f32(c, {300})); }, true },
        { "mul of rows in planes", [](vexo_context * c) { return vexo_mul(c, data_f32(c, {16, 1, 3}), data_f32(c, {16})); }, false },
        { "rms norm of one row", [](vexo_context * c) { return vexo_rms_norm(c, data_f32(c, {300}), 1e-5f); }, true },
        { "rms norm, one row in each plane", [](vexo_context * c) { return vexo_rms_norm(c, data_f32(c, {40, 1, 3}), 1e-5f); }, true },
        { "rms norm of three rows", [](vexo_context * c) { return vexo_rms_norm(c, data_f32(c, {40, 3}), 1e-5f); }, false },
        { "norm of one row", [](vexo_context * c) { return vexo_norm(c, data_f32(c, {300}), 1e-5f); }, true },
        { "silu of one row", [](vexo_context * c) { return vexo_silu(c, data_f32(c, {300})); }, false },
        { "scale of one row", [](vexo_context * c) { return vexo_scale(c, data_f32(c, {300}), 0.5f); }, false },
    };
    std::mt19937 rng(11);
    const int nth = 8;
    for (const worker0_case & c : cases) {
        SCOPED_TRACE(c.what);
        auto ctx = new_data_context();
        vexo_tensor * dst = c.build(ctx.get());
        EXPECT_EQ(vexo_cpu_runs_on_worker0_alone(dst), c.alone);
        if (!c.alone) {
            continue;
        }
        for (int j = 0; j < VEXO_MAX_SRC && dst->src[j]; ++j) {
            fill_uniform(dst->src[j], rng, 0.5, 2.0);
        }

        // the other workers write nothing
        fill_bytes(dst, 0xA5);
        const std::vector<uint8_t> untouched((uint8_t *) dst->data, (uint8_t *) dst->data + vexo_nbytes(dst));
        for (int ith = 1; ith < nth; ++ith) {
            const vexo_compute_params params = { ith, nth, 0, nullptr, nullptr, false };
            vexo_compute_forward(&params, dst);
        }
        EXPECT_EQ(memcmp(dst->data, untouched.data(), untouched.size()), 0) << "a worker other than 0 wrote";

        // and worker 0 writes the whole result, as one worker alone does
        const vexo_compute_params first = { 0, nth, 0, nullptr, nullptr, false };
        vexo_compute_forward(&first, dst);
        const std::vector<uint8_t> shared((uint8_t *) dst->data, (uint8_t *) dst->data + vexo_nbytes(dst));
        const vexo_compute_params alone = { 0, 1, 0, nullptr, nullptr, false };
        fill_bytes(dst, 0x5A);
        vexo_compute_forward(&alone, dst);
        EXPECT_EQ(memcmp(dst->data, shared.data(), shared.size()), 0) << "worker 0 left part of the result";

        // Where the compute loop shares the row, an element-wise operator of
        // two f32 rows of one length cuts it (rows of 256 elements or more:
        // worker 0 alone then leaves part of it), and the workers' parts
        // together are the one worker's result; the others keep to worker 0.
        const bool cut = dst->type == VEXO_TYPE_F32 && dst->src[0]->type == VEXO_TYPE_F32 && dst->src[1] != nullptr &&
                         (dst->op == VEXO_OP_ADD || dst->op == VEXO_OP_MUL) && vexo_are_same_shape(dst->src[0], dst->src[1]);
        fill_bytes(dst, 0xA5);
        const vexo_compute_params first_shared = { 0, nth, 0, nullptr, nullptr, true };
        vexo_compute_forward(&first_shared, dst);
        EXPECT_EQ(memcmp(dst->data, shared.data(), shared.size()) != 0, cut) << "worker 0 of a shared row";
        for (int ith = 1; ith < nth; ++ith) {
            const vexo_compute_params params = { ith, nth, 0, nullptr, nullptr, true };
            vexo_compute_forward(&params, dst);
        }
        EXPECT_EQ(memcmp(dst->data, shared.data(), shared.size()), 0) << "the workers' parts of a shared row";
    }
}

// Generation's layer in small: an activation and a product shared by all
// workers, then the residual addition, the norm and its weight on worker 0
// alone (which follow each other without a barrier), then an activation and
// a product again, each of which cuts the row among the workers and must wait
// for all three, and the multiply of their results, whose one row, between
// shared nodes, the workers share too. Every thread count gives the bits of one thread; a barrier missing
// before a shared node shows as a difference on some round (and to
// ThreadSanitizer).
TEST(GraphCompute, ChainsOfWorker0AloneKeepTheResults) {
    // rows of 256 elements or more are cut among the workers by the activation
    const int64_t n = 300, n_layers = 6;
    auto ctx = new_data_context();
    std::mt19937 rng(13);

    vexo_tensor * x = data_f32(ctx.get(), {n});
    std::vector<vexo_tensor *> inputs = { x };
    vexo_tensor * h = x;
    for (int64_t l = 0; l < n_layers; ++l) {
        vexo_tensor * w = data_f32(ctx.get(), {n, n});
        vexo_tensor * g = data_f32(ctx.get(), {n});
        inputs.push_back(w);
        inputs.push_back(g);
        vexo_tensor * s = vexo_silu(ctx.get(), h);
        vexo_tensor * m = vexo_mul_mat(ctx.get(), w, s);
        vexo_tensor * a = vexo_add(ctx.get(), m, s);
        h = vexo_mul(ctx.get(), vexo_rms_norm(ctx.get(), a, 1e-5f), g);
        // a lone multiply of one row between shared nodes (the gate of a
        // feed-forward), which the workers share
        vexo_tensor * w2 = data_f32(ctx.get(), {n, n});
        inputs.push_back(w2);
        h = vexo_mul(ctx.get(), vexo_silu(ctx.get(), h), vexo_mul_mat(ctx.get(), w2, h));
    }
    vexo_cgraph * graph = graph_of(ctx.get(), h);

    graph_runner runner;
    for (int round = 0; round < 30; ++round) {
        for (vexo_tensor * t : inputs) {
            fill_uniform(t, rng);
        }
        ASSERT_EQ(runner.compute(graph, 1), VEXO_STATUS_SUCCESS);
        const std::vector<double> want = values_of(h);
        for (int nt : thread_counts()) {
            // a value left from the computation before would pass for the
            // one a worker read too early
            for (int i = 0; i < vexo_graph_n_nodes(graph); ++i) {
                fill_bytes(vexo_graph_node(graph, i), 0);
            }
            ASSERT_EQ(runner.compute(graph, nt), VEXO_STATUS_SUCCESS);
            ASSERT_TRUE(near_values(h, want, 0.0)) << nt << " threads, round " << round;
        }
    }
}

// Products of one column and of a few, as generation makes them, one after
// another in one graph: weights that take the activations as they are (f32)
// or converted (to f16, to q8_0 for q4_0 and q8_0 weights and to q8_K for
// q4_K weights, which each worker converts for itself where they are few,
// once for all where they are more), three
// products side by side on one input (the attention's projections, one of
// them too short for two blocks of rows a worker), a chain through the
// element-wise nodes between them, and one token's attention over an f16
// cache (32 heads over 4 cache heads of 600 tokens: a few columns against
// many rows). A worker that converts for itself claims its range of rows
// without waiting for the others; every thread count gives the bits of one
// thread, round after round.
TEST(GraphCompute, ProductsOfFewColumnsKeepTheirBits) {
    const int64_t n = 256, head = 64, n_heads = 32, n_cache_heads = 4, n_kv = 600;
    auto ctx = new_data_context();
    std::mt19937 rng(21);

    // weights quantized (or rounded) once from uniform values
    auto weight = [&](vexo_type type, int64_t cols, int64_t rows) {
        vexo_tensor * f = data_f32(ctx.get(), {cols, rows});
        fill_uniform(f, rng, -0.0625, 0.0625);
        if (type == VEXO_TYPE_F32) {
            return f;
        }
        vexo_tensor * w = vexo_new_tensor_2d(ctx.get(), type, cols, rows);
        if (type == VEXO_TYPE_F16) {
            fill_uniform(w, rng, -0.0625, 0.0625);
            return w;
        }
        for (int64_t r = 0; r < rows; ++r) {
            vexo_get_type_traits(type)->from_float_ref((const float *) f->data + r*cols,
                                                       (char *) w->data + r*w->nb[1], cols);
        }
        return w;
    };

    vexo_tensor * x = data_f32(ctx.get(), {n});
    vexo_tensor * k_cache = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F16, head*n_cache_heads, n_kv);
    vexo_tensor * v_cache = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F16, n_kv, head*n_cache_heads); // transposed
    std::vector<vexo_tensor *> outputs;
    vexo_tensor * h = x;
    for (vexo_type type : { VEXO_TYPE_F32, VEXO_TYPE_F16, VEXO_TYPE_Q4_0, VEXO_TYPE_Q8_0, VEXO_TYPE_Q4_K }) {
        vexo_tensor * a = vexo_mul_mat(ctx.get(), weight(type, n, n), h);
        vexo_tensor * b = vexo_mul_mat(ctx.get(), weight(type, n, n), h);
        vexo_tensor * c = vexo_mul_mat(ctx.get(), weight(type, n, 40), h);
        outputs.push_back(c);
        h = vexo_silu(ctx.get(), vexo_add(ctx.get(), a, b));
        outputs.push_back(h);
    }
    // activations too many for each worker to convert them: converted once
    vexo_tensor * x_long = data_f32(ctx.get(), {4352});
    for (vexo_type type : { VEXO_TYPE_Q8_0, VEXO_TYPE_Q4_K }) {
        outputs.push_back(vexo_mul_mat(ctx.get(), weight(type, 4352, 100), x_long));
    }
    vexo_tensor * q = vexo_mul_mat(ctx.get(), weight(VEXO_TYPE_F32, n, head*n_heads), h);
    vexo_tensor * qh = vexo_permute(ctx.get(), vexo_reshape_3d(ctx.get(), q, head, n_heads, 1), 0, 2, 1, 3);
    vexo_tensor * k = vexo_view_3d(ctx.get(), k_cache, head, n_kv, n_cache_heads, k_cache->nb[1], head*sizeof(uint16_t), 0);
    vexo_tensor * kq = vexo_mul_mat(ctx.get(), k, qh);
    vexo_tensor * v = vexo_view_3d(ctx.get(), v_cache, n_kv, head, n_cache_heads, v_cache->nb[1], v_cache->nb[1]*head, 0);
    vexo_tensor * kqv = vexo_mul_mat(ctx.get(), v, vexo_soft_max(ctx.get(), kq));
    outputs.push_back(kq);
    outputs.push_back(kqv);

    vexo_cgraph * graph = vexo_new_graph(ctx.get());
    for (vexo_tensor * t : outputs) {
        vexo_build_forward_expand(graph, t);
    }

    graph_runner runner;
    for (int round = 0; round < 10; ++round) {
        fill_uniform(x, rng);
        fill_uniform(x_long, rng);
        fill_uniform(k_cache, rng);
        fill_uniform(v_cache, rng);
        ASSERT_EQ(runner.compute(graph, 1), VEXO_STATUS_SUCCESS);
        std::vector<std::vector<double>> want;
        for (vexo_tensor * t : outputs) {
            want.push_back(values_of(t));
        }
        for (int nt : thread_counts()) {
            for (int i = 0; i < vexo_graph_n_nodes(graph); ++i) {
                vexo_tensor * node = vexo_graph_node(graph, i);
                if (node->view_src == nullptr) { // views show the caches and other nodes
                    fill_bytes(node, 0xFF);      // NaN in every float
                }
            }
            ASSERT_EQ(runner.compute(graph, nt), VEXO_STATUS_SUCCESS);
            for (size_t o = 0; o < outputs.size(); ++o) {
                ASSERT_TRUE(near_values(outputs[o], want[o], 0.0)) << nt << " threads, round " << round << ", output " << o;
            }
        }
    }
}
