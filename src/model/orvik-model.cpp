// The model record's lifetime, the model report, the placement and loading of
// the weights (buffer-type lists per layer, one tensor context per buffer type,
// buffers over the mapped file or allocated, data loading with progress) and
// the public entry points that load and free a model.
#include "orvik-model.h"

#include "orvik-adapter.h"
#include "orvik-impl.h"
#include "orvik-model-loader.h"

#include "vexo-alloc.h"
#include "vexo-backend.h"
#include "vexo-cpp.h"
#include "vexo.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// ---- the record -------------------------------------------------------------------

namespace {

// Owned lists are released last element first: a later buffer may lie over
// memory an earlier record owns.
template <typename T> void release_last_first(std::vector<T> & list) {
    while (!list.empty()) {
        list.pop_back();
    }
}

} // namespace

orvik_model::~orvik_model() {
    // each adapter removes itself from the set when it is deleted
    while (!lora_adapters.empty()) {
        delete *lora_adapters.begin();
    }
    tensors_by_name.clear();
    release_last_first(mlock_mmaps);
    release_last_first(mlock_bufs);
    release_last_first(mappings);
    release_last_first(bufs);
    release_last_first(ctxs);
    // the remaining members go in the reverse of their declaration order
}

std::string orvik_model_ftype_name(orvik_ftype ftype) {
    if (ftype & ORVIK_FTYPE_GUESSED) {
        return orvik_model_ftype_name((orvik_ftype) (ftype & ~ORVIK_FTYPE_GUESSED)) + " (guessed)";
    }

    switch (ftype) {
        case ORVIK_FTYPE_ALL_F32:        return "all F32";
        case ORVIK_FTYPE_MOSTLY_F16:     return "F16";
        case ORVIK_FTYPE_MOSTLY_BF16:    return "BF16";
        case ORVIK_FTYPE_MOSTLY_Q4_0:    return "Q4_0";
        case ORVIK_FTYPE_MOSTLY_Q4_1:    return "Q4_1";
        case ORVIK_FTYPE_MOSTLY_Q5_0:    return "Q5_0";
        case ORVIK_FTYPE_MOSTLY_Q5_1:    return "Q5_1";
        case ORVIK_FTYPE_MOSTLY_Q8_0:    return "Q8_0";
        case ORVIK_FTYPE_MOSTLY_Q2_K:    return "Q2_K - Medium";
        case ORVIK_FTYPE_MOSTLY_Q2_K_S:  return "Q2_K - Small";
        case ORVIK_FTYPE_MOSTLY_Q3_K_S:  return "Q3_K - Small";
        case ORVIK_FTYPE_MOSTLY_Q3_K_M:  return "Q3_K - Medium";
        case ORVIK_FTYPE_MOSTLY_Q3_K_L:  return "Q3_K - Large";
        case ORVIK_FTYPE_MOSTLY_Q4_K_S:  return "Q4_K - Small";
        case ORVIK_FTYPE_MOSTLY_Q4_K_M:  return "Q4_K - Medium";
        case ORVIK_FTYPE_MOSTLY_Q5_K_S:  return "Q5_K - Small";
        case ORVIK_FTYPE_MOSTLY_Q5_K_M:  return "Q5_K - Medium";
        case ORVIK_FTYPE_MOSTLY_Q6_K:    return "Q6_K";
        case ORVIK_FTYPE_MOSTLY_TQ1_0:   return "TQ1_0 - 1.69 bpw ternary";
        case ORVIK_FTYPE_MOSTLY_TQ2_0:   return "TQ2_0 - 2.06 bpw ternary";
        case ORVIK_FTYPE_MOSTLY_IQ2_XXS: return "IQ2_XXS - 2.0625 bpw";
        case ORVIK_FTYPE_MOSTLY_IQ2_XS:  return "IQ2_XS - 2.3125 bpw";
        case ORVIK_FTYPE_MOSTLY_IQ2_S:   return "IQ2_S - 2.5 bpw";
        case ORVIK_FTYPE_MOSTLY_IQ2_M:   return "IQ2_M - 2.7 bpw";
        case ORVIK_FTYPE_MOSTLY_IQ3_XS:  return "IQ3_XS - 3.3 bpw";
        case ORVIK_FTYPE_MOSTLY_IQ3_XXS: return "IQ3_XXS - 3.0625 bpw";
        case ORVIK_FTYPE_MOSTLY_IQ1_S:   return "IQ1_S - 1.5625 bpw";
        case ORVIK_FTYPE_MOSTLY_IQ1_M:   return "IQ1_M - 1.75 bpw";
        case ORVIK_FTYPE_MOSTLY_IQ4_NL:  return "IQ4_NL - 4.5 bpw";
        case ORVIK_FTYPE_MOSTLY_IQ4_XS:  return "IQ4_XS - 4.25 bpw";
        case ORVIK_FTYPE_MOSTLY_IQ3_S:   return "IQ3_S - 3.4375 bpw";
        case ORVIK_FTYPE_MOSTLY_IQ3_M:   return "IQ3_S mix - 3.66 bpw";
        default:                         return "unknown, may not work";
    }
}

size_t orvik_model_max_nodes(const orvik_model & model) {
    return std::max<size_t>(8192, model.tensors_by_name.size() * 5);
}

// ---- the model report -------------------------------------------------------------

namespace {

const char * vocab_type_name(enum orvik_vocab_type type) {
    switch (type) {
        case ORVIK_VOCAB_TYPE_NONE: return "no vocab";
        case ORVIK_VOCAB_TYPE_SPM:  return "SPM";
        case ORVIK_VOCAB_TYPE_BPE:  return "BPE";
        case ORVIK_VOCAB_TYPE_WPM:  return "WPM";
        case ORVIK_VOCAB_TYPE_UGM:  return "UGM";
        case ORVIK_VOCAB_TYPE_RWKV: return "RWKV";
        default:                    return "unknown";
    }
}

// One per-layer value over n layers: the single value when every layer has
// it, else all of them in brackets. Nothing for a model without layers.
std::string print_f(const std::function<uint32_t(uint32_t)> & f, uint32_t n) {
    if (n == 0) {
        return "";
    }

    std::vector<uint32_t> values(n);
    bool                  vary = false;
    for (uint32_t i = 0; i < n; ++i) {
        values[i] = f(i);
        vary      = vary || values[i] != values[0];
    }

    if (!vary) {
        return std::to_string(values[0]);
    }

    std::string text = "[";
    for (uint32_t i = 0; i < n; ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += std::to_string(values[i]);
    }
    return text + "]";
}

// The stored text of a token; the vocabulary loader keeps every printed id
// inside the table, and an id outside it shows as an empty text rather than
// being read out of bounds.
const char * token_text(const orvik_vocab & vocab, orvik_token id) {
    if (id < 0 || (size_t) id >= vocab.id_to_token.size()) {
        return "";
    }
    return vocab.id_to_token[id].text.c_str();
}

} // namespace

