// Context arenas and tensor records: record layout, object placement, data
// placement, views, lookup by name and the fatal cases of creation.
#include "test-core.h"

#include <cstddef>
#include <cstring>
#include <string>

using namespace vexo_test;

namespace {

// Every object in an arena is a 32-byte header followed by its payload, and a tensor's payload
// starts with the 336-byte record. Together they make the 368 bytes that vexo_tensor_overhead()
// reports, which is why later tests size their arenas as multiples of 368.
constexpr size_t kHeader = 32;
constexpr size_t kRecord = 336;

// A 1-D tensor viewing src at byte offset offs.
vexo_tensor * view_1d(vexo_context * ctx, vexo_type type, int64_t ne0, vexo_tensor * src, size_t offs) {
    // The single length is passed by address as a one-element shape. The offset counts from src,
    // even when src is itself a view.
    return vexo_new_tensor_impl(ctx, type, 1, &ne0, src, offs);
}

// Offset at which the next object's header goes: the end of the last payload.
size_t arena_end(const vexo_context * ctx) {
    // offs locates the payload and not the header, so offs + size needs no further kHeader. A lone
    // F32 [5] tensor has offs 32 and size 368, which puts the next header at 400.
    return ctx->objects_end == nullptr ? 0 : ctx->objects_end->offs + ctx->objects_end->size;
}

} // namespace

// The records are shared with files and other backends: sizes and field order
// are fixed.
TEST(TensorRecord, LayoutIsFixed) {
    EXPECT_EQ(sizeof(vexo_tensor), kRecord);
    EXPECT_EQ(sizeof(vexo_object), kHeader);
    EXPECT_EQ(vexo_tensor_overhead(), (size_t) 368);

    // Each offset follows from the sizes before it: ne at 16 holds four 8-byte lengths, so nb
    // starts at 48, and op_params at 84 holds 64 bytes, so flags sits at 148. Inserting or
    // widening a field shifts everything behind it, and the field name in the failure message
    // shows where the shift begins.
    const struct {
        const char * field;
        size_t       actual;
        size_t       expected;
    } fields[] = {
        { "type",      offsetof(vexo_tensor, type),      0   },
        { "backend",   offsetof(vexo_tensor, backend),   4   },
        { "buffer",    offsetof(vexo_tensor, buffer),    8   },
        { "ne",        offsetof(vexo_tensor, ne),        16  },
        { "nb",        offsetof(vexo_tensor, nb),        48  },
        { "op",        offsetof(vexo_tensor, op),        80  },
        { "op_params", offsetof(vexo_tensor, op_params), 84  },
        { "flags",     offsetof(vexo_tensor, flags),     148 },
        { "src",       offsetof(vexo_tensor, src),       152 },
        { "view_src",  offsetof(vexo_tensor, view_src),  232 },
        { "view_offs", offsetof(vexo_tensor, view_offs), 240 },
        { "data",      offsetof(vexo_tensor, data),      248 },
        { "name",      offsetof(vexo_tensor, name),      256 },
        { "extra",     offsetof(vexo_tensor, extra),     320 },
        { "padding",   offsetof(vexo_tensor, padding),   328 },
        { "obj.offs",  offsetof(vexo_object, offs),      0   },
        { "obj.size",  offsetof(vexo_object, size),      8   },
        { "obj.next",  offsetof(vexo_object, next),      16  },
        { "obj.type",  offsetof(vexo_object, type),      24  },
        { "params.mem_size",   offsetof(vexo_init_params, mem_size),   0  },
        { "params.mem_buffer", offsetof(vexo_init_params, mem_buffer), 8  },
        { "params.no_alloc",   offsetof(vexo_init_params, no_alloc),   16 },
    };
    for (const auto & f : fields) {
        EXPECT_EQ(f.actual, f.expected) << f.field;
    }
    EXPECT_EQ(sizeof(vexo_tensor::name), (size_t) 64);
    EXPECT_EQ(sizeof(vexo_tensor::op_params), (size_t) 64);
    // Enumerator values are pinned as well as offsets, because the records store these numbers.
    // The flags are separate bits so that they can be combined.
    EXPECT_EQ(VEXO_OBJECT_TYPE_TENSOR, 0);
    EXPECT_EQ(VEXO_OBJECT_TYPE_GRAPH, 1);
    EXPECT_EQ(VEXO_OBJECT_TYPE_WORK_BUFFER, 2);
    EXPECT_EQ(VEXO_TENSOR_FLAG_INPUT, 1);
    EXPECT_EQ(VEXO_TENSOR_FLAG_OUTPUT, 2);
    EXPECT_EQ(VEXO_TENSOR_FLAG_PARAM, 4);
    EXPECT_EQ(VEXO_TENSOR_FLAG_LOSS, 8);
    EXPECT_EQ(VEXO_BACKEND_TYPE_CPU, 0);
    EXPECT_EQ(VEXO_BACKEND_TYPE_GPU, 10);
    EXPECT_EQ(VEXO_BACKEND_TYPE_GPU_SPLIT, 20);
}

