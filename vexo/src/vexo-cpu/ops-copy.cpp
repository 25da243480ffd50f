// Copies and type conversions of the CPU engine: DUP, CPY and CONT copy the
// elements of src0 into the node in logical row-major order, converting the
// element type where the two differ. Workers split the source rows (or, for
// two packed tensors, the blocks) into contiguous blocks and write disjoint
// parts of the destination.
#include "ops-index.h"
#include "ops-util.h"
#include "vec-ops.h"

#include <stdint.h>
#include <string.h>

#include <type_traits>

namespace {

// ---- where elements go ----------------------------------------------------------

// The destination position of the next source element in row-major order.
// Each worker skips the elements of the rows before and after its block, so
// its rows land where a single-threaded row-major walk puts them.
struct dst_cursor {
    int64_t i10 = 0;
    int64_t i11 = 0;
    int64_t i12 = 0;
    int64_t i13 = 0;

    // Moves n elements on, carrying into the outer counters; the outermost
    // wraps around. The divisions give what n single steps give.
    void skip(int64_t n, const int64_t * ne) {
        i10 += n;
        if (i10 < ne[0]) {
            return;
        }
        i11 += i10 / ne[0];
        i10 %= ne[0];
        if (i11 < ne[1]) {
            return;
        }
        i12 += i11 / ne[1];
        i11 %= ne[1];
        if (i12 < ne[2]) {
            return;
        }
        i13 += i12 / ne[2];
        i12 %= ne[2];
        i13 %= ne[3];
    }

    void next(const int64_t * ne) {
        if (++i10 < ne[0]) {
            return;
        }
        i10 = 0;
        if (++i11 < ne[1]) {
            return;
        }
        i11 = 0;
        if (++i12 < ne[2]) {
            return;
        }
        i12 = 0;
        if (++i13 == ne[3]) {
            i13 = 0;
        }
    }

    size_t offset(const size_t * nb) const {
        return (size_t) i10 * nb[0] + (size_t) i11 * nb[1] + (size_t) i12 * nb[2] + (size_t) i13 * nb[3];
    }
};

// memcpy of a range onto itself is undefined; a copy of a tensor into itself
// leaves it as it is.
inline void copy_bytes(void * dst, const void * src, size_t n) {
    if (dst != src) {
        memcpy(dst, src, n);
    }
}

// Calls f(source element, destination element) for every element of this
// worker's rows (source rows split into blocks). A contiguous destination is
// addressed by the element's row-major index, any other through the
// destination counters.
template <typename F>
void for_each_element(const vexo_compute_params * params, vexo_tensor * dst, F && f) {
    const vexo_tensor * src0 = dst->src[0];
    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t ne03 = src0->ne[3];
    const size_t  nb00 = src0->nb[0];

    const vexo_row_block rows = vexo_row_block_of(ne01, params->ith, params->nth);
    if (rows.ir0 >= rows.ir1) {
        return;
    }

    char * const d = (char *) dst->data;

    if (vexo_is_contiguous(dst)) {
        const size_t es = dst->nb[0];
        for (int64_t i03 = 0; i03 < ne03; i03++) {
            for (int64_t i02 = 0; i02 < ne02; i02++) {
                for (int64_t i01 = rows.ir0; i01 < rows.ir1; i01++) {
                    const char * s  = vexo_row_ptr(src0, i01, i02, i03);
                    char *       dr = d + (size_t) (((i03 * ne02 + i02) * ne01 + i01) * ne00) * es;
                    for (int64_t i00 = 0; i00 < ne00; i00++) {
                        f(s + i00 * nb00, dr + i00 * es);
                    }
                }
            }
        }
        return;
    }

    dst_cursor c;
    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            c.skip(ne00 * rows.ir0, dst->ne);
            for (int64_t i01 = rows.ir0; i01 < rows.ir1; i01++) {
                const char * s = vexo_row_ptr(src0, i01, i02, i03);
                for (int64_t i00 = 0; i00 < ne00; i00++) {
                    f(s + i00 * nb00, d + c.offset(dst->nb));
                    c.next(dst->ne);
                }
            }
            c.skip(ne00 * (ne01 - rows.ir1), dst->ne);
        }
    }
}

// Whole source rows (packed inside) to a contiguous destination: row r in
// row-major order starts at byte r*rs.
template <typename F>
void for_each_row_to_contiguous(const vexo_compute_params * params, vexo_tensor * dst, size_t rs, F && f) {
    const vexo_tensor * src0 = dst->src[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t ne03 = src0->ne[3];

    const vexo_row_block rows = vexo_row_block_of(ne01, params->ith, params->nth);

    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            for (int64_t i01 = rows.ir0; i01 < rows.ir1; i01++) {
                f(vexo_row_ptr(src0, i01, i02, i03),
                  (char *) dst->data + (size_t) ((i03 * ne02 + i02) * ne01 + i01) * rs);
            }
        }
    }
}

