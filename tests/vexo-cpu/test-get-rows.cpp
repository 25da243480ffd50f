// Row gathering on the CPU engine: GET_ROWS of f32, f16, bf16 and i32
// tables through strided indices into padded destinations, on every thread
// count; the refusal of bad indices and of types without a row converter;
// GET_ROWS_BACK's in-order accumulation of rows that share an index, and
// the refusal of indices outside the destination.
#include "cpu-test-util.h"
#include "vexo-cpu/ops-index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace cpu_test;

namespace {

// A tensor [ne0, ne1, ne2, ne3] whose rows sit pad elements apart inside a
// wider parent, so row and plane strides differ from the packed ones. The
// parent's bytes start as 0xA5 to tell untouched padding from written data.
vexo_tensor * padded(vexo_context * ctx, vexo_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                     int64_t pad) {
    // The parent row is ne0 + pad elements wide and the view keeps that spacing. For f32 with ne0
    // = 5 and pad = 3, rows start 32 bytes apart and only the first 20 bytes hold data.
    vexo_tensor * parent = vexo_new_tensor_4d(ctx, type, ne0 + pad, ne1, ne2, ne3);
    // The fill has to come first: the view shares these bytes, so filling after the caller wrote
    // values through it would wipe them.
    fill_bytes(parent, 0xA5);
    vexo_tensor * t = vexo_view_tensor(ctx, parent);
    // Only ne[0] shrinks, while nb[1] and up stay those of the wide parent. That difference is
    // what leaves the pad elements behind the data of a row.
    t->ne[0] = ne0;
    return t;
}

// Whether every padding byte of a padded() tensor still holds 0xA5.
::testing::AssertionResult padding_untouched(const vexo_tensor * t) {
    // Multiplying ne[0] by the type size gives the row length only for types with one element per
    // block, such as the f32 and i32 destinations checked here.
    const size_t es = vexo_type_size(t->type);
    const size_t row_bytes = (size_t) t->ne[0] * es;
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                const uint8_t * row = element_ptr(t, 0, i1, i2, i3);
                // Runs from the end of the data to the start of the next row: a 9-wide f32 row
                // with pad 2 has 36 data bytes, and bytes 36 to 43 are checked. The last row's
                // padding lies inside the parent too, so reading it stays in bounds.
                for (size_t b = row_bytes; b < t->nb[1]; ++b) {
                    if (row[b] != 0xA5) {
                        return ::testing::AssertionFailure() << "padding of row (" << i1 << ", " << i2 << ", " << i3
                                                             << ") written at byte " << b;
                    }
                }
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Turns a tensor the caller made into the operator's node, so that the destination can be a
// padded() view. Nothing sets the shape here: the caller must size dst as row length by indices
// per plane, planes and batches.
vexo_tensor * get_rows_node(vexo_context * ctx, vexo_tensor * dst, vexo_tensor * table, vexo_tensor * index) {
    dst->op     = VEXO_OP_GET_ROWS;
    dst->src[0] = table;
    dst->src[1] = index;
    return dst;
}

// ---- GET_ROWS -------------------------------------------------------------------------

struct gather_case {
    const char * what;
    vexo_type    type;
    // The table has ne11 * ne12 planes, matching the index, so index (i10, i11, i12) picks a row
    // only within table plane (i11, i12).
    int64_t      ne00, ne01;       // row length, rows per plane of the table
    int64_t      ne10, ne11, ne12; // indices per plane, planes, batches
    bool         strided_index;    // indices read through a transposed view
};

TEST(GetRows, GathersTheIndexedRowOfEachPlane) {
    // Plane counts above one catch a gather that reads the wrong plane, and the case with three
    // rows has too few of them to occupy a fourth worker.
    const gather_case cases[] = {
        { "f32 token lookup", VEXO_TYPE_F32, 16, 10, 7, 1, 1, false },
        { "f32 three rows for many workers", VEXO_TYPE_F32, 5, 4, 3, 1, 1, false },
        { "f32 per plane and batch", VEXO_TYPE_F32, 9, 6, 4, 3, 2, false },
        { "f32 strided indices", VEXO_TYPE_F32, 9, 6, 4, 3, 2, true },
        { "f16 per plane and batch", VEXO_TYPE_F16, 13, 5, 3, 2, 2, true },
        { "bf16 per plane and batch", VEXO_TYPE_BF16, 13, 5, 3, 2, 2, false },
        { "i32 copied unchanged", VEXO_TYPE_I32, 6, 8, 5, 2, 1, true },
    };

    // Declared outside the loops, so data differs from one thread count to the next. That is fine
    // here because the expected values are read back from the same run's table.
    std::mt19937 rng(11);
    graph_runner runner;
    for (const gather_case & c : cases) {
        SCOPED_TRACE(c.what);
        for (int nth : thread_counts()) {
            SCOPED_TRACE("threads " + std::to_string(nth));
            vexo_context_ptr ctx = new_data_context(4 << 20);

            // The table has 3 elements of padding and the destination 2, so using one tensor's row
            // stride for the other lands on the wrong bytes.
            vexo_tensor * table = padded(ctx.get(), c.type, c.ne00, c.ne01, c.ne11, c.ne12, 3);
            if (c.type == VEXO_TYPE_I32) {
                // The range reaches far beyond 2^24, where f32 no longer holds each integer:
                // 16777217 would come back as 16777216. An i32 row that passed through float would
                // therefore fail the exact comparison.
                fill_uniform(table, rng, -2e9, 2e9);
            } else {
                fill_uniform(table, rng, -100.0, 100.0);
            }

            vexo_tensor * index;
            if (c.strided_index) {
                // Built with the first two dimensions swapped, so the transposed view has the
                // wanted shape but neighbouring indices are ne11 * 4 bytes apart: 12 bytes for
                // ne11 = 3. Code that assumes packed indices reads the wrong ones.
                vexo_tensor * t = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_I32, c.ne11, c.ne10, c.ne12);
                index = vexo_transpose(ctx.get(), t);
            } else {
                index = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_I32, c.ne10, c.ne11, c.ne12);
            }
            // Indices must stay below ne01 or the gather aborts; for a table of 6 rows the valid
            // ones are 0 to 5.
            fill_uniform(index, rng, 0.0, (double) c.ne01);

            // Only i32 keeps its type; the float types are widened to f32, so the destination type
            // has to follow the table's.
            const vexo_type out_type = c.type == VEXO_TYPE_I32 ? VEXO_TYPE_I32 : VEXO_TYPE_F32;
            vexo_tensor * dst = get_rows_node(ctx.get(), padded(ctx.get(), out_type, c.ne00, c.ne10, c.ne11, c.ne12, 2),
                                              table, index);

            ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), nth, true), VEXO_STATUS_SUCCESS);

            // the widening of f16 and bf16 is exact, so every value must match
            std::vector<double> want;
            // Rebuilds the gather one element at a time through the tensors' own strides,
            // independent of how the operator splits rows among workers.
            for_each_index(dst, [&](int64_t i0, int64_t i10, int64_t i11, int64_t i12) {
                const int64_t row = (int64_t) get_value(index, i10, i11, i12);
                want.push_back(get_value(table, i0, row, i11, i12));
            });
            EXPECT_TRUE(near_values(dst, want, 0.0));
            // A converter that runs one or two elements past the row end leaves the gathered
            // values right; it shows only in the padding.
            EXPECT_TRUE(padding_untouched(dst));
        }
    }
}

