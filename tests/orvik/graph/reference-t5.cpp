// The double-precision reference of the T5 encoder and decoder (see reference-t5.h).
#include "orvik/graph/reference-t5.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvik_ref_t5 {

namespace {

using vec = std::vector<double>;
using orvik_ref_common::add_to;
using orvik_ref_common::gelu;
using orvik_ref_common::softmax;

// For tensors the model cannot do without. The reference points into m.tensors, so it holds only
// while the model lives and that entry stays in place.
const tensor & get(const model & m, const std::string & name) {
    const auto it = m.tensors.find(name);
    if (it == m.tensors.end()) {
        throw std::runtime_error("missing tensor " + name);
    }
    return it->second;
}

// For optional tensors, where null selects another path: the feed-forward gate, a layer's own bias
// table and the output matrix.
const tensor * find(const model & m, const std::string & name) {
    const auto it = m.tensors.find(name);
    return it == m.tensors.end() ? nullptr : &it->second;
}

// Builds names such as enc.blk.0.attn_q.weight; side keeps the encoder's and decoder's layers of
// the same number apart.
std::string blk(const char * side, int64_t il, const std::string & what) {
    return std::string(side) + ".blk." + std::to_string(il) + "." + what;
}

// W x for the stored [n_in, n_out] matrix t.
vec mat_vec(const tensor & t, const vec & x) {
    const int64_t n_in = t.ne[0], n_out = t.ne.size() > 1 ? t.ne[1] : 1;
    // The inner loop reads x up to n_in, so a vector of another length has to be turned away here.
    if ((int64_t) x.size() != n_in) {
        throw std::runtime_error("matrix input size mismatch");
    }
    vec y(n_out, 0.0);
    for (int64_t o = 0; o < n_out; ++o) {
        double s = 0;
        for (int64_t i = 0; i < n_in; ++i) {
            // Rows of n_in values lie one after the other: with n_in 3, the weight from input 2 to
            // output 1 is v[5].
            s += t.v[o * n_in + i] * x[i];
        }
        y[o] = s;
    }
    return y;
}

vec rms_norm(const model & m, const vec & x, const std::string & weight) {
    return orvik_ref_common::normalise(x, m.rms_eps, false, get(m, weight).v);
}

// The feed-forward block of a layer of side ("enc" or "dec"): GELU of the
// gate times the up projection where there is a gate, else ReLU of up.
vec ffn(const model & m, const char * side, int64_t il, const vec & x) {
    vec u = mat_vec(get(m, blk(side, il, "ffn_up.weight")), x);
    const tensor * gate = find(m, blk(side, il, "ffn_gate.weight"));
    // The gate is projected from the same input x as up, not from the up result, and only the gate
    // goes through GELU.
    if (gate) {
        const vec g = mat_vec(*gate, x);
        for (size_t i = 0; i < u.size(); ++i) {
            u[i] *= gelu(g[i]);
        }
    } else {
        for (double & v : u) {
            v = std::max(v, 0.0);
        }
    }
    return mat_vec(get(m, blk(side, il, "ffn_down.weight")), u);
}

// The bias of head h for bucket b from a [n_head, n_buckets] table.
double bias_at(const model & m, const tensor & table, int64_t h, int32_t b) {
    // The head is the innermost index: with 4 heads, bucket 2 of head 1 is entry 9.
    return table.v[(size_t) b * m.n_head + h];
}

// Attention of the queries q over the keys and values k, v (all projected,
// heads of n_head_dim values side by side); query t sees key s where
// visible(t, s); the scores are plain products plus the table's bias of
// bucket_of(t, s) where a table is given.
template <class Visible, class Bucket>
rows attend(const model & m, const rows & q, const rows & k, const rows & v, const tensor * table,
            const Visible & visible, const Bucket & bucket_of) {
    const int64_t d = m.n_head_dim;
    rows out(q.size(), vec(m.n_head * d, 0.0));
    for (size_t t = 0; t < q.size(); ++t) {
        for (int64_t h = 0; h < m.n_head; ++h) {
            // Hidden keys are left out instead of masked, so the index into scores is not a key
            // position. The keys list maps each score back to its row in v.
            std::vector<size_t> keys;
            vec scores;
            for (size_t s = 0; s < k.size(); ++s) {
                if (!visible(t, s)) {
                    continue;
                }
                double p = 0;
                for (int64_t i = 0; i < d; ++i) {
                    p += q[t][h * d + i] * k[s][h * d + i];
                }
                // The bias has to join the score before the softmax. Without a table bucket_of is
                // never called.
                if (table) {
                    p += bias_at(m, *table, h, bucket_of(t, s));
                }
                keys.push_back(s);
                scores.push_back(p);
            }
            softmax(scores);
            for (size_t j = 0; j < keys.size(); ++j) {
                for (int64_t i = 0; i < d; ++i) {
                    out[t][h * d + i] += scores[j] * v[keys[j]][h * d + i];
                }
            }
        }
    }
    return out;
}

// The relative-bias table of a layer of side: its own, else layer 0's.
const tensor & rel_table(const model & m, const char * side, int64_t il) {
    // Files may store the table only once, in layer 0, for all layers of a side. If layer 0 lacks
    // it too, get throws.
    const tensor * own = find(m, blk(side, il, "attn_rel_b.weight"));
    return own ? *own : get(m, blk(side, 0, "attn_rel_b.weight"));
}

rows project(const tensor & w, const rows & x) {
    rows y;
    for (const vec & r : x) {
        y.push_back(mat_vec(w, r));
    }
    return y;
}

// No position is added to the embeddings; order enters later through the relative bias and the
// decoder's causal mask. Ids are used unchecked as row numbers, so they must be below the
// vocabulary size.
rows embed(const model & m, const std::vector<int32_t> & tokens) {
    const tensor & e = get(m, "token_embd.weight");
    rows x;
    for (int32_t t : tokens) {
        x.emplace_back(e.v.begin() + (size_t) t * m.n_embd, e.v.begin() + (size_t) (t + 1) * m.n_embd);
    }
    return x;
}

} // namespace

