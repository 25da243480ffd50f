// The matrix products over weights in the repacking buffer type: the gemv
// and gemm kernels of each interleaved layout, and the work size and forward
// computation of MUL_MAT and MUL_MAT_ID that the engine reaches through the
// layout object a weight carries. The kernels compute the sums of the q4_0
// and iq4_nl dot products, but apply the scales once per group of B code
// bytes (B the interleave) rather than once per block; that order is fixed,
// so results are reproducible bit for bit.
#include "vexo-cpu-aarch64.h"

#include "vexo-impl.h"
#include "vexo-quants.h"

#include <cstring>
#include <type_traits>

namespace vexo {
namespace cpu {
namespace aarch64 {

namespace {

// How a plain weight type's interleaved bytes decode: the values of the low
// and high nibble (elements e and e + 16 of a row).
template <typename BLOC_TYPE> struct codes;

template <> struct codes<block_q4_0> {
    // stored XOR 0x88: each nibble is the signed value code - 8
    static int lo(uint8_t w) { return (int8_t) (uint8_t) (w << 4) >> 4; }
    static int hi(uint8_t w) { return (int8_t) (w & 0xF0) >> 4; }
};

template <> struct codes<block_iq4_nl> {
    static int lo(uint8_t w) { return kvalues_iq4nl[w & 0x0F]; }
    static int hi(uint8_t w) { return kvalues_iq4nl[w >> 4]; }
};

template <typename BLOC_TYPE, int64_t NB_COLS>
using interleaved_block =
    typename std::conditional<std::is_same<BLOC_TYPE, block_iq4_nl>::value, block_iq4_nlx4,
                              typename std::conditional<NB_COLS == 8, block_q4_0x8, block_q4_0x4>::type>::type;

// One weight row's (j of the group) contribution of one byte group k of one
// block: the exact sum of products of its B bytes with the activation bytes
// at lo_at and lo_at + hi_offset.
template <typename BLOC_TYPE, int64_t B, int64_t NB_COLS, typename Inter>
int byte_group_sum(const Inter & w, int k, int j, const int8_t * a_lo, int hi_offset) {
    int isum = 0;
    for (int i = 0; i < B; i++) {
        const uint8_t v = (uint8_t) w.qs[k * NB_COLS * B + j * B + i];
        isum += codes<BLOC_TYPE>::lo(v) * a_lo[i] + codes<BLOC_TYPE>::hi(v) * a_lo[i + hi_offset];
    }
    return isum;
}

} // namespace

template <typename BLOC_TYPE, int64_t INTER_SIZE, int64_t NB_COLS>
void gemv(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    (void) bs;
    (void) nr;
    using Inter = interleaved_block<BLOC_TYPE, NB_COLS>;
    constexpr int64_t B        = INTER_SIZE;
    constexpr int     n_groups = QK8_0 / (2 * B);
    const int nb = n / QK8_0;

    const block_q8_0 * a = (const block_q8_0 *) vy;
    for (int x = 0; x < nc / NB_COLS; x++) {
        const Inter * w = (const Inter *) vx + (int64_t) x * nb;
        float sumf[NB_COLS] = {};
        for (int l = 0; l < nb; l++) {
            const float d_a = VEXO_FP16_TO_FP32(a[l].d);
            for (int k = 0; k < n_groups; k++) {
                for (int j = 0; j < NB_COLS; j++) {
                    const int isum = byte_group_sum<BLOC_TYPE, B, NB_COLS>(w[l], k, j, a[l].qs + k * B, 16);
                    sumf[j] += (float) isum * VEXO_FP16_TO_FP32(w[l].d[j]) * d_a;
                }
            }
        }
        for (int j = 0; j < NB_COLS; j++) {
            s[x * NB_COLS + j] = sumf[j];
        }
    }
}

template <typename BLOC_TYPE, int64_t INTER_SIZE, int64_t NB_COLS>
void gemm(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    using Inter = interleaved_block<BLOC_TYPE, NB_COLS>;
    constexpr int64_t B        = INTER_SIZE;
    constexpr int     n_groups = QK8_0 / (2 * B);
    const int nb = n / QK8_0;

    for (int y = 0; y < nr / 4; y++) {
        const block_q8_0x4 * a = (const block_q8_0x4 *) vy + (int64_t) y * nb;
        for (int x = 0; x < nc / NB_COLS; x++) {
            const Inter * w = (const Inter *) vx + (int64_t) x * nb;
            float sumf[4][NB_COLS] = {};
            for (int l = 0; l < nb; l++) {
                for (int k = 0; k < n_groups; k++) {
                    for (int m = 0; m < 4; m++) {
                        // row m's elements k*B .. k*B + B - 1; the high half lies 64 bytes on
                        const int8_t * a_lo = a[l].qs + k * 4 * B + m * B;
                        const float    d_a  = VEXO_FP16_TO_FP32(a[l].d[m]);
                        for (int j = 0; j < NB_COLS; j++) {
                            const int isum = byte_group_sum<BLOC_TYPE, B, NB_COLS>(w[l], k, j, a_lo, 64);
                            sumf[m][j] += (float) isum * VEXO_FP16_TO_FP32(w[l].d[j]) * d_a;
                        }
                    }
                }
            }
            for (int m = 0; m < 4; m++) {
                for (int j = 0; j < NB_COLS; j++) {
                    s[(y * 4 + m) * bs + x * NB_COLS + j] = sumf[m][j];
                }
            }
        }
    }
}

namespace {

// One activation row into a plain q8_0 row, through the engine's table when
// it has the conversion (the same bytes as the reference quantizer).
void quantize_row_q8_0_cpu(const float * x, void * y, int64_t k) {
    const vexo_from_float_t from_float = vexo_get_type_traits_cpu(VEXO_TYPE_Q8_0)->from_float;
    if (from_float != nullptr) {
        from_float(x, y, k);
    } else {
        quantize_row_q8_0_ref(x, (block_q8_0 *) y, k);
    }
}

// A thread's weight rows: both ends rounded up to whole groups, so the shares
// of consecutive threads meet exactly and no group is split.
template <int64_t NB_COLS> void weight_rows_of(int ith, int nth, int64_t ne01, int64_t & start, int64_t & end) {
    start = ith * ne01 / nth;
    end   = (ith + 1) * ne01 / nth;
    start = (start + NB_COLS - 1) / NB_COLS * NB_COLS;
    end   = (end + NB_COLS - 1) / NB_COLS * NB_COLS;
}

// One column of an expert's product: id i1 of column i2.
struct mmid_row_mapping {
    int32_t i1;
    int32_t i2;
};
static_assert(sizeof(mmid_row_mapping) == 8, "mapping size");

// Where the expert counts start in MUL_MAT_ID's work buffer: after the
// converted activations, at the next multiple of 8 bytes.
size_t mmid_counts_offset(const struct vexo_tensor * src1) {
    return VEXO_PAD(vexo_row_size(VEXO_TYPE_Q8_0, vexo_nelements(src1)), sizeof(int64_t));
}

size_t mmid_work_size(const struct vexo_tensor * op) {
    const int64_t n_as = op->src[0]->ne[2];
    const int64_t ne12 = op->src[1]->ne[2];
    return mmid_counts_offset(op->src[1]) + n_as * sizeof(int64_t) + n_as * ne12 * sizeof(mmid_row_mapping);
}

} // namespace

template <typename BLOC_TYPE, int64_t INTER_SIZE, int64_t NB_COLS>
bool tensor_traits<BLOC_TYPE, INTER_SIZE, NB_COLS>::work_size(int n_threads, const struct vexo_tensor * op,
                                                              size_t & size) {
    (void) n_threads;
    switch (op->op) {
        case VEXO_OP_MUL_MAT:
            size = vexo_row_size(VEXO_TYPE_Q8_0, vexo_nelements(op->src[1]));
            return true;
        case VEXO_OP_MUL_MAT_ID:
            size = mmid_work_size(op);
            return true;
        default:
            return false;
    }
}

template <typename BLOC_TYPE, int64_t INTER_SIZE, int64_t NB_COLS>
bool tensor_traits<BLOC_TYPE, INTER_SIZE, NB_COLS>::compute_forward(const struct vexo_compute_params * params,
                                                                    struct vexo_tensor * op) {
    switch (op->op) {
        case VEXO_OP_MUL_MAT:
            forward_mul_mat(params, op);
            return true;
        case VEXO_OP_MUL_MAT_ID:
            forward_mul_mat_id(params, op);
            return true;
        default:
            return false;
    }
}

template <typename BLOC_TYPE, int64_t INTER_SIZE, int64_t NB_COLS>
int tensor_traits<BLOC_TYPE, INTER_SIZE, NB_COLS>::repack(struct vexo_tensor * t, const void * data,
                                                          size_t data_size) {
    VEXO_LOG_DEBUG("%s: repack tensor %s with %s_%dx%d\n", "repack", t->name, vexo_type_name(t->type),
                   (int) NB_COLS, (int) INTER_SIZE);
    if (std::is_same<BLOC_TYPE, block_iq4_nl>::value) {
        return repack_iq4_nl_to_iq4_nl_4_bl(t, (int) INTER_SIZE, data, data_size);
    }
    if (NB_COLS == 8) {
        return repack_q4_0_to_q4_0_8_bl(t, (int) INTER_SIZE, data, data_size);
    }
    return repack_q4_0_to_q4_0_4_bl(t, (int) INTER_SIZE, data, data_size);
}

// The activations are converted to q8_0 by all threads (groups of four rows
// interleaved for gemm, the rest plain), then after one barrier each thread
// multiplies its own range of weight rows. Every activation matrix (ne12 x
// ne13 of them, against the one weight matrix) is handled the same way, its
// rows at their own strides.
template <typename BLOC_TYPE, int64_t INTER_SIZE, int64_t NB_COLS>
void tensor_traits<BLOC_TYPE, INTER_SIZE, NB_COLS>::forward_mul_mat(const struct vexo_compute_params * params,
                                                                    struct vexo_tensor * op) {
    const struct vexo_tensor * src0 = op->src[0];
    const struct vexo_tensor * src1 = op->src[1];
    struct vexo_tensor *       dst  = op;

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t  nb01 = src0->nb[1];
    const size_t  nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];
    const size_t  nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    const int ith = params->ith;
    const int nth = params->nth;

