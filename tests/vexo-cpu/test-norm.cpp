// Normalisation operators on the CPU engine: NORM, RMS_NORM, RMS_NORM_BACK
// and GROUP_NORM bit for bit against scalar replicas of their fixed order of
// operations (double sums in index order, float statistics) and close to
// plain double-precision formulas, on strided rows, in place and not, with
// results independent of the thread count; their edge cases and refusals.
#include "cpu-test-util.h"
#include "vexo-cpu/ops-index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace cpu_test;

namespace {

// A tensor whose rows sit pad floats apart inside a wider parent.
vexo_tensor * padded(vexo_context * ctx, const int64_t * ne, int64_t pad) {
    // The parent rows are ne[0] + pad floats long, and the view narrows only ne[0], leaving the
    // strides of the parent in place. With ne[0] 37 and pad 3 the next row starts 40 floats on, so
    // code that steps through rows as if they were packed lands in the filler bytes instead of the
    // data.
    vexo_tensor * parent = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, ne[0] + pad, ne[1], ne[2], ne[3]);
    fill_bytes(parent, 0xA5);
    vexo_tensor * t = vexo_view_tensor(ctx, parent);
    t->ne[0] = ne[0];
    return t;
}

// The result may be indexed along dimension 0 only while elements of a row are adjacent, which
// holds for the padded views and the fresh tensors passed here; only the distance between rows
// varies.
const float * row_of(const vexo_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return (const float *) element_ptr(t, 0, i1, i2, i3);
}

// ---- scalar replicas of the order of operations -------------------------------------------

void ref_norm_row(const float * x, float * y, int64_t n, float eps) {
    // For [1, 3] the mean is 2, the deviations -1 and 1, the variance 1, and the result close to
    // [-1, 1]. The tests compare bits, so the place of each cast and rounding below is part of the
    // expected result.
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        sum += (double) x[i];
    }
    // The division is done in double and rounded to float once; rounding the sum first could give
    // a different last bit.
    const float mean = (float) (sum / (double) n);
    double sum2 = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        // Deviation and square are both float operations, and only the finished square is widened
        // for the sum. The deviation is stored in y now, so the last loop needs y alone and y may
        // be the same row as x.
        const float v = x[i] - mean;
        y[i] = v;
        sum2 += (double) (v * v);
    }
    const float variance = (float) (sum2 / (double) n);
    // Multiplying by a rounded reciprocal is not the same as dividing by the root: it rounds
    // twice, and the bits can differ.
    const float scale = 1.0f / sqrtf(variance + eps);
    for (int64_t i = 0; i < n; ++i) {
        y[i] = y[i] * scale;
    }
}

// No mean is subtracted here. For [3, 4] the squares sum to 25, their mean is 12.5, the scale
// about 0.282843, and the row becomes about [0.848528, 1.131371].
void ref_rms_norm_row(const float * x, float * y, int64_t n, float eps) {
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        sum += (double) (x[i] * x[i]);
    }
    const float mean = (float) (sum / (double) n);
    const float scale = 1.0f / sqrtf(mean + eps);
    for (int64_t i = 0; i < n; ++i) {
        y[i] = x[i] * scale;
    }
}

// With r = sqrt(mean(x^2) + eps), f equals -sum(x*dz) / (n*r^2) and rrms equals 1/r, so (x*f + dz)
// * rrms is the gradient dz/r - x*sum(x*dz)/(n*r^3) without forming r^3.
void ref_rms_norm_back_row(const float * x, const float * dz, float * dx, int64_t n, float eps) {
    double sum_xx = 0.0, sum_xdz = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        sum_xx += (double) (x[i] * x[i]);
        sum_xdz += (double) (x[i] * dz[i]);
    }
    // Unlike the two forward rows, the double sum is rounded to float before the division, which
    // is then a float division.
    const float mean_eps = (float) sum_xx / (float) n + eps;
    // Mathematically this is n times mean_eps, but it is computed on its own because deriving one
    // from the other would round differently.
    const float sum_eps  = (float) sum_xx + eps * (float) n;
    const float rrms     = 1.0f / sqrtf(mean_eps);
    const float f        = (-(float) sum_xdz) / sum_eps;
    for (int64_t i = 0; i < n; ++i) {
        dx[i] = ((x[i] * f) + dz[i]) * rrms;
    }
}

// ---- plain double formulas -----------------------------------------------------------------

