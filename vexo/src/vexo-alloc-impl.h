// The graph allocator's planner of offsets, exposed for the allocator's tests:
// a best-fit allocator over free blocks of an address range, which owns no
// memory and only remembers how far its allocations reached.
#pragma once

#include "vexo-alloc.h"

#ifdef __cplusplus
extern "C" {
#endif

// A fixed table, so planning never touches the heap.
#define MAX_FREE_BLOCKS 256

struct vexo_free_block {
    size_t offset;
    size_t size;
};

struct vexo_dyn_tallocr {
    size_t alignment;
    int    n_free_blocks;
    struct vexo_free_block free_blocks[MAX_FREE_BLOCKS]; // sorted by offset; the last is the open tail
    size_t max_size; // largest offset + size handed out since the last reset: the buffer size
};

// Sets the alignment and resets.
void vexo_dyn_tallocr_init(struct vexo_dyn_tallocr * alloc, size_t alignment);
// One free block {0, SIZE_MAX/2} and max_size 0.
void vexo_dyn_tallocr_reset(struct vexo_dyn_tallocr * alloc);
// The offset of a best-fit block of size (rounded up to the alignment); fatal when nothing fits.
size_t vexo_dyn_tallocr_alloc(struct vexo_dyn_tallocr * alloc, size_t size);
// Returns the range to the free blocks, merged with the blocks it touches; fatal with no block left.
void vexo_dyn_tallocr_free_tensor(struct vexo_dyn_tallocr * alloc, size_t offset, size_t size);

#ifdef __cplusplus
}
#endif
