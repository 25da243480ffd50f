// The reference decoder graph, shared by orvik, minicpm, granite and
// granitemoe: RMS pre-norms, rotary queries and keys, grouped-query attention
// over the KV cache, a SiLU-gated feed-forward block (dense or experts), and
// the output head. The four differ only in the scales their files carry and
// the optional tensors they hold, never by a test of the architecture here.
#include "orvik-builders.h"
#include "orvik-graph-impl.h"

#include <cmath>

vexo_cgraph * llm_build_context::build_orvik() {
    vexo_cgraph * gf = vexo_new_graph_custom(ctx0, orvik_model_max_nodes(model), false);

    // the rotation covers the whole head
    const int64_t n_embd_head = hparams.n_embd_head_v;
    VEXO_ASSERT(n_embd_head == hparams.n_embd_head_k);
    VEXO_ASSERT(n_embd_head == hparams.n_rot);

    // becomes n_outputs in the last layer, once the rows without output are dropped
    int32_t n_tokens = this->n_tokens;

    vexo_tensor * inpL = llm_build_inp_embd(ctx0, lctx, hparams, ubatch, model.tok_embd, cb); // [n_embd, n_tokens]

    vexo_tensor * inp_pos = build_inp_pos();     // [n_tokens]
    vexo_tensor * KQ_mask = build_inp_KQ_mask(); // [n_kv, n_tokens padded to 32]

    const float kq_scale = hparams.f_attention_scale == 0.0f ? 1.0f / sqrtf(float(n_embd_head)) : hparams.f_attention_scale;

    for (int il = 0; il < n_layer; ++il) {
        const orvik_layer & layer = model.layers[il];

        vexo_tensor * inpSA = inpL;

        vexo_tensor * cur = llm_build_norm(ctx0, inpL, hparams, layer.attn_norm, nullptr, LLM_NORM_RMS, cb, il);
        cb(cur, "attn_norm", il);

        // self-attention
        {
            vexo_tensor * rope_factors = build_rope_factors(il);

            vexo_tensor * Qcur = llm_build_lora_mm(lctx, ctx0, layer.wq, cur); // [n_embd_head * n_head, n_tokens]
            cb(Qcur, "Qcur", il);
            if (layer.bq) {
                Qcur = vexo_add(ctx0, Qcur, layer.bq);
                cb(Qcur, "Qcur", il);
            }

            vexo_tensor * Kcur = llm_build_lora_mm(lctx, ctx0, layer.wk, cur); // [n_embd_k_gqa, n_tokens]
            cb(Kcur, "Kcur", il);
            if (layer.bk) {
                Kcur = vexo_add(ctx0, Kcur, layer.bk);
                cb(Kcur, "Kcur", il);
            }

            vexo_tensor * Vcur = llm_build_lora_mm(lctx, ctx0, layer.wv, cur); // [n_embd_v_gqa, n_tokens]
            cb(Vcur, "Vcur", il);
            if (layer.bv) {
                Vcur = vexo_add(ctx0, Vcur, layer.bv);
                cb(Vcur, "Vcur", il);
            }

            // [n_embd_head, n_head, n_tokens]
            Qcur = vexo_rope_ext(ctx0, vexo_reshape_3d(ctx0, Qcur, n_embd_head, n_head, n_tokens), inp_pos, rope_factors,
                                 n_rot, rope_type, n_ctx_orig, freq_base, freq_scale, ext_factor, attn_factor,
                                 beta_fast, beta_slow);
            cb(Qcur, "Qcur", il);

            // [n_embd_head, n_head_kv, n_tokens]
            Kcur = vexo_rope_ext(ctx0, vexo_reshape_3d(ctx0, Kcur, n_embd_head, n_head_kv, n_tokens), inp_pos,
                                 rope_factors, n_rot, rope_type, n_ctx_orig, freq_base, freq_scale, ext_factor,
                                 attn_factor, beta_fast, beta_slow);
            cb(Kcur, "Kcur", il);

            cur = llm_build_kv(ctx0, lctx, kv_self, gf, layer.wo, layer.bo, Kcur, Vcur, Qcur, KQ_mask, n_tokens,
                               kv_head, n_kv, kq_scale, cb, il); // [n_embd, n_tokens]
        }

        if (il == n_layer - 1) {
            // only the rows whose output is wanted go through the last block and the head
            vexo_tensor * inp_out_ids = build_inp_out_ids(); // [n_outputs]
            n_tokens = n_outputs;
            cur   = vexo_get_rows(ctx0, cur, inp_out_ids);   // [n_embd, n_outputs]
            inpSA = vexo_get_rows(ctx0, inpSA, inp_out_ids); // [n_embd, n_outputs]
        }

        if (hparams.f_residual_scale != 0.0f) {
            cur = vexo_scale(ctx0, cur, hparams.f_residual_scale);
        }

        vexo_tensor * ffn_inp = vexo_add(ctx0, cur, inpSA);
        cb(ffn_inp, "ffn_inp", il);

        cur = llm_build_norm(ctx0, ffn_inp, hparams, layer.ffn_norm, nullptr, LLM_NORM_RMS, cb, il);
        cb(cur, "ffn_norm", il);

        if (layer.ffn_gate_inp == nullptr) {
            cur = llm_build_ffn(ctx0, lctx, cur, layer.ffn_up, layer.ffn_up_b, nullptr, layer.ffn_gate,
                                layer.ffn_gate_b, nullptr, layer.ffn_down, layer.ffn_down_b, nullptr, LLM_FFN_SILU,
                                LLM_FFN_PAR, cb, il);
            cb(cur, "ffn_out", il);
        } else {
            // the experts' weights renormalised over the chosen ones
            cur = llm_build_moe_ffn(ctx0, lctx, cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps,
                                    layer.ffn_down_exps, n_expert, n_expert_used, LLM_FFN_SILU, true, false, 0.0f, cb,
                                    il);
            cb(cur, "ffn_moe_out", il);
        }

        if (hparams.f_residual_scale != 0.0f) {
            cur = vexo_scale(ctx0, cur, hparams.f_residual_scale);
        }

        cur = vexo_add(ctx0, cur, ffn_inp);
        cb(cur, "ffn_out", il);

        cur = lctx.cvec.apply_to(ctx0, cur, il);
        cb(cur, "l_out", il);

        // input for the next layer
        inpL = cur;
    }

    vexo_tensor * cur = llm_build_norm(ctx0, inpL, hparams, model.output_norm, nullptr, LLM_NORM_RMS, cb, -1);
    cb(cur, "result_norm", -1);

    cur = llm_build_lora_mm(lctx, ctx0, model.output, cur); // [n_vocab, n_outputs]

    if (hparams.f_logit_scale != 0.0f) {
        cur = vexo_scale(ctx0, cur, 1.0f / hparams.f_logit_scale);
    }

    cb(cur, "result_output", -1);

    vexo_build_forward_expand(gf, cur);

    return gf;
}

vexo_cgraph * llm_build_orvik(llm_build_context & llm) {
    return llm.build_orvik();
}
