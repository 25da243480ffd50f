// The IQ row conversions: where each code and scale of iq4_nl and iq4_xs
// lands, the quantizers' worked results, their rounding rule and error, the
// rows they were not made for (no importance, NaN, infinities), and the
// lattice decoders, which are checked against stand-in grids since this build
// has none of the real ones.
#include "support/death-test.h"
#include "support/iq-fixtures.h"
#include "vexo-quants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using iq_test::grids;
using iq_test::random_blocks;

// Bits 0x3c00 are 1.0 in half precision, so a block with this d decodes to its sub-block scale
// times its level with no further rounding.
const vexo_half HALF_ONE = 0x3c00;

class IqTest : public testing::Test {
protected:
    // Runs once, before the first test of the suite. The half-precision lookups behind half() need
    // their table filled by then.
    static void SetUpTestSuite() { iq_test::init_half_table(); }
};

float half(vexo_half h) {
    return vexo_lookup_fp16_to_fp32(h);
}

// ---- dequantizers of the 4-bit types -------------------------------------------------------

TEST_F(IqTest, Iq4NlCodePositions) {
    // every code at level 8 (value 1) but one at level 15 (value 113)
    for (int pos = 0; pos < QK4_NL; ++pos) {
        block_iq4_nl b;
        // With d = 0.5 the background level 1 decodes to 0.5 and the probed level 113 to 56.5, so
        // one misplaced code changes two outputs.
        b.d = 0x3800; // 0.5
        memset(b.qs, 0x88, sizeof(b.qs));
        // Byte pos % 16 holds value pos in its low nibble when pos < 16 and in its high nibble
        // otherwise. For pos = 19 that is byte 3 set to 0xF8, which leaves value 3 at level 8 and
        // puts value 19 at level 15.
        b.qs[pos % 16] = pos < 16 ? 0x8F : 0xF8;
        float y[QK4_NL];
        dequantize_row_iq4_nl(&b, y, QK4_NL);
        for (int j = 0; j < QK4_NL; ++j) {
            EXPECT_EQ(y[j], j == pos ? 56.5f : 0.5f) << "code of value " << pos << ", output " << j;
        }
    }
}

TEST_F(IqTest, Iq4XsCodeAndScalePositions) {
    // stored 6-bit scales per sub-block (multiplier ls - 32), split into scales_l and scales_h
    const int ls[8] = { 0, 63, 32, 17, 48, 1, 62, 31 };
    block_iq4_xs b;
    b.d        = HALF_ONE;
    b.scales_h = 0;
    memset(b.scales_l, 0, sizeof(b.scales_l));
    for (int ib = 0; ib < 8; ++ib) {
        // The low four bits share a byte with the neighbouring sub-block, and the high two bits
        // sit at bit 2 * ib of scales_h. Sub-block 1 with ls = 63 puts 15 in the high nibble of
        // scales_l[0] and 3 in bits 2 and 3 of scales_h. The fields are built with |=, so they
        // must be zero beforehand.
        b.scales_l[ib / 2] |= (uint8_t) ((ls[ib] & 15) << (4 * (ib % 2)));
        b.scales_h |= (uint16_t) ((ls[ib] >> 4) << (2 * ib));
    }
    // The step of 7 has no common factor with 32, so the 37 probes hit every position within a
    // sub-block while also moving through all eight sub-blocks.
    for (int pos = 0; pos < QK_K; pos += 7) {
        memset(b.qs, 0x88, sizeof(b.qs));
        const int ib = pos / 32;
        const int j  = pos % 32;
        // Only the probed nibble becomes 0; the other one keeps code 8, so the value 16 places
        // away must still decode to m.
        b.qs[16 * ib + j % 16] = j < 16 ? 0x80 : 0x08; // level 0: -127
        std::vector<float> y(QK_K);
        dequantize_row_iq4_xs(&b, y.data(), QK_K);
        for (int t = 0; t < QK_K; ++t) {
            const float m = (float) (ls[t / 32] - 32);
            // In sub-block 2 the multiplier is 0 and the expected probe is minus zero, which
            // compares equal to zero, so the sign of a zero is not checked here.
            ASSERT_EQ(y[t], t == pos ? -127.0f * m : m) << "probe " << pos << ", output " << t;
        }
    }
}

// A count below one block holds no whole block, and a negative one must not turn into a huge
// unsigned loop count. The values -32 and -256 are exact multiples of the block sizes, so a
// remainder check alone would let them through.
TEST_F(IqTest, Iq4ShortOrNegativeCountsWriteNothing) {
    const block_iq4_nl nl = { HALF_ONE, { 0x12, 0x34 } };
    block_iq4_xs       xs;
    memset(&xs, 0x5a, sizeof(xs));
    xs.d = HALF_ONE;
    for (int64_t k : { (int64_t) 0, (int64_t) 31, (int64_t) -32, (int64_t) -256 }) {
        std::vector<float> y(QK_K, 7.0f);
        dequantize_row_iq4_nl(&nl, y.data(), k);
        // 255 is the largest count without a whole iq4_xs block; the negative counts are passed on
        // as they are.
        dequantize_row_iq4_xs(&xs, y.data(), k < 0 ? k : 255);
        for (float v : y) {
            ASSERT_EQ(v, 7.0f) << "k = " << k;
        }
    }
}

