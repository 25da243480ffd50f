// The tensor and graph allocators: the best-fit planner of offsets, the
// linear allocator and the placement of a context's tensors, and the graph
// allocator: exact buffer sizes of known graphs, in-place reuse, inputs and
// outputs, replaying a plan, stale plans and failed buffers. The property
// test over random graphs is in test-alloc-random.cpp.
#include "backend-fixture.h"
#include "vexo-alloc-impl.h"

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace vexo_test;

namespace {

using blocks = std::vector<std::pair<size_t, size_t>>; // (offset, size)

// The size of the open block at the end of the free list. At half of SIZE_MAX it leaves room to
// grow when freed ranges merge into it, without overflowing.
const size_t tail_size = SIZE_MAX / 2;

// Writes the free list directly, so a test can start from a state without the calls that lead to
// it. Blocks must be given in order of offset, and max_size is left as it was.
void set_blocks(vexo_dyn_tallocr & a, const blocks & b) {
    a.n_free_blocks = (int) b.size();
    for (size_t i = 0; i < b.size(); i++) {
        a.free_blocks[i] = { b[i].first, b[i].second };
    }
}

// Copies only the first n_free_blocks entries, so whatever lies behind them in the table does not
// affect a comparison.
blocks blocks_of(const vexo_dyn_tallocr & a) {
    blocks b;
    for (int i = 0; i < a.n_free_blocks; i++) {
        b.emplace_back(a.free_blocks[i].offset, a.free_blocks[i].size);
    }
    return b;
}

// Each test gets a fresh context that holds metadata only, so its tensors start without data and
// the allocator under test has to place them.
class Alloc : public testing::Test {
protected:
    context_ptr ctx = new_context(4096 * vexo_tensor_overhead() + vexo_graph_overhead_custom(4096, false), true);

    vexo_tensor * f32(int64_t ne0, int64_t ne1 = 1, const char * name = nullptr) {
        vexo_tensor * t = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, ne0, ne1);
        if (name != nullptr) {
            vexo_set_name(t, name);
        }
        return t;
    }

    // Roots are expanded in the order given, which fixes the order of the nodes and with it the
    // order in which blocks are taken and returned.
    vexo_cgraph * graph_of(std::initializer_list<vexo_tensor *> roots) {
        vexo_cgraph * g = vexo_new_graph_custom(ctx.get(), 4096, false);
        for (vexo_tensor * r : roots) {
            vexo_build_forward_expand(g, r);
        }
        return g;
    }
};

} // namespace

// ---- the planner of offsets ----

TEST(Planner, ResetLeavesOneOpenBlock) {
    vexo_dyn_tallocr a;
    vexo_dyn_tallocr_init(&a, 32);
    EXPECT_EQ(a.alignment, 32u);
    // The number is written out here instead of using tail_size, so that the constant itself is
    // checked once.
    EXPECT_EQ(blocks_of(a), (blocks{ { 0, 9223372036854775807u } }));
    EXPECT_EQ(a.max_size, 0u);

    // Takes 128 bytes after rounding, so both the block list and max_size differ from the initial
    // state before the reset.
    vexo_dyn_tallocr_alloc(&a, 100);
    vexo_dyn_tallocr_reset(&a);
    EXPECT_EQ(blocks_of(a), (blocks{ { 0, tail_size } }));
    EXPECT_EQ(a.max_size, 0u);
}

TEST(Planner, RequestsAreCutFromTheTailInOrder) {
    struct row {
        size_t alignment;
        std::vector<size_t> requests;
        std::vector<size_t> offsets;
        size_t max_size;
    };
    // Each offset is the sum of the rounded sizes before it. At alignment 32 the requests take 32,
    // 32, 64 and 0 bytes, so the empty one gets offset 128 and adds nothing. At 48, 10 becomes 48
    // and 50 becomes 96, which makes 144.
    const std::vector<row> rows = {
        { 32, { 1, 32, 33, 0 }, { 0, 32, 64, 128 }, 128 },
        { 64, { 24, 100 }, { 0, 64 }, 192 },
        { 1, { 7, 5 }, { 0, 7 }, 12 },
        // the rounding rule works for any alignment, not only powers of two
        { 48, { 10, 50 }, { 0, 48 }, 144 },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.alignment);
        vexo_dyn_tallocr a;
        vexo_dyn_tallocr_init(&a, r.alignment);
        std::vector<size_t> got;
        for (size_t req : r.requests) {
            got.push_back(vexo_dyn_tallocr_alloc(&a, req));
        }
        EXPECT_EQ(got, r.offsets);
        EXPECT_EQ(a.max_size, r.max_size);
        // Cutting from the front of the tail leaves no holes behind, so the tail stays the only
        // block.
        EXPECT_EQ(a.n_free_blocks, 1);
    }
}

TEST(Planner, BestFitPrefersTheSmallestHoleAndTheLaterOfEqualOnes) {
    vexo_dyn_tallocr a;
    vexo_dyn_tallocr_init(&a, 32);
    // Three closed holes of 64, 32 and 32 bytes, separated by ranges in use, and then the tail.
    set_blocks(a, { { 0, 64 }, { 96, 32 }, { 160, 32 }, { 224, tail_size - 224 } });

    // Both 32-byte holes fit exactly, and the one at 160 wins over the one at 96. A hole that is
    // used up disappears from the list.
    EXPECT_EQ(vexo_dyn_tallocr_alloc(&a, 32), 160u);
    EXPECT_EQ(blocks_of(a), (blocks{ { 0, 64 }, { 96, 32 }, { 224, tail_size - 224 } }));
    EXPECT_EQ(vexo_dyn_tallocr_alloc(&a, 20), 96u); // rounded to 32, the hole's size
    EXPECT_EQ(vexo_dyn_tallocr_alloc(&a, 32), 0u);  // part of the 64-byte hole
    EXPECT_EQ(blocks_of(a), (blocks{ { 32, 32 }, { 224, tail_size - 224 } }));
    // nothing closed fits 64: the tail serves it
    EXPECT_EQ(vexo_dyn_tallocr_alloc(&a, 64), 224u);
    // The first request served by the tail ends at 224 + 64 = 288. The earlier ones ended at 192
    // or below, inside the holes.
    EXPECT_EQ(a.max_size, 288u);
    // a hole that fits is used although the tail is larger
    EXPECT_EQ(vexo_dyn_tallocr_alloc(&a, 32), 32u);
    EXPECT_EQ(blocks_of(a), (blocks{ { 288, tail_size - 288 } }));
}

