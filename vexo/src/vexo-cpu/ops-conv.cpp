// Convolution and pooling on the CPU engine: the transposed convolutions in
// one and two dimensions (CONV_TRANSPOSE_1D/2D), the patch unfolding IM2COL
// and its gradient IM2COL_BACK, and average and maximum pooling (POOL_1D,
// POOL_2D) with the gradient of 2-D pooling (POOL_2D_BACK).
//
// No constructor makes these nodes; their parameter words are what the
// functions below read. The transposed convolutions first lay kernel and
// input out in the work buffer on worker 0 so that every output element is
// a sum of dot products over contiguous channel runs; the pooling operators
// run on worker 0 alone.
#include "ops-index.h"
#include "ops-util.h"

#include <float.h>
#include <stdint.h>
#include <string.h>

// ---- CONV_TRANSPOSE_1D ----------------------------------------------------------------

// Worker 0 permutes the kernel [K, Cout, Cin] to [Cout][K][Cin] and the input
// [L, Cin] to [L][Cin] in the work buffer (in the kernel's element type) and
// zeroes dst; after the barrier each worker adds, for its block of output
// rows, the kernel scaled by every input position into dst at stride s0.
// The variants have checked the types and the element strides.
template <typename T>
static void conv_transpose_1d(const struct vexo_compute_params * params, struct vexo_tensor * dst,
                              void (*vec_dot)(int, float *, size_t, const T *, size_t, const T *, size_t, int)) {
    const struct vexo_tensor * src0 = dst->src[0];
    const struct vexo_tensor * src1 = dst->src[1];

    const int64_t ne00 = src0->ne[0]; // K
    const int64_t ne01 = src0->ne[1]; // Cout
    const int64_t ne02 = src0->ne[2]; // Cin
    const int64_t ne10 = src1->ne[0]; // L
    const int64_t ne11 = src1->ne[1]; // Cin

    const int ith = params->ith;
    const int nth = params->nth;

    const int nk = (int) (ne00 * ne01 * ne02);

    const int32_t s0 = vexo_get_op_params_i32(dst, 0);

    // what the loops below index: a channel count shared by kernel and
    // input, a kernel block per output row, and packed rows long enough for
    // the last input position's copy of the kernel
    VEXO_ASSERT(ne11 == ne02);
    VEXO_ASSERT(dst->ne[1] <= ne01);
    VEXO_ASSERT(s0 > 0 && dst->nb[0] == sizeof(float));
    VEXO_ASSERT(ne10 == 0 || ne00 == 0 || (ne10 - 1) * s0 + ne00 <= dst->ne[0]);
    VEXO_ASSERT(params->wsize >= sizeof(T) * (size_t) (nk + ne10 * ne11));

    T * const kernel = (T *) params->wdata; // [Cout][K][Cin]
    T * const input  = kernel + nk;         // [L][Cin]

    if (ith == 0) {
        memset(params->wdata, 0, params->wsize);

        for (int64_t i02 = 0; i02 < ne02; i02++) {
            for (int64_t i01 = 0; i01 < ne01; i01++) {
                const T * const row = (const T *) vexo_row_ptr(src0, i01, i02);
                for (int64_t i00 = 0; i00 < ne00; i00++) {
                    kernel[i01 * ne00 * ne02 + i00 * ne02 + i02] = row[i00];
                }
            }
        }

        for (int64_t i11 = 0; i11 < ne11; i11++) {
            const float * const row = (const float *) vexo_row_ptr(src1, i11);
            for (int64_t i10 = 0; i10 < ne10; i10++) {
                input[i10 * ne11 + i11] = vexo_cpu_elem<T>::from_f32(row[i10]);
            }
        }

        // every row accumulates from zero
        memset(dst->data, 0, vexo_nbytes(dst));
    }
    vexo_barrier(params->threadpool);

    const struct vexo_row_block block = vexo_row_block_of(dst->ne[1], ith, nth);

    for (int64_t i1 = block.ir0; i1 < block.ir1; i1++) {
        float * const out = (float *) vexo_row_ptr(dst, i1);
        const T * const kb = kernel + i1 * ne02 * ne00;
        for (int64_t i10 = 0; i10 < ne10; i10++) {
            const int in_at = (int) (i10 * ne11);
            for (int64_t i00 = 0; i00 < ne00; i00++) {
                float v = 0;
                vec_dot((int) ne02, &v, 0, input + in_at, 0, kb + i00 * ne02, 0, 1);
                out[i10 * s0 + i00] += v;
            }
        }
    }
}

