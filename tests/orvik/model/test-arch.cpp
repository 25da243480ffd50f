// Tests of the name tables: architecture names, rotary kinds and traits, metadata key
// texts, tensor names per architecture, rope-scaling names and the tensor-info
// mapping that places weights.
#include "orvik-arch.h"
#include "orvik-builders.h"
#include "support/death-test.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The last enumerator, the unknown architecture, is counted here, so valid values run from 0 to 52
// and 53 is the first one outside. The tests use this count both as a loop bound and as an
// out-of-range input; a new enumerator needs it raised together with the per-architecture lists
// below.
constexpr int N_ARCH   = 53;
// Key ids run from 0 to 103. The same number is passed as a key in a later test to get the first
// id with no table entry.
constexpr int N_KV     = 104;
// Tensor kinds run from 0 to 107. The tensor-info mapping holds four fewer rows, because four
// kinds have none.
constexpr int N_TENSOR = 108;

// Runs fn and returns the message of the std::out_of_range it throws ("" when none).
template <typename F> std::string out_of_range_text(F fn) {
    // Only std::out_of_range is caught. An exception of another type leaves the helper and fails
    // the calling test, so a matching text also proves the exception type.
    try {
        fn();
    } catch (const std::out_of_range & e) {
        return e.what();
    }
    // Reached when fn returns normally. Callers compare against a non-empty text, so a call that
    // throws nothing fails the comparison instead of passing unnoticed.
    return "";
}

// Sizes alone would not notice two enumerators trading places, so the table sizes are checked
// together with the numeric values of some enumerators. Adding, removing or moving an enumerator
// has to be reflected here on purpose.
TEST(ArchTables, EveryEnumeratorHasItsEntry) {
    EXPECT_EQ(LLM_ARCH_NAMES.size(), (size_t) N_ARCH);
    EXPECT_EQ(LLM_KV_NAMES.size(), (size_t) N_KV);
    // The outer table is keyed by architecture, not by tensor kind, so its size follows the
    // architecture count. Kinds are counted separately inside each entry.
    EXPECT_EQ(LLM_TENSOR_NAMES.size(), (size_t) N_ARCH);
    EXPECT_EQ(ORVIK_ROPE_SCALING_TYPES.size(), 4u);
    // This is 108 kinds less the 4 without a row: the rotary embedding of attention and the three
    // per-expert feed-forward kinds.
    EXPECT_EQ(llm_tensor_info_mapping.size(), 104u);

    // the last enumerators sit where the files' ids expect them
    EXPECT_EQ((int) LLM_ARCH_UNKNOWN, N_ARCH - 1);
    EXPECT_EQ((int) LLM_KV_TOKENIZER_MIDDLE_ID, N_KV - 1);
    EXPECT_EQ((int) LLM_TENSOR_CLS_OUT, N_TENSOR - 1);
    // These values lie inside their enumerations. They catch an insertion in the middle that is
    // balanced by a removal further on, which would leave both the count and the last value
    // unchanged.
    EXPECT_EQ((int) LLM_KV_ADAPTER_TYPE, 99);
    EXPECT_EQ((int) LLM_TENSOR_DEC_ATTN_NORM, 78);
    EXPECT_EQ((int) LLM_TENSOR_ENC_ATTN_NORM, 95);
    EXPECT_EQ((int) LLM_ARCH_RWKV6, 48);
}

// ---- architectures --------------------------------------------------------------

TEST(ArchNames, EveryNameRoundTripsAndIsUnique) {
    // Going from value to name and back also proves uniqueness: if two architectures shared a
    // name, the lookup could return only one of them and the other would fail. The unknown entry
    // takes part too, with its own text.
    for (int i = 0; i < N_ARCH; ++i) {
        const llm_arch arch = (llm_arch) i;
        const char *   name = llm_arch_name(arch);
        // The fatal assertion stops the test here on a null name, because the lines below build a
        // std::string from the pointer, which is undefined for null.
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(llm_arch_from_string(name), arch) << name;
        EXPECT_EQ(std::string(LLM_ARCH_NAMES.at(arch)), name);
    }
}

// The round trip would still hold if a name were changed in the table, so this test fixes literal
// spellings. It favours names that cannot be derived from the enumerator, such as the hyphens in
// "nomic-bert" and the missing separator in "granitemoe".
TEST(ArchNames, ExactNames) {
    const struct {
        llm_arch     arch;
        const char * name;
    } cases[] = {
        { LLM_ARCH_ORVIK, "orvik" },           { LLM_ARCH_NOMIC_BERT, "nomic-bert" },
        { LLM_ARCH_JINA_BERT_V2, "jina-bert-v2" }, { LLM_ARCH_QWEN2VL, "qwen2vl" },
        { LLM_ARCH_COMMAND_R, "command-r" },   { LLM_ARCH_GRANITE_MOE, "granitemoe" },
        { LLM_ARCH_T5ENCODER, "t5encoder" },   { LLM_ARCH_STARCODER2, "starcoder2" },
        { LLM_ARCH_OLMOE, "olmoe" },           { LLM_ARCH_DEEPSEEK2, "deepseek2" },
        { LLM_ARCH_GPTNEOX, "gptneox" },       { LLM_ARCH_CHAMELEON, "chameleon" },
        { LLM_ARCH_UNKNOWN, "(unknown)" },
    };
    for (const auto & c : cases) {
        EXPECT_STREQ(llm_arch_name(c.arch), c.name);
    }
}

// The lookup does no trimming, case folding, prefix matching or exchange of hyphens and
// underscores. Text that matches no name gives the unknown architecture rather than an exception,
// so callers have to test for that value.
TEST(ArchNames, LookupIsExact) {
    const char * unmatched[] = { "Orvik", "ORVIK", "orvik ", " orvik", "orvik2", "orvi", "", "command_r", "t5-encoder" };
    for (const char * name : unmatched) {
        EXPECT_EQ(llm_arch_from_string(name), LLM_ARCH_UNKNOWN) << '"' << name << '"';
    }
    // same bytes up to an embedded NUL is not the same name
    EXPECT_EQ(llm_arch_from_string(std::string("gpt2\0x", 6)), LLM_ARCH_UNKNOWN);
    // This text is the table's own name for the unknown entry, so a match and a failed lookup give
    // the same result. The caller cannot tell the two apart.
    EXPECT_EQ(llm_arch_from_string("(unknown)"), LLM_ARCH_UNKNOWN);
    // A name that begins with another architecture's name must still resolve to itself, not to the
    // shorter "gemma".
    EXPECT_EQ(llm_arch_from_string("gemma2"), LLM_ARCH_GEMMA2);
}

// The first value past the end, 53, has no entry in the name map. The whole message is compared,
// including the two spaces after the colon.
TEST(ArchNames, ValueOutsideTheEnumerationThrows) {
    EXPECT_EQ(out_of_range_text([] { llm_arch_name((llm_arch) N_ARCH); }), "map::at:  key not found");
}

