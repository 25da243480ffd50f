// The double-precision reference of the sequential, fused-projection, Gemma
// and parallel-residual decoders (see reference-sequential.h).
#include "orvik/graph/reference-sequential.h"

#include "orvik/graph/reference-common.h"
#include "orvik/graph/reference-forward.h"
#include "vexo.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace orvik_ref_sequential {

namespace {

using vec = std::vector<double>;
using orvik_ref_common::add_to;
using orvik_ref_common::alibi_slope;
using orvik_ref_common::gelu;
using orvik_ref_common::silu;
using orvik_ref_common::softmax;

// The match is an exact comparison with the stored architecture name, and every choice between the
// model families below rests on it or on a direct test of m.arch.
bool is(const model & m, std::initializer_list<const char *> archs) {
    for (const char * a : archs) {
        if (m.arch == a) {
            return true;
        }
    }
    return false;
}

using orvik_ref_common::blk;

// A null result means the file has no such tensor. Several branches rely on that to detect an
// optional part, such as the fused projection or the feed-forward norm.
const tensor * find(const model & m, const std::string & name) { return orvik_ref_common::find_tensor(m.tensors, name); }

// Callers take an empty result to mean that the tensor is absent, so optional biases, norms and
// rotary factors need no separate lookup.
vec get(const model & m, const std::string & name) { return orvik_ref_common::tensor_values(m.tensors, name); }

// W x for the stored [n_in, n_out] matrix.
vec apply(const model & m, const std::string & name, const vec & x) {
    const tensor * t = find(m, name);
    if (t == nullptr) {
        throw std::runtime_error("missing tensor " + name);
    }
    orvik_ref::matrix w;
    w.n_in  = t->ne[0];
    // A tensor with a single dimension counts as one output row, so the result then has one value.
    w.n_out = t->ne.size() > 1 ? t->ne[1] : 1;
    w.w     = t->v;
    return w.apply(x);
}

// The one value of a scale tensor, 1 when the file has none.
double scalar(const model & m, const std::string & name) {
    const tensor * t = find(m, name);
    return t ? t->v[0] : 1.0;
}

// The norm of the slices of n values of x (per head for the query-key norms).
vec norm(const vec & x, size_t n, bool layer_norm, double eps, const vec & w, const vec & b) {
    return orvik_ref_common::normalise(x, eps, layer_norm, w, b, n);
}

enum class rotation { none, adjacent, halves };

// Turns the n_rot / 2 pairs of one head in place. The angle of pair i is pos * base^(-2i / n_rot):
// with n_rot 4, base 10000 and pos 3, pair 0 turns by 3 and pair 1 by 0.03. Position 0 leaves
// every angle at zero.
void rotate_head(double * x, int64_t n_rot, rotation kind, int64_t pos, double base, const vec & factors) {
    if (kind == rotation::none) {
        return;
    }
    for (int64_t i = 0; i < n_rot / 2; ++i) {
        double theta = (double) pos * std::pow(base, -2.0 * (double) i / (double) n_rot);
        // The factors are indexed by pair without a check, so a non-empty list needs at least
        // n_rot / 2 entries. A factor above 1 slows the rotation of its pair.
        if (!factors.empty()) {
            theta /= factors[i];
        }
        orvik_ref_common::rotate_pair(x, n_rot, kind != rotation::adjacent, i, theta);
    }
}

// The feed-forward block of layer il on x.
vec ffn(const model & m, int64_t il, const vec & x) {
    // Weight first, then the bias where the file has one; an empty bias vector is skipped because
    // its size would not match y.
    auto lin = [&](const std::string & name, const vec & v) {
        vec y = apply(m, blk(il, name + ".weight"), v);
        if (!is(m, { "bitnet" })) {
            const vec b = get(m, blk(il, name + ".bias"));
            if (!b.empty()) {
                add_to(y, b);
            }
        }
        return y;
    };
    // These two have no gate: a single activation sits between up and down. For nemotron it is the
    // squared ReLU, so -2 becomes 0 and 3 becomes 9.
    if (is(m, { "starcoder2", "nemotron" })) {
        vec u = lin("ffn_up", x);
        for (double & v : u) {
            v = m.arch == "starcoder2" ? gelu(v) : std::max(v, 0.0) * std::max(v, 0.0);
        }
        return lin("ffn_down", u);
    }
    // The up projection holds gate and value in one output of twice the hidden size. With 8
    // outputs f is 4, and h[0] is silu(u[0]) * u[4]; swapping the halves would put the activation
    // on the wrong one.
    if (is(m, { "phi3", "chatglm" })) {
        const vec u = lin("ffn_up", x);
        const size_t f = u.size() / 2;
        vec h(f);
        for (size_t i = 0; i < f; ++i) {
            h[i] = silu(u[i]) * u[f + i];
        }
        return lin("ffn_down", h);
    }
    // The remaining architectures have separate gate and up matrices, and both must exist because
    // apply throws for a missing one. No bias is read on this path.
    vec g = apply(m, blk(il, "ffn_gate.weight"), x);
    vec u = apply(m, blk(il, "ffn_up.weight"), x);
    // The gate's scale has to go inside the activation, which is not linear, while the up scale
    // can simply multiply the product. Both are 1 for files without scale tensors.
    const double gs = scalar(m, blk(il, "ffn_gate.scale")), us = scalar(m, blk(il, "ffn_up.scale"));
    for (size_t i = 0; i < g.size(); ++i) {
        g[i] = (m.arch == "gemma" || m.arch == "gemma2" ? gelu(g[i] * gs) : silu(g[i] * gs)) * u[i] * us;
    }
    // An RMS norm over the whole hidden vector comes between the gated product and the down
    // projection, whose own scale is applied to its output.
    if (m.arch == "bitnet") {
        g = norm(g, g.size(), false, m.rms_eps, get(m, blk(il, "ffn_sub_norm.weight")), vec());
        vec y = apply(m, blk(il, "ffn_down.weight"), g);
        for (double & v : y) {
            v *= scalar(m, blk(il, "ffn_down.scale"));
        }
        return y;
    }
    return apply(m, blk(il, "ffn_down.weight"), g);
}

} // namespace