void exact_norm_row(const std::vector<double> & x, std::vector<double> & y, double eps) {
    // The variance divides by n, not n - 1, as the operator does. The row must have at least one
    // element, since its size is the divisor; y is resized here, so callers can pass an empty
    // vector.
    double mean = 0, var = 0;
    for (double v : x) mean += v;
    mean /= (double) x.size();
    for (double v : x) var += (v - mean) * (v - mean);
    var /= (double) x.size();
    y.resize(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + eps);
}

// ---- NORM and RMS_NORM ----------------------------------------------------------------------

struct row_norm_case {
    const char * what;
    vexo_op      op;
    // ne[0] is the length of the row that is normalised; the other three dimensions only multiply
    // the number of independent rows.
    int64_t      ne[4];
    float        eps;
};

// Turns an existing tensor into the operation node, so the caller decides where the result goes: a
// fresh tensor gives a separate output, a view of src an in-place run. Epsilon goes in parameter
// slot 0, whereas GROUP_NORM keeps it in slot 1.
vexo_tensor * norm_node(vexo_context * ctx, vexo_op op, vexo_tensor * src, vexo_tensor * out, float eps) {
    out->op     = op;
    out->src[0] = src;
    vexo_set_op_params_f32(out, 0, eps);
    return out;
}

// Each case runs out of place and in place on every thread count. A row has to match the float
// replica bit for bit and the double formula within a tolerance: the first pins the order of
// operations, the second shows that the replica itself computes the right quantity.
TEST(Norm, RowsFollowTheirOrderOfOperations) {
    const row_norm_case cases[] = {
        { "norm", VEXO_OP_NORM, { 37, 5, 3, 2 }, 1e-5f },
        { "norm of short rows", VEXO_OP_NORM, { 3, 9, 1, 1 }, 1e-3f },
        { "rms_norm", VEXO_OP_RMS_NORM, { 37, 5, 3, 2 }, 1e-6f },
        { "rms_norm of long rows", VEXO_OP_RMS_NORM, { 4096, 3, 1, 1 }, 1e-6f },
    };
    std::mt19937 rng(41);
    graph_runner runner;
    for (const row_norm_case & c : cases) {
        SCOPED_TRACE(c.what);
        for (bool in_place : { false, true }) {
            std::vector<uint8_t> first_run;
            for (int nth : thread_counts()) {
                SCOPED_TRACE(std::string(in_place ? "in place" : "out of place") + ", threads " + std::to_string(nth));
                // the same data on every thread count
                std::mt19937 data_rng(rng);
                // A new context for each run gives the in-place variant fresh input; otherwise the
                // second thread count would normalise the output of the first.
                vexo_context_ptr ctx = new_data_context(4 << 20);
                vexo_tensor * src = padded(ctx.get(), c.ne, 3);
                fill_uniform(src, data_rng, -2.0, 3.0);
                // The input is copied before the graph runs, because an in-place run overwrites
                // src and the references need the original values.
                const std::vector<double> x = values_of(src);
                // The view shares the padded rows of src, so the in-place run also writes strided
                // rows, while the fresh tensor has packed ones.
                vexo_tensor * out = in_place ? vexo_view_tensor(ctx.get(), src)
                                             : vexo_new_tensor(ctx.get(), VEXO_TYPE_F32, 4, c.ne);
                vexo_tensor * dst = norm_node(ctx.get(), c.op, src, out, c.eps);

                ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), nth), VEXO_STATUS_SUCCESS);
                // Checks that the run really used the requested threads, up to the limit of the
                // runner; otherwise the comparison across thread counts could pass without testing
                // anything.
                ASSERT_EQ(runner.plan().n_threads, std::min(nth, runner.max_threads()));

                const std::vector<double> got = values_of(dst);
                const int64_t n = c.ne[0];
                std::vector<float> xf((size_t) n), yf((size_t) n);
                std::vector<double> xd((size_t) n), yd;
                for (size_t r = 0; r < got.size() / (size_t) n; ++r) {
                    for (int64_t i = 0; i < n; ++i) {
                        // Values come back without the padding, in index order, so row r starts at
                        // r * n. They were floats to begin with, which makes the cast back to
                        // float on the next line exact.
                        xd[(size_t) i] = x[r * (size_t) n + (size_t) i];
                        xf[(size_t) i] = (float) xd[(size_t) i];
                    }
                    if (c.op == VEXO_OP_NORM) {
                        ref_norm_row(xf.data(), yf.data(), n, c.eps);
                        exact_norm_row(xd, yd, c.eps);
                    } else {
                        ref_rms_norm_row(xf.data(), yf.data(), n, c.eps);
                        double ss = 0;
                        for (double v : xd) ss += v * v;
                        yd.resize((size_t) n);
                        for (int64_t i = 0; i < n; ++i) yd[(size_t) i] = xd[(size_t) i] / std::sqrt(ss / n + c.eps);
                    }
                    for (int64_t i = 0; i < n; ++i) {
                        const float g = (float) got[r * (size_t) n + (size_t) i];
                        ASSERT_EQ(bits_of(g), bits_of(yf[(size_t) i])) << "row " << r << " element " << i;
                        // The bound is absolute near zero and relative for large values: 2e-6 at
                        // 0, 4e-6 at 1.
                        ASSERT_NEAR(g, yd[(size_t) i], 2e-6 * (1 + std::fabs(yd[(size_t) i]))) << "row " << r;
                    }
                }

                // bit-identical to the run on one thread
                const std::vector<uint8_t> bytes = bytes_of(dst);
                // An empty buffer marks the first thread count of this variant, whose bytes become
                // the reference for the later ones.
                if (first_run.empty()) {
                    first_run = bytes;
                } else {
                    ASSERT_TRUE(same_bytes(bytes, first_run, 4));
                }
            }
            // The runs above drew from copies and left rng itself unmoved. Stepping it once here
            // gives the next variant other data.
            rng.discard(1);
        }
    }
}

