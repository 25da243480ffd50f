// The double-precision reference of the bidirectional encoders (see reference-bert.h).
#include "orvik/graph/reference-bert.h"

#include "orvik/graph/reference-common.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvik_ref_bert {

namespace {

using vec = std::vector<double>;
using orvik_ref_common::add_to;

using orvik_ref_common::blk;

// A null result means the file has no such tensor: linear throws on that for a weight, while
// forward and rank_head use it to leave out optional steps.
const tensor * find(const model & m, const std::string & name) { return orvik_ref_common::find_tensor(m.tensors, name); }

vec values(const model & m, const std::string & name) { return orvik_ref_common::tensor_values(m.tensors, name); }

// W x for the [n_in, n_out] tensor name.weight, plus name.bias where the file has it.
vec linear(const model & m, const std::string & name, const vec & x) {
    const tensor * w = find(m, name + ".weight");
    if (w == nullptr) {
        throw std::runtime_error("missing tensor " + name + ".weight");
    }
    // A one-dimensional weight counts as a single output. Weights are stored output by output, so
    // those of output o start at o * n_in.
    const int64_t n_in = w->ne[0], n_out = w->ne.size() > 1 ? w->ne[1] : 1;
    if ((int64_t) x.size() != n_in) {
        throw std::runtime_error("input of the wrong size for " + name);
    }
    // The result starts as the bias and the products are added to it; resize fills with zeros
    // whatever the bias does not supply.
    vec y = values(m, name + ".bias");
    y.resize(n_out, 0.0);
    for (int64_t o = 0; o < n_out; ++o) {
        double acc = 0;
        for (int64_t i = 0; i < n_in; ++i) {
            acc += w->v[o * n_in + i] * x[i];
        }
        y[o] += acc;
    }
    return y;
}

// The layer norm name (weight and bias) of x as a whole.
vec layer_norm(const model & m, const std::string & name, const vec & x) {
    return orvik_ref_common::normalise(x, m.norm_eps, true, values(m, name + ".weight"), values(m, name + ".bias"));
}

// Takes a by value because add_to changes its first argument, and callers still need their own
// vectors for later residual sums.
vec sum(vec a, const vec & b) {
    add_to(a, b);
    return a;
}

// The row of a [n, rows] tensor.
vec row_of(const tensor & t, int64_t r) {
    // r must be a valid row, as the iterators are not checked here.
    const int64_t n = t.ne[0];
    return vec(t.v.begin() + r * n, t.v.begin() + (r + 1) * n);
}

// Rotates the first n_rot values of each of n_heads heads at x: value i with
// value i + n_rot/2, pair i by pos * base^(-2i / n_rot).
void rotate_heads(const model & m, vec & x, int64_t n_heads, int64_t pos) {
    for (int64_t h = 0; h < n_heads; ++h) {
        for (int64_t i = 0; i < m.n_rot / 2; ++i) {
            // With n_rot = 4, base 10000 and pos = 3, pair 0 turns by 3 and pair 1 by 3 *
            // 10000^(-0.5) = 0.03.
            const double theta = (double) pos * std::pow(m.freq_base, -2.0 * (double) i / (double) m.n_rot);
            // Heads lie n_head_dim apart even where n_rot is smaller; the values of a head from
            // n_rot on keep their place and are not rotated.
            orvik_ref_common::rotate_pair(x.data() + h * m.n_head_dim, m.n_rot, true, i, theta);
        }
    }
}

vec feed_forward(const model & m, int64_t il, const vec & x) {
    vec u = linear(m, blk(il, "ffn_up"), x);
    if (m.arch == "bert") {
        for (double & e : u) {
            e = orvik_ref_common::gelu_single(e);
        }
    } else {
        // the activation of the gate times the up projection
        const vec g = linear(m, blk(il, "ffn_gate"), x);
        for (size_t i = 0; i < u.size(); ++i) {
            u[i] *= m.arch == "nomic-bert" ? orvik_ref_common::silu(g[i]) : orvik_ref_common::gelu_single(g[i]);
        }
    }
    return linear(m, blk(il, "ffn_down"), u);
}

} // namespace

