// Generated sequences of the CPU engine: ARANGE's element count from the
// single-precision quotient and its values bit for bit and close to double
// precision; TIMESTEP_EMBEDDING's cosines and sines bit for bit against a
// scalar replica and close to double precision, the zeros of an odd dim,
// spaced rows; on several thread counts, with the refusals.
#include "cpu-test-util.h"
#include "vexo-cpu/ops-index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace cpu_test;

namespace {

vexo_tensor * arange_node(vexo_tensor * dst, float start, float stop, float step) {
    dst->op = VEXO_OP_ARANGE;
    vexo_set_op_params_f32(dst, 0, start);
    vexo_set_op_params_f32(dst, 1, stop);
    vexo_set_op_params_f32(dst, 2, step);
    return dst;
}

vexo_tensor * timestep_node(vexo_tensor * dst, vexo_tensor * src, int dim, int max_period) {
    dst->op     = VEXO_OP_TIMESTEP_EMBEDDING;
    dst->src[0] = src;
    vexo_set_op_params_i32(dst, 0, dim);
    vexo_set_op_params_i32(dst, 1, max_period);
    return dst;
}

// ---- ARANGE -----------------------------------------------------------------------------

TEST(Arange, CountsAndValues) {
    // element i is (float)i*step + start, bit for bit, and within a few
    // roundings of the exact i*step + start; the count is the ceiling of the
    // single-precision quotient, which can differ from the double one
    struct arange_case {
        float   start, stop, step;
        int64_t count;
    };
    const arange_case cases[] = {
        { 0.0f, 5.0f, 2.0f, 3 },      // 0 2 4
        { 1.5f, -1.0f, -0.5f, 5 },    // counting down
        { 0.0f, 0.3f, 0.1f, 3 },      // the quotient rounds to 3 in single precision (4 in double)
        { -3.0f, 3.0f, 1.0f, 6 },
        { 0.25f, 0.5f, 1.0f, 1 },
        { 0.0f, 1000.0f, 1.0f, 1000 },
        { -7.0f, 93.0f, 0.37f, 271 },
    };
    graph_runner runner;
    for (const arange_case & c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.start) + " stop " + std::to_string(c.stop) + " step " +
                     std::to_string(c.step));
        vexo_context_ptr ctx = new_data_context();
        vexo_tensor * dst = arange_node(vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, c.count), c.start,
                                        c.stop, c.step);
        vexo_cgraph * graph = graph_of(ctx.get(), dst);
        std::vector<double> exact;
        for (int64_t i = 0; i < c.count; ++i) {
            exact.push_back((double) i * c.step + c.start);
        }
        for (int n : thread_counts()) {
            SCOPED_TRACE("threads " + std::to_string(n));
            fill_bytes(dst, 0xFF);
            ASSERT_EQ(runner.compute(graph, n), VEXO_STATUS_SUCCESS);
            const float * y = (const float *) dst->data;
            for (int64_t i = 0; i < c.count; ++i) {
                const float want = (float) i * c.step + c.start;
                ASSERT_EQ(bits_of(y[i]), bits_of(want)) << "element " << i;
            }
            const double scale = std::fabs((double) c.count * c.step) + std::fabs((double) c.start);
            EXPECT_TRUE(near_values(dst, exact, 2 * scale * 0x1p-24));
        }
    }
}

// ---- TIMESTEP_EMBEDDING -------------------------------------------------------------------

// One row of the embedding in the operator's single-precision order.
void ref_embedding_f32(float t, int dim, int max_period, float * row) {
    const int half = dim / 2;
    const float neg_log_p = -std::log((float) max_period);
    for (int j = 0; j < half; ++j) {
        const float freq = std::exp(neg_log_p * (float) j / (float) half);
        const float arg  = t * freq;
        row[j]        = std::cos(arg);
        row[j + half] = std::sin(arg);
    }
}

