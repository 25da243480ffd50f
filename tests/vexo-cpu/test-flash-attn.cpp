// Flash attention of the CPU engine: FLASH_ATTN_EXT with F16 and BF16 K/V
// against a naive softmax(Q*K^T*scale + slope*mask)*V in double precision and
// bit for bit against a scalar replica of the online soft-max (half-precision
// accumulator included), over grouped-query heads, masked keys, ALiBi slopes
// and the logit softcap, on several thread counts; FLASH_ATTN_BACK against
// gradients written out in double; and the refusals of unsupported K and V
// types and broken records.
#include "cpu-test-util.h"
#include "support/reference-math.h"
#include "vexo-cpu/ops-index.h"
#include "vexo-cpu/vec-exp.h"
#include "vexo-cpu/vec.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace cpu_test;

namespace {

using test_support::ref_slope;
using test_support::ref_slope_f32;

// ---- FLASH_ATTN_EXT -----------------------------------------------------------------

struct fa_case {
    // Names the case in the trace printed on failure; the values below describe one set of inputs
    // that build_fa turns into tensors and both references read again.
    std::string what;
    vexo_type   kv_type;
    // H must be a multiple of Hk, and B of Bk: the references find the key head and key sequence
    // by dividing by H / Hk and B / Bk.
    int64_t     D, N, H, B; // head size, queries, query heads, sequences
    // Keys, key heads and key sequences. With a mask, n_kv is at least N, because the last N keys
    // are taken as the queries' own positions and those before them as the past.
    int64_t     n_kv, Hk, Bk;
    bool        mask;
    float       scale;
    float       max_bias;
    // Zero turns the cap off; any other value bounds each scaled score to (-softcap, softcap)
    // through tanh before the mask is added.
    float       softcap;
    // The default of -1 equals no row index, so no row is blanked out on purpose.
    int         fully_masked_query = -1; // a query row whose every key is masked
};

// The tensors live in ctx, so the pointers are valid only as long as this struct holds it. A null
// mask means the case has none, and both references test for that.
struct fa_graph {
    vexo_context_ptr ctx;
    vexo_tensor * q = nullptr;
    vexo_tensor * k = nullptr;
    vexo_tensor * v = nullptr;
    vexo_tensor * mask = nullptr;
    vexo_tensor * out = nullptr;
};

// Random Q, K and V; a mask that is causal over the last N keys, masks some
// other keys at random and adds random finite offsets to the rest, padded
// to a multiple of 32 rows with NaN rows that must not be read.
fa_graph build_fa(const fa_case & c, uint32_t seed) {
    fa_graph g;
    g.ctx = new_data_context();
    vexo_context * ctx = g.ctx.get();
    // A fresh generator per call makes the tensors a function of the case and the seed alone. The
    // test depends on this: it computes the references from one graph and runs the operator on
    // others built with the same seed. Changing the order of the fills changes the data of every
    // later tensor.
    std::mt19937 rng(seed);
    g.q = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, c.D, c.N, c.H, c.B);
    g.k = vexo_new_tensor_4d(ctx, c.kv_type, c.D, c.n_kv, c.Hk, c.Bk);
    g.v = vexo_new_tensor_4d(ctx, c.kv_type, c.D, c.n_kv, c.Hk, c.Bk);
    fill_uniform(g.q, rng, -1.0, 1.0);
    fill_uniform(g.k, rng, -1.0, 1.0);
    fill_uniform(g.v, rng, -1.0, 1.0);
    if (c.mask) {
        // Rounds up to whole groups of 32: N = 3 gives 34 / 32 * 32 = 32 rows, of which only the
        // first 3 belong to queries.
        const int64_t rows = (c.N + 31) / 32 * 32;
        g.mask = vexo_new_tensor_2d(ctx, VEXO_TYPE_F16, c.n_kv, rows);
        std::uniform_real_distribution<double> off(-1.5, 1.5);
        // Row r may see keys up to past + r. With 40 keys and 3 queries past is 37, so query 0
        // sees keys 0 to 37 and query 2 sees all 40, apart from the scattered ones.
        const int64_t past = c.n_kv - c.N;
        for (int64_t r = 0; r < rows; ++r) {
            for (int64_t j = 0; j < c.n_kv; ++j) {
                double m = off(rng);
                if (r >= c.N) {
                    // A NaN from one of these rows would spread through the scores into the
                    // output, so reading past row N shows up as a mismatch.
                    m = NAN;
                } else if (j > past + r || r == c.fully_masked_query || rng() % 6 == 0) {
                    // causal, plus scattered keys (the first one included)
                    // masked out
                    m = -INFINITY;
                }
                set_value(g.mask, m, j, r);
            }
        }
    }
    // Only builds the node; nothing is computed here, so the precision can still be set on it and
    // the references need only the inputs.
    g.out = vexo_flash_attn_ext(ctx, g.q, g.k, g.v, g.mask, c.scale, c.max_bias, c.softcap);
    return g;
}

