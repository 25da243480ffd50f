// The samplers that adjust logits before any truncation: the repetition,
// frequency and presence penalties over a window of accepted tokens, and fixed
// per-token logit biases.
#include "orvik-sampling.h"

#include <algorithm>

// ---- penalties --------------------------------------------------------------------------

static const char * orvik_sampler_penalties_name(const orvik_sampler * /*smpl*/) {
    return "penalties";
}

static void orvik_sampler_penalties_accept(orvik_sampler * smpl, orvik_token token) {
    auto & state = orvik_sampler_state<orvik_sampler_penalties>(smpl);
    if (state.penalty_last_n == 0) {
        return;
    }

    // counted before the oldest token leaves, so a token that re-enters as it leaves keeps its count
    state.token_count[token]++;

    if (state.prev.size() >= (size_t) state.penalty_last_n) {
        const orvik_token old = state.prev.front();
        auto              it  = state.token_count.find(old);
        if (--it->second == 0) {
            state.token_count.erase(it);
        }
    }

    state.prev.push_back(token);
}

static void orvik_sampler_penalties_apply(orvik_sampler * smpl, orvik_token_data_array * cur_p) {
    const auto & state = orvik_sampler_state<orvik_sampler_penalties>(smpl);
    if (state.penalty_last_n == 0 ||
        (state.penalty_repeat == 1.0f && state.penalty_freq == 0.0f && state.penalty_present == 0.0f)) {
        return;
    }

    for (size_t i = 0; i < cur_p->size; ++i) {
        const auto it = state.token_count.find(cur_p->data[i].id);
        if (it == state.token_count.end()) {
            continue;
        }
        const int count = it->second;

        // scaling a negative logit by the penalty lowers it, as dividing a positive one does
        float & logit = cur_p->data[i].logit;
        if (logit <= 0.0f) {
            logit *= state.penalty_repeat;
        } else {
            logit /= state.penalty_repeat;
        }
        logit -= (float) count * state.penalty_freq + (float) (count > 0) * state.penalty_present;
    }

    cur_p->sorted = false;
}

static void orvik_sampler_penalties_reset(orvik_sampler * smpl) {
    auto & state = orvik_sampler_state<orvik_sampler_penalties>(smpl);
    state.prev.clear();
    state.token_count.clear();
}

static const orvik_sampler_i orvik_sampler_penalties_i = {
    /* .name   = */ orvik_sampler_penalties_name,
    /* .accept = */ orvik_sampler_penalties_accept,
    /* .apply  = */ orvik_sampler_penalties_apply,
    /* .reset  = */ orvik_sampler_penalties_reset,
    /* .clone  = */ orvik_sampler_clone_state<orvik_sampler_penalties>,
    /* .free   = */ orvik_sampler_free_state<orvik_sampler_penalties>,
};

struct orvik_sampler * orvik_sampler_init_penalties(int32_t penalty_last_n, float penalty_repeat, float penalty_freq,
                                                    float penalty_present) {
    penalty_last_n = std::max(penalty_last_n, 0);

    orvik_sampler_penalties state = {
        penalty_last_n, penalty_repeat, penalty_freq, penalty_present, ring_buffer<orvik_token>((size_t) penalty_last_n),
        {},
    };
    state.token_count.max_load_factor(1.0f);
    return orvik_sampler_new(&orvik_sampler_penalties_i, std::move(state));
}

// ---- logit bias -------------------------------------------------------------------------

static const char * orvik_sampler_logit_bias_name(const orvik_sampler * /*smpl*/) {
    return "logit-bias";
}

// An entry applies in constant time when its token sits at its own index (the full
// vocabulary in id order); the others are searched for, and there only the first entry
// of a token applies.
static void orvik_sampler_logit_bias_apply(orvik_sampler * smpl, orvik_token_data_array * cur_p) {
    auto & state = orvik_sampler_state<orvik_sampler_logit_bias>(smpl);
    if (state.logit_bias.empty()) {
        return;
    }

    state.to_search.clear();
    for (const orvik_logit_bias & lb : state.logit_bias) {
        if (lb.token >= 0 && (size_t) lb.token < cur_p->size && cur_p->data[lb.token].id == lb.token) {
            cur_p->data[lb.token].logit += lb.bias;
        } else {
            state.to_search.push_back(lb);
        }
    }
    if (state.to_search.empty()) {
        return;
    }

    for (size_t i = 0; i < cur_p->size; ++i) {
        for (const orvik_logit_bias & lb : state.to_search) {
            if (cur_p->data[i].id == lb.token) {
                cur_p->data[i].logit += lb.bias;
                break;
            }
        }
    }
}

static const orvik_sampler_i orvik_sampler_logit_bias_i = {
    /* .name   = */ orvik_sampler_logit_bias_name,
    /* .accept = */ nullptr,
    /* .apply  = */ orvik_sampler_logit_bias_apply,
    /* .reset  = */ nullptr,
    /* .clone  = */ orvik_sampler_clone_state<orvik_sampler_logit_bias>,
    /* .free   = */ orvik_sampler_free_state<orvik_sampler_logit_bias>,
};

// A negative count is taken as none.
struct orvik_sampler * orvik_sampler_init_logit_bias(int32_t n_vocab, int32_t n_logit_bias,
                                                     const orvik_logit_bias * logit_bias) {
    orvik_sampler_logit_bias state = { n_vocab, {}, {} };
    if (n_logit_bias > 0) {
        VEXO_ASSERT(logit_bias != nullptr);
        state.logit_bias.assign(logit_bias, logit_bias + n_logit_bias);
    }
    return orvik_sampler_new(&orvik_sampler_logit_bias_i, std::move(state));
}
