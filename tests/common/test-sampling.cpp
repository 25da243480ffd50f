// The application sampler over the bundled model: the chain each setting
// builds, the text of the settings, greedy and grammar-constrained sampling
// checked against the logits, the history and its text, cloning, and a
// grammar that does not parse.
#include "sampling.h"

#include "common.h"

#include "orvik/orvik-test.h"
#include "support/death-test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// The tests here draw tokens from one fixed row of logits and compare them with answers worked out
// from those same logits. The fixture loads the model and decodes a short prompt once for the
// whole suite, and each test then builds its own samplers over that shared context. No test
// decodes again, so the logits stay the same and the tests do not depend on their order. What
// changes lives inside a sampler: its history, its random state and its grammar position, which
// the later tests follow through accept, reset and clone.
struct sampler_deleter {
    void operator()(common_sampler * s) const { common_sampler_free(s); }
};
using sampler_ptr = std::unique_ptr<common_sampler, sampler_deleter>;

// The bundled model with one context that has decoded a short prompt, so the
// last output's logits are there to sample from.
class CommonSampling : public testing::Test {
protected:
    // Runs once, before the first test of the suite. A failed step returns early and leaves
    // model_, ctx_ or decoded_ at its initial value, and SetUp() turns that into a failure of each
    // test.
    static void SetUpTestSuite() {
        orvik_test::log_capture quiet;
        orvik_model_params      mparams = orvik_model_default_params();
        mparams.progress_callback       = orvik_test::quiet_progress;
        model_ = orvik_load_model_from_file(ORVIK_MODELS_DIR "/tiny-orvik-f32.vexf", mparams);
        if (model_ == nullptr) {
            return;
        }
        orvik_context_params cparams = orvik_context_default_params();
        // The whole prompt goes to the decoder as a single batch, so a longer prompt must still
        // fit in these 64 tokens or the sizes must grow with it.
        cparams.n_ctx                = 64;
        cparams.n_batch              = 64;
        cparams.n_ubatch             = 64;
        cparams.n_threads            = 2;
        cparams.n_threads_batch      = 2;
        ctx_ = orvik_new_context_with_model(model_, cparams);
        if (ctx_ == nullptr) {
            return;
        }
        std::vector<orvik_token> prompt = common_tokenize(ctx_, "Once upon a time, the answer was", true);
        // The batch is built over the vector's own storage, so prompt has to live until the decode
        // returns. A result of 0 means success; any other leaves decoded_ false.
        decoded_ = orvik_decode(ctx_, orvik_batch_get_one(prompt.data(), (int32_t) prompt.size())) == 0;
    }
    // The context was created from the model, so it goes first.
    static void TearDownTestSuite() {
        orvik_free(ctx_);
        orvik_free_model(model_);
        ctx_   = nullptr;
        model_ = nullptr;
    }
    // A fatal failure in SetUp() makes GoogleTest skip the test body, which is why the tests use
    // model_ and ctx_ without checking them.
    void SetUp() override {
        ASSERT_NE(model_, nullptr);
        ASSERT_NE(ctx_, nullptr);
        ASSERT_TRUE(decoded_);
    }

    // The result owns the sampler and may be null, as it is for a grammar that does not parse, so
    // callers assert on it before use.
    static sampler_ptr make(const common_params_sampling & params) {
        return sampler_ptr(common_sampler_init(model_, params));
    }

    // The names of the chain's members, read from the printed chain.
    static std::vector<std::string> chain_names(const common_sampler * s) {
        // Walks the printed form one entry at a time. In "logits -> logit-bias -> top-k ... " the
        // head takes 7 characters, the arrow sits at 7, the name starts at 10 and ends at the
        // space at 20, and the next arrow is expected at 21. The last name is found only because
        // the text ends with a space.
        const std::string        text = common_sampler_print(s);
        std::vector<std::string> names;
        const std::string        head = "logits ";
        // EXPECT is used in this function because the ASSERT macros return without a value and so
        // cannot stand in a function that returns one.
        EXPECT_EQ(text.compare(0, head.size(), head), 0) << text;
        for (size_t at = head.size(); at < text.size();) {
            EXPECT_EQ(text.compare(at, 3, "-> "), 0) << text;
            const size_t end = text.find(' ', at + 3);
            EXPECT_NE(end, std::string::npos) << text;
            if (end == std::string::npos) {
                // Without this exit, end + 1 would wrap round to 0 and the loop would start over
                // from the head of the text.
                break;
            }
            names.push_back(text.substr(at + 3, end - at - 3));
            at = end + 1;
        }
        return names;
    }

