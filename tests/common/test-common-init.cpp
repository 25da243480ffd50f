// Start-up from the settings: the model and context parameter mappings field
// by field, start-up with the bundled model and with small fixtures (warm-up
// tokens, an empty cache and reset counters afterwards, the end-of-generation
// biases, the penalty windows), the failure paths with their messages, and the
// bridge that carries the libraries' log into the application log.
#include "common.h"
#include "log.h"

#include "build-info.h"
#include "common/init-fixture.h"
#include "orvik/orvik-test.h"
#include "support/adapter-files.h"
#include "support/arch-fixtures.h"
#include "support/death-test.h"
#include "support/temp-files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ORVIK_MODELS_DIR has to be a string literal, because the path is joined to it at compile time.
// The tests below depend on this model's own values: BOS is 1, EOS is 2 and is its single
// end-of-generation token, and the default layer range for control vectors comes out as 1 to 6.
const char * const tiny_model = ORVIK_MODELS_DIR "/tiny-orvik-f32.vexf";

// What the application log wrote while fn ran, read back from a log file with
// level tags ("I ", "W ", "E ") before each record. The worker writes
// asynchronously, so the file is read only after a pause has let it print
// everything queued.
template <typename F> std::string app_log_of(F fn) {
    test_support::temp_dir dir;
    const std::string      path = dir.file("app.log");
    // The main log is shared by the whole process, so the prefix and the file are set before fn
    // runs and undone afterwards. Without the prefix the records would lack the "I ", "W " and "E
    // " tags that the expected texts begin with.
    common_log_set_prefix(common_log_main(), true);
    common_log_set_file(common_log_main(), path.c_str());
    fn();
    common_log_pause(common_log_main());
    common_log_set_file(common_log_main(), nullptr); // resumes the worker without a file
    common_log_set_prefix(common_log_main(), false);
    // The file is opened after it has been detached from the log. The folder was declared first
    // and is therefore destroyed last, after this stream has closed and the text has been copied
    // into the result.
    std::ifstream      in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The libraries log into the application log in every test, as after common_init.
class log_bridge_environment : public testing::Environment {
public:
    void SetUp() override { orvik_log_set(common_init_log_callback, nullptr); }
    void TearDown() override { orvik_log_set(nullptr, nullptr); }
};
// GoogleTest takes ownership of the environment, so nothing here deletes it. The variable exists
// to make the registration run during static initialisation, before the tests start.
testing::Environment * const log_bridge = testing::AddGlobalTestEnvironment(new log_bridge_environment);

// Counts matches that do not overlap, because each search resumes behind the previous match: "aa"
// is found once in "aaa". The part must not be empty, since the search would then stay at the same
// place and never end.
int count_of(const std::string & text, const std::string & part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        n++;
    }
    return n;
}

using common_test::init_holder;
using common_test::quick_params;

// The token ids the graph looked up in the token embedding, one list per
// computed graph, seen through the evaluation callback.
struct token_lookups {
    // Filled in the order in which the graphs are computed, so a test can check both how many
    // evaluations took place and which ids each one read. An empty list means that nothing was
    // evaluated.
    std::vector<std::vector<int32_t>> graphs;

    // Serves both kinds of call. With ask set it just answers whether the tensor is a lookup in
    // the token embedding. Without ask the ids are ready to be read, and they are copied if the
    // tensor is such a lookup.
    static bool observe(struct vexo_tensor * t, bool ask, void * user_data) {
        // The order of the conditions matters. The operation is tested first, so src[1] is
        // dereferenced only for a row lookup, and src[0] is checked for null before its name is
        // read. The type test protects the cast to int32_t further down.
        const bool embedding_lookup = t->op == VEXO_OP_GET_ROWS && t->src[0] != nullptr &&
                                      std::strcmp(t->src[0]->name, "token_embd.weight") == 0 &&
                                      t->src[1]->type == VEXO_TYPE_I32;
        if (ask || !embedding_lookup) {
            return embedding_lookup;
        }
        // The ids are the second source of the lookup and ne[0] is their number. A batch of BOS
        // and EOS has ne[0] = 2 and appends the list { 1, 2 }. They are copied because the list is
        // read long after the graph has run.
        const int32_t * ids = static_cast<const int32_t *>(t->src[1]->data);
        static_cast<token_lookups *>(user_data)->graphs.emplace_back(ids, ids + t->src[1]->ne[0]);
        return true;
    }

