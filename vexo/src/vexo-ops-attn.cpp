// Operator constructors of the attention path (soft-max with mask and ALiBi
// bias, flash attention, argsort and top-k), of rotary position embedding with
// its YaRN correction range, and of the state-space and recurrent operators of
// Mamba- and RWKV-style layers. Like those of vexo-ops.cpp they only check
// their operands and record the operation for the CPU backend.
#include "vexo-impl.h"

#include <algorithm>
#include <math.h>
#include <string.h>

// ---- soft-max ---------------------------------------------------------------

struct vexo_tensor * vexo_soft_max_impl(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * mask,
                                        float scale, float max_bias, bool inplace) {
    VEXO_ASSERT(vexo_is_contiguous(a));

    if (mask != NULL) {
        VEXO_ASSERT(mask->type == VEXO_TYPE_F16 || mask->type == VEXO_TYPE_F32);
        VEXO_ASSERT(vexo_is_contiguous(mask));
        VEXO_ASSERT(vexo_is_matrix(mask));
        VEXO_ASSERT(mask->ne[0] == a->ne[0]);
        // a mask padded to more rows than a has is fine: the kernel reads the first ones
        VEXO_ASSERT(mask->ne[1] >= a->ne[1]);
    }

    // the ALiBi bias is added to the mask, so it needs one
    if (max_bias > 0.0f) {
        VEXO_ASSERT(mask);
    }

    struct vexo_tensor * result = inplace ? vexo_view_tensor(ctx, a) : vexo_dup_tensor(ctx, a);

    vexo_set_op_params_f32(result, 0, scale);
    vexo_set_op_params_f32(result, 1, max_bias);

    result->op     = VEXO_OP_SOFT_MAX;
    result->src[0] = a;
    result->src[1] = mask;

    return result;
}

struct vexo_tensor * vexo_soft_max(struct vexo_context * ctx, struct vexo_tensor * a) {
    return vexo_soft_max_impl(ctx, a, NULL, 1.0f, 0.0f, false);
}

struct vexo_tensor * vexo_soft_max_ext(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * mask,
                                       float scale, float max_bias) {
    return vexo_soft_max_impl(ctx, a, mask, scale, max_bias, false);
}

// ---- rotary position embedding ----------------------------------------------

// Plain rope takes one position per token; multi-section rope (sections not
// NULL) takes four and records the four section sizes in words 11 to 14.
static struct vexo_tensor * vexo_rope_build(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b,
                                            struct vexo_tensor * c, int n_dims, const int * sections, int mode,
                                            int n_ctx_orig, float freq_base, float freq_scale, float ext_factor,
                                            float attn_factor, float beta_fast, float beta_slow, bool inplace) {
    VEXO_ASSERT((mode & 1) == 0 && "mode & 1 == 1 is no longer supported");

    VEXO_ASSERT(vexo_is_vector(b));
    VEXO_ASSERT(b->type == VEXO_TYPE_I32);
    if (sections == NULL) {
        VEXO_ASSERT(a->ne[2] == b->ne[0]);
    } else {
        VEXO_ASSERT(a->ne[2] * 4 == b->ne[0]);
    }

    if (c != NULL) {
        VEXO_ASSERT(c->type == VEXO_TYPE_F32);
        VEXO_ASSERT(c->ne[0] >= n_dims / 2);
    }

    struct vexo_tensor * result = inplace ? vexo_view_tensor(ctx, a) : vexo_dup_tensor(ctx, a);

    // word 0 and word 3 stay 0
    vexo_set_op_params_i32(result, 1, n_dims);
    vexo_set_op_params_i32(result, 2, mode);
    vexo_set_op_params_i32(result, 4, n_ctx_orig);

    const float fparams[] = { freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow };
    for (uint32_t i = 0; i < sizeof(fparams) / sizeof(fparams[0]); ++i) {
        vexo_set_op_params_f32(result, 5 + i, fparams[i]);
    }

    if (sections != NULL) {
        for (uint32_t i = 0; i < 4; ++i) {
            vexo_set_op_params_i32(result, 11 + i, sections[i]);
        }
    }

    result->op     = VEXO_OP_ROPE;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = c;

    return result;
}