void llm_load_print_meta(orvik_model_loader & ml, orvik_model & model) {
    const orvik_hparams & hparams = model.hparams;
    const orvik_vocab &   vocab   = model.vocab;

    ORVIK_LOG_INFO("%s: format           = %s\n", __func__, orvik_file_version_name(ml.fver));
    ORVIK_LOG_INFO("%s: arch             = %s\n", __func__, llm_arch_name(model.arch));
    ORVIK_LOG_INFO("%s: vocab type       = %s\n", __func__, vocab_type_name(vocab.type));
    ORVIK_LOG_INFO("%s: n_vocab          = %u\n", __func__, hparams.n_vocab);
    ORVIK_LOG_INFO("%s: n_merges         = %u\n", __func__, (uint32_t) vocab.bpe_ranks.size());
    ORVIK_LOG_INFO("%s: vocab_only       = %d\n", __func__, hparams.vocab_only);

    if (!hparams.vocab_only) {
        const uint32_t n_layer = hparams.n_layer;

        ORVIK_LOG_INFO("%s: n_ctx_train      = %u\n", __func__, hparams.n_ctx_train);
        ORVIK_LOG_INFO("%s: n_embd           = %u\n", __func__, hparams.n_embd);
        ORVIK_LOG_INFO("%s: n_layer          = %u\n", __func__, n_layer);
        ORVIK_LOG_INFO("%s: n_head           = %s\n", __func__, print_f([&](uint32_t il) { return hparams.n_head(il); }, n_layer).c_str());
        ORVIK_LOG_INFO("%s: n_head_kv        = %s\n", __func__, print_f([&](uint32_t il) { return hparams.n_head_kv(il); }, n_layer).c_str());
        ORVIK_LOG_INFO("%s: n_rot            = %u\n", __func__, hparams.n_rot);
        ORVIK_LOG_INFO("%s: n_swa            = %u\n", __func__, hparams.n_swa);
        ORVIK_LOG_INFO("%s: n_embd_head_k    = %u\n", __func__, hparams.n_embd_head_k);
        ORVIK_LOG_INFO("%s: n_embd_head_v    = %u\n", __func__, hparams.n_embd_head_v);
        ORVIK_LOG_INFO("%s: n_gqa            = %s\n", __func__, print_f([&](uint32_t il) { return hparams.n_gqa(il); }, n_layer).c_str());
        ORVIK_LOG_INFO("%s: n_embd_k_gqa     = %s\n", __func__, print_f([&](uint32_t il) { return hparams.n_embd_k_gqa(il); }, n_layer).c_str());
        ORVIK_LOG_INFO("%s: n_embd_v_gqa     = %s\n", __func__, print_f([&](uint32_t il) { return hparams.n_embd_v_gqa(il); }, n_layer).c_str());
        ORVIK_LOG_INFO("%s: f_norm_eps       = %.1e\n", __func__, hparams.f_norm_eps);
        ORVIK_LOG_INFO("%s: f_norm_rms_eps   = %.1e\n", __func__, hparams.f_norm_rms_eps);
        ORVIK_LOG_INFO("%s: f_clamp_kqv      = %.1e\n", __func__, hparams.f_clamp_kqv);
        ORVIK_LOG_INFO("%s: f_max_alibi_bias = %.1e\n", __func__, hparams.f_max_alibi_bias);
        ORVIK_LOG_INFO("%s: f_logit_scale    = %.1e\n", __func__, hparams.f_logit_scale);
        ORVIK_LOG_INFO("%s: n_ff             = %s\n", __func__, print_f([&](uint32_t il) { return hparams.n_ff(il); }, n_layer).c_str());
        ORVIK_LOG_INFO("%s: n_expert         = %u\n", __func__, hparams.n_expert);
        ORVIK_LOG_INFO("%s: n_expert_used    = %u\n", __func__, hparams.n_expert_used);
        ORVIK_LOG_INFO("%s: causal attn      = %d\n", __func__, hparams.causal_attn);
        ORVIK_LOG_INFO("%s: pooling type     = %d\n", __func__, hparams.pooling_type);
        ORVIK_LOG_INFO("%s: rope type        = %d\n", __func__, hparams.rope_type);
        ORVIK_LOG_INFO("%s: rope scaling     = %s\n", __func__, llm_rope_scaling_type_name(hparams.rope_scaling_type_train));
        ORVIK_LOG_INFO("%s: freq_base_train  = %.1f\n", __func__, hparams.rope_freq_base_train);
        ORVIK_LOG_INFO("%s: freq_scale_train = %g\n", __func__, hparams.rope_freq_scale_train);
        ORVIK_LOG_INFO("%s: n_ctx_orig_yarn  = %u\n", __func__, hparams.n_ctx_orig_yarn);
        ORVIK_LOG_INFO("%s: rope_finetuned   = %s\n", __func__, hparams.rope_finetuned ? "yes" : "unknown");
        ORVIK_LOG_INFO("%s: ssm_d_conv       = %u\n", __func__, hparams.ssm_d_conv);
        ORVIK_LOG_INFO("%s: ssm_d_inner      = %u\n", __func__, hparams.ssm_d_inner);
        ORVIK_LOG_INFO("%s: ssm_d_state      = %u\n", __func__, hparams.ssm_d_state);
        ORVIK_LOG_INFO("%s: ssm_dt_rank      = %u\n", __func__, hparams.ssm_dt_rank);
        ORVIK_LOG_INFO("%s: ssm_dt_b_c_rms   = %d\n", __func__, hparams.ssm_dt_b_c_rms);
    }

    ORVIK_LOG_INFO("%s: model type       = %s\n", __func__, orvik_model_type_name(model.type));
    ORVIK_LOG_INFO("%s: model ftype      = %s\n", __func__, orvik_model_ftype_name(model.ftype).c_str());

    const double n_elements = (double) model.n_elements;
    if (model.n_elements < 1e6) {
        ORVIK_LOG_INFO("%s: model params     = %.2f K\n", __func__, n_elements * 1e-3);
    } else if (model.n_elements < 1e9) {
        ORVIK_LOG_INFO("%s: model params     = %.2f M\n", __func__, n_elements * 1e-6);
    } else if (model.n_elements < 1e12) {
        ORVIK_LOG_INFO("%s: model params     = %.2f B\n", __func__, n_elements * 1e-9);
    } else {
        ORVIK_LOG_INFO("%s: model params     = %.2f T\n", __func__, n_elements * 1e-12);
    }

    const double bpw = (double) model.n_bytes * 8.0 / n_elements;
    if (model.n_bytes < ((size_t) 1 << 30)) {
        ORVIK_LOG_INFO("%s: model size       = %.2f MiB (%.2f BPW) \n", __func__, model.n_bytes / 1024.0 / 1024.0, bpw);
    } else {
        ORVIK_LOG_INFO("%s: model size       = %.2f GiB (%.2f BPW) \n", __func__, model.n_bytes / 1024.0 / 1024.0 / 1024.0, bpw);
    }

    ORVIK_LOG_INFO("%s: general.name     = %s\n", __func__, model.name.c_str());

    struct special_row {
        const char * label;
        orvik_token  id;
    };
    const special_row specials[] = {
        { "BOS token",     vocab.special_bos_id },
        { "EOS token",     vocab.special_eos_id },
        { "EOT token",     vocab.special_eot_id },
        { "EOM token",     vocab.special_eom_id },
        { "UNK token",     vocab.special_unk_id },
        { "SEP token",     vocab.special_sep_id },
        { "PAD token",     vocab.special_pad_id },
        { "CLS token",     vocab.special_cls_id },
        { "MASK token",    vocab.special_mask_id },
        { "LF token",      vocab.linefeed_id },
        { "FIM PRE token", vocab.special_fim_pre_id },
        { "FIM SUF token", vocab.special_fim_suf_id },
        { "FIM MID token", vocab.special_fim_mid_id },
        { "FIM PAD token", vocab.special_fim_pad_id },
        { "FIM REP token", vocab.special_fim_rep_id },
        { "FIM SEP token", vocab.special_fim_sep_id },
    };
    for (const special_row & row : specials) {
        if (row.id != -1) {
            ORVIK_LOG_INFO("%s: %-16s = %d '%s'\n", __func__, row.label, row.id, token_text(vocab, row.id));
        }
    }

    for (orvik_token id : vocab.special_eog_ids) {
        ORVIK_LOG_INFO("%s: %-16s = %d '%s'\n", __func__, "EOG token", id, token_text(vocab, id));
    }

    ORVIK_LOG_INFO("%s: max token length = %d\n", __func__, vocab.max_token_len);

    const llm_arch_report report = llm_arch_traits_of(model.arch).report;

    if (report == LLM_REPORT_DEEPSEEK) {
        ORVIK_LOG_INFO("%s: n_layer_dense_lead   = %d\n", __func__, hparams.n_layer_dense_lead);
        ORVIK_LOG_INFO("%s: n_ff_exp             = %d\n", __func__, hparams.n_ff_exp);
        ORVIK_LOG_INFO("%s: n_expert_shared      = %d\n", __func__, hparams.n_expert_shared);
        ORVIK_LOG_INFO("%s: expert_weights_scale = %.1f\n", __func__, hparams.expert_weights_scale);
    }

    if (report == LLM_REPORT_DEEPSEEK2) {
        ORVIK_LOG_INFO("%s: n_layer_dense_lead   = %d\n", __func__, hparams.n_layer_dense_lead);
        ORVIK_LOG_INFO("%s: n_lora_q             = %d\n", __func__, hparams.n_lora_q);
        ORVIK_LOG_INFO("%s: n_lora_kv            = %d\n", __func__, hparams.n_lora_kv);
        ORVIK_LOG_INFO("%s: n_ff_exp             = %d\n", __func__, hparams.n_ff_exp);
        ORVIK_LOG_INFO("%s: n_expert_shared      = %d\n", __func__, hparams.n_expert_shared);
        ORVIK_LOG_INFO("%s: expert_weights_scale = %.1f\n", __func__, hparams.expert_weights_scale);
        ORVIK_LOG_INFO("%s: rope_yarn_log_mul    = %.4f\n", __func__, hparams.rope_yarn_log_mul);
    }

    if (report == LLM_REPORT_QWEN2MOE) {
        ORVIK_LOG_INFO("%s: n_ff_exp         = %d\n", __func__, hparams.n_ff_exp);
        ORVIK_LOG_INFO("%s: n_ff_shexp       = %d\n", __func__, hparams.n_ff_shexp);
    }

    if (report == LLM_REPORT_SCALES) {
        ORVIK_LOG_INFO("%s: f_embedding_scale = %f\n", __func__, hparams.f_embedding_scale);
        ORVIK_LOG_INFO("%s: f_residual_scale  = %f\n", __func__, hparams.f_residual_scale);
        ORVIK_LOG_INFO("%s: f_attention_scale = %f\n", __func__, hparams.f_attention_scale);
    }
}