    // Stores a plain pointer to this object in the settings, so the object must neither move nor
    // die before the context made from them. The tests declare it ahead of the init_holder, which
    // is then destroyed first.
    void attach(common_params & p) {
        p.cb_eval           = observe;
        p.cb_eval_user_data = this;
    }
};

// ---- parameter mappings ------------------------------------------------------------

struct field_row {
    const char * field;
    // One type for all rows lets integers, enums, flags and floats share a table. A double holds
    // 32-bit integers and floats exactly, so comparing with EXPECT_EQ loses nothing.
    double       actual;
    double       expected;
};

// The second argument is pasted behind "dst." and also turned into the row's name, so it may be a
// whole comparison. FIELD(c, cb_eval == cb, true) becomes c.cb_eval == cb, cast to 1.0 or 0.0.
// Pointers are checked this way because they cannot be cast to double.
#define FIELD(dst, dfield, expected) field_row { #dfield, static_cast<double>(dst.dfield), static_cast<double>(expected) }

// The numeric settings all differ from one another, so two fields swapped in the mapping would
// show up as two failing rows, for example 77 against 11 for the batch sizes.
TEST(CommonInitParams, ContextFieldsComeFromTheirSettings) {
    static int marker = 0;
    // The lambda captures nothing, so it converts to the plain function pointer that the settings
    // hold. It is never called here; like the marker, it just supplies an address to recognise in
    // the result.
    auto       cb     = [](struct vexo_tensor *, bool, void *) { return false; };

    common_params p;
    p.n_ctx                     = 333;
    p.n_batch                   = 77;
    p.n_ubatch                  = 11;
    p.n_parallel                = 3;
    p.cpuparams.n_threads       = 5;
    p.cpuparams_batch.n_threads = 9;
    p.rope_scaling_type         = ORVIK_ROPE_SCALING_TYPE_YARN;
    p.pooling_type              = ORVIK_POOLING_TYPE_MEAN;
    p.attention_type            = ORVIK_ATTENTION_TYPE_NON_CAUSAL;
    p.rope_freq_base            = 12345.0f;
    p.rope_freq_scale           = 0.25f;
    p.yarn_ext_factor           = 0.5f;
    p.yarn_attn_factor          = 1.5f;
    p.yarn_beta_fast            = 31.0f;
    p.yarn_beta_slow            = 2.0f;
    p.yarn_orig_ctx             = 1024;
    p.defrag_thold              = 0.75f;
    p.cb_eval                   = cb;
    p.cb_eval_user_data         = &marker;
    p.logits_all                = true;
    p.embedding                 = true;
    // The one flag whose meaning is turned round on the way: no_kv_offload = true must arrive as
    // offload_kqv = false.
    p.no_kv_offload             = true;
    p.flash_attn                = true;
    p.no_perf                   = true;
    p.cache_type_k              = VEXO_TYPE_Q8_0;
    p.cache_type_v              = VEXO_TYPE_Q4_0;

    const orvik_context_params c = common_context_params_to_orvik(p);
    const orvik_context_params d = orvik_context_default_params();
    const field_row            rows[] = {
        FIELD(c, n_ctx, 333), FIELD(c, n_batch, 77), FIELD(c, n_ubatch, 11), FIELD(c, n_seq_max, 3),
        FIELD(c, n_threads, 5), FIELD(c, n_threads_batch, 9),
        FIELD(c, rope_scaling_type, ORVIK_ROPE_SCALING_TYPE_YARN), FIELD(c, pooling_type, ORVIK_POOLING_TYPE_MEAN),
        FIELD(c, attention_type, ORVIK_ATTENTION_TYPE_NON_CAUSAL),
        FIELD(c, rope_freq_base, 12345.0f), FIELD(c, rope_freq_scale, 0.25f), FIELD(c, yarn_ext_factor, 0.5f),
        FIELD(c, yarn_attn_factor, 1.5f), FIELD(c, yarn_beta_fast, 31.0f), FIELD(c, yarn_beta_slow, 2.0f),
        FIELD(c, yarn_orig_ctx, 1024), FIELD(c, defrag_thold, 0.75f),
        FIELD(c, cb_eval == cb, true), FIELD(c, cb_eval_user_data == &marker, true),
        FIELD(c, logits_all, true), FIELD(c, embeddings, true), FIELD(c, offload_kqv, false),
        FIELD(c, flash_attn, true), FIELD(c, no_perf, true),
        FIELD(c, type_k, VEXO_TYPE_Q8_0), FIELD(c, type_v, VEXO_TYPE_Q4_0),
        // never set from the settings
        FIELD(c, abort_callback == d.abort_callback, true),
        FIELD(c, abort_callback_data == d.abort_callback_data, true),
    };
    for (const field_row & row : rows) {
        EXPECT_EQ(row.actual, row.expected) << row.field;
    }
}

