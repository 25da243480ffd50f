// Element-wise math, reductions, clamps and callbacks on the CPU engine:
// SQR, SQRT, LOG, SIN, COS, SILU_BACK, SCALE, CLAMP and LEAKY_RELU bit for
// bit against scalar replicas and close to double precision; SUM, SUM_ROWS
// and MEAN in their accumulation orders; ARGMAX's last maximum and NaN rule;
// COUNT_EQUAL's per-worker counts; SET's window; the callback operators'
// calls; all on padded rows and every thread count; and the refusals.
#include "cpu-test-util.h"
#include "vexo-cpu/ops-index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace cpu_test;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// ---- fixtures -------------------------------------------------------------------------

// A tensor whose rows sit pad elements apart inside a wider parent (padded
// through all planes); the parent's bytes start as 0xA5.
vexo_tensor * padded(vexo_context * ctx, vexo_type type, std::vector<int64_t> ne, int64_t pad) {
    // Shapes shorter than four dimensions are completed with ones. The padding goes into dimension
    // 0 alone, so the rows stay the unit that is spaced apart.
    ne.resize(4, 1);
    vexo_tensor * parent = vexo_new_tensor_4d(ctx, type, ne[0] + pad, ne[1], ne[2], ne[3]);
    fill_bytes(parent, 0xA5);
    // The view shares the parent's bytes and keeps its strides; shrinking ne[0] afterwards hides
    // the last pad elements of each row. With ne { 13, 4, 3 }, pad 3 and f32, a row holds 52 bytes
    // but the next one starts 64 bytes on. With pad 0 the tensor is simply packed.
    vexo_tensor * t = vexo_view_tensor(ctx, parent);
    t->ne[0] = ne[0];
    return t;
}

// Makes t the node op over the given sources.
vexo_tensor * as_node(vexo_tensor * t, vexo_op op, std::initializer_list<vexo_tensor *> srcs) {
    // Works on a tensor that already exists, so a padded tensor or a view of a source can become
    // the destination. Source slots beyond the given list are left untouched.
    t->op = op;
    int i = 0;
    for (vexo_tensor * s : srcs) {
        t->src[i++] = s;
    }
    return t;
}

// Writes the given values first, in row-major order.
void put_first(vexo_tensor * t, const std::vector<float> & values) {
    // Call this after a random fill: elements beyond the list keep what they had, and list entries
    // beyond the tensor's size are dropped. The index k runs across rows, so a list longer than
    // one row continues in the next.
    size_t k = 0;
    for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        if (k < values.size()) {
            set_value(t, values[k++], i0, i1, i2, i3);
        }
    });
}

// Same bits, or both NaN.
::testing::AssertionResult same_float(float want, float got) {
    // Comparing bits makes +0 and -0 different, which a plain == would not. For NaN the sign and
    // payload are ignored, since the replica and the kernel may produce different ones.
    if (bits_of(want) == bits_of(got) || (std::isnan(want) && std::isnan(got))) {
        return ::testing::AssertionSuccess();
    }
    char text[160];
    snprintf(text, sizeof(text), "expected %a (0x%08x), got %a (0x%08x)", want, bits_of(want), got, bits_of(got));
    return ::testing::AssertionFailure() << text;
}

// NaN meets NaN, infinities match exactly, others within tol.
::testing::AssertionResult close_to(double want, double got, double tol) {
    // The order of the cases matters. A NaN makes the other comparisons false, so it is handled
    // first; infinities come next because inf - inf is NaN and would fail the tolerance test even
    // when both sides agree.
    const bool ok = std::isnan(want) || std::isnan(got) ? std::isnan(want) && std::isnan(got)
                  : std::isinf(want) || std::isinf(got) ? want == got
                  : std::fabs(got - want) <= tol;
    if (ok) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "got " << got << ", expected " << want << " within " << tol;
}

// The runner is built inside the death statement, so its threads start in the child process that
// is expected to abort. The parent's tensors stay as they were, which lets a test pass one context
// to several refusals in a row. The message is a regular expression matched against the child's
// error output.
void expect_dies(vexo_context * ctx, vexo_tensor * dst, int nth, const char * message) {
    EXPECT_DEATH({
        no_debugger();
        graph_runner runner(nth);
        runner.compute(graph_of(ctx, dst), nth, true);
    }, message);
}

// ---- element-wise functions -------------------------------------------------------------

struct elementwise_case {
    // A row carries two references. ref repeats the single-precision arithmetic and must match bit
    // for bit; exact works in double and shows that this arithmetic is also accurate, within tol
    // of the exact result. The lambdas capture nothing, so they convert to plain function
    // pointers.
    const char * name;
    vexo_op      op;
    float  (*ref)(float, float);   // x, parameter
    double (*exact)(double, double);
    double (*tol)(double want);
    float        param;            // word 0 as f32 where the operator has one
};

// One correctly rounded operation errs by at most 2^-24 of its result; the added 2^-126 covers
// underflow, as 1e-30 squared is 1e-60 and becomes 0 in f32. LOG has an absolute part because its
// result passes through 0 at x = 1. NaN follows from comparisons being false: LEAKY_RELU picks 0
// in both terms and gives 0, while CLAMP's first test picks the upper bound and gives 1.
const elementwise_case kElementwise[] = {
    { "sqr", VEXO_OP_SQR, [](float x, float) { return x * x; }, [](double x, double) { return x * x; },
      [](double w) { return 0x1p-24 * std::fabs(w) + 0x1p-126; }, 0.0f },
    { "sqrt", VEXO_OP_SQRT, [](float x, float) { return sqrtf(x); }, [](double x, double) { return std::sqrt(x); },
      [](double w) { return 0x1p-24 * std::fabs(w) + 0x1p-126; }, 0.0f },
    { "log", VEXO_OP_LOG, [](float x, float) { return logf(x); }, [](double x, double) { return std::log(x); },
      [](double w) { return 2e-7 * std::fabs(w) + 1e-7; }, 0.0f },
    { "sin", VEXO_OP_SIN, [](float x, float) { return sinf(x); }, [](double x, double) { return std::sin(x); },
      [](double) { return 2e-7; }, 0.0f },
    { "cos", VEXO_OP_COS, [](float x, float) { return cosf(x); }, [](double x, double) { return std::cos(x); },
      [](double) { return 2e-7; }, 0.0f },
    { "leaky_relu", VEXO_OP_LEAKY_RELU,
      [](float x, float s) { return ((x > 0.0f) ? x : 0.0f) + s * ((x < 0.0f) ? x : 0.0f); },
      [](double x, double s) { return std::isnan(x) ? 0.0 : x > 0 ? x : s * x; },
      [](double w) { return 0x1p-24 * std::fabs(w) + 0x1p-126; }, 0.1f },
    { "scale", VEXO_OP_SCALE, [](float x, float v) { return x * v; }, [](double x, double v) { return x * v; },
      [](double w) { return 0x1p-24 * std::fabs(w) + 0x1p-126; }, -1.7f },
    { "scale by 0", VEXO_OP_SCALE, [](float x, float v) { return x * v; }, [](double x, double v) { return x * v; },
      [](double) { return 0.0; }, 0.0f },
    { "clamp", VEXO_OP_CLAMP,
      [](float x, float) { const float m = (x < 1.0f) ? x : 1.0f; return (m > 0.0f) ? m : 0.0f; },
      [](double x, double) { return std::isnan(x) ? 1.0 : std::min(1.0, std::max(0.0, x)); },
      [](double) { return 0.0; }, 0.0f },
};

