// The records behind the backend handles and their interface tables, for the
// code that implements buffer types, buffers, backends, devices and
// registrations. Slot order is fixed: implementations fill the tables
// positionally. A slot marked "required" is called without a check; every
// other slot may be left empty and the dispatching function in
// vexo-backend.cpp then gives the default named beside it.
#pragma once

#include "vexo-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- buffer types -----------------------------------------------------------

struct vexo_backend_buffer_type_i {
    const char *          (*get_name)      (vexo_backend_buffer_type_t buft);                 // required
    vexo_backend_buffer_t (*alloc_buffer)  (vexo_backend_buffer_type_t buft, size_t size);    // required, never for size 0; NULL on failure
    size_t                (*get_alignment) (vexo_backend_buffer_type_t buft);                 // required
    size_t                (*get_max_size)  (vexo_backend_buffer_type_t buft);                 // empty: SIZE_MAX
    size_t                (*get_alloc_size)(vexo_backend_buffer_type_t buft, const struct vexo_tensor * tensor); // empty: vexo_nbytes
    bool                  (*is_host)       (vexo_backend_buffer_type_t buft);                 // empty: false
};

struct vexo_backend_buffer_type {
    struct vexo_backend_buffer_type_i iface;
    vexo_backend_dev_t device; // may be NULL
    void * context;
};

// ---- buffers ----------------------------------------------------------------

struct vexo_backend_buffer_i {
    void   (*free_buffer)  (vexo_backend_buffer_t buffer);   // empty: only the record is deleted
    void * (*get_base)     (vexo_backend_buffer_t buffer);   // required for a buffer of non-zero size
    void   (*init_tensor)  (vexo_backend_buffer_t buffer, struct vexo_tensor * tensor); // empty: skipped
    void   (*memset_tensor)(vexo_backend_buffer_t buffer, struct vexo_tensor * tensor, uint8_t value, size_t offset,
                            size_t size);                   // not called by the framework
    void   (*set_tensor)   (vexo_backend_buffer_t buffer, struct vexo_tensor * tensor, const void * data, size_t offset,
                            size_t size);                   // required
    void   (*get_tensor)   (vexo_backend_buffer_t buffer, const struct vexo_tensor * tensor, void * data, size_t offset,
                            size_t size);                   // required
    bool   (*cpy_tensor)   (vexo_backend_buffer_t buffer, const struct vexo_tensor * src,
                            struct vexo_tensor * dst);      // empty: counts as false
    void   (*clear)        (vexo_backend_buffer_t buffer, uint8_t value); // required for a buffer of non-zero size
    void   (*reset)        (vexo_backend_buffer_t buffer);   // empty: skipped
};

struct vexo_backend_buffer {
    struct vexo_backend_buffer_i   iface; // a copy per buffer: editing one buffer's table touches no other
    vexo_backend_buffer_type_t     buft;
    void *                         context;
    size_t                         size;
    enum vexo_backend_buffer_usage usage;
};

// The only way to make a buffer record (heap-allocated, table copied in,
// usage ANY); vexo_backend_buffer_free is the only way to delete one.
vexo_backend_buffer_t vexo_backend_buffer_init(vexo_backend_buffer_type_t buft, struct vexo_backend_buffer_i iface,
                                               void * context, size_t size);

// One buffer standing for several of one type (tensors that did not fit in a
// single buffer): it takes ownership of the n_buffers >= 1 parts, and only
// release, clear and usage act on it; tensors live in the parts.
vexo_backend_buffer_t vexo_backend_multi_buffer_alloc_buffer(vexo_backend_buffer_t * buffers, size_t n_buffers);
// Whether the buffer was made by vexo_backend_multi_buffer_alloc_buffer.
bool vexo_backend_buffer_is_multi_buffer(vexo_backend_buffer_t buffer);
// Sets the usage of every part of a multi-buffer.
void vexo_backend_multi_buffer_set_usage(vexo_backend_buffer_t buffer, enum vexo_backend_buffer_usage usage);

// ---- backends ---------------------------------------------------------------

struct vexo_backend_i {
    const char * (*get_name)(vexo_backend_t backend); // required
    void         (*free)    (vexo_backend_t backend); // required; releases the record too

    // empty: the synchronous forms
    void (*set_tensor_async)(vexo_backend_t backend, struct vexo_tensor * tensor, const void * data, size_t offset,
                             size_t size);
    void (*get_tensor_async)(vexo_backend_t backend, const struct vexo_tensor * tensor, void * data, size_t offset,
                             size_t size);
    bool (*cpy_tensor_async)(vexo_backend_t backend_src, vexo_backend_t backend_dst, const struct vexo_tensor * src,
                             struct vexo_tensor * dst); // empty: counts as false

