// Decoding on the tiny model: the same prompt in one batch, in chunks or token
// by token; agreement with the double-precision reference; the KV-cache
// operations followed by more decoding; every result code; the output rows,
// their getters and their reorder; embeddings and pooling; the timing counters.
#include "orvik/context/context-fixture.h"
#include "orvik-impl.h"
#include "orvik-kv-cache.h"
#include "orvik/graph/reference-forward.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace orvik_test;

namespace {

const int32_t n_vocab = 4000; // of the tiny model
const int32_t n_embd  = 256;

std::vector<float> logits_row(orvik_context * ctx, int32_t i) {
    const float * row = orvik_get_logits_ith(ctx, i);
    if (row == nullptr) {
        ADD_FAILURE() << "no logits row " << i;
        return {};
    }
    return std::vector<float>(row, row + n_vocab);
}

std::vector<float> embd_row(const float * row) {
    if (row == nullptr) {
        ADD_FAILURE() << "no embeddings";
        return {};
    }
    return std::vector<float>(row, row + n_embd);
}

// max |a - b| / max |b|
template <typename T> double rel_diff(const std::vector<float> & a, const std::vector<T> & b) {
    if (a.size() != b.size() || b.empty()) {
        return INFINITY;
    }
    double scale = 0.0;
    double diff  = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        scale = std::max(scale, std::fabs((double) b[i]));
        diff  = std::max(diff, std::fabs((double) a[i] - (double) b[i]));
    }
    return diff / scale;
}

int decode(orvik_context * ctx, test_batch b) {
    return orvik_decode(ctx, b.get());
}

// ---- the configurations: model file, cache type and flash attention --------------------

struct decode_config {
    const char * name;
    const char * file;
    vexo_type    cache_type;
    bool         flash_attn;
    double       ref_tol;   // against the reference: f16 caches round keys and values, f16 weights the activations
    double       shift_tol; // after cache operations, against a fresh evaluation (see DecodeKvOps)
};

const decode_config configs[] = {
    { "f32_model_f32_cache",       "tiny-orvik-f32.vexf", VEXO_TYPE_F32, false, 1e-5, 1e-5 },
    { "f32_model_f16_cache",       "tiny-orvik-f32.vexf", VEXO_TYPE_F16, false, 1e-3, 2e-3 },
    { "f32_model_f16_cache_flash", "tiny-orvik-f32.vexf", VEXO_TYPE_F16, true,  1e-3, 2e-3 },
    { "f16_model_f32_cache",       "tiny-orvik-f16.vexf", VEXO_TYPE_F32, false, 1e-3, 5e-4 },
    { "f16_model_f16_cache",       "tiny-orvik-f16.vexf", VEXO_TYPE_F16, false, 1e-3, 2e-3 },
    { "f16_model_f16_cache_flash", "tiny-orvik-f16.vexf", VEXO_TYPE_F16, true,  1e-3, 2e-3 },
};

class Decode : public ::testing::TestWithParam<decode_config> {
protected:
    orvik_model * model() const { return tiny_model(GetParam().file); }

    orvik_context_params params() const {
        orvik_context_params p = decode_params();
        p.n_ctx      = 256;
        p.type_k     = GetParam().cache_type;
        p.type_v     = GetParam().cache_type;
        p.flash_attn = GetParam().flash_attn;
        return p;
    }

    context_ptr context() const { return context(params()); }

    context_ptr context(const orvik_context_params & p) const {
        context_ptr ctx = make_context(model(), p);
        EXPECT_NE(ctx, nullptr);
        return ctx;
    }

    // The double-precision logits of every token of tokens at positions 0, 1, ...
    std::vector<std::vector<double>> reference(const std::vector<orvik_token> & tokens) const {
        static std::map<std::string, orvik_ref::model> models;
        auto it = models.find(GetParam().file);
        if (it == models.end()) {
            it = models.emplace(GetParam().file, orvik_ref::load_model(model_path(GetParam().file))).first;
        }
        return orvik_ref::forward(it->second, tokens);
    }
};

INSTANTIATE_TEST_SUITE_P(TinyModel, Decode, ::testing::ValuesIn(configs),
                         [](const ::testing::TestParamInfo<decode_config> & info) { return info.param.name; });

// Every split writes the same cells and the last token attends over the same window (64
// cells without flash attention, 256 with it); the CPU kernels compute every row on its
// own, whatever the number of rows, so the results are equal to the bit.
TEST_P(Decode, OneBatchChunksAndSingleTokensGiveTheSameLastLogits) {
    std::vector<orvik_token> tokens = prompt(40);

    context_ptr whole = context();
    ASSERT_EQ(orvik_decode(whole.get(), orvik_batch_get_one(tokens.data(), 40)), 0);
    const std::vector<float> expected = logits_row(whole.get(), -1);

    context_ptr chunks = context();
    for (int first : { 0, 16, 32 }) {
        const int n = first == 32 ? 8 : 16;
        ASSERT_EQ(orvik_decode(chunks.get(), orvik_batch_get_one(tokens.data() + first, n)), 0);
    }
    EXPECT_EQ(logits_row(chunks.get(), -1), expected);

    // the same chunks as micro-batches of one call: the first two have no output
    orvik_context_params p = params();
    p.n_ubatch             = 16;
    context_ptr ubatches   = context(p);
    ASSERT_EQ(orvik_decode(ubatches.get(), orvik_batch_get_one(tokens.data(), 40)), 0);
    EXPECT_EQ(logits_row(ubatches.get(), -1), expected);
    EXPECT_EQ(logits_row(ubatches.get(), 39), expected);

    context_ptr single = context();
    for (size_t i = 0; i < tokens.size(); ++i) {
        ASSERT_EQ(orvik_decode(single.get(), orvik_batch_get_one(tokens.data() + i, 1)), 0);
    }
    EXPECT_EQ(logits_row(single.get(), -1), expected);
}

