// The q4_0, q4_K and q6_K dot products on AVX2 and on AVX-512 (with its byte
// and word instructions), and q8_0's on AVX2 and on AVX-512 with its
// dot-product instructions, each function compiled for its
// instruction set alone; the rest of the engine stays on SSE3/SSSE3. Each
// also comes as a block form: against one column, q4_0's AVX-512 form and
// q8_0's two forms compute several rows at once; with several columns (a
// prompt) the block forms on AVX2, those of q4_0 and q8_0 with the
// dot-product instructions and those of q4_K and q6_K on AVX-512 compute
// every row against all of them. They give the SSSE3 kernels' bits:
//
// - the integer sums of a block are exact in both, so they are formed here
//   from 256-bit registers in whatever order is fastest;
// - the float steps are the reference's one for one: the same products of
//   the same widened scales, added into accumulators that hold the reference
//   lanes (q4_0: its four accumulators of four lanes as two registers of
//   eight, or one of sixteen; the K types: the eight lane sums S[0..7] as one
//   register), and the same final folds, never fused.
//
// pmaddubsw multiplies an unsigned byte by a signed one; every unsigned
// operand here is a code of at most 63, so no pair saturates, even for an
// activation byte of -128. Signed weight values (code minus offset) are
// formed as code*w - offset*w for the same reason.
#include "vexo-cpu-quants.h"

#include "vexo-impl.h"

// GCC 12 takes the undefined first operand inside some AVX-512 intrinsics
// for an uninitialised variable.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <stddef.h>
#include <string.h>

#define VEXO_TARGET_AVX2   __attribute__((target("avx2,f16c")))
#define VEXO_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx2,f16c")))
#define VEXO_TARGET_VNNI   __attribute__((target("avx512f,avx512bw,avx512vnni,avx2,f16c")))

namespace {

inline float fp16(vexo_half h) {
    return vexo_lookup_fp16_to_fp32(h);
}

VEXO_TARGET_AVX2 inline __m256i loadu256(const void * p) {
    return _mm256_loadu_si256((const __m256i *) p);
}

VEXO_TARGET_AVX2 inline __m128i loadu128(const void * p) {
    return _mm_loadu_si128((const __m128i *) p);
}

VEXO_TARGET_AVX2 inline int hsum_i32(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}

// The weights a few kilobytes ahead are asked for while these are used: in
// a product of one column the rows follow each other in memory, and on many
// threads the processor's own prefetching alone leaves the memory idle
// between a thread's requests. A prefetch never faults, past a row's end too.
constexpr int PREFETCH_AHEAD = 3072;

inline void prefetch_lines(const char * p, int bytes) {
    for (int l = 0; l < bytes; l += 64) {
        _mm_prefetch(p + l, _MM_HINT_T0);
    }
}

inline void prefetch_ahead(const void * p, int bytes) {
    prefetch_lines((const char *) p + PREFETCH_AHEAD, bytes);
}

// The forms of several rows against one column read R rows side by side, at
// byte off of each. Each row is asked for PREFETCH_AHEAD bytes ahead, as in
// the one-row form; past a row's end that point lies in the row R rows
// further on (the same row of the next group, which a product of one column
// reads next). Returns the distance from a row's start to that point.
inline size_t group_ahead(size_t off, size_t row_bytes, size_t bx, int R) {
    const size_t ahead = off + PREFETCH_AHEAD;
    return ahead < row_bytes ? ahead : ahead - row_bytes + (size_t) R * bx;
}

// The R rows of a group: x[r] at vx + r*bx.
template <int R, typename Block>
inline void rows_at(const char * vx, size_t bx, const Block ** x) {
    for (int r = 0; r < R; ++r) {
        x[r] = (const Block *) (vx + r * bx);
    }
}

// The block form over a kernel of several rows K (K::rows<R>: one result per
// row r < R of the rows at x + r*bx against the column y, into s[r]; K::one
// its one-row form): the rows of each column in groups of R, what is left in
// one group of R/2, R/4, ... 2, a last row by the one-row form. Every group
// size gives each row the one-row form's bits.
template <typename K, int R>
inline void rows_in_groups(int n, float * s, const char * x, size_t bx, int nr, const void * y) {
    int r = 0;
    for (; r + R <= nr; r += R) {
        K::template rows<R>(n, s + r, x + r * bx, bx, y);
    }
    if constexpr (R > 2) {
        rows_in_groups<K, R / 2>(n, s + r, x + r * bx, bx, nr - r, y);
    } else if (r < nr) {
        K::one(n, s + r, 0, x + r * bx, 0, y, 0, 1);
    }
}

template <typename K, int R>
void block_of_rows(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc) {
    for (int c = 0; c < nc; ++c) {
        rows_in_groups<K, R>(n, s + c * VEXO_VEC_DOT_BLOCK, (const char *) x, bx, nr, ys[c]);
    }
}

// ---- q4_0 ------------------------------------------------------------------------------

// The eight 32-bit lane sums of one block: lanes 0..3 are the reference's
// low-half lanes (four consecutive products of elements 0..15 each), lanes
// 4..7 its high-half lanes (elements 16..31).
VEXO_TARGET_AVX2 inline __m256i q4_0_lanes(const block_q4_0 & x, const block_q8_0 & y) {
    const __m128i q = _mm_loadu_si128((const __m128i *) x.qs);
    const __m128i m4 = _mm_set1_epi8(0x0F);
    const __m256i codes = _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(q, 4), m4), _mm_and_si128(q, m4));
    const __m256i w = loadu256(y.qs);
    const __m256i p = _mm256_sub_epi16(_mm256_maddubs_epi16(codes, w), _mm256_maddubs_epi16(_mm256_set1_epi8(8), w));
    return _mm256_madd_epi16(p, _mm256_set1_epi16(1));
}

// (lane0 + lane1) + (lane2 + lane3) of four floats.
inline float reduce4(const float * l) {
    return (l[0] + l[1]) + (l[2] + l[3]);
}

// The result from the four accumulators of four lanes a[0..15] (even low,
// even high, odd low, odd high), then an unpaired last block x (or none) by
// the tail formula.
VEXO_TARGET_AVX2 inline float q4_0_finish(const float * a, const block_q4_0 * x, const block_q8_0 * y) {
    float sum = (reduce4(a) + reduce4(a + 4)) + (reduce4(a + 8) + reduce4(a + 12));
    if (x != nullptr) {
        const int isum = hsum_i32(q4_0_lanes(*x, *y));
        sum += ((float) isum * fp16(x->d)) * fp16(y->d);
    }
    return sum;
}

// The eight half scales of blocks b[0..7] (q4_0 or q8_0) as floats, widened
// by F16C (exact: the conversion table's bits). A block is two bytes more
// than a multiple of 16 with its scale first, so scale j is word j of the
// 16 bytes at j*(sizeof(Block) - 2), all within the eight blocks: one load
// and seven blends gather them.
template <typename Block>
VEXO_TARGET_AVX2 inline __m256 scales8(const Block * b) {
    static_assert(sizeof(Block) % 16 == 2 && offsetof(Block, d) == 0, "scale j is word j of its 16 bytes");
    constexpr size_t S = sizeof(Block) - 2;
    const char * p = (const char *) b;
    __m128i h = loadu128(p);
    h = _mm_blend_epi16(h, loadu128(p + 1*S), 0x02);
    h = _mm_blend_epi16(h, loadu128(p + 2*S), 0x04);
    h = _mm_blend_epi16(h, loadu128(p + 3*S), 0x08);
    h = _mm_blend_epi16(h, loadu128(p + 4*S), 0x10);
    h = _mm_blend_epi16(h, loadu128(p + 5*S), 0x20);
    h = _mm_blend_epi16(h, loadu128(p + 6*S), 0x40);
    h = _mm_blend_epi16(h, loadu128(p + 7*S), 0x80);
    return _mm256_cvtph_ps(h);
}

// The same eight scales in the order of blocks 0, 2, 4, 6, 1, 3, 5, 7 (the
// even blocks', then the odd blocks'): word k of the 16 bytes 2k before the
// scale of its block, again all within the eight blocks.
template <typename Block>
VEXO_TARGET_AVX2 inline __m256 scales8_even_odd(const Block * b) {
    static_assert(sizeof(Block) >= 8 && offsetof(Block, d) == 0, "the scale of block 1 lies at least 8 bytes on");
    constexpr size_t S = sizeof(Block);
    const char * p = (const char *) b;
    __m128i h = loadu128(p);
    h = _mm_blend_epi16(h, loadu128(p + 2*S - 2), 0x02);
    h = _mm_blend_epi16(h, loadu128(p + 4*S - 4), 0x04);
    h = _mm_blend_epi16(h, loadu128(p + 6*S - 6), 0x08);
    h = _mm_blend_epi16(h, loadu128(p + 1*S - 8), 0x10);
    h = _mm_blend_epi16(h, loadu128(p + 3*S - 10), 0x20);
    h = _mm_blend_epi16(h, loadu128(p + 5*S - 12), 0x40);
    h = _mm_blend_epi16(h, loadu128(p + 7*S - 14), 0x80);
    return _mm256_cvtph_ps(h);
}

// The codes of a block: low nibbles (elements 0..15) in the low half, high
// nibbles (16..31) in the high half.
VEXO_TARGET_AVX2 inline __m256i q4_0_codes(const block_q4_0 & x) {
    const __m256i v = _mm256_broadcastsi128_si256(loadu128(x.qs));
    return _mm256_and_si256(_mm256_blend_epi32(v, _mm256_srli_epi16(v, 4), 0xF0), _mm256_set1_epi8(0x0F));
}

// The lanes of q4_0_lanes from the block's codes, the column's bytes w and
// their products with the offset 8, w8 = maddubs(8, w).
VEXO_TARGET_AVX2 inline __m256i q4_0_lanes_of(__m256i codes, __m256i w, __m256i w8) {
    return _mm256_madd_epi16(_mm256_sub_epi16(_mm256_maddubs_epi16(codes, w), w8), _mm256_set1_epi16(1));
}

// What the column gives every row for blocks B and B + 1 of a run of eight,
// with the halves of the two blocks regrouped: its low sixteen bytes of both
// blocks side by side, its high sixteen bytes of both, and their products
// with the offset 8.
struct q4_0_column_pair {
    __m256i wl, wh, wl8, wh8;
};

VEXO_TARGET_AVX2 inline q4_0_column_pair q4_0_column_pair_of(const block_q8_0 & ye, const block_q8_0 & yo) {
    const __m256i k8 = _mm256_set1_epi8(8);
    q4_0_column_pair w;
    w.wl = _mm256_loadu2_m128i((const __m128i *) yo.qs, (const __m128i *) ye.qs);
    w.wh = _mm256_loadu2_m128i((const __m128i *) (yo.qs + 16), (const __m128i *) (ye.qs + 16));
    w.wl8 = _mm256_maddubs_epi16(k8, w.wl);
    w.wh8 = _mm256_maddubs_epi16(k8, w.wh);
    return w;
}

// Blocks B and B + 1 of a run of eight at ib of the row x against the
// column's pair w: one register holds both blocks' low nibbles (elements
// 0..15 of each), the other both blocks' high nibbles. The lanes of P are the
// even block's low-half lanes and then the odd block's, those of Q the two
// blocks' high-half lanes: e and o with their halves exchanged, each lane
// adding the same terms in the same order. d holds the scale products of the
// run's even blocks in its low half and of its odd blocks in its high half,
// which one in-half shuffle spreads over the pair's two halves.
template <int B>
VEXO_TARGET_AVX2 inline void q4_0_row_pair(const block_q4_0 * x, int ib, const q4_0_column_pair & w, __m256 d, __m256 & P, __m256 & Q) {
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i v = _mm256_loadu2_m128i((const __m128i *) x[ib + B + 1].qs, (const __m128i *) x[ib + B].qs);
    const __m256i cl = _mm256_and_si256(v, m4);
    const __m256i ch = _mm256_and_si256(_mm256_srli_epi16(v, 4), m4);
    const __m256i ll = _mm256_madd_epi16(_mm256_sub_epi16(_mm256_maddubs_epi16(cl, w.wl), w.wl8), ones);
    const __m256i lh = _mm256_madd_epi16(_mm256_sub_epi16(_mm256_maddubs_epi16(ch, w.wh), w.wh8), ones);
    const __m256 dp = _mm256_permute_ps(d, (B / 2) * 0x55);
    P = _mm256_add_ps(P, _mm256_mul_ps(_mm256_cvtepi32_ps(ll), dp));
    Q = _mm256_add_ps(Q, _mm256_mul_ps(_mm256_cvtepi32_ps(lh), dp));
}

