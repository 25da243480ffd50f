// Conversions of activations on the wider vector paths: single to half
// precision, and single precision to q8_0 and q8_K blocks. Each gives the
// bytes of the scalar conversion for every input, so that the products that
// follow see the same operands whichever path converted them. The blocks take
// the AVX2 forms on the AVX-512 path too.
//
// Half precision: the F16C conversion rounds to nearest even with gradual
// underflow and overflow to infinity, as the scalar one does; only NaNs
// differ (the scalar conversion writes 0x7E00 with the input's sign, F16C
// keeps part of the payload), so NaN lanes are written as the scalar one
// writes them.
//
// q8_0: the largest magnitude of a block is a maximum, which no order of
// comparison changes unless a NaN takes part; a block with a NaN goes through
// the scalar conversion, whose running comparison decides what a NaN does.
// The scale, its reciprocal and their rounding to half precision are the
// scalar ones. A code is round(x * id), halves away from zero, capped at
// +-127, and 0 for NaN: the vector form takes t = trunc(v) and adds one step
// away from zero where |v - t| >= 0.5 (v - t is exact for every float, and is
// NaN only for an infinite v, whose truncation is v itself); blocks whose
// scale and reciprocal are finite take a shorter form (below).
#include "convert-avx.h"

#include "vexo-impl.h"
#include "vexo-quants.h"

// GCC 12 takes the undefined first operand inside some AVX-512 intrinsics
// for an uninitialised variable.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <immintrin.h>
#include <math.h>

#define VEXO_TARGET_AVX2   __attribute__((target("avx2,f16c")))
#define VEXO_TARGET_AVX512 __attribute__((target("avx512f,avx2,f16c")))

namespace {

// ---- single to half precision ----------------------------------------------------------

void fp32_to_fp16_reference(const float * x, vexo_fp16_t * y, int64_t n) {
    vexo_fp32_to_fp16_row(x, y, n);
}

VEXO_TARGET_AVX2 void fp32_to_fp16_avx2(const float * x, vexo_fp16_t * y, int64_t n) {
    const __m256i nan_bits = _mm256_set1_epi32(0x7E00);
    const __m256i abs_mask = _mm256_set1_epi32(0x7FFFFFFF);
    const __m256i inf_bits = _mm256_set1_epi32(0x7F800000);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        const __m256i w = _mm256_castps_si256(v);
        const __m256i nan = _mm256_cmpgt_epi32(_mm256_and_si256(w, abs_mask), inf_bits);
        if (!_mm256_testz_si256(nan, nan)) {
            // sign | 0x7E00 in the NaN lanes, as 16-bit values
            const __m256i fix = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(w, 16), _mm256_set1_epi32(0x8000)), nan_bits);
            const __m128i fix16 = _mm_packus_epi32(_mm256_castsi256_si128(fix), _mm256_extracti128_si256(fix, 1));
            const __m128i m16 = _mm_packs_epi32(_mm256_castsi256_si128(nan), _mm256_extracti128_si256(nan, 1));
            h = _mm_blendv_epi8(h, fix16, m16);
        }
        _mm_storeu_si128((__m128i *) (y + i), h);
    }
    vexo_fp32_to_fp16_row(x + i, y + i, n - i);
}

VEXO_TARGET_AVX512 void fp32_to_fp16_avx512(const float * x, vexo_fp16_t * y, int64_t n) {
    const __m512i abs_mask = _mm512_set1_epi32(0x7FFFFFFF);
    const __m512i inf_bits = _mm512_set1_epi32(0x7F800000);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 v = _mm512_loadu_ps(x + i);
        __m256i h = _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        const __m512i w = _mm512_castps_si512(v);
        const __mmask16 nan = _mm512_cmpgt_epi32_mask(_mm512_and_si512(w, abs_mask), inf_bits);
        if (nan != 0) {
            alignas(32) vexo_fp16_t lanes[16];
            _mm256_store_si256((__m256i *) lanes, h);
            for (int l = 0; l < 16; ++l) {
                if (nan & (1u << l)) {
                    lanes[l] = vexo_compute_fp32_to_fp16(x[i + l]);
                }
            }
            h = _mm256_load_si256((const __m256i *) lanes);
        }
        _mm256_storeu_si256((__m256i *) (y + i), h);
    }
    fp32_to_fp16_avx2(x + i, y + i, n - i);
}

// ---- q8_0 ------------------------------------------------------------------------------

void q8_0_reference(const float * x, void * y, int64_t k) {
    quantize_row_q8_0_ref(x, (block_q8_0 *) y, k);
}

// The scale of one NaN-free block from its largest magnitude, written to b;
// returns the reciprocal the codes are made with.
inline float q8_0_scale(float amax, block_q8_0 & b) {
    const float d = amax / 127.0f;
    b.d = vexo_compute_fp32_to_fp16(d);
    return d != 0.0f ? 1.0f / d : 0.0f;
}

