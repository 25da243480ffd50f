// The CPU kernels of the IQ types: every dot product against the product of
// the dequantized rows in double precision, the worked values, the vector
// forms of the iq4 kernels against their scalar renderings bit for bit, the
// conversions from floats, and the lattice kernels' refusal without a grid
// (their computation is checked against stand-in grids).
#include "support/death-test.h"
#include "support/iq-fixtures.h"
#include "vexo-cpu/vexo-cpu-quants-iq.h"
#include "vexo-quants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using iq_test::grids;
using iq_test::q8_0_blocks;
using iq_test::q8_K_blocks;
using iq_test::random_blocks;
using iq_test::values_of;

const vexo_half HALF_ONE = 0x3c00;

class IqKernelTest : public testing::Test {
protected:
    static void SetUpTestSuite() { iq_test::init_half_table(); }
};

// One weight type: its block size, where its half scale is, how its row is
// dequantized and its dot product with q8_K (or q8_0) activations.
struct kind {
    const char * name;
    int          block;        // values per block
    size_t       size;         // bytes per block
    int          scale_offset; // byte offset of the half scale; -1: iq1_m
    bool         q8_0;         // activations are q8_0 rather than q8_K
    std::function<void(const void *, float *, int64_t)>            dequantize;
    std::function<void(int, float *, const void *, const void *)> dot;
};

std::vector<kind> kinds(const grids & g) {
    return {
        { "iq4_nl", QK4_NL, sizeof(block_iq4_nl), 0, true,
          [](const void * x, float * y, int64_t k) { dequantize_row_iq4_nl((const block_iq4_nl *) x, y, k); },
          [](int n, float * s, const void * x, const void * y) { vexo_vec_dot_iq4_nl_q8_0(n, s, 0, x, 0, y, 0, 1); } },
        { "iq4_xs", QK_K, sizeof(block_iq4_xs), 0, false,
          [](const void * x, float * y, int64_t k) { dequantize_row_iq4_xs((const block_iq4_xs *) x, y, k); },
          [](int n, float * s, const void * x, const void * y) { vexo_vec_dot_iq4_xs_q8_K(n, s, 0, x, 0, y, 0, 1); } },
        { "iq2_xxs", QK_K, sizeof(block_iq2_xxs), 0, false,
          [&g](const void * x, float * y, int64_t k) { dequantize_row_iq2_xxs_grid((const block_iq2_xxs *) x, y, k, g.iq2xxs.data()); },
          [&g](int n, float * s, const void * x, const void * y) { vexo_vec_dot_iq2_xxs_q8_K_grid(n, s, x, y, g.iq2xxs.data()); } },
        { "iq2_xs", QK_K, sizeof(block_iq2_xs), 0, false,
          [&g](const void * x, float * y, int64_t k) { dequantize_row_iq2_xs_grid((const block_iq2_xs *) x, y, k, g.iq2xs.data()); },
          [&g](int n, float * s, const void * x, const void * y) { vexo_vec_dot_iq2_xs_q8_K_grid(n, s, x, y, g.iq2xs.data()); } },
        { "iq2_s", QK_K, sizeof(block_iq2_s), 0, false,
          [&g](const void * x, float * y, int64_t k) { dequantize_row_iq2_s_grid((const block_iq2_s *) x, y, k, g.iq2s.data()); },
          [&g](int n, float * s, const void * x, const void * y) { vexo_vec_dot_iq2_s_q8_K_grid(n, s, x, y, g.iq2s.data()); } },
        { "iq3_xxs", QK_K, sizeof(block_iq3_xxs), 0, false,
          [&g](const void * x, float * y, int64_t k) { dequantize_row_iq3_xxs_grid((const block_iq3_xxs *) x, y, k, g.iq3xxs.data()); },
          [&g](int n, float * s, const void * x, const void * y) { vexo_vec_dot_iq3_xxs_q8_K_grid(n, s, x, y, g.iq3xxs.data()); } },
        { "iq3_s", QK_K, sizeof(block_iq3_s), 0, false,
          [&g](const void * x, float * y, int64_t k) { dequantize_row_iq3_s_grid((const block_iq3_s *) x, y, k, g.iq3s.data()); },
          [&g](int n, float * s, const void * x, const void * y) { vexo_vec_dot_iq3_s_q8_K_grid(n, s, x, y, g.iq3s.data()); } },
        { "iq1_s", QK_K, sizeof(block_iq1_s), 0, false,
          [&g](const void * x, float * y, int64_t k) { dequantize_row_iq1_s_grid((const block_iq1_s *) x, y, k, g.iq1s.data()); },
          [&g](int n, float * s, const void * x, const void * y) { vexo_vec_dot_iq1_s_q8_K_grid(n, s, x, y, g.iq1s.data()); } },
        { "iq1_m", QK_K, sizeof(block_iq1_m), -1, false,
          [&g](const void * x, float * y, int64_t k) { dequantize_row_iq1_m_grid((const block_iq1_m *) x, y, k, g.iq1s.data()); },
          [&g](int n, float * s, const void * x, const void * y) { vexo_vec_dot_iq1_m_q8_K_grid(n, s, x, y, g.iq1s.data()); } },
    };
}

