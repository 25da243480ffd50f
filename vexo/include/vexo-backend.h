/* The backend interface: buffer types (kinds of memory), buffers (blocks of
 * that memory), backends (streams that compute graphs), devices (hardware that
 * makes backends and offers buffer types), registrations (backend families)
 * and events, all reached through the dispatching functions below; plus the
 * host buffer types "CPU" and "CPU_Mapped" and the tensor data operations.
 * The records behind the handles are in vexo/src/vexo-backend-impl.h. */
#pragma once

#include "vexo.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vexo_backend_buffer_type * vexo_backend_buffer_type_t;
typedef struct vexo_backend_buffer *      vexo_backend_buffer_t;
typedef struct vexo_backend *             vexo_backend_t;
typedef struct vexo_backend_device *      vexo_backend_dev_t;
typedef struct vexo_backend_reg *         vexo_backend_reg_t;
typedef struct vexo_backend_event *       vexo_backend_event_t;
typedef void *                            vexo_backend_graph_plan_t; /* owned by the backend that made it */

enum vexo_backend_buffer_usage {
    VEXO_BACKEND_BUFFER_USAGE_ANY     = 0, /* every new buffer */
    VEXO_BACKEND_BUFFER_USAGE_WEIGHTS = 1, /* model weights */
    VEXO_BACKEND_BUFFER_USAGE_COMPUTE = 2, /* the graph allocator's buffers */
};

enum vexo_backend_dev_type {
    VEXO_BACKEND_DEVICE_TYPE_CPU   = 0,
    VEXO_BACKEND_DEVICE_TYPE_GPU   = 1,
    VEXO_BACKEND_DEVICE_TYPE_ACCEL = 2,
};

struct vexo_backend_dev_caps {
    bool async;                /* asynchronous operations */
    bool host_buffer;          /* offers a host buffer type */
    bool buffer_from_host_ptr; /* can lay a buffer over existing memory */
    bool events;               /* event synchronisation */
};

struct vexo_backend_dev_props {
    const char *                 name;
    const char *                 description;
    size_t                       memory_free;
    size_t                       memory_total;
    enum vexo_backend_dev_type   type;
    struct vexo_backend_dev_caps caps;
};

/* ---- buffer types -------------------------------------------------------- */

/* The buffer type's name. */
const char * vexo_backend_buft_name(vexo_backend_buffer_type_t buft);
/* A new buffer of size bytes, NULL on failure; size 0 gives an empty buffer without asking the type. */
vexo_backend_buffer_t vexo_backend_buft_alloc_buffer(vexo_backend_buffer_type_t buft, size_t size);
/* Alignment in bytes of buffer bases and tensor placements. */
size_t vexo_backend_buft_get_alignment(vexo_backend_buffer_type_t buft);
/* The largest buffer the type can make; SIZE_MAX when it sets no limit. */
size_t vexo_backend_buft_get_max_size(vexo_backend_buffer_type_t buft);
/* Bytes the tensor needs in a buffer of this type; vexo_nbytes by default. */
size_t vexo_backend_buft_get_alloc_size(vexo_backend_buffer_type_t buft, const struct vexo_tensor * tensor);
/* Whether the type's memory is ordinary host memory; false by default. */
bool vexo_backend_buft_is_host(vexo_backend_buffer_type_t buft);
/* The device the type belongs to, possibly NULL. */
vexo_backend_dev_t vexo_backend_buft_get_device(vexo_backend_buffer_type_t buft);

/* ---- buffers ------------------------------------------------------------- */

/* The name of the buffer's type. */
const char * vexo_backend_buffer_name(vexo_backend_buffer_t buffer);
/* Releases the buffer and what it owns; NULL is ignored. */
void vexo_backend_buffer_free(vexo_backend_buffer_t buffer);
/* Address of the first usable byte; NULL for a buffer of size 0. */
void * vexo_backend_buffer_get_base(vexo_backend_buffer_t buffer);
/* Size in bytes. */
size_t vexo_backend_buffer_get_size(vexo_backend_buffer_t buffer);
/* Runs the buffer's tensor preparation, if it has one, on a tensor just placed in it. */
void vexo_backend_buffer_init_tensor(vexo_backend_buffer_t buffer, struct vexo_tensor * tensor);
/* The alignment of the buffer's type. */
size_t vexo_backend_buffer_get_alignment(vexo_backend_buffer_t buffer);
/* Bytes the tensor needs in this buffer's type. */
size_t vexo_backend_buffer_get_alloc_size(vexo_backend_buffer_t buffer, const struct vexo_tensor * tensor);
/* Fills every byte of the buffer with value; nothing for size 0. */
void vexo_backend_buffer_clear(vexo_backend_buffer_t buffer, uint8_t value);
/* Whether the buffer's type is host memory. */
bool vexo_backend_buffer_is_host(vexo_backend_buffer_t buffer);
/* Marks the buffer's use; a multi-buffer passes the mark on to every part. */
void vexo_backend_buffer_set_usage(vexo_backend_buffer_t buffer, enum vexo_backend_buffer_usage usage);
/* The buffer's type. */
vexo_backend_buffer_type_t vexo_backend_buffer_get_type(vexo_backend_buffer_t buffer);
/* Lets the buffer forget per-tensor state before tensors are placed anew. */
void vexo_backend_buffer_reset(vexo_backend_buffer_t buffer);
/* Copies src into dst through dst's buffer when that buffer can; false otherwise. */
bool vexo_backend_buffer_copy_tensor(const struct vexo_tensor * src, struct vexo_tensor * dst);

