// Soft-max and the causal masks of the CPU engine: the four-lane exponential
// and the soft-max row kernel bit for bit against scalar replicas of their
// fixed arithmetic and close to double precision; SOFT_MAX with f16 and f32
// masks, padded masks, scale and ALiBi slopes per head, in place and not, on
// several thread counts; SOFT_MAX_BACK, DIAG and DIAG_MASK_INF/ZERO against
// plain references; and the refusals.
#include "cpu-test-util.h"
#include "support/reference-math.h"
#include "vexo-cpu/ops-index.h"
#include "vexo-cpu/vec-exp.h"
#include "vexo-cpu/vec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace cpu_test;

namespace {

// ---- scalar replicas of the fixed arithmetic --------------------------------------

using test_support::ref_expf;
using test_support::ref_slope;
using test_support::ref_slope_f32;

// y = e^(x - max) and the sum, in the row kernel's order.
double ref_soft_max_row(int n, float * y, const float * x, float max) {
    // The total is a double even though each y is a float. The same type and the same order of
    // additions are needed here as in the row kernel, because the kernel's sum is compared with
    // this one by exact equality.
    double sum = 0.0;
    int i = 0;
    // Full groups of four come first and the remaining zero to three elements go to the loop
    // below. With n = 7, elements 0 to 3 form one group and 4 to 6 are the tail; with n = 3 this
    // loop never runs.
    for (; i + 3 < n; i += 4) {
        for (int l = 0; l < 4; ++l) {
            y[i + l] = ref_expf(x[i + l] - max);
        }
        // The four values are added in single precision, upper pair plus lower pair, and only the
        // group's total is widened. Float addition is not associative, so adding them left to
        // right, or widening each one first, could change the last bits of the sum.
        sum += (double) ((y[i + 2] + y[i + 3]) + (y[i] + y[i + 1]));
    }
    // The tail calls the C library's expf instead of ref_expf and widens each value by itself
    // before adding. An element's bits can therefore depend on whether its index falls in a group
    // of four or in the tail.
    for (; i < n; ++i) {
        y[i] = expf(x[i] - max);
        sum += (double) y[i];
    }
    return sum;
}

std::vector<float> expf_inputs() {
    // The hand-picked values sit around the limits of float. 88.72 still gives a finite result
    // while 88.73 overflows to infinity; -87.4 is already subnormal; -103.9 still rounds to the
    // smallest subnormal and -104 rounds to zero. Both signs of zero, infinities and NaN are here
    // too.
    std::vector<float> xs = { 0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 88.0f, 88.72f, 88.73f, 89.0f, -87.0f, -87.4f, -88.0f,
                              -100.0f, -103.9f, -104.0f, -110.0f, 100.0f, 133.0f, 134.0f, -133.0f, -134.0f, 200.0f,
                              -200.0f, 1e10f, -1e10f, INFINITY, -INFINITY, NAN, 1e-30f, -1e-30f };
    // The seed is fixed, so both tests that call this function work on the same list and a failing
    // x can be reproduced.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> wide(-150.0f, 150.0f);
    std::uniform_real_distribution<float> narrow(-2.0f, 2.0f);
    for (int i = 0; i < 4000; ++i) {
        xs.push_back(wide(rng));
        xs.push_back(narrow(rng));
    }
    // every n from -200 to 200 hit near a boundary of the rounding to n
    for (int n = -200; n <= 200; ++n) {
        // 0.3465 is just under half of ln 2 (about 0.34657), so both values stay barely on the
        // side that rounds to n. For n = 1 the upper one is about 1.03965, which divided by ln 2
        // is about 1.4999. A slightly wrong reduction would pick the neighbouring n.
        xs.push_back((float) (n * 0.69314718) + 0.3465f);
        xs.push_back((float) (n * 0.69314718) - 0.3465f);
    }
    return xs;
}

// ---- the exponential and the row kernel -------------------------------------------

TEST(VecExp, MatchesTheScalarStepsBitForBitInEveryLaneMix) {
    const std::vector<float> xs = expf_inputs();
    // Each lane alongside ordinary and extreme neighbours: a single lane with
    // |n| > 126 sends the whole vector down the per-lane path, which must
    // leave the ordinary lanes as they were.
    const float neighbours[] = { 0.25f, -3.0f, 120.0f, -120.0f, NAN };
    // Every input is tried in each of the four lanes with each of the five neighbours, which makes
    // 20 vectors per input. This catches results that depend on the lane or on what the other
    // lanes hold.
    for (size_t i = 0; i < xs.size(); ++i) {
        for (float other : neighbours) {
            for (int lane = 0; lane < 4; ++lane) {
                float in[4] = { other, other, other, other };
                in[lane] = xs[i];
                float out[4];
                _mm_storeu_ps(out, vexo_v_expf(_mm_loadu_ps(in)));
                for (int l = 0; l < 4; ++l) {
                    // The expected value is worked out for all four lanes, not only for the one
                    // under test, so a neighbour disturbed by an extreme input also fails.
                    const float want = ref_expf(in[l]);
                    // NaN results are only checked for being NaN, since the sign and payload bits
                    // of a NaN may differ between two ways of computing it. Everything else,
                    // including the sign of zero, must agree in its bits.
                    if (std::isnan(want)) {
                        ASSERT_TRUE(std::isnan(out[l])) << "x = " << in[l];
                    } else {
                        ASSERT_EQ(bits_of(out[l]), bits_of(want)) << "x = " << in[l] << " lane " << l;
                    }
                }
            }
        }
    }
}

TEST(VecExp, CloseToTheTrueExponential) {
    // normal results: within 3e-7 relative (a few units in the last place)
    for (float x : expf_inputs()) {
        // All four lanes hold the same x and only lane 0 is examined, as the test above already
        // covers how lanes influence each other. This one measures accuracy against the
        // double-precision exponential, which the replica cannot show because it follows the same
        // approximation.
        float in[4] = { x, x, x, x };
        float out[4];
        _mm_storeu_ps(out, vexo_v_expf(_mm_loadu_ps(in)));
        const double want = std::exp((double) x);
        if (std::isnan(x)) {
            EXPECT_TRUE(std::isnan(out[0]));
        } else if (want > 3.4028234e38) {
            // Past the largest float the result must be infinity itself, not a large finite
            // number. Positive infinity as input takes this branch too, while negative infinity
            // has want = 0 and ends in the last branch.
            EXPECT_EQ(out[0], INFINITY) << "x = " << x;
        } else if (want >= 1.1754944e-38) {
            ASSERT_NEAR(out[0], want, 3e-7 * want) << "x = " << x;
        } else {
            // subnormal results: within a few of the smallest steps
            ASSERT_NEAR(out[0], want, 4 * 1.4e-45) << "x = " << x;
        }
    }
}

TEST(VecSoftMax, RowsOfEveryLengthMatchTheScalarOrder) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-8.0f, 8.0f);
    // Lengths 1 to 37 cover rows with no full group of four, rows with whole groups only, and each
    // tail length from one to three. At 37 there are nine groups and one tail element.
    for (int n = 1; n <= 37; ++n) {
        std::vector<float> x(n), y(n), want(n);
        for (float & v : x) {
            v = dist(rng);
        }
        // The caller finds the maximum and passes it in. Subtracting it makes every exponent zero
        // or negative, so each y is at most about 1 and large scores cannot overflow.
        float max = -INFINITY;
        for (float v : x) {
            max = max > v ? max : v;
        }
        const double sum = vexo_vec_soft_max_f32(n, y.data(), x.data(), max);
        const double want_sum = ref_soft_max_row(n, want.data(), x.data(), max);
        // This is an exact comparison of doubles. It passes only if the kernel adds in the
        // replica's order, so a change in how the kernel groups its lanes has to be mirrored in
        // ref_soft_max_row.
        EXPECT_EQ(sum, want_sum) << "n = " << n;
        double exact = 0.0;
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(bits_of(y[i]), bits_of(want[i])) << "n = " << n << " i = " << i;
            exact += std::exp((double) x[i] - max);
        }
        EXPECT_NEAR(sum, exact, 1e-6 * exact) << "n = " << n;
    }
}

