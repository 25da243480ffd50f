// The CPU backend through the backend interface: computing graphs with a
// thread count, a pool and an abort callback, the work buffer and its
// failure, the operator-support rules, the buffer types, the device and its
// description, and the feature list.
#include "support/temp-files.h"
#include "vexo-cpu/cpu-test.h"
#include "vexo-cpu/vexo-cpu-backend-impl.h"
#include "vexo/backend-fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#if VEXO_TEST_ASAN
// The allocation-failure tests ask for more memory than exists; the
// sanitizer's allocator is to fail such a request, as the system's does,
// rather than end the process.
extern "C" const char * __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

using cpu_test::node;
using vexo_test::assert_regex;
using vexo_test::log_capture;
using vexo_test::no_debugger;

// The deleter makes backend_ptr the sole owner of a backend. Raw pointers handed out with get()
// only borrow it, and unique_ptr skips the deleter for null, so a failed creation needs no special
// handling.
struct backend_deleter {
    void operator()(vexo_backend_t b) const { vexo_backend_free(b); }
};
using backend_ptr = std::unique_ptr<vexo_backend, backend_deleter>;

// Each call creates a separate backend, so settings changed by one test (threads, pool, abort
// callback) stay with that test's backend.
backend_ptr new_backend() {
    return backend_ptr(vexo_backend_cpu_init());
}

// Index 0 is the one index the CPU registry accepts; OnlyDeviceZeroExists checks that index 1 ends
// the process.
vexo_backend_dev_t cpu_device() {
    return vexo_backend_reg_dev_get(vexo_backend_cpu_reg(), 0);
}

// The lookup returns an untyped pointer. The caller must cast it to the exact signature behind
// that name, since the compiler cannot check the match, and the tests assert it is not null before
// calling it.
void * proc(const char * name) {
    return vexo_backend_reg_get_proc_address(vexo_backend_cpu_reg(), name);
}

// ---- a matrix product with data, exact in f16 and f32 --------------------------

// out = w·x for f16 weights [k, m] and f32 activations [k, n]: the
// activations go through the work buffer, converted to f16. Small integers
// and halves keep every product and sum exact, so results compare equal.
struct product_graph {
    // Owns the memory that graph and out point into, so both become invalid when this object is
    // destroyed.
    vexo_context_ptr ctx;
    vexo_cgraph *    graph = nullptr;
    vexo_tensor *    out   = nullptr;
    std::vector<float> expected;

    // Fills both operands, works out the product with plain loops and builds the graph, but
    // computes nothing: out holds no result until a backend has run graph. The dimensions are the
    // shared length k, the m weight rows and the n activation rows.
    product_graph(int64_t k, int64_t m, int64_t n) {
        vexo_init_params params = {};
        // Room for the tensor data, at 2 bytes per f16 weight and 4 per f32 activation or result,
        // plus 8 MiB for the graph and tensor records. For k=64, m=8, n=5 the data is 1024 + 1280
        // + 160 = 2464 bytes.
        params.mem_size = 8 * 1024 * 1024 + (size_t) (k * m * 2 + k * n * 4 + m * n * 4);
        ctx.reset(vexo_init(params));

        vexo_tensor * w = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F16, k, m);
        vexo_tensor * x = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, k, n);
        // Yields whole numbers from -3 to 3. For example i=5, r=0 gives 5 % 7 - 3 = 2, and i=0,
        // r=1 gives 3 - 3 = 0. The factor on r makes neighbouring rows differ, so a mixed-up row
        // shows in the result.
        auto wv = [](int64_t i, int64_t r) { return (float) ((i + 3 * r) % 7 - 3); };
        // Yields -1, -0.5, 0, 0.5 or 1, each of which f16 represents exactly. For example i=1, c=0
        // gives (3 % 5 - 2) * 0.5 = 0.5. A product with a weight is a multiple of 0.5 no larger
        // than 3 in magnitude.
        auto xv = [](int64_t i, int64_t c) { return (float) ((i * 3 + c) % 5 - 2) * 0.5f; };
        for (int64_t r = 0; r < m; r++) {
            for (int64_t i = 0; i < k; i++) {
                ((vexo_fp16_t *) w->data)[r * k + i] = vexo_compute_fp32_to_fp16(wv(i, r));
            }
        }
        for (int64_t c = 0; c < n; c++) {
            for (int64_t i = 0; i < k; i++) {
                ((float *) x->data)[c * k + i] = xv(i, c);
            }
        }
        // The result has shape [m, n], so r must be the inner loop: expected then has the same
        // element order as the memory that result() copies out.
        for (int64_t c = 0; c < n; c++) {
            for (int64_t r = 0; r < m; r++) {
                float sum = 0.0f;
                for (int64_t i = 0; i < k; i++) {
                    // With the largest k used here, 512, a sum stays within 512 * 3 = 1536 in
                    // steps of 0.5. A float holds this exactly, so the order in which the engine
                    // adds the terms cannot change the answer.
                    sum += wv(i, r) * xv(i, c);
                }
                expected.push_back(sum);
            }
        }

        out   = vexo_mul_mat(ctx.get(), w, x);
        graph = vexo_new_graph(ctx.get());
        vexo_build_forward_expand(graph, out);
    }

    // Copies the m * n result values as one flat run, which relies on out being packed. Call it
    // after a successful compute; before that the contents mean nothing.
    std::vector<float> result() const {
        const float * d = (const float *) out->data;
        return std::vector<float>(d, d + vexo_nelements(out));
    }
};

// ---- a node that reports which workers ran it ------------------------------------

struct worker_log {
    // The worker count as last stored by a worker. Workers write it concurrently, hence the
    // atomic; they are all given the same count within a node, so the last store is as good as the
    // first.
    std::atomic<int> nth{0};
    // Counts calls over all nodes and workers, and across repeated computes, because nothing
    // resets it. Two nodes on three workers add 6.
    std::atomic<int> calls{0};
};

// Runs concurrently on the workers of a node, so it touches only the atomics behind userdata. It
// neither reads nor writes tensor data, which is what allows the graph to live in a context that
// holds metadata only.
void log_worker(vexo_tensor * dst, const vexo_tensor * a, int ith, int nth, void * userdata) {
    (void) dst;
    (void) a;
    (void) ith;
    worker_log * log = static_cast<worker_log *>(userdata);
    log->nth.store(nth);
    log->calls.fetch_add(1);
}

// A graph of n custom nodes that each run on every worker.
struct worker_graph {
    vexo_context_ptr ctx = cpu_test::new_meta_context();
    vexo_cgraph *    graph = nullptr;
    // The nodes store the address of this member, so a worker_graph must stay where it was
    // constructed and outlive its computations. Copying or moving the object would leave the nodes
    // reporting to the old one.
    worker_log       log;

