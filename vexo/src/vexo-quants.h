// Quantized formats: the release of the lattice tables that the importance
// quantizers build on first use.
#pragma once

#include "vexo-impl.h"

#ifdef __cplusplus
extern "C" {
#endif

// Frees the lattice grid of IQ2_XXS, IQ2_XS, IQ1_S/IQ1_M or IQ2_S.
void iq2xs_free_impl(enum vexo_type type);
// Frees the IQ3 lattice grid of 256 or 512 entries.
void iq3xs_free_impl(int grid_size);

#ifdef __cplusplus
}
#endif
