// Operator constructors: the records they leave (operation, type, sizes,
// strides, name, sources, parameter words, views) and their fatal checks,
// including which check fires first when several fail.
#include "test-core.h"

#include <array>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

using namespace vexo_test;
using test_support::expect_failed_asserts;

namespace {

using sizes   = std::array<int64_t, VEXO_MAX_DIMS>;
using strides = std::array<size_t, VEXO_MAX_DIMS>;
using words   = std::array<int32_t, VEXO_MAX_OP_PARAMS / sizeof(int32_t)>;
using sources = std::array<const vexo_tensor *, VEXO_MAX_SRC>;

// Returning the sizes as one array lets a single EXPECT_EQ compare the four dimensions together
// and print both sides when they differ.
sizes ne_of(const vexo_tensor * t) {
    return { t->ne[0], t->ne[1], t->ne[2], t->ne[3] };
}

// Strides are in bytes, as is the offset of a view. A packed [4, 3] F32 tensor gives { 4, 16, 48,
// 48 }.
strides nb_of(const vexo_tensor * t) {
    return { t->nb[0], t->nb[1], t->nb[2], t->nb[3] };
}

// Copies the whole parameter area, not just the words an operator is expected to set. Comparing
// the result with words{ 4 } therefore also requires that the words after the first are zero.
words words_of(const vexo_tensor * t) {
    words w;
    memcpy(w.data(), t->op_params, sizeof(w));
    return w;
}

// Reads every source slot, so a comparison with srcs() fails on an unexpected extra source as well
// as on a missing or misplaced one.
sources srcs_of(const vexo_tensor * t) {
    sources s;
    for (int i = 0; i < VEXO_MAX_SRC; ++i) {
        s[i] = t->src[i];
    }
    return s;
}

// The listed operands in slots 0, 1, ...; every other slot empty.
sources srcs(std::initializer_list<const vexo_tensor *> list) {
    // The braces set the slots to null before the operands are filled in. Without them the unused
    // slots would hold indeterminate pointers and the comparison with srcs_of() would be
    // meaningless.
    sources s{};
    size_t i = 0;
    for (const vexo_tensor * t : list) {
        // There is no bound check here, so a list may hold at most VEXO_MAX_SRC operands.
        s[i++] = t;
    }
    return s;
}

// Gives the bit pattern of a float, because float parameters are stored in the same int32 words as
// integers. Comparisons are thus bit-exact: 0.0f equals the word 0, while -0.0f would not.
int32_t fbits(float f) {
    int32_t w;
    memcpy(&w, &f, sizeof(w));
    return w;
}

// Strides of a packed tensor, worked out by hand (rows of whole blocks).
strides packed(vexo_type type, sizes ne) {
    // For F32 and { 4, 3, 1, 1 } this gives 4, then 4*4 = 16, 16*3 = 48 and 48*1 = 48. The last
    // size, ne[3], does not enter into any stride.
    strides nb;
    nb[0] = vexo_type_size(type);
    // ne[0] must be a multiple of the block size, since the division drops a remainder. A Q8_0 row
    // of 64 values is two blocks of 34 bytes, so nb[1] is 68.
    nb[1] = nb[0] * (size_t) (ne[0] / vexo_blck_size(type));
    nb[2] = nb[1] * (size_t) ne[1];
    nb[3] = nb[2] * (size_t) ne[2];
    return nb;
}

// Fixture with a context of its own for each test, since the test framework builds a new fixture
// object per test. The context is sized for 512 tensor headers; a test that builds many tensors in
// a loop has to stay within that, counting the results and the views as well as the operands.
class Ops : public testing::Test {
protected:
    // metadata only: nothing here reads or writes data
    context_ptr ctx = new_context(512 * vexo_tensor_overhead(), true);

    // The number of dimensions is the length of the list, so { 4, 3 } makes a 2-d tensor whose
    // remaining sizes read back as 1. Without a name the tensor keeps the empty one, which matters
    // to tests that check how a result's name is built from its operand's.
    vexo_tensor * t(vexo_type type, std::initializer_list<int64_t> ne, const char * name = nullptr) {
        std::vector<int64_t> v(ne);
        vexo_tensor * r = vexo_new_tensor(ctx.get(), type, (int) v.size(), v.data());
        if (name != nullptr) {
            vexo_set_name(r, name);
        }
        return r;
    }

    vexo_tensor * f32(std::initializer_list<int64_t> ne, const char * name = nullptr) {
        return t(VEXO_TYPE_F32, ne, name);
    }

    vexo_tensor * i32(std::initializer_list<int64_t> ne) { return t(VEXO_TYPE_I32, ne); }

    // A [ne0, ne1] F32 tensor whose dimensions 0 and 1 are swapped in memory.
    vexo_tensor * transposed(int64_t ne0, int64_t ne1) {
        // The base tensor has the sizes in reverse order so that the transposed view ends up as
        // [ne0, ne1]. transposed(4, 3) starts from [3, 4] with strides { 4, 12, 48, 48 } and
        // yields [4, 3] with { 12, 4, 48, 48 }. The tests use it as the standard operand whose
        // rows are not packed.
        return vexo_transpose(ctx.get(), f32({ ne1, ne0 }));
    }
};

// A fresh packed result: not a view, packed strides, no name.
void expect_new(const vexo_tensor * r, vexo_type type, sizes ne) {
    // These checks are independent of the operand, so a caller that expects a type or shape taken
    // from an operand has to spell it out in the arguments.
    EXPECT_EQ(r->type, type);
    EXPECT_EQ(ne_of(r), ne);
    // The expected strides come from packed() above and not from the library, so an error in the
    // library's own stride computation cannot hide itself here.
    EXPECT_EQ(nb_of(r), packed(type, ne));
    EXPECT_EQ(r->view_src, nullptr);
    // An operand's name must not leak into a fresh result. Callers that pass a named operand, such
    // as "a" or "kq", make this check count.
    EXPECT_STREQ(r->name, "");
}

// A result viewing a: a's type, sizes and strides over a's data.
void expect_view_of(const vexo_tensor * r, const vexo_tensor * a) {
    // Compares with the operand itself and not with a packed layout, so a strided operand would
    // have to yield an equally strided view.
    EXPECT_EQ(r->type, a->type);
    EXPECT_EQ(ne_of(r), ne_of(a));
    EXPECT_EQ(nb_of(r), nb_of(a));
    // view_src names the root tensor that owns the data. When a is itself a view, the result must
    // point past it to a's own root, so that chains of views do not build up.
    EXPECT_EQ(r->view_src, a->view_src != nullptr ? a->view_src : a);
    EXPECT_EQ(r->data, a->data);
    // The suffix is appended to whatever name a has: "x" gives "x (view)", and an unnamed operand
    // gives " (view)" with its leading space.
    EXPECT_EQ(std::string(r->name), std::string(a->name) + " (view)");
}

} // namespace

// ---- element-wise operations of two operands ----

TEST_F(Ops, BinaryOperationsRecordTheirOperands) {
    using binary = vexo_tensor * (*)(vexo_context *, vexo_tensor *, vexo_tensor *);
    using binary_impl = vexo_tensor * (*)(vexo_context *, vexo_tensor *, vexo_tensor *, bool);
    // Pairs the public constructor with the _impl function that takes an extra in-place flag, so
    // both entry points are held to the same operation number.
    const struct {
        binary      fn;
        binary_impl impl;
        vexo_op     op;
    } cases[] = {
        { vexo_add, vexo_add_impl, VEXO_OP_ADD },
        { vexo_sub, vexo_sub_impl, VEXO_OP_SUB },
        { vexo_mul, vexo_mul_impl, VEXO_OP_MUL },
        { vexo_div, vexo_div_impl, VEXO_OP_DIV },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(vexo_op_name(c.op));
        // a strided operand still gets a packed result
        vexo_tensor * a = transposed(4, 3);
        // One row of 4 values, which broadcasts over the 3 rows of a. The result must take its
        // shape from a, not from b.
        vexo_tensor * b = f32({ 4, 1 });

        vexo_tensor * r = c.fn(ctx.get(), a, b);
        EXPECT_EQ(r->op, c.op);
        expect_new(r, VEXO_TYPE_F32, { 4, 3, 1, 1 });
        EXPECT_EQ(srcs_of(r), srcs({ a, b }));
        EXPECT_EQ(words_of(r), words{});

        vexo_tensor * x = f32({ 4, 3 }, "x");
        // With the flag set, the result is a view of x that still records x as its first source. x
        // has a name so that the view suffix can be checked.
        vexo_tensor * in_place = c.impl(ctx.get(), x, b, true);
        EXPECT_EQ(in_place->op, c.op);
        expect_view_of(in_place, x);
        EXPECT_EQ(srcs_of(in_place), srcs({ x, b }));

        // The same function and operands with the flag cleared must give a separate packed tensor,
        // so the flag alone decides between the two forms.
        expect_new(c.impl(ctx.get(), x, b, false), VEXO_TYPE_F32, { 4, 3, 1, 1 });
    }
}

TEST_F(Ops, SecondOperandMustBroadcastOverTheFirst) {
    // In each accepted pair the sizes of a are whole multiples of those of b, dimension by
    // dimension. For { 4, 3, 2, 6 } and { 4, 1, 2, 3 } the factors are 1, 3, 1 and 2. The second
    // pair shows that b may repeat within a row too, twice over 4 values.
    const struct {
        sizes a, b;
    } accepted[] = {
        { { 4, 3, 1, 1 }, { 4, 1, 1, 1 } },
        { { 4, 3, 1, 1 }, { 2, 3, 1, 1 } },
        { { 4, 3, 1, 1 }, { 1, 1, 1, 1 } },
        { { 4, 3, 2, 6 }, { 4, 1, 2, 3 } },
        { { 4, 3, 1, 1 }, { 4, 3, 1, 1 } },
    };
    for (const auto & c : accepted) {
        vexo_tensor * a = vexo_new_tensor(ctx.get(), VEXO_TYPE_F32, 4, c.a.data());
        vexo_tensor * b = vexo_new_tensor(ctx.get(), VEXO_TYPE_F32, 4, c.b.data());
        EXPECT_EQ(ne_of(vexo_add(ctx.get(), a, b)), c.a);
    }

    // Each entry pairs the text of the condition that must fail with a call that violates it. The
    // text includes the parameter names used by the constructor, so rewording a condition there
    // means rewording it here. In the first entry 4 is not a multiple of 3; in the second the
    // operands are swapped, and 1 is not a multiple of 3.
    expect_failed_asserts({
        { "vexo_can_repeat(b, a)", [&] { vexo_add(ctx.get(), f32({ 4, 3 }), f32({ 3, 3 })); } },
        // the larger operand must come first
        { "vexo_can_repeat(b, a)", [&] { vexo_mul(ctx.get(), f32({ 4, 1 }), f32({ 4, 3 })); } },
    });
}

