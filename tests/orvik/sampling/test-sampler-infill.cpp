// The infill sampler on small hand-built vocabularies: the end-of-generation
// test, prefix merging (ties, control tokens, texts longer than the buffer),
// the two filters and the end-of-turn fallback, and the whole apply against a
// plain pairwise reference on random lists with shared prefixes and repeated
// texts.
#include "orvik/sampling/sampling-test.h"
#include "orvik/vocab/vocab-fixture.h"
#include "orvik-vocab.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace sampling_test;

namespace {

// A vocabulary whose token texts are given directly; control tokens render as nothing.
struct hand_vocab {
    // The sampler is built on this object by reference, so each test declares its hand_vocab
    // before the sampler and the sampler is destroyed first.
    orvik_vocab v;

    // The id is the index in id_to_token, and cache_token_to_piece grows in step with it. A
    // repeated text gets a new id of its own, while token_to_id then points to the latest one
    // only: adding "ab" as id 6 and again as id 8 leaves 8 in the map.
    orvik_token add(const std::string & text, orvik_token_attr attr = ORVIK_TOKEN_ATTR_NORMAL) {
        const orvik_token id = (orvik_token) v.id_to_token.size();
        v.id_to_token.push_back({ text, 0.0f, attr });
        v.token_to_id[text] = id;
        v.cache_token_to_piece.push_back(text);
        v.n_vocab = (uint32_t) v.id_to_token.size();
        return id;
    }
    // Membership in special_eog_ids is what makes a token end generation. The control attribute is
    // needed as well: it leaves the token without text in text(), so merging passes it by.
    orvik_token add_eog(const std::string & text) {
        const orvik_token id = add(text, ORVIK_TOKEN_ATTR_CONTROL);
        v.special_eog_ids.insert(id);
        return id;
    }

