// The pre-norm rotary decoders and their query-key-norm relatives.
//
// qwen2, baichuan, qwen, qwen2vl, orion, internlm2, xverse, exaone and olmo
// share one layer (build_prenorm): with x the layer input,
//   h   = x + attn(norm(x) * attn_norm)
//   out = h + ffn(norm(h) * ffn_norm)
// and logits = output (norm(out) * output_norm). They differ only in data:
// the kind of norm (RMS, or a layer norm with or without weight and bias),
// which projection biases and rotary factors the file holds, a fused QKV
// projection (qwen), how positions enter the attention (rotary, the four
// sections of qwen2vl, or ALiBi for baichuan's 13B size, whose rope type is
// NONE) and olmo's clamp of the projections.
//
// olmo2 (build_olmo2) normalises after each sub-layer instead of before it
// and normalises queries and keys over the whole projected row; chameleon
// (build_chameleon) layer-normalises each query and key head, uses pre- or
// post-norms by its swin_norm switch, and takes image tokens out of its
// logits.
//
// llm_prenorm_refusal tells which models these graphs cannot serve, so that a
// context for such a model is refused instead of a graph failing an assertion.
#include "orvik-builders.h"
#include "orvik-graph-impl.h"

#include "orvik-impl.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

// How a member of the pre-norm family differs from qwen2, beyond the tensors its file holds.
struct prenorm_traits {
    llm_norm_type norm;          // of the attention, feed-forward and output norms
    bool          ffn_out_twice; // the second residual sum is named "ffn_out" before the control vector
};

// The positions of the micro-batch as the rotation reads them: one per token;
// four blocks of n_tokens for the multi-section rotation (text tokens repeat
// their position in the first three sections, see the input writer); none
// when the model has no rotary embedding (ALiBi positions come with the mask).
vexo_tensor * build_positions(llm_build_context & llm) {
    switch (llm.rope_type) {
        case ORVIK_ROPE_TYPE_NONE:
            return nullptr;
        case ORVIK_ROPE_TYPE_MROPE: {
            llm.lctx.n_pos_per_token = 4;
            llm.lctx.inp_pos = vexo_new_tensor_1d(llm.ctx0, VEXO_TYPE_I32, 4 * (int64_t) llm.n_tokens); // [4 * n_tokens]
            llm.cb(llm.lctx.inp_pos, "inp_pos", -1);
            vexo_set_input(llm.lctx.inp_pos);
            return llm.lctx.inp_pos;
        }
        default:
            return llm.build_inp_pos();
    }
}

// cur [n_embd_head, heads, n_tokens] rotated by the positions (unchanged without them).
vexo_tensor * rotate(llm_build_context & llm, vexo_tensor * cur, vexo_tensor * inp_pos, vexo_tensor * factors) {
    if (inp_pos == nullptr) {
        return cur;
    }
    if (llm.rope_type == ORVIK_ROPE_TYPE_MROPE) {
        int sections[4];
        std::copy(llm.hparams.rope_sections.begin(), llm.hparams.rope_sections.end(), sections);
        return vexo_rope_multi(llm.ctx0, cur, inp_pos, factors, llm.n_rot, sections, llm.rope_type, llm.n_ctx_orig,
                               llm.freq_base, llm.freq_scale, llm.ext_factor, llm.attn_factor, llm.beta_fast,
                               llm.beta_slow);
    }
    return llm.build_rope(cur, inp_pos, factors);
}

// One projection of the attention input: w cur plus the bias when the layer
// has one; olmo's files limit the result to [-f_clamp_kqv, f_clamp_kqv] (a 0
// or NaN bound leaves it unlimited).
vexo_tensor * build_projection(llm_build_context & llm, vexo_tensor * cur, vexo_tensor * w, vexo_tensor * b,
                               const char * name, int il) {
    cur = llm.build_linear(cur, w, b, name, il);
    const float clamp = llm.hparams.f_clamp_kqv;
    if (clamp > 0.0f) {
        cur = vexo_clamp(llm.ctx0, cur, -clamp, clamp);
        llm.cb(cur, name, il);
    }
    return cur;
}

struct qkv_tensors {
    vexo_tensor * q; // [n_embd_head * n_head, n_tokens]
    vexo_tensor * k; // [n_embd_k_gqa, n_tokens]
    vexo_tensor * v; // [n_embd_v_gqa, n_tokens]
};

