// The CPU engine's tables: the GELU and quick-GELU values of every
// half-precision pattern and the CPU type traits.
#include "cpu-test.h"
#include "support/death-test.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

float half_to_float(uint32_t h) {
    return vexo_compute_fp16_to_fp32((vexo_fp16_t) h);
}

// Half-precision patterns as integers in value order, so that neighbouring
// values differ by one; both zeros map to 0.
int ordered(vexo_fp16_t h) {
    return (h & 0x8000) ? -(int) (h & 0x7fff) : (int) h;
}

bool is_nan_half(vexo_fp16_t h) {
    return (h & 0x7c00) == 0x7c00 && (h & 0x03ff) != 0;
}

double gelu_ref(double x) {
    return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * x * (1.0 + 0.044715 * x * x)));
}

double gelu_quick_ref(double x) {
    return x / (1.0 + std::exp(-1.702 * x));
}

// The float expressions the tables are defined by, in their stated order.
float gelu_stated(float x) {
    const float u = (0.044715f * x) * x + 1.0f;
    const float t = tanhf((0.7978845834732056f * x) * u);
    return (t + 1.0f) * (0.5f * x);
}

float gelu_quick_stated(float x) {
    const float e = expf(x * -1.702f);
    return (1.0f / (e + 1.0f)) * x;
}

class CpuTables : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vexo_cpu_init(); }
};

} // namespace

TEST_F(CpuTables, GeluAgreesWithDoublePrecision) {
    // Against exact GELU, rounded to half precision: within one half-precision
    // step, since libm's tanhf may differ from other platforms in the last bit.
    // Where 1 + tanh cancels (x well below zero) single precision keeps only
    // an absolute accuracy: one float step of tanh near -1 (2^-24) becomes
    // |x|/2 * 2^-24 in the result. The second bound allows four such steps;
    // the few entries that need it are within one.
    int checked = 0;
    for (uint32_t h = 0; h < (1 << 16); h++) {
        const float x = half_to_float(h);
        const vexo_fp16_t got = vexo_table_gelu_f16[h];
        if (std::isnan(x)) {
            EXPECT_TRUE(is_nan_half(got)) << "h=" << h;
            continue;
        }
        const double ref = gelu_ref(x);
        if (!std::isfinite(ref)) {
            continue;
        }
        const vexo_fp16_t want = vexo_compute_fp32_to_fp16((float) ref);
        const bool near_ulp = std::abs(ordered(got) - ordered(want)) <= 1;
        const bool near_abs = std::fabs((double) half_to_float(got) - ref) <= std::fabs(x) * std::ldexp(1.0, -23);
        ASSERT_TRUE(near_ulp || near_abs) << "x=" << x << " table=" << half_to_float(got) << " ref=" << ref;
        checked++;
    }
    EXPECT_GT(checked, 60000);
}

TEST_F(CpuTables, GeluQuickAgreesWithDoublePrecision) {
    for (uint32_t h = 0; h < (1 << 16); h++) {
        const float x = half_to_float(h);
        const vexo_fp16_t got = vexo_table_gelu_quick_f16[h];
        if (std::isnan(x)) {
            EXPECT_TRUE(is_nan_half(got)) << "h=" << h;
            continue;
        }
        const double ref = gelu_quick_ref(x);
        if (!std::isfinite(ref)) {
            continue;
        }
        const vexo_fp16_t want = vexo_compute_fp32_to_fp16((float) ref);
        ASSERT_LE(std::abs(ordered(got) - ordered(want)), 1)
            << "x=" << x << " table=" << half_to_float(got) << " ref=" << ref;
    }
}

TEST_F(CpuTables, FilledInTheStatedFloatOrder) {
    // Files compare results bit for bit, so every entry is exactly the stated
    // single-precision expression. For some inputs another grouping of the
    // same operations rounds to a different half, so the comparison does pin
    // the order down.
    struct Order {
        const char * what;
        float (*f)(float);
    };
    const Order gelu_others[] = {
        { "c*(x*u)",        [](float x) { const float u = (0.044715f * x) * x + 1.0f;
                                          return (tanhf(0.7978845834732056f * (x * u)) + 1.0f) * (0.5f * x); } },
    };
    const Order quick_others[] = {
        { "x/(e+1)", [](float x) { return x / (expf(x * -1.702f) + 1.0f); } },
    };

    std::vector<int> gelu_differs(std::size(gelu_others)), quick_differs(std::size(quick_others));
    for (uint32_t h = 0; h < (1 << 16); h++) {
        const float x = half_to_float(h);
        if (std::isnan(x)) {
            continue;
        }
        ASSERT_EQ(vexo_table_gelu_f16[h], vexo_compute_fp32_to_fp16(gelu_stated(x))) << "x=" << x;
        ASSERT_EQ(vexo_table_gelu_quick_f16[h], vexo_compute_fp32_to_fp16(gelu_quick_stated(x))) << "x=" << x;
        for (size_t i = 0; i < std::size(gelu_others); i++) {
            gelu_differs[i] += vexo_table_gelu_f16[h] != vexo_compute_fp32_to_fp16(gelu_others[i].f(x));
        }
        for (size_t i = 0; i < std::size(quick_others); i++) {
            quick_differs[i] += vexo_table_gelu_quick_f16[h] != vexo_compute_fp32_to_fp16(quick_others[i].f(x));
        }
    }
    for (size_t i = 0; i < std::size(gelu_others); i++) {
        EXPECT_GT(gelu_differs[i], 0) << gelu_others[i].what << " gives the same table";
    }
    for (size_t i = 0; i < std::size(quick_others); i++) {
        EXPECT_GT(quick_differs[i], 0) << quick_others[i].what << " gives the same table";
    }
}