    // the text the sampler compares: control and unknown tokens, and ids outside, have none
    std::string text(orvik_token id) const {
        // The range is checked before the table is indexed, because the random test puts an id
        // beyond the end into its list.
        if (id < 0 || (size_t) id >= v.id_to_token.size() ||
            (v.id_to_token[id].attr & (ORVIK_TOKEN_ATTR_CONTROL | ORVIK_TOKEN_ATTR_UNKNOWN))) {
            return "";
        }
        return v.id_to_token[id].text;
    }
};

sampler_ptr make_infill(const hand_vocab & hv) {
    return sampler_ptr(orvik_sampler_init_infill_impl(hv.v));
}

// A candidate list over the given ids with the logarithms of the given probabilities.
candidates with_ids(const std::vector<orvik_token> & ids, const std::vector<float> & probs) {
    // There must be no more ids than probabilities, since each id overwrites one in the existing
    // storage. The probabilities act as weights and need not sum to 1: six times 1.0 becomes 1/6
    // each after the softmax.
    candidates c = candidates::from_probs(probs);
    for (size_t i = 0; i < ids.size(); ++i) {
        c.storage[i].id = ids[i];
    }
    return c;
}

// ---- the plain reference ------------------------------------------------------------------

void ref_keep(std::vector<orvik_token_data> & c, const hand_vocab & hv, float thold, size_t & n_non_eog, float & sum) {
    std::vector<orvik_token_data> kept;
    // Both results are reset here and not added to, so the same variables serve the first and the
    // second filter.
    sum       = 0.0f;
    n_non_eog = 0;
    for (const auto & d : c) {
        const bool eog = hv.v.special_eog_ids.count(d.id) > 0;
        // End-of-generation tokens pass whatever the threshold, so a threshold of INFINITY keeps
        // them alone. The bound is inclusive for text.
        if (eog || d.p >= thold) {
            kept.push_back(d);
            sum += d.p;
            n_non_eog += eog ? 0 : 1;
        }
    }
    c = kept;
}

// The sum has to be the one ref_keep returned for this same list, and not zero. On the end branch
// it is above zero because p_eog had to be; on the text path at least one candidate of 0.2 or more
// was kept.
void ref_norm(std::vector<orvik_token_data> & c, float sum) {
    for (auto & d : c) {
        d.p /= sum;
    }
}

// The apply as described pair by pair: every i0 against every i1 in index order.
std::vector<orvik_token_data> ref_infill(const hand_vocab & hv, std::vector<orvik_token_data> c) {
    // The array is a view of c's own storage, so the softmax writes its probabilities straight
    // into c. The steps below depend on that: the random lists arrive with every p at 0.
    orvik_token_data_array arr = { c.data(), c.size(), -1, false };
    orvik_sampler_softmax_impl(&arr);

    float p_eog = 0.0f, p_txt = 0.0f;
    for (const auto & d : c) {
        (hv.v.special_eog_ids.count(d.id) ? p_eog : p_txt) += d.p;
    }
    size_t n_non_eog = 0;
    float  sum       = 0.0f;
    // The size counts every candidate, masked ones included, so a longer list needs less end mass
    // to stop. With 10 candidates an end mass of 0.04 is enough: 3 * 0.04 * 10 = 1.2 > 0.96.
    if (3 * p_eog * (float) c.size() > p_txt) {
        ref_keep(c, hv, INFINITY, n_non_eog, sum);
        ref_norm(c, sum);
        return c;
    }

    for (size_t i0 = 0; i0 < c.size(); ++i0) {
        for (size_t i1 = 0; i1 < c.size(); ++i1) {
            // Tested inside the inner loop because i0 can itself be absorbed halfway through its
            // scan; from then on it must not take or give any more mass.
            if (c[i0].logit == -INFINITY) {
                break;
            }
            // Absorbed candidates carry the same -INFINITY mark as those masked from the start, so
            // neither kind takes part in a merge.
            if (i1 == i0 || c[i1].logit == -INFINITY) {
                continue;
            }
            const std::string t0 = hv.text(c[i0].id), t1 = hv.text(c[i1].id);
            // An empty text would be a prefix of everything, hence the first test. Equal texts are
            // prefixes of each other, so repeated texts merge too.
            if (!t0.empty() && t0.size() <= t1.size() && t1.compare(0, t0.size(), t0) == 0) {
                // The comparison uses the mass gathered so far, not the original one, so the order
                // of the pairs can change who survives. With "a" at 0.19 and "abc" at 0.24, "abc"
                // ends at 0.43. The comparison is strict, so a tie goes to i0, the prefix.
                if (c[i1].p > c[i0].p) {
                    c[i1].p += c[i0].p;
                    c[i0].logit = -INFINITY;
                    c[i0].p     = 0.0f;
                } else {
                    c[i0].p += c[i1].p;
                    // The entry stays in the list so that indices hold during the loops; its p of
                    // 0 makes the filter below drop it.
                    c[i1].logit = -INFINITY;
                    c[i1].p     = 0.0f;
                }
            }
        }
    }

    // The 0.2 applies to shares of the whole distribution after merging, before anything is
    // renormalised.
    ref_keep(c, hv, 0.2f, n_non_eog, sum);
    // End-of-generation candidates do not count here: even if some were kept, the list shrinks to
    // the single end-of-turn token. This path needs a valid special_eot_id, which the random test
    // sets for each vocabulary.
    if (n_non_eog == 0) {
        c.resize(1);
        c[0].id    = hv.v.special_eot_id;
        c[0].logit = 1.0f;
        return c;
    }
    ref_norm(c, sum);
    // The threshold is computed from the old count and passed by value before ref_keep resets that
    // count. It lies just under an even share: two kept texts give 1/3, so shares of 0.6 and 0.4
    // both stay, while of 0.7 and 0.3 only the first does.
    ref_keep(c, hv, (float) (1.0 / (n_non_eog + 1)), n_non_eog, sum);
    ref_norm(c, sum);
    return c;
}

struct outcome {
    std::vector<orvik_token> ids;
    std::vector<float>       probs;
};

// The sampler edits the caller's list in place, so a list is used for one run and every case
// builds a new one.
outcome run(const sampler_ptr & smpl, candidates & c) {
    apply_to(smpl, c);
    return { c.ids(), c.probs() };
}

// The size assertion leaves this helper before the loop could index past the shorter list, but the
// calling test goes on. The tolerance covers float rounding in the logarithm, softmax and
// division.
void expect_probs(const std::vector<float> & got, const std::vector<float> & want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], 1e-6f) << "candidate " << i;
    }
}

// ---- hand-made cases ----------------------------------------------------------------------

