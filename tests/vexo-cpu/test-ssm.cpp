// State-space and recurrent operators on the CPU engine: SSM_CONV, SSM_SCAN
// and RWKV_WKV6 against loops written here, run once in float (the
// operators' own order of operations, so the results must match to the bit
// on every thread count) and once in double (the values themselves, within
// a tolerance); the state carried from token to token and from sequence to
// sequence, the softplus cut-off, the head split over more workers than
// heads, and the refusals.
#include "cpu-test-util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace cpu_test;

namespace {

// Trailing indices default to 0, so the same call reads a matrix or a 3-D tensor. The narrowing to
// float is exact for F32 elements.
float at(const vexo_tensor * t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    return (float) get_value(t, i0, i1, i2, i3);
}

// Every element of t equal to the float replica bit for bit and within
// abs_tol + rel_tol*|x| of the double reference.
void expect_matches(const vexo_tensor * t, const std::vector<float> & replica, const std::vector<double> & exact,
                    double abs_tol, double rel_tol) {
    // An ASSERT in here returns from this helper only; the calling test carries on with its next
    // step.
    const std::vector<double> got = values_of(t);
    // The loop below indexes replica with got's positions, so a length mismatch has to stop the
    // comparison first.
    ASSERT_EQ(got.size(), replica.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // Comparing bits rather than values tells -0 from +0 and lets a NaN match a NaN of the
        // same pattern, which == would do neither of.
        ASSERT_EQ(bits_of((float) got[i]), bits_of(replica[i])) << "element " << i << ": " << got[i];
    }
    EXPECT_TRUE(near_values(t, exact, abs_tol, rel_tol));
}

template <typename T>
std::vector<float> to_float(const std::vector<T> & v) {
    return std::vector<float>(v.begin(), v.end());
}

template <typename T>
std::vector<double> to_double(const std::vector<T> & v) {
    return std::vector<double>(v.begin(), v.end());
}

// ---- SSM_CONV -------------------------------------------------------------------------

// out[i1, i2, i3] = sum over i0 of sx[i2 + i0, i1, i3]*c[i0, i1], summed in
// T from 0 in index order.
template <typename T>
std::vector<T> ref_ssm_conv(const vexo_tensor * sx, const vexo_tensor * c) {
    // A row holds d_conv - 1 old values ahead of the new ones, so a row of 8 with a kernel of 4
    // gives 8 - 4 + 1 = 5 tokens.
    const int64_t d_conv = c->ne[0], d_inner = c->ne[1];
    const int64_t n_t = sx->ne[0] - d_conv + 1, n_s = sx->ne[2];
    std::vector<T> out;
    for (int64_t i3 = 0; i3 < n_s; ++i3) {
        for (int64_t i2 = 0; i2 < n_t; ++i2) {
            for (int64_t i1 = 0; i1 < d_inner; ++i1) {
                // Float addition is not associative: starting from 0 and adding the taps in index
                // order is what makes the float instance comparable bit for bit.
                T sum = 0;
                for (int64_t i0 = 0; i0 < d_conv; ++i0) {
                    // Both factors are widened before the multiplication, so the double instance
                    // does not inherit a product rounded to float.
                    sum += (T) at(sx, i2 + i0, i1, i3) * (T) at(c, i0, i1);
                }
                // Pushing channel by channel, then token by token, then sequence by sequence gives
                // the flat order of a [d_inner, n_t, n_s] result.
                out.push_back(sum);
            }
        }
    }
    return out;
}

// One shape to run: kernel width, channels, tokens and sequences. The input row length is derived
// from it as d_conv - 1 + n_t.
struct conv_case {
    const char * what;
    int64_t      d_conv, d_inner, n_t, n_s;
};

TEST(SsmConv, MatchesTheWindowedSumOnEveryThreadCount) {
    const conv_case cases[] = {
        { "one token: 3 old values and the new one", 4, 13, 1, 1 },
        { "13 channels: short last blocks and idle workers", 4, 13, 5, 2 },
        { "kernel of width 1", 1, 9, 3, 2 },
        { "long rows", 4, 67, 9, 3 },
        { "fewer channels than workers", 3, 2, 4, 2 },
    };
    std::mt19937 rng(71);
    graph_runner runner;
    for (const conv_case & c : cases) {
        SCOPED_TRACE(c.what);
        for (int nth : thread_counts()) {
            SCOPED_TRACE("threads " + std::to_string(nth));
            // A copy of rng, so each thread count of a case sees the same numbers and a failure on
            // one count alone points at the split, not the data.
            std::mt19937 data_rng(rng);
            vexo_context_ptr ctx = new_data_context(4 << 20);
            // For example, width 4 and 5 tokens need rows of 3 + 5 = 8 values.
            vexo_tensor * sx = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, c.d_conv - 1 + c.n_t, c.d_inner, c.n_s);
            vexo_tensor * k  = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, c.d_conv, c.d_inner);
            fill_uniform(sx, data_rng);
            fill_uniform(k, data_rng);
            vexo_tensor * dst = vexo_ssm_conv(ctx.get(), sx, k);
            ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), nth), VEXO_STATUS_SUCCESS);
            // The plan may not use more threads than the runner has, hence the minimum. Checking
            // it keeps a run that fell back to fewer workers from passing as a multi-threaded one.
            ASSERT_EQ(runner.plan().n_threads, std::min(nth, runner.max_threads()));

            // The absolute tolerance grows with the kernel width because each tap adds its own
            // rounding: 4e-6 for width 4, 1e-6 for width 1.
            expect_matches(dst, ref_ssm_conv<float>(sx, k), ref_ssm_conv<double>(sx, k), 1e-6 * (double) c.d_conv,
                           1e-6);
        }
        // Moves the shared generator on by one draw, so the next case does not start its copies
        // from the same state.
        rng.discard(1);
    }
}

