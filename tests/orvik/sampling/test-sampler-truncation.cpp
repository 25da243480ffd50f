// The drawing and truncation samplers: dist against the plain draw, top-k against
// a full stable sort on both of its paths (partial sort up to k = 128, buckets
// above), top-p, min-p and typical on small lists with their cut rules, and the
// degenerate inputs that must leave a usable list.
#include "orvik/sampling/sampling-test.h"
#include "support/death-test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <set>
#include <string>
#include <vector>

using namespace sampling_test;

namespace {

// ---- dist -------------------------------------------------------------------------------

TEST(DistSampler, DrawsFromTheProbabilitiesWithItsSeed) {
    // The rows run from a single candidate, through a tie beside a -inf, to 200 random logits, so
    // the draw is checked with one choice, with a probability of 0 in the list and with many small
    // steps.
    const std::vector<std::vector<float>> rows = {
        { 0.0f },
        { 1.0f, 2.0f, 3.0f },
        { 5.0f, 5.0f, -inf, 4.0f },
        random_logits(200, -4, 4, 11),
    };
    for (const auto & logits : rows) {
        for (uint32_t seed : { 1u, 42u, 90210u }) {
            sampler_ptr  dist(orvik_sampler_init_dist(seed));
            // One reference engine runs beside the sampler through all 20 steps. A wrong number of
            // words taken in one step would shift every later draw.
            std::mt19937 ref(seed);
            EXPECT_STREQ(orvik_sampler_name(dist.get()), "dist");
            for (int step = 0; step < 20; ++step) {
                candidates c(logits);
                apply_to(dist, c);
                ASSERT_TRUE(c.array.sorted);
                ASSERT_EQ(c.size(), logits.size());
                // The selected value is a position in the list as it stands after the call, so the
                // reference draw must read the probabilities after the apply too, in that same
                // order.
                ASSERT_EQ((size_t) c.array.selected, ref_draw(c.probs(), ref)) << "seed " << seed << " step " << step;
            }
            // two words per draw, also for a single candidate
            EXPECT_EQ(orvik_sampler_state<orvik_sampler_dist>(dist.get()).rng(), ref());
        }
    }
}

TEST(DistSampler, SameSeedSameDrawsAndResetStartsOver) {
    sampler_ptr a(orvik_sampler_init_dist(7));
    sampler_ptr b(orvik_sampler_init_dist(7));
    const std::vector<float> logits = random_logits(50, -2, 2, 3);

    std::vector<int64_t> first;
    // Each step builds fresh lists, because applying the sampler reorders the one it is given.
    // Token ids are compared and stored, as a position means nothing outside its own list.
    for (int step = 0; step < 30; ++step) {
        candidates ca(logits);
        candidates cb(logits);
        apply_to(a, ca);
        apply_to(b, cb);
        ASSERT_EQ(ca[ca.array.selected].id, cb[cb.array.selected].id);
        first.push_back(ca[ca.array.selected].id);
    }
    orvik_sampler_reset(a.get());
    for (int step = 0; step < 30; ++step) {
        candidates c(logits);
        apply_to(a, c);
        ASSERT_EQ(c[c.array.selected].id, first[step]);
    }
    // With a constant pick the comparisons above would pass for any seed, so at least two
    // different tokens must have come up.
    EXPECT_GT(std::set<int64_t>(first.begin(), first.end()).size(), 1u);
}

TEST(DistSamplerDeathTest, RefusesAnEmptyList) {
    // The pattern is the text of the failed condition, so a death for some other reason does not
    // count as a pass.
    EXPECT_DEATH(
        {
            test_support::no_debugger();
            sampler_ptr dist(orvik_sampler_init_dist(1));
            candidates  c({});
            apply_to(dist, c);
        },
        test_support::assert_regex("cur_p->size > 0"));
}

// ---- top-k ------------------------------------------------------------------------------

// The first k logits of a stable descending sort, with ties in array order.
std::vector<float> ref_top_k_logits(const std::vector<float> & logits, size_t k) {
    std::vector<float> sorted = logits;
    // The comparison gives no valid order when a NaN is present, so callers must filter NaN out
    // first, as the NaN test below does.
    std::stable_sort(sorted.begin(), sorted.end(), std::greater<float>());
    // The minimum matters for k beyond the list: a plain resize to k would pad the expected result
    // with zeros.
    sorted.resize(std::min(k, sorted.size()));
    return sorted;
}

TEST(TopKSampler, KeepsTheLargestLogitsInOrderOnBothPaths) {
    struct row {
        const char *       name;
        std::vector<float> logits;
    };
    std::vector<float> integers(3000);
    for (size_t i = 0; i < integers.size(); ++i) {
        // The remainders 0 to 40 become -20 to 20: i = 0 gives -20, i = 1 gives 6 - 20 = -14. In
        // 3000 entries each value occurs 73 or 74 times, so all the k values below cut through a
        // group of equal logits.
        integers[i] = (float) ((i * 7919) % 41) - 20.0f; // many ties, inside and outside [-10, 10]
    }
    const row rows[] = {
        { "uniform in [-5, 5)", random_logits(32000, -5, 5, 1) },
        { "wide, most outside the buckets", random_logits(5000, -40, 40, 2) },
        { "all below -10 (bucket 0)", random_logits(1000, -60, -11, 3) },
        { "all above 10 (bucket 127)", random_logits(1000, 11, 60, 4) },
        { "integer ties", integers },
    };
    // 127, 128 and 129 sit around the switch between the two paths. For the rows of 1000
    // candidates, 999 drops exactly one and 1000 equals the list size.
    const int32_t ks[] = { 1, 2, 40, 127, 128, 129, 200, 999, 1000 };
    for (const row & r : rows) {
        for (int32_t k : ks) {
            candidates c(r.logits);
            sampler_ptr top_k(orvik_sampler_init_top_k(k));
            apply_to(top_k, c);
            ASSERT_TRUE(c.array.sorted);
            // Only the logits are compared, which leaves open the ids that tied candidates may
            // have. The loop below then checks that the ids fit.
            ASSERT_EQ(c.logits(), ref_top_k_logits(r.logits, (size_t) k)) << r.name << ", k = " << k;
            // every id once, each with its own logit
            std::set<orvik_token> ids;
            for (size_t i = 0; i < c.size(); ++i) {
                // An id is the candidate's position in the original row, so this lookup finds a
                // logit that was moved without its id.
                ASSERT_EQ(c[i].logit, r.logits[c[i].id]);
                ids.insert(c[i].id);
            }
            ASSERT_EQ(ids.size(), c.size());
        }
    }
}

// A later candidate with a logit equal to the smallest kept one never takes its place,
// on the partial-sort path (k <= 128) and in the boundary bucket (k > 128).
TEST(TopKSampler, EqualLaterCandidatesDoNotDisplaceEarlierOnes) {
    for (int32_t k : { 3, 200 }) {
        // k candidates of logit 1, then k more of logit 1, then one of logit 2
        std::vector<float> logits(2 * (size_t) k, 1.0f);
        // The best candidate comes last, with id 2k, so the sampler cannot stop once it holds k
        // candidates. For k = 3, ids 0 to 2 come first, 3 to 5 are their later equals, and 6 is
        // the best.
        logits.push_back(2.0f);
        candidates c(logits);
        orvik_sampler_top_k_impl(c.get(), k);
        ASSERT_EQ(c.size(), (size_t) k);
        EXPECT_EQ(c[0].id, 2 * k);
        for (size_t i = 1; i < c.size(); ++i) {
            // For k = 3 the kept list is id 6 and two of the ids 0 to 2. The test does not fix
            // which two, only that none of the later equals got in.
            EXPECT_LT(c[i].id, k) << "k = " << k;
        }
    }
}

TEST(TopKSampler, KOutsideTheListAndSortedLists) {
    const std::vector<float> logits = { 0.5f, 3.0f, -1.0f, 2.0f };
    const std::vector<float> all    = { 3.0f, 2.0f, 0.5f, -1.0f };
    // 0 and -1 ask for the whole list, 4 equals its size and 10 exceeds it. Nothing is dropped in
    // these cases, yet the list must still come out sorted and flagged.
    for (int32_t k : { 0, -1, 4, 10 }) {
        candidates c(logits);
        orvik_sampler_top_k_impl(c.get(), k);
        EXPECT_EQ(c.logits(), all) << "k = " << k;
        EXPECT_TRUE(c.array.sorted);
    }

    // a list flagged sorted is only cut (the flag is trusted)
    candidates sorted(logits, /* sorted */ true);
    // The calls build on each other: k = 0 must leave the unsorted order alone, and k = 2 then
    // takes the first two entries, 0.5 and 3, although 2 is larger than 0.5.
    orvik_sampler_top_k_impl(sorted.get(), 0);
    EXPECT_EQ(sorted.logits(), logits);
    orvik_sampler_top_k_impl(sorted.get(), 2);
    EXPECT_EQ(sorted.logits(), (std::vector<float>{ 0.5f, 3.0f }));

    candidates empty({});
    orvik_sampler_top_k_impl(empty.get(), 5);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_TRUE(empty.array.sorted);
}

// A NaN logit (a damaged logits row) counts as the lowest and leaves the sorts sound.
TEST(TopKSampler, NaNLogitsSortLast) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int32_t k : { 2, 130 }) {
        std::vector<float> logits = random_logits(300, -3, 3, 9);
        // Every third entry is damaged, which leaves 200 finite logits. Both k values are below
        // 200, so a correct result holds no NaN.
        for (size_t i = 0; i < logits.size(); i += 3) {
            logits[i] = nan;
        }
        candidates c(logits);
        orvik_sampler_top_k_impl(c.get(), k);
        std::vector<float> finite;
        for (float l : logits) {
            if (!std::isnan(l)) {
                finite.push_back(l);
            }
        }
        // NaN is unequal even to itself, so a single one in the result makes this comparison fail.
        EXPECT_EQ(c.logits(), ref_top_k_logits(finite, (size_t) k)) << "k = " << k;
    }
}

