// The scheduler's first half: creation, backend pins, the assignment of a
// backend to every node and leaf, the cut of the nodes into splits with
// copies of the inputs a split's backend cannot read where they are, the
// derived graph the graph allocator plans, and the debug dump of the splits.
#include "vexo-sched-impl.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace {

int backend_index(vexo_backend_sched_t sched, vexo_backend_t backend) {
    for (int i = 0; i < sched->n_backends; i++) {
        if (sched->backends[i] == backend) {
            return i;
        }
    }
    return -1;
}

// The first backend, in priority order, that can use the tensor's memory and
// run op; -1 when the tensor has no memory or no backend can.
int backend_from_buffer(vexo_backend_sched_t sched, const vexo_tensor * tensor, const vexo_tensor * op) {
    vexo_backend_buffer_t buffer = tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
    if (buffer == nullptr) {
        return -1;
    }
    for (int i = 0; i < sched->n_backends; i++) {
        if (vexo_backend_supports_buft(sched->backends[i], buffer->buft) &&
            vexo_backend_supports_op(sched->backends[i], op)) {
            return i;
        }
    }
    return -1;
}

// Whether backend_id can read t where it lies (or will lie, for a tensor not
// placed yet: in the compute memory of its assigned backend).
bool buffer_supported(vexo_backend_sched_t sched, const vexo_tensor * t, int backend_id) {
    vexo_backend_buffer_t buffer = t->view_src ? t->view_src->buffer : t->buffer;
    vexo_backend_buffer_type_t buft = nullptr;
    if (buffer != nullptr) {
        buft = buffer->buft;
    } else {
        int id = sched->tensor_backend_id(t);
        if (id == -1 && t->view_src != nullptr) {
            id = sched->tensor_backend_id(t->view_src);
        }
        buft = sched->buft_of(id);
    }
    return buft != nullptr && vexo_backend_supports_buft(sched->backends[backend_id], buft);
}

// The backend that what already exists chooses for the tensor: its memory,
// its INPUT flag, or the memory of a weight it reads.
int backend_id_from_cur(vexo_backend_sched_t sched, vexo_tensor * tensor) {
    int id = backend_from_buffer(sched, tensor, tensor);
    if (id != -1) {
        return id;
    }
    if (tensor->view_src != nullptr) {
        id = backend_from_buffer(sched, tensor->view_src, tensor);
        if (id != -1) {
            return id;
        }
    }

    if (tensor->buffer != nullptr || (tensor->view_src != nullptr && tensor->view_src->buffer != nullptr)) {
        vexo_backend_buffer_t buffer = tensor->buffer ? tensor->buffer : tensor->view_src->buffer;
        VEXO_ABORT("pre-allocated tensor (%s) in a buffer (%s) that cannot run the operation (%s)", tensor->name,
                   vexo_backend_buffer_name(buffer), vexo_op_name(tensor->op));
    }

    // graph inputs are written by the host
    if (tensor->flags & VEXO_TENSOR_FLAG_INPUT) {
        return sched->n_backends - 1;
    }

    // a rope's frequency factors are a small weight: they do not decide where the rope runs
    if (tensor->op != VEXO_OP_ROPE) {
        for (int i = 0; i < VEXO_MAX_SRC; i++) {
            const vexo_tensor * src = tensor->src[i];
            if (src == nullptr) {
                continue;
            }
            if (src->buffer != nullptr && src->buffer->usage == VEXO_BACKEND_BUFFER_USAGE_WEIGHTS) {
                const int src_id = backend_from_buffer(sched, src, tensor);
                // a weight in host memory: a faster backend may still want the work
                if (src_id == sched->n_backends - 1) {
                    for (int b = 0; b < src_id; b++) {
                        if (vexo_backend_supports_op(sched->backends[b], tensor) &&
                            vexo_backend_offload_op(sched->backends[b], tensor)) {
                            return b;
                        }
                    }
                }
                return src_id;
            }
        }
    }
    return -1;
}

void set_if_supported(vexo_backend_sched_t sched, vexo_tensor * node, int backend_id) {
    if (vexo_backend_supports_op(sched->backends[backend_id], node)) {
        sched->tensor_backend_id(node) = backend_id;
    }
}

