// Element-wise binary operators of the CPU engine (ADD, ADD1, ACC, SUB, MUL,
// DIV): broadcasting over every dimension with packed, spaced and transposed
// operands, in place and not, the 16-bit float bodies, the strided window of
// ACC, on several thread counts; bit for bit against one rounding of the
// double-precision result (exact for one IEEE operation on floats), and the
// refusals of what no body serves.
#include "cpu-test-util.h"
#include "vexo-cpu/ops-index.h"
#include "vexo-cpu/vec-ops.h"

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

// Operands of one IEEE operation on floats: the double result rounded once
// to float is the float result (double holds more than twice float's
// precision), so this reference is both independent and exact.
double ref_op(vexo_op op, double a, double b) {
    // Both operands arrive already widened, so each case is one double operation and the caller's
    // cast to float is the single rounding. Division by zero is left to IEEE rules: 1/0 gives
    // infinity and 0/0 gives NaN, which the comparisons below accept.
    switch (op) {
        case VEXO_OP_ADD: return a + b;
        case VEXO_OP_SUB: return a - b;
        case VEXO_OP_MUL: return a * b;
        case VEXO_OP_DIV: return a / b;
        // An op outside these four marks the test as failed but does not stop it; the 0 only gives
        // the caller something to compare.
        default: ADD_FAILURE(); return 0;
    }
}

// Bit equality of every element with the expected float bits (NaN meets any
// NaN).
::testing::AssertionResult same_floats(const vexo_tensor * t, const std::vector<float> & want) {
    // The count is compared before any element, so want[i] below is in range. Two empty lists
    // count as equal.
    const std::vector<double> got = values_of(t);
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << "element count " << got.size() << ", expected " << want.size();
    }
    for (size_t i = 0; i < got.size(); ++i) {
        // Going back from double to float loses nothing for elements stored as f32 or as a 16-bit
        // float, so the bits compared are those the operator wrote.
        const float g = (float) got[i];
        // A NaN's sign and payload may differ between the reference and the operator, so two NaNs
        // match whatever their bits. A NaN on one side only goes on to the bit comparison and
        // fails there.
        if (std::isnan(g) && std::isnan(want[i])) {
            continue;
        }
        // Comparing bits instead of using == tells -0.0 (0x80000000) from 0.0 (0x00000000), which
        // == would call equal.
        if (bits_of(g) != bits_of(want[i])) {
            char text[128];
            // Nine significant digits are enough to tell any two floats apart, and the hex form
            // shows a difference of one in the last place. The function returns at the first
            // mismatch, so one bad row does not flood the log.
            snprintf(text, sizeof(text), "element %zu: got %.9g (0x%08x), expected %.9g (0x%08x)", i, g, bits_of(g),
                     want[i], bits_of(want[i]));
            return ::testing::AssertionFailure() << text;
        }
    }
    return ::testing::AssertionSuccess();
}

// How an operand lies in memory while its logical shape stays the same: dense, with gaps after
// each row, or with the strides of its first two dimensions swapped so that neighbours in a row
// are not adjacent.
enum class layout { packed, padded, transposed };

const char * layout_name(layout l) {
    switch (l) {
        case layout::packed: return "packed";
        case layout::padded: return "padded";
        case layout::transposed: return "transposed";
    }
    return "?";
}

// Whatever the layout, the result has the logical shape ne, so callers index all three alike and
// only the strides differ.
vexo_tensor * make_tensor(vexo_context * ctx, vexo_type type, layout l, shape ne) {
    switch (l) {
        case layout::packed: return vexo_new_tensor(ctx, type, 4, ne.data());
        case layout::padded: return padded_rows(ctx, type, ne, 5);
        case layout::transposed: {
            // The base is created with its first two sizes swapped so that the view comes out as
            // ne. For ne = {8, 4, 1, 1} the base is 4 by 8 and the view 8 by 4; in f32, neighbours
            // in a row of the view are then 4 * 4 = 16 bytes apart.
            const int64_t base_ne[4] = { ne[1], ne[0], ne[2], ne[3] };
            return transposed_view(ctx, vexo_new_tensor(ctx, type, 4, base_ne));
        }
    }
    return nullptr;
}

// A node of op over src0 and src1 writing a new tensor of src0's shape, or,
// in place, a view of src0 itself.
vexo_tensor * binary_node(vexo_context * ctx, vexo_op op, vexo_type type, vexo_tensor * src0, vexo_tensor * src1,
                          bool inplace) {
    vexo_tensor * dst;
    if (inplace) {
        // The type argument plays no part here: the view takes src0's own type, sizes and strides.
        // A padded src0 therefore gives a destination with the same gaps, and every write lands in
        // src0's storage, so callers must save src0 if they need it afterwards.
        dst = strided_view(ctx, src0, src0->type, { src0->ne[0], src0->ne[1], src0->ne[2], src0->ne[3] },
                           { src0->nb[0], src0->nb[1], src0->nb[2], src0->nb[3] });
    } else {
        dst = vexo_new_tensor(ctx, type, 4, src0->ne);
    }
    // The node is wired by hand, which lets a test combine types, strides and views freely. This
    // has to be finished before the node goes to graph_of.
    dst->op     = op;
    dst->src[0] = src0;
    dst->src[1] = src1;
    return dst;
}

// Uniform values with the odd exact zero (DIV's infinities and NaNs) and
// values of very different size (SUB's cancellation, rounding of the sum).
void fill_operand(vexo_tensor * t, std::mt19937 & rng) {
    // Of the 16 equally likely picks one gives zero, one a value up to 2e7 in size, one a value up
    // to 2e-7, and the other 13 a plain value between -2 and 2. The large ones matter for f16 too,
    // whose largest finite value is 65504.
    std::uniform_real_distribution<double> dist(-2.0, 2.0);
    std::uniform_int_distribution<int> pick(0, 15);
    // The draws depend on the visiting order and on everything drawn from rng before, so adding or
    // reordering cases changes the data of the ones after them.
    for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        const int p = pick(rng);
        const double v = p == 0 ? 0.0 : p == 1 ? dist(rng) * 1e7 : p == 2 ? dist(rng) * 1e-7 : dist(rng);
        set_value(t, v, i0, i1, i2, i3);
    });
}

// ---- the shared row functions ------------------------------------------------------

