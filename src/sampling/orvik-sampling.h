// Inside the samplers: the state record of every kind, the helpers the kinds
// share (probabilities, the random draw, the top-k and temperature rules, the
// seeds), the scope timer of the chain, the ring of recent tokens that the
// penalty and DRY samplers keep, and the constructors of the kinds that read
// the vocabulary.
#pragma once

#include "orvik.h"

struct orvik_vocab;

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// ---- making and releasing samplers ----------------------------------------------------

// A new sampler of the kind whose operations are iface, owning a copy of state.
template <typename S> orvik_sampler * orvik_sampler_new(const orvik_sampler_i * iface, S state) {
    return new orvik_sampler{ iface, new S(std::move(state)) };
}

// The state record of a sampler of a kind whose record is S.
template <typename S> S & orvik_sampler_state(orvik_sampler * smpl) {
    return *static_cast<S *>(smpl->ctx);
}
template <typename S> const S & orvik_sampler_state(const orvik_sampler * smpl) {
    return *static_cast<const S *>(smpl->ctx);
}

// The free operation of every kind: the state record and what it owns.
template <typename S> void orvik_sampler_free_state(orvik_sampler * smpl) {
    delete static_cast<S *>(smpl->ctx);
}

// The clone operation of the kinds without a generator: a copy of the record.
template <typename S> orvik_sampler * orvik_sampler_clone_state(const orvik_sampler * smpl) {
    return orvik_sampler_new(smpl->iface, orvik_sampler_state<S>(smpl));
}

// The clone operation of the random kinds: settings, running values and the generator's
// state are copied, so the clone's stream continues where the source's stands; its working
// seed is derived from the seed again (a new random one for ORVIK_DEFAULT_SEED).
template <typename S> orvik_sampler * orvik_sampler_clone_random(const orvik_sampler * smpl);

// The reset of dist and XTC (Mirostat's also resets mu): the generator seeded again from the
// configured seed.
template <typename S> void orvik_sampler_reseed(orvik_sampler * smpl);

// ---- ordering ---------------------------------------------------------------------------

// The sorts of the candidates: descending logit, unstable, no secondary key. A NaN logit (a
// damaged logits row) counts as lower than every number, so that the sorts always see a
// strict weak order (a comparison that is false both ways for NaN lets them run off the
// array); the comparison that handles NaN is used only when a NaN is present.
void orvik_sort_desc(orvik_token_data * first, orvik_token_data * last);

// Puts the largest middle - first of [first, last) at the front in descending order; a later
// candidate enters only with a logit strictly above the smallest one selected.
void orvik_partial_sort_desc(orvik_token_data * first, orvik_token_data * middle, orvik_token_data * last);

// ---- shared rules -----------------------------------------------------------------------

// The working seed for a configured one: the seed itself, or for ORVIK_DEFAULT_SEED a
// value from the random device (the wall clock in microseconds when that device
// reports no entropy).
uint32_t get_rng_seed(uint32_t seed);

// Derives the working seed from the configured one and seeds the generator with it:
// the rule of creation and reset of every random kind.
void orvik_sampler_seed(uint32_t seed, uint32_t & seed_cur, std::mt19937 & rng);

template <typename S> orvik_sampler * orvik_sampler_clone_random(const orvik_sampler * smpl) {
    S state        = orvik_sampler_state<S>(smpl);
    state.seed_cur = get_rng_seed(state.seed);
    return orvik_sampler_new(smpl->iface, std::move(state));
}

template <typename S> void orvik_sampler_reseed(orvik_sampler * smpl) {
    S & state = orvik_sampler_state<S>(smpl);
    orvik_sampler_seed(state.seed, state.seed_cur, state.rng);
}

// Probabilities: sorts by logit descending unless flagged sorted, then p = exp(logit - max)
// / sum in single precision. An empty list is a fatal assertion.
void orvik_sampler_softmax_impl(orvik_token_data_array * cur_p);

// The index of a candidate drawn with weights p (in array order) from two generator words.
int orvik_sample_dist(const orvik_token_data_array * cur_p, std::mt19937 & rng);

// Keeps the k candidates of largest logit at the front in descending order (k <= 0: all)
// without sorting the whole list; the list ends flagged sorted.
void orvik_sampler_top_k_impl(orvik_token_data_array * cur_p, int32_t k);