// One sweep of pass 2: assigned nodes carry their backend to the unassigned
// nodes after them (in the sweep's direction). With cpu_stops, a node on the
// last backend breaks the run, so that the other backends spread first.
void expand(vexo_backend_sched_t sched, vexo_cgraph * graph, bool forward, bool cpu_stops) {
    int cur = -1;
    for (int k = 0; k < graph->n_nodes; k++) {
        vexo_tensor * node = graph->nodes[forward ? k : graph->n_nodes - 1 - k];
        if (vexo_is_view_op(node->op)) {
            continue;
        }
        const int id = sched->tensor_backend_id(node);
        if (id != -1) {
            cur = (cpu_stops && id == sched->n_backends - 1) ? -1 : id;
        } else if (cur != -1) {
            set_if_supported(sched, node, cur);
        }
    }
}

// A tensor of src's type, sizes and strides in the scheduler's context.
vexo_tensor * dup_tensor_layout(vexo_context * ctx, const vexo_tensor * src) {
    vexo_tensor * dup = vexo_dup_tensor(ctx, src);
    for (int i = 0; i < VEXO_MAX_DIMS; i++) {
        dup->nb[i] = src->nb[i];
    }
    return dup;
}

// n_copies duplicates of src for backend_id; the copy numbered keep_self,
// when not -1, is src itself.
void make_copies(vexo_backend_sched_t sched, vexo_tensor * src, size_t src_id, int backend_id, int keep_self) {
    const char * backend_name = vexo_backend_name(sched->backends[backend_id]);
    for (int c = 0; c < sched->n_copies; c++) {
        vexo_tensor * copy = src;
        if (c != keep_self) {
            copy = dup_tensor_layout(sched->ctx, src);
            vexo_format_name(copy, "%s#%s#%d", backend_name, src->name, c);
        }
        if (sched->n_copies > 1) {
            // the allocator must neither overwrite nor free a copy another graph may still read
            vexo_set_input(copy);
            vexo_set_output(copy);
        }
        sched->tensor_copy(src_id, backend_id, c) = copy;
    }
}

const char * format_size(size_t size) {
    static char buffer[128];
    if (size >= 1024 * 1024) {
        snprintf(buffer, sizeof(buffer), "%zuM", size / 1024 / 1024);
    } else {
        snprintf(buffer, sizeof(buffer), "%zuK", size / 1024);
    }
    return buffer;
}

const char * backend_name_or_null(vexo_backend_sched_t sched, const vexo_tensor * t) {
    vexo_backend_t backend = vexo_backend_sched_get_tensor_backend(sched, const_cast<vexo_tensor *>(t));
    return backend ? vexo_backend_name(backend) : "NULL";
}

void print_assignments(vexo_backend_sched_t sched, vexo_cgraph * graph) {
    int cur_split = 0;
    for (int i = 0; i < graph->n_nodes; i++) {
        if (cur_split < sched->n_splits && i == sched->splits[cur_split].i_start) {
            const vexo_backend_sched_split & split = sched->splits[cur_split];
            VEXO_LOG_DEBUG("\n## SPLIT #%d: %s # %d inputs: ", cur_split,
                           vexo_backend_name(sched->backends[split.backend_id]), split.n_inputs);
            for (int j = 0; j < split.n_inputs; j++) {
                VEXO_LOG_DEBUG("[%s (%5.5s)] ", split.inputs[j]->name, format_size(vexo_nbytes(split.inputs[j])));
            }
            VEXO_LOG_DEBUG("\n");
            cur_split++;
        }
        vexo_tensor * node = graph->nodes[i];
        if (vexo_is_view_op(node->op) || sched->debug <= 1) {
            continue;
        }
        VEXO_LOG_DEBUG("node #%3d (%10.10s): %20.20s (%5.5s) [%5.5s %8.8s]:", i, vexo_op_name(node->op), node->name,
                       format_size(vexo_nbytes(node)), backend_name_or_null(sched, node), "");
        for (int j = 0; j < VEXO_MAX_SRC; j++) {
            vexo_tensor * src = node->src[j];
            if (src == nullptr) {
                continue;
            }
            VEXO_LOG_DEBUG(" %20.20s (%5.5s) [%5.5s %8.8s]", src->name, format_size(vexo_nbytes(src)),
                           backend_name_or_null(sched, src), "");
        }
        VEXO_LOG_DEBUG("\n");
    }
}

