// The index of the CPU engine's operators: the forward entry of every
// operator, in the order of the operator enumeration, each with the file that
// defines it. Every operator file and the dispatch of vexo-cpu.cpp include
// this header; no other header declares a forward entry.
//
// Adding an operator takes:
//   - its forward entry (VEXO_FORWARD(name) { ... }) in the operator file of
//     its family, ops-<family>.cpp (a new file goes into vexo/CMakeLists.txt);
//   - its line below, at its place in the enumeration;
//   - its case in the switch of vexo_compute_forward (vexo-cpu.cpp);
//   - its task count in vexo_get_n_tasks (vexo-cpu.cpp), and its bytes in
//     vexo_get_work_size when it uses the shared work buffer.
#pragma once

#include "vexo-cpu-impl.h"

#ifdef __cplusplus
extern "C" {
#endif

// One node's share for the worker params->ith of params->nth.
#define VEXO_FORWARD(name) void vexo_compute_forward_##name(const struct vexo_compute_params * params, struct vexo_tensor * dst)

// DUP, CPY and CONT copy src0 into the node in row-major order, converting
// the element type where the two differ (ops-copy.cpp).
VEXO_FORWARD(dup);
// The copy of a source whose type has a row converter to floats (the block
// types, once their converters exist) into an f32 destination; DUP selects it
// for every source type it has no other path for. Declared so that it can be
// exercised with the 16-bit float types, whose converters exist
// (ops-copy.cpp).
VEXO_FORWARD(dup_to_f32);

// Element-wise binary operators (ops-binary.cpp): the f32 bodies of ADD,
// SUB, MUL and DIV broadcast src1 over src0; ACC adds src1 into a window.
VEXO_FORWARD(add);
VEXO_FORWARD(add1);
VEXO_FORWARD(acc);
VEXO_FORWARD(sub);
VEXO_FORWARD(mul);
VEXO_FORWARD(div);

// Element-wise math and reductions (ops-math.cpp).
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

// Tiling, its gradient and concatenation (ops-repeat.cpp).
VEXO_FORWARD(repeat);
VEXO_FORWARD(repeat_back);
VEXO_FORWARD(concat);

VEXO_FORWARD(silu_back);     // ops-math.cpp

// Normalisation (ops-norm.cpp).
VEXO_FORWARD(norm);
VEXO_FORWARD(rms_norm);
VEXO_FORWARD(rms_norm_back);
VEXO_FORWARD(group_norm);

// Matrix products (ops-mul-mat.cpp).
VEXO_FORWARD(mul_mat);
// The weights of worker ith's own range of rows in a one-column product over
// a matrix of one slice (those it reads first): false for other nodes.
bool vexo_cpu_mul_mat_own_weights(const struct vexo_compute_params * params, const struct vexo_tensor * node,
                                  const void ** data, size_t * bytes);
VEXO_FORWARD(mul_mat_id);
VEXO_FORWARD(out_prod);

VEXO_FORWARD(scale);         // ops-math.cpp
VEXO_FORWARD(set);           // ops-math.cpp

// CPY and CONT are DUP; RESHAPE, VIEW, PERMUTE and TRANSPOSE compute nothing.

// Row gathering and its gradient (ops-get-rows.cpp).
VEXO_FORWARD(get_rows);
VEXO_FORWARD(get_rows_back);

// A vector spread onto the diagonal of a square matrix, and src0 with every
// element right of the diagonal shifted by n_past replaced by -inf or by 0
// (ops-softmax.cpp).
VEXO_FORWARD(diag);
VEXO_FORWARD(diag_mask_inf);
VEXO_FORWARD(diag_mask_zero);

// Row-wise soft-max of src0*scale + slope*mask (mask optional, F16 or F32;
// slope from the ALiBi bias per head), and its gradient (ops-softmax.cpp).
VEXO_FORWARD(soft_max);
VEXO_FORWARD(soft_max_back);

// Rotation of pairs of values by position-dependent angles, and its inverse
// (ops-rope.cpp).
VEXO_FORWARD(rope);
VEXO_FORWARD(rope_back);

VEXO_FORWARD(clamp);         // ops-math.cpp

// Convolution and pooling (ops-conv.cpp). No constructor makes these nodes:
// their parameter words are read as 32-bit integers, in the order each
// forward computation lists. IM2COL_BACK has one body, called directly.
VEXO_FORWARD(conv_transpose_1d);
VEXO_FORWARD(im2col);
VEXO_FORWARD(im2col_back_f32);
VEXO_FORWARD(conv_transpose_2d);
VEXO_FORWARD(pool_1d);
VEXO_FORWARD(pool_2d);
VEXO_FORWARD(pool_2d_back);

// Nearest-neighbour resize of src0 to the node's shape, src0 padded with
// zeros at the high end of every dimension, and rows of src0 padded on both
// sides by reflection about the edge values (ops-pad.cpp).
VEXO_FORWARD(upscale);
VEXO_FORWARD(pad);
VEXO_FORWARD(pad_reflect_1d);

// start, start + step, ... below stop into a packed F32 node; per timestep of
// src0, dim/2 cosines then dim/2 sines of the timestep times geometrically
// spaced frequencies (ops-sequence.cpp).
VEXO_FORWARD(arange);
VEXO_FORWARD(timestep_embedding);

// Per row of src0 (F32), the I32 indices 0..n-1 in ascending or descending
// order of their values, by an exchange sort (not stable) (ops-sort.cpp).
VEXO_FORWARD(argsort);

VEXO_FORWARD(leaky_relu);    // ops-math.cpp

// softmax(scale*Q*K^T + slope*mask)*V one query row at a time, and the
// gradient of a plain causal attention with respect to Q, K and V
// (ops-flash-attn.cpp).
VEXO_FORWARD(flash_attn_ext);
VEXO_FORWARD(flash_attn_back);

// The short causal convolution and the selective scan of a Mamba-style layer
// (ops-ssm.cpp). The scan writes its outputs followed by the final states.
VEXO_FORWARD(ssm_conv);
VEXO_FORWARD(ssm_scan);

// Windowed attention of vision encoders (ops-window.cpp): a [C, W, H] grid
// cut into zero-padded w x w windows and the windows put back together; the
// relative-position rows of each (query, key) pair, copied from a table of
// 16-bit values; two relative-position terms broadcast along the rows and
// columns of each attention block.
VEXO_FORWARD(win_part);
VEXO_FORWARD(win_unpart);
VEXO_FORWARD(get_rel_pos);
VEXO_FORWARD(add_rel_pos);

// The RWKV-6 time mix, its outputs followed by the final states
// (ops-ssm.cpp).
VEXO_FORWARD(rwkv_wkv6);

// Activation functions (ops-unary.cpp).
VEXO_FORWARD(unary);

// Callbacks (ops-math.cpp). MAP_UNARY, MAP_BINARY and MAP_CUSTOM*_F32 keep
// their callback in parameter words 0-1; MAP_CUSTOM1..3 hold a
// vexo_map_custom{1,2,3}_op_params record (vexo-cpu-impl.h), and every
// worker calls its callback with its own ith and nth.
VEXO_FORWARD(map_unary);
VEXO_FORWARD(map_binary);
VEXO_FORWARD(map_custom1_f32);
VEXO_FORWARD(map_custom2_f32);
VEXO_FORWARD(map_custom3_f32);
VEXO_FORWARD(map_custom1);
VEXO_FORWARD(map_custom2);
VEXO_FORWARD(map_custom3);

// Losses and the optimiser step (ops-loss.cpp), made by no constructor: the
// cross-entropy of soft-max rows against targets (a scalar), its gradient,
// and one AdamW update of src0 and its moments in place.
VEXO_FORWARD(cross_entropy_loss);
VEXO_FORWARD(cross_entropy_loss_back);
VEXO_FORWARD(opt_step_adamw);

#ifdef __cplusplus
}
#endif