// ---- SOFT_MAX ---------------------------------------------------------------------

struct soft_max_case {
    std::string            what;
    std::array<int64_t, 4> ne;
    int                    mask;      // 0: none, else the mask's type
    int64_t                mask_rows; // rows of the mask (>= ne[1])
    // Multiplies the scores only, before the mask is added; the mask itself is not scaled by it.
    float                  scale;
    // Zero adds the mask unweighted. Other values multiply it by a slope that depends on the head,
    // which is the index along ne[2].
    float                  max_bias;
    bool                   inplace;
};

// These are the test's own codes, not vexo_type values. build_soft_max turns them into a tensor
// type, and the fields of soft_max_case use them so that zero can stand for no mask.
enum { NO_MASK = 0, MASK_F16 = 1, MASK_F32 = 2 };

// The node of a case with its inputs filled: random scores, a mask with some
// -inf entries (never a whole row) and NaN in the padding rows, which must
// never be read.
struct soft_max_graph {
    // The tensors below are created in this context, so the context has to stay alive for as long
    // as any of these pointers is used.
    vexo_context_ptr ctx;
    vexo_tensor *    x    = nullptr;
    vexo_tensor *    mask = nullptr;
    vexo_tensor *    out  = nullptr;
    // A copy of the scores taken before the graph runs. Both references read it instead of
    // x->data, because an in-place soft-max overwrites the scores with its output.
    std::vector<float> x_values;
};

