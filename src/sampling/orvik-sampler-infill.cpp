// The fill-in-the-middle sampler: decides between ending the infill and going
// on with text. When end-of-generation tokens carry enough of the probability
// it keeps only them; otherwise it merges each candidate whose text is a prefix
// of another's into the more probable of the two, drops weak text candidates in
// two rounds and falls back to the end-of-turn token when no text survives.
#include "orvik-sampling.h"
#include "orvik-vocab.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

constexpr size_t INFILL_BUF_SIZE = 512;

// The text of a token with special tokens rendered as nothing; an id outside the vocabulary
// has no text either.
void token_text(const orvik_vocab & vocab, orvik_token id, std::vector<char> & buf, std::string & out) {
    out.clear();
    if (id < 0 || (size_t) id >= vocab.id_to_token.size()) {
        return;
    }
    int32_t n = orvik_token_to_piece_impl(vocab, id, buf.data(), (int32_t) buf.size(), 0, false);
    if (n < 0) {
        buf.resize((size_t) -n);
        n = orvik_token_to_piece_impl(vocab, id, buf.data(), (int32_t) buf.size(), 0, false);
    }
    out.assign(buf.data(), (size_t) std::max(n, 0));
}

// Smallest value over ranges of leaves, with point updates: the live candidates of a range
// of the text order, smallest index first.
struct min_tree {
    std::vector<int32_t> & t;
    size_t                 size = 1;

    min_tree(std::vector<int32_t> & storage, size_t n) : t(storage) {
        while (size < n) {
            size *= 2;
        }
        t.assign(2 * size, INT32_MAX);
    }

    void set(size_t leaf, int32_t value) {
        size_t i = leaf + size;
        t[i]     = value;
        for (i /= 2; i >= 1; i /= 2) {
            t[i] = std::min(t[2 * i], t[2 * i + 1]);
        }
    }

    // the smallest value over leaves [lo, hi)
    int32_t min(size_t lo, size_t hi) const {
        int32_t res = INT32_MAX;
        for (lo += size, hi += size; lo < hi; lo /= 2, hi /= 2) {
            if (lo & 1) {
                res = std::min(res, t[lo++]);
            }
            if (hi & 1) {
                res = std::min(res, t[--hi]);
            }
        }
        return res;
    }
};

bool is_dead(const orvik_token_data & c) {
    return c.logit == -INFINITY;
}

// The candidate with the larger p (the first one on a tie) takes the other's p; the other
// is dropped to minus infinity. Returns whether the first one survives.
bool absorb(orvik_token_data & c0, orvik_token_data & c1) {
    if (c1.p > c0.p) {
        c1.p += c0.p;
        c0.logit = -INFINITY;
        c0.p     = 0.0f;
        return false;
    }
    c0.p += c1.p;
    c1.logit = -INFINITY;
    c1.p     = 0.0f;
    return true;
}

} // namespace

// Prefix merging. Taken pair by pair (every i0, then every i1 in index order, both alive,
// the text of i0 non-empty and a prefix of the text of i1) this is quadratic in the
// candidates, too slow for a whole vocabulary. Every such meeting drops one of the two, so
// only the meetings are visited: the candidates i1 whose text starts with that of i0 are one
// range of the candidates ordered by text, and a tree over that order yields its live members
// in index order, so the meetings happen in exactly the order of the pairwise walk.
static void infill_merge_prefixes(orvik_sampler_infill & state, orvik_token_data_array * cur_p) {
    const size_t n = cur_p->size;
    auto &       texts = state.texts;
    auto &       order = state.order;

    texts.resize(n);
    order.clear();
    for (size_t i = 0; i < n; ++i) {
        texts[i].clear();
        if (!is_dead(cur_p->data[i])) {
            token_text(*state.vocab, cur_p->data[i].id, state.buf, texts[i]);
        }
        // dead candidates and empty texts never meet another candidate
        if (!texts[i].empty()) {
            order.push_back((int32_t) i);
        }
    }
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        const int c = texts[a].compare(texts[b]);
        return c < 0 || (c == 0 && a < b);
    });

    auto & leaf_of = state.leaf;
    leaf_of.assign(n, 0);
    min_tree live(state.tree, order.size());
    for (size_t k = 0; k < order.size(); ++k) {
        leaf_of[order[k]] = k;
        live.set(k, order[k]);
    }

    for (size_t i0 = 0; i0 < n; ++i0) {
        if (is_dead(cur_p->data[i0]) || texts[i0].empty()) {
            continue;
        }
        const std::string & prefix = texts[i0];
        const auto          lo     = std::lower_bound(order.begin(), order.end(), prefix,
                                                      [&](int32_t a, const std::string & p) { return texts[a] < p; });
        const auto          hi     = std::partition_point(lo, order.end(), [&](int32_t a) {
            return texts[a].compare(0, prefix.size(), prefix) == 0;
        });
        const size_t        lo_k   = (size_t) (lo - order.begin());
        const size_t        hi_k   = (size_t) (hi - order.begin());

        live.set(leaf_of[i0], INT32_MAX); // i0 does not meet itself
        bool alive = true;
        for (int32_t i1 = live.min(lo_k, hi_k); i1 != INT32_MAX; i1 = live.min(lo_k, hi_k)) {
            alive = absorb(cur_p->data[i0], cur_p->data[i1]);
            if (!alive) {
                break;
            }
            live.set(leaf_of[i1], INT32_MAX);
        }
        if (alive) {
            live.set(leaf_of[i0], (int32_t) i0);
        }
    }
}

