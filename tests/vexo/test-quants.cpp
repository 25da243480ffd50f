// Reference conversions of the legacy, K-quant and ternary block types: where
// each code lives in its block, the stored bytes of the worked cases the
// formats are defined by, exact round trips of representable rows, the error of
// random rows measured in double precision, and rows holding NaN or infinity.
//
// The layouts are written here a second time from the format description (as
// bit fields and per-element affine maps) and the library's dequantizers are
// checked against them; the quantizers are checked through the bytes they
// store and through what those bytes decode to.
#include "vexo-quants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

class Quants : public testing::Test {
  protected:
    // the first context fills the half-precision table the dequantizers read
    static void SetUpTestSuite() {
        vexo_init_params params = { 1024, nullptr, false };
        vexo_free(vexo_init(params));
    }
};

uint16_t rd16(const uint8_t * p) {
    return (uint16_t) (p[0] | p[1] << 8);
}

void wr16(uint8_t * p, uint16_t v) {
    p[0] = (uint8_t) v;
    p[1] = (uint8_t) (v >> 8);
}

// A half field widened exactly.
double half_at(const uint8_t * p) {
    return vexo_compute_fp16_to_fp32(rd16(p));
}

uint16_t half_bits(float f) {
    return vexo_compute_fp32_to_fp16(f);
}

float half_value(float f) {
    return vexo_compute_fp16_to_fp32(vexo_compute_fp32_to_fp16(f));
}

// ---- the layouts, written from the format description -------------------------------------

// One run of bits of a code: byte offset in the block, first bit, width; a code's
// runs are listed from its low bits up.
struct bit_run {
    int byte;
    int shift;
    int width;
};

// value = a * (code - offset) - b for one element, a and b from the block's scales.
struct affine {
    double a;
    double b;
    int    offset;
};

struct layout {
    vexo_type type;
    int       qk;
    int       max_code;
    bool      signed_code; // q8_0: the byte is a two's-complement code
    std::vector<bit_run> (*runs)(int e);
    affine (*map)(const uint8_t * block, int e);
    std::vector<int> scale_fields; // offsets of the half scales, set to finite values in random blocks
};

// q4_0 and friends: element e < 16 in the low nibble of qs[e], else the high nibble of qs[e - 16].
bit_run nibble_run(int qs, int e) {
    return { qs + e % 16, 4 * (e / 16), 4 };
}

// The q2_K placement: element 128h + 32g + l at bits 2g..2g+1 of qs[32h + l].
bit_run two_bit_run(int qs, int e) {
    const int h = e / 128, g = (e % 128) / 32, l = e % 32;
    return { qs + 32 * h + l, 2 * g, 2 };
}

// The q4_K placement: element 64c + 32u + l in nibble u of qs[32c + l].
bit_run k4_nibble_run(int qs, int e) {
    const int c = e / 64, u = (e % 64) / 32, l = e % 32;
    return { qs + 32 * c + l, 4 * u, 4 };
}

// The 6-bit scale and minimum codes of sub-block j of a q4_K or q5_K block.
void k4_scale_min(const uint8_t * s, int j, int & sc, int & mc) {
    if (j < 4) {
        sc = s[j] & 63;
        mc = s[j + 4] & 63;
    } else {
        sc = (s[j + 4] & 0xF) | ((s[j - 4] >> 6) << 4);
        mc = (s[j + 4] >> 4) | ((s[j] >> 6) << 4);
    }
}

int q3_K_scale(const uint8_t * s, int j) {
    const int low  = j < 8 ? s[j] & 0xF : s[j - 8] >> 4;
    const int high = (s[8 + j % 4] >> (2 * (j / 4))) & 3;
    return low | high << 4;
}

const std::vector<layout> & layouts() {
    static const std::vector<layout> all = {
        { VEXO_TYPE_Q4_0, 32, 15, false, [](int e) { return std::vector<bit_run>{ nibble_run(2, e) }; },
          [](const uint8_t * b, int) { return affine{ half_at(b), 0, 8 }; }, { 0 } },
        { VEXO_TYPE_Q4_1, 32, 15, false, [](int e) { return std::vector<bit_run>{ nibble_run(4, e) }; },
          [](const uint8_t * b, int) { return affine{ half_at(b), -half_at(b + 2), 0 }; }, { 0, 2 } },
        { VEXO_TYPE_Q5_0, 32, 31, false,
          [](int e) { return std::vector<bit_run>{ nibble_run(6, e), { 2 + e / 8, e % 8, 1 } }; },
          [](const uint8_t * b, int) { return affine{ half_at(b), 0, 16 }; }, { 0 } },
        { VEXO_TYPE_Q5_1, 32, 31, false,
          [](int e) { return std::vector<bit_run>{ nibble_run(8, e), { 4 + e / 8, e % 8, 1 } }; },
          [](const uint8_t * b, int) { return affine{ half_at(b), -half_at(b + 2), 0 }; }, { 0, 2 } },
        { VEXO_TYPE_Q8_0, 32, 255, true, [](int e) { return std::vector<bit_run>{ { 2 + e, 0, 8 } }; },
          [](const uint8_t * b, int) { return affine{ half_at(b), 0, 0 }; }, { 0 } },
        { VEXO_TYPE_Q2_K, 256, 3, false, [](int e) { return std::vector<bit_run>{ two_bit_run(16, e) }; },
          [](const uint8_t * b, int e) {
              const int j = e / 16;
              return affine{ half_at(b + 80) * (b[j] & 0xF), half_at(b + 82) * (b[j] >> 4), 0 };
          },
          { 80, 82 } },
        { VEXO_TYPE_Q3_K, 256, 7, false,
          [](int e) { return std::vector<bit_run>{ two_bit_run(32, e), { e % 32, e / 32, 1 } }; },
          [](const uint8_t * b, int e) { return affine{ half_at(b + 108) * (q3_K_scale(b + 96, e / 16) - 32), 0, 4 }; },
          { 108 } },
        { VEXO_TYPE_Q4_K, 256, 15, false, [](int e) { return std::vector<bit_run>{ k4_nibble_run(16, e) }; },
          [](const uint8_t * b, int e) {
              int sc, mc;
              k4_scale_min(b + 4, e / 32, sc, mc);
              return affine{ half_at(b) * sc, half_at(b + 2) * mc, 0 };
          },
          { 0, 2 } },
        { VEXO_TYPE_Q5_K, 256, 31, false,
          [](int e) {
              const int c = e / 64, u = (e % 64) / 32, l = e % 32;
              return std::vector<bit_run>{ k4_nibble_run(48, e), { 16 + l, 2 * c + u, 1 } };
          },
          [](const uint8_t * b, int e) {
              int sc, mc;
              k4_scale_min(b + 4, e / 32, sc, mc);
              return affine{ half_at(b) * sc, half_at(b + 2) * mc, 0 };
          },
          { 0, 2 } },
        { VEXO_TYPE_Q6_K, 256, 63, false,
          [](int e) {
              const int h = e / 128, g = (e % 128) / 32, l = e % 32;
              return std::vector<bit_run>{ { 64 * h + 32 * (g % 2) + l, 4 * (g / 2), 4 }, { 128 + 32 * h + l, 2 * g, 2 } };
          },
          [](const uint8_t * b, int e) { return affine{ half_at(b + 208) * (int8_t) b[192 + e / 16], 0, 32 }; },
          { 208 } },
        { VEXO_TYPE_TQ2_0, 256, 3, false, [](int e) { return std::vector<bit_run>{ two_bit_run(0, e) }; },
          [](const uint8_t * b, int) { return affine{ half_at(b + 64), 0, 1 }; }, { 64 } },
    };
    return all;
}

