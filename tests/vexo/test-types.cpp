// Element types: the traits table, sizes and shape predicates, operator names,
// and the half- and brain-float conversions checked against reference
// conversions written here in integer and double arithmetic.
#include "test-core.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace vexo_test;

namespace {

// The bytes are copied, not converted, so results can be compared as patterns. A float comparison
// would call 0.0 and -0.0 equal and would fail on any NaN, even one identical to the expected
// value.
uint32_t bits_of(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

// The inverse of bits_of. It lets the tests build inputs that have no simple literal, such as the
// signalling NaN 0x7F800001 or the smallest subnormal 0x00000001.
float float_of(uint32_t u) {
    float f;
    memcpy(&f, &u, sizeof(f));
    return f;
}

// The conversion table is filled by the first vexo_init of the process.
void init_tables() {
    // The context itself is never used. Creating it is the point, and callers read
    // vexo_table_f32_f16 only after this returns.
    context_ptr ctx = new_context(16);
}

// A free-standing record with the given sizes and strides; the measures and
// predicates read nothing else.
vexo_tensor make_tensor(vexo_type type, const int64_t (&ne)[4], const size_t (&nb)[4]) {
    vexo_tensor t;
    // Clears the fields that no parameter sets, so the operator and its parameter words start as
    // zero and no check depends on leftover stack contents.
    memset(&t, 0, sizeof(t));
    t.type = type;
    for (int i = 0; i < 4; ++i) {
        t.ne[i] = ne[i];
        t.nb[i] = nb[i];
    }
    return t;
}

// The same with packed strides.
vexo_tensor make_packed(vexo_type type, const int64_t (&ne)[4]) {
    size_t nb[4];
    // The type must have a nonzero block size, since the next line divides by it. The deprecated
    // and removed types have 0 there and cannot be used with this helper.
    nb[0] = vexo_type_size(type);
    // The division is whole-number, so an incomplete block is dropped from the stride. For q4_0
    // with ne[0] = 48, nb[1] is 18 * (48 / 32) = 18, although the expected byte count of that
    // record is 27.
    nb[1] = nb[0] * (size_t) (ne[0] / vexo_blck_size(type));
    // A zero extent makes the later strides zero too: f32 [3, 0, 1, 1] gets strides 4, 12, 0, 0.
    nb[2] = nb[1] * (size_t) ne[1];
    nb[3] = nb[2] * (size_t) ne[2];
    return make_tensor(type, ne, nb);
}

// ---- reference conversions ----

// The exact value of a half-precision pattern.
double ref_half_value(uint16_t h) {
    const int sign = h >> 15;
    const int exp  = (h >> 10) & 0x1F;
    const int man  = h & 0x3FF;
    double v;
    if (exp == 0x1F) {
        // The payload of a NaN is lost here, so callers that compare bits sort NaNs out first with
        // ref_half_is_nan.
        v = man == 0 ? INFINITY : NAN;
    } else if (exp == 0) {
        // Zero and subnormals have no implied leading bit and count units of 2^-24, so 0x0001 is
        // 2^-24 and 0x0000 is 0.
        v = std::ldexp((double) man, -24);
    } else {
        // The implied bit 0x400 is restored, and 25 is the exponent bias 15 plus the 10 mantissa
        // bits. For 0x3C00 the exponent is 15 and the result is 1024 * 2^-10 = 1.
        v = std::ldexp((double) (man | 0x400), exp - 25);
    }
    // Negating also works for zero: 0x8000 gives -0.0, which the bitwise checks tell apart from
    // 0.0.
    return sign ? -v : v;
}

bool ref_half_is_nan(uint16_t h) {
    // The mantissa test keeps the infinities 0x7C00 and 0xFC00 out, since they share the all-ones
    // exponent with the NaNs.
    return (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0;
}

// Single to half precision, round to nearest even, in integer arithmetic:
// find the half quantum of the value's binade, divide, round the remainder.
uint16_t ref_fp32_to_fp16(uint32_t w) {
    // The sign moves from bit 31 to bit 15 and is merged into each return value, so rounding works
    // on the magnitude alone and is symmetric around zero.
    const uint16_t sign = (uint16_t) ((w >> 16) & 0x8000);
    const int      exp  = (int) ((w >> 23) & 0xFF);
    const uint32_t man  = w & 0x7FFFFF;
    if (exp == 0xFF) {
        // Any NaN collapses to the one quiet pattern 0x7E00 plus its sign. The payload is not
        // carried over, unlike in ref_fp32_to_bf16.
        return sign | (man != 0 ? 0x7E00 : 0x7C00);
    }
    // Zero has to leave here, because __builtin_clzll below is undefined for an argument of 0.
    if (exp == 0 && man == 0) {
        return sign;
    }
    // value = sig * 2^e
    const uint64_t sig = exp == 0 ? man : (man | 0x800000);
    // The exponent is lowered by the bias 127 and by the 23 mantissa bits, so 1.0 is 0x800000 *
    // 2^-23. Float subnormals all share the scale 2^-149.
    const int      e   = exp == 0 ? -149 : exp - 150;
    // Counting leading zeros finds the top set bit for normal and subnormal inputs alike. For 1.0,
    // sig has 40 leading zeros, so top is 63 - 40 - 23 = 0.
    const int      top = 63 - __builtin_clzll(sig) + e;   // floor(log2(value))
    const int      hexp = top < -14 ? -14 : top;           // half binade, subnormals in the lowest
    const int      quantum = hexp - 10;                    // log2 of one unit in the last place
    // For results in the normal half range r is exactly 13, the difference between 23 and 10
    // mantissa bits. Below 2^-14 the quantum stays at 2^-24 while e keeps falling, so r grows, up
    // to 125 for float subnormals.
    const int      r = quantum - e;                        // value / 2^quantum = sig / 2^r, r >= 13
    uint64_t q;
    // Since sig is below 2^24, such a quotient is far under one half and rounds to 0. The branch
    // also keeps the shifts below in range, because shifting a 64-bit value by 64 or more is
    // undefined.
    if (r >= 40) {
        q = 0; // below half a unit of the smallest subnormal
    } else {
        // For a normal result q lies in 1024..2047 and still contains the implied leading bit; for
        // a subnormal result it is smaller.
        q = sig >> r;
        const uint64_t rem  = sig & ((UINT64_C(1) << r) - 1);
        const uint64_t half = UINT64_C(1) << (r - 1);
        // An exact half goes to the even neighbour. For 1 + 3 * 2^-11, sig is 0x803000 and r is
        // 13, so q is 1025 with remainder 4096, exactly half. As 1025 is odd, q becomes 1026 and
        // the result is 0x3C02.
        if (rem > half || (rem == half && (q & 1))) {
            ++q;
        }
    }
    // q counts units of 2^quantum: a carry to 2048 moves into the next binade
    const int64_t bits = ((int64_t) (hexp + 14) << 10) + (int64_t) q;
    // The implied bit inside q supplies the last step of the exponent field, hence the bias of 14
    // above. For 65520, hexp is 15 and q rounds from 2047.5 to 2048, giving 29 * 1024 + 2048 =
    // 0x7C00. Larger values exceed this limit and are clamped to infinity.
    if (bits >= 0x7C00) {
        return sign | 0x7C00;
    }
    return sign | (uint16_t) bits;
}

// Single to brain float: keep the upper half, rounding the lower half to
// nearest even; NaNs keep their upper half with the quiet bit forced.
uint16_t ref_fp32_to_bf16(uint32_t u) {
    // NaNs must be handled before rounding. Otherwise 0x7F800001 would round down to the infinity
    // 0x7F80, and 0x7FFFFFFF would carry up into 0x8000, which is negative zero.
    if ((u & 0x7F800000) == 0x7F800000 && (u & 0x7FFFFF) != 0) {
        return (uint16_t) ((u >> 16) | 0x40);
    }
    uint32_t hi = u >> 16;
    const uint32_t lo = u & 0xFFFF;
    // 0x8000 is exactly half a unit of the upper part. The tie 0x3F808000 stays at the even
    // 0x3F80, while 0x3F818000 goes up to 0x3F82.
    if (lo > 0x8000 || (lo == 0x8000 && (hi & 1))) {
        ++hi; // may carry into the exponent, up to infinity
    }
    return (uint16_t) hi;
}

// Float patterns that exercise the half conversion: every tie between
// neighbouring halves and the floats on either side of it, random patterns,
// and random values near the half range.
std::vector<uint32_t> fp16_probe_patterns() {
    std::vector<uint32_t> out;
    for (uint32_t h = 0; h < 0x7C00; ++h) {
        // the value halfway to the next pattern (0x7C00 stands for 65536 here)
        const double lo = ref_half_value((uint16_t) h);
        const double hi = h + 1 == 0x7C00 ? 65536.0 : ref_half_value((uint16_t) (h + 1));
        const float  mid = (float) ((lo + hi) / 2); // 12 significant bits: exact
        const uint32_t m = bits_of(mid);
        for (uint32_t s : { 0u, 0x80000000u }) {
            // Adjacent positive floats have adjacent patterns, so adding or subtracting 1 gives
            // the nearest float on each side of the tie. The smallest midpoint is 2^-25, so m is
            // never 0 here and the subtraction cannot wrap. The sign is set afterwards.
            out.push_back((m - 1) | s);
            out.push_back(m | s);
            out.push_back((m + 1) | s);
            out.push_back(bits_of((float) lo) | s);
        }
    }
    // The fixed seed repeats the same generator sequence on every run, so a reported failure can
    // be reproduced.
    std::mt19937 rng(12345);
    for (int i = 0; i < 400000; ++i) {
        out.push_back(rng());
    }
    std::uniform_int_distribution<uint32_t> exp_dist(95, 145); // 2^-32 .. 2^18
    for (int i = 0; i < 400000; ++i) {
        // The mask keeps a random sign and mantissa, and the drawn exponent replaces the original
        // one. Raw patterns spread over 256 exponents, and many of those lie outside the half
        // range; here all draws fall in or near it.
        out.push_back((rng() & 0x807FFFFF) | (exp_dist(rng) << 23));
    }
    for (uint32_t u = 0; u < 0x800; ++u) { // the smallest float subnormals and their negatives
        out.push_back(u);
        out.push_back(u | 0x80000000);
    }
    return out;
}

} // namespace

// ---- the traits table ----

TEST(TypeTraits, TableMatchesEveryRow) {
    // Removed types keep their numbers, and their table name is a message telling the user what to
    // use instead. These strings must match it exactly.
    const char * removed_4  = "TYPE_Q4_0_4_4 REMOVED, use Q4_0 with runtime repacking";
    const char * removed_48 = "TYPE_Q4_0_4_8 REMOVED, use Q4_0 with runtime repacking";
    const char * removed_8  = "TYPE_Q4_0_8_8 REMOVED, use Q4_0 with runtime repacking";
    const char * nl_44 = "TYPE_IQ4_NL_4_4 REMOVED, use IQ4_NL with runtime repacking";
    const char * nl_48 = "TYPE_IQ4_NL_4_8 REMOVED, use IQ4_NL with runtime repacking";
    const char * nl_88 = "TYPE_IQ4_NL_8_8 REMOVED, use IQ4_NL with runtime repacking";
    // Rows are indexed by the type number, so their order matters. If the enum grew without a new
    // row here, the last entry would be zero-filled and its null name would fail the comparison.
    const struct {
        const char * name;
        int64_t      blck_size;
        size_t       type_size;
        bool         quantized;
    } rows[VEXO_TYPE_COUNT] = {
        { "f32", 1, 4, false },       { "f16", 1, 2, false },       { "q4_0", 32, 18, true },
        { "q4_1", 32, 20, true },     { "DEPRECATED", 0, 0, false }, { "DEPRECATED", 0, 0, false },
        { "q5_0", 32, 22, true },     { "q5_1", 32, 24, true },     { "q8_0", 32, 34, true },
        { "q8_1", 32, 36, true },     { "q2_K", 256, 84, true },    { "q3_K", 256, 110, true },
        { "q4_K", 256, 144, true },   { "q5_K", 256, 176, true },   { "q6_K", 256, 210, true },
        { "q8_K", 256, 292, true },   { "iq2_xxs", 256, 66, true }, { "iq2_xs", 256, 74, true },
        { "iq3_xxs", 256, 98, true }, { "iq1_s", 256, 50, true },   { "iq4_nl", 32, 18, true },
        { "iq3_s", 256, 110, true },  { "iq2_s", 256, 82, true },   { "iq4_xs", 256, 136, true },
        { "i8", 1, 1, false },        { "i16", 1, 2, false },       { "i32", 1, 4, false },
        { "i64", 1, 8, false },       { "f64", 1, 8, false },       { "iq1_m", 256, 56, true },
        { "bf16", 1, 2, false },      { removed_4, 0, 0, false },   { removed_48, 0, 0, false },
        { removed_8, 0, 0, false },   { "tq1_0", 256, 54, true },   { "tq2_0", 256, 66, true },
        { nl_44, 0, 0, false },       { nl_48, 0, 0, false },       { nl_88, 0, 0, false },
    };
    for (int i = 0; i < VEXO_TYPE_COUNT; ++i) {
        SCOPED_TRACE(testing::Message() << "type " << i);
        const vexo_type type = (vexo_type) i;
        const vexo_type_traits * traits = vexo_get_type_traits(type);
        // An assertion that ends the test, since the pointer is dereferenced right after it.
        ASSERT_NE(traits, nullptr);
        EXPECT_STREQ(traits->type_name, rows[i].name);
        EXPECT_EQ(traits->blck_size, rows[i].blck_size);
        EXPECT_EQ(traits->blck_size_interleave, 0);
        EXPECT_EQ(traits->type_size, rows[i].type_size);
        EXPECT_EQ(traits->is_quantized, rows[i].quantized);

        // The accessor functions are held to the same rows as the table, so the two ways of
        // reading a trait cannot drift apart.
        EXPECT_STREQ(vexo_type_name(type), rows[i].name);
        EXPECT_EQ(vexo_blck_size(type), rows[i].blck_size);
        EXPECT_EQ(vexo_type_size(type), rows[i].type_size);
        EXPECT_EQ(vexo_is_quantized(type), rows[i].quantized);

        // the plain types convert themselves or not at all; the block types'
        // converters belong to the quantized formats
        if (!rows[i].quantized && type != VEXO_TYPE_F16 && type != VEXO_TYPE_BF16) {
            // Deprecated and removed types are marked as not quantized, so they are covered here
            // too and must have no converters.
            EXPECT_EQ(traits->to_float, nullptr);
            EXPECT_EQ(traits->from_float_ref, nullptr);
        }
    }
    const vexo_type_traits * f16 = vexo_get_type_traits(VEXO_TYPE_F16);
    // The casts bring the typed row functions to the pointer type of the table, so that the
    // addresses can be compared.
    EXPECT_EQ(f16->to_float, (vexo_to_float_t) vexo_fp16_to_fp32_row);
    EXPECT_EQ(f16->from_float_ref, (vexo_from_float_t) vexo_fp32_to_fp16_row);
    const vexo_type_traits * bf16 = vexo_get_type_traits(VEXO_TYPE_BF16);
    EXPECT_EQ(bf16->to_float, (vexo_to_float_t) vexo_bf16_to_fp32_row);
    // The table refers to the reference version of the narrowing loop, not to
    // vexo_fp32_to_bf16_row. The Bf16 and RowConversions tests check that both give the same bits.
    EXPECT_EQ(bf16->from_float_ref, (vexo_from_float_t) vexo_fp32_to_bf16_row_ref);

    // 39 equals VEXO_TYPE_COUNT. The name lookup answers numbers past the end with a fixed string,
    // whereas vexo_get_type_traits aborts on them.
    EXPECT_STREQ(vexo_type_name((vexo_type) 39), "NONE");
    EXPECT_STREQ(vexo_type_name((vexo_type) 40), "NONE");
    EXPECT_STREQ(vexo_type_name((vexo_type) 63), "NONE");
}

// Stored type numbers are part of the file format.
TEST(TypeTraits, EnumeratorValues) {
    // The numbers absent from this list, 4, 5, 31 to 33 and 36 to 38, are the deprecated and
    // removed rows of the traits table. They leave gaps, and later types do not move down to fill
    // them.
    const struct {
        vexo_type type;
        int       value;
    } cases[] = {
        { VEXO_TYPE_F32, 0 },      { VEXO_TYPE_F16, 1 },      { VEXO_TYPE_Q4_0, 2 },    { VEXO_TYPE_Q4_1, 3 },
        { VEXO_TYPE_Q5_0, 6 },     { VEXO_TYPE_Q5_1, 7 },     { VEXO_TYPE_Q8_0, 8 },    { VEXO_TYPE_Q8_1, 9 },
        { VEXO_TYPE_Q2_K, 10 },    { VEXO_TYPE_Q3_K, 11 },    { VEXO_TYPE_Q4_K, 12 },   { VEXO_TYPE_Q5_K, 13 },
        { VEXO_TYPE_Q6_K, 14 },    { VEXO_TYPE_Q8_K, 15 },    { VEXO_TYPE_IQ2_XXS, 16 }, { VEXO_TYPE_IQ2_XS, 17 },
        { VEXO_TYPE_IQ3_XXS, 18 }, { VEXO_TYPE_IQ1_S, 19 },   { VEXO_TYPE_IQ4_NL, 20 }, { VEXO_TYPE_IQ3_S, 21 },
        { VEXO_TYPE_IQ2_S, 22 },   { VEXO_TYPE_IQ4_XS, 23 },  { VEXO_TYPE_I8, 24 },     { VEXO_TYPE_I16, 25 },
        { VEXO_TYPE_I32, 26 },     { VEXO_TYPE_I64, 27 },     { VEXO_TYPE_F64, 28 },    { VEXO_TYPE_IQ1_M, 29 },
        { VEXO_TYPE_BF16, 30 },    { VEXO_TYPE_TQ1_0, 34 },   { VEXO_TYPE_TQ2_0, 35 },  { VEXO_TYPE_COUNT, 39 },
    };
    for (const auto & c : cases) {
        EXPECT_EQ((int) c.type, c.value) << vexo_type_name(c.type);
    }
    // Widths are pinned as well as values. The two 16-bit types must match the type_size of 2 in
    // their table rows, because rows of them are handled as plain arrays.
    EXPECT_EQ(sizeof(vexo_type), 4u);
    EXPECT_EQ(sizeof(vexo_fp16_t), 2u);
    EXPECT_EQ(sizeof(vexo_bf16_t), 2u);
}

TEST(TypeTraits, TraitsOfAnOutOfRangeTypeDie) {
    // The statement runs in a child process, so the abort does not end the test program.
    // VEXO_TYPE_COUNT is the first invalid number, and the pattern accepts any line number so that
    // edits to the source do not break it.
    EXPECT_EXIT(
        {
            no_debugger();
            vexo_get_type_traits(VEXO_TYPE_COUNT);
        },
        testing::KilledBySignal(SIGABRT), "vexo/src/vexo-types.cpp:[0-9]+: VEXO_ASSERT\\(type < VEXO_TYPE_COUNT\\) failed");
}

TEST(TypeTraits, RowSize) {
    // The expected size is type_size * ne / blck_size, for example 210 * 512 / 256 = 420 for q6_K.
    // The last two rows are shorter than a block: dividing first would give 0 for them.
    const struct {
        vexo_type type;
        int64_t   ne;
        size_t    bytes;
    } cases[] = {
        { VEXO_TYPE_Q4_0, 64, 36 },  { VEXO_TYPE_Q6_K, 512, 420 }, { VEXO_TYPE_F16, 7, 14 },
        { VEXO_TYPE_F32, 0, 0 },     { VEXO_TYPE_F32, 3, 12 },     { VEXO_TYPE_BF16, 3, 6 },
        { VEXO_TYPE_I64, 5, 40 },    { VEXO_TYPE_Q8_0, 32, 34 },   { VEXO_TYPE_IQ4_NL, 96, 54 },
        { VEXO_TYPE_Q4_K, 1280, 720 }, { VEXO_TYPE_TQ1_0, 256, 54 },
        { VEXO_TYPE_Q4_0, 16, 9 },   // 18 * 16 / 32: multiplied before dividing
        { VEXO_TYPE_Q6_K, 128, 105 },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(vexo_row_size(c.type, c.ne), c.bytes) << vexo_type_name(c.type) << " x " << c.ne;
    }
}

// ---- measures ----

TEST(TensorMeasures, NbytesSpansTheStrides) {
    // The size runs from the first byte to the end of the last element, so padding after the last
    // row does not count. For the padded f32 [4, 3], the last row starts at 2 * 32 = 64 and holds
    // 16 bytes, which makes 80 and not 96. For the transposed case it is 2 * 16 + 3 * 4 + 4 = 48.
    const struct {
        const char * what;
        vexo_tensor  t;
        size_t       bytes;
    } cases[] = {
        { "packed f32 [4, 3]", make_packed(VEXO_TYPE_F32, { 4, 3, 1, 1 }), 48 },
        { "transposed f32 [3, 4]", make_tensor(VEXO_TYPE_F32, { 3, 4, 1, 1 }, { 16, 4, 48, 48 }), 48 },
        { "padded rows f32 [4, 3]", make_tensor(VEXO_TYPE_F32, { 4, 3, 1, 1 }, { 4, 32, 96, 96 }), 80 },
        { "packed f32 [2, 3, 4, 5]", make_packed(VEXO_TYPE_F32, { 2, 3, 4, 5 }), 480 },
        { "permuted f16 [3, 2, 4]", make_tensor(VEXO_TYPE_F16, { 3, 2, 4, 1 }, { 16, 2, 4, 48 }), 48 },
        { "packed q4_0 [64, 2]", make_packed(VEXO_TYPE_Q4_0, { 64, 2, 1, 1 }), 72 },
        { "q4_0 [48]", make_packed(VEXO_TYPE_Q4_0, { 48, 1, 1, 1 }), 27 }, // 48 * 18 / 32
        { "q6_K rows of 512 spaced 500", make_tensor(VEXO_TYPE_Q6_K, { 512, 3, 1, 1 }, { 210, 500, 1500, 1500 }), 1420 },
        { "empty f32 [0]", make_packed(VEXO_TYPE_F32, { 0, 1, 1, 1 }), 0 },
        { "i8 scalar", make_packed(VEXO_TYPE_I8, { 1, 1, 1, 1 }), 1 },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(vexo_nbytes(&c.t), c.bytes) << c.what;
    }
}

TEST(TensorMeasures, CountsAndShapes) {
    // n_dims is the position of the last extent above 1, and at least 1, so a zero extent does not
    // raise it: [3, 4, 1, 0] has 2. Each shape predicate requires the higher extents to be exactly
    // 1, which is why a scalar is also a vector, a matrix and 3d, and why that same record is none
    // of them.
    const struct {
        int64_t ne[4];
        int     n_dims;
        bool    scalar, vector, matrix, is_3d, empty;
    } cases[] = {
        { { 1, 1, 1, 1 }, 1, true,  true,  true,  true,  false },
        { { 1, 1, 1, 2 }, 4, false, false, false, false, false },
        { { 5, 1, 3, 1 }, 3, false, false, false, true,  false },
        { { 5, 1, 1, 1 }, 1, false, true,  true,  true,  false },
        { { 1, 5, 1, 1 }, 2, false, false, true,  true,  false },
        { { 1, 1, 2, 1 }, 3, false, false, false, true,  false },
        { { 0, 1, 1, 1 }, 1, false, true,  true,  true,  true  },
        { { 3, 0, 1, 1 }, 1, false, false, true,  true,  true  },
        { { 3, 4, 1, 0 }, 2, false, false, false, false, true  },
        { { 2, 3, 4, 5 }, 4, false, false, false, false, false },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << "[" << c.ne[0] << ", " << c.ne[1] << ", " << c.ne[2] << ", " << c.ne[3] << "]");
        const vexo_tensor t = make_packed(VEXO_TYPE_F32, c.ne);
        EXPECT_EQ(vexo_n_dims(&t), c.n_dims);
        EXPECT_EQ(vexo_is_scalar(&t), c.scalar);
        EXPECT_EQ(vexo_is_vector(&t), c.vector);
        EXPECT_EQ(vexo_is_matrix(&t), c.matrix);
        EXPECT_EQ(vexo_is_3d(&t), c.is_3d);
        EXPECT_EQ(vexo_is_empty(&t), c.empty);
        EXPECT_EQ(vexo_nelements(&t), c.ne[0] * c.ne[1] * c.ne[2] * c.ne[3]);
        // Rows leave out dimension 0, so [0, 1, 1, 1] has no elements but still one row.
        EXPECT_EQ(vexo_nrows(&t), c.ne[1] * c.ne[2] * c.ne[3]);
        EXPECT_EQ(vexo_element_size(&t), 4u);
    }
    const vexo_tensor q = make_packed(VEXO_TYPE_Q8_0, { 64, 1, 1, 1 });
    // For a block type the element size is that of a whole block of 32 values, not of a single
    // value.
    EXPECT_EQ(vexo_element_size(&q), 34u);
}

TEST(TensorMeasures, SameShapeRepeatAndMulMat) {
    // Repeating needs each extent of b to be a multiple of the one in a: [1, 3] fits [4, 6] since
    // 6 = 2 * 3. An empty a fits only an empty b. For mul_mat, ne[0] must be equal, ne[1] is free,
    // and the extents 2 and 3 of b must be multiples of those of a, as 4 and 6 are of 2 and 3.
    const struct {
        int64_t a[4];
        int64_t b[4];
        bool    same, repeat, mul_mat; // a is t0, b is t1
    } cases[] = {
        { { 1, 3, 1, 1 }, { 4, 6, 1, 1 }, false, true,  false },
        { { 2, 3, 1, 1 }, { 3, 3, 1, 1 }, false, false, false },
        { { 0, 3, 1, 1 }, { 4, 6, 1, 1 }, false, false, false }, // empty into non-empty
        { { 0, 3, 1, 1 }, { 4, 0, 1, 1 }, false, true,  false }, // empty into empty
        { { 2, 1, 1, 1 }, { 0, 1, 1, 1 }, false, true,  false }, // 0 is a multiple of 2
        { { 1, 1, 1, 1 }, { 7, 5, 3, 2 }, false, true,  false },
        { { 1, 1, 2, 1 }, { 1, 1, 3, 1 }, false, false, false },
        { { 1, 1, 1, 2 }, { 1, 1, 1, 3 }, false, false, false },
        { { 8, 4, 2, 3 }, { 8, 5, 4, 6 }, false, false, true  },
        { { 8, 4, 2, 3 }, { 8, 4, 2, 3 }, true,  true,  true  },
        { { 8, 4, 2, 3 }, { 7, 4, 2, 3 }, false, false, false },
        { { 8, 4, 2, 3 }, { 8, 4, 3, 3 }, false, false, false },
        { { 8, 4, 2, 3 }, { 8, 4, 2, 4 }, false, false, false },
        { { 8, 4, 4, 1 }, { 8, 1, 2, 1 }, false, false, false }, // t1 may not be the smaller one
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << "[" << c.a[0] << ", " << c.a[1] << ", " << c.a[2] << ", " << c.a[3]
                                        << "] vs [" << c.b[0] << ", " << c.b[1] << ", " << c.b[2] << ", " << c.b[3] << "]");
        const vexo_tensor a = make_packed(VEXO_TYPE_F32, c.a);
        const vexo_tensor b = make_packed(VEXO_TYPE_F32, c.b);
        // The argument order matters for the two checks after this one: [1, 3] can be repeated
        // into [4, 6], but not the other way round.
        EXPECT_EQ(vexo_are_same_shape(&a, &b), c.same);
        EXPECT_EQ(vexo_can_repeat(&a, &b), c.repeat);
        EXPECT_EQ(vexo_can_mul_mat(&a, &b), c.mul_mat);
    }
}

