// The conversions of activations on every vector path this processor can
// run give the bytes of the scalar conversion: single to half precision over
// every half value, its neighbours and the midpoints between halves (ties),
// the specials (zeros, infinities, NaNs of several payloads, subnormals, the
// overflow threshold), and single precision to q8_0 blocks whose products land
// on exact halves, hold NaNs, infinities, zeros or tiny and huge scales. Both
// over lengths with tails, and through the CPU type table.
#include "cpu-test-util.h"
#include "vexo-cpu/convert-avx.h"
#include "vexo-cpu/vec.h"
#include "vexo-quants.h"
#include "vexo-cpu.h"
#include "vexo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

float from_bits(uint32_t u) {
    float f;
    memcpy(&f, &u, sizeof(f));
    return f;
}

std::vector<vexo_vec_path> paths() {
    std::vector<vexo_vec_path> p;
    for (int i = 0; i < VEXO_VEC_PATH_COUNT; ++i) {
        if (vexo_vec_path_available((vexo_vec_path) i)) {
            p.push_back((vexo_vec_path) i);
        }
    }
    return p;
}

// Every half value as a float, one float step either side of it, and the
// midpoint to the next half up (a tie, for finite halves below the largest);
// then the specials.
std::vector<float> half_inputs() {
    std::vector<float> x;
    for (uint32_t h = 0; h < 65536; ++h) {
        const float f = cpu_test::float_of(cpu_test::ref_widen(VEXO_TYPE_F16, h));
        if (std::isnan(f)) {
            continue;
        }
        x.push_back(f);
        x.push_back(std::nextafter(f, std::numeric_limits<float>::infinity()));
        x.push_back(std::nextafter(f, -std::numeric_limits<float>::infinity()));
        if ((h & 0x7FFF) < 0x7BFF) {
            const float g = cpu_test::float_of(cpu_test::ref_widen(VEXO_TYPE_F16, h + 1));
            x.push_back((float) (((double) f + (double) g) / 2.0));
        }
    }
    const uint32_t specials[] = {
        0x00000000, 0x80000000, 0x7F800000, 0xFF800000,             // zeros, infinities
        0x7FC00000, 0xFFC00000, 0x7F800001, 0xFF800001, 0x7FBFFFFF, // NaNs, quiet and signalling
        0x7FC01234, 0xFFFFFFFF, 0x7FFFE000, 0x7F802000,
        0x00000001, 0x80000001, 0x007FFFFF, 0x00800000,             // single subnormals, smallest normal
        0x477FE000, 0x477FEFFF, 0x477FF000, 0x477FF001,             // 65504 and the overflow threshold 65520
        0x33000000, 0x33000001, 0x32FFFFFF, 0xB3000000,             // half of the smallest half subnormal
        0x7F7FFFFF, 0xFF7FFFFF,
    };
    for (uint32_t u : specials) {
        x.push_back(from_bits(u));
    }
    std::mt19937 rng(11);
    for (int i = 0; i < 20000; ++i) {
        x.push_back(from_bits((uint32_t) rng()));
    }
    return x;
}

TEST(ConvertPaths, HalfPrecisionGivesTheScalarBytes) {
    const std::vector<float> x = half_inputs();
    std::vector<vexo_fp16_t> want(x.size());
    vexo_fp32_to_fp16_row(x.data(), want.data(), (int64_t) x.size());
    for (vexo_vec_path path : paths()) {
        SCOPED_TRACE(vexo_vec_path_name(path));
        const vexo_fp32_to_fp16_row_t convert = vexo_cpu_fp32_to_fp16_row_of(path);
        ASSERT_NE(convert, nullptr);
        std::vector<vexo_fp16_t> got(x.size(), 0xA5A5);
        convert(x.data(), got.data(), (int64_t) x.size());
        for (size_t i = 0; i < x.size(); ++i) {
            ASSERT_EQ(got[i], want[i]) << "input bits 0x" << std::hex << cpu_test::bits_of(x[i]);
        }
        // short rows and tails, from every offset of a vector
        const size_t base = x.size() / 2;
        for (int64_t off = 0; off < 17; ++off) {
            for (int64_t n = 0; n < 40; ++n) {
                std::vector<vexo_fp16_t> part(n + 1, 0xA5A5);
                convert(x.data() + base + off, part.data(), n);
                for (int64_t i = 0; i < n; ++i) {
                    ASSERT_EQ(part[i], want[base + off + i]) << "offset " << off << ", length " << n;
                }
                ASSERT_EQ(part[n], 0xA5A5) << "written past the row, length " << n;
            }
        }
    }
}