// nb blocks of random bytes with finite half scales between 1/8 and 2 of either sign.
std::vector<uint8_t> weight_blocks(const kind & t, size_t nb, std::mt19937 & rng) {
    std::vector<uint8_t> b(nb * t.size);
    for (uint8_t & v : b) {
        v = (uint8_t) rng();
    }
    for (size_t i = 0; i < nb; ++i) {
        const uint16_t d = (uint16_t) ((0x3000 + (rng() & 0x0fff)) | (rng() & 1 ? 0x8000 : 0));
        if (t.scale_offset >= 0) {
            memcpy(&b[i * t.size + t.scale_offset], &d, 2);
        } else {
            for (int w = 0; w < 4; ++w) {
                uint8_t & top = b[i * t.size + 48 + 2 * w + 1];
                top = (uint8_t) ((top & 0x0f) | (((d >> (4 * w)) & 15) << 4));
            }
        }
    }
    return b;
}

// The activations of nb weight blocks; the q8_K ones as their quantizer stores them.
struct activations {
    std::vector<block_q8_0> q8_0;
    std::vector<block_q8_K> q8_K;
    std::vector<double>     values;
    const void * data() const { return q8_0.empty() ? (const void *) q8_K.data() : (const void *) q8_0.data(); }
};

activations activations_for(const kind & t, size_t nb, std::mt19937 & rng) {
    activations a;
    if (t.q8_0) {
        a.q8_0   = q8_0_blocks(nb, rng, 0x2e66); // about 0.1
        a.values = values_of(a.q8_0);
    } else {
        a.q8_K   = q8_K_blocks(nb, rng, 0.0123f);
        a.values = values_of(a.q8_K);
    }
    return a;
}

// The dot product of the dequantized weights with the activations, in double
// precision, and the sum of the magnitudes of its terms.
struct reference {
    double dot  = 0.0;
    double mass = 0.0;
};

reference reference_dot(const kind & t, const std::vector<uint8_t> & w, const activations & a, size_t nb) {
    std::vector<float> x(nb * t.block);
    t.dequantize(w.data(), x.data(), (int64_t) x.size());
    reference r;
    for (size_t i = 0; i < x.size(); ++i) {
        r.dot += (double) x[i] * a.values[i];
        r.mass += std::fabs((double) x[i] * a.values[i]);
    }
    return r;
}