    // The logits of the last output, by token id.
    static std::vector<float> last_logits() {
        // Index -1 selects the last output. The row holds one float for each token of the
        // vocabulary and is copied, so the caller's vector does not depend on the context's
        // buffer.
        const float * row = orvik_get_logits_ith(ctx_, -1);
        return std::vector<float>(row, row + orvik_n_vocab(model_));
    }

    // The first token of largest logit among those that pass.
    template <typename Pred> static orvik_token argmax_where(Pred pass) {
        // Gives ORVIK_TOKEN_NULL when no token passes, so callers assert on the result where that
        // would spoil the comparison.
        const std::vector<float> logits = last_logits();
        orvik_token              best   = ORVIK_TOKEN_NULL;
        for (orvik_token id = 0; id < (orvik_token) logits.size(); id++) {
            // The null test comes first so that logits is never indexed with the null id. The
            // strict comparison keeps the lowest id when two logits are equal.
            if (pass(id) && (best == ORVIK_TOKEN_NULL || logits[id] > logits[best])) {
                best = id;
            }
        }
        return best;
    }

    // GoogleTest makes a new fixture object for each test, so what the whole suite shares has to
    // be static.
    static orvik_model *   model_;
    static orvik_context * ctx_;
    static bool            decoded_;
};

orvik_model *   CommonSampling::model_   = nullptr;
orvik_context * CommonSampling::ctx_     = nullptr;
bool            CommonSampling::decoded_ = false;

// With mirostat off, each kind in the list gives one chain member between logit-bias and dist, so
// the four kinds of the infill case give six names. With mirostat 1 or 2 the list is ignored and
// the mirostat member takes the place of dist. The temperature kind prints as temp-ext, while the
// mirostat chains hold a plain temp.
TEST_F(CommonSampling, ChainFollowsTheSettings) {
    using S = common_sampler_type;
    const struct {
        const char *             what;
        int32_t                  mirostat;
        std::vector<S>           kinds;
        std::vector<std::string> names;
    } cases[] = {
        { "default order", 0, common_params_sampling().samplers,
          { "logit-bias", "penalties", "dry", "top-k", "typical", "top-p", "min-p", "xtc", "temp-ext", "dist" } },
        { "empty order", 0, {}, { "logit-bias", "dist" } },
        { "order kept, duplicates kept", 0,
          { COMMON_SAMPLER_TYPE_INFILL, COMMON_SAMPLER_TYPE_TEMPERATURE, COMMON_SAMPLER_TYPE_TOP_K,
            COMMON_SAMPLER_TYPE_TOP_K },
          { "logit-bias", "infill", "temp-ext", "top-k", "top-k", "dist" } },
        { "mirostat 1 ignores the order", 1, common_params_sampling().samplers, { "logit-bias", "temp", "mirostat" } },
        { "mirostat 2 ignores the order", 2, { COMMON_SAMPLER_TYPE_DRY }, { "logit-bias", "temp", "mirostat-v2" } },
    };
    for (const auto & c : cases) {
        common_params_sampling params;
        params.mirostat = c.mirostat;
        params.samplers = c.kinds;
        sampler_ptr s   = make(params);
        ASSERT_NE(s, nullptr) << c.what;
        EXPECT_EQ(chain_names(s.get()), c.names) << c.what;
    }
}

