// Windowed-attention helpers of vision encoders on the CPU engine: WIN_PART
// cuts a [C, W, H] grid into zero-padded w x w windows, WIN_UNPART puts the
// windows back together, GET_REL_POS gathers the relative-position rows of
// each (query, key) pair and ADD_REL_POS adds two relative-position terms to
// every attention block. The first three move whole rows on worker 0 alone
// (the planner gives them one task); ADD_REL_POS splits its blocks.
#include "ops-index.h"
#include "ops-util.h"
#include "vec-ops.h"

#include <stdint.h>
#include <string.h>

// Window py*npx + px holds rows (px*w + i1, py*w + i2) of the grid; rows
// beyond the grid's edge are zero. Both tensors are packed.
static void vexo_compute_forward_win_part_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    const struct vexo_tensor * src0 = dst->src[0];

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];

    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = dst->ne[1];
    const int64_t ne2 = dst->ne[2];

    const int32_t npx = vexo_get_op_params_i32(dst, 0);
    const int32_t npy = vexo_get_op_params_i32(dst, 1);
    const int32_t w   = vexo_get_op_params_i32(dst, 2);

    const float * x = (const float *) src0->data;
    float *       y = (float *) dst->data;

    for (int64_t py = 0; py < npy; ++py) {
        for (int64_t px = 0; px < npx; ++px) {
            const int64_t i3 = py * npx + px;
            for (int64_t i2 = 0; i2 < ne2; ++i2) {
                for (int64_t i1 = 0; i1 < ne1; ++i1) {
                    float * row = y + ((i3 * ne2 + i2) * ne1 + i1) * ne0;

                    const int64_t gx = px * w + i1;
                    const int64_t gy = py * w + i2;
                    if (gy >= ne02 || gx >= ne01) {
                        vexo_vec_set_f32((int) ne0, row, 0.0f);
                    } else {
                        vexo_vec_cpy_f32((int) ne0, row, x + (gy * ne01 + gx) * ne00);
                    }
                }
            }
        }
    }
}

VEXO_FORWARD_F32_ONLY(win_part)

// Grid row (i1, i2) is row (i1 mod w, i2 mod w) of window (i2/w)*npx + i1/w,
// with npx the number of windows across the padded width. Both tensors are
// packed.
static void vexo_compute_forward_win_unpart_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    const struct vexo_tensor * src0 = dst->src[0];

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];

    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = dst->ne[1];
    const int64_t ne2 = dst->ne[2];

    const int32_t w = vexo_get_op_params_i32(dst, 0);

    // windows across the width, the last one padded
    const int64_t pad = (w - ne1 % w) % w;
    const int64_t npx = (pad + ne1) / w;

    const float * x = (const float *) src0->data;
    float *       y = (float *) dst->data;

    for (int64_t i2 = 0; i2 < ne2; ++i2) {
        for (int64_t i1 = 0; i1 < ne1; ++i1) {
            const int64_t win = (i2 / w) * npx + i1 / w;
            const float * row = x + ((win * ne02 + i2 % w) * ne01 + i1 % w) * ne00;
            vexo_vec_cpy_f32((int) ne0, y + (i2 * ne1 + i1) * ne0, row);
        }
    }
}

VEXO_FORWARD_F32_ONLY(win_unpart)

// Row (i1, i2) of the packed node is a bit copy of table row
// (ne1 - 1 - i1) + i2: the offset between key i2 and query i1, shifted to
// be non-negative. Half and bfloat16 tables alike: only bits move.
static void vexo_compute_forward_get_rel_pos_f16(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    const struct vexo_tensor * src0 = dst->src[0];

    const int64_t ne00 = src0->ne[0];

    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = dst->ne[1];
    const int64_t ne2 = dst->ne[2];

    const uint16_t * x = (const uint16_t *) src0->data;
    uint16_t *       y = (uint16_t *) dst->data;

    for (int64_t i2 = 0; i2 < ne2; ++i2) {
        for (int64_t i1 = 0; i1 < ne1; ++i1) {
            const int64_t pos = (ne1 - 1 - i1) + i2;
            memcpy(y + (i2 * ne1 + i1) * ne0, x + pos * ne00, (size_t) ne0 * sizeof(uint16_t));
        }
    }
}

void vexo_compute_forward_get_rel_pos(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    switch (dst->src[0]->type) {
        case VEXO_TYPE_F16:
        case VEXO_TYPE_BF16:
            vexo_compute_forward_get_rel_pos_f16(params, dst);
            break;
        default:
            VEXO_CPU_FATAL();
    }
}

// dst = src0 (unless already in place), then for every element e = (i10,
// i11, i12, i13) of src1 and src2 and every j < ne10, in block (i11, i12,
// i13) of ne10 x ne10 values: (i10, j) += src2[e], then (j, i10) += src1[e].
// Worker 0's copy is finished at the barrier before anyone adds; each worker
// then owns a contiguous range of the last dimension's blocks.
static void vexo_compute_forward_add_rel_pos_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0];
    const struct vexo_tensor * src1 = dst->src[1];
    const struct vexo_tensor * src2 = dst->src[2];

    const bool inplace = vexo_get_op_params_i32(dst, 0) != 0;
    if (!inplace) {
        if (params->ith == 0 && dst->data != src0->data) {
            memcpy(dst->data, src0->data, vexo_nbytes(dst));
        }
        vexo_barrier(params->threadpool);
    }

    const int ith = params->ith;
    const int nth = params->nth;

    const int64_t ne10 = src1->ne[0];
    const int64_t ne11 = src1->ne[1];
    const int64_t ne12 = src1->ne[2];
    const int     ne13 = (int) src1->ne[3];

    // blocks of the last dimension per worker
    const int dp  = (ne13 + nth - 1) / nth;
    const int ip0 = dp * ith;
    const int ip1 = ip0 + dp < ne13 ? ip0 + dp : ne13;

    const float * s1 = (const float *) src1->data;
    const float * s2 = (const float *) src2->data;
    float *       y  = (float *) dst->data;

    for (int64_t i13 = ip0; i13 < ip1; ++i13) {
        for (int64_t i12 = 0; i12 < ne12; ++i12) {
            for (int64_t i11 = 0; i11 < ne11; ++i11) {
                const int64_t row = (i13 * ne12 + i12) * ne11 + i11;
                float * block = y + row * ne10 * ne10;
                for (int64_t i10 = 0; i10 < ne10; ++i10) {
                    const int64_t e  = row * ne10 + i10;
                    const float   v1 = s1[e];
                    const float   v2 = s2[e];
                    for (int64_t j = 0; j < ne10; ++j) {
                        block[i10 * ne10 + j] += v2;
                        block[j * ne10 + i10] += v1;
                    }
                }
            }
        }
    }
}

VEXO_FORWARD_F32_ONLY(add_rel_pos)
