// The drawing sampler and the samplers that narrow the candidates by rank or
// probability: dist, top-k (with the partial and bucket sorts that spare a full
// sort of the vocabulary), top-p, min-p and typical.
#include "orvik-sampling.h"

#include <algorithm>
#include <cfloat>
#include <numeric>

// ---- dist -------------------------------------------------------------------------------

static const char * orvik_sampler_dist_name(const orvik_sampler * /*smpl*/) {
    return "dist";
}

static void orvik_sampler_dist_apply(orvik_sampler * smpl, orvik_token_data_array * cur_p) {
    auto & state = orvik_sampler_state<orvik_sampler_dist>(smpl);

    orvik_sampler_softmax_impl(cur_p);
    cur_p->selected = orvik_sample_dist(cur_p, state.rng);
}

const orvik_sampler_i orvik_sampler_dist_i = {
    /* .name   = */ orvik_sampler_dist_name,
    /* .accept = */ nullptr,
    /* .apply  = */ orvik_sampler_dist_apply,
    /* .reset  = */ orvik_sampler_reseed<orvik_sampler_dist>,
    /* .clone  = */ orvik_sampler_clone_random<orvik_sampler_dist>,
    /* .free   = */ orvik_sampler_free_state<orvik_sampler_dist>,
};

struct orvik_sampler * orvik_sampler_init_dist(uint32_t seed) {
    orvik_sampler_dist state = { seed, 0, {} };
    orvik_sampler_seed(seed, state.seed_cur, state.rng);
    return orvik_sampler_new(&orvik_sampler_dist_i, std::move(state));
}

// ---- top-k ------------------------------------------------------------------------------

// The bucket of a logit among 128 covering [-10, 10): 6.4 * logit + 64 truncated toward
// zero and clamped to [0, 127]. Written as comparisons first, so that a NaN, an infinity or
// a huge logit lands in an end bucket instead of reaching an undefined conversion.
static int orvik_top_k_bucket(float logit) {
    const float v = 6.4f * logit + 64.0f;
    if (!(v >= 1.0f)) {
        return 0;
    }
    if (v >= 127.0f) {
        return 127;
    }
    return (int) v;
}

// k > 128: one pass sorts the candidates into logit buckets, then only the buckets that
// hold the best k are sorted, the lowest of them only partially.
static void orvik_top_k_bucket_sort(orvik_token_data_array * cur_p, int k) {
    constexpr int nbuckets = 128;

    std::vector<int> bucket_idx(cur_p->size);
    std::vector<int> histo(nbuckets, 0);
    for (size_t i = 0; i < cur_p->size; ++i) {
        const int ib  = orvik_top_k_bucket(cur_p->data[i].logit);
        bucket_idx[i] = ib;
        ++histo[ib];
    }

    // the boundary bucket: going down from the top, where the count first reaches k
    int nhave = 0;
    int ib    = nbuckets - 1;
    for (; ib >= 0; --ib) {
        nhave += histo[ib];
        if (nhave >= k) {
            break;
        }
    }

    // buckets from the top down to the boundary, each in array order
    std::vector<orvik_token_data>   tmp(nhave);
    std::vector<orvik_token_data *> bucket_ptrs(nbuckets, nullptr);
    orvik_token_data *              next = tmp.data();
    for (int j = nbuckets - 1; j >= ib; --j) {
        bucket_ptrs[j] = next;
        next += histo[j];
    }
    for (size_t i = 0; i < cur_p->size; ++i) {
        const int j = bucket_idx[i];
        if (j >= ib) {
            *bucket_ptrs[j]++ = cur_p->data[i];
        }
    }

    orvik_token_data * ptr   = tmp.data();
    int                ndone = 0;
    for (int j = nbuckets - 1; j > ib; --j) {
        orvik_sort_desc(ptr, ptr + histo[j]);
        ptr += histo[j];
        ndone += histo[j];
    }
    orvik_partial_sort_desc(ptr, ptr + (k - ndone), ptr + histo[ib]);

    std::copy(tmp.begin(), tmp.begin() + k, cur_p->data);
}

