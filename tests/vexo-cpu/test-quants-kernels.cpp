// The CPU kernels of the legacy, K-quant and ternary types: every dot product
// against a dequantize-then-multiply sum in double precision (the blocks
// decoded here from their byte layouts), one block against its float formula
// to the bit, the SSSE3 kernels against the library's plain scalar rendering
// bit for bit on random blocks, the conversion rows against the reference
// quantizers, and MUL_MAT with quantized weights through the planner.
#include "cpu-test-util.h"
#include "support/death-test.h"
#include "vexo-common.h"
#include "vexo-cpu/vexo-cpu-quants.h"
#include "vexo-quants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using cpu_test::bits_of;

// ---- the types under test ---------------------------------------------------------

struct type_case {
    vexo_type weight;
    vexo_type act;
    bool      with_min;  // the q8_1 partners: the block's m times the activation's stored s
    int       d_off;     // byte offset of the weight block's half scale d
    int       min_off;   // of its second half (m or dmin), -1 when there is none
};

const type_case kTypes[] = {
    { VEXO_TYPE_Q4_0,  VEXO_TYPE_Q8_0, false, 0,   -1 },
    { VEXO_TYPE_Q4_1,  VEXO_TYPE_Q8_1, true,  0,   2 },
    { VEXO_TYPE_Q5_0,  VEXO_TYPE_Q8_0, false, 0,   -1 },
    { VEXO_TYPE_Q5_1,  VEXO_TYPE_Q8_1, true,  0,   2 },
    { VEXO_TYPE_Q8_0,  VEXO_TYPE_Q8_0, false, 0,   -1 },
    { VEXO_TYPE_Q2_K,  VEXO_TYPE_Q8_K, false, 80,  82 },
    { VEXO_TYPE_Q3_K,  VEXO_TYPE_Q8_K, false, 108, -1 },
    { VEXO_TYPE_Q4_K,  VEXO_TYPE_Q8_K, false, 0,   2 },
    { VEXO_TYPE_Q5_K,  VEXO_TYPE_Q8_K, false, 0,   2 },
    { VEXO_TYPE_Q6_K,  VEXO_TYPE_Q8_K, false, 208, -1 },
    { VEXO_TYPE_TQ1_0, VEXO_TYPE_Q8_K, false, 52,  -1 },
    { VEXO_TYPE_TQ2_0, VEXO_TYPE_Q8_K, false, 64,  -1 },
};

std::string name_of(const type_case & t) {
    return vexo_type_name(t.weight);
}

// ---- halves, written apart from the library's table --------------------------------

double half_value(uint16_t h) {
    const int sign = h >> 15, exp = (h >> 10) & 31, man = h & 1023;
    const double v = exp == 0 ? std::ldexp((double) man, -24) : std::ldexp(1024.0 + man, exp - 25);
    return sign ? -v : v;
}

