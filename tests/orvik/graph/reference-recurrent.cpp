// The double-precision reference of the recurrent models (see reference-recurrent.h).
#include "orvik/graph/reference-recurrent.h"

#include <cmath>
#include <stdexcept>

namespace orvik_ref_recurrent {

namespace {

using vec = std::vector<double>;
using orvik_ref_common::add_to;
using orvik_ref_common::silu;

// The reference points into the model's tensor map, so it stays valid while the model lives and is
// unchanged.
const tensor & get(const model & m, const std::string & name) {
    const auto it = m.tensors.find(name);
    if (it == m.tensors.end()) {
        throw std::runtime_error("missing tensor " + name);
    }
    return it->second;
}

std::string blk(int64_t il, const std::string & what) { return "blk." + std::to_string(il) + "." + what; }

// W x for the stored [n_in, n_out] matrix (plane p of a stack of them).
vec apply(const tensor & t, const vec & x, int64_t p = 0) {
    const int64_t n_in  = t.ne[0];
    const int64_t n_out = t.ne.size() > 1 ? t.ne[1] : 1;
    // A mismatch throws instead of reading past the input, which also catches a wrong slice of a
    // combined projection.
    if ((int64_t) x.size() != n_in) {
        throw std::runtime_error("input of " + std::to_string(x.size()) + " values for a matrix of " +
                                 std::to_string(n_in));
    }
    vec y(n_out, 0.0);
    // Planes lie one after another, so for sizes [2, 3] plane 1 starts at value 6. The caller must
    // keep p within the stack.
    const double * w = t.v.data() + p * n_in * n_out;
    for (int64_t o = 0; o < n_out; ++o) {
        double acc = 0;
        for (int64_t i = 0; i < n_in; ++i) {
            acc += w[o * n_in + i] * x[i];
        }
        y[o] = acc;
    }
    return y;
}

vec apply(const model & m, const std::string & name, const vec & x) { return apply(get(m, name), x); }

// Layer norm with the named weight and shift.
vec layer_norm(const model & m, const vec & x, const std::string & w, const std::string & b) {
    return orvik_ref_common::normalise(x, m.norm_eps, true, get(m, w).v, get(m, b).v);
}

vec rms(const vec & x, double eps) { return orvik_ref_common::normalise(x, eps, false); }

// Above 20 the result differs from x by about e^-20, roughly 2e-9, so x is returned directly. This
// also avoids the overflow of exp for large inputs.
double softplus(double x) { return x <= 20.0 ? std::log1p(std::exp(x)) : x; }

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

vec logits(const model & m, const vec & h) {
    const bool own = m.tensors.count("output.weight") != 0;
    return apply(m, own ? "output.weight" : "token_embd.weight", h);
}

vec embedding(const model & m, int32_t token) {
    const tensor & e = get(m, "token_embd.weight");
    // Both step functions look up the embedding first, so a rejected id leaves the recurrent state
    // unchanged.
    if (token < 0 || token >= m.n_vocab) {
        throw std::runtime_error("token id out of range");
    }
    return vec(e.v.begin() + token * m.n_embd, e.v.begin() + (token + 1) * m.n_embd);
}

// ---- mamba

vec mamba_block(const model & m, state & s, int64_t il, const vec & h) {
    const int64_t DI = m.d_inner, DS = m.d_state, DC = m.d_conv, R = m.dt_rank;

    // The projection yields 2 * d_inner values: the first half goes through the convolution and
    // the scan, the second half gates the result at the end.
    const vec xz = apply(m, blk(il, "ssm_in.weight"), h);

    // the causal convolution over the d_conv - 1 stored inputs and this one
    const tensor & kern   = get(m, blk(il, "ssm_conv1d.weight"));
    const vec &    conv_b = get(m, blk(il, "ssm_conv1d.bias")).v;
    // Taken by reference, so the shifts below carry over to the next token.
    vec &          win    = s.conv[il]; // [channel][d_conv - 1]
    vec u(DI);
    for (int64_t c = 0; c < DI; ++c) {
        double acc = 0;
        for (int64_t i = 0; i < DC; ++i) {
            // Stored inputs run from oldest to newest and the current one takes the last kernel
            // position. With d_conv = 4, kernel values 0-2 meet the window and value 3 meets
            // xz[c].
            const double in = i < DC - 1 ? win[c * (DC - 1) + i] : xz[c];
            acc += in * kern.v[c * DC + i];
        }
        // The window moves one place left only after the sum has read it. With d_conv = 4, [a, b,
        // c] becomes [b, c, c] and then [b, c, new].
        for (int64_t i = 0; i + 1 < DC - 1; ++i) {
            win[c * (DC - 1) + i] = win[c * (DC - 1) + i + 1];
        }
        // A kernel of width 1 has no stored inputs, and the index below would be negative for
        // channel 0.
        if (DC > 1) {
            win[c * (DC - 1) + DC - 2] = xz[c];
        }
        u[c] = silu(acc + conv_b[c]);
    }

    const vec xdb = apply(m, blk(il, "ssm_x.weight"), u);
    // One projection carries the step, the input weights and the output weights. With R = 2 and DS
    // = 3, dt is values 0-1, B is 2-4 and C is 5-7.
    vec dt(xdb.begin(), xdb.begin() + R);
    vec B(xdb.begin() + R, xdb.begin() + R + DS);
    vec C(xdb.begin() + R + DS, xdb.begin() + R + 2 * DS);
    if (m.dt_b_c_rms) {
        dt = rms(dt, m.rms_eps);
        B  = rms(B, m.rms_eps);
        C  = rms(C, m.rms_eps);
    }
    // The low-rank step is expanded to one value per channel, with the bias added before softplus.
    vec dtv = apply(m, blk(il, "ssm_dt.weight"), dt);
    add_to(dtv, get(m, blk(il, "ssm_dt.bias")).v);

    // the selective scan: each channel's state decays by exp(step * A) and takes in B times the input
    const vec & A  = get(m, blk(il, "ssm_a")).v;
    const vec & D  = get(m, blk(il, "ssm_d")).v;
    vec &       st = s.scan[il]; // [channel][d_state]
    vec y(DI);
    for (int64_t c = 0; c < DI; ++c) {
        // Softplus makes the step positive, so the sign of A alone decides whether the state
        // shrinks or grows.
        const double sp = softplus(dtv[c]);
        double       acc = 0;
        for (int64_t k = 0; k < DS; ++k) {
            double & v = st[c * DS + k];
            // With v = 2, A = -1, a step of 0.693 and B * u = 1, the state becomes 2 * 0.5 + 0.693
            // = 1.693. The sum below reads the updated value, so the output already includes the
            // current token.
            v = v * std::exp(sp * A[c * DS + k]) + B[k] * u[c] * sp;
            acc += v * C[k];
        }
        // D passes the channel's input around the state, and the second half of xz scales the sum
        // of both.
        y[c] = (acc + u[c] * D[c]) * silu(xz[DI + c]);
    }

    return apply(m, blk(il, "ssm_out.weight"), y);
}

vec mamba_step(const model & m, state & s, int32_t token) {
    vec x = embedding(m, token);
    for (int64_t il = 0; il < m.n_layer; ++il) {
        const vec h = orvik_ref_common::normalise(x, m.rms_eps, false, get(m, blk(il, "attn_norm.weight")).v);
        add_to(x, mamba_block(m, s, il, h));
    }
    return logits(m, orvik_ref_common::normalise(x, m.rms_eps, false, get(m, "output_norm.weight").v));
}

// ---- rwkv6

vec time_mix(const model & m, state & s, int64_t il, const vec & xa) {
    // The heads split the embedding evenly, so n_embd must be a multiple of head_size.
    const int64_t E = m.n_embd, S = m.head_size, H = E / S;
    const auto    t = [&](const char * what) -> const vec & { return get(m, blk(il, what)).v; };

    vec sx(E);
    for (int64_t i = 0; i < E; ++i) {
        // This is the previous token's input minus the current one, so a factor of 0 keeps the
        // current value and 1 gives the previous one. With 4 before, 2 now and a factor of 0.25
        // the mix is 2.5. At the first token the previous input is zero.
        sx[i] = s.shift_att[il][i] - xa[i];
    }

    // the data-dependent interpolation: five low-rank corrections of the lerp factors
    vec xxx(E);
    for (int64_t i = 0; i < E; ++i) {
        xxx[i] = xa[i] + sx[i] * t("time_mix_lerp_x.weight")[i];
    }
    vec h1 = apply(m, blk(il, "time_mix_w1.weight"), xxx);
    for (double & v : h1) {
        v = std::tanh(v);
    }
    const tensor & w2 = get(m, blk(il, "time_mix_w2.weight")); // [extra, n_embd, 5]
    const int64_t  TM = w2.ne[0];
    // This order must match the planes of w2 and the slices of h1. It also fixes the meaning of
    // mixed[0] to mixed[4], which the projections below pick by number.
    const char *   lerps[5] = { "time_mix_lerp_w.weight", "time_mix_lerp_k.weight", "time_mix_lerp_v.weight",
                                "time_mix_lerp_r.weight", "time_mix_lerp_g.weight" };
    vec mixed[5];
    for (int p = 0; p < 5; ++p) {
        const vec part(h1.begin() + p * TM, h1.begin() + (p + 1) * TM);
        const vec mq = apply(w2, part, p);
        mixed[p].resize(E);
        for (int64_t i = 0; i < E; ++i) {
            mixed[p][i] = xa[i] + sx[i] * (mq[i] + t(lerps[p])[i]);
        }
    }

    const vec r = apply(m, blk(il, "time_mix_receptance.weight"), mixed[3]);
    const vec k = apply(m, blk(il, "time_mix_key.weight"), mixed[1]);
    const vec v = apply(m, blk(il, "time_mix_value.weight"), mixed[2]);
    vec       g = apply(m, blk(il, "time_mix_gate.weight"), mixed[4]);
    for (double & x : g) {
        x = silu(x);
    }

    vec dw = apply(m, blk(il, "time_mix_decay_w1.weight"), mixed[0]);
    for (double & x : dw) {
        x = std::tanh(x);
    }
    vec w = apply(m, blk(il, "time_mix_decay_w2.weight"), dw);
    for (int64_t i = 0; i < E; ++i) {
        // The double exponential keeps each decay between 0 and 1: a sum of 0 gives e^-1, about
        // 0.37, and larger sums forget faster.
        w[i] = std::exp(-std::exp(w[i] + t("time_mix_decay.weight")[i]));
    }

    // the key-value recurrence of each head, with the bonus of the current token
    const vec & first = t("time_mix_first.weight");
    vec         out(E, 0.0);
    for (int64_t h = 0; h < H; ++h) {
        for (int64_t i = 0; i < S; ++i) {
            const int64_t ki = h * S + i;
            for (int64_t j = 0; j < S; ++j) {
                // The state holds a head_size by head_size block for each head, with the key index
                // i outside and the value index j inside. Each output j sums over all keys i of
                // its own head.
                double &     st = s.wkv[il][(h * S + i) * S + j];
                const double kv = v[h * S + j] * k[ki];
                // The output must read the state before the update, since the current token enters
                // through `first` instead. With st = 1, kv = 2, first = 0.5 and w = 0.5, it adds
                // (1 + 1) * r, and the state then becomes 0.5 + 2 = 2.5.
                out[h * S + j] += (kv * first[ki] + st) * r[ki];
                st = st * w[ki] + kv;
            }
        }
    }

    // group norm over each head's outputs
    const double eps = (double) 64e-5f;
    // The weight and shift are left empty here and applied in the loop below, together with the
    // gate. The last argument sets the group to one head.
    vec          normed = orvik_ref_common::normalise(out, eps, true, {}, {}, (size_t) S);
    for (int64_t i = 0; i < E; ++i) {
        normed[i] = (normed[i] * t("time_mix_ln.weight")[i] + t("time_mix_ln.bias")[i]) * g[i];
    }
    return apply(m, blk(il, "time_mix_output.weight"), normed);
}

vec channel_mix(const model & m, state & s, int64_t il, const vec & xf) {
    const int64_t E  = m.n_embd;
    const vec &   lk = get(m, blk(il, "channel_mix_lerp_k.weight")).v;
    const vec &   lr = get(m, blk(il, "channel_mix_lerp_r.weight")).v;
    vec xk(E), xr(E);
    for (int64_t i = 0; i < E; ++i) {
        // The stored input is only read here; rwkv6_step replaces it once the layer is done.
        const double sx = s.shift_ffn[il][i] - xf[i];
        xk[i] = xf[i] + sx * lk[i];
        xr[i] = xf[i] + sx * lr[i];
    }
    vec r = apply(m, blk(il, "channel_mix_receptance.weight"), xr);
    vec k = apply(m, blk(il, "channel_mix_key.weight"), xk);
    for (double & x : k) {
        // A squared ReLU: 3 becomes 9 and -2 becomes 0.
        x = x > 0 ? x * x : 0.0;
    }
    const vec kv = apply(m, blk(il, "channel_mix_value.weight"), k);
    for (int64_t i = 0; i < E; ++i) {
        r[i] = sigmoid(r[i]) * kv[i];
    }
    return r;
}

vec rwkv6_step(const model & m, state & s, int32_t token) {
    vec x = layer_norm(m, embedding(m, token), "token_embd_norm.weight", "token_embd_norm.bias");
    for (int64_t il = 0; il < m.n_layer; ++il) {
        const vec xa = layer_norm(m, x, blk(il, "attn_norm.weight"), blk(il, "attn_norm.bias"));
        add_to(x, time_mix(m, s, il, xa));
        const vec xf = layer_norm(m, x, blk(il, "attn_norm_2.weight"), blk(il, "attn_norm_2.bias"));
        add_to(x, channel_mix(m, s, il, xf));
        // The normalised inputs are stored, not the raw state, and only after both mixes have read
        // the previous token's. Stored earlier, the differences would all be zero and the mixing
        // would have no effect.
        s.shift_att[il] = xa;
        s.shift_ffn[il] = xf;
        // With a setting of 6 the state is halved after layers 5 and 11, counted from 0. Zero
        // turns this off, and testing it first keeps the modulo from dividing by zero.
        if (m.rescale != 0 && (il + 1) % m.rescale == 0) {
            for (double & v : x) {
                v *= 0.5;
            }
        }
    }
    return logits(m, layer_norm(m, x, "output_norm.weight", "output_norm.bias"));
}

} // namespace

model load_model(const std::string & path) {
    const orvik_ref_common::model_file f(path);
    model m;
    m.arch = f.arch();
    // The rest of the code treats any architecture other than mamba as rwkv6, so others must be
    // refused here.
    if (m.arch != "mamba" && m.arch != "rwkv6") {
        throw std::runtime_error("not a recurrent model: " + m.arch);
    }
    const std::string a = m.arch;
    m.n_embd   = (int64_t) f.number(a + ".embedding_length", 0, true);
    m.n_layer  = (int64_t) f.number(a + ".block_count", 0, true);
    m.tensors  = f.tensors();
    // Needs the tensors loaded just above; the embedding lookup checks token ids against this
    // size.
    m.n_vocab  = get(m, "token_embd.weight").ne[1];
    if (a == "mamba") {
        m.d_conv     = (int64_t) f.number(a + ".ssm.conv_kernel", 0, true);
        m.d_inner    = (int64_t) f.number(a + ".ssm.inner_size", 0, true);
        m.d_state    = (int64_t) f.number(a + ".ssm.state_size", 0, true);
        m.dt_rank    = (int64_t) f.number(a + ".ssm.time_step_rank", 0, true);
        m.dt_b_c_rms = f.number(a + ".ssm.dt_b_c_rms", 0) != 0;
        m.rms_eps    = f.number(a + ".attention.layer_norm_rms_epsilon", 0, true);
    } else {
        m.head_size = (int64_t) f.number(a + ".wkv.head_size", 0, true);
        m.rescale   = (int64_t) f.number(a + ".rescale_every_n_layers", 0);
        m.norm_eps  = f.number(a + ".attention.layer_norm_epsilon", 0, true);
    }
    return m;
}

state fresh_state(const model & m) {
    state s;
    for (int64_t il = 0; il < m.n_layer; ++il) {
        if (m.arch == "mamba") {
            // The zeros act as the history before the first token. The sizes must match the
            // indexing in mamba_block: d_conv - 1 inputs and d_state values for each inner
            // channel.
            s.conv.emplace_back((m.d_conv - 1) * m.d_inner, 0.0);
            s.scan.emplace_back(m.d_state * m.d_inner, 0.0);
        } else {
            s.shift_att.emplace_back(m.n_embd, 0.0);
            s.shift_ffn.emplace_back(m.n_embd, 0.0);
            // n_embd * head_size is one head_size by head_size block for each of the n_embd /
            // head_size heads.
            s.wkv.emplace_back(m.n_embd * m.head_size, 0.0);
        }
    }
    return s;
}

std::vector<double> step(const model & m, state & s, int32_t token) {
    // The state is changed in place, so tokens must be passed in sequence order and each sequence
    // needs its own state from fresh_state.
    return m.arch == "mamba" ? mamba_step(m, s, token) : rwkv6_step(m, s, token);
}

std::vector<std::vector<double>> forward(const model & m, const std::vector<int32_t> & tokens) {
    // Every call starts from an empty history, so results do not depend on earlier calls. An empty
    // token list gives an empty result.
    state s = fresh_state(m);
    std::vector<std::vector<double>> out;
    for (int32_t t : tokens) {
        out.push_back(step(m, s, t));
    }
    return out;
}

} // namespace orvik_ref_recurrent