// Divides the logits by temp; temp <= 0 keeps only the first largest logit.
void orvik_sampler_temp_impl(orvik_token_data_array * cur_p, float temp);

// ---- state records ----------------------------------------------------------------------

struct sampler_deleter {
    void operator()(orvik_sampler * smpl) const { orvik_sampler_free(smpl); }
};
typedef std::unique_ptr<orvik_sampler, sampler_deleter> sampler_ptr;

struct orvik_sampler_chain {
    orvik_sampler_chain_params params;
    std::vector<sampler_ptr>   samplers; // in order of application, owned

    int64_t t_sample_us; // time spent in accept and apply
    int32_t n_sample;    // accept calls
};

struct orvik_sampler_dist {
    uint32_t     seed;     // as configured
    uint32_t     seed_cur; // the one the generator was seeded with
    std::mt19937 rng;
};

struct orvik_sampler_top_k {
    int32_t k;
};

struct orvik_sampler_top_p {
    float  p;
    size_t min_keep;
};

struct orvik_sampler_min_p {
    float  p;
    size_t min_keep;
};

struct orvik_sampler_typical {
    float  p;
    size_t min_keep;
};

struct orvik_sampler_temp {
    float temp;
};

struct orvik_sampler_temp_ext {
    float temp;
    float delta;
    float exponent;
};

struct orvik_sampler_xtc {
    float    probability; // chance per step that the sampler acts
    float    threshold;
    size_t   min_keep;
    uint32_t seed;
    uint32_t seed_cur;

    std::mt19937 rng;
};

struct orvik_sampler_mirostat {
    int32_t  n_vocab;
    uint32_t seed;
    uint32_t seed_cur;
    float    tau; // target surprise
    float    eta; // learning rate
    int32_t  m;   // top candidates the exponent estimate looks at
    float    mu;  // running bound, 2 * tau at the start

    std::mt19937 rng;
};

struct orvik_sampler_mirostat_v2 {
    uint32_t seed;
    uint32_t seed_cur;
    float    tau;
    float    eta;
    float    mu;

    std::mt19937 rng;
};

// The operation tables that orvik_sampler_get_seed tells the kinds apart by.
extern const orvik_sampler_i orvik_sampler_chain_i;
extern const orvik_sampler_i orvik_sampler_dist_i;
extern const orvik_sampler_i orvik_sampler_mirostat_i;
extern const orvik_sampler_i orvik_sampler_mirostat_v2_i;

// ---- scope timer ------------------------------------------------------------------------

// Adds the time spent in its scope to t_acc; with timing off it never reads the clock.
struct time_meas {
    time_meas(int64_t & t_acc, bool disable = false) : t_start_us(disable ? -1 : vexo_time_us()), t_acc(t_acc) {}
    ~time_meas() {
        if (t_start_us >= 0) {
            t_acc += vexo_time_us() - t_start_us;
        }
    }
    time_meas(const time_meas &)             = delete;
    time_meas & operator=(const time_meas &) = delete;

    const int64_t t_start_us;
    int64_t &     t_acc;
};

// ---- ring of recent tokens --------------------------------------------------------------

// A fixed-capacity ring: once full, each push overwrites the oldest element. Misuse throws.
template <typename T> struct ring_buffer {
    explicit ring_buffer(size_t cap) : capacity(cap), data(cap) {}

    T & front() {
        if (sz == 0) {
            throw std::runtime_error("ring buffer is empty");
        }
        return data[first];
    }
    const T & front() const { return const_cast<ring_buffer *>(this)->front(); }

    void push_back(const T & value) {
        if (capacity == 0) {
            throw std::runtime_error("ring buffer: capacity is zero");
        }
        if (sz == capacity) {
            first = (first + 1) % capacity;
        } else {
            sz++;
        }
        data[pos] = value;
        pos       = (pos + 1) % capacity;
    }

    // The i-th most recent element; 0 is the newest.
    const T & rat(size_t i) const {
        if (i >= sz) {
            throw std::runtime_error("ring buffer: index out of bounds");
        }
        return data[(first + sz - i - 1) % capacity];
    }

    // Forgets the elements; their values stay in place.
    void clear() {
        sz    = 0;
        first = 0;
        pos   = 0;
    }

    size_t size() const { return sz; }

    size_t capacity = 0;
    size_t sz       = 0;
    size_t first    = 0;
    size_t pos      = 0;

    std::vector<T> data;
};

