// The double-precision reference of the pre-norm decoder families (see reference-prenorm.h).
#include "orvik/graph/reference-prenorm.h"

#include "orvik/graph/reference-common.h"
#include "orvik/graph/reference-forward.h"
#include "vexo.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace orvik_ref_prenorm {

namespace {

using vec = std::vector<double>;
using orvik_ref_common::add_to;
using orvik_ref_common::silu;

// ---- the arithmetic -----------------------------------------------------------------

vec rms_norm(const vec & x, double eps) { return orvik_ref_common::normalise(x, eps, false); }

vec layer_norm(const vec & x, double eps) { return orvik_ref_common::normalise(x, eps, true); }

// x times w and plus b element by element, each where given; w and b may
// repeat over x (a per-head weight of a head-sized slice starting at `at`).
void affine(vec & x, const vec & w, const vec & b, size_t at = 0, size_t n = SIZE_MAX) {
    // The default n is cut to what is left of x after `at`, so a call without a length covers the
    // rest of the vector. `at` must not exceed x.size(), because the subtraction is unsigned and
    // would wrap.
    n = std::min(n, x.size() - at);
    for (size_t i = 0; i < n; ++i) {
        if (!w.empty()) {
            // The index wraps on the position in the whole vector, not in the slice, so a repeated
            // weight stays aligned with the heads. With 4 weights, x[5] takes w[1], whether the
            // call starts at 0 or at 4.
            x[at + i] *= w[(at + i) % w.size()];
        }
        if (!b.empty()) {
            x[at + i] += b[(at + i) % b.size()];
        }
    }
}

// `halves` and `sections` pair the values in the same way, (i, i + n_rot/2), and differ only in
// the coordinate each pair is turned by. `none` leaves the values as they are.
enum class rotation { none, adjacent, halves, sections };

// Rotates the first n_rot values of the head at x[0..]: pairs (2i, 2i+1) or
// (i, i + n_rot/2), pair i by pos_i * base^(-2i / n_rot) * freq_scale / factor_i,
// where pos_i is the token's position, or for the sectioned rotation the
// coordinate of pair i's section (a text token: its position in the first
// three sections, 0 in the fourth; sections repeat along the pairs).
void rotate_head(double * x, int64_t n_rot, rotation kind, int64_t pos, const model & m, const vec & factors) {
    if (kind == rotation::none) {
        return;
    }
    const auto & s = m.sections;
    const int64_t sect_sum = (int64_t) s[0] + s[1] + s[2] + s[3];
    for (int64_t i = 0; i < n_rot / 2; ++i) {
        double coord = (double) pos;
        // The kind is tested first because sections is all zero for models without them, and the
        // modulo would then divide by zero. With sections {2, 1, 1, 2} the sum is 6, so pairs 4
        // and 5 get coordinate 0 and pair 6 starts again in the first section with the token's
        // position.
        if (kind == rotation::sections && i % sect_sum >= s[0] + s[1] + s[2]) {
            coord = 0.0;
        }
        // With n_rot = 4, base 10000, scale 1 and position 3, pair 0 turns by 3 and pair 1 by 3 *
        // 10000^(-1/2) = 0.03.
        double theta = coord * std::pow(m.freq_base, -2.0 * (double) i / (double) n_rot) * m.freq_scale;
        // A non-empty vector needs at least n_rot / 2 entries, one for each pair. A factor above 1
        // slows its pair's rotation.
        if (!factors.empty()) {
            theta /= factors[i];
        }
        orvik_ref_common::rotate_pair(x, n_rot, kind != rotation::adjacent, i, theta);
    }
}

// Causal attention of token t's query heads over the keys and values of tokens
// 0 .. t with the model's head counts and ALiBi.
vec attend(const model & m, const std::vector<vec> & q, const std::vector<vec> & k, const std::vector<vec> & v,
           int64_t t, int64_t dk, int64_t dv, double scale) {
    return orvik_ref_common::attend(q, k, v, t, m.n_head, m.n_head_kv, dk, dv, scale, 0, m.max_alibi);
}

// ---- the model's weights by name ------------------------------------------------------

struct weights {
    // Held by reference, so the model must outlive this object. Each forward function builds one
    // on its stack for the length of the call.
    const model & m;

