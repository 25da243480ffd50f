// The samplers that reshape the distribution: temperature, dynamic temperature
// (chosen per step from the entropy) and XTC (which now and then drops the most
// probable candidates).
#include "orvik-sampling.h"

#include <algorithm>
#include <limits>

// ---- temperature ------------------------------------------------------------------------

void orvik_sampler_temp_impl(orvik_token_data_array * cur_p, float temp) {
    if (temp <= 0.0f) {
        // only the first occurrence of the largest logit keeps its value
        if (cur_p->size < 2) {
            return;
        }
        size_t best = 0;
        for (size_t i = 1; i < cur_p->size; ++i) {
            if (cur_p->data[i].logit > cur_p->data[best].logit) {
                cur_p->data[best].logit = -std::numeric_limits<float>::infinity();
                best                    = i;
            } else {
                cur_p->data[i].logit = -std::numeric_limits<float>::infinity();
            }
        }
        return;
    }

    for (size_t i = 0; i < cur_p->size; ++i) {
        cur_p->data[i].logit /= temp;
    }
}

static const char * orvik_sampler_temp_name(const orvik_sampler * /*smpl*/) {
    return "temp";
}

static void orvik_sampler_temp_apply(orvik_sampler * smpl, orvik_token_data_array * cur_p) {
    orvik_sampler_temp_impl(cur_p, orvik_sampler_state<orvik_sampler_temp>(smpl).temp);
}

static const orvik_sampler_i orvik_sampler_temp_i = {
    /* .name   = */ orvik_sampler_temp_name,
    /* .accept = */ nullptr,
    /* .apply  = */ orvik_sampler_temp_apply,
    /* .reset  = */ nullptr,
    /* .clone  = */ orvik_sampler_clone_state<orvik_sampler_temp>,
    /* .free   = */ orvik_sampler_free_state<orvik_sampler_temp>,
};

struct orvik_sampler * orvik_sampler_init_temp(float temp) {
    return orvik_sampler_new(&orvik_sampler_temp_i, orvik_sampler_temp{ temp });
}

// ---- dynamic temperature ----------------------------------------------------------------

static const char * orvik_sampler_temp_ext_name(const orvik_sampler * /*smpl*/) {
    return "temp-ext";
}

// The temperature lies in [temp - delta, temp + delta] (not below 0) and grows with the
// entropy of the distribution, normalised by the entropy of a uniform one and raised to
// the exponent.
static void orvik_sampler_temp_ext_apply(orvik_sampler * smpl, orvik_token_data_array * cur_p) {
    const auto & state = orvik_sampler_state<orvik_sampler_temp_ext>(smpl);
    if (state.delta <= 0.0f) {
        orvik_sampler_temp_impl(cur_p, state.temp);
        return;
    }

    // std::max keeps 0 when the difference is not a number
    const float min_temp = std::max(0.0f, state.temp - state.delta);
    const float max_temp = state.temp + state.delta;

    if (cur_p->size < 2) {
        return;
    }
    const float max_entropy = -logf(1.0f / (float) cur_p->size);

    orvik_sampler_softmax_impl(cur_p);

    float entropy = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const float p = cur_p->data[i].p;
        if (p > 0.0f) {
            entropy -= p * logf(p);
        }
    }

    const float normalized_entropy = entropy / max_entropy;
    const float dyn_temp = min_temp + (max_temp - min_temp) * powf(normalized_entropy, state.exponent);

    orvik_sampler_temp_impl(cur_p, dyn_temp);

    // the probabilities again, renormalised in double precision
    const double max_l   = cur_p->data[0].logit;
    double       cum_sum = 0.0;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const double p   = exp(cur_p->data[i].logit - max_l);
        cur_p->data[i].p = (float) p;
        cum_sum += p;
    }
    for (size_t i = 0; i < cur_p->size; ++i) {
        cur_p->data[i].p = (float) (cur_p->data[i].p / cum_sum);
    }
}

static const orvik_sampler_i orvik_sampler_temp_ext_i = {
    /* .name   = */ orvik_sampler_temp_ext_name,
    /* .accept = */ nullptr,
    /* .apply  = */ orvik_sampler_temp_ext_apply,
    /* .reset  = */ nullptr,
    /* .clone  = */ orvik_sampler_clone_state<orvik_sampler_temp_ext>,
    /* .free   = */ orvik_sampler_free_state<orvik_sampler_temp_ext>,
};

struct orvik_sampler * orvik_sampler_init_temp_ext(float temp, float delta, float exponent) {
    return orvik_sampler_new(&orvik_sampler_temp_ext_i, orvik_sampler_temp_ext{ temp, delta, exponent });
}

// ---- XTC --------------------------------------------------------------------------------

static const char * orvik_sampler_xtc_name(const orvik_sampler * /*smpl*/) {
    return "xtc";
}

// With chance `probability`, drops the leading candidates whose probability reaches the
// threshold but the last of them, by moving the start of the array past them.
static void orvik_sampler_xtc_apply(orvik_sampler * smpl, orvik_token_data_array * cur_p) {
    auto & state = orvik_sampler_state<orvik_sampler_xtc>(smpl);
    if (state.probability <= 0.0f || state.threshold > 0.5f || cur_p->size < 2) {
        return;
    }

    // the cheap test first: one generator word, no pass over the candidates
    const float chance = (float) state.rng() * 0x1p-32f;
    if (chance > state.probability) {
        return;
    }

    orvik_sampler_softmax_impl(cur_p);

    size_t pos_last = 0;
    for (size_t i = 0; i < cur_p->size; ++i) {
        if (cur_p->data[i].p >= state.threshold) {
            pos_last = i;
        } else {
            break;
        }
    }

    if (pos_last > 0 && cur_p->size - pos_last >= state.min_keep) {
        cur_p->data += pos_last;
        cur_p->size -= pos_last;
    }
}

static const orvik_sampler_i orvik_sampler_xtc_i = {
    /* .name   = */ orvik_sampler_xtc_name,
    /* .accept = */ nullptr,
    /* .apply  = */ orvik_sampler_xtc_apply,
    /* .reset  = */ orvik_sampler_reseed<orvik_sampler_xtc>,
    /* .clone  = */ orvik_sampler_clone_random<orvik_sampler_xtc>,
    /* .free   = */ orvik_sampler_free_state<orvik_sampler_xtc>,
};

struct orvik_sampler * orvik_sampler_init_xtc(float p, float t, size_t min_keep, uint32_t seed) {
    orvik_sampler_xtc state = { p, t, min_keep, seed, 0, {} };
    orvik_sampler_seed(seed, state.seed_cur, state.rng);
    return orvik_sampler_new(&orvik_sampler_xtc_i, std::move(state));
}
