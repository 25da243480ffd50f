// The model record: architecture, hyper-parameters, vocabulary, every weight
// tensor by role, where the weights were placed and everything the model owns
// (tensor contexts, buffers, file mappings, memory locks); and the steps of
// loading one from a model file.
#pragma once

#include "orvik-arch.h"
#include "orvik-hparams.h"
#include "orvik-mmap.h"
#include "orvik-vocab.h"
#include "orvik.h"
#include "vexo-backend.h"
#include "vexo-cpp.h"
#include "vexo.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct orvik_model_loader;
struct orvik_lora_adapter;

// The weights of one layer; null where the architecture has no such weight or
// an optional one is absent from the file. Each comment gives the shape the
// tensor sets create it with, innermost dimension first.
struct orvik_layer {
    // normalization
    vexo_tensor * attn_norm       = nullptr; // [n_embd]
    vexo_tensor * attn_norm_b     = nullptr; // [n_embd]
    vexo_tensor * attn_norm_2     = nullptr; // [n_embd]
    vexo_tensor * attn_norm_2_b   = nullptr; // [n_embd]
    vexo_tensor * attn_q_norm     = nullptr; // [n_embd_head_k, n_head] or [n_embd], per architecture
    vexo_tensor * attn_q_norm_b   = nullptr; // as attn_q_norm
    vexo_tensor * attn_k_norm     = nullptr; // [n_embd_head_k, n_head_kv] or [n_embd], per architecture
    vexo_tensor * attn_k_norm_b   = nullptr; // as attn_k_norm
    vexo_tensor * attn_out_norm   = nullptr; // [n_embd]
    vexo_tensor * attn_out_norm_b = nullptr; // [n_embd]
    vexo_tensor * attn_q_a_norm   = nullptr; // [n_lora_q]
    vexo_tensor * attn_kv_a_norm  = nullptr; // [n_lora_kv]
    vexo_tensor * attn_sub_norm   = nullptr; // [n_embd]
    vexo_tensor * attn_post_norm  = nullptr; // [n_embd]
    vexo_tensor * ffn_sub_norm    = nullptr; // [n_ff]
    vexo_tensor * attn_norm_cross = nullptr; // [n_embd]
    vexo_tensor * attn_norm_enc   = nullptr; // [n_embd]

    // attention
    vexo_tensor * wq        = nullptr; // [n_embd, n_embd_head_k * n_head]
    vexo_tensor * wk        = nullptr; // [n_embd, n_embd_k_gqa]
    vexo_tensor * wv        = nullptr; // [n_embd, n_embd_v_gqa]
    vexo_tensor * wo        = nullptr; // [n_embd_head_k * n_head, n_embd]
    vexo_tensor * wqkv      = nullptr; // [n_embd, n_embd + 2 * n_embd_v_gqa], per architecture
    vexo_tensor * wq_a      = nullptr; // [n_embd, n_lora_q]
    vexo_tensor * wq_b      = nullptr; // [n_lora_q, n_embd_head_k * n_head]
    vexo_tensor * wkv_a_mqa = nullptr; // [n_embd, n_lora_kv + n_rot]
    vexo_tensor * wkv_b     = nullptr; // [n_lora_kv, n_head * (n_embd_head_k - n_rot + n_embd_head_v)]
    vexo_tensor * wq_cross  = nullptr; // [n_embd, n_embd_k_gqa]
    vexo_tensor * wk_cross  = nullptr; // [n_embd, n_embd_k_gqa]
    vexo_tensor * wv_cross  = nullptr; // [n_embd, n_embd_v_gqa]
    vexo_tensor * wo_cross  = nullptr; // [n_embd_v_gqa, n_embd]
    vexo_tensor * wq_enc    = nullptr; // [n_embd, n_embd_k_gqa]
    vexo_tensor * wk_enc    = nullptr; // [n_embd, n_embd_k_gqa]
    vexo_tensor * wv_enc    = nullptr; // [n_embd, n_embd_v_gqa]
    vexo_tensor * wo_enc    = nullptr; // [n_embd_v_gqa, n_embd]

    // attention bias
    vexo_tensor * bq   = nullptr; // [n_embd]
    vexo_tensor * bk   = nullptr; // [n_embd_k_gqa]
    vexo_tensor * bv   = nullptr; // [n_embd_v_gqa]
    vexo_tensor * bo   = nullptr; // [n_embd]
    vexo_tensor * bqkv = nullptr; // [n_embd + 2 * n_embd_v_gqa], per architecture