// Each operator on a padded source of special values and uniform values in
// [-20, 20), into a packed destination or in place; worker-0 operators run
// with every worker in the node.
TEST(Elementwise, EveryOperatorMatchesItsArithmetic) {
    // These 13 values fill exactly the first row of the 13-wide source, so the uniform values
    // start with the second row. Negative inputs are wanted for SQRT and LOG too: there the result
    // is NaN on both sides.
    const std::vector<float> specials = { 0.0f, -0.0f, 1.0f, -1.0f, -0.5f, 2.0f, 1e-30f, 100.0f, -100.0f,
                                          3e38f, kInf, -kInf, kNaN };
    std::mt19937 rng(31);
    graph_runner runner;
    for (const elementwise_case & c : kElementwise) {
        SCOPED_TRACE(c.name);
        // SCALE needs packed tensors; the others read rows through their strides
        const int64_t pad = c.op == VEXO_OP_SCALE ? 0 : 3;
        for (bool in_place : { false, true }) {
            for (int nth : thread_counts()) {
                SCOPED_TRACE(std::string(in_place ? "in place" : "out of place") + ", threads " + std::to_string(nth));
                vexo_context_ptr ctx = new_data_context(1 << 20);
                vexo_tensor * src = padded(ctx.get(), VEXO_TYPE_F32, { 13, 4, 3 }, pad);
                fill_uniform(src, rng, -20.0, 20.0);
                put_first(src, specials);
                // The inputs are saved before the run, because in place the destination is a view
                // of src and its values are overwritten.
                const std::vector<double> x = values_of(src);

                // In place the destination inherits the padded row stride; out of place it is
                // packed, so source and destination rows advance by different amounts (64 and 52
                // bytes when pad is 3).
                vexo_tensor * out = in_place ? vexo_view_tensor(ctx.get(), src)
                                             : vexo_new_tensor(ctx.get(), VEXO_TYPE_F32, 4, src->ne);
                vexo_tensor * dst = as_node(out, c.op, { src });
                // CLAMP takes its bounds from words 0 and 1, matching the 0 and 1 written into its
                // replica. The others get their table parameter in word 0, which is harmless for
                // operators without one.
                if (c.op == VEXO_OP_CLAMP) {
                    vexo_set_op_params_f32(dst, 0, 0.0f);
                    vexo_set_op_params_f32(dst, 1, 1.0f);
                } else {
                    vexo_set_op_params_f32(dst, 0, c.param);
                }

                ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), nth, true), VEXO_STATUS_SUCCESS);

                const std::vector<double> got = values_of(dst);
                for (size_t i = 0; i < x.size(); ++i) {
                    const float xf = (float) x[i];
                    // The f32 results were widened to double without loss, so the cast back
                    // restores the exact bits the kernel wrote.
                    ASSERT_TRUE(same_float(c.ref(xf, c.param), (float) got[i])) << "x = " << xf;
                    const double want = c.exact(x[i], (double) c.param);
                    // Results beyond f32's range are left to the bit comparison: 3e38 squared is
                    // 9e76 in double but infinity in f32. The test is false for NaN and infinity
                    // as well, so those skip the tolerance check too.
                    if (std::fabs(want) < 1e37) {
                        ASSERT_TRUE(close_to(want, got[i], c.tol(want))) << "x = " << xf;
                    }
                }
                if (pad > 0) {
                    // nothing is written between the rows
                    for (int64_t r = 0; r < 12; ++r) {
                        // p points just behind the 13 elements of row r. Planes follow each other
                        // at four row strides, so counting r from 0 to 11 by nb[1] alone reaches
                        // the rows of all three planes. In place these gaps belong to the
                        // destination as well.
                        const uint8_t * p = (const uint8_t *) src->data + r * src->nb[1] + 13 * sizeof(float);
                        for (size_t b = 0; b < pad * sizeof(float); ++b) {
                            ASSERT_EQ(p[b], 0xA5) << "row " << r;
                        }
                    }
                }
            }
        }
    }
}

// The upper bound is applied first and the lower bound last, so the lower one wins: 5 is cut to 1
// and then raised to 2. NaN takes the same path, first to 1 and then to 2, so all twelve results
// are exactly 2.
TEST(Elementwise, ClampWithMinAboveMaxGivesMin) {
    vexo_context_ptr ctx = new_data_context(1 << 20);
    vexo_tensor * src = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 4, 3);
    put_first(src, { -5, 0, 0.5f, 5, kNaN, kInf, -kInf, 2, 3, 4, 1, -1 });
    vexo_tensor * dst = node(ctx.get(), VEXO_OP_CLAMP, VEXO_TYPE_F32, { 4, 3 }, { src });
    vexo_set_op_params_f32(dst, 0, 2.0f);
    vexo_set_op_params_f32(dst, 1, 1.0f);
    graph_runner runner(3);
    ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 3, true), VEXO_STATUS_SUCCESS);
    EXPECT_TRUE(near_values(dst, std::vector<double>(12, 2.0), 0.0));
}