int get_code(const layout & t, const uint8_t * block, int e) {
    int code = 0, at = 0;
    for (const bit_run & r : t.runs(e)) {
        code |= ((block[r.byte] >> r.shift) & ((1 << r.width) - 1)) << at;
        at += r.width;
    }
    return t.signed_code ? (int8_t) code : code;
}

void set_code(const layout & t, uint8_t * block, int e, int code) {
    int at = 0;
    for (const bit_run & r : t.runs(e)) {
        const int mask = (1 << r.width) - 1;
        block[r.byte]  = (uint8_t) ((block[r.byte] & ~(mask << r.shift)) | (((code >> at) & mask) << r.shift));
        at += r.width;
    }
}

double ref_value(const layout & t, const uint8_t * block, int e) {
    const affine m = t.map(block, e);
    return m.a * (get_code(t, block, e) - m.offset) - m.b;
}

// The tq1_0 placement: the byte holding element e and the digit's position in it.
void tq1_0_place(int e, int & byte, int & n) {
    if (e < 160) {
        byte = e % 32;
        n    = e / 32;
    } else if (e < 240) {
        byte = 32 + (e - 160) % 16;
        n    = (e - 160) / 16;
    } else {
        byte = 48 + (e - 240) % 4;
        n    = (e - 240) / 4;
    }
}

int tq1_0_digit(uint8_t byte, int n) {
    static const int pow3[5] = { 1, 3, 9, 27, 81 };
    return ((byte * pow3[n]) % 256) * 3 / 256;
}

// Digits t0 (first) .. t4 as one byte.
uint8_t tq1_0_byte(const int * t) {
    const int v = 81 * t[0] + 27 * t[1] + 9 * t[2] + 3 * t[3] + t[4];
    return (uint8_t) ((256 * v + 242) / 243);
}

const vexo_type_traits * traits(vexo_type t) {
    return vexo_get_type_traits(t);
}

bytes quantize(vexo_type t, const std::vector<float> & x) {
    bytes out(vexo_row_size(t, (int64_t) x.size()));
    traits(t)->from_float_ref(x.data(), out.data(), (int64_t) x.size());
    return out;
}

std::vector<float> dequantize(vexo_type t, const bytes & q, int64_t n) {
    std::vector<float> out(n);
    traits(t)->to_float(q.data(), out.data(), n);
    return out;
}

// Every type with a reference quantizer and a dequantizer.
const vexo_type kRoundTripTypes[] = {
    VEXO_TYPE_Q4_0, VEXO_TYPE_Q4_1, VEXO_TYPE_Q5_0, VEXO_TYPE_Q5_1, VEXO_TYPE_Q8_0,  VEXO_TYPE_Q2_K,  VEXO_TYPE_Q3_K,
    VEXO_TYPE_Q4_K, VEXO_TYPE_Q5_K, VEXO_TYPE_Q6_K, VEXO_TYPE_TQ1_0, VEXO_TYPE_TQ2_0,
};

// ---- records and the type table ------------------------------------------------------------

