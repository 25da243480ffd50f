// Element-wise row functions of the CPU engine shared by the operator files:
// copies, fills, scaling, accumulation, the four arithmetic operations, the
// running maximum and the half-precision scale and multiply-add.
//
// Every function works element by element in single precision with one
// rounding per operation, so each result is the same whether it comes from
// an SSE lane or the scalar tail; nothing here reorders or fuses arithmetic.
// Outputs may be the same row as an input (in-place use) but must not
// overlap it partially. The multiply-add of f32 rows lives in vec.h.
#pragma once

#include "vexo-cpu-impl.h"
#include "vec.h"

#include <xmmintrin.h>

#ifdef __cplusplus
extern "C" {
#endif

// y[i] = x[i]
static inline void vexo_vec_cpy_f32(const int n, float * y, const float * x) {
    for (int i = 0; i < n; ++i) {
        y[i] = x[i];
    }
}

// x[i] = v
static inline void vexo_vec_set_f32(const int n, float * x, const float v) {
    for (int i = 0; i < n; ++i) {
        x[i] = v;
    }
}

// z[i] = x[i] op y[i] and y[i] = y[i] op x[i], four lanes at a time; a lane
// computes exactly what the scalar tail computes.
#define VEXO_VEC_BINARY_F32(name, sse_op, op)                                            \
    static inline void vexo_vec_##name##_f32(const int n, float * z, const float * x,    \
                                             const float * y) {                          \
        int i = 0;                                                                       \
        for (; i + 4 <= n; i += 4) {                                                     \
            _mm_storeu_ps(z + i, sse_op(_mm_loadu_ps(x + i), _mm_loadu_ps(y + i)));     \
        }                                                                                \
        for (; i < n; ++i) {                                                             \
            z[i] = x[i] op y[i];                                                         \
        }                                                                                \
    }

VEXO_VEC_BINARY_F32(add, _mm_add_ps, +)
VEXO_VEC_BINARY_F32(sub, _mm_sub_ps, -)
VEXO_VEC_BINARY_F32(mul, _mm_mul_ps, *)
VEXO_VEC_BINARY_F32(div, _mm_div_ps, /)

#undef VEXO_VEC_BINARY_F32

// y[i] = y[i] + x[i]
static inline void vexo_vec_acc_f32(const int n, float * y, const float * x) {
    vexo_vec_add_f32(n, y, y, x);
}

// y[i] = y[i] + v
static inline void vexo_vec_acc1_f32(const int n, float * y, const float v) {
    int i = 0;
    const __m128 vv = _mm_set1_ps(v);
    for (; i + 4 <= n; i += 4) {
        _mm_storeu_ps(y + i, _mm_add_ps(_mm_loadu_ps(y + i), vv));
    }
    for (; i < n; ++i) {
        y[i] = y[i] + v;
    }
}

// z[i] = x[i] + v
static inline void vexo_vec_add1_f32(const int n, float * z, const float * x, const float v) {
    int i = 0;
    const __m128 vv = _mm_set1_ps(v);
    for (; i + 4 <= n; i += 4) {
        _mm_storeu_ps(z + i, _mm_add_ps(_mm_loadu_ps(x + i), vv));
    }
    for (; i < n; ++i) {
        z[i] = x[i] + v;
    }
}

// y[i] = y[i]*v
static inline void vexo_vec_scale_f32(const int n, float * y, const float v) {
    int i = 0;
    const __m128 vv = _mm_set1_ps(v);
    for (; i + 4 <= n; i += 4) {
        _mm_storeu_ps(y + i, _mm_mul_ps(_mm_loadu_ps(y + i), vv));
    }
    for (; i < n; ++i) {
        y[i] = y[i] * v;
    }
}

// *s = fold of max = (max > x[i]) ? max : x[i] over i = 0 .. n-1, starting
// from the value passed in. Kept sequential: a NaN element replaces the
// running value (the comparison is false) and a NaN running value is
// replaced by the next element, which a lane-wise maximum would not repeat.
static inline void vexo_vec_max_f32(const int n, float * s, const float * x) {
    float max = *s;
    for (int i = 0; i < n; ++i) {
        max = (max > x[i]) ? max : x[i];
    }
    *s = max;
}

// y[i] = half(float(y[i])*v): widened through the table, rounded once in
// single precision and narrowed to nearest even.
static inline void vexo_vec_scale_f16(const int n, vexo_fp16_t * y, const float v) {
    for (int i = 0; i < n; ++i) {
        y[i] = VEXO_FP32_TO_FP16(VEXO_FP16_TO_FP32(y[i]) * v);
    }
}

// y[i] = half(float(y[i]) + float(x[i])*v): the product and the sum are each
// rounded in single precision, then the sum is narrowed to nearest even, so
// a running sum kept in y is rounded to half precision after every call.
static inline void vexo_vec_mad_f16(const int n, vexo_fp16_t * y, const vexo_fp16_t * x, const float v) {
    for (int i = 0; i < n; ++i) {
        const float p = VEXO_FP16_TO_FP32(x[i]) * v;
        y[i] = VEXO_FP32_TO_FP16(VEXO_FP16_TO_FP32(y[i]) + p);
    }
}

#ifdef __cplusplus
}
#endif
