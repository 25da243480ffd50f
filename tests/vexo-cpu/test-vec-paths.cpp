// The vector paths of the f32, f16 and q8_0 dot products: every path this processor
// can run gives the reference path's bits, for the single dot products and
// their block forms, over lengths with tails and values chosen to expose a
// different lane layout, reduction order or rounding (magnitudes far apart,
// cancellations, infinities, NaNs, subnormal halves); and MUL_MAT on one and
// several threads under the chosen path gives the reference kernel's bits for
// every output.
#include "cpu-test-util.h"
#include "vexo-cpu/vec.h"
#include "vexo-quants.h"
#include "vexo-cpu.h"
#include "vexo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

uint32_t bits_of(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

// Same bits, or both NaN: which NaN an operation passes on when both of its
// operands are NaN depends on the order the compiler gives the operands of a
// commutative instruction, which neither path fixes.
::testing::AssertionResult same_bits(float expected, float actual) {
    if (bits_of(expected) == bits_of(actual) || (std::isnan(expected) && std::isnan(actual))) {
        return ::testing::AssertionSuccess();
    }
    char text[128];
    snprintf(text, sizeof(text), "expected %a (0x%08x), got %a (0x%08x)", expected, bits_of(expected), actual, bits_of(actual));
    return ::testing::AssertionFailure() << text;
}

// The paths to check against the reference on this processor.
std::vector<vexo_vec_path> wider_paths() {
    std::vector<vexo_vec_path> paths;
    for (int p = VEXO_VEC_PATH_REFERENCE + 1; p < VEXO_VEC_PATH_COUNT; ++p) {
        if (vexo_vec_path_available((vexo_vec_path) p)) {
            paths.push_back((vexo_vec_path) p);
        }
    }
    return paths;
}

const vexo_vec_kernels & reference_kernels() {
    return *vexo_vec_kernels_of(VEXO_VEC_PATH_REFERENCE);
}

// Lengths around the group of 32, the block segments (256) and the one-column
// segment (4096).
const int lengths[] = { 0, 1, 7, 31, 32, 33, 63, 64, 100, 255, 256, 257, 1000, 4096, 4096 + 17, 8192 + 33 };

enum class values { uniform, magnitudes, cancellations, specials, patterns };

const char * values_name(values v) {
    switch (v) {
        case values::uniform:       return "uniform";
        case values::magnitudes:    return "magnitudes";
        case values::cancellations: return "cancellations";
        case values::specials:      return "specials";
        case values::patterns:      return "patterns";
    }
    return "?";
}

const values all_values[] = { values::uniform, values::magnitudes, values::cancellations, values::specials, values::patterns };

// n floats of one kind. Patterns are random bit patterns of the type (for f32
// only finite ones, and NaNs by the specials).
std::vector<float> make_floats(values kind, int n, std::mt19937 & rng, int max_exp) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::uniform_int_distribution<int> e(-max_exp, max_exp);
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) {
        switch (kind) {
            case values::uniform:
                v[i] = u(rng);
                break;
            case values::magnitudes:
                v[i] = std::ldexp(u(rng), e(rng));
                break;
            case values::cancellations:
                // large terms that cancel in pairs, exactly or nearly, around small ones
                v[i] = (i % 3 == 2) ? u(rng) : std::ldexp((i % 3 == 0 ? 1.0f : -1.0f)*(1.0f + (float) (i % 5)*0x1p-10f), max_exp/2);
                break;
            case values::specials: {
                const float s[] = { INFINITY, -INFINITY, NAN, -NAN, 0.0f, -0.0f };
                v[i] = (rng() % 17 == 0) ? s[rng() % 6] : u(rng);
                break;
            }
            case values::patterns: {
                uint32_t b = rng();
                if ((b & 0x7F800000u) == 0x7F800000u) {
                    b ^= 0x40000000u;
                }
                memcpy(&v[i], &b, sizeof(b));
                break;
            }
        }
    }
    return v;
}

