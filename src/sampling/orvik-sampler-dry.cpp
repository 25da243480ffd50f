// The DRY ("don't repeat yourself") sampler: penalises the tokens that would
// extend a repetition of earlier text, exponentially in the length of the
// repeat beyond an allowed length. Sequence breakers stop a repeat from reaching
// back across them; each breaker is turned once, at creation, into the token
// sequences of the vocabulary that can spell it.
#include "orvik-impl.h"
#include "orvik-sampling.h"
#include "orvik-vocab.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace {

// ln of the largest float: a base raised to more than this over ln(base) is no longer finite.
constexpr float FLOAT_MAX_LOG = 88.7228391f;

using breaker_map = std::unordered_multimap<orvik_token, std::vector<orvik_token>>;

bool dry_is_active(float multiplier, float base, int32_t penalty_last_n) {
    // a NaN multiplier counts as non-zero, a NaN base as below 1
    return multiplier != 0.0f && base >= 1.0f && penalty_last_n != 0;
}

// The window the ring holds: the whole context for -1, never negative.
int32_t dry_effective_window(int32_t context_size, int32_t penalty_last_n) {
    return std::max(penalty_last_n == -1 ? context_size : penalty_last_n, 0);
}

bool has_entry(const breaker_map & breakers, orvik_token head, const std::vector<orvik_token> & tail) {
    const auto range = breakers.equal_range(head);
    return std::any_of(range.first, range.second, [&](const auto & e) { return e.second == tail; });
}

// Whether a token's text contains a whole breaker: such a token is never penalised.
bool is_whole_breaker(const breaker_map & breakers, orvik_token token) {
    const auto range = breakers.equal_range(token);
    return std::any_of(range.first, range.second, [](const auto & e) { return e.second.empty(); });
}

} // namespace

void get_overlapping_token_sequences(const orvik_vocab & vocab, const std::string & s, breaker_map & breakers,
                                     size_t max_tail_len) {
    if (s.empty()) {
        return;
    }
    for (uint32_t id = 0; id < vocab.n_vocab; ++id) {
        const std::string w = orvik_detokenize(vocab, { (orvik_token) id }, true);
        if (w.find(s) != std::string::npos) {
            breakers.emplace((orvik_token) id, std::vector<orvik_token>());
            continue;
        }
        // every place where w ends inside a prefix of s
        for (size_t pos = w.find(s[0]); pos != std::string::npos; pos = w.find(s[0], pos + 1)) {
            size_t i = 1;
            while (i < s.size() && pos + i < w.size() && w[pos + i] == s[i]) {
                ++i;
            }
            if (pos + i < w.size()) {
                continue; // a mismatch before the end of w
            }
            std::vector<orvik_token> tail;
            try {
                tail = orvik_tokenize_internal(vocab, s.substr(i), false, false);
            } catch (const std::exception &) {
                // the rest starts or ends inside a character (a byte token's text, a breaker cut
                // at 40 bytes): no token text spells it, so it is no breaker tail
                continue;
            }
            if (tail.empty()) {
                continue; // an empty tail would mark the head as a whole breaker
            }
            if (tail.size() > max_tail_len) {
                tail.resize(max_tail_len);
            }
            if (!has_entry(breakers, (orvik_token) id, tail)) {
                breakers.emplace((orvik_token) id, std::move(tail));
            }
        }
    }
}

// ---- operations -------------------------------------------------------------------------

static const char * orvik_sampler_dry_name(const orvik_sampler * /*smpl*/) {
    return "dry";
}

static bool dry_is_active(const orvik_sampler_dry & state) {
    return dry_is_active(state.dry_multiplier, state.dry_base, state.dry_penalty_last_n);
}

static void orvik_sampler_dry_accept(orvik_sampler * smpl, orvik_token token) {
    auto & state = orvik_sampler_state<orvik_sampler_dry>(smpl);
    // a context size of 0 leaves an active sampler with nothing to hold
    if (!dry_is_active(state) || state.last_tokens.capacity == 0) {
        return;
    }
    state.last_tokens.push_back(token);
}