// q4_0 on AVX2, the row x (of nb blocks, the next row bx bytes on) against
// the column y: pairs of blocks, e holding the reference accumulators "even
// low" and "even high", o "odd low" and "odd high", each lane taking
// float(lane) * D of its block (over the runs of eight blocks in the
// exchanged layout P, Q); the sum of the four folded accumulators, then an
// unpaired last block by the tail formula. The column's pairs and scales of
// run k are pw[4k..4k+3] and pdy[k] when PREPARED (formed once for several
// rows), else formed here per run. The row's next weights are asked for
// ahead.
template <bool PREPARED>
VEXO_TARGET_AVX2 inline float q4_0_row_avx2(int nb, const block_q4_0 * x, size_t bx, const block_q8_0 * y,
                                            const q4_0_column_pair * pw, const __m256 * pdy) {
    const size_t row_bytes = (size_t) nb * sizeof(block_q4_0);
    __m256 P = _mm256_setzero_ps(), Q = _mm256_setzero_ps();
    int ib = 0;
    for (int k = 0; ib + 8 <= nb; ib += 8, ++k) {
        q4_0_column_pair own[4];
        const q4_0_column_pair * w = pw + 4 * k;
        __m256 dy;
        if (PREPARED) {
            dy = pdy[k];
        } else {
            for (int j = 0; j < 4; ++j) {
                own[j] = q4_0_column_pair_of(y[ib + 2 * j], y[ib + 2 * j + 1]);
            }
            w = own;
            dy = scales8_even_odd(y + ib);
        }
        prefetch_lines((const char *) x + group_ahead((size_t) ib * sizeof(block_q4_0), row_bytes, bx, 1), 8 * (int) sizeof(block_q4_0));
        const __m256 d = _mm256_mul_ps(scales8_even_odd(x + ib), dy);
        q4_0_row_pair<0>(x, ib, w[0], d, P, Q);
        q4_0_row_pair<2>(x, ib, w[1], d, P, Q);
        q4_0_row_pair<4>(x, ib, w[2], d, P, Q);
        q4_0_row_pair<6>(x, ib, w[3], d, P, Q);
    }
    __m256 e = _mm256_permute2f128_ps(P, Q, 0x20);
    __m256 o = _mm256_permute2f128_ps(P, Q, 0x31);
    for (; ib + 1 < nb; ib += 2) {
        const __m256 de = _mm256_set1_ps(fp16(x[ib].d) * fp16(y[ib].d));
        const __m256 dO = _mm256_set1_ps(fp16(x[ib + 1].d) * fp16(y[ib + 1].d));
        e = _mm256_add_ps(e, _mm256_mul_ps(_mm256_cvtepi32_ps(q4_0_lanes(x[ib], y[ib])), de));
        o = _mm256_add_ps(o, _mm256_mul_ps(_mm256_cvtepi32_ps(q4_0_lanes(x[ib + 1], y[ib + 1])), dO));
    }
    float a[16];
    _mm256_storeu_ps(a, e);
    _mm256_storeu_ps(a + 8, o);
    return q4_0_finish(a, ib < nb ? x + ib : nullptr, y + ib);
}

// Runs of eight blocks of a column the one-column form prepares at most: a
// column of 16384 elements, 33 KiB on the stack.
constexpr int Q4_0_PREPARED_RUNS = 64;

// q4_0 on AVX2, nr rows against one column, one row after the other: the
// column's pairs and scales are formed once for all rows. A longer column
// forms them per row.
VEXO_TARGET_AVX2 void q4_0_q8_0_one_column_avx2(int n, float * s, const char * vx, size_t bx, int nr, const void * vy) {
    const int nb = n / QK8_0;
    const int nrun = nb / 8;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    if (nrun > Q4_0_PREPARED_RUNS) {
        for (int r = 0; r < nr; ++r) {
            s[r] = q4_0_row_avx2<false>(nb, (const block_q4_0 *) (vx + r * bx), bx, y, nullptr, nullptr);
        }
        return;
    }
    q4_0_column_pair w[Q4_0_PREPARED_RUNS * 4];
    __m256 dy[Q4_0_PREPARED_RUNS];
    for (int k = 0; k < nrun; ++k) {
        dy[k] = scales8_even_odd(y + 8 * k);
        for (int j = 0; j < 4; ++j) {
            w[4 * k + j] = q4_0_column_pair_of(y[8 * k + 2 * j], y[8 * k + 2 * j + 1]);
        }
    }
    for (int r = 0; r < nr; ++r) {
        s[r] = q4_0_row_avx2<true>(nb, (const block_q4_0 *) (vx + r * bx), bx, y, w, dy);
    }
}

// q4_0 on AVX2, one row.
VEXO_TARGET_AVX2 void q4_0_q8_0_avx2(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    *s = q4_0_row_avx2<false>(n / QK8_0, (const block_q4_0 *) vx, 0, (const block_q8_0 *) vy, nullptr, nullptr);
}

// What a run of blocks of a column gives every row: its bytes, their
// products with the offset 8 and its scales.
template <int RUN>
struct q4_0_run_of_column {
    __m256i w[RUN];
    __m256i k8[RUN]; // maddubs(8, w)
    alignas(32) float d[RUN];
};

// The first len blocks of a run (len even) of one row's codes against C
// columns, each pair's accumulators e (even blocks) and o (odd) in acc[c].
template <int RUN, int C>
VEXO_TARGET_AVX2 inline void q4_0_columns_run(const __m256i * codes, const float * dx, const q4_0_run_of_column<RUN> * col,
                                              __m256 (*acc)[2], int len) {
    alignas(32) float dd[C][RUN];
    __m256 e[C], o[C];
    for (int c = 0; c < C; ++c) {
        for (int b = 0; b < RUN; b += 8) {
            _mm256_store_ps(dd[c] + b, _mm256_mul_ps(_mm256_loadu_ps(dx + b), _mm256_load_ps(col[c].d + b)));
        }
        e[c] = acc[c][0];
        o[c] = acc[c][1];
    }
    for (int b = 0; b < len; b += 2) {
        for (int c = 0; c < C; ++c) {
            const __m256i le = q4_0_lanes_of(codes[b], col[c].w[b], col[c].k8[b]);
            const __m256i lo = q4_0_lanes_of(codes[b + 1], col[c].w[b + 1], col[c].k8[b + 1]);
            e[c] = _mm256_add_ps(e[c], _mm256_mul_ps(_mm256_cvtepi32_ps(le), _mm256_set1_ps(dd[c][b])));
            o[c] = _mm256_add_ps(o[c], _mm256_mul_ps(_mm256_cvtepi32_ps(lo), _mm256_set1_ps(dd[c][b + 1])));
        }
    }
    for (int c = 0; c < C; ++c) {
        acc[c][0] = e[c];
        acc[c][1] = o[c];
    }
}

// q4_0 on AVX2, up to 16 rows against 2 to 16 columns: per run of blocks a
// column's bytes, its products with the offset 8 and its scales are formed
// once for all rows, a row's codes and scales once for all columns; each
// pair keeps the one-row form's accumulators e and o and takes its steps,
// two columns side by side.
VEXO_TARGET_AVX2 void q4_0_q8_0_columns_avx2(int n, float * s, const char * vx, size_t bx, int nr, const void * const * ys, int nc) {
    constexpr int BLK = VEXO_VEC_DOT_BLOCK;
    constexpr int RUN = 8; // blocks per run, even: block b of a run goes to e when b is even
    const int nb = n / QK8_0;
    const int npaired = nb & ~1; // an odd last block goes by the tail formula
    const block_q8_0 * y[BLK];
    for (int c = 0; c < nc; ++c) {
        y[c] = (const block_q8_0 *) ys[c];
    }
    __m256 acc[BLK][BLK][2]; // [row][column]: e and o
    for (int r = 0; r < nr; ++r) {
        for (int c = 0; c < nc; ++c) {
            acc[r][c][0] = acc[r][c][1] = _mm256_setzero_ps();
        }
    }
    q4_0_run_of_column<RUN> col[BLK];
    const __m256i k8 = _mm256_set1_epi8(8);
    for (int ib = 0; ib < npaired; ib += RUN) {
        const int len = npaired - ib < RUN ? npaired - ib : RUN;
        for (int c = 0; c < nc; ++c) {
            for (int b = 0; b < RUN; ++b) {
                // blocks past the run's end are the last one again, never added
                const block_q8_0 & yb = y[c][ib + (b < len ? b : len - 1)];
                col[c].w[b] = loadu256(yb.qs);
                col[c].k8[b] = _mm256_maddubs_epi16(k8, col[c].w[b]);
                col[c].d[b] = fp16(yb.d);
            }
        }
        for (int r = 0; r < nr; ++r) {
            const block_q4_0 * x = (const block_q4_0 *) (vx + r * bx) + ib;
            prefetch_ahead(x, len * (int) sizeof(block_q4_0));
            __m256i codes[RUN];
            float dx[RUN];
            for (int b = 0; b < RUN; ++b) {
                const block_q4_0 & xb = x[b < len ? b : len - 1];
                codes[b] = q4_0_codes(xb);
                dx[b] = fp16(xb.d);
            }
            int c = 0;
            if (len == RUN) {
                for (; c + 2 <= nc; c += 2) {
                    q4_0_columns_run<RUN, 2>(codes, dx, col + c, acc[r] + c, RUN);
                }
            }
            for (; c < nc; ++c) {
                q4_0_columns_run<RUN, 1>(codes, dx, col + c, acc[r] + c, len);
            }
        }
    }
    for (int r = 0; r < nr; ++r) {
        const block_q4_0 * x = (const block_q4_0 *) (vx + r * bx);
        for (int c = 0; c < nc; ++c) {
            float a[16];
            _mm256_storeu_ps(a, acc[r][c][0]);
            _mm256_storeu_ps(a + 8, acc[r][c][1]);
            s[c * BLK + r] = q4_0_finish(a, npaired < nb ? x + npaired : nullptr, y[c] + npaired);
        }
    }
}

// ---- q8_0 ------------------------------------------------------------------------------
//
// The integer totals of a run of blocks at once (exact, in any order), their
// t_i = (d_x*d_y)*float(isum_i) in the lanes, the scales widened by F16C
// (see pair_halves), then added to sum in block order as in the reference;
// the last blocks one at a time as there.

// The term (d_x*d_y)*float(isum) of one block, for the blocks after the last run.
VEXO_TARGET_AVX2 inline float q8_0_term(const block_q8_0 & x, const block_q8_0 & y) {
    const __m256i x0 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) x.qs));
    const __m256i x1 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) (x.qs + 16)));
    const __m256i y0 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) y.qs));
    const __m256i y1 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) (y.qs + 16)));
    const int isum = hsum_i32(_mm256_add_epi32(_mm256_madd_epi16(x0, y0), _mm256_madd_epi16(x1, y1)));
    return (fp16(x.d) * fp16(y.d)) * (float) isum;
}

// The R rows' terms of a run, tv[r][0..N-1], added to their sums in block
// order, the rows' chains side by side; then, after the last run (at ib),
// each row's last blocks one at a time.
template <int R, int N>
inline void q8_0_add_run(float * sum, const float (*tv)[N]) {
    for (int j = 0; j < N; ++j) {
        for (int r = 0; r < R; ++r) {
            sum[r] += tv[r][j];
        }
    }
}

template <int R>
VEXO_TARGET_AVX2 inline void q8_0_finish_rows(float * s, float * sum, const block_q8_0 * const * x, const block_q8_0 * y, int ib, int nb) {
    for (int r = 0; r < R; ++r) {
        for (int jb = ib; jb < nb; ++jb) {
            sum[r] += q8_0_term(x[r][jb], y[jb]);
        }
        s[r] = sum[r];
    }
}

// Eight blocks of the column widened to 16 bits: w[2j] and w[2j + 1] the halves of block j.
VEXO_TARGET_AVX2 inline void q8_0_column8(const block_q8_0 * y, __m256i * w) {
    for (int j = 0; j < 8; ++j) {
        w[2 * j] = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) y[j].qs));
        w[2 * j + 1] = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) (y[j].qs + 16)));
    }
}

// The totals of the eight registers p[j] of 32-bit products, block j in lane j.
VEXO_TARGET_AVX2 inline __m256i q8_0_fold8(const __m256i * p) {
    // per 128-bit half: totals of blocks 0..3 and of 4..7, then the halves added
    const __m256i h0 = _mm256_hadd_epi32(_mm256_hadd_epi32(p[0], p[1]), _mm256_hadd_epi32(p[2], p[3]));
    const __m256i h1 = _mm256_hadd_epi32(_mm256_hadd_epi32(p[4], p[5]), _mm256_hadd_epi32(p[6], p[7]));
    return _mm256_add_epi32(_mm256_permute2x128_si256(h0, h1, 0x20), _mm256_permute2x128_si256(h0, h1, 0x31));
}

// The integer totals of eight blocks of a row against the column's, both
// widened (q8_0_column8), block j in lane j.
VEXO_TARGET_AVX2 inline __m256i q8_0_totals8(const __m256i * xw, const __m256i * w) {
    __m256i p[8];
    for (int j = 0; j < 8; ++j) {
        p[j] = _mm256_add_epi32(_mm256_madd_epi16(xw[2 * j], w[2 * j]), _mm256_madd_epi16(xw[2 * j + 1], w[2 * j + 1]));
    }
    return q8_0_fold8(p);
}

