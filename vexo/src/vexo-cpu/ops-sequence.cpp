// Generated sequences of the CPU engine: ARANGE (an arithmetic progression)
// and TIMESTEP_EMBEDDING (the sinusoidal embedding of diffusion timesteps).
// Both write packed F32 results, interleaving elements or frequencies over
// the workers.
#include "ops-index.h"
#include "ops-util.h"

#include <math.h>
#include <stdint.h>

// The element count of start, start + step, ... below stop: ceil of the
// single-precision quotient. A quotient that is NaN or beyond the 64-bit
// range (a zero step, infinite bounds) would make the conversion undefined;
// it counts as -1 instead, which no node's element count matches.
static int64_t arange_steps(float start, float stop, float step) {
    const float steps = ceilf((stop - start) / step);
    if (!(steps > -0x1p63f && steps < 0x1p63f)) {
        return -1;
    }
    return (int64_t) steps;
}

static void vexo_compute_forward_arange_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    VEXO_ASSERT(dst->nb[0] == sizeof(float));

    const int ith = params->ith;
    const int nth = params->nth;

    const float start = vexo_get_op_params_f32(dst, 0);
    const float stop  = vexo_get_op_params_f32(dst, 1);
    const float step  = vexo_get_op_params_f32(dst, 2);

    const int64_t steps = arange_steps(start, stop, step);

    VEXO_ASSERT(vexo_nelements(dst) == steps);

    float * y = (float *) dst->data;
    for (int64_t i = ith; i < steps; i += nth) {
        y[i] = (float) i * step + start;
    }
}

void vexo_compute_forward_arange(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    switch (dst->type) {
        case VEXO_TYPE_F32:
            vexo_compute_forward_arange_f32(params, dst);
            break;
        default:
            VEXO_CPU_FATAL();
    }
}

// Row i of the node: cos(t*f_j) at j and sin(t*f_j) at j + half for j <
// half = dim/2, f_j = max_period^(-j/half). With an odd dim the row holds
// dim + 1 values: worker 0 writes 0 at element dim and at the otherwise
// unwritten element dim - 1 (= 2*half), so no row keeps stale data.
static void vexo_compute_forward_timestep_embedding_f32(const struct vexo_compute_params * params,
                                                        struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0];

    VEXO_ASSERT(src0->nb[0] == sizeof(float));

    const int ith = params->ith;
    const int nth = params->nth;

    const int64_t ne00 = src0->ne[0];

    const int dim        = vexo_get_op_params_i32(dst, 0);
    const int max_period = vexo_get_op_params_i32(dst, 1);

    // one row per timestep, each long enough for every element written
    VEXO_ASSERT(dim >= 0 && dst->ne[0] >= (int64_t) dim + dim % 2);
    VEXO_ASSERT(dst->ne[1] >= ne00);

    const int   half      = dim / 2;
    const float neg_log_p = -logf((float) max_period);

    const float * t = (const float *) src0->data;

    for (int64_t i = 0; i < ne00; ++i) {
        float * row = (float *) vexo_row_ptr(dst, i);
        for (int j = ith; j < half; j += nth) {
            const float freq = expf(neg_log_p * (float) j / (float) half);
            const float arg  = t[i] * freq;
            row[j]        = cosf(arg);
            row[j + half] = sinf(arg);
        }
        if (dim % 2 != 0 && ith == 0) {
            row[dim - 1] = 0.0f;
            row[dim]     = 0.0f;
        }
    }
}

VEXO_FORWARD_F32_ONLY(timestep_embedding)
