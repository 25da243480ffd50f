// Internal interface of the CPU engine shared by its operator files: the
// parameters every forward computation receives, the pool's barrier and
// chunk counter, the fatal error of the operators, and the parameter records
// of the callback and pooling operators. The forward entries are listed in
// ops-index.h.
#pragma once

#include "vexo-cpu.h"
#include "vexo-impl.h"

#ifdef __cplusplus
extern "C" {
#endif

// The report of a node the engine has no computation for (an element type, a
// layout or a parameter no body serves): "<file>:<line>: fatal error", with
// the file and line of the site that gives up.
#define VEXO_CPU_FATAL() VEXO_ABORT("fatal error")

#define CACHE_LINE_SIZE 64
#define CACHE_LINE_SIZE_F32 (CACHE_LINE_SIZE/sizeof(float))

struct vexo_compute_params {
    int ith; // this worker's index
    int nth; // workers taking part

    // the graph's shared work buffer
    size_t wsize;
    void * wdata;

    struct vexo_threadpool * threadpool;

    // Whether an element-wise operator of one row (the kind
    // vexo_cpu_runs_on_worker0_alone names) cuts that row among the workers
    // instead of computing it on worker 0: set by the compute loop for such a
    // node that is not in a run of them, so that barriers stand before and
    // after it.
    bool share_single_row;
};

// Every worker taking part in the graph meets here. Operators that finish a
// step on worker 0 before the others go on call it inside their node, so
// every worker must enter every node.
void vexo_barrier(struct vexo_threadpool * tp);

// Microseconds the calling thread has slept at barriers so far.
int64_t vexo_barrier_slept_us(void);

// Records the calling thread's worker index for the barriers of the graph it
// is about to compute (worker 0 opens them).
void vexo_barrier_set_worker(int ith);

// Names bytes the calling worker will read soon (the first weights of its
// own range of the next one-column product): while it waits at the barriers
// that follow, it asks for a few of their cache lines at each look, from
// where it left off if the same span was named before, until all are asked
// for. The memory is otherwise idle while a token's small nodes and its
// attention run, and the product then finds those weights in the worker's
// cache. Nothing is read, so no result changes; NULL or 0 bytes asks for none.
void vexo_barrier_set_prefetch(const void * data, size_t bytes);

// The matrix product's shared chunk counter.
void vexo_threadpool_chunk_set(struct vexo_threadpool * tp, int value);
int  vexo_threadpool_chunk_add(struct vexo_threadpool * tp, int value);

// The counter of worker ith's own range of a one-column product's rows (the
// next unit of it to claim). The product's epoch is the same number for every
// worker of one node and differs from node to node (the graph's count and the
// barriers passed); worker ith opens its range for the product by resetting
// the counter to 0 under that epoch, and the others read and advance the
// counter only once they see the range opened for the same epoch.
uint64_t vexo_threadpool_range_epoch(struct vexo_threadpool * tp);
void vexo_threadpool_range_open(struct vexo_threadpool * tp, int ith, uint64_t epoch);
bool vexo_threadpool_range_opened(struct vexo_threadpool * tp, int ith, uint64_t epoch);
int  vexo_threadpool_range_get(struct vexo_threadpool * tp, int ith);
int  vexo_threadpool_range_add(struct vexo_threadpool * tp, int ith, int value);

// Bytes of a worker's own buffer for the converted activations of a small
// product, which it converts whole for itself rather than share.
#define VEXO_OWN_COLUMNS_BYTES (16*1024)

// Worker ith's own buffer of VEXO_OWN_COLUMNS_BYTES, 64-byte aligned.
void * vexo_threadpool_own_columns(struct vexo_threadpool * tp, int ith);

// Dot products of the plain float types (the quantized ones come with their
// formats); rows of n values, one result written to *s.
void vexo_vec_dot_f32(int n, float * s, size_t bs, const float * x, size_t bx, const float * y, size_t by, int nrc);
void vexo_vec_dot_f16(int n, float * s, size_t bs, const vexo_fp16_t * x, size_t bx, const vexo_fp16_t * y, size_t by, int nrc);
void vexo_vec_dot_bf16(int n, float * s, size_t bs, const vexo_bf16_t * x, size_t bx, const vexo_bf16_t * y, size_t by, int nrc);

// Whether the engine has a forward computation for the operator: every
// operator of the library has one, so this is false only for values outside
// the enumeration, which the CPU device must not accept.
bool vexo_cpu_op_is_computed(enum vexo_op op);

// One node's share for one worker: the dispatch by operator (vexo-cpu.cpp).
void vexo_compute_forward(const struct vexo_compute_params * params, struct vexo_tensor * node);

// Whether a node's whole work falls to worker 0, however many workers share
// the graph: the single rows of generation's residual additions, norms and
// the norms' weights. Two such nodes in a row run on one thread in graph
// order, so the second follows the first without a barrier (vexo-cpu.cpp).
bool vexo_cpu_runs_on_worker0_alone(const struct vexo_tensor * node);

// The pooling kind, parameter word 0 of POOL_1D, POOL_2D and POOL_2D_BACK.
enum vexo_op_pool {
    VEXO_OP_POOL_MAX,
    VEXO_OP_POOL_AVG,
    VEXO_OP_POOL_COUNT,
};

// Hooks of the extra CPU buffer types (repacked weights), asked before the
// generic operator and the planner's table. Both answer false while no extra
// buffer type holds tensors; the work size is then left untouched.
bool vexo_cpu_extra_compute_forward(const struct vexo_compute_params * params, struct vexo_tensor * node);
bool vexo_cpu_extra_work_size(int n_threads, const struct vexo_tensor * node, size_t * size);

// GELU and quick GELU of every half-precision pattern, filled by the first
// vexo_cpu_init.
extern vexo_fp16_t vexo_table_gelu_f16[1 << 16];
extern vexo_fp16_t vexo_table_gelu_quick_f16[1 << 16];

// Row callbacks of MAP_UNARY and MAP_BINARY: n values of each row.
typedef void (*vexo_unary_op_f32_t)(const int n, float * dst, const float * src);
typedef void (*vexo_binary_op_f32_t)(const int n, float * dst, const float * src0, const float * src1);

// Whole-tensor callbacks of MAP_CUSTOM1_F32 .. MAP_CUSTOM3_F32, called once on
// worker 0.
typedef void (*vexo_custom1_op_f32_t)(struct vexo_tensor * dst, const struct vexo_tensor * a);
typedef void (*vexo_custom2_op_f32_t)(struct vexo_tensor * dst, const struct vexo_tensor * a, const struct vexo_tensor * b);
typedef void (*vexo_custom3_op_f32_t)(struct vexo_tensor * dst, const struct vexo_tensor * a, const struct vexo_tensor * b,
                                      const struct vexo_tensor * c);

// Callback operators: the record copied into the parameter words of a
// MAP_CUSTOM1/2/3 node. The planner reads n_tasks (-1: as many as there are
// threads); the forward computation calls fun on every worker.
typedef void (*vexo_custom1_op_t)(struct vexo_tensor * dst, const struct vexo_tensor * a, int ith, int nth, void * userdata);
typedef void (*vexo_custom2_op_t)(struct vexo_tensor * dst, const struct vexo_tensor * a, const struct vexo_tensor * b,
                                  int ith, int nth, void * userdata);
typedef void (*vexo_custom3_op_t)(struct vexo_tensor * dst, const struct vexo_tensor * a, const struct vexo_tensor * b,
                                  const struct vexo_tensor * c, int ith, int nth, void * userdata);

struct vexo_map_custom1_op_params {
    vexo_custom1_op_t fun;
    int               n_tasks;
    void *            userdata;
};

struct vexo_map_custom2_op_params {
    vexo_custom2_op_t fun;
    int               n_tasks;
    void *            userdata;
};

struct vexo_map_custom3_op_params {
    vexo_custom3_op_t fun;
    int               n_tasks;
    void *            userdata;
};

#ifdef __cplusplus
}
#endif
