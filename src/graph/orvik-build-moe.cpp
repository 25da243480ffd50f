// The mixture-of-experts decoders: deepseek, grok, qwen2moe, dbrx, olmoe and
// arctic share one layer (build_moe). With x the layer input:
//   h   = x + attn(norm(x) * attn_norm)
//   out = h + ffn(norm(h) * ffn_norm)
// where ffn routes every token to n_expert_used of n_expert experts by a
// soft-max router, and logits = output (norm(out) * output_norm).
//
// What varies is data (moe_traits) or the layer's tensors:
//   - deepseek: dense blocks in the layers below n_layer_dense_lead, then
//     routed experts plus shared experts (ffn_*_shexp, weight 1); rotary
//     frequency factors.
//   - grok: embeddings times 78.383675, the attention scores capped at +-30
//     (the attention helper reads the cap from the architecture's row), an
//     RMS norm after the attention (attn_out_norm) and after the experts
//     (layer_out_norm) where the layer has them, GELU experts, logits times
//     0.57735026.
//   - qwen2moe: query, key and value biases; a shared expert scaled per token
//     by the logistic sigmoid of its gate logit (ffn_gate_inp_shexp).
//   - dbrx: layer norms; one fused projection clamped to +-f_clamp_kqv before
//     it is split; attn_out_norm serves as the feed-forward norm.
//   - olmoe: RMS norms of the whole projected query and key rows.
//   - arctic: a dense block on the attention residual and, beside it, experts
//     that read the layer input through their own norm (ffn_norm_exps).
//
// llm_moe_refusal tells which models these graphs cannot serve, so that a
// context for such a model is refused instead of a graph failing an assertion.
#include "orvik-builders.h"
#include "orvik-graph-impl.h"

#include "orvik-impl.h"

#include <cmath>

void llm_keep_output_rows(llm_build_context & llm, vexo_tensor *& cur, vexo_tensor *& inpSA) {
    vexo_tensor * inp_out_ids = llm.build_inp_out_ids();  // [n_outputs]
    cur   = vexo_get_rows(llm.ctx0, cur, inp_out_ids);   // [n_embd, n_outputs]
    inpSA = vexo_get_rows(llm.ctx0, inpSA, inp_out_ids); // [n_embd, n_outputs]
}

