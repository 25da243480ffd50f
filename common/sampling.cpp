// The application sampler (chain from the settings, grammar check and resample,
// history), the text form of the sampling settings, and the names and letters
// of the sampler kinds with the readers of a sampler order.
#include "sampling.h"

#include "common.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

namespace {

// The history of accepted tokens: a fixed-capacity ring that overwrites its
// oldest entry when full.
class token_ring {
  public:
    // The slots are filled with 0 at once, but size_ decides what can be read, so an unwritten
    // slot is not taken for token 0.
    explicit token_ring(size_t capacity) : data_(capacity, 0) {}

    void push_back(orvik_token token) {
        if (data_.empty()) {
            throw std::runtime_error("ring buffer: capacity is zero");
        }
        // In a full ring pos_ equals first_, so the write below lands on the oldest token and
        // first_ must step past it. With capacity 3, the fourth push overwrites slot 0 and leaves
        // first_ = 1, pos_ = 1 and size_ = 3.
        if (size_ == data_.size()) {
            first_ = (first_ + 1) % data_.size();
        } else {
            size_++;
        }
        data_[pos_] = token;
        pos_        = (pos_ + 1) % data_.size();
    }

    // The i-th most recent token; 0 is the newest.
    orvik_token rat(size_t i) const {
        if (i >= size_) {
            throw std::runtime_error("ring buffer: index out of bounds");
        }
        // Counts back from the newest entry and wraps. In a ring of 3 after four pushes (first_ =
        // 1), rat(0) reads (1 + 3 - 0 - 1) % 3 = slot 0, the fourth token, and rat(2) reads slot
        // 1, the second.
        return data_[(first_ + size_ - i - 1) % data_.size()];
    }

    size_t size() const { return size_; }

  private:
    std::vector<orvik_token> data_;
    size_t                   size_  = 0;
    size_t                   first_ = 0; // index of the oldest token
    size_t                   pos_   = 0; // index where the next token goes
};

} // namespace

struct common_sampler {
    // Takes ownership of both samplers and keeps its own copy of the settings. The history holds
    // at least 32 tokens whatever n_prev says, so the ring's zero-capacity error cannot arise from
    // here.
    common_sampler(const common_params_sampling & p, orvik_sampler * g, orvik_sampler * c) :
        params(p), grmr(g), chain(c), prev(std::max(32, p.n_prev)) {}

    // A member-wise copy would leave two objects freeing the same grammar sampler and chain;
    // common_sampler_clone makes copies instead.
    common_sampler(const common_sampler &)             = delete;
    common_sampler & operator=(const common_sampler &) = delete;

    ~common_sampler() {
        orvik_sampler_free(grmr);
        orvik_sampler_free(chain);
    }

    // Entry i becomes (i, logit i, 0) for the logits of output idx; the list is unsorted with nothing selected.
    void set_logits(orvik_context * ctx, int idx) {
        const float * logits  = orvik_get_logits_ith(ctx, idx);
        const int     n_vocab = orvik_n_vocab(orvik_get_model(ctx));

        // Resizing may move the storage, so cur_p is pointed at it again once the entries are
        // written. Samplers change the list through cur_p, which is why each sampling attempt
        // starts by calling this again.
        cur.resize(n_vocab);
        for (orvik_token id = 0; id < n_vocab; id++) {
            cur[id] = orvik_token_data{ id, logits[id], 0.0f };
        }
        cur_p = { cur.data(), cur.size(), -1, false };
    }

    common_params_sampling params;

    orvik_sampler * grmr;  // owned; never a member of the chain
    orvik_sampler * chain; // owned

    token_ring prev;

    std::vector<orvik_token_data> cur; // reused between calls
    // A view into cur that owns nothing. Its size, order and selection describe what the last
    // sampler application left.
    orvik_token_data_array        cur_p = { nullptr, 0, -1, false };
};

