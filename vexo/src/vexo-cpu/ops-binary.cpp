// Element-wise binary operators of the CPU engine: ADD, ADD1, ACC, SUB, MUL
// and DIV. The f32 bodies of ADD, SUB, MUL and DIV broadcast src1 over src0;
// the f16, bf16 and quantized bodies need operands of one shape. Every body
// splits the rows into contiguous blocks, one per worker.
#include "ops-index.h"
#include "ops-util.h"
#include "vec-ops.h"

#include <stdint.h>
#include <string.h>

namespace {

// ---- f32 with broadcasting ------------------------------------------------------

struct op_add {
    static void row(int n, float * z, const float * x, const float * y) { vexo_vec_add_f32(n, z, x, y); }
    static float one(float x, float y) { return x + y; }
};

struct op_sub {
    static void row(int n, float * z, const float * x, const float * y) { vexo_vec_sub_f32(n, z, x, y); }
    static float one(float x, float y) { return x - y; }
};

struct op_mul {
    static void row(int n, float * z, const float * x, const float * y) { vexo_vec_mul_f32(n, z, x, y); }
    static float one(float x, float y) { return x * y; }
};

struct op_div {
    static void row(int n, float * z, const float * x, const float * y) { vexo_vec_div_f32(n, z, x, y); }
    static float one(float x, float y) { return x / y; }
};

// dst = src0 op src1, src1 tiled over src0: src1 row (i1 mod ne11, i2 mod
// ne12, i3 mod ne13), and along the row in segments of ne10.
template <typename OP>
void binary_f32(const vexo_compute_params * params, vexo_tensor * dst) {
    const vexo_tensor * src0 = dst->src[0];
    const vexo_tensor * src1 = dst->src[1];

    // an empty src1 tiles nothing: the row arithmetic would divide by zero
    VEXO_ASSERT(!vexo_is_empty(src1));
    VEXO_ASSERT(vexo_can_repeat(src1, src0) && vexo_are_same_shape(src0, dst));
    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    VEXO_ASSERT(nb0 == sizeof(float));
    VEXO_ASSERT(nb00 == sizeof(float));

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t ne10 = src1->ne[0];
    const int64_t ne11 = src1->ne[1];
    const int64_t ne12 = src1->ne[2];
    const int64_t ne13 = src1->ne[3];
    const size_t  nb10 = src1->nb[0];

    // one row of two operands of its length, where the compute loop has it
    // shared: a run of it per worker (each element is computed on its own)
    if (params->share_single_row && vexo_nrows(src0) == 1 && ne10 == ne00 && nb10 == sizeof(float)) {
        const vexo_row_share share = vexo_row_share_of(1, ne00, params->ith, params->nth);
        if (share.ir0 < share.ir1 && share.i0 < share.i1) {
            OP::row((int) (share.i1 - share.i0), (float *) dst->data + share.i0, (const float *) src0->data + share.i0,
                    (const float *) src1->data + share.i0);
        }
        return;
    }

    const vexo_row_block rows = vexo_row_block_of(vexo_nrows(src0), params->ith, params->nth);

    for (int64_t ir = rows.ir0; ir < rows.ir1; ++ir) {
        const vexo_row_index r = vexo_row_index_of(ir, ne01, ne02);

        float *       d  = (float *) vexo_row_ptr(dst, r.i1, r.i2, r.i3);
        const float * s0 = (const float *) vexo_row_ptr(src0, r.i1, r.i2, r.i3);
        const char *  s1 = vexo_row_ptr(src1, r.i1 % ne11, r.i2 % ne12, r.i3 % ne13);

        if (nb10 == sizeof(float)) {
            const int64_t nr0 = ne00 / ne10;
            for (int64_t k = 0; k < nr0; ++k) {
                OP::row((int) ne10, d + k * ne10, s0 + k * ne10, (const float *) s1);
            }
        } else {
            for (int64_t i0 = 0; i0 < ne00; ++i0) {
                float v;
                memcpy(&v, s1 + (i0 % ne10) * nb10, sizeof(v));
                d[i0] = OP::one(s0[i0], v);
            }
        }
    }
}

// ---- 16-bit floats --------------------------------------------------------------

// dst = src0 + src1 for three tensors of one shape: both operands widened to
// f32, one rounded sum, stored in the destination's type.
template <typename T0, typename T1, typename TD>
void add_same_shape(const vexo_compute_params * params, vexo_tensor * dst) {
    const vexo_tensor * src0 = dst->src[0];
    const vexo_tensor * src1 = dst->src[1];

    // the wrappers assert the packed elements of src0 and dst by name
    if (src1->nb[0] != sizeof(T1)) {
        VEXO_CPU_FATAL();
    }

    const int64_t ne0 = dst->ne[0];
    const vexo_row_block rows = vexo_row_block_of(vexo_nrows(src0), params->ith, params->nth);

    for (int64_t ir = rows.ir0; ir < rows.ir1; ++ir) {
        const vexo_row_index r = vexo_row_index_of(ir, dst->ne[1], dst->ne[2]);

        TD *       d  = (TD *) vexo_row_ptr(dst, r.i1, r.i2, r.i3);
        const T0 * s0 = (const T0 *) vexo_row_ptr(src0, r.i1, r.i2, r.i3);
        const T1 * s1 = (const T1 *) vexo_row_ptr(src1, r.i1, r.i2, r.i3);
        for (int64_t i = 0; i < ne0; ++i) {
            d[i] = vexo_cpu_elem<TD>::from_f32(vexo_cpu_elem<T0>::to_f32(s0[i]) + vexo_cpu_elem<T1>::to_f32(s1[i]));
        }
    }
}

// dst = src0 + v for every element, v the scalar src1 widened once.
template <typename T0, typename TD>
void add1_rows(const vexo_compute_params * params, vexo_tensor * dst, float v) {
    const vexo_tensor * src0 = dst->src[0];
    const int64_t ne0 = dst->ne[0];
    const vexo_row_block rows = vexo_row_block_of(vexo_nrows(src0), params->ith, params->nth);

    for (int64_t ir = rows.ir0; ir < rows.ir1; ++ir) {
        const vexo_row_index r = vexo_row_index_of(ir, src0->ne[1], src0->ne[2]);

        TD *       d  = (TD *) vexo_row_ptr(dst, r.i1, r.i2, r.i3);
        const T0 * s0 = (const T0 *) vexo_row_ptr(src0, r.i1, r.i2, r.i3);
        for (int64_t i = 0; i < ne0; ++i) {
            d[i] = vexo_cpu_elem<TD>::from_f32(vexo_cpu_elem<T0>::to_f32(s0[i]) + v);
        }
    }
}

float scalar_value(const vexo_tensor * t) {
    switch (t->type) {
        case VEXO_TYPE_F16:  return vexo_cpu_elem<vexo_fp16_t>::to_f32(vexo_load<vexo_fp16_t>(t->data));
        case VEXO_TYPE_BF16: return vexo_cpu_elem<vexo_bf16_t>::to_f32(vexo_load<vexo_bf16_t>(t->data));
        default:             return vexo_load<float>(t->data);
    }
}

// This worker's scratch row of n floats, one cache line apart from the next.
float * scratch_row(const vexo_compute_params * params, int64_t n) {
    VEXO_ASSERT(params->wsize >= sizeof(float) * (size_t) (n + CACHE_LINE_SIZE_F32) * (size_t) params->nth);
    return (float *) params->wdata + (n + CACHE_LINE_SIZE_F32) * params->ith;
}

} // namespace