TEST(Context, ArenaSizeAndOwnership) {
    alignas(64) static unsigned char buffer[256];
    // An owned arena is rounded up to a multiple of 16: 100 becomes 112, 112 stays, 113 becomes
    // 128. Size zero is reported as 16 in both modes, so a caller passing a buffer with size 0
    // must still have 16 bytes behind it.
    const struct {
        size_t mem_size;
        bool   caller_buffer;
        size_t expected;
    } cases[] = {
        { 0,   false, 16  },
        { 1,   false, 16  },
        { 16,  false, 16  },
        { 100, false, 112 },
        { 112, false, 112 },
        { 113, false, 128 },
        { 0,   true,  16  },
        { 100, true,  100 }, // a caller's arena is taken as it is
        { 255, true,  255 },
    };
    // each context is freed at the end of its case; freeing the static
    // caller buffer along with it would be caught at once
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << "mem_size " << c.mem_size << (c.caller_buffer ? " caller" : " owned"));
        context_ptr ctx = new_context(c.mem_size, false, c.caller_buffer ? buffer : nullptr);
        EXPECT_EQ(ctx->mem_size, c.expected);
        EXPECT_EQ(ctx->mem_buffer_owned, !c.caller_buffer);
        if (c.caller_buffer) {
            EXPECT_EQ(ctx->mem_buffer, (void *) buffer);
        } else {
            // Memory allocated by the context is aligned to 64 bytes, a stricter guarantee than
            // the VEXO_MEM_ALIGN check applied to a caller's buffer.
            EXPECT_EQ((uintptr_t) ctx->mem_buffer % 64, 0u);
        }
        EXPECT_FALSE(ctx->no_alloc);
        // A fresh context has no objects, and the queries must cope with null list ends by
        // returning null or zero.
        EXPECT_EQ(ctx->n_objects, 0);
        EXPECT_EQ(ctx->objects_begin, nullptr);
        EXPECT_EQ(ctx->objects_end, nullptr);
        EXPECT_EQ(vexo_get_first_tensor(ctx.get()), nullptr);
        EXPECT_EQ(vexo_get_max_tensor_size(ctx.get()), 0u);
    }
    vexo_free(nullptr); // ignored
}

TEST(Context, NoAllocFlag) {
    context_ptr ctx = new_context(4096, true);
    EXPECT_TRUE(vexo_get_no_alloc(ctx.get()));
    vexo_tensor * a = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 8);
    // Under no_alloc only the record is placed; data stays null until someone else assigns it.
    EXPECT_EQ(a->data, nullptr);

    // the switch applies to tensors created afterwards only
    vexo_set_no_alloc(ctx.get(), false);
    EXPECT_FALSE(vexo_get_no_alloc(ctx.get()));
    vexo_tensor * b = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 8);
    EXPECT_EQ(a->data, nullptr);
    EXPECT_EQ(b->data, (void *) ((char *) b + kRecord));
    // The first tensor takes 32 + 336 = 368 bytes, the second 32 + 336 + 32 = 400 because its
    // eight floats are now stored in the arena, so the end lies at 768.
    EXPECT_EQ(arena_end(ctx.get()), 2 * kHeader + kRecord + kRecord + 32);
}