    const tensor * find(const std::string & name) const {
        const auto it = m.tensors.find(name);
        return it == m.tensors.end() ? nullptr : &it->second;
    }
    // a vector, empty when the file has none
    vec get(const std::string & name) const {
        const tensor * t = find(name);
        // An empty result works as "no scaling" or "no shift" in affine, so norms without stored
        // weights need no separate path.
        return t ? t->v : vec();
    }
    orvik_ref::matrix mat(const std::string & name) const {
        const tensor * t = find(name);
        if (t == nullptr) {
            // A matrix is required where a vector from get is optional, so a wrong tensor name
            // stops the run here instead of changing the logits unnoticed.
            throw std::runtime_error("missing tensor " + name);
        }
        orvik_ref::matrix w;
        w.n_in  = t->ne[0];
        // The innermost size is the input width. A one-dimensional tensor is taken as a matrix
        // with a single output row.
        w.n_out = t->ne.size() > 1 ? t->ne[1] : 1;
        w.w     = t->v;
        return w;
    }
    bool has(const std::string & name) const { return find(name) != nullptr; }

    // y = W x + b, the bias where the file has one
    vec linear(const std::string & name, const vec & x) const {
        vec y = mat(name + ".weight").apply(x);
        add_to(y, get(name + ".bias"));
        return y;
    }

    static std::string blk(int64_t il, const char * what) { return "blk." + std::to_string(il) + "." + what; }

    // down(silu(gate x) * up x)
    vec ffn(int64_t il, const vec & x) const {
        vec g = mat(blk(il, "ffn_gate.weight")).apply(x);
        const vec u = mat(blk(il, "ffn_up.weight")).apply(x);
        for (size_t i = 0; i < g.size(); ++i) {
            // The gate's buffer is reused for the product, so gate and up must have the same
            // number of outputs. No biases are looked up here, unlike in linear.
            g[i] = silu(g[i]) * u[i];
        }
        return mat(blk(il, "ffn_down.weight")).apply(g);
    }

    // RMS norm times the named weight
    vec rms(const vec & x, const std::string & w) const {
        vec y = rms_norm(x, m.rms_eps);
        // If the file has no such weight, affine skips the empty vector and the plain RMS norm is
        // returned without an error.
        affine(y, get(w), vec());
        return y;
    }

    vec logits(const vec & h) const {
        // Without its own output matrix the model shares the embedding table. Its stored sizes are
        // [n_embd, n_vocab], so applying it as a matrix maps a hidden state to one score for each
        // token.
        return has("output.weight") ? mat("output.weight").apply(h) : mat("token_embd.weight").apply(h);
    }