VEXO_TARGET_AVX2 inline __m256 round_code8_avx2(__m256 v) {
    const __m256 t = _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256 f = _mm256_sub_ps(v, t);
    const __m256 up = _mm256_and_ps(_mm256_cmp_ps(f, _mm256_set1_ps(0.5f), _CMP_GE_OQ), _mm256_set1_ps(1.0f));
    const __m256 down = _mm256_and_ps(_mm256_cmp_ps(f, _mm256_set1_ps(-0.5f), _CMP_LE_OQ), _mm256_set1_ps(1.0f));
    const __m256 r = _mm256_sub_ps(_mm256_add_ps(t, up), down);
    const __m256 c = _mm256_min_ps(_mm256_max_ps(r, _mm256_set1_ps(-127.0f)), _mm256_set1_ps(127.0f));
    // NaN (an infinite scale times zero, or a NaN product) gives 0
    return _mm256_and_ps(c, _mm256_cmp_ps(v, v, _CMP_ORD_Q));
}

// Thirty-two 32-bit codes, four vectors in order, as bytes at dst (the packs
// work per 128-bit half, the permutation puts the halves back in order).
VEXO_TARGET_AVX2 inline void store_codes_avx2(const __m256i * q, int8_t * dst) {
    const __m256i w01 = _mm256_packs_epi32(q[0], q[1]);
    const __m256i w23 = _mm256_packs_epi32(q[2], q[3]);
    const __m256i p = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(w01, w23), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256((__m256i *) dst, p);
}

// The largest of the eight lanes (none of them NaN).
VEXO_TARGET_AVX2 inline float largest_lane_avx2(__m256 v) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
    return _mm_cvtss_f32(m);
}

// The codes of one block from its four vectors and the reciprocal of its
// scale, written to b.
VEXO_TARGET_AVX2 inline void q8_0_codes_avx2(const __m256 * v, __m256 id, block_q8_0 & b) {
    __m256i q[4];
    for (int j = 0; j < 4; ++j) {
        q[j] = _mm256_cvttps_epi32(round_code8_avx2(_mm256_mul_ps(v[j], id)));
    }
    store_codes_avx2(q, b.qs);
}

// One block on its own.
VEXO_TARGET_AVX2 inline void q8_0_block_avx2(const float * xb, block_q8_0 & b) {
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 v[4];
    __m256 amax = _mm256_setzero_ps(), nan = _mm256_setzero_ps();
    for (int j = 0; j < 4; ++j) {
        v[j] = _mm256_loadu_ps(xb + 8 * j);
        amax = _mm256_max_ps(amax, _mm256_and_ps(v[j], abs_mask));
        nan = _mm256_or_ps(nan, _mm256_cmp_ps(v[j], v[j], _CMP_UNORD_Q));
    }
    if (_mm256_movemask_ps(nan) != 0) {
        quantize_row_q8_0_ref(xb, &b, QK8_0);
        return;
    }
    q8_0_codes_avx2(v, _mm256_set1_ps(q8_0_scale(largest_lane_avx2(amax), b)), b);
}

// Lane b of the result: the largest lane of a[b].
VEXO_TARGET_AVX2 inline __m256 max_of_each_avx2(const __m256 * a) {
    __m256 u[4];
    for (int p = 0; p < 4; ++p) {
        u[p] = _mm256_max_ps(_mm256_unpacklo_ps(a[2 * p], a[2 * p + 1]), _mm256_unpackhi_ps(a[2 * p], a[2 * p + 1]));
    }
    // per 128-bit half: the half's largest of a[0..3], then of a[4..7]
    const __m256 lo = _mm256_max_ps(_mm256_shuffle_ps(u[0], u[1], _MM_SHUFFLE(1, 0, 1, 0)),
                                    _mm256_shuffle_ps(u[0], u[1], _MM_SHUFFLE(3, 2, 3, 2)));
    const __m256 hi = _mm256_max_ps(_mm256_shuffle_ps(u[2], u[3], _MM_SHUFFLE(1, 0, 1, 0)),
                                    _mm256_shuffle_ps(u[2], u[3], _MM_SHUFFLE(3, 2, 3, 2)));
    return _mm256_max_ps(_mm256_permute2f128_ps(lo, hi, 0x20), _mm256_permute2f128_ps(lo, hi, 0x31));
}

