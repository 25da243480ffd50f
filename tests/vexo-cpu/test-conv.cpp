// Convolution and pooling on the CPU engine, on hand-built nodes (no
// constructor makes them): the transposed convolutions against a direct
// scatter of the kernel in double, IM2COL as an exact gather and IM2COL_BACK
// against a scatter of the columns (its adjoint), the pooling operators and
// the gradient of 2-D pooling against plain loops; results identical on
// every thread count, the edge cases of padding, dilation, strides, ties and
// NaNs, and the refusals.
#include "cpu-test-util.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace cpu_test;

namespace {

// The pooling kinds, as the parameter word holds them.
constexpr int32_t POOL_MAX = 0;
constexpr int32_t POOL_AVG = 1;
// The tests run this kind only to see it refused: both forward poolings and the 2-D gradient must
// abort on it. An unknown number such as 7 is different, as the forward poolings then leave the
// output untouched and still succeed.
constexpr int32_t POOL_COUNT = 2;

// A value as the engine sees it after rounding to half precision.
double as_half(double v) {
    // The value is narrowed to float first and only then to half, so a double that float can't
    // hold is rounded twice. The result is widened back to double without loss, ready for the
    // reference sums.
    return float_of(ref_widen(VEXO_TYPE_F16, ref_half((float) v)));
}

void set_params(vexo_tensor * t, std::initializer_list<int32_t> words) {
    // Words are stored from index 0 upwards in the order listed, so each caller must follow the
    // parameter layout of its operator. Words beyond the list are not written.
    int i = 0;
    for (int32_t w : words) {
        vexo_set_op_params_i32(t, i++, w);
    }
}

// Same bytes on every run of a case: the first run's bytes are kept.
void expect_same_as_first(std::vector<uint8_t> & first, const vexo_tensor * t) {
    const std::vector<uint8_t> bytes = bytes_of(t);
    // An empty vector means that no run has been recorded yet. The caller therefore declares it
    // inside the loop over cases but outside the loop over thread counts, otherwise either
    // different cases would be compared or nothing would.
    if (first.empty()) {
        first = bytes;
    } else {
        EXPECT_TRUE(same_bytes(bytes, first, vexo_type_size(t->type)));
    }
}

// ---- CONV_TRANSPOSE_1D ----------------------------------------------------------------

vexo_tensor * conv_t1d(vexo_context * ctx, vexo_tensor * kernel, vexo_tensor * input, int32_t s0) {
    const int64_t K = kernel->ne[0], Cout = kernel->ne[1], L = input->ne[0];
    // The last of the L copies starts at (L - 1)*s0 and is K long, which gives the output length.
    // With L = 5, K = 4 and s0 = 2 that is 4*2 + 4 = 12.
    vexo_tensor * dst = node(ctx, VEXO_OP_CONV_TRANSPOSE_1D, VEXO_TYPE_F32, { (L - 1) * s0 + K, Cout }, { kernel, input });
    set_params(dst, { s0 });
    return dst;
}

// out[co][l*s0 + k] = sum over ci of kernel(k, co, ci)*input(l, ci), the
// input rounded to the kernel's type.
std::vector<double> ref_conv_t1d(const vexo_tensor * kernel, const vexo_tensor * input, int32_t s0, int64_t out_len) {
    const int64_t K = kernel->ne[0], Cout = kernel->ne[1], Cin = kernel->ne[2], L = input->ne[0];
    // The input tensor is always F32 here. Only an F16 kernel makes the reference round it, so
    // that both factors of each product have the precision the engine works with.
    const bool half = kernel->type == VEXO_TYPE_F16;
    // The zeros matter beyond being a start for the sums: with a stride larger than the kernel,
    // some positions receive no term at all and are expected to be exactly 0.
    std::vector<double> out((size_t) (out_len * Cout), 0.0);
    for (int64_t co = 0; co < Cout; ++co) {
        for (int64_t l = 0; l < L; ++l) {
            for (int64_t k = 0; k < K; ++k) {
                for (int64_t ci = 0; ci < Cin; ++ci) {
                    const double x = half ? as_half(get_value(input, l, ci)) : get_value(input, l, ci);
                    // Copies of the kernel overlap when s0 < K, hence the addition. With s0 = 2
                    // and K = 3, input 0 at k = 2 and input 1 at k = 0 both land on output 2.
                    out[(size_t) (co * out_len + l * s0 + k)] += get_value(kernel, k, co, ci) * x;
                }
            }
        }
    }
    return out;
}

// K, Cout and Cin are the kernel's dimensions in storage order. L is the input length, and the
// input takes its channel count from Cin, so the two operands can't disagree.
struct conv_t1d_case {
    const char * what;
    vexo_type    type;
    int64_t      K, Cout, Cin, L;
    int32_t      s0;
};

TEST(ConvTranspose1d, IsTheScatteredKernelOnEveryThreadCount) {
    const conv_t1d_case cases[] = {
        { "f32, stride 1", VEXO_TYPE_F32, 3, 3, 5, 7, 1 },
        { "f32, 37 channels: the dot product's tail", VEXO_TYPE_F32, 4, 2, 37, 5, 2 },
        { "f16, stride 2", VEXO_TYPE_F16, 3, 4, 6, 6, 2 },
        { "f16, 37 channels, stride beyond the kernel", VEXO_TYPE_F16, 2, 3, 37, 4, 3 },
        { "more workers than output rows", VEXO_TYPE_F32, 5, 1, 3, 9, 1 },
    };
    // The seed is fixed, so the engine starts in the same state every time the test runs.
    std::mt19937 rng(101);
    // One runner serves all cases and thread counts, so each graph is computed after others of
    // different sizes and worker counts have gone through it.
    graph_runner runner;
    for (const conv_t1d_case & c : cases) {
        SCOPED_TRACE(c.what);
        // Starts empty for each case, so the run with the first thread count sets the bytes that
        // the later thread counts must reproduce.
        std::vector<uint8_t> first;
        for (int nth : thread_counts()) {
            SCOPED_TRACE("threads " + std::to_string(nth));
            // A copy of the generator gives every thread count the same kernel and input. Drawing
            // from rng itself would change the data between runs and make the byte comparison
            // below meaningless.
            std::mt19937 data_rng(rng);
            vexo_context_ptr ctx = new_data_context(4 << 20);
            vexo_tensor * kernel = vexo_new_tensor_3d(ctx.get(), c.type, c.K, c.Cout, c.Cin);
            vexo_tensor * input  = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, c.L, c.Cin);
            fill_uniform(kernel, data_rng);
            fill_uniform(input, data_rng);
            vexo_tensor * dst = conv_t1d(ctx.get(), kernel, input, c.s0);
            fill_bytes(dst, 0x41); // dst is zeroed before the sums
            ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), nth), VEXO_STATUS_SUCCESS);

            // Each output sums Cin products per overlapping copy, so the allowed error grows with
            // Cin: 37 channels give 37*2e-5 = 7.4e-4. The reference sums in double, which is why
            // exact equality can't be asked for here.
            EXPECT_TRUE(near_values(dst, ref_conv_t1d(kernel, input, c.s0, dst->ne[0]), 2e-5 * (double) c.Cin));
            // No tolerance applies between thread counts. A split of the work that changed the
            // order of the float additions could pass the check above and still fail this one.
            expect_same_as_first(first, dst);
        }
        // Only copies of rng were drawn from, so it still stands where the case began. Moving it
        // on by one draw gives the next case a different sequence.
        rng.discard(1);
    }
}