void orvik_sampler_top_k_impl(orvik_token_data_array * cur_p, int32_t k) {
    const int64_t size = (int64_t) std::min<size_t>(cur_p->size, INT32_MAX);
    if (k <= 0 || k > size) {
        k = (int32_t) size;
    }

    if (!cur_p->sorted) {
        if (k <= 128) {
            orvik_partial_sort_desc(cur_p->data, cur_p->data + k, cur_p->data + cur_p->size);
        } else {
            orvik_top_k_bucket_sort(cur_p, k);
        }
    }
    cur_p->sorted = true;
    cur_p->size   = (size_t) k;
}

static const char * orvik_sampler_top_k_name(const orvik_sampler * /*smpl*/) {
    return "top-k";
}

static void orvik_sampler_top_k_apply(orvik_sampler * smpl, orvik_token_data_array * cur_p) {
    orvik_sampler_top_k_impl(cur_p, orvik_sampler_state<orvik_sampler_top_k>(smpl).k);
}

static const orvik_sampler_i orvik_sampler_top_k_i = {
    /* .name   = */ orvik_sampler_top_k_name,
    /* .accept = */ nullptr,
    /* .apply  = */ orvik_sampler_top_k_apply,
    /* .reset  = */ nullptr,
    /* .clone  = */ orvik_sampler_clone_state<orvik_sampler_top_k>,
    /* .free   = */ orvik_sampler_free_state<orvik_sampler_top_k>,
};

struct orvik_sampler * orvik_sampler_init_top_k(int32_t k) {
    return orvik_sampler_new(&orvik_sampler_top_k_i, orvik_sampler_top_k{ k });
}

// ---- top-p ------------------------------------------------------------------------------

static const char * orvik_sampler_top_p_name(const orvik_sampler * /*smpl*/) {
    return "top-p";
}

static void orvik_sampler_top_p_apply(orvik_sampler * smpl, orvik_token_data_array * cur_p) {
    const auto & state = orvik_sampler_state<orvik_sampler_top_p>(smpl);
    if (state.p >= 1.0f) {
        return;
    }

    orvik_sampler_softmax_impl(cur_p);

    // cut after the first place where the mass reaches p, keeping at least min_keep
    float cum_sum = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        cum_sum += cur_p->data[i].p;
        if (cum_sum >= state.p && i + 1 >= state.min_keep) {
            cur_p->size = i + 1;
            break;
        }
    }
}

static const orvik_sampler_i orvik_sampler_top_p_i = {
    /* .name   = */ orvik_sampler_top_p_name,
    /* .accept = */ nullptr,
    /* .apply  = */ orvik_sampler_top_p_apply,
    /* .reset  = */ nullptr,
    /* .clone  = */ orvik_sampler_clone_state<orvik_sampler_top_p>,
    /* .free   = */ orvik_sampler_free_state<orvik_sampler_top_p>,
};

struct orvik_sampler * orvik_sampler_init_top_p(float p, size_t min_keep) {
    return orvik_sampler_new(&orvik_sampler_top_p_i, orvik_sampler_top_p{ p, min_keep });
}

// ---- min-p ------------------------------------------------------------------------------

static const char * orvik_sampler_min_p_name(const orvik_sampler * /*smpl*/) {
    return "min-p";
}

// Keeps the candidates whose logit is at least the largest plus ln p. An unsorted list
// gets one pass without sorting; when that pass keeps fewer than min_keep, or none at all
// (p above 1, or no finite logit), the sorted path runs, which always keeps the first.
static void orvik_sampler_min_p_apply(orvik_sampler * smpl, orvik_token_data_array * cur_p) {
    const auto & state = orvik_sampler_state<orvik_sampler_min_p>(smpl);
    if (state.p <= 0.0f || cur_p->size == 0) {
        return;
    }

    if (!cur_p->sorted) {
        float max_logit = -FLT_MAX;
        for (size_t i = 0; i < cur_p->size; ++i) {
            max_logit = std::max(max_logit, cur_p->data[i].logit);
        }
        const float min_logit = max_logit + logf(state.p);

        // counted first, so that the list stays whole for the sorted path
        size_t n_kept = 0;
        for (size_t i = 0; i < cur_p->size; ++i) {
            n_kept += cur_p->data[i].logit >= min_logit;
        }
        if (n_kept > 0 && n_kept >= state.min_keep) {
            // in array order to the front: each one moves down or stays
            size_t j = 0;
            for (size_t i = 0; i < cur_p->size; ++i) {
                if (cur_p->data[i].logit >= min_logit) {
                    cur_p->data[j++] = cur_p->data[i];
                }
            }
            cur_p->size = n_kept;
            return;
        }

        orvik_sort_desc(cur_p->data, cur_p->data + cur_p->size);
        cur_p->sorted = true;
    }

    const float min_logit = cur_p->data[0].logit + logf(state.p);
    for (size_t i = 1; i < cur_p->size; ++i) {
        if (cur_p->data[i].logit < min_logit && i >= state.min_keep) {
            cur_p->size = i;
            break;
        }
    }
}

