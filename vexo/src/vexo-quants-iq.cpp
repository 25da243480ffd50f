// Row conversions of the IQ types: the dequantizers of all nine and the
// non-linear 4-bit quantizers. Not built yet: each entry stops the process.
#include "vexo-quants.h"

void dequantize_row_iq2_xxs(const block_iq2_xxs * x, float * y, int64_t k) { VEXO_ABORT("dequantize_row_iq2_xxs not built"); }
void dequantize_row_iq2_xs(const block_iq2_xs * x, float * y, int64_t k) { VEXO_ABORT("dequantize_row_iq2_xs not built"); }
void dequantize_row_iq2_s(const block_iq2_s * x, float * y, int64_t k) { VEXO_ABORT("dequantize_row_iq2_s not built"); }
void dequantize_row_iq3_xxs(const block_iq3_xxs * x, float * y, int64_t k) { VEXO_ABORT("dequantize_row_iq3_xxs not built"); }
void dequantize_row_iq3_s(const block_iq3_s * x, float * y, int64_t k) { VEXO_ABORT("dequantize_row_iq3_s not built"); }
void dequantize_row_iq1_s(const block_iq1_s * x, float * y, int64_t k) { VEXO_ABORT("dequantize_row_iq1_s not built"); }
void dequantize_row_iq1_m(const block_iq1_m * x, float * y, int64_t k) { VEXO_ABORT("dequantize_row_iq1_m not built"); }
void dequantize_row_iq4_nl(const block_iq4_nl * x, float * y, int64_t k) { VEXO_ABORT("dequantize_row_iq4_nl not built"); }
void dequantize_row_iq4_xs(const block_iq4_xs * x, float * y, int64_t k) { VEXO_ABORT("dequantize_row_iq4_xs not built"); }

void quantize_row_iq4_nl_ref(const float * x, block_iq4_nl * y, int64_t k) { VEXO_ABORT("quantize_row_iq4_nl_ref not built"); }
void quantize_row_iq4_xs_ref(const float * x, block_iq4_xs * y, int64_t k) { VEXO_ABORT("quantize_row_iq4_xs_ref not built"); }

size_t quantize_iq4_xs(const float * src, void * dst, int64_t nrow, int64_t n_per_row, const float * quant_weights) {
    VEXO_ABORT("quantize_iq4_xs not built");
}
