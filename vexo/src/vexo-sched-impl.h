// The scheduler's record, shared by its two halves (vexo-sched-split.cpp:
// creation, pins, backend assignment, splitting and the debug dump;
// vexo-sched-compute.cpp: reset, reservation, allocation, computation and
// teardown) and read by its tests.
#pragma once

#include "vexo-alloc.h"
#include "vexo-backend-impl.h"
#include "vexo-impl.h"

#include <memory>
#include <vector>

struct vexo_backend_sched_split {
    int backend_id = -1;
    int i_start = 0; // node range of the caller's graph, end excluded
    int i_end = 0;
    vexo_tensor * inputs[VEXO_SCHED_MAX_SPLIT_INPUTS] = {}; // sources copied into this split
    int n_inputs = 0;
    vexo_cgraph graph = {}; // view of nodes i_start .. i_end - 1
};

struct vexo_backend_sched {
    bool is_reset = false; // assignments and copies cleared and nothing pinned since
    bool is_alloc = false; // the current graph is placed and may be computed

    int n_backends = 0;
    vexo_backend_t             backends[VEXO_SCHED_MAX_BACKENDS] = {};
    vexo_backend_buffer_type_t bufts[VEXO_SCHED_MAX_BACKENDS]    = {}; // compute memory of each backend

    vexo_gallocr_t galloc = nullptr; // buffer id = backend index

    // every tensor looked at, with its backend per hash slot (-1: none) and
    // its copies at ((slot * n_backends + backend) * n_copies + copy)
    vexo_hash_set hash_set = {};
    std::vector<int>           hv_tensor_backend_ids;
    std::vector<vexo_tensor *> hv_tensor_copies;

    // backend of every node and leaf of the derived graph, and of the
    // previous one (swapped, not copied)
    std::vector<int> node_backend_ids;
    std::vector<int> leaf_backend_ids;
    std::vector<int> prev_node_backend_ids;
    std::vector<int> prev_leaf_backend_ids;

    // the splits' nodes with their input copies, as the graph allocator sees them
    vexo_cgraph                graph = {};
    std::vector<vexo_tensor *> graph_nodes;
    std::vector<vexo_tensor *> graph_leafs;

    std::vector<vexo_backend_sched_split> splits; // capacity grows by doubling
    int n_splits = 0;

    int n_copies = 1;
    int cur_copy = 0;

    vexo_backend_event_t events[VEXO_SCHED_MAX_BACKENDS][VEXO_SCHED_MAX_COPIES] = {};

    vexo_tensor * graph_inputs[VEXO_SCHED_MAX_SPLIT_INPUTS] = {}; // INPUT tensors given per-copy duplicates
    int n_graph_inputs = 0;

    vexo_context * ctx = nullptr; // copies and dependency views, remade by every split
    // Arena of the per-split copy tensors. Left uninitialised: the arena
    // writes every record it hands out, and zeroing tens of megabytes up
    // front would fault in pages that a small graph never touches.
    std::unique_ptr<char[]> context_buffer;
    size_t                  context_buffer_size = 0;

    vexo_backend_sched_eval_callback callback_eval = nullptr;
    void * callback_eval_user_data = nullptr;

    int debug = 0; // VEXO_SCHED_DEBUG, read at creation

    ~vexo_backend_sched();

    size_t hash_id(const vexo_tensor * t) { return vexo_hash_find_or_insert(&hash_set, const_cast<vexo_tensor *>(t)); }
    int & tensor_backend_id(const vexo_tensor * t) { return hv_tensor_backend_ids[hash_id(t)]; }
    vexo_tensor *& tensor_copy(size_t id, int backend_id, int copy) {
        return hv_tensor_copies[(id * n_backends + backend_id) * n_copies + copy];
    }
    // The buffer type of a backend index; NULL for -1 (unassigned).
    vexo_backend_buffer_type_t buft_of(int backend_id) const { return backend_id < 0 ? nullptr : bufts[backend_id]; }
};