TEST(InfillSampler, LikelyEndKeepsOnlyTheEndOfGenerationTokens) {
    hand_vocab        hv;
    const orvik_token ab  = hv.add("ab");
    const orvik_token eos = hv.add_eog("</s>");
    const orvik_token eot = hv.add_eog("<eot>");
    hv.v.special_eot_id   = eot;
    sampler_ptr smpl      = make_infill(hv);
    EXPECT_STREQ(orvik_sampler_name(smpl.get()), "infill");

    // 3 * 0.3 * 2 = 1.8 > 0.7
    candidates c1 = with_ids({ ab, eos }, { 0.7f, 0.3f });
    outcome    r1 = run(smpl, c1);
    EXPECT_EQ(r1.ids, (std::vector<orvik_token>{ eos }));
    expect_probs(r1.probs, { 1.0f });

    // two of them share the mass, in descending order
    candidates c2 = with_ids({ eot, ab, eos }, { 0.2f, 0.5f, 0.3f });
    outcome    r2 = run(smpl, c2);
    EXPECT_EQ(r2.ids, (std::vector<orvik_token>{ eos, eot }));
    // Here 3 * 0.5 * 3 = 4.5 > 0.5 picks the end branch, and dividing by the kept 0.5 gives 0.3 /
    // 0.5 and 0.2 / 0.5.
    expect_probs(r2.probs, { 0.6f, 0.4f });

    // ten candidates with 0.01 at the end: 3 * 0.01 * 10 = 0.3 < 0.99, so the text path runs;
    // no text reaches 0.2, so the infill ends with the end-of-turn token
    std::vector<orvik_token> ids   = { eos };
    std::vector<float>       probs = { 0.01f };
    for (int i = 0; i < 9; ++i) {
        // Nine different single letters, so no text is a prefix of another and every share stays
        // at 0.11.
        ids.push_back(hv.add(std::string(1, (char) ('c' + i))));
        probs.push_back(0.11f);
    }
    candidates c3 = with_ids(ids, probs);
    apply_to(smpl, c3);
    ASSERT_EQ(c3.size(), 1u);
    EXPECT_EQ(c3[0].id, eot);
    // An exact comparison works because this logit is assigned, not computed.
    EXPECT_EQ(c3[0].logit, 1.0f);
}

TEST(InfillSampler, PrefixMergingAndTheTwoFilters) {
    hand_vocab        hv;
    const orvik_token a   = hv.add("a");
    const orvik_token b   = hv.add("b");
    const orvik_token c   = hv.add("c");
    const orvik_token d   = hv.add("d");
    const orvik_token e   = hv.add("e");
    const orvik_token f   = hv.add("f");
    const orvik_token ab  = hv.add("ab");
    const orvik_token abc = hv.add("abc");
    // The same text as the ordinary token ab, told apart by its attribute alone. If its text
    // counted, it would absorb abc in the row where both have 0.5.
    const orvik_token ctl = hv.add("ab", ORVIK_TOKEN_ATTR_CONTROL);
    const orvik_token eot = hv.add_eog("<eot>");
    hv.v.special_eot_id   = eot;

    struct row {
        const char *             what;
        std::vector<orvik_token> ids;
        std::vector<float>       probs;
        std::vector<orvik_token> want_ids;
        std::vector<float>       want_probs;
    };
    // Every row has to reach the text path. Without an end-of-generation candidate p_eog is 0 and
    // the test for a likely end fails; in the row with eot, 3 * 0.01 * 3 = 0.09 stays below 0.99.
    const row rows[] = {
        { "ab takes abc's mass (0.7); the first filter drops abc, the second (1/3) drops c",
          { ab, abc, c }, { 0.4f, 0.3f, 0.3f }, { ab }, { 1.0f } },
        { "equal mass: the prefix absorbs the longer text, in either order",
          { abc, ab, d }, { 0.45f, 0.45f, 0.1f }, { ab }, { 1.0f } },
        { "the same with the prefix first", { ab, abc, d }, { 0.45f, 0.45f, 0.1f }, { ab }, { 1.0f } },
        { "three texts kept: threshold 1/4 drops c at 0.21 / 0.91 = 0.23",
          { a, b, c, d }, { 0.35f, 0.35f, 0.21f, 0.09f }, { a, b }, { 0.5f, 0.5f } },
        { "and keeps c at 0.25 / 0.94 = 0.27", { a, b, c, d }, { 0.35f, 0.34f, 0.25f, 0.06f }, { a, b, c },
          { 0.35f / 0.94f, 0.34f / 0.94f, 0.25f / 0.94f } },
        { "a control token has no text, so it neither absorbs nor is absorbed",
          { ctl, abc }, { 0.5f, 0.5f }, { ctl, abc }, { 0.5f, 0.5f } },
        { "an end-of-generation candidate survives both filters", { a, b, eot }, { 0.62f, 0.37f, 0.01f },
          { a, b, eot }, { 0.62f, 0.37f, 0.01f } },
        { "no text reaches 0.2: the end-of-turn token alone, with the p its slot had", { a, b, c, d, e, f },
          { 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f }, { eot }, { 1.0f / 6 } },
        { "merging runs first: a goes into the more likely abc, which then passes", { a, b, c, d, abc },
          { 0.19f, 0.19f, 0.19f, 0.19f, 0.24f }, { abc }, { 1.0f } },
    };
    // One sampler serves all rows, so anything a row left behind in it would show up in the next
    // one.
    sampler_ptr smpl = make_infill(hv);
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        candidates cands = with_ids(r.ids, r.probs);
        outcome    out   = run(smpl, cands);
        EXPECT_EQ(out.ids, r.want_ids);
        expect_probs(out.probs, r.want_probs);
    }
}