TEST(Planner, FreedRangesMergeWithTheirNeighbours) {
    struct row {
        const char * label;
        blocks before;
        size_t offset, size;
        blocks after;
    };
    const size_t t = tail_size;
    // The freed range can close a gap on either side. In the first row 32 to 64 joins 0 to 32 and
    // 64 to 96 into one block of 96 bytes, so three entries become one. A range that touches
    // nothing is inserted by offset, which keeps the list sorted.
    const std::vector<row> rows = {
        { "touching both sides", { { 0, 32 }, { 64, 32 }, { 128, t } }, 32, 32, { { 0, 96 }, { 128, t } } },
        { "touching the block before", { { 0, 32 }, { 128, t } }, 32, 32, { { 0, 64 }, { 128, t } } },
        { "touching the block after", { { 0, 32 }, { 96, 32 }, { 160, t } }, 64, 32,
          { { 0, 32 }, { 64, 64 }, { 160, t } } },
        { "touching the tail", { { 128, t } }, 96, 32, { { 96, t + 32 } } },
        { "the tail and the block before", { { 0, 32 }, { 64, t } }, 32, 32, { { 0, t + 64 } } },
        { "no neighbour, between blocks", { { 0, 32 }, { 256, t } }, 128, 32,
          { { 0, 32 }, { 128, 32 }, { 256, t } } },
        { "no neighbour, before the first", { { 64, 32 }, { 256, t } }, 0, 32,
          { { 0, 32 }, { 64, 32 }, { 256, t } } },
        { "size rounded up as when allocated", { { 0, 32 }, { 128, t } }, 32, 1, { { 0, 64 }, { 128, t } } },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        vexo_dyn_tallocr a;
        vexo_dyn_tallocr_init(&a, 32);
        // The list is set by hand, so each row tests a single free on an exact starting state.
        set_blocks(a, r.before);
        vexo_dyn_tallocr_free_tensor(&a, r.offset, r.size);
        EXPECT_EQ(blocks_of(a), r.after);
    }
}

TEST(Planner, FreeBlockTableHoldsAtMost256) {
    vexo_dyn_tallocr a;
    vexo_dyn_tallocr_init(&a, 32);
    // 254 isolated holes and the tail
    blocks b;
    // Holes of 32 bytes start 128 bytes apart, leaving 96 bytes in use between them. With the tail
    // that makes 255 entries, one short of the limit.
    for (size_t i = 0; i < 254; i++) {
        b.emplace_back(i * 128, 32);
    }
    b.emplace_back(254 * 128, tail_size);
    set_blocks(a, b);

    vexo_dyn_tallocr_free_tensor(&a, 64, 32); // the 256th block
    EXPECT_EQ(a.n_free_blocks, 256);
    // The range 64 to 96 touches neither the hole at 0 to 32 nor the one at 128 to 160, so it
    // becomes an entry of its own, in second place.
    EXPECT_EQ(a.free_blocks[1].offset, 64u);

    // The range 192 to 224 is isolated as well and would need a 257th entry. The death test runs
    // it in a child process, so the list here stays as it is.
    vexo_dyn_tallocr * pa = &a;
    EXPECT_DEATH({ no_debugger(); vexo_dyn_tallocr_free_tensor(pa, 192, 32); },
                 assert_regex("alloc->n_free_blocks < MAX_FREE_BLOCKS && \"out of free blocks\""));
}

TEST(Planner, ExhaustedSpaceIsFatal) {
    vexo_dyn_tallocr a;
    vexo_dyn_tallocr_init(&a, 32);
    // The request of 2^63 - 1 bytes is rounded up to a multiple of 32, which gives 2^63. The tail
    // holds 128 bytes less than 2^63 - 1, the largest block named in the message.
    set_blocks(a, { { 0, 96 }, { 128, tail_size - 128 } });
    // The statement below runs in a child process, so the log handler it installs does not carry
    // over to other tests.
    vexo_dyn_tallocr * pa = &a;
    // the largest block named is the largest of all, the tail included
    EXPECT_EXIT(
        {
            no_debugger();
            vexo_log_set(log_tagged_to_stderr, nullptr);
            vexo_dyn_tallocr_alloc(pa, tail_size);
        },
        testing::KilledBySignal(SIGABRT),
        "\\[log 4\\] vexo_dyn_tallocr_alloc: not enough space in the buffer to allocate 9223372036854775808 bytes, "
        "largest block available 9223372036854775679 bytes\n"
        "vexo/src/vexo-alloc.cpp:[0-9]+: not enough space in the buffer\n");
}

// ---- the linear allocator ----

TEST_F(Alloc, LinearAllocatorStartsAlignedAndPacksRoundedSizes) {
    fake_buft type;
    type.alignment = 64;
    type.base_shift = 16;       // a base 16 bytes past a multiple of 64
    type.alloc_size_slot = true;
    type.alloc_pad = 30;        // sizes come from the type, not from vexo_nbytes
    buffer_ptr buf(vexo_backend_buft_alloc_buffer(type.get(), 512));
    char * base = (char *) vexo_backend_buffer_get_base(buf.get());

    vexo_tallocr talloc = vexo_tallocr_new(buf.get());
    EXPECT_EQ(talloc.base, base);
    EXPECT_EQ(talloc.alignment, 64u);
    // The base lies 16 bytes past a multiple of 64, so the first 48 bytes are skipped: 16 + 48 =
    // 64.
    EXPECT_EQ(talloc.offset, 48u);

    vexo_tensor * a = f32(10); // 40 + 30 -> 128
    vexo_tensor * b = f32(1);  // 4 + 30 -> 64
    vexo_tensor * c = f32(16); // 64 + 30 -> 128
    vexo_tallocr_alloc(&talloc, a);
    vexo_tallocr_alloc(&talloc, b);
    vexo_tallocr_alloc(&talloc, c);
    // Each tensor starts where the rounded size of the one before ends: 48 + 128 = 176, 176 + 64 =
    // 240, and 240 + 128 = 368 is the next free offset.
    EXPECT_EQ(a->data, base + 48);
    EXPECT_EQ(b->data, base + 176);
    EXPECT_EQ(c->data, base + 240);
    EXPECT_EQ(talloc.offset, 368u);
    for (vexo_tensor * t : { a, b, c }) {
        EXPECT_EQ(t->buffer, buf.get());
        // It is the address that has to be aligned, not the offset: 48 is no multiple of 64, but
        // base + 48 is.
        EXPECT_EQ((uintptr_t) t->data % 64, 0u);
    }
}

