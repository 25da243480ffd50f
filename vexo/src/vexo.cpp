// Tensor records and the context arena: objects are appended back to back in
// one memory block and freed only with the whole context.
#include "vexo-impl.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

// The header size is pinned because headers and payloads share one block and are found again by
// offset arithmetic alone.
static_assert(sizeof(struct vexo_object) == 32, "vexo_object size");
static_assert(sizeof(struct vexo_tensor) == 336, "vexo_tensor size");
// Tensor data starts right after the record, at result + 1, so a record size off this multiple
// would misalign the data of each tensor that owns some.
static_assert(sizeof(struct vexo_tensor) % VEXO_MEM_ALIGN == 0, "vexo_tensor size must be a multiple of VEXO_MEM_ALIGN");

static bool g_vexo_initialized = false;

size_t vexo_tensor_overhead(void) {
    return VEXO_OBJECT_SIZE + VEXO_TENSOR_SIZE;
}

struct vexo_context * vexo_init(struct vexo_init_params params) {
    vexo_critical_section_start();
    // The table holds one float for each of the 65536 half-precision bit patterns. The flag is
    // tested and set inside the critical section, so concurrent first calls cannot both fill it.
    if (!g_vexo_initialized) {
        for (uint32_t i = 0; i < (1 << 16); ++i) {
            vexo_table_f32_f16[i] = vexo_compute_fp16_to_fp32((vexo_fp16_t) i);
        }
        g_vexo_initialized = true;
    }
    vexo_critical_section_end();

    struct vexo_context * ctx = (struct vexo_context *) vexo_malloc(sizeof(struct vexo_context));

    // params is passed by value, so raising a zero size here does not touch the caller's copy.
    if (params.mem_size == 0) {
        params.mem_size = VEXO_MEM_ALIGN;
    }

    // Only a block allocated here is rounded up; rounding the size of a caller's buffer would
    // claim bytes beyond its end.
    const size_t mem_size = params.mem_buffer ? params.mem_size : VEXO_PAD(params.mem_size, VEXO_MEM_ALIGN);

    ctx->mem_size         = mem_size;
    ctx->mem_buffer       = params.mem_buffer ? params.mem_buffer : vexo_aligned_malloc(mem_size);
    // Ownership is fixed here and decides whether vexo_free releases the block or leaves it to the
    // caller.
    ctx->mem_buffer_owned = params.mem_buffer == NULL;
    ctx->no_alloc         = params.no_alloc;
    ctx->n_objects        = 0;
    ctx->objects_begin    = NULL;
    ctx->objects_end      = NULL;

    VEXO_ASSERT(ctx->mem_buffer != NULL);
    // Object positions are aligned as offsets from the start of the block, so the addresses are
    // aligned only if the block itself is. This also binds buffers supplied by the caller.
    VEXO_ASSERT(((uintptr_t) (ctx->mem_buffer))%VEXO_MEM_ALIGN == 0);

    return ctx;
}

// Accepts NULL. Tensors live inside the block, so once an owned block is released, pointers to
// them dangle.
void vexo_free(struct vexo_context * ctx) {
    if (ctx == NULL) {
        return;
    }
    if (ctx->mem_buffer_owned) {
        vexo_aligned_free(ctx->mem_buffer, ctx->mem_size);
    }
    vexo_free_mem(ctx);
}

bool vexo_get_no_alloc(struct vexo_context * ctx) {
    return ctx->no_alloc;
}

// Affects only tensors created afterwards; existing ones keep their data pointers.
void vexo_set_no_alloc(struct vexo_context * ctx, bool no_alloc) {
    ctx->no_alloc = no_alloc;
}

// Walks the object list and returns 0 if it holds no tensor. Views count with their own size
// although they own no data.
size_t vexo_get_max_tensor_size(const struct vexo_context * ctx) {
    size_t max_size = 0;
    for (struct vexo_tensor * tensor = vexo_get_first_tensor(ctx); tensor != NULL;
         tensor = vexo_get_next_tensor(ctx, tensor)) {
        const size_t bytes = vexo_nbytes(tensor);
        max_size = bytes > max_size ? bytes : max_size;
    }
    return max_size;
}

// Places a header at the end of the last object and its payload right behind. With a 32-byte
// header, a first object of padded size 384 has offs 32 and ends at 416; the next header goes
// there and its payload starts at 448.
struct vexo_object * vexo_new_object(struct vexo_context * ctx, enum vexo_object_type type, size_t size) {
    struct vexo_object * obj_cur = ctx->objects_end;

    const size_t cur_offs = obj_cur == NULL ? 0 : obj_cur->offs;
    const size_t cur_size = obj_cur == NULL ? 0 : obj_cur->size;
    const size_t cur_end  = cur_offs + cur_size;

    const size_t size_needed = VEXO_PAD(size, VEXO_MEM_ALIGN);

    char * const mem_buffer = (char *) ctx->mem_buffer;
    struct vexo_object * obj_new = NULL;

