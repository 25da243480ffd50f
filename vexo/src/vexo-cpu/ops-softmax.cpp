// Soft-max and the causal masks on the CPU: SOFT_MAX (scale, additive mask
// broadcast over heads, ALiBi bias), SOFT_MAX_BACK, DIAG and
// DIAG_MASK_INF / DIAG_MASK_ZERO.
#include "ops-index.h"
#include "ops-util.h"
#include "vec-exp.h"
#include "vec-ops.h"
#include "vec.h"

#include <math.h>
#include <string.h>

// ---- SOFT_MAX -----------------------------------------------------------------------

static void vexo_compute_forward_soft_max_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0];
    const struct vexo_tensor * src1 = dst->src[1];

    const float scale    = vexo_get_op_params_f32(dst, 0);
    const float max_bias = vexo_get_op_params_f32(dst, 1);

    const int ith = params->ith;
    const int nth = params->nth;

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];

    // The head count is dimension 2 of src0. Each worker builds this from the same two inputs, so
    // the workers need not share it.
    const struct vexo_alibi alibi = vexo_alibi_init((uint32_t) ne02, max_bias);

    const int nc = (int) ne00;
    const int64_t nr = vexo_nrows(src0);

    // Rows of all heads and sequences are numbered as one range and cut into one block per worker,
    // so no two workers write the same dst row.
    const struct vexo_row_block block = vexo_row_block_of(nr, ith, nth);

    // the worker's scratch row, a cache line apart from its neighbours'
    float * wp = (float *) params->wdata + (nc + CACHE_LINE_SIZE_F32) * ith;

    // src1 is optional. When it is present, any type other than F16 is read as 32-bit floats
    // below.
    const bool use_f16 = src1 != NULL && src1->type == VEXO_TYPE_F16;

    for (int64_t i1 = block.ir0; i1 < block.ir1; i1++) {
        // Recovers the head from the flat row number. With ne01 = 4 rows per head and ne02 = 2
        // heads, row 13 gives 13 / 4 = 3 and 3 % 2 = 1, so head 1 of the second sequence, and its
        // mask row is 13 % 4 = 1.
        const uint32_t h     = (uint32_t) ((i1 / ne01) % ne02);
        const float    slope = vexo_alibi_slope(&alibi, h);

        // the mask is packed rows of ne00 values; row i1 mod ne01 serves
        // every head and every sequence
        const int64_t       mrow = (i1 % ne01) * ne00;
        const float *       mp_f32 = src1 && !use_f16 ? (const float *) src1->data + mrow : NULL;
        const vexo_fp16_t * mp_f16 = src1 && use_f16 ? (const vexo_fp16_t *) src1->data + mrow : NULL;

        const float * sp = (const float *) vexo_row_ptr(src0, i1);
        float *       dp = (float *) vexo_row_ptr(dst, i1);

        // the source row is read once into the scratch row, so the operator
        // may run in place
        vexo_vec_cpy_f32(nc, wp, sp);
        // Scaling comes before the mask is added, so scale acts on the source values only and
        // leaves the mask and its slope alone.
        vexo_vec_scale_f32(nc, wp, scale);
        if (mp_f32) {
            // The slope multiplies the mask values, so the ALiBi bias enters only through the
            // mask: without src1 the slope has no effect. The F16 loop below does the same sum
            // after widening each value.
            vexo_vec_mad_f32(nc, wp, mp_f32, slope);
        } else if (mp_f16) {
            for (int i = 0; i < nc; ++i) {
                wp[i] = wp[i] + slope * VEXO_FP16_TO_FP32(mp_f16[i]);
            }
        }

        // The row maximum is subtracted before the exponential, so the largest term is exp(0) = 1
        // and large inputs cannot overflow. For 1000 and 999 the terms are 1 and about 0.368, the
        // sum is 1.368 and the results are about 0.731 and 0.269.
        float max = -INFINITY;
        vexo_vec_max_f32(nc, &max, wp);

        // dp holds the unnormalised exponentials after this call; the scaling by 1 / sum below
        // turns them into weights that add up to 1.
        const vexo_float sum = vexo_cpu_soft_max_f32(nc, dp, wp, max);

        // a row that is -inf everywhere gives NaN here (exp of -inf - -inf)
        const float s = (float) (1.0 / sum);
        vexo_vec_scale_f32(nc, dp, s);
    }
}

VEXO_FORWARD_F32_ONLY(soft_max)

// ---- SOFT_MAX_BACK ------------------------------------------------------------------

// dx_k = y_k*(dy_k - sum_i y_i*dy_i) per row.
static void vexo_compute_forward_soft_max_back_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0]; // dy
    const struct vexo_tensor * src1 = dst->src[1]; // y

    VEXO_ASSERT(vexo_is_contiguous(src0));
    VEXO_ASSERT(vexo_is_contiguous(src1));
    VEXO_ASSERT(vexo_is_contiguous(dst));
    VEXO_ASSERT(vexo_are_same_shape(src0, dst));
    VEXO_ASSERT(vexo_are_same_shape(src1, dst));

    const int ith = params->ith;
    const int nth = params->nth;

    const int nc = (int) src0->ne[0];
    const int64_t nr = vexo_nrows(src0);

    const struct vexo_row_block block = vexo_row_block_of(nr, ith, nth);

    for (int64_t i1 = block.ir0; i1 < block.ir1; i1++) {
        float *       dxp = (float *) vexo_row_ptr(dst, i1);
        const float * yp  = (const float *) vexo_row_ptr(src1, i1);
        const float * dyp = (const float *) vexo_row_ptr(src0, i1);

        // The dot product reduces the whole row to one number, so no nc by nc derivative matrix is
        // needed. For y = (0.25, 0.75) and dy = (1, 2) it is 1.75, and dx becomes 0.25 * (1 -
        // 1.75) = -0.1875 and 0.75 * (2 - 1.75) = 0.1875.
        float dot_y_dy = 0.0f;
        vexo_vec_dot_f32(nc, &dot_y_dy, 0, yp, 0, dyp, 0, 1);

        // Builds dx in place in three steps: copy dy, subtract the dot product, multiply by y.
        // Because yp is read again in the last step, dst must not share its memory with y.
        vexo_vec_cpy_f32(nc, dxp, dyp);
        vexo_vec_acc1_f32(nc, dxp, -dot_y_dy);
        vexo_vec_mul_f32(nc, dxp, dxp, yp);
    }
}