// Queries, keys and values of the attention input: three projections, or
// one fused projection (with its bias) whose rows hold Q, K and V one after another.
qkv_tensors build_qkv(llm_build_context & llm, const orvik_layer & rec, const llm_layer_weights & layer,
                      vexo_tensor * cur, int il) {
    vexo_context * ctx0 = llm.ctx0;

    if (rec.wqkv == nullptr) {
        return {
            build_projection(llm, cur, layer.attn.wq, layer.attn.bq, "Qcur", il),
            build_projection(llm, cur, layer.attn.wk, layer.attn.bk, "Kcur", il),
            build_projection(llm, cur, layer.attn.wv, layer.attn.bv, "Vcur", il),
        };
    }

    cur = llm.build_lora_mm(rec.wqkv, cur); // [3 * n_embd, n_tokens]
    llm.cb(cur, "wqkv", il);
    if (rec.bqkv != nullptr) {
        cur = vexo_add(ctx0, cur, rec.bqkv);
        llm.cb(cur, "bqkv", il);
    }

    const int64_t n_embd = llm.n_embd;
    const size_t  es     = vexo_element_size(cur);
    qkv_tensors   t;
    t.q = vexo_cont(ctx0, vexo_view_2d(ctx0, cur, n_embd, llm.n_tokens, cur->nb[1], 0 * n_embd * es));
    t.k = vexo_cont(ctx0, vexo_view_2d(ctx0, cur, n_embd, llm.n_tokens, cur->nb[1], 1 * n_embd * es));
    t.v = vexo_cont(ctx0, vexo_view_2d(ctx0, cur, n_embd, llm.n_tokens, cur->nb[1], 2 * n_embd * es));
    llm.cb(t.q, "Qcur", il);
    llm.cb(t.k, "Kcur", il);
    llm.cb(t.v, "Vcur", il);
    return t;
}

vexo_cgraph * build_prenorm(llm_build_context & llm, const prenorm_traits & traits) {
    const orvik_model &   model   = llm.model;
    const orvik_hparams & hparams = llm.hparams;
    vexo_context *        ctx0    = llm.ctx0;
    const auto &          cb      = llm.cb;
    const int64_t         n_head    = llm.n_head;
    const int64_t         n_head_kv = llm.n_head_kv;
    const int64_t         n_tokens  = llm.n_tokens;

    const int64_t n_embd_head = hparams.n_embd_head_v;
    VEXO_ASSERT(n_embd_head == hparams.n_embd_head_k);
    // the fused projection's rotation may cover part of a head
    VEXO_ASSERT(n_embd_head == hparams.n_rot || model.layers[0].wqkv != nullptr);

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

    vexo_tensor * inpL = llm.build_inp_embd(model.tok_embd); // [n_embd, n_tokens]

    vexo_tensor * inp_pos = build_positions(llm);  // [n_tokens], [4 * n_tokens] or none
    vexo_tensor * KQ_mask = llm.build_inp_KQ_mask(); // [n_kv, n_tokens padded to 32]

    for (int il = 0; il < llm.n_layer; ++il) {
        const orvik_layer &     rec = model.layers[il];
        const llm_layer_weights layer(rec);

        vexo_tensor * inpSA = inpL; // [n_embd, n_tokens]

        vexo_tensor * cur = llm.build_norm(inpL, layer.attn_norm, traits.norm, il); // [n_embd, n_tokens]
        cb(cur, "attn_norm", il);

        // self-attention
        {
            vexo_tensor * rope_factors = llm.build_rope_factors(il); // [n_rot / 2] or null

            qkv_tensors t = build_qkv(llm, rec, layer, cur, il);

            t.q = rotate(llm, vexo_reshape_3d(ctx0, t.q, n_embd_head, n_head, n_tokens), inp_pos, rope_factors);
            cb(t.q, "Qcur", il); // [n_embd_head, n_head, n_tokens]

            t.k = rotate(llm, vexo_reshape_3d(ctx0, t.k, n_embd_head, n_head_kv, n_tokens), inp_pos, rope_factors);
            cb(t.k, "Kcur", il); // [n_embd_head, n_head_kv, n_tokens]

            cur = llm.build_attn(layer.attn, t.q, t.k, t.v, KQ_mask, kq_scale, il); // [n_embd, n_tokens]
        }

        if (il == llm.n_layer - 1) {
            llm_keep_output_rows(llm, cur, inpSA);
        }

        inpL = llm.build_ffn_residual(cur, inpSA, layer.ffn_norm, traits.norm, layer.ffn, LLM_FFN_SILU, LLM_FFN_PAR, il,
                                      traits.ffn_out_twice);
    }

    vexo_tensor * cur = llm.build_norm(inpL, llm_norm_weights(model.output_norm, model.output_norm_b), traits.norm, -1);
    cb(cur, "result_norm", -1); // [n_embd, n_outputs]

    cur = llm.build_lora_mm(model.output, cur); // [n_vocab, n_outputs]
    cb(cur, "result_output", -1);

    vexo_build_forward_expand(llm.gf, cur);

    return llm.gf;
}

