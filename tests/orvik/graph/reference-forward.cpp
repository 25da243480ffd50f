// The double-precision reference forward pass (see reference-forward.h).
#include "orvik/graph/reference-forward.h"

#include "vexo.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <stdexcept>

namespace orvik_ref {

namespace {

// Loads a decoder model into double-precision matrices and computes the logits after every token
// with plain loops. load_model reads the hyper-parameters first, because they fix the shapes
// against which file_reader checks the tensors. forward then carries one residual vector per token
// through the layers: rms_norm, rope on queries and keys, attention, then dense_ffn or expert_ffn,
// and at the end the output matrix. An empty bias or a zero embedding, residual or logit scale
// leaves that step out. add_low_rank changes a matrix in place, so it has to run before the
// forward call meant to see it.
struct vexf_closer {
    void operator()(vexf_context * ctx) const { vexf_free(ctx); }
};
struct vexo_closer {
    void operator()(vexo_context * ctx) const { vexo_free(ctx); }
};

// IEEE half precision to double, written out so that the check does not lean
// on the tensor library's own conversion.
double half_to_double(uint16_t h) {
    const int sign = (h >> 15) & 1;
    const int exp  = (h >> 10) & 0x1f;
    const int mant = h & 0x3ff;
    double v;
    if (exp == 0) {
        v = std::ldexp((double) mant, -24); // subnormal
    } else if (exp == 31) {
        v = mant ? NAN : INFINITY;
    } else {
        // The implicit leading bit 0x400 is put back, and the exponent is lowered by 25: 15 for
        // the bias and 10 for the mantissa bits. 0x3c00 has exponent 15 and mantissa 0, so 1024 *
        // 2^-10 = 1; 0xc000 has the sign set and exponent 16, so -(1024 * 2^-9) = -2.
        v = std::ldexp((double) (mant | 0x400), exp - 25);
    }
    return sign ? -v : v;
}

// Keeps the keys and tensor data of one file open during a load and throws std::runtime_error for
// a missing key or tensor. The strings and values it hands out are copies, so they outlive it.
class file_reader {
public:
    explicit file_reader(const std::string & path) {
        vexo_context * ctx = nullptr;
        vexf_init_params params = { /*no_alloc =*/ false, &ctx };
        meta_.reset(vexf_init_from_file(path.c_str(), params));
        data_.reset(ctx);
        if (!meta_ || !data_) {
            throw std::runtime_error("cannot read model file " + path);
        }
    }

    bool has(const std::string & key) const { return vexf_find_key(meta_.get(), key.c_str()) >= 0; }

    std::string str(const std::string & key) const {
        const int i = find(key);
        if (vexf_get_kv_type(meta_.get(), i) != VEXF_TYPE_STRING) {
            throw std::runtime_error("key " + key + " is not a string");
        }
        return vexf_get_val_str(meta_.get(), i);
    }

    // A scalar number of any integer or float type.
    double num(const std::string & key) const {
        const int    i = find(key);
        const void * p = vexf_get_val_data(meta_.get(), i);
        switch (vexf_get_kv_type(meta_.get(), i)) {
            case VEXF_TYPE_UINT8:   return *(const uint8_t *) p;
            case VEXF_TYPE_INT8:    return *(const int8_t *) p;
            case VEXF_TYPE_UINT16:  return *(const uint16_t *) p;
            case VEXF_TYPE_INT16:   return *(const int16_t *) p;
            case VEXF_TYPE_UINT32:  return *(const uint32_t *) p;
            case VEXF_TYPE_INT32:   return *(const int32_t *) p;
            // A double holds integers exactly up to 2^53, so ordinary counts survive the trip
            // through double and the casts back to int64_t in load_model.
            case VEXF_TYPE_UINT64:  return (double) *(const uint64_t *) p;
            case VEXF_TYPE_INT64:   return (double) *(const int64_t *) p;
            case VEXF_TYPE_FLOAT32: return *(const float *) p;
            case VEXF_TYPE_FLOAT64: return *(const double *) p;
            default: throw std::runtime_error("key " + key + " is not a number");
        }
    }