std::vector<vexo_fp16_t> make_halves(values kind, int n, std::mt19937 & rng) {
    std::vector<vexo_fp16_t> h(n);
    if (kind == values::patterns) {
        // every half, NaNs, infinities and subnormals included
        for (auto & x : h) {
            x = (vexo_fp16_t) (rng() & 0xFFFF);
        }
        return h;
    }
    const std::vector<float> f = make_floats(kind, n, rng, 14);
    for (int i = 0; i < n; ++i) {
        h[i] = vexo_compute_fp32_to_fp16(kind == values::magnitudes && i % 4 == 0 ? f[i]*0x1p-10f : f[i]);
    }
    return h;
}

// ---- the conversion of halves --------------------------------------------------------

// Every half pattern alone in a group of 32, times one: the kernels widen it
// to the conversion table's value (compared as floats: the sum with the
// group's zeros makes -0 into +0), and every path gives the reference bits.
TEST(VecPaths, EveryHalfWidensAsTheTable) {
    if (wider_paths().empty()) {
        GTEST_SKIP() << "this processor runs the reference path only";
    }
    vexo_context_ptr ctx = cpu_test::new_data_context(1024); // fills the conversion table
    std::vector<vexo_fp16_t> x(32, vexo_compute_fp32_to_fp16(0.0f));
    const std::vector<vexo_fp16_t> y(32, vexo_compute_fp32_to_fp16(1.0f));
    for (vexo_vec_path path : wider_paths()) {
        const vexo_vec_kernels & k = *vexo_vec_kernels_of(path);
        for (uint32_t p = 0; p < 0x10000; ++p) {
            x[5] = (vexo_fp16_t) p;
            float ref = 0, got = 0;
            reference_kernels().dot_f16(32, &ref, 0, x.data(), 0, y.data(), 0, 1);
            k.dot_f16(32, &got, 0, x.data(), 0, y.data(), 0, 1);
            // one NaN operand at most: its payload is kept, so NaNs too have the reference bits
            ASSERT_EQ(bits_of(ref), bits_of(got)) << vexo_vec_path_name(path) << " half 0x" << std::hex << p;
            const float table = vexo_lookup_fp16_to_fp32((vexo_fp16_t) p);
            ASSERT_TRUE(std::isnan(table) ? std::isnan(got) : got == table) << "half 0x" << std::hex << p;
        }
    }
}

// ---- single dot products ---------------------------------------------------------------

TEST(VecPaths, DotProductsGiveTheReferenceBits) {
    if (wider_paths().empty()) {
        GTEST_SKIP() << "this processor runs the reference path only";
    }
    std::mt19937 rng(7);
    for (vexo_vec_path path : wider_paths()) {
        const vexo_vec_kernels & k = *vexo_vec_kernels_of(path);
        for (values kind : all_values) {
            for (int n : lengths) {
                SCOPED_TRACE(std::string(vexo_vec_path_name(path)) + " " + values_name(kind) + " n=" + std::to_string(n));
                const std::vector<float> x = make_floats(kind, n, rng, 60);
                const std::vector<float> y = make_floats(kind, n, rng, 60);
                float ref = 0, got = 0;
                reference_kernels().dot_f32(n, &ref, 0, x.data(), 0, y.data(), 0, 1);
                k.dot_f32(n, &got, 0, x.data(), 0, y.data(), 0, 1);
                EXPECT_TRUE(same_bits(ref, got)) << "f32";

                const std::vector<vexo_fp16_t> hx = make_halves(kind, n, rng);
                const std::vector<vexo_fp16_t> hy = make_halves(kind, n, rng);
                reference_kernels().dot_f16(n, &ref, 0, hx.data(), 0, hy.data(), 0, 1);
                k.dot_f16(n, &got, 0, hx.data(), 0, hy.data(), 0, 1);
                EXPECT_TRUE(same_bits(ref, got)) << "f16";
            }
        }
    }
}

