// Repetition and concatenation of the CPU engine (REPEAT, REPEAT_BACK,
// CONCAT): tiling and joining of raw 16-bit and 32-bit words over packed,
// spaced and transposed tensors; the float sums of REPEAT_BACK bit for bit
// against a scalar loop in the same order and close to double-precision
// sums; on several thread counts, with the refusals.
#include "cpu-test-util.h"
#include "vexo-cpu/ops-index.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace cpu_test;

namespace {

using shape = std::array<int64_t, 4>;

// Formats a shape for the trace messages, so that a failure inside the nested loops names the
// sizes it happened with.
std::string str(const shape & s) {
    return "[" + std::to_string(s[0]) + "," + std::to_string(s[1]) + "," + std::to_string(s[2]) + "," +
           std::to_string(s[3]) + "]";
}

// The ways a tensor's elements can lie in memory. Packed is a plain new tensor, padded has gaps
// between rows that an operator must leave alone, and transposed is a view whose neighbours along
// dimension 0 are not adjacent in memory.
enum class layout { packed, padded, transposed };

// Whatever the layout, the caller sees a tensor of shape ne, so expected values can be worked out
// from indices alone and layouts can be swapped without touching the rest of a test. The contents
// are not set here.
vexo_tensor * make_tensor(vexo_context * ctx, vexo_type type, layout l, shape ne) {
    switch (l) {
        case layout::packed: return vexo_new_tensor(ctx, type, 4, ne.data());
        case layout::padded: return padded_rows(ctx, type, ne, 3);
        case layout::transposed: {
            // The view swaps the first two dimensions, so the tensor under it is created with them
            // already swapped: for ne = [5,3,1,1] the base is [3,5,1,1] and the view comes out as
            // [5,3,1,1].
            const int64_t base_ne[4] = { ne[1], ne[0], ne[2], ne[3] };
            return transposed_view(ctx, vexo_new_tensor(ctx, type, 4, base_ne));
        }
    }
    // The switch returns for all three enumerators, so this is reached only by a value outside the
    // enum.
    return nullptr;
}

// Random raw words of the element's width: NaN and denormal patterns
// included, so that any conversion on the way would show.
void fill_words(vexo_tensor * t, std::mt19937 & rng) {
    const size_t es = vexo_type_size(t->type);
    for_each_block(t, [&](uint8_t * p) {
        // One 32-bit draw is spent on each block whatever the element's width, so 16-bit and
        // 32-bit tensors of one shape advance the generator equally.
        const uint32_t w = rng();
        // Takes the first es bytes of w, so the element type may be at most 4 bytes wide; a wider
        // one would read past w.
        memcpy(p, &w, es);
    });
}

// Reads an element as bits, not as a number. Comparing floats would reject a correctly copied NaN,
// since NaN differs from itself, and would let +0 pass for -0.
uint32_t word_at(const vexo_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    // The zero start matters for 16-bit types: memcpy then sets two of the four bytes, and the
    // others must be equal on both sides of a comparison.
    uint32_t w = 0;
    memcpy(&w, element_ptr(t, i0, i1, i2, i3), vexo_type_size(t->type));
    return w;
}

::testing::AssertionResult same_words(const vexo_tensor * t, const std::vector<uint32_t> & want) {
    // k numbers the elements in the order for_each_index visits them, so want must have been
    // filled by a walk over the same shape with the same function.
    size_t k = 0;
    std::string error;
    for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        const uint32_t w = word_at(t, i0, i1, i2, i3);
        // Only the first mismatch is kept, as one wrong stride can spoil thousands of elements.
        // The size test comes before want[k] is read, and a list that is too short counts as a
        // mismatch.
        if (error.empty() && (k >= want.size() || w != want[k])) {
            char text[128];
            snprintf(text, sizeof(text), "element (%lld,%lld,%lld,%lld): got 0x%x, expected 0x%x", (long long) i0,
                     (long long) i1, (long long) i2, (long long) i3, w, k < want.size() ? want[k] : 0u);
            error = text;
        }
        ++k;
    });
    if (!error.empty()) {
        return ::testing::AssertionFailure() << error;
    }
    return ::testing::AssertionSuccess();
}