// ---- top-p, min-p, typical --------------------------------------------------------------

struct cut_row {
    const char *             name;
    // A factory instead of a finished sampler, so that a row owns nothing; the sampler is made
    // when the row is checked, and the smart pointer there releases it.
    std::function<orvik_sampler *()> make;
    std::vector<float>       logits;
    // The flag the list starts with. The samplers rely on it, so a row that sets it must list its
    // logits in descending order if the order matters to the case.
    bool                     sorted;
    std::vector<orvik_token> ids;         // kept, in order
    // Also shows whether the sampler had to sort: a pass that needs no order leaves the flag as it
    // was.
    bool                     sorted_after;
};

void check_cuts(const std::vector<cut_row> & rows) {
    // The checks do not stop the loop, so one failing row does not hide the rows after it.
    for (const cut_row & r : rows) {
        sampler_ptr smpl(r.make());
        candidates  c(r.logits, r.sorted);
        apply_to(smpl, c);
        EXPECT_EQ(c.ids(), r.ids) << r.name;
        EXPECT_EQ(c.array.sorted, r.sorted_after) << r.name;
    }
}

const float ln_05 = logf(0.5f);

TEST(TopPSampler, CutsWhereTheMassReachesP) {
    // These logits are logarithms of values that sum to 1, so softmax gives the values back.
    // Sorted, they are 0.6 (id 1), 0.3 (id 2) and 0.1 (id 0), with running sums 0.6, 0.9 and 1.
    // For p = 0.8 the sum 0.6 is too small and 0.9 is enough, so two stay.
    const std::vector<float> p631 = { logf(0.1f), logf(0.6f), logf(0.3f) };
    check_cuts({
        { "p 0.5, min_keep 3 keeps all", [] { return orvik_sampler_init_top_p(0.5f, 3); }, p631, false, { 1, 2, 0 }, true },
        { "p 0.5, min_keep 1 keeps one", [] { return orvik_sampler_init_top_p(0.5f, 1); }, p631, false, { 1 }, true },
        { "p 0.8 keeps two", [] { return orvik_sampler_init_top_p(0.8f, 1); }, p631, false, { 1, 2 }, true },
        { "a mass exactly p stops", [] { return orvik_sampler_init_top_p(0.5f, 1); }, { 0, 0 }, false, { 0 }, true },
        { "p 1 changes nothing", [] { return orvik_sampler_init_top_p(1.0f, 1); }, p631, false, { 0, 1, 2 }, false },
        { "p 0 keeps min_keep", [] { return orvik_sampler_init_top_p(0.0f, 2); }, p631, false, { 1, 2 }, true },
    });

    // p 1 over an empty list does not reach the probabilities
    sampler_ptr top_p(orvik_sampler_init_top_p(1.0f, 1));
    candidates  empty({});
    apply_to(top_p, empty);
    EXPECT_EQ(empty.size(), 0u);
}