    explicit worker_graph(int n_nodes = 1) {
        graph = vexo_new_graph(ctx.get());
        // A plain leaf gives the first custom node a source. Each later node takes the one before
        // it as its source, so expanding the last node pulls the whole chain into the graph in
        // order.
        vexo_tensor * cur = node(ctx.get(), VEXO_OP_NONE, VEXO_TYPE_F32, {8});
        for (int i = 0; i < n_nodes; i++) {
            cur = node(ctx.get(), VEXO_OP_MAP_CUSTOM1, VEXO_TYPE_F32, {8}, {cur});
            // The -1 in the task count's place asks for as many tasks as there are workers. The
            // tests depend on it: they expect the number of calls to be nodes times threads.
            vexo_map_custom1_op_params p = { log_worker, -1, &log };
            vexo_set_op_params(cur, &p, sizeof(p));
        }
        vexo_build_forward_expand(graph, cur);
    }
};

// Callers read results and counters as soon as this returns, without a separate synchronising
// call. That holds because the CPU backend finishes the graph before returning, in spite of the
// name of the interface function; the device also reports no async capability.
vexo_status compute(vexo_backend_t backend, vexo_cgraph * graph) {
    return cpu_test::within(cpu_test::kLimit, [&] { return vexo_backend_graph_compute_async(backend, graph); });
}

// ---- the backend ------------------------------------------------------------------

TEST(CpuBackend, IsCpuOnlyForCpuBackends) {
    backend_ptr backend = new_backend();
    ASSERT_NE(backend, nullptr);
    EXPECT_STREQ(vexo_backend_name(backend.get()), "CPU");
    EXPECT_TRUE(vexo_backend_is_cpu(backend.get()));
    // Null is a valid question here and is answered with false, whereas the setters below treat a
    // null backend as a failed assertion.
    EXPECT_FALSE(vexo_backend_is_cpu(nullptr));
    EXPECT_EQ(vexo_backend_get_device(backend.get()), cpu_device());
    EXPECT_EQ(vexo_backend_get_default_buffer_type(backend.get()), vexo_backend_cpu_buffer_type());

    // the same record with one byte of the identifier changed is another kind
    vexo_guid other;
    // guid points to a 16-byte array, so the identifier is copied out first. Changing it through
    // the pointer would alter the identifier of the real backend too.
    memcpy(other, *backend->guid, sizeof(other));
    // Flipping a bit guarantees a different byte whatever its value was, and using the last byte
    // shows that the comparison covers the full length of the identifier.
    other[15] ^= 1;
    // A shallow copy that shares the context and function table with the real backend. It lives on
    // the stack and must not be passed to vexo_backend_free, since the unique_ptr already owns
    // what it points to.
    vexo_backend impostor = *backend;
    impostor.guid = &other;
    EXPECT_FALSE(vexo_backend_is_cpu(&impostor));

    // the device makes CPU backends too, ignoring its parameter text
    backend_ptr from_device(vexo_backend_dev_init(cpu_device(), "threads=99"));
    EXPECT_TRUE(vexo_backend_is_cpu(from_device.get()));
}

// The impostor differs from a working CPU backend in nothing but its identifier, so a setter that
// ends the process does so because of the identity check and not because of a broken record.
TEST(CpuBackendDeathTest, SettersRefuseOtherBackends) {
    backend_ptr backend = new_backend();
    vexo_guid other = {};
    vexo_backend impostor = *backend;
    impostor.guid = &other;

    const std::vector<std::function<void(vexo_backend_t)>> setters = {
        [](vexo_backend_t b) { vexo_backend_cpu_set_n_threads(b, 2); },
        [](vexo_backend_t b) { vexo_backend_cpu_set_threadpool(b, nullptr); },
        [](vexo_backend_t b) { vexo_backend_cpu_set_abort_callback(b, nullptr, nullptr); },
    };
    // Each death statement runs in a child process, so neither the expected abort nor any change
    // made before it reaches this process, and the same impostor can serve all the setters.
    for (const auto & set : setters) {
        EXPECT_DEATH({ no_debugger(); set(&impostor); }, assert_regex("vexo_backend_is_cpu(backend_cpu)"));
        EXPECT_DEATH({ no_debugger(); set(nullptr); }, assert_regex("vexo_backend_is_cpu(backend_cpu)"));
    }
}

// Takes the setter from the registry rather than calling the CPU function directly, as a caller
// that knows only the backend interface would. The one backend is reused, so the loop also changes
// the thread count between computations.
TEST(CpuBackend, ComputesThroughTheInterfaceOnTheThreadsAsked) {
    backend_ptr backend = new_backend();
    auto set_n_threads = (vexo_backend_set_n_threads_t) proc("vexo_backend_set_n_threads");
    ASSERT_NE(set_n_threads, nullptr);

    for (int n : { 1, 2, 3 }) {
        // The machine may not offer n threads. The expectations below therefore use the capped
        // number; comparing with n could fail on a small machine although the backend did what it
        // was asked.
        const int n_threads = cpu_test::capped_threads(n);
        SCOPED_TRACE(n_threads);
        set_n_threads(backend.get(), n_threads);

        // Checks the thread count itself: with 3 threads and 2 nodes the log must show nth 3 and 6
        // calls. The product that follows checks that the arithmetic is right when split over
        // those threads.
        worker_graph workers(2);
        ASSERT_EQ(compute(backend.get(), workers.graph), VEXO_STATUS_SUCCESS);
        EXPECT_EQ(workers.log.nth.load(), n_threads);
        EXPECT_EQ(workers.log.calls.load(), 2 * n_threads);

        product_graph product(64, 8, 5);
        ASSERT_EQ(compute(backend.get(), product.graph), VEXO_STATUS_SUCCESS);
        EXPECT_EQ(product.result(), product.expected);
    }
}

// The backend must be the same one in all three rounds, because it is the backend that keeps the
// work buffer. The converted activations take k * 9 * 2 bytes: 576 for k=32 and 9216 for k=512, so
// the second round cannot fit in what the first one needed.
TEST(CpuBackend, WorkBufferGrowsForALargerPlanAndIsReused) {
    backend_ptr backend = new_backend();
    vexo_backend_cpu_set_n_threads(backend.get(), cpu_test::capped_threads(2));

    // small, then larger (a buffer that did not grow would be overrun), then
    // small again on the larger buffer
    for (int64_t k : { 32, 512, 32 }) {
        SCOPED_TRACE(k);
        product_graph product(k, 4, 9);
        ASSERT_EQ(compute(backend.get(), product.graph), VEXO_STATUS_SUCCESS);
        EXPECT_EQ(product.result(), product.expected);
    }
}

// A matrix product whose plan needs 2^61 bytes of work buffer: f16 weights
// [2^20, 1] and f32 activations [2^20, 2^40], metadata only.
vexo_cgraph * huge_work_graph(vexo_context * ctx) {
    // The one row of 2^20 weights keeps the result small compared with the activations, so the
    // size of the plan comes from the activations that have to be converted.
    vexo_tensor * w = node(ctx, VEXO_OP_NONE, VEXO_TYPE_F16, { 1 << 20, 1 });
    // Converting 2^20 * 2^40 = 2^60 values to f16 takes 2^61 bytes. Even the 2^62 bytes of the f32
    // tensor itself fit in 64-bit arithmetic, so the request fails as an impossible allocation and
    // not through a size that wrapped to something small.
    vexo_tensor * x = node(ctx, VEXO_OP_NONE, VEXO_TYPE_F32, { 1 << 20, (int64_t) 1 << 40 });
    vexo_tensor * y = node(ctx, VEXO_OP_MUL_MAT, VEXO_TYPE_F32, { 1, (int64_t) 1 << 40 }, { w, x });
    vexo_cgraph * graph = vexo_new_graph(ctx);
    vexo_build_forward_expand(graph, y);
    return graph;
}

