// The sampler interface: the public wrappers, cloning, the chain with its timing,
// the seeds of the random kinds, the probability computation and the random draw
// they share, sampling from a context's logits and the timing report.
#include "orvik-sampling.h"

#include "orvik-impl.h"

#include <algorithm>
#include <chrono>
#include <mutex>

// ---- wrappers ---------------------------------------------------------------------------

struct orvik_sampler_chain_params orvik_sampler_chain_default_params(void) {
    orvik_sampler_chain_params params = {};
    params.no_perf                    = true;
    return params;
}

// This is the one wrapper of the group that accepts a null iface; accept, apply, reset, clone and
// free all read through it.
const char * orvik_sampler_name(const struct orvik_sampler * smpl) {
    if (!smpl->iface) {
        return "(null)";
    }
    return smpl->iface->name(smpl);
}

// The callback is optional: kinds that keep no history, such as top-k, leave it null and the token
// is ignored.
void orvik_sampler_accept(struct orvik_sampler * smpl, orvik_token token) {
    if (smpl->iface->accept) {
        smpl->iface->accept(smpl, token);
    }
}

// Unlike accept and reset, apply is mandatory. It may reorder or shrink the candidates, move the
// start of the array, and pick one by setting selected.
void orvik_sampler_apply(struct orvik_sampler * smpl, orvik_token_data_array * cur_p) {
    VEXO_ASSERT(smpl->iface->apply);
    smpl->iface->apply(smpl, cur_p);
}

void orvik_sampler_reset(struct orvik_sampler * smpl) {
    if (smpl->iface->reset) {
        smpl->iface->reset(smpl);
    }
}

// The caller owns the result. Without a clone callback only a sampler with a null ctx can be
// copied, because copying a non-null pointer would leave two samplers sharing one state.
struct orvik_sampler * orvik_sampler_clone(const struct orvik_sampler * smpl) {
    if (smpl->iface->clone) {
        return smpl->iface->clone(smpl);
    }
    if (smpl->ctx == nullptr) {
        return new orvik_sampler{ smpl->iface, nullptr };
    }
    VEXO_ABORT("the sampler does not support cloning");
}

// Freeing has two steps: the callback releases the state behind ctx, then the sampler object is
// deleted here, so a free callback must not delete smpl itself.
void orvik_sampler_free(struct orvik_sampler * smpl) {
    if (smpl == nullptr) {
        return;
    }
    if (smpl->iface->free) {
        smpl->iface->free(smpl);
    }
    delete smpl;
}

// ---- chain ------------------------------------------------------------------------------

static const char * orvik_sampler_chain_name(const orvik_sampler * /*smpl*/) {
    return "chain";
}

static void orvik_sampler_chain_accept(orvik_sampler * smpl, orvik_token token) {
    auto & chain = orvik_sampler_state<orvik_sampler_chain>(smpl);

    time_meas tm(chain.t_sample_us, chain.params.no_perf);
    for (auto & member : chain.samplers) {
        orvik_sampler_accept(member.get(), token);
    }
    // Counts accepted tokens, not apply calls; this is the number of runs in the timing report.
    chain.n_sample++;
}

// Members run in the order they were added, each on the array its predecessor left. A member that
// sets selected belongs last, since reordering or cutting the array afterwards would leave that
// index pointing at a different candidate.
static void orvik_sampler_chain_apply(orvik_sampler * smpl, orvik_token_data_array * cur_p) {
    auto & chain = orvik_sampler_state<orvik_sampler_chain>(smpl);

    time_meas tm(chain.t_sample_us, chain.params.no_perf);
    for (auto & member : chain.samplers) {
        orvik_sampler_apply(member.get(), cur_p);
    }
}

static void orvik_sampler_chain_reset(orvik_sampler * smpl) {
    auto & chain = orvik_sampler_state<orvik_sampler_chain>(smpl);

    for (auto & member : chain.samplers) {
        orvik_sampler_reset(member.get());
    }
    chain.t_sample_us = 0;
    chain.n_sample    = 0;
}

