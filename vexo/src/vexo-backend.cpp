// Dispatch of the backend interface: every public vexo_backend_ function
// calls the slot of the record's table, or gives the fixed default when an
// optional slot is empty; plus writing, reading, copying and placing tensor
// data, and events.
#include "vexo-backend-impl.h"
#include "vexo-impl.h"

#include <stdint.h>
#include <string.h>

#include <memory>

// ---- buffer types -------------------------------------------------------------

const char * vexo_backend_buft_name(vexo_backend_buffer_type_t buft) {
    // Read by vexo_backend_buffer_name too, so a buffer reports the name of its type and has none
    // of its own.
    return buft->iface.get_name(buft);
}

// The record for size 0 carries a table with all slots NULL. That holds up because base and clear
// test the size first, tensor reads and writes of 0 bytes return early, and free, init, reset and
// copy test their slots. For any other size the result is NULL when the type cannot allocate, so
// callers must check it.
vexo_backend_buffer_t vexo_backend_buft_alloc_buffer(vexo_backend_buffer_type_t buft, size_t size) {
    if (size == 0) {
        // an empty buffer needs nothing of the type: no memory, no operations
        return vexo_backend_buffer_init(buft, {}, NULL, 0);
    }
    return buft->iface.alloc_buffer(buft, size);
}

size_t vexo_backend_buft_get_alignment(vexo_backend_buffer_type_t buft) {
    return buft->iface.get_alignment(buft);
}

size_t vexo_backend_buft_get_max_size(vexo_backend_buffer_type_t buft) {
    if (buft->iface.get_max_size) {
        return buft->iface.get_max_size(buft);
    }
    // No limit: a caller that compares a wanted size with this value will not split the
    // allocation.
    return SIZE_MAX;
}

// The space to reserve for a tensor, which can exceed its data size. A type that pads to 64 bytes
// could answer 128 for a 100-byte tensor; vexo_backend_tensor_alloc checks placement against this
// figure, while reads and writes are bounded by vexo_nbytes.
size_t vexo_backend_buft_get_alloc_size(vexo_backend_buffer_type_t buft, const struct vexo_tensor * tensor) {
    if (buft->iface.get_alloc_size) {
        return buft->iface.get_alloc_size(buft, tensor);
    }
    return vexo_nbytes(tensor);
}

bool vexo_backend_buft_is_host(vexo_backend_buffer_type_t buft) {
    if (buft->iface.is_host) {
        return buft->iface.is_host(buft);
    }
    // A type that does not say so is treated as unreadable from the host, so
    // vexo_backend_tensor_copy goes through its slots and leaves the data pointers alone.
    return false;
}

vexo_backend_dev_t vexo_backend_buft_get_device(vexo_backend_buffer_type_t buft) {
    // NULL for a type that belongs to no device, so callers must check before using it.
    return buft->device;
}

// ---- buffers ----------------------------------------------------------------------

vexo_backend_buffer_t vexo_backend_buffer_init(vexo_backend_buffer_type_t buft, struct vexo_backend_buffer_i iface,
                                               void * context, size_t size) {
    // deleted by vexo_backend_buffer_free, across the C boundary
    return new vexo_backend_buffer{ iface, buft, context, size, VEXO_BACKEND_BUFFER_USAGE_ANY };
}

const char * vexo_backend_buffer_name(vexo_backend_buffer_t buffer) {
    return vexo_backend_buft_name(vexo_backend_buffer_get_type(buffer));
}

// Release happens in two steps: the slot gives back what the context holds while the record is
// still readable, then the record is deleted here. A free_buffer implementation must therefore not
// delete the buffer itself, or it would be deleted twice. NULL is accepted, so a failed allocation
// can be passed in.
void vexo_backend_buffer_free(vexo_backend_buffer_t buffer) {
    if (buffer == NULL) {
        return;
    }
    if (buffer->iface.free_buffer != NULL) {
        buffer->iface.free_buffer(buffer);
    }
    delete buffer;
}

size_t vexo_backend_buffer_get_size(vexo_backend_buffer_t buffer) {
    return buffer->size;
}

void * vexo_backend_buffer_get_base(vexo_backend_buffer_t buffer) {
    // an empty buffer has no memory to point at
    if (buffer->size == 0) {
        return NULL;
    }
    void * base = buffer->iface.get_base(buffer);
    // NULL is reserved for empty buffers. A type whose memory has no host address must still
    // return some non-NULL base, since tensor addresses are checked as offsets from it.
    VEXO_ASSERT(base != NULL && "backend buffer base cannot be NULL");
    return base;
}

