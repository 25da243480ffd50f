/* Placing tensor data in backend buffers: the linear allocator, which hands
 * out consecutive aligned ranges of one buffer; the allocation of every tensor
 * of a metadata-only context; and the graph allocator, which plans the memory
 * of a computation graph (best-fit blocks, reuse of operands nothing else
 * needs, blocks returned after their last consumer), sizes its buffers from a
 * worst-case graph and replays the plan for later graphs of the same shape. */
#pragma once

#include "vexo-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- linear allocator ---------------------------------------------------- */

struct vexo_tallocr {
    vexo_backend_buffer_t buffer;
    void *                base;
    size_t                alignment;
    size_t                offset; /* next free byte, relative to base */
};

/* A linear allocator over the buffer, its first range on an aligned address. */
struct vexo_tallocr vexo_tallocr_new(vexo_backend_buffer_t buffer);
/* Places the tensor at the next aligned range; running out of space is fatal. */
void vexo_tallocr_alloc(struct vexo_tallocr * talloc, struct vexo_tensor * tensor);

/* A buffer (a multi-buffer when the type's size limit needs several) holding
 * every tensor of the metadata-only context that needs memory; NULL when none
 * does or allocation fails (the reason logged). */
vexo_backend_buffer_t vexo_backend_alloc_ctx_tensors_from_buft(struct vexo_context * ctx,
                                                               vexo_backend_buffer_type_t buft);

/* ---- graph allocator ----------------------------------------------------- */

typedef struct vexo_gallocr * vexo_gallocr_t;

/* A graph allocator with one buffer id per entry of bufts; ids of the same type share one buffer. */
vexo_gallocr_t vexo_gallocr_new_n(vexo_backend_buffer_type_t * bufts, int n_bufs);
/* Releases the allocator and its buffers; NULL is ignored. */
void vexo_gallocr_free(vexo_gallocr_t galloc);

/* Plans the graph with every node and leaf in buffer id 0 and grows the buffers to fit; false when
 * a buffer cannot be allocated (the reason logged). */
bool vexo_gallocr_reserve(vexo_gallocr_t galloc, struct vexo_cgraph * graph);
/* Plans the graph with the given buffer id per node and per leaf (a NULL array means id 0 for all)
 * and grows the buffers to fit; false when a buffer cannot be allocated (the reason logged). */
bool vexo_gallocr_reserve_n(vexo_gallocr_t galloc, struct vexo_cgraph * graph, const int * node_buffer_ids,
                            const int * leaf_buffer_ids);
/* Places every tensor of the graph by the recorded plan, planning anew first when the graph does not
 * fit it and there is one buffer id; false when that fails or, with several ids, the plan is stale. */
bool vexo_gallocr_alloc_graph(vexo_gallocr_t galloc, struct vexo_cgraph * graph);

/* Bytes of the buffer behind the id; 0 when there is none or a lower id shares it. */
size_t vexo_gallocr_get_buffer_size(vexo_gallocr_t galloc, int buffer_id);

#ifdef __cplusplus
}
#endif
