// The Mirostat samplers: the running bound, the cut of each version against a
// plain computation, the draw over the kept candidates, and clones that continue
// their source's stream.
#include "orvik/sampling/sampling-test.h"

#include <gtest/gtest.h>

#include <vector>

using namespace sampling_test;

namespace {

float mu_of(const sampler_ptr & smpl) {
    if (smpl->iface == &orvik_sampler_mirostat_i) {
        return orvik_sampler_state<orvik_sampler_mirostat>(smpl.get()).mu;
    }
    return orvik_sampler_state<orvik_sampler_mirostat_v2>(smpl.get()).mu;
}

// A Zipf-like list: p_i proportional to 1 / (i + 1)^s, in shuffled id order.
std::vector<float> zipf_logits(size_t n, double s) {
    std::vector<float> logits(n);
    for (size_t i = 0; i < n; ++i) {
        logits[(i * 37) % n] = (float) (-s * std::log((double) i + 1.0));
    }
    return logits;
}

// How many candidates version 1 keeps, in double: the exponent by least squares over the
// first m ratios, then k = (2^mu eps / (1 - n^-eps))^(1 / s).
size_t ref_mirostat_k(const std::vector<float> & logits, int m, int n_vocab, double mu) {
    std::vector<float> sorted = logits;
    std::sort(sorted.begin(), sorted.end(), std::greater<float>());
    const std::vector<double> p = ref_softmax(sorted);
    double                    sum_tb = 0.0, sum_tt = 0.0;
    for (size_t i = 0; i + 1 < (size_t) m && i + 1 < p.size(); ++i) {
        const double t = std::log((i + 2.0) / (i + 1.0));
        const double b = std::log(p[i] / p[i + 1]);
        sum_tb += t * b;
        sum_tt += t * t;
    }
    const double s   = sum_tb / sum_tt;
    const double eps = s - 1;
    const double k   = std::pow(std::exp2(mu) * eps / (1 - std::pow((double) n_vocab, -eps)), 1 / s);
    return (size_t) std::max(1.0, std::min(k, (double) logits.size()));
}

TEST(MirostatSampler, KeepsTheEstimatedTopKAndDrawsFromThem) {
    struct row {
        std::vector<float> logits;
        int32_t            n_vocab, m;
        float              tau, eta;
    };
    const row rows[] = {
        { zipf_logits(1000, 1.1), 1000, 100, 3.0f, 0.1f },
        { zipf_logits(500, 1.5), 32000, 100, 5.0f, 0.2f },
        { zipf_logits(200, 0.9), 200, 10, 4.0f, 0.1f },
    };
    for (const row & r : rows) {
        sampler_ptr  smpl(orvik_sampler_init_mirostat(r.n_vocab, 17, r.tau, r.eta, r.m));
        std::mt19937 ref(17);
        EXPECT_STREQ(orvik_sampler_name(smpl.get()), "mirostat");
        EXPECT_EQ(mu_of(smpl), 2 * r.tau);
        for (int step = 0; step < 10; ++step) {
            const float  mu = mu_of(smpl);
            const size_t k  = ref_mirostat_k(r.logits, r.m, r.n_vocab, mu);
            candidates   c(r.logits);
            apply_to(smpl, c);
            ASSERT_EQ(c.size(), k) << "step " << step;
            ASSERT_TRUE(c.array.sorted);
            // renormalised over the kept candidates
            const std::vector<double> p = ref_softmax(c.logits());
            for (size_t i = 0; i < c.size(); ++i) {
                ASSERT_NEAR(c[i].p, p[i], 1e-5 * p[i]);
            }
            ASSERT_EQ((size_t) c.array.selected, ref_draw(c.probs(), ref));
            const float surprise = -log2f(c[c.array.selected].p);
            ASSERT_FLOAT_EQ(mu_of(smpl), mu - r.eta * (surprise - r.tau));
        }
    }
}

// Without a term of the estimate (m 1, one candidate) or with an estimate beyond every
// count (a flat list), version 1 keeps one candidate: the most probable.
TEST(MirostatSampler, DegenerateEstimatesKeepTheBestCandidate) {
    struct row {
        const char *       name;
        std::vector<float> logits;
        int32_t            m;
    };
    const row rows[] = {
        { "m 1", { 0.5f, 2.0f, 1.0f }, 1 },
        { "one candidate", { 3.0f }, 100 },
        { "flat list", std::vector<float>(8, 1.0f), 100 },
    };
    for (const row & r : rows) {
        sampler_ptr smpl(orvik_sampler_init_mirostat(100, 3, 5.0f, 0.1f, r.m));
        candidates  c(r.logits);
        apply_to(smpl, c);
        ASSERT_EQ(c.size(), 1u) << r.name;
        EXPECT_EQ(c.array.selected, 0) << r.name;
        EXPECT_EQ(c[0].logit, *std::max_element(r.logits.begin(), r.logits.end())) << r.name;
        // surprise 0: mu = 10 - 0.1 * (0 - 5)
        EXPECT_FLOAT_EQ(mu_of(smpl), 10.5f) << r.name;
    }
}

TEST(MirostatV2Sampler, KeepsTheCandidatesWithinTheBound) {
    // eight equal candidates: each of surprise 3, within mu 10; mu = 10 - 0.1 * (3 - 5)
    {
        sampler_ptr smpl(orvik_sampler_init_mirostat_v2(1, 5.0f, 0.1f));
        EXPECT_STREQ(orvik_sampler_name(smpl.get()), "mirostat-v2");
        EXPECT_EQ(mu_of(smpl), 10.0f);
        candidates c(std::vector<float>(8, 0.0f));
        apply_to(smpl, c);
        EXPECT_EQ(c.size(), 8u);
        EXPECT_FLOAT_EQ(mu_of(smpl), 10.2f);
    }
    // the cut against the surprise of each candidate, over several steps
    const std::vector<float> logits = zipf_logits(300, 1.2);
    sampler_ptr              smpl(orvik_sampler_init_mirostat_v2(9, 4.0f, 0.3f));
    std::mt19937             ref(9);
    for (int step = 0; step < 20; ++step) {
        const float               mu = mu_of(smpl);
        std::vector<float>        sorted = logits;
        std::sort(sorted.begin(), sorted.end(), std::greater<float>());
        const std::vector<double> p = ref_softmax(sorted);
        size_t                    keep = 0;
        while (keep < p.size() && -std::log2(p[keep]) <= mu) {
            ++keep;
        }
        candidates c(logits);
        apply_to(smpl, c);
        ASSERT_EQ(c.size(), std::max<size_t>(keep, 1)) << "step " << step << " mu " << mu;
        ASSERT_EQ((size_t) c.array.selected, ref_draw(c.probs(), ref));
        ASSERT_FLOAT_EQ(mu_of(smpl), mu - 0.3f * (-log2f(c[c.array.selected].p) - 4.0f));
    }
    // a bound below the best candidate's surprise keeps and selects exactly that one
    sampler_ptr low(orvik_sampler_init_mirostat_v2(2, 0.1f, 0.1f));
    candidates  c({ 0.0f, 1.0f, 0.5f });
    apply_to(low, c);
    EXPECT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].id, 1);
    EXPECT_EQ(c.array.selected, 0);
}