// ---- quantizers --------------------------------------------------------------------------

TEST_F(IqTest, Iq4NlSingleValueBlock) {
    for (float v : { 3.0f, 0.75f, 96.0f }) { // the scale's fit is exact for these
        SCOPED_TRACE(v);
        // The initializer sets value 0 only; the other 31 values are zero.
        float x[QK4_NL] = { v };
        block_iq4_nl b;
        quantize_row_iq4_nl_ref(x, &b, QK4_NL);
        // The largest magnitude is mapped to level -127, the one farthest from zero, so a positive
        // v gives a negative d. For v = 3, d is about -0.0236 and -127 * d gives 3 back.
        EXPECT_EQ(b.d, vexo_compute_fp32_to_fp16(-v / 127));
        // The low nibble 0 is value 0 at level -127; the high nibble 8 is value 16, a zero, at
        // level 1.
        EXPECT_EQ(b.qs[0], 0x80);
        for (int j = 1; j < 16; ++j) {
            EXPECT_EQ(b.qs[j], 0x88) << j;
        }
        float y[QK4_NL];
        dequantize_row_iq4_nl(&b, y, QK4_NL);
        // Rounding a normal half changes it by at most one part in 2048, about 0.0005, so a
        // relative tolerance of 0.001 is enough.
        EXPECT_NEAR(y[0], v, v * 1e-3); // -127 times the half-precision d
        for (int j = 1; j < QK4_NL; ++j) {
            EXPECT_EQ(y[j], half(b.d)) << "a zero decodes to d * 1, not to 0";
        }
    }
}

TEST_F(IqTest, ZeroBlocks) {
    const std::vector<float> x(QK_K, 0.0f);
    block_iq4_xs xs;
    // The 0x5a fill makes a field that the quantizer leaves unwritten show up in the checks below.
    memset(&xs, 0x5a, sizeof(xs));
    quantize_row_iq4_xs_ref(x.data(), &xs, QK_K);
    EXPECT_EQ(xs.d, 0x8000); // minus zero: -0 / 32
    // Each two-bit pair is 2, which with a low nibble of 0 gives the stored scale 2 << 4 = 32,
    // hence the multiplier 32 - 32 = 0 in all eight sub-blocks.
    EXPECT_EQ(xs.scales_h, 0xAAAA);
    for (uint8_t s : xs.scales_l) {
        EXPECT_EQ(s, 0);
    }
    for (uint8_t q : xs.qs) {
        ASSERT_EQ(q, 0x88);
    }

    // values below 1e-15 count as zero; the codes are those of the level nearest zero
    std::vector<float> tiny(QK4_NL, 0.0f);
    // The value is negative and not quite zero, so this shows that the cutoff looks at the
    // magnitude and that nothing of the value's sign reaches d, which is plus zero.
    tiny[5] = -9e-16f;
    block_iq4_nl nl;
    memset(&nl, 0x5a, sizeof(nl));
    quantize_row_iq4_nl_ref(tiny.data(), &nl, QK4_NL);
    EXPECT_EQ(nl.d, 0x0000);
    for (uint8_t q : nl.qs) {
        EXPECT_EQ(q, 0x88);
    }
}

// With the largest magnitude -127 at value 0 the first scale is exactly 1, so
// the codes of iq4_nl are the nearest-level indices of the values themselves.
TEST_F(IqTest, NearestLevelAndItsTieRule) {
    struct probe {
        float x;
        int   index;
    };
    // Ties go to the higher index: -4.5 is 5.5 away from both -10 and 1 and takes index 8, while
    // -4.6 takes 7. 126 lies above the top level 113 and is held at index 15.
    const probe probes[] = {
        { 0.0f, 8 },     { 1.0f, 8 },      { -127.0f, 0 },  { -120.0f, 0 }, { 113.0f, 15 },  { 126.0f, 15 },
        { -115.5f, 1 },  // halfway between -127 and -104: the upper one
        { -115.6f, 0 },  { -115.4f, 1 },   { 101.0f, 15 },  { 100.9f, 14 }, { -4.5f, 8 },    { -4.6f, 7 },
        { 7.0f, 9 },     { 6.9f, 8 },      { -28.5f, 6 },   { 45.5f, 12 },  { 45.4f, 11 },   { 79.0f, 14 },
    };
    for (const probe & p : probes) {
        // Value 0 must keep the largest magnitude, because it fixes the scale at 1. A new probe
        // therefore has to stay within -127 to 127, or the expected indices no longer apply.
        float x[QK4_NL] = { -127.0f, p.x };
        block_iq4_nl b;
        quantize_row_iq4_nl_ref(x, &b, QK4_NL);
        EXPECT_EQ(b.qs[1] & 15, p.index) << "x = " << p.x;
        EXPECT_EQ(b.qs[0] & 15, 0);
    }
}