TEST(ArchRope, KindPerArchitecture) {
    // the architectures of each rotary kind, listed independently of the name table
    const llm_arch norm[] = { LLM_ARCH_ORVIK, LLM_ARCH_BAICHUAN, LLM_ARCH_STARCODER, LLM_ARCH_PLAMO, LLM_ARCH_ORION,
                              LLM_ARCH_INTERNLM2, LLM_ARCH_MINICPM, LLM_ARCH_XVERSE, LLM_ARCH_COMMAND_R,
                              LLM_ARCH_OLMO, LLM_ARCH_ARCTIC, LLM_ARCH_DEEPSEEK, LLM_ARCH_DEEPSEEK2,
                              LLM_ARCH_CHATGLM, LLM_ARCH_GRANITE, LLM_ARCH_GRANITE_MOE, LLM_ARCH_CHAMELEON };
    const llm_arch neox[] = { LLM_ARCH_FALCON, LLM_ARCH_GROK, LLM_ARCH_GPTNEOX, LLM_ARCH_BERT, LLM_ARCH_NOMIC_BERT,
                              LLM_ARCH_STABLELM, LLM_ARCH_QWEN, LLM_ARCH_QWEN2, LLM_ARCH_QWEN2MOE, LLM_ARCH_PHI2,
                              LLM_ARCH_PHI3, LLM_ARCH_CODESHELL, LLM_ARCH_MINICPM3, LLM_ARCH_GEMMA, LLM_ARCH_GEMMA2,
                              LLM_ARCH_STARCODER2, LLM_ARCH_DBRX, LLM_ARCH_OLMO2, LLM_ARCH_OLMOE, LLM_ARCH_OPENELM,
                              LLM_ARCH_BITNET, LLM_ARCH_NEMOTRON, LLM_ARCH_EXAONE };
    const llm_arch none[] = { LLM_ARCH_GPT2, LLM_ARCH_GPTJ, LLM_ARCH_MPT, LLM_ARCH_REFACT, LLM_ARCH_JINA_BERT_V2,
                              LLM_ARCH_BLOOM, LLM_ARCH_MAMBA, LLM_ARCH_T5, LLM_ARCH_T5ENCODER, LLM_ARCH_JAIS,
                              LLM_ARCH_RWKV6 };
    // The lists hold 17, 23 and 11 architectures; the extra 1 is the multi-section kind checked on
    // its own below. That makes 52, every architecture but the unknown one, whose lookup is fatal.
    // A new architecture left out of the lists stops the test here.
    ASSERT_EQ(std::size(norm) + std::size(neox) + std::size(none) + 1, (size_t) N_ARCH - 1);

    for (llm_arch a : norm) EXPECT_EQ(llm_arch_rope_type(a), ORVIK_ROPE_TYPE_NORM) << llm_arch_name(a);
    for (llm_arch a : neox) EXPECT_EQ(llm_arch_rope_type(a), ORVIK_ROPE_TYPE_NEOX) << llm_arch_name(a);
    for (llm_arch a : none) EXPECT_EQ(llm_arch_rope_type(a), ORVIK_ROPE_TYPE_NONE) << llm_arch_name(a);
    EXPECT_EQ(llm_arch_rope_type(LLM_ARCH_QWEN2VL), ORVIK_ROPE_TYPE_MROPE);

    // The enumerators are also pinned as plain integers, one architecture for each kind, so
    // renumbering the rotary enumeration fails even though the symbolic comparisons above would
    // still agree.
    EXPECT_EQ((int) llm_arch_rope_type(LLM_ARCH_QWEN2VL), 8);
    EXPECT_EQ((int) llm_arch_rope_type(LLM_ARCH_GPT2), -1);
    EXPECT_EQ((int) llm_arch_rope_type(LLM_ARCH_FALCON), 2);
    EXPECT_EQ((int) llm_arch_rope_type(LLM_ARCH_ORVIK), 0);
    // Value 60 lies outside the enumeration and yields the kind without rotation, whereas the
    // unknown enumerator itself ends the process in the next test. The two cases must stay
    // distinct.
    EXPECT_EQ(llm_arch_rope_type((llm_arch) (N_ARCH + 7)), ORVIK_ROPE_TYPE_NONE);
}

// googletest runs suites whose name ends in DeathTest before the others. The statement executes in
// a child process, which must end abnormally and write text matching the pattern to standard
// error, so the abort does not take the remaining tests down.
TEST(ArchRopeDeathTest, UnknownArchitectureIsFatal) {
    EXPECT_DEATH({ test_support::no_debugger(); llm_arch_rope_type(LLM_ARCH_UNKNOWN); }, "unknown architecture");
}