TEST(TensorMeasures, Contiguity) {
    // Contiguity skips the strides of size-1 dimensions, so 999 is accepted there. contiguous_1
    // frees the row spacing, but higher strides must follow from it: with rows 32 apart and 3
    // rows, planes must be 96 apart, not 100. padded_1d also checks size-1 dimensions and nb[0],
    // so it rejects some contiguous records. Transposed compares only nb[0] with nb[1], so
    // swapping dimensions 1 and 2 does not count.
    const struct {
        const char * what;
        vexo_tensor  t;
        bool         contiguous, contiguous_1, padded_1d, transposed;
    } cases[] = {
        { "packed f32 [4, 3]", make_packed(VEXO_TYPE_F32, { 4, 3, 1, 1 }), true, true, true, false },
        { "packed f32 [2, 3, 4, 5]", make_packed(VEXO_TYPE_F32, { 2, 3, 4, 5 }), true, true, true, false },
        { "[5, 1] with any nb[1]", make_tensor(VEXO_TYPE_F32, { 5, 1, 1, 1 }, { 4, 999, 20, 20 }), true, true, false, false },
        { "size-1 dims with garbage strides", make_tensor(VEXO_TYPE_F32, { 5, 1, 1, 1 }, { 4, 7, 9, 11 }), true, true, false, false },
        { "[4, 1, 3] packed past the size-1 dim", make_tensor(VEXO_TYPE_F32, { 4, 1, 3, 1 }, { 4, 16, 16, 48 }), true, true, true, false },
        { "[4, 1, 3] with a gap", make_tensor(VEXO_TYPE_F32, { 4, 1, 3, 1 }, { 4, 16, 32, 96 }), false, false, false, false },
        { "q4_0 ne0 = block size, any nb[0]", make_tensor(VEXO_TYPE_Q4_0, { 32, 2, 1, 1 }, { 7, 18, 36, 36 }), true, true, false, false },
        { "q4_0 two blocks, wrong nb[0]", make_tensor(VEXO_TYPE_Q4_0, { 64, 2, 1, 1 }, { 7, 36, 72, 72 }), false, false, false, false },
        { "f32 with nb[0] = 8", make_tensor(VEXO_TYPE_F32, { 4, 3, 1, 1 }, { 8, 32, 96, 96 }), false, false, false, false },
        { "rows spaced 32", make_tensor(VEXO_TYPE_F32, { 4, 3, 1, 1 }, { 4, 32, 96, 96 }), false, true, true, false },
        { "rows spaced 20, planes follow", make_tensor(VEXO_TYPE_F32, { 4, 3, 2, 1 }, { 4, 20, 60, 120 }), false, true, true, false },
        { "rows spaced 32, plane gap", make_tensor(VEXO_TYPE_F32, { 4, 3, 2, 1 }, { 4, 32, 100, 200 }), false, false, false, false },
        { "rows spaced 32, dim 3 gap", make_tensor(VEXO_TYPE_F32, { 4, 3, 2, 2 }, { 4, 32, 96, 200 }), false, false, false, false },
        { "q4_0 rows spaced 40", make_tensor(VEXO_TYPE_Q4_0, { 64, 3, 1, 1 }, { 18, 40, 120, 120 }), false, true, true, false },
        { "transposed [3, 4]", make_tensor(VEXO_TYPE_F32, { 3, 4, 1, 1 }, { 16, 4, 48, 48 }), false, false, false, true },
        { "permuted dims 1 and 2", make_tensor(VEXO_TYPE_F32, { 4, 3, 2, 1 }, { 4, 32, 16, 96 }), false, false, false, false },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vexo_is_contiguous(&c.t), c.contiguous);
        // vexo_is_contiguous and vexo_is_contiguous_0 must agree, so both are compared with the
        // same column.
        EXPECT_EQ(vexo_is_contiguous_0(&c.t), c.contiguous);
        EXPECT_EQ(vexo_is_contiguous_1(&c.t), c.contiguous_1);
        EXPECT_EQ(vexo_is_padded_1d(&c.t), c.padded_1d);
        EXPECT_EQ(vexo_is_transposed(&c.t), c.transposed);
    }
}

