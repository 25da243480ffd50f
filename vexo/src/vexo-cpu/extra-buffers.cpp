// The hooks through which the extra CPU buffer types (repacked weights) take
// over a node's work size and forward computation. No extra buffer type holds
// tensors yet, so both decline every node and the generic operator runs.
#include "vexo-cpu-impl.h"

bool vexo_cpu_extra_compute_forward(const struct vexo_compute_params * params, struct vexo_tensor * node) {
    (void) params;
    (void) node;
    return false;
}

bool vexo_cpu_extra_work_size(int n_threads, const struct vexo_tensor * node, size_t * size) {
    (void) n_threads;
    (void) node;
    (void) size;
    return false;
}
