// The backend interface's dispatch, driven through a buffer type, device,
// backend and registration made in the test: required slots are called with
// the caller's arguments, empty optional slots give their defaults, tensor
// data goes through the right buffer within bounds, and multi-buffers act on
// all their parts.
#include "backend-fixture.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace vexo_test;

namespace {

// One device with one backend and one registration; every slot answers from
// the fields below and counts its calls. Optional slots are filled only when
// asked for with the `with_` flags.
struct fake_world {
    // Read only by build(), so set it before that call. Changing it afterwards leaves the tables
    // as they were filled.
    bool with_optional = false;

    // Both types are looked up when a slot runs, not copied by build(). A world that leaves them
    // null answers with null.
    vexo_backend_buffer_type_t buft = nullptr;    // the device's buffer type
    vexo_backend_buffer_type_t host_buft = nullptr;
    bool offload_answer = true;
    // The one name get_proc_address answers to, compared by content. Other names give null.
    const char * proc_name = "fake_proc";

    // The counters start at zero with each world, so the tests make a new world per round and can
    // compare against absolute counts.
    int free_calls = 0;
    int sync_calls = 0;
    int compute_calls = 0;
    int set_async_calls = 0;
    int get_async_calls = 0;
    int event_record_calls = 0;
    int event_wait_calls = 0;
    int event_sync_calls = 0;
    int event_free_calls = 0;
    // Each slot that records replaces the whole vector, so it holds the arguments of the latest
    // recording call only. Sizes are stored cast to pointers so that they fit beside real
    // pointers.
    std::vector<const void *> last_args;

    // The four objects live inside the world, and build() links them to each other and to the
    // world by address. A world must therefore stay where it is after build(): a copy would still
    // have contexts that point at the old one.
    vexo_backend_device device = {};
    vexo_backend        backend = {};
    vexo_backend_reg    reg = {};
    vexo_backend_event  event = {};
    vexo_guid           guid = { 1, 2, 3 };

    // Fills the tables from empty and links the objects. The lambdas capture nothing, so they
    // convert to plain function pointers, and each one that needs state finds its world again
    // through the context of the handle it is given.
    void build() {
        vexo_backend_device_i & d = device.iface;
        d = {};
        d.get_name        = [](vexo_backend_dev_t) { return "FAKEDEV"; };
        d.get_description = [](vexo_backend_dev_t) { return "a device of the test"; };
        // The two values differ, so a dispatcher that swapped the out parameters would be noticed.
        d.get_memory      = [](vexo_backend_dev_t, size_t * f, size_t * t) { *f = 7; *t = 9; };
        d.get_type        = [](vexo_backend_dev_t) { return VEXO_BACKEND_DEVICE_TYPE_ACCEL; };
        // Fills the name and nothing else. DeviceDispatch relies on this to see that the other
        // fields were zeroed before the slot ran.
        d.get_props       = [](vexo_backend_dev_t, vexo_backend_dev_props * p) { p->name = "FAKEDEV"; };
        // Hands out the world's own backend instead of creating one, so there is nothing for the
        // caller to delete. Only the pointer to params is kept, not the text.
        d.init_backend    = [](vexo_backend_dev_t dev, const char * params) {
            of(dev)->last_args = { params };
            return &of(dev)->backend;
        };
        d.get_buffer_type = [](vexo_backend_dev_t dev) { return of(dev)->buft; };
        d.buffer_from_host_ptr = [](vexo_backend_dev_t dev, void * ptr, size_t size, size_t max_tensor_size) {
            of(dev)->last_args = { ptr, (const void *) size, (const void *) max_tensor_size };
            // The cast gives the lambda a buffer handle as its return type. A bare nullptr would
            // make it std::nullptr_t, and the lambda would no longer convert to the slot's type.
            return (vexo_backend_buffer_t) nullptr;
        };
        // Accepting one operation only lets the tests see both answers: an addition is supported,
        // a multiplication is not.
        d.supports_op   = [](vexo_backend_dev_t dev, const vexo_tensor * op) { return op->op == VEXO_OP_ADD; };
        d.supports_buft = [](vexo_backend_dev_t dev, vexo_backend_buffer_type_t b) { return b == of(dev)->buft; };
        d.event_free    = [](vexo_backend_dev_t dev, vexo_backend_event_t) { of(dev)->event_free_calls++; };
        // When the flag is off, these slots keep the null that the assignment of {} gave them,
        // which is what the tests of the defaults need.
        if (with_optional) {
            d.get_host_buffer_type = [](vexo_backend_dev_t dev) { return of(dev)->host_buft; };
            d.offload_op = [](vexo_backend_dev_t dev, const vexo_tensor *) { return of(dev)->offload_answer; };
            d.event_new  = [](vexo_backend_dev_t dev) { return &of(dev)->event; };
            d.event_synchronize = [](vexo_backend_dev_t dev, vexo_backend_event_t ev) {
                of(dev)->event_sync_calls++;
                of(dev)->last_args = { ev };
            };
        }
        device.reg     = &reg;
        device.context = this;

        vexo_backend_i & b = backend.iface;
        b = {};
        b.get_name      = [](vexo_backend_t) { return "FAKEBACKEND"; };
        b.free          = [](vexo_backend_t be) { of(be)->free_calls++; };
        // Answers with a status other than success, so a dispatcher that dropped the slot's result
        // would be caught. The graph is never read, so a null graph may be passed.
        b.graph_compute = [](vexo_backend_t be, vexo_cgraph *) {
            of(be)->compute_calls++;
            return VEXO_STATUS_ABORTED;
        };
        if (with_optional) {
            // Counts the call but moves no bytes. A test that takes this path can check the
            // counters, not the tensor's contents.
            b.set_tensor_async = [](vexo_backend_t be, vexo_tensor *, const void *, size_t, size_t) {
                of(be)->set_async_calls++;
            };
            b.get_tensor_async = [](vexo_backend_t be, const vexo_tensor *, void *, size_t, size_t) {
                of(be)->get_async_calls++;
            };
            b.synchronize  = [](vexo_backend_t be) { of(be)->sync_calls++; };
            b.event_record = [](vexo_backend_t be, vexo_backend_event_t ev) {
                of(be)->event_record_calls++;
                of(be)->last_args = { ev };
            };
            b.event_wait = [](vexo_backend_t be, vexo_backend_event_t ev) {
                of(be)->event_wait_calls++;
                of(be)->last_args = { ev };
            };
        }
        backend.guid    = &guid;
        backend.device  = &device;
        backend.context = this;

        vexo_backend_reg_i & r = reg.iface;
        r = {};
        r.get_name         = [](vexo_backend_reg_t) { return "FAKEREG"; };
        // The cast sets the lambda's return type to size_t. A bare 1 would make it int, and
        // function pointers with different return types do not convert to each other.
        r.get_device_count = [](vexo_backend_reg_t) { return (size_t) 1; };
        r.get_device       = [](vexo_backend_reg_t rg, size_t i) { return i == 0 ? &of(rg)->device : nullptr; };
        if (with_optional) {
            // A match returns the registration's own address, a value the test can compare with
            // exactly and that is never null.
            r.get_proc_address = [](vexo_backend_reg_t rg, const char * name) {
                return strcmp(name, of(rg)->proc_name) == 0 ? (void *) rg : nullptr;
            };
        }
        reg.api_version = 1;
        reg.context     = this;

        // An event's synchronize and free slots sit in the device's table, so the event needs this
        // link for them to be found.
        event.device  = &device;
        event.context = this;
    }