// The first half covers settings left alone, the second shows that reranking overrides two fields
// at once: it switches embeddings on and replaces the chosen MEAN pooling with RANK.
TEST(CommonInitParams, ContextDefaultsBatchThreadsAndReranking) {
    common_params p;
    p.cpuparams.n_threads = 6; // the batch set keeps -1: it takes the generation count
    orvik_context_params c = common_context_params_to_orvik(p);
    EXPECT_EQ(c.n_threads_batch, 6);
    EXPECT_TRUE(c.offload_kqv);
    EXPECT_FALSE(c.embeddings);
    EXPECT_EQ(c.pooling_type, ORVIK_POOLING_TYPE_UNSPECIFIED);
    EXPECT_EQ(c.n_ctx, 4096u);

    p.reranking    = true;
    p.pooling_type = ORVIK_POOLING_TYPE_MEAN; // reranking wins over a chosen pooling
    c              = common_context_params_to_orvik(p);
    EXPECT_TRUE(c.embeddings);
    EXPECT_EQ(c.pooling_type, ORVIK_POOLING_TYPE_RANK);
}

TEST(CommonInitParams, ModelFieldsComeFromTheirSettings) {
    common_params p;
    p.n_gpu_layers    = 7;
    p.main_gpu        = 2;
    p.split_mode      = ORVIK_SPLIT_MODE_ROW;
    p.tensor_split[0] = 0.25f;
    p.rpc_servers     = "host:50052";
    p.use_mmap        = false;
    p.use_mlock       = true;
    p.check_tensors   = true;
    ASSERT_TRUE(string_parse_kv_override("orvik.context_length=int:128", p.kv_overrides));
    // The override list is handed over as a bare pointer without a length, so an entry with an
    // empty key has to close it. The mapping asserts this, as the death test below shows.
    p.kv_overrides.emplace_back();
    p.kv_overrides.back().key[0] = 0;
    // The device list is also passed without a length and ends at the null entry. The check
    // compares the address of the list, so the test does not depend on which device comes first.
    vexo_backend_dev_t devices[2] = { vexo_backend_dev_get(0), nullptr };
    p.devices.assign(devices, devices + 2);

    // The result borrows from the settings: tensor_split, kv_overrides and devices point into p,
    // as the rows below check. So p must stay alive, and its vectors must not grow, for as long as
    // m is in use.
    const orvik_model_params m = common_model_params_to_orvik(p);
    const orvik_model_params d = orvik_model_default_params();
    const field_row          rows[] = {
        FIELD(m, n_gpu_layers, 7), FIELD(m, main_gpu, 2), FIELD(m, split_mode, ORVIK_SPLIT_MODE_ROW),
        FIELD(m, tensor_split == p.tensor_split, true), FIELD(m, use_mmap, false), FIELD(m, use_mlock, true),
        FIELD(m, check_tensors, true), FIELD(m, kv_overrides == p.kv_overrides.data(), true),
        FIELD(m, devices == p.devices.data(), true),
        FIELD(m, progress_callback == d.progress_callback, true),
        FIELD(m, progress_callback_user_data == d.progress_callback_user_data, true),
        FIELD(m, vocab_only, false),
    };
    for (const field_row & row : rows) {
        EXPECT_EQ(row.actual, row.expected) << row.field;
    }
    EXPECT_STREQ(m.rpc_servers, "host:50052");
}

TEST(CommonInitParams, ModelDefaultsLeaveTheLibraryDefaults) {
    const common_params      p;
    const orvik_model_params m = common_model_params_to_orvik(p);
    const orvik_model_params d = orvik_model_default_params();
    EXPECT_EQ(m.devices, nullptr);                 // empty device list
    EXPECT_EQ(m.n_gpu_layers, d.n_gpu_layers);     // -1 keeps the library's count
    EXPECT_EQ(m.kv_overrides, nullptr);            // no overrides
    // EXPECT_STREQ tells a null pointer from an empty string, so this also requires the field to
    // point to a real, empty text.
    EXPECT_STREQ(m.rpc_servers, "");
    EXPECT_TRUE(m.use_mmap);
}