// The checks both variants make besides their kernel's element stride.
static void conv_transpose_1d_check(const struct vexo_tensor * dst) {
    const struct vexo_tensor * src1 = dst->src[1];
    const size_t nb10 = src1->nb[0];

    VEXO_ASSERT(src1->type == VEXO_TYPE_F32);
    VEXO_ASSERT(dst->type == VEXO_TYPE_F32);
    VEXO_ASSERT(nb10 == sizeof(float));
}

// A kernel of type T (f16 or f32), its elements packed, with its dot
// product.
template <typename T>
static void conv_transpose_1d_of(const struct vexo_compute_params * params, struct vexo_tensor * dst,
                                 void (*vec_dot)(int, float *, size_t, const T *, size_t, const T *, size_t, int)) {
    const size_t nb00 = dst->src[0]->nb[0];
    conv_transpose_1d_check(dst);
    VEXO_CPU_ASSERT_ELEM(nb00 == sizeof(T), "nb00 == %s", vexo_cpu_elem<T>::size_name);

    conv_transpose_1d<T>(params, dst, vec_dot);
}

VEXO_FORWARD(conv_transpose_1d) {
    switch (dst->src[0]->type) {
        case VEXO_TYPE_F16:
            conv_transpose_1d_of<vexo_fp16_t>(params, dst, vexo_vec_dot_f16);
            break;
        case VEXO_TYPE_F32:
            conv_transpose_1d_of<float>(params, dst, vexo_vec_dot_f32);
            break;
        default:
            VEXO_CPU_FATAL();
    }
}

// ---- CONV_TRANSPOSE_2D ----------------------------------------------------------------

