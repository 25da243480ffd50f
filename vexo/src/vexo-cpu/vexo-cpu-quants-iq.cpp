// The CPU kernels of the IQ types: the iq4 conversions from floats and the
// dot products of all nine types (declared in vexo-cpu-quants-iq.h).
//
// Within a block the products of codes and activation bytes are summed
// exactly in 32-bit integers, the small sub-block scale codes are applied in
// integers, and only then are the two block scales applied in single
// precision, one rounding per operation in the order written. The iq4 sums
// have an SSSE3 form (a byte shuffle looks up the 16 levels) that gives the
// same integers as the scalar form, so both kernels round identically.
#include "vexo-cpu-quants-iq.h"

#include "vexo-iq-layout.h"
#include "vexo-quants.h"

#if defined(__SSSE3__)
#include <tmmintrin.h>
#endif

void quantize_row_iq4_nl(const float * x, void * y, int64_t k) {
    quantize_row_iq4_nl_ref(x, (block_iq4_nl *) y, k);
}

void quantize_row_iq4_xs(const float * x, void * y, int64_t k) {
    VEXO_ASSERT(k % QK_K == 0);
    quantize_iq4_xs(x, y, 1, k, NULL);
}

// ---- non-linear 4-bit types ---------------------------------------------------------------

namespace {

// The sum over 32 values of level * activation byte: the low nibbles of the 16
// code bytes meet activations 0..15, the high nibbles activations 16..31.
int32_t iq4_sum_scalar(const uint8_t * qs, const int8_t * q8) {
    int32_t sum = 0;
    for (int j = 0; j < QK4_NL / 2; ++j) {
        sum += q8[j] * kvalues_iq4nl[qs[j] & 15] + q8[j + QK4_NL / 2] * kvalues_iq4nl[qs[j] >> 4];
    }
    return sum;
}

#if defined(__SSSE3__)
int32_t iq4_sum_ssse3(const uint8_t * qs, const int8_t * q8) {
    const __m128i levels = _mm_loadu_si128((const __m128i *) kvalues_iq4nl);
    const __m128i m4     = _mm_set1_epi8(0x0f);
    const __m128i q      = _mm_loadu_si128((const __m128i *) qs);
    const __m128i w_lo   = _mm_shuffle_epi8(levels, _mm_and_si128(q, m4));
    const __m128i w_hi   = _mm_shuffle_epi8(levels, _mm_and_si128(_mm_srli_epi16(q, 4), m4));
    const __m128i y_lo   = _mm_loadu_si128((const __m128i *) q8);
    const __m128i y_hi   = _mm_loadu_si128((const __m128i *) (q8 + 16));
    // The byte multiply-add takes unsigned by signed bytes: |y| (up to 128,
    // which an unsigned byte holds) times the level carrying y's sign (levels
    // are at least -127, so the negation cannot overflow). A pair of such
    // products stays within 2 * 128 * 127, short of 16-bit saturation.
    const __m128i p_lo   = _mm_maddubs_epi16(_mm_abs_epi8(y_lo), _mm_sign_epi8(w_lo, y_lo));
    const __m128i p_hi   = _mm_maddubs_epi16(_mm_abs_epi8(y_hi), _mm_sign_epi8(w_hi, y_hi));
    const __m128i ones   = _mm_set1_epi16(1);
    __m128i       sum    = _mm_add_epi32(_mm_madd_epi16(p_lo, ones), _mm_madd_epi16(p_hi, ones));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(sum);
}
#endif

typedef int32_t (*iq4_sum_t)(const uint8_t * qs, const int8_t * q8);

template <iq4_sum_t block_sum> void dot_iq4_nl(int n, float * s, const void * vx, const void * vy) {
    const block_iq4_nl * x = (const block_iq4_nl *) vx;
    const block_q8_0 *   y = (const block_q8_0 *) vy;
    float                sum = 0.0f;
    for (int i = 0; i < n / QK4_NL; ++i) {
        const float d = vexo_lookup_fp16_to_fp32(y[i].d) * vexo_lookup_fp16_to_fp32(x[i].d);
        sum += (float) block_sum(x[i].qs, y[i].qs) * d;
    }
    *s = sum;
}

template <iq4_sum_t block_sum> void dot_iq4_xs(int n, float * s, const void * vx, const void * vy) {
    const block_iq4_xs * x = (const block_iq4_xs *) vx;
    const block_q8_K *   y = (const block_q8_K *) vy;
    float                sum = 0.0f;
    for (int i = 0; i < n / QK_K; ++i) {
        const float D = vexo_lookup_fp16_to_fp32(x[i].d) * y[i].d;
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            const int32_t sumi = block_sum(x[i].qs + 16 * ib, y[i].qs + 32 * ib);
            sum += (D * (float) (iq4xs_scale(&x[i], ib) - 32)) * (float) sumi;
        }
    }
    *s = sum;
}

