// Windowed-attention helpers of the CPU engine: WIN_PART's zero-padded
// windows and WIN_UNPART's reassembly against plain loops over the grid and
// as a round trip, GET_REL_POS's row gather as bit copies of half and
// bfloat16 tables, ADD_REL_POS's broadcast sums bit for bit in the
// operator's addition order and close to double precision, in place and
// not; on several thread counts, with the refusals.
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

// Every visited block takes one whole 32-bit draw and keeps only its first es bytes, so the type
// size must not exceed 4. The patterns may be NaNs or infinities, which is why results filled from
// here are compared as bits: a NaN never equals itself as a float.
void fill_raw(vexo_tensor * t, std::mt19937 & rng) {
    const size_t es = vexo_type_size(t->type);
    for_each_block(t, [&](uint8_t * p) {
        const uint32_t w = rng();
        memcpy(p, &w, es);
    });
}

// The word starts at zero so that the bytes a 2-byte type leaves unwritten are equal in every
// result. Two calls on elements of the same type can then be compared directly. Types wider than 4
// bytes would overrun w.
uint32_t raw_at(const vexo_tensor * t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    uint32_t w = 0;
    memcpy(&w, element_ptr(t, i0, i1, i2, i3), vexo_type_size(t->type));
    return w;
}

::testing::AssertionResult same_raw(const vexo_tensor * t, const std::vector<uint32_t> & want) {
    // k counts the visited elements, so want has to be built in the order for_each_index walks the
    // tensor. The tests do this by pushing from the same walk, or from loops nested in that order.
    size_t k = 0;
    std::string error;
    for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        const uint32_t got = raw_at(t, i0, i1, i2, i3);
        // Only the first mismatch is kept, although the walk runs on to the end. Testing k against
        // want.size() first keeps a want that is too short from being read past its end, and
        // reports that as a mismatch.
        if (error.empty() && (k >= want.size() || got != want[k])) {
            error = "element (" + std::to_string(i0) + "," + std::to_string(i1) + "," + std::to_string(i2) + "," +
                    std::to_string(i3) + "): got " + std::to_string(got) + ", expected " +
                    std::to_string(k < want.size() ? want[k] : 0u);
        }
        ++k;
    });
    if (!error.empty()) {
        return ::testing::AssertionFailure() << error;
    }
    return ::testing::AssertionSuccess();
}

// Window counts are rounded up so that a partly covered edge still gets a window: W 5 with w 3
// gives (5 + 2) / 3 = 2. The windows lie along the last dimension, px running fastest, and the
// parameter slots hold npx, npy and w in that order.
vexo_tensor * win_part_node(vexo_context * ctx, vexo_tensor * grid, int w) {
    const int64_t C = grid->ne[0], W = grid->ne[1], H = grid->ne[2];
    const int npx = (int) ((W + w - 1) / w);
    const int npy = (int) ((H + w - 1) / w);
    vexo_tensor * dst = node(ctx, VEXO_OP_WIN_PART, VEXO_TYPE_F32, { C, w, w, (int64_t) npx * npy }, { grid });
    vexo_set_op_params_i32(dst, 0, npx);
    vexo_set_op_params_i32(dst, 1, npy);
    vexo_set_op_params_i32(dst, 2, w);
    return dst;
}

// W and H come from the caller because the windows alone don't determine them: with w 3, widths 4,
// 5 and 6 all give two windows across. Here w sits in slot 0, not in slot 2 as for WIN_PART.
vexo_tensor * win_unpart_node(vexo_context * ctx, vexo_tensor * windows, int64_t W, int64_t H, int w) {
    vexo_tensor * dst = node(ctx, VEXO_OP_WIN_UNPART, VEXO_TYPE_F32, { windows->ne[0], W, H }, { windows });
    vexo_set_op_params_i32(dst, 0, w);
    return dst;
}

struct grid_case {
    int64_t C, W, H;
    int     w;
};

// The shapes differ in which edges need padding. 7 by 3 with w 4 makes two windows, both ending in
// a zero row and the second also in a zero column. 1 by 1 with w 3 has one real position and eight
// zero ones. 6 by 5 with w 3 pads the height only.
const grid_case kGrids[] = {
    { 2, 5, 5, 3 },   // right and bottom windows end in a zero row and column
    { 3, 4, 6, 2 },   // windows tile the grid exactly
    { 1, 7, 3, 4 },
    { 4, 1, 1, 3 },   // one window, mostly zeros
    { 5, 6, 5, 3 },
};

