// The CPU rows of the legacy, K-quant and ternary types: the conversions of
// activations (and of any row the engine writes) from single precision, and
// the dot products of one weight row with one activation row of the pairing
// type. type-traits.cpp puts them into the CPU type table.
//
// Every dot product computes exactly one value of the first n elements into
// s[0] (whole blocks only, 0 below one block) and reads neither the strides
// nor the row count. Their float steps are fixed to the bit: the integer sums
// of a block are exact, and the scales are applied in single precision, one
// rounding per operation, in one fixed order per type.
#pragma once

#include "vexo-common.h"
#include "vexo-cpu.h"
#include "vec.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- conversions from single precision: k values (a multiple of the block size) into k / block blocks ----

void quantize_row_q4_0(const float * x, void * y, int64_t k);
void quantize_row_q4_1(const float * x, void * y, int64_t k);
void quantize_row_q5_0(const float * x, void * y, int64_t k);
void quantize_row_q5_1(const float * x, void * y, int64_t k);
void quantize_row_q8_0(const float * x, void * y, int64_t k);
void quantize_row_q8_1(const float * x, void * y, int64_t k);
void quantize_row_q2_K(const float * x, void * y, int64_t k);
void quantize_row_q3_K(const float * x, void * y, int64_t k);
void quantize_row_q4_K(const float * x, void * y, int64_t k);
void quantize_row_q5_K(const float * x, void * y, int64_t k);
void quantize_row_q6_K(const float * x, void * y, int64_t k);
void quantize_row_tq1_0(const float * x, void * y, int64_t k);
void quantize_row_tq2_0(const float * x, void * y, int64_t k);

// ---- dot products (weights vx, activations vy) ----

void vexo_vec_dot_q4_0_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void vexo_vec_dot_q4_1_q8_1(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void vexo_vec_dot_q5_0_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void vexo_vec_dot_q5_1_q8_1(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void vexo_vec_dot_q8_0_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void vexo_vec_dot_q2_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void vexo_vec_dot_q3_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void vexo_vec_dot_q4_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void vexo_vec_dot_q5_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void vexo_vec_dot_q6_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void vexo_vec_dot_tq1_0_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void vexo_vec_dot_tq2_0_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);

// The dot product of weight type q4_0, q8_0, q4_K or q6_K on one vector path
// (the same bits on every path), or NULL for another type or a path this
// processor cannot run. The kernels above call the path the engine uses.
vexo_vec_dot_t vexo_vec_dot_quant_of(enum vexo_type type, enum vexo_vec_path path);

// The AVX2 and AVX-512 (foundation, byte and word instructions) forms of the
// q4_0, q4_K and q6_K kernels, and q8_0's AVX2 one (vec-avx-quants.cpp), or
// NULL for another type;
// the caller checks that the processor has the instructions.
vexo_vec_dot_t vexo_vec_dot_quant_avx2(enum vexo_type type);
vexo_vec_dot_t vexo_vec_dot_quant_avx512(enum vexo_type type);
// The q8_0 kernel on AVX-512 with its dot-product (VNNI) instructions, or NULL
// for another type.
vexo_vec_dot_t vexo_vec_dot_quant_vnni(enum vexo_type type);

// The block form (vec.h) of the q4_0 or q8_0 dot product of one vector path:
// rows in groups that share the column's loads, scales and terms, each
// result the bits of the path's dot product; NULL for another type or for a
// path that has none (the caller then calls the dot product row by row).
vexo_vec_dot_block_t vexo_vec_dot_quant_block_of(enum vexo_type type, enum vexo_vec_path path);

// The block form of the path the engine uses (NULL when it has none), chosen once.
vexo_vec_dot_block_t vexo_vec_dot_quant_block_active(enum vexo_type type);

// The block forms in vec-avx-quants.cpp: q8_0's of its AVX2 form, q4_0's of
// its AVX-512 form, q8_0's of its VNNI form; NULL for another type.
vexo_vec_dot_block_t vexo_vec_dot_quant_block_avx2(enum vexo_type type);
vexo_vec_dot_block_t vexo_vec_dot_quant_block_avx512(enum vexo_type type);
vexo_vec_dot_block_t vexo_vec_dot_quant_block_vnni(enum vexo_type type);

// The plain one-element-at-a-time rendering of the weight type's dot product
// above (same arguments, same bits), or NULL for a type without one here. The
// vector kernels are checked against it; nothing in the engine calls it.
vexo_vec_dot_t vexo_vec_dot_quant_scalar(enum vexo_type type);

#ifdef __cplusplus
}
#endif
