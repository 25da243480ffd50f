// Entries of the small utility operators of the CPU engine: sorting
// (ops-sort.cpp), generated sequences (ops-sequence.cpp), padding and
// resizing (ops-pad.cpp) and the windowed-attention helpers of vision
// encoders (ops-window.cpp). None of them uses the work buffer.
#pragma once

#include "vexo-cpu-impl.h"

#ifdef __cplusplus
extern "C" {
#endif

// Per row of src0 (F32), the I32 indices 0..n-1 in ascending or descending
// order of their values, by an exchange sort (not stable).
VEXO_FORWARD(argsort);

// start, start + step, ... below stop into a packed F32 node.
VEXO_FORWARD(arange);

// Per timestep of src0, dim/2 cosines then dim/2 sines of the timestep times
// geometrically spaced frequencies.
VEXO_FORWARD(timestep_embedding);

// src0 padded with zeros at the high end of every dimension.
VEXO_FORWARD(pad);

// Rows of src0 padded on both sides by reflection about the edge values.
VEXO_FORWARD(pad_reflect_1d);

// Nearest-neighbour resize of src0 to the node's shape.
VEXO_FORWARD(upscale);

// A [C, W, H] grid cut into zero-padded w x w windows, and the windows put
// back together.
VEXO_FORWARD(win_part);
VEXO_FORWARD(win_unpart);

// The relative-position rows of each (query, key) pair, copied from a table
// of 16-bit values.
VEXO_FORWARD(get_rel_pos);

// Two relative-position terms broadcast along the rows and columns of each
// attention block.
VEXO_FORWARD(add_rel_pos);

#ifdef __cplusplus
}
#endif
