// Dot products of the plain float types, their block forms for the matrix
// products, and the row update of the outer product.
//
// The f32 and f16 products keep eight accumulators of four lanes: lanes
// 4j..4j+3 of every group of 32 elements go to accumulator j, each product
// rounded before it is added. The accumulators are folded by one fixed tree
// (j with j+4, then 0 with 2 and 1 with 3, then the two halves, then the lanes
// as (l0 + l1) + (l2 + l3)); the elements after the last whole group are
// added one by one, in single precision for f32 and in double precision for
// f16. The bf16 product is one sequential sum in double precision. The block
// forms and the row kernels below run the very same helpers, so a matrix
// product gives every output exactly the bits of one vec_dot call, however
// its work is cut.
#include "vec.h"
#include "vec-block.h"
#include "vec-exp.h"
#include "vexo-cpu-quants.h"

#include <cpuid.h>
#include <emmintrin.h>
#include <pmmintrin.h>

#include <stdlib.h>
#include <string.h>

namespace {

using vexo_vec_block::QK;
using vexo_vec_block::SEG;
using vexo_vec_block::SEG_COLUMN;
using vexo_vec_block::BLK;
using vexo_vec_block::row_at;

// The state of one f32/f16 dot product between groups; a block form keeps one
// per (row, column) pair so that it can walk the rows in segments and still
// give every pair the sums of one uninterrupted pass.
struct acc8 {
    __m128 v[8];
};

inline void acc8_zero(acc8 & a) {
    for (int j = 0; j < 8; ++j) {
        a.v[j] = _mm_setzero_ps();
    }
}

// Eight half-precision values as floats of their value times 2^-112, exactly.
// Each float pattern is built from the half's fields with the exponent still
// biased for half precision: the upper 16 bits get the sign and the exponent
// and mantissa shifted right by 3, the lower 16 bits the mantissa's last 3
// bits. For a subnormal half the pattern is a subnormal float of the same
// scaled value. Infinities and NaNs get the all-ones exponent, so they stay
// infinities and NaNs.
inline void fp16_scaled_down8(__m128i h, __m128 & lo, __m128 & hi) {
    const __m128i nonsign = _mm_and_si128(h, _mm_set1_epi16(0x7FFF));
    const __m128i sign    = _mm_xor_si128(h, nonsign);
    const __m128i inf_nan = _mm_and_si128(_mm_cmpgt_epi16(nonsign, _mm_set1_epi16(0x7BFF)), _mm_set1_epi16(0x7000));
    const __m128i upper   = _mm_or_si128(_mm_or_si128(_mm_srli_epi16(nonsign, 3), sign), inf_nan);
    const __m128i lower   = _mm_slli_epi16(h, 13);
    lo = _mm_castsi128_ps(_mm_unpacklo_epi16(lower, upper));
    hi = _mm_castsi128_ps(_mm_unpackhi_epi16(lower, upper));
}

// Eight half-precision values widened exactly: the scaled-down values times
// 2^112, which is exact and makes NaNs quiet as the conversion table holds
// them, so every pattern gives the table's bits.
inline void fp16_widen8(__m128i h, __m128 & lo, __m128 & hi) {
    const __m128 up = _mm_set1_ps(0x1.0p+112f);
    fp16_scaled_down8(h, lo, hi);
    lo = _mm_mul_ps(lo, up);
    hi = _mm_mul_ps(hi, up);
}

// The block forms multiply a row scaled down by 2^-112 with a column scaled
// up by 2^112 (widened once into a buffer) and so save the widening's
// multiplication on the row. Both scalings are exact (a half's magnitude is
// below 2^16, so the column cannot overflow), the two factors' product has
// the real value x*y, and its rounding is therefore the same float as x*y:
// infinities, NaNs and zeros included.

// Loaders of eight consecutive elements as two vectors of four floats.
struct load_f32 {
    using T = float;
    static inline void load8(const float * p, __m128 & lo, __m128 & hi) {
        lo = _mm_loadu_ps(p);
        hi = _mm_loadu_ps(p + 4);
    }
};

struct load_f16 {
    using T = vexo_fp16_t;
    static inline void load8(const vexo_fp16_t * p, __m128 & lo, __m128 & hi) {
        fp16_widen8(_mm_loadu_si128((const __m128i *) p), lo, hi);
    }
};

// A row of halves scaled down by 2^-112, for products with a scaled-up column.
struct load_f16_down {
    using T = vexo_fp16_t;
    static inline void load8(const vexo_fp16_t * p, __m128 & lo, __m128 & hi) {
        fp16_scaled_down8(_mm_loadu_si128((const __m128i *) p), lo, hi);
    }
};

// Adds ngroups groups of 32 products to the accumulators.
template <class LX, class LY>
inline void acc8_step(acc8 & acc, const typename LX::T * x, const typename LY::T * y, int64_t ngroups) {
    __m128 a0 = acc.v[0], a1 = acc.v[1], a2 = acc.v[2], a3 = acc.v[3];
    __m128 a4 = acc.v[4], a5 = acc.v[5], a6 = acc.v[6], a7 = acc.v[7];
    for (int64_t g = 0; g < ngroups; ++g, x += QK, y += QK) {
        __m128 x0, x1, y0, y1;
        LX::load8(x +  0, x0, x1); LY::load8(y +  0, y0, y1);
        a0 = _mm_add_ps(a0, _mm_mul_ps(x0, y0));
        a1 = _mm_add_ps(a1, _mm_mul_ps(x1, y1));
        LX::load8(x +  8, x0, x1); LY::load8(y +  8, y0, y1);
        a2 = _mm_add_ps(a2, _mm_mul_ps(x0, y0));
        a3 = _mm_add_ps(a3, _mm_mul_ps(x1, y1));
        LX::load8(x + 16, x0, x1); LY::load8(y + 16, y0, y1);
        a4 = _mm_add_ps(a4, _mm_mul_ps(x0, y0));
        a5 = _mm_add_ps(a5, _mm_mul_ps(x1, y1));
        LX::load8(x + 24, x0, x1); LY::load8(y + 24, y0, y1);
        a6 = _mm_add_ps(a6, _mm_mul_ps(x0, y0));
        a7 = _mm_add_ps(a7, _mm_mul_ps(x1, y1));
    }
    acc.v[0] = a0; acc.v[1] = a1; acc.v[2] = a2; acc.v[3] = a3;
    acc.v[4] = a4; acc.v[5] = a5; acc.v[6] = a6; acc.v[7] = a7;
}

// The fixed reduction tree of the eight accumulators.
inline float acc8_reduce(const acc8 & acc) {
    const __m128 a0 = _mm_add_ps(acc.v[0], acc.v[4]);
    const __m128 a1 = _mm_add_ps(acc.v[1], acc.v[5]);
    const __m128 a2 = _mm_add_ps(acc.v[2], acc.v[6]);
    const __m128 a3 = _mm_add_ps(acc.v[3], acc.v[7]);
    const __m128 b0 = _mm_add_ps(a0, a2);
    const __m128 b1 = _mm_add_ps(a1, a3);
    const __m128 c  = _mm_add_ps(b0, b1);
    // lanes 0 and 2 of s hold l0 + l1 and l2 + l3
    const __m128 s = _mm_add_ps(c, _mm_movehdup_ps(c));
    return _mm_cvtss_f32(_mm_add_ss(s, _mm_movehl_ps(s, s)));
}

// f32: the folded sum, then the tail one element at a time in single precision.
inline float finish_f32(const acc8 & acc, const float * x, const float * y, int64_t ntail) {
    return vexo_vec_finish_f32(acc8_reduce(acc), x, y, ntail);
}

// f16: the folded sum widened, then each tail product (single precision)
// widened and added in double precision, then rounded once.
inline float finish_f16(const acc8 & acc, const vexo_fp16_t * x, const vexo_fp16_t * y, int64_t ntail) {
    return vexo_vec_finish_f16(acc8_reduce(acc), x, y, ntail);
}

inline float dot_f32(int n, const float * x, const float * y) {
    const int64_t np = n & ~(QK - 1);
    acc8 acc;
    acc8_zero(acc);
    acc8_step<load_f32, load_f32>(acc, x, y, np/QK);
    return finish_f32(acc, x + np, y + np, n - np);
}

inline float dot_f16(int n, const vexo_fp16_t * x, const vexo_fp16_t * y) {
    const int64_t np = n & ~(QK - 1);
    acc8 acc;
    acc8_zero(acc);
    acc8_step<load_f16, load_f16>(acc, x, y, np/QK);
    return finish_f16(acc, x + np, y + np, n - np);
}

// n halves (a multiple of 8) into floats of their value scaled down by
// 2^-112, or up by 2^112.
inline void widen_f16_down(const vexo_fp16_t * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; i += 8) {
        __m128 lo, hi;
        load_f16_down::load8(x + i, lo, hi);
        _mm_storeu_ps(y + i,     lo);
        _mm_storeu_ps(y + i + 4, hi);
    }
}