TEST_F(CpuTables, GeluSpotValues) {
    EXPECT_EQ(vexo_table_gelu_f16[0x0000], 0x0000);
    EXPECT_NEAR(half_to_float(vexo_table_gelu_f16[0x3c00]), 0.8413, 0.001); // GELU(1)
    EXPECT_EQ(vexo_table_gelu_f16[0x7c00], 0x7c00);                         // +inf stays
    // at -inf the stated order multiplies (1 + tanh) = 0 by 0.5*x = -inf
    EXPECT_TRUE(is_nan_half(vexo_table_gelu_f16[0xfc00]));
    EXPECT_NEAR(half_to_float(vexo_table_gelu_quick_f16[0x3c00]), 1.0 / (1.0 + std::exp(-1.702)), 0.001);
}

// ---- type traits ---------------------------------------------------------------------

TEST(CpuTypeTraits, EveryQuantizedTypePairsWithAnActivationFormat) {
    // Blocks of 32 pair with q8_0, those with a per-block minimum with q8_1;
    // blocks of 256 pair with q8_K. Slots without a dot product (removed,
    // integer, and q8_K itself) pair with F32 and compute no rows.
    for (int i = 0; i < VEXO_TYPE_COUNT; i++) {
        const vexo_type type = (vexo_type) i;
        const vexo_type_traits_cpu * t = vexo_get_type_traits_cpu(type);
        const bool with_min = type == VEXO_TYPE_Q4_1 || type == VEXO_TYPE_Q5_1 || type == VEXO_TYPE_Q8_1;
        if (type == VEXO_TYPE_F32 || type == VEXO_TYPE_F16 || type == VEXO_TYPE_BF16) {
            EXPECT_EQ(t->vec_dot_type, type) << vexo_type_name(type);
            EXPECT_EQ(t->nrows, 1) << vexo_type_name(type);
        } else if (!vexo_is_quantized(type) || type == VEXO_TYPE_Q8_K) {
            EXPECT_EQ(t->vec_dot_type, VEXO_TYPE_F32) << vexo_type_name(type);
            EXPECT_EQ(t->nrows, 0) << vexo_type_name(type);
            EXPECT_EQ(t->vec_dot, nullptr) << vexo_type_name(type);
        } else if (vexo_blck_size(type) == 32) {
            EXPECT_EQ(t->vec_dot_type, with_min ? VEXO_TYPE_Q8_1 : VEXO_TYPE_Q8_0) << vexo_type_name(type);
            EXPECT_EQ(t->nrows, 1) << vexo_type_name(type);
        } else {
            EXPECT_EQ(vexo_blck_size(type), 256) << vexo_type_name(type);
            EXPECT_EQ(t->vec_dot_type, VEXO_TYPE_Q8_K) << vexo_type_name(type);
            EXPECT_EQ(t->nrows, 1) << vexo_type_name(type);
        }
    }
}

TEST(CpuTypeTraits, FloatRowsConvertAndDot) {
    vexo_cpu_init(); // the half-precision widening table, as before any computation
    const float x[4] = { 1.0f, 2.0f, 3.0f, -4.0f };
    const float y[4] = { 0.5f, 0.25f, 2.0f, 1.0f };
    const float want = 1.0f * 0.5f + 2.0f * 0.25f + 3.0f * 2.0f - 4.0f * 1.0f; // 3

    for (vexo_type type : { VEXO_TYPE_F32, VEXO_TYPE_F16, VEXO_TYPE_BF16 }) {
        const vexo_type_traits_cpu * t = vexo_get_type_traits_cpu(type);
        ASSERT_NE(t->vec_dot, nullptr) << "type " << type;
        alignas(16) uint8_t xr[16], yr[16];
        if (type == VEXO_TYPE_F32) {
            EXPECT_EQ(t->from_float, nullptr);
            memcpy(xr, x, sizeof(x));
            memcpy(yr, y, sizeof(y));
        } else {
            ASSERT_NE(t->from_float, nullptr) << "type " << type;
            t->from_float(x, xr, 4);
            t->from_float(y, yr, 4);
        }
        float s = 0.0f;
        t->vec_dot(4, &s, 0, xr, 0, yr, 0, 1);
        EXPECT_EQ(s, want) << "type " << type;
    }
}

TEST(CpuTypeTraitsDeathTest, TypeOutOfRange) {
    EXPECT_DEATH({
        test_support::no_debugger();
        vexo_get_type_traits_cpu(VEXO_TYPE_COUNT);
    }, "type < VEXO_TYPE_COUNT");
}
