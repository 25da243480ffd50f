// Architecture and hyper-parameter loading: the per-layer accessors of
// orvik_hparams, the size-class names, and the two load steps that fix a
// model's architecture and read its hyper-parameters, per-architecture keys
// and size class from the metadata (through the loader's typed reads, so the
// user's overrides apply).
#include "orvik-hparams.h"

#include "orvik-arch.h"
#include "orvik-impl.h"
#include "orvik-model-loader.h"
#include "orvik-model.h"

#include <initializer_list>
#include <stdexcept>
#include <string>

// ---- per-layer accessors ----------------------------------------------------------------

namespace {

// The layer's entry of one per-layer array. The array bound is checked as well
// as n_layer, so a record left behind by a refused load cannot be read past its end.
uint32_t layer_value(const std::array<uint32_t, ORVIK_MAX_LAYERS> & arr, uint32_t n_layer, uint32_t il) {
    // With 32 layers the last index accepted is 31. The index is unsigned, so a -1 from a caller
    // wraps to a huge number and fails the same test.
    if (il < n_layer && il < ORVIK_MAX_LAYERS) {
        return arr[il];
    }
    // With n_layer at 0 every index ends here, even layer 0, so a model without layers has to be
    // refused before the first accessor call.
    VEXO_ABORT("fatal error");
}

} // namespace

// The count is kept per layer because a file may store an array in place of one number. Zero is a
// legal value: recurrent models have no heads, and callers that divide by the count must test for
// it.
uint32_t orvik_hparams::n_head(uint32_t il) const {
    return layer_value(n_head_arr, n_layer, il);
}

// Equals n_head when the file names no key-value count, because llm_load_hparams copies the whole
// head array before it tries that key.
uint32_t orvik_hparams::n_head_kv(uint32_t il) const {
    return layer_value(n_head_kv_arr, n_layer, il);
}

// The size-class rules for GPT-NeoX and T5 use the first layer's width to tell apart models that
// have the same number of layers.
uint32_t orvik_hparams::n_ff(uint32_t il) const {
    return layer_value(n_ff_arr, n_layer, il);
}

// The number of query heads that share one key-value head: 32 heads over 8 key-value heads give 4,
// and 32 over 32 give 1, which is plain multi-head attention. The division rounds down.
uint32_t orvik_hparams::n_gqa(uint32_t il) const {
    const uint32_t n_head    = this->n_head(il);
    const uint32_t n_head_kv = this->n_head_kv(il);
    // A layer without key-value heads would otherwise divide by zero.
    if (n_head_kv == 0) {
        return 0;
    }
    return n_head / n_head_kv;
}

// The width of one layer's keys over all key-value heads. With 128 per head and 8 key-value heads
// this is 1024, and it is 0 for a layer that has none.
uint32_t orvik_hparams::n_embd_k_gqa(uint32_t il) const {
    return n_embd_head_k * n_head_kv(il);
}

// Kept apart from the key width because the metadata can set the key length and the value length
// independently of each other.
uint32_t orvik_hparams::n_embd_v_gqa(uint32_t il) const {
    return n_embd_head_v * n_head_kv(il);
}

// Size of the first of the two recurrent states. For mamba, a kernel of 4 and an inner size of
// 1536 give 3 * 1536 = 4608. The test on ssm_d_conv keeps an unsigned 0 - 1 from wrapping, so a
// model without a convolution gets 0.
uint32_t orvik_hparams::n_embd_k_s() const {
    // load_arch_hparams reads wkv_head_size for rwkv6 alone, so a nonzero value serves as the mark
    // of that family, here and in n_embd_v_s.
    if (wkv_head_size != 0) {
        // rwkv keeps the last token's embedding for both the time mix and the channel mix
        return 2 * n_embd;
    }
    // the rolling state of the mamba convolution: the last d_conv - 1 inputs
    return (ssm_d_conv > 0 ? ssm_d_conv - 1 : 0) * ssm_d_inner;
}

// Size of the second recurrent state. For rwkv, an embedding of 2048 with heads of 64 makes 32
// heads with a 64 x 64 matrix each, and 32 * 64 * 64 equals 2048 * 64 = 131072. For mamba, a state
// size of 16 and an inner size of 1536 give 24576.
uint32_t orvik_hparams::n_embd_v_s() const {
    if (wkv_head_size != 0) {
        // the wkv state of every head
        return n_embd * wkv_head_size;
    }
    // the recurrent state of the selective scan
    return ssm_d_state * ssm_d_inner;
}

// ---- size classes -----------------------------------------------------------------------