TEST(GetRows, RepeatedIndicesGiveEqualRows) {
    vexo_context_ptr ctx = new_data_context(1 << 20);
    std::mt19937 rng(5);
    vexo_tensor * table = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F16, 8, 6);
    fill_uniform(table, rng);
    vexo_tensor * index = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_I32, 3);
    // Row 5 is the highest valid index of the six-row table and is asked for on both sides of row
    // 0, so a gather must neither reorder nor merge requests.
    const int32_t rows[3] = { 5, 0, 5 };
    memcpy(index->data, rows, sizeof(rows));
    vexo_tensor * dst = get_rows_node(ctx.get(), vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 8, 3), table, index);

    graph_runner runner(3);
    ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 3, true), VEXO_STATUS_SUCCESS);
    for (int64_t i0 = 0; i0 < 8; ++i0) {
        EXPECT_EQ(get_value(dst, i0, 0), get_value(table, i0, 5));
        EXPECT_EQ(get_value(dst, i0, 1), get_value(table, i0, 0));
        EXPECT_EQ(get_value(dst, i0, 2), get_value(table, i0, 5));
    }
}

// Block types go through their row dequantizer; a type whose traits have
// none yet is refused before anything is called.
TEST(GetRowsDeath, BlockTypesNeedARowConverter) {
    const vexo_type block_types[] = {
        VEXO_TYPE_Q4_0,    VEXO_TYPE_Q4_1,   VEXO_TYPE_Q5_0,    VEXO_TYPE_Q5_1,  VEXO_TYPE_Q8_0,   VEXO_TYPE_Q8_1,
        VEXO_TYPE_Q2_K,    VEXO_TYPE_Q3_K,   VEXO_TYPE_Q4_K,    VEXO_TYPE_Q5_K,  VEXO_TYPE_Q6_K,   VEXO_TYPE_IQ2_XXS,
        VEXO_TYPE_IQ2_XS,  VEXO_TYPE_IQ3_XXS, VEXO_TYPE_IQ1_S,  VEXO_TYPE_IQ1_M, VEXO_TYPE_IQ4_NL, VEXO_TYPE_IQ4_XS,
        VEXO_TYPE_IQ3_S,   VEXO_TYPE_IQ2_S,  VEXO_TYPE_TQ1_0,   VEXO_TYPE_TQ2_0,
    };
    std::mt19937 rng(2);
    for (vexo_type type : block_types) {
        SCOPED_TRACE(vexo_type_name(type));
        vexo_context_ptr ctx = new_data_context(1 << 20);
        // Two blocks per row make the converter advance past its first block, and keep the row
        // length a multiple of the block size.
        const int64_t ne00 = 2 * vexo_blck_size(type);
        vexo_tensor * table = vexo_new_tensor_2d(ctx.get(), type, ne00, 4);
        std::uniform_int_distribution<int> byte(0, 255);
        // Random bytes serve as blocks, so no quantizer is needed. What they decode to does not
        // matter, since the expected rows are decoded from the same bytes.
        for (size_t b = 0; b < vexo_nbytes(table); ++b) {
            ((uint8_t *) table->data)[b] = (uint8_t) byte(rng);
        }
        vexo_tensor * index = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_I32, 2);
        // The last row comes first and the order runs backwards, so a plain copy of the leading
        // rows would not pass.
        const int32_t rows[2] = { 3, 1 };
        memcpy(index->data, rows, sizeof(rows));
        vexo_tensor * dst =
            get_rows_node(ctx.get(), vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, ne00, 2), table, index);

        // The expected rows come from the same converter the type's traits name, so this checks
        // row selection and the call's arguments, not the accuracy of the decoding.
        const vexo_to_float_t to_float = vexo_get_type_traits(type)->to_float;
        if (to_float == nullptr) {
            // The runner is built inside the death statement because that statement may run in a
            // forked child, and threads started by the parent would not exist there.
            EXPECT_DEATH({
                no_debugger();
                graph_runner runner(2);
                runner.compute(graph_of(ctx.get(), dst), 2, true);
            }, fatal_error_in("ops-get-rows.cpp"));
            continue;
        }
        graph_runner runner(2);
        ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), 2, true), VEXO_STATUS_SUCCESS);
        for (int r = 0; r < 2; ++r) {
            std::vector<float> want((size_t) ne00);
            // Destination row 0 must equal the decoding of table row 3, which starts 3 * nb[1]
            // bytes into the data, and row 1 that of table row 1.
            to_float((const char *) table->data + rows[r] * table->nb[1], want.data(), ne00);
            // Compared as bytes because random blocks may decode to NaN, which never equals itself
            // under a float comparison.
            EXPECT_EQ(memcmp((const char *) dst->data + r * dst->nb[1], want.data(), want.size() * sizeof(float)), 0)
                << "row " << r;
        }
    }
}