    vec embedding(int32_t id) const {
        const tensor * t = find("token_embd.weight");
        // The row is cut out without a range check; forward has rejected ids outside the
        // vocabulary before this runs. With n_embd = 4, id 2 covers values 8 to 11. The table
        // itself exists for a loaded model, since load_model takes n_vocab from it.
        return vec(t->v.begin() + id * m.n_embd, t->v.begin() + (id + 1) * m.n_embd);
    }
};

// ---- the families ---------------------------------------------------------------------

// qwen2 and the members that share its layer.
std::vector<vec> forward_prenorm(const model & m, const std::vector<int32_t> & tokens) {
    // The key head size d serves as the value head size too, so this path holds for models where
    // head_v equals head_k.
    const weights W{ m };
    const int64_t n = (int64_t) tokens.size(), d = m.head_k;

    const bool layer_norms = m.arch == "orion" || m.arch == "olmo";
    // Adjacent pairs are the default for members not named below. ALiBi turns rotation off because
    // position then enters through the attention scores in attend.
    rotation   kind        = rotation::adjacent;
    if (m.arch == "qwen" || m.arch == "qwen2" || m.arch == "exaone") {
        kind = rotation::halves;
    } else if (m.arch == "qwen2vl") {
        kind = rotation::sections;
    } else if (m.max_alibi > 0) {
        kind = rotation::none;
    }
    const vec factors = W.get("rope_freqs.weight");

    // norm(x) * w + b with the member's kind of norm
    auto norm = [&](const vec & x, const std::string & name) {
        // Each kind of norm has its own epsilon from the file. A member without stored norm
        // weights or biases gets the bare norm, because affine skips empty vectors.
        vec y = layer_norms ? layer_norm(x, m.norm_eps) : rms_norm(x, m.rms_eps);
        affine(y, W.get(name + ".weight"), W.get(name + ".bias"));
        return y;
    };
    auto clamp = [&](vec & x) {
        // Zero means no clamping. With a limit of 8, 9.5 becomes 8 and -12 becomes -8. It is
        // applied to the projections before rotation, so a rotated value may exceed the limit
        // again.
        if (m.clamp_kqv > 0) {
            for (double & v : x) {
                v = std::min(std::max(v, -m.clamp_kqv), m.clamp_kqv);
            }
        }
    };

    std::vector<vec> x(n);
    for (int64_t t = 0; t < n; ++t) {
        x[t] = W.embedding(tokens[t]);
    }

    for (int64_t il = 0; il < m.n_layer; ++il) {
        // Keys and values are kept for the whole sequence because token t attends over those of
        // tokens 0 to t. Each x[t] is read here before the second loop replaces it with this
        // layer's output.
        std::vector<vec> q(n), k(n), v(n);
        for (int64_t t = 0; t < n; ++t) {
            const vec h = norm(x[t], weights::blk(il, "attn_norm"));
            if (W.has(weights::blk(il, "attn_qkv.weight"))) {
                // The fused projection holds the whole query, then the key, then the value, each
                // n_embd wide: with n_embd = 4 they are values 0-3, 4-7 and 8-11. This layout
                // needs as many key heads as query heads.
                const vec qkv = W.linear(weights::blk(il, "attn_qkv"), h);
                q[t].assign(qkv.begin(), qkv.begin() + m.n_embd);
                k[t].assign(qkv.begin() + m.n_embd, qkv.begin() + 2 * m.n_embd);
                v[t].assign(qkv.begin() + 2 * m.n_embd, qkv.end());
            } else {
                q[t] = W.linear(weights::blk(il, "attn_q"), h);
                k[t] = W.linear(weights::blk(il, "attn_k"), h);
                v[t] = W.linear(weights::blk(il, "attn_v"), h);
            }
            clamp(q[t]);
            clamp(k[t]);
            clamp(v[t]);
            for (int64_t hh = 0; hh < m.n_head; ++hh) {
                rotate_head(q[t].data() + hh * d, m.n_rot, kind, t, m, factors);
            }
            // Keys have their own head count, which may be smaller than the queries'. Heads are d
            // apart, but only the first n_rot values of each are turned.
            for (int64_t hh = 0; hh < m.n_head_kv; ++hh) {
                rotate_head(k[t].data() + hh * d, m.n_rot, kind, t, m, factors);
            }
        }
        for (int64_t t = 0; t < n; ++t) {
            // The scale keeps the scores' spread independent of the head size; for d = 64 it is
            // 1/8.
            vec h = W.linear(weights::blk(il, "attn_output"), attend(m, q, k, v, t, d, d, 1.0 / std::sqrt((double) d)));
            add_to(h, x[t]);
            // The feed-forward block reads the norm of the sum that already includes the attention
            // output, while the residual added after it is that sum without the norm.
            vec f = W.ffn(il, norm(h, weights::blk(il, "ffn_norm")));
            add_to(f, h);
            x[t] = f;
        }
    }

    std::vector<vec> out(n);
    for (int64_t t = 0; t < n; ++t) {
        out[t] = W.logits(norm(x[t], "output_norm"));
    }
    return out;
}

// olmo2 (norms of whole Q and K rows, post-norms) and chameleon (per-head
// layer norms of Q and K, pre- or post-norms, image tokens suppressed).
std::vector<vec> forward_qknorm(const model & m, const std::vector<int32_t> & tokens) {
    const weights W{ m };
    const int64_t n = (int64_t) tokens.size(), d = m.head_k;
    const bool    olmo2 = m.arch == "olmo2";
    const bool    swin  = !olmo2 && m.swin_norm;

    // a layer norm over every head of x, then the head's own weight and shift
    auto head_norms = [&](vec & x, int64_t heads, const std::string & name) {
        const vec w = W.get(name + ".weight"), b = W.get(name + ".bias");
        for (int64_t h = 0; h < heads; ++h) {
            // Each head is normalised on its own, so its mean and spread do not depend on the
            // other heads.
            vec part(x.begin() + h * d, x.begin() + (h + 1) * d);
            part = layer_norm(part, m.norm_eps);
            std::copy(part.begin(), part.end(), x.begin() + h * d);
        }
        // The weight and shift go over the whole row at once. If they are head-sized, affine
        // repeats them for every head; if they span the row, each head gets its own values.
        affine(x, w, b);
    };

    std::vector<vec> x(n);
    for (int64_t t = 0; t < n; ++t) {
        x[t] = W.embedding(tokens[t]);
    }

    for (int64_t il = 0; il < m.n_layer; ++il) {
        const auto blk = [&](const char * what) { return weights::blk(il, what); };
        std::vector<vec> q(n), k(n), v(n);
        for (int64_t t = 0; t < n; ++t) {
            // olmo2 and the swin variant feed the unnormalised state to the projections and
            // normalise the attention output further down instead.
            const vec h = (olmo2 || swin) ? x[t] : W.rms(x[t], blk("attn_norm.weight"));
            q[t] = W.linear(blk("attn_q"), h);
            k[t] = W.linear(blk("attn_k"), h);
            v[t] = W.linear(blk("attn_v"), h);
            if (olmo2) {
                // The norm runs over the whole row, all heads together, and comes before the
                // rotation, which leaves the length of each pair unchanged.
                q[t] = W.rms(q[t], blk("attn_q_norm.weight"));
                k[t] = W.rms(k[t], blk("attn_k_norm.weight"));
            } else {
                head_norms(q[t], m.n_head, blk("attn_q_norm"));
                head_norms(k[t], m.n_head_kv, blk("attn_k_norm"));
            }
            const rotation kind = olmo2 ? rotation::halves : rotation::adjacent;
            for (int64_t hh = 0; hh < m.n_head; ++hh) {
                rotate_head(q[t].data() + hh * d, m.n_rot, kind, t, m, vec());
            }
            for (int64_t hh = 0; hh < m.n_head_kv; ++hh) {
                rotate_head(k[t].data() + hh * d, m.n_rot, kind, t, m, vec());
            }
        }
        for (int64_t t = 0; t < n; ++t) {
            vec a = W.linear(blk("attn_output"), attend(m, q, k, v, t, d, d, 1.0 / std::sqrt((double) d)));
            if (olmo2) {
                a = W.rms(a, blk("post_attention_norm.weight"));
            } else if (swin) {
                // The tensor named attn_norm is the input norm in the other chameleon layout and
                // the output norm here, so exactly one of the two uses applies to a model.
                a = W.rms(a, blk("attn_norm.weight"));
            }
            // A copy is taken because the swin branch below still needs the attention output
            // without the residual.
            vec h = a;
            add_to(h, x[t]);

            vec f;
            if (olmo2) {
                f = W.rms(W.ffn(il, h), blk("post_ffw_norm.weight"));
            } else if (swin) {
                // the feed-forward block reads the normalised attention output, not the sum
                f = W.rms(W.ffn(il, a), blk("ffn_norm.weight"));
            } else {
                f = W.ffn(il, W.rms(h, blk("ffn_norm.weight")));
            }
            add_to(f, h);
            x[t] = f;
        }
    }

    std::vector<vec> out(n);
    for (int64_t t = 0; t < n; ++t) {
        out[t] = W.logits(W.rms(x[t], "output_norm.weight"));
        if (!olmo2) {
            // The upper bound is cut to the vocabulary so that a small model does not write past
            // its row: with n_vocab = 6 only ids 4 and 5 are suppressed.
            for (int64_t id = CHAMELEON_IMG_FIRST; id < std::min(CHAMELEON_IMG_END, m.n_vocab); ++id) {
                out[t][id] = -FLT_MAX;
            }
        }
    }
    return out;
}

// minicpm3: latent queries, keys and values; depth-scaled residuals.
std::vector<vec> forward_minicpm3(const model & m, const std::vector<int32_t> & tokens) {
    const weights W{ m };
    const int64_t n = (int64_t) tokens.size();
    // Each key head is split in two: `nope` leading values that carry no position and `rot`
    // trailing values that are rotated. With dk = 6 and rot = 2, nope is 4.
    const int64_t dk = m.head_k, dv = m.head_v, rot = m.n_rot, nope = m.head_k - m.n_rot, rank = m.n_lora_kv;

    // Deeper models add smaller steps to the residual: 4 layers give 1.4 / 2 = 0.7.
    const double res_scale = 1.4 / std::sqrt((double) m.n_layer);
    const vec    factors   = W.get("rope_factors_short.weight");

    std::vector<vec> x(n);
    for (int64_t t = 0; t < n; ++t) {
        x[t] = W.embedding(tokens[t]);
        for (double & e : x[t]) {
            e *= 12.0;
        }
    }

    for (int64_t il = 0; il < m.n_layer; ++il) {
        const auto blk = [&](const char * what) { return weights::blk(il, what); };
        std::vector<vec> q(n), k(n), v(n);
        for (int64_t t = 0; t < n; ++t) {
            const vec h = W.rms(x[t], blk("attn_norm.weight"));
            // The query goes down to a latent vector, is normalised there, and is then expanded to
            // all heads.
            q[t] = W.mat(blk("attn_q_b.weight")).apply(W.rms(W.mat(blk("attn_q_a.weight")).apply(h), blk("attn_q_a_norm.weight")));

            const vec kv_pe = W.mat(blk("attn_kv_a_mqa.weight")).apply(h);
            // The projection holds the latent part first and the positional part of the key after
            // it. With rank = 4 and rot = 2, values 0-3 are latent and 4-5 are the positional
            // part, which all heads share.
            vec       k_pe(kv_pe.begin() + rank, kv_pe.begin() + rank + rot);
            const vec kv = W.mat(blk("attn_kv_b.weight"))
                               .apply(W.rms(vec(kv_pe.begin(), kv_pe.begin() + rank), blk("attn_kv_a_norm.weight")));

            // the shared key's rotated part goes at the end of every key head, as the queries' do
            rotate_head(k_pe.data(), rot, rotation::halves, t, m, factors);
            // The heads are laid out n_head times here, while attend passes on n_head_kv, so the
            // two counts must be equal for this model.
            k[t].assign(m.n_head * dk, 0.0);
            v[t].assign(m.n_head * dv, 0.0);
            for (int64_t hh = 0; hh < m.n_head; ++hh) {
                // The expanded vector interleaves keys and values head by head. With nope = 4 and
                // dv = 6, head 1 starts at 10: values 10-13 are its key part and 14-19 its value.
                const double * src = kv.data() + hh * (nope + dv);
                std::copy(src, src + nope, k[t].begin() + hh * dk);
                std::copy(k_pe.begin(), k_pe.end(), k[t].begin() + hh * dk + nope);
                std::copy(src + nope, src + nope + dv, v[t].begin() + hh * dv);
                // Only the tail of the query head is turned, to match the place of the rotated
                // part in the key. The shared key part was turned once before copying, so it must
                // not be turned again here.
                rotate_head(q[t].data() + hh * dk + nope, rot, rotation::halves, t, m, factors);
            }
        }
        for (int64_t t = 0; t < n; ++t) {
            vec h = W.mat(blk("attn_output.weight")).apply(attend(m, q, k, v, t, dk, dv, 1.0 / std::sqrt((double) dk)));
            for (double & e : h) {
                // Only the block's output is scaled, before the residual is added; scaling the sum
                // would shrink the state at every layer.
                e *= res_scale;
            }
            add_to(h, x[t]);
            vec f = W.ffn(il, W.rms(h, blk("ffn_norm.weight")));
            for (double & e : f) {
                e *= res_scale;
            }
            add_to(f, h);
            x[t] = f;
        }
    }

    std::vector<vec> out(n);
    for (int64_t t = 0; t < n; ++t) {
        vec h = W.rms(x[t], "output_norm.weight");
        for (double & e : h) {
            // The hidden state is scaled down with its width before the output matrix: for n_embd
            // = 2560 the factor is 0.1.
            e *= 256.0 / (double) m.n_embd;
        }
        out[t] = W.logits(h);
    }
    return out;
}

} // namespace

