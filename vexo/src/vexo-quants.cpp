// Quantized formats. The lattice tables are built only by the importance
// quantizers; releasing a table that was never built does nothing. Row
// validation checks tensor data of any type for infinities and NaNs.
#include "vexo-quants.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// ---- constant tables of the IQ types -----------------------------------------------------

const int8_t kvalues_iq4nl[16] = { -127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113 };

const uint8_t ksigns_iq2xs[128] = {
      0, 129, 130,   3, 132,   5,   6, 135, 136,   9,  10, 139,  12, 141, 142,  15,
    144,  17,  18, 147,  20, 149, 150,  23,  24, 153, 154,  27, 156,  29,  30, 159,
    160,  33,  34, 163,  36, 165, 166,  39,  40, 169, 170,  43, 172,  45,  46, 175,
     48, 177, 178,  51, 180,  53,  54, 183, 184,  57,  58, 187,  60, 189, 190,  63,
    192,  65,  66, 195,  68, 197, 198,  71,  72, 201, 202,  75, 204,  77,  78, 207,
     80, 209, 210,  83, 212,  85,  86, 215, 216,  89,  90, 219,  92, 221, 222,  95,
     96, 225, 226,  99, 228, 101, 102, 231, 232, 105, 106, 235, 108, 237, 238, 111,
    240, 113, 114, 243, 116, 245, 246, 119, 120, 249, 250, 123, 252, 125, 126, 255,
};

const uint8_t kmask_iq2xs[8] = { 1, 2, 4, 8, 16, 32, 64, 128 };

// ---- row conversions (not built yet) --------------------------------------------------------