// One input and one output channel are implied: the test builds the kernel as [size, 1, 1] and the
// input as [size, 1].
struct conv_t1d_hand_case {
    const char *        what;
    std::vector<float>  kernel, input;
    int32_t             s0;
    std::vector<double> want;
};

TEST(ConvTranspose1d, ByHand) {
    // In the first case the copies {1, 2, 3} and {10, 20, 30} are one apart and add up to 1, 2 +
    // 10, 3 + 20, 30. In the second they start at 0 and 3, the length is (2 - 1)*3 + 2 = 5, and
    // position 2 is covered by neither.
    const conv_t1d_hand_case cases[] = {
        // the full convolution: L inputs give L + 2 outputs
        { "stride 1 with a kernel of 3", { 1, 2, 3 }, { 1, 10 }, 1, { 1, 12, 23, 30 } },
        { "stride 3 with a kernel of 2: zeros between the copies", { 1, 2 }, { 1, 10 }, 3, { 1, 2, 0, 10, 20 } },
    };
    graph_runner runner(4);
    for (const conv_t1d_hand_case & c : cases) {
        SCOPED_TRACE(c.what);
        vexo_context_ptr ctx = new_data_context(1 << 20);
        vexo_tensor * kernel = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, (int64_t) c.kernel.size(), 1, 1);
        vexo_tensor * input  = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, (int64_t) c.input.size(), 1);
        memcpy(kernel->data, c.kernel.data(), c.kernel.size() * sizeof(float));
        memcpy(input->data, c.input.data(), c.input.size() * sizeof(float));
        vexo_tensor * dst = conv_t1d(ctx.get(), kernel, input, c.s0);
        // Without this fill, the expected 0 between the copies could come from memory that merely
        // happened to be zero.
        fill_bytes(dst, 0x41);
        ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 4), VEXO_STATUS_SUCCESS);
        // All products and sums are small integers, which float holds exactly, so no tolerance is
        // needed.
        EXPECT_TRUE(near_values(dst, c.want, 0.0));
    }
}

// ---- CONV_TRANSPOSE_2D ----------------------------------------------------------------

TEST(ConvTranspose2d, IsTheScatteredKernelOnEveryThreadCount) {
    // Unlike the 1-D case there is no type field, because the 2-D operator accepts only an F16
    // kernel; the refusals at the end check that. One stride serves both directions.
    struct conv_t2d_case {
        const char * what;
        int64_t      Kw, Kh, Cout, Cin, W, H;
        int32_t      stride;
    };
    const conv_t2d_case cases[] = {
        { "stride 1", 3, 2, 3, 5, 4, 3, 1 },
        { "stride 2, 37 channels", 2, 3, 2, 37, 3, 2, 2 },
        { "stride beyond the kernel, one output channel", 2, 2, 1, 3, 3, 3, 3 },
    };
    std::mt19937 rng(103);
    graph_runner runner;
    for (const conv_t2d_case & c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> first;
        for (int nth : thread_counts()) {
            SCOPED_TRACE("threads " + std::to_string(nth));
            std::mt19937 data_rng(rng);
            vexo_context_ptr ctx = new_data_context(4 << 20);
            vexo_tensor * kernel = vexo_new_tensor_4d(ctx.get(), VEXO_TYPE_F16, c.Kw, c.Kh, c.Cout, c.Cin);
            vexo_tensor * input  = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, c.W, c.H, c.Cin);
            fill_uniform(kernel, data_rng);
            fill_uniform(input, data_rng);
            // This is the 1-D length formula applied to each direction. For the second case OW =
            // (3 - 1)*2 + 2 = 6 and OH = (2 - 1)*2 + 3 = 5.
            const int64_t OW = (c.W - 1) * c.stride + c.Kw, OH = (c.H - 1) * c.stride + c.Kh;
            vexo_tensor * dst = node(ctx.get(), VEXO_OP_CONV_TRANSPOSE_2D, VEXO_TYPE_F32, { OW, OH, c.Cout }, { kernel, input });
            set_params(dst, { c.stride });
            fill_bytes(dst, 0x41);
            ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), nth), VEXO_STATUS_SUCCESS);

            std::vector<double> want((size_t) (OW * OH * c.Cout), 0.0);
            for (int64_t co = 0; co < c.Cout; ++co)
                for (int64_t y = 0; y < c.H; ++y)
                    for (int64_t x = 0; x < c.W; ++x)
                        for (int64_t ky = 0; ky < c.Kh; ++ky)
                            for (int64_t kx = 0; kx < c.Kw; ++kx)
                                for (int64_t ci = 0; ci < c.Cin; ++ci) {
                                    // The flat index runs over x first, then rows, then output
                                    // channels. In the second case (OW = 6, OH = 5), co = 1, y =
                                    // 1, x = 2, ky = 0, kx = 1 gives (5 + 2)*6 + 4 + 1 = 47, one
                                    // of 60 elements.
                                    const int64_t o = (co * OH + y * c.stride + ky) * OW + x * c.stride + kx;
                                    // The kernel is stored as [Kw, Kh, Cout, Cin], so the output
                                    // channel comes before the input channel. The input is always
                                    // rounded to half here, as the kernel is always F16.
                                    want[(size_t) o] += get_value(kernel, kx, ky, co, ci) * as_half(get_value(input, x, y, ci));
                                }
            EXPECT_TRUE(near_values(dst, want, 2e-5 * (double) c.Cin));
            expect_same_as_first(first, dst);
        }
        rng.discard(1);
    }
}

// ---- IM2COL ---------------------------------------------------------------------------

struct im2col_shape {
    int64_t IW, IH, IC, N; // IH is 1 in 1-D
    int64_t KW, KH;        // KH is 1 in 1-D
    int32_t s0, s1, p0, p1, d0, d1;
    bool    is_2D;