// Follows one backend through success, failure and success again. The last step matters most: if
// the failed request left a stale pointer or size behind, the next computation would write into
// memory that is no longer there.
TEST(CpuBackend, FailedWorkBufferIsAllocFailedAndTheBackendRecovers) {
    backend_ptr backend = new_backend();
    vexo_backend_cpu_set_n_threads(backend.get(), 1);

    // a first computation leaves a buffer behind, which the failure releases
    product_graph before(64, 8, 5);
    ASSERT_EQ(compute(backend.get(), before.graph), VEXO_STATUS_SUCCESS);

    // Owns the tensors and the graph of the huge product, so it has to stay alive until the plan
    // request at the end of the test.
    vexo_context_ptr meta = cpu_test::new_meta_context();
    vexo_cgraph * huge = huge_work_graph(meta.get());
    {
        // The inner scope ends this capture before the next computation, so the messages searched
        // are those of the failing call.
        log_capture capture;
        EXPECT_EQ(compute(backend.get(), huge), VEXO_STATUS_ALLOC_FAILED);
        bool reported = false;
        // A match at position 0 fixes the start of the message and leaves the rest open, so
        // details such as a size may follow without breaking the test.
        for (const auto & m : capture.messages()) {
            reported |= m.level == VEXO_LOG_LEVEL_ERROR &&
                        m.text.find("cpu_backend_graph_compute: failed to allocate a work buffer") == 0;
        }
        EXPECT_TRUE(reported);
    }

    // the next computation gets a fresh buffer
    product_graph after(64, 8, 5);
    ASSERT_EQ(compute(backend.get(), after.graph), VEXO_STATUS_SUCCESS);
    EXPECT_EQ(after.result(), after.expected);

    // a plan that cannot have its buffer is not made
    log_capture capture;
    // Creating a plan needs the same buffer up front, so here the failure appears as a null plan
    // where a direct compute returns a status.
    EXPECT_EQ(backend->iface.graph_plan_create(backend.get(), huge), nullptr);
}

// ---- abort callback and plans ------------------------------------------------------

struct abort_state {
    // A plain int is enough as long as a single thread asks at a time. The expected count of 3 for
    // three nodes on up to two workers also shows that the question is put once per node and not
    // once per worker.
    int  calls = 0;
    bool stop  = false;
};

// Returning true asks the engine to stop. The data pointer must be the abort_state registered with
// the callback, and that object must live for as long as the callback can be called.
bool count_and_maybe_stop(void * data) {
    abort_state * s = static_cast<abort_state *>(data);
    s->calls++;
    return s->stop;
}

TEST(CpuBackend, AbortCallbackIsAskedAfterEveryNodeAndStopsTheGraph) {
    backend_ptr backend = new_backend();
    vexo_backend_cpu_set_n_threads(backend.get(), cpu_test::capped_threads(2));
    auto set_abort = (vexo_backend_set_abort_callback_t) proc("vexo_backend_set_abort_callback");
    ASSERT_NE(set_abort, nullptr);

    worker_graph workers(3);
    abort_state state;
    set_abort(backend.get(), count_and_maybe_stop, &state);
    EXPECT_EQ(compute(backend.get(), workers.graph), VEXO_STATUS_SUCCESS);
    EXPECT_EQ(state.calls, 3);

    // Assigns into the existing object, so the address given to set_abort remains the right one
    // and the callback does not have to be registered again.
    state = {};
    state.stop = true;
    EXPECT_EQ(compute(backend.get(), workers.graph), VEXO_STATUS_ABORTED);
    // One call means the graph ended after its first node. Had the remaining two nodes run, the
    // count would be higher.
    EXPECT_EQ(state.calls, 1);

    // cleared again: nothing is asked
    set_abort(backend.get(), nullptr, nullptr);
    // Resets the counter as well, so the 0 expected below proves the callback was not called
    // instead of reflecting the earlier run.
    state = {};
    EXPECT_EQ(compute(backend.get(), workers.graph), VEXO_STATUS_SUCCESS);
    EXPECT_EQ(state.calls, 0);
}

// Sets a stopping callback, makes the plan, then clears the callback on the backend. From there
// the plan and a direct compute must disagree: the plan still aborts, while the direct compute
// uses the current settings and finishes.
TEST(CpuBackend, PlanKeepsTheSettingsItWasMadeWith) {
    backend_ptr backend = new_backend();
    vexo_backend_cpu_set_n_threads(backend.get(), 1);

    // The plan goes on using this object after the backend has let go of it, so it must stay alive
    // until the plan has run for the last time.
    abort_state state;
    state.stop = true;
    vexo_backend_cpu_set_abort_callback(backend.get(), count_and_maybe_stop, &state);

    product_graph product(64, 8, 5);
    vexo_backend_graph_plan_t plan = backend->iface.graph_plan_create(backend.get(), product.graph);
    ASSERT_NE(plan, nullptr);

    // later changes to the backend do not reach the plan
    vexo_backend_cpu_set_abort_callback(backend.get(), nullptr, nullptr);
    EXPECT_EQ(backend->iface.graph_plan_compute(backend.get(), plan), VEXO_STATUS_ABORTED);
    // The graph holds a single product node, so one question is all the plan can ask.
    EXPECT_EQ(state.calls, 1);
    EXPECT_EQ(compute(backend.get(), product.graph), VEXO_STATUS_SUCCESS);
    EXPECT_EQ(product.result(), product.expected);

    // The plan is released through the backend that made it, and before backend_ptr frees that
    // backend at the end of the scope.
    backend->iface.graph_plan_free(backend.get(), plan);
}

// ---- thread pools ---------------------------------------------------------------------