// Row lengths around the four-lane groups, with a guard value after each row
// that no function may touch.
const int kRowLengths[] = { 0, 1, 3, 4, 5, 8, 17, 33 };
// It lies far outside the -3 to 3 of random_row and is exact in float, so it cannot be mistaken
// for a computed element and can be compared with plain equality.
const float kGuard = -12345.0f;

std::vector<float> random_row(std::mt19937 & rng, int n) {
    std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
    // One element more than asked for, so a row of length 0 still has a valid data pointer and a
    // guard to check.
    std::vector<float> v(n + 1);
    for (int i = 0; i < n; ++i) {
        v[i] = dist(rng);
    }
    v[n] = kGuard;
    return v;
}

// Each function runs on its own copy or on a fresh output, while x and y stay unchanged and serve
// as the source of all expected values. The two-operand functions are also run with the output on
// top of the first operand.
TEST(RowFunctions, ArithmeticIsOneRoundingPerElement) {
    std::mt19937 rng(17);
    typedef void (*binary_fn)(int, float *, const float *, const float *);
    const struct {
        const char * name;
        binary_fn    fn;
        vexo_op      op;
    } binaries[] = {
        { "add", vexo_vec_add_f32, VEXO_OP_ADD },
        { "sub", vexo_vec_sub_f32, VEXO_OP_SUB },
        { "mul", vexo_vec_mul_f32, VEXO_OP_MUL },
        { "div", vexo_vec_div_f32, VEXO_OP_DIV },
    };
    for (int n : kRowLengths) {
        SCOPED_TRACE("n " + std::to_string(n));
        const std::vector<float> x = random_row(rng, n);
        const std::vector<float> y = random_row(rng, n);
        const float v = 0.7071f;
        for (const auto & b : binaries) {
            SCOPED_TRACE(b.name);
            // The output starts full of guards, so an element that the function skips keeps -12345
            // and fails the comparison instead of passing by luck.
            std::vector<float> z(n + 1, kGuard);
            b.fn(n, z.data(), x.data(), y.data());
            // The copy includes x's guard at index n, so the in-place run is checked for overruns
            // in the same way as z.
            std::vector<float> in_place = x;
            b.fn(n, in_place.data(), in_place.data(), y.data());
            for (int i = 0; i < n; ++i) {
                const float want = (float) ref_op(b.op, x[i], y[i]);
                EXPECT_EQ(bits_of(z[i]), bits_of(want)) << i;
                EXPECT_EQ(bits_of(in_place[i]), bits_of(want)) << i;
            }
            EXPECT_EQ(z[n], kGuard);
            EXPECT_EQ(in_place[n], kGuard);
        }

        // Functions that read their first argument (acc, acc1, scale, mad) start from a copy of y;
        // those that only write it (add1, cpy, set) start from guards. The expected values below
        // follow this split, with y[i] as the old content.
        std::vector<float> acc = y;
        vexo_vec_acc_f32(n, acc.data(), x.data());
        std::vector<float> acc1 = y;
        vexo_vec_acc1_f32(n, acc1.data(), v);
        std::vector<float> add1(n + 1, kGuard);
        vexo_vec_add1_f32(n, add1.data(), x.data(), v);
        std::vector<float> scale = y;
        vexo_vec_scale_f32(n, scale.data(), v);
        std::vector<float> mad = y;
        vexo_vec_mad_f32(n, mad.data(), x.data(), v);
        std::vector<float> cpy(n + 1, kGuard);
        vexo_vec_cpy_f32(n, cpy.data(), x.data());
        std::vector<float> set(n + 1, kGuard);
        vexo_vec_set_f32(n, set.data(), v);
        for (int i = 0; i < n; ++i) {
            // The cast of one operand makes the whole sum double, so the outer cast to float is
            // the only rounding. Without the inner cast the reference would be the very float
            // addition under test.
            EXPECT_EQ(bits_of(acc[i]), bits_of((float) ((double) y[i] + x[i]))) << i;
            EXPECT_EQ(bits_of(acc1[i]), bits_of((float) ((double) y[i] + v))) << i;
            EXPECT_EQ(bits_of(add1[i]), bits_of((float) ((double) x[i] + v))) << i;
            EXPECT_EQ(bits_of(scale[i]), bits_of((float) ((double) y[i] * v))) << i;
            // the product rounded, then the sum: no fused multiply-add
            EXPECT_EQ(bits_of(mad[i]), bits_of((float) ((double) y[i] + (float) ((double) x[i] * v)))) << i;
            EXPECT_EQ(bits_of(cpy[i]), bits_of(x[i])) << i;
            EXPECT_EQ(bits_of(set[i]), bits_of(v)) << i;
        }
        // With n = 0 the loop above checks nothing, and this guard at index 0 is the whole test.
        for (const std::vector<float> * r : { &acc, &acc1, &add1, &scale, &mad, &cpy, &set }) {
            EXPECT_EQ((*r)[n], kGuard);
        }
    }
}

TEST(RowFunctions, MaximumFoldsInOrderFromTheValuePassedIn) {
    // max = (max > x) ? max : x: a NaN element replaces the running value,
    // and the next element replaces a NaN; nothing lane-wise reproduces that
    const struct {
        std::vector<float> x;
        // Content of the result before the call. It takes part in the fold, so an empty row gives
        // it back unchanged.
        float              start;
        float              want;
    } cases[] = {
        { { 1.0f, 3.0f, 2.0f }, -INFINITY, 3.0f },
        { { 1.0f, 3.0f, 2.0f }, 5.0f, 5.0f },           // the start value counts
        { {}, 7.0f, 7.0f },
        { { 1.0f, NAN, 0.5f }, -INFINITY, 0.5f },        // NaN, then replaced by 0.5
        { { 1.0f, 2.0f, NAN }, -INFINITY, NAN },         // a NaN at the end stays
        { { 4.0f, 1.0f }, NAN, 4.0f },                   // a NaN start is replaced
        { { 1, 2, 3, 4, 5, 6, 7, NAN, 1, 2, 3 }, -INFINITY, 3.0f },
        { { -0.0f, 0.0f }, -INFINITY, 0.0f },            // equal values: the later one
    };
    for (const auto & c : cases) {
        // In the eleven-element case the running value reaches 7, then 7 > NaN is false and NaN is
        // taken, then NaN > 1 is false and 1 is taken, and the fold ends at 3. A lane-wise maximum
        // could keep the 7.
        float m = c.start;
        vexo_vec_max_f32((int) c.x.size(), &m, c.x.data());
        if (std::isnan(c.want)) {
            EXPECT_TRUE(std::isnan(m));
        } else {
            // Bits are needed for the case of -0.0 followed by 0.0: the two compare equal, so only
            // the sign bit shows that the later one was kept.
            EXPECT_EQ(bits_of(m), bits_of(c.want));
        }
    }
}