// q8_0 on AVX2, the row x (of nb blocks, the next row bx bytes on) against
// the column y, a run of eight blocks a step. The column's widened bytes and
// scales of run k are pw[16k..16k+15] and pdy[k] when PREPARED (formed once
// for several rows, whose row then asks for its next weights ahead), else
// formed here per run.
template <bool PREPARED>
VEXO_TARGET_AVX2 inline float q8_0_row_avx2(int nb, const block_q8_0 * x, size_t bx, const block_q8_0 * y, const __m256i * pw,
                                            const __m256 * pdy) {
    const size_t row_bytes = (size_t) nb * sizeof(block_q8_0);
    float sum = 0.0f;
    int ib = 0;
    for (int k = 0; ib + 8 <= nb; ib += 8, ++k) {
        __m256i own[16];
        const __m256i * w = pw + 16 * k;
        __m256 dy;
        if (PREPARED) {
            prefetch_lines((const char *) x + group_ahead((size_t) ib * sizeof(block_q8_0), row_bytes, bx, 1), 8 * (int) sizeof(block_q8_0));
            dy = pdy[k];
        } else {
            q8_0_column8(y + ib, own);
            w = own;
            dy = scales8(y + ib);
        }
        __m256i xw[16];
        q8_0_column8(x + ib, xw);
        float tv[1][8];
        _mm256_storeu_ps(tv[0], _mm256_mul_ps(_mm256_mul_ps(scales8(x + ib), dy), _mm256_cvtepi32_ps(q8_0_totals8(xw, w))));
        q8_0_add_run<1, 8>(&sum, tv);
    }
    float out;
    q8_0_finish_rows<1>(&out, &sum, &x, y, ib, nb);
    return out;
}

// Runs of eight blocks of a column the one-column form prepares at most: a
// column of 16384 elements, 34 KiB on the stack.
constexpr int Q8_0_PREPARED_RUNS = 64;

// q8_0 on AVX2, nr rows against one column, one row after the other: the
// column's widened bytes and scales are formed once for all rows. A longer
// column forms them per row.
VEXO_TARGET_AVX2 void q8_0_q8_0_one_column_avx2(int n, float * s, const char * vx, size_t bx, int nr, const void * vy) {
    const int nb = n / QK8_0;
    const int nrun = nb / 8;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    if (nrun > Q8_0_PREPARED_RUNS) {
        for (int r = 0; r < nr; ++r) {
            s[r] = q8_0_row_avx2<false>(nb, (const block_q8_0 *) (vx + r * bx), bx, y, nullptr, nullptr);
        }
        return;
    }
    __m256i w[Q8_0_PREPARED_RUNS * 16];
    __m256 dy[Q8_0_PREPARED_RUNS];
    for (int k = 0; k < nrun; ++k) {
        q8_0_column8(y + 8 * k, w + 16 * k);
        dy[k] = scales8(y + 8 * k);
    }
    for (int r = 0; r < nr; ++r) {
        s[r] = q8_0_row_avx2<true>(nb, (const block_q8_0 *) (vx + r * bx), bx, y, w, dy);
    }
}

// q8_0 on AVX2, runs of eight blocks.
VEXO_TARGET_AVX2 void q8_0_q8_0_avx2(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    *s = q8_0_row_avx2<false>(n / QK8_0, (const block_q8_0 *) vx, 0, (const block_q8_0 *) vy, nullptr, nullptr);
}

// The totals of q8_0_totals8 for two columns w0 and w1 (either null: its
// totals are not formed), the row's widened blocks read once for both.
VEXO_TARGET_AVX2 inline void q8_0_totals8x2(const __m256i * xw, const __m256i * w0, const __m256i * w1, __m256i * tot) {
    if (w0 == nullptr || w1 == nullptr) {
        tot[0] = w0 != nullptr ? q8_0_totals8(xw, w0) : _mm256_setzero_si256();
        tot[1] = w1 != nullptr ? q8_0_totals8(xw, w1) : _mm256_setzero_si256();
        return;
    }
    __m256i p[8], q[8];
    for (int j = 0; j < 8; ++j) {
        const __m256i x0 = xw[2 * j], x1 = xw[2 * j + 1];
        p[j] = _mm256_add_epi32(_mm256_madd_epi16(x0, w0[2 * j]), _mm256_madd_epi16(x1, w0[2 * j + 1]));
        q[j] = _mm256_add_epi32(_mm256_madd_epi16(x0, w1[2 * j]), _mm256_madd_epi16(x1, w1[2 * j + 1]));
    }
    tot[0] = q8_0_fold8(p);
    tot[1] = q8_0_fold8(q);
}

// t[j] becomes the register of lanes i of t[0..7]: an 8 x 8 transposition.
VEXO_TARGET_AVX2 inline void transpose8(__m256 * t) {
    __m256 u[8], v[8];
    for (int j = 0; j < 8; j += 2) {
        u[j] = _mm256_unpacklo_ps(t[j], t[j + 1]);
        u[j + 1] = _mm256_unpackhi_ps(t[j], t[j + 1]);
    }
    for (int j = 0; j < 8; j += 4) {
        v[j] = _mm256_shuffle_ps(u[j], u[j + 2], 0x44);
        v[j + 1] = _mm256_shuffle_ps(u[j], u[j + 2], 0xEE);
        v[j + 2] = _mm256_shuffle_ps(u[j + 1], u[j + 3], 0x44);
        v[j + 3] = _mm256_shuffle_ps(u[j + 1], u[j + 3], 0xEE);
    }
    for (int j = 0; j < 4; ++j) {
        t[j] = _mm256_permute2f128_ps(v[j], v[j + 4], 0x20);
        t[j + 4] = _mm256_permute2f128_ps(v[j], v[j + 4], 0x31);
    }
}

// q8_0 on AVX2, up to 16 rows against 2 to 16 columns: per run of eight
// blocks a column's widened bytes and scales are formed once for all rows,
// a row's once for all columns. A row's sums are two registers with the
// columns in their lanes: each run's terms of eight columns (one register
// per column, the blocks in its lanes) are transposed so that each block's
// terms of the eight columns are one register, added in block order (the
// same additions per pair as the one-row form's).
VEXO_TARGET_AVX2 void q8_0_q8_0_columns_avx2(int n, float * s, const char * vx, size_t bx, int nr, const void * const * ys, int nc) {
    constexpr int BLK = VEXO_VEC_DOT_BLOCK;
    const int nb = n / QK8_0;
    const int ngroups = (nc + 7) / 8;
    const block_q8_0 * y[BLK];
    for (int c = 0; c < nc; ++c) {
        y[c] = (const block_q8_0 *) ys[c];
    }
    __m256 sum[BLK][2]; // [row][columns 0..7, 8..15]
    for (int r = 0; r < nr; ++r) {
        sum[r][0] = sum[r][1] = _mm256_setzero_ps();
    }
    struct run_of_column {
        __m256i w[16];
        __m256  d;
    };
    run_of_column col[BLK];
    int ib = 0;
    for (; ib + 8 <= nb; ib += 8) {
        for (int c = 0; c < nc; ++c) {
            q8_0_column8(y[c] + ib, col[c].w);
            col[c].d = scales8(y[c] + ib);
        }
        for (int r = 0; r < nr; ++r) {
            const block_q8_0 * x = (const block_q8_0 *) (vx + r * bx) + ib;
            prefetch_ahead(x, 8 * (int) sizeof(block_q8_0));
            __m256i xw[16];
            q8_0_column8(x, xw);
            const __m256 dx = scales8(x);
            for (int g = 0; g < ngroups; ++g) {
                __m256 t[8];
                for (int j = 0; j < 8; j += 2) {
                    // two columns at once, each widened block of the row read once for both
                    const int c = 8 * g + j;
                    const __m256i z = _mm256_setzero_si256();
                    __m256i tot[2];
                    q8_0_totals8x2(xw, c < nc ? col[c].w : nullptr, c + 1 < nc ? col[c + 1].w : nullptr, tot);
                    t[j] = c < nc ? _mm256_mul_ps(_mm256_mul_ps(dx, col[c].d), _mm256_cvtepi32_ps(tot[0])) : _mm256_castsi256_ps(z);
                    t[j + 1] = c + 1 < nc ? _mm256_mul_ps(_mm256_mul_ps(dx, col[c + 1].d), _mm256_cvtepi32_ps(tot[1])) : _mm256_castsi256_ps(z);
                }
                transpose8(t);
                for (int j = 0; j < 8; ++j) {
                    sum[r][g] = _mm256_add_ps(sum[r][g], t[j]);
                }
            }
        }
    }
    for (int r = 0; r < nr; ++r) {
        alignas(32) float lanes[BLK];
        _mm256_store_ps(lanes, sum[r][0]);
        _mm256_store_ps(lanes + 8, sum[r][1]);
        const block_q8_0 * x[1] = { (const block_q8_0 *) (vx + r * bx) };
        for (int c = 0; c < nc; ++c) {
            q8_0_finish_rows<1>(s + c * BLK + r, &lanes[c], x, y[c], ib, nb);
        }
    }
}

// ---- the K types: eight lanes of positions p = l (mod 8) -----------------------------------

// Puts byte i + 8 next to byte i in each 16-byte half: 16-bit result i of
// pmaddubsw over two such operands then holds positions i and i + 8 of that
// half, both of lane i.
VEXO_TARGET_AVX2 inline __m256i lane_pairs() {
    return _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15,
                            0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
}

VEXO_TARGET_AVX2 inline __m256i shuffled(const void * p) {
    return _mm256_shuffle_epi8(loadu256(p), lane_pairs());
}

// Two registers of 16-bit lane sums a and b (word i of each 128-bit half is
// lane i % 8) under their scales: sc holds, per 128-bit half, the pair (scale
// of a's half, scale of b's half) in every 32-bit word. The products go to
// the 32-bit lanes 0..3 (lo) and 4..7 (hi) of both halves.
VEXO_TARGET_AVX2 inline void add_scaled(__m256i a, __m256i b, __m256i sc, __m256i & lo, __m256i & hi) {
    lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), sc));
    hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), sc));
}

// The eight lane sums from the halves of lo and hi, as floats.
VEXO_TARGET_AVX2 inline __m256 lane_totals(__m256i lo, __m256i hi) {
    const __m256i l = _mm256_add_epi32(_mm256_permute2x128_si256(lo, hi, 0x20), _mm256_permute2x128_si256(lo, hi, 0x31));
    return _mm256_cvtepi32_ps(l);
}

// (((m + S0) + S1) ...) + S7.
VEXO_TARGET_AVX2 inline float fold_lanes(float m, __m256 S) {
    float l[8];
    _mm256_storeu_ps(l, S);
    float r = m;
    for (int i = 0; i < 8; ++i) {
        r += l[i];
    }
    return r;
}

inline uint32_t read_u32(const uint8_t * p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// The eight 6-bit sub-block scales of a q4_K super-block as bytes 0..7 (the
// codes of get_scale_min_k4, four at a time from the three words of the
// field), after the term of its minimums went into M: M -= (dmin * d_y) *
// sumi, with sumi the sum of bsums[j] * min of sub-block j / 2.
VEXO_TARGET_AVX2 inline __m128i q4_K_scales(const block_q4_K & x, const block_q8_K & y, float & M) {
    const uint32_t u0 = read_u32(x.scales), u1 = read_u32(x.scales + 4), u2 = read_u32(x.scales + 8);
    const uint32_t sc_lo = u0 & 0x3f3f3f3fu;
    const uint32_t sc_hi = (u2 & 0x0f0f0f0fu) | (((u0 >> 6) & 0x03030303u) << 4);
    const uint32_t mc_lo = u1 & 0x3f3f3f3fu;
    const uint32_t mc_hi = ((u2 >> 4) & 0x0f0f0f0fu) | (((u1 >> 6) & 0x03030303u) << 4);
    const __m128i mc = _mm_setr_epi32((int) mc_lo, (int) mc_hi, 0, 0);
    const __m256i mins = _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(mc, mc)); // each minimum twice: one per bsum
    const int sumi = hsum_i32(_mm256_madd_epi16(loadu256(y.bsums), mins));
    M -= (fp16(x.dmin) * y.d) * (float) sumi;
    return _mm_setr_epi32((int) sc_lo, (int) sc_hi, 0, 0);
}

// q4_K: 8 sub-blocks of 32, 4-bit codes, 6-bit scales and minimums.
VEXO_TARGET_AVX2 void q4_K_q8_K_avx2(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK_K;
    const block_q4_K * x = (const block_q4_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    __m256 S = _mm256_setzero_ps();
    float M = 0.0f;
    for (int ib = 0; ib < nb; ++ib) {
        prefetch_ahead(x + ib, (int) sizeof(block_q4_K));
        const __m128i sc8 = q4_K_scales(x[ib], y[ib], M);

        // 32-bit word c: the scales of sub-blocks 2c and 2c + 1 as 16-bit values
        alignas(32) int32_t pairs[8];
        _mm256_store_si256((__m256i *) pairs, _mm256_cvtepu8_epi16(sc8));

        __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
        for (int c = 0; c < 4; ++c) {
            // low nibbles: sub-block 2c (elements 64c .. 64c + 31), high: 2c + 1
            const __m256i q = shuffled(x[ib].qs + 32 * c);
            const __m256i a = _mm256_and_si256(q, m4);
            const __m256i b = _mm256_and_si256(_mm256_srli_epi16(q, 4), m4);
            const int8_t * w = y[ib].qs + 64 * c;
            add_scaled(_mm256_maddubs_epi16(a, shuffled(w)), _mm256_maddubs_epi16(b, shuffled(w + 32)),
                       _mm256_set1_epi32(pairs[c]), lo, hi);
        }
        S = _mm256_add_ps(S, _mm256_mul_ps(_mm256_set1_ps(fp16(x[ib].d) * y[ib].d), lane_totals(lo, hi)));
    }
    *s = fold_lanes(M, S);
}

// The codes of the four runs g = 0..3 of a q6_K half (elements 128h + 32g
// ..) from its bytes ql[0..31] (qa), ql[32..63] (qb) and qh[0..31] (qv), in
// the order they are loaded in: the low nibbles of qa, of qb, then their high
// nibbles, each with its two high bits from qv.
VEXO_TARGET_AVX2 inline void q6_K_codes(__m256i qa, __m256i qb, __m256i qv, __m256i * code) {
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    const __m256i h0 = _mm256_set1_epi8(0x03), h1 = _mm256_set1_epi8(0x0C);
    const __m256i h2 = _mm256_set1_epi8(0x30), h3 = _mm256_set1_epi8((char) 0xC0);
    code[0] = _mm256_or_si256(_mm256_and_si256(qa, m4), _mm256_slli_epi16(_mm256_and_si256(qv, h0), 4));
    code[1] = _mm256_or_si256(_mm256_and_si256(qb, m4), _mm256_slli_epi16(_mm256_and_si256(qv, h1), 2));
    code[2] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(qa, 4), m4), _mm256_and_si256(qv, h2));
    code[3] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(qb, 4), m4), _mm256_srli_epi16(_mm256_and_si256(qv, h3), 2));
}

