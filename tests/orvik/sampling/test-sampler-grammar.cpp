// The grammar sampler through the sampler interface, over a small hand-built
// vocabulary: which logits apply masks along a walk of accepted tokens, end
// of generation only at a complete parse, reset and clone, grammars that do
// not build, refused accepts that leave the grammar usable, the sampler
// inside a chain that draws, and the public constructor over the vocabulary
// of the bundled tiny model.
#include "orvik-sampling.h"
#include "orvik.h"
#include "orvik/context/context-fixture.h"
#include "orvik/orvik-test.h"
#include "orvik/sampling/grammar-fixture.h"
#include "orvik/sampling/sampling-test.h"

#include <gtest/gtest.h>

#include <cmath>
// GCC 12 with the sanitizers warns of uninitialised members inside the
// standard engine's own headers; the oracle is only used here.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#pragma GCC diagnostic pop
#include <set>
#include <string>
#include <vector>

namespace {

using orvik_test::log_capture;
using sampling_test::inf;
using sampling_test::sampler_ptr;

using texts = std::set<std::string>;

// Token ids are the positions in this list; id 0 ends generation.
const std::vector<std::string> k_texts = {
    grammar_fixture::eog_text, "a", "b", "ab", "1", "12", "a1", "x", "", "b2", "ba",
};

// An a, a b, then one or more digits.
const char * const k_grammar = "root ::= \"ab\" [0-9]+";

orvik_token id_of(const std::string & text) {
    for (size_t id = 0; id < k_texts.size(); id++) {
        if (k_texts[id] == text) {
            return (orvik_token) id;
        }
    }
    ADD_FAILURE() << "no token '" << text << "'";
    return 0;
}

// A distinct logit per id, so that a logit moved to another candidate shows.
float logit_of(orvik_token id) {
    return 0.25f * (float) id - 1.0f;
}

// A list of the given candidates with their own logits.
sampling_test::candidates candidates_of(const std::vector<orvik_token> & ids) {
    sampling_test::candidates cands({});
    for (orvik_token id : ids) {
        cands.storage.push_back({ id, logit_of(id), 0.0f });
    }
    cands.array = { cands.storage.data(), cands.storage.size(), -1, false };
    return cands;
}

// Applies the sampler to the whole vocabulary and returns the texts it lets
// through; every candidate must keep its place and either its own logit or
// minus infinity.
texts allowed(orvik_sampler * smpl) {
    std::vector<orvik_token> ids;
    for (size_t id = 0; id < k_texts.size(); id++) {
        ids.push_back((orvik_token) id);
    }
    auto cands = candidates_of(ids);
    orvik_sampler_apply(smpl, cands.get());

    texts out;
    EXPECT_EQ(cands.size(), k_texts.size());
    for (size_t i = 0; i < cands.size(); i++) {
        EXPECT_EQ(cands[i].id, (orvik_token) i);
        if (cands[i].logit == -inf) {
            continue;
        }
        EXPECT_EQ(cands[i].logit, logit_of(cands[i].id)) << "token " << i;
        out.insert(k_texts[i]);
    }
    return out;
}

const texts k_start      = { "a", "ab" };
const texts k_after_a    = { "b", "b2" };
const texts k_in_digits  = { grammar_fixture::eog_text, "1", "12" };
const texts k_everything = { grammar_fixture::eog_text, "a", "b", "ab", "1", "12", "a1", "x", "", "b2", "ba" };

class GrammarSampler : public testing::Test {
protected:
    sampler_ptr make(const char * text, const char * root = "root") {
        return sampler_ptr(orvik_sampler_init_grammar_impl(*vocab, text, root));
    }

