// The double-precision reference of the layer-norm and parallel decoders (see reference-layernorm.h).
#include "orvik/graph/reference-layernorm.h"

#include "orvik/graph/reference-common.h"
#include "orvik/graph/reference-forward.h"
#include "vexo.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace orvik_ref_layernorm {

namespace {

using vec = std::vector<double>;
using orvik_ref_common::gelu_single;
using orvik_ref_common::silu;

// ---- the arithmetic -----------------------------------------------------------------

// (x - mean) / sqrt(var + eps) times w plus b, each where given.
vec norm(const vec & x, double eps, const vec & w, const vec & b) {
    return orvik_ref_common::normalise(x, eps, true, w, b);
}

// An empty b leaves a as it is, which is how a missing bias or an empty layer_add entry drops out.
// The loop runs over b, so b must not be longer than a.
vec sum(const vec & a, const vec & b) {
    vec y(a);
    for (size_t i = 0; i < b.size(); ++i) {
        y[i] += b[i];
    }
    return y;
}

// Rotates the first n_rot values of the head at x: value i with value
// i + n_rot/2, pair i by pos * base^(-2i / n_rot) * freq_scale.
void rotate_halves(double * x, int64_t n_rot, int64_t pos, const model & m) {
    // With n_rot = 4 and base 10000 the pairs are (0, 2) and (1, 3), turned by pos and pos / 100
    // radians. Values of the head from n_rot on are given no angle, so a model may rotate just
    // part of each head.
    for (int64_t i = 0; i < n_rot / 2; ++i) {
        const double theta = (double) pos * std::pow(m.freq_base, -2.0 * (double) i / (double) n_rot) * m.freq_scale;
        orvik_ref_common::rotate_pair(x, n_rot, true, i, theta);
    }
}

// ---- the model's weights by name ------------------------------------------------------

struct weights {
    // Held by reference, so the model must outlive this view and keep its tensors unchanged while
    // pointers from find are in use.
    const model & m;

    const tensor * find(const std::string & name) const {
        const auto it = m.tensors.find(name);
        return it == m.tensors.end() ? nullptr : &it->second;
    }
    bool has(const std::string & name) const { return find(name) != nullptr; }
    vec get(const std::string & name) const {
        const tensor * t = find(name);
        return t ? t->v : vec();
    }
    // y = W x + b, the bias where the file has one
    vec linear(const std::string & name, const vec & x) const {
        // A missing weight is an error, whereas a missing bias comes back from get as an empty
        // vector and adds nothing.
        const tensor * t = find(name + ".weight");
        if (t == nullptr) {
            throw std::runtime_error("missing tensor " + name + ".weight");
        }
        orvik_ref::matrix w;
        w.n_in  = t->ne[0];
        // A tensor with a single dimension is taken as one row, giving one output.
        w.n_out = t->ne.size() > 1 ? t->ne[1] : 1;
        w.w     = t->v;
        return sum(w.apply(x), get(name + ".bias"));
    }
    vec ln(const vec & x, const std::string & name) const {
        return norm(x, m.norm_eps, get(name + ".weight"), get(name + ".bias"));
    }
    static std::string blk(int64_t il, const char * what) { return "blk." + std::to_string(il) + "." + what; }
};

// The feed-forward block: down(gelu(up x) / act) without a gate; with one
// (jais) down(silu(gate x) * up x); biases where the file has them.
vec ffn(const weights & W, int64_t il, const vec & x) {
    // The gated form needs as many gate outputs as up outputs, since the two are multiplied value
    // by value.
    vec u = W.linear(weights::blk(il, "ffn_up"), x);
    if (W.has(weights::blk(il, "ffn_gate.weight"))) {
        const vec g = W.linear(weights::blk(il, "ffn_gate"), x);
        for (size_t i = 0; i < u.size(); ++i) {
            u[i] *= silu(g[i]);
        }
    } else {
        // Divisors stored per hidden unit; where the file has none the vector stays empty and the
        // division is skipped.
        const vec act = W.get(weights::blk(il, "ffn.act.scales"));
        for (size_t i = 0; i < u.size(); ++i) {
            u[i] = gelu_single(u[i]);
            if (!act.empty()) {
                u[i] /= act[i];
            }
        }
    }
    return W.linear(weights::blk(il, "ffn_down"), u);
}

} // namespace