uint16_t read_u16(const uint8_t * p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

void write_u16(uint8_t * p, uint16_t v) {
    memcpy(p, &v, 2);
}

// A random finite half of magnitude 2^-14 .. 2^3 (normal) or a subnormal, either sign.
uint16_t random_half(std::mt19937 & rng) {
    const uint16_t sign = (rng() & 1) ? 0x8000 : 0;
    const int      kind = (int) (rng() % 8);
    const uint16_t exp  = kind == 0 ? 0 : (uint16_t) (1 + rng() % 17);
    return sign | (uint16_t) (exp << 10) | (uint16_t) (rng() & 1023);
}

// ---- rows of random blocks -----------------------------------------------------------

size_t block_bytes(vexo_type t) {
    return vexo_type_size(t);
}

int block_values(vexo_type t) {
    return (int) vexo_blck_size(t);
}

// Random codes and random finite scales. Activation bytes cover -128..127;
// q8_1's s and q8_K's bsums are consistent with the bytes unless `bad_sums`.
std::vector<uint8_t> random_weights(const type_case & t, int nb, std::mt19937 & rng) {
    const size_t sz = block_bytes(t.weight);
    std::vector<uint8_t> row(sz * nb);
    for (auto & b : row) {
        b = (uint8_t) rng();
    }
    for (int i = 0; i < nb; ++i) {
        write_u16(&row[i * sz + t.d_off], random_half(rng));
        if (t.min_off >= 0) {
            write_u16(&row[i * sz + t.min_off], random_half(rng));
        }
    }
    return row;
}

std::vector<uint8_t> random_acts(vexo_type act, int nb, std::mt19937 & rng, bool bad_sums = false) {
    const size_t sz = block_bytes(act);
    std::vector<uint8_t> row(sz * nb);
    for (int i = 0; i < nb; ++i) {
        uint8_t * b = &row[i * sz];
        if (act == VEXO_TYPE_Q8_K) {
            block_q8_K y;
            y.d = std::ldexp((float) (int) (rng() % 2000 - 1000), -(int) (rng() % 16) - 4);
            for (auto & q : y.qs) {
                q = (int8_t) rng();
            }
            for (int j = 0; j < 16; ++j) {
                int s = 0;
                for (int e = 0; e < 16; ++e) {
                    s += y.qs[16 * j + e];
                }
                y.bsums[j] = (int16_t) (bad_sums ? s + 1 + (int) (rng() % 50) : s);
            }
            memcpy(b, &y, sz);
        } else {
            const int qs_off = act == VEXO_TYPE_Q8_1 ? 4 : 2;
            int sum = 0;
            for (int e = 0; e < 32; ++e) {
                b[qs_off + e] = (uint8_t) rng();
                sum += (int8_t) b[qs_off + e];
            }
            const uint16_t d = random_half(rng);
            write_u16(b, d);
            if (act == VEXO_TYPE_Q8_1) {
                const float s = (float) (half_value(d) * sum) * (bad_sums ? 1.5f : 1.0f);
                write_u16(b + 2, cpu_test::ref_half(s));
            }
        }
    }
    return row;
}

// ---- the blocks decoded from their layouts -------------------------------------------

// Element e of a weight block is d * scale[e] * value[e] - dmin * mc[e / 16]
// (K-quants with minimums) or d * value[e] + m (q4_1, q5_1); scale is 1 where
// the type has no sub-block scales.
struct decoded {
    double d = 0, dmin = 0, m = 0;
    int    value[256] = {};
    int    scale[256] = {};
    int    mc[16] = {};
};

int bit(uint32_t word, int b) {
    return (int) ((word >> b) & 1);
}

// The 6-bit scale and minimum of sub-block j of the q4_K/q5_K scales field.
void k4_scale(const uint8_t * q, int j, int & sc, int & mc) {
    if (j < 4) {
        sc = q[j] & 63;
        mc = q[j + 4] & 63;
    } else {
        sc = (q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4);
        mc = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
    }
}

decoded decode(vexo_type type, const uint8_t * b) {
    decoded r;
    for (int & s : r.scale) {
        s = 1;
    }
    auto nib = [](const uint8_t * qs, int e) { return e < 16 ? qs[e] & 0xF : qs[e - 16] >> 4; };
    auto two = [](const uint8_t * qs, int e) { return (qs[32 * (e / 128) + e % 32] >> (2 * ((e / 32) % 4))) & 3; };
    switch (type) {
        case VEXO_TYPE_Q4_0:
            r.d = half_value(read_u16(b));
            for (int e = 0; e < 32; ++e) r.value[e] = nib(b + 2, e) - 8;
            break;
        case VEXO_TYPE_Q4_1:
            r.d = half_value(read_u16(b));
            r.m = half_value(read_u16(b + 2));
            for (int e = 0; e < 32; ++e) r.value[e] = nib(b + 4, e);
            break;
        case VEXO_TYPE_Q5_0: {
            r.d = half_value(read_u16(b));
            uint32_t qh;
            memcpy(&qh, b + 2, 4);
            for (int e = 0; e < 32; ++e) r.value[e] = (nib(b + 6, e) | bit(qh, e) << 4) - 16;
            break;
        }
        case VEXO_TYPE_Q5_1: {
            r.d = half_value(read_u16(b));
            r.m = half_value(read_u16(b + 2));
            uint32_t qh;
            memcpy(&qh, b + 4, 4);
            for (int e = 0; e < 32; ++e) r.value[e] = nib(b + 8, e) | bit(qh, e) << 4;
            break;
        }
        case VEXO_TYPE_Q8_0:
            r.d = half_value(read_u16(b));
            for (int e = 0; e < 32; ++e) r.value[e] = (int8_t) b[2 + e];
            break;
        case VEXO_TYPE_Q2_K:
            r.d = half_value(read_u16(b + 80));
            r.dmin = half_value(read_u16(b + 82));
            for (int e = 0; e < 256; ++e) {
                r.value[e] = two(b + 16, e);
                r.scale[e] = b[e / 16] & 0xF;
            }
            for (int j = 0; j < 16; ++j) r.mc[j] = b[j] >> 4;
            break;
        case VEXO_TYPE_Q3_K:
            r.d = half_value(read_u16(b + 108));
            for (int e = 0; e < 256; ++e) {
                const int j    = e / 16;
                const int low  = j < 8 ? b[96 + j] & 0xF : b[96 + j - 8] >> 4;
                const int high = (b[96 + 8 + j % 4] >> (2 * (j / 4))) & 3;
                r.scale[e] = (low | high << 4) - 32;
                r.value[e] = (two(b + 32, e) | bit(b[e % 32], e / 32) << 2) - 4;
            }
            break;
        case VEXO_TYPE_Q4_K:
        case VEXO_TYPE_Q5_K: {
            const bool five = type == VEXO_TYPE_Q5_K;
            const uint8_t * qs = b + (five ? 48 : 16);
            r.d = half_value(read_u16(b));
            r.dmin = half_value(read_u16(b + 2));
            for (int e = 0; e < 256; ++e) {
                const int c = e / 64, u = (e / 32) % 2, l = e % 32;
                int sc, mc;
                k4_scale(b + 4, e / 32, sc, mc);
                r.scale[e] = sc;
                r.value[e] = ((qs[32 * c + l] >> (4 * u)) & 0xF) | (five ? bit(b[16 + l], 2 * c + u) << 4 : 0);
            }
            for (int j = 0; j < 16; ++j) {
                int sc;
                k4_scale(b + 4, j / 2, sc, r.mc[j]);
            }
            break;
        }
        case VEXO_TYPE_Q6_K:
            r.d = half_value(read_u16(b + 208));
            for (int e = 0; e < 256; ++e) {
                const int h = e / 128, g = (e / 32) % 4, l = e % 32;
                const int low  = (b[64 * h + 32 * (g % 2) + l] >> (4 * (g / 2))) & 0xF;
                const int high = (b[128 + 32 * h + l] >> (2 * g)) & 3;
                r.value[e] = (low | high << 4) - 32;
                r.scale[e] = (int8_t) b[192 + e / 16];
            }
            break;
        case VEXO_TYPE_TQ1_0: {
            r.d = half_value(read_u16(b + 52));
            static const int pow3[5] = { 1, 3, 9, 27, 81 };
            auto digit = [](uint8_t v, int n) { return (((v * pow3[n]) & 0xFF) * 3) >> 8; };
            for (int m = 0; m < 32; ++m)
                for (int n = 0; n < 5; ++n) r.value[32 * n + m] = digit(b[m], n) - 1;
            for (int m = 0; m < 16; ++m)
                for (int n = 0; n < 5; ++n) r.value[160 + 16 * n + m] = digit(b[32 + m], n) - 1;
            for (int m = 0; m < 4; ++m)
                for (int n = 0; n < 4; ++n) r.value[240 + 4 * n + m] = digit(b[48 + m], n) - 1;
            break;
        }
        case VEXO_TYPE_TQ2_0:
            r.d = half_value(read_u16(b + 64));
            for (int e = 0; e < 256; ++e) r.value[e] = two(b, e) - 1;
            break;
        default:
            ADD_FAILURE() << "no decoder";
    }
    return r;
}

// One activation block: d, s (q8_1), the signed bytes and the stored 16-value sums.
struct decoded_act {
    double  d = 0;
    double  s = 0;
    int     qs[256] = {};
    int     bsums[16] = {};
};

decoded_act decode_act(vexo_type act, const uint8_t * b) {
    decoded_act r;
    if (act == VEXO_TYPE_Q8_K) {
        float d;
        memcpy(&d, b, 4);
        r.d = d;
        for (int e = 0; e < 256; ++e) r.qs[e] = (int8_t) b[4 + e];
        for (int j = 0; j < 16; ++j) {
            int16_t s;
            memcpy(&s, b + 260 + 2 * j, 2);
            r.bsums[j] = s;
        }
    } else {
        r.d = half_value(read_u16(b));
        const int off = act == VEXO_TYPE_Q8_1 ? 4 : 2;
        if (act == VEXO_TYPE_Q8_1) r.s = half_value(read_u16(b + 2));
        for (int e = 0; e < 32; ++e) r.qs[e] = (int8_t) b[off + e];
    }
    return r;
}

bool has_mins(vexo_type t) {
    return t == VEXO_TYPE_Q2_K || t == VEXO_TYPE_Q4_K || t == VEXO_TYPE_Q5_K;
}

// The dot product of the dequantized rows in double precision, and the sum of
// the magnitudes of its terms (for the tolerance). q8_1's s is the sum of the
// activation block as it carries it.
void dequantized_dot(const type_case & t, const uint8_t * x, const uint8_t * y, int nb, double & dot, double & mag) {
    const int qk = block_values(t.weight);
    dot = mag = 0;
    for (int i = 0; i < nb; ++i) {
        const decoded     w = decode(t.weight, x + i * block_bytes(t.weight));
        const decoded_act a = decode_act(t.act, y + i * block_bytes(t.act));
        for (int e = 0; e < qk; ++e) {
            const double ye   = a.d * a.qs[e];
            const double main = w.d * w.scale[e] * w.value[e];
            const double off  = has_mins(t.weight) ? w.dmin * w.mc[e / 16] : 0.0;
            dot += (main - off) * ye;
            mag += (std::fabs(main) + std::fabs(off)) * std::fabs(ye);
        }
        if (t.with_min) {
            dot += w.m * a.s;
            mag += std::fabs(w.m * a.s);
        }
    }
}

float kernel_dot(vexo_vec_dot_t dot, int n, const std::vector<uint8_t> & x, const std::vector<uint8_t> & y) {
    float s = -1.0f;
    dot(n, &s, 0, x.data(), 0, y.data(), 0, 1);
    return s;
}

vexo_vec_dot_t kernel_of(vexo_type t) {
    return vexo_get_type_traits_cpu(t)->vec_dot;
}

class QuantKernels : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { vexo_cpu_init(); }
};