TEST_P(Decode, EveryOutputRowMatchesTheReference) {
    const std::vector<orvik_token> tokens = prompt(24);

    // three micro-batches, each with its own rows of the output buffer
    orvik_context_params p = params();
    p.n_ubatch             = 8;
    context_ptr ctx        = context(p);
    ASSERT_EQ(decode(ctx.get(), test_batch::run(tokens, 0, 0, /* all_outputs */ true)), 0);

    const auto    expected = reference(tokens);
    const float * all      = orvik_get_logits(ctx.get());
    ASSERT_NE(all, nullptr);
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::vector<float> row = logits_row(ctx.get(), (int32_t) i);
        EXPECT_LT(rel_diff(row, expected[i]), GetParam().ref_tol) << "token " << i;
        // the whole area holds the rows in batch order
        EXPECT_EQ(row, std::vector<float>(all + i * n_vocab, all + (i + 1) * n_vocab)) << "token " << i;
    }
}

TEST(DecodeInput, EmbeddingRowsDecodeLikeTheirTokens) {
    orvik_model *                  model  = tiny_model();
    const std::vector<orvik_token> tokens = prompt(6);

    // the rows of the f32 token-embedding matrix
    std::vector<float> embd(tokens.size() * n_embd);
    for (size_t i = 0; i < tokens.size(); ++i) {
        vexo_backend_tensor_get(model->tok_embd, embd.data() + i * n_embd, tokens[i] * n_embd * sizeof(float),
                                n_embd * sizeof(float));
    }

    orvik_context_params p = decode_params();
    p.n_ctx                = 256;
    context_ptr by_token   = make_context(model, p);
    context_ptr by_row     = make_context(model, p);
    ASSERT_EQ(decode(by_token.get(), test_batch::run(tokens, 0, 0, true)), 0);

    test_batch  b   = test_batch::run(tokens, 0, 0, true);
    orvik_batch raw = b.get();
    raw.token       = nullptr;
    raw.embd        = embd.data();
    ASSERT_EQ(orvik_decode(by_row.get(), raw), 0);

    for (int32_t i = 0; i < (int32_t) tokens.size(); ++i) {
        EXPECT_EQ(logits_row(by_row.get(), i), logits_row(by_token.get(), i)) << i;
    }
}

// ---- KV-cache operations ----------------------------------------------------------------
//
// After an operation the cache holds the kept tokens at their (new) positions; the next
// token's logits are compared with a fresh context that evaluated exactly those tokens at
// those positions. That comparison holds only where the kept tokens never attended to the
// removed ones and kept their distances: so the removed tokens belong to another
// sequence, the shift moves a whole sequence, and the divided tokens are sequences of one
// token each (a token alone attends only to itself, whatever its position). The cells lie
// in another order and shifted keys were rotated twice, so the sums run in another order:
// 1e-5 relative with f32 weights and cache; f16 caches round the re-rotated keys once
// more, and f16 weights round every product's activations, which magnifies the rest.

struct kept_token {
    orvik_token               token;
    orvik_pos                 pos;
    std::vector<orvik_seq_id> seqs;
};

test_batch batch_of(const std::vector<kept_token> & tokens) {
    test_batch b;
    for (const auto & t : tokens) {
        b.add(t.token, t.pos, t.seqs, false);
    }
    return b;
}

// tokens[i] at positions first_pos + i of sequence seq
std::vector<kept_token> run_of(const std::vector<orvik_token> & tokens, orvik_pos first_pos, orvik_seq_id seq) {
    std::vector<kept_token> out;
    for (size_t i = 0; i < tokens.size(); ++i) {
        out.push_back({ tokens[i], first_pos + (orvik_pos) i, { seq } });
    }
    return out;
}