// Naive attention in double: every score, then softmax, then the weighted
// sum of V; dst element (d, head, query, sequence).
std::vector<double> fa_double(const fa_case & c, const fa_graph & g) {
    std::vector<double> out;
    std::vector<double> s(c.n_kv);
    // One result row per head, query and sequence, stored with the head varying fastest. Joining
    // them in index order then gives the operator's layout of D, head, query, sequence, although
    // the loops below visit the heads outside the queries.
    std::vector<std::vector<double>> rows(c.H * c.N * c.B);
    for (int64_t i3 = 0; i3 < c.B; ++i3) {
        for (int64_t i2 = 0; i2 < c.H; ++i2) {
            // Neighbouring query heads share a key head: with 8 over 2 the divisor is 4, so heads
            // 0 to 3 use key head 0 and heads 4 to 7 use key head 1. Sequences are shared in the
            // same way.
            const int64_t k2 = i2 / (c.H / c.Hk);
            const int64_t k3 = i3 / (c.B / c.Bk);
            const double slope = ref_slope((uint32_t) c.H, c.max_bias, (uint32_t) i2);
            for (int64_t i1 = 0; i1 < c.N; ++i1) {
                double max = -INFINITY;
                for (int64_t j = 0; j < c.n_kv; ++j) {
                    double dot = 0.0;
                    for (int64_t d = 0; d < c.D; ++d) {
                        dot += get_value(g.q, d, i1, i2, i3) * get_value(g.k, d, j, k2, k3);
                    }
                    double x = dot * c.scale;
                    // The cap comes before the mask. In the other order tanh would turn a masked
                    // score of -infinity into -softcap, and the masked key would get some weight.
                    if (c.softcap != 0.0f) {
                        x = c.softcap * std::tanh(x / c.softcap);
                    }
                    if (g.mask) {
                        x += slope * get_value(g.mask, j, i1);
                    }
                    s[j] = x;
                    max = std::max(max, x);
                }
                double sum = 0.0;
                for (int64_t j = 0; j < c.n_kv; ++j) {
                    // Subtracting the largest score makes the largest exponential exactly 1, so
                    // the sum cannot overflow and the weights stay the same.
                    sum += std::exp(s[j] - max);
                }
                std::vector<double> o(c.D, 0.0);
                for (int64_t j = 0; j < c.n_kv; ++j) {
                    const double w = std::exp(s[j] - max) / sum;
                    for (int64_t d = 0; d < c.D; ++d) {
                        o[d] += w * get_value(g.v, d, j, k2, k3);
                    }
                }
                // With every key masked, s[j] - max is -infinity minus -infinity, so the weights
                // above are already meaningless; the row is set to NaN explicitly, which is also
                // what the single-precision replica arrives at.
                if (max == -INFINITY) {
                    o.assign(c.D, NAN); // nothing to attend to
                }
                rows[(i3 * c.N + i1) * c.H + i2] = o;
            }
        }
    }
    for (const std::vector<double> & r : rows) {
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// Goes to the 16-bit pattern and back, leaving a float that half precision can hold. Halves just
// above 1 are 2^-10 apart, so 1.0001 becomes 1.0.
float half_round(float x) {
    return vexo_compute_fp16_to_fp32(ref_half(x));
}

// The operator's order in single precision: Q converted to K's type, the
// library's dot product of that type, the online soft-max key by key with
// masked keys skipped, an F16 V summed in half precision (rounded after
// every scale and every multiply-add), any other V in float.
std::vector<float> fa_float(const fa_case & c, const fa_graph & g) {
    const bool f16 = c.kv_type == VEXO_TYPE_F16;
    float scale = c.scale;
    if (c.softcap != 0.0f) {
        // The cap is folded into the scale once, so tanhf gets dot * (scale / softcap): 0.5 / 20 =
        // 0.025 in the softcap case. Dividing each scaled score instead could round differently
        // and break the bit comparison.
        scale /= c.softcap;
    }
    std::vector<std::vector<float>> rows(c.H * c.N * c.B);
    // Holds either half or bf16 patterns, both 16 bits wide; the casts at the dot product choose
    // the reading.
    std::vector<uint16_t> qq(c.D);
    for (int64_t i3 = 0; i3 < c.B; ++i3) {
        for (int64_t i2 = 0; i2 < c.H; ++i2) {
            const int64_t k2 = i2 / (c.H / c.Hk);
            const int64_t k3 = i3 / (c.B / c.Bk);
            const float slope = ref_slope_f32((uint32_t) c.H, c.max_bias, (uint32_t) i2);
            for (int64_t i1 = 0; i1 < c.N; ++i1) {
                for (int64_t d = 0; d < c.D; ++d) {
                    const float x = (float) get_value(g.q, d, i1, i2, i3);
                    // Q is rounded to K's type before the dot product. This loss is part of the
                    // result and one reason the double reference is compared with a wide
                    // tolerance.
                    qq[d] = f16 ? ref_half(x) : ref_bf16(x);
                }
                std::vector<float> acc(c.D, 0.0f);
                float S = 0.0f;
                float M = -INFINITY;
                for (int64_t j = 0; j < c.n_kv; ++j) {
                    const float mv = g.mask ? slope * (float) get_value(g.mask, j, i1) : 0.0f;
                    // Skipping is needed, not just faster. If the first key were masked, s and M
                    // would both be -infinity, and expf(s - M) would be NaN and spoil the sums for
                    // good.
                    if (mv == -INFINITY) {
                        continue;
                    }
                    float s;
                    const void * krow = element_ptr(g.k, 0, j, k2, k3);
                    if (f16) {
                        // K is the first operand and Q the second, one row pair per call, with the
                        // score written to s.
                        vexo_vec_dot_f16((int) c.D, &s, 0, (const vexo_fp16_t *) krow, 0, (const vexo_fp16_t *) qq.data(), 0, 1);
                    } else {
                        vexo_vec_dot_bf16((int) c.D, &s, 0, (const vexo_bf16_t *) krow, 0, (const vexo_bf16_t *) qq.data(), 0, 1);
                    }
                    s = s * scale;
                    if (c.softcap != 0.0f) {
                        s = c.softcap * tanhf(s);
                    }
                    // Added after the cap, as in the double reference, so the offset itself is not
                    // squashed.
                    s += mv;
                    // ms rescales what has been summed so far and vs weighs the new value; one of
                    // them stays 1 for each key.
                    float ms = 1.0f;
                    float vs = 1.0f;
                    // M is the largest score so far, and acc and S are kept relative to exp(M).
                    // Scores 1, 3, 2 give S = 1, then 1 * e^-2 + 1 = 1.135, then 1.135 + e^-1 =
                    // 1.503, which is the soft-max sum relative to the largest score 3.
                    if (s > M) {
                        const float Mold = M;
                        M  = s;
                        // For the first unmasked key Mold is -infinity, so ms is exp(-infinity) =
                        // 0 and the zero accumulator stays zero; no special case is needed.
                        ms = expf(Mold - M);
                        for (float & a : acc) {
                            // Rescaling rounds as well, so the F16 result depends on how often the
                            // maximum rises and therefore on the order of the keys.
                            a = f16 ? half_round(a * ms) : a * ms;
                        }
                    } else {
                        vs = expf(s - M);
                    }
                    for (int64_t d = 0; d < c.D; ++d) {
                        const float vv = (float) get_value(g.v, d, j, k2, k3);
                        // The sum is formed in float and then rounded to half for F16, once per
                        // key. Keeping acc in float until the end would give other bits.
                        acc[d] = f16 ? half_round(acc[d] + vv * vs) : acc[d] + vv * vs;
                    }
                    // The sum of weights stays in float for both K/V types; only the value
                    // accumulator is rounded to half.
                    S = S * ms + vs;
                }
                // If every key was skipped, S is 0 and S_inv infinite, and 0 * infinity makes the
                // whole row NaN, matching the double reference.
                const float S_inv = 1.0f / S;
                for (float & a : acc) {
                    // The final division is a multiplication by the reciprocal and is not rounded
                    // back to half, since the output is float.
                    a = a * S_inv;
                }
                rows[(i3 * c.N + i1) * c.H + i2] = acc;
            }
        }
    }
    std::vector<float> out;
    for (const std::vector<float> & r : rows) {
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// Copies the bit patterns unchanged, so that the comparison with the operator's output is exact
// instead of by value.
std::vector<uint8_t> float_bytes(const std::vector<float> & v) {
    std::vector<uint8_t> b(v.size() * sizeof(float));
    memcpy(b.data(), v.data(), b.size());
    return b;
}

// The replica pins down every rounding step, while the double reference checks the formula itself,
// so an error copied into the replica would still be noticed. The cases vary one feature at a time
// where possible: shared heads, slopes, cap, missing mask, and a fully masked query.
TEST(FlashAttnExt, MatchesReferencesOnEveryThreadCount) {
    const std::vector<fa_case> cases = {
        { "f16, causal mask over past keys", VEXO_TYPE_F16, 64, 3, 4, 1, 40, 4, 1, true, 0.125f, 0.0f, 0.0f },
        { "f16, grouped heads 8 over 2, sequences over 1", VEXO_TYPE_F16, 32, 5, 8, 2, 21, 2, 1, true, 0.2f, 0.0f, 0.0f },
        { "f16, ALiBi over 12 heads", VEXO_TYPE_F16, 32, 2, 12, 1, 17, 12, 1, true, 0.25f, 8.0f, 0.0f },
        { "f16, softcap", VEXO_TYPE_F16, 48, 4, 2, 1, 30, 1, 1, true, 0.5f, 0.0f, 20.0f },
        { "f16, no mask", VEXO_TYPE_F16, 40, 3, 3, 2, 13, 3, 2, false, 0.15f, 0.0f, 0.0f },
        { "f16, one query with every key masked", VEXO_TYPE_F16, 32, 4, 2, 1, 9, 2, 1, true, 0.3f, 0.0f, 0.0f, 2 },
        { "bf16, float accumulator, grouped heads, ALiBi", VEXO_TYPE_BF16, 32, 3, 6, 1, 25, 3, 1, true, 0.2f, 4.0f, 0.0f },
        { "bf16, softcap, no mask", VEXO_TYPE_BF16, 24, 2, 4, 2, 11, 2, 1, false, 0.3f, 0.0f, 5.0f },
    };
    graph_runner runner;
    for (const fa_case & c : cases) {
        // This graph is never run; it only supplies the inputs from which both references are
        // computed once per case.
        fa_graph ref = build_fa(c, 77);
        const std::vector<float>  want_f = fa_float(c, ref);
        const std::vector<double> want_d = fa_double(c, ref);
        for (int nt : thread_counts()) {
            // Both precision settings are held to the same bytes, so the setting must not change
            // the result of these cases.
            for (int prec : { VEXO_PREC_DEFAULT, VEXO_PREC_F32 }) {
                SCOPED_TRACE(c.what + ", " + std::to_string(nt) + " threads, precision " + std::to_string(prec));
                // Rebuilt for every run with the same seed: the inputs match the references, and
                // no output of an earlier run can pass for a new one.
                fa_graph g = build_fa(c, 77);
                vexo_flash_attn_ext_set_prec(g.out, (vexo_prec) prec);
                ASSERT_EQ(runner.compute(graph_of(g.ctx.get(), g.out), nt), VEXO_STATUS_SUCCESS);
                EXPECT_TRUE(same_bytes(bytes_of(g.out), float_bytes(want_f), 4));
                // Q rounded to K's type and (for F16 V) an accumulator rounded
                // to half precision after every key: up to 2e-3 here
                EXPECT_TRUE(near_values(g.out, want_d, 4e-3));
            }
        }
    }
}

// ---- FLASH_ATTN_BACK ----------------------------------------------------------------

struct fab_case {
    // As above, the label ends up in the failure trace.
    std::string what;
    // Head size, queries, keys, query heads, key heads, sequences. Hq must be a multiple of Hk,
    // and a causal case needs M >= N.
    int64_t     D, N, M, Hq, Hk, B;
    // Written to the node as its first parameter: 1 limits each query to the past keys and those
    // up to its own position, 0 lets it see all M.
    int         masked;
};

// One output buffer holds three gradients one after another: that of Q from offset 0, then those
// of K and V. As with fa_graph, ctx owns all tensors.
struct fab_graph {
    vexo_context_ptr ctx;
    vexo_tensor * q = nullptr; // [D, N, Hq, B]
    vexo_tensor * k = nullptr; // [D, M, Hk, B]
    vexo_tensor * v = nullptr; // [M, D, Hk, B]
    vexo_tensor * d = nullptr; // [D, N, Hq, B]
    vexo_tensor * out = nullptr;
    // In bytes; the references divide by 4 to index floats.
    size_t offs_k = 0, offs_v = 0;
};

// Rounds a byte count up to a multiple of 16: 72 becomes 87 / 16 * 16 = 80. The head sizes in the
// cases are multiples of 4 floats, so there the padding adds nothing.
size_t pad16(size_t x) {
    return (x + 15) / 16 * 16;
}

fab_graph build_fab(const fab_case & c, uint32_t seed) {
    fab_graph g;
    g.ctx = new_data_context();
    vexo_context * ctx = g.ctx.get();
    std::mt19937 rng(seed);
    g.q = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, c.D, c.N, c.Hq, c.B);
    g.k = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, c.D, c.M, c.Hk, c.B);
    g.v = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, c.M, c.D, c.Hk, c.B);
    g.d = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, c.D, c.N, c.Hq, c.B);
    for (vexo_tensor * t : { g.q, g.k, g.v, g.d }) {
        fill_uniform(t, rng, -1.0, 1.0);
    }
    // In the first case Q has 8 * 3 * 2 = 48 floats and K 8 * 5 * 2 = 80, so K's gradient starts
    // at byte 192 and V's at byte 512. With 5 * 8 * 2 floats for V the buffer has 128 + 80 = 208
    // elements.
    g.offs_k = pad16(vexo_nelements(g.q) * 4);
    g.offs_v = g.offs_k + pad16(vexo_nelements(g.k) * 4);
    // grad_v's rows are laid out over the query heads
    const int64_t n = (int64_t) (g.offs_v / 4) + c.M * c.D * c.Hq * c.B;
    // When query heads share key heads, V's part has room for Hq planes but only Hk are written.
    // The references leave the rest at zero and the whole buffer is compared, so the operator must
    // leave zeros there too.
    g.out = node(ctx, VEXO_OP_FLASH_ATTN_BACK, VEXO_TYPE_F32, { n }, { g.q, g.k, g.v, g.d });
    vexo_set_op_params_i32(g.out, 0, c.masked);
    // Four bytes of 0x7f make a float of about 3.4e38, so any element that was not cleared,
    // including those no gradient reaches, stands out against the references.
    fill_bytes(g.out, 0x7f); // the operator clears it first
    return g;
}

