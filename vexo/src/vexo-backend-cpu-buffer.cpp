// The host buffer types: "CPU", whose buffers own a heap block, and
// "CPU_Mapped", the type of buffers laid over memory the caller keeps (such
// as a mapped model file). Both share one set of plain memory-copy buffer
// operations. Also the multi-buffer, one handle that owns several buffers of
// one type so that they are freed, cleared and marked together.
#include "vexo-backend-impl.h"
#include "vexo-impl.h"

#include <string.h>

#include <vector>

// Alignment of every host buffer's base and of every tensor placed in one.
#define TENSOR_ALIGNMENT 32

// ---- CPU buffer operations ----------------------------------------------------

static void * vexo_backend_cpu_buffer_get_base(vexo_backend_buffer_t buffer) {
    uintptr_t data = (uintptr_t) buffer->context;
    // the heap block is 64-aligned already, so this changes nothing for a
    // "CPU" buffer; it keeps the promise for memory of other origins
    if (data % TENSOR_ALIGNMENT != 0) {
        data = VEXO_PAD(data, TENSOR_ALIGNMENT);
    }
    return (void *) data;
}

static void vexo_backend_cpu_buffer_free_buffer(vexo_backend_buffer_t buffer) {
    vexo_aligned_free(buffer->context, buffer->size);
}

static void vexo_backend_cpu_buffer_memset_tensor(vexo_backend_buffer_t buffer, struct vexo_tensor * tensor,
                                                  uint8_t value, size_t offset, size_t size) {
    (void) buffer;
    memset((char *) tensor->data + offset, value, size);
}

static void vexo_backend_cpu_buffer_set_tensor(vexo_backend_buffer_t buffer, struct vexo_tensor * tensor,
                                               const void * data, size_t offset, size_t size) {
    (void) buffer;
    memcpy((char *) tensor->data + offset, data, size);
}

static void vexo_backend_cpu_buffer_get_tensor(vexo_backend_buffer_t buffer, const struct vexo_tensor * tensor,
                                               void * data, size_t offset, size_t size) {
    (void) buffer;
    memcpy(data, (const char *) tensor->data + offset, size);
}

static bool vexo_backend_cpu_buffer_cpy_tensor(vexo_backend_buffer_t buffer, const struct vexo_tensor * src,
                                               struct vexo_tensor * dst) {
    (void) buffer;
    // only host memory can be read directly; the caller stages anything else
    if (vexo_backend_buffer_is_host(src->buffer)) {
        memcpy(dst->data, src->data, vexo_nbytes(src));
        return true;
    }
    return false;
}

static void vexo_backend_cpu_buffer_clear(vexo_backend_buffer_t buffer, uint8_t value) {
    memset(buffer->context, value, buffer->size);
}

static const struct vexo_backend_buffer_i vexo_backend_cpu_buffer_i = {
    /* .free_buffer   = */ vexo_backend_cpu_buffer_free_buffer,
    /* .get_base      = */ vexo_backend_cpu_buffer_get_base,
    /* .init_tensor   = */ NULL,
    /* .memset_tensor = */ vexo_backend_cpu_buffer_memset_tensor,
    /* .set_tensor    = */ vexo_backend_cpu_buffer_set_tensor,
    /* .get_tensor    = */ vexo_backend_cpu_buffer_get_tensor,
    /* .cpy_tensor    = */ vexo_backend_cpu_buffer_cpy_tensor,
    /* .clear         = */ vexo_backend_cpu_buffer_clear,
    /* .reset         = */ NULL,
};

// A mapped buffer never owns its memory: releasing it deletes only the record.
static const struct vexo_backend_buffer_i vexo_backend_cpu_buffer_from_ptr_i = {
    /* .free_buffer   = */ NULL,
    /* .get_base      = */ vexo_backend_cpu_buffer_get_base,
    /* .init_tensor   = */ NULL,
    /* .memset_tensor = */ vexo_backend_cpu_buffer_memset_tensor,
    /* .set_tensor    = */ vexo_backend_cpu_buffer_set_tensor,
    /* .get_tensor    = */ vexo_backend_cpu_buffer_get_tensor,
    /* .cpy_tensor    = */ vexo_backend_cpu_buffer_cpy_tensor,
    /* .clear         = */ vexo_backend_cpu_buffer_clear,
    /* .reset         = */ NULL,
};

// ---- the two buffer types -------------------------------------------------------

static const char * vexo_backend_cpu_buffer_type_get_name(vexo_backend_buffer_type_t buft) {
    (void) buft;
    return "CPU";
}

static const char * vexo_backend_cpu_buffer_from_ptr_type_get_name(vexo_backend_buffer_type_t buft) {
    (void) buft;
    return "CPU_Mapped";
}

// Shared by both types, so a buffer allocated through "CPU_Mapped" owns a
// heap block like any "CPU" buffer and merely carries the other type.
static vexo_backend_buffer_t vexo_backend_cpu_buffer_type_alloc_buffer(vexo_backend_buffer_type_t buft, size_t size) {
    void * data = vexo_aligned_malloc(size);
    if (data == NULL) {
        VEXO_LOG_ERROR("%s: failed to allocate buffer of size %zu\n", __func__, size);
        return NULL;
    }
    return vexo_backend_buffer_init(buft, vexo_backend_cpu_buffer_i, data, size);
}