std::vector<kept_token> operator+(std::vector<kept_token> a, const std::vector<kept_token> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class DecodeKvOps : public Decode {
protected:
    orvik_context_params params() const {
        orvik_context_params p = Decode::params();
        p.n_seq_max            = 8;
        return p;
    }

    // The logits of next at next_pos in sequence 0 after a fresh context evaluated kept.
    std::vector<float> fresh_logits(const std::vector<kept_token> & kept, orvik_token next, orvik_pos next_pos) const {
        context_ptr ctx = context(params());
        EXPECT_EQ(decode(ctx.get(), batch_of(kept)), 0);
        EXPECT_EQ(decode(ctx.get(), test_batch::run({ next }, next_pos)), 0);
        return logits_row(ctx.get(), -1);
    }
};

INSTANTIATE_TEST_SUITE_P(TinyModel, DecodeKvOps, ::testing::ValuesIn(configs),
                         [](const ::testing::TestParamInfo<decode_config> & info) { return info.param.name; });

TEST_P(DecodeKvOps, RemovedPositionsAreForgotten) {
    const std::vector<orvik_token> tokens = prompt(30);
    const std::vector<orvik_token> other  = prompt(12, 2000);

    // sequence 1 interleaved with sequence 0 (its cells become holes), then the end of sequence 0 cut off
    context_ptr ctx = context(params());
    ASSERT_EQ(decode(ctx.get(), batch_of(run_of({ tokens.begin(), tokens.begin() + 10 }, 0, 0) + run_of(other, 0, 1) +
                                         run_of({ tokens.begin() + 10, tokens.end() }, 10, 0))),
              0);
    ASSERT_TRUE(orvik_kv_cache_seq_rm(ctx.get(), 1, -1, -1));
    ASSERT_TRUE(orvik_kv_cache_seq_rm(ctx.get(), 0, 20, -1));
    EXPECT_EQ(orvik_get_kv_cache_used_cells(ctx.get()), 20);
    ASSERT_EQ(decode(ctx.get(), test_batch::run({ 777 }, 20)), 0);

    const auto expected = fresh_logits(run_of({ tokens.begin(), tokens.begin() + 20 }, 0, 0), 777, 20);
    EXPECT_LT(rel_diff(logits_row(ctx.get(), -1), expected), GetParam().shift_tol);
}

TEST_P(DecodeKvOps, ShiftedPositionsAttendAsIfEvaluatedThere) {
    // the context shift: another sequence before it goes, sequence 0 moves down by 10
    const std::vector<orvik_token> tokens = prompt(20);

    context_ptr ctx = context(params());
    ASSERT_EQ(decode(ctx.get(), batch_of(run_of(prompt(10, 2000), 0, 1) + run_of(tokens, 10, 0))), 0);
    ASSERT_TRUE(orvik_kv_cache_seq_rm(ctx.get(), 1, -1, -1));
    orvik_kv_cache_seq_add(ctx.get(), 0, 10, -1, -10);
    EXPECT_EQ(orvik_kv_cache_seq_pos_max(ctx.get(), 0), 19);
    ASSERT_EQ(decode(ctx.get(), test_batch::run({ 777 }, 20)), 0);
    EXPECT_FALSE(ctx->kv_self.has_shift);

    const auto expected = fresh_logits(run_of(tokens, 0, 0), 777, 20);
    EXPECT_LT(rel_diff(logits_row(ctx.get(), -1), expected), GetParam().shift_tol);
}

TEST_P(DecodeKvOps, DividedPositionsAttendAsIfEvaluatedThere) {
    // self-extend: four tokens at positions 8, 10, 12, 14, each its own sequence and shared
    // with sequence 0, end up at 4, 5, 6, 7
    const std::vector<orvik_token> tokens = { 400, 500, 600, 700 };

    auto singles = [&](orvik_pos first, orvik_pos step) {
        std::vector<kept_token> out;
        for (int i = 0; i < 4; ++i) {
            out.push_back({ tokens[i], first + step * i, { i + 1 } });
        }
        return out;
    };
    auto share_with_0 = [](orvik_context * ctx) {
        for (orvik_seq_id s = 1; s <= 4; ++s) {
            orvik_kv_cache_seq_cp(ctx, s, 0, -1, -1);
        }
    };

    context_ptr ctx = context(params());
    ASSERT_EQ(decode(ctx.get(), batch_of(singles(8, 2))), 0);
    share_with_0(ctx.get());
    orvik_kv_cache_seq_div(ctx.get(), 0, 8, 16, 2);
    EXPECT_EQ(orvik_kv_cache_seq_pos_max(ctx.get(), 0), 7);
    ASSERT_EQ(decode(ctx.get(), test_batch::run({ 777 }, 8)), 0);

    context_ptr fresh = context(params());
    ASSERT_EQ(decode(fresh.get(), batch_of(singles(4, 1))), 0);
    share_with_0(fresh.get());
    ASSERT_EQ(decode(fresh.get(), test_batch::run({ 777 }, 8)), 0);

    EXPECT_LT(rel_diff(logits_row(ctx.get(), -1), logits_row(fresh.get(), -1)), GetParam().shift_tol);
}

TEST_P(DecodeKvOps, RequestedDefragmentationPacksTheCells) {
    const std::vector<orvik_token> tokens = prompt(20);

    // sequence 1 in cells 5..14 leaves a hole of 10 cells
    context_ptr ctx = context(params());
    ASSERT_EQ(decode(ctx.get(), batch_of(run_of({ tokens.begin(), tokens.begin() + 5 }, 0, 0) +
                                         run_of(prompt(10, 2000), 0, 1) +
                                         run_of({ tokens.begin() + 5, tokens.end() }, 5, 0))),
              0);
    ASSERT_TRUE(orvik_kv_cache_seq_rm(ctx.get(), 1, -1, -1));
    orvik_kv_cache_defrag(ctx.get());
    ASSERT_EQ(decode(ctx.get(), test_batch::run({ 777 }, 20)), 0);

    // the 20 kept cells moved to the front, the new token right behind them
    EXPECT_EQ(orvik_kv_cache_cell_max(ctx->kv_self), 21u);
    EXPECT_EQ(ctx->kv_self.used, 21u);

    const auto expected = fresh_logits(run_of(tokens, 0, 0), 777, 20);
    EXPECT_LT(rel_diff(logits_row(ctx.get(), -1), expected), GetParam().shift_tol);
}

TEST_P(DecodeKvOps, FragmentationAboveTheThresholdDefragmentsAtTheNextDecode) {
    const std::vector<orvik_token> tokens = prompt(90);

    // sequence 1 in cells 20..59
    context_ptr ctx = context(params());
    ASSERT_EQ(decode(ctx.get(), batch_of(run_of({ tokens.begin(), tokens.begin() + 20 }, 0, 0) +
                                         run_of(prompt(40, 2000), 0, 1) +
                                         run_of({ tokens.begin() + 20, tokens.end() }, 20, 0))),
              0);
    ASSERT_TRUE(orvik_kv_cache_seq_rm(ctx.get(), 1, -1, -1));
    ctx->cparams.defrag_thold = 0.1f;

    // the new token fills the first hole; 91 of the 160 cells of the window (256 with flash
    // attention) are used: fragmentation 0.43 (0.64)
    ASSERT_EQ(decode(ctx.get(), test_batch::run({ 777 }, 90)), 0);
    EXPECT_TRUE(ctx->kv_self.do_defrag);
    EXPECT_EQ(orvik_kv_cache_cell_max(ctx->kv_self), 130u);

    ASSERT_EQ(decode(ctx.get(), test_batch::run({ 778 }, 91)), 0);
    EXPECT_EQ(orvik_kv_cache_cell_max(ctx->kv_self), 92u);

    const auto expected = fresh_logits(run_of(tokens, 0, 0) + run_of({ 777 }, 90, 0), 778, 91);
    EXPECT_LT(rel_diff(logits_row(ctx.get(), -1), expected), GetParam().shift_tol);
}

TEST_P(DecodeKvOps, FragmentationInASmallWindowCountsAsNone) {
    // 41 of 96 cells used, but a window below 128 cells is never defragmented (without
    // flash attention; its window is 256 cells)
    orvik_context_params p = params();
    p.defrag_thold         = 0.1f;
    context_ptr ctx        = context(p);
    ASSERT_EQ(decode(ctx.get(), batch_of(run_of(prompt(40, 2000), 0, 1) + run_of(prompt(40), 0, 0))), 0);
    ASSERT_TRUE(orvik_kv_cache_seq_rm(ctx.get(), 1, -1, -1));
    ASSERT_EQ(decode(ctx.get(), test_batch::run({ 777 }, 40)), 0);
    EXPECT_EQ(ctx->kv_self.n, GetParam().flash_attn ? 256u : 96u);
    EXPECT_EQ(ctx->kv_self.do_defrag, GetParam().flash_attn);
}

// ---- result codes ---------------------------------------------------------------------------

class DecodeResult : public ::testing::Test {
protected:
    static orvik_context_params params(uint32_t n_ctx = 256) {
        orvik_context_params p = decode_params();
        p.n_ctx                = n_ctx;
        return p;
    }
    static context_ptr context(const orvik_context_params & p = params()) {
        context_ptr ctx = make_context(tiny_model(), p);
        EXPECT_NE(ctx, nullptr);
        return ctx;
    }
};

TEST_F(DecodeResult, AFullCacheGivesOne) {
    context_ptr ctx = context(params(32));
    ASSERT_EQ(decode(ctx.get(), test_batch::run(prompt(32), 0)), 0);
    // the next search starts at the front again
    EXPECT_EQ(ctx->kv_self.head, 0u);

    log_capture log;
    EXPECT_EQ(decode(ctx.get(), test_batch::run({ 777 }, 32)), 1);
    EXPECT_TRUE(log.has("orvik_decode: failed to decode, ret = 1\n", VEXO_LOG_LEVEL_ERROR)) << log.all();
    EXPECT_EQ(orvik_get_kv_cache_used_cells(ctx.get()), 32);

    // room again after a removal
    ASSERT_TRUE(orvik_kv_cache_seq_rm(ctx.get(), 0, 31, -1));
    EXPECT_EQ(decode(ctx.get(), test_batch::run({ 777 }, 31)), 0);
}

TEST_F(DecodeResult, AFullCacheKeepsTheMicroBatchesComputedBefore) {
    orvik_context_params p = params(64);
    p.n_ubatch             = 16;
    context_ptr ctx        = context(p);

    ASSERT_EQ(decode(ctx.get(), test_batch::run(prompt(40), 0)), 0);
    EXPECT_EQ(ctx->kv_self.head, 40u);

    // 32 tokens in two micro-batches: the first fits into cells 40..55, the second does not
    log_capture log;
    EXPECT_EQ(decode(ctx.get(), test_batch::run(prompt(32, 900), 40)), 1);
    EXPECT_TRUE(log.has("orvik_decode: failed to decode, ret = 1\n", VEXO_LOG_LEVEL_ERROR)) << log.all();
    EXPECT_EQ(orvik_get_kv_cache_used_cells(ctx.get()), 56);
    EXPECT_EQ(orvik_kv_cache_seq_pos_max(ctx.get(), 0), 55);
}

TEST_F(DecodeResult, InvalidBatchesGiveMinusOneAndLeaveTheCacheAlone) {
    context_ptr ctx = context();
    ASSERT_EQ(decode(ctx.get(), test_batch::run(prompt(5), 0)), 0);

    float embd[n_embd] = {};

    struct row {
        const char * name;
        void (*spoil)(test_batch & b, orvik_batch & raw);
        const char * reason;
    };
    const row rows[] = {
        { "empty", [](test_batch &, orvik_batch & r) { r.n_tokens = 0; }, "orvik_decode_internal: n_tokens == 0\n" },
        { "negative count", [](test_batch &, orvik_batch & r) { r.n_tokens = -3; }, "n_tokens = -3 is negative" },
        { "token id = n_vocab", [](test_batch & b, orvik_batch &) { b.token[1] = n_vocab; },
          "orvik_decode_internal: invalid token[1] = 4000\n" },
        { "negative token id", [](test_batch & b, orvik_batch &) { b.token[0] = -1; },
          "orvik_decode_internal: invalid token[0] = -1\n" },
        { "negative position", [](test_batch & b, orvik_batch &) { b.pos[2] = -1; }, "invalid pos[2] = -1" },
        { "negative sequence", [](test_batch & b, orvik_batch &) { b.ids[1][0] = -1; },
          "invalid seq_id[1][0] = -1, the context takes [0, 1)" },
        { "sequence = n_seq_max", [](test_batch & b, orvik_batch &) { b.ids[2][0] = 1; },
          "invalid seq_id[2][0] = 1, the context takes [0, 1)" },
        { "no sequence id", [](test_batch & b, orvik_batch &) { b.n_seq_id[0] = 0; }, "invalid n_seq_id[0] = 0" },
        { "two ids without lists", [](test_batch & b, orvik_batch & r) { b.n_seq_id[0] = 2; r.seq_id = nullptr; },
          "invalid n_seq_id[0] = 2" },
        { "null id list", [](test_batch &, orvik_batch & r) { r.seq_id[3] = nullptr; }, "seq_id[3] is NULL" },
        { "neither tokens nor embeddings", [](test_batch &, orvik_batch & r) { r.token = nullptr; },
          "needs either token ids or embeddings, not neither" },
    };
    for (const auto & r : rows) {
        test_batch  b   = test_batch::run(prompt(6, 500), 5);
        orvik_batch raw = b.get();
        r.spoil(b, raw);

        log_capture log;
        EXPECT_EQ(orvik_decode(ctx.get(), raw), -1) << r.name;
        EXPECT_TRUE(log.has(r.reason, VEXO_LOG_LEVEL_ERROR)) << r.name << "\n" << log.all();
        EXPECT_TRUE(log.has("orvik_decode: failed to decode, ret = -1\n")) << r.name;
        EXPECT_EQ(orvik_get_kv_cache_used_cells(ctx.get()), 5) << r.name;
    }

    {
        // both tokens and embeddings
        test_batch  b   = test_batch::run(prompt(2), 5);
        orvik_batch raw = b.get();
        raw.embd        = embd;
        log_capture log;
        EXPECT_EQ(orvik_decode(ctx.get(), raw), -1);
        EXPECT_TRUE(log.has("needs either token ids or embeddings, not both")) << log.all();
    }
    {
        // more tokens than n_batch (256 here: the causal context caps it at n_ctx)
        log_capture log;
        EXPECT_EQ(decode(ctx.get(), test_batch::run(prompt(257), 5)), -1);
        EXPECT_TRUE(log.has("n_tokens = 257 is more than n_batch = 256")) << log.all();
    }

    // the context still works
    EXPECT_EQ(decode(ctx.get(), test_batch::run(prompt(3), 5)), 0);
    EXPECT_EQ(orvik_get_kv_cache_used_cells(ctx.get()), 8);
}

TEST_F(DecodeResult, OtherCallerLimitsGiveMinusOne) {
    {
        // no threads, or more than a pool can have
        context_ptr ctx = context();
        for (int n : { 0, -2, 513 }) {
            orvik_set_n_threads(ctx.get(), 4, n);
            log_capture log;
            EXPECT_EQ(decode(ctx.get(), test_batch::run(prompt(3), 0)), -1) << n;
            EXPECT_TRUE(log.has(format("n_threads = %d is outside [1, 512]", n))) << log.all();
            EXPECT_EQ(orvik_get_kv_cache_used_cells(ctx.get()), 0);
        }
        // a single token uses the other count
        EXPECT_EQ(decode(ctx.get(), test_batch::run({ 1 }, 0)), 0);
    }
    {
        // a non-causal context takes a batch in one micro-batch
        orvik_context_params p = params();
        p.attention_type       = ORVIK_ATTENTION_TYPE_NON_CAUSAL;
        p.n_ubatch             = 32;
        context_ptr ctx        = context(p);
        log_capture log;
        EXPECT_EQ(decode(ctx.get(), test_batch::run(prompt(40), 0)), -1);
        EXPECT_TRUE(log.has("non-causal attention requires n_ubatch >= n_tokens")) << log.all();
    }
}

bool abort_always(void *) {
    return true;
}

TEST_F(DecodeResult, AnAbortedComputationGivesTwoAndReturnsTheCells) {
    context_ptr ctx = context();
    ASSERT_EQ(decode(ctx.get(), test_batch::run(prompt(10), 0)), 0);
    const uint32_t head = ctx->kv_self.head;

    orvik_set_abort_callback(ctx.get(), abort_always, nullptr);
    log_capture log;
    EXPECT_EQ(decode(ctx.get(), test_batch::run(prompt(6, 800), 10)), 2);
    EXPECT_TRUE(log.has("orvik_decode: failed to decode, ret = 2\n")) << log.all();
    EXPECT_EQ(orvik_get_kv_cache_used_cells(ctx.get()), 10);
    EXPECT_EQ(ctx->kv_self.head, head);

    orvik_set_abort_callback(ctx.get(), nullptr, nullptr);
    EXPECT_EQ(decode(ctx.get(), test_batch::run(prompt(6, 800), 10)), 0);
    EXPECT_EQ(orvik_get_kv_cache_used_cells(ctx.get()), 16);
}

// Counts the nodes the scheduler offers to the evaluation callback.
bool count_evaluated(struct vexo_tensor *, bool ask, void * user_data) {
    if (!ask) {
        ++*static_cast<int *>(user_data);
    }
    return true;
}

TEST(DecodeCallback, TheEvaluationCallbackSeesTheNodes) {
    int                  seen = 0;
    orvik_context_params p    = decode_params();
    p.n_ctx                   = 64;
    p.cb_eval                 = count_evaluated;
    p.cb_eval_user_data       = &seen;
    context_ptr ctx           = make_context(tiny_model(), p);
    ASSERT_NE(ctx, nullptr);
    std::vector<orvik_token> tokens = prompt(4);
    ASSERT_EQ(orvik_decode(ctx.get(), orvik_batch_get_one(tokens.data(), (int32_t) tokens.size())), 0);
    EXPECT_GT(seen, 0);
}

TEST_F(DecodeResult, AFailedKShiftGivesMinusThree) {
    const std::vector<orvik_token> tokens = prompt(16);

    context_ptr ctx = context();
    ASSERT_EQ(decode(ctx.get(), test_batch::run(tokens, 4)), 0);
    orvik_kv_cache_seq_add(ctx.get(), 0, -1, -1, -4);

    // the shift graph runs first and is stopped; the half-rotated keys cannot be kept
    orvik_set_abort_callback(ctx.get(), abort_always, nullptr);
    {
        log_capture log;
        EXPECT_EQ(decode(ctx.get(), test_batch::run({ 777 }, 16)), -3);
        EXPECT_TRUE(log.has("orvik_decode_internal: the KV cache could not be shifted or defragmented\n")) << log.all();
        EXPECT_TRUE(log.has("orvik_decode: failed to decode, ret = -3\n"));
    }
    EXPECT_FALSE(ctx->kv_self.has_shift);
    EXPECT_EQ(orvik_get_kv_cache_used_cells(ctx.get()), 0);

    // without the callback decoding starts over as in a fresh context
    orvik_set_abort_callback(ctx.get(), nullptr, nullptr);
    ASSERT_EQ(decode(ctx.get(), test_batch::run(tokens, 0)), 0);

    context_ptr fresh = context();
    ASSERT_EQ(decode(fresh.get(), test_batch::run(tokens, 0)), 0);
    EXPECT_EQ(logits_row(ctx.get(), -1), logits_row(fresh.get(), -1));
}

TEST_F(DecodeResult, EncodingADecoderOnlyModelFails) {
    context_ptr ctx    = context();
    auto        tokens = prompt(4);
    log_capture log;
    EXPECT_EQ(orvik_encode(ctx.get(), orvik_batch_get_one(tokens.data(), 4)), -3);
    EXPECT_TRUE(log.has("orvik_encode_internal: missing result_output tensor\n")) << log.all();
    EXPECT_TRUE(log.has("orvik_encode: failed to encode, ret = -3\n"));

    // decoding afterwards is not affected
    EXPECT_EQ(orvik_decode(ctx.get(), orvik_batch_get_one(tokens.data(), 4)), 0);
}

// ---- outputs --------------------------------------------------------------------------------

TEST(Outputs, LogitsRowsByBatchPosition) {
    context_ptr ctx = make_context(tiny_model(), [] {
        orvik_context_params p = decode_params();
        p.n_ctx                = 256;
        return p;
    }());
    ASSERT_NE(ctx, nullptr);

    // outputs at positions 1 and 3 of five tokens
    test_batch b = test_batch::run(prompt(5), 0);
    b.logits     = { 0, 1, 0, 1, 0 };
    ASSERT_EQ(decode(ctx.get(), b), 0);
    EXPECT_EQ(ctx->n_outputs, 2);

    EXPECT_EQ(logits_row(ctx.get(), 3), logits_row(ctx.get(), -1));
    EXPECT_EQ(logits_row(ctx.get(), 1), logits_row(ctx.get(), -2));
    EXPECT_NE(logits_row(ctx.get(), 1), logits_row(ctx.get(), 3));

    struct row {
        int32_t      i;
        const char * reason;
    };
    const row rows[] = {
        { 0, "batch.logits[0] != true" },
        { 4, "batch.logits[4] != true" },
        { -3, "negative index out of range [0, 2)" },
        { 256, "out of range [0, 256)" }, // the map has n_batch entries
    };
    for (const auto & r : rows) {
        log_capture log;
        EXPECT_EQ(orvik_get_logits_ith(ctx.get(), r.i), nullptr) << r.i;
        EXPECT_TRUE(log.has(format("orvik_get_logits_ith: invalid logits id %d, reason: %s\n", r.i, r.reason),
                            VEXO_LOG_LEVEL_ERROR))
            << log.all();
    }

    // a context of logits has no token embeddings
    log_capture log;
    EXPECT_EQ(orvik_get_embeddings_ith(ctx.get(), 3), nullptr);
    EXPECT_TRUE(log.has("orvik_get_embeddings_ith: invalid embeddings id 3, reason: no embeddings\n")) << log.all();
    EXPECT_EQ(orvik_get_embeddings(ctx.get()), nullptr);
}

TEST(Outputs, ReorderPutsRowsBackInBatchOrder) {
    context_ptr ctx = make_context(tiny_model(), decode_params());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(orvik_output_reserve(*ctx, 3), 3u);

    // rows written for batch positions 2, 0, 1; row r holds the value r + 1
    ctx->n_outputs     = 3;
    ctx->sbatch.out_ids = { 2, 0, 1 };
    for (size_t i = 0; i < 3; ++i) {
        ctx->output_ids[ctx->sbatch.out_ids[i]] = (int32_t) i;
        std::fill(ctx->logits + i * n_vocab, ctx->logits + (i + 1) * n_vocab, float(i + 1));
    }
    EXPECT_EQ(std::vector<int32_t>(ctx->output_ids.begin(), ctx->output_ids.begin() + 3),
              (std::vector<int32_t> { 1, 2, 0 }));

    orvik_output_reorder(*ctx);

    EXPECT_TRUE(ctx->sbatch.out_ids.empty());
    EXPECT_EQ(std::vector<int32_t>(ctx->output_ids.begin(), ctx->output_ids.begin() + 3),
              (std::vector<int32_t> { 0, 1, 2 }));
    // batch position p now has the row first written for it
    const float expected[] = { 2, 3, 1 };
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(ctx->logits[p * n_vocab], expected[p]);
        EXPECT_EQ(ctx->logits[(p + 1) * n_vocab - 1], expected[p]);
    }
    // a second call has nothing to do
    orvik_output_reorder(*ctx);
    EXPECT_EQ(ctx->logits[0], 2.0f);
}