// Runs all tokens through one layer before the next, so every key and value a token attends to is
// at hand without a cache. Token ids index the embedding table unchecked and must lie in 0 to
// n_vocab - 1.
std::vector<std::vector<double>> forward(const model & m, const std::vector<int32_t> & tokens) {
    const int64_t n = (int64_t) tokens.size(), d = m.head_k;

    // This one flag picks both the kind of norm and the epsilon that goes with it; the two must
    // stay in step.
    const bool layer_norm = is(m, { "starcoder2", "nemotron", "stablelm", "command-r" });
    const double eps = layer_norm ? m.norm_eps : m.rms_eps;
    rotation kind = rotation::halves;
    if (m.arch == "refact") {
        kind = rotation::none;
    } else if (is(m, { "chatglm", "command-r", "plamo" })) {
        kind = rotation::adjacent;
    }
    const bool gemma    = is(m, { "gemma", "gemma2" });
    const bool parallel = is(m, { "command-r", "plamo" });
    // the builders that read no biases of the projections, or none of the output projection
    const bool qkv_bias = !is(m, { "refact", "plamo", "gemma", "gemma2" });
    const bool out_bias = is(m, { "starcoder2", "nemotron", "bitnet", "phi3", "command-r" });

    // phi3's rotary factors: the long ones for a context per sequence longer
    // than the one the model was trained with, else the short ones
    vec factors = get(m, "rope_freqs.weight");
    // Factors stored under rope_freqs take precedence. For phi3 the comparison is strict: with
    // n_ctx_orig 4096, a context of 4096 still takes the short factors and one of 8192 the long
    // ones.
    if (factors.empty() && m.arch == "phi3") {
        const int64_t n_ctx = m.n_ctx != 0 ? m.n_ctx : m.n_ctx_train;
        factors = get(m, n_ctx > m.n_ctx_orig ? "rope_factors_long.weight" : "rope_factors_short.weight");
    }

    auto nrm = [&](const vec & x, const std::string & name) {
        return norm(x, x.size(), layer_norm, eps, get(m, name + ".weight"), get(m, name + ".bias"));
    };

    std::vector<vec> x(n);
    const tensor & embd = *find(m, "token_embd.weight");
    for (int64_t t = 0; t < n; ++t) {
        x[t].assign(embd.v.begin() + tokens[t] * m.n_embd, embd.v.begin() + (tokens[t] + 1) * m.n_embd);
        if (gemma) {
            for (double & v : x[t]) {
                // The root is taken in single precision and then widened, so the factor carries
                // float rounding and is not the exact double root.
                v *= (double) std::sqrt((float) m.n_embd);
            }
        }
    }

    for (int64_t il = 0; il < m.n_layer; ++il) {
        // Head counts are read per layer because they may differ from one layer to the next, while
        // the head widths are shared by the model.
        const int64_t H = m.n_head[il], KV = m.n_head_kv[il];
        auto proj = [&](const std::string & name, const vec & h, bool bias) {
            vec y = apply(m, blk(il, name + ".weight"), h);
            const double s = scalar(m, blk(il, name + ".scale"));
            // The scale applies to the matrix product only, so it must come before the bias is
            // added.
            for (double & v : y) {
                v *= s;
            }
            const vec b = get(m, blk(il, name + ".bias"));
            // The bias flag can hold back a bias the file does contain, for the projections whose
            // graph does not read one.
            if (bias && !b.empty()) {
                add_to(y, b);
            }
            return y;
        };

        std::vector<vec> a_in(n), q(n), k(n), v(n);
        for (int64_t t = 0; t < n; ++t) {
            a_in[t] = nrm(x[t], blk(il, "attn_norm"));
            if (find(m, blk(il, "attn_qkv.weight")) != nullptr) {
                const vec qkv = proj("attn_qkv", a_in[t], true);
                // The fused output is laid out as all queries, then all keys, then all values.
                // With H 4, KV 2 and d 16 these are values 0-63, 64-95 and 96-127. The values are
                // cut at width d as well, so this layout needs head_v equal to head_k.
                q[t].assign(qkv.begin(), qkv.begin() + H * d);
                k[t].assign(qkv.begin() + H * d, qkv.begin() + (H + KV) * d);
                v[t].assign(qkv.begin() + (H + KV) * d, qkv.begin() + (H + 2 * KV) * d);
            } else {
                q[t] = proj("attn_q", a_in[t], qkv_bias);
                k[t] = proj("attn_k", a_in[t], qkv_bias);
                v[t] = proj("attn_v", a_in[t], qkv_bias);
            }
            // The optional query and key norms work on each head's d values separately and come
            // before the rotation. Only openelm uses the RMS form here, whatever norm the layers
            // themselves use.
            const vec qn = get(m, blk(il, "attn_q_norm.weight")), kn = get(m, blk(il, "attn_k_norm.weight"));
            const bool qk_ln = m.arch != "openelm";
            const double qk_eps = qk_ln ? m.norm_eps : m.rms_eps;
            if (!qn.empty()) {
                q[t] = norm(q[t], d, qk_ln, qk_eps, qn, vec());
            }
            if (!kn.empty()) {
                k[t] = norm(k[t], d, qk_ln, qk_eps, kn, vec());
            }
            for (int64_t h = 0; h < H; ++h) {
                rotate_head(q[t].data() + h * d, m.n_rot, kind, t, m.freq_base, factors);
            }
            // Keys have KV heads, not H, so they get a loop of their own. Queries and keys of a
            // token turn by the same position t.
            for (int64_t h = 0; h < KV; ++h) {
                rotate_head(k[t].data() + h * d, m.n_rot, kind, t, m.freq_base, factors);
            }
        }

        // In gemma2 layers 0, 2, 4 and so on are limited to the window, and the odd ones see the
        // full past.
        const bool windowed = m.arch == "phi3" || (m.arch == "gemma2" && il % 2 == 0);
        const double scale = m.q_scale != 0 ? m.q_scale : 1.0 / std::sqrt((double) d);

        std::vector<vec> out(n);
        for (int64_t t = 0; t < n; ++t) {
            vec att(H * m.head_v, 0.0);
            for (int64_t h = 0; h < H; ++h) {
                // Consecutive query heads share a key-value head: with H 8 and KV 2, heads 0-3 use
                // 0 and heads 4-7 use 1. H must be a multiple of KV, or hk could run past the last
                // one.
                const int64_t hk = h / (H / KV);
                // The window counts the token itself: with n_swa 4 and t 10, j0 is 7 and the keys
                // are 7 to 10.
                const int64_t j0 = windowed ? std::max<int64_t>(0, t - m.n_swa + 1) : 0;
                vec s(t + 1 - j0);
                for (int64_t j = j0; j <= t; ++j) {
                    double dot = 0;
                    for (int64_t i = 0; i < d; ++i) {
                        dot += q[t][h * d + i] * k[j][hk * d + i];
                    }
                    double e = dot * scale;
                    // The cap squashes smoothly and acts before the softmax: with a cap of 50, a
                    // score of 50 becomes about 38.1.
                    if (m.attn_cap > 0) {
                        e = m.attn_cap * std::tanh(e / m.attn_cap);
                    }
                    // The penalty grows with the distance to the key and is zero for the token
                    // itself. It is refact's only source of position, as its heads are not
                    // rotated.
                    if (m.max_alibi > 0) {
                        e -= alibi_slope(h, H, m.max_alibi) * (double) (t - j);
                    }
                    s[j - j0] = e;
                }
                // Scores exist only for visible keys, so no masking is needed; j = t is always
                // among them, so s is never empty.
                softmax(s);
                for (int64_t j = j0; j <= t; ++j) {
                    for (int64_t i = 0; i < m.head_v; ++i) {
                        att[h * m.head_v + i] += s[j - j0] * v[j][hk * m.head_v + i];
                    }
                }
            }
            if (m.arch == "bitnet") {
                att = norm(att, att.size(), false, m.rms_eps, get(m, blk(il, "attn_sub_norm.weight")), vec());
            }
            vec a = proj("attn_output", att, out_bias);
            if (m.arch == "gemma2") {
                a = nrm(a, blk(il, "post_attention_norm"));
            }

            vec h = x[t];
            add_to(h, a);
            vec f;
            // In the parallel form the feed-forward block reads the same normed input as the
            // attention, and both results are added to x[t]. Otherwise it reads the norm of h,
            // which already includes the attention output.
            if (parallel || (m.arch == "stablelm" && find(m, blk(il, "ffn_norm.weight")) == nullptr)) {
                f = ffn(m, il, a_in[t]);
            } else {
                f = ffn(m, il, nrm(h, blk(il, "ffn_norm")));
            }
            if (m.arch == "gemma2") {
                f = nrm(f, blk(il, "post_ffw_norm"));
            }
            add_to(h, f);
            out[t] = h;
        }
        x = out;
    }

    std::vector<vec> logits(n);
    // Files without an output matrix reuse the token embedding as the head; bitnet uses the
    // embedding even when an output matrix is present.
    const std::string head = find(m, "output.weight") != nullptr && m.arch != "bitnet" ? "output.weight" : "token_embd.weight";
    for (int64_t t = 0; t < n; ++t) {
        logits[t] = apply(m, head, nrm(x[t], "output_norm"));
        for (double & l : logits[t]) {
            // The cap comes before the logit scale, and a zero in either field switches that step
            // off.
            if (m.final_cap > 0) {
                l = m.final_cap * std::tanh(l / m.final_cap);
            }
            if (m.logit_scale != 0) {
                l *= m.logit_scale;
            }
        }
    }
    return logits;
}