// As the 1-D form with a half-precision kernel [Kw, Kh, Cout, Cin] laid out
// as [Cout][Kh][Kw][Cin] and the input [W, H, Cin] as [H][W][Cin] (converted
// to half); each worker takes a block of output channels.
VEXO_FORWARD(conv_transpose_2d) {
    const struct vexo_tensor * src0 = dst->src[0];
    const struct vexo_tensor * src1 = dst->src[1];

    const int64_t ne00 = src0->ne[0]; // Kw
    const int64_t ne01 = src0->ne[1]; // Kh
    const int64_t ne02 = src0->ne[2]; // Cout
    const int64_t ne03 = src0->ne[3]; // Cin
    const size_t  nb00 = src0->nb[0];

    const int64_t ne10 = src1->ne[0]; // W
    const int64_t ne11 = src1->ne[1]; // H
    const int64_t ne12 = src1->ne[2]; // Cin
    const size_t  nb10 = src1->nb[0];

    const int64_t ne0 = dst->ne[0];

    const int ith = params->ith;
    const int nth = params->nth;

    const int nk = (int) (ne00 * ne01 * ne02 * ne03);

    VEXO_ASSERT(src0->type == VEXO_TYPE_F16);
    VEXO_ASSERT(src1->type == VEXO_TYPE_F32);
    VEXO_ASSERT(dst->type == VEXO_TYPE_F32);
    VEXO_ASSERT(nb00 == sizeof(vexo_fp16_t));
    VEXO_ASSERT(nb10 == sizeof(float));

    const int32_t stride = vexo_get_op_params_i32(dst, 0);

    // what the loops below index: a channel count shared by kernel and
    // input, a kernel block per output channel, and planes large enough for
    // the last input pixel's copy of the kernel (rows packed)
    VEXO_ASSERT(ne12 == ne03);
    VEXO_ASSERT(dst->ne[2] <= ne02);
    VEXO_ASSERT(stride > 0 && dst->nb[0] == sizeof(float) && dst->nb[1] == ne0 * sizeof(float));
    VEXO_ASSERT(ne10 == 0 || ne00 == 0 || (ne10 - 1) * stride + ne00 <= ne0);
    VEXO_ASSERT(ne11 == 0 || ne01 == 0 || (ne11 - 1) * stride + ne01 <= dst->ne[1]);
    VEXO_ASSERT(params->wsize >= sizeof(vexo_fp16_t) * (size_t) (nk + ne10 * ne11 * ne12));

    vexo_fp16_t * const kernel = (vexo_fp16_t *) params->wdata; // [Cout][Kh][Kw][Cin]
    vexo_fp16_t * const input  = kernel + nk;                   // [H][W][Cin]

    if (ith == 0) {
        memset(params->wdata, 0, params->wsize);

        for (int64_t i03 = 0; i03 < ne03; i03++) {
            for (int64_t i02 = 0; i02 < ne02; i02++) {
                // the rows of a slice are packed
                const vexo_fp16_t * const slice = (const vexo_fp16_t *) vexo_row_ptr(src0, 0, i02, i03);
                for (int64_t i01 = 0; i01 < ne01; i01++) {
                    for (int64_t i00 = 0; i00 < ne00; i00++) {
                        kernel[i02 * ne01 * ne00 * ne03 + i01 * ne00 * ne03 + i00 * ne03 + i03] = slice[i01 * ne00 + i00];
                    }
                }
            }
        }

        for (int64_t i12 = 0; i12 < ne12; i12++) {
            for (int64_t i11 = 0; i11 < ne11; i11++) {
                const float * const row = (const float *) vexo_row_ptr(src1, i11, i12);
                for (int64_t i10 = 0; i10 < ne10; i10++) {
                    input[i11 * ne10 * ne12 + i10 * ne12 + i12] = VEXO_FP32_TO_FP16(row[i10]);
                }
            }
        }

        // every channel accumulates from zero
        memset(dst->data, 0, vexo_nbytes(dst));
    }
    vexo_barrier(params->threadpool);

    const struct vexo_row_block block = vexo_row_block_of(dst->ne[2], ith, nth);

    for (int64_t i2 = block.ir0; i2 < block.ir1; i2++) {
        float * const out = (float *) vexo_row_ptr(dst, 0, i2);
        const vexo_fp16_t * const kb = kernel + i2 * ne01 * ne00 * ne03;
        for (int64_t i11 = 0; i11 < ne11; i11++) {
            for (int64_t i10 = 0; i10 < ne10; i10++) {
                const vexo_fp16_t * const pixel = input + i11 * ne10 * ne12 + i10 * ne12;
                for (int64_t i01 = 0; i01 < ne01; i01++) {
                    for (int64_t i00 = 0; i00 < ne00; i00++) {
                        float v = 0;
                        vexo_vec_dot_f16((int) ne03, &v, 0, pixel, 0, kb + i01 * ne00 * ne03 + i00 * ne03, 0, 1);
                        out[(i11 * stride + i01) * ne0 + i10 * stride + i00] += v;
                    }
                }
            }
        }
    }
}

// ---- IM2COL, IM2COL_BACK --------------------------------------------------------------

// The geometry of an unfolding: the image [IW, IH, IC, N] (IH = 1 in 1-D),
// the kernel window KW x KH, the output grid OW x OH, the image's batch and
// channel strides, and the seven parameter words.
struct im2col_geometry {
    int32_t s0, s1, p0, p1, d0, d1;
    bool    is_2D;
    int64_t N, IC, IH, IW, KH, KW, OH, OW;
    int32_t ofs0; // bytes from one image of the batch to the next
    int32_t ofs1; // bytes from one channel to the next
};

