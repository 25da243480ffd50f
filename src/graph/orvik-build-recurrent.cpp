// The recurrent-state graphs: mamba (a short causal convolution and a
// selective scan per layer) and rwkv6 (token shift, time mix over per-head
// key-value states, channel mix). Neither attends over cached keys: the KV
// cache is a recurrent cache of one cell per sequence, whose K rows hold the
// rolling convolution inputs (mamba) or the two token-shift vectors (rwkv6)
// and whose V rows hold the scan states (mamba) or the key-value states
// (rwkv6). The slot search places the micro-batch's n_seqs sequences in
// consecutive cells from kv_head; every graph gathers the states they start
// from, computes, and copies the new states back into those cells within the
// same graph, so one computation both gives the outputs and advances the cache.
//
// mamba, per layer with x the layer input:
//   [xs, z] = ssm_in rms_norm(x) * attn_norm
//   u       = silu(conv(conv_state ++ xs) + conv_b)
//   [dt, B, C] = ssm_x u (each RMS-normed where ssm_dt_b_c_rms is set)
//   y       = scan(state, u, ssm_dt dt + dt_b, A, B, C) + u * D
//   out     = x + ssm_out (y * silu(z))
//
// rwkv6, per layer with x the layer input and shift(v) each token's
// predecessor (the first token's from the stored state):
//   h   = x + time_mix(layer_norm(x), shift(layer_norm(x)))
//   out = h + channel_mix(layer_norm_2(h), shift(layer_norm_2(h)))
#include "orvik-builders.h"
#include "orvik-graph-impl.h"

#include "orvik-impl.h"

vexo_tensor * llm_build_copy_mask_state(vexo_context * ctx, vexo_cgraph * graph, vexo_tensor * s,
                                        vexo_tensor * state_copy, vexo_tensor * state_mask, int32_t n_state,
                                        int32_t kv_size, int32_t kv_head, int32_t n_kv, int32_t n_seqs) {
    vexo_tensor * states = vexo_reshape_2d(ctx, s, n_state, kv_size); // [n_state, kv_size]

    // row i: the stored state of the cell that cell kv_head + i starts from
    states = vexo_get_rows(ctx, states, state_copy); // [n_state, n_kv]

    // cells that start fresh get zero states
    states = vexo_mul(ctx, states, state_mask); // [n_state, n_kv]

    // the cells of the range past the micro-batch's own keep their (gathered) states
    vexo_build_forward_expand(
        graph, vexo_cpy(ctx, vexo_view_1d(ctx, states, (int64_t) n_state * (n_kv - n_seqs),
                                          (size_t) n_state * n_seqs * vexo_element_size(states)),
                        vexo_view_1d(ctx, s, (int64_t) n_state * (n_kv - n_seqs),
                                     (size_t) (kv_head + n_seqs) * n_state * vexo_element_size(s))));

    // [n_state, n_seqs]: the states the micro-batch's sequences start from
    return vexo_view_2d(ctx, states, n_state, n_seqs, states->nb[1], 0);
}

// ---- mamba --------------------------------------------------------------------------