// ---- ADD --------------------------------------------------------------------------

static void vexo_compute_forward_add_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    binary_f32<op_add>(params, dst);
}

namespace {

// src0, src1 and dst of one 16-bit type T, all packed inside their rows.
template <typename T>
void add_16bit_same(const vexo_compute_params * params, vexo_tensor * dst) {
    using E = vexo_cpu_elem<T>;
    const vexo_tensor * src0 = dst->src[0];
    const vexo_tensor * src1 = dst->src[1];
    VEXO_ASSERT(vexo_are_same_shape(src0, src1) && vexo_are_same_shape(src0, dst));
    VEXO_CPU_ASSERT_ELEM(src0->type == E::type, "src0->type == %s", E::type_name);
    VEXO_CPU_ASSERT_ELEM(src1->type == E::type, "src1->type == %s", E::type_name);
    VEXO_CPU_ASSERT_ELEM(dst->type == E::type, "dst->type == %s", E::type_name);
    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    VEXO_CPU_ASSERT_ELEM(nb0 == sizeof(T), "nb0 == %s", E::size_name);
    VEXO_CPU_ASSERT_ELEM(nb00 == sizeof(T), "nb00 == %s", E::size_name);
    add_same_shape<T, T, T>(params, dst);
}

// src0 of a 16-bit type T plus an f32 src1, into f32 or into T.
template <typename T>
void add_16bit_f32(const vexo_compute_params * params, vexo_tensor * dst) {
    using E = vexo_cpu_elem<T>;
    const vexo_tensor * src0 = dst->src[0];
    const vexo_tensor * src1 = dst->src[1];
    VEXO_ASSERT(vexo_are_same_shape(src0, src1) && vexo_are_same_shape(src0, dst));
    VEXO_CPU_ASSERT_ELEM(src0->type == E::type, "src0->type == %s", E::type_name);
    VEXO_ASSERT(src1->type == VEXO_TYPE_F32);
    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    VEXO_CPU_ASSERT_ELEM(nb00 == sizeof(T), "nb00 == %s", E::size_name);
    if (dst->type == VEXO_TYPE_F32) {
        VEXO_ASSERT(nb0 == sizeof(float));
        add_same_shape<T, float, float>(params, dst);
    } else {
        VEXO_CPU_ASSERT_ELEM(dst->type == E::type, "dst->type == %s", E::type_name);
        VEXO_CPU_ASSERT_ELEM(nb0 == sizeof(T), "nb0 == %s", E::size_name);
        add_same_shape<T, float, T>(params, dst);
    }
}

// ADD of a 16-bit src0 of type T: src1 of the same type or f32.
template <typename T>
void add_16bit(const vexo_compute_params * params, vexo_tensor * dst) {
    const vexo_type type1 = dst->src[1]->type;
    if (type1 == vexo_cpu_elem<T>::type) {
        add_16bit_same<T>(params, dst);
    } else if (type1 == VEXO_TYPE_F32) {
        add_16bit_f32<T>(params, dst);
    } else {
        VEXO_CPU_FATAL();
    }
}

} // namespace

