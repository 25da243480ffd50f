// Normalisation operators of the CPU engine: NORM (rows to mean 0 and
// variance 1), RMS_NORM (rows divided by their root mean square), its
// gradient RMS_NORM_BACK, and GROUP_NORM (statistics over a group of
// channels). Sums run in double, strictly in index order with one
// accumulator, so a row's result does not depend on how many workers share
// the rows; the statistics themselves are single-precision floats.
#include "ops-index.h"
#include "ops-util.h"
#include "vec-exp.h" // vexo_float
#include "vec-ops.h"

#include <math.h>
#include <stdint.h>

namespace {

// Calls f(i1, i2, i3) for this worker's rows: in every plane, rows ith,
// ith + nth, ... below ne1.
template <typename F>
void for_worker_rows(const vexo_compute_params * params, const vexo_tensor * t, F && f) {
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2) {
            for (int64_t i1 = params->ith; i1 < t->ne[1]; i1 += params->nth) {
                f(i1, i2, i3);
            }
        }
    }
}

void vexo_compute_forward_norm_f32(const vexo_compute_params * params, vexo_tensor * dst) {
    const vexo_tensor * src0 = dst->src[0];

    VEXO_ASSERT(vexo_are_same_shape(src0, dst));
    VEXO_ASSERT(src0->nb[0] == sizeof(float));

    const float eps = vexo_get_op_params_f32(dst, 0);
    // fails for NaN as well
    VEXO_ASSERT(eps > 0.0f);

    const int64_t ne00 = src0->ne[0];

    for_worker_rows(params, src0, [&](int64_t i1, int64_t i2, int64_t i3) {
        const float * x = (const float *) vexo_row_ptr(src0, i1, i2, i3);
        float *       y = (float *) vexo_row_ptr(dst, i1, i2, i3);

        vexo_float sum = 0.0;
        for (int64_t i = 0; i < ne00; ++i) {
            sum += (vexo_float) x[i];
        }
        const float mean = (float) (sum / (vexo_float) ne00);

        // x is read before y is written, so in-place rows are safe
        vexo_float sum2 = 0.0;
        for (int64_t i = 0; i < ne00; ++i) {
            const float v = x[i] - mean;
            y[i] = v;
            sum2 += (vexo_float) (v * v);
        }
        const float variance = (float) (sum2 / (vexo_float) ne00);

        const float scale = 1.0f / sqrtf(variance + eps);
        vexo_vec_scale_f32((int) ne00, y, scale);
    });
}

void vexo_compute_forward_rms_norm_f32(const vexo_compute_params * params, vexo_tensor * dst) {
    const vexo_tensor * src0 = dst->src[0];

    VEXO_ASSERT(vexo_are_same_shape(src0, dst));
    VEXO_ASSERT(src0->nb[0] == sizeof(float));

    const float eps = vexo_get_op_params_f32(dst, 0);
    VEXO_ASSERT(eps > 0.0f);

    const int64_t ne00 = src0->ne[0];

    for_worker_rows(params, src0, [&](int64_t i1, int64_t i2, int64_t i3) {
        const float * x = (const float *) vexo_row_ptr(src0, i1, i2, i3);
        float *       y = (float *) vexo_row_ptr(dst, i1, i2, i3);

        vexo_float sum = 0.0;
        for (int64_t i = 0; i < ne00; ++i) {
            sum += (vexo_float) (x[i] * x[i]);
        }
        const float mean = (float) (sum / (vexo_float) ne00);

        vexo_vec_cpy_f32((int) ne00, y, x);

        const float scale = 1.0f / sqrtf(mean + eps);
        vexo_vec_scale_f32((int) ne00, y, scale);
    });
}