// Blocks of 32 that expose the rounding of the codes, the scale and the
// special values, in runs of eight a vector path may take together: first
// the blocks whose scale and reciprocal are finite, then those with an
// infinite one, then the blocks with a NaN.
std::vector<std::vector<float>> q8_0_blocks() {
    std::vector<std::vector<float>> blocks, infinite, with_nan;
    std::mt19937 rng(12);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    auto random_block = [&](float scale) {
        std::vector<float> b(32);
        for (float & v : b) v = normal(rng) * scale;
        return b;
    };
    // amax 127 gives scale 1, so x.5 lands on a tie: away from zero; every
    // tie from 0.5 to 126.5 of both signs, and the floats just below and
    // above each
    for (int base = 0; base < 127; base += 31) {
        std::vector<float> ties(32);
        for (int j = 1; j < 32; ++j) {
            ties[j] = (float) std::min(base + j - 1, 126) + 0.5f;
            ties[j] = (j % 2) ? ties[j] : -ties[j];
        }
        ties[0] = 127.0f;
        blocks.push_back(ties);
        std::vector<float> below = ties, above = ties;
        for (int j = 1; j < 32; ++j) {
            below[j] = std::nextafter(ties[j], 0.0f);
            above[j] = std::nextafter(ties[j], ties[j] * 2.0f);
        }
        blocks.push_back(below);
        blocks.push_back(above);
    }
    blocks.push_back(std::vector<float>(32, 0.0f));
    blocks.push_back(std::vector<float>(32, -0.0f));
    // a subnormal scale whose reciprocal is finite
    std::vector<float> subnormal_scale = random_block(1.0f);
    for (float & v : subnormal_scale) v *= 2e-37f;
    subnormal_scale[11] = 6.35e-37f;
    blocks.push_back(subnormal_scale);
    std::vector<float> huge(32, std::numeric_limits<float>::max());
    huge[3] = -huge[3];
    huge[4] = 1.0f;
    blocks.push_back(huge);
    for (float scale : { 1e-30f, 1e-8f, 0.02f, 1.0f, 300.0f, 1e30f }) {
        for (int i = 0; i < 8; ++i) {
            blocks.push_back(random_block(scale));
        }
    }
    // a subnormal largest magnitude: its reciprocal scale is infinite
    std::vector<float> tiny(32, 0.0f);
    tiny[5] = 1e-44f;
    tiny[9] = -3e-45f;
    infinite.push_back(tiny);
    // infinities and NaNs at several places, alone and together
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int pos : { 0, 7, 16, 31 }) {
        std::vector<float> b = random_block(2.0f);
        b[pos] = inf;
        infinite.push_back(b);
        b[(pos + 3) % 32] = -inf;
        infinite.push_back(b);
        std::vector<float> c = random_block(2.0f);
        c[pos] = nan;
        with_nan.push_back(c);
        c[(pos + 11) % 32] = inf;
        with_nan.push_back(c);
    }
    // runs of eight with one block of an infinite scale, or one with a NaN,
    // among seven of finite scales
    for (int i = 0; i < 8; ++i) {
        infinite.push_back(i == 2 ? infinite[0] : blocks[i]);
    }
    for (int i = 0; i < 8; ++i) {
        with_nan.push_back(i == 5 ? with_nan[0] : blocks[i]);
    }
    blocks.insert(blocks.end(), infinite.begin(), infinite.end());
    blocks.insert(blocks.end(), with_nan.begin(), with_nan.end());
    return blocks;
}

// Converts x on every path the machine has into blocks of B (each of
// per_block values) and checks every block against the scalar conversion's,
// and that nothing is written past the row.
template <typename B>
void expect_scalar_blocks(const std::vector<float> & x, int64_t per_block, void (*ref)(const float *, B *, int64_t),
                          vexo_from_float_t (*of)(vexo_vec_path)) {
    const int64_t nb = (int64_t) x.size() / per_block;
    std::vector<B> want(nb);
    ref(x.data(), want.data(), (int64_t) x.size());
    for (vexo_vec_path path : paths()) {
        SCOPED_TRACE(vexo_vec_path_name(path));
        const vexo_from_float_t convert = of(path);
        ASSERT_NE(convert, nullptr);
        std::vector<B> got(nb + 1);
        memset(got.data(), 0xA5, got.size() * sizeof(B));
        convert(x.data(), got.data(), (int64_t) x.size());
        for (int64_t i = 0; i < nb; ++i) {
            ASSERT_EQ(memcmp(&got[i], &want[i], sizeof(B)), 0) << "block " << i;
        }
        const uint8_t * after = (const uint8_t *) &got[nb];
        for (size_t k = 0; k < sizeof(B); ++k) {
            ASSERT_EQ(after[k], 0xA5) << "written past the row";
        }
    }
}