void vexo_backend_buffer_init_tensor(vexo_backend_buffer_t buffer, struct vexo_tensor * tensor) {
    // Runs once a tensor's buffer and data are set, both for placed tensors and for views, so an
    // implementation may read those fields.
    if (buffer->iface.init_tensor) {
        buffer->iface.init_tensor(buffer, tensor);
    }
}

void vexo_backend_buffer_clear(vexo_backend_buffer_t buffer, uint8_t value) {
    // Needed because the record made for size 0 has no clear slot to call.
    if (buffer->size == 0) {
        return;
    }
    buffer->iface.clear(buffer, value);
}

size_t vexo_backend_buffer_get_alignment(vexo_backend_buffer_t buffer) {
    // Alignment, allocation size and host access are asked of the type, not the buffer's own
    // table, so they also work on an empty buffer, whose table has no slots filled.
    return vexo_backend_buft_get_alignment(vexo_backend_buffer_get_type(buffer));
}

size_t vexo_backend_buffer_get_alloc_size(vexo_backend_buffer_t buffer, const struct vexo_tensor * tensor) {
    return vexo_backend_buft_get_alloc_size(vexo_backend_buffer_get_type(buffer), tensor);
}

bool vexo_backend_buffer_is_host(vexo_backend_buffer_t buffer) {
    return vexo_backend_buft_is_host(vexo_backend_buffer_get_type(buffer));
}

void vexo_backend_buffer_set_usage(vexo_backend_buffer_t buffer, enum vexo_backend_buffer_usage usage) {
    // The wrapper record is marked as well as its parts: tensors live in the parts, so setting the
    // wrapper alone would leave the buffers they point to with the old usage.
    buffer->usage = usage;
    if (vexo_backend_buffer_is_multi_buffer(buffer)) {
        vexo_backend_multi_buffer_set_usage(buffer, usage);
    }
}

vexo_backend_buffer_type_t vexo_backend_buffer_get_type(vexo_backend_buffer_t buffer) {
    return buffer->buft;
}

void vexo_backend_buffer_reset(vexo_backend_buffer_t buffer) {
    if (buffer->iface.reset) {
        buffer->iface.reset(buffer);
    }
}

// Asks the destination's buffer to fetch the data itself. False means that nothing was copied and
// the caller must move the bytes another way; vexo_backend_tensor_copy then stages them through
// host memory.
bool vexo_backend_buffer_copy_tensor(const struct vexo_tensor * src, struct vexo_tensor * dst) {
    vexo_backend_buffer_t dst_buf = dst->view_src ? dst->view_src->buffer : dst->buffer;
    if (dst_buf->iface.cpy_tensor) {
        return dst_buf->iface.cpy_tensor(dst_buf, src, dst);
    }
    return false;
}

// ---- backends ---------------------------------------------------------------------

const char * vexo_backend_name(vexo_backend_t backend) {
    if (backend == NULL) {
        return "NULL";
    }
    return backend->iface.get_name(backend);
}

void vexo_backend_free(vexo_backend_t backend) {
    if (backend == NULL) {
        return;
    }
    // Unlike a buffer, the backend record is not deleted here: the slot has to release both the
    // context and the record, and the handle is dead afterwards.
    backend->iface.free(backend);
}

vexo_backend_dev_t vexo_backend_get_device(vexo_backend_t backend) {
    return backend->device;
}

vexo_backend_buffer_type_t vexo_backend_get_default_buffer_type(vexo_backend_t backend) {
    // This and the three queries below are answered by the device, so the backend must have been
    // created with its device field set.
    return vexo_backend_dev_buffer_type(backend->device);
}

bool vexo_backend_supports_op(vexo_backend_t backend, const struct vexo_tensor * op) {
    return vexo_backend_dev_supports_op(backend->device, op);
}

bool vexo_backend_supports_buft(vexo_backend_t backend, vexo_backend_buffer_type_t buft) {
    return vexo_backend_dev_supports_buft(backend->device, buft);
}

bool vexo_backend_offload_op(vexo_backend_t backend, const struct vexo_tensor * op) {
    return vexo_backend_dev_offload_op(backend->device, op);
}