// Keeps the end-of-generation candidates and the text candidates with p at least thold, in
// order at the front; returns their p sum and counts the text candidates kept.
static float infill_filter(const orvik_vocab & vocab, orvik_token_data_array * cur_p, float thold, size_t & n_non_eog) {
    const size_t size_org = cur_p->size;
    float        p_sum    = 0.0f;
    size_t       n_kept   = 0;
    n_non_eog             = 0;
    for (size_t i = 0; i < size_org; ++i) {
        const bool is_eog = orvik_token_is_eog_impl(vocab, cur_p->data[i].id);
        if (!is_eog && cur_p->data[i].p < thold) {
            continue;
        }
        cur_p->data[n_kept++] = cur_p->data[i];
        p_sum += cur_p->data[i].p;
        n_non_eog += is_eog ? 0 : 1;
    }
    cur_p->size = n_kept;
    return p_sum;
}

static void infill_normalize(orvik_token_data_array * cur_p, float p_sum) {
    for (size_t i = 0; i < cur_p->size; ++i) {
        cur_p->data[i].p /= p_sum;
    }
}

static const char * orvik_sampler_infill_name(const orvik_sampler * /*smpl*/) {
    return "infill";
}

static void orvik_sampler_infill_apply(orvik_sampler * smpl, orvik_token_data_array * cur_p) {
    auto &              state = orvik_sampler_state<orvik_sampler_infill>(smpl);
    const orvik_vocab & vocab = *state.vocab;

    orvik_sampler_softmax_impl(cur_p);

    float p_txt_sum = 0.0f;
    float p_eog_sum = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        if (orvik_token_is_eog_impl(vocab, cur_p->data[i].id)) {
            p_eog_sum += cur_p->data[i].p;
        } else {
            p_txt_sum += cur_p->data[i].p;
        }
    }

    // ending is likely enough: only the end-of-generation candidates stay
    if (3 * p_eog_sum * (float) cur_p->size > p_txt_sum) {
        size_t n_kept = 0;
        float  p_sum  = 0.0f;
        for (size_t i = 0; i < cur_p->size; ++i) {
            if (orvik_token_is_eog_impl(vocab, cur_p->data[i].id)) {
                p_sum += cur_p->data[i].p;
                cur_p->data[n_kept++] = cur_p->data[i];
            }
        }
        cur_p->size = n_kept;
        infill_normalize(cur_p, p_sum);
        return;
    }

    infill_merge_prefixes(state, cur_p);

    const orvik_token eot = orvik_token_eot_impl(vocab);
    if (eot == ORVIK_TOKEN_NULL) {
        // without an end-of-turn token to fall back on, a round that would keep nothing
        // leaves the candidates as merged, so that a later sampler still has a list to pick from
        const bool any_kept = std::any_of(cur_p->data, cur_p->data + cur_p->size, [&](const orvik_token_data & c) {
            return c.p >= 0.2f || orvik_token_is_eog_impl(vocab, c.id);
        });
        if (!any_kept) {
            return;
        }
    }

    size_t n_non_eog = 0;
    float  p_sum     = infill_filter(vocab, cur_p, 0.2f, n_non_eog);

    if (n_non_eog == 0 && eot != ORVIK_TOKEN_NULL) {
        // no text is likely enough: end the infill
        cur_p->size          = 1;
        cur_p->data[0].id    = eot;
        cur_p->data[0].logit = 1.0f;
        return;
    }

    infill_normalize(cur_p, p_sum);

    const float thold = (float) (1.0 / (n_non_eog + 1));
    p_sum             = infill_filter(vocab, cur_p, thold, n_non_eog);
    infill_normalize(cur_p, p_sum);
}

static orvik_sampler * orvik_sampler_infill_clone(const orvik_sampler * smpl) {
    return orvik_sampler_init_infill_impl(*orvik_sampler_state<orvik_sampler_infill>(smpl).vocab);
}

static const orvik_sampler_i orvik_sampler_infill_i = {
    /* .name   = */ orvik_sampler_infill_name,
    /* .accept = */ nullptr,
    /* .apply  = */ orvik_sampler_infill_apply,
    /* .reset  = */ nullptr,
    /* .clone  = */ orvik_sampler_infill_clone,
    /* .free   = */ orvik_sampler_free_state<orvik_sampler_infill>,
};

orvik_sampler * orvik_sampler_init_infill_impl(const orvik_vocab & vocab) {
    orvik_sampler_infill state = { &vocab, std::vector<char>(INFILL_BUF_SIZE, 0), {}, {}, {}, {} };
    return orvik_sampler_new(&orvik_sampler_infill_i, std::move(state));
}