// ---- single-operand operations ----

TEST_F(Ops, SingleOperandOperations) {
    // The constructors take different scalar arguments, so small lambdas bring them to one
    // signature. An empty params entry means that the parameter words must be zero throughout.
    const struct {
        const char * what;
        std::function<vexo_tensor *(vexo_context *, vexo_tensor *)> make;
        vexo_op op;
        words   params;
        bool    in_place;
    } cases[] = {
        { "sqr", [](vexo_context * c, vexo_tensor * a) { return vexo_sqr(c, a); }, VEXO_OP_SQR, {}, false },
        { "norm", [](vexo_context * c, vexo_tensor * a) { return vexo_norm(c, a, 1e-5f); },
          VEXO_OP_NORM, { fbits(1e-5f) }, false },
        { "rms_norm", [](vexo_context * c, vexo_tensor * a) { return vexo_rms_norm(c, a, 1e-6f); },
          VEXO_OP_RMS_NORM, { fbits(1e-6f) }, false },
        { "scale", [](vexo_context * c, vexo_tensor * a) { return vexo_scale(c, a, 0.125f); },
          VEXO_OP_SCALE, { fbits(0.125f) }, false },
        { "clamp", [](vexo_context * c, vexo_tensor * a) { return vexo_clamp(c, a, -2.0f, 3.5f); },
          VEXO_OP_CLAMP, { fbits(-2.0f), fbits(3.5f) }, true },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        // F16 rather than F32 shows that the result keeps the operand's type. Four different sizes
        // would expose dimensions that were mixed up.
        vexo_tensor * a = t(VEXO_TYPE_F16, { 6, 5, 4, 3 }, "a");
        vexo_tensor * r = c.make(ctx.get(), a);
        EXPECT_EQ(r->op, c.op);
        // clamp is the one case here that returns a view of its operand although its caller passes
        // no in-place flag. A graph that still needs the unclamped values cannot assume that clamp
        // leaves them in a separate tensor.
        if (c.in_place) {
            expect_view_of(r, a);
        } else {
            expect_new(r, VEXO_TYPE_F16, { 6, 5, 4, 3 });
        }
        EXPECT_EQ(words_of(r), c.params);
        EXPECT_EQ(srcs_of(r), srcs({ a }));
    }
}

TEST_F(Ops, SumRowsKeepsOneValuePerRow) {
    // Only dimension 0 collapses to 1: [5, 3, 2, 7] becomes [1, 3, 2, 7]. With 2-byte values the
    // packed strides are { 2, 2, 6, 12 }, so the per-row values lie next to each other.
    vexo_tensor * a = t(VEXO_TYPE_F16, { 5, 3, 2, 7 });
    vexo_tensor * r = vexo_sum_rows(ctx.get(), a);
    EXPECT_EQ(r->op, VEXO_OP_SUM_ROWS);
    expect_new(r, VEXO_TYPE_F16, { 1, 3, 2, 7 });
    EXPECT_EQ(srcs_of(r), srcs({ a }));
    EXPECT_EQ(words_of(r), words{});
}

TEST_F(Ops, ScaleNeedsPackedRowsButAllowsPaddedOnes) {
    // rows padded apart (a row stride beyond the row size) are still accepted
    vexo_tensor * padded_rows = vexo_view_2d(ctx.get(), f32({ 16, 4 }), 10, 4, 64, 0);
    // The view takes 10 of 16 values per row: 40 bytes of data at a stride of 64, leaving a gap of
    // 24 bytes before the next row.
    EXPECT_EQ(vexo_scale(ctx.get(), padded_rows, 2.0f)->op, VEXO_OP_SCALE);

    // The permuted operand still has packed values within its rows, with nb[0] = 4. It is refused
    // because its strides become { 4, 48, 16, 96 }, where the row stride is larger than the plane
    // stride. Packed rows alone are therefore not enough; the higher dimensions must keep their
    // order.
    expect_failed_asserts({
        { "vexo_is_padded_1d(a)", [&] { vexo_scale(ctx.get(), transposed(4, 3), 2.0f); } },
        { "vexo_is_padded_1d(a)",
          [&] { vexo_scale(ctx.get(), vexo_permute(ctx.get(), f32({ 4, 3, 2 }), 0, 2, 1, 3), 2.0f); } },
    });
}

TEST_F(Ops, UnaryFunctionsRecordTheirFunctionNumber) {
    using unary = vexo_tensor * (*)(vexo_context *, vexo_tensor *);
    // the numbers are read back by the kernels and must not move
    const struct {
        // The expected numbers are written as literals on purpose, since using the enum names
        // would let a renumbering pass unnoticed.
        unary   fn;
        int32_t value;
    } cases[] = {
        { vexo_neg, 2 }, { vexo_tanh, 4 }, { vexo_relu, 6 }, { vexo_sigmoid, 7 },
        { vexo_gelu, 8 }, { vexo_silu, 10 }, { vexo_exp, 13 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.value);
        // rows spaced apart are accepted: only the rows must be packed
        vexo_tensor * a = vexo_view_2d(ctx.get(), f32({ 16, 4 }), 10, 4, 64, 0);
        // The operand has a row stride of 64 bytes, but the result is packed, with strides { 4,
        // 40, 160, 160 }. A kernel therefore has to step through source and result rows with
        // different strides.
        vexo_tensor * r = c.fn(ctx.get(), a);
        EXPECT_EQ(r->op, VEXO_OP_UNARY);
        expect_new(r, VEXO_TYPE_F32, { 10, 4, 1, 1 });
        EXPECT_EQ(words_of(r), words{ c.value });
        // Reads the number back through the accessor as well, so the constructor and
        // vexo_get_unary_op() must agree on which word holds it.
        EXPECT_EQ((int32_t) vexo_get_unary_op(r), c.value);
        EXPECT_EQ(srcs_of(r), srcs({ a }));
    }

    // In the transposed operand neighbouring values of a row lie 12 bytes apart, so the rows
    // themselves are not packed, unlike those of the spaced view above.
    expect_failed_asserts({
        { "vexo_is_contiguous_1(a)", [&] { vexo_silu(ctx.get(), transposed(4, 3)); } },
    });
}

// ---- broadcasting and joining ----

TEST_F(Ops, RepeatTakesTheShapeOfTheSecondOperand) {
    // The operands differ in type so that the result shows where its type comes from: F16 from a,
    // with only the shape from b. The repeat factors are 2, 3 and 2.
    vexo_tensor * a = t(VEXO_TYPE_F16, { 4, 1 });
    vexo_tensor * b = f32({ 8, 3, 2 });
    vexo_tensor * r = vexo_repeat(ctx.get(), a, b);
    EXPECT_EQ(r->op, VEXO_OP_REPEAT);
    expect_new(r, VEXO_TYPE_F16, { 8, 3, 2, 1 });
    // b gives only the shape and is not a source
    EXPECT_EQ(srcs_of(r), srcs({ a }));

    // A row of 3 values cannot fill a row of 4 a whole number of times.
    expect_failed_asserts({
        { "vexo_can_repeat(a, b)", [&] { vexo_repeat(ctx.get(), f32({ 3 }), f32({ 4, 3 })); } },
    });
}

TEST_F(Ops, ConcatJoinsAlongOneDimension) {
    // The sizes add up along dim, and the other three must agree. The first case gives 3 + 5 = 8
    // rows; the second joins rows of 2 and 4 values into rows of 6. The four cases go through each
    // possible dimension once.
    const struct {
        sizes a, b;
        int   dim;
        sizes expected;
    } cases[] = {
        { { 2, 3, 1, 1 }, { 2, 5, 1, 1 }, 1, { 2, 8, 1, 1 } },
        { { 2, 3, 1, 1 }, { 4, 3, 1, 1 }, 0, { 6, 3, 1, 1 } },
        { { 2, 3, 4, 1 }, { 2, 3, 1, 1 }, 2, { 2, 3, 5, 1 } },
        { { 2, 3, 1, 2 }, { 2, 3, 1, 1 }, 3, { 2, 3, 1, 3 } },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.dim);
        vexo_tensor * a = vexo_new_tensor(ctx.get(), VEXO_TYPE_F16, 4, c.a.data());
        vexo_tensor * b = vexo_new_tensor(ctx.get(), VEXO_TYPE_F16, 4, c.b.data());
        vexo_tensor * r = vexo_concat(ctx.get(), a, b, c.dim);
        EXPECT_EQ(r->op, VEXO_OP_CONCAT);
        expect_new(r, VEXO_TYPE_F16, c.expected);
        // The dimension goes into the first word, so the case with dim 0 cannot be told from an
        // unset word here; the other three cases can.
        EXPECT_EQ(words_of(r), words{ c.dim });
        EXPECT_EQ(srcs_of(r), srcs({ a, b }));
    }

    // The first entry differs in dimension 1 and the second in dimension 3, the last one, so the
    // size comparison must cover the outer dimensions too. The entry with dim 4 also has unequal
    // row counts, which is what makes it a test of order. The entry with -1 has equal sizes and
    // tests just the lower bound.
    expect_failed_asserts({
        { "a->ne[d] == b->ne[d]", [&] { vexo_concat(ctx.get(), f32({ 2, 3 }), f32({ 2, 5 }), 0); } },
        { "a->ne[d] == b->ne[d]", [&] { vexo_concat(ctx.get(), f32({ 2, 3, 1, 2 }), f32({ 2, 3, 1, 1 }), 0); } },
        // the dimension is checked before any size
        { "dim >= 0 && dim < VEXO_MAX_DIMS", [&] { vexo_concat(ctx.get(), f32({ 2, 3 }), f32({ 2, 5 }), 4); } },
        { "dim >= 0 && dim < VEXO_MAX_DIMS", [&] { vexo_concat(ctx.get(), f32({ 2, 3 }), f32({ 2, 3 }), -1); } },
    });
}

