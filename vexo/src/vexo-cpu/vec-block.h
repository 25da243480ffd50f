// The frames of the f32 and f16 block forms over several columns, shared by
// the vector paths: the block's rows and columns are walked in segments of SEG
// elements (f16 ones widened once into buffers), every (row, column) pair is
// advanced through each segment, and each pair is finished with its tail.
#pragma once

#include "vec.h"

namespace vexo_vec_block {

constexpr int64_t QK  = 32;                  // elements per accumulator step
constexpr int64_t SEG = 256;                 // elements per segment of a block, a multiple of QK
constexpr int64_t SEG_COLUMN = 4096;         // the same for a block of one column
constexpr int     BLK = VEXO_VEC_DOT_BLOCK;  // rows and columns of a block

inline const char * row_at(const void * x, size_t bx, int r) {
    return (const char *) x + (size_t) r*bx;
}

// Path supplies: State (the sums of one pair), zero(State *, count),
// widen_row and widen_col(const vexo_fp16_t *, float *, count) (exact, any
// scaling that keeps each product's value), step(State *, xs, nr, ys, nc,
// ngroups) over f32 segments, and finish(const State &, x tail, y tail,
// count) for f32 and for f16 tails. state holds BLK*BLK pairs, xbuf and ybuf
// BLK*SEG floats each.
template <class Path>
void f32_columns(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc,
                 typename Path::State * state) {
    const int64_t np = n & ~(QK - 1);
    Path::zero(state, nc*BLK);
    const float * xs[BLK];
    const float * yc[BLK];
    for (int64_t k0 = 0; k0 < np; k0 += SEG) {
        const int64_t ng = (np - k0 < SEG ? np - k0 : SEG)/QK;
        for (int r = 0; r < nr; ++r) {
            xs[r] = (const float *) row_at(x, bx, r) + k0;
        }
        for (int c = 0; c < nc; ++c) {
            yc[c] = (const float *) ys[c] + k0;
        }
        Path::step(state, xs, nr, yc, nc, ng);
    }
    for (int c = 0; c < nc; ++c) {
        for (int r = 0; r < nr; ++r) {
            s[c*BLK + r] = Path::finish(state[c*BLK + r], (const float *) row_at(x, bx, r) + np,
                                        (const float *) ys[c] + np, n - np);
        }
    }
}

template <class Path>
void f16_columns(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc,
                 float * xbuf, float * ybuf, typename Path::State * state) {
    const int64_t np = n & ~(QK - 1);
    Path::zero(state, nc*BLK);
    const float * xs[BLK];
    const float * yc[BLK];
    for (int r = 0; r < nr; ++r) {
        xs[r] = xbuf + r*SEG;
    }
    for (int c = 0; c < nc; ++c) {
        yc[c] = ybuf + c*SEG;
    }
    for (int64_t k0 = 0; k0 < np; k0 += SEG) {
        const int64_t len = np - k0 < SEG ? np - k0 : SEG;
        for (int r = 0; r < nr; ++r) {
            Path::widen_row((const vexo_fp16_t *) row_at(x, bx, r) + k0, xbuf + r*SEG, len);
        }
        for (int c = 0; c < nc; ++c) {
            Path::widen_col((const vexo_fp16_t *) ys[c] + k0, ybuf + c*SEG, len);
        }
        Path::step(state, xs, nr, yc, nc, len/QK);
    }
    for (int c = 0; c < nc; ++c) {
        for (int r = 0; r < nr; ++r) {
            s[c*BLK + r] = Path::finish(state[c*BLK + r], (const vexo_fp16_t *) row_at(x, bx, r) + np,
                                        (const vexo_fp16_t *) ys[c] + np, n - np);
        }
    }
}

} // namespace vexo_vec_block
