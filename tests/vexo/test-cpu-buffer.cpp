// The host buffer types "CPU" and "CPU_Mapped": names, alignment, host flag
// and sizes, the memory operations of their buffers, buffers over the
// caller's memory, and a failed allocation.
#include "backend-fixture.h"

#include <cstring>
#include <vector>

using namespace vexo_test;

namespace {

class CpuBuffer : public testing::Test {
protected:
    context_ptr ctx = new_context(32 * vexo_tensor_overhead(), true);

    vexo_tensor * f32(int64_t ne0) { return vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, ne0); }

    // A tensor at byte offset of the buffer's base.
    vexo_tensor * place(vexo_backend_buffer_t buf, int64_t ne0, size_t offset) {
        vexo_tensor * t = f32(ne0);
        vexo_backend_tensor_alloc(buf, t, (char *) vexo_backend_buffer_get_base(buf) + offset);
        return t;
    }
};

// 64-aligned memory of the caller's, for mapped buffers.
struct caller_memory {
    explicit caller_memory(size_t n) : bytes(n + 64) {}
    char * aligned() { return (char *) VEXO_PAD((uintptr_t) bytes.data(), 64); }
    std::vector<char> bytes;
};

} // namespace

TEST_F(CpuBuffer, BufferTypeAnswers) {
    vexo_backend_buffer_type_t cpu = vexo_backend_cpu_buffer_type();
    EXPECT_EQ(cpu, vexo_backend_cpu_buffer_type());
    EXPECT_STREQ(vexo_backend_buft_name(cpu), "CPU");
    EXPECT_EQ(vexo_backend_buft_get_alignment(cpu), 32u);
    EXPECT_EQ(vexo_backend_buft_get_max_size(cpu), SIZE_MAX);
    EXPECT_TRUE(vexo_backend_buft_is_host(cpu));
    EXPECT_EQ(vexo_backend_buft_get_device(cpu), nullptr);
    EXPECT_EQ(cpu->context, nullptr);

    // a tensor needs exactly its bytes, strides included
    vexo_tensor * t = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F16, 6, 3);
    EXPECT_EQ(vexo_backend_buft_get_alloc_size(cpu, t), 36u);
    vexo_tensor * strided = vexo_view_2d(ctx.get(), t, 2, 3, 12, 0);
    EXPECT_EQ(vexo_backend_buft_get_alloc_size(cpu, strided), vexo_nbytes(strided));
}

TEST_F(CpuBuffer, BuffersOwnAnAlignedBlockOfTheRequestedSize) {
    for (size_t size : { size_t(1), size_t(31), size_t(32), size_t(1000), size_t(1) << 20 }) {
        SCOPED_TRACE(size);
        buffer_ptr buf(vexo_backend_buft_alloc_buffer(vexo_backend_cpu_buffer_type(), size));
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(vexo_backend_buffer_get_size(buf.get()), size);
        EXPECT_STREQ(vexo_backend_buffer_name(buf.get()), "CPU");
        EXPECT_TRUE(vexo_backend_buffer_is_host(buf.get()));
        EXPECT_EQ(buf->usage, VEXO_BACKEND_BUFFER_USAGE_ANY);
        // the block starts on 64 bytes, so the base is the block itself
        void * base = vexo_backend_buffer_get_base(buf.get());
        EXPECT_EQ(base, buf->context);
        EXPECT_EQ((uintptr_t) base % 64, 0u);
        // no tensor preparation and no per-tensor state to forget
        EXPECT_EQ(buf->iface.init_tensor, nullptr);
        EXPECT_EQ(buf->iface.reset, nullptr);
    }
}

TEST_F(CpuBuffer, ClearFillsEveryByte) {
    buffer_ptr buf(vexo_backend_buft_alloc_buffer(vexo_backend_cpu_buffer_type(), 77));
    vexo_backend_buffer_clear(buf.get(), 0x3C);
    const unsigned char * m = (const unsigned char *) buf->context;
    for (size_t i = 0; i < 77; i++) {
        ASSERT_EQ(m[i], 0x3C) << i;
    }
}

