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

// ---- vector paths ----------------------------------------------------------
//
// The dot products and their block forms exist once per instruction set: the
// reference path (SSE3, the arithmetic described above) and wider forms of the
// very same operations (AVX2 with F16C, AVX-512F), which keep every lane's
// multiply-then-add, the accumulator layout and the reduction tree, and so
// give the reference bits. The bf16 block forms of AVX2 and AVX-512 keep each
// row's sequential double sum in a lane of its own.
// The path is chosen once, at first use, from the processor's features;
// VEXO_CPU_PATH=reference forces the reference path. The kernels named above
// always call the chosen path.
enum vexo_vec_path {
    VEXO_VEC_PATH_REFERENCE,
    VEXO_VEC_PATH_AVX2,
    VEXO_VEC_PATH_AVX512,
    VEXO_VEC_PATH_COUNT,
};

// A block form whose columns are laid out once for many blocks of rows
// against them (the prompt-shaped products), and whose rows can be laid out
// once for many blocks of columns: prepare writes nc <= 16 columns (or rows)
// of n elements into buf, floats(n) floats (0 where the form takes no
// columns of n elements), and block gives the block form's results from the
// columns in buf and the rows in xbuf (where either is NULL, from the columns
// at ys or the rows at x), with x and ys the same rows and columns for what
// follows their last whole group.
struct vexo_vec_prepared {
    size_t (*floats)(int n);
    void   (*prepare)(int n, const void * const * ys, int nc, float * buf);
    void   (*block)(int n, float * s, const void * x, size_t bx, int nr, const float * xbuf, const float * buf,
                    const void * const * ys, int nc);
};

struct vexo_vec_kernels {
    vexo_vec_dot_t       dot_f32;
    vexo_vec_dot_t       dot_f16;
    vexo_vec_dot_block_t block_f32;
    vexo_vec_dot_block_t block_f16;
    vexo_vec_dot_block_t block_bf16;
    // y[i] = e^(x[i] - max), returning the row sum: vexo_vec_soft_max_f32's
    // values and sum, bit for bit.
    double (*soft_max)(int n, float * y, const float * x, float max);
    // prepared forms of block_f32 and block_f16, or NULL
    const struct vexo_vec_prepared * prepared_f32;
    const struct vexo_vec_prepared * prepared_f16;
};

// "reference", "avx2" or "avx512".
const char * vexo_vec_path_name(enum vexo_vec_path path);
// Whether this processor can run the path.
bool vexo_vec_path_available(enum vexo_vec_path path);
// The path the engine uses (chosen once).
enum vexo_vec_path vexo_vec_path_active(void);
// The kernels of one path (NULL when the processor cannot run it).
const struct vexo_vec_kernels * vexo_vec_kernels_of(enum vexo_vec_path path);

// The q8_0 dot product (type q8_0 against q8_0) of one path, in
// vexo-cpu-quants.cpp; the AVX-512 path runs the AVX2 one.
vexo_vec_dot_t vexo_vec_dot_q8_0_of(enum vexo_vec_path path);


// The prepared form of a dot kernel's block form on the active path, or NULL.
const struct vexo_vec_prepared * vexo_vec_prepared_of(vexo_vec_dot_t vec_dot);

// The wider paths, in vec-avx.cpp.
extern const struct vexo_vec_kernels vexo_vec_kernels_avx2;
extern const struct vexo_vec_kernels vexo_vec_kernels_avx512;

// The parts every path shares: the f32 and f16 results from the folded sum of
// the accumulators and the elements after the last whole group of 32.
float vexo_vec_finish_f32(float sum, const float * x, const float * y, int64_t ntail);
float vexo_vec_finish_f16(float sum, const vexo_fp16_t * x, const vexo_fp16_t * y, int64_t ntail);

// y[i] = y[i] + x[i]*v for i < n: the product rounded, then the sum.
void vexo_vec_mad_f32(int64_t n, float * y, const float * x, float v);

// The soft-max row kernel of vec-exp.h (exponentials and double row sum) on
// the chosen path; the reference path's is vexo_vec_soft_max_f32 itself.
double vexo_cpu_soft_max_f32(int n, float * y, const float * x, float max);
double vexo_vec_soft_max_f32_ref(int n, float * y, const float * x, float max);

#ifdef __cplusplus
}
#endif