// ---- embeddings -------------------------------------------------------------------------------

class Embeddings : public ::testing::Test {
protected:
    static context_ptr context(orvik_pooling_type pooling) {
        orvik_context_params p = decode_params();
        p.n_ctx                = 256;
        p.n_seq_max            = 2;
        p.embeddings           = true;
        p.pooling_type         = pooling;
        context_ptr ctx        = make_context(tiny_model(), p);
        EXPECT_NE(ctx, nullptr);
        return ctx;
    }

    // two sequences in one batch: 5 tokens of sequence 0, then 3 of sequence 1
    static test_batch two_sequences() {
        test_batch b;
        const auto a = prompt(5, 300);
        const auto c = prompt(3, 1200);
        for (size_t i = 0; i < a.size(); ++i) {
            b.add(a[i], (orvik_pos) i, { 0 }, true);
        }
        for (size_t i = 0; i < c.size(); ++i) {
            b.add(c[i], (orvik_pos) i, { 1 }, true);
        }
        return b;
    }

    // the token embeddings of every token of the two-sequence batch
    static std::vector<std::vector<float>> token_embeddings() {
        context_ptr ctx = context(ORVIK_POOLING_TYPE_NONE);
        EXPECT_EQ(decode(ctx.get(), two_sequences()), 0);
        std::vector<std::vector<float>> rows;
        for (int32_t i = 0; i < 8; ++i) {
            rows.push_back(embd_row(orvik_get_embeddings_ith(ctx.get(), i)));
        }
        return rows;
    }
};