inline void widen_f16_up(const vexo_fp16_t * x, float * y, int64_t n) {
    const __m128 up = _mm_set1_ps(0x1.0p+112f);
    for (int64_t i = 0; i < n; i += 8) {
        __m128 lo, hi;
        load_f16::load8(x + i, lo, hi);
        _mm_storeu_ps(y + i,     _mm_mul_ps(lo, up));
        _mm_storeu_ps(y + i + 4, _mm_mul_ps(hi, up));
    }
}

// bf16: P pairs of rows against one column, each row one sequential double
// sum of single-precision products in index order. The sums of two rows share
// a register; independent pairs in flight hide the latency of the additions,
// which is what limits a single sum.
inline __m128 bf16_widen4(const vexo_bf16_t * p) {
    const __m128i h = _mm_loadl_epi64((const __m128i *) p);
    return _mm_castsi128_ps(_mm_unpacklo_epi16(_mm_setzero_si128(), h));
}

template <int P>
inline void dot_bf16_pairs(int n, const vexo_bf16_t * const * xs, const vexo_bf16_t * y, float * out) {
    __m128d sum[P];
    for (int p = 0; p < P; ++p) {
        sum[p] = _mm_setzero_pd();
    }
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 yv = bf16_widen4(y + i);
        for (int p = 0; p < P; ++p) {
            const __m128 pa = _mm_mul_ps(bf16_widen4(xs[2*p + 0] + i), yv);
            const __m128 pb = _mm_mul_ps(bf16_widen4(xs[2*p + 1] + i), yv);
            const __m128 lo = _mm_unpacklo_ps(pa, pb); // a0 b0 a1 b1
            const __m128 hi = _mm_unpackhi_ps(pa, pb); // a2 b2 a3 b3
            sum[p] = _mm_add_pd(sum[p], _mm_cvtps_pd(lo));
            sum[p] = _mm_add_pd(sum[p], _mm_cvtps_pd(_mm_movehl_ps(lo, lo)));
            sum[p] = _mm_add_pd(sum[p], _mm_cvtps_pd(hi));
            sum[p] = _mm_add_pd(sum[p], _mm_cvtps_pd(_mm_movehl_ps(hi, hi)));
        }
    }
    for (; i < n; ++i) {
        const float yi = vexo_compute_bf16_to_fp32(y[i]);
        for (int p = 0; p < P; ++p) {
            const float pa = vexo_compute_bf16_to_fp32(xs[2*p + 0][i])*yi;
            const float pb = vexo_compute_bf16_to_fp32(xs[2*p + 1][i])*yi;
            sum[p] = _mm_add_pd(sum[p], _mm_set_pd((double) pb, (double) pa));
        }
    }
    for (int p = 0; p < P; ++p) {
        const __m128 f = _mm_cvtpd_ps(sum[p]);
        out[2*p + 0] = _mm_cvtss_f32(f);
        out[2*p + 1] = _mm_cvtss_f32(_mm_shuffle_ps(f, f, 1));
    }
}

