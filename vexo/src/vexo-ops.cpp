// Operator constructors for arithmetic, shapes, copies and views: each checks
// its operands, creates the result tensor and records the operation, its
// parameter words and its sources for the CPU backend to compute later.
// The attention, rotary, sorting and recurrent constructors live in
// vexo-ops-attn.cpp.
#include "vexo-impl.h"

#include <string.h>

// ---- shared helpers ---------------------------------------------------------

// The result of an operation on a: a new packed tensor like a, or a view of a
// when the operation overwrites its operand.
static struct vexo_tensor * vexo_result_like(struct vexo_context * ctx, struct vexo_tensor * a, bool inplace) {
    return inplace ? vexo_view_tensor(ctx, a) : vexo_dup_tensor(ctx, a);
}

// Words 0 and 1 hold a view's byte offset as one 64-bit value.
static void vexo_set_view_offset(struct vexo_tensor * tensor, size_t offset) {
    // A build whose size_t is 4 bytes stops here; otherwise the copy below would fill word 0 and
    // leave word 1 out of the offset.
    static_assert(sizeof(offset) == 2 * sizeof(int32_t), "a view offset takes two parameter words");
    vexo_set_op_params(tensor, &offset, sizeof(offset));
}

// ---- element-wise operations of two operands ----------------------------------