TEST_F(CommonSampling, PrintsTheChainAndTheSettings) {
    common_params_sampling params;
    params.samplers = { COMMON_SAMPLER_TYPE_TOP_K, COMMON_SAMPLER_TYPE_MIN_P };
    sampler_ptr s   = make(params);
    ASSERT_NE(s, nullptr);
    // The space after dist is part of the format, and chain_names() relies on it.
    EXPECT_EQ(common_sampler_print(s.get()), "logits -> logit-bias -> top-k -> min-p -> dist ");

    EXPECT_EQ(common_params_sampling().print(),
              "\trepeat_last_n = 64, repeat_penalty = 1.000, frequency_penalty = 0.000, presence_penalty = 0.000\n"
              "\tdry_multiplier = 0.000, dry_base = 1.750, dry_allowed_length = 2, dry_penalty_last_n = -1\n"
              "\ttop_k = 40, top_p = 0.950, min_p = 0.050, xtc_probability = 0.000, xtc_threshold = 0.100, "
              "typical_p = 1.000, temp = 0.800\n"
              "\tmirostat = 0, mirostat_lr = 0.100, mirostat_ent = 5.000");

    // every field in its own place: each value differs from the others
    common_params_sampling p;
    // The fractions are exact in binary, so the three printed decimals are predictable. Values
    // halfway between two results go to the even digit: 0.0625 prints as 0.062, 0.9375 as 0.938
    // and 0.3125 as 0.312.
    p.penalty_last_n     = 11;
    p.penalty_repeat     = 1.25f;
    p.penalty_freq       = 0.5f;
    p.penalty_present    = 0.75f;
    p.dry_multiplier     = 0.125f;
    p.dry_base           = 2.5f;
    p.dry_allowed_length = 3;
    p.dry_penalty_last_n = 17;
    p.top_k              = 7;
    p.top_p              = 0.875f;
    p.min_p              = 0.0625f;
    p.xtc_probability    = 0.375f;
    p.xtc_threshold      = 0.25f;
    p.typ_p              = 0.9375f;
    p.temp               = 1.5f;
    p.mirostat           = 2;
    p.mirostat_eta       = 0.3125f;
    p.mirostat_tau       = 4.5f;
    EXPECT_EQ(p.print(),
              "\trepeat_last_n = 11, repeat_penalty = 1.250, frequency_penalty = 0.500, presence_penalty = 0.750\n"
              "\tdry_multiplier = 0.125, dry_base = 2.500, dry_allowed_length = 3, dry_penalty_last_n = 17\n"
              "\ttop_k = 7, top_p = 0.875, min_p = 0.062, xtc_probability = 0.375, xtc_threshold = 0.250, "
              "typical_p = 0.938, temp = 1.500\n"
              "\tmirostat = 2, mirostat_lr = 0.312, mirostat_ent = 4.500");
}

// Each setting that leaves one candidate gives the first largest logit.
TEST_F(CommonSampling, GreedySettingsGiveTheArgmax) {
    // Worked out from the raw logits without any sampler, so it is an independent answer to
    // compare with.
    const orvik_token expected = argmax_where([](orvik_token) { return true; });
    ASSERT_NE(expected, ORVIK_TOKEN_NULL);

    common_params_sampling top1;
    top1.seed     = 42;
    top1.samplers = { COMMON_SAMPLER_TYPE_TOP_K };
    top1.top_k    = 1;

    // top_k is still 1 in this copy, but top-k is not in its list, so temperature 0 alone has to
    // bring the choice down to the largest logit.
    common_params_sampling cold = top1;
    cold.samplers               = { COMMON_SAMPLER_TYPE_TEMPERATURE };
    cold.temp                   = 0.0f;

    // Here the penalties run before top-k. Nothing is accepted in this test, so the history is
    // empty and they have no earlier token to act on.
    common_params_sampling full_order = top1;
    full_order.samplers               = common_params_sampling().samplers;

    const struct {
        const char *           what;
        common_params_sampling params;
    } cases[] = { { "top-k 1", top1 }, { "temperature 0", cold }, { "default order with top-k 1", full_order } };
    for (const auto & c : cases) {
        sampler_ptr s = make(c.params);
        ASSERT_NE(s, nullptr) << c.what;
        // No grammar is set, so checking it before or after the chain must give the same token.
        // The sampler is reused between the two calls without accepting anything.
        for (bool grammar_first : { false, true }) {
            EXPECT_EQ(common_sampler_sample(s.get(), ctx_, -1, grammar_first), expected) << c.what;
        }
        EXPECT_EQ(common_sampler_get_seed(s.get()), 42u) << c.what;
    }
}

