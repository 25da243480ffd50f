// The multi-backend scheduler over backends made in the test (an accelerator
// "ACC" whose memory the CPU cannot use, and a "CPU"): backend assignment by
// memory, weights, pins and the expansion sweeps; splits, their input copies
// and limits; the derived graph; the debug dump; reservation, placement and
// re-planning; computation with copies, events and the evaluation callback;
// and the fatal checks.
#include "sched-fixture.h"

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace vexo_test;

namespace {

// xv and the weights of make_chain() have this length, and ref() indexes both up to it, so a
// larger N needs a longer xv as well.
const int N = 4; // elements of every tensor in the chains

// Members are destroyed in reverse order of declaration: weight buffers go first, then the
// contexts holding their tensors, then the backends, then the ACC memory type and the trace the
// backends point to. Schedulers are locals of the tests, so they are gone before any of these.
// Keep new members in an order that preserves this.
class Sched : public testing::Test {
protected:
    call_trace   trace;
    fake_buft    acc_mem; // host memory under a type of its own: only ACC can use it
    fake_backend acc{ "ACC", nullptr, &trace };
    fake_backend cpu{ "CPU", vexo_backend_cpu_buffer_type(), &trace };

    // Room for 2048 tensor headers and eight graphs of the 1024-node size that graph_of() creates.
    // One test may build several chains in it, since nothing is released before the fixture ends.
    context_ptr ctx = new_context(2048 * vexo_tensor_overhead() + 8 * vexo_graph_overhead_custom(1024, false), true);
    std::vector<context_ptr> weight_ctxs;
    std::vector<buffer_ptr>  weight_buffers;

    // acc is constructed without a buffer type, so it is filled in here, after the name and host
    // answer of acc_mem are set. The CPU type on the second backend matters too: creating a
    // scheduler is fatal unless the last backend is a CPU device.
    void SetUp() override {
        acc_mem.name    = "ACC";
        acc_mem.is_host = fake_buft::answer::yes;
        acc.buft        = acc_mem.get();
        cpu.type        = VEXO_BACKEND_DEVICE_TYPE_CPU;
    }

    // The order of the list is the priority order, and a position in it is the backend id seen in
    // node_backend_ids and splits. With { &acc, &cpu }, ACC is 0 and CPU is 1. A CPU device has to
    // come last.
    sched_ptr make(std::vector<fake_backend *> list, bool parallel = false, size_t graph_size = 1024) {
        std::vector<vexo_backend_t> backends;
        for (fake_backend * f : list) {
            backends.push_back(f->get());
        }
        return sched_ptr(vexo_backend_sched_new(backends.data(), nullptr, (int) backends.size(), graph_size, parallel));
    }

    // The tensor has no memory yet. Call set() on it only after vexo_backend_sched_alloc_graph()
    // has placed the graph that reads it.
    vexo_tensor * input(const std::string & name) {
        vexo_tensor * t = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, N);
        vexo_set_name(t, name.c_str());
        vexo_set_input(t);
        return t;
    }

    // A tensor of its own weight buffer of the given type, filled with values.
    vexo_tensor * weight(vexo_backend_buffer_type_t buft, const std::string & name, const std::vector<float> & v) {
        // A context per weight lets the allocation below place this one tensor alone, in the
        // requested memory type. The context and the buffer stay in the fixture's vectors, so the
        // tensor remains valid for the whole test.
        weight_ctxs.push_back(new_context(4 * vexo_tensor_overhead(), true));
        vexo_tensor * t = vexo_new_tensor_1d(weight_ctxs.back().get(), VEXO_TYPE_F32, (int64_t) v.size());
        vexo_set_name(t, name.c_str());
        // This allocates at once. A weight in ACC memory therefore has to be created while
        // acc_mem.fail_alloc is false.
        weight_buffers.emplace_back(vexo_backend_alloc_ctx_tensors_from_buft(weight_ctxs.back().get(), buft));
        // The usage mark is what makes the buffer count as weights when the scheduler assigns the
        // operations that read it. Without it, the cases where a weight pulls its consumer to a
        // backend would lose their cause.
        vexo_backend_buffer_set_usage(weight_buffers.back().get(), VEXO_BACKEND_BUFFER_USAGE_WEIGHTS);
        vexo_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
        return t;
    }

    // Creates a new graph on each call and adds the root with everything it depends on, sources
    // before their users. The chain tests rely on that order when they compare node lists.
    vexo_cgraph * graph_of(vexo_tensor * root) {
        vexo_cgraph * g = vexo_new_graph_custom(ctx.get(), 1024, false);
        vexo_build_forward_expand(g, root);
        return g;
    }

    // Goes through the backend interface instead of writing to the data pointer, so it works for
    // whichever buffer the tensor was placed in.
    static void set(vexo_tensor * t, const std::vector<float> & v) {
        vexo_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    }
    // Sizes the result by element count times sizeof(float), so it is meant for F32 tensors.
    // Pending work has to be synchronized first for the values to be final.
    static std::vector<float> get(const vexo_tensor * t) {
        std::vector<float> v((size_t) vexo_nelements(t));
        vexo_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        return v;
    }

    // A chain over the input x: '-' is n_i = 2 * n_{i-1}; 'A' and 'C' add a
    // weight held in ACC or CPU memory. ref() computes the chain on the host.
    struct chain {
        vexo_tensor * x = nullptr;
        std::vector<vexo_tensor *> nodes;
        std::vector<std::vector<float>> w; // weight values per node (empty for '-')
        std::string kinds;
        vexo_cgraph * g = nullptr;

        // Repeats the chain on plain floats. For kinds "-A" and a first input element of 1, node 0
        // gives 2, and node 1 adds its weight 10 * (1 + 1) + 0 = 20, giving 22.
        std::vector<float> ref(const std::vector<float> & xv) const {
            std::vector<float> v = xv;
            for (size_t i = 0; i < kinds.size(); i++) {
                for (int j = 0; j < N; j++) {
                    v[j] = kinds[i] == '-' ? v[j] * 2.0f : v[j] + w[i][j];
                }
            }
            return v;
        }
    };

    // Builds the nodes in order, each reading the one before it, and ends with a graph rooted at
    // the last. Weights are allocated here, while nodes and input wait for the scheduler. The
    // names n0, n1 and so on are part of the contract: tests decline, list and observe nodes by
    // them.
    chain make_chain(const std::string & kinds) {
        chain c;
        c.kinds = kinds;
        c.x = input("x");
        vexo_tensor * prev = c.x;
        for (size_t i = 0; i < kinds.size(); i++) {
            vexo_tensor * t;
            if (kinds[i] == '-') {
                t = vexo_scale(ctx.get(), prev, 2.0f);
                // An empty entry keeps w indexed by node number, so ref() can use w[i] without a
                // separate weight counter.
                c.w.emplace_back();
            } else {
                std::vector<float> wv;
                for (int j = 0; j < N; j++) {
                    // Values differ by node and by element: node 1 gets 20, 21, 22, 23 and node 3
                    // gets 40, 41, 42, 43. A weight or a copy that ends up at the wrong node then
                    // changes the result.
                    wv.push_back(10.0f * (float) (i + 1) + (float) j);
                }
                t = vexo_add(ctx.get(), prev, weight(kinds[i] == 'A' ? acc.buft : cpu.buft, "w" + std::to_string(i), wv));
                c.w.push_back(wv);
            }
            vexo_format_name(t, "n%zu", i);
            c.nodes.push_back(t);
            prev = t;
        }
        c.g = graph_of(prev);
        return c;
    }