void vexo_backend_synchronize(vexo_backend_t backend) {
    // An empty slot means the backend finishes its work before each call returns, so there is
    // nothing to wait for.
    if (backend->iface.synchronize == NULL) {
        return;
    }
    backend->iface.synchronize(backend);
}

enum vexo_status vexo_backend_graph_compute_async(vexo_backend_t backend, struct vexo_cgraph * cgraph) {
    // Returns without synchronizing. When the backend only queues the graph, results may be read
    // after vexo_backend_synchronize, and the status here need not cover the queued work.
    return backend->iface.graph_compute(backend, cgraph);
}

// ---- tensor data --------------------------------------------------------------------

// A view's bytes belong to its source's buffer.
static vexo_backend_buffer_t vexo_tensor_data_buffer(const struct vexo_tensor * tensor) {
    return tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
}

void vexo_backend_tensor_set(struct vexo_tensor * tensor, const void * data, size_t offset, size_t size) {
    VEXO_ASSERT(tensor);
    vexo_backend_buffer_t buf = vexo_tensor_data_buffer(tensor);

    // Tested before the checks below, so a 0-byte write is accepted even for a tensor that has no
    // buffer or data yet.
    if (size == 0) {
        return;
    }

    VEXO_ASSERT(buf != NULL && "tensor buffer not set");
    VEXO_ASSERT(tensor->data != NULL && "tensor not allocated");
    // The range is in bytes from the tensor's own start. For a 64-byte tensor, offset 48 with size
    // 16 ends at 64 and passes; size 17 ends at 65 and is fatal.
    VEXO_ASSERT(offset + size <= vexo_nbytes(tensor) && "tensor write out of bounds");

    // the tensor itself, not its view source: the write lands at the view's address
    buf->iface.set_tensor(buf, tensor, data, offset, size);
}

void vexo_backend_tensor_get(const struct vexo_tensor * tensor, void * data, size_t offset, size_t size) {
    VEXO_ASSERT(tensor);
    vexo_backend_buffer_t buf = vexo_tensor_data_buffer(tensor);

    if (size == 0) {
        return;
    }

    VEXO_ASSERT(buf != NULL && "tensor buffer not set");
    VEXO_ASSERT(tensor->data != NULL && "tensor not allocated");
    VEXO_ASSERT(offset + size <= vexo_nbytes(tensor) && "tensor read out of bounds");

    // As with writes, the slot gets the view itself, whose data pointer already includes the view
    // offset; passing the source would read from the wrong place.
    buf->iface.get_tensor(buf, tensor, data, offset, size);
}

void vexo_backend_tensor_set_async(vexo_backend_t backend, struct vexo_tensor * tensor, const void * data,
                                   size_t offset, size_t size) {
    // These checks come before any test of the size, so unlike the synchronous form a 0-byte
    // request on an unallocated tensor is fatal here.
    VEXO_ASSERT(tensor->data != NULL && "tensor not allocated");
    VEXO_ASSERT(offset + size <= vexo_nbytes(tensor) && "tensor write out of bounds");

    if (backend->iface.set_tensor_async == NULL) {
        // The synchronous form has consumed data by the time it returns. With a real async slot
        // the copy may still be pending, so callers should keep data alive and unchanged until the
        // backend is synchronized.
        vexo_backend_tensor_set(tensor, data, offset, size);
    } else {
        backend->iface.set_tensor_async(backend, tensor, data, offset, size);
    }
}

void vexo_backend_tensor_get_async(vexo_backend_t backend, const struct vexo_tensor * tensor, void * data,
                                   size_t offset, size_t size) {
    VEXO_ASSERT(tensor->data != NULL && "tensor not allocated");
    VEXO_ASSERT(offset + size <= vexo_nbytes(tensor) && "tensor read out of bounds");

    // Code that works with either branch must synchronize before reading data, since only the
    // fallback is sure to have filled it on return.
    if (backend->iface.get_tensor_async == NULL) {
        vexo_backend_tensor_get(tensor, data, offset, size);
    } else {
        backend->iface.get_tensor_async(backend, tensor, data, offset, size);
    }
}