// A bias that lifts one token above every other logit decides the greedy choice.
TEST_F(CommonSampling, LogitBiasRunsFirst) {
    const orvik_token lifted = 1234;
    common_params_sampling params;
    params.samplers   = { COMMON_SAMPLER_TYPE_TOP_K };
    params.top_k      = 1;
    // The order matters because top_k is 1: if the bias came after that cut, a token other than
    // the largest logit would already be gone and could not be lifted.
    params.logit_bias = { { lifted, 1000.0f } };
    sampler_ptr s     = make(params);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(common_sampler_sample(s.get(), ctx_, -1), lifted);
}

// Only the words " yes" and " no" may follow: a token is allowed when its text is a
// non-empty start of one of them. The unconstrained greedy choice is not allowed here,
// so the cheap check rejects it and the resample must find the best allowed token.
TEST_F(CommonSampling, GrammarRejectedChoiceIsResampled) {
    const auto allowed = [](orvik_token id) {
        const std::string piece = common_token_to_piece(ctx_, id);
        // rfind with position 0 tests whether the word starts with the piece: " y" and " yes"
        // pass, "yes" without the space and " yes!" do not. An empty piece would match any word,
        // so it is excluded first.
        return !piece.empty() && (std::string(" yes").rfind(piece, 0) == 0 || std::string(" no").rfind(piece, 0) == 0);
    };
    // A precondition of the test: if the unconstrained choice were allowed, the grammar would have
    // nothing to reject and the resample would not be reached.
    ASSERT_FALSE(allowed(argmax_where([](orvik_token) { return true; })));
    const orvik_token best_allowed = argmax_where(allowed);
    ASSERT_NE(best_allowed, ORVIK_TOKEN_NULL);

    common_params_sampling greedy;
    greedy.samplers = { COMMON_SAMPLER_TYPE_TOP_K };
    greedy.top_k    = 1;
    greedy.grammar  = "root ::= \" yes\" | \" no\"";

    // The copy keeps the grammar and top_k at 1, and runs the full default order in place of top-k
    // alone.
    common_params_sampling random = greedy;
    random.samplers               = common_params_sampling().samplers;
    random.seed                   = 7;

    for (bool grammar_first : { false, true }) {
        sampler_ptr s = make(greedy);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(common_sampler_sample(s.get(), ctx_, -1, grammar_first), best_allowed) << grammar_first;

        sampler_ptr r = make(random);
        ASSERT_NE(r, nullptr);
        for (int i = 0; i < 20; i++) {
            // The drawn token is not accepted, so the grammar stays at its start and the same
            // allowed() rule holds for all 20 draws.
            const orvik_token id = common_sampler_sample(r.get(), ctx_, -1, grammar_first);
            EXPECT_TRUE(allowed(id)) << id << " '" << common_token_to_piece(ctx_, id) << "'";
        }
    }
}

// An empty grammar constrains nothing; one that does not parse gives no sampler,
// after the library has said why.
TEST_F(CommonSampling, GrammarTexts) {
    common_params_sampling params;
    params.samplers = { COMMON_SAMPLER_TYPE_TOP_K };
    params.top_k    = 1;
    {
        sampler_ptr s = make(params);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(common_sampler_sample(s.get(), ctx_, -1), argmax_where([](orvik_token) { return true; }));
    }
    for (const char * bad : { "root ::= \"yes", "root ::= [a-", "root ::= ( \"a\"", "root ::= undefined-rule" }) {
        params.grammar = bad;
        testing::internal::CaptureStderr();
        // Called directly and not through make(), so that stderr is captured around the
        // construction alone and read back before any check runs.
        common_sampler * s      = common_sampler_init(model_, params);
        const std::string error = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s, nullptr) << bad;
        // On the expected path s is null here, so common_sampler_free() must accept null. If a
        // sampler is returned after all, this releases it.
        common_sampler_free(s);
        EXPECT_NE(error.find("parse: error parsing grammar: "), std::string::npos) << bad << ": " << error;
    }
}

