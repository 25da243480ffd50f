// The double-precision reference of the mixture-of-experts decoders (see reference-moe.h).
#include "orvik/graph/reference-moe.h"

#include "orvik/graph/reference-common.h"
#include "orvik/graph/reference-forward.h"
#include "vexo.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <stdexcept>

namespace orvik_ref_moe {

namespace {

using vec    = std::vector<double>;
using tensor = orvik_ref_prenorm::tensor;
using orvik_ref_common::add_to;
using orvik_ref_common::attend;
using orvik_ref_common::gelu;
using orvik_ref_common::silu;
using orvik_ref_common::softmax;
using orvik_ref_common::to_half;

// ---- the arithmetic -----------------------------------------------------------------

// (x - mean) / sqrt(var + eps) with mean_sub, else x / sqrt(mean(x^2) + eps); then times w
vec normalise(const vec & x, const vec & w, double eps, bool mean_sub) {
    return orvik_ref_common::normalise(x, eps, mean_sub, w);
}

void scale(vec & x, double s) {
    for (double & v : x) {
        v *= s;
    }
}

// Rotates the n values at x: pairs (2i, 2i+1), or (i, i + n/2) for `halves`,
// pair i by pos * base^(-2i / n) * freq_scale / factor_i, and scales the
// result by mscale.
void rotate(double * x, int64_t n, bool halves, int64_t pos, double base, double freq_scale, const vec & factors,
            double mscale) {
    // With n = 4, base 10000, pos = 3 and freq_scale 1, pair 1 turns by 3 * 0.01 = 0.03 radians; a
    // factor of 2 for that pair halves it to 0.015. When factors are given there must be n / 2 of
    // them.
    for (int64_t i = 0; i < n / 2; ++i) {
        double theta = (double) pos * std::pow(base, -2.0 * (double) i / (double) n) * freq_scale;
        if (!factors.empty()) {
            theta /= factors[i];
        }
        orvik_ref_common::rotate_pair(x, n, halves, i, theta, mscale);
    }
}

// ---- the weights by name --------------------------------------------------------------

struct weights {
    // A reference, not a copy: the model has to outlive this object.
    const model & m;

    const tensor * find(const std::string & name) const {
        const auto it = m.base.tensors.find(name);
        return it == m.base.tensors.end() ? nullptr : &it->second;
    }
    // For tensors the architecture cannot do without. Optional ones go through find, has or get,
    // which report absence instead of throwing.
    const tensor & at(const std::string & name) const {
        const tensor * t = find(name);
        if (t == nullptr) {
            throw std::runtime_error("missing tensor " + name);
        }
        return *t;
    }
    vec get(const std::string & name) const {
        const tensor * t = find(name);
        return t ? t->v : vec();
    }
    bool has(const std::string & name) const { return find(name) != nullptr; }

    // slice e of a stack of matrices (the whole tensor for e = 0 of a 2-D one)
    orvik_ref::matrix mat(const std::string & name, int64_t e = 0) const {
        const tensor & t = at(name);
        orvik_ref::matrix w;
        w.n_in  = t.ne[0];
        w.n_out = t.ne.size() > 1 ? t.ne[1] : 1;
        // Matrices of a stack lie one after another. For sizes [8, 4, 6] each holds 32 values, so
        // slice 2 is values 64 to 95. e must be below the number of stacked matrices.
        w.w.assign(t.v.begin() + e * w.n_in * w.n_out, t.v.begin() + (e + 1) * w.n_in * w.n_out);
        return w;
    }
    vec linear(const std::string & name, const vec & x) const {
        vec y = mat(name + ".weight").apply(x);
        add_to(y, get(name + ".bias"));
        return y;
    }

    static std::string blk(int64_t il, const std::string & what) { return "blk." + std::to_string(il) + "." + what; }