// Every column of every row. Most architectures are plain decoders without a
// builder yet; the ones that depart from that are listed per column.
TEST(ArchTraits, ColumnsOfEveryRow) {
    // The sets and maps from here on list only the exceptions of each column. An architecture
    // missing from one is expected to have that column's ordinary value, so a new row with
    // ordinary traits needs an entry only in the builder lists.
    const std::set<llm_arch> recurrent   = { LLM_ARCH_MAMBA, LLM_ARCH_RWKV6 };
    const std::set<llm_arch> has_encoder = { LLM_ARCH_T5, LLM_ARCH_T5ENCODER };
    // Listed as an absence, because having a decoder is the rule. T5 is in the encoder set but not
    // here, so it must report both halves, while the encoder-only variant reports one.
    const std::set<llm_arch> no_decoder  = { LLM_ARCH_T5ENCODER };
    // Also listed as an absence: these five must report that shifting is not possible, and all the
    // others, the unknown row included, that it is.
    const std::set<llm_arch> no_shift    = { LLM_ARCH_DEEPSEEK2, LLM_ARCH_QWEN2VL, LLM_ARCH_MINICPM3,
                                             LLM_ARCH_GPT2, LLM_ARCH_STARCODER };
    // These four share one graph builder. The builder expectation is the union of this set and the
    // ones after it, and an architecture should appear in just one of them, since the selection
    // below stops at the first match.
    const std::set<llm_arch> orvik_graph = { LLM_ARCH_ORVIK, LLM_ARCH_MINICPM, LLM_ARCH_GRANITE, LLM_ARCH_GRANITE_MOE };
    // For these two the expected builder is the fatal one rather than a null pointer, so the
    // column still holds a callable function.
    const std::set<llm_arch> fatal_graph = { LLM_ARCH_GPTJ, LLM_ARCH_UNKNOWN };
    // Several architectures map to the same function on purpose: six of these entries expect the
    // qwen2 builder, so a change to that builder affects all six.
    const std::map<llm_arch, llm_graph_builder> prenorm_graph = {
        { LLM_ARCH_QWEN2, llm_build_qwen2 },        { LLM_ARCH_BAICHUAN, llm_build_qwen2 },
        { LLM_ARCH_QWEN, llm_build_qwen2 },         { LLM_ARCH_QWEN2VL, llm_build_qwen2 },
        { LLM_ARCH_INTERNLM2, llm_build_qwen2 },    { LLM_ARCH_XVERSE, llm_build_qwen2 },
        { LLM_ARCH_EXAONE, llm_build_exaone },      { LLM_ARCH_ORION, llm_build_orion },
        { LLM_ARCH_OLMO, llm_build_olmo },          { LLM_ARCH_OLMO2, llm_build_olmo2 },
        { LLM_ARCH_CHAMELEON, llm_build_chameleon }, { LLM_ARCH_MINICPM3, llm_build_minicpm3 },
        { LLM_ARCH_STARCODER2, llm_build_starcoder2 }, { LLM_ARCH_NEMOTRON, llm_build_nemotron },
        { LLM_ARCH_STABLELM, llm_build_stablelm },  { LLM_ARCH_REFACT, llm_build_refact },
        { LLM_ARCH_BITNET, llm_build_bitnet },      { LLM_ARCH_PHI3, llm_build_phi3 },
        { LLM_ARCH_CHATGLM, llm_build_chatglm },    { LLM_ARCH_OPENELM, llm_build_openelm },
        { LLM_ARCH_GEMMA, llm_build_gemma },        { LLM_ARCH_GEMMA2, llm_build_gemma2 },
        { LLM_ARCH_COMMAND_R, llm_build_command_r },
        { LLM_ARCH_PLAMO, llm_build_plamo },
    };
    // Here too one builder serves several rows: GPT2, StarCoder, Bloom and MPT all expect the gpt2
    // one.
    const std::map<llm_arch, llm_graph_builder> layernorm_graph = {
        { LLM_ARCH_GPT2, llm_build_gpt2 },           { LLM_ARCH_STARCODER, llm_build_gpt2 },
        { LLM_ARCH_BLOOM, llm_build_gpt2 },          { LLM_ARCH_MPT, llm_build_gpt2 },
        { LLM_ARCH_CODESHELL, llm_build_codeshell }, { LLM_ARCH_GPTNEOX, llm_build_gptneox },
        { LLM_ARCH_JAIS, llm_build_jais },           { LLM_ARCH_FALCON, llm_build_falcon },
        { LLM_ARCH_PHI2, llm_build_phi2 },
    };
    const std::map<llm_arch, llm_graph_builder> moe_graph = {
        { LLM_ARCH_DEEPSEEK, llm_build_deepseek }, { LLM_ARCH_GROK, llm_build_grok },
        { LLM_ARCH_QWEN2MOE, llm_build_qwen2moe }, { LLM_ARCH_DBRX, llm_build_dbrx },
        { LLM_ARCH_OLMOE, llm_build_olmoe },       { LLM_ARCH_ARCTIC, llm_build_arctic },
        { LLM_ARCH_DEEPSEEK2, llm_build_deepseek2 },
    };
    const std::set<llm_arch> bert_graph = { LLM_ARCH_BERT, LLM_ARCH_NOMIC_BERT, LLM_ARCH_JINA_BERT_V2 };
    const std::map<llm_arch, llm_graph_builder> t5_graph = {
        { LLM_ARCH_T5, llm_build_t5 }, { LLM_ARCH_T5ENCODER, llm_build_t5encoder },
    };
    // Architectures not in this map must report nothing extra. MiniCPM and the two Granite rows
    // share the same report value.
    const std::map<llm_arch, llm_arch_report> report = {
        { LLM_ARCH_DEEPSEEK, LLM_REPORT_DEEPSEEK },  { LLM_ARCH_DEEPSEEK2, LLM_REPORT_DEEPSEEK2 },
        { LLM_ARCH_QWEN2MOE, LLM_REPORT_QWEN2MOE },  { LLM_ARCH_MINICPM, LLM_REPORT_SCALES },
        { LLM_ARCH_GRANITE, LLM_REPORT_SCALES },     { LLM_ARCH_GRANITE_MOE, LLM_REPORT_SCALES },
    };

    for (int i = 0; i < N_ARCH; ++i) {
        const llm_arch          arch = (llm_arch) i;
        const llm_arch_traits & row  = llm_arch_traits_of(arch);
        // Adds the architecture's name to any failure inside this iteration; without it a failed
        // column would not say which of the 53 rows it came from.
        SCOPED_TRACE(llm_arch_name(arch));
        // Each row stores its own enumerator. Checking it against the index catches a row placed
        // out of order, which would otherwise give one architecture another's traits.
        EXPECT_EQ(row.arch, arch);
        EXPECT_STREQ(row.name, llm_arch_name(arch));
        // The rotary lookup is fatal for the unknown architecture and would end the whole test
        // program, so that row's rotary column is not compared.
        if (arch != LLM_ARCH_UNKNOWN) {
            EXPECT_EQ(row.rope, llm_arch_rope_type(arch));
        }
        EXPECT_EQ(row.recurrent, recurrent.count(arch) == 1);
        EXPECT_EQ(row.has_encoder, has_encoder.count(arch) == 1);
        // The sense is inverted compared with the two lines above: membership in the set means the
        // trait is false.
        EXPECT_EQ(row.has_decoder, no_decoder.count(arch) == 0);
        EXPECT_EQ(row.can_shift, no_shift.count(arch) == 0);
        // Grok alone carries a cap, 30; zero in the other rows means none is set. Both values are
        // exact in binary floating point, so plain equality is enough.
        EXPECT_EQ(row.attn_tanh_cap, arch == LLM_ARCH_GROK ? 30.0f : 0.0f);
        const auto it = report.find(arch);
        EXPECT_EQ(row.report, it == report.end() ? LLM_REPORT_NONE : it->second);
        // The first list that contains the architecture decides. The lists hold 4, 2, 24, 9, 7, 3
        // and 2 entries, plus Mamba and RWKV6 by name, which covers all 53 values. The closing
        // null therefore applies only to an enumerator added without a list entry, and then fails
        // as soon as its row names a builder.
        const llm_graph_builder build = orvik_graph.count(arch)   ? llm_build_orvik
                                      : fatal_graph.count(arch)   ? llm_build_fatal
                                      : prenorm_graph.count(arch) ? prenorm_graph.at(arch)
                                      : layernorm_graph.count(arch) ? layernorm_graph.at(arch)
                                      : moe_graph.count(arch)     ? moe_graph.at(arch)
                                      : bert_graph.count(arch)    ? llm_build_bert
                                      : arch == LLM_ARCH_MAMBA    ? llm_build_mamba
                                      : arch == LLM_ARCH_RWKV6    ? llm_build_rwkv6
                                      : t5_graph.count(arch)      ? t5_graph.at(arch)
                                                                  : nullptr;
        EXPECT_EQ(row.build, build);
    }
}