// The mamba block of layer il on its normed input cur [n_embd, n_tokens]:
// reads and advances the layer's convolution and scan states.
static vexo_tensor * build_mamba_block(llm_build_context & llm, vexo_tensor * cur, vexo_tensor * state_copy,
                                       vexo_tensor * state_mask, int il) {
    const orvik_hparams &  hparams = llm.hparams;
    const orvik_layer &    layer   = llm.model.layers[il];
    const orvik_kv_cache & kv      = llm.kv_self;
    vexo_context *         ctx0    = llm.ctx0;
    vexo_cgraph *          gf      = llm.gf;

    const int64_t d_conv  = hparams.ssm_d_conv;
    const int64_t d_inner = hparams.ssm_d_inner;
    const int64_t d_state = hparams.ssm_d_state;
    const int64_t dt_rank = hparams.ssm_dt_rank;

    const orvik_ubatch & batch        = llm.ubatch;
    const int64_t        n_seq_tokens = batch.n_seq_tokens;
    const int64_t        n_seqs       = batch.n_seqs;

    VEXO_ASSERT(n_seqs != 0);
    VEXO_ASSERT(batch.equal_seqs);
    VEXO_ASSERT(batch.n_tokens == n_seq_tokens * n_seqs);

    vexo_tensor * k_l = kv.k_l[il];
    vexo_tensor * v_l = kv.v_l[il];

    vexo_tensor * conv = llm_build_copy_mask_state(ctx0, gf, k_l, state_copy, state_mask, hparams.n_embd_k_s(),
                                                   kv.size, llm.kv_head, llm.n_kv, n_seqs);
    conv = vexo_reshape_3d(ctx0, conv, d_conv - 1, d_inner, n_seqs); // [d_conv - 1, d_inner, n_seqs]

    vexo_tensor * ssm = llm_build_copy_mask_state(ctx0, gf, v_l, state_copy, state_mask, hparams.n_embd_v_s(),
                                                  kv.size, llm.kv_head, llm.n_kv, n_seqs);
    ssm = vexo_reshape_3d(ctx0, ssm, d_state, d_inner, n_seqs); // [d_state, d_inner, n_seqs]

    cur = vexo_reshape_3d(ctx0, cur, cur->ne[0], n_seq_tokens, n_seqs); // [n_embd, n_seq_tokens, n_seqs]

    vexo_tensor * xz = llm.build_lora_mm(layer.ssm_in, cur); // [2 * d_inner, n_seq_tokens, n_seqs]
    // the two halves of each row: the scan input and the gate
    vexo_tensor * x = vexo_view_3d(ctx0, xz, d_inner, xz->ne[1], xz->ne[2], xz->nb[1], xz->nb[2], 0);
    vexo_tensor * z = vexo_view_3d(ctx0, xz, d_inner, xz->ne[1], xz->ne[2], xz->nb[1], xz->nb[2],
                                   d_inner * vexo_element_size(xz));

    // the convolution window of each channel: the stored inputs, then the new ones
    {
        vexo_tensor * conv_x = vexo_concat(ctx0, conv, vexo_transpose(ctx0, x), 0); // [d_conv - 1 + n_seq_tokens, d_inner, n_seqs]

        // its last d_conv - 1 columns are the next convolution state
        vexo_build_forward_expand(
            gf, vexo_cpy(ctx0,
                         vexo_view_3d(ctx0, conv_x, d_conv - 1, d_inner, n_seqs, conv_x->nb[1], conv_x->nb[2],
                                      n_seq_tokens * conv_x->nb[0]),
                         vexo_view_1d(ctx0, k_l, (d_conv - 1) * d_inner * n_seqs,
                                      llm.kv_head * (d_conv - 1) * d_inner * vexo_element_size(k_l))));

        x = vexo_ssm_conv(ctx0, conv_x, layer.ssm_conv1d); // [d_inner, n_seq_tokens, n_seqs]
        x = vexo_add(ctx0, x, layer.ssm_conv1d_b);
        x = vexo_silu(ctx0, x);
    }

    // the selective scan
    {
        vexo_tensor * x_db = llm.build_lora_mm(layer.ssm_x, x); // [dt_rank + 2 * d_state, n_seq_tokens, n_seqs]
        const size_t  es   = vexo_element_size(x_db);

        vexo_tensor * dt = vexo_view_3d(ctx0, x_db, dt_rank, n_seq_tokens, n_seqs, x_db->nb[1], x_db->nb[2], 0);
        vexo_tensor * B  = vexo_view_3d(ctx0, x_db, d_state, n_seq_tokens, n_seqs, x_db->nb[1], x_db->nb[2],
                                        dt_rank * es);
        vexo_tensor * C  = vexo_view_3d(ctx0, x_db, d_state, n_seq_tokens, n_seqs, x_db->nb[1], x_db->nb[2],
                                        (dt_rank + d_state) * es);

        if (hparams.ssm_dt_b_c_rms) {
            dt = vexo_rms_norm(ctx0, dt, llm.norm_rms_eps);
            B  = vexo_rms_norm(ctx0, B, llm.norm_rms_eps);
            C  = vexo_rms_norm(ctx0, C, llm.norm_rms_eps);
        }

        dt = llm.build_lora_mm(layer.ssm_dt, dt); // [d_inner, n_seq_tokens, n_seqs]
        dt = vexo_add(ctx0, dt, layer.ssm_dt_b);

        // the outputs (laid out like x) followed by the final states (laid out like ssm)
        vexo_tensor * y_ssm = vexo_ssm_scan(ctx0, ssm, x, dt, layer.ssm_a, B, C);

        vexo_build_forward_expand(
            gf, vexo_cpy(ctx0, vexo_view_1d(ctx0, y_ssm, d_state * d_inner * n_seqs, x->nb[3]),
                         vexo_view_1d(ctx0, v_l, d_state * d_inner * n_seqs,
                                      llm.kv_head * d_state * d_inner * vexo_element_size(v_l))));

        vexo_tensor * y = vexo_view_3d(ctx0, y_ssm, d_inner, n_seq_tokens, n_seqs, x->nb[1], x->nb[2], 0); // [d_inner, n_seq_tokens, n_seqs]

        // the skip connection, then the gate
        y = vexo_add(ctx0, y, vexo_mul(ctx0, x, layer.ssm_d));
        y = vexo_mul(ctx0, y, vexo_silu(ctx0, vexo_cont(ctx0, z)));

        cur = llm.build_lora_mm(layer.ssm_out, y); // [n_embd, n_seq_tokens, n_seqs]
    }

    return vexo_reshape_2d(ctx0, cur, cur->ne[0], llm.n_tokens); // [n_embd, n_tokens]
}

