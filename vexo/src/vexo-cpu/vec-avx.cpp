// The f32 and f16 dot products and their block forms on AVX2 (with F16C) and
// AVX-512F, and bf16's block forms (described with them below),
// each function compiled for its instruction set alone; the rest of
// the engine stays on SSE3. The arithmetic is the reference path's, lane for
// lane:
//
// - a 256-bit accumulator k holds the reference accumulators 2k and 2k+1
//   (elements 8k..8k+7 of each group of 32), a 512-bit accumulator m holds
//   4m..4m+3 (elements 16m..16m+15); every lane adds the rounded product of
//   the same two elements in the same order, never fused;
// - the reduction runs the reference tree: j with j+4 is the sum of the
//   accumulators 32 (or 16) elements apart, then 0 with 2 and 1 with 3 are the
//   halves of the result, then the halves, then the lanes as
//   (l0 + l1) + (l2 + l3);
// - halves are widened by the F16C conversion, which is exact and gives the
//   conversion table's bits (NaNs made quiet, payload kept); the product of
//   two exactly widened values is the reference's product.
//
// The elements after the last whole group go through the shared finishing
// code of vec.cpp.
#include "vec.h"
#include "vec-block.h"
#include "vec-exp.h"

// GCC 12 takes the undefined first operand inside some AVX-512 intrinsics
// for an uninitialised variable.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <immintrin.h>

#define VEXO_TARGET_AVX2   __attribute__((target("avx2,f16c")))
#define VEXO_TARGET_AVX512 __attribute__((target("avx512f,avx2,f16c")))

namespace {

using vexo_vec_block::QK;
using vexo_vec_block::SEG;
using vexo_vec_block::SEG_COLUMN;
using vexo_vec_block::BLK;
using vexo_vec_block::row_at;

// ---- AVX2 ------------------------------------------------------------------------

struct avx2_f32 {
    using T = float;
    VEXO_TARGET_AVX2 static inline __m256 load8(const float * p) { return _mm256_loadu_ps(p); }
};

struct avx2_f16 {
    using T = vexo_fp16_t;
    VEXO_TARGET_AVX2 static inline __m256 load8(const vexo_fp16_t * p) {
        return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) p));
    }
};

// The reference tree over four 256-bit accumulators.
VEXO_TARGET_AVX2 inline float avx2_reduce(const __m256 * a) {
    const __m256 a01 = _mm256_add_ps(a[0], a[2]); // a_0 = acc_0 + acc_4, a_1 = acc_1 + acc_5
    const __m256 a23 = _mm256_add_ps(a[1], a[3]); // a_2, a_3
    const __m256 b   = _mm256_add_ps(a01, a23);   // b_0 = a_0 + a_2, b_1 = a_1 + a_3
    const __m128 c   = _mm_add_ps(_mm256_castps256_ps128(b), _mm256_extractf128_ps(b, 1));
    const __m128 s   = _mm_add_ps(c, _mm_movehdup_ps(c));
    return _mm_cvtss_f32(_mm_add_ss(s, _mm_movehl_ps(s, s)));
}

// R rows against one column over ngroups groups of 32; a[r] holds row r's
// four accumulators. Rows side by side keep 4R independent sums in flight.
template <int R, class LX, class LY>
VEXO_TARGET_AVX2 inline void avx2_rows_step(__m256 (*a)[4], const typename LX::T * const * xs, const typename LY::T * y,
                                            int64_t ngroups) {
    __m256 acc[R][4];
    for (int r = 0; r < R; ++r) {
        for (int k = 0; k < 4; ++k) {
            acc[r][k] = a[r][k];
        }
    }
    for (int64_t g = 0; g < ngroups; ++g) {
        const int64_t o = g*QK;
        __m256 yv[4];
        for (int k = 0; k < 4; ++k) {
            yv[k] = LY::load8(y + o + 8*k);
        }
        for (int r = 0; r < R; ++r) {
            for (int k = 0; k < 4; ++k) {
                acc[r][k] = _mm256_add_ps(acc[r][k], _mm256_mul_ps(LX::load8(xs[r] + o + 8*k), yv[k]));
            }
        }
    }
    for (int r = 0; r < R; ++r) {
        for (int k = 0; k < 4; ++k) {
            a[r][k] = acc[r][k];
        }
    }
}

VEXO_TARGET_AVX2 inline void avx2_zero(__m256 (*a)[4], int n) {
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < 4; ++k) {
            a[i][k] = _mm256_setzero_ps();
        }
    }
}

VEXO_TARGET_AVX2 void avx2_dot_f32(int n, float * s, size_t, const void * x, size_t, const void * y, size_t, int nrc) {
    VEXO_ASSERT(nrc == 1);
    const int64_t np = n & ~(QK - 1);
    const float * xs[1] = { (const float *) x };
    __m256 a[1][4];
    avx2_zero(a, 1);
    avx2_rows_step<1, avx2_f32, avx2_f32>(a, xs, (const float *) y, np/QK);
    *s = vexo_vec_finish_f32(avx2_reduce(a[0]), (const float *) x + np, (const float *) y + np, n - np);
}

VEXO_TARGET_AVX2 void avx2_dot_f16(int n, float * s, size_t, const void * x, size_t, const void * y, size_t, int nrc) {
    VEXO_ASSERT(nrc == 1);
    const int64_t np = n & ~(QK - 1);
    const vexo_fp16_t * xs[1] = { (const vexo_fp16_t *) x };
    __m256 a[1][4];
    avx2_zero(a, 1);
    avx2_rows_step<1, avx2_f16, avx2_f16>(a, xs, (const vexo_fp16_t *) y, np/QK);
    *s = vexo_vec_finish_f16(avx2_reduce(a[0]), (const vexo_fp16_t *) x + np, (const vexo_fp16_t *) y + np, n - np);
}

// nr rows against one column (already f32), in pairs of rows.
template <class LX>
VEXO_TARGET_AVX2 inline void avx2_column_step(__m256 (*a)[4], const void * x, size_t bx, int nr, int64_t k0,
                                              const float * y, int64_t ngroups) {
    for (int r = 0; r < nr; ++r) {
        const typename LX::T * xs[1] = { (const typename LX::T *) row_at(x, bx, r) + k0 };
        avx2_rows_step<1, LX, avx2_f32>(a + r, xs, y, ngroups);
    }
}

// Halves widened exactly into floats.
VEXO_TARGET_AVX2 inline void avx2_widen_f16(const vexo_fp16_t * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; i += 8) {
        _mm256_storeu_ps(y + i, avx2_f16::load8(x + i));
    }
}

// Prompt blocks (several columns, long rows) on AVX2: the rows and columns
// are taken a segment of KSEG elements at a time and copied (halves widened)
// into buffers in accumulator order: for each of a pair's four accumulators
// k, the elements 8k..8k+7 of the segment's groups, in group order, of four
// rows (or columns) at a time interleaved (group g of the quad's row i at
// g*QSTEP + 8i), the block's quads one after the other. A pass of one
// accumulator over the block then reads its operands as a few sequential
// streams of whole cache lines (a tile of two rows and four columns: one
// stream each) and one 256-bit sum per pair, all of which stay in L1 (rows
// whose length is a multiple of the L1's way size, read in place, would meet
// in the same sets). Each lane still adds its products in group order.
constexpr int64_t KSEG    = 1024;     // elements per segment, a multiple of QK
constexpr int64_t KSLICE  = KSEG/4;   // floats of one accumulator's slice of a row's segment
constexpr int64_t KPASS   = BLK*KSLICE; // floats of one accumulator's slices of all rows
constexpr int64_t QSTEP   = 32;       // floats from one group of a quad's row to its next

// The ngroups groups of the M rows (or columns) src of one quad into its
// slices at dst in accumulator order; each group's rows fill their 128 bytes
// of the slice together, so that the stores meet whole lines.
template <class L, int M>
VEXO_TARGET_AVX2 inline void avx2_gather_quad(const typename L::T * const * src, float * dst, int64_t ngroups) {
    for (int64_t g = 0; g < ngroups; ++g) {
        for (int k = 0; k < 4; ++k) {
            for (int i = 0; i < M; ++i) {
                _mm256_store_ps(dst + k*KPASS + g*QSTEP + 8*i, L::load8(src[i] + g*QK + 8*k));
            }
        }
    }
}

