// Row validation: infinities and NaNs in plain values and in the scales of
// quantized blocks, the refusals of bad types and sizes, and the one message
// each refusal writes to stderr.
#include "vexo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The result of a validation and what it wrote to stderr.
struct outcome {
    // The accept or refuse answer, kept beside the text so a test can check that an accepted row
    // also wrote nothing.
    bool        valid;
    // Everything captured from stderr, including the trailing newline, so an extra or repeated
    // message fails an exact comparison.
    std::string message;
};

// Runs the validator on the whole buffer with its size in bytes, not elements. The capture has to
// start before the call and be read after it, which is why the result is held in a local first.
outcome validate(enum vexo_type type, const bytes & data) {
    testing::internal::CaptureStderr();
    const bool valid = vexo_validate_row_data(type, data.data(), data.size());
    return { valid, testing::internal::GetCapturedStderr() };
}

// Copies the object representation of the elements, so bit patterns such as NaN payloads and
// negative zero reach the validator unchanged.
template <typename T> bytes values(const std::vector<T> & v) {
    const uint8_t * p = (const uint8_t *) v.data();
    return bytes(p, p + v.size() * sizeof(T));
}

// A little-endian 16-bit field at byte at.
void put_u16(bytes & b, size_t at, uint16_t v) {
    // The low byte goes first, so 0x7c00 is stored as 00 7c. The bounds-checked at() makes a wrong
    // offset throw instead of writing past the buffer.
    b.at(at)     = (uint8_t) (v & 0xff);
    b.at(at + 1) = (uint8_t) (v >> 8);
}

// Tests append the index and a newline. For the plain types the index is that of the element, for
// quantized types that of the block.
const std::string INF_AT = "vexo_validate_row_data: found inf value at block ";
const std::string NAN_AT = "vexo_validate_row_data: found nan value at block ";

// In a half, an exponent of all ones (0x7c00) with a zero mantissa is an infinity and with any
// other mantissa a NaN. F16_MAX is one bit pattern below infinity, 65504.
const uint16_t F16_INF     = 0x7c00;
const uint16_t F16_NEG_INF = 0xfc00;
const uint16_t F16_NAN     = 0x7e00;
const uint16_t F16_MAX     = 0x7bff;

TEST(ValidateRow, PlainTypes) {
    std::vector<float> f32(12, 1.0f);
    f32[5] = -INFINITY;
    std::vector<float> f32_first_nan(12, 1.0f);
    // The NaN at 3 precedes the infinity at 9, so the expected message shows that the scan reports
    // the first bad value and then stops.
    f32_first_nan[3] = NAN;
    f32_first_nan[9] = INFINITY;

    // The f64 rows expect values to be judged after narrowing to float: 1e300 is finite as a
    // double but counts as infinite. 0x1.ffffffp127 lies halfway between FLT_MAX and 2^128, and
    // the tie rounds up to infinity. BF16 reports a count for the row instead of an index, and
    // NaNs hide infinities: of 0x7fc0, 0x7f80, 0xffff, 0x3f80 only the two NaNs are mentioned.
    const struct {
        const char *   name;
        enum vexo_type type;
        bytes          data;
        outcome        expected;
    } cases[] = {
        { "f32 -inf", VEXO_TYPE_F32, values(f32), { false, INF_AT + "5\n" } },
        { "f32 first bad value", VEXO_TYPE_F32, values(f32_first_nan), { false, NAN_AT + "3\n" } },
        { "f32 finite", VEXO_TYPE_F32, values(std::vector<float>{ 3.4e38f, -0.0f, 1e-45f }), { true, "" } },
        { "f16 nan", VEXO_TYPE_F16, values(std::vector<uint16_t>{ 0, F16_NAN }), { false, NAN_AT + "1\n" } },
        { "f16 -inf", VEXO_TYPE_F16, values(std::vector<uint16_t>{ F16_NEG_INF }), { false, INF_AT + "0\n" } },
        { "f16 largest finite", VEXO_TYPE_F16, values(std::vector<uint16_t>{ F16_MAX, 0x8001 }), { true, "" } },
        { "f64 beyond float range", VEXO_TYPE_F64, values(std::vector<double>{ 1.0, 1e300 }), { false, INF_AT + "1\n" } },
        { "f64 nan", VEXO_TYPE_F64, values(std::vector<double>{ NAN }), { false, NAN_AT + "0\n" } },
        // the largest double that narrows to FLT_MAX rather than to infinity
        { "f64 rounding to float max", VEXO_TYPE_F64, values(std::vector<double>{ 0x1.fffffefffffffp127 }), { true, "" } },
        { "f64 rounding to infinity", VEXO_TYPE_F64, values(std::vector<double>{ 0x1.ffffffp127 }), { false, INF_AT + "0\n" } },
        { "bf16 nans before infinities", VEXO_TYPE_BF16, values(std::vector<uint16_t>{ 0x7fc0, 0x7f80, 0xffff, 0x3f80 }),
          { false, "vexo_validate_row_data: found 2 NaNs in row of 4 BF16 values\n" } },
        { "bf16 infinities", VEXO_TYPE_BF16, values(std::vector<uint16_t>{ 0x7f80, 0x3f80, 0xff80 }),
          { false, "vexo_validate_row_data: found 2 infinities in row of 3 BF16 values\n" } },
        { "bf16 finite", VEXO_TYPE_BF16, values(std::vector<uint16_t>{ 0x7f7f, 0xff7f }), { true, "" } },
        { "i32 anything", VEXO_TYPE_I32, bytes(8, 0xff), { true, "" } },
        { "i8 anything", VEXO_TYPE_I8, bytes(3, 0xff), { true, "" } },
    };
    for (const auto & c : cases) {
        const outcome got = validate(c.type, c.data);
        EXPECT_EQ(got.valid, c.expected.valid) << c.name;
        EXPECT_EQ(got.message, c.expected.message) << c.name;
    }
}

