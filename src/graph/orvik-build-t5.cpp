// The encoder-decoder graphs of t5 (encoder while the context encodes, decoder
// otherwise) and the encoder-only graph of t5encoder.
//
// Neither has rotary or absolute positions: a learned bias per head and
// relative-position bucket is added to the query-key products (layer 0's
// table where a layer has none of its own), and the products are not scaled
// by the head size. RMS norms before every sub-block; the feed-forward block
// is gated GELU where the layer has a gate, plain ReLU otherwise.
//
// Encoder layer, x the layer input:
//   h   = x + attn_bidirectional(rms_norm(x) * attn_norm_enc, bias)
//   out = h + ffn(rms_norm(h) * ffn_norm_enc)
// and the encoder output "result_norm" = rms_norm(out) * output_norm_enc.
//
// Decoder layer, e the encoder rows kept by the context:
//   h   = x + attn_causal_over_cache(rms_norm(x) * attn_norm, bias)
//   c   = h + attn_cross(rms_norm(h) * attn_norm_cross, keys and values from e)
//   out = c + ffn(rms_norm(c) * ffn_norm)
// then logits = output (rms_norm(out) * output_norm). The cross-attention
// keys and values are recomputed in every decoder graph; only the
// self-attention lives in the KV cache.
#include "orvik-builders.h"
#include "orvik-graph-impl.h"

#include "orvik-impl.h"