VEXO_FORWARD_F32_ONLY(soft_max_back)

// ---- DIAG ---------------------------------------------------------------------------

static void vexo_compute_forward_diag_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    // one task: worker 0 writes everything
    if (params->ith != 0) {
        return;
    }

    const struct vexo_tensor * src0 = dst->src[0];

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t ne03 = src0->ne[3];
    const int64_t ne0  = dst->ne[0];
    const int64_t ne1  = dst->ne[1];
    const int64_t ne2  = dst->ne[2];
    const int64_t ne3  = dst->ne[3];
    const size_t  nb00 = src0->nb[0];
    const size_t  nb0  = dst->nb[0];

    // Each plane of src0 is a single row of ne00 values and becomes a square ne00 by ne00 matrix:
    // (2, 5) gives the rows (2, 0) and (0, 5).
    VEXO_ASSERT(ne00 == ne0);
    VEXO_ASSERT(ne00 == ne1);
    VEXO_ASSERT(ne01 == 1);
    VEXO_ASSERT(ne02 == ne2);
    VEXO_ASSERT(ne03 == ne3);
    VEXO_ASSERT(nb00 == sizeof(float));
    VEXO_ASSERT(nb0 == sizeof(float));

    for (int64_t i3 = 0; i3 < ne3; i3++) {
        for (int64_t i2 = 0; i2 < ne2; i2++) {
            const float * s = (const float *) vexo_row_ptr(src0, 0, i2, i3);
            for (int64_t i1 = 0; i1 < ne1; i1++) {
                float * d = (float *) vexo_row_ptr(dst, i1, i2, i3);
                // Zeros are written on both sides of the diagonal because nothing clears dst
                // beforehand.
                for (int64_t i0 = 0; i0 < i1; i0++) {
                    d[i0] = 0.0f;
                }
                d[i1] = s[i1];
                for (int64_t i0 = i1 + 1; i0 < ne0; i0++) {
                    d[i0] = 0.0f;
                }
            }
        }
    }
}

VEXO_FORWARD_F32_ONLY(diag)

// ---- DIAG_MASK_INF, DIAG_MASK_ZERO --------------------------------------------------

static void vexo_compute_forward_diag_mask_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst,
                                               const float value) {
    const struct vexo_tensor * src0 = dst->src[0];

    const int ith = params->ith;
    const int nth = params->nth;

    const int n_past = vexo_get_op_params_i32(dst, 0);

    VEXO_ASSERT(n_past >= 0);

    // In place there is nothing to copy and no wait. Otherwise all workers take this branch, and
    // the barrier stands outside the worker 0 test so that each of them reaches it.
    if (dst->data != src0->data) {
        if (ith == 0) {
            VEXO_ASSERT(vexo_nelements(dst) == vexo_nelements(src0));
            // One flat memcpy moves the whole tensor, which is right only if neither side has gaps
            // between rows.
            VEXO_ASSERT(vexo_is_contiguous(dst) && vexo_is_contiguous(src0));
            memcpy(dst->data, src0->data, vexo_nbytes(dst));
        }
        // the copy must be complete before any worker writes the mask
        vexo_barrier(params->threadpool);
    }

    VEXO_ASSERT(dst->nb[0] == sizeof(float));
    VEXO_ASSERT(src0->nb[0] == sizeof(float));

    // Dimensions 2 and 3 are counted together as n planes. The row count ne[1] divides here, so it
    // must not be 0.
    const int n  = (int) (vexo_nrows(src0) / src0->ne[1]);
    const int nr = (int) src0->ne[1];
    const int nc = (int) src0->ne[0];

    for (int k = 0; k < n; k++) {
        for (int j = ith; j < nr; j += nth) {
            float * row = (float *) vexo_row_ptr(dst, j, k);
            for (int i = n_past; i < nc; i++) {
                // Row j keeps columns 0 to n_past + j, and later columns are overwritten. With
                // n_past = 2 and 5 columns, row 0 loses columns 3 and 4, row 1 loses column 4 and
                // row 2 loses none.
                if (i > n_past + j) {
                    row[i] = value;
                }
            }
        }
    }
}

static void vexo_compute_forward_diag_mask_inf_f32(const struct vexo_compute_params * params,
                                                   struct vexo_tensor * dst) {
    // A later soft-max turns -inf into weight exp(-inf) = 0, whereas a score of 0 would still
    // count as exp(0) = 1.
    vexo_compute_forward_diag_mask_f32(params, dst, -INFINITY);
}

static void vexo_compute_forward_diag_mask_zero_f32(const struct vexo_compute_params * params,
                                                    struct vexo_tensor * dst) {
    vexo_compute_forward_diag_mask_f32(params, dst, 0.0f);
}

VEXO_FORWARD_F32_ONLY(diag_mask_inf)
VEXO_FORWARD_F32_ONLY(diag_mask_zero)
