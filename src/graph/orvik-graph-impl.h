// The machinery every graph builder shares: the naming callback, the builder
// context of one build with its graph inputs, and the layer helpers (norms,
// feed-forward and expert blocks, LoRA-aware products, attention over the KV
// cache). Each architecture family's builder is a method of llm_build_context
// defined in a file of its own (orvik-build-<family>.cpp); orvik-graph.cpp
// holds the entry point, the inputs, the helpers and the cache-maintenance
// graphs.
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

// ---- layer helpers (they only add nodes; every name goes through cb with il)

// The layer input: rows of tok_embd for a micro-batch of token ids, or the
// micro-batch's own embeddings; times f_embedding_scale when that is set.
vexo_tensor * llm_build_inp_embd(vexo_context * ctx, orvik_context & lctx, const orvik_hparams & hparams,
                                 const orvik_ubatch & ubatch, vexo_tensor * tok_embd, const llm_build_cb & cb);

// w x plus scale * B (A x) for every attached adapter that adapts w.
vexo_tensor * llm_build_lora_mm(orvik_context & lctx, vexo_context * ctx, vexo_tensor * w, vexo_tensor * cur);

// The expert-indexed product of w and cur, with the adapters' terms.
vexo_tensor * llm_build_lora_mm_id(orvik_context & lctx, vexo_context * ctx, vexo_tensor * w, vexo_tensor * cur,
                                   vexo_tensor * ids);

// Normalisation of each row, then times mw and plus mb when given.
vexo_tensor * llm_build_norm(vexo_context * ctx, vexo_tensor * cur, const orvik_hparams & hparams, vexo_tensor * mw,
                             vexo_tensor * mb, llm_norm_type type, const llm_build_cb & cb, int il);

// The dense feed-forward block; every tensor but cur may be null.
vexo_tensor * llm_build_ffn(vexo_context * ctx, orvik_context & lctx, vexo_tensor * cur, vexo_tensor * up,
                            vexo_tensor * up_b, vexo_tensor * up_s, vexo_tensor * gate, vexo_tensor * gate_b,
                            vexo_tensor * gate_s, vexo_tensor * down, vexo_tensor * down_b, vexo_tensor * act_scales,
                            llm_ffn_op_type type_op, llm_ffn_gate_type type_gate, const llm_build_cb & cb, int il);

// The mixture-of-experts block: soft-max router, top n_expert_used experts per
// token, their outputs summed with the (optionally renormalised, scaled) weights.
vexo_tensor * llm_build_moe_ffn(vexo_context * ctx, orvik_context & lctx, vexo_tensor * cur, vexo_tensor * gate_inp,
                                vexo_tensor * up_exps, vexo_tensor * gate_exps, vexo_tensor * down_exps,
                                int64_t n_expert, int64_t n_expert_used, llm_ffn_op_type type_op, bool norm_w,
                                bool scale_w, float w_scale, const llm_build_cb & cb, int il);

// Writes the micro-batch's keys and values into cells kv_head onwards of layer il.
void llm_build_kv_store(vexo_context * ctx, const orvik_hparams & hparams, const orvik_cparams & cparams,
                        const orvik_kv_cache & kv, vexo_cgraph * graph, vexo_tensor * k_cur, vexo_tensor * v_cur,
                        int32_t n_tokens, int32_t kv_head, const llm_build_cb & cb, int64_t il);

// Stores k_cur and v_cur, attends q_cur over the first n_kv cells of layer il
// and applies the output projection when wo is given:
// [n_embd_head_v * n_head(il), n_tokens].
vexo_tensor * llm_build_kv(vexo_context * ctx, orvik_context & lctx, const orvik_kv_cache & kv, vexo_cgraph * graph,
                           vexo_tensor * wo, vexo_tensor * wo_b, vexo_tensor * k_cur, vexo_tensor * v_cur,
                           vexo_tensor * q_cur, vexo_tensor * kq_mask, int32_t n_tokens, int32_t kv_head, int32_t n_kv,
                           float kq_scale, const llm_build_cb & cb, int il);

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

    // worst_case: the largest graph a micro-batch of ubatch.n_tokens tokens can need.
    llm_build_context(orvik_context & lctx, const orvik_ubatch & ubatch, const llm_build_cb & cb, bool worst_case);
    ~llm_build_context();

    llm_build_context(const llm_build_context &)             = delete;
    llm_build_context & operator=(const llm_build_context &) = delete;

    // Opens the metadata-only arena over buf_compute_meta and clears the context's input slots.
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
    vexo_tensor * llm_build_pos_bucket(bool causal);
    vexo_tensor * llm_build_inp_embd_enc();
    vexo_tensor * llm_build_inp_KQ_mask_cross();

    // The layer's rotary frequency factors (a weight, possibly null).
    vexo_tensor * build_rope_factors(int il);

    // Relative-position bias [columns, n_tokens, heads] from the bucket input and a layer's table.
    vexo_tensor * llm_build_pos_bias(vexo_tensor * pos_bucket, vexo_tensor * attn_rel_b);

    // Appends the pooled embeddings "result_embd_pooled" after "result_norm" or "result_embd".
    vexo_cgraph * append_pooling(vexo_cgraph * gf);

    // ---- KV-cache maintenance graphs

    vexo_cgraph * build_k_shift();
    vexo_cgraph * build_defrag(const std::vector<uint32_t> & ids);

    // ---- builders, one per architecture family (each in its own file)

    vexo_cgraph * build_orvik(); // orvik, minicpm, granite, granitemoe (orvik-build-orvik.cpp)
};