TEST_F(Alloc, LinearAllocatorOutOfSpaceIsFatal) {
    buffer_ptr buf(vexo_backend_buft_alloc_buffer(vexo_backend_cpu_buffer_type(), 128));
    vexo_tallocr talloc = vexo_tallocr_new(buf.get());
    vexo_tensor * fits = f32(25); // 100 bytes, 128 rounded: exactly the buffer
    vexo_tallocr_alloc(&talloc, fits);
    // Even one float needs 32 bytes after rounding, and the buffer is full. The tensor has a name
    // because the message reports it.
    vexo_tensor * more = f32(1, 1, "one_more");
    vexo_tallocr * pt = &talloc;
    EXPECT_EXIT(
        {
            no_debugger();
            vexo_log_set(log_tagged_to_stderr, nullptr);
            vexo_tallocr_alloc(pt, more);
        },
        testing::KilledBySignal(SIGABRT),
        "\\[log 4\\] vexo_tallocr_alloc: not enough space in the buffer to allocate one_more \\(needed 32, available 0\\)\n"
        "vexo/src/vexo-alloc.cpp:[0-9]+: not enough space in the buffer\n");
}

// ---- the tensors of a context ----

TEST_F(Alloc, ContextWithNothingToPlaceGivesNull) {
    fake_buft type;
    // A context without tensors asks for no memory, and the result is null without any buffer
    // being made.
    EXPECT_EQ(vexo_backend_alloc_ctx_tensors_from_buft(ctx.get(), type.get()), nullptr);

    char mem[64];
    vexo_tensor * own = f32(4);
    // A tensor that already has data is left alone, even though it belongs to no buffer.
    own->data = mem;
    vexo_tensor * unplaced = f32(4);
    // The view is made while its source has no address yet, so it starts out without data. It must
    // still not count as a tensor that needs memory.
    vexo_tensor * view = vexo_view_1d(ctx.get(), unplaced, 2, 0);
    unplaced->data = mem + 16; // has data of its own by now; the view stays a view
    EXPECT_EQ(vexo_backend_alloc_ctx_tensors_from_buft(ctx.get(), type.get()), nullptr);
    // Null here means that there was nothing to do. The type was not even asked for a buffer,
    // unlike in the failure tests below.
    EXPECT_EQ(type.alloc_calls, 0);
    EXPECT_EQ(view->buffer, nullptr);
    EXPECT_EQ(own->buffer, nullptr);
}

TEST_F(Alloc, ContextTensorsShareOneBufferWhenTheyFit) {
    vexo_tensor * a = f32(10); // 40 -> 64
    vexo_tensor * v = vexo_view_1d(ctx.get(), a, 4, 8);
    vexo_tensor * c = f32(3);  // 12 -> 32

    buffer_ptr buf(vexo_backend_alloc_ctx_tensors_from_buft(ctx.get(), vexo_backend_cpu_buffer_type()));
    ASSERT_NE(buf, nullptr);
    EXPECT_FALSE(vexo_backend_buffer_is_multi_buffer(buf.get()));
    // Only the tensors that own memory count: 64 bytes for a and 32 for c. The view created
    // between them takes no room, so c follows a directly.
    EXPECT_EQ(vexo_backend_buffer_get_size(buf.get()), 96u);
    char * base = (char *) vexo_backend_buffer_get_base(buf.get());
    EXPECT_EQ(a->data, base);
    EXPECT_EQ(c->data, base + 64);
    EXPECT_EQ(v->buffer, buf.get());
    // The view is placed through its source, 8 bytes into a.
    EXPECT_EQ(v->data, base + 8);
}

TEST_F(Alloc, ContextTensorsSplitAtTheTypesSizeLimit) {
    struct row {
        const char * label;
        size_t max_size;
        std::vector<int64_t> n_floats;    // one tensor each
        std::vector<size_t> buffer_sizes; // in order of allocation
        std::vector<int> part_of;         // which buffer holds each tensor
    };
    // Tensors are packed in creation order, and a buffer is closed when the next one would pass
    // the limit. In the first row 192 + 128 is more than 256, so the first buffer ends at 192,
    // while 128 + 128 fits exactly. In the last row 30 floats take 120 bytes, rounded to 128.
    const std::vector<row> rows = {
        { "a + b over the limit, b + c within", 256, { 48, 32, 32 }, { 192, 256 }, { 0, 1, 1 } },
        { "a tensor of exactly the limit", 256, { 64 }, { 256 }, { 0 } },
        { "everything within the limit", 256, { 16, 16, 16 }, { 192 }, { 0, 0, 0 } },
        { "each at the limit", 128, { 32, 32, 30 }, { 128, 128, 128 }, { 0, 1, 2 } },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        context_ptr c = new_context(16 * vexo_tensor_overhead(), true);
        std::vector<vexo_tensor *> ts;
        for (int64_t n : r.n_floats) {
            ts.push_back(vexo_new_tensor_1d(c.get(), VEXO_TYPE_F32, n));
        }
        fake_buft type;
        type.max_size = r.max_size;
        buffer_ptr buf(vexo_backend_alloc_ctx_tensors_from_buft(c.get(), type.get()));
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(type.alloc_sizes, r.buffer_sizes);
        // With a single part the plain buffer is returned, and only two or more are wrapped in a
        // multi-buffer.
        EXPECT_EQ(vexo_backend_buffer_is_multi_buffer(buf.get()), r.buffer_sizes.size() > 1);

        size_t total = 0;
        for (size_t s : r.buffer_sizes) {
            total += s;
        }
        EXPECT_EQ(vexo_backend_buffer_get_size(buf.get()), total);

        // tensors of one part lie in it back to back; parts are distinct buffers
        std::vector<vexo_backend_buffer_t> parts;
        for (size_t i = 0; i < ts.size(); i++) {
            const size_t p = (size_t) r.part_of[i];
            // The entries of part_of start at 0 and rise by at most one, so an index equal to the
            // number of parts seen marks the first tensor of a new part. That tensor must lie at
            // its buffer's base.
            if (p == parts.size()) {
                parts.push_back(ts[i]->buffer);
                EXPECT_EQ(ts[i]->data, vexo_backend_buffer_get_base(ts[i]->buffer));
            }
            EXPECT_EQ(ts[i]->buffer, parts[p]);
            EXPECT_LE(offset_in_buffer(ts[i]) + vexo_nbytes(ts[i]), vexo_backend_buffer_get_size(parts[p]));
        }
        // A set drops duplicates, so the count matches only if no two parts are the same buffer.
        EXPECT_EQ(std::set<vexo_backend_buffer_t>(parts.begin(), parts.end()).size(), r.buffer_sizes.size());

        // Freeing the returned buffer must free its parts too, one call for each.
        buf.reset();
        EXPECT_EQ(type.free_calls, (int) r.buffer_sizes.size());
    }
}