// The ngroups groups at element k0 of the n rows (or columns) srcs into a
// segment's buffer at dst, quad by quad.
template <class L>
VEXO_TARGET_AVX2 inline void avx2_gather(const void * const * srcs, int n, int64_t k0, float * dst, int64_t ngroups) {
    using T = typename L::T;
    for (int q = 0; q < n; q += 4) {
        const T * src[4];
        const int m = n - q < 4 ? n - q : 4;
        for (int i = 0; i < m; ++i) {
            src[i] = (const T *) srcs[q + i] + k0;
        }
        float * d = dst + (int64_t) q*KSLICE;
        switch (m) {
            case 4:  avx2_gather_quad<L, 4>(src, d, ngroups); break;
            case 3:  avx2_gather_quad<L, 3>(src, d, ngroups); break;
            case 2:  avx2_gather_quad<L, 2>(src, d, ngroups); break;
            default: avx2_gather_quad<L, 1>(src, d, ngroups); break;
        }
    }
}

// where row or column i of a block starts in one accumulator's pass
inline int64_t avx2_lane_of(int i) {
    return (int64_t) (i/4)*4*KSLICE + (i%4)*8;
}

// One accumulator of a tile of R rows by C columns of one quad each over
// ngroups groups: row r's group g at xb + 8r + g*QSTEP, column c's at
// yb + 8c + g*QSTEP, the sum of pair (r, c) at st[c*BLK + r].
template <int R, int C>
VEXO_TARGET_AVX2 inline void avx2_ktile(__m256 * st, const float * xb, const float * yb, int64_t ngroups) {
    __m256 a[R][C];
    for (int r = 0; r < R; ++r) {
        for (int c = 0; c < C; ++c) {
            a[r][c] = st[c*BLK + r];
        }
    }
    // unrolled: the loop's own counting would otherwise take a tenth of the
    // issue slots the multiplies and adds need
#pragma GCC unroll 4
    for (int64_t g = 0; g < ngroups; ++g) {
        __m256 yv[C];
        for (int c = 0; c < C; ++c) {
            yv[c] = _mm256_load_ps(yb + c*8 + g*QSTEP);
            // in a register: folded into each row's multiply, the load would repeat per row
            __asm__("" : "+x"(yv[c]));
        }
        for (int r = 0; r < R; ++r) {
            const __m256 xv = _mm256_load_ps(xb + r*8 + g*QSTEP);
            for (int c = 0; c < C; ++c) {
                a[r][c] = _mm256_add_ps(a[r][c], _mm256_mul_ps(xv, yv[c]));
            }
        }
    }
    for (int r = 0; r < R; ++r) {
        for (int c = 0; c < C; ++c) {
            st[c*BLK + r] = a[r][c];
        }
    }
}

// Columns c..c+C of every row, in tiles of two rows and what is left over.
template <int C>
VEXO_TARGET_AVX2 inline void avx2_kcols(__m256 * st, const float * xb, int nr, const float * yb, int c, int64_t ngroups) {
    int r = 0;
    for (; r + 2 <= nr; r += 2) {
        avx2_ktile<2, C>(st + c*BLK + r, xb + avx2_lane_of(r), yb + avx2_lane_of(c), ngroups);
    }
    if (r < nr) {
        avx2_ktile<1, C>(st + c*BLK + r, xb + avx2_lane_of(r), yb + avx2_lane_of(c), ngroups);
    }
}

// The floats of nc <= BLK columns of n elements laid out segment by segment
// as the block form's buffers: 4*KPASS per segment.
inline size_t avx2_kcolumns_floats(int n) {
    const int64_t np = n & ~(QK - 1);
    return (size_t) ((np + KSEG - 1)/KSEG)*4*KPASS;
}

// The columns' segments into their buffers one after the other.
template <class LY>
VEXO_TARGET_AVX2 void avx2_kcolumns(int n, const void * const * ys, int nc, float * buf) {
    const int64_t np = n & ~(QK - 1);
    for (int64_t k0 = 0; k0 < np; k0 += KSEG, buf += 4*KPASS) {
        avx2_gather<LY>(ys, nc, k0, buf, (np - k0 < KSEG ? np - k0 : KSEG)/QK);
    }
}

// nr rows against nc columns of n elements, both of the layouts LX and LY;
// the columns' buffers laid out already by avx2_kcolumns (ready) or made
// here segment by segment (ready == nullptr), and likewise the rows' (xready).
template <class LX, class LY>
VEXO_TARGET_AVX2 void avx2_kblock(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc,
                                  const float * ready, const float * xready) {
    alignas(32) float xb[BLK*KSEG];
    alignas(32) float yb_own[BLK*KSEG];
    alignas(32) __m256 st[4][BLK*BLK];
    const int64_t np = n & ~(QK - 1);
    const void * rows[BLK];
    for (int r = 0; r < nr; ++r) {
        rows[r] = row_at(x, bx, r);
    }
    for (int k = 0; k < 4; ++k) {
        for (int c = 0; c < nc; ++c) {
            for (int r = 0; r < nr; ++r) {
                st[k][c*BLK + r] = _mm256_setzero_ps();
            }
        }
    }
    for (int64_t k0 = 0; k0 < np; k0 += KSEG) {
        const int64_t ng = (np - k0 < KSEG ? np - k0 : KSEG)/QK;
        const float * xs = xb;
        if (xready != nullptr) {
            xs = xready + k0/KSEG*4*KPASS;
        } else {
            if (k0 + KSEG < np) {
                const int64_t next = np - (k0 + KSEG) < KSEG ? np - (k0 + KSEG) : KSEG;
                vexo_vec_block::prefetch_rows(x, bx, nr, (size_t) (k0 + KSEG)*sizeof(typename LX::T),
                                              (size_t) (k0 + KSEG + next)*sizeof(typename LX::T));
            }
            avx2_gather<LX>(rows, nr, k0, xb, ng);
        }
        const float * yb = yb_own;
        if (ready != nullptr) {
            yb = ready + k0/KSEG*4*KPASS;
        } else {
            avx2_gather<LY>(ys, nc, k0, yb_own, ng);
        }
        for (int k = 0; k < 4; ++k) {
            int c = 0;
            for (; c + 4 <= nc; c += 4) {
                avx2_kcols<4>(st[k], xs + k*KPASS, nr, yb + k*KPASS, c, ng);
            }
            for (; c < nc; ++c) {
                avx2_kcols<1>(st[k], xs + k*KPASS, nr, yb + k*KPASS, c, ng);
            }
        }
    }
    for (int c = 0; c < nc; ++c) {
        for (int r = 0; r < nr; ++r) {
            const __m256 a[4] = { st[0][c*BLK + r], st[1][c*BLK + r], st[2][c*BLK + r], st[3][c*BLK + r] };
            s[c*BLK + r] = avx2_reduce(a);
        }
    }
    vexo_vec_block::finish_tails<typename LX::T>(n, s, x, bx, nr, ys, nc);
}

// Blocks of short rows (at most SHORT_ROWS elements, such as one token's
// attention over the cache: rows of a head's width, or of the cached
// tokens) keep every pair's sums in registers over the whole row, the rows
// and columns widened as they are read (they stay in L1 across the block).
// The buffers and per-pair state of the segmented form would cost more than
// such products. Each pair keeps its own sums and order.
constexpr int SHORT_ROWS = 512;

// On AVX2 a row is short up to 4 KiB (1024 floats, 2048 halves): a tile of
// two rows and four columns then reads 24 KiB a pass, within L1, and the
// short form outruns the segmented one that copies its columns per block.
constexpr size_t AVX2_SHORT_ROW_BYTES = 4096;

template <class L>
inline bool avx2_short(int n) {
    return (size_t) n*sizeof(typename L::T) <= AVX2_SHORT_ROW_BYTES;
}