    // down(act(gate x) * up x) from the matrices named <prefix>gate<suffix> and so on, slice e
    vec gated(const std::string & prefix, const std::string & suffix, const vec & x, bool use_gelu, int64_t e = 0) const {
        // The prefix "blk.0.ffn_" with the suffix "_exps.weight" gives
        // "blk.0.ffn_gate_exps.weight", so one routine serves the dense, shared and expert
        // matrices. The dense and shared ones have no stack and use slice 0.
        vec g = mat(prefix + "gate" + suffix, e).apply(x);
        const vec u = mat(prefix + "up" + suffix, e).apply(x);
        for (size_t i = 0; i < g.size(); ++i) {
            g[i] = (use_gelu ? gelu(g[i]) : silu(g[i])) * u[i];
        }
        return mat(prefix + "down" + suffix, e).apply(g);
    }

    // The routed experts of layer il: a soft-max over every expert's logit,
    // the n_expert_used most probable ones, their outputs weighted by their
    // probabilities (divided by the chosen ones' sum with renorm, times
    // w_scale where it is not 0) and summed.
    vec experts(int64_t il, const vec & x, bool use_gelu, bool renorm, double w_scale) const {
        vec p = mat(blk(il, "ffn_gate_inp.weight")).apply(x);
        // The soft-max runs over all experts before the choice, so the chosen probabilities
        // generally sum to less than 1 unless renorm divides that out.
        softmax(p);
        std::vector<int64_t> order(p.size());
        std::iota(order.begin(), order.end(), 0);
        // Being stable, the sort puts the lower expert index first when probabilities are equal,
        // which makes the choice repeatable.
        std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return p[a] > p[b]; });
        // n_expert_used must not exceed the number of experts, since a longer list would be filled
        // up with index 0. With none used, the result is a zero vector.
        order.resize(m.n_expert_used);

        double chosen = 0;
        for (int64_t e : order) {
            chosen += p[e];
        }
        vec out(x.size(), 0.0);
        for (int64_t e : order) {
            // For probabilities 0.5, 0.3 and 0.2 with two experts used, renorm gives weights 0.625
            // and 0.375; without it they stay 0.5 and 0.3.
            double w = renorm ? p[e] / chosen : p[e];
            if (w_scale != 0) {
                w *= w_scale;
            }
            vec y = gated(blk(il, "ffn_"), "_exps.weight", x, use_gelu, e);
            scale(y, w);
            add_to(out, y);
        }
        return out;
    }

    vec dense(int64_t il, const vec & x) const { return gated(blk(il, "ffn_"), ".weight", x, false); }
    vec shared(int64_t il, const vec & x) const { return gated(blk(il, "ffn_"), "_shexp.weight", x, false); }

    vec embedding(int32_t id) const {
        const tensor & t = at("token_embd.weight");
        // id is used directly as a row offset; forward has already checked it against the
        // vocabulary.
        return vec(t.v.begin() + id * m.base.n_embd, t.v.begin() + (id + 1) * m.base.n_embd);
    }
    vec logits(const vec & h) const {
        // A file without its own output matrix shares the embedding, whose n_vocab rows serve as
        // output rows.
        return has("output.weight") ? mat("output.weight").apply(h) : mat("token_embd.weight").apply(h);
    }
};

// Grok's factors in single precision.
const double GROK_EMBD  = (float) 78.38367176906169;
const double GROK_LOGIT = (float) 0.5773502691896257;

