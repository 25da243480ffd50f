// The Gemma decoders and the parallel-residual decoders.
//
// gemma and gemma2 (build_gemma_family) scale the input embeddings by
// sqrt(n_embd), scale the query before the attention and use a gated GELU
// feed-forward block with RMS norms. gemma2 adds a norm after the attention
// and after the feed-forward block, attends through the sliding window in
// even layers and the full mask in odd ones, soft-caps the attention scores
// (in the attention helper) and the final logits.
//
// command-r and plamo (build_parallel) run attention and the feed-forward
// block side by side on one normalised layer input:
//   out = x + attn(norm(x)) + ffn(norm(x))
// command-r with layer norms, optional per-head query and key norms and a
// logit scale; plamo with RMS norms.
#include "orvik-builders.h"
#include "orvik-graph-impl.h"

#include "orvik-impl.h"

#include <cmath>

namespace {

vexo_cgraph * build_gemma_family(llm_build_context & llm, bool gemma2) {
    const orvik_model &   model    = llm.model;
    const orvik_hparams & hparams  = llm.hparams;
    vexo_context *        ctx0     = llm.ctx0;
    const auto &          cb       = llm.cb;
    const int64_t         n_tokens = llm.n_tokens;

    const int64_t n_embd_head = hparams.n_embd_head_k;

    vexo_tensor * inpL = llm.build_inp_embd(model.tok_embd); // [n_embd, n_tokens]
    inpL = vexo_scale(ctx0, inpL, sqrtf(float(llm.n_embd)));
    cb(inpL, "inp_scaled", -1);

    vexo_tensor * inp_pos     = llm.build_inp_pos();                               // [n_tokens]
    vexo_tensor * KQ_mask     = llm.build_inp_KQ_mask();                           // [n_kv, n_tokens padded to 32]
    vexo_tensor * KQ_mask_swa = gemma2 ? llm.build_inp_KQ_mask_swa() : nullptr;

    // gemma2's largest size scales by the width per head rather than the head
    // size (the integer quotient); the refusal check keeps gemma2 models of
    // other sizes than 2B, 9B and 27B, which have no query scale, away
    const float q_scale = gemma2 && model.type == MODEL_27B ? 1.0f / sqrtf(float(llm.n_embd / llm.n_head))
                                                            : 1.0f / sqrtf(float(n_embd_head));

    for (int il = 0; il < llm.n_layer; ++il) {
        const orvik_layer &     rec = model.layers[il];
        const llm_layer_weights layer(rec);

        // gemma2: the window in even layers, the full mask in odd ones
        vexo_tensor * KQ_mask_l = gemma2 && il % 2 == 0 ? KQ_mask_swa : KQ_mask;

        vexo_tensor * cur = llm.build_norm(inpL, layer.attn_norm, LLM_NORM_RMS, il); // [n_embd, n_tokens]
        cb(cur, "attn_norm", il);

        vexo_tensor * Qcur = llm.build_linear(cur, layer.attn.wq, nullptr, "Qcur", il); // [n_embd_head * n_head, n_tokens]
        vexo_tensor * Kcur = llm.build_linear(cur, layer.attn.wk, nullptr, "Kcur", il); // [n_embd_k_gqa, n_tokens]
        vexo_tensor * Vcur = llm.build_linear(cur, layer.attn.wv, nullptr, "Vcur", il); // [n_embd_v_gqa, n_tokens]

        Qcur = llm.build_rope(vexo_reshape_3d(ctx0, Qcur, n_embd_head, llm.n_head, n_tokens), inp_pos, nullptr);
        cb(Qcur, "Qcur", il); // [n_embd_head, n_head, n_tokens]
        Qcur = vexo_scale(ctx0, Qcur, q_scale);
        cb(Qcur, "Qcur_scaled", il);
        Kcur = llm.build_rope(vexo_reshape_3d(ctx0, Kcur, n_embd_head, llm.n_head_kv, n_tokens), inp_pos, nullptr);
        cb(Kcur, "Kcur", il); // [n_embd_head, n_head_kv, n_tokens]

        llm_attn_weights aw;
        aw.wo = layer.attn.wo;
        cur = llm.build_attn(aw, Qcur, Kcur, Vcur, KQ_mask_l, 1.0f, il); // [n_embd, n_tokens]

        if (gemma2) {
            cur = llm.build_norm(cur, rec.attn_post_norm, LLM_NORM_RMS, il);
            cb(cur, "attn_post_norm", il);
        }

        if (il == llm.n_layer - 1) {
            vexo_tensor * inp_out_ids = llm.build_inp_out_ids(); // [n_outputs]
            cur  = vexo_get_rows(ctx0, cur, inp_out_ids);         // [n_embd, n_outputs]
            inpL = vexo_get_rows(ctx0, inpL, inp_out_ids);        // [n_embd, n_outputs]
        }

        vexo_tensor * sa_out = vexo_add(ctx0, cur, inpL); // [n_embd, n_tokens]
        cb(sa_out, "sa_out", il);

        cur = llm.build_norm(sa_out, layer.ffn_norm, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        cur = llm.build_ffn(cur, layer.ffn, LLM_FFN_GELU, LLM_FFN_PAR, il); // [n_embd, n_tokens]
        cb(cur, "ffn_out", il);

        if (gemma2) {
            // named as a tensor of no layer, so the per-layer placement of "norm" leaves it alone
            cur = llm.build_norm(cur, rec.ffn_post_norm, LLM_NORM_RMS, -1);
            cb(cur, "ffn_post_norm", -1);
        }

        cur  = vexo_add(ctx0, cur, sa_out); // [n_embd, n_tokens]
        inpL = llm.build_layer_out(cur, il);
    }

    vexo_tensor * cur = llm.build_norm(inpL, model.output_norm, LLM_NORM_RMS, -1); // [n_embd, n_outputs]
    cb(cur, "result_norm", -1);
    cur = llm.build_lora_mm(model.output, cur); // [n_vocab, n_outputs]

    if (gemma2) {
        // c tanh(logit / c): every logit within (-c, c)
        const float c = hparams.f_final_logit_softcapping;
        cur = vexo_scale(ctx0, cur, 1.0f / c);
        cur = vexo_tanh(ctx0, cur);
        cur = vexo_scale(ctx0, cur, c);
    }
    cb(cur, "result_output", -1);

    vexo_build_forward_expand(llm.gf, cur);
    return llm.gf;
}

// command-r (layer norms, per-head norms, logit scale) and plamo (RMS norms).
vexo_cgraph * build_parallel(llm_build_context & llm, bool command_r) {
    const orvik_model &   model    = llm.model;
    const orvik_hparams & hparams  = llm.hparams;
    vexo_context *        ctx0     = llm.ctx0;
    const auto &          cb       = llm.cb;
    const int64_t         n_tokens = llm.n_tokens;

    const int64_t n_embd_head = hparams.n_embd_head_v;
    VEXO_ASSERT(n_embd_head == hparams.n_embd_head_k);

    const llm_norm_type norm     = command_r ? LLM_NORM : LLM_NORM_RMS;
    const float         kq_scale = 1.0f / sqrtf(float(n_embd_head));

    vexo_tensor * inpL    = llm.build_inp_embd(model.tok_embd); // [n_embd, n_tokens]
    vexo_tensor * inp_pos = llm.build_inp_pos();                // [n_tokens]
    vexo_tensor * KQ_mask = llm.build_inp_KQ_mask();            // [n_kv, n_tokens padded to 32]

    for (int il = 0; il < llm.n_layer; ++il) {
        const orvik_layer &     rec = model.layers[il];
        const llm_layer_weights layer(rec);

        // both branches read this one normalised input
        vexo_tensor * ffn_inp = llm.build_norm(inpL, layer.attn_norm.w, norm, il); // [n_embd, n_tokens]
        cb(ffn_inp, "attn_norm", il);

        vexo_tensor * bq = command_r ? layer.attn.bq : nullptr;
        vexo_tensor * bk = command_r ? layer.attn.bk : nullptr;
        vexo_tensor * bv = command_r ? layer.attn.bv : nullptr;
        vexo_tensor * Qcur = llm.build_linear(ffn_inp, layer.attn.wq, bq, "Qcur", il); // [n_embd_head * n_head, n_tokens]
        vexo_tensor * Kcur = llm.build_linear(ffn_inp, layer.attn.wk, bk, "Kcur", il); // [n_embd_k_gqa, n_tokens]
        vexo_tensor * Vcur = llm.build_linear(ffn_inp, layer.attn.wv, bv, "Vcur", il); // [n_embd_v_gqa, n_tokens]

        Qcur = vexo_reshape_3d(ctx0, Qcur, n_embd_head, llm.n_head, n_tokens);    // [n_embd_head, n_head, n_tokens]
        Kcur = vexo_reshape_3d(ctx0, Kcur, n_embd_head, llm.n_head_kv, n_tokens); // [n_embd_head, n_head_kv, n_tokens]

        // command-r's per-head layer norms of queries and keys, both keyed on
        // the query norm; the key norm's weight is applied where there is one
        if (command_r && rec.attn_q_norm != nullptr) {
            Qcur = llm.build_norm(Qcur, rec.attn_q_norm, LLM_NORM, il);
            cb(Qcur, "Qcur", il);
            Kcur = llm.build_norm(Kcur, rec.attn_k_norm, LLM_NORM, il);
            cb(Kcur, "Kcur", il);
        }

        Qcur = llm.build_rope(Qcur, inp_pos, nullptr);
        cb(Qcur, "Qcur", il);
        Kcur = llm.build_rope(Kcur, inp_pos, nullptr);
        cb(Kcur, "Kcur", il);

        llm_attn_weights aw;
        aw.wo = layer.attn.wo;
        aw.bo = command_r ? layer.attn.bo : nullptr;
        vexo_tensor * attn_out = llm.build_attn(aw, Qcur, Kcur, Vcur, KQ_mask, kq_scale, il); // [n_embd, n_tokens]

        if (il == llm.n_layer - 1) {
            vexo_tensor * inp_out_ids = llm.build_inp_out_ids();   // [n_outputs]
            attn_out = vexo_get_rows(ctx0, attn_out, inp_out_ids); // [n_embd, n_outputs]
            inpL     = vexo_get_rows(ctx0, inpL, inp_out_ids);
            ffn_inp  = vexo_get_rows(ctx0, ffn_inp, inp_out_ids);
        }

        vexo_tensor * cur = llm.build_ffn(ffn_inp, layer.ffn, LLM_FFN_SILU, LLM_FFN_PAR, il); // [n_embd, n_tokens]
        cb(cur, "ffn_out", il);

        cur  = vexo_add(ctx0, cur, inpL);
        cur  = vexo_add(ctx0, cur, attn_out); // [n_embd, n_tokens]
        inpL = llm.build_layer_out(cur, il);
    }

    vexo_tensor * cur = llm.build_norm(inpL, model.output_norm, norm, -1); // [n_embd, n_outputs]
    cb(cur, "result_norm", -1);
    cur = llm.build_lora_mm(model.output, cur); // [n_vocab, n_outputs]
    if (command_r && hparams.f_logit_scale != 0.0f) {
        cur = vexo_scale(ctx0, cur, hparams.f_logit_scale);
    }
    cb(cur, "result_output", -1);

    vexo_build_forward_expand(llm.gf, cur);
    return llm.gf;
}

} // namespace

vexo_cgraph * llm_build_gemma(llm_build_context & llm) {
    return build_gemma_family(llm, false);
}

vexo_cgraph * llm_build_gemma2(llm_build_context & llm) {
    return build_gemma_family(llm, true);
}

vexo_cgraph * llm_build_command_r(llm_build_context & llm) {
    return build_parallel(llm, true);
}

vexo_cgraph * llm_build_plamo(llm_build_context & llm) {
    VEXO_ASSERT(llm.hparams.n_embd_head_v == llm.hparams.n_rot);
    return build_parallel(llm, false);
}
