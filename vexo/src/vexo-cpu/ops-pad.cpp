// Padding and resizing of the CPU engine: PAD (zeros at the high end of
// every dimension), PAD_REFLECT_1D (rows mirrored about their edge values)
// and UPSCALE (nearest-neighbour resize to the node's shape). Rows or
// planes are interleaved over the workers.
#include "ops-index.h"
#include "ops-util.h"
#include "vec-ops.h"

#include <stdint.h>

// The packed node takes src0's element where src0 has one and 0 elsewhere.
// src0 is read through its strides; the node is written as a dense array.
static void vexo_compute_forward_pad_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0];

    VEXO_ASSERT(src0->nb[0] == sizeof(float));
    VEXO_ASSERT(dst->nb[0] == sizeof(float));

    const int ith = params->ith;
    const int nth = params->nth;

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t ne03 = src0->ne[3];

    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = dst->ne[1];
    const int64_t ne2 = dst->ne[2];
    const int64_t ne3 = dst->ne[3];

    float * y = (float *) dst->data;

    for (int64_t i2 = 0; i2 < ne2; ++i2) {
        for (int64_t i1 = ith; i1 < ne1; i1 += nth) {
            for (int64_t i0 = 0; i0 < ne0; ++i0) {
                for (int64_t i3 = 0; i3 < ne3; ++i3) {
                    const int64_t dst_idx = ((i3 * ne2 + i2) * ne1 + i1) * ne0 + i0;
                    if (i0 < ne00 && i1 < ne01 && i2 < ne02 && i3 < ne03) {
                        y[dst_idx] = *(const float *) vexo_element_ptr(src0, i0, i1, i2, i3);
                    } else {
                        y[dst_idx] = 0.0f;
                    }
                }
            }
        }
    }
}

VEXO_FORWARD_F32_ONLY(pad)

// Each row of src0 lands at positions p0 .. p0 + ne00 - 1 of the node's row;
// the p0 values before it mirror the row's start and the p1 values after it
// its end, without repeating the edge value: [a b c d], p0 = 2, p1 = 1 gives
// [c b a b c d c].
void vexo_compute_forward_pad_reflect_1d(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0];

    VEXO_ASSERT(src0->type == VEXO_TYPE_F32);
    VEXO_ASSERT(dst->type == VEXO_TYPE_F32);

    const int ith = params->ith;
    const int nth = params->nth;

    const int32_t p0 = vexo_get_op_params_i32(dst, 0);
    const int32_t p1 = vexo_get_op_params_i32(dst, 1);

    const int64_t ne00 = src0->ne[0];

    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = dst->ne[1];
    const int64_t ne2 = dst->ne[2];
    const int64_t ne3 = dst->ne[3];

    for (int64_t i3 = 0; i3 < ne3; ++i3) {
        for (int64_t i2 = 0; i2 < ne2; ++i2) {
            for (int64_t i1 = ith; i1 < ne1; i1 += nth) {
                float * left  = (float *) vexo_element_ptr(dst, p0, i1, i2, i3);
                float * right = (float *) vexo_element_ptr(dst, ne0 - p1 - 1, i1, i2, i3);

                vexo_vec_cpy_f32((int) ne00, left, (const float *) vexo_row_ptr(src0, i1, i2, i3));

                for (int32_t i = 1; i <= p0; ++i) {
                    left[-i] = left[i];
                }
                for (int32_t i = 1; i <= p1; ++i) {
                    right[i] = right[-i];
                }
            }
        }
    }
}

// Nearest neighbour: dst index i of each dimension reads source index
// (int64)(i/sf), truncated, with sf = ne/ne0x in single precision; both
// tensors are addressed through their strides.
static void vexo_compute_forward_upscale_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0];

    const int ith = params->ith;
    const int nth = params->nth;

    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = dst->ne[1];
    const int64_t ne2 = dst->ne[2];
    const int64_t ne3 = dst->ne[3];

    const float sf0 = (float) ne0 / (float) src0->ne[0];
    const float sf1 = (float) ne1 / (float) src0->ne[1];
    const float sf2 = (float) ne2 / (float) src0->ne[2];
    const float sf3 = (float) ne3 / (float) src0->ne[3];

    for (int64_t i3 = 0; i3 < ne3; ++i3) {
        const int64_t i03 = (int64_t) ((float) i3 / sf3);
        for (int64_t i2 = ith; i2 < ne2; i2 += nth) {
            const int64_t i02 = (int64_t) ((float) i2 / sf2);
            for (int64_t i1 = 0; i1 < ne1; ++i1) {
                const int64_t i01 = (int64_t) ((float) i1 / sf1);
                for (int64_t i0 = 0; i0 < ne0; ++i0) {
                    const int64_t i00 = (int64_t) ((float) i0 / sf0);

                    *(float *) vexo_element_ptr(dst, i0, i1, i2, i3) =
                        *(const float *) vexo_element_ptr(src0, i00, i01, i02, i03);
                }
            }
        }
    }
}

VEXO_FORWARD_F32_ONLY(upscale)