// Turns an allocated tensor into a graph node by writing the operator and source directly. No
// constructor is involved, so a test can pick the destination's strides itself and can also form
// nodes with shapes or types that the operator must refuse.
vexo_tensor * unary_node(vexo_tensor * dst, vexo_op op, vexo_tensor * src0) {
    dst->op     = op;
    dst->src[0] = src0;
    return dst;
}

// ---- REPEAT ---------------------------------------------------------------------------

TEST(Repeat, TilesRawWordsOverTheLargerShape) {
    // dst[j] = src0[j mod ne] in every dimension, the words untouched; worker 0
    // alone writes, however many enter the node
    graph_runner runner;
    std::mt19937 rng(1);
    // Each pair is the source shape followed by the destination shape; every destination size is a
    // whole multiple of the source size in that dimension.
    const std::pair<shape, shape> shapes[] = {
        { { 1, 3, 1, 1 }, { 4, 3, 1, 1 } },   // each value across its row
        { { 2, 1, 1, 1 }, { 6, 1, 1, 1 } },   // a b a b a b
        { { 3, 2, 2, 1 }, { 6, 4, 2, 3 } },
        { { 5, 1, 3, 2 }, { 10, 3, 3, 4 } },
        { { 2, 3, 2, 1 }, { 4, 6, 6, 2 } },   // repeats in every dimension, unequal sizes
        { { 4, 3, 2, 2 }, { 4, 3, 2, 2 } },   // one copy
    };
    for (vexo_type t : { VEXO_TYPE_F32, VEXO_TYPE_I32, VEXO_TYPE_F16, VEXO_TYPE_BF16, VEXO_TYPE_I16 }) {
        for (const auto & s : shapes) {
            for (layout ls : { layout::packed, layout::padded }) {
                for (layout ld : { layout::packed, layout::padded }) {
                    SCOPED_TRACE(std::string(vexo_type_name(t)) + " " + str(s.first) + " -> " + str(s.second) +
                                 (ls == layout::padded ? " spaced source" : "") +
                                 (ld == layout::padded ? " spaced destination" : ""));
                    vexo_context_ptr ctx = new_data_context();
                    vexo_tensor * src = make_tensor(ctx.get(), t, ls, s.first);
                    vexo_tensor * dst = unary_node(make_tensor(ctx.get(), t, ld, s.second), VEXO_OP_REPEAT, src);
                    vexo_cgraph * graph = graph_of(ctx.get(), dst);
                    fill_words(src, rng);

                    std::vector<uint32_t> want;
                    for_each_index(dst, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                        // The modulo is taken per dimension. For [3,2,2,1] -> [6,4,2,3],
                        // destination element (4,3,1,2) comes from source element (1,1,1,0).
                        want.push_back(word_at(src, i0 % s.first[0], i1 % s.first[1], i2 % s.first[2], i3 % s.first[3]));
                    });
                    for (int n : thread_counts()) {
                        // Refilled before each run, since the results of the previous thread count
                        // would otherwise still be there and hide an element that this run failed
                        // to write.
                        fill_base(dst, 0xA5);
                        // A failed run leaves nothing worth comparing, so this stops the test,
                        // while the two checks below merely record a failure and let the remaining
                        // thread counts run.
                        ASSERT_EQ(runner.compute(graph, n, true), VEXO_STATUS_SUCCESS);
                        EXPECT_TRUE(same_words(dst, want));
                        EXPECT_TRUE(untouched_outside(dst, 0xA5));
                    }
                }
            }
        }
    }
}

// ---- REPEAT_BACK ----------------------------------------------------------------------