// ---- operators ----

TEST(Operators, NameTable) {
    // The count is pinned, so adding an operator means updating this number together with the
    // positions listed below.
    EXPECT_EQ(VEXO_OP_COUNT, 82);
    // A sample spread over the whole range. A name left out of the table or added to it shifts all
    // later ones, so the entries after that place stop matching.
    const struct {
        vexo_op      op;
        int          value;
        const char * name;
    } cases[] = {
        { VEXO_OP_NONE, 0, "NONE" },
        { VEXO_OP_DUP, 1, "DUP" },
        { VEXO_OP_COUNT_EQUAL, 17, "COUNT_EQUAL" },
        { VEXO_OP_RMS_NORM, 23, "RMS_NORM" },
        { VEXO_OP_MUL_MAT, 26, "MUL_MAT" },
        { VEXO_OP_CPY, 31, "CPY" },
        { VEXO_OP_VIEW, 34, "VIEW" },
        { VEXO_OP_SOFT_MAX, 42, "SOFT_MAX" },
        { VEXO_OP_ROPE, 44, "ROPE" },
        { VEXO_OP_PAD_REFLECT_1D, 56, "PAD_REFLECT_1D" },
        { VEXO_OP_FLASH_ATTN_EXT, 61, "FLASH_ATTN_EXT" },
        { VEXO_OP_RWKV_WKV6, 69, "RWKV_WKV6" },
        { VEXO_OP_UNARY, 70, "UNARY" },
        { VEXO_OP_MAP_CUSTOM3, 78, "MAP_CUSTOM3" },
        { VEXO_OP_CROSS_ENTROPY_LOSS_BACK, 80, "CROSS_ENTROPY_LOSS_BACK" },
        { VEXO_OP_OPT_STEP_ADAMW, 81, "OPT_STEP_ADAMW" },
    };
    for (const auto & c : cases) {
        EXPECT_EQ((int) c.op, c.value) << c.name;
        EXPECT_STREQ(vexo_op_name(c.op), c.name);
    }
    // every name present, in capitals, and each once
    std::vector<std::string> names;
    for (int i = 0; i < VEXO_OP_COUNT; ++i) {
        const char * name = vexo_op_name((vexo_op) i);
        // A null name has to end the test here, because building a std::string from a null pointer
        // is undefined.
        ASSERT_NE(name, nullptr) << i;
        const std::string s(name);
        EXPECT_FALSE(s.empty()) << i;
        EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"), std::string::npos) << s;
        // The name is compared with the earlier ones before it is added, so it never meets itself
        // and each pair is compared once.
        for (const std::string & other : names) {
            EXPECT_NE(s, other);
        }
        names.push_back(s);
    }
}