TEST_F(Embeddings, TokenEmbeddingsHaveNoLogits) {
    context_ptr ctx = context(ORVIK_POOLING_TYPE_NONE);
    ASSERT_EQ(decode(ctx.get(), two_sequences()), 0);

    log_capture log;
    EXPECT_EQ(orvik_get_logits_ith(ctx.get(), 0), nullptr);
    EXPECT_TRUE(log.has("invalid logits id 0, reason: no logits")) << log.all();

    // each sequence attends only to itself: its embeddings equal those of a batch of its own
    // (up to the summation order of batches of other sizes)
    context_ptr alone = context(ORVIK_POOLING_TYPE_NONE);
    ASSERT_EQ(decode(alone.get(), test_batch::run(prompt(3, 1200), 0, 1, true)), 0);
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_LT(rel_diff(embd_row(orvik_get_embeddings_ith(ctx.get(), 5 + i)),
                           embd_row(orvik_get_embeddings_ith(alone.get(), i))),
                  1e-5);
    }
    const float * all = orvik_get_embeddings(ctx.get());
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(embd_row(all + 5 * n_embd), embd_row(orvik_get_embeddings_ith(ctx.get(), 5)));
}

TEST_F(Embeddings, PooledVectorsPerSequence) {
    const auto tokens = token_embeddings();
    const struct {
        int first;
        int count;
    } seqs[] = { { 0, 5 }, { 5, 3 } };

    for (orvik_pooling_type pooling : { ORVIK_POOLING_TYPE_MEAN, ORVIK_POOLING_TYPE_CLS, ORVIK_POOLING_TYPE_LAST }) {
        context_ptr ctx = context(pooling);
        ASSERT_EQ(decode(ctx.get(), two_sequences()), 0);
        EXPECT_EQ(orvik_get_embeddings(ctx.get()), nullptr) << pooling;
        EXPECT_EQ(orvik_get_embeddings_seq(ctx.get(), 2), nullptr) << pooling;

        for (orvik_seq_id s = 0; s < 2; ++s) {
            std::vector<float> expected(n_embd, 0.0f);
            if (pooling == ORVIK_POOLING_TYPE_MEAN) {
                for (int t = 0; t < seqs[s].count; ++t) {
                    for (int e = 0; e < n_embd; ++e) {
                        expected[e] += tokens[seqs[s].first + t][e] / seqs[s].count;
                    }
                }
            } else {
                // CLS takes the token at position 0, LAST the one at the highest position
                expected = tokens[pooling == ORVIK_POOLING_TYPE_CLS ? seqs[s].first : seqs[s].first + seqs[s].count - 1];
            }
            EXPECT_LT(rel_diff(embd_row(orvik_get_embeddings_seq(ctx.get(), s)), expected), 1e-5)
                << "pooling " << pooling << " sequence " << s;
        }
    }
}