    // First letters of the backends of the nodes: "AAC" for ACC, ACC, CPU.
    static std::string letters(vexo_backend_sched_t s, const chain & c) {
        // A '?' stands for a node without an assignment. Backends are told apart by the first
        // letter alone, so this suits the ACC and CPU pair but not ACC next to AC2.
        std::string out;
        for (vexo_tensor * n : c.nodes) {
            vexo_backend_t b = vexo_backend_sched_get_tensor_backend(s, n);
            out += b ? vexo_backend_name(b)[0] : '?';
        }
        return out;
    }

    // Picks the node names whose letter in expected matches, in chain order, which is also the
    // order of computation. expected is indexed by node, so it needs at least one letter per node.
    static std::vector<std::string> names_on(const chain & c, const std::string & expected, char letter) {
        std::vector<std::string> names;
        for (size_t i = 0; i < c.nodes.size(); i++) {
            if (expected[i] == letter) {
                names.push_back(c.nodes[i]->name);
            }
        }
        return names;
    }

    // Waits for the backends even when the computation failed, and returns the status of the
    // computation itself. Tests that inspect the exact call trace call the async function
    // directly, because the wait here would add entries.
    static vexo_status compute(vexo_backend_sched_t s, vexo_cgraph * g) {
        const vexo_status st = vexo_backend_sched_graph_compute_async(s, g);
        vexo_backend_sched_synchronize(s);
        return st;
    }
};

// Small binary fractions: doubling them and adding whole-number weights is exact in float, so
// results can be compared with EXPECT_EQ instead of a tolerance.
const std::vector<float> xv = { 1.0f, -2.0f, 3.5f, 0.25f };

// ---- one backend ------------------------------------------------------------

TEST_F(Sched, OnlyCpuIsOneSplitWithoutCopiesOverTheSameGraph) {
    // The case with nothing to move: a CPU weight, a CPU input and one backend. The derived graph
    // has to hold the very same tensor pointers as the caller's graph, not equal-looking
    // duplicates.
    sched_ptr s = make({ &cpu });
    chain c = make_chain("-C-");

    ASSERT_TRUE(vexo_backend_sched_alloc_graph(s.get(), c.g));
    EXPECT_EQ(vexo_backend_sched_get_n_splits(s.get()), 1);
    EXPECT_EQ(vexo_backend_sched_get_n_copies(s.get()), 1);
    EXPECT_EQ(s->splits[0].n_inputs, 0);

    // This is the scheduler's own graph, which gains extra nodes when splits have inputs. Here the
    // counts must match, and both id arrays must name backend 0, the single one in the list.
    const vexo_cgraph & dg = s->graph;
    ASSERT_EQ(dg.n_nodes, c.g->n_nodes);
    ASSERT_EQ(dg.n_leafs, c.g->n_leafs);
    for (int i = 0; i < dg.n_nodes; i++) {
        EXPECT_EQ(dg.nodes[i], c.g->nodes[i]);
        EXPECT_EQ(s->node_backend_ids[i], 0);
    }
    for (int i = 0; i < dg.n_leafs; i++) {
        EXPECT_EQ(dg.leafs[i], c.g->leafs[i]);
        EXPECT_EQ(s->leaf_backend_ids[i], 0);
    }
    // Copies are recognized by the '#' in names such as "ACC#m0#0". A source whose name contains
    // one would mean the node had been redirected to a copy.
    for (vexo_tensor * n : c.nodes) {
        for (vexo_tensor * src : n->src) {
            EXPECT_TRUE(src == nullptr || strchr(src->name, '#') == nullptr) << "no copy expected: " << src->name;
        }
    }

    set(c.x, xv);
    ASSERT_EQ(compute(s.get(), c.g), VEXO_STATUS_SUCCESS);
    EXPECT_EQ(get(c.nodes.back()), c.ref(xv));
    // One entry in computed is one call to the backend, so the whole split has to arrive as a
    // single group of three nodes.
    ASSERT_EQ(cpu.computed.size(), 1u);
    EXPECT_EQ(cpu.computed[0], (std::vector<std::string>{ "n0", "n1", "n2" }));
}

TEST_F(Sched, RunsOnTheRealCpuBackend) {
    vexo_backend_t real = vexo_backend_cpu_init();
    ASSERT_NE(real, nullptr);
    vexo_backend_cpu_set_n_threads(real, 1);
    {
        // The inner block ends the scheduler's life before the backend it uses is freed below.
        sched_ptr s(vexo_backend_sched_new(&real, nullptr, 1, 1024, false));
        chain c = make_chain("-C-");
        ASSERT_TRUE(vexo_backend_sched_reserve(s.get(), c.g));
        EXPECT_GT(vexo_backend_sched_get_buffer_size(s.get(), real), 0u);
        // A second chain of the same shape is used for the real run, since the successful
        // reservation resets the scheduler's assignments. It fits the buffers that were measured
        // with c.
        chain d = make_chain("-C-");
        ASSERT_TRUE(vexo_backend_sched_alloc_graph(s.get(), d.g));
        EXPECT_EQ(vexo_backend_sched_get_n_splits(s.get()), 1);
        set(d.x, xv);
        ASSERT_EQ(compute(s.get(), d.g), VEXO_STATUS_SUCCESS);
        EXPECT_EQ(get(d.nodes.back()), d.ref(xv));
    }
    vexo_backend_free(real);
}

// ---- assignment and splits over chains ----------------------------------------

struct chain_case {
    const char *          what;
    const char *          kinds;
    std::set<std::string> acc_declines; // nodes ACC cannot compute
    std::map<int, char>   pins;         // node index -> 'A' or 'C'
    // When set, ACC answers yes to every offload question, whichever tensor it is asked about.
    bool                  acc_offloads;
    const char *          expected;     // backend letter per node
    int                   n_splits;
};

class SchedChain : public Sched, public testing::WithParamInterface<chain_case> {};

// Runs one table row through the whole path: pins, assignment, splits, computation. Checking the
// result as well as the letters matters, because a wrong or missing copy could leave the
// assignment correct and the numbers wrong.
TEST_P(SchedChain, AssignsSplitsAndComputes) {
    const chain_case & cc = GetParam();
    // Declining is by node name, so a row can refuse a single node of a chain whose operations are
    // otherwise alike. The callback has to be in place before the graph is split.
    acc.supports = [&](const vexo_tensor * t) { return cc.acc_declines.count(t->name) == 0; };
    if (cc.acc_offloads) {
        acc.offload = [](const vexo_tensor *) { return true; };
    }
    sched_ptr s = make({ &acc, &cpu });
    chain c = make_chain(cc.kinds);
    // Pins are recorded before allocation because that is where the graph is split and the
    // assignments are read.
    for (const auto & [i, b] : cc.pins) {
        vexo_backend_sched_set_tensor_backend(s.get(), c.nodes[i], b == 'A' ? acc.get() : cpu.get());
    }

    ASSERT_TRUE(vexo_backend_sched_alloc_graph(s.get(), c.g));
    EXPECT_EQ(letters(s.get(), c), cc.expected);
    EXPECT_EQ(vexo_backend_sched_get_n_splits(s.get()), cc.n_splits);

    // every split input is a tensor its split's backend cannot read where it lies
    for (int i = 0; i < s->n_splits; i++) {
        const vexo_backend_sched_split & sp = s->splits[i];
        for (int j = 0; j < sp.n_inputs; j++) {
            vexo_tensor * in = sp.inputs[j];
            // A view has no memory of its own to judge: the buffer that counts is the one of the
            // tensor it looks into.
            vexo_backend_buffer_t buf = in->view_src ? in->view_src->buffer : in->buffer;
            EXPECT_FALSE(vexo_backend_supports_buft(s->backends[sp.backend_id], buf->buft)) << in->name;
        }
    }

    set(c.x, xv);
    ASSERT_EQ(compute(s.get(), c.g), VEXO_STATUS_SUCCESS);
    EXPECT_EQ(get(c.nodes.back()), c.ref(xv));
    // Together these two checks show that each node ran on the expected backend, in chain order,
    // and that none ran twice or was skipped.
    EXPECT_EQ(acc.all_computed(), names_on(c, cc.expected, 'A'));
    EXPECT_EQ(cpu.all_computed(), names_on(c, cc.expected, 'C'));
}

