// The vector paths of the f32, f16, bf16, q8_0, q4_0, q4_K and q6_K dot
// products and of the soft-max row kernel: every path this processor
// can run gives the reference path's bits, for the single dot products and
// their block forms (q4_0's and q8_0's included), over lengths with tails and values chosen to expose a
// different lane layout, reduction order or rounding (magnitudes far apart,
// cancellations, infinities, NaNs, subnormal halves, codes and scales at
// their limits); and MUL_MAT on one and
// several threads under the chosen path gives the reference kernel's bits for
// every output.
#include "cpu-test-util.h"
#include "vexo-cpu/vec.h"
#include "vexo-cpu/vexo-cpu-quants.h"
#include "vexo-quants.h"
#include "vexo-cpu.h"
#include "vexo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <utility>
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

// bf16 values of one kind; patterns are every bit pattern, NaNs, infinities
// and subnormals included, whose products overflow and underflow.
std::vector<vexo_bf16_t> make_bf16s(values kind, int n, std::mt19937 & rng) {
    std::vector<vexo_bf16_t> h(n);
    if (kind == values::patterns) {
        for (auto & x : h) {
            x.bits = (uint16_t) (rng() & 0xFFFF);
        }
        return h;
    }
    const std::vector<float> f = make_floats(kind, n, rng, 60);
    for (int i = 0; i < n; ++i) {
        h[i] = vexo_compute_fp32_to_bf16(f[i]);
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
    vexo_context_ptr ctx = cpu_test::new_data_context(1024); // fills the conversion table of the f16 tails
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
    vexo_context_ptr ctx = cpu_test::new_data_context(1024); // fills the conversion table of the f16 tails
    struct shape { int nr, nc; };
    // for bf16, rows in groups of eight (AVX-512) or four (AVX2): whole, partial and partial later groups
    const shape shapes[] = { { 1, 1 }, { 2, 1 }, { 3, 1 }, { 5, 1 }, { 16, 1 }, { 1, 2 }, { 3, 3 }, { 16, 4 }, { 7, 5 },
                             { 16, 16 }, { 8, 3 }, { 9, 1 }, { 12, 2 }, { 15, 1 } };
    const int block_lengths[] = { 1, 16, 31, 33, 64, 100, 257, 512, 513, 1024 + 76, 2048, 2048 + 96 + 5, 4096 + 17, 8192 + 33 };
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
                    expect_block(make_block<vexo_bf16_t>(n, sh.nr, sh.nc, [&](int m) { return make_bf16s(kind, m, rng); }),
                                 k.block_bf16, (vexo_vec_dot_t) vexo_vec_dot_bf16);
                }
            }
        }
    }
}

// bf16 rows whose double sums depend on the order of their additions: large
// products that cancel in pairs (+B at i, -B at i + 2) around small ones that
// the large partial sums partly round away, against a column of ones. Each
// row's float result is what survives the roundings, so any other order of the
// additions (a lane's elements taken out of turn, rows swapped between lanes)
// shows in its bits.
TEST(VecPaths, Bf16BlockFormsAddEachRowInIndexOrder) {
    if (wider_paths().empty()) {
        GTEST_SKIP() << "this processor runs the reference path only";
    }
    std::mt19937 rng(23);
    auto rows_of = [&](int n, int m) {
        std::vector<vexo_bf16_t> v(m, vexo_compute_fp32_to_bf16(0.0f));
        std::uniform_int_distribution<int> big(0, 127), small(0, 255), scale(0, 12);
        for (int base = 0; base + n <= m; base += n + 3) {
            for (int i = 0; i < n; ++i) {
                float f = std::ldexp(1.0f + (float) small(rng)/256.0f, scale(rng));
                if (i % 4 == 0 && i + 2 < n) {
                    f = std::ldexp(1.0f + (float) big(rng)/128.0f, 60);
                } else if (i % 4 == 2) {
                    f = -vexo_compute_bf16_to_fp32(v[base + i - 2]);
                }
                v[base + i] = vexo_compute_fp32_to_bf16(f);
            }
        }
        return v;
    };
    const int lengths[] = { 16, 31, 48, 100, 257, 4096 + 17 };
    for (vexo_vec_path path : wider_paths()) {
        const vexo_vec_kernels & k = *vexo_vec_kernels_of(path);
        for (int n : lengths) {
            for (int nr : { 1, 3, 4, 7, 8, 12, 16 }) {
                for (int nc : { 1, 3 }) {
                    SCOPED_TRACE(std::string(vexo_vec_path_name(path)) + " n=" + std::to_string(n) + " " +
                                 std::to_string(nr) + "x" + std::to_string(nc));
                    expect_block(make_block<vexo_bf16_t>(n, nr, nc, [&](int m) {
                                     return m == n ? std::vector<vexo_bf16_t>(n, vexo_compute_fp32_to_bf16(1.0f))
                                                   : rows_of(n, m);
                                 }),
                                 k.block_bf16, (vexo_vec_dot_t) vexo_vec_dot_bf16);
                }
            }
        }
    }
}