// A tile of R rows by C columns advanced over ngroups groups of 32. An
// accumulator only ever sees lanes 4j..4j+3 of each group, so the tile runs
// the groups once per pair of accumulators (elements 8q..8q+7) and keeps all
// of its R*C pairs' two accumulators in registers, sharing each load of a row
// among the columns and of a column among the rows. st[r*C + c] is the state
// of row r with column c.
template <int R, int C>
inline void tile_step_f32(acc8 * const * st, const float * const * xs, const float * const * ys, int64_t ngroups) {
    for (int q = 0; q < 4; ++q) {
        __m128 a[R][C][2];
        for (int r = 0; r < R; ++r) {
            for (int c = 0; c < C; ++c) {
                a[r][c][0] = st[r*C + c]->v[2*q];
                a[r][c][1] = st[r*C + c]->v[2*q + 1];
            }
        }
        for (int64_t g = 0; g < ngroups; ++g) {
            const int64_t o = g*QK + 8*q;
            __m128 y0[C], y1[C];
            for (int c = 0; c < C; ++c) {
                y0[c] = _mm_loadu_ps(ys[c] + o);
                y1[c] = _mm_loadu_ps(ys[c] + o + 4);
            }
            for (int r = 0; r < R; ++r) {
                const __m128 x0 = _mm_loadu_ps(xs[r] + o);
                const __m128 x1 = _mm_loadu_ps(xs[r] + o + 4);
                for (int c = 0; c < C; ++c) {
                    a[r][c][0] = _mm_add_ps(a[r][c][0], _mm_mul_ps(x0, y0[c]));
                    a[r][c][1] = _mm_add_ps(a[r][c][1], _mm_mul_ps(x1, y1[c]));
                }
            }
        }
        for (int r = 0; r < R; ++r) {
            for (int c = 0; c < C; ++c) {
                st[r*C + c]->v[2*q]     = a[r][c][0];
                st[r*C + c]->v[2*q + 1] = a[r][c][1];
            }
        }
    }
}