// The newest position j at or after which a complete breaker ends the text, as the count
// of tokens after that breaker; n when no breaker occurs among the last n tokens.
static int32_t dry_rep_limit(const orvik_sampler_dry & state, int32_t n) {
    const auto & last = state.last_tokens;
    for (int32_t j = 0; j < n; ++j) {
        const auto range = state.dry_processed_breakers.equal_range(last.rat(j));
        if (range.first == range.second) {
            continue;
        }
        int32_t longest = -1;
        for (auto it = range.first; it != range.second; ++it) {
            const std::vector<orvik_token> & tail = it->second;
            const int32_t                    len  = (int32_t) tail.size();
            if (len > j || len <= longest) {
                continue;
            }
            // the tail is spelled by the tokens that came after the head, oldest first
            bool match = true;
            for (int32_t k = 0; k < len && match; ++k) {
                match = last.rat(j - 1 - k) == tail[k];
            }
            if (match) {
                longest = len;
            }
        }
        if (longest >= 0) {
            return j - longest;
        }
    }
    return n;
}

// For k from 1 to n - 1, entry n - 1 - k of repeat becomes the length of the text ending at
// the newest token that also ends k tokens earlier, capped at limit; one Z-algorithm pass
// over the window read newest first. repeat holds n zeros on entry.
static void dry_repeat_lengths(const ring_buffer<orvik_token> & last, int32_t n, int32_t limit,
                               std::vector<int32_t> & repeat) {
    int32_t lt = 0;
    int32_t rt = 0;
    for (int32_t k = 1; k < n; ++k) {
        if (k > rt) {
            int32_t len = 0;
            while (len + k < n && last.rat(len) == last.rat(len + k)) {
                ++len;
            }
            repeat[n - 1 - k] = std::min(len, limit);
            if (len > 0) {
                lt = k;
                rt = k + len - 1;
            }
        } else {
            // inside the box [lt, rt] the window matches its newest end, so position k
            // starts like position k - lt; a stored value is capped, but a capped one below
            // the box's rest means the true one reaches the cap as well
            const int32_t p = k - lt;
            if (repeat[n - 1 - p] < rt - k + 1) {
                repeat[n - 1 - k] = std::min(repeat[n - 1 - p], limit);
            } else {
                int32_t i = rt + 1;
                while (i < n && last.rat(i) == last.rat(i - k)) {
                    ++i;
                }
                repeat[n - 1 - k] = std::min(i - k, limit);
                lt                = k;
                rt                = i - 1;
            }
        }
    }
}

static void orvik_sampler_dry_apply(orvik_sampler * smpl, orvik_token_data_array * cur_p) {
    auto & state = orvik_sampler_state<orvik_sampler_dry>(smpl);
    if (!dry_is_active(state)) {
        return;
    }

    const int64_t window = dry_effective_window(state.total_context_size, state.dry_penalty_last_n);
    const int32_t n      = (int32_t) std::min<int64_t>(
        { (int64_t) state.last_tokens.size(), window, std::max<int64_t>(state.total_context_size, 0) });
    if (n <= state.dry_allowed_length) {
        return;
    }

    state.dry_repeat_count.assign((size_t) n, 0);
    state.dry_max_token_repeat.clear();

    const int32_t rep_limit = dry_rep_limit(state, n);
    if (rep_limit < state.dry_allowed_length) {
        return;
    }

    dry_repeat_lengths(state.last_tokens, n, rep_limit, state.dry_repeat_count);

    // the token that followed each earlier occurrence is the one that would extend the repeat
    for (int32_t i = 0; i + 1 < n; ++i) {
        const int32_t repeat_len = state.dry_repeat_count[i];
        if (repeat_len < state.dry_allowed_length) {
            continue;
        }
        const orvik_token token = state.last_tokens.rat(n - 2 - i);
        auto              it    = state.dry_max_token_repeat.find(token);
        if (it == state.dry_max_token_repeat.end()) {
            state.dry_max_token_repeat.emplace(token, repeat_len);
        } else {
            it->second = std::max(it->second, repeat_len);
        }
    }

    // keeps base^exponent finite in single precision
    int64_t max_exponent = 0;
    if (state.dry_base > 1.000001f) {
        max_exponent = (int64_t) (FLOAT_MAX_LOG / logf(state.dry_base));
    }

    for (size_t i = 0; i < cur_p->size; ++i) {
        const auto it = state.dry_max_token_repeat.find(cur_p->data[i].id);
        if (it == state.dry_max_token_repeat.end() || is_whole_breaker(state.dry_processed_breakers, it->first)) {
            continue;
        }
        // 64 bits: a very negative allowed length must not wrap the exponent
        int64_t repeat_exp = (int64_t) it->second - state.dry_allowed_length;
        if (max_exponent > 0 && repeat_exp > max_exponent) {
            repeat_exp = max_exponent;
        }
        const float penalty = (float) ((double) state.dry_multiplier * std::pow((double) state.dry_base, (double) repeat_exp));
        cur_p->data[i].logit -= penalty;
    }

    cur_p->sorted = false;
}