TEST_F(Alloc, ContextTensorTooLargeFailsAndFreesWhatWasMade) {
    fake_buft type;
    type.max_size = 256;
    f32(48);                                  // 192
    f32(32);                                  // 128: closes the first buffer
    vexo_tensor * big = f32(65, 1, "big");   // 260 -> 288

    log_capture capture;
    // The first buffer exists by the time the large tensor is met, so failing here also means
    // cleaning up. The caller gets null and nothing to free.
    EXPECT_EQ(vexo_backend_alloc_ctx_tensors_from_buft(ctx.get(), type.get()), nullptr);
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0].level, VEXO_LOG_LEVEL_ERROR);
    EXPECT_EQ(capture.messages()[0].text,
              "vexo_backend_alloc_ctx_tensors_from_buft: tensor big is too large to fit in a FAKE buffer "
              "(tensor size: 288, max buffer size: 256)\n");
    // Only the 192-byte buffer was requested. The 128 bytes still waiting for a buffer are given
    // up without an allocation, because the oversized tensor is found first.
    EXPECT_EQ(type.alloc_calls, 1);
    EXPECT_EQ(type.free_calls, 1);
    EXPECT_EQ(big->buffer, nullptr);
}

TEST_F(Alloc, ContextAllocationFailureFreesWhatWasMade) {
    fake_buft type;
    type.max_size = 256;
    // Each tensor takes 200 bytes, so no two fit in 256 and three buffers are needed. The third
    // request fails, and the two made before it are freed.
    type.fail_from_call = 3;
    for (int i = 0; i < 3; i++) {
        f32(50);
    }
    EXPECT_EQ(vexo_backend_alloc_ctx_tensors_from_buft(ctx.get(), type.get()), nullptr);
    EXPECT_EQ(type.alloc_calls, 3);
    EXPECT_EQ(type.free_calls, 2);
}

TEST_F(Alloc, ContextMustHoldMetadataOnly) {
    // The last argument turns the metadata-only mode off. The allocator refuses such a context
    // outright instead of returning null.
    context_ptr with_data = new_context(1 << 16, false);
    vexo_new_tensor_1d(with_data.get(), VEXO_TYPE_F32, 4);
    vexo_context * p = with_data.get();
    EXPECT_DEATH({ no_debugger(); vexo_backend_alloc_ctx_tensors_from_buft(p, vexo_backend_cpu_buffer_type()); },
                 assert_regex("vexo_get_no_alloc(ctx) == true"));
}

// ---- the graph allocator: known graphs ----

namespace {

// A chain x -> n1 -> n2 -> n3 of copies: two slots suffice, because each
// copy's source is returned after it ran and the next copy takes that hole.
struct copy_chain {
    // Plain members, so a test can name one link by a pointer to member, as
    // InputsArePlacedBeforeComputedTensors does.
    vexo_tensor *x, *n1, *n2, *n3;
};

copy_chain make_copy_chain(vexo_context * ctx, int64_t n) {
    copy_chain c;
    c.x  = vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, n);
    c.n1 = vexo_cont(ctx, c.x);
    c.n2 = vexo_cont(ctx, c.n1);
    c.n3 = vexo_cont(ctx, c.n2);
    return c;
}

} // namespace

TEST_F(Alloc, BufferSizesOfKnownGraphs) {
    struct row {
        const char * label;
        std::function<void(fake_buft &)> type_setup; // null: the CPU type
        size_t size;
    };
    // Both slots grow with the type: 24 bytes become 32, or 64 at the larger alignment, or 24 + 40
    // = 64 when the type gives the allocation size. The buffer holds two of them.
    const std::vector<row> rows = {
        { "CPU, 24-byte tensors in 32-byte slots", nullptr, 64 },
        { "64-byte alignment", [](fake_buft & f) { f.alignment = 64; }, 128 },
        { "the type's allocation size", [](fake_buft & f) { f.alloc_size_slot = true; f.alloc_pad = 40; }, 128 },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        context_ptr c = new_context(64 * vexo_tensor_overhead() + vexo_graph_overhead_custom(64, false), true);
        copy_chain chain = make_copy_chain(c.get(), 6);
        vexo_cgraph * g = vexo_new_graph_custom(c.get(), 64, false);
        vexo_build_forward_expand(g, chain.n3);

        fake_buft type;
        vexo_backend_buffer_type_t buft = vexo_backend_cpu_buffer_type();
        if (r.type_setup) {
            r.type_setup(type);
            buft = type.get();
        }
        gallocr_ptr galloc = new_gallocr({ buft });
        // Reserving already determines the buffer size. The tensors get their offsets only from
        // vexo_gallocr_alloc_graph below.
        ASSERT_TRUE(vexo_gallocr_reserve(galloc.get(), g));
        EXPECT_EQ(vexo_gallocr_get_buffer_size(galloc.get(), 0), r.size);
        ASSERT_TRUE(vexo_gallocr_alloc_graph(galloc.get(), g));
        // The chain alternates between the two halves. Once n1 has read x, offset 0 is free for
        // n2, and once n2 has read n1, the second half is free for n3.
        const size_t slot = r.size / 2;
        EXPECT_EQ(offset_in_buffer(chain.x), 0u);
        EXPECT_EQ(offset_in_buffer(chain.n1), slot);
        EXPECT_EQ(offset_in_buffer(chain.n2), 0u);
        EXPECT_EQ(offset_in_buffer(chain.n3), slot);
    }
}

TEST_F(Alloc, BufferSizeOfAMatrixProductGraph) {
    vexo_tensor * w = f32(8, 8, "w"); // 256 bytes
    vexo_tensor * a = f32(8, 4, "a"); // 128
    vexo_tensor * b = f32(8, 4, "b"); // 128
    vexo_tensor * c = vexo_add(ctx.get(), a, b);           // over a: its only consumer
    vexo_tensor * d = vexo_mul_mat(ctx.get(), w, c);       // [8, 4], from the tail where b was
    vexo_tensor * e = vexo_soft_max_ext(ctx.get(), d, nullptr, 1.0f, 0.0f); // over d
    vexo_cgraph * g = graph_of({ e });

    gallocr_ptr galloc = new_gallocr({ vexo_backend_cpu_buffer_type() });
    ASSERT_TRUE(vexo_gallocr_reserve(galloc.get(), g));
    // The peak is reached with the three leafs: 256 + 128 + 128 = 512. Afterwards c reuses a, d
    // takes the room b left, and e reuses d, so the buffer does not grow.
    EXPECT_EQ(vexo_gallocr_get_buffer_size(galloc.get(), 0), 512u);
    ASSERT_TRUE(vexo_gallocr_alloc_graph(galloc.get(), g));

    const std::vector<std::pair<vexo_tensor *, size_t>> expected = {
        { w, 0 }, { a, 256 }, { b, 384 }, { c, 256 }, { d, 384 }, { e, 384 },
    };
    for (const auto & [t, off] : expected) {
        EXPECT_EQ(offset_in_buffer(t), off) << t->name;
    }
}