TEST(RepeatBack, SumsInTheLoopOrderFromZero) {
    // each dst element is the float sum of the elements REPEAT would copy from
    // it, added from 0 with the outermost repeat first; a destination full of
    // NaN patterns shows a missed zero fill
    graph_runner runner;
    std::mt19937 rng(2);
    // Here the larger shape comes first: it is the source, and the destination sizes divide it.
    const std::pair<shape, shape> shapes[] = {
        { { 4, 3, 1, 1 }, { 1, 3, 1, 1 } },   // row sums
        { { 6, 4, 2, 3 }, { 3, 2, 2, 1 } },
        { { 8, 6, 4, 2 }, { 2, 3, 1, 2 } },
        { { 5, 4, 3, 2 }, { 5, 4, 3, 2 } },   // one term each
        { { 64, 9, 5, 1 }, { 1, 1, 1, 1 } },  // everything into one value
    };
    for (const auto & s : shapes) {
        for (layout ls : { layout::packed, layout::padded }) {
            for (layout ld : { layout::packed, layout::padded }) {
                SCOPED_TRACE(str(s.first) + " -> " + str(s.second) + (ls == layout::padded ? " spaced source" : "") +
                             (ld == layout::padded ? " spaced destination" : ""));
                vexo_context_ptr ctx = new_data_context();
                vexo_tensor * src = make_tensor(ctx.get(), VEXO_TYPE_F32, ls, s.first);
                vexo_tensor * dst = unary_node(make_tensor(ctx.get(), VEXO_TYPE_F32, ld, s.second), VEXO_OP_REPEAT_BACK, src);
                vexo_cgraph * graph = graph_of(ctx.get(), dst);
                fill_uniform(src, rng, -1.0, 1.0);

                const shape & d = s.second;
                shape nr;
                for (int i = 0; i < 4; ++i) {
                    // The number of source blocks folded onto the destination in each dimension.
                    // [8,6,4,2] -> [2,3,1,2] gives 4, 2, 4 and 1, so each destination element has
                    // 32 terms.
                    nr[i] = s.first[i] / d[i];
                }
                // Three results per element: the single-precision sum whose bits must match, the
                // double-precision sum as an independent check, and the sum of magnitudes that
                // sets the tolerance for the latter.
                std::vector<float>  want_bits;
                std::vector<double> want_sum;
                std::vector<double> want_abs;
                for_each_index(dst, [&](int64_t k0, int64_t k1, int64_t k2, int64_t k3) {
                    float  acc = 0.0f;
                    double sum = 0.0;
                    double mag = 0.0;
                    // Float addition is not associative, so the nesting is part of the expected
                    // result: for one destination element the i0 repeat runs fastest and i3
                    // slowest. Swapping loops here would leave the mathematical sum alone but
                    // change its last bits.
                    for (int64_t i3 = 0; i3 < nr[3]; ++i3) {
                        for (int64_t i2 = 0; i2 < nr[2]; ++i2) {
                            for (int64_t i1 = 0; i1 < nr[1]; ++i1) {
                                for (int64_t i0 = 0; i0 < nr[0]; ++i0) {
                                    const double x = get_value(src, i0 * d[0] + k0, i1 * d[1] + k1, i2 * d[2] + k2,
                                                               i3 * d[3] + k3);
                                    // x was widened from an F32 element, so the cast back loses
                                    // nothing and the addition rounds once, in single precision.
                                    acc = acc + (float) x;
                                    sum += x;
                                    mag += std::fabs(x);
                                }
                            }
                        }
                    }
                    want_bits.push_back(acc);
                    want_sum.push_back(sum);
                    want_abs.push_back(mag);
                });
                for (int n : thread_counts()) {
                    fill_base(dst, 0xFF); // NaN patterns
                    ASSERT_EQ(runner.compute(graph, n, true), VEXO_STATUS_SUCCESS);
                    const std::vector<double> got = values_of(dst);
                    // Must hold before the loop below, which indexes the expected lists by
                    // positions in got.
                    ASSERT_EQ(got.size(), want_bits.size());
                    for (size_t i = 0; i < got.size(); ++i) {
                        // Comparing bits also fixes the sign of zero: because the sum starts from
                        // +0, a lone term of -0 has to come out as +0.
                        EXPECT_EQ(bits_of((float) got[i]), bits_of(want_bits[i])) << "element " << i;
                        // one rounding per addition: each of the terms' partial sums
                        // is off by at most half an ulp of its size
                        const double terms = (double) (nr[0] * nr[1] * nr[2] * nr[3]);
                        // The bound scales with the magnitudes rather than with the sum, which may
                        // cancel to nearly zero. For the 2880 terms of [64,9,5,1] it is about
                        // 1.7e-4 times want_abs. The small constant keeps it above zero when the
                        // terms are all zero.
                        EXPECT_NEAR(got[i], want_sum[i], terms * 0x1p-24 * want_abs[i] + 1e-30) << "element " << i;
                    }
                    EXPECT_TRUE(untouched_outside(dst, 0xFF));
                }
            }
        }
    }
}