// Uses the same override as the mapping test but leaves out the closing empty key. The expected
// text is the asserted expression itself, so rewording the assertion means changing it here too.
// GoogleTest runs suites named *DeathTest ahead of the others.
TEST(CommonInitParamsDeathTest, UnterminatedOverridesAreFatal) {
    common_params p;
    ASSERT_TRUE(string_parse_kv_override("orvik.context_length=int:128", p.kv_overrides));
    test_support::expect_failed_asserts({
        { "params.kv_overrides.back().key[0] == 0 && \"KV overrides not terminated with empty key\"",
          [&] { common_model_params_to_orvik(p); } },
    });
}

// ---- start-up with the bundled model -----------------------------------------------

TEST(CommonInitFromParams, BundledModelComesUpWarmedWithAnEmptyCacheAndResetCounters) {
    token_lookups seen;
    common_params p = quick_params(tiny_model);
    // -1 asks for a window as long as the context. Start-up resolves it and writes the result back
    // into p, which is why the test can read 64, the context size, from the same settings
    // afterwards.
    p.sampling.penalty_last_n     = -1;
    p.sampling.dry_penalty_last_n = -1;
    seen.attach(p);

    init_holder h;
    const std::string log = app_log_of([&] { h.r = common_init_from_params(p); });
    ASSERT_NE(h.r.model, nullptr) << log;
    ASSERT_NE(h.r.context, nullptr);
    EXPECT_TRUE(h.r.lora_adapters.empty());

    EXPECT_NE(log.find("W common_init_from_params: warming up the model with an empty run - please wait ... "
                       "(--no-warmup to disable)\n"),
              std::string::npos)
        << log;
    // the warm-up evaluated BOS then EOS in one batch
    ASSERT_EQ(seen.graphs.size(), 1u);
    EXPECT_EQ(seen.graphs[0], (std::vector<int32_t>{ 1, 2 }));

    // The warm-up put two tokens through the model, so these checks show that they were removed
    // again: no cell is in use, and the highest position of sequence 0 is -1, the value for an
    // empty sequence.
    EXPECT_EQ(orvik_get_kv_cache_used_cells(h.r.context), 0);
    EXPECT_EQ(orvik_kv_cache_seq_pos_max(h.r.context, 0), -1);
    const orvik_perf_context_data perf = orvik_perf_context(h.r.context);
    EXPECT_EQ(perf.t_p_eval_ms, 0.0);
    EXPECT_EQ(perf.t_eval_ms, 0.0);
    EXPECT_LE(perf.n_p_eval, 1); // the counts read at least 1
    EXPECT_LE(perf.n_eval, 1);

    // both penalty windows took the context size
    EXPECT_EQ(p.sampling.penalty_last_n, 64);
    EXPECT_EQ(p.sampling.dry_penalty_last_n, 64);
    EXPECT_NE(log.find("I common_init_from_params: setting penalty_last_n to ctx_size = 64\n"), std::string::npos);
    EXPECT_NE(log.find("I common_init_from_params: setting dry_penalty_last_n to ctx_size = 64\n"),
              std::string::npos);

    // the first real decode starts at position 0
    std::vector<orvik_token> prompt = { 1, 300, 301 };
    ASSERT_EQ(orvik_decode(h.r.context, orvik_batch_get_one(prompt.data(), (int32_t) prompt.size())), 0);
    // The three prompt tokens take positions 0, 1 and 2, so the highest is 2. Tokens left over
    // from the warm-up would be counted in as well.
    EXPECT_EQ(orvik_kv_cache_seq_pos_max(h.r.context, 0), 2);
}