// ---- in-place reuse ----

// For every operator: a node of that operator over a fresh intermediate m
// that nothing else reads takes m's memory exactly when the operator is one
// whose kernel may overwrite its operand.
TEST_F(Alloc, InPlaceReuseOnlyForItsOperators) {
    for (int op = VEXO_OP_NONE + 1; op < VEXO_OP_COUNT; op++) {
        SCOPED_TRACE(vexo_op_name((vexo_op) op));
        context_ptr c = new_context(16 * vexo_tensor_overhead() + vexo_graph_overhead_custom(16, false), true);
        vexo_tensor * x = vexo_new_tensor_1d(c.get(), VEXO_TYPE_F32, 16);
        vexo_tensor * m = vexo_cont(c.get(), x);
        vexo_tensor * node = vexo_dup_tensor(c.get(), m);
        // Operator and source are set by hand, so each operator can be tried without operands its
        // constructor would accept. The graph is placed but never computed.
        node->op     = (vexo_op) op;
        node->src[0] = m;
        vexo_cgraph * g = vexo_new_graph_custom(c.get(), 16, false);
        vexo_build_forward_expand(g, node);

        gallocr_ptr galloc = new_gallocr({ vexo_backend_cpu_buffer_type() });
        ASSERT_TRUE(vexo_gallocr_alloc_graph(galloc.get(), g));
        const bool shares = node->data == m->data;
        // Checked in both directions: an operator on the list has to share, and one that is not on
        // it must not.
        EXPECT_EQ(shares, op_can_inplace((vexo_op) op));
        // x's block is free again by the time node is placed, so a node
        // that does not share takes x's place
        EXPECT_EQ(vexo_gallocr_get_buffer_size(galloc.get(), 0), 128u);
    }
}