// image: the tensor shaped [IW, IH, IC, N] (src1 of IM2COL, dst of
// IM2COL_BACK); cols: the packed [IC*KH*KW, OW, OH, N] one.
static struct im2col_geometry im2col_geometry_of(const struct vexo_tensor * node, const struct vexo_tensor * kernel,
                                                 const struct vexo_tensor * image, const struct vexo_tensor * cols) {
    struct im2col_geometry g;
    g.s0    = vexo_get_op_params_i32(node, 0);
    g.s1    = vexo_get_op_params_i32(node, 1);
    g.p0    = vexo_get_op_params_i32(node, 2);
    g.p1    = vexo_get_op_params_i32(node, 3);
    g.d0    = vexo_get_op_params_i32(node, 4);
    g.d1    = vexo_get_op_params_i32(node, 5);
    g.is_2D = vexo_get_op_params_i32(node, 6) == 1;

    g.N  = g.is_2D ? image->ne[3] : image->ne[2];
    g.IC = g.is_2D ? image->ne[2] : image->ne[1];
    g.IH = g.is_2D ? image->ne[1] : 1;
    g.IW = image->ne[0];

    g.KH = g.is_2D ? kernel->ne[1] : 1;
    g.KW = kernel->ne[0];

    g.OH = g.is_2D ? cols->ne[2] : 1;
    g.OW = cols->ne[1];

    g.ofs0 = (int32_t) (g.is_2D ? image->nb[3] : image->nb[2]);
    g.ofs1 = (int32_t) (g.is_2D ? image->nb[2] : image->nb[1]);

    // the packed columns hold one value per (image, output position, channel,
    // kernel position), and nothing else
    VEXO_ASSERT(vexo_is_contiguous(cols));
    VEXO_ASSERT(cols->ne[0] == g.IC * g.KH * g.KW);
    VEXO_ASSERT(vexo_nelements(cols) == g.N * g.OH * g.OW * cols->ne[0]);
    // a channel's rows are addressed as packed: they must not overlap
    VEXO_ASSERT(!g.is_2D || image->nb[1] >= image->ne[0] * sizeof(float));
    return g;
}

// Element ((in*OH + ioh)*OW + iow)*(IC*KH*KW) + iic*KH*KW + ikh*KW + ikw of
// dst is the image value under kernel position (ikw, ikh) of output position
// (iow, ioh), or 0 where that lies in the padding. Workers take channels ith,
// ith + nth, ...
template <typename T>
static void im2col(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0];
    const struct vexo_tensor * src1 = dst->src[1];

    const int ith = params->ith;
    const int nth = params->nth;

    const struct im2col_geometry g = im2col_geometry_of(dst, src0, src1, dst);

    const int64_t CHW = g.IC * g.KH * g.KW;

    T * const cols = (T *) dst->data;

    for (int64_t in = 0; in < g.N; in++) {
        for (int64_t ioh = 0; ioh < g.OH; ioh++) {
            for (int64_t iow = 0; iow < g.OW; iow++) {
                for (int64_t iic = ith; iic < g.IC; iic += nth) {
                    T * const column = cols + (in * g.OH * g.OW + ioh * g.OW + iow) * CHW;
                    // one image channel, its rows of IW floats packed
                    const float * const channel =
                        (const float *) ((const char *) src1->data + in * (int64_t) g.ofs0 + iic * (int64_t) g.ofs1);

                    for (int64_t ikh = 0; ikh < g.KH; ikh++) {
                        for (int64_t ikw = 0; ikw < g.KW; ikw++) {
                            const int64_t iiw = iow * g.s0 + ikw * g.d0 - g.p0;
                            const int64_t iih = ioh * g.s1 + ikh * g.d1 - g.p1;

                            T * const out = column + iic * (g.KH * g.KW) + ikh * g.KW + ikw;
                            if (iih < 0 || iih >= g.IH || iiw < 0 || iiw >= g.IW) {
                                *out = vexo_cpu_elem<T>::from_f32(0.0f);
                            } else {
                                *out = vexo_cpu_elem<T>::from_f32(channel[iih * g.IW + iiw]);
                            }
                        }
                    }
                }
            }
        }
    }
}