// A value outside the enumeration reads the unknown architecture's row: a plain
// decoder whose graph is fatal, never a read past the table.
TEST(ArchTraits, ValueOutsideTheEnumerationReadsTheUnknownRow) {
    const llm_arch_traits & unknown = llm_arch_traits_of(LLM_ARCH_UNKNOWN);
    // Covers one below the range, the first value past it, a value further out and both ends of
    // the 32-bit range, so a bounds check that looks at one side only, or that wraps, would show.
    for (int value : { -1, N_ARCH, N_ARCH + 7, INT32_MIN, INT32_MAX }) {
        // Addresses are compared, not contents: the result must be the very same row object, not a
        // copy or a second row that happens to look alike.
        EXPECT_EQ(&llm_arch_traits_of((llm_arch) value), &unknown) << value;
    }
    EXPECT_EQ(unknown.build, llm_build_fatal);
    EXPECT_TRUE(unknown.has_decoder);
    EXPECT_FALSE(unknown.has_encoder);
}

// ---- metadata keys ----------------------------------------------------------------

TEST(KvNames, EveryKeyFormatsWithTheArchitecture) {
    // Declared outside the loop so that the final check can read it, and reset for each
    // architecture. It ends with the last architecture's count, 55, not the 165 of all three.
    int n_per_arch = 0;
    // The three names differ in form: one plain word, one with a hyphen, and one with two hyphens
    // and a digit. The prefix must take each over unchanged.
    for (llm_arch arch : { LLM_ARCH_ORVIK, LLM_ARCH_COMMAND_R, LLM_ARCH_JINA_BERT_V2 }) {
        const std::string prefix = std::string(llm_arch_name(arch)) + ".";
        // The object keeps the architecture, and calling it with a key id formats that key's
        // pattern. One object therefore serves all ids of the inner loop.
        const LLM_KV      kv(arch);
        n_per_arch = 0;
        for (int i = 0; i < N_KV; ++i) {
            const std::string pattern = LLM_KV_NAMES.at((llm_kv) i);
            const std::string key     = kv((llm_kv) i);
            // A percent sign left in the result would mean a placeholder was not filled in.
            EXPECT_EQ(key.find('%'), std::string::npos) << key;
            // Patterns come in two forms. With "%s." in front, the first three characters are
            // dropped and the architecture prefix takes their place: "%s.context_length" becomes
            // "orvik.context_length". Other patterns must come out unchanged whatever the
            // architecture.
            if (pattern.compare(0, 3, "%s.") == 0) {
                ++n_per_arch;
                EXPECT_EQ(key, prefix + pattern.substr(3));
            } else {
                EXPECT_EQ(key, pattern);
            }
        }
    }
    // ids 12 to 60 and 64 to 69 belong to an architecture
    EXPECT_EQ(n_per_arch, 55);
}

// Two ids with the same pattern would read and write the same metadata entry. The insertion
// reports false when the text was already in the set, and the failure then prints it.
TEST(KvNames, PatternsAreDistinct) {
    std::set<std::string> seen;
    for (const auto & entry : LLM_KV_NAMES) {
        EXPECT_TRUE(seen.insert(entry.second).second) << entry.second;
    }
}

// The previous tests compare keys with the table itself, so a misspelt pattern would pass them.
// Here the full texts are literals, and they are compared letter for letter, since metadata is
// found by exact key.
TEST(KvNames, ExactKeys) {
    const struct {
        llm_arch     arch;
        llm_kv       kv;
        const char * key;
    } cases[] = {
        { LLM_ARCH_ORVIK,     LLM_KV_GENERAL_ARCHITECTURE,          "general.architecture" },
        { LLM_ARCH_GEMMA,     LLM_KV_GENERAL_NAME,                  "general.name" },
        { LLM_ARCH_ORVIK,     LLM_KV_GENERAL_SOURCE_HF_REPO,        "general.source.huggingface.repository" },
        { LLM_ARCH_ORVIK,     LLM_KV_CONTEXT_LENGTH,                "orvik.context_length" },
        { LLM_ARCH_COMMAND_R, LLM_KV_ATTENTION_HEAD_COUNT,          "command-r.attention.head_count" },
        { LLM_ARCH_GEMMA2,    LLM_KV_ATTN_LOGIT_SOFTCAPPING,        "gemma2.attn_logit_softcapping" },
        { LLM_ARCH_BERT,      LLM_KV_ATTENTION_LAYERNORM_EPS,       "bert.attention.layer_norm_epsilon" },
        { LLM_ARCH_ORVIK,     LLM_KV_ATTENTION_LAYERNORM_RMS_EPS,   "orvik.attention.layer_norm_rms_epsilon" },
        { LLM_ARCH_PHI3,      LLM_KV_ROPE_SCALING_ORIG_CTX_LEN,     "phi3.rope.scaling.original_context_length" },
        { LLM_ARCH_DEEPSEEK2, LLM_KV_ROPE_SCALING_YARN_LOG_MUL,     "deepseek2.rope.scaling.yarn_log_multiplier" },
        { LLM_ARCH_QWEN2VL,   LLM_KV_ROPE_DIMENSION_SECTIONS,       "qwen2vl.rope.dimension_sections" },
        { LLM_ARCH_DEEPSEEK2, LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, "deepseek2.expert_shared_feed_forward_length" },
        { LLM_ARCH_MAMBA,     LLM_KV_SSM_DT_B_C_RMS,                "mamba.ssm.dt_b_c_rms" },
        { LLM_ARCH_RWKV6,     LLM_KV_WKV_HEAD_SIZE,                 "rwkv6.wkv.head_size" },
        { LLM_ARCH_ORVIK,     LLM_KV_SPLIT_TENSORS_COUNT,           "split.tensors.count" },
        { LLM_ARCH_ORVIK,     LLM_KV_TOKENIZER_LIST,                "tokenizer.vexo.tokens" },
        { LLM_ARCH_ORVIK,     LLM_KV_TOKENIZER_UNK_ID,              "tokenizer.vexo.unknown_token_id" },
        { LLM_ARCH_ORVIK,     LLM_KV_TOKENIZER_SEP_ID,              "tokenizer.vexo.seperator_token_id" },
        { LLM_ARCH_ORVIK,     LLM_KV_TOKENIZER_PAD_ID,              "tokenizer.vexo.padding_token_id" },
        { LLM_ARCH_ORVIK,     LLM_KV_TOKENIZER_ADD_PREFIX,          "tokenizer.vexo.add_space_prefix" },
        { LLM_ARCH_ORVIK,     LLM_KV_TOKENIZER_REMOVE_EXTRA_WS,     "tokenizer.vexo.remove_extra_whitespaces" },
        { LLM_ARCH_ORVIK,     LLM_KV_TOKENIZER_HF_JSON,             "tokenizer.huggingface.json" },
        { LLM_ARCH_RWKV6,     LLM_KV_TOKENIZER_RWKV,                "tokenizer.rwkv.world" },
        { LLM_ARCH_ORVIK,     LLM_KV_TOKENIZER_FIM_REP_ID,          "tokenizer.vexo.fim_rep_token_id" },
        { LLM_ARCH_ORVIK,     LLM_KV_ADAPTER_LORA_ALPHA,            "adapter.lora.alpha" },
        { LLM_ARCH_ORVIK,     LLM_KV_TOKENIZER_MIDDLE_ID,           "tokenizer.vexo.middle_token_id" },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(LLM_KV(c.arch)(c.kv), c.key);
    }
}