// ---- CONCAT ---------------------------------------------------------------------------

struct concat_case {
    // The sizes of a and b agree in every dimension except dim, where they may differ and one may
    // be 0.
    shape a;
    shape b;
    int   dim;
};

TEST(Concat, JoinsAlongEveryDimension) {
    // src0's elements first along dim, then src1's; each tensor through its own
    // strides, so a transposed src1 and a spaced destination work alike
    graph_runner runner;
    std::mt19937 rng(3);
    const concat_case cases[] = {
        { { 2, 3, 1, 1 }, { 5, 3, 1, 1 }, 0 },   // [7, 3]
        { { 4, 2, 3, 1 }, { 4, 5, 3, 1 }, 1 },
        { { 3, 2, 2, 2 }, { 3, 2, 9, 2 }, 2 },   // planes for more workers than there are
        { { 3, 4, 2, 1 }, { 3, 4, 2, 3 }, 3 },
        { { 0, 3, 2, 1 }, { 5, 3, 2, 1 }, 0 },   // an empty src0 along dim: src1 alone
        { { 6, 3, 2, 1 }, { 6, 0, 2, 1 }, 1 },   // an empty src1 along dim: src0 alone
    };
    for (vexo_type t : { VEXO_TYPE_F32, VEXO_TYPE_I32 }) {
        for (const concat_case & c : cases) {
            for (layout lb : { layout::packed, layout::transposed }) {
                for (layout ld : { layout::packed, layout::padded }) {
                    SCOPED_TRACE(std::string(vexo_type_name(t)) + " " + str(c.a) + " + " + str(c.b) + " along " +
                                 std::to_string(c.dim) + (lb == layout::transposed ? " transposed src1" : "") +
                                 (ld == layout::padded ? " spaced destination" : ""));
                    // The joined shape is a's with b's size added along dim: [2,3,1,1] and
                    // [5,3,1,1] along 0 give [7,3,1,1].
                    shape nd = c.a;
                    nd[c.dim] += c.b[c.dim];
                    vexo_context_ptr ctx = new_data_context();
                    // src0 has row gaps in every combination, so the loops over layouts vary just
                    // src1 and the destination.
                    vexo_tensor * a = make_tensor(ctx.get(), t, layout::padded, c.a);
                    vexo_tensor * b = make_tensor(ctx.get(), t, lb, c.b);
                    vexo_tensor * d = make_tensor(ctx.get(), t, ld, nd);
                    d->op     = VEXO_OP_CONCAT;
                    d->src[0] = a;
                    d->src[1] = b;
                    // The dimension travels as integer parameter 0 of the node; the shapes alone
                    // could not settle it when src0 and src1 are equal in size.
                    vexo_set_op_params_i32(d, 0, c.dim);
                    vexo_cgraph * graph = graph_of(ctx.get(), d);
                    fill_words(a, rng);
                    fill_words(b, rng);

                    std::vector<uint32_t> want;
                    for_each_index(d, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                        std::array<int64_t, 4> i = { i0, i1, i2, i3 };
                        // An index below a's size along dim belongs to a. With an empty a the size
                        // is 0, the test is false throughout, and the elements all come from b.
                        if (i[c.dim] < c.a[c.dim]) {
                            want.push_back(word_at(a, i0, i1, i2, i3));
                        } else {
                            // Moves the index into b's own range: with 2 elements of a along
                            // dimension 0, destination index 4 is b's index 2. The other three
                            // indices stay as they are.
                            i[c.dim] -= c.a[c.dim];
                            want.push_back(word_at(b, i[0], i[1], i[2], i[3]));
                        }
                    });
                    for (int n : thread_counts()) {
                        fill_base(d, 0xA5);
                        ASSERT_EQ(runner.compute(graph, n), VEXO_STATUS_SUCCESS);
                        EXPECT_TRUE(same_words(d, want));
                        EXPECT_TRUE(untouched_outside(d, 0xA5));
                    }
                }
            }
        }
    }
}

