// Row gathering of the CPU engine: GET_ROWS copies (converting to f32) the
// rows of a table that a tensor of 32-bit indices selects, as the token
// embedding lookup does, and GET_ROWS_BACK scatters rows back, adding rows
// that share an index.
#include "ops-index.h"
#include "ops-util.h"

#include <stdint.h>
#include <string.h>

namespace {

// Row conversions into f32, one per kind of source type.
struct copy_4_bytes {
    void operator()(const void * x, float * y, int64_t n) const { memcpy(y, x, (size_t) n * 4); }
};

template <typename T>
struct widen_16bit {
    void operator()(const void * x, float * y, int64_t n) const { vexo_cpu_elem<T>::to_f32_row(x, y, n); }
};

struct dequantize {
    vexo_to_float_t to_float;
    void operator()(const void * x, float * y, int64_t n) const { to_float(x, y, n); }
};

// Each worker gathers a contiguous block of the nelements(src1) destination
// rows; index i of src1 (in row-major order) names the row of the src0 plane
// (i11, i12) that lands in destination row (i10, i11, i12).
template <typename Convert>
void get_rows_rows(const vexo_compute_params * params, vexo_tensor * dst, Convert convert) {
    const vexo_tensor * src0 = dst->src[0];
    const vexo_tensor * src1 = dst->src[1];

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne10 = src1->ne[0];
    const int64_t ne11 = src1->ne[1];

    const int64_t nr = vexo_nelements(src1);
    const vexo_row_block block = vexo_row_block_of(nr, params->ith, params->nth);

    for (int64_t i = block.ir0; i < block.ir1; ++i) {
        // index i of src1 is its element (i10, i11, i12)
        const vexo_row_index e = vexo_row_index_of(i, ne10, ne11);
        const int64_t i10 = e.i1;
        const int64_t i11 = e.i2;
        const int64_t i12 = e.i3;

        const int64_t i01 = vexo_load<int32_t>(vexo_element_ptr(src1, i10, i11, i12));

        // checked before anything of the row is written
        VEXO_ASSERT(i01 >= 0 && i01 < ne01);

        convert(vexo_row_ptr(src0, i01, i11, i12), (float *) vexo_row_ptr(dst, i10, i11, i12), ne00);
    }
}

void vexo_compute_forward_get_rows_f32(const vexo_compute_params * params, vexo_tensor * dst) {
    get_rows_rows(params, dst, copy_4_bytes());
}

template <typename T>
void vexo_compute_forward_get_rows_16bit(const vexo_compute_params * params, vexo_tensor * dst) {
    get_rows_rows(params, dst, widen_16bit<T>());
}

// A block type is served through its row dequantizer. Types whose traits
// have none yet (q8_1 has none at all) are refused rather than called.
void vexo_compute_forward_get_rows_q(const vexo_compute_params * params, vexo_tensor * dst) {
    const vexo_to_float_t to_float = vexo_get_type_traits(dst->src[0]->type)->to_float;
    if (to_float == NULL) {
        VEXO_CPU_FATAL();
    }
    get_rows_rows(params, dst, dequantize{ to_float });
}

// dst row r += src0 row i for every index r = src1[i], in index order, on
// worker 0 alone: rows with equal indices would collide between workers. The
// rows of src0 hold values of type T (f32 or f16), widened one by one.
template <typename T>
void vexo_compute_forward_get_rows_back_of(const vexo_compute_params * params, vexo_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    VEXO_ASSERT(vexo_is_contiguous(dst));
    memset(dst->data, 0, vexo_nbytes(dst));

    const vexo_tensor * src0 = dst->src[0];
    const vexo_tensor * src1 = dst->src[1];
    const int64_t nc = src0->ne[0];
    VEXO_ASSERT(dst->ne[0] == nc);
    VEXO_CPU_ASSERT_ELEM(src0->nb[0] == sizeof(T), "src0->nb[0] == %s", vexo_cpu_elem<T>::size_name);

    const int64_t nr = vexo_nelements(src1);
    // dst is packed, so every one of its rows is a valid target
    const int64_t n_dst_rows = vexo_nrows(dst);

    const int32_t * index = (const int32_t *) src1->data;

    for (int64_t i = 0; i < nr; ++i) {
        const int32_t r = index[i];
        VEXO_ASSERT(r >= 0 && r < n_dst_rows);

        float *   y = (float *) vexo_row_ptr(dst, r);
        const T * x = (const T *) vexo_row_ptr(src0, i);
        for (int64_t j = 0; j < nc; ++j) {
            y[j] = y[j] + vexo_cpu_elem<T>::to_f32(x[j]);
        }
    }
}

} // namespace

void vexo_compute_forward_get_rows(const vexo_compute_params * params, vexo_tensor * dst) {
    switch (dst->src[0]->type) {
        case VEXO_TYPE_F32:
        case VEXO_TYPE_I32:
            vexo_compute_forward_get_rows_f32(params, dst);
            break;
        case VEXO_TYPE_F16:
            vexo_compute_forward_get_rows_16bit<vexo_fp16_t>(params, dst);
            break;
        case VEXO_TYPE_BF16:
            vexo_compute_forward_get_rows_16bit<vexo_bf16_t>(params, dst);
            break;
        default:
            if (!vexo_cpu_is_quantized_storage(dst->src[0]->type)) {
                VEXO_CPU_FATAL();
            }
            vexo_compute_forward_get_rows_q(params, dst);
            break;
    }
}

void vexo_compute_forward_get_rows_back(const vexo_compute_params * params, vexo_tensor * dst) {
    switch (dst->src[0]->type) {
        case VEXO_TYPE_F16:
            vexo_compute_forward_get_rows_back_of<vexo_fp16_t>(params, dst);
            break;
        case VEXO_TYPE_F32:
            vexo_compute_forward_get_rows_back_of<float>(params, dst);
            break;
        default:
            VEXO_CPU_FATAL();
    }
}
