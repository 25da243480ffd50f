// Entries of the attention-path operators of the CPU engine: soft-max and the
// causal masks (ops-softmax.cpp), rotary position embedding (ops-rope.cpp)
// and flash attention (ops-flash-attn.cpp).
#pragma once

#include "vexo-cpu-impl.h"

#ifdef __cplusplus
extern "C" {
#endif

// Row-wise soft-max of src0*scale + slope*mask (mask optional, F16 or F32;
// slope from the ALiBi bias per head), and its gradient.
VEXO_FORWARD(soft_max);
VEXO_FORWARD(soft_max_back);

// A vector spread onto the diagonal of a square matrix.
VEXO_FORWARD(diag);

// src0 with every element right of the diagonal shifted by n_past replaced
// by -inf or by 0.
VEXO_FORWARD(diag_mask_inf);
VEXO_FORWARD(diag_mask_zero);

// Rotation of pairs of values by position-dependent angles, and its inverse.
VEXO_FORWARD(rope);
VEXO_FORWARD(rope_back);

// softmax(scale*Q*K^T + slope*mask)*V one query row at a time, and the
// gradient of a plain causal attention with respect to Q, K and V.
VEXO_FORWARD(flash_attn_ext);
VEXO_FORWARD(flash_attn_back);

#ifdef __cplusplus
}
#endif