std::string str(const grid_case & g) {
    return "C " + std::to_string(g.C) + " W " + std::to_string(g.W) + " H " + std::to_string(g.H) + " w " +
           std::to_string(g.w);
}

// ---- WIN_PART and WIN_UNPART ----------------------------------------------------------------

TEST(WinPart, WindowsOfTheGridPaddedWithZeros) {
    // window py*npx + px, row (i1, i2) is grid row (px*w + i1, py*w + i2), or
    // zeros past the grid's edge; worker 0 writes all of it while every
    // worker enters the node
    graph_runner runner;
    // The fixed seed makes a failure repeatable. The generator runs on from case to case, so
    // adding or reordering cases changes the data of the later ones.
    std::mt19937 rng(8);
    for (const grid_case & g : kGrids) {
        SCOPED_TRACE(str(g));
        vexo_context_ptr ctx = new_data_context();
        vexo_tensor * grid = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, g.C, g.W, g.H);
        vexo_tensor * dst  = win_part_node(ctx.get(), grid, g.w);
        vexo_cgraph * graph = graph_of(ctx.get(), dst);
        fill_raw(grid, rng);
        const int64_t npx = (g.W + g.w - 1) / g.w;
        std::vector<uint32_t> want;
        for_each_index(dst, [&](int64_t c, int64_t i1, int64_t i2, int64_t win) {
            // For the 5 by 5 grid with w 3, npx is 2 and window 3 has px 1 and py 1. Its column i1
            // = 1 is grid column 4, still inside, while i1 = 2 gives 5 and must read as zero.
            const int64_t x = (win % npx) * g.w + i1;
            const int64_t y = (win / npx) * g.w + i2;
            want.push_back(x < g.W && y < g.H ? raw_at(grid, c, x, y) : 0u);
        });
        for (int n : thread_counts()) {
            SCOPED_TRACE("threads " + std::to_string(n));
            // Filling with 0xFF before each run wipes the previous thread count's result and makes
            // a skipped element visible. Padding that was never written would show up as all ones
            // instead of zero.
            fill_bytes(dst, 0xFF);
            ASSERT_EQ(runner.compute(graph, n, true), VEXO_STATUS_SUCCESS);
            EXPECT_TRUE(same_raw(dst, want));
        }
    }
}

TEST(WinUnpart, GridRowsFromTheirWindows) {
    // grid row (i1, i2) is row (i1 mod w, i2 mod w) of window
    // (i2/w)*npx + i1/w, whatever the windows' padding holds
    graph_runner runner;
    std::mt19937 rng(9);
    for (const grid_case & g : kGrids) {
        SCOPED_TRACE(str(g));
        vexo_context_ptr ctx = new_data_context();
        const int64_t npx = (g.W + g.w - 1) / g.w;
        const int64_t npy = (g.H + g.w - 1) / g.w;
        vexo_tensor * windows = vexo_new_tensor_4d(ctx.get(), VEXO_TYPE_F32, g.C, g.w, g.w, npx * npy);
        vexo_tensor * dst = win_unpart_node(ctx.get(), windows, g.W, g.H, g.w);
        vexo_cgraph * graph = graph_of(ctx.get(), dst);
        // The padding positions get random bits too, so a row taken from the wrong side of a
        // window's edge shows up as a wrong value rather than as a harmless zero.
        fill_raw(windows, rng);
        std::vector<uint32_t> want;
        for_each_index(dst, [&](int64_t c, int64_t x, int64_t y, int64_t) {
            // With a 5 by 5 grid and w 3, position (4, 3) comes from window 1 * 2 + 1 = 3, at (1,
            // 0) inside it.
            want.push_back(raw_at(windows, c, x % g.w, y % g.w, (y / g.w) * npx + x / g.w));
        });
        for (int n : thread_counts()) {
            SCOPED_TRACE("threads " + std::to_string(n));
            fill_bytes(dst, 0xFF);
            ASSERT_EQ(runner.compute(graph, n, true), VEXO_STATUS_SUCCESS);
            EXPECT_TRUE(same_raw(dst, want));
        }
    }
}