TEST(CommonInitFromParams, WarmUpIsCutToTheBatchAndCanBeSwitchedOff) {
    struct row {
        bool                              warmup;
        int32_t                           n_batch;
        std::vector<std::vector<int32_t>> graphs;
    };
    // The warm-up batch would be { 1, 2 }. With n_batch = 1 it is cut to { 1 }, and with the
    // warm-up off no graph is computed at all, so the list of graphs stays empty.
    const row rows[] = {
        { true, 1, { { 1 } } }, // only the first n_batch tokens
        { false, 32, {} },
    };
    for (const row & r : rows) {
        token_lookups seen;
        common_params p = quick_params(tiny_model);
        p.warmup        = r.warmup;
        p.n_batch       = r.n_batch;
        p.n_ubatch      = r.n_batch;
        seen.attach(p);
        init_holder       h;
        const std::string log = app_log_of([&] { h.r = common_init_from_params(p); });
        ASSERT_NE(h.r.context, nullptr) << log;
        EXPECT_EQ(seen.graphs, r.graphs) << "warmup " << r.warmup;
        EXPECT_EQ(log.find("warming up") != std::string::npos, r.warmup);
        EXPECT_EQ(orvik_get_kv_cache_used_cells(h.r.context), 0);
    }
}

TEST(CommonInitFromParams, PenaltyWindowsOtherThanMinusOneStay) {
    // 64 equals the context size, so that round shows that a window given with this value is not
    // reported as having been set. 0 must stay 0 and not be taken for "unset".
    for (int32_t n : { 0, 5, 64 }) {
        common_params p               = quick_params(tiny_model);
        p.warmup                      = false;
        p.sampling.penalty_last_n     = n;
        p.sampling.dry_penalty_last_n = n;
        init_holder       h;
        const std::string log = app_log_of([&] { h.r = common_init_from_params(p); });
        ASSERT_NE(h.r.context, nullptr);
        EXPECT_EQ(p.sampling.penalty_last_n, n);
        EXPECT_EQ(p.sampling.dry_penalty_last_n, n);
        // Looks for the bare word, so a message containing "setting" from anywhere else during
        // start-up would fail this check too.
        EXPECT_EQ(log.find("setting"), std::string::npos) << log;
    }
}

TEST(CommonInitFromParams, IgnoreEosAppendsTheEndOfGenerationBiasAfterTheGivenOnes) {
    common_params p = quick_params(tiny_model);
    p.warmup              = false;
    p.sampling.ignore_eos = true;
    // A bias given by the user must keep its place and value. Start-up appends to this list, so
    // token 300 stays at index 0 and the end-of-generation token lands at index 1.
    p.sampling.logit_bias = { { 300, 1.5f } };
    init_holder       h;
    const std::string log = app_log_of([&] { h.r = common_init_from_params(p); });
    ASSERT_NE(h.r.model, nullptr);

    ASSERT_EQ(p.sampling.logit_bias.size(), 2u);
    EXPECT_EQ(p.sampling.logit_bias[0].token, 300);
    EXPECT_EQ(p.sampling.logit_bias[0].bias, 1.5f);
    EXPECT_EQ(p.sampling.logit_bias[1].token, 2); // "</s>", the model's only end-of-generation token
    // Minus infinity leaves the token no probability at all, whatever its logit. The sign is
    // tested separately because isinf is true for both infinities.
    EXPECT_TRUE(std::isinf(p.sampling.logit_bias[1].bias) && p.sampling.logit_bias[1].bias < 0);
    EXPECT_TRUE(p.sampling.ignore_eos);
    EXPECT_EQ(count_of(log, "I common_init_from_params: added </s> logit bias = -inf\n"), 1) << log;
}

TEST(CommonInitFromParams, ControlVectorLayerRangeDefaultsToEveryLayer) {
    struct row {
        int32_t start, end, want_start, want_end;
    };
    // Both 0 and -1 count as "not given" and are replaced by the bounds 1 and 6. The row 2 to 4
    // lies inside those bounds, so any clamping or resetting of a given range would be noticed.
    const row rows[] = {
        { 0, 0, 1, 6 },   // left at 0..0: 1..n_layer
        { -1, -1, 1, 6 }, // the defaults
        { 2, 4, 2, 4 },   // a given range stays
    };
    // a real vector file, since start-up now loads it: one direction of the model's width
    const test_support::temp_file cvec(
        adapter_files::control_vector_writer({ { "direction.1", std::vector<float>(256, 0.5f) } }).to_bytes());
    for (const row & r : rows) {
        common_params p              = quick_params(tiny_model);
        p.warmup                     = false;
        p.control_vectors            = { { 1.0f, cvec.path() } };
        p.control_vector_layer_start = r.start;
        p.control_vector_layer_end   = r.end;
        init_holder h;
        app_log_of([&] { h.r = common_init_from_params(p); });
        ASSERT_NE(h.r.model, nullptr);
        // The resolved range is read from p itself, because start-up writes it back into the
        // caller's settings. That is why each row builds its settings afresh.
        EXPECT_EQ(p.control_vector_layer_start, r.want_start) << r.start;
        EXPECT_EQ(p.control_vector_layer_end, r.want_end) << r.end;
    }
    // without vectors the range is left as given
    common_params p = quick_params(tiny_model);
    p.warmup        = false;
    init_holder h;
    app_log_of([&] { h.r = common_init_from_params(p); });
    EXPECT_EQ(p.control_vector_layer_start, -1);
    EXPECT_EQ(p.control_vector_layer_end, -1);
}

