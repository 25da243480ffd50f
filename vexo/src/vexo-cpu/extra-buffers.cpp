// The hooks through which the extra CPU buffer types (repacked weights) take
// over a node's work size and forward computation. Both walk the device's
// list of extra buffer types in order and ask each for the object attached
// to the node's weight; the first that answers true ends the walk. With no
// buffer type claiming the node both answer false and the generic operator
// runs.
#include "vexo-cpu-backend-impl.h"

namespace {

// Calls f on the tensor traits each extra buffer type of the list offers for
// the node, in list order, until one answers true. Null entries and buffer
// types without a context are skipped.
template <typename F>
bool first_traits_that(const std::vector<vexo_backend_buffer_type_t> & list, const struct vexo_tensor * node, F && f) {
    for (vexo_backend_buffer_type_t extra : list) {
        if (extra == nullptr || extra->context == nullptr) {
            continue;
        }
        auto * buft_extra = static_cast<vexo::cpu::extra_buffer_type *>(extra->context);
        vexo::cpu::tensor_traits * traits = buft_extra->get_tensor_traits(node);
        if (traits != nullptr && f(traits)) {
            return true;
        }
    }
    return false;
}

} // namespace

bool vexo_cpu_extra_compute_forward_in(const std::vector<vexo_backend_buffer_type_t> & list,
                                       const struct vexo_compute_params * params, struct vexo_tensor * node) {
    return first_traits_that(list, node, [&](vexo::cpu::tensor_traits * traits) {
        return traits->compute_forward(params, node);
    });
}

bool vexo_cpu_extra_work_size_in(const std::vector<vexo_backend_buffer_type_t> & list, int n_threads,
                                 const struct vexo_tensor * node, size_t * size) {
    return first_traits_that(list, node, [&](vexo::cpu::tensor_traits * traits) {
        return traits->work_size(n_threads, node, *size);
    });
}

bool vexo_cpu_extra_compute_forward(const struct vexo_compute_params * params, struct vexo_tensor * node) {
    return vexo_cpu_extra_compute_forward_in(vexo_backend_cpu_get_extra_buffers_type(), params, node);
}

bool vexo_cpu_extra_work_size(int n_threads, const struct vexo_tensor * node, size_t * size) {
    return vexo_cpu_extra_work_size_in(vexo_backend_cpu_get_extra_buffers_type(), n_threads, node, size);
}