TEST(WinUnpart, RestoresThePartitionedGrid) {
    graph_runner runner;
    std::mt19937 rng(10);
    for (const grid_case & g : kGrids) {
        SCOPED_TRACE(str(g));
        vexo_context_ptr ctx = new_data_context();
        vexo_tensor * grid = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, g.C, g.W, g.H);
        // Both nodes are in one graph and the windows between them are not looked at, so a mistake
        // made consistently by the pair would pass here. The two tests above check each half
        // against its own formula.
        vexo_tensor * back = win_unpart_node(ctx.get(), win_part_node(ctx.get(), grid, g.w), g.W, g.H, g.w);
        vexo_cgraph * graph = graph_of(ctx.get(), back);
        fill_raw(grid, rng);
        std::vector<uint32_t> want;
        for_each_index(grid, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            want.push_back(raw_at(grid, i0, i1, i2, i3));
        });
        for (int n : thread_counts()) {
            SCOPED_TRACE("threads " + std::to_string(n));
            ASSERT_EQ(runner.compute(graph, n, true), VEXO_STATUS_SUCCESS);
            EXPECT_TRUE(same_raw(back, want));
        }
    }
}

// ---- GET_REL_POS ----------------------------------------------------------------------------

TEST(GetRelPos, RowsOfTheOffsetBetweenKeyAndQuery) {
    // row (i1, i2) of the node is table row (ne1 - 1 - i1) + i2, bit for bit:
    // the table's raw patterns (NaNs included) pass unchanged
    struct rel_case {
        int64_t C, ne1, ne2;
    };
    // The shapes cover equal and unequal sides. With ne1 = 1 the row index is simply i2, so the
    // table is copied straight through.
    const rel_case cases[] = { { 2, 3, 3 }, { 5, 4, 2 }, { 1, 1, 6 }, { 7, 6, 6 } };
    graph_runner runner;
    std::mt19937 rng(12);
    for (vexo_type type : { VEXO_TYPE_F16, VEXO_TYPE_BF16 }) {
        for (const rel_case & c : cases) {
            SCOPED_TRACE(std::string(vexo_type_name(type)) + " C " + std::to_string(c.C) + " ne1 " +
                         std::to_string(c.ne1) + " ne2 " + std::to_string(c.ne2));
            vexo_context_ptr ctx = new_data_context();
            // L is exactly the number of rows the gather can reach: the index runs from 0 at i1 =
            // ne1 - 1, i2 = 0 up to ne1 + ne2 - 2 at i1 = 0, i2 = ne2 - 1. A smaller table would
            // be read out of bounds.
            const int64_t L = c.ne1 + c.ne2 - 1;
            vexo_tensor * table = vexo_new_tensor_2d(ctx.get(), type, c.C, L);
            vexo_tensor * dst = node(ctx.get(), VEXO_OP_GET_REL_POS, type, { c.C, c.ne1, c.ne2 }, { table });
            vexo_cgraph * graph = graph_of(ctx.get(), dst);
            fill_raw(table, rng);
            std::vector<uint32_t> want;
            for_each_index(dst, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
                // With ne1 4 and ne2 2 the table has 5 rows, and row (1, 1) of the node is table
                // row 4 - 1 - 1 + 1 = 3.
                want.push_back(raw_at(table, i0, c.ne1 - 1 - i1 + i2));
            });
            for (int n : thread_counts()) {
                SCOPED_TRACE("threads " + std::to_string(n));
                fill_bytes(dst, 0xFF);
                ASSERT_EQ(runner.compute(graph, n, true), VEXO_STATUS_SUCCESS);
                EXPECT_TRUE(same_raw(dst, want));
            }
        }
    }
}

// ---- ADD_REL_POS ----------------------------------------------------------------------------

// Element (a, b) of block r after the operator: v + src2[r, a] + src1[r, b],
// added in the order the operator's loops reach them (the term of the
// smaller index first; src2's first when a == b).
float ref_rel_pos_f32(float v, float s2a, float s1b, int64_t a, int64_t b) {
    // The order matters because float addition is not associative. With v = 16777216, s2a = 1 and
    // s1b = -1, the first branch loses the 1 to rounding and ends at 16777215, while the second
    // returns 16777216.
    if (a <= b) {
        return (v + s2a) + s1b;
    }
    return (v + s1b) + s2a;
}

// A mode fixes two things: where dst's data lives and the inplace parameter. copy has its own
// storage and 0, in_place is a view of src0 and 1, and onto_other has its own storage and 1.
enum class rel_mode { copy, in_place, onto_other };

