// The layer-norm decoders with one fused attention projection.
//
// gpt2, starcoder, codeshell, gptneox, bloom, mpt and jais share one layer
// (build_layernorm): with x the layer input and LN a layer norm with weight
// and bias,
//   h   = x + attn(LN(x))        (Q, K and V from one fused product)
//   out = h + ffn(LN(h))
// and logits = output LN(out). They differ in data: how positions enter
// (a learned embedding added to the input, a rotation of the whole head or of
// its first n_rot values, or ALiBi, which the attention's soft-max applies
// from the mask), bloom's norm of the embeddings, mpt's clamp and query-key
// norms, jais's gated SiLU block and 1/d score scale, and gptneox's parallel
// residual (out = x + attn(LN(x)) + ffn(LN'(x))).
//
// falcon and phi2 (build_parallel) compute attention and feed-forward side by
// side from the normalised layer input and add both to it: falcon without
// biases (and with a second norm for the attention branch in the larger
// models), phi2 with biases, a fused or a split projection, queries scaled
// before the cache and an output bias.
//
// llm_layernorm_refusal tells which models these graphs cannot serve, so that
// a context for such a model is refused instead of a graph failing an assertion.
#include "orvik-builders.h"
#include "orvik-graph-impl.h"

#include "orvik-impl.h"

#include <cmath>
#include <stdexcept>

// The learned embedding has one row per position of the training context: a
// micro-batch with a position past it has no row to read, and its graph is
// refused (the decode fails with the reason) instead of reading out of bounds.
void llm_check_learned_positions(const llm_build_context & llm) {
    if (llm.ubatch.pos == nullptr) {
        return; // the worst-case graph: positions come with each micro-batch
    }
    const int64_t n_pos = llm.model.pos_embd->ne[1];
    for (int32_t i = 0; i < llm.n_tokens; ++i) {
        const orvik_pos p = llm.ubatch.pos[i];
        if (p < 0 || p >= n_pos) {
            throw std::runtime_error(format("%s: position %d is outside the %lld positions of the position embedding",
                                            llm_arch_name(llm.model.arch), p, (long long) n_pos));
        }
    }
}