TEST_F(Quants, RecordsMatchTheTypeTable) {
    struct row {
        vexo_type type;
        size_t    record;
        bool      to_float;
    };
    const row rows[] = {
        { VEXO_TYPE_Q4_0, sizeof(block_q4_0), true },   { VEXO_TYPE_Q4_1, sizeof(block_q4_1), true },
        { VEXO_TYPE_Q5_0, sizeof(block_q5_0), true },   { VEXO_TYPE_Q5_1, sizeof(block_q5_1), true },
        { VEXO_TYPE_Q8_0, sizeof(block_q8_0), true },   { VEXO_TYPE_Q8_1, sizeof(block_q8_1), false },
        { VEXO_TYPE_Q2_K, sizeof(block_q2_K), true },   { VEXO_TYPE_Q3_K, sizeof(block_q3_K), true },
        { VEXO_TYPE_Q4_K, sizeof(block_q4_K), true },   { VEXO_TYPE_Q5_K, sizeof(block_q5_K), true },
        { VEXO_TYPE_Q6_K, sizeof(block_q6_K), true },   { VEXO_TYPE_Q8_K, sizeof(block_q8_K), false },
        { VEXO_TYPE_TQ1_0, sizeof(block_tq1_0), true }, { VEXO_TYPE_TQ2_0, sizeof(block_tq2_0), true },
        { VEXO_TYPE_IQ2_XXS, sizeof(block_iq2_xxs), false }, { VEXO_TYPE_IQ2_XS, sizeof(block_iq2_xs), false },
        { VEXO_TYPE_IQ2_S, sizeof(block_iq2_s), false },     { VEXO_TYPE_IQ3_XXS, sizeof(block_iq3_xxs), false },
        { VEXO_TYPE_IQ3_S, sizeof(block_iq3_s), false },     { VEXO_TYPE_IQ1_S, sizeof(block_iq1_s), false },
        { VEXO_TYPE_IQ1_M, sizeof(block_iq1_m), false },     { VEXO_TYPE_IQ4_NL, sizeof(block_iq4_nl), false },
        { VEXO_TYPE_IQ4_XS, sizeof(block_iq4_xs), false },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(vexo_type_name(r.type));
        EXPECT_EQ(vexo_type_size(r.type), r.record);
        if (r.to_float) {
            EXPECT_NE(traits(r.type)->to_float, nullptr);
            EXPECT_NE(traits(r.type)->from_float_ref, nullptr);
        }
    }
    // q8_1 converts one way only, q8_K not at all through the table
    EXPECT_EQ(traits(VEXO_TYPE_Q8_1)->to_float, nullptr);
    EXPECT_EQ(traits(VEXO_TYPE_Q8_1)->from_float_ref, (vexo_from_float_t) quantize_row_q8_1_ref);
    EXPECT_EQ(traits(VEXO_TYPE_Q8_K)->to_float, nullptr);
    EXPECT_EQ(traits(VEXO_TYPE_Q8_K)->from_float_ref, nullptr);
    EXPECT_EQ(vexo_row_size(VEXO_TYPE_Q4_K, 4096), 2304u);
    EXPECT_EQ(vexo_row_size(VEXO_TYPE_Q4_0, 4096), 2304u);
}

TEST_F(Quants, SharedTables) {
    for (int i = 0; i < 128; ++i) {
        EXPECT_EQ(ksigns_iq2xs[i] & 127, i);
        EXPECT_EQ(__builtin_popcount(ksigns_iq2xs[i]) % 2, 0) << i;
    }
    for (int j = 0; j < 8; ++j) {
        EXPECT_EQ(kmask_iq2xs[j], 1 << j);
    }
    const int8_t levels[16] = { -127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113 };
    EXPECT_EQ(0, memcmp(kvalues_iq4nl, levels, sizeof(levels)));
}

TEST(QuantsRounding, NearestIntTiesToEvenAndStaysBounded) {
    const struct {
        float v;
        int   want;
    } cases[] = {
        { 2.5f, 2 },        { 3.5f, 4 },        { -0.5f, 0 },          { -2.5f, -2 },       { -3.5f, -4 },
        { 0.49999997f, 0 }, { 1.5f, 2 },        { -1.5f, -2 },         { 126.6f, 127 },     { 4194303.0f, 4194303 },
        { -4194303.0f, -4194303 }, { 1e30f, 4194303 }, { -INFINITY, -4194303 }, { NAN, 0 },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(nearest_int(c.v), c.want) << c.v;
    }
}

// ---- where the codes live -----------------------------------------------------------------------

// Random blocks with finite scales decode as the layout says, element by element.
TEST_F(Quants, DequantizersFollowTheLayout) {
    std::mt19937                          rng(11);
    std::uniform_int_distribution<int>    byte(0, 255);
    std::uniform_real_distribution<float> scale(-2.0f, 2.0f);
    for (const layout & t : layouts()) {
        SCOPED_TRACE(vexo_type_name(t.type));
        const size_t size = vexo_type_size(t.type);
        const int    nb   = 3;
        bytes        q(nb * size);
        for (uint8_t & b : q) {
            b = (uint8_t) byte(rng);
        }
        for (int i = 0; i < nb; ++i) {
            for (int at : t.scale_fields) {
                wr16(&q[i * size + at], half_bits(scale(rng)));
            }
        }
        const std::vector<float> y = dequantize(t.type, q, nb * t.qk);
        for (int i = 0; i < nb; ++i) {
            const uint8_t * block = &q[i * size];
            for (int e = 0; e < t.qk; ++e) {
                const affine m    = t.map(block, e);
                const double want = ref_value(t, block, e);
                // a few roundings of single precision in the library's order
                const double tol = 4 * std::ldexp(std::fabs(m.a) * (t.max_code + 1) + std::fabs(m.b), -24);
                ASSERT_NEAR(y[i * t.qk + e], want, tol) << "block " << i << " element " << e;
            }
        }
    }
}

// One code changed in a block changes exactly the output the layout names.
TEST_F(Quants, OneCodeMovesOneOutput) {
    for (const layout & t : layouts()) {
        SCOPED_TRACE(vexo_type_name(t.type));
        const size_t size = vexo_type_size(t.type);
        bytes        base(size, 0);
        for (int at : t.scale_fields) {
            wr16(&base[at], half_bits(at == t.scale_fields.front() ? 1.0f : 0.5f));
        }
        // every sub-block scale code 1 and minimum code 1, so that no sub-block is silent
        if (t.type == VEXO_TYPE_Q2_K) {
            memset(&base[0], 0x11, 16);
        } else if (t.type == VEXO_TYPE_Q3_K) {
            memset(&base[96], 0x11, 8); // low 4 bits 1 and high 2 bits 2: code 33, scale 1
            memset(&base[104], 0xAA, 4);
        } else if (t.type == VEXO_TYPE_Q4_K || t.type == VEXO_TYPE_Q5_K) {
            memset(&base[4], 0x01, 8);
            memset(&base[12], 0x11, 4);
        } else if (t.type == VEXO_TYPE_Q6_K) {
            memset(&base[192], 0x01, 16);
        }
        const std::vector<float> y0 = dequantize(t.type, base, t.qk);
        for (int e = 0; e < t.qk; ++e) {
            bytes q = base;
            set_code(t, q.data(), e, t.max_code);
            ASSERT_EQ(get_code(t, q.data(), e), t.signed_code ? -1 : t.max_code);
            const std::vector<float> y = dequantize(t.type, q, t.qk);
            for (int o = 0; o < t.qk; ++o) {
                if (o == e) {
                    ASSERT_NE(y[o], y0[o]) << "element " << e;
                    ASSERT_FLOAT_EQ(y[o], (float) ref_value(t, q.data(), e)) << "element " << e;
                } else {
                    ASSERT_EQ(y[o], y0[o]) << "code of element " << e << " moved output " << o;
                }
            }
        }
    }
}