std::vector<std::vector<double>> forward(const model & m, const std::vector<int32_t> & tokens, const options & opt) {
    // The ids become offsets into the embedding table below, so they are checked before anything
    // is computed.
    for (int32_t id : tokens) {
        if (id < 0 || id >= m.n_vocab) {
            throw std::runtime_error("token id outside the vocabulary");
        }
    }
    const weights W{ m };
    // gqa is the width of one token's keys, and of its values, over all key heads. With n_embd =
    // 8, 4 heads and 1 key head, d = 2 and gqa = 2, so a fused projection yields 8 + 2 + 2 = 12
    // values.
    const int64_t n = (int64_t) tokens.size(), d = m.n_head_dim, gqa = d * m.n_head_kv;

    const bool parallel = m.arch == "falcon" || m.arch == "phi2";
    const bool rotary   = parallel || m.arch == "codeshell" || m.arch == "gptneox";
    // jais divides the attention scores by the head size itself: for d = 64 the factor is 1/64
    // instead of 1/8.
    const double kq_scale = m.arch == "jais" ? 1.0 / (double) d : 1.0 / std::sqrt((double) d);

    std::vector<vec> x(n);
    const tensor & embd = m.tensors.at("token_embd.weight");
    const tensor * pos  = W.find("position_embd.weight");
    for (int64_t t = 0; t < n; ++t) {
        x[t].assign(embd.v.begin() + tokens[t] * m.n_embd, embd.v.begin() + (tokens[t] + 1) * m.n_embd);
        // A learned position table is used whenever the file has one, whatever the architecture.
        // Row t belongs to token t, so the sequence must not have more tokens than the table has
        // rows.
        if (pos != nullptr) {
            x[t] = sum(x[t], vec(pos->v.begin() + t * m.n_embd, pos->v.begin() + (t + 1) * m.n_embd));
        }
        // This norm comes after the position row is added, so it acts on the sum of both.
        if (W.has("token_embd_norm.weight")) {
            x[t] = W.ln(x[t], "token_embd_norm");
        }
    }

    for (int64_t il = 0; il < m.n_layer; ++il) {
        const auto blk = [&](const char * what) { return weights::blk(il, what); };

        // the attention branch's input, and (parallel layers) the feed-forward branch's
        std::vector<vec> q(n), k(n), v(n), ffn_in(n);
        // Queries, keys and values of the whole sequence are built first, because attention is
        // then handed the complete sets for each token.
        for (int64_t t = 0; t < n; ++t) {
            const vec h = W.ln(x[t], blk("attn_norm"));
            // The parallel layers feed this norm to the feed-forward block even when attn_norm_2
            // supplies a different input for attention.
            ffn_in[t]   = h;
            const vec a = W.has(blk("attn_norm_2.weight")) ? W.ln(x[t], blk("attn_norm_2")) : h;

            if (W.has(blk("attn_qkv.weight"))) {
                vec qkv = W.linear(blk("attn_qkv"), a);
                // A limit of 0 means no clamping. The fused vector is clamped before it is split,
                // so queries, keys and values share the limit.
                if (m.clamp_kqv > 0) {
                    for (double & e : qkv) {
                        e = std::min(std::max(e, -m.clamp_kqv), m.clamp_kqv);
                    }
                }
                q[t].assign(qkv.begin(), qkv.begin() + m.n_embd);
                k[t].assign(qkv.begin() + m.n_embd, qkv.begin() + m.n_embd + gqa);
                v[t].assign(qkv.begin() + m.n_embd + gqa, qkv.end());
            } else {
                q[t] = W.linear(blk("attn_q"), a);
                k[t] = W.linear(blk("attn_k"), a);
                v[t] = W.linear(blk("attn_v"), a);
            }
            // The norm spans all heads of a token at once and must precede the rotation. The
            // query's weight decides for both, so a file with one is expected to hold the key's
            // too.
            if (W.has(blk("attn_q_norm.weight"))) {
                q[t] = W.ln(q[t], blk("attn_q_norm"));
                k[t] = W.ln(k[t], blk("attn_k_norm"));
            }
            if (rotary) {
                for (int64_t hh = 0; hh < m.n_head; ++hh) {
                    rotate_halves(q[t].data() + hh * d, m.n_rot, t, m);
                }
                // Keys have n_head_kv heads, which may be fewer than the query heads. Values carry
                // no position and are not rotated.
                for (int64_t hh = 0; hh < m.n_head_kv; ++hh) {
                    rotate_halves(k[t].data() + hh * d, m.n_rot, t, m);
                }
            }
        }

        std::vector<vec> out(n);
        for (int64_t t = 0; t < n; ++t) {
            const vec att = orvik_ref_common::attend(q, k, v, t, m.n_head, m.n_head_kv, d, d, kq_scale, 0, m.max_alibi);
            const vec a = W.linear(blk("attn_output"), att);

            // The three forms differ in what the feed-forward block reads: the shared attention
            // norm, its own norm of the layer input, or its own norm of the input plus attention.
            // In the first two it does not see this layer's attention result.
            if (parallel) {
                out[t] = sum(sum(a, ffn(W, il, ffn_in[t])), x[t]);
            } else if (m.par_res) {
                out[t] = sum(sum(ffn(W, il, W.ln(x[t], blk("ffn_norm"))), x[t]), a);
            } else {
                const vec h = sum(a, x[t]);
                out[t] = sum(ffn(W, il, W.ln(h, blk("ffn_norm"))), h);
            }
            // A list shorter than the layer count leaves the remaining layers unchanged.
            if ((size_t) il < opt.layer_add.size()) {
                out[t] = sum(out[t], opt.layer_add[il]);
            }
        }
        x = out;
    }

    std::vector<vec> logits(n);
    for (int64_t t = 0; t < n; ++t) {
        const vec h = W.ln(x[t], "output_norm");
        // Without an output matrix the token embedding is reused: its rows of n_embd values, one
        // per token, give n_vocab outputs. An output.bias is added if the file has one.
        logits[t] = W.linear(W.has("output.weight") ? "output" : "token_embd", h);
    }
    return logits;
}

