// Activation functions on the CPU engine: every UNARY operator bit for bit
// against a scalar replica of its single-precision arithmetic (GELU through
// the half-precision table with its range rule, SiLU with the four-lane
// exponential on groups of four and expf on the tail) and close to a plain
// double-precision formula, on special values, padded rows, in place and
// out of place, on every thread count; and the refusals.
#include "cpu-test-util.h"
#include "support/reference-math.h"
#include "vexo-cpu/ops-index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace cpu_test;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// ---- scalar replicas of the single-precision arithmetic ----------------------------

using test_support::ref_expf;

float table_value(const vexo_fp16_t * table, float x) {
    return vexo_compute_fp16_to_fp32(table[vexo_compute_fp32_to_fp16(x)]);
}

float ref_abs(float x) { return std::fabs(x); }
float ref_sgn(float x) { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f); }
float ref_neg(float x) { return -x; }
float ref_step(float x) { return x > 0.0f ? 1.0f : 0.0f; }
float ref_tanh(float x) { return tanhf(x); }
float ref_elu(float x) { return x > 0.0f ? x : expm1f(x); }
float ref_relu(float x) { return x > 0.0f ? x : 0.0f; }
float ref_sigmoid(float x) { return 1.0f / (1.0f + expf(-x)); }
float ref_gelu(float x) {
    if (x <= -10.0f) {
        return 0.0f;
    }
    if (x >= 10.0f) {
        return x;
    }
    return table_value(vexo_table_gelu_f16, x);
}
float ref_gelu_quick(float x) { return table_value(vexo_table_gelu_quick_f16, x); }
float ref_hardsigmoid(float x) { return fminf(1.0f, fmaxf(0.0f, (x + 3.0f) / 6.0f)); }
float ref_hardswish(float x) { return x * ref_hardsigmoid(x); }
float ref_exp(float x) { return expf(x); }

// ---- plain double formulas ------------------------------------------------------------

double exact_abs(double x) { return std::fabs(x); }
double exact_sgn(double x) { return x > 0 ? 1 : (x < 0 ? -1 : 0); }
double exact_neg(double x) { return -x; }
double exact_step(double x) { return x > 0 ? 1 : 0; }
double exact_tanh(double x) { return std::tanh(x); }
double exact_elu(double x) { return x > 0 ? x : std::expm1(x); }
double exact_relu(double x) { return x > 0 ? x : 0; }
double exact_sigmoid(double x) { return 1 / (1 + std::exp(-x)); }
double exact_gelu(double x) { return 0.5 * x * (1 + std::tanh(std::sqrt(2 / M_PI) * (x + 0.044715 * x * x * x))); }
double exact_gelu_quick(double x) { return x / (1 + std::exp(-1.702 * x)); }
double exact_hardsigmoid(double x) { return std::min(1.0, std::max(0.0, (x + 3) / 6)); }
double exact_hardswish(double x) { return x * exact_hardsigmoid(x); }
double exact_exp(double x) { return std::exp(x); }
double exact_silu(double x) { return x / (1 + std::exp(-x)); }

// ---- tolerances against the double formulas ---------------------------------------------

// Functions computed in single precision (libm calls, a few roundings).
double float_tol(double x, double want) { return 1e-6 * std::fabs(want) + 1e-37; }

// The table functions round the input and the result to half precision
// (11 significant bits each); the derivative of GELU stays below 1.13, so
// the input's rounding moves the result by at most 1.13*2^-11*|x|.
double half_tol(double x, double want) { return 0x1p-10 * (std::fabs(x) + std::fabs(want)) + 0x1p-24; }

// GELU is also exact outside (-10, 10), where it is 0 or x to within 1e-22.
double gelu_tol(double x, double want) { return std::fabs(x) >= 10 ? 1e-20 * std::fabs(x) : half_tol(x, want); }

struct unary_case {
    const char *  name;
    vexo_unary_op op;
    float  (*ref)(float);
    double (*exact)(double);
    double (*tol)(double x, double want);
};

const unary_case kCases[] = {
    { "abs", VEXO_UNARY_OP_ABS, ref_abs, exact_abs, float_tol },
    { "sgn", VEXO_UNARY_OP_SGN, ref_sgn, exact_sgn, float_tol },
    { "neg", VEXO_UNARY_OP_NEG, ref_neg, exact_neg, float_tol },
    { "step", VEXO_UNARY_OP_STEP, ref_step, exact_step, float_tol },
    { "tanh", VEXO_UNARY_OP_TANH, ref_tanh, exact_tanh, float_tol },
    { "elu", VEXO_UNARY_OP_ELU, ref_elu, exact_elu, float_tol },
    { "relu", VEXO_UNARY_OP_RELU, ref_relu, exact_relu, float_tol },
    { "sigmoid", VEXO_UNARY_OP_SIGMOID, ref_sigmoid, exact_sigmoid, float_tol },
    { "gelu", VEXO_UNARY_OP_GELU, ref_gelu, exact_gelu, gelu_tol },
    { "gelu_quick", VEXO_UNARY_OP_GELU_QUICK, ref_gelu_quick, exact_gelu_quick, half_tol },
    { "hardswish", VEXO_UNARY_OP_HARDSWISH, ref_hardswish, exact_hardswish, float_tol },
    { "hardsigmoid", VEXO_UNARY_OP_HARDSIGMOID, ref_hardsigmoid, exact_hardsigmoid, float_tol },
    { "exp", VEXO_UNARY_OP_EXP, ref_exp, exact_exp, float_tol },
};