// ---- matrix products ----

TEST_F(Ops, MulMatShapes) {
    // The result has one value per pair of rows: its sizes are a->ne[1], b->ne[1], b->ne[2] and
    // b->ne[3]. With a = [64, 32, 2, 1] and b = [64, 5, 6, 3] that is [32, 5, 6, 3], where a's two
    // planes serve b's six in turn. The result is F32 in both cases, although a is Q4_0 or F16.
    const struct {
        vexo_type type_a;
        sizes     a, b, expected;
    } cases[] = {
        { VEXO_TYPE_Q4_0, { 4096, 11008, 1, 1 }, { 4096, 7, 1, 1 }, { 11008, 7, 1, 1 } },
        // a's outer dimensions broadcast over b's
        { VEXO_TYPE_F16, { 64, 32, 2, 1 }, { 64, 5, 6, 3 }, { 32, 5, 6, 3 } },
    };
    for (const auto & c : cases) {
        vexo_tensor * a = vexo_new_tensor(ctx.get(), c.type_a, 4, c.a.data());
        vexo_tensor * b = vexo_new_tensor(ctx.get(), VEXO_TYPE_F32, 4, c.b.data());
        vexo_tensor * r = vexo_mul_mat(ctx.get(), a, b);
        EXPECT_EQ(r->op, VEXO_OP_MUL_MAT);
        expect_new(r, VEXO_TYPE_F32, c.expected);
        EXPECT_EQ(words_of(r), words{ VEXO_PREC_DEFAULT });
        EXPECT_EQ(srcs_of(r), srcs({ a, b }));

        // The precision is changed on the finished node, in its first parameter word. The literal
        // 1 on the next line also pins the stored number of VEXO_PREC_F32.
        vexo_mul_mat_set_prec(r, VEXO_PREC_F32);
        EXPECT_EQ(words_of(r), words{ 1 });
    }

    // transposed(4, 4) has row length 4 like b, so its shape passes and just the layout fails.
    // transposed(4, 5) against rows of 3 breaks both rules and must report the shape. In the third
    // entry b's 3 planes are not a multiple of a's 2. The last entry shows that the precision
    // setter refuses a node of another operation.
    expect_failed_asserts({
        { "!vexo_is_transposed(a)", [&] { vexo_mul_mat(ctx.get(), transposed(4, 4), f32({ 4, 2 })); } },
        // the shape check comes first
        { "vexo_can_mul_mat(a, b)", [&] { vexo_mul_mat(ctx.get(), transposed(4, 5), f32({ 3, 2 })); } },
        { "vexo_can_mul_mat(a, b)", [&] { vexo_mul_mat(ctx.get(), f32({ 4, 5, 2 }), f32({ 4, 2, 3 })); } },
        { "a->op == VEXO_OP_MUL_MAT",
          [&] { vexo_mul_mat_set_prec(vexo_add(ctx.get(), f32({ 4 }), f32({ 4 })), VEXO_PREC_F32); } },
    });
}

TEST_F(Ops, MulMatIdPicksExpertsPerToken) {
    // 8 experts of [64 -> 128], 7 tokens choosing 2 experts each
    const struct {
        // With b_rows 1 both chosen experts of a token share one input row; with 2 each choice has
        // its own. The result shape is [128, 2, 7, 1] either way, because it follows the row
        // length of the experts' output and the shape of ids.
        int64_t b_rows;
    } cases[] = { { 1 }, { 2 } };
    for (const auto & c : cases) {
        vexo_tensor * as  = t(VEXO_TYPE_Q8_0, { 64, 128, 8 });
        vexo_tensor * b   = f32({ 64, c.b_rows, 7 });
        vexo_tensor * ids = i32({ 2, 7 });
        vexo_tensor * r = vexo_mul_mat_id(ctx.get(), as, b, ids);
        EXPECT_EQ(r->op, VEXO_OP_MUL_MAT_ID);
        expect_new(r, VEXO_TYPE_F32, { 128, 2, 7, 1 });
        EXPECT_EQ(srcs_of(r), srcs({ as, b, ids }));
        EXPECT_EQ(words_of(r), words{});
    }

    // Builds the operands from full shapes so that an entry below can spoil one property and leave
    // the rest valid. The type of ids is a parameter because it has a check of its own.
    auto call = [&](sizes as_ne, sizes b_ne, sizes ids_ne, vexo_type ids_type) {
        vexo_tensor * as  = vexo_new_tensor(ctx.get(), VEXO_TYPE_F16, 4, as_ne.data());
        vexo_tensor * b   = vexo_new_tensor(ctx.get(), VEXO_TYPE_F32, 4, b_ne.data());
        vexo_tensor * ids = vexo_new_tensor(ctx.get(), ids_type, 4, ids_ne.data());
        vexo_mul_mat_id(ctx.get(), as, b, ids);
    };
    // A valid set of shapes: 8 experts, 7 tokens, 2 choices per token. The entries below replace
    // individual members of it.
    const sizes as = { 64, 128, 8, 1 }, b = { 64, 1, 7, 1 }, ids = { 2, 7, 1, 1 };
    // Two entries break more than one rule to fix the order. F32 ids with rows of 32 must report
    // the type, and 6 rows of ids for 7 tokens must be reported before the row length 32 against
    // 64. In the last entry 3 choices cannot be spread over 2 input rows, as 3 % 2 is 1.
    expect_failed_asserts({
        { "!vexo_is_transposed(as)",
          [&] { vexo_mul_mat_id(ctx.get(), transposed(64, 64), f32({ 64, 1, 7 }), i32({ 2, 7 })); } },
        // the type of ids is checked before the row lengths
        { "ids->type == VEXO_TYPE_I32", [&] { call(as, { 32, 1, 7, 1 }, ids, VEXO_TYPE_F32); } },
        { "as->ne[3] == 1", [&] { call({ 64, 128, 8, 2 }, b, ids, VEXO_TYPE_I32); } },
        { "ids->ne[2] == 1 && ids->ne[3] == 1", [&] { call(as, b, { 2, 7, 2, 1 }, VEXO_TYPE_I32); } },
        { "ids->ne[1] == b->ne[2]", [&] { call(as, { 32, 1, 7, 1 }, { 2, 6, 1, 1 }, VEXO_TYPE_I32); } },
        { "as->ne[0] == b->ne[0]", [&] { call(as, { 32, 1, 7, 1 }, ids, VEXO_TYPE_I32); } },
        { "ids->ne[0] % b->ne[1] == 0", [&] { call(as, { 64, 2, 7, 1 }, { 3, 7, 1, 1 }, VEXO_TYPE_I32); } },
    });
}

// ---- copies ----

TEST_F(Ops, CpyViewsItsDestinationAndNamesTheCopy) {
    vexo_tensor * a = f32({ 4, 3 }, "x");

    vexo_tensor * unnamed = t(VEXO_TYPE_F16, { 12 });
    // The shapes may differ as long as the element counts match: 4*3 values go into a vector of
    // 12. The result takes type, shape and strides from the destination, since it stands for the
    // destination after the copy.
    vexo_tensor * r = vexo_cpy(ctx.get(), a, unnamed);
    EXPECT_EQ(r->op, VEXO_OP_CPY);
    EXPECT_EQ(r->type, VEXO_TYPE_F16);
    EXPECT_EQ(ne_of(r), (sizes{ 12, 1, 1, 1 }));
    EXPECT_EQ(nb_of(r), nb_of(unnamed));
    EXPECT_EQ(r->view_src, unnamed);
    EXPECT_STREQ(r->name, "x (copy)");
    EXPECT_EQ(srcs_of(r), srcs({ a, unnamed }));

    vexo_tensor * named = t(VEXO_TYPE_Q8_0, { 32, 3, 1, 1 }, "cache");
    // The destination's own name comes first once it has one, and the source's name moves into the
    // suffix. The element count is what must match here as well: 96 values fill 32*3.
    vexo_tensor * r2 = vexo_cpy(ctx.get(), f32({ 96 }, "x"), named);
    EXPECT_STREQ(r2->name, "cache (copy of x)");
    EXPECT_EQ(r2->view_src, named);

    expect_failed_asserts({
        { "vexo_nelements(a) == vexo_nelements(b)", [&] { vexo_cpy(ctx.get(), f32({ 4, 3 }), f32({ 11 })); } },
    });
}

