// Element-wise math, reductions, clamps and callbacks of the CPU engine:
// SQR, SQRT, LOG, SIN, COS, SUM, SUM_ROWS, MEAN, ARGMAX, COUNT_EQUAL,
// SILU_BACK, SCALE, SET, CLAMP, LEAKY_RELU and the MAP_* operators that call
// a user function. Reductions of f32 rows accumulate in double in index
// order; everything else is single precision, one rounding per operation.
#include "ops-index.h"
#include "ops-util.h"
#include "vec-exp.h" // vexo_float, the row sums
#include "vec-ops.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

namespace {

// ---- row routines ----------------------------------------------------------------

inline void vexo_vec_sqr_f32(const int64_t n, float * y, const float * x) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = x[i] * x[i];
    }
}

inline void vexo_vec_sqrt_f32(const int64_t n, float * y, const float * x) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = sqrtf(x[i]);
    }
}

inline void vexo_vec_log_f32(const int64_t n, float * y, const float * x) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = logf(x[i]);
    }
}

inline void vexo_vec_sin_f32(const int64_t n, float * y, const float * x) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = sinf(x[i]);
    }
}

inline void vexo_vec_cos_f32(const int64_t n, float * y, const float * x) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = cosf(x[i]);
    }
}

inline void vexo_vec_cpy_i32(const int64_t n, int32_t * y, const int32_t * x) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = x[i];
    }
}

// A NaN compares false both ways, so it gives 0 + slope*0.
inline void vexo_vec_leaky_relu_f32(const int64_t n, float * y, const float * x, const float ns) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = ((x[i] > 0.0f) ? x[i] : 0.0f) + ns * ((x[i] < 0.0f) ? x[i] : 0.0f);
    }
}

// The 16-bit sums stay in single precision.
template <typename T>
inline float vexo_vec_sum_16bit_vxf(const int64_t n, const T * x) {
    float sum = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        sum += vexo_cpu_elem<T>::to_f32(x[i]);
    }
    return sum;
}

// The position of the last maximum. A NaN makes the running maximum NaN,
// and the element after it starts the maximum afresh (every comparison with
// the NaN is false).
inline int32_t vexo_vec_argmax_f32(const int64_t n, const float * x) {
    float   max = -INFINITY;
    int32_t idx = 0;
    for (int64_t i = 0; i < n; ++i) {
        max = (max > x[i]) ? max : x[i];
        if (max == x[i]) {
            idx = (int32_t) i;
        }
    }
    return idx;
}

// dx of y = x*sigmoid(x), given dy.
inline float vexo_silu_backward_f32(float x, float dy) {
    const float s = 1.0f / (1.0f + expf(-x));
    return dy * s * (1.0f + x * (1.0f - s));
}

inline void vexo_vec_silu_backward_f32(const int64_t n, float * dx, const float * x, const float * dy) {
    for (int64_t i = 0; i < n; ++i) {
        dx[i] = vexo_silu_backward_f32(x[i], dy[i]);
    }
}

// The callback stored in parameter words 0-1 of a MAP node.
template <typename Fun>
Fun op_fun(const vexo_tensor * dst) {
    return vexo_load<Fun>(dst->op_params);
}

// ---- element-wise math -------------------------------------------------------------

using row_fn = void (*)(int64_t, float *, const float *);

// Worker 0 maps every row of src0 into the same row of dst.
void map_rows_worker0(const vexo_compute_params * params, vexo_tensor * dst, row_fn fn) {
    if (params->ith != 0) {
        return;
    }
    const vexo_tensor * src0 = dst->src[0];
    const int64_t nr = vexo_nrows(src0);
    const int64_t nc = src0->ne[0];
    for (int64_t i = 0; i < nr; ++i) {
        fn(nc, (float *) vexo_row_ptr(dst, i), (const float *) vexo_row_ptr(src0, i));
    }
}

void assert_same_packed_rows(const vexo_tensor * dst) {
    const vexo_tensor * src0 = dst->src[0];
    VEXO_ASSERT(vexo_are_same_shape(src0, dst));
    VEXO_ASSERT(dst->nb[0] == sizeof(float));
    VEXO_ASSERT(src0->nb[0] == sizeof(float));
}

void vexo_compute_forward_sqr_f32(const vexo_compute_params * params, vexo_tensor * dst) {
    map_rows_worker0(params, dst, vexo_vec_sqr_f32);
}

