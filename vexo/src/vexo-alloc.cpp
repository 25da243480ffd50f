// Tensor and graph allocators. The linear allocator places tensors back to
// back in one buffer; vexo_backend_alloc_ctx_tensors_from_buft uses it to give
// a metadata-only context its memory. The graph allocator walks a graph in
// evaluation order and plans an offset for every result in a best-fit block,
// lets a result take over an operand's memory when nothing else needs the
// operand any more, and returns a block after its last consumer ran; the plan
// sizes its buffers and is replayed for later graphs of the same shape.
#include "vexo-alloc-impl.h"
#include "vexo-backend-impl.h"
#include "vexo-impl.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

// ---- linear allocator ------------------------------------------------------------

struct vexo_tallocr vexo_tallocr_new(vexo_backend_buffer_t buffer) {
    void * base = vexo_backend_buffer_get_base(buffer);
    size_t align = vexo_backend_buffer_get_alignment(buffer);

    // the first tensor starts on an aligned address even over a misaligned base
    struct vexo_tallocr talloc;
    talloc.buffer    = buffer;
    talloc.base      = base;
    talloc.alignment = align;
    talloc.offset    = (align - (uintptr_t) base % align) % align;
    return talloc;
}

void vexo_tallocr_alloc(struct vexo_tallocr * talloc, struct vexo_tensor * tensor) {
    size_t size = vexo_backend_buffer_get_alloc_size(talloc->buffer, tensor);
    size = VEXO_PAD(size, talloc->alignment);

    const size_t buffer_size = vexo_backend_buffer_get_size(talloc->buffer);
    if (talloc->offset + size > buffer_size) {
        VEXO_LOG_ERROR("%s: not enough space in the buffer to allocate %s (needed %zu, available %zu)\n",
                       __func__, tensor->name, size, buffer_size - talloc->offset);
        VEXO_ABORT("not enough space in the buffer");
    }

    void * addr = (char *) talloc->base + talloc->offset;
    talloc->offset += size;

    vexo_backend_tensor_alloc(talloc->buffer, tensor, addr);
}

// ---- the tensors of a context ------------------------------------------------------

// Makes one buffer of size bytes for the tensors [first, last) and places them;
// false after releasing every buffer made so far when the type cannot allocate.
static bool vexo_alloc_tensor_range(struct vexo_context * ctx, vexo_backend_buffer_type_t buft, size_t size,
                                    struct vexo_tensor * first, struct vexo_tensor * last,
                                    std::vector<vexo_backend_buffer_t> & buffers) {
    vexo_backend_buffer_t buffer = vexo_backend_buft_alloc_buffer(buft, size);
    if (buffer == NULL) {
        // the buffer type has logged the reason
        for (vexo_backend_buffer_t b : buffers) {
            vexo_backend_buffer_free(b);
        }
        buffers.clear();
        return false;
    }

    struct vexo_tallocr talloc = vexo_tallocr_new(buffer);

    for (struct vexo_tensor * t = first; t != last; t = vexo_get_next_tensor(ctx, t)) {
        if (t->data == NULL) {
            if (t->view_src == NULL) {
                vexo_tallocr_alloc(&talloc, t);
            } else if (t->buffer == NULL) {
                vexo_backend_view_init(t);
            }
        }
    }

    buffers.push_back(buffer);
    return true;
}