// ---- block forms ----------------------------------------------------------------------------

// A block of nr rows (with a padded stride) and nc columns of n elements.
template <class T>
struct block_case {
    int n, nr, nc;
    size_t stride; // elements between rows
    std::vector<T> rows;
    std::vector<std::vector<T>> cols;
    std::vector<const void *> ys;
};

template <class T, class Make>
block_case<T> make_block(int n, int nr, int nc, Make make) {
    block_case<T> b;
    b.n = n;
    b.nr = nr;
    b.nc = nc;
    b.stride = (size_t) n + 3;
    b.rows = make((int) b.stride*nr);
    for (int c = 0; c < nc; ++c) {
        b.cols.push_back(make(n));
        b.ys.push_back(b.cols.back().data());
    }
    return b;
}

// Every result of the block form on the path equals the reference path's
// single dot product of its row and column.
template <class T>
void expect_block(const block_case<T> & b, vexo_vec_dot_block_t block, vexo_vec_dot_t ref_dot) {
    float s[VEXO_VEC_DOT_BLOCK*VEXO_VEC_DOT_BLOCK];
    for (float & v : s) {
        v = -1234.5f;
    }
    block(b.n, s, b.rows.data(), b.stride*sizeof(T), b.nr, b.ys.data(), b.nc);
    for (int c = 0; c < b.nc; ++c) {
        for (int r = 0; r < b.nr; ++r) {
            float ref = 0;
            ref_dot(b.n, &ref, 0, b.rows.data() + r*b.stride, 0, b.ys[c], 0, 1);
            EXPECT_TRUE(same_bits(ref, s[c*VEXO_VEC_DOT_BLOCK + r])) << "row " << r << " column " << c;
        }
    }
}

TEST(VecPaths, BlockFormsGiveTheReferenceBits) {
    if (wider_paths().empty()) {
        GTEST_SKIP() << "this processor runs the reference path only";
    }
    struct shape { int nr, nc; };
    const shape shapes[] = { { 1, 1 }, { 2, 1 }, { 3, 1 }, { 5, 1 }, { 16, 1 }, { 1, 2 }, { 3, 3 }, { 16, 4 }, { 7, 5 }, { 16, 16 } };
    const int block_lengths[] = { 1, 31, 33, 100, 257, 4096 + 17, 8192 + 33 };
    const values kinds[] = { values::magnitudes, values::cancellations, values::specials, values::patterns };
    std::mt19937 rng(11);
    for (vexo_vec_path path : wider_paths()) {
        const vexo_vec_kernels & k = *vexo_vec_kernels_of(path);
        for (values kind : kinds) {
            for (int n : block_lengths) {
                for (const shape & sh : shapes) {
                    SCOPED_TRACE(std::string(vexo_vec_path_name(path)) + " " + values_name(kind) + " n=" + std::to_string(n) +
                                 " " + std::to_string(sh.nr) + "x" + std::to_string(sh.nc));
                    expect_block(make_block<float>(n, sh.nr, sh.nc, [&](int m) { return make_floats(kind, m, rng, 60); }),
                                 k.block_f32, reference_kernels().dot_f32);
                    expect_block(make_block<vexo_fp16_t>(n, sh.nr, sh.nc, [&](int m) { return make_halves(kind, m, rng); }),
                                 k.block_f16, reference_kernels().dot_f16);
                }
            }
        }
    }
}

// ---- q8_0 -----------------------------------------------------------------------------------

