// The model report: the lines that describe a loaded model's file, its
// hyper-parameters and its vocabulary.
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

// ---- the model report -------------------------------------------------------------

namespace {

// Turns the enum value into the label printed on the vocab type line. The results are string
// literals, so the caller frees nothing and may keep them. A value without a case gives "unknown"
// instead of failing, so the rest of the report still prints.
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

    // All values are gathered before any text is built, because the short form is allowed only
    // once the last layer has been compared with layer 0. The early return above matters here:
    // with n at 0, values[0] would not exist.
    std::vector<uint32_t> values(n);
    bool                  vary = false;
    for (uint32_t i = 0; i < n; ++i) {
        values[i] = f(i);
        vary      = vary || values[i] != values[0];
    }

    // With f giving 32, 32, 32 the result is "32". With 12, 12, 16 the third value differs from
    // values[0], so the result is "[12, 12, 16]".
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
    // The sign is tested before the cast, so a negative id is refused as such and never reaches
    // the comparison as a huge size_t.
    if (id < 0 || (size_t) id >= vocab.id_to_token.size()) {
        return "";
    }
    // The pointer belongs to the string inside the vocabulary, so it is usable only while that
    // entry is neither changed nor moved. The log calls below use it at once.
    return vocab.id_to_token[id].text.c_str();
}

} // namespace

// Prints in a fixed order: format and vocabulary, network sizes, type, counts and name, special
// tokens, then the lines some architectures add. It only reads ml and model and computes none of
// the values it needs except the bits per weight, so the hyper-parameters, the vocabulary and the
// element and byte counts must be filled in before the call.
void llm_load_print_meta(orvik_model_loader & ml, orvik_model & model) {
    const orvik_hparams & hparams = model.hparams;
    const orvik_vocab &   vocab   = model.vocab;

    ORVIK_LOG_INFO("%s: format           = %s\n", __func__, orvik_file_version_name(ml.fver));
    ORVIK_LOG_INFO("%s: arch             = %s\n", __func__, llm_arch_name(model.arch));
    ORVIK_LOG_INFO("%s: vocab type       = %s\n", __func__, vocab_type_name(vocab.type));
    ORVIK_LOG_INFO("%s: n_vocab          = %u\n", __func__, hparams.n_vocab);
    // The cast matches the %u conversion: a size_t passed through the variable arguments would
    // have the wrong width on 64-bit platforms.
    ORVIK_LOG_INFO("%s: n_merges         = %u\n", __func__, (uint32_t) vocab.bpe_ranks.size());
    ORVIK_LOG_INFO("%s: vocab_only       = %d\n", __func__, hparams.vocab_only);

    // A vocabulary-only load skips the network sizes, but the type, count, name and token lines
    // after this block are printed either way.
    if (!hparams.vocab_only) {
        const uint32_t n_layer = hparams.n_layer;

        ORVIK_LOG_INFO("%s: n_ctx_train      = %u\n", __func__, hparams.n_ctx_train);
        ORVIK_LOG_INFO("%s: n_embd           = %u\n", __func__, hparams.n_embd);
        ORVIK_LOG_INFO("%s: n_layer          = %u\n", __func__, n_layer);
        // Per-layer values go through print_f, so a uniform model shows one number and a mixed one
        // the whole list. The temporary string lives until the end of the full expression, which
        // keeps its c_str() pointer valid during the log call.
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
        // A false flag prints "unknown" rather than "no", so the line never claims that the model
        // was not fine-tuned this way.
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
    // The first limit above the count picks the unit, so the tests must stay in rising order. A
    // count of 7,000,000,000 fails the first two and prints as 7.00 B, while 999,999 is still
    // under the first and prints as 1000.00 K.
    if (model.n_elements < 1e6) {
        ORVIK_LOG_INFO("%s: model params     = %.2f K\n", __func__, n_elements * 1e-3);
    } else if (model.n_elements < 1e9) {
        ORVIK_LOG_INFO("%s: model params     = %.2f M\n", __func__, n_elements * 1e-6);
    } else if (model.n_elements < 1e12) {
        ORVIK_LOG_INFO("%s: model params     = %.2f B\n", __func__, n_elements * 1e-9);
    } else {
        ORVIK_LOG_INFO("%s: model params     = %.2f T\n", __func__, n_elements * 1e-12);
    }

    // The average number of bits per weight. The cast comes before the multiplication by 8, so the
    // product is formed in floating point and cannot overflow size_t. For example, 4,000,000,000
    // bytes over 7,000,000,000 elements print as 4.57 BPW.
    const double bpw = (double) model.n_bytes * 8.0 / n_elements;
    // The unit changes at 1,073,741,824 bytes: exactly that many print as 1.00 GiB, one byte less
    // as 1024.00 MiB.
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
    // The order of the rows is the order of the lines. A label of up to 16 characters keeps the
    // equals signs aligned, because %-16s pads shorter ones and lets longer ones push the sign to
    // the right.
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
        // An id of -1 means the vocabulary has no such token, and its line is left out.
        if (row.id != -1) {
            ORVIK_LOG_INFO("%s: %-16s = %d '%s'\n", __func__, row.label, row.id, token_text(vocab, row.id));
        }
    }

    // An end-of-generation id may already have been printed above, for instance as the EOS token;
    // it is then listed a second time under this label.
    for (orvik_token id : vocab.special_eog_ids) {
        ORVIK_LOG_INFO("%s: %-16s = %d '%s'\n", __func__, "EOG token", id, token_text(vocab, id));
    }

    ORVIK_LOG_INFO("%s: max token length = %d\n", __func__, vocab.max_token_len);

    // The architecture's traits choose which extra block is printed. A report kind that matches
    // none of the four tests below adds no lines.
    const llm_arch_report report = llm_arch_traits_of(model.arch).report;

    if (report == LLM_REPORT_DEEPSEEK) {
        ORVIK_LOG_INFO("%s: n_layer_dense_lead   = %d\n", __func__, hparams.n_layer_dense_lead);
        ORVIK_LOG_INFO("%s: n_ff_exp             = %d\n", __func__, hparams.n_ff_exp);
        ORVIK_LOG_INFO("%s: n_expert_shared      = %d\n", __func__, hparams.n_expert_shared);
        ORVIK_LOG_INFO("%s: expert_weights_scale = %.1f\n", __func__, hparams.expert_weights_scale);
    }

    // Repeats the expert lines of the block above and adds the low-rank widths, which the
    // deepseek2 tensor set uses for its compressed queries, keys and values.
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