model load_model(const std::string & path) {
    const orvik_ref_common::model_file f(path);

    model m;
    m.arch = f.arch();
    const std::string a = m.arch + ".";

    m.n_embd    = (int64_t) f.number(a + "embedding_length", 0, true);
    m.n_layer   = (int64_t) f.number(a + "block_count", 0, true);
    m.n_ff      = (int64_t) f.number(a + "feed_forward_length", 0, true);
    m.n_head    = (int64_t) f.number(a + "attention.head_count", 0, true);
    // The fallbacks build on values read just above, so the order matters: key heads default to
    // the query heads, the head size to n_embd / n_head (4096 / 32 = 128), and the rotated width
    // to the key head size.
    m.n_head_kv = (int64_t) f.number(a + "attention.head_count_kv", (double) m.n_head);
    m.head_k    = (int64_t) f.number(a + "attention.key_length", (double) (m.n_embd / m.n_head));
    m.head_v    = (int64_t) f.number(a + "attention.value_length", (double) (m.n_embd / m.n_head));
    m.n_rot     = (int64_t) f.number(a + "rope.dimension_count", (double) m.head_k);
    m.n_lora_kv = (int64_t) f.number(a + "attention.kv_lora_rank", 0);

    // the file's epsilons are single-precision values, and so are the library's
    m.norm_eps  = (float) f.number(a + "attention.layer_norm_epsilon", 0);
    m.rms_eps   = (float) f.number(a + "attention.layer_norm_rms_epsilon", 0);
    if (m.arch == "chameleon") {
        // Only the layer-norm epsilon is replaced; the RMS norms keep the file's own. The constant
        // is rounded to single precision first, like the epsilons read from the file.
        m.norm_eps = (float) 1e-5; // the per-head norms' fixed epsilon
    }
    m.freq_base = (float) f.number(a + "rope.freq_base", 10000.0);
    const double factor = f.number(a + "rope.scaling.factor", 0.0);
    // Zero stands for a file without the key and leaves positions unscaled. A factor of 4 gives
    // 0.25, so position 8 turns like position 2.
    m.freq_scale = factor == 0.0 ? 1.0 : 1.0 / factor;
    m.clamp_kqv  = (float) f.number(a + "attention.clamp_kqv", 0);
    m.swin_norm  = f.number(a + "swin_norm", 0) != 0;
    // Only this size uses ALiBi. The nonzero value both switches off rotation in forward_prenorm
    // and is passed to the attention.
    if (m.arch == "baichuan" && m.n_layer == 40) {
        m.max_alibi = 8.0;
    }

    const int is = vexf_find_key(f.meta(), (a + "rope.dimension_sections").c_str());
    if (is >= 0) {
        const int32_t * s = (const int32_t *) vexf_get_arr_data(f.meta(), is);
        // At most four entries are taken. A shorter array leaves the remaining sections at zero.
        for (int i = 0; i < 4 && i < vexf_get_arr_n(f.meta(), is); ++i) {
            m.sections[i] = s[i];
        }
    }

    m.tensors = f.tensors();
    // The vocabulary size is the number of rows in the embedding table, so the tensors must be
    // loaded first.
    m.n_vocab = m.tensors.at("token_embd.weight").ne.at(1);
    return m;
}

std::vector<std::vector<double>> forward(const model & m, const std::vector<int32_t> & tokens) {
    // All ids are checked before any work starts, since embedding slices the table by id without a
    // check of its own.
    for (int32_t id : tokens) {
        if (id < 0 || id >= m.n_vocab) {
            throw std::runtime_error("token id outside the vocabulary");
        }
    }
    if (m.arch == "olmo2" || m.arch == "chameleon") {
        return forward_qknorm(m, tokens);
    }
    if (m.arch == "minicpm3") {
        return forward_minicpm3(m, tokens);
    }
    return forward_prenorm(m, tokens);
}

} // namespace orvik_ref_prenorm