// ---- dot products against the dequantized rows --------------------------------------

TEST_F(QuantKernels, DotMatchesDequantizedRowsInDouble) {
    // Each output is a few single-precision roundings per block away from the
    // exact sum: within 1e-5 of the sum of the magnitudes of its terms.
    std::mt19937 rng(1);
    for (const type_case & t : kTypes) {
        for (int nb : { 1, 2, 3, 17 }) {
            for (int rep = 0; rep < 20; ++rep) {
                SCOPED_TRACE(name_of(t) + " blocks " + std::to_string(nb));
                const auto x = random_weights(t, nb, rng);
                const auto y = random_acts(t.act, nb, rng);
                double want, mag;
                dequantized_dot(t, x.data(), y.data(), nb, want, mag);
                const float got = kernel_dot(kernel_of(t.weight), nb * block_values(t.weight), x, y);
                ASSERT_NEAR(got, want, 1e-5 * mag + 1e-30);
            }
        }
    }
}

TEST_F(QuantKernels, RowsShorterThanABlockAndPartialBlocks) {
    // n below one block gives 0; a K-quant row of 300 values reads one
    // super-block (the garbage of the second is never read); a legacy row of
    // 40 values one block.
    std::mt19937 rng(2);
    for (const type_case & t : kTypes) {
        SCOPED_TRACE(name_of(t));
        const int qk = block_values(t.weight);
        auto x = random_weights(t, 2, rng);
        auto y = random_acts(t.act, 2, rng);
        EXPECT_EQ(bits_of(kernel_dot(kernel_of(t.weight), 0, x, y)), 0u);
        EXPECT_EQ(bits_of(kernel_dot(kernel_of(t.weight), qk - 1, x, y)), 0u);
        const float one = kernel_dot(kernel_of(t.weight), qk, x, y);
        for (size_t i = block_bytes(t.weight); i < x.size(); ++i) x[i] = 0xFF;
        for (size_t i = block_bytes(t.act); i < y.size(); ++i) y[i] = 0x7F;
        const int partial = qk == 256 ? 300 : 40;
        EXPECT_EQ(bits_of(kernel_dot(kernel_of(t.weight), partial, x, y)), bits_of(one));
    }
}

