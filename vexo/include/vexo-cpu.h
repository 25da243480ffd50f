/* The CPU compute engine: thread pools, graph planning and computation, the
 * CPU type traits and the build's CPU feature answers; and the CPU backend
 * that offers the engine through the backend interface. */
#pragma once

#include "vexo.h"
#include "vexo-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VEXO_MAX_N_THREADS 512
#define VEXO_DEFAULT_N_THREADS 4

enum vexo_sched_priority {
    VEXO_SCHED_PRIO_NORMAL   = 0,
    VEXO_SCHED_PRIO_MEDIUM   = 1,
    VEXO_SCHED_PRIO_HIGH     = 2,
    VEXO_SCHED_PRIO_REALTIME = 3,
};

struct vexo_threadpool_params {
    bool                     cpumask[VEXO_MAX_N_THREADS]; /* true: the thread may run on that CPU */
    int                      n_threads;                   /* threads including the caller */
    enum vexo_sched_priority prio;
    uint32_t                 poll;                        /* spin up to poll x 131072 pauses, then sleep */
    bool                     strict_cpu;                  /* one CPU of the mask per thread in turn */
    bool                     paused;                      /* create the pool paused */
};

struct vexo_threadpool; /* opaque */
typedef struct vexo_threadpool * vexo_threadpool_t;

/* The plan of one graph computation. */
struct vexo_cplan {
    size_t    work_size; /* bytes of work buffer the graph needs */
    uint8_t * work_data; /* set by the caller after planning */

    int                       n_threads;
    struct vexo_threadpool *  threadpool; /* NULL: a pool made for this one computation */

    vexo_abort_callback abort_callback;
    void *              abort_callback_data;
};

/* ---- thread pools -------------------------------------------------------- */

/* Fills params in place: n_threads, an empty mask, normal priority, poll 50,
 * no strict placement, not paused. */
void vexo_threadpool_params_init(struct vexo_threadpool_params * params, int n_threads);
/* A record with the values of vexo_threadpool_params_init. */
struct vexo_threadpool_params vexo_threadpool_params_default(int n_threads);
/* Whether two records ask for the same pool; paused is not compared. */
bool vexo_threadpool_params_match(const struct vexo_threadpool_params * p0, const struct vexo_threadpool_params * p1);

/* A pool of params->n_threads threads, the caller's included; NULL (the reason
 * logged) when memory for it cannot be had. */
struct vexo_threadpool * vexo_threadpool_new(struct vexo_threadpool_params * params);
/* Stops and joins the workers and frees the pool; NULL is ignored. Never while
 * a graph runs on it. */
void vexo_threadpool_free(struct vexo_threadpool * threadpool);
/* Puts the workers to sleep after the running graph; the next graph resumes
 * the pool. */
void vexo_threadpool_pause(struct vexo_threadpool * threadpool);

enum vexo_numa_strategy {
    VEXO_NUMA_STRATEGY_DISABLED   = 0,
    VEXO_NUMA_STRATEGY_DISTRIBUTE = 1,
    VEXO_NUMA_STRATEGY_ISOLATE    = 2,
    VEXO_NUMA_STRATEGY_NUMACTL    = 3,
    VEXO_NUMA_STRATEGY_MIRROR     = 4,
    VEXO_NUMA_STRATEGY_COUNT,
};

/* NUMA placement: nothing to do on this platform. */
void vexo_numa_init(enum vexo_numa_strategy numa);
/* Whether the system has more than one NUMA node: false on this platform. */
bool vexo_is_numa(void);

/* ---- planning and computing graphs ---------------------------------------- */

/* The plan of a graph: thread count and work buffer size. n_threads <= 0 means
 * the pool's size, or VEXO_DEFAULT_N_THREADS without a pool. */
struct vexo_cplan vexo_graph_plan(const struct vexo_cgraph * cgraph, int n_threads, struct vexo_threadpool * threadpool);
/* Computes the graph by its plan (work_data set by the caller):
 * VEXO_STATUS_SUCCESS, VEXO_STATUS_ABORTED when the abort callback stopped it,
 * VEXO_STATUS_ALLOC_FAILED when no pool could be made for it. */
enum vexo_status vexo_graph_compute(struct vexo_cgraph * cgraph, struct vexo_cplan * cplan);

/* The engine's one-time initialisation (activation tables); cheap after the
 * first call. */
void vexo_cpu_init(void);

/* The CPU row of an element type: conversion from floats and dot product. */
typedef void (*vexo_vec_dot_t)(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);

struct vexo_type_traits_cpu {
    vexo_from_float_t from_float;
    vexo_vec_dot_t    vec_dot;
    enum vexo_type    vec_dot_type;
    int64_t           nrows; /* rows the dot kernel computes at once */
};

/* The CPU row of a type; type must be below VEXO_TYPE_COUNT. */
const struct vexo_type_traits_cpu * vexo_get_type_traits_cpu(enum vexo_type type);

/* ---- what the kernels were built for (not what the processor offers) ------ */

int vexo_cpu_has_sse3(void);
int vexo_cpu_has_ssse3(void);
int vexo_cpu_has_avx(void);
int vexo_cpu_has_avx_vnni(void);
int vexo_cpu_has_avx2(void);
int vexo_cpu_has_f16c(void);
int vexo_cpu_has_fma(void);
int vexo_cpu_has_avx512(void);
int vexo_cpu_has_avx512_vbmi(void);
int vexo_cpu_has_avx512_vnni(void);
int vexo_cpu_has_avx512_bf16(void);
int vexo_cpu_has_amx_int8(void);
int vexo_cpu_has_neon(void);
int vexo_cpu_has_arm_fma(void);
int vexo_cpu_has_fp16_va(void);
int vexo_cpu_has_dotprod(void);
int vexo_cpu_has_matmul_int8(void);
int vexo_cpu_has_sve(void);
/* SVE vector length in bytes, 0 without SVE. */
int vexo_cpu_get_sve_cnt(void);
int vexo_cpu_has_riscv_v(void);
int vexo_cpu_has_vsx(void);
int vexo_cpu_has_wasm_simd(void);
/* Whether the tiled matrix-multiply hook is built in. */
int vexo_cpu_has_orvikfile(void);

/* ---- the CPU backend -------------------------------------------------------- */

/* A new CPU backend: 4 threads, no pool attached, no abort callback. */
vexo_backend_t vexo_backend_cpu_init(void);
/* Whether the backend is a CPU backend; false for NULL. */
bool vexo_backend_is_cpu(vexo_backend_t backend);
/* Threads for the backend's next computations (<= 0: the pool's size, or the default). */
void vexo_backend_cpu_set_n_threads(vexo_backend_t backend_cpu, int n_threads);
/* Computes on threadpool from now on, pausing a different pool attached before; NULL detaches without pausing. */
void vexo_backend_cpu_set_threadpool(vexo_backend_t backend_cpu, vexo_threadpool_t threadpool);
/* Asked after every node of the backend's computations; true stops the graph. Either may be NULL. */
void vexo_backend_cpu_set_abort_callback(vexo_backend_t backend_cpu, vexo_abort_callback abort_callback,
                                         void * abort_callback_data);
/* The registration "CPU" with its one device "CPU". */
vexo_backend_reg_t vexo_backend_cpu_reg(void);

#ifdef __cplusplus
}
#endif