// ---- query-key norms and post-norms ---------------------------------------------------

// The asserts and inputs olmo2 and chameleon share with the pre-norm family.
struct qknorm_inputs {
    int64_t       n_embd_head;
    float         kq_scale;
    vexo_tensor * inpL;
    vexo_tensor * inp_pos;
    vexo_tensor * KQ_mask;
};

qknorm_inputs build_qknorm_inputs(llm_build_context & llm) {
    const int64_t n_embd_head = llm.hparams.n_embd_head_v;
    VEXO_ASSERT(n_embd_head == llm.hparams.n_embd_head_k);
    VEXO_ASSERT(n_embd_head == llm.hparams.n_rot);

    qknorm_inputs in;
    in.n_embd_head = n_embd_head;
    in.kq_scale    = 1.0f / sqrtf(float(n_embd_head));
    in.inpL        = llm.build_inp_embd(llm.model.tok_embd); // [n_embd, n_tokens]
    in.inp_pos     = llm.build_inp_pos();                    // [n_tokens]
    in.KQ_mask     = llm.build_inp_KQ_mask();                // [n_kv, n_tokens padded to 32]
    return in;
}

// The final RMS norm and the head: "result_norm", then the logits [n_vocab, n_outputs] named `name`.
vexo_tensor * build_head(llm_build_context & llm, vexo_tensor * inpL, const char * name) {
    vexo_tensor * cur = llm.build_norm(inpL, llm.model.output_norm, LLM_NORM_RMS, -1); // [n_embd, n_outputs]
    llm.cb(cur, "result_norm", -1);
    cur = llm.build_lora_mm(llm.model.output, cur); // [n_vocab, n_outputs]
    llm.cb(cur, name, -1);
    return cur;
}

} // namespace