// ---- one block against its float formula, to the bit ------------------------------------

// The exact integer sums of one block, from the decoded codes.
struct block_sums {
    int isum = 0;     // sum of scale * value * activation byte
    int lane[8] = {}; // the same, position p into lane p % 8
    int summs = 0;    // sum over j of stored bsums[j] * mc[j]
};

block_sums sums_of(const decoded & w, const decoded_act & a, int qk) {
    block_sums r;
    for (int e = 0; e < qk; ++e) {
        const int p = w.scale[e] * w.value[e] * a.qs[e];
        r.isum += p;
        r.lane[e % 8] += p;
    }
    for (int j = 0; j < 16; ++j) {
        r.summs += a.bsums[j] * w.mc[j];
    }
    return r;
}

// The result of a one-block row, in the order each type's kernel applies its
// scales (the float sum or the lanes start at 0).
float one_block_formula(vexo_type type, const decoded & w, const decoded_act & a, const block_sums & s) {
    const float dx = (float) w.d, dy = (float) a.d, fi = (float) s.isum;
    switch (type) {
        case VEXO_TYPE_Q4_0:  return 0.0f + (fi * dx) * dy;
        case VEXO_TYPE_Q4_1:
        case VEXO_TYPE_Q5_1:  return 0.0f + ((dx * dy) * fi + (float) w.m * (float) a.s);
        case VEXO_TYPE_Q5_0:
        case VEXO_TYPE_Q8_0:  return 0.0f + (dx * dy) * fi;
        case VEXO_TYPE_TQ1_0: return 0.0f + fi * (dx * dy);
        case VEXO_TYPE_TQ2_0: return 0.0f + fi * (dy * dx);
        case VEXO_TYPE_Q2_K:  return 0.0f + ((dy * dx) * fi - (dy * (float) w.dmin) * (float) s.summs);
        default: {
            float M = 0.0f;
            if (has_mins(type)) {
                int sumi = 0;
                for (int j = 0; j < 16; ++j) sumi += a.bsums[j] * w.mc[j];
                M -= ((float) w.dmin * dy) * (float) sumi;
            }
            float r = M;
            for (int l = 0; l < 8; ++l) r += 0.0f + (dx * dy) * (float) s.lane[l];
            return r;
        }
    }
}