namespace {

// How positions reach the attention.
enum class llm_positions {
    learned, // rows of pos_embd added to the input, when the model has the tensor
    rotary,  // queries and keys rotated over their first n_rot values
    alibi,   // the attention's soft-max adds the distance term from the mask
};

// How a member of the layer-norm family differs from gpt2, beyond the tensors its file holds.
struct layernorm_traits {
    llm_positions     positions;
    llm_ffn_op_type   ffn_op;
    llm_ffn_gate_type ffn_gate;
    bool              kq_scale_1_d;  // scores scaled by 1/d instead of 1/sqrt(d)
    bool              tmp_qk_names;  // the split's query and key parts are named "tmpq" and "tmpk"
};

struct qkv_tensors {
    vexo_tensor * q; // [n_embd, n_tokens]
    vexo_tensor * k; // [n_embd_gqa, n_tokens]
    vexo_tensor * v; // [n_embd_gqa, n_tokens]
};

// The queries, keys and values of a fused projection's result cur
// [n_embd + 2 n_embd_gqa, n_tokens], copied out of its rows.
qkv_tensors split_qkv(llm_build_context & llm, vexo_tensor * cur, int64_t n_embd_gqa, const char * q_name,
                      const char * k_name, int il) {
    vexo_context * ctx0   = llm.ctx0;
    const int64_t  n_embd = llm.n_embd;
    const size_t   es     = vexo_element_size(cur);

    qkv_tensors t;
    t.q = vexo_cont(ctx0, vexo_view_2d(ctx0, cur, n_embd, llm.n_tokens, cur->nb[1], 0));
    t.k = vexo_cont(ctx0, vexo_view_2d(ctx0, cur, n_embd_gqa, llm.n_tokens, cur->nb[1], es * n_embd));
    t.v = vexo_cont(ctx0, vexo_view_2d(ctx0, cur, n_embd_gqa, llm.n_tokens, cur->nb[1], es * (n_embd + n_embd_gqa)));
    llm.cb(t.q, q_name, il);
    llm.cb(t.k, k_name, il);
    llm.cb(t.v, "Vcur", il);
    return t;
}

// The fused projection with its bias where the layer has one.
vexo_tensor * fused_projection(llm_build_context & llm, const orvik_layer & rec, vexo_tensor * cur, int il) {
    cur = llm.build_lora_mm(rec.wqkv, cur); // [n_embd + 2 n_embd_gqa, n_tokens]
    llm.cb(cur, "wqkv", il);
    if (rec.bqkv != nullptr) {
        cur = vexo_add(llm.ctx0, cur, rec.bqkv);
        llm.cb(cur, "bqkv", il);
    }
    return cur;
}

// Rotated queries [n_embd_head, n_head, n_tokens] and keys [n_embd_head, n_head_kv, n_tokens].
void rotate_qk(llm_build_context & llm, qkv_tensors & t, vexo_tensor * inp_pos, int64_t n_embd_head, int il) {
    vexo_context * ctx0 = llm.ctx0;
    t.q = llm.build_rope(vexo_reshape_3d(ctx0, t.q, n_embd_head, llm.n_head, llm.n_tokens), inp_pos, nullptr);
    llm.cb(t.q, "Qcur", il);
    t.k = llm.build_rope(vexo_reshape_3d(ctx0, t.k, n_embd_head, llm.n_head_kv, llm.n_tokens), inp_pos, nullptr);
    llm.cb(t.k, "Kcur", il);
}

// Only the rows whose output is wanted go through the last layer's residual
// adds and feed-forward block and the head: from here on n_tokens stands for
// n_outputs in the shapes.
vexo_tensor * output_rows(llm_build_context & llm, vexo_tensor * x, vexo_tensor * inp_out_ids) {
    return vexo_get_rows(llm.ctx0, x, inp_out_ids); // [n_embd, n_outputs]
}

// The final layer norm "result_norm" and the output product.
vexo_tensor * build_head(llm_build_context & llm, vexo_tensor * inpL) {
    const orvik_model & model = llm.model;
    vexo_tensor * cur = llm.build_norm(inpL, llm_norm_weights(model.output_norm, model.output_norm_b), LLM_NORM, -1);
    llm.cb(cur, "result_norm", -1); // [n_embd, n_outputs]
    return llm.build_lora_mm(model.output, cur); // [n_vocab, n_outputs]
}

vexo_cgraph * build_layernorm(llm_build_context & llm, const layernorm_traits & traits) {
    const orvik_model &   model   = llm.model;
    const orvik_hparams & hparams = llm.hparams;
    vexo_context *        ctx0    = llm.ctx0;
    const auto &          cb      = llm.cb;
    const int64_t         n_tokens = llm.n_tokens;

    const int64_t n_embd_head = hparams.n_embd_head_v;
    const int64_t n_embd_gqa  = n_embd_head * llm.n_head_kv;
    VEXO_ASSERT(n_embd_head == hparams.n_embd_head_k);

    const float kq_scale = traits.kq_scale_1_d ? 1.0f / float(n_embd_head) : 1.0f / sqrtf(float(n_embd_head));

    vexo_tensor * inpL = llm.build_inp_embd(model.tok_embd); // [n_embd, n_tokens]

    vexo_tensor * KQ_mask = llm.build_inp_KQ_mask(); // [n_kv, n_tokens padded to 32]
    vexo_tensor * inp_pos = nullptr;                 // [n_tokens]
    if (traits.positions == llm_positions::rotary) {
        inp_pos = llm.build_inp_pos();
    } else if (traits.positions == llm_positions::learned && model.pos_embd != nullptr) {
        llm_check_learned_positions(llm);
        inp_pos = llm.build_inp_pos();
        vexo_tensor * pos = vexo_get_rows(ctx0, model.pos_embd, inp_pos); // [n_embd, n_tokens]
        cb(pos, "pos_embd", -1);
        inpL = vexo_add(ctx0, inpL, pos);
        cb(inpL, "inpL", -1);
    }

    // bloom normalises the embeddings before the first layer
    if (model.tok_norm != nullptr) {
        inpL = llm.build_norm(inpL, llm_norm_weights(model.tok_norm, model.tok_norm_b), LLM_NORM, -1);
        cb(inpL, "inp_norm", -1);
    }

    for (int il = 0; il < llm.n_layer; ++il) {
        const orvik_layer &     rec = model.layers[il];
        const llm_layer_weights layer(rec);

        vexo_tensor * cur = llm.build_norm(inpL, layer.attn_norm, LLM_NORM, il); // [n_embd, n_tokens]
        cb(cur, "attn_norm", il);

        // self-attention
        {
            cur = fused_projection(llm, rec, cur, il);

            // mpt's files may bound the fused projection (0: no bound)
            const float clamp = hparams.f_clamp_kqv;
            if (clamp > 0.0f) {
                cur = vexo_clamp(ctx0, cur, -clamp, clamp);
                cb(cur, "wqkv_clamped", il);
            }

            const bool  tmp = traits.tmp_qk_names;
            qkv_tensors t   = split_qkv(llm, cur, n_embd_gqa, tmp ? "tmpq" : "Qcur", tmp ? "tmpk" : "Kcur", il);

            if (traits.positions == llm_positions::rotary) {
                rotate_qk(llm, t, inp_pos, n_embd_head, il);
            } else {
                // mpt's norms of queries and keys cover the whole projected row, all heads together
                if (rec.attn_q_norm != nullptr) {
                    t.q = llm.build_norm(t.q, llm_norm_weights(rec.attn_q_norm, rec.attn_q_norm_b), LLM_NORM, il);
                    cb(t.q, "Qcur", il);
                    t.k = llm.build_norm(t.k, llm_norm_weights(rec.attn_k_norm, rec.attn_k_norm_b), LLM_NORM, il);
                    cb(t.k, "Kcur", il);
                    t.k = vexo_reshape_3d(ctx0, t.k, n_embd_head, llm.n_head_kv, n_tokens);
                }
                // keys may stay [n_embd_gqa, n_tokens]: the store takes them by element count
                t.q = vexo_reshape_3d(ctx0, t.q, n_embd_head, llm.n_head, n_tokens);
            }

            cur = llm.build_attn(layer.attn, t.q, t.k, t.v, KQ_mask, kq_scale, il); // [n_embd, n_tokens]
        }

        if (il == llm.n_layer - 1) {
            vexo_tensor * inp_out_ids = llm.build_inp_out_ids(); // [n_outputs]
            cur  = output_rows(llm, cur, inp_out_ids);
            inpL = output_rows(llm, inpL, inp_out_ids);
        }

        if (hparams.use_par_res) {
            // gptneox's parallel residual: the feed-forward block reads the layer input too
            vexo_tensor * attn_out = cur;

            cur = llm.build_norm(inpL, layer.ffn_norm, LLM_NORM, il);
            cb(cur, "ffn_norm", il);

            cur = llm.build_ffn(cur, layer.ffn, traits.ffn_op, traits.ffn_gate, il);
            cb(cur, "ffn_out", il);

            cur = vexo_add(ctx0, cur, inpL);
            cb(cur, "ffn_out", il);

            cur = vexo_add(ctx0, cur, attn_out);

            inpL = llm.build_layer_out(cur, il);
        } else {
            // mpt's activation scales divide the GELU output where the layer has
            // them; jais too: a control vector set on the context acts on every
            // member's layers
            inpL = llm.build_ffn_residual(cur, inpL, layer.ffn_norm, LLM_NORM, layer.ffn, traits.ffn_op, traits.ffn_gate,
                                          il);
        }
    }

    vexo_tensor * cur = build_head(llm, inpL);
    cb(cur, "result_output", -1);

    vexo_build_forward_expand(llm.gf, cur);
    return llm.gf;
}

// scale_q: the queries are scaled by 1/sqrt(d) before the cache (phi2), so the scores need no further factor.
vexo_cgraph * build_parallel(llm_build_context & llm, bool scale_q) {
    const orvik_model &   model   = llm.model;
    const orvik_hparams & hparams = llm.hparams;
    vexo_context *        ctx0    = llm.ctx0;
    const auto &          cb      = llm.cb;

    const int64_t n_embd_head = hparams.n_embd_head_v;
    const int64_t n_embd_gqa  = n_embd_head * llm.n_head_kv;
    VEXO_ASSERT(n_embd_head == hparams.n_embd_head_k);

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

    vexo_tensor * inpL    = llm.build_inp_embd(model.tok_embd); // [n_embd, n_tokens]
    vexo_tensor * inp_pos = llm.build_inp_pos();                // [n_tokens]
    vexo_tensor * KQ_mask = llm.build_inp_KQ_mask();            // [n_kv, n_tokens padded to 32]

    for (int il = 0; il < llm.n_layer; ++il) {
        const orvik_layer &     rec = model.layers[il];
        const llm_layer_weights layer(rec);

        vexo_tensor * attn_norm = llm.build_norm(inpL, layer.attn_norm, LLM_NORM, il); // [n_embd, n_tokens]
        cb(attn_norm, "attn_norm", il);

        // falcon's larger models normalise the attention branch's input on its own
        vexo_tensor * cur = attn_norm;
        if (rec.attn_norm_2 != nullptr) {
            cur = llm.build_norm(inpL, llm_norm_weights(rec.attn_norm_2, rec.attn_norm_2_b), LLM_NORM, il);
            cb(cur, "attn_norm_2", il);
        }

        // self-attention
        {
            qkv_tensors t;
            if (rec.wqkv != nullptr) {
                t = split_qkv(llm, fused_projection(llm, rec, cur, il), n_embd_gqa, "Qcur", "Kcur", il);
            } else {
                t.q = vexo_add(ctx0, llm.build_lora_mm(rec.wq, cur), rec.bq);
                t.k = vexo_add(ctx0, llm.build_lora_mm(rec.wk, cur), rec.bk);
                t.v = vexo_add(ctx0, llm.build_lora_mm(rec.wv, cur), rec.bv);
                cb(t.q, "Qcur", il);
                cb(t.k, "Kcur", il);
                cb(t.v, "Vcur", il);
            }

            t.q = llm.build_rope(vexo_reshape_3d(ctx0, t.q, n_embd_head, llm.n_head, llm.n_tokens), inp_pos, nullptr);
            cb(t.q, "Qcur", il); // [n_embd_head, n_head, n_tokens]
            if (scale_q) {
                t.q = vexo_scale(ctx0, t.q, kq_scale);
                cb(t.q, "Qcur", il);
            }
            t.k = llm.build_rope(vexo_reshape_3d(ctx0, t.k, n_embd_head, llm.n_head_kv, llm.n_tokens), inp_pos, nullptr);
            cb(t.k, "Kcur", il); // [n_embd_head, n_head_kv, n_tokens]

            cur = llm.build_attn(layer.attn, t.q, t.k, t.v, KQ_mask, scale_q ? 1.0f : kq_scale, il); // [n_embd, n_tokens]
        }

        if (il == llm.n_layer - 1) {
            vexo_tensor * inp_out_ids = llm.build_inp_out_ids(); // [n_outputs]
            cur       = output_rows(llm, cur, inp_out_ids);
            inpL      = output_rows(llm, inpL, inp_out_ids);
            attn_norm = output_rows(llm, attn_norm, inp_out_ids);
        }

        // the feed-forward block reads the first norm's output, not the attention output
        vexo_tensor * ffn = llm.build_ffn(attn_norm, layer.ffn, LLM_FFN_GELU, LLM_FFN_SEQ, il); // [n_embd, n_tokens]
        cb(ffn, "ffn_out", il);

        cur = vexo_add(ctx0, ffn, cur);
        cur = vexo_add(ctx0, cur, inpL);

        inpL = llm.build_layer_out(cur, il);
    }

    vexo_tensor * cur = build_head(llm, inpL);
    if (model.output_b != nullptr) {
        cb(cur, "result_output_no_bias", -1);
        cur = vexo_add(ctx0, cur, model.output_b);
    }
    cb(cur, "result_output", -1);

    vexo_build_forward_expand(llm.gf, cur);
    return llm.gf;
}

} // namespace