// Objects lie back to back: header, then the payload 32 bytes later, payloads
// rounded up to 16, data directly behind the record.
TEST(Context, ObjectsLieBackToBack) {
    // The alignment matters: creating a context on a misaligned buffer is fatal.
    alignas(16) static unsigned char buffer[8192];
    memset(buffer, 0xAA, sizeof(buffer)); // a field left unset shows as 0xAA
    context_ptr ctx = new_context(sizeof(buffer), false, buffer);

    // The payload column is worked out by hand so that it doesn't repeat the library's arithmetic.
    // For F32 [5], 336 + 20 = 356 rounds up to 368; for Q4_0 [48, 2], two rows of 27 bytes give
    // 336 + 54 = 390, rounded up to 400. All cases share one arena, so a wrong size in one also
    // moves the headers of those after it.
    const struct {
        vexo_type type;
        int       n_dims;
        int64_t   ne[4];
        size_t    payload;   // record plus reserved data, rounded up to 16
        bool      has_data;
    } cases[] = {
        { VEXO_TYPE_F32,  1, { 5 },          368, true  }, // 336 + 20
        { VEXO_TYPE_F16,  1, { 3 },          352, true  }, // 336 + 6
        { VEXO_TYPE_I8,   1, { 16 },         352, true  },
        { VEXO_TYPE_F32,  3, { 3, 0, 2 },    336, false }, // nothing reserved for an empty tensor
        { VEXO_TYPE_Q4_0, 2, { 64, 2 },      416, true  }, // 336 + 72
        { VEXO_TYPE_Q4_0, 2, { 48, 2 },      400, true  }, // 18 * 48 / 32 = 27 per row, multiplied first
        { VEXO_TYPE_Q4_K, 2, { 768, 2 },     1200, true }, // 336 + 864
        { VEXO_TYPE_F64,  4, { 2, 1, 3, 1 }, 384, true  },
        { VEXO_TYPE_I32,  2, { 1, 1 },       352, true  },
    };

    // Running offset of the next header. After the first case it is 32 + 368 = 400, which is where
    // the second object's header must start.
    size_t expected_header = 0;
    vexo_object * prev = nullptr;
    int count = 0;
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << vexo_type_name(c.type) << " case " << count);
        vexo_tensor * t = vexo_new_tensor(ctx.get(), c.type, c.n_dims, c.ne);
        ++count;

        // The header lies directly before the record, so stepping back kHeader bytes from the
        // tensor reaches its object.
        vexo_object * obj = (vexo_object *) ((char *) t - kHeader);
        EXPECT_EQ(arena_offset(ctx.get(), obj), expected_header);
        EXPECT_EQ(obj->offs, expected_header + kHeader);
        EXPECT_EQ(obj->size, c.payload);
        EXPECT_EQ(obj->type, VEXO_OBJECT_TYPE_TENSOR);
        EXPECT_EQ(obj->next, nullptr);
        EXPECT_EQ(ctx->objects_end, obj);
        // The list head stays on the first object, at the very start of the buffer, while the tail
        // moves to each new object and the previous tail is linked to it.
        EXPECT_EQ(ctx->objects_begin, prev == nullptr ? obj : (vexo_object *) buffer);
        if (prev != nullptr) {
            EXPECT_EQ(prev->next, obj);
        }
        EXPECT_EQ(ctx->n_objects, count);
        EXPECT_EQ((uintptr_t) t % VEXO_MEM_ALIGN, 0u);

        // An empty tensor gets a null data pointer, not one pointing just past its record into the
        // next header.
        EXPECT_EQ(t->data, c.has_data ? (void *) ((char *) t + kRecord) : nullptr);
        EXPECT_EQ(vexo_get_data_f32(t), (float *) t->data);

        // a fresh record: everything but type, sizes, strides and data is zero
        EXPECT_EQ(t->type, c.type);
        EXPECT_EQ(t->backend, VEXO_BACKEND_TYPE_CPU);
        EXPECT_EQ(t->buffer, nullptr);
        for (int i = 0; i < 4; ++i) {
            // Lengths beyond n_dims are set to 1, not 0, so products over all four dimensions
            // still give the right element count.
            EXPECT_EQ(t->ne[i], i < c.n_dims ? c.ne[i] : 1) << "dim " << i;
        }
        EXPECT_EQ(t->op, VEXO_OP_NONE);
        for (int32_t w : t->op_params) {
            EXPECT_EQ(w, 0);
        }
        EXPECT_EQ(t->flags, 0);
        for (vexo_tensor * s : t->src) {
            EXPECT_EQ(s, nullptr);
        }
        EXPECT_EQ(t->view_src, nullptr);
        EXPECT_EQ(t->view_offs, 0u);
        EXPECT_STREQ(t->name, "");
        EXPECT_EQ(t->extra, nullptr);

        expected_header += kHeader + c.payload;
        prev = obj;
    }
}

