// The CPU engine's exponential of four floats at a time, the soft-max row
// kernel built on it, the double row sum, and the ALiBi slope of an
// attention head shared by soft-max and flash attention.
//
// Results are fixed to the bit: every step is one rounded single-precision
// operation (no fused multiply-add), the constants are exact floats, and the
// soft-max row sum adds four-lane partial sums in a fixed order. Callers that
// need the same values on another path must repeat these operations exactly.
#pragma once

#include "vexo-cpu-impl.h"

#include <emmintrin.h>
#include <math.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Accumulator of long sums of floats (the soft-max row sum).
typedef double vexo_float;

// The sum of n floats in index order in double, and that sum rounded to
// float.
static inline vexo_float vexo_vec_sum_f32_vxf(const int64_t n, const float * x) {
    vexo_float sum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        sum += (vexo_float) x[i];
    }
    return sum;
}

static inline float vexo_vec_sum_f32(const int64_t n, const float * x) {
    return (float) vexo_vec_sum_f32_vxf(n, x);
}

// e^x in each lane. x/ln2 is rounded to an integer n by the 1.5*2^23 trick,
// the remainder b = x - n*ln2 (ln2 split into a high and a low part) goes
// through a degree-5 polynomial j ~ e^b - 1, and the result is 2^n*(1 + j)
// with 2^n built on the bit patterns. Lanes with |n| > 126 would overflow or
// underflow that 2^n, so they take a two-factor form; beyond 192 the result
// is +inf or 0. A NaN lane stays NaN (its comparisons are all false).
static inline __m128 vexo_v_expf(__m128 x) {
    const __m128 r  = _mm_set1_ps(12582912.0f);     // 1.5*2^23
    const __m128 z  = _mm_add_ps(_mm_mul_ps(x, _mm_set1_ps(1.44269502f)), r);
    const __m128 n  = _mm_sub_ps(z, r);
    const __m128 b  = _mm_add_ps(_mm_add_ps(x, _mm_mul_ps(n, _mm_set1_ps(-0.693145752f))),
                                 _mm_mul_ps(n, _mm_set1_ps(-1.42860677e-06f)));
    // z's mantissa holds n + 2^22; shifted by 23 only n's bits remain, placed
    // in the exponent field.
    const __m128i e = _mm_slli_epi32(_mm_castps_si128(z), 23);
    const __m128  k = _mm_castsi128_ps(_mm_add_epi32(e, _mm_castps_si128(_mm_set1_ps(1.0f))));
    const __m128 absn = _mm_and_ps(n, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)));
    const __m128 c  = _mm_cmpgt_ps(absn, _mm_set1_ps(126.0f));
    const __m128 u  = _mm_mul_ps(b, b);
    const __m128 j  = _mm_add_ps(
        _mm_mul_ps(_mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.00824739039f), b),
                                                    _mm_set1_ps(0.0418997668f)),
                                         u),
                              _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.166683957f), b),
                                         _mm_set1_ps(0.499991268f))),
                   u),
        _mm_mul_ps(_mm_set1_ps(0.999999404f), b));
    const __m128 common = _mm_add_ps(_mm_mul_ps(j, k), k);
    if (!_mm_movemask_ps(c)) {
        return common;
    }
    // g = 0x82000000 where n <= 0: s1 = 2^127 (n > 0) or 2^-125 (n <= 0),
    // s2 = 2^(n-127) (n > 0) or 2^(n+125) (n <= 0), so s2*s1 = 2^n with
    // neither factor leaving the normal range.
    const __m128i g  = _mm_and_si128(_mm_castps_si128(_mm_cmple_ps(n, _mm_setzero_ps())),
                                     _mm_set1_epi32((int32_t) 0x82000000u));
    const __m128  s1 = _mm_castsi128_ps(_mm_add_epi32(g, _mm_set1_epi32(0x7f000000)));
    const __m128  s2 = _mm_castsi128_ps(_mm_sub_epi32(e, g));
    const __m128  d  = _mm_cmpgt_ps(absn, _mm_set1_ps(192.0f));
    const __m128  far  = _mm_mul_ps(s1, s1);
    const __m128  near = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(s2, j), s2), s1);
    const __m128  big  = _mm_or_ps(_mm_and_ps(d, far), _mm_andnot_ps(d, near));
    return _mm_or_ps(_mm_and_ps(c, big), _mm_andnot_ps(c, common));
}

// y[i] = e^(x[i] - max) for i < n; returns the sum of the y[i]. Groups of four
// go through vexo_v_expf and add their float partial sum
// (y[i+2] + y[i+3]) + (y[i] + y[i+1]) to the double total; the last n mod 4
// values use the math library's expf and are added one by one.
// vexo_vec_soft_max_f32_from continues such a row at value i with the total
// sum so far (the wider paths hand it what is left of a row).
static inline vexo_float vexo_vec_soft_max_f32_from(const int n, float * y, const float * x, float max, int i,
                                                    vexo_float sum) {
    const __m128 vmax = _mm_set1_ps(max);
    for (; i + 3 < n; i += 4) {
        const __m128 v = vexo_v_expf(_mm_sub_ps(_mm_loadu_ps(x + i), vmax));
        _mm_storeu_ps(y + i, v);
        sum += (vexo_float) ((y[i + 2] + y[i + 3]) + (y[i] + y[i + 1]));
    }
    for (; i < n; ++i) {
        const float v = expf(x[i] - max);
        y[i] = v;
        sum += (vexo_float) v;
    }
    return sum;
}

static inline vexo_float vexo_vec_soft_max_f32(const int n, float * y, const float * x, float max) {
    return vexo_vec_soft_max_f32_from(n, y, x, max, 0, 0.0);
}

// ALiBi constants of an operator with n_head heads: n_head_log2 is the
// largest power of two not above n_head, m0 and m1 the two geometric bases.
struct vexo_alibi {
    float    max_bias;
    uint32_t n_head_log2;
    float    m0;
    float    m1;
};

static inline struct vexo_alibi vexo_alibi_init(uint32_t n_head, float max_bias) {
    struct vexo_alibi a;
    a.max_bias    = max_bias;
    // An operator without heads has no rows; 1 keeps the shift defined.
    a.n_head_log2 = n_head > 0 ? 1u << (uint32_t) floor(log2((double) n_head)) : 1u;
    a.m0          = exp2f(-max_bias / (float) a.n_head_log2);
    a.m1          = exp2f((-0.5f * max_bias) / (float) a.n_head_log2);
    return a;
}

// Slope of head h: 1 without a bias (max_bias <= 0 or NaN), else m0^(h+1)
// for the first n_head_log2 heads and m1^(2*(h - n_head_log2) + 1) after.
static inline float vexo_alibi_slope(const struct vexo_alibi * a, uint32_t h) {
    if (!(a->max_bias > 0.0f)) {
        return 1.0f;
    }
    return h < a->n_head_log2 ? powf(a->m0, (float) (h + 1))
                              : powf(a->m1, (float) (2 * (h - a->n_head_log2) + 1));
}

#ifdef __cplusplus
}
#endif