TEST_F(QuantKernels, OneBlockFollowsItsFloatFormulaExactly) {
    // q4_0's single block takes the tail formula (float(isum) * d_x) * d_y,
    // not (d_x * d_y) * float(isum); q8_1's s and q8_K's bsums are used as
    // stored even when they disagree with the bytes.
    std::mt19937 rng(3);
    int q4_0_orders_differ = 0;
    for (const type_case & t : kTypes) {
        for (bool bad_sums : { false, true }) {
            for (int rep = 0; rep < 200; ++rep) {
                SCOPED_TRACE(name_of(t) + (bad_sums ? " with sums that disagree" : ""));
                auto x = random_weights(t, 1, rng);
                auto y = random_acts(t.act, 1, rng, bad_sums);
                if (t.weight == VEXO_TYPE_Q4_0 && rep % 2 == 1) {
                    // a large sum of many significant bits, so that float(isum) * d_x rounds
                    for (int e = 0; e < 16; ++e) x[2 + e] = 0xFF;
                    for (int e = 0; e < 32; ++e) y[2 + e] = (uint8_t) (127 - rng() % 4);
                }
                const decoded     w = decode(t.weight, x.data());
                const decoded_act a = decode_act(t.act, y.data());
                const block_sums  s = sums_of(w, a, block_values(t.weight));
                const float want = one_block_formula(t.weight, w, a, s);
                ASSERT_EQ(bits_of(kernel_dot(kernel_of(t.weight), block_values(t.weight), x, y)), bits_of(want));
                if (t.weight == VEXO_TYPE_Q4_0) {
                    q4_0_orders_differ += bits_of(want) != bits_of(((float) w.d * (float) a.d) * (float) s.isum);
                }
            }
        }
    }
    EXPECT_GT(q4_0_orders_differ, 0) << "no q4_0 case told the two orders apart";
}

