// Internal records and helpers of the tensor library shared by its source
// files: the context and graph records, the hash set of tensor pointers, the
// library's heap helpers and log sink, and the single-value float conversions.
#pragma once

#include "vexo.h"

#include <stdarg.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- contexts -------------------------------------------------------------

struct vexo_context {
    size_t mem_size;
    void * mem_buffer;
    bool   mem_buffer_owned;
    bool   no_alloc;

    int n_objects; // tensors created so far; graph objects are not counted

    struct vexo_object * objects_begin;
    struct vexo_object * objects_end;
};

// ---- heap helpers ---------------------------------------------------------

// 64-byte aligned block; NULL (after an error line) when it cannot be had.
void * vexo_aligned_malloc(size_t size);
void   vexo_aligned_free(void * ptr, size_t size);

// The library's own bookkeeping: failure to allocate is fatal.
void * vexo_malloc(size_t size);
void * vexo_calloc(size_t num, size_t size);
void   vexo_free_mem(void * ptr);

// ---- logging --------------------------------------------------------------

VEXO_ATTRIBUTE_FORMAT(2, 3) void vexo_log_internal(enum vexo_log_level level, const char * format, ...);
void vexo_log_callback_default(enum vexo_log_level level, const char * text, void * user_data);

#define VEXO_LOG(...)       vexo_log_internal(VEXO_LOG_LEVEL_NONE,  __VA_ARGS__)
#define VEXO_LOG_INFO(...)  vexo_log_internal(VEXO_LOG_LEVEL_INFO,  __VA_ARGS__)
#define VEXO_LOG_WARN(...)  vexo_log_internal(VEXO_LOG_LEVEL_WARN,  __VA_ARGS__)
#define VEXO_LOG_ERROR(...) vexo_log_internal(VEXO_LOG_LEVEL_ERROR, __VA_ARGS__)
#define VEXO_LOG_DEBUG(...) vexo_log_internal(VEXO_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define VEXO_LOG_CONT(...)  vexo_log_internal(VEXO_LOG_LEVEL_CONT,  __VA_ARGS__)

// ---- the process-wide critical section (one-time tables only) -------------

void vexo_critical_section_start(void);
void vexo_critical_section_end(void);

// ---- parameter words ------------------------------------------------------

// The view operators compute nothing: their result is their source's data.
static inline bool vexo_is_view_op(enum vexo_op op) {
    return op == VEXO_OP_RESHAPE || op == VEXO_OP_VIEW || op == VEXO_OP_PERMUTE || op == VEXO_OP_TRANSPOSE;
}

static inline void vexo_set_op_params(struct vexo_tensor * tensor, const void * params, size_t params_size) {
    VEXO_ASSERT(tensor != NULL);
    VEXO_ASSERT(params_size <= VEXO_MAX_OP_PARAMS);
    memcpy(tensor->op_params, params, params_size);
}

static inline int32_t vexo_get_op_params_i32(const struct vexo_tensor * tensor, uint32_t i) {
    VEXO_ASSERT(i < VEXO_MAX_OP_PARAMS / sizeof(int32_t));
    return tensor->op_params[i];
}

static inline float vexo_get_op_params_f32(const struct vexo_tensor * tensor, uint32_t i) {
    VEXO_ASSERT(i < VEXO_MAX_OP_PARAMS / sizeof(float));
    float v;
    memcpy(&v, &tensor->op_params[i], sizeof(v));
    return v;
}

static inline void vexo_set_op_params_i32(struct vexo_tensor * tensor, uint32_t i, int32_t value) {
    VEXO_ASSERT(i < VEXO_MAX_OP_PARAMS / sizeof(int32_t));
    tensor->op_params[i] = value;
}

static inline void vexo_set_op_params_f32(struct vexo_tensor * tensor, uint32_t i, float value) {
    VEXO_ASSERT(i < VEXO_MAX_OP_PARAMS / sizeof(float));
    memcpy(&tensor->op_params[i], &value, sizeof(value));
}

// ---- bit sets and the hash set of tensor pointers -------------------------

typedef uint32_t vexo_bitset_t;

#define VEXO_BITSET_SHR 5 // log2(bits per word)
#define VEXO_BITSET_MASK 31

static inline size_t vexo_bitset_size(size_t n) {
    return (n + VEXO_BITSET_MASK) >> VEXO_BITSET_SHR;
}