    // A dilated window spans d0*(KW - 1) + 1 pixels, and the integer division drops a last step
    // that doesn't fit. For IW = 8, KW = 3, s0 = 2, p0 = 1, d0 = 1 this is (8 + 2 - 2 - 1)/2 + 1 =
    // 4. The window must fit into the padded image, since a negative numerator would not round
    // down.
    int64_t OW() const { return (IW + 2 * p0 - d0 * (KW - 1) - 1) / s0 + 1; }
    int64_t OH() const { return is_2D ? (IH + 2 * p1 - d1 * (KH - 1) - 1) / s1 + 1 : 1; }
    // The height of one column: every tap of the window in every channel. In 1-D KH is 1, so it
    // reduces to IC*KW.
    int64_t CHW() const { return IC * KH * KW; }
};

vexo_tensor * image_of(vexo_context * ctx, const im2col_shape & g) {
    // The 1-D image leaves out the height dimension instead of keeping a 1 there. As IH is 1, the
    // packed element order is the same and image_index works for both forms.
    return g.is_2D ? vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, g.IW, g.IH, g.IC, g.N)
                   : vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, g.IW, g.IC, g.N);
}

vexo_tensor * kernel_of(vexo_context * ctx, const im2col_shape & g, vexo_type type) {
    // The values are never filled in, because the expected results of IM2COL and IM2COL_BACK
    // depend on the window's shape alone. The last dimension, 2, has no influence on the shape of
    // the columns either.
    return g.is_2D ? vexo_new_tensor_4d(ctx, type, g.KW, g.KH, g.IC, 2) : vexo_new_tensor_3d(ctx, type, g.KW, g.IC, 2);
}

vexo_tensor * columns_of(vexo_context * ctx, const im2col_shape & g, vexo_type type) {
    // Each column is contiguous along the first dimension. In 1-D the OH dimension is left out,
    // which changes no element's position because OH() is 1 there.
    return g.is_2D ? vexo_new_tensor_4d(ctx, type, g.CHW(), g.OW(), g.OH(), g.N)
                   : vexo_new_tensor_3d(ctx, type, g.CHW(), g.OW(), g.N);
}

void set_im2col_params(vexo_tensor * t, const im2col_shape & g) {
    // The seventh word tells the operator whether to read the shapes as 2-D or 1-D. All seven are
    // written in both forms, including the height values that 1-D doesn't use.
    set_params(t, { g.s0, g.s1, g.p0, g.p1, g.d0, g.d1, g.is_2D ? 1 : 0 });
}

// Image element (iw, ih, ic, n) of a packed [IW, IH, IC, N] layout.
size_t image_index(const im2col_shape & g, int64_t iw, int64_t ih, int64_t ic, int64_t n) {
    // With IW = 7, IH = 5 and IC = 3, the element iw = 2, ih = 1, ic = 1, n = 1 lies at ((1*3 +
    // 1)*5 + 1)*7 + 2 = 149.
    return (size_t) (((n * g.IC + ic) * g.IH + ih) * g.IW + iw);
}

size_t column_index(const im2col_shape & g, int64_t n, int64_t oh, int64_t ow, int64_t ic, int64_t kh, int64_t kw) {
    // Within a column kw runs fastest, then kh, then the channel; the columns themselves run over
    // ow, oh and n. In the first shape (CHW = 18, OW = 5), oh = 1, ow = 2, ic = 1, kh = 1, kw = 0
    // gives (5 + 2)*18 + (2 + 1)*3 = 135.
    return (size_t) (((n * g.OH() + oh) * g.OW() + ow) * g.CHW() + (ic * g.KH + kh) * g.KW + kw);
}

// Calls f(column index, image index or -1 for padding) for every column
// element.
template <typename F>
void for_each_tap(const im2col_shape & g, F && f) {
    for (int64_t n = 0; n < g.N; ++n)
        for (int64_t oh = 0; oh < g.OH(); ++oh)
            for (int64_t ow = 0; ow < g.OW(); ++ow)
                for (int64_t ic = 0; ic < g.IC; ++ic)
                    for (int64_t kh = 0; kh < g.KH; ++kh)
                        for (int64_t kw = 0; kw < g.KW; ++kw) {
                            // The window starts at ow*s0 - p0 and its taps are d0 apart. With s0 =
                            // 2, p0 = 1, d0 = 1 the first window reads pixels -1, 0 and 1, the
                            // first of which is padding. The coordinates are signed for that
                            // reason.
                            const int64_t iw = ow * g.s0 + kw * g.d0 - g.p0;
                            const int64_t ih = oh * g.s1 + kh * g.d1 - g.p1;
                            const bool inside = iw >= 0 && iw < g.IW && ih >= 0 && ih < g.IH;
                            // Both tests rely on this single mapping: IM2COL copies from the image
                            // index to the column index, IM2COL_BACK adds in the other direction.
                            // An error here would shift the expectations of both.
                            f(column_index(g, n, oh, ow, ic, kh, kw), inside ? (int64_t) image_index(g, iw, ih, ic, n) : -1);
                        }
}

// The tests name a failing shape by its position in this table. In the third shape the windows
// read x = -1, 1 and 2, 4, so pixel columns 0 and 3 belong to no window and IM2COL_BACK has to
// write zeros there.
const im2col_shape kIm2colShapes[] = {
    // IW IH IC N  KW KH  s0 s1 p0 p1 d0 d1  2-D
    { 7, 5, 3, 2, 3, 2, 1, 1, 0, 0, 1, 1, true },
    { 8, 6, 5, 1, 3, 3, 2, 1, 1, 2, 1, 2, true },  // strides, padding, dilation
    { 5, 5, 2, 2, 2, 2, 3, 3, 1, 1, 2, 1, true },  // strides beyond the window
    { 9, 1, 4, 3, 3, 1, 1, 1, 1, 0, 2, 1, false }, // 1-D with padding and dilation
    { 6, 1, 9, 1, 2, 1, 2, 1, 0, 0, 1, 1, false }, // more channels than some thread counts
};

