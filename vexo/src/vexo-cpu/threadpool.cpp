// The CPU engine's thread pool: creation and destruction, pausing, the
// kick-off of a graph, the workers' spin-then-sleep wait between graphs, and
// the spin-yield-sleep barrier every worker passes after each graph node.
//
// Between graphs a worker spins on the graph counter so that back-to-back
// graphs start without a wake-up, and sleeps on the pool's condition variable
// when nothing comes. At the barrier a worker spins for a short while only:
// when the cores are shared, a preempted worker would otherwise keep every
// other worker spinning (and off the core it needs) until it runs again. So a
// worker that has spun beyond a bound yields the processor, and one that still
// waits after that sleeps on the barrier's counter until the barrier opens
// and wakes it. Waiting for the next graph likewise yields now and then once it
// has spun beyond the same bound.
#include "threadpool.h"

#include <immintrin.h>
#include <limits.h>
#include <linux/futex.h>
#include <new>
#include <sched.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

// Rounds of the pause instruction per polling level.
#define VEXO_POLL_ROUNDS 131072

// Pause rounds a worker spins at the barrier before it yields: on a quiet
// machine the workers of a node arrive well within it (a pause takes about
// 35 ns on the benchmark machine, so this is some 0.15 ms), and it stays
// short against the scheduler's time slice of a few milliseconds that a
// preempted worker loses.
#define VEXO_BARRIER_SPIN 4096

// Yields at the barrier, each followed by a look, before the worker sleeps.
#define VEXO_BARRIER_YIELDS 4

// Cache lines a worker waiting at the barrier asks for at each look instead
// of a pause (see vexo_barrier_set_prefetch): about as long as a pause while
// the memory keeps up, and few enough that a worker stuck behind its own
// requests leaves an open barrier soon.
#define VEXO_BARRIER_PREFETCH_LINES 8

// Pause rounds between two yields of a worker polling for the next graph
// once it has spun VEXO_BARRIER_SPIN rounds.
#define VEXO_POLL_YIELD_EVERY 1024

// ThreadSanitizer does not model stand-alone fences (and the compiler warns
// about them there); the acquire loads of the spin loops carry the ordering
// on their own, so the fences are left out of such builds.
#if defined(__SANITIZE_THREAD__)
#define VEXO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEXO_TSAN 1
#endif
#endif

static inline void vexo_thread_cpu_relax(void) {
    _mm_pause();
}

