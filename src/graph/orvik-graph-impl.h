// The machinery every graph builder shares: the naming callback, one layer's
// weights grouped by block, and the builder context of one build with its
// graph inputs and the layer helpers (norms, feed-forward and expert blocks,
// LoRA-aware products, rotation, attention over the KV cache). Each
// architecture family's builder is a method of llm_build_context defined in a
// file of its own (orvik-build-<family>.cpp); orvik-graph.cpp holds the entry
// point, the inputs, the helpers and the cache-maintenance graphs.
#pragma once

#include "orvik-context.h"

#include <cstdint>
#include <functional>
#include <vector>

// Names a tensor of the graph being built: (tensor, name, layer), layer -1 for
// tensors outside any layer.
using llm_build_cb = std::function<void(vexo_tensor * cur, const char * name, int il)>;

enum llm_norm_type {
    LLM_NORM,     // mean and variance, epsilon f_norm_eps
    LLM_NORM_RMS, // root mean square, epsilon f_norm_rms_eps
};

enum llm_ffn_op_type {
    LLM_FFN_SILU,
    LLM_FFN_GELU,
    LLM_FFN_RELU,
    LLM_FFN_RELU_SQR,
    LLM_FFN_SWIGLU,
};

enum llm_ffn_gate_type {
    LLM_FFN_SEQ, // the gate projection reads the up projection's output
    LLM_FFN_PAR, // gate and up both read the block input; multiplied after the activation
};

// ---- one layer's weights, grouped by block as the helpers take them
//
// Each group points at fields of the layer record (orvik_layer), null where the
// record has none; the shapes are those of the record's fields.

// The scale and shift of a norm; either may be null.
struct llm_norm_weights {
    vexo_tensor * w = nullptr; // [n_embd]
    vexo_tensor * b = nullptr; // [n_embd]

    // from a weight alone: a norm without shift
    llm_norm_weights(vexo_tensor * w = nullptr, vexo_tensor * b = nullptr) : w(w), b(b) {}
};

// The attention projections and their biases; the helpers read wo and bo.
struct llm_attn_weights {
    vexo_tensor * wq = nullptr; // [n_embd, n_embd_head_k * n_head]
    vexo_tensor * wk = nullptr; // [n_embd, n_embd_k_gqa]
    vexo_tensor * wv = nullptr; // [n_embd, n_embd_v_gqa]
    vexo_tensor * wo = nullptr; // [n_embd_head_k * n_head, n_embd]
    vexo_tensor * bq = nullptr; // [n_embd]
    vexo_tensor * bk = nullptr; // [n_embd_k_gqa]
    vexo_tensor * bv = nullptr; // [n_embd_v_gqa]
    vexo_tensor * bo = nullptr; // [n_embd]
};

// A dense feed-forward block: the up, gate and down projections with their
// biases, the one-value scales of up and gate, and the activation scales.
struct llm_ffn_weights {
    vexo_tensor * up     = nullptr; // [n_embd, n_ff]
    vexo_tensor * up_b   = nullptr; // [n_ff]
    vexo_tensor * up_s   = nullptr; // [1]
    vexo_tensor * gate   = nullptr; // [n_embd, n_ff]
    vexo_tensor * gate_b = nullptr; // [n_ff]
    vexo_tensor * gate_s = nullptr; // [1]
    vexo_tensor * down   = nullptr; // [n_ff, n_embd]
    vexo_tensor * down_b = nullptr; // [n_embd]
    vexo_tensor * act    = nullptr; // [n_ff]
};

// The router and the stacked experts of a mixture-of-experts block.
struct llm_moe_weights {
    vexo_tensor * gate_inp  = nullptr; // [n_embd, n_expert]
    vexo_tensor * up_exps   = nullptr; // [n_embd, n_ff_exp, n_expert]
    vexo_tensor * gate_exps = nullptr; // [n_embd, n_ff_exp, n_expert]
    vexo_tensor * down_exps = nullptr; // [n_ff_exp, n_embd, n_expert]
};

