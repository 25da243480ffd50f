// The bidirectional encoders (bert, nomic-bert, jina-bert-v2): the token
// embeddings and every pooled vector (mean, cls, last, rank) that
// orvik_decode leaves in a context, against the independent double-precision
// forward pass of reference-bert.h, for one sequence, two sequences one after
// the other or interleaved, a sequence without a position-0 token and one
// whose positions repeat. Then what decides these graphs (token type 0,
// ALiBi, the rotation, the second norm), the inputs each member's graph
// makes, the independence from the KV cache, the batches refused with an
// error result (orvik_encode among them: these models have no encoder output
// for a decoder) and the models and contexts refused at creation.
#include "orvik-context.h"
#include "orvik.h"
#include "orvik/context/context-fixture.h"
#include "orvik/graph/forward-harness.h"
#include "orvik/graph/reference-bert.h"
#include "orvik/orvik-test.h"
#include "support/arch-fixtures.h"
#include "support/temp-files.h"
#include "support/vexf-writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using vexf_test::arch_fixture_options;
using vexf_test::fixture_model;
using vexf_test::fixture_optionals;
using test_support::temp_file;
using namespace orvik_forward;
namespace ref = orvik_ref_bert;

testing::Environment * const quiet_env =
    testing::AddGlobalTestEnvironment(new orvik_test::quiet_log_environment(/* keep_errors */ false));

// ---- fixtures --------------------------------------------------------------------------

// n_head_kv key-value heads of 16 values for the 4 query heads: the key and
// value projections, their biases and nomic-bert's fused projection are resized.
void set_heads(fixture_model & m, uint32_t n_head_kv) {
    const uint64_t gqa = 16 * n_head_kv;
    m.set_u32(m.key(".attention.head_count_kv"), n_head_kv);
    for (vexf_test::tensor_desc & t : m.tensors) {
        const bool kv = t.name.find(".attn_k.") != std::string::npos || t.name.find(".attn_v.") != std::string::npos;
        if (kv && ends_with(t.name, ".weight")) {
            t.ne[1] = gqa;
        } else if (kv && ends_with(t.name, ".bias")) {
            t.ne[0] = gqa;
        } else if (t.name.find(".attn_qkv.weight") != std::string::npos) {
            t.ne[1] = 64 + 2 * gqa;
        }
    }
}

struct arch_case {
    const char *      name;
    const char *      arch;
    fixture_optionals optionals = fixture_optionals::normal;
    std::function<void(fixture_model &)> edit = nullptr; // before the values are made
};

const std::vector<arch_case> & arch_cases() {
    static const std::vector<arch_case> cases = {
        { "bert", "bert" },
        // with the classification head and its output layer
        { "bert_all", "bert", fixture_optionals::all },
        { "nomic", "nomic-bert" },
        // 8 of 16 values of each head rotated
        { "nomic_partial_rotation", "nomic-bert", fixture_optionals::normal,
          [](fixture_model & m) { m.set_u32("nomic-bert.rope.dimension_count", 8); } },
        { "jina", "jina-bert-v2" },
        // query and key norms, the second post-attention norm and a one-output classification head
        { "jina_all", "jina-bert-v2", fixture_optionals::all },
    };
    return cases;
}

// GELU reads its argument at half precision: where the library's
// single-precision argument and the reference's double one fall on either
// side of a rounding midpoint they take neighbouring table entries, a step of
// 2^-11 of the argument. Up and gate projections a third of their size keep
// the arguments, and so those steps, small enough for the bound below while
// the block still shapes the result.
void small_gelu_arguments(fixture_model & m) {
    for (vexf_test::tensor_desc & t : m.tensors) {
        if (ends_with(t.name, "ffn_up.weight") || ends_with(t.name, "ffn_gate.weight")) {
            float * v = (float *) t.data->data();
            for (size_t i = 0; i < t.data->size() / sizeof(float); ++i) {
                v[i] *= 0.3f;
            }
        }
    }
}

fixture_model make_fixture(const arch_case & c) {
    arch_fixture_options opt;
    opt.optionals = c.optionals;
    return live_fixture(c.arch, opt, 11, c.edit, std::string(c.arch) == "nomic-bert" ? nullptr : small_gelu_arguments);
}

const arch_case & case_named(const std::string & name) { return case_named_in(arch_cases(), name); }

// ---- batches ---------------------------------------------------------------------------