// Rows xs[0..R) against columns ys[0..C) over ngroups whole groups, on AVX2
// one accumulator k at a time (elements 8k..8k+7 of every group, in group
// order), so that the R x C sums stay in registers; the folded sum of pair
// (r, c) goes to out[c*BLK + r].
template <int R, int C, class L>
VEXO_TARGET_AVX2 inline void avx2_short_tile(const typename L::T * const * xs, const typename L::T * const * ys,
                                             int64_t ngroups, float * out) {
    __m256 st[R][C][4];
    for (int k = 0; k < 4; ++k) {
        __m256 a[R][C];
        for (int r = 0; r < R; ++r) {
            for (int c = 0; c < C; ++c) {
                a[r][c] = _mm256_setzero_ps();
            }
        }
        for (int64_t g = 0; g < ngroups; ++g) {
            const int64_t o = g*QK + 8*k;
            __m256 yv[C];
            for (int c = 0; c < C; ++c) {
                yv[c] = L::load8(ys[c] + o);
            }
            for (int r = 0; r < R; ++r) {
                const __m256 xv = L::load8(xs[r] + o);
                for (int c = 0; c < C; ++c) {
                    a[r][c] = _mm256_add_ps(a[r][c], _mm256_mul_ps(xv, yv[c]));
                }
            }
        }
        for (int r = 0; r < R; ++r) {
            for (int c = 0; c < C; ++c) {
                st[r][c][k] = a[r][c];
            }
        }
    }
    for (int r = 0; r < R; ++r) {
        for (int c = 0; c < C; ++c) {
            out[c*BLK + r] = avx2_reduce(st[r][c]);
        }
    }
}

// nr rows of n elements against nc columns, both of the layout L (f32 or
// f16): tiles of two rows by four columns and what is left over, then each
// pair's tail.
template <class L>
VEXO_TARGET_AVX2 void avx2_short_block(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc) {
    using T = typename L::T;
    const int64_t np = n & ~(QK - 1);
    const T * yc[BLK];
    for (int c = 0; c < nc; ++c) {
        yc[c] = (const T *) ys[c];
    }
    for (int r = 0; r < nr; r += 2) {
        const T * xs[2] = { (const T *) row_at(x, bx, r), (const T *) row_at(x, bx, r + 1 < nr ? r + 1 : r) };
        int c = 0;
        if (r + 2 <= nr) {
            for (; c + 4 <= nc; c += 4) {
                avx2_short_tile<2, 4, L>(xs, yc + c, np/QK, s + c*BLK + r);
            }
            for (; c < nc; ++c) {
                avx2_short_tile<2, 1, L>(xs, yc + c, np/QK, s + c*BLK + r);
            }
        } else {
            for (; c + 4 <= nc; c += 4) {
                avx2_short_tile<1, 4, L>(xs, yc + c, np/QK, s + c*BLK + r);
            }
            for (; c < nc; ++c) {
                avx2_short_tile<1, 1, L>(xs, yc + c, np/QK, s + c*BLK + r);
            }
        }
    }
    vexo_vec_block::finish_tails<T>(n, s, x, bx, nr, ys, nc);
}

VEXO_TARGET_AVX2 void avx2_block_f32(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc) {
    const int64_t np = n & ~(QK - 1);
    if (nc == 1) {
        __m256 a[BLK][4];
        avx2_zero(a, nr);
        avx2_column_step<avx2_f32>(a, x, bx, nr, 0, (const float *) ys[0], np/QK);
        for (int r = 0; r < nr; ++r) {
            s[r] = vexo_vec_finish_f32(avx2_reduce(a[r]), (const float *) row_at(x, bx, r) + np,
                                       (const float *) ys[0] + np, n - np);
        }
        return;
    }
    if (avx2_short<avx2_f32>(n)) {
        avx2_short_block<avx2_f32>(n, s, x, bx, nr, ys, nc);
        return;
    }
    avx2_kblock<avx2_f32, avx2_f32>(n, s, x, bx, nr, ys, nc, nullptr, nullptr);
}

VEXO_TARGET_AVX2 void avx2_block_f16(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc) {
    const int64_t np = n & ~(QK - 1);
    alignas(32) float ybuf[BLK*SEG];
    static_assert(SEG_COLUMN <= BLK*SEG, "the column segment fits the buffer");
    if (nc == 1) {
        // one column: widened a long segment at a time, the rows read directly
        __m256 a[BLK][4];
        avx2_zero(a, nr);
        const vexo_fp16_t * y = (const vexo_fp16_t *) ys[0];
        for (int64_t k0 = 0; k0 < np; k0 += SEG_COLUMN) {
            const int64_t len = np - k0 < SEG_COLUMN ? np - k0 : SEG_COLUMN;
            avx2_widen_f16(y + k0, ybuf, len);
            avx2_column_step<avx2_f16>(a, x, bx, nr, k0, ybuf, len/QK);
        }
        for (int r = 0; r < nr; ++r) {
            s[r] = vexo_vec_finish_f16(avx2_reduce(a[r]), (const vexo_fp16_t *) row_at(x, bx, r) + np, y + np, n - np);
        }
        return;
    }
    if (avx2_short<avx2_f16>(n)) {
        avx2_short_block<avx2_f16>(n, s, x, bx, nr, ys, nc);
        return;
    }
    avx2_kblock<avx2_f16, avx2_f16>(n, s, x, bx, nr, ys, nc, nullptr, nullptr);
}

// The prepared forms: columns of more than SHORT_ROWS elements laid out once
// for every block of rows against them, and the rows of a block, in the same
// layout, once for every block of columns against them. Where a chunk has
// several blocks of rows against the same columns (prompts), that outruns the
// short form from there on, although a single block of rows (the attention
// over the cache) takes the short form up to AVX2_SHORT_ROW_BYTES.
size_t avx2_prepared_floats(int n) {
    return n > SHORT_ROWS ? avx2_kcolumns_floats(n) : 0;
}

VEXO_TARGET_AVX2 void avx2_prepare_f32(int n, const void * const * ys, int nc, float * buf) {
    avx2_kcolumns<avx2_f32>(n, ys, nc, buf);
}

VEXO_TARGET_AVX2 void avx2_prepare_f16(int n, const void * const * ys, int nc, float * buf) {
    avx2_kcolumns<avx2_f16>(n, ys, nc, buf);
}

VEXO_TARGET_AVX2 void avx2_prepared_block_f32(int n, float * s, const void * x, size_t bx, int nr, const float * xbuf,
                                              const float * buf, const void * const * ys, int nc) {
    avx2_kblock<avx2_f32, avx2_f32>(n, s, x, bx, nr, ys, nc, buf, xbuf);
}

VEXO_TARGET_AVX2 void avx2_prepared_block_f16(int n, float * s, const void * x, size_t bx, int nr, const float * xbuf,
                                              const float * buf, const void * const * ys, int nc) {
    avx2_kblock<avx2_f16, avx2_f16>(n, s, x, bx, nr, ys, nc, buf, xbuf);
}

const vexo_vec_prepared avx2_prepared_f32 = { avx2_prepared_floats, avx2_prepare_f32, avx2_prepared_block_f32 };
const vexo_vec_prepared avx2_prepared_f16 = { avx2_prepared_floats, avx2_prepare_f16, avx2_prepared_block_f16 };

// ---- AVX-512 -----------------------------------------------------------------------

struct avx512_f32 {
    using T = float;
    VEXO_TARGET_AVX512 static inline __m512 load16(const float * p) { return _mm512_loadu_ps(p); }
};

struct avx512_f16 {
    using T = vexo_fp16_t;
    VEXO_TARGET_AVX512 static inline __m512 load16(const vexo_fp16_t * p) {
        return _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *) p));
    }
};

// Widens n halves (a multiple of 16) into an aligned buffer, 16 at a time.
VEXO_TARGET_AVX512 inline void avx512_widen_f16(const vexo_fp16_t * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; i += 16) {
        _mm512_store_ps(y + i, avx512_f16::load16(x + i));
    }
}