// Gradients of loss = sum(d * softmax(q*k^T/sqrt(D))*v^T) in double, summed
// over every query head sharing a key head. Returns the whole dst buffer.
std::vector<double> fab_double(const fab_case & c, const fab_graph & g) {
    const int64_t n = vexo_nelements(g.out);
    std::vector<double> out(n, 0.0);
    const double scale = 1.0 / std::sqrt((double) c.D);
    // Number of past keys, which every query may see even in the causal cases.
    const int64_t P = c.M - c.N;
    const size_t ok = g.offs_k / 4, ov = g.offs_v / 4;
    for (int64_t i3 = 0; i3 < c.B; ++i3) {
        for (int64_t iq2 = 0; iq2 < c.Hq; ++iq2) {
            // Sharing is interleaved here, unlike in the forward operator: with 4 query heads over
            // 2 key heads, heads 0 and 2 use key head 0, and heads 1 and 3 use key head 1.
            const int64_t ik2 = iq2 % c.Hk;
            for (int64_t iq1 = 0; iq1 < c.N; ++iq1) {
                // Count of visible keys. With N = 4 and M = 7 there are 3 past keys, so query 0
                // sees 4 keys and query 3 sees all 7. Keys beyond mb take no part in the soft-max
                // and get no gradient from this query.
                const int64_t mb = c.masked ? P + iq1 + 1 : c.M;
                std::vector<double> s(mb), p(mb), dp(mb), ds(mb);
                double max = -INFINITY;
                for (int64_t j = 0; j < mb; ++j) {
                    double dot = 0.0;
                    for (int64_t e = 0; e < c.D; ++e) {
                        dot += get_value(g.q, e, iq1, iq2, i3) * get_value(g.k, e, j, ik2, i3);
                    }
                    s[j] = dot * scale;
                    max = std::max(max, s[j]);
                }
                double sum = 0.0;
                for (int64_t j = 0; j < mb; ++j) {
                    sum += std::exp(s[j] - max);
                }
                double pdp = 0.0;
                for (int64_t j = 0; j < mb; ++j) {
                    p[j] = std::exp(s[j] - max) / sum;
                    dp[j] = 0.0;
                    for (int64_t e = 0; e < c.D; ++e) {
                        // The derivative of the loss by the weight p[j]: the value of key j times
                        // the incoming gradient. V is stored transposed, with the key index along
                        // the row.
                        dp[j] += get_value(g.v, j, e, ik2, i3) * get_value(g.d, e, iq1, iq2, i3);
                    }
                    pdp += p[j] * dp[j];
                }
                for (int64_t j = 0; j < mb; ++j) {
                    // The derivative by the unscaled dot product, through the soft-max and the
                    // scale. For p = {0.25, 0.75} and dp = {4, 0}, pdp is 1 and the result is
                    // {0.75, -0.75} times scale; the entries cancel because shifting all scores
                    // equally changes nothing.
                    ds[j] = p[j] * (dp[j] - pdp) * scale;
                }
                for (int64_t j = 0; j < mb; ++j) {
                    for (int64_t e = 0; e < c.D; ++e) {
                        // The product rule for the score q*k: Q's gradient collects K and K's
                        // collects Q, both weighted by ds, while V's uses the weight p directly. K
                        // and V add up over all queries and over the query heads that share them,
                        // so += is essential.
                        out[c.D * (iq1 + c.N * (iq2 + c.Hq * i3)) + e] += ds[j] * get_value(g.k, e, j, ik2, i3);
                        out[ok + c.D * (j + c.M * (ik2 + c.Hq * i3)) + e] += ds[j] * get_value(g.q, e, iq1, iq2, i3);
                        out[ov + c.M * (e + c.D * (ik2 + c.Hq * i3)) + j] += p[j] * get_value(g.d, e, iq1, iq2, i3);
                    }
                }
            }
        }
    }
    return out;
}