// q6_K: 16 sub-blocks of 16, 6-bit codes minus 32, signed 8-bit scales.
VEXO_TARGET_AVX2 void q6_K_q8_K_avx2(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK_K;
    const block_q6_K * x = (const block_q6_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const __m256i k32 = _mm256_set1_epi8(32);
    // words s0 s2 s1 s3 s4 s6 s5 s7 in each half: 32-bit word 2k holds the
    // scales (4k, 4k + 2) of the half's eight, word 2k + 1 (4k + 1, 4k + 3)
    const __m256i order = _mm256_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15,
                                           0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15);
    __m256 S = _mm256_setzero_ps();
    for (int ib = 0; ib < nb; ++ib) {
        prefetch_ahead(x + ib, (int) sizeof(block_q6_K));
        const __m256i sc16 = _mm256_shuffle_epi8(_mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) x[ib].scales)), order);
        __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
        for (int h = 0; h < 2; ++h) {
            const uint8_t * ql = x[ib].ql + 64 * h;
            // the low 16 elements of run g are sub-block 8h + 2g, the high 16 sub-block 8h + 2g + 1
            __m256i code[4];
            q6_K_codes(shuffled(ql), shuffled(ql + 32), shuffled(x[ib].qh + 32 * h), code);
            const int8_t * w = y[ib].qs + 128 * h;
            __m256i L[4];
            for (int g = 0; g < 4; ++g) {
                const __m256i wg = shuffled(w + 32 * g);
                L[g] = _mm256_sub_epi16(_mm256_maddubs_epi16(code[g], wg), _mm256_maddubs_epi16(k32, wg));
            }
            // runs g and g + 1: sub-blocks a and a + 2 in the low halves, a + 1 and a + 3 in the high
            for (int k = 0; k < 2; ++k) {
                const int j = 4 * h + 2 * k;
                const __m256i sc = _mm256_permutevar8x32_epi32(sc16, _mm256_setr_epi32(j, j, j, j, j + 1, j + 1, j + 1, j + 1));
                add_scaled(L[2 * k], L[2 * k + 1], sc, lo, hi);
            }
        }
        S = _mm256_add_ps(S, _mm256_mul_ps(_mm256_set1_ps(fp16(x[ib].d) * y[ib].d), lane_totals(lo, hi)));
    }
    *s = fold_lanes(0.0f, S);
}

// ---- the K types against several columns on AVX2 ---------------------------------------
//
// In a product of many columns (a prompt) a block of rows meets up to 16
// columns. There every row's codes and scales (and q4_K's minimums) are
// unpacked once per super-block for all the columns, and every column's
// bytes are put in order once for all the rows. The order lets the scales
// enter by madd alone: 32-bit word i of 128-bit half h of a register holds
// two positions t, t + 8 of lane l = 4h + i of two sub-blocks a and b as the
// bytes (a_t, a_t+8, b_t, b_t+8); maddubs gives the two sub-blocks' products
// of the lane as two words, which madd multiplies by their two scales, so a
// register's 32-bit words are the lanes 0..7 in order. Eight registers make
// a super-block, and the lane totals are the same integers as the one-row
// form's (exact in any order). The float steps are the one-row form's: per
// super-block and pair the lanes take (d_x*d_y)*float(lane) (q4_K's M
// (dmin_x*d_y)*float(sumi), eight columns in the lanes of one register), and
// each pair ends with fold_lanes. The AVX-512 form below is the same with
// four registers of four quarters.

// Within a half of 16 positions, the bytes (l, l + 8, l, l + 8) of words
// i = 0..3, l = 4h + i (the first 32 bytes; all 64 serve the AVX-512 form).
alignas(64) constexpr int8_t KCOL_ORDER[64] = {
    0, 8, 0, 8, 1, 9, 1, 9, 2, 10, 2, 10, 3, 11, 3, 11,
    4, 12, 4, 12, 5, 13, 5, 13, 6, 14, 6, 14, 7, 15, 7, 15,
    0, 8, 0, 8, 1, 9, 1, 9, 2, 10, 2, 10, 3, 11, 3, 11,
    4, 12, 4, 12, 5, 13, 5, 13, 6, 14, 6, 14, 7, 15, 7, 15,
};

// The 16 positions of a in order, twice: (a_t, a_t+8, a_t, a_t+8) in each word.
VEXO_TARGET_AVX2 inline __m256i kcol2_twice(__m128i a, __m256i order) {
    return _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(a), order);
}

// The register of positions 0..15 of sub-blocks a and b (16 bytes each).
VEXO_TARGET_AVX2 inline __m256i kcol2_pair(__m128i a, __m128i b, __m256i order) {
    return _mm256_blend_epi16(kcol2_twice(a, order), kcol2_twice(b, order), 0xAA);
}

// What a super-block of the columns gives every row: the bytes of its eight
// registers in order (w), d_y of columns 0..7 and 8..15, and per type: q4_K
// the sums of the activation sums of each sub-block (bsums[2j] + bsums[2j +
// 1]) as words (j = 2k, 2k + 1) in 32-bit lane c of bs[c / 8][k]; q6_K the
// words maddubs(32, w) of its offsets. Lanes of absent columns are 0.
struct kcol2_columns {
    __m256i w[VEXO_VEC_DOT_BLOCK][8];
    __m256i k32[VEXO_VEC_DOT_BLOCK][8];
    __m256  d[2];
    __m256i bs[2][4];
};

struct kcol2_row {
    __m256i codes[8];
    int32_t scales[8]; // the pair of 16-bit scales of register m
};

// q4_K: register m = 2k + j holds positions 16j .. 16j + 15 of sub-blocks 2k
// (low nibbles of qs[32k ..]) and 2k + 1 (high nibbles), under one pair of scales.
struct q4_K_kcols2 {
    using Block = block_q4_K;

    VEXO_TARGET_AVX2 static void column(const block_q8_K & b, int c, __m256i order, kcol2_columns & col, int32_t (*pairs)[4]) {
        for (int m = 0; m < 8; ++m) {
            const int8_t * a = b.qs + 64 * (m >> 1) + 16 * (m & 1);
            col.w[c][m] = kcol2_pair(loadu128(a), loadu128(a + 32), order);
        }
        // the sums of 16 fit 16 bits, and so do those of 32 (at most 32*128)
        _mm_store_si128((__m128i *) pairs[c], _mm_hadd_epi16(loadu128(b.bsums), loadu128(b.bsums + 8)));
    }

    VEXO_TARGET_AVX2 static void columns_done(kcol2_columns & col, const int32_t (*pairs)[4]) {
        const __m256i idx = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
        for (int g = 0; g < 2; ++g) {
            for (int k = 0; k < 4; ++k) {
                col.bs[g][k] = _mm256_i32gather_epi32(&pairs[8 * g][0], _mm256_add_epi32(idx, _mm256_set1_epi32(k)), 4);
            }
        }
    }

    // The row's codes and scales; the term of its minimums goes into M (the columns in its lanes).
    VEXO_TARGET_AVX2 static void unpack(const block_q4_K & x, const kcol2_columns & col, __m256i order, kcol2_row & row, __m256 * M) {
        const uint32_t u0 = read_u32(x.scales), u1 = read_u32(x.scales + 4), u2 = read_u32(x.scales + 8);
        const uint32_t sc4[2] = { u0 & 0x3f3f3f3fu, (u2 & 0x0f0f0f0fu) | (((u0 >> 6) & 0x03030303u) << 4) };
        const uint32_t mc4[2] = { u1 & 0x3f3f3f3fu, ((u2 >> 4) & 0x0f0f0f0fu) | (((u1 >> 6) & 0x03030303u) << 4) };
        uint8_t sc[8], mc[8];
        memcpy(sc, sc4, sizeof(sc));
        memcpy(mc, mc4, sizeof(mc));

        const __m256 dmin = _mm256_set1_ps(fp16(x.dmin));
        for (int g = 0; g < 2; ++g) {
            __m256i sumi = _mm256_setzero_si256();
            for (int k = 0; k < 4; ++k) {
                const __m256i m = _mm256_set1_epi32((int) (mc[2 * k] | (uint32_t) mc[2 * k + 1] << 16));
                sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(col.bs[g][k], m));
            }
            M[g] = _mm256_sub_ps(M[g], _mm256_mul_ps(_mm256_mul_ps(dmin, col.d[g]), _mm256_cvtepi32_ps(sumi)));
        }

        const __m256i m4 = _mm256_set1_epi8(0x0F);
        for (int m = 0; m < 8; ++m) {
            const int k = m >> 1;
            const __m256i v = kcol2_twice(loadu128(x.qs + 32 * k + 16 * (m & 1)), order);
            // the second word of every 32-bit word holds sub-block 2k + 1: its high nibbles
            row.codes[m] = _mm256_and_si256(_mm256_blend_epi16(v, _mm256_srli_epi16(v, 4), 0xAA), m4);
            row.scales[m] = (int32_t) (sc[2 * k] | (uint32_t) sc[2 * k + 1] << 16);
        }
    }

    VEXO_TARGET_AVX2 static __m256i pair(const kcol2_row & row, const kcol2_columns & col, int c) {
        __m256i sum = _mm256_madd_epi16(_mm256_maddubs_epi16(row.codes[0], col.w[c][0]), _mm256_set1_epi32(row.scales[0]));
        for (int m = 1; m < 8; ++m) {
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_maddubs_epi16(row.codes[m], col.w[c][m]), _mm256_set1_epi32(row.scales[m])));
        }
        return sum;
    }

    VEXO_TARGET_AVX2 static void one(int n, float * s, const void * x, const void * y) { q4_K_q8_K_avx2(n, s, 0, x, 0, y, 0, 1); }
};

// q6_K: register m is the run of elements 32m .. 32m + 31 (sub-blocks 2m and
// 2m + 1); the codes minus 32 as code*w - 32*w, the column's 32*w formed once.
struct q6_K_kcols2 {
    using Block = block_q6_K;

    VEXO_TARGET_AVX2 static void column(const block_q8_K & b, int c, __m256i order, kcol2_columns & col, int32_t (*)[4]) {
        const __m256i k32 = _mm256_set1_epi8(32);
        for (int m = 0; m < 8; ++m) {
            col.w[c][m] = kcol2_pair(loadu128(b.qs + 32 * m), loadu128(b.qs + 32 * m + 16), order);
            col.k32[c][m] = _mm256_maddubs_epi16(k32, col.w[c][m]);
        }
    }

    VEXO_TARGET_AVX2 static void columns_done(kcol2_columns &, const int32_t (*)[4]) {}

    VEXO_TARGET_AVX2 static void unpack(const block_q6_K & x, const kcol2_columns &, __m256i order, kcol2_row & row, __m256 *) {
        for (int h = 0; h < 2; ++h) {
            // the codes of runs 4h + g in element order
            __m256i code[4];
            q6_K_codes(loadu256(x.ql + 64 * h), loadu256(x.ql + 64 * h + 32), loadu256(x.qh + 32 * h), code);
            for (int g = 0; g < 4; ++g) {
                const int m = 4 * h + g;
                row.codes[m] = kcol2_pair(_mm256_castsi256_si128(code[g]), _mm256_extracti128_si256(code[g], 1), order);
                row.scales[m] = (int32_t) ((uint16_t) (int16_t) x.scales[2 * m] | (uint32_t) (uint16_t) (int16_t) x.scales[2 * m + 1] << 16);
            }
        }
    }

    VEXO_TARGET_AVX2 static __m256i pair(const kcol2_row & row, const kcol2_columns & col, int c) {
        __m256i sum = _mm256_setzero_si256();
        for (int m = 0; m < 8; ++m) {
            const __m256i p = _mm256_sub_epi16(_mm256_maddubs_epi16(row.codes[m], col.w[c][m]), col.k32[c][m]);
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(p, _mm256_set1_epi32(row.scales[m])));
        }
        return sum;
    }

    VEXO_TARGET_AVX2 static void one(int n, float * s, const void * x, const void * y) { q6_K_q8_K_avx2(n, s, 0, x, 0, y, 0, 1); }
};