// Every non-view node must have a backend before the cut; a node no backend
// can compute has no defined place to run, so it stops here with its name
// rather than indexing the backend list with -1 later.
int assigned_backend(vexo_backend_sched_t sched, const vexo_tensor * t) {
    const int id = sched->tensor_backend_id(t);
    if (id == -1) {
        VEXO_ABORT("%s: no backend can compute %s (%s)", "vexo_backend_sched_split_graph", t->name,
                   vexo_op_name(t->op));
    }
    return id;
}

// Pass 5: cuts the nodes into runs of one backend and arranges the copies.
void cut_splits(vexo_backend_sched_t sched, vexo_cgraph * graph) {
    int i = 0;
    // a graph of views alone computes nothing; the CPU takes it
    int first_backend = sched->n_backends - 1;
    for (; i < graph->n_nodes; i++) {
        if (!vexo_is_view_op(graph->nodes[i]->op)) {
            first_backend = assigned_backend(sched, graph->nodes[i]);
            break;
        }
    }

    int i_split = 0;
    sched->splits[0] = vexo_backend_sched_split{};
    sched->splits[0].backend_id = first_backend;
    sched->splits[0].i_start    = 0;
    int cur = first_backend;

    for (; i < graph->n_nodes; i++) {
        vexo_tensor * node = graph->nodes[i];
        if (vexo_is_view_op(node->op)) {
            continue;
        }
        const int node_backend = assigned_backend(sched, node);
        vexo_backend_sched_split * split = &sched->splits[i_split];

        bool need_new_split = false;
        if (node_backend == cur && split->n_inputs > 0) {
            for (int j = 0; j < VEXO_MAX_SRC && !need_new_split; j++) {
                vexo_tensor * src = node->src[j];
                if (src == nullptr) {
                    continue;
                }
                const size_t src_id  = sched->hash_id(src);
                const int src_backend = sched->hv_tensor_backend_ids[src_id];
                // a foreign weight: a new split lets the earlier weights' memory be reused
                if (src->buffer != nullptr && src->buffer->usage == VEXO_BACKEND_BUFFER_USAGE_WEIGHTS &&
                    src_backend != cur && !buffer_supported(sched, src, cur)) {
                    need_new_split = true;
                }
                if (split->n_inputs == VEXO_SCHED_MAX_SPLIT_INPUTS && src_backend != cur &&
                    sched->tensor_copy(src_id, cur, 0) == nullptr && !buffer_supported(sched, src, cur)) {
                    need_new_split = true;
                }
            }
        }

        if (node_backend != cur || need_new_split) {
            split->i_end = i;
            i_split++;
            if (i_split >= (int) sched->splits.size()) {
                sched->splits.resize(sched->splits.size() * 2);
            }
            split = &sched->splits[i_split];
            *split = vexo_backend_sched_split{};
            split->backend_id = node_backend;
            split->i_start    = i;
            cur = node_backend;
        }

        for (int j = 0; j < VEXO_MAX_SRC; j++) {
            vexo_tensor * src = node->src[j];
            if (src == nullptr) {
                continue;
            }
            const size_t src_id = sched->hash_id(src);
            const int src_backend = sched->hv_tensor_backend_ids[src_id];
            if (src_backend == -1) {
                VEXO_ABORT("%s: no backend for %s, a source of %s", "vexo_backend_sched_split_graph", src->name,
                           node->name);
            }

            if ((src->flags & VEXO_TENSOR_FLAG_INPUT) && sched->n_copies > 1 &&
                sched->tensor_copy(src_id, src_backend, 0) == nullptr) {
                make_copies(sched, src, src_id, src_backend, sched->cur_copy);
                const int n_graph_inputs = sched->n_graph_inputs;
                VEXO_ASSERT(n_graph_inputs < VEXO_SCHED_MAX_SPLIT_INPUTS);
                sched->graph_inputs[sched->n_graph_inputs++] = src;
            }

            if (src_backend != cur && !buffer_supported(sched, src, cur)) {
                if (sched->tensor_copy(src_id, cur, 0) == nullptr) {
                    make_copies(sched, src, src_id, cur, -1);
                    const int n_inputs = split->n_inputs;
                    VEXO_ASSERT(n_inputs < VEXO_SCHED_MAX_SPLIT_INPUTS);
                    split->inputs[split->n_inputs++] = src;
                }
                node->src[j] = sched->tensor_copy(src_id, cur, sched->cur_copy);
            }
        }
    }
    sched->splits[i_split].i_end = graph->n_nodes;
    sched->n_splits = i_split + 1;
}