// A split ends where the backend changes, so "AACA" is three: n0 n1, then n2, then n3. A weight in
// memory the split's backend cannot read also ends it, which is why "offloaded" expects "AAA" with
// two splits: n0 alone, then n1 with its CPU weight and n2.
INSTANTIATE_TEST_SUITE_P(
    Cases, SchedChain,
    testing::Values(
        // a weight in ACC memory pulls its consumer there, and the sweeps spread it both ways
        chain_case{ "acc_weight_spreads", "-A--", {}, {}, false, "AAAA", 1 },
        // CPU-assigned nodes stop the first sweeps; the CPU fills only what is left
        chain_case{ "acc_then_cpu", "-A-C-", {}, {}, false, "AAACC", 2 },
        chain_case{ "cpu_then_acc", "-C-A-", {}, {}, false, "CCAAA", 2 },
        // a node ACC cannot compute falls to the CPU in the best-backend pass
        chain_case{ "acc_declines_one", "-A--", { "n2" }, {}, false, "AACA", 3 },
        // a CPU weight whose work ACC wants to take is offloaded
        chain_case{ "offloaded", "-C-", {}, {}, true, "AAA", 2 },
        chain_case{ "not_offloaded", "-C-", {}, {}, false, "CCC", 1 },
        // nothing decides: the backend with the most usable sources (the input's CPU)
        chain_case{ "nothing_decides", "---", {}, {}, false, "CCC", 1 },
        // pins survive the passes and spread like any assignment
        chain_case{ "pin_acc", "----", {}, { { 1, 'A' } }, false, "AAAA", 1 },
        chain_case{ "pin_cpu_after_acc_weight", "-A--", {}, { { 2, 'C' } }, false, "AACC", 2 },
        // a foreign weight on the split's own backend starts a new split
        chain_case{ "foreign_weight_cuts", "-AC", {}, { { 2, 'A' } }, false, "AAA", 2 }),
    [](const testing::TestParamInfo<chain_case> & info) { return std::string(info.param.what); });

TEST_F(Sched, CopiesAreNamedSharedInASplitAndReusedByLaterSplits) {
    // The four pins alternate between the backends, so each node becomes a split of its own. m0 is
    // needed on ACC twice, by split 1 and again by split 3, which is what the reuse check depends
    // on.
    sched_ptr s = make({ &acc, &cpu });
    // m0 = 2x (pinned CPU), a1 = m0 + m0 (ACC), c2 = 2 a1 (CPU), a3 = c2 + m0 (ACC)
    vexo_tensor * x  = input("x");
    vexo_tensor * m0 = vexo_set_name(vexo_scale(ctx.get(), x, 2.0f), "m0");
    vexo_tensor * a1 = vexo_set_name(vexo_add(ctx.get(), m0, m0), "a1");
    vexo_tensor * c2 = vexo_set_name(vexo_scale(ctx.get(), a1, 2.0f), "c2");
    vexo_tensor * a3 = vexo_set_name(vexo_add(ctx.get(), c2, m0), "a3");
    vexo_cgraph * g = graph_of(a3);
    vexo_backend_sched_set_tensor_backend(s.get(), m0, cpu.get());
    vexo_backend_sched_set_tensor_backend(s.get(), a1, acc.get());
    vexo_backend_sched_set_tensor_backend(s.get(), c2, cpu.get());
    vexo_backend_sched_set_tensor_backend(s.get(), a3, acc.get());

    ASSERT_TRUE(vexo_backend_sched_alloc_graph(s.get(), g));
    ASSERT_EQ(s->n_splits, 4);

    // a1 reads m0 twice through one copy; the split has one input
    ASSERT_EQ(s->splits[1].n_inputs, 1);
    EXPECT_EQ(s->splits[1].inputs[0], m0);
    EXPECT_STREQ(a1->src[0]->name, "ACC#m0#0");
    EXPECT_EQ(a1->src[0], a1->src[1]);
    // With a single copy set, the copy carries neither flag. SchedCopies checks the opposite case,
    // where parallel copy sets put both flags on the copies of graph inputs.
    EXPECT_EQ(a1->src[0]->flags & (VEXO_TENSOR_FLAG_INPUT | VEXO_TENSOR_FLAG_OUTPUT), 0);

    // a3 reuses the copy of m0 made for split 1 and only brings in c2
    ASSERT_EQ(s->splits[3].n_inputs, 1);
    EXPECT_EQ(s->splits[3].inputs[0], c2);
    EXPECT_STREQ(a3->src[0]->name, "ACC#c2#0");
    EXPECT_EQ(a3->src[1], a1->src[0]);
    // c2 reads a1 from ACC memory through a CPU copy
    EXPECT_STREQ(c2->src[0]->name, "CPU#a1#0");

    // derived graph: per input a dependency view on the input's backend and the copy on the split's
    const vexo_cgraph & dg = s->graph;
    std::vector<std::string> names;
    for (int i = 0; i < dg.n_nodes; i++) {
        names.push_back(std::string(dg.nodes[i]->name) + "@" + std::to_string(s->node_backend_ids[i]));
    }
    // The number after '@' is the backend id: 0 for ACC, 1 for CPU. x gets no copy because its
    // reader m0 runs on the CPU, and a3 adds a single view and copy because m0 is already on ACC.
    EXPECT_EQ(names, (std::vector<std::string>{ "m0@1", "m0 (view)@1", "ACC#m0#0@0", "a1@0", "a1 (view)@0",
                                                "CPU#a1#0@1", "c2@1", "c2 (view)@1", "ACC#c2#0@0", "a3@0" }));
    // The view reads m0, so in the derived graph m0 is still in use at the point where its copy is
    // made.
    EXPECT_EQ(dg.nodes[1]->src[0], m0);

    set(x, xv);
    ASSERT_EQ(compute(s.get(), g), VEXO_STATUS_SUCCESS);
    std::vector<float> expect(N);
    for (int j = 0; j < N; j++) {
        const float m = 2 * xv[j];
        // With x = 1, m0 is 2, a1 is 4, c2 is 8 and a3 is 8 + 2 = 10.
        expect[j] = 2 * (m + m) + m;
    }
    EXPECT_EQ(get(a3), expect);
}