// With 32 buckets in both directions, n is 16 and distances 0 to 7 are exact: a key 3 places
// before the query gets bucket 3, and one 3 places after gets 16 + 3 = 19. n / 2 must be at least
// 1, since the logarithmic part divides by it.
int32_t bucket(int64_t key_pos, int64_t query_pos, int64_t n_buckets, bool bidirectional) {
    const int64_t max_distance = 128;
    int64_t n   = bidirectional ? n_buckets / 2 : n_buckets;
    int64_t rel = key_pos - query_pos;
    int32_t result = 0;
    if (bidirectional) {
        if (rel > 0) {
            result += (int32_t) n;
        }
        rel = rel < 0 ? -rel : rel;
    } else {
        // Only keys before the query have a distance here; a later key counts as distance 0, like
        // the query's own position.
        rel = rel < 0 ? -rel : 0;
    }
    const int64_t max_exact = n / 2;
    if (rel < max_exact) {
        return result + (int32_t) rel;
    }
    // the logarithmic buckets as the library rounds them: the quotient and its
    // logarithm in single precision, the scaling in double
    const float  lq    = std::log((float) ((double) rel / (double) max_exact));
    // For distance 20 with n 16 and max_exact 8, lq is log(2.5), about 0.916, and scaled about
    // 7.33. Dividing by log(16) and adding 8 gives about 10.64, so the bucket is 10.
    const float  scaled = lq * (float) (n - max_exact);
    const double large = (double) scaled / std::log((double) max_distance / (double) max_exact) + (double) max_exact;
    // The value is narrowed to float before the floor, which can lift one just below a whole
    // number onto it. Dropping the cast could move such a distance into the neighbouring bucket.
    const int64_t b    = (int64_t) std::floor((float) large);
    // Distances from the maximum on would run past the last bucket: 200 gives about 17.3 in the
    // example with n 16, and is held at 15.
    return result + (int32_t) std::min<int64_t>(n - 1, b);
}

model load_model(const std::string & path) {
    const orvik_ref_common::model_file f(path);
    model m;
    m.arch = f.arch();
    const std::string a = m.arch + ".";

    m.n_embd     = (int64_t) f.number(a + "embedding_length", 0, true);
    m.n_layer    = (int64_t) f.number(a + "block_count", 0, true);
    m.n_ff       = (int64_t) f.number(a + "feed_forward_length", 0, true);
    m.n_head     = (int64_t) f.number(a + "attention.head_count", 0, true);
    // The fallback divides by the head count, so n_embd and n_head have to be read first. A stored
    // key length may differ from n_embd / n_head.
    m.n_head_dim = (int64_t) f.number(a + "attention.key_length", (double) (m.n_embd / m.n_head), false);
    m.n_buckets  = (int64_t) f.number(a + "attention.relative_buckets_count", 0, true);
    // The cast keeps the epsilon at the single-precision value, not a double that may lie next to
    // it.
    m.rms_eps    = (float) f.number(a + "attention.layer_norm_rms_epsilon", 0, true);

    m.tensors = f.tensors();
    m.n_vocab = m.tensors.at("token_embd.weight").ne.at(1);
    return m;
}