// ---- the buffer-type test of one weight ---------------------------------------------

namespace {

// Why the one-node test graph of op cannot be built around w ("" when it can).
// The operator constructors assert their shape rules, and the stored shape
// comes from the file: the shape check of the weight already passed, but a
// size that the architecture derives from the hyper-parameters (0, or a rank
// the operator does not take) must stop the load with an error, not abort it.
std::string weight_test_refusal(const orvik_hparams & hparams, const vexo_tensor * w, enum vexo_op op) {
    const int64_t * ne = w->ne;
    // a row of part of a block has a stride below the element's, which the
    // matrix constructors take for a transposed operand
    if (ne[0] % vexo_blck_size(w->type) != 0) {
        return "its rows must hold whole blocks of its element type";
    }
    switch (op) {
        case VEXO_OP_GET_ROWS:
            // the gathered rows come from one plane
            return ne[2] == 1 ? "" : "a row table must have a third size of 1";
        case VEXO_OP_MUL_MAT:
            // the dummy operand broadcasts over w's outer sizes, which must not be 0
            return ne[0] > 0 && ne[2] > 0 && ne[3] > 0 ? "" : "a matrix must not have a size of 0";
        case VEXO_OP_MUL_MAT_ID:
            if (ne[3] != 1) {
                return "an expert matrix must have a fourth size of 1";
            }
            if (ne[0] == 0) {
                return "an expert matrix must not have rows of length 0";
            }
            return hparams.n_expert_used > 0 ? "" : "expert matrices need at least one used expert";
        case VEXO_OP_ADD:
        case VEXO_OP_MUL:
            return "";
        case VEXO_OP_DIV:
            // the dividend is one row of w's length
            return ne[1] == 1 && ne[2] == 1 && ne[3] == 1 ? "" : "a divisor must be a vector";
        case VEXO_OP_ROPE:
            // the rotated dummy is [n_embd_head_v, n_head(0), 512]
            if (hparams.n_layer == 0) {
                return "frequency factors need at least one layer";
            }
            return w->type == VEXO_TYPE_F32 ? "" : "frequency factors must be F32";
        case VEXO_OP_SSM_CONV:
            // the dummy input has 12345 columns, at least the kernel width minus 1
            return ne[2] == 1 && ne[3] == 1 && ne[0] <= 12346 ? "" : "a convolution kernel must be a matrix of width 12346 or less";
        case VEXO_OP_SSM_SCAN:
            return ne[2] == 1 && ne[3] == 1 ? "" : "a state matrix must have third and fourth sizes of 1";
        default:
            // the rwkv time-mix test and operators without a test take any shape
            return "";
    }
}

// Whether dev can run op with the weight w placed in a buffer of type buft,
// asked on a one-node graph whose other operands are dummies.
bool weight_buft_supported(const orvik_hparams & hparams, vexo_tensor * w, enum vexo_op op,
                           vexo_backend_buffer_type_t buft, vexo_backend_dev_t dev) {
    const vexo_init_params params = {
        /* .mem_size   = */ vexo_tensor_overhead() * 8,
        /* .mem_buffer = */ nullptr,
        /* .no_alloc   = */ true,
    };
    vexo_context_ptr ctx_ptr(vexo_init(params));
    if (!ctx_ptr) {
        throw std::runtime_error(format("failed to create vexo context"));
    }
    vexo_context * ctx = ctx_ptr.get();

    vexo_tensor * op_tensor = nullptr;
    switch (op) {
        case VEXO_OP_GET_ROWS: {
            vexo_tensor * b = vexo_new_tensor_1d(ctx, VEXO_TYPE_I32, 512);
            op_tensor       = vexo_get_rows(ctx, w, b);
        } break;
        case VEXO_OP_MUL_MAT: {
            vexo_tensor * b = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, w->ne[0], 512, w->ne[2], w->ne[3]);
            op_tensor       = vexo_mul_mat(ctx, w, b);
        } break;
        case VEXO_OP_MUL_MAT_ID: {
            const int64_t n_expert_used = hparams.n_expert_used;
            vexo_tensor * b   = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, w->ne[0], n_expert_used, 512);
            vexo_tensor * ids = vexo_new_tensor_2d(ctx, VEXO_TYPE_I32, n_expert_used, 512);
            op_tensor         = vexo_mul_mat_id(ctx, w, b, ids);
        } break;
        case VEXO_OP_ADD: {
            vexo_tensor * a = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, w->ne[0], w->ne[1], w->ne[2], w->ne[3]);
            op_tensor       = vexo_add(ctx, a, w);
        } break;
        case VEXO_OP_MUL: {
            vexo_tensor * a = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, w->ne[0], w->ne[1], w->ne[2], w->ne[3]);
            op_tensor       = vexo_mul(ctx, a, w);
        } break;
        case VEXO_OP_DIV: {
            vexo_tensor * a = vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, w->ne[0]);
            op_tensor       = vexo_div(ctx, a, w);
        } break;
        case VEXO_OP_ROPE: {
            const int64_t n_embd_head = hparams.n_embd_head_v;
            const int64_t n_head      = hparams.n_head();
            vexo_tensor * a   = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, n_embd_head, n_head, 512);
            vexo_tensor * pos = vexo_new_tensor_1d(ctx, VEXO_TYPE_I32, 512);
            op_tensor         = vexo_rope_ext(ctx, a, pos, w, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        } break;
        case VEXO_OP_SSM_CONV: {
            // placeholder sizes: only the kernel's own shape matters here
            vexo_tensor * conv_x = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, 12345, w->ne[1], 6789);
            op_tensor            = vexo_ssm_conv(ctx, conv_x, w);
        } break;
        case VEXO_OP_SSM_SCAN: {
            const int64_t d_state      = w->ne[0];
            const int64_t d_inner      = w->ne[1];
            const int64_t n_seq_tokens = 512;
            const int64_t n_seqs       = 1;
            vexo_tensor * s  = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, d_state, d_inner, n_seqs);
            vexo_tensor * x  = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, d_inner, n_seq_tokens, n_seqs);
            vexo_tensor * dt = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, d_inner, n_seq_tokens, n_seqs);
            vexo_tensor * B  = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, d_state, n_seq_tokens, n_seqs);
            vexo_tensor * C  = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, d_state, n_seq_tokens, n_seqs);
            op_tensor        = vexo_ssm_scan(ctx, s, x, dt, w, B, C);
        } break;
        case VEXO_OP_RWKV_WKV6: {
            // placeholder sizes: the operator does not check the shape of w
            const int64_t S        = 123;
            const int64_t H        = 123;
            const int64_t n_tokens = 123;
            const int64_t n_seqs   = 123;
            vexo_tensor * k     = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, S, 1, H, n_tokens);
            vexo_tensor * v     = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, 1, S, H, n_tokens);
            vexo_tensor * r     = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, 1, S, H, n_tokens);
            vexo_tensor * tf    = w;
            vexo_tensor * td    = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, 1, S, H, n_tokens);
            vexo_tensor * state = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, S, n_seqs, S, H);
            op_tensor           = vexo_rwkv_wkv6(ctx, k, v, r, tf, td, state);
        } break;
        default:
            VEXO_ABORT("%s: missing test for op %s for tensor %s", __func__, vexo_op_name(op), w->name);
    }

    // an empty buffer of the candidate type shows the device where w would live
    VEXO_ASSERT(w->buffer == nullptr);
    w->buffer = vexo_backend_buft_alloc_buffer(buft, 0);
    const bool op_supported = vexo_backend_dev_supports_op(dev, op_tensor);
    vexo_backend_buffer_free(w->buffer);
    w->buffer = nullptr;

    return op_supported;
}