// A hand-worked window. The row must hold d_conv - 1 + n_t values, since the tensor is sized from
// the row and n_t is only checked against the result.
struct window_case {
    const char *       what;
    int64_t            d_conv, n_t;
    std::vector<float> row;    // one channel's conv row
    std::vector<float> kernel;
    std::vector<float> want;   // one value per token
};

// The kernel's first tap meets the oldest value of the window, and the
// window moves one value per token.
TEST(SsmConv, WindowsByHand) {
    // Distinct powers of ten show which tap met which value: 1*1000 + 2*100 + 3*10 + 4*1 = 1234,
    // where a reversed kernel would give 4321. In the last case the windows are 1*10 + 2 = 12,
    // 2*10 + 3 = 23 and 3*10 + 4 = 34.
    const window_case cases[] = {
        { "d_conv 4, one token: all four values", 4, 1, { 1, 2, 3, 4 }, { 1000, 100, 10, 1 }, { 1234 } },
        { "d_conv 4, one token: the new value only", 4, 1, { 1, 2, 3, 4 }, { 0, 0, 0, 1 }, { 4 } },
        { "d_conv 2, three tokens", 2, 3, { 1, 2, 3, 4 }, { 10, 1 }, { 12, 23, 34 } },
    };
    graph_runner runner(2);
    for (const window_case & c : cases) {
        SCOPED_TRACE(c.what);
        vexo_context_ptr ctx = new_data_context(1 << 20);
        vexo_tensor * sx = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, (int64_t) c.row.size(), 1, 1);
        vexo_tensor * k  = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, c.d_conv, 1);
        // A plain copy is enough because a new F32 tensor is laid out without gaps.
        memcpy(sx->data, c.row.data(), c.row.size() * sizeof(float));
        memcpy(k->data, c.kernel.data(), c.kernel.size() * sizeof(float));
        vexo_tensor * dst = vexo_ssm_conv(ctx.get(), sx, k);
        ASSERT_EQ(dst->ne[1], c.n_t);
        ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 2), VEXO_STATUS_SUCCESS);
        // Small integers are exact in float, so no tolerance is needed.
        EXPECT_TRUE(near_values(dst, to_double(c.want), 0.0));
    }
}

// ---- SSM_SCAN -------------------------------------------------------------------------

struct scan_tensors {
    // The six operands in source order, s as src0 up to C as src5; the refusals below name them by
    // those numbers. The pointers refer to tensors made in a context, which must outlive this
    // struct.
    vexo_tensor * s, * x, * dt, * A, * B, * C;
};