// ---- refusals -----------------------------------------------------------------------

vexo_tensor * shaped(vexo_context * ctx, vexo_op op, vexo_type ts, shape s, vexo_type td, shape d) {
    vexo_tensor * src = vexo_new_tensor(ctx, ts, 4, s.data());
    // Gives the source defined contents. The destination is left unfilled, as a refused node
    // should produce no result.
    fill_base(src, 0);
    return unary_node(vexo_new_tensor(ctx, td, 4, d.data()), op, src);
}

// The result's shape d is passed in rather than derived from a and b, so a case can state sizes
// that do not fit together. The result takes the type of the first source.
vexo_tensor * concat_of(vexo_context * ctx, vexo_type ta, shape a, vexo_type tb, shape b, shape d, int32_t dim) {
    vexo_tensor * x = vexo_new_tensor(ctx, ta, 4, a.data());
    vexo_tensor * y = vexo_new_tensor(ctx, tb, 4, b.data());
    fill_base(x, 0);
    fill_base(y, 0);
    vexo_tensor * r = vexo_new_tensor(ctx, ta, 4, d.data());
    r->op     = VEXO_OP_CONCAT;
    r->src[0] = x;
    r->src[1] = y;
    vexo_set_op_params_i32(r, 0, dim);
    return r;
}

