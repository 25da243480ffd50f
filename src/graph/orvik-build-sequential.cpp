// The sequential decoders with separate projections and the fused-projection
// decoders.
//
// starcoder2, nemotron, stablelm and refact share one layer (build_sequential):
// with x the layer input,
//   h   = x + attn(norm(x))
//   out = h + ffn(norm(h))
// differing in data: the kind of norm (a layer norm with shift, or RMS), the
// feed-forward activation (GELU, squared ReLU, gated SiLU), whether the output
// projection's bias is read, stablelm's per-head query and key norms and its
// layers without a feed-forward norm (then the block is parallel: out = x +
// attn(norm(x)) + ffn(norm(x))), and refact's positions by ALiBi alone (its
// rope type is NONE). bitnet (build_bitnet) adds sub-norms inside both blocks,
// one-value scales after its ternary products and the tied output head.
//
// phi3, chatglm and openelm project queries, keys and values with one fused
// matrix and cut its rows into the three parts. phi3 attends through the
// sliding window in every layer and scales its queries before the attention;
// openelm has its own head counts in every layer and normalises each query
// and key head.
//
// llm_sequential_refusal tells which models these graphs cannot serve.
#include "orvik-builders.h"
#include "orvik-graph-impl.h"

#include "orvik-impl.h"

#include <cmath>