// Up to 16 rows of a K type against 2 to 16 q8_K columns; each pair gets the
// one-row form's bits.
template <typename K>
VEXO_TARGET_AVX2 void k_columns_avx2(int n, float * s, const char * vx, size_t bx, int nr, const void * const * ys, int nc) {
    constexpr int BLK = VEXO_VEC_DOT_BLOCK;
    const int nb = n / QK_K;
    const __m256i order = _mm256_load_si256((const __m256i *) KCOL_ORDER);
    const block_q8_K * y[BLK];
    for (int c = 0; c < nc; ++c) {
        y[c] = (const block_q8_K *) ys[c];
    }
    __m256 S[BLK][BLK]; // [row][column]
    __m256 M[BLK][2];   // q4_K's minimum terms, the columns of a row in the lanes of two registers
    for (int r = 0; r < nr; ++r) {
        for (int c = 0; c < nc; ++c) {
            S[r][c] = _mm256_setzero_ps();
        }
        M[r][0] = M[r][1] = _mm256_setzero_ps();
    }
    kcol2_columns col;
    for (int ib = 0; ib < nb; ++ib) {
        alignas(32) float   d[BLK] = {};
        alignas(32) int32_t pairs[BLK][4] = {};
        for (int c = 0; c < nc; ++c) {
            K::column(y[c][ib], c, order, col, pairs);
            d[c] = y[c][ib].d;
        }
        K::columns_done(col, pairs);
        col.d[0] = _mm256_load_ps(d);
        col.d[1] = _mm256_load_ps(d + 8);
        for (int r = 0; r < nr; ++r) {
            const typename K::Block & x = ((const typename K::Block *) (vx + r * bx))[ib];
            prefetch_ahead(&x, (int) sizeof(x));
            kcol2_row row;
            K::unpack(x, col, order, row, M[r]);
            const __m256 dx = _mm256_set1_ps(fp16(x.d));
            alignas(32) float dd[BLK];
            _mm256_store_ps(dd, _mm256_mul_ps(dx, col.d[0]));
            _mm256_store_ps(dd + 8, _mm256_mul_ps(dx, col.d[1]));
            for (int c = 0; c < nc; ++c) {
                S[r][c] = _mm256_add_ps(S[r][c], _mm256_mul_ps(_mm256_set1_ps(dd[c]), _mm256_cvtepi32_ps(K::pair(row, col, c))));
            }
        }
    }
    for (int r = 0; r < nr; ++r) {
        alignas(32) float m[BLK];
        _mm256_store_ps(m, M[r][0]);
        _mm256_store_ps(m + 8, M[r][1]);
        for (int c = 0; c < nc; ++c) {
            s[c * BLK + r] = fold_lanes(m[c], S[r][c]);
        }
    }
}

// The block form of a K type (K: its traits on one instruction set): one
// column (generation) row by row through the one-row form, several through
// that instruction set's form of all columns.
template <typename K, void (*columns)(int, float *, const char *, size_t, int, const void * const *, int)>
void k_block(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc) {
    if (nc == 1) {
        for (int r = 0; r < nr; ++r) {
            K::one(n, s + r, (const char *) x + r * bx, ys[0]);
        }
        return;
    }
    columns(n, s, (const char *) x, bx, nr, ys, nc);
}

// ---- AVX-512 ---------------------------------------------------------------------------

VEXO_TARGET_AVX512 inline __m512i loadu512(const void * p) {
    return _mm512_loadu_si512(p);
}

// Two 256-bit halves as one register: a low, b high.
VEXO_TARGET_AVX512 inline __m512i join(__m256i a, __m256i b) {
    return _mm512_inserti64x4(_mm512_castsi256_si512(a), b, 1);
}

VEXO_TARGET_AVX512 inline __m512 join_ps(__m256 a, __m256 b) {
    return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(a)), _mm256_castps_pd(b), 1));
}

// The scales of blocks b[0] and b[1] as floats, b[0]'s in the low half, by
// F16C rather than the widening table, which costs two dependent loads per
// scale in the forms of several rows. The conversion gives the table's float
// for every half but one kind: a signalling NaN comes out quieted. Every such
// scale is multiplied at once, and the product of a signalling NaN is that
// NaN quieted, so the products - all the kernels use of a scale - are the
// same bits either way. (halves16 rests on the same argument.)
template <typename Block>
VEXO_TARGET_AVX512 inline __m512 pair_halves(const Block * b) {
    uint16_t h0, h1;
    memcpy(&h0, &b[0].d, sizeof(h0));
    memcpy(&h1, &b[1].d, sizeof(h1));
    return _mm512_cvtph_ps(_mm256_set_m128i(_mm_set1_epi16((short) h1), _mm_set1_epi16((short) h0)));
}

template <typename Block>
VEXO_TARGET_AVX512 inline int half_bits(const Block * b) {
    uint16_t h;
    memcpy(&h, &b->d, sizeof(h));
    return h;
}

// The scales of the sixteen blocks b[0..15] as floats, b[j]'s in lane j, by
// F16C as in pair_halves; the halves are gathered into a register lane by
// lane, since a wide load of sixteen narrow stores would wait for them.
template <typename Block>
VEXO_TARGET_AVX512 inline __m512 halves16(const Block * b) {
    __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
    lo = _mm_insert_epi16(lo, half_bits(b + 0), 0);
    lo = _mm_insert_epi16(lo, half_bits(b + 1), 1);
    lo = _mm_insert_epi16(lo, half_bits(b + 2), 2);
    lo = _mm_insert_epi16(lo, half_bits(b + 3), 3);
    lo = _mm_insert_epi16(lo, half_bits(b + 4), 4);
    lo = _mm_insert_epi16(lo, half_bits(b + 5), 5);
    lo = _mm_insert_epi16(lo, half_bits(b + 6), 6);
    lo = _mm_insert_epi16(lo, half_bits(b + 7), 7);
    hi = _mm_insert_epi16(hi, half_bits(b + 8), 0);
    hi = _mm_insert_epi16(hi, half_bits(b + 9), 1);
    hi = _mm_insert_epi16(hi, half_bits(b + 10), 2);
    hi = _mm_insert_epi16(hi, half_bits(b + 11), 3);
    hi = _mm_insert_epi16(hi, half_bits(b + 12), 4);
    hi = _mm_insert_epi16(hi, half_bits(b + 13), 5);
    hi = _mm_insert_epi16(hi, half_bits(b + 14), 6);
    hi = _mm_insert_epi16(hi, half_bits(b + 15), 7);
    return _mm512_cvtph_ps(_mm256_set_m128i(hi, lo));
}

// Lanes 0..7 of the result take lane 2j of d, lanes 8..15 lane 2j + 1: the
// scales of the pair of blocks 2j, 2j + 1 as pair_halves lays them out.
VEXO_TARGET_AVX512 inline __m512 pair_of(__m512 d, int j) {
    const __m512i idx = _mm512_set_epi32(2 * j + 1, 2 * j + 1, 2 * j + 1, 2 * j + 1, 2 * j + 1, 2 * j + 1, 2 * j + 1, 2 * j + 1,
                                         2 * j, 2 * j, 2 * j, 2 * j, 2 * j, 2 * j, 2 * j, 2 * j);
    return _mm512_permutexvar_ps(idx, d);
}

// The codes of the q4_0 blocks b[0] and b[1] as quarters: the low nibbles of
// b[0], its high nibbles, then b[1]'s.
VEXO_TARGET_AVX512 inline __m512i q4_0_pair_codes(const block_q4_0 * b) {
    // each block's bytes in two quarters by broadcast loads, b[1]'s taking
    // the upper half, the odd quarters shifted to their high nibbles
    const __m512i b0 = _mm512_broadcast_i32x4(_mm_loadu_si128((const __m128i *) b[0].qs));
    const __m512i b1 = _mm512_broadcast_i32x4(_mm_loadu_si128((const __m128i *) b[1].qs));
    const __m512i q = _mm512_mask_mov_epi32(b0, 0xFF00, b1);
    return _mm512_and_si512(_mm512_mask_srli_epi16(q, 0xFF00FF00u, q, 4), _mm512_set1_epi8(0x0F));
}

// q4_0, a pair of blocks per step: one register holds the four reference
// accumulators as quarters (even low, even high, odd low, odd high).
VEXO_TARGET_AVX512 void q4_0_q8_0_avx512(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK8_0;
    const block_q4_0 * x = (const block_q4_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const __m512i k8 = _mm512_set1_epi8(8), one = _mm512_set1_epi16(1);
    __m512 acc = _mm512_setzero_ps();
    int ib = 0;
    for (; ib + 1 < nb; ib += 2) {
        prefetch_ahead(x + ib, 2 * (int) sizeof(block_q4_0));
        const __m512i w = join(loadu256(y[ib].qs), loadu256(y[ib + 1].qs));
        const __m512i p = _mm512_sub_epi16(_mm512_maddubs_epi16(q4_0_pair_codes(x + ib), w), _mm512_maddubs_epi16(k8, w));
        const __m512 d = join_ps(_mm256_set1_ps(fp16(x[ib].d) * fp16(y[ib].d)),
                                 _mm256_set1_ps(fp16(x[ib + 1].d) * fp16(y[ib + 1].d)));
        acc = _mm512_add_ps(acc, _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_madd_epi16(p, one)), d));
    }
    float a[16];
    _mm512_storeu_ps(a, acc);
    *s = q4_0_finish(a, ib < nb ? x + ib : nullptr, y + ib);
}

// q4_0, R rows against one column: per pair of blocks the column's bytes,
// its part 8*w of the signed products and its scales are formed once, and
// each row's accumulator takes the one-row form's steps, so each row gets
// its bits. The products of the scales are those of the one-row form, two
// lanes at a time. Runs of sixteen blocks form the products of their scales
// at once (q4_0_scales16) and spread them per pair; the pairs after the last
// run and an unpaired last block follow (q4_0_rows_finish). The form with
// the dot-product instructions shares both.
template <int R>
VEXO_TARGET_AVX512 inline void q4_0_scales16(const block_q4_0 * const * x, int ib, const block_q8_0 * y, __m512 * d16) {
    const __m512 dy16 = halves16(y + ib);
    for (int r = 0; r < R; ++r) {
        d16[r] = _mm512_mul_ps(halves16(x[r] + ib), dy16);
    }
}

template <int R>
VEXO_TARGET_AVX512 inline void q4_0_rows_finish(int nb, int ib, float * s, const block_q4_0 * const * x, size_t bx,
                                                const block_q8_0 * y, __m512 * acc) {
    const size_t row_bytes = (size_t) nb * sizeof(block_q4_0);
    const __m512i k8 = _mm512_set1_epi8(8), one = _mm512_set1_epi16(1);
    for (; ib + 1 < nb; ib += 2) {
        const size_t ahead = group_ahead((size_t) ib * sizeof(block_q4_0), row_bytes, bx, R);
        const __m512i w = join(loadu256(y[ib].qs), loadu256(y[ib + 1].qs));
        const __m512i w8 = _mm512_maddubs_epi16(k8, w);
        const __m512 dy = pair_halves(y + ib);
        for (int r = 0; r < R; ++r) {
            prefetch_lines((const char *) x[r] + ahead, 2 * (int) sizeof(block_q4_0));
            const __m512i p = _mm512_sub_epi16(_mm512_maddubs_epi16(q4_0_pair_codes(x[r] + ib), w), w8);
            const __m512 d = _mm512_mul_ps(pair_halves(x[r] + ib), dy);
            acc[r] = _mm512_add_ps(acc[r], _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_madd_epi16(p, one)), d));
        }
    }
    for (int r = 0; r < R; ++r) {
        float a[16];
        _mm512_storeu_ps(a, acc[r]);
        s[r] = q4_0_finish(a, ib < nb ? x[r] + ib : nullptr, y + ib);
    }
}

template <int R>
VEXO_TARGET_AVX512 void q4_0_q8_0_rows_avx512(int n, float * s, const char * vx, size_t bx, const void * vy) {
    const int nb = n / QK8_0;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const block_q4_0 * x[R];
    rows_at<R>(vx, bx, x);
    const size_t row_bytes = (size_t) nb * sizeof(block_q4_0);
    const __m512i k8 = _mm512_set1_epi8(8), one = _mm512_set1_epi16(1);
    __m512 acc[R];
    for (int r = 0; r < R; ++r) {
        acc[r] = _mm512_setzero_ps();
    }
    int ib = 0;
    for (; ib + 16 <= nb; ib += 16) {
        __m512 d16[R];
        q4_0_scales16<R>(x, ib, y, d16);
        for (int j = 0; j < 8; ++j) {
            const int b = ib + 2 * j;
            const size_t ahead = group_ahead((size_t) b * sizeof(block_q4_0), row_bytes, bx, R);
            const __m512i w = join(loadu256(y[b].qs), loadu256(y[b + 1].qs));
            const __m512i w8 = _mm512_maddubs_epi16(k8, w);
            for (int r = 0; r < R; ++r) {
                prefetch_lines((const char *) x[r] + ahead, 2 * (int) sizeof(block_q4_0));
                const __m512i p = _mm512_sub_epi16(_mm512_maddubs_epi16(q4_0_pair_codes(x[r] + b), w), w8);
                acc[r] = _mm512_add_ps(acc[r], _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_madd_epi16(p, one)), pair_of(d16[r], j)));
            }
        }
    }
    q4_0_rows_finish<R>(nb, ib, s, x, bx, y, acc);
}

VEXO_TARGET_AVX512 inline __m512i lane_pairs512() {
    return _mm512_broadcast_i32x4(_mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15));
}

VEXO_TARGET_AVX512 inline __m512i shuffled512(const void * p) {
    return _mm512_shuffle_epi8(loadu512(p), lane_pairs512());
}