TEST_F(QuantKernels, Q4_0PairsThenTheUnpairedBlockLast) {
    // Three blocks: blocks 0 and 1 through the lane accumulators (the row of
    // two), then block 2's tail formula added to that sum.
    std::mt19937 rng(4);
    const type_case & t = kTypes[0];
    for (int rep = 0; rep < 200; ++rep) {
        const auto x = random_weights(t, 3, rng);
        const auto y = random_acts(t.act, 3, rng);
        const float pair = kernel_dot(kernel_of(t.weight), 64, x, y);
        const decoded     w = decode(t.weight, x.data() + 2 * 18);
        const decoded_act a = decode_act(t.act, y.data() + 2 * 34);
        const float tail = ((float) sums_of(w, a, 32).isum * (float) w.d) * (float) a.d;
        ASSERT_EQ(bits_of(kernel_dot(kernel_of(t.weight), 96, x, y)), bits_of(pair + tail));
    }
}

// ---- vector kernels against the scalar rendering ------------------------------------------

TEST_F(QuantKernels, VectorKernelsMatchScalarRenderingBitForBit) {
    // Random bytes everywhere (activation bytes of -128 included), subnormal
    // and negative scales, sums that may disagree with the bytes, and row
    // lengths with and without an odd block or a partial one.
    std::mt19937 rng(5);
    for (const type_case & t : kTypes) {
        const vexo_vec_dot_t scalar = vexo_vec_dot_quant_scalar(t.weight);
        ASSERT_NE(scalar, nullptr) << name_of(t);
        ASSERT_NE(scalar, kernel_of(t.weight)) << name_of(t);
        const int qk = block_values(t.weight);
        for (int nb : { 1, 2, 3, 4, 5, 7, 8, 9, 17, 33 }) {
            for (int rep = 0; rep < 30; ++rep) {
                SCOPED_TRACE(name_of(t) + " blocks " + std::to_string(nb));
                const auto x = random_weights(t, nb, rng);
                const auto y = random_acts(t.act, nb, rng, rep % 3 == 2);
                const int n = nb * qk + (rep % 5 == 4 ? qk / 2 : 0) - (rep % 5 == 4 && nb > 1 ? qk : 0);
                const float v = kernel_dot(kernel_of(t.weight), n, x, y);
                const float r = kernel_dot(scalar, n, x, y);
                ASSERT_EQ(bits_of(v), bits_of(r)) << "n " << n << ": " << v << " vs " << r;
            }
        }
    }
}

// ---- conversions from single precision ------------------------------------------------------

// Whether the reference quantizers are part of this build: a probe in a child
// process, since a missing one stops the process.
bool reference_quantizers_built() {
    static const bool built = [] {
        const test_support::child_result r = test_support::run_in_child([] {
            test_support::no_debugger();
            float x[256] = { 1.0f };
            block_q8_K y8k;
            block_q8_0 y80[8];
            quantize_row_q8_0_ref(x, y80, 256);
            quantize_row_q8_K_ref(x, &y8k, 256);
        });
        return WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0;
    }();
    return built;
}

#define SKIP_WITHOUT_QUANTIZERS()                                                        \
    if (!reference_quantizers_built()) {                                                 \
        GTEST_SKIP() << "the reference quantizers are not part of this build yet";       \
    }

std::vector<float> random_floats(size_t n, std::mt19937 & rng) {
    std::vector<float> v(n);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    for (auto & f : v) f = dist(rng);
    return v;
}