// ---- start-up with fixtures --------------------------------------------------------

// A fixture model whose vocabulary has EOS 2 plus an end-of-turn token 30 and a
// file-separator token 20, so that three tokens end generation.
TEST(CommonInitFromParams, IgnoreEosBiasesEveryEndOfGenerationTokenInIdOrder) {
    vexf_test::fixture_model m = vexf_test::arch_fixture_model("orvik");
    // Token 30 is set before token 20, so the expected order 2, 20, 30 can come neither from the
    // order of these calls nor from the order of the keys in the file.
    m.set_u32("tokenizer.vexo.eot_token_id", 30);
    m.set_u32("tokenizer.vexo.fim_sep_token_id", 20);
    test_support::temp_file file(m.to_bytes());

    common_params p       = quick_params(file.path());
    p.sampling.ignore_eos = true;
    init_holder       h;
    const std::string log = app_log_of([&] { h.r = common_init_from_params(p); });
    ASSERT_NE(h.r.model, nullptr) << log;

    const std::vector<orvik_token> want = { 2, 20, 30 };
    ASSERT_EQ(p.sampling.logit_bias.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(p.sampling.logit_bias[i].token, want[i]);
        EXPECT_EQ(p.sampling.logit_bias[i].bias, -INFINITY);
    }
    EXPECT_EQ(count_of(log, "logit bias = -inf\n"), 3) << log;
    // The log has to follow the same order as the biases. The texts "</s>", "p" and "z" belong to
    // the ids 2, 20 and 30, and the count above has already required three such lines.
    const size_t first = log.find("added </s> logit bias"), second = log.find("added p logit bias"),
                 third = log.find("added z logit bias");
    EXPECT_TRUE(first < second && second < third) << log;
}

// The WPM vocabulary kind ("bert") names neither BOS nor EOS; its other special
// ids are moved into the fixture's 32 tokens.
vexf_test::fixture_model model_without_bos_and_eos() {
    vexf_test::fixture_model m = vexf_test::arch_fixture_model("orvik");
    vexf_test::encoder name; // a string: its length, then its bytes
    // The length 4 is written as 64 bits and must match the number of bytes that follow. There is
    // no closing zero byte.
    name.u64(4).u8('b').u8('e').u8('r').u8('t');
    m.set_kv("tokenizer.vexo.model", VEXF_TYPE_STRING, name);
    // no byte tokens: the WPM kind has none
    vexf_test::encoder types;
    // An array is written as its element type, then a 64-bit element count, then the values. The
    // count must match the loop below and the fixture's 32 tokens.
    types.u32(VEXF_TYPE_INT32).u64(32);
    for (int32_t i = 0; i < 32; i++) {
        // Id 0 gets type 2, ids 1 and 2 get type 3, and ids 3 to 31 get type 1.
        types.put<int32_t>(i == 0 ? 2 : i <= 2 ? 3 : 1); // unknown, two control tokens, the rest normal
    }
    m.set_kv("tokenizer.vexo.token_type", VEXF_TYPE_ARRAY, types);
    m.set_u32("tokenizer.vexo.unknown_token_id", 0);
    // The reranking test further down relies on this id: because the model has a separator, the
    // missing BOS and EOS are reported there but no missing SEP.
    m.set_u32("tokenizer.vexo.seperator_token_id", 1);
    m.set_u32("tokenizer.vexo.padding_token_id", 2);
    m.set_u32("tokenizer.vexo.cls_token_id", 1);
    m.set_u32("tokenizer.vexo.mask_token_id", 2);
    return m;
}