// A CPU device's buffer type that is not plain host memory rearranges the
// weights it holds (a repacking type): it takes only the weights its operator
// test accepts.
bool is_repacking_buft(vexo_backend_dev_t dev, vexo_backend_buffer_type_t buft) {
    return vexo_backend_dev_type(dev) == VEXO_BACKEND_DEVICE_TYPE_CPU && !vexo_backend_buft_is_host(buft);
}

// The first buffer type of the list that can hold w for op; null when none can.
vexo_backend_buffer_type_t select_weight_buft(const orvik_hparams & hparams, vexo_tensor * w, enum vexo_op op,
                                              const orvik_model::buft_list_t & buft_list) {
    if (op == VEXO_OP_NONE) {
        // nothing to test: a weight read only as it is stored must not land in
        // a repacking type, so the first plain type serves
        for (const auto & [dev, buft] : buft_list) {
            if (!is_repacking_buft(dev, buft)) {
                return buft;
            }
        }
        return buft_list.front().second;
    }

    const std::string refusal = weight_test_refusal(hparams, w, op);
    if (!refusal.empty()) {
        throw std::runtime_error(format("tensor '%s' of shape [%s] cannot be used with op %s: %s", w->name,
                                        orvik_format_tensor_shape(w).c_str(), vexo_op_name(op), refusal.c_str()));
    }

    for (const auto & [dev, buft] : buft_list) {
        if (weight_buft_supported(hparams, w, op, buft, dev)) {
            return buft;
        }
    }
    return nullptr;
}

} // namespace

// ---- placing, creating and loading the weights -----------------------------------