TEST(Im2col, GathersEveryTapOnEveryThreadCount) {
    std::mt19937 rng(107);
    graph_runner runner;
    int shape_n = 0;
    for (const im2col_shape & g : kIm2colShapes) {
        // The type is that of the columns only. The image is F32 in both rounds, so the F16 round
        // also checks the conversion on the way out.
        for (vexo_type type : { VEXO_TYPE_F32, VEXO_TYPE_F16 }) {
            SCOPED_TRACE("shape " + std::to_string(shape_n) + ", " + vexo_type_name(type));
            for (int nth : thread_counts()) {
                SCOPED_TRACE("threads " + std::to_string(nth));
                vexo_context_ptr ctx = new_data_context(4 << 20);
                vexo_tensor * image  = image_of(ctx.get(), g);
                // Drawing straight from rng is fine here: each run is checked exactly against a
                // reference made from its own image, and no bytes are compared across thread
                // counts.
                fill_uniform(image, rng);
                vexo_tensor * dst = columns_of(ctx.get(), g, type);
                // The tensor already has the right shape from columns_of, so the operator, sources
                // and parameters are set directly. The kernel goes first and the image second.
                dst->op     = VEXO_OP_IM2COL;
                dst->src[0] = kernel_of(ctx.get(), g, VEXO_TYPE_F16);
                dst->src[1] = image;
                set_im2col_params(dst, g);
                fill_bytes(dst, 0x41); // padding taps are written as zeros
                ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), nth), VEXO_STATUS_SUCCESS);

                const std::vector<double> x = values_of(image);
                // Starting from -1 rather than 0 keeps a column element that for_each_tap missed
                // from passing as padding.
                std::vector<double> want((size_t) vexo_nelements(dst), -1.0);
                for_each_tap(g, [&](size_t col, int64_t img) {
                    const double v = img < 0 ? 0.0 : x[(size_t) img];
                    // The engine stores F16 columns, so the expectation is rounded once in the
                    // same way. Padding stays 0 under that rounding.
                    want[col] = type == VEXO_TYPE_F16 ? as_half(v) : v;
                });
                // Every element is a plain copy or a single rounding with no sums, so the match
                // must be exact.
                EXPECT_TRUE(near_values(dst, want, 0.0));
            }
        }
        ++shape_n;
    }
}

TEST(Im2col, PaddingAndDilationByHand) {
    struct hand_case {
        const char *        what;
        int32_t             p0, d0;
        std::vector<double> want; // OW columns of two taps
    };
    // With p0 = 1 there are (5 + 2 - 1 - 1)/1 + 1 = 6 columns, the first reading pixels -1 and 0,
    // the last 4 and 5. With d0 = 2 there are (5 - 2 - 1)/1 + 1 = 3, each reading pixels ow and ow
    // + 2.
    const hand_case cases[] = {
        { "p0 = 1: zeros left and right of the image", 1, 1, { 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 0 } },
        { "d0 = 2: every other pixel", 0, 2, { 1, 3, 2, 4, 3, 5 } },
    };
    graph_runner runner(2);
    for (const hand_case & c : cases) {
        SCOPED_TRACE(c.what);
        const im2col_shape g = { 5, 1, 1, 1, 2, 1, 1, 1, c.p0, 0, c.d0, 1, false };
        vexo_context_ptr ctx = new_data_context(1 << 20);
        vexo_tensor * image = image_of(ctx.get(), g);
        for (int64_t i = 0; i < 5; ++i) {
            // The pixels hold 1 to 5, so a 0 in the result can only stand for padding.
            set_value(image, (double) (i + 1), i);
        }
        vexo_tensor * dst = columns_of(ctx.get(), g, VEXO_TYPE_F32);
        dst->op     = VEXO_OP_IM2COL;
        dst->src[0] = kernel_of(ctx.get(), g, VEXO_TYPE_F32);
        dst->src[1] = image;
        set_im2col_params(dst, g);
        ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 2), VEXO_STATUS_SUCCESS);
        EXPECT_TRUE(near_values(dst, c.want, 0.0));
    }
}

// ---- IM2COL_BACK ----------------------------------------------------------------------

vexo_tensor * im2col_back(vexo_context * ctx, const im2col_shape & g, vexo_tensor * grad) {
    // The result has the shape of the image that IM2COL would have read, not that of the columns.
    // The image size can't be worked out from the columns alone, because the division in OW() and
    // OH() loses the remainder.
    vexo_tensor * dst = image_of(ctx, g);
    dst->op     = VEXO_OP_IM2COL_BACK;
    dst->src[0] = kernel_of(ctx, g, VEXO_TYPE_F32);
    // The columns take the place the image has in IM2COL; the kernel stays first and again
    // supplies only its shape.
    dst->src[1] = grad;
    set_im2col_params(dst, g);
    return dst;
}

// The adjoint of IM2COL: every column value goes back to the pixel it was
// read from, summed there; padding taps are dropped.
TEST(Im2colBack, ScattersTheColumnsBackOnEveryThreadCount) {
    std::mt19937 rng(109);
    graph_runner runner;
    int shape_n = 0;
    for (const im2col_shape & g : kIm2colShapes) {
        SCOPED_TRACE("shape " + std::to_string(shape_n++));
        std::vector<uint8_t> first;
        for (int nth : thread_counts()) {
            SCOPED_TRACE("threads " + std::to_string(nth));
            // As in the transposed convolutions, a copy keeps the data the same for every thread
            // count, which the byte comparison at the end of the loop needs.
            std::mt19937 data_rng(rng);
            vexo_context_ptr ctx = new_data_context(4 << 20);
            vexo_tensor * grad = columns_of(ctx.get(), g, VEXO_TYPE_F32);
            fill_uniform(grad, data_rng);
            vexo_tensor * dst = im2col_back(ctx.get(), g, grad);
            fill_bytes(dst, 0x41); // pixels no window covers are written as zeros
            ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), nth), VEXO_STATUS_SUCCESS);

            const std::vector<double> gv = values_of(grad);
            std::vector<double> want((size_t) vexo_nelements(dst), 0.0);
            for_each_tap(g, [&](size_t col, int64_t img) {
                // A padding tap has no pixel, and -1 cast to size_t would index far outside the
                // vector.
                if (img >= 0) {
                    want[(size_t) img] += gv[col];
                }
            });
            // Each tap of the window can meet a given pixel at most once, so no more than KW*KH
            // values are summed per pixel and the tolerance scales with that number.
            EXPECT_TRUE(near_values(dst, want, 1e-6 * (double) (g.KW * g.KH)));
            expect_same_as_first(first, dst);
        }
    }
}