// The operator's single-precision order: per key plane, per repeat, per
// query row; the library's f32 dot product and soft-max row kernel, every
// update a rounded product then a rounded sum.
std::vector<float> fab_float(const fab_case & c, const fab_graph & g) {
    const int64_t n = vexo_nelements(g.out);
    std::vector<float> out(n, 0.0f);
    const float scale = 1.0f / sqrtf((float) c.D);
    const int64_t P = c.M - c.N;
    // The soft-max kernel gets a row padded to a multiple of 4: 7 keys become 8, and 9 become 12.
    const int64_t Mup = (c.M + 3) / 4 * 4;
    const size_t ok = g.offs_k / 4, ov = g.offs_v / 4;
    auto row = [](const vexo_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
        return (const float *) element_ptr(t, 0, i1, i2, i3);
    };
    // Reused for every query row, so each pass must set up all Mup scores again.
    std::vector<float> S(Mup), SM(Mup);
    for (int64_t i3 = 0; i3 < c.B; ++i3) {
        for (int64_t ik2 = 0; ik2 < c.Hk; ++ik2) {
            for (int64_t irep = 0; irep < c.Hq / c.Hk; ++irep) {
                // Visits all query heads of one key head before the next: with 4 over 2 the order
                // is 0, 2, 1, 3. Float addition depends on order, so the sums for shared K and V
                // would change bits if queries were visited otherwise.
                const int64_t iq2 = ik2 + irep * c.Hk;
                for (int64_t iq1 = 0; iq1 < c.N; ++iq1) {
                    const int64_t mb = c.masked ? P + iq1 + 1 : c.M;
                    const float * q = row(g.q, iq1, iq2, i3);
                    const float * d = row(g.d, iq1, iq2, i3);
                    for (int64_t j = 0; j < Mup; ++j) {
                        // Covers masked keys and padding alike: their exponential is 0, so they
                        // add nothing to the kernel's sum.
                        S[j] = -INFINITY;
                    }
                    for (int64_t j = 0; j < mb; ++j) {
                        vexo_vec_dot_f32((int) c.D, &S[j], 0, row(g.k, j, ik2, i3), 0, q, 0, 1);
                        S[j] = S[j] * scale;
                    }
                    float max = -INFINITY;
                    for (int64_t j = 0; j < mb; ++j) {
                        max = max > S[j] ? max : S[j];
                    }
                    // The kernel runs over the padded length, not mb, and its sum comes back in
                    // double; SM then holds weights that are not yet normalised.
                    const double sum = vexo_vec_soft_max_f32((int) Mup, SM.data(), S.data(), max);
                    // The reciprocal is taken in double and narrowed once, and each weight is
                    // multiplied by it. Dividing by the sum could round differently.
                    const float inv = (float) (1.0 / sum);
                    for (int64_t j = 0; j < mb; ++j) {
                        SM[j] = SM[j] * inv;
                        // The scores are no longer needed, so S now collects the derivative by
                        // each weight. Entries from mb on keep -infinity, which is why every later
                        // loop stops at mb.
                        S[j] = 0.0f;
                    }
                    for (int64_t e = 0; e < c.D; ++e) {
                        const float * vr = row(g.v, e, ik2, i3);
                        for (int64_t j = 0; j < mb; ++j) {
                            // Adds one V row at a time, so each S[j] is summed over e in
                            // increasing order with a rounding at every step, which a dot product
                            // per key need not reproduce.
                            S[j] = S[j] + vr[j] * d[e];
                        }
                    }
                    float dot = 0.0f;
                    vexo_vec_dot_f32((int) mb, &dot, 0, SM.data(), 0, S.data(), 0, 1);
                    for (int64_t j = 0; j < mb; ++j) {
                        // S changes meaning once more, to the derivative by the unscaled dot
                        // product. The grouping matters: subtract the mean, multiply by the
                        // weight, then scale, each step rounded.
                        S[j] = ((S[j] + -dot) * SM[j]) * scale;
                    }
                    // Each element of Q's gradient receives one addition per key, so the keys must
                    // be taken in increasing order.
                    for (int64_t j = 0; j < mb; ++j) {
                        const float * kr = row(g.k, j, ik2, i3);
                        for (int64_t e = 0; e < c.D; ++e) {
                            float & o = out[c.D * (iq1 + c.N * (iq2 + c.Hq * i3)) + e];
                            o = o + kr[e] * S[j];
                        }
                    }
                    // Here each element gets a single addition per query, so the order that counts
                    // is that of the outer query loops.
                    for (int64_t j = 0; j < mb; ++j) {
                        for (int64_t e = 0; e < c.D; ++e) {
                            float & o = out[ok + c.D * (j + c.M * (ik2 + c.Hq * i3)) + e];
                            o = o + q[e] * S[j];
                        }
                    }
                    for (int64_t e = 0; e < c.D; ++e) {
                        for (int64_t j = 0; j < mb; ++j) {
                            float & o = out[ov + c.M * (e + c.D * (ik2 + c.Hq * i3)) + j];
                            o = o + SM[j] * d[e];
                        }
                    }
                }
            }
        }
    }
    return out;
}