TEST(ConvertPaths, Q8_0GivesTheScalarBytes) {
    std::vector<float> x;
    for (const auto & b : q8_0_blocks()) {
        x.insert(x.end(), b.begin(), b.end());
    }
    expect_scalar_blocks<block_q8_0>(x, 32, quantize_row_q8_0_ref, vexo_cpu_quantize_row_q8_0_of);
    // rows of one to seventeen blocks from an offset that is not a vector's
    for (vexo_vec_path path : paths()) {
        SCOPED_TRACE(vexo_vec_path_name(path));
        for (int64_t n = 1; n <= 17; ++n) {
            std::vector<block_q8_0> part(n), ref(n);
            vexo_cpu_quantize_row_q8_0_of(path)(x.data() + 32 + 5, part.data(), 32 * n);
            quantize_row_q8_0_ref(x.data() + 32 + 5, ref.data(), 32 * n);
            ASSERT_EQ(memcmp(part.data(), ref.data(), n * sizeof(block_q8_0)), 0) << n << " blocks";
        }
    }
}

// Blocks of 256 for q8_K: random values at several scales; every tie of the
// codes (amax 127 makes the scale -1) and the floats beside each; the first
// of two largest magnitudes of either sign deciding the scale's sign; NaNs,
// which never make the largest magnitude and give 0; infinities, whose zero
// scale makes every code 0; all zeros; a subnormal and a huge largest
// magnitude.
std::vector<float> q8_K_values() {
    std::mt19937 rng(14);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::vector<float>> blocks;
    for (float scale : { 1e-30f, 0.02f, 1.0f, 300.0f, 1e30f }) {
        std::vector<float> b(256);
        for (float & v : b) v = normal(rng) * scale;
        blocks.push_back(b);
    }
    std::vector<float> ties(256), below(256), above(256);
    for (int j = 0; j < 256; ++j) {
        const float t = (float) (j % 127) + 0.5f;
        ties[j] = j % 2 ? t : -t;
        below[j] = std::nextafter(ties[j], 0.0f);
        above[j] = std::nextafter(ties[j], 2.0f * ties[j]);
    }
    for (auto * b : { &ties, &below, &above }) {
        (*b)[200] = 127.0f;
        blocks.push_back(*b);
    }
    for (float first : { 5.0f, -5.0f }) {
        for (int second : { 19, 90 }) { // beside the first, and far from it
            std::vector<float> b(256);
            for (float & v : b) v = normal(rng);
            b[17] = first;
            b[second] = -first;
            blocks.push_back(b);
        }
    }
    std::vector<float> with_nan = blocks[2];
    with_nan[0] = nan;
    with_nan[100] = nan;
    blocks.push_back(with_nan);
    blocks.push_back(std::vector<float>(256, nan));
    std::vector<float> with_inf = blocks[2];
    with_inf[40] = -inf;
    blocks.push_back(with_inf);
    blocks.push_back(std::vector<float>(256, 0.0f));
    std::vector<float> tiny(256, 0.0f);
    tiny[3] = 3e-45f;
    tiny[250] = -1e-44f;
    blocks.push_back(tiny);
    std::vector<float> huge(256, 1.0f);
    huge[128] = -std::numeric_limits<float>::max();
    blocks.push_back(huge);
    std::vector<float> x;
    for (const auto & b : blocks) {
        x.insert(x.end(), b.begin(), b.end());
    }
    return x;
}

TEST(ConvertPaths, Q8_KGivesTheScalarBytes) {
    expect_scalar_blocks<block_q8_K>(q8_K_values(), 256, quantize_row_q8_K_ref, vexo_cpu_quantize_row_q8_K_of);
}

// The type table converts activations on the chosen path.
TEST(ConvertPaths, TypeTableConvertsOnTheChosenPath) {
    const vexo_vec_path active = vexo_vec_path_active();
    std::mt19937 rng(13);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    std::vector<float> x(32 * 7);
    for (float & v : x) v = normal(rng);

    std::vector<vexo_fp16_t> h_table(x.size()), h_path(x.size());
    vexo_get_type_traits_cpu(VEXO_TYPE_F16)->from_float(x.data(), h_table.data(), (int64_t) x.size());
    vexo_cpu_fp32_to_fp16_row_of(active)(x.data(), h_path.data(), (int64_t) x.size());
    EXPECT_EQ(h_table, h_path);

    std::vector<block_q8_0> q_table(7), q_path(7);
    vexo_get_type_traits_cpu(VEXO_TYPE_Q8_0)->from_float(x.data(), q_table.data(), (int64_t) x.size());
    vexo_cpu_quantize_row_q8_0_of(active)(x.data(), q_path.data(), (int64_t) x.size());
    EXPECT_EQ(memcmp(q_table.data(), q_path.data(), sizeof(block_q8_0) * 7), 0);

    std::vector<float> xk(256 * 2);
    for (float & v : xk) v = normal(rng);
    std::vector<block_q8_K> k_table(2), k_path(2);
    vexo_get_type_traits_cpu(VEXO_TYPE_Q8_K)->from_float(xk.data(), k_table.data(), (int64_t) xk.size());
    vexo_cpu_quantize_row_q8_K_of(active)(xk.data(), k_path.data(), (int64_t) xk.size());
    EXPECT_EQ(memcmp(k_table.data(), k_path.data(), sizeof(block_q8_K) * 2), 0);
}

} // namespace