    std::unique_ptr<orvik_vocab> vocab = grammar_fixture::make_vocab(k_texts);
};

TEST_F(GrammarSampler, NameAndMaskOfTheRefusedTokensOnly) {
    sampler_ptr smpl = make(k_grammar);
    ASSERT_NE(smpl, nullptr);
    EXPECT_STREQ(orvik_sampler_name(smpl.get()), "grammar");
    EXPECT_EQ(allowed(smpl.get()), k_start);

    // a part of the vocabulary out of id order: matched by id, not by place
    auto cands = candidates_of({ id_of("ab"), id_of("x"), id_of("a"), id_of(grammar_fixture::eog_text), id_of("") });
    cands.array.sorted = true;
    orvik_sampler_apply(smpl.get(), cands.get());
    ASSERT_EQ(cands.size(), 5u);
    EXPECT_EQ(cands.ids(), (std::vector<orvik_token>{ 3, 7, 1, 0, 8 }));
    EXPECT_EQ(cands.logits(), (std::vector<float>{ logit_of(3), -inf, logit_of(1), -inf, -inf }));
    EXPECT_TRUE(cands.array.sorted);
    EXPECT_EQ(cands.array.selected, -1);
}

// Each accepted token moves the grammar on; end of generation passes only
// once a parse is complete, and accepting it there changes nothing.
TEST_F(GrammarSampler, AcceptAdvancesAndEndsOnlyWhenComplete) {
    struct step {
        std::string token;
        texts       after;
    };
    const std::vector<step> walk = {
        { "a", k_after_a },
        { "b2", k_in_digits },
        { "12", k_in_digits },
        { grammar_fixture::eog_text, k_in_digits },
        { "1", k_in_digits },
    };
    sampler_ptr smpl = make(k_grammar);
    ASSERT_NE(smpl, nullptr);
    log_capture log;
    for (const step & s : walk) {
        SCOPED_TRACE(s.token);
        orvik_sampler_accept(smpl.get(), id_of(s.token));
        EXPECT_EQ(allowed(smpl.get()), s.after);
    }
    EXPECT_EQ(log.all(), "");
}

TEST_F(GrammarSampler, ResetReturnsToTheStart) {
    sampler_ptr smpl = make(k_grammar);
    ASSERT_NE(smpl, nullptr);
    for (int round = 0; round < 2; round++) {
        orvik_sampler_accept(smpl.get(), id_of("ab"));
        orvik_sampler_accept(smpl.get(), id_of("1"));
        ASSERT_EQ(allowed(smpl.get()), k_in_digits);
        orvik_sampler_reset(smpl.get());
        EXPECT_EQ(allowed(smpl.get()), k_start) << "round " << round;
    }
}

TEST_F(GrammarSampler, CloneContinuesFromTheSourceAndThenAlone) {
    sampler_ptr source = make(k_grammar);
    ASSERT_NE(source, nullptr);
    orvik_sampler_accept(source.get(), id_of("a"));

    sampler_ptr clone(orvik_sampler_clone(source.get()));
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(allowed(clone.get()), k_after_a);

    orvik_sampler_accept(clone.get(), id_of("b"));
    EXPECT_EQ(allowed(clone.get()), (texts{ "1", "12" }));
    EXPECT_EQ(allowed(source.get()), k_after_a);

    // the source goes on alone, and the clone outlives it
    orvik_sampler_accept(source.get(), id_of("b2"));
    EXPECT_EQ(allowed(source.get()), k_in_digits);
    source.reset();
    orvik_sampler_accept(clone.get(), id_of("12"));
    EXPECT_EQ(allowed(clone.get()), k_in_digits);

    // a clone's reset starts from the text, not from where it was cloned
    orvik_sampler_reset(clone.get());
    EXPECT_EQ(allowed(clone.get()), k_start);
}

// No text is no constraint: every logit stays, every token is accepted, and
// reset and clone keep it that way.
TEST_F(GrammarSampler, NoTextConstrainsNothing) {
    for (const char * text : { (const char *) nullptr, "" }) {
        SCOPED_TRACE(text == nullptr ? "null" : "empty");
        log_capture log;
        testing::internal::CaptureStderr();
        sampler_ptr smpl = make(text, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_NE(smpl, nullptr);
        EXPECT_EQ(allowed(smpl.get()), k_everything);
        orvik_sampler_accept(smpl.get(), id_of("x"));
        orvik_sampler_accept(smpl.get(), id_of(grammar_fixture::eog_text));
        orvik_sampler_reset(smpl.get());
        sampler_ptr clone(orvik_sampler_clone(smpl.get()));
        EXPECT_EQ(allowed(clone.get()), k_everything);
        EXPECT_EQ(allowed(smpl.get()), k_everything);
        EXPECT_EQ(log.all(), "");
    }
}

// A grammar that does not build gives no sampler, after the reason from the
// parser or the engine (on stderr, or through the library's log).
TEST_F(GrammarSampler, BadGrammarGivesNullWithTheReason) {
    struct bad_case {
        const char * text;
        const char * root;
        std::string  on_stderr;
        std::string  logged;
    };
    const std::vector<bad_case> cases = {
        { "root ::= \"a", "root", "parse: error parsing grammar: unexpected end of input\n", "" },
        { "root ::= b", "root", "parse: error parsing grammar: Undefined rule identifier 'b'\n", "" },
        { "root ::= [a-z]{3,1000000}", "root", "parse: error parsing grammar: ", "" },
        { "# only a comment\n", "root", "orvik_grammar_init_impl: failed to parse grammar\n", "" },
        { "start ::= \"a\"", "start", "orvik_grammar_init_impl: grammar does not contain a 'root' symbol\n", "" },
        { "root ::= \"a\"", "nowhere", "orvik_grammar_init_impl: grammar does not contain the start rule 'nowhere'\n",
          "" },
        { "root ::= \"a\"", nullptr, "orvik_grammar_init_impl: grammar does not contain the start rule '(null)'\n",
          "" },
        { "root ::= root \"a\" | \"b\"", "root", "",
          "unsupported grammar, left recursion detected for nonterminal at index 0" },
    };
    for (const bad_case & c : cases) {
        SCOPED_TRACE(c.text);
        log_capture log;
        testing::internal::CaptureStderr();
        sampler_ptr       smpl = make(c.text, c.root);
        const std::string err  = testing::internal::GetCapturedStderr();
        EXPECT_EQ(smpl, nullptr);
        if (c.on_stderr.empty()) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(err.rfind(c.on_stderr, 0), 0u) << err;
        }
        EXPECT_EQ(log.at_level(VEXO_LOG_LEVEL_ERROR), c.logged);
    }
}

// A token the grammar refuses is logged with its id and leaves the grammar
// where it stood; so does a token id outside the vocabulary. Nothing throws
// through the interface.
TEST_F(GrammarSampler, RefusedAcceptIsLoggedAndChangesNothing) {
    struct refusal {
        orvik_token token;
        std::string id_text;
    };
    sampler_ptr smpl = make(k_grammar);
    ASSERT_NE(smpl, nullptr);
    orvik_sampler_accept(smpl.get(), id_of("a"));

    const std::vector<refusal> refusals = {
        { id_of("x"), "token 7 refused" },
        { id_of("ba"), "token 10 refused" }, // the b passes, the a does not
        { id_of(""), "token 8 refused" },
        { id_of(grammar_fixture::eog_text), "token 0 refused" },
        { 999, "token 999 refused" },
        { -1, "token -1 refused" },
    };
    for (const refusal & r : refusals) {
        SCOPED_TRACE(r.token);
        log_capture log;
        EXPECT_NO_THROW(orvik_sampler_accept(smpl.get(), r.token));
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0].level, VEXO_LOG_LEVEL_ERROR);
        EXPECT_TRUE(log.has(r.id_text)) << log.all();
        EXPECT_EQ(allowed(smpl.get()), k_after_a);
    }

    // and the walk goes on from where it stood
    orvik_sampler_accept(smpl.get(), id_of("b2"));
    EXPECT_EQ(allowed(smpl.get()), k_in_digits);
}