TEST_F(CpuBuffer, TensorBytesRoundTrip) {
    buffer_ptr buf(vexo_backend_buft_alloc_buffer(vexo_backend_cpu_buffer_type(), 256));
    vexo_backend_buffer_clear(buf.get(), 0);
    vexo_tensor * a = place(buf.get(), 8, 0);
    vexo_tensor * b = place(buf.get(), 8, 64);

    const float v[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    vexo_backend_tensor_set(a, v, 0, sizeof(v));
    vexo_backend_tensor_set(a, &v[7], 4, sizeof(float)); // a partial write at an offset
    float back[8];
    vexo_backend_tensor_get(a, back, 0, sizeof(back));
    EXPECT_EQ(back[0], 1.0f);
    EXPECT_EQ(back[1], 8.0f);
    EXPECT_EQ(back[7], 8.0f);

    // copies between host buffers are done by the buffer itself
    vexo_backend_tensor_copy(a, b);
    EXPECT_EQ(memcmp(a->data, b->data, 32), 0);

    // memset_tensor fills a range of one tensor and nothing beside it
    buf->iface.memset_tensor(buf.get(), b, 0xFF, 8, 8);
    const unsigned char * bb = (const unsigned char *) b->data;
    EXPECT_EQ(bb[7], ((const unsigned char *) a->data)[7]);
    EXPECT_EQ(bb[8], 0xFF);
    EXPECT_EQ(bb[15], 0xFF);
    EXPECT_EQ(bb[16], ((const unsigned char *) a->data)[16]);
}

TEST_F(CpuBuffer, CopyDeclinesSourcesOutsideHostMemory) {
    buffer_ptr dst_buf(vexo_backend_buft_alloc_buffer(vexo_backend_cpu_buffer_type(), 64));
    vexo_tensor * dst = place(dst_buf.get(), 4, 0);
    memset(dst->data, 0x11, 16);

    for (fake_buft::answer host : { fake_buft::answer::empty, fake_buft::answer::no }) {
        fake_buft other;
        other.is_host = host;
        buffer_ptr src_buf(vexo_backend_buft_alloc_buffer(other.get(), 64));
        vexo_tensor * src = place(src_buf.get(), 4, 0);
        memset(src->data, 0x22, 16);

        EXPECT_FALSE(dst_buf->iface.cpy_tensor(dst_buf.get(), src, dst));
        EXPECT_EQ(((const unsigned char *) dst->data)[0], 0x11);
    }
}

TEST_F(CpuBuffer, MappedBufferLiesOverTheCallersMemory) {
    caller_memory mem(256);
    char * p = mem.aligned();
    memset(p, 0x7E, 256);

    vexo_backend_buffer_t buf = vexo_backend_cpu_buffer_from_ptr(p, 256);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(vexo_backend_buffer_get_base(buf), p);
    EXPECT_EQ(vexo_backend_buffer_get_size(buf), 256u);
    EXPECT_STREQ(vexo_backend_buffer_name(buf), "CPU_Mapped");
    EXPECT_TRUE(vexo_backend_buffer_is_host(buf));
    EXPECT_EQ(vexo_backend_buffer_get_alignment(buf), 32u);
    EXPECT_EQ(buf->iface.free_buffer, nullptr);

    vexo_tensor * t = place(buf, 4, 32);
    const float v[4] = { 9, 8, 7, 6 };
    vexo_backend_tensor_set(t, v, 0, sizeof(v));
    EXPECT_EQ(memcmp(p + 32, v, sizeof(v)), 0);

    // releasing the buffer leaves the memory to its owner, intact
    vexo_backend_buffer_free(buf);
    EXPECT_EQ(memcmp(p + 32, v, sizeof(v)), 0);
    EXPECT_EQ((unsigned char) p[0], 0x7E);
    EXPECT_EQ((unsigned char) p[255], 0x7E);
}

TEST_F(CpuBuffer, MappedTypeAllocatesLikeCpu) {
    caller_memory mem(64);
    buffer_ptr mapped(vexo_backend_cpu_buffer_from_ptr(mem.aligned(), 64));
    vexo_backend_buffer_type_t mapped_type = vexo_backend_buffer_get_type(mapped.get());
    EXPECT_NE(mapped_type, vexo_backend_cpu_buffer_type());
    EXPECT_STREQ(vexo_backend_buft_name(mapped_type), "CPU_Mapped");
    EXPECT_TRUE(vexo_backend_buft_is_host(mapped_type));
    EXPECT_EQ(vexo_backend_buft_get_alignment(mapped_type), 32u);

    // a buffer made through the mapped type owns a heap block and frees it
    // (the sanitizer build reports a leak or a bad free otherwise)
    buffer_ptr owned(vexo_backend_buft_alloc_buffer(mapped_type, 128));
    ASSERT_NE(owned, nullptr);
    EXPECT_STREQ(vexo_backend_buffer_name(owned.get()), "CPU_Mapped");
    EXPECT_NE(owned->iface.free_buffer, nullptr);
    vexo_backend_buffer_clear(owned.get(), 1);
}

TEST_F(CpuBuffer, MappedPointerMustBeAligned) {
    caller_memory mem(128);
    char * p = mem.aligned();
    buffer_ptr ok(vexo_backend_cpu_buffer_from_ptr(p + 32, 64));
    EXPECT_EQ(vexo_backend_buffer_get_base(ok.get()), p + 32);

    for (size_t shift : { 1, 16 }) {
        EXPECT_DEATH({ no_debugger(); vexo_backend_cpu_buffer_from_ptr(p + shift, 64); },
                     assert_regex("(uintptr_t)ptr % TENSOR_ALIGNMENT == 0 && \"buffer pointer must be aligned\""));
    }
}

#if !VEXO_TEST_ASAN
// The sanitizer's allocator answers impossible sizes with a report of its
// own, so this runs in the plain build only.
TEST_F(CpuBuffer, FailedAllocationIsLoggedAndNull) {
    log_capture capture;
    const size_t size = size_t(1) << 62;
    EXPECT_EQ(vexo_backend_buft_alloc_buffer(vexo_backend_cpu_buffer_type(), size), nullptr);
    ASSERT_FALSE(capture.messages().empty());
    const auto & last = capture.messages().back();
    EXPECT_EQ(last.level, VEXO_LOG_LEVEL_ERROR);
    EXPECT_EQ(last.text, "vexo_backend_cpu_buffer_type_alloc_buffer: failed to allocate buffer of size " +
                             std::to_string(size) + "\n");
}
#endif