TEST(Operators, UnaryOperatorOfATensor) {
    // The first and last numbers and the count are pinned because the operator is stored as a
    // plain integer in op_params.
    EXPECT_EQ(VEXO_UNARY_OP_ABS, 0);
    EXPECT_EQ(VEXO_UNARY_OP_GELU, 8);
    EXPECT_EQ(VEXO_UNARY_OP_EXP, 13);
    EXPECT_EQ(VEXO_UNARY_OP_COUNT, 14);

    vexo_tensor t = make_packed(VEXO_TYPE_F32, { 4, 1, 1, 1 });
    t.op = VEXO_OP_UNARY;
    t.op_params[0] = VEXO_UNARY_OP_SILU;
    t.op_params[1] = VEXO_UNARY_OP_TANH; // only word 0 counts
    EXPECT_EQ(vexo_get_unary_op(&t), VEXO_UNARY_OP_SILU);

    // Word 0 still holds a valid unary operator, so the abort must come from the check of t.op and
    // not from the parameter.
    t.op = VEXO_OP_MUL;
    EXPECT_EXIT(
        {
            no_debugger();
            vexo_get_unary_op(&t);
        },
        testing::KilledBySignal(SIGABRT), "VEXO_ASSERT\\(tensor->op == VEXO_OP_UNARY\\) failed");
}