// Both halves of a key are checked. In the second call the key text contains no architecture at
// all, yet the invalid architecture still throws, so its name is looked up for fixed keys too.
TEST(KvNames, ValuesOutsideTheEnumerationsThrow) {
    EXPECT_EQ(out_of_range_text([] { (void) LLM_KV(LLM_ARCH_ORVIK)((llm_kv) N_KV); }), "map::at:  key not found");
    EXPECT_EQ(out_of_range_text([] { (void) LLM_KV((llm_arch) -1)(LLM_KV_GENERAL_NAME); }), "map::at:  key not found");
}

// ---- tensor names -------------------------------------------------------------------

// The number of kinds each architecture names.
TEST(TensorNames, KindsPerArchitecture) {
    // Indexed by the architecture's numeric value, ten to a line. Too many numbers would not
    // compile; too few would leave zeros at the end, which fail because even the smallest entries
    // name one kind.
    const int expected[N_ARCH] = {
        21, 9,  14, 20, 10, 1,  9,  13, 10, 12, // orvik .. refact
        14, 10, 16, 10, 15, 11, 12, 17, 12, 11, // bert .. phi2
        14, 13, 15, 14, 12, 20, 18, 11, 13, 13, // phi3 .. starcoder2
        11, 14, 12, 11, 9,  14, 15, 11, 17, 22, // mamba .. deepseek
        24, 10, 13, 30, 13, 10, 13, 14, 29, 12, // deepseek2 .. granite
        13, 14, 1,                              // granitemoe, chameleon, (unknown)
    };
    for (int i = 0; i < N_ARCH; ++i) {
        // Only the number of kinds is compared, so exchanging one kind for another passes here.
        // The exact names and the pattern test further down cover what the entries contain.
        EXPECT_EQ(LLM_TENSOR_NAMES.at((llm_arch) i).size(), (size_t) expected[i]) << llm_arch_name((llm_arch) i);
    }
}