struct row_edge_case {
    const char *       what;
    vexo_op            op;
    std::vector<float> x;
    std::vector<float> want;
    float              eps;
};

// Epsilon keeps the scale finite where the variance or mean square is 0. The constant row has
// deviations of exactly 0 and a scale of about 316, the row of zeros a scale of about 1000, and
// both come out as 0.
TEST(Norm, EdgeRows) {
    const row_edge_case cases[] = {
        { "norm of a constant row", VEXO_OP_NORM, { 2.5f, 2.5f, 2.5f, 2.5f, 2.5f }, { 0, 0, 0, 0, 0 }, 1e-5f },
        { "rms_norm of zeros", VEXO_OP_RMS_NORM, { 0, 0, 0 }, { 0, 0, 0 }, 1e-6f },
        { "rms_norm of [3, 4]", VEXO_OP_RMS_NORM, { 3, 4 }, { 0.848528f, 1.131371f }, 1e-6f },
        { "norm of [1, 3]", VEXO_OP_NORM, { 1, 3 }, { -1, 1 }, 1e-6f },
    };
    for (const row_edge_case & c : cases) {
        SCOPED_TRACE(c.what);
        vexo_context_ptr ctx = new_data_context(1 << 20);
        const int64_t n = (int64_t) c.x.size();
        vexo_tensor * src = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, n);
        memcpy(src->data, c.x.data(), c.x.size() * sizeof(float));
        vexo_tensor * dst = norm_node(ctx.get(), c.op, src, vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, n), c.eps);
        graph_runner runner(2);
        ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 2), VEXO_STATUS_SUCCESS);
        std::vector<double> want(c.want.begin(), c.want.end());
        // The expected values are rounded and ignore epsilon, hence a tolerance instead of a bit
        // comparison. For [1, 3] epsilon shifts the result by only about 5e-7.
        EXPECT_TRUE(near_values(dst, want, 1e-5));
    }
}

// NaN is in the list because every ordered comparison with it is false: a condition written as eps
// > 0 refuses it, while a test for eps <= 0 would let it through.
TEST(NormDeath, EpsilonMustBePositive) {
    for (vexo_op op : { VEXO_OP_NORM, VEXO_OP_RMS_NORM }) {
        for (float eps : { 0.0f, -1e-5f, std::numeric_limits<float>::quiet_NaN() }) {
            SCOPED_TRACE(std::string(vexo_op_name(op)) + " eps " + std::to_string(eps));
            vexo_context_ptr ctx = new_data_context(1 << 20);
            vexo_tensor * src = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 4, 2);
            memset(src->data, 0, vexo_nbytes(src));
            vexo_tensor * dst = norm_node(ctx.get(), op, src, vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 4, 2), eps);
            // The runner is built inside the statement so that whatever it sets up belongs to the
            // child process that is expected to die. The string is a pattern matched against the
            // error output of that child.
            EXPECT_DEATH({
                no_debugger();
                graph_runner runner(2);
                runner.compute(graph_of(ctx.get(), dst), 2);
            }, "eps > 0.0f");
        }
    }
}