TEST_F(Ops, CastContAndCont2d) {
    // A transposed operand is used so that the packed strides checked below can come only from a
    // new layout, not from strides copied from the operand.
    vexo_tensor * a = transposed(4, 3);
    vexo_set_name(a, "x");

    // A cast is recorded as a copy operation, not as one of its own. Code that looks for casts in
    // a graph finds VEXO_OP_CPY, with the node itself as the second source.
    vexo_tensor * cast = vexo_cast(ctx.get(), a, VEXO_TYPE_F16);
    EXPECT_EQ(cast->op, VEXO_OP_CPY);
    EXPECT_EQ(cast->type, VEXO_TYPE_F16);
    EXPECT_EQ(ne_of(cast), (sizes{ 4, 3, 1, 1 }));
    EXPECT_EQ(nb_of(cast), packed(VEXO_TYPE_F16, { 4, 3, 1, 1 }));
    EXPECT_EQ(cast->view_src, nullptr);
    EXPECT_STREQ(cast->name, "x (copy)");
    // the copy is written into the result itself
    EXPECT_EQ(srcs_of(cast), srcs({ a, cast }));

    // Unlike the cast, this keeps the type and lists just the operand as a source.
    vexo_tensor * cont = vexo_cont(ctx.get(), a);
    EXPECT_EQ(cont->op, VEXO_OP_CONT);
    EXPECT_EQ(nb_of(cont), packed(VEXO_TYPE_F32, { 4, 3, 1, 1 }));
    EXPECT_EQ(ne_of(cont), (sizes{ 4, 3, 1, 1 }));
    EXPECT_EQ(cont->view_src, nullptr);
    EXPECT_STREQ(cont->name, "x (cont)");
    EXPECT_EQ(srcs_of(cont), srcs({ a }));

    vexo_tensor * b = t(VEXO_TYPE_F16, { 4, 3, 2 }, "y");
    // The packed copy may be given a new shape in the same step: 4*3*2 = 24 values become 6*4.
    vexo_tensor * cont2 = vexo_cont_2d(ctx.get(), b, 6, 4);
    EXPECT_EQ(cont2->op, VEXO_OP_CONT);
    EXPECT_EQ(cont2->type, VEXO_TYPE_F16);
    EXPECT_EQ(ne_of(cont2), (sizes{ 6, 4, 1, 1 }));
    EXPECT_EQ(nb_of(cont2), packed(VEXO_TYPE_F16, { 6, 4, 1, 1 }));
    EXPECT_STREQ(cont2->name, "y (cont)");
    EXPECT_EQ(srcs_of(cont2), srcs({ b }));

    // 24 values do not fit 5*5 = 25. The 2-d form reports the condition with four factors, so the
    // expected text names ne2 and ne3 too.
    expect_failed_asserts({
        { "vexo_nelements(a) == (ne0*ne1*ne2*ne3)", [&] { vexo_cont_2d(ctx.get(), f32({ 4, 3, 2 }), 5, 5); } },
    });
}

TEST_F(Ops, SetRecordsStridesOffsetAndInPlaceFlag) {
    vexo_tensor * a = f32({ 10, 4, 2 }, "x");
    vexo_tensor * b = f32({ 5 });

    // The short form takes its strides from a. For [10, 4, 2] in F32 these are 40, 160 and 320
    // bytes, followed by the byte offset 8 and the in-place flag 0. nb[0] is not recorded.
    vexo_tensor * r = vexo_set_1d(ctx.get(), a, b, 8);
    EXPECT_EQ(r->op, VEXO_OP_SET);
    expect_new(r, VEXO_TYPE_F32, { 10, 4, 2, 1 });
    EXPECT_EQ(words_of(r), (words{ 40, 160, 320, 8, 0 }));
    EXPECT_EQ(srcs_of(r), srcs({ a, b }));

    // Explicit strides are recorded as given, not derived from a. The offset 2^30 - 1 is the
    // largest one accepted.
    vexo_tensor * in_place = vexo_set_impl(ctx.get(), a, b, 100, 200, 300, (size_t(1) << 30) - 1, true);
    expect_view_of(in_place, a);
    EXPECT_EQ(words_of(in_place), (words{ 100, 200, 300, (1 << 30) - 1, 1 }));

    // The first entry uses exactly 2^30, one past the largest accepted offset. The second has that
    // same offset and also 5 values for a target of 4, and must report the counts.
    expect_failed_asserts({
        { "offset < (size_t)(1 << 30)", [&] { vexo_set_1d(ctx.get(), f32({ 10 }), f32({ 5 }), size_t(1) << 30); } },
        // the element counts are compared before the offset
        { "vexo_nelements(a) >= vexo_nelements(b)",
          [&] { vexo_set_1d(ctx.get(), f32({ 4 }), f32({ 5 }), size_t(1) << 30); } },
    });
}

// ---- views ----

TEST_F(Ops, ReshapeViewsTheDataWithPackedStrides) {
    // A second context with real data memory, unlike the fixture's, so that the data pointers of
    // the views can be compared with their root's.
    context_ptr data_ctx = new_context(1 << 16);
    vexo_context * dc = data_ctx.get();

    vexo_tensor * a = vexo_set_name(vexo_new_tensor_2d(dc, VEXO_TYPE_F16, 6, 4), "w");
    // Every target shape has 24 elements, the same as the 6*4 base. The views are made while the
    // table is filled in, before the loop starts.
    const struct {
        vexo_tensor * r;
        sizes         expected;
    } cases[] = {
        { vexo_reshape_1d(dc, a, 24), { 24, 1, 1, 1 } },
        { vexo_reshape_2d(dc, a, 8, 3), { 8, 3, 1, 1 } },
        { vexo_reshape_3d(dc, a, 2, 3, 4), { 2, 3, 4, 1 } },
        { vexo_reshape_4d(dc, a, 2, 3, 2, 2), { 2, 3, 2, 2 } },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(c.r->op, VEXO_OP_RESHAPE);
        EXPECT_EQ(c.r->type, VEXO_TYPE_F16);
        EXPECT_EQ(ne_of(c.r), c.expected);
        EXPECT_EQ(nb_of(c.r), packed(VEXO_TYPE_F16, c.expected));
        EXPECT_EQ(c.r->view_src, a);
        EXPECT_EQ(c.r->view_offs, 0u);
        EXPECT_EQ(c.r->data, a->data);
        EXPECT_STREQ(c.r->name, "w (reshaped)");
        EXPECT_EQ(srcs_of(c.r), srcs({ a }));
        EXPECT_EQ(words_of(c.r), words{});
    }

    // reshaping a view keeps the view's offset into the root tensor
    vexo_tensor * part = vexo_view_1d(dc, a, 12, 8);
    // part starts 8 bytes into a, which is 4 F16 values. The reshape records part as its source,
    // for the order of evaluation, but a as view_src, for the memory.
    vexo_tensor * r = vexo_reshape_2d(dc, part, 4, 3);
    EXPECT_EQ(r->view_src, a);
    EXPECT_EQ(r->view_offs, 8u);
    EXPECT_EQ(r->data, (char *) a->data + 8);
    EXPECT_EQ(r->src[0], part);

    // The requested counts are 23, 25, 30 and 12 against 24 elements. The last entry asks for 23
    // elements of a transposed tensor, so both rules are broken and the layout must be reported.
    expect_failed_asserts({
        { "vexo_nelements(a) == ne0", [&] { vexo_reshape_1d(ctx.get(), f32({ 6, 4 }), 23); } },
        { "vexo_nelements(a) == ne0*ne1", [&] { vexo_reshape_2d(ctx.get(), f32({ 6, 4 }), 5, 5); } },
        { "vexo_nelements(a) == ne0*ne1*ne2", [&] { vexo_reshape_3d(ctx.get(), f32({ 6, 4 }), 2, 3, 5); } },
        { "vexo_nelements(a) == ne0*ne1*ne2*ne3", [&] { vexo_reshape_4d(ctx.get(), f32({ 6, 4 }), 2, 3, 2, 1); } },
        // contiguity is checked before the element count
        { "vexo_is_contiguous(a)", [&] { vexo_reshape_1d(ctx.get(), transposed(6, 4), 23); } },
    });
}

TEST_F(Ops, ViewsTakeSizesStridesAndOffset) {
    context_ptr data_ctx = new_context(1 << 16);
    vexo_context * dc = data_ctx.get();
    vexo_tensor * a = vexo_set_name(vexo_new_tensor_2d(dc, VEXO_TYPE_F32, 16, 8), "x");
    vexo_tensor * q = vexo_set_name(vexo_new_tensor_2d(dc, VEXO_TYPE_Q8_0, 64, 4), "q");

    // Strides the caller does not pass are derived from the last one given. In the 2d case nb[2]
    // is 64*3 = 192, and nb[3] is the same since there is one plane; in the 3d case nb[3] is 64*4
    // = 256. The Q8_0 view takes the second block of each row and ends at 34 + 3*68 + 34 = 272
    // bytes, exactly the size of q.
    const struct {
        const char *  what;
        vexo_tensor * r;
        vexo_tensor * base;
        sizes         ne;
        strides       nb;
        size_t        offset;
    } cases[] = {
        { "1d", vexo_view_1d(dc, a, 5, 12), a, { 5, 1, 1, 1 }, { 4, 20, 20, 20 }, 12 },
        { "2d", vexo_view_2d(dc, a, 10, 3, 64, 128), a, { 10, 3, 1, 1 }, { 4, 64, 192, 192 }, 128 },
        { "3d", vexo_view_3d(dc, a, 2, 3, 4, 16, 64, 8), a, { 2, 3, 4, 1 }, { 4, 16, 64, 256 }, 8 },
        // block types: nb[0] is the size of one block of 32 values
        { "2d q8_0", vexo_view_2d(dc, q, 32, 4, 68, 34), q, { 32, 4, 1, 1 }, { 34, 68, 272, 272 }, 34 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.r->op, VEXO_OP_VIEW);
        EXPECT_EQ(c.r->type, c.base->type);
        EXPECT_EQ(ne_of(c.r), c.ne);
        EXPECT_EQ(nb_of(c.r), c.nb);
        EXPECT_EQ(c.r->view_src, c.base);
        EXPECT_EQ(c.r->view_offs, c.offset);
        // Offsets count bytes and not elements, hence the cast to char * before adding.
        EXPECT_EQ(c.r->data, (char *) c.base->data + c.offset);
        EXPECT_EQ(std::string(c.r->name), std::string(c.base->name) + " (view)");
        EXPECT_EQ(srcs_of(c.r), srcs({ c.base }));
        // The offset is stored as a size_t that spans two words. Offsets this small leave the
        // upper word zero on a little-endian machine.
        EXPECT_EQ(words_of(c.r), (words{ (int32_t) c.offset, 0 }));
    }

    // a view of a view: the root and the summed offset, but its own offset word
    vexo_tensor * outer = vexo_view_1d(dc, a, 20, 8);
    // The inner offset counts from the start of outer, so the place in a is 8 + 4 = 12 bytes. A
    // kernel that reads the parameter word gets 4, which is relative to the source and not to
    // view_src.
    vexo_tensor * inner = vexo_view_1d(dc, outer, 5, 4);
    EXPECT_EQ(inner->view_src, a);
    EXPECT_EQ(inner->view_offs, 12u);
    EXPECT_EQ(inner->src[0], outer);
    EXPECT_EQ(words_of(inner), words{ 4 });
    EXPECT_STREQ(inner->name, "x (view) (view)");
}

