// Element types: the traits table every size computation goes through, the
// operator names, the shape predicates and the 16-bit float conversions.
#include "vexo-impl.h"
#include "vexo-quants.h"

// Describes element types and operators through constant tables and answers size and shape
// questions about tensors. Enum values index those tables directly, so table order has to follow
// enum order. The size helpers read block length and block bytes from the traits, and the byte
// count and contiguity checks combine these with a tensor's sizes in ne and byte strides in nb.
// The 16-bit float row converters are plain loops, and all but the unrolled bf16 one are also
// reachable through the traits table. The only mutable state is this float array, which has 65536
// entries, one for each 16-bit pattern, and starts as zeros.
float vexo_table_f32_f16[1 << 16];

// One row per type slot; removed slots keep their numbers with block size 0.
// The block types convert through the reference quantizers and dequantizers of
// vexo-quants; q8_1 and q8_K exist only as the second operand of dot products
// (q8_1 has no way back to floats, q8_K is converted by the CPU backend itself).
static const struct vexo_type_traits type_traits[VEXO_TYPE_COUNT] = {
    /* 0 */  { "f32",     1,   0, 4,   false, NULL, NULL },
    /* 1 */  { "f16",     1,   0, 2,   false, (vexo_to_float_t) vexo_fp16_to_fp32_row, (vexo_from_float_t) vexo_fp32_to_fp16_row },
    /* 2 */  { "q4_0",    32,  0, 18,  true,  (vexo_to_float_t) dequantize_row_q4_0, (vexo_from_float_t) quantize_row_q4_0_ref },
    /* 3 */  { "q4_1",    32,  0, 20,  true,  (vexo_to_float_t) dequantize_row_q4_1, (vexo_from_float_t) quantize_row_q4_1_ref },
    /* 4 */  { "DEPRECATED", 0, 0, 0,  false, NULL, NULL },
    /* 5 */  { "DEPRECATED", 0, 0, 0,  false, NULL, NULL },
    /* 6 */  { "q5_0",    32,  0, 22,  true,  (vexo_to_float_t) dequantize_row_q5_0, (vexo_from_float_t) quantize_row_q5_0_ref },
    /* 7 */  { "q5_1",    32,  0, 24,  true,  (vexo_to_float_t) dequantize_row_q5_1, (vexo_from_float_t) quantize_row_q5_1_ref },
    /* 8 */  { "q8_0",    32,  0, 34,  true,  (vexo_to_float_t) dequantize_row_q8_0, (vexo_from_float_t) quantize_row_q8_0_ref },
    /* 9 */  { "q8_1",    32,  0, 36,  true,  NULL, (vexo_from_float_t) quantize_row_q8_1_ref },
    /* 10 */ { "q2_K",    256, 0, 84,  true,  (vexo_to_float_t) dequantize_row_q2_K, (vexo_from_float_t) quantize_row_q2_K_ref },
    /* 11 */ { "q3_K",    256, 0, 110, true,  (vexo_to_float_t) dequantize_row_q3_K, (vexo_from_float_t) quantize_row_q3_K_ref },
    /* 12 */ { "q4_K",    256, 0, 144, true,  (vexo_to_float_t) dequantize_row_q4_K, (vexo_from_float_t) quantize_row_q4_K_ref },
    /* 13 */ { "q5_K",    256, 0, 176, true,  (vexo_to_float_t) dequantize_row_q5_K, (vexo_from_float_t) quantize_row_q5_K_ref },
    /* 14 */ { "q6_K",    256, 0, 210, true,  (vexo_to_float_t) dequantize_row_q6_K, (vexo_from_float_t) quantize_row_q6_K_ref },
    /* 15 */ { "q8_K",    256, 0, 292, true,  NULL, NULL },
    /* 16 */ { "iq2_xxs", 256, 0, 66,  true,  NULL, NULL },
    /* 17 */ { "iq2_xs",  256, 0, 74,  true,  NULL, NULL },
    /* 18 */ { "iq3_xxs", 256, 0, 98,  true,  NULL, NULL },
    /* 19 */ { "iq1_s",   256, 0, 50,  true,  NULL, NULL },
    /* 20 */ { "iq4_nl",  32,  0, 18,  true,  (vexo_to_float_t) dequantize_row_iq4_nl, (vexo_from_float_t) quantize_row_iq4_nl_ref },
    /* 21 */ { "iq3_s",   256, 0, 110, true,  NULL, NULL },
    /* 22 */ { "iq2_s",   256, 0, 82,  true,  NULL, NULL },
    /* 23 */ { "iq4_xs",  256, 0, 136, true,  (vexo_to_float_t) dequantize_row_iq4_xs, (vexo_from_float_t) quantize_row_iq4_xs_ref },
    /* 24 */ { "i8",      1,   0, 1,   false, NULL, NULL },
    /* 25 */ { "i16",     1,   0, 2,   false, NULL, NULL },
    /* 26 */ { "i32",     1,   0, 4,   false, NULL, NULL },
    /* 27 */ { "i64",     1,   0, 8,   false, NULL, NULL },
    /* 28 */ { "f64",     1,   0, 8,   false, NULL, NULL },
    /* 29 */ { "iq1_m",   256, 0, 56,  true,  NULL, NULL },
    /* 30 */ { "bf16",    1,   0, 2,   false, (vexo_to_float_t) vexo_bf16_to_fp32_row, (vexo_from_float_t) vexo_fp32_to_bf16_row_ref },
    /* 31 */ { "TYPE_Q4_0_4_4 REMOVED, use Q4_0 with runtime repacking", 0, 0, 0, false, NULL, NULL },
    /* 32 */ { "TYPE_Q4_0_4_8 REMOVED, use Q4_0 with runtime repacking", 0, 0, 0, false, NULL, NULL },
    /* 33 */ { "TYPE_Q4_0_8_8 REMOVED, use Q4_0 with runtime repacking", 0, 0, 0, false, NULL, NULL },
    /* 34 */ { "tq1_0",   256, 0, 54,  true,  (vexo_to_float_t) dequantize_row_tq1_0, (vexo_from_float_t) quantize_row_tq1_0_ref },
    /* 35 */ { "tq2_0",   256, 0, 66,  true,  (vexo_to_float_t) dequantize_row_tq2_0, (vexo_from_float_t) quantize_row_tq2_0_ref },
    /* 36 */ { "TYPE_IQ4_NL_4_4 REMOVED, use IQ4_NL with runtime repacking", 0, 0, 0, false, NULL, NULL },
    /* 37 */ { "TYPE_IQ4_NL_4_8 REMOVED, use IQ4_NL with runtime repacking", 0, 0, 0, false, NULL, NULL },
    /* 38 */ { "TYPE_IQ4_NL_8_8 REMOVED, use IQ4_NL with runtime repacking", 0, 0, 0, false, NULL, NULL },
};