// Data sizes multiply before dividing by the block size; strides divide first.
TEST(Context, PackedStrides) {
    // No data is needed to check strides, so 368 bytes for each tensor are enough and the arena
    // has room for sixteen.
    context_ptr ctx = new_context(16 * 368, true);
    // nb[0] is the byte size of one element or block, nb[1] is nb[0] times the whole blocks in a
    // row, and each later stride is the previous one times its length. Q4_0 [64, 2, 3] gives 18,
    // 18 * 2 = 36, 36 * 2 = 72 and 72 * 3 = 216. A zero length makes the strides after it zero, as
    // in the I64 row.
    const struct {
        vexo_type type;
        int64_t   ne[4];
        size_t    nb[4];
    } cases[] = {
        { VEXO_TYPE_F32,  { 4, 3, 2, 5 }, { 4, 16, 48, 96 } },
        { VEXO_TYPE_F16,  { 7, 1, 3, 1 }, { 2, 14, 14, 42 } },
        { VEXO_TYPE_Q4_0, { 64, 2, 3, 1 }, { 18, 36, 72, 216 } },
        { VEXO_TYPE_Q4_0, { 48, 2, 1, 1 }, { 18, 18, 36, 36 } },   // 48 / 32 = 1 block per row
        { VEXO_TYPE_Q6_K, { 512, 2, 1, 1 }, { 210, 420, 840, 840 } },
        { VEXO_TYPE_I64,  { 3, 0, 2, 1 }, { 8, 24, 0, 0 } },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(vexo_type_name(c.type));
        vexo_tensor * t = vexo_new_tensor(ctx.get(), c.type, 4, c.ne);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(t->nb[i], c.nb[i]) << "dim " << i;
        }
    }
}

TEST(Context, NoAllocTensorsTakeTheOverheadExactly) {
    const int n = 5;
    context_ptr ctx = new_context(n * vexo_tensor_overhead(), true);
    for (int i = 0; i < n; ++i) {
        // The shape describes 4 MiB, far beyond the 1840-byte arena, yet creation succeeds because
        // no_alloc reserves nothing for the data.
        vexo_tensor * t = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 1024, 1024);
        EXPECT_EQ(t->data, nullptr);
        EXPECT_EQ(arena_offset(ctx.get(), t), i * vexo_tensor_overhead() + kHeader);
    }
    // The arena is now full to the last byte, so the smallest further tensor must fail: 1840 + 368
    // = 2208 bytes needed.
    EXPECT_EQ(arena_end(ctx.get()), ctx->mem_size);
    // The statement runs in a child process, so neither the changed log callback nor the failed
    // creation reaches the parent's state. The pattern expects the warning first and the assertion
    // after it.
    EXPECT_EXIT(
        {
            no_debugger();
            vexo_log_set(log_tagged_to_stderr, nullptr);
            vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 1);
        },
        testing::KilledBySignal(SIGABRT),
        "\\[log 3\\] vexo_new_object: not enough space in the context's memory pool \\(needed 2208, available 1840\\)\n"
        ".*vexo/src/vexo.cpp:[0-9]+: VEXO_ASSERT\\(obj_new\\) failed");
}

// The not-enough-space warning, then the fatal assertion; exact fits succeed.
TEST(Context, FullArenaDies) {
    alignas(16) static unsigned char buffer[1024];
    // The needed figure is the current arena end plus 400 for the next tensor, and the available
    // figure is the whole arena, not what is left of it. The pairs of equal sizes show the
    // rounding: an owned 799 becomes 800 and holds two tensors, while a caller's 799 holds one and
    // is a single byte short for the second.
    const struct {
        size_t       mem_size;
        bool         caller_buffer;
        int          n_fit;    // tensors of F32 [5] (400 arena bytes each) that fit
        const char * expected; // the needed and available bytes of the next one
    } cases[] = {
        { 0,   false, 0, "needed 400, available 16" },
        { 399, true,  0, "needed 400, available 399" },
        { 399, false, 1, "needed 800, available 400" }, // rounded up to 400
        { 400, true,  1, "needed 800, available 400" },
        { 784, false, 1, "needed 800, available 784" },
        { 799, true,  1, "needed 800, available 799" },
        { 799, false, 2, "needed 1200, available 800" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << "mem_size " << c.mem_size << (c.caller_buffer ? " caller" : " owned"));
        context_ptr ctx = new_context(c.mem_size, false, c.caller_buffer ? buffer : nullptr);
        for (int i = 0; i < c.n_fit; ++i) {
            vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 5);
        }
        // Confirms the 400 bytes per tensor on which the expected numbers rest, before the next
        // creation is made to fail.
        EXPECT_EQ(arena_end(ctx.get()), 400u * c.n_fit);
        EXPECT_EXIT(
            {
                no_debugger();
                vexo_log_set(log_tagged_to_stderr, nullptr);
                vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 5);
            },
            testing::KilledBySignal(SIGABRT),
            std::string("\\[log 3\\] vexo_new_object: not enough space in the context's memory pool \\(") +
                c.expected + "\\)\n.*vexo/src/vexo.cpp:[0-9]+: VEXO_ASSERT\\(obj_new\\) failed");
    }
}