TEST_F(Ops, ViewOffsetTakesTwoWords) {
    // 8 GiB of metadata only: an offset beyond 32 bits
    vexo_tensor * big = f32({ 1 << 20, 2048 });
    // 5 * 2^30 + 4 exceeds 2^32, so storing it in a single 32-bit word would lose its upper part.
    // The tensor has 2^20 * 2048 * 4 = 2^33 bytes, so the view still lies inside it.
    const size_t offset = (size_t(5) << 30) + 4;
    vexo_tensor * r = vexo_view_1d(ctx.get(), big, 4, offset);
    size_t stored;
    // The parameters are an array of int32 words, so the wider value is read back with memcpy and
    // not through a cast pointer.
    memcpy(&stored, r->op_params, sizeof(stored));
    EXPECT_EQ(stored, offset);
    EXPECT_EQ(r->view_offs, offset);

    // 5 floats from byte 48 end at 68, beyond the 64 bytes of the base; 4 floats would just have
    // fitted. In the second entry 3 rows of 64 bytes make 192, against a base of 128.
    expect_failed_asserts({
        // the bound of tensor creation applies to views
        { "view_src == NULL || data_size == 0 || data_size + view_offs <= vexo_nbytes(view_src)",
          [&] { vexo_view_1d(ctx.get(), f32({ 16 }), 5, 48); } },
        { "view_src == NULL || data_size == 0 || data_size + view_offs <= vexo_nbytes(view_src)",
          [&] { vexo_view_2d(ctx.get(), f32({ 16, 2 }), 16, 3, 64, 0); } },
    });
}

TEST_F(Ops, PermuteMovesDimensionIToAxisI) {
    // axes[i] is the place that dimension i moves to. With { 1, 2, 3, 0 } the last dimension, 5,
    // goes to the front and [2, 3, 4, 5] becomes [5, 2, 3, 4]. Read the other way round, it would
    // be [3, 4, 5, 2]. The other two permutations are their own inverses, so this case alone tells
    // the two readings apart.
    const struct {
        sizes ne;
        int   axes[4];
        sizes expected_ne;
        strides expected_nb;
    } cases[] = {
        // a's strides [4, 32, 128, 256]: the second and third swap
        { { 8, 4, 2, 1 }, { 0, 2, 1, 3 }, { 8, 2, 4, 1 }, { 4, 128, 32, 256 } },
        // a's strides [4, 8, 24, 96]
        { { 2, 3, 4, 5 }, { 1, 2, 3, 0 }, { 5, 2, 3, 4 }, { 96, 4, 8, 24 } },
        { { 2, 3, 4, 5 }, { 3, 2, 1, 0 }, { 5, 4, 3, 2 }, { 96, 24, 8, 4 } },
    };
    for (const auto & c : cases) {
        vexo_tensor * a = vexo_set_name(vexo_new_tensor(ctx.get(), VEXO_TYPE_F32, 4, c.ne.data()), "x");
        vexo_tensor * r = vexo_permute(ctx.get(), a, c.axes[0], c.axes[1], c.axes[2], c.axes[3]);
        EXPECT_EQ(r->op, VEXO_OP_PERMUTE);
        EXPECT_EQ(ne_of(r), c.expected_ne);
        EXPECT_EQ(nb_of(r), c.expected_nb);
        EXPECT_EQ(r->view_src, a);
        EXPECT_STREQ(r->name, "x (permuted)");
        EXPECT_EQ(words_of(r), (words{ c.axes[0], c.axes[1], c.axes[2], c.axes[3] }));
        EXPECT_EQ(srcs_of(r), srcs({ a }));
    }

    auto permute = [&](int a0, int a1, int a2, int a3) {
        vexo_permute(ctx.get(), f32({ 8, 4, 2, 1 }), a0, a1, a2, a3);
    };
    // The axes 1, 1, 0, 0 hold two equal pairs, and 0, 2, 2, 0 also holds two, so each shows which
    // pair is looked at first. The entry 0, 4, 1, 1 has both a bad range and an equal pair and
    // must report the range.
    expect_failed_asserts({
        // the first equal pair in the order 01, 02, 03, 12, 13, 23 is reported
        { "axis0 != axis1", [&] { permute(1, 1, 0, 0); } },
        { "axis0 != axis3", [&] { permute(0, 2, 2, 0); } },
        { "axis1 != axis2", [&] { permute(0, 1, 1, 3); } },
        { "axis2 != axis3", [&] { permute(0, 1, 2, 2); } },
        // ranges before equality
        { "axis1 >= 0 && axis1 < VEXO_MAX_DIMS", [&] { permute(0, 4, 1, 1); } },
        { "axis3 >= 0 && axis3 < VEXO_MAX_DIMS", [&] { permute(0, 1, 2, -1); } },
    });
}

TEST_F(Ops, TransposeSwapsTheFirstTwoDimensions) {
    // The operand's strides are { 4, 32, 128, 256 }. Swapping the first two along with the sizes
    // changes the shape without moving data, and the outer dimensions stay as they were.
    vexo_tensor * a = f32({ 8, 4, 2 }, "x");
    vexo_tensor * r = vexo_transpose(ctx.get(), a);
    EXPECT_EQ(r->op, VEXO_OP_TRANSPOSE);
    EXPECT_EQ(ne_of(r), (sizes{ 4, 8, 2, 1 }));
    EXPECT_EQ(nb_of(r), (strides{ 32, 4, 128, 256 }));
    EXPECT_TRUE(vexo_is_transposed(r));
    EXPECT_EQ(r->view_src, a);
    EXPECT_STREQ(r->name, "x (transposed)");
    EXPECT_EQ(srcs_of(r), srcs({ a }));
    // The operation number says everything about the swap, so no axes are recorded, unlike for a
    // permute.
    EXPECT_EQ(words_of(r), words{});
}

// ---- row gathering ----

