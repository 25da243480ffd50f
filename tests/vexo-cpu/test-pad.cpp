// Padding and resizing of the CPU engine: PAD's zeros at the high end of
// each dimension, PAD_REFLECT_1D's mirrored row ends and UPSCALE's nearest
// source elements, each against a plain loop over the destination, with
// strided sources and destinations, bit patterns passing unchanged, on
// several thread counts; and the refusals.
#include "cpu-test-util.h"
#include "vexo-cpu/ops-index.h"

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

using shape = std::array<int64_t, 4>;

std::string str(const shape & s) {
    return "[" + std::to_string(s[0]) + "," + std::to_string(s[1]) + "," + std::to_string(s[2]) + "," +
           std::to_string(s[3]) + "]";
}

// Packed, padded and permuted tensors keep the elements of a row 4 bytes apart for F32; a
// transposed one steps along dimension 0 by a whole row of its base. PAD insists on adjacent row
// elements, so its tests leave transposed out, while UPSCALE's tests use it on both sides.
enum class layout { packed, padded, permuted, transposed };

// The names only label SCOPED_TRACE messages. There is no default case, so a layout added to the
// enum falls through to the empty string until it gets a case here.
const char * name(layout l) {
    switch (l) {
        case layout::packed: return "packed";
        case layout::padded: return "spaced rows";
        case layout::permuted: return "dims 1 and 2 swapped";
        case layout::transposed: return "transposed";
    }
    return "";
}

// A tensor of the given sizes laid out in memory as the layout says.
vexo_tensor * make_tensor(vexo_context * ctx, vexo_type type, layout l, shape ne) {
    // Whatever the layout, the caller sees a tensor whose sizes are ne; only the strides differ.
    // That lets one expected-value loop serve all the layouts.
    switch (l) {
        case layout::packed: return vexo_new_tensor(ctx, type, 4, ne.data());
        case layout::padded: return padded_rows(ctx, type, ne, 3);
        case layout::permuted: {
            // Sizes 1 and 2 are swapped in the base so that the permutation swaps them back: for
            // ne = [5,3,2,2] the base is [5,2,3,2] and the view is [5,3,2,2] again, with rows of
            // one plane no longer next to each other.
            const int64_t base_ne[4] = { ne[0], ne[2], ne[1], ne[3] };
            return permuted_view(ctx, vexo_new_tensor(ctx, type, 4, base_ne), { 0, 2, 1, 3 });
        }
        case layout::transposed: {
            // Same idea for dimensions 0 and 1: ne = [14,2,20,1] gets a base of [2,14,20,1], so
            // neighbours along dimension 0 of the view lie one base row, two elements, apart.
            const int64_t base_ne[4] = { ne[1], ne[0], ne[2], ne[3] };
            return transposed_view(ctx, vexo_new_tensor(ctx, type, 4, base_ne));
        }
    }
    return nullptr;
}

// Turns an existing tensor into a node by setting the operator and first source directly. Nothing
// is checked here, so the caller picks the destination's sizes, type and strides freely, which the
// strided cases and the refusals both depend on. It returns dst so that calls can be nested.
vexo_tensor * unary_node(vexo_tensor * dst, vexo_op op, vexo_tensor * src0) {
    dst->op     = op;
    dst->src[0] = src0;
    return dst;
}

// Random floats with NaN payloads and negative zeros mixed in: a copy that
// went through arithmetic would change them.
void fill_floats(vexo_tensor * t, std::mt19937 & rng) {
    std::uniform_real_distribution<float> dist(-10.0f, 10.0f);
    for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        // Of 16 equally likely draws one gives a NaN, one gives -0.0 and the other 14 give an
        // ordinary value.
        const uint32_t r = rng() % 16;
        // The sum stays between 0x7FC01234 and 0x7FC01333, so the exponent bits remain all ones
        // and the quiet bit remains set: each result is a quiet NaN and only its payload varies.
        const float v = r == 0 ? float_of(0x7FC01234u + (rng() & 0xFF)) : r == 1 ? -0.0f : dist(rng);
        memcpy(element_ptr(t, i0, i1, i2, i3), &v, 4);
    });
}

// Values are compared as integers because float comparison would hide what these tests look for: a
// NaN is unequal even to itself, and -0.0 equals 0.0. The element type must be 4 bytes wide.
uint32_t bits_at(const vexo_tensor * t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    uint32_t u;
    memcpy(&u, element_ptr(t, i0, i1, i2, i3), 4);
    return u;
}