// Requests whose rounded size would wrap around must not slip through.
TEST(Context, HugeRequestsDie) {
    context_ptr ctx = new_context(1024);
    // Rounding SIZE_MAX - 3 up to a multiple of 16 would wrap to 0, and a payload of zero bytes
    // would seem to fit in the 1024-byte arena.
    EXPECT_EXIT(
        {
            no_debugger();
            vexo_new_object(ctx.get(), VEXO_OBJECT_TYPE_WORK_BUFFER, SIZE_MAX - 3);
        },
        testing::KilledBySignal(SIGABRT), "VEXO_ASSERT\\(obj_new\\) failed");
    // 2^61 floats take 2^63 bytes, which still fits in size_t but no longer in int64_t. The
    // request has to be turned down by the arena check too.
    EXPECT_EXIT(
        {
            no_debugger();
            vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, INT64_C(1) << 61);
        },
        testing::KilledBySignal(SIGABRT), "VEXO_ASSERT\\(obj_new\\) failed");
}

TEST(Context, ObjectsOfOtherKinds) {
    context_ptr ctx = new_context(4096, true);
    vexo_tensor * a = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 4);
    // The requested 20 bytes are rounded up to 32, and the object is placed straight after the
    // first tensor, with its header at 368 and its payload at 400. Explicit requests like this one
    // reserve their bytes even though the context is no_alloc.
    vexo_object * wb = vexo_new_object(ctx.get(), VEXO_OBJECT_TYPE_WORK_BUFFER, 20);
    EXPECT_EQ(arena_offset(ctx.get(), wb), vexo_tensor_overhead());
    EXPECT_EQ(wb->offs, vexo_tensor_overhead() + kHeader);
    EXPECT_EQ(wb->size, 32u);
    EXPECT_EQ(wb->type, VEXO_OBJECT_TYPE_WORK_BUFFER);
    // The order of creation matters here: a work buffer and a graph lie between the two tensors
    // and another graph follows the last. The walk therefore has to skip two objects in a row, and
    // also stop properly when the list ends in something that isn't a tensor.
    vexo_new_graph_custom(ctx.get(), 4, false);
    vexo_tensor * b = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 4);
    vexo_new_graph_custom(ctx.get(), 1, true);

    // the walk over tensors passes over the work buffer and the graphs
    EXPECT_EQ(vexo_get_first_tensor(ctx.get()), a);
    EXPECT_EQ(vexo_get_next_tensor(ctx.get(), a), b);
    EXPECT_EQ(vexo_get_next_tensor(ctx.get(), b), nullptr);
    EXPECT_EQ(ctx->n_objects, 2); // only tensors are counted
}

TEST(Context, ContextHoldingOnlyAGraph) {
    // The arena is exactly as large as the reported overhead, so creating the graph also proves
    // that the figure covers everything the graph places, its header included.
    context_ptr ctx = new_context(vexo_graph_overhead_custom(8, false), true);
    vexo_new_graph_custom(ctx.get(), 8, false);
    // The object list isn't empty here, so these queries must check object types and not just
    // whether the list has a head.
    EXPECT_EQ(vexo_get_first_tensor(ctx.get()), nullptr);
    EXPECT_EQ(vexo_get_max_tensor_size(ctx.get()), 0u);
    EXPECT_EQ(vexo_get_tensor(ctx.get(), ""), nullptr);
}