// Allocates matching shapes but fills nothing. The refusal cases start from this valid set and
// replace one operand.
scan_tensors new_scan_tensors(vexo_context * ctx, int64_t d_state, int64_t d_inner, int64_t n_t, int64_t n_s) {
    scan_tensors t;
    t.s  = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, d_state, d_inner, n_s);
    t.x  = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, d_inner, n_t, n_s);
    t.dt = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, d_inner, n_t, n_s);
    // A has neither a token nor a sequence axis: the same decay rates serve them all, while B and
    // C change with each token.
    t.A  = vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, d_state, d_inner);
    t.B  = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, d_state, n_t, n_s);
    t.C  = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, d_state, n_t, n_s);
    return t;
}

vexo_tensor * scan_of(vexo_context * ctx, const scan_tensors & t) {
    return vexo_ssm_scan(ctx, t.s, t.x, t.dt, t.A, t.B, t.C);
}

// The outputs [d_inner, n_t, n_s] followed by the final states
// [d_state, d_inner, n_s], computed in T.
template <typename T>
std::vector<T> ref_ssm_scan(const scan_tensors & t) {
    // The shapes are taken from s and x, so the other operands must agree with them, as
    // new_scan_tensors arranges.
    const int64_t d_state = t.s->ne[0], d_inner = t.s->ne[1], n_t = t.x->ne[1], n_s = t.s->ne[2];
    std::vector<T> y, states;
    std::vector<std::vector<T>> per_seq_y((size_t) n_s);
    for (int64_t i3 = 0; i3 < n_s; ++i3) {
        // The recurrence runs on a copy made afresh for each sequence. The tests call this after
        // the graph has run, so t.s must still hold the initial states by then.
        std::vector<T> st((size_t) (d_state * d_inner));
        for (int64_t i1 = 0; i1 < d_inner; ++i1) {
            for (int64_t i0 = 0; i0 < d_state; ++i0) {
                st[(size_t) (i0 + i1 * d_state)] = (T) at(t.s, i0, i1, i3);
            }
        }
        // Tokens go outside channels because each token needs the state its predecessor left in
        // st.
        for (int64_t i2 = 0; i2 < n_t; ++i2) {
            for (int64_t i1 = 0; i1 < d_inner; ++i1) {
                const T dt    = (T) at(t.dt, i1, i2, i3);
                // Softplus approaches dt for large dt, and a float exp overflows to infinity near
                // 89, so dt is taken directly above 20. The value 20 itself still goes through
                // log1p, and a NaN fails the comparison and passes through unchanged.
                const T dt_sp = dt <= (T) 20 ? std::log1p(std::exp(dt)) : dt;
                const T x_dt  = (T) at(t.x, i1, i2, i3) * dt_sp;
                T sum = 0;
                for (int64_t i0 = 0; i0 < d_state; ++i0) {
                    // A reference, so the update lands in st and is what the next token decays.
                    T & s = st[(size_t) (i0 + i1 * d_state)];
                    // Decay the old state, then add this token's input. With s = 0.5, A = 0, B = x
                    // = 1 and a step of 25 the new state is 0.5*1 + 25 = 25.5.
                    s = s * std::exp(dt_sp * (T) at(t.A, i0, i1)) + (T) at(t.B, i0, i2, i3) * x_dt;
                    // The output reads the state after its update, so a token already contributes
                    // to its own output.
                    sum += s * (T) at(t.C, i0, i2, i3);
                }
                y.push_back(sum);
            }
        }
        // Final states are kept apart until the last sequence is done, because the result stores
        // the outputs of all sequences first.
        states.insert(states.end(), st.begin(), st.end());
    }
    // With 16 states, 13 channels, 3 tokens and 2 sequences this is 13*3*2 = 78 outputs followed
    // by 16*13*2 = 416 states.
    y.insert(y.end(), states.begin(), states.end());
    return y;
}

// One shape to run. Both n_t > 1 and n_s > 1 are needed to tell carrying a state between tokens
// from restarting it for a sequence.
struct scan_case {
    const char * what;
    int64_t      d_state, d_inner, n_t, n_s;
};