TEST(ValidateRow, BadTypesAndSizes) {
    const struct {
        // An int, because the table also holds numbers that are not usable types; it is cast only
        // at the call.
        int         type;
        size_t      nbytes;
        std::string message;
    } cases[] = {
        { 40, 37, "vexo_validate_row_data: invalid type 40\n" }, // before the size is looked at
        { VEXO_TYPE_COUNT, 0, "vexo_validate_row_data: invalid type 39\n" },
        { 4, 0, "vexo_validate_row_data: invalid type 4\n" },    // removed slots
        { 33, 0, "vexo_validate_row_data: invalid type 33\n" },
        { VEXO_TYPE_Q8_1, 72, "vexo_validate_row_data: invalid type 9\n" },
        { VEXO_TYPE_Q8_1, 0, "vexo_validate_row_data: invalid type 9\n" },
        { VEXO_TYPE_Q4_0, 37, "vexo_validate_row_data: invalid size 37 for type q4_0 (type size = 18)\n" },
        { VEXO_TYPE_F32, 6, "vexo_validate_row_data: invalid size 6 for type f32 (type size = 4)\n" },
    };
    for (const auto & c : cases) {
        // The buffer is all zeros, so no value in it can cause the refusal, only the type or the
        // size. For q4_0, 37 bytes is two blocks of 18 and one byte over.
        const outcome got = validate((enum vexo_type) c.type, bytes(c.nbytes, 0));
        EXPECT_FALSE(got.valid) << c.type;
        EXPECT_EQ(got.message, c.message) << c.type;
    }

    // nothing to scan is valid
    for (const enum vexo_type type : { VEXO_TYPE_F32, VEXO_TYPE_BF16, VEXO_TYPE_Q4_0, VEXO_TYPE_IQ1_M, VEXO_TYPE_I64 }) {
        // Zero bytes is a whole number of blocks for any type size, so the size check passes and
        // the loop has nothing to read. Q8_1 above is refused even when empty because its type is
        // rejected first.
        const outcome got = validate(type, {});
        EXPECT_TRUE(got.valid) << vexo_type_name(type);
        EXPECT_EQ(got.message, "") << vexo_type_name(type);
    }
}

// Where each block type keeps its half-precision scales; the rest of a block
// is codes, which the validator must not read as values.
struct scale_layout {
    enum vexo_type type;
    // Byte offset of the scale from the start of the block.
    size_t         d;
    int            m; // the minimum's offset, -1 when the type has none
};

// The offsets are written out by hand. A wrong one would leave 0xffff, a NaN half, in the real
// scale, and the finite case in BlockScales would fail. Q8_K and IQ1_M store their scales
// differently and have tests of their own.
const scale_layout HALF_SCALES[] = {
    { VEXO_TYPE_Q4_0, 0, -1 },    { VEXO_TYPE_Q5_0, 0, -1 },    { VEXO_TYPE_Q8_0, 0, -1 },
    { VEXO_TYPE_Q4_1, 0, 2 },     { VEXO_TYPE_Q5_1, 0, 2 },     { VEXO_TYPE_Q2_K, 80, 82 },
    { VEXO_TYPE_Q3_K, 108, -1 },  { VEXO_TYPE_Q4_K, 0, 2 },     { VEXO_TYPE_Q5_K, 0, 2 },
    { VEXO_TYPE_Q6_K, 208, -1 },  { VEXO_TYPE_TQ1_0, 52, -1 },  { VEXO_TYPE_TQ2_0, 64, -1 },
    { VEXO_TYPE_IQ2_XXS, 0, -1 }, { VEXO_TYPE_IQ2_XS, 0, -1 },  { VEXO_TYPE_IQ2_S, 0, -1 },
    { VEXO_TYPE_IQ3_XXS, 0, -1 }, { VEXO_TYPE_IQ3_S, 0, -1 },   { VEXO_TYPE_IQ1_S, 0, -1 },
    { VEXO_TYPE_IQ4_NL, 0, -1 },  { VEXO_TYPE_IQ4_XS, 0, -1 },
};