vexo_cgraph * llm_build_mamba(llm_build_context & llm) {
    const orvik_model & model = llm.model;
    vexo_context *      ctx0  = llm.ctx0;
    const auto &        cb    = llm.cb;

    vexo_tensor * inpL = llm.build_inp_embd(model.tok_embd); // [n_embd, n_tokens]

    vexo_tensor * state_copy = llm.build_inp_s_copy(); // [n_kv]
    vexo_tensor * state_mask = llm.build_inp_s_mask(); // [1, n_kv]

    for (int il = 0; il < llm.n_layer; ++il) {
        const orvik_layer & layer = model.layers[il];

        vexo_tensor * cur = llm.build_norm(inpL, layer.attn_norm, LLM_NORM_RMS, il); // [n_embd, n_tokens]
        cb(cur, "attn_norm", il);

        cur = build_mamba_block(llm, cur, state_copy, state_mask, il); // [n_embd, n_tokens]
        cb(cur, "mamba_out", il);

        if (il == llm.n_layer - 1) {
            // only the rows whose output is wanted go on to the head
            vexo_tensor * inp_out_ids = llm.build_inp_out_ids(); // [n_outputs]
            cur  = vexo_get_rows(ctx0, cur, inp_out_ids);       // [n_embd, n_outputs]
            inpL = vexo_get_rows(ctx0, inpL, inp_out_ids);      // [n_embd, n_outputs]
        }

        cur = vexo_add(ctx0, cur, inpL);
        cur = llm.build_layer_out(cur, il);

        inpL = cur;
    }

    vexo_tensor * cur = llm.build_norm(inpL, model.output_norm, LLM_NORM_RMS, -1); // [n_embd, n_outputs]
    cb(cur, "result_norm", -1);

    cur = llm.build_lora_mm(model.output, cur); // [n_vocab, n_outputs]
    cb(cur, "result_output", -1);

    vexo_build_forward_expand(llm.gf, cur);

    return llm.gf;
}

// ---- rwkv6 --------------------------------------------------------------------------

