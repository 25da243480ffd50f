// The CPU kernels of the IQ types: the conversions from single precision of
// iq4_nl and iq4_xs, and the dot product of each IQ weight row with a row of
// activation blocks (q8_0 for iq4_nl, q8_K for the others).
//
// Every dot product has the vexo_vec_dot_t shape, computes one dot product of
// the first n values into s[0] and reads neither the strides nor nrc. The
// integer sums of a block are exact; the float steps follow a fixed order, so
// results are reproducible bit for bit.
//
// The seven lattice kernels stop the process with a message naming the type:
// this build carries no lattice grid (see vexo-quants.h). Their _grid forms
// hold the computation against a grid passed in.
#pragma once

#include "vexo-cpu.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// from_float of iq4_nl: quantize_row_iq4_nl_ref.
void quantize_row_iq4_nl(const float * x, void * y, int64_t k);
// from_float of iq4_xs: one row of k values without importance weights.
void quantize_row_iq4_xs(const float * x, void * y, int64_t k);

void vexo_vec_dot_iq2_xxs_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void vexo_vec_dot_iq2_xs_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void vexo_vec_dot_iq2_s_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void vexo_vec_dot_iq3_xxs_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void vexo_vec_dot_iq3_s_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void vexo_vec_dot_iq1_s_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void vexo_vec_dot_iq1_m_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void vexo_vec_dot_iq4_nl_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void vexo_vec_dot_iq4_xs_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);

// The scalar renderings of the two iq4 kernels, which the vector forms above match bit for bit.
void vexo_vec_dot_iq4_nl_q8_0_scalar(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);
void vexo_vec_dot_iq4_xs_q8_K_scalar(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc);

// The lattice dot products against a grid in the stored layout (entry counts in vexo-quants.h).
void vexo_vec_dot_iq2_xxs_q8_K_grid(int n, float * s, const void * vx, const void * vy, const uint64_t * grid);
void vexo_vec_dot_iq2_xs_q8_K_grid(int n, float * s, const void * vx, const void * vy, const uint64_t * grid);
void vexo_vec_dot_iq2_s_q8_K_grid(int n, float * s, const void * vx, const void * vy, const uint64_t * grid);
void vexo_vec_dot_iq3_xxs_q8_K_grid(int n, float * s, const void * vx, const void * vy, const uint32_t * grid);
void vexo_vec_dot_iq3_s_q8_K_grid(int n, float * s, const void * vx, const void * vy, const uint32_t * grid);
void vexo_vec_dot_iq1_s_q8_K_grid(int n, float * s, const void * vx, const void * vy, const uint64_t * grid);
void vexo_vec_dot_iq1_m_q8_K_grid(int n, float * s, const void * vx, const void * vy, const uint64_t * grid);

#ifdef __cplusplus
}
#endif