// Rows of normally distributed values: the error of the round trip, measured
// in double precision, relative to the size of the values.
std::vector<float> gaussian_row(size_t n, std::mt19937 & rng, float sigma = 1.0f) {
    // The generator is passed by reference and moves on with each draw, so successive calls give
    // different rows and the order of calls decides the data a test sees.
    std::normal_distribution<float> dist(0.0f, sigma);
    std::vector<float>              x(n);
    for (float & v : x) {
        v = dist(rng);
    }
    return x;
}

// Square root of the summed squared error over the summed squared input. For x = (3, 4) and y =
// (3, 4.5) that is sqrt(0.25 / 25) = 0.1. x must hold a nonzero value, or the division is 0 / 0,
// and y must be at least as long as x.
double relative_rms_error(const std::vector<float> & x, const std::vector<float> & y) {
    double err = 0.0;
    double ref = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        err += ((double) x[i] - y[i]) * ((double) x[i] - y[i]);
        ref += (double) x[i] * x[i];
    }
    return std::sqrt(err / ref);
}

// The length of x must be a multiple of QK4_NL, since q gets room for whole blocks only.
std::vector<float> round_trip_nl(const std::vector<float> & x) {
    std::vector<block_iq4_nl> q(x.size() / QK4_NL);
    std::vector<float>        y(x.size());
    quantize_row_iq4_nl_ref(x.data(), q.data(), (int64_t) x.size());
    dequantize_row_iq4_nl(q.data(), y.data(), (int64_t) y.size());
    return y;
}

// All of x is passed as a single row, so a non-null importance must point to x.size() weights, and
// that size must be a multiple of QK_K.
std::vector<float> round_trip_xs(const std::vector<float> & x, const float * importance = nullptr) {
    std::vector<block_iq4_xs> q(x.size() / QK_K);
    std::vector<float>        y(x.size());
    quantize_iq4_xs(x.data(), q.data(), 1, (int64_t) x.size(), importance);
    dequantize_row_iq4_xs(q.data(), y.data(), (int64_t) y.size());
    return y;
}

TEST_F(IqTest, RoundTripErrorOfGaussianRows) {
    std::mt19937 rng(7);
    // At sigma 1e-3 a block maximum near 3e-3 gives an iq4_nl scale near 3e-3 / 127 = 2.4e-5. That
    // is below 6.1e-5, the smallest normal half, so the bound also covers scales stored with fewer
    // significant bits.
    for (float sigma : { 1.0f, 1e-3f, 250.0f }) {
        SCOPED_TRACE(sigma);
        const std::vector<float> x = gaussian_row(16 * QK_K, rng, sigma);
        // measured about 0.078 (iq4_nl) and 0.076 (iq4_xs) at every size
        EXPECT_LT(relative_rms_error(x, round_trip_nl(x)), 0.09);
        EXPECT_LT(relative_rms_error(x, round_trip_xs(x)), 0.09);
    }
}

// Each iq4_xs value decodes to a level nearest it under its sub-block's stored
// scale, up to the rounding of that scale to half precision.
TEST_F(IqTest, Iq4XsLevelsAreNearest) {
    std::mt19937             rng(11);
    const std::vector<float> x = gaussian_row(8 * QK_K, rng);
    std::vector<block_iq4_xs> q(8);
    quantize_row_iq4_xs_ref(x.data(), q.data(), (int64_t) x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        const block_iq4_xs & b  = q[i / QK_K];
        const int            ib = (int) (i % QK_K) / 32;
        const int            j  = (int) (i % 32);
        // Undoes the split scale: four bits from the nibble of scales_l, two from scales_h. A
        // nibble of 15 and a pair of 3 give 15 | 48 = 63, a multiplier of 31.
        const int ls   = ((b.scales_l[ib / 2] >> (4 * (ib % 2))) & 15) | (((b.scales_h >> (2 * ib)) & 3) << 4);
        const int code = (b.qs[16 * ib + j % 16] >> (j < 16 ? 0 : 4)) & 15;
        const double dl   = (double) half(b.d) * (ls - 32);
        double       best = INFINITY;
        for (int8_t v : kvalues_iq4nl) {
            // Searches all levels for the smallest possible distance, without relying on the order
            // of the table or on the quantizer's own search.
            best = std::fmin(best, std::fabs(x[i] - dl * v));
        }
        // The slack is a hundredth of a level unit, for values so near a midpoint that rounding
        // the scale tips the choice. With a stored scale of 32, dl is 0, all levels are equally
        // far and any code passes.
        EXPECT_LE(std::fabs(x[i] - dl * kvalues_iq4nl[code]), best + 0.01 * std::fabs(dl)) << "value " << i;
    }
}