struct vexo_tensor * vexo_rope_impl(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b,
                                    struct vexo_tensor * c, int n_dims, int mode, int n_ctx_orig, float freq_base,
                                    float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                    float beta_slow, bool inplace) {
    return vexo_rope_build(ctx, a, b, c, n_dims, NULL, mode, n_ctx_orig, freq_base, freq_scale, ext_factor,
                           attn_factor, beta_fast, beta_slow, inplace);
}

struct vexo_tensor * vexo_rope_ext(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b,
                                   struct vexo_tensor * c, int n_dims, int mode, int n_ctx_orig, float freq_base,
                                   float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                   float beta_slow) {
    return vexo_rope_impl(ctx, a, b, c, n_dims, mode, n_ctx_orig, freq_base, freq_scale, ext_factor, attn_factor,
                          beta_fast, beta_slow, false);
}

struct vexo_tensor * vexo_rope_ext_inplace(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b,
                                           struct vexo_tensor * c, int n_dims, int mode, int n_ctx_orig,
                                           float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                           float beta_fast, float beta_slow) {
    return vexo_rope_impl(ctx, a, b, c, n_dims, mode, n_ctx_orig, freq_base, freq_scale, ext_factor, attn_factor,
                          beta_fast, beta_slow, true);
}

struct vexo_tensor * vexo_rope_multi(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b,
                                     struct vexo_tensor * c, int n_dims, int sections[4], int mode, int n_ctx_orig,
                                     float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                     float beta_fast, float beta_slow) {
    return vexo_rope_build(ctx, a, b, c, n_dims, sections, mode, n_ctx_orig, freq_base, freq_scale, ext_factor,
                           attn_factor, beta_fast, beta_slow, false);
}

// The rotary dimension at which a wavelength fits n_rot times into the
// original context. The kernels depend on this being single precision.
static float vexo_rope_yarn_corr_dim(int n_dims, int n_ctx_orig, float n_rot, float base) {
    const float pi = 3.14159265358979323846f;
    return n_dims * logf((float) n_ctx_orig / (n_rot * 2 * pi)) / (2 * logf(base));
}

void vexo_rope_yarn_corr_dims(int n_dims, int n_ctx_orig, float freq_base, float beta_fast, float beta_slow,
                              float dims[2]) {
    const float start = floorf(vexo_rope_yarn_corr_dim(n_dims, n_ctx_orig, beta_fast, freq_base));
    const float end   = ceilf(vexo_rope_yarn_corr_dim(n_dims, n_ctx_orig, beta_slow, freq_base));
    dims[0] = std::max(0.0f, start);
    dims[1] = std::min((float) (n_dims - 1), end);
}

// ---- argsort and top-k ------------------------------------------------------

struct vexo_tensor * vexo_argsort(struct vexo_context * ctx, struct vexo_tensor * a, enum vexo_sort_order order) {
    // the indices are stored as I32
    VEXO_ASSERT(a->ne[0] <= INT32_MAX);

    struct vexo_tensor * result = vexo_new_tensor(ctx, VEXO_TYPE_I32, VEXO_MAX_DIMS, a->ne);

    vexo_set_op_params_i32(result, 0, (int32_t) order);

    result->op     = VEXO_OP_ARGSORT;
    result->src[0] = a;

    return result;
}

struct vexo_tensor * vexo_top_k(struct vexo_context * ctx, struct vexo_tensor * a, int k) {
    VEXO_ASSERT(a->ne[0] >= k);

    struct vexo_tensor * sorted = vexo_argsort(ctx, a, VEXO_SORT_ORDER_DESC);