// As add_scaled, per 128-bit quarter.
VEXO_TARGET_AVX512 inline void add_scaled512(__m512i a, __m512i b, __m512i sc, __m512i & lo, __m512i & hi) {
    lo = _mm512_add_epi32(lo, _mm512_madd_epi16(_mm512_unpacklo_epi16(a, b), sc));
    hi = _mm512_add_epi32(hi, _mm512_madd_epi16(_mm512_unpackhi_epi16(a, b), sc));
}

// The eight lane sums from the quarters of lo (lanes 0..3) and hi (4..7).
VEXO_TARGET_AVX512 inline __m256 lane_totals512(__m512i lo, __m512i hi) {
    const __m256i l = _mm256_add_epi32(_mm512_castsi512_si256(lo), _mm512_extracti64x4_epi64(lo, 1));
    const __m256i h = _mm256_add_epi32(_mm512_castsi512_si256(hi), _mm512_extracti64x4_epi64(hi, 1));
    return lane_totals(l, h);
}

// 32-bit word i of w broadcast to quarter i.
VEXO_TARGET_AVX512 inline __m512i quarters_of(__m128i w) {
    return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3), _mm512_castsi128_si512(w));
}

VEXO_TARGET_AVX512 void q4_K_q8_K_avx512(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK_K;
    const block_q4_K * x = (const block_q4_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    __m256 S = _mm256_setzero_ps();
    float M = 0.0f;
    for (int ib = 0; ib < nb; ++ib) {
        prefetch_ahead(x + ib, (int) sizeof(block_q4_K));
        const __m128i sc8 = q4_K_scales(x[ib], y[ib], M);

        // scales as words sc0 sc2 sc1 sc3 sc4 sc6 sc5 sc7: 32-bit word k is
        // the pair of quarter k of chunks (0, 1), then (2, 3) for k = 2, 3
        const __m128i sc16 = _mm_cvtepu8_epi16(sc8);
        const __m128i sw = _mm_shuffle_epi8(sc16, _mm_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15));
        // quarters 0, 1 (sub-block 2c) take the first word of the pair, 2, 3 (2c + 1) the second
        const __m512i sc01 = quarters_of(_mm_shuffle_epi32(sw, _MM_SHUFFLE(1, 1, 0, 0)));
        const __m512i sc23 = quarters_of(_mm_shuffle_epi32(sw, _MM_SHUFFLE(3, 3, 2, 2)));

        __m512i P[4];
        for (int c = 0; c < 4; ++c) {
            // quarters: sub-block 2c (two halves of 16), then 2c + 1
            const __m256i q = shuffled(x[ib].qs + 32 * c);
            const __m512i codes = join(_mm256_and_si256(q, m4), _mm256_and_si256(_mm256_srli_epi16(q, 4), m4));
            P[c] = _mm512_maddubs_epi16(codes, shuffled512(y[ib].qs + 64 * c));
        }
        __m512i lo = _mm512_setzero_si512(), hi = _mm512_setzero_si512();
        add_scaled512(P[0], P[1], sc01, lo, hi);
        add_scaled512(P[2], P[3], sc23, lo, hi);
        S = _mm256_add_ps(S, _mm256_mul_ps(_mm256_set1_ps(fp16(x[ib].d) * y[ib].d), lane_totals512(lo, hi)));
    }
    *s = fold_lanes(M, S);
}

// ---- the K types against several columns ----------------------------------------------
//
// In a product of many columns (a prompt) a block of rows meets up to 16
// columns. There every row's codes, scales (and q4_K's minimums) are unpacked
// once per super-block for all the columns, and every column's bytes are put
// in order once for all the rows. The order lets the scales enter by madd
// alone: 32-bit word k of 128-bit quarter q holds two positions t, t + 8 of
// lane l = 4*(q & 1) + k of two sub-blocks a and b as the bytes (a_t, a_t+8,
// b_t, b_t+8); maddubs gives the two sub-blocks' products of the lane as two
// words, which madd multiplies by their two scales. Quarters 0 and 2 then
// hold lanes 0..3, quarters 1 and 3 lanes 4..7, and the lane totals of a
// super-block are the same integers as the one-row form's (exact in any
// order). The float steps are the one-row form's: per super-block and pair
// the lanes take (d_x*d_y)*float(lane) (q4_K's M (dmin_x*d_y)*float(sumi),
// sixteen columns in the lanes of one register), and each pair ends with
// fold_lanes.

// KCOL_ORDER (above) gives, within a quarter of 16 positions, the bytes (l,
// l + 8, l, l + 8) of words k = 0..3, l = 4*(q & 1) + k.

// The bytes of z in that order, where quarter q of the result takes its a
// bytes from quarter A_q of z and its b bytes from quarter B_q (A and B:
// the immediates of shuffle_i64x2 that put them in place).
template <int A, int B>
VEXO_TARGET_AVX512 inline __m512i kcol_order(__m512i z, __m512i order) {
    const __m512i a = _mm512_shuffle_i64x2(z, z, A);
    const __m512i b = _mm512_shuffle_i64x2(z, z, B);
    return _mm512_mask_shuffle_epi8(_mm512_shuffle_epi8(a, order), (__mmask64) 0xCCCCCCCCCCCCCCCCull, b, order);
}

// The eight lane totals of one pair from the 32-bit sums of its registers.
VEXO_TARGET_AVX512 inline __m256 kcol_lanes(__m512i d) {
    return _mm256_cvtepi32_ps(_mm256_add_epi32(_mm512_castsi512_si256(d), _mm512_extracti64x4_epi64(d, 1)));
}

VEXO_TARGET_AVX512 void q6_K_q8_K_avx512(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK_K;
    const block_q6_K * x = (const block_q6_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const __m512i m4 = _mm512_set1_epi8(0x0F), m3 = _mm512_set1_epi8(0x03), k32 = _mm512_set1_epi8(32);
    __m256 S = _mm256_setzero_ps();
    for (int ib = 0; ib < nb; ++ib) {
        prefetch_ahead(x + ib, (int) sizeof(block_q6_K));
        const __m128i s8 = _mm_loadu_si128((const __m128i *) x[ib].scales);
        __m512i lo = _mm512_setzero_si512(), hi = _mm512_setzero_si512();
        for (int h = 0; h < 2; ++h) {
            // ql[0..31] (runs 0 and 2) and ql[32..63] (runs 1 and 3); the high bits of qh
            // for runs 0 and 1 at bits 0..1 of each half, then for runs 2 and 3
            const __m512i ql = shuffled512(x[ib].ql + 64 * h);
            const __m256i qv = shuffled(x[ib].qh + 32 * h);
            const __m512i hb01 = _mm512_slli_epi16(_mm512_and_si512(join(qv, _mm256_srli_epi16(qv, 2)), m3), 4);
            const __m512i hb23 = _mm512_slli_epi16(_mm512_and_si512(join(_mm256_srli_epi16(qv, 4), _mm256_srli_epi16(qv, 6)), m3), 4);
            const __m512i c01 = _mm512_or_si512(_mm512_and_si512(ql, m4), hb01);
            const __m512i c23 = _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi16(ql, 4), m4), hb23);
            const int8_t * w = y[ib].qs + 128 * h;
            const __m512i w01 = shuffled512(w), w23 = shuffled512(w + 64);
            // quarters: sub-blocks 8h + 0..3 (L01) and 8h + 4..7 (L23)
            const __m512i L01 = _mm512_sub_epi16(_mm512_maddubs_epi16(c01, w01), _mm512_maddubs_epi16(k32, w01));
            const __m512i L23 = _mm512_sub_epi16(_mm512_maddubs_epi16(c23, w23), _mm512_maddubs_epi16(k32, w23));
            // word k: the scales (8h + k, 8h + 4 + k)
            const __m128i s16 = _mm_cvtepi8_epi16(h == 0 ? s8 : _mm_srli_si128(s8, 8));
            add_scaled512(L01, L23, quarters_of(_mm_unpacklo_epi16(s16, _mm_srli_si128(s16, 8))), lo, hi);
        }
        S = _mm256_add_ps(S, _mm256_mul_ps(_mm256_set1_ps(fp16(x[ib].d) * y[ib].d), lane_totals512(lo, hi)));
    }
    *s = fold_lanes(0.0f, S);
}

// What a super-block of the columns gives every row: the bytes of its four
// registers in order (w), d_y per column, and per type: q4_K the sums of the
// activation sums of each sub-block (bsums[2j] + bsums[2j + 1]) as words
// (j = 2k, 2k + 1) in 32-bit lane c of bs[k]; q6_K the words maddubs(32, w)
// of its offsets. Lanes of absent columns are 0.
struct kcol_columns {
    __m512i w[VEXO_VEC_DOT_BLOCK][4];
    __m512i k32[VEXO_VEC_DOT_BLOCK][4];
    __m512  d;
    __m512i bs[4];
};

// q4_K: chunk k of a super-block is sub-blocks 2k (low nibbles of qs[32k..])
// and 2k + 1 (high), under one pair of scales.
struct q4_K_kcols {
    using Block = block_q4_K;
    struct Row {
        __m512i codes[4];
        __m512i scales[4];
    };

    VEXO_TARGET_AVX512 static void column(const block_q8_K & b, int c, __m512i order, kcol_columns & col, int32_t (*pairs)[4]) {
        for (int k = 0; k < 4; ++k) {
            // a = sub-block 2k from z's quarters 0, 0, 1, 1 (positions 0..15 twice, then 16..31), b = 2k + 1 from 2, 2, 3, 3
            col.w[c][k] = kcol_order<0x50, 0xFA>(loadu512(b.qs + 64 * k), order);
        }
        // the sums of 16 fit 16 bits, and so do those of 32 (at most 32*128)
        const __m128i s = _mm_hadd_epi16(_mm_loadu_si128((const __m128i *) b.bsums), _mm_loadu_si128((const __m128i *) (b.bsums + 8)));
        _mm_store_si128((__m128i *) pairs[c], s);
    }

    VEXO_TARGET_AVX512 static void columns_done(kcol_columns & col, const int32_t (*pairs)[4]) {
        const __m512i idx = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60);
        for (int k = 0; k < 4; ++k) {
            col.bs[k] = _mm512_i32gather_epi32(_mm512_add_epi32(idx, _mm512_set1_epi32(k)), &pairs[0][0], 4);
        }
    }

    // The row's codes and scales; the term of its minimums goes into M (the columns in its lanes).
    VEXO_TARGET_AVX512 static void unpack(const block_q4_K & x, const kcol_columns & col, __m512i order, Row & row, __m512 & M) {
        const uint32_t u0 = read_u32(x.scales), u1 = read_u32(x.scales + 4), u2 = read_u32(x.scales + 8);
        const uint32_t sc4[2] = { u0 & 0x3f3f3f3fu, (u2 & 0x0f0f0f0fu) | (((u0 >> 6) & 0x03030303u) << 4) };
        const uint32_t mc4[2] = { u1 & 0x3f3f3f3fu, ((u2 >> 4) & 0x0f0f0f0fu) | (((u1 >> 6) & 0x03030303u) << 4) };
        uint8_t sc[8], mc[8];
        memcpy(sc, sc4, sizeof(sc));
        memcpy(mc, mc4, sizeof(mc));

        __m512i sumi = _mm512_setzero_si512();
        for (int k = 0; k < 4; ++k) {
            const __m512i m = _mm512_set1_epi32((int) (mc[2 * k] | (uint32_t) mc[2 * k + 1] << 16));
            sumi = _mm512_add_epi32(sumi, _mm512_madd_epi16(col.bs[k], m));
        }
        M = _mm512_sub_ps(M, _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(fp16(x.dmin)), col.d), _mm512_cvtepi32_ps(sumi)));

        const __m512i m4 = _mm512_set1_epi8(0x0F);
        for (int k = 0; k < 4; ++k) {
            const __m512i q = _mm512_castsi256_si512(loadu256(x.qs + 32 * k));
            const __m512i v = _mm512_shuffle_epi8(_mm512_shuffle_i64x2(q, q, 0x50), order);
            // the second word of every 32-bit word holds sub-block 2k + 1: its high nibbles
            row.codes[k] = _mm512_and_si512(_mm512_mask_srli_epi16(v, (__mmask32) 0xAAAAAAAAu, v, 4), m4);
            row.scales[k] = _mm512_set1_epi32((int) (sc[2 * k] | (uint32_t) sc[2 * k + 1] << 16));
        }
    }

    VEXO_TARGET_AVX512 static __m512i pair(const Row & row, const kcol_columns & col, int c) {
        __m512i sum = _mm512_madd_epi16(_mm512_maddubs_epi16(row.codes[0], col.w[c][0]), row.scales[0]);
        for (int k = 1; k < 4; ++k) {
            sum = _mm512_add_epi32(sum, _mm512_madd_epi16(_mm512_maddubs_epi16(row.codes[k], col.w[c][k]), row.scales[k]));
        }
        return sum;
    }

    VEXO_TARGET_AVX512 static void one(int n, float * s, const void * x, const void * y) { q4_K_q8_K_avx512(n, s, 0, x, 0, y, 0, 1); }
};

// q6_K: register k = 2h + g of a super-block is the runs g and g + 2 of its
// half h (32 elements each: sub-blocks 8h + 2g, + 1 and 8h + 2g + 4, + 5),
// each run's first 16 elements the a bytes, its last 16 the b bytes; the
// codes minus 32 as code*w - 32*w, the column's 32*w formed once.
struct q6_K_kcols {
    using Block = block_q6_K;
    struct Row {
        __m512i codes[4];
        __m512i scales[4];
    };

