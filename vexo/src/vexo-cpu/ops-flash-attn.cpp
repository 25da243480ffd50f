// Flash attention on the CPU: FLASH_ATTN_EXT, softmax(scale*Q*K^T +
// slope*mask)*V one query row at a time with an online soft-max, K and V read
// in their storage type; and FLASH_ATTN_BACK, the gradient of a plain
// (optionally causal) attention with respect to Q, K and V.
#include "ops-index.h"
#include "ops-util.h"
#include "vec-exp.h"
#include "vec-ops.h"
#include "vec.h"

#include <math.h>
#include <string.h>

// ---- FLASH_ATTN_EXT -----------------------------------------------------------------

static void vexo_compute_forward_flash_attn_ext_f16(const struct vexo_compute_params * params,
                                                    const struct vexo_tensor * q, const struct vexo_tensor * k,
                                                    const struct vexo_tensor * v, const struct vexo_tensor * mask,
                                                    struct vexo_tensor * dst) {
    const int64_t neq0 = q->ne[0];
    const int64_t neq1 = q->ne[1];
    const int64_t neq2 = q->ne[2];
    const int64_t neq3 = q->ne[3];
    const int64_t nek0 = k->ne[0];
    const int64_t nek1 = k->ne[1];
    const int64_t nek2 = k->ne[2];
    const int64_t nek3 = k->ne[3];
    const int64_t nev0 = v->ne[0];
    const int64_t nev2 = v->ne[2];
    const int64_t nev3 = v->ne[3];
    const int64_t ne0  = dst->ne[0];
    const int64_t ne2  = dst->ne[2];

    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    const int ith = params->ith;
    const int nth = params->nth;

    const int64_t D = neq0;
    const int64_t N = neq1;

    VEXO_ASSERT(ne0 == D);
    VEXO_ASSERT(ne2 == N);

    const size_t nbq0 = q->nb[0];
    const size_t nbk0 = k->nb[0];
    const size_t nbv0 = v->nb[0];

    VEXO_ASSERT(nbq0 == vexo_type_size(q->type));
    VEXO_ASSERT(nbk0 == vexo_type_size(k->type));
    VEXO_ASSERT(nbv0 == vexo_type_size(v->type));

    VEXO_ASSERT(nek0 == D);
    VEXO_ASSERT(nev0 == D);

    VEXO_ASSERT(nb0 == sizeof(float));
    VEXO_ASSERT(nb0 <= nb1);
    VEXO_ASSERT(nb1 <= nb2);
    VEXO_ASSERT(nb2 <= nb3);

    // grouped-query broadcast of K and V over query heads and sequences
    const int64_t rk2 = neq2 / nek2;
    const int64_t rk3 = neq3 / nek3;
    const int64_t rv2 = neq2 / nev2;
    const int64_t rv3 = neq3 / nev3;

    // query rows numbered iq1 + N*(iq2 + H*iq3), in contiguous blocks
    const struct vexo_row_block block = vexo_row_block_of(neq1 * neq2 * neq3, ith, nth);

    float       scale         = vexo_get_op_params_f32(dst, 0);
    const float max_bias      = vexo_get_op_params_f32(dst, 1);
    const float logit_softcap = vexo_get_op_params_f32(dst, 2);

    if (logit_softcap != 0.0f) {
        // multiplied back by logit_softcap after the tanh
        scale /= logit_softcap;
    }

    const struct vexo_alibi alibi = vexo_alibi_init((uint32_t) neq2, max_bias);

    const enum vexo_type    k_vec_dot_type = vexo_get_type_traits_cpu(k->type)->vec_dot_type;
    const vexo_from_float_t q_to_vec_dot   = vexo_get_type_traits_cpu(k_vec_dot_type)->from_float;
    const vexo_vec_dot_t    kq_vec_dot     = vexo_get_type_traits_cpu(k->type)->vec_dot;
    const vexo_to_float_t   v_to_float     = vexo_get_type_traits(v->type)->to_float;

    VEXO_ASSERT(q_to_vec_dot && "fattn: unsupported K-type");
    // a K type whose pairing type converts but that has no dot kernel of its
    // own would otherwise be called through NULL
    VEXO_ASSERT(kq_vec_dot && "fattn: unsupported K-type");
    VEXO_ASSERT(v_to_float && "fattn: unsupported V-type");

    const bool v_is_f16 = v->type == VEXO_TYPE_F16;

    // the worker's area: VKQ32, then V32 or VKQ16, then Q_q, D floats each
    float *       VKQ32 = (float *) params->wdata + ith * (3 * D + CACHE_LINE_SIZE_F32);
    float *       V32   = VKQ32 + 1 * D;
    vexo_fp16_t * VKQ16 = (vexo_fp16_t *) (VKQ32 + 1 * D);
    void *        Q_q   = VKQ32 + 2 * D;

    for (int64_t ir = block.ir0; ir < block.ir1; ++ir) {
        const vexo_row_index iq = vexo_row_index_of(ir, neq1, neq2);
        const int64_t iq1 = iq.i1;
        const int64_t iq2 = iq.i2;
        const int64_t iq3 = iq.i3;

        const float slope = vexo_alibi_slope(&alibi, (uint32_t) iq2);

        float S = 0.0f;       // running sum of the weights
        float M = -INFINITY;  // running maximum of the scores

        if (v_is_f16) {
            memset(VKQ16, 0, D * sizeof(vexo_fp16_t));
        } else {
            memset(VKQ32, 0, D * sizeof(float));
        }

        const vexo_fp16_t * mp =
            mask ? (const vexo_fp16_t *) vexo_row_ptr(mask, iq1) : NULL;

        const int64_t ik3 = iq3 / rk3;
        const int64_t ik2 = iq2 / rk2;
        const int64_t iv3 = iq3 / rv3;
        const int64_t iv2 = iq2 / rv2;

        const float * pq = (const float *) vexo_row_ptr(q, iq1, iq2, iq3);
        q_to_vec_dot(pq, Q_q, D);

        for (int64_t ic = 0; ic < nek1; ++ic) {
            const float mv = mp ? slope * VEXO_FP16_TO_FP32(mp[ic]) : 0.0f;
            if (mv == -INFINITY) {
                // a masked key costs nothing: no dot product, no update
                continue;
            }

            float s;
            const char * k_data = vexo_row_ptr(k, ic, ik2, ik3);
            kq_vec_dot((int) D, &s, 0, k_data, 0, Q_q, 0, 1);

            s = s * scale;
            if (logit_softcap != 0.0f) {
                s = logit_softcap * tanhf(s);
            }
            s += mv;

            const float Mold = M;

            float ms = 1.0f; // rescale of the sums so far
            float vs = 1.0f; // weight of this key

            const char * v_data = vexo_row_ptr(v, ic, iv2, iv3);

            if (v_is_f16) {
                if (s > M) {
                    M  = s;
                    ms = expf(Mold - M);
                    vexo_vec_scale_f16((int) D, VKQ16, ms);
                } else {
                    vs = expf(s - M);
                }
                // the running sum stays in half precision, rounded after
                // every key
                vexo_vec_mad_f16((int) D, VKQ16, (const vexo_fp16_t *) v_data, vs);
            } else {
                if (s > M) {
                    M  = s;
                    ms = expf(Mold - M);
                    vexo_vec_scale_f32((int) D, VKQ32, ms);
                } else {
                    vs = expf(s - M);
                }
                v_to_float(v_data, V32, D);
                vexo_vec_mad_f32(D, VKQ32, V32, vs);
            }

            S = S * ms + vs;
        }

        if (v_is_f16) {
            for (int64_t d = 0; d < D; ++d) {
                VKQ32[d] = VEXO_FP16_TO_FP32(VKQ16[d]);
            }
        }

        // with every key masked S is 0 and the row becomes NaN (0*inf)
        const float S_inv = 1.0f / S;
        vexo_vec_scale_f32((int) D, VKQ32, S_inv);

        // the result is stored head-major within each token: [D, H, N, B]
        memcpy((char *) dst->data + ((iq3 * N + iq1) * neq2 + iq2) * nb1, VKQ32, nb1);
    }
}