TEST_F(QuantKernels, ConversionRowsAreTheReferenceQuantizers) {
    SKIP_WITHOUT_QUANTIZERS();
    using ref_fn = void (*)(const float *, void *, int64_t);
    const struct { vexo_type type; ref_fn ref; } rows[] = {
        { VEXO_TYPE_Q4_0,   (ref_fn) quantize_row_q4_0_ref },
        { VEXO_TYPE_Q4_1,   (ref_fn) quantize_row_q4_1_ref },
        { VEXO_TYPE_Q5_0,   (ref_fn) quantize_row_q5_0_ref },
        { VEXO_TYPE_Q5_1,   (ref_fn) quantize_row_q5_1_ref },
        { VEXO_TYPE_Q8_0,   (ref_fn) quantize_row_q8_0_ref },
        { VEXO_TYPE_Q8_1,   (ref_fn) quantize_row_q8_1_ref },
        { VEXO_TYPE_Q2_K,   (ref_fn) quantize_row_q2_K_ref },
        { VEXO_TYPE_Q3_K,   (ref_fn) quantize_row_q3_K_ref },
        { VEXO_TYPE_Q4_K,   (ref_fn) quantize_row_q4_K_ref },
        { VEXO_TYPE_Q5_K,   (ref_fn) quantize_row_q5_K_ref },
        { VEXO_TYPE_Q6_K,   (ref_fn) quantize_row_q6_K_ref },
        { VEXO_TYPE_Q8_K,   (ref_fn) quantize_row_q8_K_ref },
        { VEXO_TYPE_TQ1_0,  (ref_fn) quantize_row_tq1_0_ref },
        { VEXO_TYPE_TQ2_0,  (ref_fn) quantize_row_tq2_0_ref },
    };
    std::mt19937 rng(6);
    const std::vector<float> x = random_floats(512, rng);
    for (const auto & row : rows) {
        SCOPED_TRACE(vexo_type_name(row.type));
        const vexo_from_float_t from_float = vexo_get_type_traits_cpu(row.type)->from_float;
        ASSERT_NE(from_float, nullptr);
        const size_t size = vexo_row_size(row.type, 512);
        std::vector<uint8_t> got(size + 16, 0xA5), want(size + 16, 0xA5);
        from_float(x.data(), got.data(), 512);
        row.ref(x.data(), want.data(), 512);
        EXPECT_EQ(got, want);
    }
}

TEST_F(QuantKernels, ActivationConversionsGiveTheirExactBytes) {
    SKIP_WITHOUT_QUANTIZERS();
    // 32 values 1.0 into q8_1: d = half(1/127), every code 127, s = half(32.0)
    {
        std::vector<float> x(32, 1.0f);
        block_q8_1 y;
        vexo_get_type_traits_cpu(VEXO_TYPE_Q8_1)->from_float(x.data(), &y, 32);
        EXPECT_EQ(y.d, cpu_test::ref_half(1.0f / 127.0f));
        EXPECT_EQ(y.s, 0x5000);
        for (int8_t q : y.qs) EXPECT_EQ(q, 127);
    }
    // q8_0 rounds halves away from zero: with amax 127 the scale is 1
    {
        std::vector<float> x(32, 0.0f);
        x[0] = 127.0f;
        x[1] = 2.5f;
        x[2] = -2.5f;
        block_q8_0 y;
        vexo_get_type_traits_cpu(VEXO_TYPE_Q8_0)->from_float(x.data(), &y, 32);
        EXPECT_EQ(y.d, 0x3C00);
        EXPECT_EQ(y.qs[0], 127);
        EXPECT_EQ(y.qs[1], 3);
        EXPECT_EQ(y.qs[2], -3);
    }
    // q8_K ties go to even; the largest magnitude gets -127 and d its opposite sign
    {
        std::vector<float> x(256, 0.0f);
        x[0] = -127.0f;
        x[1] = 2.5f;
        x[2] = 3.5f;
        x[17] = -2.5f;
        block_q8_K y;
        vexo_get_type_traits_cpu(VEXO_TYPE_Q8_K)->from_float(x.data(), &y, 256);
        EXPECT_EQ(y.d, 1.0f);
        EXPECT_EQ(y.qs[0], -127);
        EXPECT_EQ(y.qs[1], 2);
        EXPECT_EQ(y.qs[2], 4);
        EXPECT_EQ(y.qs[17], -2);
        EXPECT_EQ(y.bsums[0], -127 + 2 + 4);
        EXPECT_EQ(y.bsums[1], -2);
    }
}

// ---- matrix products through the CPU backend ------------------------------------------------