TEST_F(Ops, GetRowsWidensAllButIntegerRows) {
    // Only the I32 table keeps its type; the others give F32 rows, including the quantized one, so
    // that what follows need not deal with block types.
    const struct {
        vexo_type table, result;
    } cases[] = {
        { VEXO_TYPE_F16, VEXO_TYPE_F32 },
        { VEXO_TYPE_Q4_0, VEXO_TYPE_F32 },
        { VEXO_TYPE_BF16, VEXO_TYPE_F32 },
        { VEXO_TYPE_F32, VEXO_TYPE_F32 },
        { VEXO_TYPE_I32, VEXO_TYPE_I32 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(vexo_type_name(c.table));
        vexo_tensor * a = t(c.table, { 64, 100, 3 });
        // Picks 5 rows from each of 3 planes, twice over. b's second size must equal a's third,
        // and the result puts the row length in front of b's sizes: [64, 5, 3, 2].
        vexo_tensor * b = i32({ 5, 3, 2 });
        vexo_tensor * r = vexo_get_rows(ctx.get(), a, b);
        EXPECT_EQ(r->op, VEXO_OP_GET_ROWS);
        expect_new(r, c.result, { 64, 5, 3, 2 });
        EXPECT_EQ(srcs_of(r), srcs({ a, b }));
    }

    // The first two entries also pass F32 indices, so they show that both shape rules are checked
    // before the index type. The last has fitting shapes and fails on the type alone.
    expect_failed_asserts({
        // the plane count is checked before the index type
        { "a->ne[2] == b->ne[1]", [&] { vexo_get_rows(ctx.get(), f32({ 64, 100, 3 }), f32({ 5, 2 })); } },
        { "b->ne[3] == 1", [&] { vexo_get_rows(ctx.get(), f32({ 64, 100 }), f32({ 5, 1, 1, 2 })); } },
        { "b->type == VEXO_TYPE_I32", [&] { vexo_get_rows(ctx.get(), f32({ 64, 100 }), f32({ 5 })); } },
    });
}

// ---- soft-max ----

TEST_F(Ops, SoftMaxRecordsScaleBiasAndMask) {
    // Named so that the in-place form can be checked for the view suffix, and the plain form for
    // its absence.
    vexo_tensor * a = f32({ 32, 7, 4 }, "kq");

    // The short form stands for scale 1 and bias 0 without a mask.
    vexo_tensor * plain = vexo_soft_max(ctx.get(), a);
    EXPECT_EQ(plain->op, VEXO_OP_SOFT_MAX);
    expect_new(plain, VEXO_TYPE_F32, { 32, 7, 4, 1 });
    EXPECT_EQ(words_of(plain), (words{ fbits(1.0f), fbits(0.0f) }));
    EXPECT_EQ(srcs_of(plain), srcs({ a }));

    // a mask with more rows than a (padded) is accepted, of either float type
    for (vexo_type mask_type : { VEXO_TYPE_F16, VEXO_TYPE_F32 }) {
        // One 32 x 32 mask serves the 4 planes of a, and 25 of its 32 rows are more than a's 7
        // rows need.
        vexo_tensor * mask = t(mask_type, { 32, 32 });
        vexo_tensor * r = vexo_soft_max_ext(ctx.get(), a, mask, 0.125f, 8.0f);
        expect_new(r, VEXO_TYPE_F32, { 32, 7, 4, 1 });
        EXPECT_EQ(words_of(r), (words{ fbits(0.125f), fbits(8.0f) }));
        EXPECT_EQ(srcs_of(r), srcs({ a, mask }));
    }

    // The flag changes where the result goes, not which words are recorded.
    vexo_tensor * in_place = vexo_soft_max_impl(ctx.get(), a, nullptr, 0.5f, 0.0f, true);
    expect_view_of(in_place, a);
    EXPECT_EQ(words_of(in_place), (words{ fbits(0.5f), 0 }));

    auto ext = [&](vexo_tensor * x, vexo_tensor * mask, float max_bias) {
        vexo_soft_max_ext(ctx.get(), x, mask, 1.0f, max_bias);
    };
    // A missing mask is an error just when a bias is given; the plain form above has neither. The
    // mask of 31 x 6 is wrong in both directions and must report its row length before its row
    // count. The last entry combines a transposed a with a mask of wrong type and shape.
    expect_failed_asserts({
        { "mask->ne[1] >= a->ne[1]", [&] { ext(f32({ 32, 7 }), f32({ 32, 6 }), 0.0f); } },
        { "mask->type == VEXO_TYPE_F16 || mask->type == VEXO_TYPE_F32",
          [&] { ext(f32({ 32, 7 }), i32({ 32, 32 }), 0.0f); } },
        { "mask", [&] { ext(f32({ 32, 7 }), nullptr, 8.0f); } },
        { "vexo_is_matrix(mask)", [&] { ext(f32({ 32, 7 }), f32({ 32, 32, 2 }), 0.0f); } },
        { "mask->ne[0] == a->ne[0]", [&] { ext(f32({ 32, 7 }), f32({ 31, 6 }), 0.0f); } },
        // a is checked before its mask
        { "vexo_is_contiguous(a)", [&] { ext(transposed(32, 7), i32({ 31, 6 }), 0.0f); } },
    });
}

// ---- rotary position embedding ----

class Rope : public Ops {
protected:
    // 128-wide heads, 32 heads, 7 tokens
    vexo_tensor * a   = f32({ 128, 32, 7 }, "q");
    // One position per token, so its length must equal a->ne[2]. The initializers of a and pos use
    // the context, which works because the base class Ops has set it up by then.
    vexo_tensor * pos = i32({ 7 });

    // Mode and rotated dimensions vary between tests while the other scalars stay fixed. They must
    // match ext_words() below, so a change to one needs the same change to the other.
    vexo_tensor * ext(vexo_tensor * x, vexo_tensor * b, vexo_tensor * c, int mode, int n_dims = 128) {
        return vexo_rope_ext(ctx.get(), x, b, c, n_dims, mode, 4096, 10000.0f, 0.5f, 1.0f, 0.75f, 32.0f, 1.0f);
    }

    // the words of ext () above for the given mode
    static words ext_words(int mode, int n_dims = 128) {
        // Words 0 and 3 stay zero. Integers come first, up to word 4, and then six floats as bit
        // patterns. The words from 11 on are left zero by the brace initialization; the
        // multi-section form uses them.
        return { 0, n_dims, mode, 0, 4096, fbits(10000.0f), fbits(0.5f), fbits(1.0f), fbits(0.75f),
                 fbits(32.0f), fbits(1.0f) };
    }
};

TEST_F(Rope, RecordsItsParameterWords) {
    // One factor per pair of rotated dimensions: 128 / 2 = 64.
    vexo_tensor * freq = f32({ 64 });
    for (int mode : { 0, 2, 8, 24 }) {
        SCOPED_TRACE(mode);
        vexo_tensor * r = ext(a, pos, freq, mode);
        EXPECT_EQ(r->op, VEXO_OP_ROPE);
        expect_new(r, VEXO_TYPE_F32, { 128, 32, 7, 1 });
        EXPECT_EQ(words_of(r), ext_words(mode));
        EXPECT_EQ(srcs_of(r), srcs({ a, pos, freq }));
    }

    // frequency factors are optional; rotating part of each head needs fewer
    vexo_tensor * partial = ext(a, pos, f32({ 32 }), 0, 64);
    // With 64 rotated dimensions 32 factors are enough, while the result keeps the full width of
    // 128.
    EXPECT_EQ(words_of(partial), ext_words(0, 64));
    EXPECT_EQ(srcs_of(ext(a, pos, nullptr, 0)), srcs({ a, pos }));

    // Each scalar is passed by hand here because ext() wraps the other constructor. The values are
    // the same, so ext_words() still applies.
    vexo_tensor * in_place = vexo_rope_ext_inplace(ctx.get(), a, pos, nullptr, 128, 2, 4096, 10000.0f, 0.5f, 1.0f,
                                                   0.75f, 32.0f, 1.0f);
    EXPECT_EQ(in_place->op, VEXO_OP_ROPE);
    expect_view_of(in_place, a);
    EXPECT_EQ(words_of(in_place), ext_words(2));

    // The last argument selects the in-place form; false must give a tensor of its own with the
    // same words.
    vexo_tensor * via_impl = vexo_rope_impl(ctx.get(), a, pos, nullptr, 128, 2, 4096, 10000.0f, 0.5f, 1.0f, 0.75f,
                                            32.0f, 1.0f, false);
    EXPECT_EQ(via_impl->view_src, nullptr);
    EXPECT_EQ(words_of(via_impl), ext_words(2));
}

TEST_F(Rope, MultiSectionTakesFourPositionsPerToken) {
    // The four section sizes are stored in words 11 to 14, directly after the eleven words shared
    // with the plain form.
    int sections[4] = { 16, 24, 24, 0 };
    // 7 tokens with 4 positions each make 28 entries.
    vexo_tensor * pos4 = i32({ 28 });
    vexo_tensor * r = vexo_rope_multi(ctx.get(), a, pos4, nullptr, 128, sections, 8, 4096, 10000.0f, 0.5f, 1.0f,
                                      0.75f, 32.0f, 1.0f);
    EXPECT_EQ(r->op, VEXO_OP_ROPE);
    expect_new(r, VEXO_TYPE_F32, { 128, 32, 7, 1 });
    words expected = ext_words(8);
    expected[11] = 16;
    expected[12] = 24;
    expected[13] = 24;
    expected[14] = 0;
    EXPECT_EQ(words_of(r), expected);
    EXPECT_EQ(srcs_of(r), srcs({ a, pos4 }));

    // The fixture's pos has 7 entries where 7*4 = 28 are needed. Mode 9 has its lowest bit set and
    // is refused as in the plain form.
    expect_failed_asserts({
        { "a->ne[2] * 4 == b->ne[0]",
          [&] { vexo_rope_multi(ctx.get(), a, pos, nullptr, 128, sections, 8, 4096, 1e4f, 1, 0, 1, 32, 1); } },
        { "(mode & 1) == 0 && \"mode & 1 == 1 is no longer supported\"",
          [&] { vexo_rope_multi(ctx.get(), a, pos4, nullptr, 128, sections, 9, 4096, 1e4f, 1, 0, 1, 32, 1); } },
    });
}

TEST_F(Rope, FatalChecks) {
    // The message is joined to the condition by && and so belongs to its text; the expected string
    // has to contain it, with the inner quotes escaped.
    const char * mode_check = "(mode & 1) == 0 && \"mode & 1 == 1 is no longer supported\"";
    // The entry with mode 3 also has positions of the wrong type and number, so it pins the order.
    // 63 factors are one short of the 64 needed for 128 rotated dimensions.
    expect_failed_asserts({
        { mode_check, [&] { ext(a, pos, nullptr, 1); } },
        // the mode is checked before the positions
        { mode_check, [&] { ext(a, f32({ 6 }), nullptr, 3); } },
        { "vexo_is_vector(b)", [&] { ext(a, i32({ 7, 2 }), nullptr, 0); } },
        { "b->type == VEXO_TYPE_I32", [&] { ext(a, f32({ 7 }), nullptr, 0); } },
        { "a->ne[2] == b->ne[0]", [&] { ext(a, i32({ 6 }), nullptr, 0); } },
        { "c->type == VEXO_TYPE_F32", [&] { ext(a, pos, t(VEXO_TYPE_F16, { 64 }), 0); } },
        { "c->ne[0] >= n_dims / 2", [&] { ext(a, pos, f32({ 63 }), 0); } },
    });
}

TEST(RopeYarnCorrDims, RangeOfBlendedDimensions) {
    // The lower bound is corr(beta_fast) rounded down and the upper bound is corr(beta_slow)
    // rounded up, so 20.94 and 45.03 give the range 20 to 46. Rounding outwards keeps both ends of
    // the blend inside the range. The limits 0 and n_dims - 1 apply afterwards.
    const struct {
        int   n_dims, n_ctx_orig;
        float freq_base, beta_fast, beta_slow;
        float lo, hi;
    } cases[] = {
        // corr(32) = 20.94 and corr(1) = 45.03
        { 128, 4096, 10000.0f, 32.0f, 1.0f, 20.0f, 46.0f },
        // a corr below 0 is raised to 0
        { 128, 4096, 10000.0f, 10000.0f, 1.0f, 0.0f, 46.0f },
        // a corr above n_dims - 1 is cut to n_dims - 1
        { 128, 4096, 10000.0f, 32.0f, 1e-10f, 20.0f, 127.0f },
        // corr(32) = 10.47, corr(1) = 22.51 for half the dimensions
        { 64, 4096, 10000.0f, 32.0f, 1.0f, 10.0f, 23.0f },
    };
    for (const auto & c : cases) {
        // No expected bound is negative, so a slot that was left unwritten would show up as -1.
        float dims[2] = { -1.0f, -1.0f };
        vexo_rope_yarn_corr_dims(c.n_dims, c.n_ctx_orig, c.freq_base, c.beta_fast, c.beta_slow, dims);
        // Exact comparison is fine because the bounds are whole numbers stored as floats.
        EXPECT_EQ(dims[0], c.lo) << c.n_dims << " " << c.beta_fast << " " << c.beta_slow;
        EXPECT_EQ(dims[1], c.hi) << c.n_dims << " " << c.beta_fast << " " << c.beta_slow;
    }
}

// ---- argsort and top-k ----

TEST_F(Ops, ArgsortRecordsTheOrder) {
    // The result holds positions and not values, so it is I32 although the operand is F32. Its
    // shape is that of the operand, each row being sorted on its own.
    vexo_tensor * a = f32({ 10, 3, 2 }, "logits");
    for (vexo_sort_order order : { VEXO_SORT_ORDER_ASC, VEXO_SORT_ORDER_DESC }) {
        vexo_tensor * r = vexo_argsort(ctx.get(), a, order);
        EXPECT_EQ(r->op, VEXO_OP_ARGSORT);
        expect_new(r, VEXO_TYPE_I32, { 10, 3, 2, 1 });
        EXPECT_EQ(words_of(r), words{ (int32_t) order });
        EXPECT_EQ(srcs_of(r), srcs({ a }));
    }
    // The longest row accepted. The context holds metadata only, so no 2 GiB of values are needed.
    EXPECT_EQ(vexo_argsort(ctx.get(), t(VEXO_TYPE_I8, { INT32_MAX }), VEXO_SORT_ORDER_ASC)->ne[0], INT32_MAX);

    // One entry more and the last position would still fit, but the length itself would not fit
    // into an int32.
    expect_failed_asserts({
        { "a->ne[0] <= INT32_MAX",
          [&] { vexo_argsort(ctx.get(), t(VEXO_TYPE_I8, { int64_t(INT32_MAX) + 1 }), VEXO_SORT_ORDER_ASC); } },
    });
}

TEST_F(Ops, TopKIsANarrowedViewOfADescendingArgsort) {
    // The view narrows each row to k entries and leaves the strides alone. Rows of 32000 positions
    // are 128000 bytes apart even when 40 are kept, so the result is not packed and needs a copy
    // before an operation that wants contiguous input. The last case keeps whole rows, with k
    // equal to the row length.
    const struct {
        sizes   ne;
        int     k;
        strides nb;
    } cases[] = {
        // the row stride stays that of the full 32000-entry row
        { { 32000, 1, 1, 1 }, 40, { 4, 128000, 128000, 128000 } },
        { { 10, 3, 2, 1 }, 4, { 4, 40, 120, 240 } },
        { { 10, 3, 1, 1 }, 10, { 4, 40, 120, 120 } },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.k);
        vexo_tensor * a = vexo_new_tensor(ctx.get(), VEXO_TYPE_F32, 4, c.ne.data());
        vexo_tensor * r = vexo_top_k(ctx.get(), a, c.k);
        EXPECT_EQ(r->op, VEXO_OP_VIEW);
        EXPECT_EQ(r->type, VEXO_TYPE_I32);
        EXPECT_EQ(ne_of(r), (sizes{ c.k, c.ne[1], c.ne[2], c.ne[3] }));
        EXPECT_EQ(nb_of(r), c.nb);
        EXPECT_EQ(words_of(r), words{});
        EXPECT_EQ(r->view_offs, 0u);

        vexo_tensor * sorted = r->src[0];
        // Stops the test here when the source is missing, since the checks below read through the
        // pointer.
        ASSERT_NE(sorted, nullptr);
        EXPECT_EQ(srcs_of(r), srcs({ sorted }));
        EXPECT_EQ(r->view_src, sorted);
        EXPECT_EQ(sorted->op, VEXO_OP_ARGSORT);
        // The order is what makes the first k entries those of the largest values; with an
        // ascending sort the same view would select the smallest.
        EXPECT_EQ(words_of(sorted), words{ VEXO_SORT_ORDER_DESC });
        expect_new(sorted, VEXO_TYPE_I32, c.ne);
        EXPECT_EQ(srcs_of(sorted), srcs({ a }));
        // the argsort node has no name, so the view's name is the suffix alone
        EXPECT_STREQ(r->name, " (view)");
    }

    // k may equal the row length but not exceed it: 32001 entries cannot be taken from 32000.
    expect_failed_asserts({
        { "a->ne[0] >= k", [&] { vexo_top_k(ctx.get(), f32({ 32000, 1 }), 32001); } },
    });
}