// The graph the allocator plans: per split, a dependency view and the copy of
// each input, then the split's nodes; the copies of parallel use first among
// the leafs, then the caller's leafs.
void build_derived_graph(vexo_backend_sched_t sched, vexo_cgraph * graph) {
    const int graph_size = std::max(graph->n_nodes, graph->n_leafs) +
                           sched->n_splits * VEXO_SCHED_MAX_SPLIT_INPUTS * 2 * sched->n_copies;
    vexo_cgraph & dg = sched->graph;
    if (dg.size < graph_size) {
        sched->graph_nodes.resize(graph_size);
        sched->graph_leafs.resize(graph_size);
        dg.size  = graph_size;
        dg.nodes = sched->graph_nodes.data();
        dg.leafs = sched->graph_leafs.data();
    }
    dg.n_nodes = 0;
    dg.n_leafs = 0;

    // the id arrays are sized at creation from the hash set's capacity, which bounds these counts
    auto add_node = [&](vexo_tensor * t, int backend_id) {
        VEXO_ASSERT(dg.n_nodes < (int) sched->node_backend_ids.size());
        sched->node_backend_ids[dg.n_nodes] = backend_id;
        dg.nodes[dg.n_nodes++] = t;
    };
    auto add_leaf = [&](vexo_tensor * t, int backend_id) {
        VEXO_ASSERT(dg.n_leafs < (int) sched->leaf_backend_ids.size());
        sched->leaf_backend_ids[dg.n_leafs] = backend_id;
        dg.leafs[dg.n_leafs++] = t;
    };

    for (int s = 0; s < sched->n_splits; s++) {
        vexo_backend_sched_split & split = sched->splits[s];
        split.graph = vexo_graph_view(graph, split.i_start, split.i_end);
        for (int j = 0; j < split.n_inputs; j++) {
            vexo_tensor * input = split.inputs[j];
            const size_t input_id = sched->hash_id(input);
            // keeps the input alive until the copy is made
            vexo_tensor * input_dep = vexo_view_tensor(sched->ctx, input);
            input_dep->src[0] = input;
            add_node(input_dep, sched->hv_tensor_backend_ids[input_id]);
            // has the copy allocated when the split starts
            add_node(sched->tensor_copy(input_id, split.backend_id, sched->cur_copy), split.backend_id);
        }
        for (int j = split.i_start; j < split.i_end; j++) {
            add_node(graph->nodes[j], sched->tensor_backend_id(graph->nodes[j]));
        }
    }

    if (sched->n_copies > 1) {
        // every copy allocated before anything else, so no graph overwrites another's
        for (int i = 0; i < sched->n_graph_inputs; i++) {
            vexo_tensor * input = sched->graph_inputs[i];
            const size_t id = sched->hash_id(input);
            const int backend_id = sched->hv_tensor_backend_ids[id];
            for (int c = 0; c < sched->n_copies; c++) {
                add_leaf(sched->tensor_copy(id, backend_id, c), backend_id);
            }
        }
        for (int s = 0; s < sched->n_splits; s++) {
            const vexo_backend_sched_split & split = sched->splits[s];
            for (int j = 0; j < split.n_inputs; j++) {
                const size_t id = sched->hash_id(split.inputs[j]);
                for (int c = 0; c < sched->n_copies; c++) {
                    add_leaf(sched->tensor_copy(id, split.backend_id, c), split.backend_id);
                }
            }
        }
    }

    for (int i = 0; i < graph->n_leafs; i++) {
        add_leaf(graph->leafs[i], sched->tensor_backend_id(graph->leafs[i]));
    }
}

} // namespace