    // The overloads pick the right cast from the handle's type. They work only after build() has
    // set the contexts.
    static fake_world * of(vexo_backend_dev_t dev) { return static_cast<fake_world *>(dev->context); }
    static fake_world * of(vexo_backend_t be) { return static_cast<fake_world *>(be->context); }
    static fake_world * of(vexo_backend_reg_t rg) { return static_cast<fake_world *>(rg->context); }
};

class Backend : public testing::Test {
protected:
    // Sized for 64 tensor records without their data, so tensors start with neither buffer nor
    // address and each test places them itself. GoogleTest makes a new fixture object per test, so
    // nothing in here is shared between tests.
    context_ptr ctx = new_context(64 * vexo_tensor_overhead(), true);

    // Always two-dimensional, with one row by default: f32(4) is 16 bytes and f32(10, 3) is 120.
    vexo_tensor * f32(int64_t ne0, int64_t ne1 = 1) { return vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, ne0, ne1); }

    // A tensor placed at the start of a new buffer of the fake type.
    vexo_tensor * placed(fake_buft & type, int64_t ne0, buffer_ptr & holder, int64_t ne1 = 1) {
        vexo_tensor * t = f32(ne0, ne1);
        // The holder owns the buffer and must live as long as the tensor's data is used; a buffer
        // it held before is freed here. The 64 bytes on top leave slack: 8 floats take 32 bytes
        // and get a buffer of 96.
        holder.reset(vexo_backend_buft_alloc_buffer(type.get(), vexo_nbytes(t) + 64));
        vexo_backend_tensor_alloc(holder.get(), t, vexo_backend_buffer_get_base(holder.get()));
        return t;
    }
};

} // namespace

// ---- buffer types ----

TEST_F(Backend, BufferTypeSlotsOrTheirDefaults) {
    struct row {
        const char * label;
        std::function<void(fake_buft &)> setup;
        size_t max_size;
        size_t alloc_extra; // over vexo_nbytes
        bool   host;
    };
    // The last two kinds of "not host" are kept apart on purpose: an empty is_host slot and one
    // that answers false must both come out as false.
    const std::vector<row> rows = {
        { "optional slots empty", [](fake_buft &) {}, SIZE_MAX, 0, false },
        { "optional slots filled",
          [](fake_buft & f) {
              f.max_size        = 4096;
              f.alloc_size_slot = true;
              f.alloc_pad       = 24;
              f.is_host         = fake_buft::answer::yes;
          },
          4096, 24, true },
        { "is_host answering false", [](fake_buft & f) { f.is_host = fake_buft::answer::no; }, SIZE_MAX, 0, false },
    };

    // 120 bytes of data, so the row with 24 bytes of padding expects an allocation size of 144.
    // The tensor is only measured, never placed, so all rows can share it.
    vexo_tensor * t = f32(10, 3);
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        fake_buft type;
        type.alignment = 128;
        r.setup(type);
        vexo_backend_buffer_type_t buft = type.get();

        EXPECT_STREQ(vexo_backend_buft_name(buft), "FAKE");
        EXPECT_EQ(vexo_backend_buft_get_alignment(buft), 128u);
        EXPECT_EQ(vexo_backend_buft_get_max_size(buft), r.max_size);
        EXPECT_EQ(vexo_backend_buft_get_alloc_size(buft, t), vexo_nbytes(t) + r.alloc_extra);
        EXPECT_EQ(vexo_backend_buft_is_host(buft), r.host);
        // The fixture's type belongs to no device, and the null comes back as it is.
        EXPECT_EQ(vexo_backend_buft_get_device(buft), nullptr);

        // a buffer answers with its type's slots
        buffer_ptr buf(vexo_backend_buft_alloc_buffer(buft, 100));
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(vexo_backend_buffer_get_type(buf.get()), buft);
        EXPECT_STREQ(vexo_backend_buffer_name(buf.get()), "FAKE");
        // The size stays as requested: 100 is not rounded up to the alignment of 128.
        EXPECT_EQ(vexo_backend_buffer_get_size(buf.get()), 100u);
        EXPECT_EQ(vexo_backend_buffer_get_alignment(buf.get()), 128u);
        EXPECT_EQ(vexo_backend_buffer_get_alloc_size(buf.get(), t), vexo_nbytes(t) + r.alloc_extra);
        EXPECT_EQ(vexo_backend_buffer_is_host(buf.get()), r.host);
        EXPECT_EQ(buf->usage, VEXO_BACKEND_BUFFER_USAGE_ANY);
    }
}