TEST(GetRowsDeath, TypesWithoutAGatherAreRefused) {
    for (vexo_type type : { VEXO_TYPE_Q8_K, VEXO_TYPE_I8, VEXO_TYPE_I16, VEXO_TYPE_I64, VEXO_TYPE_F64 }) {
        SCOPED_TRACE(vexo_type_name(type));
        vexo_context_ptr ctx = new_data_context(1 << 20);
        // One block is the shortest row a type allows, so the tensor itself is valid for Q8_K as
        // well as for the plain types.
        const int64_t ne00 = vexo_blck_size(type);
        vexo_tensor * table = vexo_new_tensor_2d(ctx.get(), type, ne00, 4);
        memset(table->data, 0, vexo_nbytes(table));
        vexo_tensor * index = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_I32, 1);
        // Index 0 is within the four rows, which leaves the table's type as the only reason to
        // refuse.
        memset(index->data, 0, vexo_nbytes(index));
        vexo_tensor * dst =
            get_rows_node(ctx.get(), vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, ne00, 1), table, index);
        EXPECT_DEATH({
            no_debugger();
            graph_runner runner(1);
            runner.compute(graph_of(ctx.get(), dst), 1);
        }, fatal_error_in("ops-get-rows.cpp"));
    }
}

TEST(GetRowsDeath, IndexOutsideTheTable) {
    // These are the nearest values on either side of the valid range 0 to 5, so an off-by-one in
    // either comparison shows.
    for (int32_t bad : { -1, 6 }) {
        SCOPED_TRACE("index " + std::to_string(bad));
        vexo_context_ptr ctx = new_data_context(1 << 20);
        vexo_tensor * table = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 4, 6);
        memset(table->data, 0, vexo_nbytes(table));
        vexo_tensor * index = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_I32, 3);
        // The bad index sits between two good ones, so checking only the first or the last entry
        // would miss it.
        const int32_t rows[3] = { 0, bad, 1 };
        memcpy(index->data, rows, sizeof(rows));
        vexo_tensor * dst = get_rows_node(ctx.get(), vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 4, 3), table, index);
        // Matching the text of the condition ties the abort to the range check; a crash from an
        // out-of-range read would end the process without printing it.
        EXPECT_DEATH({
            no_debugger();
            graph_runner runner(2);
            runner.compute(graph_of(ctx.get(), dst), 2, true);
        }, "i01 >= 0 && i01 < ne01");
    }
}