    // relative position bias
    vexo_tensor * attn_rel_b       = nullptr; // [n_head, n_rel_attn_bkts]
    vexo_tensor * attn_rel_b_enc   = nullptr; // [n_head, n_rel_attn_bkts]
    vexo_tensor * attn_rel_b_cross = nullptr; // [n_head, n_rel_attn_bkts]

    // normalization
    vexo_tensor * ffn_norm         = nullptr; // [n_embd]
    vexo_tensor * ffn_norm_b       = nullptr; // [n_embd]
    vexo_tensor * ffn_post_norm    = nullptr; // [n_embd]
    vexo_tensor * layer_out_norm   = nullptr; // [n_embd]
    vexo_tensor * layer_out_norm_b = nullptr; // [n_embd]
    vexo_tensor * ffn_norm_exps    = nullptr; // [n_embd]
    vexo_tensor * ffn_norm_enc     = nullptr; // [n_embd]

    // feed-forward
    vexo_tensor * ffn_gate     = nullptr; // w1 [n_embd, n_ff]
    vexo_tensor * ffn_down     = nullptr; // w2 [n_ff, n_embd]
    vexo_tensor * ffn_up       = nullptr; // w3 [n_embd, n_ff]; [n_embd, 2 * n_ff] with a stacked gate, per architecture
    vexo_tensor * ffn_gate_enc = nullptr; // [n_embd, n_ff]
    vexo_tensor * ffn_down_enc = nullptr; // [n_ff, n_embd]
    vexo_tensor * ffn_up_enc   = nullptr; // [n_embd, n_ff]

    // mixture of experts; n_ff_exp is the experts' width (n_ff unless the file gives one)
    vexo_tensor * ffn_gate_inp  = nullptr; // [n_embd, n_expert]
    vexo_tensor * ffn_gate_exps = nullptr; // [n_embd, n_ff_exp, n_expert]
    vexo_tensor * ffn_down_exps = nullptr; // [n_ff_exp, n_embd, n_expert]
    vexo_tensor * ffn_up_exps   = nullptr; // [n_embd, n_ff_exp, n_expert]

    // shared expert; n_ff_shexp is its width (n_ff unless the file gives one, per architecture)
    vexo_tensor * ffn_gate_inp_shexp = nullptr; // [n_embd]
    vexo_tensor * ffn_gate_shexp     = nullptr; // [n_embd, n_ff_shexp]
    vexo_tensor * ffn_down_shexp     = nullptr; // [n_ff_shexp, n_embd]
    vexo_tensor * ffn_up_shexp       = nullptr; // [n_embd, n_ff_shexp]

    // feed-forward bias
    vexo_tensor * ffn_gate_b = nullptr; // [n_ff]
    vexo_tensor * ffn_down_b = nullptr; // b2 [n_embd]
    vexo_tensor * ffn_up_b   = nullptr; // b3 [n_ff]
    vexo_tensor * ffn_act    = nullptr; // activation scales [n_ff]

    // state-space
    vexo_tensor * ssm_in       = nullptr; // [n_embd, 2 * d_inner]
    vexo_tensor * ssm_x        = nullptr; // [d_inner, dt_rank + 2 * d_state]
    vexo_tensor * ssm_dt       = nullptr; // [dt_rank, d_inner]
    vexo_tensor * ssm_out      = nullptr; // [d_inner, n_embd]
    vexo_tensor * ssm_conv1d   = nullptr; // [d_conv, d_inner]
    vexo_tensor * ssm_a        = nullptr; // [d_state, d_inner]
    vexo_tensor * ssm_d        = nullptr; // [d_inner]
    vexo_tensor * ssm_conv1d_b = nullptr; // [d_inner]
    vexo_tensor * ssm_dt_b     = nullptr; // [d_inner]