    // the first k entries of each sorted row: a view of the whole argsort node
    // (its strides, offset 0, so words 0 and 1 stay 0) narrowed to k columns
    struct vexo_tensor * result = vexo_view_tensor(ctx, sorted);
    result->ne[0] = k;

    result->op     = VEXO_OP_VIEW;
    result->src[0] = sorted;

    return result;
}

// ---- flash attention --------------------------------------------------------

struct vexo_tensor * vexo_flash_attn_ext(struct vexo_context * ctx, struct vexo_tensor * q, struct vexo_tensor * k,
                                         struct vexo_tensor * v, struct vexo_tensor * mask, float scale,
                                         float max_bias, float logit_softcap) {
    // q's heads may be a multiple of k's: groups of query heads share a key head
    VEXO_ASSERT(vexo_can_mul_mat(k, q));

    if (mask != NULL) {
        VEXO_ASSERT(vexo_is_contiguous(mask));
        VEXO_ASSERT(mask->ne[2] == 1);
        VEXO_ASSERT(mask->ne[3] == 1);
        VEXO_ASSERT(mask->ne[1] >= VEXO_PAD(q->ne[1], VEXO_KQ_MASK_PAD) &&
                    "the Flash-Attention kernel requires the mask to be padded to VEXO_KQ_MASK_PAD and at least n_queries big");
    }

    // the ALiBi bias is added to the mask, so it needs one
    if (max_bias > 0.0f) {
        VEXO_ASSERT(mask);
    }

    // [head size, heads, queries, sequences]: the heads of one query are adjacent
    const int64_t ne[VEXO_MAX_DIMS] = { q->ne[0], q->ne[2], q->ne[1], q->ne[3] };
    struct vexo_tensor * result = vexo_new_tensor(ctx, VEXO_TYPE_F32, VEXO_MAX_DIMS, ne);

    vexo_set_op_params_f32(result, 0, scale);
    vexo_set_op_params_f32(result, 1, max_bias);
    vexo_set_op_params_f32(result, 2, logit_softcap);
    vexo_set_op_params_i32(result, 3, VEXO_PREC_DEFAULT);

    result->op     = VEXO_OP_FLASH_ATTN_EXT;
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = v;
    result->src[3] = mask;

    return result;
}

void vexo_flash_attn_ext_set_prec(struct vexo_tensor * a, enum vexo_prec prec) {
    VEXO_ASSERT(a->op == VEXO_OP_FLASH_ATTN_EXT);

    vexo_set_op_params_i32(a, 3, (int32_t) prec);
}

// ---- state-space and recurrent operators ------------------------------------

struct vexo_tensor * vexo_ssm_conv(struct vexo_context * ctx, struct vexo_tensor * sx, struct vexo_tensor * c) {
    VEXO_ASSERT(vexo_is_3d(sx));
    VEXO_ASSERT(vexo_is_matrix(c));

    const int64_t d_conv  = c->ne[0];
    const int64_t d_inner = c->ne[1];
    const int64_t n_t     = sx->ne[0] - d_conv + 1; // tokens per sequence
    const int64_t n_s     = sx->ne[2];              // sequences

    VEXO_ASSERT(sx->ne[1] == d_inner);
    VEXO_ASSERT(n_t >= 0);

    struct vexo_tensor * result = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, d_inner, n_t, n_s);

    result->op     = VEXO_OP_SSM_CONV;
    result->src[0] = sx;
    result->src[1] = c;

    return result;
}