// Returns one hidden vector per batch token, in batch order, which pool then reduces per sequence.
// Positions and sequences come from the tokens themselves, not from their index in the batch.
std::vector<std::vector<double>> forward(const model & m, const std::vector<token> & batch) {
    const int64_t n = (int64_t) batch.size(), d = m.n_head_dim;
    // Rounded to single precision before it is widened again, so the reference scales scores by
    // the float value; d = 16 gives exactly 0.25, but most sizes are inexact.
    const double  kq_scale = (float) (1.0 / std::sqrt((double) d));

    const tensor & tok_embd  = m.tensors.at("token_embd.weight");
    const vec      type_row0 = row_of(m.tensors.at("token_types.weight"), 0);

    std::vector<vec> x(n);
    for (int64_t t = 0; t < n; ++t) {
        if (batch[t].id < 0 || batch[t].id >= m.n_vocab) {
            throw std::runtime_error("token id outside the vocabulary");
        }
        // every token is of type 0
        x[t] = sum(row_of(tok_embd, batch[t].id), type_row0);
        // Only bert adds a learned position row here. Nomic-bert rotates queries and keys instead,
        // and a model with max_alibi above zero lowers scores by distance.
        if (m.arch == "bert") {
            add_to(x[t], row_of(m.tensors.at("position_embd.weight"), batch[t].pos));
        }
        x[t] = layer_norm(m, "token_embd_norm", x[t]);
    }

    for (int64_t il = 0; il < m.n_layer; ++il) {
        // Projected for the whole batch before any attention, since a token also attends to those
        // after it.
        std::vector<vec> q(n), k(n), v(n);
        for (int64_t t = 0; t < n; ++t) {
            if (m.arch == "nomic-bert") {
                const vec qkv = linear(m, blk(il, "attn_qkv"), x[t]);
                // One projection holds all three parts in a row. With n_embd = 64, d = 16 and 4
                // key-value heads, the query is values 0 to 63, the key 64 to 127 and the value
                // 128 to 191.
                const int64_t gqa = d * m.n_head_kv;
                q[t].assign(qkv.begin(), qkv.begin() + m.n_embd);
                k[t].assign(qkv.begin() + m.n_embd, qkv.begin() + m.n_embd + gqa);
                v[t].assign(qkv.begin() + m.n_embd + gqa, qkv.end());
                rotate_heads(m, q[t], m.n_head, batch[t].pos);
                rotate_heads(m, k[t], m.n_head_kv, batch[t].pos);
            } else {
                q[t] = linear(m, blk(il, "attn_q"), x[t]);
                k[t] = linear(m, blk(il, "attn_k"), x[t]);
                v[t] = linear(m, blk(il, "attn_v"), x[t]);
                // norms over the whole projected row, all heads together
                if (find(m, blk(il, "attn_q_norm.weight"))) {
                    q[t] = layer_norm(m, blk(il, "attn_q_norm"), q[t]);
                }
                if (find(m, blk(il, "attn_k_norm.weight"))) {
                    k[t] = layer_norm(m, blk(il, "attn_k_norm"), k[t]);
                }
            }
        }

        std::vector<vec> out(n);
        for (int64_t t = 0; t < n; ++t) {
            // every token of the same sequence, before and after
            vec att(m.n_head * d, 0.0);
            for (int64_t h = 0; h < m.n_head; ++h) {
                const double slope = m.max_alibi > 0 ? orvik_ref_common::alibi_slope(h, m.n_head, m.max_alibi) : 0.0;
                // Maps an index in s back to a batch row. For sequences 0, 1, 0 and t = 2, seen is
                // {0, 2}, so s[1] weighs v[2].
                std::vector<int64_t> seen;
                vec                  s;
                for (int64_t i = 0; i < n; ++i) {
                    if (batch[i].seq != batch[t].seq) {
                        continue;
                    }
                    double p = 0;
                    for (int64_t e = 0; e < d; ++e) {
                        // Query head h reads key head h directly, so this needs as many key-value
                        // heads as query heads.
                        p += q[t][h * d + e] * k[i][h * d + e];
                    }
                    seen.push_back(i);
                    // The penalty is symmetric: with slope 0.5, positions 2 and 5 lose 1.5 either
                    // way round. A zero slope leaves the plain scaled product.
                    s.push_back(p * kq_scale - slope * std::abs((double) batch[i].pos - (double) batch[t].pos));
                }
                // Tokens of other sequences have no entry in s, so they take no share of the
                // weights and need no mask.
                orvik_ref_common::softmax(s);
                for (size_t j = 0; j < seen.size(); ++j) {
                    for (int64_t e = 0; e < d; ++e) {
                        att[h * d + e] += s[j] * v[seen[j]][h * d + e];
                    }
                }
            }

            const vec a = linear(m, blk(il, "attn_output"), att);
            vec h = layer_norm(m, blk(il, "attn_output_norm"), sum(a, x[t]));
            // Where this norm exists, the layer's input is added a second time before it.
            if (find(m, blk(il, "attn_norm_2.weight"))) {
                h = layer_norm(m, blk(il, "attn_norm_2"), sum(h, x[t]));
            }
            // The second residual is h, the normalised attention result, not the layer's input.
            out[t] = layer_norm(m, blk(il, "layer_output_norm"), sum(feed_forward(m, il, h), h));
        }
        x = out;
    }
    return x;
}