TEST(TimestepEmbedding, CosinesThenSinesOfGeometricFrequencies) {
    // bit for bit against the replica; within a bound of the exact value
    // that grows with the argument (the frequency's exponent carries a
    // relative error of a few roundings, scaled by t); odd dims end in the
    // two zeros at dim - 1 and dim; elements past those keep their bytes;
    // rows spaced apart are found through the row stride
    struct embed_case {
        int  dim, max_period;
        int64_t ne0;   // row length, at least dim + dim % 2
        bool spaced;
    };
    const embed_case cases[] = {
        { 4, 10000, 4, false },    // [cos t, cos 0.01t, sin t, sin 0.01t]
        { 5, 10000, 6, false },    // the same, then two zeros
        { 1, 10000, 2, false },    // no frequency at all: only the zeros
        { 2, 100, 2, false },
        { 60, 10000, 60, true },   // j/half not exact: the division comes after the product
        { 43, 100, 47, true },     // three elements past dim never written
        { 14, 10000, 17, false },
    };
    const std::vector<float> times = { 0.0f, 1.0f, 999.5f, -3.25f, 50.0f, 12345.0f, 0.001f };
    graph_runner runner;
    for (const embed_case & c : cases) {
        SCOPED_TRACE("dim " + std::to_string(c.dim) + " max_period " + std::to_string(c.max_period) + " ne0 " +
                     std::to_string(c.ne0) + (c.spaced ? " spaced" : ""));
        vexo_context_ptr ctx = new_data_context();
        const int64_t nt = (int64_t) times.size();
        vexo_tensor * src = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, nt);
        vexo_tensor * out = c.spaced ? padded_rows(ctx.get(), VEXO_TYPE_F32, { c.ne0, nt, 1, 1 }, 5)
                                     : vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, c.ne0, nt);
        vexo_tensor * dst = timestep_node(out, src, c.dim, c.max_period);
        vexo_cgraph * graph = graph_of(ctx.get(), dst);
        for (int64_t i = 0; i < nt; ++i) {
            set_value(src, times[(size_t) i], i);
        }

        const int half = c.dim / 2;
        const uint32_t pattern = 0x7FC0DEADu;
        for (int n : thread_counts()) {
            SCOPED_TRACE("threads " + std::to_string(n));
            fill_base(dst, 0xAD);
            for_each_index(dst, [&](int64_t i0, int64_t i1, int64_t, int64_t) {
                memcpy(element_ptr(dst, i0, i1, 0, 0), &pattern, 4);
            });
            ASSERT_EQ(runner.compute(graph, n), VEXO_STATUS_SUCCESS);
            EXPECT_TRUE(untouched_outside(dst, 0xAD));
            for (int64_t i = 0; i < nt; ++i) {
                const float t = times[(size_t) i];
                std::vector<float> want((size_t) c.ne0, float_of(pattern));
                ref_embedding_f32(t, c.dim, c.max_period, want.data());
                if (c.dim % 2 != 0) {
                    want[(size_t) c.dim - 1] = 0.0f;
                    want[(size_t) c.dim]     = 0.0f;
                }
                for (int64_t j = 0; j < c.ne0; ++j) {
                    const float got = (float) get_value(dst, j, i);
                    ASSERT_EQ(bits_of(got), bits_of(want[(size_t) j])) << "timestep " << t << " element " << j;
                }
                for (int j = 0; j < half; ++j) {
                    const double e    = -std::log((double) c.max_period) * j / half;
                    const double arg  = (double) t * std::exp(e);
                    const double tol  = 1e-6 + 4e-7 * std::fabs(arg) * (1.0 + std::fabs(e));
                    EXPECT_NEAR(get_value(dst, j, i), std::cos(arg), tol) << "cos, timestep " << t << " j " << j;
                    EXPECT_NEAR(get_value(dst, j + half, i), std::sin(arg), tol) << "sin, timestep " << t << " j " << j;
                }
            }
        }
    }
}

