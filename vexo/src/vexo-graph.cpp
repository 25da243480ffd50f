// Computation graphs and the open-addressing set of tensor pointers that
// remembers visited tensors (and keys the allocator's and scheduler's maps).
#include "vexo-impl.h"

#include <string.h>

// ---- hash set -------------------------------------------------------------------

size_t vexo_hash_size(size_t min_sz) {
    // the smallest prime above 2^k, for k = 0 to 31
    static const size_t primes[] = {
        2, 3, 5, 11, 17, 37, 67, 131, 257, 521, 1031,
        2053, 4099, 8209, 16411, 32771, 65537, 131101,
        262147, 524309, 1048583, 2097169, 4194319, 8388617,
        16777259, 33554467, 67108879, 134217757, 268435459,
        536870923, 1073741827, 2147483659
    };
    // An index equal to this count means the table holds no prime large enough.
    static const size_t n_primes = sizeof(primes)/sizeof(primes[0]);

    // the smallest prime not below min_sz, by bisection
    size_t l = 0;
    size_t r = n_primes;
    // Primes before l are below min_sz, and those from r on are not. For min_sz 4096 the search
    // ends at 4099, the first entry that is large enough.
    while (l < r) {
        size_t m = (l + r)/2;
        if (primes[m] < min_sz) {
            l = m + 1;
        } else {
            r = m;
        }
    }
    // Past the table's end the size is just made odd, not prime. Probing still reaches every slot,
    // because it moves one slot at a time.
    size_t sz = l < n_primes ? primes[l] : min_sz | 1;
    return sz;
}

// The set owns two heap blocks, to be released with vexo_hash_set_free. Its size is rounded up, so
// read it from the result instead of assuming the requested one.
struct vexo_hash_set vexo_hash_set_new(size_t size) {
    size = vexo_hash_size(size);
    struct vexo_hash_set result;
    result.size = size;
    // Keys stay uninitialised: a key counts only where its used bit is set, so zeroing the bits is
    // enough.
    result.keys = (struct vexo_tensor **) vexo_malloc(sizeof(struct vexo_tensor *) * size);
    result.used = (vexo_bitset_t *) vexo_calloc(vexo_bitset_size(size), sizeof(vexo_bitset_t));
    return result;
}

// Old keys are left in place, since lookups test the used bit first. The cost is one bit per slot.
void vexo_hash_set_reset(struct vexo_hash_set * hash_set) {
    memset(hash_set->used, 0, sizeof(vexo_bitset_t) * vexo_bitset_size(hash_set->size));
}

// Only for sets made by vexo_hash_set_new. A graph's visited set points into the context's buffer
// and must not be passed here.
void vexo_hash_set_free(struct vexo_hash_set * hash_set) {
    vexo_free_mem(hash_set->used);
    vexo_free_mem(hash_set->keys);
}

// ---- graphs -----------------------------------------------------------------------

static size_t vexo_graph_nbytes(size_t size, bool grads) {
    // Nodes and leafs share one hash set but have separate lists of size entries, hence the
    // doubling. A size of 2048 asks for 4096 slots and gets 4099.
    const size_t hash_size = vexo_hash_size(size * 2);
    // every array starts at the next multiple of its element size
    size_t nbytes = sizeof(struct vexo_cgraph);
    nbytes = VEXO_PAD(nbytes, sizeof(struct vexo_tensor *));
    nbytes += size * sizeof(struct vexo_tensor *);      // nodes
    nbytes += size * sizeof(struct vexo_tensor *);      // leafs
    nbytes += hash_size * sizeof(struct vexo_tensor *); // hash keys
    if (grads) {
        nbytes += hash_size * sizeof(struct vexo_tensor *); // grads
        nbytes += hash_size * sizeof(struct vexo_tensor *); // grad_accs
    }
    nbytes = VEXO_PAD(nbytes, sizeof(vexo_bitset_t));
    // One bit per slot, rounded up to whole words: 4099 slots take 129 words.
    nbytes += vexo_bitset_size(hash_size) * sizeof(vexo_bitset_t);
    return nbytes;
}