TEST(Operators, GuidMatches) {
    vexo_guid a = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    vexo_guid b;
    // vexo_guid is an array type and cannot be assigned, so the bytes are copied.
    memcpy(b, a, sizeof(a));
    EXPECT_TRUE(vexo_guid_matches(&a, &b));
    // A difference in the last byte alone must be noticed, which shows that the comparison covers
    // all 16 bytes.
    b[15] = 0;
    EXPECT_FALSE(vexo_guid_matches(&a, &b));
    // The last byte is restored first, so the second mismatch rests on the first byte alone.
    b[15] = 16;
    b[0] = 0;
    EXPECT_FALSE(vexo_guid_matches(&a, &b));
}

// ---- half precision ----

TEST(Fp16, TableHoldsTheExactValueOfEveryPattern) {
    init_tables();
    std::vector<vexo_fp16_t> all(1 << 16);
    // The counter is wider than 16 bits because it has to reach 65536 to end the loop. Each
    // pattern sits at its own index, so row[h] and the table entry h describe the same input.
    for (uint32_t h = 0; h < (1u << 16); ++h) {
        all[h] = (vexo_fp16_t) h;
    }
    std::vector<float> row(1 << 16);
    vexo_fp16_to_fp32_row(all.data(), row.data(), (int64_t) all.size());

    // The loops stop after ten mismatches, so a systematic error does not flood the log with
    // thousands of lines.
    int mismatches = 0;
    for (uint32_t h = 0; h < (1u << 16) && mismatches < 10; ++h) {
        const float table = vexo_table_f32_f16[h];
        const float computed = vexo_compute_fp16_to_fp32((vexo_fp16_t) h);
        // NaNs cannot go through the bitwise check below, because the reference gives one generic
        // NaN for all of them.
        if (ref_half_is_nan((uint16_t) h)) {
            // NaNs stay NaNs of the same sign
            const bool ok = std::isnan(table) && std::isnan(computed) && std::isnan(row[h]) &&
                            std::signbit(table) == ((h & 0x8000) != 0);
            mismatches += !ok;
            EXPECT_TRUE(ok) << std::hex << h;
            continue;
        }
        const uint32_t expected = bits_of((float) ref_half_value((uint16_t) h)); // exact: 11 bits
        // Four routes must agree bit for bit: the filled table, the direct computation, the lookup
        // function and the row conversion.
        const bool ok = bits_of(table) == expected && bits_of(computed) == expected &&
                        bits_of(vexo_lookup_fp16_to_fp32((vexo_fp16_t) h)) == expected && bits_of(row[h]) == expected;
        mismatches += !ok;
        EXPECT_TRUE(ok) << std::hex << "pattern 0x" << h << ": table 0x" << bits_of(table) << ", computed 0x"
                        << bits_of(computed) << ", expected 0x" << expected;
    }
}