// With s0 = 2 the odd pixels are read by no window and get 0.
TEST(Im2colBack, PixelsBetweenStridesGetZero) {
    // A window of one pixel with stride 2 over a width of 5 gives (5 - 1)/2 + 1 = 3 columns, which
    // read pixels 0, 2 and 4.
    const im2col_shape g = { 5, 1, 1, 1, 1, 1, 2, 1, 0, 0, 1, 1, false };
    vexo_context_ptr ctx = new_data_context(1 << 20);
    vexo_tensor * grad = columns_of(ctx.get(), g, VEXO_TYPE_F32);
    // The loop below writes three columns, so the shape is confirmed before anything is stored.
    ASSERT_EQ(grad->ne[1], 3);
    for (int64_t i = 0; i < 3; ++i) {
        set_value(grad, 10.0 * (double) (i + 1), 0, i);
    }
    vexo_tensor * dst = im2col_back(ctx.get(), g, grad);
    fill_bytes(dst, 0x41);
    graph_runner runner(2);
    ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 2), VEXO_STATUS_SUCCESS);
    EXPECT_TRUE(near_values(dst, { 10, 0, 20, 0, 30 }, 0.0));
}

// ---- POOL_1D, POOL_2D -----------------------------------------------------------------

vexo_tensor * pool_1d(vexo_context * ctx, vexo_tensor * src, int32_t op, int32_t k0) {
    // The stride equals the window, so the output width is a whole division and a remainder is
    // dropped: a row of 10 with k0 = 3 gives 3 outputs and ignores the tenth value.
    vexo_tensor * dst = node(ctx, VEXO_OP_POOL_1D, VEXO_TYPE_F32, { src->ne[0] / k0, src->ne[1], src->ne[2] }, { src });
    // The words are kind, window, stride and padding. The operator demands that stride and window
    // are equal and that padding is 0, as the refusals at the end check.
    set_params(dst, { op, k0, k0, 0 });
    return dst;
}

struct pool2d_params {
    int32_t k0, k1, s0, s1, p0, p1;

    // There is no dilation here, so the window spans exactly k0 pixels. A width of 7 with k0 = 3,
    // s0 = 2, p0 = 1 gives (7 + 2 - 3)/2 + 1 = 4.
    int64_t out_w(int64_t w) const { return (w + 2 * p0 - k0) / s0 + 1; }
    int64_t out_h(int64_t h) const { return (h + 2 * p1 - k1) / s1 + 1; }
};

vexo_tensor * pool_2d(vexo_context * ctx, vexo_tensor * src, int32_t op, const pool2d_params & p) {
    vexo_tensor * dst = node(ctx, VEXO_OP_POOL_2D, VEXO_TYPE_F32, { p.out_w(src->ne[0]), p.out_h(src->ne[1]), src->ne[2] },
                             { src });
    // The order is kind, then window, stride and padding, each as a width and height pair. The
    // gradient's node uses the same seven words.
    set_params(dst, { op, p.k0, p.k1, p.s0, p.s1, p.p0, p.p1 });
    return dst;
}

// One window of a pooling in double: the maximum (NaNs never taken, the
// lowest float when nothing is) or the sum divided by the full window.
struct window_ref {
    int32_t op;
    double  acc;
    // A maximum starts from the lowest finite float and not from minus infinity, so a window in
    // which nothing compares greater returns -FLT_MAX.
    explicit window_ref(int32_t op) : op(op), acc(op == POOL_MAX ? -FLT_MAX : 0.0) {}
    // Any comparison with NaN is false, so a NaN is passed over without a test of its own. For an
    // average, by contrast, it would enter the sum and spoil the result.
    void take(double v) {
        if (op == POOL_AVG) {
            acc += v;
        } else if (v > acc) {
            acc = v;
        }
    }
    // The divisor is the full window size, whatever number of values was taken. Pixels in the
    // padding thus count as zeros in an average.
    double result(int window) const { return op == POOL_AVG ? acc / window : acc; }
};

TEST(Pool1d, WindowsOfEachRow) {
    struct pool1d_case {
        const char * what;
        vexo_type    type;
        int32_t      op, k0;
        int64_t      ne[3];
    };
    const pool1d_case cases[] = {
        { "average, f32", VEXO_TYPE_F32, POOL_AVG, 3, { 10, 4, 2 } }, // the last value of each row is left out
        { "maximum, f32", VEXO_TYPE_F32, POOL_MAX, 2, { 8, 3, 1 } },
        { "average, f16", VEXO_TYPE_F16, POOL_AVG, 4, { 8, 5, 1 } },
        { "maximum, f16", VEXO_TYPE_F16, POOL_MAX, 1, { 6, 2, 3 } },
    };
    std::mt19937 rng(113);
    graph_runner runner;
    for (const pool1d_case & c : cases) {
        SCOPED_TRACE(c.what);
        for (int nth : { 1, 3 }) {
            SCOPED_TRACE("threads " + std::to_string(nth));
            vexo_context_ptr ctx = new_data_context(1 << 20);
            vexo_tensor * src = vexo_new_tensor_3d(ctx.get(), c.type, c.ne[0], c.ne[1], c.ne[2]);
            // The range includes negative values, so a maximum that wrongly started from 0 would
            // show up, above all in the case with windows of one value.
            fill_uniform(src, rng, -4.0, 4.0);
            vexo_tensor * dst = pool_1d(ctx.get(), src, c.op, c.k0);
            ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), nth, true), VEXO_STATUS_SUCCESS);

            std::vector<double> want;
            // Rows of all planes are walked with one counter in the order the output is stored.
            // With 4 rows per plane, r = 5 means row 5 % 4 = 1 of plane 5 / 4 = 1.
            for (int64_t r = 0; r < c.ne[1] * c.ne[2]; ++r) {
                for (int64_t i = 0; i < dst->ne[0]; ++i) {
                    window_ref w(c.op);
                    for (int64_t k = 0; k < c.k0; ++k) {
                        w.take(get_value(src, i * c.k0 + k, r % c.ne[1], r / c.ne[1]));
                    }
                    want.push_back(w.result(c.k0));
                }
            }
            // A maximum is one of the inputs and must come back unchanged, while an average is
            // summed and divided in lower precision than the reference.
            EXPECT_TRUE(near_values(dst, want, c.op == POOL_MAX ? 0.0 : 1e-5));
        }
    }
}