    // rwkv
    vexo_tensor * time_mix_w1         = nullptr; // [n_embd, 5 * time_mix_extra_dim]
    vexo_tensor * time_mix_w2         = nullptr; // [time_mix_extra_dim, n_embd, 5]
    vexo_tensor * time_mix_lerp_x     = nullptr; // [n_embd, 1, 1]
    vexo_tensor * time_mix_lerp_w     = nullptr; // [n_embd, 1, 1]
    vexo_tensor * time_mix_lerp_k     = nullptr; // [n_embd, 1, 1]
    vexo_tensor * time_mix_lerp_v     = nullptr; // [n_embd, 1, 1]
    vexo_tensor * time_mix_lerp_r     = nullptr; // [n_embd, 1, 1]
    vexo_tensor * time_mix_lerp_g     = nullptr; // [n_embd, 1, 1]
    vexo_tensor * time_mix_first      = nullptr; // [head_size, n_embd / head_size]
    vexo_tensor * time_mix_decay      = nullptr; // [n_embd]
    vexo_tensor * time_mix_decay_w1   = nullptr; // [n_embd, time_decay_extra_dim]
    vexo_tensor * time_mix_decay_w2   = nullptr; // [time_decay_extra_dim, n_embd]
    vexo_tensor * time_mix_key        = nullptr; // [n_embd, n_embd]
    vexo_tensor * time_mix_value      = nullptr; // [n_embd, n_embd]
    vexo_tensor * time_mix_receptance = nullptr; // [n_embd, n_embd]
    vexo_tensor * time_mix_gate       = nullptr; // [n_embd, n_embd]
    vexo_tensor * time_mix_ln         = nullptr; // [n_embd]
    vexo_tensor * time_mix_ln_b       = nullptr; // [n_embd]
    vexo_tensor * time_mix_output     = nullptr; // [n_embd, n_embd]

    vexo_tensor * channel_mix_lerp_k     = nullptr; // [n_embd, 1, 1]
    vexo_tensor * channel_mix_lerp_r     = nullptr; // [n_embd, 1, 1]
    vexo_tensor * channel_mix_key        = nullptr; // [n_embd, n_ff]
    vexo_tensor * channel_mix_receptance = nullptr; // [n_embd, n_embd]
    vexo_tensor * channel_mix_value      = nullptr; // [n_ff, n_embd]

    // rotary frequency factors
    vexo_tensor * rope_long  = nullptr; // [n_rot / 2]
    vexo_tensor * rope_short = nullptr; // [n_rot / 2]
    vexo_tensor * rope_freqs = nullptr; // [n_rot / 2]

    // bitnet scales
    vexo_tensor * wq_scale       = nullptr; // [1]
    vexo_tensor * wk_scale       = nullptr; // [1]
    vexo_tensor * wv_scale       = nullptr; // [1]
    vexo_tensor * wo_scale       = nullptr; // [1]
    vexo_tensor * ffn_gate_scale = nullptr; // [1]
    vexo_tensor * ffn_up_scale   = nullptr; // [1]
    vexo_tensor * ffn_down_scale = nullptr; // [1]
};

struct orvik_model {
    e_model     type  = MODEL_UNKNOWN;
    llm_arch    arch  = LLM_ARCH_UNKNOWN;
    orvik_ftype ftype = ORVIK_FTYPE_ALL_F32;

    std::string name = "n/a";

    orvik_hparams hparams = {};
    orvik_vocab   vocab;

    vexo_tensor * tok_embd        = nullptr; // [n_embd, n_vocab]
    vexo_tensor * type_embd       = nullptr; // [n_embd, n_vocab_type]
    vexo_tensor * pos_embd        = nullptr; // [n_embd, n_ctx_train]
    vexo_tensor * tok_norm        = nullptr; // [n_embd]
    vexo_tensor * tok_norm_b      = nullptr; // [n_embd]
    vexo_tensor * output_norm     = nullptr; // [n_embd]
    vexo_tensor * output_norm_b   = nullptr; // [n_embd]
    vexo_tensor * output          = nullptr; // [n_embd, n_vocab]
    vexo_tensor * output_b        = nullptr; // [n_vocab]
    vexo_tensor * output_norm_enc = nullptr; // [n_embd]

    // classifier head
    vexo_tensor * cls       = nullptr; // [n_embd, n_embd] or [n_embd, 1], per architecture
    vexo_tensor * cls_b     = nullptr; // [n_embd] or [1], per architecture
    vexo_tensor * cls_out   = nullptr; // [n_embd, 1]
    vexo_tensor * cls_out_b = nullptr; // [1]

    std::vector<orvik_layer> layers;

    // metadata key -> value text (scalars and strings only)
    std::unordered_map<std::string, std::string> vexf_kv;