// A quantized src0 is widened one row at a time into scratch, src1 added, and
// the row re-encoded in the destination's type (or copied, for f32). Types
// whose converter slots are empty are refused: nothing is called through a
// NULL slot.
static void vexo_compute_forward_add_q_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0];
    const struct vexo_tensor * src1 = dst->src[1];
    const enum vexo_type type = src0->type;

    const size_t nb00 = src0->nb[0];
    const size_t nb10 = src1->nb[0];
    const size_t nb0  = dst->nb[0];
    const size_t nb1  = dst->nb[1];
    const size_t nb2  = dst->nb[2];
    const size_t nb3  = dst->nb[3];

    VEXO_ASSERT(vexo_are_same_shape(src0, src1) && vexo_are_same_shape(src0, dst));
    VEXO_ASSERT(nb00 == vexo_type_size(type));
    VEXO_ASSERT(nb10 == sizeof(float));
    VEXO_ASSERT(nb0 <= nb1);
    VEXO_ASSERT(nb1 <= nb2);
    VEXO_ASSERT(nb2 <= nb3);
    VEXO_ASSERT(vexo_is_quantized(src0->type));
    VEXO_ASSERT(src1->type == VEXO_TYPE_F32);

    const vexo_to_float_t   to_float   = vexo_get_type_traits(type)->to_float;
    const vexo_from_float_t from_float = vexo_get_type_traits_cpu(dst->type)->from_float;
    if (!to_float || (!from_float && dst->type != VEXO_TYPE_F32)) {
        VEXO_CPU_FATAL();
    }
    // the f32 row is stored as it is: the destination's elements are packed
    VEXO_ASSERT(nb0 == vexo_type_size(dst->type));

    const int64_t ne00 = src0->ne[0];
    float * wdata = scratch_row(params, ne00);

    const vexo_row_block rows = vexo_row_block_of(vexo_nrows(src0), params->ith, params->nth);
    for (int64_t ir = rows.ir0; ir < rows.ir1; ++ir) {
        const vexo_row_index r = vexo_row_index_of(ir, src0->ne[1], src0->ne[2]);

        to_float(vexo_row_ptr(src0, r.i1, r.i2, r.i3), wdata, ne00);
        vexo_vec_acc_f32((int) ne00, wdata, (const float *) vexo_row_ptr(src1, r.i1, r.i2, r.i3));
        char * d = vexo_row_ptr(dst, r.i1, r.i2, r.i3);
        if (from_float) {
            from_float(wdata, d, ne00);
        } else {
            memcpy(d, wdata, (size_t) dst->ne[0] * dst->nb[0]);
        }
    }
}

