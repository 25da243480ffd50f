// Training operators of the CPU engine: CROSS_ENTROPY_LOSS (the mean
// cross-entropy between the soft-max of logit rows and target rows),
// CROSS_ENTROPY_LOSS_BACK (its gradient with respect to the logits) and
// OPT_STEP_ADAMW (one AdamW update of a parameter tensor and its two moment
// tensors, in place). No constructor makes these nodes; the engine computes
// them whenever a graph holds them.
//
// All three split rows into contiguous blocks. The loss adds per-worker
// partial sums in worker order, so its last bits depend on the thread
// count; the other two write disjoint rows and do not.
#include "ops-index.h"
#include "ops-util.h"
#include "vec-exp.h"
#include "vec-ops.h"
#include "vec.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

// y[i] = x[i] - max; returns the logarithm of the sum of the e^y[i] (summed
// in double, the logarithm taken in float), so that y[i] - result is the
// log-soft-max.
static vexo_float vexo_vec_log_soft_max_f32(const int n, float * y, const float * x, float max) {
    vexo_float sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const float v = x[i] - max;
        y[i] = v;
        sum += (vexo_float) expf(v);
    }
    return (vexo_float) logf((float) sum);
}

// ---- CROSS_ENTROPY_LOSS ---------------------------------------------------------------

// -(1/nr)*sum over rows of sum_i target[i]*log_soft_max(logits)[i]. The work
// buffer holds one partial sum per worker, then one scratch row per worker.
static void vexo_compute_forward_cross_entropy_loss_f32(const struct vexo_compute_params * params,
                                                        struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0]; // logits
    const struct vexo_tensor * src1 = dst->src[1]; // targets

    VEXO_ASSERT(src1->type == VEXO_TYPE_F32);
    VEXO_ASSERT(src0->nb[0] == vexo_type_size(src0->type));
    VEXO_ASSERT(src1->nb[0] == vexo_type_size(src1->type));
    VEXO_ASSERT(vexo_are_same_shape(src0, src1));
    VEXO_ASSERT(vexo_is_scalar(dst));
    VEXO_ASSERT(dst->type == VEXO_TYPE_F32);

    const int ith = params->ith;
    const int nth = params->nth;

    float * sums = (float *) params->wdata;
    float * st   = sums + nth;

    // the rows' values
    const int64_t nc = src0->ne[0];
    const int64_t nr = vexo_nrows(src0);

    VEXO_ASSERT(params->wsize >= sizeof(float) * (nth + nth * nc));

    // this worker's scratch row
    st += ith * nc;

    const struct vexo_row_block block = vexo_row_block_of(nr, ith, nth);

    float sum_thread = 0.0f;
    for (int64_t i1 = block.ir0; i1 < block.ir1; ++i1) {
        const float * s0 = (const float *) vexo_row_ptr(src0, i1);
        const float * s1 = (const float *) vexo_row_ptr(src1, i1);

        float max = -INFINITY;
        vexo_vec_max_f32((int) nc, &max, s0);

        // a row of -inf gives max = -inf and NaN from here on
        const vexo_float sum_softmax = vexo_vec_log_soft_max_f32((int) nc, st, s0, max);

        vexo_vec_add1_f32((int) nc, st, st, (float) (-sum_softmax));
        vexo_vec_mul_f32((int) nc, st, st, s1);

        const float sum_st = vexo_vec_sum_f32(nc, st);
        sum_thread += sum_st;
    }

    // a worker without rows stores its 0 as well: worker 0 reads every slot
    sums[ith] = sum_thread;
    vexo_barrier(params->threadpool);

    if (ith == 0) {
        float * dp = (float *) dst->data;
        dp[0] = vexo_vec_sum_f32(nth, sums);
        dp[0] *= -1.0f / (float) nr;
    }
}

VEXO_FORWARD_F32_ONLY(cross_entropy_loss)

// ---- CROSS_ENTROPY_LOSS_BACK ----------------------------------------------------------

// (softmax(logits) - targets)*d/nr per element, with d the loss gradient (a
// scalar in src2).
static void vexo_compute_forward_cross_entropy_loss_back_f32(const struct vexo_compute_params * params,
                                                             struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0]; // logits
    const struct vexo_tensor * src1 = dst->src[1]; // targets
    const struct vexo_tensor * opt0 = dst->src[2]; // gradient of the loss

    VEXO_ASSERT(vexo_is_contiguous(dst));
    VEXO_ASSERT(vexo_is_contiguous(src0));
    VEXO_ASSERT(vexo_is_contiguous(src1));
    VEXO_ASSERT(vexo_is_contiguous(opt0));
    VEXO_ASSERT(vexo_are_same_shape(src0, src1) && vexo_are_same_shape(src0, dst));
    // rows of floats throughout, and a loss gradient to read
    VEXO_ASSERT(src1->type == VEXO_TYPE_F32 && dst->type == VEXO_TYPE_F32);
    VEXO_ASSERT(opt0->type == VEXO_TYPE_F32 && vexo_nelements(opt0) >= 1);

    const int ith = params->ith;
    const int nth = params->nth;

    const int64_t nc = src0->ne[0];
    const int64_t nr = vexo_nrows(src0);

    const float d_by_nr = ((const float *) opt0->data)[0] / (float) nr;

    const struct vexo_row_block block = vexo_row_block_of(nr, ith, nth);

    for (int64_t i1 = block.ir0; i1 < block.ir1; i1++) {
        float *       ds0 = (float *) vexo_row_ptr(dst, i1);
        const float * s0  = (const float *) vexo_row_ptr(src0, i1);
        const float * s1  = (const float *) vexo_row_ptr(src1, i1);

        float max = -INFINITY;
        vexo_vec_max_f32((int) nc, &max, s0);

        const vexo_float sum = vexo_cpu_soft_max_f32((int) nc, ds0, s0, max);
        vexo_vec_scale_f32((int) nc, ds0, (float) (1.0 / sum));

        vexo_vec_sub_f32((int) nc, ds0, ds0, s1);
        vexo_vec_scale_f32((int) nc, ds0, d_by_nr);
    }
}

