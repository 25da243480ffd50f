// Internal interface of the CPU engine shared by its operator files: the
// parameters every forward computation receives, the pool's barrier and
// chunk counter, and one forward entry point per operator.
#pragma once

#include "vexo-cpu.h"
#include "vexo-impl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CACHE_LINE_SIZE 64
#define CACHE_LINE_SIZE_F32 (CACHE_LINE_SIZE/sizeof(float))

struct vexo_compute_params {
    int ith; // this worker's index
    int nth; // workers taking part

    // the graph's shared work buffer
    size_t wsize;
    void * wdata;

    struct vexo_threadpool * threadpool;
};

// Every worker taking part in the graph meets here. Operators that finish a
// step on worker 0 before the others go on call it inside their node, so
// every worker must enter every node.
void vexo_barrier(struct vexo_threadpool * tp);

// The matrix product's shared chunk counter.
void vexo_threadpool_chunk_set(struct vexo_threadpool * tp, int value);
int  vexo_threadpool_chunk_add(struct vexo_threadpool * tp, int value);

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

// Forward computations, one per operator, each split by ith/nth. An operator
// family declares its entries here and adds its cases to the switch of
// vexo_compute_forward.
#define VEXO_FORWARD(name) void vexo_compute_forward_##name(const struct vexo_compute_params * params, struct vexo_tensor * dst)

// The entry of an operator that serves f32 sources only: its f32 body, or
// the fatal error for any other type of src0.
#define VEXO_FORWARD_F32_ONLY(name)                         \
    VEXO_FORWARD(name) {                                    \
        switch (dst->src[0]->type) {                        \
            case VEXO_TYPE_F32:                             \
                vexo_compute_forward_##name##_f32(params, dst); \
                break;                                      \
            default:                                        \
                VEXO_ABORT("fatal error");                  \
        }                                                   \
    }

VEXO_FORWARD(mul_mat);
VEXO_FORWARD(mul_mat_id);
VEXO_FORWARD(out_prod);

// State-space and recurrent operators (ops-ssm.cpp): the short causal
// convolution and the selective scan of a Mamba-style layer, and the RWKV-6
// time mix. The scan and the time mix write their outputs followed by the
// final states.
VEXO_FORWARD(ssm_conv);
VEXO_FORWARD(ssm_scan);
VEXO_FORWARD(rwkv_wkv6);

// Convolution and pooling (ops-conv.cpp). No constructor makes these nodes:
// their parameter words are read as 32-bit integers, in the order each
// forward computation lists. IM2COL_BACK has one body, called directly.
VEXO_FORWARD(conv_transpose_1d);
VEXO_FORWARD(conv_transpose_2d);
VEXO_FORWARD(im2col);
VEXO_FORWARD(im2col_back_f32);
VEXO_FORWARD(pool_1d);
VEXO_FORWARD(pool_2d);
VEXO_FORWARD(pool_2d_back);

// The pooling kind, parameter word 0 of POOL_1D, POOL_2D and POOL_2D_BACK.
enum vexo_op_pool {
    VEXO_OP_POOL_MAX,
    VEXO_OP_POOL_AVG,
    VEXO_OP_POOL_COUNT,
};

// Losses and the optimiser step (ops-loss.cpp), made by no constructor
// either: the cross-entropy of soft-max rows against targets (a scalar), its
// gradient, and one AdamW update of src0 and its moments in place.
VEXO_FORWARD(cross_entropy_loss);
VEXO_FORWARD(cross_entropy_loss_back);
VEXO_FORWARD(opt_step_adamw);

// Hooks of the extra CPU buffer types (repacked weights), asked before the
// generic operator and the planner's table. Both answer false while no extra
// buffer type holds tensors; the work size is then left untouched.
bool vexo_cpu_extra_compute_forward(const struct vexo_compute_params * params, struct vexo_tensor * node);
bool vexo_cpu_extra_work_size(int n_threads, const struct vexo_tensor * node, size_t * size);

// GELU and quick GELU of every half-precision pattern, filled by the first
// vexo_cpu_init.
extern vexo_fp16_t vexo_table_gelu_f16[1 << 16];
extern vexo_fp16_t vexo_table_gelu_quick_f16[1 << 16];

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