const char * orvik_model_type_name(e_model type) {
    // Each result is a string literal, valid for the whole run and not to be freed by the caller.
    switch (type) {
        case MODEL_14M:           return "14M";
        case MODEL_17M:           return "17M";
        case MODEL_22M:           return "22M";
        case MODEL_33M:           return "33M";
        case MODEL_60M:           return "60M";
        case MODEL_70M:           return "70M";
        case MODEL_80M:           return "80M";
        case MODEL_109M:          return "109M";
        case MODEL_137M:          return "137M";
        case MODEL_160M:          return "160M";
        case MODEL_220M:          return "220M";
        case MODEL_250M:          return "250M";
        case MODEL_270M:          return "270M";
        case MODEL_335M:          return "335M";
        case MODEL_410M:          return "410M";
        case MODEL_450M:          return "450M";
        case MODEL_770M:          return "770M";
        case MODEL_780M:          return "780M";
        case MODEL_0_5B:          return "0.5B";
        case MODEL_1B:            return "1B";
        case MODEL_1_3B:          return "1.3B";
        case MODEL_1_4B:          return "1.4B";
        case MODEL_1_5B:          return "1.5B";
        case MODEL_1_6B:          return "1.6B";
        case MODEL_2B:            return "2B";
        case MODEL_2_8B:          return "2.8B";
        case MODEL_3B:            return "3B";
        case MODEL_4B:            return "4B";
        case MODEL_6B:            return "6B";
        case MODEL_6_9B:          return "6.9B";
        case MODEL_7B:            return "7B";
        case MODEL_8B:            return "8B";
        case MODEL_9B:            return "9B";
        case MODEL_11B:           return "11B";
        case MODEL_12B:           return "12B";
        case MODEL_13B:           return "13B";
        case MODEL_14B:           return "14B";
        case MODEL_15B:           return "15B";
        case MODEL_16B:           return "16B";
        case MODEL_20B:           return "20B";
        case MODEL_30B:           return "30B";
        case MODEL_32B:           return "32B";
        case MODEL_34B:           return "34B";
        case MODEL_35B:           return "35B";
        case MODEL_40B:           return "40B";
        case MODEL_65B:           return "65B";
        case MODEL_70B:           return "70B";
        case MODEL_236B:          return "236B";
        case MODEL_314B:          return "314B";
        // The named sizes are shared by GPT-2 and mamba. MODEL_XL prints the same text as
        // MODEL_1_5B, so a label cannot be turned back into its enumerator.
        case MODEL_SMALL:         return "0.1B";
        case MODEL_MEDIUM:        return "0.4B";
        case MODEL_LARGE:         return "0.8B";
        case MODEL_XL:            return "1.5B";
        case MODEL_A1_7B:         return "A1.7B";
        case MODEL_A2_7B:         return "A2.7B";
        // In the 8x labels the leading figure is the expert count, and load_arch_hparams gives
        // them only to a model with exactly 8 experts.
        case MODEL_8x7B:          return "8x7B";
        case MODEL_8x22B:         return "8x22B";
        case MODEL_16x12B:        return "16x12B";
        case MODEL_10B_128x3_66B: return "10B+128x3.66B";
        case MODEL_57B_A14B:      return "57B.A14B";
        case MODEL_27B:           return "27B";
        // The default shares this label, so a value outside the enumeration still yields printable
        // text and never a null pointer.
        case MODEL_UNKNOWN:
        default:                  return "?B";
    }
}

// ---- architecture -----------------------------------------------------------------------

void llm_load_arch(orvik_model_loader & ml, orvik_model & model) {
    // Must run before llm_load_hparams, which chooses the architecture's keys and its rotary kind
    // by model.arch.
    model.arch = ml.llm_kv.arch;
    // An unknown architecture has to stop here with an exception the caller can handle, since
    // llm_arch_rope_type treats it as fatal later in the load. The message shows the name as text
    // because the enumerator no longer tells which one it was.
    if (model.arch == LLM_ARCH_UNKNOWN) {
        throw std::runtime_error(format("unknown model architecture: '%s'", ml.arch_name.c_str()));
    }
}

// ---- hyper-parameters -------------------------------------------------------------------

namespace {

// One row of a size-class list that depends on the layer count alone.
struct layers_class {
    // Compared for equality; there is no nearest-size rule.
    uint32_t n_layer;
    e_model  type;
};

// The size class listed for n_layer; MODEL_UNKNOWN for a count not listed.
e_model class_by_layers(uint32_t n_layer, std::initializer_list<layers_class> rows) {
    // The first matching row wins. With the rows 32 for 7B and 60 for 40B, a count of 60 gives
    // MODEL_40B and a count of 61 falls through to the end.
    for (const layers_class & row : rows) {
        if (row.n_layer == n_layer) {
            return row.type;
        }
    }
    // An unlisted count is not an error: loading goes on and the size is reported as "?B". A new
    // size of a family therefore needs a row only to get its name.
    return MODEL_UNKNOWN;
}

// "%s.pooling_type" is stored as an unsigned number; a model that names none
// leaves the choice to the context (unspecified), not to the record's default.
void load_pooling_type(orvik_model_loader & ml, orvik_hparams & hparams, bool required) {
    // Read into a plain unsigned number first, so that the range can be tested before the value
    // becomes an enumerator.
    uint32_t pooling_type = 0;
    if (ml.get_key(LLM_KV_POOLING_TYPE, pooling_type, required)) {
        // a number outside the known kinds would reach the context as a kind no code handles
        if (pooling_type > ORVIK_POOLING_TYPE_RANK) {
            throw std::runtime_error(format("unknown pooling type: %u", pooling_type));
        }
        // The value is unsigned, so the upper bound tested above is enough. That bound names
        // ORVIK_POOLING_TYPE_RANK as the highest kind, so a kind numbered above it would be
        // refused until the bound is moved.
        hparams.pooling_type = (enum orvik_pooling_type) pooling_type;
    } else {
        hparams.pooling_type = ORVIK_POOLING_TYPE_UNSPECIFIED;
    }
}

// The keys every encoder of the bert family carries.
void load_bert_family(orvik_model_loader & ml, orvik_hparams & hparams, bool pooling_required) {
    ml.get_key(LLM_KV_ATTENTION_LAYERNORM_EPS, hparams.f_norm_eps);
    // Whether a token may attend to later ones is taken from the file and not assumed from the
    // architecture being an encoder.
    ml.get_key(LLM_KV_ATTENTION_CAUSAL, hparams.causal_attn);
    ml.get_key(LLM_KV_TOKENIZER_TOKEN_TYPE_COUNT, hparams.n_vocab_type);
    // Nomic-BERT passes true here and must name its pooling. BERT and Jina pass false and may
    // leave it unspecified.
    load_pooling_type(ml, hparams, pooling_required);
}

// Phi-3 models that predate the window key get the width their size and
// training context imply; a model that neither names nor implies one is refused.
void load_phi3_window(orvik_model_loader & ml, orvik_hparams & hparams) {
    // The implied widths are written first and the key is read over them, so a window named in the
    // file wins over the guess. This needs n_layer, n_ctx_train and the key-value head counts to
    // be loaded already.
    const uint32_t n_layer = hparams.n_layer;
    if ((n_layer == 32 || n_layer == 40) && hparams.n_ctx_train == 4096) {
        hparams.n_swa = 2047;
    } else if (n_layer == 32 && hparams.n_head_kv(0) == 32 && hparams.n_ctx_train == 131072) {
        // Twice the training context of 131072, so within that context the window does not cut
        // anything off.
        hparams.n_swa = 262144;
    } else if (n_layer == 40 && hparams.n_ctx_train == 131072) {
        hparams.n_swa = 131072;
    }
    // An optional read that finds nothing leaves n_swa as it was, which keeps the implied width in
    // place.
    const bool found_swa = ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa, false);
    // n_swa still at 0 means that none of the rules above matched. A 24-layer model with a context
    // of 4096 is such a case: it matches no rule and must carry the key.
    if (!found_swa && hparams.n_swa == 0) {
        throw std::runtime_error(format("invalid value for sliding_window"));
    }
}