TEST_F(Quants, ScaleCodesOfTheKQuants) {
    // q3_K: twelve zero bytes give every sub-block the scale -32
    {
        bytes q(sizeof(block_q3_K), 0);
        wr16(&q[108], half_bits(1.0f));
        set_code(layouts()[6], q.data(), 200, 7); // element 200, sub-block 12
        const std::vector<float> y = dequantize(VEXO_TYPE_Q3_K, q, 256);
        EXPECT_EQ(y[0], 128.0f);   // -32 * (0 - 4)
        EXPECT_EQ(y[200], -96.0f); // -32 * (7 - 4)
    }
    // q3_K: each sub-block's 6-bit code set on its own
    for (int j = 0; j < 16; ++j) {
        bytes q(sizeof(block_q3_K), 0);
        wr16(&q[108], half_bits(1.0f));
        const int code = 63 - j; // high bits differ across sub-blocks
        if (j < 8) {
            q[96 + j] |= (uint8_t) (code & 0xF);
        } else {
            q[96 + j - 8] |= (uint8_t) ((code & 0xF) << 4);
        }
        q[96 + 8 + j % 4] |= (uint8_t) ((code >> 4) << (2 * (j / 4)));
        const std::vector<float> y = dequantize(VEXO_TYPE_Q3_K, q, 256);
        for (int s = 0; s < 16; ++s) {
            EXPECT_EQ(y[16 * s + 3], (s == j ? (code - 32) : -32) * -4.0f) << "sub-block " << s << " set " << j;
        }
    }
    // q4_K: each sub-block's scale and minimum codes set on their own
    for (int j = 0; j < 8; ++j) {
        bytes q(sizeof(block_q4_K), 0);
        wr16(&q[0], half_bits(1.0f));
        wr16(&q[2], half_bits(1.0f));
        const int sc = 48 + j, mc = 33 + j; // both above 15: the split top bits matter
        uint8_t * s = &q[4];
        if (j < 4) {
            s[j]     = (uint8_t) sc;
            s[j + 4] = (uint8_t) mc;
        } else {
            s[j + 4] = (uint8_t) ((sc & 0xF) | (mc & 0xF) << 4);
            s[j - 4] |= (uint8_t) ((sc >> 4) << 6);
            s[j] |= (uint8_t) ((mc >> 4) << 6);
        }
        for (int e = 0; e < 256; ++e) {
            set_code(layouts()[7], q.data(), e, 1);
        }
        const std::vector<float> y = dequantize(VEXO_TYPE_Q4_K, q, 256);
        for (int sb = 0; sb < 8; ++sb) {
            EXPECT_EQ(y[32 * sb + 5], sb == j ? (float) (sc - mc) : 0.0f) << "sub-block " << sb << " set " << j;
        }
    }
}

// tq1_0: every digit string of a byte decodes back, at the elements the layout gives.
TEST_F(Quants, TernaryDigitsAtEveryPosition) {
    // the byte encoding itself
    const struct {
        uint8_t byte;
        int     digits[5];
    } bytes_cases[] = {
        { 0x00, { 0, 0, 0, 0, 0 } }, { 0x80, { 1, 1, 1, 1, 1 } }, { 0xFF, { 2, 2, 2, 2, 2 } }, { 0x7F, { 1, 1, 1, 1, 0 } },
    };
    for (const auto & c : bytes_cases) {
        for (int n = 0; n < 5; ++n) {
            EXPECT_EQ(tq1_0_digit(c.byte, n), c.digits[n]) << (int) c.byte;
        }
    }
    for (int q = 0; q < 243; ++q) {
        int t[5] = { q / 81, q / 27 % 3, q / 9 % 3, q / 3 % 3, q % 3 };
        const uint8_t byte = tq1_0_byte(t);
        for (int n = 0; n < 5; ++n) {
            ASSERT_EQ(tq1_0_digit(byte, n), t[n]) << q;
        }
    }

    // the quantizer writes each digit string into each byte, and the dequantizer reads it back
    std::mt19937 rng(5);
    for (int round = 0; round < 64; ++round) {
        std::vector<int>   t(256);
        std::vector<float> x(256);
        for (int e = 0; e < 256; ++e) {
            t[e] = (int) (rng() % 3);
            x[e] = (float) (t[e] - 1) * 0.75f;
        }
        x[(round * 37) % 256] = round % 2 ? 0.75f : -0.75f; // the largest magnitude is always present
        t[(round * 37) % 256] = round % 2 ? 2 : 0;
        const bytes q = quantize(VEXO_TYPE_TQ1_0, x);
        EXPECT_EQ(rd16(&q[52]), half_bits(0.75f));
        for (int e = 0; e < 256; ++e) {
            int byte, n;
            tq1_0_place(e, byte, n);
            ASSERT_EQ(tq1_0_digit(q[byte], n), t[e]) << "element " << e;
        }
        for (int j = 0; j < 4; ++j) {
            ASSERT_EQ(tq1_0_digit(q[48 + j], 4), 0) << "the fifth digit of qh stays 0";
        }
        EXPECT_EQ(dequantize(VEXO_TYPE_TQ1_0, q, 256), x);
    }
}