    VEXO_ASSERT(ne0 == ne01);
    VEXO_ASSERT(ne1 == ne11);
    VEXO_ASSERT(ne2 == ne12);
    VEXO_ASSERT(ne3 == ne13);
    VEXO_ASSERT(nb0 == sizeof(float));
    VEXO_ASSERT(nb0 <= nb1);
    VEXO_ASSERT(nb1 <= nb2);
    VEXO_ASSERT(nb2 <= nb3);
    VEXO_ASSERT(src1->type == VEXO_TYPE_F32);
    VEXO_ASSERT(vexo_n_dims(op->src[0]) == 2);
    // the conversion reads each row as consecutive floats; whole groups only
    VEXO_ASSERT(nb10 == sizeof(float));
    VEXO_ASSERT(ne10 == ne00);
    VEXO_ASSERT(ne01 % NB_COLS == 0);

    const size_t nbw1 = vexo_row_size(VEXO_TYPE_Q8_0, ne10);
    const size_t nbw2 = nbw1 * ne11;
    const size_t nbw3 = nbw2 * ne12;
    VEXO_ASSERT(params->wsize >= nbw3 * ne13);

    char * wdata = (char *) params->wdata;
    const int64_t ne11_4 = ne11 - ne11 % 4;

    for (int64_t i13 = 0; i13 < ne13; i13++) {
        for (int64_t i12 = 0; i12 < ne12; i12++) {
            const char * x    = (const char *) src1->data + i12 * nb12 + i13 * nb13;
            char *       work = wdata + i12 * nbw2 + i13 * nbw3;
            for (int64_t i11 = 4 * ith; i11 < ne11_4; i11 += 4 * nth) {
                const float * rows[4];
                for (int r = 0; r < 4; r++) {
                    rows[r] = (const float *) (x + (i11 + r) * nb11);
                }
                quantize_mat_q8_0_rows(rows, work + i11 * nbw1, ne10, INTER_SIZE);
            }
            for (int64_t i11 = ne11_4 + ith; i11 < ne11; i11 += nth) {
                quantize_row_q8_0_cpu((const float *) (x + i11 * nb11), work + i11 * nbw1, ne10);
            }
        }
    }