TEST_F(IqTest, Iq4XsImportance) {
    std::mt19937             rng(3);
    // One row is two blocks, so the four rows in x fill the eight blocks of a and b.
    const int64_t            n = 2 * QK_K;
    const std::vector<float> x = gaussian_row(4 * n, rng);

    // no importance: the same bytes as the reference entry, and the size written
    std::vector<block_iq4_xs> a(8);
    std::vector<block_iq4_xs> b(8);
    // Four rows of two blocks at 136 bytes each, 1088 bytes: 2 for d, 2 for scales_h, 4 for
    // scales_l and 128 for the codes.
    EXPECT_EQ(quantize_iq4_xs(x.data(), a.data(), 4, n, nullptr), 4u * 2u * 136u);
    quantize_row_iq4_xs_ref(x.data(), b.data(), 4 * n);
    EXPECT_EQ(memcmp(a.data(), b.data(), 8 * sizeof(block_iq4_xs)), 0);

    // the weighted columns come out closer than without weights
    std::vector<float> importance(n);
    for (int64_t j = 0; j < n; ++j) {
        importance[j] = j % 4 == 0 ? 1.0f : 1e-3f;
    }
    double err_weighted = 0.0;
    double err_plain    = 0.0;
    for (int row = 0; row < 16; ++row) {
        const std::vector<float> r = gaussian_row(n, rng);
        const std::vector<float> w = round_trip_xs(r, importance.data());
        const std::vector<float> p = round_trip_xs(r);
        // Only every fourth column is summed, the ones with weight 1. The others may come out
        // worse with weights, since the fit gives their error a thousandth of the influence.
        for (int64_t j = 0; j < n; j += 4) {
            err_weighted += ((double) r[j] - w[j]) * ((double) r[j] - w[j]);
            err_plain += ((double) r[j] - p[j]) * ((double) r[j] - p[j]);
        }
    }
    EXPECT_LT(err_weighted, 0.8 * err_plain); // measured about 0.68 over several seeds

    // a sub-block whose importance is all zero keeps its first scale: finite and close
    std::fill(importance.begin(), importance.begin() + 32, 0.0f);
    // importance holds weights for one row of n values, so only the first row of x is used; a
    // longer one would read past its end.
    const std::vector<float> row(x.begin(), x.begin() + n);
    const std::vector<float> y = round_trip_xs(row, importance.data());
    std::vector<float>       head(x.begin(), x.begin() + 32);
    std::vector<float>       head_y(y.begin(), y.begin() + 32);
    for (float v : head_y) {
        ASSERT_TRUE(std::isfinite(v));
    }
    // The bound is looser than the 0.09 for whole rows because this covers just 32 values whose
    // scale had no weights to be fitted with.
    EXPECT_LT(relative_rms_error(head, head_y), 0.3);
}

// A sub-block holding a NaN or an infinity is stored as a zero sub-block
// would be, and the rest of the row comes out as without it.
TEST_F(IqTest, NonFiniteValuesZeroTheirSubBlock) {
    std::mt19937 rng(5);
    for (float bad : { NAN, INFINITY, -INFINITY }) {
        SCOPED_TRACE(bad);
        std::vector<float> x = gaussian_row(2 * QK_K, rng);
        x[3 * 32 + 4]        = 50.0f; // the largest scale is not in the bad sub-block
        std::vector<float> zeroed = x;
        std::fill(zeroed.begin() + 5 * 32, zeroed.begin() + 6 * 32, 0.0f);
        std::vector<float> damaged = x;
        // Index 177 lies in sub-block 5 (values 160 to 191) of the first iq4_xs block, and the
        // same range is block 5 for iq4_nl. One bad value is compared with a row that has all 32
        // values zeroed.
        damaged[5 * 32 + 17]       = bad;

        block_iq4_xs got[2];
        block_iq4_xs want[2];
        quantize_row_iq4_xs_ref(damaged.data(), got, 2 * QK_K);
        quantize_row_iq4_xs_ref(zeroed.data(), want, 2 * QK_K);
        // Comparing stored bytes rather than decoded floats checks the scales and codes
        // themselves, and also that the second block is unaffected.
        EXPECT_EQ(memcmp(got, want, sizeof(got)), 0);

        block_iq4_nl nl_got[16];
        block_iq4_nl nl_want[16];
        quantize_row_iq4_nl_ref(damaged.data(), nl_got, 16 * QK4_NL);
        quantize_row_iq4_nl_ref(zeroed.data(), nl_want, 16 * QK4_NL);
        EXPECT_EQ(memcmp(nl_got, nl_want, sizeof(nl_got)), 0);
    }
}

// Each count is not a multiple of its block size: 31 and 255 fall one short of a block, and 300 is
// one block and 44 values. The expected text is the asserted expression, so renaming a parameter
// in the library changes it.
TEST_F(IqTest, RowLengthPreconditions) {
    std::vector<float>        x(2 * QK_K, 1.0f);
    std::vector<block_iq4_xs> q(2);
    test_support::expect_failed_asserts({
        { "k%QK4_NL == 0", [&] { quantize_row_iq4_nl_ref(x.data(), (block_iq4_nl *) q.data(), 31); } },
        { "n_per_row%QK_K == 0", [&] { quantize_row_iq4_xs_ref(x.data(), q.data(), 255); } },
        { "n_per_row%QK_K == 0", [&] { quantize_iq4_xs(x.data(), q.data(), 1, 300, nullptr); } },
    });
}

// ---- the type table ---------------------------------------------------------------------