TEST(CpuBackend, AttachingAnotherPoolPausesTheOldOneAndNullDetaches) {
    const int n = cpu_test::capped_threads(2);
    // Both pools are declared ahead of the backend, so they are destroyed after it and a pool that
    // is still attached outlives its user. The explicit reset of the first pool further down is
    // allowed only because it was detached before.
    cpu_test::threadpool_ptr a = cpu_test::new_pool(n);
    cpu_test::threadpool_ptr b = cpu_test::new_pool(n);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    backend_ptr backend = new_backend();
    vexo_backend_cpu_set_n_threads(backend.get(), n);
    auto set_pool = (void (*)(vexo_backend_t, vexo_threadpool_t)) proc("vexo_backend_cpu_set_threadpool");
    ASSERT_NE(set_pool, nullptr);

    // Reads the pool's own atomic pause flag, since the backend interface used here reports
    // nothing about the state of a pool.
    auto paused = [](const cpu_test::threadpool_ptr & p) { return p->pause.load(); };
    worker_graph workers;

    set_pool(backend.get(), a.get());
    EXPECT_FALSE(paused(a));
    // Replacing a pool pauses the outgoing one, so its threads do not keep spinning for work that
    // now goes elsewhere. The incoming pool is left running.
    set_pool(backend.get(), b.get());
    EXPECT_TRUE(paused(a));
    EXPECT_FALSE(paused(b));

    // B computes, then A again: B sleeps, A wakes with its next graph
    ASSERT_EQ(compute(backend.get(), workers.graph), VEXO_STATUS_SUCCESS);
    EXPECT_EQ(workers.log.nth.load(), n);
    set_pool(backend.get(), a.get());
    EXPECT_TRUE(paused(b));
    // The first pool has been paused since the second replaced it. Computing a graph on it has to
    // resume it, otherwise its workers would not take part; the cleared flag on the next line
    // confirms this.
    ASSERT_EQ(compute(backend.get(), workers.graph), VEXO_STATUS_SUCCESS);
    EXPECT_FALSE(paused(a));

    // the same pool again pauses nothing
    set_pool(backend.get(), a.get());
    EXPECT_FALSE(paused(a));

    // NULL detaches and leaves the running pool as it is
    set_pool(backend.get(), nullptr);
    EXPECT_FALSE(paused(a));
    // a pool still attached would be used after it is freed here
    a.reset();
    // With no pool attached the backend still has to supply n workers, because the thread count
    // set on the backend is independent of the pool. The log checks that number afterwards.
    ASSERT_EQ(compute(backend.get(), workers.graph), VEXO_STATUS_SUCCESS);
    EXPECT_EQ(workers.log.nth.load(), n);
}

// ---- operator support -----------------------------------------------------------------

struct support_case {
    // Printed when an expectation fails, which is the only way to tell which row of the table was
    // wrong.
    const char * what;
    // A function rather than a ready tensor, because the table is written before the context that
    // will hold the tensors exists.
    std::function<vexo_tensor *(vexo_context *)> build;
    bool expected;
};

vexo_tensor * leaf(vexo_context * ctx, vexo_type type, std::initializer_list<int64_t> ne = { 64, 4 }) {
    return node(ctx, VEXO_OP_NONE, type, ne);
}

// Products share dimension 0, here 256, which gives whole blocks for block types such as q8_0 (256
// / 32 = 8). The id form holds three [256, 4] matrices, and ids names the matrix for each of the 2
// * 5 activation rows, so its result is [4, 2, 5].
vexo_tensor * mul_mat(vexo_context * ctx, vexo_op op, vexo_type wtype, vexo_type xtype) {
    if (op == VEXO_OP_MUL_MAT_ID) {
        vexo_tensor * as  = node(ctx, VEXO_OP_NONE, wtype, { 256, 4, 3 });
        vexo_tensor * x   = node(ctx, VEXO_OP_NONE, xtype, { 256, 2, 5 });
        vexo_tensor * ids = node(ctx, VEXO_OP_NONE, VEXO_TYPE_I32, { 2, 5 });
        return node(ctx, op, VEXO_TYPE_F32, { 4, 2, 5 }, { as, x, ids });
    }
    return node(ctx, op, VEXO_TYPE_F32, { 4, 5 }, { leaf(ctx, wtype, { 256, 4 }), leaf(ctx, xtype, { 256, 5 }) });
}

// Unlike mul_mat, the operands share dimension 1, here 8, and their lengths in dimension 0 become
// the result's shape: [256, 8] and [4, 8] give [256, 4].
vexo_tensor * out_prod(vexo_context * ctx, vexo_type t0, vexo_type t1) {
    return node(ctx, VEXO_OP_OUT_PROD, VEXO_TYPE_F32, { 256, 4 }, { leaf(ctx, t0, { 256, 8 }), leaf(ctx, t1, { 4, 8 }) });
}

// CPY carries its destination as a second source, while DUP and CONT have just the one and show
// the target type in the node itself. A support rule that looked for the target type in src[1]
// would fail on those two.
vexo_tensor * copy(vexo_context * ctx, vexo_op op, vexo_type from, vexo_type to) {
    vexo_tensor * src = leaf(ctx, from, { 256, 2 });
    if (op == VEXO_OP_CPY) {
        return node(ctx, op, to, { 256, 2 }, { src, leaf(ctx, to, { 256, 2 }) });
    }
    return node(ctx, op, to, { 256, 2 }, { src });
}

// Dimension 2 has length 3 and the positions tensor holds one i32 for each of those steps. The
// optional third source has 32 entries, one per pair of values in a row of 64.
vexo_tensor * rope_back(vexo_context * ctx, int mode, bool with_freq_factors) {
    vexo_tensor * t = node(ctx, VEXO_OP_ROPE_BACK, VEXO_TYPE_F32, { 64, 4, 3 },
                           { leaf(ctx, VEXO_TYPE_F32, { 64, 4, 3 }), leaf(ctx, VEXO_TYPE_I32, { 3 }) });
    if (with_freq_factors) {
        t->src[2] = leaf(ctx, VEXO_TYPE_F32, { 32 });
    }
    // The mode sits in the third integer of the operator parameters, which is where the support
    // rule has to look for it. It is set after the node is built because node() takes no
    // parameters.
    t->op_params[2] = mode;
    return t;
}