// The reference tree over two 512-bit accumulators.
VEXO_TARGET_AVX512 inline float avx512_reduce(const __m512 * a) {
    const __m512 a03 = _mm512_add_ps(a[0], a[1]); // a_j = acc_j + acc_(j+4), j = 0..3
    const __m256 b   = _mm256_add_ps(_mm512_castps512_ps256(a03),
                                     _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(a03), 1))); // b_0, b_1
    const __m128 c   = _mm_add_ps(_mm256_castps256_ps128(b), _mm256_extractf128_ps(b, 1));
    const __m128 s   = _mm_add_ps(c, _mm_movehdup_ps(c));
    return _mm_cvtss_f32(_mm_add_ss(s, _mm_movehl_ps(s, s)));
}

template <int R, class LX, class LY>
VEXO_TARGET_AVX512 inline void avx512_rows_step(__m512 (*a)[2], const typename LX::T * const * xs, const typename LY::T * y,
                                                int64_t ngroups) {
    __m512 acc[R][2];
    for (int r = 0; r < R; ++r) {
        acc[r][0] = a[r][0];
        acc[r][1] = a[r][1];
    }
    for (int64_t g = 0; g < ngroups; ++g) {
        const int64_t o = g*QK;
        const __m512 y0 = LY::load16(y + o);
        const __m512 y1 = LY::load16(y + o + 16);
        for (int r = 0; r < R; ++r) {
            acc[r][0] = _mm512_add_ps(acc[r][0], _mm512_mul_ps(LX::load16(xs[r] + o), y0));
            acc[r][1] = _mm512_add_ps(acc[r][1], _mm512_mul_ps(LX::load16(xs[r] + o + 16), y1));
        }
    }
    for (int r = 0; r < R; ++r) {
        a[r][0] = acc[r][0];
        a[r][1] = acc[r][1];
    }
}

VEXO_TARGET_AVX512 inline void avx512_zero(__m512 (*a)[2], int n) {
    for (int i = 0; i < n; ++i) {
        a[i][0] = _mm512_setzero_ps();
        a[i][1] = _mm512_setzero_ps();
    }
}

VEXO_TARGET_AVX512 void avx512_dot_f32(int n, float * s, size_t, const void * x, size_t, const void * y, size_t, int nrc) {
    VEXO_ASSERT(nrc == 1);
    const int64_t np = n & ~(QK - 1);
    const float * xs[1] = { (const float *) x };
    __m512 a[1][2];
    avx512_zero(a, 1);
    avx512_rows_step<1, avx512_f32, avx512_f32>(a, xs, (const float *) y, np/QK);
    *s = vexo_vec_finish_f32(avx512_reduce(a[0]), (const float *) x + np, (const float *) y + np, n - np);
}

VEXO_TARGET_AVX512 void avx512_dot_f16(int n, float * s, size_t, const void * x, size_t, const void * y, size_t, int nrc) {
    VEXO_ASSERT(nrc == 1);
    const int64_t np = n & ~(QK - 1);
    const vexo_fp16_t * xs[1] = { (const vexo_fp16_t *) x };
    __m512 a[1][2];
    avx512_zero(a, 1);
    avx512_rows_step<1, avx512_f16, avx512_f16>(a, xs, (const vexo_fp16_t *) y, np/QK);
    *s = vexo_vec_finish_f16(avx512_reduce(a[0]), (const vexo_fp16_t *) x + np, (const vexo_fp16_t *) y + np, n - np);
}

// nr rows against one f32 column, four rows at a time (eight sums in flight).
template <class LX>
VEXO_TARGET_AVX512 inline void avx512_column_step(__m512 (*a)[2], const void * x, size_t bx, int nr, int64_t k0,
                                                  const float * y, int64_t ngroups) {
    for (int r = 0; r < nr; ++r) {
        const typename LX::T * xs[1] = { (const typename LX::T *) row_at(x, bx, r) + k0 };
        avx512_rows_step<1, LX, avx512_f32>(a + r, xs, y, ngroups);
    }
}

// A tile of R rows by C columns over ngroups groups of 32 from f32 buffers,
// one half of each group at a time: half h of every pair's sums is the
// 512-bit accumulator h (elements 16h..16h+15 of each group), and the two
// halves never meet before the reduction, so running them one after the
// other keeps every lane's order. R*C sums in registers share R + C loads.
template <int R, int C>
VEXO_TARGET_AVX512 inline void avx512_tile_step(__m512 (*const *st)[2], const float * const * xs, const float * const * ys,
                                                int64_t ngroups) {
    for (int h = 0; h < 2; ++h) {
        __m512 a[R][C];
        for (int r = 0; r < R; ++r) {
            for (int c = 0; c < C; ++c) {
                a[r][c] = (*st[r*C + c])[h];
            }
        }
        for (int64_t g = 0; g < ngroups; ++g) {
            const int64_t o = g*QK + 16*h;
            __m512 yv[C];
            for (int c = 0; c < C; ++c) {
                yv[c] = _mm512_loadu_ps(ys[c] + o);
            }
            for (int r = 0; r < R; ++r) {
                const __m512 xv = _mm512_loadu_ps(xs[r] + o);
                for (int c = 0; c < C; ++c) {
                    a[r][c] = _mm512_add_ps(a[r][c], _mm512_mul_ps(xv, yv[c]));
                }
            }
        }
        for (int r = 0; r < R; ++r) {
            for (int c = 0; c < C; ++c) {
                (*st[r*C + c])[h] = a[r][c];
            }
        }
    }
}

// The pairs of rows [r, r + R) with columns [c, c + C) of a block (state[c*BLK + r]).
template <int R, int C>
VEXO_TARGET_AVX512 inline void avx512_tile_at(__m512 (*state)[2], const float * const * xs, int r, const float * const * ys,
                                              int c, int64_t ngroups) {
    __m512 (*st[R*C])[2];
    for (int i = 0; i < R; ++i) {
        for (int j = 0; j < C; ++j) {
            st[i*C + j] = &state[(c + j)*BLK + r + i];
        }
    }
    avx512_tile_step<R, C>(st, xs + r, ys + c, ngroups);
}

// Columns [c, c + C) against every row of the block: tiles of 4 rows, then
// the rows left over.
template <int C>
VEXO_TARGET_AVX512 inline void avx512_block_cols(__m512 (*state)[2], const float * const * xs, int nr, const float * const * ys,
                                                 int c, int64_t ngroups) {
    int r = 0;
    for (; r + 4 <= nr; r += 4) {
        avx512_tile_at<4, C>(state, xs, r, ys, c, ngroups);
    }
    switch (nr - r) {
        case 3: avx512_tile_at<3, C>(state, xs, r, ys, c, ngroups); break;
        case 2: avx512_tile_at<2, C>(state, xs, r, ys, c, ngroups); break;
        case 1: avx512_tile_at<1, C>(state, xs, r, ys, c, ngroups); break;
        default: break;
    }
}

VEXO_TARGET_AVX512 inline void avx512_block_step(__m512 (*state)[2], const float * const * xs, int nr, const float * const * ys,
                                                 int nc, int64_t ngroups) {
    int c = 0;
    for (; c + 4 <= nc; c += 4) {
        avx512_block_cols<4>(state, xs, nr, ys, c, ngroups);
    }
    switch (nc - c) {
        case 3: avx512_block_cols<3>(state, xs, nr, ys, c, ngroups); break;
        case 2: avx512_block_cols<2>(state, xs, nr, ys, c, ngroups); break;
        case 1: avx512_block_cols<1>(state, xs, nr, ys, c, ngroups); break;
        default: break;
    }
}

// The AVX-512 path in the shared frames of the blocks.
struct avx512_state {
    __m512 v[2];
};