// Rows of q8_0 blocks: random codes with the extremes -128 and 127 frequent,
// and scales from every kind of half (for `patterns`: any bits, NaNs and
// infinities included; otherwise normal and subnormal magnitudes).
std::vector<block_q8_0> make_q8_0(int nb, values kind, std::mt19937 & rng) {
    std::vector<block_q8_0> b(nb);
    for (auto & blk : b) {
        for (auto & q : blk.qs) {
            const uint32_t r = rng();
            q = (int8_t) (r % 5 == 0 ? (r & 8 ? 127 : -128) : (int) (r >> 8) % 256 - 128);
        }
        uint16_t d;
        if (kind == values::patterns) {
            d = (uint16_t) rng();
        } else {
            d = vexo_compute_fp32_to_fp16(std::ldexp(1.0f + (float) (rng() % 1000)*1e-3f, (int) (rng() % 40) - 26));
        }
        memcpy(&blk.d, &d, sizeof(d));
    }
    return b;
}

TEST(VecPaths, Q8_0DotProductGivesTheReferenceBits) {
    if (wider_paths().empty()) {
        GTEST_SKIP() << "this processor runs the reference path only";
    }
    vexo_context_ptr ctx = cpu_test::new_data_context(1024); // fills the conversion table
    const int block_counts[] = { 0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 128 + 5 };
    std::mt19937 rng(13);
    const vexo_vec_dot_t ref = vexo_vec_dot_q8_0_of(VEXO_VEC_PATH_REFERENCE);
    for (vexo_vec_path path : wider_paths()) {
        const vexo_vec_dot_t dot = vexo_vec_dot_q8_0_of(path);
        ASSERT_NE(dot, nullptr);
        for (values kind : { values::magnitudes, values::patterns }) {
            for (int nb : block_counts) {
                for (int rep = 0; rep < 8; ++rep) {
                    SCOPED_TRACE(std::string(vexo_vec_path_name(path)) + " " + values_name(kind) + " blocks " + std::to_string(nb));
                    const std::vector<block_q8_0> x = make_q8_0(nb, kind, rng);
                    const std::vector<block_q8_0> y = make_q8_0(nb, kind, rng);
                    // a row length that is not a whole number of blocks reads only the whole ones
                    const int n = nb*32 + (rep % 2 ? 17 : 0);
                    float a = 1, b = 2;
                    ref(n, &a, 0, x.data(), 0, y.data(), 0, 1);
                    dot(n, &b, 0, x.data(), 0, y.data(), 0, 1);
                    ASSERT_TRUE(same_bits(a, b));
                }
            }
        }
    }
}

// ---- the chosen path -------------------------------------------------------------------------

// VEXO_CPU_PATH=reference forces the reference path (a second run of these
// tests sets it); otherwise the widest path the processor has is chosen.
TEST(VecPaths, ChosenPathFollowsTheEnvironment) {
    const char * forced = getenv("VEXO_CPU_PATH");
    vexo_vec_path expected = VEXO_VEC_PATH_REFERENCE;
    if (forced == nullptr || strcmp(forced, "reference") != 0) {
        for (int p = VEXO_VEC_PATH_REFERENCE; p < VEXO_VEC_PATH_COUNT; ++p) {
            if (vexo_vec_path_available((vexo_vec_path) p)) {
                expected = (vexo_vec_path) p;
            }
        }
    }
    EXPECT_EQ(vexo_vec_path_active(), expected) << vexo_vec_path_name(vexo_vec_path_active());
    EXPECT_STREQ(vexo_vec_path_name(VEXO_VEC_PATH_REFERENCE), "reference");
    EXPECT_STREQ(vexo_vec_path_name(VEXO_VEC_PATH_AVX2), "avx2");
    EXPECT_STREQ(vexo_vec_path_name(VEXO_VEC_PATH_AVX512), "avx512");
    EXPECT_NE(vexo_vec_kernels_of(VEXO_VEC_PATH_REFERENCE), nullptr);
}

