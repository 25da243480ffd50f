// The thread pool: parameters, creation with CPU masks, pause and resume by
// kick-off, graphs on fewer threads than the pool, the barrier after every
// node and inside one, the chunk counter, and stopping by the abort callback.
//
// The pool is driven through the real compute loop with a recording forward
// computation in place of the operators: every worker leaves a mark per node,
// and the next node checks that the barrier published all of them.
#include "cpu-test.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <immintrin.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace cpu_test;

namespace {

constexpr int kMaxNodes   = 256;
constexpr int kMaxThreads = 16;
constexpr int kChunks     = 40;

// What the workers saw while computing one graph. The marks are plain ints:
// only the barriers order them, which is what ThreadSanitizer checks.
struct Recorder {
    int marks[kMaxNodes][kMaxThreads];  // set by worker j in node k
    int nth_seen[kMaxThreads];          // the nth worker j was given
    int shared[kMaxNodes];              // set by worker 0 before an inner barrier
    std::atomic<int> claims[kMaxNodes][kChunks];
    std::atomic<int> errors;

    void reset() {
        memset(marks, 0, sizeof(marks));
        memset(nth_seen, 0, sizeof(nth_seen));
        memset(shared, 0, sizeof(shared));
        for (auto & row : claims) {
            for (auto & c : row) {
                c.store(0);
            }
        }
        errors.store(0);
    }
};

int node_index(const vexo_tensor * node) {
    return node->op_params[0];
}

void recording_forward(const vexo_compute_params * params, vexo_tensor * node) {
    Recorder * r = (Recorder *) node->extra;
    const int k   = node_index(node);
    const int ith = params->ith;
    const int nth = params->nth;

    // the barrier after node k-1 must have published every worker's mark
    if (k > 0) {
        for (int j = 0; j < nth; j++) {
            if (r->marks[k - 1][j] != 1) {
                r->errors++;
            }
        }
    }

    // the last worker is the slow one, so a barrier that opens early shows
    if (ith == nth - 1) {
        for (int i = 0; i < 2000; i++) {
            _mm_pause();
        }
    }

    r->marks[k][ith] += 1;
    r->nth_seen[ith] = nth;

    // every fourth node finishes a step on worker 0 first, as operators do,
    // and then hands out chunks through the pool's counter
    if (k % 4 == 0) {
        if (ith == 0) {
            r->shared[k] = k + 1;
            vexo_threadpool_chunk_set(params->threadpool, nth);
        }
        vexo_barrier(params->threadpool);
        if (r->shared[k] != k + 1) {
            r->errors++;
        }
        for (int chunk = ith; chunk < kChunks; chunk = vexo_threadpool_chunk_add(params->threadpool, 1)) {
            r->claims[k][chunk]++;
        }
    }
}

// A graph of n_nodes nodes, each knowing its index and carrying r for the
// forward computation (a Recorder, or the Relay below).
vexo_cgraph * recorded_graph(vexo_context * ctx, int n_nodes, void * r) {
    vexo_cgraph * graph = view_chain(ctx, n_nodes);
    for (int k = 0; k < n_nodes; k++) {
        vexo_tensor * t = vexo_graph_node(graph, k);
        t->op_params[0] = k;
        t->extra        = r;
    }
    return graph;
}

vexo_status compute(vexo_cgraph * graph, vexo_threadpool * tp, int n_threads, vexo_abort_callback cb = nullptr,
                    void * cb_data = nullptr) {
    vexo_cplan cplan = {};
    cplan.n_threads           = n_threads;
    cplan.threadpool          = tp;
    cplan.abort_callback      = cb;
    cplan.abort_callback_data = cb_data;
    return within(kLimit, [&] { return vexo_graph_compute_with(graph, &cplan, recording_forward); });
}

// Checks that exactly workers 0 .. nth-1 computed nodes 0 .. n_done-1, each
// once, and nobody touched the rest.
void expect_computed(const Recorder & r, int n_nodes, int n_done, int nth) {
    EXPECT_EQ(r.errors.load(), 0) << "a barrier let a worker through early";
    for (int k = 0; k < n_nodes; k++) {
        for (int j = 0; j < kMaxThreads; j++) {
            const int want = (k < n_done && j < nth) ? 1 : 0;
            ASSERT_EQ(r.marks[k][j], want) << "node " << k << " worker " << j;
        }
        if (k < n_done && k % 4 == 0) {
            for (int c = 0; c < kChunks; c++) {
                ASSERT_EQ(r.claims[k][c].load(), 1) << "node " << k << " chunk " << c;
            }
        }
    }
    for (int j = 0; j < nth; j++) {
        EXPECT_EQ(r.nth_seen[j], nth) << "worker " << j;
    }
}

// Threads of this process, as the kernel counts them.
int process_threads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

// The thread count once it equals expected, or the last count seen after two
// seconds: a thread that has just handed over its result (such as the one
// behind within()) may still be on its way out when the count is read.
int settled_threads(int expected) {
    int count = process_threads();
    for (int i = 0; i < 200 && count != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = process_threads();
    }
    return count;
}

// The count before a pool is made. ThreadSanitizer starts a helper thread of
// its own with the first thread the process makes; one short-lived thread
// first gets that out of the way. A joined thread can still be counted for a
// moment (join returns before the system has reaped it), so the count is
// taken once its entry has left /proc/self/task (two seconds at most).
int baseline_threads() {
    std::atomic<long> tid{0};
    std::thread([&tid] { tid = syscall(SYS_gettid); }).join();
    const std::string entry = "/proc/self/task/" + std::to_string(tid.load());
    for (int i = 0; i < 200 && access(entry.c_str(), F_OK) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return process_threads();
}

} // namespace

// ---- parameters ---------------------------------------------------------------

TEST(ThreadpoolParams, InitAndDefaultAgree) {
    vexo_threadpool_params p;
    memset(&p, 0x5a, sizeof(p));
    vexo_threadpool_params_init(&p, 7);
    EXPECT_EQ(p.n_threads, 7);
    EXPECT_EQ(p.prio, VEXO_SCHED_PRIO_NORMAL);
    EXPECT_EQ(p.poll, 50u);
    EXPECT_FALSE(p.strict_cpu);
    EXPECT_FALSE(p.paused);
    for (bool cpu : p.cpumask) {
        ASSERT_FALSE(cpu);
    }

    vexo_threadpool_params d = vexo_threadpool_params_default(7);
    EXPECT_TRUE(vexo_threadpool_params_match(&p, &d));
    EXPECT_EQ(d.paused, p.paused);
}

TEST(ThreadpoolParams, MatchComparesAllButPaused) {
    struct Case {
        const char * what;
        void (*change)(vexo_threadpool_params &);
        bool match;
    };
    const Case cases[] = {
        { "paused",     [](vexo_threadpool_params & p) { p.paused = true; },                 true  },
        { "n_threads",  [](vexo_threadpool_params & p) { p.n_threads = 5; },                 false },
        { "prio",       [](vexo_threadpool_params & p) { p.prio = VEXO_SCHED_PRIO_HIGH; },  false },
        { "poll",       [](vexo_threadpool_params & p) { p.poll = 0; },                      false },
        { "strict_cpu", [](vexo_threadpool_params & p) { p.strict_cpu = true; },             false },
        { "first cpu",  [](vexo_threadpool_params & p) { p.cpumask[0] = true; },             false },
        { "last cpu",   [](vexo_threadpool_params & p) { p.cpumask[VEXO_MAX_N_THREADS - 1] = true; }, false },
    };
    for (const Case & c : cases) {
        vexo_threadpool_params a = vexo_threadpool_params_default(4);
        vexo_threadpool_params b = a;
        c.change(b);
        EXPECT_EQ(vexo_threadpool_params_match(&a, &b), c.match) << c.what;
        EXPECT_EQ(vexo_threadpool_params_match(&b, &a), c.match) << c.what;
    }
}

// ---- creation, masks and threads ------------------------------------------------

TEST(Threadpool, StartsOneThreadPerWorkerButTheCallers) {
    const int before = baseline_threads();
    ASSERT_GT(before, 0);

    {
        threadpool_ptr one = new_pool(1);
        ASSERT_TRUE(one);
        EXPECT_EQ(settled_threads(before), before) << "a pool of one thread starts none";
        // its barrier returns at once: nobody else would ever arrive
        within(kLimit, [&] { vexo_barrier(one.get()); });
    }

    const int n = capped_threads(3);
    threadpool_ptr pool = new_pool(n, 0);
    ASSERT_TRUE(pool);
    EXPECT_EQ(settled_threads(before + n - 1), before + n - 1);
    within(kLimit, [&] { pool.reset(); });
    EXPECT_EQ(settled_threads(before), before) << "free joins every worker";
}

TEST(Threadpool, RefusesMoreThreadsThanAGraphCanUse) {
    const int before = baseline_threads();
    for (int n : { VEXO_MAX_N_THREADS + 1, 99999 }) {
        vexo_threadpool_params p;
        vexo_threadpool_params_init(&p, n);
        EXPECT_EQ(vexo_threadpool_new(&p), nullptr) << n;
    }
    EXPECT_EQ(settled_threads(before), before) << "no thread was started";
}

TEST(Threadpool, RecordsCpuMasks) {
    struct Case {
        const char *     what;
        std::vector<int> cpus;       // the parameter mask
        bool             strict;
        std::vector<int> per_worker; // the one CPU each worker records (-1: none)
    };
    // workers 1, 2, 3 take the CPUs in turn, then worker 0 the next one
    const Case cases[] = {
        { "strict over CPUs 2 and 5", { 2, 5 }, true,  { 5, 2, 5, 2 } },
        { "strict wraps past 511",    { 511 },  true,  { 511, 511, 511, 511 } },
        { "strict with no CPU",       {},       true,  { -1, -1, -1, -1 } },
    };
    for (const Case & c : cases) {
        vexo_threadpool_params params = vexo_threadpool_params_default(4);
        params.poll       = 0;
        params.paused     = true; // nothing to compute; the workers just sleep
        params.strict_cpu = c.strict;
        for (int cpu : c.cpus) {
            params.cpumask[cpu] = true;
        }
        threadpool_ptr pool(vexo_threadpool_new(&params));
        ASSERT_TRUE(pool);
        for (int j = 0; j < 4; j++) {
            for (int cpu = 0; cpu < VEXO_MAX_N_THREADS; cpu++) {
                ASSERT_EQ(pool->workers[j].cpumask[cpu], cpu == c.per_worker[j])
                    << c.what << ": worker " << j << " cpu " << cpu;
            }
        }
    }

    // without strict placement every worker records the whole mask
    vexo_threadpool_params params = vexo_threadpool_params_default(3);
    params.paused = true;
    params.cpumask[1] = params.cpumask[7] = params.cpumask[300] = true;
    threadpool_ptr pool(vexo_threadpool_new(&params));
    for (int j = 0; j < 3; j++) {
        EXPECT_EQ(memcmp(pool->workers[j].cpumask, params.cpumask, sizeof(params.cpumask)), 0) << "worker " << j;
    }
}

// ---- computing on the pool ----------------------------------------------------------

// The barrier and the kick-off over pool sizes and polling levels: poll 0
// sends idle workers to sleep at once, poll 50 keeps them spinning between
// back-to-back graphs.
class ThreadpoolBarrier : public ::testing::TestWithParam<std::tuple<int, uint32_t>> {};

TEST_P(ThreadpoolBarrier, PublishesEveryWorkersWrites) {
    const int n = capped_threads(std::get<0>(GetParam()));
    const uint32_t poll = std::get<1>(GetParam());
    if (n < 2) {
        GTEST_SKIP() << "one core: nothing to synchronise";
    }

    auto ctx = new_meta_context();
    auto r = std::make_unique<Recorder>();
    const int n_nodes = 64;
    vexo_cgraph * graph = recorded_graph(ctx.get(), n_nodes, r.get());

    threadpool_ptr pool = new_pool(n, poll);
    ASSERT_TRUE(pool);
    for (int run = 0; run < 20; run++) {
        r->reset();
        ASSERT_EQ(compute(graph, pool.get(), n), VEXO_STATUS_SUCCESS);
        expect_computed(*r, n_nodes, n_nodes, n);
        if (HasFatalFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threadpool, ThreadpoolBarrier,
                         ::testing::Combine(::testing::Values(2, 4), ::testing::Values(0u, 1u, 50u)));

TEST(Threadpool, DisposablePoolWhenThePlanHasNone) {
    const int n = capped_threads(3);
    auto ctx = new_meta_context();
    auto r = std::make_unique<Recorder>();
    vexo_cgraph * graph = recorded_graph(ctx.get(), 16, r.get());

    const int before = baseline_threads();
    r->reset();
    ASSERT_EQ(compute(graph, nullptr, n), VEXO_STATUS_SUCCESS);
    expect_computed(*r, 16, 16, n);
    EXPECT_EQ(settled_threads(before), before) << "the pool made for one computation is freed with it";
}

TEST(Threadpool, FewerThreadsThanThePoolThenMore) {
    const int n = capped_threads(4);
    if (n < 3) {
        GTEST_SKIP() << "needs three cores";
    }
    auto ctx = new_meta_context();
    auto r = std::make_unique<Recorder>();
    const int n_nodes = 24;
    vexo_cgraph * graph = recorded_graph(ctx.get(), n_nodes, r.get());

    threadpool_ptr pool = new_pool(n, 1);
    ASSERT_TRUE(pool);
    // workers at or above the count take no part and do not pass the barrier;
    // the next graph with more threads wakes them
    for (int nth : { 2, n, 1, n - 1, n, 2 }) {
        r->reset();
        ASSERT_EQ(compute(graph, pool.get(), nth), VEXO_STATUS_SUCCESS) << nth << " threads";
        expect_computed(*r, n_nodes, n_nodes, nth);
        if (HasFatalFailure()) {
            return;
        }
    }
}

TEST(Threadpool, CreatedPausedComputesAndStaysRunning) {
    const int n = capped_threads(3);
    auto ctx = new_meta_context();
    auto r = std::make_unique<Recorder>();
    vexo_cgraph * graph = recorded_graph(ctx.get(), 16, r.get());

    threadpool_ptr pool = new_pool(n, 1, /*paused=*/true);
    ASSERT_TRUE(pool);
    EXPECT_TRUE(pool->pause.load());

    for (int run = 0; run < 3; run++) {
        r->reset();
        ASSERT_EQ(compute(graph, pool.get(), n), VEXO_STATUS_SUCCESS);
        expect_computed(*r, 16, 16, n);
        EXPECT_FALSE(pool->pause.load()) << "the kick-off resumes the pool for good";
    }
}

TEST(Threadpool, PauseTwiceThenComputeThenFreeWhilePaused) {
    const int n = capped_threads(3);
    auto ctx = new_meta_context();
    auto r = std::make_unique<Recorder>();
    vexo_cgraph * graph = recorded_graph(ctx.get(), 16, r.get());

    const int before = baseline_threads();
    threadpool_ptr pool = new_pool(n, 50);
    ASSERT_TRUE(pool);

    vexo_threadpool_pause(pool.get());
    vexo_threadpool_pause(pool.get());
    EXPECT_TRUE(pool->pause.load());

    r->reset();
    ASSERT_EQ(compute(graph, pool.get(), n), VEXO_STATUS_SUCCESS);
    expect_computed(*r, 16, 16, n);
    EXPECT_FALSE(pool->pause.load());

    vexo_threadpool_pause(pool.get());
    within(kLimit, [&] { pool.reset(); });
    EXPECT_EQ(settled_threads(before), before) << "freeing a paused pool ends every worker";
}

TEST(Threadpool, SeveralPoolsComputeAtOnce) {
    const int per_pool = 2;
    const int n_pools  = n_cores() / per_pool < 3 ? n_cores() / per_pool : 3;
    if (n_pools < 2) {
        GTEST_SKIP() << "needs four cores";
    }

    struct Job {
        vexo_context_ptr          ctx;
        std::unique_ptr<Recorder> r;
        vexo_cgraph *             graph;
        threadpool_ptr            pool;
        int                       failures = 0;
    };
    std::vector<Job> jobs(n_pools);
    for (Job & job : jobs) {
        job.ctx   = new_meta_context();
        job.r     = std::make_unique<Recorder>();
        job.graph = recorded_graph(job.ctx.get(), 32, job.r.get());
        job.pool  = new_pool(per_pool, 1);
        ASSERT_TRUE(job.pool);
    }

    // each computing thread is worker 0 of its own pool
    within(kLimit, [&] {
        std::vector<std::thread> threads;
        for (Job & job : jobs) {
            threads.emplace_back([&job] {
                for (int run = 0; run < 30; run++) {
                    job.r->reset();
                    vexo_cplan cplan = {};
                    cplan.n_threads  = per_pool;
                    cplan.threadpool = job.pool.get();
                    if (vexo_graph_compute_with(job.graph, &cplan, recording_forward) != VEXO_STATUS_SUCCESS ||
                        job.r->errors.load() != 0 || job.r->marks[31][per_pool - 1] != 1) {
                        job.failures++;
                    }
                }
            });
        }
        for (std::thread & t : threads) {
            t.join();
        }
    });

    for (size_t i = 0; i < jobs.size(); i++) {
        EXPECT_EQ(jobs[i].failures, 0) << "pool " << i;
        expect_computed(*jobs[i].r, 32, 32, per_pool);
    }
}

TEST(Threadpool, GraphWithoutNodesOnSeveralThreads) {
    const int n = capped_threads(3);
    auto ctx = new_meta_context();
    vexo_cgraph * empty = view_chain(ctx.get(), 0);
    auto r = std::make_unique<Recorder>();
    vexo_cgraph * graph = recorded_graph(ctx.get(), 8, r.get());

    threadpool_ptr pool = new_pool(n, 1);
    for (int run = 0; run < 50; run++) {
        ASSERT_EQ(compute(empty, pool.get(), n), VEXO_STATUS_SUCCESS);
    }
    // no worker is left behind in the empty graphs
    r->reset();
    ASSERT_EQ(compute(graph, pool.get(), n), VEXO_STATUS_SUCCESS);
    expect_computed(*r, 8, 8, n);
}

// ---- abort ------------------------------------------------------------------------

namespace {

struct AbortAfter {
    std::atomic<int> calls{0};
    int              stop_at; // answer true at this call
};

bool abort_after(void * data) {
    AbortAfter * a = (AbortAfter *) data;
    return ++a->calls == a->stop_at;
}

} // namespace

TEST(ThreadpoolAbort, StopsAfterTheNodeThatAnsweredTrue) {
    const int n = capped_threads(3);
    const int n_nodes = 12;
    auto ctx = new_meta_context();
    auto r = std::make_unique<Recorder>();
    vexo_cgraph * graph = recorded_graph(ctx.get(), n_nodes, r.get());

    for (bool own_pool : { true, false }) {
        threadpool_ptr pool = own_pool ? new_pool(n, 1) : threadpool_ptr();
        // stopping after the first node, in the middle, and after the last
        for (int k : { 1, 5, n_nodes }) {
            AbortAfter a;
            a.stop_at = k;
            r->reset();
            EXPECT_EQ(compute(graph, pool.get(), n, abort_after, &a), VEXO_STATUS_ABORTED) << "k " << k;
            EXPECT_EQ(a.calls.load(), k) << "asked once after each node, never before the first";
            expect_computed(*r, n_nodes, k, n);

            // the stop point belongs to that computation alone
            r->reset();
            EXPECT_EQ(compute(graph, pool.get(), n), VEXO_STATUS_SUCCESS);
            expect_computed(*r, n_nodes, n_nodes, n);
        }
    }
}

TEST(ThreadpoolAbort, CallbackThatNeverStops) {
    const int n = capped_threads(2);
    auto ctx = new_meta_context();
    auto r = std::make_unique<Recorder>();
    vexo_cgraph * graph = recorded_graph(ctx.get(), 9, r.get());

    AbortAfter a;
    a.stop_at = -1;
    threadpool_ptr pool = new_pool(n, 1);
    r->reset();
    EXPECT_EQ(compute(graph, pool.get(), n, abort_after, &a), VEXO_STATUS_SUCCESS);
    EXPECT_EQ(a.calls.load(), 9);
    expect_computed(*r, 9, 9, n);
}

// Aborting again and again on a pool stresses the hand-over between
// computations: a worker slow to see the stop point must not run on into the
// next graph.
TEST(ThreadpoolAbort, RepeatedAbortsKeepThePoolConsistent) {
    const int n = capped_threads(4);
    if (n < 2) {
        GTEST_SKIP() << "one core";
    }
    const int n_nodes = 8;
    auto ctx = new_meta_context();
    auto r = std::make_unique<Recorder>();
    vexo_cgraph * graph = recorded_graph(ctx.get(), n_nodes, r.get());
    threadpool_ptr pool = new_pool(n, 50);

    for (int run = 0; run < 200; run++) {
        const int k = 1 + run % n_nodes;
        AbortAfter a;
        a.stop_at = k;
        r->reset();
        ASSERT_EQ(compute(graph, pool.get(), n, abort_after, &a), VEXO_STATUS_ABORTED) << "run " << run;
        expect_computed(*r, n_nodes, k, n);
        if (HasFatalFailure()) {
            return;
        }
    }
}

// ---- shared cores: more workers than cores, stalled workers ---------------------------

namespace {

constexpr int kRelayRows = 97; // not a multiple of any thread count used

// A chain of nodes over integer rows: node k computes row i from rows of node
// k-1 that other workers wrote, so a barrier that opens before every worker
// has finished (or that loses a sleeper) shows as a wrong value or a hang.
// The values do not depend on how the rows are split among the workers.
struct Relay {
    std::vector<std::vector<uint32_t>> rows; // rows[k][i]: row i after node k
    int stall_node_every = 0;                // 0: no worker stalls
    std::chrono::microseconds stall{ 0 };    // how long the stalled worker sleeps

    explicit Relay(int n_nodes) : rows(n_nodes, std::vector<uint32_t>(kRelayRows, 0)) {}

    static uint32_t step(const std::vector<uint32_t> * prev, int k, int i) {
        if (prev == nullptr) {
            return (uint32_t) (i * 2654435761u + 1);
        }
        const uint32_t a = (*prev)[(i * 7 + 3) % kRelayRows];
        const uint32_t b = (*prev)[(i + k) % kRelayRows];
        return a * 31u + (b ^ (uint32_t) k);
    }

    // The same chain on one thread.
    std::vector<uint32_t> serial_last() const {
        std::vector<uint32_t> prev(kRelayRows), cur(kRelayRows);
        for (size_t k = 0; k < rows.size(); k++) {
            for (int i = 0; i < kRelayRows; i++) {
                cur[i] = step(k == 0 ? nullptr : &prev, (int) k, i);
            }
            prev.swap(cur);
        }
        return prev;
    }
};

void relay_forward(const vexo_compute_params * params, vexo_tensor * node) {
    Relay * r = (Relay *) node->extra;
    const int k   = node_index(node);
    const int ith = params->ith;
    const int nth = params->nth;

    // one worker, a different one each time, sleeps well past the barrier's
    // spin, so the others yield and sleep while it is away
    if (r->stall_node_every > 0 && k % r->stall_node_every == 0 && ith == k % nth) {
        std::this_thread::sleep_for(r->stall);
    }

    const std::vector<uint32_t> * prev = k == 0 ? nullptr : &r->rows[k - 1];
    for (int i = ith; i < kRelayRows; i += nth) {
        r->rows[k][i] = Relay::step(prev, k, i);
    }
}

vexo_cgraph * relay_graph(vexo_context * ctx, Relay * r) {
    return recorded_graph(ctx, (int) r->rows.size(), r);
}

vexo_status compute_relay(vexo_cgraph * graph, vexo_threadpool * tp, int n_threads) {
    vexo_cplan cplan = {};
    cplan.n_threads  = n_threads;
    cplan.threadpool = tp;
    return within(kLimit, [&] { return vexo_graph_compute_with(graph, &cplan, relay_forward); });
}

} // namespace

// Twice as many workers as cores (so the scheduler preempts some of them at
// the barrier), with a worker asleep for milliseconds every few nodes: every
// thread count gives the one-thread result.
TEST(ThreadpoolSharedCores, StalledWorkerAndMoreWorkersThanCores) {
    const int n_max = std::min(2 * n_cores() + 1, VEXO_MAX_N_THREADS);
    auto ctx = new_meta_context();
    Relay relay(48);
    relay.stall_node_every = 5;
    relay.stall            = std::chrono::milliseconds(3);
    vexo_cgraph * graph = relay_graph(ctx.get(), &relay);
    const std::vector<uint32_t> want = relay.serial_last();

    threadpool_ptr pool = new_pool(n_max, 50);
    ASSERT_TRUE(pool);
    std::vector<int> counts = { 1, 2, 3, n_cores(), n_cores() + 1, n_max };
    for (int nth : counts) {
        if (nth > n_max) {
            continue;
        }
        for (auto & row : relay.rows) {
            std::fill(row.begin(), row.end(), 0u);
        }
        ASSERT_EQ(compute_relay(graph, pool.get(), nth), VEXO_STATUS_SUCCESS) << nth << " threads";
        ASSERT_EQ(relay.rows.back(), want) << nth << " threads";
    }
}

// Many short graphs in a row, with the stalled worker's sleep around the
// barrier's spin bound so that sleepers go down just as the last arriver
// opens the barrier, and on poll 0 (workers sleep between graphs at once) and
// poll 1: no wake-up is lost, or a computation hangs past the limit.
TEST(ThreadpoolSharedCores, NoLostWakeUpAcrossManyShortGraphs) {
    const int n = std::min(n_cores() + 2, VEXO_MAX_N_THREADS);
    auto ctx = new_meta_context();
    Relay relay(4);
    relay.stall_node_every = 1;
    vexo_cgraph * graph = relay_graph(ctx.get(), &relay);
    const std::vector<uint32_t> want = relay.serial_last();

    for (uint32_t poll : { 0u, 1u }) {
        threadpool_ptr pool = new_pool(n, poll);
        ASSERT_TRUE(pool);
        for (int run = 0; run < 400; run++) {
            relay.stall = std::chrono::microseconds((run * 37) % 400);
            const int nth = run % 3 == 0 ? n : 2 + run % (n - 1);
            ASSERT_EQ(compute_relay(graph, pool.get(), nth), VEXO_STATUS_SUCCESS) << "run " << run;
            ASSERT_EQ(relay.rows.back(), want) << "run " << run << ", " << nth << " threads";
        }
    }
}

// ---- the thread count under shared cores ----------------------------------------

// The fit's steps: a graph whose workers lost a quarter of its time to
// other programs (and at least VEXO_FIT_LOST_MIN_US) takes a quarter of the
// threads (at least one) off the count it ran on; the short losses of the
// system's own threads change nothing, however many workers they hit; quiet
// graphs try one more thread after a wait that doubles each time the added
// thread brought the loss back, and starts over once an added thread kept
// its core.
TEST(ThreadpoolFit, StepsDownUnderPreemptionAndTriesAgainLater) {
    vexo_threadpool_fit fit;
    vexo_threadpool_fit_init(&fit, 8);
    EXPECT_EQ(fit.n_threads, 8);

    const int64_t graph_us = 40000; // a token of a large model
    struct step {
        int     n_used;
        int64_t lost_us;
        int     want_threads;
    };
    const step contended[] = {
        { 8, 500, 8 },    // the system's own threads: microseconds here and there
        { 8, 9999, 8 },   // just under a quarter of the graph
        { 8, 10000, 6 },  // a quarter: a quarter fewer
        { 6, 40000, 5 },  // and again, at least one
        { 4, 40000, 3 },  // a graph planned for fewer threads steps down from its own count
        { 8, 40000, 3 },  // never up while contended
    };
    for (const step & s : contended) {
        vexo_threadpool_fit_update(&fit, 8, s.n_used, s.lost_us, graph_us);
        EXPECT_EQ(fit.n_threads, s.want_threads) << s.n_used << " threads, " << s.lost_us << " us lost";
    }

    // a short graph is contended only past the floor: a whole time slice
    vexo_threadpool_fit fit_short;
    vexo_threadpool_fit_init(&fit_short, 8);
    vexo_threadpool_fit_update(&fit_short, 8, 8, VEXO_FIT_LOST_MIN_US - 1, 1000);
    EXPECT_EQ(fit_short.n_threads, 8);
    vexo_threadpool_fit_update(&fit_short, 8, 8, VEXO_FIT_LOST_MIN_US, 1000);
    EXPECT_EQ(fit_short.n_threads, 6);

    // quiet graphs (a little lost counts as quiet, a sixteenth as neither):
    // one more thread after VEXO_FIT_WAIT_FIRST of them
    vexo_threadpool_fit_update(&fit, 8, 3, graph_us / 16, graph_us);
    EXPECT_EQ(fit.n_threads, 3);
    EXPECT_EQ(fit.quiet, 0);
    for (int i = 0; i < VEXO_FIT_WAIT_FIRST - 1; i++) {
        vexo_threadpool_fit_update(&fit, 8, 3, i % 2 == 0 ? 0 : 800, graph_us);
    }
    EXPECT_EQ(fit.n_threads, 3);
    vexo_threadpool_fit_update(&fit, 8, 3, 0, graph_us);
    EXPECT_EQ(fit.n_threads, 4);

    // the added thread is preempted: back down, and the next try waits twice as long
    vexo_threadpool_fit_update(&fit, 8, 4, 40000, graph_us);
    EXPECT_EQ(fit.n_threads, 3);
    for (int i = 0; i < 2 * VEXO_FIT_WAIT_FIRST - 1; i++) {
        vexo_threadpool_fit_update(&fit, 8, 3, 0, graph_us);
    }
    EXPECT_EQ(fit.n_threads, 3);
    vexo_threadpool_fit_update(&fit, 8, 3, 0, graph_us);
    EXPECT_EQ(fit.n_threads, 4);

    // an added thread that keeps its core: the waits start over, up to the pool's size
    int graphs = 0;
    while (fit.n_threads < 8 && graphs < 1000) {
        vexo_threadpool_fit_update(&fit, 8, fit.n_threads, 0, graph_us);
        graphs++;
    }
    EXPECT_EQ(fit.n_threads, 8);
    EXPECT_EQ(graphs, 4 * VEXO_FIT_WAIT_FIRST);
    vexo_threadpool_fit_update(&fit, 8, 8, 0, graph_us);
    EXPECT_EQ(fit.n_threads, 8);

    // the wait never grows past its bound
    for (int i = 0; i < 40; i++) {
        while (!fit.trying) {
            vexo_threadpool_fit_update(&fit, 8, fit.n_threads, 0, graph_us);
        }
        vexo_threadpool_fit_update(&fit, 8, fit.n_threads, 50000, graph_us);
    }
    EXPECT_EQ(fit.wait, VEXO_FIT_WAIT_MAX);

    // one thread is the least
    vexo_threadpool_fit_init(&fit, 8);
    for (int i = 0; i < 10; i++) {
        vexo_threadpool_fit_update(&fit, 8, fit.n_threads, 50000, graph_us);
    }
    EXPECT_EQ(fit.n_threads, 1);
}

// A pool that follows its fit runs the next graph on the fit's count (the
// workers above it take no part), keeps the planned count for a graph whose
// results depend on it, and never exceeds the plan's own count.
TEST(ThreadpoolFit, GraphsRunOnTheFitsCount) {
    const int n = capped_threads(4);
    if (n < 3) {
        GTEST_SKIP() << "needs three cores";
    }
    auto ctx = new_meta_context();
    auto r = std::make_unique<Recorder>();
    const int n_nodes = 8;
    vexo_cgraph * graph = recorded_graph(ctx.get(), n_nodes, r.get());

    threadpool_ptr pool = new_pool(n, 50, false, true);
    ASSERT_TRUE(pool);
    pool->fit.n_threads = 2;
    pool->fit.wait      = VEXO_FIT_WAIT_MAX; // no try of a third thread during the test

    r->reset();
    ASSERT_EQ(compute(graph, pool.get(), n), VEXO_STATUS_SUCCESS);
    expect_computed(*r, n_nodes, n_nodes, 2);

    r->reset();
    ASSERT_EQ(compute(graph, pool.get(), 1), VEXO_STATUS_SUCCESS);
    expect_computed(*r, n_nodes, n_nodes, 1);

    // the loss sums its threads' partial sums: such a graph keeps its count
    vexo_graph_node(graph, n_nodes / 2)->op = VEXO_OP_CROSS_ENTROPY_LOSS;
    r->reset();
    ASSERT_EQ(compute(graph, pool.get(), n), VEXO_STATUS_SUCCESS);
    expect_computed(*r, n_nodes, n_nodes, n);
}