TEST_F(IqTest, TypeTableRows) {
    const vexo_type_traits * nl = vexo_get_type_traits(VEXO_TYPE_IQ4_NL);
    const vexo_type_traits * xs = vexo_get_type_traits(VEXO_TYPE_IQ4_XS);
    // The casts are needed because the conversions take pointers to their own block types, while
    // the table keeps one function type for all.
    EXPECT_EQ(nl->to_float, (vexo_to_float_t) dequantize_row_iq4_nl);
    EXPECT_EQ(nl->from_float_ref, (vexo_from_float_t) quantize_row_iq4_nl_ref);
    EXPECT_EQ(xs->to_float, (vexo_to_float_t) dequantize_row_iq4_xs);
    EXPECT_EQ(xs->from_float_ref, (vexo_from_float_t) quantize_row_iq4_xs_ref);
    // the lattice types have no conversion the engine could call
    for (vexo_type t : { VEXO_TYPE_IQ2_XXS, VEXO_TYPE_IQ2_XS, VEXO_TYPE_IQ2_S, VEXO_TYPE_IQ3_XXS, VEXO_TYPE_IQ3_S,
                         VEXO_TYPE_IQ1_S, VEXO_TYPE_IQ1_M }) {
        EXPECT_EQ(vexo_get_type_traits(t)->to_float, nullptr) << vexo_type_name(t);
        EXPECT_EQ(vexo_get_type_traits(t)->from_float_ref, nullptr) << vexo_type_name(t);
    }
}

TEST_F(IqTest, LatticeDequantizersStopNamingTheType) {
    // Static storage starts as zeros, and 256 bytes are more than a block of any of these types
    // takes.
    static uint8_t block[QK_K];
    float          y[QK_K];
    struct fatal {
        const char *          func;
        const char *          type;
        std::function<void()> call;
    };
    const fatal cases[] = {
        { "dequantize_row_iq2_xxs", "iq2_xxs", [&] { dequantize_row_iq2_xxs((const block_iq2_xxs *) block, y, QK_K); } },
        { "dequantize_row_iq2_xs", "iq2_xs", [&] { dequantize_row_iq2_xs((const block_iq2_xs *) block, y, QK_K); } },
        { "dequantize_row_iq2_s", "iq2_s", [&] { dequantize_row_iq2_s((const block_iq2_s *) block, y, QK_K); } },
        { "dequantize_row_iq3_xxs", "iq3_xxs", [&] { dequantize_row_iq3_xxs((const block_iq3_xxs *) block, y, QK_K); } },
        { "dequantize_row_iq3_s", "iq3_s", [&] { dequantize_row_iq3_s((const block_iq3_s *) block, y, QK_K); } },
        { "dequantize_row_iq1_s", "iq1_s", [&] { dequantize_row_iq1_s((const block_iq1_s *) block, y, QK_K); } },
        { "dequantize_row_iq1_m", "iq1_m", [&] { dequantize_row_iq1_m((const block_iq1_m *) block, y, QK_K); } },
    };
    for (const fatal & c : cases) {
        const std::string message = std::string(c.func) + ": this build has no lattice grid for type " + c.type +
                                    ", so " + c.type + " data cannot be decoded";
        // The statement runs in a child process, which must die with output matching the pattern,
        // so a decoder that returned normally would fail the test.
        EXPECT_DEATH({ test_support::no_debugger(); c.call(); },
                     test_support::abort_site_regex("vexo/src/vexo-quants-iq.cpp", message));
    }
}

// ---- lattice decoders against stand-in grids ------------------------------------------------
//
// The reference decoders below read each field at the byte and bit given by
// the block layouts, independently of the library's readers.

uint8_t byte_of(uint64_t entry, int j) {
    // Value j is counted from the least significant byte: an entry ending in 0x082B gives 43 for j
    // = 0 and 8 for j = 1. Four-value entries are widened and use j = 0 to 3 only.
    return (uint8_t) (entry >> (8 * j));
}

// Assembling the word from bytes fixes little-endian order on any host and works at offsets that
// are not aligned, such as b + 6.
uint32_t le32(const uint8_t * p) {
    return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24;
}

uint16_t le16(const uint8_t * p) {
    return (uint16_t) (p[0] | p[1] << 8);
}

float sign_of(uint8_t mask, int j) {
    return (mask >> j) & 1 ? -1.0f : 1.0f;
}

// Decodes one block (bytes b) of each type into 256 values.
void ref_iq2_xxs(const uint8_t * b, float * y, const grids & g) {
    // After d come eight bytes per sub-block: four grid indices, then a word with four 7-bit sign
    // indices and the scale code in its top four bits.
    const float d = half(le16(b));
    for (int ib = 0; ib < 8; ++ib) {
        const uint8_t * sb = b + 2 + 8 * ib;
        const uint32_t  B  = le32(sb + 4);
        // The half step keeps the scale from being zero: codes 0 to 15 give 0.125 * d to 3.875 *
        // d.
        const float     db = ((float) (B >> 28) + 0.5f) * d * 0.25f;
        for (int l = 0; l < 4; ++l) {
            // Seven stored bits select a mask of eight signs through the table; index 1, for
            // example, gives mask 129, which negates values 0 and 7.
            const uint8_t mask = ksigns_iq2xs[(B >> (7 * l)) & 127];
            for (int j = 0; j < 8; ++j) {
                y[32 * ib + 8 * l + j] = db * byte_of(g.iq2xxs[sb[l]], j) * sign_of(mask, j);
            }
        }
    }
}

