// Losses and the optimiser step on the CPU engine, on hand-built nodes (no
// constructor makes them): CROSS_ENTROPY_LOSS bit for bit against a replica
// of its per-worker partial sums and close to the double-precision loss,
// CROSS_ENTROPY_LOSS_BACK close to the double gradient and identical on
// every thread count, OPT_STEP_ADAMW bit for bit against its float update
// on strided rows; the edge values and the refusals.
#include "cpu-test-util.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace cpu_test;

namespace {

// Counts rows across planes: with 7 rows per plane, row 7 is the first of the second plane. This
// holds only while planes follow each other without a gap, so tensors from spaced() with several
// planes must not be read this way.
const float * row_of(const vexo_tensor * t, int64_t r) {
    return (const float *) ((const char *) t->data + r * t->nb[1]);
}

// Rows of targets that are distributions: positive, summing to 1.
void fill_distributions(vexo_tensor * t, std::mt19937 & rng) {
    fill_uniform(t, rng, 0.0, 1.0);
    for (int64_t r = 0; r < vexo_nrows(t); ++r) {
        // row_of() returns a const pointer; the cast is fine because the tensor's data is
        // writable.
        float * row = (float *) row_of(t, r);
        double sum = 0;
        for (int64_t i = 0; i < t->ne[0]; ++i) sum += row[i];
        // Dividing by the double sum leaves a total of 1 up to float rounding; a row of one
        // element becomes exactly 1.
        for (int64_t i = 0; i < t->ne[0]; ++i) row[i] = (float) (row[i] / sum);
    }
}

// The operands are passed on without a check here, which lets the refusal tests build nodes the
// operator must reject.
vexo_tensor * loss_node(vexo_context * ctx, vexo_tensor * logits, vexo_tensor * targets) {
    return node(ctx, VEXO_OP_CROSS_ENTROPY_LOSS, VEXO_TYPE_F32, { 1 }, { logits, targets });
}

vexo_tensor * loss_back_node(vexo_context * ctx, vexo_tensor * logits, vexo_tensor * targets, float d) {
    // The gradient flowing into the scalar loss is itself a one-element tensor, passed as the
    // third source.
    vexo_tensor * grad = vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, 1);
    set_value(grad, d, 0);
    return node(ctx, VEXO_OP_CROSS_ENTROPY_LOSS_BACK, VEXO_TYPE_F32, { logits->ne[0], logits->ne[1], logits->ne[2] },
                { logits, targets, grad });
}

// ---- CROSS_ENTROPY_LOSS ---------------------------------------------------------------

// The loss as nth workers form it: float partial sums over contiguous row
// blocks, each row's log-soft-max summed in double, the partials added in
// worker order in double.
float replica_loss(const vexo_tensor * logits, const vexo_tensor * targets, int nth) {
    const int64_t nc = logits->ne[0], nr = vexo_nrows(logits);
    // Rounded up, so the last blocks may be short or empty: 14 rows on 4 workers give blocks of 4,
    // 4, 4 and 2, while 2 rows leave workers 2 and 3 with a partial sum of 0.
    const int64_t dr = (nr + nth - 1) / nth;
    std::vector<float> st((size_t) nc), sums((size_t) nth, 0.0f);
    for (int w = 0; w < nth; ++w) {
        for (int64_t r = dr * w; r < std::min(dr * w + dr, nr); ++r) {
            const float * x = row_of(logits, r);
            const float * t = row_of(targets, r);
            float max = -INFINITY;
            // Subtracting the maximum makes the largest exponent 0, so for finite logits expf
            // cannot overflow and the sum lies between 1 and nc.
            for (int64_t i = 0; i < nc; ++i) max = max > x[i] ? max : x[i];
            double sum = 0;
            for (int64_t i = 0; i < nc; ++i) {
                st[(size_t) i] = x[i] - max;
                sum += (double) expf(st[(size_t) i]);
            }
            // The sum is rounded to float before the logarithm. Each such narrowing belongs to the
            // result being reproduced; keeping double here could change the last bit.
            const float lse = logf((float) sum);
            double row = 0;
            // The product is formed in float and only then widened, and adding -lse mirrors an add
            // of a negated constant.
            for (int64_t i = 0; i < nc; ++i) row += (double) ((st[(size_t) i] + -lse) * t[i]);
            // The row total is narrowed before it joins the worker's partial sum, so the grouping
            // of rows, and with it the thread count, can change the final bits.
            sums[(size_t) w] += (float) row;
        }
    }
    double total = 0;
    for (float s : sums) total += (double) s;
    // Multiplies by a rounded float reciprocal instead of dividing by nr, which can differ in the
    // last bit, for example for 3 rows where 1/3 is not exact.
    return (float) total * (-1.0f / (float) nr);
}