// Advances every pair of a block (state[c*BLK + r]) over ngroups groups of
// its rows xs[r] and columns ys[c], in tiles of 2 x 2 and what is left over.
inline void block_step_f32(acc8 * state, const float * const * xs, int nr, const float * const * ys, int nc, int64_t ngroups) {
    int c = 0;
    for (; c + 2 <= nc; c += 2) {
        int r = 0;
        for (; r + 2 <= nr; r += 2) {
            acc8 * st[4] = { &state[c*BLK + r], &state[(c + 1)*BLK + r], &state[c*BLK + r + 1], &state[(c + 1)*BLK + r + 1] };
            tile_step_f32<2, 2>(st, xs + r, ys + c, ngroups);
        }
        if (r < nr) {
            acc8 * st[2] = { &state[c*BLK + r], &state[(c + 1)*BLK + r] };
            tile_step_f32<1, 2>(st, xs + r, ys + c, ngroups);
        }
    }
    if (c < nc) {
        int r = 0;
        for (; r + 2 <= nr; r += 2) {
            acc8 * st[2] = { &state[c*BLK + r], &state[c*BLK + r + 1] };
            tile_step_f32<2, 1>(st, xs + r, ys + c, ngroups);
        }
        if (r < nr) {
            acc8_step<load_f32, load_f32>(state[c*BLK + r], xs[r], ys[c], ngroups);
        }
    }
}