namespace {

typedef vexo_backend_buffer_type_t (*vexo_backend_split_buffer_type_t)(int main_device, const float * tensor_split);

// The CPU placement list: accelerators first, then the CPU's extra (repacking)
// types, the host type of the first offload device that has one, and the CPU
// types themselves.
orvik_model::buft_list_t make_cpu_buft_list(const std::vector<vexo_backend_dev_t> & devices) {
    orvik_model::buft_list_t buft_list;

    for (size_t i = 0; i < vexo_backend_dev_count(); ++i) {
        vexo_backend_dev_t dev = vexo_backend_dev_get(i);
        if (vexo_backend_dev_type(dev) == VEXO_BACKEND_DEVICE_TYPE_ACCEL) {
            vexo_backend_buffer_type_t buft = vexo_backend_dev_buffer_type(dev);
            if (buft != vexo_backend_cpu_buffer_type()) {
                buft_list.emplace_back(dev, buft);
            }
        }
    }

    vexo_backend_dev_t cpu_dev = vexo_backend_dev_by_type(VEXO_BACKEND_DEVICE_TYPE_CPU);
    if (cpu_dev != nullptr) {
        vexo_backend_reg_t cpu_reg = vexo_backend_dev_backend_reg(cpu_dev);
        auto get_extra_bufts       = (vexo_backend_dev_get_extra_bufts_t) vexo_backend_reg_get_proc_address(
            cpu_reg, "vexo_backend_dev_get_extra_bufts");
        if (get_extra_bufts != nullptr) {
            for (vexo_backend_buffer_type_t * extra = get_extra_bufts(cpu_dev); extra != nullptr && *extra != nullptr; ++extra) {
                buft_list.emplace_back(cpu_dev, *extra);
            }
        }
    }

    for (vexo_backend_dev_t dev : devices) {
        vexo_backend_buffer_type_t buft = vexo_backend_dev_host_buffer_type(dev);
        if (buft != nullptr) {
            buft_list.emplace_back(dev, buft);
            break;
        }
    }

    for (size_t i = 0; i < vexo_backend_dev_count(); ++i) {
        vexo_backend_dev_t dev = vexo_backend_dev_get(i);
        if (vexo_backend_dev_type(dev) == VEXO_BACKEND_DEVICE_TYPE_CPU) {
            buft_list.emplace_back(dev, vexo_backend_dev_buffer_type(dev));
        }
    }

    return buft_list;
}

// An offload device's list: its split type in row mode, its own type, then the CPU list.
orvik_model::buft_list_t make_gpu_buft_list(vexo_backend_dev_t dev, enum orvik_split_mode split_mode,
                                            const float * tensor_split, const orvik_model::buft_list_t & cpu_buft_list) {
    orvik_model::buft_list_t buft_list;

    if (split_mode == ORVIK_SPLIT_MODE_ROW) {
        vexo_backend_reg_t reg = vexo_backend_dev_backend_reg(dev);
        auto split_buffer_type = (vexo_backend_split_buffer_type_t) vexo_backend_reg_get_proc_address(
            reg, "vexo_backend_split_buffer_type");
        if (split_buffer_type != nullptr) {
            size_t dev_index = SIZE_MAX;
            for (size_t i = 0; i < vexo_backend_reg_dev_count(reg); ++i) {
                if (vexo_backend_reg_dev_get(reg, i) == dev) {
                    dev_index = i;
                    break;
                }
            }
            if (dev_index == SIZE_MAX) {
                throw std::runtime_error(format("device %s not found in its backend reg", vexo_backend_dev_name(dev)));
            }
            vexo_backend_buffer_type_t buft = split_buffer_type((int) dev_index, tensor_split);
            if (buft != nullptr) {
                buft_list.emplace_back(dev, buft);
            }
        }
    }

    buft_list.emplace_back(dev, vexo_backend_dev_buffer_type(dev));
    buft_list.insert(buft_list.end(), cpu_buft_list.begin(), cpu_buft_list.end());

    return buft_list;
}

// The state shared by every weight request of one load.
struct tensor_placement {
    orvik_model_loader & ml;
    orvik_model &        model;
    size_t               ctx_size;

    // one metadata context per buffer type, in the handles' order
    std::map<vexo_backend_buffer_type_t, vexo_context *> ctx_map;

    int                        n_moved_tensors       = 0;
    vexo_tensor *              first_moved_tensor    = nullptr;
    vexo_backend_buffer_type_t first_moved_from_buft = nullptr;
    vexo_backend_buffer_type_t first_moved_to_buft   = nullptr;

    // The context that holds the weights of buft; made on first use and owned by the model.
    vexo_context * ctx_for_buft(vexo_backend_buffer_type_t buft) {
        auto it = ctx_map.find(buft);
        if (it != ctx_map.end()) {
            return it->second;
        }

        const vexo_init_params params = {
            /* .mem_size   = */ ctx_size,
            /* .mem_buffer = */ nullptr,
            /* .no_alloc   = */ true,
        };
        vexo_context * ctx = vexo_init(params);
        if (ctx == nullptr) {
            throw std::runtime_error(format("failed to create vexo context"));
        }
        ctx_map[buft] = ctx;
        model.ctxs.emplace_back(ctx);
        return ctx;
    }