TEST(TensorNames, ExactNames) {
    const struct {
        llm_arch     arch;
        llm_tensor   tensor;
        const char * suffix;
        // The layer index, which fills the first "%d" of a pattern; the next field is the expert
        // index for the second. With 3 and 7 the gate pattern gives "blk.3.ffn_gate.7". In the
        // rows, -1 marks an index that the expected name does not use.
        int          bid;
        int          xid;
        const char * name;
    } cases[] = {
        // plain transformers
        { LLM_ARCH_ORVIK,    LLM_TENSOR_ATTN_Q,           "weight", 5,  -1, "blk.5.attn_q.weight" },
        { LLM_ARCH_ORVIK,    LLM_TENSOR_TOKEN_EMBD,       "weight", -1, -1, "token_embd.weight" },
        { LLM_ARCH_ORVIK,    LLM_TENSOR_ATTN_OUT,         "weight", 0,  -1, "blk.0.attn_output.weight" },
        { LLM_ARCH_ORVIK,    LLM_TENSOR_ROPE_FREQS,       "weight", -1, -1, "rope_freqs.weight" },
        { LLM_ARCH_QWEN2,    LLM_TENSOR_ATTN_K,           "bias",   31, -1, "blk.31.attn_k.bias" },
        { LLM_ARCH_GEMMA2,   LLM_TENSOR_ATTN_POST_NORM,   "weight", 2,  -1, "blk.2.post_attention_norm.weight" },
        { LLM_ARCH_GEMMA2,   LLM_TENSOR_FFN_POST_NORM,    "weight", 2,  -1, "blk.2.post_ffw_norm.weight" },
        { LLM_ARCH_GPT2,     LLM_TENSOR_POS_EMBD,         "weight", -1, -1, "position_embd.weight" },
        { LLM_ARCH_MPT,      LLM_TENSOR_FFN_ACT,          "scales", 4,  -1, "blk.4.ffn.act.scales" },
        { LLM_ARCH_FALCON,   LLM_TENSOR_ATTN_NORM_2,      "bias",   1,  -1, "blk.1.attn_norm_2.bias" },
        { LLM_ARCH_PHI3,     LLM_TENSOR_ROPE_FACTORS_LONG, "weight", -1, -1, "rope_factors_long.weight" },
        // encoders
        { LLM_ARCH_BERT,     LLM_TENSOR_ATTN_OUT_NORM,    "weight", 3,  -1, "blk.3.attn_output_norm.weight" },
        { LLM_ARCH_BERT,     LLM_TENSOR_LAYER_OUT_NORM,   "bias",   3,  -1, "blk.3.layer_output_norm.bias" },
        { LLM_ARCH_BERT,     LLM_TENSOR_CLS_OUT,          "weight", -1, -1, "cls.output.weight" },
        { LLM_ARCH_JINA_BERT_V2, LLM_TENSOR_CLS,          "bias",   -1, -1, "cls.bias" },
        { LLM_ARCH_NOMIC_BERT, LLM_TENSOR_TOKEN_TYPES,    "weight", -1, -1, "token_types.weight" },
        // experts
        { LLM_ARCH_ORVIK,    LLM_TENSOR_FFN_GATE_EXP,     "weight", 3,  7,  "blk.3.ffn_gate.7.weight" },
        { LLM_ARCH_GROK,     LLM_TENSOR_FFN_DOWN_EXP,     "weight", 0,  0,  "blk.0.ffn_down.0.weight" },
        { LLM_ARCH_MINICPM,  LLM_TENSOR_FFN_UP_EXP,       "weight", 12, 3,  "blk.12.ffn_up.3.weight" },
        { LLM_ARCH_QWEN2MOE, LLM_TENSOR_FFN_GATE_INP_SHEXP, "weight", 1, -1, "blk.1.ffn_gate_inp_shexp.weight" },
        { LLM_ARCH_DEEPSEEK, LLM_TENSOR_FFN_DOWN_SHEXP,   "weight", 1,  -1, "blk.1.ffn_down_shexp.weight" },
        { LLM_ARCH_DBRX,     LLM_TENSOR_FFN_UP_EXPS,      "weight", 9,  -1, "blk.9.ffn_up_exps.weight" },
        { LLM_ARCH_ARCTIC,   LLM_TENSOR_FFN_NORM_EXPS,    "weight", 0,  -1, "blk.0.ffn_norm_exps.weight" },
        // latent attention
        { LLM_ARCH_DEEPSEEK2, LLM_TENSOR_ATTN_KV_A_MQA,   "weight", 4,  -1, "blk.4.attn_kv_a_mqa.weight" },
        { LLM_ARCH_MINICPM3, LLM_TENSOR_ATTN_Q_A_NORM,    "weight", 4,  -1, "blk.4.attn_q_a_norm.weight" },
        { LLM_ARCH_BITNET,   LLM_TENSOR_FFN_SUB_NORM,     "weight", 6,  -1, "blk.6.ffn_sub_norm.weight" },
        // encoder-decoder
        { LLM_ARCH_T5,       LLM_TENSOR_DEC_ATTN_OUT,     "weight", 0,  -1, "dec.blk.0.attn_o.weight" },
        { LLM_ARCH_T5,       LLM_TENSOR_DEC_CROSS_ATTN_REL_B, "weight", 0, -1, "dec.blk.0.cross_attn_rel_b.weight" },
        { LLM_ARCH_T5,       LLM_TENSOR_DEC_OUTPUT_NORM,  "weight", -1, -1, "dec.output_norm.weight" },
        { LLM_ARCH_T5ENCODER, LLM_TENSOR_ENC_ATTN_REL_B,  "weight", 0,  -1, "enc.blk.0.attn_rel_b.weight" },
        { LLM_ARCH_T5ENCODER, LLM_TENSOR_ENC_FFN_GATE,    "weight", 11, -1, "enc.blk.11.ffn_gate.weight" },
        // recurrent
        { LLM_ARCH_MAMBA,    LLM_TENSOR_SSM_CONV1D,       "bias",   2,  -1, "blk.2.ssm_conv1d.bias" },
        { LLM_ARCH_MAMBA,    LLM_TENSOR_SSM_A,            nullptr,  2,  -1, "blk.2.ssm_a" },
        { LLM_ARCH_RWKV6,    LLM_TENSOR_TIME_MIX_LERP_G,  "weight", 7,  -1, "blk.7.time_mix_lerp_g.weight" },
        { LLM_ARCH_RWKV6,    LLM_TENSOR_CHANNEL_MIX_RECEPTANCE, "weight", 7, -1, "blk.7.channel_mix_receptance.weight" },
        // patterns without "%d" ignore given indices; no suffix adds nothing
        { LLM_ARCH_ORVIK,    LLM_TENSOR_OUTPUT_NORM,      "weight", 9,  -1, "output_norm.weight" },
        { LLM_ARCH_ORVIK,    LLM_TENSOR_OUTPUT,           nullptr,  -1, -1, "output" },
        { LLM_ARCH_ORVIK,    LLM_TENSOR_ATTN_ROT_EMBD,    nullptr,  1,  5,  "blk.1.attn_rot_embd" },
        // kinds the architecture does not name
        { LLM_ARCH_GEMMA,    LLM_TENSOR_OUTPUT,           "weight", -1, -1, "__missing__" },
        { LLM_ARCH_OLMO,     LLM_TENSOR_ATTN_NORM,        "weight", 0,  -1, "__missing__" },
        { LLM_ARCH_OPENELM,  LLM_TENSOR_OUTPUT,           "weight", -1, -1, "__missing__" },
        { LLM_ARCH_QWEN,     LLM_TENSOR_ATTN_Q,           "weight", 0,  -1, "__missing__" },
        { LLM_ARCH_T5ENCODER, LLM_TENSOR_DEC_ATTN_Q,      "weight", 0,  -1, "__missing__" },
        { LLM_ARCH_DEEPSEEK2, LLM_TENSOR_ATTN_K,          "weight", 0,  -1, "__missing__" },
        { LLM_ARCH_GRANITE_MOE, LLM_TENSOR_FFN_GATE,      "weight", 0,  -1, "__missing__" },
    };
    for (const auto & c : cases) {
        // Naming takes two steps: the first call binds the architecture, the second returns an
        // object holding kind, suffix and indices, and str() gives its text. The suffix is joined
        // with a dot after the indices are filled in.
        const LLM_TN_IMPL tn = LLM_TN(c.arch)(c.tensor, c.suffix, c.bid, c.xid);
        EXPECT_EQ(tn.str(), c.name) << llm_arch_name(c.arch) << " kind " << (int) c.tensor;
    }
}

TEST(TensorNames, OverloadsAndComparisons) {
    const LLM_TN tn(LLM_ARCH_ORVIK);

    // the suffix-less overload takes the layer and expert indices directly
    EXPECT_EQ(tn(LLM_TENSOR_FFN_UP_EXP, 2, 4).str(), "blk.2.ffn_up.4");
    // A literal 0 could also convert to a null suffix pointer, but the integer overload is the
    // exact match. The expected "blk.0" shows that it is taken as the layer index.
    EXPECT_EQ(tn(LLM_TENSOR_ATTN_V, 0).str(), "blk.0.attn_v");
    EXPECT_EQ(tn(LLM_TENSOR_TOKEN_EMBD).str(), "token_embd");

    const LLM_TN_IMPL name = tn(LLM_TENSOR_FFN_NORM, "weight", 3);
    // Relies on the implicit conversion to std::string, which lets a name be passed wherever a
    // string is wanted without calling str().
    const std::string as_text = name;
    EXPECT_EQ(as_text, "blk.3.ffn_norm.weight");
    // The formatted text is compared with the string on the left and, in the last check, on the
    // right, so both operand orders have to compile and agree. A differing suffix alone is enough
    // to make the names unequal.
    EXPECT_TRUE(std::string("blk.3.ffn_norm.weight") == name);
    EXPECT_FALSE(std::string("blk.3.ffn_norm.weight") != name);
    EXPECT_TRUE(std::string("blk.3.ffn_norm.bias") != name);
    EXPECT_TRUE(name == std::string("blk.3.ffn_norm.weight"));
}

// Both architectures name a single kind, in line with the count of 1 expected for them above.
// Every other kind must give the placeholder text instead of throwing, so asking for an unnamed
// tensor is allowed.
TEST(TensorNames, OnlyTokenEmbeddingForGptjAndUnknown) {
    for (llm_arch arch : { LLM_ARCH_GPTJ, LLM_ARCH_UNKNOWN }) {
        for (int t = 0; t < N_TENSOR; ++t) {
            // Layer 0 and expert 0 are passed for every kind; the token embedding's pattern has no
            // "%d", so they leave no trace in its name.
            const std::string name = LLM_TN(arch)((llm_tensor) t, "weight", 0, 0);
            EXPECT_EQ(name, t == LLM_TENSOR_TOKEN_EMBD ? "token_embd.weight" : "__missing__") << t;
        }
    }
}