// The reference path in the shared frames of the blocks: f16 rows scaled
// down, f16 columns up.
struct ref_path {
    using State = acc8;
    static void zero(acc8 * st, int count) {
        for (int i = 0; i < count; ++i) {
            acc8_zero(st[i]);
        }
    }
    static void widen_row(const vexo_fp16_t * x, float * y, int64_t n) { widen_f16_down(x, y, n); }
    static void widen_col(const vexo_fp16_t * x, float * y, int64_t n) { widen_f16_up(x, y, n); }
    static void step(acc8 * st, const float * const * xs, int nr, const float * const * ys, int nc, int64_t ngroups) {
        block_step_f32(st, xs, nr, ys, nc, ngroups);
    }
    static void reduce(const acc8 * st, int nr, int nc, float * sums) {
        for (int c = 0; c < nc; ++c) {
            for (int r = 0; r < nr; ++r) {
                sums[c*BLK + r] = acc8_reduce(st[c*BLK + r]);
            }
        }
    }
};

} // namespace

float vexo_vec_finish_f32(float sum, const float * x, const float * y, int64_t ntail) {
    for (int64_t i = 0; i < ntail; ++i) {
        sum = sum + x[i]*y[i];
    }
    return sum;
}

float vexo_vec_finish_f16(float sum, const vexo_fp16_t * x, const vexo_fp16_t * y, int64_t ntail) {
    double dsum = (double) sum;
    for (int64_t i = 0; i < ntail; ++i) {
        dsum = dsum + (double) (vexo_lookup_fp16_to_fp32(x[i])*vexo_lookup_fp16_to_fp32(y[i]));
    }
    return (float) dsum;
}

// ---- the reference path ---------------------------------------------------------

static void ref_dot_f32(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc) {
    VEXO_ASSERT(nrc == 1);
    *s = dot_f32(n, (const float *) x, (const float *) y);
}

static void ref_dot_f16(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc) {
    VEXO_ASSERT(nrc == 1);
    *s = dot_f16(n, (const vexo_fp16_t *) x, (const vexo_fp16_t *) y);
}

static void ref_block_f32(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc);
static void ref_block_f16(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc);
static void ref_block_bf16(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc);

double vexo_vec_soft_max_f32_ref(int n, float * y, const float * x, float max) {
    return vexo_vec_soft_max_f32(n, y, x, max);
}

static const struct vexo_vec_kernels vexo_vec_kernels_reference = {
    ref_dot_f32, ref_dot_f16, ref_block_f32, ref_block_f16, ref_block_bf16, vexo_vec_soft_max_f32_ref,
    NULL,        NULL,
};

// ---- choice of the path -----------------------------------------------------------

const char * vexo_vec_path_name(enum vexo_vec_path path) {
    switch (path) {
        case VEXO_VEC_PATH_REFERENCE: return "reference";
        case VEXO_VEC_PATH_AVX2:      return "avx2";
        case VEXO_VEC_PATH_AVX512:    return "avx512";
        default:                      return "unknown";
    }
}

// The half-precision conversions, from the processor's feature word (not
// every compiler's feature test knows their name). The AVX test that comes
// with it covers the system's support of the wide registers.
static bool cpu_has_f16c() {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
}

bool vexo_vec_path_available(enum vexo_vec_path path) {
    switch (path) {
        case VEXO_VEC_PATH_REFERENCE: return true;
        case VEXO_VEC_PATH_AVX2:      return __builtin_cpu_supports("avx2") && cpu_has_f16c();
        case VEXO_VEC_PATH_AVX512:    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") && cpu_has_f16c();
        default:                      return false;
    }
}

const struct vexo_vec_kernels * vexo_vec_kernels_of(enum vexo_vec_path path) {
    if (!vexo_vec_path_available(path)) {
        return NULL;
    }
    switch (path) {
        case VEXO_VEC_PATH_REFERENCE: return &vexo_vec_kernels_reference;
        case VEXO_VEC_PATH_AVX2:      return &vexo_vec_kernels_avx2;
        case VEXO_VEC_PATH_AVX512:    return &vexo_vec_kernels_avx512;
        default:                      return NULL;
    }
}

