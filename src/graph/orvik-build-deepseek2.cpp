// The latent-attention expert decoder (deepseek2).
//
// Keys and values come from one compressed vector per token (normalised,
// then projected up per head) plus one small rotary key per token that every
// head shares; queries come from one projection (the 27-layer lite model) or
// from a low-rank down-projection, an RMS norm and an up-projection. Each
// query and key head is a part without position information followed by a
// rotated part of n_rot values. The full keys and values go through the
// ordinary KV cache, so key heads of n_embd_head_k and value heads of
// n_embd_head_v values are stored (and flash attention is off where the two
// differ). The feed-forward stage is deepseek's: dense blocks in the leading
// layers, then routed experts, here with their weights times
// expert_weights_scale, plus shared experts.
//
// With s = 1 / freq_scale the scales are
//   mscale      = attn_factor * (1 + rope_yarn_log_mul * ln s)
//   kq_scale    = mscale^2 / sqrt(n_embd_head_k)
//   rope factor = 1 / (1 + 0.1 * ln s)   (in place of attn_factor)
//
// The latent projections and the head are plain products, so LoRA adapters
// act only on the output projection and the feed-forward weights. The
// rotated part sits at the end of each key head, where the K-shift's
// rotation does not look, so this architecture's cache cannot be shifted
// (its row in the table).
#include "orvik-builders.h"
#include "orvik-graph-impl.h"

#include "orvik-impl.h"

#include <cmath>