soft_max_graph build_soft_max(const soft_max_case & c, uint32_t seed) {
    soft_max_graph g;
    g.ctx = new_data_context();
    vexo_context * ctx = g.ctx.get();
    // The same seed gives the same scores and mask, so runs of one case on different thread counts
    // are checked on identical inputs.
    std::mt19937 rng(seed);
    g.x = vexo_new_tensor(ctx, VEXO_TYPE_F32, 4, c.ne.data());
    fill_uniform(g.x, rng, -4.0, 4.0);
    g.x_values.assign((const float *) g.x->data, (const float *) g.x->data + vexo_nelements(g.x));
    if (c.mask != NO_MASK) {
        g.mask = vexo_new_tensor_2d(ctx, c.mask == MASK_F16 ? VEXO_TYPE_F16 : VEXO_TYPE_F32, c.ne[0], c.mask_rows);
        std::uniform_real_distribution<double> dist(-3.0, 3.0);
        for (int64_t r = 0; r < c.mask_rows; ++r) {
            for (int64_t i = 0; i < c.ne[0]; ++i) {
                double v = dist(rng);
                if (r >= c.ne[1]) {
                    // One NaN added to a score would spread through the maximum or the sum into
                    // the whole output row, so reading a padding row by mistake shows up in the
                    // comparison.
                    v = NAN;
                } else if (i > 0 && rng() % 5 == 0) {
                    // About one entry in five becomes -inf. Column 0 is left out, so each row
                    // keeps at least one finite score and its maximum stays finite; a fully masked
                    // row would give NaN.
                    v = -INFINITY;
                }
                // An f16 mask rounds v when it is stored. The references read the mask back with
                // get_value instead of keeping v, so they work with the same rounded entry as the
                // operator.
                set_value(g.mask, v, i, r);
            }
        }
    }
    g.out = vexo_soft_max_impl(ctx, g.x, g.mask, c.scale, c.max_bias, c.inplace);
    return g;
}

// The softmax of x*scale + slope*mask row by row, in double.
std::vector<double> soft_max_double(const soft_max_case & c, const soft_max_graph & g) {
    const int64_t nc = c.ne[0];
    const int64_t nr = c.ne[1] * c.ne[2] * c.ne[3];
    std::vector<double> out(nc * nr);
    for (int64_t r = 0; r < nr; ++r) {
        // The mask has two dimensions and is reused for every matrix, so its row is the row within
        // the matrix, while the head counts matrices within ne[2]. With ne = {8, 2, 5, 2}, row 13
        // uses mask row 13 % 2 = 1 and head (13 / 2) % 5 = 1.
        const int64_t r1 = r % c.ne[1];
        const uint32_t h = (uint32_t) ((r / c.ne[1]) % c.ne[2]);
        const double slope = ref_slope((uint32_t) c.ne[2], c.max_bias, h);
        std::vector<double> w(nc);
        double max = -INFINITY;
        for (int64_t i = 0; i < nc; ++i) {
            w[i] = (double) g.x_values[r * nc + i] * c.scale;
            if (g.mask) {
                w[i] += slope * get_value(g.mask, i, r1);
            }
            max = std::max(max, w[i]);
        }
        double sum = 0.0;
        for (int64_t i = 0; i < nc; ++i) {
            // Taking max off every score divides numerator and denominator by the same factor
            // e^max, so the quotient is unchanged while the exponentials stay in range.
            sum += std::exp(w[i] - max);
        }
        for (int64_t i = 0; i < nc; ++i) {
            out[r * nc + i] = std::exp(w[i] - max) / sum;
        }
    }
    return out;
}

// The same in single precision in the operator's order, bit for bit.
std::vector<float> soft_max_float(const soft_max_case & c, const soft_max_graph & g) {
    const int nc = (int) c.ne[0];
    const int64_t nr = c.ne[1] * c.ne[2] * c.ne[3];
    std::vector<float> out(nc * nr);
    for (int64_t r = 0; r < nr; ++r) {
        const int64_t r1 = r % c.ne[1];
        const uint32_t h = (uint32_t) ((r / c.ne[1]) % c.ne[2]);
        const float slope = ref_slope_f32((uint32_t) c.ne[2], c.max_bias, h);
        std::vector<float> w(nc);
        for (int i = 0; i < nc; ++i) {
            // The order is scale first, then slope times mask, then the maximum over the finished
            // row. Each step rounds to single precision, so merging or swapping steps could break
            // the bitwise match.
            w[i] = g.x_values[r * nc + i] * c.scale;
            if (g.mask) {
                w[i] = w[i] + slope * (float) get_value(g.mask, i, r1);
            }
        }
        float max = -INFINITY;
        for (int i = 0; i < nc; ++i) {
            max = max > w[i] ? max : w[i];
        }
        float * y = out.data() + r * nc;
        const double sum = ref_soft_max_row(nc, y, w.data(), max);
        // The reciprocal is taken in double, narrowed once and then multiplied into each element.
        // Dividing each y by the sum is mathematically equal but can round differently in the last
        // bit.
        const float s = (float) (1.0 / sum);
        for (int i = 0; i < nc; ++i) {
            y[i] = y[i] * s;
        }
    }
    return out;
}