// The position in this list is the operator's enum value. A new operator needs its name at the
// matching position, because two swapped names would still compile and simply report the wrong
// operator.
static const char * const op_names[VEXO_OP_COUNT] = {
    "NONE", "DUP", "ADD", "ADD1", "ACC", "SUB", "MUL", "DIV", "SQR", "SQRT", "LOG", "SIN", "COS", "SUM",
    "SUM_ROWS", "MEAN", "ARGMAX", "COUNT_EQUAL", "REPEAT", "REPEAT_BACK", "CONCAT", "SILU_BACK", "NORM",
    "RMS_NORM", "RMS_NORM_BACK", "GROUP_NORM", "MUL_MAT", "MUL_MAT_ID", "OUT_PROD", "SCALE", "SET", "CPY",
    "CONT", "RESHAPE", "VIEW", "PERMUTE", "TRANSPOSE", "GET_ROWS", "GET_ROWS_BACK", "DIAG", "DIAG_MASK_INF",
    "DIAG_MASK_ZERO", "SOFT_MAX", "SOFT_MAX_BACK", "ROPE", "ROPE_BACK", "CLAMP", "CONV_TRANSPOSE_1D",
    "IM2COL", "IM2COL_BACK", "CONV_TRANSPOSE_2D", "POOL_1D", "POOL_2D", "POOL_2D_BACK", "UPSCALE", "PAD",
    "PAD_REFLECT_1D", "ARANGE", "TIMESTEP_EMBEDDING", "ARGSORT", "LEAKY_RELU", "FLASH_ATTN_EXT",
    "FLASH_ATTN_BACK", "SSM_CONV", "SSM_SCAN", "WIN_PART", "WIN_UNPART", "GET_REL_POS", "ADD_REL_POS",
    "RWKV_WKV6", "UNARY", "MAP_UNARY", "MAP_BINARY", "MAP_CUSTOM1_F32", "MAP_CUSTOM2_F32",
    "MAP_CUSTOM3_F32", "MAP_CUSTOM1", "MAP_CUSTOM2", "MAP_CUSTOM3", "CROSS_ENTROPY_LOSS",
    "CROSS_ENTROPY_LOSS_BACK", "OPT_STEP_ADAMW",
};