// Each case names the message it must die with, so an abort for some unrelated reason does not
// count as the expected refusal. When adding a case, keep the other operands valid, or an earlier
// check may answer first.
TEST(RepeatRefused, TypesAndShapesWithoutAMeaning) {
    const std::string fatal = fatal_error_in("ops-repeat.cpp");
    const std::vector<fatal_case> cases = {
        { "REPEAT of f64",
          [](vexo_context * ctx) { return shaped(ctx, VEXO_OP_REPEAT, VEXO_TYPE_F64, { 2, 1, 1, 1 }, VEXO_TYPE_F64, { 4, 1, 1, 1 }); },
          fatal },
        { "REPEAT of q8_0",
          [](vexo_context * ctx) { return shaped(ctx, VEXO_OP_REPEAT, VEXO_TYPE_Q8_0, { 32, 1, 1, 1 }, VEXO_TYPE_Q8_0, { 64, 1, 1, 1 }); },
          fatal },
        { "REPEAT_BACK of f16",
          [](vexo_context * ctx) { return shaped(ctx, VEXO_OP_REPEAT_BACK, VEXO_TYPE_F16, { 4, 1, 1, 1 }, VEXO_TYPE_F16, { 2, 1, 1, 1 }); },
          fatal },
        { "CONCAT of f16",
          [](vexo_context * ctx) {
              // The sizes add up, 2 + 2 = 4, so the element type is the one thing left to refuse.
              return concat_of(ctx, VEXO_TYPE_F16, { 2, 1, 1, 1 }, VEXO_TYPE_F16, { 2, 1, 1, 1 }, { 4, 1, 1, 1 }, 0);
          },
          fatal },
        { "REPEAT of an empty tensor onto a non-empty one: the counts divide by zero",
          [](vexo_context * ctx) { return shaped(ctx, VEXO_OP_REPEAT, VEXO_TYPE_F32, { 0, 1, 1, 1 }, VEXO_TYPE_F32, { 4, 1, 1, 1 }); },
          assert_regex("!vexo_is_empty(src0)") },
        { "REPEAT onto a shape that is no multiple",
          [](vexo_context * ctx) { return shaped(ctx, VEXO_OP_REPEAT, VEXO_TYPE_F32, { 3, 1, 1, 1 }, VEXO_TYPE_F32, { 4, 1, 1, 1 }); },
          assert_regex("vexo_can_repeat(src0, dst)") },
        { "REPEAT into another width",
          [](vexo_context * ctx) { return shaped(ctx, VEXO_OP_REPEAT, VEXO_TYPE_F16, { 2, 1, 1, 1 }, VEXO_TYPE_F32, { 4, 1, 1, 1 }); },
          assert_regex("nb0 == sizeof(vexo_fp16_t)") },
        { "REPEAT_BACK onto a shape that does not divide",
          [](vexo_context * ctx) { return shaped(ctx, VEXO_OP_REPEAT_BACK, VEXO_TYPE_F32, { 4, 1, 1, 1 }, VEXO_TYPE_F32, { 3, 1, 1, 1 }); },
          assert_regex("vexo_can_repeat(dst, src0)") },
        { "REPEAT_BACK onto an empty tensor, called directly (the loop skips empty nodes)",
          [](vexo_context * ctx) {
              vexo_tensor * d = shaped(ctx, VEXO_OP_REPEAT_BACK, VEXO_TYPE_F32, { 4, 1, 1, 1 }, VEXO_TYPE_F32, { 0, 1, 1, 1 });
              const vexo_compute_params params = { 0, 1, 0, nullptr, nullptr, false };
              // The operator runs while the case is still being built, so the assertion is
              // expected here and not when the returned node is computed.
              vexo_compute_forward_repeat_back(&params, d);
              return d;
          },
          assert_regex("!vexo_is_empty(dst)") },
        { "CONCAT along dimension 4",
          [](vexo_context * ctx) {
              // The shapes would be a valid join along dimension 0; 4 is the first value past the
              // last dimension.
              return concat_of(ctx, VEXO_TYPE_F32, { 2, 1, 1, 1 }, VEXO_TYPE_F32, { 2, 1, 1, 1 }, { 4, 1, 1, 1 }, 4);
          },
          assert_regex("dim >= 0 && dim < 4") },
        { "CONCAT along dimension -1",
          [](vexo_context * ctx) {
              // A negative dimension is not counted from the end; it has to be refused like one
              // that is too large.
              return concat_of(ctx, VEXO_TYPE_F32, { 2, 1, 1, 1 }, VEXO_TYPE_F32, { 2, 1, 1, 1 }, { 4, 1, 1, 1 }, -1);
          },
          assert_regex("dim >= 0 && dim < 4") },
        { "CONCAT of sources whose other sizes differ: src1 would be read past its end",
          [](vexo_context * ctx) {
              // Along dimension 0 the sizes are right, 2 + 5 = 7, but src1 has one row where the
              // destination has three.
              return concat_of(ctx, VEXO_TYPE_F32, { 2, 3, 1, 1 }, VEXO_TYPE_F32, { 5, 1, 1, 1 }, { 7, 3, 1, 1 }, 0);
          },
          assert_regex("src0->ne[d] == dst->ne[d] && src1->ne[d] == dst->ne[d]") },
        { "CONCAT of a src1 of another width",
          [](vexo_context * ctx) {
              // Both sources have two elements and the result has room for four, so the shapes
              // pass and the types alone disagree.
              return concat_of(ctx, VEXO_TYPE_F32, { 2, 1, 1, 1 }, VEXO_TYPE_F16, { 2, 1, 1, 1 }, { 4, 1, 1, 1 }, 0);
          },
          assert_regex("src1->type == src0->type && dst->type == src0->type") },
    };
    expect_fatal_cases(cases);
}

} // namespace