// The keys of one architecture and its size class (the rows of the size-class
// lists are the published sizes of each family).
void load_arch_hparams(orvik_model_loader & ml, orvik_model & model) {
    // Runs after the general keys, because the rules below use the layer, expert and head counts,
    // the embedding and feed-forward widths and the vocabulary size. It must also run before
    // llm_load_hparams derives use_alibi and the rotary kind, since some cases set the bias or the
    // class these depend on.
    orvik_hparams & hp      = model.hparams;
    const uint32_t  n_layer = hp.n_layer;

    // A read that ends in false is optional and leaves the field at its earlier value, so a
    // default has to be assigned before the read and not after it. The size class is mostly a
    // label, but for Baichuan it also selects how positions are encoded.
    switch (model.arch) {
        case LLM_ARCH_ORVIK:
            {
                ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
                // The expert count is looked at before the layer count: 32 layers with 8 experts
                // are the 8x7B, while the same 32 layers without them are one of the dense models
                // below.
                if (hp.n_expert == 8) {
                    model.type = class_by_layers(n_layer, { { 32, MODEL_8x7B }, { 56, MODEL_8x22B } });
                    // Leaves the outer switch, so the dense rules cannot overwrite the class just
                    // set.
                    break;
                }
                switch (n_layer) {
                    case 16:
                    case 22: model.type = MODEL_1B; break;
                    case 26:
                    case 28: model.type = MODEL_3B; break;
                    case 32: // the 3B of 49152 tokens, the 7B of the small vocabularies, the 8B of the large ones
                        // A vocabulary of 32000 gives 7B and one of 128256 gives 8B. The test for
                        // 49152 has to come first, because that size is not below 40000 and would
                        // otherwise be taken for the 8B.
                        model.type = hp.n_vocab == 49152 ? MODEL_3B : (hp.n_vocab < 40000 ? MODEL_7B : MODEL_8B);
                        break;
                    case 36: model.type = MODEL_8B; break;
                    case 40: model.type = MODEL_13B; break;
                    case 48: model.type = MODEL_34B; break;
                    case 60: model.type = MODEL_30B; break;
                    case 80: // the 70B is the one with grouped key-value heads
                        // Compares the first layer's counts: 64 heads with 64 key-value heads give
                        // 65B, and 64 with 8 give 70B.
                        model.type = hp.n_head() == hp.n_head_kv() ? MODEL_65B : MODEL_70B;
                        break;
                    default: model.type = MODEL_UNKNOWN;
                }
            } break;
        case LLM_ARCH_FALCON:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_EPS, hp.f_norm_eps);
            model.type = class_by_layers(n_layer, { { 32, MODEL_7B }, { 60, MODEL_40B } });
            break;
        case LLM_ARCH_BAICHUAN:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
            model.type = class_by_layers(n_layer, { { 32, MODEL_7B }, { 40, MODEL_13B } });
            // Here the class changes behaviour and not just the label. The bias set below turns
            // use_alibi on, and llm_load_hparams tests for the same class to drop the rotary
            // positions. Changing the 40-layer row would affect both.
            if (model.type == MODEL_13B) {
                // the 13B uses ALiBi in place of rotary positions
                hp.f_max_alibi_bias = 8.0f;
            }
            break;
        case LLM_ARCH_GROK:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
            model.type = class_by_layers(n_layer, { { 64, MODEL_314B } });
            break;
        case LLM_ARCH_GPT2:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_EPS, hp.f_norm_eps);
            model.type = class_by_layers(n_layer, {
                { 12, MODEL_SMALL }, { 24, MODEL_MEDIUM }, { 36, MODEL_LARGE }, { 48, MODEL_XL } });
            break;
        case LLM_ARCH_GPTJ:
            // No keys of its own are read and no sizes are listed, so this architecture runs on
            // the general hyper-parameters alone.
            model.type = MODEL_UNKNOWN;
            break;
        case LLM_ARCH_GPTNEOX:
            {
                ml.get_key(LLM_KV_ATTENTION_LAYERNORM_EPS, hp.f_norm_eps);
                // Tells whether attention and feed-forward both start from the layer's input, or
                // the feed-forward works on the result of the attention.
                ml.get_key(LLM_KV_USE_PARALLEL_RESIDUAL, hp.use_par_res);
                // several sizes share a layer count and differ in the feed-forward width
                const uint32_t n_ff = hp.n_ff();
                // Set first because the tests below have no else branch: a known layer count with
                // an unlisted width keeps this value.
                model.type = MODEL_UNKNOWN;
                switch (n_layer) {
                    case 6:
                        // Six layers with a width of 512 are the 14M and with 2048 the 70M; any
                        // other width stays unknown.
                        if (n_ff == 512)   { model.type = MODEL_14M; }
                        if (n_ff == 2048)  { model.type = MODEL_70M; }
                        break;
                    case 12:
                        if (n_ff == 3072)  { model.type = MODEL_160M; }
                        break;
                    case 16:
                        if (n_ff == 8192)  { model.type = MODEL_1B; }
                        break;
                    case 24:
                        if (n_ff == 4096)  { model.type = MODEL_410M; }
                        if (n_ff == 8192)  { model.type = MODEL_1_4B; }
                        break;
                    case 32:
                        if (n_ff == 10240) { model.type = MODEL_2_8B; }
                        if (n_ff == 16384) { model.type = MODEL_6_9B; }
                        break;
                    case 36:
                        if (n_ff == 20480) { model.type = MODEL_12B; }
                        break;
                    case 44:
                        if (n_ff == 24576) { model.type = MODEL_20B; }
                        break;
                    default: break;
                }
            } break;
        case LLM_ARCH_MPT:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_EPS, hp.f_norm_eps);
            // Clamping is optional here and for OLMo, while DBRX files have to name the limit.
            ml.get_key(LLM_KV_ATTENTION_CLAMP_KQV, hp.f_clamp_kqv, false);
            // use_alibi is derived from this bias being above 0, so a file that stores 0 here runs
            // without ALiBi.
            ml.get_key(LLM_KV_ATTENTION_MAX_ALIBI_BIAS, hp.f_max_alibi_bias);
            model.type = class_by_layers(n_layer, { { 32, MODEL_7B }, { 48, MODEL_30B } });
            break;
        case LLM_ARCH_STARCODER:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_EPS, hp.f_norm_eps);
            // Size does not grow with depth in this family: 40 layers are the 15B and 42 layers
            // the 7B.
            model.type = class_by_layers(n_layer, {
                { 24, MODEL_1B }, { 36, MODEL_3B }, { 40, MODEL_15B }, { 42, MODEL_7B } });
            break;
        case LLM_ARCH_REFACT:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
            model.type = class_by_layers(n_layer, { { 32, MODEL_1B } });
            // Fixed in code because no key is read for it. Without it the bias would not be above
            // 0 and use_alibi would stay off for a model that relies on ALiBi for its positions.
            hp.f_max_alibi_bias = 8.0f;
            break;
        case LLM_ARCH_BERT:
            load_bert_family(ml, hp, false);
            switch (n_layer) {
                case 3:  model.type = MODEL_17M; break;
                case 6:  model.type = MODEL_22M; break;
                case 12:
                    // Twelve layers are shared by two sizes, so the embedding width decides: 384
                    // gives 33M, 768 gives 109M and anything else is unknown.
                    if (hp.n_embd == 384)      { model.type = MODEL_33M; }
                    else if (hp.n_embd == 768) { model.type = MODEL_109M; }
                    else                       { model.type = MODEL_UNKNOWN; }
                    break;
                case 24: model.type = MODEL_335M; break;
                default: model.type = MODEL_UNKNOWN;
            }
            break;
        case LLM_ARCH_NOMIC_BERT:
            load_bert_family(ml, hp, true);
            // Both the depth and the width have to match; 12 layers of another width are not the
            // 137M.
            model.type = (n_layer == 12 && hp.n_embd == 768) ? MODEL_137M : MODEL_UNKNOWN;
            break;
        case LLM_ARCH_JINA_BERT_V2:
            load_bert_family(ml, hp, false);
            hp.f_max_alibi_bias = 8.0f;
            model.type = class_by_layers(n_layer, { { 4, MODEL_33M }, { 12, MODEL_137M } });
            break;
        case LLM_ARCH_BLOOM:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_EPS, hp.f_norm_eps);
            model.type = MODEL_UNKNOWN;
            // The 3B and the 7B both have 30 layers and are told apart by an embedding of 2560 or
            // 4096. The 24-layer size needs no second test.
            if (n_layer == 24) {
                model.type = MODEL_1B;
            } else if (n_layer == 30) {
                if (hp.n_embd == 2560) { model.type = MODEL_3B; }
                if (hp.n_embd == 4096) { model.type = MODEL_7B; }
            }
            hp.f_max_alibi_bias = 8.0f;
            break;
        case LLM_ARCH_STABLELM:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_EPS, hp.f_norm_eps);
            model.type = class_by_layers(n_layer, { { 24, MODEL_1B }, { 32, MODEL_3B }, { 40, MODEL_12B } });
            break;
        case LLM_ARCH_QWEN:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
            model.type = class_by_layers(n_layer, { { 32, MODEL_7B }, { 40, MODEL_13B } });
            break;
        case LLM_ARCH_QWEN2VL:
        case LLM_ARCH_QWEN2:
            // The two architectures share every rule except the rotary sections, which only the
            // vision-language variant reads, as four required entries.
            if (model.arch == LLM_ARCH_QWEN2VL) {
                ml.get_key_or_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hp.rope_sections, 4, true);
            }
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
            switch (n_layer) {
                // Only the width 1024 is tested, so any other 24-layer model is labelled 1B. The
                // 28-layer row works the same way, with 1536 for the 1.5B and 7B for the rest.
                case 24: model.type = hp.n_embd == 1024 ? MODEL_0_5B : MODEL_1B; break;
                case 28: model.type = hp.n_embd == 1536 ? MODEL_1_5B : MODEL_7B; break;
                case 32: model.type = MODEL_7B; break;
                case 36: model.type = MODEL_3B; break;
                // The 4B and the 13B have the same depth, and 20 heads in the first layer mark the
                // 4B.
                case 40: model.type = hp.n_head() == 20 ? MODEL_4B : MODEL_13B; break;
                case 48: model.type = MODEL_14B; break;
                case 64: model.type = MODEL_32B; break;
                case 80: model.type = MODEL_70B; break;
                default: model.type = MODEL_UNKNOWN;
            }
            break;
        case LLM_ARCH_QWEN2MOE:
            // Both expert widths are optional, so a file without them is not refused at this point
            // and the fields keep their earlier values.
            ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp, false);
            ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
            model.type = class_by_layers(n_layer, { { 24, MODEL_A2_7B }, { 28, MODEL_57B_A14B } });
            break;
        case LLM_ARCH_PHI2:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_EPS, hp.f_norm_eps);
            model.type = class_by_layers(n_layer, { { 24, MODEL_1B }, { 32, MODEL_3B } });
            break;
        case LLM_ARCH_PHI3:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
            model.type = class_by_layers(n_layer, { { 24, MODEL_1B }, { 32, MODEL_3B }, { 40, MODEL_14B } });
            // This can still refuse the model: a file that neither names a window nor matches one
            // of the known shapes ends the load with an exception.
            load_phi3_window(ml, hp);
            break;
        case LLM_ARCH_PLAMO:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
            model.type = class_by_layers(n_layer, { { 40, MODEL_13B } });
            break;
        case LLM_ARCH_CODESHELL:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_EPS, hp.f_norm_eps);
            model.type = class_by_layers(n_layer, { { 42, MODEL_7B } });
            break;
        case LLM_ARCH_ORION:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_EPS, hp.f_norm_eps);
            model.type = class_by_layers(n_layer, { { 40, MODEL_14B } });
            break;
        case LLM_ARCH_INTERNLM2:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
            model.type = class_by_layers(n_layer, { { 32, MODEL_7B }, { 48, MODEL_20B } });
            break;
        case LLM_ARCH_MINICPM:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
            // These three scales are required, because leaving one out would change the results
            // without any visible error.
            ml.get_key(LLM_KV_EMBEDDING_SCALE, hp.f_embedding_scale);
            ml.get_key(LLM_KV_RESIDUAL_SCALE, hp.f_residual_scale);
            ml.get_key(LLM_KV_LOGIT_SCALE, hp.f_logit_scale);
            // The deeper model is the smaller one: 52 layers are the 1B and 40 layers the 2B.
            model.type = class_by_layers(n_layer, { { 40, MODEL_2B }, { 52, MODEL_1B } });
            break;
        case LLM_ARCH_MINICPM3:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
            // The attention projections go through narrow low-rank steps, with one rank for the
            // queries and one shared by keys and values. Both are required.
            ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
            ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
            model.type = class_by_layers(n_layer, { { 62, MODEL_4B } });
            break;
        case LLM_ARCH_GEMMA:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
            model.type = class_by_layers(n_layer, { { 18, MODEL_2B }, { 28, MODEL_7B } });
            break;
        case LLM_ARCH_GEMMA2:
            hp.n_swa = 4096; // the window of the published models, for files that do not name one
            // Has to follow the assignment above, so that a window named in the file replaces the
            // default of 4096.
            ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa, false);
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
            ml.get_key(LLM_KV_ATTN_LOGIT_SOFTCAPPING, hp.f_attn_logit_softcapping, false);
            ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping, false);
            // Switched on for each Gemma 2 model, even when the file names neither cap; the caps
            // then keep the values already in the record.
            hp.attn_soft_cap = true;
            model.type = class_by_layers(n_layer, { { 26, MODEL_2B }, { 42, MODEL_9B }, { 46, MODEL_27B } });
            break;
        case LLM_ARCH_STARCODER2:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_EPS, hp.f_norm_eps);
            model.type = class_by_layers(n_layer, {
                { 30, MODEL_3B }, { 32, MODEL_7B }, { 40, MODEL_15B }, { 52, MODEL_20B }, { 88, MODEL_34B } });
            break;
        case LLM_ARCH_MAMBA:
            // The kernel, inner and state sizes are what n_embd_k_s and n_embd_v_s compute the
            // recurrent state from, so all three are required.
            ml.get_key(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
            ml.get_key(LLM_KV_SSM_INNER_SIZE, hp.ssm_d_inner);
            ml.get_key(LLM_KV_SSM_STATE_SIZE, hp.ssm_d_state);
            ml.get_key(LLM_KV_SSM_TIME_STEP_RANK, hp.ssm_dt_rank);
            ml.get_key(LLM_KV_SSM_DT_B_C_RMS, hp.ssm_dt_b_c_rms, false);
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
            model.type = MODEL_UNKNOWN;
            // Depth alone is not enough: 48 layers cover three sizes, with embeddings of 1024,
            // 1536 and 2048. A width not listed leaves the class unknown.
            switch (n_layer) {
                case 24:
                    if (hp.n_embd == 768) { model.type = MODEL_SMALL; }
                    break;
                case 48:
                    if (hp.n_embd == 1024)      { model.type = MODEL_MEDIUM; }
                    else if (hp.n_embd == 1536) { model.type = MODEL_LARGE; }
                    else if (hp.n_embd == 2048) { model.type = MODEL_XL; }
                    break;
                case 64:
                    if (hp.n_embd == 2560) { model.type = MODEL_3B; }
                    break;
                default: break;
            }
            break;
        case LLM_ARCH_XVERSE:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
            model.type = class_by_layers(n_layer, { { 32, MODEL_7B }, { 40, MODEL_13B }, { 80, MODEL_65B } });
            break;
        case LLM_ARCH_COMMAND_R:
            ml.get_key(LLM_KV_LOGIT_SCALE, hp.f_logit_scale);
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_EPS, hp.f_norm_eps);
            model.type = class_by_layers(n_layer, { { 40, MODEL_35B } });
            break;
        case LLM_ARCH_DBRX:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_EPS, hp.f_norm_eps);
            // Required here, unlike for MPT and OLMo, so a DBRX file without the limit does not
            // load.
            ml.get_key(LLM_KV_ATTENTION_CLAMP_KQV, hp.f_clamp_kqv);
            model.type = class_by_layers(n_layer, { { 40, MODEL_16x12B } });
            break;
        case LLM_ARCH_OLMO:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_EPS, hp.f_norm_eps);
            ml.get_key(LLM_KV_ATTENTION_CLAMP_KQV, hp.f_clamp_kqv, false);
            model.type = class_by_layers(n_layer, { { 22, MODEL_1B }, { 32, MODEL_7B }, { 80, MODEL_70B } });
            break;
        case LLM_ARCH_OLMO2:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
            model.type = class_by_layers(n_layer, { { 16, MODEL_1B }, { 32, MODEL_7B }, { 40, MODEL_13B } });
            break;
        case LLM_ARCH_OLMOE:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
            model.type = class_by_layers(n_layer, { { 16, MODEL_A1_7B } });
            break;
        case LLM_ARCH_OPENELM:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
            model.type = class_by_layers(n_layer, {
                { 16, MODEL_270M }, { 20, MODEL_450M }, { 28, MODEL_1B }, { 36, MODEL_3B } });
            break;
        case LLM_ARCH_ARCTIC:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
            // The label spells out 128 experts, so the expert count is tested along with the
            // depth.
            model.type = (n_layer == 35 && hp.n_expert == 128) ? MODEL_10B_128x3_66B : MODEL_UNKNOWN;
            break;
        case LLM_ARCH_DEEPSEEK:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
            // The number of layers at the start that use a plain feed-forward network in place of
            // experts. With a value of 1, layer 0 is dense and the experts begin at layer 1.
            ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead);
            ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp);
            ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
            ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale);
            model.type = class_by_layers(n_layer, { { 28, MODEL_20B } });
            break;
        case LLM_ARCH_DEEPSEEK2:
            {
                // the 27-layer lite model projects queries directly, without a low-rank step
                const bool is_lite = n_layer == 27;
                ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
                ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead);
                // The choice follows the layer count and not the presence of the key. A 27-layer
                // file loads without a query rank, and n_lora_q then keeps its earlier value.
                if (!is_lite) {
                    ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
                }
                ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
                ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp);
                ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
                ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale);
                // Required even for the lite model, unlike the query rank.
                ml.get_key(LLM_KV_ROPE_SCALING_YARN_LOG_MUL, hp.rope_yarn_log_mul);
                model.type = class_by_layers(n_layer, { { 27, MODEL_16B }, { 60, MODEL_236B } });
            } break;
        case LLM_ARCH_CHATGLM:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
            model.type = class_by_layers(n_layer, { { 28, MODEL_6B }, { 40, MODEL_9B } });
            break;
        case LLM_ARCH_BITNET:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
            model.type = class_by_layers(n_layer, { { 26, MODEL_3B } });
            break;
        case LLM_ARCH_T5:
            {
                ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
                ml.get_key(LLM_KV_ATTENTION_RELATIVE_BUCKETS_COUNT, hp.n_rel_attn_bkts);
                uint32_t dec_start_token_id = 0;
                // Read as unsigned and cast afterwards because the field has the token type. When
                // the key is missing the field is left alone, so the 0 in the local variable is
                // not mistaken for a token.
                if (ml.get_key(LLM_KV_DECODER_START_TOKEN_ID, dec_start_token_id, false)) {
                    hp.dec_start_token_id = (orvik_token) dec_start_token_id;
                }
                const uint32_t n_ff = hp.n_ff();
                model.type = MODEL_UNKNOWN;
                // Depth settles the two smallest sizes. From 12 layers on, the feed-forward width
                // has to decide as well.
                switch (n_layer) {
                    case 6: model.type = MODEL_60M; break; // t5-small
                    case 8: model.type = MODEL_80M; break; // flan-t5-small
                    case 12:
                        if (n_ff == 3072) { model.type = MODEL_220M; } // t5-base
                        if (n_ff == 2048) { model.type = MODEL_250M; } // flan-t5-base
                        break;
                    case 24:
                        // All large sizes have 24 layers, so only the width separates them: 4096
                        // gives 770M and 2816 gives 780M. The 3B and the 11B each have two widths,
                        // because the two model lines chose them differently.
                        switch (n_ff) {
                            case 2816:  model.type = MODEL_780M; break; // flan-t5-large
                            case 4096:  model.type = MODEL_770M; break; // t5-large
                            case 5120:
                            case 16384: model.type = MODEL_3B;   break; // flan-t5-xl, t5-3b
                            case 10240:
                            case 65536: model.type = MODEL_11B;  break; // flan-t5-xxl, t5-11b
                            default: break;
                        }
                        break;
                    default: break;
                }
            } break;
        case LLM_ARCH_T5ENCODER:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
            ml.get_key(LLM_KV_ATTENTION_RELATIVE_BUCKETS_COUNT, hp.n_rel_attn_bkts);
            // No sizes are listed for the encoder-only variant, so it is always reported as
            // unknown.
            model.type = MODEL_UNKNOWN;
            break;
        case LLM_ARCH_JAIS:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_EPS, hp.f_norm_eps);
            ml.get_key(LLM_KV_ATTENTION_MAX_ALIBI_BIAS, hp.f_max_alibi_bias);
            model.type = class_by_layers(n_layer, { { 24, MODEL_1_3B }, { 40, MODEL_13B } });
            break;
        case LLM_ARCH_NEMOTRON:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_EPS, hp.f_norm_eps);
            model.type = class_by_layers(n_layer, { { 32, MODEL_4B } });
            break;
        case LLM_ARCH_EXAONE:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
            model.type = class_by_layers(n_layer, { { 32, MODEL_8B } });
            break;
        case LLM_ARCH_RWKV6:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_EPS, hp.f_norm_eps);
            // Besides its use as the head size, a nonzero value makes n_embd_k_s and n_embd_v_s
            // return the rwkv state sizes and not the mamba ones.
            ml.get_key(LLM_KV_WKV_HEAD_SIZE, hp.wkv_head_size);
            ml.get_key(LLM_KV_TIME_MIX_EXTRA_DIM, hp.time_mix_extra_dim);
            ml.get_key(LLM_KV_TIME_DECAY_EXTRA_DIM, hp.time_decay_extra_dim);
            ml.get_key(LLM_KV_RESCALE_EVERY_N_LAYERS, hp.rescale_every_n_layers, false);
            model.type = MODEL_UNKNOWN;
            switch (n_layer) {
                case 24: model.type = MODEL_1_6B; break;
                // Two sizes have 32 layers: an embedding of 2560 is the 3B and one of 4096 the 7B.
                case 32:
                    if (hp.n_embd == 2560) { model.type = MODEL_3B; }
                    if (hp.n_embd == 4096) { model.type = MODEL_7B; }
                    break;
                case 61: model.type = MODEL_14B; break;
                default: break;
            }
            break;
        case LLM_ARCH_GRANITE:
        case LLM_ARCH_GRANITE_MOE:
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
            // All four scales are required for both Granite architectures, so a file that lacks
            // one is refused and not run with a neutral value.
            ml.get_key(LLM_KV_LOGIT_SCALE, hp.f_logit_scale);
            ml.get_key(LLM_KV_RESIDUAL_SCALE, hp.f_residual_scale);
            ml.get_key(LLM_KV_EMBEDDING_SCALE, hp.f_embedding_scale);
            ml.get_key(LLM_KV_ATTENTION_SCALE, hp.f_attention_scale);
            // Both depths carry the same label, so the size class does not tell the 32-layer model
            // from the 40-layer one.
            model.type = class_by_layers(n_layer, { { 32, MODEL_3B }, { 40, MODEL_3B } });
            break;
        case LLM_ARCH_CHAMELEON:
            // This epsilon comes from the file and serves the RMS norms; the fixed one below is a
            // separate field, so both kinds of norm can be used in one graph.
            ml.get_key(LLM_KV_ATTENTION_LAYERNORM_RMS_EPS, hp.f_norm_rms_eps);
            hp.f_norm_eps = 1e-5f; // the q/k norms are layer norms with a fixed epsilon
            ml.get_key(LLM_KV_SWIN_NORM, hp.swin_norm);
            model.type = class_by_layers(n_layer, { { 32, MODEL_7B }, { 48, MODEL_34B } });
            break;
        case LLM_ARCH_UNKNOWN:
        default:
            // llm_load_arch has already refused LLM_ARCH_UNKNOWN, so in the normal order of calls
            // this is reached only by an enumerator that has no case above.
            model.type = MODEL_UNKNOWN;
    }
}

} // namespace