// ---- flash attention ----

TEST_F(Ops, FlashAttentionResultIsPermuted) {
    // 128-wide heads, 7 queries, 32 query heads sharing 8 key heads
    vexo_tensor * q    = f32({ 128, 7, 32 });
    // 8 key heads serve 32 query heads, so each is shared by 4. The 256 entries per head are the
    // keys and match the row length of the mask.
    vexo_tensor * k    = t(VEXO_TYPE_F16, { 128, 256, 8 });
    vexo_tensor * v    = t(VEXO_TYPE_F16, { 128, 256, 8 });
    vexo_tensor * mask = t(VEXO_TYPE_F16, { 256, 32 });

    // The result swaps q's second and third sizes: [128, 7, 32] becomes [128, 32, 7], with the
    // heads of one token next to each other. The three floats and the precision take the first
    // four words.
    vexo_tensor * r = vexo_flash_attn_ext(ctx.get(), q, k, v, mask, 0.125f, 0.0f, 30.0f);
    EXPECT_EQ(r->op, VEXO_OP_FLASH_ATTN_EXT);
    expect_new(r, VEXO_TYPE_F32, { 128, 32, 7, 1 });
    EXPECT_EQ(words_of(r), (words{ fbits(0.125f), fbits(0.0f), fbits(30.0f), VEXO_PREC_DEFAULT }));
    EXPECT_EQ(srcs_of(r), srcs({ q, k, v, mask }));

    // Changes the fourth word and must leave the three floats before it as they were.
    vexo_flash_attn_ext_set_prec(r, VEXO_PREC_F32);
    EXPECT_EQ(words_of(r), (words{ fbits(0.125f), fbits(0.0f), fbits(30.0f), 1 }));

    // no mask is fine without an ALiBi bias
    vexo_tensor * unmasked = vexo_flash_attn_ext(ctx.get(), q, k, v, nullptr, 1.0f, 0.0f, 0.0f);
    // The fourth slot stays empty when no mask is given, so a reader has to test it for null.
    EXPECT_EQ(srcs_of(unmasked), srcs({ q, k, v }));
}

TEST_F(Ops, FlashAttentionMaskIsPaddedTo32Rows) {
    // The query count is rounded up to the next multiple of 32, and the mask needs at least that
    // many rows. 7 queries need 32 and 33 need 64, so 31 and 63 rows are each one too few.
    const struct {
        int64_t queries, mask_rows;
        bool    ok;
    } cases[] = {
        { 7, 32, true }, { 7, 31, false }, { 32, 32, true }, { 33, 64, true }, { 33, 63, false }, { 1, 32, true },
    };
    const std::string padded =
        "mask->ne[1] >= VEXO_PAD(q->ne[1], VEXO_KQ_MASK_PAD) && \"the Flash-Attention kernel requires the mask to be "
        "padded to VEXO_KQ_MASK_PAD and at least n_queries big\"";
    for (const auto & c : cases) {
        SCOPED_TRACE(c.queries);
        // Builds fresh operands on each call, inside the lambda, so that in a failing case they
        // are created in the child process of the death test.
        auto call = [&] {
            vexo_flash_attn_ext(ctx.get(), f32({ 64, c.queries, 4 }), f32({ 64, 100, 4 }), f32({ 64, 100, 4 }),
                                f32({ 100, c.mask_rows }), 1.0f, 0.0f, 0.0f);
        };
        if (c.ok) {
            call();
        } else {
            EXPECT_DEATH({ no_debugger(); call(); }, assert_regex(padded));
        }
    }

    // Keeps v and the scale fixed, since the entries below vary q, k, the mask and the bias.
    auto fa = [&](vexo_tensor * q, vexo_tensor * k, vexo_tensor * mask, float max_bias) {
        vexo_flash_attn_ext(ctx.get(), q, k, f32({ 64, 100, 4 }), mask, 1.0f, max_bias, 0.0f);
    };
    // 6 query heads are not a multiple of 4 key heads, and that entry's mask of one row in two
    // planes is wrong as well, which fixes the order. In the second entry the head widths 64 and
    // 32 differ. A missing mask fails once the bias is above zero.
    expect_failed_asserts({
        // query heads must be a multiple of the key heads; checked before the mask
        { "vexo_can_mul_mat(k, q)", [&] { fa(f32({ 64, 7, 6 }), f32({ 64, 100, 4 }), f32({ 100, 1, 2 }), 0.0f); } },
        { "vexo_can_mul_mat(k, q)", [&] { fa(f32({ 64, 7, 4 }), f32({ 32, 100, 4 }), nullptr, 0.0f); } },
        { "vexo_is_contiguous(mask)", [&] { fa(f32({ 64, 7, 4 }), f32({ 64, 100, 4 }), transposed(100, 32), 0.0f); } },
        { "mask->ne[2] == 1", [&] { fa(f32({ 64, 7, 4 }), f32({ 64, 100, 4 }), f32({ 100, 32, 2 }), 0.0f); } },
        { "mask->ne[3] == 1", [&] { fa(f32({ 64, 7, 4 }), f32({ 64, 100, 4 }), f32({ 100, 32, 1, 2 }), 0.0f); } },
        { "mask", [&] { fa(f32({ 64, 7, 4 }), f32({ 64, 100, 4 }), nullptr, 8.0f); } },
        { "a->op == VEXO_OP_FLASH_ATTN_EXT",
          [&] { vexo_flash_attn_ext_set_prec(vexo_soft_max(ctx.get(), f32({ 4 })), VEXO_PREC_F32); } },
    });
}

// ---- state-space and recurrent operators ----