TEST(MinPSampler, KeepsWhatReachesAFractionOfTheBest) {
    // The limit is the best logit plus ln p. For p = 0.1 it is -2.30, so ln 0.05 = -3.00 falls out
    // and ln 0.2 = -1.61 stays. For p = 0.5 it is -0.69, which only the best entry of the spread
    // row reaches. Above p = 1 it lies over the best logit, yet one candidate must remain.
    const std::vector<float> logits = { 0.0f, logf(0.05f), logf(0.2f) };
    const std::vector<float> spread = { 0.0f, -5.0f, -1.0f };
    check_cuts({
        { "unsorted pass keeps array order", [] { return orvik_sampler_init_min_p(0.1f, 1); }, logits, false, { 0, 2 },
          false },
        { "too few survivors: sorted cut at min_keep", [] { return orvik_sampler_init_min_p(0.5f, 2); }, spread, false,
          { 0, 2 }, true },
        { "sorted list", [] { return orvik_sampler_init_min_p(0.5f, 1); }, { 0.0f, -0.5f, -1.0f }, true, { 0, 1 }, true },
        { "p 0 changes nothing", [] { return orvik_sampler_init_min_p(0.0f, 1); }, spread, false, { 0, 1, 2 }, false },
        { "p above 1, unsorted: the best one", [] { return orvik_sampler_init_min_p(2.0f, 0); }, spread, false, { 0 },
          true },
        { "p above 1, sorted: the first one", [] { return orvik_sampler_init_min_p(2.0f, 0); }, { 3.0f, -1.0f }, true,
          { 0 }, true },
        { "p above 1 keeps min_keep", [] { return orvik_sampler_init_min_p(1.5f, 2); }, spread, false, { 0, 2 }, true },
        { "no finite logit keeps all", [] { return orvik_sampler_init_min_p(0.5f, 0); }, { -inf, -inf, -inf }, false,
          { 0, 1, 2 }, true },
    });

    sampler_ptr min_p(orvik_sampler_init_min_p(0.5f, 1));
    candidates  empty({});
    apply_to(min_p, empty);
    EXPECT_EQ(empty.size(), 0u);
}