/* ---- the host buffer types ----------------------------------------------- */

/* The "CPU" buffer type: heap blocks aligned to 32 bytes, host memory, no size limit. */
vexo_backend_buffer_type_t vexo_backend_cpu_buffer_type(void);
/* A "CPU_Mapped" buffer over size bytes at ptr (a multiple of 32), which stays the caller's. */
vexo_backend_buffer_t vexo_backend_cpu_buffer_from_ptr(void * ptr, size_t size);

/* ---- backends ------------------------------------------------------------ */

/* The backend's name; "NULL" for a null backend. */
const char * vexo_backend_name(vexo_backend_t backend);
/* Releases the backend; NULL is ignored. */
void vexo_backend_free(vexo_backend_t backend);
/* The device the backend runs on. */
vexo_backend_dev_t vexo_backend_get_device(vexo_backend_t backend);
/* The default buffer type of the backend's device. */
vexo_backend_buffer_type_t vexo_backend_get_default_buffer_type(vexo_backend_t backend);
/* Whether the backend's device can compute the node. */
bool vexo_backend_supports_op(vexo_backend_t backend, const struct vexo_tensor * op);
/* Whether the backend's device can use tensors in buffers of this type. */
bool vexo_backend_supports_buft(vexo_backend_t backend, vexo_backend_buffer_type_t buft);
/* Whether the node's weight work is worth moving to the backend's device; false by default. */
bool vexo_backend_offload_op(vexo_backend_t backend, const struct vexo_tensor * op);
/* Waits until the backend's queued work is done. */
void vexo_backend_synchronize(vexo_backend_t backend);
/* Starts computing the graph and returns the backend's status. */
enum vexo_status vexo_backend_graph_compute_async(vexo_backend_t backend, struct vexo_cgraph * cgraph);

/* ---- tensor data --------------------------------------------------------- */

/* Writes size bytes at byte offset of the tensor (through its view source's buffer for a view). */
void vexo_backend_tensor_set(struct vexo_tensor * tensor, const void * data, size_t offset, size_t size);
/* Reads size bytes at byte offset of the tensor. */
void vexo_backend_tensor_get(const struct vexo_tensor * tensor, void * data, size_t offset, size_t size);
/* Queues a write on the backend; the synchronous write when it has no queue. */
void vexo_backend_tensor_set_async(vexo_backend_t backend, struct vexo_tensor * tensor, const void * data,
                                   size_t offset, size_t size);
/* Queues a read on the backend; the synchronous read when it has no queue. */
void vexo_backend_tensor_get_async(vexo_backend_t backend, const struct vexo_tensor * tensor, void * data,
                                   size_t offset, size_t size);
/* Copies all of src into dst, which must have the same layout. */
void vexo_backend_tensor_copy(struct vexo_tensor * src, struct vexo_tensor * dst);
/* Places a tensor without buffer, data or view source at addr inside the buffer. */
void vexo_backend_tensor_alloc(vexo_backend_buffer_t buffer, struct vexo_tensor * tensor, void * addr);
/* Gives a view its source's buffer and the data address source data + view offset. */
void vexo_backend_view_init(struct vexo_tensor * tensor);

/* ---- events -------------------------------------------------------------- */

/* A new event of the device; NULL for a null device or one without events. */
vexo_backend_event_t vexo_backend_event_new(vexo_backend_dev_t device);
/* Releases the event through its device; NULL is ignored. */
void vexo_backend_event_free(vexo_backend_event_t event);
/* Records the event in the backend's queue. */
void vexo_backend_event_record(vexo_backend_event_t event, vexo_backend_t backend);
/* Waits on the host until the event has happened. */
void vexo_backend_event_synchronize(vexo_backend_event_t event);
/* Makes the backend's queue wait for the event. */
void vexo_backend_event_wait(vexo_backend_t backend, vexo_backend_event_t event);