vexo_backend_buffer_t vexo_backend_alloc_ctx_tensors_from_buft(struct vexo_context * ctx,
                                                               vexo_backend_buffer_type_t buft) {
    VEXO_ASSERT(vexo_get_no_alloc(ctx) == true);

    const size_t alignment = vexo_backend_buft_get_alignment(buft);
    const size_t max_size  = vexo_backend_buft_get_max_size(buft);

    std::vector<vexo_backend_buffer_t> buffers;

    size_t cur_buf_size = 0;
    struct vexo_tensor * first = vexo_get_first_tensor(ctx);
    for (struct vexo_tensor * t = first; t != NULL; t = vexo_get_next_tensor(ctx, t)) {
        size_t this_size = 0;
        if (t->data == NULL && t->view_src == NULL) {
            this_size = VEXO_PAD(vexo_backend_buft_get_alloc_size(buft, t), alignment);
        }

        if (this_size > max_size) {
            VEXO_LOG_ERROR("%s: tensor %s is too large to fit in a %s buffer (tensor size: %zu, max buffer size: %zu)\n",
                           __func__, t->name, vexo_backend_buft_name(buft), this_size, max_size);
            for (vexo_backend_buffer_t b : buffers) {
                vexo_backend_buffer_free(b);
            }
            return NULL;
        }

        if (cur_buf_size + this_size > max_size) {
            // the tensors so far fill one buffer; this one starts the next
            if (!vexo_alloc_tensor_range(ctx, buft, cur_buf_size, first, t, buffers)) {
                return NULL;
            }
            first        = t;
            cur_buf_size = this_size;
        } else {
            cur_buf_size += this_size;
        }
    }

    if (cur_buf_size > 0) {
        if (!vexo_alloc_tensor_range(ctx, buft, cur_buf_size, first, NULL, buffers)) {
            return NULL;
        }
    }

    if (buffers.empty()) {
        return NULL;
    }
    if (buffers.size() == 1) {
        return buffers[0];
    }
    return vexo_backend_multi_buffer_alloc_buffer(buffers.data(), buffers.size());
}

// ---- the planner of offsets ----------------------------------------------------------

static size_t vexo_dyn_tallocr_round(const struct vexo_dyn_tallocr * alloc, size_t size) {
    return size + (alloc->alignment - size % alloc->alignment) % alloc->alignment;
}

static void vexo_dyn_tallocr_remove_block(struct vexo_dyn_tallocr * alloc, int i) {
    for (int j = i; j < alloc->n_free_blocks - 1; j++) {
        alloc->free_blocks[j] = alloc->free_blocks[j + 1];
    }
    alloc->n_free_blocks--;
}

void vexo_dyn_tallocr_init(struct vexo_dyn_tallocr * alloc, size_t alignment) {
    alloc->alignment = alignment;
    vexo_dyn_tallocr_reset(alloc);
}

void vexo_dyn_tallocr_reset(struct vexo_dyn_tallocr * alloc) {
    alloc->n_free_blocks          = 1;
    alloc->free_blocks[0].offset  = 0;
    alloc->free_blocks[0].size    = SIZE_MAX / 2; // leaves room to add sizes without wrapping
    alloc->max_size               = 0;
}

size_t vexo_dyn_tallocr_alloc(struct vexo_dyn_tallocr * alloc, size_t size) {
    size = vexo_dyn_tallocr_round(alloc, size);

    // best fit among the closed blocks; on equal sizes the later block wins
    size_t max_avail      = 0;
    int    best_fit_block = -1;
    size_t best_fit_size  = SIZE_MAX;
    for (int i = 0; i < alloc->n_free_blocks - 1; i++) {
        const struct vexo_free_block * block = &alloc->free_blocks[i];
        max_avail = std::max(max_avail, block->size);
        if (block->size >= size && block->size <= best_fit_size) {
            best_fit_block = i;
            best_fit_size  = block->size;
        }
    }

    // the open tail only when no hole fits, so holes are filled first
    if (best_fit_block == -1) {
        const int last = alloc->n_free_blocks - 1;
        const struct vexo_free_block * block = &alloc->free_blocks[last];
        max_avail = std::max(max_avail, block->size);
        if (block->size >= size) {
            best_fit_block = last;
        } else {
            VEXO_LOG_ERROR("%s: not enough space in the buffer to allocate %zu bytes, largest block available %zu bytes\n",
                           __func__, size, max_avail);
            VEXO_ABORT("not enough space in the buffer");
        }
    }

    struct vexo_free_block * block = &alloc->free_blocks[best_fit_block];
    const size_t offset = block->offset;
    block->offset += size;
    block->size   -= size;
    if (block->size == 0) {
        vexo_dyn_tallocr_remove_block(alloc, best_fit_block);
    }

    alloc->max_size = std::max(alloc->max_size, offset + size);

    return offset;
}