// The plain form of locally typical sampling, in double: scores |-ln p - H| ascending,
// kept until the mass exceeds p.
std::vector<orvik_token> ref_typical(const std::vector<float> & logits, double p, size_t min_keep) {
    const std::vector<double> probs = ref_softmax(logits);
    double                    h     = 0.0;
    for (double q : probs) {
        // Without the guard a probability of 0 would give 0 times -infinity, a NaN that spoils the
        // whole entropy.
        h -= q > 0 ? q * std::log(q) : 0.0;
    }
    std::vector<orvik_token> order(logits.size());
    std::iota(order.begin(), order.end(), 0);
    // A probability of 0 scores infinity and goes last. Equal scores keep the order of their ids,
    // which makes the expected list unique.
    std::stable_sort(order.begin(), order.end(), [&](orvik_token a, orvik_token b) {
        return std::fabs(-std::log(probs[a]) - h) < std::fabs(-std::log(probs[b]) - h);
    });
    double cum = 0.0;
    for (size_t i = 0; i < order.size(); ++i) {
        cum += probs[order[i]];
        // The candidate that takes the mass over p is kept as well. As i + 1 is at least 1, a
        // min_keep of 0 acts like 1. If the mass never exceeds p, the whole order is returned.
        if (cum > p && i + 1 >= min_keep) {
            order.resize(i + 1);
            break;
        }
    }
    return order;
}

TEST(TypicalSampler, KeepsTheCandidatesClosestToTheEntropy) {
    struct row {
        std::vector<float> logits;
        float              p;
        size_t             min_keep;
    };
    // The third and fourth rows share their logits and p, so only min_keep = 100 differs. In the
    // last row the entropy is 0.948 and the scores of ids 0 and 1 are 0.507 and 0.493, so id 1
    // comes first; its probability 0.237 exceeds 0.2, and the best logit is dropped.
    const row rows[] = {
        { random_logits(40, -3, 3, 21), 0.5f, 1 },   { random_logits(40, -3, 3, 22), 0.9f, 1 },
        { random_logits(300, -8, 2, 23), 0.3f, 1 },  { random_logits(300, -8, 2, 23), 0.3f, 100 },
        { { 2.0f, 1.0f, 0.0f, -1.0f }, 0.2f, 0 },
    };
    for (const row & r : rows) {
        sampler_ptr typical(orvik_sampler_init_typical(r.p, r.min_keep));
        candidates  c(r.logits);
        apply_to(typical, c);
        EXPECT_EQ(c.ids(), ref_typical(r.logits, r.p, r.min_keep)) << "p " << r.p << " min_keep " << r.min_keep;
        // The survivors are ordered by their distance from the entropy and not by logit, so the
        // list must not claim to be sorted.
        EXPECT_FALSE(c.array.sorted);
        // the probabilities of the whole list, not renormalised
        const std::vector<double> probs = ref_softmax(r.logits);
        for (size_t i = 0; i < c.size(); ++i) {
            EXPECT_NEAR(c[i].p, probs[c[i].id], 1e-6);
        }
    }

    // In the -inf row the entropy is ln 2 and both finite candidates score 0. Their masses add up
    // to 0.5 and then 1, which exceeds 0.9 before the third is reached.
    check_cuts({
        // a mass exactly p does not stop the walk (top-p stops there)
        { "mass exactly p", [] { return orvik_sampler_init_typical(0.5f, 1); }, { 0, 0 }, false, { 0, 1 }, false },
        { "min_keep 0 as 1", [] { return orvik_sampler_init_typical(0.0f, 0); }, { 1, 0 }, false, { 0 }, false },
        { "p 1 changes nothing", [] { return orvik_sampler_init_typical(1.0f, 1); }, { 0, 1 }, true, { 0, 1 }, true },
        // a candidate of probability 0 adds nothing to the entropy and scores last
        { "a -inf logit", [] { return orvik_sampler_init_typical(0.9f, 1); }, { -inf, 0, 0 }, false, { 1, 2 }, false },
    });
}

} // namespace