TEST(Context, ViewsRecordTheRootTensor) {
    context_ptr ctx = new_context(8192);
    vexo_tensor * base = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 8, 4); // 128 bytes
    char * base_data = (char *) base->data;

    vexo_tensor * v1 = view_1d(ctx.get(), VEXO_TYPE_F32, 8, base, 32);
    EXPECT_EQ(v1->view_src, base);
    EXPECT_EQ(v1->view_offs, 32u);
    EXPECT_EQ(v1->data, base_data + 32);
    // a view reserves no data space of its own
    EXPECT_EQ(ctx->objects_end->size, kRecord);

    // Offsets add up along a chain of views: 32 from v1 plus 16 here gives 48 from the root, and
    // view_src skips v1 and names base.
    vexo_tensor * v2 = view_1d(ctx.get(), VEXO_TYPE_F32, 4, v1, 16);
    EXPECT_EQ(v2->view_src, base);
    EXPECT_EQ(v2->view_offs, 48u);
    EXPECT_EQ(v2->data, base_data + 48);

    // the view's span may end exactly at the end of the root's data
    vexo_tensor * tail = view_1d(ctx.get(), VEXO_TYPE_F32, 8, v1, 64);
    EXPECT_EQ(tail->view_offs, 96u);

    // a view of zero bytes is never compared with its source's size
    vexo_tensor * empty = view_1d(ctx.get(), VEXO_TYPE_F32, 0, base, 4096);
    EXPECT_EQ(empty->view_offs, 4096u);

    // Four bytes further than the tail view: 32 + 68 + 32 = 132 exceeds the root's 128 bytes.
    EXPECT_EXIT(
        {
            no_debugger();
            view_1d(ctx.get(), VEXO_TYPE_F32, 8, v1, 68);
        },
        testing::KilledBySignal(SIGABRT),
        "VEXO_ASSERT\\(view_src == NULL \\|\\| data_size == 0 \\|\\| data_size \\+ view_offs <= "
        "vexo_nbytes\\(view_src\\)\\) failed");
}

TEST(Context, ViewOfATensorWithoutData) {
    context_ptr ctx = new_context(4096, true);
    vexo_tensor * base = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 16);
    vexo_tensor * v = view_1d(ctx.get(), VEXO_TYPE_F32, 4, base, 8);
    EXPECT_EQ(v->view_src, base);
    // With no data in the source the view's pointer stays null; adding the offset anyway would
    // give a bogus address of 8.
    EXPECT_EQ(v->data, nullptr);

    // once the source gets data, new views follow it
    alignas(16) static float storage[16];
    base->data = storage;
    // w is made from v, whose data was null when it was created, yet it gets a valid address. The
    // pointer is therefore taken from the root, base, at offset 8 + 4 = 12.
    vexo_tensor * w = view_1d(ctx.get(), VEXO_TYPE_F32, 4, v, 4);
    EXPECT_EQ(w->view_offs, 12u);
    EXPECT_EQ(w->data, (char *) storage + 12);
}

TEST(Context, ViewTensorAndDupTensor) {
    context_ptr ctx = new_context(8192);
    vexo_tensor * src = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F16, 4, 3);
    vexo_set_name(src, "w");
    // give the source transposed strides: [3, 4] read column-wise
    src->ne[0] = 3;
    src->ne[1] = 4;
    // The strides 8 and 2 are those of the original F16 [4, 3] tensor, swapped. They are no longer
    // packed, so a view that recomputed its strides instead of copying them would differ.
    src->nb[0] = 8;
    src->nb[1] = 2;
    // Set so that the checks below can tell whether the source's operation leaks into the view or
    // the duplicate.
    src->op = VEXO_OP_TRANSPOSE;

    vexo_tensor * v = vexo_view_tensor(ctx.get(), src);
    EXPECT_EQ(v->type, VEXO_TYPE_F16);
    EXPECT_EQ(v->view_src, src);
    EXPECT_EQ(v->view_offs, 0u);
    EXPECT_EQ(v->data, src->data);
    EXPECT_STREQ(v->name, "w (view)");
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(v->ne[i], src->ne[i]);
        EXPECT_EQ(v->nb[i], src->nb[i]);
    }
    EXPECT_EQ(v->op, VEXO_OP_NONE);

    // a view of the view still points at the root
    vexo_tensor * vv = vexo_view_tensor(ctx.get(), v);
    EXPECT_EQ(vv->view_src, src);
    EXPECT_STREQ(vv->name, "w (view) (view)");

    // A duplicate takes over only type and shape. Even though v is a view with swapped strides, d
    // has its own data behind its record, no view source and no name.
    vexo_tensor * d = vexo_dup_tensor(ctx.get(), v);
    EXPECT_EQ(d->type, VEXO_TYPE_F16);
    EXPECT_EQ(d->view_src, nullptr);
    EXPECT_EQ(d->data, (void *) ((char *) d + kRecord));
    EXPECT_STREQ(d->name, "");
    EXPECT_EQ(d->op, VEXO_OP_NONE);
    // Packed F16 strides for [3, 4, 1, 1]: 2, then 2 * 3 = 6, then 6 * 4 = 24, and 24 again
    // because the third length is 1.
    const size_t packed[4] = { 2, 6, 24, 24 };
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(d->ne[i], src->ne[i]);
        EXPECT_EQ(d->nb[i], packed[i]);
    }
}