// Values at the edges of the functions' rules, then random ones.
const float kSpecials[] = {
    0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -2.5f, 3.0f, -3.0f, 9.99f, -9.99f, 10.0f, -10.0f,
    10.01f, -10.01f, 20.0f, -20.0f, 88.0f, -88.0f, 100.0f, -100.0f, 200.0f, -200.0f,
    1e-8f, -1e-8f, 1e-40f, kInf, -kInf, kNaN,
};

// ---- fixtures -----------------------------------------------------------------------------

// A source of rows pad floats apart (padded through all planes), holding the
// special values first and uniform values in [-12, 12) after them.
vexo_tensor * unary_source(vexo_context * ctx, int64_t ne0, int64_t ne1, int64_t ne2, int64_t pad, std::mt19937 & rng) {
    vexo_tensor * parent = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, ne0 + pad, ne1, ne2);
    fill_bytes(parent, 0xA5);
    vexo_tensor * src = vexo_view_tensor(ctx, parent);
    src->ne[0] = ne0;
    fill_uniform(src, rng, -12.0, 12.0);
    size_t k = 0;
    for_each_index(src, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        if (k < sizeof(kSpecials) / sizeof(kSpecials[0])) {
            set_value(src, kSpecials[k++], i0, i1, i2, i3);
        }
    });
    return src;
}

// The UNARY node, into a new packed tensor or in place (a view of src).
vexo_tensor * unary_node(vexo_context * ctx, vexo_tensor * src, vexo_unary_op op, bool in_place) {
    vexo_tensor * dst = in_place ? vexo_view_tensor(ctx, src) : vexo_new_tensor(ctx, VEXO_TYPE_F32, 4, src->ne);
    dst->op     = VEXO_OP_UNARY;
    dst->src[0] = src;
    vexo_set_op_params_i32(dst, 0, op);
    return dst;
}

// Same bits, or both NaN.
::testing::AssertionResult same_float(float want, float got) {
    if (bits_of(want) == bits_of(got) || (std::isnan(want) && std::isnan(got))) {
        return ::testing::AssertionSuccess();
    }
    char text[160];
    snprintf(text, sizeof(text), "expected %a (0x%08x), got %a (0x%08x)", want, bits_of(want), got, bits_of(got));
    return ::testing::AssertionFailure() << text;
}

// Computes y = op(x) on every thread count, out of place and in place, and
// checks each element against want(x, position in row) bit for bit and
// against the double formula within its tolerance.
template <typename Want>
void check_unary(vexo_unary_op op, int64_t ne0, int64_t ne1, int64_t ne2, Want want, double (*exact)(double),
                 double (*tol)(double, double)) {
    std::mt19937 rng(23);
    graph_runner runner;
    for (bool in_place : { false, true }) {
        for (int nth : thread_counts()) {
            SCOPED_TRACE(std::string(in_place ? "in place" : "out of place") + ", threads " + std::to_string(nth));
            vexo_context_ptr ctx = new_data_context(1 << 20);
            vexo_tensor * src = unary_source(ctx.get(), ne0, ne1, ne2, 3, rng);
            const std::vector<double> x = values_of(src);
            vexo_tensor * dst = unary_node(ctx.get(), src, op, in_place);

            // single-task operators too run with every worker in the node
            ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), nth, true), VEXO_STATUS_SUCCESS);

            const std::vector<double> got = values_of(dst);
            for (size_t i = 0; i < x.size(); ++i) {
                const float xf = (float) x[i];
                const float g  = (float) got[i];
                ASSERT_TRUE(same_float(want(xf, (int64_t) (i % (size_t) ne0)), g)) << "x = " << xf;
                if (std::isfinite(xf) && std::fabs(xf) <= 12.0f) {
                    const double e = exact(x[i]);
                    ASSERT_LE(std::fabs(g - e), tol(x[i], e)) << "x = " << xf << ", double " << e;
                }
            }
            // nothing is written between the rows (in place, the rows of dst)
            for (int64_t i1 = 0; i1 < ne1 * ne2; ++i1) {
                const uint8_t * pad = (const uint8_t *) src->data + i1 * src->nb[1] + ne0 * sizeof(float);
                for (size_t b = 0; b < 3 * sizeof(float); ++b) {
                    ASSERT_EQ(pad[b], 0xA5) << "row " << i1;
                }
            }
        }
    }
}