// ---- stored bytes of the defining cases --------------------------------------------------------

TEST_F(Quants, ZeroBlocks) {
    const std::vector<float> zeros(256, 0.0f);
    // a byte pattern per type: the whole block, repeated 256 / block-size times
    const struct {
        vexo_type type;
        bytes     block;
    } cases[] = {
        { VEXO_TYPE_Q4_0, [] { bytes b(18, 0x88); wr16(&b[0], 0x8000); return b; }() },
        { VEXO_TYPE_Q5_0, [] { bytes b(22, 0x00); wr16(&b[0], 0x8000); memset(&b[2], 0xFF, 4); return b; }() },
        { VEXO_TYPE_Q4_1, bytes(20, 0) },
        { VEXO_TYPE_Q5_1, bytes(24, 0) },
        { VEXO_TYPE_Q8_0, bytes(34, 0) },
        { VEXO_TYPE_Q8_1, bytes(36, 0) },
        { VEXO_TYPE_Q2_K, bytes(84, 0) },
        { VEXO_TYPE_Q3_K, bytes(110, 0) },
        { VEXO_TYPE_Q4_K, bytes(144, 0) },
        { VEXO_TYPE_Q5_K, bytes(176, 0) },
        { VEXO_TYPE_Q6_K, bytes(210, 0) },
        { VEXO_TYPE_TQ1_0, [] { bytes b(54, 0x80); memset(&b[48], 0x7F, 4); wr16(&b[52], 0); return b; }() },
        { VEXO_TYPE_TQ2_0, [] { bytes b(66, 0x55); wr16(&b[64], 0); return b; }() },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(vexo_type_name(c.type));
        const bytes q = quantize(c.type, zeros);
        for (size_t at = 0; at < q.size(); at += c.block.size()) {
            ASSERT_EQ(bytes(q.begin() + at, q.begin() + at + c.block.size()), c.block) << "offset " << at;
        }
        if (traits(c.type)->to_float) {
            for (float v : dequantize(c.type, q, 256)) {
                ASSERT_EQ(v, 0.0f);
            }
        }
    }
    // q4_0 and q5_0 decode their zero blocks to negative zeros (offset 0 times a -0 scale)
    for (vexo_type t : { VEXO_TYPE_Q4_0, VEXO_TYPE_Q5_0 }) {
        EXPECT_TRUE(std::signbit(dequantize(t, quantize(t, zeros), 32)[7])) << vexo_type_name(t);
    }
    block_q8_K k;
    memset(&k, 0x5A, sizeof(k));
    quantize_row_q8_K_ref(zeros.data(), &k, 256);
    EXPECT_EQ(k.d, 0.0f);
    EXPECT_EQ(bytes((uint8_t *) &k.qs, (uint8_t *) &k + sizeof(k)), bytes(256 + 32, 0));
}

TEST_F(Quants, LegacyWorkedBlocks) {
    // q4_0: the first value of largest magnitude decides the scale and its sign
    {
        std::vector<float> x(32, 0.0f);
        x[3]  = -2.0f;
        x[10] = 2.0f;
        const bytes q = quantize(VEXO_TYPE_Q4_0, x);
        EXPECT_EQ(rd16(&q[0]), half_bits(0.25f));
        EXPECT_EQ(q[2 + 3] & 0xF, 0);
        EXPECT_EQ(q[2 + 10] & 0xF, 15); // 16, capped
        const std::vector<float> y = dequantize(VEXO_TYPE_Q4_0, q, 32);
        EXPECT_EQ(y[3], -2.0f);
        EXPECT_EQ(y[10], 1.75f);
        EXPECT_EQ(y[0], 0.0f);
    }
    // q4_0 and q5_0 round halves upward: -0.5 steps give the middle code, +0.5 the next
    {
        std::vector<float> x(32, 0.0f);
        x[0]  = -2.0f; // d = 0.25 (q4_0), 0.125 (q5_0)
        x[1]  = -0.125f;
        x[17] = 0.125f;
        bytes q = quantize(VEXO_TYPE_Q4_0, x);
        EXPECT_EQ(q[2 + 1] & 0xF, 8);
        EXPECT_EQ(q[2 + 1] >> 4, 9);
        x[1]  = -0.0625f;
        x[17] = 0.0625f;
        q     = quantize(VEXO_TYPE_Q5_0, x);
        EXPECT_EQ(get_code(layouts()[2], q.data(), 1), 16);
        EXPECT_EQ(get_code(layouts()[2], q.data(), 17), 17);
    }
    // q4_1 and q5_1: a constant block stores only its offset
    for (vexo_type t : { VEXO_TYPE_Q4_1, VEXO_TYPE_Q5_1 }) {
        SCOPED_TRACE(vexo_type_name(t));
        const std::vector<float> x(32, 0.3f);
        const bytes              q = quantize(t, x);
        EXPECT_EQ(rd16(&q[0]), 0);
        EXPECT_EQ(rd16(&q[2]), half_bits(0.3f));
        EXPECT_EQ(bytes(q.begin() + 4, q.end()), bytes(q.size() - 4, 0));
        for (float v : dequantize(t, q, 32)) {
            EXPECT_EQ(v, half_value(0.3f));
        }
    }
    // q8_1: the block sum times the unrounded scale
    {
        const std::vector<float> x(32, 1.0f);
        block_q8_1               q;
        quantize_row_q8_1_ref(x.data(), &q, 32);
        EXPECT_EQ(q.d, half_bits(1.0f / 127.0f));
        EXPECT_EQ(q.s, 0x5000);
        for (int8_t c : q.qs) {
            EXPECT_EQ(c, 127);
        }
    }
    // q8_0 rounds halves away from zero: d = 1 when the extreme is 127
    {
        std::vector<float> x(32, 0.0f);
        x[0] = 127.0f;
        x[1] = 2.5f;
        x[2] = -2.5f;
        x[3] = 3.5f;
        const bytes q = quantize(VEXO_TYPE_Q8_0, x);
        EXPECT_EQ((int8_t) q[2 + 1], 3);
        EXPECT_EQ((int8_t) q[2 + 2], -3);
        EXPECT_EQ((int8_t) q[2 + 3], 4);
    }
}