// Picks the shortest route: straight from a host source, straight into a host destination, the
// destination buffer's own copy, and last a staging block. Equal layouts are required because the
// bytes move as one flat block with no conversion. Both tensors need their buffer set, as it is
// read to choose the route.
void vexo_backend_tensor_copy(struct vexo_tensor * src, struct vexo_tensor * dst) {
    VEXO_ASSERT(vexo_are_same_layout(src, dst) && "cannot copy tensors with different layouts");

    if (src == dst) {
        return;
    }

    const size_t nbytes = vexo_nbytes(src);

    // Tested first, so a copy between two host tensors goes through the destination's set_tensor
    // slot.
    if (vexo_backend_buffer_is_host(src->buffer)) {
        vexo_backend_tensor_set(dst, src->data, 0, nbytes);
    } else if (vexo_backend_buffer_is_host(dst->buffer)) {
        vexo_backend_tensor_get(src, dst->data, 0, nbytes);
    } else if (!vexo_backend_buffer_copy_tensor(src, dst)) {
        // neither side is readable from here: stage the bytes through the host
        if (nbytes == 0) {
            return;
        }
        struct free_mem_deleter { void operator()(void * p) const { vexo_free_mem(p); } };
        // failing to get the staging block is fatal, like any of the library's own allocations
        std::unique_ptr<void, free_mem_deleter> staging(vexo_malloc(nbytes));
        vexo_backend_tensor_get(src, staging.get(), 0, nbytes);
        vexo_backend_tensor_set(dst, staging.get(), 0, nbytes);
    }
}

// Places a tensor that has no storage yet at addr; placing one twice, or placing a view, is fatal.
// The whole allocation size must fit: in a 256-byte buffer a tensor needing 96 bytes may start at
// offset 160, ending at 256, but not at 192, which would end at 288. Alignment of addr is left to
// the caller.
void vexo_backend_tensor_alloc(vexo_backend_buffer_t buffer, struct vexo_tensor * tensor, void * addr) {
    VEXO_ASSERT(tensor->buffer == NULL);
    VEXO_ASSERT(tensor->data == NULL);
    VEXO_ASSERT(tensor->view_src == NULL);
    VEXO_ASSERT(addr >= vexo_backend_buffer_get_base(buffer));
    VEXO_ASSERT((char *)addr + vexo_backend_buffer_get_alloc_size(buffer, tensor) <=
                (char *)vexo_backend_buffer_get_base(buffer) + vexo_backend_buffer_get_size(buffer));

    // Both fields are set before the init call, which may depend on them.
    tensor->buffer = buffer;
    tensor->data   = addr;
    vexo_backend_buffer_init_tensor(buffer, tensor);
}

// Gives a view its address inside its source, so the source must be placed first. With view_offs
// 64 the view's data starts 64 bytes after the source's data. No memory is reserved, and the
// source's buffer must outlive the view.
void vexo_backend_view_init(struct vexo_tensor * tensor) {
    VEXO_ASSERT(tensor->buffer == NULL);
    VEXO_ASSERT(tensor->view_src != NULL);
    VEXO_ASSERT(tensor->view_src->buffer != NULL);
    VEXO_ASSERT(tensor->view_src->data != NULL);

    tensor->buffer = tensor->view_src->buffer;
    tensor->data   = (char *) tensor->view_src->data + tensor->view_offs;
    vexo_backend_buffer_init_tensor(tensor->buffer, tensor);
}

// ---- events -------------------------------------------------------------------------

vexo_backend_event_t vexo_backend_event_new(vexo_backend_dev_t device) {
    // NULL tells the caller that the device has no events, and it must then order work by
    // synchronizing instead.
    if (device == NULL || device->iface.event_new == NULL) {
        return NULL;
    }
    return device->iface.event_new(device);
}

void vexo_backend_event_free(vexo_backend_event_t event) {
    if (event == NULL) {
        return;
    }
    // Called unchecked, since an event can only come from a device that implements events. The
    // device is read from the event, so event_new must have filled that field.
    event->device->iface.event_free(event->device, event);
}

// The event comes first here, but the slot and vexo_backend_event_wait take the backend first.
void vexo_backend_event_record(vexo_backend_event_t event, vexo_backend_t backend) {
    VEXO_ASSERT(backend->iface.event_record != NULL);
    backend->iface.event_record(backend, event);
}

void vexo_backend_event_synchronize(vexo_backend_event_t event) {
    // Goes through the event's device, so no backend is needed; vexo_backend_event_wait instead
    // makes the wait a matter for one backend.
    VEXO_ASSERT(event->device->iface.event_synchronize);
    event->device->iface.event_synchronize(event->device, event);
}