// The context space to plan for one graph, with the object record and alignment padding included.
size_t vexo_graph_overhead_custom(size_t size, bool grads) {
    return VEXO_OBJECT_SIZE + VEXO_PAD(vexo_graph_nbytes(size, grads), VEXO_MEM_ALIGN);
}

struct vexo_cgraph * vexo_new_graph_custom(struct vexo_context * ctx, size_t size, bool grads) {
    const size_t obj_size = vexo_graph_nbytes(size, grads);
    struct vexo_object * obj = vexo_new_object(ctx, VEXO_OBJECT_TYPE_GRAPH, obj_size);
    struct vexo_cgraph * cgraph = (struct vexo_cgraph *) ((char *) ctx->mem_buffer + obj->offs);

    const size_t hash_size = vexo_hash_size(size * 2);

    // This walk must follow the same order, counts and padding as vexo_graph_nbytes, or the arrays
    // would run past the object.
    char * p = (char *) cgraph + VEXO_PAD(sizeof(struct vexo_cgraph), sizeof(struct vexo_tensor *));
    struct vexo_tensor ** nodes_ptr = (struct vexo_tensor **) p; p += size * sizeof(struct vexo_tensor *);
    struct vexo_tensor ** leafs_ptr = (struct vexo_tensor **) p; p += size * sizeof(struct vexo_tensor *);
    struct vexo_tensor ** hash_keys_ptr = (struct vexo_tensor **) p; p += hash_size * sizeof(struct vexo_tensor *);
    struct vexo_tensor ** grads_ptr = NULL;
    struct vexo_tensor ** grad_accs_ptr = NULL;
    if (grads) {
        grads_ptr = (struct vexo_tensor **) p; p += hash_size * sizeof(struct vexo_tensor *);
        grad_accs_ptr = (struct vexo_tensor **) p; p += hash_size * sizeof(struct vexo_tensor *);
    }
    p = (char *) cgraph + VEXO_PAD((size_t)(p - (char *) cgraph), sizeof(vexo_bitset_t));
    vexo_bitset_t * hash_used = (vexo_bitset_t *) p;

    // node, leaf and key arrays are filled before they are read
    cgraph->size                     = (int) size;
    cgraph->n_nodes                  = 0;
    cgraph->n_leafs                  = 0;
    cgraph->nodes                    = nodes_ptr;
    cgraph->grads                    = grads_ptr;
    cgraph->grad_accs                = grad_accs_ptr;
    cgraph->leafs                    = leafs_ptr;
    cgraph->visited_hash_set.size    = hash_size;
    cgraph->visited_hash_set.used    = hash_used;
    cgraph->visited_hash_set.keys    = hash_keys_ptr;
    cgraph->order                    = VEXO_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT;

    // The bits must be zero before the first insertion, and clearing them relies on the size and
    // pointer set above.
    vexo_hash_set_reset(&cgraph->visited_hash_set);
    if (grads) {
        memset(cgraph->grads,     0, hash_size * sizeof(struct vexo_tensor *));
        memset(cgraph->grad_accs, 0, hash_size * sizeof(struct vexo_tensor *));
    }

    return cgraph;
}

struct vexo_cgraph * vexo_new_graph(struct vexo_context * ctx) {
    return vexo_new_graph_custom(ctx, VEXO_DEFAULT_GRAPH_SIZE, false);
}

