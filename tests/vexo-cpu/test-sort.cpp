// ARGSORT of the CPU engine: the exchange sort's exact tie and NaN order
// against a scalar replica of its swaps, random rows checked to come out as
// ordered permutations, top-k through its constructor, rows laid out with
// spaced strides, on several thread counts; and the refusals.
#include "cpu-test-util.h"
#include "vexo-cpu/ops-index.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace cpu_test;

namespace {

using shape = std::array<int64_t, 4>;

// The indices after every swap of the exchange sort: for each pair j < k in
// turn, swap when the two are strictly out of order.
std::vector<int32_t> ref_exchange_sort(const std::vector<float> & x, int order) {
    const int n = (int) x.size();
    std::vector<int32_t> idx(n);
    for (int j = 0; j < n; ++j) {
        idx[j] = j;
    }
    if (order != 0 && order != 1) {
        return idx;
    }
    for (int j = 0; j < n; ++j) {
        for (int k = j + 1; k < n; ++k) {
            const float a = x[idx[j]];
            const float b = x[idx[k]];
            if (order == 0 ? a > b : a < b) {
                std::swap(idx[j], idx[k]);
            }
        }
    }
    return idx;
}

vexo_tensor * argsort_node(vexo_context * ctx, vexo_tensor * src, vexo_tensor * dst, int order) {
    dst->op     = VEXO_OP_ARGSORT;
    dst->src[0] = src;
    vexo_set_op_params_i32(dst, 0, order);
    return dst;
}

std::vector<float> row_of(const vexo_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    std::vector<float> r((size_t) t->ne[0]);
    for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
        r[(size_t) i0] = (float) get_value(t, i0, i1, i2, i3);
    }
    return r;
}

std::vector<int32_t> indices_of(const vexo_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    std::vector<int32_t> r((size_t) t->ne[0]);
    for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
        r[(size_t) i0] = (int32_t) get_value(t, i0, i1, i2, i3);
    }
    return r;
}

std::string str(const std::vector<int32_t> & v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        s += (i ? "," : "") + std::to_string(v[i]);
    }
    return s + "]";
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// ---- exact orders ---------------------------------------------------------------------

TEST(Argsort, SmallRowsInTheExchangeSortsOrder) {
    // equal keys come out in the order the swaps leave them (not stable), and
    // a NaN never compares, so no swap moves it
    struct sort_case {
        std::vector<float>   x;
        int                  order;
        std::vector<int32_t> want;
    };
    const std::vector<sort_case> cases = {
        { { 3, 1, 2 }, 0, { 1, 2, 0 } },
        { { 3, 1, 2 }, 1, { 0, 2, 1 } },
        { { 2, 2, 1 }, 0, { 2, 1, 0 } },           // the equal keys 0 and 1 reversed
        { { 1, 2, 2 }, 1, { 1, 2, 0 } },           // ... here kept in order
        { { 5, kNaN, 1 }, 0, { 2, 1, 0 } },        // the NaN stays in the middle
        { { kNaN, 3, 1 }, 0, { 0, 2, 1 } },        // ... and at the front
        { { -0.0f, 0.0f }, 0, { 0, 1 } },          // signed zeros are equal
        { { 0.0f, -0.0f }, 1, { 0, 1 } },
        { { kInf, -kInf, 0 }, 0, { 1, 2, 0 } },
        { { 7 }, 1, { 0 } },
        { { 3, 1, 2 }, 2, { 0, 1, 2 } },           // an unknown order: the identity
        { { 3, 1, 2 }, -1, { 0, 1, 2 } },
    };
    graph_runner runner;
    for (const sort_case & c : cases) {
        SCOPED_TRACE("order " + std::to_string(c.order) + ", want " + str(c.want));
        ASSERT_EQ(ref_exchange_sort(c.x, c.order), c.want) << "the test's replica disagrees";
        vexo_context_ptr ctx = new_data_context();
        const int64_t n = (int64_t) c.x.size();
        vexo_tensor * src = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, n);
        vexo_tensor * dst = argsort_node(ctx.get(), src, vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_I32, n), c.order);
        for (int64_t i = 0; i < n; ++i) {
            set_value(src, c.x[(size_t) i], i);
        }
        ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 1), VEXO_STATUS_SUCCESS);
        EXPECT_EQ(str(indices_of(dst, 0, 0, 0)), str(c.want));
    }
}