// Turns the expected floats into raw bytes for comparison with the tensor's bytes. Unlike a
// comparison by value, this tells -0 from +0.
std::vector<uint8_t> float_bytes(const std::vector<float> & v) {
    std::vector<uint8_t> b(v.size() * sizeof(float));
    memcpy(b.data(), v.data(), b.size());
    return b;
}

TEST(SoftMax, MatchesReferencesOnEveryThreadCount) {
    const std::vector<soft_max_case> cases = {
        { "no mask, scale 1", { 17, 3, 2, 1 }, NO_MASK, 0, 1.0f, 0.0f, false },
        { "no mask, scaled, long rows", { 100, 2, 3, 2 }, NO_MASK, 0, 0.125f, 0.0f, false },
        { "f32 mask", { 33, 5, 3, 1 }, MASK_F32, 5, 0.5f, 0.0f, false },
        { "f16 mask padded to more rows", { 32, 7, 2, 2 }, MASK_F16, 32, 0.3f, 0.0f, false },
        { "f32 mask padded to more rows", { 9, 3, 4, 1 }, MASK_F32, 8, 1.0f, 0.0f, false },
        { "ALiBi over 12 heads, f16 mask", { 20, 4, 12, 1 }, MASK_F16, 4, 1.0f, 8.0f, false },
        { "ALiBi over 5 heads, f32 mask", { 8, 2, 5, 2 }, MASK_F32, 2, 0.7f, 3.5f, false },
        { "rows shorter than four", { 3, 4, 2, 1 }, MASK_F32, 4, 2.0f, 0.0f, false },
        { "one value per row", { 1, 6, 2, 1 }, NO_MASK, 0, 3.0f, 0.0f, false },
        { "in place with an f16 mask", { 40, 3, 3, 1 }, MASK_F16, 3, 0.25f, 2.0f, true },
    };
    graph_runner runner;
    for (const soft_max_case & c : cases) {
        for (int nt : thread_counts()) {
            for (bool force : { false, true }) {
                SCOPED_TRACE(c.what + ", " + std::to_string(nt) + " threads" + (force ? " (forced)" : ""));
                // The graph is rebuilt for every run. Reusing it would feed an in-place case its
                // own previous output as scores.
                soft_max_graph g = build_soft_max(c, 1234);
                ASSERT_EQ(runner.compute(graph_of(g.ctx.get(), g.out), nt, force), VEXO_STATUS_SUCCESS);
                const int64_t rows = c.ne[1] * c.ne[2] * c.ne[3];
                // Without forcing, no more threads are used than there are rows: the first case
                // has 3 * 2 = 6 rows, so a request for 8 on a runner that allows 8 must plan 6.
                // With force the row limit is dropped, so some threads may have no row to work on.
                EXPECT_EQ(runner.plan().n_threads, force ? std::min(nt, runner.max_threads())
                                                         : (int) std::min<int64_t>(std::min(nt, runner.max_threads()), rows));
                EXPECT_TRUE(same_bytes(bytes_of(g.out), float_bytes(soft_max_float(c, g)), 4));
                // float error: the scaled and masked scores carry ~1e-6
                // absolute error, which the exponential turns relative
                EXPECT_TRUE(near_values(g.out, soft_max_double(c, g), 1e-7, 1e-6));
                if (!c.inplace) {
                    EXPECT_EQ(0, memcmp(g.x->data, g.x_values.data(), g.x_values.size() * sizeof(float)))
                        << "the source was changed";
                } else {
                    // In place, the result must share the scores' storage, so there is no
                    // unchanged source left to check.
                    EXPECT_EQ(g.out->data, g.x->data);
                }
            }
        }
    }
}