// The history holds max(32, n_prev) tokens and is rendered oldest first.
TEST_F(CommonSampling, HistoryAndItsText) {
    common_params_sampling params;
    // Below 32 on purpose, so that the minimum and not n_prev decides the size of the history.
    params.n_prev = 10;
    sampler_ptr s = make(params);
    ASSERT_NE(s, nullptr);

    EXPECT_EQ(common_sampler_prev_str(s.get(), ctx_, 5), "");
    // Asking for the last token of an empty history throws, while asking for its text just above
    // gives an empty string.
    EXPECT_EQ(orvik_test::thrown([&] { common_sampler_last(s.get()); }), "ring buffer: index out of bounds");

    // tokens 1 to 40 of the accepted list are ids 300 + 7 * k
    std::vector<orvik_token> accepted;
    for (int k = 1; k <= 40; k++) {
        accepted.push_back(300 + 7 * k);
        // The last argument says whether the grammar advances too. It alternates here to show that
        // the history records the token either way.
        common_sampler_accept(s.get(), accepted.back(), k % 2 == 0);
    }
    EXPECT_EQ(common_sampler_last(s.get()), accepted.back());

    // Joins the half-open range from..to of the zero-based list, so joined(39, 40) is the last
    // token alone and joined(8, 40) is the 32 tokens for k = 9 to 40.
    const auto joined = [&](size_t from, size_t to) {
        std::string text;
        for (size_t i = from; i < to; i++) {
            text += common_token_to_piece(ctx_, accepted[i]);
        }
        return text;
    };
    const struct {
        int         n;
        std::string text;
    } cases[] = {
        { 0, "" }, { -3, "" }, { 1, joined(39, 40) }, { 5, joined(35, 40) },
        { 32, joined(8, 40) }, // tokens 9 to 40: the first eight were overwritten
        { 100, joined(8, 40) },
    };
    // A count of zero or less gives empty text, and a count above what is held is cut to it: 100
    // gives the same 32 tokens as 32 does.
    for (const auto & c : cases) {
        EXPECT_EQ(common_sampler_prev_str(s.get(), ctx_, c.n), c.text) << c.n;
    }

    // reset leaves the history alone
    common_sampler_reset(s.get());
    EXPECT_EQ(common_sampler_last(s.get()), accepted.back());
    EXPECT_EQ(common_sampler_prev_str(s.get(), ctx_, 32), joined(8, 40));
}

TEST_F(CommonSampling, HistoryGrowsPastThirtyTwoWithALargerNPrev) {
    common_params_sampling params;
    params.n_prev = 50;
    sampler_ptr s = make(params);
    ASSERT_NE(s, nullptr);
    std::string expected;
    for (int k = 0; k < 50; k++) {
        common_sampler_accept(s.get(), 500 + k, false);
        expected += common_token_to_piece(ctx_, 500 + k);
    }
    // With a history stuck at 32 the text would start at id 518 instead of 500.
    EXPECT_EQ(common_sampler_prev_str(s.get(), ctx_, 50), expected);
}