static void orvik_sampler_dry_reset(orvik_sampler * smpl) {
    auto & state = orvik_sampler_state<orvik_sampler_dry>(smpl);
    state.last_tokens.clear();
    state.dry_repeat_count.clear();
    state.dry_max_token_repeat.clear();
}

static const orvik_sampler_i orvik_sampler_dry_i = {
    /* .name   = */ orvik_sampler_dry_name,
    /* .accept = */ orvik_sampler_dry_accept,
    /* .apply  = */ orvik_sampler_dry_apply,
    /* .reset  = */ orvik_sampler_dry_reset,
    // the record holds everything, the processed breakers too, so the vocabulary is not scanned again
    /* .clone  = */ orvik_sampler_clone_state<orvik_sampler_dry>,
    /* .free   = */ orvik_sampler_free_state<orvik_sampler_dry>,
};

orvik_sampler * orvik_sampler_init_dry_impl(const orvik_vocab & vocab, int32_t context_size, float dry_multiplier,
                                            float dry_base, int32_t dry_allowed_length, int32_t dry_penalty_last_n,
                                            const char ** seq_breakers, size_t num_breakers) {
    if (dry_penalty_last_n < -1) {
        ORVIK_LOG_ERROR("%s: invalid DRY penalty window %d (-1 is the whole context, 0 switches DRY off)\n", __func__,
                        dry_penalty_last_n);
        return nullptr;
    }

    const bool    active = dry_is_active(dry_multiplier, dry_base, dry_penalty_last_n);
    const int32_t window = dry_effective_window(context_size, dry_penalty_last_n);

    breaker_map processed;
    if (active && seq_breakers != nullptr && num_breakers > 0) {
        for (size_t i = 0; i < num_breakers; ++i) {
            if (seq_breakers[i] == nullptr || seq_breakers[i][0] == '\0') {
                ORVIK_LOG_WARN("skipping null or empty DRY sequence breaker at index %zu\n", i);
                continue;
            }
            std::string breaker = seq_breakers[i];
            if (breaker.size() > DRY_MAX_CHAR_LEN) {
                ORVIK_LOG_WARN("truncating DRY sequence breaker to %d characters\n", (int) DRY_MAX_CHAR_LEN);
                breaker.resize(DRY_MAX_CHAR_LEN);
            }
            get_overlapping_token_sequences(vocab, breaker, processed, DRY_MAX_SEQ_LEN);
        }
    }

    // apply never looks further back than the context, so the ring needs no more room than that
    const size_t capacity = active ? (size_t) std::min(window, std::max(context_size, 0)) : 0;

    orvik_sampler_dry state = {
        context_size, dry_multiplier, dry_base, dry_allowed_length, dry_penalty_last_n, std::move(processed),
        {},           {},             ring_buffer<orvik_token>(capacity),
    };
    return orvik_sampler_new(&orvik_sampler_dry_i, std::move(state));
}