// SILU_BACK: dx = dy*s*(1 + x*(1 - s)) with s = 1/(1 + e^-x), rows shared.
TEST(Elementwise, SiluBackIsTheGradientOfSilu) {
    std::mt19937 rng(8);
    graph_runner runner;
    for (int nth : thread_counts()) {
        SCOPED_TRACE("threads " + std::to_string(nth));
        vexo_context_ptr ctx = new_data_context(1 << 20);
        // The different paddings give the three tensors three row strides: 92 bytes for x, 88 for
        // dy and 84 for the packed destination. A kernel that used one tensor's stride for another
        // would read or write the wrong row.
        vexo_tensor * x  = padded(ctx.get(), VEXO_TYPE_F32, { 21, 5, 3 }, 2);
        vexo_tensor * dy = padded(ctx.get(), VEXO_TYPE_F32, { 21, 5, 3 }, 1);
        fill_uniform(x, rng, -15.0, 15.0);
        fill_uniform(dy, rng, -2.0, 2.0);
        vexo_tensor * dst = node(ctx.get(), VEXO_OP_SILU_BACK, VEXO_TYPE_F32, { 21, 5, 3 }, { x, dy });
        ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), nth), VEXO_STATUS_SUCCESS);

        const std::vector<double> xs = values_of(x), dys = values_of(dy), got = values_of(dst);
        for (size_t i = 0; i < xs.size(); ++i) {
            const float xf = (float) xs[i], g = (float) dys[i];
            // The replica has to keep this order of operations, g * s first and the bracket last.
            // Regrouping the product gives the same value on paper but can change the last bit,
            // and the comparison is exact.
            const float s = 1.0f / (1.0f + expf(-xf));
            ASSERT_TRUE(same_float(g * s * (1.0f + xf * (1.0f - s)), (float) got[i]));
            const double sd = 1 / (1 + std::exp(-xs[i]));
            const double want = dys[i] * sd * (1 + xs[i] * (1 - sd));
            // The bound grows with |x| because 1 - s cancels when s is near 1: its absolute error
            // of about one f32 rounding step is then multiplied by x. A bound relative to the
            // result alone would be too tight there.
            ASSERT_LE(std::fabs(got[i] - want), 1e-6 * std::fabs(dys[i]) * (1 + std::fabs(xs[i])));
        }
    }
}

// ---- reductions -------------------------------------------------------------------------

// SUM of f32 adds each row's double sum to a double total; the 16-bit types
// add in single precision and store the total in their own type.
TEST(Reduction, SumFollowsItsAccumulationOrder) {
    std::mt19937 rng(4);
    for (vexo_type type : { VEXO_TYPE_F32, VEXO_TYPE_F16, VEXO_TYPE_BF16 }) {
        SCOPED_TRACE(vexo_type_name(type));
        vexo_context_ptr ctx = new_data_context(1 << 20);
        vexo_tensor * src = padded(ctx.get(), type, { 33, 5, 3, 2 }, 3);
        // The 990 values average about 2, so the total lands near 2000. That is far below 65504,
        // the largest half-precision value, and the F16 result stays finite.
        fill_uniform(src, rng, -4.0, 8.0);
        vexo_tensor * dst = node(ctx.get(), VEXO_OP_SUM, type, { 1 }, { src });
        graph_runner runner(4);
        ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 4, true), VEXO_STATUS_SUCCESS);

        // Both accumulation schemes are replayed side by side, each with a row sum that is folded
        // into a total. The double pair predicts the F32 result and the float pair the 16-bit
        // ones, while total_abs feeds the error bound.
        double total = 0, total_abs = 0, row_d = 0;
        float  total_f = 0, row_f = 0;
        int64_t k = 0;
        for (double v : values_of(src)) {
            row_d += v;
            row_f += (float) v;
            total_abs += std::fabs(v);
            // Values arrive in row order, so every 33rd one closes a row. The row sums are added
            // to the totals and restarted; after the 30th row nothing is left over.
            if (++k % 33 == 0) {
                total += row_d;
                total_f += row_f;
                row_d = 0;
                row_f = 0;
            }
        }
        const double got = get_value(dst, 0);
        if (type == VEXO_TYPE_F32) {
            // The double total is rounded to f32 once, at the end, which is why the error against
            // it stays within half a unit in the last place.
            EXPECT_EQ(bits_of((float) got), bits_of((float) total));
            EXPECT_LE(std::fabs(got - total), 0x1p-24 * std::fabs(total));
        } else {
            // The single-precision total goes to the 16-bit type and back, so the expected value
            // carries the same final rounding as the stored one.
            const float want = type == VEXO_TYPE_F16 ? vexo_compute_fp16_to_fp32(vexo_compute_fp32_to_fp16(total_f))
                                                     : vexo_compute_bf16_to_fp32(vexo_compute_fp32_to_bf16(total_f));
            EXPECT_EQ(bits_of((float) got), bits_of(want));
            // Half precision keeps 11 significant bits and BF16 keeps 8, so the final rounding
            // errs by at most 2^-11 or 2^-8 of the total. The other term bounds the accumulation:
            // up to 990 additions, each off by at most 2^-24 of a partial sum that cannot exceed
            // about total_abs.
            const double narrow = type == VEXO_TYPE_F16 ? 0x1p-11 : 0x1p-8;
            EXPECT_LE(std::fabs(got - total), 990 * 0x1p-24 * total_abs + narrow * std::fabs(total));
        }
    }
}

// The second row cancels a large value: each row summed on its own keeps the
// 1 of the first row, one running sum over all rows would lose it to 2^60.
TEST(Reduction, SumAddsTheRowSums) {
    vexo_context_ptr ctx = new_data_context(1 << 20);
    vexo_tensor * src = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 2, 2);
    // Doubles just above 2^60 lie 256 apart, so a single running sum would go 1, 1, 2^60, 0.
    // Summed by rows, the second row gives 0 by itself and the total is 1 + 0.
    const float x[4] = { 1.0f, 0.0f, 0x1p60f, -0x1p60f };
    memcpy(src->data, x, sizeof(x));
    vexo_tensor * dst = node(ctx.get(), VEXO_OP_SUM, VEXO_TYPE_F32, { 1 }, { src });
    graph_runner runner(1);
    ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 1), VEXO_STATUS_SUCCESS);
    EXPECT_EQ(get_value(dst, 0), 1.0);
}