vexo_backend_sched::~vexo_backend_sched() {
    for (int b = 0; b < n_backends; b++) {
        for (int c = 0; c < n_copies; c++) {
            vexo_backend_event_free(events[b][c]);
        }
    }
    vexo_gallocr_free(galloc);
    vexo_free(ctx);
    vexo_hash_set_free(&hash_set);
}

vexo_backend_sched_t vexo_backend_sched_new(vexo_backend_t * backends, vexo_backend_buffer_type_t * bufts,
                                            int n_backends, size_t graph_size, bool parallel) {
    VEXO_ASSERT(n_backends > 0);
    VEXO_ASSERT(n_backends <= VEXO_SCHED_MAX_BACKENDS);
    VEXO_ASSERT(vexo_backend_dev_type(vexo_backend_get_device(backends[n_backends - 1])) == VEXO_BACKEND_DEVICE_TYPE_CPU);

    auto * sched = new vexo_backend_sched();

    const char * debug_env = getenv("VEXO_SCHED_DEBUG");
    sched->debug    = debug_env ? atoi(debug_env) : 0;
    sched->n_backends = n_backends;
    sched->n_copies = parallel ? VEXO_SCHED_MAX_COPIES : 1;

    sched->hash_set = vexo_hash_set_new(graph_size);
    sched->hv_tensor_backend_ids.assign(sched->hash_set.size, -1);
    sched->hv_tensor_copies.assign(sched->hash_set.size * n_backends * sched->n_copies, nullptr);

    // at most one split per node, each with up to 10 inputs that bring a
    // dependency node and a copy node; sized from the hash set, which bounds
    // the graphs accepted (it may hold a few more than graph_size)
    const size_t max_splits = sched->hash_set.size;
    const size_t ids_size   = max_splits + max_splits * VEXO_SCHED_MAX_SPLIT_INPUTS * 2 * sched->n_copies;
    sched->node_backend_ids.assign(ids_size, 0);
    sched->leaf_backend_ids.assign(ids_size, 0);
    sched->prev_node_backend_ids.assign(ids_size, 0);
    sched->prev_leaf_backend_ids.assign(ids_size, 0);

    sched->context_buffer_size =
        graph_size * VEXO_SCHED_MAX_SPLIT_INPUTS * 2 * sizeof(vexo_tensor) + vexo_graph_overhead_custom(graph_size, false);
    sched->context_buffer.reset(new char[sched->context_buffer_size]);

    sched->splits.resize(16);

    for (int b = 0; b < n_backends; b++) {
        sched->backends[b] = backends[b];
        sched->bufts[b]    = bufts ? bufts[b] : vexo_backend_get_default_buffer_type(backends[b]);
        VEXO_ASSERT(vexo_backend_supports_buft(backends[b], sched->bufts[b]));
        if (parallel) {
            for (int c = 0; c < sched->n_copies; c++) {
                sched->events[b][c] = vexo_backend_event_new(vexo_backend_get_device(backends[b]));
            }
        }
    }

    sched->galloc = vexo_gallocr_new_n(sched->bufts, n_backends);

    vexo_backend_sched_reset(sched);
    return sched;
}

void vexo_backend_sched_free(vexo_backend_sched_t sched) {
    delete sched;
}

void vexo_backend_sched_set_tensor_backend(vexo_backend_sched_t sched, vexo_tensor * node, vexo_backend_t backend) {
    const int backend_index = ::backend_index(sched, backend);
    VEXO_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    sched->tensor_backend_id(node) = backend_index;
    sched->is_reset = false;
}

vexo_backend_t vexo_backend_sched_get_tensor_backend(vexo_backend_sched_t sched, vexo_tensor * node) {
    const int id = sched->tensor_backend_id(node);
    return id == -1 ? nullptr : sched->backends[id];
}

int vexo_backend_sched_get_n_splits(vexo_backend_sched_t sched) {
    return sched->n_splits;
}

int vexo_backend_sched_get_n_copies(vexo_backend_sched_t sched) {
    return sched->n_copies;
}

size_t vexo_backend_sched_get_buffer_size(vexo_backend_sched_t sched, vexo_backend_t backend) {
    const int backend_index = ::backend_index(sched, backend);
    VEXO_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    return vexo_gallocr_get_buffer_size(sched->galloc, backend_index);
}