// The tree of avx512_reduce for four pairs at once, each 128-bit lane of the
// registers below carrying one pair: the same additions, with the same
// operands first, as the pair's own reduction.
VEXO_TARGET_AVX512 inline void avx512_reduce4(const __m512 (*p)[2], float * out) {
    __m512 a[4];
    for (int k = 0; k < 4; ++k) {
        a[k] = _mm512_add_ps(p[k][0], p[k][1]); // a_j = acc_j + acc_(j+4)
    }
    // b_0, b_1 of pairs 0 and 1 (and of 2 and 3): low 256 bits plus high 256 bits
    const __m512 b01 = _mm512_add_ps(_mm512_shuffle_f32x4(a[0], a[1], _MM_SHUFFLE(1, 0, 1, 0)),
                                     _mm512_shuffle_f32x4(a[0], a[1], _MM_SHUFFLE(3, 2, 3, 2)));
    const __m512 b23 = _mm512_add_ps(_mm512_shuffle_f32x4(a[2], a[3], _MM_SHUFFLE(1, 0, 1, 0)),
                                     _mm512_shuffle_f32x4(a[2], a[3], _MM_SHUFFLE(3, 2, 3, 2)));
    // c of pair k in lane k: b_0 + b_1
    const __m512 c = _mm512_add_ps(_mm512_shuffle_f32x4(b01, b23, _MM_SHUFFLE(2, 0, 2, 0)),
                                   _mm512_shuffle_f32x4(b01, b23, _MM_SHUFFLE(3, 1, 3, 1)));
    // (c[0] + c[1]) + (c[2] + c[3]) in element 0 of each lane
    const __m512 s = _mm512_add_ps(c, _mm512_movehdup_ps(c));
    const __m512 r = _mm512_add_ps(s, _mm512_permute_ps(s, _MM_SHUFFLE(3, 3, 3, 2)));
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, r);
    for (int k = 0; k < 4; ++k) {
        out[k] = lanes[4*k];
    }
}

struct avx512_path {
    using State = avx512_state;
    VEXO_TARGET_AVX512 static void zero(avx512_state * st, int count) { avx512_zero((__m512 (*)[2]) st, count); }
    VEXO_TARGET_AVX512 static void widen_row(const vexo_fp16_t * x, float * y, int64_t n) { avx512_widen_f16(x, y, n); }
    VEXO_TARGET_AVX512 static void widen_row(const float * x, float * y, int64_t n) {
        for (int64_t i = 0; i < n; i += 16) {
            _mm512_store_ps(y + i, _mm512_loadu_ps(x + i));
        }
    }
    VEXO_TARGET_AVX512 static void widen_col(const vexo_fp16_t * x, float * y, int64_t n) { avx512_widen_f16(x, y, n); }
    VEXO_TARGET_AVX512 static void step(avx512_state * st, const float * const * xs, int nr, const float * const * ys,
                                        int nc, int64_t ngroups) {
        avx512_block_step((__m512 (*)[2]) st, xs, nr, ys, nc, ngroups);
    }
    VEXO_TARGET_AVX512 static void reduce(const avx512_state * st, int nr, int nc, float * sums) {
        for (int c = 0; c < nc; ++c) {
            int r = 0;
            for (; r + 4 <= nr; r += 4) {
                avx512_reduce4((const __m512 (*)[2]) (st + c*BLK + r), sums + c*BLK + r);
            }
            for (; r < nr; ++r) {
                sums[c*BLK + r] = avx512_reduce(st[c*BLK + r].v);
            }
        }
    }
};

// Blocks of short rows on AVX-512: four rows against one or two columns at a
// time, the rows widened as they are read, and four pairs folded at once.

// Rows xs[0..3] against columns ys[0..C) over ngroups whole groups; the
// folded sum of pair (r, c) goes to out[c*BLK + r].
template <int C, class LX, class LY>
VEXO_TARGET_AVX512 inline void avx512_short_tile(const typename LX::T * const * xs, const typename LY::T * const * ys,
                                                 int64_t ngroups, float * out) {
    __m512 a[C][4][2];
    for (int c = 0; c < C; ++c) {
        avx512_zero(a[c], 4);
    }
    for (int64_t g = 0; g < ngroups; ++g) {
        const int64_t o = g*QK;
        __m512 yv[C][2];
        for (int c = 0; c < C; ++c) {
            yv[c][0] = LY::load16(ys[c] + o);
            yv[c][1] = LY::load16(ys[c] + o + 16);
        }
        for (int r = 0; r < 4; ++r) {
            const __m512 x0 = LX::load16(xs[r] + o);
            const __m512 x1 = LX::load16(xs[r] + o + 16);
            for (int c = 0; c < C; ++c) {
                a[c][r][0] = _mm512_add_ps(a[c][r][0], _mm512_mul_ps(x0, yv[c][0]));
                a[c][r][1] = _mm512_add_ps(a[c][r][1], _mm512_mul_ps(x1, yv[c][1]));
            }
        }
    }
    for (int c = 0; c < C; ++c) {
        avx512_reduce4(a[c], out + c*BLK);
    }
}

// nr rows of n elements against nc columns, both of the layout L (f32 or
// f16): tiles of four rows (the last one filled up with repeats of the last
// row, whose sums are dropped), then each pair's tail.
template <class L>
VEXO_TARGET_AVX512 void avx512_short_block(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc) {
    using T = typename L::T;
    const int64_t np = n & ~(QK - 1);
    const T * yc[BLK];
    for (int c = 0; c < nc; ++c) {
        yc[c] = (const T *) ys[c];
    }
    for (int r0 = 0; r0 < nr; r0 += 4) {
        const T * xs[4];
        for (int i = 0; i < 4; ++i) {
            xs[i] = (const T *) row_at(x, bx, r0 + i < nr ? r0 + i : nr - 1);
        }
        const int m = nr - r0 < 4 ? nr - r0 : 4;
        float tile[BLK*BLK];
        float * out = m == 4 ? s + r0 : tile;
        int c = 0;
        for (; c + 2 <= nc; c += 2) {
            avx512_short_tile<2, L, L>(xs, yc + c, np/QK, out + c*BLK);
        }
        if (c < nc) {
            avx512_short_tile<1, L, L>(xs, yc + c, np/QK, out + c*BLK);
        }
        if (m < 4) {
            for (int j = 0; j < nc; ++j) {
                for (int i = 0; i < m; ++i) {
                    s[j*BLK + r0 + i] = tile[j*BLK + i];
                }
            }
        }
    }
    vexo_vec_block::finish_tails<T>(n, s, x, bx, nr, ys, nc);
}

// nr rows against one f32 column.
VEXO_TARGET_AVX512 void avx512_column_f32(int n, float * s, const void * x, size_t bx, int nr, const float * y) {
    const int64_t np = n & ~(QK - 1);
    __m512 a[BLK][2];
    avx512_zero(a, nr);
    avx512_column_step<avx512_f32>(a, x, bx, nr, 0, y, np/QK);
    for (int r = 0; r < nr; ++r) {
        s[r] = vexo_vec_finish_f32(avx512_reduce(a[r]), (const float *) row_at(x, bx, r) + np, y + np, n - np);
    }
}

VEXO_TARGET_AVX512 void avx512_block_f32(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc) {
    if (n <= SHORT_ROWS) {
        avx512_short_block<avx512_f32>(n, s, x, bx, nr, ys, nc);
    } else if (nc != 1) {
        alignas(64) float xbuf[BLK*SEG];
        avx512_state state[BLK*BLK];
        vexo_vec_block::buffered_columns<avx512_path, float>(n, s, x, bx, nr, ys, nc, xbuf, nullptr, state);
    } else {
        avx512_column_f32(n, s, x, bx, nr, (const float *) ys[0]);
    }
}

// nr rows against one f16 column: the column widened a long segment at a
// time, each row widened as it is read.
VEXO_TARGET_AVX512 void avx512_column_f16(int n, float * s, const void * x, size_t bx, int nr, const vexo_fp16_t * y) {
    const int64_t np = n & ~(QK - 1);
    alignas(64) float ybuf[SEG_COLUMN];
    __m512 a[BLK][2];
    avx512_zero(a, nr);
    for (int64_t k0 = 0; k0 < np; k0 += SEG_COLUMN) {
        const int64_t len = np - k0 < SEG_COLUMN ? np - k0 : SEG_COLUMN;
        avx512_widen_f16(y + k0, ybuf, len);
        avx512_column_step<avx512_f16>(a, x, bx, nr, k0, ybuf, len/QK);
    }
    for (int r = 0; r < nr; ++r) {
        s[r] = vexo_vec_finish_f16(avx512_reduce(a[r]), (const vexo_fp16_t *) row_at(x, bx, r) + np, y + np, n - np);
    }
}