namespace {

// How a member differs from deepseek, beyond the tensors its file holds.
struct moe_traits {
    llm_norm_type   norm;              // of the attention, feed-forward and output norms
    bool            rope_factors;      // the layers' rotary frequency factors apply
    float           kq_scale;          // 0: f_attention_scale where set, else 1 / sqrt(head size)
    float           embd_scale;        // 0: none; the input rows are multiplied by it
    float           logit_scale;       // 0: none; the logits are multiplied by it
    bool            ffn_norm_attn_out; // the feed-forward norm's weight is attn_out_norm (dbrx)
    llm_ffn_op_type expert_op;
    bool            norm_w;            // the chosen experts' weights renormalised to sum 1
    bool            name_residual;     // the second residual sum is named "ffn_out"
};

// Grok's fixed factors, the single-precision values nearest to
// 78.38367176906169 and 0.5773502691896257.
constexpr float GROK_EMBD_SCALE  = 78.38367176906169f;
constexpr float GROK_LOGIT_SCALE = 0.5773502691896257f;

// Queries, keys and values of the attention input [n_embd, n_tokens]:
// three projections with the biases the layer has, or dbrx's one fused
// projection clamped to [-f_clamp_kqv, f_clamp_kqv] and split into Q, K, V.
void build_qkv(llm_build_context & llm, const orvik_layer & rec, const llm_layer_weights & layer, vexo_tensor * cur,
               int il, vexo_tensor *& q, vexo_tensor *& k, vexo_tensor *& v) {
    vexo_context * ctx0 = llm.ctx0;

    if (rec.wqkv == nullptr) {
        q = llm.build_linear(cur, layer.attn.wq, layer.attn.bq, "Qcur", il); // [n_embd_head * n_head, n_tokens]
        k = llm.build_linear(cur, layer.attn.wk, layer.attn.bk, "Kcur", il); // [n_embd_k_gqa, n_tokens]
        v = llm.build_linear(cur, layer.attn.wv, layer.attn.bv, "Vcur", il); // [n_embd_v_gqa, n_tokens]
        return;
    }

    const float clamp = llm.hparams.f_clamp_kqv;

    cur = llm.build_lora_mm(rec.wqkv, cur); // [n_embd + 2 * n_embd_gqa, n_tokens]
    llm.cb(cur, "wqkv", il);
    cur = vexo_clamp(ctx0, cur, -clamp, clamp);
    llm.cb(cur, "wqkv_clamped", il);

    const int64_t n_embd     = llm.n_embd;
    const int64_t n_embd_gqa = llm.n_embd_k_gqa;
    const size_t  es         = vexo_element_size(cur);
    q = vexo_cont(ctx0, vexo_view_2d(ctx0, cur, n_embd, llm.n_tokens, cur->nb[1], 0));
    k = vexo_cont(ctx0, vexo_view_2d(ctx0, cur, n_embd_gqa, llm.n_tokens, cur->nb[1], es * n_embd));
    v = vexo_cont(ctx0, vexo_view_2d(ctx0, cur, n_embd_gqa, llm.n_tokens, cur->nb[1], es * (n_embd + n_embd_gqa)));
    llm.cb(q, "Qcur", il);
    llm.cb(k, "Kcur", il);
    llm.cb(v, "Vcur", il);
}

// The dense SiLU-gated block of a layer from the given weights.
vexo_tensor * dense_ffn(llm_build_context & llm, vexo_tensor * cur, vexo_tensor * up, vexo_tensor * gate,
                        vexo_tensor * down, int il) {
    llm_ffn_weights fw;
    fw.up   = up;
    fw.gate = gate;
    fw.down = down;
    return llm.build_ffn(cur, fw, LLM_FFN_SILU, LLM_FFN_PAR, il);
}

// The feed-forward stage of a layer with routed experts: the experts, then
// what runs beside them on the same input: shared experts added with weight
// 1 (deepseek), or a shared expert scaled per token by the logistic sigmoid
// of its gate logit (qwen2moe).
vexo_tensor * experts_and_shared(llm_build_context & llm, const orvik_layer & rec, vexo_tensor * cur,
                                 llm_ffn_op_type op, bool norm_w, bool scale_w, float w_scale, int il) {
    vexo_context * ctx0 = llm.ctx0;
    const llm_moe_weights mw{ rec.ffn_gate_inp, rec.ffn_up_exps, rec.ffn_gate_exps, rec.ffn_down_exps };

    vexo_tensor * moe_out = llm.build_moe_ffn(cur, mw, op, norm_w, scale_w, w_scale, il); // [n_embd, n_tokens]
    llm.cb(moe_out, "ffn_moe_out", il);

    if (rec.ffn_up_shexp == nullptr) {
        return moe_out;
    }

    vexo_tensor * gate = nullptr;
    if (rec.ffn_gate_inp_shexp != nullptr) {
        vexo_tensor * gate_inp = llm.build_lora_mm(rec.ffn_gate_inp_shexp, cur); // [1, n_tokens]
        llm.cb(gate_inp, "ffn_shexp_gate_inp", il);
        // the logistic sigmoid itself: silu(x) / x would be 0 / 0 at a logit of 0
        gate = vexo_sigmoid(ctx0, gate_inp);
        llm.cb(gate, "ffn_shexp_gate", il);
    }

    vexo_tensor * shexp = dense_ffn(llm, cur, rec.ffn_up_shexp, rec.ffn_gate_shexp, rec.ffn_down_shexp, il);
    llm.cb(shexp, "ffn_shexp", il); // [n_embd, n_tokens]

    if (gate != nullptr) {
        shexp = vexo_mul(ctx0, shexp, gate); // the token's gate over its whole row
        llm.cb(shexp, "ffn_shexp_out", il);
    }

    cur = vexo_add(ctx0, moe_out, shexp);
    llm.cb(cur, "ffn_out", il);
    return cur;
}

// The feed-forward stage of layer il: a dense block in the layers below
// n_layer_dense_lead (deepseek's), else the experts and what runs beside them.
vexo_tensor * ffn_stage(llm_build_context & llm, const orvik_layer & rec, vexo_tensor * cur, llm_ffn_op_type op,
                        bool norm_w, bool scale_w, int il) {
    if ((uint32_t) il < llm.hparams.n_layer_dense_lead) {
        cur = dense_ffn(llm, cur, rec.ffn_up, rec.ffn_gate, rec.ffn_down, il);
        llm.cb(cur, "ffn_out", il);
        return cur;
    }
    return experts_and_shared(llm, rec, cur, op, norm_w, scale_w, llm.hparams.expert_weights_scale, il);
}

// The final norm and the head: "result_norm", then the logits [n_vocab, n_outputs].
vexo_tensor * build_head(llm_build_context & llm, vexo_tensor * inpL, const llm_norm_weights & nw, llm_norm_type norm,
                         float logit_scale) {
    vexo_tensor * cur = llm.build_norm(inpL, nw, norm, -1); // [n_embd, n_outputs]
    llm.cb(cur, "result_norm", -1);
    cur = llm.build_lora_mm(llm.model.output, cur); // [n_vocab, n_outputs]
    if (logit_scale != 0.0f) {
        cur = vexo_scale(llm.ctx0, cur, logit_scale);
    }
    llm.cb(cur, "result_output", -1);
    return cur;
}

vexo_cgraph * build_moe(llm_build_context & llm, const moe_traits & traits) {
    const orvik_model &   model   = llm.model;
    const orvik_hparams & hparams = llm.hparams;
    vexo_context *        ctx0    = llm.ctx0;
    const auto &          cb      = llm.cb;
    const int64_t         n_tokens = llm.n_tokens;

    const int64_t n_embd_head = hparams.n_embd_head_v;
    VEXO_ASSERT(n_embd_head == hparams.n_embd_head_k);
    VEXO_ASSERT(n_embd_head == hparams.n_rot);

    float kq_scale = traits.kq_scale;
    if (kq_scale == 0.0f) {
        kq_scale = hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / sqrtf(float(n_embd_head));
    }

    vexo_tensor * inpL = llm.build_inp_embd(model.tok_embd); // [n_embd, n_tokens]
    if (traits.embd_scale != 0.0f) {
        inpL = vexo_scale(ctx0, inpL, traits.embd_scale);
    }

    vexo_tensor * inp_pos = llm.build_inp_pos();     // [n_tokens]
    vexo_tensor * KQ_mask = llm.build_inp_KQ_mask(); // [n_kv, n_tokens padded to 32]

    for (int il = 0; il < llm.n_layer; ++il) {
        const orvik_layer &     rec = model.layers[il];
        const llm_layer_weights layer(rec);

        vexo_tensor * inpSA = inpL; // [n_embd, n_tokens]

        vexo_tensor * cur = llm.build_norm(inpL, layer.attn_norm, traits.norm, il); // [n_embd, n_tokens]
        cb(cur, "attn_norm", il);

        // self-attention
        {
            vexo_tensor * rope_factors = traits.rope_factors ? llm.build_rope_factors(il) : nullptr;

            vexo_tensor *q, *k, *v;
            build_qkv(llm, rec, layer, cur, il, q, k, v);

            // olmoe: each norm covers the whole projected row, all heads together
            const bool qk_norm = rec.attn_q_norm != nullptr;
            if (qk_norm) {
                q = llm.build_norm(q, rec.attn_q_norm, LLM_NORM_RMS, il);
                cb(q, "Qcur_normed", il);
                k = llm.build_norm(k, rec.attn_k_norm, LLM_NORM_RMS, il);
                cb(k, "Kcur_normed", il);
            }

            q = llm.build_rope(vexo_reshape_3d(ctx0, q, n_embd_head, llm.n_head, n_tokens), inp_pos, rope_factors);
            cb(q, qk_norm ? "Qcur_rope" : "Qcur", il); // [n_embd_head, n_head, n_tokens]
            k = llm.build_rope(vexo_reshape_3d(ctx0, k, n_embd_head, llm.n_head_kv, n_tokens), inp_pos, rope_factors);
            cb(k, qk_norm ? "Kcur_rope" : "Kcur", il); // [n_embd_head, n_head_kv, n_tokens]

            cur = llm.build_attn(layer.attn, q, k, v, KQ_mask, kq_scale, il); // [n_embd, n_tokens]
        }

        // grok: a norm of the attention output before the residual
        if (rec.attn_out_norm != nullptr && !traits.ffn_norm_attn_out) {
            cur = llm.build_norm(cur, rec.attn_out_norm, LLM_NORM_RMS, il);
            cb(cur, "attn_out_norm", il);
        }

        if (il == llm.n_layer - 1) {
            llm_keep_output_rows(llm, cur, inpSA);
        }

        vexo_tensor * ffn_inp = vexo_add(ctx0, cur, inpSA); // [n_embd, n_tokens]
        cb(ffn_inp, "ffn_inp", il);

        if (rec.ffn_norm_exps != nullptr) {
            // arctic: the dense block on the attention residual ...
            cur = llm.build_norm(ffn_inp, layer.ffn_norm, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = dense_ffn(llm, cur, rec.ffn_up, rec.ffn_gate, rec.ffn_down, il);
            cb(cur, "ffn_out", il);

            vexo_tensor * ffn_out = vexo_add(ctx0, cur, ffn_inp);
            cb(ffn_out, "ffn_out", il);

            // ... and beside it the experts, which read the layer input
            cur = llm.build_norm(inpSA, rec.ffn_norm_exps, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm_exps", il);
            cur = experts_and_shared(llm, rec, cur, traits.expert_op, traits.norm_w, false, 0.0f, il);

            cur = vexo_add(ctx0, cur, ffn_out);
            cb(cur, "ffn_out", il);
        } else {
            if (traits.ffn_norm_attn_out) {
                cur = llm.build_norm(ffn_inp, rec.attn_out_norm, traits.norm, il);
                cb(cur, "attn_out_norm", il);
            } else {
                cur = llm.build_norm(ffn_inp, layer.ffn_norm, traits.norm, il);
                cb(cur, "ffn_norm", il);
            }

            // deepseek's weights scale only takes effect with scale_w, which it leaves off
            cur = ffn_stage(llm, rec, cur, traits.expert_op, traits.norm_w, false, il);

            // grok: a norm of the feed-forward output before the residual
            if (rec.layer_out_norm != nullptr) {
                cur = llm.build_norm(cur, rec.layer_out_norm, LLM_NORM_RMS, il);
                cb(cur, "layer_out_norm", il);
            }

            cur = vexo_add(ctx0, cur, ffn_inp); // [n_embd, n_tokens]
            if (traits.name_residual) {
                cb(cur, "ffn_out", il);
            }
        }

        cur = llm.build_layer_out(cur, il);

        // input for the next layer
        inpL = cur;
    }

    vexo_tensor * cur = build_head(llm, inpL, model.output_norm, traits.norm, traits.logit_scale);
    vexo_build_forward_expand(llm.gf, cur);
    return llm.gf;
}

} // namespace

vexo_tensor * llm_build_deepseek_ffn(llm_build_context & llm, vexo_tensor * cur, int il, bool scale_w) {
    return ffn_stage(llm, llm.model.layers[il], cur, LLM_FFN_SILU, false, scale_w, il);
}

//                                                norm          factors kq_scale embd              logits            dbrx   op            norm_w name_res
vexo_cgraph * llm_build_deepseek(llm_build_context & llm) {
    return build_moe(llm, { LLM_NORM_RMS, true,  0.0f, 0.0f,            0.0f,             false, LLM_FFN_SILU, false, false });
}

vexo_cgraph * llm_build_grok(llm_build_context & llm) {
    return build_moe(llm, { LLM_NORM_RMS, false, 1.0f, GROK_EMBD_SCALE, GROK_LOGIT_SCALE, false, LLM_FFN_GELU, true,  true });
}

vexo_cgraph * llm_build_qwen2moe(llm_build_context & llm) {
    return build_moe(llm, { LLM_NORM_RMS, false, 0.0f, 0.0f,            0.0f,             false, LLM_FFN_SILU, false, false });
}

vexo_cgraph * llm_build_dbrx(llm_build_context & llm) {
    return build_moe(llm, { LLM_NORM,     false, 0.0f, 0.0f,            0.0f,             true,  LLM_FFN_SILU, true,  true });
}

vexo_cgraph * llm_build_olmoe(llm_build_context & llm) {
    return build_moe(llm, { LLM_NORM_RMS, false, 0.0f, 0.0f,            0.0f,             false, LLM_FFN_SILU, false, false });
}

vexo_cgraph * llm_build_arctic(llm_build_context & llm) {
    return build_moe(llm, { LLM_NORM_RMS, false, 0.0f, 0.0f,            0.0f,             false, LLM_FFN_SILU, true,  false });
}

// ---- models the graphs cannot serve -----------------------------------------------------

std::string llm_head_count_refusal(const orvik_model & model, bool per_layer_heads) {
    const orvik_hparams & hp = model.hparams;

    if (hp.n_layer == 0) {
        return "the model has no layers";
    }
    for (uint32_t il = 0; il < hp.n_layer; ++il) {
        const uint32_t n_head = hp.n_head(il), n_head_kv = hp.n_head_kv(il);
        // most graphs split every layer's projections by layer 0's head counts
        if (!per_layer_heads && (n_head != hp.n_head() || n_head_kv != hp.n_head_kv())) {
            return format("layer %u has other head counts than layer 0", il);
        }
        if (n_head == 0 || n_head_kv == 0 || n_head % n_head_kv != 0) {
            return format("%u query heads of layer %u cannot share %u key-value heads", n_head, il, n_head_kv);
        }
    }
    return "";
}

std::string llm_head_size_refusal(const orvik_hparams & hp) {
    if (hp.n_embd_head_k != hp.n_embd_head_v) {
        return format("key heads of %u and value heads of %u differ", hp.n_embd_head_k, hp.n_embd_head_v);
    }
    return "";
}

std::string llm_query_width_refusal(const orvik_hparams & hp) {
    if ((int64_t) hp.n_head() * hp.n_embd_head_k != hp.n_embd) {
        return format("%u heads of %u values do not make the embedding width %u", hp.n_head(), hp.n_embd_head_k,
                      hp.n_embd);
    }
    return "";
}

std::string llm_qk_row_norm_refusal(const orvik_model & model) {
    const orvik_hparams & hp = model.hparams;
    for (uint32_t il = 0; il < hp.n_layer; ++il) {
        const orvik_layer & layer = model.layers[il];
        if ((layer.attn_q_norm != nullptr && layer.attn_q_norm->ne[0] != (int64_t) hp.n_embd_head_k * hp.n_head()) ||
            (layer.attn_k_norm != nullptr && layer.attn_k_norm->ne[0] != (int64_t) hp.n_embd_k_gqa())) {
            return format("the query and key norms of layer %u do not match %u query and %u key-value heads", il,
                          hp.n_head(), hp.n_head_kv());
        }
    }
    return "";
}

std::string llm_moe_layer_refusal(const orvik_model & model) {
    const orvik_hparams & hp = model.hparams;

    std::string reason = llm_head_count_refusal(model);
    if (!reason.empty()) {
        return reason;
    }

    for (uint32_t il = 0; il < hp.n_layer; ++il) {
        const orvik_layer & layer = model.layers[il];
        const bool dense_lead = il < hp.n_layer_dense_lead;
        // deepseek's leading layers are dense; arctic runs a dense block beside its experts
        if ((dense_lead || layer.ffn_norm_exps != nullptr) &&
            (layer.ffn_up == nullptr || layer.ffn_gate == nullptr || layer.ffn_down == nullptr)) {
            return format("layer %u has no dense feed-forward block", il);
        }
        if (dense_lead) {
            continue;
        }
        if (layer.ffn_gate_inp == nullptr || layer.ffn_up_exps == nullptr || layer.ffn_gate_exps == nullptr ||
            layer.ffn_down_exps == nullptr) {
            return format("the experts of layer %u lack a router, up, gate or down projection", il);
        }
        if (layer.ffn_up_shexp != nullptr && (layer.ffn_gate_shexp == nullptr || layer.ffn_down_shexp == nullptr)) {
            return format("the shared experts of layer %u lack a gate or down projection", il);
        }
        if (hp.n_expert_used == 0 || hp.n_expert_used > hp.n_expert) {
            return format("%u of %u experts cannot be used per token", hp.n_expert_used, hp.n_expert);
        }
    }
    return "";
}

namespace {

std::string moe_refusal_reason(const orvik_model & model) {
    const orvik_hparams & hp = model.hparams;

    std::string reason = llm_moe_layer_refusal(model);
    if (!reason.empty()) {
        return reason;
    }
    reason = llm_head_size_refusal(hp);
    if (!reason.empty()) {
        return reason;
    }
    if (hp.n_rot != hp.n_embd_head_k) {
        return format("the rotation covers %u of %u values of a head", hp.n_rot, hp.n_embd_head_k);
    }
    // the query projection and the output projection are n_embd wide
    reason = llm_query_width_refusal(hp);
    if (!reason.empty()) {
        return reason;
    }
    // olmoe's norms cover the whole projected query and key rows
    return llm_qk_row_norm_refusal(model);
}

} // namespace

std::string llm_moe_refusal(const orvik_model & model) {
    switch (model.arch) {
        case LLM_ARCH_DEEPSEEK:
        case LLM_ARCH_GROK:
        case LLM_ARCH_QWEN2MOE:
        case LLM_ARCH_DBRX:
        case LLM_ARCH_OLMOE:
        case LLM_ARCH_ARCTIC:
            break;
        default:
            return "";
    }
    if (model.hparams.vocab_only || model.layers.size() < model.hparams.n_layer) {
        return ""; // a model without weights never gets a graph
    }
    const std::string reason = moe_refusal_reason(model);
    return reason.empty() ? reason : format("%s: %s", llm_arch_name(model.arch), reason.c_str());
}