// The codes of a block whose products v = x * id are all finite and below
// 127.5 in magnitude (a finite scale and reciprocal keep them within a few
// steps of 127, a subnormal scale within a few more): round(v), halves
// away from zero, is trunc(v + h) with h the largest float below one half and
// the sign of v. The sum rounds up to the next integer exactly where v's
// fraction is at least one half: below, v + h stays short of it by more than
// half a step there (v's own step plus 2^-25); from a half up it is at most
// 2^-25 short, less than half a step of any value from 1 up, and in [0.5, 1)
// exactly half of 2^-24, where the tie goes to the even 1.0. No cap is
// needed: the codes stay within +-127.
VEXO_TARGET_AVX2 inline void q8_0_finite_codes_avx2(const __m256 * v, __m256 id, block_q8_0 & b) {
    const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32((int) 0x80000000u));
    const __m256 half = _mm256_set1_ps(0x1.fffffep-2f);
    __m256i q[4];
    for (int j = 0; j < 4; ++j) {
        const __m256 p = _mm256_mul_ps(v[j], id);
        const __m256 h = _mm256_or_ps(_mm256_and_ps(p, sign), half);
        q[j] = _mm256_cvttps_epi32(_mm256_add_ps(p, h));
    }
    store_codes_avx2(q, b.qs);
}

// Eight blocks at a time where none has a NaN: their largest magnitudes, scales
// and reciprocals side by side in one vector each (the same divisions and the
// same rounding to half precision, lane by lane), so that no block waits on
// its own divisions; where all eight scales and reciprocals are finite, their
// codes take the short rounding above. The rest go block by block.
VEXO_TARGET_AVX2 void q8_0_avx2(const float * x, void * vy, int64_t k) {
    block_q8_0 * y = (block_q8_0 *) vy;
    const int64_t nb = k / QK8_0;
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    int64_t i = 0;
    for (; i + 8 <= nb; i += 8) {
        const float * xb = x + i * QK8_0;
        __m256 am[8];
        __m256 nan = _mm256_setzero_ps();
        for (int b = 0; b < 8; ++b) {
            __m256 a = _mm256_setzero_ps();
            for (int j = 0; j < 4; ++j) {
                const __m256 v = _mm256_loadu_ps(xb + b * QK8_0 + 8 * j);
                a = _mm256_max_ps(a, _mm256_and_ps(v, abs_mask));
                nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
            }
            am[b] = a;
        }
        if (_mm256_movemask_ps(nan) != 0) {
            for (int b = 0; b < 8; ++b) {
                q8_0_block_avx2(xb + b * QK8_0, y[i + b]);
            }
            continue;
        }
        const __m256 d  = _mm256_div_ps(max_of_each_avx2(am), _mm256_set1_ps(127.0f));
        const __m256 id = _mm256_and_ps(_mm256_div_ps(_mm256_set1_ps(1.0f), d),
                                        _mm256_cmp_ps(d, _mm256_setzero_ps(), _CMP_NEQ_OQ));
        alignas(16) vexo_fp16_t dh[8];
        _mm_store_si128((__m128i *) dh, _mm256_cvtps_ph(d, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        const __m256 inf = _mm256_set1_ps(INFINITY);
        const bool finite = _mm256_movemask_ps(_mm256_or_ps(_mm256_cmp_ps(d, inf, _CMP_EQ_OQ),
                                                            _mm256_cmp_ps(id, inf, _CMP_EQ_OQ))) == 0;
        for (int b = 0; b < 8; ++b) {
            y[i + b].d = dh[b];
            __m256 v[4];
            for (int j = 0; j < 4; ++j) {
                v[j] = _mm256_loadu_ps(xb + b * QK8_0 + 8 * j);
            }
            const __m256 idb = _mm256_permutevar8x32_ps(id, _mm256_set1_epi32(b));
            if (finite) {
                q8_0_finite_codes_avx2(v, idb, y[i + b]);
            } else {
                q8_0_codes_avx2(v, idb, y[i + b]);
            }
        }
    }
    for (; i < nb; ++i) {
        q8_0_block_avx2(x + i * QK8_0, y[i]);
    }
}

// ---- q8_K ------------------------------------------------------------------------------

void q8_K_reference(const float * x, void * y, int64_t k) {
    quantize_row_q8_K_ref(x, (block_q8_K *) y, k);
}

// One block of 256: the first value of largest magnitude (a maximum, which
// no order changes; a NaN never wins it: max(|x|, m) keeps m for a NaN),
// found again as the first lane that equals it; the scale from it as the
// scalar conversion makes it; each code round(x * iscale) to nearest even
// (the rounding of the scalar form's 1.5 * 2^23 trick wherever that applies,
// its large values capped the same way), capped at +-127, 0 for NaN; the
// sums of sixteen codes in integers.
VEXO_TARGET_AVX2 void q8_K_block_avx2(const float * x, block_q8_K & y) {
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 m = _mm256_setzero_ps();
    for (int j = 0; j < QK_K; j += 8) {
        m = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(x + j), abs_mask), m);
    }
    const float amax = largest_lane_avx2(m);
    if (!amax) {
        memset(&y, 0, sizeof(y));
        return;
    }
    float max = 0.0f;
    const __m256 vamax = _mm256_set1_ps(amax);
    for (int j = 0; j < QK_K; j += 8) {
        const int hit = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_and_ps(_mm256_loadu_ps(x + j), abs_mask), vamax, _CMP_EQ_OQ));
        if (hit != 0) {
            max = x[j + __builtin_ctz((unsigned) hit)];
            break;
        }
    }
    const float iscale = -127.f / max;
    const __m256 vscale = _mm256_set1_ps(iscale);
    const __m256 lo = _mm256_set1_ps(-127.0f), hi = _mm256_set1_ps(127.0f);
    __m256i sums[QK_K / 16];
    for (int j = 0; j < QK_K; j += 32) {
        __m256i q[4];
        for (int v = 0; v < 4; ++v) {
            const __m256 p = _mm256_mul_ps(_mm256_loadu_ps(x + j + 8 * v), vscale);
            const __m256 r = _mm256_round_ps(_mm256_and_ps(p, _mm256_cmp_ps(p, p, _CMP_ORD_Q)),
                                             _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            q[v] = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(r, lo), hi));
        }
        sums[j / 16]     = _mm256_add_epi32(q[0], q[1]);
        sums[j / 16 + 1] = _mm256_add_epi32(q[2], q[3]);
        store_codes_avx2(q, y.qs + j);
    }
    // the eight lanes of each sum added up, eight sums at a time
    for (int g = 0; g < QK_K / 16; g += 8) {
        const __m256i h01 = _mm256_hadd_epi32(sums[g], sums[g + 1]);
        const __m256i h23 = _mm256_hadd_epi32(sums[g + 2], sums[g + 3]);
        const __m256i h45 = _mm256_hadd_epi32(sums[g + 4], sums[g + 5]);
        const __m256i h67 = _mm256_hadd_epi32(sums[g + 6], sums[g + 7]);
        const __m256i a = _mm256_hadd_epi32(h01, h23); // sums g..g+3 of the low lanes | of the high lanes
        const __m256i b = _mm256_hadd_epi32(h45, h67);
        const __m256i t = _mm256_add_epi32(_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(a, b, 0x31));
        const __m128i t16 = _mm_packs_epi32(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
        _mm_storeu_si128((__m128i *) (y.bsums + g), t16);
    }
    y.d = 1 / iscale;
}

