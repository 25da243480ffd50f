// The repacking buffer type "CPU_AARCH64": weights placed in it would be
// rearranged into interleaved blocks for the wide matrix kernels. Those
// layouts need AVX2, NEON with dot product or int8 matrix multiply, or SVE
// with a 32-byte vector, and this build has kernels for none of them, so the
// layout chooser never finds one: the type accepts no node, and model loading
// moves every weight on to "CPU".
#include "vexo-cpu-backend-impl.h"

#include "vexo-impl.h"

namespace {

// The repacked layout for a weight, or NULL when the build has none.
vexo::cpu::tensor_traits * optimal_repack_type(const struct vexo_tensor * t) {
    (void) t;
    return nullptr;
}

bool in_aarch64_buffer(const struct vexo_tensor * t) {
    return t->buffer != nullptr && t->buffer->buft == vexo_backend_cpu_aarch64_buffer_type();
}

class aarch64_extra_buffer_type : public vexo::cpu::extra_buffer_type {
public:
    bool supports_op(vexo_backend_dev_t dev, const struct vexo_tensor * op) override {
        (void) dev;
        const struct vexo_tensor * src0 = op->src[0];
        const struct vexo_tensor * src1 = op->src[1];
        const bool shape_ok = (op->op == VEXO_OP_MUL_MAT && src0 != nullptr && vexo_n_dims(src0) == 2) ||
                              (op->op == VEXO_OP_MUL_MAT_ID && src0 != nullptr && vexo_n_dims(src0) == 3);
        if (!shape_ok || !in_aarch64_buffer(src0) || optimal_repack_type(src0) == nullptr) {
            return false;
        }
        if (src1 == nullptr || src1->type != VEXO_TYPE_F32) {
            return false;
        }
        return src1->buffer == nullptr || vexo_backend_buft_is_host(src1->buffer->buft);
    }

    vexo::cpu::tensor_traits * get_tensor_traits(const struct vexo_tensor * op) override {
        if ((op->op == VEXO_OP_MUL_MAT || op->op == VEXO_OP_MUL_MAT_ID) && op->src[0] != nullptr &&
            in_aarch64_buffer(op->src[0])) {
            return static_cast<vexo::cpu::tensor_traits *>(op->src[0]->extra);
        }
        return nullptr;
    }
};

// A weight placed here carries its repacked layout's object, NULL while the
// chooser finds none; its bytes then stay in the stored layout, so the host
// buffer's plain copies read and write them.
void aarch64_buffer_init_tensor(vexo_backend_buffer_t buffer, struct vexo_tensor * tensor) {
    (void) buffer;
    tensor->extra = optimal_repack_type(tensor);
}

const char * aarch64_buffer_type_get_name(vexo_backend_buffer_type_t buft) {
    (void) buft;
    return "CPU_AARCH64";
}

// A "CPU" buffer that carries this type and prepares each placed tensor.
vexo_backend_buffer_t aarch64_buffer_type_alloc_buffer(vexo_backend_buffer_type_t buft, size_t size) {
    vexo_backend_buffer_t buffer = vexo_backend_buft_alloc_buffer(vexo_backend_cpu_buffer_type(), size);
    if (buffer == nullptr) {
        return nullptr;
    }
    buffer->buft              = buft;
    buffer->iface.init_tensor = aarch64_buffer_init_tensor;
    return buffer;
}

// The memory is a "CPU" block, so its alignment is that type's (32).
size_t aarch64_buffer_type_get_alignment(vexo_backend_buffer_type_t buft) {
    (void) buft;
    return vexo_backend_buft_get_alignment(vexo_backend_cpu_buffer_type());
}

} // namespace

vexo_backend_buffer_type_t vexo_backend_cpu_aarch64_buffer_type(void) {
    // Built once; no is_host slot, so the scheduler does not treat weights
    // placed here as plain host memory.
    static aarch64_extra_buffer_type extra;
    static struct vexo_backend_buffer_type buft = {
        /* .iface = */ {
            /* .get_name       = */ aarch64_buffer_type_get_name,
            /* .alloc_buffer   = */ aarch64_buffer_type_alloc_buffer,
            /* .get_alignment  = */ aarch64_buffer_type_get_alignment,
            /* .get_max_size   = */ nullptr,
            /* .get_alloc_size = */ nullptr,
            /* .is_host        = */ nullptr,
        },
        /* .device  = */ vexo_backend_reg_dev_get(vexo_backend_cpu_reg(), 0),
        /* .context = */ &extra,
    };
    return &buft;
}
