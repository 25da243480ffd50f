// The scheduler's second half: reset, reservation of the compute buffers
// with a worst-case graph, placement of each graph (re-planning when the
// assignment moved tensors to other memory or the plan no longer fits), and
// the computation of the splits with their input copies, events and the
// evaluation callback.
#include "vexo-sched-impl.h"

#include <algorithm>

namespace {

// Whether a tensor moved to a backend with other compute memory since the
// previous split, so that the recorded plan no longer says where it lives.
bool ids_changed(vexo_backend_sched_t sched, const std::vector<int> & cur, const std::vector<int> & prev, int n) {
    for (int i = 0; i < n; i++) {
        if (cur[i] != prev[i] && sched->buft_of(cur[i]) != sched->buft_of(prev[i])) {
            return true;
        }
    }
    return false;
}

bool alloc_splits(vexo_backend_sched_t sched) {
    const bool changed = ids_changed(sched, sched->node_backend_ids, sched->prev_node_backend_ids, sched->graph.n_nodes) ||
                         ids_changed(sched, sched->leaf_backend_ids, sched->prev_leaf_backend_ids, sched->graph.n_leafs);

    if (!changed && vexo_gallocr_alloc_graph(sched->galloc, &sched->graph)) {
        return true;
    }

    // re-planning may move the split inputs, which a backend may still be reading
    vexo_backend_sched_synchronize(sched);
    // a failed reservation leaves buffers missing, which the placement below reports
    vexo_gallocr_reserve_n(sched->galloc, &sched->graph, sched->node_backend_ids.data(), sched->leaf_backend_ids.data());
    if (!vexo_gallocr_alloc_graph(sched->galloc, &sched->graph)) {
        VEXO_LOG_ERROR("%s: failed to allocate graph\n", "vexo_backend_sched_alloc_splits");
        return false;
    }
    return true;
}

// Brings one split input into its copy for the split's backend.
void copy_input(vexo_backend_sched_t sched, vexo_tensor * input, int split_backend_id) {
    vexo_backend_t split_backend = sched->backends[split_backend_id];
    vexo_backend_t input_backend = vexo_backend_sched_get_tensor_backend(sched, input);
    vexo_tensor *  input_cpy     = sched->tensor_copy(sched->hash_id(input), split_backend_id, sched->cur_copy);
    vexo_backend_event_t event   = sched->events[split_backend_id][sched->cur_copy];

    // the split backend must be done with the copy's previous contents
    auto wait_on_host = [&] {
        if (event != nullptr) {
            vexo_backend_event_synchronize(event);
        } else {
            vexo_backend_synchronize(split_backend);
        }
    };

    if (input->flags & VEXO_TENSOR_FLAG_INPUT) {
        // the caller may overwrite its data as soon as the call returns: copy now
        wait_on_host();
        vexo_backend_tensor_copy(input, input_cpy);
        return;
    }

    if (event != nullptr) {
        vexo_backend_event_wait(split_backend, event);
    } else {
        vexo_backend_synchronize(split_backend);
    }
    if (split_backend->iface.cpy_tensor_async != nullptr &&
        split_backend->iface.cpy_tensor_async(input_backend, split_backend, input, input_cpy)) {
        return;
    }
    vexo_backend_synchronize(input_backend);
    wait_on_host();
    vexo_backend_tensor_copy(input, input_cpy);
}

// Computes a split's nodes in ranges that end at each node the callback wants
// to see; false from the observing call ends the split.
vexo_status compute_with_callback(vexo_backend_sched_t sched, vexo_backend_sched_split & split, vexo_backend_t backend) {
    const int n = split.graph.n_nodes;
    for (int j0 = 0; j0 < n;) {
        int j1 = j0;
        vexo_tensor * t = split.graph.nodes[j1];
        bool need = sched->callback_eval(t, true, sched->callback_eval_user_data);
        while (!need && j1 < n - 1) {
            t = split.graph.nodes[++j1];
            need = sched->callback_eval(t, true, sched->callback_eval_user_data);
        }

        vexo_cgraph range = vexo_graph_view(&split.graph, j0, j1 + 1);
        const vexo_status status = vexo_backend_graph_compute_async(backend, &range);
        if (status != VEXO_STATUS_SUCCESS) {
            return status;
        }
        vexo_backend_synchronize(backend);

        if (need && !sched->callback_eval(t, false, sched->callback_eval_user_data)) {
            break;
        }
        j0 = j1 + 1;
    }
    return VEXO_STATUS_SUCCESS;
}

vexo_status compute_splits(vexo_backend_sched_t sched) {
    for (int s = 0; s < sched->n_splits; s++) {
        vexo_backend_sched_split & split = sched->splits[s];
        const int backend_id   = split.backend_id;
        vexo_backend_t backend = sched->backends[backend_id];

        for (int j = 0; j < split.n_inputs; j++) {
            copy_input(sched, split.inputs[j], backend_id);
        }

        vexo_status status;
        if (sched->callback_eval == nullptr) {
            status = vexo_backend_graph_compute_async(backend, &split.graph);
        } else {
            status = compute_with_callback(sched, split, backend);
        }
        if (status != VEXO_STATUS_SUCCESS) {
            return status;
        }

        // marks when the backend has finished reading this set of copies
        vexo_backend_event_t event = sched->events[backend_id][sched->cur_copy];
        if (split.n_inputs > 0 && event != nullptr) {
            vexo_backend_event_record(event, backend);
        }
    }

    // the next graph writes its copies into the next set while backends may still read this one
    sched->cur_copy = (sched->cur_copy + 1) % sched->n_copies;
    return VEXO_STATUS_SUCCESS;
}

} // namespace