std::map<int32_t, std::vector<double>> pool(const model & m, const std::vector<token> & batch,
                                            const std::vector<std::vector<double>> & embd, pooling kind) {
    std::map<int32_t, std::vector<int64_t>> rows; // the batch rows of each sequence, in order
    for (int64_t t = 0; t < (int64_t) batch.size(); ++t) {
        rows[batch[t].seq].push_back(t);
    }

    std::map<int32_t, vec> pooled;
    for (const auto & entry : rows) {
        const std::vector<int64_t> & r = entry.second;
        if (kind == pooling::mean) {
            vec mean(m.n_embd, 0.0);
            for (int64_t t : r) {
                add_to(mean, embd[t]);
            }
            for (double & e : mean) {
                // r is never empty, because a sequence enters the map only together with its first
                // row.
                e /= (double) r.size();
            }
            pooled[entry.first] = mean;
            continue;
        }

        int64_t pick = 0;
        if (kind == pooling::last) {
            for (int64_t t : r) {
                // Row 0 may belong to another sequence, so the second test replaces it whatever
                // its position. With (seq 0, pos 5), (seq 1, pos 0), (seq 1, pos 1), sequence 1
                // picks row 1, then row 2. Equal positions go to the later row.
                if (batch[t].pos >= batch[pick].pos || batch[pick].seq != entry.first) {
                    pick = t;
                }
            }
        } else {
            for (int64_t t : r) {
                // The first token is found by its position, not its place in the batch, so each
                // sequence must have a token at position 0.
                if (batch[t].pos == 0) {
                    pick = t;
                }
            }
        }
        pooled[entry.first] = kind == pooling::rank ? rank_head(m, embd[pick]) : embd[pick];
    }
    return pooled;
}

std::vector<double> rank_head(const model & m, const std::vector<double> & x) {
    vec y = linear(m, "cls", x);
    for (double & e : y) {
        e = std::tanh(e);
    }
    // Without an output projection, the tanh values themselves are the result.
    return find(m, "cls.output.weight") ? linear(m, "cls.output", y) : y;
}

model load_model(const std::string & path) {
    const orvik_ref_common::model_file f(path);
    model m;
    m.arch = f.arch();
    const std::string a = m.arch + ".";

    m.n_embd     = (int64_t) f.number(a + "embedding_length", 0, true);
    m.n_layer    = (int64_t) f.number(a + "block_count", 0, true);
    m.n_head     = (int64_t) f.number(a + "attention.head_count", 0, true);
    // n_head has to be read first, as it is the fallback here and the divisor for n_head_dim,
    // which in turn is the fallback for n_rot.
    m.n_head_kv  = (int64_t) f.number(a + "attention.head_count_kv", (double) m.n_head, false);
    m.n_head_dim = m.n_embd / m.n_head;
    m.n_rot      = (int64_t) f.number(a + "rope.dimension_count", (double) m.n_head_dim, false);
    // the file's values are single-precision, and so are the library's
    m.norm_eps   = (float) f.number(a + "attention.layer_norm_epsilon", 0, true);
    m.freq_base  = (float) f.number(a + "rope.freq_base", 10000.0, false);
    // Zero turns the distance penalty off in forward.
    m.max_alibi  = m.arch == "jina-bert-v2" ? 8.0 : 0.0;

    m.tensors = f.tensors();
    // The embedding's row count is the bound that forward checks token ids against.
    m.n_vocab = m.tensors.at("token_embd.weight").ne.at(1);
    return m;
}

} // namespace orvik_ref_bert