static void vexo_compute_forward_im2col_f32(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const struct vexo_tensor * src1 = dst->src[1];
    const size_t nb10 = src1->nb[0];

    VEXO_ASSERT(src1->type == VEXO_TYPE_F32);
    VEXO_ASSERT(nb10 == sizeof(float));
    im2col<float>(params, dst);
}

static void vexo_compute_forward_im2col_f16(const struct vexo_compute_params * params, struct vexo_tensor * dst) {
    const struct vexo_tensor * src0 = dst->src[0];
    const struct vexo_tensor * src1 = dst->src[1];

    const size_t nb00 = src0->nb[0];
    const size_t nb10 = src1->nb[0];

    VEXO_ASSERT(src0->type == VEXO_TYPE_F16);
    VEXO_ASSERT(src1->type == VEXO_TYPE_F32);
    VEXO_ASSERT(nb00 == sizeof(vexo_fp16_t));
    VEXO_ASSERT(nb10 == sizeof(float));
    im2col<vexo_fp16_t>(params, dst);
}

VEXO_FORWARD(im2col) {
    switch (dst->type) {
        case VEXO_TYPE_F16:
            vexo_compute_forward_im2col_f16(params, dst);
            break;
        case VEXO_TYPE_F32:
            vexo_compute_forward_im2col_f32(params, dst);
            break;
        default:
            VEXO_CPU_FATAL();
    }
}

// Each image element gathers the column values of every (output position,
// kernel position) pair that read it in IM2COL: positions that the stride
// does not reach, or that lie outside the output grid, add nothing.
VEXO_FORWARD(im2col_back_f32) {
    const struct vexo_tensor * src0 = dst->src[0]; // kernel, shape only
    const struct vexo_tensor * src1 = dst->src[1]; // gradient of the columns

    VEXO_ASSERT(src1->type == VEXO_TYPE_F32);
    VEXO_ASSERT(dst->type == VEXO_TYPE_F32);

    const size_t nb0 = dst->nb[0];
    VEXO_ASSERT(nb0 == sizeof(float));

    const int ith = params->ith;
    const int nth = params->nth;

    const struct im2col_geometry g = im2col_geometry_of(dst, src0, dst, src1);

    // the positions a stride reaches are found by division
    VEXO_ASSERT(g.s0 != 0);
    VEXO_ASSERT(!g.is_2D || g.s1 != 0);

    const int64_t CHW = g.IC * g.KH * g.KW;

    const float * const cols = (const float *) src1->data;

    for (int64_t in = 0; in < g.N; in++) {
        for (int64_t iic = ith; iic < g.IC; iic += nth) {
            float * const channel = (float *) ((char *) dst->data + in * (int64_t) g.ofs0 + iic * (int64_t) g.ofs1);
            for (int64_t iih = 0; iih < g.IH; iih++) {
                for (int64_t iiw = 0; iiw < g.IW; iiw++) {
                    float grad = 0.0f;
                    for (int64_t ikh = 0; ikh < g.KH; ikh++) {
                        for (int64_t ikw = 0; ikw < g.KW; ikw++) {
                            // iiw = iow*s0 + ikw*d0 - p0 solved for iow
                            const int64_t tmpw = iiw + g.p0 - ikw * g.d0;
                            if (tmpw % g.s0 != 0) {
                                continue;
                            }
                            const int64_t iow = tmpw / g.s0;

                            int64_t ioh = 0;
                            if (g.is_2D) {
                                const int64_t tmph = iih + g.p1 - ikh * g.d1;
                                if (tmph % g.s1 != 0) {
                                    continue;
                                }
                                ioh = tmph / g.s1;
                            }

                            if (iow < 0 || iow >= g.OW || ioh < 0 || ioh >= g.OH) {
                                continue;
                            }

                            const float * const column = cols + (in * g.OH * g.OW + ioh * g.OW + iow) * CHW;
                            grad += column[iic * (g.KH * g.KW) + ikh * g.KW + ikw];
                        }
                    }
                    channel[iih * g.IW + iiw] = grad;
                }
            }
        }
    }
}