void vexo_dyn_tallocr_free_tensor(struct vexo_dyn_tallocr * alloc, size_t offset, size_t size) {
    size = vexo_dyn_tallocr_round(alloc, size);

    // merge with a neighbouring block, and then with the block beyond it
    for (int i = 0; i < alloc->n_free_blocks; i++) {
        struct vexo_free_block * block = &alloc->free_blocks[i];
        if (block->offset + block->size == offset) {
            block->size += size;
            if (i < alloc->n_free_blocks - 1) {
                struct vexo_free_block * next = &alloc->free_blocks[i + 1];
                if (block->offset + block->size == next->offset) {
                    block->size += next->size;
                    vexo_dyn_tallocr_remove_block(alloc, i + 1);
                }
            }
            return;
        }
        if (offset + size == block->offset) {
            block->offset = offset;
            block->size  += size;
            if (i > 0) {
                struct vexo_free_block * prev = &alloc->free_blocks[i - 1];
                if (prev->offset + prev->size == offset) {
                    prev->size += block->size;
                    vexo_dyn_tallocr_remove_block(alloc, i);
                }
            }
            return;
        }
    }

    // no neighbour: a block of its own, keeping the table sorted by offset
    VEXO_ASSERT(alloc->n_free_blocks < MAX_FREE_BLOCKS && "out of free blocks");
    int insert_pos = 0;
    while (insert_pos < alloc->n_free_blocks && alloc->free_blocks[insert_pos].offset < offset) {
        insert_pos++;
    }
    for (int i = alloc->n_free_blocks; i > insert_pos; i--) {
        alloc->free_blocks[i] = alloc->free_blocks[i - 1];
    }
    alloc->free_blocks[insert_pos].offset = offset;
    alloc->free_blocks[insert_pos].size   = size;
    alloc->n_free_blocks++;
}

// ---- graph allocator ------------------------------------------------------------------

namespace {

// Planning state of one tensor, indexed by its slot in the hash set.
struct hash_node {
    int    n_children; // consumers not yet run
    int    n_views;    // live views of this tensor
    int    buffer_id;
    size_t offset;
    bool   allocated;  // this plan gave it memory and has not taken it back
};

// Recorded placement of one tensor: -1 / SIZE_MAX / 0 for one the plan does not place.
struct tensor_alloc {
    int    buffer_id;
    size_t offset;
    size_t size_max; // bytes it may occupy
};

const tensor_alloc no_tensor_alloc = { -1, SIZE_MAX, 0 };

struct leaf_alloc {
    tensor_alloc leaf;
};

struct node_alloc {
    tensor_alloc dst;
    tensor_alloc src[VEXO_MAX_SRC];
};

} // namespace

struct vexo_gallocr {
    int n_buffers = 0;
    std::vector<vexo_backend_buffer_type_t> bufts;
    std::vector<vexo_backend_buffer_t>      buffers;     // ids of one type share one buffer
    std::vector<vexo_dyn_tallocr *>         buf_tallocs; // ids of one type share one planner
    std::vector<std::unique_ptr<vexo_dyn_tallocr>> tallocs; // the distinct planners

    vexo_hash_set          hash_set = { 0, NULL, NULL };
    std::vector<hash_node> hash_values; // one per hash slot

    std::vector<node_alloc> node_allocs;
    int                     n_nodes = 0;
    std::vector<leaf_alloc> leaf_allocs;
    int                     n_leafs = 0;

    ~vexo_gallocr() {
        for (int i = 0; i < n_buffers; i++) {
            if (!shares_lower_buffer(i)) {
                vexo_backend_buffer_free(buffers[i]);
            }
        }
        vexo_hash_set_free(&hash_set);
    }

    // Whether a lower id holds the same buffer (or both have none).
    bool shares_lower_buffer(int id) const {
        for (int j = 0; j < id; j++) {
            if (buffers[j] == buffers[id]) {
                return true;
            }
        }
        return false;
    }

    // Frees a buffer and forgets it at every id, so that no id is left pointing at freed memory.
    void release_buffer(vexo_backend_buffer_t buffer) {
        if (buffer == NULL) {
            return;
        }
        std::replace(buffers.begin(), buffers.end(), buffer, (vexo_backend_buffer_t) NULL);
        vexo_backend_buffer_free(buffer);
    }
};