std::string common_params_sampling::print() const {
    char result[1024];
    // The arguments must follow the order of the format. snprintf bounds the text to the buffer
    // and ends it with a zero, so an overlong text is cut at 1023 characters.
    snprintf(result, sizeof(result),
             "\trepeat_last_n = %d, repeat_penalty = %.3f, frequency_penalty = %.3f, presence_penalty = %.3f\n"
             "\tdry_multiplier = %.3f, dry_base = %.3f, dry_allowed_length = %d, dry_penalty_last_n = %d\n"
             "\ttop_k = %d, top_p = %.3f, min_p = %.3f, xtc_probability = %.3f, xtc_threshold = %.3f, typical_p = "
             "%.3f, temp = %.3f\n"
             "\tmirostat = %d, mirostat_lr = %.3f, mirostat_ent = %.3f",
             penalty_last_n, penalty_repeat, penalty_freq, penalty_present, dry_multiplier, dry_base,
             dry_allowed_length, dry_penalty_last_n, top_k, top_p, min_p, xtc_probability, xtc_threshold, typ_p, temp,
             mirostat, mirostat_eta, mirostat_tau);
    return result;
}

namespace {

// The chain member for one kind of the sampler order.
orvik_sampler * sampler_for_kind(const orvik_model * model, const common_params_sampling & params,
                                 enum common_sampler_type kind) {
    const size_t min_keep = (size_t) params.min_keep;
    switch (kind) {
        case COMMON_SAMPLER_TYPE_DRY:
            {
                // The pointers borrow the strings held by params, and the array itself lives just
                // until the return below.
                std::vector<const char *> breakers;
                breakers.reserve(params.dry_sequence_breakers.size());
                for (const std::string & b : params.dry_sequence_breakers) {
                    breakers.push_back(b.c_str());
                }
                return orvik_sampler_init_dry(model, params.dry_multiplier, params.dry_base,
                                              params.dry_allowed_length, params.dry_penalty_last_n, breakers.data(),
                                              breakers.size());
            }
        case COMMON_SAMPLER_TYPE_TOP_K:
            return orvik_sampler_init_top_k(params.top_k);
        case COMMON_SAMPLER_TYPE_TOP_P:
            return orvik_sampler_init_top_p(params.top_p, min_keep);
        case COMMON_SAMPLER_TYPE_MIN_P:
            return orvik_sampler_init_min_p(params.min_p, min_keep);
        case COMMON_SAMPLER_TYPE_TYPICAL_P:
            return orvik_sampler_init_typical(params.typ_p, min_keep);
        case COMMON_SAMPLER_TYPE_TEMPERATURE:
            return orvik_sampler_init_temp_ext(params.temp, params.dynatemp_range, params.dynatemp_exponent);
        case COMMON_SAMPLER_TYPE_XTC:
            return orvik_sampler_init_xtc(params.xtc_probability, params.xtc_threshold, min_keep, params.seed);
        case COMMON_SAMPLER_TYPE_INFILL:
            return orvik_sampler_init_infill(model);
        case COMMON_SAMPLER_TYPE_PENALTIES:
            return orvik_sampler_init_penalties(params.penalty_last_n, params.penalty_repeat, params.penalty_freq,
                                                params.penalty_present);
        // NONE and any value that is not a kind come here. If execution goes on after the
        // assertion, the null result makes common_sampler_init give up and return null too.
        default:
            VEXO_ASSERT(false && "unknown sampler type");
            return nullptr;
    }
}

} // namespace