TEST(CommonInitFromParams, ModelWithoutBosOrEosWarmsUpOnTokenZeroAndDropsIgnoreEos) {
    test_support::temp_file file(model_without_bos_and_eos().to_bytes());
    token_lookups           seen;
    common_params           p = quick_params(file.path());
    p.sampling.ignore_eos     = true;
    seen.attach(p);

    init_holder       h;
    const std::string log = app_log_of([&] { h.r = common_init_from_params(p); });
    ASSERT_NE(h.r.model, nullptr) << log;
    // Checks the fixture before the behaviour. If the model had either token, the expectations
    // below would fail for a reason that has nothing to do with start-up.
    ASSERT_EQ(orvik_token_bos(h.r.model), ORVIK_TOKEN_NULL);
    ASSERT_EQ(orvik_token_eos(h.r.model), ORVIK_TOKEN_NULL);

    EXPECT_EQ(seen.graphs, (std::vector<std::vector<int32_t>>{ { 0 } }));
    EXPECT_EQ(count_of(log, "W common_init_from_params: warning: model does not have an EOS token, ignoring "
                            "--ignore-eos\n"),
              1)
        << log;
    // Start-up clears the flag in the caller's settings instead of merely skipping the biases, so
    // later readers of p see it switched off.
    EXPECT_FALSE(p.sampling.ignore_eos);
    EXPECT_TRUE(p.sampling.logit_bias.empty());
}

// ---- failure paths -----------------------------------------------------------------

struct failure_row {
    const char * name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. Whatever they
    // use must have static storage, which is why the missing path is a static variable.
    void (*adjust)(common_params &);
    std::vector<std::string> messages; // each must appear, in this order
};

TEST(CommonInitFromParams, FailuresGiveTheEmptyResultWithTheirMessages) {
    static const std::string missing = "/nonexistent/folder/model.vexf";
    const failure_row        rows[]  = {
        { "missing file", [](common_params & p) { p.model = missing; },
          { "E common_init_from_params: failed to load model '" + missing + "'\n" } },
        { "hub download",
          [](common_params & p) {
              // The messages expected by this row and by the address row belong to a build without
              // libcurl, where the download is refused before anything is fetched and the load
              // then counts as failed.
              p.hf_repo = "someone/model";
              p.hf_file = "model.vexf";
          },
          { "W common_load_model_from_hf: orvik built without libcurl, downloading from Hugging Face not "
            "supported.\n",
            "E common_init_from_params: failed to load model '" },
        },
        { "address", [](common_params & p) { p.model_url = "https://example.com/model.vexf"; },
          { "W common_load_model_from_url: orvik built without libcurl, downloading from an url not supported.\n",
            "E common_init_from_params: failed to load model '" } },
        { "reranking without SEP", [](common_params & p) { p.reranking = true; },
          { "W common_init_from_params: warning: model does not have a  SEP token, reranking will not work\n" } },
        { "context refused", [](common_params & p) { p.n_batch = p.n_ubatch = 0; },
          { "E orvik_new_context_with_model: n_batch and n_ubatch cannot both be zero\n",
            std::string("E common_init_from_params: failed to create context with model '") + tiny_model + "'\n" } },
        { "quantized V cache without flash attention", [](common_params & p) { p.cache_type_v = VEXO_TYPE_Q4_0; },
          { "E common_init_from_params: failed to create context with model '" } },
    };
    for (const failure_row & r : rows) {
        common_params p = quick_params(tiny_model);
        r.adjust(p);
        // A bare result without a holder is enough, since the row expects both pointers to be null
        // and there is then nothing to free.
        common_init_result res;
        const std::string  log = app_log_of([&] { res = common_init_from_params(p); });
        EXPECT_EQ(res.model, nullptr) << r.name;
        EXPECT_EQ(res.context, nullptr) << r.name;
        EXPECT_TRUE(res.lora_adapters.empty()) << r.name;
        // Each search starts behind the previous match, which is what enforces the order. If a
        // message is missing, the position stays put, so the remaining messages are still looked
        // for and reported on their own.
        size_t at = 0;
        for (const std::string & m : r.messages) {
            const size_t found = log.find(m, at);
            EXPECT_NE(found, std::string::npos) << r.name << ": no \"" << m << "\" in:\n" << log;
            at = found == std::string::npos ? at : found + m.size();
        }
        // start-up stopped before the warm-up
        EXPECT_EQ(log.find("warming up"), std::string::npos) << r.name;
    }
}