TEST_F(Ops, SsmConvShapes) {
    // A kernel of width 4 slides over the window, giving 8 - 4 + 1 = 5 tokens. A window of 3 gives
    // 3 - 4 + 1 = 0, which is accepted as an empty result. The result also swaps the first two
    // dimensions: 1536 values per token, then the tokens.
    const struct {
        sizes sx, c, expected;
    } cases[] = {
        { { 3 + 5, 1536, 2, 1 }, { 4, 1536, 1, 1 }, { 1536, 5, 2, 1 } },
        // a window exactly one short of the kernel leaves no tokens
        { { 3, 1536, 1, 1 }, { 4, 1536, 1, 1 }, { 1536, 0, 1, 1 } },
    };
    for (const auto & c : cases) {
        vexo_tensor * sx = vexo_new_tensor(ctx.get(), VEXO_TYPE_F32, 4, c.sx.data());
        vexo_tensor * w  = vexo_new_tensor(ctx.get(), VEXO_TYPE_F32, 4, c.c.data());
        vexo_tensor * r = vexo_ssm_conv(ctx.get(), sx, w);
        EXPECT_EQ(r->op, VEXO_OP_SSM_CONV);
        expect_new(r, VEXO_TYPE_F32, c.expected);
        EXPECT_EQ(srcs_of(r), srcs({ sx, w }));
        EXPECT_EQ(words_of(r), words{});
    }

    // A window of 2 gives 2 - 4 + 1 = -1 tokens. The last entry has that window too, along with
    // 1535 channels against 1536, and must report the channels first. The second entry has too
    // many dimensions in both operands and reports sx.
    expect_failed_asserts({
        { "n_t >= 0", [&] { vexo_ssm_conv(ctx.get(), f32({ 2, 1536, 2 }), f32({ 4, 1536 })); } },
        { "vexo_is_3d(sx)", [&] { vexo_ssm_conv(ctx.get(), f32({ 8, 1536, 2, 2 }), f32({ 4, 1536, 2 })); } },
        { "vexo_is_matrix(c)", [&] { vexo_ssm_conv(ctx.get(), f32({ 8, 1536, 2 }), f32({ 4, 1536, 2 })); } },
        { "sx->ne[1] == d_inner", [&] { vexo_ssm_conv(ctx.get(), f32({ 2, 1535, 2 }), f32({ 4, 1536 })); } },
    });
}

// Fixture that supplies a full valid set of shapes, so a test can alter one operand and leave the
// other five fitting.
class SsmScan : public Ops {
protected:
    // d_state 16, d_inner 64, 5 tokens per sequence, 2 sequences
    struct operands {
        sizes s = { 16, 64, 2, 1 }, x = { 64, 5, 2, 1 }, dt = { 64, 5, 2, 1 }, A = { 16, 64, 1, 1 },
              B = { 16, 5, 2, 1 }, C = { 16, 5, 2, 1 };
    };

    // Makes packed F32 tensors from the shapes. Tests that need a strided operand call
    // vexo_ssm_scan() directly instead.
    vexo_tensor * scan(const operands & o) {
        auto make = [&](const sizes & ne) { return vexo_new_tensor(ctx.get(), VEXO_TYPE_F32, 4, ne.data()); };
        return vexo_ssm_scan(ctx.get(), make(o.s), make(o.x), make(o.dt), make(o.A), make(o.B), make(o.C));
    }
};

TEST_F(SsmScan, OutputsThenStatesInOneVector) {
    // The empty braces select the default shapes. Outputs and final states differ in shape, so
    // they are returned as one flat vector of 2688 values, and a user of the result has to split
    // it with views.
    vexo_tensor * r = scan({});
    EXPECT_EQ(r->op, VEXO_OP_SSM_SCAN);
    // 64 x 5 x 2 outputs, then 16 x 64 x 2 states
    expect_new(r, VEXO_TYPE_F32, { 640 + 2048, 1, 1, 1 });
    EXPECT_EQ(words_of(r), words{});

    // B and C need packed elements only; their rows may be spaced apart
    vexo_tensor * base = f32({ 20, 5, 2 });
    // Takes 16 of 20 values per row, so rows are 80 bytes apart instead of 64. C is a view of the
    // same region, as no values are read here.
    vexo_tensor * B = vexo_view_3d(ctx.get(), base, 16, 5, 2, base->nb[1], base->nb[2], 0);
    vexo_tensor * C = vexo_view_3d(ctx.get(), base, 16, 5, 2, base->nb[1], base->nb[2], 0);
    vexo_tensor * s = f32({ 16, 64, 2 }), * x = f32({ 64, 5, 2 }), * dt = f32({ 64, 5, 2 }), * A = f32({ 16, 64 });
    vexo_tensor * strided = vexo_ssm_scan(ctx.get(), s, x, dt, A, B, C);
    EXPECT_EQ(srcs_of(strided), srcs({ s, x, dt, A, B, C }));
}

TEST_F(SsmScan, FatalChecks) {
    // Starts from the valid defaults on each call, so changes made by one entry do not carry over
    // to the next.
    auto with = [&](std::function<void(operands &)> change) {
        operands o;
        change(o);
        scan(o);
    };
    // In the first entry dt has 6 tokens instead of 5 too, so the layout must be reported before
    // the shape. transposed(5, 16) has values 64 bytes apart where 4 are required. The last entry
    // changes B and C together, because changing one would already fail the comparison between
    // them.
    expect_failed_asserts({
        // contiguity before shapes
        { "vexo_is_contiguous(x)",
          [&] { vexo_ssm_scan(ctx.get(), f32({ 16, 64, 2 }), transposed(64, 5), f32({ 64, 6 }), f32({ 16, 64 }),
                              f32({ 16, 5, 2 }), f32({ 16, 5, 2 })); } },
        { "vexo_is_matrix(A)", [&] { with([](operands & o) { o.A = { 16, 64, 2, 1 }; }); } },
        { "C->nb[0] == vexo_type_size(C->type)",
          [&] { vexo_ssm_scan(ctx.get(), f32({ 16, 64, 2 }), f32({ 64, 5, 2 }), f32({ 64, 5, 2 }), f32({ 16, 64 }),
                              f32({ 5, 16 }), transposed(5, 16)); } },
        { "vexo_are_same_shape(x, dt)", [&] { with([](operands & o) { o.dt = { 64, 4, 2, 1 }; }); } },
        { "vexo_are_same_shape(B, C)", [&] { with([](operands & o) { o.C = { 16, 4, 2, 1 }; }); } },
        { "s->ne[2] == n_seqs", [&] { with([](operands & o) { o.s = { 16, 64, 3, 1 }; }); } },
        { "A->ne[0] == d_state", [&] { with([](operands & o) { o.A = { 8, 64, 1, 1 }; }); } },
        { "B->ne[1] == n_seq_tokens",
          [&] { with([](operands & o) { o.B = o.C = { 16, 4, 2, 1 }; }); } },
    });
}

// Fixture that derives the shapes of the six operands from four numbers, S, H, tokens and
// sequences. It keeps the operands so that a test can compare them with the recorded sources.
class Wkv6 : public Ops {
protected:
    // the operands of the last call, in argument order
    std::array<vexo_tensor *, 6> operands{};

    vexo_tensor * wkv6(int64_t S, int64_t H, int64_t n_tokens, int64_t n_seqs, sizes v_shape = {},
                       int64_t k_ne1 = 1, int64_t state_ne0 = 0) {
        // An empty shape stands for the regular shape of v. A state_ne0 of 0 is handled in the
        // same way further down, so a test overrides just the operand it wants to spoil.
        if (v_shape == sizes{}) {
            v_shape = { 1, S, H, n_tokens };
        }
        // The order must match the parameters of vexo_rwkv_wkv6(), as the elements are passed by
        // index below.
        operands = {
            f32({ S, k_ne1, H, n_tokens }),                                  // k
            vexo_new_tensor(ctx.get(), VEXO_TYPE_F32, 4, v_shape.data()),    // v
            f32({ 1, S, H, n_tokens }),                                      // r
            f32({ S, H }),                                                   // tf
            f32({ 1, S, H, n_tokens }),                                      // td
            f32({ state_ne0 != 0 ? state_ne0 : S * S * H, n_seqs }),         // state
        };
        const auto & o = operands;
        return vexo_rwkv_wkv6(ctx.get(), o[0], o[1], o[2], o[3], o[4], o[5]);
    }
};

TEST_F(Wkv6, OutputsThenStates) {
    // A row holds S*H values. The rows are the tokens followed by S rows of state per sequence: 7
    // + 64*1 = 71, 7 + 64*2 = 135, and 1 + 4*3 = 13 for the small case with rows of 4*2 = 8.
    const struct {
        int64_t S, H, n_tokens, n_seqs;
        sizes   expected;
    } cases[] = {
        { 64, 32, 7, 1, { 2048, 71, 1, 1 } },
        { 64, 32, 7, 2, { 2048, 135, 1, 1 } },
        { 4, 2, 1, 3, { 8, 13, 1, 1 } },
    };
    for (const auto & c : cases) {
        vexo_tensor * r = wkv6(c.S, c.H, c.n_tokens, c.n_seqs);
        EXPECT_EQ(r->op, VEXO_OP_RWKV_WKV6);
        expect_new(r, VEXO_TYPE_F32, c.expected);
        EXPECT_EQ(srcs_of(r), srcs({ operands[0], operands[1], operands[2], operands[3], operands[4], operands[5] }));
        EXPECT_EQ(words_of(r), words{});
    }
}

TEST_F(Wkv6, FatalChecks) {
    // v has 6 tokens where k has 7, and the short state has 64*64*31 values where 64*64*32 are
    // needed. The last entry calls the constructor directly, because wkv6() builds packed states
    // and cannot produce a transposed one.
    expect_failed_asserts({
        { "k->ne[1] == 1", [&] { wkv6(64, 32, 7, 1, {}, 2); } },
        { "v->ne[0] == 1 && v->ne[1] == S && v->ne[2] == H && v->ne[3] == n_tokens",
          [&] { wkv6(64, 32, 7, 1, { 1, 64, 32, 6 }); } },
        { "vexo_nelements(state) == S * S * H * n_seqs", [&] { wkv6(64, 32, 7, 1, {}, 1, 64 * 64 * 31); } },
        { "vexo_is_contiguous(state)",
          [&] { vexo_rwkv_wkv6(ctx.get(), f32({ 4, 1, 2, 1 }), f32({ 1, 4, 2, 1 }), f32({ 1, 4, 2, 1 }),
                               f32({ 4, 2 }), f32({ 1, 4, 2, 1 }), transposed(4, 8)); } },
    });
}