// The bits of every element of t (through its strides) equal want's, in
// row-major order.
::testing::AssertionResult same_bits(const vexo_tensor * t, const std::vector<uint32_t> & want) {
    // k is the position in want and relies on want having been built by for_each_index over a
    // tensor of the same sizes, so that both walks visit elements in the same order.
    size_t k = 0;
    std::string error;
    for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        const uint32_t got = bits_at(t, i0, i1, i2, i3);
        // Only the first mismatch is kept. The size test comes before want[k], so a list that is
        // too short is reported as a failure instead of being read past its end.
        if (error.empty() && (k >= want.size() || got != want[k])) {
            error = "element (" + std::to_string(i0) + "," + std::to_string(i1) + "," + std::to_string(i2) + "," +
                    std::to_string(i3) + "): got " + std::to_string(float_of(got)) + ", expected " +
                    std::to_string(k < want.size() ? float_of(want[k]) : 0.0f);
        }
        // Counts matching and failing elements alike; otherwise the positions after a mismatch
        // would shift.
        ++k;
    });
    if (!error.empty()) {
        return ::testing::AssertionFailure() << error;
    }
    return ::testing::AssertionSuccess();
}

// ---- PAD ------------------------------------------------------------------------------------

TEST(Pad, ZerosAtTheHighEndOfEachDimension) {
    // [a, b] into 4 x 2: rows [a, b, 0, 0] and [0, 0, 0, 0]
    graph_runner runner;
    vexo_context_ptr ctx = new_data_context();
    vexo_tensor * src = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 2, 1);
    vexo_tensor * dst = unary_node(vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 4, 2), VEXO_OP_PAD, src);
    set_value(src, 3.5, 0);
    set_value(src, -2.0, 1);
    // Leaves no zero byte in the destination, so the six zeros expected below must come from the
    // operator and not from fresh memory.
    fill_bytes(dst, 0xFF);
    ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 2), VEXO_STATUS_SUCCESS);
    EXPECT_TRUE(near_values(dst, { 3.5, -2.0, 0, 0, 0, 0, 0, 0 }, 0.0));
}

TEST(Pad, EveryElementCopiedOrZeroed) {
    // the packed node against a loop over its elements: source elements read
    // through their strides, every other element 0, rows interleaved over
    // the workers
    graph_runner runner;
    std::mt19937 rng(3);
    const std::pair<shape, shape> shapes[] = {
        { { 2, 1, 1, 1 }, { 4, 2, 1, 1 } },
        { { 3, 2, 2, 1 }, { 3, 5, 2, 1 } },
        { { 5, 3, 2, 2 }, { 7, 4, 3, 3 } },
        { { 4, 7, 1, 2 }, { 4, 7, 1, 2 } },   // nothing to pad
        { { 1, 1, 1, 1 }, { 6, 9, 2, 2 } },
    };
    for (const auto & s : shapes) {
        // Transposed is missing because PAD asserts src0->nb[0] == sizeof(float); PadFatal covers
        // that refusal.
        for (layout l : { layout::packed, layout::padded, layout::permuted }) {
            SCOPED_TRACE(str(s.first) + " -> " + str(s.second) + ", source " + name(l));
            vexo_context_ptr ctx = new_data_context();
            vexo_tensor * src = make_tensor(ctx.get(), VEXO_TYPE_F32, l, s.first);
            vexo_tensor * dst = unary_node(vexo_new_tensor(ctx.get(), VEXO_TYPE_F32, 4, s.second.data()), VEXO_OP_PAD, src);
            vexo_cgraph * graph = graph_of(ctx.get(), dst);
            fill_floats(src, rng);
            std::vector<uint32_t> want;
            for_each_index(dst, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                // An element is copied only if it lies inside the source in all four dimensions.
                // For [3,2,2,1] -> [3,5,2,1], (2,1,1,0) is copied and (2,2,1,0) is padding.
                const bool inside = i0 < s.first[0] && i1 < s.first[1] && i2 < s.first[2] && i3 < s.first[3];
                // 0u is the pattern of +0.0, so padding written as -0.0 would fail the bit
                // comparison.
                want.push_back(inside ? bits_at(src, i0, i1, i2, i3) : 0u);
            });
            for (int n : thread_counts()) {
                SCOPED_TRACE("threads " + std::to_string(n));
                // Refilled for each thread count; otherwise the result of the previous run could
                // pass for rows that no worker wrote this time.
                fill_bytes(dst, 0xFF);
                ASSERT_EQ(runner.compute(graph, n), VEXO_STATUS_SUCCESS);
                EXPECT_TRUE(same_bits(dst, want));
            }
        }
    }
}

