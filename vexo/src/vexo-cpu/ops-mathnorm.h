// Entries of the row-gathering, activation, element-wise math, reduction,
// clamp, callback and normalisation operators of the CPU engine
// (ops-get-rows.cpp, ops-unary.cpp, ops-math.cpp, ops-norm.cpp), and the
// callback types of the MAP_* operators.
#pragma once

#include "vexo-cpu-impl.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- row gathering and activations (ops-get-rows.cpp, ops-unary.cpp) ----------------

VEXO_FORWARD(get_rows);
VEXO_FORWARD(get_rows_back);
VEXO_FORWARD(unary);

// ---- element-wise math, reductions, clamps and callbacks (ops-math.cpp) --------------

VEXO_FORWARD(sqr);
VEXO_FORWARD(sqrt);
VEXO_FORWARD(log);
VEXO_FORWARD(sin);
VEXO_FORWARD(cos);
VEXO_FORWARD(sum);
VEXO_FORWARD(sum_rows);
VEXO_FORWARD(mean);
VEXO_FORWARD(argmax);
VEXO_FORWARD(count_equal);
VEXO_FORWARD(silu_back);
VEXO_FORWARD(scale);
VEXO_FORWARD(set);
VEXO_FORWARD(clamp);
VEXO_FORWARD(leaky_relu);

// Row callbacks of MAP_UNARY and MAP_BINARY: n values of each row.
typedef void (*vexo_unary_op_f32_t)(const int n, float * dst, const float * src);
typedef void (*vexo_binary_op_f32_t)(const int n, float * dst, const float * src0, const float * src1);

// Whole-tensor callbacks of MAP_CUSTOM1_F32 .. MAP_CUSTOM3_F32, called once on
// worker 0.
typedef void (*vexo_custom1_op_f32_t)(struct vexo_tensor * dst, const struct vexo_tensor * a);
typedef void (*vexo_custom2_op_f32_t)(struct vexo_tensor * dst, const struct vexo_tensor * a, const struct vexo_tensor * b);
typedef void (*vexo_custom3_op_f32_t)(struct vexo_tensor * dst, const struct vexo_tensor * a, const struct vexo_tensor * b,
                                      const struct vexo_tensor * c);

// The callback of these nodes is stored in parameter words 0-1.
VEXO_FORWARD(map_unary);
VEXO_FORWARD(map_binary);
VEXO_FORWARD(map_custom1_f32);
VEXO_FORWARD(map_custom2_f32);
VEXO_FORWARD(map_custom3_f32);

// These nodes hold a vexo_map_custom{1,2,3}_op_params record (vexo-cpu-impl.h);
// every worker calls its callback with its own ith and nth.
VEXO_FORWARD(map_custom1);
VEXO_FORWARD(map_custom2);
VEXO_FORWARD(map_custom3);

// ---- normalisation (ops-norm.cpp) -----------------------------------------------------

VEXO_FORWARD(norm);
VEXO_FORWARD(rms_norm);
VEXO_FORWARD(rms_norm_back);
VEXO_FORWARD(group_norm);

#ifdef __cplusplus
}
#endif