    // a from quarters 0, 0, 2, 2 of [run g: a, b; run g + 2: a, b], b from 1, 1, 3, 3
    VEXO_TARGET_AVX512 static __m512i ordered(__m512i z, __m512i order) { return kcol_order<0xA0, 0xF5>(z, order); }

    VEXO_TARGET_AVX512 static void column(const block_q8_K & b, int c, __m512i order, kcol_columns & col, int32_t (*)[4]) {
        const __m512i k32 = _mm512_set1_epi8(32);
        for (int k = 0; k < 4; ++k) {
            const int8_t * w = b.qs + 128 * (k >> 1) + 32 * (k & 1);
            col.w[c][k] = ordered(join(loadu256(w), loadu256(w + 64)), order);
            col.k32[c][k] = _mm512_maddubs_epi16(k32, col.w[c][k]);
        }
    }

    VEXO_TARGET_AVX512 static void columns_done(kcol_columns &, const int32_t (*)[4]) {}

    VEXO_TARGET_AVX512 static void unpack(const block_q6_K & x, const kcol_columns &, __m512i order, Row & row, __m512 &) {
        const __m512i m4 = _mm512_set1_epi8(0x0F), m3 = _mm512_set1_epi8(0x03);
        for (int k = 0; k < 4; ++k) {
            const int h = k >> 1, g = k & 1;
            // run g: the low nibbles of ql[64h + 32g ..], bits 2g, 2g + 1 of qh[32h ..]; run g + 2: the
            // high nibbles, bits 2g + 4, 2g + 5
            const __m512i ql = _mm512_broadcast_i64x4(loadu256(x.ql + 64 * h + 32 * g));
            const __m512i qh = _mm512_broadcast_i64x4(loadu256(x.qh + 32 * h));
            const __m512i lo = _mm512_and_si512(_mm512_mask_srli_epi16(ql, (__mmask32) 0xFFFF0000u, ql, 4), m4);
            const __m512i shift = _mm512_mask_blend_epi16((__mmask32) 0xFFFF0000u, _mm512_set1_epi16((short) (2 * g)),
                                                          _mm512_set1_epi16((short) (2 * g + 4)));
            const __m512i hi = _mm512_slli_epi16(_mm512_and_si512(_mm512_srlv_epi16(qh, shift), m3), 4);
            row.codes[k] = ordered(_mm512_or_si512(lo, hi), order);
            const int a = 8 * h + 2 * g;
            const auto scale_pair = [&](int j) {
                return (int) ((uint16_t) (int16_t) x.scales[j] | (uint32_t) (uint16_t) (int16_t) x.scales[j + 1] << 16);
            };
            row.scales[k] = _mm512_mask_blend_epi32((__mmask16) 0xFF00, _mm512_set1_epi32(scale_pair(a)), _mm512_set1_epi32(scale_pair(a + 4)));
        }
    }

    VEXO_TARGET_AVX512 static __m512i pair(const Row & row, const kcol_columns & col, int c) {
        __m512i sum = _mm512_setzero_si512();
        for (int k = 0; k < 4; ++k) {
            const __m512i p = _mm512_sub_epi16(_mm512_maddubs_epi16(row.codes[k], col.w[c][k]), col.k32[c][k]);
            sum = _mm512_add_epi32(sum, _mm512_madd_epi16(p, row.scales[k]));
        }
        return sum;
    }

    VEXO_TARGET_AVX512 static void one(int n, float * s, const void * x, const void * y) { q6_K_q8_K_avx512(n, s, 0, x, 0, y, 0, 1); }
};

// Up to 16 rows of a K type against 2 to 16 q8_K columns; each pair gets the
// one-row form's bits.
template <typename K>
VEXO_TARGET_AVX512 void k_columns_avx512(int n, float * s, const char * vx, size_t bx, int nr, const void * const * ys, int nc) {
    constexpr int BLK = VEXO_VEC_DOT_BLOCK;
    const int nb = n / QK_K;
    const __m512i order = _mm512_load_si512(KCOL_ORDER);
    const block_q8_K * y[BLK];
    for (int c = 0; c < nc; ++c) {
        y[c] = (const block_q8_K *) ys[c];
    }
    __m256 S[BLK][BLK]; // [row][column]
    __m512 M[BLK];      // q4_K's minimum terms, the columns of a row in its lanes
    for (int r = 0; r < nr; ++r) {
        for (int c = 0; c < nc; ++c) {
            S[r][c] = _mm256_setzero_ps();
        }
        M[r] = _mm512_setzero_ps();
    }
    kcol_columns col;
    for (int ib = 0; ib < nb; ++ib) {
        alignas(64) float   d[BLK] = {};
        alignas(64) int32_t pairs[BLK][4] = {};
        for (int c = 0; c < nc; ++c) {
            K::column(y[c][ib], c, order, col, pairs);
            d[c] = y[c][ib].d;
        }
        K::columns_done(col, pairs);
        col.d = _mm512_load_ps(d);
        for (int r = 0; r < nr; ++r) {
            const typename K::Block & x = ((const typename K::Block *) (vx + r * bx))[ib];
            prefetch_ahead(&x, (int) sizeof(x));
            typename K::Row row;
            K::unpack(x, col, order, row, M[r]);
            alignas(64) float dd[BLK];
            _mm512_store_ps(dd, _mm512_mul_ps(_mm512_set1_ps(fp16(x.d)), col.d));
            for (int c = 0; c < nc; ++c) {
                S[r][c] = _mm256_add_ps(S[r][c], _mm256_mul_ps(_mm256_set1_ps(dd[c]), kcol_lanes(K::pair(row, col, c))));
            }
        }
    }
    for (int r = 0; r < nr; ++r) {
        alignas(64) float m[BLK];
        _mm512_store_ps(m, M[r]);
        for (int c = 0; c < nc; ++c) {
            s[c * BLK + r] = fold_lanes(m[c], S[r][c]);
        }
    }
}


// ---- AVX-512 with the dot-product (VNNI) instructions --------------------------------------
//
// vpdpbusd sums four products of an unsigned and a signed byte into a 32-bit
// lane without saturating; the integer totals of q8_0's blocks are exact in
// any order. The scales of sixteen blocks are widened at once (the same
// widening, the same products).

VEXO_TARGET_VNNI inline __m512i dpbusd(__m512i u, __m512i s) {
    return _mm512_dpbusd_epi32(_mm512_setzero_si512(), u, s);
}

// q4_0 with the dot-product instructions: vpdpbusd sums the same four
// products of each 32-bit lane as maddubs and madd, onto -8 times the sum of
// the column's four bytes (formed once per pair), which is the integer the
// AVX-512 form gets; everything else is that form's.
template <int R>
VEXO_TARGET_VNNI void q4_0_q8_0_rows_vnni(int n, float * s, const char * vx, size_t bx, const void * vy) {
    const int nb = n / QK8_0;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const block_q4_0 * x[R];
    rows_at<R>(vx, bx, x);
    const size_t row_bytes = (size_t) nb * sizeof(block_q4_0);
    const __m512i k8 = _mm512_set1_epi8(8);
    __m512 acc[R];
    for (int r = 0; r < R; ++r) {
        acc[r] = _mm512_setzero_ps();
    }
    int ib = 0;
    for (; ib + 16 <= nb; ib += 16) {
        __m512 d16[R];
        q4_0_scales16<R>(x, ib, y, d16);
        for (int j = 0; j < 8; ++j) {
            const int b = ib + 2 * j;
            const size_t ahead = group_ahead((size_t) b * sizeof(block_q4_0), row_bytes, bx, R);
            const __m512i w = join(loadu256(y[b].qs), loadu256(y[b + 1].qs));
            const __m512i c8 = _mm512_sub_epi32(_mm512_setzero_si512(), dpbusd(k8, w));
            for (int r = 0; r < R; ++r) {
                prefetch_lines((const char *) x[r] + ahead, 2 * (int) sizeof(block_q4_0));
                const __m512i p = _mm512_dpbusd_epi32(c8, q4_0_pair_codes(x[r] + b), w);
                acc[r] = _mm512_add_ps(acc[r], _mm512_mul_ps(_mm512_cvtepi32_ps(p), pair_of(d16[r], j)));
            }
        }
    }
    q4_0_rows_finish<R>(nb, ib, s, x, bx, y, acc);
}

// q4_0 with the dot-product instructions, every row against 2 to 16 columns
// (a prompt): per run of sixteen blocks each column's operands, corrections
// and scales are formed once for all the rows, and each row's codes and
// scales once for all the columns; each pair's accumulator takes the one-row
// form's steps, the pairs after the last run and an unpaired last block
// through q4_0_rows_finish, so each pair gets its bits.
VEXO_TARGET_VNNI void q4_0_q8_0_columns_vnni(int n, float * s, const char * vx, size_t bx, int nr, const void * const * ys, int nc) {
    constexpr int BLK = VEXO_VEC_DOT_BLOCK;
    const int nb = n / QK8_0;
    const __m512i k8 = _mm512_set1_epi8(8);
    const block_q8_0 * y[BLK];
    for (int c = 0; c < nc; ++c) {
        y[c] = (const block_q8_0 *) ys[c];
    }
    __m512 acc[BLK][BLK]; // [row][column]
    for (int r = 0; r < nr; ++r) {
        for (int c = 0; c < nc; ++c) {
            acc[r][c] = _mm512_setzero_ps();
        }
    }
    struct run_of_column {
        __m512i w[8];  // blocks 2j and 2j + 1
        __m512i c8[8]; // minus 8 times their sums in the lanes of vpdpbusd
        __m512  d;     // the sixteen scales
    };
    run_of_column col[BLK];
    int ib = 0;
    for (; ib + 16 <= nb; ib += 16) {
        for (int c = 0; c < nc; ++c) {
            for (int j = 0; j < 8; ++j) {
                const __m512i w = join(loadu256(y[c][ib + 2 * j].qs), loadu256(y[c][ib + 2 * j + 1].qs));
                col[c].w[j] = w;
                col[c].c8[j] = _mm512_sub_epi32(_mm512_setzero_si512(), dpbusd(k8, w));
            }
            col[c].d = halves16(y[c] + ib);
        }
        for (int r = 0; r < nr; ++r) {
            const block_q4_0 * x = (const block_q4_0 *) (vx + r * bx) + ib;
            prefetch_ahead(x, 16 * (int) sizeof(block_q4_0));
            __m512i codes[8];
            for (int j = 0; j < 8; ++j) {
                codes[j] = q4_0_pair_codes(x + 2 * j);
            }
            const __m512 dx = halves16(x);
            for (int c = 0; c < nc; ++c) {
                const __m512 d16 = _mm512_mul_ps(dx, col[c].d);
                __m512 a = acc[r][c];
                for (int j = 0; j < 8; ++j) {
                    const __m512i p = _mm512_dpbusd_epi32(col[c].c8[j], codes[j], col[c].w[j]);
                    a = _mm512_add_ps(a, _mm512_mul_ps(_mm512_cvtepi32_ps(p), pair_of(d16, j)));
                }
                acc[r][c] = a;
            }
        }
    }
    for (int r = 0; r < nr; ++r) {
        const block_q4_0 * x[1] = { (const block_q4_0 *) (vx + r * bx) };
        for (int c = 0; c < nc; ++c) {
            q4_0_rows_finish<1>(nb, ib, s + c * BLK + r, x, bx, y[c], &acc[r][c]);
        }
    }
}

// Sixteen q8_0 blocks of the column as the operands of vpdpbusd: w[j] holds
// the bytes of blocks 2j and 2j + 1 (2j in lanes 0..7), c[j] minus 128 times
// their sums in the lanes of vpdpbusd.
VEXO_TARGET_VNNI inline void q8_0_column16(const block_q8_0 * y, __m512i * w, __m512i * c) {
    for (int j = 0; j < 8; ++j) {
        w[j] = join(loadu256(y[2 * j].qs), loadu256(y[2 * j + 1].qs));
        c[j] = _mm512_sub_epi32(_mm512_setzero_si512(), _mm512_slli_epi32(dpbusd(_mm512_set1_epi8(1), w[j]), 7));
    }
}

// Adds the lanes of a and b in the pairs idx names (a's lanes 0..15, b's 16..31).
VEXO_TARGET_VNNI inline __m512i fold2(__m512i a, __m512i b, __m512i idx_lo, __m512i idx_hi) {
    return _mm512_add_epi32(_mm512_permutex2var_epi32(a, idx_lo, b), _mm512_permutex2var_epi32(a, idx_hi, b));
}

// The weight blocks x[0..15] as the unsigned operands of vpdpbusd: xu[j]
// holds x + 128 of blocks 2j and 2j + 1.
VEXO_TARGET_VNNI inline void q8_0_row16(const block_q8_0 * x, __m512i * xu) {
    for (int j = 0; j < 8; ++j) {
        xu[j] = _mm512_xor_si512(join(loadu256(x[2 * j].qs), loadu256(x[2 * j + 1].qs)), _mm512_set1_epi8((char) 0x80));
    }
}