vexo_tensor * llm_build_latent_attn(llm_build_context & llm, vexo_tensor * cur, vexo_tensor * inp_pos,
                                    vexo_tensor * KQ_mask, vexo_tensor * rope_factors, float rope_attn_factor,
                                    float kq_scale, int il) {
    const orvik_hparams & hparams = llm.hparams;
    const orvik_layer &   layer   = llm.model.layers[il];
    vexo_context *        ctx0    = llm.ctx0;
    const auto &          cb      = llm.cb;
    const int64_t         n_head   = llm.n_head;
    const int64_t         n_tokens = llm.n_tokens;

    const int64_t n_embd_head_k       = hparams.n_embd_head_k;
    const int64_t n_embd_head_v       = hparams.n_embd_head_v;
    const int64_t n_embd_head_qk_rope = hparams.n_rot;
    const int64_t n_embd_head_qk_nope = hparams.n_embd_head_k - hparams.n_rot; // context creation refuses n_rot > n_embd_head_k
    const int64_t kv_lora_rank        = hparams.n_lora_kv;

    // the rotation of the rotary parts at the micro-batch's positions
    auto rope = [&](vexo_tensor * x) {
        return vexo_rope_ext(ctx0, x, inp_pos, rope_factors, llm.n_rot, llm.rope_type, llm.n_ctx_orig, llm.freq_base,
                             llm.freq_scale, llm.ext_factor, rope_attn_factor, llm.beta_fast, llm.beta_slow);
    };

    vexo_tensor * q;
    if (layer.wq != nullptr) { // the 27-layer lite model
        q = vexo_mul_mat(ctx0, layer.wq, cur); // [n_embd_head_k * n_head, n_tokens]
        cb(q, "q", il);
    } else {
        q = vexo_mul_mat(ctx0, layer.wq_a, cur); // [n_lora_q, n_tokens]
        cb(q, "q", il);
        q = llm.build_norm(q, layer.attn_q_a_norm, LLM_NORM_RMS, il);
        cb(q, "q", il);
        q = vexo_mul_mat(ctx0, layer.wq_b, q); // [n_embd_head_k * n_head, n_tokens]
        cb(q, "q", il);
    }

    // each head: n_embd_head_qk_nope values without position, then n_embd_head_qk_rope rotated ones
    const size_t q_nb1 = vexo_row_size(q->type, n_embd_head_k);
    const size_t q_nb2 = vexo_row_size(q->type, n_embd_head_k * n_head);
    vexo_tensor * q_nope = vexo_view_3d(ctx0, q, n_embd_head_qk_nope, n_head, n_tokens, q_nb1, q_nb2, 0);
    cb(q_nope, "q_nope", il); // [n_embd_head_qk_nope, n_head, n_tokens]
    vexo_tensor * q_pe = vexo_view_3d(ctx0, q, n_embd_head_qk_rope, n_head, n_tokens, q_nb1, q_nb2,
                                      vexo_row_size(q->type, n_embd_head_qk_nope));
    cb(q_pe, "q_pe", il); // [n_embd_head_qk_rope, n_head, n_tokens]

    // the compressed key-value vector and the shared rotary key of every token
    vexo_tensor * kv_pe_compresseed = vexo_mul_mat(ctx0, layer.wkv_a_mqa, cur); // [kv_lora_rank + n_rot, n_tokens]
    cb(kv_pe_compresseed, "kv_pe_compresseed", il);

    vexo_tensor * kv_compressed =
        vexo_view_2d(ctx0, kv_pe_compresseed, kv_lora_rank, n_tokens, kv_pe_compresseed->nb[1], 0);
    cb(kv_compressed, "kv_compressed", il); // [kv_lora_rank, n_tokens]

    vexo_tensor * k_pe = vexo_view_3d(ctx0, kv_pe_compresseed, n_embd_head_qk_rope, 1, n_tokens,
                                      kv_pe_compresseed->nb[1], kv_pe_compresseed->nb[1],
                                      vexo_row_size(kv_pe_compresseed->type, kv_lora_rank));
    cb(k_pe, "k_pe", il); // [n_embd_head_qk_rope, 1, n_tokens]

    kv_compressed = vexo_cont(ctx0, kv_compressed);
    kv_compressed = llm.build_norm(kv_compressed, layer.attn_kv_a_norm, LLM_NORM_RMS, il);
    cb(kv_compressed, "kv_compressed", il);

    // per head: the key part without position, then the value
    vexo_tensor * kv = vexo_mul_mat(ctx0, layer.wkv_b, kv_compressed); // [n_head * (nope + n_embd_head_v), n_tokens]
    cb(kv, "kv", il);

    const size_t kv_nb1 = vexo_row_size(kv->type, n_embd_head_qk_nope + n_embd_head_v);
    const size_t kv_nb2 = vexo_row_size(kv->type, (n_embd_head_qk_nope + n_embd_head_v) * n_head);
    vexo_tensor * k_nope = vexo_view_3d(ctx0, kv, n_embd_head_qk_nope, n_head, n_tokens, kv_nb1, kv_nb2, 0);
    cb(k_nope, "k_nope", il); // [n_embd_head_qk_nope, n_head, n_tokens]

    vexo_tensor * v_states = vexo_view_3d(ctx0, kv, n_embd_head_v, n_head, n_tokens, kv_nb1, kv_nb2,
                                          vexo_row_size(kv->type, n_embd_head_qk_nope));
    cb(v_states, "v_states", il); // [n_embd_head_v, n_head, n_tokens]
    v_states = vexo_cont(ctx0, v_states);
    cb(v_states, "v_states", il);
    v_states = vexo_view_2d(ctx0, v_states, n_embd_head_v * n_head, n_tokens,
                            vexo_row_size(kv->type, n_embd_head_v * n_head), 0);
    cb(v_states, "v_states", il); // [n_embd_head_v * n_head, n_tokens]

    q_pe = rope(vexo_cont(ctx0, q_pe));
    cb(q_pe, "q_pe", il);
    k_pe = rope(vexo_cont(ctx0, k_pe));
    cb(k_pe, "k_pe", il);

    vexo_tensor * q_states = vexo_concat(ctx0, q_nope, q_pe, 0);
    cb(q_states, "q_states", il); // [n_embd_head_k, n_head, n_tokens]

    // the one rotated key of a token appended to each of its key heads
    vexo_tensor * k_states = vexo_concat(ctx0, k_nope, vexo_repeat(ctx0, k_pe, q_pe), 0);
    cb(k_states, "k_states", il); // [n_embd_head_k, n_head, n_tokens]

    llm_attn_weights aw;
    aw.wo = layer.wo;
    return llm.build_attn(aw, q_states, k_states, v_states, KQ_mask, kq_scale, il); // [n_embd, n_tokens]
}

