// Entries of the copying, element-wise binary, repetition and concatenation
// operators of the CPU engine (ops-copy.cpp, ops-binary.cpp,
// ops-repeat.cpp), and the row split their bodies share.
#pragma once

#include "vexo-cpu-impl.h"

#ifdef __cplusplus
extern "C" {
#endif

// DUP, CPY and CONT all copy src0 into the node in row-major order,
// converting the element type where the two differ.
VEXO_FORWARD(dup);

// The copy of a source whose type has a row converter to floats (the block
// types, once their converters exist) into a packed f32 destination; DUP
// selects it for every source type it has no other path for. Declared here
// so that it can be exercised with the 16-bit float types, whose converters
// exist.
VEXO_FORWARD(dup_to_f32);

VEXO_FORWARD(add);
VEXO_FORWARD(add1);
VEXO_FORWARD(acc);
VEXO_FORWARD(sub);
VEXO_FORWARD(mul);
VEXO_FORWARD(div);

VEXO_FORWARD(repeat);
VEXO_FORWARD(repeat_back);
VEXO_FORWARD(concat);

// One worker's block [ir0, ir1) of nr items: dr = (nr + nth - 1)/nth items
// each, the last block shorter and surplus workers empty. Callers keep nr
// below 2^31, so the 32-bit formula cannot overflow; it is evaluated in 64
// bits, which gives the same blocks.
struct vexo_row_block {
    int64_t ir0;
    int64_t ir1;
};

static inline struct vexo_row_block vexo_row_block_of(int64_t nr, int ith, int nth) {
    const int64_t dr  = (nr + nth - 1) / nth;
    const int64_t ir0 = dr * ith;
    const int64_t ir1 = ir0 + dr < nr ? ir0 + dr : nr;
    struct vexo_row_block block = { ir0, ir1 };
    return block;
}

#ifdef __cplusplus
}
#endif