// 2^24 + 2 ones: the double accumulator reaches 16777218, a float one stalls
// at 2^24, which half precision cannot hold.
TEST(Reduction, SumOfManyOnes) {
    // The count is 2^24 + 2 and not 2^24 + 1 because f32 has no 2^24 + 1: above 2^24 it holds even
    // integers only. The expected total must itself be an f32 value to be compared exactly.
    const int64_t n = (1 << 24) + 2;
    {
        // The context needs 4 bytes per element for the data, about 64 MiB, and gets one more MiB
        // for the tensor headers and the result. The F16 block below needs half the data.
        vexo_context_ptr ctx = new_data_context((size_t) n * 4 + (1 << 20));
        vexo_tensor * src = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, n);
        std::fill((float *) src->data, (float *) src->data + n, 1.0f);
        vexo_tensor * dst = node(ctx.get(), VEXO_OP_SUM, VEXO_TYPE_F32, { 1 }, { src });
        graph_runner runner(1);
        ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 1), VEXO_STATUS_SUCCESS);
        EXPECT_EQ(get_value(dst, 0), 16777218.0);
    }
    {
        vexo_context_ptr ctx = new_data_context((size_t) n * 2 + (1 << 20));
        vexo_tensor * src = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F16, n);
        std::fill((vexo_fp16_t *) src->data, (vexo_fp16_t *) src->data + n, vexo_compute_fp32_to_fp16(1.0f));
        vexo_tensor * dst = node(ctx.get(), VEXO_OP_SUM, VEXO_TYPE_F16, { 1 }, { src });
        graph_runner runner(1);
        ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 1), VEXO_STATUS_SUCCESS);
        // In a float accumulator 2^24 + 1 is a tie that rounds back to 2^24, so the total stops
        // there. Half precision ends at 65504, and converting the stalled total gives infinity.
        EXPECT_EQ(get_value(dst, 0), std::numeric_limits<double>::infinity());
    }
}

// Small values added to a large one: a single-precision running sum keeps
// the large value, a double one would grow past it by a step the 16-bit type
// can hold.
TEST(Reduction, SixteenBitSumsStayInSinglePrecision) {
    struct stall_case {
        vexo_type type;
        int64_t   n_small; // 2^-10 each, after one 2^15
    };
    // At 32768 neighbouring floats are 2^-8 apart, so adding 2^-10, less than half a step, changes
    // nothing. The counts are chosen so that a double sum would grow by exactly one step of the
    // result type: 2^15 * 2^-10 = 32 for F16, giving 32800, and 2^18 * 2^-10 = 256 for BF16,
    // giving 33024. Either would be visible in the result.
    for (const stall_case & c : { stall_case{ VEXO_TYPE_F16, 1 << 15 }, stall_case{ VEXO_TYPE_BF16, 1 << 18 } }) {
        SCOPED_TRACE(vexo_type_name(c.type));
        vexo_context_ptr ctx = new_data_context((size_t) (c.n_small + 1) * 2 + (1 << 20));
        vexo_tensor * src = vexo_new_tensor_1d(ctx.get(), c.type, c.n_small + 1);
        // The large value has to come first. If the small ones were added before it, they would
        // build up a sum big enough to survive in single precision and the stall would not show.
        set_value(src, 32768.0, 0);
        for (int64_t i = 1; i <= c.n_small; ++i) {
            set_value(src, 0x1p-10, i);
        }
        vexo_tensor * dst = node(ctx.get(), VEXO_OP_SUM, c.type, { 1 }, { src });
        graph_runner runner(1);
        ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 1), VEXO_STATUS_SUCCESS);
        // in double the sum would be 32768 + n_small*2^-10, a value of the type
        EXPECT_EQ(get_value(dst, 0), 32768.0);
    }
}

// SUM_ROWS stores each row's double sum rounded once; MEAN divides that
// rounded sum by the row length in single precision.
TEST(Reduction, SumRowsAndMeanPerRow) {
    std::mt19937 rng(6);
    for (vexo_op op : { VEXO_OP_SUM_ROWS, VEXO_OP_MEAN }) {
        SCOPED_TRACE(vexo_op_name(op));
        vexo_context_ptr ctx = new_data_context(1 << 20);
        vexo_tensor * src = padded(ctx.get(), VEXO_TYPE_F32, { 3, 4, 3, 2 }, 2);
        fill_uniform(src, rng, -1e3, 1e3);
        // The first row is fixed to 1, 2, 4 because its sum 7 is exact while 7/3 is not, which
        // gives MEAN a known result that depends on single-precision division.
        put_first(src, { 1, 2, 4 });
        // A destination row is one float followed by one padding float, so results lie 8 bytes
        // apart. Storing them as if packed would put the second result into the bytes at offset 4,
        // which are checked at the end.
        vexo_tensor * dst = padded(ctx.get(), VEXO_TYPE_F32, { 1, 4, 3, 2 }, 1);
        as_node(dst, op, { src });
        graph_runner runner(2);
        ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 2, true), VEXO_STATUS_SUCCESS);

        // The destination has one element per row, so this visits each source row once and the
        // first index can be ignored.
        for_each_index(dst, [&](int64_t, int64_t i1, int64_t i2, int64_t i3) {
            double sum = 0, sum_abs = 0;
            for (int64_t i0 = 0; i0 < 3; ++i0) {
                sum += get_value(src, i0, i1, i2, i3);
                sum_abs += std::fabs(get_value(src, i0, i1, i2, i3));
            }
            // For MEAN the cast applies to the sum before the division. Dividing in double and
            // rounding afterwards could differ in the last bit.
            const float want = op == VEXO_OP_SUM_ROWS ? (float) sum : (float) sum / 3.0f;
            const float got  = (float) get_value(dst, 0, i1, i2, i3);
            EXPECT_EQ(bits_of(got), bits_of(want)) << "row " << i1 << ", " << i2 << ", " << i3;
            const double exact = op == VEXO_OP_SUM_ROWS ? sum : sum / 3;
            // The bound uses the sum of magnitudes because positive and negative values may
            // cancel. Rounding the sum and then the quotient costs at most 2^-24 each, which
            // together stay below 2^-23 of sum_abs.
            EXPECT_LE(std::fabs(got - exact), 0x1p-23 * sum_abs);
        });
        if (op == VEXO_OP_MEAN) {
            EXPECT_EQ(get_value(dst, 0), (double) (7.0f / 3.0f));
        }
        // the destination's padding stays as it was
        EXPECT_EQ(*((const uint8_t *) dst->data + 4), 0xA5);
    }
}

TEST(Reduction, SumRowsChecksTheDestinationShape) {
    vexo_context_ptr ctx = new_data_context(1 << 20);
    vexo_tensor * src = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 3, 4);
    memset(src->data, 0, vexo_nbytes(src));
    // The source has 4 rows of 3. The first destination keeps the row count but is 2 wide, the
    // second is 1 wide but has 3 rows, so each trips a different assertion.
    expect_dies(ctx.get(), node(ctx.get(), VEXO_OP_SUM_ROWS, VEXO_TYPE_F32, { 2, 4 }, { src }), 1, "ne0 == 1");
    expect_dies(ctx.get(), node(ctx.get(), VEXO_OP_SUM_ROWS, VEXO_TYPE_F32, { 1, 3 }, { src }), 1, "ne1 == ne01");
}