// The time mix of layer il from the normed input x [n_embd, n_seq_tokens, n_seqs]
// and each token's predecessor x_prev (same shape); wkv_states [n_embd *
// head_size, n_seqs] is where the sequences' key-value states start from and
// becomes the view of the new ones: [n_embd, n_seq_tokens, n_seqs].
static vexo_tensor * build_rwkv6_time_mix(llm_build_context & llm, const orvik_layer & layer, vexo_tensor * x,
                                          vexo_tensor * x_prev, vexo_tensor *& wkv_states) {
    vexo_context * ctx0 = llm.ctx0;

    const int64_t n_embd       = llm.n_embd;
    const int64_t n_seq_tokens = llm.ubatch.n_seq_tokens;
    const int64_t n_seqs       = llm.ubatch.n_seqs;
    const int64_t head_size    = layer.time_mix_first->ne[0];
    const int64_t head_count   = layer.time_mix_first->ne[1];
    const int64_t n_tokens     = n_seq_tokens * n_seqs;

    vexo_tensor * sx = vexo_sub(ctx0, x_prev, x);
    sx = vexo_reshape_2d(ctx0, sx, n_embd, n_tokens); // [n_embd, n_tokens]
    x  = vexo_reshape_2d(ctx0, x, n_embd, n_tokens);  // [n_embd, n_tokens]

    // the data-dependent interpolation factors of w, k, v, r and g
    vexo_tensor * xxx = vexo_add(ctx0, vexo_mul(ctx0, sx, layer.time_mix_lerp_x), x);
    xxx = vexo_reshape_4d(ctx0, vexo_tanh(ctx0, vexo_mul_mat(ctx0, layer.time_mix_w1, xxx)),
                          layer.time_mix_w1->ne[1] / 5, 1, 5, n_tokens); // [extra_dim, 1, 5, n_tokens]
    xxx = vexo_cont(ctx0, vexo_permute(ctx0, xxx, 0, 1, 3, 2));          // [extra_dim, 1, n_tokens, 5]
    xxx = vexo_mul_mat(ctx0,
                       vexo_reshape_4d(ctx0, layer.time_mix_w2, layer.time_mix_w2->ne[0], layer.time_mix_w2->ne[1],
                                       1, 5),
                       xxx); // [n_embd, 1, n_tokens, 5]

    const size_t part = n_embd * n_tokens * sizeof(float);
    vexo_tensor * mw  = vexo_view_2d(ctx0, xxx, n_embd, n_tokens, xxx->nb[1], 0 * part);
    vexo_tensor * mk  = vexo_view_2d(ctx0, xxx, n_embd, n_tokens, xxx->nb[1], 1 * part);
    vexo_tensor * mv  = vexo_view_2d(ctx0, xxx, n_embd, n_tokens, xxx->nb[1], 2 * part);
    vexo_tensor * mr  = vexo_view_2d(ctx0, xxx, n_embd, n_tokens, xxx->nb[1], 3 * part);
    vexo_tensor * mg  = vexo_view_2d(ctx0, xxx, n_embd, n_tokens, xxx->nb[1], 4 * part);

    // x + sx * (m + lerp): each input moved towards its predecessor
    const auto mix = [&](vexo_tensor * m, vexo_tensor * lerp) {
        return vexo_add(ctx0, vexo_mul(ctx0, vexo_add(ctx0, m, lerp), sx), x);
    };
    vexo_tensor * xw = mix(mw, layer.time_mix_lerp_w);
    vexo_tensor * xk = mix(mk, layer.time_mix_lerp_k);
    vexo_tensor * xv = mix(mv, layer.time_mix_lerp_v);
    vexo_tensor * xr = mix(mr, layer.time_mix_lerp_r);
    vexo_tensor * xg = mix(mg, layer.time_mix_lerp_g);

    vexo_tensor * r = vexo_reshape_4d(ctx0, llm.build_lora_mm(layer.time_mix_receptance, xr), head_size, 1, head_count,
                                      n_tokens);
    vexo_tensor * k = vexo_reshape_4d(ctx0, llm.build_lora_mm(layer.time_mix_key, xk), 1, head_size, head_count,
                                      n_tokens);
    vexo_tensor * v = vexo_reshape_4d(ctx0, llm.build_lora_mm(layer.time_mix_value, xv), head_size, 1, head_count,
                                      n_tokens);
    vexo_tensor * g = vexo_silu(ctx0, llm.build_lora_mm(layer.time_mix_gate, xg)); // [n_embd, n_tokens]

    // the per-token decay exp(-exp(w)), in (0, 1)
    vexo_tensor * w = vexo_mul_mat(ctx0, layer.time_mix_decay_w2,
                                   vexo_tanh(ctx0, vexo_mul_mat(ctx0, layer.time_mix_decay_w1, xw)));
    w = vexo_add(ctx0, w, vexo_reshape_1d(ctx0, layer.time_mix_decay, n_embd));
    w = vexo_exp(ctx0, vexo_neg(ctx0, vexo_exp(ctx0, w)));
    w = vexo_reshape_4d(ctx0, w, 1, head_size, head_count, n_tokens);

    // keys [head_size, 1, ...], values and receptances [1, head_size, ...]
    k = vexo_transpose(ctx0, k);
    v = vexo_transpose(ctx0, v);
    r = vexo_transpose(ctx0, r);

    // the outputs of every token, then the sequences' new states
    vexo_tensor * wkv_output = vexo_rwkv_wkv6(ctx0, k, v, r, layer.time_mix_first, w, wkv_states);
    vexo_tensor * cur        = vexo_view_1d(ctx0, wkv_output, n_embd * n_tokens, 0);
    wkv_states = vexo_view_1d(ctx0, wkv_output, n_embd * head_size * n_seqs, n_embd * n_tokens * sizeof(float));

    // group norm: each head's outputs normalised on their own
    cur = vexo_reshape_3d(ctx0, cur, n_embd / head_count, head_count, n_tokens);
    cur = vexo_norm(ctx0, cur, 64e-5f);
    cur = vexo_reshape_2d(ctx0, cur, n_embd, n_tokens);
    cur = vexo_add(ctx0, vexo_mul(ctx0, cur, layer.time_mix_ln), layer.time_mix_ln_b);

    cur = vexo_mul(ctx0, cur, g);
    cur = llm.build_lora_mm(layer.time_mix_output, cur); // [n_embd, n_tokens]

    return vexo_reshape_3d(ctx0, cur, n_embd, n_seq_tokens, n_seqs);
}