// The cases cover both mask settings, past keys, a key count that needs padding, two sequences,
// and key heads shared by several query heads. As above, the replica fixes the rounding and the
// double reference the mathematics.
TEST(FlashAttnBack, GradientsOfQKAndV) {
    const std::vector<fab_case> cases = {
        { "unmasked", 8, 3, 5, 2, 2, 1, 0 },
        { "causal, no past keys", 16, 6, 6, 1, 1, 2, 1 },
        { "causal with past keys, keys not a multiple of 4", 8, 4, 7, 3, 3, 1, 1 },
        { "query heads sharing key heads", 8, 3, 6, 4, 2, 1, 1 },
        { "head size below the key count", 4, 5, 9, 2, 1, 1, 0 },
    };
    graph_runner runner;
    for (const fab_case & c : cases) {
        fab_graph ref = build_fab(c, 31);
        const std::vector<float>  want_f = fab_float(c, ref);
        const std::vector<double> want_d = fab_double(c, ref);
        for (int nt : thread_counts()) {
            SCOPED_TRACE(c.what + ", " + std::to_string(nt) + " threads");
            fab_graph g = build_fab(c, 31);
            ASSERT_EQ(runner.compute(graph_of(g.ctx.get(), g.out), nt), VEXO_STATUS_SUCCESS);
            // Compares the entire buffer, so elements that belong to no gradient are checked as
            // well.
            EXPECT_TRUE(same_bytes(bytes_of(g.out), float_bytes(want_f), 4));
            EXPECT_TRUE(near_values(g.out, want_d, 5e-6, 5e-6));
        }
    }
}