// ---- RMS_NORM_BACK ---------------------------------------------------------------------------

TEST(RmsNormBack, IsTheGradientOfRmsNorm) {
    const int64_t ne[4] = { 29, 6, 2, 2 };
    std::mt19937 rng(43);
    graph_runner runner;
    std::vector<uint8_t> first_run;
    for (int nth : thread_counts()) {
        SCOPED_TRACE("threads " + std::to_string(nth));
        std::mt19937 data_rng(rng);
        vexo_context_ptr ctx = new_data_context(1 << 20);
        // The two inputs get different padding, so their rows are 32 and 30 floats apart; using
        // the stride of one for the other would read the wrong elements.
        vexo_tensor * x  = padded(ctx.get(), ne, 3);
        vexo_tensor * dz = padded(ctx.get(), ne, 1);
        fill_uniform(x, data_rng, -2.0, 2.0);
        fill_uniform(dz, data_rng, -1.0, 1.0);
        vexo_tensor * dst = node(ctx.get(), VEXO_OP_RMS_NORM_BACK, VEXO_TYPE_F32, { 29, 6, 2, 2 }, { x, dz });
        const float eps = 1e-5f;
        vexo_set_op_params_f32(dst, 0, eps);
        ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), nth), VEXO_STATUS_SUCCESS);

        const int64_t n = ne[0];
        std::vector<float> want((size_t) n);
        for_each_index(dst, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            // The visitor is called for every element, but a row is checked as a whole, so only
            // its first element does the work.
            if (i0 != 0) {
                return;
            }
            const float * xr = row_of(x, i1, i2, i3);
            const float * dr = row_of(dz, i1, i2, i3);
            ref_rms_norm_back_row(xr, dr, want.data(), n, eps);

            // d/dx of x/r, r = sqrt(mean(x^2) + eps): dz/r - x*sum(x*dz)/(n*r^3)
            double ss = 0, sxd = 0;
            for (int64_t i = 0; i < n; ++i) {
                // The cast applies before the multiplication, so these products are taken in
                // double, unlike the float products of the replica.
                ss += (double) xr[i] * xr[i];
                sxd += (double) xr[i] * dr[i];
            }
            const double r = std::sqrt(ss / n + eps);
            const float * got = row_of(dst, i1, i2, i3);
            for (int64_t i = 0; i < n; ++i) {
                ASSERT_EQ(bits_of(got[i]), bits_of(want[(size_t) i])) << "element " << i;
                const double e = dr[i] / r - xr[i] * sxd / (n * r * r * r);
                // The two terms of the gradient can nearly cancel, so the bound scales with the
                // inputs and not with the result, which may be close to 0.
                ASSERT_NEAR(got[i], e, 1e-5 * (std::fabs(dr[i]) + std::fabs(xr[i])) / r) << "element " << i;
            }
        });

        const std::vector<uint8_t> bytes = bytes_of(dst);
        if (first_run.empty()) {
            first_run = bytes;
        } else {
            ASSERT_TRUE(same_bytes(bytes, first_run, 4));
        }
    }
}

// ---- GROUP_NORM ------------------------------------------------------------------------------

struct group_case {
    const char * what;
    int64_t      ne[4]; // channels along dimension 2
    // May exceed the number of channels; the surplus groups are then empty.
    int32_t      n_groups;
};