vexo_gallocr_t vexo_gallocr_new_n(vexo_backend_buffer_type_t * bufts, int n_bufs) {
    // deleted by vexo_gallocr_free, across the C boundary
    vexo_gallocr * galloc = new vexo_gallocr;
    galloc->n_buffers = n_bufs;
    galloc->bufts.assign(bufts, bufts + n_bufs);
    galloc->buffers.assign(n_bufs, NULL);
    galloc->buf_tallocs.assign(n_bufs, NULL);

    for (int i = 0; i < n_bufs; i++) {
        for (int j = 0; j < i; j++) {
            if (bufts[i] == bufts[j]) {
                galloc->buf_tallocs[i] = galloc->buf_tallocs[j];
                break;
            }
        }
        if (galloc->buf_tallocs[i] == NULL) {
            galloc->tallocs.push_back(std::make_unique<vexo_dyn_tallocr>());
            galloc->buf_tallocs[i] = galloc->tallocs.back().get();
            vexo_dyn_tallocr_init(galloc->buf_tallocs[i], vexo_backend_buft_get_alignment(bufts[i]));
        }
    }

    return galloc;
}

void vexo_gallocr_free(vexo_gallocr_t galloc) {
    delete galloc;
}

static hash_node * vexo_gallocr_hash_get(vexo_gallocr_t galloc, struct vexo_tensor * t) {
    const size_t i = vexo_hash_find_or_insert(&galloc->hash_set, t);
    return &galloc->hash_values[i];
}

static bool vexo_gallocr_is_own(vexo_gallocr_t galloc, struct vexo_tensor * t) {
    return vexo_gallocr_hash_get(galloc, t)->allocated;
}

static bool vexo_gallocr_is_allocated(vexo_gallocr_t galloc, struct vexo_tensor * t) {
    return t->data != NULL || vexo_gallocr_hash_get(galloc, t)->allocated;
}

// The operators whose kernels may write their result over their first operand
// of the same layout, element by element.
static bool vexo_op_can_inplace(enum vexo_op op) {
    switch (op) {
        case VEXO_OP_ADD:
        case VEXO_OP_ADD1:
        case VEXO_OP_SUB:
        case VEXO_OP_MUL:
        case VEXO_OP_DIV:
        case VEXO_OP_SQR:
        case VEXO_OP_SQRT:
        case VEXO_OP_LOG:
        case VEXO_OP_RMS_NORM:
        case VEXO_OP_SCALE:
        case VEXO_OP_DIAG_MASK_INF:
        case VEXO_OP_DIAG_MASK_ZERO:
        case VEXO_OP_SOFT_MAX:
        case VEXO_OP_ROPE:
        case VEXO_OP_UNARY:
            return true;
        default:
            return false;
    }
}

static void vexo_gallocr_allocate_node(vexo_gallocr_t galloc, struct vexo_tensor * node, int buffer_id) {
    VEXO_ASSERT(buffer_id >= 0);
    hash_node * hn = vexo_gallocr_hash_get(galloc, node);

    if (vexo_gallocr_is_allocated(galloc, node) || node->view_src != NULL) {
        return;
    }
    hn->allocated = true;

    if (vexo_op_can_inplace(node->op)) {
        for (int i = 0; i < VEXO_MAX_SRC; i++) {
            struct vexo_tensor * parent = node->src[i];
            if (parent == NULL) {
                continue;
            }
            // only memory this plan handed out, that nobody reads after this
            // node and that is not a result the caller wants back
            if (!vexo_gallocr_is_own(galloc, parent) || (parent->flags & VEXO_TENSOR_FLAG_OUTPUT) ||
                !vexo_are_same_layout(node, parent)) {
                continue;
            }
            hash_node * p_hn = vexo_gallocr_hash_get(galloc, parent);
            if (p_hn->n_children == 1 && p_hn->n_views == 0) {
                hn->buffer_id = p_hn->buffer_id;
                hn->offset    = p_hn->offset;
                // the memory is the node's now: the parent's last consumer must not return it
                p_hn->allocated = false;
                return;
            }
        }
    }

    const size_t size = vexo_backend_buft_get_alloc_size(galloc->bufts[buffer_id], node);
    hn->buffer_id = buffer_id;
    hn->offset    = vexo_dyn_tallocr_alloc(galloc->buf_tallocs[buffer_id], size);
}