// ---- refusals -----------------------------------------------------------------------

vexo_tensor * fa_node(vexo_context * ctx, vexo_type kt, vexo_type vt, int64_t D = 32, int64_t Dv = 32) {
    // Builds a node that is valid with the default sizes and F16 K/V; each case then changes what
    // it needs. The default D of 32 is also one whole block of Q8_1, so a quantized K has complete
    // rows.
    vexo_tensor * q = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, D, 2, 2, 1);
    vexo_tensor * k = vexo_new_tensor_4d(ctx, kt, D, 8, 2, 1);
    vexo_tensor * v = vexo_new_tensor_4d(ctx, vt, Dv, 8, 2, 1);
    // Cleared as raw bytes because the types differ from case to case.
    memset(q->data, 0, vexo_nbytes(q));
    memset(k->data, 0, vexo_nbytes(k));
    memset(v->data, 0, vexo_nbytes(v));
    return vexo_flash_attn_ext(ctx, q, k, v, nullptr, 1.0f, 0.0f, 0.0f);
}

// One head of size 4 with the other sizes free. N = 4 and M = 3 with the mask give P = -1, Dv = 5
// breaks nev1 == D, and masked = 2 is neither of the accepted flags.
vexo_tensor * fab_node(vexo_context * ctx, int64_t N, int64_t M, int64_t Dv, int masked) {
    vexo_tensor * q = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, 4, N, 1, 1);
    vexo_tensor * k = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, 4, M, 1, 1);
    vexo_tensor * v = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, M, Dv, 1, 1);
    vexo_tensor * d = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, 4, N, 1, 1);
    // 256 floats are more than any of these sizes needs: the largest layout, N = 4 and M = 3,
    // takes 16 + 12 + 12 = 40.
    vexo_tensor * t = node(ctx, VEXO_OP_FLASH_ATTN_BACK, VEXO_TYPE_F32, { 256 }, { q, k, v, d });
    vexo_set_op_params_i32(t, 0, masked);
    return t;
}

