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

// Every worker taking part in the graph meets here.
void vexo_barrier(struct vexo_threadpool * tp);

// The matrix product's shared chunk counter.
void vexo_threadpool_chunk_set(struct vexo_threadpool * tp, int value);
int  vexo_threadpool_chunk_add(struct vexo_threadpool * tp, int value);

// Dot products of the plain float types (the quantized ones come with their
// formats); rows of n values, one result written to *s.
void vexo_vec_dot_f32(int n, float * s, size_t bs, const float * x, size_t bx, const float * y, size_t by, int nrc);
void vexo_vec_dot_f16(int n, float * s, size_t bs, const vexo_fp16_t * x, size_t bx, const vexo_fp16_t * y, size_t by, int nrc);
void vexo_vec_dot_bf16(int n, float * s, size_t bs, const vexo_bf16_t * x, size_t bx, const vexo_bf16_t * y, size_t by, int nrc);

// Forward computations, one per operator, each split by ith/nth.
#define VEXO_FORWARD(name) void vexo_compute_forward_##name(const struct vexo_compute_params * params, struct vexo_tensor * dst)

VEXO_FORWARD(mul_mat);
VEXO_FORWARD(mul_mat_id);
VEXO_FORWARD(out_prod);

#ifdef __cplusplus
}
#endif