// Pins the enum size, so adding or removing an operator stops the build until the name list here
// has been revisited.
static_assert(VEXO_OP_COUNT == 82, "operator count");
static_assert(sizeof(op_names) / sizeof(op_names[0]) == VEXO_OP_COUNT, "one name per operator");
static_assert(VEXO_UNARY_OP_COUNT == 14, "unary operator count");

// ---- type traits ------------------------------------------------------------

const struct vexo_type_traits * vexo_get_type_traits(enum vexo_type type) {
    // Checks the upper bound before the index is used; the smaller accessors below index the table
    // without a check and rely on the caller.
    VEXO_ASSERT(type < VEXO_TYPE_COUNT);
    // Points into static storage, so the result stays valid for the whole run and must not be
    // freed.
    return &type_traits[type];
}

const char * vexo_type_name(enum vexo_type type) {
    // The cast turns a negative value into a very large one, so a single comparison rejects both
    // ends of the range. Removed slots are still in range and return their placeholder text, for
    // example "DEPRECATED" for 4.
    return (unsigned) type < VEXO_TYPE_COUNT ? type_traits[type].type_name : "NONE";
}

int64_t vexo_blck_size(enum vexo_type type) {
    // Elements per block: 1 for plain types, 32 or 256 for block types, and 0 for removed slots,
    // which therefore must not reach a division.
    return type_traits[type].blck_size;
}

size_t vexo_type_size(enum vexo_type type) {
    // Bytes per block, not per element: q4_0 gives 18 for 32 elements.
    return type_traits[type].type_size;
}

bool vexo_is_quantized(enum vexo_type type) {
    // True for exactly those rows whose block size is above 1, so f16 and bf16 do not count as
    // quantized.
    return type_traits[type].is_quantized;
}

size_t vexo_row_size(enum vexo_type type, int64_t ne) {
    // Multiplies before dividing, since 18/32 would already truncate to 0. For q4_0 and 64
    // elements this is 18*64/32 = 36 bytes. ne should be a multiple of the block size, otherwise
    // the division drops the fraction.
    return vexo_type_size(type)*ne/vexo_blck_size(type);
}

const char * vexo_op_name(enum vexo_op op) {
    return op_names[op];
}

bool vexo_guid_matches(vexo_guid_t guid_a, vexo_guid_t guid_b) {
    // The length is taken from the type vexo_guid, so the identifiers' bytes are compared rather
    // than their addresses.
    return memcmp(guid_a, guid_b, sizeof(vexo_guid)) == 0;
}

// ---- tensor measures ----------------------------------------------------------

int64_t vexo_nelements(const struct vexo_tensor * tensor) {
    // Counts elements, not blocks. Unused dimensions must hold 1, because a single 0 makes the
    // whole product 0.
    return tensor->ne[0]*tensor->ne[1]*tensor->ne[2]*tensor->ne[3];
}

int64_t vexo_nrows(const struct vexo_tensor * tensor) {
    // ne[0] is left out, so the row length has no influence on the result.
    return tensor->ne[1]*tensor->ne[2]*tensor->ne[3];
}

// Measures the span from the first byte to the end of the last element by walking to the last
// index in each dimension. Gaps between rows are therefore included, and the order of the strides
// does not matter. An f32 tensor of 4x3 with nb[1] = 32 gives 4 + 3*4 + 2*32 = 80 bytes, while
// packed rows of 16 bytes give 48.
size_t vexo_nbytes(const struct vexo_tensor * tensor) {
    size_t nbytes;
    const size_t blck_size = (size_t) vexo_blck_size(tensor->type);
    if (blck_size == 1) {
        nbytes = vexo_type_size(tensor->type);
        for (int i = 0; i < VEXO_MAX_DIMS; ++i) {
            nbytes += (tensor->ne[i] - 1)*tensor->nb[i];
        }
    } else {
        // For block types nb[0] is the step between blocks, so the first row is computed whole: 64
        // q4_0 elements with nb[0] = 18 take 64*18/32 = 36 bytes. The loop then starts at
        // dimension 1.
        nbytes = tensor->ne[0]*tensor->nb[0]/blck_size;
        for (int i = 1; i < VEXO_MAX_DIMS; ++i) {
            nbytes += (tensor->ne[i] - 1)*tensor->nb[i];
        }
    }
    return nbytes;
}