namespace {

// The rows whose output is wanted, of each tensor given (the last layer's residual inputs).
void gather_outputs(llm_build_context & llm, std::initializer_list<vexo_tensor **> tensors) {
    vexo_tensor * inp_out_ids = llm.build_inp_out_ids(); // [n_outputs]
    for (vexo_tensor ** t : tensors) {
        *t = vexo_get_rows(llm.ctx0, *t, inp_out_ids); // [n_embd, n_outputs]
    }
}

// The final norm and the head: "result_norm", then the logits [n_vocab, n_outputs] "result_output".
vexo_tensor * build_head(llm_build_context & llm, vexo_tensor * inpL, llm_norm_type norm, vexo_tensor * head) {
    vexo_tensor * cur = llm.build_norm(inpL, llm_norm_weights(llm.model.output_norm, llm.model.output_norm_b), norm, -1);
    llm.cb(cur, "result_norm", -1); // [n_embd, n_outputs]
    cur = llm.build_lora_mm(head, cur); // [n_vocab, n_outputs]
    llm.cb(cur, "result_output", -1);
    return cur;
}

// ---- separate projections -----------------------------------------------------------

struct sequential_traits {
    llm_norm_type     norm;        // of every norm
    llm_ffn_op_type   ffn_op;
    llm_ffn_gate_type ffn_gate;
    bool              out_bias;    // the output projection's bias is read
    bool              sum_ffn_out; // the second residual sum is named "ffn_out" (nemotron)
};

vexo_cgraph * build_sequential(llm_build_context & llm, const sequential_traits & traits) {
    const orvik_model &   model    = llm.model;
    vexo_context *        ctx0     = llm.ctx0;
    const auto &          cb       = llm.cb;
    const int64_t         n_tokens = llm.n_tokens;

    const int64_t n_embd_head = llm.hparams.n_embd_head_v;
    VEXO_ASSERT(n_embd_head == llm.hparams.n_embd_head_k);

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

    vexo_tensor * inpL = llm.build_inp_embd(model.tok_embd); // [n_embd, n_tokens]

    // without a rotary embedding (refact) the positions enter as ALiBi biases through the mask
    vexo_tensor * inp_pos = llm.rope_type == ORVIK_ROPE_TYPE_NONE ? nullptr : llm.build_inp_pos(); // [n_tokens]
    vexo_tensor * KQ_mask = llm.build_inp_KQ_mask(); // [n_kv, n_tokens padded to 32]

    for (int il = 0; il < llm.n_layer; ++il) {
        const orvik_layer &     rec = model.layers[il];
        const llm_layer_weights layer(rec);

        vexo_tensor * inpSA = inpL; // [n_embd, n_tokens]

        vexo_tensor * attn_in = llm.build_norm(inpL, layer.attn_norm, traits.norm, il); // [n_embd, n_tokens]
        cb(attn_in, "attn_norm", il);

        vexo_tensor * Qcur = llm.build_linear(attn_in, layer.attn.wq, layer.attn.bq, "Qcur", il); // [n_embd_head * n_head, n_tokens]
        vexo_tensor * Kcur = llm.build_linear(attn_in, layer.attn.wk, layer.attn.bk, "Kcur", il); // [n_embd_k_gqa, n_tokens]
        vexo_tensor * Vcur = llm.build_linear(attn_in, layer.attn.wv, layer.attn.bv, "Vcur", il); // [n_embd_v_gqa, n_tokens]

        Qcur = vexo_reshape_3d(ctx0, Qcur, n_embd_head, llm.n_head, n_tokens);    // [n_embd_head, n_head, n_tokens]
        Kcur = vexo_reshape_3d(ctx0, Kcur, n_embd_head, llm.n_head_kv, n_tokens); // [n_embd_head, n_head_kv, n_tokens]

        // stablelm's per-head layer norms, each on its own
        if (rec.attn_q_norm != nullptr) {
            Qcur = llm.build_norm(Qcur, rec.attn_q_norm, LLM_NORM, il);
            cb(Qcur, "Qcur", il);
        }
        if (rec.attn_k_norm != nullptr) {
            Kcur = llm.build_norm(Kcur, rec.attn_k_norm, LLM_NORM, il);
            cb(Kcur, "Kcur", il);
        }

        if (inp_pos != nullptr) {
            // the rotation covers the first n_rot values of each head
            Qcur = llm.build_rope(Qcur, inp_pos, nullptr);
            Kcur = llm.build_rope(Kcur, inp_pos, nullptr);
        }
        cb(Qcur, "Qcur", il);
        cb(Kcur, "Kcur", il);

        llm_attn_weights aw;
        aw.wo = layer.attn.wo;
        aw.bo = traits.out_bias ? layer.attn.bo : nullptr;
        vexo_tensor * cur = llm.build_attn(aw, Qcur, Kcur, Vcur, KQ_mask, kq_scale, il); // [n_embd, n_tokens]

        if (il == llm.n_layer - 1) {
            gather_outputs(llm, { &cur, &inpSA, &attn_in });
        }

        vexo_tensor * ffn_inp = vexo_add(ctx0, cur, inpSA); // [n_embd, n_tokens]
        cb(ffn_inp, "ffn_inp", il);

        // a layer without a feed-forward norm is parallel: the block reads the attention's input
        if (layer.ffn_norm.w != nullptr) {
            cur = llm.build_norm(ffn_inp, layer.ffn_norm, traits.norm, il);
            cb(cur, "ffn_norm", il);
        } else {
            cur = attn_in;
        }

        llm_ffn_weights fw = layer.ffn;
        if (traits.ffn_gate == LLM_FFN_SEQ) {
            fw.gate = nullptr;
        }
        cur = llm.build_ffn(cur, fw, traits.ffn_op, traits.ffn_gate, il); // [n_embd, n_tokens]
        if (!traits.sum_ffn_out) {
            cb(cur, "ffn_out", il);
        }

        cur = vexo_add(ctx0, cur, ffn_inp); // [n_embd, n_tokens]
        if (traits.sum_ffn_out) {
            cb(cur, "ffn_out", il);
        }

        inpL = llm.build_layer_out(cur, il);
    }

    vexo_tensor * cur = build_head(llm, inpL, traits.norm, model.output);
    vexo_build_forward_expand(llm.gf, cur);
    return llm.gf;
}

// w cur times the one-value scale s when given, then plus b when given, named `name` after each step.
vexo_tensor * scaled_linear(llm_build_context & llm, vexo_tensor * cur, vexo_tensor * w, vexo_tensor * s,
                            vexo_tensor * b, const char * name, int il) {
    cur = llm.build_lora_mm(w, cur);
    if (s != nullptr) {
        cur = vexo_mul(llm.ctx0, cur, s);
    }
    llm.cb(cur, name, il);
    if (b != nullptr) {
        cur = vexo_add(llm.ctx0, cur, b);
        llm.cb(cur, name, il);
    }
    return cur;
}

} // namespace

vexo_cgraph * llm_build_starcoder2(llm_build_context & llm) {
    VEXO_ASSERT(llm.hparams.n_embd_head_v == llm.hparams.n_rot);
    return build_sequential(llm, { LLM_NORM, LLM_FFN_GELU, LLM_FFN_SEQ, true, false });
}

vexo_cgraph * llm_build_nemotron(llm_build_context & llm) {
    return build_sequential(llm, { LLM_NORM, LLM_FFN_RELU_SQR, LLM_FFN_SEQ, true, true });
}

