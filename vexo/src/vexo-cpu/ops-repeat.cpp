// Repetition and concatenation of the CPU engine: REPEAT tiles src0 over the
// node's larger shape, REPEAT_BACK sums a tiled tensor back onto the tile
// (the gradient of REPEAT), CONCAT joins two tensors along one dimension.
// Values move as 16-bit or 32-bit words and are never converted, except in
// REPEAT_BACK, which adds floats.
#include "ops-index.h"
#include "ops-util.h"
#include "vec-ops.h"

#include <stdint.h>
#include <string.h>

namespace {

// Copies n words of type T; a plain loop, so bit patterns pass unchanged.
template <typename T>
inline void copy_words(int64_t n, T * y, const T * x) {
    for (int64_t i = 0; i < n; ++i) {
        y[i] = x[i];
    }
}

inline void copy_row(int64_t n, uint16_t * y, const uint16_t * x) { copy_words(n, y, x); }
inline void copy_row(int64_t n, float * y, const float * x) { vexo_vec_cpy_f32((int) n, y, x); }

// dst[j0, j1, j2, j3] = src0[j0 mod ne00, j1 mod ne01, j2 mod ne02, j3 mod
// ne03], one source row at a time, on worker 0 alone.
// The callers have checked the shapes and the element width.
template <typename T>
void repeat_rows(vexo_tensor * dst) {
    const vexo_tensor * src0 = dst->src[0];

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t ne03 = src0->ne[3];

    const int64_t nr0 = dst->ne[0] / ne00;
    const int64_t nr1 = dst->ne[1] / ne01;
    const int64_t nr2 = dst->ne[2] / ne02;
    const int64_t nr3 = dst->ne[3] / ne03;

    for (int64_t i3 = 0; i3 < nr3; ++i3) {
        for (int64_t k3 = 0; k3 < ne03; ++k3) {
            for (int64_t i2 = 0; i2 < nr2; ++i2) {
                for (int64_t k2 = 0; k2 < ne02; ++k2) {
                    for (int64_t i1 = 0; i1 < nr1; ++i1) {
                        for (int64_t k1 = 0; k1 < ne01; ++k1) {
                            const T * s = (const T *) vexo_row_ptr(src0, k1, k2, k3);
                            char * d = vexo_row_ptr(dst, i1 * ne01 + k1, i2 * ne02 + k2, i3 * ne03 + k3);
                            for (int64_t i0 = 0; i0 < nr0; ++i0) {
                                copy_row(ne00, (T *) (d + i0 * ne00 * dst->nb[0]), s);
                            }
                        }
                    }
                }
            }
        }
    }
}

} // namespace

// REPEAT runs on worker 0 alone; the repeat counts divide by src0's sizes.
static bool repeat_shapes_checked(const struct vexo_compute_params * params, const struct vexo_tensor * dst) {
    if (params->ith != 0) {
        return false;
    }
    const struct vexo_tensor * src0 = dst->src[0];
    VEXO_ASSERT(!vexo_is_empty(src0));
    VEXO_ASSERT(vexo_can_repeat(src0, dst));
    return true;
}

// REPEAT of packed elements of type T, moved as words of its size.
template <typename T>
static void repeat_of(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    if (!repeat_shapes_checked(params, dst)) {
        return;
    }
    const size_t nb0  = dst->nb[0];
    const size_t nb00 = dst->src[0]->nb[0];
    VEXO_CPU_ASSERT_ELEM(nb0 == sizeof(T), "nb0 == %s", vexo_cpu_elem<T>::size_name);
    VEXO_CPU_ASSERT_ELEM(nb00 == sizeof(T), "nb00 == %s", vexo_cpu_elem<T>::size_name);
    repeat_rows<T>(dst);
}

void vexo_compute_forward_repeat(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    switch (dst->src[0]->type) {
        case VEXO_TYPE_F16:
        case VEXO_TYPE_BF16:
        case VEXO_TYPE_I16:
            // 16-bit words: f16, bf16 and i16 alike
            repeat_of<vexo_fp16_t>(params, dst);
            break;
        case VEXO_TYPE_F32:
        case VEXO_TYPE_I32:
            repeat_of<float>(params, dst);
            break;
        default:
            VEXO_CPU_FATAL();
    }
}