TEST(Context, GetTensorByName) {
    context_ptr ctx = new_context(16 * 368, true);
    vexo_tensor * a  = vexo_set_name(vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 1), "w");
    vexo_tensor * b  = vexo_set_name(vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 1), "w1");
    vexo_tensor * c  = vexo_set_name(vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 1), "w");
    vexo_tensor * un = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 1);
    (void) c;
    // The search runs in creation order and stops at the first match, so c can't be reached by
    // name while a carries the same one.
    EXPECT_EQ(vexo_get_tensor(ctx.get(), "w"), a); // the earlier of two with one name
    EXPECT_EQ(vexo_get_tensor(ctx.get(), "w1"), b);
    // The comparison covers the whole name and is case-sensitive: neither "w2" nor "W" may match
    // the tensors called "w".
    EXPECT_EQ(vexo_get_tensor(ctx.get(), "w2"), nullptr);
    EXPECT_EQ(vexo_get_tensor(ctx.get(), "W"), nullptr);
    EXPECT_EQ(vexo_get_tensor(ctx.get(), ""), un);
}

TEST(Context, NamesAreTruncatedTo63) {
    context_ptr ctx = new_context(4 * 368, true);
    vexo_tensor * t = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 1);
    const std::string long_name(70, 'x');
    // Exactly 63 characters, the longest name that fits the 64-byte field with its terminator. The
    // distinct ending would show a cut made one character too early.
    const std::string name63 = std::string(60, 'a') + "bcd";

    EXPECT_EQ(vexo_set_name(t, long_name.c_str()), t);
    EXPECT_EQ(std::string(vexo_get_name(t)), long_name.substr(0, 63));
    // The returned pointer leads into the record itself and isn't a copy, so renaming the tensor
    // changes the text seen through it.
    EXPECT_EQ(vexo_get_name(t), t->name);

    vexo_set_name(t, name63.c_str());
    EXPECT_EQ(std::string(t->name), name63);

    // a shorter name replaces a longer one completely
    vexo_set_name(t, "ab");
    EXPECT_STREQ(t->name, "ab");

    EXPECT_EQ(vexo_format_name(t, "%s.%d", "blk", 17), t);
    EXPECT_STREQ(t->name, "blk.17");
    // The formatted text would be 76 characters long. The cut applies to the finished result, so
    // the number at its end is lost entirely.
    vexo_format_name(t, "%s-%d", long_name.c_str(), 12345);
    EXPECT_EQ(std::string(t->name), long_name.substr(0, 63));
}

TEST(Context, MaxTensorSize) {
    context_ptr empty = new_context(64);
    EXPECT_EQ(vexo_get_max_tensor_size(empty.get()), 0u);

    context_ptr ctx = new_context(16 * 368, true);
    vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 10);              // 40
    // 30 * 3 elements of 2 bytes give 180, the largest of the three. It is created between the
    // smaller ones, so returning merely the first or the last tensor's size would fail.
    vexo_tensor * big = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F16, 30, 3); // 180
    vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_Q4_0, 64, 2);           // 72
    EXPECT_EQ(vexo_get_max_tensor_size(ctx.get()), 180u);
    // strides count: the largest span wins, not the largest element count
    big->nb[1] = 200;
    // The span is one element plus each length less one times its stride: 2 + 58 + 400 = 460
    // bytes. Dimensions of length 1 add nothing, so the stale nb[2] and nb[3] do no harm.
    EXPECT_EQ(vexo_get_max_tensor_size(ctx.get()), 2u + 29 * 2 + 2 * 200);
}