TEST_F(Alloc, InPlaceReuseNeedsASourceNobodyElseNeeds) {
    struct row {
        const char * label;
        // builds the graph's roots; returns (node, the source it may reuse)
        std::function<std::pair<vexo_tensor *, vexo_tensor *>(vexo_context *, std::vector<vexo_tensor *> &)> build;
        bool shares;
    };
    // Copies a new leaf, so the tensor under test is a computed node. The copy has a block of its
    // own beside the leaf's.
    auto fresh = [](vexo_context * c, int64_t n0 = 8, int64_t n1 = 2) {
        return vexo_cont(c, vexo_new_tensor_2d(c, VEXO_TYPE_F32, n0, n1));
    };
    const std::vector<row> rows = {
        { "a fresh intermediate read by nothing else",
          [=](vexo_context * c, std::vector<vexo_tensor *> & roots) {
              vexo_tensor * m = fresh(c);
              vexo_tensor * n = vexo_silu(c, m);
              roots = { n };
              return std::make_pair(n, m);
          }, true },
        { "an intermediate with a second consumer",
          [=](vexo_context * c, std::vector<vexo_tensor *> & roots) {
              vexo_tensor * m = fresh(c);
              vexo_tensor * n = vexo_silu(c, m);
              // The root n is expanded first, so vexo_sqr runs after it and still needs the old
              // values of m.
              roots = { n, vexo_sqr(c, m) };
              return std::make_pair(n, m);
          }, false },
        { "an intermediate read twice by the node itself",
          [=](vexo_context * c, std::vector<vexo_tensor *> & roots) {
              vexo_tensor * m = fresh(c);
              // Both operands are the same tensor, so it counts as read twice even though only one
              // node reads it.
              vexo_tensor * n = vexo_add(c, m, m);
              roots = { n };
              return std::make_pair(n, m);
          }, false },
        { "an intermediate flagged OUTPUT",
          [=](vexo_context * c, std::vector<vexo_tensor *> & roots) {
              vexo_tensor * m = fresh(c);
              vexo_set_output(m);
              vexo_tensor * n = vexo_silu(c, m);
              roots = { n };
              return std::make_pair(n, m);
          }, false },
        { "an intermediate with a view read after the node",
          [=](vexo_context * c, std::vector<vexo_tensor *> & roots) {
              vexo_tensor * m = fresh(c);
              vexo_tensor * v = vexo_view_1d(c, m, 4, 0);
              vexo_tensor * n = vexo_silu(c, m);
              // The copy of v runs after n and reads m's bytes through the view, although m itself
              // has no other direct reader.
              roots = { n, vexo_cont(c, v) };
              return std::make_pair(n, m);
          }, false },
        { "an intermediate whose view was read already",
          [=](vexo_context * c, std::vector<vexo_tensor *> & roots) {
              vexo_tensor * m = fresh(c);
              // The copy of the view runs before n because n depends on its sum. By the time n is
              // placed the view has been read, and n is the last to need m.
              vexo_tensor * early = vexo_cont(c, vexo_view_1d(c, m, 4, 0));
              vexo_tensor * n = vexo_add(c, m, vexo_sum_rows(c, early));
              roots = { n };
              return std::make_pair(n, m);
          }, true },
        { "a source of another layout (a broadcast row)",
          [=](vexo_context * c, std::vector<vexo_tensor *> & roots) {
              vexo_tensor * a = vexo_new_tensor_2d(c, VEXO_TYPE_F32, 8, 2);
              vexo_tensor * row = fresh(c, 8, 1);
              vexo_tensor * n = vexo_mul(c, a, row);
              // Keeping a alive for later leaves the row as the only source that n could take, so
              // the row is turned down for its layout and not because a was preferred.
              roots = { n, vexo_sqr(c, a) }; // a has a second consumer
              return std::make_pair(n, row);
          }, false },
        { "the second source when the first is still needed",
          [=](vexo_context * c, std::vector<vexo_tensor *> & roots) {
              vexo_tensor * a = vexo_new_tensor_2d(c, VEXO_TYPE_F32, 8, 2);
              vexo_tensor * m = fresh(c);
              vexo_tensor * n = vexo_add(c, a, m);
              // The later read of a rules out the first operand, so the search has to go on to the
              // second.
              roots = { n, vexo_sqr(c, a) };
              return std::make_pair(n, m);
          }, true },
        { "the first source when both qualify",
          [=](vexo_context * c, std::vector<vexo_tensor *> & roots) {
              vexo_tensor * p = fresh(c);
              vexo_tensor * q = fresh(c);
              vexo_tensor * n = vexo_sub(c, p, q);
              roots = { n };
              // Returning p and expecting it to be shared fixes the order: the first eligible
              // operand is taken, not just either one.
              return std::make_pair(n, p);
          }, true },
        { "a graph input read once",
          [=](vexo_context * c, std::vector<vexo_tensor *> & roots) {
              vexo_tensor * in = vexo_new_tensor_2d(c, VEXO_TYPE_F32, 8, 2);
              vexo_set_input(in);
              // The input flag does not protect a tensor after its last reader. Computing this
              // graph writes the result over the input, so its values must be set again before
              // another run.
              vexo_tensor * n = vexo_scale(c, in, 2.0f);
              roots = { n };
              return std::make_pair(n, in);
          }, true },
        { "a rotary node over its operand",
          [=](vexo_context * c, std::vector<vexo_tensor *> & roots) {
              vexo_tensor * m = vexo_cont(c, vexo_new_tensor_3d(c, VEXO_TYPE_F32, 8, 2, 3));
              // One position for each index of m's third dimension, which is 3 here.
              vexo_tensor * pos = vexo_new_tensor_1d(c, VEXO_TYPE_I32, 3);
              vexo_tensor * n = vexo_rope_ext(c, m, pos, nullptr, 8, 0, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
              roots = { n };
              return std::make_pair(n, m);
          }, true },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        context_ptr c = new_context(64 * vexo_tensor_overhead() + vexo_graph_overhead_custom(64, false), true);
        std::vector<vexo_tensor *> roots;
        auto [node, src] = r.build(c.get(), roots);
        vexo_cgraph * g = vexo_new_graph_custom(c.get(), 64, false);
        for (vexo_tensor * root : roots) {
            // The order of the roots matters in rows where a second consumer has to run after the
            // node.
            vexo_build_forward_expand(g, root);
        }
        gallocr_ptr galloc = new_gallocr({ vexo_backend_cpu_buffer_type() });
        ASSERT_TRUE(vexo_gallocr_alloc_graph(galloc.get(), g));
        // Sharing is judged by the start address alone, which is enough since both tensors lie in
        // the only buffer.
        EXPECT_EQ(node->data == src->data, r.shares);
    }
}

// ---- outputs and inputs ----

TEST_F(Alloc, OutputKeepsItsBlockToTheEnd) {
    copy_chain chain = make_copy_chain(ctx.get(), 16); // 64-byte slots
    vexo_set_output(chain.n1);
    vexo_cgraph * g = graph_of({ chain.n3 });

    gallocr_ptr galloc = new_gallocr({ vexo_backend_cpu_buffer_type() });
    ASSERT_TRUE(vexo_gallocr_alloc_graph(galloc.get(), g));
    // without the flag n3 would take n1's block (64); with it, a third slot
    EXPECT_EQ(offset_in_buffer(chain.n1), 64u);
    // When n3 is placed, n2 still occupies offset 0 because n3 reads it, and n1 is held by its
    // flag. Only the tail at 128 is left.
    EXPECT_EQ(offset_in_buffer(chain.n2), 0u);
    EXPECT_EQ(offset_in_buffer(chain.n3), 128u);
    EXPECT_EQ(vexo_gallocr_get_buffer_size(galloc.get(), 0), 192u);
}

TEST_F(Alloc, InputsArePlacedBeforeComputedTensors) {
    // without the flag the input would take x's block once n1 has read x;
    // an input is placed when it is met as a node and when it is met as a source
    struct row {
        const char * label;
        // Selects which link of the chain gets the input flag. The numbers that follow are the
        // expected offsets.
        vexo_tensor * copy_chain::*input;
        size_t x, n1, n2, n3;
    };
    // In both rows x takes 0 and the input 64 before anything runs, so n1 goes to 128. Once n1 has
    // read x, offset 0 is free, and the next link that is not an input takes it: n3 in the first
    // row, n2 in the second.
    const std::vector<row> rows = {
        { "an input read by the next node", &copy_chain::n2, 0, 128, 64, 0 },
        { "an input read by nobody", &copy_chain::n3, 0, 128, 0, 64 },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        context_ptr c = new_context(64 * vexo_tensor_overhead() + vexo_graph_overhead_custom(64, false), true);
        copy_chain chain = make_copy_chain(c.get(), 16); // 64-byte slots
        vexo_set_input(chain.*r.input);
        vexo_cgraph * g = vexo_new_graph_custom(c.get(), 64, false);
        vexo_build_forward_expand(g, chain.n3);

        gallocr_ptr galloc = new_gallocr({ vexo_backend_cpu_buffer_type() });
        ASSERT_TRUE(vexo_gallocr_alloc_graph(galloc.get(), g));
        EXPECT_EQ(offset_in_buffer(chain.x), r.x);
        EXPECT_EQ(offset_in_buffer(chain.n1), r.n1);
        EXPECT_EQ(offset_in_buffer(chain.n2), r.n2);
        EXPECT_EQ(offset_in_buffer(chain.n3), r.n3);
        // Three slots of 64 bytes instead of the two that the chain needs without an input.
        EXPECT_EQ(vexo_gallocr_get_buffer_size(galloc.get(), 0), 192u);
    }
}

// A part of a larger graph reads an input that is neither one of its nodes
// nor one of its leafs; it must still be placed before anything is computed.
TEST_F(Alloc, InputsFromOutsideTheGraphArePlacedFirst) {
    copy_chain chain = make_copy_chain(ctx.get(), 16);
    vexo_tensor * q = f32(16, 1, "q");
    vexo_set_input(q);
    vexo_tensor * n4 = vexo_add(ctx.get(), chain.n3, q);

    // The lists are filled by hand because vexo_build_forward_expand would follow n4's sources and
    // collect q as well. Nodes must be added in the order they are computed.
    vexo_cgraph * g = vexo_new_graph_custom(ctx.get(), 16, false);
    g->leafs[g->n_leafs++] = chain.x;
    for (vexo_tensor * t : { chain.n1, chain.n2, chain.n3, n4 }) {
        g->nodes[g->n_nodes++] = t;
    }

    gallocr_ptr galloc = new_gallocr({ vexo_backend_cpu_buffer_type() });
    ASSERT_TRUE(vexo_gallocr_alloc_graph(galloc.get(), g));
    // The leaf x takes the first 64 bytes, and q follows directly, ahead of n1.
    EXPECT_EQ(offset_in_buffer(q), 64u);
    // None of these may use q's block, since q has to keep its values until n4 reads them. n4 is
    // not in the list, because an add may take over an operand's block.
    for (vexo_tensor * t : { chain.x, chain.n1, chain.n2, chain.n3 }) {
        EXPECT_NE(offset_in_buffer(t), 64u) << t->name;
    }
}

// ---- reserving, replaying and re-planning ----

namespace {

// The same small graph, built anew in a context of its own.
struct small_graph {
    // Owns the memory of the graph and its tensors, so the pointers below are valid only while
    // this object lives.
    context_ptr ctx;
    vexo_cgraph * graph;
    vexo_tensor * x;
    vexo_tensor * view;
    vexo_tensor * out;

    explicit small_graph(int64_t n, bool extra_node = false)
        : ctx(new_context(32 * vexo_tensor_overhead() + vexo_graph_overhead_custom(32, false), true)) {
        vexo_context * c = ctx.get();
        x = vexo_new_tensor_2d(c, VEXO_TYPE_F32, n, 4);
        vexo_tensor * y = vexo_cont(c, x);
        // Views the second of y's four rows: a row of n floats takes 4n bytes, so n = 8 starts the
        // view at byte 32.
        view = vexo_view_1d(c, y, n, (size_t) n * 4);
        out = vexo_add(c, vexo_cont(c, view), vexo_new_tensor_1d(c, VEXO_TYPE_F32, n));
        // One more node at the end gives a graph that a plan for the shorter one cannot describe.
        if (extra_node) {
            out = vexo_sqr(c, out);
        }
        graph = vexo_new_graph_custom(c, 32, false);
        vexo_build_forward_expand(graph, out);
    }

    std::vector<vexo_tensor *> tensors() const {
        std::vector<vexo_tensor *> all(graph->leafs, graph->leafs + graph->n_leafs);
        all.insert(all.end(), graph->nodes, graph->nodes + graph->n_nodes);
        return all;
    }
};

} // namespace

TEST_F(Alloc, ReserveThenReplayForGraphsOfTheSameShape) {
    fake_buft type;
    type.reset_slot = true;
    gallocr_ptr galloc = new_gallocr({ type.get() });

    small_graph first(8);
    // Plans the graph and makes the buffer, which is the one allocation that the rest of the test
    // may use.
    ASSERT_TRUE(vexo_gallocr_reserve(galloc.get(), first.graph));
    ASSERT_EQ(type.alloc_calls, 1);
    const size_t size = vexo_gallocr_get_buffer_size(galloc.get(), 0);
    EXPECT_GT(size, 0u);

    // the plan places nothing; alloc_graph does, without planning again
    for (vexo_tensor * t : first.tensors()) {
        EXPECT_EQ(t->data, nullptr);
    }
    ASSERT_TRUE(vexo_gallocr_alloc_graph(galloc.get(), first.graph));
    EXPECT_EQ(type.alloc_calls, 1);
    // Each placement of a graph resets the buffer once, and the reservation before it did not.
    EXPECT_EQ(type.reset_calls, 1);
    vexo_backend_buffer_t buffer = first.x->buffer;
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->usage, VEXO_BACKEND_BUFFER_USAGE_COMPUTE);
    EXPECT_EQ(first.view->buffer, buffer);
    EXPECT_EQ(first.view->data, (char *) first.view->view_src->data + 32);

    // a graph of the same shape lands on the same offsets
    small_graph second(8);
    // This graph was not reserved. Having the same shape, it is placed from the recorded plan
    // without another allocation.
    ASSERT_TRUE(vexo_gallocr_alloc_graph(galloc.get(), second.graph));
    EXPECT_EQ(type.alloc_calls, 1);
    EXPECT_EQ(type.reset_calls, 2);
    const auto a = first.tensors();
    const auto b = second.tensors();
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) {
        EXPECT_EQ(b[i]->buffer, buffer) << i;
        // Equal addresses also show that the first buffer is still in use, and both graphs now lie
        // over the same memory.
        EXPECT_EQ(b[i]->data, a[i]->data) << i;
    }
}