TEST(RowFunctions, HalfPrecisionFormsRoundAfterEveryOperation) {
    // widened through the table, one single-precision result per operation,
    // nearest-even back to half: in groups of 32 and the tail alike
    vexo_context_ptr ctx = new_data_context(1024); // fills the conversion table
    std::mt19937 rng(23);
    // the long row makes a fused or widened product visible: it moves a
    // half-precision result in about one case of ten thousand
    for (int n : { 0, 1, 31, 32, 37, 70, 1 << 16 }) {
        SCOPED_TRACE("n " + std::to_string(n));
        // The extra element at index n is again the guard, here in half-precision bits.
        std::vector<vexo_fp16_t> x(n + 1), y(n + 1);
        for (int i = 0; i < n; ++i) {
            x[i] = ref_half(std::uniform_real_distribution<float>(-4, 4)(rng));
            y[i] = ref_half(std::uniform_real_distribution<float>(-4, 4)(rng));
        }
        // 0x7BFF is 65504, the largest finite half, far from the -4 to 4 of the data. Both rows
        // need it: if mad ran one element too far, it would compute about 65504 + 24695, which
        // overflows to infinity and so changes the guard.
        x[n] = y[n] = 0x7BFF;
        const float v = 0.377f;
        std::vector<vexo_fp16_t> scaled = y;
        vexo_vec_scale_f16(n, scaled.data(), v);
        std::vector<vexo_fp16_t> mad = y;
        vexo_vec_mad_f16(n, mad.data(), x.data(), v);
        for (int i = 0; i < n; ++i) {
            // The expected operands are widened by the reference conversion and not by the table,
            // so a wrong table entry shows up as a mismatch.
            const float yi = float_of(ref_widen(VEXO_TYPE_F16, y[i]));
            const float xi = float_of(ref_widen(VEXO_TYPE_F16, x[i]));
            EXPECT_EQ(scaled[i], ref_half((float) ((double) yi * v))) << i;
            // The inner cast rounds the product to float before the sum. Removing it would turn
            // the reference into that of a fused multiply-add.
            EXPECT_EQ(mad[i], ref_half((float) ((double) yi + (float) ((double) xi * v)))) << i;
        }
        EXPECT_EQ(scaled[n], 0x7BFF);
        EXPECT_EQ(mad[n], 0x7BFF);
    }
}

// ---- f32 with broadcasting ------------------------------------------------------

struct broadcast_case {
    // Shape of src0 and also of the destination.
    shape a;
    // Shape of src1. Each size must divide the matching size of a, as src1 is repeated to fill it;
    // shapes that break this rule belong in the refusal tests below.
    shape b;
};

const broadcast_case kBroadcasts[] = {
    { { 8, 4, 1, 1 }, { 8, 1, 1, 1 } },     // one row for every row
    { { 8, 4, 1, 1 }, { 4, 1, 1, 1 } },     // two segments of each row
    { { 13, 5, 3, 2 }, { 13, 5, 3, 2 } },   // same shape
    { { 12, 6, 4, 2 }, { 3, 2, 1, 2 } },    // tiled in every dimension
    { { 7, 3, 2, 1 }, { 1, 1, 1, 1 } },     // one value for all
    { { 37, 5, 1, 1 }, { 37, 1, 1, 1 } },   // four-lane groups and a tail
    { { 6, 5, 4, 3 }, { 6, 1, 4, 1 } },
    // fewer rows than workers, as in generation
    { { 2053, 1, 1, 1 }, { 2053, 1, 1, 1 } }, // one row with a tail
    { { 600, 1, 1, 1 }, { 200, 1, 1, 1 } },   // three segments of one row
    { { 1000, 2, 1, 1 }, { 1, 1, 1, 1 } },    // two rows, one value for all
};