static inline bool vexo_bitset_get(const vexo_bitset_t * bitset, size_t i) {
    return !!(bitset[i >> VEXO_BITSET_SHR] & (1u << (i & VEXO_BITSET_MASK)));
}

static inline void vexo_bitset_set(vexo_bitset_t * bitset, size_t i) {
    bitset[i >> VEXO_BITSET_SHR] |= (1u << (i & VEXO_BITSET_MASK));
}

static inline void vexo_bitset_clear(vexo_bitset_t * bitset, size_t i) {
    bitset[i >> VEXO_BITSET_SHR] &= ~(1u << (i & VEXO_BITSET_MASK));
}

struct vexo_hash_set {
    size_t size;
    vexo_bitset_t * used;
    struct vexo_tensor ** keys;
};

#define VEXO_HASHSET_FULL ((size_t)-1)
#define VEXO_HASHSET_ALREADY_EXISTS ((size_t)-2)

// The smallest of 32 primes not below min_sz.
size_t vexo_hash_size(size_t min_sz);

struct vexo_hash_set vexo_hash_set_new(size_t size);
void vexo_hash_set_free(struct vexo_hash_set * hash_set);
void vexo_hash_set_reset(struct vexo_hash_set * hash_set);

static inline size_t vexo_hash(const struct vexo_tensor * p) {
    // tensor records are 16-byte aligned, so the low bits carry nothing
    return (size_t)(uintptr_t)p >> 4;
}

static inline size_t vexo_hash_find(const struct vexo_hash_set * hash_set, const struct vexo_tensor * key) {
    size_t h = vexo_hash(key) % hash_set->size;

    size_t i = h;
    while (vexo_bitset_get(hash_set->used, i) && hash_set->keys[i] != key) {
        i = (i + 1) % hash_set->size;
        if (i == h) {
            return VEXO_HASHSET_FULL;
        }
    }
    return i;
}

static inline bool vexo_hash_contains(const struct vexo_hash_set * hash_set, struct vexo_tensor * key) {
    size_t i = vexo_hash_find(hash_set, key);
    return i != VEXO_HASHSET_FULL && vexo_bitset_get(hash_set->used, i);
}

// Inserts the key; VEXO_HASHSET_ALREADY_EXISTS when present, fatal when full.
static inline size_t vexo_hash_insert(struct vexo_hash_set * hash_set, struct vexo_tensor * key) {
    size_t h = vexo_hash(key) % hash_set->size;

    // linear probing
    size_t i = h;
    do {
        if (!vexo_bitset_get(hash_set->used, i)) {
            vexo_bitset_set(hash_set->used, i);
            hash_set->keys[i] = key;
            return i;
        }
        if (hash_set->keys[i] == key) {
            return VEXO_HASHSET_ALREADY_EXISTS;
        }
        i = (i + 1) % hash_set->size;
    } while (i != h);

    // visited all hash table entries: do not leave the set full
    VEXO_ABORT("fatal error");
}

// The key's slot, inserting it when absent; fatal when full.
static inline size_t vexo_hash_find_or_insert(struct vexo_hash_set * hash_set, struct vexo_tensor * key) {
    size_t h = vexo_hash(key) % hash_set->size;

    size_t i = h;
    do {
        if (!vexo_bitset_get(hash_set->used, i)) {
            vexo_bitset_set(hash_set->used, i);
            hash_set->keys[i] = key;
            return i;
        }
        if (hash_set->keys[i] == key) {
            return i;
        }
        i = (i + 1) % hash_set->size;
    } while (i != h);

    VEXO_ABORT("fatal error");
}


// ---- computation graphs ---------------------------------------------------

struct vexo_cgraph {
    int size;    // capacity of the node list and, separately, of the leaf list
    int n_nodes;
    int n_leafs;

    struct vexo_tensor ** nodes;     // evaluation order
    struct vexo_tensor ** grads;     // indexed by hash slot; NULL without gradients
    struct vexo_tensor ** grad_accs;
    struct vexo_tensor ** leafs;

    struct vexo_hash_set visited_hash_set;

    enum vexo_cgraph_eval_order order;
};

// A record showing nodes i0 .. i1-1 of cgraph without copying them.
struct vexo_cgraph vexo_graph_view(struct vexo_cgraph * cgraph, int i0, int i1);

// ---- single-value float conversions ---------------------------------------