TEST(SsmScan, MatchesTheRecurrenceOnEveryThreadCount) {
    const scan_case cases[] = {
        { "16 states, 13 channels, 3 tokens, 2 sequences", 16, 13, 3, 2 },
        { "one state, one token", 1, 5, 1, 1 },
        { "two tokens: the second starts from the first's state", 4, 9, 2, 3 },
        { "fewer channels than workers", 8, 3, 4, 1 },
    };
    std::mt19937 rng(73);
    graph_runner runner;
    for (const scan_case & c : cases) {
        SCOPED_TRACE(c.what);
        for (int nth : thread_counts()) {
            SCOPED_TRACE("threads " + std::to_string(nth));
            std::mt19937 data_rng(rng);
            vexo_context_ptr ctx = new_data_context(4 << 20);
            const scan_tensors t = new_scan_tensors(ctx.get(), c.d_state, c.d_inner, c.n_t, c.n_s);
            fill_uniform(t.s, data_rng);
            fill_uniform(t.x, data_rng);
            fill_uniform(t.dt, data_rng, -4.0, 4.0);
            // The softplus step is not negative, so with A at or below 0 the factor exp(step*A)
            // stays at or below 1 and the states cannot blow up.
            fill_uniform(t.A, data_rng, -2.0, 0.0); // decaying states, as in a trained layer
            fill_uniform(t.B, data_rng);
            fill_uniform(t.C, data_rng);
            // a few steps on both sides of the softplus cut-off
            set_value(t.dt, 25.0, 0);
            // Exactly 20 on the last channel of the first token tests the inclusive edge. It has
            // to follow the random fill, and needs more than one channel or it would overwrite the
            // 25 set on channel 0.
            set_value(t.dt, 20.0, c.d_inner - 1);
            vexo_tensor * dst = scan_of(ctx.get(), t);
            ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), nth), VEXO_STATUS_SUCCESS);
            ASSERT_EQ(runner.plan().n_threads, std::min(nth, runner.max_threads()));

            expect_matches(dst, to_float(ref_ssm_scan<float>(t)), ref_ssm_scan<double>(t), 1e-5, 1e-5);
        }
        rng.discard(1);
    }
}

// One state per channel with A = 0 (no decay), s = 0.5 and x = B = C = 1:
// each token adds its step to the state, and y is the state. Channel by
// channel the step is the softplus of dt up to 20 and dt itself above.
TEST(SsmScan, StepsAroundTheSoftplusCutOff) {
    // A raw dt and the step expected from it, kept in float so that the expected sums round as the
    // operator's do.
    struct step_case {
        float dt;
        float step;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const step_case cases[] = {
        { 25.0f, 25.0f },     // above the cut-off: dt itself
        { 20.0f, 20.0f },     // log1pf(expf(20)) rounds to 20
        { 0.0f, log1pf(1.0f) },
        { -30.0f, log1pf(expf(-30.0f)) },
        { nan, nan },         // passes through
    };
    const int64_t d_inner = (int64_t) (sizeof(cases) / sizeof(cases[0]));
    // The second token makes the result depend on the state left by the first.
    const int64_t n_t = 2;

    vexo_context_ptr ctx = new_data_context(1 << 20);
    const scan_tensors t = new_scan_tensors(ctx.get(), 1, d_inner, n_t, 1);
    // With these at 1 the products drop out, leaving the softplus step as the only quantity added.
    for (vexo_tensor * one : { t.x, t.B, t.C }) {
        for_each_index(one, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { set_value(one, 1.0, i0, i1, i2, i3); });
    }
    for (int64_t i1 = 0; i1 < d_inner; ++i1) {
        set_value(t.s, 0.5, 0, i1);
        set_value(t.A, 0.0, 0, i1);
        for (int64_t i2 = 0; i2 < n_t; ++i2) {
            // Both tokens get the same dt, so a channel's step is added twice.
            set_value(t.dt, cases[i1].dt, i1, i2);
        }
    }
    vexo_tensor * dst = scan_of(ctx.get(), t);
    graph_runner runner(2);
    ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 2), VEXO_STATUS_SUCCESS);

    std::vector<double> want;
    for (int64_t i2 = 0; i2 < n_t; ++i2) { // the outputs of both tokens
        for (const step_case & c : cases) {
            // Added in float one step at a time, in the recurrence's order; 0.5 + 2*step could
            // round differently. For dt = 25 the outputs are 25.5 and then 50.5.
            want.push_back((0.5f + c.step) + (i2 == 1 ? c.step : 0.0f));
        }
    }
    for (const step_case & c : cases) { // the final states
        // With one state per channel and C = 1, the final state equals the second token's output.
        want.push_back((0.5f + c.step) + c.step);
    }
    EXPECT_TRUE(near_values(dst, want, 0.0));
}