const char * name(rel_mode m) {
    switch (m) {
        case rel_mode::copy: return "copied from src0";
        case rel_mode::in_place: return "in place over src0";
        case rel_mode::onto_other: return "onto the values dst holds";
    }
    return "";
}

TEST(AddRelPos, BroadcastTermsOnEveryBlock) {
    // blocks of the last dimension split over the workers (some get none);
    // with inplace 0 dst starts as a copy of src0 and src0 is unchanged;
    // with inplace set the terms go onto whatever dst holds, src0's data
    // itself or another tensor's
    struct rel_case {
        int64_t ne10, ne11, ne12, ne13;
    };
    const rel_case cases[] = { { 3, 2, 2, 5 }, { 4, 1, 3, 2 }, { 1, 2, 1, 1 }, { 5, 3, 2, 8 }, { 6, 2, 1, 3 } };
    graph_runner runner;
    std::mt19937 rng(13);
    for (const rel_case & c : cases) {
        for (rel_mode mode : { rel_mode::copy, rel_mode::in_place, rel_mode::onto_other }) {
            SCOPED_TRACE("src1 [" + std::to_string(c.ne10) + "," + std::to_string(c.ne11) + "," +
                         std::to_string(c.ne12) + "," + std::to_string(c.ne13) + "], " + name(mode));
            vexo_context_ptr ctx = new_data_context();
            // The first dimension flattens the pair (a, b), with b running fastest. For ne10 = 3
            // it is 9 long, and (1, 2) is element 1 * 3 + 2 = 5.
            const int64_t ne0 = c.ne10 * c.ne10;
            vexo_tensor * src0 = vexo_new_tensor_4d(ctx.get(), VEXO_TYPE_F32, ne0, c.ne11, c.ne12, c.ne13);
            vexo_tensor * src1 = vexo_new_tensor_4d(ctx.get(), VEXO_TYPE_F32, c.ne10, c.ne11, c.ne12, c.ne13);
            vexo_tensor * src2 = vexo_new_tensor_4d(ctx.get(), VEXO_TYPE_F32, c.ne10, c.ne11, c.ne12, c.ne13);
            // The view shares src0's data, so writing dst overwrites src0. The operator and its
            // sources are then set on whichever tensor was chosen.
            vexo_tensor * dst  = mode == rel_mode::in_place ? vexo_view_tensor(ctx.get(), src0)
                                                           : vexo_new_tensor_4d(ctx.get(), VEXO_TYPE_F32, ne0, c.ne11,
                                                                                c.ne12, c.ne13);
            dst->op     = VEXO_OP_ADD_REL_POS;
            dst->src[0] = src0;
            dst->src[1] = src1;
            dst->src[2] = src2;
            vexo_set_op_params_i32(dst, 0, mode == rel_mode::copy ? 0 : 1);
            vexo_cgraph * graph = graph_of(ctx.get(), dst);

            // The starting values live outside the tensors because a run may overwrite them, and
            // every thread count has to start from the same numbers.
            std::vector<float> x0((size_t) vexo_nelements(src0));
            std::vector<float> other(x0.size());
            for (size_t i = 0; i < x0.size(); ++i) {
                x0[i]    = std::uniform_real_distribution<float>(-10.0f, 10.0f)(rng);
                other[i] = std::uniform_real_distribution<float>(-10.0f, 10.0f)(rng);
            }
            fill_uniform(src1, rng, -4.0, 4.0);
            fill_uniform(src2, rng, -4.0, 4.0);
            // Plain pointer indexing relies on these freshly made tensors being contiguous: row r
            // of src1 or src2 starts at r * ne10, with r counting over the last three dimensions
            // together.
            const float * s1 = (const float *) src1->data;
            const float * s2 = (const float *) src2->data;

            // The reference starts from what dst holds when the node runs. For in_place that is
            // x0, since dst is src0's own data. Because other differs from x0, an operator that
            // wrongly copied src0 in the onto_other mode would be caught.
            const std::vector<float> & start = mode == rel_mode::onto_other ? other : x0;
            std::vector<uint32_t> want;
            std::vector<double>   exact;
            const int64_t blocks = c.ne11 * c.ne12 * c.ne13;
            for (int64_t r = 0; r < blocks; ++r) {
                for (int64_t a = 0; a < c.ne10; ++a) {
                    for (int64_t b = 0; b < c.ne10; ++b) {
                        // The index is r * ne0 + a * ne10 + b, in the order same_raw walks dst.
                        // For ne10 = 3, block 2, a = 1 and b = 0 give (6 + 1) * 3 = 21.
                        const float v   = start[(size_t) ((r * c.ne10 + a) * c.ne10 + b)];
                        const float s2a = s2[r * c.ne10 + a];
                        const float s1b = s1[r * c.ne10 + b];
                        want.push_back(bits_of(ref_rel_pos_f32(v, s2a, s1b, a, b)));
                        // Casting v makes both additions run in double, so this value doesn't
                        // depend on the float order that ref_rel_pos_f32 reproduces.
                        exact.push_back((double) v + s2a + s1b);
                    }
                }
            }
            for (int n : thread_counts()) {
                SCOPED_TRACE("threads " + std::to_string(n));
                // An in_place run leaves its sums in src0, so without this restore the second
                // thread count would add the terms twice.
                memcpy(src0->data, x0.data(), x0.size() * sizeof(float));
                if (mode == rel_mode::copy) {
                    fill_bytes(dst, 0xFF);   // the copy must come from src0
                } else if (mode == rel_mode::onto_other) {
                    memcpy(dst->data, other.data(), other.size() * sizeof(float));
                }
                ASSERT_EQ(runner.compute(graph, n), VEXO_STATUS_SUCCESS);
                EXPECT_TRUE(same_raw(dst, want));
                // two roundings of sums below 18 in magnitude: half an ulp of 16..32 each
                EXPECT_TRUE(near_values(dst, exact, 2 * 0x1p-20));
                if (mode != rel_mode::in_place) {
                    // The in_place mode is left out because src0 then holds the result. In the
                    // other modes dst has its own storage, and src0 must keep its bits whatever
                    // the inplace parameter says.
                    EXPECT_EQ(memcmp(src0->data, x0.data(), x0.size() * 4), 0) << "src0 was changed";
                }
            }
        }
    }
}

