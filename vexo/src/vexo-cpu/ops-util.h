// What the operator files of the CPU engine share: the address of a row or
// element from a tensor's nb strides, the row number taken apart into
// (i1, i2, i3), the split of rows into one block per worker, the entry of an
// operator with an f32 body only, the quantized types a tensor is stored
// in, and the element types of the templates that serve f32, f16 and bf16
// (or i32) rows with one body.
#pragma once

#ifndef __cplusplus
#error "This header is for C++ only"
#endif

#include "ops-index.h"
#include "vexo-cpu-impl.h"

#include <stdint.h>
#include <string.h>

// ---- addressing ----------------------------------------------------------------------

// Row (i1, i2, i3) of t: its data pointer plus i1, i2 and i3 times the nb
// strides. Rows evenly spaced through all planes (packed planes) are also
// addressed by their row number alone, as row i1 of plane (0, 0).
inline char * vexo_row_ptr(const struct vexo_tensor * t, int64_t i1, int64_t i2 = 0, int64_t i3 = 0) {
    return (char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Element i0 of row (i1, i2, i3) of t.
inline char * vexo_element_ptr(const struct vexo_tensor * t, int64_t i0, int64_t i1, int64_t i2 = 0, int64_t i3 = 0) {
    return vexo_row_ptr(t, i1, i2, i3) + i0 * t->nb[0];
}

// Row number ir of a tensor with ne1 x ne2 rows per 3-D slice, as (i1, i2, i3).
struct vexo_row_index {
    int64_t i1;
    int64_t i2;
    int64_t i3;
};

inline struct vexo_row_index vexo_row_index_of(int64_t ir, int64_t ne1, int64_t ne2) {
    struct vexo_row_index r;
    r.i3 = ir / (ne2 * ne1);
    r.i2 = (ir - r.i3 * ne2 * ne1) / ne1;
    r.i1 = ir - r.i3 * ne2 * ne1 - r.i2 * ne1;
    return r;
}

// ---- the split among workers -----------------------------------------------------------

// One worker's block [ir0, ir1) of nr items: dr = (nr + nth - 1)/nth items
// each, the last block shorter and surplus workers empty. Callers keep nr
// below 2^31, so the 32-bit formula cannot overflow; it is evaluated in 64
// bits, which gives the same blocks.
struct vexo_row_block {
    int64_t ir0;
    int64_t ir1;
};

inline struct vexo_row_block vexo_row_block_of(int64_t nr, int ith, int nth) {
    const int64_t dr  = (nr + nth - 1) / nth;
    const int64_t ir0 = dr * ith;
    const int64_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    struct vexo_row_block block = { ir0, ir1 };
    return block;
}

// One worker's share of nr rows of ne0 elements for bodies that compute each
// element on its own: rows [ir0, ir1), elements [i0, i1) of each. With fewer
// rows than workers (generation's single rows of activations) and rows of
// at least 256 elements, every row is cut instead, into runs of whole groups
// of 16 elements (the last run takes the rest), so that one worker does not
// compute, and fetch from the others' caches, whole rows while the rest wait
// at the barrier. A cut at such a boundary leaves every vector group and
// tail of a row where it was.
struct vexo_row_share {
    int64_t ir0;
    int64_t ir1;
    int64_t i0;
    int64_t i1;
};

inline struct vexo_row_share vexo_row_share_of(int64_t nr, int64_t ne0, int ith, int nth) {
    struct vexo_row_share share;
    if (nr >= nth || ne0 < 256) {
        const struct vexo_row_block block = vexo_row_block_of(nr, ith, nth);
        share.ir0 = block.ir0;
        share.ir1 = block.ir1;
        share.i0  = 0;
        share.i1  = ne0;
        return share;
    }
    const int64_t per = (ne0 / 16 + nth - 1) / nth * 16;
    share.ir0 = 0;
    share.ir1 = nr;
    share.i0  = per * ith < ne0 ? per * ith : ne0;
    share.i1  = ith == nth - 1 || share.i0 + per > ne0 ? ne0 : share.i0 + per;
    return share;
}

// ---- entries ---------------------------------------------------------------------------

// The entry of an operator that serves f32 sources only: its f32 body, or
// the fatal error for any other type of src0.
#define VEXO_FORWARD_F32_ONLY(name)                         \
    VEXO_FORWARD(name) {                                    \
        switch (dst->src[0]->type) {                        \
            case VEXO_TYPE_F32:                             \
                vexo_compute_forward_##name##_f32(params, dst); \
                break;                                      \
            default:                                        \
                VEXO_CPU_FATAL();                           \
        }                                                   \
    }

// ---- types -----------------------------------------------------------------------------

// The block-quantized types a tensor can be stored in: those the type table
// marks quantized, except q8_K, which only ever holds activations converted
// for a dot product. Removed slots, the integer and the float types, and
// values outside the table are none of them.
inline bool vexo_cpu_is_quantized_storage(enum vexo_type type) {
    return type >= 0 && type < VEXO_TYPE_COUNT && vexo_get_type_traits(type)->is_quantized && type != VEXO_TYPE_Q8_K;
}

// The element types of the templates over rows of f32, f16, bf16 (and i32):
// the library's type, the names their assertions spell out, and for the
// float types the conversions of one value to and from f32 (narrowing rounds
// to nearest even) and, for the 16-bit ones, the library's row widening.
template <typename T> struct vexo_cpu_elem;

template <> struct vexo_cpu_elem<float> {
    static constexpr enum vexo_type type = VEXO_TYPE_F32;
    static constexpr const char * type_name = "VEXO_TYPE_F32";
    static constexpr const char * size_name = "sizeof(float)";
    static float to_f32(float x) { return x; }
    static float from_f32(float x) { return x; }
};

template <> struct vexo_cpu_elem<vexo_fp16_t> {
    static constexpr enum vexo_type type = VEXO_TYPE_F16;
    static constexpr const char * type_name = "VEXO_TYPE_F16";
    static constexpr const char * size_name = "sizeof(vexo_fp16_t)";
    static float to_f32(vexo_fp16_t x) { return VEXO_FP16_TO_FP32(x); }
    static vexo_fp16_t from_f32(float x) { return VEXO_FP32_TO_FP16(x); }
    static void to_f32_row(const void * x, float * y, int64_t n) {
        vexo_fp16_to_fp32_row((const vexo_fp16_t *) x, y, n);
    }
};

template <> struct vexo_cpu_elem<vexo_bf16_t> {
    static constexpr enum vexo_type type = VEXO_TYPE_BF16;
    static constexpr const char * type_name = "VEXO_TYPE_BF16";
    static constexpr const char * size_name = "sizeof(vexo_bf16_t)";
    static float to_f32(vexo_bf16_t x) { return VEXO_BF16_TO_FP32(x); }
    static vexo_bf16_t from_f32(float x) { return VEXO_FP32_TO_BF16(x); }
    static void to_f32_row(const void * x, float * y, int64_t n) {
        vexo_bf16_to_fp32_row((const vexo_bf16_t *) x, y, n);
    }
};

template <> struct vexo_cpu_elem<int32_t> {
    static constexpr enum vexo_type type = VEXO_TYPE_I32;
    static constexpr const char * type_name = "VEXO_TYPE_I32";
    static constexpr const char * size_name = "sizeof(int32_t)";
};

// A value of type T at p, which need not be aligned for T, and its store.
template <typename T>
inline T vexo_load(const void * p) {
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

template <typename T>
inline void vexo_store(void * p, T v) {
    memcpy(p, &v, sizeof(v));
}

// VEXO_ASSERT(x) inside a template over element types: x is checked as
// written, and the report spells the condition as text_format with the
// element type's name put in for %s ("nb0 == %s" with T = vexo_fp16_t reads
// "nb0 == sizeof(vexo_fp16_t)"), word for word what VEXO_ASSERT reports for
// that condition written out for the one type.
#define VEXO_CPU_ASSERT_ELEM(x, text_format, name)                              \
    do {                                                                        \
        if (!(x)) VEXO_ABORT("VEXO_ASSERT(" text_format ") failed", name);      \
    } while (0)