// The integer totals of the weight blocks (q8_0_row16) against the column's
// (q8_0_column16), block j in lane j: (x + 128)*y by vpdpbusd onto minus 128
// times the sums of y, exact for every byte; then three levels of a tree over the
// eight parts of each block: four blocks of four parts per register, then
// eight of two, then sixteen totals in block order.
VEXO_TARGET_VNNI inline __m512i q8_0_totals16(const __m512i * xu, const __m512i * w, const __m512i * c) {
    const __m512i a1 = _mm512_setr_epi32(0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27);
    const __m512i a2 = _mm512_setr_epi32(0, 1, 4, 5, 8, 9, 12, 13, 16, 17, 20, 21, 24, 25, 28, 29);
    const __m512i a3 = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i b1 = _mm512_add_epi32(a1, _mm512_set1_epi32(4));
    const __m512i b2 = _mm512_add_epi32(a2, _mm512_set1_epi32(2));
    const __m512i b3 = _mm512_add_epi32(a3, _mm512_set1_epi32(1));
    __m512i p[8];
    for (int j = 0; j < 8; ++j) {
        p[j] = _mm512_dpbusd_epi32(c[j], xu[j], w[j]);
    }
    __m512i f[4];
    for (int j = 0; j < 4; ++j) {
        f[j] = fold2(p[2 * j], p[2 * j + 1], a1, b1);
    }
    return fold2(fold2(f[0], f[1], a2, b2), fold2(f[2], f[3], a2, b2), a3, b3);
}

VEXO_TARGET_VNNI inline __m512i q8_0_totals16(const block_q8_0 * x, const __m512i * w, const __m512i * c) {
    __m512i xu[8];
    q8_0_row16(x, xu);
    return q8_0_totals16(xu, w, c);
}

// q8_0: the integer totals of sixteen blocks at once (exact, in any order),
// t_i = (d_x*d_y)*float(isum_i) in the lanes, added to sum in block order as in
// the reference; the last blocks one at a time.
VEXO_TARGET_VNNI void q8_0_q8_0_vnni(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK8_0;
    const block_q8_0 * x = (const block_q8_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    float sum = 0.0f;
    int ib = 0;
    for (; ib + 16 <= nb; ib += 16) {
        prefetch_ahead(x + ib, 16 * (int) sizeof(block_q8_0));
        __m512i w[8], c[8];
        q8_0_column16(y + ib, w, c);
        const __m512 t = _mm512_mul_ps(_mm512_mul_ps(halves16(x + ib),
                                                     halves16(y + ib)),
                                       _mm512_cvtepi32_ps(q8_0_totals16(x + ib, w, c)));
        float tv[1][16];
        _mm512_storeu_ps(tv[0], t);
        q8_0_add_run<1, 16>(&sum, tv);
    }
    q8_0_finish_rows<1>(s, &sum, &x, y, ib, nb);
}

// q8_0, R rows against one column: per sixteen blocks the column's operands,
// its corrections and its scales are formed once; each row's terms are those
// of the one-row form, and the R sums in block order are kept apart, so
// their chains of additions run side by side.
template <int R>
VEXO_TARGET_VNNI void q8_0_q8_0_rows_vnni(int n, float * s, const char * vx, size_t bx, const void * vy) {
    const int nb = n / QK8_0;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const block_q8_0 * x[R];
    rows_at<R>(vx, bx, x);
    const size_t row_bytes = (size_t) nb * sizeof(block_q8_0);
    float sum[R] = {};
    int ib = 0;
    for (; ib + 16 <= nb; ib += 16) {
        const size_t ahead = group_ahead((size_t) ib * sizeof(block_q8_0), row_bytes, bx, R);
        __m512i w[8], c[8];
        q8_0_column16(y + ib, w, c);
        const __m512 dy = halves16(y + ib);
        float tv[R][16];
        for (int r = 0; r < R; ++r) {
            prefetch_lines((const char *) x[r] + ahead, 16 * (int) sizeof(block_q8_0));
            const __m512 t = _mm512_mul_ps(_mm512_mul_ps(halves16(x[r] + ib), dy),
                                           _mm512_cvtepi32_ps(q8_0_totals16(x[r] + ib, w, c)));
            _mm512_storeu_ps(tv[r], t);
        }
        q8_0_add_run<R, 16>(sum, tv);
    }
    q8_0_finish_rows<R>(s, sum, x, y, ib, nb);
}

// The 16 x 16 floats of t transposed: lane j of t[i] goes to lane i of t[j].
VEXO_TARGET_AVX512 inline void transpose16(__m512 * t) {
    __m512 a[16], b[16];
    for (int i = 0; i < 16; i += 2) {
        a[i] = _mm512_unpacklo_ps(t[i], t[i + 1]);
        a[i + 1] = _mm512_unpackhi_ps(t[i], t[i + 1]);
    }
    for (int i = 0; i < 16; i += 4) {
        for (int k = 0; k < 2; ++k) {
            const __m512d lo = _mm512_castps_pd(a[i + k]), hi = _mm512_castps_pd(a[i + 2 + k]);
            b[i + 2 * k] = _mm512_castpd_ps(_mm512_unpacklo_pd(lo, hi));
            b[i + 2 * k + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(lo, hi));
        }
    }
    // quarter q of b[4g + m]: lane 4q + m of t[4g .. 4g + 3]; then the quarters in place
    for (int i = 0; i < 16; i += 8) {
        for (int k = 0; k < 4; ++k) {
            a[i + k] = _mm512_shuffle_f32x4(b[i + k], b[i + 4 + k], _MM_SHUFFLE(2, 0, 2, 0));
            a[i + 4 + k] = _mm512_shuffle_f32x4(b[i + k], b[i + 4 + k], _MM_SHUFFLE(3, 1, 3, 1));
        }
    }
    for (int k = 0; k < 8; ++k) {
        t[k] = _mm512_shuffle_f32x4(a[k], a[8 + k], _MM_SHUFFLE(2, 0, 2, 0));
        t[8 + k] = _mm512_shuffle_f32x4(a[k], a[8 + k], _MM_SHUFFLE(3, 1, 3, 1));
    }
}

// q8_0, every row against 2 to 16 columns (a prompt): per run of sixteen
// blocks each column's operands, corrections and scales are formed once for
// all the rows and each row's operands and scales once for all the columns;
// each pair's terms are the one-row form's. A row's sums of all columns are
// the lanes of one register: its terms of a run are transposed so that each
// block's terms of all columns are one register, and added to the sums in
// block order, one addition per block and pair as in the one-row form.
VEXO_TARGET_VNNI void q8_0_q8_0_columns_vnni(int n, float * s, const char * vx, size_t bx, int nr, const void * const * ys, int nc) {
    constexpr int BLK = VEXO_VEC_DOT_BLOCK;
    const int nb = n / QK8_0;
    const block_q8_0 * y[BLK];
    for (int c = 0; c < nc; ++c) {
        y[c] = (const block_q8_0 *) ys[c];
    }
    __m512 sum[BLK]; // [row], the columns in the lanes
    for (int r = 0; r < nr; ++r) {
        sum[r] = _mm512_setzero_ps();
    }
    struct run_of_column {
        __m512i w[8], c[8]; // q8_0_column16
        __m512  d;          // the sixteen scales
    };
    run_of_column col[BLK];
    int ib = 0;
    for (; ib + 16 <= nb; ib += 16) {
        for (int c = 0; c < nc; ++c) {
            q8_0_column16(y[c] + ib, col[c].w, col[c].c);
            col[c].d = halves16(y[c] + ib);
        }
        for (int r = 0; r < nr; ++r) {
            const block_q8_0 * x = (const block_q8_0 *) (vx + r * bx) + ib;
            prefetch_ahead(x, 16 * (int) sizeof(block_q8_0));
            __m512i xu[8];
            q8_0_row16(x, xu);
            const __m512 dx = halves16(x);
            __m512 t[16];
            for (int c = 0; c < nc; ++c) {
                t[c] = _mm512_mul_ps(_mm512_mul_ps(dx, col[c].d), _mm512_cvtepi32_ps(q8_0_totals16(xu, col[c].w, col[c].c)));
            }
            for (int c = nc; c < 16; ++c) {
                t[c] = _mm512_setzero_ps();
            }
            transpose16(t);
            for (int j = 0; j < 16; ++j) {
                sum[r] = _mm512_add_ps(sum[r], t[j]);
            }
        }
    }
    for (int r = 0; r < nr; ++r) {
        alignas(64) float lanes[BLK];
        _mm512_store_ps(lanes, sum[r]);
        const block_q8_0 * x[1] = { (const block_q8_0 *) (vx + r * bx) };
        for (int c = 0; c < nc; ++c) {
            q8_0_finish_rows<1>(s + c * BLK + r, &lanes[c], x, y[c], ib, nb);
        }
    }
}

struct q4_0_avx512_rows {
    template <int R>
    static void rows(int n, float * s, const char * x, size_t bx, const void * y) { q4_0_q8_0_rows_avx512<R>(n, s, x, bx, y); }
    static void one(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc) {
        q4_0_q8_0_avx512(n, s, bs, x, bx, y, by, nrc);
    }
};

struct q4_0_vnni_rows {
    template <int R>
    static void rows(int n, float * s, const char * x, size_t bx, const void * y) { q4_0_q8_0_rows_vnni<R>(n, s, x, bx, y); }
    static void one(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc) {
        q4_0_q8_0_avx512(n, s, bs, x, bx, y, by, nrc);
    }
};

struct q8_0_vnni_rows {
    template <int R>
    static void rows(int n, float * s, const char * x, size_t bx, const void * y) { q8_0_q8_0_rows_vnni<R>(n, s, x, bx, y); }
    static void one(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc) {
        q8_0_q8_0_vnni(n, s, bs, x, bx, y, by, nrc);
    }
};

// Rows per call of the forms of several rows, as measured (bench_quants, block/...).
constexpr int Q4_0_ROWS = 4;
constexpr int Q8_0_ROWS = 4;

// The block forms on AVX2 of q4_0 and q8_0: one column (generation) a row
// after another (from memory, on 8 threads and rows of 2048, a fifth faster
// than four rows side by side), several every row against all of them.
template <void (*one_column)(int, float *, const char *, size_t, int, const void *),
          void (*columns)(int, float *, const char *, size_t, int, const void * const *, int)>
void one_column_or_columns(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc) {
    if (nc == 1) {
        one_column(n, s, (const char *) x, bx, nr, ys[0]);
        return;
    }
    columns(n, s, (const char *) x, bx, nr, ys, nc);
}

// A block form with the dot-product instructions: one column (generation) in
// groups of R rows (K), several every row against all of them (columns).
template <typename K, int R, void (*columns)(int, float *, const char *, size_t, int, const void * const *, int)>
void rows_or_columns(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc) {
    if (nc == 1) {
        block_of_rows<K, R>(n, s, x, bx, nr, ys, nc);
        return;
    }
    columns(n, s, (const char *) x, bx, nr, ys, nc);
}

} // namespace

vexo_vec_dot_block_t vexo_vec_dot_quant_block_vnni(enum vexo_type type) {
    switch (type) {
        case VEXO_TYPE_Q4_0: return rows_or_columns<q4_0_vnni_rows, Q4_0_ROWS, q4_0_q8_0_columns_vnni>;
        case VEXO_TYPE_Q8_0: return rows_or_columns<q8_0_vnni_rows, Q8_0_ROWS, q8_0_q8_0_columns_vnni>;
        default:             return NULL;
    }
}

vexo_vec_dot_block_t vexo_vec_dot_quant_block_avx2(enum vexo_type type) {
    switch (type) {
        case VEXO_TYPE_Q4_0: return one_column_or_columns<q4_0_q8_0_one_column_avx2, q4_0_q8_0_columns_avx2>;
        case VEXO_TYPE_Q8_0: return one_column_or_columns<q8_0_q8_0_one_column_avx2, q8_0_q8_0_columns_avx2>;
        case VEXO_TYPE_Q4_K: return k_block<q4_K_kcols2, k_columns_avx2<q4_K_kcols2>>;
        case VEXO_TYPE_Q6_K: return k_block<q6_K_kcols2, k_columns_avx2<q6_K_kcols2>>;
        default:             return NULL;
    }
}

vexo_vec_dot_block_t vexo_vec_dot_quant_block_avx512(enum vexo_type type) {
    switch (type) {
        case VEXO_TYPE_Q4_0: return block_of_rows<q4_0_avx512_rows, Q4_0_ROWS>;
        case VEXO_TYPE_Q4_K: return k_block<q4_K_kcols, k_columns_avx512<q4_K_kcols>>;
        case VEXO_TYPE_Q6_K: return k_block<q6_K_kcols, k_columns_avx512<q6_K_kcols>>;
        default:             return NULL;
    }
}

vexo_vec_dot_t vexo_vec_dot_quant_vnni(enum vexo_type type) {
    switch (type) {
        case VEXO_TYPE_Q8_0: return q8_0_q8_0_vnni;
        default:             return NULL;
    }
}

vexo_vec_dot_t vexo_vec_dot_quant_avx512(enum vexo_type type) {
    switch (type) {
        case VEXO_TYPE_Q4_0: return q4_0_q8_0_avx512;
        case VEXO_TYPE_Q4_K: return q4_K_q8_K_avx512;
        case VEXO_TYPE_Q6_K: return q6_K_q8_K_avx512;
        default:             return NULL;
    }
}

vexo_vec_dot_t vexo_vec_dot_quant_avx2(enum vexo_type type) {
    switch (type) {
        case VEXO_TYPE_Q4_0: return q4_0_q8_0_avx2;
        case VEXO_TYPE_Q8_0: return q8_0_q8_0_avx2;
        case VEXO_TYPE_Q4_K: return q4_K_q8_K_avx2;
        case VEXO_TYPE_Q6_K: return q6_K_q8_K_avx2;
        default:             return NULL;
    }
}