    double num_or(const std::string & key, double fallback) const { return has(key) ? num(key) : fallback; }

    // Size d of a tensor.
    int64_t size(const std::string & name, int d) const {
        const vexo_tensor * t = vexo_get_tensor(data_.get(), name.c_str());
        if (t == nullptr) {
            throw std::runtime_error("missing tensor " + name);
        }
        return t->ne[d];
    }

    bool has_tensor(const std::string & name) const { return vexo_get_tensor(data_.get(), name.c_str()) != nullptr; }

    // The values of a tensor whose sizes are ne (innermost first).
    std::vector<double> values(const std::string & name, std::vector<int64_t> ne) const {
        const vexo_tensor * t = vexo_get_tensor(data_.get(), name.c_str());
        if (t == nullptr) {
            throw std::runtime_error("missing tensor " + name);
        }
        // Sizes not asked for become 1, so a request for { n_embd } also demands that the tensor
        // have no further dimension above 1. The check makes n, which bounds the copies below,
        // agree with the tensor's own sizes.
        ne.resize(4, 1);
        for (int d = 0; d < 4; ++d) {
            if (t->ne[d] != ne[d]) {
                throw std::runtime_error("tensor " + name + " has another shape");
            }
        }
        const int64_t n = ne[0] * ne[1] * ne[2] * ne[3];
        std::vector<double> out(n);
        if (t->type == VEXO_TYPE_F32) {
            const float * src = (const float *) t->data;
            for (int64_t i = 0; i < n; ++i) {
                out[i] = src[i];
            }
        } else if (t->type == VEXO_TYPE_F16) {
            const uint16_t * src = (const uint16_t *) t->data;
            for (int64_t i = 0; i < n; ++i) {
                out[i] = half_to_double(src[i]);
            }
        } else if (vexo_get_type_traits(t->type)->to_float != nullptr) {
            // a block type: its values as the library's dequantizer gives them
            std::vector<float> row(n);
            vexo_get_type_traits(t->type)->to_float(t->data, row.data(), n);
            for (int64_t i = 0; i < n; ++i) {
                out[i] = row[i];
            }
        } else {
            throw std::runtime_error("tensor " + name + " has a type without values");
        }
        return out;
    }

    std::vector<double> optional_values(const std::string & name, std::vector<int64_t> ne) const {
        // Only absence gives an empty vector; a tensor that exists with another shape throws in
        // values.
        return has_tensor(name) ? values(name, std::move(ne)) : std::vector<double>();
    }

    matrix mat(const std::string & name, int64_t n_in, int64_t n_out) const {
        matrix m;
        m.n_in  = n_in;
        m.n_out = n_out;
        // The values stay in file order: the n_in weights of one output lie together, which is the
        // layout matrix::apply walks.
        m.w     = values(name, { n_in, n_out });
        return m;
    }

    // Expert e of a [n_in, n_out, n_expert] stack.
    std::vector<matrix> stack(const std::string & name, int64_t n_in, int64_t n_out, int64_t n_expert) const {
        const std::vector<double> all = values(name, { n_in, n_out, n_expert });
        std::vector<matrix> out(n_expert);
        for (int64_t e = 0; e < n_expert; ++e) {
            out[e].n_in  = n_in;
            out[e].n_out = n_out;
            // The expert is the outermost dimension, so each one is a contiguous run of n_in *
            // n_out values: with n_in 4 and n_out 8, expert 2 is values 64 to 95.
            out[e].w.assign(all.begin() + e * n_in * n_out, all.begin() + (e + 1) * n_in * n_out);
        }
        return out;
    }

private:
    int find(const std::string & key) const {
        const int i = vexf_find_key(meta_.get(), key.c_str());
        if (i < 0) {
            throw std::runtime_error("missing key " + key);
        }
        return i;
    }