TEST(Fp16, EveryPatternRoundTrips) {
    init_tables();
    int mismatches = 0;
    for (uint32_t h = 0; h < (1u << 16) && mismatches < 10; ++h) {
        const vexo_fp16_t back = vexo_compute_fp32_to_fp16(vexo_table_f32_f16[h]);
        // Every half value is exact as a float, so narrowing must return the same pattern. Only
        // NaNs change, as their payload is dropped: 0x7C01 comes back as 0x7E00 and 0xFC01 as
        // 0xFE00.
        const vexo_fp16_t expected = ref_half_is_nan((uint16_t) h) ? (vexo_fp16_t) ((h & 0x8000) | 0x7E00) : (vexo_fp16_t) h;
        mismatches += back != expected;
        EXPECT_EQ(back, expected) << std::hex << "pattern 0x" << h;
    }
}

TEST(Fp16, NarrowingRoundsToNearestEven) {
    // The cases sit on the edges where rounding changes its result. For 2047.5 the reference gets
    // hexp 10 and q = 2047 with half a unit left; 2047 is odd, so q becomes 2048 and the pattern
    // is 24 * 1024 + 2048 = 0x6800.
    const struct {
        float    value;
        uint16_t expected;
    } cases[] = {
        { 1.0f, 0x3C00 },
        { -2.0f, 0xC000 },
        { 0.0f, 0x0000 },
        { -0.0f, 0x8000 },
        { 65504.0f, 0x7BFF },                           // largest finite half
        { std::nextafter(65520.0f, 0.0f), 0x7BFF },      // 65519.996...
        { 65520.0f, 0x7C00 },                           // the tie above it goes to infinity
        { -65520.0f, 0xFC00 },
        { FLT_MAX, 0x7C00 },
        { INFINITY, 0x7C00 },
        { -INFINITY, 0xFC00 },
        { std::ldexp(1.0f, -24), 0x0001 },               // smallest subnormal
        { std::ldexp(1.0f, -25), 0x0000 },               // the tie below it goes to even zero
        { std::nextafter(std::ldexp(1.0f, -25), 1.0f), 0x0001 },
        { std::ldexp(1.5f, -24), 0x0002 },               // tie between 1 and 2 units: even
        { std::ldexp(2.5f, -24), 0x0002 },               // tie between 2 and 3 units: even
        { std::ldexp(1.0f, -14), 0x0400 },               // smallest normal
        { std::nextafter(std::ldexp(1.0f, -14), 0.0f), 0x0400 },
        { std::ldexp(1023.5f, -24), 0x0400 },            // largest subnormal tie rounds up into the normals
        { 1.0f + std::ldexp(1.0f, -11), 0x3C00 },        // tie to even (down)
        { 1.0f + std::ldexp(3.0f, -11), 0x3C02 },        // tie to even (up)
        { 2047.5f, 0x6800 },                             // 2048 after the carry
        { FLT_MIN, 0x0000 },
        { float_of(0x00000001), 0x0000 },
        { float_of(0x80000001), 0x8000 },
        { float_of(0x7FC00000), 0x7E00 },                // quiet NaN
        { float_of(0xFFC00000), 0xFE00 },                // negative quiet NaN
        { float_of(0x7F800001), 0x7E00 },                // signalling NaN
        { float_of(0xFFFFFFFF), 0xFE00 },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(vexo_compute_fp32_to_fp16(c.value), c.expected) << std::hex << "input 0x" << bits_of(c.value);
        // The reference is held to the same hand-worked values, so a mistake shared by it and the
        // library would still show up.
        EXPECT_EQ(ref_fp32_to_fp16(bits_of(c.value)), c.expected) << std::hex << "reference, input 0x" << bits_of(c.value);
    }
}