TEST(CpuBackend, SupportsOpClaimsOnlyWhatTheEngineComputes) {
    // Accepted and refused rows stand next to each other for the same operator, so a rule that is
    // too generous fails as surely as one that is too strict. Several refusals differ from an
    // accepted row in just one type, which ties the answer to that operand.
    const std::vector<support_case> cases = {
        { "views", [](vexo_context * c) { return node(c, VEXO_OP_PERMUTE, VEXO_TYPE_Q4_0, { 32 }, { leaf(c, VEXO_TYPE_Q4_0, { 32 }) }); }, true },
        { "reshape", [](vexo_context * c) { return node(c, VEXO_OP_RESHAPE, VEXO_TYPE_F32, { 256 }, { leaf(c, VEXO_TYPE_F32) }); }, true },
        { "add", [](vexo_context * c) { return node(c, VEXO_OP_ADD, VEXO_TYPE_F32, { 64, 4 }, { leaf(c, VEXO_TYPE_F32), leaf(c, VEXO_TYPE_F32) }); }, true },

        { "mul_mat f32 x f32", [](vexo_context * c) { return mul_mat(c, VEXO_OP_MUL_MAT, VEXO_TYPE_F32, VEXO_TYPE_F32); }, true },
        { "mul_mat f16 x f32", [](vexo_context * c) { return mul_mat(c, VEXO_OP_MUL_MAT, VEXO_TYPE_F16, VEXO_TYPE_F32); }, true },
        { "mul_mat f16 x f16", [](vexo_context * c) { return mul_mat(c, VEXO_OP_MUL_MAT, VEXO_TYPE_F16, VEXO_TYPE_F16); }, true },
        { "mul_mat bf16 x f32", [](vexo_context * c) { return mul_mat(c, VEXO_OP_MUL_MAT, VEXO_TYPE_BF16, VEXO_TYPE_F32); }, true },
        { "mul_mat f32 x f16", [](vexo_context * c) { return mul_mat(c, VEXO_OP_MUL_MAT, VEXO_TYPE_F32, VEXO_TYPE_F16); }, false },
        { "mul_mat q4_0 x f16", [](vexo_context * c) { return mul_mat(c, VEXO_OP_MUL_MAT, VEXO_TYPE_Q4_0, VEXO_TYPE_F16); }, false },
        // q8_K is only ever the second operand: no kernel takes it as weights
        { "mul_mat q8_K x f32", [](vexo_context * c) { return mul_mat(c, VEXO_OP_MUL_MAT, VEXO_TYPE_Q8_K, VEXO_TYPE_F32); }, false },
        { "mul_mat i32 x f32", [](vexo_context * c) { return mul_mat(c, VEXO_OP_MUL_MAT, VEXO_TYPE_I32, VEXO_TYPE_F32); }, false },
        { "mul_mat_id f16 x f32", [](vexo_context * c) { return mul_mat(c, VEXO_OP_MUL_MAT_ID, VEXO_TYPE_F16, VEXO_TYPE_F32); }, true },
        { "mul_mat_id q8_K x f32", [](vexo_context * c) { return mul_mat(c, VEXO_OP_MUL_MAT_ID, VEXO_TYPE_Q8_K, VEXO_TYPE_F32); }, false },

        { "out_prod f32 x f32", [](vexo_context * c) { return out_prod(c, VEXO_TYPE_F32, VEXO_TYPE_F32); }, true },
        { "out_prod f16 x f32", [](vexo_context * c) { return out_prod(c, VEXO_TYPE_F16, VEXO_TYPE_F32); }, false },
        // q8_1 has no dequantizer at all
        { "out_prod q8_1 x f32", [](vexo_context * c) { return out_prod(c, VEXO_TYPE_Q8_1, VEXO_TYPE_F32); }, false },
        { "out_prod f32 x f16", [](vexo_context * c) { return out_prod(c, VEXO_TYPE_F32, VEXO_TYPE_F16); }, false },

        { "cpy f32 -> f16", [](vexo_context * c) { return copy(c, VEXO_OP_CPY, VEXO_TYPE_F32, VEXO_TYPE_F16); }, true },
        { "cpy f32 -> bf16", [](vexo_context * c) { return copy(c, VEXO_OP_CPY, VEXO_TYPE_F32, VEXO_TYPE_BF16); }, true },
        { "cpy f16 -> f32", [](vexo_context * c) { return copy(c, VEXO_OP_CPY, VEXO_TYPE_F16, VEXO_TYPE_F32); }, true },
        { "cpy f16 -> bf16", [](vexo_context * c) { return copy(c, VEXO_OP_CPY, VEXO_TYPE_F16, VEXO_TYPE_BF16); }, true },
        { "cpy bf16 -> f16", [](vexo_context * c) { return copy(c, VEXO_OP_CPY, VEXO_TYPE_BF16, VEXO_TYPE_F16); }, true },
        { "cpy i32 -> i32", [](vexo_context * c) { return copy(c, VEXO_OP_CPY, VEXO_TYPE_I32, VEXO_TYPE_I32); }, true },
        { "cpy f32 -> i32", [](vexo_context * c) { return copy(c, VEXO_OP_CPY, VEXO_TYPE_F32, VEXO_TYPE_I32); }, false },
        { "cpy i32 -> f32", [](vexo_context * c) { return copy(c, VEXO_OP_CPY, VEXO_TYPE_I32, VEXO_TYPE_F32); }, false },
        { "cpy f32 -> iq2_xxs", [](vexo_context * c) { return copy(c, VEXO_OP_CPY, VEXO_TYPE_F32, VEXO_TYPE_IQ2_XXS); }, false },
        { "cpy f16 -> iq1_m", [](vexo_context * c) { return copy(c, VEXO_OP_CPY, VEXO_TYPE_F16, VEXO_TYPE_IQ1_M); }, false },
        { "cpy q8_1 -> f32", [](vexo_context * c) { return copy(c, VEXO_OP_CPY, VEXO_TYPE_Q8_1, VEXO_TYPE_F32); }, false },
        { "cpy q4_0 -> f16", [](vexo_context * c) { return copy(c, VEXO_OP_CPY, VEXO_TYPE_Q4_0, VEXO_TYPE_F16); }, false },
        { "dup f32 -> iq2_xs", [](vexo_context * c) { return copy(c, VEXO_OP_DUP, VEXO_TYPE_F32, VEXO_TYPE_IQ2_XS); }, false },
        { "cont bf16 -> iq1_s", [](vexo_context * c) { return copy(c, VEXO_OP_CONT, VEXO_TYPE_BF16, VEXO_TYPE_IQ1_S); }, false },
        { "cont f16 -> f16", [](vexo_context * c) { return copy(c, VEXO_OP_CONT, VEXO_TYPE_F16, VEXO_TYPE_F16); }, true },

        { "rope_back normal", [](vexo_context * c) { return rope_back(c, 0, false); }, true },
        { "rope_back neox", [](vexo_context * c) { return rope_back(c, 2, false); }, true },
        { "rope_back vision bit", [](vexo_context * c) { return rope_back(c, 4, false); }, false },
        { "rope_back freq factors", [](vexo_context * c) { return rope_back(c, 0, true); }, false },

        // the recurrent operators that the mamba and rwkv6 weights are placed by
        { "ssm_conv", [](vexo_context * c) { return node(c, VEXO_OP_SSM_CONV, VEXO_TYPE_F32, { 4, 3 }, { leaf(c, VEXO_TYPE_F32), leaf(c, VEXO_TYPE_F32) }); }, true },
        { "ssm_scan", [](vexo_context * c) { return node(c, VEXO_OP_SSM_SCAN, VEXO_TYPE_F32, { 64 }, { leaf(c, VEXO_TYPE_F32), leaf(c, VEXO_TYPE_F32) }); }, true },
        { "rwkv_wkv6", [](vexo_context * c) { return node(c, VEXO_OP_RWKV_WKV6, VEXO_TYPE_F32, { 64, 4 }, { leaf(c, VEXO_TYPE_F32), leaf(c, VEXO_TYPE_F32) }); }, true },

        // the gradient of the unfolding reads an f32 kernel shape and f32 columns
        { "im2col_back f32", [](vexo_context * c) { return node(c, VEXO_OP_IM2COL_BACK, VEXO_TYPE_F32, { 8, 4 }, { leaf(c, VEXO_TYPE_F32), leaf(c, VEXO_TYPE_F32) }); }, true },
        { "im2col_back f16 kernel", [](vexo_context * c) { return node(c, VEXO_OP_IM2COL_BACK, VEXO_TYPE_F32, { 8, 4 }, { leaf(c, VEXO_TYPE_F16), leaf(c, VEXO_TYPE_F32) }); }, false },
        { "im2col_back f16 columns", [](vexo_context * c) { return node(c, VEXO_OP_IM2COL_BACK, VEXO_TYPE_F32, { 8, 4 }, { leaf(c, VEXO_TYPE_F32), leaf(c, VEXO_TYPE_F16) }); }, false },
        { "im2col f16", [](vexo_context * c) { return node(c, VEXO_OP_IM2COL, VEXO_TYPE_F16, { 8, 4 }, { leaf(c, VEXO_TYPE_F16), leaf(c, VEXO_TYPE_F32) }); }, true },
    };

    vexo_context_ptr ctx = cpu_test::new_meta_context();
    // The tensors carry metadata only, so the answer has to come from the operator, the types, the
    // shapes and the parameters. A support check that read tensor data would have nothing to read
    // here.
    for (const support_case & c : cases) {
        EXPECT_EQ(vexo_backend_dev_supports_op(cpu_device(), c.build(ctx.get())), c.expected) << c.what;
    }
}