    std::unique_ptr<vexf_context, vexf_closer> meta_;
    std::unique_ptr<vexo_context, vexo_closer> data_;
};

std::vector<double> rms_norm(const std::vector<double> & x, const std::vector<double> & w, double eps) {
    double ss = 0;
    for (double v : x) {
        ss += v * v;
    }
    // For x = {3, 4} and eps 0 the mean square is 12.5 and r about 0.283, giving {0.849, 1.131}
    // before the weights. No mean is subtracted, and a positive eps keeps an all-zero x from
    // dividing by zero. w must be as long as x.
    const double r = 1.0 / std::sqrt(ss / (double) x.size() + eps);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        y[i] = x[i] * r * w[i];
    }
    return y;
}

void add_to(std::vector<double> & x, const std::vector<double> & b) {
    for (size_t i = 0; i < b.size(); ++i) {
        x[i] += b[i];
    }
}

void scale(std::vector<double> & x, double s) {
    for (double & v : x) {
        v *= s;
    }
}

double silu(double x) { return x / (1.0 + std::exp(-x)); }

// Rotates the adjacent pairs of every head of x (n_heads heads of d values) for position pos.
void rope(std::vector<double> & x, int64_t n_heads, int64_t d, int64_t pos, const model & m) {
    for (int64_t h = 0; h < n_heads; ++h) {
        double * v = x.data() + h * d;
        for (int64_t p = 0; p < d / 2; ++p) {
            // Pairs turn more slowly as p grows: with d = 4 and freq_base 10000, position 3 turns
            // pair 0 by 3 and pair 1 by 0.03 radians. Where the model has rope_freqs, the pair's
            // entry divides the angle; freq_scale applies in both cases.
            double theta = (double) pos * std::pow(m.freq_base, -2.0 * (double) p / (double) d);
            if (!m.rope_freqs.empty()) {
                theta /= m.rope_freqs[p];
            }
            theta *= m.freq_scale;
            const double c = std::cos(theta), s = std::sin(theta);
            const double x0 = v[2 * p], x1 = v[2 * p + 1];
            v[2 * p]     = x0 * c - x1 * s;
            v[2 * p + 1] = x0 * s + x1 * c;
        }
    }
}

// down(silu(gate x + gate_b) * (up x + up_b)) + down_b
std::vector<double> dense_ffn(const layer & L, const std::vector<double> & x) {
    std::vector<double> g = L.ffn_gate.apply(x);
    std::vector<double> u = L.ffn_up.apply(x);
    add_to(g, L.ffn_gate_b);
    add_to(u, L.ffn_up_b);
    for (size_t i = 0; i < g.size(); ++i) {
        g[i] = silu(g[i]) * u[i];
    }
    std::vector<double> y = L.ffn_down.apply(g);
    add_to(y, L.ffn_down_b);
    return y;
}

// The soft-max router's n_expert_used most probable experts, their
// probabilities renormalised to sum 1, each expert a gated SiLU block.
std::vector<double> expert_ffn(const model & m, const layer & L, const std::vector<double> & x) {
    std::vector<double> logits = L.ffn_gate_inp.apply(x);
    const double mx = *std::max_element(logits.begin(), logits.end());
    double sum = 0;
    for (double & v : logits) {
        v = std::exp(v - mx);
        sum += v;
    }
    scale(logits, 1.0 / sum);

    std::vector<int64_t> order(m.n_expert);
    std::iota(order.begin(), order.end(), 0);
    // The sort is stable, so of two equally probable experts the one with the lower index comes
    // first and the choice is the same on every run.
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return logits[a] > logits[b]; });

    double wsum = 0;
    for (int64_t k = 0; k < m.n_expert_used; ++k) {
        // With probabilities 0.5, 0.3 and 0.2 and two experts used, wsum is 0.8 and the weights
        // become 0.625 and 0.375.
        wsum += logits[order[k]];
    }

    std::vector<double> y(m.n_embd, 0.0);
    for (int64_t k = 0; k < m.n_expert_used; ++k) {
        const int64_t e = order[k];
        std::vector<double> g = L.gate_exps[e].apply(x);
        std::vector<double> u = L.up_exps[e].apply(x);
        for (size_t i = 0; i < g.size(); ++i) {
            g[i] = silu(g[i]) * u[i];
        }
        const std::vector<double> d = L.down_exps[e].apply(g);
        const double w = logits[e] / wsum;
        for (int64_t i = 0; i < m.n_embd; ++i) {
            y[i] += w * d[i];
        }
    }
    return y;
}

} // namespace