// The weights of one layer by block. A family whose layers hold other blocks
// (a shared expert, cross-attention, sub-norms) adds their groups here.
struct llm_layer_weights {
    llm_norm_weights attn_norm;
    llm_attn_weights attn;
    llm_norm_weights ffn_norm;
    llm_ffn_weights  ffn;
    llm_moe_weights  moe;

    explicit llm_layer_weights(const orvik_layer & layer);
};

// ---- the state of one graph build

struct llm_build_context {
    const orvik_model &   model;
    orvik_context &       lctx;
    const orvik_hparams & hparams;
    const orvik_cparams & cparams;
    const orvik_ubatch &  ubatch;
    const orvik_kv_cache & kv_self;

    const int64_t n_embd;
    const int64_t n_layer;
    const int64_t n_rot;
    const int64_t n_ctx; // the context size, not the training size
    const int64_t n_head;
    const int64_t n_head_kv;
    const int64_t n_embd_head_k;
    const int64_t n_embd_k_gqa;
    const int64_t n_embd_head_v;
    const int64_t n_embd_v_gqa;
    const int64_t n_expert;
    const int64_t n_expert_used;

    const float freq_base;
    const float freq_scale;
    const float ext_factor;
    const float attn_factor;
    const float beta_fast;
    const float beta_slow;
    const float norm_eps;
    const float norm_rms_eps;

    const int32_t n_tokens;
    const int32_t n_kv;          // cells the attention looks at
    const int32_t n_outputs;     // rows of logits or embeddings wanted
    const int32_t n_outputs_enc; // encoder output rows held by the context
    const int32_t kv_head;       // first cell of the micro-batch's slot
    const int32_t n_ctx_orig;

    const bool flash_attn;

    const enum orvik_pooling_type pooling_type;
    const enum orvik_rope_type    rope_type;

    const llm_build_cb & cb;

    std::vector<uint8_t> & buf_compute_meta;

    vexo_context * ctx0 = nullptr; // the arena of the build; null outside one
    vexo_cgraph *  gf   = nullptr; // the graph being built, the arena's first object

    // worst_case: the largest graph a micro-batch of ubatch.n_tokens tokens can need.
    llm_build_context(orvik_context & lctx, const orvik_ubatch & ubatch, const llm_build_cb & cb, bool worst_case);
    ~llm_build_context();

    llm_build_context(const llm_build_context &)             = delete;
    llm_build_context & operator=(const llm_build_context &) = delete;

    // Opens the metadata-only arena over buf_compute_meta, makes the graph gf in it
    // and clears the context's input slots.
    void init();
    // Releases the arena record; the graph stays in buf_compute_meta.
    void free();

    // ---- graph inputs (each is stored in its slot of lctx, named and marked as an input)

    vexo_tensor * build_inp_pos();                       // I32 [n_tokens]
    vexo_tensor * build_inp_out_ids();                   // I32 [n_outputs]
    vexo_tensor * build_inp_KQ_mask(bool causal = true); // F32 [n_kv or n_tokens, n_tokens padded to 32]
    vexo_tensor * build_inp_KQ_mask_swa(bool causal = true);
    vexo_tensor * build_inp_mean();   // F32 [n_tokens, n_tokens]
    vexo_tensor * build_inp_cls();    // I32 [n_tokens]
    vexo_tensor * build_inp_s_copy(); // I32 [n_kv]
    vexo_tensor * build_inp_s_mask(); // F32 [1, n_kv]
    vexo_tensor * build_inp_pos_bucket(bool causal);
    vexo_tensor * build_inp_embd_enc();
    vexo_tensor * build_inp_KQ_mask_cross();

    // The layer input: rows of tok_embd for a micro-batch of token ids, or the
    // micro-batch's own embeddings; times f_embedding_scale when that is set.
    vexo_tensor * build_inp_embd(vexo_tensor * tok_embd); // [n_embd, n_tokens]

    // ---- layer helpers (they only add nodes; every name goes through cb with il)

    // w cur plus scale * B (A cur) for every attached adapter that adapts w.
    vexo_tensor * build_lora_mm(vexo_tensor * w, vexo_tensor * cur);