// A fixed seed repeats its draws; a clone goes on from where its source stands
// and lives on its own after the source is gone.
TEST_F(CommonSampling, FixedSeedRepeatsAndCloneContinuesIndependently) {
    common_params_sampling params;
    params.seed = 42;
    params.temp = 1.5f; // spread the draws over many tokens

    // Each draw moves the random state, and accepting it adds it to the history that later draws
    // may depend on. Two samplers therefore stay in step only if they sample and accept the same
    // sequence.
    const auto draw = [&](common_sampler * s, int n) {
        std::vector<orvik_token> ids;
        for (int i = 0; i < n; i++) {
            ids.push_back(common_sampler_sample(s, ctx_, -1));
            common_sampler_accept(s, ids.back(), true);
        }
        return ids;
    };

    sampler_ptr a = make(params);
    sampler_ptr b = make(params);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const std::vector<orvik_token> first = draw(a.get(), 8);
    EXPECT_EQ(draw(b.get(), 8), first);
    // If every draw gave the same token, the comparisons of sequences would pass without showing
    // anything about the seed.
    EXPECT_GT(std::set<orvik_token>(first.begin(), first.end()).size(), 1u) << "the draws should vary";

    // The clone is taken after 8 draws, so it has to carry over the random state as well as the
    // history.
    sampler_ptr clone(common_sampler_clone(a.get()));
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(common_sampler_prev_str(clone.get(), ctx_, 8), common_sampler_prev_str(a.get(), ctx_, 8));
    const std::vector<orvik_token> from_source = draw(a.get(), 6);
    // The source is destroyed before the clone draws, so a clone that shared any of its state
    // would be using freed memory here.
    a.reset();
    EXPECT_EQ(draw(clone.get(), 6), from_source);
    // b also stands at 8 draws and was never cloned, so its agreement shows that cloning did not
    // disturb the source's own sequence.
    EXPECT_EQ(draw(b.get(), 6), from_source);

    // Accepting on the clone must leave the other sampler's history as it was.
    common_sampler_accept(clone.get(), 77, false);
    EXPECT_EQ(common_sampler_last(clone.get()), 77);
    EXPECT_EQ(common_sampler_last(b.get()), from_source.back());
}

// A grammar's state is cloned too: after " yes" is complete, only the end may follow.
TEST_F(CommonSampling, CloneKeepsTheGrammarState) {
    // the vocabulary adds the word's leading space itself
    const std::vector<orvik_token> yes = common_tokenize(ctx_, "yes", false);
    std::string spelled;
    for (orvik_token id : yes) {
        spelled += common_token_to_piece(ctx_, id);
    }
    // The grammar has to be fed exactly " yes", however many tokens that takes, so the spelling is
    // checked before the tokens are accepted.
    ASSERT_EQ(spelled, " yes");

    common_params_sampling params;
    params.samplers = { COMMON_SAMPLER_TYPE_TOP_K };
    params.top_k    = 1;
    params.grammar  = "root ::= \" yes\" | \" no\"";
    sampler_ptr s   = make(params);
    ASSERT_NE(s, nullptr);
    for (orvik_token id : yes) {
        // true makes the grammar advance with the token. After the last one the rule is complete
        // and only the end token remains possible.
        common_sampler_accept(s.get(), id, true);
    }
    sampler_ptr clone(common_sampler_clone(s.get()));
    ASSERT_NE(clone, nullptr);
    const orvik_token eos = orvik_token_eos(model_);
    EXPECT_EQ(common_sampler_sample(s.get(), ctx_, -1), eos);
    EXPECT_EQ(common_sampler_sample(clone.get(), ctx_, -1), eos);

    // reset returns the grammar to its start, where the end is not allowed
    common_sampler_reset(clone.get());
    EXPECT_NE(common_sampler_sample(clone.get(), ctx_, -1), eos);
    // Sampling alone does not advance the grammar, and resetting the clone must not touch its
    // source, so s still stands after " yes".
    EXPECT_EQ(common_sampler_sample(s.get(), ctx_, -1), eos);
}

// The values 0, 1 and 2 are covered by the chain test; 3 must end the process on an assertion.
// EXPECT_DEATH runs the block in a child process and matches the message on its stderr, so the
// test process itself goes on.
TEST_F(CommonSampling, MirostatOutsideZeroToTwoStops) {
    common_params_sampling params;
    params.mirostat = 3;
    EXPECT_DEATH(
        {
            test_support::no_debugger();
            common_sampler_init(model_, params);
        },
        test_support::assert_regex("false && \"unknown mirostat version\""));
}

} // namespace