TEST(InfillSampler, TextsLongerThanTheBufferAreComparedInFull) {
    hand_vocab        hv;
    // As long as the buffer a new clone starts with. The three texts have 513, 515 and 514 bytes
    // and share these 512, so a comparison cut off there would take them all for equal.
    const std::string long_text(512, 'x');
    const orvik_token prefix = hv.add(long_text + "x");
    const orvik_token longer = hv.add(long_text + "xyy");
    const orvik_token other  = hv.add(long_text + "yy");
    hv.v.special_eot_id      = hv.add_eog("<eot>");
    sampler_ptr smpl         = make_infill(hv);

    candidates merged = with_ids({ prefix, longer }, { 0.5f, 0.5f });
    outcome    r1     = run(smpl, merged);
    EXPECT_EQ(r1.ids, (std::vector<orvik_token>{ prefix }));
    expect_probs(r1.probs, { 1.0f });
    // The longest text compared has 515 bytes, and the buffer must have grown to hold it.
    EXPECT_GE(orvik_sampler_state<orvik_sampler_infill>(smpl.get()).buf.size(), 515u);

    // equal in the first 512 bytes only
    candidates apart = with_ids({ prefix, other }, { 0.5f, 0.5f });
    outcome    r2    = run(smpl, apart);
    EXPECT_EQ(r2.ids, (std::vector<orvik_token>{ prefix, other }));
    expect_probs(r2.probs, { 0.5f, 0.5f });

    // a clone starts with its own buffer of 512 bytes
    sampler_ptr clone(orvik_sampler_clone(smpl.get()));
    EXPECT_EQ(orvik_sampler_state<orvik_sampler_infill>(clone.get()).buf.size(), 512u);
    candidates again = with_ids({ prefix, longer }, { 0.5f, 0.5f });
    // The clone was taken after its source had grown, so it has to enlarge its own buffer again to
    // find the same prefix.
    EXPECT_EQ(run(clone, again).ids, (std::vector<orvik_token>{ prefix }));
}

TEST(InfillSampler, WithoutAnEndOfTurnTokenNoInvalidIdEntersTheList) {
    hand_vocab        hv;
    const orvik_token a   = hv.add("a");
    const orvik_token b   = hv.add("b");
    const orvik_token eos = hv.add_eog("</s>");
    // With no end-of-turn token the fallback has nothing to put in the list; both cases below
    // reach the point where it would otherwise run.
    hv.v.special_eot_id   = ORVIK_TOKEN_NULL;
    sampler_ptr smpl      = make_infill(hv);

    // nothing survives the first filter: the merged list stays as it is
    std::vector<orvik_token> ids;
    std::vector<float>       probs;
    for (int i = 0; i < 8; ++i) {
        ids.push_back(hv.add(std::string(1, (char) ('k' + i))));
        probs.push_back(0.125f);
    }
    candidates flat = with_ids(ids, probs);
    apply_to(smpl, flat);
    EXPECT_EQ(flat.size(), 8u);
    for (size_t i = 0; i < flat.size(); ++i) {
        EXPECT_NE(flat[i].id, ORVIK_TOKEN_NULL);
        EXPECT_NEAR(flat[i].p, 0.125f, 1e-6f);
    }

    // an end-of-generation candidate is what remains when no text is kept
    candidates weak = with_ids({ a, b, eos, ids[0], ids[1], ids[2], ids[3], ids[4] },
                               { 0.1f, 0.15f, 0.01f, 0.15f, 0.15f, 0.15f, 0.15f, 0.14f });
    // The end is unlikely enough for the text path, 3 * 0.01 * 8 = 0.24 < 0.99, yet no text
    // reaches 0.2. Only eos passes the filter, and 0.01 / 0.01 makes it 1.
    outcome    r    = run(smpl, weak);
    EXPECT_EQ(r.ids, (std::vector<orvik_token>{ eos }));
    expect_probs(r.probs, { 1.0f });
}

// ---- against the reference ----------------------------------------------------------------