void vexo_compute_forward_sqrt_f32(const vexo_compute_params * params, vexo_tensor * dst) {
    map_rows_worker0(params, dst, vexo_vec_sqrt_f32);
}

void vexo_compute_forward_log_f32(const vexo_compute_params * params, vexo_tensor * dst) {
    assert_same_packed_rows(dst);
    map_rows_worker0(params, dst, vexo_vec_log_f32);
}

void vexo_compute_forward_sin_f32(const vexo_compute_params * params, vexo_tensor * dst) {
    assert_same_packed_rows(dst);
    map_rows_worker0(params, dst, vexo_vec_sin_f32);
}

void vexo_compute_forward_cos_f32(const vexo_compute_params * params, vexo_tensor * dst) {
    assert_same_packed_rows(dst);
    map_rows_worker0(params, dst, vexo_vec_cos_f32);
}

// ---- reductions --------------------------------------------------------------------

// Each f32 row is summed in double, the row sums are added in double and the
// total is rounded once: long rows keep their small terms.
void vexo_compute_forward_sum_f32(const vexo_compute_params * params, vexo_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    const vexo_tensor * src0 = dst->src[0];
    vexo_float sum = 0.0;
    for (int64_t i03 = 0; i03 < src0->ne[3]; ++i03) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; ++i02) {
            for (int64_t i01 = 0; i01 < src0->ne[1]; ++i01) {
                sum += vexo_vec_sum_f32_vxf(src0->ne[0], (const float *) vexo_row_ptr(src0, i01, i02, i03));
            }
        }
    }
    ((float *) dst->data)[0] = (float) sum;
}

// The 16-bit sums run in single precision and the total is stored in the
// source's type.
template <typename T>
void vexo_compute_forward_sum_16bit(const vexo_compute_params * params, vexo_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    const vexo_tensor * src0 = dst->src[0];
    float sum = 0.0f;
    for (int64_t i03 = 0; i03 < src0->ne[3]; ++i03) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; ++i02) {
            for (int64_t i01 = 0; i01 < src0->ne[1]; ++i01) {
                sum += vexo_vec_sum_16bit_vxf(src0->ne[0], (const T *) vexo_row_ptr(src0, i01, i02, i03));
            }
        }
    }
    *(T *) dst->data = vexo_cpu_elem<T>::from_f32(sum);
}

void vexo_compute_forward_sum_rows_f32(const vexo_compute_params * params, vexo_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    const vexo_tensor * src0 = dst->src[0];

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t ne03 = src0->ne[3];
    const int64_t ne0  = dst->ne[0];
    const int64_t ne1  = dst->ne[1];
    const int64_t ne2  = dst->ne[2];
    const int64_t ne3  = dst->ne[3];

    VEXO_ASSERT(src0->nb[0] == sizeof(float));
    VEXO_ASSERT(dst->nb[0] == sizeof(float));
    VEXO_ASSERT(ne0 == 1);
    VEXO_ASSERT(ne1 == ne01);
    VEXO_ASSERT(ne2 == ne02);
    VEXO_ASSERT(ne3 == ne03);

    for (int64_t i3 = 0; i3 < ne03; ++i3) {
        for (int64_t i2 = 0; i2 < ne02; ++i2) {
            for (int64_t i1 = 0; i1 < ne01; ++i1) {
                *(float *) vexo_row_ptr(dst, i1, i2, i3) =
                    vexo_vec_sum_f32(ne00, (const float *) vexo_row_ptr(src0, i1, i2, i3));
            }
        }
    }
}

void vexo_compute_forward_mean_f32(const vexo_compute_params * params, vexo_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    const vexo_tensor * src0 = dst->src[0];
    const int64_t ne00 = src0->ne[0];

    for (int64_t i3 = 0; i3 < src0->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < src0->ne[1]; ++i1) {
                float * y = (float *) vexo_row_ptr(dst, i1, i2, i3);
                // the rounded row sum, then one single-precision division
                *y = vexo_vec_sum_f32(ne00, (const float *) vexo_row_ptr(src0, i1, i2, i3));
                *y = *y / (float) ne00;
            }
        }
    }
}

// Rows of the first plane only; each index lands at i1*nb0 of dst.
void vexo_compute_forward_argmax_f32(const vexo_compute_params * params, vexo_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    const vexo_tensor * src0 = dst->src[0];
    for (int64_t i1 = 0; i1 < src0->ne[1]; ++i1) {
        const float * x = (const float *) vexo_row_ptr(src0, i1);
        *(int32_t *) vexo_element_ptr(dst, i1, 0) = vexo_vec_argmax_f32(src0->ne[0], x);
    }
}