std::vector<vec> forward_moe(const model & m, const std::vector<int32_t> & tokens) {
    const weights W{ m };
    const orvik_ref_prenorm::model & b = m.base;
    const std::string & arch = b.arch;
    const int64_t n = (int64_t) tokens.size(), d = b.head_k;

    const bool grok = arch == "grok", dbrx = arch == "dbrx", arctic = arch == "arctic";
    // These architectures pair value i with value i + d/2; the others pair neighbours. The layout
    // must match the stored weights, or the rotation mixes the wrong values.
    const bool halves = grok || dbrx || arch == "qwen2moe" || arch == "olmoe";
    // An empty vector makes rotate skip the division, so a deepseek file without the tensor gets
    // the plain frequencies.
    const vec  factors = arch == "deepseek" ? W.get("rope_freqs.weight") : vec();
    // grok leaves the scores undivided here and passes its own nonzero limit to attend further
    // down.
    const double kq_scale = grok ? 1.0 : 1.0 / std::sqrt((double) d);

    // dbrx's norms subtract the mean; the others are RMS norms
    auto norm = [&](const vec & x, const std::string & w) {
        return dbrx ? normalise(x, W.get(w), b.norm_eps, true) : normalise(x, W.get(w), b.rms_eps, false);
    };
    // Kept apart from norm because some tensors, such as the query and key norms, take the RMS
    // form whatever the architecture.
    auto rms = [&](const vec & x, const std::string & w) { return normalise(x, W.get(w), b.rms_eps, false); };

    std::vector<vec> x(n);
    for (int64_t t = 0; t < n; ++t) {
        x[t] = W.embedding(tokens[t]);
        if (grok) {
            scale(x[t], GROK_EMBD);
        }
    }

    for (int64_t il = 0; il < b.n_layer; ++il) {
        const auto blk = [&](const char * what) { return weights::blk(il, what); };
        std::vector<vec> q(n), k(n), v(n);
        // First pass over the tokens: all queries, keys and values are finished before the second
        // pass starts to change x.
        for (int64_t t = 0; t < n; ++t) {
            const vec h = norm(x[t], blk("attn_norm.weight"));
            if (dbrx) {
                vec qkv = W.mat(blk("attn_qkv.weight")).apply(h);
                // The clamp has no test for 0, so dbrx needs a positive clamp_kqv; a limit of 0
                // would turn every value into 0.
                for (double & e : qkv) {
                    e = std::min(std::max(e, -b.clamp_kqv), b.clamp_kqv);
                }
                const int64_t gqa = b.n_head_kv * d;
                q[t].assign(qkv.begin(), qkv.begin() + b.n_embd);
                k[t].assign(qkv.begin() + b.n_embd, qkv.begin() + b.n_embd + gqa);
                // The values take whatever follows the queries and keys, so the projection must
                // have n_embd + 2 * gqa outputs.
                v[t].assign(qkv.begin() + b.n_embd + gqa, qkv.end());
            } else {
                q[t] = W.linear(blk("attn_q"), h);
                k[t] = W.linear(blk("attn_k"), h);
                v[t] = W.linear(blk("attn_v"), h);
            }
            // The norm covers the token's whole query or key vector, before it is treated as
            // separate heads and before the rotation.
            if (W.has(blk("attn_q_norm.weight"))) {
                q[t] = rms(q[t], blk("attn_q_norm.weight"));
                k[t] = rms(k[t], blk("attn_k_norm.weight"));
            }
            for (int64_t hh = 0; hh < b.n_head; ++hh) {
                rotate(q[t].data() + hh * d, d, halves, t, b.freq_base, b.freq_scale, factors, 1.0);
            }
            // Grouped keys have fewer heads than queries, hence the separate loop. Both use the
            // token's own position t, as the sequence starts at 0.
            for (int64_t hh = 0; hh < b.n_head_kv; ++hh) {
                rotate(k[t].data() + hh * d, d, halves, t, b.freq_base, b.freq_scale, factors, 1.0);
            }
        }
        // x[t] can be overwritten in place here, because attention reads only q, k and v, which
        // were computed from the old x.
        for (int64_t t = 0; t < n; ++t) {
            vec a = W.linear(blk("attn_output"),
                             attend(q, k, v, t, b.n_head, b.n_head_kv, d, d, kq_scale, grok ? 30.0 : 0.0));
            // The attention result is normalised before the residual is added, so the residual
            // itself stays untouched.
            if (grok && W.has(blk("attn_output_norm.weight"))) {
                a = rms(a, blk("attn_output_norm.weight"));
            }
            vec h = a;
            add_to(h, x[t]);

            vec f;
            if (arctic) {
                // dense on the residual, experts on the layer input, both added
                vec f1 = W.dense(il, rms(h, blk("ffn_norm.weight")));
                add_to(f1, h);
                // The experts read x[t], which still holds the layer input because it is replaced
                // only two lines later. The result is h + dense(norm(h)) + experts(norm(x)).
                f = W.experts(il, rms(x[t], blk("ffn_norm_exps.weight")), false, true, 0);
                add_to(f, f1);
                x[t] = f;
                continue;
            }
            // dbrx keeps its norm before the feed-forward block under attn_output_norm, the name
            // grok uses for a norm on the attention result. The same name thus has a different
            // place in each of them.
            const vec nrm = dbrx ? norm(h, blk("attn_output_norm.weight")) : norm(h, blk("ffn_norm.weight"));
            // The first n_layer_dense_lead layers use an ordinary feed-forward block. The count is
            // 0 when the file lacks the key, and then each layer is routed.
            if (il < m.n_layer_dense_lead) {
                f = W.dense(il, nrm);
            } else {
                f = W.experts(il, nrm, grok, grok || dbrx, 0);
                if (arch == "deepseek") {
                    add_to(f, W.shared(il, nrm));
                } else if (arch == "qwen2moe") {
                    // This matrix has a single output, a logit for how much of the shared expert
                    // to add. The sigmoid below turns it into a factor between 0 and 1: a logit of
                    // 0 adds half of the shared output.
                    const double logit = W.mat(blk("ffn_gate_inp_shexp.weight")).apply(nrm)[0];
                    vec s = W.shared(il, nrm);
                    scale(s, 1.0 / (1.0 + std::exp(-logit)));
                    add_to(f, s);
                }
            }
            // As with attention, grok's feed-forward result is normalised before h is added.
            if (grok && W.has(blk("layer_output_norm.weight"))) {
                f = rms(f, blk("layer_output_norm.weight"));
            }
            add_to(f, h);
            x[t] = f;
        }
    }

    std::vector<vec> out(n);
    for (int64_t t = 0; t < n; ++t) {
        out[t] = W.logits(norm(x[t], "output_norm.weight"));
        // The factor is applied to finished logits, so it changes their spread but not their
        // order.
        if (grok) {
            scale(out[t], GROK_LOGIT);
        }
    }
    return out;
}