// The channel mix of layer il from the normed input x and each token's predecessor x_prev.
static vexo_tensor * build_rwkv6_channel_mix(llm_build_context & llm, const orvik_layer & layer, vexo_tensor * x,
                                             vexo_tensor * x_prev) {
    vexo_context * ctx0 = llm.ctx0;

    vexo_tensor * sx = vexo_sub(ctx0, x_prev, x);
    vexo_tensor * xk = vexo_add(ctx0, vexo_mul(ctx0, sx, layer.channel_mix_lerp_k), x);
    vexo_tensor * xr = vexo_add(ctx0, vexo_mul(ctx0, sx, layer.channel_mix_lerp_r), x);

    vexo_tensor * r = vexo_sigmoid(ctx0, llm.build_lora_mm(layer.channel_mix_receptance, xr));
    vexo_tensor * k = vexo_sqr(ctx0, vexo_relu(ctx0, llm.build_lora_mm(layer.channel_mix_key, xk)));

    return vexo_mul(ctx0, r, llm.build_lora_mm(layer.channel_mix_value, k));
}

// Each token's predecessor within its sequence [n_embd, n_seq_tokens, n_seqs]:
// the stored shift vector for the first token, the normed input before it for the others.
static vexo_tensor * rwkv6_predecessors(llm_build_context & llm, vexo_tensor * shift, vexo_tensor * x_norm) {
    vexo_tensor * earlier = vexo_view_3d(llm.ctx0, x_norm, llm.n_embd, llm.ubatch.n_seq_tokens - 1, llm.ubatch.n_seqs,
                                         x_norm->nb[1], x_norm->nb[2], 0);
    return vexo_concat(llm.ctx0, shift, earlier, 1);
}

