// Fixtures of the backend and allocator tests: owning pointers, a buffer type
// made in the test whose optional slots can be left empty or filled, whose
// allocation can be made to fail and whose buffers count what is asked of
// them, the operators allowed to overwrite an operand, and the regex of a
// fatal assertion's report.
#pragma once

#include "test-core.h"
#include "vexo-alloc.h"
#include "vexo-backend-impl.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vexo_test {

struct buffer_deleter {
    void operator()(vexo_backend_buffer_t b) const { vexo_backend_buffer_free(b); }
};
using buffer_ptr = std::unique_ptr<vexo_backend_buffer, buffer_deleter>;

struct gallocr_deleter {
    void operator()(vexo_gallocr_t g) const { vexo_gallocr_free(g); }
};
using gallocr_ptr = std::unique_ptr<vexo_gallocr, gallocr_deleter>;

inline gallocr_ptr new_gallocr(std::vector<vexo_backend_buffer_type_t> bufts) {
    return gallocr_ptr(vexo_gallocr_new_n(bufts.data(), (int) bufts.size()));
}

// Byte offset of a placed tensor in its buffer.
inline size_t offset_in_buffer(const vexo_tensor * t) {
    return (size_t) ((const char *) t->data - (const char *) vexo_backend_buffer_get_base(t->buffer));
}

// The operators whose result the graph allocator may place over an operand.
inline bool op_can_inplace(vexo_op op) {
    static const std::set<vexo_op> ops = {
        VEXO_OP_ADD, VEXO_OP_ADD1, VEXO_OP_SUB, VEXO_OP_MUL, VEXO_OP_DIV, VEXO_OP_SQR, VEXO_OP_SQRT,
        VEXO_OP_LOG, VEXO_OP_RMS_NORM, VEXO_OP_SCALE, VEXO_OP_DIAG_MASK_INF, VEXO_OP_DIAG_MASK_ZERO,
        VEXO_OP_SOFT_MAX, VEXO_OP_ROPE, VEXO_OP_UNARY,
    };
    return ops.count(op) == 1;
}

// A buffer type over host memory. Change the settings, then call get(): the
// table is rebuilt from them, so a slot left unset stays empty.
class fake_buft {
public:
    enum class answer { empty, yes, no };

    // ---- settings
    std::string name = "FAKE";
    size_t alignment = 32;
    size_t max_size  = 0;      // 0: get_max_size empty
    bool   alloc_size_slot = false;
    size_t alloc_pad = 0;      // get_alloc_size answers vexo_nbytes + alloc_pad
    answer is_host = answer::empty;
    bool   fail_alloc = false; // alloc_buffer answers NULL
    int    fail_from_call = 0; // > 0: the call of that number and every later one answer NULL
    size_t base_shift = 0;     // base = block start + base_shift
    bool   init_tensor_slot = false;
    bool   reset_slot = false;
    answer cpy_tensor = answer::empty;

    // ---- what was asked
    int alloc_calls = 0;
    std::vector<size_t> alloc_sizes; // of the allocations that succeeded
    int free_calls = 0;
    int init_tensor_calls = 0;
    int reset_calls = 0;
    int set_calls = 0;
    int get_calls = 0;
    int cpy_calls = 0;
    int clear_calls = 0;
    int last_clear_value = -1;
    vexo_backend_buffer_t     last_buffer = nullptr; // of the last set, get or cpy
    const vexo_tensor *       last_tensor = nullptr;
    size_t                    last_offset = 0;
    size_t                    last_size = 0;

    vexo_backend_buffer_type_t get() {
        record_.iface.get_name       = &get_name;
        record_.iface.alloc_buffer   = &alloc_buffer;
        record_.iface.get_alignment  = &get_alignment;
        record_.iface.get_max_size   = max_size != 0 ? &get_max_size : nullptr;
        record_.iface.get_alloc_size = alloc_size_slot ? &get_alloc_size : nullptr;
        record_.iface.is_host        = is_host == answer::empty ? nullptr : &get_is_host;
        record_.device  = nullptr;
        record_.context = this;
        return &record_;
    }