TEST_F(Sched, AnEleventhForeignSourceStartsANewSplit) {
    // The inputs lie in CPU memory and the nodes are pinned to ACC, so each x is one more split
    // input. Node index i - 1 is the sum that brings in xs[i]; the first node brings in two, xs[0]
    // and xs[1].
    sched_ptr s = make({ &acc, &cpu });
    std::vector<vexo_tensor *> xs;
    for (int i = 0; i < 12; i++) {
        xs.push_back(input("x" + std::to_string(i)));
    }
    std::vector<vexo_tensor *> nodes;
    vexo_tensor * prev = xs[0];
    for (int i = 1; i < 12; i++) {
        prev = vexo_add(ctx.get(), prev, xs[i]);
        vexo_format_name(prev, "s%d", i);
        nodes.push_back(prev);
    }
    vexo_cgraph * g = graph_of(prev);
    for (vexo_tensor * n : nodes) {
        vexo_backend_sched_set_tensor_backend(s.get(), n, acc.get());
    }

    ASSERT_TRUE(vexo_backend_sched_alloc_graph(s.get(), g));
    ASSERT_EQ(s->n_splits, 2);
    EXPECT_EQ(s->splits[0].i_start, 0);
    // i_end is exclusive. Nodes 0 to 8 use x0 to x9, which fills the ten inputs; node 9 would
    // bring in x10 and opens the second split. The running sum is already in ACC memory there, so
    // only x10 and x11 are inputs of that split.
    EXPECT_EQ(s->splits[0].i_end, 9);
    EXPECT_EQ(s->splits[0].n_inputs, 10);
    EXPECT_EQ(s->splits[1].i_end, 11);
    ASSERT_EQ(s->splits[1].n_inputs, 2);
    EXPECT_EQ(s->splits[1].inputs[0], xs[10]);
    EXPECT_EQ(s->splits[1].inputs[1], xs[11]);

    // The inputs hold 1 to 12, so each element of the sum is 78. An input lost at the split
    // boundary would show as a smaller total.
    float total[N] = {};
    for (int i = 0; i < 12; i++) {
        std::vector<float> v(N, (float) (i + 1));
        set(xs[i], v);
        for (int j = 0; j < N; j++) {
            total[j] += v[j];
        }
    }
    ASSERT_EQ(compute(s.get(), g), VEXO_STATUS_SUCCESS);
    EXPECT_EQ(get(prev), std::vector<float>(total, total + N));
}

TEST_F(Sched, RopeFrequencyFactorsInWeightMemoryDoNotDecide) {
    sched_ptr s = make({ &acc, &cpu });
    // The position tensor has one entry per element of the third dimension, 2, and the factors
    // have one per pair of the 4 rotated dimensions, also 2. Nothing is computed in this test;
    // splitting alone is enough to read the assignments.
    vexo_tensor * a = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, 4, 1, 2);
    vexo_set_input(a);
    vexo_tensor * pos = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_I32, 2);
    vexo_set_input(pos);
    vexo_tensor * freq = weight(acc.buft, "freq", { 1.0f, 1.0f });
    vexo_tensor * rope = vexo_rope_ext(ctx.get(), a, pos, freq, 4, 0, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    vexo_backend_sched_split_graph(s.get(), graph_of(rope));
    // The operation stays with its inputs on the CPU although one source is an ACC weight. The
    // weight itself is still reported as ACC, because its buffer is there.
    EXPECT_EQ(vexo_backend_sched_get_tensor_backend(s.get(), rope), cpu.get());
    EXPECT_EQ(vexo_backend_sched_get_tensor_backend(s.get(), freq), acc.get());

    // the same weight read by an addition does decide
    vexo_backend_sched_reset(s.get());
    vexo_tensor * b = input("b");
    vexo_tensor * sum = vexo_add(ctx.get(), b, weight(acc.buft, "w", { 1, 2, 3, 4 }));
    vexo_backend_sched_split_graph(s.get(), graph_of(sum));
    EXPECT_EQ(vexo_backend_sched_get_tensor_backend(s.get(), sum), acc.get());
}

TEST_F(Sched, AnEarlierBackendWithTheSameMemoryTakesOverAPinnedNode) {
    fake_backend acc2{ "AC2", acc.buft, &trace };
    bool first_accepts = true;
    // The lambda reads first_accepts by reference, so the loop below can change ACC's answer
    // between rounds while the scheduler stays the same.
    acc.supports = [&](const vexo_tensor *) { return first_accepts; };
    sched_ptr s = make({ &acc, &acc2, &cpu });

    for (bool accepts : { true, false }) {
        first_accepts = accepts;
        vexo_backend_sched_reset(s.get());
        // its source lies in the shared memory, so either backend can read it
        vexo_tensor * n = vexo_scale(ctx.get(), weight(acc.buft, "w", { 1, 2, 3, 4 }), 2.0f);
        vexo_backend_sched_set_tensor_backend(s.get(), n, acc2.get());
        vexo_backend_sched_split_graph(s.get(), graph_of(n));
        // ACC comes before AC2 in the list and uses the same memory type, so moving the node costs
        // no copy. It takes the node when it supports the operation; when it declines, the pin to
        // AC2 stands.
        EXPECT_EQ(vexo_backend_sched_get_tensor_backend(s.get(), n), accepts ? acc.get() : acc2.get());
    }
}

// ---- debug dump -----------------------------------------------------------------

struct dump_case {
    const char * value; // nullptr: unset
    bool         headers;
    bool         nodes;
};

// Each row creates a scheduler under one value of the variable and compares the complete text
// logged while a graph is split.
class SchedDump : public Sched, public testing::WithParamInterface<dump_case> {};

TEST_P(SchedDump, PrintsWhatTheLevelAsksFor) {
    const dump_case & dc = GetParam();
    // The environment belongs to the whole process, so the variable is removed again right after
    // creation; otherwise schedulers of later tests could print too. The last argument of setenv
    // makes it replace a value that was already set.
    if (dc.value) {
        setenv("VEXO_SCHED_DEBUG", dc.value, 1);
    } else {
        unsetenv("VEXO_SCHED_DEBUG");
    }
    sched_ptr s = make({ &acc, &cpu });
    unsetenv("VEXO_SCHED_DEBUG"); // read once, at creation

    // The ACC weight of n1 pulls both nodes to ACC, leaving one split whose one input is x. Its 16
    // bytes are printed as 0K.
    chain c = make_chain("-A");
    std::string text;
    {
        // The capture covers the split alone, so messages from creating the scheduler or the chain
        // cannot enter the compared text.
        log_capture log;
        vexo_backend_sched_split_graph(s.get(), c.g);
        for (const auto & m : log.messages()) {
            EXPECT_EQ(m.level, VEXO_LOG_LEVEL_DEBUG);
            text += m.text;
        }
    }

    std::string expected;
    if (dc.headers) {
        expected += "\n## SPLIT #0: ACC # 1 inputs: [x (   0K)] \n";
    }
    if (dc.nodes) {
        expected += "node #  0 (     SCALE):                   n0 (   0K) [  ACC         ]:"
                    "              ACC#x#0 (   0K) [ NULL         ]\n";
        expected += "node #  1 (       ADD):                   n1 (   0K) [  ACC         ]:"
                    "                   n0 (   0K) [  ACC         ]"
                    "                   w1 (   0K) [  ACC         ]\n";
    }
    EXPECT_EQ(text, expected);
}