// A row must hold four values, since four floats are copied from it; want is the zero-based index.
struct argmax_case {
    const char *       what;
    std::vector<float> row;
    int32_t            want;
};

// The comments below follow from a running maximum that is replaced when an element equals or
// exceeds it, and also when the maximum so far is NaN. For { -1, NaN, -2, -3 } the -1 is forgotten
// at the NaN, -2 becomes the new maximum although it is smaller, and -3 does not reach it, so the
// index is 2.
TEST(Reduction, ArgmaxGivesTheLastMaximum) {
    const argmax_case cases[] = {
        { "last of equal maxima", { 1, 3, 3, 2 }, 2 },
        { "a NaN is overtaken by the next element", { kNaN, 1, 0, -5 }, 1 },
        { "a NaN after the maximum restarts it", { -1, kNaN, -2, -3 }, 2 },
        { "all minus infinity", { -kInf, -kInf, -kInf, -kInf }, 3 },
        { "plus infinity", { 1, kInf, 7, 8 }, 1 },
        { "first element", { 9, 1, 2, 3 }, 0 },
    };
    vexo_context_ptr ctx = new_data_context(1 << 20);
    const int64_t n_rows = sizeof(cases) / sizeof(cases[0]);
    // a second plane that must not be read
    vexo_tensor * src = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, 4, n_rows, 2);
    // The rows of the first plane are overwritten just below, while the second plane keeps this
    // pattern. The destination has room for one index per row of the first plane.
    fill_bytes(src, 0x7F);
    for (int64_t r = 0; r < n_rows; ++r) {
        memcpy((char *) src->data + r * src->nb[1], cases[r].row.data(), 4 * sizeof(float));
    }
    vexo_tensor * dst = node(ctx.get(), VEXO_OP_ARGMAX, VEXO_TYPE_I32, { n_rows }, { src });
    graph_runner runner(2);
    ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 2, true), VEXO_STATUS_SUCCESS);
    for (int64_t r = 0; r < n_rows; ++r) {
        EXPECT_EQ(get_value(dst, r), cases[r].want) << cases[r].what;
    }
}

// Workers count blocks of rows; the counts meet in the work buffer.
TEST(Reduction, CountEqualCountsEveryPositionOnce) {
    std::mt19937 rng(12);
    graph_runner runner;
    for (int nth : thread_counts()) {
        SCOPED_TRACE("threads " + std::to_string(nth));
        vexo_context_ptr ctx = new_data_context(1 << 20);
        vexo_tensor * a = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_I32, 5, 3, 2);
        // b is read through a transposed view
        vexo_tensor * b = vexo_transpose(ctx.get(), vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_I32, 3, 5, 2));
        // The narrow range leaves few distinct integers, so equal pairs are common and a wrong
        // count is unlikely to pass by chance. Through the transpose, b has a's shape, but
        // neighbours in a row are 12 bytes apart instead of 4.
        fill_uniform(a, rng, 0.0, 3.0);
        fill_uniform(b, rng, 0.0, 3.0);
        vexo_tensor * dst = node(ctx.get(), VEXO_OP_COUNT_EQUAL, VEXO_TYPE_I64, { 1 }, { a, b });
        ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), nth), VEXO_STATUS_SUCCESS);
        // Confirms that the plan really uses nth workers; with fewer, the test would pass without
        // the counts of several workers being added up.
        EXPECT_EQ(runner.plan().n_threads, nth);

        int64_t want = 0;
        for_each_index(a, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            // The comparison yields 0 or 1, so a single-threaded pass over the logical indices
            // gives the reference count whatever the strides are.
            want += get_value(a, i0, i1, i2, i3) == get_value(b, i0, i1, i2, i3);
        });
        EXPECT_EQ(*(const int64_t *) dst->data, want);
    }
}

TEST(Reduction, CountEqualChecksItsOperands) {
    vexo_context_ptr ctx = new_data_context(1 << 20);
    vexo_tensor * a = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_I32, 4);
    vexo_tensor * f = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 4);
    memset(a->data, 0, vexo_nbytes(a));
    memset(f->data, 0, vexo_nbytes(f));
    // Each call breaks one condition: a second operand of another type, a result that is not
    // 64-bit, and then two operands that agree with each other but have a type without a kernel.
    expect_dies(ctx.get(), node(ctx.get(), VEXO_OP_COUNT_EQUAL, VEXO_TYPE_I64, { 1 }, { a, f }), 2,
                "src1->type == VEXO_TYPE_I32");
    expect_dies(ctx.get(), node(ctx.get(), VEXO_OP_COUNT_EQUAL, VEXO_TYPE_I32, { 1 }, { a, a }), 2,
                "dst->type == VEXO_TYPE_I64");
    // The temporary string behind c_str() lives until the end of this full expression, so the
    // pointer stays valid for the whole call.
    expect_dies(ctx.get(), node(ctx.get(), VEXO_OP_COUNT_EQUAL, VEXO_TYPE_I64, { 1 }, { f, f }), 2,
                fatal_error_in("ops-math.cpp").c_str());
}

// ---- SET ---------------------------------------------------------------------------------

struct set_case {
    const char *         what;
    vexo_type            type;
    std::vector<int64_t> ne0;  // src0 and dst
    std::vector<int64_t> ne1;  // the window's content
    // Strides and offset are in bytes of the destination, while the shapes are in elements. The
    // strides describe where b's rows and planes land and need not equal the destination's own.
    int32_t              nb1, nb2, nb3, offset;
};