struct common_sampler * common_sampler_init(const struct orvik_model * model,
                                            const struct common_params_sampling & params) {
    // A grammar that does not parse gives no sampler; the parser has logged why.
    orvik_sampler * grmr = orvik_sampler_init_grammar(model, params.grammar.c_str(), "root");
    if (grmr == nullptr) {
        return nullptr;
    }

    orvik_sampler_chain_params cparams = orvik_sampler_chain_default_params();
    cparams.no_perf                    = params.no_perf;

    // From here on the object owns the grammar and the chain, so a later failure needs just one
    // common_sampler_free.
    auto * result = new common_sampler(params, grmr, orvik_sampler_chain_init(cparams));
    orvik_sampler * chain = result->chain;

    // The logit biases run first: they look tokens up by id before anything reorders the list.
    orvik_sampler_chain_add(chain, orvik_sampler_init_logit_bias(orvik_n_vocab(model), (int32_t) params.logit_bias.size(),
                                                                 params.logit_bias.data()));

    // Mirostat versions 1 and 2 build a fixed chain and do not read params.samplers; the
    // configured order counts for 0 alone.
    switch (params.mirostat) {
        case 0:
            // The members run in the listed order, and a kind listed twice is added twice.
            for (enum common_sampler_type kind : params.samplers) {
                orvik_sampler * smpl = sampler_for_kind(model, params, kind);
                if (smpl == nullptr) {
                    // a setting the library refuses (it has logged why)
                    common_sampler_free(result);
                    return nullptr;
                }
                orvik_sampler_chain_add(chain, smpl);
            }
            // The random draw comes last because it must choose from the candidates that the
            // configured kinds have left. Without it cur_p.selected could stay -1 and trip the
            // assertion in common_sampler_sample.
            orvik_sampler_chain_add(chain, orvik_sampler_init_dist(params.seed));
            break;
        case 1:
            // Temperature goes before mirostat so that the choice is made from the scaled logits.
            orvik_sampler_chain_add(chain, orvik_sampler_init_temp(params.temp));
            orvik_sampler_chain_add(chain, orvik_sampler_init_mirostat(orvik_n_vocab(model), params.seed,
                                                                       params.mirostat_tau, params.mirostat_eta, 100));
            break;
        case 2:
            orvik_sampler_chain_add(chain, orvik_sampler_init_temp(params.temp));
            orvik_sampler_chain_add(chain,
                                    orvik_sampler_init_mirostat_v2(params.seed, params.mirostat_tau, params.mirostat_eta));
            break;
        default:
            VEXO_ASSERT(false && "unknown mirostat version");
    }

    return result;
}

void common_sampler_free(struct common_sampler * gsmpl) {
    delete gsmpl;
}

// Sampling does not call this by itself: the caller reports each token it uses. Input tokens go in
// with accept_grammar false, since the grammar describes the generated text and would otherwise
// advance over the prompt.
void common_sampler_accept(struct common_sampler * gsmpl, orvik_token token, bool accept_grammar) {
    if (accept_grammar) {
        orvik_sampler_accept(gsmpl->grmr, token);
    }
    orvik_sampler_accept(gsmpl->chain, token);
    gsmpl->prev.push_back(token);
}

// prev is left alone, so common_sampler_last and common_sampler_prev_str still answer after a
// reset.
void common_sampler_reset(struct common_sampler * gsmpl) {
    orvik_sampler_reset(gsmpl->grmr);
    orvik_sampler_reset(gsmpl->chain);
}

struct common_sampler * common_sampler_clone(const struct common_sampler * gsmpl) {
    auto * result = new common_sampler(gsmpl->params, orvik_sampler_clone(gsmpl->grmr), orvik_sampler_clone(gsmpl->chain));
    result->prev  = gsmpl->prev;
    result->cur   = gsmpl->cur;
    // The view must point at the clone's own candidates; copying the original pointer would tie
    // the clone to storage that dies with the source. The size comes from the source's view
    // because it may differ from cur.size() once samplers have worked on the list.
    result->cur_p = { result->cur.data(), gsmpl->cur_p.size, gsmpl->cur_p.selected, gsmpl->cur_p.sorted };
    return result;
}