// The value is read as a leading number: "3junk" counts as 3 and prints what level 2 prints, and
// "junk" counts as 0 and prints nothing. Level 1 gives the split headers, and level 2 adds the
// nodes.
INSTANTIATE_TEST_SUITE_P(Levels, SchedDump,
                         testing::Values(dump_case{ nullptr, false, false }, dump_case{ "0", false, false },
                                         dump_case{ "1", true, false }, dump_case{ "2", true, true },
                                         dump_case{ "3junk", true, true }, dump_case{ "junk", false, false }));

TEST_F(Sched, DumpSizesInKilobytesAndMegabytes) {
    setenv("VEXO_SCHED_DEBUG", "1", 1);
    sched_ptr s = make({ &acc, &cpu });
    unsetenv("VEXO_SCHED_DEBUG");
    // 3 MiB plus 400 bytes, to be printed as 3M; the tensor below has 1536 bytes, one and a half
    // KiB, to be printed as 1K. Both have a remainder, which shows that sizes are cut off and not
    // rounded up.
    vexo_tensor * big   = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 3 * 1024 * 1024 / 4 + 100);
    vexo_tensor * small = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 1536 / 4);
    vexo_set_name(big, "big");
    vexo_set_name(small, "small");
    vexo_set_input(big);
    vexo_set_input(small);
    vexo_tensor * a = vexo_scale(ctx.get(), big, 1.0f);
    vexo_tensor * b = vexo_scale(ctx.get(), small, 1.0f);
    vexo_backend_sched_set_tensor_backend(s.get(), a, acc.get());
    vexo_backend_sched_set_tensor_backend(s.get(), b, acc.get());
    // graph_of() takes one root and this graph needs two, so it is built by hand. Expanding a
    // before b fixes the order of the inputs in the printed line.
    vexo_cgraph * g = vexo_new_graph_custom(ctx.get(), 1024, false);
    vexo_build_forward_expand(g, a);
    vexo_build_forward_expand(g, b);
    log_capture log;
    vexo_backend_sched_split_graph(s.get(), g);
    std::string text;
    for (const auto & m : log.messages()) {
        text += m.text;
    }
    EXPECT_EQ(text, "\n## SPLIT #0: ACC # 2 inputs: [big (   3M)] [small (   1K)] \n");
}

// ---- reservation, placement and re-planning ------------------------------------

TEST_F(Sched, AFailedReserveKeepsTheAssignmentAndASuccessfulOneResets) {
    sched_ptr s = make({ &acc, &cpu });
    chain c = make_chain("-A-");
    // Set after the chain is built, because make_chain() itself allocates the ACC weight from this
    // memory.
    acc_mem.fail_alloc = true;
    {
        // Keeps the expected failure messages out of the test output.
        log_capture log;
        EXPECT_FALSE(vexo_backend_sched_reserve(s.get(), c.g));
    }
    EXPECT_EQ(vexo_backend_sched_get_tensor_backend(s.get(), c.nodes[1]), acc.get());

    // a graph is split once per reset: the next reserve measures a fresh one
    acc_mem.fail_alloc = false;
    chain d = make_chain("-A-");
    EXPECT_TRUE(vexo_backend_sched_reserve(s.get(), d.g));
    // Assignments of both graphs are gone after the successful reservation, while the reserved ACC
    // buffer remains and has a size.
    EXPECT_EQ(vexo_backend_sched_get_tensor_backend(s.get(), c.nodes[1]), nullptr);
    EXPECT_EQ(vexo_backend_sched_get_tensor_backend(s.get(), d.nodes[1]), nullptr);
    EXPECT_GT(vexo_backend_sched_get_buffer_size(s.get(), acc.get()), 0u);
}

// Placement failing on a re-plan ends cleanly, with one backend (the allocator
// re-plans by itself) and with two (the scheduler re-plans).
class SchedAllocFails : public Sched, public testing::WithParamInterface<bool> {};

TEST_P(SchedAllocFails, AReplanThatCannotAllocateFailsCleanly) {
    const bool two_backends = GetParam();
    // Uses the same failing memory as ACC but is a CPU device, so it may be the only backend in a
    // list. In the run with two backends it stays unused, and its computed list is trivially
    // empty.
    fake_backend solo{ "CPU", acc.buft, &trace }; // a CPU device over the failing memory
    solo.type = VEXO_BACKEND_DEVICE_TYPE_CPU;
    sched_ptr s = two_backends ? make({ &acc, &cpu }) : make({ &solo });

    chain small = make_chain("-A");
    ASSERT_TRUE(vexo_backend_sched_reserve(s.get(), small.g));

    // a graph too large for the reserved buffers, placed by its weight in ACC memory
    vexo_tensor * bx = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 4096);
    vexo_set_input(bx);
    // The weight is allocated now, before the failure is switched on, so what fails later is the
    // placement of the graph. 4096 floats are 16 KiB, against the 16-byte tensors the reservation
    // was made for.
    vexo_tensor * big = vexo_add(ctx.get(), bx, weight(acc.buft, "wbig", std::vector<float>(4096, 1.0f)));
    acc_mem.fail_alloc = true;
    log_capture log;
    // The graph was not allocated beforehand, so the compute call places it itself and has to
    // return the allocation failure as a status.
    EXPECT_EQ(vexo_backend_sched_graph_compute_async(s.get(), graph_of(big)), VEXO_STATUS_ALLOC_FAILED);
    bool reported = false;
    for (const auto & m : log.messages()) {
        // Other messages may be logged on the way, so the loop looks for this one among them
        // instead of comparing the whole log.
        reported |= m.level == VEXO_LOG_LEVEL_ERROR && m.text == "vexo_backend_sched_alloc_splits: failed to allocate graph\n";
    }
    EXPECT_TRUE(reported);
    EXPECT_TRUE(acc.computed.empty());
    EXPECT_TRUE(solo.computed.empty());

    // with memory back, the same scheduler recovers
    acc_mem.fail_alloc = false;
    // Drops the state of the failed graph. The new chain has six nodes, unlike the reserved one,
    // so the recovery does not depend on repeating the earlier shape.
    vexo_backend_sched_reset(s.get());
    chain again = make_chain("-A----");
    ASSERT_TRUE(vexo_backend_sched_alloc_graph(s.get(), again.g));
    set(again.x, xv);
    ASSERT_EQ(compute(s.get(), again.g), VEXO_STATUS_SUCCESS);
    EXPECT_EQ(get(again.nodes.back()), again.ref(xv));
}

INSTANTIATE_TEST_SUITE_P(Backends, SchedAllocFails, testing::Bool());