TEST(Set, CopiesIntoTheWindowOfACopy) {
    // In the first case offset 104 is element 1 of row 1 in plane 1, from 4 + 20 + 80. In the
    // second, stride 40 is two 20-byte rows, so b's rows go to rows 0 and 2, starting at column 1.
    // In the third, offset 48 selects rows 2 and 3. In the last, plane stride 96 skips a 48-byte
    // plane, so b fills parts of planes 0 and 2 from column 2.
    const set_case cases[] = {
        { "f32 block inside a volume", VEXO_TYPE_F32, { 5, 4, 3 }, { 3, 2, 2 }, 20, 80, 240, (1 + 5 + 20) * 4 },
        { "f32 every other row", VEXO_TYPE_F32, { 5, 4 }, { 2, 2 }, 40, 160, 160, 4 },
        { "i32 rows of a matrix", VEXO_TYPE_I32, { 6, 5 }, { 6, 2 }, 24, 48, 48, 2 * 24 },
        { "i32 window planes further apart", VEXO_TYPE_I32, { 4, 3, 4 }, { 2, 2, 2 }, 16, 96, 96, 8 },
    };
    std::mt19937 rng(14);
    graph_runner runner;
    for (const set_case & c : cases) {
        SCOPED_TRACE(c.what);
        for (bool in_place : { false, true }) {
            for (int nth : thread_counts()) {
                SCOPED_TRACE(std::string(in_place ? "in place" : "into a copy") + ", threads " + std::to_string(nth));
                vexo_context_ptr ctx = new_data_context(1 << 20);
                vexo_tensor * a = vexo_new_tensor(ctx.get(), c.type, (int) c.ne0.size(), c.ne0.data());
                vexo_tensor * b = vexo_new_tensor(ctx.get(), c.type, (int) c.ne1.size(), c.ne1.data());
                fill_uniform(a, rng, -1e6, 1e6);
                fill_uniform(b, rng, -1e6, 1e6);
                // The expected result is built from this snapshot, because an in-place run writes
                // the window straight into a.
                const std::vector<uint8_t> a_before = bytes_of(a);

                vexo_tensor * out = in_place ? vexo_view_tensor(ctx.get(), a)
                                             : vexo_new_tensor(ctx.get(), c.type, 4, a->ne);
                if (!in_place) {
                    // With this pattern in the destination, a byte outside the window that was not
                    // copied from a shows up as a mismatch.
                    fill_bytes(out, 0x5A);
                }
                vexo_tensor * dst = as_node(out, VEXO_OP_SET, { a, b });
                // The last word tells SET that the destination already shares a's data, so it must
                // agree with how out was created above.
                const int32_t words[5] = { c.nb1, c.nb2, c.nb3, c.offset, in_place ? 1 : 0 };
                vexo_set_op_params(dst, words, sizeof(words));

                ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), nth, true), VEXO_STATUS_SUCCESS);

                std::vector<uint8_t> want = a_before;
                for_each_index(b, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                    // Both element types used here are 4 bytes wide, hence the fixed 4 for the
                    // innermost step and for the copy. Overlaying b on the snapshot leaves the
                    // bytes between window rows as a had them.
                    const size_t at = (size_t) (c.offset + i0 * 4 + i1 * c.nb1 + i2 * c.nb2 + i3 * c.nb3);
                    memcpy(&want[at], element_ptr(b, i0, i1, i2, i3), 4);
                });
                EXPECT_TRUE(same_bytes(bytes_of(dst), want, 4));
                if (!in_place) {
                    // Checked out of place only, since in place a is the destination and is meant
                    // to change.
                    EXPECT_TRUE(same_bytes(bytes_of(a), a_before, 4));
                }
            }
        }
    }
}

// The window's last element must lie wholly inside dst: starting at the end
// is refused, and so is starting 2 bytes before it.
TEST(Set, WindowPastTheEndIsRefused) {
    // The window is two floats wide, so its last element starts at offset + 4. From 72 it covers
    // bytes 76 to 79 and just fits the 80 bytes; from 76 it would start at 80; from 74 it would
    // cover 78 to 81, starting inside but ending outside.
    for (int32_t offset : { 72, 76, 74 }) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        vexo_context_ptr ctx = new_data_context(1 << 20);
        vexo_tensor * a = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 5, 4); // 80 bytes
        vexo_tensor * b = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 2, 1);
        memset(a->data, 0, vexo_nbytes(a));
        memset(b->data, 0, vexo_nbytes(b));
        vexo_tensor * dst = node(ctx.get(), VEXO_OP_SET, VEXO_TYPE_F32, { 5, 4 }, { a, b });
        const int32_t words[5] = { 20, 80, 80, offset, 0 };
        vexo_set_op_params(dst, words, sizeof(words));
        if (offset == 72) {
            graph_runner runner(2);
            EXPECT_EQ(runner.compute(graph_of(ctx.get(), dst), 2, true), VEXO_STATUS_SUCCESS);
        } else {
            expect_dies(ctx.get(), dst, 2, "nb0 <= nbytes");
        }
    }
}

// ---- refusals of the element-wise operators ---------------------------------------------

TEST(Elementwise, RefusedOperands) {
    vexo_context_ptr ctx = new_data_context(1 << 20);
    vexo_tensor * x   = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 4, 3);
    vexo_tensor * h   = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F16, 4, 3);
    // The transposed view has shape 4 x 3 like x, but its elements are 12 bytes apart along a row.
    // The shape checks therefore pass and the layout checks are what refuses it.
    vexo_tensor * xt  = vexo_transpose(ctx.get(), vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 3, 4));
    memset(x->data, 0, vexo_nbytes(x));
    memset(h->data, 0, vexo_nbytes(h));
    memset(xt->data, 0, vexo_nbytes(xt));

    for (vexo_op op : { VEXO_OP_LOG, VEXO_OP_SIN, VEXO_OP_COS }) {
        SCOPED_TRACE(vexo_op_name(op));
        expect_dies(ctx.get(), node(ctx.get(), op, VEXO_TYPE_F32, { 4, 2 }, { x }), 1, "vexo_are_same_shape");
    }
    // Destination and sources are all F16 with equal shapes, so the type is what gets refused.
    // SILU_BACK and SET need the second operand; for the other three it is surplus.
    for (vexo_op op : { VEXO_OP_SQR, VEXO_OP_SCALE, VEXO_OP_CLAMP, VEXO_OP_SILU_BACK, VEXO_OP_SET }) {
        SCOPED_TRACE(vexo_op_name(op));
        expect_dies(ctx.get(), node(ctx.get(), op, VEXO_TYPE_F16, { 4, 3 }, { h, h }), 2,
                    fatal_error_in("ops-math.cpp").c_str());
    }
    // The two operators ask for different things. SCALE needs the whole tensor packed, whereas
    // CLAMP needs adjacent elements within a row, which is why it accepts the padded sources used
    // earlier but not this one.
    expect_dies(ctx.get(), node(ctx.get(), VEXO_OP_SCALE, VEXO_TYPE_F32, { 4, 3 }, { xt }), 2, "vexo_is_contiguous");
    expect_dies(ctx.get(), node(ctx.get(), VEXO_OP_CLAMP, VEXO_TYPE_F32, { 4, 3 }, { xt }), 2, "nb00 == sizeof");
}

// ---- callbacks ---------------------------------------------------------------------------