vexo_cgraph * llm_build_stablelm(llm_build_context & llm) {
    return build_sequential(llm, { LLM_NORM, LLM_FFN_SILU, LLM_FFN_PAR, false, false });
}

vexo_cgraph * llm_build_refact(llm_build_context & llm) {
    return build_sequential(llm, { LLM_NORM_RMS, LLM_FFN_SILU, LLM_FFN_PAR, false, false });
}

vexo_cgraph * llm_build_bitnet(llm_build_context & llm) {
    const orvik_model & model    = llm.model;
    vexo_context *      ctx0     = llm.ctx0;
    const auto &        cb       = llm.cb;
    const int64_t       n_tokens = llm.n_tokens;

    const int64_t n_embd_head = llm.hparams.n_embd_head_v;
    VEXO_ASSERT(n_embd_head == llm.hparams.n_embd_head_k);

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

    vexo_tensor * inpL    = llm.build_inp_embd(model.tok_embd); // [n_embd, n_tokens]
    vexo_tensor * inp_pos = llm.build_inp_pos();                // [n_tokens]
    vexo_tensor * KQ_mask = llm.build_inp_KQ_mask();            // [n_kv, n_tokens padded to 32]

    for (int il = 0; il < llm.n_layer; ++il) {
        const orvik_layer & rec = model.layers[il];

        vexo_tensor * inpSA = inpL; // [n_embd, n_tokens]

        vexo_tensor * cur = llm.build_norm(inpL, rec.attn_norm, LLM_NORM_RMS, il); // [n_embd, n_tokens]
        cb(cur, "attn_norm", il);

        vexo_tensor * Qcur = scaled_linear(llm, cur, rec.wq, rec.wq_scale, rec.bq, "Qcur", il);
        vexo_tensor * Kcur = scaled_linear(llm, cur, rec.wk, rec.wk_scale, rec.bk, "Kcur", il);
        vexo_tensor * Vcur = scaled_linear(llm, cur, rec.wv, rec.wv_scale, rec.bv, "Vcur", il);

        Qcur = llm.build_rope(vexo_reshape_3d(ctx0, Qcur, n_embd_head, llm.n_head, n_tokens), inp_pos, nullptr);
        cb(Qcur, "Qcur", il); // [n_embd_head, n_head, n_tokens]
        Kcur = llm.build_rope(vexo_reshape_3d(ctx0, Kcur, n_embd_head, llm.n_head_kv, n_tokens), inp_pos, nullptr);
        cb(Kcur, "Kcur", il); // [n_embd_head, n_head_kv, n_tokens]

        // the merged heads, normalised before the output projection
        cur = llm.build_attn(llm_attn_weights(), Qcur, Kcur, Vcur, KQ_mask, kq_scale, il); // [n_embd, n_tokens]
        cur = llm.build_norm(cur, rec.attn_sub_norm, LLM_NORM_RMS, il);
        cb(cur, "attn_sub_norm", il);
        cur = scaled_linear(llm, cur, rec.wo, rec.wo_scale, rec.bo, "attn_o_out", il); // [n_embd, n_tokens]

        if (il == llm.n_layer - 1) {
            gather_outputs(llm, { &cur, &inpSA });
        }

        vexo_tensor * ffn_inp = vexo_add(ctx0, cur, inpSA); // [n_embd, n_tokens]
        cb(ffn_inp, "ffn_inp", il);

        cur = llm.build_norm(ffn_inp, rec.ffn_norm, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);

        // silu(gate) * up, normalised, then down
        llm_ffn_weights fw;
        fw.up     = rec.ffn_up;
        fw.up_s   = rec.ffn_up_scale;
        fw.gate   = rec.ffn_gate;
        fw.gate_s = rec.ffn_gate_scale;
        cur = llm.build_ffn(cur, fw, LLM_FFN_SILU, LLM_FFN_PAR, il); // [n_ff, n_tokens]
        cb(cur, "ffn_sub_out", il);
        cur = llm.build_norm(cur, rec.ffn_sub_norm, LLM_NORM_RMS, il);
        cb(cur, "ffn_sub_norm", il);
        cur = scaled_linear(llm, cur, rec.ffn_down, rec.ffn_down_scale, nullptr, "ffn_down", il); // [n_embd, n_tokens]

        cur = vexo_add(ctx0, cur, ffn_inp); // [n_embd, n_tokens]
        inpL = llm.build_layer_out(cur, il);
    }

    // the head is the token embedding
    vexo_tensor * cur = build_head(llm, inpL, LLM_NORM_RMS, model.tok_embd);
    vexo_build_forward_expand(llm.gf, cur);
    return llm.gf;
}