// The kernels round once per block step in single precision: a few units of
// 2^-24 of the terms' magnitude per block is their whole error budget.
TEST_F(IqKernelTest, DotProductsMatchTheDequantizedProduct) {
    const grids  g;
    std::mt19937 rng(23);
    for (const kind & t : kinds(g)) {
        for (size_t nb : { 1, 2, 3, 17 }) {
            SCOPED_TRACE(std::string(t.name) + ", " + std::to_string(nb) + " blocks");
            const std::vector<uint8_t> w = weight_blocks(t, nb, rng);
            const activations          a = activations_for(t, nb, rng);
            const reference            r = reference_dot(t, w, a, nb);
            float s = NAN;
            t.dot((int) (nb * t.block), &s, w.data(), a.data());
            const double tolerance = std::ldexp(1.0, -21) * (double) (nb + 2) * r.mass;
            EXPECT_NEAR(s, r.dot, tolerance);
            // values past the last whole block are not read
            float s_tail = NAN;
            t.dot((int) (nb * t.block + t.block - 1), &s_tail, w.data(), a.data());
            EXPECT_EQ(s_tail, s);
        }
    }
}

TEST_F(IqKernelTest, ShortRowsAndZeroScalesGiveZero) {
    const grids  g;
    std::mt19937 rng(29);
    for (const kind & t : kinds(g)) {
        SCOPED_TRACE(t.name);
        std::vector<uint8_t> w = weight_blocks(t, 2, rng);
        const activations    a = activations_for(t, 2, rng);
        for (int n : { 0, t.block - 1 }) {
            float s = NAN;
            t.dot(n, &s, w.data(), a.data());
            EXPECT_EQ(s, 0.0f) << "n = " << n;
        }
        std::fill(w.begin(), w.end(), 0); // all-zero blocks: d = 0
        float s = NAN;
        t.dot(2 * t.block, &s, w.data(), a.data());
        EXPECT_EQ(s, 0.0f);
    }
}

TEST_F(IqKernelTest, WorkedValues) {
    const grids g;

    // iq2_xxs: d = 1, every index 0 (all bytes 8), sign index 0, scale code 0,
    // against d = 1 and all bytes 1: 8 * 32 * 8 = 2048, times 1/8
    block_iq2_xxs xxs;
    memset(&xxs, 0, sizeof(xxs));
    xxs.d = HALF_ONE;
    block_q8_K ones;
    ones.d = 1.0f;
    memset(ones.qs, 1, sizeof(ones.qs));
    for (int16_t & b : ones.bsums) {
        b = 16;
    }
    float s = 0.0f;
    vexo_vec_dot_iq2_xxs_q8_K_grid(QK_K, &s, &xxs, &ones, g.iq2xxs.data());
    EXPECT_EQ(s, 256.0f);

    // iq4_xs: a pair of sub-blocks whose stored scales are both 32 contributes nothing
    std::mt19937 rng(31);
    std::vector<block_iq4_xs> xs = random_blocks<block_iq4_xs>(1, rng, 0, HALF_ONE);
    const std::vector<block_q8_K> y = q8_K_blocks(1, rng, 1.0f);
    float before = 0.0f;
    vexo_vec_dot_iq4_xs_q8_K(QK_K, &before, 0, xs.data(), 0, y.data(), 0, 1);
    xs[0].scales_l[1] = 0x00;                                       // sub-blocks 2 and 3: low bits 0
    xs[0].scales_h    = (uint16_t) ((xs[0].scales_h & ~0x00f0) | 0x00a0); // high bits 2: ls = 32
    float without = 0.0f;
    vexo_vec_dot_iq4_xs_q8_K(QK_K, &without, 0, xs.data(), 0, y.data(), 0, 1);
    memset(xs[0].qs + 32, 0x00, 32); // their codes no longer matter
    float recoded = 0.0f;
    vexo_vec_dot_iq4_xs_q8_K(QK_K, &recoded, 0, xs.data(), 0, y.data(), 0, 1);
    EXPECT_NE(before, without);
    EXPECT_EQ(without, recoded);
}