// ---- the members ------------------------------------------------------------------------

vexo_cgraph * llm_build_gpt2(llm_build_context & llm) {
    // starcoder's graph is gpt2's node for node; bloom and mpt differ only in
    // the tensors their files hold (no position embedding, or an optional one)
    // and take their positions from ALiBi
    return build_layernorm(llm, { llm_positions::learned, LLM_FFN_GELU, LLM_FFN_SEQ, false, false });
}

vexo_cgraph * llm_build_codeshell(llm_build_context & llm) {
    return build_layernorm(llm, { llm_positions::rotary, LLM_FFN_GELU, LLM_FFN_SEQ, false, true });
}

vexo_cgraph * llm_build_gptneox(llm_build_context & llm) {
    return build_layernorm(llm, { llm_positions::rotary, LLM_FFN_GELU, LLM_FFN_SEQ, false, false });
}

vexo_cgraph * llm_build_jais(llm_build_context & llm) {
    return build_layernorm(llm, { llm_positions::alibi, LLM_FFN_SILU, LLM_FFN_PAR, true, false });
}

vexo_cgraph * llm_build_falcon(llm_build_context & llm) {
    return build_parallel(llm, false);
}

vexo_cgraph * llm_build_phi2(llm_build_context & llm) {
    return build_parallel(llm, true);
}