void vexo_backend_sched_reset(vexo_backend_sched_t sched) {
    if (!sched->is_reset) {
        vexo_hash_set_reset(&sched->hash_set);
        std::fill(sched->hv_tensor_backend_ids.begin(), sched->hv_tensor_backend_ids.end(), -1);
        std::fill(sched->hv_tensor_copies.begin(), sched->hv_tensor_copies.end(), nullptr);
        sched->is_reset = true;
    }
    sched->is_alloc = false;
}

bool vexo_backend_sched_reserve(vexo_backend_sched_t sched, vexo_cgraph * measure_graph) {
    VEXO_ASSERT((int)sched->hash_set.size >= measure_graph->n_nodes + measure_graph->n_leafs);

    vexo_backend_sched_split_graph(sched, measure_graph);
    vexo_backend_sched_synchronize(sched);

    if (!vexo_gallocr_reserve_n(sched->galloc, &sched->graph, sched->node_backend_ids.data(),
                                sched->leaf_backend_ids.data())) {
        return false;
    }

    vexo_backend_sched_reset(sched);
    return true;
}

bool vexo_backend_sched_alloc_graph(vexo_backend_sched_t sched, vexo_cgraph * graph) {
    VEXO_ASSERT((int)sched->hash_set.size >= graph->n_nodes + graph->n_leafs);

    vexo_backend_sched_split_graph(sched, graph);
    if (!alloc_splits(sched)) {
        return false;
    }
    sched->is_alloc = true;
    return true;
}

vexo_status vexo_backend_sched_graph_compute_async(vexo_backend_sched_t sched, vexo_cgraph * graph) {
    if (!sched->is_reset && !sched->is_alloc) {
        vexo_backend_sched_reset(sched);
    }
    if (!sched->is_alloc && !vexo_backend_sched_alloc_graph(sched, graph)) {
        return VEXO_STATUS_ALLOC_FAILED;
    }
    return compute_splits(sched);
}

void vexo_backend_sched_synchronize(vexo_backend_sched_t sched) {
    for (int i = 0; i < sched->n_backends; i++) {
        vexo_backend_synchronize(sched->backends[i]);
    }
}

void vexo_backend_sched_set_eval_callback(vexo_backend_sched_t sched, vexo_backend_sched_eval_callback callback,
                                          void * user_data) {
    sched->callback_eval           = callback;
    sched->callback_eval_user_data = user_data;
}