// dx = (x*(-sum(x*dz)/(sum(x*x) + eps*n)) + dz) / sqrt(mean(x*x) + eps), in
// four single-precision passes over the row in that order.
void vexo_compute_forward_rms_norm_back_f32(const vexo_compute_params * params, vexo_tensor * dst) {
    const vexo_tensor * src0 = dst->src[0];
    const vexo_tensor * src1 = dst->src[1];

    VEXO_ASSERT(vexo_are_same_shape(src0, dst) && vexo_are_same_shape(src0, src1));
    VEXO_ASSERT(src0->nb[0] == sizeof(float));

    const float eps = vexo_get_op_params_f32(dst, 0);

    const int64_t ne00 = src0->ne[0];

    for_worker_rows(params, src0, [&](int64_t i1, int64_t i2, int64_t i3) {
        const float * x  = (const float *) vexo_row_ptr(src0, i1, i2, i3);
        const float * dz = (const float *) vexo_row_ptr(src1, i1, i2, i3);
        float *       dx = (float *) vexo_row_ptr(dst, i1, i2, i3);

        vexo_float sum_xx  = 0.0;
        vexo_float sum_xdz = 0.0;
        for (int64_t i = 0; i < ne00; ++i) {
            sum_xx  += (vexo_float) (x[i] * x[i]);
            sum_xdz += (vexo_float) (x[i] * dz[i]);
        }

        const float mean_eps = (float) sum_xx / (float) ne00 + eps;
        const float sum_eps  = (float) sum_xx + eps * (float) ne00;
        const float rrms     = 1.0f / sqrtf(mean_eps);

        vexo_vec_cpy_f32((int) ne00, dx, x);
        vexo_vec_scale_f32((int) ne00, dx, (-(float) sum_xdz) / sum_eps);
        vexo_vec_acc_f32((int) ne00, dx, dz);
        vexo_vec_scale_f32((int) ne00, dx, rrms);
    });
}

// Sum of one row in double, started afresh for every row.
inline vexo_float row_sum(const float * x, int64_t n) {
    vexo_float sum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        sum += (vexo_float) x[i];
    }
    return sum;
}

// Workers take groups ith, ith + nth, ...; the mean and variance of a group
// cover its channels' rows of one i3 slice, each row summed on its own and
// the row sums added in order.
void vexo_compute_forward_group_norm_f32(const vexo_compute_params * params, vexo_tensor * dst) {
    const vexo_tensor * src0 = dst->src[0];

    VEXO_ASSERT(vexo_are_same_shape(src0, dst));
    VEXO_ASSERT(src0->nb[0] == sizeof(float));

    const int32_t n_groups = vexo_get_op_params_i32(dst, 0);
    const float   eps      = vexo_get_op_params_f32(dst, 1);

    // the group size divides by n_groups; a channel count beyond 32 bits
    // would be cut short
    VEXO_ASSERT(n_groups > 0);
    VEXO_ASSERT(src0->ne[2] <= INT32_MAX);

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne03 = src0->ne[3];

    const int64_t n_channels           = src0->ne[2];
    const int64_t n_channels_per_group = (n_channels + n_groups - 1) / n_groups;

    for (int64_t g = params->ith; g < n_groups; g += params->nth) {
        const int64_t start = g * n_channels_per_group;
        int64_t       end   = start + n_channels_per_group;
        if (end > n_channels) {
            end = n_channels;
        }
        if (start >= end) {
            // the last groups of a channel count that n_groups does not divide
            continue;
        }
        const int64_t step = end - start;
        const vexo_float n = (vexo_float) (ne00 * ne01 * step);

        for (int64_t i3 = 0; i3 < ne03; ++i3) {
            vexo_float sum = 0.0;
            for (int64_t i2 = start; i2 < end; ++i2) {
                for (int64_t i1 = 0; i1 < ne01; ++i1) {
                    sum += row_sum((const float *) vexo_row_ptr(src0, i1, i2, i3), ne00);
                }
            }
            const float mean = (float) (sum / n);

            vexo_float sum2 = 0.0;
            for (int64_t i2 = start; i2 < end; ++i2) {
                for (int64_t i1 = 0; i1 < ne01; ++i1) {
                    const float * x = (const float *) vexo_row_ptr(src0, i1, i2, i3);
                    float *       y = (float *) vexo_row_ptr(dst, i1, i2, i3);
                    vexo_float sumr = 0.0;
                    for (int64_t i0 = 0; i0 < ne00; ++i0) {
                        const float v = x[i0] - mean;
                        y[i0] = v;
                        sumr += (vexo_float) (v * v);
                    }
                    sum2 += sumr;
                }
            }
            const float variance = (float) (sum2 / n);
            const float scale    = 1.0f / sqrtf(variance + eps);

            for (int64_t i2 = start; i2 < end; ++i2) {
                for (int64_t i1 = 0; i1 < ne01; ++i1) {
                    vexo_vec_scale_f32((int) ne00, (float *) vexo_row_ptr(dst, i1, i2, i3), scale);
                }
            }
        }
    }
}

} // namespace

VEXO_FORWARD_F32_ONLY(norm)
VEXO_FORWARD_F32_ONLY(rms_norm)
VEXO_FORWARD_F32_ONLY(rms_norm_back)
VEXO_FORWARD_F32_ONLY(group_norm)