std::vector<double> matrix::apply(const std::vector<double> & x) const {
    if ((int64_t) x.size() != n_in) {
        throw std::runtime_error("matrix input of the wrong size");
    }
    std::vector<double> y(n_out, 0.0);
    for (int64_t o = 0; o < n_out; ++o) {
        const double * row = w.data() + o * n_in;
        double acc = 0;
        for (int64_t i = 0; i < n_in; ++i) {
            acc += row[i] * x[i];
        }
        y[o] = acc;
    }
    return y;
}

// Adds factor * (b a) to w, the form of a low-rank adapter. a must hold rank rows of n_in values
// and b n_out rows of rank values. With rank 1, b = {2, 3}, a = {1, 10} and factor 0.5, row 0 of w
// gains {1, 10} and row 1 gains {1.5, 15}.
void add_low_rank(matrix & w, const std::vector<float> & a, const std::vector<float> & b, int64_t rank, double factor) {
    for (int64_t o = 0; o < w.n_out; ++o) {
        for (int64_t i = 0; i < w.n_in; ++i) {
            double s = 0;
            for (int64_t k = 0; k < rank; ++k) {
                s += (double) b[o * rank + k] * (double) a[k * w.n_in + i];
            }
            w.w[o * w.n_in + i] += factor * s;
        }
    }
}