TEST(SoftMax, AlibiSlopesPerHead) {
    // Rows [0, 0] with a mask row [1, 0]: the output is sigmoid(slope), so
    // the slope of each head can be read back. 12 heads and max_bias 8:
    // n_head_log2 = 8, m0 = 1/2 for heads 0..7, m1 = 2^-1/2 for heads 8..11.
    const double want[12] = { 0.5, 0.25, 0.125, 0.0625, 1.0 / 32, 1.0 / 64, 1.0 / 128, 1.0 / 256,
                              std::exp2(-0.5), std::exp2(-1.5), std::exp2(-2.5), std::exp2(-3.5) };
    graph_runner runner;
    for (vexo_type mt : { VEXO_TYPE_F32, VEXO_TYPE_F16 }) {
        vexo_context_ptr ctx = new_data_context();
        vexo_tensor * x = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, 2, 1, 12);
        // With all scores zero, the weighted mask alone decides the output.
        memset(x->data, 0, vexo_nbytes(x));
        vexo_tensor * mask = vexo_new_tensor_2d(ctx.get(), mt, 2, 1);
        set_value(mask, 1.0, 0, 0);
        set_value(mask, 0.0, 1, 0);
        vexo_tensor * out = vexo_soft_max_ext(ctx.get(), x, mask, 1.0f, 8.0f);
        ASSERT_EQ(runner.compute(graph_of(ctx.get(), out), 3), VEXO_STATUS_SUCCESS);
        for (int h = 0; h < 12; ++h) {
            const double p = get_value(out, 0, 0, h);
            // For p = e^s / (e^s + 1) the expression log(p / (1 - p)) gives back s. Head 1 has
            // slope 0.25, so p is about 0.5622, 1 - p about 0.4378, and the logarithm of their
            // ratio is 0.25 again.
            EXPECT_NEAR(std::log(p / (1.0 - p)), want[h], 1e-6) << "head " << h << " mask " << vexo_type_name(mt);
        }
    }

    // without a bias the mask is added as it is, to every head
    vexo_context_ptr ctx = new_data_context();
    vexo_tensor * x = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, 2, 1, 3);
    memset(x->data, 0, vexo_nbytes(x));
    vexo_tensor * mask = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 2, 1);
    set_value(mask, 1.0, 0, 0);
    set_value(mask, 0.0, 1, 0);
    vexo_tensor * out = vexo_soft_max_ext(ctx.get(), x, mask, 1.0f, 0.0f);
    ASSERT_EQ(runner.compute(graph_of(ctx.get(), out), 2), VEXO_STATUS_SUCCESS);
    for (int h = 0; h < 3; ++h) {
        const double p = get_value(out, 0, 0, h);
        // All heads must read back 1, the plain mask entry, which corresponds to p of about 0.731.
        // A slope applied despite the zero bias would show as a different number.
        EXPECT_NEAR(std::log(p / (1.0 - p)), 1.0, 1e-6) << "head " << h;
    }
}

TEST(SoftMax, MinusInfinityEntriesAndRows) {
    // row 0: two keys masked out give exact zeros; row 1: every key masked
    // gives NaN everywhere (-inf - -inf)
    vexo_context_ptr ctx = new_data_context();
    vexo_tensor * x = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 5, 2);
    vexo_tensor * mask = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F16, 5, 2);
    const double xv[5] = { 0.5, -1.0, 2.0, 0.25, 1.0 };
    const double mv[2][5] = { { 0.0, -INFINITY, 0.0, -INFINITY, 0.0 },
                              { -INFINITY, -INFINITY, -INFINITY, -INFINITY, -INFINITY } };
    for (int r = 0; r < 2; ++r) {
        for (int i = 0; i < 5; ++i) {
            set_value(x, xv[i], i, r);
            set_value(mask, mv[r][i], i, r);
        }
    }
    vexo_tensor * out = vexo_soft_max_ext(ctx.get(), x, mask, 1.0f, 0.0f);
    graph_runner runner;
    ASSERT_EQ(runner.compute(graph_of(ctx.get(), out), 2), VEXO_STATUS_SUCCESS);
    // Only keys 0, 2 and 4 remain, giving about 1.649 + 7.389 + 2.718 = 11.756, so key 2 gets
    // roughly 0.629. With five keys, the first four go through the group of four and key 4 through
    // the scalar tail, so both paths see a masked row.
    const double sum = std::exp(0.5) + std::exp(2.0) + std::exp(1.0);
    // Comparing the bits with 0 demands positive zero itself, so neither a tiny leftover weight
    // nor -0 passes.
    EXPECT_EQ(bits_of((float) get_value(out, 1, 0)), 0u);
    EXPECT_EQ(bits_of((float) get_value(out, 3, 0)), 0u);
    EXPECT_NEAR(get_value(out, 0, 0), std::exp(0.5) / sum, 1e-7);
    EXPECT_NEAR(get_value(out, 2, 0), std::exp(2.0) / sum, 1e-7);
    EXPECT_NEAR(get_value(out, 4, 0), std::exp(1.0) / sum, 1e-7);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(std::isnan(get_value(out, i, 1))) << i;
    }
}

// ---- SOFT_MAX_BACK ----------------------------------------------------------------