    // The expert-indexed product of w and cur, with the adapters' terms.
    vexo_tensor * build_lora_mm_id(vexo_tensor * w, vexo_tensor * cur, vexo_tensor * ids);

    // w cur, plus b when given; named `name` after the product and again after the bias.
    vexo_tensor * build_linear(vexo_tensor * cur, vexo_tensor * w, vexo_tensor * b, const char * name, int il);

    // Normalisation of each row, then times nw.w and plus nw.b when given.
    vexo_tensor * build_norm(vexo_tensor * cur, const llm_norm_weights & nw, llm_norm_type type, int il);

    // The dense feed-forward block; every weight of fw may be null.
    vexo_tensor * build_ffn(vexo_tensor * cur, const llm_ffn_weights & fw, llm_ffn_op_type type_op,
                            llm_ffn_gate_type type_gate, int il);

    // The mixture-of-experts block: soft-max router, top n_expert_used experts per
    // token, their outputs summed with the (renormalised when norm_w, times w_scale
    // when scale_w) router weights.
    vexo_tensor * build_moe_ffn(vexo_tensor * cur, const llm_moe_weights & mw, llm_ffn_op_type type_op, bool norm_w,
                                bool scale_w, float w_scale, int il);

    // The layer's output: cur plus the control vector's direction for layer
    // il where the vector covers it, named "l_out".
    vexo_tensor * build_layer_out(vexo_tensor * cur, int il);

    // The tail of a sequential layer from the attention output cur and the
    // layer input inpSA: ffn_inp = cur + inpSA ("ffn_inp"), the feed-forward
    // block on its norm ("ffn_norm", "ffn_out"), ffn_inp added back (named
    // "ffn_out" again when sum_named), then the layer output ("l_out").
    vexo_tensor * build_ffn_residual(vexo_tensor * cur, vexo_tensor * inpSA, const llm_norm_weights & ffn_norm,
                                     llm_norm_type norm, const llm_ffn_weights & fw, llm_ffn_op_type type_op,
                                     llm_ffn_gate_type type_gate, int il, bool sum_named = false);

    // The rotation of cur [head, heads, positions] by pos with the context's rotary
    // parameters and the given factors; in_place rotates cur itself (the K-shift).
    vexo_tensor * build_rope(vexo_tensor * cur, vexo_tensor * pos, vexo_tensor * factors, bool in_place = false);

    // The layer's rotary frequency factors (a weight, possibly null).
    vexo_tensor * build_rope_factors(int il);

    // Stores k_cur and v_cur in the cache, attends q_cur over the first n_kv cells
    // of layer il and applies aw.wo and aw.bo when given: [n_embd, n_tokens], or
    // [n_embd_head_v * n_head(il), n_tokens] without wo.
    vexo_tensor * build_attn(const llm_attn_weights & aw, vexo_tensor * q_cur, vexo_tensor * k_cur, vexo_tensor * v_cur,
                             vexo_tensor * kq_mask, float kq_scale, int il);

    // Writes the micro-batch's keys and values into cells kv_head onwards of layer il.
    void build_kv_store(vexo_tensor * k_cur, vexo_tensor * v_cur, int il);

    // The attention proper over cells 0 to n_kv - 1 of layer il, then aw.wo and aw.bo.
    vexo_tensor * build_kqv(const llm_attn_weights & aw, vexo_tensor * q_cur, vexo_tensor * kq_mask, float kq_scale,
                            int il);

    // Relative-position bias [columns, n_tokens, heads] from the bucket input and a layer's table.
    vexo_tensor * build_pos_bias(vexo_tensor * pos_bucket, vexo_tensor * attn_rel_b);

    // Appends the pooled embeddings "result_embd_pooled" to gf, after "result_norm" or "result_embd".
    void append_pooling();

    // ---- KV-cache maintenance graphs (they fill gf)

    vexo_cgraph * build_k_shift();
    vexo_cgraph * build_defrag(const std::vector<uint32_t> & ids);

    // ---- builders, one per architecture family (each in its own file; each fills and returns gf)

    vexo_cgraph * build_orvik(); // orvik, minicpm, granite, granitemoe (orvik-build-orvik.cpp)
};