vexo_cgraph * llm_build_olmo2(llm_build_context & llm) {
    const orvik_model & model = llm.model;
    vexo_context *      ctx0  = llm.ctx0;
    const auto &        cb    = llm.cb;

    const qknorm_inputs in = build_qknorm_inputs(llm);
    vexo_tensor *       inpL = in.inpL;

    for (int il = 0; il < llm.n_layer; ++il) {
        const orvik_layer &     rec = model.layers[il];
        const llm_layer_weights layer(rec);

        // no norm before the attention: the projections read the layer input
        vexo_tensor * inpSA = inpL; // [n_embd, n_tokens]

        vexo_tensor * Qcur = llm.build_linear(inpL, layer.attn.wq, nullptr, "Qcur", il); // [n_embd_head * n_head, n_tokens]
        vexo_tensor * Kcur = llm.build_linear(inpL, layer.attn.wk, nullptr, "Kcur", il); // [n_embd_k_gqa, n_tokens]
        vexo_tensor * Vcur = llm.build_linear(inpL, layer.attn.wv, nullptr, "Vcur", il); // [n_embd_v_gqa, n_tokens]

        // over the whole projected row, all heads together
        Qcur = llm.build_norm(Qcur, rec.attn_q_norm, LLM_NORM_RMS, il);
        cb(Qcur, "Qcur_normed", il);
        Kcur = llm.build_norm(Kcur, rec.attn_k_norm, LLM_NORM_RMS, il);
        cb(Kcur, "Kcur_normed", il);

        Qcur = llm.build_rope(vexo_reshape_3d(ctx0, Qcur, in.n_embd_head, llm.n_head, llm.n_tokens), in.inp_pos, nullptr);
        cb(Qcur, "Qcur_rope", il); // [n_embd_head, n_head, n_tokens]
        Kcur = llm.build_rope(vexo_reshape_3d(ctx0, Kcur, in.n_embd_head, llm.n_head_kv, llm.n_tokens), in.inp_pos, nullptr);
        cb(Kcur, "Kcur_rope", il); // [n_embd_head, n_head_kv, n_tokens]

        llm_attn_weights aw;
        aw.wo = layer.attn.wo;
        vexo_tensor * cur = llm.build_attn(aw, Qcur, Kcur, Vcur, in.KQ_mask, in.kq_scale, il); // [n_embd, n_tokens]

        cur = llm.build_norm(cur, rec.attn_post_norm, LLM_NORM_RMS, il);
        cb(cur, "attn_post_norm", il);

        if (il == llm.n_layer - 1) {
            llm_keep_output_rows(llm, cur, inpSA);
        }

        vexo_tensor * ffn_inp = vexo_add(ctx0, cur, inpSA); // [n_embd, n_tokens]
        cb(ffn_inp, "ffn_inp", il);

        // no norm before the feed-forward block either
        cur = llm.build_ffn(ffn_inp, layer.ffn, LLM_FFN_SILU, LLM_FFN_PAR, il); // [n_embd, n_tokens]
        cb(cur, "ffn_out", il);

        // named as a tensor of no layer, so the per-layer placement of "norm" leaves it alone
        cur = llm.build_norm(cur, rec.ffn_post_norm, LLM_NORM_RMS, -1);
        cb(cur, "ffn_post_norm", -1);

        cur = vexo_add(ctx0, cur, ffn_inp); // [n_embd, n_tokens]
        cb(cur, "ffn_out", il);

        inpL = llm.build_layer_out(cur, il);
    }

    vexo_tensor * cur = build_head(llm, inpL, "result_output");
    vexo_build_forward_expand(llm.gf, cur);
    return llm.gf;
}

// Chameleon's image tokens: ids 4 to 8195, which a text decoder never produces.
static const int64_t CHAMELEON_IMG_FIRST = 4;
static const int64_t CHAMELEON_IMG_END   = 8196;