// A request for zero bytes is answered by the interface itself with a buffer that has a type but
// no context and no slots. The type's allocation slot is not called, so callers get a valid handle
// even where the type could not allocate zero bytes.
TEST_F(Backend, ZeroSizeBufferAsksTheTypeNothing) {
    fake_buft type;
    vexo_backend_buffer_t buf = vexo_backend_buft_alloc_buffer(type.get(), 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(type.alloc_calls, 0);
    EXPECT_EQ(buf->buft, type.get());
    EXPECT_EQ(buf->context, nullptr);
    EXPECT_EQ(vexo_backend_buffer_get_size(buf), 0u);
    EXPECT_EQ(buf->usage, VEXO_BACKEND_BUFFER_USAGE_ANY);

    // every slot is empty, so each of these would crash if it reached one
    const vexo_backend_buffer_i none = {};
    // Comparing the whole table with an empty one also covers slots that are added to it later.
    EXPECT_EQ(memcmp(&buf->iface, &none, sizeof(none)), 0);
    EXPECT_EQ(vexo_backend_buffer_get_base(buf), nullptr);
    vexo_backend_buffer_clear(buf, 0xAB);
    vexo_backend_buffer_reset(buf);
    // A raw handle is used above so that the buffer can be freed here, before the counters are
    // read. With no free_buffer slot, the type's free count must stay at zero.
    vexo_backend_buffer_free(buf);
    EXPECT_EQ(type.free_calls, 0);
    EXPECT_EQ(type.clear_calls, 0);

    vexo_backend_buffer_free(nullptr);
}

TEST_F(Backend, FailedAllocationPassesNullOn) {
    fake_buft type;
    type.fail_alloc = true;
    EXPECT_EQ(vexo_backend_buft_alloc_buffer(type.get(), 64), nullptr);
    // The slot was asked once, unlike for size zero, and its null went back to the caller without
    // being dereferenced.
    EXPECT_EQ(type.alloc_calls, 1);
}

// ---- buffers ----

TEST_F(Backend, BufferDispatchReachesTheSlots) {
    fake_buft type;
    // Moves the base away from the start of the memory, so that a base of context + 32 can only
    // have come from the slot and not from the context pointer itself.
    type.base_shift = 32;
    buffer_ptr buf(vexo_backend_buft_alloc_buffer(type.get(), 96));
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(vexo_backend_buffer_get_base(buf.get()), (char *) buf->context + 32);

    // the value reaches the slot unchanged, and the slot fills the memory
    vexo_backend_buffer_clear(buf.get(), 0x5A);
    EXPECT_EQ(type.clear_calls, 1);
    EXPECT_EQ(type.last_clear_value, 0x5A);
    // Index 95 is the last of the 96 bytes requested, so a fill that stopped short would show
    // here.
    EXPECT_EQ(((unsigned char *) buf->context)[95], 0x5A);

    // init_tensor and reset are empty here: skipped without a call
    vexo_tensor * t = f32(4);
    vexo_backend_buffer_init_tensor(buf.get(), t);
    vexo_backend_buffer_reset(buf.get());
    EXPECT_EQ(type.init_tensor_calls + type.reset_calls, 0);

    // once filled, each buffer made afterwards calls them
    type.init_tensor_slot = true;
    type.reset_slot = true;
    // Buffers take their slots from the type when they are made, so a second buffer is needed to
    // see the newly filled ones.
    buffer_ptr buf2(vexo_backend_buft_alloc_buffer(type.get(), 96));
    vexo_backend_buffer_init_tensor(buf2.get(), t);
    vexo_backend_buffer_reset(buf2.get());
    EXPECT_EQ(type.init_tensor_calls, 1);
    EXPECT_EQ(type.last_tensor, t);
    EXPECT_EQ(type.reset_calls, 1);

    // each buffer holds its own copy of the table
    vexo_backend_buffer_reset(buf.get());
    // The first buffer was made while the reset slot was empty. Its reset is still skipped, and
    // the count stays at 1.
    EXPECT_EQ(type.reset_calls, 1);
    // Emptying the slot in one buffer must not reach the type: the third buffer still resets and
    // brings the count to 2.
    buf2->iface.reset = nullptr;
    buffer_ptr buf3(vexo_backend_buft_alloc_buffer(type.get(), 96));
    vexo_backend_buffer_reset(buf3.get());
    EXPECT_EQ(type.reset_calls, 2);

    // free_buffer runs once per buffer
    buf.reset();
    buf2.reset();
    buf3.reset();
    EXPECT_EQ(type.free_calls, 3);
}

TEST_F(Backend, NullBaseIsFatal) {
    fake_buft type;
    vexo_backend_buffer_i iface = {};
    // The return type is spelled out because nullptr alone would make the lambda return
    // std::nullptr_t, which does not fit the slot.
    iface.get_base = [](vexo_backend_buffer_t) -> void * { return nullptr; };

    // size 0 never asks the slot
    buffer_ptr empty(vexo_backend_buffer_init(type.get(), iface, nullptr, 0));
    EXPECT_EQ(vexo_backend_buffer_get_base(empty.get()), nullptr);

    buffer_ptr buf(vexo_backend_buffer_init(type.get(), iface, nullptr, 16));
    // The statement runs in a child process, so the abort does not end the test and the parent's
    // buffer stays usable. no_debugger() is inside the statement so that it acts in the child
    // alone.
    EXPECT_DEATH({ no_debugger(); vexo_backend_buffer_get_base(buf.get()); },
                 assert_regex("base != NULL && \"backend buffer base cannot be NULL\""));
}

TEST_F(Backend, BufferCopyAsksTheDestinationsBuffer) {
    fake_buft src_type, dst_type;
    src_type.name = "SRC";
    dst_type.name = "DST";
    buffer_ptr sb, db;
    vexo_tensor * src = placed(src_type, 8, sb);
    vexo_tensor * dst = placed(dst_type, 8, db);

    // an empty cpy_tensor slot counts as "not done"
    EXPECT_FALSE(vexo_backend_buffer_copy_tensor(src, dst));

    dst_type.cpy_tensor = fake_buft::answer::yes;
    // The buffer was made while cpy_tensor was empty and holds its own table, so setting the flag
    // on the type is not enough: the table must be replaced by hand.
    db->iface = dst_type.buffer_iface();
    EXPECT_TRUE(vexo_backend_buffer_copy_tensor(src, dst));
    EXPECT_EQ(dst_type.cpy_calls, 1);
    EXPECT_EQ(src_type.cpy_calls, 0);

    // a view's buffer is its source's, also before the view is initialised
    vexo_tensor * view = vexo_view_1d(ctx.get(), dst, 8, 0);
    // The view has no buffer of its own at this point, so a copy that succeeds must have found the
    // destination's buffer through view_src.
    ASSERT_EQ(view->buffer, nullptr);
    EXPECT_TRUE(vexo_backend_buffer_copy_tensor(src, view));
    EXPECT_EQ(dst_type.cpy_calls, 2);
    EXPECT_EQ(dst_type.last_buffer, db.get());
}

// ---- tensor data ----

TEST_F(Backend, TensorDataChecksInOrder) {
    // Each row gives the text of the assertion that must stop the call. The unplaced tensor lacks
    // both a buffer and an address, so its rows also show that the buffer is checked before the
    // address.
    struct fatal_case {
        const char * condition;
        std::function<void(vexo_tensor *, vexo_tensor *, vexo_tensor *, vexo_backend_t)> call;
    };
    // arguments: an unplaced tensor, one with a buffer but no data, a placed one of 16 bytes, a backend
    const std::vector<fatal_case> cases = {
        { "tensor", [](vexo_tensor *, vexo_tensor *, vexo_tensor *, vexo_backend_t) {
              char d[4] = {};
              vexo_backend_tensor_set(nullptr, d, 0, 4);
          } },
        { "buf != NULL && \"tensor buffer not set\"", [](vexo_tensor * u, vexo_tensor *, vexo_tensor *, vexo_backend_t) {
              char d[4] = {};
              vexo_backend_tensor_set(u, d, 0, 4);
          } },
        { "buf != NULL && \"tensor buffer not set\"", [](vexo_tensor * u, vexo_tensor *, vexo_tensor *, vexo_backend_t) {
              char d[4] = {};
              vexo_backend_tensor_get(u, d, 0, 4);
          } },
        { "tensor->data != NULL && \"tensor not allocated\"",
          [](vexo_tensor *, vexo_tensor * nd, vexo_tensor *, vexo_backend_t) {
              char d[4] = {};
              vexo_backend_tensor_get(nd, d, 0, 4);
          } },
        { "offset + size <= vexo_nbytes(tensor) && \"tensor write out of bounds\"",
          [](vexo_tensor *, vexo_tensor *, vexo_tensor * p, vexo_backend_t) {
              char d[16] = {};
              // 13 bytes alone would fit in the 16; the offset makes it 4 + 13 = 17. The check has
              // to look at the sum.
              vexo_backend_tensor_set(p, d, 4, 13);
          } },
        { "offset + size <= vexo_nbytes(tensor) && \"tensor read out of bounds\"",
          [](vexo_tensor *, vexo_tensor *, vexo_tensor * p, vexo_backend_t) {
              char d[17] = {};
              vexo_backend_tensor_get(p, d, 0, 17);
          } },
        // the asynchronous forms check the data address even for size 0
        { "tensor->data != NULL && \"tensor not allocated\"",
          [](vexo_tensor * u, vexo_tensor *, vexo_tensor *, vexo_backend_t be) {
              // The synchronous form returns early for size 0, so only a check in the asynchronous
              // form itself can stop this call.
              vexo_backend_tensor_set_async(be, u, nullptr, 0, 0);
          } },
        { "offset + size <= vexo_nbytes(tensor) && \"tensor read out of bounds\"",
          [](vexo_tensor *, vexo_tensor *, vexo_tensor * p, vexo_backend_t be) {
              char d[17] = {};
              // One byte too far: 1 + 16 = 17, against 16 bytes of data.
              vexo_backend_tensor_get_async(be, p, d, 1, 16);
          } },
    };

    fake_buft type;
    buffer_ptr holder;
    vexo_tensor * unplaced = f32(4);
    vexo_tensor * no_data  = f32(4);
    vexo_tensor * p        = placed(type, 4, holder);
    // Setting the buffer by hand, without vexo_backend_tensor_alloc, gives the otherwise
    // impossible to reach state of a buffer with a null address.
    no_data->buffer = holder.get();
    fake_world world;
    world.build();

    for (const fatal_case & c : cases) {
        // Each row dies in its own child process, so the rows can share the tensors and the world
        // without affecting one another.
        EXPECT_DEATH({ no_debugger(); c.call(unplaced, no_data, p, &world.backend); }, assert_regex(c.condition))
            << c.condition;
    }
}

TEST_F(Backend, TensorDataReachesTheBuffer) {
    fake_buft type;
    buffer_ptr holder;
    vexo_tensor * p = placed(type, 4, holder);

    // size 0 returns before anything is examined
    vexo_tensor * unplaced = f32(4);
    // No buffer, no memory to copy from and an offset far past the end: with a size above zero
    // this call would fail, so returning quietly shows that the size is looked at first.
    vexo_backend_tensor_set(unplaced, nullptr, 1000, 0);
    vexo_backend_tensor_get(unplaced, nullptr, 1000, 0);
    EXPECT_EQ(type.set_calls + type.get_calls, 0);

    // a write that ends exactly at the last byte is in bounds
    const float v[2] = { 1.5f, -2.0f };
    // 8 + 8 = 16, exactly the size of the four floats.
    vexo_backend_tensor_set(p, v, 8, sizeof(v));
    EXPECT_EQ(type.set_calls, 1);
    EXPECT_EQ(type.last_buffer, holder.get());
    EXPECT_EQ(type.last_tensor, p);
    EXPECT_EQ(type.last_offset, 8u);
    EXPECT_EQ(type.last_size, sizeof(v));

    float back[2] = {};
    // Reading the same range back shows that writing and reading apply the offset alike.
    vexo_backend_tensor_get(p, back, 8, sizeof(back));
    EXPECT_EQ(type.get_calls, 1);
    EXPECT_EQ(back[0], 1.5f);
    EXPECT_EQ(back[1], -2.0f);
}

TEST_F(Backend, ViewWritesThroughSourceBufferAtItsOwnAddress) {
    fake_buft type;
    buffer_ptr holder;
    vexo_tensor * base = placed(type, 8, holder);
    memset(base->data, 0, 32);

    // Two floats from byte 8 on, which are elements 2 and 3 of the source.
    vexo_tensor * view = vexo_view_1d(ctx.get(), base, 2, 8);
    ASSERT_EQ(view->buffer, nullptr);
    ASSERT_EQ(view->data, (char *) base->data + 8);

    const float v[2] = { 3.0f, 4.0f };
    vexo_backend_tensor_set(view, v, 0, sizeof(v));
    EXPECT_EQ(type.last_buffer, holder.get());
    // The slot receives the view and not its source, with an offset counted from the view's start.
    // A buffer's set_tensor must therefore work from the address of the tensor it is given.
    EXPECT_EQ(type.last_tensor, view);
    const float * f = (const float *) base->data;
    // The element just before the view keeps its zero. Had the offset been lost, the values would
    // have landed in elements 0 and 1.
    EXPECT_EQ(f[1], 0.0f);
    EXPECT_EQ(f[2], 3.0f);
    EXPECT_EQ(f[3], 4.0f);
}

TEST_F(Backend, AsyncTensorDataUsesTheQueueOrFallsBack) {
    fake_buft type;
    buffer_ptr holder;
    vexo_tensor * p = placed(type, 4, holder);
    float v[4] = { 1, 2, 3, 4 };

    for (bool with_queue : { false, true }) {
        SCOPED_TRACE(with_queue ? "with queue" : "without queue");
        fake_world world;
        world.with_optional = with_queue;
        world.build();
        // The buffer type outlives both rounds while the world is new in each, so the type's
        // counters are compared with their value at the start of the round.
        const int sets0 = type.set_calls;
        const int gets0 = type.get_calls;

        vexo_backend_tensor_set_async(&world.backend, p, v, 0, sizeof(v));
        // Without a queue this really reads 8 bytes from offset 4, so v becomes { 2, 3, 3, 4 }.
        // With a queue no bytes move, and the checks below look at counters only.
        vexo_backend_tensor_get_async(&world.backend, p, v, 4, 8);

        EXPECT_EQ(world.set_async_calls, with_queue ? 1 : 0);
        EXPECT_EQ(world.get_async_calls, with_queue ? 1 : 0);
        EXPECT_EQ(type.set_calls - sets0, with_queue ? 0 : 1);
        EXPECT_EQ(type.get_calls - gets0, with_queue ? 0 : 1);
    }
}

// The order of choice is: a host source is written into the destination with one set; failing
// that, a host destination is filled with one get; failing that, the destination's buffer may copy
// directly; and if it declines or has no slot, the data goes through temporary memory with one get
// and one set.
TEST_F(Backend, TensorCopyPicksTheCheapestPath) {
    using answer = fake_buft::answer;
    struct row {
        const char * label;
        bool   src_host;
        bool   dst_host;
        answer dst_cpy;
        // Gets are counted on the source's type, sets and direct copies on the destination's.
        int    src_gets, dst_sets, dst_cpys;
    };
    // The rows with one host side give the destination a copy slot that would say yes, and expect
    // it not to be asked. A declined copy still counts as one call before the staged path.
    const std::vector<row> rows = {
        { "host source: written into the destination", true, false, answer::yes, 0, 1, 0 },
        { "host source and destination", true, true, answer::empty, 0, 1, 0 },
        { "host destination: read from the source", false, true, answer::yes, 1, 0, 0 },
        { "neither host, buffer copies", false, false, answer::yes, 0, 0, 1 },
        { "neither host, copy declined: staged", false, false, answer::no, 1, 1, 1 },
        { "neither host, no copy slot: staged", false, false, answer::empty, 1, 1, 0 },
    };

    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        // New types for each row start the counters at zero.
        fake_buft st, dt;
        st.is_host = r.src_host ? answer::yes : answer::no;
        dt.is_host = r.dst_host ? answer::yes : answer::no;
        dt.cpy_tensor = r.dst_cpy;
        buffer_ptr sb, db;
        vexo_tensor * src = placed(st, 6, sb);
        vexo_tensor * dst = placed(dt, 6, db);
        // The destination starts at -1 while the source holds 0.25 to 5.25, so the comparison
        // below cannot pass unless data has moved.
        for (int i = 0; i < 6; i++) {
            ((float *) src->data)[i] = (float) i + 0.25f;
            ((float *) dst->data)[i] = -1.0f;
        }

        vexo_backend_tensor_copy(src, dst);

        EXPECT_EQ(st.get_calls, r.src_gets);
        EXPECT_EQ(dt.set_calls, r.dst_sets);
        EXPECT_EQ(dt.cpy_calls, r.dst_cpys);
        EXPECT_EQ(memcmp(src->data, dst->data, 24), 0);
    }
}