// What the callbacks saw, shared with them through a global because they
// are plain function pointers.
struct call_log {
    // Guards everything below, because several workers may record at the same time.
    std::mutex                       mutex;
    int                              calls = 0;
    std::set<std::thread::id>        threads;
    std::vector<int>                 lengths;
    // A multiset keeps duplicates, so a worker that calls the callback twice is visible and not
    // merged with its first call.
    std::multiset<std::pair<int, int>> workers; // (ith, nth)
    const vexo_tensor *              tensors[4] = {};
    void *                           userdata = nullptr;

    // Has to run before each graph; counts and lists otherwise carry over from the previous
    // operator.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        calls = 0;
        threads.clear();
        lengths.clear();
        workers.clear();
        std::fill(tensors, tensors + 4, nullptr);
        userdata = nullptr;
    }

    // Counts and lists accumulate over calls, while the tensors and userdata keep those of the
    // last call. Callbacks that receive no worker numbers leave ith and nth at -1.
    void record(int n, const vexo_tensor * t0, const vexo_tensor * t1, const vexo_tensor * t2, const vexo_tensor * t3,
                int ith = -1, int nth = -1, void * ud = nullptr) {
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
        threads.insert(std::this_thread::get_id());
        lengths.push_back(n);
        workers.insert({ ith, nth });
        tensors[0] = t0;
        tensors[1] = t1;
        tensors[2] = t2;
        tensors[3] = t3;
        userdata   = ud;
    }
};

call_log g_log;

// The caller names Fun explicitly so that the lambda is converted to a function pointer before the
// copy. With a deduced type, the bytes of the closure object would be stored in op_params and the
// operator would call through garbage.
template <typename Fun>
void set_fun(vexo_tensor * dst, Fun fun) {
    memcpy(dst->op_params, &fun, sizeof(fun));
}

TEST(Callback, RowCallbacksRunOnWorkerZeroOncePerRow) {
    std::mt19937 rng(3);
    vexo_context_ptr ctx = new_data_context(1 << 20);
    // The two operands have different row strides, 36 and 32 bytes, and the destinations are
    // packed at 28. A callback sees just row pointers and a length, so the operator has to do the
    // stepping.
    vexo_tensor * a = padded(ctx.get(), VEXO_TYPE_F32, { 7, 3, 2 }, 2);
    vexo_tensor * b = padded(ctx.get(), VEXO_TYPE_F32, { 7, 3, 2 }, 1);
    fill_uniform(a, rng);
    fill_uniform(b, rng);

    vexo_tensor * twice = node(ctx.get(), VEXO_OP_MAP_UNARY, VEXO_TYPE_F32, { 7, 3, 2 }, { a });
    set_fun<vexo_unary_op_f32_t>(twice, [](const int n, float * y, const float * x) {
        g_log.record(n, nullptr, nullptr, nullptr, nullptr);
        for (int i = 0; i < n; ++i) {
            y[i] = 2.0f * x[i];
        }
    });
    vexo_tensor * diff = node(ctx.get(), VEXO_OP_MAP_BINARY, VEXO_TYPE_F32, { 7, 3, 2 }, { a, b });
    set_fun<vexo_binary_op_f32_t>(diff, [](const int n, float * y, const float * x0, const float * x1) {
        g_log.record(n, nullptr, nullptr, nullptr, nullptr);
        for (int i = 0; i < n; ++i) {
            y[i] = x0[i] - x1[i];
        }
    });

    // One snapshot serves both operators because neither writes to its sources.
    const std::vector<double> av = values_of(a), bv = values_of(b);
    for (vexo_tensor * dst : { twice, diff }) {
        SCOPED_TRACE(vexo_op_name(dst->op));
        g_log.reset();
        graph_runner runner(4);
        ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 4, true), VEXO_STATUS_SUCCESS);
        // The shape { 7, 3, 2 } has 6 rows of 7 elements. Six calls of length 7 from a single
        // thread id show that the other three workers of the pool did not call.
        EXPECT_EQ(g_log.calls, 6);
        EXPECT_EQ(g_log.threads.size(), 1u);
        EXPECT_EQ(g_log.lengths, std::vector<int>(6, 7));
        std::vector<double> want;
        for (size_t i = 0; i < av.size(); ++i) {
            // The expected values are computed in float and then widened. A difference taken in
            // double would keep bits that f32 rounds away and fail the zero tolerance.
            want.push_back(dst == twice ? (double) (2.0f * (float) av[i]) : (double) ((float) av[i] - (float) bv[i]));
        }
        EXPECT_TRUE(near_values(dst, want, 0.0));
    }
}

TEST(Callback, WholeTensorCallbacksRunOnceWithTheirOperands) {
    vexo_context_ptr ctx = new_data_context(1 << 20);
    // any element type is handed through
    vexo_tensor * a = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_I32, 4);
    vexo_tensor * b = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F16, 4);
    // None of the three tensors is filled, since the callbacks log the pointers and do not touch
    // the data.
    vexo_tensor * c = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 4);

    vexo_tensor * d1 = node(ctx.get(), VEXO_OP_MAP_CUSTOM1_F32, VEXO_TYPE_I32, { 4 }, { a });
    set_fun<vexo_custom1_op_f32_t>(d1, [](vexo_tensor * dst, const vexo_tensor * x) {
        g_log.record(0, dst, x, nullptr, nullptr);
    });
    vexo_tensor * d2 = node(ctx.get(), VEXO_OP_MAP_CUSTOM2_F32, VEXO_TYPE_I32, { 4 }, { a, b });
    set_fun<vexo_custom2_op_f32_t>(d2, [](vexo_tensor * dst, const vexo_tensor * x, const vexo_tensor * y) {
        g_log.record(0, dst, x, y, nullptr);
    });
    vexo_tensor * d3 = node(ctx.get(), VEXO_OP_MAP_CUSTOM3_F32, VEXO_TYPE_I32, { 4 }, { a, b, c });
    set_fun<vexo_custom3_op_f32_t>(
        d3, [](vexo_tensor * dst, const vexo_tensor * x, const vexo_tensor * y, const vexo_tensor * z) {
            g_log.record(0, dst, x, y, z);
        });

    // Slot 0 is the destination and the operands follow in source order. Unused slots are null
    // because those callbacks record null for them.
    const vexo_tensor * expected[3][4] = { { d1, a, nullptr, nullptr }, { d2, a, b, nullptr }, { d3, a, b, c } };
    vexo_tensor * nodes[3] = { d1, d2, d3 };
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(vexo_op_name(nodes[k]->op));
        g_log.reset();
        graph_runner runner(4);
        ASSERT_EQ(runner.compute(graph_of(ctx.get(), nodes[k]), 4, true), VEXO_STATUS_SUCCESS);
        // With four workers in the run, a single call shows that the work is not repeated by each
        // of them.
        EXPECT_EQ(g_log.calls, 1);
        for (int t = 0; t < 4; ++t) {
            EXPECT_EQ(g_log.tensors[t], expected[k][t]) << "operand " << t;
        }
    }
}