VEXO_TARGET_AVX512 void avx512_block_f16(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc) {
    if (n <= SHORT_ROWS) {
        avx512_short_block<avx512_f16>(n, s, x, bx, nr, ys, nc);
    } else if (nc != 1) {
        alignas(64) float xbuf[BLK*SEG];
        alignas(64) float ybuf[BLK*SEG];
        avx512_state state[BLK*BLK];
        vexo_vec_block::buffered_columns<avx512_path, vexo_fp16_t>(n, s, x, bx, nr, ys, nc, xbuf, ybuf, state);
    } else {
        avx512_column_f16(n, s, x, bx, nr, (const vexo_fp16_t *) ys[0]);
    }
}

// ---- bf16 on AVX-512 -----------------------------------------------------------------

// The bf16 product is one sequential double sum per row: s = s + (double)
// (x_i*y_i) in index order, each product rounded to single precision. A
// 512-bit register holds the sums of eight rows, one per lane, so one add
// advances eight rows by one element. To get there the eight rows' products
// are transposed: for every element a vector of that element of each row.
// Widening a bf16 is exact (its bits are the float's upper half), and the
// transposition moves values without touching them, so every lane adds the
// very products of the reference in its order.

constexpr int64_t BF16_STEP = 16;   // elements per transposition of eight rows
constexpr int     BF16_AHEAD = 3072; // bytes a row is asked for ahead of its use

// A row's sum s continued over its elements from i to n one by one, the
// elements after the last whole step of a wider bf16 form.
inline float bf16_finish(double s, const vexo_bf16_t * x, const vexo_bf16_t * y, int64_t i, int64_t n) {
    for (; i < n; ++i) {
        s += (double) (vexo_compute_bf16_to_fp32(x[i])*vexo_compute_bf16_to_fp32(y[i]));
    }
    return (float) s;
}

// 16 bf16 widened to floats in order.
VEXO_TARGET_AVX512 inline __m512 avx512_widen_bf16(const vexo_bf16_t * p) {
    const __m512i w = _mm512_cvtepu16_epi32(_mm256_loadu_si256((const __m256i *) p));
    return _mm512_castsi512_ps(_mm512_slli_epi32(w, 16));
}

// Elements i..i+15 of eight rows, transposed: z[2k + h] holds elements
// 8h + k (low half) and 8h + k + 4 (high half), each as the eight rows in
// lane order.
VEXO_TARGET_AVX512 inline void avx512_transpose_bf16(const vexo_bf16_t * const * xs, int64_t i, __m512 * z) {
    __m512 u[8];
    for (int p = 0; p < 4; ++p) {
        const __m512 a = avx512_widen_bf16(xs[2*p + 0] + i);
        const __m512 b = avx512_widen_bf16(xs[2*p + 1] + i);
        u[2*p + 0] = _mm512_unpacklo_ps(a, b); // per lane L: a[4L], b[4L], a[4L+1], b[4L+1]
        u[2*p + 1] = _mm512_unpackhi_ps(a, b); // a[4L+2], b[4L+2], a[4L+3], b[4L+3]
    }
    __m512 v[2][4]; // v[q][k], lane L: rows 4q..4q+3 of element 4L + k
    for (int q = 0; q < 2; ++q) {
        const __m512d lo0 = _mm512_castps_pd(u[4*q + 0]), lo1 = _mm512_castps_pd(u[4*q + 2]);
        const __m512d hi0 = _mm512_castps_pd(u[4*q + 1]), hi1 = _mm512_castps_pd(u[4*q + 3]);
        v[q][0] = _mm512_castpd_ps(_mm512_unpacklo_pd(lo0, lo1));
        v[q][1] = _mm512_castpd_ps(_mm512_unpackhi_pd(lo0, lo1));
        v[q][2] = _mm512_castpd_ps(_mm512_unpacklo_pd(hi0, hi1));
        v[q][3] = _mm512_castpd_ps(_mm512_unpackhi_pd(hi0, hi1));
    }
    const __m512i first  = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
    const __m512i second = _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
    for (int k = 0; k < 4; ++k) {
        z[2*k + 0] = _mm512_permutex2var_ps(v[0][k], first, v[1][k]);  // elements k, k + 4
        z[2*k + 1] = _mm512_permutex2var_ps(v[0][k], second, v[1][k]); // elements k + 8, k + 12
    }
}

// Element e of the transposed step: the eight rows as eight floats.
VEXO_TARGET_AVX512 inline __m256 avx512_bf16_element(const __m512 * z, int e) {
    const __m512 r = z[2*(e % 4) + e/8];
    return (e/4) % 2 == 0 ? _mm512_castps512_ps256(r)
                          : _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(r), 1));
}

// The sixteen elements of a step added in order to the sums of eight rows
// against one widened column segment y.
VEXO_TARGET_AVX512 inline __m512d avx512_bf16_add_step(__m512d acc, const __m512 * z, const float * y) {
#pragma GCC unroll 16
    for (int e = 0; e < BF16_STEP; ++e) {
        const __m256 p = _mm256_mul_ps(avx512_bf16_element(z, e), _mm256_set1_ps(y[e]));
        acc = _mm512_add_pd(acc, _mm512_cvtps_pd(p));
    }
    return acc;
}

VEXO_TARGET_AVX512 void avx512_block_bf16(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc) {
    const int64_t nv = n & ~(BF16_STEP - 1);
    // the rows in groups of eight; a last partial group fills its unused
    // lanes with its first row, whose sums are dropped
    const int ngroups = (nr + 7)/8;
    const vexo_bf16_t * xs[2][8];
    for (int g = 0; g < ngroups; ++g) {
        for (int k = 0; k < 8; ++k) {
            const int r = 8*g + k < nr ? 8*g + k : 8*g;
            xs[g][k] = (const vexo_bf16_t *) row_at(x, bx, r);
        }
    }
    __m512d acc[2][BLK];
    for (int g = 0; g < ngroups; ++g) {
        for (int c = 0; c < nc; ++c) {
            acc[g][c] = _mm512_setzero_pd();
        }
    }
    // The groups one after the other, each over the whole length: eight rows
    // in flight keep the additions busy, and the rows read together stay few.
    // The columns are widened a segment at a time.
    alignas(64) float ybuf[BLK][SEG];
    for (int g = 0; g < ngroups; ++g) {
        for (int64_t k0 = 0; k0 < nv; k0 += SEG) {
            const int64_t len = nv - k0 < SEG ? nv - k0 : SEG;
            for (int c = 0; c < nc; ++c) {
                const vexo_bf16_t * y = (const vexo_bf16_t *) ys[c] + k0;
                for (int64_t i = 0; i < len; i += BF16_STEP) {
                    _mm512_store_ps(ybuf[c] + i, avx512_widen_bf16(y + i));
                }
            }
            for (int64_t i = 0; i < len; i += BF16_STEP) {
                if (i % 32 == 0) {
                    for (int k = 0; k < 8; ++k) {
                        _mm_prefetch((const char *) (xs[g][k] + k0 + i) + BF16_AHEAD, _MM_HINT_T0);
                    }
                }
                __m512 z[8];
                avx512_transpose_bf16(xs[g], k0 + i, z);
                for (int c = 0; c < nc; ++c) {
                    acc[g][c] = avx512_bf16_add_step(acc[g][c], z, ybuf[c] + i);
                }
            }
        }
    }
    // each row's sum, then its elements after the last step one by one
    alignas(64) double sums[8];
    for (int g = 0; g < ngroups; ++g) {
        for (int c = 0; c < nc; ++c) {
            _mm512_store_pd(sums, acc[g][c]);
            const vexo_bf16_t * y = (const vexo_bf16_t *) ys[c];
            for (int k = 0; k < 8 && 8*g + k < nr; ++k) {
                s[c*BLK + 8*g + k] = bf16_finish(sums[k], xs[g][k], y, nv, n);
            }
        }
    }
}

// ---- bf16 on AVX2 ----------------------------------------------------------------------

// As on AVX-512, each row's sequential double sum is a lane of its own: a
// 256-bit register holds the sums of four rows. A step of sixteen elements of
// four rows is widened by unpacks against zero, each 128-bit lane widening four
// of its own elements, and transposed within the lanes, so that register j
// holds element j of the four rows in its low lane and element 8 + j in its
// high lane. The products are the reference's single-precision ones, widened
// exactly and added in index order.