TEST_F(Backend, TensorCopyOntoItselfOrOtherLayout) {
    fake_buft type;
    type.is_host = fake_buft::answer::yes;
    buffer_ptr holder;
    vexo_tensor * p = placed(type, 8, holder, 2);

    // The type is host memory, so without the early return for equal tensors this would end in a
    // set call.
    vexo_backend_tensor_copy(p, p);
    EXPECT_EQ(type.set_calls + type.get_calls + type.cpy_calls, 0);

    // same sizes, other row stride
    vexo_tensor * strided = vexo_view_2d(ctx.get(), p, 4, 2, 32, 0);
    // Also 4 by 2, but its rows start 16 bytes apart where the view's start 32 apart. It has no
    // buffer either, so the layout message shows that layouts are compared before any buffer is
    // used.
    vexo_tensor * packed  = f32(4, 2);
    EXPECT_DEATH({ no_debugger(); vexo_backend_tensor_copy(strided, packed); },
                 assert_regex("vexo_are_same_layout(src, dst) && \"cannot copy tensors with different layouts\""));
}

TEST_F(Backend, TensorAllocStaysInsideTheBuffer) {
    fake_buft type;
    type.alloc_size_slot = true;
    type.alloc_pad = 8;   // 16 bytes of data need 24 in this type
    type.init_tensor_slot = true;
    buffer_ptr buf(vexo_backend_buft_alloc_buffer(type.get(), 100));
    char * base = (char *) vexo_backend_buffer_get_base(buf.get());

    vexo_tensor * t = f32(4);
    // The tensor needs 16 + 8 = 24 bytes in this type, so offset 76 is the last that fits: 76 + 24
    // = 100.
    vexo_backend_tensor_alloc(buf.get(), t, base + 100 - 24);
    EXPECT_EQ(t->buffer, buf.get());
    EXPECT_EQ(t->data, base + 76);
    EXPECT_EQ(type.init_tensor_calls, 1);
    EXPECT_EQ(type.last_tensor, t);

    // This tensor has nothing wrong with it, so the two address cases below can fail on the
    // address alone. At base + 77 the 16 bytes of data would still fit, 77 + 16 = 93, but the
    // padded size ends at 101; the check must use the type's allocation size.
    vexo_tensor * fresh = f32(4);
    vexo_tensor * with_data = f32(4);
    with_data->data = base;
    // Viewing a tensor without data leaves the view without an address too, so it gets past the
    // data check and stops at the one for views.
    vexo_tensor * view = vexo_view_1d(ctx.get(), fresh, 4, 0);
    // The lambdas copy this plain handle, while buf keeps the ownership.
    vexo_backend_buffer_t b = buf.get();
    test_support::expect_failed_asserts({
        { "tensor->buffer == NULL", [=] { vexo_backend_tensor_alloc(b, t, base); } },
        { "tensor->data == NULL", [=] { vexo_backend_tensor_alloc(b, with_data, base); } },
        { "tensor->view_src == NULL", [=] { vexo_backend_tensor_alloc(b, view, base); } },
        { "addr >= vexo_backend_buffer_get_base(buffer)", [=] { vexo_backend_tensor_alloc(b, fresh, base - 1); } },
        { "(char *)addr + vexo_backend_buffer_get_alloc_size(buffer, tensor) <= "
          "(char *)vexo_backend_buffer_get_base(buffer) + vexo_backend_buffer_get_size(buffer)",
          [=] { vexo_backend_tensor_alloc(b, fresh, base + 77); } },
    });
}