// ---- POOL_1D, POOL_2D, POOL_2D_BACK ---------------------------------------------------

// Element j of a source row of F32 or F16 values.
static inline float pool_value(const char * row, enum vexo_type type, int64_t j) {
    return type == VEXO_TYPE_F32 ? ((const float *) row)[j] : VEXO_FP16_TO_FP32(((const vexo_fp16_t *) row)[j]);
}

// Only F32 and F16 sources have a meaning: any other type would be read as
// halves of the wrong width.
static void pool_check_type(enum vexo_type type) {
    if (type != VEXO_TYPE_F32 && type != VEXO_TYPE_F16) {
        VEXO_CPU_FATAL();
    }
}

// The starting value of a window, false for a kind without one (dst is then
// left as it was); COUNT is not computed.
static inline bool pool_start(int32_t op, float * res) {
    switch (op) {
        case VEXO_OP_POOL_AVG:   *res = 0.0f;     return true;
        case VEXO_OP_POOL_MAX:   *res = -FLT_MAX; return true;
        case VEXO_OP_POOL_COUNT: VEXO_CPU_FATAL();
        default:                 return false;
    }
}

// One value of a window into the running result: the sum for AVG; for MAX
// the value when it is greater, so a NaN never wins.
static inline void pool_take(int32_t op, float * res, float v) {
    if (op == VEXO_OP_POOL_AVG) {
        *res += v;
    } else if (v > *res) {
        *res = v;
    }
}

// Windows of k consecutive values, one window per output and no overlap (the
// stride equals the window and there is no padding). Source rows are walked
// by byte extent; output rows are packed.
static void vexo_compute_forward_pool_1d_sk_p0(const struct vexo_compute_params * params, const int32_t op,
                                               const int k, struct vexo_tensor * dst) {
    const struct vexo_tensor * src = dst->src[0];

    if (params->ith != 0) {
        return;
    }

    pool_check_type(src->type);

    const int64_t rs = dst->ne[0]; // outputs per row

    // every window lies in its row, and every row walked has an output row
    VEXO_ASSERT(rs * k <= src->ne[0]);
    VEXO_ASSERT(src->nb[1] > 0 && (vexo_nbytes(src) + src->nb[1] - 1) / src->nb[1] <= (size_t) vexo_nrows(dst));

    const char *       row     = (const char *) src->data;
    const char * const src_end = row + vexo_nbytes(src);
    float *            out     = (float *) dst->data;

    for (; row < src_end; row += src->nb[1], out += rs) {
        for (int64_t i = 0; i < rs; ++i) {
            float res;
            if (!pool_start(op, &res)) {
                return;
            }
            for (int64_t ki = 0; ki < k; ++ki) {
                pool_take(op, &res, pool_value(row, src->type, i * k + ki));
            }
            if (op == VEXO_OP_POOL_AVG) {
                res /= (float) k;
            }
            out[i] = res;
        }
    }
}

VEXO_FORWARD(pool_1d) {
    const int32_t * opts = (const int32_t *) dst->op_params;
    const int32_t op = opts[0]; // a vexo_op_pool, or any other value
    const int k0 = opts[1];
    const int s0 = opts[2];
    const int p0 = opts[3];

    // only windows that tile the row exactly
    VEXO_ASSERT(p0 == 0);
    VEXO_ASSERT(k0 == s0);

    vexo_compute_forward_pool_1d_sk_p0(params, op, k0, dst);
}