void vexo_compute_forward_add(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0];
    const struct vexo_tensor * src1 = dst->src[1];

    switch (src0->type) {
        case VEXO_TYPE_F32:
            if (src1->type != VEXO_TYPE_F32) {
                VEXO_CPU_FATAL();
            }
            vexo_compute_forward_add_f32(params, dst);
            break;
        case VEXO_TYPE_F16:
            add_16bit<vexo_fp16_t>(params, dst);
            break;
        case VEXO_TYPE_BF16:
            add_16bit<vexo_bf16_t>(params, dst);
            break;
        default:
            // q8_1 has no converter to floats: ADD refuses it before its body
            if (!vexo_cpu_is_quantized_storage(src0->type) || src0->type == VEXO_TYPE_Q8_1) {
                VEXO_CPU_FATAL();
            }
            vexo_compute_forward_add_q_f32(params, dst);
            break;
    }
}

// ---- ADD1 -------------------------------------------------------------------------

static void vexo_compute_forward_add1_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0];
    const struct vexo_tensor * src1 = dst->src[1];
    VEXO_ASSERT(vexo_are_same_shape(src0, dst));
    VEXO_ASSERT(vexo_is_scalar(src1));
    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    VEXO_ASSERT(nb0 == sizeof(float));
    VEXO_ASSERT(nb00 == sizeof(float));

    float v;
    memcpy(&v, src1->data, sizeof(v));

    const int ne0 = (int) dst->ne[0];
    const vexo_row_block rows = vexo_row_block_of(vexo_nrows(src0), params->ith, params->nth);
    for (int64_t ir = rows.ir0; ir < rows.ir1; ++ir) {
        const vexo_row_index r = vexo_row_index_of(ir, src0->ne[1], src0->ne[2]);
        vexo_vec_add1_f32(ne0, (float *) vexo_row_ptr(dst, r.i1, r.i2, r.i3),
                          (const float *) vexo_row_ptr(src0, r.i1, r.i2, r.i3), v);
    }
}

