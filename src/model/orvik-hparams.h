// The hyper-parameters of a model as read from its metadata, with the per-layer
// accessors every tensor set, graph and cache size is computed from, and the
// size classes the model report names.
#pragma once

#include "orvik.h"

#include <array>
#include <cstdint>

// The largest layer count a model may have: the per-layer arrays are this long.
#define ORVIK_MAX_LAYERS  512
// The largest expert count a model may have.
#define ORVIK_MAX_EXPERTS 160

// Size class of a model (the report's "model type"); values 0 to 61 in this order.
enum e_model : int32_t {
    MODEL_UNKNOWN,
    MODEL_14M,
    MODEL_17M,
    MODEL_22M,
    MODEL_33M,
    MODEL_60M,
    MODEL_70M,
    MODEL_80M,
    MODEL_109M,
    MODEL_137M,
    MODEL_160M,
    MODEL_220M,
    MODEL_250M,
    MODEL_270M,
    MODEL_335M,
    MODEL_410M,
    MODEL_450M,
    MODEL_770M,
    MODEL_780M,
    MODEL_0_5B,
    MODEL_1B,
    MODEL_1_3B,
    MODEL_1_4B,
    MODEL_1_5B,
    MODEL_1_6B,
    MODEL_2B,
    MODEL_2_8B,
    MODEL_3B,
    MODEL_4B,
    MODEL_6B,
    MODEL_6_9B,
    MODEL_7B,
    MODEL_8B,
    MODEL_9B,
    MODEL_11B,
    MODEL_12B,
    MODEL_13B,
    MODEL_14B,
    MODEL_15B,
    MODEL_16B,
    MODEL_20B,
    MODEL_30B,
    MODEL_32B,
    MODEL_34B,
    MODEL_35B,
    MODEL_40B,
    MODEL_65B,
    MODEL_70B,
    MODEL_236B,
    MODEL_314B,
    MODEL_SMALL,
    MODEL_MEDIUM,
    MODEL_LARGE,
    MODEL_XL,
    MODEL_A1_7B,
    MODEL_A2_7B,
    MODEL_8x7B,
    MODEL_8x22B,
    MODEL_16x12B,
    MODEL_10B_128x3_66B,
    MODEL_57B_A14B,
    MODEL_27B,
};

// The report text of a size class ("7B", "0.1B", ...); "?B" for MODEL_UNKNOWN and any value outside the enumeration.
const char * orvik_model_type_name(e_model type);

struct orvik_hparams {
    bool vocab_only      = false;
    bool rope_finetuned  = false;
    bool use_par_res     = false;
    bool swin_norm       = false;

    uint32_t n_vocab         = 0;
    uint32_t n_ctx_train     = 0; // context size the model was trained on
    uint32_t n_embd          = 0;
    uint32_t n_layer         = 0;
    uint32_t n_rot           = 0;
    uint32_t n_swa           = 0; // sliding-window width
    uint32_t n_embd_head_k   = 0; // dimension of keys (d_k)
    uint32_t n_embd_head_v   = 0; // dimension of values (d_v)
    uint32_t n_expert        = 0;
    uint32_t n_expert_used   = 0;
    uint32_t n_vocab_type    = 0; // number of token types
    uint32_t n_rel_attn_bkts = 0; // relative-attention buckets

    std::array<uint32_t, ORVIK_MAX_LAYERS> n_head_arr    = {};
    std::array<uint32_t, ORVIK_MAX_LAYERS> n_head_kv_arr = {};
    std::array<uint32_t, ORVIK_MAX_LAYERS> n_ff_arr      = {};

    uint32_t n_layer_dense_lead   = 0;
    uint32_t n_lora_q             = 0;
    uint32_t n_lora_kv            = 0;
    uint32_t n_ff_exp             = 0;
    uint32_t n_ff_shexp           = 0;
    uint32_t n_expert_shared      = 0;
    float    expert_weights_scale = 0.0f;

    float f_norm_eps               = 0.0f;
    float f_norm_rms_eps           = 0.0f;
    float f_attn_logit_softcapping = 50.0f;
    float f_final_logit_softcapping = 30.0f;

    // recurrent (rwkv)
    uint32_t rescale_every_n_layers = 0;
    uint32_t time_mix_extra_dim     = 0;
    uint32_t time_decay_extra_dim   = 0;
    uint32_t wkv_head_size          = 0;

    float    rope_attn_factor      = 1.0f;
    float    rope_freq_base_train  = 0.0f;
    float    rope_freq_scale_train = 0.0f;
    uint32_t n_ctx_orig_yarn       = 0;
    float    rope_yarn_log_mul     = 0.0f;
    std::array<int32_t, 4> rope_sections = {};

    // state-space (mamba)
    uint32_t ssm_d_conv     = 0;
    uint32_t ssm_d_inner    = 0;
    uint32_t ssm_d_state    = 0;
    uint32_t ssm_dt_rank    = 0;
    bool     ssm_dt_b_c_rms = false;

    float f_clamp_kqv       = 0.0f;
    float f_max_alibi_bias  = 0.0f;
    float f_logit_scale     = 0.0f;

    // scales that are 0 when unset
    float f_residual_scale  = 0.0f;
    float f_embedding_scale = 0.0f;
    float f_attention_scale = 0.0f;

    bool causal_attn   = true;
    bool use_alibi     = false;
    bool attn_soft_cap = false;

    orvik_token dec_start_token_id = -1; // decoder start token of encoder-decoder models, -1 when none

    enum orvik_pooling_type      pooling_type            = ORVIK_POOLING_TYPE_NONE;
    enum orvik_rope_type         rope_type               = ORVIK_ROPE_TYPE_NONE;
    enum orvik_rope_scaling_type rope_scaling_type_train = ORVIK_ROPE_SCALING_TYPE_NONE;

    // Per-layer values; an il at or above n_layer is a fatal error.
    uint32_t n_head(uint32_t il = 0) const;
    uint32_t n_head_kv(uint32_t il = 0) const;
    uint32_t n_ff(uint32_t il = 0) const;
    uint32_t n_gqa(uint32_t il = 0) const;        // n_head / n_head_kv, 0 when n_head_kv is 0
    uint32_t n_embd_k_gqa(uint32_t il = 0) const; // n_embd_head_k * n_head_kv
    uint32_t n_embd_v_gqa(uint32_t il = 0) const; // n_embd_head_v * n_head_kv

    // Per-token sizes of the rolling and the recurrent state of recurrent models (0 for attention models).
    uint32_t n_embd_k_s() const;
    uint32_t n_embd_v_s() const;
};