// The scalar replica of one group of one i3 slice: each row summed on its
// own in double, the row sums added in order.
void ref_group(const vexo_tensor * src, std::vector<float> & out, int64_t c0, int64_t c1, int64_t i3, float eps) {
    // Covers channels c0 up to but not including c1, which must hold at least one channel or count
    // would be 0. The normalised values go to out packed, with dimension 0 running fastest, then
    // 1, then the channels.
    const int64_t ne0 = src->ne[0], ne1 = src->ne[1];
    double sum = 0.0;
    for (int64_t i2 = c0; i2 < c1; ++i2) {
        for (int64_t i1 = 0; i1 < ne1; ++i1) {
            double sumr = 0.0;
            for (int64_t i0 = 0; i0 < ne0; ++i0) sumr += (double) row_of(src, i1, i2, i3)[i0];
            sum += sumr;
        }
    }
    // The divisor uses the channels actually present, so a short last group is averaged over its
    // own size.
    const double count = (double) (ne0 * ne1 * (c1 - c0));
    const float mean = (float) (sum / count);
    double sum2 = 0.0;
    // Callers reuse one vector for successive groups, so the values of the previous group have to
    // go first.
    out.clear();
    for (int64_t i2 = c0; i2 < c1; ++i2) {
        for (int64_t i1 = 0; i1 < ne1; ++i1) {
            double sumr = 0.0;
            for (int64_t i0 = 0; i0 < ne0; ++i0) {
                const float v = row_of(src, i1, i2, i3)[i0] - mean;
                out.push_back(v);
                sumr += (double) (v * v);
            }
            sum2 += sumr;
        }
    }
    const float variance = (float) (sum2 / count);
    const float scale = 1.0f / sqrtf(variance + eps);
    for (float & v : out) v = v * scale;
}

// The slots differ from norm_node: the group count is an integer in slot 0 and epsilon a float in
// slot 1.
vexo_tensor * group_norm_node(vexo_context * ctx, vexo_tensor * src, vexo_tensor * out, int32_t n_groups, float eps) {
    out->op     = VEXO_OP_GROUP_NORM;
    out->src[0] = src;
    vexo_set_op_params_i32(out, 0, n_groups);
    vexo_set_op_params_f32(out, 1, eps);
    return out;
}

TEST(GroupNorm, GroupsOfChannelsPerSlice) {
    const group_case cases[] = {
        { "5 channels in 4 groups: the last is empty", { 4, 3, 5, 2 }, 4 },
        { "8 channels in 2 groups", { 6, 2, 8, 1 }, 2 },
        { "7 channels in 3 groups: the last is short", { 3, 1, 7, 2 }, 3 },
        { "one group", { 5, 2, 4, 1 }, 1 },
        { "more groups than channels", { 2, 2, 3, 1 }, 5 },
    };
    const float eps = 1e-6f;
    std::mt19937 rng(47);
    graph_runner runner;
    for (const group_case & c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t ne0 = c.ne[0], ne1 = c.ne[1], ne2 = c.ne[2], ne3 = c.ne[3];
        // Rounded up, so groups at the end may be short or empty. 5 channels in 4 groups give (5 +
        // 3) / 4 = 2, hence channels 0-1, 2-3, 4 and an empty group; 7 in 3 give 3, 3 and 1; 3 in
        // 5 give three groups of one and two empty ones.
        const int64_t per_group = (ne2 + c.n_groups - 1) / c.n_groups;
        for (bool in_place : { false, true }) {
            std::vector<uint8_t> first_run;
            for (int nth : thread_counts()) {
                SCOPED_TRACE(std::string(in_place ? "in place" : "out of place") + ", threads " + std::to_string(nth));
                std::mt19937 data_rng(rng);
                vexo_context_ptr ctx = new_data_context(1 << 20);
                vexo_tensor * src = padded(ctx.get(), c.ne, 2);
                fill_uniform(src, data_rng, -1.0, 4.0);

                // both references, taken before an in-place run overwrites src
                std::vector<float>  want((size_t) (ne0 * ne1 * ne2 * ne3));
                std::vector<double> exact(want.size());
                std::vector<float>  group;
                // Stepping by channels and stopping at ne2 skips the empty groups, so count below
                // is never 0, while every channel still falls into exactly one group.
                for (int64_t c0 = 0; c0 < ne2; c0 += per_group) {
                    const int64_t c1 = std::min(c0 + per_group, ne2);
                    // Each i3 slice has its own mean and variance; channels of the same group in
                    // different slices do not mix.
                    for (int64_t i3 = 0; i3 < ne3; ++i3) {
                        ref_group(src, group, c0, c1, i3, eps);
                        double mean = 0, var = 0;
                        const double count = (double) (ne0 * ne1 * (c1 - c0));
                        for (int64_t i2 = c0; i2 < c1; ++i2)
                            for (int64_t i1 = 0; i1 < ne1; ++i1)
                                for (int64_t i0 = 0; i0 < ne0; ++i0) mean += row_of(src, i1, i2, i3)[i0];
                        mean /= count;
                        for (int64_t i2 = c0; i2 < c1; ++i2)
                            for (int64_t i1 = 0; i1 < ne1; ++i1)
                                for (int64_t i0 = 0; i0 < ne0; ++i0) {
                                    const double d = row_of(src, i1, i2, i3)[i0] - mean;
                                    var += d * d;
                                }
                        var /= count;
                        // Walks the packed output of ref_group, which is right only because these
                        // loops run in the same order as the ones that filled it.
                        size_t k = 0;
                        for (int64_t i2 = c0; i2 < c1; ++i2)
                            for (int64_t i1 = 0; i1 < ne1; ++i1)
                                for (int64_t i0 = 0; i0 < ne0; ++i0) {
                                    // Position in index order without padding, the order in which
                                    // the results are read back below. For ne { 4, 3, 5, 2 } the
                                    // element (3, 1, 2, 1) is ((1 * 5 + 2) * 3 + 1) * 4 + 3 = 91.
                                    const size_t o = (size_t) (((i3 * ne2 + i2) * ne1 + i1) * ne0 + i0);
                                    want[o]  = group[k++];
                                    exact[o] = (row_of(src, i1, i2, i3)[i0] - mean) / std::sqrt(var + eps);
                                }
                    }
                }

                vexo_tensor * out = in_place ? vexo_view_tensor(ctx.get(), src)
                                             : vexo_new_tensor(ctx.get(), VEXO_TYPE_F32, 4, c.ne);
                vexo_tensor * dst = group_norm_node(ctx.get(), src, out, c.n_groups, eps);
                ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), nth), VEXO_STATUS_SUCCESS);

                const std::vector<double> got = values_of(dst);
                for (size_t o = 0; o < got.size(); ++o) {
                    ASSERT_EQ(bits_of((float) got[o]), bits_of(want[o])) << "element " << o;
                    ASSERT_NEAR(got[o], exact[o], 2e-6 * (1 + std::fabs(exact[o]))) << "element " << o;
                }
                const std::vector<uint8_t> bytes = bytes_of(dst);
                if (first_run.empty()) {
                    first_run = bytes;
                } else {
                    ASSERT_TRUE(same_bytes(bytes, first_run, 4));
                }
            }
            rng.discard(1);
        }
    }
}