// deepseek2: latent keys and values (and queries unless the model has 27
// layers), a rotary part shared by every key head of a token, scales from
// the rotary scaling; deepseek's feed-forward with scaled expert weights.
std::vector<vec> forward_deepseek2(const model & m, const std::vector<int32_t> & tokens) {
    const weights W{ m };
    const orvik_ref_prenorm::model & b = m.base;
    const int64_t n = (int64_t) tokens.size();
    // A key head of dk values is nope unrotated values followed by rot rotated ones, so n_rot must
    // not exceed head_k. rank is the width of the latent from which keys and values are expanded.
    const int64_t dk = b.head_k, dv = b.head_v, rot = b.n_rot, nope = b.head_k - b.n_rot, rank = b.n_lora_kv;
    const bool    lite = b.n_layer == 27;

    // Without scaling freq_scale is 1, ln_s is 0 and both scales below become 1, leaving the usual
    // 1 / sqrt(dk). For a scaling of 40, ln_s is about 3.689 and rope_mscale about 0.731.
    const double ln_s        = std::log(1.0 / b.freq_scale);
    const double mscale      = 1.0 + m.rope_yarn_log_mul * ln_s;
    const double kq_scale    = mscale * mscale / std::sqrt((double) dk);
    const double rope_mscale = 1.0 / (1.0 + 0.1 * ln_s);

    auto rms = [&](const vec & x, const std::string & w) { return normalise(x, W.get(w), b.rms_eps, false); };

    std::vector<vec> x(n);
    for (int64_t t = 0; t < n; ++t) {
        x[t] = W.embedding(tokens[t]);
    }

    for (int64_t il = 0; il < b.n_layer; ++il) {
        const auto blk = [&](const char * what) { return weights::blk(il, what); };
        std::vector<vec> q(n), k(n), v(n);
        for (int64_t t = 0; t < n; ++t) {
            const vec h = rms(x[t], blk("attn_norm.weight"));
            // The larger form compresses the input to a latent, normalises that and expands it to
            // all query heads; the lite form uses one matrix.
            q[t] = lite ? W.mat(blk("attn_q.weight")).apply(h)
                        : W.mat(blk("attn_q_b.weight"))
                              .apply(rms(W.mat(blk("attn_q_a.weight")).apply(h), blk("attn_q_a_norm.weight")));

            // One projection gives both parts: the first rank values are the latent, the next rot
            // values the rotary key. Only the latent is normalised and expanded.
            const vec kv_pe = W.mat(blk("attn_kv_a_mqa.weight")).apply(h);
            vec       k_pe(kv_pe.begin() + rank, kv_pe.begin() + rank + rot);
            const vec kv = W.mat(blk("attn_kv_b.weight"))
                               .apply(rms(vec(kv_pe.begin(), kv_pe.begin() + rank), blk("attn_kv_a_norm.weight")));

            // Rotated once, before the copies: each head receives the finished part, and rotating
            // inside the loop would turn it again for every head.
            rotate(k_pe.data(), rot, false, t, b.freq_base, b.freq_scale, vec(), rope_mscale);
            k[t].assign(b.n_head * dk, 0.0);
            v[t].assign(b.n_head * dv, 0.0);
            for (int64_t hh = 0; hh < b.n_head; ++hh) {
                // The expanded vector is grouped by head, each with nope key values and then dv
                // values. With nope = 4, rot = 2 and dv = 6, head 1 starts at 10 here, while its
                // key starts at 6 in k because dk also counts the rotary part.
                const double * src = kv.data() + hh * (nope + dv);
                std::copy(src, src + nope, k[t].begin() + hh * dk);
                std::copy(k_pe.begin(), k_pe.end(), k[t].begin() + hh * dk + nope);
                std::copy(src + nope, src + nope + dv, v[t].begin() + hh * dv);
                // Queries have a rotary part of their own in each head, so they are rotated per
                // head, past the first nope values.
                rotate(q[t].data() + hh * dk + nope, rot, false, t, b.freq_base, b.freq_scale, vec(), rope_mscale);
            }
        }
        for (int64_t t = 0; t < n; ++t) {
            // n_head is passed for the key heads too, since each query head was given its own key
            // and value above.
            vec h = W.mat(blk("attn_output.weight")).apply(attend(q, k, v, t, b.n_head, b.n_head, dk, dv, kq_scale, 0));
            add_to(h, x[t]);
            const vec nrm = rms(h, blk("ffn_norm.weight"));
            vec f;
            if (il < m.n_layer_dense_lead) {
                f = W.dense(il, nrm);
            } else {
                // The expert weights are not renormalised; they are multiplied by the model's
                // scale, where 0 means none. The shared expert is added unscaled.
                f = W.experts(il, nrm, false, false, m.expert_weights_scale);
                add_to(f, W.shared(il, nrm));
            }
            add_to(f, h);
            x[t] = f;
        }
    }

    std::vector<vec> out(n);
    for (int64_t t = 0; t < n; ++t) {
        out[t] = W.logits(rms(x[t], "output_norm.weight"));
    }
    return out;
}

} // namespace

