// Quantized formats: the reference row conversions between floats and the
// block records of vexo-common.h, the release of the lattice tables that the
// importance quantizers build on first use, and the rounding they all share.
//
// Every converter takes a value count k and converts the k / block-size whole
// blocks it covers; k is not checked, and a tail shorter than a block is
// neither read nor written. The results are bit-exact: single-precision
// arithmetic in the order written, no fused multiply-add.
#pragma once

#include "vexo-common.h"
#include "vexo-impl.h"

#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

// Rounds to the nearest integer, ties to even, by adding 1.5 * 2^23 and reading
// the low mantissa bits; exact for magnitudes up to 4194303. The K-quant, q8_K
// and IQ quantizers all round with it. Beyond that range (reached only through
// degenerate scales) the result saturates, and NaN gives 0, so that no caller
// ever sees a value outside the 23-bit range or an undefined conversion.
static inline int nearest_int(float fval) {
    if (!(fval <= 4194303.0f && fval >= -4194303.0f)) {
        return fval > 0.0f ? 4194303 : fval < 0.0f ? -4194303 : 0;
    }
    const float val = fval + 12582912.0f;
    int         i;
    memcpy(&i, &val, sizeof(int));
    return (i & 0x007fffff) - 0x00400000;
}

// ---- legacy types -----------------------------------------------------------------------

void quantize_row_q4_0_ref(const float * x, block_q4_0 * y, int64_t k);
void quantize_row_q4_1_ref(const float * x, block_q4_1 * y, int64_t k);
void quantize_row_q5_0_ref(const float * x, block_q5_0 * y, int64_t k);
void quantize_row_q5_1_ref(const float * x, block_q5_1 * y, int64_t k);
void quantize_row_q8_0_ref(const float * x, block_q8_0 * y, int64_t k);
void quantize_row_q8_1_ref(const float * x, block_q8_1 * y, int64_t k);

void dequantize_row_q4_0(const block_q4_0 * x, float * y, int64_t k);
void dequantize_row_q4_1(const block_q4_1 * x, float * y, int64_t k);
void dequantize_row_q5_0(const block_q5_0 * x, float * y, int64_t k);
void dequantize_row_q5_1(const block_q5_1 * x, float * y, int64_t k);
void dequantize_row_q8_0(const block_q8_0 * x, float * y, int64_t k);

// ---- K-quants and the q8_K activation type ------------------------------------------------

void quantize_row_q2_K_ref(const float * x, block_q2_K * y, int64_t k);
void quantize_row_q3_K_ref(const float * x, block_q3_K * y, int64_t k);
void quantize_row_q4_K_ref(const float * x, block_q4_K * y, int64_t k);
void quantize_row_q5_K_ref(const float * x, block_q5_K * y, int64_t k);
void quantize_row_q6_K_ref(const float * x, block_q6_K * y, int64_t k);
void quantize_row_q8_K_ref(const float * x, block_q8_K * y, int64_t k);

void dequantize_row_q2_K(const block_q2_K * x, float * y, int64_t k);
void dequantize_row_q3_K(const block_q3_K * x, float * y, int64_t k);
void dequantize_row_q4_K(const block_q4_K * x, float * y, int64_t k);
void dequantize_row_q5_K(const block_q5_K * x, float * y, int64_t k);
void dequantize_row_q6_K(const block_q6_K * x, float * y, int64_t k);

// ---- ternary types ----------------------------------------------------------------------

void quantize_row_tq1_0_ref(const float * x, block_tq1_0 * y, int64_t k);
void quantize_row_tq2_0_ref(const float * x, block_tq2_0 * y, int64_t k);

void dequantize_row_tq1_0(const block_tq1_0 * x, float * y, int64_t k);
void dequantize_row_tq2_0(const block_tq2_0 * x, float * y, int64_t k);

// ---- IQ types (vexo-quants-iq.cpp) ---------------------------------------------------------

void dequantize_row_iq2_xxs(const block_iq2_xxs * x, float * y, int64_t k);
void dequantize_row_iq2_xs(const block_iq2_xs * x, float * y, int64_t k);
void dequantize_row_iq2_s(const block_iq2_s * x, float * y, int64_t k);
void dequantize_row_iq3_xxs(const block_iq3_xxs * x, float * y, int64_t k);
void dequantize_row_iq3_s(const block_iq3_s * x, float * y, int64_t k);
void dequantize_row_iq1_s(const block_iq1_s * x, float * y, int64_t k);
void dequantize_row_iq1_m(const block_iq1_m * x, float * y, int64_t k);
void dequantize_row_iq4_nl(const block_iq4_nl * x, float * y, int64_t k);
void dequantize_row_iq4_xs(const block_iq4_xs * x, float * y, int64_t k);

// The seven lattice types decode through grids of fixed points that this build
// does not carry: their dequantizers above stop the process with a message
// naming the type, the type table leaves their conversions empty, and the
// model loader refuses their tensors. The _grid forms hold the decoding itself
// and take a grid in the stored layout: iq2_xxs 256, iq2_xs 512, iq2_s 1024
// eight-byte entries, iq3_xxs 256 and iq3_s 512 four-byte entries, iq1_s and
// iq1_m 2048 eight-byte entries of signed bytes.
void dequantize_row_iq2_xxs_grid(const block_iq2_xxs * x, float * y, int64_t k, const uint64_t * grid);
void dequantize_row_iq2_xs_grid(const block_iq2_xs * x, float * y, int64_t k, const uint64_t * grid);
void dequantize_row_iq2_s_grid(const block_iq2_s * x, float * y, int64_t k, const uint64_t * grid);
void dequantize_row_iq3_xxs_grid(const block_iq3_xxs * x, float * y, int64_t k, const uint32_t * grid);
void dequantize_row_iq3_s_grid(const block_iq3_s * x, float * y, int64_t k, const uint32_t * grid);
void dequantize_row_iq1_s_grid(const block_iq1_s * x, float * y, int64_t k, const uint64_t * grid);
void dequantize_row_iq1_m_grid(const block_iq1_m * x, float * y, int64_t k, const uint64_t * grid);

// Stops the process: func was asked to decode a lattice type whose grid this build lacks.
VEXO_NORETURN void vexo_iq_grid_missing(const char * func, enum vexo_type type);

// k must be a multiple of 32 ("k%QK4_NL == 0" otherwise).
void quantize_row_iq4_nl_ref(const float * x, block_iq4_nl * y, int64_t k);
// k must be a multiple of 256 ("n_per_row%QK_K == 0" otherwise).
void quantize_row_iq4_xs_ref(const float * x, block_iq4_xs * y, int64_t k);
// nrow rows of n_per_row values (a multiple of 256), weighted by quant_weights
// (n_per_row values shared by every row) when it is not NULL; returns the bytes written.
size_t quantize_iq4_xs(const float * src, void * dst, int64_t nrow, int64_t n_per_row, const float * quant_weights);

// ---- lattice tables ------------------------------------------------------------------------

// Frees the lattice grid of IQ2_XXS, IQ2_XS, IQ1_S/IQ1_M or IQ2_S.
void iq2xs_free_impl(enum vexo_type type);
// Frees the IQ3 lattice grid of 256 or 512 entries.
void iq3xs_free_impl(int grid_size);

#ifdef __cplusplus
}
#endif