// Whole source rows to the destination row of the same indices (both
// tensors with rows of one length).
template <typename F>
void for_each_row_to_same_row(const vexo_compute_params * params, vexo_tensor * dst, F && f) {
    const vexo_tensor * src0 = dst->src[0];
    const vexo_row_block rows = vexo_row_block_of(src0->ne[1], params->ith, params->nth);

    for (int64_t i03 = 0; i03 < src0->ne[3]; i03++) {
        for (int64_t i02 = 0; i02 < src0->ne[2]; i02++) {
            for (int64_t i01 = rows.ir0; i01 < rows.ir1; i01++) {
                f(vexo_row_ptr(src0, i01, i02, i03), vexo_row_ptr(dst, i01, i02, i03));
            }
        }
    }
}

// ---- same type ------------------------------------------------------------------

template <size_t TS>
void copy_elements(const vexo_compute_params * params, vexo_tensor * dst) {
    for_each_element(params, dst, [](const char * s, char * d) { memcpy(d, s, TS); });
}

// Element by element for the plain types; a block has no meaning element by
// element, and the walk would count ne00 blocks per row (blck_size times the
// row's bytes), so block types are refused rather than overrun.
void copy_elements_of_size(const vexo_compute_params * params, vexo_tensor * dst) {
    const vexo_tensor * src0 = dst->src[0];
    if (vexo_blck_size(src0->type) != 1) {
        VEXO_CPU_FATAL();
    }
    switch (vexo_type_size(src0->type)) {
        case 1: copy_elements<1>(params, dst); break;
        case 2: copy_elements<2>(params, dst); break;
        case 4: copy_elements<4>(params, dst); break;
        case 8: copy_elements<8>(params, dst); break;
        default: VEXO_CPU_FATAL();
    }
}

} // namespace

// Both tensors packed: each worker copies its block of the tensor's blocks in
// one memory copy.
static void vexo_compute_forward_dup_same_cont(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0];
    VEXO_ASSERT(vexo_nelements(dst) == vexo_nelements(src0));
    VEXO_ASSERT(vexo_is_contiguous(dst) && vexo_is_contiguous(src0));
    VEXO_ASSERT(src0->type == dst->type);

    const size_t  ts = vexo_type_size(src0->type);
    const int64_t nk = vexo_nelements(src0) / vexo_blck_size(src0->type);

    const vexo_row_block blocks = vexo_row_block_of(nk, params->ith, params->nth);
    if (blocks.ir0 < blocks.ir1) {
        copy_bytes((char *) dst->data + blocks.ir0 * ts, (const char *) src0->data + blocks.ir0 * ts,
                   (size_t) (blocks.ir1 - blocks.ir0) * ts);
    }
}

static void vexo_compute_forward_dup_bytes(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0];
    VEXO_ASSERT(vexo_nelements(dst) == vexo_nelements(src0));
    VEXO_ASSERT(src0->type == dst->type);

    const size_t ts = vexo_type_size(src0->type);

    if (vexo_is_contiguous(src0) && vexo_is_contiguous(dst)) {
        vexo_compute_forward_dup_same_cont(params, dst);
        return;
    }

    if (src0->ne[0] == dst->ne[0] && src0->nb[0] == ts && dst->nb[0] == ts) {
        const size_t rs = vexo_row_size(src0->type, src0->ne[0]);
        for_each_row_to_same_row(params, dst, [rs](const char * s, char * d) { copy_bytes(d, s, rs); });
        return;
    }

    if (vexo_is_contiguous(dst) && src0->nb[0] == ts) {
        const size_t rs = vexo_row_size(src0->type, src0->ne[0]);
        for_each_row_to_contiguous(params, dst, rs, [rs](const char * s, char * d) { copy_bytes(d, s, rs); });
        return;
    }

    copy_elements_of_size(params, dst);
}

// ---- conversions ----------------------------------------------------------------

namespace {

// Element by element from TS to TD through f32: each value widened exactly
// and narrowed once, to nearest even.
template <typename TS, typename TD>
void convert_elements(const vexo_compute_params * params, vexo_tensor * dst) {
    for_each_element(params, dst, [](const char * s, char * d) {
        vexo_store<TD>(d, vexo_cpu_elem<TD>::from_f32(vexo_cpu_elem<TS>::to_f32(vexo_load<TS>(s))));
    });
}

// A row of n values of the 16-bit type T widened to f32.
template <typename T>
void widen_row(const char * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        y[i] = vexo_cpu_elem<T>::to_f32(vexo_load<T>(x + i * sizeof(T)));
    }
}

typedef void (*widen_row_t)(const char * x, float * y, int64_t n);

// Whether the layout allows whole-row conversion: the destination packed and
// the source packed inside its rows.
bool rows_convertible(const vexo_tensor * dst) {
    const vexo_tensor * src0 = dst->src[0];
    return vexo_is_contiguous(dst) && src0->nb[0] == vexo_type_size(src0->type);
}