#define VEXO_QUANTS_STUB(name, src, dst) \
    void name(const src * x, dst * y, int64_t k) { VEXO_ABORT(#name " not built"); }

VEXO_QUANTS_STUB(quantize_row_q4_0_ref, float, block_q4_0)
VEXO_QUANTS_STUB(quantize_row_q4_1_ref, float, block_q4_1)
VEXO_QUANTS_STUB(quantize_row_q5_0_ref, float, block_q5_0)
VEXO_QUANTS_STUB(quantize_row_q5_1_ref, float, block_q5_1)
VEXO_QUANTS_STUB(quantize_row_q8_0_ref, float, block_q8_0)
VEXO_QUANTS_STUB(quantize_row_q8_1_ref, float, block_q8_1)
VEXO_QUANTS_STUB(quantize_row_q2_K_ref, float, block_q2_K)
VEXO_QUANTS_STUB(quantize_row_q3_K_ref, float, block_q3_K)
VEXO_QUANTS_STUB(quantize_row_q4_K_ref, float, block_q4_K)
VEXO_QUANTS_STUB(quantize_row_q5_K_ref, float, block_q5_K)
VEXO_QUANTS_STUB(quantize_row_q6_K_ref, float, block_q6_K)
VEXO_QUANTS_STUB(quantize_row_q8_K_ref, float, block_q8_K)
VEXO_QUANTS_STUB(quantize_row_tq1_0_ref, float, block_tq1_0)
VEXO_QUANTS_STUB(quantize_row_tq2_0_ref, float, block_tq2_0)
VEXO_QUANTS_STUB(dequantize_row_q4_0, block_q4_0, float)
VEXO_QUANTS_STUB(dequantize_row_q4_1, block_q4_1, float)
VEXO_QUANTS_STUB(dequantize_row_q5_0, block_q5_0, float)
VEXO_QUANTS_STUB(dequantize_row_q5_1, block_q5_1, float)
VEXO_QUANTS_STUB(dequantize_row_q8_0, block_q8_0, float)
VEXO_QUANTS_STUB(dequantize_row_q2_K, block_q2_K, float)
VEXO_QUANTS_STUB(dequantize_row_q3_K, block_q3_K, float)
VEXO_QUANTS_STUB(dequantize_row_q4_K, block_q4_K, float)
VEXO_QUANTS_STUB(dequantize_row_q5_K, block_q5_K, float)
VEXO_QUANTS_STUB(dequantize_row_q6_K, block_q6_K, float)
VEXO_QUANTS_STUB(dequantize_row_tq1_0, block_tq1_0, float)
VEXO_QUANTS_STUB(dequantize_row_tq2_0, block_tq2_0, float)

// ---- lattice tables -------------------------------------------------------------------------

void iq2xs_free_impl(enum vexo_type type) {
    VEXO_ASSERT(type == VEXO_TYPE_IQ2_XXS || type == VEXO_TYPE_IQ2_XS || type == VEXO_TYPE_IQ1_S || type == VEXO_TYPE_IQ1_M || type == VEXO_TYPE_IQ2_S);
    // no grid of any of these types has been built
}

void iq3xs_free_impl(int grid_size) {
    VEXO_ASSERT(grid_size == 256 || grid_size == 512);
    // no IQ3 grid has been built
}

// ---- row validation -------------------------------------------------------------------
//
// Only the floating-point scales of quantized blocks are read, never their
// codes: a scale that is infinite or NaN spoils every value of its block, while
// any code is a valid number. Fields are read with memcpy since a span of
// blocks need not be aligned to the fields' widths.

namespace {

const char * const VALIDATE = "vexo_validate_row_data";

template <typename T> T read_field(const uint8_t * p) {
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

bool validate_float(float f, size_t i) {
    if (std::isinf(f)) {
        fprintf(stderr, "%s: found inf value at block %zu\n", VALIDATE, i);
        return false;
    }
    if (std::isnan(f)) {
        fprintf(stderr, "%s: found nan value at block %zu\n", VALIDATE, i);
        return false;
    }
    return true;
}

bool validate_fp16(uint16_t h, size_t i) {
    if ((h & 0x7fff) == 0x7c00) {
        fprintf(stderr, "%s: found inf value at block %zu\n", VALIDATE, i);
        return false;
    }
    if ((h & 0x7c00) == 0x7c00 && (h & 0x3ff) != 0) {
        fprintf(stderr, "%s: found nan value at block %zu\n", VALIDATE, i);
        return false;
    }
    return true;
}

// A double checked as the float it narrows to: magnitudes from the midpoint
// between FLT_MAX and 2^128 on round to infinity.
bool validate_double(double d, size_t i) {
    const double float_overflow = 0x1.ffffffp127;
    if (!std::isnan(d) && std::fabs(d) >= float_overflow) {
        return validate_float(INFINITY, i);
    }
    return validate_float((float) d, i);
}

// The half-precision scale of an iq1_m block, spread over the top nibbles of its four scale words.
uint16_t iq1_m_scale(const uint8_t * block) {
    const uint8_t * sc = block + 48;
    return (uint16_t) ((read_field<uint16_t>(sc + 0) >> 12) | ((read_field<uint16_t>(sc + 2) >> 8) & 0x00f0) |
                       ((read_field<uint16_t>(sc + 4) >> 4) & 0x0f00) | (read_field<uint16_t>(sc + 6) & 0xf000));
}

// Runs check(block, index) over nb blocks of size bytes, stopping at the first false.
template <typename F> bool each_block(const uint8_t * bytes, size_t size, size_t nb, F check) {
    for (size_t i = 0; i < nb; i++) {
        if (!check(bytes + i * size, i)) {
            return false;
        }
    }
    return true;
}

// Byte offsets of the half-precision values of a block type: the scale d and,
// for the types with a minimum, m or dmin (-1 when there is none). An f16
// value counts as a block of one scale.
struct block_scales {
    int d;
    int m;
};

bool half_scale_offsets(enum vexo_type type, block_scales & s) {
    switch (type) {
        case VEXO_TYPE_F16:
        case VEXO_TYPE_Q4_0:
        case VEXO_TYPE_Q5_0:
        case VEXO_TYPE_Q8_0:
        case VEXO_TYPE_IQ2_XXS:
        case VEXO_TYPE_IQ2_XS:
        case VEXO_TYPE_IQ2_S:
        case VEXO_TYPE_IQ3_XXS:
        case VEXO_TYPE_IQ3_S:
        case VEXO_TYPE_IQ1_S:
        case VEXO_TYPE_IQ4_NL:
        case VEXO_TYPE_IQ4_XS: s = { 0, -1 };   return true;
        case VEXO_TYPE_Q3_K:   s = { 108, -1 }; return true;
        case VEXO_TYPE_Q6_K:   s = { 208, -1 }; return true;
        case VEXO_TYPE_TQ1_0:  s = { 52, -1 };  return true;
        case VEXO_TYPE_TQ2_0:  s = { 64, -1 };  return true;
        case VEXO_TYPE_Q4_1:
        case VEXO_TYPE_Q5_1:
        case VEXO_TYPE_Q4_K:
        case VEXO_TYPE_Q5_K:   s = { 0, 2 };    return true;
        case VEXO_TYPE_Q2_K:   s = { 80, 82 };  return true;
        default:               return false;
    }
}

} // namespace

bool vexo_validate_row_data(enum vexo_type type, const void * data, size_t nbytes) {
    const auto invalid_type = [type] {
        fprintf(stderr, "%s: invalid type %d\n", VALIDATE, (int) type);
        return false;
    };
    // the removed type slots have a type size of 0
    if ((int) type < 0 || type >= VEXO_TYPE_COUNT || vexo_type_size(type) == 0) {
        return invalid_type();
    }

    const size_t type_size = vexo_type_size(type);
    if (nbytes % type_size != 0) {
        fprintf(stderr, "%s: invalid size %zu for type %s (type size = %zu)\n", VALIDATE, nbytes, vexo_type_name(type),
                type_size);
        return false;
    }

    const uint8_t * bytes = (const uint8_t *) data;
    const size_t    nb    = nbytes / type_size;

    block_scales scales;
    if (half_scale_offsets(type, scales)) {
        return each_block(bytes, type_size, nb, [&scales](const uint8_t * block, size_t i) {
            return validate_fp16(read_field<uint16_t>(block + scales.d), i) &&
                   (scales.m < 0 || validate_fp16(read_field<uint16_t>(block + scales.m), i));
        });
    }

    switch (type) {
        case VEXO_TYPE_F32:
        case VEXO_TYPE_Q8_K: // its scale is a float at the start of the block
            return each_block(bytes, type_size, nb,
                              [](const uint8_t * p, size_t i) { return validate_float(read_field<float>(p), i); });
        case VEXO_TYPE_F64:
            return each_block(bytes, type_size, nb,
                              [](const uint8_t * p, size_t i) { return validate_double(read_field<double>(p), i); });
        case VEXO_TYPE_IQ1_M:
            return each_block(bytes, type_size, nb,
                              [](const uint8_t * p, size_t i) { return validate_fp16(iq1_m_scale(p), i); });
        case VEXO_TYPE_BF16: {
            // counted over the whole row without a branch per value
            int nans = 0;
            int infs = 0;
            for (size_t i = 0; i < nb; i++) {
                const uint16_t v = read_field<uint16_t>(bytes + 2 * i) & 0x7fff;
                nans += v > 0x7f80;
                infs += v == 0x7f80;
            }
            if (nans != 0) {
                fprintf(stderr, "%s: found %d NaNs in row of %zu BF16 values\n", VALIDATE, nans, nb);
                return false;
            }
            if (infs != 0) {
                fprintf(stderr, "%s: found %d infinities in row of %zu BF16 values\n", VALIDATE, infs, nb);
                return false;
            }
            return true;
        }
        case VEXO_TYPE_Q8_1:
            // only ever made at run time as a second operand, never stored
            return invalid_type();
        default:
            // the integer types hold no value that could be invalid
            return true;
    }
}