VEXO_FORWARD(flash_attn_ext) {
    const struct vexo_tensor * q = dst->src[0];

    switch (vexo_get_op_params_i32(dst, 3)) {
        case VEXO_PREC_DEFAULT:
        case VEXO_PREC_F32:
            break;
        default:
            VEXO_CPU_FATAL();
    }

    // the query rows are read as floats
    if (q->type != VEXO_TYPE_F32) {
        VEXO_CPU_FATAL();
    }

    vexo_compute_forward_flash_attn_ext_f16(params, q, dst->src[1], dst->src[2], dst->src[3], dst);
}

// ---- FLASH_ATTN_BACK ----------------------------------------------------------------

static void vexo_compute_forward_flash_attn_back_f32(const struct vexo_compute_params * params, const bool masked,
                                                     struct vexo_tensor * dst) {
    const struct vexo_tensor * q = dst->src[0];
    const struct vexo_tensor * k = dst->src[1];
    const struct vexo_tensor * v = dst->src[2];
    const struct vexo_tensor * d = dst->src[3];

    const int64_t neq0 = q->ne[0];
    const int64_t neq1 = q->ne[1];
    const int64_t neq2 = q->ne[2];
    const int64_t nek0 = k->ne[0];
    const int64_t nek1 = k->ne[1];
    const int64_t nek2 = k->ne[2];
    const int64_t nek3 = k->ne[3];
    const int64_t nev1 = v->ne[1];
    const int64_t ned0 = d->ne[0];
    const int64_t ned1 = d->ne[1];

    const int ith = params->ith;
    const int nth = params->nth;

    const int64_t D = neq0;
    const int64_t N = neq1;
    const int64_t M = nek1;
    const int64_t P = nek1 - N;

    VEXO_ASSERT(P >= 0);

    const size_t nbq0 = q->nb[0];
    const size_t nbk0 = k->nb[0];
    const size_t nbv0 = v->nb[0];

    VEXO_ASSERT(nbq0 == sizeof(float));
    VEXO_ASSERT(nbk0 == sizeof(float));
    VEXO_ASSERT(nbv0 == sizeof(float));

    VEXO_ASSERT(nek0 == D);
    VEXO_ASSERT(nev1 == D);
    VEXO_ASSERT(ned0 == D);
    VEXO_ASSERT(ned1 == N);

    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    VEXO_ASSERT(nb0 == sizeof(float));
    VEXO_ASSERT(nb0 <= nb1);
    VEXO_ASSERT(nb1 <= nb2);
    VEXO_ASSERT(nb2 <= nb3);

    const enum vexo_type result_type = dst->type;
    VEXO_ASSERT(vexo_blck_size(result_type) == 1);
    const size_t tsize = vexo_type_size(result_type);

    if (ith == 0) {
        memset(dst->data, 0, sizeof(float) * dst->ne[0] * dst->ne[1] * dst->ne[2] * dst->ne[3]);
    }
    // the zero fill must be complete before any worker accumulates
    vexo_barrier(params->threadpool);

    // grad_q, grad_k and grad_v one after another, each on a 16-byte boundary
    const size_t offs_q = 0;
    const size_t offs_k = offs_q + VEXO_PAD(vexo_nelements(q) * tsize, 16);
    const size_t offs_v = offs_k + VEXO_PAD(vexo_nelements(k) * tsize, 16);

    char * grad_q = (char *) dst->data;
    char * grad_k = (char *) dst->data + offs_k;
    char * grad_v = (char *) dst->data + offs_v;

    // packed layouts of the three gradients; the third dimension counts the
    // query heads in all three
    const size_t nbgq1 = sizeof(float) * D;
    const size_t nbgq2 = nbgq1 * N;
    const size_t nbgq3 = nbgq2 * neq2;
    const size_t nbgk1 = nbgq1;
    const size_t nbgk2 = nbgk1 * M;
    const size_t nbgk3 = nbgk2 * neq2;
    const size_t nbgv1 = sizeof(float) * M;
    const size_t nbgv2 = nbgv1 * D;
    const size_t nbgv3 = nbgv2 * neq2;

    const int64_t Mup  = VEXO_PAD(M, 4);
    const int64_t mxDM = D > Mup ? D : Mup;

    const float scale = 1.0f / sqrtf((float) D);

    const int64_t nrep = neq2 / nek2;

    // key planes (ik2, ik3), in contiguous blocks
    const struct vexo_row_block block = vexo_row_block_of(nek2 * nek3, ith, nth);

    float * S  = (float *) params->wdata + ith * 2 * (mxDM + CACHE_LINE_SIZE_F32);
    float * SM = S + (mxDM + CACHE_LINE_SIZE_F32);

    for (int64_t ir = block.ir0; ir < block.ir1; ++ir) {
        const int64_t ik3 = ir / nek2;
        const int64_t ik2 = ir - ik3 * nek2;
        const int64_t iq3 = ik3;
        const int64_t iv3 = ik3;
        const int64_t iv2 = ik2;

        for (int64_t irep = 0; irep < nrep; ++irep) {
            const int64_t iq2 = ik2 + irep * nek2;
            for (int64_t iq1 = 0; iq1 < N; ++iq1) {
                const float * qrow = (const float *) vexo_row_ptr(q, iq1, iq2, iq3);
                const float * drow = (const float *) vexo_row_ptr(d, iq1, iq2, iq3);

                for (int64_t i = M; i < Mup; ++i) {
                    S[i] = -INFINITY;
                }

                // causal: query iq1 sees the P past keys and keys up to its own
                const int64_t masked_begin = masked ? (P + iq1 + 1) : M;

                for (int64_t ic = 0; ic < masked_begin; ++ic) {
                    const float * krow = (const float *) vexo_row_ptr(k, ic, ik2, ik3);
                    vexo_vec_dot_f32((int) D, S + ic, 0, krow, 0, qrow, 0, 1);
                }
                vexo_vec_scale_f32((int) masked_begin, S, scale);
                for (int64_t i = masked_begin; i < M; i++) {
                    S[i] = -INFINITY;
                }

                // SM = softmax(S)
                {
                    float max = -INFINITY;
                    vexo_vec_max_f32((int) masked_begin, &max, S);
                    const vexo_float sum = vexo_cpu_soft_max_f32((int) Mup, SM, S, max);
                    vexo_vec_scale_f32((int) masked_begin, SM, (float) (1.0 / sum));
                }

                // S = d(loss)/d(SM): the V rows weighted by the output gradient
                vexo_vec_set_f32((int) masked_begin, S, 0.0f);
                for (int64_t ic = 0; ic < D; ++ic) {
                    const float * vrow = (const float *) vexo_row_ptr(v, ic, iv2, iv3);
                    vexo_vec_mad_f32(masked_begin, S, vrow, drow[ic]);
                }

                // back through the soft-max: SM*(S - dot(SM, S)), then the scale
                {
                    float dot_SM_gradSM = 0.0f;
                    vexo_vec_dot_f32((int) masked_begin, &dot_SM_gradSM, 0, SM, 0, S, 0, 1);
                    vexo_vec_acc1_f32((int) M, S, -dot_SM_gradSM);
                    vexo_vec_mul_f32((int) masked_begin, S, S, SM);
                    vexo_vec_scale_f32((int) masked_begin, S, scale);
                }

                float * gq = (float *) (grad_q + (iq1 * nbgq1 + iq2 * nbgq2 + iq3 * nbgq3));
                for (int64_t ic = 0; ic < masked_begin; ++ic) {
                    const float * krow = (const float *) vexo_row_ptr(k, ic, ik2, ik3);
                    vexo_vec_mad_f32(D, gq, krow, S[ic]);
                }

                for (int64_t ic = 0; ic < masked_begin; ++ic) {
                    float * gk = (float *) (grad_k + (ic * nbgk1 + ik2 * nbgk2 + ik3 * nbgk3));
                    vexo_vec_mad_f32(D, gk, qrow, S[ic]);
                }

                for (int64_t ic = 0; ic < D; ++ic) {
                    float * gv = (float *) (grad_v + (ic * nbgv1 + iv2 * nbgv2 + iv3 * nbgv3));
                    vexo_vec_mad_f32(masked_begin, gv, SM, drow[ic]);
                }
            }
        }
    }
}

VEXO_FORWARD(flash_attn_back) {
    const struct vexo_tensor * q = dst->src[0];

    const int32_t t = vexo_get_op_params_i32(dst, 0);
    VEXO_ASSERT(t == 0 || t == 1);
    const bool masked = t != 0;

    switch (q->type) {
        case VEXO_TYPE_F32:
            vexo_compute_forward_flash_attn_back_f32(params, masked, dst);
            break;
        default:
            VEXO_CPU_FATAL();
    }
}
