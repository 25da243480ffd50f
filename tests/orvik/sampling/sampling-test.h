// Shared helpers of the sampler tests: owning sampler handles, candidate lists
// made from logits (or probabilities), and plain references in double
// precision for the probabilities and the seeded draw.
#pragma once

#include "orvik-sampling.h"
#include "orvik.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace sampling_test {

using sampler_ptr = ::sampler_ptr;

const float inf = std::numeric_limits<float>::infinity();

// A candidate list that owns its storage; ids are 0, 1, ... in the order of the logits.
struct candidates {
    std::vector<orvik_token_data> storage;
    orvik_token_data_array        array = { nullptr, 0, -1, false };

    candidates(const std::vector<float> & logits, bool sorted = false) {
        for (size_t i = 0; i < logits.size(); ++i) {
            storage.push_back({ (orvik_token) i, logits[i], 0.0f });
        }
        array = { storage.data(), storage.size(), -1, sorted };
    }

    // Candidates whose logits are the logarithms of the given probabilities.
    static candidates from_probs(const std::vector<float> & probs, bool sorted = false) {
        std::vector<float> logits;
        for (float p : probs) {
            logits.push_back(logf(p));
        }
        return candidates(logits, sorted);
    }

    orvik_token_data_array * get() { return &array; }

    size_t                   size() const { return array.size; }
    const orvik_token_data & operator[](size_t i) const { return array.data[i]; }

    std::vector<orvik_token> ids() const {
        std::vector<orvik_token> out;
        for (size_t i = 0; i < array.size; ++i) {
            out.push_back(array.data[i].id);
        }
        return out;
    }
    std::vector<float> logits() const {
        std::vector<float> out;
        for (size_t i = 0; i < array.size; ++i) {
            out.push_back(array.data[i].logit);
        }
        return out;
    }
    std::vector<float> probs() const {
        std::vector<float> out;
        for (size_t i = 0; i < array.size; ++i) {
            out.push_back(array.data[i].p);
        }
        return out;
    }
};

inline void apply_to(const sampler_ptr & smpl, candidates & cands) {
    orvik_sampler_apply(smpl.get(), &cands.array);
}

// exp(l - max) / sum in double over the logits as given.
inline std::vector<double> ref_softmax(const std::vector<float> & logits) {
    double max_l = -std::numeric_limits<double>::infinity();
    for (float l : logits) {
        max_l = std::max(max_l, (double) l);
    }
    std::vector<double> p;
    double              sum = 0.0;
    for (float l : logits) {
        p.push_back(std::exp((double) l - max_l));
        sum += p.back();
    }
    for (double & v : p) {
        v /= sum;
    }
    return p;
}

// The seeded draw over the weights, from the generator's next two words: u = (a + b 2^32) / 2^64
// against the stored cumulative normalised weights of all candidates but the last, counting
// those at most u with a binary search.
inline size_t ref_draw(const std::vector<float> & weights, std::mt19937 & rng) {
    const uint64_t a = rng();
    const uint64_t b = rng();
    const double   u = ((double) a + (double) b * 4294967296.0) / 18446744073709551616.0;

    double sum = 0.0;
    for (float w : weights) {
        sum += w;
    }
    std::vector<double> cum;
    double              acc = 0.0;
    for (size_t i = 0; i + 1 < weights.size(); ++i) {
        acc += weights[i] / sum;
        cum.push_back(acc);
    }
    return (size_t) (std::upper_bound(cum.begin(), cum.end(), u) - cum.begin());
}

// Random logits, uniform in [lo, hi), from a fixed seed.
inline std::vector<float> random_logits(size_t n, float lo, float hi, uint32_t seed) {
    std::mt19937                          rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float>                    out(n);
    for (float & l : out) {
        l = dist(rng);
    }
    return out;
}

} // namespace sampling_test