// dst[i, j] of MUL_MAT is the weight type's vec_dot of weight row i with
// activation column j (converted by the pairing type's from_float when the
// activations are f32), bit for bit, on every thread count. With fewer columns
// than threads the workers convert runs of blocks of each column, which must
// give the bytes of the whole column's conversion.
void check_mul_mat(vexo_type wtype, vexo_type atype, int64_t cols, std::mt19937 & rng) {
    const type_case * t = nullptr;
    for (const auto & c : kTypes) {
        if (c.weight == wtype) t = &c;
    }
    ASSERT_NE(t, nullptr);
    const int64_t k = 4 * QK_K, rows = 37;
    const int nb = (int) (k / block_values(wtype));
    cpu_test::graph_runner runner;
    vexo_context_ptr ctx = cpu_test::new_data_context();
    vexo_tensor * w = vexo_new_tensor_2d(ctx.get(), wtype, k, rows);
    vexo_tensor * a = vexo_new_tensor_2d(ctx.get(), atype, k, cols);
    for (int64_t r = 0; r < rows; ++r) {
        const auto bytes = random_weights(*t, nb, rng);
        memcpy((uint8_t *) w->data + r * w->nb[1], bytes.data(), bytes.size());
    }
    // the converted columns the kernel must see
    std::vector<std::vector<uint8_t>> act(cols);
    for (int64_t c = 0; c < cols; ++c) {
        if (atype == VEXO_TYPE_F32) {
            const auto f = random_floats((size_t) k, rng);
            memcpy((uint8_t *) a->data + c * a->nb[1], f.data(), f.size() * sizeof(float));
            act[c].resize(vexo_row_size(t->act, k));
            vexo_get_type_traits_cpu(t->act)->from_float(f.data(), act[c].data(), k);
        } else {
            act[c] = random_acts(atype, (int) (k / block_values(atype)), rng);
            memcpy((uint8_t *) a->data + c * a->nb[1], act[c].data(), act[c].size());
        }
    }
    vexo_tensor * d = vexo_mul_mat(ctx.get(), w, a);
    vexo_cgraph * graph = cpu_test::graph_of(ctx.get(), d);
    for (int n_threads : cpu_test::thread_counts()) {
        SCOPED_TRACE(std::string(vexo_type_name(wtype)) + " x " + vexo_type_name(atype) + ", " + std::to_string(cols) +
                     " columns, threads " + std::to_string(n_threads));
        memset(d->data, 0xA5, vexo_nbytes(d));
        ASSERT_EQ(runner.compute(graph, n_threads), VEXO_STATUS_SUCCESS);
        for (int64_t c = 0; c < cols; ++c) {
            for (int64_t r = 0; r < rows; ++r) {
                float want;
                kernel_of(wtype)((int) k, &want, 0, (const uint8_t *) w->data + r * w->nb[1], 0, act[c].data(), 0, 1);
                const float got = ((const float *) ((const uint8_t *) d->data + c * d->nb[1]))[r];
                ASSERT_EQ(bits_of(got), bits_of(want)) << "row " << r << " column " << c;
            }
        }
    }
}

TEST_F(QuantKernels, MulMatWithQuantizedActivationsIsTheDotKernel) {
    std::mt19937 rng(7);
    for (vexo_type wtype : { VEXO_TYPE_Q4_0, VEXO_TYPE_Q8_0, VEXO_TYPE_Q4_K, VEXO_TYPE_Q6_K }) {
        for (int64_t cols : { 1, 5 }) {
            check_mul_mat(wtype, vexo_get_type_traits_cpu(wtype)->vec_dot_type, cols, rng);
        }
    }
}

TEST_F(QuantKernels, MulMatWithFloatActivationsConvertsThenDots) {
    SKIP_WITHOUT_QUANTIZERS();
    std::mt19937 rng(8);
    for (vexo_type wtype : { VEXO_TYPE_Q4_0, VEXO_TYPE_Q8_0, VEXO_TYPE_Q4_K, VEXO_TYPE_Q6_K }) {
        for (int64_t cols : { 1, 5 }) {
            check_mul_mat(wtype, VEXO_TYPE_F32, cols, rng);
        }
    }
}

}  // namespace