model load_model(const std::string & path) {
    const orvik_ref_common::model_file f(path);
    // a number, or element il of an array of them
    const auto number = [&](const std::string & key, double fallback, int64_t il = 0) {
        return f.number(key, fallback, false, il);
    };

    model m;
    m.arch = f.arch();
    const std::string a = m.arch + ".";

    m.n_embd  = (int64_t) number(a + "embedding_length", 0);
    m.n_layer = (int64_t) number(a + "block_count", 0);
    for (int64_t il = 0; il < m.n_layer; ++il) {
        m.n_head.push_back((int64_t) number(a + "attention.head_count", 0, il));
        // Without a key-value count the layer falls back to its own query head count, which means
        // no sharing of heads.
        m.n_head_kv.push_back((int64_t) number(a + "attention.head_count_kv", (double) m.n_head.back(), il));
    }
    // The fallback is computed even when the key is present, so layer 0 must exist and have a
    // non-zero head count.
    m.head_k = (int64_t) number(a + "attention.key_length", (double) (m.n_embd / m.n_head[0]));
    m.head_v = (int64_t) number(a + "attention.value_length", (double) (m.n_embd / m.n_head[0]));
    m.n_rot  = (int64_t) number(a + "rope.dimension_count", (double) m.head_k);
    m.n_ctx_train = (int64_t) number(a + "context_length", 0);
    m.n_ctx_orig  = (int64_t) number(a + "rope.scaling.original_context_length", (double) m.n_ctx_train);

    // single-precision values in the file and in the library
    m.norm_eps  = (float) number(a + "attention.layer_norm_epsilon", 0);
    m.rms_eps   = (float) number(a + "attention.layer_norm_rms_epsilon", 0);
    m.freq_base = (float) number(a + "rope.freq_base", 10000.0);
    if (m.arch == "refact") {
        m.max_alibi = 8.0;
    }
    if (m.arch == "phi3" || m.arch == "gemma2") {
        m.n_swa = (int64_t) number(a + "attention.sliding_window", 4096);
    }
    if (m.arch == "gemma2") {
        m.attn_cap  = (float) number(a + "attn_logit_softcapping", 50.0);
        m.final_cap = (float) number(a + "final_logit_softcapping", 30.0);
        // 46 layers: the width per head, not the head size
        if (m.n_layer == 46) {
            // With n_embd 64 and 4 heads the scale is 1 / sqrt(16) = 0.25, even if key_length
            // gives the heads another width. Other layer counts leave q_scale at 0, and forward
            // then uses head_k.
            m.q_scale = 1.0 / std::sqrt((double) (m.n_embd / m.n_head[0]));
        }
    }
    if (m.arch == "command-r") {
        m.logit_scale = (float) number(a + "logit_scale", 0);
    }

    m.tensors = f.tensors();
    // The vocabulary size is the embedding's outer dimension. Both at() calls throw if the tensor
    // or that dimension is absent, so forward can dereference the embedding without a check.
    m.n_vocab = m.tensors.at("token_embd.weight").ne.at(1);
    return m;
}

} // namespace orvik_ref_sequential
