// Quantized formats. The lattice tables are built only by the importance
// quantizers; releasing a table that was never built does nothing.
#include "vexo-quants.h"

void iq2xs_free_impl(enum vexo_type type) {
    VEXO_ASSERT(type == VEXO_TYPE_IQ2_XXS || type == VEXO_TYPE_IQ2_XS || type == VEXO_TYPE_IQ1_S || type == VEXO_TYPE_IQ1_M || type == VEXO_TYPE_IQ2_S);
    // no grid of any of these types has been built
}

void iq3xs_free_impl(int grid_size) {
    VEXO_ASSERT(grid_size == 256 || grid_size == 512);
    // no IQ3 grid has been built
}