TEST(InfillSampler, MatchesThePairwiseReference) {
    // The seed is fixed so that a failing trial can be repeated. Adding or moving a draw changes
    // all the trials after it.
    std::mt19937 rng(99);
    for (int trial = 0; trial < 150; ++trial) {
        // short texts over two letters: many prefixes and many repeated texts
        hand_vocab hv;
        // Up to four letters give only 30 different texts, so even 40 tokens tend to repeat some.
        // The last ten trials use 2000 tokens with texts of up to eight letters, 510 different
        // ones.
        const int  n_vocab = trial < 140 ? 40 + (int) (rng() % 200) : 2000;
        for (int i = 0; i < n_vocab; ++i) {
            const uint32_t kind = rng() % 20;
            if (kind == 0) {
                hv.add_eog("<e" + std::to_string(i) + ">");
            } else if (kind == 1) {
                hv.add("c" + std::to_string(i), ORVIK_TOKEN_ATTR_CONTROL);
            } else {
                std::string t;
                // The length is drawn once, in the loop's initialiser, and is at least 1, so an
                // ordinary token always has a text.
                for (uint32_t k = 0, len = 1 + rng() % (n_vocab > 500 ? 8 : 4); k < len; ++k) {
                    t += (char) ('a' + rng() % 2);
                }
                hv.add(t);
            }
        }
        hv.v.special_eot_id = hv.add_eog("<eot>");

        // a shuffled part of the vocabulary (and one id outside it), some masked out; end-of-
        // generation tokens kept unlikely so that merging runs
        std::vector<orvik_token> ids(hv.v.id_to_token.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            ids[i] = (orvik_token) i;
        }
        std::shuffle(ids.begin(), ids.end(), rng);
        ids.resize(1 + rng() % ids.size());
        ids.push_back((orvik_token) hv.v.id_to_token.size() + 5);

        std::vector<orvik_token_data> cands;
        std::uniform_real_distribution<float> u(-3.0f, 3.0f);
        for (orvik_token id : ids) {
            float logit = u(rng);
            if (hv.v.special_eog_ids.count(id)) {
                logit -= 6.0f;
            } else if (rng() % 8 == 0) {
                logit = -INFINITY;
            }
            cands.push_back({ id, logit, 0.0f });
        }
        cands[0].logit = 3.5f; // one finite logit at least
        // With the highest logit an end-of-generation token would draw the list towards the early
        // branch and skip the merging. Id 0 may then occur twice in the list.
        if (hv.v.special_eog_ids.count(cands[0].id)) {
            cands[0].id = 0;
        }

        // The reference works on its own copy and must run first, since the sampler overwrites
        // cands through arr.
        const std::vector<orvik_token_data> want = ref_infill(hv, cands);

        sampler_ptr            smpl = make_infill(hv);
        orvik_token_data_array arr  = { cands.data(), cands.size(), -1, false };
        orvik_sampler_apply(smpl.get(), &arr);

        ASSERT_EQ(arr.size, want.size()) << "trial " << trial;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(arr.data[i].id, want[i].id) << "trial " << trial << " candidate " << i;
            // Logits must match exactly because both sides only carry them over or assign them.
            // The probabilities are sums and quotients, so they are allowed a few units in the
            // last place.
            EXPECT_EQ(arr.data[i].logit, want[i].logit) << "trial " << trial << " candidate " << i;
            EXPECT_FLOAT_EQ(arr.data[i].p, want[i].p) << "trial " << trial << " candidate " << i;
        }
        // Stops after the first trial that differs, as one early difference could fail hundreds of
        // candidates in the trials that follow.
        if (HasFailure()) {
            return;
        }
    }
}

TEST(InfillSampler, TheModelConstructorUsesTheModelsVocabulary) {
    const vocab_test::loaded v = vocab_test::load_vocab(vocab_test::bpe_spec("gpt-2", { { "a", "b" } }));
    ASSERT_TRUE(v.ok()) << v.error;
    sampler_ptr smpl(orvik_sampler_init_infill(v.model.get()));
    ASSERT_NE(smpl, nullptr);
    // The addresses are compared, not the contents: the sampler refers to the model's vocabulary,
    // so the model must outlive it.
    EXPECT_EQ(orvik_sampler_state<orvik_sampler_infill>(smpl.get()).vocab, &v.model->vocab);

    // "a" is a prefix of "ab" in the byte-pair texts
    const orvik_token ab = orvik_token_id_at(v.vocab(), "ab");
    // The character code of 'a' is used directly as its token id. Having the larger mass, "a"
    // absorbs "ab" and is left alone with 1.0, above the second threshold of 1/2.
    candidates        c  = with_ids({ 'a', ab }, { 0.6f, 0.4f });
    EXPECT_EQ(run(smpl, c).ids, (std::vector<orvik_token>{ 'a' }));
}

} // namespace
