// The bidirectional encoders: bert, nomic-bert and jina-bert-v2.
//
// One post-norm layer serves all three: with x the layer input and LN a
// layer norm with weight and bias,
//   h   = LN(x + wo attn(x))     (a second LN(h + x) where the layer has attn_norm_2)
//   out = LN(h + ffn(h))
// The attention sees every token of the token's own sequence in the
// micro-batch, before and after it, and nothing else; keys and values come
// from the micro-batch alone, so the KV cache is neither written nor read.
// The input is the token embedding plus row 0 of the token-type table (every
// token counts as type 0), normalised. The members differ in how positions
// enter (bert adds a learned embedding, nomic-bert rotates queries and keys,
// jina-bert-v2 has ALiBi from the mask's distance term), in the projections
// (nomic-bert's one fused matrix) and in the feed-forward block. The graph
// ends in the per-token embeddings "result_embd"; the pooling stage reads them.
//
// llm_bert_refusal tells which models this graph cannot serve, so that a
// context for such a model is refused instead of a graph failing an assertion.
#include "orvik-builders.h"
#include "orvik-graph-impl.h"

#include "orvik-impl.h"

#include <cmath>

namespace {

// The feed-forward block of a member: bert's sequential GELU block with
// biases, jina-bert-v2's gated GELU, nomic-bert's gated SiLU without biases.
vexo_tensor * bert_ffn(llm_build_context & llm, const orvik_layer & rec, vexo_tensor * cur, int il) {
    llm_ffn_weights fw;
    fw.up   = rec.ffn_up;
    fw.down = rec.ffn_down;
    switch (llm.model.arch) {
        case LLM_ARCH_BERT:
            fw.up_b   = rec.ffn_up_b;
            fw.down_b = rec.ffn_down_b;
            return llm.build_ffn(cur, fw, LLM_FFN_GELU, LLM_FFN_SEQ, il);
        case LLM_ARCH_JINA_BERT_V2:
            fw.gate   = rec.ffn_gate;
            fw.down_b = rec.ffn_down_b;
            return llm.build_ffn(cur, fw, LLM_FFN_GELU, LLM_FFN_PAR, il);
        default: // nomic-bert
            fw.gate = rec.ffn_gate;
            return llm.build_ffn(cur, fw, LLM_FFN_SILU, LLM_FFN_PAR, il);
    }
}

// The queries [n_embd_head, n_head, n_tokens], keys [n_embd_head, n_head_kv,
// n_tokens] and values [n_embd_gqa, n_tokens] of layer il from its input.
struct bert_qkv {
    vexo_tensor * q;
    vexo_tensor * k;
    vexo_tensor * v;
};

bert_qkv bert_projections(llm_build_context & llm, const orvik_layer & rec, vexo_tensor * inpL, vexo_tensor * inp_pos,
                          int64_t n_embd_head, int64_t n_embd_gqa, int il) {
    vexo_context * ctx0     = llm.ctx0;
    const auto &   cb       = llm.cb;
    const int64_t  n_tokens = llm.n_tokens;

    bert_qkv t;
    if (llm.model.arch == LLM_ARCH_NOMIC_BERT) {
        vexo_tensor * cur = llm.build_lora_mm(rec.wqkv, inpL); // [n_embd + 2 n_embd_gqa, n_tokens]
        cb(cur, "wqkv", il);

        const size_t es = vexo_element_size(cur);
        t.q = vexo_cont(ctx0, vexo_view_2d(ctx0, cur, llm.n_embd, n_tokens, cur->nb[1], 0));
        cb(t.q, "Qcur", il);
        t.k = vexo_cont(ctx0, vexo_view_2d(ctx0, cur, n_embd_gqa, n_tokens, cur->nb[1], es * llm.n_embd));
        cb(t.k, "Kcur", il);
        t.v = vexo_cont(ctx0, vexo_view_2d(ctx0, cur, n_embd_gqa, n_tokens, cur->nb[1], es * (llm.n_embd + n_embd_gqa)));
        cb(t.v, "Vcur", il);

        t.q = llm.build_rope(vexo_reshape_3d(ctx0, t.q, n_embd_head, llm.n_head, n_tokens), inp_pos, nullptr);
        cb(t.q, "Qcur", il);
        t.k = llm.build_rope(vexo_reshape_3d(ctx0, t.k, n_embd_head, llm.n_head_kv, n_tokens), inp_pos, nullptr);
        cb(t.k, "Kcur", il);
        return t;
    }

    // bert and jina-bert-v2: separate projections with biases, optional query and key norms over whole rows
    t.q = vexo_add(ctx0, llm.build_lora_mm(rec.wq, inpL), rec.bq); // [n_embd, n_tokens]
    cb(t.q, "Qcur", il);
    if (rec.attn_q_norm) {
        t.q = llm.build_norm(t.q, llm_norm_weights(rec.attn_q_norm, rec.attn_q_norm_b), LLM_NORM, il);
    }

    t.k = vexo_add(ctx0, llm.build_lora_mm(rec.wk, inpL), rec.bk); // [n_embd_gqa, n_tokens]
    cb(t.k, "Kcur", il);
    if (rec.attn_k_norm) {
        t.k = llm.build_norm(t.k, llm_norm_weights(rec.attn_k_norm, rec.attn_k_norm_b), LLM_NORM, il);
    }

    t.v = vexo_add(ctx0, llm.build_lora_mm(rec.wv, inpL), rec.bv); // [n_embd_gqa, n_tokens]
    cb(t.v, "Vcur", il);

    t.q = vexo_reshape_3d(ctx0, t.q, n_embd_head, llm.n_head, n_tokens);
    t.k = vexo_reshape_3d(ctx0, t.k, n_embd_head, llm.n_head_kv, n_tokens);
    return t;
}

// Attention of every token over the tokens of the micro-batch the mask lets it
// see, then the output projection: [n_embd, n_tokens].
vexo_tensor * bert_attention(llm_build_context & llm, const orvik_layer & rec, const bert_qkv & t,
                             vexo_tensor * KQ_mask, int64_t n_embd_head, int64_t n_embd_gqa, float kq_scale, int il) {
    vexo_context * ctx0     = llm.ctx0;
    const auto &   cb       = llm.cb;
    const int64_t  n_tokens = llm.n_tokens;

    vexo_tensor * q = vexo_permute(ctx0, t.q, 0, 2, 1, 3);                 // [n_embd_head, n_tokens, n_head]
    vexo_tensor * k = vexo_cont(ctx0, vexo_permute(ctx0, t.k, 0, 2, 1, 3)); // [n_embd_head, n_tokens, n_head_kv]

    vexo_tensor * kq = vexo_mul_mat(ctx0, k, q); // [n_tokens, n_tokens, n_head]
    cb(kq, "kq", il);

    // with a maximum bias the soft-max adds each head's ALiBi slope times the mask's distance term
    kq = vexo_soft_max_ext(ctx0, kq, KQ_mask, kq_scale, llm.hparams.f_max_alibi_bias);
    cb(kq, "kq_soft_max_ext", il);

    vexo_tensor * v = vexo_cont(ctx0, vexo_transpose(ctx0, vexo_reshape_2d(ctx0, t.v, n_embd_gqa, n_tokens)));
    cb(v, "v", il); // [n_tokens, n_embd_gqa]

    vexo_tensor * kqv = vexo_mul_mat(ctx0, vexo_reshape_3d(ctx0, v, n_tokens, n_embd_head, llm.n_head_kv), kq);
    cb(kqv, "kqv", il); // [n_embd_head, n_tokens, n_head]

    vexo_tensor * merged = vexo_permute(ctx0, kqv, 0, 2, 1, 3); // [n_embd_head, n_head, n_tokens]
    cb(merged, "kqv_merged", il);

    vexo_tensor * cur = vexo_cont_2d(ctx0, merged, n_embd_gqa, n_tokens); // [n_embd_gqa, n_tokens]
    cb(cur, "kqv_merged_cont", il);

    vexo_build_forward_expand(llm.gf, cur);

    cur = llm.build_lora_mm(rec.wo, cur); // [n_embd, n_tokens]
    if (rec.bo) {
        cb(cur, "kqv_wo", il);
        cur = vexo_add(ctx0, cur, rec.bo);
    }
    cb(cur, "kqv_out", il);
    return cur;
}

} // namespace