// Four operators, ten shape pairs, two layouts of a, three of b, and in place or not make 480
// combinations, each run once per thread count. Only b is ever transposed.
TEST(BinaryF32, BroadcastMatchesOneRoundingOfTheExactResult) {
    graph_runner runner;
    std::mt19937 rng(42);
    for (vexo_op op : { VEXO_OP_ADD, VEXO_OP_SUB, VEXO_OP_MUL, VEXO_OP_DIV }) {
        for (const broadcast_case & bc : kBroadcasts) {
            for (layout la : { layout::packed, layout::padded }) {
                for (layout lb : { layout::packed, layout::padded, layout::transposed }) {
                    for (bool inplace : { false, true }) {
                        SCOPED_TRACE(std::string(vexo_op_name(op)) + " a " + layout_name(la) + " [" +
                                     std::to_string(bc.a[0]) + "," + std::to_string(bc.a[1]) + "," +
                                     std::to_string(bc.a[2]) + "," + std::to_string(bc.a[3]) + "] b " +
                                     layout_name(lb) + " [" + std::to_string(bc.b[0]) + "," +
                                     std::to_string(bc.b[1]) + "," + std::to_string(bc.b[2]) + "," +
                                     std::to_string(bc.b[3]) + "]" + (inplace ? " in place" : ""));
                        vexo_context_ptr ctx = new_data_context(4 * 1024 * 1024);
                        vexo_tensor * a = make_tensor(ctx.get(), VEXO_TYPE_F32, la, bc.a);
                        vexo_tensor * b = make_tensor(ctx.get(), VEXO_TYPE_F32, lb, bc.b);
                        vexo_tensor * d = binary_node(ctx.get(), op, VEXO_TYPE_F32, a, b, inplace);
                        vexo_cgraph * graph = graph_of(ctx.get(), d);

                        // The whole storage is filled first and the values are written over it.
                        // The order matters: the gaps between rows keep 0x7F, which is looked for
                        // after an in-place run, and filling later would wipe out the operands.
                        fill_base(a, 0x7F);
                        fill_base(b, 0x7F);
                        fill_operand(a, rng);
                        fill_operand(b, rng);
                        std::vector<float> want;
                        // The expected values are computed before any run, because an in-place run
                        // overwrites a. They are pushed in index order, the order in which
                        // same_floats reads the result.
                        for_each_index(a, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                            const double x = get_value(a, i0, i1, i2, i3);
                            // Each index wraps at b's size. With a = {12, 6, 4, 2} and b = {3, 2,
                            // 1, 2}, element (7, 3, 2, 1) of a meets element (1, 1, 0, 1) of b.
                            const double y = get_value(b, i0 % bc.b[0], i1 % bc.b[1], i2 % bc.b[2], i3 % bc.b[3]);
                            want.push_back((float) ref_op(op, x, y));
                        });
                        // This copy has two uses: it restores a between in-place runs, and it
                        // proves that the other runs left a alone.
                        const std::vector<uint8_t> a_bytes = bytes_of(a);

                        for (int n : thread_counts()) {
                            SCOPED_TRACE("threads " + std::to_string(n));
                            if (inplace) {
                                // restore the operand the previous run overwrote
                                for_each_block(a, [&, k = size_t(0)](uint8_t * p) mutable {
                                    // Each block is one f32 of 4 bytes, taken in the order in
                                    // which bytes_of stored them, with k counting up inside the
                                    // lambda. The gaps are not restored, so a stray write of an
                                    // earlier run stays visible.
                                    memcpy(p, &a_bytes[k], 4);
                                    k += 4;
                                });
                            } else {
                                // Without this reset, a run that wrote nothing would pass on the
                                // results left by the previous thread count.
                                fill_base(d, 0xA5);
                            }
                            // SUB runs on one task when alone: force every worker in
                            ASSERT_EQ(runner.compute(graph, n, true), VEXO_STATUS_SUCCESS);
                            EXPECT_TRUE(same_floats(d, want));
                            // In place, the destination lies in a's storage and its gaps hold a's
                            // fill byte; otherwise they hold the byte written to d just before the
                            // run.
                            EXPECT_TRUE(untouched_outside(d, inplace ? 0x7F : 0xA5));
                            if (!inplace) {
                                EXPECT_TRUE(same_bytes(bytes_of(a), a_bytes));
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(BinaryF32, SubtractionSharesWorkersWithAManyTaskNode) {
    // planned on its own, SUB is one task; in a graph with an ADD every worker
    // enters it and each must take only its own rows
    graph_runner runner;
    std::mt19937 rng(9);
    vexo_context_ptr ctx = new_data_context();
    vexo_tensor * a = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, 9, 7, 3);
    vexo_tensor * b = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, 9, 1, 3);
    fill_operand(a, rng);
    fill_operand(b, rng);
    // The difference feeds the sum, so s has to be complete before any worker reads it for t. A
    // row of s that was skipped or handled by the wrong worker shows up in t, the only tensor
    // checked.
    vexo_tensor * s = binary_node(ctx.get(), VEXO_OP_SUB, VEXO_TYPE_F32, a, b, false);
    vexo_tensor * t = binary_node(ctx.get(), VEXO_OP_ADD, VEXO_TYPE_F32, s, b, false);
    vexo_cgraph * graph = graph_of(ctx.get(), t);
    std::vector<float> want;
    for_each_index(a, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        // The difference is rounded to float here because s stores it as f32; the second operation
        // then rounds again. Index 0 in the second dimension reflects b's single row, which serves
        // all seven rows of a.
        const float diff = (float) (get_value(a, i0, i1, i2, i3) - get_value(b, i0, 0, i2, i3));
        want.push_back((float) ((double) diff + get_value(b, i0, 0, i2, i3)));
    });
    for (int n : thread_counts()) {
        ASSERT_EQ(runner.compute(graph, n), VEXO_STATUS_SUCCESS);
        // The plan must really use the requested workers, up to the runner's limit. If it fell
        // back to one, the sharing of SUB's rows would not be exercised and the test would pass
        // for nothing.
        EXPECT_EQ(runner.plan().n_threads, std::min(n, runner.max_threads()));
        EXPECT_TRUE(same_floats(t, want));
    }
}

// ---- 16-bit floats ----------------------------------------------------------------

struct add16_case {
    // Types of src0, src1 and the destination. ADD1 uses the same struct, with b as the type of
    // the scalar.
    vexo_type a;
    vexo_type b;
    vexo_type d;
};

// the f32 bits of an element
float element_float(const vexo_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    // A 16-bit element fills only two of the four bytes, so the rest must be zero beforehand; on a
    // little-endian machine the two bytes are the low half. The element type must not be larger
    // than 4 bytes, or the copy would run past raw.
    uint32_t raw = 0;
    memcpy(&raw, element_ptr(t, i0, i1, i2, i3), vexo_type_size(t->type));
    return float_of(ref_widen(t->type, raw));
}

// All three tensors have the same shape here, since this test varies types and layouts and not
// broadcasting. Six type triples times eight layout combinations give 48 graphs.
TEST(BinaryAdd16, WidenedSumRoundedOnceIntoTheDestination) {
    // the sum of the widened operands in single precision, then nearest-even
    // into the destination's type
    graph_runner runner;
    std::mt19937 rng(4);
    const add16_case cases[] = {
        { VEXO_TYPE_F16, VEXO_TYPE_F16, VEXO_TYPE_F16 },   { VEXO_TYPE_F16, VEXO_TYPE_F32, VEXO_TYPE_F32 },
        { VEXO_TYPE_F16, VEXO_TYPE_F32, VEXO_TYPE_F16 },   { VEXO_TYPE_BF16, VEXO_TYPE_BF16, VEXO_TYPE_BF16 },
        { VEXO_TYPE_BF16, VEXO_TYPE_F32, VEXO_TYPE_F32 },  { VEXO_TYPE_BF16, VEXO_TYPE_F32, VEXO_TYPE_BF16 },
    };
    const shape ne = { 19, 5, 3, 2 };
    for (const add16_case & c : cases) {
        for (layout la : { layout::packed, layout::padded }) {
            for (layout lb : { layout::packed, layout::padded }) {
                for (layout ld : { layout::packed, layout::padded }) {
                    SCOPED_TRACE(std::string(vexo_type_name(c.a)) + " " + layout_name(la) + " + " +
                                 vexo_type_name(c.b) + " " + layout_name(lb) + " -> " + vexo_type_name(c.d) + " " +
                                 layout_name(ld));
                    vexo_context_ptr ctx = new_data_context();
                    vexo_tensor * a = make_tensor(ctx.get(), c.a, la, ne);
                    vexo_tensor * b = make_tensor(ctx.get(), c.b, lb, ne);
                    // The destination is built directly and not through binary_node, as its type
                    // and its padding vary independently of src0.
                    vexo_tensor * d = make_tensor(ctx.get(), c.d, ld, ne);
                    d->op     = VEXO_OP_ADD;
                    d->src[0] = a;
                    d->src[1] = b;
                    vexo_cgraph * graph = graph_of(ctx.get(), d);
                    fill_operand(a, rng);
                    fill_operand(b, rng);

                    std::vector<float> want;
                    for_each_index(a, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                        const float sum = (float) ((double) element_float(a, i0, i1, i2, i3) +
                                                   (double) element_float(b, i0, i1, i2, i3));
                        // Narrowing and widening again gives the float that the destination can
                        // actually hold. For f16, where values just above 1 are about 0.00098
                        // apart, a sum of 1.0003 is stored as 1.0, and 1.0 is what must be
                        // expected.
                        want.push_back(float_of(ref_widen(c.d, ref_narrow(c.d, bits_of(sum)))));
                    });
                    for (int n : thread_counts()) {
                        fill_base(d, 0xA5);
                        ASSERT_EQ(runner.compute(graph, n), VEXO_STATUS_SUCCESS);
                        EXPECT_TRUE(same_floats(d, want));
                        EXPECT_TRUE(untouched_outside(d, 0xA5));
                    }
                }
            }
        }
    }
}

// ---- ADD1 ---------------------------------------------------------------------------

TEST(BinaryAdd1, ScalarAddedToEveryElement) {
    graph_runner runner;
    std::mt19937 rng(6);
    const add16_case cases[] = {
        { VEXO_TYPE_F32, VEXO_TYPE_F32, VEXO_TYPE_F32 },   { VEXO_TYPE_F16, VEXO_TYPE_F16, VEXO_TYPE_F16 },
        { VEXO_TYPE_F16, VEXO_TYPE_F32, VEXO_TYPE_F16 },   { VEXO_TYPE_BF16, VEXO_TYPE_BF16, VEXO_TYPE_BF16 },
        { VEXO_TYPE_BF16, VEXO_TYPE_F32, VEXO_TYPE_BF16 },
    };
    const shape ne = { 23, 4, 3, 2 };
    for (const add16_case & c : cases) {
        for (layout l : { layout::packed, layout::padded }) {
            SCOPED_TRACE(std::string(vexo_type_name(c.a)) + " " + layout_name(l) + " + " + vexo_type_name(c.b));
            vexo_context_ptr ctx = new_data_context();
            vexo_tensor * a = make_tensor(ctx.get(), c.a, l, ne);
            // The scalar is an ordinary tensor of one element, so it has a type of its own that
            // may differ from that of a.
            vexo_tensor * v = vexo_new_tensor_1d(ctx.get(), c.b, 1);
            vexo_tensor * d = make_tensor(ctx.get(), c.d, l, ne);
            d->op     = VEXO_OP_ADD1;
            d->src[0] = a;
            d->src[1] = v;
            vexo_cgraph * graph = graph_of(ctx.get(), d);
            fill_operand(a, rng);
            set_value(v, 0.3713, 0);

            // The scalar is read back after it was stored. 0.3713 is not exact in any of these
            // types, so using the literal would give sums that differ from the operator's.
            const double vv = element_float(v, 0, 0, 0, 0);
            std::vector<float> want;
            for_each_index(a, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                const float sum = (float) ((double) element_float(a, i0, i1, i2, i3) + vv);
                want.push_back(float_of(ref_widen(c.d, ref_narrow(c.d, bits_of(sum)))));
            });
            for (int n : thread_counts()) {
                fill_base(d, 0xA5);
                ASSERT_EQ(runner.compute(graph, n), VEXO_STATUS_SUCCESS);
                EXPECT_TRUE(same_floats(d, want));
                EXPECT_TRUE(untouched_outside(d, 0xA5));
            }
        }
    }
}

// ---- ACC ----------------------------------------------------------------------------

struct acc_case {
    shape   a;      // src0 and dst
    shape   b;      // the window's sizes (src1)
    // The strides describe how the window steps through the destination, not how src1 lies in
    // memory; src1 keeps its own strides. The values are int32 because they travel as integer op
    // parameters.
    int32_t nb1;    // window strides and offset, in bytes
    int32_t nb2;
    int32_t nb3;
    // Where the window's first element lies. In the first case 4 * 23 = 92 bytes into a matrix 10
    // wide is row 2, column 3, so the 4 by 3 window covers columns 3 to 6 of rows 2 to 4.
    int32_t offset;
};

TEST(BinaryAcc, WindowAddedOthersCopied) {
    // with inplace 0 worker 0 copies src0 first and every worker waits for
    // it; with inplace 1 the node is a view of src0 and only the window moves
    graph_runner runner;
    std::mt19937 rng(12);
    const acc_case cases[] = {
        { { 10, 6, 1, 1 }, { 4, 3, 1, 1 }, 40, 0, 0, 4 * (2 * 10 + 3) },          // a 4x3 block inside a matrix
        { { 10, 6, 1, 1 }, { 10, 6, 1, 1 }, 40, 240, 240, 0 },                    // all of it
        { { 8, 5, 4, 1 }, { 3, 2, 2, 1 }, 32, 160, 640, 4 * (1 * 40 + 2 * 8 + 5) }, // planes
        { { 16, 4, 1, 1 }, { 5, 4, 1, 1 }, 24, 0, 0, 0 },                        // rows of another stride
        { { 9, 6, 5, 3 }, { 4, 2, 3, 2 }, 36, 216, 1080, 4 * (270 + 54 + 2 * 9 + 3) }, // every dimension
    };
    for (const acc_case & c : cases) {
        for (bool inplace : { false, true }) {
            SCOPED_TRACE("window at " + std::to_string(c.offset) + (inplace ? " in place" : ""));
            vexo_context_ptr ctx = new_data_context();
            vexo_tensor * a = vexo_new_tensor(ctx.get(), VEXO_TYPE_F32, 4, c.a.data());
            // src1 gets gaps after its rows, so its own row stride differs from the packed one and
            // reading it as a dense block would give wrong sums.
            vexo_tensor * b = padded_rows(ctx.get(), VEXO_TYPE_F32, c.b, 2);
            vexo_tensor * d = inplace ? strided_view(ctx.get(), a, VEXO_TYPE_F32, c.a, { a->nb[0], a->nb[1], a->nb[2], a->nb[3] })
                                      : vexo_new_tensor(ctx.get(), VEXO_TYPE_F32, 4, c.a.data());
            d->op     = VEXO_OP_ACC;
            d->src[0] = a;
            d->src[1] = b;
            // The order of the slots is fixed: the three strides, the offset, then the in-place
            // flag. The flag has to agree with how d was built above: with 0 a new d must first
            // receive src0, with 1 it already shares the data.
            const int32_t params[5] = { c.nb1, c.nb2, c.nb3, c.offset, inplace ? 1 : 0 };
            for (int i = 0; i < 5; ++i) {
                vexo_set_op_params_i32(d, i, params[i]);
            }
            vexo_cgraph * graph = graph_of(ctx.get(), d);
            fill_operand(a, rng);
            fill_operand(b, rng);
            // A plain copy of the bytes is enough because a is packed. It is taken after the fill
            // and before the first run, and serves as the base of every expected value.
            const std::vector<float> a0 = [&] {
                std::vector<float> v((size_t) vexo_nelements(a));
                memcpy(v.data(), a->data, v.size() * sizeof(float));
                return v;
            }();
            std::vector<float> want = a0;
            for_each_index(b, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                // The byte position is divided by 4 to index the packed floats. In the first case
                // element (1, 2) of the window gives (92 + 4 + 80) / 4 = 44, which is row 4,
                // column 4 of the matrix.
                const size_t at = (c.offset + i0 * 4 + i1 * c.nb1 + i2 * c.nb2 + i3 * c.nb3) / 4;
                // Starting from a0 takes for granted that no two window elements land on the same
                // place. The case with a stride of 24 bytes keeps to this: it steps six floats for
                // rows of five.
                want[at] = (float) ((double) a0[at] + get_value(b, i0, i1, i2, i3));
            });
            for (int n : thread_counts()) {
                SCOPED_TRACE("threads " + std::to_string(n));
                // In place, the previous run has already added the window to a. Without restoring
                // it, the second thread count would add src1 twice.
                memcpy(a->data, a0.data(), a0.size() * sizeof(float));
                if (!inplace) {
                    fill_base(d, 0xA5);
                }
                ASSERT_EQ(runner.compute(graph, n), VEXO_STATUS_SUCCESS);
                EXPECT_TRUE(same_floats(d, want));
                if (!inplace) {
                    EXPECT_EQ(0, memcmp(a->data, a0.data(), a0.size() * sizeof(float))) << "src0 changed";
                }
            }
        }
    }
}

// ---- quantized first operands ------------------------------------------------------

TEST(BinaryQuantized, ConverterBackedRowsMatchTheConverters) {
    // ADD and ADD1 re-encode each row of a block type from its widened sum, for
    // every block type with converters both ways (all but the lattice types)
    auto has_converters = [](vexo_type t) {
        // The two directions live in different tables: decoding in the general type traits,
        // encoding in the CPU ones. A type needs both, as this test calls both pointers directly.
        return vexo_get_type_traits(t)->to_float != nullptr && vexo_get_type_traits_cpu(t)->from_float != nullptr;
    };
    std::vector<vexo_type> types;
    for (int i = 0; i < VEXO_TYPE_COUNT; ++i) {
        const vexo_type t = (vexo_type) i;
        // Enum values with a size of zero are dropped first, so the loop can run over the whole
        // range of numbers.
        if (vexo_type_size(t) != 0 && vexo_is_quantized(t) && has_converters(t)) {
            types.push_back(t);
        }
    }
    // The list is found at run time, so a type that lost a converter would simply vanish from the
    // test. The fixed count turns that into a failure; adding a type with both converters means
    // changing it.
    EXPECT_EQ(types.size(), 14u) << "q4_0 to q8_0, q2_K to q6_K, tq1_0, tq2_0, iq4_nl and iq4_xs";
    graph_runner runner;
    std::mt19937 rng(30);
    for (vexo_type t : types) {
        if (!has_converters(t)) {
            continue;
        }
        const vexo_to_float_t   to_float   = vexo_get_type_traits(t)->to_float;
        const vexo_from_float_t from_float = vexo_get_type_traits_cpu(t)->from_float;
        SCOPED_TRACE(vexo_type_name(t));
        const int64_t blck = vexo_blck_size(t);
        vexo_context_ptr ctx = new_data_context();
        // One block is the shortest row the type allows. The 2 * 3 * 2 rows above it give the
        // three workers something to share out.
        vexo_tensor * a = vexo_new_tensor_4d(ctx.get(), t, blck, 2, 3, 2);
        vexo_tensor * b = vexo_new_tensor_4d(ctx.get(), VEXO_TYPE_F32, blck, 2, 3, 2);
        vexo_tensor * v = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 1);
        // The two nodes check different halves: ADD writes plain floats, which shows the decoding
        // and the sum, while ADD1 writes the operand's own type and so also goes through the
        // encoder.
        vexo_tensor * sum = vexo_new_tensor(ctx.get(), VEXO_TYPE_F32, 4, a->ne);
        vexo_tensor * sum1 = vexo_new_tensor(ctx.get(), t, 4, a->ne);
        sum->op = VEXO_OP_ADD;
        sum->src[0] = a;
        sum->src[1] = b;
        sum1->op = VEXO_OP_ADD1;
        sum1->src[0] = a;
        sum1->src[1] = v;
        vexo_cgraph * graph = vexo_new_graph(ctx.get());
        vexo_build_forward_expand(graph, sum);
        vexo_build_forward_expand(graph, sum1);

        std::vector<float> row(blck);
        const int64_t nrows = vexo_nrows(a);
        for (int64_t r = 0; r < nrows; ++r) {
            for (float & x : row) {
                x = std::uniform_real_distribution<float>(-1, 1)(rng);
            }
            // The operand is made by encoding random floats, so its blocks are valid for the type.
            // Row r starts at r * nb[1] across all higher dimensions because a is packed.
            from_float(row.data(), (char *) a->data + r * a->nb[1], blck);
        }
        fill_operand(b, rng);
        set_value(v, 0.25, 0);
        ASSERT_EQ(runner.compute(graph, 3), VEXO_STATUS_SUCCESS);

        std::vector<uint8_t> block(vexo_row_size(t, blck));
        for (int64_t r = 0; r < nrows; ++r) {
            // The expected sums start from the decoded row and not from the random floats it was
            // made from, because encoding loses precision.
            to_float((char *) a->data + r * a->nb[1], row.data(), blck);
            std::vector<float> plus1 = row;
            for (int64_t k = 0; k < blck; ++k) {
                EXPECT_EQ(bits_of(((float *) sum->data)[r * blck + k]), bits_of(row[k] + ((float *) b->data)[r * blck + k]));
                // 0.25 is exact in binary, so the literal equals the stored scalar; another value
                // might need to be read back first.
                plus1[k] = row[k] + 0.25f;
            }
            // The expected sums are encoded with the same converter and compared byte by byte, so
            // equal values packed differently would also count as a failure.
            from_float(plus1.data(), block.data(), blck);
            EXPECT_EQ(0, memcmp(block.data(), (char *) sum1->data + r * sum1->nb[1], block.size()));
        }
    }
}