// The parameter words of POOL_2D and POOL_2D_BACK: the kind, the window
// k0 x k1, the strides and the padding.
struct pool_2d_params {
    int32_t op; // a vexo_op_pool, or any other value
    int k0, k1, s0, s1, p0, p1;
};

static struct pool_2d_params pool_2d_params_of(const struct vexo_tensor * dst) {
    const int32_t * opts = (const int32_t *) dst->op_params;
    struct pool_2d_params pp;
    pp.op = opts[0];
    pp.k0 = opts[1];
    pp.k1 = opts[2];
    pp.s0 = opts[3];
    pp.s1 = opts[4];
    pp.p0 = opts[5];
    pp.p1 = opts[6];
    return pp;
}

// Windows of k0 x k1 values at strides s0, s1 over a grid shifted by p0, p1;
// positions outside the source count as zeros in the average (which divides
// by the full window) and are left out of the maximum. Source planes are
// walked by byte extent; output planes are packed.
VEXO_FORWARD(pool_2d) {
    const struct vexo_tensor * src = dst->src[0];

    if (params->ith != 0) {
        return;
    }

    pool_check_type(src->type);

    const struct pool_2d_params pp = pool_2d_params_of(dst);
    const int32_t op = pp.op;
    const int k0 = pp.k0, k1 = pp.k1, s0 = pp.s0, s1 = pp.s1, p0 = pp.p0, p1 = pp.p1;

    const int64_t px = dst->ne[0];
    const int64_t py = dst->ne[1];

    // every plane walked has a packed output plane
    VEXO_ASSERT(vexo_is_contiguous(dst));
    VEXO_ASSERT(src->nb[2] > 0 &&
                (vexo_nbytes(src) + src->nb[2] - 1) / src->nb[2] <= (size_t) (dst->ne[2] * dst->ne[3]));

    const char *       plane   = (const char *) src->data;
    const char * const src_end = plane + vexo_nbytes(src);
    float *            out     = (float *) dst->data;

    for (; plane < src_end; plane += src->nb[2], out += px * py) {
        for (int64_t oy = 0; oy < py; ++oy) {
            for (int64_t ox = 0; ox < px; ++ox) {
                float res;
                if (!pool_start(op, &res)) {
                    return;
                }

                const int64_t ix = ox * s0 - p0;
                const int64_t iy = oy * s1 - p1;

                for (int64_t ky = 0; ky < k1; ++ky) {
                    const int64_t y = iy + ky;
                    if (y < 0 || y >= src->ne[1]) {
                        continue;
                    }
                    const char * const row = plane + src->nb[1] * y;
                    for (int64_t kx = 0; kx < k0; ++kx) {
                        const int64_t j = ix + kx;
                        if (j >= 0 && j < src->ne[0]) {
                            pool_take(op, &res, pool_value(row, src->type, j));
                        }
                    }
                }
                if (op == VEXO_OP_POOL_AVG) {
                    res /= (float) (k0 * k1);
                }
                out[oy * px + ox] = res;
            }
        }
    }
}

// Adds v to the F32 or F16 element j of a row of dst; a half is widened,
// summed in float and rounded back.
static inline void pool_add(char * row, bool is_f32, int64_t j, float v) {
    if (is_f32) {
        float * const f = (float *) row + j;
        *f = *f + v;
    } else {
        vexo_fp16_t * const h = (vexo_fp16_t *) row + j;
        *h = VEXO_FP32_TO_FP16(VEXO_FP16_TO_FP32(*h) + v);
    }
}