struct vexo_tensor * vexo_ssm_scan(struct vexo_context * ctx, struct vexo_tensor * s, struct vexo_tensor * x,
                                   struct vexo_tensor * dt, struct vexo_tensor * A, struct vexo_tensor * B,
                                   struct vexo_tensor * C) {
    VEXO_ASSERT(vexo_is_contiguous(s));
    VEXO_ASSERT(vexo_is_contiguous(x));
    VEXO_ASSERT(vexo_is_contiguous(dt));
    VEXO_ASSERT(vexo_is_contiguous(A));
    VEXO_ASSERT(vexo_is_matrix(A));
    VEXO_ASSERT(vexo_is_3d(B));
    VEXO_ASSERT(vexo_is_3d(s));
    VEXO_ASSERT(B->nb[0] == vexo_type_size(B->type));
    VEXO_ASSERT(C->nb[0] == vexo_type_size(C->type));
    VEXO_ASSERT(vexo_are_same_shape(x, dt));
    VEXO_ASSERT(vexo_are_same_shape(B, C));

    const int64_t d_state      = s->ne[0];
    const int64_t d_inner      = s->ne[1];
    const int64_t n_seq_tokens = x->ne[1];
    const int64_t n_seqs       = x->ne[2];

    VEXO_ASSERT(s->ne[2] == n_seqs);
    VEXO_ASSERT(x->ne[0] == d_inner);
    VEXO_ASSERT(A->ne[0] == d_state);
    VEXO_ASSERT(A->ne[1] == d_inner);
    VEXO_ASSERT(B->ne[0] == d_state);
    VEXO_ASSERT(B->ne[1] == n_seq_tokens);
    VEXO_ASSERT(B->ne[2] == n_seqs);

    // the outputs (shaped like x) followed by the updated states (shaped like s)
    struct vexo_tensor * result = vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, vexo_nelements(x) + vexo_nelements(s));

    result->op     = VEXO_OP_SSM_SCAN;
    result->src[0] = s;
    result->src[1] = x;
    result->src[2] = dt;
    result->src[3] = A;
    result->src[4] = B;
    result->src[5] = C;

    return result;
}

struct vexo_tensor * vexo_rwkv_wkv6(struct vexo_context * ctx, struct vexo_tensor * k, struct vexo_tensor * v,
                                    struct vexo_tensor * r, struct vexo_tensor * tf, struct vexo_tensor * td,
                                    struct vexo_tensor * state) {
    VEXO_ASSERT(vexo_is_contiguous(k));
    VEXO_ASSERT(vexo_is_contiguous(v));
    VEXO_ASSERT(vexo_is_contiguous(r));
    VEXO_ASSERT(vexo_is_contiguous(tf));
    VEXO_ASSERT(vexo_is_contiguous(td));
    VEXO_ASSERT(vexo_is_contiguous(state));

    const int64_t S        = k->ne[0]; // head size
    const int64_t H        = k->ne[2]; // heads
    const int64_t n_tokens = k->ne[3];
    const int64_t n_seqs   = state->ne[1];

    // tf's shape is not checked
    VEXO_ASSERT(k->ne[1] == 1);
    VEXO_ASSERT(v->ne[0] == 1 && v->ne[1] == S && v->ne[2] == H && v->ne[3] == n_tokens);
    VEXO_ASSERT(r->ne[0] == 1 && r->ne[1] == S && r->ne[2] == H && r->ne[3] == n_tokens);
    VEXO_ASSERT(td->ne[0] == 1 && td->ne[1] == S && td->ne[2] == H && td->ne[3] == n_tokens);
    VEXO_ASSERT(vexo_nelements(state) == S * S * H * n_seqs);

    // [S*H, n_tokens + S*n_seqs]: n_tokens rows of outputs, then the new states
    const int64_t ne[VEXO_MAX_DIMS] = { S * H, n_tokens + S * n_seqs, 1, 1 };
    struct vexo_tensor * result = vexo_new_tensor(ctx, VEXO_TYPE_F32, VEXO_MAX_DIMS, ne);

    result->op     = VEXO_OP_RWKV_WKV6;
    result->src[0] = k;
    result->src[1] = v;
    result->src[2] = r;
    result->src[3] = tf;
    result->src[4] = td;
    result->src[5] = state;

    return result;
}