static enum vexo_vec_path vexo_vec_path_choose(void) {
    const char * forced = getenv("VEXO_CPU_PATH");
    if (forced != NULL && strcmp(forced, "reference") == 0) {
        return VEXO_VEC_PATH_REFERENCE;
    }
    for (int p = VEXO_VEC_PATH_COUNT - 1; p > VEXO_VEC_PATH_REFERENCE; --p) {
        if (vexo_vec_path_available((enum vexo_vec_path) p)) {
            return (enum vexo_vec_path) p;
        }
    }
    return VEXO_VEC_PATH_REFERENCE;
}

enum vexo_vec_path vexo_vec_path_active(void) {
    static const enum vexo_vec_path path = vexo_vec_path_choose();
    return path;
}

static const struct vexo_vec_kernels * active_kernels(void) {
    static const struct vexo_vec_kernels * const kernels = vexo_vec_kernels_of(vexo_vec_path_active());
    return kernels;
}

double vexo_cpu_soft_max_f32(int n, float * y, const float * x, float max) {
    return active_kernels()->soft_max(n, y, x, max);
}

// ---- dot products of the type-traits table ---------------------------------

void vexo_vec_dot_f32(int n, float * s, size_t bs, const float * x, size_t bx, const float * y, size_t by, int nrc) {
    active_kernels()->dot_f32(n, s, bs, x, bx, y, by, nrc);
}

void vexo_vec_dot_f16(int n, float * s, size_t bs, const vexo_fp16_t * x, size_t bx, const vexo_fp16_t * y, size_t by, int nrc) {
    active_kernels()->dot_f16(n, s, bs, x, bx, y, by, nrc);
}

void vexo_vec_dot_bf16(int n, float * s, size_t bs, const vexo_bf16_t * x, size_t bx, const vexo_bf16_t * y, size_t by, int nrc) {
    VEXO_ASSERT(nrc == 1);
    // one row: the pair kernel with the row twice
    const vexo_bf16_t * xs[2] = { x, x };
    float out[2];
    dot_bf16_pairs<1>(n, xs, y, out);
    *s = out[0];
}

// ---- block forms --------------------------------------------------------------

void vexo_vec_dot_f32_block(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc) {
    active_kernels()->block_f32(n, s, x, bx, nr, ys, nc);
}

void vexo_vec_dot_f16_block(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc) {
    active_kernels()->block_f16(n, s, x, bx, nr, ys, nc);
}

static void ref_block_f32(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc) {
    if (nc == 1) {
        for (int r = 0; r < nr; ++r) {
            s[r] = dot_f32(n, (const float *) row_at(x, bx, r), (const float *) ys[0]);
        }
        return;
    }

    // Several columns: walk the rows in segments so that the segments of the
    // block's rows and columns stay in the nearest caches while every pair is
    // advanced through them.
    acc8 state[BLK*BLK];
    vexo_vec_block::f32_columns<ref_path>(n, s, x, bx, nr, ys, nc, state);
}

static void ref_block_f16(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc) {
    // Widening is exact, so a row or column widened once into a buffer and
    // read from there gives the same products as widening it at every use;
    // rows are scaled down and columns up, as above.
    const int64_t np = n & ~(QK - 1);
    alignas(16) float ybuf[BLK*SEG];

    if (nc == 1) {
        // One column: widen a long segment of it once for all rows; each row
        // is read once anyway, and long segments keep its reads sequential.
        static_assert(SEG_COLUMN <= BLK*SEG, "the column segment fits the buffer");
        acc8 state[BLK];
        for (int r = 0; r < nr; ++r) {
            acc8_zero(state[r]);
        }
        const vexo_fp16_t * y = (const vexo_fp16_t *) ys[0];
        for (int64_t k0 = 0; k0 < np; k0 += SEG_COLUMN) {
            const int64_t len = np - k0 < SEG_COLUMN ? np - k0 : SEG_COLUMN;
            widen_f16_up(y + k0, ybuf, len);
            for (int r = 0; r < nr; ++r) {
                acc8_step<load_f16_down, load_f32>(state[r], (const vexo_fp16_t *) row_at(x, bx, r) + k0, ybuf, len/QK);
            }
        }
        for (int r = 0; r < nr; ++r) {
            s[r] = finish_f16(state[r], (const vexo_fp16_t *) row_at(x, bx, r) + np, y + np, n - np);
        }
        return;
    }

    // several columns: widen the segments of every row and column of the block once
    alignas(16) float xbuf[BLK*SEG];
    acc8 state[BLK*BLK];
    vexo_vec_block::buffered_columns<ref_path, vexo_fp16_t>(n, s, x, bx, nr, ys, nc, xbuf, ybuf, state);
}