// Every copy and product the device accepts, over every pair of element
// types, is computed by the engine without ending the process: a rule that
// claims more than the engine serves fails here, in a child process. (Only
// CPY changes the type: the constructors give DUP and CONT their source's.)
TEST(CpuBackendDeathTest, EngineComputesEveryAcceptedTypeCombination) {
    // Runs in the child process of the exit test. It reports its verdict through the exit code: 1
    // when a computation returns a failure, 0 when the loops complete, and a crash or abort counts
    // as neither.
    auto run_all = [] {
        backend_ptr backend = new_backend();
        vexo_backend_cpu_set_n_threads(backend.get(), 1);
        // Shared by the two helpers below and replaced for each pair of types, so a tensor from
        // one pair must not be used in the next.
        vexo_context_ptr ctx;

        auto tensor = [&](vexo_op op, vexo_type type, std::initializer_list<int64_t> ne,
                          std::initializer_list<vexo_tensor *> srcs) {
            vexo_tensor * t = node(ctx.get(), op, type, ne, srcs);
            if (t->data != nullptr) { // rows shorter than a block have no bytes
                // Gives the engine defined input, since fresh context memory need not be cleared.
                memset(t->data, 0, vexo_nbytes(t));
            }
            return t;
        };
        // A combination the device refuses is skipped, so the test compares the claim with the
        // engine in one direction: what is accepted must compute. Refusing too much is caught by
        // the table in the previous test.
        auto try_node = [&](vexo_tensor * t, const std::string & what) {
            if (!vexo_backend_dev_supports_op(cpu_device(), t)) {
                return;
            }
            // Written before computing, so that when the engine ends the process the last line on
            // stderr names the combination responsible.
            fprintf(stderr, "computing %s\n", what.c_str());
            // Eight slots are plenty for one node and its two sources, and a small graph leaves
            // the 1 MiB context to the tensor data.
            vexo_cgraph * graph = vexo_new_graph_custom(ctx.get(), 8, false);
            vexo_build_forward_expand(graph, t);
            if (vexo_backend_graph_compute_async(backend.get(), graph) != VEXO_STATUS_SUCCESS) {
                fprintf(stderr, "failed: %s\n", what.c_str());
                exit(1);
            }
        };

        for (int a = 0; a < VEXO_TYPE_COUNT; a++) {
            const vexo_type ta = (vexo_type) a;
            if (vexo_blck_size(ta) == 0) {
                continue; // removed slot
            }
            const std::string na = vexo_type_name(ta);
            // Visits ordered pairs, so a x b and b x a are separate cases; the rules treat the two
            // operands differently.
            for (int b = 0; b < VEXO_TYPE_COUNT; b++) {
                const vexo_type tb = (vexo_type) b;
                if (vexo_blck_size(tb) == 0) {
                    continue;
                }
                const std::string nb = vexo_type_name(tb);
                vexo_init_params params = {};
                // Enough for one pair: an f64 source of shape [256, 8], the largest shape here,
                // takes 16 KiB. Replacing the context on each round keeps the total from growing
                // with the square of the number of types.
                params.mem_size = 1024 * 1024;
                ctx.reset(vexo_init(params));
                vexo_tensor * src = tensor(VEXO_OP_NONE, ta, { 256, 2 }, {});
                try_node(tensor(VEXO_OP_CPY, tb, { 256, 2 }, { src, tensor(VEXO_OP_NONE, tb, { 256, 2 }, {}) }),
                         "cpy " + na + " -> " + nb);
                try_node(tensor(VEXO_OP_MUL_MAT, VEXO_TYPE_F32, { 4, 5 },
                                { tensor(VEXO_OP_NONE, ta, { 256, 4 }, {}), tensor(VEXO_OP_NONE, tb, { 256, 5 }, {}) }),
                         "mul_mat " + na + " x " + nb);
                // The second operand has rows of 4 values, shorter than a block of the block
                // types. That is the case for which the tensor helper checks for missing data
                // before clearing it.
                try_node(tensor(VEXO_OP_OUT_PROD, VEXO_TYPE_F32, { 256, 4 },
                                { tensor(VEXO_OP_NONE, ta, { 256, 8 }, {}), tensor(VEXO_OP_NONE, tb, { 4, 8 }, {}) }),
                         "out_prod " + na + " x " + nb);
            }
        }
        // EXPECT_EXIT requires the child to exit by itself. If the lambda simply returned, the
        // test would fail even though every computation had succeeded.
        exit(0);
    };
    EXPECT_EXIT({ no_debugger(); run_all(); }, testing::ExitedWithCode(0), "");
}

// The engine computes every operator: with f32 operands throughout (which
// every type rule accepts) the device takes each one, and only a value
// outside the enumeration is refused.
TEST(CpuBackend, SupportsOpAcceptsEveryOperator) {
    vexo_context_ptr ctx = cpu_test::new_meta_context();
    // Asks two separate questions for each operator value: whether the engine's own table lists
    // it, and whether the device accepts a node of that kind. An operator added to one but not the
    // other is reported by name.
    for (int op = 0; op < VEXO_OP_COUNT; op++) {
        EXPECT_TRUE(vexo_cpu_op_is_computed((vexo_op) op)) << vexo_op_name((vexo_op) op);
        vexo_tensor * t = node(ctx.get(), (vexo_op) op, VEXO_TYPE_F32, { 64, 4 },
                               { leaf(ctx.get(), VEXO_TYPE_F32), leaf(ctx.get(), VEXO_TYPE_F32) });
        EXPECT_TRUE(vexo_backend_dev_supports_op(cpu_device(), t)) << vexo_op_name((vexo_op) op);
    }
    EXPECT_FALSE(vexo_cpu_op_is_computed(VEXO_OP_COUNT));
    // Starts as an f32 addition, which the device accepts, and then has only its operator
    // replaced. The refusal can therefore come from nothing but the value outside the enumeration.
    vexo_tensor * beyond = node(ctx.get(), VEXO_OP_ADD, VEXO_TYPE_F32, { 64, 4 },
                                { leaf(ctx.get(), VEXO_TYPE_F32), leaf(ctx.get(), VEXO_TYPE_F32) });
    beyond->op = VEXO_OP_COUNT;
    EXPECT_FALSE(vexo_backend_dev_supports_op(cpu_device(), beyond));
}