TEST_F(Alloc, BuffersOnlyGrow) {
    fake_buft type;
    gallocr_ptr galloc = new_gallocr({ type.get() });

    small_graph big(16);
    ASSERT_TRUE(vexo_gallocr_reserve(galloc.get(), big.graph));
    const size_t big_size = vexo_gallocr_get_buffer_size(galloc.get(), 0);

    small_graph small(4);
    ASSERT_TRUE(vexo_gallocr_reserve(galloc.get(), small.graph));
    // A smaller plan keeps the larger buffer, so the reported size is that of the buffer and not
    // what the last graph needs.
    EXPECT_EQ(vexo_gallocr_get_buffer_size(galloc.get(), 0), big_size);
    EXPECT_EQ(type.alloc_calls, 1);

    small_graph bigger(32);
    ASSERT_TRUE(vexo_gallocr_reserve(galloc.get(), bigger.graph));
    EXPECT_GT(vexo_gallocr_get_buffer_size(galloc.get(), 0), big_size);
    EXPECT_EQ(type.alloc_calls, 2);
    // Growing replaces the buffer: a second one is allocated, and the old one is freed.
    EXPECT_EQ(type.free_calls, 1);
}

TEST_F(Alloc, StalePlanIsRedoneOnlyWithOneBufferId) {
    for (int n_ids : { 1, 2 }) {
        SCOPED_TRACE(n_ids);
        fake_buft type;
        // Both ids use one type, so only the number of ids differs between the two rounds.
        gallocr_ptr galloc = new_gallocr(std::vector<vexo_backend_buffer_type_t>(n_ids, type.get()));
        small_graph planned(8);
        ASSERT_TRUE(vexo_gallocr_reserve(galloc.get(), planned.graph));
        const size_t size = vexo_gallocr_get_buffer_size(galloc.get(), 0);

        // as many nodes, but larger than their records allow
        small_graph larger(16);
        // With one id there is only one place to put things, so the allocator can plan again by
        // itself. With two it does not know which id each node belongs to, so it returns false and
        // the caller has to reserve again.
        EXPECT_EQ(vexo_gallocr_alloc_graph(galloc.get(), larger.graph), n_ids == 1);
        EXPECT_EQ(larger.x->data != nullptr, n_ids == 1);
        EXPECT_EQ(vexo_gallocr_get_buffer_size(galloc.get(), 0) > size, n_ids == 1);

        // one node more than planned
        small_graph longer(8, true);
        EXPECT_EQ(vexo_gallocr_alloc_graph(galloc.get(), longer.graph), n_ids == 1);
        for (vexo_tensor * t : longer.tensors()) {
            // A refusal leaves the whole graph unplaced, not just the part that has no record.
            EXPECT_EQ(t->data != nullptr, n_ids == 1) << t->name;
        }
    }
}