// ---- refusals -----------------------------------------------------------------------

// op over zero-filled operands of the given types and shapes into dst_type.
vexo_tensor * op_of(vexo_context * ctx, vexo_op op, vexo_type ta, vexo_type tb, vexo_type td, shape na = { 32, 2, 1, 1 },
                    shape nbs = { 32, 2, 1, 1 }, layout lb = layout::packed) {
    // The destination always gets src0's shape, and the layout applies to src1 alone. The operands
    // are zeroed so that a body which wrongly accepts them reads defined data.
    vexo_tensor * a = vexo_new_tensor(ctx, ta, 4, na.data());
    vexo_tensor * b = make_tensor(ctx, tb, lb, nbs);
    fill_base(a, 0);
    fill_base(b, 0);
    vexo_tensor * d = vexo_new_tensor(ctx, td, 4, na.data());
    d->op     = op;
    d->src[0] = a;
    d->src[1] = b;
    return d;
}

TEST(BinaryRefused, TypePairsWithoutABody) {
    const shape one = { 1, 1, 1, 1 };
    // Rows of 256 are for the block types, whose rows are made of whole blocks; the default of 32
    // serves most of the plain ones.
    const shape blk = { 256, 2, 1, 1 };
    std::vector<fatal_case> cases = {
        { "SUB with an f16 src1 is not misread as floats",
          [](vexo_context * ctx) { return op_of(ctx, VEXO_OP_SUB, VEXO_TYPE_F32, VEXO_TYPE_F16, VEXO_TYPE_F32); } },
        { "DIV with a bf16 src1 is not misread as floats",
          [](vexo_context * ctx) { return op_of(ctx, VEXO_OP_DIV, VEXO_TYPE_F32, VEXO_TYPE_BF16, VEXO_TYPE_F32); } },
        { "SUB of f16",
          [](vexo_context * ctx) { return op_of(ctx, VEXO_OP_SUB, VEXO_TYPE_F16, VEXO_TYPE_F32, VEXO_TYPE_F16); } },
        { "DIV of f16",
          [](vexo_context * ctx) { return op_of(ctx, VEXO_OP_DIV, VEXO_TYPE_F16, VEXO_TYPE_F32, VEXO_TYPE_F16); } },
        { "MUL of bf16",
          [](vexo_context * ctx) { return op_of(ctx, VEXO_OP_MUL, VEXO_TYPE_BF16, VEXO_TYPE_F32, VEXO_TYPE_BF16); } },
        { "ADD f32 + f16",
          [](vexo_context * ctx) { return op_of(ctx, VEXO_OP_ADD, VEXO_TYPE_F32, VEXO_TYPE_F16, VEXO_TYPE_F32); } },
        { "ADD f16 + bf16",
          [](vexo_context * ctx) { return op_of(ctx, VEXO_OP_ADD, VEXO_TYPE_F16, VEXO_TYPE_BF16, VEXO_TYPE_F16); } },
        { "ADD of i32",
          [](vexo_context * ctx) { return op_of(ctx, VEXO_OP_ADD, VEXO_TYPE_I32, VEXO_TYPE_F32, VEXO_TYPE_I32); } },
        { "ADD of q8_1",
          [blk](vexo_context * ctx) { return op_of(ctx, VEXO_OP_ADD, VEXO_TYPE_Q8_1, VEXO_TYPE_F32, VEXO_TYPE_Q8_1, blk, blk); } },
        { "ADD of q8_K",
          [blk](vexo_context * ctx) { return op_of(ctx, VEXO_OP_ADD, VEXO_TYPE_Q8_K, VEXO_TYPE_F32, VEXO_TYPE_Q8_K, blk, blk); } },
        { "ADD f16 + f16 with a transposed src1",
          [](vexo_context * ctx) {
              // Types and shapes are those of a supported sum, and only the spacing of src1's
              // elements differs, so the refusal can come from nothing but the layout.
              return op_of(ctx, VEXO_OP_ADD, VEXO_TYPE_F16, VEXO_TYPE_F16, VEXO_TYPE_F16, { 4, 4, 1, 1 }, { 4, 4, 1, 1 },
                           layout::transposed);
          } },
        { "ADD1 f16 + a bf16 scalar",
          [one](vexo_context * ctx) {
              return op_of(ctx, VEXO_OP_ADD1, VEXO_TYPE_F16, VEXO_TYPE_BF16, VEXO_TYPE_F16, { 32, 2, 1, 1 }, one);
          } },
        { "ADD1 of q8_1: no converter to floats",
          [blk, one](vexo_context * ctx) { return op_of(ctx, VEXO_OP_ADD1, VEXO_TYPE_Q8_1, VEXO_TYPE_F32, VEXO_TYPE_Q8_1, blk, one); } },
        { "ADD1 of iq2_xxs: no converter from floats",
          [blk, one](vexo_context * ctx) {
              return op_of(ctx, VEXO_OP_ADD1, VEXO_TYPE_IQ2_XXS, VEXO_TYPE_F32, VEXO_TYPE_IQ2_XXS, blk, one);
          } },
        { "ADD1 of i32",
          [one](vexo_context * ctx) { return op_of(ctx, VEXO_OP_ADD1, VEXO_TYPE_I32, VEXO_TYPE_F32, VEXO_TYPE_I32, { 4, 1, 1, 1 }, one); } },
        { "ACC of f16",
          [](vexo_context * ctx) { return op_of(ctx, VEXO_OP_ACC, VEXO_TYPE_F16, VEXO_TYPE_F16, VEXO_TYPE_F16); } },
    };
    // quantized first operands whose converter slots are empty, into their own
    // type and into a type without a quantizer: refused, never a NULL call
    for (vexo_type q : { VEXO_TYPE_Q4_0, VEXO_TYPE_Q8_0, VEXO_TYPE_Q4_K, VEXO_TYPE_IQ4_NL }) {
        const std::string name = vexo_type_name(q);
        // With both converters present these operations are valid and are checked in the quantized
        // test above, so they count as refusals only when a converter is missing.
        if (!vexo_get_type_traits(q)->to_float || !vexo_get_type_traits_cpu(q)->from_float) {
            // The type and the shapes are captured by value: the lambda runs only when the cases
            // are executed, after the loop variable is gone.
            cases.push_back({ "ADD of " + name, [q, blk](vexo_context * ctx) {
                                 return op_of(ctx, VEXO_OP_ADD, q, VEXO_TYPE_F32, q, blk, blk);
                             } });
            cases.push_back({ "ADD1 of " + name, [q, blk, one](vexo_context * ctx) {
                                 return op_of(ctx, VEXO_OP_ADD1, q, VEXO_TYPE_F32, q, blk, one);
                             } });
        }
        // This case is added whether or not the converters exist, since i32 is no valid
        // destination for the sum in either situation.
        cases.push_back({ "ADD of " + name + " into i32", [q, blk](vexo_context * ctx) {
                             return op_of(ctx, VEXO_OP_ADD, q, VEXO_TYPE_F32, VEXO_TYPE_I32, blk, blk);
                         } });
    }
    expect_fatal_cases(cases, fatal_error_in("ops-binary.cpp"));
}