// Elements i..i+15 of four rows: t[j] holds element j (low lane) and 8 + j
// (high lane) of rows 0..3 in lane order.
VEXO_TARGET_AVX2 inline void avx2_transpose_bf16(const vexo_bf16_t * const * xs, int64_t i, __m256 * t) {
    __m256 w[2][4]; // w[0][r]: elements 0-3 | 8-11 of row r; w[1][r]: 4-7 | 12-15
    for (int r = 0; r < 4; ++r) {
        const __m256i v = _mm256_loadu_si256((const __m256i *) (xs[r] + i));
        w[0][r] = _mm256_castsi256_ps(_mm256_unpacklo_epi16(_mm256_setzero_si256(), v));
        w[1][r] = _mm256_castsi256_ps(_mm256_unpackhi_epi16(_mm256_setzero_si256(), v));
    }
    for (int h = 0; h < 2; ++h) {
        const __m256 u0 = _mm256_unpacklo_ps(w[h][0], w[h][1]); // rows 0, 1 of elements 0, 1 of the quarter
        const __m256 u1 = _mm256_unpackhi_ps(w[h][0], w[h][1]); // rows 0, 1 of elements 2, 3
        const __m256 u2 = _mm256_unpacklo_ps(w[h][2], w[h][3]); // rows 2, 3 of elements 0, 1
        const __m256 u3 = _mm256_unpackhi_ps(w[h][2], w[h][3]); // rows 2, 3 of elements 2, 3
        t[4*h + 0] = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(u0), _mm256_castps_pd(u2)));
        t[4*h + 1] = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(u0), _mm256_castps_pd(u2)));
        t[4*h + 2] = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(u1), _mm256_castps_pd(u3)));
        t[4*h + 3] = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(u1), _mm256_castps_pd(u3)));
    }
}

// The sixteen elements of a step added in order to the sums of four rows, the
// column's elements i..i+15 widened as ylo (0-3 | 8-11) and yhi (4-7 | 12-15):
// each product's column factor is one element of a lane spread over it.
VEXO_TARGET_AVX2 inline __m256d avx2_bf16_add_step(__m256d acc, const __m256 * t, __m256 ylo, __m256 yhi) {
    __m256 p[8];
    p[0] = _mm256_mul_ps(t[0], _mm256_permute_ps(ylo, 0x00));
    p[1] = _mm256_mul_ps(t[1], _mm256_permute_ps(ylo, 0x55));
    p[2] = _mm256_mul_ps(t[2], _mm256_permute_ps(ylo, 0xaa));
    p[3] = _mm256_mul_ps(t[3], _mm256_permute_ps(ylo, 0xff));
    p[4] = _mm256_mul_ps(t[4], _mm256_permute_ps(yhi, 0x00));
    p[5] = _mm256_mul_ps(t[5], _mm256_permute_ps(yhi, 0x55));
    p[6] = _mm256_mul_ps(t[6], _mm256_permute_ps(yhi, 0xaa));
    p[7] = _mm256_mul_ps(t[7], _mm256_permute_ps(yhi, 0xff));
    for (int j = 0; j < 8; ++j) {
        acc = _mm256_add_pd(acc, _mm256_cvtps_pd(_mm256_castps256_ps128(p[j])));
    }
    for (int j = 0; j < 8; ++j) {
        acc = _mm256_add_pd(acc, _mm256_cvtps_pd(_mm256_extractf128_ps(p[j], 1)));
    }
    return acc;
}

// G groups of four rows (one or two: eight rows in flight at most, so that the
// lines read together stay within a cache set's ways) against the columns, over
// the whole steps, a group at a time (the registers hold one group's step; the
// groups' sums are independent of each other); then each row's sum, and its
// elements after the last step one by one, into s. NC is the column count
// where it is known, so that one column's sums stay in registers, or 0.
template <int G, int NC>
VEXO_TARGET_AVX2 inline void avx2_bf16_groups(int n, float * s, const vexo_bf16_t * const (*xs)[4], size_t bx, int r0, int nr,
                                              const void * const * ys, int nc_given) {
    const int     nc = NC > 0 ? NC : nc_given;
    const int64_t nv = n & ~(BF16_STEP - 1);
    __m256d acc[G][NC > 0 ? NC : BLK];
    for (int g = 0; g < G; ++g) {
        for (int c = 0; c < nc; ++c) {
            acc[g][c] = _mm256_setzero_pd();
        }
    }
    for (int64_t i = 0; i < nv; i += BF16_STEP) {
        if (i % 32 == 0) {
            // past a row's end, the start of the row 4G rows on (the next call's or pass's)
            const int64_t ahead = i*(int64_t) sizeof(vexo_bf16_t) + BF16_AHEAD;
            const int64_t off = ahead < nv*(int64_t) sizeof(vexo_bf16_t) ? ahead
                                : ahead - nv*(int64_t) sizeof(vexo_bf16_t) + 4*G*(int64_t) bx;
            for (int g = 0; g < G; ++g) {
                for (int k = 0; k < 4; ++k) {
                    _mm_prefetch((const char *) xs[g][k] + off, _MM_HINT_T0);
                }
            }
        }
        for (int g = 0; g < G; ++g) {
            __m256 t[8];
            avx2_transpose_bf16(xs[g], i, t);
            for (int c = 0; c < nc; ++c) {
                const __m256i v = _mm256_loadu_si256((const __m256i *) ((const vexo_bf16_t *) ys[c] + i));
                const __m256 ylo = _mm256_castsi256_ps(_mm256_unpacklo_epi16(_mm256_setzero_si256(), v));
                const __m256 yhi = _mm256_castsi256_ps(_mm256_unpackhi_epi16(_mm256_setzero_si256(), v));
                acc[g][c] = avx2_bf16_add_step(acc[g][c], t, ylo, yhi);
            }
        }
    }
    alignas(32) double sums[4];
    for (int g = 0; g < G; ++g) {
        for (int c = 0; c < nc; ++c) {
            _mm256_store_pd(sums, acc[g][c]);
            const vexo_bf16_t * y = (const vexo_bf16_t *) ys[c];
            for (int k = 0; k < 4 && r0 + 4*g + k < nr; ++k) {
                s[c*BLK + r0 + 4*g + k] = bf16_finish(sums[k], xs[g][k], y, nv, n);
            }
        }
    }
}

template <int G>
VEXO_TARGET_AVX2 inline void avx2_bf16_groups_of(int n, float * s, const vexo_bf16_t * const (*xs)[4], size_t bx, int r0,
                                                 int nr, const void * const * ys, int nc) {
    if (nc == 1) {
        avx2_bf16_groups<G, 1>(n, s, xs, bx, r0, nr, ys, 1);
    } else {
        avx2_bf16_groups<G, 0>(n, s, xs, bx, r0, nr, ys, nc);
    }
}

VEXO_TARGET_AVX2 void avx2_block_bf16(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc) {
    // the rows in groups of four; a last partial group fills its unused lanes
    // with its first row, whose sums are dropped
    const int ngroups = (nr + 3)/4;
    const vexo_bf16_t * xs[BLK/4][4];
    for (int g = 0; g < ngroups; ++g) {
        for (int k = 0; k < 4; ++k) {
            const int r = 4*g + k < nr ? 4*g + k : 4*g;
            xs[g][k] = (const vexo_bf16_t *) row_at(x, bx, r);
        }
    }
    int g = 0;
    for (; g + 2 <= ngroups; g += 2) {
        avx2_bf16_groups_of<2>(n, s, xs + g, bx, 4*g, nr, ys, nc);
    }
    if (g < ngroups) {
        avx2_bf16_groups_of<1>(n, s, xs + g, bx, 4*g, nr, ys, nc);
    }
}

// ---- soft-max on AVX2 ------------------------------------------------------------------