TEST_F(Sched, OnlyAMoveToOtherMemoryReplans) {
    fake_buft other_mem;
    other_mem.name    = "OTHER";
    other_mem.is_host = fake_buft::answer::yes;
    fake_backend acc2{ "AC2", acc.buft, &trace };
    fake_backend oth{ "OTH", other_mem.get(), &trace };
    bool first_accepts = true;
    // As in the takeover test, ACC's answer is changed while the scheduler lives.
    acc.supports = [&](const vexo_tensor *) { return first_accepts; };
    sched_ptr s = make({ &acc, &acc2, &oth, &cpu });

    // the same shape each time: x -> n0 -> n1, both pinned to one backend
    auto run = [&](fake_backend & on) {
        // Builds and runs the same small graph on the given backend and returns how often the CPU
        // was synchronized beyond the wait in compute(). Planning again synchronizes once more, so
        // 1 means a new plan and 0 means the old one was replayed.
        vexo_backend_sched_reset(s.get());
        vexo_tensor * x  = input("x");
        vexo_tensor * n0 = vexo_scale(ctx.get(), x, 2.0f);
        vexo_tensor * n1 = vexo_scale(ctx.get(), n0, 2.0f);
        vexo_backend_sched_set_tensor_backend(s.get(), n0, on.get());
        vexo_backend_sched_set_tensor_backend(s.get(), n1, on.get());
        vexo_cgraph * g = graph_of(n1);
        const int syncs_before = cpu.sync_calls;
        EXPECT_TRUE(vexo_backend_sched_alloc_graph(s.get(), g));
        EXPECT_EQ(vexo_backend_sched_get_tensor_backend(s.get(), n1), on.get());
        set(x, xv);
        EXPECT_EQ(compute(s.get(), g), VEXO_STATUS_SUCCESS);
        EXPECT_EQ(get(n1), (std::vector<float>{ 4 * xv[0], 4 * xv[1], 4 * xv[2], 4 * xv[3] }));
        EXPECT_EQ(n1->buffer->buft, on.buft);
        return cpu.sync_calls - syncs_before - 1; // the compute's own synchronize
    };

    EXPECT_EQ(run(acc), 1);  // first placement plans
    // ACC has to decline from here on. It shares its memory with AC2 and comes earlier, so it
    // would otherwise take over the nodes pinned to AC2 and the assignment check in the lambda
    // would fail.
    first_accepts = false;
    EXPECT_EQ(run(acc2), 0); // same memory: the plan is replayed
    EXPECT_EQ(run(oth), 1);  // other memory: planned again
}

TEST_F(Sched, ComputingTwiceReplaysWithoutSplittingOrPlacingAgain) {
    acc_mem.reset_slot = true; // counts placements
    sched_ptr s = make({ &acc, &cpu });
    chain c = make_chain("-A-C-");
    ASSERT_TRUE(vexo_backend_sched_alloc_graph(s.get(), c.g));
    const int placements = acc_mem.reset_calls;
    // Read after allocation, because splitting is what redirects the source. The letters are
    // "AAACC", so n3 is the first CPU node and its source is now the CPU copy of n2.
    vexo_tensor * copy = c.nodes[3]->src[0];

    set(c.x, xv);
    ASSERT_EQ(compute(s.get(), c.g), VEXO_STATUS_SUCCESS);
    EXPECT_EQ(get(c.nodes.back()), c.ref(xv));

    const std::vector<float> x2 = { 5, 6, 7, 8 };
    set(c.x, x2);
    // There is no reset or allocation between the two computations. The placement count and the
    // copy's pointer must therefore stay as they were, while new input values still travel through
    // the copies.
    ASSERT_EQ(compute(s.get(), c.g), VEXO_STATUS_SUCCESS);
    EXPECT_EQ(get(c.nodes.back()), c.ref(x2)); // the copies carry the new input
    EXPECT_EQ(acc_mem.reset_calls, placements);
    EXPECT_EQ(c.nodes[3]->src[0], copy);
    // One call per computation, since ACC has a single split in this chain.
    EXPECT_EQ(acc.computed.size(), 2u);
}

TEST_F(Sched, BufferSizeOfASharedTypeIsReportedOnce) {
    fake_backend acc2{ "AC2", acc.buft, &trace };
    // ACC accepts plain tensors but declines operations, so the nodes go to AC2, which can read
    // the same memory. The buffer size is still reported under ACC, the first backend with that
    // memory type, so adding up the sizes of the backends counts it once.
    acc.supports = [](const vexo_tensor * t) { return t->op == VEXO_OP_NONE; };
    sched_ptr s = make({ &acc, &acc2, &cpu });
    chain c = make_chain("-A-");
    ASSERT_TRUE(vexo_backend_sched_reserve(s.get(), c.g));
    EXPECT_GT(vexo_backend_sched_get_buffer_size(s.get(), acc.get()), 0u);
    EXPECT_EQ(vexo_backend_sched_get_buffer_size(s.get(), acc2.get()), 0u);
}

// ---- computation ------------------------------------------------------------------

TEST_F(Sched, AFailingBackendStopsTheComputation) {
    // The two orders put the failing ACC split first and last. In the first, the CPU must not run
    // at all; in the second, it has already run its one group.
    for (const char * kinds : { "-A-C-", "-C-A-" }) {
        fake_backend a{ "ACC", acc.buft };
        fake_backend c{ "CPU", cpu.buft };
        c.type = VEXO_BACKEND_DEVICE_TYPE_CPU;
        // Makes the first compute call fail. The call is still recorded, which is why a.computed
        // has one entry after the failure.
        a.fail_compute_call = 1;
        sched_ptr s = make({ &a, &c }, true);
        chain ch = make_chain(kinds);
        ASSERT_TRUE(vexo_backend_sched_alloc_graph(s.get(), ch.g));
        set(ch.x, xv);
        EXPECT_EQ(compute(s.get(), ch.g), VEXO_STATUS_FAILED) << kinds;
        EXPECT_EQ(a.computed.size(), 1u) << kinds;
        EXPECT_EQ(c.computed.size(), kinds[1] == 'A' ? 0u : 1u) << kinds;
        EXPECT_EQ(s->cur_copy, 0) << "a failed graph keeps its copy set";

        // The same allocated graph is computed again without a reset. Success moves the scheduler
        // on to the next copy set, from 0 to 1.
        a.fail_compute_call = 0;
        EXPECT_EQ(compute(s.get(), ch.g), VEXO_STATUS_SUCCESS) << kinds;
        EXPECT_EQ(s->cur_copy, 1);
        EXPECT_EQ(get(ch.nodes.back()), ch.ref(xv)) << kinds;
    }
}

struct copy_case {
    // yes: the queued copy is accepted. no: it is asked for and refused, so the trace shows the
    // attempt followed by a blocking copy. empty: there is no attempt in the trace, and the
    // blocking path is taken directly.
    fake_backend::answer     cpy_async;
    std::vector<std::string> trace;
};

class SchedCopies : public Sched, public testing::WithParamInterface<copy_case> {};