static void vexo_gallocr_free_node(vexo_gallocr_t galloc, struct vexo_tensor * node) {
    // results the caller reads back keep their block to the end of the plan
    if (node->flags & VEXO_TENSOR_FLAG_OUTPUT) {
        return;
    }

    hash_node * hn = vexo_gallocr_hash_get(galloc, node);
    const size_t size = vexo_backend_buft_get_alloc_size(galloc->bufts[hn->buffer_id], node);
    vexo_dyn_tallocr_free_tensor(galloc->buf_tallocs[hn->buffer_id], hn->offset, size);
    hn->allocated = false;
}

static int vexo_gallocr_buffer_id(const int * ids, int i) {
    return ids ? ids[i] : 0;
}

// Walks the graph in evaluation order and plans an offset for every tensor.
static void vexo_gallocr_plan_graph(vexo_gallocr_t galloc, struct vexo_cgraph * graph, const int * node_buffer_ids,
                                    const int * leaf_buffer_ids) {
    for (int i = 0; i < graph->n_leafs; i++) {
        vexo_gallocr_allocate_node(galloc, graph->leafs[i], vexo_gallocr_buffer_id(leaf_buffer_ids, i));
    }

    // count consumers and views; inputs are placed before any computed tensor
    // so that nothing computed can overwrite them
    for (int i = 0; i < graph->n_nodes; i++) {
        struct vexo_tensor * node = graph->nodes[i];
        const int buffer_id = vexo_gallocr_buffer_id(node_buffer_ids, i);

        // a node without operator only carries dependencies and reads nothing of its source
        if (node->view_src != NULL && node->op != VEXO_OP_NONE) {
            vexo_gallocr_hash_get(galloc, node->view_src)->n_views += 1;
        }

        if (node->flags & VEXO_TENSOR_FLAG_INPUT) {
            vexo_gallocr_allocate_node(galloc, node, buffer_id);
        }

        for (int j = 0; j < VEXO_MAX_SRC; j++) {
            struct vexo_tensor * src = node->src[j];
            if (src == NULL) {
                continue;
            }
            vexo_gallocr_hash_get(galloc, src)->n_children += 1;
            if (src->flags & VEXO_TENSOR_FLAG_INPUT) {
                vexo_gallocr_allocate_node(galloc, src, buffer_id);
            }
        }
    }

    for (int i = 0; i < graph->n_nodes; i++) {
        struct vexo_tensor * node = graph->nodes[i];
        const int buffer_id = vexo_gallocr_buffer_id(node_buffer_ids, i);

        for (int j = 0; j < VEXO_MAX_SRC; j++) {
            if (node->src[j] != NULL) {
                vexo_gallocr_allocate_node(galloc, node->src[j], buffer_id);
            }
        }

        vexo_gallocr_allocate_node(galloc, node, buffer_id);

        // return the blocks of sources this node was the last to read
        for (int j = 0; j < VEXO_MAX_SRC; j++) {
            struct vexo_tensor * parent = node->src[j];
            if (parent == NULL) {
                continue;
            }
            hash_node * p_hn = vexo_gallocr_hash_get(galloc, parent);
            p_hn->n_children -= 1;

            if (p_hn->n_children != 0 || p_hn->n_views != 0) {
                continue;
            }
            if (parent->view_src != NULL) {
                struct vexo_tensor * view_src = parent->view_src;
                hash_node * vs_hn = vexo_gallocr_hash_get(galloc, view_src);
                vs_hn->n_views -= 1;
                if (vs_hn->n_views == 0 && vs_hn->n_children == 0 && vs_hn->allocated) {
                    vexo_gallocr_free_node(galloc, view_src);
                }
            } else if (p_hn->allocated) {
                vexo_gallocr_free_node(galloc, parent);
            }
        }
    }
}

static tensor_alloc vexo_gallocr_record(vexo_gallocr_t galloc, struct vexo_tensor * t) {
    if (t == NULL || t->view_src != NULL || t->data != NULL) {
        return no_tensor_alloc;
    }
    const hash_node * hn = vexo_gallocr_hash_get(galloc, t);
    tensor_alloc ta;
    ta.buffer_id = hn->buffer_id;
    ta.offset    = hn->offset;
    ta.size_max  = vexo_backend_buft_get_alloc_size(galloc->bufts[hn->buffer_id], t);
    return ta;
}