// q8_K: the extreme gets -127, d the opposite sign; ties go to even; the block sums.
TEST_F(Quants, Q8KBlocks) {
    for (float sign : { 1.0f, -1.0f }) {
        std::mt19937       rng(sign > 0 ? 1 : 2);
        std::vector<float> x(512);
        for (float & v : x) {
            v = std::uniform_real_distribution<float>(-2.5f, 2.5f)(rng);
        }
        x[77] = 2.54f * sign;
        block_q8_K q[2];
        quantize_row_q8_K_ref(x.data(), q, 512);
        EXPECT_EQ(q[0].d, 1.0f / (-127.0f / (2.54f * sign)));
        EXPECT_EQ(q[0].qs[77], -127);
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 16; ++j) {
                int sum = 0;
                for (int l = 0; l < 16; ++l) {
                    sum += q[i].qs[16 * j + l];
                }
                EXPECT_EQ(q[i].bsums[j], sum);
            }
            for (int e = 0; e < 256; ++e) {
                ASSERT_LE(std::fabs((double) x[256 * i + e] - (double) q[i].d * q[i].qs[e]), 0.5001 * std::fabs(q[i].d));
            }
        }
    }
    std::vector<float> x(256, 0.0f);
    x[0] = -127.0f; // iscale 1
    x[1] = 2.5f;
    x[2] = 3.5f;
    x[3] = -2.5f;
    block_q8_K q;
    quantize_row_q8_K_ref(x.data(), &q, 256);
    EXPECT_EQ(q.d, 1.0f);
    EXPECT_EQ(q.qs[1], 2);
    EXPECT_EQ(q.qs[2], 4);
    EXPECT_EQ(q.qs[3], -2);
}

TEST_F(Quants, KQuantWorkedBlocks) {
    // q3_K: of two sub-blocks with scales -0.5 and +0.5, the first decides the sign of d
    for (float first : { 2.0f, -2.0f }) {
        SCOPED_TRACE(first);
        std::vector<float> x(256, 0.0f);
        x[0]      = first;  // sub-block 0 alone: scale -first / 4
        x[16 * 5] = -first; // sub-block 5
        const bytes q = quantize(VEXO_TYPE_Q3_K, x);
        EXPECT_EQ(rd16(&q[108]), half_bits(first > 0 ? 1.0f / 64 : -1.0f / 64));
        for (int j = 0; j < 16; ++j) {
            EXPECT_EQ(q3_K_scale(&q[96], j), j == 0 ? 0 : j == 5 ? 63 : 32) << "sub-block " << j;
        }
        const std::vector<float> y = dequantize(VEXO_TYPE_Q3_K, q, 256);
        EXPECT_EQ(y[0], first);
        EXPECT_NEAR(y[16 * 5], -first, 0.07);
        for (int e = 16; e < 256; ++e) {
            if (e != 16 * 5) {
                ASSERT_EQ(y[e], 0.0f) << e; // silent sub-blocks keep raw code 0 under scale code 32
            }
        }
        // the silent sub-blocks hold raw code 0 (level -4)
        EXPECT_EQ(get_code(layouts()[6], q.data(), 40), 0);
    }

    // q6_K: the sub-block holding max_scale stores -128, its mirror image +127
    {
        std::mt19937       rng(3);
        std::vector<float> x(256, 0.0f);
        for (int l = 0; l < 16; ++l) {
            x[l]      = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
            x[16 + l] = -x[l];
        }
        x[7]          = 1.5f;
        x[16 + 7]     = -1.5f;
        const bytes q = quantize(VEXO_TYPE_Q6_K, x);
        EXPECT_EQ((int8_t) q[192 + 0], -128);
        EXPECT_EQ((int8_t) q[192 + 1], 127);
        for (int j = 2; j < 16; ++j) {
            EXPECT_EQ((int8_t) q[192 + j], 0) << "a silent sub-block gets scale 0";
            EXPECT_EQ(get_code(layouts()[9], q.data(), 16 * j + 3), 0);
        }
        const std::vector<float> y = dequantize(VEXO_TYPE_Q6_K, q, 256);
        for (int e = 32; e < 256; ++e) {
            ASSERT_EQ(y[e], 0.0f);
        }
    }

    // q2_K, q4_K, q5_K: a constant negative sub-block has scale code 0 and keeps
    // the codes of its search; it decodes to -dmin * its minimum code
    for (vexo_type t : { VEXO_TYPE_Q2_K, VEXO_TYPE_Q4_K, VEXO_TYPE_Q5_K }) {
        SCOPED_TRACE(vexo_type_name(t));
        const int          sub = t == VEXO_TYPE_Q2_K ? 16 : 32;
        std::vector<float> x(256);
        for (int e = 0; e < 256; ++e) {
            x[e] = (float) (e % sub) * 0.25f; // from 0 upward: minimum 0
        }
        for (int e = sub; e < 2 * sub; ++e) {
            x[e] = -5.0f;
        }
        const bytes   q = quantize(t, x);
        const layout & L = layouts()[t == VEXO_TYPE_Q2_K ? 5 : t == VEXO_TYPE_Q4_K ? 7 : 8];
        const affine  m = L.map(q.data(), sub);
        EXPECT_EQ(m.a, 0.0);
        const std::vector<float> y = dequantize(t, q, 256);
        for (int e = sub; e < 2 * sub; ++e) {
            EXPECT_EQ(get_code(L, q.data(), e), 0);
            EXPECT_EQ(y[e], (float) -m.b);
        }
        EXPECT_NEAR(y[sub], -5.0f, 5.0f / 15);
    }
}

