// Row gathering of the CPU engine: GET_ROWS copies (converting to f32) the
// rows of a table that a tensor of 32-bit indices selects, as the token
// embedding lookup does, and GET_ROWS_BACK scatters rows back, adding rows
// that share an index.
#include "ops-mathnorm.h"
#include "ops-copybin.h" // vexo_row_block_of

#include <stdint.h>
#include <string.h>

namespace {

// Row conversions into f32, one per kind of source type.
struct copy_4_bytes {
    void operator()(const void * x, float * y, int64_t n) const { memcpy(y, x, (size_t) n * 4); }
};

struct widen_f16 {
    void operator()(const void * x, float * y, int64_t n) const { vexo_fp16_to_fp32_row((const vexo_fp16_t *) x, y, n); }
};

struct widen_bf16 {
    void operator()(const void * x, float * y, int64_t n) const { vexo_bf16_to_fp32_row((const vexo_bf16_t *) x, y, n); }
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
        const int64_t i12 = i / (ne11 * ne10);
        const int64_t i11 = (i - i12 * ne11 * ne10) / ne10;
        const int64_t i10 = i - i12 * ne11 * ne10 - i11 * ne10;

        int32_t index;
        memcpy(&index, (const char *) src1->data + i10 * src1->nb[0] + i11 * src1->nb[1] + i12 * src1->nb[2],
               sizeof(index));
        const int64_t i01 = index;

        // checked before anything of the row is written
        VEXO_ASSERT(i01 >= 0 && i01 < ne01);

        convert((const char *) src0->data + i01 * src0->nb[1] + i11 * src0->nb[2] + i12 * src0->nb[3],
                (float *) ((char *) dst->data + i10 * dst->nb[1] + i11 * dst->nb[2] + i12 * dst->nb[3]), ne00);
    }
}

void vexo_compute_forward_get_rows_f32(const vexo_compute_params * params, vexo_tensor * dst) {
    get_rows_rows(params, dst, copy_4_bytes());
}

void vexo_compute_forward_get_rows_f16(const vexo_compute_params * params, vexo_tensor * dst) {
    get_rows_rows(params, dst, widen_f16());
}

void vexo_compute_forward_get_rows_bf16(const vexo_compute_params * params, vexo_tensor * dst) {
    get_rows_rows(params, dst, widen_bf16());
}

// A block type is served through its row dequantizer. Types whose traits
// have none yet (q8_1 has none at all) are refused rather than called.
void vexo_compute_forward_get_rows_q(const vexo_compute_params * params, vexo_tensor * dst) {
    const vexo_to_float_t to_float = vexo_get_type_traits(dst->src[0]->type)->to_float;
    if (to_float == NULL) {
        VEXO_ABORT("fatal error");
    }
    get_rows_rows(params, dst, dequantize{ to_float });
}

// dst row r += src0 row i for every index r = src1[i], in index order, on
// worker 0 alone: rows with equal indices would collide between workers.
template <typename Widen>
void get_rows_back_rows(vexo_tensor * dst, Widen widen) {
    const vexo_tensor * src0 = dst->src[0];
    const vexo_tensor * src1 = dst->src[1];

    const int64_t nc = src0->ne[0];
    const int64_t nr = vexo_nelements(src1);
    // dst is packed, so every one of its rows is a valid target
    const int64_t n_dst_rows = vexo_nrows(dst);

    const int32_t * index = (const int32_t *) src1->data;

    for (int64_t i = 0; i < nr; ++i) {
        const int32_t r = index[i];
        VEXO_ASSERT(r >= 0 && r < n_dst_rows);

        float *      y = (float *) ((char *) dst->data + r * dst->nb[1]);
        const char * x = (const char *) src0->data + i * src0->nb[1];
        for (int64_t j = 0; j < nc; ++j) {
            y[j] = y[j] + widen(x, j);
        }
    }
}

struct element_f32 {
    float operator()(const char * x, int64_t j) const { return ((const float *) x)[j]; }
};

struct element_f16 {
    float operator()(const char * x, int64_t j) const { return VEXO_FP16_TO_FP32(((const vexo_fp16_t *) x)[j]); }
};

void vexo_compute_forward_get_rows_back_f32(const vexo_compute_params * params, vexo_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    VEXO_ASSERT(vexo_is_contiguous(dst));
    memset(dst->data, 0, vexo_nbytes(dst));

    const vexo_tensor * src0 = dst->src[0];
    const int64_t nc = src0->ne[0];
    VEXO_ASSERT(dst->ne[0] == nc);
    VEXO_ASSERT(src0->nb[0] == sizeof(float));

    get_rows_back_rows(dst, element_f32());
}

void vexo_compute_forward_get_rows_back_f16(const vexo_compute_params * params, vexo_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    VEXO_ASSERT(vexo_is_contiguous(dst));
    memset(dst->data, 0, vexo_nbytes(dst));

    const vexo_tensor * src0 = dst->src[0];
    const int64_t nc = src0->ne[0];
    VEXO_ASSERT(dst->ne[0] == nc);
    VEXO_ASSERT(src0->nb[0] == sizeof(vexo_fp16_t));

    get_rows_back_rows(dst, element_f16());
}

} // namespace

void vexo_compute_forward_get_rows(const vexo_compute_params * params, vexo_tensor * dst) {
    switch (dst->src[0]->type) {
        case VEXO_TYPE_F32:
        case VEXO_TYPE_I32:
            vexo_compute_forward_get_rows_f32(params, dst);
            break;
        case VEXO_TYPE_F16:
            vexo_compute_forward_get_rows_f16(params, dst);
            break;
        case VEXO_TYPE_BF16:
            vexo_compute_forward_get_rows_bf16(params, dst);
            break;
        case VEXO_TYPE_Q4_0:
        case VEXO_TYPE_Q4_1:
        case VEXO_TYPE_Q5_0:
        case VEXO_TYPE_Q5_1:
        case VEXO_TYPE_Q8_0:
        case VEXO_TYPE_Q8_1:
        case VEXO_TYPE_Q2_K:
        case VEXO_TYPE_Q3_K:
        case VEXO_TYPE_Q4_K:
        case VEXO_TYPE_Q5_K:
        case VEXO_TYPE_Q6_K:
        case VEXO_TYPE_IQ2_XXS:
        case VEXO_TYPE_IQ2_XS:
        case VEXO_TYPE_IQ3_XXS:
        case VEXO_TYPE_IQ1_S:
        case VEXO_TYPE_IQ1_M:
        case VEXO_TYPE_IQ4_NL:
        case VEXO_TYPE_IQ4_XS:
        case VEXO_TYPE_IQ3_S:
        case VEXO_TYPE_IQ2_S:
        case VEXO_TYPE_TQ1_0:
        case VEXO_TYPE_TQ2_0:
            vexo_compute_forward_get_rows_q(params, dst);
            break;
        default:
            VEXO_ABORT("fatal error");
    }
}

void vexo_compute_forward_get_rows_back(const vexo_compute_params * params, vexo_tensor * dst) {
    switch (dst->src[0]->type) {
        case VEXO_TYPE_F16:
            vexo_compute_forward_get_rows_back_f16(params, dst);
            break;
        case VEXO_TYPE_F32:
            vexo_compute_forward_get_rows_back_f32(params, dst);
            break;
        default:
            VEXO_ABORT("fatal error");
    }
}