model load_model(const std::string & path) {
    model m;
    m.base = orvik_ref_prenorm::load_model(path);

    // the keys alone: the weights came with the base
    const orvik_ref_common::model_file f(path, false);
    // Absent keys read as 0, which the forward passes take as no leading dense layers, no expert
    // weight scale and no logarithmic term in mscale.
    const auto number = [&](const std::string & key) { return f.number(m.base.arch + "." + key, 0); };
    m.n_expert             = (int64_t) number("expert_count");
    m.n_expert_used        = (int64_t) number("expert_used_count");
    m.n_layer_dense_lead   = (int64_t) number("leading_dense_block_count");
    m.expert_weights_scale = number("expert_weights_scale");
    m.rope_yarn_log_mul    = number("rope.scaling.yarn_log_multiplier");
    return m;
}

std::vector<std::vector<double>> forward(const model & m, const std::vector<int32_t> & tokens) {
    // Done here once for both passes, which index the embedding table without a check of their
    // own.
    for (int32_t id : tokens) {
        if (id < 0 || id >= m.base.n_vocab) {
            throw std::runtime_error("token id outside the vocabulary");
        }
    }
    // Every architecture other than deepseek2 takes the general pass, including names it has no
    // branch for; those get RMS norms, adjacent-pair rotation and plain routed experts.
    return m.base.arch == "deepseek2" ? forward_deepseek2(m, tokens) : forward_moe(m, tokens);
}

} // namespace orvik_ref_moe