model load_model(const std::string & path) {
    const file_reader f(path);

    model m;
    m.arch = f.str("general.architecture");
    // The hyper-parameter keys start with the architecture's name, so arch has to be read before
    // the others.
    const std::string a = m.arch + ".";

    m.n_embd    = (int64_t) f.num(a + "embedding_length");
    m.n_layer   = (int64_t) f.num(a + "block_count");
    m.n_ff      = (int64_t) f.num(a + "feed_forward_length");
    m.n_head    = (int64_t) f.num(a + "attention.head_count");
    // Without the key each query head has its own key-value head, and n_gqa in forward is 1.
    m.n_head_kv = (int64_t) f.num_or(a + "attention.head_count_kv", (double) m.n_head);
    m.n_head_dim = m.n_embd / m.n_head;
    m.n_expert      = (int64_t) f.num_or(a + "expert_count", 0);
    m.n_expert_used = (int64_t) f.num_or(a + "expert_used_count", 0);

    m.rms_eps   = (float) f.num(a + "attention.layer_norm_rms_epsilon");
    m.freq_base = (float) f.num_or(a + "rope.freq_base", 10000.0);
    const double factor = f.num_or(a + "rope.scaling.factor", 0.0);
    // A missing or zero factor means no scaling. A factor of 4 gives freq_scale 0.25, so position
    // 8 is rotated as position 2 would be without it.
    m.freq_scale = factor == 0.0 ? 1.0 : 1.0 / factor;

    m.embedding_scale = (float) f.num_or(a + "embedding_scale", 0.0);
    m.residual_scale  = (float) f.num_or(a + "residual_scale", 0.0);
    m.attention_scale = (float) f.num_or(a + "attention.scale", 0.0);
    m.logit_scale     = (float) f.num_or(a + "logit_scale", 0.0);

    // the vocabulary size is the token embedding's row count
    m.n_vocab = f.size("token_embd.weight", 1);

    const int64_t n_embd = m.n_embd, n_ff = m.n_ff, d = m.n_head_dim;
    const int64_t n_q  = m.n_head * d;
    // With n_embd 4096, 32 heads and 8 key-value heads, d is 128, n_q 4096 and n_kv 1024.
    const int64_t n_kv = m.n_head_kv * d;

    m.tok_embd_rows = f.values("token_embd.weight", { n_embd, m.n_vocab });
    m.output_norm   = f.values("output_norm.weight", { n_embd });
    if (f.has_tensor("output.weight")) {
        m.output = f.mat("output.weight", n_embd, m.n_vocab);
    } else {
        // The embedding rows serve as output rows too, so a token's logit is the product of the
        // final vector with that token's own embedding.
        m.output = f.mat("token_embd.weight", n_embd, m.n_vocab); // tied head
    }
    m.rope_freqs = f.optional_values("rope_freqs.weight", { d / 2 });

    m.layers.resize(m.n_layer);
    for (int64_t il = 0; il < m.n_layer; ++il) {
        layer & L = m.layers[il];
        const std::string b = "blk." + std::to_string(il) + ".";

        L.attn_norm = f.values(b + "attn_norm.weight", { n_embd });
        L.wq = f.mat(b + "attn_q.weight", n_embd, n_q);
        L.wk = f.mat(b + "attn_k.weight", n_embd, n_kv);
        L.wv = f.mat(b + "attn_v.weight", n_embd, n_kv);
        L.wo = f.mat(b + "attn_output.weight", n_q, n_embd);
        L.bq = f.optional_values(b + "attn_q.bias", { n_q });
        L.bk = f.optional_values(b + "attn_k.bias", { n_kv });
        L.bv = f.optional_values(b + "attn_v.bias", { n_kv });
        L.bo = f.optional_values(b + "attn_output.bias", { n_embd });

        L.ffn_norm = f.values(b + "ffn_norm.weight", { n_embd });
        // Only the set of tensors chosen here is filled, and forward picks its block by the same
        // test on n_expert, so the two conditions must stay in step.
        if (m.n_expert == 0) {
            L.ffn_gate   = f.mat(b + "ffn_gate.weight", n_embd, n_ff);
            L.ffn_up     = f.mat(b + "ffn_up.weight", n_embd, n_ff);
            L.ffn_down   = f.mat(b + "ffn_down.weight", n_ff, n_embd);
            L.ffn_gate_b = f.optional_values(b + "ffn_gate.bias", { n_ff });
            L.ffn_up_b   = f.optional_values(b + "ffn_up.bias", { n_ff });
            L.ffn_down_b = f.optional_values(b + "ffn_down.bias", { n_embd });
        } else {
            L.ffn_gate_inp = f.mat(b + "ffn_gate_inp.weight", n_embd, m.n_expert);
            L.gate_exps = f.stack(b + "ffn_gate_exps.weight", n_embd, n_ff, m.n_expert);
            L.up_exps   = f.stack(b + "ffn_up_exps.weight", n_embd, n_ff, m.n_expert);
            L.down_exps = f.stack(b + "ffn_down_exps.weight", n_ff, n_embd, m.n_expert);
        }
    }
    return m;
}