// dst (the input gradient, F32 or F16) starts at zero; each gradient value
// goes to the first greatest input of its window (MAX) or is spread evenly
// over the window's positions inside the input (AVG). The pooling's input is
// read with dst's sizes, strides and type.
VEXO_FORWARD(pool_2d_back) {
    const struct vexo_tensor * dy = dst->src[0]; // gradient of the pooled output, packed planes
    const struct vexo_tensor * x  = dst->src[1]; // the pooling's input

    if (params->ith != 0) {
        return;
    }
    VEXO_ASSERT(params->ith == 0);

    pool_check_type(dst->type);

    const struct pool_2d_params pp = pool_2d_params_of(dst);
    const int32_t op = pp.op;
    const int k0 = pp.k0, k1 = pp.k1, s0 = pp.s0, s1 = pp.s1, p0 = pp.p0, p1 = pp.p1;

    const int64_t px = dy->ne[0];
    const int64_t py = dy->ne[1];
    const int64_t pa = px * py;

    const bool is_f32 = dst->type == VEXO_TYPE_F32;

    // every plane of dst walked has its plane of gradient values, and the
    // input holds at least what dst's layout reaches
    VEXO_ASSERT(dy->type == VEXO_TYPE_F32 && vexo_is_contiguous(dy));
    VEXO_ASSERT(vexo_nbytes(x) >= vexo_nbytes(dst));
    VEXO_ASSERT(dst->nb[2] > 0 && (vexo_nbytes(dst) + dst->nb[2] - 1) / dst->nb[2] * pa <= (size_t) vexo_nelements(dy));

    memset(dst->data, 0, vexo_nbytes(dst));

    char *             plane     = (char *) dst->data;
    const char *       in_plane  = (const char *) x->data;
    const float *      dy_plane  = (const float *) dy->data;
    const char * const plane_end = plane + vexo_nbytes(dst);

    for (; plane < plane_end; plane += dst->nb[2], in_plane += dst->nb[2], dy_plane += pa) {
        for (int64_t oy = 0; oy < py; ++oy) {
            for (int64_t ox = 0; ox < px; ++ox) {
                const float g = dy_plane[oy * px + ox];

                const int64_t ix = ox * s0 - p0;
                const int64_t iy = oy * s1 - p1;

                if (op == VEXO_OP_POOL_MAX) {
                    // window rows in order, and within a row columns in order
                    float   best    = -FLT_MAX;
                    int64_t best_x  = -1;
                    int64_t best_y  = -1;
                    for (int64_t ky = 0; ky < k1; ++ky) {
                        const int64_t y = iy + ky;
                        if (y < 0 || y >= dst->ne[1]) {
                            continue;
                        }
                        const char * const in_row = in_plane + dst->nb[1] * y;
                        for (int64_t kx = 0; kx < k0; ++kx) {
                            const int64_t j = ix + kx;
                            if (j < 0 || j >= dst->ne[0]) {
                                continue;
                            }
                            const float v = pool_value(in_row, dst->type, j);
                            // strictly greater: the first of equal maxima keeps it
                            if (v > best) {
                                best   = v;
                                best_x = j;
                                best_y = y;
                            }
                        }
                    }
                    if (best_x >= 0) {
                        pool_add(plane + dst->nb[1] * best_y, is_f32, best_x, g);
                    }
                } else if (op == VEXO_OP_POOL_AVG) {
                    const float share = g / (float) (k0 * k1);
                    for (int64_t ky = 0; ky < k1; ++ky) {
                        const int64_t y = iy + ky;
                        if (y < 0 || y >= dst->ne[1]) {
                            continue;
                        }
                        char * const row = plane + dst->nb[1] * y;
                        for (int64_t kx = 0; kx < k0; ++kx) {
                            const int64_t j = ix + kx;
                            if (j >= 0 && j < dst->ne[0]) {
                                pool_add(row, is_f32, j, share);
                            }
                        }
                    }
                } else {
                    VEXO_ASSERT(false);
                }
            }
        }
    }
}