void ref_iq2_xs(const uint8_t * b, float * y, const grids & g) {
    const float d = half(le16(b));
    for (int ib = 0; ib < 8; ++ib) {
        for (int l = 0; l < 4; ++l) {
            // Each group of eight has its own 16-bit word, with the grid index in the low nine
            // bits and the sign index in the upper seven.
            const uint16_t q  = le16(b + 2 + 2 * (4 * ib + l));
            // The scale bytes start at 66, after the 64 bytes of words. One nibble covers two
            // groups, so a scale applies to 16 values.
            const int      sc = (b[66 + ib] >> (l < 2 ? 0 : 4)) & 15;
            const float    db = ((float) sc + 0.5f) * d * 0.25f;
            for (int j = 0; j < 8; ++j) {
                y[32 * ib + 8 * l + j] = db * byte_of(g.iq2xs[q & 511], j) * sign_of(ksigns_iq2xs[q >> 9], j);
            }
        }
    }
}

void ref_iq2_s(const uint8_t * b, float * y, const grids & g) {
    const float d = half(le16(b));
    for (int ib = 0; ib < 8; ++ib) {
        for (int l = 0; l < 4; ++l) {
            // Two extra bits per group extend the index to ten bits. With a low byte of 5 and an
            // extra byte of 0x04, group 1 gets (4 >> 2) & 3 = 1 and so index 261.
            const int   index = b[2 + 4 * ib + l] | ((b[66 + ib] >> (2 * l)) & 3) << 8;
            const int   sc    = (b[74 + ib] >> (l < 2 ? 0 : 4)) & 15;
            const float db    = ((float) sc + 0.5f) * d * 0.25f;
            for (int j = 0; j < 8; ++j) {
                // The sign byte is used directly as the mask, with no table in between, so all
                // eight signs are free.
                y[32 * ib + 8 * l + j] = db * byte_of(g.iq2s[index], j) * sign_of(b[2 + 32 + 4 * ib + l], j);
            }
        }
    }
}

void ref_iq3_xxs(const uint8_t * b, float * y, const grids & g) {
    const float d = half(le16(b));
    for (int ib = 0; ib < 8; ++ib) {
        const uint32_t w  = le32(b + 2 + 64 + 4 * ib);
        const float    db = ((float) (w >> 28) + 0.5f) * d * 0.5f;
        for (int l = 0; l < 4; ++l) {
            const uint8_t mask = ksigns_iq2xs[(w >> (7 * l)) & 127];
            for (int j = 0; j < 8; ++j) {
                // Grid entries hold four values here, so a group of eight takes two index bytes,
                // the second for j = 4 to 7.
                const uint32_t entry = g.iq3xxs[b[2 + 8 * ib + 2 * l + j / 4]];
                y[32 * ib + 8 * l + j] = db * byte_of(entry, j % 4) * sign_of(mask, j);
            }
        }
    }
}

void ref_iq3_s(const uint8_t * b, float * y, const grids & g) {
    const float d = half(le16(b));
    for (int ib = 0; ib < 8; ++ib) {
        const int   sc = (b[106 + ib / 2] >> (ib % 2 ? 4 : 0)) & 15;
        // The scale is an odd multiple of d, from 1 for code 0 to 31 for code 15, again never
        // zero.
        const float db = (float) (1 + 2 * sc) * d;
        for (int l = 0; l < 4; ++l) {
            for (int j = 0; j < 8; ++j) {
                const int g4    = 2 * l + j / 4;
                // The ninth index bit comes from bit g4 of the sub-block's byte at 66, one bit for
                // each of its eight grid entries.
                const int index = b[2 + 8 * ib + g4] | ((b[66 + ib] >> g4) & 1) << 8;
                y[32 * ib + 8 * l + j] = db * byte_of(g.iq3s[index], j % 4) * sign_of(b[74 + 4 * ib + l], j);
            }
        }
    }
}

void ref_iq1_s(const uint8_t * b, float * y, const grids & g) {
    const float d = half(le16(b));
    for (int ib = 0; ib < 8; ++ib) {
        // One word serves the whole sub-block: four 3-bit index extensions in bits 0 to 11, the
        // scale code in bits 12 to 14, and the direction of the shift in bit 15.
        const uint16_t h     = le16(b + 34 + 2 * ib);
        const float    dl    = (float) (2 * ((h >> 12) & 7) + 1) * d;
        const float    delta = h & 0x8000 ? -0.125f : 0.125f;
        for (int l = 0; l < 4; ++l) {
            const int index = b[2 + 4 * ib + l] | ((h >> (3 * l)) & 7) << 8;
            // The byte must be read as signed, since the entries contain -1; as unsigned it would
            // decode to 255.
            for (int j = 0; j < 8; ++j) {
                y[32 * ib + 8 * l + j] = dl * ((float) (int8_t) byte_of(g.iq1s[index], j) + delta);
            }
        }
    }
}