// A deep copy: each member is cloned in order into a new chain with the same parameters. The
// timing counters start at 0 instead of being carried over.
static orvik_sampler * orvik_sampler_chain_clone(const orvik_sampler * smpl) {
    const auto & chain = orvik_sampler_state<orvik_sampler_chain>(smpl);

    orvik_sampler * result = orvik_sampler_chain_init(chain.params);
    for (const auto & member : chain.samplers) {
        orvik_sampler_chain_add(result, orvik_sampler_clone(member.get()));
    }
    return result;
}

static void orvik_sampler_chain_free(orvik_sampler * smpl) {
    auto * chain = static_cast<orvik_sampler_chain *>(smpl->ctx);

    // members go first to last, before the chain itself
    for (auto & member : chain->samplers) {
        // Done explicitly because the standard does not fix the order in which a vector destroys
        // its elements.
        member.reset();
    }
    delete chain;
}

const orvik_sampler_i orvik_sampler_chain_i = {
    /* .name   = */ orvik_sampler_chain_name,
    /* .accept = */ orvik_sampler_chain_accept,
    /* .apply  = */ orvik_sampler_chain_apply,
    /* .reset  = */ orvik_sampler_chain_reset,
    /* .clone  = */ orvik_sampler_chain_clone,
    /* .free   = */ orvik_sampler_chain_free,
};

struct orvik_sampler * orvik_sampler_chain_init(struct orvik_sampler_chain_params params) {
    return orvik_sampler_new(&orvik_sampler_chain_i, orvik_sampler_chain{ params, {}, 0, 0 });
}

// The chain takes ownership of smpl and releases it when freed, so the caller must neither free it
// nor add it to a second chain.
void orvik_sampler_chain_add(struct orvik_sampler * chain, struct orvik_sampler * smpl) {
    orvik_sampler_state<orvik_sampler_chain>(chain).samplers.emplace_back(smpl);
}

// The pointer is borrowed and stays the chain's property; an index outside the chain gives null.
struct orvik_sampler * orvik_sampler_chain_get(const struct orvik_sampler * chain, int32_t i) {
    const auto & members = orvik_sampler_state<orvik_sampler_chain>(chain).samplers;
    if (i < 0 || (size_t) i >= members.size()) {
        return nullptr;
    }
    return members[i].get();
}

int32_t orvik_sampler_chain_n(const struct orvik_sampler * chain) {
    return (int32_t) orvik_sampler_state<orvik_sampler_chain>(chain).samplers.size();
}

// ---- seeds ------------------------------------------------------------------------------

// Whether the random device reports zero entropy; asked once per process.
static bool orvik_rd_is_prng() {
    static const bool is_rd_prng = [] {
        std::random_device rd("/dev/urandom");
        return rd.entropy() == 0;
    }();
    return is_rd_prng;
}

// A seed other than ORVIK_DEFAULT_SEED is returned unchanged, which makes runs repeatable. The
// default asks for a fresh one, taken from the clock when the random device reports no entropy.
uint32_t get_rng_seed(uint32_t seed) {
    if (seed != ORVIK_DEFAULT_SEED) {
        return seed;
    }
    if (orvik_rd_is_prng()) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        // The cast keeps the low 32 bits of the microsecond count, which wrap about every 71.6
        // minutes.
        return (uint32_t) us.count();
    }
    std::random_device rd("/dev/urandom");
    return rd();
}

// seed_cur records the seed really used, so it can be reported even when the default was
// requested.
void orvik_sampler_seed(uint32_t seed, uint32_t & seed_cur, std::mt19937 & rng) {
    seed_cur = get_rng_seed(seed);
    rng.seed(seed_cur);
}