VEXO_TARGET_AVX2 void q8_K_avx2(const float * x, void * vy, int64_t k) {
    block_q8_K * y = (block_q8_K *) vy;
    for (int64_t i = 0; i < k / QK_K; ++i) {
        q8_K_block_avx2(x + i * QK_K, y[i]);
    }
}

} // namespace

vexo_fp32_to_fp16_row_t vexo_cpu_fp32_to_fp16_row_of(enum vexo_vec_path path) {
    if (!vexo_vec_path_available(path)) {
        return NULL;
    }
    switch (path) {
        case VEXO_VEC_PATH_AVX512: return fp32_to_fp16_avx512;
        case VEXO_VEC_PATH_AVX2:   return fp32_to_fp16_avx2;
        default:                   return fp32_to_fp16_reference;
    }
}

// A block conversion on the path: its AVX2 form on both wider paths.
static vexo_from_float_t blocks_of(enum vexo_vec_path path, vexo_from_float_t avx2, vexo_from_float_t reference) {
    if (!vexo_vec_path_available(path)) {
        return NULL;
    }
    return path == VEXO_VEC_PATH_AVX512 || path == VEXO_VEC_PATH_AVX2 ? avx2 : reference;
}

vexo_from_float_t vexo_cpu_quantize_row_q8_0_of(enum vexo_vec_path path) {
    return blocks_of(path, q8_0_avx2, q8_0_reference);
}

vexo_from_float_t vexo_cpu_quantize_row_q8_K_of(enum vexo_vec_path path) {
    return blocks_of(path, q8_K_avx2, q8_K_reference);
}

void vexo_cpu_fp32_to_fp16_row(const float * x, vexo_fp16_t * y, int64_t n) {
    static const vexo_fp32_to_fp16_row_t convert = vexo_cpu_fp32_to_fp16_row_of(vexo_vec_path_active());
    convert(x, y, n);
}

void vexo_cpu_quantize_row_q8_0(const float * x, void * y, int64_t k) {
    static const vexo_from_float_t convert = vexo_cpu_quantize_row_q8_0_of(vexo_vec_path_active());
    convert(x, y, k);
}

void vexo_cpu_quantize_row_q8_K(const float * x, void * y, int64_t k) {
    static const vexo_from_float_t convert = vexo_cpu_quantize_row_q8_K_of(vexo_vec_path_active());
    convert(x, y, k);
}