struct orvik_sampler_penalties {
    int32_t penalty_last_n; // window length, 0 when off
    float   penalty_repeat;
    float   penalty_freq;
    float   penalty_present;

    ring_buffer<orvik_token> prev; // the last accepted tokens, oldest first

    // occurrences of each token in prev; exactly the tokens in prev, none with count 0
    std::unordered_map<orvik_token, int> token_count;
};

struct orvik_sampler_logit_bias {
    int32_t n_vocab;

    std::vector<orvik_logit_bias> logit_bias; // as given, in order
    std::vector<orvik_logit_bias> to_search;  // scratch of apply: the entries not found in place
};

struct orvik_sampler_dry {
    int32_t total_context_size; // bounds the window
    float   dry_multiplier;
    float   dry_base;
    int32_t dry_allowed_length;
    int32_t dry_penalty_last_n; // as given: -1 the whole context, 0 off

    // head token -> tail: the head followed by the tail's tokens spells a sequence breaker; an
    // empty tail means the head alone contains a whole breaker
    std::unordered_multimap<orvik_token, std::vector<orvik_token>> dry_processed_breakers;

    std::vector<int32_t>                 dry_repeat_count;     // scratch of apply: one per window position
    std::unordered_map<orvik_token, int> dry_max_token_repeat; // scratch of apply: longest repeat per token

    ring_buffer<orvik_token> last_tokens; // the accepted tokens; capacity 0 when inactive
};

// Characters of a breaker (longer ones are cut) and tokens of a breaker's tail.
constexpr size_t DRY_MAX_CHAR_LEN = 40;
constexpr size_t DRY_MAX_SEQ_LEN  = 20;

// Adds to breakers every (head, tail) by which the vocabulary's tokens can spell the text
// s: a head whose text contains s gets an empty tail; a head whose text ends in a prefix
// of s gets the tokenization of the rest of s, cut to max_tail_len tokens.
void get_overlapping_token_sequences(const orvik_vocab & vocab, const std::string & s,
                                     std::unordered_multimap<orvik_token, std::vector<orvik_token>> & breakers,
                                     size_t max_tail_len);

// The DRY sampler over the vocabulary's token texts; context_size bounds its window. A
// window below -1 is refused: an error is logged and the result is null.
orvik_sampler * orvik_sampler_init_dry_impl(const orvik_vocab & vocab, int32_t context_size, float dry_multiplier,
                                            float dry_base, int32_t dry_allowed_length, int32_t dry_penalty_last_n,
                                            const char ** seq_breakers, size_t num_breakers);

struct orvik_sampler_infill {
    const orvik_vocab * vocab; // not owned; outlives the sampler

    std::vector<char> buf; // a token's text, 512 bytes at creation; grown when a text does not fit, never shrunk

    // scratch of apply, kept for its capacity
    std::vector<std::string> texts; // the text of each candidate
    std::vector<int32_t>     order; // candidates with a text, by text
    std::vector<size_t>      leaf;  // the position of each candidate in order
    std::vector<int32_t>     tree;  // smallest index of a live candidate over ranges of order
};

// The fill-in-the-middle sampler over the vocabulary's end-of-generation set and token texts.
orvik_sampler * orvik_sampler_init_infill_impl(const orvik_vocab & vocab);

// ---- grammar ----------------------------------------------------------------------------

struct orvik_grammar;
struct orvik_vocab;

struct orvik_grammar_deleter {
    void operator()(orvik_grammar * grammar) const; // orvik_grammar_free_impl
};

struct orvik_sampler_grammar {
    const orvik_vocab * vocab;        // borrowed; it must outlive the sampler
    std::string         grammar_str;  // empty when there is no grammar
    std::string         grammar_root; // the start rule's name; empty when there is no grammar

    std::unique_ptr<orvik_grammar, orvik_grammar_deleter> grammar; // null: every token passes
};

// A sampler that lets through only the tokens the grammar text can take next, starting at
// the rule grammar_root. A null or empty text gives a sampler that constrains nothing; a text
// that does not build gives null (the parser or the engine has said why).
orvik_sampler * orvik_sampler_init_grammar_impl(const orvik_vocab & vocab, const char * grammar_str,
                                                const char * grammar_root);
