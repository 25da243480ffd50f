// The application sampler: builds the sampler chain from the sampling settings,
// keeps the grammar sampler beside the chain, fills the candidates from the
// context's logits, chooses the next token (re-checking it against the
// grammar and resampling when the grammar rejects it) and keeps the history
// of accepted tokens. Also the names and letters of the sampler kinds that the
// sampler-order options read and print.
#pragma once

#include "orvik.h"

#include <cstdint>
#include <string>
#include <vector>

// The kinds of the sampler order; the settings record's default order is in common.h.
enum common_sampler_type {
    COMMON_SAMPLER_TYPE_NONE        = 0,
    COMMON_SAMPLER_TYPE_DRY         = 1,
    COMMON_SAMPLER_TYPE_TOP_K       = 2,
    COMMON_SAMPLER_TYPE_TOP_P       = 3,
    COMMON_SAMPLER_TYPE_MIN_P       = 4,
    // no kind has the value 5
    COMMON_SAMPLER_TYPE_TYPICAL_P   = 6,
    COMMON_SAMPLER_TYPE_TEMPERATURE = 7,
    COMMON_SAMPLER_TYPE_XTC         = 8,
    COMMON_SAMPLER_TYPE_INFILL      = 9,
    COMMON_SAMPLER_TYPE_PENALTIES   = 10,
};

struct common_params_sampling; // the sampling settings (common.h)
struct common_sampler;

// A new sampler from the settings; NULL when the grammar text does not parse
// (the library has logged why).
struct common_sampler * common_sampler_init(const struct orvik_model * model, const struct common_params_sampling & params);

// Releases the grammar sampler, the chain and the object; NULL is ignored.
void common_sampler_free(struct common_sampler * gsmpl);

// Tells the grammar (when accept_grammar is set) and the chain which token was
// chosen, and adds it to the history.
void common_sampler_accept(struct common_sampler * gsmpl, orvik_token token, bool accept_grammar);

// Returns the grammar sampler and the chain to their initial state; the history is kept.
void common_sampler_reset(struct common_sampler * gsmpl);

// An independent copy with the same settings, state and history.
struct common_sampler * common_sampler_clone(const struct common_sampler * gsmpl);

// Chooses a token from the logits of output idx (-1: the last output). With
// grammar_first the grammar filters all candidates before the chain; otherwise
// only the chain's choice is checked, and all candidates are resampled with the
// grammar when it is rejected.
orvik_token common_sampler_sample(struct common_sampler * gsmpl, struct orvik_context * ctx, int idx,
                                  bool grammar_first = false);

// The working seed of the chain's random sampler (ORVIK_DEFAULT_SEED when it has none).
uint32_t common_sampler_get_seed(const struct common_sampler * gsmpl);

// The newest token of the history; throws std::runtime_error on an empty history.
orvik_token common_sampler_last(const struct common_sampler * gsmpl);

// The joined texts of the last n history tokens, oldest first; empty for n <= 0 or an empty history.
std::string common_sampler_prev_str(const struct common_sampler * gsmpl, const struct orvik_context * ctx, int n);

// "logits -> name -> name ... " over the chain's members.
std::string common_sampler_print(const struct common_sampler * gsmpl);

// Logs the chain's sampling time (when gsmpl is set) and the context's timings (when ctx is set).
void common_perf_print(const struct orvik_context * ctx, const struct common_sampler * gsmpl);

// ---- sampler kinds ---------------------------------------------------------------

// "dry", "top_k", "top_p", "min_p", "typ_p", "temperature", "xtc", "infill",
// "penalties"; the empty text for NONE and any other value.
std::string common_sampler_type_to_str(enum common_sampler_type type);

// The kind's letter of "dkpm?ytxie" (value 1 to 10); '?' for any other value.
char common_sampler_type_to_chr(enum common_sampler_type type);

// One kind per name that matches, in order; with allow_alt_names also "top-k",
// "top-p", "nucleus", "typical-p", "typical", "typ-p", "typ", "min-p" and
// "temp". Unknown names are skipped.
std::vector<enum common_sampler_type> common_sampler_types_from_names(const std::vector<std::string> & names,
                                                                      bool allow_alt_names);

// One kind per letter of d, k, p, m, y, t, x, i, e, in order; other characters are skipped.
std::vector<enum common_sampler_type> common_sampler_types_from_chars(const std::string & chars);