orvik_token common_sampler_sample(struct common_sampler * gsmpl, struct orvik_context * ctx, int idx,
                                  bool grammar_first) {
    gsmpl->set_logits(ctx, idx);

    // A reference to the member, so it also shows the refilled list after the second set_logits
    // below.
    orvik_token_data_array & cur_p = gsmpl->cur_p;

    // Filtering first runs the grammar over the whole vocabulary for every token, but the chain
    // then sees just the candidates the grammar left, and its choice needs no further check.
    if (grammar_first) {
        orvik_sampler_apply(gsmpl->grmr, &cur_p);
    }

    orvik_sampler_apply(gsmpl->chain, &cur_p);
    VEXO_ASSERT(cur_p.selected != -1 && "no selected token during sampling - check your sampling configuration");

    const orvik_token id = cur_p.data[cur_p.selected].id;
    if (grammar_first) {
        return id;
    }

    // The common case costs one grammar check of the chosen token alone.
    {
        // A one-entry list put together for the check. The logit 1.0 is an arbitrary finite start:
        // the grammar marks a rejected token by setting it to -INFINITY, so anything else means
        // accepted. The chain's own list is not touched.
        orvik_token_data       single       = { id, 1.0f, 0.0f };
        orvik_token_data_array single_array = { &single, 1, -1, false };
        orvik_sampler_apply(gsmpl->grmr, &single_array);
        if (single.logit != -INFINITY) {
            return id;
        }
    }

    // The grammar rejects the chain's choice: filter every candidate, then sample again.
    gsmpl->set_logits(ctx, idx);
    // The list was refilled just before, because the first run of the chain may have reordered,
    // rescaled or shortened it. With the grammar applied first, the second choice needs no
    // single-token check. The chain therefore runs twice for this one token.
    orvik_sampler_apply(gsmpl->grmr, &cur_p);
    orvik_sampler_apply(gsmpl->chain, &cur_p);
    VEXO_ASSERT(cur_p.selected != -1 && "no selected token during re-sampling - check your sampling configuration");

    return cur_p.data[cur_p.selected].id;
}

uint32_t common_sampler_get_seed(const struct common_sampler * gsmpl) {
    return orvik_sampler_get_seed(gsmpl->chain);
}

orvik_token common_sampler_last(const struct common_sampler * gsmpl) {
    return gsmpl->prev.rat(0);
}

std::string common_sampler_prev_str(const struct common_sampler * gsmpl, const struct orvik_context * ctx, int n) {
    // A request for more than the history holds is cut to what is there, so rat below stays within
    // its range.
    n = std::min(n, (int) gsmpl->prev.size());
    if (n <= 0) {
        return "";
    }

    std::string result;
    // The cast comes before the multiplication, so a large n cannot overflow int; n is positive
    // here.
    result.reserve(8 * (size_t) n); // eight bytes per token is a good guess

    // rat counts from the newest token, so the index runs downwards to give reading order: for n =
    // 3 it reads rat(2), rat(1), rat(0).
    for (int i = n - 1; i >= 0; i--) {
        const orvik_token id = gsmpl->prev.rat(i);
        VEXO_ASSERT(id != ORVIK_TOKEN_NULL && "null token in the sampling history - should not happen");
        result += common_token_to_piece(ctx, id);
    }
    return result;
}

std::string common_sampler_print(const struct common_sampler * gsmpl) {
    std::string result = "logits ";
    // The grammar is not a member of the chain and so does not show up in this text. The logit
    // bias comes first, as common_sampler_init adds it first.
    for (int i = 0; i < orvik_sampler_chain_n(gsmpl->chain); i++) {
        result += std::string("-> ") + orvik_sampler_name(orvik_sampler_chain_get(gsmpl->chain, i)) + " ";
    }
    return result;
}

void common_perf_print(const struct orvik_context * ctx, const struct common_sampler * gsmpl) {
    // Either argument may be null. The command-line tool's interrupt watcher depends on this,
    // since it can run before the sampler has been created.
    if (gsmpl != nullptr) {
        orvik_perf_sampler_print(gsmpl->chain);
    }
    if (ctx != nullptr) {
        orvik_perf_context_print(ctx);
    }
}