    vexo_barrier(params->threadpool);

    int64_t start, end;
    weight_rows_of<NB_COLS>(ith, nth, ne01, start, end);
    if (start >= end) {
        return;
    }

    const char * weights = (const char *) src0->data + start * nb01;
    for (int64_t i13 = 0; i13 < ne13; i13++) {
        for (int64_t i12 = 0; i12 < ne12; i12++) {
            char *       out  = (char *) dst->data + i12 * nb2 + i13 * nb3;
            const char * work = wdata + i12 * nbw2 + i13 * nbw3;
            if (ne11 > 3) {
                gemm<BLOC_TYPE, INTER_SIZE, NB_COLS>((int) ne00, (float *) out + start, nb1 / sizeof(float), weights,
                                                     work, (int) ne11_4, (int) (end - start));
            }
            for (int64_t r = ne11_4; r < ne11; r++) {
                gemv<BLOC_TYPE, INTER_SIZE, NB_COLS>((int) ne00, (float *) (out + r * nb1) + start, ne01, weights,
                                                     work + r * nbw1, 1, (int) (end - start));
            }
        }
    }
}

// Every activation row is converted plain; thread 0 then lists, per expert,
// the (id, column) pairs that name it, and after the barrier each thread runs
// its weight rows of every named expert over that expert's rows with gemv.
template <typename BLOC_TYPE, int64_t INTER_SIZE, int64_t NB_COLS>
void tensor_traits<BLOC_TYPE, INTER_SIZE, NB_COLS>::forward_mul_mat_id(const struct vexo_compute_params * params,
                                                                       struct vexo_tensor * op) {
    const struct vexo_tensor * src0 = op->src[0];
    const struct vexo_tensor * src1 = op->src[1];
    const struct vexo_tensor * ids  = op->src[2];
    struct vexo_tensor *       dst  = op;

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const size_t  nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2];
    const size_t  nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2];
    const size_t  nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    const int ith = params->ith;
    const int nth = params->nth;