static size_t vexo_backend_cpu_buffer_type_get_alignment(vexo_backend_buffer_type_t buft) {
    (void) buft;
    return TENSOR_ALIGNMENT;
}

static bool vexo_backend_cpu_buffer_type_is_host(vexo_backend_buffer_type_t buft) {
    (void) buft;
    return true;
}

// Neither host type belongs to a device: both are plain memory that any
// device able to read host memory accepts, so device and context stay null.
static struct vexo_backend_buffer_type vexo_backend_cpu_buffer_type_record = {
    /* .iface = */ {
        /* .get_name       = */ vexo_backend_cpu_buffer_type_get_name,
        /* .alloc_buffer   = */ vexo_backend_cpu_buffer_type_alloc_buffer,
        /* .get_alignment  = */ vexo_backend_cpu_buffer_type_get_alignment,
        /* .get_max_size   = */ NULL, // no limit
        /* .get_alloc_size = */ NULL, // vexo_nbytes
        /* .is_host        = */ vexo_backend_cpu_buffer_type_is_host,
    },
    /* .device  = */ NULL,
    /* .context = */ NULL,
};

static struct vexo_backend_buffer_type vexo_backend_cpu_buffer_from_ptr_type_record = {
    /* .iface = */ {
        /* .get_name       = */ vexo_backend_cpu_buffer_from_ptr_type_get_name,
        /* .alloc_buffer   = */ vexo_backend_cpu_buffer_type_alloc_buffer,
        /* .get_alignment  = */ vexo_backend_cpu_buffer_type_get_alignment,
        /* .get_max_size   = */ NULL,
        /* .get_alloc_size = */ NULL,
        /* .is_host        = */ vexo_backend_cpu_buffer_type_is_host,
    },
    /* .device  = */ NULL,
    /* .context = */ NULL,
};

vexo_backend_buffer_type_t vexo_backend_cpu_buffer_type(void) {
    return &vexo_backend_cpu_buffer_type_record;
}

vexo_backend_buffer_t vexo_backend_cpu_buffer_from_ptr(void * ptr, size_t size) {
    VEXO_ASSERT((uintptr_t)ptr % TENSOR_ALIGNMENT == 0 && "buffer pointer must be aligned");
    return vexo_backend_buffer_init(&vexo_backend_cpu_buffer_from_ptr_type_record, vexo_backend_cpu_buffer_from_ptr_i,
                                    ptr, size);
}

// ---- multi-buffers ----------------------------------------------------------------

// Owns its parts; null parts are skipped.
struct vexo_backend_multi_buffer_context {
    std::vector<vexo_backend_buffer_t> buffers;

    ~vexo_backend_multi_buffer_context() {
        for (vexo_backend_buffer_t part : buffers) {
            vexo_backend_buffer_free(part);
        }
    }
};

static void vexo_backend_multi_buffer_free_buffer(vexo_backend_buffer_t buffer) {
    delete (vexo_backend_multi_buffer_context *) buffer->context;
}

static void vexo_backend_multi_buffer_clear(vexo_backend_buffer_t buffer, uint8_t value) {
    const auto * ctx = (const vexo_backend_multi_buffer_context *) buffer->context;
    for (vexo_backend_buffer_t part : ctx->buffers) {
        vexo_backend_buffer_clear(part, value); // skips parts of size 0
    }
}

static const struct vexo_backend_buffer_i vexo_backend_multi_buffer_i = {
    /* .free_buffer   = */ vexo_backend_multi_buffer_free_buffer,
    /* .get_base      = */ NULL,
    /* .init_tensor   = */ NULL,
    /* .memset_tensor = */ NULL,
    /* .set_tensor    = */ NULL,
    /* .get_tensor    = */ NULL,
    /* .cpy_tensor    = */ NULL,
    /* .clear         = */ vexo_backend_multi_buffer_clear,
    /* .reset         = */ NULL,
};

vexo_backend_buffer_t vexo_backend_multi_buffer_alloc_buffer(vexo_backend_buffer_t * buffers, size_t n_buffers) {
    VEXO_ASSERT(n_buffers >= 1);

    auto * ctx = new vexo_backend_multi_buffer_context;
    ctx->buffers.assign(buffers, buffers + n_buffers);

    size_t total_size = 0;
    for (vexo_backend_buffer_t part : ctx->buffers) {
        total_size += vexo_backend_buffer_get_size(part);
    }

    return vexo_backend_buffer_init(buffers[0]->buft, vexo_backend_multi_buffer_i, ctx, total_size);
}

bool vexo_backend_buffer_is_multi_buffer(vexo_backend_buffer_t buffer) {
    return buffer->iface.free_buffer == vexo_backend_multi_buffer_free_buffer;
}

void vexo_backend_multi_buffer_set_usage(vexo_backend_buffer_t buffer, enum vexo_backend_buffer_usage usage) {
    VEXO_ASSERT(vexo_backend_buffer_is_multi_buffer(buffer));
    const auto * ctx = (const vexo_backend_multi_buffer_context *) buffer->context;
    for (vexo_backend_buffer_t part : ctx->buffers) {
        vexo_backend_buffer_set_usage(part, usage); // parts may be multi-buffers themselves
    }
}