// The reference for accuracy: the same formula in double and without worker blocks, so its value
// does not depend on the thread count.
double exact_loss(const vexo_tensor * logits, const vexo_tensor * targets) {
    const int64_t nc = logits->ne[0], nr = vexo_nrows(logits);
    double loss = 0;
    for (int64_t r = 0; r < nr; ++r) {
        const float * x = row_of(logits, r);
        const float * t = row_of(targets, r);
        double max = -INFINITY, sum = 0;
        for (int64_t i = 0; i < nc; ++i) max = std::max(max, (double) x[i]);
        for (int64_t i = 0; i < nc; ++i) sum += std::exp(x[i] - max);
        // Adds -t * log(softmax) per class, with the logarithm taken as x - max - log(sum), so a
        // tiny probability never has to be formed and then logged.
        for (int64_t i = 0; i < nc; ++i) loss -= t[i] * (x[i] - max - std::log(sum));
    }
    return loss / (double) nr;
}

struct loss_case {
    const char * what;
    // The rows count is per plane; the loss averages over rows * planes, 14 in the first case.
    int64_t      nc, rows, planes;
};

// 33 is 8 groups of four and one left over. With one class the soft-max is 1 and the loss zero
// whatever the logit: the replica multiplies 0 by -1/9 and gets -0.0, whose sign the bit
// comparison sees.
const loss_case kLossCases[] = {
    { "5 classes, 7 rows in 2 planes", 5, 7, 2 },
    { "33 classes: a tail past the groups of four", 33, 3, 1 },
    { "one row per worker and fewer", 8, 2, 1 },
    { "one class", 1, 9, 1 },
};

TEST(CrossEntropyLoss, PartialSumsPerWorker) {
    std::mt19937 rng(137);
    graph_runner runner;
    for (const loss_case & c : kLossCases) {
        SCOPED_TRACE(c.what);
        for (int nth : thread_counts()) {
            SCOPED_TRACE("threads " + std::to_string(nth));
            vexo_context_ptr ctx = new_data_context(1 << 20);
            // rows spaced apart, so that they are found through nb1
            vexo_tensor * logits  = padded_rows(ctx.get(), VEXO_TYPE_F32, { c.nc, c.rows, c.planes, 1 }, 3);
            // The targets get a different gap from the logits, so stepping both by one stride
            // reads wrong rows.
            vexo_tensor * targets = padded_rows(ctx.get(), VEXO_TYPE_F32, { c.nc, c.rows, c.planes, 1 }, 1);
            fill_uniform(logits, rng, -6.0, 6.0);
            fill_distributions(targets, rng);
            vexo_tensor * dst = loss_node(ctx.get(), logits, targets);
            ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), nth), VEXO_STATUS_SUCCESS);
            // The runner caps the threads, and the replica must use the count that really ran,
            // since the block size follows from it.
            ASSERT_EQ(runner.plan().n_threads, std::min(nth, runner.max_threads()));

            const float got = *(const float *) dst->data;
            EXPECT_EQ(bits_of(got), bits_of(replica_loss(logits, targets, runner.plan().n_threads))) << got;
            const double want = exact_loss(logits, targets);
            // The margin is absolute near a zero loss and grows with the loss when that is large.
            EXPECT_NEAR(got, want, 1e-5 * (1.0 + std::fabs(want)));
        }
    }
}