// ---- PAD_REFLECT_1D -----------------------------------------------------------------------

vexo_tensor * reflect_node(vexo_tensor * dst, vexo_tensor * src, int p0, int p1) {
    // The operator reads its padding from the node's parameters: slot 0 holds the count before the
    // row, slot 1 the count after it. The destination must already be p0 + p1 elements longer than
    // the source row.
    unary_node(dst, VEXO_OP_PAD_REFLECT_1D, src);
    vexo_set_op_params_i32(dst, 0, p0);
    vexo_set_op_params_i32(dst, 1, p1);
    return dst;
}

TEST(PadReflect1d, MirrorsRowEndsWithoutTheEdgeValue) {
    // position p of a destination row holds source element |p - p0| before
    // the row, p - p0 inside it and 2(ne00 - 1) - (p - p0) after it; source
    // and destination rows found through their own strides; nothing outside
    // the destination's elements is written
    struct reflect_case {
        int64_t ne00;
        int     p0, p1;
        // Indexed like a shape, so rows[0] is a placeholder that nothing reads.
        shape   rows;   // ne1..ne3 of both tensors in [1..3]
    };
    // No padding here exceeds ne00 - 1, so one reflection always lands inside the source row. { 5,
    // 4, 0 } sits on that limit: position 0 gives q = -4, which reads element 4, the last one.
    const reflect_case cases[] = {
        { 4, 2, 1, { 1, 1, 1, 1 } },   // [a b c d] -> [c b a b c d c]
        { 4, 0, 0, { 1, 3, 1, 1 } },
        { 5, 4, 0, { 1, 5, 2, 1 } },
        { 6, 0, 5, { 1, 2, 2, 3 } },
        { 8, 3, 7, { 1, 9, 1, 2 } },
        { 2, 1, 1, { 1, 4, 3, 1 } },
    };
    graph_runner runner;
    std::mt19937 rng(4);
    for (const reflect_case & c : cases) {
        for (bool spaced : { false, true }) {
            const shape src_ne = { c.ne00, c.rows[1], c.rows[2], c.rows[3] };
            const shape dst_ne = { c.ne00 + c.p0 + c.p1, c.rows[1], c.rows[2], c.rows[3] };
            SCOPED_TRACE(str(src_ne) + " p0 " + std::to_string(c.p0) + " p1 " + std::to_string(c.p1) +
                         (spaced ? " spaced rows" : ""));
            vexo_context_ptr ctx = new_data_context();
            const layout l = spaced ? layout::padded : layout::packed;
            vexo_tensor * src = make_tensor(ctx.get(), VEXO_TYPE_F32, l, src_ne);
            vexo_tensor * dst = reflect_node(make_tensor(ctx.get(), VEXO_TYPE_F32, l, dst_ne), src, c.p0, c.p1);
            vexo_cgraph * graph = graph_of(ctx.get(), dst);
            fill_floats(src, rng);
            std::vector<uint32_t> want;
            for_each_index(dst, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                // With ne00 = 4, p0 = 2, p1 = 1, position 0 gives q = -2 and reads element 2;
                // position 6 gives q = 4 and reads 2 * 3 - 4 = 2 as well. The edge elements 0 and
                // 3 are not repeated.
                int64_t q = i0 - c.p0;
                if (q < 0) {
                    q = -q;
                } else if (q >= c.ne00) {
                    q = 2 * (c.ne00 - 1) - q;
                }
                want.push_back(bits_at(src, q, i1, i2, i3));
            });
            for (int n : thread_counts()) {
                SCOPED_TRACE("threads " + std::to_string(n));
                // The marker must be the same byte that untouched_outside is given below, since
                // that check looks for it around the destination's elements.
                fill_base(dst, 0xA5);
                ASSERT_EQ(runner.compute(graph, n), VEXO_STATUS_SUCCESS);
                EXPECT_TRUE(same_bits(dst, want));
                EXPECT_TRUE(untouched_outside(dst, 0xA5));
            }
        }
    }
}