void vexo_vec_dot_bf16_block(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc) {
    active_kernels()->block_bf16(n, s, x, bx, nr, ys, nc);
}

static void ref_block_bf16(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc) {
    for (int c = 0; c < nc; ++c) {
        const vexo_bf16_t * y = (const vexo_bf16_t *) ys[c];
        float * out = s + c*BLK;
        const vexo_bf16_t * xs[8];
        int r = 0;
        for (; r + 8 <= nr; r += 8) {
            for (int k = 0; k < 8; ++k) {
                xs[k] = (const vexo_bf16_t *) row_at(x, bx, r + k);
            }
            dot_bf16_pairs<4>(n, xs, y, out + r);
        }
        for (; r + 2 <= nr; r += 2) {
            xs[0] = (const vexo_bf16_t *) row_at(x, bx, r);
            xs[1] = (const vexo_bf16_t *) row_at(x, bx, r + 1);
            dot_bf16_pairs<1>(n, xs, y, out + r);
        }
        if (r < nr) {
            vexo_vec_dot_bf16(n, out + r, 0, (const vexo_bf16_t *) row_at(x, bx, r), 0, y, 0, 1);
        }
    }
}

vexo_vec_dot_block_t vexo_vec_dot_block_of(vexo_vec_dot_t vec_dot) {
    if (vec_dot == (vexo_vec_dot_t) vexo_vec_dot_f32) {
        return vexo_vec_dot_f32_block;
    }
    if (vec_dot == (vexo_vec_dot_t) vexo_vec_dot_f16) {
        return vexo_vec_dot_f16_block;
    }
    if (vec_dot == (vexo_vec_dot_t) vexo_vec_dot_bf16) {
        return vexo_vec_dot_bf16_block;
    }
    if (vec_dot == vexo_vec_dot_q4_0_q8_0) {
        return vexo_vec_dot_quant_block_active(VEXO_TYPE_Q4_0);
    }
    if (vec_dot == vexo_vec_dot_q8_0_q8_0) {
        return vexo_vec_dot_quant_block_active(VEXO_TYPE_Q8_0);
    }
    if (vec_dot == vexo_vec_dot_q4_K_q8_K) {
        return vexo_vec_dot_quant_block_active(VEXO_TYPE_Q4_K);
    }
    if (vec_dot == vexo_vec_dot_q6_K_q8_K) {
        return vexo_vec_dot_quant_block_active(VEXO_TYPE_Q6_K);
    }
    return NULL;
}

const struct vexo_vec_prepared * vexo_vec_prepared_of(vexo_vec_dot_t vec_dot) {
    if (vec_dot == (vexo_vec_dot_t) vexo_vec_dot_f32) {
        return active_kernels()->prepared_f32;
    }
    if (vec_dot == (vexo_vec_dot_t) vexo_vec_dot_f16) {
        return active_kernels()->prepared_f16;
    }
    return NULL;
}

// ---- row updates ----------------------------------------------------------------

void vexo_vec_mad_f32(int64_t n, float * y, const float * x, float v) {
    const __m128 vv = _mm_set1_ps(v);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm_storeu_ps(y + i,     _mm_add_ps(_mm_loadu_ps(y + i),     _mm_mul_ps(_mm_loadu_ps(x + i),     vv)));
        _mm_storeu_ps(y + i + 4, _mm_add_ps(_mm_loadu_ps(y + i + 4), _mm_mul_ps(_mm_loadu_ps(x + i + 4), vv)));
    }
    for (; i < n; ++i) {
        y[i] = y[i] + x[i]*v;
    }
}
