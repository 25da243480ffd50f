// The repetition penalties (the window of accepted tokens with its counts, the
// three penalties, reset and clone) and the logit biases (applied in place or
// found by a scan, with duplicate entries).
#include "orvik/sampling/sampling-test.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

using namespace sampling_test;

namespace {

// ---- penalties --------------------------------------------------------------------------

const orvik_sampler_penalties & penalties_state(const sampler_ptr & smpl) {
    return orvik_sampler_state<orvik_sampler_penalties>(smpl.get());
}

std::map<orvik_token, int> counts(const sampler_ptr & smpl) {
    const auto & m = penalties_state(smpl).token_count;
    return std::map<orvik_token, int>(m.begin(), m.end());
}

// The window, oldest first.
std::vector<orvik_token> window(const sampler_ptr & smpl) {
    const auto &             prev = penalties_state(smpl).prev;
    std::vector<orvik_token> out;
    for (size_t i = prev.size(); i-- > 0;) {
        out.push_back(prev.rat(i));
    }
    return out;
}

TEST(PenaltiesSampler, WindowCountsEveryTokenItHolds) {
    enum : orvik_token { A = 10, B = 11, C = 12, D = 13 };
    sampler_ptr smpl(orvik_sampler_init_penalties(3, 1.5f, 0.0f, 0.0f));
    EXPECT_STREQ(orvik_sampler_name(smpl.get()), "penalties");

    for (orvik_token t : { A, B, A }) {
        orvik_sampler_accept(smpl.get(), t);
    }
    EXPECT_EQ(counts(smpl), (std::map<orvik_token, int>{ { A, 2 }, { B, 1 } }));

    orvik_sampler_accept(smpl.get(), C);
    EXPECT_EQ(window(smpl), (std::vector<orvik_token>{ B, A, C }));
    EXPECT_EQ(counts(smpl), (std::map<orvik_token, int>{ { A, 1 }, { B, 1 }, { C, 1 } }));

    orvik_sampler_accept(smpl.get(), D);
    EXPECT_EQ(counts(smpl), (std::map<orvik_token, int>{ { A, 1 }, { C, 1 }, { D, 1 } }));

    // the token about to leave comes in again: counted before the oldest leaves, so it stays at 1
    orvik_sampler_accept(smpl.get(), A);
    EXPECT_EQ(window(smpl), (std::vector<orvik_token>{ C, D, A }));
    EXPECT_EQ(counts(smpl), (std::map<orvik_token, int>{ { A, 1 }, { C, 1 }, { D, 1 } }));

    // a clone copies window and counts and then goes its own way
    sampler_ptr clone(orvik_sampler_clone(smpl.get()));
    orvik_sampler_accept(clone.get(), B);
    EXPECT_EQ(window(clone), (std::vector<orvik_token>{ D, A, B }));
    EXPECT_EQ(window(smpl), (std::vector<orvik_token>{ C, D, A }));

    orvik_sampler_reset(smpl.get());
    EXPECT_TRUE(counts(smpl).empty());
    EXPECT_TRUE(window(smpl).empty());
    orvik_sampler_accept(smpl.get(), B);
    EXPECT_EQ(counts(smpl), (std::map<orvik_token, int>{ { B, 1 } }));
}

TEST(PenaltiesSampler, LowersTheLogitsOfSeenTokens) {
    struct row {
        const char *       name;
        float              repeat, freq, present;
        std::vector<float> logits;   // of tokens 0 (seen twice), 1 (seen once), 2 (unseen)
        std::vector<float> expected;
    };
    const row rows[] = {
        { "repeat divides positive and scales negative logits", 1.5f, 0.0f, 0.0f, { 3, -3, 3 }, { 2, -4.5f, 3 } },
        { "frequency and presence", 1.5f, 0.5f, 0.25f, { 3, 3, 3 }, { 0.75f, 1.25f, 3 } },
        { "zero logit is scaled", 2.0f, 0.0f, 1.0f, { 0, 0, 0 }, { -1, -1, 0 } },
        { "presence alone", 1.0f, 0.0f, 2.0f, { 1, 1, 1 }, { -1, -1, 1 } },
    };
    for (const row & r : rows) {
        sampler_ptr smpl(orvik_sampler_init_penalties(8, r.repeat, r.freq, r.present));
        for (orvik_token t : { 0, 1, 0, 7 }) {
            orvik_sampler_accept(smpl.get(), t);
        }
        candidates c(r.logits, /* sorted */ true);
        apply_to(smpl, c);
        EXPECT_EQ(c.logits(), r.expected) << r.name;
        EXPECT_FALSE(c.array.sorted) << r.name;
    }

    // no seen token among the candidates: the flag is still cleared
    sampler_ptr smpl(orvik_sampler_init_penalties(8, 1.5f, 0.0f, 0.0f));
    orvik_sampler_accept(smpl.get(), 99);
    candidates c({ 1, 2 }, /* sorted */ true);
    apply_to(smpl, c);
    EXPECT_FALSE(c.array.sorted);
}

TEST(PenaltiesSampler, NeutralSettingsAndAnEmptyWindowChangeNothing) {
    struct row {
        const char * name;
        int32_t      last_n;
        float        repeat, freq, present;
    };
    const row rows[] = {
        { "neutral penalties", 8, 1.0f, 0.0f, 0.0f },
        { "window 0", 0, 2.0f, 1.0f, 1.0f },
        { "negative window", -1, 2.0f, 1.0f, 1.0f },
    };
    for (const row & r : rows) {
        sampler_ptr smpl(orvik_sampler_init_penalties(r.last_n, r.repeat, r.freq, r.present));
        orvik_sampler_accept(smpl.get(), 0);
        orvik_sampler_accept(smpl.get(), 1);
        candidates c({ 5, 4 }, /* sorted */ true);
        apply_to(smpl, c);
        EXPECT_EQ(c.logits(), (std::vector<float>{ 5, 4 })) << r.name;
        EXPECT_TRUE(c.array.sorted) << r.name;
        EXPECT_EQ(penalties_state(smpl).penalty_last_n, std::max(r.last_n, 0)) << r.name;
        if (r.last_n <= 0) {
            EXPECT_TRUE(counts(smpl).empty()) << r.name;
        }
    }
}

// ---- logit bias -------------------------------------------------------------------------

sampler_ptr logit_bias(const std::vector<orvik_logit_bias> & biases) {
    return sampler_ptr(orvik_sampler_init_logit_bias(100, (int32_t) biases.size(), biases.data()));
}

TEST(LogitBiasSampler, AddsBiasesInPlaceOrBySearch) {
    const std::vector<float> logits = { 0, 1, 2, 3, 4, 5, 6 };

    // in id order every entry applies where its token sits, duplicates included
    sampler_ptr smpl = logit_bias({ { 5, -inf }, { 2, 1.0f }, { 2, 0.5f }, { -1, 9.0f }, { 50, 9.0f } });
    EXPECT_STREQ(orvik_sampler_name(smpl.get()), "logit-bias");
    candidates in_order(logits);
    apply_to(smpl, in_order);
    EXPECT_EQ(in_order.logits(), (std::vector<float>{ 0, 1, 3.5f, 3, 4, -inf, 6 }));
    EXPECT_FALSE(in_order.array.sorted);

    // in another order the tokens are searched for, and only a token's first entry applies
    candidates reversed(logits);
    std::reverse(reversed.storage.begin(), reversed.storage.end());
    reversed.array.sorted = true;
    apply_to(smpl, reversed);
    EXPECT_EQ(reversed.ids(), (std::vector<orvik_token>{ 6, 5, 4, 3, 2, 1, 0 }));
    EXPECT_EQ(reversed.logits(), (std::vector<float>{ 6, -inf, 4, 3, 3, 1, 0 }));
    EXPECT_TRUE(reversed.array.sorted);

    // a clone has the same list
    sampler_ptr clone(orvik_sampler_clone(smpl.get()));
    candidates  again(logits);
    apply_to(clone, again);
    EXPECT_EQ(again.logits(), in_order.logits());
}

TEST(LogitBiasSampler, NoEntriesChangeNothing) {
    for (int32_t n : { 0, -3 }) {
        const orvik_logit_bias one = { 1, 5.0f };
        sampler_ptr            smpl(orvik_sampler_init_logit_bias(10, n, &one));
        candidates             c({ 0, 1 });
        apply_to(smpl, c);
        EXPECT_EQ(c.logits(), (std::vector<float>{ 0, 1 })) << n;
    }
}

} // namespace