// Orders the graph's data, written by other workers before the counter this
// thread spun on changed, before this thread's reads.
static inline void vexo_thread_sync(void) {
#ifndef VEXO_TSAN
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// Sleeps while *addr holds expected (or until a wake-up, or spuriously).
static inline void vexo_futex_wait(std::atomic<int> * addr, int expected) {
    static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is a plain int");
    syscall(SYS_futex, (int *) addr, FUTEX_WAIT_PRIVATE, expected, NULL, NULL, 0);
}

// Wakes every thread asleep on addr.
static inline void vexo_futex_wake_all(std::atomic<int> * addr) {
    syscall(SYS_futex, (int *) addr, FUTEX_WAKE_PRIVATE, INT_MAX, NULL, NULL, 0);
}

static inline uint64_t vexo_graph_count(uint64_t n_graph) {
    return n_graph >> 32;
}

static inline int vexo_graph_n_threads(uint64_t n_graph) {
    return (int) (uint32_t) n_graph;
}

// ---- parameters ---------------------------------------------------------------

void vexo_threadpool_params_init(struct vexo_threadpool_params * params, int n_threads) {
    params->n_threads  = n_threads;
    params->prio       = VEXO_SCHED_PRIO_NORMAL;
    params->poll       = 50;
    params->strict_cpu = false;
    params->paused     = false;
    memset(params->cpumask, 0, sizeof(params->cpumask));
}

struct vexo_threadpool_params vexo_threadpool_params_default(int n_threads) {
    struct vexo_threadpool_params params;
    vexo_threadpool_params_init(&params, n_threads);
    return params;
}

bool vexo_threadpool_params_match(const struct vexo_threadpool_params * p0, const struct vexo_threadpool_params * p1) {
    if (p0->n_threads  != p1->n_threads)  return false;
    if (p0->prio       != p1->prio)       return false;
    if (p0->poll       != p1->poll)       return false;
    if (p0->strict_cpu != p1->strict_cpu) return false;
    return memcmp(p0->cpumask, p1->cpumask, sizeof(p0->cpumask)) == 0;
}

// ---- CPU masks ------------------------------------------------------------------

// The mask one worker records: the whole mask, or with strict placement the
// next CPU of the mask from *iter on (wrapping), after which *iter moves. An
// empty mask leaves the worker's mask empty and *iter where it was.
static void vexo_thread_cpumask_next(const bool * global_mask, bool * local_mask, bool strict, int32_t * iter) {
    if (!strict) {
        memcpy(local_mask, global_mask, VEXO_MAX_N_THREADS);
        return;
    }
    memset(local_mask, 0, VEXO_MAX_N_THREADS);
    const int32_t base_idx = *iter;
    for (int32_t i = 0; i < VEXO_MAX_N_THREADS; i++) {
        const int32_t idx = (base_idx + i) % VEXO_MAX_N_THREADS;
        if (global_mask[idx]) {
            local_mask[idx] = true;
            *iter = idx + 1;
            return;
        }
    }
}

// ---- creation and destruction -----------------------------------------------

struct vexo_threadpool * vexo_threadpool_new_impl(struct vexo_threadpool_params * params, struct vexo_cgraph * cgraph,
                                                  struct vexo_cplan * cplan) {
    const int n_threads = params->n_threads;
    VEXO_ASSERT(n_threads >= 1);

    void * mem = vexo_aligned_malloc(sizeof(struct vexo_threadpool));
    if (mem == NULL) {
        return NULL;
    }
    const size_t workers_size = sizeof(struct vexo_compute_state) * (size_t) n_threads;
    struct vexo_compute_state * workers = (struct vexo_compute_state *) vexo_aligned_malloc(workers_size);
    if (workers == NULL) {
        vexo_aligned_free(mem, sizeof(struct vexo_threadpool));
        return NULL;
    }
    memset((void *) workers, 0, workers_size);

    struct vexo_threadpool * tp = new (mem) vexo_threadpool();
    tp->cgraph        = cgraph;
    tp->cplan         = cplan;
    tp->forward       = NULL;
    tp->n_graph.store(0, std::memory_order_relaxed);
    tp->gatherer_asleep.store(false, std::memory_order_relaxed);
    tp->n_barrier_passed.store(0, std::memory_order_relaxed);
    tp->current_chunk.store(0, std::memory_order_relaxed);
    tp->n_barrier_sleepers.store(0, std::memory_order_relaxed);
    tp->stop.store(false, std::memory_order_relaxed);
    tp->pause.store(params->paused, std::memory_order_relaxed);
    tp->abort.store(VEXO_ABORT_NONE, std::memory_order_relaxed);
    tp->workers       = workers;
    tp->n_threads_max = n_threads;
    tp->n_threads_cur.store(n_threads, std::memory_order_relaxed);
    tp->lost_us.store(0, std::memory_order_relaxed);
    vexo_threadpool_fit_init(&tp->fit, n_threads);
    tp->fit_threads   = true;
    tp->prio          = params->prio;
    tp->poll          = params->poll;
    tp->ec            = VEXO_STATUS_SUCCESS;

    for (int j = 0; j < n_threads; j++) {
        workers[j].threadpool = tp;
        workers[j].ith        = j;
    }

    pthread_mutex_init(&tp->mutex, NULL);
    pthread_cond_init(&tp->cond, NULL);

    // Masks are recorded, not applied. Workers 1 and up take the CPUs in
    // order, so with strict placement worker 0 gets the one after the last.
    int32_t cpumask_iter = 0;
    for (int j = 1; j < n_threads; j++) {
        vexo_thread_cpumask_next(params->cpumask, workers[j].cpumask, params->strict_cpu, &cpumask_iter);
        const int rc = pthread_create(&workers[j].thrd, NULL, vexo_graph_compute_secondary_thread, &workers[j]);
        VEXO_ASSERT(rc == 0);
    }
    vexo_thread_cpumask_next(params->cpumask, workers[0].cpumask, params->strict_cpu, &cpumask_iter);

    return tp;
}

struct vexo_threadpool * vexo_threadpool_new(struct vexo_threadpool_params * params) {
    // No graph can be computed on more threads than the engine plans for, so
    // such a pool is refused before thousands of threads are started.
    if (params->n_threads < 1 || params->n_threads > VEXO_MAX_N_THREADS) {
        VEXO_LOG_ERROR("%s: n_threads = %d is outside [1, %d]\n", __func__, params->n_threads, VEXO_MAX_N_THREADS);
        return NULL;
    }
    return vexo_threadpool_new_impl(params, NULL, NULL);
}

void vexo_threadpool_free(struct vexo_threadpool * tp) {
    if (tp == NULL) {
        return;
    }

    pthread_mutex_lock(&tp->mutex);
    tp->stop.store(true, std::memory_order_seq_cst);
    tp->pause.store(false, std::memory_order_seq_cst);
    pthread_cond_broadcast(&tp->cond);
    pthread_mutex_unlock(&tp->mutex);

    for (int j = 1; j < tp->n_threads_max; j++) {
        const int rc = pthread_join(tp->workers[j].thrd, NULL);
        VEXO_ASSERT(rc == VEXO_EXIT_SUCCESS || rc == VEXO_EXIT_ABORTED);
    }

    pthread_mutex_destroy(&tp->mutex);
    pthread_cond_destroy(&tp->cond);

    vexo_aligned_free(tp->workers, sizeof(struct vexo_compute_state) * (size_t) tp->n_threads_max);
    tp->~vexo_threadpool();
    vexo_aligned_free(tp, sizeof(struct vexo_threadpool));
}

// ---- pause and kick-off ---------------------------------------------------------

void vexo_threadpool_pause(struct vexo_threadpool * tp) {
    pthread_mutex_lock(&tp->mutex);
    if (!tp->pause.load(std::memory_order_relaxed)) {
        tp->pause.store(true, std::memory_order_seq_cst);
        pthread_cond_broadcast(&tp->cond);
    }
    pthread_mutex_unlock(&tp->mutex);
}

// The mutex is held.
static void vexo_threadpool_resume_locked(struct vexo_threadpool * tp) {
    tp->pause.store(false, std::memory_order_seq_cst);
    pthread_cond_broadcast(&tp->cond);
}

void vexo_graph_compute_kickoff(struct vexo_threadpool * tp, int n_threads) {
    // Graph, plan, chunk counter, stop point and status are already set;
    // the release of the counter below publishes them to polling workers.
    pthread_mutex_lock(&tp->mutex);

    tp->n_threads_cur.store(n_threads, std::memory_order_relaxed);

    // Only the kick-off writes the counter, and only under the mutex, so the
    // new value can be formed from the old one: next count, this thread count.
    const uint64_t old_graph  = tp->n_graph.load(std::memory_order_relaxed);
    const uint64_t next_graph = ((vexo_graph_count(old_graph) + 1) << 32) | (uint32_t) n_threads;
    tp->n_graph.fetch_add(next_graph - old_graph, std::memory_order_seq_cst);

    if (tp->pause.load(std::memory_order_relaxed)) {
        vexo_threadpool_resume_locked(tp);
    } else {
        pthread_cond_broadcast(&tp->cond);
    }

    pthread_mutex_unlock(&tp->mutex);
}

// ---- the workers' loop ------------------------------------------------------------

// Whether the worker should stop waiting: a graph is pending for it, or the
// pool is stopping or pausing. A new graph sets pending when the worker is
// one of the graph's threads; either way the worker has seen it.
static bool vexo_graph_compute_thread_ready(struct vexo_compute_state * state) {
    struct vexo_threadpool * tp = state->threadpool;

    if (state->pending || tp->stop.load(std::memory_order_relaxed) || tp->pause.load(std::memory_order_relaxed)) {
        return true;
    }

    // acquire: the graph and plan set before the kick-off become visible
    const uint64_t n_graph = tp->n_graph.load(std::memory_order_acquire);
    if (n_graph != state->last_graph) {
        state->pending    = state->ith < vexo_graph_n_threads(n_graph);
        state->last_graph = n_graph;
        return state->pending;
    }

    return false;
}

// Spins up to poll x VEXO_POLL_ROUNDS rounds for a graph; with poll 0 it
// looks once.
static bool vexo_graph_compute_poll_for_work(struct vexo_compute_state * state) {
    struct vexo_threadpool * tp = state->threadpool;

    // Past the first VEXO_BARRIER_SPIN rounds the worker yields every
    // VEXO_POLL_YIELD_EVERY rounds, so that a long poll gives the core to
    // whatever else wants it (worker 0 preparing the next graph, among others).
    const uint64_t n_rounds = (uint64_t) tp->poll * VEXO_POLL_ROUNDS;
    uint64_t i = 0;
    do {
        if (vexo_graph_compute_thread_ready(state)) {
            break;
        }
        if (i >= VEXO_BARRIER_SPIN && i % VEXO_POLL_YIELD_EVERY == 0) {
            sched_yield();
        } else {
            vexo_thread_cpu_relax();
        }
    } while (++i < n_rounds);

    return state->pending;
}

static void vexo_graph_compute_check_for_work(struct vexo_compute_state * state) {
    struct vexo_threadpool * tp = state->threadpool;

    // A worker that took no part in the last graph sleeps at once: graphs on
    // fewer threads do not keep the idle ones spinning.
    const bool active = state->ith < tp->n_threads_cur.load(std::memory_order_relaxed);
    if (active && vexo_graph_compute_poll_for_work(state)) {
        vexo_thread_sync();
        return;
    }

    pthread_mutex_lock(&tp->mutex);
    while (!vexo_graph_compute_thread_ready(state)) {
        pthread_cond_wait(&tp->cond, &tp->mutex);
    }
    pthread_mutex_unlock(&tp->mutex);
}

void * vexo_graph_compute_secondary_thread(void * data) {
    struct vexo_compute_state * state = (struct vexo_compute_state *) data;
    struct vexo_threadpool * tp = state->threadpool;

    while (true) {
        // a paused pool sleeps until a kick-off resumes it or free stops it
        while (tp->pause.load(std::memory_order_relaxed)) {
            pthread_mutex_lock(&tp->mutex);
            if (tp->pause.load(std::memory_order_relaxed)) {
                pthread_cond_wait(&tp->cond, &tp->mutex);
            }
            pthread_mutex_unlock(&tp->mutex);
        }

        if (tp->stop.load(std::memory_order_relaxed)) {
            break;
        }

        vexo_graph_compute_check_for_work(state);
        if (state->pending) {
            state->pending = false;
            vexo_graph_compute_thread(state);
        }
    }

    return (void *) 0;
}

// ---- the thread count under shared cores ----------------------------------------------

void vexo_threadpool_fit_init(struct vexo_threadpool_fit * fit, int n_threads_max) {
    fit->n_threads = n_threads_max;
    fit->quiet     = 0;
    fit->wait      = VEXO_FIT_WAIT_FIRST;
    fit->trying    = false;
}

void vexo_threadpool_fit_update(struct vexo_threadpool_fit * fit, int n_threads_max, int n_used, int64_t lost_us,
                                int64_t elapsed_us) {
    // On a quiet machine the system's own threads take a worker's core for
    // microseconds now and then; a shared core is lost for whole time slices.
    const bool contended = lost_us >= VEXO_FIT_LOST_MIN_US && lost_us * 4 >= elapsed_us;
    if (contended) {
        if (fit->trying) {
            fit->wait = fit->wait * 2 < VEXO_FIT_WAIT_MAX ? fit->wait * 2 : VEXO_FIT_WAIT_MAX;
        }
        fit->trying = false;
        fit->quiet  = 0;
        // A graph on a preempted pool is many times slower than on fewer
        // threads, so the count falls fast (a quarter of the threads) and
        // rises a thread at a time.
        const int cut = n_used / 4 > 1 ? n_used / 4 : 1;
        if (n_used - cut >= 1 && n_used - cut < fit->n_threads) {
            fit->n_threads = n_used - cut;
        }
        return;
    }
    // a graph that lost more than a sixteenth of its time is neither
    // contended nor quiet
    if (lost_us * 16 >= elapsed_us && lost_us >= VEXO_FIT_LOST_MIN_US / 4) {
        return;
    }
    fit->quiet++;
    if (fit->trying && fit->quiet >= VEXO_FIT_WAIT_FIRST) {
        // the thread added has kept its core
        fit->trying = false;
        fit->wait   = VEXO_FIT_WAIT_FIRST;
    }
    if (!fit->trying && fit->n_threads < n_threads_max && fit->quiet >= fit->wait) {
        fit->n_threads++;
        fit->trying = true;
        fit->quiet  = 0;
    }
}

// ---- barrier and chunk counter ------------------------------------------------------

// Microseconds the calling thread has slept at barriers: waiting there by
// choice, not kept off its core.
static thread_local int64_t barrier_slept_us = 0;

// The calling thread's worker index in the graph it computes.
static thread_local int barrier_ith = 0;

int64_t vexo_barrier_slept_us(void) {
    return barrier_slept_us;
}

void vexo_barrier_set_worker(int ith) {
    barrier_ith = ith;
}

// The span the calling worker asks for while it waits (see
// vexo_barrier_set_prefetch): its start, how much of it has been asked for,
// and its size.
static thread_local const char * prefetch_data  = NULL;
static thread_local size_t       prefetch_done  = 0;
static thread_local size_t       prefetch_bytes = 0;

void vexo_barrier_set_prefetch(const void * data, size_t bytes) {
    if ((const char *) data != prefetch_data) {
        prefetch_data = (const char *) data;
        prefetch_done = 0;
    }
    prefetch_bytes = data != NULL ? bytes : 0;
}

// Asks for the next VEXO_BARRIER_PREFETCH_LINES lines of the span in place
// of a pause; false once the span is all asked for. A prefetch never faults.
static inline bool vexo_barrier_prefetch_some(void) {
    if (prefetch_done >= prefetch_bytes) {
        return false;
    }
    const size_t left = prefetch_bytes - prefetch_done;
    const size_t n    = left < VEXO_BARRIER_PREFETCH_LINES*CACHE_LINE_SIZE ? left : VEXO_BARRIER_PREFETCH_LINES*CACHE_LINE_SIZE;
    for (size_t o = 0; o < n; o += CACHE_LINE_SIZE) {
        _mm_prefetch(prefetch_data + prefetch_done + o, _MM_HINT_T1);
    }
    prefetch_done += n;
    return true;
}

// The number of the barrier after n_passed: the count wraps around after
// 2^32 barriers (some hours of generation), and only equality is asked of it.
static inline int vexo_barrier_next(int n_passed) {
    return (int) ((unsigned) n_passed + 1u);
}

// Whether workers 0 .. n_threads-1 have all reached barrier target.
static bool vexo_barrier_all_arrived(const struct vexo_threadpool * tp, int n_threads, int target) {
    for (int j = 0; j < n_threads; j++) {
        if (tp->workers[j].arrived.load(std::memory_order_seq_cst) != target) {
            return false;
        }
    }
    return true;
}

// Opens barrier n_passed + 1 unless another thread has; the one that opens
// it wakes the sleepers. Both sides are sequentially consistent: either the
// opener's load sees a sleeper's count, or that sleeper's look (and the
// futex's own) sees the new n_barrier_passed. A sleeper's count may outlive
// its sleep by a little; that costs one needless wake-up call, nothing more.
static void vexo_barrier_open(struct vexo_threadpool * tp, int n_passed) {
    int expected = n_passed;
    if (tp->n_barrier_passed.compare_exchange_strong(expected, vexo_barrier_next(n_passed), std::memory_order_seq_cst) &&
        tp->n_barrier_sleepers.load(std::memory_order_seq_cst) > 0) {
        vexo_futex_wake_all(&tp->n_barrier_passed);
    }
}

// Idles between look i and the next of a wait at the barrier: a pause (or a
// few prefetches of the worker's next weights) while the spin lasts, then a
// yield for each of the next few looks; false, without idling, once the
// waiter should sleep.
static inline bool vexo_barrier_idle(int i) {
    if (i < VEXO_BARRIER_SPIN) {
        if (!vexo_barrier_prefetch_some()) {
            vexo_thread_cpu_relax();
        }
    } else if (i < VEXO_BARRIER_SPIN + VEXO_BARRIER_YIELDS) {
        sched_yield();
    } else {
        return false;
    }
    return true;
}

// Sleeps until barrier n_passed + 1 is open, counted among the sleepers
// before its look at n_barrier_passed (see vexo_barrier_open).
static void vexo_barrier_sleep(struct vexo_threadpool * tp, int n_passed) {
    const int64_t t_sleep = vexo_time_us();
    tp->n_barrier_sleepers.fetch_add(1, std::memory_order_seq_cst);
    while (tp->n_barrier_passed.load(std::memory_order_seq_cst) == n_passed) {
        vexo_futex_wait(&tp->n_barrier_passed, n_passed);
    }
    tp->n_barrier_sleepers.fetch_sub(1, std::memory_order_relaxed);
    barrier_slept_us += vexo_time_us() - t_sleep;
}

// Every worker marks its arrival on its own cache line, and worker 0 watches
// the marks and opens the barrier once all are there: arrivals that come
// together then cost no queue on one shared counter. Worker 0 watches for a
// bounded spin and a few yields, as the others wait, and then sleeps; while
// it sleeps, every arriving worker looks at all the marks, and whoever sees
// them complete opens the barrier (worker 0's last look before it sleeps
// included: either that look sees a late arrival's mark, or that arrival
// sees worker 0 asleep, both being sequentially consistent).
void vexo_barrier(struct vexo_threadpool * tp) {
    const int n_threads = tp->n_threads_cur.load(std::memory_order_relaxed);
    if (n_threads == 1) {
        return;
    }

    const int n_passed = tp->n_barrier_passed.load(std::memory_order_relaxed);
    const int target   = vexo_barrier_next(n_passed);
    tp->workers[barrier_ith].arrived.store(target, std::memory_order_seq_cst);

    if (barrier_ith == 0) {
        int i = 0;
        for (int j = 1; j < n_threads;) {
            if (tp->workers[j].arrived.load(std::memory_order_acquire) == target) {
                j++;
            } else if (!vexo_barrier_idle(i++)) {
                tp->gatherer_asleep.store(true, std::memory_order_seq_cst);
                if (vexo_barrier_all_arrived(tp, n_threads, target)) {
                    vexo_barrier_open(tp, n_passed);
                }
                vexo_barrier_sleep(tp, n_passed);
                tp->gatherer_asleep.store(false, std::memory_order_relaxed);
                vexo_thread_sync();
                return;
            }
        }
        vexo_barrier_open(tp, n_passed);
        return;
    }

    if (tp->gatherer_asleep.load(std::memory_order_seq_cst) && vexo_barrier_all_arrived(tp, n_threads, target)) {
        vexo_barrier_open(tp, n_passed);
    }

    // spin, then yield, then sleep until the barrier opens
    for (int i = 0; tp->n_barrier_passed.load(std::memory_order_acquire) == n_passed; ++i) {
        if (!vexo_barrier_idle(i)) {
            vexo_barrier_sleep(tp, n_passed);
            break;
        }
    }
    vexo_thread_sync();
}

void vexo_threadpool_chunk_set(struct vexo_threadpool * tp, int value) {
    tp->current_chunk.store(value, std::memory_order_relaxed);
}

int vexo_threadpool_chunk_add(struct vexo_threadpool * tp, int value) {
    return tp->current_chunk.fetch_add(value, std::memory_order_relaxed);
}

uint64_t vexo_threadpool_range_epoch(struct vexo_threadpool * tp) {
    // Both stay put while a node runs: no barrier opens before every worker
    // has reached it, and the next graph waits for the last barrier.
    const uint64_t graphs = vexo_graph_count(tp->n_graph.load(std::memory_order_relaxed));
    const uint32_t passed = (uint32_t) tp->n_barrier_passed.load(std::memory_order_relaxed);
    return graphs << 32 | passed;
}

void vexo_threadpool_range_open(struct vexo_threadpool * tp, int ith, uint64_t epoch) {
    tp->workers[ith].range_next.store(0, std::memory_order_relaxed);
    tp->workers[ith].range_epoch.store(epoch, std::memory_order_release);
}

bool vexo_threadpool_range_opened(struct vexo_threadpool * tp, int ith, uint64_t epoch) {
    return tp->workers[ith].range_epoch.load(std::memory_order_acquire) == epoch;
}

void * vexo_threadpool_own_columns(struct vexo_threadpool * tp, int ith) {
    return tp->workers[ith].own_columns;
}

int vexo_threadpool_range_get(struct vexo_threadpool * tp, int ith) {
    return tp->workers[ith].range_next.load(std::memory_order_relaxed);
}

int vexo_threadpool_range_add(struct vexo_threadpool * tp, int ith, int value) {
    return tp->workers[ith].range_next.fetch_add(value, std::memory_order_relaxed);
}

// ---- NUMA ---------------------------------------------------------------------------

void vexo_numa_init(enum vexo_numa_strategy numa) {
    (void) numa;
}

bool vexo_is_numa(void) {
    return false;
}
