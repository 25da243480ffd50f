// The latent-attention decoder with depth scaling (minicpm3).
//
// Queries go through a low-rank down-projection, an RMS norm and an
// up-projection; keys and values come from one compressed vector per token
// (normalised, then projected up per head) plus one small rotary key per
// token that every head shares. Each query and key head is a part without
// position information followed by a rotated part of n_rot values. The full
// keys and values go through the ordinary KV cache, so key heads of
// n_embd_head_k and value heads of n_embd_head_v values are stored.
//
// Around the attention, with x the layer input and L the layer count:
//   x0  = 12 * embedding
//   h   = x + 1.4 / sqrt(L) * attn(rms_norm(x) * attn_norm)
//   out = h + 1.4 / sqrt(L) * ffn(rms_norm(h) * ffn_norm)
//   logits = output (256 / n_embd * rms_norm(out) * output_norm)
//
// The latent projections are plain products (LoRA adapters act only on the
// output projection, the feed-forward block and the head). The rotary part
// sits at the end of each key head, where the K-shift's rotation does not
// look, so this architecture's cache cannot be shifted (its row in the table).
#include "orvik-builders.h"
#include "orvik-graph-impl.h"

#include <cmath>

vexo_cgraph * llm_build_minicpm3(llm_build_context & llm) {
    const orvik_model &   model   = llm.model;
    const orvik_hparams & hparams = llm.hparams;
    vexo_context *        ctx0    = llm.ctx0;
    const auto &          cb      = llm.cb;

    const float   scale_embd   = 12.0f;
    const float   scale_depth  = 1.4f;
    const float   scale_res    = scale_depth / sqrtf(float(llm.n_layer));
    const int64_t n_embd_base  = 256;
    const float   scale_lmhead = float(n_embd_base) / float(llm.n_embd);
    const float   kq_scale     = 1.0f / sqrtf(float(hparams.n_embd_head_k));

    vexo_tensor * inpL = llm.build_inp_embd(model.tok_embd); // [n_embd, n_tokens]
    inpL = vexo_scale(ctx0, inpL, scale_embd);
    cb(inpL, "inp_scaled", -1);

    vexo_tensor * inp_pos = llm.build_inp_pos();     // [n_tokens]
    vexo_tensor * KQ_mask = llm.build_inp_KQ_mask(); // [n_kv, n_tokens padded to 32]

    for (int il = 0; il < llm.n_layer; ++il) {
        const orvik_layer & layer = model.layers[il];

        vexo_tensor * rope_factors = llm.build_rope_factors(il); // [n_rot / 2] or null

        vexo_tensor * inpSA = inpL; // [n_embd, n_tokens]

        vexo_tensor * cur = llm.build_norm(inpL, layer.attn_norm, LLM_NORM_RMS, il); // [n_embd, n_tokens]
        cb(cur, "attn_norm", il);

        cur = llm_build_latent_attn(llm, cur, inp_pos, KQ_mask, rope_factors, llm.attn_factor, kq_scale, il); // [n_embd, n_tokens]

        if (il == llm.n_layer - 1) {
            llm_keep_output_rows(llm, cur, inpSA);
        }

        cur = vexo_scale(ctx0, cur, scale_res);
        cb(cur, "hidden_scaled", il);

        vexo_tensor * ffn_inp = vexo_add(ctx0, cur, inpSA); // [n_embd, n_tokens]
        cb(ffn_inp, "ffn_inp", il);

        cur = llm.build_norm(ffn_inp, layer.ffn_norm, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);

        llm_ffn_weights fw;
        fw.up   = layer.ffn_up;
        fw.gate = layer.ffn_gate;
        fw.down = layer.ffn_down;
        cur = llm.build_ffn(cur, fw, LLM_FFN_SILU, LLM_FFN_PAR, il); // [n_embd, n_tokens]
        cb(cur, "ffn_out", il);

        cur = vexo_scale(ctx0, cur, scale_res);
        cb(cur, "hidden_scaled_ffn", il);

        cur = vexo_add(ctx0, cur, ffn_inp);
        cur = llm.build_layer_out(cur, il);

        inpL = cur;
    }

    vexo_tensor * cur = llm.build_norm(inpL, model.output_norm, LLM_NORM_RMS, -1); // [n_embd, n_outputs]
    cb(cur, "result_norm", -1);

    cur = vexo_scale(ctx0, cur, scale_lmhead);
    cb(cur, "lmhead_scaling", -1);

    cur = llm.build_lora_mm(model.output, cur); // [n_vocab, n_outputs]
    cb(cur, "result_output", -1);

    vexo_build_forward_expand(llm.gf, cur);

    return llm.gf;
}
