// The table of tensor kinds and the fields they fill, and the weight fields
// of the model and layer records by name.
#include "support/model-fields.h"

#include <stdexcept>

namespace test_support {

namespace {

// Builds one row from the bare kind name, which is pasted onto LLM_TENSOR_ for the enumerator and
// also turned into the string kept in name, so the two cannot drift apart. K(ATTN_Q,
// "blk.%d.attn_q", "weight", "wq", "bq", "wq_scale", true) becomes { LLM_TENSOR_ATTN_Q, "ATTN_Q",
// "blk.%d.attn_q", "weight", "wq", "bq", "wq_scale", true }. The values initialize tensor_kind by
// position, and six of them in a row are strings, so two swapped arguments still compile and only
// a lookup shows the mistake.
#define K(kind, pattern, weight_suffix, weight, bias, scale, mat) \
    { LLM_TENSOR_##kind, #kind, pattern, weight_suffix, weight, bias, scale, mat }

// A kind may have one row only, because the lookups below stop at the first match, but a field may
// appear in several rows: ATTN_Q and DEC_ATTN_Q both fill wq, and OUTPUT_NORM and DEC_OUTPUT_NORM
// both fill output_norm. The field names are plain strings that the compiler does not check, so
// each must also be a key of model_fields() or layer_fields(). A pattern without "%d" does not
// prove a model field: the three rope kinds have none, yet their fields are in the layer record.
// The mat flag is set by hand in each row and cannot be derived from the name.
const std::vector<tensor_kind> KINDS = {
    K(TOKEN_EMBD,             "token_embd",                    "weight", "tok_embd",               nullptr,            nullptr,          true),
    K(TOKEN_EMBD_NORM,        "token_embd_norm",               "weight", "tok_norm",               "tok_norm_b",       nullptr,          false),
    K(TOKEN_TYPES,            "token_types",                   "weight", "type_embd",              nullptr,            nullptr,          true),
    K(POS_EMBD,               "position_embd",                 "weight", "pos_embd",               nullptr,            nullptr,          true),
    K(OUTPUT,                 "output",                        "weight", "output",                 "output_b",         nullptr,          true),
    K(OUTPUT_NORM,            "output_norm",                   "weight", "output_norm",            "output_norm_b",    nullptr,          false),
    K(ENC_OUTPUT_NORM,        "enc.output_norm",               "weight", "output_norm_enc",        nullptr,            nullptr,          false),
    K(DEC_OUTPUT_NORM,        "dec.output_norm",               "weight", "output_norm",            nullptr,            nullptr,          false),
    K(CLS,                    "cls",                           "weight", "cls",                    "cls_b",            nullptr,          true),
    K(CLS_OUT,                "cls.output",                    "weight", "cls_out",                "cls_out_b",        nullptr,          true),
    K(ROPE_FREQS,             "rope_freqs",                    "weight", "rope_freqs",             nullptr,            nullptr,          false),
    K(ROPE_FACTORS_LONG,      "rope_factors_long",             "weight", "rope_long",              nullptr,            nullptr,          false),
    K(ROPE_FACTORS_SHORT,     "rope_factors_short",            "weight", "rope_short",             nullptr,            nullptr,          false),

    K(ATTN_Q,                 "blk.%d.attn_q",                 "weight", "wq",                     "bq",               "wq_scale",       true),
    K(ATTN_K,                 "blk.%d.attn_k",                 "weight", "wk",                     "bk",               "wk_scale",       true),
    K(ATTN_V,                 "blk.%d.attn_v",                 "weight", "wv",                     "bv",               "wv_scale",       true),
    K(ATTN_QKV,               "blk.%d.attn_qkv",               "weight", "wqkv",                   "bqkv",             nullptr,          true),
    K(ATTN_OUT,               "blk.%d.attn_output",            "weight", "wo",                     "bo",               "wo_scale",       true),
    K(ATTN_NORM,              "blk.%d.attn_norm",              "weight", "attn_norm",              "attn_norm_b",      nullptr,          false),
    K(ATTN_NORM_2,            "blk.%d.attn_norm_2",            "weight", "attn_norm_2",            "attn_norm_2_b",    nullptr,          false),
    K(ATTN_OUT_NORM,          "blk.%d.attn_output_norm",       "weight", "attn_out_norm",          "attn_out_norm_b",  nullptr,          false),
    K(ATTN_POST_NORM,         "blk.%d.post_attention_norm",    "weight", "attn_post_norm",         nullptr,            nullptr,          false),
    K(ATTN_Q_NORM,            "blk.%d.attn_q_norm",            "weight", "attn_q_norm",            "attn_q_norm_b",    nullptr,          false),
    K(ATTN_K_NORM,            "blk.%d.attn_k_norm",            "weight", "attn_k_norm",            "attn_k_norm_b",    nullptr,          false),
    K(ATTN_SUB_NORM,          "blk.%d.attn_sub_norm",          "weight", "attn_sub_norm",          nullptr,            nullptr,          false),
    K(ATTN_Q_A,               "blk.%d.attn_q_a",               "weight", "wq_a",                   nullptr,            nullptr,          true),
    K(ATTN_Q_B,               "blk.%d.attn_q_b",               "weight", "wq_b",                   nullptr,            nullptr,          true),
    K(ATTN_KV_A_MQA,          "blk.%d.attn_kv_a_mqa",          "weight", "wkv_a_mqa",              nullptr,            nullptr,          true),
    K(ATTN_KV_B,              "blk.%d.attn_kv_b",              "weight", "wkv_b",                  nullptr,            nullptr,          true),
    K(ATTN_Q_A_NORM,          "blk.%d.attn_q_a_norm",          "weight", "attn_q_a_norm",          nullptr,            nullptr,          false),
    K(ATTN_KV_A_NORM,         "blk.%d.attn_kv_a_norm",         "weight", "attn_kv_a_norm",         nullptr,            nullptr,          false),

    K(FFN_NORM,               "blk.%d.ffn_norm",               "weight", "ffn_norm",               "ffn_norm_b",       nullptr,          false),
    K(FFN_POST_NORM,          "blk.%d.post_ffw_norm",          "weight", "ffn_post_norm",          nullptr,            nullptr,          false),
    K(FFN_SUB_NORM,           "blk.%d.ffn_sub_norm",           "weight", "ffn_sub_norm",           nullptr,            nullptr,          false),
    K(FFN_GATE,               "blk.%d.ffn_gate",               "weight", "ffn_gate",               "ffn_gate_b",       "ffn_gate_scale", true),
    K(FFN_DOWN,               "blk.%d.ffn_down",               "weight", "ffn_down",               "ffn_down_b",       "ffn_down_scale", true),
    K(FFN_UP,                 "blk.%d.ffn_up",                 "weight", "ffn_up",                 "ffn_up_b",         "ffn_up_scale",   true),
    K(FFN_ACT,                "blk.%d.ffn.act",                "scales", "ffn_act",                nullptr,            nullptr,          false),
    K(FFN_GATE_INP,           "blk.%d.ffn_gate_inp",           "weight", "ffn_gate_inp",           nullptr,            nullptr,          true),
    K(FFN_NORM_EXPS,          "blk.%d.ffn_norm_exps",          "weight", "ffn_norm_exps",          nullptr,            nullptr,          false),
    K(FFN_GATE_EXPS,          "blk.%d.ffn_gate_exps",          "weight", "ffn_gate_exps",          nullptr,            nullptr,          true),
    K(FFN_DOWN_EXPS,          "blk.%d.ffn_down_exps",          "weight", "ffn_down_exps",          nullptr,            nullptr,          true),
    K(FFN_UP_EXPS,            "blk.%d.ffn_up_exps",            "weight", "ffn_up_exps",            nullptr,            nullptr,          true),
    K(FFN_GATE_INP_SHEXP,     "blk.%d.ffn_gate_inp_shexp",     "weight", "ffn_gate_inp_shexp",     nullptr,            nullptr,          false),
    K(FFN_GATE_SHEXP,         "blk.%d.ffn_gate_shexp",         "weight", "ffn_gate_shexp",         nullptr,            nullptr,          true),
    K(FFN_DOWN_SHEXP,         "blk.%d.ffn_down_shexp",         "weight", "ffn_down_shexp",         nullptr,            nullptr,          true),
    K(FFN_UP_SHEXP,           "blk.%d.ffn_up_shexp",           "weight", "ffn_up_shexp",           nullptr,            nullptr,          true),
    K(LAYER_OUT_NORM,         "blk.%d.layer_output_norm",      "weight", "layer_out_norm",         "layer_out_norm_b", nullptr,          false),

    K(SSM_IN,                 "blk.%d.ssm_in",                 "weight", "ssm_in",                 nullptr,            nullptr,          true),
    K(SSM_CONV1D,             "blk.%d.ssm_conv1d",             "weight", "ssm_conv1d",             "ssm_conv1d_b",     nullptr,          false),
    K(SSM_X,                  "blk.%d.ssm_x",                  "weight", "ssm_x",                  nullptr,            nullptr,          true),
    K(SSM_DT,                 "blk.%d.ssm_dt",                 "weight", "ssm_dt",                 "ssm_dt_b",         nullptr,          true),
    K(SSM_A,                  "blk.%d.ssm_a",                  "",       "ssm_a",                  nullptr,            nullptr,          false),
    K(SSM_D,                  "blk.%d.ssm_d",                  "",       "ssm_d",                  nullptr,            nullptr,          false),
    K(SSM_OUT,                "blk.%d.ssm_out",                "weight", "ssm_out",                nullptr,            nullptr,          true),

    K(TIME_MIX_W1,            "blk.%d.time_mix_w1",            "weight", "time_mix_w1",            nullptr,            nullptr,          true),
    K(TIME_MIX_W2,            "blk.%d.time_mix_w2",            "weight", "time_mix_w2",            nullptr,            nullptr,          true),
    K(TIME_MIX_LERP_X,        "blk.%d.time_mix_lerp_x",        "weight", "time_mix_lerp_x",        nullptr,            nullptr,          false),
    K(TIME_MIX_LERP_W,        "blk.%d.time_mix_lerp_w",        "weight", "time_mix_lerp_w",        nullptr,            nullptr,          false),
    K(TIME_MIX_LERP_K,        "blk.%d.time_mix_lerp_k",        "weight", "time_mix_lerp_k",        nullptr,            nullptr,          false),
    K(TIME_MIX_LERP_V,        "blk.%d.time_mix_lerp_v",        "weight", "time_mix_lerp_v",        nullptr,            nullptr,          false),
    K(TIME_MIX_LERP_R,        "blk.%d.time_mix_lerp_r",        "weight", "time_mix_lerp_r",        nullptr,            nullptr,          false),
    K(TIME_MIX_LERP_G,        "blk.%d.time_mix_lerp_g",        "weight", "time_mix_lerp_g",        nullptr,            nullptr,          false),
    K(TIME_MIX_FIRST,         "blk.%d.time_mix_first",         "weight", "time_mix_first",         nullptr,            nullptr,          false),
    K(TIME_MIX_DECAY,         "blk.%d.time_mix_decay",         "weight", "time_mix_decay",         nullptr,            nullptr,          false),
    K(TIME_MIX_DECAY_W1,      "blk.%d.time_mix_decay_w1",      "weight", "time_mix_decay_w1",      nullptr,            nullptr,          true),
    K(TIME_MIX_DECAY_W2,      "blk.%d.time_mix_decay_w2",      "weight", "time_mix_decay_w2",      nullptr,            nullptr,          true),
    K(TIME_MIX_KEY,           "blk.%d.time_mix_key",           "weight", "time_mix_key",           nullptr,            nullptr,          true),
    K(TIME_MIX_VALUE,         "blk.%d.time_mix_value",         "weight", "time_mix_value",         nullptr,            nullptr,          true),
    K(TIME_MIX_RECEPTANCE,    "blk.%d.time_mix_receptance",    "weight", "time_mix_receptance",    nullptr,            nullptr,          true),
    K(TIME_MIX_GATE,          "blk.%d.time_mix_gate",          "weight", "time_mix_gate",          nullptr,            nullptr,          true),
    K(TIME_MIX_LN,            "blk.%d.time_mix_ln",            "weight", "time_mix_ln",            "time_mix_ln_b",    nullptr,          false),
    K(TIME_MIX_OUTPUT,        "blk.%d.time_mix_output",        "weight", "time_mix_output",        nullptr,            nullptr,          true),
    K(CHANNEL_MIX_LERP_K,     "blk.%d.channel_mix_lerp_k",     "weight", "channel_mix_lerp_k",     nullptr,            nullptr,          false),
    K(CHANNEL_MIX_LERP_R,     "blk.%d.channel_mix_lerp_r",     "weight", "channel_mix_lerp_r",     nullptr,            nullptr,          false),
    K(CHANNEL_MIX_KEY,        "blk.%d.channel_mix_key",        "weight", "channel_mix_key",        nullptr,            nullptr,          true),
    K(CHANNEL_MIX_VALUE,      "blk.%d.channel_mix_value",      "weight", "channel_mix_value",      nullptr,            nullptr,          true),
    K(CHANNEL_MIX_RECEPTANCE, "blk.%d.channel_mix_receptance", "weight", "channel_mix_receptance", nullptr,            nullptr,          true),

    K(ENC_ATTN_NORM,          "enc.blk.%d.attn_norm",          "weight", "attn_norm_enc",          nullptr,            nullptr,          false),
    K(ENC_ATTN_REL_B,         "enc.blk.%d.attn_rel_b",         "weight", "attn_rel_b_enc",         nullptr,            nullptr,          false),
    K(ENC_ATTN_Q,             "enc.blk.%d.attn_q",             "weight", "wq_enc",                 nullptr,            nullptr,          true),
    K(ENC_ATTN_K,             "enc.blk.%d.attn_k",             "weight", "wk_enc",                 nullptr,            nullptr,          true),
    K(ENC_ATTN_V,             "enc.blk.%d.attn_v",             "weight", "wv_enc",                 nullptr,            nullptr,          true),
    K(ENC_ATTN_OUT,           "enc.blk.%d.attn_o",             "weight", "wo_enc",                 nullptr,            nullptr,          true),
    K(ENC_FFN_NORM,           "enc.blk.%d.ffn_norm",           "weight", "ffn_norm_enc",           nullptr,            nullptr,          false),
    K(ENC_FFN_GATE,           "enc.blk.%d.ffn_gate",           "weight", "ffn_gate_enc",           nullptr,            nullptr,          true),
    K(ENC_FFN_DOWN,           "enc.blk.%d.ffn_down",           "weight", "ffn_down_enc",           nullptr,            nullptr,          true),
    K(ENC_FFN_UP,             "enc.blk.%d.ffn_up",             "weight", "ffn_up_enc",             nullptr,            nullptr,          true),
    K(DEC_ATTN_NORM,          "dec.blk.%d.attn_norm",          "weight", "attn_norm",              nullptr,            nullptr,          false),
    K(DEC_ATTN_REL_B,         "dec.blk.%d.attn_rel_b",         "weight", "attn_rel_b",             nullptr,            nullptr,          false),
    K(DEC_ATTN_Q,             "dec.blk.%d.attn_q",             "weight", "wq",                     nullptr,            nullptr,          true),
    K(DEC_ATTN_K,             "dec.blk.%d.attn_k",             "weight", "wk",                     nullptr,            nullptr,          true),
    K(DEC_ATTN_V,             "dec.blk.%d.attn_v",             "weight", "wv",                     nullptr,            nullptr,          true),
    K(DEC_ATTN_OUT,           "dec.blk.%d.attn_o",             "weight", "wo",                     nullptr,            nullptr,          true),
    K(DEC_CROSS_ATTN_NORM,    "dec.blk.%d.cross_attn_norm",    "weight", "attn_norm_cross",        nullptr,            nullptr,          false),
    K(DEC_CROSS_ATTN_REL_B,   "dec.blk.%d.cross_attn_rel_b",   "weight", "attn_rel_b_cross",       nullptr,            nullptr,          false),
    K(DEC_CROSS_ATTN_Q,       "dec.blk.%d.cross_attn_q",       "weight", "wq_cross",               nullptr,            nullptr,          true),
    K(DEC_CROSS_ATTN_K,       "dec.blk.%d.cross_attn_k",       "weight", "wk_cross",               nullptr,            nullptr,          true),
    K(DEC_CROSS_ATTN_V,       "dec.blk.%d.cross_attn_v",       "weight", "wv_cross",               nullptr,            nullptr,          true),
    K(DEC_CROSS_ATTN_OUT,     "dec.blk.%d.cross_attn_o",       "weight", "wo_cross",               nullptr,            nullptr,          true),
    K(DEC_FFN_NORM,           "dec.blk.%d.ffn_norm",           "weight", "ffn_norm",               nullptr,            nullptr,          false),
    K(DEC_FFN_GATE,           "dec.blk.%d.ffn_gate",           "weight", "ffn_gate",               nullptr,            nullptr,          true),
    K(DEC_FFN_DOWN,           "dec.blk.%d.ffn_down",           "weight", "ffn_down",               nullptr,            nullptr,          true),
    K(DEC_FFN_UP,             "dec.blk.%d.ffn_up",             "weight", "ffn_up",                 nullptr,            nullptr,          true),
};

#undef K

} // namespace

// Hands out the table itself, in the order of its rows, for callers that walk all kinds. The
// vector is const and is never resized, so references and pointers into it stay good while the
// program runs. It is built during static initialization, so a static object in another source
// file must not count on it being filled yet.
const std::vector<tensor_kind> & tensor_kinds() {
    return KINDS;
}

// Scans the rows from the top and returns a pointer into the shared table, which the caller must
// not free. The kind alone decides: LLM_TENSOR_ATTN_Q and LLM_TENSOR_DEC_ATTN_Q give different
// rows, with the patterns "blk.%d.attn_q" and "dec.blk.%d.attn_q", although both name wq as the
// weight's field. The scan is linear, which is enough for a table of this size.
const tensor_kind * tensor_kind_of(llm_tensor kind) {
    for (const tensor_kind & k : KINDS) {
        if (k.kind == kind) {
            return &k;
        }
    }
    // An enumerator without a row is an ordinary answer here and not an error, so the caller has
    // to test the pointer before it passes the row on to field_for_suffix, which takes a
    // reference.
    return nullptr;
}

// The same scan by the string form of the kind. The name has to match in full and in case:
// "ATTN_Q" finds a row, while "attn_q", "LLM_TENSOR_ATTN_Q" and the stored name "blk.0.attn_q" do
// not. The reference points into the shared table, as the pointer from tensor_kind_of does.
const tensor_kind & tensor_kind_named(const std::string & name) {
    for (const tensor_kind & k : KINDS) {
        // With a std::string on the left this compares characters. Two const char pointers would
        // compare addresses instead, so the parameter's type matters here.
        if (name == k.name) {
            return k;
        }
    }
    // A reference has no null to report a miss with, so an unknown name ends in an exception that
    // carries the name. A caller that wants to probe for a kind should use tensor_kind_of.
    throw std::logic_error("no tensor kind " + name);
}

// Turns the end of a stored name into a field name by comparing it with the row's own weight
// suffix and then with two fixed words. For ATTN_Q, "weight" gives "wq", "bias" gives "bq" and
// "scale" gives "wq_scale"; for ENC_ATTN_Q, "bias" gives null because its row has no bias field.
// The suffix is passed without the dot. The result does not say which record the field belongs to,
// so the caller looks it up in model_fields() or layer_fields(), and must test for null before
// making a std::string key of it.
const char * field_for_suffix(const tensor_kind & k, const std::string & suffix) {
    // The weight's suffix comes from the row because it is not the same for every kind: FFN_ACT is
    // stored with "scales", so "scales" gives "ffn_act" and "weight" falls through to null. Whole
    // strings are compared, so "scales" is not mistaken for the "scale" tested further down.
    if (suffix == k.weight_suffix) {
        return k.weight;
    }
    // Bias and scale have the same suffix for all kinds, so only the field is read from the row.
    // That field may be null, which then goes back to the caller as it is.
    if (suffix == "bias") {
        return k.bias;
    }
    if (suffix == "scale") {
        return k.scale;
    }
    // A suffix that no test knows gives the same null as a known suffix whose field the row leaves
    // out, so the caller cannot tell the two cases apart from the result.
    return nullptr;
}

// Makes the key and the member pointer from one word: FIELD(tok_embd) becomes { "tok_embd",
// &orvik_model::tok_embd }. Unlike the strings in KINDS, these names are checked by the compiler,
// so a member that is renamed or is not a vexo_tensor pointer breaks the build here.
#define FIELD(f) { #f, &orvik_model::f }
// Maps a field name to a pointer to member, which needs a record to give a tensor: with it =
// model_fields().find("output"), the tensor is model.*(it->second). This allows a test to reach a
// field by the strings that field_for_suffix returns, or to walk all the listed fields of a
// record. A field that two kinds share, such as output_norm, is entered once.
const std::map<std::string, model_field> & model_fields() {
    // Built at the first call and kept from then on, so later calls return the same map and,
    // unlike KINDS, it can be used during static initialization. A key entered twice would be
    // dropped without notice, as std::map keeps the first.
    static const std::map<std::string, model_field> fields = {
        FIELD(tok_embd), FIELD(type_embd), FIELD(pos_embd), FIELD(tok_norm), FIELD(tok_norm_b),
        FIELD(output_norm), FIELD(output_norm_b), FIELD(output), FIELD(output_b), FIELD(output_norm_enc),
        FIELD(cls), FIELD(cls_b), FIELD(cls_out), FIELD(cls_out_b),
    };
    return fields;
}
#undef FIELD

// The same macro for the other record. A member pointer belongs to its class, so the two records
// need separate types and maps.
#define FIELD(f) { #f, &orvik_layer::f }
// The layer record's counterpart, applied to one layer at a time as layer.*(it->second). No name
// occurs in both maps, and every weight, bias and scale field named in KINDS is in one of them, so
// a caller can try one and then the other without ambiguity. Keep it that way when adding a kind:
// a new row in KINDS that names a new field needs a FIELD entry here or in model_fields(). The
// rope fields are listed here although their stored names carry no layer number.
const std::map<std::string, layer_field> & layer_fields() {
    static const std::map<std::string, layer_field> fields = {
        FIELD(attn_norm), FIELD(attn_norm_b), FIELD(attn_norm_2), FIELD(attn_norm_2_b), FIELD(attn_q_norm),
        FIELD(attn_q_norm_b), FIELD(attn_k_norm), FIELD(attn_k_norm_b), FIELD(attn_out_norm), FIELD(attn_out_norm_b),
        FIELD(attn_q_a_norm), FIELD(attn_kv_a_norm), FIELD(attn_sub_norm), FIELD(attn_post_norm), FIELD(ffn_sub_norm),
        FIELD(attn_norm_cross), FIELD(attn_norm_enc),
        FIELD(wq), FIELD(wk), FIELD(wv), FIELD(wo), FIELD(wqkv), FIELD(wq_a), FIELD(wq_b), FIELD(wkv_a_mqa), FIELD(wkv_b),
        FIELD(wq_cross), FIELD(wk_cross), FIELD(wv_cross), FIELD(wo_cross),
        FIELD(wq_enc), FIELD(wk_enc), FIELD(wv_enc), FIELD(wo_enc),
        FIELD(bq), FIELD(bk), FIELD(bv), FIELD(bo), FIELD(bqkv),
        FIELD(attn_rel_b), FIELD(attn_rel_b_enc), FIELD(attn_rel_b_cross),
        FIELD(ffn_norm), FIELD(ffn_norm_b), FIELD(ffn_post_norm), FIELD(layer_out_norm), FIELD(layer_out_norm_b),
        FIELD(ffn_norm_exps), FIELD(ffn_norm_enc),
        FIELD(ffn_gate), FIELD(ffn_down), FIELD(ffn_up), FIELD(ffn_gate_enc), FIELD(ffn_down_enc), FIELD(ffn_up_enc),
        FIELD(ffn_gate_inp), FIELD(ffn_gate_exps), FIELD(ffn_down_exps), FIELD(ffn_up_exps),
        FIELD(ffn_gate_inp_shexp), FIELD(ffn_gate_shexp), FIELD(ffn_down_shexp), FIELD(ffn_up_shexp),
        FIELD(ffn_gate_b), FIELD(ffn_down_b), FIELD(ffn_up_b), FIELD(ffn_act),
        FIELD(ssm_in), FIELD(ssm_x), FIELD(ssm_dt), FIELD(ssm_out), FIELD(ssm_conv1d), FIELD(ssm_a), FIELD(ssm_d),
        FIELD(ssm_conv1d_b), FIELD(ssm_dt_b),
        FIELD(time_mix_w1), FIELD(time_mix_w2), FIELD(time_mix_lerp_x), FIELD(time_mix_lerp_w), FIELD(time_mix_lerp_k),
        FIELD(time_mix_lerp_v), FIELD(time_mix_lerp_r), FIELD(time_mix_lerp_g), FIELD(time_mix_first),
        FIELD(time_mix_decay), FIELD(time_mix_decay_w1), FIELD(time_mix_decay_w2), FIELD(time_mix_key),
        FIELD(time_mix_value), FIELD(time_mix_receptance), FIELD(time_mix_gate), FIELD(time_mix_ln),
        FIELD(time_mix_ln_b), FIELD(time_mix_output),
        FIELD(channel_mix_lerp_k), FIELD(channel_mix_lerp_r), FIELD(channel_mix_key), FIELD(channel_mix_receptance),
        FIELD(channel_mix_value),
        FIELD(rope_long), FIELD(rope_short), FIELD(rope_freqs),
        FIELD(wq_scale), FIELD(wk_scale), FIELD(wv_scale), FIELD(wo_scale), FIELD(ffn_gate_scale), FIELD(ffn_up_scale),
        FIELD(ffn_down_scale),
    };
    return fields;
}
#undef FIELD

} // namespace test_support