    VEXO_ASSERT(nb00 == vexo_type_size(src0->type));
    VEXO_ASSERT(nb10 == vexo_type_size(src1->type));
    VEXO_ASSERT(nb0 == sizeof(float));
    VEXO_ASSERT(nb0 <= nb1);
    VEXO_ASSERT(nb1 <= nb2);
    VEXO_ASSERT(nb2 <= nb3);
    VEXO_ASSERT(ne03 == 1);
    VEXO_ASSERT(ne13 == 1);
    VEXO_ASSERT(dst->ne[3] == 1);
    VEXO_ASSERT(src1->type == VEXO_TYPE_F32);
    // the destination's columns are exactly the (id, column) pairs of ids
    VEXO_ASSERT(ids->type == VEXO_TYPE_I32);
    VEXO_ASSERT(ne10 == ne00);
    VEXO_ASSERT(dst->ne[0] == ne01);
    VEXO_ASSERT(dst->ne[1] == ids->ne[0]);
    VEXO_ASSERT(ids->ne[1] == ne12);
    VEXO_ASSERT(ne01 % NB_COLS == 0);
    VEXO_ASSERT(params->wsize >= mmid_work_size(op));

    const int64_t n_as  = src0->ne[2];
    const int64_t n_ids = ids->ne[0];