// ---- soft-max ---------------------------------------------------------------------------------

// Rows of soft-max inputs: ordinary spreads, spreads far enough below the
// maximum that the exponential takes its two-factor form or gives zero,
// masked (-inf) entries, a NaN, and a row that is -inf throughout.
std::vector<float> make_soft_max_row(int kind, int n, std::mt19937 & rng) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> x(n);
    for (int i = 0; i < n; ++i) {
        switch (kind) {
            case 0: x[i] = 8.0f*u(rng) - 4.0f; break;
            case 1: x[i] = -250.0f*u(rng); break;
            case 2: x[i] = rng() % 3 == 0 ? -INFINITY : 30.0f*u(rng); break;
            case 3: x[i] = i == n/2 ? NAN : u(rng); break;
            default: x[i] = -INFINITY; break;
        }
    }
    return x;
}

TEST(VecPaths, SoftMaxGivesTheReferenceBits) {
    if (wider_paths().empty()) {
        GTEST_SKIP() << "this processor runs the reference path only";
    }
    const int lengths[] = { 1, 3, 4, 15, 16, 17, 31, 32, 35, 64, 100, 512, 515, 1000 };
    std::mt19937 rng(5);
    for (vexo_vec_path path : wider_paths()) {
        const vexo_vec_kernels & k = *vexo_vec_kernels_of(path);
        for (int kind = 0; kind < 5; ++kind) {
            for (int n : lengths) {
                SCOPED_TRACE(std::string(vexo_vec_path_name(path)) + " kind " + std::to_string(kind) + " n=" + std::to_string(n));
                const std::vector<float> x = make_soft_max_row(kind, n, rng);
                float max = -INFINITY;
                for (float v : x) {
                    max = std::max(max, v);
                }
                std::vector<float> want(n), got(n);
                const double want_sum = reference_kernels().soft_max(n, want.data(), x.data(), max);
                const double got_sum = k.soft_max(n, got.data(), x.data(), max);
                for (int i = 0; i < n; ++i) {
                    ASSERT_TRUE(same_bits(want[i], got[i])) << "value " << i << " of x " << x[i];
                }
                if (!(std::isnan(want_sum) && std::isnan(got_sum))) {
                    uint64_t a, b;
                    memcpy(&a, &want_sum, sizeof(a));
                    memcpy(&b, &got_sum, sizeof(b));
                    EXPECT_EQ(a, b) << "sums " << want_sum << " and " << got_sum;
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

// ---- q4_0, q4_K and q6_K ----------------------------------------------------------------------

// How the blocks of a quantized row are filled: random codes with normal
// scales, random codes with scales of any bits (NaNs, infinities and
// subnormals included), or every code, sub-block scale and minimum at one of
// its limits with scales of 0, the largest and the smallest magnitudes.
enum class fill { random, patterns, extremes };

const char * fill_name(fill f) {
    switch (f) {
        case fill::random:   return "random";
        case fill::patterns: return "patterns";
        case fill::extremes: return "extremes";
    }
    return "?";
}

uint16_t pick_half(fill f, std::mt19937 & rng) {
    switch (f) {
        case fill::random:
            return vexo_compute_fp32_to_fp16(std::ldexp((rng() & 1 ? 1.0f : -1.0f)*(1.0f + (float) (rng() % 1000)*1e-3f),
                                                        (int) (rng() % 30) - 20));
        case fill::patterns:
            return (uint16_t) rng();
        case fill::extremes: {
            // zero, the largest, the smallest subnormal and normal, one; both signs
            const uint16_t h[] = { 0x0000, 0x7BFF, 0x0001, 0x0400, 0x3C00 };
            return (uint16_t) (h[rng() % 5] | (rng() & 1 ? 0x8000 : 0));
        }
    }
    return 0;
}

void set_half(vexo_half & dst, uint16_t h) {
    memcpy(&dst, &h, sizeof(h));
}

// Code bytes: random, or per block all at one extreme (0x00, 0xFF: every
// field 0 or all ones) or alternating nibbles (0x0F, 0xF0).
void fill_codes(uint8_t * p, size_t n, fill f, std::mt19937 & rng) {
    if (f != fill::extremes) {
        for (size_t i = 0; i < n; ++i) {
            p[i] = (uint8_t) rng();
        }
        return;
    }
    const uint8_t v[] = { 0x00, 0xFF, 0x0F, 0xF0 };
    memset(p, v[rng() % 4], n);
}

// A row of nb weight blocks of a type, as bytes.
std::vector<uint8_t> make_weights(vexo_type type, int nb, fill f, std::mt19937 & rng) {
    std::vector<uint8_t> row(vexo_type_size(type)*nb);
    for (int i = 0; i < nb; ++i) {
        uint8_t * b = row.data() + vexo_type_size(type)*i;
        switch (type) {
            case VEXO_TYPE_Q4_0: {
                block_q4_0 & x = *(block_q4_0 *) b;
                fill_codes(x.qs, sizeof(x.qs), f, rng);
                set_half(x.d, pick_half(f, rng));
                break;
            }
            case VEXO_TYPE_Q4_K: {
                // scale and minimum codes all 0 or all 63 (0x00 / 0xFF bytes) under extremes
                block_q4_K & x = *(block_q4_K *) b;
                fill_codes(x.qs, sizeof(x.qs), f, rng);
                if (f == fill::extremes) {
                    memset(x.scales, rng() & 1 ? 0xFF : 0x00, sizeof(x.scales));
                } else {
                    fill_codes(x.scales, sizeof(x.scales), f, rng);
                }
                set_half(x.d, pick_half(f, rng));
                set_half(x.dmin, pick_half(f, rng));
                break;
            }
            case VEXO_TYPE_Q6_K: {
                block_q6_K & x = *(block_q6_K *) b;
                fill_codes(x.ql, sizeof(x.ql), f, rng);
                fill_codes(x.qh, sizeof(x.qh), f, rng);
                for (auto & sc : x.scales) {
                    const int8_t lim[] = { -128, 127, 0, -1 };
                    sc = f == fill::extremes ? lim[rng() % 4] : (int8_t) rng();
                }
                set_half(x.d, pick_half(f, rng));
                break;
            }
            default:
                ADD_FAILURE() << "no weights of type " << vexo_type_name(type);
        }
    }
    return row;
}

// Activation codes: -128 and 127 frequent, or under extremes all one of them.
int8_t activation_code(fill f, int8_t block_extreme, std::mt19937 & rng) {
    if (f == fill::extremes) {
        return block_extreme;
    }
    const uint32_t r = rng();
    return (int8_t) (r % 5 == 0 ? (r & 8 ? 127 : -128) : (int) (r >> 8) % 256 - 128);
}

// A row of nb activation blocks (q8_0 or q8_K, with consistent sums).
std::vector<uint8_t> make_activations(vexo_type type, int nb, fill f, std::mt19937 & rng) {
    std::vector<uint8_t> row(vexo_type_size(type)*nb);
    for (int i = 0; i < nb; ++i) {
        uint8_t * b = row.data() + vexo_type_size(type)*i;
        const int8_t extreme = rng() & 1 ? 127 : -128;
        if (type == VEXO_TYPE_Q8_0) {
            block_q8_0 & y = *(block_q8_0 *) b;
            for (auto & q : y.qs) {
                q = activation_code(f, extreme, rng);
            }
            set_half(y.d, pick_half(f, rng));
            continue;
        }
        block_q8_K & y = *(block_q8_K *) b;
        for (auto & q : y.qs) {
            q = activation_code(f, extreme, rng);
        }
        for (int j = 0; j < 16; ++j) {
            int sum = 0;
            for (int e = 0; e < 16; ++e) {
                sum += y.qs[16*j + e];
            }
            y.bsums[j] = (int16_t) sum;
        }
        if (f == fill::patterns) {
            const uint32_t bits = rng();
            memcpy(&y.d, &bits, sizeof(bits));
        } else if (f == fill::extremes) {
            const float d[] = { 0.0f, 3.4028235e38f, 1e-45f, 1.17549435e-38f, 1.0f };
            y.d = d[rng() % 5]*(rng() & 1 ? 1.0f : -1.0f);
        } else {
            y.d = std::ldexp(1.0f + (float) (rng() % 1000)*1e-3f, (int) (rng() % 20) - 20);
        }
    }
    return row;
}

// Every wider kernel against the reference kernel of its type, bit for bit,
// over block counts around the pairs of q4_0 and the one-column segment, row
// lengths with values past the last whole block (never read), and each fill.
TEST(VecPaths, QuantDotProductsGiveTheReferenceBits) {
    if (wider_paths().empty()) {
        GTEST_SKIP() << "this processor runs the reference path only";
    }
    vexo_context_ptr ctx = cpu_test::new_data_context(1024); // fills the conversion table
    struct quant_case { vexo_type type; std::vector<int> block_counts; };
    const quant_case cases[] = {
        { VEXO_TYPE_Q4_0, { 0, 1, 2, 3, 7, 8, 9, 16, 17, 31, 33, 100, 4096/32 + 5 } },
        { VEXO_TYPE_Q4_K, { 0, 1, 2, 3, 7, 8, 9, 31, 33, 43 } },
        { VEXO_TYPE_Q6_K, { 0, 1, 2, 3, 7, 8, 9, 31, 33, 43 } },
    };
    std::mt19937 rng(17);
    for (const quant_case & c : cases) {
        const vexo_type act = vexo_get_type_traits_cpu(c.type)->vec_dot_type;
        const int64_t qk = vexo_blck_size(c.type);
        const vexo_vec_dot_t ref = vexo_vec_dot_quant_of(c.type, VEXO_VEC_PATH_REFERENCE);
        ASSERT_NE(ref, nullptr);
        for (vexo_vec_path path : wider_paths()) {
            const vexo_vec_dot_t dot = vexo_vec_dot_quant_of(c.type, path);
            ASSERT_NE(dot, nullptr);
            for (fill f : { fill::random, fill::patterns, fill::extremes }) {
                for (int nb : c.block_counts) {
                    for (int rep = 0; rep < 6; ++rep) {
                        SCOPED_TRACE(std::string(vexo_type_name(c.type)) + " " + vexo_vec_path_name(path) + " " +
                                     fill_name(f) + " blocks " + std::to_string(nb) + " rep " + std::to_string(rep));
                        const std::vector<uint8_t> x = make_weights(c.type, nb, f, rng);
                        const std::vector<uint8_t> y = make_activations(act, nb, f, rng);
                        const int n = (int) (nb*qk + (rep % 2 ? qk - 1 : 0));
                        float a = 1, b = 2;
                        ref(n, &a, 0, x.data(), 0, y.data(), 0, 1);
                        dot(n, &b, 0, x.data(), 0, y.data(), 0, 1);
                        ASSERT_TRUE(same_bits(a, b));
                    }
                }
            }
        }
    }
}

// The block forms of q4_0 and q8_0 (rows in groups against one column at a
// time) and of q4_K and q6_K (every row against all columns) against the reference
// kernel row by row: every result of nr rows by nc columns, bit for bit, over
// block counts around q4_0's pairs and runs and q8_0's runs of sixteen, with
// contiguous and padded rows, and scales of every kind (specials: NaN -
// signalling and quiet -, infinities, zeros and subnormals among normal
// ones). Slots of the result block outside nr x nc stay as they were.
TEST(VecPaths, QuantBlockFormsGiveTheReferenceBits) {
    vexo_context_ptr ctx = cpu_test::new_data_context(1024); // fills the conversion table
    const uint16_t specials[] = { 0x7C00, 0xFC00, 0x7E00, 0x7D00, 0xFE01, 0x0000, 0x8000, 0x0001, 0x83FF };
    const uint32_t float_specials[] = { 0x7FC00000u, 0x7FA00000u, 0xFF800000u, 0x7F800000u, 0x80000000u, 0x00000001u, 0x807FFFFFu };
    const int block_counts[] = { 0, 1, 2, 3, 16, 17, 33, 64 + 1, 512 + 1, 512 + 9 };
    // q4_K's form puts all columns of a block side by side: up to a whole block of them
    constexpr int NCOLS = VEXO_VEC_DOT_BLOCK;
    enum class scales { random, patterns, extremes, specials };
    const char * scales_names[] = { "random", "patterns", "extremes", "specials" };
    std::mt19937 rng(23);
    int forms = 0;
    for (vexo_type type : { VEXO_TYPE_Q4_0, VEXO_TYPE_Q8_0, VEXO_TYPE_Q4_K, VEXO_TYPE_Q6_K }) {
        const vexo_vec_dot_t ref = vexo_vec_dot_quant_of(type, VEXO_VEC_PATH_REFERENCE);
        const vexo_type act = vexo_get_type_traits_cpu(type)->vec_dot_type;
        const int qk = (int) vexo_blck_size(type);
        EXPECT_EQ(vexo_vec_dot_quant_block_of(type, VEXO_VEC_PATH_REFERENCE), nullptr);
        // the form each path takes, and every instruction set's form this
        // processor can run (a path takes the widest one only)
        std::vector<std::pair<std::string, vexo_vec_dot_block_t>> candidates;
        for (int p = 0; p < VEXO_VEC_PATH_COUNT; ++p) {
            candidates.emplace_back(vexo_vec_path_name((vexo_vec_path) p), vexo_vec_dot_quant_block_of(type, (vexo_vec_path) p));
        }
        if (vexo_vec_path_available(VEXO_VEC_PATH_AVX2)) {
            candidates.emplace_back("avx2 form", vexo_vec_dot_quant_block_avx2(type));
        }
        if (vexo_vec_path_available(VEXO_VEC_PATH_AVX512) && __builtin_cpu_supports("avx512bw")) {
            candidates.emplace_back("avx512bw form", vexo_vec_dot_quant_block_avx512(type));
            if (__builtin_cpu_supports("avx512vnni")) {
                candidates.emplace_back("vnni form", vexo_vec_dot_quant_block_vnni(type));
            }
        }
        std::vector<vexo_vec_dot_block_t> seen;
        for (const auto & [form, block] : candidates) {
            if (block == nullptr || std::find(seen.begin(), seen.end(), block) != seen.end()) {
                continue;
            }
            seen.push_back(block);
            ++forms;
            for (scales sc : { scales::random, scales::patterns, scales::extremes, scales::specials }) {
                const fill f = sc == scales::patterns ? fill::patterns : sc == scales::extremes ? fill::extremes : fill::random;
                for (int nb : block_counts) {
                    // the long columns around the longest one-column form that prepares the column
                    const bool long_column = nb > 64 + 1;
                    if (long_column && type != VEXO_TYPE_Q4_0 && type != VEXO_TYPE_Q8_0) {
                        continue;
                    }
                    for (int rep = 0; rep < 2; ++rep) {
                        SCOPED_TRACE(std::string(vexo_type_name(type)) + " " + form + " " +
                                     scales_names[(int) sc] + " blocks " + std::to_string(nb) + " rep " + std::to_string(rep));
                        const size_t bsize = vexo_type_size(type);
                        // odd repetitions: rows apart by more than their length, off 4-byte
                        // boundaries where the block allows it (q4_K's scales are a 4-byte pair)
                        const size_t bx = bsize*nb + (rep % 2 ? bsize + (type == VEXO_TYPE_Q4_K ? 4 : 2) : 0);
                        std::vector<uint8_t> rows(bx*VEXO_VEC_DOT_BLOCK + bsize);
                        std::vector<std::vector<uint8_t>> cols;
                        for (int r = 0; r < VEXO_VEC_DOT_BLOCK; ++r) {
                            const std::vector<uint8_t> w = type == VEXO_TYPE_Q8_0 ? make_activations(type, nb, f, rng)
                                                                                   : make_weights(type, nb, f, rng);
                            std::copy(w.begin(), w.end(), rows.begin() + r*bx);
                        }
                        for (int c = 0; c < NCOLS; ++c) {
                            cols.push_back(make_activations(act, nb, f, rng));
                        }
                        if (sc == scales::specials) {
                            // a third of the scales of both sides (the half scales lead each
                            // block but q6_K's; q4_K also has dmin; q8_K's d is a float)
                            auto spoil = [&](uint8_t * row, vexo_type t) {
                                for (int i = 0; i < nb; ++i) {
                                    uint8_t * b = row + vexo_type_size(t)*i + (t == VEXO_TYPE_Q6_K ? offsetof(block_q6_K, d) : 0);
                                    if (t == VEXO_TYPE_Q8_K) {
                                        if (rng() % 3 == 0) {
                                            memcpy(b, &float_specials[rng() % 7], sizeof(float));
                                        }
                                        continue;
                                    }
                                    for (int h = 0; h < (t == VEXO_TYPE_Q4_K ? 2 : 1); ++h) {
                                        if (rng() % 3 == 0) {
                                            memcpy(b + 2*h, &specials[rng() % 9], sizeof(uint16_t));
                                        }
                                    }
                                }
                            };
                            for (int r = 0; r < VEXO_VEC_DOT_BLOCK; ++r) {
                                spoil(rows.data() + r*bx, type);
                            }
                            for (auto & col : cols) {
                                spoil(col.data(), act);
                            }
                        }
                        const int n = nb*qk + (rep % 2 ? 17 : 0);
                        float expected[NCOLS][VEXO_VEC_DOT_BLOCK];
                        for (int c = 0; c < NCOLS; ++c) {
                            for (int r = 0; r < VEXO_VEC_DOT_BLOCK; ++r) {
                                ref(n, &expected[c][r], 0, rows.data() + r*bx, 0, cols[c].data(), 0, 1);
                            }
                        }
                        const void * ys[NCOLS];
                        for (int c = 0; c < NCOLS; ++c) {
                            ys[c] = cols[c].data();
                        }
                        for (int nc : { 1, 2, 3, 7, 15, NCOLS }) {
                            if (long_column && nc > 2) {
                                break;
                            }
                            for (int nr = 1; nr <= VEXO_VEC_DOT_BLOCK; ++nr) {
                                float out[VEXO_VEC_DOT_BLOCK*VEXO_VEC_DOT_BLOCK];
                                std::fill(std::begin(out), std::end(out), -7.0f);
                                block(n, out, rows.data(), bx, nr, ys, nc);
                                for (int c = 0; c < VEXO_VEC_DOT_BLOCK; ++c) {
                                    for (int r = 0; r < VEXO_VEC_DOT_BLOCK; ++r) {
                                        const float want = c < nc && r < nr ? expected[c][r] : -7.0f;
                                        ASSERT_TRUE(same_bits(want, out[c*VEXO_VEC_DOT_BLOCK + r]))
                                            << "row " << r << " column " << c << " of " << nr << "x" << nc;
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    // every wider path has q8_0's (AVX2 or VNNI)
    for (vexo_vec_path path : wider_paths()) {
        EXPECT_NE(vexo_vec_dot_quant_block_of(VEXO_TYPE_Q8_0, path), nullptr) << vexo_vec_path_name(path);
    }
    if (forms == 0) {
        GTEST_SKIP() << "this processor has no block form of q4_0 or q8_0";
    }
}

// The kernels of the type table call the chosen path.
TEST(VecPaths, TypeTableCallsTheChosenPath) {
    vexo_context_ptr ctx = cpu_test::new_data_context(1024);
    std::mt19937 rng(19);
    for (vexo_type type : { VEXO_TYPE_Q4_0, VEXO_TYPE_Q4_K, VEXO_TYPE_Q6_K, VEXO_TYPE_Q8_0 }) {
        SCOPED_TRACE(vexo_type_name(type));
        const vexo_type_traits_cpu * traits = vexo_get_type_traits_cpu(type);
        const int nb = 9;
        std::vector<uint8_t> x;
        if (type == VEXO_TYPE_Q8_0) {
            x = make_activations(type, nb, fill::random, rng);
        } else {
            x = make_weights(type, nb, fill::random, rng);
        }
        const std::vector<uint8_t> y = make_activations(traits->vec_dot_type, nb, fill::random, rng);
        const int n = (int) (nb*vexo_blck_size(type));
        float a = 1, b = 2;
        vexo_vec_dot_quant_of(type, vexo_vec_path_active())(n, &a, 0, x.data(), 0, y.data(), 0, 1);
        traits->vec_dot(n, &b, 0, x.data(), 0, y.data(), 0, 1);
        EXPECT_TRUE(same_bits(a, b));
        // the products take the chosen path's block form, none on the reference path
        if (type == VEXO_TYPE_Q4_0 || type == VEXO_TYPE_Q8_0) {
            EXPECT_EQ(vexo_vec_dot_block_of(traits->vec_dot), vexo_vec_dot_quant_block_of(type, vexo_vec_path_active()));
            if (vexo_vec_path_active() == VEXO_VEC_PATH_REFERENCE) {
                EXPECT_EQ(vexo_vec_dot_block_of(traits->vec_dot), nullptr);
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
        { VEXO_TYPE_Q4_0, 4096 + 32*9, 37, 1 }, { VEXO_TYPE_Q4_0, 96, 64, 3 }, { VEXO_TYPE_Q4_0, 32*17, 33, 17 },
        // rows in groups with some left over per worker, odd block counts, a run of sixteen and a tail
        { VEXO_TYPE_Q4_0, 32*65, 67, 1 }, { VEXO_TYPE_Q4_0, 32*33, 70, 2 },
        { VEXO_TYPE_Q8_0, 32*(32 + 3), 67, 1 }, { VEXO_TYPE_Q8_0, 32*17, 70, 2 },
        { VEXO_TYPE_Q4_K, 4096 + 256*3, 37, 1 }, { VEXO_TYPE_Q4_K, 256, 64, 3 }, { VEXO_TYPE_Q4_K, 256*5, 33, 17 },
        { VEXO_TYPE_Q6_K, 4096 + 256*3, 37, 1 }, { VEXO_TYPE_Q6_K, 256, 64, 3 }, { VEXO_TYPE_Q6_K, 256*5, 33, 17 },
        { VEXO_TYPE_BF16, 4096 + 17, 37, 1 }, { VEXO_TYPE_BF16, 100, 64, 3 }, { VEXO_TYPE_BF16, 257, 33, 17 },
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
            } else if (c.type != VEXO_TYPE_F32) {
                vexo_get_type_traits_cpu(c.type)->from_float(row.data(), dst, c.k);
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
        const vexo_type act_type = vexo_get_type_traits_cpu(c.type)->vec_dot_type;
        std::vector<uint8_t> colq(vexo_row_size(act_type, c.k));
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
                } else if (c.type != VEXO_TYPE_F32) {
                    // bf16 has one kernel on every path: the sequential double sum
                    const vexo_vec_dot_t ref = c.type == VEXO_TYPE_BF16 ? (vexo_vec_dot_t) vexo_vec_dot_bf16
                                                                        : vexo_vec_dot_quant_of(c.type, VEXO_VEC_PATH_REFERENCE);
                    vexo_get_type_traits_cpu(act_type)->from_float(col, colq.data(), c.k);
                    ref((int) c.k, &expected[j*c.m + i], 0, row, 0, colq.data(), 0, 1);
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