TEST(BinaryRefused, ShapesThatDoNotTile) {
    struct assert_case {
        fatal_case  c;
        // Text of the failed condition. It has to follow the wording of the assertion in the
        // operator, including any message joined to it, so rewording an assertion there means
        // changing it here too.
        std::string condition;
    };
    const std::vector<assert_case> cases = {
        { { "MUL with an f16 src1",
            [](vexo_context * ctx) { return op_of(ctx, VEXO_OP_MUL, VEXO_TYPE_F32, VEXO_TYPE_F16, VEXO_TYPE_F32); } },
          "dst->src[1]->type == VEXO_TYPE_F32 && \"only f32 src1 supported for now\"" },
        { { "ADD with an empty src1",
            [](vexo_context * ctx) {
                // The zero sits in the first dimension here and in the second in the DIV case
                // below, so an empty row and a missing row are both covered.
                return op_of(ctx, VEXO_OP_ADD, VEXO_TYPE_F32, VEXO_TYPE_F32, VEXO_TYPE_F32, { 4, 2, 1, 1 }, { 0, 1, 1, 1 });
            } },
          "!vexo_is_empty(src1)" },
        { { "DIV with an empty src1",
            [](vexo_context * ctx) {
                return op_of(ctx, VEXO_OP_DIV, VEXO_TYPE_F32, VEXO_TYPE_F32, VEXO_TYPE_F32, { 4, 2, 1, 1 }, { 4, 0, 1, 1 });
            } },
          "!vexo_is_empty(src1)" },
        { { "ADD with a src1 row that does not divide the row",
            [](vexo_context * ctx) {
                // 8 is not a multiple of 3: two copies of src1 would cover six elements and leave
                // two over.
                return op_of(ctx, VEXO_OP_ADD, VEXO_TYPE_F32, VEXO_TYPE_F32, VEXO_TYPE_F32, { 8, 4, 1, 1 }, { 3, 1, 1, 1 });
            } },
          "vexo_can_repeat(src1, src0) && vexo_are_same_shape(src0, dst)" },
        { { "SUB with a src1 larger than src0",
            [](vexo_context * ctx) {
                return op_of(ctx, VEXO_OP_SUB, VEXO_TYPE_F32, VEXO_TYPE_F32, VEXO_TYPE_F32, { 4, 2, 1, 1 }, { 8, 2, 1, 1 });
            } },
          "vexo_can_repeat(src1, src0) && vexo_are_same_shape(src0, dst)" },
        { { "ADD f16 + f16 of other shapes",
            [](vexo_context * ctx) {
                // The same pair of shapes is a legal broadcast for f32, but the 16-bit bodies take
                // operands of equal shape only.
                return op_of(ctx, VEXO_OP_ADD, VEXO_TYPE_F16, VEXO_TYPE_F16, VEXO_TYPE_F16, { 4, 2, 1, 1 }, { 4, 1, 1, 1 });
            } },
          "vexo_are_same_shape(src0, src1) && vexo_are_same_shape(src0, dst)" },
        { { "ADD1 with a src1 that is no scalar",
            [](vexo_context * ctx) {
                // Two elements would tile a row of four, so the general broadcasting rule would
                // allow this shape; ADD1 demands a single element.
                return op_of(ctx, VEXO_OP_ADD1, VEXO_TYPE_F32, VEXO_TYPE_F32, VEXO_TYPE_F32, { 4, 2, 1, 1 }, { 2, 1, 1, 1 });
            } },
          "vexo_is_scalar(src1)" },
        { { "ACC with a window past the end",
            [](vexo_context * ctx) {
                vexo_tensor * d = op_of(ctx, VEXO_OP_ACC, VEXO_TYPE_F32, VEXO_TYPE_F32, VEXO_TYPE_F32, { 8, 4, 1, 1 },
                                        { 4, 2, 1, 1 });
                // The destination has 8 * 4 * 4 = 128 bytes. The offset of 104 is row 3, column 2,
                // so the window's first row still fits, but its second row ends with the element
                // at 104 + 32 + 12 = 148.
                const int32_t params[5] = { 32, 0, 0, 4 * (3 * 8 + 2), 0 };
                for (int i = 0; i < 5; ++i) {
                    vexo_set_op_params_i32(d, i, params[i]);
                }
                return d;
            } },
          "last < vexo_nbytes(dst)" },
    };
    for (const assert_case & a : cases) {
        // The cases run one at a time, because each has its own expected condition, unlike the
        // type pairs above, which share one message pattern.
        expect_fatal_cases({ a.c }, assert_regex(a.condition));
    }
}

} // namespace