TEST_F(Backend, ViewInitTakesTheSourcesBuffer) {
    fake_buft type;
    type.init_tensor_slot = true;
    vexo_tensor * unplaced = f32(8);
    vexo_tensor * view_of_unplaced = vexo_view_1d(ctx.get(), unplaced, 2, 0);
    buffer_ptr holder;
    vexo_tensor * base = placed(type, 8, holder);
    vexo_tensor * view = vexo_view_1d(ctx.get(), base, 2, 12);
    view->data = nullptr; // set at creation from the placed source; view_init must set it again

    vexo_backend_view_init(view);
    EXPECT_EQ(view->buffer, holder.get());
    EXPECT_EQ(view->data, (char *) base->data + 12);
    // Placing the source has already called init_tensor with the source, so seeing the view here
    // means that view_init made a call of its own.
    EXPECT_EQ(type.last_tensor, view);

    vexo_tensor * base_without_data = f32(8);
    // As the source has a buffer but no address, its view passes the buffer check and fails on the
    // next one.
    base_without_data->buffer = holder.get();
    vexo_tensor * view_no_data = vexo_view_1d(ctx.get(), base_without_data, 2, 0);

    struct fatal_case {
        const char * condition;
        vexo_tensor * tensor;
    };
    // Each tensor passes the checks that come before the one it is meant to fail. The first row
    // depends on the view_init call above, which gave the view its buffer.
    const std::vector<fatal_case> cases = {
        { "tensor->buffer == NULL", view },
        { "tensor->view_src != NULL", unplaced },
        { "tensor->view_src->buffer != NULL", view_of_unplaced },
        { "tensor->view_src->data != NULL", view_no_data },
    };
    for (const fatal_case & c : cases) {
        EXPECT_DEATH({ no_debugger(); vexo_backend_view_init(c.tensor); }, assert_regex(c.condition)) << c.condition;
    }
}