TEST_F(GrammarSampler, CandidateOutsideTheVocabularyIsLoggedAndChangesNothing) {
    sampler_ptr smpl = make(k_grammar);
    ASSERT_NE(smpl, nullptr);
    auto cands = candidates_of({ id_of("x"), 999, id_of("a") });
    log_capture log;
    EXPECT_NO_THROW(orvik_sampler_apply(smpl.get(), cands.get()));
    EXPECT_TRUE(log.has("token id 999", VEXO_LOG_LEVEL_ERROR)) << log.all();
    EXPECT_EQ(cands.logits(), (std::vector<float>{ logit_of(id_of("x")), logit_of(999), logit_of(id_of("a")) }));
    EXPECT_EQ(allowed(smpl.get()), k_start);
}

// A chain that filters with the grammar and then draws only ever picks a
// token the grammar allows; accepting through the chain advances the grammar,
// so the drawn text is a sentence of the grammar once end of generation is
// drawn. A clone of the chain draws the same sentence from the same seed.
TEST_F(GrammarSampler, ChainDrawsSentencesOfTheGrammar) {
    const std::regex sentence("ab[0-9]+");
    for (uint32_t seed = 1; seed <= 20; seed++) {
        SCOPED_TRACE(seed);
        sampler_ptr chain(orvik_sampler_chain_init(orvik_sampler_chain_default_params()));
        orvik_sampler_chain_add(chain.get(), make(k_grammar).release());
        orvik_sampler_chain_add(chain.get(), orvik_sampler_init_dist(seed));

        sampler_ptr copy(orvik_sampler_clone(chain.get()));
        std::string drawn[2];
        for (int run = 0; run < 2; run++) {
            orvik_sampler * smpl = run == 0 ? chain.get() : copy.get();
            std::string &   text = drawn[run];
            bool            done = false;
            for (int step = 0; step < 50 && !done; step++) {
                std::vector<orvik_token> ids;
                for (size_t id = 0; id < k_texts.size(); id++) {
                    ids.push_back((orvik_token) id);
                }
                auto cands = candidates_of(ids);
                orvik_sampler_apply(smpl, cands.get());
                ASSERT_GE(cands.array.selected, 0);
                const orvik_token_data & chosen = cands[(size_t) cands.array.selected];
                ASSERT_NE(chosen.logit, -inf) << "drew a refused token after '" << text << "'";
                orvik_sampler_accept(smpl, chosen.id);
                done = chosen.id == id_of(grammar_fixture::eog_text);
                if (!done) {
                    text += k_texts[chosen.id];
                }
            }
            if (done) {
                EXPECT_TRUE(std::regex_match(text, sentence)) << text;
            } else {
                EXPECT_TRUE(std::regex_match(text, std::regex("ab[0-9]*"))) << text;
            }
        }
        EXPECT_EQ(drawn[0], drawn[1]);
    }
}