static struct vexo_tensor * vexo_binary_impl(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b,
                                             enum vexo_op op, bool inplace) {
    // The operands are not interchangeable: b is repeated to a's shape, so the result takes its
    // sizes from a. With a [4, 3] and b [4, 1] the single row of b serves the three rows of a;
    // with the two swapped the assertion stops the program.
    VEXO_ASSERT(vexo_can_repeat(b, a));

    struct vexo_tensor * result = vexo_result_like(ctx, a, inplace);

    // a stays recorded as a source even when the result is a view of it, so whatever produces a
    // still has to run before this node.
    result->op     = op;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

// With inplace set, the result shares a's data and computing the node overwrites a. Another node
// that still needs the old values of a must then run before this one.
struct vexo_tensor * vexo_add_impl(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b,
                                   bool inplace) {
    return vexo_binary_impl(ctx, a, b, VEXO_OP_ADD, inplace);
}

struct vexo_tensor * vexo_sub_impl(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b,
                                   bool inplace) {
    return vexo_binary_impl(ctx, a, b, VEXO_OP_SUB, inplace);
}

struct vexo_tensor * vexo_mul_impl(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b,
                                   bool inplace) {
    return vexo_binary_impl(ctx, a, b, VEXO_OP_MUL, inplace);
}

struct vexo_tensor * vexo_div_impl(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b,
                                   bool inplace) {
    return vexo_binary_impl(ctx, a, b, VEXO_OP_DIV, inplace);
}

// The four plain forms pass false for inplace, so a keeps its values; a caller that wants a
// overwritten goes to the matching _impl function.
struct vexo_tensor * vexo_add(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b) {
    return vexo_add_impl(ctx, a, b, false);
}

struct vexo_tensor * vexo_sub(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b) {
    return vexo_sub_impl(ctx, a, b, false);
}

struct vexo_tensor * vexo_mul(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b) {
    return vexo_mul_impl(ctx, a, b, false);
}

struct vexo_tensor * vexo_div(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b) {
    return vexo_div_impl(ctx, a, b, false);
}

// ---- single-operand operations ----------------------------------------------

// An operation of a alone into a new tensor like a.
static struct vexo_tensor * vexo_map_impl(struct vexo_context * ctx, struct vexo_tensor * a, enum vexo_op op) {
    // No layout check and no parameter words here: a caller with a requirement on a asserts it
    // beforehand, and one with a parameter writes it into the returned node.
    struct vexo_tensor * result = vexo_dup_tensor(ctx, a);

    result->op     = op;
    result->src[0] = a;

    return result;
}

struct vexo_tensor * vexo_sqr(struct vexo_context * ctx, struct vexo_tensor * a) {
    return vexo_map_impl(ctx, a, VEXO_OP_SQR);
}

struct vexo_tensor * vexo_sum_rows(struct vexo_context * ctx, struct vexo_tensor * a) {
    // Dimension 0 collapses to 1 and the others stay, which leaves one value per row: a [5, 3, 2,
    // 1] gives [1, 3, 2, 1], six sums. The result keeps a's type.
    const int64_t ne[VEXO_MAX_DIMS] = { 1, a->ne[1], a->ne[2], a->ne[3] };
    struct vexo_tensor * result = vexo_new_tensor(ctx, a->type, VEXO_MAX_DIMS, ne);

    result->op     = VEXO_OP_SUM_ROWS;
    result->src[0] = a;

    return result;
}

struct vexo_tensor * vexo_norm(struct vexo_context * ctx, struct vexo_tensor * a, float eps) {
    struct vexo_tensor * result = vexo_map_impl(ctx, a, VEXO_OP_NORM);
    // eps can be written after the node is built because nothing is computed yet; the kernel finds
    // it in word 0 when the graph runs.
    vexo_set_op_params_f32(result, 0, eps);
    return result;
}

struct vexo_tensor * vexo_rms_norm(struct vexo_context * ctx, struct vexo_tensor * a, float eps) {
    struct vexo_tensor * result = vexo_map_impl(ctx, a, VEXO_OP_RMS_NORM);
    vexo_set_op_params_f32(result, 0, eps);
    return result;
}

struct vexo_tensor * vexo_scale(struct vexo_context * ctx, struct vexo_tensor * a, float s) {
    // Among the operations built on vexo_map_impl, scaling is the one that restricts the memory
    // layout of its operand.
    VEXO_ASSERT(vexo_is_padded_1d(a));

    struct vexo_tensor * result = vexo_map_impl(ctx, a, VEXO_OP_SCALE);
    vexo_set_op_params_f32(result, 0, s);
    return result;
}

// Since the result is a view of a, the values outside the range are lost once this node has run. A
// caller that still needs them has to take a copy that is computed earlier, for example with
// vexo_cont.
struct vexo_tensor * vexo_clamp(struct vexo_context * ctx, struct vexo_tensor * a, float min, float max) {
    // clamping always overwrites its operand
    struct vexo_tensor * result = vexo_view_tensor(ctx, a);

    vexo_set_op_params_f32(result, 0, min);
    vexo_set_op_params_f32(result, 1, max);

    result->op     = VEXO_OP_CLAMP;
    result->src[0] = a;

    return result;
}

// ---- unary functions --------------------------------------------------------

// The kernels walk a row at a time, so only the rows need to be packed.
static struct vexo_tensor * vexo_unary_impl(struct vexo_context * ctx, struct vexo_tensor * a, enum vexo_unary_op op) {
    VEXO_ASSERT(vexo_is_contiguous_1(a));

    struct vexo_tensor * result = vexo_dup_tensor(ctx, a);

    // The node's op is the same for the whole family, and word 0 alone tells a relu from a tanh.
    // Code that compares or dispatches nodes by op must therefore look at this word too, and a
    // function with a parameter of its own would have to put it in a later word.
    vexo_set_op_params_i32(result, 0, (int32_t) op);

    result->op     = VEXO_OP_UNARY;
    result->src[0] = a;

    return result;
}

struct vexo_tensor * vexo_neg(struct vexo_context * ctx, struct vexo_tensor * a) {
    return vexo_unary_impl(ctx, a, VEXO_UNARY_OP_NEG);
}

struct vexo_tensor * vexo_tanh(struct vexo_context * ctx, struct vexo_tensor * a) {
    return vexo_unary_impl(ctx, a, VEXO_UNARY_OP_TANH);
}

struct vexo_tensor * vexo_relu(struct vexo_context * ctx, struct vexo_tensor * a) {
    return vexo_unary_impl(ctx, a, VEXO_UNARY_OP_RELU);
}

struct vexo_tensor * vexo_sigmoid(struct vexo_context * ctx, struct vexo_tensor * a) {
    return vexo_unary_impl(ctx, a, VEXO_UNARY_OP_SIGMOID);
}

struct vexo_tensor * vexo_gelu(struct vexo_context * ctx, struct vexo_tensor * a) {
    return vexo_unary_impl(ctx, a, VEXO_UNARY_OP_GELU);
}

struct vexo_tensor * vexo_silu(struct vexo_context * ctx, struct vexo_tensor * a) {
    return vexo_unary_impl(ctx, a, VEXO_UNARY_OP_SILU);
}

struct vexo_tensor * vexo_exp(struct vexo_context * ctx, struct vexo_tensor * a) {
    return vexo_unary_impl(ctx, a, VEXO_UNARY_OP_EXP);
}

// ---- broadcasting and joining -----------------------------------------------

struct vexo_tensor * vexo_repeat(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b) {
    // The roles are the reverse of the binary operations: here a is the small tensor and b the
    // shape to reach. An a of [4, 1, 1, 1] and a b of [4, 3, 1, 1] give a [4, 3, 1, 1] result with
    // a's row three times.
    VEXO_ASSERT(vexo_can_repeat(a, b));

    struct vexo_tensor * result = vexo_new_tensor(ctx, a->type, VEXO_MAX_DIMS, b->ne);

    // b gives only the shape, so the graph does not depend on it
    result->op     = VEXO_OP_REPEAT;
    result->src[0] = a;

    return result;
}

struct vexo_tensor * vexo_concat(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b, int dim) {
    VEXO_ASSERT(dim >= 0 && dim < VEXO_MAX_DIMS);

    int64_t ne[VEXO_MAX_DIMS];
    // The sizes add up along dim and must agree everywhere else. Joining [4, 3, 2, 1] and [4, 5,
    // 2, 1] along dim 1 gives [4, 8, 2, 1]; along dim 0 the same pair fails at d = 1, because 3
    // differs from 5.
    for (int d = 0; d < VEXO_MAX_DIMS; ++d) {
        if (d == dim) {
            ne[d] = a->ne[d] + b->ne[d];
            continue;
        }
        VEXO_ASSERT(a->ne[d] == b->ne[d]);
        ne[d] = a->ne[d];
    }

    struct vexo_tensor * result = vexo_new_tensor(ctx, a->type, VEXO_MAX_DIMS, ne);

    // The kernel needs the dimension recorded, because the shapes do not always reveal it: a 1 by
    // 1 pair joined along dim 0 differs from one joined along dim 1 only in the result.
    vexo_set_op_params_i32(result, 0, dim);

    result->op     = VEXO_OP_CONCAT;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

// ---- matrix products --------------------------------------------------------

struct vexo_tensor * vexo_mul_mat(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b) {
    // Both operands hold their vectors as rows of the same length, ne[0], and a result element is
    // the product of one row of a with one row of b. So a [64, 32] and b [64, 10] give [32, 10],
    // with no transposing of b by the caller.
    VEXO_ASSERT(vexo_can_mul_mat(a, b));
    // A transposed a has the elements of a row spread over memory. Such an operand has to go
    // through vexo_cont first, which gives it packed rows.
    VEXO_ASSERT(!vexo_is_transposed(a));

    // [a.ne1, b.ne1, b.ne2, b.ne3]: a's outer dimensions broadcast over b's
    const int64_t ne[VEXO_MAX_DIMS] = { a->ne[1], b->ne[1], b->ne[2], b->ne[3] };
    struct vexo_tensor * result = vexo_new_tensor(ctx, VEXO_TYPE_F32, VEXO_MAX_DIMS, ne);

    // The word is written here so that calling vexo_mul_mat_set_prec stays optional.
    vexo_set_op_params_i32(result, 0, VEXO_PREC_DEFAULT);

    result->op     = VEXO_OP_MUL_MAT;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

// Changes a product node after it was built, so it has to be called before the graph is computed.
// The assertion matters because word 0 means something else on other nodes, such as the dimension
// of a concat or the eps of a norm, and would be overwritten there without notice.
void vexo_mul_mat_set_prec(struct vexo_tensor * a, enum vexo_prec prec) {
    VEXO_ASSERT(a->op == VEXO_OP_MUL_MAT);

    vexo_set_op_params_i32(a, 0, (int32_t) prec);
}

// A matrix product in which each token picks its own matrices. With as [64, 32, 8], b [64, 1, 10]
// and ids [2, 10], each of the 10 tokens is multiplied by 2 of the 8 matrices, giving [32, 2, 10,
// 1]. The node carries no precision word, and vexo_mul_mat_set_prec rejects it because its op
// differs.
struct vexo_tensor * vexo_mul_mat_id(struct vexo_context * ctx, struct vexo_tensor * as, struct vexo_tensor * b,
                                     struct vexo_tensor * ids) {
    VEXO_ASSERT(!vexo_is_transposed(as));
    VEXO_ASSERT(ids->type == VEXO_TYPE_I32);

    VEXO_ASSERT(as->ne[3] == 1);                      // as is 3-D: one matrix per expert
    VEXO_ASSERT(b->ne[3] == 1);                       // b is 3-D
    VEXO_ASSERT(ids->ne[2] == 1 && ids->ne[3] == 1);  // ids is 2-D
    VEXO_ASSERT(ids->ne[1] == b->ne[2]);              // one row of expert numbers per token
    VEXO_ASSERT(as->ne[0] == b->ne[0]);               // same row length
    // With 2 experts chosen per token, b may have 1 row per token, shared by both experts, or 2
    // rows, one for each; 3 rows would fail, since 2 % 3 is 2.
    VEXO_ASSERT(ids->ne[0] % b->ne[1] == 0);          // b's rows broadcast over the chosen experts

    // [as.ne1, n_expert_used, n_tokens, 1]
    const int64_t ne[VEXO_MAX_DIMS] = { as->ne[1], ids->ne[0], b->ne[2], 1 };
    struct vexo_tensor * result = vexo_new_tensor(ctx, VEXO_TYPE_F32, VEXO_MAX_DIMS, ne);

    result->op     = VEXO_OP_MUL_MAT_ID;
    result->src[0] = as;
    result->src[1] = b;
    result->src[2] = ids;

    return result;
}

// ---- copies -----------------------------------------------------------------

struct vexo_tensor * vexo_cpy(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b) {
    // Only the element counts have to agree, so a [6, 4] tensor may be copied into a [24] one, and
    // the types may differ as well. The result takes its shape and type from b.
    VEXO_ASSERT(vexo_nelements(a) == vexo_nelements(b));

    // the result shares b's data: the copy lands in b, and whoever reads the
    // result depends on the copy having run
    struct vexo_tensor * result = vexo_view_tensor(ctx, b);
    // With b named "cache" and a named "cur" the result is called "cache (copy of cur)"; with an
    // unnamed b it is "cur (copy)".
    if (strlen(b->name) > 0) {
        vexo_format_name(result, "%s (copy of %s)", b->name, a->name);
    } else {
        vexo_format_name(result, "%s (copy)", a->name);
    }

    result->op     = VEXO_OP_CPY;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

// Unlike vexo_cpy this needs no destination from the caller: it makes a new tensor with a's sizes
// and the requested type, and has the copy kernel fill it.
struct vexo_tensor * vexo_cast(struct vexo_context * ctx, struct vexo_tensor * a, enum vexo_type type) {
    struct vexo_tensor * result = vexo_new_tensor(ctx, type, VEXO_MAX_DIMS, a->ne);
    vexo_format_name(result, "%s (copy)", a->name);

    // the copy kernel writes into src[1]; here that is the result itself
    result->op     = VEXO_OP_CPY;
    result->src[0] = a;
    // The node is its own source here. Code that walks the graph through src has to mark a node as
    // visited before descending into its sources, or it would go round this loop forever.
    result->src[1] = result;

    return result;
}

// Gives a packed copy with a's shape. It is the step to take between vexo_permute or
// vexo_transpose, which only rearrange strides, and the reshape functions, which insist on
// contiguous data.
struct vexo_tensor * vexo_cont(struct vexo_context * ctx, struct vexo_tensor * a) {
    struct vexo_tensor * result = vexo_dup_tensor(ctx, a);
    vexo_format_name(result, "%s (cont)", a->name);

    result->op     = VEXO_OP_CONT;
    result->src[0] = a;

    return result;
}

// Packs and reshapes in one node, so a need not be contiguous as it must be for vexo_reshape_2d. A
// permuted [8, 4, 10, 1] tensor can become [32, 10] directly, both holding 320 elements.
struct vexo_tensor * vexo_cont_2d(struct vexo_context * ctx, struct vexo_tensor * a, int64_t ne0, int64_t ne1) {
    const int64_t ne2 = 1;
    const int64_t ne3 = 1;
    VEXO_ASSERT(vexo_nelements(a) == (ne0*ne1*ne2*ne3));

    const int64_t ne[VEXO_MAX_DIMS] = { ne0, ne1, ne2, ne3 };
    struct vexo_tensor * result = vexo_new_tensor(ctx, a->type, VEXO_MAX_DIMS, ne);
    vexo_format_name(result, "%s (cont)", a->name);

    result->op     = VEXO_OP_CONT;
    result->src[0] = a;

    return result;
}

struct vexo_tensor * vexo_set_impl(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b,
                                   size_t nb1, size_t nb2, size_t nb3, size_t offset, bool inplace) {
    VEXO_ASSERT(vexo_nelements(a) >= vexo_nelements(b));

    struct vexo_tensor * result = vexo_result_like(ctx, a, inplace);

    // the kernel reads the offset back from one 32-bit word
    VEXO_ASSERT(offset < (size_t)(1 << 30));

    // The order of these words is a contract with the kernel: three strides, the offset, then the
    // in-place flag. The bound above keeps the offset under 1073741824, so the cast to a signed
    // 32-bit word preserves it. The flag is needed because a is recorded as the source in both
    // cases.
    const int32_t params[] = { (int32_t) nb1, (int32_t) nb2, (int32_t) nb3, (int32_t) offset, inplace ? 1 : 0 };
    vexo_set_op_params(result, params, sizeof(params));

    result->op     = VEXO_OP_SET;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

// Hands on a's own strides, so just the offset is left for the caller to choose, and works out of
// place, leaving a unchanged.
struct vexo_tensor * vexo_set_1d(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b,
                                 size_t offset) {
    return vexo_set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, false);
}

// ---- views ------------------------------------------------------------------

// A reshaped view: n_dims sizes with packed strides over a's data.
static struct vexo_tensor * vexo_reshape_impl(struct vexo_context * ctx, struct vexo_tensor * a, int n_dims,
                                              const int64_t * ne) {
    // Passing a as the view source with offset 0 means that no data is copied: a write through the
    // reshaped tensor is a write to a.
    struct vexo_tensor * result = vexo_new_tensor_impl(ctx, a->type, n_dims, ne, a, 0);
    vexo_format_name(result, "%s (reshaped)", a->name);

    result->op     = VEXO_OP_RESHAPE;
    result->src[0] = a;

    return result;
}

struct vexo_tensor * vexo_reshape_1d(struct vexo_context * ctx, struct vexo_tensor * a, int64_t ne0) {
    // The new strides follow from the new sizes alone. On a permuted or gapped tensor they would
    // address the wrong elements, so the four reshape functions require contiguous data and an
    // unchanged element count.
    VEXO_ASSERT(vexo_is_contiguous(a));
    VEXO_ASSERT(vexo_nelements(a) == ne0);

    const int64_t ne[1] = { ne0 };
    return vexo_reshape_impl(ctx, a, 1, ne);
}

struct vexo_tensor * vexo_reshape_2d(struct vexo_context * ctx, struct vexo_tensor * a, int64_t ne0, int64_t ne1) {
    VEXO_ASSERT(vexo_is_contiguous(a));
    VEXO_ASSERT(vexo_nelements(a) == ne0*ne1);

    const int64_t ne[2] = { ne0, ne1 };
    return vexo_reshape_impl(ctx, a, 2, ne);
}

struct vexo_tensor * vexo_reshape_3d(struct vexo_context * ctx, struct vexo_tensor * a, int64_t ne0, int64_t ne1,
                                     int64_t ne2) {
    // Typical use is splitting a dimension: [512, 10] becomes [64, 8, 10], since both have 5120
    // elements, and the row of 512 turns into 8 consecutive pieces of 64.
    VEXO_ASSERT(vexo_is_contiguous(a));
    VEXO_ASSERT(vexo_nelements(a) == ne0*ne1*ne2);

    const int64_t ne[3] = { ne0, ne1, ne2 };
    return vexo_reshape_impl(ctx, a, 3, ne);
}

struct vexo_tensor * vexo_reshape_4d(struct vexo_context * ctx, struct vexo_tensor * a, int64_t ne0, int64_t ne1,
                                     int64_t ne2, int64_t ne3) {
    VEXO_ASSERT(vexo_is_contiguous(a));
    VEXO_ASSERT(vexo_nelements(a) == ne0*ne1*ne2*ne3);

    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    return vexo_reshape_impl(ctx, a, 4, ne);
}

// A view of n_dims sizes at a byte offset into a; tensor creation checks that
// the packed extent stays inside a's data. The caller sets strides beyond
// the packed ones.
static struct vexo_tensor * vexo_view_impl(struct vexo_context * ctx, struct vexo_tensor * a, int n_dims,
                                           const int64_t * ne, size_t offset) {
    struct vexo_tensor * result = vexo_new_tensor_impl(ctx, a->type, n_dims, ne, a, offset);
    vexo_format_name(result, "%s (view)", a->name);

    // The same offset goes to tensor creation above and into the node's words, and the two have to
    // stay equal.
    vexo_set_view_offset(result, offset);

    result->op     = VEXO_OP_VIEW;
    result->src[0] = a;

    return result;
}

// The offset counts bytes, not elements: 50 F32 values starting at element 100 take ne0 = 50 and
// offset = 400. Packed strides are right for a single row, so none are adjusted.
struct vexo_tensor * vexo_view_1d(struct vexo_context * ctx, struct vexo_tensor * a, int64_t ne0, size_t offset) {
    const int64_t ne[1] = { ne0 };
    return vexo_view_impl(ctx, a, 1, ne, offset);
}

struct vexo_tensor * vexo_view_2d(struct vexo_context * ctx, struct vexo_tensor * a, int64_t ne0, int64_t ne1,
                                  size_t nb1, size_t offset) {
    const int64_t ne[2] = { ne0, ne1 };
    struct vexo_tensor * result = vexo_view_impl(ctx, a, 2, ne, offset);

    // Creation left packed strides, which this replaces with the real distance between rows. A
    // window 16 wide and 10 high in an F32 matrix 64 wide has a packed stride of 64 bytes but
    // needs nb1 = 256; nb[2] and nb[3] then become 2560. nb[1] must be set first because nb[2] is
    // derived from it. The size check at creation did not see nb1, so the caller has to choose
    // values that keep the last row inside a.
    result->nb[1] = nb1;
    result->nb[2] = result->nb[1]*ne1;
    result->nb[3] = result->nb[2];

    return result;
}

struct vexo_tensor * vexo_view_3d(struct vexo_context * ctx, struct vexo_tensor * a, int64_t ne0, int64_t ne1,
                                  int64_t ne2, size_t nb1, size_t nb2, size_t offset) {
    const int64_t ne[3] = { ne0, ne1, ne2 };
    struct vexo_tensor * result = vexo_view_impl(ctx, a, 3, ne, offset);

    // Both strides come from the caller, and nb2 need not equal nb1*ne1: a view of the first few
    // rows of each plane passes a's own nb[1] and nb[2] and thereby skips the remaining rows. As
    // in the 2-D case, the caller must keep the far end inside a.
    result->nb[1] = nb1;
    result->nb[2] = nb2;
    result->nb[3] = result->nb[2]*ne2;

    return result;
}

struct vexo_tensor * vexo_permute(struct vexo_context * ctx, struct vexo_tensor * a, int axis0, int axis1, int axis2,
                                  int axis3) {
    // Together these checks make the axes a permutation. That is what lets the loop below fill
    // each entry of ne and nb exactly once; a repeated axis would leave another entry
    // uninitialized.
    VEXO_ASSERT(axis0 >= 0 && axis0 < VEXO_MAX_DIMS);
    VEXO_ASSERT(axis1 >= 0 && axis1 < VEXO_MAX_DIMS);
    VEXO_ASSERT(axis2 >= 0 && axis2 < VEXO_MAX_DIMS);
    VEXO_ASSERT(axis3 >= 0 && axis3 < VEXO_MAX_DIMS);

    VEXO_ASSERT(axis0 != axis1);
    VEXO_ASSERT(axis0 != axis2);
    VEXO_ASSERT(axis0 != axis3);
    VEXO_ASSERT(axis1 != axis2);
    VEXO_ASSERT(axis1 != axis3);
    VEXO_ASSERT(axis2 != axis3);

    struct vexo_tensor * result = vexo_view_tensor(ctx, a);
    vexo_format_name(result, "%s (permuted)", a->name);

    // dimension i of a moves to position axis_i
    const int axes[VEXO_MAX_DIMS] = { axis0, axis1, axis2, axis3 };
    int64_t ne[VEXO_MAX_DIMS];
    size_t  nb[VEXO_MAX_DIMS];
    // Sizes and strides move together, so the same elements are reached in a new order without
    // touching the data. A packed F32 [64, 8, 10, 1] has strides 4, 256, 2048, 20480; with axes 2,
    // 0, 1, 3 it becomes [8, 10, 64, 1] with strides 256, 2048, 4, 20480. Note the direction: the
    // axes say where a dimension goes, not where it comes from.
    for (int i = 0; i < VEXO_MAX_DIMS; ++i) {
        ne[axes[i]] = a->ne[i];
        nb[axes[i]] = a->nb[i];
    }
    for (int i = 0; i < VEXO_MAX_DIMS; ++i) {
        result->ne[i] = ne[i];
        result->nb[i] = nb[i];
    }

    vexo_set_op_params(result, axes, sizeof(axes));

    result->op     = VEXO_OP_PERMUTE;
    result->src[0] = a;

    return result;
}

struct vexo_tensor * vexo_transpose(struct vexo_context * ctx, struct vexo_tensor * a) {
    struct vexo_tensor * result = vexo_view_tensor(ctx, a);
    vexo_format_name(result, "%s (transposed)", a->name);

    // The values are read from a rather than from the result, whose ne[0] is already overwritten
    // when ne[1] is set. A packed F32 [3, 2] with strides 4 and 12 becomes [2, 3] with strides 12
    // and 4. The shape matches a permute with axes 1, 0, 2, 3, but the node has its own op and
    // records no axes.
    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];

    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];

    result->op     = VEXO_OP_TRANSPOSE;
    result->src[0] = a;

    return result;
}

// ---- row gathering ----------------------------------------------------------

struct vexo_tensor * vexo_get_rows(struct vexo_context * ctx, struct vexo_tensor * a, struct vexo_tensor * b) {
    // Each plane of a has its own list of row numbers in b, hence one row of b per plane.
    VEXO_ASSERT(a->ne[2] == b->ne[1]);
    // b's first three sizes become dimensions 1 to 3 of the result, behind the row length, so
    // there is no room for a fourth.
    VEXO_ASSERT(b->ne[3] == 1);
    VEXO_ASSERT(b->type == VEXO_TYPE_I32);

    // quantized and half-precision rows come out widened to single precision
    const enum vexo_type type = a->type == VEXO_TYPE_I32 ? VEXO_TYPE_I32 : VEXO_TYPE_F32;

    // [a.ne0, rows per plane, planes of a, b.ne2]
    const int64_t ne[VEXO_MAX_DIMS] = { a->ne[0], b->ne[0], b->ne[1], b->ne[2] };
    // Looking up 7 rows in a [512, 1000] table gives [512, 7, 1, 1]. An I32 table keeps its type,
    // which matters for large values: single precision cannot hold every integer above 16777216.
    struct vexo_tensor * result = vexo_new_tensor(ctx, type, VEXO_MAX_DIMS, ne);

    result->op     = VEXO_OP_GET_ROWS;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}