// ---- RWKV_WKV6 ------------------------------------------------------------------------

struct wkv_tensors {
    // The six operands in source order. As with the scan, they point into the context that made
    // them.
    vexo_tensor * k, * v, * r, * tf, * td, * state;
};

wkv_tensors new_wkv_tensors(vexo_context * ctx, int64_t S, int64_t H, int64_t T, int64_t n_seqs) {
    wkv_tensors w;
    // S lies on the first axis of k but on the second of v, r and td. The other of the two axes
    // has length 1, so in memory without gaps the four share one flat index.
    w.k     = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, S, 1, H, T);
    w.v     = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, 1, S, H, T);
    w.r     = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, 1, S, H, T);
    // tf has no token axis; one value per head and lane applies to the whole run.
    w.tf    = vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, S, H);
    w.td    = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, 1, S, H, T);
    // Each sequence has one S by S matrix per head: 4*4*3 = 48 values for 3 heads of 4.
    w.state = vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, S * S * H, n_seqs);
    return w;
}

vexo_tensor * wkv_of(vexo_context * ctx, const wkv_tensors & w) {
    return vexo_rwkv_wkv6(ctx, w.k, w.v, w.r, w.tf, w.td, w.state);
}

// The T*C outputs followed by each sequence's final state, computed in R.
// Element (t, h, i) of k, v, r and td is at t*C + h*S + i; state entry
// (h, i, j) at h*S*S + i*S + j.
template <typename R>
std::vector<R> ref_wkv6(const wkv_tensors & w) {
    const int64_t S = w.k->ne[0], H = w.k->ne[2], T = w.k->ne[3], n_seqs = w.state->ne[1];
    // T counts the tokens of all sequences together and must divide evenly: 6 tokens in 2
    // sequences are 3 each. A zero n_seqs must not reach this division.
    const int64_t C = S * H, per_seq = T / n_seqs;
    // Raw indexing here and below assumes gapless F32 tensors, as new_wkv_tensors makes them.
    const float * k = (const float *) w.k->data;
    const float * v = (const float *) w.v->data;
    const float * r = (const float *) w.r->data;
    const float * tf = (const float *) w.tf->data;
    const float * td = (const float *) w.td->data;
    const float * s_in = (const float *) w.state->data;

    // The outputs must start at zero because each one gathers a term from every key lane i.
    std::vector<R> out((size_t) (T * C), (R) 0);
    std::vector<R> states;
    for (int64_t seq = 0; seq < n_seqs; ++seq) {
        // Sequence seq owns S*C consecutive floats of the input state; they are converted to R and
        // updated as a copy.
        std::vector<R> st(s_in + seq * S * C, s_in + (seq + 1) * S * C);
        // A sequence's tokens are consecutive: with 3 per sequence, sequence 1 takes tokens 3 to
        // 5.
        for (int64_t t = seq * per_seq; t < (seq + 1) * per_seq; ++t) {
            for (int64_t h = 0; h < H; ++h) {
                for (int64_t i = 0; i < S; ++i) {
                    const int64_t ti = t * C + h * S + i;
                    for (int64_t j = 0; j < S; ++j) {
                        // The product pairs value lane j with key lane i, so one token touches the
                        // head's whole S by S matrix.
                        const R kv = (R) v[t * C + h * S + j] * (R) k[ti];
                        R & s = st[(size_t) (h * S * S + i * S + j)];
                        // The output must read s before the next line changes it, or this token's
                        // kv would enter twice. With kv = 6, tf = 0.5, s = 4, r = 1 and td = 0.5
                        // the term is 6*0.5 + 4 = 7, and the state then becomes 4*0.5 + 6 = 8.
                        out[(size_t) (t * C + h * S + j)] += (kv * (R) tf[h * S + i] + s) * (R) r[ti];
                        s = s * (R) td[ti] + kv;
                    }
                }
            }
        }
        states.insert(states.end(), st.begin(), st.end());
    }
    // For S = 4, H = 3, T = 6 and 2 sequences, 6*12 = 72 outputs are followed by 2*4*12 = 96 state
    // values.
    out.insert(out.end(), states.begin(), states.end());
    return out;
}

// T is the total over the sequences and has to be a multiple of n_seqs.
struct wkv_case {
    const char * what;
    int64_t      S, H, T, n_seqs;
};