/* ---- devices ------------------------------------------------------------- */

/* The device's short name. */
const char * vexo_backend_dev_name(vexo_backend_dev_t device);
/* The device's description. */
const char * vexo_backend_dev_description(vexo_backend_dev_t device);
/* Free and total memory of the device in bytes. */
void vexo_backend_dev_memory(vexo_backend_dev_t device, size_t * free_bytes, size_t * total_bytes);
/* The kind of device. */
enum vexo_backend_dev_type vexo_backend_dev_type(vexo_backend_dev_t device);
/* Fills props, which is zeroed first. */
void vexo_backend_dev_get_props(vexo_backend_dev_t device, struct vexo_backend_dev_props * props);
/* The registration the device belongs to. */
vexo_backend_reg_t vexo_backend_dev_backend_reg(vexo_backend_dev_t device);
/* A new backend on the device; params is an optional parameter text. */
vexo_backend_t vexo_backend_dev_init(vexo_backend_dev_t device, const char * params);
/* The device's default buffer type. */
vexo_backend_buffer_type_t vexo_backend_dev_buffer_type(vexo_backend_dev_t device);
/* The buffer type of host memory the device reads fast; NULL when it has none. */
vexo_backend_buffer_type_t vexo_backend_dev_host_buffer_type(vexo_backend_dev_t device);
/* A buffer over size bytes of existing memory at ptr. */
vexo_backend_buffer_t vexo_backend_dev_buffer_from_host_ptr(vexo_backend_dev_t device, void * ptr, size_t size,
                                                            size_t max_tensor_size);
/* Whether the device can compute the node. */
bool vexo_backend_dev_supports_op(vexo_backend_dev_t device, const struct vexo_tensor * op);
/* Whether the device can use tensors in buffers of this type. */
bool vexo_backend_dev_supports_buft(vexo_backend_dev_t device, vexo_backend_buffer_type_t buft);
/* Whether the node's weight work is worth moving to the device; false by default. */
bool vexo_backend_dev_offload_op(vexo_backend_dev_t device, const struct vexo_tensor * op);

/* ---- registrations ------------------------------------------------------- */

/* The backend family's name. */
const char * vexo_backend_reg_name(vexo_backend_reg_t reg);
/* Number of devices of the registration. */
size_t vexo_backend_reg_dev_count(vexo_backend_reg_t reg);
/* Device index of the registration. */
vexo_backend_dev_t vexo_backend_reg_dev_get(vexo_backend_reg_t reg, size_t index);
/* The named extension function of the registration, or NULL. */
void * vexo_backend_reg_get_proc_address(vexo_backend_reg_t reg, const char * name);

/* ---- the backend registry ------------------------------------------------
 * Every registration and device of the process, in registration order. The
 * built-in CPU backend is always there; plug-in libraries named
 * "libvexo-<name>[-<variant>].so" can add others where the library is built
 * with VEXO_BACKEND_DL (otherwise every load fails, as on a platform without
 * shared objects). The search never looks in the working directory. */

/* Named extension functions, as returned by vexo_backend_reg_get_proc_address. */
typedef void (*vexo_backend_set_n_threads_t)(vexo_backend_t backend, int n_threads);
typedef void (*vexo_backend_set_abort_callback_t)(vexo_backend_t backend, vexo_abort_callback abort_callback,
                                                  void * abort_callback_data);
typedef vexo_backend_buffer_type_t * (*vexo_backend_dev_get_extra_bufts_t)(vexo_backend_dev_t device);

/* One entry of a feature list; the list ends with an entry whose name is NULL. */
struct vexo_backend_feature {
    const char * name;
    const char * value;
};
typedef struct vexo_backend_feature * (*vexo_backend_get_features_t)(vexo_backend_reg_t reg);

/* What a plug-in library exports: its registration, and how well it fits this machine (0: not usable). */
typedef vexo_backend_reg_t (*vexo_backend_init_t)(void);
typedef int (*vexo_backend_score_t)(void);

/* Number of registrations. */
size_t vexo_backend_reg_count(void);
/* The registration at index (below vexo_backend_reg_count). */
vexo_backend_reg_t vexo_backend_reg_get(size_t index);
/* The first registration whose name equals name ignoring ASCII case, or NULL. */
vexo_backend_reg_t vexo_backend_reg_by_name(const char * name);