void ref_iq1_m(const uint8_t * b, float * y, const grids & g) {
    uint16_t sc[4];
    for (int i = 0; i < 4; ++i) {
        sc[i] = le16(b + 48 + 2 * i);
    }
    // There is no d field in this layout. Its bits are the top nibbles of the four scale words,
    // lowest first: nibbles C, B, A, 3 make 0x3ABC.
    const uint16_t dbits = (uint16_t) ((sc[0] >> 12) | (sc[1] >> 12) << 4 | (sc[2] >> 12) << 8 | (sc[3] >> 12) << 12);
    const float    d     = half(dbits);
    for (int ib = 0; ib < 8; ++ib) {
        for (int l = 0; l < 4; ++l) {
            // Bits 0 to 11 of a word hold four 3-bit scales, two for each of two sub-blocks.
            // Sub-block 3, group 2 reads word 1 at shift 6 + 3 = 9.
            const int     s     = (sc[ib / 2] >> (6 * (ib % 2) + (l < 2 ? 0 : 3))) & 7;
            const float   dl    = (float) (2 * s + 1) * d;
            // One byte serves two groups, a nibble each: three bits extend the index and the
            // fourth is the shift's sign. The shift is thus chosen per group, not per sub-block as
            // in iq1_s.
            const uint8_t h     = b[32 + 2 * ib + l / 2];
            const int     hi    = l % 2 == 0 ? h & 7 : (h >> 4) & 7;
            const bool    neg   = l % 2 == 0 ? (h & 0x08) : (h & 0x80);
            const int     index = b[4 * ib + l] | hi << 8;
            for (int j = 0; j < 8; ++j) {
                y[32 * ib + 8 * l + j] = dl * ((float) (int8_t) byte_of(g.iq1s[index], j) + (neg ? -0.125f : 0.125f));
            }
        }
    }
}

TEST_F(IqTest, LatticeDecodersMatchTheLayouts) {
    const grids  g;
    std::mt19937 rng(17);
    struct kind {
        const char * name;
        size_t       size;
        int          scale_offset; // -1: iq1_m, whose scale is in the scale words
        void (*ref)(const uint8_t *, float *, const grids &);
        std::function<void(const uint8_t *, float *, int64_t)> decode;
    };
    const kind kinds[] = {
        { "iq2_xxs", sizeof(block_iq2_xxs), 0, ref_iq2_xxs,
          [&](const uint8_t * x, float * y, int64_t k) { dequantize_row_iq2_xxs_grid((const block_iq2_xxs *) x, y, k, g.iq2xxs.data()); } },
        { "iq2_xs", sizeof(block_iq2_xs), 0, ref_iq2_xs,
          [&](const uint8_t * x, float * y, int64_t k) { dequantize_row_iq2_xs_grid((const block_iq2_xs *) x, y, k, g.iq2xs.data()); } },
        { "iq2_s", sizeof(block_iq2_s), 0, ref_iq2_s,
          [&](const uint8_t * x, float * y, int64_t k) { dequantize_row_iq2_s_grid((const block_iq2_s *) x, y, k, g.iq2s.data()); } },
        { "iq3_xxs", sizeof(block_iq3_xxs), 0, ref_iq3_xxs,
          [&](const uint8_t * x, float * y, int64_t k) { dequantize_row_iq3_xxs_grid((const block_iq3_xxs *) x, y, k, g.iq3xxs.data()); } },
        { "iq3_s", sizeof(block_iq3_s), 0, ref_iq3_s,
          [&](const uint8_t * x, float * y, int64_t k) { dequantize_row_iq3_s_grid((const block_iq3_s *) x, y, k, g.iq3s.data()); } },
        { "iq1_s", sizeof(block_iq1_s), 0, ref_iq1_s,
          [&](const uint8_t * x, float * y, int64_t k) { dequantize_row_iq1_s_grid((const block_iq1_s *) x, y, k, g.iq1s.data()); } },
        { "iq1_m", sizeof(block_iq1_m), -1, ref_iq1_m,
          [&](const uint8_t * x, float * y, int64_t k) { dequantize_row_iq1_m_grid((const block_iq1_m *) x, y, k, g.iq1s.data()); } },
    };
    for (const kind & t : kinds) {
        SCOPED_TRACE(t.name);
        const size_t         nb = 5;
        std::vector<uint8_t> blocks(nb * t.size);
        for (uint8_t & v : blocks) {
            v = (uint8_t) rng();
        }
        for (size_t i = 0; i < nb; ++i) {
            // A random d could be a NaN, which never equals itself, or an infinity, so it is
            // replaced by a finite, nonzero half.
            const uint16_t d = (uint16_t) (0x3000 + (rng() & 0x0fff)); // 0.125 .. 2, either sign below
            if (t.scale_offset >= 0) {
                const uint16_t signed_d = (uint16_t) (d | (i % 2 ? 0x8000 : 0));
                memcpy(&blocks[i * t.size + t.scale_offset], &signed_d, 2);
            } else {
                // spread d over the top nibbles of the four scale words
                for (int w = 0; w < 4; ++w) {
                    // This is the high byte of word w in little-endian order. Its low nibble keeps
                    // the random sub-block scale bits.
                    uint8_t & top = blocks[i * t.size + 48 + 2 * w + 1];
                    top = (uint8_t) ((top & 0x0f) | (((d >> (4 * w)) & 15) << 4));
                }
            }
        }
        std::vector<float> got(nb * QK_K + 1, 7.0f);
        std::vector<float> want(nb * QK_K);
        // The count of 1380 holds five whole blocks of 256; the extra element of got catches a
        // write beyond them.
        t.decode(blocks.data(), got.data(), (int64_t) (nb * QK_K + 100)); // the tail of 100 is not read
        for (size_t i = 0; i < nb; ++i) {
            t.ref(&blocks[i * t.size], &want[i * QK_K], g);
        }
        for (size_t i = 0; i < nb * QK_K; ++i) {
            // Exact equality holds whatever the order of the multiplications: d has 11 significant
            // bits, the scale at most 5 and a grid byte at most 8, and those 24 bits fit a float.
            ASSERT_EQ(got[i], want[i]) << "value " << i;
        }
        EXPECT_EQ(got[nb * QK_K], 7.0f) << "written past the whole blocks";
    }
}