TEST(Context, InputAndOutputFlags) {
    context_ptr ctx = new_context(368, true);
    vexo_tensor * t = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 1);
    // A flag is set beforehand to show that the setters add their bit and keep the others: 4
    // becomes 5, then 7.
    t->flags = VEXO_TENSOR_FLAG_PARAM;
    vexo_set_input(t);
    EXPECT_EQ(t->flags, VEXO_TENSOR_FLAG_PARAM | VEXO_TENSOR_FLAG_INPUT);
    vexo_set_output(t);
    EXPECT_EQ(t->flags, VEXO_TENSOR_FLAG_PARAM | VEXO_TENSOR_FLAG_INPUT | VEXO_TENSOR_FLAG_OUTPUT);
}

// Creation refuses types and ranks it cannot size; the removed type slots
// have no block size and would divide by zero.
TEST(Context, CreationOfUnsizableTensorsDies) {
    context_ptr ctx = new_context(4096);
    // Five entries, so that the shape array is long enough even for the case with n_dims 5.
    const int64_t ne[5] = { 32, 1, 1, 1, 1 };
    // Types 4 to 38 in this table pass the range check and must be stopped by some later
    // assertion, so their pattern accepts any condition. Types 39 and 63 fail the range check
    // itself, and the last two rows pair a valid type with ranks just outside 1 to 4.
    const struct {
        int          type;
        int          n_dims;
        const char * message;
    } cases[] = {
        { 4,  1, "VEXO_ASSERT\\(.*\\) failed" },
        { 5,  1, "VEXO_ASSERT\\(.*\\) failed" },
        { 31, 1, "VEXO_ASSERT\\(.*\\) failed" },
        { 32, 2, "VEXO_ASSERT\\(.*\\) failed" },
        { 33, 1, "VEXO_ASSERT\\(.*\\) failed" },
        { 36, 1, "VEXO_ASSERT\\(.*\\) failed" },
        { 37, 1, "VEXO_ASSERT\\(.*\\) failed" },
        { 38, 4, "VEXO_ASSERT\\(.*\\) failed" },
        { 39, 1, "VEXO_ASSERT\\(type >= 0 && type < VEXO_TYPE_COUNT\\) failed" },
        { 63, 1, "VEXO_ASSERT\\(type >= 0 && type < VEXO_TYPE_COUNT\\) failed" },
        { 0,  0, "VEXO_ASSERT\\(n_dims >= 1 && n_dims <= VEXO_MAX_DIMS\\) failed" },
        { 0,  5, "VEXO_ASSERT\\(n_dims >= 1 && n_dims <= VEXO_MAX_DIMS\\) failed" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " n_dims " << c.n_dims);
        // Requiring SIGABRT separates a deliberate assertion from a crash: a division by zero that
        // raised SIGFPE would fail the test.
        EXPECT_EXIT(
            {
                no_debugger();
                vexo_new_tensor(ctx.get(), (vexo_type) c.type, c.n_dims, ne);
            },
            testing::KilledBySignal(SIGABRT), std::string("vexo/src/vexo.cpp:[0-9]+: ") + c.message);
    }
}

TEST(Context, BadArenasDie) {
    alignas(16) static unsigned char buffer[64];
    // The buffer is 16-byte aligned, so an address 8 bytes into it never is. The 32 bytes claimed
    // still lie inside the 64-byte buffer, which leaves alignment as the only reason to fail.
    EXPECT_EXIT(
        {
            no_debugger();
            new_context(32, false, buffer + 8).release();
        },
        testing::KilledBySignal(SIGABRT),
        "vexo/src/vexo.cpp:[0-9]+: VEXO_ASSERT\\(\\(\\(uintptr_t\\) \\(ctx->mem_buffer\\)\\)%VEXO_MEM_ALIGN == 0\\) "
        "failed");
#if !VEXO_TEST_ASAN
    // the sanitizer's allocator refuses such a size with a report of its own
    EXPECT_EXIT(
        {
            no_debugger();
            vexo_log_set(log_tagged_to_stderr, nullptr);
            new_context(size_t(1) << 62).release();
        },
        testing::KilledBySignal(SIGABRT),
        "\\[log 4\\] vexo_aligned_malloc: insufficient memory \\(attempted to allocate 4398046511104.00 MB\\)\n"
        ".*vexo/src/vexo.cpp:[0-9]+: VEXO_ASSERT\\(ctx->mem_buffer != NULL\\) failed");
#endif
}