TEST(Pool2d, WindowsOfEachPlane) {
    struct pool2d_case {
        const char *  what;
        vexo_type     type;
        int32_t       op;
        pool2d_params p;
        int64_t       ne[3];
    };
    const pool2d_case cases[] = {
        { "average 2x2 stride 2", VEXO_TYPE_F32, POOL_AVG, { 2, 2, 2, 2, 0, 0 }, { 6, 4, 3 } },
        { "maximum 3x2 stride 1, padded", VEXO_TYPE_F32, POOL_MAX, { 3, 2, 1, 1, 1, 1 }, { 5, 4, 2 } },
        { "average 3x3 stride 2, padded: zeros count", VEXO_TYPE_F16, POOL_AVG, { 3, 3, 2, 2, 1, 1 }, { 7, 5, 2 } },
        { "maximum 2x3, unequal strides, f16", VEXO_TYPE_F16, POOL_MAX, { 2, 3, 2, 1, 0, 1 }, { 6, 6, 1 } },
    };
    std::mt19937 rng(127);
    graph_runner runner;
    for (const pool2d_case & c : cases) {
        SCOPED_TRACE(c.what);
        for (int nth : { 1, 3 }) {
            SCOPED_TRACE("threads " + std::to_string(nth));
            vexo_context_ptr ctx = new_data_context(1 << 20);
            vexo_tensor * src = vexo_new_tensor_3d(ctx.get(), c.type, c.ne[0], c.ne[1], c.ne[2]);
            fill_uniform(src, rng, -4.0, 4.0);
            vexo_tensor * dst = pool_2d(ctx.get(), src, c.op, c.p);
            ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), nth, true), VEXO_STATUS_SUCCESS);

            std::vector<double> want;
            for (int64_t plane = 0; plane < c.ne[2]; ++plane) {
                for (int64_t oy = 0; oy < dst->ne[1]; ++oy) {
                    for (int64_t ox = 0; ox < dst->ne[0]; ++ox) {
                        window_ref w(c.op);
                        for (int64_t ky = 0; ky < c.p.k1; ++ky) {
                            for (int64_t kx = 0; kx < c.p.k0; ++kx) {
                                const int64_t x = ox * c.p.s0 - c.p.p0 + kx, y = oy * c.p.s1 - c.p.p1 + ky;
                                // Positions in the padding are skipped, not taken as 0. For a
                                // maximum this makes a difference: a window of negative pixels at
                                // the border must return the largest of them and not 0.
                                if (x >= 0 && x < c.ne[0] && y >= 0 && y < c.ne[1]) {
                                    w.take(get_value(src, x, y, plane));
                                }
                            }
                        }
                        // The whole window size is passed even when part of it lay outside the
                        // image.
                        want.push_back(w.result(c.p.k0 * c.p.k1));
                    }
                }
            }
            EXPECT_TRUE(near_values(dst, want, c.op == POOL_MAX ? 0.0 : 1e-5));
        }
    }
}

TEST(Pool2d, EdgeWindowsByHand) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct hand_case {
        const char *        what;
        int32_t             op;
        pool2d_params       p;
        std::vector<float>  src; // 2 x 2
        std::vector<double> want;
    };
    // In the first case the windows start at -1 and 1 in both directions, so each covers one
    // pixel: 8/4 = 2, 1/4 = 0.25, 2/4 = 0.5, 3/4 = 0.75. These are exact in float, which allows a
    // tolerance of 0.
    const hand_case cases[] = {
        // the corner window of a 2x2 pooling padded by 1 holds one value
        { "average at the padded corner divides by 4", POOL_AVG, { 2, 2, 2, 2, 1, 1 }, { 8, 1, 2, 3 },
          { 2, 0.25, 0.5, 0.75 } },
        { "maximum of NaNs is the lowest float", POOL_MAX, { 2, 2, 2, 2, 0, 0 }, { nan, nan, nan, nan }, { -FLT_MAX } },
        { "NaN never wins the maximum", POOL_MAX, { 2, 2, 2, 2, 0, 0 }, { nan, -7, nan, nan }, { -7 } },
    };
    graph_runner runner(1);
    for (const hand_case & c : cases) {
        SCOPED_TRACE(c.what);
        vexo_context_ptr ctx = new_data_context(1 << 20);
        vexo_tensor * src = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, 2, 2, 1);
        memcpy(src->data, c.src.data(), 4 * sizeof(float));
        vexo_tensor * dst = pool_2d(ctx.get(), src, c.op, c.p);
        ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 1), VEXO_STATUS_SUCCESS);
        EXPECT_TRUE(near_values(dst, c.want, 0.0));
    }
}

// A kind outside MAX, AVG and COUNT computes nothing.
TEST(Pool, UnknownKindLeavesTheOutputAlone) {
    vexo_context_ptr ctx = new_data_context(1 << 20);
    vexo_tensor * src = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, 4, 4, 1);
    // With an all-zero source a maximum or an average would write zeros, which can't be confused
    // with the 0x41 bytes placed in the output.
    fill_bytes(src, 0);
    vexo_tensor * one = pool_1d(ctx.get(), src, 7, 2);
    vexo_tensor * two = pool_2d(ctx.get(), src, 7, { 2, 2, 2, 2, 0, 0 });
    for (vexo_tensor * dst : { one, two }) {
        fill_bytes(dst, 0x41);
        graph_runner runner(1);
        ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 1), VEXO_STATUS_SUCCESS);
        const std::vector<uint8_t> bytes = bytes_of(dst);
        // The run reports success, so only the bytes show that nothing was written. The cast gives
        // both sides of the comparison a signed type.
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0x41), (long) bytes.size()) << vexo_op_name(dst->op);
    }
}

// ---- POOL_2D_BACK ---------------------------------------------------------------------

vexo_tensor * pool_2d_back(vexo_context * ctx, vexo_tensor * grad, vexo_tensor * input, int32_t op, const pool2d_params & p) {
    // The gradient is the first source and the pooling's original input the second. The input is
    // needed to find where each maximum was, and it also sets the type and shape of the result.
    vexo_tensor * dst = node(ctx, VEXO_OP_POOL_2D_BACK, input->type, { input->ne[0], input->ne[1], input->ne[2] }, { grad, input });
    set_params(dst, { op, p.k0, p.k1, p.s0, p.s1, p.p0, p.p1 });
    return dst;
}