vexo_cgraph * llm_build_bert(llm_build_context & llm) {
    const orvik_model &   model   = llm.model;
    const orvik_hparams & hparams = llm.hparams;
    vexo_context *        ctx0    = llm.ctx0;
    const auto &          cb      = llm.cb;

    const int64_t n_embd_head = hparams.n_embd_head_v;
    const int64_t n_embd_gqa  = n_embd_head * hparams.n_head_kv(0);
    VEXO_ASSERT(n_embd_head == hparams.n_embd_head_k);

    const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

    // positions are read before the tokens; jina-bert-v2 has none (ALiBi comes from the mask)
    vexo_tensor * inp_pos = nullptr; // [n_tokens]
    if (model.arch != LLM_ARCH_JINA_BERT_V2) {
        if (model.arch == LLM_ARCH_BERT) {
            llm_check_learned_positions(llm);
        }
        inp_pos = llm.build_inp_pos();
    }

    vexo_tensor * inpL = llm.build_inp_embd(model.tok_embd); // [n_embd, n_tokens]

    // every token counts as token type 0: row 0 of the table, broadcast over the tokens
    inpL = vexo_add(ctx0, inpL, vexo_view_1d(ctx0, model.type_embd, llm.n_embd, 0));
    if (model.arch == LLM_ARCH_BERT) {
        inpL = vexo_add(ctx0, vexo_get_rows(ctx0, model.pos_embd, inp_pos), inpL);
    }
    cb(inpL, "inp_embd", -1);

    inpL = llm.build_norm(inpL, llm_norm_weights(model.tok_norm, model.tok_norm_b), LLM_NORM, -1);
    cb(inpL, "inp_norm", -1);

    // each token sees its own sequence in the micro-batch, in both directions
    vexo_tensor * KQ_mask = llm.build_inp_KQ_mask(false); // [n_tokens, n_tokens padded to 32]

    for (int il = 0; il < llm.n_layer; ++il) {
        const orvik_layer & rec = model.layers[il];

        const bert_qkv t = bert_projections(llm, rec, inpL, inp_pos, n_embd_head, n_embd_gqa, il);

        vexo_tensor * cur = bert_attention(llm, rec, t, KQ_mask, n_embd_head, n_embd_gqa, kq_scale, il);

        if (il == llm.n_layer - 1 && llm.pooling_type == ORVIK_POOLING_TYPE_NONE) {
            // without pooling only the wanted rows go on; the pooling stage needs them all
            vexo_tensor * inp_out_ids = llm.build_inp_out_ids(); // [n_outputs]
            cur  = vexo_get_rows(ctx0, cur, inp_out_ids);
            inpL = vexo_get_rows(ctx0, inpL, inp_out_ids);
        }

        cur = vexo_add(ctx0, cur, inpL);
        cur = llm.build_norm(cur, llm_norm_weights(rec.attn_out_norm, rec.attn_out_norm_b), LLM_NORM, il);

        if (rec.attn_norm_2) {
            // the layer input is added a second time
            cur = vexo_add(ctx0, cur, inpL);
            cur = llm.build_norm(cur, llm_norm_weights(rec.attn_norm_2, rec.attn_norm_2_b), LLM_NORM, il);
        }

        vexo_tensor * ffn_inp = cur;
        cb(ffn_inp, "ffn_inp", il);

        cur = bert_ffn(llm, rec, cur, il);
        cb(cur, "ffn_out", il);

        cur = vexo_add(ctx0, cur, ffn_inp);
        cur = llm.build_norm(cur, llm_norm_weights(rec.layer_out_norm, rec.layer_out_norm_b), LLM_NORM, il);

        inpL = cur;
    }

    vexo_tensor * cur = inpL;
    cb(cur, "result_embd", -1); // [n_embd, n_outputs or n_tokens]

    vexo_build_forward_expand(llm.gf, cur);
    return llm.gf;
}

std::string llm_bert_refusal(const orvik_model & model) {
    switch (model.arch) {
        case LLM_ARCH_BERT:
        case LLM_ARCH_NOMIC_BERT:
        case LLM_ARCH_JINA_BERT_V2:
            break;
        default:
            return "";
    }
    const orvik_hparams & hp = model.hparams;

    std::string reason = llm_head_count_refusal(model);
    if (reason.empty() && hp.n_head_kv() != hp.n_head()) {
        // the merged heads are as wide as the keys and values: grouped heads cannot be merged
        reason = format("%u key-value heads are fewer than the %u query heads", hp.n_head_kv(), hp.n_head());
    }
    for (const std::string & r : { llm_head_size_refusal(hp), llm_query_width_refusal(hp) }) {
        if (reason.empty()) {
            reason = r;
        }
    }
    if (reason.empty() && model.arch == LLM_ARCH_NOMIC_BERT &&
        (hp.n_rot == 0 || hp.n_rot > hp.n_embd_head_k || hp.n_rot % 2 != 0)) {
        reason = format("a rotation of %u values does not fit a head of %u", hp.n_rot, hp.n_embd_head_k);
    }
    return reason.empty() ? reason : format("%s: %s", llm_arch_name(model.arch), reason.c_str());
}