namespace {

// src0 and dst of one 16-bit type T, packed inside their rows, plus a
// scalar of type T1 (T or f32).
template <typename T, typename T1>
void add1_16bit_scalar(const vexo_compute_params * params, vexo_tensor * dst) {
    using E = vexo_cpu_elem<T>;
    const vexo_tensor * src0 = dst->src[0];
    const vexo_tensor * src1 = dst->src[1];
    VEXO_CPU_ASSERT_ELEM(dst->src[0]->type == E::type, "dst->src[0]->type == %s", E::type_name);
    VEXO_CPU_ASSERT_ELEM(dst->src[1]->type == vexo_cpu_elem<T1>::type, "dst->src[1]->type == %s",
                         vexo_cpu_elem<T1>::type_name);
    VEXO_CPU_ASSERT_ELEM(dst->type == E::type, "dst->type == %s", E::type_name);
    const size_t nb0  = dst->nb[0];
    const size_t nb00 = dst->src[0]->nb[0];
    VEXO_CPU_ASSERT_ELEM(nb0 == sizeof(T), "nb0 == %s", E::size_name);
    VEXO_CPU_ASSERT_ELEM(nb00 == sizeof(T), "nb00 == %s", E::size_name);
    VEXO_ASSERT(vexo_are_same_shape(src0, dst));
    VEXO_ASSERT(vexo_is_scalar(src1));
    add1_rows<T, T>(params, dst, scalar_value(src1));
}

// ADD1 of a 16-bit src0 of type T: a scalar of the same type or f32.
template <typename T>
void add1_16bit(const vexo_compute_params * params, vexo_tensor * dst) {
    const vexo_type type1 = dst->src[1]->type;
    if (type1 == vexo_cpu_elem<T>::type) {
        add1_16bit_scalar<T, T>(params, dst);
    } else if (type1 == VEXO_TYPE_F32) {
        add1_16bit_scalar<T, float>(params, dst);
    } else {
        VEXO_CPU_FATAL();
    }
}

} // namespace

// Each row widened into scratch, the scalar added, and re-encoded in place of
// the destination row. q8_1 has no converter to floats and the lattice types
// none from floats: those are refused, never called through a NULL slot.
static void vexo_compute_forward_add1_q_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0];
    const struct vexo_tensor * src1 = dst->src[1];
    const enum vexo_type type = src0->type;

    const size_t nb00 = src0->nb[0];
    const size_t nb0  = dst->nb[0];
    const size_t nb1  = dst->nb[1];
    const size_t nb2  = dst->nb[2];
    const size_t nb3  = dst->nb[3];

    VEXO_ASSERT(vexo_are_same_shape(src0, dst));
    VEXO_ASSERT(vexo_is_scalar(src1));
    VEXO_ASSERT(nb00 == vexo_type_size(type));
    VEXO_ASSERT(nb0 <= nb1);
    VEXO_ASSERT(nb1 <= nb2);
    VEXO_ASSERT(nb2 <= nb3);
    VEXO_ASSERT(vexo_is_quantized(src0->type));
    VEXO_ASSERT(dst->type == src0->type);
    VEXO_ASSERT(src1->type == VEXO_TYPE_F32);

    const vexo_to_float_t   to_float   = vexo_get_type_traits(type)->to_float;
    const vexo_from_float_t from_float = vexo_get_type_traits_cpu(type)->from_float;
    if (!to_float || !from_float) {
        VEXO_CPU_FATAL();
    }

    float v;
    memcpy(&v, src1->data, sizeof(v));

    const int64_t ne0 = dst->ne[0];
    float * wdata = scratch_row(params, ne0);

    const vexo_row_block rows = vexo_row_block_of(vexo_nrows(src0), params->ith, params->nth);
    for (int64_t ir = rows.ir0; ir < rows.ir1; ++ir) {
        const vexo_row_index r = vexo_row_index_of(ir, src0->ne[1], src0->ne[2]);

        to_float(vexo_row_ptr(src0, r.i1, r.i2, r.i3), wdata, ne0);
        vexo_vec_acc1_f32((int) ne0, wdata, v);
        from_float(wdata, vexo_row_ptr(dst, r.i1, r.i2, r.i3), ne0);
    }
}

void vexo_compute_forward_add1(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0];

    switch (src0->type) {
        case VEXO_TYPE_F32:
            vexo_compute_forward_add1_f32(params, dst);
            break;
        case VEXO_TYPE_F16:
            add1_16bit<vexo_fp16_t>(params, dst);
            break;
        case VEXO_TYPE_BF16:
            add1_16bit<vexo_bf16_t>(params, dst);
            break;
        default:
            if (!vexo_cpu_is_quantized_storage(src0->type)) {
                VEXO_CPU_FATAL();
            }
            vexo_compute_forward_add1_q_f32(params, dst);
            break;
    }
}

// ---- ACC --------------------------------------------------------------------------