// iq1_s takes the activation sums from bsums as stored; iq1_m adds the bytes itself.
TEST_F(IqKernelTest, Iq1ShiftSums) {
    const grids  g;
    std::mt19937 rng(37);
    std::vector<block_iq1_s> s1 = random_blocks<block_iq1_s>(1, rng, 0, HALF_ONE);
    std::vector<block_iq1_m> m1 = random_blocks<block_iq1_m>(1, rng, -1, 0);
    for (int w = 0; w < 4; ++w) { // the block scale 0x3000 in the top nibbles of the scale words
        m1[0].scales[2 * w + 1] = (uint8_t) ((m1[0].scales[2 * w + 1] & 0x0f) | (w == 3 ? 0x30 : 0x00));
    }
    std::vector<block_q8_K>  y  = q8_K_blocks(1, rng, 1.0f);
    s1[0].qh[2] |= 0x8000; // sub-block 2 shifted down
    const int ls = 2 * ((s1[0].qh[2] >> 12) & 7) + 1;

    float s_true = 0.0f;
    float m_true = 0.0f;
    vexo_vec_dot_iq1_s_q8_K_grid(QK_K, &s_true, s1.data(), y.data(), g.iq1s.data());
    vexo_vec_dot_iq1_m_q8_K_grid(QK_K, &m_true, m1.data(), y.data(), g.iq1s.data());

    y[0].bsums[4] += 40; // the sums of sub-block 2 now disagree with its bytes
    float s_false = 0.0f;
    float m_false = 0.0f;
    vexo_vec_dot_iq1_s_q8_K_grid(QK_K, &s_false, s1.data(), y.data(), g.iq1s.data());
    vexo_vec_dot_iq1_m_q8_K_grid(QK_K, &m_false, m1.data(), y.data(), g.iq1s.data());
    EXPECT_NEAR(s_false - s_true, -0.125 * ls * 40, 1e-3);
    EXPECT_EQ(m_false, m_true);
}

// The SSSE3 sums against the scalar rendering, bit for bit, including the
// extreme activation bytes -128 and 127 and the extreme levels.
TEST_F(IqKernelTest, VectorFormsMatchTheScalarRendering) {
    std::mt19937 rng(41);
    for (int round = 0; round < 40; ++round) {
        const size_t nb = 1 + rng() % 20;
        std::vector<block_iq4_nl> nl = random_blocks<block_iq4_nl>(8 * nb, rng, 0, (uint16_t) (0x2000 + rng() % 0x3000));
        std::vector<block_iq4_xs> xs = random_blocks<block_iq4_xs>(nb, rng, 0, (uint16_t) (0x2000 + rng() % 0x3000));
        std::vector<block_q8_0>   a0 = q8_0_blocks(8 * nb, rng, (vexo_half) (0x2000 + rng() % 0x3000));
        std::vector<block_q8_K>   aK = q8_K_blocks(nb, rng, 0.01f * (float) (1 + round));
        if (round % 4 == 1) {
            // every activation at -128 against codes at level 0 (-127)
            for (block_q8_0 & b : a0) {
                memset(b.qs, 0x80, sizeof(b.qs));
            }
            for (block_q8_K & b : aK) {
                memset(b.qs, 0x80, sizeof(b.qs));
            }
            for (block_iq4_nl & b : nl) {
                memset(b.qs, 0x00, sizeof(b.qs));
            }
            for (block_iq4_xs & b : xs) {
                memset(b.qs, 0x00, sizeof(b.qs));
            }
        } else if (round % 4 == 2) {
            for (block_q8_0 & b : a0) {
                memset(b.qs, 0x7f, sizeof(b.qs));
            }
            for (block_q8_K & b : aK) {
                memset(b.qs, 0x7f, sizeof(b.qs));
            }
        }
        float v = NAN;
        float r = NAN;
        vexo_vec_dot_iq4_nl_q8_0(8 * nb * QK4_NL, &v, 0, nl.data(), 0, a0.data(), 0, 1);
        vexo_vec_dot_iq4_nl_q8_0_scalar(8 * nb * QK4_NL, &r, 0, nl.data(), 0, a0.data(), 0, 1);
        ASSERT_EQ(memcmp(&v, &r, sizeof(float)), 0) << "iq4_nl round " << round << ": " << v << " vs " << r;
        vexo_vec_dot_iq4_xs_q8_K(nb * QK_K, &v, 0, xs.data(), 0, aK.data(), 0, 1);
        vexo_vec_dot_iq4_xs_q8_K_scalar(nb * QK_K, &r, 0, xs.data(), 0, aK.data(), 0, 1);
        ASSERT_EQ(memcmp(&v, &r, sizeof(float)), 0) << "iq4_xs round " << round << ": " << v << " vs " << r;
    }
}

