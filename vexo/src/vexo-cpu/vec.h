// Row kernels of the CPU engine used by the matrix products: the dot products
// of the plain float types (declared with the engine's other internals in
// vexo-cpu-impl.h), their block forms, and the row update of the outer
// product.
//
// Every result here is fixed to the bit: single precision with one rounding
// per operation, no fused multiply-add, and for the f32 and f16 dot products
// eight accumulators of four lanes over groups of 32 elements with one fixed
// reduction tree. Files and tests compare results bit for bit, so a faster
// form of a kernel must reproduce the same operations in the same order.
#pragma once

#include "vexo-cpu-impl.h"

#ifdef __cplusplus
extern "C" {
#endif

// Most rows and columns of one block form call.
#define VEXO_VEC_DOT_BLOCK 16

// Dot products of a block of rows against a block of columns: the result of
// row r (x + r*bx bytes, r < nr) with column c (ys[c], c < nc), both at most
// VEXO_VEC_DOT_BLOCK, goes to s[c*VEXO_VEC_DOT_BLOCK + r]. Each result is bit
// for bit what the type's vec_dot gives for that pair; the block form only
// shares conversions and loads between the pairs and keeps independent sums
// in flight together.
typedef void (*vexo_vec_dot_block_t)(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc);

void vexo_vec_dot_f32_block(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc);
void vexo_vec_dot_f16_block(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc);
void vexo_vec_dot_bf16_block(int n, float * s, const void * x, size_t bx, int nr, const void * const * ys, int nc);

// The block form that matches a dot kernel of the type-traits table, or NULL
// when the kernel has none (the caller then calls the kernel pair by pair).
vexo_vec_dot_block_t vexo_vec_dot_block_of(vexo_vec_dot_t vec_dot);

// y[i] = y[i] + x[i]*v for i < n: the product rounded, then the sum.
void vexo_vec_mad_f32(int64_t n, float * y, const float * x, float v);

#ifdef __cplusplus
}
#endif