namespace {

// The relative-bias table of a layer: its own, else layer 0's.
vexo_tensor * rel_bias_of(vexo_tensor * own, vexo_tensor * layer0) {
    return own != nullptr ? own : layer0;
}

// The tail of a T5 layer from the attention output cur and the residual res:
// only the wanted rows in the last layer, then the feed-forward block on the
// normalised sum, gated GELU where the layer has a gate and ReLU otherwise,
// its sum named "ffn_out" again, and the layer output.
vexo_tensor * build_t5_ffn_residual(llm_build_context & llm, vexo_tensor * cur, vexo_tensor * res,
                                    vexo_tensor * ffn_norm, vexo_tensor * up, vexo_tensor * gate,
                                    vexo_tensor * down, int il) {
    if (il == llm.n_layer - 1) {
        // the encoder's too, whatever the pooling: every token of an encode is an output
        llm_keep_output_rows(llm, cur, res);
    }
    llm_ffn_weights fw;
    fw.up   = up;
    fw.gate = gate;
    fw.down = down;
    const bool gated = gate != nullptr;
    return llm.build_ffn_residual(cur, res, ffn_norm, LLM_NORM_RMS, fw, gated ? LLM_FFN_GELU : LLM_FFN_RELU,
                                  gated ? LLM_FFN_PAR : LLM_FFN_SEQ, il, /* sum_named */ true);
}

// The heads of the attention's result kqv [n_embd_head, n_tokens, n_head]
// merged into rows and projected by wo: [n_embd, n_tokens].
vexo_tensor * build_t5_kqv_out(llm_build_context & llm, vexo_tensor * kqv, vexo_tensor * wo, int il) {
    vexo_context * ctx0 = llm.ctx0;
    llm.cb(kqv, "kqv", il);

    vexo_tensor * kqv_merged = vexo_permute(ctx0, kqv, 0, 2, 1, 3); // [n_embd_head, n_head, n_tokens]
    llm.cb(kqv_merged, "kqv_merged", il);

    // as wide as the key-value heads, which are as many as the query heads here
    const int64_t n_embd_gqa = llm.hparams.n_embd_head_v * llm.hparams.n_head_kv();
    vexo_tensor * cur = vexo_cont_2d(ctx0, kqv_merged, n_embd_gqa, llm.n_tokens); // [n_embd_gqa, n_tokens]
    llm.cb(cur, "kqv_merged_cont", il);

    vexo_build_forward_expand(llm.gf, cur);

    cur = llm.build_lora_mm(wo, cur); // [n_embd, n_tokens]
    llm.cb(cur, "kqv_out", il);

    return cur;
}

// Attention of the n_tokens queries over m key rows that are not in the KV
// cache (the encoder's own tokens, or the encoder rows in the decoder's
// cross-attention): Qcur [n_embd_head * n_head, n_tokens], Kcur and Vcur
// [n_embd_gqa, m]; the bias [m, n_tokens, n_head] is added to the products
// where given; then wo. Returns [n_embd, n_tokens].
vexo_tensor * build_t5_attn_uncached(llm_build_context & llm, vexo_tensor * Qcur, vexo_tensor * Kcur,
                                     vexo_tensor * Vcur, int64_t m, vexo_tensor * kq_mask, vexo_tensor * pos_bucket,
                                     vexo_tensor * rel_b, vexo_tensor * wo, int il) {
    vexo_context * ctx0        = llm.ctx0;
    const auto &   cb          = llm.cb;
    const int64_t  n_embd_head = llm.hparams.n_embd_head_v;
    const int64_t  n_embd_gqa  = n_embd_head * llm.hparams.n_head_kv();
    const int64_t  n_tokens    = llm.n_tokens;

    Qcur = vexo_reshape_3d(ctx0, Qcur, n_embd_head, llm.n_head, n_tokens);   // [n_embd_head, n_head, n_tokens]
    Kcur = vexo_reshape_3d(ctx0, Kcur, n_embd_head, llm.n_head_kv, m);       // [n_embd_head, n_head_kv, m]

    vexo_tensor * q = vexo_permute(ctx0, Qcur, 0, 2, 1, 3);                  // [n_embd_head, n_tokens, n_head]
    vexo_tensor * k = vexo_cont(ctx0, vexo_permute(ctx0, Kcur, 0, 2, 1, 3)); // [n_embd_head, m, n_head_kv]

    vexo_tensor * kq = vexo_mul_mat(ctx0, k, q); // [m, n_tokens, n_head]
    cb(kq, "kq", il);

    if (rel_b != nullptr) {
        kq = vexo_add(ctx0, kq, llm.build_pos_bias(pos_bucket, rel_b));
        cb(kq, "kq_b", il);
    }

    // scale 1: T5 does not divide the products by the square root of the head size
    kq = vexo_soft_max_ext(ctx0, kq, kq_mask, 1.0f, llm.hparams.f_max_alibi_bias);
    cb(kq, "kq_soft_max_ext", il);

    vexo_tensor * v = vexo_cont(ctx0, vexo_transpose(ctx0, vexo_reshape_2d(ctx0, Vcur, n_embd_gqa, m))); // [m, n_embd_gqa]
    cb(v, "v", il);

    vexo_tensor * kqv = vexo_mul_mat(ctx0, vexo_reshape_3d(ctx0, v, m, n_embd_head, llm.n_head_kv), kq); // [n_embd_head, n_tokens, n_head]
    return build_t5_kqv_out(llm, kqv, wo, il);
}

// The causal self-attention of a decoder layer over the KV cache, with the
// relative bias: the micro-batch's keys and values are stored at kv_head and
// the queries attend cells 0 to n_kv - 1 (V in the transposed layout, flash
// attention being off for these models). Returns [n_embd, n_tokens].
vexo_tensor * build_t5_self_attn(llm_build_context & llm, vexo_tensor * Qcur, vexo_tensor * Kcur, vexo_tensor * Vcur,
                                 vexo_tensor * kq_mask, vexo_tensor * pos_bucket, vexo_tensor * rel_b,
                                 vexo_tensor * wo, int il) {
    vexo_context *         ctx0        = llm.ctx0;
    const auto &           cb          = llm.cb;
    const orvik_kv_cache & kv          = llm.kv_self;
    const int64_t          n_embd_head = llm.hparams.n_embd_head_v;
    const int64_t          n_tokens    = llm.n_tokens;

    VEXO_ASSERT(!llm.flash_attn);

    llm.build_kv_store(Kcur, Vcur, il);

    // [n_embd_head_k, n_kv, n_head_kv]
    vexo_tensor * k = vexo_view_3d(ctx0, kv.k_l[il], llm.n_embd_head_k, llm.n_kv, llm.n_head_kv,
                                   vexo_row_size(kv.k_l[il]->type, llm.n_embd_k_gqa),
                                   vexo_row_size(kv.k_l[il]->type, llm.n_embd_head_k), 0);
    cb(k, "k", il);

    // the transposed cache seen as [n_kv, n_embd_head_v, n_head_kv]
    vexo_tensor * v = vexo_view_3d(ctx0, kv.v_l[il], llm.n_kv, llm.n_embd_head_v, llm.n_head_kv,
                                   vexo_element_size(kv.v_l[il]) * llm.n_ctx,
                                   vexo_element_size(kv.v_l[il]) * llm.n_ctx * llm.n_embd_head_v, 0);
    cb(v, "v", il);

    vexo_tensor * q = vexo_permute(ctx0, vexo_reshape_3d(ctx0, Qcur, n_embd_head, llm.n_head, n_tokens), 0, 2, 1, 3); // [n_embd_head, n_tokens, n_head]

    vexo_tensor * kq = vexo_mul_mat(ctx0, k, q); // [n_kv, n_tokens, n_head]
    cb(kq, "kq", il);

    kq = vexo_add(ctx0, kq, llm.build_pos_bias(pos_bucket, rel_b));
    cb(kq, "kq_b", il);

    kq = vexo_soft_max_ext(ctx0, kq, kq_mask, 1.0f, llm.hparams.f_max_alibi_bias);
    cb(kq, "kq_soft_max_ext", il);

    vexo_tensor * kqv = vexo_mul_mat(ctx0, v, kq); // [n_embd_head, n_tokens, n_head]
    return build_t5_kqv_out(llm, kqv, wo, il);
}

void check_t5_graph(const llm_build_context & llm) {
    if (llm.n_layer == 0) {
        VEXO_ABORT("fatal error");
    }
    const int64_t n_embd_head = llm.hparams.n_embd_head_v;
    VEXO_ASSERT(n_embd_head == llm.hparams.n_embd_head_k);
}

vexo_cgraph * build_t5_encoder(llm_build_context & llm) {
    const orvik_model & model = llm.model;
    const auto &        cb    = llm.cb;

    check_t5_graph(llm);

    vexo_tensor * inpL = llm.build_inp_embd(model.tok_embd); // [n_embd, n_tokens]

    VEXO_ASSERT(llm.lctx.is_encoding);

    vexo_tensor * pos_bucket = llm.build_inp_pos_bucket(false);  // [n_tokens, n_tokens]
    vexo_tensor * KQ_mask    = llm.build_inp_KQ_mask(false);     // [n_tokens, n_tokens padded to 32]

    for (int il = 0; il < llm.n_layer; ++il) {
        const orvik_layer & layer = model.layers[il];

        vexo_tensor * inpSA = inpL;

        vexo_tensor * cur = llm.build_norm(inpL, layer.attn_norm_enc, LLM_NORM_RMS, il); // [n_embd, n_tokens]
        cb(cur, "attn_norm", il);

        // self-attention over the whole input, both directions
        {
            vexo_tensor * Qcur = llm.build_linear(cur, layer.wq_enc, nullptr, "Qcur", il); // [n_embd_gqa, n_tokens]
            vexo_tensor * Kcur = llm.build_linear(cur, layer.wk_enc, nullptr, "Kcur", il); // [n_embd_gqa, n_tokens]
            vexo_tensor * Vcur = llm.build_linear(cur, layer.wv_enc, nullptr, "Vcur", il); // [n_embd_gqa, n_tokens]

            vexo_tensor * rel_b = rel_bias_of(layer.attn_rel_b_enc, model.layers[0].attn_rel_b_enc);
            cur = build_t5_attn_uncached(llm, Qcur, Kcur, Vcur, llm.n_tokens, KQ_mask, pos_bucket, rel_b,
                                         layer.wo_enc, il); // [n_embd, n_tokens]
        }

        inpL = build_t5_ffn_residual(llm, cur, inpSA, layer.ffn_norm_enc, layer.ffn_up_enc, layer.ffn_gate_enc,
                                     layer.ffn_down_enc, il); // [n_embd, n_tokens]
    }

    vexo_tensor * cur = inpL;
    cb(cur, "result_embd", -1);

    cur = llm.build_norm(cur, model.output_norm_enc, LLM_NORM_RMS, -1); // [n_embd, n_outputs]
    cb(cur, "result_norm", -1);

    vexo_build_forward_expand(llm.gf, cur);

    return llm.gf;
}

vexo_cgraph * build_t5_decoder(llm_build_context & llm) {
    const orvik_model & model = llm.model;
    vexo_context *      ctx0  = llm.ctx0;
    const auto &        cb    = llm.cb;

    check_t5_graph(llm);

    vexo_tensor * inpL = llm.build_inp_embd(model.tok_embd); // [n_embd, n_tokens]

    VEXO_ASSERT(!llm.lctx.is_encoding);
    VEXO_ASSERT(llm.n_outputs_enc > 0 && "call orvik_encode() first");

    const int64_t n_outputs_enc = llm.n_outputs_enc;

    vexo_tensor * embd_enc      = llm.build_inp_embd_enc();        // [n_embd, n_outputs_enc]
    vexo_tensor * pos_bucket    = llm.build_inp_pos_bucket(true);  // [n_kv, n_tokens]
    vexo_tensor * KQ_mask       = llm.build_inp_KQ_mask(true);     // [n_kv, n_tokens padded to 32]
    vexo_tensor * KQ_mask_cross = llm.build_inp_KQ_mask_cross();   // [n_outputs_enc, n_tokens padded to 32]

    for (int il = 0; il < llm.n_layer; ++il) {
        const orvik_layer & layer = model.layers[il];

        vexo_tensor * inpSA = inpL;

        vexo_tensor * cur = llm.build_norm(inpL, layer.attn_norm, LLM_NORM_RMS, il); // [n_embd, n_tokens]
        cb(cur, "attn_norm", il);

        // causal self-attention over the cache
        {
            vexo_tensor * Qcur = llm.build_linear(cur, layer.wq, nullptr, "Qcur", il); // [n_embd_gqa, n_tokens]
            vexo_tensor * Kcur = llm.build_linear(cur, layer.wk, nullptr, "Kcur", il); // [n_embd_gqa, n_tokens]
            vexo_tensor * Vcur = llm.build_linear(cur, layer.wv, nullptr, "Vcur", il); // [n_embd_gqa, n_tokens]

            vexo_tensor * rel_b = rel_bias_of(layer.attn_rel_b, model.layers[0].attn_rel_b);
            cur = build_t5_self_attn(llm, Qcur, Kcur, Vcur, KQ_mask, pos_bucket, rel_b, layer.wo, il); // [n_embd, n_tokens]
        }

        cur = vexo_add(ctx0, cur, inpSA); // [n_embd, n_tokens]
        cb(cur, "cross_inp", il);

        vexo_tensor * inpCA = cur;

        cur = llm.build_norm(cur, layer.attn_norm_cross, LLM_NORM_RMS, il);
        cb(cur, "attn_norm_cross", il);

        // cross-attention: the queries of the decoder's tokens over every encoder row
        {
            vexo_tensor * Qcur = llm.build_linear(cur, layer.wq_cross, nullptr, "Qcur", il); // [n_embd_gqa, n_tokens]
            vexo_tensor * Kcur = llm.build_linear(embd_enc, layer.wk_cross, nullptr, "Kcur", il); // [n_embd_gqa, n_outputs_enc]
            vexo_tensor * Vcur = llm.build_linear(embd_enc, layer.wv_cross, nullptr, "Vcur", il); // [n_embd_gqa, n_outputs_enc]

            cur = build_t5_attn_uncached(llm, Qcur, Kcur, Vcur, n_outputs_enc, KQ_mask_cross, nullptr, nullptr,
                                         layer.wo_cross, il); // [n_embd, n_tokens]
        }

        inpL = build_t5_ffn_residual(llm, cur, inpCA, layer.ffn_norm, layer.ffn_up, layer.ffn_gate, layer.ffn_down,
                                     il); // [n_embd, n_tokens]
    }

    vexo_tensor * cur = inpL;
    cb(cur, "result_embd", -1);

    cur = llm.build_norm(cur, model.output_norm, LLM_NORM_RMS, -1); // [n_embd, n_outputs]
    cb(cur, "result_norm", -1);

    cur = llm.build_lora_mm(model.output, cur); // [n_vocab, n_outputs]
    cb(cur, "result_output", -1);

    vexo_build_forward_expand(llm.gf, cur);

    return llm.gf;
}

std::string t5_refusal_reason(const orvik_model & model) {
    const orvik_hparams & hp = model.hparams;

    std::string reason = llm_head_count_refusal(model);
    if (!reason.empty()) {
        return reason;
    }
    // the merged attention rows are n_head_kv heads wide
    if (hp.n_head_kv() != hp.n_head()) {
        return format("%u query heads cannot share %u key-value heads", hp.n_head(), hp.n_head_kv());
    }
    reason = llm_head_size_refusal(hp);
    if (!reason.empty()) {
        return reason;
    }
    // layers without a table of their own read layer 0's
    if (model.layers[0].attn_rel_b_enc == nullptr) {
        return "layer 0 has no encoder relative-position bias";
    }
    if (model.arch == LLM_ARCH_T5 && model.layers[0].attn_rel_b == nullptr) {
        return "layer 0 has no decoder relative-position bias";
    }
    return "";
}

} // namespace

vexo_cgraph * llm_build_t5(llm_build_context & llm) {
    return llm.lctx.is_encoding ? build_t5_encoder(llm) : build_t5_decoder(llm);
}

vexo_cgraph * llm_build_t5encoder(llm_build_context & llm) {
    return build_t5_encoder(llm);
}

std::string llm_t5_refusal(const orvik_model & model) {
    if (model.arch != LLM_ARCH_T5 && model.arch != LLM_ARCH_T5ENCODER) {
        return "";
    }
    if (model.hparams.vocab_only || model.layers.size() < model.hparams.n_layer) {
        return ""; // a model without weights never gets a graph
    }
    const std::string reason = t5_refusal_reason(model);
    return reason.empty() ? reason : format("%s: %s", llm_arch_name(model.arch), reason.c_str());
}