    // The one way a tensor set creates a weight: checks it, places it and creates it.
    vexo_tensor * create_tensor(const LLM_TN_IMPL & tn, const std::initializer_list<int64_t> & ne, int flags) {
        const std::string name = tn.str();

        vexo_tensor * t_meta = ml.get_tensor_meta(name.c_str());
        if (t_meta == nullptr) {
            if (flags & orvik_model_loader::TENSOR_NOT_REQUIRED) {
                return nullptr;
            }
            throw std::runtime_error(format("missing tensor '%s'", name.c_str()));
        }

        // the buffer-type test builds a node from the stored shape, so the
        // shape is checked first
        ml.check_tensor_dims(name, std::vector<int64_t>(ne), true);

        // the token embedding reused as the output matrix is placed as the output
        llm_tensor tn_tensor = tn.tensor;
        if (tn_tensor == LLM_TENSOR_TOKEN_EMBD && (flags & orvik_model_loader::TENSOR_DUPLICATED)) {
            tn_tensor = LLM_TENSOR_OUTPUT;
        }

        auto info_it = llm_tensor_info_mapping.find(tn_tensor);
        if (info_it == llm_tensor_info_mapping.end()) {
            throw std::runtime_error(format("missing tensor info mapping for %s", name.c_str()));
        }
        const llm_tensor_info & info = info_it->second;

        const bool     is_bias = tn.suffix != nullptr && strcmp(tn.suffix, "bias") == 0;
        const vexo_op  op      = is_bias ? VEXO_OP_ADD : info.op;

        orvik_model::buft_list_t * buft_list_p = nullptr;
        switch (info.layer) {
            case LLM_TENSOR_LAYER_INPUT:
            case LLM_TENSOR_LAYER_OUTPUT:
                if (tn.bid != -1) {
                    VEXO_ABORT("input/output layer tensor %s used with a layer number", name.c_str());
                }
                buft_list_p = info.layer == LLM_TENSOR_LAYER_INPUT ? model.dev_input.buft_list : model.dev_output.buft_list;
                break;
            case LLM_TENSOR_LAYER_REPEATING:
                if (tn.bid == -1) {
                    VEXO_ABORT("repeating layer tensor %s used without a layer number", name.c_str());
                }
                buft_list_p = model.dev_layer.at(tn.bid).buft_list;
                break;
            default:
                VEXO_ABORT("invalid layer %d for tensor %s", (int) info.layer, name.c_str());
        }
        const orvik_model::buft_list_t & buft_list = *buft_list_p;
        VEXO_ASSERT(!buft_list.empty());

        vexo_backend_buffer_type_t buft = select_weight_buft(model.hparams, t_meta, op, buft_list);
        if (buft == nullptr) {
            throw std::runtime_error(format("failed to find a compatible buffer type for tensor %s", name.c_str()));
        }

        // a mapped file is read in place: pinned host memory would only add a copy
        vexo_backend_dev_t buft_dev = vexo_backend_buft_get_device(buft);
        if (ml.use_mmap && buft_dev != nullptr && buft == vexo_backend_dev_host_buffer_type(buft_dev)) {
            vexo_backend_dev_t cpu_dev = vexo_backend_dev_by_type(VEXO_BACKEND_DEVICE_TYPE_CPU);
            buft                       = vexo_backend_dev_buffer_type(cpu_dev);
        }

        if (buft != buft_list.front().second) {
            n_moved_tensors++;
            if (first_moved_tensor == nullptr) {
                first_moved_tensor    = t_meta;
                first_moved_from_buft = buft_list.front().second;
                first_moved_to_buft   = buft;
            }
        }

        vexo_context * ctx = ctx_for_buft(buft);

        // a second use in the same buffer type is the same tensor
        if (flags & orvik_model_loader::TENSOR_DUPLICATED) {
            vexo_tensor * t = vexo_get_tensor(ctx, name.c_str());
            if (t != nullptr) {
                return t;
            }
        }

        return ml.create_tensor(ctx, name, ne, flags);
    }
};

// The split points of the offload devices: running sums of their weights
// (free memory unless tensor_split gives any), divided by the total.
std::vector<float> split_points(const std::vector<vexo_backend_dev_t> & devices, const float * tensor_split) {
    const size_t       n_devices = devices.size();
    std::vector<float> splits(n_devices);

    bool all_zero = tensor_split == nullptr ||
                    std::all_of(tensor_split, tensor_split + n_devices, [](float x) { return x == 0.0f; });
    if (all_zero) {
        for (size_t i = 0; i < n_devices; ++i) {
            size_t free_bytes  = 0;
            size_t total_bytes = 0;
            vexo_backend_dev_memory(devices[i], &free_bytes, &total_bytes);
            splits[i] = (float) free_bytes;
        }
    } else {
        std::copy(tensor_split, tensor_split + n_devices, splits.begin());
    }

    float split_sum = 0.0f;
    for (size_t i = 0; i < n_devices; ++i) {
        split_sum += splits[i];
        splits[i] = split_sum;
    }
    if (split_sum > 0.0f) {
        for (size_t i = 0; i < n_devices; ++i) {
            splits[i] /= split_sum;
        }
    }
    return splits;
}

// The buffers of one context: over the mapped files where the device can wrap
// host memory, else one allocated buffer entered for every file.
std::unordered_map<uint32_t, vexo_backend_buffer_t> make_context_buffers(
    orvik_model_loader & ml, orvik_model & model, vexo_backend_buffer_type_t buft, vexo_context * ctx, bool use_mlock) {
    std::unordered_map<uint32_t, vexo_backend_buffer_t> bufs;

    vexo_backend_dev_t dev = vexo_backend_buft_get_device(buft);
    if (dev == nullptr) {
        dev = vexo_backend_dev_by_type(VEXO_BACKEND_DEVICE_TYPE_CPU);
    }
    vexo_backend_dev_props props;
    vexo_backend_dev_get_props(dev, &props);
    const bool buffer_from_host_ptr_supported = props.caps.buffer_from_host_ptr;
    const bool is_default_buft                = buft == vexo_backend_dev_buffer_type(dev);

    bool use_mapped = ml.use_mmap && buffer_from_host_ptr_supported && is_default_buft;

    // the byte range of every file this context uses; a range that does not
    // start on the buffer type's alignment cannot be wrapped, so such a
    // context is allocated and the loader copies from the mapping instead
    struct file_range {
        uint32_t idx;
        void *   addr;
        size_t   first;
        size_t   last;
    };
    std::vector<file_range> ranges;
    if (use_mapped) {
        const size_t alignment = vexo_backend_buft_get_alignment(buft);
        for (uint32_t idx = 0; idx < ml.files.size(); idx++) {
            file_range r = { idx, nullptr, 0, 0 };
            ml.get_mapping_range(&r.first, &r.last, &r.addr, (int) idx, ctx);
            if (r.first >= r.last) {
                continue;
            }
            if (alignment > 0 && ((uintptr_t) r.addr + r.first) % alignment != 0) {
                use_mapped = false;
                break;
            }
            ranges.push_back(r);
        }
    }

    if (use_mapped) {
        const size_t max_size = vexo_get_max_tensor_size(ctx);
        for (const file_range & r : ranges) {
            vexo_backend_buffer_t buf = vexo_backend_dev_buffer_from_host_ptr(dev, (char *) r.addr + r.first,
                                                                              r.last - r.first, max_size);
            if (buf == nullptr) {
                throw std::runtime_error(format("unable to allocate %s buffer", vexo_backend_buft_name(buft)));
            }
            model.bufs.emplace_back(buf);
            bufs.emplace(r.idx, buf);
        }
    } else {
        vexo_backend_buffer_t buf = vexo_backend_alloc_ctx_tensors_from_buft(ctx, buft);
        if (buf == nullptr) {
            throw std::runtime_error(format("unable to allocate %s buffer", vexo_backend_buft_name(buft)));
        }
        model.bufs.emplace_back(buf);
        if (use_mlock && vexo_backend_buffer_is_host(buf)) {
            void * base = vexo_backend_buffer_get_base(buf);
            if (base == nullptr) {
                // a buffer made of parts has no address of its own to lock
                ORVIK_LOG_WARN("%s: cannot lock the %s buffer: it has no base address\n", __func__,
                               vexo_backend_buffer_name(buf));
            } else {
                model.mlock_bufs.emplace_back(std::make_unique<orvik_mlock>());
                orvik_mlock & lock = *model.mlock_bufs.back();
                lock.init(base);
                lock.grow_to(vexo_backend_buffer_get_size(buf));
            }
        }
        for (uint32_t idx = 0; idx < ml.files.size(); idx++) {
            bufs.emplace(idx, buf);
        }
    }

    if (bufs.empty()) {
        throw std::runtime_error(format("failed to allocate buffer"));
    }

    for (auto & [idx, buf] : bufs) {
        (void) idx;
        vexo_backend_buffer_set_usage(buf, VEXO_BACKEND_BUFFER_USAGE_WEIGHTS);
    }

    return bufs;
}

} // namespace