// Each dst element becomes the float sum, from 0, of the src0 elements that
// REPEAT would copy from it, added with i3 outermost and i0 innermost.
static void vexo_compute_forward_repeat_back_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    const struct vexo_tensor * src0 = dst->src[0];

    // the repeat counts divide by dst's sizes
    VEXO_ASSERT(!vexo_is_empty(dst));
    VEXO_ASSERT(vexo_can_repeat(dst, src0));
    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    VEXO_ASSERT(nb0 == sizeof(float));
    VEXO_ASSERT(nb00 == sizeof(float));
    // the zero fill counts dst's elements in 32 bits
    VEXO_ASSERT(vexo_nelements(dst) <= INT32_MAX);

    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = dst->ne[1];
    const int64_t ne2 = dst->ne[2];
    const int64_t ne3 = dst->ne[3];

    const int64_t nr0 = src0->ne[0] / ne0;
    const int64_t nr1 = src0->ne[1] / ne1;
    const int64_t nr2 = src0->ne[2] / ne2;
    const int64_t nr3 = src0->ne[3] / ne3;

    if (vexo_is_contiguous(dst)) {
        vexo_vec_set_f32((int) (ne0 * ne1 * ne2 * ne3), (float *) dst->data, 0);
    } else {
        for (int64_t k3 = 0; k3 < ne3; ++k3) {
            for (int64_t k2 = 0; k2 < ne2; ++k2) {
                for (int64_t k1 = 0; k1 < ne1; ++k1) {
                    vexo_vec_set_f32((int) ne0, (float *) vexo_row_ptr(dst, k1, k2, k3), 0);
                }
            }
        }
    }

    for (int64_t i3 = 0; i3 < nr3; ++i3) {
        for (int64_t k3 = 0; k3 < ne3; ++k3) {
            for (int64_t i2 = 0; i2 < nr2; ++i2) {
                for (int64_t k2 = 0; k2 < ne2; ++k2) {
                    for (int64_t i1 = 0; i1 < nr1; ++i1) {
                        for (int64_t k1 = 0; k1 < ne1; ++k1) {
                            float * d = (float *) vexo_row_ptr(dst, k1, k2, k3);
                            const char * s = vexo_row_ptr(src0, i1 * ne1 + k1, i2 * ne2 + k2, i3 * ne3 + k3);
                            for (int64_t i0 = 0; i0 < nr0; ++i0) {
                                vexo_vec_acc_f32((int) ne0, d, (const float *) (s + i0 * ne0 * src0->nb[0]));
                            }
                        }
                    }
                }
            }
        }
    }
}

VEXO_FORWARD_F32_ONLY(repeat_back)

// Element by element as 32-bit words, each tensor through its own strides;
// worker ith writes the planes i2 = ith, ith + nth, ... of every i3.
static void vexo_compute_forward_concat_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0];
    const struct vexo_tensor * src1 = dst->src[1];

    VEXO_ASSERT(src0->nb[0] == sizeof(float));

    const int32_t dim = vexo_get_op_params_i32(dst, 0);
    VEXO_ASSERT(dim >= 0 && dim < 4);

    // Sources whose sizes do not add up to dst's would be read past their
    // ends: both share dst's sizes except along dim, where they add up, and
    // both hold the same 32-bit words. Either may be empty along dim.
    VEXO_ASSERT(src1->type == src0->type && dst->type == src0->type);
    for (int d = 0; d < 4; ++d) {
        if (d == dim) {
            VEXO_ASSERT(src0->ne[d] + src1->ne[d] == dst->ne[d]);
        } else {
            VEXO_ASSERT(src0->ne[d] == dst->ne[d] && src1->ne[d] == dst->ne[d]);
        }
    }

    int64_t o[4] = { 0, 0, 0, 0 };
    o[dim] = src0->ne[dim];

    const int64_t * ne  = dst->ne;
    const int64_t * ne0 = src0->ne;

    for (int64_t i3 = 0; i3 < ne[3]; i3++) {
        for (int64_t i2 = params->ith; i2 < ne[2]; i2 += params->nth) {
            for (int64_t i1 = 0; i1 < ne[1]; i1++) {
                for (int64_t i0 = 0; i0 < ne[0]; i0++) {
                    const char * x;
                    if (i0 < ne0[0] && i1 < ne0[1] && i2 < ne0[2] && i3 < ne0[3]) {
                        x = vexo_element_ptr(src0, i0, i1, i2, i3);
                    } else {
                        x = vexo_element_ptr(src1, i0 - o[0], i1 - o[1], i2 - o[2], i3 - o[3]);
                    }
                    memcpy(vexo_element_ptr(dst, i0, i1, i2, i3), x, sizeof(uint32_t));
                }
            }
        }
    }
}

void vexo_compute_forward_concat(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    switch (dst->src[0]->type) {
        case VEXO_TYPE_F32:
        case VEXO_TYPE_I32:
            vexo_compute_forward_concat_f32(params, dst);
            break;
        default:
            VEXO_CPU_FATAL();
    }
}