TEST(Argsort, TiesAndNaNsMatchTheReplicaOnEveryRow) {
    // keys from a small set with NaNs and signed zeros, so most rows hold
    // ties; rows interleaved over the workers, spaced source and destination
    // rows (each row found through its own stride); bytes outside the rows
    // are never written
    const float keys[] = { 0.0f, -0.0f, 1.0f, 2.0f, -1.0f, kNaN, kInf };
    std::mt19937 rng(7);
    graph_runner runner;
    const shape shapes[] = { { 1, 5, 1, 1 }, { 2, 3, 1, 1 }, { 9, 7, 1, 1 }, { 16, 3, 2, 2 }, { 33, 2, 3, 1 } };
    for (const shape & s : shapes) {
        for (bool spaced : { false, true }) {
            for (int order : { 0, 1 }) {
                SCOPED_TRACE("n " + std::to_string(s[0]) + " rows " + std::to_string(s[1] * s[2] * s[3]) +
                             (spaced ? " spaced" : "") + " order " + std::to_string(order));
                vexo_context_ptr ctx = new_data_context();
                vexo_tensor * src = spaced ? padded_rows(ctx.get(), VEXO_TYPE_F32, s, 3)
                                           : vexo_new_tensor(ctx.get(), VEXO_TYPE_F32, 4, s.data());
                vexo_tensor * out = spaced ? padded_rows(ctx.get(), VEXO_TYPE_I32, s, 5)
                                           : vexo_new_tensor(ctx.get(), VEXO_TYPE_I32, 4, s.data());
                vexo_tensor * dst = argsort_node(ctx.get(), src, out, order);
                vexo_cgraph * graph = graph_of(ctx.get(), dst);
                for_each_index(src, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                    set_value(src, keys[rng() % (sizeof(keys) / sizeof(keys[0]))], i0, i1, i2, i3);
                });
                for (int n : thread_counts()) {
                    SCOPED_TRACE("threads " + std::to_string(n));
                    fill_base(dst, 0xA5);
                    ASSERT_EQ(runner.compute(graph, n), VEXO_STATUS_SUCCESS);
                    for (int64_t i3 = 0; i3 < s[3]; ++i3) {
                        for (int64_t i2 = 0; i2 < s[2]; ++i2) {
                            for (int64_t i1 = 0; i1 < s[1]; ++i1) {
                                const std::vector<int32_t> want = ref_exchange_sort(row_of(src, i1, i2, i3), order);
                                ASSERT_EQ(str(indices_of(dst, i1, i2, i3)), str(want))
                                    << "row (" << i1 << "," << i2 << "," << i3 << ")";
                            }
                        }
                    }
                    EXPECT_TRUE(untouched_outside(dst, 0xA5));
                }
            }
        }
    }
}

// ---- ordered permutations -------------------------------------------------------------