TEST(CrossEntropyLoss, EdgeRows) {
    const float inf = std::numeric_limits<float>::infinity();
    struct edge_case {
        const char *       what;
        int64_t            nc;
        std::vector<float> logits, targets;
        double             want; // NaN: a NaN loss
    };
    // For [0, 0] the maximum is 0, the sum 2 and the loss log 2; two such rows still give log 2,
    // where a sum over rows would give twice that. For a row of -inf, -inf minus -inf is already
    // NaN. With a logit of 40, exp(-40) is about 4e-18, too small to change a double 1, so the
    // loss is 0.
    const edge_case cases[] = {
        { "[0, 0] against [1, 0] is log 2", 2, { 0, 0 }, { 1, 0 }, std::log(2.0) },
        { "two such rows: the mean over rows", 2, { 0, 0, 0, 0 }, { 1, 0, 1, 0 }, std::log(2.0) },
        { "a row of -inf is NaN", 2, { -inf, -inf }, { 1, 0 }, std::nan("") },
        { "a certain class with its target", 3, { 40, 0, 0 }, { 1, 0, 0 }, 0.0 },
    };
    graph_runner runner(2);
    for (const edge_case & c : cases) {
        SCOPED_TRACE(c.what);
        vexo_context_ptr ctx = new_data_context(1 << 20);
        // The row count follows from the length of the list: 4 logits at 2 classes are 2 rows.
        const int64_t rows = (int64_t) c.logits.size() / c.nc;
        vexo_tensor * logits  = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, c.nc, rows);
        vexo_tensor * targets = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, c.nc, rows);
        memcpy(logits->data, c.logits.data(), c.logits.size() * sizeof(float));
        memcpy(targets->data, c.targets.data(), c.targets.size() * sizeof(float));
        vexo_tensor * dst = loss_node(ctx.get(), logits, targets);
        ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 2), VEXO_STATUS_SUCCESS);
        EXPECT_TRUE(near_values(dst, { c.want }, 1e-6));
    }
}

// ---- CROSS_ENTROPY_LOSS_BACK ----------------------------------------------------------

TEST(CrossEntropyLossBack, IsTheGradientOfTheMeanLoss) {
    std::mt19937 rng(139);
    graph_runner runner;
    // A value other than 1, so that leaving out the factor would show.
    const float d = 0.75f;
    for (const loss_case & c : kLossCases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> first;
        for (int nth : thread_counts()) {
            SCOPED_TRACE("threads " + std::to_string(nth));
            // A copy of the outer generator, so the thread counts within a case get the same
            // logits and targets; without that their results could not be compared byte for byte.
            std::mt19937 data_rng(rng);
            vexo_context_ptr ctx = new_data_context(1 << 20);
            // Packed tensors, unlike in the test of the loss: the backward operator asserts
            // contiguous logits.
            vexo_tensor * logits  = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, c.nc, c.rows, c.planes);
            vexo_tensor * targets = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, c.nc, c.rows, c.planes);
            fill_uniform(logits, data_rng, -6.0, 6.0);
            // The targets must sum to 1: the derivative of the loss by a logit is softmax * sum(t)
            // - t, and only then does it reduce to softmax - t.
            fill_distributions(targets, data_rng);
            vexo_tensor * dst = loss_back_node(ctx.get(), logits, targets, d);
            ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), nth), VEXO_STATUS_SUCCESS);

            // (softmax - target)*d/nr
            const int64_t nr = vexo_nrows(logits);
            std::vector<double> want;
            for (int64_t r = 0; r < nr; ++r) {
                const float * x = row_of(logits, r);
                const float * t = row_of(targets, r);
                double max = -INFINITY, sum = 0;
                for (int64_t i = 0; i < c.nc; ++i) max = std::max(max, (double) x[i]);
                for (int64_t i = 0; i < c.nc; ++i) sum += std::exp(x[i] - max);
                for (int64_t i = 0; i < c.nc; ++i) want.push_back((std::exp(x[i] - max) / sum - t[i]) * d / (double) nr);
            }
            EXPECT_TRUE(near_values(dst, want, 1e-7, 1e-5));

            // rows are disjoint and each one's arithmetic is fixed
            const std::vector<uint8_t> bytes = bytes_of(dst);
            // The first thread count sets the reference bytes and the later ones are held against
            // it.
            if (first.empty()) {
                first = bytes;
            } else {
                EXPECT_TRUE(same_bytes(bytes, first, 4));
            }
        }
        // Moves the outer generator on by one step; the copies do not advance it, so the next case
        // would otherwise start from the same state.
        rng.discard(1);
    }
}