// Needs model.arch, so llm_load_arch has to run first. The general keys come first, then those of
// the architecture, then the values derived from both. An exception leaves the record partly
// filled, and it should not be used afterwards.
void llm_load_hparams(orvik_model_loader & ml, orvik_model & model) {
    orvik_hparams &      hparams = model.hparams;
    const vexf_context * ctx     = ml.meta.get();

    // the metadata texts the model answers queries with; arrays are left out
    {
        // These texts are copied straight from the metadata and not through get_key, so they show
        // what the file holds even where a user's override changes the value the model runs with.
        const int n_kv = vexf_get_n_kv(ctx);
        for (int i = 0; i < n_kv; i++) {
            if (vexf_get_kv_type(ctx, i) == VEXF_TYPE_ARRAY) {
                continue;
            }
            // emplace keeps the first value of a key stored twice
            model.vexf_kv.emplace(vexf_get_key(ctx, i), vexf_kv_to_str(ctx, i));
        }
    }

    ml.get_key(LLM_KV_GENERAL_NAME, model.name, false);

    // files without the key size the vocabulary by its token list
    if (!ml.get_key(LLM_KV_VOCAB_SIZE, hparams.n_vocab, false)) {
        // Counts the entries of the token array. The vocabulary size is settled before the early
        // return below, so a vocabulary-only load has it too.
        ml.get_arr_n(LLM_KV_TOKENIZER_LIST, hparams.n_vocab);
    }

    // Nothing further is read in this mode: layer count, head counts, size class and rotary kind
    // are not set here and must not be relied on.
    if (hparams.vocab_only) {
        return;
    }

    ml.get_key(LLM_KV_CONTEXT_LENGTH, hparams.n_ctx_train);
    ml.get_key(LLM_KV_EMBEDDING_LENGTH, hparams.n_embd);
    ml.get_key(LLM_KV_BLOCK_COUNT, hparams.n_layer);
    // everything below reads the first layer's head count
    if (hparams.n_layer == 0) {
        // Without this check the first n_head() call further down would abort the whole process,
        // where an exception lets the caller report a bad file.
        throw std::runtime_error(format("model has no layers"));
    }
    // Both counts are optional because dense models do not have them.
    ml.get_key(LLM_KV_EXPERT_COUNT, hparams.n_expert, false);
    ml.get_key(LLM_KV_EXPERT_USED_COUNT, hparams.n_expert_used, false);

    // the expert arrays of the graphs and the router's top-k are sized by these
    if (hparams.n_expert > ORVIK_MAX_EXPERTS) {
        throw std::runtime_error(format("too many experts: %u (at most %d)", hparams.n_expert, ORVIK_MAX_EXPERTS));
    }
    // Also catches a file that names used experts but no expert count, such as 2 used of 0.
    if (hparams.n_expert_used > hparams.n_expert) {
        throw std::runtime_error(format("more experts used than present: %u used of %u",
                                        hparams.n_expert_used, hparams.n_expert));
    }
    // Together the three checks leave two valid states: both counts are 0, or the used count lies
    // between 1 and n_expert, which is at most ORVIK_MAX_EXPERTS.
    if (hparams.n_expert > 0 && hparams.n_expert_used == 0) {
        throw std::runtime_error(format("no experts used of %u present", hparams.n_expert));
    }

    // a scalar gives every layer the same value; n_layer above the array size is refused here
    hparams.n_head_arr.fill(0);
    // Cleared in full so that entries past n_layer hold 0 and nothing remains from an earlier load
    // into the same record.
    hparams.n_head_kv_arr.fill(0);
    hparams.n_ff_arr.fill(0);

    ml.get_key_or_arr(LLM_KV_FEED_FORWARD_LENGTH, hparams.n_ff_arr, hparams.n_layer, true);
    // Required even for recurrent models, which state their lack of heads by storing 0.
    ml.get_key_or_arr(LLM_KV_ATTENTION_HEAD_COUNT, hparams.n_head_arr, hparams.n_layer, true);

    // without grouped-query attention every head has its own key and value
    hparams.n_head_kv_arr = hparams.n_head_arr;
    // Has to come after the copy, or the copy would overwrite the file's counts. With 32 heads and
    // no key every layer gets 32 key-value heads; with a key of 8, n_gqa becomes 4.
    ml.get_key_or_arr(LLM_KV_ATTENTION_HEAD_COUNT_KV, hparams.n_head_kv_arr, hparams.n_layer, false);

    hparams.rope_finetuned = false;
    ml.get_key(LLM_KV_ROPE_SCALING_FINETUNED, hparams.rope_finetuned, false);

    // The training context stands in for the original one unless the file says that the context
    // was extended from a shorter length.
    hparams.n_ctx_orig_yarn = hparams.n_ctx_train;
    ml.get_key(LLM_KV_ROPE_SCALING_ORIG_CTX_LEN, hparams.n_ctx_orig_yarn, false);

    hparams.rope_freq_base_train = 10000.0f;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE, hparams.rope_freq_base_train, false);

    // Linear is a harmless default: when no factor is named either, the frequency scale below
    // comes out as 1 and nothing is scaled.
    std::string rope_scaling = "linear";
    ml.get_key(LLM_KV_ROPE_SCALING_TYPE, rope_scaling, false);
    hparams.rope_scaling_type_train = llm_rope_scaling_type_from_string(rope_scaling);
    // The lookup reports an unrecognised name as unspecified. It is refused here, since running
    // with the wrong scaling would give wrong positions without any error.
    if (hparams.rope_scaling_type_train == ORVIK_ROPE_SCALING_TYPE_UNSPECIFIED) {
        throw std::runtime_error(format("unknown rope scaling type: '%s'", rope_scaling.c_str()));
    }

    // older files name the linear factor "rope.scale_linear"
    float ropescale = 0.0f;
    if (!ml.get_key(LLM_KV_ROPE_SCALING_FACTOR, ropescale, false)) {
        // Consulted only when the newer key is absent, so a file that carries both follows the
        // newer one.
        ml.get_key(LLM_KV_ROPE_SCALE_LINEAR, ropescale, false);
    }
    // The file stores how far the context is stretched and the graph needs the inverse: a factor
    // of 4 becomes 0.25. Zero means that no factor was named and maps to 1, which also avoids a
    // division by zero.
    hparams.rope_freq_scale_train = ropescale == 0.0f ? 1.0f : 1.0f / ropescale;

    ml.get_key(LLM_KV_ROPE_SCALING_ATTN_FACTOR, hparams.rope_attn_factor, false);

    // recurrent models have no heads, and so no head sizes and no rotation
    if (hparams.n_head() > 0) {
        // With an embedding of 4096 and 32 heads this is 128. The key read next may replace it,
        // for models whose heads are not an even share of the embedding.
        hparams.n_embd_head_k = hparams.n_embd / hparams.n_head();
        ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH, hparams.n_embd_head_k, false);

        // Computed from the embedding again and not taken from the key size, so an override of the
        // key length does not carry over to the values.
        hparams.n_embd_head_v = hparams.n_embd / hparams.n_head();
        ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH, hparams.n_embd_head_v, false);

        // Taken after the key length may have been replaced, so the default is to rotate the whole
        // head at its final size.
        hparams.n_rot = hparams.n_embd_head_k;
        ml.get_key(LLM_KV_ROPE_DIMENSION_COUNT, hparams.n_rot, false);

        // these graphs rotate the whole head
        if (model.arch == LLM_ARCH_ORVIK || model.arch == LLM_ARCH_FALCON) {
            if (hparams.n_rot != hparams.n_embd_head_k) {
                throw std::runtime_error(format("invalid n_rot: %u, expected %u", hparams.n_rot, hparams.n_embd_head_k));
            }
        }
    } else {
        // With zero head sizes the attention widths n_embd_k_gqa and n_embd_v_gqa are 0 as well,
        // and the state sizes come from n_embd_k_s and n_embd_v_s alone.
        hparams.n_rot         = 0;
        hparams.n_embd_head_k = 0;
        hparams.n_embd_head_v = 0;
    }

    // Placed between the general keys it depends on and the derived values below, which depend on
    // the bias and the class it sets.
    load_arch_hparams(ml, model);

    model.ftype = ml.ftype;

    // Derived only now because the bias may come from the file, as for MPT and Jais, or from a
    // fixed value in the code, as for BLOOM and Refact.
    hparams.use_alibi = hparams.f_max_alibi_bias > 0.0f;
    hparams.rope_type = llm_arch_rope_type(model.arch);
    // The architecture's table row holds one rotary kind for all sizes, so the 40-layer model
    // needs this exception. It must come after the general assignment, which would undo it; the
    // 32-layer 7B keeps the table's kind.
    if (model.arch == LLM_ARCH_BAICHUAN && model.type == MODEL_13B) {
        // the 13B places positions by ALiBi alone: its keys are stored unrotated,
        // so a cache shift must not rotate them either
        hparams.rope_type = ORVIK_ROPE_TYPE_NONE;
    }
}