// A group whose second row cancels a large value: summed row by row the 1
// of the first row survives, a single running sum would lose it to 2^60.
TEST(GroupNorm, RowSumsAreAddedRowByRow) {
    vexo_context_ptr ctx = new_data_context(1 << 20);
    const int64_t ne[4] = { 2, 2, 1, 1 };
    vexo_tensor * src = vexo_new_tensor(ctx.get(), VEXO_TYPE_F32, 4, ne);
    // The row sums are 1 and 0, so the mean is 1/4. In a single running sum 1 + 2^60 rounds back
    // to 2^60, as doubles of that size are 256 apart, and the mean would be 0. The squares reach
    // 2^120, which a float still holds.
    const float x[4] = { 1.0f, 0.0f, 0x1p60f, -0x1p60f };
    memcpy(src->data, x, sizeof(x));
    vexo_tensor * dst = group_norm_node(ctx.get(), src, vexo_new_tensor(ctx.get(), VEXO_TYPE_F32, 4, ne), 1, 1e-6f);
    graph_runner runner(1);
    ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 1), VEXO_STATUS_SUCCESS);
    std::vector<float> want;
    ref_group(src, want, 0, 1, 0, 1e-6f);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(bits_of(((const float *) dst->data)[i]), bits_of(want[(size_t) i])) << "element " << i;
    }
    // the mean is 1/4: the first element keeps 3/4 of its deviation
    EXPECT_GT(((const float *) dst->data)[0], 0.0f);
    // This is the sign that tells the two summations apart: with a mean of 1/4 the second element
    // deviates by -1/4, with a mean of 0 it would stay 0.
    EXPECT_LT(((const float *) dst->data)[1], 0.0f);
}