TEST(CrossEntropyLossBack, TwoEqualLogits) {
    vexo_context_ptr ctx = new_data_context(1 << 20);
    vexo_tensor * logits  = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 2, 1);
    vexo_tensor * targets = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 2, 1);
    const float x[2] = { 0, 0 }, t[2] = { 1, 0 };
    memcpy(logits->data, x, sizeof(x));
    memcpy(targets->data, t, sizeof(t));
    vexo_tensor * dst = loss_back_node(ctx.get(), logits, targets, 1.0f);
    graph_runner runner(2);
    ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 2), VEXO_STATUS_SUCCESS);
    // The soft-max is [0.5, 0.5], less the target [1, 0], with d and the row count both 1. Halves
    // are exact in float, hence the zero tolerance.
    EXPECT_TRUE(near_values(dst, { -0.5, 0.5 }, 0.0));
}

// ---- OPT_STEP_ADAMW -------------------------------------------------------------------

struct adamw_hparams {
    // The order of the fields is the layout of the parameter tensor, since new_adamw() copies the
    // struct byte for byte; reordering or adding one changes what the operator reads.
    float alpha, beta1, beta2, eps, wd, beta1h, beta2h;
};

struct adamw_tensors {
    // Passed to the node as sources 0 to 4 in this order. The step rewrites w, m and v in place,
    // only reads g, and takes its seven floats from p.
    vexo_tensor * w, * g, * m, * v, * p;
};

// A view whose rows are pad floats apart and whose planes and blocks of
// planes have gaps of their own, so that every stride tells.
vexo_tensor * spaced(vexo_context * ctx, std::array<int64_t, 4> ne, int64_t pad) {
    // For ne = {7, 3, 2, 2} and pad = 2: nb1 = 9 * 4 = 36, nb2 = 3 * 36 + 12 = 120, nb3 = 2 * 120
    // + 20 = 260 bytes.
    const size_t nb1 = (size_t) (ne[0] + pad) * sizeof(float);
    const size_t nb2 = nb1 * (size_t) ne[1] + 3 * sizeof(float);
    const size_t nb3 = nb2 * (size_t) ne[2] + 5 * sizeof(float);
    // Sized by whole outer blocks, so the gaps after the last row and plane exist as well: 2 * 260
    // bytes are 130 floats.
    vexo_tensor * base = vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, (int64_t) (nb3 * (size_t) ne[3] / sizeof(float)));
    return strided_view(ctx, base, VEXO_TYPE_F32, ne, { sizeof(float), nb1, nb2, nb3 });
}

adamw_tensors new_adamw(vexo_context * ctx, std::array<int64_t, 4> ne, int64_t pad, const adamw_hparams & h) {
    adamw_tensors t;
    t.w = spaced(ctx, ne, pad);
    t.g = spaced(ctx, ne, pad);
    t.m = spaced(ctx, ne, pad);
    t.v = spaced(ctx, ne, pad);
    t.p = vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, 7);
    memcpy(t.p->data, &h, sizeof(h));
    return t;
}

vexo_tensor * adamw_node(vexo_context * ctx, const adamw_tensors & t) {
    // The node gets the shape of w, but the tests read the outcome from t.w, t.m and t.v.
    return node(ctx, VEXO_OP_OPT_STEP_ADAMW, VEXO_TYPE_F32, { t.w->ne[0], t.w->ne[1], t.w->ne[2], t.w->ne[3] },
                { t.w, t.g, t.m, t.v, t.p });
}