// Kinds are recognised by the address of their interface table. A chain is searched from its last
// member back, nested chains included, so top-k, dist seeded with 42, then temp gives 42.
// ORVIK_DEFAULT_SEED doubles as the answer for no seed found.
uint32_t orvik_sampler_get_seed(const struct orvik_sampler * smpl) {
    if (smpl->iface == &orvik_sampler_dist_i) {
        return orvik_sampler_state<orvik_sampler_dist>(smpl).seed_cur;
    }
    if (smpl->iface == &orvik_sampler_mirostat_i) {
        return orvik_sampler_state<orvik_sampler_mirostat>(smpl).seed_cur;
    }
    if (smpl->iface == &orvik_sampler_mirostat_v2_i) {
        return orvik_sampler_state<orvik_sampler_mirostat_v2>(smpl).seed_cur;
    }
    if (smpl->iface == &orvik_sampler_chain_i) {
        const auto & members = orvik_sampler_state<orvik_sampler_chain>(smpl).samplers;
        for (auto it = members.rbegin(); it != members.rend(); ++it) {
            const uint32_t seed = orvik_sampler_get_seed(it->get());
            if (seed != ORVIK_DEFAULT_SEED) {
                return seed;
            }
        }
    }
    return ORVIK_DEFAULT_SEED;
}

// ---- ordering ---------------------------------------------------------------------------

// Function objects rather than function pointers, so that the sorts inline the comparison.
struct orvik_logit_greater {
    // Valid for sorting only without NaNs: a NaN would compare as equivalent to every number,
    // which breaks the strict weak ordering std::sort requires.
    bool operator()(const orvik_token_data & a, const orvik_token_data & b) const { return a.logit > b.logit; }
};

struct orvik_logit_greater_nan_last {
    bool operator()(const orvik_token_data & a, const orvik_token_data & b) const {
        // Places every NaN after all numbers and treats two NaNs as equivalent, which restores a
        // strict weak ordering: 2, NaN, 5 becomes 5, 2, NaN.
        return a.logit > b.logit || (std::isnan(b.logit) && !std::isnan(a.logit));
    }
};

static bool orvik_any_nan_logit(const orvik_token_data * first, const orvik_token_data * last) {
    bool any = false;
    for (; first != last; ++first) {
        any |= std::isnan(first->logit);
    }
    return any;
}

// One scan picks the comparison, so the NaN tests are paid for only when needed. The sort is not
// stable: equal logits may end in any order.
void orvik_sort_desc(orvik_token_data * first, orvik_token_data * last) {
    if (orvik_any_nan_logit(first, last)) {
        std::sort(first, last, orvik_logit_greater_nan_last());
    } else {
        std::sort(first, last, orvik_logit_greater());
    }
}

// Only the range up to middle ends up ordered; the rest follows in unspecified order. The NaN scan
// still covers everything up to last, since all of it is compared.
void orvik_partial_sort_desc(orvik_token_data * first, orvik_token_data * middle, orvik_token_data * last) {
    if (orvik_any_nan_logit(first, last)) {
        std::partial_sort(first, middle, last, orvik_logit_greater_nan_last());
    } else {
        std::partial_sort(first, middle, last, orvik_logit_greater());
    }
}

// ---- probabilities and the draw ---------------------------------------------------------

void orvik_sampler_softmax_impl(orvik_token_data_array * cur_p) {
    VEXO_ASSERT(cur_p->size > 0);

    if (!cur_p->sorted) {
        orvik_sort_desc(cur_p->data, cur_p->data + cur_p->size);
        cur_p->sorted = true;
    }

    // the flag is trusted: the first logit is the largest
    const float max_l   = cur_p->data[0].logit;
    float       cum_sum = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        // Subtracting the maximum keeps exponents at or below 0, where expf of a raw logit of 100
        // would overflow. Logits 2, 1, 0 give weights 1, 0.368, 0.135 with sum 1.503, hence
        // probabilities 0.665, 0.245, 0.090.
        const float p    = expf(cur_p->data[i].logit - max_l);
        cur_p->data[i].p = p;
        cum_sum += p;
    }
    for (size_t i = 0; i < cur_p->size; ++i) {
        cur_p->data[i].p /= cum_sum;
    }
}