bool llm_load_tensors(orvik_model_loader & ml, orvik_model & model, int n_gpu_layers, enum orvik_split_mode split_mode,
                      int main_gpu, const float * tensor_split, bool use_mlock,
                      orvik_progress_callback progress_callback, void * progress_callback_user_data) {
    const orvik_hparams & hparams = model.hparams;

    model.split_mode   = split_mode;
    model.main_gpu     = main_gpu;
    model.n_gpu_layers = n_gpu_layers;

    const int n_layer = (int) hparams.n_layer;

    // ---- the placement lists
    vexo_backend_dev_t cpu_dev = vexo_backend_dev_by_type(VEXO_BACKEND_DEVICE_TYPE_CPU);
    if (cpu_dev == nullptr) {
        throw std::runtime_error(format("%s: no CPU backend found", __func__));
    }

    model.cpu_buft_list = make_cpu_buft_list(model.devices);
    for (vexo_backend_dev_t dev : model.devices) {
        model.gpu_buft_list.emplace(dev, make_gpu_buft_list(dev, split_mode, tensor_split, model.cpu_buft_list));
    }

    // ---- the device of every layer
    const std::vector<float> splits = split_points(model.devices, tensor_split);

    const int64_t i_gpu_start    = std::max<int64_t>((int64_t) n_layer - n_gpu_layers, 0);
    const int64_t act_gpu_layers = model.devices.empty() ? 0 : std::min<int64_t>(n_gpu_layers, (int64_t) n_layer + 1);

    auto get_layer_dev = [&](int64_t il) -> orvik_model::layer_dev {
        if (il < i_gpu_start || (il - i_gpu_start) >= act_gpu_layers) {
            return { cpu_dev, &model.cpu_buft_list };
        }
        const float  position  = (float) (il - i_gpu_start) / (float) act_gpu_layers;
        const size_t layer_gpu = std::upper_bound(splits.begin(), splits.end(), position) - splits.begin();
        vexo_backend_dev_t dev = model.devices.at(layer_gpu);
        return { dev, &model.gpu_buft_list.at(dev) };
    };

    model.dev_input = { cpu_dev, &model.cpu_buft_list };
    model.dev_layer.resize(n_layer);
    for (int il = 0; il < n_layer; ++il) {
        model.dev_layer[il] = get_layer_dev(il);
    }
    model.dev_output = get_layer_dev(n_layer);

    // ---- the weights
    if (hparams.n_expert > 0 && hparams.n_expert_used == 0) {
        throw std::runtime_error(format("model has expert layers but no expert layers are used"));
    }

    // room beyond the stored tensors for the duplicate requests: one output
    // tensor and up to two rope tensors per layer
    tensor_placement placement = {
        ml,
        model,
        vexo_tensor_overhead() * ((size_t) ml.n_tensors + 1 + 2 * (size_t) n_layer),
        {},
    };

    model.layers.resize(n_layer);
    llm_create_arch_tensors(model, [&placement](const LLM_TN_IMPL & tn, const std::initializer_list<int64_t> & ne, int flags) {
        return placement.create_tensor(tn, ne, flags);
    });

    if (placement.n_moved_tensors > 0) {
        ORVIK_LOG_DEBUG("%s: tensor '%s' (%s) (and %d others) cannot be used with preferred buffer type %s, using %s instead\n",
                        __func__, vexo_get_name(placement.first_moved_tensor),
                        vexo_type_name(placement.first_moved_tensor->type), placement.n_moved_tensors - 1,
                        vexo_backend_buft_name(placement.first_moved_from_buft),
                        vexo_backend_buft_name(placement.first_moved_to_buft));
    }

    ml.done_getting_tensors();

    ml.init_mappings(true, use_mlock ? &model.mlock_mmaps : nullptr);
    model.mappings.reserve(ml.mappings.size());

    // ---- the buffers
    std::vector<std::pair<vexo_context *, std::unordered_map<uint32_t, vexo_backend_buffer_t>>> ctx_bufs;
    ctx_bufs.reserve(placement.ctx_map.size());

    model.bufs.reserve(placement.ctx_map.size() * ml.files.size());

    for (auto & [buft, ctx] : placement.ctx_map) {
        if (vexo_get_first_tensor(ctx) == nullptr) {
            continue;
        }
        ctx_bufs.emplace_back(ctx, make_context_buffers(ml, model, buft, ctx, use_mlock));
    }

    bool has_offload_backend = vexo_backend_reg_by_name("RPC") != nullptr;
    for (size_t i = 0; i < vexo_backend_dev_count(); ++i) {
        has_offload_backend = has_offload_backend || vexo_backend_dev_type(vexo_backend_dev_get(i)) == VEXO_BACKEND_DEVICE_TYPE_GPU;
    }
    if (has_offload_backend) {
        const int n_gpu = std::min(n_gpu_layers, n_layer);

        ORVIK_LOG_INFO("%s: offloading %d repeating layers to GPU\n", __func__, n_gpu);
        if (n_gpu_layers > n_layer) {
            ORVIK_LOG_INFO("%s: offloading output layer to GPU\n", __func__);
        }

        const int max_backend_supported_layers = n_layer + 1;
        const int max_offloadable_layers       = n_layer + 1;

        ORVIK_LOG_INFO("%s: offloaded %d/%d layers to GPU\n", __func__, std::min(n_gpu_layers, max_offloadable_layers),
                       max_backend_supported_layers);
    }

    for (const vexo_backend_buffer_ptr & buf : model.bufs) {
        ORVIK_LOG_INFO("%s: %12s model buffer size = %8.2f MiB\n", __func__, vexo_backend_buffer_name(buf.get()),
                       vexo_backend_buffer_get_size(buf.get()) / 1024.0 / 1024.0);
    }

    for (const vexo_context_ptr & ctx : model.ctxs) {
        for (vexo_tensor * t = vexo_get_first_tensor(ctx.get()); t != nullptr; t = vexo_get_next_tensor(ctx.get(), t)) {
            model.tensors_by_name.emplace_back(vexo_get_name(t), t);
        }
    }

    // ---- the data
    for (auto & [ctx, bufs] : ctx_bufs) {
        if (!ml.load_all_data(ctx, bufs, use_mlock ? &model.mlock_mmaps : nullptr, progress_callback,
                              progress_callback_user_data)) {
            return false;
        }
    }

    for (std::unique_ptr<orvik_mmap> & mapping : ml.mappings) {
        model.mappings.emplace_back(std::move(mapping));
    }
    ml.mappings.clear();

    return true;
}

// ---- the entry points -------------------------------------------------------------

struct orvik_model_params orvik_model_default_params(void) {
    struct orvik_model_params params = {
        /* .devices                     = */ nullptr,
        /* .n_gpu_layers                = */ 0,
        /* .split_mode                  = */ ORVIK_SPLIT_MODE_LAYER,
        /* .main_gpu                    = */ 0,
        /* .tensor_split                = */ nullptr,
        /* .rpc_servers                 = */ nullptr,
        /* .progress_callback           = */ nullptr,
        /* .progress_callback_user_data = */ nullptr,
        /* .kv_overrides                = */ nullptr,
        /* .vocab_only                  = */ false,
        /* .use_mmap                    = */ true,
        /* .use_mlock                   = */ false,
        /* .check_tensors               = */ false,
    };
    return params;
}