model load_model(const std::string & path) {
    const orvik_ref_common::model_file f(path);
    const auto number = [&](const std::string & key, double fallback, bool required) {
        return f.number(key, fallback, required);
    };

    model m;
    m.arch = f.arch();
    const std::string a = m.arch + ".";

    m.n_embd     = (int64_t) number(a + "embedding_length", 0, true);
    m.n_layer    = (int64_t) number(a + "block_count", 0, true);
    m.n_ff       = (int64_t) number(a + "feed_forward_length", 0, true);
    m.n_head     = (int64_t) number(a + "attention.head_count", 0, true);
    // A file without this key gets one key head per query head, which is plain multi-head
    // attention.
    m.n_head_kv  = (int64_t) number(a + "attention.head_count_kv", (double) m.n_head, false);
    m.n_head_dim = m.n_embd / m.n_head;
    m.n_rot      = (int64_t) number(a + "rope.dimension_count", (double) m.n_head_dim, false);
    // the file's values are single-precision, and so are the library's
    m.norm_eps   = (float) number(a + "attention.layer_norm_epsilon", 0, true);
    m.freq_base  = (float) number(a + "rope.freq_base", 10000.0, false);
    m.clamp_kqv  = (float) number(a + "attention.clamp_kqv", 0, false);
    // bloom has a fixed maximum here and its file is not asked for the key; elsewhere 0 leaves
    // ALiBi off.
    m.max_alibi  = m.arch == "bloom" ? 8.0 : (float) number(a + "attention.max_alibi_bias", 0, false);
    // The key is required, but the short-circuit means it is read for gptneox alone.
    m.par_res    = m.arch == "gptneox" && number(a + "use_parallel_residual", 0, true) != 0;

    m.tensors = f.tensors();
    // The vocabulary size is the row count of the embedding, not a key, so the id check in forward
    // matches the table it protects.
    m.n_vocab = m.tensors.at("token_embd.weight").ne.at(1);
    return m;
}

} // namespace orvik_ref_layernorm