// ACC's split reads n0 (computed on the CPU) and y (a graph input): the
// computed input waits on ACC's event and is queued or copied after the CPU
// finishes, the graph input is copied at once after a host wait.
TEST_P(SchedCopies, InputsWaitForTheirCopySetBeforeTheyAreOverwritten) {
    // Both settings come before make(), since the scheduler creates its events when it is created:
    // four for ACC, one per copy set.
    acc.events    = true;
    acc.cpy_async = GetParam().cpy_async;
    sched_ptr s = make({ &acc, &cpu }, true);
    EXPECT_EQ(vexo_backend_sched_get_n_copies(s.get()), 4);
    EXPECT_EQ(acc.live_events(), 4u);

    for (int round = 0; round < 2; round++) {
        vexo_backend_sched_reset(s.get());
        vexo_tensor * x  = input("x");
        vexo_tensor * y  = input("y");
        vexo_tensor * n0 = vexo_set_name(vexo_scale(ctx.get(), x, 2.0f), "n0");
        vexo_tensor * n1 = vexo_set_name(vexo_add(ctx.get(), n0, y), "n1");
        vexo_backend_sched_set_tensor_backend(s.get(), n0, cpu.get());
        vexo_backend_sched_set_tensor_backend(s.get(), n1, acc.get());
        vexo_cgraph * g = graph_of(n1);
        ASSERT_TRUE(vexo_backend_sched_alloc_graph(s.get(), g));
        // Both x and y are counted as graph inputs, although only y has to be copied to ACC in
        // this graph.
        EXPECT_EQ(s->n_graph_inputs, 2);
        // the node reads the copy set of this graph
        EXPECT_EQ(std::string(n1->src[1]->name), "ACC#y#" + std::to_string(round));
        EXPECT_NE(n1->src[1]->flags & VEXO_TENSOR_FLAG_INPUT, 0);
        EXPECT_NE(n1->src[1]->flags & VEXO_TENSOR_FLAG_OUTPUT, 0);

        const std::vector<float> yv = { 1.0f + round, 2, 3, 4 };
        set(x, xv);
        set(y, yv);
        // Allocation may have added entries of its own, and the expected lists begin with the
        // first computation.
        trace.clear();
        // The async function is called directly, so the trace is compared before the final
        // synchronize can add to it.
        ASSERT_EQ(vexo_backend_sched_graph_compute_async(s.get(), g), VEXO_STATUS_SUCCESS);
        EXPECT_EQ(trace, GetParam().trace);
        vexo_backend_sched_synchronize(s.get());
        for (int j = 0; j < N; j++) {
            EXPECT_EQ(get(n1)[j], 2 * xv[j] + yv[j]);
        }
        EXPECT_EQ(s->cur_copy, round + 1);
    }

    // Destroying the scheduler early lets the test see that it releases the events it created,
    // while the backend is still alive to count them.
    s.reset();
    EXPECT_EQ(acc.live_events(), 0u);
}

// Up to "ACC event_wait" the rows agree. With a queued copy, the single event_sync belongs to y.
// In the other two, n0 is copied by the host, which needs "CPU sync" for n0 to be finished and an
// event_sync before the copy is overwritten; the second event_sync is again for y.
INSTANTIATE_TEST_SUITE_P(
    AsyncCopy, SchedCopies,
    testing::Values(copy_case{ fake_backend::answer::yes,
                               { "CPU compute n0", "ACC event_wait", "ACC cpy_async CPU n0", "ACC event_sync",
                                 "ACC compute n1", "ACC event_record" } },
                    copy_case{ fake_backend::answer::no,
                               { "CPU compute n0", "ACC event_wait", "ACC cpy_async CPU n0", "CPU sync",
                                 "ACC event_sync", "ACC event_sync", "ACC compute n1", "ACC event_record" } },
                    copy_case{ fake_backend::answer::empty,
                               { "CPU compute n0", "ACC event_wait", "CPU sync", "ACC event_sync", "ACC event_sync",
                                 "ACC compute n1", "ACC event_record" } }));

TEST_F(Sched, WithoutEventsCopiesWaitBySynchronizing) {
    sched_ptr s = make({ &acc, &cpu });
    vexo_tensor * x  = input("x");
    vexo_tensor * n0 = vexo_set_name(vexo_scale(ctx.get(), x, 2.0f), "n0");
    vexo_tensor * n1 = vexo_set_name(vexo_scale(ctx.get(), n0, 2.0f), "n1");
    vexo_backend_sched_set_tensor_backend(s.get(), n0, cpu.get());
    vexo_backend_sched_set_tensor_backend(s.get(), n1, acc.get());
    vexo_cgraph * g = graph_of(n1);
    ASSERT_TRUE(vexo_backend_sched_alloc_graph(s.get(), g));
    set(x, xv);
    trace.clear();
    ASSERT_EQ(vexo_backend_sched_graph_compute_async(s.get(), g), VEXO_STATUS_SUCCESS);
    // The same sequence as the row without a queued copy in SchedCopies, with the event calls
    // replaced by full waits: "ACC sync" before n0's copy is handled, then both backends finished
    // before the host writes it. There is no graph input to copy here and no event to record.
    EXPECT_EQ(trace, (call_trace{ "CPU compute n0", "ACC sync", "CPU sync", "ACC sync", "ACC compute n1" }));
    EXPECT_EQ(get(n1)[2], 4 * xv[2]);
}

// ---- evaluation callback -------------------------------------------------------

struct eval_case {
    const char *                          what;
    // Nodes for which the callback answers true when asked, which means their values are wanted.
    std::set<std::string>                 want;
    const char *                          stop; // observing this node answers false
    std::vector<std::string>              calls; // "node?" when asked, "node!" when observed
    // One inner list per compute call. A group ends at a wanted node, because its value has to be
    // ready before the callback can observe it.
    std::vector<std::vector<std::string>> cpu_groups;
    std::vector<std::vector<std::string>> acc_groups;
};

class SchedEval : public Sched, public testing::WithParamInterface<eval_case> {
protected:
    struct state {
        const eval_case *        c;
        std::vector<std::string> calls;
        std::map<std::string, float> observed;
    } st;

    // Static, since the scheduler takes a plain function pointer; the test state comes back
    // through user_data. Asking returns whether the node is wanted, and observing returns whether
    // to go on.
    static bool callback(vexo_tensor * t, bool ask, void * user_data) {
        auto * s = static_cast<state *>(user_data);
        s->calls.push_back(std::string(t->name) + (ask ? "?" : "!"));
        if (ask) {
            return s->c->want.count(t->name) == 1;
        }
        // The value can be read here without further waiting, because the scheduler calls back
        // only once the node's group is finished.
        s->observed[t->name] = get(t)[0];
        return s->c->stop == nullptr || t->name != std::string(s->c->stop);
    }
};

TEST_P(SchedEval, AsksEveryNodeAndObservesTheWantedOnes) {
    const eval_case & ec = GetParam();
    st.c = &ec;
    sched_ptr s = make({ &acc, &cpu });
    // The state is a fixture member and the scheduler a local, so the pointer stays valid for as
    // long as the scheduler can use it.
    vexo_backend_sched_set_eval_callback(s.get(), &callback, &st);
    chain c = make_chain("-C-A-"); // splits: CPU n0 n1, ACC n2 n3 n4
    ASSERT_TRUE(vexo_backend_sched_alloc_graph(s.get(), c.g));
    set(c.x, xv);
    // Stopping is not an error: the row whose callback answers false also expects success.
    ASSERT_EQ(compute(s.get(), c.g), VEXO_STATUS_SUCCESS);
    EXPECT_EQ(st.calls, ec.calls);
    EXPECT_EQ(cpu.computed, ec.cpu_groups);
    EXPECT_EQ(acc.computed, ec.acc_groups);

    // an observed node is already computed, whatever follows it
    if (ec.stop == nullptr) {
        for (const auto & [name, v] : st.observed) {
            // Reads the index from the single digit in the name, so this works for chains of up to
            // ten nodes.
            const size_t i = (size_t) (name[1] - '0');
            chain prefix = c;
            // Shortens the chain to end at the observed node. For n3 that is "-C-A", and the first
            // element goes 1, 2, 22, 44, 84.
            prefix.kinds = c.kinds.substr(0, i + 1);
            EXPECT_EQ(v, prefix.ref(xv)[0]) << name;
        }
    }
}