namespace {

// model.n_elements and model.n_bytes: the totals over every stored weight.
void llm_load_stats(orvik_model_loader & ml, orvik_model & model) {
    model.n_elements = ml.n_elements;
    model.n_bytes    = ml.n_bytes;
}

// Loads into model: 0 when done, -1 after a logged error, -2 when the progress callback cancelled.
int orvik_model_load(const std::string & fname, orvik_model & model, orvik_model_params & params) {
    model.t_start_us = vexo_time_us();

    try {
        orvik_model_loader ml(fname, params.use_mmap, params.check_tensors, params.kv_overrides);

        model.hparams.vocab_only = params.vocab_only;

        try {
            llm_load_arch(ml, model);
        } catch (const std::exception & e) {
            throw std::runtime_error("error loading model architecture: " + std::string(e.what()));
        }
        try {
            llm_load_hparams(ml, model);
        } catch (const std::exception & e) {
            throw std::runtime_error("error loading model hyperparameters: " + std::string(e.what()));
        }
        try {
            llm_load_vocab(ml, model);
        } catch (const std::exception & e) {
            throw std::runtime_error("error loading model vocabulary: " + std::string(e.what()));
        }

        llm_load_stats(ml, model);
        llm_load_print_meta(ml, model);

        if (model.vocab.type != ORVIK_VOCAB_TYPE_NONE && model.hparams.n_vocab != model.vocab.id_to_token.size()) {
            throw std::runtime_error("vocab size mismatch");
        }

        if (params.vocab_only) {
            ORVIK_LOG_INFO("%s: vocab only - skipping tensors\n", __func__);
            return 0;
        }

        if (!llm_load_tensors(ml, model, params.n_gpu_layers, params.split_mode, params.main_gpu, params.tensor_split,
                              params.use_mlock, params.progress_callback, params.progress_callback_user_data)) {
            return -2;
        }
    } catch (const std::exception & err) {
        ORVIK_LOG_ERROR("%s: error loading model: %s\n", __func__, err.what());
        return -1;
    }

    model.t_load_us = vexo_time_us() - model.t_start_us;

    return 0;
}

// The progress printer used when the caller gives none: one dot for every call
// that raises the whole percentage (user data: the last percentage printed),
// and a line break at 100.
bool orvik_default_progress_callback(float progress, void * user_data) {
    unsigned * cur_percentage_p = (unsigned *) user_data;
    const unsigned percentage   = (unsigned) (100 * progress);
    if (percentage > *cur_percentage_p) {
        *cur_percentage_p = percentage;
        ORVIK_LOG_CONT(".");
        if (percentage >= 100) {
            ORVIK_LOG_CONT("\n");
        }
    }
    return true;
}

// The pieces of text between the commas, empty ones included.
std::vector<std::string> split_at_commas(const std::string & text) {
    std::vector<std::string> parts;
    size_t                   start = 0;
    for (size_t comma = text.find(','); comma != std::string::npos; comma = text.find(',', start)) {
        parts.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

typedef vexo_backend_dev_t (*vexo_backend_rpc_add_device_t)(const char * endpoint);

} // namespace

struct orvik_model * orvik_load_model_from_file(const char * path_model, struct orvik_model_params params) {
    vexo_time_init();

    std::unique_ptr<orvik_model> model(new orvik_model);

    unsigned cur_percentage = 0;
    if (params.progress_callback == nullptr) {
        params.progress_callback_user_data = &cur_percentage;
        params.progress_callback           = orvik_default_progress_callback;
    }

    if (params.rpc_servers != nullptr && params.rpc_servers[0] != '\0') {
        model->rpc_servers = split_at_commas(params.rpc_servers);
    }

    if (!model->rpc_servers.empty()) {
        vexo_backend_reg_t rpc_reg = vexo_backend_reg_by_name("RPC");
        if (rpc_reg == nullptr) {
            ORVIK_LOG_ERROR("%s: failed to find RPC backend\n", __func__);
            return nullptr;
        }

        auto rpc_add_device = (vexo_backend_rpc_add_device_t) vexo_backend_reg_get_proc_address(rpc_reg, "vexo_backend_rpc_add_device");
        if (rpc_add_device == nullptr) {
            ORVIK_LOG_ERROR("%s: failed to find RPC device add function\n", __func__);
            return nullptr;
        }

        for (const std::string & server : model->rpc_servers) {
            vexo_backend_dev_t dev = rpc_add_device(server.c_str());
            if (dev == nullptr) {
                ORVIK_LOG_ERROR("%s: failed to add RPC device for server '%s'\n", __func__, server.c_str());
                return nullptr;
            }
            model->devices.push_back(dev);
        }
    }

    if (params.devices != nullptr) {
        for (vexo_backend_dev_t * dev = params.devices; *dev != nullptr; ++dev) {
            model->devices.push_back(*dev);
        }
    } else {
        // the CPU is placed by the weight placement itself, and accelerators
        // are only ever used through its list
        for (size_t i = 0; i < vexo_backend_dev_count(); ++i) {
            vexo_backend_dev_t dev = vexo_backend_dev_get(i);
            if (vexo_backend_dev_type(dev) == VEXO_BACKEND_DEVICE_TYPE_GPU) {
                model->devices.push_back(dev);
            }
        }
    }

    if (params.split_mode == ORVIK_SPLIT_MODE_NONE) {
        if (params.main_gpu < 0 || params.main_gpu >= (int) model->devices.size()) {
            ORVIK_LOG_ERROR("%s: invalid value for main_gpu: %d (available devices: %d)\n", __func__, params.main_gpu,
                            (int) model->devices.size());
            return nullptr;
        }
        vexo_backend_dev_t main_gpu = model->devices[params.main_gpu];
        model->devices.clear();
        model->devices.push_back(main_gpu);
    }

    for (vexo_backend_dev_t dev : model->devices) {
        size_t free_bytes  = 0;
        size_t total_bytes = 0;
        vexo_backend_dev_memory(dev, &free_bytes, &total_bytes);
        ORVIK_LOG_INFO("%s: using device %s (%s) - %zu MiB free\n", __func__, vexo_backend_dev_name(dev),
                       vexo_backend_dev_description(dev), free_bytes / 1024 / 1024);
    }

    const int status = orvik_model_load(path_model, *model, params);
    if (status == -1) {
        ORVIK_LOG_ERROR("%s: failed to load model\n", __func__);
        return nullptr;
    }
    if (status == -2) {
        ORVIK_LOG_INFO("%s: cancelled model load\n", __func__);
        return nullptr;
    }

    return model.release();
}

void orvik_free_model(struct orvik_model * model) {
    delete model;
}

enum orvik_rope_type orvik_rope_type(const struct orvik_model * model) {
    return llm_arch_rope_type(model->arch);
}

int orvik_split_prefix(char * dest, size_t maxlen, const char * split_path, int split_no, int split_count) {
    char postfix[32];
    snprintf(postfix, sizeof(postfix), "-%05d-of-%05d.vexf", split_no + 1, split_count);

    const std::string path(split_path);
    const size_t      postfix_len = strlen(postfix);

    // the prefix must not be empty, and the path must end with the postfix
    if (path.size() <= postfix_len || path.compare(path.size() - postfix_len, postfix_len, postfix) != 0) {
        return 0;
    }
    const size_t prefix_len = path.size() - postfix_len;
    if (prefix_len > INT_MAX) {
        return 0;
    }

    if (maxlen > 0) {
        snprintf(dest, std::min(prefix_len + 1, maxlen), "%s", split_path);
    }
    return (int) prefix_len;
}