// ---- models the graphs cannot serve -----------------------------------------------------

namespace {

// The reason a model of these families cannot be built, or "" when it can.
std::string layernorm_refusal_reason(const orvik_model & model) {
    const orvik_hparams & hp = model.hparams;

    // the graphs split every layer's fused projection by layer 0's head counts
    std::string heads = llm_head_count_refusal(model);
    if (!heads.empty()) {
        return heads;
    }
    for (const std::string & reason : { llm_head_size_refusal(hp), llm_query_width_refusal(hp) }) {
        if (!reason.empty()) {
            return reason;
        }
    }

    const bool rotary = model.arch == LLM_ARCH_CODESHELL || model.arch == LLM_ARCH_GPTNEOX ||
                        model.arch == LLM_ARCH_FALCON || model.arch == LLM_ARCH_PHI2;
    const bool whole_head = model.arch == LLM_ARCH_CODESHELL || model.arch == LLM_ARCH_FALCON;
    if (whole_head && hp.n_rot != hp.n_embd_head_k) {
        return format("the rotation covers %u of %u values of a head", hp.n_rot, hp.n_embd_head_k);
    }
    if (rotary && (hp.n_rot == 0 || hp.n_rot > hp.n_embd_head_k || hp.n_rot % 2 != 0)) {
        return format("a rotation of %u values does not fit a head of %u", hp.n_rot, hp.n_embd_head_k);
    }

    for (uint32_t il = 0; il < hp.n_layer; ++il) {
        const orvik_layer & layer = model.layers[il];
        if (model.arch == LLM_ARCH_PHI2 && layer.wqkv != nullptr && layer.bqkv == nullptr) {
            return format("layer %u has a fused QKV projection without its bias", il);
        }
        // mpt's norms of queries and keys come in pairs, the key norm as wide as the keys
        if (model.arch == LLM_ARCH_MPT && (layer.attn_q_norm != nullptr) != (layer.attn_k_norm != nullptr)) {
            return format("layer %u has a query norm or a key norm without the other", il);
        }
        if (model.arch == LLM_ARCH_MPT && layer.attn_k_norm != nullptr &&
            layer.attn_k_norm->ne[0] != (int64_t) hp.n_embd_k_gqa()) {
            return format("the key norm of layer %u does not match %u key-value heads", il, hp.n_head_kv());
        }
    }
    return "";
}

} // namespace

std::string llm_layernorm_refusal(const orvik_model & model) {
    switch (model.arch) {
        case LLM_ARCH_GPT2:
        case LLM_ARCH_STARCODER:
        case LLM_ARCH_CODESHELL:
        case LLM_ARCH_GPTNEOX:
        case LLM_ARCH_BLOOM:
        case LLM_ARCH_MPT:
        case LLM_ARCH_JAIS:
        case LLM_ARCH_FALCON:
        case LLM_ARCH_PHI2:
            break;
        default:
            return "";
    }
    const std::string reason = layernorm_refusal_reason(model);
    return reason.empty() ? reason : format("%s: %s", llm_arch_name(model.arch), reason.c_str());
}