// In "some_nodes", n0 is not wanted and joins n1 in one call; n2 joins n3, and n4 runs alone at
// the end. In "stop_in_first_split", n1 is neither asked about nor computed, yet the ACC split is
// still processed in full.
INSTANTIATE_TEST_SUITE_P(
    Cases, SchedEval,
    testing::Values(
        eval_case{ "every_node", { "n0", "n1", "n2", "n3", "n4" }, nullptr,
                   { "n0?", "n0!", "n1?", "n1!", "n2?", "n2!", "n3?", "n3!", "n4?", "n4!" },
                   { { "n0" }, { "n1" } }, { { "n2" }, { "n3" }, { "n4" } } },
        eval_case{ "some_nodes", { "n1", "n3" }, nullptr, { "n0?", "n1?", "n1!", "n2?", "n3?", "n3!", "n4?" },
                   { { "n0", "n1" } }, { { "n2", "n3" }, { "n4" } } },
        eval_case{ "no_node", {}, nullptr, { "n0?", "n1?", "n2?", "n3?", "n4?" }, { { "n0", "n1" } },
                   { { "n2", "n3", "n4" } } },
        // false when observing ends that split only
        eval_case{ "stop_in_first_split", { "n0", "n1", "n2", "n3", "n4" }, "n0",
                   { "n0?", "n0!", "n2?", "n2!", "n3?", "n3!", "n4?", "n4!" }, { { "n0" } },
                   { { "n2" }, { "n3" }, { "n4" } } }),
    [](const testing::TestParamInfo<eval_case> & info) { return std::string(info.param.what); });

// ---- fatal checks ---------------------------------------------------------------

TEST_F(Sched, CreationChecksItsBackends) {
    // Each array breaks one condition and meets those checked before it. This one repeats a CPU
    // backend, so the device type of its last entry is fine and the count is what fails.
    std::vector<vexo_backend_t> seventeen(17, cpu.get());
    vexo_backend_t acc_only[]   = { acc.get() };
    vexo_backend_t both[]       = { acc.get(), cpu.get() };
    // ACC cannot use CPU memory, so the first entry does not fit the first backend.
    vexo_backend_buffer_type_t wrong[] = { cpu.buft, cpu.buft };

    EXPECT_DEATH({ no_debugger(); vexo_backend_sched_new(both, nullptr, 0, 16, false); },
                 assert_regex("n_backends > 0"));
    EXPECT_DEATH({ no_debugger(); vexo_backend_sched_new(seventeen.data(), nullptr, 17, 16, false); },
                 assert_regex("n_backends <= VEXO_SCHED_MAX_BACKENDS"));
    EXPECT_DEATH({ no_debugger(); vexo_backend_sched_new(acc_only, nullptr, 1, 16, false); },
                 assert_regex("vexo_backend_dev_type(vexo_backend_get_device(backends[n_backends - 1])) == "
                              "VEXO_BACKEND_DEVICE_TYPE_CPU"));
    EXPECT_DEATH({ no_debugger(); vexo_backend_sched_new(both, wrong, 2, 16, false); },
                 assert_regex("vexo_backend_supports_buft(backends[b], sched->bufts[b])"));
}

TEST_F(Sched, ForeignBackendsAndOversizedGraphsAreFatal) {
    // Shares ACC's memory type but is not in the scheduler's list. Backends are looked up by
    // identity, so matching memory does not help it.
    fake_backend stranger{ "XXX", acc.buft };
    sched_ptr s = make({ &acc, &cpu }, false, 8);
    vexo_tensor * x = input("x");
    EXPECT_DEATH({ no_debugger(); vexo_backend_sched_set_tensor_backend(s.get(), x, stranger.get()); },
                 assert_regex("backend_index >= 0 && backend_index < sched->n_backends"));
    EXPECT_DEATH({ no_debugger(); vexo_backend_sched_get_buffer_size(s.get(), stranger.get()); },
                 assert_regex("backend_index >= 0 && backend_index < sched->n_backends"));

    // Twelve scale nodes and the leaf x make 13 tensors, too many for a scheduler created for
    // graph size 8. Allocation and reservation check this separately, hence two statements.
    chain big = make_chain("------------");
    EXPECT_DEATH({ no_debugger(); vexo_backend_sched_alloc_graph(s.get(), big.g); },
                 assert_regex("(int)sched->hash_set.size >= graph->n_nodes + graph->n_leafs"));
    EXPECT_DEATH({ no_debugger(); vexo_backend_sched_reserve(s.get(), big.g); },
                 assert_regex("(int)sched->hash_set.size >= measure_graph->n_nodes + measure_graph->n_leafs"));
}

TEST_F(Sched, TensorsThatCannotRunAnywhereAreFatal) {
    // placed in ACC memory, but ACC declines the operation and the CPU cannot read it
    acc.supports = [](const vexo_tensor * t) { return t->op != VEXO_OP_SCALE; };
    {
        sched_ptr s = make({ &acc, &cpu });
        vexo_tensor * n = vexo_set_name(vexo_scale(ctx.get(), input("x"), 2.0f), "pre");
        // 64 bytes are enough for the four floats of n. Placing the node by hand ties it to ACC
        // memory before the scheduler sees it, so moving it elsewhere is not an option.
        buffer_ptr buf(vexo_backend_buft_alloc_buffer(acc.buft, 64));
        vexo_backend_tensor_alloc(buf.get(), n, vexo_backend_buffer_get_base(buf.get()));
        vexo_cgraph * g = graph_of(n);
        EXPECT_DEATH({ no_debugger(); vexo_backend_sched_split_graph(s.get(), g); },
                     "pre-allocated tensor \\(pre\\) in a buffer \\(ACC\\) that cannot run the operation \\(SCALE\\)");
    }
    // no backend supports the operation at all
    cpu.supports = acc.supports;
    {
        sched_ptr s = make({ &acc, &cpu });
        vexo_tensor * n = vexo_set_name(vexo_scale(ctx.get(), input("x"), 2.0f), "orphan");
        vexo_cgraph * g = graph_of(n);
        EXPECT_DEATH({ no_debugger(); vexo_backend_sched_split_graph(s.get(), g); },
                     "no backend can compute orphan \\(SCALE\\)");
    }
}

TEST_F(Sched, AnEleventhGraphInputWithCopiesIsFatal) {
    // The second argument asks for several copy sets, and the limit on graph inputs applies even
    // with one backend and no transfers. Without copy sets, the twelve inputs of the earlier test
    // only led to a second split.
    sched_ptr s = make({ &cpu }, true);
    vexo_tensor * prev = input("x0");
    // x0 to x10 are eleven inputs. Ten are accepted, and the check fails when the eleventh is
    // about to be recorded.
    for (int i = 1; i < 11; i++) {
        prev = vexo_add(ctx.get(), prev, input("x" + std::to_string(i)));
    }
    vexo_cgraph * g = graph_of(prev);
    EXPECT_DEATH({ no_debugger(); vexo_backend_sched_split_graph(s.get(), g); },
                 assert_regex("n_graph_inputs < VEXO_SCHED_MAX_SPLIT_INPUTS"));
}

} // namespace