// The worked values of the lattice decoders.
TEST_F(IqTest, LatticeDecoderExamples) {
    const grids g;
    float       y[QK_K];

    // iq2_xxs, d = 1, scale code 15: db = 3.875; group 0 takes entry 1 (43, 8, ...) with
    // sign index 1 (entry 129: values 0 and 7 negative)
    block_iq2_xxs xxs;
    memset(&xxs, 0, sizeof(xxs));
    xxs.d        = HALF_ONE;
    xxs.qs[0]    = 1;
    const uint32_t B = 15u << 28 | 1u;
    memcpy(&xxs.qs[2], &B, 4);
    dequantize_row_iq2_xxs_grid(&xxs, y, QK_K, g.iq2xxs.data());
    // 3.875 * 43 = 166.625 and 3.875 * 8 = 31, with values 0 and 7 negated by the mask.
    const float group0[8] = { -166.625f, 31.0f, 31.0f, 31.0f, 31.0f, 31.0f, 31.0f, -31.0f };
    for (int j = 0; j < 8; ++j) {
        EXPECT_EQ(y[j], group0[j]) << j;
    }
    EXPECT_EQ(y[8], 31.0f);        // group 1: entry 0, sign index 0
    EXPECT_EQ(y[32], 8 * 0.125f);  // sub-block 1: scale code 0, db = 0.125

    // iq1_s, d = 1, scale code 0 and a positive shift: -1, 0, +1 become -0.875, 0.125, 1.125
    block_iq1_s s1;
    memset(&s1, 0, sizeof(s1));
    s1.d     = HALF_ONE;
    s1.qs[0] = 2; // entry 2: (0, 0, -1, ...)
    s1.qs[1] = 1; // entry 1: (1, -1, ...)
    dequantize_row_iq1_s_grid(&s1, y, QK_K, g.iq1s.data());
    EXPECT_EQ(y[0], 0.125f);
    EXPECT_EQ(y[2], -0.875f);
    EXPECT_EQ(y[8], 1.125f);
    s1.qh[0] = 0x8000 | 3u << 12; // negative shift, scale code 3: dl = 7
    dequantize_row_iq1_s_grid(&s1, y, QK_K, g.iq1s.data());
    // Value 0 is 7 * (0 - 0.125). It equals y[32] below by coincidence: there the entry's -1 is
    // shifted up by 0.125 at scale 1.
    EXPECT_EQ(y[0], -0.875f);
    EXPECT_EQ(y[8], 7.0f * 0.875f);
    EXPECT_EQ(y[32], -0.875f); // sub-block 1 untouched

    // iq1_m: the block scale is the top nibbles of the four scale words, the
    // fourth holding the sign and exponent bits
    block_iq1_m m1;
    memset(&m1, 0, sizeof(m1));
    m1.scales[5] = 0xC0; // third word: 0xC
    m1.scales[7] = 0x30; // fourth word: 0x3, so the scale is 0x3C00 = 1
    m1.qh[0]     = 0x08; // group 0 shifted down
    dequantize_row_iq1_m_grid(&m1, y, QK_K, g.iq1s.data());
    // Both groups start from a -1 at scale 1. Only the low nibble of qh[0] has its shift bit set,
    // so group 0 gives -1 - 0.125 and group 1 gives -1 + 0.125.
    EXPECT_EQ(y[0], -1.125f);
    EXPECT_EQ(y[8], -0.875f);
    m1.scales[5] = 0;
    m1.scales[7] = 0x80; // minus zero
    dequantize_row_iq1_m_grid(&m1, y, QK_K, g.iq1s.data());
    for (float v : y) {
        // Products with minus zero may be zeros of either sign, and both compare equal to 0.0f.
        ASSERT_EQ(v, 0.0f);
    }
}

} // namespace