TEST(Argsort, RandomRowsComeOutAsOrderedPermutations) {
    // checked without any sort: every index once, and the values read through
    // the indices never step the wrong way; with distinct keys the order is
    // then unique, so it is also compared with the descending result reversed
    std::mt19937 rng(11);
    graph_runner runner;
    for (int64_t n : { 2, 3, 8, 31, 64, 100 }) {
        SCOPED_TRACE("n " + std::to_string(n));
        vexo_context_ptr ctx = new_data_context();
        const int64_t rows = 13;
        vexo_tensor * src = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, n, rows);
        vexo_tensor * asc = argsort_node(ctx.get(), src, vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_I32, n, rows), 0);
        vexo_tensor * desc = argsort_node(ctx.get(), src, vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_I32, n, rows), 1);
        vexo_cgraph * graph = vexo_new_graph(ctx.get());
        vexo_build_forward_expand(graph, asc);
        vexo_build_forward_expand(graph, desc);
        fill_uniform(src, rng, -100.0, 100.0);
        for (int threads : thread_counts()) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            ASSERT_EQ(runner.compute(graph, threads), VEXO_STATUS_SUCCESS);
            for (int64_t r = 0; r < rows; ++r) {
                const std::vector<float> x = row_of(src, r, 0, 0);
                const std::vector<int32_t> a = indices_of(asc, r, 0, 0);
                const std::vector<int32_t> d = indices_of(desc, r, 0, 0);
                std::vector<int> seen_a(n, 0), seen_d(n, 0);
                for (int64_t i = 0; i < n; ++i) {
                    ASSERT_TRUE(a[i] >= 0 && a[i] < n && d[i] >= 0 && d[i] < n) << "index out of range";
                    seen_a[a[i]]++;
                    seen_d[d[i]]++;
                }
                for (int64_t i = 0; i < n; ++i) {
                    ASSERT_EQ(seen_a[i], 1) << "index " << i << " in row " << r;
                    ASSERT_EQ(seen_d[i], 1) << "index " << i << " in row " << r;
                }
                for (int64_t i = 1; i < n; ++i) {
                    ASSERT_LE(x[a[i - 1]], x[a[i]]) << "ascending row " << r << " at " << i;
                    ASSERT_GE(x[d[i - 1]], x[d[i]]) << "descending row " << r << " at " << i;
                }
                for (int64_t i = 0; i < n; ++i) {
                    ASSERT_EQ(a[i], d[n - 1 - i]) << "row " << r;
                }
            }
        }
    }
}

TEST(Argsort, TopKTakesTheLargestFirstThroughItsView) {
    // the top-k view reads the first k columns of each descending row, ties
    // in the exchange sort's order
    std::mt19937 rng(5);
    graph_runner runner;
    vexo_context_ptr ctx = new_data_context();
    const int64_t n = 12, rows = 6, k = 4;
    vexo_tensor * src = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, n, rows);
    vexo_tensor * top = vexo_top_k(ctx.get(), src, (int) k);
    ASSERT_EQ(top->ne[0], k);
    vexo_cgraph * graph = graph_of(ctx.get(), top);
    for_each_index(src, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        set_value(src, (double) (rng() % 5), i0, i1, i2, i3);
    });
    for (int threads : thread_counts()) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        ASSERT_EQ(runner.compute(graph, threads), VEXO_STATUS_SUCCESS);
        for (int64_t r = 0; r < rows; ++r) {
            std::vector<int32_t> want = ref_exchange_sort(row_of(src, r, 0, 0), 1);
            want.resize((size_t) k);
            EXPECT_EQ(str(indices_of(top, r, 0, 0)), str(want)) << "row " << r;
        }
    }
}

// ---- refusals ---------------------------------------------------------------------------

TEST(ArgsortFatal, RefusedOperands) {
    const std::vector<fatal_case> cases = {
        { fatal_error_in("ops-sort.cpp"), [](vexo_context * ctx) {
              vexo_tensor * a = vexo_new_tensor_1d(ctx, VEXO_TYPE_F16, 4);
              return argsort_node(ctx, a, vexo_new_tensor_1d(ctx, VEXO_TYPE_I32, 4), 0);
          } },
        { assert_regex("nb0 == sizeof(float)"), [](vexo_context * ctx) {
              // indices written two words apart
              vexo_tensor * a    = vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, 4);
              vexo_tensor * base = vexo_new_tensor_1d(ctx, VEXO_TYPE_I32, 8);
              return argsort_node(ctx, a, strided_view(ctx, base, VEXO_TYPE_I32, { 4, 1, 1, 1 }, { 8, 32, 32, 32 }), 0);
          } },
    };
    expect_fatal_nodes(cases);
}

} // namespace