TEST(CpuBackend, SupportsOpRefusesSourcesOutsideHostMemory) {
    // A made-up buffer type that declares its memory not readable by the host, which stands for a
    // device's own memory without needing such a device.
    vexo_test::fake_buft device_memory;
    device_memory.is_host = vexo_test::fake_buft::answer::no;
    vexo_test::buffer_ptr foreign(vexo_backend_buft_alloc_buffer(device_memory.get(), 4096));
    vexo_test::buffer_ptr host(vexo_backend_buft_alloc_buffer(vexo_backend_cpu_buffer_type(), 4096));
    vexo_test::buffer_ptr repacked(vexo_backend_buft_alloc_buffer(vexo_backend_cpu_aarch64_buffer_type(), 4096));
    ASSERT_NE(foreign, nullptr);
    ASSERT_NE(host, nullptr);
    ASSERT_NE(repacked, nullptr);

    vexo_context_ptr ctx = cpu_test::new_meta_context();
    // Only the second source gets a buffer; the node and its first source have none. The two calls
    // differ in that buffer alone, so the rule is shown to look past the first source.
    auto add_with_src1_in = [&](vexo_backend_buffer_t buffer) {
        vexo_tensor * b = leaf(ctx.get(), VEXO_TYPE_F32);
        b->buffer = buffer;
        return node(ctx.get(), VEXO_OP_ADD, VEXO_TYPE_F32, { 64, 4 }, { leaf(ctx.get(), VEXO_TYPE_F32), b });
    };
    EXPECT_TRUE(vexo_backend_dev_supports_op(cpu_device(), add_with_src1_in(host.get())));
    EXPECT_FALSE(vexo_backend_dev_supports_op(cpu_device(), add_with_src1_in(foreign.get())));

    // weights in the repacking type: it declines them, and the memory is not
    // plain host memory, so the device refuses the product
    vexo_tensor * product = mul_mat(ctx.get(), VEXO_OP_MUL_MAT, VEXO_TYPE_F32, VEXO_TYPE_F32);
    // The product is accepted while its weights have no buffer. The same node is then asked about
    // again with only that buffer changed, which rules out its types and shapes as the reason for
    // the refusal.
    EXPECT_TRUE(vexo_backend_dev_supports_op(cpu_device(), product));
    product->src[0]->buffer = repacked.get();
    EXPECT_FALSE(vexo_backend_dev_supports_op(cpu_device(), product));
    // views read nothing and stay accepted wherever their source is
    vexo_tensor * view = node(ctx.get(), VEXO_OP_VIEW, VEXO_TYPE_F32, { 64 }, { product->src[0] });
    EXPECT_TRUE(vexo_backend_dev_supports_op(cpu_device(), view));
}

// ---- buffer types ------------------------------------------------------------------------

TEST(CpuBackend, DeviceBufferTypes) {
    vexo_backend_dev_t dev = cpu_device();
    EXPECT_EQ(vexo_backend_dev_buffer_type(dev), vexo_backend_cpu_buffer_type());
    // The device offers no separate host buffer type, in agreement with the false host_buffer
    // capability checked in DevicePropsAndMemory.
    EXPECT_EQ(vexo_backend_dev_host_buffer_type(dev), nullptr);

    // Aligned to 32 bytes, the same alignment the repacking buffer type reports, and static, so
    // the storage outlives the buffer that wraps it.
    alignas(32) static uint8_t memory[256];
    // Wraps the given memory without copying it, as the base address check shows. The last
    // argument, 2^30, is far above the 256 bytes supplied, and the buffer still reports the size
    // it was given.
    vexo_test::buffer_ptr mapped(vexo_backend_dev_buffer_from_host_ptr(dev, memory, sizeof(memory), 1 << 30));
    ASSERT_NE(mapped, nullptr);
    EXPECT_STREQ(vexo_backend_buffer_name(mapped.get()), "CPU_Mapped");
    EXPECT_EQ(vexo_backend_buffer_get_base(mapped.get()), (void *) memory);
    EXPECT_EQ(vexo_backend_buffer_get_size(mapped.get()), sizeof(memory));

    vexo_test::fake_buft device_memory;
    device_memory.is_host = vexo_test::fake_buft::answer::no;
    vexo_test::fake_buft other_host;
    other_host.is_host = vexo_test::fake_buft::answer::yes;

    EXPECT_TRUE(vexo_backend_dev_supports_buft(dev, vexo_backend_cpu_buffer_type()));
    EXPECT_TRUE(vexo_backend_dev_supports_buft(dev, vexo_backend_buffer_get_type(mapped.get())));
    EXPECT_TRUE(vexo_backend_dev_supports_buft(dev, other_host.get()));
    // Accepted although this type says it is not host memory, so host memory cannot be the whole
    // rule: the device has to recognise its own extra types as well. The fake device type on the
    // next line, also not host memory, is refused.
    EXPECT_TRUE(vexo_backend_dev_supports_buft(dev, vexo_backend_cpu_aarch64_buffer_type()));
    EXPECT_FALSE(vexo_backend_dev_supports_buft(dev, device_memory.get()));
}

TEST(CpuBackend, ExtraBufferTypesAreTheRepackingTypeThenNull) {
    auto get_extra = (vexo_backend_dev_get_extra_bufts_t) proc("vexo_backend_dev_get_extra_bufts");
    ASSERT_NE(get_extra, nullptr);
    // The list ends with a null entry and carries no count, so a caller walks it until null. The
    // first entry is asserted before the second is read for that reason.
    vexo_backend_buffer_type_t * list = get_extra(cpu_device());
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list[0], vexo_backend_cpu_aarch64_buffer_type());
    EXPECT_EQ(list[1], nullptr);

    vexo_backend_buffer_type_t repack = list[0];
    EXPECT_STREQ(vexo_backend_buft_name(repack), "CPU_AARCH64");
    EXPECT_EQ(vexo_backend_buft_get_alignment(repack), 32u);
    // SIZE_MAX means that the type sets no limit of its own on the size of a buffer.
    EXPECT_EQ(vexo_backend_buft_get_max_size(repack), SIZE_MAX);
    EXPECT_FALSE(vexo_backend_buft_is_host(repack));
    EXPECT_EQ(vexo_backend_buft_get_device(repack), cpu_device());
}