// ---- backends, devices, registrations, events ----

TEST_F(Backend, BackendDispatch) {
    EXPECT_STREQ(vexo_backend_name(nullptr), "NULL");
    vexo_backend_free(nullptr);

    fake_buft type;
    fake_buft other;
    // The operations are only recorded in the tensors, never computed; supports_op looks at the op
    // field alone.
    vexo_tensor * add = vexo_add(ctx.get(), f32(4), f32(4));
    vexo_tensor * mul = vexo_mul(ctx.get(), f32(4), f32(4));

    for (bool with_optional : { false, true }) {
        SCOPED_TRACE(with_optional ? "optional slots filled" : "optional slots empty");
        fake_world w;
        w.with_optional = with_optional;
        w.buft = type.get();
        w.build();
        vexo_backend_t be = &w.backend;

        EXPECT_STREQ(vexo_backend_name(be), "FAKEBACKEND");
        EXPECT_EQ(vexo_backend_get_device(be), &w.device);
        // The backend's table has no slot for this: the answer comes from its device, as do the
        // support and offload answers below.
        EXPECT_EQ(vexo_backend_get_default_buffer_type(be), type.get());
        EXPECT_TRUE(vexo_backend_supports_op(be, add));
        EXPECT_FALSE(vexo_backend_supports_op(be, mul));
        EXPECT_TRUE(vexo_backend_supports_buft(be, type.get()));
        EXPECT_FALSE(vexo_backend_supports_buft(be, other.get()));
        // An empty offload_op counts as false. The filled one gives offload_answer, which is true
        // by default.
        EXPECT_EQ(vexo_backend_offload_op(be, add), with_optional);

        vexo_backend_synchronize(be);
        EXPECT_EQ(w.sync_calls, with_optional ? 1 : 0);

        EXPECT_EQ(vexo_backend_graph_compute_async(be, nullptr), VEXO_STATUS_ABORTED);
        EXPECT_EQ(w.compute_calls, 1);

        // The slot only counts. The backend is part of the world, so the counter can still be read
        // afterwards.
        vexo_backend_free(be);
        EXPECT_EQ(w.free_calls, 1);
    }
}