TEST(OptStepAdamw, UpdatesEveryElementInPlace) {
    struct adamw_case {
        const char *           what;
        std::array<int64_t, 4> ne;
        adamw_hparams          h;
    };
    // 67 elements leave 3 over after groups of 4, 8, 16 or 32, so a scalar tail runs beside a
    // vector loop of such a width. The last case has only two rows to share.
    const adamw_case cases[] = {
        { "rows over three dimensions", { 7, 3, 2, 2 }, { 1e-3f, 0.9f, 0.999f, 1e-8f, 0.1f, 1.5f, 2.0f } },
        { "one long row", { 67, 1, 1, 1 }, { 0.01f, 0.8f, 0.99f, 1e-6f, 0.0f, 1.0f, 1.0f } },
        { "more workers than rows", { 5, 2, 1, 1 }, { 0.5f, 0.5f, 0.5f, 1e-3f, 0.5f, 2.0f, 4.0f } },
    };
    std::mt19937 rng(149);
    graph_runner runner;
    for (const adamw_case & c : cases) {
        SCOPED_TRACE(c.what);
        for (int nth : thread_counts()) {
            SCOPED_TRACE("threads " + std::to_string(nth));
            std::mt19937 data_rng(rng);
            vexo_context_ptr ctx = new_data_context(1 << 20);
            const adamw_tensors t = new_adamw(ctx.get(), c.ne, 2, c.h);
            // the gaps between rows and planes must survive
            for (vexo_tensor * x : { t.w, t.m, t.v }) {
                // Must run before the random fill, which then overwrites the elements and leaves
                // the gaps marked.
                fill_base(x, 0x42);
            }
            for (vexo_tensor * x : { t.w, t.g, t.m }) {
                fill_uniform(x, data_rng);
            }
            // Kept from going negative because the update takes the square root of this tensor.
            fill_uniform(t.v, data_rng, 0.0, 1.0);
            // Copied before the step, since computing overwrites w, m and v; the copy of g proves
            // afterwards that it was not changed.
            const std::vector<double> w0 = values_of(t.w), g = values_of(t.g), m0 = values_of(t.m), v0 = values_of(t.v);
            ASSERT_EQ(runner.compute(graph_of(ctx.get(), adamw_node(ctx.get(), t)), nth), VEXO_STATUS_SUCCESS);

            const adamw_hparams & h = c.h;
            // The weight decay acts as a factor on w, apart from the gradient: alpha = 1e-3 and wd
            // = 0.1 keep 0.9999 of it.
            const float keep = 1.0f - h.alpha * h.wd, b1 = 1.0f - h.beta1, b2 = 1.0f - h.beta2;
            std::vector<double> want_w, want_m, want_v;
            // With the third case's parameters, w = 1, g = 2 and zero moments: m = 1, v = 4 * 0.5
            // = 2, mh = 2, vh = sqrt(8) + 0.001 = 2.8294, and w becomes 0.75 - 0.5 * 2 / 2.8294,
            // about 0.3966.
            for (size_t i = 0; i < w0.size(); ++i) {
                const float gi = (float) g[i];
                const float m = (float) m0[i] * h.beta1 + gi * b1;
                // Squaring the gradient before scaling by b2 fixes the rounding; gi * (gi * b2)
                // may differ in the last bit and fail the exact comparison.
                const float v = (float) v0[i] * h.beta2 + (gi * gi) * b2;
                const float mh = m * h.beta1h;
                // The eps term is added after the root, not under it.
                const float vh = sqrtf(v * h.beta2h) + h.eps;
                want_w.push_back((float) w0[i] * keep - (h.alpha * mh) / vh);
                want_m.push_back(m);
                want_v.push_back(v);
            }
            EXPECT_TRUE(near_values(t.w, want_w, 0.0));
            EXPECT_TRUE(near_values(t.m, want_m, 0.0));
            EXPECT_TRUE(near_values(t.v, want_v, 0.0));
            EXPECT_TRUE(near_values(t.g, g, 0.0)); // only read
            // The tensor g is left out because its gaps were never filled with the marker.
            for (vexo_tensor * x : { t.w, t.m, t.v }) {
                EXPECT_TRUE(untouched_outside(x, 0x42));
            }
        }
        rng.discard(1);
    }
}