// ---- fused projections ----------------------------------------------------------------

namespace {

// A packed copy of n values of every row of cur starting at value `at`: [n, n_tokens].
vexo_tensor * cut_rows(llm_build_context & llm, vexo_tensor * cur, int64_t n, int64_t at) {
    return vexo_cont(llm.ctx0, vexo_view_2d(llm.ctx0, cur, n, cur->ne[1], cur->nb[1], at * vexo_element_size(cur)));
}

} // namespace

// phi3 and chatglm: a fused projection cut by layer 0's widths, a sequential block.
static vexo_cgraph * build_fused(llm_build_context & llm, bool phi3) {
    const orvik_model &   model    = llm.model;
    const orvik_hparams & hparams  = llm.hparams;
    vexo_context *        ctx0     = llm.ctx0;
    const auto &          cb       = llm.cb;
    const int64_t         n_tokens = llm.n_tokens;
    const int64_t         n_embd   = llm.n_embd;

    const int64_t n_embd_head = hparams.n_embd_head_v;
    VEXO_ASSERT(n_embd_head == hparams.n_embd_head_k);
    const int64_t n_embd_gqa = hparams.n_embd_v_gqa(0);

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

    vexo_tensor * inpL    = llm.build_inp_embd(model.tok_embd); // [n_embd, n_tokens]
    vexo_tensor * inp_pos = llm.build_inp_pos();                // [n_tokens]
    // phi3 attends through the sliding window in every layer
    vexo_tensor * KQ_mask = phi3 ? llm.build_inp_KQ_mask_swa() : llm.build_inp_KQ_mask(); // [n_kv, n_tokens padded to 32]

    for (int il = 0; il < llm.n_layer; ++il) {
        const orvik_layer &     rec = model.layers[il];
        const llm_layer_weights layer(rec);

        vexo_tensor * rope_factors = phi3 ? llm.build_rope_factors(il) : nullptr; // [n_rot / 2] or null

        vexo_tensor * residual = inpL; // [n_embd, n_tokens]

        vexo_tensor * cur = llm.build_norm(inpL, layer.attn_norm, LLM_NORM_RMS, il); // [n_embd, n_tokens]
        cb(cur, "attn_norm", il);

        vexo_tensor * Qcur, * Kcur, * Vcur;
        if (rec.wqkv != nullptr) {
            cur = llm.build_lora_mm(rec.wqkv, cur); // [n_embd + 2 * n_embd_gqa, n_tokens]
            cb(cur, "wqkv", il);
            if (rec.bqkv != nullptr) {
                cur = vexo_add(ctx0, cur, rec.bqkv);
                cb(cur, "bqkv", il);
            }
            Qcur = cut_rows(llm, cur, n_embd, 0);
            Kcur = cut_rows(llm, cur, n_embd_gqa, n_embd);
            Vcur = cut_rows(llm, cur, n_embd_gqa, n_embd + n_embd_gqa);
        } else {
            // each bias where the file has one
            Qcur = llm.build_linear(cur, layer.attn.wq, layer.attn.bq, "Qcur", il);
            Kcur = llm.build_linear(cur, layer.attn.wk, layer.attn.bk, "Kcur", il);
            Vcur = llm.build_linear(cur, layer.attn.wv, layer.attn.bv, "Vcur", il);
        }
        cb(Qcur, "Qcur", il); // [n_embd, n_tokens]
        cb(Kcur, "Kcur", il); // [n_embd_gqa, n_tokens]
        cb(Vcur, "Vcur", il); // [n_embd_gqa, n_tokens]

        Qcur = llm.build_rope(vexo_reshape_3d(ctx0, Qcur, n_embd_head, llm.n_head, n_tokens), inp_pos, rope_factors);
        Kcur = llm.build_rope(vexo_reshape_3d(ctx0, Kcur, n_embd_head, llm.n_head_kv, n_tokens), inp_pos, rope_factors);

        llm_attn_weights aw;
        aw.wo = layer.attn.wo;
        float attn_scale = kq_scale;
        if (phi3) {
            cb(Qcur, "Qcur", il);
            // the query is scaled before the attention, whose own scale is 1
            Qcur = vexo_scale(ctx0, Qcur, kq_scale);
            cb(Qcur, "Qcur", il);
            cb(Kcur, "Kcur", il);
            aw.bo      = layer.attn.bo;
            attn_scale = 1.0f;
        } else {
            cb(Qcur, "Qcur_rope", il);
            cb(Kcur, "Kcur_rope", il);
        }
        cur = llm.build_attn(aw, Qcur, Kcur, Vcur, KQ_mask, attn_scale, il); // [n_embd, n_tokens]

        if (il == llm.n_layer - 1) {
            gather_outputs(llm, { &cur, &residual });
        }

        // ffn_up gives 2 n_ff values: silu of the first half times the second
        llm_ffn_weights fw;
        fw.up   = layer.ffn.up;
        fw.down = layer.ffn.down;
        inpL = llm.build_ffn_residual(cur, residual, layer.ffn_norm, LLM_NORM_RMS, fw, LLM_FFN_SWIGLU, LLM_FFN_SEQ, il);
    }

    vexo_tensor * cur = build_head(llm, inpL, LLM_NORM_RMS, model.output);
    vexo_build_forward_expand(llm.gf, cur);
    return llm.gf;
}

