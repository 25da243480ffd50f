// The reference decoder graph, shared by orvik, minicpm, granite and
// granitemoe: RMS pre-norms, rotary queries and keys, grouped-query attention
// over the KV cache, a SiLU-gated feed-forward block (dense or experts), and
// the output head. The four differ only in the scales their files carry and
// the optional tensors they hold, never by a test of the architecture here.
//
// Per layer, with x the layer input (and a control vector added to out where
// one is set):
//   h   = x + s_res * attn(rms_norm(x) * attn_norm)
//   out = h + s_res * ffn(rms_norm(h) * ffn_norm)
// then logits = output (rms_norm(out) * output_norm) / s_logit; each scale
// applies only where the file sets it.
#include "orvik-builders.h"
#include "orvik-graph-impl.h"

#include <cmath>

vexo_cgraph * llm_build_context::build_orvik() {
    // the rotation covers the whole head
    const int64_t n_embd_head = hparams.n_embd_head_v;
    VEXO_ASSERT(n_embd_head == hparams.n_embd_head_k);
    VEXO_ASSERT(n_embd_head == hparams.n_rot);

    const float kq_scale = hparams.f_attention_scale == 0.0f ? 1.0f / sqrtf(float(n_embd_head)) : hparams.f_attention_scale;
    const float res_scale = hparams.f_residual_scale; // 0: none

    vexo_tensor * inpL = build_inp_embd(model.tok_embd); // [n_embd, n_tokens]

    vexo_tensor * inp_pos = build_inp_pos();     // [n_tokens]
    vexo_tensor * KQ_mask = build_inp_KQ_mask(); // [n_kv, n_tokens padded to 32]

    for (int il = 0; il < n_layer; ++il) {
        const llm_layer_weights layer(model.layers[il]);

        vexo_tensor * inpSA = inpL; // [n_embd, n_tokens]

        vexo_tensor * cur = build_norm(inpL, layer.attn_norm, LLM_NORM_RMS, il); // [n_embd, n_tokens]
        cb(cur, "attn_norm", il);

        // self-attention
        {
            vexo_tensor * rope_factors = build_rope_factors(il); // [n_rot / 2] or null

            // [n_embd_head * n_head, n_tokens], [n_embd_k_gqa, n_tokens], [n_embd_v_gqa, n_tokens]
            vexo_tensor * Qcur = build_linear(cur, layer.attn.wq, layer.attn.bq, "Qcur", il);
            vexo_tensor * Kcur = build_linear(cur, layer.attn.wk, layer.attn.bk, "Kcur", il);
            vexo_tensor * Vcur = build_linear(cur, layer.attn.wv, layer.attn.bv, "Vcur", il);

            Qcur = build_rope(vexo_reshape_3d(ctx0, Qcur, n_embd_head, n_head, n_tokens), inp_pos, rope_factors);
            cb(Qcur, "Qcur", il); // [n_embd_head, n_head, n_tokens]

            Kcur = build_rope(vexo_reshape_3d(ctx0, Kcur, n_embd_head, n_head_kv, n_tokens), inp_pos, rope_factors);
            cb(Kcur, "Kcur", il); // [n_embd_head, n_head_kv, n_tokens]

            cur = build_attn(layer.attn, Qcur, Kcur, Vcur, KQ_mask, kq_scale, il); // [n_embd, n_tokens]
        }

        if (il == n_layer - 1) {
            // only the rows whose output is wanted go through the last block and the head:
            // from here on n_tokens stands for n_outputs in the shapes
            vexo_tensor * inp_out_ids = build_inp_out_ids(); // [n_outputs]
            cur   = vexo_get_rows(ctx0, cur, inp_out_ids);   // [n_embd, n_outputs]
            inpSA = vexo_get_rows(ctx0, inpSA, inp_out_ids); // [n_embd, n_outputs]
        }

        if (res_scale != 0.0f) {
            cur = vexo_scale(ctx0, cur, res_scale);
        }

        vexo_tensor * ffn_inp = vexo_add(ctx0, cur, inpSA); // [n_embd, n_tokens]
        cb(ffn_inp, "ffn_inp", il);

        cur = build_norm(ffn_inp, layer.ffn_norm, LLM_NORM_RMS, il); // [n_embd, n_tokens]
        cb(cur, "ffn_norm", il);

        if (layer.moe.gate_inp == nullptr) {
            cur = build_ffn(cur, layer.ffn, LLM_FFN_SILU, LLM_FFN_PAR, il); // [n_embd, n_tokens]
            cb(cur, "ffn_out", il);
        } else {
            // the experts' weights renormalised over the chosen ones
            cur = build_moe_ffn(cur, layer.moe, LLM_FFN_SILU, true, false, 0.0f, il); // [n_embd, n_tokens]
            cb(cur, "ffn_moe_out", il);
        }

        if (res_scale != 0.0f) {
            cur = vexo_scale(ctx0, cur, res_scale);
        }

        cur = vexo_add(ctx0, cur, ffn_inp); // [n_embd, n_tokens]
        cb(cur, "ffn_out", il);

        cur = build_layer_out(cur, il);

        // input for the next layer
        inpL = cur;
    }

    vexo_tensor * cur = build_norm(inpL, model.output_norm, LLM_NORM_RMS, -1); // [n_embd, n_outputs]
    cb(cur, "result_norm", -1);

    cur = build_lora_mm(model.output, cur); // [n_vocab, n_outputs]

    if (hparams.f_logit_scale != 0.0f) {
        cur = vexo_scale(ctx0, cur, 1.0f / hparams.f_logit_scale);
    }

    cb(cur, "result_output", -1);

    vexo_build_forward_expand(gf, cur);

    // everything here follows from the key a kept graph is matched on, but for the
    // store cells, which build_kv_store recorded
    lctx.graph_reuse.builder_allows = true;

    return gf;
}

vexo_cgraph * llm_build_orvik(llm_build_context & llm) {
    return llm.build_orvik();
}
