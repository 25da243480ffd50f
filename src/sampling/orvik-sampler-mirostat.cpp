// The Mirostat samplers: each picks the token itself while steering the surprise
// of the picks (-log2 p) toward a target tau through a running bound mu.
// Version 1 derives how many top candidates to keep from a Zipf exponent
// estimated over the best m; version 2 keeps those whose surprise is within mu.
#include "orvik-sampling.h"

#include <cmath>

// mu moves by the learning rate times the gap between the observed surprise and tau.
static void orvik_mirostat_update(float & mu, float tau, float eta, const orvik_token_data_array * cur_p) {
    const float observed_surprise = -log2f(cur_p->data[cur_p->selected].p);
    mu                            = mu - eta * (observed_surprise - tau);
}

// Reset of both versions: mu back to 2 tau and the generator seeded again. (A clone keeps
// the source's mu along with its generator.)
template <typename S> void orvik_mirostat_reset(orvik_sampler * smpl) {
    S & state = orvik_sampler_state<S>(smpl);
    state.mu  = 2.0f * state.tau;
    orvik_sampler_reseed<S>(smpl);
}

// ---- version 1 --------------------------------------------------------------------------

static const char * orvik_sampler_mirostat_name(const orvik_sampler * /*smpl*/) {
    return "mirostat";
}

// k truncated toward zero and at least 1; a NaN or a value beyond the int range gives 1.
static int32_t orvik_mirostat_k(float k) {
    if (!(k >= 1.0f) || k >= 2147483648.0f) {
        return 1;
    }
    return (int32_t) k;
}

static void orvik_sampler_mirostat_apply(orvik_sampler * smpl, orvik_token_data_array * cur_p) {
    auto & state = orvik_sampler_state<orvik_sampler_mirostat>(smpl);

    orvik_sampler_softmax_impl(cur_p);

    // the Zipf exponent by least squares over the ratios of neighbouring probabilities;
    // m - 1 is an unsigned count, so m <= 0 sets no limit
    const size_t m_limit   = (size_t) ((int64_t) state.m - 1);
    float        sum_ti_bi = 0.0f;
    float        sum_ti_sq = 0.0f;
    for (size_t i = 0; i < m_limit && i < cur_p->size - 1; ++i) {
        const float t_i = logf((float) (i + 2) / (float) (i + 1));
        const float b_i = logf(cur_p->data[i].p / cur_p->data[i + 1].p);
        sum_ti_bi += t_i * b_i;
        sum_ti_sq += t_i * t_i;
    }
    const float s_hat = sum_ti_bi / sum_ti_sq;

    const float epsilon_hat = s_hat - 1;
    const float k = powf((exp2f(state.mu) * epsilon_hat) / (1 - powf((float) state.n_vocab, -epsilon_hat)), 1 / s_hat);

    orvik_sampler_top_k_impl(cur_p, orvik_mirostat_k(k));
    orvik_sampler_softmax_impl(cur_p);

    cur_p->selected = orvik_sample_dist(cur_p, state.rng);
    orvik_mirostat_update(state.mu, state.tau, state.eta, cur_p);
}

const orvik_sampler_i orvik_sampler_mirostat_i = {
    /* .name   = */ orvik_sampler_mirostat_name,
    /* .accept = */ nullptr,
    /* .apply  = */ orvik_sampler_mirostat_apply,
    /* .reset  = */ orvik_mirostat_reset<orvik_sampler_mirostat>,
    /* .clone  = */ orvik_sampler_clone_random<orvik_sampler_mirostat>,
    /* .free   = */ orvik_sampler_free_state<orvik_sampler_mirostat>,
};

struct orvik_sampler * orvik_sampler_init_mirostat(int32_t n_vocab, uint32_t seed, float tau, float eta, int32_t m) {
    orvik_sampler_mirostat state = { n_vocab, seed, 0, tau, eta, m, 2.0f * tau, {} };
    orvik_sampler_seed(seed, state.seed_cur, state.rng);
    return orvik_sampler_new(&orvik_sampler_mirostat_i, std::move(state));
}

// ---- version 2 --------------------------------------------------------------------------

static const char * orvik_sampler_mirostat_v2_name(const orvik_sampler * /*smpl*/) {
    return "mirostat-v2";
}

static void orvik_sampler_mirostat_v2_apply(orvik_sampler * smpl, orvik_token_data_array * cur_p) {
    auto & state = orvik_sampler_state<orvik_sampler_mirostat_v2>(smpl);

    orvik_sampler_softmax_impl(cur_p);

    // cut before the first candidate whose surprise exceeds mu, keeping at least one
    size_t n_keep = 0;
    while (n_keep < cur_p->size && !(-log2f(cur_p->data[n_keep].p) > state.mu)) {
        ++n_keep;
    }
    cur_p->size = n_keep == 0 ? 1 : n_keep;

    orvik_sampler_softmax_impl(cur_p);

    cur_p->selected = orvik_sample_dist(cur_p, state.rng);
    orvik_mirostat_update(state.mu, state.tau, state.eta, cur_p);
}

const orvik_sampler_i orvik_sampler_mirostat_v2_i = {
    /* .name   = */ orvik_sampler_mirostat_v2_name,
    /* .accept = */ nullptr,
    /* .apply  = */ orvik_sampler_mirostat_v2_apply,
    /* .reset  = */ orvik_mirostat_reset<orvik_sampler_mirostat_v2>,
    /* .clone  = */ orvik_sampler_clone_random<orvik_sampler_mirostat_v2>,
    /* .free   = */ orvik_sampler_free_state<orvik_sampler_mirostat_v2>,
};

struct orvik_sampler * orvik_sampler_init_mirostat_v2(uint32_t seed, float tau, float eta) {
    orvik_sampler_mirostat_v2 state = { seed, 0, tau, eta, 2.0f * tau, {} };
    orvik_sampler_seed(seed, state.seed_cur, state.rng);
    return orvik_sampler_new(&orvik_sampler_mirostat_v2_i, std::move(state));
}
