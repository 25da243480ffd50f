// The name tables of the inference library, the table of architectures with
// their traits, and the builders of key and tensor names. Every table is filled during static initialisation from the constant
// lists below, in the order they are defined in this file, and never changes after.
#include "orvik-arch.h"

#include "orvik-builders.h"
#include "orvik-impl.h"

#include <initializer_list>
#include <set>
#include <stdexcept>
#include <vector>

namespace {

// std::map::at's message differs between standard libraries; the loader's
// callers and tests rely on this one text for an enumerator outside its table.
template <typename Map>
const typename Map::mapped_type & table_at(const Map & map, const typename Map::key_type & key) {
    // One find serves both the test and the result, so the tree is searched once per call. The
    // lookup cannot insert, unlike operator[], which would not compile on these const tables and
    // would otherwise turn a wrong enumerator into a silent null name.
    const auto it = map.find(key);
    if (it == map.end()) {
        // The two spaces after the second colon belong to the text that callers compare, so
        // tidying them changes behaviour. The exception type matters as well: it is what
        // std::map::at throws, so a handler for std::out_of_range catches both.
        throw std::out_of_range("map::at:  key not found");
    }
    // This is a reference into the map, not a copy, so it lives only as long as the map does. The
    // tables passed in from this file are const objects with static storage duration, which lets
    // callers keep the pointers and references they get. Passing a temporary map here would leave
    // the result dangling.
    return it->second;
}

// ---- architectures ------------------------------------------------------------------

// The one table of architectures: every fact the library tests about an
// architecture is a column here, and the code asks llm_arch_traits_of(arch)
// instead of comparing enumerators. A new architecture is one row in this table
// (after its enumerator in orvik-arch.h) plus its builder file under src/graph/.
// The columns, in order:
//   arch           the enumerator; the rows are in enumerator order, so a row is found by its index
//   name           the text of general.architecture, and the prefix of its metadata keys
//   rope           the rotary-embedding kind (asking for the unknown architecture's is fatal)
//   recurrent      the KV cache holds one f32 state per sequence instead of one cell per token
//   has_encoder    the model has an encoder, so a context starts by encoding
//   has_decoder    the model has a decoder that produces logits
//   can_shift      the KV cache can be shifted; deepseek2's latent-attention rows lack the
//                  per-head layout the K-shift rotates, minicpm3's rotated part ends each key
//                  head where the shift does not look, and qwen2vl's four position sections
//                  have no place in the shift's one position change per cell; gpt2's and
//                  starcoder's keys hold the learned embedding of the position they were made
//                  at, which no rotation can move
//   attn_tanh_cap  not 0: the attention scores become cap * tanh(kq * 0.08838834764831845 / cap)
//                  before the soft-max (grok's fixed cap); the flash-attention path has no place
//                  for it, so such an architecture runs without flash attention
//   report         the block of lines the model report adds for the architecture
//   build          the graph builder; null while the family's builder is not written yet
//                  (building throws), llm_build_fatal where no graph can ever be built
constexpr llm_arch_traits ARCH_ROWS[] = {
    { LLM_ARCH_ORVIK,        "orvik",        ORVIK_ROPE_TYPE_NORM,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_orvik },
    { LLM_ARCH_FALCON,       "falcon",       ORVIK_ROPE_TYPE_NEOX,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_falcon },
    { LLM_ARCH_BAICHUAN,     "baichuan",     ORVIK_ROPE_TYPE_NORM,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_qwen2 },
    { LLM_ARCH_GROK,         "grok",         ORVIK_ROPE_TYPE_NEOX,  false, false, true,  true,  30.0f, LLM_REPORT_NONE,      llm_build_grok  },
    { LLM_ARCH_GPT2,         "gpt2",         ORVIK_ROPE_TYPE_NONE,  false, false, true,  false, 0.0f,  LLM_REPORT_NONE,      llm_build_gpt2  },
    { LLM_ARCH_GPTJ,         "gptj",         ORVIK_ROPE_TYPE_NONE,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_fatal },
    { LLM_ARCH_GPTNEOX,      "gptneox",      ORVIK_ROPE_TYPE_NEOX,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_gptneox },
    { LLM_ARCH_MPT,          "mpt",          ORVIK_ROPE_TYPE_NONE,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_gpt2  },
    { LLM_ARCH_STARCODER,    "starcoder",    ORVIK_ROPE_TYPE_NORM,  false, false, true,  false, 0.0f,  LLM_REPORT_NONE,      llm_build_gpt2  },
    { LLM_ARCH_REFACT,       "refact",       ORVIK_ROPE_TYPE_NONE,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_refact },
    { LLM_ARCH_BERT,         "bert",         ORVIK_ROPE_TYPE_NEOX,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_bert  },
    { LLM_ARCH_NOMIC_BERT,   "nomic-bert",   ORVIK_ROPE_TYPE_NEOX,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_bert  },
    { LLM_ARCH_JINA_BERT_V2, "jina-bert-v2", ORVIK_ROPE_TYPE_NONE,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_bert  },
    { LLM_ARCH_BLOOM,        "bloom",        ORVIK_ROPE_TYPE_NONE,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_gpt2  },
    { LLM_ARCH_STABLELM,     "stablelm",     ORVIK_ROPE_TYPE_NEOX,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_stablelm },
    { LLM_ARCH_QWEN,         "qwen",         ORVIK_ROPE_TYPE_NEOX,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_qwen2 },
    { LLM_ARCH_QWEN2,        "qwen2",        ORVIK_ROPE_TYPE_NEOX,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_qwen2 },
    { LLM_ARCH_QWEN2MOE,     "qwen2moe",     ORVIK_ROPE_TYPE_NEOX,  false, false, true,  true,  0.0f,  LLM_REPORT_QWEN2MOE,  llm_build_qwen2moe },
    { LLM_ARCH_QWEN2VL,      "qwen2vl",      ORVIK_ROPE_TYPE_MROPE, false, false, true,  false, 0.0f,  LLM_REPORT_NONE,      llm_build_qwen2 },
    { LLM_ARCH_PHI2,         "phi2",         ORVIK_ROPE_TYPE_NEOX,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_phi2  },
    { LLM_ARCH_PHI3,         "phi3",         ORVIK_ROPE_TYPE_NEOX,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_phi3  },
    { LLM_ARCH_PLAMO,        "plamo",        ORVIK_ROPE_TYPE_NORM,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_plamo },
    { LLM_ARCH_CODESHELL,    "codeshell",    ORVIK_ROPE_TYPE_NEOX,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_codeshell },
    { LLM_ARCH_ORION,        "orion",        ORVIK_ROPE_TYPE_NORM,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_orion },
    { LLM_ARCH_INTERNLM2,    "internlm2",    ORVIK_ROPE_TYPE_NORM,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_qwen2 },
    { LLM_ARCH_MINICPM,      "minicpm",      ORVIK_ROPE_TYPE_NORM,  false, false, true,  true,  0.0f,  LLM_REPORT_SCALES,    llm_build_orvik },
    { LLM_ARCH_MINICPM3,     "minicpm3",     ORVIK_ROPE_TYPE_NEOX,  false, false, true,  false, 0.0f,  LLM_REPORT_NONE,      llm_build_minicpm3 },
    { LLM_ARCH_GEMMA,        "gemma",        ORVIK_ROPE_TYPE_NEOX,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_gemma },
    { LLM_ARCH_GEMMA2,       "gemma2",       ORVIK_ROPE_TYPE_NEOX,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_gemma2 },
    { LLM_ARCH_STARCODER2,   "starcoder2",   ORVIK_ROPE_TYPE_NEOX,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_starcoder2 },
    { LLM_ARCH_MAMBA,        "mamba",        ORVIK_ROPE_TYPE_NONE,  true,  false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_mamba },
    { LLM_ARCH_XVERSE,       "xverse",       ORVIK_ROPE_TYPE_NORM,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_qwen2 },
    { LLM_ARCH_COMMAND_R,    "command-r",    ORVIK_ROPE_TYPE_NORM,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_command_r },
    { LLM_ARCH_DBRX,         "dbrx",         ORVIK_ROPE_TYPE_NEOX,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_dbrx  },
    { LLM_ARCH_OLMO,         "olmo",         ORVIK_ROPE_TYPE_NORM,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_olmo  },
    { LLM_ARCH_OLMO2,        "olmo2",        ORVIK_ROPE_TYPE_NEOX,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_olmo2 },
    { LLM_ARCH_OLMOE,        "olmoe",        ORVIK_ROPE_TYPE_NEOX,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_olmoe },
    { LLM_ARCH_OPENELM,      "openelm",      ORVIK_ROPE_TYPE_NEOX,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_openelm },
    { LLM_ARCH_ARCTIC,       "arctic",       ORVIK_ROPE_TYPE_NORM,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_arctic },
    { LLM_ARCH_DEEPSEEK,     "deepseek",     ORVIK_ROPE_TYPE_NORM,  false, false, true,  true,  0.0f,  LLM_REPORT_DEEPSEEK,  llm_build_deepseek },
    { LLM_ARCH_DEEPSEEK2,    "deepseek2",    ORVIK_ROPE_TYPE_NORM,  false, false, true,  false, 0.0f,  LLM_REPORT_DEEPSEEK2, llm_build_deepseek2 },
    { LLM_ARCH_CHATGLM,      "chatglm",      ORVIK_ROPE_TYPE_NORM,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_chatglm },
    { LLM_ARCH_BITNET,       "bitnet",       ORVIK_ROPE_TYPE_NEOX,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_bitnet },
    { LLM_ARCH_T5,           "t5",           ORVIK_ROPE_TYPE_NONE,  false, true,  true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_t5    },
    { LLM_ARCH_T5ENCODER,    "t5encoder",    ORVIK_ROPE_TYPE_NONE,  false, true,  false, true,  0.0f,  LLM_REPORT_NONE,      llm_build_t5encoder },
    { LLM_ARCH_JAIS,         "jais",         ORVIK_ROPE_TYPE_NONE,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_jais  },
    { LLM_ARCH_NEMOTRON,     "nemotron",     ORVIK_ROPE_TYPE_NEOX,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_nemotron },
    { LLM_ARCH_EXAONE,       "exaone",       ORVIK_ROPE_TYPE_NEOX,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_exaone },
    { LLM_ARCH_RWKV6,        "rwkv6",        ORVIK_ROPE_TYPE_NONE,  true,  false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_rwkv6 },
    { LLM_ARCH_GRANITE,      "granite",      ORVIK_ROPE_TYPE_NORM,  false, false, true,  true,  0.0f,  LLM_REPORT_SCALES,    llm_build_orvik },
    { LLM_ARCH_GRANITE_MOE,  "granitemoe",   ORVIK_ROPE_TYPE_NORM,  false, false, true,  true,  0.0f,  LLM_REPORT_SCALES,    llm_build_orvik },
    { LLM_ARCH_CHAMELEON,    "chameleon",    ORVIK_ROPE_TYPE_NORM,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_chameleon },
    { LLM_ARCH_UNKNOWN,      "(unknown)",    ORVIK_ROPE_TYPE_NONE,  false, false, true,  true,  0.0f,  LLM_REPORT_NONE,      llm_build_fatal },
};

// Proves at compile time that an enumerator can be used directly as an index into ARCH_ROWS. It
// can run in the compiler because ARCH_ROWS is constexpr, so a row must stay a constant
// expression: a column that needs run-time construction would break this check as well as the
// table. It tests two things, the place of each row and then the number of rows.
constexpr bool rows_in_enumerator_order() {
    for (size_t i = 0; i < sizeof(ARCH_ROWS) / sizeof(ARCH_ROWS[0]); ++i) {
        // Example: with the falcon and baichuan rows swapped, i = 1 meets the enumerator of value
        // 2 and the result is false. A repeated row is caught in the same way, because it pushes
        // every later row one place down and away from its own value.
        if (ARCH_ROWS[i].arch != (llm_arch) i) {
            return false;
        }
    }
    // The loop looks only at rows that exist, so a table cut short at the end would pass it; the
    // count closes that gap. With LLM_ARCH_UNKNOWN equal to 52 the table must have 53 rows. The
    // sum also relies on LLM_ARCH_UNKNOWN being the highest enumerator, so a new architecture goes
    // before it in the enumeration and its row goes before the "(unknown)" row.
    return sizeof(ARCH_ROWS) / sizeof(ARCH_ROWS[0]) == (size_t) LLM_ARCH_UNKNOWN + 1;
}

// llm_arch_traits_of indexes the rows without searching, so a misplaced row would silently give
// one architecture the rope type, flags and builder of another. This makes it a build error
// instead. It does not look at build_arch_kinds: an architecture that has a row here but no kind
// list there compiles, and fails only when a tensor name is built for it.
static_assert(rows_in_enumerator_order(), "one row per architecture, in enumerator order");

// Derives the enumerator-to-name map from ARCH_ROWS, so a name is written once and the two cannot
// drift apart. The values are pointers to string literals, which nobody owns or frees. The map
// also gets the "(unknown)" entry, so asking for the name of LLM_ARCH_UNKNOWN gives a printable
// text and does not throw.
std::map<llm_arch, const char *> build_arch_names() {
    std::map<llm_arch, const char *> names;
    for (const llm_arch_traits & row : ARCH_ROWS) {
        // emplace would skip an enumerator that is already present, but that cannot occur here,
        // because the assertion above has shown that each row carries a different value. The map
        // therefore has exactly as many entries as the table has rows.
        names.emplace(row.arch, row.name);
    }
    return names;
}

// ---- tensor-name patterns -----------------------------------------------------------
// A kind has one pattern in every architecture that names it; the first "%d" is
// the layer index, a second one the expert index.

const char * const TENSOR_PATTERNS[] = {
    /* LLM_TENSOR_TOKEN_EMBD              */ "token_embd",
    /* LLM_TENSOR_TOKEN_EMBD_NORM         */ "token_embd_norm",
    /* LLM_TENSOR_TOKEN_TYPES             */ "token_types",
    /* LLM_TENSOR_POS_EMBD                */ "position_embd",
    /* LLM_TENSOR_OUTPUT                  */ "output",
    /* LLM_TENSOR_OUTPUT_NORM             */ "output_norm",
    /* LLM_TENSOR_ROPE_FREQS              */ "rope_freqs",
    /* LLM_TENSOR_ROPE_FACTORS_LONG       */ "rope_factors_long",
    /* LLM_TENSOR_ROPE_FACTORS_SHORT      */ "rope_factors_short",
    /* LLM_TENSOR_ATTN_Q                  */ "blk.%d.attn_q",
    /* LLM_TENSOR_ATTN_K                  */ "blk.%d.attn_k",
    /* LLM_TENSOR_ATTN_V                  */ "blk.%d.attn_v",
    /* LLM_TENSOR_ATTN_QKV                */ "blk.%d.attn_qkv",
    /* LLM_TENSOR_ATTN_OUT                */ "blk.%d.attn_output",
    /* LLM_TENSOR_ATTN_NORM               */ "blk.%d.attn_norm",
    /* LLM_TENSOR_ATTN_NORM_2             */ "blk.%d.attn_norm_2",
    /* LLM_TENSOR_ATTN_OUT_NORM           */ "blk.%d.attn_output_norm",
    /* LLM_TENSOR_ATTN_POST_NORM          */ "blk.%d.post_attention_norm",
    /* LLM_TENSOR_ATTN_ROT_EMBD           */ "blk.%d.attn_rot_embd",
    /* LLM_TENSOR_FFN_GATE_INP            */ "blk.%d.ffn_gate_inp",
    /* LLM_TENSOR_FFN_GATE_INP_SHEXP      */ "blk.%d.ffn_gate_inp_shexp",
    /* LLM_TENSOR_FFN_NORM                */ "blk.%d.ffn_norm",
    /* LLM_TENSOR_FFN_POST_NORM           */ "blk.%d.post_ffw_norm",
    /* LLM_TENSOR_FFN_GATE                */ "blk.%d.ffn_gate",
    /* LLM_TENSOR_FFN_DOWN                */ "blk.%d.ffn_down",
    /* LLM_TENSOR_FFN_UP                  */ "blk.%d.ffn_up",
    /* LLM_TENSOR_FFN_ACT                 */ "blk.%d.ffn.act",
    /* LLM_TENSOR_FFN_DOWN_EXP            */ "blk.%d.ffn_down.%d",
    /* LLM_TENSOR_FFN_GATE_EXP            */ "blk.%d.ffn_gate.%d",
    /* LLM_TENSOR_FFN_UP_EXP              */ "blk.%d.ffn_up.%d",
    /* LLM_TENSOR_FFN_NORM_EXPS           */ "blk.%d.ffn_norm_exps",
    /* LLM_TENSOR_FFN_DOWN_EXPS           */ "blk.%d.ffn_down_exps",
    /* LLM_TENSOR_FFN_GATE_EXPS           */ "blk.%d.ffn_gate_exps",
    /* LLM_TENSOR_FFN_UP_EXPS             */ "blk.%d.ffn_up_exps",
    /* LLM_TENSOR_FFN_DOWN_SHEXP          */ "blk.%d.ffn_down_shexp",
    /* LLM_TENSOR_FFN_GATE_SHEXP          */ "blk.%d.ffn_gate_shexp",
    /* LLM_TENSOR_FFN_UP_SHEXP            */ "blk.%d.ffn_up_shexp",
    /* LLM_TENSOR_ATTN_Q_NORM             */ "blk.%d.attn_q_norm",
    /* LLM_TENSOR_ATTN_K_NORM             */ "blk.%d.attn_k_norm",
    /* LLM_TENSOR_LAYER_OUT_NORM          */ "blk.%d.layer_output_norm",
    /* LLM_TENSOR_SSM_IN                  */ "blk.%d.ssm_in",
    /* LLM_TENSOR_SSM_CONV1D              */ "blk.%d.ssm_conv1d",
    /* LLM_TENSOR_SSM_X                   */ "blk.%d.ssm_x",
    /* LLM_TENSOR_SSM_DT                  */ "blk.%d.ssm_dt",
    /* LLM_TENSOR_SSM_A                   */ "blk.%d.ssm_a",
    /* LLM_TENSOR_SSM_D                   */ "blk.%d.ssm_d",
    /* LLM_TENSOR_SSM_OUT                 */ "blk.%d.ssm_out",
    /* LLM_TENSOR_TIME_MIX_W1             */ "blk.%d.time_mix_w1",
    /* LLM_TENSOR_TIME_MIX_W2             */ "blk.%d.time_mix_w2",
    /* LLM_TENSOR_TIME_MIX_LERP_X         */ "blk.%d.time_mix_lerp_x",
    /* LLM_TENSOR_TIME_MIX_LERP_W         */ "blk.%d.time_mix_lerp_w",
    /* LLM_TENSOR_TIME_MIX_LERP_K         */ "blk.%d.time_mix_lerp_k",
    /* LLM_TENSOR_TIME_MIX_LERP_V         */ "blk.%d.time_mix_lerp_v",
    /* LLM_TENSOR_TIME_MIX_LERP_R         */ "blk.%d.time_mix_lerp_r",
    /* LLM_TENSOR_TIME_MIX_LERP_G         */ "blk.%d.time_mix_lerp_g",
    /* LLM_TENSOR_TIME_MIX_FIRST          */ "blk.%d.time_mix_first",
    /* LLM_TENSOR_TIME_MIX_DECAY          */ "blk.%d.time_mix_decay",
    /* LLM_TENSOR_TIME_MIX_DECAY_W1       */ "blk.%d.time_mix_decay_w1",
    /* LLM_TENSOR_TIME_MIX_DECAY_W2       */ "blk.%d.time_mix_decay_w2",
    /* LLM_TENSOR_TIME_MIX_KEY            */ "blk.%d.time_mix_key",
    /* LLM_TENSOR_TIME_MIX_VALUE          */ "blk.%d.time_mix_value",
    /* LLM_TENSOR_TIME_MIX_RECEPTANCE     */ "blk.%d.time_mix_receptance",
    /* LLM_TENSOR_TIME_MIX_GATE           */ "blk.%d.time_mix_gate",
    /* LLM_TENSOR_TIME_MIX_LN             */ "blk.%d.time_mix_ln",
    /* LLM_TENSOR_TIME_MIX_OUTPUT         */ "blk.%d.time_mix_output",
    /* LLM_TENSOR_CHANNEL_MIX_LERP_K      */ "blk.%d.channel_mix_lerp_k",
    /* LLM_TENSOR_CHANNEL_MIX_LERP_R      */ "blk.%d.channel_mix_lerp_r",
    /* LLM_TENSOR_CHANNEL_MIX_KEY         */ "blk.%d.channel_mix_key",
    /* LLM_TENSOR_CHANNEL_MIX_RECEPTANCE  */ "blk.%d.channel_mix_receptance",
    /* LLM_TENSOR_CHANNEL_MIX_VALUE       */ "blk.%d.channel_mix_value",
    /* LLM_TENSOR_ATTN_Q_A                */ "blk.%d.attn_q_a",
    /* LLM_TENSOR_ATTN_Q_B                */ "blk.%d.attn_q_b",
    /* LLM_TENSOR_ATTN_KV_A_MQA           */ "blk.%d.attn_kv_a_mqa",
    /* LLM_TENSOR_ATTN_KV_B               */ "blk.%d.attn_kv_b",
    /* LLM_TENSOR_ATTN_Q_A_NORM           */ "blk.%d.attn_q_a_norm",
    /* LLM_TENSOR_ATTN_KV_A_NORM          */ "blk.%d.attn_kv_a_norm",
    /* LLM_TENSOR_ATTN_SUB_NORM           */ "blk.%d.attn_sub_norm",
    /* LLM_TENSOR_FFN_SUB_NORM            */ "blk.%d.ffn_sub_norm",
    /* LLM_TENSOR_DEC_ATTN_NORM           */ "dec.blk.%d.attn_norm",
    /* LLM_TENSOR_DEC_ATTN_Q              */ "dec.blk.%d.attn_q",
    /* LLM_TENSOR_DEC_ATTN_K              */ "dec.blk.%d.attn_k",
    /* LLM_TENSOR_DEC_ATTN_V              */ "dec.blk.%d.attn_v",
    /* LLM_TENSOR_DEC_ATTN_OUT            */ "dec.blk.%d.attn_o",
    /* LLM_TENSOR_DEC_ATTN_REL_B          */ "dec.blk.%d.attn_rel_b",
    /* LLM_TENSOR_DEC_CROSS_ATTN_NORM     */ "dec.blk.%d.cross_attn_norm",
    /* LLM_TENSOR_DEC_CROSS_ATTN_Q        */ "dec.blk.%d.cross_attn_q",
    /* LLM_TENSOR_DEC_CROSS_ATTN_K        */ "dec.blk.%d.cross_attn_k",
    /* LLM_TENSOR_DEC_CROSS_ATTN_V        */ "dec.blk.%d.cross_attn_v",
    /* LLM_TENSOR_DEC_CROSS_ATTN_OUT      */ "dec.blk.%d.cross_attn_o",
    /* LLM_TENSOR_DEC_CROSS_ATTN_REL_B    */ "dec.blk.%d.cross_attn_rel_b",
    /* LLM_TENSOR_DEC_FFN_NORM            */ "dec.blk.%d.ffn_norm",
    /* LLM_TENSOR_DEC_FFN_GATE            */ "dec.blk.%d.ffn_gate",
    /* LLM_TENSOR_DEC_FFN_DOWN            */ "dec.blk.%d.ffn_down",
    /* LLM_TENSOR_DEC_FFN_UP              */ "dec.blk.%d.ffn_up",
    /* LLM_TENSOR_DEC_OUTPUT_NORM         */ "dec.output_norm",
    /* LLM_TENSOR_ENC_ATTN_NORM           */ "enc.blk.%d.attn_norm",
    /* LLM_TENSOR_ENC_ATTN_Q              */ "enc.blk.%d.attn_q",
    /* LLM_TENSOR_ENC_ATTN_K              */ "enc.blk.%d.attn_k",
    /* LLM_TENSOR_ENC_ATTN_V              */ "enc.blk.%d.attn_v",
    /* LLM_TENSOR_ENC_ATTN_OUT            */ "enc.blk.%d.attn_o",
    /* LLM_TENSOR_ENC_ATTN_REL_B          */ "enc.blk.%d.attn_rel_b",
    /* LLM_TENSOR_ENC_FFN_NORM            */ "enc.blk.%d.ffn_norm",
    /* LLM_TENSOR_ENC_FFN_GATE            */ "enc.blk.%d.ffn_gate",
    /* LLM_TENSOR_ENC_FFN_DOWN            */ "enc.blk.%d.ffn_down",
    /* LLM_TENSOR_ENC_FFN_UP              */ "enc.blk.%d.ffn_up",
    /* LLM_TENSOR_ENC_OUTPUT_NORM         */ "enc.output_norm",
    /* LLM_TENSOR_CLS                     */ "cls",
    /* LLM_TENSOR_CLS_OUT                 */ "cls.output",
};

// Only the number of patterns is checked, not their places. The array is indexed by enumerator, so
// swapping two strings compiles and then gives both kinds the wrong name; the enumerator written
// beside each string is the guide when editing. The sum takes LLM_TENSOR_CLS_OUT as the last kind,
// so a new enumerator goes before it and its pattern goes at the matching place. A pattern left
// out shortens the array from 108 entries and stops the build here.
static_assert(sizeof(TENSOR_PATTERNS) / sizeof(TENSOR_PATTERNS[0]) == LLM_TENSOR_CLS_OUT + 1,
              "one pattern per tensor kind");

// ---- which kinds each architecture names ------------------------------------------------

using kind_list = std::vector<llm_tensor>;

// The twelve kinds of a plain decoder-only transformer, shared by most architectures.
const kind_list BASE_KINDS = {
    LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT,   LLM_TENSOR_ATTN_NORM,
    LLM_TENSOR_ATTN_Q,     LLM_TENSOR_ATTN_K,      LLM_TENSOR_ATTN_V,   LLM_TENSOR_ATTN_OUT,
    LLM_TENSOR_FFN_NORM,   LLM_TENSOR_FFN_GATE,    LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP,
};

// The base kinds without `removed`, then `added`.
kind_list base_with(std::initializer_list<llm_tensor> removed, std::initializer_list<llm_tensor> added) {
    // The set only serves membership tests. A kind in `removed` that is not a base kind is never
    // looked up and so has no effect and raises no error, which means a mistyped removal shows up
    // only as a kind that is still named.
    const std::set<llm_tensor> drop(removed);
    kind_list kinds;
    // Walks the base list and not the set, so the kinds that stay keep their base order.
    // BASE_KINDS is a vector filled at run time during static initialisation, so this function
    // gives the right answer only when it is called after that definition has been initialised.
    // The call that fills LLM_TENSOR_NAMES meets this, as it stands further down in the same file.
    for (llm_tensor t : BASE_KINDS) {
        if (drop.count(t) == 0) {
            kinds.push_back(t);
        }
    }
    // The additions are not compared with what is already there, so a kind given twice is stored
    // twice; build_tensor_names later collapses such repeats. Example: phi2 removes two kinds and
    // adds one, so its list has 12 - 2 + 1 = 11 entries, while gemma removes one and adds none and
    // also ends with 11.
    kinds.insert(kinds.end(), added);
    return kinds;
}

// Lists every kind from `first` to `last`, both included, by counting through the enumerator
// values. The caller therefore depends on the order of the enumeration: a kind inserted between
// the two ends joins the range, and with it each architecture built from that range, without any
// edit here. Example: LLM_TENSOR_CHANNEL_MIX_LERP_K to LLM_TENSOR_CHANNEL_MIX_VALUE gives five
// kinds, the two lerp weights, then key, receptance and value.
kind_list kind_range(llm_tensor first, llm_tensor last) {
    kind_list kinds;
    // The counter is an int because an unscoped enumeration has no increment operator; each value
    // is cast back when it is stored. If `last` comes before `first` the body never runs and the
    // list is empty. The range must have no gaps in its values, or the cast would produce numbers
    // that belong to no kind.
    for (int t = first; t <= last; ++t) {
        kinds.push_back((llm_tensor) t);
    }
    return kinds;
}

// Joins two lists into a new one. The first is taken by value, so the append works on a private
// copy and a named list passed by the caller stays as it was; a temporary, such as the result of a
// nested concat, is moved in without being copied. Neither order nor repeats matter to the only
// consumer, build_tensor_names.
kind_list concat(kind_list a, const kind_list & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Kind lists of the recurring expert layouts.
#define SPLIT_EXPERTS  LLM_TENSOR_FFN_GATE_EXP, LLM_TENSOR_FFN_DOWN_EXP, LLM_TENSOR_FFN_UP_EXP
// These lists are macros because they are spliced into the middle of a braced initialiser, where a
// vector of kinds could not be expanded. A merged kind has one tensor per layer and no expert
// index: its pattern is "blk.%d.ffn_down_exps", against "blk.%d.ffn_down.%d" for the split form.
// An architecture may name both forms, as orvik and grok do, and then either name can be built for
// it.
#define MERGED_EXPERTS LLM_TENSOR_FFN_GATE_EXPS, LLM_TENSOR_FFN_DOWN_EXPS, LLM_TENSOR_FFN_UP_EXPS
// Besides the gate, down and up weights this includes the shared expert's own gate-input kind,
// which is different from LLM_TENSOR_FFN_GATE_INP. An architecture that uses this list still has
// to name that other kind itself, as qwen2moe, deepseek and deepseek2 do.
#define SHARED_EXPERT  LLM_TENSOR_FFN_GATE_INP_SHEXP, LLM_TENSOR_FFN_GATE_SHEXP, LLM_TENSOR_FFN_DOWN_SHEXP, LLM_TENSOR_FFN_UP_SHEXP
// Six kinds that stand in for the plain K and V weights: the two architectures that use the list,
// minicpm3 and deepseek2, also remove LLM_TENSOR_ATTN_K and LLM_TENSOR_ATTN_V. LLM_TENSOR_ATTN_Q
// is not removed, so it can still be named for both. The backslash has to remain the last
// character of its line, or the macro ends there and the rest becomes stray code.
#define LATENT_ATTN    LLM_TENSOR_ATTN_Q_A_NORM, LLM_TENSOR_ATTN_KV_A_NORM, LLM_TENSOR_ATTN_Q_A, LLM_TENSOR_ATTN_Q_B, \
                       LLM_TENSOR_ATTN_KV_A_MQA, LLM_TENSOR_ATTN_KV_B

// Says for each architecture which kinds it has a name for; the names themselves come from
// TENSOR_PATTERNS. A listed kind is one whose name can be built, and alternatives may stand side
// by side: phi3 adds the fused QKV weight and keeps the separate Q, K and V. Every enumerator
// needs an entry, LLM_ARCH_UNKNOWN included. Without one, LLM_TN_IMPL::str throws for that
// architecture, while a kind missing from an existing entry gives the "__missing__" text.
std::map<llm_arch, kind_list> build_arch_kinds() {
    // Seventeen kinds: self-attention, cross-attention, feed-forward and the decoder's output
    // norm. Taking them as a range spares listing them, but ties t5 to these kinds staying next to
    // each other in the enumeration.
    const kind_list dec = kind_range(LLM_TENSOR_DEC_ATTN_NORM, LLM_TENSOR_DEC_OUTPUT_NORM);
    // Eleven kinds, as the encoder has no cross-attention. The list is shared by two entries: t5
    // gets 2 + 17 + 11 = 30 kinds from both ranges, and t5encoder gets 2 + 11 = 13 from this one
    // alone.
    const kind_list enc = kind_range(LLM_TENSOR_ENC_ATTN_NORM, LLM_TENSOR_ENC_OUTPUT_NORM);

    // The lists may be written in any order, since each becomes a map keyed by kind. Of two
    // entries for the same architecture the map would keep one and drop the other without an
    // error, so an existing entry has to be extended, not added again. Example of the arithmetic:
    // grok removes the three plain feed-forward kinds from the twelve and adds eleven, five single
    // ones and both expert layouts of three, which makes 20.
    return {
        { LLM_ARCH_ORVIK, base_with({}, { LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ATTN_ROT_EMBD, LLM_TENSOR_FFN_GATE_INP,
                                          SPLIT_EXPERTS, MERGED_EXPERTS }) },
        { LLM_ARCH_FALCON, { LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ATTN_NORM,
                             LLM_TENSOR_ATTN_NORM_2, LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_FFN_DOWN,
                             LLM_TENSOR_FFN_UP } },
        { LLM_ARCH_BAICHUAN, base_with({}, { LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ATTN_ROT_EMBD }) },
        { LLM_ARCH_GROK, base_with({ LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP },
                                   { LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ATTN_ROT_EMBD, LLM_TENSOR_FFN_GATE_INP,
                                     SPLIT_EXPERTS, MERGED_EXPERTS, LLM_TENSOR_LAYER_OUT_NORM,
                                     LLM_TENSOR_ATTN_OUT_NORM }) },
        { LLM_ARCH_GPT2, { LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_POS_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT,
                           LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_FFN_NORM,
                           LLM_TENSOR_FFN_UP, LLM_TENSOR_FFN_DOWN } },
        { LLM_ARCH_GPTJ, { LLM_TENSOR_TOKEN_EMBD } },
        { LLM_ARCH_GPTNEOX, { LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ATTN_NORM,
                              LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_DOWN,
                              LLM_TENSOR_FFN_UP } },
        { LLM_ARCH_MPT, { LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ATTN_NORM,
                          LLM_TENSOR_FFN_NORM, LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_FFN_DOWN,
                          LLM_TENSOR_FFN_UP, LLM_TENSOR_FFN_ACT, LLM_TENSOR_POS_EMBD, LLM_TENSOR_ATTN_Q_NORM,
                          LLM_TENSOR_ATTN_K_NORM } },
        { LLM_ARCH_STARCODER, { LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_POS_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT,
                                LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_FFN_NORM,
                                LLM_TENSOR_FFN_UP, LLM_TENSOR_FFN_DOWN } },
        { LLM_ARCH_REFACT, BASE_KINDS },
        { LLM_ARCH_BERT, { LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_TOKEN_EMBD_NORM, LLM_TENSOR_TOKEN_TYPES,
                           LLM_TENSOR_POS_EMBD, LLM_TENSOR_ATTN_OUT_NORM, LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K,
                           LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_LAYER_OUT_NORM, LLM_TENSOR_FFN_DOWN,
                           LLM_TENSOR_FFN_UP, LLM_TENSOR_CLS, LLM_TENSOR_CLS_OUT } },
        { LLM_ARCH_NOMIC_BERT, { LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_TOKEN_EMBD_NORM, LLM_TENSOR_TOKEN_TYPES,
                                 LLM_TENSOR_ATTN_OUT_NORM, LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT,
                                 LLM_TENSOR_LAYER_OUT_NORM, LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN,
                                 LLM_TENSOR_FFN_UP } },
        { LLM_ARCH_JINA_BERT_V2, { LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_TOKEN_EMBD_NORM, LLM_TENSOR_TOKEN_TYPES,
                                   LLM_TENSOR_ATTN_NORM_2, LLM_TENSOR_ATTN_OUT_NORM, LLM_TENSOR_ATTN_Q,
                                   LLM_TENSOR_ATTN_Q_NORM, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_K_NORM,
                                   LLM_TENSOR_ATTN_V, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_LAYER_OUT_NORM,
                                   LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_UP, LLM_TENSOR_CLS } },
        { LLM_ARCH_BLOOM, { LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_TOKEN_EMBD_NORM, LLM_TENSOR_OUTPUT_NORM,
                            LLM_TENSOR_OUTPUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT,
                            LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_UP, LLM_TENSOR_FFN_DOWN } },
        { LLM_ARCH_STABLELM, base_with({}, { LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ATTN_Q_NORM, LLM_TENSOR_ATTN_K_NORM }) },
        { LLM_ARCH_QWEN, base_with({ LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V },
                                   { LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ATTN_QKV }) },
        { LLM_ARCH_QWEN2, BASE_KINDS },
        { LLM_ARCH_QWEN2MOE, base_with({ LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP },
                                       { LLM_TENSOR_FFN_GATE_INP, MERGED_EXPERTS, SHARED_EXPERT }) },
        { LLM_ARCH_QWEN2VL, BASE_KINDS },
        { LLM_ARCH_PHI2, base_with({ LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE }, { LLM_TENSOR_ATTN_QKV }) },
        { LLM_ARCH_PHI3, base_with({ LLM_TENSOR_FFN_GATE }, { LLM_TENSOR_ROPE_FACTORS_LONG,
                                                             LLM_TENSOR_ROPE_FACTORS_SHORT, LLM_TENSOR_ATTN_QKV }) },
        { LLM_ARCH_PLAMO, base_with({ LLM_TENSOR_FFN_NORM }, { LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ATTN_ROT_EMBD }) },
        { LLM_ARCH_CODESHELL, base_with({}, { LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_ROT_EMBD }) },
        { LLM_ARCH_ORION, base_with({}, { LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ATTN_ROT_EMBD }) },
        { LLM_ARCH_INTERNLM2, BASE_KINDS },
        { LLM_ARCH_MINICPM, base_with({}, { LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ROPE_FACTORS_LONG,
                                            LLM_TENSOR_ROPE_FACTORS_SHORT, LLM_TENSOR_ATTN_ROT_EMBD,
                                            LLM_TENSOR_FFN_GATE_INP, SPLIT_EXPERTS }) },
        { LLM_ARCH_MINICPM3, base_with({ LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V },
                                       { LLM_TENSOR_ROPE_FACTORS_LONG, LLM_TENSOR_ROPE_FACTORS_SHORT, LATENT_ATTN }) },
        { LLM_ARCH_GEMMA, base_with({ LLM_TENSOR_OUTPUT }, {}) },
        { LLM_ARCH_GEMMA2, base_with({ LLM_TENSOR_OUTPUT }, { LLM_TENSOR_ATTN_POST_NORM, LLM_TENSOR_FFN_POST_NORM }) },
        { LLM_ARCH_STARCODER2, base_with({ LLM_TENSOR_FFN_GATE }, { LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ATTN_ROT_EMBD }) },
        { LLM_ARCH_MAMBA, { LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ATTN_NORM,
                            LLM_TENSOR_SSM_IN, LLM_TENSOR_SSM_CONV1D, LLM_TENSOR_SSM_X, LLM_TENSOR_SSM_DT,
                            LLM_TENSOR_SSM_A, LLM_TENSOR_SSM_D, LLM_TENSOR_SSM_OUT } },
        { LLM_ARCH_XVERSE, base_with({}, { LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ATTN_ROT_EMBD }) },
        { LLM_ARCH_COMMAND_R, base_with({ LLM_TENSOR_OUTPUT, LLM_TENSOR_FFN_NORM },
                                        { LLM_TENSOR_ATTN_Q_NORM, LLM_TENSOR_ATTN_K_NORM }) },
        { LLM_ARCH_DBRX, { LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT, LLM_TENSOR_ATTN_QKV,
                           LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_ATTN_OUT_NORM,
                           LLM_TENSOR_FFN_GATE_INP, MERGED_EXPERTS } },
        { LLM_ARCH_OLMO, base_with({ LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_FFN_NORM }, {}) },
        { LLM_ARCH_OLMO2, base_with({ LLM_TENSOR_ATTN_NORM, LLM_TENSOR_FFN_NORM },
                                    { LLM_TENSOR_ATTN_POST_NORM, LLM_TENSOR_ATTN_Q_NORM, LLM_TENSOR_ATTN_K_NORM,
                                      LLM_TENSOR_FFN_POST_NORM }) },
        { LLM_ARCH_OLMOE, base_with({ LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP },
                                    { LLM_TENSOR_ATTN_Q_NORM, LLM_TENSOR_ATTN_K_NORM, LLM_TENSOR_FFN_GATE_INP,
                                      MERGED_EXPERTS }) },
        { LLM_ARCH_OPENELM, { LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_NORM,
                              LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_Q_NORM, LLM_TENSOR_ATTN_K_NORM,
                              LLM_TENSOR_ATTN_OUT, LLM_TENSOR_FFN_NORM, LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN,
                              LLM_TENSOR_FFN_UP } },
        { LLM_ARCH_ARCTIC, base_with({}, { LLM_TENSOR_FFN_GATE_INP, LLM_TENSOR_FFN_NORM_EXPS, MERGED_EXPERTS }) },
        { LLM_ARCH_DEEPSEEK, base_with({}, { LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ATTN_ROT_EMBD, LLM_TENSOR_FFN_GATE_INP,
                                             MERGED_EXPERTS, SHARED_EXPERT }) },
        { LLM_ARCH_DEEPSEEK2, base_with({ LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V },
                                        { LATENT_ATTN, LLM_TENSOR_FFN_GATE_INP, MERGED_EXPERTS, SHARED_EXPERT }) },
        { LLM_ARCH_CHATGLM, { LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_OUTPUT,
                              LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_QKV, LLM_TENSOR_ATTN_OUT, LLM_TENSOR_FFN_NORM,
                              LLM_TENSOR_FFN_UP, LLM_TENSOR_FFN_DOWN } },
        { LLM_ARCH_BITNET, base_with({ LLM_TENSOR_OUTPUT }, { LLM_TENSOR_ATTN_SUB_NORM, LLM_TENSOR_FFN_SUB_NORM }) },
        { LLM_ARCH_T5, concat(concat({ LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT }, dec), enc) },
        { LLM_ARCH_T5ENCODER, concat({ LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_OUTPUT }, enc) },
        { LLM_ARCH_JAIS, base_with({ LLM_TENSOR_ATTN_Q, LLM_TENSOR_ATTN_K, LLM_TENSOR_ATTN_V }, { LLM_TENSOR_ATTN_QKV }) },
        { LLM_ARCH_NEMOTRON, base_with({ LLM_TENSOR_FFN_GATE }, { LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ATTN_ROT_EMBD }) },
        { LLM_ARCH_EXAONE, base_with({}, { LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ATTN_ROT_EMBD }) },
        { LLM_ARCH_RWKV6, concat(concat({ LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_TOKEN_EMBD_NORM, LLM_TENSOR_OUTPUT_NORM,
                                          LLM_TENSOR_OUTPUT, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_NORM_2 },
                                        kind_range(LLM_TENSOR_TIME_MIX_W1, LLM_TENSOR_TIME_MIX_OUTPUT)),
                                 kind_range(LLM_TENSOR_CHANNEL_MIX_LERP_K, LLM_TENSOR_CHANNEL_MIX_VALUE)) },
        { LLM_ARCH_GRANITE, BASE_KINDS },
        { LLM_ARCH_GRANITE_MOE, base_with({ LLM_TENSOR_FFN_GATE, LLM_TENSOR_FFN_DOWN, LLM_TENSOR_FFN_UP },
                                          { LLM_TENSOR_FFN_GATE_INP, MERGED_EXPERTS }) },
        { LLM_ARCH_CHAMELEON, base_with({}, { LLM_TENSOR_ATTN_Q_NORM, LLM_TENSOR_ATTN_K_NORM }) },
        { LLM_ARCH_UNKNOWN, { LLM_TENSOR_TOKEN_EMBD } },
    };
}

#undef SPLIT_EXPERTS
#undef MERGED_EXPERTS
#undef SHARED_EXPERT
#undef LATENT_ATTN

// Joins the two sources of a tensor name: which kinds an architecture has, from build_arch_kinds,
// and how a kind is spelled, from TENSOR_PATTERNS. The result is a two-level map, first by
// architecture and then by kind. Architectures that share a kind hold the same pointer to the same
// literal, so changing one pattern renames that tensor in each of them.
std::map<llm_arch, std::map<llm_tensor, const char *>> build_tensor_names() {
    std::map<llm_arch, std::map<llm_tensor, const char *>> names;
    // The map returned by the call is a temporary, but the range-for binds it to a reference and
    // so keeps it alive until the loop ends. The call is made once, not once per round.
    for (const auto & entry : build_arch_kinds()) {
        // operator[] creates the inner map on first use, so an architecture whose kind list is
        // empty would still get an entry. That keeps the two failures of LLM_TN_IMPL::str apart:
        // an architecture with no entry throws, one without the kind answers "__missing__". The
        // reference stays valid while more architectures are added, because std::map does not move
        // its elements.
        auto & inner = names[entry.first];
        for (llm_tensor t : entry.second) {
            // The enumerator is the index into the pattern array, with no bounds test at run time;
            // the assertion on the array's length is what keeps every kind up to
            // LLM_TENSOR_CLS_OUT inside it. A kind that its list holds twice is emplaced twice,
            // and the second attempt changes nothing.
            inner.emplace(t, TENSOR_PATTERNS[t]);
        }
    }
    return names;
}

// ---- tensor info rows -------------------------------------------------------------------
// Some kinds are listed twice (with the same values) as they were added for
// new architectures; the map keeps the first row of each kind. The split
// per-expert kinds and the rotary-embedding cache have no row: such weights
// are never placed by kind.

#define ROW(t, layer, op) { LLM_TENSOR_##t, { LLM_TENSOR_LAYER_##layer, VEXO_OP_##op } }

// Gives each kind the part of the model it belongs to and the operator its weight is used with.
// ROW(ATTN_Q, REPEATING, MUL_MAT) expands to LLM_TENSOR_ATTN_Q with LLM_TENSOR_LAYER_REPEATING and
// VEXO_OP_MUL_MAT. The layer class is stated, not derived from the name: the rope factors count as
// repeating although their patterns have no layer index. Rows are per kind and hold for all
// architectures. Of the 108 kinds 104 have a row, and adding one means raising the total asserted
// below from 121.
const llm_tensor_info_row TENSOR_INFO_ROWS[] = {
    ROW(TOKEN_EMBD,                 INPUT,     GET_ROWS),
    ROW(POS_EMBD,                   INPUT,     GET_ROWS),
    ROW(TOKEN_EMBD_NORM,            INPUT,     GET_ROWS),
    ROW(TOKEN_TYPES,                INPUT,     GET_ROWS),
    ROW(OUTPUT,                     OUTPUT,    MUL_MAT),
    ROW(CLS,                        OUTPUT,    MUL_MAT),
    ROW(CLS_OUT,                    OUTPUT,    MUL_MAT),
    ROW(OUTPUT_NORM,                OUTPUT,    MUL),
    ROW(DEC_OUTPUT_NORM,            OUTPUT,    MUL),
    ROW(ENC_OUTPUT_NORM,            OUTPUT,    MUL),
    ROW(ROPE_FREQS,                 REPEATING, ROPE),
    ROW(ROPE_FACTORS_LONG,          REPEATING, ROPE),
    ROW(ROPE_FACTORS_SHORT,         REPEATING, ROPE),
    ROW(ATTN_Q,                     REPEATING, MUL_MAT),
    ROW(ATTN_K,                     REPEATING, MUL_MAT),
    ROW(ATTN_V,                     REPEATING, MUL_MAT),
    ROW(ATTN_QKV,                   REPEATING, MUL_MAT),
    ROW(ATTN_OUT,                   REPEATING, MUL_MAT),
    ROW(FFN_GATE,                   REPEATING, MUL_MAT),
    ROW(FFN_DOWN,                   REPEATING, MUL_MAT),
    ROW(FFN_UP,                     REPEATING, MUL_MAT),
    ROW(FFN_DOWN_SHEXP,             REPEATING, MUL_MAT),
    ROW(FFN_GATE_SHEXP,             REPEATING, MUL_MAT),
    ROW(FFN_UP_SHEXP,               REPEATING, MUL_MAT),
    ROW(ATTN_Q_A,                   REPEATING, MUL_MAT),
    ROW(ATTN_Q_B,                   REPEATING, MUL_MAT),
    ROW(ATTN_KV_A_MQA,              REPEATING, MUL_MAT),
    ROW(ATTN_KV_B,                  REPEATING, MUL_MAT),
    ROW(DEC_ATTN_Q,                 REPEATING, MUL_MAT),
    ROW(DEC_ATTN_K,                 REPEATING, MUL_MAT),
    // repeats of the rows above, kept as the list grew; the first row of a kind wins
    ROW(ATTN_Q,                     REPEATING, MUL_MAT),
    ROW(ATTN_K,                     REPEATING, MUL_MAT),
    ROW(ATTN_V,                     REPEATING, MUL_MAT),
    ROW(ATTN_QKV,                   REPEATING, MUL_MAT),
    ROW(ATTN_OUT,                   REPEATING, MUL_MAT),
    ROW(FFN_GATE,                   REPEATING, MUL_MAT),
    ROW(FFN_DOWN,                   REPEATING, MUL_MAT),
    ROW(FFN_UP,                     REPEATING, MUL_MAT),
    ROW(FFN_DOWN_SHEXP,             REPEATING, MUL_MAT),
    ROW(FFN_GATE_SHEXP,             REPEATING, MUL_MAT),
    ROW(FFN_UP_SHEXP,               REPEATING, MUL_MAT),
    ROW(ATTN_Q_A,                   REPEATING, MUL_MAT),
    ROW(ATTN_Q_B,                   REPEATING, MUL_MAT),
    ROW(ATTN_KV_A_MQA,              REPEATING, MUL_MAT),
    ROW(ATTN_KV_B,                  REPEATING, MUL_MAT),
    ROW(DEC_ATTN_Q,                 REPEATING, MUL_MAT),
    ROW(DEC_ATTN_K,                 REPEATING, MUL_MAT),
    ROW(DEC_ATTN_V,                 REPEATING, MUL_MAT),
    ROW(DEC_ATTN_OUT,               REPEATING, MUL_MAT),
    ROW(DEC_CROSS_ATTN_Q,           REPEATING, MUL_MAT),
    ROW(DEC_CROSS_ATTN_K,           REPEATING, MUL_MAT),
    ROW(DEC_CROSS_ATTN_V,           REPEATING, MUL_MAT),
    ROW(DEC_CROSS_ATTN_OUT,         REPEATING, MUL_MAT),
    ROW(DEC_FFN_GATE,               REPEATING, MUL_MAT),
    ROW(DEC_FFN_DOWN,               REPEATING, MUL_MAT),
    ROW(DEC_FFN_UP,                 REPEATING, MUL_MAT),
    ROW(ENC_ATTN_Q,                 REPEATING, MUL_MAT),
    ROW(ENC_ATTN_K,                 REPEATING, MUL_MAT),
    ROW(ENC_ATTN_V,                 REPEATING, MUL_MAT),
    ROW(ENC_ATTN_OUT,               REPEATING, MUL_MAT),
    ROW(ENC_FFN_GATE,               REPEATING, MUL_MAT),
    ROW(ENC_FFN_DOWN,               REPEATING, MUL_MAT),
    ROW(ENC_FFN_UP,                 REPEATING, MUL_MAT),
    ROW(FFN_GATE_INP_SHEXP,         REPEATING, MUL_MAT),
    ROW(FFN_GATE_INP,               REPEATING, MUL_MAT),
    ROW(SSM_IN,                     REPEATING, MUL_MAT),
    ROW(SSM_X,                      REPEATING, MUL_MAT),
    ROW(SSM_DT,                     REPEATING, MUL_MAT),
    ROW(SSM_OUT,                    REPEATING, MUL_MAT),
    ROW(TIME_MIX_W1,                REPEATING, MUL_MAT),
    ROW(TIME_MIX_W2,                REPEATING, MUL_MAT),
    ROW(TIME_MIX_DECAY_W1,          REPEATING, MUL_MAT),
    ROW(TIME_MIX_DECAY_W2,          REPEATING, MUL_MAT),
    ROW(TIME_MIX_KEY,               REPEATING, MUL_MAT),
    ROW(TIME_MIX_VALUE,             REPEATING, MUL_MAT),
    ROW(TIME_MIX_RECEPTANCE,        REPEATING, MUL_MAT),
    ROW(TIME_MIX_GATE,              REPEATING, MUL_MAT),
    ROW(TIME_MIX_OUTPUT,            REPEATING, MUL_MAT),
    ROW(CHANNEL_MIX_KEY,            REPEATING, MUL_MAT),
    ROW(CHANNEL_MIX_RECEPTANCE,     REPEATING, MUL_MAT),
    ROW(CHANNEL_MIX_VALUE,          REPEATING, MUL_MAT),
    ROW(FFN_ACT,                    REPEATING, DIV),
    ROW(SSM_CONV1D,                 REPEATING, SSM_CONV),
    ROW(SSM_A,                      REPEATING, SSM_SCAN),
    ROW(SSM_D,                      REPEATING, MUL),
    ROW(TIME_MIX_LERP_X,            REPEATING, MUL),
    ROW(TIME_MIX_LN,                REPEATING, MUL),
    ROW(CHANNEL_MIX_LERP_K,         REPEATING, MUL),
    ROW(CHANNEL_MIX_LERP_R,         REPEATING, MUL),
    ROW(TIME_MIX_LERP_W,            REPEATING, ADD),
    ROW(TIME_MIX_LERP_K,            REPEATING, ADD),
    ROW(TIME_MIX_LERP_V,            REPEATING, ADD),
    ROW(TIME_MIX_LERP_R,            REPEATING, ADD),
    ROW(TIME_MIX_LERP_G,            REPEATING, ADD),
    ROW(TIME_MIX_DECAY,             REPEATING, ADD),
    ROW(TIME_MIX_FIRST,             REPEATING, RWKV_WKV6),
    ROW(ATTN_NORM,                  REPEATING, MUL),
    ROW(ATTN_NORM_2,                REPEATING, MUL),
    ROW(ATTN_OUT_NORM,              REPEATING, MUL),
    ROW(ATTN_POST_NORM,             REPEATING, MUL),
    ROW(FFN_NORM,                   REPEATING, MUL),
    ROW(FFN_POST_NORM,              REPEATING, MUL),
    ROW(FFN_NORM_EXPS,              REPEATING, MUL),
    ROW(ATTN_Q_NORM,                REPEATING, MUL),
    ROW(ATTN_K_NORM,                REPEATING, MUL),
    ROW(LAYER_OUT_NORM,             REPEATING, MUL),
    ROW(ATTN_Q_A_NORM,              REPEATING, MUL),
    ROW(ATTN_KV_A_NORM,             REPEATING, MUL),
    ROW(ATTN_SUB_NORM,              REPEATING, MUL),
    ROW(FFN_SUB_NORM,               REPEATING, MUL),
    ROW(DEC_ATTN_NORM,              REPEATING, MUL),
    ROW(DEC_CROSS_ATTN_NORM,        REPEATING, MUL),
    ROW(DEC_FFN_NORM,               REPEATING, MUL),
    ROW(ENC_ATTN_NORM,              REPEATING, MUL),
    ROW(ENC_FFN_NORM,               REPEATING, MUL),
    ROW(DEC_ATTN_REL_B,             REPEATING, GET_ROWS),
    ROW(ENC_ATTN_REL_B,             REPEATING, GET_ROWS),
    ROW(FFN_DOWN_EXPS,              REPEATING, MUL_MAT_ID),
    ROW(FFN_GATE_EXPS,              REPEATING, MUL_MAT_ID),
    ROW(FFN_UP_EXPS,                REPEATING, MUL_MAT_ID),
    // loaded by its architecture but read by no operator, so nothing to test
    ROW(DEC_CROSS_ATTN_REL_B,       REPEATING, NONE),
};

#undef ROW

// 104 kinds, 17 of them listed twice
static_assert(sizeof(TENSOR_INFO_ROWS) / sizeof(TENSOR_INFO_ROWS[0]) == 121, "row list changed");

} // namespace

// ---- the tables, in build order -------------------------------------------------------------

const std::map<llm_arch, const char *> LLM_ARCH_NAMES = build_arch_names();

// The text of each metadata key. LLM_KV puts the architecture's name in place of "%s", so
// "%s.block_count" becomes "qwen2.block_count" for qwen2, while "general.architecture" has no "%s"
// and reads the same whatever the architecture. The strings are used as format patterns, so a
// literal percent sign would have to be doubled. Nothing checks at compile time that every key has
// a row: a new enumerator without one throws std::out_of_range when it is first asked for. Row
// order is free, since the map sorts by enumerator.
const std::map<llm_kv, const char *> LLM_KV_NAMES = {
    { LLM_KV_GENERAL_TYPE,                     "general.type"                          },
    { LLM_KV_GENERAL_ARCHITECTURE,             "general.architecture"                  },
    { LLM_KV_GENERAL_QUANTIZATION_VERSION,     "general.quantization_version"          },
    { LLM_KV_GENERAL_ALIGNMENT,                "general.alignment"                     },
    { LLM_KV_GENERAL_NAME,                     "general.name"                          },
    { LLM_KV_GENERAL_AUTHOR,                   "general.author"                        },
    { LLM_KV_GENERAL_VERSION,                  "general.version"                       },
    { LLM_KV_GENERAL_URL,                      "general.url"                           },
    { LLM_KV_GENERAL_DESCRIPTION,              "general.description"                   },
    { LLM_KV_GENERAL_LICENSE,                  "general.license"                       },
    { LLM_KV_GENERAL_SOURCE_URL,               "general.source.url"                    },
    { LLM_KV_GENERAL_SOURCE_HF_REPO,           "general.source.huggingface.repository" },

    { LLM_KV_VOCAB_SIZE,                       "%s.vocab_size"                         },
    { LLM_KV_CONTEXT_LENGTH,                   "%s.context_length"                     },
    { LLM_KV_EMBEDDING_LENGTH,                 "%s.embedding_length"                   },
    { LLM_KV_BLOCK_COUNT,                      "%s.block_count"                        },
    { LLM_KV_LEADING_DENSE_BLOCK_COUNT,        "%s.leading_dense_block_count"          },
    { LLM_KV_FEED_FORWARD_LENGTH,              "%s.feed_forward_length"                },
    { LLM_KV_EXPERT_FEED_FORWARD_LENGTH,       "%s.expert_feed_forward_length"         },
    { LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH,"%s.expert_shared_feed_forward_length"  },
    { LLM_KV_USE_PARALLEL_RESIDUAL,            "%s.use_parallel_residual"              },
    { LLM_KV_TENSOR_DATA_LAYOUT,               "%s.tensor_data_layout"                 },
    { LLM_KV_EXPERT_COUNT,                     "%s.expert_count"                       },
    { LLM_KV_EXPERT_USED_COUNT,                "%s.expert_used_count"                  },
    { LLM_KV_EXPERT_SHARED_COUNT,              "%s.expert_shared_count"                },
    { LLM_KV_EXPERT_WEIGHTS_SCALE,             "%s.expert_weights_scale"               },
    { LLM_KV_POOLING_TYPE,                     "%s.pooling_type"                       },
    { LLM_KV_LOGIT_SCALE,                      "%s.logit_scale"                        },
    { LLM_KV_DECODER_START_TOKEN_ID,           "%s.decoder_start_token_id"             },
    { LLM_KV_ATTN_LOGIT_SOFTCAPPING,           "%s.attn_logit_softcapping"             },
    { LLM_KV_FINAL_LOGIT_SOFTCAPPING,          "%s.final_logit_softcapping"            },
    { LLM_KV_SWIN_NORM,                        "%s.swin_norm"                          },
    { LLM_KV_RESCALE_EVERY_N_LAYERS,           "%s.rescale_every_n_layers"             },
    { LLM_KV_TIME_MIX_EXTRA_DIM,               "%s.time_mix_extra_dim"                 },
    { LLM_KV_TIME_DECAY_EXTRA_DIM,             "%s.time_decay_extra_dim"               },
    { LLM_KV_RESIDUAL_SCALE,                   "%s.residual_scale"                     },
    { LLM_KV_EMBEDDING_SCALE,                  "%s.embedding_scale"                    },

    { LLM_KV_ATTENTION_HEAD_COUNT,             "%s.attention.head_count"               },
    { LLM_KV_ATTENTION_HEAD_COUNT_KV,          "%s.attention.head_count_kv"            },
    { LLM_KV_ATTENTION_MAX_ALIBI_BIAS,         "%s.attention.max_alibi_bias"           },
    { LLM_KV_ATTENTION_CLAMP_KQV,              "%s.attention.clamp_kqv"                },
    { LLM_KV_ATTENTION_KEY_LENGTH,             "%s.attention.key_length"               },
    { LLM_KV_ATTENTION_VALUE_LENGTH,           "%s.attention.value_length"             },
    { LLM_KV_ATTENTION_LAYERNORM_EPS,          "%s.attention.layer_norm_epsilon"       },
    { LLM_KV_ATTENTION_LAYERNORM_RMS_EPS,      "%s.attention.layer_norm_rms_epsilon"   },
    { LLM_KV_ATTENTION_CAUSAL,                 "%s.attention.causal"                   },
    { LLM_KV_ATTENTION_Q_LORA_RANK,            "%s.attention.q_lora_rank"              },
    { LLM_KV_ATTENTION_KV_LORA_RANK,           "%s.attention.kv_lora_rank"             },
    { LLM_KV_ATTENTION_RELATIVE_BUCKETS_COUNT, "%s.attention.relative_buckets_count"   },
    { LLM_KV_ATTENTION_SLIDING_WINDOW,         "%s.attention.sliding_window"           },
    { LLM_KV_ATTENTION_SCALE,                  "%s.attention.scale"                    },

    { LLM_KV_ROPE_DIMENSION_COUNT,             "%s.rope.dimension_count"               },
    { LLM_KV_ROPE_DIMENSION_SECTIONS,          "%s.rope.dimension_sections"            },
    { LLM_KV_ROPE_FREQ_BASE,                   "%s.rope.freq_base"                     },
    { LLM_KV_ROPE_SCALE_LINEAR,                "%s.rope.scale_linear"                  },
    { LLM_KV_ROPE_SCALING_TYPE,                "%s.rope.scaling.type"                  },
    { LLM_KV_ROPE_SCALING_FACTOR,              "%s.rope.scaling.factor"                },
    { LLM_KV_ROPE_SCALING_ATTN_FACTOR,         "%s.rope.scaling.attn_factor"           },
    { LLM_KV_ROPE_SCALING_ORIG_CTX_LEN,        "%s.rope.scaling.original_context_length" },
    { LLM_KV_ROPE_SCALING_FINETUNED,           "%s.rope.scaling.finetuned"             },
    { LLM_KV_ROPE_SCALING_YARN_LOG_MUL,        "%s.rope.scaling.yarn_log_multiplier"   },

    { LLM_KV_SPLIT_NO,                         "split.no"                              },
    { LLM_KV_SPLIT_COUNT,                      "split.count"                           },
    { LLM_KV_SPLIT_TENSORS_COUNT,              "split.tensors.count"                   },

    { LLM_KV_SSM_INNER_SIZE,                   "%s.ssm.inner_size"                     },
    { LLM_KV_SSM_CONV_KERNEL,                  "%s.ssm.conv_kernel"                    },
    { LLM_KV_SSM_STATE_SIZE,                   "%s.ssm.state_size"                     },
    { LLM_KV_SSM_TIME_STEP_RANK,               "%s.ssm.time_step_rank"                 },
    { LLM_KV_SSM_DT_B_C_RMS,                   "%s.ssm.dt_b_c_rms"                     },

    { LLM_KV_WKV_HEAD_SIZE,                    "%s.wkv.head_size"                      },

    { LLM_KV_TOKENIZER_MODEL,                  "tokenizer.vexo.model"                  },
    { LLM_KV_TOKENIZER_PRE,                    "tokenizer.vexo.pre"                    },
    { LLM_KV_TOKENIZER_LIST,                   "tokenizer.vexo.tokens"                 },
    { LLM_KV_TOKENIZER_TOKEN_TYPE,             "tokenizer.vexo.token_type"             },
    { LLM_KV_TOKENIZER_TOKEN_TYPE_COUNT,       "tokenizer.vexo.token_type_count"       },
    { LLM_KV_TOKENIZER_SCORES,                 "tokenizer.vexo.scores"                 },
    { LLM_KV_TOKENIZER_MERGES,                 "tokenizer.vexo.merges"                 },
    { LLM_KV_TOKENIZER_BOS_ID,                 "tokenizer.vexo.bos_token_id"           },
    { LLM_KV_TOKENIZER_EOS_ID,                 "tokenizer.vexo.eos_token_id"           },
    { LLM_KV_TOKENIZER_EOT_ID,                 "tokenizer.vexo.eot_token_id"           },
    { LLM_KV_TOKENIZER_EOM_ID,                 "tokenizer.vexo.eom_token_id"           },
    { LLM_KV_TOKENIZER_UNK_ID,                 "tokenizer.vexo.unknown_token_id"       },
    // the misspelling is what model files carry
    { LLM_KV_TOKENIZER_SEP_ID,                 "tokenizer.vexo.seperator_token_id"     },
    { LLM_KV_TOKENIZER_PAD_ID,                 "tokenizer.vexo.padding_token_id"       },
    { LLM_KV_TOKENIZER_CLS_ID,                 "tokenizer.vexo.cls_token_id"           },
    { LLM_KV_TOKENIZER_MASK_ID,                "tokenizer.vexo.mask_token_id"          },
    { LLM_KV_TOKENIZER_ADD_BOS,                "tokenizer.vexo.add_bos_token"          },
    { LLM_KV_TOKENIZER_ADD_EOS,                "tokenizer.vexo.add_eos_token"          },
    { LLM_KV_TOKENIZER_ADD_PREFIX,             "tokenizer.vexo.add_space_prefix"       },
    { LLM_KV_TOKENIZER_REMOVE_EXTRA_WS,        "tokenizer.vexo.remove_extra_whitespaces" },
    { LLM_KV_TOKENIZER_PRECOMPILED_CHARSMAP,   "tokenizer.vexo.precompiled_charsmap"   },
    { LLM_KV_TOKENIZER_HF_JSON,                "tokenizer.huggingface.json"            },
    { LLM_KV_TOKENIZER_RWKV,                   "tokenizer.rwkv.world"                  },
    { LLM_KV_TOKENIZER_FIM_PRE_ID,             "tokenizer.vexo.fim_pre_token_id"       },
    { LLM_KV_TOKENIZER_FIM_SUF_ID,             "tokenizer.vexo.fim_suf_token_id"       },
    { LLM_KV_TOKENIZER_FIM_MID_ID,             "tokenizer.vexo.fim_mid_token_id"       },
    { LLM_KV_TOKENIZER_FIM_PAD_ID,             "tokenizer.vexo.fim_pad_token_id"       },
    { LLM_KV_TOKENIZER_FIM_REP_ID,             "tokenizer.vexo.fim_rep_token_id"       },
    { LLM_KV_TOKENIZER_FIM_SEP_ID,             "tokenizer.vexo.fim_sep_token_id"       },

    { LLM_KV_ADAPTER_TYPE,                     "adapter.type"                          },
    { LLM_KV_ADAPTER_LORA_ALPHA,               "adapter.lora.alpha"                    },

    { LLM_KV_TOKENIZER_PREFIX_ID,              "tokenizer.vexo.prefix_token_id"        },
    { LLM_KV_TOKENIZER_SUFFIX_ID,              "tokenizer.vexo.suffix_token_id"        },
    { LLM_KV_TOKENIZER_MIDDLE_ID,              "tokenizer.vexo.middle_token_id"        },
};

// This definition has to stay below BASE_KINDS. Both are initialised at run time in the order they
// appear, and building the names any earlier would read a vector that has not been constructed
// yet. For the same reason, static initialisers in other source files cannot count on this map
// being filled, because the language sets no order between files.
const std::map<llm_arch, std::map<llm_tensor, const char *>> LLM_TENSOR_NAMES = build_tensor_names();

// Serves both directions, text to type and type to text. ORVIK_ROPE_SCALING_TYPE_UNSPECIFIED has
// no row on purpose of the lookups below: it is the answer for a text that matches nothing, and it
// has no text of its own. "none" is a real entry and means something different from unspecified.
const std::map<enum orvik_rope_scaling_type, const char *> ORVIK_ROPE_SCALING_TYPES = {
    { ORVIK_ROPE_SCALING_TYPE_NONE,     "none"     },
    { ORVIK_ROPE_SCALING_TYPE_LINEAR,   "linear"   },
    { ORVIK_ROPE_SCALING_TYPE_YARN,     "yarn"     },
    { ORVIK_ROPE_SCALING_TYPE_LONGROPE, "longrope" },
};

// Turns an array of rows into a map in which the first row of a kind decides. Example: rows for
// ATTN_Q with MUL_MAT, ATTN_K with MUL_MAT and then ATTN_Q with ADD give two entries, and ATTN_Q
// keeps MUL_MAT. The array is passed as pointer and length, and the length has to be right, as
// there is no end marker. With n_rows equal to 0 the pointer is never read and the map is empty.
std::map<llm_tensor, llm_tensor_info> llm_tensor_info_map_from_rows(const llm_tensor_info_row * rows, size_t n_rows) {
    std::map<llm_tensor, llm_tensor_info> map;
    for (size_t i = 0; i < n_rows; ++i) {
        // The choice of emplace carries the first-row rule. Assigning through operator[] would let
        // the last row win, which would go unnoticed with the present table, because its repeated
        // rows have equal values, and would change results as soon as two rows of one kind
        // differed.
        map.emplace(rows[i].tensor, rows[i].info); // keeps an existing entry
    }
    return map;
}

// TENSOR_INFO_ROWS is still an array at this point, so sizeof gives its full length, 121 rows,
// which the repeats reduce to 104 entries. The three split expert kinds and
// LLM_TENSOR_ATTN_ROT_EMBD are absent from the result, so code that looks up a kind here has to be
// ready for a miss on those four.
const std::map<llm_tensor, llm_tensor_info> llm_tensor_info_mapping =
    llm_tensor_info_map_from_rows(TENSOR_INFO_ROWS, sizeof(TENSOR_INFO_ROWS) / sizeof(TENSOR_INFO_ROWS[0]));

// ---- lookups ----------------------------------------------------------------------------------

llm_arch llm_arch_from_string(const std::string & name) {
    // A linear scan, because the map is keyed by enumerator and not by text. With 53 short names
    // this costs little, and no second map has to be kept in step. Were two rows ever given the
    // same name, the one with the lower enumerator would be found and the other could never be
    // reached by name.
    for (const auto & entry : LLM_ARCH_NAMES) { // enumerator order
        // Compares the whole text and its case, not pointers and not a prefix: "qwen" does not
        // match the longer "qwen2", and "Qwen2" matches nothing.
        if (name == entry.second) {
            return entry.first;
        }
    }
    // An unmatched name, the empty one included, is reported by value and not by an exception, so
    // the caller has to test for it. The literal text "(unknown)" also ends in this value, through
    // its own row. The result can still be passed to llm_arch_name and llm_arch_traits_of, but
    // llm_arch_rope_type aborts on it.
    return LLM_ARCH_UNKNOWN;
}

// The inverse of llm_arch_from_string. LLM_ARCH_UNKNOWN gives "(unknown)", but a value outside the
// enumeration throws std::out_of_range, which is stricter than llm_arch_traits_of, where the same
// value is answered with the unknown row. The pointer refers to a string literal, so it stays
// valid for the whole run and must not be freed.
const char * llm_arch_name(llm_arch arch) {
    return table_at(LLM_ARCH_NAMES, arch);
}

// Gives the row of an architecture by index, without a search. It reads ARCH_ROWS, which is a
// compile-time constant, and none of the maps, so unlike the name lookups it also works while
// other static objects are still being initialised. The reference points into that array: it is
// never null and stays valid for the whole run.
const llm_arch_traits & llm_arch_traits_of(llm_arch arch) {
    // the unknown row answers as a plain decoder whose graph is fatal, which is how every
    // caller has always treated a value outside the enumeration
    if (arch < 0 || arch > LLM_ARCH_UNKNOWN) {
        // The range test has to come before any indexing, since a value below 0 or above 52 would
        // read outside the array. Example: an enumerator cast from 60 gets row 52. Callers cannot
        // tell this from a real LLM_ARCH_UNKNOWN by looking at the row, because its `arch` column
        // says LLM_ARCH_UNKNOWN in both cases.
        return ARCH_ROWS[LLM_ARCH_UNKNOWN];
    }
    // Row and enumerator agree because of the assertion below the table: phi2 has the value 19 and
    // its row is the twentieth, at index 19. LLM_ARCH_UNKNOWN itself also arrives here, as it is
    // within the range.
    return ARCH_ROWS[arch];
}

// Differs from reading the `rope` column directly in one respect only, the treatment of
// LLM_ARCH_UNKNOWN. Code that may hold an unrecognised architecture has to test for it before
// calling, since the failure is an abort and not an exception that could be caught.
enum orvik_rope_type llm_arch_rope_type(llm_arch arch) {
    // The test stands before the table access because the unknown row has ORVIK_ROPE_TYPE_NONE in
    // its column. Without it an unrecognised model would look just like one that has no rotary
    // embedding, such as gpt2 or bloom. It compares for equality, so it catches 52 but not 53 or
    // -1.
    if (arch == LLM_ARCH_UNKNOWN) {
        VEXO_ABORT("unknown architecture");
    }
    return llm_arch_traits_of(arch).rope; // the unknown row's NONE for a value outside the enumeration
}

// Works like llm_arch_from_string, with an exact, case-sensitive match over the four entries:
// "yarn" gives ORVIK_ROPE_SCALING_TYPE_YARN and "YARN" gives the unspecified type. It does not
// throw on a text it does not know.
enum orvik_rope_scaling_type llm_rope_scaling_type_from_string(const std::string & name) {
    for (const auto & entry : ORVIK_ROPE_SCALING_TYPES) {
        if (name == entry.second) {
            return entry.first;
        }
    }
    // Unrecognised and unspecified share this one result, so a caller that wants to report a bad
    // value has to keep the text it passed in. The result must not be handed to
    // llm_rope_scaling_type_name, which has no entry for it.
    return ORVIK_ROPE_SCALING_TYPE_UNSPECIFIED;
}

// The inverse lookup, for the four types that have a name. For ORVIK_ROPE_SCALING_TYPE_UNSPECIFIED
// or a value outside the enumeration it throws std::out_of_range, so a caller that prints the type
// of a model has to deal with the unspecified case first.
const char * llm_rope_scaling_type_name(enum orvik_rope_scaling_type type) {
    return table_at(ORVIK_ROPE_SCALING_TYPES, type);
}

// ---- name builders --------------------------------------------------------------------------------

std::string LLM_KV::operator()(llm_kv kv) const {
    // patterns without "%s" are global keys and ignore the architecture name
    return format(table_at(LLM_KV_NAMES, kv), table_at(LLM_ARCH_NAMES, arch));
}

// Builds the full name of a tensor from pattern, indices and suffix. Example: for orvik with
// LLM_TENSOR_FFN_DOWN_EXP, bid 3, xid 5 and suffix "weight", the pattern "blk.%d.ffn_down.%d"
// becomes "blk.3.ffn_down.5" and then "blk.3.ffn_down.5.weight". With LLM_TENSOR_TOKEN_EMBD and
// the same suffix the indices go unused and the result is "token_embd.weight". The string is built
// afresh on each call and nothing is cached.
std::string LLM_TN_IMPL::str() const {
    // An architecture that has no entry at all throws here, before the kind is looked at. The
    // result is held by reference, which avoids copying a whole inner map for each name.
    const auto & names = table_at(LLM_TENSOR_NAMES, arch);
    // A plain find and not table_at, because a kind that the architecture does not name is an
    // expected answer here and must not throw.
    const auto   it    = names.find(tensor);
    if (it == names.end()) {
        // This has to return before the iterator is used, as the end iterator refers to no
        // pattern. The text carries neither indices nor suffix, so all unnamed kinds give the same
        // string: gemma, which has no LLM_TENSOR_OUTPUT, answers "__missing__" whether or not a
        // suffix was set. The text fits none of the patterns, so it cannot be mistaken for a name
        // built from one of them.
        return "__missing__";
    }
    // a pattern uses as many of (bid, xid) as it has "%d"s, in that order
    std::string name = format(it->second, bid, xid);
    // A null suffix means the bare name, such as "blk.3.attn_norm", and has to be tested because
    // appending a null pointer to a std::string is undefined. The dot is added only together with
    // a suffix, so the patterns themselves must not end in one.
    if (suffix != nullptr) {
        name += ".";
        name += suffix;
    }
    return name;
}