// Every worker counts a block of rows; workers 1 .. nth-1 leave their counts
// in their slots of the work buffer and worker 0 adds them up after the
// barrier.
void vexo_compute_forward_count_equal_i32(const vexo_compute_params * params, vexo_tensor * dst) {
    const vexo_tensor * src0 = dst->src[0];
    const vexo_tensor * src1 = dst->src[1];

    VEXO_ASSERT(src1->type == VEXO_TYPE_I32);
    VEXO_ASSERT(vexo_are_same_shape(src0, src1));
    VEXO_ASSERT(vexo_is_scalar(dst));
    VEXO_ASSERT(dst->type == VEXO_TYPE_I64);

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];

    const int ith = params->ith;
    const int nth = params->nth;

    const vexo_row_block block = vexo_row_block_of(vexo_nrows(src0), ith, nth);

    int64_t sum_thread = 0;
    for (int64_t ir = block.ir0; ir < block.ir1; ++ir) {
        const vexo_row_index r = vexo_row_index_of(ir, ne01, ne02);

        const char * x = vexo_row_ptr(src0, r.i1, r.i2, r.i3);
        const char * y = vexo_row_ptr(src1, r.i1, r.i2, r.i3);
        for (int64_t i00 = 0; i00 < ne00; ++i00) {
            int32_t a;
            int32_t b;
            memcpy(&a, x + i00 * src0->nb[0], sizeof(a));
            memcpy(&b, y + i00 * src1->nb[0], sizeof(b));
            sum_thread += a == b;
        }
    }

    int64_t * sums = (int64_t *) params->wdata;
    if (ith != 0) {
        sums[ith] = sum_thread;
    }
    vexo_barrier(params->threadpool);
    if (ith != 0) {
        return;
    }
    for (int i = 1; i < nth; ++i) {
        sum_thread += sums[i];
    }
    *(int64_t *) dst->data = sum_thread;
}

// ---- shared-row element-wise operators ----------------------------------------------

void vexo_compute_forward_silu_back_f32(const vexo_compute_params * params, vexo_tensor * dst) {
    const vexo_tensor * x  = dst->src[0];
    const vexo_tensor * dy = dst->src[1];
    const int64_t nc = x->ne[0];

    const vexo_row_block block = vexo_row_block_of(vexo_nrows(x), params->ith, params->nth);
    for (int64_t i = block.ir0; i < block.ir1; ++i) {
        vexo_vec_silu_backward_f32(nc, (float *) vexo_row_ptr(dst, i), (const float *) vexo_row_ptr(x, i),
                                   (const float *) vexo_row_ptr(dy, i));
    }
}

void vexo_compute_forward_scale_f32(const vexo_compute_params * params, vexo_tensor * dst) {
    const vexo_tensor * src0 = dst->src[0];

    VEXO_ASSERT(vexo_is_contiguous(src0));
    VEXO_ASSERT(vexo_is_contiguous(dst));
    VEXO_ASSERT(vexo_are_same_shape(src0, dst));

    const float v  = vexo_get_op_params_f32(dst, 0);
    const int   nc = (int) src0->ne[0];

    const vexo_row_block block = vexo_row_block_of(vexo_nrows(src0), params->ith, params->nth);
    for (int64_t i = block.ir0; i < block.ir1; ++i) {
        float * y = (float *) vexo_row_ptr(dst, i);
        if (dst->data != src0->data) {
            // an in-place SCALE scales its source's rows where they are
            memcpy(y, vexo_row_ptr(src0, i), (size_t) nc * sizeof(float));
        }
        vexo_vec_scale_f32(nc, y, v);
    }
}