vexo_cgraph * llm_build_phi3(llm_build_context & llm) {
    return build_fused(llm, true);
}

vexo_cgraph * llm_build_chatglm(llm_build_context & llm) {
    return build_fused(llm, false);
}

vexo_cgraph * llm_build_openelm(llm_build_context & llm) {
    const orvik_model &   model    = llm.model;
    const orvik_hparams & hparams  = llm.hparams;
    vexo_context *        ctx0     = llm.ctx0;
    const auto &          cb       = llm.cb;
    const int64_t         n_tokens = llm.n_tokens;

    const int64_t n_embd_head = hparams.n_embd_head_v;
    VEXO_ASSERT(n_embd_head == hparams.n_embd_head_k);

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

    vexo_tensor * inpL    = llm.build_inp_embd(model.tok_embd); // [n_embd, n_tokens]
    vexo_tensor * inp_pos = llm.build_inp_pos();                // [n_tokens]
    vexo_tensor * KQ_mask = llm.build_inp_KQ_mask();            // [n_kv, n_tokens padded to 32]

    for (int il = 0; il < llm.n_layer; ++il) {
        const orvik_layer &     rec = model.layers[il];
        const llm_layer_weights layer(rec);

        // every layer has its own head counts
        const int64_t n_head     = hparams.n_head(il);
        const int64_t n_head_kv  = hparams.n_head_kv(il);
        const int64_t n_head_qkv = 2 * n_head_kv + n_head;

        vexo_tensor * residual = inpL; // [n_embd, n_tokens]

        vexo_tensor * cur = llm.build_norm(inpL, layer.attn_norm, LLM_NORM_RMS, il); // [n_embd, n_tokens]
        cb(cur, "attn_norm", il);

        cur = llm.build_lora_mm(rec.wqkv, cur);
        cb(cur, "wqkv", il);
        // each token's row: all query heads, then all key heads, then all value heads
        cur = vexo_reshape_3d(ctx0, cur, hparams.n_embd_head_k, n_head_qkv, n_tokens);
        const size_t nb1 = cur->nb[1], nb2 = cur->nb[2];

        vexo_tensor * Qcur = vexo_cont(ctx0, vexo_view_3d(ctx0, cur, n_embd_head, n_head, n_tokens, nb1, nb2, 0));
        cb(Qcur, "Qcur", il); // [n_embd_head, n_head, n_tokens]
        vexo_tensor * Kcur = vexo_cont(ctx0, vexo_view_3d(ctx0, cur, n_embd_head, n_head_kv, n_tokens, nb1, nb2, nb1 * n_head));
        cb(Kcur, "Kcur", il); // [n_embd_head, n_head_kv, n_tokens]
        vexo_tensor * Vcur = vexo_cont(ctx0, vexo_view_3d(ctx0, cur, n_embd_head, n_head_kv, n_tokens, nb1, nb2,
                                                          nb1 * (n_head + n_head_kv)));
        cb(Vcur, "Vcur", il); // [n_embd_head, n_head_kv, n_tokens]

        Qcur = llm.build_norm(Qcur, rec.attn_q_norm, LLM_NORM_RMS, il);
        cb(Qcur, "Qcur", il);
        Kcur = llm.build_norm(Kcur, rec.attn_k_norm, LLM_NORM_RMS, il);
        cb(Kcur, "Kcur", il);

        Qcur = llm.build_rope(Qcur, inp_pos, nullptr);
        cb(Qcur, "Qcur", il);
        Kcur = llm.build_rope(Kcur, inp_pos, nullptr);
        cb(Kcur, "Kcur", il);

        Vcur = vexo_reshape_2d(ctx0, Vcur, n_embd_head * n_head_kv, n_tokens);
        cb(Vcur, "Vcur", il); // [n_embd_head * n_head_kv, n_tokens]

        llm_attn_weights aw;
        aw.wo = layer.attn.wo;
        cur = llm.build_attn(aw, Qcur, Kcur, Vcur, KQ_mask, kq_scale, il); // [n_embd, n_tokens]

        if (il == llm.n_layer - 1) {
            gather_outputs(llm, { &cur, &residual });
        }

        inpL = llm.build_ffn_residual(cur, residual, layer.ffn_norm, LLM_NORM_RMS, layer.ffn, LLM_FFN_SILU, LLM_FFN_PAR,
                                      il);
    }

    vexo_tensor * cur = build_head(llm, inpL, LLM_NORM_RMS, model.output);
    vexo_build_forward_expand(llm.gf, cur);
    return llm.gf;
}