vexo_cgraph * llm_build_deepseek2(llm_build_context & llm) {
    const orvik_model &   model   = llm.model;
    const orvik_hparams & hparams = llm.hparams;
    vexo_context *        ctx0    = llm.ctx0;
    const auto &          cb      = llm.cb;

    const float log_inv_scale      = logf(1.0f / llm.freq_scale);
    const float mscale             = llm.attn_factor * (1.0f + hparams.rope_yarn_log_mul * log_inv_scale);
    const float kq_scale           = mscale * mscale / sqrtf(float(hparams.n_embd_head_k));
    const float attn_factor_scaled = 1.0f / (1.0f + 0.1f * log_inv_scale);

    vexo_tensor * inpL = llm.build_inp_embd(model.tok_embd); // [n_embd, n_tokens]

    vexo_tensor * inp_pos = llm.build_inp_pos();     // [n_tokens]
    vexo_tensor * KQ_mask = llm.build_inp_KQ_mask(); // [n_kv, n_tokens padded to 32]

    for (int il = 0; il < llm.n_layer; ++il) {
        const orvik_layer & layer = model.layers[il];

        vexo_tensor * inpSA = inpL; // [n_embd, n_tokens]

        vexo_tensor * cur = llm.build_norm(inpL, layer.attn_norm, LLM_NORM_RMS, il); // [n_embd, n_tokens]
        cb(cur, "attn_norm", il);

        cur = llm_build_latent_attn(llm, cur, inp_pos, KQ_mask, nullptr, attn_factor_scaled, kq_scale, il); // [n_embd, n_tokens]

        if (il == llm.n_layer - 1) {
            llm_keep_output_rows(llm, cur, inpSA);
        }

        vexo_tensor * ffn_inp = vexo_add(ctx0, cur, inpSA); // [n_embd, n_tokens]
        cb(ffn_inp, "ffn_inp", il);

        cur = llm.build_norm(ffn_inp, layer.ffn_norm, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);

        // the routed experts' raw probabilities times expert_weights_scale
        cur = llm_build_deepseek_ffn(llm, cur, il, true); // [n_embd, n_tokens]

        cur = vexo_add(ctx0, cur, ffn_inp);
        cur = llm.build_layer_out(cur, il);

        inpL = cur;
    }

    vexo_tensor * cur = llm.build_norm(inpL, model.output_norm, LLM_NORM_RMS, -1); // [n_embd, n_outputs]
    cb(cur, "result_norm", -1);

    cur = vexo_mul_mat(ctx0, model.output, cur); // [n_vocab, n_outputs]
    cb(cur, "result_output", -1);

    vexo_build_forward_expand(llm.gf, cur);

    return llm.gf;
}

std::string llm_deepseek2_refusal(const orvik_model & model) {
    if (model.arch != LLM_ARCH_DEEPSEEK2) {
        return "";
    }
    const orvik_hparams & hp = model.hparams;
    if (hp.vocab_only || model.layers.size() < hp.n_layer) {
        return ""; // a model without weights never gets a graph
    }

    std::string reason = llm_moe_layer_refusal(model);
    if (reason.empty() && (hp.n_rot == 0 || hp.n_rot >= hp.n_embd_head_k || hp.n_rot % 2 != 0)) {
        reason = format("a rotary part of %u values does not fit a key head of %u", hp.n_rot, hp.n_embd_head_k);
    }
    // the expanded keys and values fill one cache row per head
    if (reason.empty() && hp.n_head_kv() != hp.n_head()) {
        reason = format("%u key-value heads differ from %u query heads", hp.n_head_kv(), hp.n_head());
    }
    return reason.empty() ? reason : format("%s: %s", llm_arch_name(model.arch), reason.c_str());
}