vexo_tensor * soft_max_back_node(vexo_context * ctx, vexo_tensor * dy, vexo_tensor * y) {
    // The node is put together by hand with the gradient's shape. The order of the sources
    // matters: src[0] is the incoming gradient and src[1] the soft-max output.
    vexo_tensor * t = vexo_new_tensor(ctx, VEXO_TYPE_F32, 4, dy->ne);
    t->op     = VEXO_OP_SOFT_MAX_BACK;
    t->src[0] = dy;
    t->src[1] = y;
    return t;
}

TEST(SoftMaxBack, GradientOfTheSoftMax) {
    graph_runner runner;
    std::mt19937 rng(5);
    for (std::array<int64_t, 4> ne : { std::array<int64_t, 4>{ 7, 3, 2, 1 }, std::array<int64_t, 4>{ 64, 5, 1, 2 } }) {
        for (int nt : thread_counts()) {
            vexo_context_ptr ctx = new_data_context();
            vexo_tensor * dy = vexo_new_tensor(ctx.get(), VEXO_TYPE_F32, 4, ne.data());
            vexo_tensor * y  = vexo_new_tensor(ctx.get(), VEXO_TYPE_F32, 4, ne.data());
            fill_uniform(dy, rng, -1.0, 1.0);
            // These rows are plain random numbers that need not sum to 1. That is enough here,
            // because y * (dy - dot(y, dy)) can be evaluated for any y.
            fill_uniform(y, rng, 0.0, 1.0);
            vexo_tensor * dx = soft_max_back_node(ctx.get(), dy, y);
            ASSERT_EQ(runner.compute(graph_of(ctx.get(), dx), nt), VEXO_STATUS_SUCCESS);

            const int nc = (int) ne[0];
            const int64_t nr = vexo_nrows(dy);
            std::vector<double> want_d(nc * nr);
            std::vector<float> want_f(nc * nr);
            for (int64_t r = 0; r < nr; ++r) {
                const float * yr  = (const float *) y->data + r * nc;
                const float * dyr = (const float *) dy->data + r * nc;
                double dot = 0.0;
                for (int i = 0; i < nc; ++i) {
                    dot += (double) yr[i] * dyr[i];
                }
                // the float order: the library's dot product, then
                // (dy + (-dot))*y element by element
                float dotf = 0.0f;
                // The expected bits use the library's own dot product, because its order of
                // additions affects the rounding. An error inside that function would be hidden
                // from the bitwise check, which is why want_d computes the dot product separately
                // in double.
                vexo_vec_dot_f32(nc, &dotf, 0, yr, 0, dyr, 0, 1);
                for (int i = 0; i < nc; ++i) {
                    want_d[r * nc + i] = (double) yr[i] * (dyr[i] - dot);
                    want_f[r * nc + i] = (dyr[i] + -dotf) * yr[i];
                }
            }
            EXPECT_TRUE(same_bytes(bytes_of(dx), float_bytes(want_f), 4)) << nt << " threads";
            EXPECT_TRUE(near_values(dx, want_d, 1e-5)) << nt << " threads";
        }
    }
}

TEST(SoftMaxBack, OneHotAndUniformOutputs) {
    graph_runner runner;
    vexo_context_ptr ctx = new_data_context();
    const int n = 6;
    vexo_tensor * dy = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, n, 2);
    vexo_tensor * y  = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, n, 2);
    const double dyv[n] = { 0.5, -2.0, 1.5, 3.0, -0.25, 1.0 };
    double mean = 0.0;
    for (int i = 0; i < n; ++i) {
        set_value(dy, dyv[i], i, 0);
        set_value(dy, dyv[i], i, 1);
        set_value(y, i == 2 ? 1.0 : 0.0, i, 0); // one-hot
        set_value(y, 1.0 / n, i, 1);            // uniform
        mean += dyv[i] / n;
    }
    vexo_tensor * dx = soft_max_back_node(ctx.get(), dy, y);
    ASSERT_EQ(runner.compute(graph_of(ctx.get(), dx), 2), VEXO_STATUS_SUCCESS);
    for (int i = 0; i < n; ++i) {
        // For the one-hot row the dot product is dy[2] = 1.5. Element 2 becomes (1.5 - 1.5) * 1 =
        // 0 and the others are multiplied by zero. Some of those come out as -0, which still
        // compares equal to 0.0 here.
        EXPECT_EQ(get_value(dx, i, 0), 0.0) << i;
        // For the uniform row the dot product is the mean, 3.75 / 6 = 0.625. Element 3 is then (3
        // - 0.625) / 6, about 0.396.
        EXPECT_NEAR(get_value(dx, i, 1), (dyv[i] - mean) / n, 1e-7) << i;
    }
}

// ---- DIAG ---------------------------------------------------------------------------