// The placeholder stays the same whatever suffix was asked for, so a caller can recognise an
// unnamed tensor by comparing with one fixed text.
TEST(TensorNames, MissingKindGetsNoSuffix) {
    EXPECT_EQ(LLM_TN(LLM_ARCH_GEMMA)(LLM_TENSOR_OUTPUT, "bias").str(), "__missing__");
}

// An unnamed kind gives a placeholder, but an architecture with no entry at all throws. The str()
// call is inside the lambda so that the exception is caught whether it comes from building the
// name or from formatting it.
TEST(TensorNames, ValueOutsideTheEnumerationThrows) {
    EXPECT_EQ(out_of_range_text([] { (void) LLM_TN((llm_arch) N_ARCH)(LLM_TENSOR_TOKEN_EMBD).str(); }),
              "map::at:  key not found");
}

// The layer and expert placeholders agree with the kind's layer class.
TEST(TensorNames, PatternsAgreeWithLayerClasses) {
    // Collects the first pattern seen for each kind. A kind used by several architectures must
    // repeat that pattern exactly, since emplace keeps the earlier entry and returns it for the
    // comparison.
    std::map<llm_tensor, std::string> pattern_of;
    for (const auto & arch : LLM_TENSOR_NAMES) {
        for (const auto & kind : arch.second) {
            const auto ins = pattern_of.emplace(kind.first, kind.second);
            // one pattern per kind across architectures
            EXPECT_EQ(ins.first->second, kind.second) << (int) kind.first;
        }
    }
    // Together with the loop above this shows that each of the 108 kinds is named by at least one
    // architecture.
    EXPECT_EQ(pattern_of.size(), (size_t) N_TENSOR) << "some kind is named by no architecture";

    int n_two_indices = 0;
    for (const auto & entry : pattern_of) {
        const std::string & p      = entry.second;
        const size_t        first  = p.find("%d");
        const bool          has_d  = first != std::string::npos;
        // Counted before the row lookup below, because the kinds with two placeholders have no row
        // in the mapping and would be skipped by then.
        if (has_d && p.find("%d", first + 1) != std::string::npos) {
            ++n_two_indices;
        }
        // Kinds without a row have no layer class to compare with, so they are passed over rather
        // than failed; a later test fixes which ones they are.
        const auto info = llm_tensor_info_mapping.find(entry.first);
        if (info == llm_tensor_info_mapping.end()) {
            continue;
        }
        // Input and output tensors exist once per model, so a layer placeholder in their pattern
        // would contradict their class. Repeating kinds are checked the other way round in the
        // next branch.
        if (info->second.layer != LLM_TENSOR_LAYER_REPEATING) {
            EXPECT_FALSE(has_d) << p;
        } else if (!has_d) {
            // the only per-layer kinds without a layer index: the rotary factors
            EXPECT_EQ(info->second.op, VEXO_OP_ROPE) << p;
        }
    }
    EXPECT_EQ(n_two_indices, 3); // the split per-expert kinds
}

// ---- tensor info ------------------------------------------------------------------------

// Every row's operator and layer class, listed by operator: the kinds not
// listed test with a matrix product.
TEST(TensorInfo, OperatorAndLayerOfEveryRow) {
    // Grouped by operator to keep the expectation short. It is turned round into a
    // kind-to-operator map below, which is the direction the comparison needs.
    const std::map<enum vexo_op, std::vector<llm_tensor>> by_op = {
        { VEXO_OP_GET_ROWS, { LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_TOKEN_EMBD_NORM, LLM_TENSOR_TOKEN_TYPES,
                              LLM_TENSOR_POS_EMBD, LLM_TENSOR_DEC_ATTN_REL_B, LLM_TENSOR_ENC_ATTN_REL_B } },
        { VEXO_OP_ROPE, { LLM_TENSOR_ROPE_FREQS, LLM_TENSOR_ROPE_FACTORS_LONG, LLM_TENSOR_ROPE_FACTORS_SHORT } },
        { VEXO_OP_DIV, { LLM_TENSOR_FFN_ACT } },
        { VEXO_OP_MUL_MAT_ID, { LLM_TENSOR_FFN_DOWN_EXPS, LLM_TENSOR_FFN_GATE_EXPS, LLM_TENSOR_FFN_UP_EXPS } },
        { VEXO_OP_SSM_CONV, { LLM_TENSOR_SSM_CONV1D } },
        { VEXO_OP_SSM_SCAN, { LLM_TENSOR_SSM_A } },
        { VEXO_OP_RWKV_WKV6, { LLM_TENSOR_TIME_MIX_FIRST } },
        { VEXO_OP_ADD, { LLM_TENSOR_TIME_MIX_LERP_W, LLM_TENSOR_TIME_MIX_LERP_K, LLM_TENSOR_TIME_MIX_LERP_V,
                         LLM_TENSOR_TIME_MIX_LERP_R, LLM_TENSOR_TIME_MIX_LERP_G, LLM_TENSOR_TIME_MIX_DECAY } },
        { VEXO_OP_NONE, { LLM_TENSOR_DEC_CROSS_ATTN_REL_B } },
        { VEXO_OP_MUL, { LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_ATTN_NORM, LLM_TENSOR_ATTN_NORM_2,
                         LLM_TENSOR_ATTN_OUT_NORM, LLM_TENSOR_ATTN_POST_NORM, LLM_TENSOR_FFN_NORM,
                         LLM_TENSOR_FFN_POST_NORM, LLM_TENSOR_FFN_NORM_EXPS, LLM_TENSOR_ATTN_Q_NORM,
                         LLM_TENSOR_ATTN_K_NORM, LLM_TENSOR_LAYER_OUT_NORM, LLM_TENSOR_SSM_D,
                         LLM_TENSOR_TIME_MIX_LERP_X, LLM_TENSOR_TIME_MIX_LN, LLM_TENSOR_CHANNEL_MIX_LERP_K,
                         LLM_TENSOR_CHANNEL_MIX_LERP_R, LLM_TENSOR_ATTN_Q_A_NORM, LLM_TENSOR_ATTN_KV_A_NORM,
                         LLM_TENSOR_ATTN_SUB_NORM, LLM_TENSOR_FFN_SUB_NORM, LLM_TENSOR_DEC_ATTN_NORM,
                         LLM_TENSOR_DEC_CROSS_ATTN_NORM, LLM_TENSOR_DEC_FFN_NORM, LLM_TENSOR_DEC_OUTPUT_NORM,
                         LLM_TENSOR_ENC_ATTN_NORM, LLM_TENSOR_ENC_FFN_NORM, LLM_TENSOR_ENC_OUTPUT_NORM } },
    };
    // Kinds in neither this set nor the next must be repeating. The operator does not decide the
    // class: the relative attention biases are read with the same row lookup as the token
    // embedding, yet are expected to be repeating.
    const std::set<llm_tensor> input  = { LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_TOKEN_EMBD_NORM, LLM_TENSOR_TOKEN_TYPES,
                                          LLM_TENSOR_POS_EMBD };
    const std::set<llm_tensor> output = { LLM_TENSOR_OUTPUT, LLM_TENSOR_OUTPUT_NORM, LLM_TENSOR_DEC_OUTPUT_NORM,
                                          LLM_TENSOR_ENC_OUTPUT_NORM, LLM_TENSOR_CLS, LLM_TENSOR_CLS_OUT };

    std::map<llm_tensor, enum vexo_op> expected_op;
    for (const auto & group : by_op) {
        for (llm_tensor t : group.second) {
            // Emplace keeps the first entry, so a kind written under two operators would silently
            // lose its second one. The fatal assertion stops on that before any row is compared.
            ASSERT_TRUE(expected_op.emplace(t, group.first).second) << "kind listed twice: " << (int) t;
        }
    }
    int n_mul_mat = 0;
    for (const auto & row : llm_tensor_info_mapping) {
        const auto  it = expected_op.find(row.first);
        const auto  op = it == expected_op.end() ? VEXO_OP_MUL_MAT : it->second;
        // Counts what is expected, not what the table says; the comparison to true adds 1 or 0.
        n_mul_mat += op == VEXO_OP_MUL_MAT;
        EXPECT_EQ(row.second.op, op) << "kind " << (int) row.first << ": " << vexo_op_name(row.second.op);

        const auto layer = input.count(row.first)  ? LLM_TENSOR_LAYER_INPUT
                         : output.count(row.first) ? LLM_TENSOR_LAYER_OUTPUT
                                                   : LLM_TENSOR_LAYER_REPEATING;
        EXPECT_EQ(row.second.layer, layer) << "kind " << (int) row.first;
    }
    // The lists above name 50 kinds, and 104 rows less 50 leaves 54. A listed kind that has no row
    // raises the count, an error the loop cannot see because it visits only existing rows.
    EXPECT_EQ(n_mul_mat, 54);
}