TEST(Fp16, NarrowingMatchesTheReference) {
    const std::vector<uint32_t> patterns = fp16_probe_patterns();
    std::vector<float> values(patterns.size());
    for (size_t i = 0; i < patterns.size(); ++i) {
        values[i] = float_of(patterns[i]);
    }
    std::vector<vexo_fp16_t> row(values.size());
    // One call converts the whole array, while the loop below converts value by value. A
    // difference between the two would point to the row loop and not to the rounding.
    vexo_fp32_to_fp16_row(values.data(), row.data(), (int64_t) values.size());

    int mismatches = 0;
    for (size_t i = 0; i < patterns.size() && mismatches < 10; ++i) {
        const uint16_t expected = ref_fp32_to_fp16(patterns[i]);
        const vexo_fp16_t single = vexo_compute_fp32_to_fp16(values[i]);
        // With over a million probes, a failure is recorded only on a mismatch instead of running
        // an expectation for each value.
        if (single != expected || row[i] != expected) {
            ++mismatches;
            ADD_FAILURE() << std::hex << "input 0x" << patterns[i] << ": got 0x" << single << " (row 0x" << row[i]
                          << "), expected 0x" << expected;
        }
    }
}

// ---- brain float ----

TEST(Bf16, WideningIsExact) {
    std::vector<vexo_bf16_t> all(1 << 16);
    for (uint32_t h = 0; h < (1u << 16); ++h) {
        all[h].bits = (uint16_t) h;
    }
    std::vector<float> row(1 << 16);
    vexo_bf16_to_fp32_row(all.data(), row.data(), (int64_t) all.size());
    int mismatches = 0;
    for (uint32_t h = 0; h < (1u << 16) && mismatches < 10; ++h) {
        // The shift binds tighter than ==, so both sides are compared with h << 16. Widening only
        // moves the bits up, so NaNs keep sign and payload and need no separate branch.
        const bool ok = bits_of(row[h]) == h << 16 && bits_of(vexo_compute_bf16_to_fp32(all[h])) == h << 16;
        mismatches += !ok;
        EXPECT_TRUE(ok) << std::hex << "pattern 0x" << h << ": 0x" << bits_of(row[h]);
    }
}