#if defined(__SSSE3__)
#define IQ4_SUM iq4_sum_ssse3
#else
#define IQ4_SUM iq4_sum_scalar
#endif

} // namespace

void vexo_vec_dot_iq4_nl_q8_0(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    dot_iq4_nl<IQ4_SUM>(n, s, vx, vy);
}

void vexo_vec_dot_iq4_xs_q8_K(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    dot_iq4_xs<IQ4_SUM>(n, s, vx, vy);
}

void vexo_vec_dot_iq4_nl_q8_0_scalar(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    dot_iq4_nl<iq4_sum_scalar>(n, s, vx, vy);
}

void vexo_vec_dot_iq4_xs_q8_K_scalar(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    dot_iq4_xs<iq4_sum_scalar>(n, s, vx, vy);
}

// ---- lattice types --------------------------------------------------------------------------

namespace {

// The sum over the n values of a group of grid byte (a magnitude) * activation * sign.
int32_t group_dot(uint64_t entry, uint8_t signs, const int8_t * q8, int n) {
    int32_t sum = 0;
    for (int j = 0; j < n; ++j) {
        const int32_t p = (int32_t) (uint8_t) (entry >> (8 * j)) * q8[j];
        sum += signs & kmask_iq2xs[j] ? -p : p;
    }
    return sum;
}

// The sum over 8 values of grid value (-1, 0 or +1) * activation.
int32_t iq1_group_dot(uint64_t entry, const int8_t * q8) {
    int32_t sum = 0;
    for (int j = 0; j < 8; ++j) {
        sum += (int32_t) (int8_t) (entry >> (8 * j)) * q8[j];
    }
    return sum;
}

int32_t sum_bytes(const int8_t * q8, int n) {
    int32_t sum = 0;
    for (int j = 0; j < n; ++j) {
        sum += q8[j];
    }
    return sum;
}

} // namespace

namespace {

// The integer block sum of the lattice types without a shift: every group's
// signed grid magnitudes times its activation bytes, times the odd scale
// 2 s + 1 of its code s. The sums are exact, so summing per group rather than
// per sub-block or half gives the same integer.
template <typename block, typename entry, int group_size, iq_group (*group_of)(const block *, int, int),
          int (*code_of)(const block *, int, int)>
int32_t lattice_bsum(const block * x, const int8_t * q8, const entry * grid) {
    int32_t bsum = 0;
    for (int ib = 0; ib < QK_K / 32; ++ib) {
        for (int g = 0; g < 32 / group_size; ++g) {
            const iq_group q    = group_of(x, ib, g);
            const int32_t  sumi = group_dot(grid[q.index], q.signs, q8 + 32 * ib + group_size * g, group_size);
            bsum += sumi * (2 * code_of(x, ib, g) + 1);
        }
    }
    return bsum;
}

// The float frame of those types: sum += (d_x d_y) * float(block sum), block by block.
template <typename block, typename entry, int32_t (*bsum_of)(const block *, const int8_t *, const entry *)>
float lattice_sum(int n, const void * vx, const void * vy, const entry * grid) {
    const block *      x   = (const block *) vx;
    const block_q8_K * y   = (const block_q8_K *) vy;
    float              sum = 0.0f;
    for (int i = 0; i < n / QK_K; ++i) {
        const float D = vexo_lookup_fp16_to_fp32(x[i].d) * y[i].d;
        sum += D * (float) bsum_of(&x[i], y[i].qs, grid);
    }
    return sum;
}

} // namespace

// The final factors are the 1/8 and 1/4 that the dequantizers fold into their scales.
void vexo_vec_dot_iq2_xxs_q8_K_grid(int n, float * s, const void * vx, const void * vy, const uint64_t * grid) {
    *s = 0.125f * lattice_sum<block_iq2_xxs, uint64_t,
                              lattice_bsum<block_iq2_xxs, uint64_t, 8, iq2xxs_group, iq2xxs_scale>>(n, vx, vy, grid);
}

void vexo_vec_dot_iq2_xs_q8_K_grid(int n, float * s, const void * vx, const void * vy, const uint64_t * grid) {
    *s = 0.125f * lattice_sum<block_iq2_xs, uint64_t,
                              lattice_bsum<block_iq2_xs, uint64_t, 8, iq2xs_group, iq2xs_scale>>(n, vx, vy, grid);
}

void vexo_vec_dot_iq2_s_q8_K_grid(int n, float * s, const void * vx, const void * vy, const uint64_t * grid) {
    *s = 0.125f * lattice_sum<block_iq2_s, uint64_t,
                              lattice_bsum<block_iq2_s, uint64_t, 8, iq2s_group, iq2s_scale>>(n, vx, vy, grid);
}

void vexo_vec_dot_iq3_xxs_q8_K_grid(int n, float * s, const void * vx, const void * vy, const uint32_t * grid) {
    *s = 0.25f * lattice_sum<block_iq3_xxs, uint32_t,
                             lattice_bsum<block_iq3_xxs, uint32_t, 4, iq3xxs_group, iq3xxs_scale>>(n, vx, vy, grid);
}