namespace {

// A row gives one accepted spelling of a kind; the first table is used for printing and reading,
// the second for reading alone.
struct sampler_kind_name {
    enum common_sampler_type type;
    const char *             name;
};

// The canonical names, in the order of the letters of common_sampler_type_to_chr.
constexpr sampler_kind_name canonical_names[] = {
    { COMMON_SAMPLER_TYPE_DRY, "dry" },         { COMMON_SAMPLER_TYPE_TOP_K, "top_k" },
    { COMMON_SAMPLER_TYPE_TOP_P, "top_p" },     { COMMON_SAMPLER_TYPE_MIN_P, "min_p" },
    { COMMON_SAMPLER_TYPE_TYPICAL_P, "typ_p" }, { COMMON_SAMPLER_TYPE_TEMPERATURE, "temperature" },
    { COMMON_SAMPLER_TYPE_XTC, "xtc" },         { COMMON_SAMPLER_TYPE_INFILL, "infill" },
    { COMMON_SAMPLER_TYPE_PENALTIES, "penalties" },
};

// Several spellings may lead to one kind: "typical-p", "typical", "typ-p" and "typ" all give
// TYPICAL_P, which prints as "typ_p".
constexpr sampler_kind_name alternative_names[] = {
    { COMMON_SAMPLER_TYPE_TOP_K, "top-k" },       { COMMON_SAMPLER_TYPE_TOP_P, "top-p" },
    { COMMON_SAMPLER_TYPE_TOP_P, "nucleus" },     { COMMON_SAMPLER_TYPE_TYPICAL_P, "typical-p" },
    { COMMON_SAMPLER_TYPE_TYPICAL_P, "typical" }, { COMMON_SAMPLER_TYPE_TYPICAL_P, "typ-p" },
    { COMMON_SAMPLER_TYPE_TYPICAL_P, "typ" },     { COMMON_SAMPLER_TYPE_MIN_P, "min-p" },
    { COMMON_SAMPLER_TYPE_TEMPERATURE, "temp" },
};

// Indexed by the kind's value minus one; value 5 has no kind.
constexpr char sampler_letters[] = "dkpm?ytxie";

} // namespace

std::string common_sampler_type_to_str(enum common_sampler_type type) {
    // A linear search is enough for nine rows, and each kind has a single row here, so the first
    // match is the answer.
    for (const sampler_kind_name & k : canonical_names) {
        if (k.type == type) {
            return k.name;
        }
    }
    return "";
}

char common_sampler_type_to_chr(enum common_sampler_type type) {
    const int v = (int) type;
    // Value 0 would index before the string and 11 would read its closing zero, so both give '?'.
    // Value 8 (XTC) reads index 7, 'x'.
    if (v < 1 || v > (int) std::strlen(sampler_letters)) {
        return '?';
    }
    return sampler_letters[v - 1];
}

std::vector<enum common_sampler_type> common_sampler_types_from_names(const std::vector<std::string> & names,
                                                                      bool allow_alt_names) {
    std::map<std::string, enum common_sampler_type> by_name;
    for (const sampler_kind_name & k : canonical_names) {
        by_name[k.name] = k.type;
    }
    // Without the flag a spelling such as "top-k" finds no key and is dropped by the loop below,
    // just like a misspelt name.
    if (allow_alt_names) {
        for (const sampler_kind_name & k : alternative_names) {
            by_name[k.name] = k.type;
        }
    }
    std::vector<enum common_sampler_type> types;
    for (const std::string & name : names) {
        const auto it = by_name.find(name);
        // The result can be shorter than the input: {"top_k", "foo", "temperature"} gives TOP_K
        // and TEMPERATURE.
        if (it != by_name.end()) {
            types.push_back(it->second);
        }
    }
    return types;
}

std::vector<enum common_sampler_type> common_sampler_types_from_chars(const std::string & chars) {
    std::vector<enum common_sampler_type> types;
    for (char c : chars) {
        for (const sampler_kind_name & k : canonical_names) {
            // Going through common_sampler_type_to_chr keeps one source for the letters. As
            // letters are unique, the inner loop can stop at its first match, and "tk" gives
            // TEMPERATURE, then TOP_K, in the order typed.
            if (c != '?' && common_sampler_type_to_chr(k.type) == c) {
                types.push_back(k.type);
                break;
            }
        }
    }
    return types;
}