TEST_F(Backend, DeviceDispatch) {
    fake_buft type, host;
    for (bool with_optional : { false, true }) {
        SCOPED_TRACE(with_optional ? "optional slots filled" : "optional slots empty");
        fake_world w;
        w.with_optional = with_optional;
        w.buft = type.get();
        w.host_buft = host.get();
        w.offload_answer = true;
        w.build();
        vexo_backend_dev_t dev = &w.device;

        EXPECT_STREQ(vexo_backend_dev_name(dev), "FAKEDEV");
        EXPECT_STREQ(vexo_backend_dev_description(dev), "a device of the test");
        size_t free_bytes = 0, total_bytes = 0;
        vexo_backend_dev_memory(dev, &free_bytes, &total_bytes);
        EXPECT_EQ(free_bytes, 7u);
        EXPECT_EQ(total_bytes, 9u);
        EXPECT_EQ(vexo_backend_dev_type(dev), VEXO_BACKEND_DEVICE_TYPE_ACCEL);
        EXPECT_EQ(vexo_backend_dev_backend_reg(dev), &w.reg);
        EXPECT_EQ(vexo_backend_dev_init(dev, "threads=2"), &w.backend);
        // The world kept the caller's pointer, which is still good here because it points to a
        // string literal.
        EXPECT_STREQ((const char *) w.last_args.at(0), "threads=2");
        EXPECT_EQ(vexo_backend_dev_buffer_type(dev), type.get());
        EXPECT_EQ(vexo_backend_dev_host_buffer_type(dev), with_optional ? host.get() : nullptr);

        char mem[64];
        vexo_backend_dev_buffer_from_host_ptr(dev, mem, 64, 48);
        // Two different sizes, so that exchanged arguments would be noticed.
        EXPECT_EQ(w.last_args, (std::vector<const void *>{ mem, (const void *) 64, (const void *) 48 }));

        vexo_tensor * add = vexo_add(ctx.get(), f32(4), f32(4));
        EXPECT_TRUE(vexo_backend_dev_supports_op(dev, add));
        EXPECT_TRUE(vexo_backend_dev_supports_buft(dev, type.get()));
        EXPECT_EQ(vexo_backend_dev_offload_op(dev, add), with_optional);

        // the record is zeroed before the device fills what it knows
        vexo_backend_dev_props props;
        // Filling the record with ones first makes a field that was not zeroed show up in the
        // checks below.
        memset(&props, 0xFF, sizeof(props));
        vexo_backend_dev_get_props(dev, &props);
        EXPECT_STREQ(props.name, "FAKEDEV");
        EXPECT_EQ(props.description, nullptr);
        EXPECT_EQ(props.memory_free, 0u);
        EXPECT_EQ(props.memory_total, 0u);
        // get_type reports an accelerator, yet the record says CPU: that is the zero value, left
        // in place because this device's get_props sets no type.
        EXPECT_EQ(props.type, VEXO_BACKEND_DEVICE_TYPE_CPU);
        EXPECT_FALSE(props.caps.async || props.caps.host_buffer || props.caps.buffer_from_host_ptr ||
                     props.caps.events);
    }
}

TEST_F(Backend, RegistrationDispatch) {
    for (bool with_optional : { false, true }) {
        SCOPED_TRACE(with_optional ? "get_proc_address filled" : "get_proc_address empty");
        fake_world w;
        w.with_optional = with_optional;
        w.build();
        vexo_backend_reg_t reg = &w.reg;

        EXPECT_STREQ(vexo_backend_reg_name(reg), "FAKEREG");
        EXPECT_EQ(vexo_backend_reg_dev_count(reg), 1u);
        EXPECT_EQ(vexo_backend_reg_dev_get(reg, 0), &w.device);
        EXPECT_EQ(vexo_backend_reg_get_proc_address(reg, "fake_proc"), with_optional ? (void *) reg : nullptr);
        // Null in both rounds for different reasons: the empty slot gives the default, and the
        // filled one does not know the name.
        EXPECT_EQ(vexo_backend_reg_get_proc_address(reg, "other"), nullptr);
    }
}

