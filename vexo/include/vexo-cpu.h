/* The CPU compute engine: thread pools, graph planning and computation, the
 * CPU type traits and the build's CPU feature answers. */
#pragma once

#include "vexo.h"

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

/* OPAQUE ENGINE DECLARATIONS: thread pool and planning functions follow. */

/* The CPU row of an element type: conversion from floats and dot product. */
typedef void (*vexo_vec_dot_t)(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);

struct vexo_type_traits_cpu {
    vexo_from_float_t from_float;
    vexo_vec_dot_t    vec_dot;
    enum vexo_type    vec_dot_type;
    int64_t           nrows; /* rows the dot kernel computes at once */
};

/* The CPU row of a type. */
const struct vexo_type_traits_cpu * vexo_get_type_traits_cpu(enum vexo_type type);

#ifdef __cplusplus
}
#endif