    // The buffer table this type's buffers get under the current settings.
    vexo_backend_buffer_i buffer_iface() const {
        vexo_backend_buffer_i iface = {};
        iface.free_buffer = &free_buffer;
        iface.get_base    = &get_base;
        iface.init_tensor = init_tensor_slot ? &init_tensor : nullptr;
        iface.set_tensor  = &set_tensor;
        iface.get_tensor  = &get_tensor;
        iface.cpy_tensor  = cpy_tensor == answer::empty ? nullptr : &cpy;
        iface.clear       = &clear;
        iface.reset       = reset_slot ? &reset : nullptr;
        return iface;
    }

private:
    vexo_backend_buffer_type record_ = {};

    static fake_buft * of(vexo_backend_buffer_type_t buft) { return static_cast<fake_buft *>(buft->context); }
    static fake_buft * of(vexo_backend_buffer_t buffer) { return of(buffer->buft); }

    static const char * get_name(vexo_backend_buffer_type_t buft) { return of(buft)->name.c_str(); }
    static size_t get_alignment(vexo_backend_buffer_type_t buft) { return of(buft)->alignment; }
    static size_t get_max_size(vexo_backend_buffer_type_t buft) { return of(buft)->max_size; }
    static size_t get_alloc_size(vexo_backend_buffer_type_t buft, const vexo_tensor * t) {
        return vexo_nbytes(t) + of(buft)->alloc_pad;
    }
    static bool get_is_host(vexo_backend_buffer_type_t buft) { return of(buft)->is_host == answer::yes; }

    static vexo_backend_buffer_t alloc_buffer(vexo_backend_buffer_type_t buft, size_t size) {
        fake_buft * self = of(buft);
        self->alloc_calls++;
        if (self->fail_alloc || (self->fail_from_call > 0 && self->alloc_calls >= self->fail_from_call)) {
            return nullptr;
        }
        self->alloc_sizes.push_back(size);
        // 64-aligned block, so base_shift alone decides the base's alignment
        void * block = aligned_alloc(64, VEXO_PAD(size + self->base_shift, 64));
        return vexo_backend_buffer_init(buft, self->buffer_iface(), block, size);
    }

    static void free_buffer(vexo_backend_buffer_t buffer) {
        of(buffer)->free_calls++;
        free(buffer->context);
    }
    static void * get_base(vexo_backend_buffer_t buffer) {
        return (char *) buffer->context + of(buffer)->base_shift;
    }
    static void init_tensor(vexo_backend_buffer_t buffer, vexo_tensor * t) {
        of(buffer)->init_tensor_calls++;
        of(buffer)->last_tensor = t;
    }
    void note(vexo_backend_buffer_t buffer, const vexo_tensor * t, size_t offset, size_t size) {
        last_buffer = buffer;
        last_tensor = t;
        last_offset = offset;
        last_size   = size;
    }
    static void set_tensor(vexo_backend_buffer_t buffer, vexo_tensor * t, const void * data, size_t offset,
                           size_t size) {
        of(buffer)->set_calls++;
        of(buffer)->note(buffer, t, offset, size);
        memcpy((char *) t->data + offset, data, size);
    }
    static void get_tensor(vexo_backend_buffer_t buffer, const vexo_tensor * t, void * data, size_t offset,
                           size_t size) {
        of(buffer)->get_calls++;
        of(buffer)->note(buffer, t, offset, size);
        memcpy(data, (const char *) t->data + offset, size);
    }
    static bool cpy(vexo_backend_buffer_t buffer, const vexo_tensor * src, vexo_tensor * dst) {
        fake_buft * self = of(buffer);
        self->cpy_calls++;
        self->note(buffer, dst, 0, 0);
        if (self->cpy_tensor != answer::yes) {
            return false;
        }
        memcpy(dst->data, src->data, vexo_nbytes(src));
        return true;
    }
    static void clear(vexo_backend_buffer_t buffer, uint8_t value) {
        of(buffer)->clear_calls++;
        of(buffer)->last_clear_value = value;
        memset(buffer->context, value, buffer->size);
    }
    static void reset(vexo_backend_buffer_t buffer) { of(buffer)->reset_calls++; }
};

} // namespace vexo_test
