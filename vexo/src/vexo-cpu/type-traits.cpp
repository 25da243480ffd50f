// The CPU row of every element type: its conversion from single precision,
// its dot-product kernel and the type that kernel wants for its second
// operand. The matrix products convert activations to vec_dot_type and call
// vec_dot; the planner sizes the conversion from the same row.
//
// The legacy, K-quant and ternary rows hold the kernels of vexo-cpu-quants;
// the IQ rows name their pairing type, and their slots stay NULL (the engine
// refuses them) until their conversions and kernels are in the table.
#include "convert-avx.h"
#include "vexo-cpu-impl.h"
#include "vexo-cpu-quants.h"
#include "vexo-cpu-quants-iq.h"

// from_float, vec_dot, vec_dot_type, nrows; removed slots and the integer
// types have no kernel (F32, 0 rows).
static const struct vexo_type_traits_cpu type_traits_cpu[VEXO_TYPE_COUNT] = {
    /* F32     0 */ { NULL, (vexo_vec_dot_t) vexo_vec_dot_f32, VEXO_TYPE_F32, 1 },
    /* F16     1 */ { (vexo_from_float_t) vexo_cpu_fp32_to_fp16_row, (vexo_vec_dot_t) vexo_vec_dot_f16, VEXO_TYPE_F16, 1 },
    /* Q4_0    2 */ { quantize_row_q4_0, vexo_vec_dot_q4_0_q8_0, VEXO_TYPE_Q8_0, 1 },
    /* Q4_1    3 */ { quantize_row_q4_1, vexo_vec_dot_q4_1_q8_1, VEXO_TYPE_Q8_1, 1 },
    /* removed 4 */ { NULL, NULL, VEXO_TYPE_F32, 0 },
    /* removed 5 */ { NULL, NULL, VEXO_TYPE_F32, 0 },
    /* Q5_0    6 */ { quantize_row_q5_0, vexo_vec_dot_q5_0_q8_0, VEXO_TYPE_Q8_0, 1 },
    /* Q5_1    7 */ { quantize_row_q5_1, vexo_vec_dot_q5_1_q8_1, VEXO_TYPE_Q8_1, 1 },
    /* Q8_0    8 */ { vexo_cpu_quantize_row_q8_0, vexo_vec_dot_q8_0_q8_0, VEXO_TYPE_Q8_0, 1 },
    /* Q8_1    9 */ { quantize_row_q8_1, NULL, VEXO_TYPE_Q8_1, 1 },
    /* Q2_K   10 */ { quantize_row_q2_K, vexo_vec_dot_q2_K_q8_K, VEXO_TYPE_Q8_K, 1 },
    /* Q3_K   11 */ { quantize_row_q3_K, vexo_vec_dot_q3_K_q8_K, VEXO_TYPE_Q8_K, 1 },
    /* Q4_K   12 */ { quantize_row_q4_K, vexo_vec_dot_q4_K_q8_K, VEXO_TYPE_Q8_K, 1 },
    /* Q5_K   13 */ { quantize_row_q5_K, vexo_vec_dot_q5_K_q8_K, VEXO_TYPE_Q8_K, 1 },
    /* Q6_K   14 */ { quantize_row_q6_K, vexo_vec_dot_q6_K_q8_K, VEXO_TYPE_Q8_K, 1 },
    /* Q8_K   15 */ { vexo_cpu_quantize_row_q8_K, NULL, VEXO_TYPE_F32,  0 },
    /* IQ2_XXS 16 */ { NULL, NULL, VEXO_TYPE_Q8_K, 1 },
    /* IQ2_XS 17 */ { NULL, NULL, VEXO_TYPE_Q8_K, 1 },
    /* IQ3_XXS 18 */ { NULL, NULL, VEXO_TYPE_Q8_K, 1 },
    /* IQ1_S  19 */ { NULL, NULL, VEXO_TYPE_Q8_K, 1 },
    /* IQ4_NL 20 */ { (vexo_from_float_t) quantize_row_iq4_nl, (vexo_vec_dot_t) vexo_vec_dot_iq4_nl_q8_0, VEXO_TYPE_Q8_0, 1 },
    /* IQ3_S  21 */ { NULL, NULL, VEXO_TYPE_Q8_K, 1 },
    /* IQ2_S  22 */ { NULL, NULL, VEXO_TYPE_Q8_K, 1 },
    /* IQ4_XS 23 */ { (vexo_from_float_t) quantize_row_iq4_xs, (vexo_vec_dot_t) vexo_vec_dot_iq4_xs_q8_K, VEXO_TYPE_Q8_K, 1 },
    /* I8     24 */ { NULL, NULL, VEXO_TYPE_F32, 0 },
    /* I16    25 */ { NULL, NULL, VEXO_TYPE_F32, 0 },
    /* I32    26 */ { NULL, NULL, VEXO_TYPE_F32, 0 },
    /* I64    27 */ { NULL, NULL, VEXO_TYPE_F32, 0 },
    /* F64    28 */ { NULL, NULL, VEXO_TYPE_F32, 0 },
    /* IQ1_M  29 */ { NULL, NULL, VEXO_TYPE_Q8_K, 1 },
    /* BF16   30 */ { (vexo_from_float_t) vexo_fp32_to_bf16_row, (vexo_vec_dot_t) vexo_vec_dot_bf16, VEXO_TYPE_BF16, 1 },
    /* removed 31 */ { NULL, NULL, VEXO_TYPE_F32, 0 },
    /* removed 32 */ { NULL, NULL, VEXO_TYPE_F32, 0 },
    /* removed 33 */ { NULL, NULL, VEXO_TYPE_F32, 0 },
    /* TQ1_0  34 */ { quantize_row_tq1_0, vexo_vec_dot_tq1_0_q8_K, VEXO_TYPE_Q8_K, 1 },
    /* TQ2_0  35 */ { quantize_row_tq2_0, vexo_vec_dot_tq2_0_q8_K, VEXO_TYPE_Q8_K, 1 },
    /* removed 36 */ { NULL, NULL, VEXO_TYPE_F32, 0 },
    /* removed 37 */ { NULL, NULL, VEXO_TYPE_F32, 0 },
    /* removed 38 */ { NULL, NULL, VEXO_TYPE_F32, 0 },
};

const struct vexo_type_traits_cpu * vexo_get_type_traits_cpu(enum vexo_type type) {
    // an out-of-range type would read past the table
    VEXO_ASSERT(type >= 0 && type < VEXO_TYPE_COUNT);
    return &type_traits_cpu[type];
}