// Nodes are borrowed, so the view lasts only as long as cgraph0's array. With i0 = 3 and i1 = 7 it
// shows four nodes, starting at nodes[3]; the caller must keep the range within n_nodes.
struct vexo_cgraph vexo_graph_view(struct vexo_cgraph * cgraph0, int i0, int i1) {
    struct vexo_cgraph cgraph;
    cgraph.size             = 0;
    cgraph.n_nodes          = i1 - i0;
    cgraph.n_leafs          = 0;
    cgraph.nodes            = cgraph0->nodes + i0;
    cgraph.grads            = NULL;
    cgraph.grad_accs        = NULL;
    cgraph.leafs            = NULL;
    // With no slots, a view cannot be expanded or searched: hashing would take a remainder by
    // zero.
    cgraph.visited_hash_set = { 0, NULL, NULL };
    cgraph.order            = cgraph0->order;
    return cgraph;
}

// Depth-first walk that appends a tensor after its sources, so nodes come out in an order that can
// be evaluated. For a sum of two plain tensors, both go to leafs first and the sum then becomes a
// node. Recursion is as deep as the longest unvisited chain of sources.
static void vexo_visit_parents(struct vexo_cgraph * cgraph, struct vexo_tensor * node) {
    // each tensor enters a graph once, however many paths lead to it
    if (vexo_hash_insert(&cgraph->visited_hash_set, node) == VEXO_HASHSET_ALREADY_EXISTS) {
        return;
    }

    for (int i = 0; i < VEXO_MAX_SRC; ++i) {
        const int k =
            (cgraph->order == VEXO_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT) ? i :
            (cgraph->order == VEXO_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT) ? (VEXO_MAX_SRC - 1 - i) :
            /* unknown order, just fall back to using i */ i;
        // Empty source slots are skipped rather than ending the loop, so gaps between sources are
        // allowed.
        if (node->src[k]) {
            vexo_visit_parents(cgraph, node->src[k]);
        }
    }

    if (node->op == VEXO_OP_NONE && !(node->flags & VEXO_TENSOR_FLAG_PARAM)) {
        // plain data: weights, inputs, constants
        VEXO_ASSERT(cgraph->n_leafs < cgraph->size);

        // The name is written to the tensor itself, so one already named, even by another graph,
        // keeps its name. The third leaf would become leaf_2.
        if (strlen(node->name) == 0) {
            vexo_format_name(node, "leaf_%d", cgraph->n_leafs);
        }

        cgraph->leafs[cgraph->n_leafs] = node;
        cgraph->n_leafs++;
    } else {
        // Parameters come here even without an operator, alongside the computed tensors.
        VEXO_ASSERT(cgraph->n_nodes < cgraph->size);

        if (strlen(node->name) == 0) {
            vexo_format_name(node, "node_%d", cgraph->n_nodes);
        }

        cgraph->nodes[cgraph->n_nodes] = node;
        cgraph->n_nodes++;
    }
}

// Can be called repeatedly to gather several outputs in one graph; tensors already visited are not
// added again.
void vexo_build_forward_expand(struct vexo_cgraph * cgraph, struct vexo_tensor * tensor) {
    const int n0 = cgraph->n_nodes;

    vexo_visit_parents(cgraph, tensor);

    const int n_new = cgraph->n_nodes - n0;

    // No new nodes appear when the tensor was already visited or is plain data without sources.
    if (n_new > 0) {
        // the last added node must be the output tensor
        VEXO_ASSERT(cgraph->nodes[cgraph->n_nodes - 1] == tensor);
    }
}

// Negative indices count from the end: with five nodes, -1 gives nodes[4] and -5 gives nodes[0].
// Anything beyond either end fails the assertion.
struct vexo_tensor * vexo_graph_node(struct vexo_cgraph * cgraph, int i) {
    if (i < 0) {
        VEXO_ASSERT(cgraph->n_nodes + i >= 0);
        return cgraph->nodes[cgraph->n_nodes + i];
    }

    VEXO_ASSERT(i < cgraph->n_nodes);
    return cgraph->nodes[i];
}

int vexo_graph_n_nodes(struct vexo_cgraph * cgraph) {
    return cgraph->n_nodes;
}