    void (*synchronize)(vexo_backend_t backend); // empty: nothing to wait for

    // plans are the backend's own; the framework never calls these
    vexo_backend_graph_plan_t (*graph_plan_create) (vexo_backend_t backend, const struct vexo_cgraph * cgraph);
    void                      (*graph_plan_free)   (vexo_backend_t backend, vexo_backend_graph_plan_t plan);
    void                      (*graph_plan_update) (vexo_backend_t backend, vexo_backend_graph_plan_t plan,
                                                    const struct vexo_cgraph * cgraph);
    enum vexo_status          (*graph_plan_compute)(vexo_backend_t backend, vexo_backend_graph_plan_t plan);

    enum vexo_status (*graph_compute)(vexo_backend_t backend, struct vexo_cgraph * cgraph); // required

    // empty: fatal where used
    void (*event_record)(vexo_backend_t backend, vexo_backend_event_t event);
    void (*event_wait)  (vexo_backend_t backend, vexo_backend_event_t event);
};

struct vexo_backend {
    vexo_guid_t           guid;
    struct vexo_backend_i iface;
    vexo_backend_dev_t    device;
    void *                context;
};

struct vexo_backend_event {
    struct vexo_backend_device * device;
    void *                       context;
};

// ---- devices ----------------------------------------------------------------

struct vexo_backend_device_i {
    const char *               (*get_name)       (vexo_backend_dev_t dev);                               // required
    const char *               (*get_description)(vexo_backend_dev_t dev);                               // required
    void                       (*get_memory)     (vexo_backend_dev_t dev, size_t * free_bytes, size_t * total_bytes); // required
    enum vexo_backend_dev_type (*get_type)       (vexo_backend_dev_t dev);                               // required
    void                       (*get_props)      (vexo_backend_dev_t dev, struct vexo_backend_dev_props * props); // required
    vexo_backend_t             (*init_backend)   (vexo_backend_dev_t dev, const char * params);          // required

    vexo_backend_buffer_type_t (*get_buffer_type)     (vexo_backend_dev_t dev);                          // required
    vexo_backend_buffer_type_t (*get_host_buffer_type)(vexo_backend_dev_t dev);                          // empty: NULL
    vexo_backend_buffer_t      (*buffer_from_host_ptr)(vexo_backend_dev_t dev, void * ptr, size_t size,
                                                       size_t max_tensor_size);                         // required

    bool (*supports_op)  (vexo_backend_dev_t dev, const struct vexo_tensor * op);       // required
    bool (*supports_buft)(vexo_backend_dev_t dev, vexo_backend_buffer_type_t buft);    // required
    bool (*offload_op)   (vexo_backend_dev_t dev, const struct vexo_tensor * op);       // empty: false

    vexo_backend_event_t (*event_new)        (vexo_backend_dev_t dev);                               // empty: NULL
    void                 (*event_free)       (vexo_backend_dev_t dev, vexo_backend_event_t event);   // required for events that exist
    void                 (*event_synchronize)(vexo_backend_dev_t dev, vexo_backend_event_t event);   // empty: fatal
};

struct vexo_backend_device {
    struct vexo_backend_device_i iface;
    vexo_backend_reg_t           reg;
    void *                       context;
};

// ---- registrations ----------------------------------------------------------

struct vexo_backend_reg_i {
    const char *       (*get_name)        (vexo_backend_reg_t reg);                      // required
    size_t             (*get_device_count)(vexo_backend_reg_t reg);                      // required
    vexo_backend_dev_t (*get_device)      (vexo_backend_reg_t reg, size_t index);        // required
    void *             (*get_proc_address)(vexo_backend_reg_t reg, const char * name);   // empty: NULL
};

#define VEXO_BACKEND_API_VERSION 1

struct vexo_backend_reg {
    int                       api_version; // VEXO_BACKEND_API_VERSION
    struct vexo_backend_reg_i iface;
    void *                    context;
};

// ---- helpers shared by the dispatch and the allocators -----------------------

// Equal element type, sizes and strides: one tensor's bytes mean the same in the other.
static inline bool vexo_are_same_layout(const struct vexo_tensor * a, const struct vexo_tensor * b) {
    if (a->type != b->type) {
        return false;
    }
    for (int i = 0; i < VEXO_MAX_DIMS; i++) {
        if (a->ne[i] != b->ne[i] || a->nb[i] != b->nb[i]) {
            return false;
        }
    }
    return true;
}

#ifdef __cplusplus
}
#endif