TEST(Bf16, NarrowingRoundsToNearestEven) {
    // Inputs are given as patterns so that NaN payloads are exact. For 0x7FA12345 the upper half
    // 0x7FA1 gains the quiet bit 0x40 and becomes 0x7FE1. For 0x7F7FFFFF the lower half rounds up
    // and carries 0x7F7F into 0x7F80, which is infinity.
    const struct {
        uint32_t input;
        uint16_t expected;
    } cases[] = {
        { bits_of(1.0f + 0x1p-8f), 0x3F80 },     // tie, rounds down to the even 1.0
        { bits_of(1.0f + 3 * 0x1p-8f), 0x3F82 }, // tie, rounds up to the even 1 + 2^-6
        { 0x3F808001, 0x3F81 },                  // just above the tie
        { 0x3F807FFF, 0x3F80 },
        { 0x7F800001, 0x7FC0 },                  // NaN kept, forced quiet
        { 0xFF800001, 0xFFC0 },
        { 0x7FA12345, 0x7FE1 },
        { 0x7FC00000, 0x7FC0 },
        { 0x7F800000, 0x7F80 },                  // infinity
        { 0x7F7FFFFF, 0x7F80 },                  // beyond the largest finite brain float
        { 0x7F7F7FFF, 0x7F7F },
        { 0x00008000, 0x0000 },                  // subnormals round like any value
        { 0x00018000, 0x0002 },
        { 0x00008001, 0x0001 },
        { 0x80000000, 0x8000 },
    };
    for (const auto & c : cases) {
        const float f = float_of(c.input);
        EXPECT_EQ(vexo_compute_fp32_to_bf16(f).bits, c.expected) << std::hex << "input 0x" << c.input;
        EXPECT_EQ(ref_fp32_to_bf16(c.input), c.expected) << std::hex << "reference, input 0x" << c.input;
    }
}

TEST(Bf16, NarrowingMatchesTheReference) {
    std::vector<uint32_t> patterns;
    // Rounding depends on the parity of the upper half and on how the lower half compares with
    // 0x8000. All upper halves, each with six lower ones at and around the tie and at both ends,
    // therefore reach every case, and also turn each infinity into NaNs.
    for (uint32_t hi = 0; hi < (1u << 16); ++hi) {
        for (uint32_t lo : { 0x0000u, 0x0001u, 0x7FFFu, 0x8000u, 0x8001u, 0xFFFFu }) {
            patterns.push_back(hi << 16 | lo);
        }
    }
    std::mt19937 rng(777);
    for (int i = 0; i < 200000; ++i) {
        patterns.push_back(rng());
    }
    std::vector<float> values(patterns.size());
    for (size_t i = 0; i < patterns.size(); ++i) {
        values[i] = float_of(patterns[i]);
    }
    std::vector<vexo_bf16_t> ref_row(values.size());
    std::vector<vexo_bf16_t> row(values.size());
    // Both row versions get the same input, and each is compared with the reference rather than
    // only with the other, so a shared error is still found.
    vexo_fp32_to_bf16_row_ref(values.data(), ref_row.data(), (int64_t) values.size());
    vexo_fp32_to_bf16_row(values.data(), row.data(), (int64_t) values.size());

    int mismatches = 0;
    for (size_t i = 0; i < patterns.size() && mismatches < 10; ++i) {
        const uint16_t expected = ref_fp32_to_bf16(patterns[i]);
        const uint16_t single = vexo_compute_fp32_to_bf16(values[i]).bits;
        if (single != expected || ref_row[i].bits != expected || row[i].bits != expected) {
            ++mismatches;
            ADD_FAILURE() << std::hex << "input 0x" << patterns[i] << ": got 0x" << single << " (row_ref 0x"
                          << ref_row[i].bits << ", row 0x" << row[i].bits << "), expected 0x" << expected;
        }
    }
}

// ---- row conversions ----

// Every length around the four-wide steps, with sentinels showing writes
// past the end; a count of 0 or less converts nothing.
TEST(RowConversions, EveryLengthConvertsExactlyNValues) {
    init_tables();
    // Neighbouring inputs take different paths: ties, a signalling NaN, an overflow to infinity in
    // half precision, a negative zero and a float subnormal. A step that handles several values at
    // once must therefore treat each by itself.
    const float in[10] = { 1.0f, 1.0f + 0x1p-8f, -3.5f, float_of(0x7F800001), 65520.0f,
                           0x1p-25f, -0.0f, 1e-40f, 1.0f + 3 * 0x1p-8f, 123.456f };
    vexo_fp16_t in16[10];
    vexo_bf16_t inb[10];
    for (int i = 0; i < 10; ++i) {
        // The step spreads the patterns over both signs without overflowing 16 bits: the last one
        // is 0x3C00 + 0x9999 = 0xD599. None of the ten is a NaN, so results can be compared by
        // bits.
        in16[i] = (vexo_fp16_t) (0x3C00 + 0x1111 * i);
        inb[i].bits = (uint16_t) (0x3F80 + 0x1111 * i);
    }
    // Nine is two steps of four plus one left over, and the buffers hold ten, so at least one
    // sentinel remains behind the output at every length.
    for (int64_t n = -1; n <= 9; ++n) {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        // The converters receive the raw n, negative included, while m is the number of values
        // they are expected to write.
        const int64_t m = n < 0 ? 0 : n;
        vexo_bf16_t b_ref[10], b[10];
        vexo_fp16_t h[10];
        float f16[10], fb[10];
        for (int i = 0; i < 10; ++i) {
            // The buffers are refilled for each length, so values written in an earlier round
            // cannot hide a missing or stray write in this one.
            b_ref[i].bits = b[i].bits = h[i] = 0xABCD;
            f16[i] = fb[i] = -7.0f;
        }
        vexo_fp32_to_bf16_row_ref(in, b_ref, n);
        vexo_fp32_to_bf16_row(in, b, n);
        vexo_fp32_to_fp16_row(in, h, n);
        vexo_fp16_to_fp32_row(in16, f16, n);
        vexo_bf16_to_fp32_row(inb, fb, n);
        for (int64_t i = 0; i < 10; ++i) {
            // Below m, each row result must equal the single-value conversion of the same input,
            // whether it came from a wide step or from the remainder. From m on, the sentinels
            // must be untouched.
            if (i < m) {
                EXPECT_EQ(b[i].bits, b_ref[i].bits) << i;
                EXPECT_EQ(b_ref[i].bits, vexo_compute_fp32_to_bf16(in[i]).bits) << i;
                EXPECT_EQ(h[i], vexo_compute_fp32_to_fp16(in[i])) << i;
                EXPECT_EQ(bits_of(f16[i]), bits_of(vexo_compute_fp16_to_fp32(in16[i]))) << i;
                EXPECT_EQ(bits_of(fb[i]), (uint32_t) inb[i].bits << 16) << i;
            } else {
                EXPECT_EQ(b_ref[i].bits, 0xABCD) << i;
                EXPECT_EQ(b[i].bits, 0xABCD) << i;
                EXPECT_EQ(h[i], 0xABCD) << i;
                EXPECT_EQ(f16[i], -7.0f) << i;
                EXPECT_EQ(fb[i], -7.0f) << i;
            }
        }
    }
}