TEST(CpuBackend, RepackingBufferKeepsTheStoredLayout) {
    vexo_test::buffer_ptr buffer(vexo_backend_buft_alloc_buffer(vexo_backend_cpu_aarch64_buffer_type(), 1024));
    ASSERT_NE(buffer, nullptr);
    EXPECT_STREQ(vexo_backend_buffer_name(buffer.get()), "CPU_AARCH64");
    ASSERT_NE(vexo_backend_buffer_get_base(buffer.get()), nullptr);
    // Checks the address actually handed out, not just the alignment the type promises.
    EXPECT_EQ((uintptr_t) vexo_backend_buffer_get_base(buffer.get()) % 32, 0u);

    vexo_context_ptr ctx = cpu_test::new_meta_context();
    vexo_tensor * w = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 8, 4);
    // An arbitrary non-null marker that the test does not dereference. Without it, a placement
    // that left extra alone could pass the null check below by luck.
    w->extra = (void *) 0x1; // whatever was there: placing the tensor sets it
    // The tensor comes from a metadata-only context and has no data until this call places it at
    // the start of the buffer. The set and get below depend on it.
    vexo_backend_tensor_alloc(buffer.get(), w, vexo_backend_buffer_get_base(buffer.get()));
    EXPECT_EQ(w->extra, nullptr);

    std::vector<float> in(32), out(32, 0.0f);
    for (size_t i = 0; i < in.size(); i++) {
        // Gives 32 distinct values from -7.5 to 23.5, all exact in f32, so a moved or dropped
        // element shows up in a plain comparison.
        in[i] = (float) i - 7.5f;
    }
    vexo_backend_tensor_set(w, in.data(), 0, in.size() * sizeof(float));
    vexo_backend_tensor_get(w, out.data(), 0, out.size() * sizeof(float));
    EXPECT_EQ(out, in);

    // a product over it is declined by the type's own rule too
    vexo_tensor * x = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 8, 3);
    vexo_tensor * y = node(ctx.get(), VEXO_OP_MUL_MAT, VEXO_TYPE_F32, { 4, 3 }, { w, x });
    // The context pointer of this buffer type is untyped. The cast is valid only because the type
    // stores an extra_buffer_type there, so it must not be applied to other buffer types.
    auto * extra = static_cast<vexo::cpu::extra_buffer_type *>(vexo_backend_cpu_aarch64_buffer_type()->context);
    EXPECT_FALSE(extra->supports_op(cpu_device(), y));
    // Null traits mean the type brings no kernel of its own for this product, which agrees with
    // the refusal from supports_op on the line before.
    EXPECT_EQ(extra->get_tensor_traits(y), nullptr);
}

// ---- the device ----------------------------------------------------------------------------

TEST(CpuBackend, DevicePropsAndMemory) {
    vexo_backend_dev_t dev = cpu_device();
    EXPECT_STREQ(vexo_backend_dev_name(dev), "CPU");
    EXPECT_EQ(vexo_backend_dev_type(dev), VEXO_BACKEND_DEVICE_TYPE_CPU);
    EXPECT_EQ(vexo_backend_dev_backend_reg(dev), vexo_backend_cpu_reg());
    EXPECT_EQ(vexo_backend_dev_description(dev), vexo_cpu_read_description("/proc/cpuinfo"));

    // Both start at 1, so the zeros expected below must have been written by the call.
    size_t free_bytes = 1, total_bytes = 1;
    vexo_backend_dev_memory(dev, &free_bytes, &total_bytes);
    EXPECT_EQ(free_bytes, 0u);
    EXPECT_EQ(total_bytes, 0u);

    vexo_backend_dev_props props;
    // Fills the record with non-zero bytes first, so a field that get_props forgets to set does
    // not pass as zero, null or false by accident.
    memset(&props, 0xff, sizeof(props));
    vexo_backend_dev_get_props(dev, &props);
    EXPECT_STREQ(props.name, "CPU");
    EXPECT_STREQ(props.description, vexo_backend_dev_description(dev));
    EXPECT_EQ(props.memory_free, 0u);
    EXPECT_EQ(props.memory_total, 0u);
    EXPECT_EQ(props.type, VEXO_BACKEND_DEVICE_TYPE_CPU);
    EXPECT_FALSE(props.caps.async);
    EXPECT_FALSE(props.caps.host_buffer);
    EXPECT_TRUE(props.caps.buffer_from_host_ptr);
    EXPECT_FALSE(props.caps.events);

    // Passing a null operator shows that the answer does not depend on the operator at all.
    EXPECT_FALSE(vexo_backend_dev_offload_op(dev, nullptr));
    // A null event goes together with the false events capability above, so callers that test
    // either one reach the same conclusion.
    EXPECT_EQ(vexo_backend_event_new(dev), nullptr);
}

TEST(CpuBackendDeathTest, OnlyDeviceZeroExists) {
    // An index out of range ends the process through an assertion instead of returning null, so
    // callers have to check the device count first.
    EXPECT_DEATH({ no_debugger(); vexo_backend_reg_dev_get(vexo_backend_cpu_reg(), 1); }, assert_regex("index == 0"));
}

TEST(CpuBackend, DescriptionIsTheFirstModelNameLineWithAColon) {
    struct description_case {
        const char * what;
        std::string  cpuinfo;
        std::string  expected;
    };
    // In the first row the outer blanks, tab and carriage return are trimmed while the double
    // space inside the name stays. In the long row a piece holds 1023 characters, of which the
    // key, colon and blanks take 13, leaving 1010 of the 1500 letters; the remainder arrives as
    // further pieces that do not start with the key.
    const std::vector<description_case> cases = {
        { "tab before the colon, blanks around the value",
          "processor\t: 0\nmodel name\t:  Intel(R) Xeon(R)  CPU \t\r\nmodel name\t: second\n", "Intel(R) Xeon(R)  CPU" },
        { "a line without a colon is passed over", "model name is unknown\nmodel name : Real One\n", "Real One" },
        { "only the first colon separates", "model name: A:B\n", "A:B" },
        { "an empty value", "model name\t:\t \n", "" },
        { "no model name line", "vendor_id : GenuineIntel\ncpu MHz : 1\n", "CPU" },
        { "an empty file", "", "CPU" },
        { "indented key does not count", " model name : X\nmodel name : Y\n", "Y" },
        { "a long line is read in pieces", "model name : " + std::string(1500, 'x') + "\n",
          std::string(1023 - 13, 'x') },
        { "no line end at all", "model name : last", "last" },
    };

    // One file serves all the cases. It is rewritten in full each time, so nothing from a longer
    // earlier text can remain behind a shorter one.
    const test_support::temp_file file(std::string{});
    for (const description_case & c : cases) {
        // Written as raw bytes, which keeps carriage returns and a missing final newline exactly
        // as the case spells them.
        file.rewrite(std::vector<uint8_t>(c.cpuinfo.begin(), c.cpuinfo.end()));
        EXPECT_EQ(vexo_cpu_read_description(file.c_str()), c.expected) << c.what;
    }
    // A file that cannot be opened gives the same fallback as one without a model name, so the
    // description is usable in either case.
    EXPECT_EQ(vexo_cpu_read_description("/nonexistent/cpuinfo"), "CPU");
}

// ---- features ------------------------------------------------------------------------------

TEST(CpuBackend, FeatureListOfThisBuild) {
    auto get_features = (vexo_backend_get_features_t) proc("vexo_backend_get_features");
    ASSERT_NE(get_features, nullptr);

    std::vector<std::string> found;
    const vexo_backend_feature * f = get_features(vexo_backend_cpu_reg());
    // The list is closed by an entry with a null name. The loop leaves f on that entry, which is
    // why its value can be checked afterwards.
    for (; f->name != nullptr; f++) {
        found.push_back(std::string(f->name) + "=" + f->value);
    }
    EXPECT_EQ(f->value, nullptr);
    // Compares order as well as content, and the expected names hold for the instruction sets this
    // build enables. Building with other options calls for a different list here.
    EXPECT_EQ(found, (std::vector<std::string>{ "SSE3=1", "SSSE3=1", "ORVIKFILE=1", "AARCH64_REPACK=1" }));
    // the same list every time
    EXPECT_EQ(get_features(vexo_backend_cpu_reg()), get_features(vexo_backend_cpu_reg()));
}

} // namespace