vexo_cgraph * llm_build_chameleon(llm_build_context & llm) {
    const orvik_model &   model   = llm.model;
    const orvik_hparams & hparams = llm.hparams;
    vexo_context *        ctx0    = llm.ctx0;
    const auto &          cb      = llm.cb;
    const int64_t         n_tokens = llm.n_tokens;

    const qknorm_inputs in = build_qknorm_inputs(llm);
    vexo_tensor *       inpL = in.inpL;
    const int64_t       n_embd_head = in.n_embd_head;

    // swin_norm: the norms follow the attention and the feed-forward block instead of preceding them
    const bool swin = hparams.swin_norm;

    for (int il = 0; il < llm.n_layer; ++il) {
        const orvik_layer &     rec = model.layers[il];
        const llm_layer_weights layer(rec);

        vexo_tensor * inpSA = inpL; // [n_embd, n_tokens]

        vexo_tensor * cur = inpL;
        if (!swin) {
            cur = llm.build_norm(inpL, layer.attn_norm.w, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
        }

        vexo_tensor * Qcur = llm.build_linear(cur, layer.attn.wq, nullptr, "Qcur", il); // [n_embd_head * n_head, n_tokens]
        vexo_tensor * Kcur = llm.build_linear(cur, layer.attn.wk, nullptr, "Kcur", il); // [n_embd_k_gqa, n_tokens]
        vexo_tensor * Vcur = llm.build_linear(cur, layer.attn.wv, nullptr, "Vcur", il); // [n_embd_v_gqa, n_tokens]

        // a layer norm over each head's values, with per-head weight and shift
        if (rec.attn_q_norm != nullptr) {
            const size_t e = vexo_element_size(Qcur);
            Qcur = vexo_view_3d(ctx0, Qcur, n_embd_head, llm.n_head, n_tokens, e * n_embd_head, e * n_embd_head * llm.n_head, 0);
            cb(Qcur, "Qcur", il); // [n_embd_head, n_head, n_tokens]
            Qcur = llm.build_norm(Qcur, llm_norm_weights(rec.attn_q_norm, rec.attn_q_norm_b), LLM_NORM, il);
            cb(Qcur, "Qcur", il);
        }
        if (rec.attn_k_norm != nullptr) {
            const size_t e = vexo_element_size(Kcur);
            Kcur = vexo_view_3d(ctx0, Kcur, n_embd_head, llm.n_head_kv, n_tokens, e * n_embd_head, e * n_embd_head * llm.n_head_kv, 0);
            cb(Kcur, "Kcur", il); // [n_embd_head, n_head_kv, n_tokens]
            Kcur = llm.build_norm(Kcur, llm_norm_weights(rec.attn_k_norm, rec.attn_k_norm_b), LLM_NORM, il);
            cb(Kcur, "Kcur", il);
        }

        Qcur = llm.build_rope(vexo_reshape_3d(ctx0, Qcur, n_embd_head, llm.n_head, n_tokens), in.inp_pos, nullptr);
        cb(Qcur, "Qcur", il); // [n_embd_head, n_head, n_tokens]
        Kcur = llm.build_rope(vexo_reshape_3d(ctx0, Kcur, n_embd_head, llm.n_head_kv, n_tokens), in.inp_pos, nullptr);
        cb(Kcur, "Kcur", il); // [n_embd_head, n_head_kv, n_tokens]

        llm_attn_weights aw;
        aw.wo = layer.attn.wo;
        cur = llm.build_attn(aw, Qcur, Kcur, Vcur, in.KQ_mask, in.kq_scale, il); // [n_embd, n_tokens]

        if (swin) {
            cur = llm.build_norm(cur, layer.attn_norm.w, LLM_NORM_RMS, il);
        }

        if (il == llm.n_layer - 1) {
            llm_keep_output_rows(llm, cur, inpSA);
        }

        vexo_tensor * ffn_inp = vexo_add(ctx0, cur, inpSA); // [n_embd, n_tokens]
        cb(ffn_inp, "ffn_inp", il);

        // with post-norms the feed-forward block reads the normalised attention
        // output itself, not the residual sum
        if (!swin) {
            cur = llm.build_norm(ffn_inp, layer.ffn_norm.w, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
        }

        cur = llm.build_ffn(cur, layer.ffn, LLM_FFN_SILU, LLM_FFN_PAR, il); // [n_embd, n_tokens]
        cb(cur, "ffn_out", il);

        if (swin) {
            cur = llm.build_norm(cur, layer.ffn_norm.w, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
        }

        cur = vexo_add(ctx0, cur, ffn_inp); // [n_embd, n_tokens]
        cb(cur, "ffn_out", il);

        inpL = llm.build_layer_out(cur, il);
    }

    vexo_tensor * cur = build_head(llm, inpL, "result_output_with_img_logits"); // [n_vocab, n_outputs]

    // The image tokens' scores become -FLT_MAX (the lowest finite value, so a
    // soft-max over the row stays defined) in every output row; a vocabulary
    // that ends inside the range loses only the ids it has. The constant is
    // made from the logits themselves, so no tensor is read before it is written.
    const int64_t n_vocab = cur->ne[0];
    const int64_t img_end = std::min(CHAMELEON_IMG_END, n_vocab);
    if (img_end > CHAMELEON_IMG_FIRST) {
        const size_t  offset = CHAMELEON_IMG_FIRST * vexo_element_size(cur);
        vexo_tensor * img_logits = vexo_view_2d(ctx0, cur, img_end - CHAMELEON_IMG_FIRST, cur->ne[1], cur->nb[1], offset);
        img_logits = vexo_clamp(ctx0, vexo_cont(ctx0, img_logits), -FLT_MAX, -FLT_MAX); // [n_img, n_outputs]
        cb(img_logits, "img_logits", -1);

        cur = vexo_set_impl(ctx0, cur, img_logits, cur->nb[1], cur->nb[2], cur->nb[3], offset, false);
    }
    cb(cur, "result_output", -1);

    vexo_build_forward_expand(llm.gf, cur);
    return llm.gf;
}

// ---- the pre-norm members -----------------------------------------------------------

vexo_cgraph * llm_build_qwen2(llm_build_context & llm) {
    return build_prenorm(llm, { LLM_NORM_RMS, false });
}

vexo_cgraph * llm_build_exaone(llm_build_context & llm) {
    return build_prenorm(llm, { LLM_NORM_RMS, true });
}

vexo_cgraph * llm_build_orion(llm_build_context & llm) {
    return build_prenorm(llm, { LLM_NORM, false });
}

vexo_cgraph * llm_build_olmo(llm_build_context & llm) {
    return build_prenorm(llm, { LLM_NORM, true });
}

// ---- models the graphs cannot serve -----------------------------------------------------

namespace {

// The reason a model of these families cannot be built, or "" when it can.
std::string prenorm_refusal_reason(const orvik_model & model) {
    const orvik_hparams & hp = model.hparams;

    std::string heads = llm_head_count_refusal(model);
    if (!heads.empty()) {
        return heads;
    }

    if (model.arch == LLM_ARCH_MINICPM3) {
        if (hp.n_rot > hp.n_embd_head_k || hp.n_rot % 2 != 0) {
            return format("a rotary part of %u values does not fit a key head of %u", hp.n_rot, hp.n_embd_head_k);
        }
        // the shared rotary key is repeated to every query head
        if (hp.n_head_kv() != hp.n_head()) {
            return format("%u key-value heads differ from %u query heads", hp.n_head_kv(), hp.n_head());
        }
        return "";
    }

    std::string sizes = llm_head_size_refusal(hp);
    if (!sizes.empty()) {
        return sizes;
    }
    const bool fused = model.arch == LLM_ARCH_QWEN;
    if (!fused && hp.n_rot != hp.n_embd_head_k) {
        return format("the rotation covers %u of %u values of a head", hp.n_rot, hp.n_embd_head_k);
    }
    if (fused && (hp.n_head_kv() != hp.n_head() || (int64_t) hp.n_head() * hp.n_embd_head_k != hp.n_embd)) {
        return format("the fused projection needs %u heads of %u values each for Q, K and V", hp.n_head(),
                      hp.n_embd / std::max(1u, hp.n_head()));
    }

    switch (model.arch) {
        case LLM_ARCH_BAICHUAN:
            if (model.type != MODEL_7B && model.type != MODEL_13B) {
                return format("there is a graph for 32 layers (7B) and 40 layers (13B), not for %u", hp.n_layer);
            }
            // ALiBi: the keys are split into as many heads as the queries
            if (model.type == MODEL_13B && hp.n_head_kv() != hp.n_head()) {
                return format("the 13B size needs as many key-value heads as heads, not %u of %u", hp.n_head_kv(),
                              hp.n_head());
            }
            break;
        case LLM_ARCH_QWEN2VL: {
            const auto & s = hp.rope_sections;
            const int64_t sum = (int64_t) s[0] + s[1] + s[2] + s[3];
            if (s[0] < 0 || s[1] < 0 || s[2] < 0 || s[3] < 0 || s[0] + s[1] + s[2] == 0 || sum > hp.n_embd_head_k) {
                return format("rotary sections %d, %d, %d, %d do not fit a head of %u", s[0], s[1], s[2], s[3],
                              hp.n_embd_head_k);
            }
        } break;
        default:
            break;
    }

    // the norms of olmo2's queries and keys cover whole projected rows
    return model.arch == LLM_ARCH_OLMO2 ? llm_qk_row_norm_refusal(model) : "";
}

} // namespace

std::string llm_prenorm_refusal(const orvik_model & model) {
    switch (model.arch) {
        case LLM_ARCH_QWEN2:
        case LLM_ARCH_BAICHUAN:
        case LLM_ARCH_QWEN:
        case LLM_ARCH_QWEN2VL:
        case LLM_ARCH_ORION:
        case LLM_ARCH_INTERNLM2:
        case LLM_ARCH_XVERSE:
        case LLM_ARCH_EXAONE:
        case LLM_ARCH_OLMO:
        case LLM_ARCH_OLMO2:
        case LLM_ARCH_CHAMELEON:
        case LLM_ARCH_MINICPM3:
            break;
        default:
            return "";
    }
    const std::string reason = prenorm_refusal_reason(model);
    return reason.empty() ? reason : format("%s: %s", llm_arch_name(model.arch), reason.c_str());
}