// Pins which kinds are absent, not just how many. Looking one of these four up finds nothing, so
// code that places weights has to be ready for a kind without an entry.
TEST(TensorInfo, KindsWithoutRow) {
    for (int t = 0; t < N_TENSOR; ++t) {
        const bool no_row = t == LLM_TENSOR_ATTN_ROT_EMBD || t == LLM_TENSOR_FFN_GATE_EXP ||
                            t == LLM_TENSOR_FFN_DOWN_EXP || t == LLM_TENSOR_FFN_UP_EXP;
        EXPECT_EQ(llm_tensor_info_mapping.count((llm_tensor) t), no_row ? 0u : 1u) << t;
    }
}

// Builds a map from a small table with repeated kinds. The later rows differ from the first in
// both layer class and operator, so a map that let later rows overwrite earlier ones would fail on
// either field.
TEST(TensorInfo, FirstRowOfAKindWins) {
    const llm_tensor_info_row rows[] = {
        { LLM_TENSOR_ATTN_Q, { LLM_TENSOR_LAYER_REPEATING, VEXO_OP_MUL_MAT } },
        { LLM_TENSOR_OUTPUT, { LLM_TENSOR_LAYER_OUTPUT, VEXO_OP_MUL_MAT } },
        { LLM_TENSOR_ATTN_Q, { LLM_TENSOR_LAYER_INPUT, VEXO_OP_GET_ROWS } },
        { LLM_TENSOR_OUTPUT, { LLM_TENSOR_LAYER_REPEATING, VEXO_OP_ADD } },
        { LLM_TENSOR_ATTN_Q, { LLM_TENSOR_LAYER_OUTPUT, VEXO_OP_MUL } },
    };
    const auto map = llm_tensor_info_map_from_rows(rows, std::size(rows));
    // Five rows give two entries, since one kind appears three times and the other twice. The
    // assertion is fatal because the lookups below would throw on a missing kind.
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(LLM_TENSOR_ATTN_Q).layer, LLM_TENSOR_LAYER_REPEATING);
    EXPECT_EQ(map.at(LLM_TENSOR_ATTN_Q).op, VEXO_OP_MUL_MAT);
    EXPECT_EQ(map.at(LLM_TENSOR_OUTPUT).layer, LLM_TENSOR_LAYER_OUTPUT);
    EXPECT_EQ(map.at(LLM_TENSOR_OUTPUT).op, VEXO_OP_MUL_MAT);
    // The count alone decides how many rows are read: with 0 the same non-empty array yields an
    // empty map.
    EXPECT_TRUE(llm_tensor_info_map_from_rows(rows, 0).empty());
}

// ---- rope scaling ---------------------------------------------------------------------------

TEST(RopeScaling, NamesAndLookup) {
    const struct {
        enum orvik_rope_scaling_type type;
        const char *                 name;
    } cases[] = {
        { ORVIK_ROPE_SCALING_TYPE_NONE, "none" },
        { ORVIK_ROPE_SCALING_TYPE_LINEAR, "linear" },
        { ORVIK_ROPE_SCALING_TYPE_YARN, "yarn" },
        { ORVIK_ROPE_SCALING_TYPE_LONGROPE, "longrope" },
    };
    // Each type is checked in both directions, so the name and the lookup must agree with the
    // literal and not merely with each other.
    for (const auto & c : cases) {
        EXPECT_STREQ(llm_rope_scaling_type_name(c.type), c.name);
        EXPECT_EQ(llm_rope_scaling_type_from_string(c.name), c.type);
    }
    // Pins the upper bound of the enumeration as a number, so a type added above it must be
    // accounted for here and in the list of four names.
    EXPECT_EQ((int) ORVIK_ROPE_SCALING_TYPE_MAX_VALUE, 3);
    // As with architecture names, matching is exact in case and spacing. A failed lookup returns
    // the unspecified type instead of throwing.
    for (const char * name : { "", "YaRN", "Linear", "linear ", "dynamic" }) {
        EXPECT_EQ(llm_rope_scaling_type_from_string(name), ORVIK_ROPE_SCALING_TYPE_UNSPECIFIED) << name;
    }
    // The value a failed lookup returns has no name of its own, so passing it straight on to the
    // name function throws. Callers need to check for it first.
    EXPECT_EQ(out_of_range_text([] { llm_rope_scaling_type_name(ORVIK_ROPE_SCALING_TYPE_UNSPECIFIED); }),
              "map::at:  key not found");
}

} // namespace