// ---- GET_ROWS_BACK --------------------------------------------------------------------

vexo_tensor * get_rows_back_node(vexo_context * ctx, vexo_tensor * grad, vexo_tensor * index, int64_t n_rows) {
    // The row count is a parameter because neither source tells it: the index may leave the last
    // destination rows unused.
    vexo_tensor * dst = node(ctx, VEXO_OP_GET_ROWS_BACK, VEXO_TYPE_F32, { grad->ne[0], n_rows }, { grad, index });
    // stale values that the operator must clear
    fill_bytes(dst, 0x7F);
    return dst;
}

struct scatter_case {
    const char *         what;
    vexo_type            type;
    int64_t              nc;
    int64_t              n_rows; // of the destination
    std::vector<int32_t> index;  // one per source row
};

TEST(GetRowsBack, AddsRowsSharingAnIndexInOrder) {
    // The cases also leave destination rows without a source, which must come out as zero: rows 0,
    // 1 and 3 in the first, 2 and 4 in the second, 3 in the third. Rows 3 and 4 collect five
    // sources each in the second and third.
    const scatter_case cases[] = {
        { "two rows into row 2", VEXO_TYPE_F32, 5, 4, { 2, 2 } },
        { "f32 mixed", VEXO_TYPE_F32, 37, 6, { 0, 5, 3, 3, 0, 5, 5, 1, 3, 3, 3, 0 } },
        { "f16 mixed", VEXO_TYPE_F16, 19, 5, { 4, 4, 4, 4, 1, 0, 1, 4, 2 } },
    };
    std::mt19937 rng(17);
    graph_runner runner;
    for (const scatter_case & c : cases) {
        SCOPED_TRACE(c.what);
        for (int nth : thread_counts()) {
            SCOPED_TRACE("threads " + std::to_string(nth));
            vexo_context_ptr ctx = new_data_context(1 << 20);
            const int64_t nr = (int64_t) c.index.size();
            vexo_tensor * grad = vexo_new_tensor_2d(ctx.get(), c.type, c.nc, nr);
            fill_uniform(grad, rng, -10.0, 10.0);
            vexo_tensor * index = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_I32, nr);
            memcpy(index->data, c.index.data(), c.index.size() * sizeof(int32_t));
            vexo_tensor * dst = get_rows_back_node(ctx.get(), grad, index, c.n_rows);

            ASSERT_EQ(runner.compute(graph_of(ctx.get(), dst), nth, true), VEXO_STATUS_SUCCESS);

            // float sums in index order (bit for bit) and their double sums
            std::vector<float>  acc((size_t) (c.nc * c.n_rows), 0.0f);
            std::vector<double> exact(acc.size(), 0.0);
            std::vector<double> bound(acc.size(), 0.0);
            for (int64_t i = 0; i < nr; ++i) {
                for (int64_t j = 0; j < c.nc; ++j) {
                    // The references are packed, row after row: a source row with index 3 and 37
                    // columns adds its column 2 at 3 * 37 + 2 = 113.
                    const size_t o = (size_t) (c.index[(size_t) i] * c.nc + j);
                    const double v = get_value(grad, j, i);
                    // Float addition depends on order: 2^24 + 1 + 1 stays 2^24, while 1 + 1 + 2^24
                    // gives 2^24 + 2. Rows sharing an index must therefore be added in source
                    // order on any number of threads.
                    acc[o]   = acc[o] + (float) v;
                    exact[o] += v;
                    // An f32 addition errs by at most 2^-24 of its result, and no partial sum much
                    // exceeds the sum of magnitudes. Two values of 10 allow 2 * 20 * 2^-24, about
                    // 2.4e-6; a destination row without sources allows nothing.
                    bound[o] += std::fabs(v) * (double) nr * 0x1p-24;
                }
            }
            for (int64_t r = 0; r < c.n_rows; ++r) {
                for (int64_t j = 0; j < c.nc; ++j) {
                    const size_t o = (size_t) (r * c.nc + j);
                    const float got = (float) get_value(dst, j, r);
                    // Comparing bits also tells 0.0 from -0.0, so an untouched row must hold
                    // positive zero.
                    ASSERT_EQ(bits_of(got), bits_of(acc[o])) << "row " << r << " column " << j;
                    ASSERT_LE(std::fabs(got - exact[o]), bound[o]);
                }
            }
        }
    }
}