void vexo_vec_dot_iq3_s_q8_K_grid(int n, float * s, const void * vx, const void * vy, const uint32_t * grid) {
    *s = lattice_sum<block_iq3_s, uint32_t, lattice_bsum<block_iq3_s, uint32_t, 4, iq3s_group, iq3s_scale>>(n, vx, vy, grid);
}

void vexo_vec_dot_iq1_s_q8_K_grid(int n, float * s, const void * vx, const void * vy, const uint64_t * grid) {
    const block_iq1_s * x = (const block_iq1_s *) vx;
    const block_q8_K *  y = (const block_q8_K *) vy;
    float               sum = 0.0f;
    for (int i = 0; i < n / QK_K; ++i) {
        int32_t sumi  = 0;
        int32_t sumi1 = 0;
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            const int32_t ls   = 2 * iq1s_scale(&x[i], ib) + 1;
            int32_t       lsum = 0;
            for (int l = 0; l < 4; ++l) {
                lsum += iq1_group_dot(grid[iq1s_group(&x[i], ib, l).index], y[i].qs + 32 * ib + 8 * l);
            }
            sumi += ls * lsum;
            // the shift of +-1/8 meets the activation sums as stored with the block
            const int32_t ysum = y[i].bsums[2 * ib] + y[i].bsums[2 * ib + 1];
            sumi1 += ls * (iq1s_shift_negative(&x[i], ib) ? -ysum : ysum);
        }
        const float D = vexo_lookup_fp16_to_fp32(x[i].d) * y[i].d;
        sum += D * ((float) sumi + 0.125f * (float) sumi1);
    }
    *s = sum;
}

void vexo_vec_dot_iq1_m_q8_K_grid(int n, float * s, const void * vx, const void * vy, const uint64_t * grid) {
    const block_iq1_m * x = (const block_iq1_m *) vx;
    const block_q8_K *  y = (const block_q8_K *) vy;
    float               sum = 0.0f;
    for (int i = 0; i < n / QK_K; ++i) {
        int32_t sumi1 = 0;
        int32_t sumi2 = 0;
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            int32_t sum1[2] = { 0, 0 };
            int32_t sum2[2] = { 0, 0 };
            for (int l = 0; l < 4; ++l) {
                const int8_t * q8 = y[i].qs + 32 * ib + 8 * l;
                sum1[l / 2] += iq1_group_dot(grid[iq1m_group(&x[i], ib, l).index], q8);
                // the activation sum of the group, recomputed: iq1_m does not trust bsums
                const int32_t ysum = sum_bytes(q8, 8);
                sum2[l / 2] += iq1m_shift_negative(&x[i], ib, l) ? -ysum : ysum;
            }
            const int32_t ls1 = 2 * iq1m_half_scale(&x[i], ib, 0) + 1;
            const int32_t ls2 = 2 * iq1m_half_scale(&x[i], ib, 1) + 1;
            sumi1 += sum1[0] * ls1 + sum1[1] * ls2;
            sumi2 += sum2[0] * ls1 + sum2[1] * ls2;
        }
        const float D = vexo_lookup_fp16_to_fp32(iq1m_block_scale(&x[i])) * y[i].d;
        sum += D * ((float) sumi1 + 0.125f * (float) sumi2);
    }
    *s = sum;
}

void vexo_vec_dot_iq2_xxs_q8_K(int, float *, size_t, const void *, size_t, const void *, size_t, int) {
    vexo_iq_grid_missing(__func__, VEXO_TYPE_IQ2_XXS);
}

void vexo_vec_dot_iq2_xs_q8_K(int, float *, size_t, const void *, size_t, const void *, size_t, int) {
    vexo_iq_grid_missing(__func__, VEXO_TYPE_IQ2_XS);
}

void vexo_vec_dot_iq2_s_q8_K(int, float *, size_t, const void *, size_t, const void *, size_t, int) {
    vexo_iq_grid_missing(__func__, VEXO_TYPE_IQ2_S);
}

void vexo_vec_dot_iq3_xxs_q8_K(int, float *, size_t, const void *, size_t, const void *, size_t, int) {
    vexo_iq_grid_missing(__func__, VEXO_TYPE_IQ3_XXS);
}

void vexo_vec_dot_iq3_s_q8_K(int, float *, size_t, const void *, size_t, const void *, size_t, int) {
    vexo_iq_grid_missing(__func__, VEXO_TYPE_IQ3_S);
}

void vexo_vec_dot_iq1_s_q8_K(int, float *, size_t, const void *, size_t, const void *, size_t, int) {
    vexo_iq_grid_missing(__func__, VEXO_TYPE_IQ1_S);
}

void vexo_vec_dot_iq1_m_q8_K(int, float *, size_t, const void *, size_t, const void *, size_t, int) {
    vexo_iq_grid_missing(__func__, VEXO_TYPE_IQ1_M);
}