/* Number of devices of all registrations. */
size_t vexo_backend_dev_count(void);
/* The device at index (below vexo_backend_dev_count). */
vexo_backend_dev_t vexo_backend_dev_get(size_t index);
/* The first device whose name equals name ignoring ASCII case, or NULL. */
vexo_backend_dev_t vexo_backend_dev_by_name(const char * name);
/* The first device of the type, or NULL. */
vexo_backend_dev_t vexo_backend_dev_by_type(enum vexo_backend_dev_type type);
/* A backend on the first device of the type; NULL when there is none. */
vexo_backend_t vexo_backend_init_by_type(enum vexo_backend_dev_type type, const char * params);

/* Loads and registers the plug-in library at path; NULL (the reason logged) on failure. */
vexo_backend_reg_t vexo_backend_load(const char * path);
/* Loads the best plug-in of every known backend from the executable's folder. */
void vexo_backend_load_all(void);
/* The same from dir_path only; NULL means the executable's folder. */
void vexo_backend_load_all_from_path(const char * dir_path);

/* ---- scheduler ----------------------------------------------------------- */
/* Runs one graph over an ordered list of backends (the first preferred, the
 * last a CPU): assigns every node and leaf a backend, cuts the nodes into
 * splits of one backend each, copies split inputs into memory the split's
 * backend can use, sizes the compute buffers and computes the splits in
 * order. Used from one thread. */

#define VEXO_SCHED_MAX_BACKENDS 16
#define VEXO_SCHED_MAX_SPLIT_INPUTS 10 /* per split, and graph inputs with copies */
#define VEXO_SCHED_MAX_COPIES 4        /* copies of every input copy in parallel use */

typedef struct vexo_backend_sched * vexo_backend_sched_t;

/* With ask true: whether the caller wants the tensor's data once computed.
 * With ask false: the tensor is computed; answer whether to go on. */
typedef bool (*vexo_backend_sched_eval_callback)(struct vexo_tensor * t, bool ask, void * user_data);

/* A scheduler over n_backends backends in priority order, the last one a CPU; bufts may be NULL (each
 * backend's default buffer type); graph_size bounds nodes plus leafs; parallel keeps 4 copies of every
 * input copy and uses events. */
vexo_backend_sched_t vexo_backend_sched_new(vexo_backend_t * backends, vexo_backend_buffer_type_t * bufts,
                                            int n_backends, size_t graph_size, bool parallel);
/* Releases the scheduler and its compute buffers (not the backends); NULL is ignored. */
void vexo_backend_sched_free(vexo_backend_sched_t sched);

/* Sizes the compute buffers from a worst-case graph and resets; false when a buffer cannot be allocated. */
bool vexo_backend_sched_reserve(vexo_backend_sched_t sched, struct vexo_cgraph * measure_graph);
/* Splits of the last split graph. */
int vexo_backend_sched_get_n_splits(vexo_backend_sched_t sched);
/* Copies kept of every input copy: 1, or 4 in parallel use. */
int vexo_backend_sched_get_n_copies(vexo_backend_sched_t sched);
/* Bytes of the backend's compute buffer; 0 when an earlier backend shares its buffer type. */
size_t vexo_backend_sched_get_buffer_size(vexo_backend_sched_t sched, vexo_backend_t backend);

/* Pins a tensor to a backend of the scheduler until the next reset. */
void vexo_backend_sched_set_tensor_backend(vexo_backend_sched_t sched, struct vexo_tensor * node, vexo_backend_t backend);
/* The backend assigned to the tensor, NULL when none. */
vexo_backend_t vexo_backend_sched_get_tensor_backend(vexo_backend_sched_t sched, struct vexo_tensor * node);

/* Assigns backends, splits the graph and builds the graph of splits and copies (done by reserve and alloc). */
void vexo_backend_sched_split_graph(vexo_backend_sched_t sched, struct vexo_cgraph * graph);
/* Assigns, splits and places the graph in the compute buffers; false when placing failed (logged). */
bool vexo_backend_sched_alloc_graph(vexo_backend_sched_t sched, struct vexo_cgraph * graph);
/* Computes the allocated graph (allocating the given one first when none is): VEXO_STATUS_ALLOC_FAILED
 * when placing failed, else the first failing backend status or VEXO_STATUS_SUCCESS. */
enum vexo_status vexo_backend_sched_graph_compute_async(vexo_backend_sched_t sched, struct vexo_cgraph * graph);
/* Waits for every backend of the scheduler, in order. */
void vexo_backend_sched_synchronize(vexo_backend_sched_t sched);
/* Forgets every assignment and copy; the next graph is split anew. */
void vexo_backend_sched_reset(vexo_backend_sched_t sched);
/* Sets the evaluation callback (NULL switches it off). */
void vexo_backend_sched_set_eval_callback(vexo_backend_sched_t sched, vexo_backend_sched_eval_callback callback,
                                          void * user_data);

#ifdef __cplusplus
}
#endif