// The planner gives the operator one task; the runs on more threads make
// every worker enter the node, as when it shares a graph with a node of many
// tasks, so the head split and the barrier are exercised.
TEST(RwkvWkv6, MatchesTheRecurrenceOnEveryThreadCount) {
    const wkv_case cases[] = {
        { "two sequences of 3 tokens, 3 heads", 4, 3, 6, 2 },
        { "one sequence, 2 heads of 8", 8, 2, 5, 1 },
        { "one token per sequence", 3, 5, 4, 4 },
        { "a single lane", 1, 1, 1, 1 },
    };
    std::mt19937 rng(79);
    graph_runner runner;
    for (const wkv_case & c : cases) {
        SCOPED_TRACE(c.what);
        for (int nth : thread_counts()) {
            // Unforced runs check the planner's choice of one task; forced ones check that the
            // result stays the same when the other workers enter too.
            for (bool force : { false, true }) {
                SCOPED_TRACE("threads " + std::to_string(nth) + (force ? ", all entering" : ""));
                std::mt19937 data_rng(rng);
                vexo_context_ptr ctx = new_data_context(4 << 20);
                const wkv_tensors w = new_wkv_tensors(ctx.get(), c.S, c.H, c.T, c.n_seqs);
                // td is left out since it needs a range of its own, filled below.
                for (vexo_tensor * t : { w.k, w.v, w.r, w.tf, w.state }) {
                    fill_uniform(t, data_rng);
                }
                fill_uniform(w.td, data_rng, 0.05, 1.0); // decays in (0, 1)
                vexo_tensor * dst = wkv_of(ctx.get(), w);
                // stale values in the outputs must not survive the zeroing
                fill_bytes(dst, 0x41);
                ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), nth, force), VEXO_STATUS_SUCCESS);
                if (!force) {
                    // Holds for any requested thread count, but only when the planner's choice is
                    // left alone.
                    ASSERT_EQ(runner.plan().n_threads, 1);
                }

                expect_matches(dst, to_float(ref_wkv6<float>(w)), ref_wkv6<double>(w), 1e-5, 1e-5);
            }
        }
        rng.discard(1);
    }
}

// Each sequence starts from its own block of the input state: with zero
// keys nothing is added, so the outputs are the input states read through r
// and the final states are the input states decayed once per token.
TEST(RwkvWkv6, EachSequenceStartsFromItsOwnState) {
    const int64_t S = 2, H = 1, T = 6, n_seqs = 2;
    vexo_context_ptr ctx = new_data_context(1 << 20);
    const wkv_tensors w = new_wkv_tensors(ctx.get(), S, H, T, n_seqs);
    // Zero k and v make kv zero, which reduces the recurrence to out += s*r and s = s*td.
    for (vexo_tensor * t : { w.k, w.v, w.tf }) {
        memset(t->data, 0, vexo_nbytes(t));
    }
    float * r  = (float *) w.r->data;
    float * td = (float *) w.td->data;
    for (int64_t i = 0; i < S * T; ++i) {
        // r is indexed by key lane i, which selects a row of the state matrix. Row 0 alone is
        // read, so entries 0 and 1 of each block reach the outputs.
        r[i]  = i % S == 0 ? 1.0f : 0.0f; // read key lane 0 only
        td[i] = 0.5f;
    }
    // Blocks of S*S*H = 4 values. The second is ten times the first, so starting from the wrong
    // sequence's state shows at once.
    const float state[] = { 1, 2, 3, 4, /* sequence 1 */ 10, 20, 30, 40 };
    memcpy(w.state->data, state, sizeof(state));
    vexo_tensor * dst = wkv_of(ctx.get(), w);
    graph_runner runner(2);
    ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 2, true), VEXO_STATUS_SUCCESS);

    std::vector<double> want;
    for (int64_t t = 0; t < T; ++t) {
        // Three tokens per sequence: token 4 belongs to sequence 1 at age 1, so it has been halved
        // once and gives 5 and 10.
        const int64_t seq = t / 3, age = t % 3;
        const double decay = std::ldexp(1.0, (int) -age);
        want.push_back(state[seq * 4 + 0] * decay); // row 0 of the state, lane j = 0
        want.push_back(state[seq * 4 + 1] * decay);
    }
    for (int64_t seq = 0; seq < n_seqs; ++seq) {
        for (int64_t e = 0; e < 4; ++e) {
            // Three tokens halve each entry three times, including row 1, which r hides from the
            // outputs: 30 ends as 3.75.
            want.push_back(state[seq * 4 + e] / 8.0);
        }
    }
    // Halving these small integers is exact in binary, so equality can be demanded.
    EXPECT_TRUE(near_values(dst, want, 0.0));
}