TEST_F(Backend, EventsCallTheirSlotsOrStop) {
    EXPECT_EQ(vexo_backend_event_new(nullptr), nullptr);
    vexo_backend_event_free(nullptr);

    fake_world bare;
    bare.build();
    // A device that cannot create events gives null instead of stopping, so callers can test for
    // event support this way. The calls below on an existing event stop when their slot is empty.
    EXPECT_EQ(vexo_backend_event_new(&bare.device), nullptr);

    // events without the slots that serve them
    fake_world * b = &bare;
    // The bare world's own event is used directly, since its device creates none.
    EXPECT_DEATH({ no_debugger(); vexo_backend_event_record(&b->event, &b->backend); },
                 assert_regex("backend->iface.event_record != NULL"));
    EXPECT_DEATH({ no_debugger(); vexo_backend_event_wait(&b->backend, &b->event); },
                 assert_regex("backend->iface.event_wait != NULL"));
    EXPECT_DEATH({ no_debugger(); vexo_backend_event_synchronize(&b->event); },
                 assert_regex("event->device->iface.event_synchronize"));

    fake_world w;
    w.with_optional = true;
    w.build();
    vexo_backend_event_t ev = vexo_backend_event_new(&w.device);
    ASSERT_EQ(ev, &w.event);
    vexo_backend_event_record(ev, &w.backend);
    vexo_backend_event_wait(&w.backend, ev);
    vexo_backend_event_synchronize(ev);
    EXPECT_EQ(w.event_record_calls, 1);
    EXPECT_EQ(w.event_wait_calls, 1);
    EXPECT_EQ(w.event_sync_calls, 1);
    // Record, wait and synchronize each overwrite last_args, so this checks the argument of the
    // synchronize call only.
    EXPECT_EQ(w.last_args.at(0), ev);
    vexo_backend_event_free(ev);
    EXPECT_EQ(w.event_free_calls, 1);
}

// ---- multi-buffers ----

TEST_F(Backend, MultiBufferActsOnEveryPart) {
    fake_buft type;
    // The middle part has size zero and never reaches the type, so the type has two allocations to
    // free from this array and not three.
    vexo_backend_buffer_t parts[3] = {
        vexo_backend_buft_alloc_buffer(type.get(), 64),
        vexo_backend_buft_alloc_buffer(type.get(), 0),
        vexo_backend_buft_alloc_buffer(type.get(), 32),
    };
    vexo_backend_buffer_t inner = vexo_backend_multi_buffer_alloc_buffer(parts, 3);
    vexo_backend_buffer_t last  = vexo_backend_buft_alloc_buffer(type.get(), 16);
    vexo_backend_buffer_t outer_parts[2] = { inner, last };
    // From here on the outer buffer owns everything below it. The plain handles stay usable for
    // looking at the parts, but none of them may be freed separately.
    vexo_backend_buffer_t outer = vexo_backend_multi_buffer_alloc_buffer(outer_parts, 2);

    EXPECT_TRUE(vexo_backend_buffer_is_multi_buffer(outer));
    EXPECT_TRUE(vexo_backend_buffer_is_multi_buffer(inner));
    EXPECT_FALSE(vexo_backend_buffer_is_multi_buffer(parts[0]));
    EXPECT_FALSE(vexo_backend_buffer_is_multi_buffer(parts[1]));
    // The sizes of the parts add up, 64 + 0 + 32 = 96 here, and a nested multi-buffer counts with
    // its own sum: 96 + 16 = 112.
    EXPECT_EQ(vexo_backend_buffer_get_size(inner), 96u);
    EXPECT_EQ(vexo_backend_buffer_get_size(outer), 112u);
    EXPECT_EQ(vexo_backend_buffer_get_type(outer), type.get());
    EXPECT_STREQ(vexo_backend_buffer_name(outer), "FAKE");
    EXPECT_EQ(outer->usage, VEXO_BACKEND_BUFFER_USAGE_ANY);

    // the mark reaches every part, through nested multi-buffers too
    vexo_backend_buffer_set_usage(outer, VEXO_BACKEND_BUFFER_USAGE_WEIGHTS);
    for (vexo_backend_buffer_t b : { outer, inner, parts[0], parts[1], parts[2], last }) {
        EXPECT_EQ(b->usage, VEXO_BACKEND_BUFFER_USAGE_WEIGHTS);
    }
    // marking a part alone leaves the others
    vexo_backend_buffer_set_usage(parts[2], VEXO_BACKEND_BUFFER_USAGE_COMPUTE);
    EXPECT_EQ(parts[0]->usage, VEXO_BACKEND_BUFFER_USAGE_WEIGHTS);

    // clear skips the empty part and fills the others with the same byte
    vexo_backend_buffer_clear(outer, 0xC3);
    // Three calls for four parts, as the empty one has no clear slot. The multi-buffers themselves
    // do not count here, because they pass the call on.
    EXPECT_EQ(type.clear_calls, 3);
    // parts[1] is left out because its context is null and it has no bytes to look at.
    for (vexo_backend_buffer_t b : { parts[0], parts[2], last }) {
        const unsigned char * m = (const unsigned char *) b->context;
        EXPECT_EQ(m[0], 0xC3);
        EXPECT_EQ(m[b->size - 1], 0xC3);
    }

    // freeing the whole frees each part once (the sanitizer build checks the records)
    vexo_backend_buffer_free(outer);
    // The parts of 64, 32 and 16 bytes count once each. The empty part has no slot that would
    // count.
    EXPECT_EQ(type.free_calls, 3);
}