    // compared so that a huge request cannot wrap around
    if (size_needed < size || size_needed > ctx->mem_size || cur_end + VEXO_OBJECT_SIZE > ctx->mem_size - size_needed) {
        VEXO_LOG_WARN("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n",
                      __func__, cur_end + size_needed + VEXO_OBJECT_SIZE, ctx->mem_size);
    } else {
        obj_new = (struct vexo_object *)(mem_buffer + cur_end);
    }
    // Running out of room ends at this assertion rather than in a NULL return, and
    // vexo_new_tensor_impl uses the result unchecked.
    VEXO_ASSERT(obj_new);

    memset(obj_new, 0, sizeof(*obj_new));
    obj_new->offs = cur_end + VEXO_OBJECT_SIZE;
    obj_new->size = size_needed;
    obj_new->next = NULL;
    obj_new->type = type;

    VEXO_ASSERT(((uintptr_t) (mem_buffer + obj_new->offs))%VEXO_MEM_ALIGN == 0);

    if (obj_cur != NULL) {
        obj_cur->next = obj_new;
    } else {
        ctx->objects_begin = obj_new;
    }
    ctx->objects_end = obj_new;

    return obj_new;
}

struct vexo_tensor * vexo_new_tensor_impl(struct vexo_context * ctx, enum vexo_type type, int n_dims,
                                          const int64_t * ne, struct vexo_tensor * view_src, size_t view_offs) {
    VEXO_ASSERT(type >= 0 && type < VEXO_TYPE_COUNT);
    VEXO_ASSERT(n_dims >= 1 && n_dims <= VEXO_MAX_DIMS);
    // removed type slots have no block size; creation divides by it
    VEXO_ASSERT(vexo_blck_size(type) != 0);

    // find the base tensor and its absolute offset
    if (view_src != NULL && view_src->view_src != NULL) {
        view_offs += view_src->view_offs;
        view_src   = view_src->view_src;
    }

    // Size of a tightly packed tensor: for a 4-byte unblocked type and ne = {10, 3}, a row takes
    // 40 bytes and the whole 120.
    size_t data_size = vexo_row_size(type, ne[0]);
    for (int i = 1; i < n_dims; i++) {
        data_size *= ne[i];
    }

    // The bound is checked against the base, after the offsets were added up. Empty views pass at
    // whatever offset.
    VEXO_ASSERT(view_src == NULL || data_size == 0 || data_size + view_offs <= vexo_nbytes(view_src));

    void * data = view_src != NULL ? view_src->data : NULL;
    // A base without data gives a view without data; adding the offset to NULL would produce a
    // bogus non-NULL pointer.
    if (data != NULL) {
        data = (char *) data + view_offs;
    }

    size_t obj_alloc_size = 0;
    // Views borrow the base's memory, and no_alloc contexts store only the record, so neither
    // reserves data bytes.
    if (view_src == NULL && !ctx->no_alloc) {
        obj_alloc_size = data_size;
    }

    struct vexo_object * const obj_new = vexo_new_object(ctx, VEXO_OBJECT_TYPE_TENSOR, VEXO_TENSOR_SIZE + obj_alloc_size);

    struct vexo_tensor * const result = (struct vexo_tensor *)((char *) ctx->mem_buffer + obj_new->offs);

    memset(result, 0, sizeof(*result));
    result->type      = type;
    result->backend   = VEXO_BACKEND_TYPE_CPU;
    result->buffer    = NULL;
    // Dimensions beyond n_dims stay 1, so strides and element counts work over all four.
    result->ne[0]     = 1;
    result->ne[1]     = 1;
    result->ne[2]     = 1;
    result->ne[3]     = 1;
    result->op        = VEXO_OP_NONE;
    result->view_src  = view_src;
    result->view_offs = view_offs;
    // A non-view tensor with no_alloc set or zero size ends up with data NULL.
    result->data      = obj_alloc_size > 0 ? (void *)(result + 1) : data;

    for (int i = 0; i < n_dims; i++) {
        result->ne[i] = ne[i];
    }

    // Strides are in bytes and need ne filled in first. For a 4-byte unblocked type and ne = {10,
    // 3} they are 4, 40, 120, 120. With blocks of 32 elements in 18 bytes, ne[0] = 64 gives nb[1]
    // = 18 * 2 = 36.
    result->nb[0] = vexo_type_size(type);
    result->nb[1] = result->nb[0]*(result->ne[0]/vexo_blck_size(type));
    for (int i = 2; i < VEXO_MAX_DIMS; i++) {
        result->nb[i] = result->nb[i - 1]*result->ne[i - 1];
    }

    ctx->n_objects++;

    return result;
}

struct vexo_tensor * vexo_new_tensor(struct vexo_context * ctx, enum vexo_type type, int n_dims, const int64_t * ne) {
    return vexo_new_tensor_impl(ctx, type, n_dims, ne, NULL, 0);
}