// Only whole blocks are read and written.
TEST_F(Quants, TailsAreLeftAlone) {
    for (vexo_type t : kRoundTripTypes) {
        SCOPED_TRACE(vexo_type_name(t));
        const int64_t qk   = vexo_blck_size(t);
        const int64_t k    = qk + qk / 4;
        const size_t  size = vexo_type_size(t);
        std::vector<float> x(k, 0.5f);
        bytes q(2 * size, 0xA5);
        traits(t)->from_float_ref(x.data(), q.data(), k);
        EXPECT_EQ(bytes(q.begin() + size, q.end()), bytes(size, 0xA5));

        std::vector<float> y(k + 8, 1234.0f);
        traits(t)->to_float(q.data(), y.data(), k);
        for (int64_t i = qk; i < k + 8; ++i) {
            ASSERT_EQ(y[i], 1234.0f) << i;
        }
        traits(t)->to_float(q.data(), y.data(), qk - 1);
        traits(t)->from_float_ref(x.data(), q.data() + size, qk - 1);
        EXPECT_EQ(bytes(q.begin() + size, q.end()), bytes(size, 0xA5));
    }
}

// ---- round trips ------------------------------------------------------------------------------

// Rows built from a type's own levels under a scale a half holds exactly come back exactly.
TEST_F(Quants, RepresentableRowsRoundTrip) {
    std::mt19937 rng(9);
    auto         pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const struct {
        vexo_type type;
        // value of element e from a random level, with the extreme forced where the scale comes from
        float (*level)(int e, int r);
        int lo, hi;
    } cases[] = {
        // d = 0.25 from the extreme -2 at element 0; codes 0..15
        { VEXO_TYPE_Q4_0, [](int e, int r) { return e == 0 ? -2.0f : (float) r * 0.25f; }, -8, 7 },
        { VEXO_TYPE_Q5_0, [](int e, int r) { return e == 0 ? -2.0f : (float) r * 0.125f; }, -16, 15 },
        // min 1, d = 0.5 (range 7.5, 15.5)
        { VEXO_TYPE_Q4_1, [](int e, int r) { return e == 0 ? 1.0f : e == 1 ? 8.5f : 1.0f + (float) r * 0.5f; }, 0, 15 },
        { VEXO_TYPE_Q5_1, [](int e, int r) { return e == 0 ? 1.0f : e == 1 ? 16.5f : 1.0f + (float) r * 0.5f; }, 0, 31 },
        { VEXO_TYPE_Q8_0, [](int e, int r) { return e == 0 ? 7.9375f : (float) r * 0.0625f; }, -127, 127 },
        { VEXO_TYPE_TQ1_0, [](int e, int r) { return e == 0 ? 0.75f : (float) r * 0.75f; }, -1, 1 },
        { VEXO_TYPE_TQ2_0, [](int e, int r) { return e == 0 ? -0.75f : (float) r * 0.75f; }, -1, 1 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(vexo_type_name(c.type));
        const int          qk = (int) vexo_blck_size(c.type);
        std::vector<float> x(4 * 256);
        for (size_t i = 0; i < x.size(); ++i) {
            x[i] = c.level((int) (i % qk), pick(c.lo, c.hi));
        }
        EXPECT_EQ(dequantize(c.type, quantize(c.type, x), (int64_t) x.size()), x);
    }
}

// Random rows of every type, measured in double precision: the largest error of
// each block against its largest magnitude, and the error over the row.
TEST_F(Quants, RandomRowErrorBounds) {
    // The legacy and ternary block bounds follow from the step between levels
    // (half a step, a whole one where the opposite extreme is capped), plus the
    // rounding of the scale to half precision; the K-quant ones and the row
    // figures are what the searches reach on these rows, with a margin.
    const struct {
        vexo_type type;
        double    max_rel; // largest |x - y| in a block over the block's largest |x|
        double    rms_rel; // root mean square error over the root mean square of x
    } cases[] = {
        { VEXO_TYPE_Q4_0, 0.13, 0.1 },     // a step of amax / 8
        { VEXO_TYPE_Q4_1, 0.07, 0.085 },   // half a step of (range <= 2 amax) / 15
        { VEXO_TYPE_Q5_0, 0.065, 0.053 },  // a step of amax / 16
        { VEXO_TYPE_Q5_1, 0.035, 0.043 },  // half a step of (range <= 2 amax) / 31
        { VEXO_TYPE_Q8_0, 0.0045, 0.0067 }, // half a step of amax / 127
        { VEXO_TYPE_Q2_K, 0.33, 0.33 },
        { VEXO_TYPE_Q3_K, 0.23, 0.18 },
        { VEXO_TYPE_Q4_K, 0.075, 0.085 },
        { VEXO_TYPE_Q5_K, 0.035, 0.042 },
        { VEXO_TYPE_Q6_K, 0.02, 0.021 },
        { VEXO_TYPE_TQ1_0, 0.51, 0.9 },    // half the step between 0 and amax
        { VEXO_TYPE_TQ2_0, 0.51, 0.9 },
    };
    std::mt19937 rng(21);
    for (const auto & c : cases) {
        SCOPED_TRACE(vexo_type_name(c.type));
        const int64_t      qk = vexo_blck_size(c.type);
        std::vector<float> x(8 * 256);
        for (size_t i = 0; i < x.size(); ++i) {
            // blocks of different spread and offset
            const double spread = 0.1 * (1 + (int) (i / 256));
            x[i] = (float) (spread * std::normal_distribution<double>(0.25, 1.0)(rng));
        }
        const std::vector<float> y = dequantize(c.type, quantize(c.type, x), (int64_t) x.size());
        double err2 = 0, x2 = 0;
        for (size_t b = 0; b < x.size(); b += qk) {
            double amax = 0, emax = 0;
            for (size_t i = b; i < b + qk; ++i) {
                amax = std::max(amax, std::fabs((double) x[i]));
                emax = std::max(emax, std::fabs((double) x[i] - (double) y[i]));
                err2 += ((double) x[i] - y[i]) * ((double) x[i] - y[i]);
                x2 += (double) x[i] * x[i];
            }
            ASSERT_LE(emax, c.max_rel * amax) << "block at " << b;
        }
        EXPECT_LE(std::sqrt(err2 / x2), c.rms_rel);
    }
}

// The K-quants recompute every code with the scales as stored: each element's
// code is the nearest of its sub-block's levels.
TEST_F(Quants, KQuantCodesAreTheNearestStoredLevels) {
    std::mt19937 rng(33);
    for (const layout & t : layouts()) {
        if (t.qk != 256 || t.type == VEXO_TYPE_TQ2_0) {
            continue;
        }
        SCOPED_TRACE(vexo_type_name(t.type));
        std::vector<float> x(4 * 256);
        for (float & v : x) {
            v = std::uniform_real_distribution<float>(-1.0f, 3.0f)(rng);
        }
        const bytes  q    = quantize(t.type, x);
        const size_t size = vexo_type_size(t.type);
        for (int i = 0; i < 4; ++i) {
            const uint8_t * block = &q[i * size];
            for (int e = 0; e < 256; ++e) {
                const affine m = t.map(block, e);
                if (m.a == 0) {
                    continue;
                }
                const double xe   = x[i * 256 + e];
                const double have = std::fabs(xe - ref_value(t, block, e));
                for (int c = 0; c <= t.max_code; ++c) {
                    const double other = std::fabs(xe - (m.a * (c - m.offset) - m.b));
                    ASSERT_LE(have, other + 1e-5 * std::fabs(m.a)) << "block " << i << " element " << e << " code " << c;
                }
            }
        }
    }
}

// A row single precision holds exactly, from an integer generator that
// tools/quants-reference.py repeats: blocks of growing spread around an offset.
std::vector<float> test_row(int n) {
    uint32_t           state = 12345;
    std::vector<float> out;
    for (int i = 0; i < n; ++i) {
        state         = (state * 1103515245u + 12345u) & 0x7FFFFFFFu;
        const float v = (float) ((int) ((state >> 8) % 8192) - 3072) / 1024.0f;
        out.push_back(v * (float) (1 + i / 256) / 4.0f);
    }
    return out;
}

uint64_t fnv1a(const uint8_t * p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i) {
        h = (h ^ p[i]) * 0x100000001b3ull;
    }
    return h;
}