TEST_F(Embeddings, PooledSequenceIdsMustFitTheMicroBatch) {
    // sequence 1 in a batch of one token: row 1 of a one-row result does not exist
    context_ptr ctx = context(ORVIK_POOLING_TYPE_MEAN);
    log_capture log;
    EXPECT_EQ(decode(ctx.get(), test_batch::run({ 1 }, 0, 1)), -1);
    EXPECT_TRUE(log.has("seq_id 1 of pooled embeddings must be below the micro-batch's 1 tokens")) << log.all();
    EXPECT_EQ(orvik_get_kv_cache_used_cells(ctx.get()), 0);
}

// ---- timing ---------------------------------------------------------------------------------

TEST(Timing, SynchronizeBooksQueuedTokens) {
    for (bool no_perf : { true, false }) {
        orvik_context_params p = decode_params();
        p.n_ctx                = 256;
        p.no_perf              = no_perf;
        context_ptr ctx        = make_context(tiny_model(), p);
        ASSERT_NE(ctx, nullptr);

        // five tokens are prompt processing, then one token a generation run
        ASSERT_EQ(decode(ctx.get(), test_batch::run(prompt(5), 0)), 0);
        EXPECT_EQ(ctx->n_queued_tokens, 5);
        orvik_synchronize(ctx.get());
        EXPECT_EQ(ctx->n_p_eval, 5);
        EXPECT_EQ(ctx->n_eval, 0);
        EXPECT_TRUE(ctx->has_evaluated_once);
        EXPECT_EQ(ctx->n_queued_tokens, 0);

        ASSERT_EQ(decode(ctx.get(), test_batch::run({ 600 }, 5)), 0);
        orvik_synchronize(ctx.get());
        EXPECT_EQ(ctx->n_p_eval, 5);
        EXPECT_EQ(ctx->n_eval, 1);

        // two single tokens without a synchronization in between count as a prompt
        ASSERT_EQ(decode(ctx.get(), test_batch::run({ 601 }, 6)), 0);
        ASSERT_EQ(decode(ctx.get(), test_batch::run({ 602 }, 7)), 0);
        orvik_synchronize(ctx.get());
        EXPECT_EQ(ctx->n_p_eval, 7);
        EXPECT_EQ(ctx->n_eval, 1);

        if (no_perf) {
            EXPECT_EQ(ctx->t_p_eval_us, 0);
            EXPECT_EQ(ctx->t_eval_us, 0);
        } else {
            EXPECT_GT(ctx->t_p_eval_us, 0);
            EXPECT_GT(ctx->t_eval_us, 0);
        }

        const orvik_perf_context_data data = orvik_perf_context(ctx.get());
        EXPECT_EQ(data.n_p_eval, 7);
        EXPECT_EQ(data.n_eval, 1);
        EXPECT_DOUBLE_EQ(data.t_p_eval_ms, 1e-3 * ctx->t_p_eval_us);
    }
}