// -128 activations against level -127 everywhere: the largest products the
// byte arithmetic of the vector form has to carry, checked against their sum.
TEST_F(IqKernelTest, ExtremeBytesSumExactly) {
    block_iq4_nl w;
    w.d = HALF_ONE;
    memset(w.qs, 0x00, sizeof(w.qs));
    block_q8_0 a;
    a.d = HALF_ONE;
    memset(a.qs, 0x80, sizeof(a.qs));
    float s = 0.0f;
    vexo_vec_dot_iq4_nl_q8_0(QK4_NL, &s, 0, &w, 0, &a, 0, 1);
    EXPECT_EQ(s, 32.0f * 127.0f * 128.0f);
}

TEST_F(IqKernelTest, ConversionsFromFloats) {
    std::mt19937                    rng(43);
    std::normal_distribution<float> dist(0.0f, 2.0f);
    std::vector<float>              x(3 * QK_K);
    for (float & v : x) {
        v = dist(rng);
    }
    std::vector<block_iq4_nl> nl_a(3 * QK_K / QK4_NL);
    std::vector<block_iq4_nl> nl_b(nl_a.size());
    quantize_row_iq4_nl(x.data(), nl_a.data(), (int64_t) x.size());
    quantize_row_iq4_nl_ref(x.data(), nl_b.data(), (int64_t) x.size());
    EXPECT_EQ(memcmp(nl_a.data(), nl_b.data(), nl_a.size() * sizeof(block_iq4_nl)), 0);

    std::vector<block_iq4_xs> xs_a(3);
    std::vector<block_iq4_xs> xs_b(3);
    quantize_row_iq4_xs(x.data(), xs_a.data(), (int64_t) x.size());
    quantize_row_iq4_xs_ref(x.data(), xs_b.data(), (int64_t) x.size());
    EXPECT_EQ(memcmp(xs_a.data(), xs_b.data(), xs_a.size() * sizeof(block_iq4_xs)), 0);
}

TEST_F(IqKernelTest, LatticeKernelsStopNamingTheType) {
    static block_q8_K y[1];
    static uint8_t    x[QK_K];
    struct fatal {
        const char *   func;
        const char *   type;
        vexo_vec_dot_t dot;
    };
    const fatal cases[] = {
        { "vexo_vec_dot_iq2_xxs_q8_K", "iq2_xxs", vexo_vec_dot_iq2_xxs_q8_K },
        { "vexo_vec_dot_iq2_xs_q8_K", "iq2_xs", vexo_vec_dot_iq2_xs_q8_K },
        { "vexo_vec_dot_iq2_s_q8_K", "iq2_s", vexo_vec_dot_iq2_s_q8_K },
        { "vexo_vec_dot_iq3_xxs_q8_K", "iq3_xxs", vexo_vec_dot_iq3_xxs_q8_K },
        { "vexo_vec_dot_iq3_s_q8_K", "iq3_s", vexo_vec_dot_iq3_s_q8_K },
        { "vexo_vec_dot_iq1_s_q8_K", "iq1_s", vexo_vec_dot_iq1_s_q8_K },
        { "vexo_vec_dot_iq1_m_q8_K", "iq1_m", vexo_vec_dot_iq1_m_q8_K },
    };
    for (const fatal & c : cases) {
        const std::string message = std::string(c.func) + ": this build has no lattice grid for type " + c.type +
                                    ", so " + c.type + " data cannot be decoded";
        float s = 0.0f;
        EXPECT_DEATH({ test_support::no_debugger(); c.dot(QK_K, &s, 0, x, 0, y, 0, 1); },
                     test_support::abort_site_regex("vexo/src/vexo-quants-iq.cpp", message));
    }
}

} // namespace