// MUL_MAT through the planner on the chosen path: every output has the bits of
// the reference kernel on its weight row and converted activation column, on
// one and several threads.
TEST(VecPaths, MulMatGivesTheReferenceBits) {
    struct mm_case { vexo_type type; int64_t k, m, n; };
    const mm_case cases[] = {
        { VEXO_TYPE_F16, 4096 + 17, 37, 1 }, { VEXO_TYPE_F16, 100, 64, 3 }, { VEXO_TYPE_F16, 257, 33, 17 },
        { VEXO_TYPE_F32, 4096 + 17, 37, 1 }, { VEXO_TYPE_F32, 100, 64, 3 }, { VEXO_TYPE_F32, 257, 33, 17 },
        { VEXO_TYPE_Q8_0, 4096 + 32*9, 37, 1 }, { VEXO_TYPE_Q8_0, 96, 64, 3 }, { VEXO_TYPE_Q8_0, 32*17, 33, 17 },
    };
    cpu_test::graph_runner runner;
    std::mt19937 rng(5);
    for (const mm_case & c : cases) {
        vexo_context_ptr ctx = cpu_test::new_data_context();
        vexo_tensor * a = vexo_new_tensor_2d(ctx.get(), c.type, c.k, c.m);
        vexo_tensor * b = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, c.k, c.n);
        for (int64_t r = 0; r < c.m; ++r) {
            const std::vector<float> row = make_floats(values::magnitudes, (int) c.k, rng, 10);
            char * dst = (char *) a->data + r*a->nb[1];
            if (c.type == VEXO_TYPE_F16) {
                vexo_fp32_to_fp16_row(row.data(), (vexo_fp16_t *) dst, c.k);
            } else if (c.type == VEXO_TYPE_Q8_0) {
                quantize_row_q8_0_ref(row.data(), (block_q8_0 *) dst, c.k);
            } else {
                memcpy(dst, row.data(), c.k*sizeof(float));
            }
        }
        const std::vector<float> act = make_floats(values::cancellations, (int) (c.k*c.n), rng, 10);
        memcpy(b->data, act.data(), act.size()*sizeof(float));
        vexo_tensor * d = vexo_mul_mat(ctx.get(), a, b);
        vexo_cgraph * graph = cpu_test::graph_of(ctx.get(), d);

        // the reference kernel on the activations converted as the engine does
        std::vector<float> expected(c.m*c.n);
        std::vector<vexo_fp16_t> col16(c.k);
        std::vector<block_q8_0> col8(c.k/32 + 1);
        for (int64_t j = 0; j < c.n; ++j) {
            const float * col = act.data() + j*c.k;
            for (int64_t i = 0; i < c.m; ++i) {
                const char * row = (const char *) a->data + i*a->nb[1];
                if (c.type == VEXO_TYPE_F16) {
                    vexo_fp32_to_fp16_row(col, col16.data(), c.k);
                    reference_kernels().dot_f16((int) c.k, &expected[j*c.m + i], 0, row, 0, col16.data(), 0, 1);
                } else if (c.type == VEXO_TYPE_Q8_0) {
                    quantize_row_q8_0_ref(col, col8.data(), c.k);
                    vexo_vec_dot_q8_0_of(VEXO_VEC_PATH_REFERENCE)((int) c.k, &expected[j*c.m + i], 0, row, 0, col8.data(), 0, 1);
                } else {
                    reference_kernels().dot_f32((int) c.k, &expected[j*c.m + i], 0, row, 0, col, 0, 1);
                }
            }
        }
        for (int nt : cpu_test::thread_counts()) {
            SCOPED_TRACE(std::string(vexo_type_name(c.type)) + " " + std::to_string(c.m) + "x" + std::to_string(c.k) + "x" +
                         std::to_string(c.n) + " threads " + std::to_string(nt));
            memset(d->data, 0xFF, vexo_nbytes(d));
            ASSERT_EQ(runner.compute(graph, nt), VEXO_STATUS_SUCCESS);
            const float * out = (const float *) d->data;
            for (int64_t i = 0; i < c.m*c.n; ++i) {
                ASSERT_TRUE(same_bits(expected[i], out[i])) << "output " << i;
            }
        }
    }
}

} // namespace
