// The thread pool's records and the entry points the pool and the compute
// loop share. Only the engine's own files (and the pool's tests) see the
// records; everyone else holds the opaque vexo_threadpool_t.
#pragma once

#ifndef __cplusplus
#error "This header is for C++ only"
#endif

#include "vexo-cpu-impl.h"

#include <atomic>
#include <pthread.h>

// Accepted results of joining a worker thread.
#define VEXO_EXIT_SUCCESS 0
#define VEXO_EXIT_ABORTED 1

// The stop point of a computation that no abort callback has stopped.
#define VEXO_ABORT_NONE (-1)

// One per worker. Worker 0's record is used by the thread that computes the
// graph; its thread handle is never set.
struct vexo_compute_state {
    pthread_t thrd;
    bool      cpumask[VEXO_MAX_N_THREADS]; // recorded, not applied
    uint64_t  last_graph;                  // the pool's n_graph as this worker last saw it
    bool      pending;                     // a graph is waiting for this worker

    struct vexo_threadpool * threadpool;

    int ith;

    // The barrier this worker has reached last (the pool's n_barrier_passed
    // plus one), on a cache line of its own: worker 0 reads every worker's.
    alignas(CACHE_LINE_SIZE) std::atomic<int> arrived;
    char arrived_pad[CACHE_LINE_SIZE - sizeof(std::atomic<int>)];

    // The next unit of this worker's own range of a one-column product's
    // rows, on a cache line of its own: the worker claims its range's units
    // here one after another, and workers done with their own ranges take
    // what is left of it. range_epoch names the product the count belongs
    // to; the worker sets it after resetting the count, so that others take
    // from the range only once it is this product's.
    alignas(CACHE_LINE_SIZE) std::atomic<int> range_next;
    std::atomic<uint64_t> range_epoch;
    char range_pad[CACHE_LINE_SIZE - sizeof(std::atomic<int>) - sizeof(std::atomic<uint64_t>)];

    // This worker's own copy of a small product's converted activations.
    alignas(CACHE_LINE_SIZE) char own_columns[VEXO_OWN_COLUMNS_BYTES];
};

// How many threads the pool's graphs take while the cores are shared. A
// worker preempted in the middle of a graph holds every barrier until it
// runs again, so with more runnable threads than cores a graph on all
// threads waits most of its time; on fewer, it keeps the cores it has. Each
// graph's workers add up the time they were kept off their cores (wall time
// less processor time). Another program on a shared core takes whole time
// slices, a quarter of the graph or more; the system's own short jobs, which
// interrupt some worker every few milliseconds on any machine, take
// microseconds and leave the count alone. While the loss is large, the next
// graph takes a quarter fewer threads, and once graphs lose little, one more
// thread is tried (after a wait that doubles with each try that brought the
// loss back). A graph's results do not depend on its thread count, so this
// changes only the time.
struct vexo_threadpool_fit {
    int  n_threads; // the most threads the next graph takes
    int  quiet;     // graphs with little lost since the latest change
    int  wait;      // quiet graphs before one more thread is tried
    bool trying;    // the latest change added a thread
};

// Quiet graphs before a thread is tried again, at first and at most.
#define VEXO_FIT_WAIT_FIRST 8
#define VEXO_FIT_WAIT_MAX   1024

void vexo_threadpool_fit_init(struct vexo_threadpool_fit * fit, int n_threads_max);

// The loss that makes a graph contended: a quarter of its time, and at least
// this many microseconds (a time slice or more of another program).
#define VEXO_FIT_LOST_MIN_US 1000

// Updates the fit after a graph that ran on n_used threads for elapsed_us
// microseconds, during which its workers were kept off their cores for
// lost_us microseconds together.
void vexo_threadpool_fit_update(struct vexo_threadpool_fit * fit, int n_threads_max, int n_used, int64_t lost_us,
                                int64_t elapsed_us);

// The forward computation of one node for one worker; the compute loop takes
// it as a parameter so the pool can be driven without real operators.
typedef void (*vexo_forward_t)(const struct vexo_compute_params * params, struct vexo_tensor * node);

struct vexo_threadpool {
    pthread_mutex_t mutex;
    pthread_cond_t  cond;

    // the computation in progress, set before each kick-off
    struct vexo_cgraph * cgraph;
    struct vexo_cplan  * cplan;
    vexo_forward_t       forward;

    // Graphs handed out, counted in the upper 32 bits, with the thread count
    // of the latest graph in the lower 32: a worker must learn both from one
    // read, or a worker delayed between two reads could join a graph it was
    // not counted in (or miss one it was).
    std::atomic<uint64_t> n_graph;

    // Whether worker 0 has gone to sleep at the barrier instead of watching
    // the arrivals; the barrier's count and the chunk counter follow on
    // cache lines of their own, so that neither the claims of workers still
    // computing nor this flag disturb the spinning workers.
    alignas(CACHE_LINE_SIZE) std::atomic<bool> gatherer_asleep;
    alignas(CACHE_LINE_SIZE) std::atomic<int> current_chunk; // the matrix product's chunk counter
    alignas(CACHE_LINE_SIZE) std::atomic<int> n_barrier_passed;
    // Threads asleep (or about to sleep) on n_barrier_passed; the thread that
    // opens the barrier wakes them only when there are any.
    std::atomic<int> n_barrier_sleepers;

    std::atomic<bool> stop;
    std::atomic<bool> pause;
    // The node count after which the computation stops (VEXO_ABORT_NONE: it
    // runs to the end). A node count rather than a flag: a worker that is
    // slow to look still stops after the same node as the others.
    std::atomic<int> abort;

    struct vexo_compute_state * workers;
    int                         n_threads_max;
    std::atomic<int>            n_threads_cur; // taking part in the current graph

    // microseconds the current graph's workers were kept off their cores
    // (wall time less processor time), added by each before the last barrier
    std::atomic<int64_t>       lost_us;
    struct vexo_threadpool_fit fit; // worker 0 only
    bool                       fit_threads; // whether graphs follow the fit (the tests that count workers turn it off)

    int32_t  prio; // recorded, not applied
    uint32_t poll;

    enum vexo_status ec; // written by worker 0 only
};

// A pool whose first computation may already be set (graph and plan may be
// NULL). NULL when memory for it cannot be had.
struct vexo_threadpool * vexo_threadpool_new_impl(struct vexo_threadpool_params * params, struct vexo_cgraph * cgraph,
                                                  struct vexo_cplan * cplan);

// Hands the pool's current graph to n_threads workers; the caller then runs
// worker 0 itself. Resumes a paused pool.
void vexo_graph_compute_kickoff(struct vexo_threadpool * tp, int n_threads);

// The main function of every worker thread but worker 0.
void * vexo_graph_compute_secondary_thread(void * data);

// The node loop of one worker (the compute loop, vexo-cpu.cpp).
void vexo_graph_compute_thread(struct vexo_compute_state * state);

// vexo_graph_compute with the per-node computation given; the public entry
// passes vexo_compute_forward.
enum vexo_status vexo_graph_compute_with(struct vexo_cgraph * cgraph, struct vexo_cplan * cplan, vexo_forward_t forward);