TEST(PadReflect1d, TheDocumentedRow) {
    graph_runner runner;
    vexo_context_ptr ctx = new_data_context();
    vexo_tensor * src = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 4);
    // Seven elements: 2 mirrored, the 4 of the source, 1 mirrored.
    vexo_tensor * dst = reflect_node(vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 7), src, 2, 1);
    for (int i = 0; i < 4; ++i) {
        set_value(src, 10.0 * (i + 1), i);   // a b c d = 10 20 30 40
    }
    ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 1), VEXO_STATUS_SUCCESS);
    EXPECT_TRUE(near_values(dst, { 30, 20, 10, 20, 30, 40, 30 }, 0.0));
}

// ---- UPSCALE --------------------------------------------------------------------------------

// The source index of destination index i: i divided by the single-precision
// scale factor ne/ne_src, truncated.
int64_t ref_nearest(int64_t i, int64_t ne, int64_t ne_src) {
    // The factor is rounded to single precision first and the quotient second; reordering or
    // widening either step can change the truncated index. For 5 -> 7 the factor is about 1.4, so
    // index 6 gives about 4.29 and reads element 4. Indices are not negative, so truncation equals
    // rounding down.
    const float sf = (float) ne / (float) ne_src;
    return (int64_t) ((float) i / sf);
}

TEST(Upscale, NearestSourceElementOfEachDimension) {
    // integer and fractional factors, shrinking too; both tensors read and
    // written through their own strides; planes interleaved over the workers
    graph_runner runner;
    std::mt19937 rng(6);
    const std::pair<shape, shape> shapes[] = {
        { { 3, 1, 1, 1 }, { 4, 1, 1, 1 } },   // source indices 0 0 1 2
        { { 2, 3, 2, 1 }, { 4, 6, 4, 1 } },   // doubled
        { { 5, 4, 3, 2 }, { 7, 5, 8, 3 } },
        { { 6, 6, 4, 2 }, { 4, 3, 2, 1 } },   // shrunk
        { { 3, 2, 5, 2 }, { 3, 2, 5, 2 } },   // unchanged
        { { 1, 1, 1, 1 }, { 3, 2, 7, 2 } },
        { { 14, 2, 20, 1 }, { 4, 3, 24, 2 } },   // quotients just below a whole number
    };
    for (const auto & s : shapes) {
        // Unlike PAD, UPSCALE accepts rows whose elements are not adjacent, so transposed tensors
        // are valid as source and as destination.
        for (layout ls : { layout::packed, layout::transposed }) {
            for (layout ld : { layout::packed, layout::transposed, layout::permuted }) {
                SCOPED_TRACE(str(s.first) + " -> " + str(s.second) + ", source " + name(ls) + ", destination " +
                             name(ld));
                vexo_context_ptr ctx = new_data_context();
                vexo_tensor * src = make_tensor(ctx.get(), VEXO_TYPE_F32, ls, s.first);
                vexo_tensor * dst = unary_node(make_tensor(ctx.get(), VEXO_TYPE_F32, ld, s.second), VEXO_OP_UPSCALE, src);
                vexo_cgraph * graph = graph_of(ctx.get(), dst);
                fill_floats(src, rng);
                std::vector<uint32_t> want;
                for_each_index(dst, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                    // Each dimension is mapped on its own, with its own factor, so one shape can
                    // grow in one dimension and shrink in another, as [14,2,20,1] -> [4,3,24,2]
                    // does.
                    const int64_t j[4] = { ref_nearest(i0, s.second[0], s.first[0]),
                                           ref_nearest(i1, s.second[1], s.first[1]),
                                           ref_nearest(i2, s.second[2], s.first[2]),
                                           ref_nearest(i3, s.second[3], s.first[3]) };
                    for (int d = 0; d < 4; ++d) {
                        // Guards the read through bits_at below. A failing ASSERT_TRUE leaves only
                        // this lambda, so that element adds nothing to want.
                        ASSERT_TRUE(j[d] >= 0 && j[d] < s.first[d]);
                    }
                    want.push_back(bits_at(src, j[0], j[1], j[2], j[3]));
                });
                for (int n : thread_counts()) {
                    SCOPED_TRACE("threads " + std::to_string(n));
                    fill_base(dst, 0xA5);
                    ASSERT_EQ(runner.compute(graph, n), VEXO_STATUS_SUCCESS);
                    EXPECT_TRUE(same_bits(dst, want));
                    EXPECT_TRUE(untouched_outside(dst, 0xA5));
                }
            }
        }
    }
}