// Each layer adds its attention and then its feed-forward result to the running rows, normalising
// only the input of each block.
rows encode(const model & m, const std::vector<int32_t> & tokens) {
    rows x = embed(m, tokens);
    for (int64_t il = 0; il < m.n_layer; ++il) {
        rows h;
        for (const vec & r : x) {
            h.push_back(rms_norm(m, r, blk("enc", il, "attn_norm.weight")));
        }
        const rows q = project(get(m, blk("enc", il, "attn_q.weight")), h);
        const rows k = project(get(m, blk("enc", il, "attn_k.weight")), h);
        const rows v = project(get(m, blk("enc", il, "attn_v.weight")), h);
        // Every token sees every other, before and after it. The lambda swaps its arguments
        // because bucket takes the key position first.
        const rows a = attend(
            m, q, k, v, &rel_table(m, "enc", il), [](size_t, size_t) { return true; },
            [&](size_t t, size_t s) { return bucket((int64_t) s, (int64_t) t, m.n_buckets, true); });
        const tensor & wo = get(m, blk("enc", il, "attn_o.weight"));
        // Updating x in place is fine because a was computed in full from the normed copies in h.
        // The feed-forward line has to follow, as it reads x[t] with the attention already added.
        for (size_t t = 0; t < x.size(); ++t) {
            add_to(x[t], mat_vec(wo, a[t]));
            add_to(x[t], ffn(m, "enc", il, rms_norm(m, x[t], blk("enc", il, "ffn_norm.weight"))));
        }
    }
    for (vec & r : x) {
        r = rms_norm(m, r, "enc.output_norm.weight");
    }
    return x;
}

// Each decoder layer runs self-attention, cross-attention and feed-forward in that order, each one
// reading the rows the previous one has updated. enc is expected to be the result of encode for
// the same model.
rows decode(const model & m, const rows & enc, const std::vector<int32_t> & tokens) {
    rows x = embed(m, tokens);
    for (int64_t il = 0; il < m.n_layer; ++il) {
        // causal self-attention with the one-directional buckets
        rows h;
        for (const vec & r : x) {
            h.push_back(rms_norm(m, r, blk("dec", il, "attn_norm.weight")));
        }
        rows a = attend(
            m, project(get(m, blk("dec", il, "attn_q.weight")), h), project(get(m, blk("dec", il, "attn_k.weight")), h),
            project(get(m, blk("dec", il, "attn_v.weight")), h), &rel_table(m, "dec", il),
            [](size_t t, size_t s) { return s <= t; },
            [&](size_t t, size_t s) { return bucket((int64_t) s, (int64_t) t, m.n_buckets, false); });
        const tensor & wo = get(m, blk("dec", il, "attn_o.weight"));
        // This addition needs its own loop, since the cross-attention queries below are made from
        // the updated rows.
        for (size_t t = 0; t < x.size(); ++t) {
            add_to(x[t], mat_vec(wo, a[t]));
        }

        // cross-attention over every encoder row, without a bias
        h.clear();
        for (const vec & r : x) {
            h.push_back(rms_norm(m, r, blk("dec", il, "cross_attn_norm.weight")));
        }
        // Only the queries come from the decoder. The encoder rows go in without another norm, as
        // encode has already applied its final one. With no table given, the bucket lambda is only
        // a placeholder and is never called.
        a = attend(
            m, project(get(m, blk("dec", il, "cross_attn_q.weight")), h),
            project(get(m, blk("dec", il, "cross_attn_k.weight")), enc),
            project(get(m, blk("dec", il, "cross_attn_v.weight")), enc), nullptr, [](size_t, size_t) { return true; },
            [](size_t, size_t) { return 0; });
        const tensor & wo_cross = get(m, blk("dec", il, "cross_attn_o.weight"));
        for (size_t t = 0; t < x.size(); ++t) {
            add_to(x[t], mat_vec(wo_cross, a[t]));
            add_to(x[t], ffn(m, "dec", il, rms_norm(m, x[t], blk("dec", il, "ffn_norm.weight"))));
        }
    }
    // Without an output matrix the token embedding serves as the head, and its logits are used
    // without any extra scaling.
    const tensor * out = find(m, "output.weight");
    const tensor & head = out ? *out : get(m, "token_embd.weight");
    rows logits;
    // The decoder's final norm is applied here, row by row, just before the head, so x itself
    // never holds the normed rows.
    for (const vec & r : x) {
        logits.push_back(mat_vec(head, rms_norm(m, r, "dec.output_norm.weight")));
    }
    return logits;
}

} // namespace orvik_ref_t5