bool vexo_gallocr_reserve_n(vexo_gallocr_t galloc, struct vexo_cgraph * graph, const int * node_buffer_ids,
                            const int * leaf_buffer_ids) {
    // room for every node and leaf with slack, so probing stays short
    size_t min_hash_size = (size_t) graph->n_nodes + (size_t) graph->n_leafs;
    min_hash_size += min_hash_size / 4;

    if (galloc->hash_set.size < min_hash_size) {
        vexo_hash_set_free(&galloc->hash_set);
        galloc->hash_set = vexo_hash_set_new(min_hash_size);
        VEXO_ASSERT(galloc->hash_set.keys != NULL);
        galloc->hash_values.assign(galloc->hash_set.size, hash_node{});
    }

    for (const auto & talloc : galloc->tallocs) {
        vexo_dyn_tallocr_reset(talloc.get());
    }
    if (galloc->hash_set.size > 0) {
        vexo_hash_set_reset(&galloc->hash_set);
    }
    std::fill(galloc->hash_values.begin(), galloc->hash_values.end(), hash_node{});

    vexo_gallocr_plan_graph(galloc, graph, node_buffer_ids, leaf_buffer_ids);

    // record the plan so that vexo_gallocr_alloc_graph can replay it
    if ((int) galloc->node_allocs.size() < graph->n_nodes) {
        galloc->node_allocs.assign(graph->n_nodes, node_alloc{});
    }
    galloc->n_nodes = graph->n_nodes;
    for (int i = 0; i < graph->n_nodes; i++) {
        struct vexo_tensor * node = graph->nodes[i];
        node_alloc & na = galloc->node_allocs[i];
        na.dst = vexo_gallocr_record(galloc, node);
        for (int j = 0; j < VEXO_MAX_SRC; j++) {
            na.src[j] = vexo_gallocr_record(galloc, node->src[j]);
        }
    }

    if ((int) galloc->leaf_allocs.size() < graph->n_leafs) {
        galloc->leaf_allocs.assign(graph->n_leafs, leaf_alloc{});
    }
    galloc->n_leafs = graph->n_leafs;
    for (int i = 0; i < graph->n_leafs; i++) {
        galloc->leaf_allocs[i].leaf = vexo_gallocr_record(galloc, graph->leafs[i]);
    }

    // buffers only grow, so a smaller plan keeps the larger buffer
    for (int i = 0; i < galloc->n_buffers; i++) {
        bool shared = false;
        for (int j = 0; j < i; j++) {
            if (galloc->buf_tallocs[j] == galloc->buf_tallocs[i]) {
                galloc->buffers[i] = galloc->buffers[j];
                shared = true;
                break;
            }
        }
        if (shared) {
            continue;
        }

        const size_t new_size = galloc->buf_tallocs[i]->max_size;
        const size_t cur_size = galloc->buffers[i] ? vexo_backend_buffer_get_size(galloc->buffers[i]) : 0;
        if (galloc->buffers[i] == NULL || new_size > cur_size) {
            galloc->release_buffer(galloc->buffers[i]);
            // also an empty buffer for a plan of 0 bytes, so that views in it can be set up
            galloc->buffers[i] = vexo_backend_buft_alloc_buffer(galloc->bufts[i], new_size);
            if (galloc->buffers[i] == NULL) {
                VEXO_LOG_ERROR("%s: failed to allocate %s buffer of size %zu\n", __func__,
                               vexo_backend_buft_name(galloc->bufts[i]), new_size);
                return false;
            }
            vexo_backend_buffer_set_usage(galloc->buffers[i], VEXO_BACKEND_BUFFER_USAGE_COMPUTE);
        }
    }

    return true;
}

bool vexo_gallocr_reserve(vexo_gallocr_t galloc, struct vexo_cgraph * graph) {
    return vexo_gallocr_reserve_n(galloc, graph, NULL, NULL);
}

// Whether the tensor fits the recorded placement.
static bool vexo_gallocr_node_valid(vexo_gallocr_t galloc, struct vexo_tensor * t, const tensor_alloc * talloc) {
    if (t->data != NULL || t->view_src != NULL) {
        return true;
    }
    VEXO_ASSERT(talloc->buffer_id >= 0);
    const size_t node_size = vexo_backend_buft_get_alloc_size(galloc->bufts[talloc->buffer_id], t);
    return talloc->size_max >= node_size;
}