TEST(Timing, PrintAfterResetShowsCountsOfOneAndZeroTimes) {
    context_ptr ctx = make_context(tiny_model(), decode_params());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(decode(ctx.get(), test_batch::run(prompt(5), 0)), 0);
    orvik_synchronize(ctx.get());
    const int64_t t_load_us = ctx->t_load_us;

    orvik_perf_context_reset(ctx.get());
    EXPECT_EQ(ctx->t_load_us, t_load_us);

    log_capture log;
    orvik_perf_context_print(ctx.get());
    ASSERT_EQ(log.messages().size(), 4u) << log.all();
    EXPECT_EQ(log.messages()[1].text.find("orvik_perf_context_print: prompt eval time =       0.00 ms /     1 tokens ("),
              0u)
        << log.messages()[1].text;
    EXPECT_EQ(log.messages()[2].text.find("orvik_perf_context_print:        eval time =       0.00 ms /     1 runs   ("),
              0u)
        << log.messages()[2].text;
    EXPECT_NE(log.messages()[3].text.find(" /     2 tokens\n"), std::string::npos) << log.messages()[3].text;

    const orvik_perf_context_data none = orvik_perf_context(nullptr);
    EXPECT_EQ(none.n_p_eval, 0);
    EXPECT_EQ(none.t_load_ms, 0.0);
}

} // namespace