    orvik_split_mode split_mode   = ORVIK_SPLIT_MODE_LAYER;
    int              main_gpu     = 0;
    int              n_gpu_layers = 0;

    std::vector<std::string> rpc_servers;

    // the offload devices the weights may be placed on (none on a CPU-only system)
    std::vector<vexo_backend_dev_t> devices;

    // buffer types a weight may go to, most preferred first
    using buft_list_t = std::vector<std::pair<vexo_backend_dev_t, vexo_backend_buffer_type_t>>;

    buft_list_t                               cpu_buft_list;
    std::map<vexo_backend_dev_t, buft_list_t> gpu_buft_list;

    struct layer_dev {
        vexo_backend_dev_t dev;
        buft_list_t *      buft_list;
    };

    layer_dev              dev_input  = {};
    layer_dev              dev_output = {};
    std::vector<layer_dev> dev_layer;

    // owned tensor contexts and weight buffers
    std::vector<vexo_context_ptr>        ctxs;
    std::vector<vexo_backend_buffer_ptr> bufs;

    // owned file mappings and memory locks
    orvik_mmaps  mappings;
    orvik_mlocks mlock_bufs;
    orvik_mlocks mlock_mmaps;

    // every weight, by context in creation order, then by creation order
    std::vector<std::pair<std::string, vexo_tensor *>> tensors_by_name;

    int64_t t_load_us  = 0;
    int64_t t_start_us = 0;

    uint64_t n_elements = 0; // weights over all tensors
    size_t   n_bytes    = 0;

    // adapters made for this model; each removes itself when it is freed
    std::set<orvik_lora_adapter *> lora_adapters;

    orvik_model() = default;
    ~orvik_model();

    orvik_model(const orvik_model &)             = delete;
    orvik_model & operator=(const orvik_model &) = delete;
};

// The text of a file type; " (guessed)" follows the name of a guessed one, unknown values are "unknown, may not work".
std::string orvik_model_ftype_name(orvik_ftype ftype);

// The graph node capacity of a model's graphs: the larger of 8192 and 5 x its weight count.
size_t orvik_model_max_nodes(const orvik_model & model);

// The first buffer type of the list on whose device op can run with w placed in
// it (w needs no buffer yet); null when none can. Throws when the one-node test
// of op cannot be built around w's shape.
vexo_backend_buffer_type_t select_weight_buft(const orvik_hparams & hparams, vexo_tensor * w, enum vexo_op op,
                                              const orvik_model::buft_list_t & buft_list);

// The metadata-only tensor context of ctx_map for buft, made on first use with
// mem_size bytes for tensor records and appended to owner, which frees it; null
// when it cannot be made. One such context per buffer type lets each type's
// tensors share one buffer.
vexo_context * orvik_buft_context(std::map<vexo_backend_buffer_type_t, vexo_context *> & ctx_map,
                                  std::vector<vexo_context_ptr> & owner, vexo_backend_buffer_type_t buft, size_t mem_size);

// ---- the steps of a load, in the order the entry point runs them (each throws on a refusal)

// model.arch from the loader's architecture; an unknown one throws "unknown model architecture: '...'".
void llm_load_arch(orvik_model_loader & ml, orvik_model & model);

// The hyper-parameters, name, metadata texts and size class.
void llm_load_hparams(orvik_model_loader & ml, orvik_model & model);

// The model report, one info line each.
void llm_load_print_meta(orvik_model_loader & ml, orvik_model & model);

// Places, creates and loads every weight; false when the progress callback cancelled.
bool llm_load_tensors(orvik_model_loader & ml, orvik_model & model, int n_gpu_layers, enum orvik_split_mode split_mode,
                      int main_gpu, const float * tensor_split, bool use_mlock,
                      orvik_progress_callback progress_callback, void * progress_callback_user_data);

// ---- per-architecture tensor sets

// The tensor-creation step of one load: a weight by name (as an unformatted name),
// expected shape (innermost first) and flags; null for an absent optional weight.
using orvik_create_tensor_fn = std::function<vexo_tensor *(const LLM_TN_IMPL & tn, const std::initializer_list<int64_t> & ne, int flags)>;

// Requests every weight of the model's architecture through create_tensor and stores each in its
// field of model or of model.layers (already sized to n_layer); throws on a refusal.
void llm_create_arch_tensors(orvik_model & model, const orvik_create_tensor_fn & create_tensor);