// The public constructor over the tiny model's own vocabulary: of all its
// tokens exactly those whose text starts "yes" or "no" survive, and walking
// "yes" token by token ends where end of generation passes.
TEST(GrammarSamplerModel, PublicConstructorOverTheModelVocabulary) {
    orvik_model * model = orvik_test::tiny_model();
    ASSERT_NE(model, nullptr);
    sampler_ptr smpl(orvik_sampler_init_grammar(model, "root ::= \"yes\" | \"no\"", "root"));
    ASSERT_NE(smpl, nullptr);

    const int32_t            n_vocab = orvik_n_vocab(model);
    std::vector<std::string> piece(n_vocab);
    for (orvik_token id = 0; id < n_vocab; id++) {
        char          buf[256];
        const int32_t n = orvik_token_to_piece(model, id, buf, sizeof(buf), 0, true);
        ASSERT_GE(n, 0);
        piece[id] = std::string(buf, n);
    }
    const auto survivors = [&](const std::string & rest_yes, const std::string & rest_no, bool eog_ok) {
        std::set<orvik_token> out;
        for (orvik_token id = 0; id < n_vocab; id++) {
            const std::string & t      = piece[id];
            const bool          prefix = !t.empty() && (rest_yes.rfind(t, 0) == 0 || rest_no.rfind(t, 0) == 0);
            if (orvik_token_is_eog(model, id) ? eog_ok : prefix) {
                out.insert(id);
            }
        }
        return out;
    };
    const auto apply_all = [&]() {
        std::vector<orvik_token_data> data;
        for (orvik_token id = 0; id < n_vocab; id++) {
            data.push_back({ id, 0.0f, 0.0f });
        }
        orvik_token_data_array cur_p = { data.data(), data.size(), -1, false };
        orvik_sampler_apply(smpl.get(), &cur_p);
        std::set<orvik_token> out;
        for (const auto & d : data) {
            if (d.logit != -inf) {
                EXPECT_EQ(d.logit, 0.0f);
                out.insert(d.id);
            }
        }
        return out;
    };

    const std::set<orvik_token> start = survivors("yes", "no", false);
    bool starts_y = false, starts_n = false;
    for (orvik_token id : start) {
        starts_y |= piece[id][0] == 'y';
        starts_n |= piece[id][0] == 'n';
    }
    ASSERT_TRUE(starts_y && starts_n) << "the vocabulary has no token that starts yes and no";
    EXPECT_EQ(apply_all(), start);

    // "yes" through the longest allowed tokens
    std::string rest = "yes";
    while (!rest.empty()) {
        orvik_token best = -1;
        for (orvik_token id : apply_all()) {
            if (rest.rfind(piece[id], 0) == 0 && (best < 0 || piece[id].size() > piece[best].size())) {
                best = id;
            }
        }
        ASSERT_GE(best, 0) << "nothing allowed for '" << rest << "'";
        orvik_sampler_accept(smpl.get(), best);
        rest = rest.substr(piece[best].size());
        EXPECT_EQ(apply_all(), survivors(rest, "", rest.empty())) << "after accepting up to '" << rest << "'";
    }

    // a bad grammar through the public constructor is refused too
    testing::internal::CaptureStderr();
    sampler_ptr bad(orvik_sampler_init_grammar(model, "root ::= (\"yes\"", "root"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error parsing grammar"), std::string::npos);
    EXPECT_EQ(bad, nullptr);
}

} // namespace