// Without an epsilon a constant group has variance 0: 0 times an infinite
// scale, NaN everywhere, and no refusal.
TEST(GroupNorm, ConstantGroupWithoutEpsilonIsNaN) {
    vexo_context_ptr ctx = new_data_context(1 << 20);
    vexo_tensor * src = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, 3, 2, 2);
    // All 3 * 2 * 2 = 12 elements are set. They sum to 18 and 18 / 12 is exactly 1.5, so every
    // deviation is exactly 0 and no rounding residue can hide the NaN.
    std::fill((float *) src->data, (float *) src->data + 12, 1.5f);
    vexo_tensor * dst = group_norm_node(ctx.get(), src, vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, 3, 2, 2), 1, 0.0f);
    graph_runner runner(2);
    // Success is part of the expectation: NORM and RMS_NORM abort on an epsilon of 0, GROUP_NORM
    // computes with it.
    ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 2), VEXO_STATUS_SUCCESS);
    for (double v : values_of(dst)) {
        EXPECT_TRUE(std::isnan(v));
    }
}

// The count is a divisor when the channels are split, so 0 has no meaningful group size, and a
// negative count describes no split at all.
TEST(GroupNormDeath, NeedsAtLeastOneGroup) {
    for (int32_t n_groups : { 0, -1 }) {
        SCOPED_TRACE("n_groups " + std::to_string(n_groups));
        vexo_context_ptr ctx = new_data_context(1 << 20);
        vexo_tensor * src = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, 3, 2, 4);
        memset(src->data, 0, vexo_nbytes(src));
        vexo_tensor * dst =
            group_norm_node(ctx.get(), src, vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, 3, 2, 4), n_groups, 1e-6f);
        EXPECT_DEATH({
            no_debugger();
            graph_runner runner(2);
            runner.compute(graph_of(ctx.get(), dst), 2);
        }, "n_groups > 0");
    }
}

// ---- refusals common to the four operators ----------------------------------------------------

TEST(NormDeath, RefusedOperands) {
    const vexo_op ops[] = { VEXO_OP_NORM, VEXO_OP_RMS_NORM, VEXO_OP_RMS_NORM_BACK, VEXO_OP_GROUP_NORM };
    for (vexo_op op : ops) {
        SCOPED_TRACE(vexo_op_name(op));
        vexo_context_ptr ctx = new_data_context(1 << 20);
        vexo_tensor * x  = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 4, 3);
        vexo_tensor * h  = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F16, 4, 3);
        // Transposing a 3 x 4 tensor gives the shape 4 x 3 that the output expects, but neighbours
        // along dimension 0 are now 12 bytes apart. Only the element stride is wrong, so the shape
        // check cannot be what stops it.
        vexo_tensor * xt = vexo_transpose(ctx.get(), vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 3, 4));
        for (vexo_tensor * t : { x, h, xt }) {
            memset(t->data, 0, vexo_nbytes(t));
        }
        // Builds an otherwise valid node, so that each call below breaks one condition at a time.
        // Every operator is given the second source here, and the parameters follow the slot
        // layout of the operator.
        auto make = [&](vexo_tensor * src, vexo_tensor * src1, std::initializer_list<int64_t> ne) {
            vexo_tensor * dst = node(ctx.get(), op, VEXO_TYPE_F32, ne, { src, src1 });
            if (op == VEXO_OP_GROUP_NORM) {
                vexo_set_op_params_i32(dst, 0, 1); // one group
                vexo_set_op_params_f32(dst, 1, 1e-5f);
            } else {
                vexo_set_op_params_f32(dst, 0, 1e-5f);
            }
            return dst;
        };
        auto dies = [&](vexo_tensor * dst, const char * message) {
            EXPECT_DEATH({
                no_debugger();
                graph_runner runner(2);
                runner.compute(graph_of(ctx.get(), dst), 2);
            }, message);
        };
        // The temporary string lives until the end of the full expression, so its pointer stays
        // valid throughout the call.
        dies(make(h, h, { 4, 3 }), fatal_error_in("ops-norm.cpp").c_str());
        // The output has two rows where the source has three.
        dies(make(x, x, { 4, 2 }), "vexo_are_same_shape");
        // Brackets and parentheses have a special meaning in the pattern, so they are escaped to
        // match the literal text of the condition.
        dies(make(xt, xt, { 4, 3 }), "nb\\[0\\] == sizeof\\(float\\)");
        // Here the second source is the incoming gradient, which is combined with x element by
        // element and so must have its shape; a 4 x 2 gradient for a 4 x 3 input is refused.
        if (op == VEXO_OP_RMS_NORM_BACK) {
            vexo_tensor * other = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 4, 2);
            dies(make(x, other, { 4, 3 }), "vexo_are_same_shape");
        }
    }
}

} // namespace