static inline float vexo_fp32_from_bits(uint32_t w) {
    float f;
    memcpy(&f, &w, sizeof(f));
    return f;
}

static inline uint32_t vexo_fp32_to_bits(float f) {
    uint32_t w;
    memcpy(&w, &f, sizeof(w));
    return w;
}

// The exact single-precision value of a half-precision pattern.
static inline float vexo_compute_fp16_to_fp32(vexo_fp16_t h) {
    const uint32_t w     = (uint32_t) h << 16;
    const uint32_t sign  = w & UINT32_C(0x80000000);
    const uint32_t two_w = w + w;

    const uint32_t exp_offset = UINT32_C(0xE0) << 23;
    const float    exp_scale  = vexo_fp32_from_bits(UINT32_C(0x7800000)); // 2^-112
    const float normalized_value = vexo_fp32_from_bits((two_w >> 4) + exp_offset) * exp_scale;

    const uint32_t magic_mask = UINT32_C(126) << 23;
    const float    magic_bias = 0.5f;
    const float denormalized_value = vexo_fp32_from_bits((two_w >> 17) | magic_mask) - magic_bias;

    const uint32_t denormalized_cutoff = UINT32_C(1) << 27;
    const uint32_t result = sign |
        (two_w < denormalized_cutoff ? vexo_fp32_to_bits(denormalized_value) : vexo_fp32_to_bits(normalized_value));
    return vexo_fp32_from_bits(result);
}

// Round to nearest even with overflow to infinity and gradual underflow;
// every NaN becomes 0x7E00 with the input's sign.
static inline vexo_fp16_t vexo_compute_fp32_to_fp16(float f) {
    const float scale_to_inf  = vexo_fp32_from_bits(UINT32_C(0x77800000)); // 2^112
    const float scale_to_zero = vexo_fp32_from_bits(UINT32_C(0x08800000)); // 2^-110
    float base = (__builtin_fabsf(f) * scale_to_inf) * scale_to_zero;

    const uint32_t w     = vexo_fp32_to_bits(f);
    const uint32_t shl1_w = w + w;
    const uint32_t sign  = w & UINT32_C(0x80000000);
    uint32_t bias = shl1_w & UINT32_C(0xFF000000);
    if (bias < UINT32_C(0x71000000)) {
        bias = UINT32_C(0x71000000);
    }

    base = vexo_fp32_from_bits((bias >> 1) + UINT32_C(0x07800000)) + base;
    const uint32_t bits          = vexo_fp32_to_bits(base);
    const uint32_t exp_bits      = (bits >> 13) & UINT32_C(0x00007C00);
    const uint32_t mantissa_bits = bits & UINT32_C(0x00000FFF);
    const uint32_t nonsign       = exp_bits + mantissa_bits;
    return (vexo_fp16_t)((sign >> 16) | (shl1_w > UINT32_C(0xFF000000) ? UINT16_C(0x7E00) : nonsign));
}

// Widening of every half-precision pattern, filled by the first vexo_init.
extern float vexo_table_f32_f16[1 << 16];

static inline float vexo_lookup_fp16_to_fp32(vexo_fp16_t h) {
    return vexo_table_f32_f16[h];
}

static inline float vexo_compute_bf16_to_fp32(vexo_bf16_t h) {
    return vexo_fp32_from_bits((uint32_t) h.bits << 16);
}

// Round to nearest even; a NaN keeps its upper half with the quiet bit set.
static inline vexo_bf16_t vexo_compute_fp32_to_bf16(float s) {
    vexo_bf16_t h;
    const uint32_t u = vexo_fp32_to_bits(s);
    if ((u & UINT32_C(0x7fffffff)) > UINT32_C(0x7f800000)) {
        h.bits = (uint16_t)((u >> 16) | 64);
        return h;
    }
    h.bits = (uint16_t)((u + (UINT32_C(0x7fff) + ((u >> 16) & 1))) >> 16);
    return h;
}

#define VEXO_FP16_TO_FP32(x) vexo_lookup_fp16_to_fp32(x)
#define VEXO_FP32_TO_FP16(x) vexo_compute_fp32_to_fp16(x)
#define VEXO_BF16_TO_FP32(x) vexo_compute_bf16_to_fp32(x)
#define VEXO_FP32_TO_BF16(x) vexo_compute_fp32_to_bf16(x)

#ifdef __cplusplus
}
#endif