    const size_t nbw1 = vexo_row_size(VEXO_TYPE_Q8_0, ne10);
    const size_t nbw2 = nbw1 * ne11;

    char *             wdata             = (char *) params->wdata;
    int64_t *          matrix_row_counts = (int64_t *) (wdata + mmid_counts_offset(src1));
    mmid_row_mapping * matrix_rows       = (mmid_row_mapping *) (matrix_row_counts + n_as);

    for (int64_t i12 = 0; i12 < ne12; i12++) {
        for (int64_t i11 = ith; i11 < ne11; i11 += nth) {
            quantize_row_q8_0_cpu((const float *) ((const char *) src1->data + i11 * nb11 + i12 * nb12),
                                  wdata + i12 * nbw2 + i11 * nbw1, ne10);
        }
    }

    if (ith == 0) {
        memset(matrix_row_counts, 0, n_as * sizeof(int64_t));
        for (int64_t iid1 = 0; iid1 < ids->ne[1]; iid1++) {
            for (int64_t id = 0; id < n_ids; id++) {
                const int32_t i02 =
                    *(const int32_t *) ((const char *) ids->data + iid1 * ids->nb[1] + id * ids->nb[0]);
                VEXO_ASSERT(i02 >= 0 && i02 < n_as);
                // each expert's list has room for ne12 entries, one per column
                VEXO_ASSERT(matrix_row_counts[i02] < ne12);
                mmid_row_mapping & m = matrix_rows[i02 * ne12 + matrix_row_counts[i02]];
                m.i1 = (int32_t) id;
                m.i2 = (int32_t) iid1;
                matrix_row_counts[i02] += 1;
            }
        }
    }

    vexo_barrier(params->threadpool);

    int64_t start, end;
    weight_rows_of<NB_COLS>(ith, nth, ne01, start, end);
    if (start >= end) {
        return;
    }

    for (int64_t a = 0; a < n_as; a++) {
        const int64_t count = matrix_row_counts[a];
        if (count == 0) {
            continue;
        }
        const char * weights = (const char *) src0->data + a * nb02 + start * nb01;
        for (int64_t e = 0; e < count; e++) {
            const mmid_row_mapping m   = matrix_rows[a * ne12 + e];
            const int64_t          i11 = m.i1 % ne11;
            const int64_t          i12 = m.i2;
            gemv<BLOC_TYPE, INTER_SIZE, NB_COLS>((int) ne00, (float *) ((char *) dst->data + m.i1 * nb1 + i12 * nb2) + start,
                                                 ne01, weights, wdata + i11 * nbw1 + i12 * nbw2, 1,
                                                 (int) (end - start));
        }
    }
}

// The four layouts and their kernels.
template class tensor_traits<block_q4_0, 4, 4>;
template class tensor_traits<block_q4_0, 8, 4>;
template class tensor_traits<block_q4_0, 8, 8>;
template class tensor_traits<block_iq4_nl, 4, 4>;

#define VEXO_AARCH64_KERNELS(BLOC, B, N)                                                                  \
    template void gemv<BLOC, B, N>(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, \
                                   int nc);                                                               \
    template void gemm<BLOC, B, N>(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, \
                                   int nc);
VEXO_AARCH64_KERNELS(block_q4_0, 4, 4)
VEXO_AARCH64_KERNELS(block_q4_0, 8, 4)
VEXO_AARCH64_KERNELS(block_q4_0, 8, 8)
VEXO_AARCH64_KERNELS(block_iq4_nl, 4, 4)
#undef VEXO_AARCH64_KERNELS

tensor_traits<block_q4_0, 4, 4>   q4_0_4x4_q8_0;
tensor_traits<block_q4_0, 8, 4>   q4_0_4x8_q8_0;
tensor_traits<block_q4_0, 8, 8>   q4_0_8x8_q8_0;
tensor_traits<block_iq4_nl, 4, 4> iq4_nl_4x4_q8_0;

} // namespace aarch64
} // namespace cpu
} // namespace vexo