struct batch_case {
    const char *            name;
    std::vector<ref::token> tokens;
};

// n tokens of sequence seq at positions first onwards, their ids from seed.
std::vector<ref::token> run_of(int n, int32_t seq, int32_t first, uint32_t seed) {
    const std::vector<int32_t> ids = prompt(n, 32, seed);
    std::vector<ref::token> t;
    for (int i = 0; i < n; ++i) {
        t.push_back({ ids[i], first + i, seq });
    }
    return t;
}

std::vector<ref::token> concat(std::vector<ref::token> a, const std::vector<ref::token> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<batch_case> & batch_cases() {
    static const std::vector<batch_case> cases = [] {
        std::vector<batch_case> c;
        c.push_back({ "one_sequence", run_of(13, 0, 0, 3) });
        c.push_back({ "two_sequences", concat(run_of(7, 0, 0, 4), run_of(6, 1, 0, 5)) });
        // each token its own run of the micro-batch
        std::vector<ref::token> mixed;
        const std::vector<ref::token> a = run_of(6, 0, 0, 6), b = run_of(5, 1, 0, 7);
        for (size_t i = 0; i < a.size(); ++i) {
            mixed.push_back(a[i]);
            if (i < b.size()) {
                mixed.push_back(b[i]);
            }
        }
        c.push_back({ "interleaved", mixed });
        // sequence 1 starts at position 3: its CLS row stays row 0 of the batch
        c.push_back({ "no_position_0", concat(run_of(5, 0, 0, 8), run_of(6, 1, 3, 9)) });
        // positions 0 to 3 twice: the later position-0 token is the CLS row, the later
        // position-3 token the last one
        std::vector<ref::token> again = run_of(4, 0, 0, 11);
        again[0].id = 7; // the runs' first ids differ, so the two position-0 rows do
        c.push_back({ "repeated_positions", concat(run_of(4, 0, 0, 10), again) });
        return c;
    }();
    return cases;
}

// ---- running a batch -------------------------------------------------------------------

enum class call { decode, encode, decode_flash };

const char * call_name(call c) {
    switch (c) {
        case call::decode:       return "decode";
        case call::encode:       return "encode";
        case call::decode_flash: return "decode_flash";
    }
    return "";
}

context_ptr embedding_context(orvik_model * model, orvik_pooling_type pooling, bool flash_attn = false,
                              uint32_t n_seq_max = 2) {
    orvik_context_params params = orvik_context_default_params();
    params.n_ctx           = 128;
    params.n_batch         = 64;
    params.n_ubatch        = 64;
    params.n_seq_max       = n_seq_max;
    params.embeddings      = true;
    params.pooling_type    = pooling;
    params.flash_attn      = flash_attn;
    params.n_threads       = 2;
    params.n_threads_batch = 2;
    return context_ptr(orvik_new_context_with_model(model, params));
}

// Decodes or encodes the tokens, every token's output flagged where want is empty.
int32_t run_batch(orvik_context * ctx, call c, const std::vector<ref::token> & t, const std::vector<bool> & want = {}) {
    orvik_test::test_batch b;
    for (size_t i = 0; i < t.size(); ++i) {
        b.add(t[i].id, t[i].pos, { t[i].seq }, want.empty() || want[i]);
    }
    return c == call::encode ? orvik_encode(ctx, b.get()) : orvik_decode(ctx, b.get());
}

// Every fourth token and the last: the rows a decode without pooling is asked for.
std::vector<bool> some_outputs(size_t n) {
    std::vector<bool> want(n);
    for (size_t i = 0; i < n; ++i) {
        want[i] = i % 4 == 1 || i + 1 == n;
    }
    return want;
}

// The pooled vector of each sequence of the batch as the context holds it (n floats each).
std::vector<std::vector<float>> pooled_rows(orvik_context * ctx, const std::map<int32_t, std::vector<double>> & seqs,
                                            size_t n) {
    std::vector<std::vector<float>> rows;
    for (const auto & entry : seqs) {
        const float * v = orvik_get_embeddings_seq(ctx, entry.first);
        EXPECT_NE(v, nullptr) << "sequence " << entry.first;
        if (v == nullptr) {
            return {};
        }
        rows.emplace_back(v, v + n);
    }
    return rows;
}

std::vector<std::vector<double>> values_of(const std::map<int32_t, std::vector<double>> & seqs) {
    std::vector<std::vector<double>> rows;
    for (const auto & entry : seqs) {
        rows.push_back(entry.second);
    }
    return rows;
}

double length(const std::vector<float> & v) {
    double s = 0;
    for (float x : v) {
        s += (double) x * x;
    }
    return std::sqrt(s);
}

// The bound on every value, relative to the largest of the reference: F32
// weights throughout, the post-norms keeping the values near 1.
constexpr double REL_TOL = 1e-4;

// ---- token embeddings and pooled vectors -------------------------------------------------

struct forward_case {
    arch_case arch;
    call      how;
};

class BertForward : public testing::TestWithParam<forward_case> {};

// Without pooling: the rows of the wanted tokens (all of them when encoding),
// through orvik_get_embeddings_ith and orvik_get_embeddings alike.
TEST_P(BertForward, TokenEmbeddingsMatchTheReference) {
    const forward_case & fc = GetParam();
    const temp_file file(make_fixture(fc.arch).to_bytes());
    const ref::model r = ref::load_model(file.path());
    model_ptr model = load_model(file.path());
    ASSERT_NE(model, nullptr);
    context_ptr ctx = embedding_context(model.get(), ORVIK_POOLING_TYPE_NONE, fc.how == call::decode_flash);
    ASSERT_NE(ctx, nullptr);

    for (const batch_case & b : batch_cases()) {
        SCOPED_TRACE(b.name);
      // every token's row, and only some
      for (const std::vector<bool> & want : { std::vector<bool>(), some_outputs(b.tokens.size()) }) {
        SCOPED_TRACE(want.empty() ? "every row" : "some rows");
        ASSERT_EQ(run_batch(ctx.get(), fc.how, b.tokens, want), 0);

        const float * all = orvik_get_embeddings(ctx.get());
        ASSERT_NE(all, nullptr);
        std::vector<std::vector<float>> got;
        size_t row = 0;
        for (size_t i = 0; i < b.tokens.size(); ++i) {
            const float * e = orvik_get_embeddings_ith(ctx.get(), (int32_t) i);
            if (!want.empty() && !want[i]) {
                EXPECT_EQ(e, nullptr) << "token " << i << " was not asked for";
                continue;
            }
            ASSERT_NE(e, nullptr) << "token " << i;
            got.emplace_back(e, e + r.n_embd);
            EXPECT_EQ(std::vector<float>(all + row * r.n_embd, all + (row + 1) * r.n_embd), got.back());
            ++row;
        }
        // no sequence vectors without pooling
        EXPECT_EQ(orvik_get_embeddings_seq(ctx.get(), 0), nullptr);

        expect_logits_close(got, ref::forward(r, b.tokens), REL_TOL, want);
      }
    }
}

// Mean, CLS and last pooling: one vector per sequence, unnormalised.
TEST_P(BertForward, PooledVectorsMatchTheReference) {
    const forward_case & fc = GetParam();
    const temp_file file(make_fixture(fc.arch).to_bytes());
    const ref::model r = ref::load_model(file.path());
    model_ptr model = load_model(file.path());
    ASSERT_NE(model, nullptr);

    struct pooling_kind {
        const char *       name;
        orvik_pooling_type type;
        ref::pooling       kind;
    };
    const pooling_kind KINDS[] = {
        { "mean", ORVIK_POOLING_TYPE_MEAN, ref::pooling::mean },
        { "cls", ORVIK_POOLING_TYPE_CLS, ref::pooling::cls },
        { "last", ORVIK_POOLING_TYPE_LAST, ref::pooling::last },
    };
    for (const pooling_kind & k : KINDS) {
        SCOPED_TRACE(k.name);
        context_ptr ctx = embedding_context(model.get(), k.type, fc.how == call::decode_flash);
        ASSERT_NE(ctx, nullptr);
        for (size_t bi = 0; bi < batch_cases().size(); ++bi) {
            const batch_case & b = batch_cases()[bi];
            SCOPED_TRACE(b.name);
            // the pooling reads every token whichever outputs the batch asks for
            const bool some = bi % 2 == 1;
            ASSERT_EQ(run_batch(ctx.get(), fc.how, b.tokens, some ? some_outputs(b.tokens.size()) : std::vector<bool>()), 0);

            const auto want = ref::pool(r, b.tokens, ref::forward(r, b.tokens), k.kind);
            const auto got  = pooled_rows(ctx.get(), want, (size_t) r.n_embd);
            expect_logits_close(got, values_of(want), REL_TOL);

            // the caller normalises if it wants to; no row of token embeddings is kept
            for (const std::vector<float> & v : got) {
                EXPECT_GT(std::fabs(length(v) - 1.0), 0.05);
            }
            EXPECT_EQ(orvik_get_embeddings(ctx.get()), nullptr);
            EXPECT_EQ(orvik_get_embeddings_ith(ctx.get(), 0), nullptr);
            // only the batch's sequences have vectors
            EXPECT_EQ(orvik_get_embeddings_seq(ctx.get(), (orvik_seq_id) want.size()), nullptr);
        }
    }
}

std::vector<forward_case> forward_cases() {
    std::vector<forward_case> runs;
    for (const arch_case & c : arch_cases()) {
        for (call how : { call::decode, call::decode_flash }) {
            runs.push_back({ c, how });
        }
    }
    return runs;
}

INSTANTIATE_TEST_SUITE_P(Forward, BertForward, testing::ValuesIn(forward_cases()),
                         [](const testing::TestParamInfo<forward_case> & info) {
                             return std::string(info.param.arch.name) + "_" + call_name(info.param.how);
                         });

// Rank pooling: the classification head on each sequence's CLS row, one
// value per sequence. The CLS rows are checked against the full reference
// above; each score, a sum of 64 products of its row's values, is checked
// against the reference head on the library's own CLS row within the usual
// bound, and against the full reference within 2e-3: the head gathers the
// errors of all 64 values of the row (each within 1e-4 of its largest value,
// near 3) into the one score.
TEST(BertRank, ScoresMatchTheReference) {
    for (const char * name : { "bert_all", "jina_all" }) {
        SCOPED_TRACE(name);
        const temp_file file(make_fixture(case_named(name)).to_bytes());
        const ref::model r = ref::load_model(file.path());
        model_ptr model = load_model(file.path());
        ASSERT_NE(model, nullptr);
        context_ptr rank = embedding_context(model.get(), ORVIK_POOLING_TYPE_RANK);
        context_ptr cls  = embedding_context(model.get(), ORVIK_POOLING_TYPE_CLS);
        ASSERT_NE(rank, nullptr);
        ASSERT_NE(cls, nullptr);

        for (const batch_case & b : batch_cases()) {
            SCOPED_TRACE(b.name);
            ASSERT_EQ(run_batch(rank.get(), call::decode, b.tokens), 0);
            ASSERT_EQ(run_batch(cls.get(), call::decode, b.tokens), 0);

            const auto want = ref::pool(r, b.tokens, ref::forward(r, b.tokens), ref::pooling::rank);
            ASSERT_EQ(want.begin()->second.size(), 1u);
            const auto got = pooled_rows(rank.get(), want, 1);

            std::vector<std::vector<double>> on_own_rows;
            for (const std::vector<float> & row : pooled_rows(cls.get(), want, (size_t) r.n_embd)) {
                on_own_rows.push_back(ref::rank_head(r, std::vector<double>(row.begin(), row.end())));
            }
            expect_logits_close(got, on_own_rows, REL_TOL);

            for (size_t s = 0; s < got.size(); ++s) {
                EXPECT_NEAR(got[s][0], values_of(want)[s][0], 2e-3);
            }
        }
    }
}

// ---- what decides the graphs ------------------------------------------------------------------

// Without what is taken out the reference gives clearly other embeddings, so
// the forward cases above would catch a graph without it.
TEST(BertReference, WhatTheGraphsNeedChangesTheEmbeddings) {
    struct contrast {
        const char * name;
        std::function<void(ref::model &)> without;
    };
    const contrast CONTRASTS[] = {
        // row 0 of the token types; the other rows are never read
        { "bert", [](ref::model & m) {
              std::vector<double> & v = m.tensors.at("token_types.weight").v;
              std::fill(v.begin(), v.begin() + m.n_embd, 0.0);
          } },
        { "jina", [](ref::model & m) { m.max_alibi = 0; } },
        { "nomic", [](ref::model & m) { m.n_rot = 0; } },
        { "jina_all", [](ref::model & m) { m.tensors.erase("blk.0.attn_norm_2.weight"); } },
        { "jina_all", [](ref::model & m) { m.tensors.erase("blk.1.attn_q_norm.weight"); } },
    };
    const std::vector<ref::token> tokens = batch_cases()[1].tokens;
    for (const contrast & c : CONTRASTS) {
        SCOPED_TRACE(c.name);
        const temp_file file(make_fixture(case_named(c.name)).to_bytes());
        ref::model m = ref::load_model(file.path());
        const auto with = ref::forward(m, tokens);
        c.without(m);
        expect_logits_differ(with, ref::forward(m, tokens), 1e-2);
    }
}

// Rows 1 and above of the token-type table never reach the embeddings.
TEST(BertGraph, OnlyTokenTypeRowZeroMatters) {
    fixture_model m = make_fixture(case_named("bert"));
    const std::vector<ref::token> tokens = batch_cases()[0].tokens;
    std::vector<std::vector<float>> rows[2];
    for (int variant = 0; variant < 2; ++variant) {
        if (variant == 1) {
            vexf_test::tensor_desc * t = m.find_tensor("token_types.weight");
            ASSERT_NE(t, nullptr);
            float * v = (float *) t->data->data();
            for (int64_t i = 64; i < 128; ++i) {
                v[i] += 0.5f;
            }
        }
        const temp_file file(m.to_bytes());
        model_ptr model = load_model(file.path());
        ASSERT_NE(model, nullptr);
        context_ptr ctx = embedding_context(model.get(), ORVIK_POOLING_TYPE_NONE);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(run_batch(ctx.get(), call::decode, tokens), 0);
        const float * e = orvik_get_embeddings(ctx.get());
        ASSERT_NE(e, nullptr);
        rows[variant].emplace_back(e, e + tokens.size() * 64);
    }
    EXPECT_EQ(rows[0], rows[1]);
}

// The inputs of each member's graph: positions for all but jina-bert-v2, the
// output rows only without pooling; the KV cache is never written, so the
// same batch gives the same vectors whatever was decoded before.
TEST(BertGraph, InputsAndNoKvCache) {
    struct inputs_case {
        const char * name;
        bool         has_pos;
    };
    const inputs_case CASES[] = { { "bert", true }, { "nomic", true }, { "jina", false } };
    for (const inputs_case & c : CASES) {
        SCOPED_TRACE(c.name);
        const temp_file file(make_fixture(case_named(c.name)).to_bytes());
        model_ptr model = load_model(file.path());
        ASSERT_NE(model, nullptr);

        for (orvik_pooling_type pooling : { ORVIK_POOLING_TYPE_NONE, ORVIK_POOLING_TYPE_MEAN }) {
            context_ptr ctx = embedding_context(model.get(), pooling);
            ASSERT_NE(ctx, nullptr);

            // positions and sequence ids filled in by the context
            std::vector<orvik_token> ids = { 1, 5, 9, 13, 17 };
            const auto run = [&]() {
                EXPECT_EQ(orvik_decode(ctx.get(), orvik_batch_get_one(ids.data(), (int32_t) ids.size())), 0);
                const float * e = pooling == ORVIK_POOLING_TYPE_NONE ? orvik_get_embeddings_ith(ctx.get(), -1)
                                                                     : orvik_get_embeddings_seq(ctx.get(), 0);
                EXPECT_NE(e, nullptr);
                return e ? std::vector<float>(e, e + 64) : std::vector<float>();
            };
            const std::vector<float> first = run();
            EXPECT_EQ(ctx->inp_pos != nullptr, c.has_pos);
            EXPECT_EQ(ctx->inp_out_ids != nullptr, pooling == ORVIK_POOLING_TYPE_NONE);
            EXPECT_EQ(ctx->inp_mean != nullptr, pooling == ORVIK_POOLING_TYPE_MEAN);
            EXPECT_EQ(orvik_get_kv_cache_used_cells(ctx.get()), 0);
            EXPECT_EQ(run(), first);
        }
    }
}

// ---- batches refused with an error result -------------------------------------------------

TEST(BertErrors, BatchesRefusedWithoutStopping) {
    struct error_case {
        const char *            name;
        const char *            arch_case;
        orvik_pooling_type      pooling;
        std::vector<ref::token> tokens;
        int32_t                 result;
        const char *            message;
        std::vector<call>       calls = { call::decode, call::encode };
    };
    const std::vector<error_case> CASES = {
        // pooled vectors are rows of the micro-batch's result indexed by sequence id
        { "mean_seq_id_past_tokens", "bert", ORVIK_POOLING_TYPE_MEAN, { { 1, 0, 0 }, { 2, 0, 3 } }, -1,
          "seq_id 3 of pooled embeddings must be below the micro-batch's 2 tokens" },
        { "cls_seq_id_past_tokens", "jina", ORVIK_POOLING_TYPE_CLS, { { 1, 0, 2 }, { 2, 1, 2 } }, -1,
          "seq_id 2 of pooled embeddings must be below the micro-batch's 2 tokens" },
        { "last_seq_id_past_tokens", "nomic", ORVIK_POOLING_TYPE_LAST, { { 1, 0, 3 } }, -1,
          "seq_id 3 of pooled embeddings must be below the micro-batch's 1 tokens" },
        // the learned position embedding has 128 rows
        { "position_past_the_embedding", "bert", ORVIK_POOLING_TYPE_NONE, { { 1, 0, 0 }, { 2, 128, 0 } }, -3,
          "position 128 is outside the 128 positions of the position embedding" },
        // these models have no encoder output for a decoder: encoding is refused after the build
        { "encode", "nomic", ORVIK_POOLING_TYPE_MEAN, { { 1, 0, 0 }, { 2, 1, 0 } }, -3, "missing result_output tensor",
          { call::encode } },
    };
    for (const error_case & c : CASES) {
        SCOPED_TRACE(c.name);
        const temp_file file(make_fixture(case_named(c.arch_case)).to_bytes());
        model_ptr model = load_model(file.path());
        ASSERT_NE(model, nullptr);
        context_ptr ctx = embedding_context(model.get(), c.pooling, false, 4);
        ASSERT_NE(ctx, nullptr);
        for (call how : c.calls) {
            orvik_test::log_capture log;
            EXPECT_EQ(run_batch(ctx.get(), how, c.tokens), c.result) << call_name(how);
            EXPECT_TRUE(log.has(c.message, VEXO_LOG_LEVEL_ERROR)) << log.all();
        }
        // the context still works afterwards
        EXPECT_EQ(run_batch(ctx.get(), call::decode, batch_cases()[1].tokens), 0);
    }
}

// ---- models and contexts refused at creation --------------------------------------------------

using bert_refusal = refusal_of<std::function<fixture_model()>>;

class BertRefusal : public testing::TestWithParam<bert_refusal> {};

TEST_P(BertRefusal, ContextIsRefused) {
    expect_context_refused(GetParam().fixture(), GetParam().message);
}

fixture_model grouped_heads(const char * arch) {
    return live_fixture(arch, {}, 11, [](fixture_model & m) { set_heads(m, 2); });
}

INSTANTIATE_TEST_SUITE_P(
    Refused, BertRefusal,
    testing::Values(
        bert_refusal{ "bert_grouped_heads", [] { return grouped_heads("bert"); },
                      "bert: 2 key-value heads are fewer than the 4 query heads" },
        bert_refusal{ "nomic_grouped_heads", [] { return grouped_heads("nomic-bert"); },
                      "nomic-bert: 2 key-value heads are fewer than the 4 query heads" },
        bert_refusal{ "jina_grouped_heads", [] { return grouped_heads("jina-bert-v2"); },
                      "jina-bert-v2: 2 key-value heads are fewer than the 4 query heads" },
        bert_refusal{ "nomic_odd_rotation",
                      [] {
                          fixture_model m = make_fixture(case_named("nomic"));
                          m.set_u32("nomic-bert.rope.dimension_count", 7);
                          return m;
                      },
                      "nomic-bert: a rotation of 7 values does not fit a head of 16" }),
    case_name());

// Rank pooling needs the classification head: a model without one gets no such context.
TEST(BertRefusal, RankWithoutClassificationHead) {
    for (const char * name : { "bert", "jina" }) {
        SCOPED_TRACE(name);
        const temp_file file(make_fixture(case_named(name)).to_bytes());
        model_ptr model = load_model(file.path());
        ASSERT_NE(model, nullptr);
        orvik_test::log_capture log;
        EXPECT_EQ(embedding_context(model.get(), ORVIK_POOLING_TYPE_RANK), nullptr);
        EXPECT_TRUE(log.has("pooling type RANK needs the model's classification head", VEXO_LOG_LEVEL_ERROR))
            << log.all();
    }
}

} // namespace