// The discrete distribution over the weights p, written out so that a seed gives the same
// tokens with every standard library: u = (a + b * 2^32) * 2^-64 from two generator words,
// and the result is the number of cumulative normalised weights, over all candidates but
// the last, that are at most u. The weights are never negative, so the cumulative sums
// rise and the first one above u ends the count without storing them.
int orvik_sample_dist(const orvik_token_data_array * cur_p, std::mt19937 & rng) {
    // Separate statements fix which word is the low one; within a single expression the order of
    // the two calls would be unspecified.
    const double a = (double) rng();
    const double b = (double) rng();
    const double u = (a + b * 4294967296.0) * 0x1p-64;

    double sum = 0.0;
    // Summed again in double because the float probabilities need not add up to exactly 1.
    for (size_t i = 0; i < cur_p->size; ++i) {
        sum += (double) cur_p->data[i].p;
    }

    double cum = 0.0;
    size_t n   = 0;
    // With weights 0.5, 0.3, 0.2 and u = 0.6, the sum 0.5 is passed and 0.8 stops the walk at
    // index 1. The bound makes the last candidate the fallback, even if u rounds up to 1, and a
    // single candidate gives 0 though two words were still drawn.
    while (n + 1 < cur_p->size) {
        cum += (double) cur_p->data[n].p / sum;
        if (cum > u) {
            break;
        }
        ++n;
    }
    return (int) n;
}

// ---- sampling from a context ------------------------------------------------------------

orvik_token orvik_sampler_sample(struct orvik_sampler * smpl, struct orvik_context * ctx, int32_t idx) {
    const float * logits = orvik_get_logits_ith(ctx, idx);
    if (logits == nullptr) {
        return ORVIK_TOKEN_NULL;
    }
    const int32_t n_vocab = orvik_n_vocab(orvik_get_model(ctx));

    // A fresh copy in id order, so samplers never alter the context's logits and each token starts
    // at its own index, which the logit bias lookup exploits.
    std::vector<orvik_token_data> cur((size_t) n_vocab);
    for (orvik_token id = 0; id < n_vocab; ++id) {
        cur[id] = orvik_token_data{ id, logits[id], 0.0f };
    }
    orvik_token_data_array cur_p = { cur.data(), cur.size(), -1, false };

    orvik_sampler_apply(smpl, &cur_p);
    // selected starts at -1, so a chain in which no member picks a token fails here.
    VEXO_ASSERT(cur_p.selected >= 0 && cur_p.selected < (int64_t) cur_p.size);

    // Read through cur_p, not cur: XTC may have advanced data, and selected counts from the new
    // start.
    const orvik_token token = cur_p.data[cur_p.selected].id;
    // The token is accepted here already; a caller accepting it again would count it twice in the
    // penalties.
    orvik_sampler_accept(smpl, token);
    return token;
}

// ---- timing report ----------------------------------------------------------------------

void orvik_perf_sampler_print(const struct orvik_sampler * chain) {
    // Only a chain carries the timing fields, so any other kind is refused before its state is
    // read as a chain's.
    if (chain == nullptr || chain->iface != &orvik_sampler_chain_i) {
        VEXO_ABORT("%s: invalid sampler passed - requires a sampler created with orvik_sampler_chain_init()\n",
                   "orvik_perf_sampler");
    }
    const auto & state = orvik_sampler_state<orvik_sampler_chain>(chain);

    // Microseconds to milliseconds: 2000 us over 4 tokens prints 2 ms, 0.5 ms per token and 2000
    // tokens per second.
    const double  t_sample_ms = 1e-3 * (double) state.t_sample_us;
    const int32_t n_sample    = std::max(0, state.n_sample);

    ORVIK_LOG_INFO("%s:    sampling time = %10.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n",
                   __func__, t_sample_ms, n_sample, t_sample_ms / n_sample, 1e3 / t_sample_ms * n_sample);
}