size_t vexo_element_size(const struct vexo_tensor * tensor) {
    // For block types this is the size of a whole block.
    return vexo_type_size(tensor->type);
}

enum vexo_unary_op vexo_get_unary_op(const struct vexo_tensor * tensor) {
    // Parameter slot 0 is read as a unary operator only for a UNARY node, hence the check before
    // the cast.
    VEXO_ASSERT(tensor->op == VEXO_OP_UNARY);
    return (enum vexo_unary_op) vexo_get_op_params_i32(tensor, 0);
}

// ---- shape predicates -----------------------------------------------------------

bool vexo_is_scalar(const struct vexo_tensor * tensor) {
    return tensor->ne[0] == 1 && tensor->ne[1] == 1 && tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

bool vexo_is_vector(const struct vexo_tensor * tensor) {
    // The predicates nest: a scalar is also a vector, a vector is also a matrix, and a matrix is
    // also 3d.
    return tensor->ne[1] == 1 && tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

bool vexo_is_matrix(const struct vexo_tensor * tensor) {
    return tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

bool vexo_is_3d(const struct vexo_tensor * tensor) {
    return tensor->ne[3] == 1;
}

int vexo_n_dims(const struct vexo_tensor * tensor) {
    // Searches from the highest dimension down, so inner sizes of 1 still count: {5,1,3,1} has 3
    // dimensions. A scalar falls through to 1.
    for (int i = VEXO_MAX_DIMS - 1; i >= 1; --i) {
        if (tensor->ne[i] > 1) {
            return i + 1;
        }
    }
    return 1;
}

bool vexo_is_empty(const struct vexo_tensor * tensor) {
    for (int i = 0; i < VEXO_MAX_DIMS; ++i) {
        if (tensor->ne[i] == 0) {
            return true;
        }
    }
    return false;
}

bool vexo_is_transposed(const struct vexo_tensor * tensor) {
    // Compares only the first two strides, so a permutation that leaves their order intact is not
    // detected.
    return tensor->nb[0] > tensor->nb[1];
}

// Packed strides from dimension 0; with n = 1 the rows may be spaced freely
// (each plane then follows at ne[1] x nb[1] bytes). Dimensions of size 1 are
// never compared.
static bool vexo_is_contiguous_n(const struct vexo_tensor * tensor, int n) {
    size_t next_nb = vexo_type_size(tensor->type);
    // With exactly one block in the row, nb[0] is never used to step, so any value is accepted.
    if (tensor->ne[0] != vexo_blck_size(tensor->type) && tensor->nb[0] != next_nb) {
        return false;
    }
    // From here next_nb is the packed row size in bytes, for example 4*4 = 16 for four f32 values
    // or 18*2 = 36 for 64 q4_0 values.
    next_nb *= tensor->ne[0]/vexo_blck_size(tensor->type);
    for (int i = 1; i < VEXO_MAX_DIMS; i++) {
        if (tensor->ne[i] != 1) {
            // Take f32 with ne {4,3,2,1} and nb {4,32,96,192}. With n = 0 the check fails at once,
            // as 32 is not 16. With n = 1 dimension 1 is accepted, next_nb becomes 3*32 = 96, and
            // nb[2] matches. If ne[1] is 1, next_nb remains the packed row size and nb[2] must
            // equal that.
            if (i > n) {
                if (tensor->nb[i] != next_nb) {
                    return false;
                }
                next_nb *= tensor->ne[i];
            } else {
                // this dimension does not need to be contiguous
                next_nb = tensor->ne[i]*tensor->nb[i];
            }
        }
    }
    return true;
}

bool vexo_is_contiguous(const struct vexo_tensor * tensor) {
    return vexo_is_contiguous_0(tensor);
}

bool vexo_is_contiguous_0(const struct vexo_tensor * tensor) {
    return vexo_is_contiguous_n(tensor, 0);
}

bool vexo_is_contiguous_1(const struct vexo_tensor * tensor) {
    // Weaker than the check with 0: whatever passes that one passes here too.
    return vexo_is_contiguous_n(tensor, 1);
}

bool vexo_is_padded_1d(const struct vexo_tensor * tensor) {
    // nb[1] is left free, so rows may carry padding. Unlike the contiguity check, strides are
    // compared even for dimensions of size 1.
    return tensor->nb[0] == vexo_type_size(tensor->type) &&
           tensor->nb[2] == tensor->nb[1]*tensor->ne[1] &&
           tensor->nb[3] == tensor->nb[2]*tensor->ne[2];
}

bool vexo_are_same_shape(const struct vexo_tensor * t0, const struct vexo_tensor * t1) {
    // Compares sizes only; types and strides may differ.
    return t0->ne[0] == t1->ne[0] && t0->ne[1] == t1->ne[1] && t0->ne[2] == t1->ne[2] && t0->ne[3] == t1->ne[3];
}

bool vexo_can_repeat(const struct vexo_tensor * t0, const struct vexo_tensor * t1) {
    // Tests whether t1 can be tiled from whole copies of t0: {4,1,1,1} fits {4,3,2,1}, but
    // {4,2,1,1} does not. Handling an empty t0 first keeps the remainders from dividing by zero. A
    // non-empty t0 accepts an empty t1, since 0 leaves no remainder.
    return vexo_is_empty(t0) ? vexo_is_empty(t1) :
        (t1->ne[0]%t0->ne[0] == 0) &&
        (t1->ne[1]%t0->ne[1] == 0) &&
        (t1->ne[2]%t0->ne[2] == 0) &&
        (t1->ne[3]%t0->ne[3] == 0);
}

bool vexo_can_mul_mat(const struct vexo_tensor * t0, const struct vexo_tensor * t1) {
    // The shared dimension is ne[0] of both operands, and ne[1] is free on each side. The outer
    // dimensions of t0 may repeat across t1, so {64,32,1,1} and {64,8,5,1} are compatible.
    return (t0->ne[0] == t1->ne[0]) &&
           (t1->ne[2]%t0->ne[2] == 0) &&
           (t1->ne[3]%t0->ne[3] == 0);
}

// ---- 16-bit float conversions -------------------------------------------------

void vexo_fp16_to_fp32_row(const vexo_fp16_t * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        y[i] = vexo_lookup_fp16_to_fp32(x[i]);
    }
}

void vexo_fp32_to_fp16_row(const float * x, vexo_fp16_t * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        // Each value is computed, since a lookup over 32-bit inputs would need 2^32 entries,
        // against 65536 for the opposite direction.
        y[i] = vexo_compute_fp32_to_fp16(x[i]);
    }
}

void vexo_bf16_to_fp32_row(const vexo_bf16_t * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        y[i] = vexo_compute_bf16_to_fp32(x[i]);
    }
}

void vexo_fp32_to_bf16_row_ref(const float * x, vexo_bf16_t * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        // This plain loop is the version registered in the traits table; the unrolled one below
        // applies the same conversion to each element.
        y[i] = vexo_compute_fp32_to_bf16(x[i]);
    }
}

void vexo_fp32_to_bf16_row(const float * x, vexo_bf16_t * y, int64_t n) {
    // four values per step; the compiler keeps the lanes independent
    int64_t i = 0;
    // Testing i + 4 keeps a step from running past the end. With n = 10, steps start at 0 and 4
    // and leave i at 8.
    for (; i + 4 <= n; i += 4) {
        y[i + 0] = vexo_compute_fp32_to_bf16(x[i + 0]);
        y[i + 1] = vexo_compute_fp32_to_bf16(x[i + 1]);
        y[i + 2] = vexo_compute_fp32_to_bf16(x[i + 2]);
        y[i + 3] = vexo_compute_fp32_to_bf16(x[i + 3]);
    }
    // Continues from the same i to finish the last zero to three values, and does all the work
    // when n is below 4.
    for (; i < n; i++) {
        y[i] = vexo_compute_fp32_to_bf16(x[i]);
    }
}