TEST(Pool2dBack, RoutesEachGradientToItsWindow) {
    struct back_case {
        const char *  what;
        vexo_type     type;
        int32_t       op;
        pool2d_params p;
        int64_t       ne[3];
    };
    const back_case cases[] = {
        { "maximum 2x2 stride 2", VEXO_TYPE_F32, POOL_MAX, { 2, 2, 2, 2, 0, 0 }, { 6, 4, 2 } },
        { "maximum 3x3 stride 1, padded: windows overlap", VEXO_TYPE_F32, POOL_MAX, { 3, 3, 1, 1, 1, 1 }, { 5, 4, 2 } },
        { "average 3x2 stride 2, padded", VEXO_TYPE_F32, POOL_AVG, { 3, 2, 2, 2, 1, 1 }, { 7, 5, 1 } },
        { "maximum, f16", VEXO_TYPE_F16, POOL_MAX, { 2, 2, 1, 1, 0, 0 }, { 4, 4, 2 } },
        { "average, f16: each addition rounded to half", VEXO_TYPE_F16, POOL_AVG, { 3, 3, 1, 1, 1, 1 }, { 4, 3, 2 } },
    };
    std::mt19937 rng(131);
    graph_runner runner;
    for (const back_case & c : cases) {
        SCOPED_TRACE(c.what);
        for (int nth : { 1, 3 }) {
            SCOPED_TRACE("threads " + std::to_string(nth));
            vexo_context_ptr ctx = new_data_context(1 << 20);
            vexo_tensor * input = vexo_new_tensor_3d(ctx.get(), c.type, c.ne[0], c.ne[1], c.ne[2]);
            fill_uniform(input, rng, -4.0, 4.0);
            // The incoming gradient has one value per pooling window, so its size is that of the
            // forward output. It stays F32 even when the input and the result are F16.
            const int64_t px = c.p.out_w(c.ne[0]), py = c.p.out_h(c.ne[1]);
            vexo_tensor * grad = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, px, py, c.ne[2]);
            fill_uniform(grad, rng);
            vexo_tensor * dst = pool_2d_back(ctx.get(), grad, input, c.op, c.p);
            fill_bytes(dst, 0x41);
            ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), nth, true), VEXO_STATUS_SUCCESS);

            // additions in float, rounded to half after each for f16
            std::vector<float> want((size_t) vexo_nelements(dst), 0.0f);
            // Rounding after each addition makes an F16 result depend on the order of the
            // additions. The loops below therefore have to visit windows and pixels in the
            // engine's order, and summing everything first would give other bits.
            auto add = [&](int64_t x, int64_t y, int64_t plane, float v) {
                float & w = want[(size_t) ((plane * c.ne[1] + y) * c.ne[0] + x)];
                w = w + v;
                if (c.type == VEXO_TYPE_F16) {
                    w = (float) as_half(w);
                }
            };
            for (int64_t plane = 0; plane < c.ne[2]; ++plane) {
                for (int64_t oy = 0; oy < py; ++oy) {
                    for (int64_t ox = 0; ox < px; ++ox) {
                        const float g = (float) get_value(grad, ox, oy, plane);
                        // A negative position means that no pixel of the window has qualified yet,
                        // which remains so for windows that hold only NaNs.
                        int64_t bx = -1, by = -1;
                        double best = -FLT_MAX;
                        for (int64_t ky = 0; ky < c.p.k1; ++ky) {
                            for (int64_t kx = 0; kx < c.p.k0; ++kx) {
                                const int64_t x = ox * c.p.s0 - c.p.p0 + kx, y = oy * c.p.s1 - c.p.p1 + ky;
                                if (x < 0 || x >= c.ne[0] || y < 0 || y >= c.ne[1]) {
                                    continue;
                                }
                                if (c.op == POOL_AVG) {
                                    // Each pixel gets an equal share of the gradient, and the
                                    // shares of padding are lost. A 3x3 corner window padded by 1
                                    // covers 4 real pixels, so only 4/9 of its gradient arrives.
                                    add(x, y, plane, g / (float) (c.p.k0 * c.p.k1));
                                } else if (get_value(input, x, y, plane) > best) {
                                    // The strict comparison above keeps the earlier of two equal
                                    // values, so the scan order decides ties.
                                    best = get_value(input, x, y, plane);
                                    bx = x;
                                    by = y;
                                }
                            }
                        }
                        // The maximum's position is known only after the whole window has been
                        // scanned, so its gradient is added here, once per window. Overlapping
                        // windows with the same maximum add up on that pixel.
                        if (c.op == POOL_MAX && bx >= 0) {
                            add(bx, by, plane, g);
                        }
                    }
                }
            }
            // The reference repeats the float and half arithmetic step by step, so even the
            // averages are compared without tolerance.
            EXPECT_TRUE(near_values(dst, std::vector<double>(want.begin(), want.end()), 0.0));
        }
    }
}

// Of two equal maxima the first in scan order (rows, then columns) takes
// the whole gradient; a window of NaNs and padding passes nothing on.
TEST(Pool2dBack, TiesAndEmptyWindowsByHand) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct hand_case {
        const char *        what;
        std::vector<float>  input; // 2 x 2
        std::vector<double> want;
    };
    // In the second case 5 at index 1 replaces 1, and the later 5 at index 3 isn't greater, so
    // index 1 receives the 3. In the third no comparison with NaN succeeds and the prefilled bytes
    // must still become zeros.
    const hand_case cases[] = {
        { "tie along a row", { 5, 5, 1, 2 }, { 3, 0, 0, 0 } },
        { "tie down a column", { 1, 5, 2, 5 }, { 0, 3, 0, 0 } },
        { "nothing qualifies", { nan, nan, nan, nan }, { 0, 0, 0, 0 } },
    };
    for (const hand_case & c : cases) {
        SCOPED_TRACE(c.what);
        vexo_context_ptr ctx = new_data_context(1 << 20);
        vexo_tensor * input = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, 2, 2, 1);
        memcpy(input->data, c.input.data(), 4 * sizeof(float));
        vexo_tensor * grad = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, 1, 1, 1);
        set_value(grad, 3.0, 0);
        vexo_tensor * dst = pool_2d_back(ctx.get(), grad, input, POOL_MAX, { 2, 2, 2, 2, 0, 0 });
        fill_bytes(dst, 0x41);
        graph_runner runner(1);
        ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 1), VEXO_STATUS_SUCCESS);
        EXPECT_TRUE(near_values(dst, c.want, 0.0));
    }
}

// ---- refusals -------------------------------------------------------------------------