TEST(TimestepEmbedding, FourFromTheDocumentedExample) {
    // dim 4, max_period 10000: [cos t, cos 0.01t, sin t, sin 0.01t]
    graph_runner runner;
    vexo_context_ptr ctx = new_data_context();
    vexo_tensor * src = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 1);
    vexo_tensor * dst = timestep_node(vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 4, 1), src, 4, 10000);
    const double t = 7.0;
    set_value(src, t, 0);
    ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 2), VEXO_STATUS_SUCCESS);
    EXPECT_TRUE(near_values(dst, { std::cos(t), std::cos(0.01 * t), std::sin(t), std::sin(0.01 * t) }, 1e-6));
}

// ---- refusals -----------------------------------------------------------------------------

TEST(SequenceFatal, RefusedOperands) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<fatal_case> cases = {
        // ARANGE: the node must hold exactly the count
        { assert_regex("vexo_nelements(dst) == steps"), [](vexo_context * ctx) {
              return arange_node(vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, 4), 0.0f, 5.0f, 2.0f);
          } },
        { assert_regex("vexo_nelements(dst) == steps"), [](vexo_context * ctx) {
              return arange_node(vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, 2), 0.0f, 5.0f, 2.0f);
          } },
        // a zero step, a NaN bound and a step too small for 64 bits count as no
        // valid count rather than converting a non-representable quotient
        { assert_regex("vexo_nelements(dst) == steps"), [](vexo_context * ctx) {
              return arange_node(vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, 4), 0.0f, 5.0f, 0.0f);
          } },
        { assert_regex("vexo_nelements(dst) == steps"), [nan](vexo_context * ctx) {
              return arange_node(vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, 4), 0.0f, nan, 1.0f);
          } },
        { assert_regex("vexo_nelements(dst) == steps"), [](vexo_context * ctx) {
              return arange_node(vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, 4), 0.0f, 1e30f, 1e-30f);
          } },
        { fatal_error_in("ops-sequence.cpp"), [](vexo_context * ctx) {
              return arange_node(vexo_new_tensor_1d(ctx, VEXO_TYPE_F16, 3), 0.0f, 5.0f, 2.0f);
          } },
        { assert_regex("dst->nb[0] == sizeof(float)"), [](vexo_context * ctx) {
              vexo_tensor * base = vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, 6);
              return arange_node(strided_view(ctx, base, VEXO_TYPE_F32, { 3, 1, 1, 1 }, { 8, 24, 24, 24 }), 0.0f,
                                 5.0f, 2.0f);
          } },
        // TIMESTEP_EMBEDDING
        { fatal_error_in("ops-sequence.cpp"), [](vexo_context * ctx) {
              vexo_tensor * t = vexo_new_tensor_1d(ctx, VEXO_TYPE_F16, 2);
              return timestep_node(vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 4, 2), t, 4, 10000);
          } },
        { assert_regex("src0->nb[0] == sizeof(float)"), [](vexo_context * ctx) {
              vexo_tensor * base = vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, 4);
              vexo_tensor * t = strided_view(ctx, base, VEXO_TYPE_F32, { 2, 1, 1, 1 }, { 8, 16, 16, 16 });
              return timestep_node(vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 4, 2), t, 4, 10000);
          } },
        // an odd dim writes element dim: a row of only dim values is too short
        { assert_regex("dim >= 0 && dst->ne[0] >= (int64_t) dim + dim % 2"), [](vexo_context * ctx) {
              vexo_tensor * t = vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, 2);
              return timestep_node(vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 5, 2), t, 5, 10000);
          } },
        { assert_regex("dim >= 0 && dst->ne[0] >= (int64_t) dim + dim % 2"), [](vexo_context * ctx) {
              vexo_tensor * t = vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, 2);
              return timestep_node(vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 4, 2), t, -3, 10000);
          } },
        // one row per timestep
        { assert_regex("dst->ne[1] >= ne00"), [](vexo_context * ctx) {
              vexo_tensor * t = vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, 3);
              return timestep_node(vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 4, 2), t, 4, 10000);
          } },
    };
    expect_fatal_nodes(cases);
}

} // namespace