TEST(Diag, VectorsOntoDiagonals) {
    graph_runner runner;
    for (int nt : thread_counts()) {
        vexo_context_ptr ctx = new_data_context();
        vexo_tensor * v = vexo_new_tensor_4d(ctx.get(), VEXO_TYPE_F32, 3, 1, 2, 2);
        for (int64_t i3 = 0; i3 < 2; ++i3) {
            for (int64_t i2 = 0; i2 < 2; ++i2) {
                for (int64_t i0 = 0; i0 < 3; ++i0) {
                    // The value spells out its own position, so a mixed-up index is visible: i0 =
                    // 2, i2 = 1, i3 = 1 stores 3 + 10 + 100 = 113.
                    set_value(v, 1 + i0 + 10 * i2 + 100 * i3, i0, 0, i2, i3);
                }
            }
        }
        vexo_tensor * d = node(ctx.get(), VEXO_OP_DIAG, VEXO_TYPE_F32, { 3, 3, 2, 2 }, { v });
        // The destination starts out nonzero, so an off-diagonal element the operator forgets to
        // clear cannot pass for a zero.
        fill_bytes(d, 0x7f);
        // one task; forced, the other workers enter the node and leave it
        ASSERT_EQ(runner.compute(graph_of(ctx.get(), d), nt, true), VEXO_STATUS_SUCCESS);
        std::vector<double> want;
        for (int64_t i3 = 0; i3 < 2; ++i3) {
            for (int64_t i2 = 0; i2 < 2; ++i2) {
                for (int64_t i1 = 0; i1 < 3; ++i1) {
                    for (int64_t i0 = 0; i0 < 3; ++i0) {
                        want.push_back(i0 == i1 ? 1 + i0 + 10 * i2 + 100 * i3 : 0.0);
                    }
                }
            }
        }
        EXPECT_TRUE(near_values(d, want, 0.0)) << nt << " threads";
    }
}

// ---- DIAG_MASK_INF, DIAG_MASK_ZERO ---------------------------------------------------

struct diag_mask_case {
    std::string            what;
    vexo_op                op;
    std::array<int64_t, 4> ne;
    // Shifts the diagonal to the right: row i1 keeps columns 0 to n_past + i1 and loses the rest.
    int                    n_past;
    bool                   inplace;
};

TEST(DiagMask, ReplacesRightOfTheShiftedDiagonal) {
    const std::vector<diag_mask_case> cases = {
        { "inf, 4x4, n_past 0", VEXO_OP_DIAG_MASK_INF, { 4, 4, 1, 1 }, 0, false },
        { "inf, n_past 2, several matrices", VEXO_OP_DIAG_MASK_INF, { 9, 5, 3, 2 }, 2, false },
        { "inf, n_past past the row", VEXO_OP_DIAG_MASK_INF, { 6, 4, 2, 1 }, 6, false },
        { "inf, in place", VEXO_OP_DIAG_MASK_INF, { 33, 17, 3, 1 }, 1, true },
        { "zero, wide rows", VEXO_OP_DIAG_MASK_ZERO, { 40, 30, 2, 1 }, 3, false },
        { "zero, in place", VEXO_OP_DIAG_MASK_ZERO, { 5, 8, 1, 2 }, 0, true },
    };
    graph_runner runner;
    std::mt19937 rng(3);
    for (const diag_mask_case & c : cases) {
        for (int nt : thread_counts()) {
            SCOPED_TRACE(c.what + ", " + std::to_string(nt) + " threads");
            vexo_context_ptr ctx = new_data_context();
            vexo_tensor * a = vexo_new_tensor(ctx.get(), VEXO_TYPE_F32, 4, c.ne.data());
            // Values from 1 to 2 can be mistaken neither for the zero nor for the -inf that the
            // operator writes, so kept and replaced elements stay distinguishable.
            fill_uniform(a, rng, 1.0, 2.0);
            // Saved before the run, since the in-place cases write into a's own storage through
            // the view below.
            const std::vector<double> before = values_of(a);
            vexo_tensor * m = c.inplace ? vexo_view_tensor(ctx.get(), a) : vexo_new_tensor(ctx.get(), VEXO_TYPE_F32, 4, c.ne.data());
            m->op     = c.op;
            m->src[0] = a;
            vexo_set_op_params_i32(m, 0, c.n_past);
            // A view shares its data with a, so filling it would destroy the input. Only a
            // separate destination gets the filler, which reveals kept elements that were never
            // copied over.
            if (!c.inplace) {
                fill_bytes(m, 0x55);
            }
            ASSERT_EQ(runner.compute(graph_of(ctx.get(), m), nt), VEXO_STATUS_SUCCESS);
            const double value = c.op == VEXO_OP_DIAG_MASK_INF ? -INFINITY : 0.0;
            std::vector<double> want;
            size_t k = 0;
            for_each_index(a, [&](int64_t i0, int64_t i1, int64_t, int64_t) {
                // With n_past = 2 and rows of 9, row 1 keeps columns 0 to 3 and has 4 to 8
                // replaced. With n_past = 6 and rows of 6 the condition is never true, so the
                // output must equal the input.
                want.push_back(i0 > c.n_past + i1 ? value : before[k]);
                ++k;
            });
            EXPECT_TRUE(near_values(m, want, 0.0));
            if (!c.inplace) {
                EXPECT_TRUE(near_values(a, before, 0.0)) << "the source was changed";
            }
        }
    }
}