// vexo_v_expf on eight lanes: the same operations on each lane, in the same
// order (ordered comparisons, so a NaN lane takes the common form and stays
// NaN), so each lane gives the four-lane form's bits.
VEXO_TARGET_AVX2 inline __m256 avx2_expf(__m256 x) {
    const __m256 r  = _mm256_set1_ps(12582912.0f);     // 1.5*2^23
    const __m256 z  = _mm256_add_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269502f)), r);
    const __m256 n  = _mm256_sub_ps(z, r);
    const __m256 b  = _mm256_add_ps(_mm256_add_ps(x, _mm256_mul_ps(n, _mm256_set1_ps(-0.693145752f))),
                                    _mm256_mul_ps(n, _mm256_set1_ps(-1.42860677e-06f)));
    const __m256i e = _mm256_slli_epi32(_mm256_castps_si256(z), 23);
    const __m256  k = _mm256_castsi256_ps(_mm256_add_epi32(e, _mm256_castps_si256(_mm256_set1_ps(1.0f))));
    const __m256 absn = _mm256_and_ps(n, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
    const __m256 c  = _mm256_cmp_ps(absn, _mm256_set1_ps(126.0f), _CMP_GT_OQ);
    const __m256 u  = _mm256_mul_ps(b, b);
    const __m256 j  = _mm256_add_ps(
        _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.00824739039f), b),
                                                                _mm256_set1_ps(0.0418997668f)),
                                                  u),
                                    _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.166683957f), b),
                                                  _mm256_set1_ps(0.499991268f))),
                      u),
        _mm256_mul_ps(_mm256_set1_ps(0.999999404f), b));
    const __m256 common = _mm256_add_ps(_mm256_mul_ps(j, k), k);
    if (!_mm256_movemask_ps(c)) {
        return common;
    }
    const __m256i g  = _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(n, _mm256_setzero_ps(), _CMP_LE_OQ)),
                                        _mm256_set1_epi32((int32_t) 0x82000000u));
    const __m256  s1 = _mm256_castsi256_ps(_mm256_add_epi32(g, _mm256_set1_epi32(0x7f000000)));
    const __m256  s2 = _mm256_castsi256_ps(_mm256_sub_epi32(e, g));
    const __m256  d  = _mm256_cmp_ps(absn, _mm256_set1_ps(192.0f), _CMP_GT_OQ);
    const __m256  far  = _mm256_mul_ps(s1, s1);
    const __m256  near = _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(s2, j), s2), s1);
    return _mm256_blendv_ps(common, _mm256_blendv_ps(near, far, d), c);
}

// vexo_vec_soft_max_f32 eight values at a time: the four-value partial sums
// (y[i+2] + y[i+3]) + (y[i] + y[i+1]) are formed in the lanes, then added to
// the double total one after the other; the values after the last eight
// take the reference kernel's steps on the same total.
VEXO_TARGET_AVX2 double avx2_soft_max(int n, float * y, const float * x, float max) {
    double sum = 0.0;
    int i = 0;
    const __m256 vmax = _mm256_set1_ps(max);
    for (; i + 8 <= n; i += 8) {
        const __m256 v = avx2_expf(_mm256_sub_ps(_mm256_loadu_ps(x + i), vmax));
        _mm256_storeu_ps(y + i, v);
        const __m256 pairs = _mm256_add_ps(v, _mm256_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1)));   // y0 + y1, y2 + y3
        const __m256 quads = _mm256_add_ps(_mm256_permute_ps(pairs, _MM_SHUFFLE(3, 3, 3, 2)), pairs); // (y2 + y3) + (y0 + y1)
        sum += (double) _mm256_cvtss_f32(quads);
        sum += (double) _mm_cvtss_f32(_mm256_extractf128_ps(quads, 1));
    }
    return vexo_vec_soft_max_f32_from(n, y, x, max, i, sum);
}

// ---- soft-max on AVX-512 ---------------------------------------------------------------

// vexo_v_expf on sixteen lanes: the same operations on each lane, in the same
// order, so each lane gives the four-lane form's bits.
VEXO_TARGET_AVX512 inline __m512 avx512_expf(__m512 x) {
    const __m512 r  = _mm512_set1_ps(12582912.0f);     // 1.5*2^23
    const __m512 z  = _mm512_add_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269502f)), r);
    const __m512 n  = _mm512_sub_ps(z, r);
    const __m512 b  = _mm512_add_ps(_mm512_add_ps(x, _mm512_mul_ps(n, _mm512_set1_ps(-0.693145752f))),
                                    _mm512_mul_ps(n, _mm512_set1_ps(-1.42860677e-06f)));
    const __m512i e = _mm512_slli_epi32(_mm512_castps_si512(z), 23);
    const __m512  k = _mm512_castsi512_ps(_mm512_add_epi32(e, _mm512_castps_si512(_mm512_set1_ps(1.0f))));
    const __m512 absn = _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(n), _mm512_set1_epi32(0x7fffffff)));
    const __mmask16 c = _mm512_cmp_ps_mask(absn, _mm512_set1_ps(126.0f), _CMP_GT_OQ);
    const __m512 u  = _mm512_mul_ps(b, b);
    const __m512 j  = _mm512_add_ps(
        _mm512_mul_ps(_mm512_add_ps(_mm512_mul_ps(_mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(0.00824739039f), b),
                                                                _mm512_set1_ps(0.0418997668f)),
                                                  u),
                                    _mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(0.166683957f), b),
                                                  _mm512_set1_ps(0.499991268f))),
                      u),
        _mm512_mul_ps(_mm512_set1_ps(0.999999404f), b));
    const __m512 common = _mm512_add_ps(_mm512_mul_ps(j, k), k);
    if (!c) {
        return common;
    }
    const __mmask16 le = _mm512_cmp_ps_mask(n, _mm512_setzero_ps(), _CMP_LE_OQ);
    const __m512i g  = _mm512_maskz_mov_epi32(le, _mm512_set1_epi32((int32_t) 0x82000000u));
    const __m512  s1 = _mm512_castsi512_ps(_mm512_add_epi32(g, _mm512_set1_epi32(0x7f000000)));
    const __m512  s2 = _mm512_castsi512_ps(_mm512_sub_epi32(e, g));
    const __mmask16 d = _mm512_cmp_ps_mask(absn, _mm512_set1_ps(192.0f), _CMP_GT_OQ);
    const __m512  far  = _mm512_mul_ps(s1, s1);
    const __m512  near = _mm512_mul_ps(_mm512_add_ps(_mm512_mul_ps(s2, j), s2), s1);
    const __m512  big  = _mm512_mask_blend_ps(d, near, far);
    return _mm512_mask_blend_ps(c, common, big);
}

// vexo_vec_soft_max_f32 sixteen values at a time: the four-value partial sums
// (y[i+2] + y[i+3]) + (y[i] + y[i+1]) are formed in the lanes, then added to
// the double total one after the other; the values after the last sixteen
// take the reference kernel's steps on the same total.
VEXO_TARGET_AVX512 double avx512_soft_max(int n, float * y, const float * x, float max) {
    double sum = 0.0;
    int i = 0;
    const __m512 vmax = _mm512_set1_ps(max);
    for (; i + 16 <= n; i += 16) {
        const __m512 v = avx512_expf(_mm512_sub_ps(_mm512_loadu_ps(x + i), vmax));
        _mm512_storeu_ps(y + i, v);
        const __m512 pairs = _mm512_add_ps(v, _mm512_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1)));   // y0 + y1, y2 + y3
        const __m512 quads = _mm512_add_ps(_mm512_permute_ps(pairs, _MM_SHUFFLE(3, 3, 3, 2)), pairs); // (y2 + y3) + (y0 + y1)
        alignas(64) float t[16];
        _mm512_store_ps(t, quads);
        sum += (double) t[0];
        sum += (double) t[4];
        sum += (double) t[8];
        sum += (double) t[12];
    }
    return vexo_vec_soft_max_f32_from(n, y, x, max, i, sum);
}

} // namespace

const struct vexo_vec_kernels vexo_vec_kernels_avx2 = {
    avx2_dot_f32, avx2_dot_f16, avx2_block_f32, avx2_block_f16, avx2_block_bf16, avx2_soft_max,
    &avx2_prepared_f32, &avx2_prepared_f16,
};

const struct vexo_vec_kernels vexo_vec_kernels_avx512 = {
    avx512_dot_f32, avx512_dot_f16, avx512_block_f32, avx512_block_f16, avx512_block_bf16, avx512_soft_max,
    nullptr,        nullptr,
};