static const orvik_sampler_i orvik_sampler_min_p_i = {
    /* .name   = */ orvik_sampler_min_p_name,
    /* .accept = */ nullptr,
    /* .apply  = */ orvik_sampler_min_p_apply,
    /* .reset  = */ nullptr,
    /* .clone  = */ orvik_sampler_clone_state<orvik_sampler_min_p>,
    /* .free   = */ orvik_sampler_free_state<orvik_sampler_min_p>,
};

struct orvik_sampler * orvik_sampler_init_min_p(float p, size_t min_keep) {
    return orvik_sampler_new(&orvik_sampler_min_p_i, orvik_sampler_min_p{ p, min_keep });
}

// ---- typical ----------------------------------------------------------------------------

static const char * orvik_sampler_typical_name(const orvik_sampler * /*smpl*/) {
    return "typical";
}

// Locally typical sampling: the candidates whose surprise -ln p lies closest to the
// entropy, taken until their mass exceeds p. A candidate of probability 0 adds nothing
// to the entropy (the limit of -p ln p) instead of 0 * infinity, a NaN that would leave
// every score NaN.
static void orvik_sampler_typical_apply(orvik_sampler * smpl, orvik_token_data_array * cur_p) {
    const auto & state = orvik_sampler_state<orvik_sampler_typical>(smpl);
    if (state.p >= 1.0f) {
        return;
    }

    orvik_sampler_softmax_impl(cur_p);

    float entropy = 0.0f;
    for (size_t i = 0; i < cur_p->size; ++i) {
        const float p = cur_p->data[i].p;
        if (p > 0.0f) {
            entropy += -p * logf(p);
        }
    }

    std::vector<float> shifted_scores(cur_p->size);
    for (size_t i = 0; i < cur_p->size; ++i) {
        shifted_scores[i] = fabsf(-logf(cur_p->data[i].p) - entropy);
    }

    std::vector<size_t> indices(cur_p->size);
    std::iota(indices.begin(), indices.end(), 0);
    // ascending score; a NaN score (from a NaN probability) goes last
    std::sort(indices.begin(), indices.end(), [&](size_t a, size_t b) {
        const float sa = shifted_scores[a];
        const float sb = shifted_scores[b];
        return sa < sb || (std::isnan(sb) && !std::isnan(sa));
    });

    // the walk needs a mass strictly above p (top-p stops at p itself)
    float  cum_sum  = 0.0f;
    size_t last_idx = indices.size();
    for (size_t i = 0; i < indices.size(); ++i) {
        cum_sum += cur_p->data[indices[i]].p;
        if (cum_sum > state.p && i + 1 >= state.min_keep) {
            last_idx = i + 1;
            break;
        }
    }

    std::vector<orvik_token_data> kept;
    kept.reserve(last_idx);
    for (size_t i = 0; i < last_idx; ++i) {
        kept.push_back(cur_p->data[indices[i]]);
    }
    std::copy(kept.begin(), kept.end(), cur_p->data);
    cur_p->size   = kept.size();
    cur_p->sorted = false;
}

static const orvik_sampler_i orvik_sampler_typical_i = {
    /* .name   = */ orvik_sampler_typical_name,
    /* .accept = */ nullptr,
    /* .apply  = */ orvik_sampler_typical_apply,
    /* .reset  = */ nullptr,
    /* .clone  = */ orvik_sampler_clone_state<orvik_sampler_typical>,
    /* .free   = */ orvik_sampler_free_state<orvik_sampler_typical>,
};

struct orvik_sampler * orvik_sampler_init_typical(float p, size_t min_keep) {
    return orvik_sampler_new(&orvik_sampler_typical_i, orvik_sampler_typical{ p, min_keep });
}
