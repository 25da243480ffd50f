// The frames of the f32 and f16 block forms over several columns, shared by
// the vector paths: the block's rows and columns are walked in segments of SEG
// elements (f16 ones widened once into buffers), every (row, column) pair is
// advanced through each segment, and each pair is finished with its tail.
#pragma once

#include "vec.h"

#include <type_traits>

namespace vexo_vec_block {

constexpr int64_t QK  = 32;                  // elements per accumulator step
constexpr int64_t SEG = 256;                 // elements per segment of a block, a multiple of QK
constexpr int64_t SEG_COLUMN = 4096;         // the same for a block of one column
constexpr int     BLK = VEXO_VEC_DOT_BLOCK;  // rows and columns of a block

inline const char * row_at(const void * x, size_t bx, int r) {
    return (const char *) x + (size_t) r*bx;
}

// Asks for bytes [from, to) of each of the block's nr rows ahead of their use:
// the rows are weights streamed from memory once per block, while the
// columns stay in the core's caches across the blocks of a chunk, so a
// segment's rows are fetched while the one before is computed.
inline void prefetch_rows(const void * x, size_t bx, int nr, size_t from, size_t to) {
    for (int r = 0; r < nr; ++r) {
        const char * p = row_at(x, bx, r);
        for (size_t o = from; o < to; o += 64) {
            __builtin_prefetch(p + o);
        }
    }
}

inline float finish_tail(float sum, const float * x, const float * y, int64_t ntail) {
    return vexo_vec_finish_f32(sum, x, y, ntail);
}

inline float finish_tail(float sum, const vexo_fp16_t * x, const vexo_fp16_t * y, int64_t ntail) {
    return vexo_vec_finish_f16(sum, x, y, ntail);
}

// Each pair's folded sum s[c*BLK + r] finished with the pair's elements after
// the last whole group, where rows of n elements have any.
template <class T>
void finish_tails(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc) {
    const int64_t np = n & ~(QK - 1);
    if (np == n) {
        return;
    }
    for (int c = 0; c < nc; ++c) {
        for (int r = 0; r < nr; ++r) {
            s[c*BLK + r] = finish_tail(s[c*BLK + r], (const T *) row_at(x, bx, r) + np, (const T *) ys[c] + np, n - np);
        }
    }
}

// The results of every pair: the path folds the accumulators of all pairs
// (several at once where it can, each by the fixed tree), then each pair
// adds its elements after the last whole group.
template <class Path, class T>
void finish_pairs(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc,
                  const typename Path::State * state) {
    Path::reduce(state, nr, nc, s);
    finish_tails<T>(n, s, x, bx, nr, ys, nc);
}

// Path supplies: State (the sums of one pair), zero(State *, count),
// widen_row and widen_col(const vexo_fp16_t *, float *, count) (exact, any
// scaling that keeps each product's value), step(State *, xs, nr, ys, nc,
// ngroups) over f32 segments, and reduce(const State *, nr, nc, sums): the
// folded sum of pair (r, c) into sums[c*BLK + r]. state holds BLK*BLK pairs,
// xbuf and ybuf BLK*SEG floats each.
template <class Path>
void f32_columns(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc,
                 typename Path::State * state) {
    const int64_t np = n & ~(QK - 1);
    Path::zero(state, nc*BLK);
    const float * xs[BLK];
    const float * yc[BLK];
    for (int64_t k0 = 0; k0 < np; k0 += SEG) {
        const int64_t ng = (np - k0 < SEG ? np - k0 : SEG)/QK;
        if (k0 + SEG < np) {
            const int64_t next = np - (k0 + SEG) < SEG ? np - (k0 + SEG) : SEG;
            prefetch_rows(x, bx, nr, (size_t) (k0 + SEG)*sizeof(float), (size_t) (k0 + SEG + next)*sizeof(float));
        }
        for (int r = 0; r < nr; ++r) {
            xs[r] = (const float *) row_at(x, bx, r) + k0;
        }
        for (int c = 0; c < nc; ++c) {
            yc[c] = (const float *) ys[c] + k0;
        }
        Path::step(state, xs, nr, yc, nc, ng);
    }
    finish_pairs<Path, float>(n, s, x, bx, nr, ys, nc, state);
}

// The rows (and f16 columns) of each segment are first written into buffers,
// widened where they are halves: the tiles then read every operand from the
// nearest cache, and each row is read from memory in one sequential pass.
// f32 columns, already in the caches, are read where they are.
template <class Path, class T>
void buffered_columns(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc,
                      float * xbuf, float * ybuf, typename Path::State * state) {
    constexpr bool wide = std::is_same<T, float>::value;
    const int64_t np = n & ~(QK - 1);
    Path::zero(state, nc*BLK);
    const float * xs[BLK];
    const float * yc[BLK];
    for (int r = 0; r < nr; ++r) {
        xs[r] = xbuf + r*SEG;
    }
    if constexpr (!wide) {
        for (int c = 0; c < nc; ++c) {
            yc[c] = ybuf + c*SEG;
        }
    }
    for (int64_t k0 = 0; k0 < np; k0 += SEG) {
        const int64_t len = np - k0 < SEG ? np - k0 : SEG;
        if (k0 + SEG < np) {
            const int64_t next = np - (k0 + SEG) < SEG ? np - (k0 + SEG) : SEG;
            prefetch_rows(x, bx, nr, (size_t) (k0 + SEG)*sizeof(T), (size_t) (k0 + SEG + next)*sizeof(T));
        }
        for (int r = 0; r < nr; ++r) {
            Path::widen_row((const T *) row_at(x, bx, r) + k0, xbuf + r*SEG, len);
        }
        for (int c = 0; c < nc; ++c) {
            if constexpr (wide) {
                yc[c] = (const float *) ys[c] + k0;
            } else {
                Path::widen_col((const T *) ys[c] + k0, ybuf + c*SEG, len);
            }
        }
        Path::step(state, xs, nr, yc, nc, len/QK);
    }
    finish_pairs<Path, T>(n, s, x, bx, nr, ys, nc, state);
}

} // namespace vexo_vec_block