struct vexo_tensor * vexo_new_tensor_1d(struct vexo_context * ctx, enum vexo_type type, int64_t ne0) {
    return vexo_new_tensor(ctx, type, 1, &ne0);
}

struct vexo_tensor * vexo_new_tensor_2d(struct vexo_context * ctx, enum vexo_type type, int64_t ne0, int64_t ne1) {
    const int64_t ne[2] = { ne0, ne1 };
    return vexo_new_tensor(ctx, type, 2, ne);
}

struct vexo_tensor * vexo_new_tensor_3d(struct vexo_context * ctx, enum vexo_type type, int64_t ne0, int64_t ne1,
                                        int64_t ne2) {
    const int64_t ne[3] = { ne0, ne1, ne2 };
    return vexo_new_tensor(ctx, type, 3, ne);
}

struct vexo_tensor * vexo_new_tensor_4d(struct vexo_context * ctx, enum vexo_type type, int64_t ne0, int64_t ne1,
                                        int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    return vexo_new_tensor(ctx, type, 4, ne);
}

// Copies type and shape only; data, name and strides are not taken over, so the result is packed
// even if src is not.
struct vexo_tensor * vexo_dup_tensor(struct vexo_context * ctx, const struct vexo_tensor * src) {
    return vexo_new_tensor(ctx, src->type, VEXO_MAX_DIMS, src->ne);
}

struct vexo_tensor * vexo_view_tensor(struct vexo_context * ctx, struct vexo_tensor * src) {
    struct vexo_tensor * result = vexo_new_tensor_impl(ctx, src->type, VEXO_MAX_DIMS, src->ne, src, 0);
    vexo_format_name(result, "%s (view)", src->name);

    // The constructor computed packed strides; src may have others, and the view must step through
    // the shared data the same way.
    for (int i = 0; i < VEXO_MAX_DIMS; i++) {
        result->nb[i] = src->nb[i];
    }

    return result;
}

// The first tensor object at or after obj, or NULL.
static struct vexo_tensor * vexo_next_tensor_object(const struct vexo_context * ctx, struct vexo_object * obj) {
    while (obj != NULL) {
        if (obj->type == VEXO_OBJECT_TYPE_TENSOR) {
            return (struct vexo_tensor *)((char *) ctx->mem_buffer + obj->offs);
        }
        obj = obj->next;
    }
    return NULL;
}

struct vexo_tensor * vexo_get_first_tensor(const struct vexo_context * ctx) {
    return vexo_next_tensor_object(ctx, ctx->objects_begin);
}

struct vexo_tensor * vexo_get_next_tensor(const struct vexo_context * ctx, struct vexo_tensor * tensor) {
    // a tensor's header lies directly before its record
    struct vexo_object * obj = (struct vexo_object *)((char *) tensor - VEXO_OBJECT_SIZE);
    // Starts at the following object, since starting at obj would return the same tensor forever.
    return vexo_next_tensor_object(ctx, obj->next);
}

// Linear search in creation order, so the oldest tensor wins among duplicate names. Returns NULL
// if none matches.
struct vexo_tensor * vexo_get_tensor(struct vexo_context * ctx, const char * name) {
    for (struct vexo_tensor * tensor = vexo_get_first_tensor(ctx); tensor != NULL;
         tensor = vexo_get_next_tensor(ctx, tensor)) {
        if (strcmp(tensor->name, name) == 0) {
            return tensor;
        }
    }
    return NULL;
}

const char * vexo_get_name(const struct vexo_tensor * tensor) {
    return tensor->name;
}

// Names that do not fit are cut to the array size minus one, leaving room for the terminator.
struct vexo_tensor * vexo_set_name(struct vexo_tensor * tensor, const char * name) {
    size_t i;
    for (i = 0; i < sizeof(tensor->name) - 1 && name[i] != '\0'; i++) {
        tensor->name[i] = name[i];
    }
    tensor->name[i] = '\0';
    return tensor;
}

// Overlong results are truncated and still terminated. The tensor's own name must not be among the
// arguments, because vsnprintf does not allow overlapping source and destination.
struct vexo_tensor * vexo_format_name(struct vexo_tensor * tensor, const char * fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vsnprintf(tensor->name, sizeof(tensor->name), fmt, args);
    va_end(args);
    return tensor;
}

// A plain cast without a type check: the caller must know that the tensor holds 32-bit floats, and
// gets NULL if it has no data.
float * vexo_get_data_f32(const struct vexo_tensor * tensor) {
    return (float *) tensor->data;
}

// The flag is OR-ed in, so a tensor can be both input and output.
void vexo_set_input(struct vexo_tensor * tensor) {
    tensor->flags |= VEXO_TENSOR_FLAG_INPUT;
}

void vexo_set_output(struct vexo_tensor * tensor) {
    tensor->flags |= VEXO_TENSOR_FLAG_OUTPUT;
}