// ---- refusals -------------------------------------------------------------------------

TEST(SsmFatal, RefusedOperands) {
    // Each case pairs the expected message with a builder for an otherwise valid node. Where the
    // result shape itself must be wrong, or given by hand, node() is used in place of the
    // operator's constructor.
    const std::vector<fatal_case> cases = {
        // SSM_CONV
        { fatal_error_in("ops-ssm.cpp"), [](vexo_context * ctx) {
              vexo_tensor * sx = vexo_new_tensor_3d(ctx, VEXO_TYPE_F16, 6, 4, 1);
              vexo_tensor * c  = vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 4, 4);
              return node(ctx, VEXO_OP_SSM_CONV, VEXO_TYPE_F32, { 4, 3, 1 }, { sx, c });
          } },
        { assert_regex("dst->ne[0] == nr"), [](vexo_context * ctx) {
              vexo_tensor * sx = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, 6, 4, 1);
              vexo_tensor * c  = vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 4, 4);
              // The kernel has 4 channels, so a result 5 wide is refused; 3 tokens is right for 6
              // - 4 + 1.
              return node(ctx, VEXO_OP_SSM_CONV, VEXO_TYPE_F32, { 5, 3, 1 }, { sx, c });
          } },
        { assert_regex("src0->nb[0] == sizeof(float)"), [](vexo_context * ctx) {
              vexo_tensor * base = vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, 2 * 6 * 4);
              // Elements sit 8 bytes apart, every second float of the base, while the row stride
              // of 48 = 6*8 is consistent with that.
              vexo_tensor * sx   = strided_view(ctx, base, VEXO_TYPE_F32, { 6, 4, 1, 1 }, { 8, 48, 192, 192 });
              vexo_tensor * c    = vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 4, 4);
              return vexo_ssm_conv(ctx, sx, c);
          } },
        { assert_regex("src1->nb[0] == sizeof(float)"), [](vexo_context * ctx) {
              vexo_tensor * sx = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, 6, 4, 1);
              // A square matrix keeps its shape when transposed, leaving the element stride as the
              // only thing wrong.
              vexo_tensor * c  = transposed_view(ctx, vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 4, 4));
              return vexo_ssm_conv(ctx, sx, c);
          } },
        { assert_regex("src0->nb[1] == src0->ne[0]*sizeof(float)"), [](vexo_context * ctx) {
              // Elements within a row are adjacent here; the gap lies between rows.
              vexo_tensor * sx = padded_rows(ctx, VEXO_TYPE_F32, { 6, 4, 1, 1 }, 2);
              vexo_tensor * c  = vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 4, 4);
              return vexo_ssm_conv(ctx, sx, c);
          } },
        // SSM_SCAN
        { fatal_error_in("ops-ssm.cpp"), [](vexo_context * ctx) {
              scan_tensors t = new_scan_tensors(ctx, 4, 3, 2, 1);
              t.s = vexo_new_tensor_3d(ctx, VEXO_TYPE_F16, 4, 3, 1);
              // The result is one flat vector: 3*2 outputs plus 4*3 states.
              return node(ctx, VEXO_OP_SSM_SCAN, VEXO_TYPE_F32, { 3 * 2 + 4 * 3 }, { t.s, t.x, t.dt, t.A, t.B, t.C });
          } },
        { assert_regex("vexo_nelements(src1) + vexo_nelements(src0) == vexo_nelements(dst)"), [](vexo_context * ctx) {
              const scan_tensors t = new_scan_tensors(ctx, 4, 3, 2, 1);
              // Room for the 6 outputs but not for the 12 final states.
              return node(ctx, VEXO_OP_SSM_SCAN, VEXO_TYPE_F32, { 3 * 2 }, { t.s, t.x, t.dt, t.A, t.B, t.C });
          } },
        { assert_regex("src3->nb[0] == sizeof(float)"), [](vexo_context * ctx) {
              scan_tensors t = new_scan_tensors(ctx, 4, 3, 2, 1);
              // Transposing a 3 by 4 matrix gives A its proper 4 by 3 shape, so the stride check
              // is reached rather than a shape mismatch.
              t.A = transposed_view(ctx, vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 3, 4));
              return node(ctx, VEXO_OP_SSM_SCAN, VEXO_TYPE_F32, { 3 * 2 + 4 * 3 }, { t.s, t.x, t.dt, t.A, t.B, t.C });
          } },
        { assert_regex("src0->nb[1] == src0->ne[0]*sizeof(float)"), [](vexo_context * ctx) {
              scan_tensors t = new_scan_tensors(ctx, 4, 3, 2, 1);
              t.s = padded_rows(ctx, VEXO_TYPE_F32, { 4, 3, 1, 1 }, 1);
              return node(ctx, VEXO_OP_SSM_SCAN, VEXO_TYPE_F32, { 3 * 2 + 4 * 3 }, { t.s, t.x, t.dt, t.A, t.B, t.C });
          } },
        { assert_regex("src0->nb[2] == src0->ne[0]*src0->ne[1]*sizeof(float)"), [](vexo_context * ctx) {
              scan_tensors t = new_scan_tensors(ctx, 4, 3, 2, 2);
              vexo_tensor * base = vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, 2 * 4 * 3 * 2);
              // Rows are packed at 16 bytes, but the sequences are 96 bytes apart where 4*3 floats
              // take 48.
              t.s = strided_view(ctx, base, VEXO_TYPE_F32, { 4, 3, 2, 1 }, { 4, 16, 96, 192 });
              return node(ctx, VEXO_OP_SSM_SCAN, VEXO_TYPE_F32, { 3 * 2 * 2 + 4 * 3 * 2 },
                          { t.s, t.x, t.dt, t.A, t.B, t.C });
          } },
        { assert_regex("src1->nb[3] == src1->ne[0]*src1->ne[1]*src1->ne[2]*sizeof(float)"), [](vexo_context * ctx) {
              scan_tensors t = new_scan_tensors(ctx, 4, 3, 2, 1);
              vexo_tensor * base = vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, 3 * 2 * 2);
              // Packed up to the third axis; only the outermost stride is 48 instead of 24. It is
              // refused although that axis has length 1.
              t.x = strided_view(ctx, base, VEXO_TYPE_F32, { 3, 2, 1, 1 }, { 4, 12, 24, 48 });
              return node(ctx, VEXO_OP_SSM_SCAN, VEXO_TYPE_F32, { 3 * 2 + 4 * 3 }, { t.s, t.x, t.dt, t.A, t.B, t.C });
          } },
        // RWKV_WKV6
        { fatal_error_in("ops-ssm.cpp"), [](vexo_context * ctx) {
              wkv_tensors w = new_wkv_tensors(ctx, 2, 2, 2, 1);
              w.k = vexo_new_tensor_4d(ctx, VEXO_TYPE_F16, 2, 1, 2, 2);
              return node(ctx, VEXO_OP_RWKV_WKV6, VEXO_TYPE_F32, { 4, 2 + 2 }, { w.k, w.v, w.r, w.tf, w.td, w.state });
          } },
        { assert_regex("C % HEADS == 0"), [](vexo_context * ctx) {
              const wkv_tensors w = new_wkv_tensors(ctx, 2, 3, 2, 1);
              // A width of 7 cannot be shared among 3 heads; the matching width would be 2*3 = 6.
              return node(ctx, VEXO_OP_RWKV_WKV6, VEXO_TYPE_F32, { 7, 2 + 2 }, { w.k, w.v, w.r, w.tf, w.td, w.state });
          } },
        { assert_regex("n_seqs > 0 && T % n_seqs == 0"), [](vexo_context * ctx) {
              // 5 tokens cannot be split into 2 equal sequences
              const wkv_tensors w = new_wkv_tensors(ctx, 2, 2, 5, 2);
              return wkv_of(ctx, w);
          } },
        { assert_regex("n_seqs > 0 && T % n_seqs == 0"), [](vexo_context * ctx) {
              // With no sequences the first half of the condition fails, which keeps the remainder
              // by zero from being evaluated.
              const wkv_tensors w = new_wkv_tensors(ctx, 2, 2, 3, 0);
              return wkv_of(ctx, w);
          } },
    };
    expect_fatal_nodes(cases);
}

} // namespace
