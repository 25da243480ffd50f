// Activation functions of the CPU engine: the UNARY operator applies one of
// fourteen element-wise functions to an f32 tensor, row by row. GELU and
// quick GELU go through the half-precision tables built by vexo_cpu_init,
// SiLU runs four lanes at a time through vexo_v_expf; these three share the
// rows among the workers, the cheap ones run on worker 0 alone.
#include "ops-index.h"
#include "ops-util.h"
#include "vec-exp.h"

#include <emmintrin.h>
#include <math.h>
#include <stdint.h>

namespace {

// ---- the element functions -------------------------------------------------------

struct op_abs {
    static float f(float x) { return fabsf(x); }
};

struct op_sgn {
    static float f(float x) { return (x > 0.0f) ? 1.0f : ((x < 0.0f) ? -1.0f : 0.0f); }
};

struct op_neg {
    static float f(float x) { return -x; }
};

struct op_step {
    static float f(float x) { return (x > 0.0f) ? 1.0f : 0.0f; }
};

struct op_tanh {
    static float f(float x) { return tanhf(x); }
};

struct op_elu {
    static float f(float x) { return (x > 0.0f) ? x : expm1f(x); }
};

struct op_relu {
    static float f(float x) { return (x > 0.0f) ? x : 0.0f; }
};

struct op_sigmoid {
    static float f(float x) { return 1.0f / (1.0f + expf(-x)); }
};

// Outside (-10, 10) GELU is 0 or x to within half precision; inside, the
// input is rounded to half precision and looked up. A NaN fails both range
// tests and finds a NaN in the table.
struct op_gelu {
    static float f(float x) {
        if (x <= -10.0f) {
            return 0.0f;
        }
        if (x >= 10.0f) {
            return x;
        }
        return VEXO_FP16_TO_FP32(vexo_table_gelu_f16[VEXO_FP32_TO_FP16(x)]);
    }
};

struct op_gelu_quick {
    static float f(float x) { return VEXO_FP16_TO_FP32(vexo_table_gelu_quick_f16[VEXO_FP32_TO_FP16(x)]); }
};

struct op_hardswish {
    static float f(float x) { return x * fminf(1.0f, fmaxf(0.0f, (x + 3.0f) / 6.0f)); }
};

struct op_hardsigmoid {
    static float f(float x) { return fminf(1.0f, fmaxf(0.0f, (x + 3.0f) / 6.0f)); }
};

struct op_exp {
    static float f(float x) { return expf(x); }
};

// ---- rows ------------------------------------------------------------------------

// Elements [k0, k1) of rows [ir0, ir1).
template <typename Op>
void unary_rows(const vexo_tensor * dst, int64_t ir0, int64_t ir1, int64_t k0, int64_t k1) {
    const vexo_tensor * src0 = dst->src[0];
    for (int64_t i = ir0; i < ir1; ++i) {
        const float * x = (const float *) vexo_row_ptr(src0, i);
        float *       y = (float *) vexo_row_ptr(dst, i);
        for (int64_t k = k0; k < k1; ++k) {
            y[k] = Op::f(x[k]);
        }
    }
}

// x/(1 + e^-x): groups of four through the four-lane exponential of 0 - x
// and a four-lane division, the last n mod 4 values through expf.
void vexo_vec_silu_f32(const int64_t n, float * y, const float * x) {
    const __m128 one  = _mm_set1_ps(1.0f);
    const __m128 zero = _mm_setzero_ps();
    int64_t i = 0;
    for (; i + 3 < n; i += 4) {
        const __m128 v = _mm_loadu_ps(x + i);
        _mm_storeu_ps(y + i, _mm_div_ps(v, _mm_add_ps(one, vexo_v_expf(_mm_sub_ps(zero, v)))));
    }
    for (; i < n; ++i) {
        y[i] = x[i] / (1.0f + expf(-x[i]));
    }
}

// Elements [k0, k1) of rows [ir0, ir1), k0 a multiple of four: the groups of
// four and the row's last n mod 4 values stay where they are in the row.
void silu_rows(const vexo_tensor * dst, int64_t ir0, int64_t ir1, int64_t k0, int64_t k1) {
    const vexo_tensor * src0 = dst->src[0];
    for (int64_t i = ir0; i < ir1; ++i) {
        vexo_vec_silu_f32(k1 - k0, (float *) vexo_row_ptr(dst, i) + k0, (const float *) vexo_row_ptr(src0, i) + k0);
    }
}

// The expensive functions share the rows among the workers (single rows cut
// among them).
template <typename Rows>
void shared_rows(const vexo_compute_params * params, const vexo_tensor * dst, Rows rows) {
    const vexo_row_share share = vexo_row_share_of(vexo_nrows(dst->src[0]), dst->src[0]->ne[0], params->ith, params->nth);
    rows(dst, share.ir0, share.ir1, share.i0, share.i1);
}

// The cheap ones run on worker 0 over all rows; the planner gives them one task.
template <typename Op>
void worker0_rows(const vexo_compute_params * params, const vexo_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    unary_rows<Op>(dst, 0, vexo_nrows(dst->src[0]), 0, dst->src[0]->ne[0]);
}

void vexo_compute_forward_unary_f32(const vexo_compute_params * params, vexo_tensor * dst, vexo_unary_op op) {
    switch (op) {
        case VEXO_UNARY_OP_ABS:         worker0_rows<op_abs>(params, dst);         break;
        case VEXO_UNARY_OP_SGN:         worker0_rows<op_sgn>(params, dst);         break;
        case VEXO_UNARY_OP_NEG:         worker0_rows<op_neg>(params, dst);         break;
        case VEXO_UNARY_OP_STEP:        worker0_rows<op_step>(params, dst);        break;
        case VEXO_UNARY_OP_TANH:        worker0_rows<op_tanh>(params, dst);        break;
        case VEXO_UNARY_OP_ELU:         worker0_rows<op_elu>(params, dst);         break;
        case VEXO_UNARY_OP_RELU:        worker0_rows<op_relu>(params, dst);        break;
        case VEXO_UNARY_OP_SIGMOID:     worker0_rows<op_sigmoid>(params, dst);     break;
        case VEXO_UNARY_OP_HARDSWISH:   worker0_rows<op_hardswish>(params, dst);   break;
        case VEXO_UNARY_OP_HARDSIGMOID: worker0_rows<op_hardsigmoid>(params, dst); break;
        case VEXO_UNARY_OP_EXP:         worker0_rows<op_exp>(params, dst);         break;
        case VEXO_UNARY_OP_GELU:        shared_rows(params, dst, unary_rows<op_gelu>);       break;
        case VEXO_UNARY_OP_GELU_QUICK:  shared_rows(params, dst, unary_rows<op_gelu_quick>); break;
        case VEXO_UNARY_OP_SILU:        shared_rows(params, dst, silu_rows);                 break;
        default:
            VEXO_CPU_FATAL();
    }
}

} // namespace

void vexo_compute_forward_unary(const vexo_compute_params * params, vexo_tensor * dst) {
    const vexo_unary_op op = vexo_get_unary_op(dst);
    if ((uint32_t) op >= (uint32_t) VEXO_UNARY_OP_COUNT) {
        VEXO_CPU_FATAL();
    }

    switch (dst->src[0]->type) {
        case VEXO_TYPE_F32:
            vexo_compute_forward_unary_f32(params, dst, op);
            break;
        default:
            VEXO_CPU_FATAL();
    }
}