TEST(Upscale, SourceIndicesOfOneRow) {
    // the index is the single-precision quotient truncated, not the exact
    // i*ne00/ne0: with sf = 4/14, 2/sf is 6.9999995 and reads element 6
    struct row_case {
        int64_t              ne00, ne0;
        std::vector<double>  want;   // source element k holds k
    };
    const row_case cases[] = {
        { 3, 4, { 0, 0, 1, 2 } },     // sf = 4/3
        { 14, 4, { 0, 3, 6, 10 } },
        { 4, 2, { 0, 2 } },
    };
    graph_runner runner;
    for (const row_case & c : cases) {
        SCOPED_TRACE(std::to_string(c.ne00) + " -> " + std::to_string(c.ne0));
        vexo_context_ptr ctx = new_data_context();
        vexo_tensor * src = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, c.ne00);
        vexo_tensor * dst = unary_node(vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, c.ne0), VEXO_OP_UPSCALE, src);
        for (int64_t i = 0; i < c.ne00; ++i) {
            // Each source element holds its own index, so the output row can be read directly as
            // the list of source indices chosen.
            set_value(src, (double) i, i);
        }
        ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 1), VEXO_STATUS_SUCCESS);
        EXPECT_TRUE(near_values(dst, c.want, 0.0));
    }
}

// ---- refusals -------------------------------------------------------------------------------

TEST(PadFatal, RefusedOperands) {
    // Each case pairs the expected failure text with a function that builds one node. Apart from
    // the property being refused, the operands fit together, so the failure can be put down to
    // that property.
    const std::vector<fatal_case> cases = {
        { fatal_error_in("ops-pad.cpp"), [](vexo_context * ctx) {
              // Source and destination agree on F16, so it is the type itself that PAD refuses.
              // The expected text is tied to the source file and not to a particular assertion.
              vexo_tensor * a = vexo_new_tensor_1d(ctx, VEXO_TYPE_F16, 2);
              return unary_node(vexo_new_tensor_1d(ctx, VEXO_TYPE_F16, 4), VEXO_OP_PAD, a);
          } },
        { assert_regex("src0->nb[0] == sizeof(float)"), [](vexo_context * ctx) {
              // The view of the 2 x 3 base is 3 x 2, which fits into the 4 x 2 destination; only
              // its dimension 0 stride, 8 bytes instead of 4, is unacceptable.
              vexo_tensor * a = transposed_view(ctx, vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 2, 3));
              return unary_node(vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 4, 2), VEXO_OP_PAD, a);
          } },
        { assert_regex("dst->nb[0] == sizeof(float)"), [](vexo_context * ctx) {
              vexo_tensor * a = vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 2, 2);
              // Here the source is packed and the sizes are equal, which leaves the destination's
              // stride as the thing refused.
              vexo_tensor * d = transposed_view(ctx, vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 2, 2));
              return unary_node(d, VEXO_OP_PAD, a);
          } },
        { assert_regex("src0->type == VEXO_TYPE_F32"), [](vexo_context * ctx) {
              // The length is right for the padding, 1 + 4 + 1 = 6, and only the source is F16;
              // the next case swaps the two types to reach the destination's check.
              vexo_tensor * a = vexo_new_tensor_1d(ctx, VEXO_TYPE_F16, 4);
              return reflect_node(vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, 6), a, 1, 1);
          } },
        { assert_regex("dst->type == VEXO_TYPE_F32"), [](vexo_context * ctx) {
              vexo_tensor * a = vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, 4);
              return reflect_node(vexo_new_tensor_1d(ctx, VEXO_TYPE_F16, 6), a, 1, 1);
          } },
        { fatal_error_in("ops-pad.cpp"), [](vexo_context * ctx) {
              vexo_tensor * a = vexo_new_tensor_1d(ctx, VEXO_TYPE_F16, 2);
              return unary_node(vexo_new_tensor_1d(ctx, VEXO_TYPE_F16, 4), VEXO_OP_UPSCALE, a);
          } },
    };
    expect_fatal_nodes(cases);
}

} // namespace