// Three blocks whose codes are all 0xff bytes (an infinite or NaN half if
// read as one) and whose scales are finite.
bytes blocks_with_finite_scales(const scale_layout & l) {
    const size_t size = vexo_type_size(l.type);
    bytes b(3 * size, 0xff);
    for (size_t i = 0; i < 3; i++) {
        // 0x3c00 is 1.0 as a half, and 0xbc00 below is -1.0.
        put_u16(b, i * size + l.d, 0x3c00);
        // The -1 must be ruled out before the cast to size_t, which would turn it into a huge
        // offset.
        if (l.m >= 0) {
            put_u16(b, i * size + (size_t) l.m, 0xbc00);
        }
    }
    return b;
}

TEST(ValidateRow, BlockScales) {
    for (const scale_layout & l : HALF_SCALES) {
        SCOPED_TRACE(vexo_type_name(l.type));
        const size_t size = vexo_type_size(l.type);

        outcome got = validate(l.type, blocks_with_finite_scales(l));
        EXPECT_TRUE(got.valid) << "the codes are not values";
        EXPECT_EQ(got.message, "");

        bytes inf_d = blocks_with_finite_scales(l);
        // Spoiling a middle block checks the stride as well as the offset: for q4_0, with 18-byte
        // blocks, the infinity lands at byte 18 and must be reported as block 1.
        put_u16(inf_d, 1 * size + l.d, F16_INF);
        got = validate(l.type, inf_d);
        EXPECT_FALSE(got.valid);
        EXPECT_EQ(got.message, INF_AT + "1\n");

        bytes nan_d = blocks_with_finite_scales(l);
        // The last block is the bad one here, so a scan that ended early would miss it.
        put_u16(nan_d, 2 * size + l.d, F16_NAN);
        got = validate(l.type, nan_d);
        EXPECT_EQ(got.message, NAN_AT + "2\n");

        if (l.m >= 0) {
            // a finite d with an infinite minimum; d is checked first
            bytes inf_m = blocks_with_finite_scales(l);
            put_u16(inf_m, 1 * size + (size_t) l.m, F16_NEG_INF);
            got = validate(l.type, inf_m);
            EXPECT_FALSE(got.valid);
            EXPECT_EQ(got.message, INF_AT + "1\n");

            // The infinite minimum set above is still in place, so block 1 now has both faults,
            // and the NaN message proves which field is read first.
            put_u16(inf_m, 1 * size + l.d, F16_NAN);
            got = validate(l.type, inf_m);
            EXPECT_EQ(got.message, NAN_AT + "1\n");
        }
    }
}

TEST(ValidateRow, Q8KFloatScale) {
    const size_t size = vexo_type_size(VEXO_TYPE_Q8_K);
    bytes b(2 * size, 0xff);
    const float one = 1.0f;
    // Here the scale is a 4-byte float at the start of the block. Everything after it stays 0xff
    // and must be ignored.
    memcpy(b.data(), &one, sizeof(one));
    memcpy(b.data() + size, &one, sizeof(one));
    EXPECT_TRUE(validate(VEXO_TYPE_Q8_K, b).valid);

    const float inf = INFINITY;
    memcpy(b.data() + size, &inf, sizeof(inf));
    const outcome got = validate(VEXO_TYPE_Q8_K, b);
    EXPECT_FALSE(got.valid);
    EXPECT_EQ(got.message, INF_AT + "1\n");
}

TEST(ValidateRow, IQ1MScaleFromTheTopNibbles) {
    const size_t size = vexo_type_size(VEXO_TYPE_IQ1_M);
    // the four scale words at byte 48; their top nibbles are bits 0-3, 4-7, 8-11 and 12-15 of the half
    const auto block = [size](uint16_t half) {
        bytes b(size, 0xff);
        for (int w = 0; w < 4; w++) {
            // The low 12 bits of each word are set to ones, so reading them as part of the scale
            // would change the result. For 0x7c00 the four words are 0x0fff, 0x0fff, 0xcfff and
            // 0x7fff.
            put_u16(b, 48 + 2 * w, (uint16_t) (0x0fff | (((half >> (4 * w)) & 0xf) << 12)));
        }
        return b;
    };
    EXPECT_TRUE(validate(VEXO_TYPE_IQ1_M, block(0x3c00)).valid);
    // Negative zero is finite; only the last word carries a nonzero nibble.
    EXPECT_TRUE(validate(VEXO_TYPE_IQ1_M, block(0x8000)).valid);
    EXPECT_EQ(validate(VEXO_TYPE_IQ1_M, block(F16_INF)).message, INF_AT + "0\n");
    // This differs from infinity only in the lowest bit, held by the first word, so losing that
    // word would report inf instead of nan.
    EXPECT_EQ(validate(VEXO_TYPE_IQ1_M, block(0x7c01)).message, NAN_AT + "0\n");
}

} // namespace