// The first step from zero moments without bias terms: m = 0.1g and
// v = 0.001g^2, so a positive g moves w by -alpha*0.1/sqrt(0.001); without
// weight decay w itself is kept exactly.
TEST(OptStepAdamw, FirstStepFromZeroMoments) {
    const float alpha = 0.01f;
    for (float wd : { 0.0f, 0.5f }) {
        SCOPED_TRACE("wd " + std::to_string(wd));
        vexo_context_ptr ctx = new_data_context(1 << 20);
        // With eps = 0 the quotient is defined only because the gradients are nonzero; a zero
        // gradient would give 0 / 0.
        const adamw_tensors t = new_adamw(ctx.get(), { 3, 1, 1, 1 }, 0, { alpha, 0.9f, 0.999f, 0.0f, wd, 1.0f, 1.0f });
        const float w0[3] = { 1.0f, -2.0f, 0.3f }, g[3] = { 2.0f, 0.5f, 7.0f };
        memcpy(t.w->data, w0, sizeof(w0));
        memcpy(t.g->data, g, sizeof(g));
        memset(t.m->data, 0, 3 * sizeof(float));
        memset(t.v->data, 0, 3 * sizeof(float));
        graph_runner runner(2);
        ASSERT_EQ(runner.compute(graph_of(ctx.get(), adamw_node(ctx.get(), t)), 2), VEXO_STATUS_SUCCESS);
        for (int i = 0; i < 3; ++i) {
            // Takes out the decay first, so both weight decays leave the same gradient step: for w
            // = 1 and wd = 0.5 the base is 1 * (1 - 0.005) = 0.995.
            const double moved = get_value(t.w, i) - (double) (w0[i] * (1.0f - alpha * wd));
            // The gradient cancels between 0.1g and the root of 0.001g^2, so 2, 0.5 and 7 all move
            // w by about -0.0316.
            EXPECT_NEAR(moved, -alpha * 0.1 / std::sqrt(0.001), 1e-6) << "element " << i;
            EXPECT_NEAR(get_value(t.m, i), 0.1 * g[i], 1e-6 * g[i]);
            EXPECT_NEAR(get_value(t.v, i), 0.001 * g[i] * g[i], 1e-6 * g[i] * g[i]);
        }
    }
}

// ---- refusals -------------------------------------------------------------------------