TEST(ConvFatal, RefusedOperands) {
    // All shapes are consistent, with an output length of (5 - 1)*1 + 3 = 7, so the types passed
    // in are the only reason for a refusal.
    auto t1d = [](vexo_context * ctx, vexo_type ktype, vexo_type dtype) {
        vexo_tensor * k = vexo_new_tensor_3d(ctx, ktype, 3, 2, 4);
        vexo_tensor * x = vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 5, 4);
        vexo_tensor * dst = node(ctx, VEXO_OP_CONV_TRANSPOSE_1D, dtype, { 7, 2 }, { k, x });
        set_params(dst, { 1 });
        return dst;
    };
    // The kernel's type matters only for some outputs: F16 columns need an F16 kernel, whereas the
    // hand-made test above gathers F32 columns with an F32 one. The output type picks the path
    // before the operand checks apply.
    auto cols = [](vexo_context * ctx, vexo_type ktype, vexo_type itype, vexo_type dtype) {
        const im2col_shape g = { 5, 1, 2, 1, 2, 1, 1, 1, 0, 0, 1, 1, false };
        vexo_tensor * dst = columns_of(ctx, g, dtype);
        dst->op     = VEXO_OP_IM2COL;
        dst->src[0] = kernel_of(ctx, g, ktype);
        dst->src[1] = vexo_new_tensor_3d(ctx, itype, g.IW, g.IC, g.N);
        set_im2col_params(dst, g);
        return dst;
    };
    // The shapes match a window and stride of 2 along the width, 6/2 = 3, with both rows kept. The
    // refusals are thus provoked by the parameter words alone.
    auto pooled = [](vexo_context * ctx, vexo_op op, std::initializer_list<int32_t> words) {
        vexo_tensor * src = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, 6, 2, 1);
        vexo_tensor * dst = node(ctx, op, VEXO_TYPE_F32, { 3, 2, 1 }, { src, src });
        set_params(dst, words);
        return dst;
    };
    // Each entry pairs the expected message with a function that builds the node. The functions
    // hold references to the three helpers above, so they must be used while this test's scope is
    // alive.
    const std::vector<fatal_case> cases = {
        { fatal_error_in("ops-conv.cpp"), [&](vexo_context * ctx) { return t1d(ctx, VEXO_TYPE_BF16, VEXO_TYPE_F32); } },
        { assert_regex("dst->type == VEXO_TYPE_F32"), [&](vexo_context * ctx) { return t1d(ctx, VEXO_TYPE_F32, VEXO_TYPE_F16); } },
        { assert_regex("nb00 == sizeof(float)"), [](vexo_context * ctx) {
              vexo_tensor * base = vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, 2 * 3 * 2 * 4);
              // The view takes every second float of the base: elements are 8 bytes apart, rows
              // 24, and the whole spans 4*48 = 192 bytes, which is exactly the 48 floats
              // allocated. Its type and shape are valid, so only the element stride can be
              // refused.
              vexo_tensor * k = strided_view(ctx, base, VEXO_TYPE_F32, { 3, 2, 4, 1 }, { 8, 24, 48, 192 });
              vexo_tensor * dst = node(ctx, VEXO_OP_CONV_TRANSPOSE_1D, VEXO_TYPE_F32, { 7, 2 },
                                       { k, vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 5, 4) });
              set_params(dst, { 1 });
              return dst;
          } },
        { assert_regex("nb00 == sizeof(vexo_fp16_t)"), [](vexo_context * ctx) {
              vexo_tensor * base = vexo_new_tensor_1d(ctx, VEXO_TYPE_F16, 2 * 3 * 2 * 4);
              // The same layout in half precision: steps of 4 bytes between elements of 2, and 96
              // bytes in all for 48 values.
              vexo_tensor * k = strided_view(ctx, base, VEXO_TYPE_F16, { 3, 2, 4, 1 }, { 4, 12, 24, 96 });
              vexo_tensor * dst = node(ctx, VEXO_OP_CONV_TRANSPOSE_1D, VEXO_TYPE_F32, { 7, 2 },
                                       { k, vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 5, 4) });
              set_params(dst, { 1 });
              return dst;
          } },
        { assert_regex("src0->type == VEXO_TYPE_F16"), [](vexo_context * ctx) {
              // Only the F32 type of the kernel is wrong here. The output size fits, as (3 - 1)*1
              // + 2 = 4 in both directions.
              vexo_tensor * k = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, 2, 2, 1, 3);
              vexo_tensor * x = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, 3, 3, 3);
              vexo_tensor * dst = node(ctx, VEXO_OP_CONV_TRANSPOSE_2D, VEXO_TYPE_F32, { 4, 4, 1 }, { k, x });
              set_params(dst, { 1 });
              return dst;
          } },
        { fatal_error_in("ops-conv.cpp"),
          [&](vexo_context * ctx) { return cols(ctx, VEXO_TYPE_F16, VEXO_TYPE_F32, VEXO_TYPE_BF16); } },
        { assert_regex("src0->type == VEXO_TYPE_F16"),
          [&](vexo_context * ctx) { return cols(ctx, VEXO_TYPE_F32, VEXO_TYPE_F32, VEXO_TYPE_F16); } },
        { assert_regex("src1->type == VEXO_TYPE_F32"),
          [&](vexo_context * ctx) { return cols(ctx, VEXO_TYPE_F32, VEXO_TYPE_F16, VEXO_TYPE_F32); } },
        { assert_regex("dst->type == VEXO_TYPE_F32"), [](vexo_context * ctx) {
              const im2col_shape g = { 5, 1, 2, 1, 2, 1, 1, 1, 0, 0, 1, 1, false };
              // The sources and the shape are those of a valid IM2COL_BACK, and F16 is wrong only
              // as the type of the result.
              vexo_tensor * dst = node(ctx, VEXO_OP_IM2COL_BACK, VEXO_TYPE_F16, { g.IW, g.IC, g.N },
                                       { kernel_of(ctx, g, VEXO_TYPE_F32), columns_of(ctx, g, VEXO_TYPE_F32) });
              set_im2col_params(dst, g);
              return dst;
          } },
        { assert_regex("k0 == s0"), [&](vexo_context * ctx) { return pooled(ctx, VEXO_OP_POOL_1D, { POOL_MAX, 2, 3, 0 }); } },
        { assert_regex("p0 == 0"), [&](vexo_context * ctx) { return pooled(ctx, VEXO_OP_POOL_1D, { POOL_MAX, 2, 2, 1 }); } },
        { fatal_error_in("ops-conv.cpp"),
          [&](vexo_context * ctx) { return pooled(ctx, VEXO_OP_POOL_1D, { POOL_COUNT, 2, 2, 0 }); } },
        { fatal_error_in("ops-conv.cpp"), [&](vexo_context * ctx) {
              // The window and stride are 2 by 1, which turns 6x2 into the 3x2 output of the
              // helper, so the kind is the only thing to refuse.
              return pooled(ctx, VEXO_OP_POOL_2D, { POOL_COUNT, 2, 1, 2, 1, 0, 0 });
          } },
        { assert_regex("false"), [](vexo_context * ctx) {
              vexo_tensor * input = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, 6, 2, 1);
              vexo_tensor * grad  = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, 3, 2, 1);
              // The gradient's size agrees with the parameters, (6 - 2)/2 + 1 = 3 by (2 - 1)/1 + 1
              // = 2. Here the unsupported kind ends in a failed assertion on a constant false,
              // hence the different pattern from the forward poolings.
              return pool_2d_back(ctx, grad, input, POOL_COUNT, { 2, 1, 2, 1, 0, 0 });
          } },
    };
    expect_fatal_nodes(cases);
}

} // namespace