// Whether the record's buffer exists; after a failed reservation some do not.
static bool vexo_gallocr_has_buffer(vexo_gallocr_t galloc, const tensor_alloc * talloc) {
    return talloc->buffer_id < 0 || galloc->buffers[talloc->buffer_id] != NULL;
}

static bool vexo_gallocr_needs_realloc(vexo_gallocr_t galloc, struct vexo_cgraph * graph) {
    if (galloc->n_nodes != graph->n_nodes || galloc->n_leafs != graph->n_leafs) {
        return true;
    }

    for (int i = 0; i < graph->n_nodes; i++) {
        struct vexo_tensor * node = graph->nodes[i];
        const node_alloc & na = galloc->node_allocs[i];
        if (!vexo_gallocr_node_valid(galloc, node, &na.dst) || !vexo_gallocr_has_buffer(galloc, &na.dst)) {
            return true;
        }
        for (int j = 0; j < VEXO_MAX_SRC; j++) {
            struct vexo_tensor * src = node->src[j];
            if (src == NULL) {
                continue;
            }
            if (!vexo_gallocr_node_valid(galloc, src, &na.src[j]) || !vexo_gallocr_has_buffer(galloc, &na.src[j])) {
                return true;
            }
        }
    }

    for (int i = 0; i < graph->n_leafs; i++) {
        if (!vexo_gallocr_has_buffer(galloc, &galloc->leaf_allocs[i].leaf)) {
            return true;
        }
    }

    return false;
}

static void vexo_gallocr_init_tensor(vexo_gallocr_t galloc, struct vexo_tensor * tensor, const tensor_alloc * talloc) {
    if (tensor->view_src != NULL) {
        // a view whose source lies outside this plan's buffers stays as it is
        if (tensor->buffer == NULL && tensor->view_src->buffer != NULL) {
            vexo_backend_view_init(tensor);
        }
        return;
    }
    if (tensor->data == NULL) {
        // a leaf recorded with memory of its own that has none now has no placement
        VEXO_ASSERT(talloc->buffer_id >= 0);
        vexo_backend_buffer_t buffer = galloc->buffers[talloc->buffer_id];
        void * addr = (char *) vexo_backend_buffer_get_base(buffer) + talloc->offset;
        vexo_backend_tensor_alloc(buffer, tensor, addr);
    }
}

bool vexo_gallocr_alloc_graph(vexo_gallocr_t galloc, struct vexo_cgraph * graph) {
    if (vexo_gallocr_needs_realloc(galloc, graph)) {
        // with several ids only the caller knows where each tensor belongs
        if (galloc->n_buffers != 1) {
            return false;
        }
        if (!vexo_gallocr_reserve(galloc, graph)) {
            return false;
        }
    }

    for (int i = 0; i < galloc->n_buffers; i++) {
        if (galloc->buffers[i] != NULL && !galloc->shares_lower_buffer(i)) {
            vexo_backend_buffer_reset(galloc->buffers[i]);
        }
    }

    for (int i = 0; i < graph->n_leafs; i++) {
        vexo_gallocr_init_tensor(galloc, graph->leafs[i], &galloc->leaf_allocs[i].leaf);
    }

    for (int i = 0; i < graph->n_nodes; i++) {
        struct vexo_tensor * node = graph->nodes[i];
        const node_alloc & na = galloc->node_allocs[i];
        for (int j = 0; j < VEXO_MAX_SRC; j++) {
            if (node->src[j] != NULL) {
                vexo_gallocr_init_tensor(galloc, node->src[j], &na.src[j]);
            }
        }
        vexo_gallocr_init_tensor(galloc, node, &na.dst);
    }

    return true;
}

size_t vexo_gallocr_get_buffer_size(vexo_gallocr_t galloc, int buffer_id) {
    VEXO_ASSERT(buffer_id >= 0 && buffer_id < galloc->n_buffers);

    if (galloc->buffers[buffer_id] == NULL) {
        return 0;
    }
    // a shared buffer counts once, at its lowest id
    if (galloc->shares_lower_buffer(buffer_id)) {
        return 0;
    }
    return vexo_backend_buffer_get_size(galloc->buffers[buffer_id]);
}