// Each source row through the destination type's row converter, straight
// from the source (f32) or widened first into this worker's scratch row.
void convert_rows(const vexo_compute_params * params, vexo_tensor * dst, vexo_from_float_t from_float, widen_row_t widen) {
    const vexo_tensor * src0 = dst->src[0];
    const int64_t ne00 = src0->ne[0];

    // a row must fill whole destination blocks, or rows would overlap
    VEXO_ASSERT(ne00 % vexo_blck_size(dst->type) == 0);
    const size_t rs = vexo_row_size(dst->type, ne00);

    float * scratch = NULL;
    if (widen) {
        VEXO_ASSERT(params->wsize >= sizeof(float) * (size_t) (ne00 + CACHE_LINE_SIZE_F32) * (size_t) params->nth);
        scratch = (float *) params->wdata + (ne00 + CACHE_LINE_SIZE_F32) * params->ith;
    }

    for_each_row_to_contiguous(params, dst, rs, [&](const char * s, char * d) {
        if (widen) {
            widen(s, scratch, ne00);
            from_float(scratch, d, ne00);
        } else {
            from_float((const float *) s, d, ne00);
        }
    });
}

} // namespace

// A 16-bit source of type T: into f32 element by element, a bf16 source
// also into f16; into any other type with a row converter whole rows at a
// time, widened first.
template <typename T>
static void dup_16bit(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    VEXO_ASSERT(vexo_nelements(dst) == vexo_nelements(dst->src[0]));
    const vexo_from_float_t from_float = vexo_get_type_traits_cpu(dst->type)->from_float;

    if (dst->type == VEXO_TYPE_F32) {
        convert_elements<T, float>(params, dst);
    } else if (std::is_same<T, vexo_bf16_t>::value && dst->type == VEXO_TYPE_F16) {
        convert_elements<T, vexo_fp16_t>(params, dst);
    } else if (from_float && rows_convertible(dst)) {
        convert_rows(params, dst, from_float, widen_row<T>);
    } else {
        VEXO_CPU_FATAL();
    }
}

static void vexo_compute_forward_dup_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    VEXO_ASSERT(vexo_nelements(dst) == vexo_nelements(dst->src[0]));
    const vexo_from_float_t from_float = vexo_get_type_traits_cpu(dst->type)->from_float;

    if (!from_float) {
        // integer, f64 and lattice types: nothing converts floats into them
        VEXO_CPU_FATAL();
    }
    if (rows_convertible(dst)) {
        convert_rows(params, dst, from_float, NULL);
    } else if (dst->type == VEXO_TYPE_F16) {
        convert_elements<float, vexo_fp16_t>(params, dst);
    } else if (dst->type == VEXO_TYPE_BF16) {
        convert_elements<float, vexo_bf16_t>(params, dst);
    } else {
        VEXO_CPU_FATAL();
    }
}

// The shift of a quantized KV cache copies its blocks into f32; rows go
// through the source type's converter, whole rows only, so the source must
// be packed inside its rows. Nothing is called through an empty converter
// slot: a type without one is refused.
void vexo_compute_forward_dup_to_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0];
    VEXO_ASSERT(vexo_nelements(dst) == vexo_nelements(src0));

    const vexo_to_float_t to_float = vexo_get_type_traits(src0->type)->to_float;
    if (dst->type != VEXO_TYPE_F32 || !to_float || src0->nb[0] != vexo_type_size(src0->type)) {
        VEXO_CPU_FATAL();
    }
    const int64_t ne00 = src0->ne[0];
    VEXO_ASSERT(ne00 % vexo_blck_size(src0->type) == 0);

    auto convert = [to_float, ne00](const char * s, char * d) { to_float(s, (float *) d, ne00); };
    if (vexo_is_contiguous(dst)) {
        for_each_row_to_contiguous(params, dst, (size_t) ne00 * sizeof(float), convert);
    } else if (dst->ne[0] == ne00 && dst->nb[0] == sizeof(float)) {
        for_each_row_to_same_row(params, dst, convert);
    } else {
        VEXO_CPU_FATAL();
    }
}

void vexo_compute_forward_dup(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0];
    VEXO_ASSERT(vexo_nelements(dst) == vexo_nelements(src0));
    // the row and block split is 32-bit arithmetic
    VEXO_ASSERT(vexo_nelements(src0) <= INT32_MAX);

    if (src0->type == dst->type) {
        vexo_compute_forward_dup_bytes(params, dst);
        return;
    }

    switch (src0->type) {
        case VEXO_TYPE_F16:  dup_16bit<vexo_fp16_t>(params, dst);          break;
        case VEXO_TYPE_BF16: dup_16bit<vexo_bf16_t>(params, dst);          break;
        case VEXO_TYPE_F32:  vexo_compute_forward_dup_f32(params, dst);    break;
        default:             vexo_compute_forward_dup_to_f32(params, dst); break;
    }
}