// A clone taken mid-way has the source's bound and continues its stream; reset returns to
// mu = 2 tau and the seed's stream.
TEST(MirostatSamplers, CloneContinuesAndResetStartsOver) {
    const std::vector<float> logits = zipf_logits(400, 1.0);
    const std::function<orvik_sampler *()> makers[] = {
        [] { return orvik_sampler_init_mirostat(400, 5, 3.0f, 0.2f, 100); },
        [] { return orvik_sampler_init_mirostat_v2(5, 3.0f, 0.2f); },
    };
    for (const auto & make : makers) {
        sampler_ptr source(make());
        std::vector<orvik_token> first;
        for (int step = 0; step < 5; ++step) {
            candidates c(logits);
            apply_to(source, c);
            first.push_back(c[c.array.selected].id);
        }
        sampler_ptr clone(orvik_sampler_clone(source.get()));
        EXPECT_EQ(mu_of(clone), mu_of(source));
        for (int step = 0; step < 10; ++step) {
            candidates a(logits);
            candidates b(logits);
            apply_to(source, a);
            apply_to(clone, b);
            ASSERT_EQ(a[a.array.selected].id, b[b.array.selected].id);
            ASSERT_EQ(mu_of(clone), mu_of(source));
        }
        orvik_sampler_reset(source.get());
        EXPECT_EQ(mu_of(source), 6.0f);
        for (int step = 0; step < 5; ++step) {
            candidates c(logits);
            apply_to(source, c);
            ASSERT_EQ(c[c.array.selected].id, first[step]);
        }
    }
}

} // namespace