// ---- models the graphs cannot serve -----------------------------------------------------

namespace {

std::string sequential_refusal_reason(const orvik_model & model) {
    const orvik_hparams & hp = model.hparams;
    const llm_arch        arch = model.arch;

    // only openelm's graph reads the head counts of each layer
    std::string heads = llm_head_count_refusal(model, arch == LLM_ARCH_OPENELM);
    if (!heads.empty()) {
        return heads;
    }
    // the gemma graphs read the key head size for both
    if (arch != LLM_ARCH_GEMMA && arch != LLM_ARCH_GEMMA2) {
        heads = llm_head_size_refusal(hp);
        if (!heads.empty()) {
            return heads;
        }
    }
    const bool full_rotation = arch == LLM_ARCH_STARCODER2 || arch == LLM_ARCH_PLAMO;
    if (arch != LLM_ARCH_REFACT && (full_rotation ? hp.n_rot != hp.n_embd_head_k
                                                  : hp.n_rot > hp.n_embd_head_k || hp.n_rot % 2 != 0)) {
        return format("a rotation of %u values does not fit a head of %u", hp.n_rot, hp.n_embd_head_k);
    }
    if (arch == LLM_ARCH_GEMMA2 && model.type != MODEL_2B && model.type != MODEL_9B && model.type != MODEL_27B) {
        return format("there is a query scale for 26 layers (2B), 42 layers (9B) and 46 layers (27B), not for %u",
                      hp.n_layer);
    }
    if ((arch == LLM_ARCH_PHI3 || arch == LLM_ARCH_GEMMA2) && hp.n_swa == 0) {
        return "a sliding window of 0 hides every cell";
    }
    if (arch == LLM_ARCH_PHI3 || arch == LLM_ARCH_CHATGLM) {
        // the fused rows are cut by the query width and layer 0's key-value width
        heads = llm_query_width_refusal(hp);
        if (!heads.empty()) {
            return heads;
        }
        for (uint32_t il = 0; il < hp.n_layer; ++il) {
            const orvik_layer & l = model.layers[il];
            if (l.wqkv == nullptr && (arch == LLM_ARCH_CHATGLM || l.wq == nullptr || l.wk == nullptr || l.wv == nullptr)) {
                return format("layer %u has neither a fused nor all three separate query, key and value projections", il);
            }
        }
    }
    return "";
}

} // namespace

std::string llm_sequential_refusal(const orvik_model & model) {
    switch (model.arch) {
        case LLM_ARCH_STARCODER2:
        case LLM_ARCH_NEMOTRON:
        case LLM_ARCH_STABLELM:
        case LLM_ARCH_REFACT:
        case LLM_ARCH_BITNET:
        case LLM_ARCH_PHI3:
        case LLM_ARCH_CHATGLM:
        case LLM_ARCH_OPENELM:
        case LLM_ARCH_GEMMA:
        case LLM_ARCH_GEMMA2:
        case LLM_ARCH_COMMAND_R:
        case LLM_ARCH_PLAMO:
            break;
        default:
            return "";
    }
    const std::string reason = sequential_refusal_reason(model);
    return reason.empty() ? reason : format("%s: %s", llm_arch_name(model.arch), reason.c_str());
}