// Copies src1 into the window of dst given by the parameter words (strides
// nb1, nb2, nb3 and a byte offset), after worker 0 has copied all of src0
// into dst unless the node works in place. The elements are 4-byte words of
// type T (f32 or i32), packed in src1's rows.
template <typename T>
void set_window(const vexo_compute_params * params, vexo_tensor * dst) {
    const vexo_tensor * src0 = dst->src[0];
    const vexo_tensor * src1 = dst->src[1];

    const size_t nb10 = src1->nb[0];
    VEXO_CPU_ASSERT_ELEM(nb10 == sizeof(T), "nb10 == %s", vexo_cpu_elem<T>::size_name);

    VEXO_ASSERT(vexo_are_same_shape(src0, dst));
    VEXO_ASSERT(vexo_is_contiguous(dst) && vexo_is_contiguous(src0));

    // byte strides and offset of the window, widened with their sign
    const int64_t nb1     = vexo_get_op_params_i32(dst, 0);
    const int64_t nb2     = vexo_get_op_params_i32(dst, 1);
    const int64_t nb3     = vexo_get_op_params_i32(dst, 2);
    const int64_t offset  = vexo_get_op_params_i32(dst, 3);
    const bool    inplace = vexo_get_op_params_i32(dst, 4) != 0;

    if (!inplace) {
        if (params->ith == 0 && dst->data != src0->data) {
            memcpy(dst->data, src0->data, vexo_nbytes(dst));
        }
        // nobody writes the window before the copy is complete
        vexo_barrier(params->threadpool);
    }

    const int64_t nb0 = (int64_t) vexo_type_size(src0->type);
    const int64_t im0 = src1->ne[0] == 0 ? 0 : src1->ne[0] - 1;
    const int64_t im1 = src1->ne[1] == 0 ? 0 : src1->ne[1] - 1;
    const int64_t im2 = src1->ne[2] == 0 ? 0 : src1->ne[2] - 1;
    const int64_t im3 = src1->ne[3] == 0 ? 0 : src1->ne[3] - 1;
    const int64_t nbytes = (int64_t) vexo_nbytes(dst);

    // The whole last element must lie inside dst: a window whose offset is
    // not a multiple of the element size could otherwise start its last
    // element inside dst and end it past the end.
    VEXO_ASSERT(offset + im0 * nb0 + im1 * nb1 + im2 * nb2 + im3 * nb3 + nb0 <= nbytes);

    const int64_t nc   = src1->ne[0];
    const int64_t ne11 = src1->ne[1];
    const int64_t ne12 = src1->ne[2];

    const vexo_row_block block = vexo_row_block_of(vexo_nrows(src1), params->ith, params->nth);
    for (int64_t ir = block.ir0; ir < block.ir1; ++ir) {
        const vexo_row_index r = vexo_row_index_of(ir, ne11, ne12);

        // elements of 4 bytes, f32 or i32 alike
        vexo_vec_cpy_i32(nc, (int32_t *) ((char *) dst->data + offset + r.i3 * nb3 + r.i2 * nb2 + r.i1 * nb1),
                         (const int32_t *) vexo_row_ptr(src1, r.i1, r.i2, r.i3));
    }
}

// Rows interleaved among the workers. A NaN fails x < max and becomes max.
void vexo_compute_forward_clamp_f32(const vexo_compute_params * params, vexo_tensor * dst) {
    const vexo_tensor * src0 = dst->src[0];

    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    VEXO_ASSERT(nb0 == sizeof(float));
    VEXO_ASSERT(nb00 == sizeof(float));

    const float min = vexo_get_op_params_f32(dst, 0);
    const float max = vexo_get_op_params_f32(dst, 1);

    const int64_t nr = vexo_nrows(src0);
    const int64_t nc = src0->ne[0];
    for (int64_t j = params->ith; j < nr; j += params->nth) {
        const float * x = (const float *) vexo_row_ptr(src0, j);
        float *       y = (float *) vexo_row_ptr(dst, j);
        for (int64_t i = 0; i < nc; ++i) {
            const float m = (x[i] < max) ? x[i] : max;
            y[i] = (m > min) ? m : min;
        }
    }
}

void vexo_compute_forward_leaky_relu_f32(const vexo_compute_params * params, vexo_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    const vexo_tensor * src0 = dst->src[0];
    const float slope = vexo_get_op_params_f32(dst, 0);
    const int64_t nr = vexo_nrows(src0);
    for (int64_t i = 0; i < nr; ++i) {
        vexo_vec_leaky_relu_f32(src0->ne[0], (float *) vexo_row_ptr(dst, i), (const float *) vexo_row_ptr(src0, i),
                                slope);
    }
}

// ---- callbacks ---------------------------------------------------------------------

void vexo_compute_forward_map_unary_f32(const vexo_compute_params * params, vexo_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    const vexo_unary_op_f32_t fun = op_fun<vexo_unary_op_f32_t>(dst);
    const vexo_tensor * src0 = dst->src[0];
    const int64_t nr = vexo_nrows(src0);
    const int     nc = (int) src0->ne[0];
    for (int64_t i = 0; i < nr; ++i) {
        fun(nc, (float *) vexo_row_ptr(dst, i), (const float *) vexo_row_ptr(src0, i));
    }
}