// Every worker calls the callback with its own ith and the graph's thread
// count; the callback splits the work.
TEST(Callback, CustomCallbacksRunOnEveryWorker) {
    // Only the address is used, as a value the callback must receive unchanged.
    static int userdata_target;
    struct run_case {
        vexo_op op;
        int     n_tasks;
        int     pool;
    };
    // An n_tasks of -1 stands for all workers of the pool. The positive values are below their
    // pool size, so they also test that the operator runs on fewer workers than the pool offers.
    const run_case cases[] = {
        { VEXO_OP_MAP_CUSTOM1, -1, 4 }, { VEXO_OP_MAP_CUSTOM1, 2, 4 }, { VEXO_OP_MAP_CUSTOM2, -1, 3 },
        { VEXO_OP_MAP_CUSTOM3, -1, 2 }, { VEXO_OP_MAP_CUSTOM3, 1, 4 },
    };
    for (const run_case & rc : cases) {
        // The pool may be capped, and the expected worker count follows the capped size. With a
        // pool of 4, an n_tasks of 2 gives nth = 2 and -1 gives 4.
        const int pool = capped_threads(rc.pool);
        const int nth  = rc.n_tasks == -1 ? pool : std::min(rc.n_tasks, pool);
        SCOPED_TRACE(std::string(vexo_op_name(rc.op)) + " with n_tasks " + std::to_string(rc.n_tasks));

        vexo_context_ptr ctx = new_data_context(1 << 20);
        vexo_tensor * a = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 10);
        vexo_tensor * b = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 10);
        vexo_tensor * c = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 10);
        for (int i = 0; i < 10; ++i) {
            ((float *) a->data)[i] = (float) i;
        }
        // All three operands are attached for each operator, so the log also shows that
        // MAP_CUSTOM1 and MAP_CUSTOM2 pass on just as many as their callback takes.
        vexo_tensor * dst = node(ctx.get(), rc.op, VEXO_TYPE_F32, { 10 }, { a, b, c });

        // each worker writes dst[i] = a[i] + 1 for i = ith, ith + nth, ...
        if (rc.op == VEXO_OP_MAP_CUSTOM1) {
            vexo_map_custom1_op_params p = { [](vexo_tensor * d, const vexo_tensor * x, int ith, int nth, void * ud) {
                g_log.record(0, d, x, nullptr, nullptr, ith, nth, ud);
                // With nth = 4, worker 1 writes elements 1, 5 and 9. The index sets of different
                // workers do not overlap, so the writes need no lock, and together they cover all
                // 10 elements if each ith from 0 to nth - 1 is used.
                for (int i = ith; i < 10; i += nth) {
                    ((float *) d->data)[i] = ((const float *) x->data)[i] + 1.0f;
                }
            }, rc.n_tasks, &userdata_target };
            vexo_set_op_params(dst, &p, sizeof(p));
        } else if (rc.op == VEXO_OP_MAP_CUSTOM2) {
            vexo_map_custom2_op_params p = { [](vexo_tensor * d, const vexo_tensor * x, const vexo_tensor * y, int ith,
                                                int nth, void * ud) {
                // The extra operands are logged but not used in the arithmetic, so the expected
                // values are the same for the three operators.
                g_log.record(0, d, x, y, nullptr, ith, nth, ud);
                for (int i = ith; i < 10; i += nth) {
                    ((float *) d->data)[i] = ((const float *) x->data)[i] + 1.0f;
                }
            }, rc.n_tasks, &userdata_target };
            vexo_set_op_params(dst, &p, sizeof(p));
        } else {
            vexo_map_custom3_op_params p = { [](vexo_tensor * d, const vexo_tensor * x, const vexo_tensor * y,
                                                const vexo_tensor * z, int ith, int nth, void * ud) {
                g_log.record(0, d, x, y, z, ith, nth, ud);
                for (int i = ith; i < 10; i += nth) {
                    ((float *) d->data)[i] = ((const float *) x->data)[i] + 1.0f;
                }
            }, rc.n_tasks, &userdata_target };
            vexo_set_op_params(dst, &p, sizeof(p));
        }

        g_log.reset();
        graph_runner runner(pool);
        // The graph is computed with the whole pool, not with nth; the reduction to n_tasks has to
        // come from the operator's own parameters.
        ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), pool), VEXO_STATUS_SUCCESS);

        std::multiset<std::pair<int, int>> want_workers;
        for (int i = 0; i < nth; ++i) {
            want_workers.insert({ i, nth });
        }
        // Equality of the multisets demands exactly one call per ith, each told the same nth. A
        // missing worker, a repeated one or a wrong thread count all fail here.
        EXPECT_EQ(g_log.workers, want_workers);
        EXPECT_EQ(g_log.userdata, &userdata_target);
        // The log holds the last caller's pointers, which is enough because every worker is handed
        // the same tensors.
        EXPECT_EQ(g_log.tensors[0], dst);
        EXPECT_EQ(g_log.tensors[1], a);
        EXPECT_EQ(g_log.tensors[2], rc.op == VEXO_OP_MAP_CUSTOM1 ? nullptr : b);
        EXPECT_EQ(g_log.tensors[3], rc.op == VEXO_OP_MAP_CUSTOM3 ? c : nullptr);
        std::vector<double> want;
        for (int i = 0; i < 10; ++i) {
            want.push_back(i + 1.0);
        }
        EXPECT_TRUE(near_values(dst, want, 0.0));
    }
}

TEST(Callback, RowCallbacksServeF32Only) {
    vexo_context_ptr ctx = new_data_context(1 << 20);
    vexo_tensor * h = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F16, 4);
    memset(h->data, 0, vexo_nbytes(h));
    vexo_tensor * dst = node(ctx.get(), VEXO_OP_MAP_UNARY, VEXO_TYPE_F16, { 4 }, { h });
    // A valid callback is stored even though it does nothing, so that the refusal is caused by the
    // F16 type and not by an absent function.
    set_fun<vexo_unary_op_f32_t>(dst, [](const int, float *, const float *) {});
    expect_dies(ctx.get(), dst, 1, fatal_error_in("ops-math.cpp").c_str());
}

} // namespace