// The check must not stop at the first token that is missing. The model lacks both BOS and EOS, so
// two warnings have to appear in that order before start-up gives up.
TEST(CommonInitFromParams, ReportsEveryMissingRerankingToken) {
    test_support::temp_file file(model_without_bos_and_eos().to_bytes());
    common_params           p = quick_params(file.path());
    p.reranking               = true;
    common_init_result res;
    const std::string  log = app_log_of([&] { res = common_init_from_params(p); });
    EXPECT_EQ(res.model, nullptr);
    const size_t bos = log.find("W common_init_from_params: warning: model does not have a  BOS token, reranking will "
                                "not work\n");
    const size_t eos = log.find("W common_init_from_params: warning: model does not have an EOS token, reranking will "
                                "not work\n");
    EXPECT_NE(bos, std::string::npos) << log;
    EXPECT_NE(eos, std::string::npos) << log;
    EXPECT_LT(bos, eos);
    EXPECT_EQ(log.find("SEP token, reranking"), std::string::npos) << log; // this model has one
}

// ---- the log bridge ----------------------------------------------------------------

TEST(CommonInitLog, LibraryMessagesArriveAtTheirLevelAfterTheBuildLine) {
    const std::string log = app_log_of([] {
        common_init();
        // The same parameters serve both loads. The first model is freed at once because just its
        // log lines matter, and the second load is there to fail and leave an error record.
        orvik_model_params mp = orvik_model_default_params();
        mp.progress_callback  = orvik_test::quiet_progress;
        orvik_model * model   = orvik_load_model_from_file(tiny_model, mp);
        orvik_free_model(model);
        orvik_load_model_from_file("/nonexistent/model.vexf", mp);
    });
    const std::string build = string_format("I build: %d (%s) with %s for %s\n", ORVIK_BUILD_NUMBER, ORVIK_COMMIT,
                                            ORVIK_COMPILER, ORVIK_BUILD_TARGET);
    // rfind with position 0 can match nowhere but at the very start, so a result of 0 means that
    // the log begins with the build line.
    EXPECT_EQ(log.rfind(build, 0), 0u) << log; // the first record
    // the loader's warning about this file's EOS token, and an error of the failed load
    EXPECT_NE(log.find("W llm_load_vocab: special_eos_id is not in special_eog_ids"), std::string::npos) << log;
    EXPECT_NE(log.find("E orvik_model_load: error loading model: "), std::string::npos) << log;
}

TEST(CommonInitLog, NegativeThresholdDropsLibraryMessages) {
    const std::string log = app_log_of([] {
        common_init_log_callback(VEXO_LOG_LEVEL_WARN, "kept\n", nullptr);
        // At -1 even an error is dropped. The threshold belongs to the whole log, so it is put
        // back to 0 both to show that messages pass again and to leave later tests unaffected.
        common_log_set_verbosity_thold(-1);
        common_init_log_callback(VEXO_LOG_LEVEL_ERROR, "dropped\n", nullptr);
        common_log_set_verbosity_thold(0);
        // If the text were used as a format, "% k" would be read as a conversion. It has to come
        // out unchanged, as "E 100% kept".
        common_init_log_callback(VEXO_LOG_LEVEL_ERROR, "100% kept\n", nullptr); // the text is not a format
    });
    EXPECT_EQ(log, "W kept\nE 100% kept\n");
}

TEST(CommonInitSystemInfo, NamesTheThreadCountsAndTheFeatures) {
    common_params p;
    p.cpuparams.n_threads = 3;
    const std::string info     = common_params_get_system_info(p);
    EXPECT_EQ(info.rfind("system_info: n_threads = 3 / ", 0), 0u) << info;
    // The batch count is still unset here, so the text must leave it out. Once it is set to 5
    // below, it appears in brackets behind the generation count.
    EXPECT_EQ(info.find("n_threads_batch"), std::string::npos);
    EXPECT_NE(info.find(" | "), std::string::npos);

    p.cpuparams_batch.n_threads = 5;
    EXPECT_EQ(common_params_get_system_info(p).rfind("system_info: n_threads = 3 (n_threads_batch = 5) / ", 0), 0u);
}

} // namespace