void vexo_backend_event_wait(vexo_backend_t backend, vexo_backend_event_t event) {
    VEXO_ASSERT(backend->iface.event_wait != NULL);
    backend->iface.event_wait(backend, event);
}

// ---- devices ------------------------------------------------------------------------

const char * vexo_backend_dev_name(vexo_backend_dev_t device) {
    return device->iface.get_name(device);
}

const char * vexo_backend_dev_description(vexo_backend_dev_t device) {
    return device->iface.get_description(device);
}

void vexo_backend_dev_memory(vexo_backend_dev_t device, size_t * free_bytes, size_t * total_bytes) {
    // The two outputs are passed on without being zeroed, so the device has to write both.
    device->iface.get_memory(device, free_bytes, total_bytes);
}

enum vexo_backend_dev_type vexo_backend_dev_type(vexo_backend_dev_t device) {
    // Lookup by type calls this on devices in registration order and stops at the first match.
    return device->iface.get_type(device);
}

void vexo_backend_dev_get_props(vexo_backend_dev_t device, struct vexo_backend_dev_props * props) {
    // a device that fills only some fields leaves the rest null, zero and false
    memset(props, 0, sizeof(*props));
    device->iface.get_props(device, props);
}

vexo_backend_reg_t vexo_backend_dev_backend_reg(vexo_backend_dev_t device) {
    return device->reg;
}

vexo_backend_t vexo_backend_dev_init(vexo_backend_dev_t device, const char * params) {
    return device->iface.init_backend(device, params);
}

vexo_backend_buffer_type_t vexo_backend_dev_buffer_type(vexo_backend_dev_t device) {
    return device->iface.get_buffer_type(device);
}

vexo_backend_buffer_type_t vexo_backend_dev_host_buffer_type(vexo_backend_dev_t device) {
    if (device->iface.get_host_buffer_type == NULL) {
        // NULL means the device offers no special host memory; callers need another host buffer
        // type to fall back on.
        return NULL;
    }
    return device->iface.get_host_buffer_type(device);
}

vexo_backend_buffer_t vexo_backend_dev_buffer_from_host_ptr(vexo_backend_dev_t device, void * ptr, size_t size,
                                                            size_t max_tensor_size) {
    // A size of 0 gets no special treatment here, unlike in vexo_backend_buft_alloc_buffer; the
    // device sees it as given.
    return device->iface.buffer_from_host_ptr(device, ptr, size, max_tensor_size);
}

bool vexo_backend_dev_supports_op(vexo_backend_dev_t device, const struct vexo_tensor * op) {
    return device->iface.supports_op(device, op);
}

bool vexo_backend_dev_supports_buft(vexo_backend_dev_t device, vexo_backend_buffer_type_t buft) {
    return device->iface.supports_buft(device, buft);
}

bool vexo_backend_dev_offload_op(vexo_backend_dev_t device, const struct vexo_tensor * op) {
    if (device->iface.offload_op == NULL) {
        // Without the slot the device does not ask for operations to be moved to it; whether it
        // can run them is a separate question for supports_op.
        return false;
    }
    return device->iface.offload_op(device, op);
}

// ---- registrations ------------------------------------------------------------------

const char * vexo_backend_reg_name(vexo_backend_reg_t reg) {
    return reg->iface.get_name(reg);
}

// The registry reads this again on each step of its registration loop, so the count must stay
// steady meanwhile. For the built-in backend that loop runs inside the registry's constructor, so
// its slots must not call registry lookups, which would re-enter the unfinished static.
size_t vexo_backend_reg_dev_count(vexo_backend_reg_t reg) {
    return reg->iface.get_device_count(reg);
}

vexo_backend_dev_t vexo_backend_reg_dev_get(vexo_backend_reg_t reg, size_t index) {
    // The index is not checked here; callers keep it below vexo_backend_reg_dev_count.
    return reg->iface.get_device(reg, index);
}

void * vexo_backend_reg_get_proc_address(vexo_backend_reg_t reg, const char * name) {
    // NULL also stands for a backend that exports no extra functions, so test the result before
    // casting and calling it.
    if (reg->iface.get_proc_address == NULL) {
        return NULL;
    }
    return reg->iface.get_proc_address(reg, name);
}