TEST_F(Alloc, BufferIdsOfOneTypeShareOneBuffer) {
    fake_buft type, other;
    other.name = "OTHER";
    struct row {
        const char * label;
        bool same_type;
    };
    for (const row & r : { row{ "one type", true }, row{ "two types", false } }) {
        SCOPED_TRACE(r.label);
        small_graph sg(8);
        gallocr_ptr galloc = new_gallocr({ type.get(), r.same_type ? type.get() : other.get() });
        // nodes alternate between the ids; leafs in id 1
        std::vector<int> node_ids(sg.graph->n_nodes), leaf_ids(sg.graph->n_leafs, 1);
        for (size_t i = 0; i < node_ids.size(); i++) {
            node_ids[i] = (int) (i % 2);
        }
        // The plan keeps the ids, so the placement that follows needs only the graph.
        ASSERT_TRUE(vexo_gallocr_reserve_n(galloc.get(), sg.graph, node_ids.data(), leaf_ids.data()));
        ASSERT_TRUE(vexo_gallocr_alloc_graph(galloc.get(), sg.graph));

        const size_t s0 = vexo_gallocr_get_buffer_size(galloc.get(), 0);
        const size_t s1 = vexo_gallocr_get_buffer_size(galloc.get(), 1);
        if (r.same_type) {
            EXPECT_GT(s0, 0u);
            EXPECT_EQ(s1, 0u); // counted at the lower id only
            // Here x was given id 1, yet it lies in the same buffer as out, because ids of one
            // type are served by one buffer.
            EXPECT_EQ(sg.x->buffer, sg.out->buffer);
        } else {
            EXPECT_GT(s0, 0u);
            EXPECT_GT(s1, 0u);
            // The leafs were assigned to id 1, so x must come from the second type.
            EXPECT_STREQ(vexo_backend_buffer_name(sg.x->buffer), "OTHER");
        }
    }
}

TEST_F(Alloc, BufferIdOutOfRangeIsFatal) {
    gallocr_ptr galloc = new_gallocr({ vexo_backend_cpu_buffer_type() });
    // A valid id can be asked about before any reservation and reports 0.
    EXPECT_EQ(vexo_gallocr_get_buffer_size(galloc.get(), 0), 0u); // nothing planned yet
    vexo_gallocr_t g = galloc.get();
    // With one buffer type the only valid id is 0, and these are its neighbours on both sides.
    for (int id : { -1, 1 }) {
        EXPECT_DEATH({ no_debugger(); vexo_gallocr_get_buffer_size(g, id); },
                     assert_regex("buffer_id >= 0 && buffer_id < galloc->n_buffers"));
    }
    // Freeing a null allocator must be accepted and do nothing.
    vexo_gallocr_free(nullptr);
}

// ---- failed buffers ----

TEST_F(Alloc, FailedBufferIsReportedAndNothingBreaks) {
    fake_buft type;
    type.fail_alloc = true;
    gallocr_ptr galloc = new_gallocr({ type.get() });
    small_graph sg(8);

    {
        // Each block has a capture of its own, so the messages of the two failing calls are
        // counted separately.
        log_capture capture;
        EXPECT_FALSE(vexo_gallocr_reserve(galloc.get(), sg.graph));
        ASSERT_EQ(capture.messages().size(), 1u);
        EXPECT_EQ(capture.messages()[0].level, VEXO_LOG_LEVEL_ERROR);
        // Searching backwards from position 0 can match only at the start, so this checks the
        // beginning of the message and leaves the size in bytes open.
        EXPECT_EQ(capture.messages()[0].text.rfind("vexo_gallocr_reserve_n: failed to allocate FAKE buffer of size ", 0),
                  0u);
    }
    EXPECT_EQ(vexo_gallocr_get_buffer_size(galloc.get(), 0), 0u);

    // the plan of the failed reservation has no buffer to be placed in
    {
        log_capture capture;
        EXPECT_FALSE(vexo_gallocr_alloc_graph(galloc.get(), sg.graph));
        EXPECT_EQ(capture.messages().size(), 1u);
    }
    for (vexo_tensor * t : sg.tensors()) {
        // After both failures the tensors must look untouched, so that the same graph can be tried
        // again.
        EXPECT_EQ(t->data, nullptr);
    }

    // once memory is there again, the same graph is placed
    type.fail_alloc = false;
    // No new reservation is needed: with a single id the allocator plans and allocates within this
    // call.
    EXPECT_TRUE(vexo_gallocr_alloc_graph(galloc.get(), sg.graph));
    EXPECT_NE(sg.out->data, nullptr);
}

TEST_F(Alloc, FailedGrowthOfASharedBufferLeavesNoStalePointer) {
    fake_buft type;
    // Both ids share one buffer because they have the same type, so two entries refer to it and
    // both must be cleared when it goes.
    gallocr_ptr galloc = new_gallocr({ type.get(), type.get() });
    small_graph small(4);
    ASSERT_TRUE(vexo_gallocr_reserve(galloc.get(), small.graph));

    // growing frees the old buffer first; when the new one cannot be had, no
    // id may keep the freed one (the sanitizer build catches any use of it)
    type.fail_alloc = true;
    small_graph big(64);
    EXPECT_FALSE(vexo_gallocr_reserve(galloc.get(), big.graph));
    // The old buffer is freed even though its replacement failed, so the allocator is left without
    // any buffer instead of falling back to the small one.
    EXPECT_EQ(type.free_calls, 1);
    EXPECT_EQ(vexo_gallocr_get_buffer_size(galloc.get(), 0), 0u);
    EXPECT_EQ(vexo_gallocr_get_buffer_size(galloc.get(), 1), 0u);
    EXPECT_FALSE(vexo_gallocr_alloc_graph(galloc.get(), big.graph));

    // Destroying the allocator must not free the old buffer a second time, so the count stays at
    // 1. The type is declared before the allocator and therefore outlives it.
    galloc.reset();
    EXPECT_EQ(type.free_calls, 1);
}