// ---- refusals -------------------------------------------------------------------------------

TEST(WindowFatal, RefusedTypes) {
    // Each builder gives its node consistent shapes, so that the element type is what gets
    // refused. Each is paired with the failure expected from ops-window.cpp.
    const std::vector<fatal_case> cases = {
        { fatal_error_in("ops-window.cpp"), [](vexo_context * ctx) {
              vexo_tensor * g = vexo_new_tensor_3d(ctx, VEXO_TYPE_F16, 2, 4, 4);
              // A 4 by 4 grid with w 2 has 2 * 2 = 4 windows, matching the last dimension and the
              // parameters below.
              vexo_tensor * d = node(ctx, VEXO_OP_WIN_PART, VEXO_TYPE_F16, { 2, 2, 2, 4 }, { g });
              vexo_set_op_params_i32(d, 0, 2);
              vexo_set_op_params_i32(d, 1, 2);
              vexo_set_op_params_i32(d, 2, 2);
              return d;
          } },
        { fatal_error_in("ops-window.cpp"), [](vexo_context * ctx) {
              vexo_tensor * w = vexo_new_tensor_4d(ctx, VEXO_TYPE_F16, 2, 2, 2, 4);
              vexo_tensor * d = node(ctx, VEXO_OP_WIN_UNPART, VEXO_TYPE_F16, { 2, 4, 4 }, { w });
              vexo_set_op_params_i32(d, 0, 2);
              return d;
          } },
        { fatal_error_in("ops-window.cpp"), [](vexo_context * ctx) {
              // The table has the 3 + 3 - 1 = 5 rows the node needs. F32 is the refused type here,
              // whereas the gather test runs on F16 and BF16.
              vexo_tensor * t = vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 2, 5);
              return node(ctx, VEXO_OP_GET_REL_POS, VEXO_TYPE_F32, { 2, 3, 3 }, { t });
          } },
        { fatal_error_in("ops-window.cpp"), [](vexo_context * ctx) {
              // The first dimension is 4 = 2 * 2, as the operator's layout needs. Both position
              // terms are F32, so only src0 and the result have the refused type.
              vexo_tensor * a = vexo_new_tensor_2d(ctx, VEXO_TYPE_F16, 4, 1);
              vexo_tensor * b = vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, 2, 1);
              return node(ctx, VEXO_OP_ADD_REL_POS, VEXO_TYPE_F16, { 4, 1 }, { a, b, b });
          } },
    };
    expect_fatal_nodes(cases);
}

} // namespace