void vexo_compute_forward_map_binary_f32(const vexo_compute_params * params, vexo_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    const vexo_binary_op_f32_t fun = op_fun<vexo_binary_op_f32_t>(dst);
    const vexo_tensor * src0 = dst->src[0];
    const vexo_tensor * src1 = dst->src[1];
    const int64_t nr = vexo_nrows(src0);
    const int     nc = (int) src0->ne[0];
    for (int64_t i = 0; i < nr; ++i) {
        fun(nc, (float *) vexo_row_ptr(dst, i), (const float *) vexo_row_ptr(src0, i),
            (const float *) vexo_row_ptr(src1, i));
    }
}

} // namespace

// ---- entries -----------------------------------------------------------------------

VEXO_FORWARD_F32_ONLY(sqr)
VEXO_FORWARD_F32_ONLY(sqrt)
VEXO_FORWARD_F32_ONLY(log)
VEXO_FORWARD_F32_ONLY(sin)
VEXO_FORWARD_F32_ONLY(cos)
VEXO_FORWARD_F32_ONLY(sum_rows)
VEXO_FORWARD_F32_ONLY(mean)
VEXO_FORWARD_F32_ONLY(argmax)
VEXO_FORWARD_F32_ONLY(silu_back)
VEXO_FORWARD_F32_ONLY(scale)
VEXO_FORWARD_F32_ONLY(clamp)
VEXO_FORWARD_F32_ONLY(leaky_relu)
VEXO_FORWARD_F32_ONLY(map_unary)
VEXO_FORWARD_F32_ONLY(map_binary)

VEXO_FORWARD(sum) {
    switch (dst->src[0]->type) {
        case VEXO_TYPE_F32:
            vexo_compute_forward_sum_f32(params, dst);
            break;
        case VEXO_TYPE_F16:
            vexo_compute_forward_sum_16bit<vexo_fp16_t>(params, dst);
            break;
        case VEXO_TYPE_BF16:
            vexo_compute_forward_sum_16bit<vexo_bf16_t>(params, dst);
            break;
        default:
            VEXO_CPU_FATAL();
    }
}

VEXO_FORWARD(count_equal) {
    switch (dst->src[0]->type) {
        case VEXO_TYPE_I32:
            vexo_compute_forward_count_equal_i32(params, dst);
            break;
        default:
            VEXO_CPU_FATAL();
    }
}

VEXO_FORWARD(set) {
    switch (dst->src[0]->type) {
        case VEXO_TYPE_F32:
            set_window<float>(params, dst);
            break;
        case VEXO_TYPE_I32:
            set_window<int32_t>(params, dst);
            break;
        default:
            VEXO_CPU_FATAL();
    }
}

// The whole-tensor callbacks take any element type and run once, on worker 0.
VEXO_FORWARD(map_custom1_f32) {
    if (params->ith != 0) {
        return;
    }
    op_fun<vexo_custom1_op_f32_t>(dst)(dst, dst->src[0]);
}

VEXO_FORWARD(map_custom2_f32) {
    if (params->ith != 0) {
        return;
    }
    op_fun<vexo_custom2_op_f32_t>(dst)(dst, dst->src[0], dst->src[1]);
}

VEXO_FORWARD(map_custom3_f32) {
    if (params->ith != 0) {
        return;
    }
    op_fun<vexo_custom3_op_f32_t>(dst)(dst, dst->src[0], dst->src[1], dst->src[2]);
}

// Every worker calls the callback, which divides the work itself by ith and nth.
VEXO_FORWARD(map_custom1) {
    vexo_map_custom1_op_params p;
    memcpy(&p, dst->op_params, sizeof(p));
    p.fun(dst, dst->src[0], params->ith, params->nth, p.userdata);
}

VEXO_FORWARD(map_custom2) {
    vexo_map_custom2_op_params p;
    memcpy(&p, dst->op_params, sizeof(p));
    p.fun(dst, dst->src[0], dst->src[1], params->ith, params->nth, p.userdata);
}

VEXO_FORWARD(map_custom3) {
    vexo_map_custom3_op_params p;
    memcpy(&p, dst->op_params, sizeof(p));
    p.fun(dst, dst->src[0], dst->src[1], dst->src[2], params->ith, params->nth, p.userdata);
}