TEST(LossFatal, RefusedOperands) {
    // Builds a node that passes the checks when n_params is 7, so a caller can spoil a single
    // operand. The zero parameters do not matter, as the operator aborts before using them.
    auto adamw_with = [](vexo_context * ctx, int64_t n_params) {
        adamw_tensors t = new_adamw(ctx, { 4, 2, 1, 1 }, 0, { 0, 0, 0, 0, 0, 0, 0 });
        t.p = vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, n_params);
        return adamw_node(ctx, t);
    };
    auto f32 = [](vexo_context * ctx, int64_t n0, int64_t n1) { return vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, n0, n1); };
    const std::vector<fatal_case> cases = {
        { fatal_error_in("ops-loss.cpp"), [&](vexo_context * ctx) {
              return loss_node(ctx, vexo_new_tensor_2d(ctx, VEXO_TYPE_F16, 4, 2), f32(ctx, 4, 2));
          } },
        { fatal_error_in("ops-loss.cpp"), [&](vexo_context * ctx) {
              return loss_back_node(ctx, vexo_new_tensor_2d(ctx, VEXO_TYPE_F16, 4, 2), f32(ctx, 4, 2), 1.0f);
          } },
        { fatal_error_in("ops-loss.cpp"), [&](vexo_context * ctx) {
              vexo_tensor * dst = adamw_with(ctx, 7);
              // Only the type of source 0 changes, while its shape stays [4, 2] like the rest.
              dst->src[0] = vexo_new_tensor_2d(ctx, VEXO_TYPE_F16, 4, 2);
              return dst;
          } },
        { assert_regex("src1->type == VEXO_TYPE_F32"), [&](vexo_context * ctx) {
              // The logits are f32 here, so the choice by type succeeds and the check of the
              // targets' type is reached.
              return loss_node(ctx, f32(ctx, 4, 2), vexo_new_tensor_2d(ctx, VEXO_TYPE_F16, 4, 2));
          } },
        { assert_regex("vexo_are_same_shape(src0, src1)"), [&](vexo_context * ctx) {
              return loss_node(ctx, f32(ctx, 4, 2), f32(ctx, 4, 3));
          } },
        { assert_regex("vexo_is_scalar(dst)"), [&](vexo_context * ctx) {
              vexo_tensor * dst = loss_node(ctx, f32(ctx, 4, 2), f32(ctx, 4, 2));
              // Takes valid operands from a first node and gives them a destination of two
              // elements, so only the scalar check can fail.
              return node(ctx, VEXO_OP_CROSS_ENTROPY_LOSS, VEXO_TYPE_F32, { 2 }, { dst->src[0], dst->src[1] });
          } },
        { assert_regex("vexo_is_contiguous(src0)"), [&](vexo_context * ctx) {
              vexo_tensor * x = padded_rows(ctx, VEXO_TYPE_F32, { 4, 2, 1, 1 }, 1);
              return loss_back_node(ctx, x, f32(ctx, 4, 2), 1.0f);
          } },
        { assert_regex("vexo_are_same_shape(src0, src1) && vexo_are_same_shape(src0, dst)"), [&](vexo_context * ctx) {
              // Both shapes have 8 elements, so comparing element counts alone would let this
              // through.
              return loss_back_node(ctx, f32(ctx, 4, 2), f32(ctx, 2, 4), 1.0f);
          } },
        { assert_regex("vexo_nelements(adamw_params) == 7"), [&](vexo_context * ctx) { return adamw_with(ctx, 6); } },
        { assert_regex("vexo_nelements(adamw_params) == 7"), [&](vexo_context * ctx) { return adamw_with(ctx, 8); } },
        { assert_regex("vexo_are_same_shape(src0, src0_grad_m)"), [&](vexo_context * ctx) {
              vexo_tensor * dst = adamw_with(ctx, 7);
              // Again 8 elements, as in [4, 2], but arranged as a single row.
              dst->src[2] = f32(ctx, 8, 1);
              return dst;
          } },
        { assert_regex("nb00 == sizeof(float)"), [&](vexo_context * ctx) {
              vexo_tensor * dst = adamw_with(ctx, 7);
              // The four operands are transposed together so their shapes still agree at [4, 2];
              // what fails is the element stride, 8 bytes instead of 4.
              for (int i = 0; i < 4; ++i) {
                  dst->src[i] = transposed_view(ctx, f32(ctx, 2, 4));
              }
              return dst;
          } },
    };
    expect_fatal_nodes(cases);
}

// The loss's work buffer holds a partial sum and a scratch row per worker;
// a plan's smaller buffer is refused before anything is written.
TEST(LossFatal, WorkBufferTooSmall) {
    // One thread and 16 classes need 4 * (1 + 16) = 68 bytes and the plan reports 64. The vector
    // keeps its planned size and only the reported one is cut, so the abort comes from the size
    // check and not from a stray write. Graph and plan are made inside the death statement,
    // without a runner, so that the plan can be altered.
    EXPECT_DEATH(
        {
            vexo_test::no_debugger();
            vexo_context_ptr ctx = new_data_context(1 << 20);
            vexo_tensor * dst = loss_node(ctx.get(), vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 16, 2),
                                          vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 16, 2));
            vexo_cgraph * graph = graph_of(ctx.get(), dst);
            vexo_cplan plan = vexo_graph_plan(graph, 1, nullptr);
            std::vector<uint8_t> work(plan.work_size);
            plan.work_data = work.data();
            plan.work_size = sizeof(float) * 16; // one short of 1 + 16 floats
            vexo_graph_compute(graph, &plan);
        },
        assert_regex("params->wsize >= sizeof(float) * (nth + nth * nc)"));
}

} // namespace