void vexo_backend_sched_split_graph(vexo_backend_sched_t sched, vexo_cgraph * graph) {
    sched->n_splits       = 0;
    sched->n_graph_inputs = 0;
    sched->is_reset       = false;

    vexo_free(sched->ctx);
    vexo_init_params params = {};
    params.mem_size   = sched->context_buffer_size;
    params.mem_buffer = sched->context_buffer.get();
    params.no_alloc   = true;
    sched->ctx = vexo_init(params);
    if (sched->ctx == nullptr) {
        VEXO_ABORT("%s: failed to initialize context\n", "vexo_backend_sched_split_graph");
    }

    // pass 1: what existing memory and weights decide; pins are kept
    for (int i = 0; i < graph->n_leafs; i++) {
        vexo_tensor * leaf = graph->leafs[i];
        int & id = sched->tensor_backend_id(leaf);
        if (id == -1) {
            id = backend_id_from_cur(sched, leaf);
        }
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        vexo_tensor * node = graph->nodes[i];
        int & id = sched->tensor_backend_id(node);
        if (id == -1) {
            id = backend_id_from_cur(sched, node);
        }
    }

    // pass 2: spread the assignments, those of the backends before the CPU first
    expand(sched, graph, true, true);
    expand(sched, graph, false, true);
    expand(sched, graph, true, false);
    expand(sched, graph, false, false);

    // pass 3: the best backend for what is left, and moves to an earlier
    // backend with the same memory
    for (int i = 0; i < graph->n_nodes; i++) {
        vexo_tensor * node = graph->nodes[i];
        if (vexo_is_view_op(node->op)) {
            continue;
        }
        const int id = sched->tensor_backend_id(node);
        if (id == -1) {
            int best = -1;
            int best_count = -1;
            for (int b = 0; b < sched->n_backends; b++) {
                if (!vexo_backend_supports_op(sched->backends[b], node)) {
                    continue;
                }
                int count = 0;
                for (int j = 0; j < VEXO_MAX_SRC; j++) {
                    const vexo_tensor * src = node->src[j];
                    if (src == nullptr) {
                        continue;
                    }
                    const bool has_id = sched->tensor_backend_id(src) != -1 ||
                                        (src->view_src != nullptr && sched->tensor_backend_id(src->view_src) != -1);
                    if (has_id && buffer_supported(sched, src, b)) {
                        count++;
                    }
                }
                if (count > best_count) {
                    best = b;
                    best_count = count;
                }
            }
            if (best != -1) {
                sched->tensor_backend_id(node) = best;
            }
        } else {
            for (int b = 0; b < id; b++) {
                if (sched->bufts[b] != sched->bufts[id] || !vexo_backend_supports_op(sched->backends[b], node)) {
                    continue;
                }
                bool all_usable = true;
                for (int j = 0; j < VEXO_MAX_SRC && all_usable; j++) {
                    const vexo_tensor * src = node->src[j];
                    if (src != nullptr && !buffer_supported(sched, src, b)) {
                        all_usable = false;
                    }
                }
                if (all_usable) {
                    sched->tensor_backend_id(node) = b;
                    break;
                }
            }
        }
    }

    // pass 4: views and sources follow their view source or their consumer
    for (int i = 0; i < graph->n_nodes; i++) {
        vexo_tensor * node = graph->nodes[i];
        if (node->view_src != nullptr && sched->tensor_backend_id(node) == -1) {
            const int id = sched->tensor_backend_id(node->view_src);
            sched->tensor_backend_id(node) = id;
        }
        const int node_id = sched->tensor_backend_id(node);
        for (int j = 0; j < VEXO_MAX_SRC; j++) {
            vexo_tensor * src = node->src[j];
            if (src == nullptr || sched->tensor_backend_id(src) != -1) {
                continue;
            }
            const int id = src->view_src != nullptr ? sched->tensor_backend_id(src->view_src) : node_id;
            sched->tensor_backend_id(src) = id;
        }
    }

    // pass 5
    cut_splits(sched, graph);

    if (sched->debug != 0) {
        print_assignments(sched, graph);
    }

    std::swap(sched->node_backend_ids, sched->prev_node_backend_ids);
    std::swap(sched->leaf_backend_ids, sched->prev_leaf_backend_ids);

    build_derived_graph(sched, graph);
}