VEXO_FORWARD_F32_ONLY(cross_entropy_loss_back)

// ---- OPT_STEP_ADAMW -------------------------------------------------------------------

static bool same_strides(const struct vexo_tensor * a, const struct vexo_tensor * b) {
    for (int i = 0; i < VEXO_MAX_DIMS; ++i) {
        if (a->nb[i] != b->nb[i]) {
            return false;
        }
    }
    return true;
}

// One AdamW step on the parameters w (src0) with gradient g (src1) and
// moments m, v (src2, src3), all updated in place; src4 holds alpha, beta1,
// beta2, eps, wd, beta1h and beta2h. The caller folds the bias corrections
// of the step into beta1h and beta2h.
static void vexo_compute_forward_opt_step_adamw_f32(const struct vexo_compute_params * params,
                                                    struct vexo_tensor * dst) {
    const struct vexo_tensor * src0         = dst->src[0];
    const struct vexo_tensor * src0_grad    = dst->src[1];
    const struct vexo_tensor * src0_grad_m  = dst->src[2];
    const struct vexo_tensor * src0_grad_v  = dst->src[3];
    const struct vexo_tensor * adamw_params = dst->src[4];

    VEXO_ASSERT(vexo_are_same_shape(src0, src0_grad));
    VEXO_ASSERT(vexo_are_same_shape(src0, src0_grad_m));
    VEXO_ASSERT(vexo_are_same_shape(src0, src0_grad_v));
    VEXO_ASSERT(vexo_nelements(adamw_params) == 7);

    const int ith = params->ith;
    const int nth = params->nth;

    const int nr = (int) vexo_nrows(src0);

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const size_t  nb00 = src0->nb[0];

    VEXO_ASSERT(nb00 == sizeof(float));

    // g, m and v are addressed with w's strides, and the hyper-parameters
    // are read as floats
    VEXO_ASSERT(src0_grad->type == VEXO_TYPE_F32 && src0_grad_m->type == VEXO_TYPE_F32 &&
                src0_grad_v->type == VEXO_TYPE_F32);
    VEXO_ASSERT(same_strides(src0, src0_grad) && same_strides(src0, src0_grad_m) && same_strides(src0, src0_grad_v));
    VEXO_ASSERT(adamw_params->type == VEXO_TYPE_F32 && vexo_is_contiguous(adamw_params));

    // contiguous blocks of rows, in 32-bit arithmetic
    const int dr  = (nr + nth - 1) / nth;
    const int ir0 = dr * ith;
    const int ir1 = ir0 + dr < nr ? ir0 + dr : nr;

    const float * adamw_params_ptr = vexo_get_data_f32(adamw_params);
    const float alpha  = adamw_params_ptr[0];
    const float beta1  = adamw_params_ptr[1];
    const float beta2  = adamw_params_ptr[2];
    const float eps    = adamw_params_ptr[3];
    const float wd     = adamw_params_ptr[4];
    const float beta1h = adamw_params_ptr[5];
    const float beta2h = adamw_params_ptr[6];

    // once per call: the decay multiplies w directly, apart from the moments
    const float keep       = 1.0f - alpha * wd;
    const float one_beta1  = 1.0f - beta1;
    const float one_beta2  = 1.0f - beta2;

    for (int ir = ir0; ir < ir1; ++ir) {
        const vexo_row_index r = vexo_row_index_of(ir, ne01, ne02);

        float *       w = (float *) vexo_row_ptr(src0, r.i1, r.i2, r.i3);
        const float * g = (const float *) vexo_row_ptr(src0_grad, r.i1, r.i2, r.i3);
        float *       m = (float *) vexo_row_ptr(src0_grad_m, r.i1, r.i2, r.i3);
        float *       v = (float *) vexo_row_ptr(src0_grad_v, r.i1, r.i2, r.i3);

        for (int64_t i00 = 0; i00 < ne00; ++i00) {
            m[i00] = m[i00] * beta1 + g[i00] * one_beta1;
            v[i00] = v[i00] * beta2 + g[i00] * g[i00] * one_beta2;

            const float mh = m[i00] * beta1h;
            const float vh = sqrtf(v[i00] * beta2h) + eps;

            w[i00] = w[i00] * keep - alpha * mh / vh;
        }
    }
}

VEXO_FORWARD_F32_ONLY(opt_step_adamw)