// Each sequence's last normed token [n_embd, 1, n_seqs]: the next shift vector.
static vexo_tensor * rwkv6_last_token(llm_build_context & llm, vexo_tensor * x_norm) {
    return vexo_view_3d(llm.ctx0, x_norm, llm.n_embd, 1, llm.ubatch.n_seqs, x_norm->nb[1], x_norm->nb[2],
                        (llm.ubatch.n_seq_tokens - 1) * llm.n_embd * vexo_element_size(x_norm));
}

vexo_cgraph * llm_build_rwkv6(llm_build_context & llm) {
    const orvik_model &    model   = llm.model;
    const orvik_hparams &  hparams = llm.hparams;
    const orvik_kv_cache & kv      = llm.kv_self;
    vexo_context *         ctx0    = llm.ctx0;
    vexo_cgraph *          gf      = llm.gf;
    const auto &           cb      = llm.cb;

    const int64_t n_embd       = llm.n_embd;
    const int64_t n_tokens     = llm.n_tokens;
    const int64_t n_seqs       = llm.ubatch.n_seqs;
    const int64_t n_seq_tokens = llm.ubatch.n_seq_tokens;
    const int64_t n_embd_k_s   = hparams.n_embd_k_s();
    const int64_t n_embd_v_s   = hparams.n_embd_v_s();

    VEXO_ASSERT(n_embd == hparams.n_embd_k_s() / 2);
    VEXO_ASSERT(n_seqs != 0);
    VEXO_ASSERT(llm.ubatch.equal_seqs);
    VEXO_ASSERT(n_tokens == n_seq_tokens * n_seqs);

    vexo_tensor * state_copy = llm.build_inp_s_copy(); // [n_kv]
    vexo_tensor * state_mask = llm.build_inp_s_mask(); // [1, n_kv]

    vexo_tensor * inpL = llm.build_inp_embd(model.tok_embd); // [n_embd, n_tokens]
    inpL = llm.build_norm(inpL, llm_norm_weights(model.tok_norm, model.tok_norm_b), LLM_NORM, -1);

    for (int il = 0; il < llm.n_layer; ++il) {
        const orvik_layer & layer = model.layers[il];

        vexo_tensor * k_l = kv.k_l[il];
        vexo_tensor * v_l = kv.v_l[il];

        vexo_tensor * token_shift = llm_build_copy_mask_state(ctx0, gf, k_l, state_copy, state_mask, n_embd_k_s,
                                                              kv.size, llm.kv_head, llm.n_kv, n_seqs);
        vexo_tensor * wkv_states  = llm_build_copy_mask_state(ctx0, gf, v_l, state_copy, state_mask, n_embd_v_s,
                                                              kv.size, llm.kv_head, llm.n_kv, n_seqs);

        vexo_tensor * cur = vexo_reshape_3d(ctx0, inpL, n_embd, n_seq_tokens, n_seqs); // [n_embd, n_seq_tokens, n_seqs]

        // the two stored vectors: the time mix's predecessor, then the channel mix's
        token_shift = vexo_reshape_3d(ctx0, token_shift, n_embd, 2, n_seqs); // [n_embd, 2, n_seqs]
        vexo_tensor * att_shift = vexo_view_3d(ctx0, token_shift, n_embd, 1, n_seqs, token_shift->nb[1],
                                               token_shift->nb[2], 0);
        vexo_tensor * ffn_shift = vexo_view_3d(ctx0, token_shift, n_embd, 1, n_seqs, token_shift->nb[1],
                                               token_shift->nb[2], n_embd * vexo_element_size(token_shift));

        vexo_tensor * x_norm_att = llm.build_norm(cur, llm_norm_weights(layer.attn_norm, layer.attn_norm_b), LLM_NORM, il);
        vexo_tensor * x_prev     = rwkv6_predecessors(llm, att_shift, x_norm_att);

        cur = vexo_add(ctx0, cur, build_rwkv6_time_mix(llm, layer, x_norm_att, x_prev, wkv_states));
        vexo_build_forward_expand(gf, cur);

        vexo_build_forward_expand(
            gf, vexo_cpy(ctx0, wkv_states,
                         vexo_view_1d(ctx0, v_l, n_embd_v_s * n_seqs,
                                      n_embd_v_s * llm.kv_head * vexo_element_size(v_l))));

        vexo_tensor * x_norm_ffn = llm.build_norm(cur, llm_norm_weights(layer.attn_norm_2, layer.attn_norm_2_b), LLM_NORM, il);
        x_prev = rwkv6_predecessors(llm, ffn_shift, x_norm_ffn);

        cur = vexo_add(ctx0, cur, build_rwkv6_channel_mix(llm, layer, x_norm_ffn, x_prev));
        vexo_build_forward_expand(gf, cur);

        // the next shift vectors: each sequence's last normed token of both mixes
        token_shift = vexo_concat(ctx0, rwkv6_last_token(llm, x_norm_att), rwkv6_last_token(llm, x_norm_ffn), 1); // [n_embd, 2, n_seqs]
        vexo_build_forward_expand(
            gf, vexo_cpy(ctx0, vexo_view_1d(ctx0, token_shift, n_embd * n_seqs * 2, 0),
                         vexo_view_1d(ctx0, k_l, n_embd_k_s * n_seqs,
                                      n_embd_k_s * llm.kv_head * vexo_element_size(k_l))));

        if (hparams.rescale_every_n_layers != 0 && (il + 1) % hparams.rescale_every_n_layers == 0) {
            cur = vexo_scale(ctx0, cur, 0.5f);
        }

        cur  = llm.build_layer_out(cur, il);
        inpL = cur;
    }

    vexo_tensor * inp_out_ids = llm.build_inp_out_ids(); // [n_outputs]

    vexo_tensor * cur = vexo_reshape_2d(ctx0, inpL, n_embd, n_tokens); // [n_embd, n_tokens]
    cur = vexo_get_rows(ctx0, cur, inp_out_ids);                      // [n_embd, n_outputs]

    cur = llm.build_norm(cur, llm_norm_weights(model.output_norm, model.output_norm_b), LLM_NORM, -1);
    cb(cur, "result_norm", -1);

    cur = llm.build_lora_mm(model.output, cur); // [n_vocab, n_outputs]
    cb(cur, "result_output", -1);

    vexo_build_forward_expand(gf, cur);

    return gf;
}

// ---- what these graphs cannot serve -----------------------------------------------------

std::string llm_recurrent_refusal(const orvik_model & model) {
    const orvik_hparams & hp = model.hparams;
    // a vocabulary-only context builds no graphs
    if (!llm_arch_traits_of(model.arch).recurrent || hp.vocab_only) {
        return "";
    }
    const char * name = llm_arch_name(model.arch);
    // the cache rows would hold keys and values ahead of the states, which the state views do not skip
    for (uint32_t il = 0; il < hp.n_layer; ++il) {
        if (hp.n_head_kv(il) != 0) {
            return format("%s: layer %u has %u key-value heads, but a recurrent model keeps only its states in the cache",
                          name, il, hp.n_head_kv(il));
        }
    }
    // the time mix cuts each token's vectors into heads of wkv_head_size values
    if (hp.wkv_head_size != 0 && hp.n_embd % hp.wkv_head_size != 0) {
        return format("%s: heads of %u values do not divide the embedding of %u", name, hp.wkv_head_size, hp.n_embd);
    }
    return "";
}