// Rounding rules, operation order and the K-quant searches decide every stored
// byte; an independent single-precision model of the quantizers
// (tools/quants-reference.py, which prints these hashes) must agree on four
// 256-value blocks of the test row.
TEST_F(Quants, StoredBytesMatchAnIndependentModel) {
    const std::vector<float> x = test_row(4 * 256);
    const struct {
        vexo_type type;
        uint64_t  hash;
    } cases[] = {
        { VEXO_TYPE_Q4_0, 0xa2ed34fcb4366b71ull },  { VEXO_TYPE_Q4_1, 0xc91dee448775e010ull },
        { VEXO_TYPE_Q5_0, 0x33beff287eaf1e74ull },  { VEXO_TYPE_Q5_1, 0x15b6b114997bac49ull },
        { VEXO_TYPE_Q8_0, 0x30c6ee90f0543d4eull },  { VEXO_TYPE_Q8_1, 0xd010707252359b80ull },
        { VEXO_TYPE_TQ1_0, 0x6ff89a3a08fed0f4ull }, { VEXO_TYPE_TQ2_0, 0x5ab2773a7d336f72ull },
        { VEXO_TYPE_Q2_K, 0x3bc839c48ad65e25ull }, { VEXO_TYPE_Q3_K, 0x2300169e2b05b2caull },
        { VEXO_TYPE_Q4_K, 0xaf543b7e1b4477e4ull }, { VEXO_TYPE_Q5_K, 0x0d678f466e6704d5ull },
        { VEXO_TYPE_Q6_K, 0xd7d571754da50f03ull },
    };
    for (const auto & c : cases) {
        const bytes q = quantize(c.type, x);
        EXPECT_EQ(fnv1a(q.data(), q.size()), c.hash) << vexo_type_name(c.type);
    }
    block_q8_K k[4];
    quantize_row_q8_K_ref(x.data(), k, 4 * 256);
    EXPECT_EQ(fnv1a((const uint8_t *) k, sizeof(k)), 0x288e1c6ff077baf2ull) << "q8_K";
}

// ---- rows holding NaN or infinity ------------------------------------------------------------

// A non-finite value spoils only its own block: the others store what they
// would alone, and the spoiled block still decodes without fault.
TEST_F(Quants, NonFiniteValuesStayInTheirBlock) {
    const float bad_values[] = { NAN, INFINITY, -INFINITY, 3.0e38f, 1.0e-38f };
    std::mt19937 rng(4);
    for (vexo_type t : kRoundTripTypes) {
        SCOPED_TRACE(vexo_type_name(t));
        const int64_t qk   = vexo_blck_size(t);
        const size_t  size = vexo_type_size(t);
        std::vector<float> good(qk);
        for (float & v : good) {
            v = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
        }
        const bytes alone = quantize(t, good);
        for (float bad : bad_values) {
            SCOPED_TRACE(bad);
            std::vector<float> x(2 * qk, bad);
            x[1] = -bad; // both signs, or the extreme's mirror image
            x[2] = 0.0f;
            std::copy(good.begin(), good.end(), x.begin() + qk);
            const bytes q = quantize(t, x);
            EXPECT_EQ(bytes(q.begin() + size, q.end()), alone);
            (void) dequantize(t, q, 2 * qk);
        }
    }
    for (float bad : bad_values) {
        std::vector<float> x(256, bad);
        x[1] = -bad;
        block_q8_K q;
        quantize_row_q8_K_ref(x.data(), &q, 256);
        for (int8_t c : q.qs) {
            ASSERT_GE(c, -127);
        }
    }
}

} // namespace
