// The temperature samplers and XTC: the fixed temperature and its greedy form,
// the dynamic temperature against a plain computation in double, and XTC's
// chance, threshold run and min_keep, with the generator words it consumes.
#include "orvik/sampling/sampling-test.h"

#include <gtest/gtest.h>

#include <vector>

using namespace sampling_test;

namespace {

// ---- temperature ------------------------------------------------------------------------

TEST(TempSampler, DividesTheLogitsOrKeepsTheFirstBest) {
    struct row {
        const char *       name;
        float              temp;
        std::vector<float> logits;
        std::vector<float> expected;
    };
    const row rows[] = {
        { "t 0: the first 5 survives", 0.0f, { 2, 5, 5, 1 }, { -inf, 5, -inf, -inf } },
        { "t < 0 as t 0", -1.0f, { 3, 1, 4, 1, 5 }, { -inf, -inf, -inf, -inf, 5 } },
        { "t 0 over one candidate", 0.0f, { 7 }, { 7 } },
        { "t 0 over -inf and a number", 0.0f, { -inf, -3 }, { -inf, -3 } },
        { "t 2 halves", 2.0f, { 4, -3, 0.5f }, { 2, -1.5f, 0.25f } },
        { "t 0.5 doubles", 0.5f, { 1, -inf }, { 2, -inf } },
    };
    for (const row & r : rows) {
        for (bool sorted : { false, true }) {
            sampler_ptr temp(orvik_sampler_init_temp(r.temp));
            candidates  c(r.logits, sorted);
            c.storage[0].p = 0.25f;
            apply_to(temp, c);
            EXPECT_EQ(c.logits(), r.expected) << r.name;
            EXPECT_EQ(c.array.sorted, sorted) << r.name;
            EXPECT_EQ(c[0].p, 0.25f) << r.name;
        }
    }
}

// ---- dynamic temperature ----------------------------------------------------------------

struct ref_dyn {
    double             temp;
    std::vector<double> probs; // of the candidates sorted by logit
};

// The plain form in double: the entropy of the distribution normalised by ln n, raised to
// the exponent, places the temperature between the two bounds.
ref_dyn ref_temp_ext(std::vector<float> logits, double temp, double delta, double exponent) {
    std::sort(logits.begin(), logits.end(), std::greater<float>());
    const double              min_temp = std::max(0.0, temp - delta);
    const double              max_temp = temp + delta;
    const std::vector<double> p        = ref_softmax(logits);
    double                    h        = 0.0;
    for (double q : p) {
        h -= q > 0 ? q * std::log(q) : 0.0;
    }
    const double dyn = min_temp + (max_temp - min_temp) * std::pow(h / std::log((double) logits.size()), exponent);
    std::vector<float> scaled;
    for (float l : logits) {
        scaled.push_back((float) (l / dyn));
    }
    return { dyn, ref_softmax(scaled) };
}

TEST(TempExtSampler, TemperatureFollowsTheEntropy) {
    struct row {
        std::vector<float> logits;
        float              temp, delta, exponent;
    };
    const row rows[] = {
        { random_logits(50, -3, 3, 31), 0.8f, 0.5f, 1.0f },
        { random_logits(500, -10, 1, 32), 1.0f, 0.3f, 2.0f },
        { random_logits(20, 0, 0.1f, 33), 0.7f, 0.2f, 0.5f }, // nearly uniform: close to the upper bound
        { { 5.0f, 1.0f, 0.0f, -2.0f }, 1.5f, 1.0f, 1.0f },
    };
    for (const row & r : rows) {
        sampler_ptr temp_ext(orvik_sampler_init_temp_ext(r.temp, r.delta, r.exponent));
        candidates  c(r.logits);
        apply_to(temp_ext, c);
        ASSERT_TRUE(c.array.sorted);
        const ref_dyn ref = ref_temp_ext(r.logits, r.temp, r.delta, r.exponent);
        for (size_t i = 0; i < c.size(); ++i) {
            // logits divided by the float temperature: 1e-5 relative covers its rounding
            EXPECT_NEAR(c[i].logit, r.logits[c[i].id] / ref.temp, 1e-5 * std::fabs(r.logits[c[i].id] / ref.temp) + 1e-6);
            EXPECT_NEAR(c[i].p, ref.probs[i], 1e-5 * ref.probs[i] + 1e-9);
        }
    }
}

TEST(TempExtSampler, BoundsAndTheCasesWithoutEntropy) {
    // delta 0 is the plain temperature, sorted flag and all
    {
        sampler_ptr temp_ext(orvik_sampler_init_temp_ext(2.0f, 0.0f, 1.0f));
        candidates  c({ 4, 8, -2 });
        apply_to(temp_ext, c);
        EXPECT_EQ(c.logits(), (std::vector<float>{ 2, 4, -1 }));
        EXPECT_FALSE(c.array.sorted);
    }
    // one candidate: nothing at all, not even the temperature
    {
        sampler_ptr temp_ext(orvik_sampler_init_temp_ext(2.0f, 1.0f, 1.0f));
        candidates  c({ 4 });
        apply_to(temp_ext, c);
        EXPECT_EQ(c.logits(), (std::vector<float>{ 4 }));
    }
    // a uniform distribution takes the upper bound temp + delta
    {
        sampler_ptr temp_ext(orvik_sampler_init_temp_ext(1.0f, 0.5f, 1.0f));
        candidates  c({ 3, 3, 3, 3 });
        apply_to(temp_ext, c);
        for (size_t i = 0; i < c.size(); ++i) {
            EXPECT_NEAR(c[i].logit, 2.0f, 1e-6f);
            EXPECT_NEAR(c[i].p, 0.25f, 1e-7f);
        }
    }
    // all the mass on one candidate: the lower bound, 0 when delta >= temp, which is greedy
    {
        sampler_ptr temp_ext(orvik_sampler_init_temp_ext(0.5f, 1.0f, 1.0f));
        candidates  c({ -200, 0, -300 });
        apply_to(temp_ext, c);
        EXPECT_EQ(c.ids(), (std::vector<orvik_token>{ 1, 0, 2 }));
        EXPECT_EQ(c.logits(), (std::vector<float>{ 0, -inf, -inf }));
        EXPECT_EQ(c.probs(), (std::vector<float>{ 1, 0, 0 }));
    }
}

// ---- XTC --------------------------------------------------------------------------------

std::mt19937 & xtc_rng(const sampler_ptr & xtc) {
    return orvik_sampler_state<orvik_sampler_xtc>(xtc.get()).rng;
}

TEST(XtcSampler, DropsTheLeadingRunAboveTheThresholdButItsLast) {
    const std::vector<float> probs = { 0.5f, 0.3f, 0.15f, 0.05f };
    struct row {
        const char *             name;
        float                    threshold;
        size_t                   min_keep;
        std::vector<orvik_token> ids;
    };
    const row rows[] = {
        { "two dropped", 0.1f, 2, { 2, 3 } },
        { "min_keep 3 keeps all", 0.1f, 3, { 0, 1, 2, 3 } },
        { "only the first reaches the threshold", 0.4f, 1, { 0, 1, 2, 3 } },
        { "threshold 0 drops all but the last", 0.0f, 1, { 3 } },
    };
    for (const row & r : rows) {
        sampler_ptr xtc(orvik_sampler_init_xtc(1.0f, r.threshold, r.min_keep, 5));
        candidates  c = candidates::from_probs(probs);
        apply_to(xtc, c);
        EXPECT_EQ(c.ids(), r.ids) << r.name;
        EXPECT_TRUE(c.array.sorted) << r.name;
        // the array start moves; nothing is copied or renormalised
        EXPECT_EQ(c.array.data, c.storage.data() + (4 - r.ids.size())) << r.name;
        if (r.ids.size() == 2) {
            EXPECT_NEAR(c[0].p, 0.15f, 1e-6f);
            EXPECT_NEAR(c[1].p, 0.05f, 1e-6f);
        }
    }
}

// Whether XTC acts is decided by one generator word against its probability; the
// inactive settings consume no word.
TEST(XtcSampler, ActsWithItsProbabilityAndConsumesOneWordPerStep) {
    const std::vector<float> probs = { 0.6f, 0.3f, 0.1f };
    for (uint32_t seed : { 1u, 2u, 3u }) {
        sampler_ptr  xtc(orvik_sampler_init_xtc(0.5f, 0.25f, 1, seed));
        std::mt19937 ref(seed);
        int          acted = 0;
        for (int step = 0; step < 40; ++step) {
            const float chance = (float) ref() * 0x1p-32f;
            candidates  c      = candidates::from_probs(probs);
            apply_to(xtc, c);
            const bool act = chance <= 0.5f;
            ASSERT_EQ(c.size(), act ? 2u : 3u) << "seed " << seed << " step " << step;
            acted += act;
        }
        EXPECT_GT(acted, 0);
        EXPECT_LT(acted, 40);
        EXPECT_EQ(xtc_rng(xtc)(), ref());
    }

    struct row {
        const char *       name;
        float              probability, threshold;
        std::vector<float> probs;
    };
    const row inactive[] = {
        { "threshold above 0.5", 1.0f, 0.6f, probs },
        { "probability 0", 0.0f, 0.1f, probs },
        { "one candidate", 1.0f, 0.1f, { 1.0f } },
    };
    for (const row & r : inactive) {
        sampler_ptr xtc(orvik_sampler_init_xtc(r.probability, r.threshold, 1, 8));
        candidates  c = candidates::from_probs(r.probs);
        apply_to(xtc, c);
        EXPECT_EQ(c.size(), r.probs.size()) << r.name;
        EXPECT_FALSE(c.array.sorted) << r.name;
        EXPECT_EQ(xtc_rng(xtc)(), std::mt19937(8)()) << r.name;
    }
}

} // namespace