TEST(GetRowsBackDeath, IndexOutsideTheDestination) {
    for (int32_t bad : { -1, 4 }) {
        SCOPED_TRACE("index " + std::to_string(bad));
        vexo_context_ptr ctx = new_data_context(1 << 20);
        vexo_tensor * grad = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 3, 2);
        memset(grad->data, 0, vexo_nbytes(grad));
        vexo_tensor * index = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_I32, 2);
        // The first index is valid, so the check has to reach the second source row to fail.
        const int32_t rows[2] = { 1, bad };
        memcpy(index->data, rows, sizeof(rows));
        vexo_tensor * dst = get_rows_back_node(ctx.get(), grad, index, 4);
        EXPECT_DEATH({
            no_debugger();
            graph_runner runner(1);
            runner.compute(graph_of(ctx.get(), dst), 1);
        }, "r >= 0 && r < n_dst_rows");
    }
}

TEST(GetRowsBackDeath, OnlyF32AndF16Sources) {
    vexo_context_ptr ctx = new_data_context(1 << 20);
    // BF16 is a table type GET_ROWS accepts, yet the accumulating operator refuses it, so the two
    // type lists must not be assumed equal. The zeroed index is valid and cannot be the cause.
    vexo_tensor * grad = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_BF16, 3, 2);
    memset(grad->data, 0, vexo_nbytes(grad));
    vexo_tensor * index = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_I32, 2);
    memset(index->data, 0, vexo_nbytes(index));
    vexo_tensor * dst = get_rows_back_node(ctx.get(), grad, index, 2);
    EXPECT_DEATH({
        no_debugger();
        graph_runner runner(1);
        runner.compute(graph_of(ctx.get(), dst), 1);
    }, fatal_error_in("ops-get-rows.cpp"));
}

} // namespace