// Evaluates the tokens as one sequence from position 0, the index of a token being its position,
// and returns one row of n_vocab logits per token. Nothing is kept between calls, and an empty
// input gives an empty result.
std::vector<std::vector<double>> forward(const model & m, const std::vector<int32_t> & tokens, const options & opt) {
    const int64_t n_tokens = (int64_t) tokens.size();
    const int64_t d        = m.n_head_dim;
    const int64_t n_gqa    = m.n_head / m.n_head_kv;

    // The default divides by the root of the head size: 0.125 for d = 64. An attention_scale from
    // the model replaces this factor instead of multiplying it.
    const double kq_scale = m.attention_scale != 0.0 ? m.attention_scale : 1.0 / std::sqrt((double) d);

    // the residual stream of every token
    std::vector<std::vector<double>> x(n_tokens);
    for (int64_t t = 0; t < n_tokens; ++t) {
        if (tokens[t] < 0 || tokens[t] >= m.n_vocab) {
            throw std::runtime_error("token id outside the vocabulary");
        }
        x[t].assign(m.tok_embd_rows.begin() + tokens[t] * m.n_embd, m.tok_embd_rows.begin() + (tokens[t] + 1) * m.n_embd);
        if (m.embedding_scale != 0.0) {
            scale(x[t], m.embedding_scale);
        }
    }

    for (int64_t il = 0; il < m.n_layer; ++il) {
        const layer & L = m.layers[il];

        std::vector<std::vector<double>> q(n_tokens), k(n_tokens), v(n_tokens);
        for (int64_t t = 0; t < n_tokens; ++t) {
            const std::vector<double> h = rms_norm(x[t], L.attn_norm, m.rms_eps);
            q[t] = L.wq.apply(h);
            k[t] = L.wk.apply(h);
            v[t] = L.wv.apply(h);
            add_to(q[t], L.bq);
            add_to(k[t], L.bk);
            add_to(v[t], L.bv);
            // v is left unrotated, so position affects the attention weights and not the values
            // being averaged. Queries and keys differ in their number of heads but share the head
            // size d, which the dot product below needs.
            rope(q[t], m.n_head, d, t, m);
            rope(k[t], m.n_head_kv, d, t, m);
        }

        for (int64_t t = 0; t < n_tokens; ++t) {
            // causal attention of every query head over tokens 0 .. t
            std::vector<double> att(m.n_head * d, 0.0);
            for (int64_t h = 0; h < m.n_head; ++h) {
                // With 8 query heads and 2 key-value heads n_gqa is 4, and query heads 4 to 7 read
                // key-value head 1.
                const int64_t hk = h / n_gqa; // consecutive query heads share a KV head
                std::vector<double> s(t + 1);
                double mx = -INFINITY;
                for (int64_t j = 0; j <= t; ++j) {
                    double dot = 0;
                    for (int64_t i = 0; i < d; ++i) {
                        dot += q[t][h * d + i] * k[j][hk * d + i];
                    }
                    s[j] = dot * kq_scale;
                    mx   = std::max(mx, s[j]);
                }
                double sum = 0;
                for (double & e : s) {
                    // Scores 800 and 799 become 1 and 0.368, and dividing by their sum gives 0.731
                    // and 0.269; exp(800) itself would overflow a double.
                    e = std::exp(e - mx);
                    sum += e;
                }
                for (int64_t j = 0; j <= t; ++j) {
                    for (int64_t i = 0; i < d; ++i) {
                        att[h * d + i] += s[j] / sum * v[j][hk * d + i];
                    }
                }
            }

            std::vector<double> cur = L.wo.apply(att);
            add_to(cur, L.bo);
            // The scale applies to the branch before the stream is added back: with residual_scale
            // 0.5, a branch value of 2 on a stream value of 3 gives 4.
            if (m.residual_scale != 0.0) {
                scale(cur, m.residual_scale);
            }
            add_to(cur, x[t]);
            const std::vector<double> ffn_inp = cur;

            const std::vector<double> h2 = rms_norm(ffn_inp, L.ffn_norm, m.rms_eps);
            std::vector<double> ffn = m.n_expert == 0 ? dense_ffn(L, h2) : expert_ffn(m, L, h2);
            if (m.residual_scale != 0.0) {
                scale(ffn, m.residual_scale);
            }
            add_to(ffn, ffn_inp);
            // layer_add may be shorter than the layer count or hold empty entries; those layers
            // get no addition. It comes after both residual sums, so residual_scale does not touch
            // it.
            if ((size_t) il < opt.layer_add.size()) {
                add_to(ffn, opt.layer_add[il]);
            }
            x[t] = ffn; // the next layer's attention reads k and v of this layer only
        }
    }

    std::vector<std::vector<double>> logits(n_tokens);
    for (int64_t t = 0; t < n_tokens; ++t) {
        logits[t] = m.output.apply(rms_norm(x[t], m.output_norm, m.rms_eps));
        // This scale divides, unlike the others: with logit_scale 8, a raw logit of 16 becomes 2.
        if (m.logit_scale != 0.0) {
            scale(logits[t], 1.0 / m.logit_scale);
        }
    }
    return logits;
}

} // namespace orvik_ref