// ---- tests -------------------------------------------------------------------------------

TEST(Unary, EveryFunctionMatchesItsArithmetic) {
    for (const unary_case & c : kCases) {
        SCOPED_TRACE(c.name);
        const auto ref = c.ref;
        check_unary(c.op, 37, 3, 2, [ref](float x, int64_t) { return ref(x); }, c.exact, c.tol);
        // one long row, which the workers cut among them
        check_unary(c.op, 1000 + 3, 1, 1, [ref](float x, int64_t) { return ref(x); }, c.exact, c.tol);
    }
}

// Groups of four from the start of each row take the four-lane exponential,
// the last ne0 mod 4 values expf; rows shorter than four are all tail.
// A single row (or two) is cut among the workers at whole groups, and the
// row's tail stays the tail.
TEST(Unary, SiluTakesFourLanesThenTheTail) {
    struct shape { int64_t ne0, ne1, ne2; };
    for (const shape sh : { shape{ 6, 5, 2 }, shape{ 37, 5, 2 }, shape{ 3, 5, 2 }, shape{ 4, 5, 2 }, shape{ 64, 5, 2 },
                            shape{ 5632 + 3, 1, 1 }, shape{ 258, 2, 1 }, shape{ 1001, 1, 1 } }) {
        const int64_t ne0 = sh.ne0;
        SCOPED_TRACE("rows of " + std::to_string(ne0) + " x " + std::to_string(sh.ne1 * sh.ne2));
        const int64_t lanes = ne0 / 4 * 4;
        check_unary(VEXO_UNARY_OP_SILU, ne0, sh.ne1, sh.ne2,
                    [lanes](float x, int64_t k) {
                        return k < lanes ? x / (1.0f + ref_expf(0.0f - x)) : x / (1.0f + expf(-x));
                    },
                    exact_silu, [](double x, double want) { return 1e-6 * std::fabs(want) + 1e-37; });
    }
}

TEST(Unary, GeluAtTheEdgesOfItsRange) {
    vexo_context_ptr ctx = new_data_context(1 << 20);
    const float xs[] = { -10.0f, 10.0f, 1.0f, std::nextafter(-10.0f, 0.0f), -1e30f, 1e30f, kNaN };
    vexo_tensor * src = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 7);
    memcpy(src->data, xs, sizeof(xs));
    vexo_tensor * dst = unary_node(ctx.get(), src, VEXO_UNARY_OP_GELU, false);
    graph_runner runner(1);
    ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 1), VEXO_STATUS_SUCCESS);
    const float * y = (const float *) dst->data;

    // +0, not the -0 that the table holds for -10
    EXPECT_EQ(bits_of(y[0]), 0u);
    EXPECT_EQ(y[1], 10.0f);
    EXPECT_EQ(y[2], table_value(vexo_table_gelu_f16, 1.0f));
    EXPECT_NEAR(y[2], 0.8413, 1e-3);
    // just inside the range the table answers
    EXPECT_EQ(bits_of(y[3]), bits_of(table_value(vexo_table_gelu_f16, xs[3])));
    EXPECT_EQ(bits_of(y[4]), 0u);
    EXPECT_EQ(y[5], 1e30f);
    EXPECT_TRUE(std::isnan(y[6]));
}

TEST(UnaryDeath, OnlyF32Sources) {
    for (vexo_unary_op op : { VEXO_UNARY_OP_RELU, VEXO_UNARY_OP_GELU }) {
        vexo_context_ptr ctx = new_data_context(1 << 20);
        vexo_tensor * src = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F16, 8);
        memset(src->data, 0, vexo_nbytes(src));
        vexo_tensor * dst = node(ctx.get(), VEXO_OP_UNARY, VEXO_TYPE_F16, { 8 }, { src });
        vexo_set_op_params_i32(dst, 0, op);
        EXPECT_DEATH({
            no_debugger();
            graph_runner runner(2);
            runner.compute(graph_of(ctx.get(), dst), 2);
        }, fatal_error_in("ops-unary.cpp"));
    }
}

// The planner refuses such a node too, so the node is computed on its own.
TEST(UnaryDeath, UnknownFunction) {
    vexo_context_ptr ctx = new_data_context(1 << 20);
    vexo_tensor * src = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 8);
    memset(src->data, 0, vexo_nbytes(src));
    vexo_tensor * dst = node(ctx.get(), VEXO_OP_UNARY, VEXO_TYPE_F32, { 8 }, { src });
    vexo_set_op_params_i32(dst, 0, VEXO_UNARY_OP_COUNT);
    vexo_compute_params params = { 0, 1, 0, nullptr, nullptr, false };
    EXPECT_DEATH({
        no_debugger();
        vexo_compute_forward_unary(&params, dst);
    }, fatal_error_in("ops-unary.cpp"));
}

} // namespace
