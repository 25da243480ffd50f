// Conversions of activations into the types the dot products pair with, on
// the vector path the engine uses; every path gives the scalar conversion's
// bytes. In convert-avx.cpp.
#pragma once

#include "vec.h"

typedef void (*vexo_fp32_to_fp16_row_t)(const float * x, vexo_fp16_t * y, int64_t n);

// Single to half precision, single precision to q8_0 blocks (k a multiple
// of 32) and to q8_K blocks (k a multiple of 256), on the chosen path.
void vexo_cpu_fp32_to_fp16_row(const float * x, vexo_fp16_t * y, int64_t n);
void vexo_cpu_quantize_row_q8_0(const float * x, void * y, int64_t k);
void vexo_cpu_quantize_row_q8_K(const float * x, void * y, int64_t k);

// The same on one path (NULL when the processor cannot run it).
vexo_fp32_to_fp16_row_t vexo_cpu_fp32_to_fp16_row_of(enum vexo_vec_path path);
vexo_from_float_t       vexo_cpu_quantize_row_q8_0_of(enum vexo_vec_path path);
vexo_from_float_t       vexo_cpu_quantize_row_q8_K_of(enum vexo_vec_path path);
