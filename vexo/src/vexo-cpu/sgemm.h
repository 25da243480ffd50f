// The tiled matrix-multiply hook that the matrix product tries before its own
// chunked loop.
#pragma once

#include "vexo.h"

#ifdef __cplusplus
extern "C" {
#endif

// C (m x n, leading dimension ldc) = A^T B for rows of k blocks: A holds m
// rows of lda elements, B n columns of ldb elements, all of the given types.
// Worker ith of nth does its share. Returns whether it computed the block;
// false leaves C untouched and the caller computes it.
bool orvikfile_sgemm(int64_t m, int64_t n, int64_t k, const void * A, int64_t lda, const void * B, int64_t ldb,
                     void * C, int64_t ldc, int ith, int nth, enum vexo_type Atype, enum vexo_type Btype,
                     enum vexo_type Ctype);

#ifdef __cplusplus
}
#endif