// ---- refusals -----------------------------------------------------------------------

TEST(SoftMaxFatal, RefusedOperands) {
    // the pools' threads are running: the child re-runs the test from the start
    const std::vector<fatal_case> cases = {
        { fatal_error_in("ops-softmax.cpp"), [](vexo_context * ctx) {
              // The shapes in this and the next three cases fit their operators, so the element
              // type is what gets refused.
              vexo_tensor * a = vexo_new_tensor_2d(ctx, VEXO_TYPE_F16, 4, 2);
              return node(ctx, VEXO_OP_SOFT_MAX, VEXO_TYPE_F16, { 4, 2 }, { a });
          } },
        { fatal_error_in("ops-softmax.cpp"), [](vexo_context * ctx) {
              vexo_tensor * a = vexo_new_tensor_2d(ctx, VEXO_TYPE_F16, 4, 2);
              return node(ctx, VEXO_OP_SOFT_MAX_BACK, VEXO_TYPE_F16, { 4, 2 }, { a, a });
          } },
        { fatal_error_in("ops-softmax.cpp"), [](vexo_context * ctx) {
              vexo_tensor * a = vexo_new_tensor_2d(ctx, VEXO_TYPE_I32, 4, 1);
              return node(ctx, VEXO_OP_DIAG, VEXO_TYPE_I32, { 4, 4 }, { a });
          } },
        { fatal_error_in("ops-softmax.cpp"), [](vexo_context * ctx) {
              vexo_tensor * a = vexo_new_tensor_2d(ctx, VEXO_TYPE_F16, 4, 4);
              return node(ctx, VEXO_OP_DIAG_MASK_ZERO, VEXO_TYPE_F16, { 4, 4 }, { a });
          } },
        { assert_regex("vexo_is_contiguous(src1)"), [](vexo_context * ctx) {
              vexo_tensor * dy = vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 4, 3);
              // Transposing a 3x4 tensor gives y the same 4x3 shape as dy. The shape check is thus
              // satisfied and the memory layout is what fails.
              vexo_tensor * y  = transposed_view(ctx, vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 3, 4));
              return node(ctx, VEXO_OP_SOFT_MAX_BACK, VEXO_TYPE_F32, { 4, 3 }, { dy, y });
          } },
        { assert_regex("vexo_are_same_shape(src1, dst)"), [](vexo_context * ctx) {
              vexo_tensor * dy = vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 4, 3);
              vexo_tensor * y  = vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 4, 2);
              return node(ctx, VEXO_OP_SOFT_MAX_BACK, VEXO_TYPE_F32, { 4, 3 }, { dy, y });
          } },
        { assert_regex("ne01 == 1"), [](vexo_context * ctx) {
              vexo_tensor * a = vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 3, 3);
              return node(ctx, VEXO_OP_DIAG, VEXO_TYPE_F32, { 3, 3, 3 }, { a });
          } },
        { assert_regex("ne00 == ne1"), [](vexo_context * ctx) {
              // The vector has length 3 but the destination only two rows, so there is no square
              // matrix to hold the diagonal.
              vexo_tensor * a = vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, 3);
              return node(ctx, VEXO_OP_DIAG, VEXO_TYPE_F32, { 3, 2 }, { a });
          } },
        { assert_regex("n_past >= 0"), [](vexo_context * ctx) {
              vexo_tensor * a = vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 4, 4);
              vexo_tensor * m = node(ctx, VEXO_OP_DIAG_MASK_INF, VEXO_TYPE_F32, { 4, 4 }, { a });
              vexo_set_op_params_i32(m, 0, -1);
              return m;
          } },
        { assert_regex("vexo_nelements(dst) == vexo_nelements(src0)"), [](vexo_context * ctx) {
              vexo_tensor * a = vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 4, 4);
              return node(ctx, VEXO_OP_DIAG_MASK_INF, VEXO_TYPE_F32, { 4, 3 }, { a });
          } },
        { assert_regex("vexo_is_contiguous(dst) && vexo_is_contiguous(src0)"), [](vexo_context * ctx) {
              // The matrix is square, so its transpose keeps both shape and element count, leaving
              // the contiguity condition to refuse it.
              vexo_tensor * a = transposed_view(ctx, vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 4, 4));
              return node(ctx, VEXO_OP_DIAG_MASK_ZERO, VEXO_TYPE_F32, { 4, 4 }, { a });
          } },
    };
    expect_fatal_nodes(cases);
}

} // namespace