// dst = src0 with src1 added into the window at byte offset with strides
// nb1, nb2, nb3 (the operator's parameters). Unless the node works in place,
// worker 0 first copies src0 into dst and every worker waits for it.
static void vexo_compute_forward_acc_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0];
    const struct vexo_tensor * src1 = dst->src[1];

    VEXO_ASSERT(vexo_are_same_shape(src0, dst));
    VEXO_ASSERT(vexo_is_contiguous(dst) && vexo_is_contiguous(src0));

    // strides and offset are signed 32-bit words, widened with their sign
    const size_t nb1     = (size_t) (int64_t) vexo_get_op_params_i32(dst, 0);
    const size_t nb2     = (size_t) (int64_t) vexo_get_op_params_i32(dst, 1);
    const size_t nb3     = (size_t) (int64_t) vexo_get_op_params_i32(dst, 2);
    const size_t offset  = (size_t) (int64_t) vexo_get_op_params_i32(dst, 3);
    const bool   inplace = vexo_get_op_params_i32(dst, 4) != 0;

    if (!inplace) {
        if (params->ith == 0) {
            memcpy(dst->data, src0->data, vexo_nbytes(dst));
        }
        vexo_barrier(params->threadpool);
    }

    const int64_t ne10 = src1->ne[0];
    const int64_t ne11 = src1->ne[1];
    const int64_t ne12 = src1->ne[2];
    const int64_t ne13 = src1->ne[3];
    const size_t  nb0  = vexo_element_size(src0);

    // the last element of the window starts inside both tensors
    const size_t last = offset + (ne10 == 0 ? 0 : ne10 - 1) * nb0 + (ne11 == 0 ? 0 : ne11 - 1) * nb1 +
                        (ne12 == 0 ? 0 : ne12 - 1) * nb2 + (ne13 == 0 ? 0 : ne13 - 1) * nb3;
    VEXO_ASSERT(last < vexo_nbytes(dst));
    VEXO_ASSERT(last < vexo_nbytes(src0));
    const size_t nb10 = src1->nb[0];
    VEXO_ASSERT(nb10 == sizeof(float));

    const int nc = (int) ne10;
    const vexo_row_block rows = vexo_row_block_of(vexo_nrows(src1), params->ith, params->nth);
    for (int64_t ir = rows.ir0; ir < rows.ir1; ++ir) {
        const vexo_row_index r = vexo_row_index_of(ir, ne11, ne12);
        const size_t at = offset + (size_t) r.i3 * nb3 + (size_t) r.i2 * nb2 + (size_t) r.i1 * nb1;
        vexo_vec_add_f32(nc, (float *) ((char *) dst->data + at), (const float *) ((const char *) src0->data + at),
                         (const float *) vexo_row_ptr(src1, r.i1, r.i2, r.i3));
    }
}

VEXO_FORWARD_F32_ONLY(acc)

// ---- SUB, MUL, DIV ----------------------------------------------------------------

namespace {

// SUB and DIV read src1 as floats: any other src1 type is refused rather than
// misread.
template <typename OP>
void binary_f32_float_src1(const vexo_compute_params * params, vexo_tensor * dst) {
    if (dst->src[1]->type != VEXO_TYPE_F32) {
        VEXO_CPU_FATAL();
    }
    binary_f32<OP>(params, dst);
}

} // namespace

static void vexo_compute_forward_sub_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    binary_f32_float_src1<op_sub>(params, dst);
}

static void vexo_compute_forward_mul_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    binary_f32<op_mul>(params, dst);
}

static void vexo_compute_forward_div_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    binary_f32_float_src1<op_div>(params, dst);
}

VEXO_FORWARD_F32_ONLY(sub)

void vexo_compute_forward_mul(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    VEXO_ASSERT(dst->src[1]->type == VEXO_TYPE_F32 && "only f32 src1 supported for now");
    switch (dst->src[0]->type) {
        case VEXO_TYPE_F32: vexo_compute_forward_mul_f32(params, dst); break;
        default:            VEXO_CPU_FATAL();
    }
}

VEXO_FORWARD_F32_ONLY(div)