TEST(FlashAttnFatal, UnsupportedTypesAndBrokenRecords) {
    // the pools' threads are running: the child re-runs the test from the start
    const std::vector<fatal_case> cases = {
        // F32 K pairs with F32, which has no converter from floats
        { assert_regex("q_to_vec_dot && \"fattn: unsupported K-type\""),
          [](vexo_context * ctx) { return fa_node(ctx, VEXO_TYPE_F32, VEXO_TYPE_F16); } },
        // a K type without a dot-product kernel is refused, never called
        { "fattn: unsupported K-type",
          [](vexo_context * ctx) { return fa_node(ctx, VEXO_TYPE_Q8_1, VEXO_TYPE_F16); } },
        // F32 V has no converter to floats in the type table
        { assert_regex("v_to_float && \"fattn: unsupported V-type\""),
          [](vexo_context * ctx) { return fa_node(ctx, VEXO_TYPE_F16, VEXO_TYPE_F32); } },
        { assert_regex("nev0 == D"),
          [](vexo_context * ctx) { return fa_node(ctx, VEXO_TYPE_F16, VEXO_TYPE_F16, 32, 16); } },
        { fatal_error_in("ops-flash-attn.cpp"),
          [](vexo_context * ctx) {
              vexo_tensor * t = fa_node(ctx, VEXO_TYPE_F16, VEXO_TYPE_F16);
              // Replaces the stored precision after the node is built, so the operator itself has
              // to reject it when it runs.
              vexo_set_op_params_i32(t, 3, 2); // no such precision
              return t;
          } },
        { fatal_error_in("ops-flash-attn.cpp"),
          [](vexo_context * ctx) {
              vexo_tensor * t = fa_node(ctx, VEXO_TYPE_F16, VEXO_TYPE_F16);
              t->src[0]->type = VEXO_TYPE_F16; // query rows must be floats
              // Keeps the element stride in line with the two-byte type, so the record disagrees
              // with the operator on the type and not on the element size.
              t->src[0]->nb[0] = 2;
              return t;
          } },
        { assert_regex("t == 0 || t == 1"), [](vexo_context * ctx) { return fab_node(ctx, 2, 3, 4, 2); } },
        { assert_regex("P >= 0"), [](vexo_context * ctx) { return fab_node(ctx, 4, 3, 4, 1); } },
        { assert_regex("nev1 == D"), [](vexo_context * ctx) { return fab_node(ctx, 2, 3, 5, 0); } },
        { fatal_error_in("ops-flash-attn.cpp"),
          [](vexo_context * ctx) {
              vexo_tensor * t = fab_node(ctx, 2, 3, 4, 0);
              // Damaged after building, as in the forward case: the gradient operator also
              // requires float queries.
              t->src[0]->type = VEXO_TYPE_F16;
              return t;
          } },
    };
    // Each entry pairs the expected message with a function that builds the offending node.
    expect_fatal_nodes(cases);
}

} // namespace
