// Computation graphs and the hash set of tensor pointers: slot counts, graph
// layout in the arena, expansion order, node access and the fatal cases.
#include "test-core.h"

#include <cstring>
#include <functional>
#include <initializer_list>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace vexo_test;

namespace {

// The smallest prime above 2^k, found by trial division.
std::vector<size_t> primes_above_powers_of_two() {
    // Trial division finds the values without the library's own table, so a wrong entry there
    // cannot also slip into the expected numbers. For k = 3 the search starts at 9, rejects 9 (3 *
    // 3) and 10 (2 * 5), and stops at 11.
    std::vector<size_t> primes;
    for (int k = 0; k < 32; ++k) {
        for (size_t n = (size_t(1) << k) + 1;; ++n) {
            bool prime = n >= 2;
            // For k = 0 the candidate is 2, and since 2 * 2 > 2 the loop body does not run,
            // leaving 2 as the first prime.
            for (size_t d = 2; d * d <= n && prime; ++d) {
                prime = n % d != 0;
            }
            if (prime) {
                primes.push_back(n);
                break;
            }
        }
    }
    return primes;
}

std::vector<vexo_tensor *> nodes_of(const vexo_cgraph * g) {
    // A copy compares and prints as a whole list in a failed expectation, and later growth of the
    // graph does not change it.
    return std::vector<vexo_tensor *>(g->nodes, g->nodes + g->n_nodes);
}

std::vector<vexo_tensor *> leafs_of(const vexo_cgraph * g) {
    return std::vector<vexo_tensor *>(g->leafs, g->leafs + g->n_leafs);
}

// A key that is never dereferenced, hashing to slot `slot` of a set of
// `size` slots (round > 0 keeps it off the null pointer).
vexo_tensor * fake_key(size_t slot, size_t size, size_t round) {
    // The hash is the address divided by 16, so multiplying by 16 here makes the key hash to slot
    // + size * round, which reduces modulo size to slot. Different rounds therefore give distinct
    // keys with the same home slot.
    return reinterpret_cast<vexo_tensor *>((uintptr_t) (16 * (slot + size * round)));
}

// Supplies hand-wired tensors for the expansion and node access tests. Everything is made in one
// context, so tensors and graphs alike die with the fixture and must not be used after it.
class Graph : public testing::Test {
protected:
    // With no_alloc set, the arena holds only tensor records and graphs, no element data. The
    // tests check structure and do not compute anything.
    context_ptr ctx = new_context(size_t(2) << 20, true);

    vexo_tensor * data(const char * name = nullptr) {
        // The op is left as created, so expansion lists the tensor as a leaf unless a test sets
        // the param flag. Without a name it gets one from expansion, such as leaf_0.
        vexo_tensor * t = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 4);
        if (name != nullptr) {
            vexo_set_name(t, name);
        }
        return t;
    }

    // A tensor computed by op from srcs in slots 0, 1, ...
    vexo_tensor * compute(vexo_op op, std::initializer_list<vexo_tensor *> srcs) {
        vexo_tensor * t = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 4);
        // The op is written straight into the record, so no operator's shape rules apply; four
        // floats serve for every op used here.
        t->op = op;
        int slot = 0;
        for (vexo_tensor * s : srcs) {
            // Sources fill the slots without gaps, and the list must not be longer than
            // VEXO_MAX_SRC because nothing checks it here. A test that needs gaps passes an empty
            // list and sets src itself.
            t->src[slot++] = s;
        }
        return t;
    }
};

using tensors = std::vector<vexo_tensor *>;

} // namespace

// ---- slot counts ----

TEST(HashSize, SmallestTablePrimeNotBelowN) {
    const std::vector<size_t> primes = primes_above_powers_of_two();
    ASSERT_EQ(primes.size(), 32u);
    EXPECT_EQ(primes.front(), 2u);
    EXPECT_EQ(primes.back(), size_t(2147483659));

    // Values on, between and beyond the table entries. 4 and 6 show the step upwards: 5 is the
    // first entry not below 4, while 6 has passed it and gets 11. Likewise 4099 is kept but 4100
    // jumps to 8209.
    const struct {
        size_t n;
        size_t expected;
    } cases[] = {
        { 0, 2 }, { 1, 2 }, { 2, 2 }, { 3, 3 }, { 4, 5 }, { 6, 11 }, { 12, 17 },
        { 4096, 4099 }, { 4098, 4099 }, { 4099, 4099 }, { 4100, 8209 },
        { 2147483658, 2147483659 }, { 2147483659, 2147483659 },
        // above the largest prime: the lowest bit set
        { 2147483660, 2147483661 }, { 2147483661, 2147483661 },
        { size_t(1) << 40, (size_t(1) << 40) + 1 }, { (size_t(1) << 40) + 7, (size_t(1) << 40) + 7 },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(vexo_hash_size(c.n), c.expected) << "n = " << c.n;
    }

    // every entry and both its neighbours, so that each step of the
    // bisection is taken
    for (size_t i = 0; i < primes.size(); ++i) {
        const size_t p = primes[i];
        EXPECT_EQ(vexo_hash_size(p), p);
        // The value below an entry rounds up to that entry unless it is an entry itself. That
        // happens for 3, whose lower neighbour 2 must stay 2.
        if (i == 0 || p - 1 > primes[i - 1]) {
            EXPECT_EQ(vexo_hash_size(p - 1), p);
        }
        // The last entry has no successor in the table; its upper neighbour, 2147483660, is among
        // the cases above.
        if (i + 1 < primes.size()) {
            EXPECT_EQ(vexo_hash_size(p + 1), primes[i + 1]) << "n = " << p + 1;
        }
    }
}

// ---- the hash set ----

TEST(HashSet, InsertFindAndProbe) {
    // Ten is no table prime, so it rounds up to 11. Slots 10, 0, 1 and 2 are the ones used below.
    vexo_hash_set set = vexo_hash_set_new(10);
    ASSERT_EQ(set.size, 11u); // the caller's count, not doubled
    const size_t S = set.size;

    for (size_t i = 0; i < S; ++i) {
        EXPECT_FALSE(vexo_bitset_get(set.used, i)) << i;
    }

    vexo_tensor * a = fake_key(S - 1, S, 1);
    // The hash is not yet reduced to a slot: here it is 10 + 11 = 21, and 21 % 11 gives slot 10.
    EXPECT_EQ(vexo_hash(a), (S - 1) + S);
    EXPECT_EQ(vexo_hash_find(&set, a), S - 1); // the free slot it would take
    EXPECT_FALSE(vexo_hash_contains(&set, a));
    EXPECT_EQ(vexo_hash_insert(&set, a), S - 1);
    EXPECT_TRUE(vexo_hash_contains(&set, a));
    EXPECT_EQ(vexo_hash_insert(&set, a), VEXO_HASHSET_ALREADY_EXISTS);
    EXPECT_EQ(vexo_hash_find_or_insert(&set, a), S - 1);

    // colliding keys probe forward and wrap around to slot 0
    vexo_tensor * b = fake_key(S - 1, S, 2);
    vexo_tensor * c = fake_key(S - 1, S, 3);
    vexo_tensor * d = fake_key(S - 1, S, 4);
    // Slot 10 is held by a, so b moves on to (10 + 1) % 11 = 0, and c then finds 10 and 0 taken
    // and lands in 1. Looking up d walks the same chain and stops at the first free slot, 2,
    // without claiming it.
    EXPECT_EQ(vexo_hash_insert(&set, b), 0u);
    EXPECT_EQ(vexo_hash_find_or_insert(&set, c), 1u);
    EXPECT_EQ(vexo_hash_find(&set, b), 0u);
    EXPECT_EQ(vexo_hash_find(&set, c), 1u);
    EXPECT_EQ(vexo_hash_find(&set, d), 2u);
    EXPECT_FALSE(vexo_hash_contains(&set, d));

    // a key whose home slot is taken by another key goes behind the chain
    vexo_tensor * e = fake_key(0, S, 1);
    EXPECT_EQ(vexo_hash_insert(&set, e), 2u);
    EXPECT_EQ(vexo_hash_insert(&set, c), VEXO_HASHSET_ALREADY_EXISTS);

    // Reset must make old keys invisible through the used bits alone, since the key array keeps
    // its stale pointers.
    vexo_hash_set_reset(&set);
    for (size_t i = 0; i < S; ++i) {
        EXPECT_FALSE(vexo_bitset_get(set.used, i)) << i;
    }
    EXPECT_FALSE(vexo_hash_contains(&set, a));
    EXPECT_EQ(set.keys[0], b); // only the used bits are cleared
    // The stale pointer to c still lies in slot 1, but the probe ends at slot 10, whose used bit
    // is clear, and does not reach it.
    EXPECT_EQ(vexo_hash_find(&set, c), S - 1); // its home slot is free again
    EXPECT_EQ(vexo_hash_insert(&set, c), S - 1);

    vexo_hash_set_free(&set);
}

// A set without a free slot must end its probe after one full circle instead of looping. Lookups
// then report a marker value, while inserting a new key is fatal.
TEST(HashSet, FullSet) {
    vexo_hash_set set = vexo_hash_set_new(5);
    const size_t S = set.size;
    ASSERT_EQ(S, 5u);
    // every key hashes to slot 2; the chain fills the circle
    for (size_t r = 1; r <= S; ++r) {
        EXPECT_EQ(vexo_hash_insert(&set, fake_key(2, S, r)), (2 + r - 1) % S);
    }
    vexo_tensor * absent = fake_key(2, S, 100);
    // The marker is not a slot number, so a caller has to compare against it before indexing keys
    // with the result of a find.
    EXPECT_EQ(vexo_hash_find(&set, absent), VEXO_HASHSET_FULL);
    EXPECT_FALSE(vexo_hash_contains(&set, absent));
    // keys already present are still found
    EXPECT_EQ(vexo_hash_find(&set, fake_key(2, S, 5)), 1u);
    // A full set still answers for keys it holds, because the probe meets the key before it has
    // gone round: round 4 sits at (2 + 4 - 1) % 5 = 0.
    EXPECT_EQ(vexo_hash_insert(&set, fake_key(2, S, 3)), VEXO_HASHSET_ALREADY_EXISTS);
    EXPECT_EQ(vexo_hash_find_or_insert(&set, fake_key(2, S, 4)), 0u);

    // The statement runs in a child process, so the abort leaves this process's set intact for the
    // second death check and for the free at the end.
    EXPECT_EXIT(
        {
            no_debugger();
            vexo_hash_insert(&set, absent);
        },
        testing::KilledBySignal(SIGABRT), "vexo/src/vexo-impl.h:[0-9]+: fatal error");
    EXPECT_EXIT(
        {
            no_debugger();
            vexo_hash_find_or_insert(&set, absent);
        },
        testing::KilledBySignal(SIGABRT), "vexo/src/vexo-impl.h:[0-9]+: fatal error");

    vexo_hash_set_free(&set);
}

// Bits are packed 32 to a word, and a started word counts in full: 4099 slots need 128 words for
// the first 4096 bits and one more for the last 3, so 129.
TEST(HashSet, Bitset) {
    EXPECT_EQ(vexo_bitset_size(0), 0u);
    EXPECT_EQ(vexo_bitset_size(1), 1u);
    EXPECT_EQ(vexo_bitset_size(32), 1u);
    EXPECT_EQ(vexo_bitset_size(33), 2u);
    EXPECT_EQ(vexo_bitset_size(4099), 129u);

    // The chosen bits lie on both sides of a word boundary. Bit 31 is the top of word 0, bit 32
    // the bottom of word 1, and 65 = 2 * 32 + 1 is the second bit of word 2.
    vexo_bitset_t words[3] = { 0, 0, 0 };
    vexo_bitset_set(words, 31);
    vexo_bitset_set(words, 32);
    vexo_bitset_set(words, 65);
    EXPECT_EQ(words[0], 0x80000000u);
    EXPECT_EQ(words[1], 0x00000001u);
    EXPECT_EQ(words[2], 0x00000002u);
    for (size_t i = 0; i < 96; ++i) {
        EXPECT_EQ(vexo_bitset_get(words, i), i == 31 || i == 32 || i == 65) << i;
    }
}

// ---- graph layout ----

TEST(GraphLayout, Overhead) {
    EXPECT_EQ(sizeof(vexo_cgraph), 80u);
    // The payload is the record, two lists of size pointers, the hash keys, optionally two
    // gradient arrays of hash_size pointers, and the used bits. It is rounded up to 16 and a
    // 32-byte object header is added. For 2048 without gradients: 80 + 16384 + 16384 + 32792 + 516
    // = 66156, rounded to 66160, plus 32 makes 66192.
    const struct {
        size_t size;
        bool   grads;
        size_t bytes;
    } cases[] = {
        { 2048, false, 66192 },  // hash_size 4099
        { 2048, true,  131776 },
        { 1,    false, 160 },    // 80 + 8 + 8 + 2*8 + 4, rounded, plus the header
        { 1,    true,  192 },
        { 0,    false, 144 },
        { 3,    false, 256 },    // hash_size 11: 80 + 24 + 24 + 88 + 4, rounded to 224
    };
    for (const auto & c : cases) {
        EXPECT_EQ(vexo_graph_overhead_custom(c.size, c.grads), c.bytes) << c.size << (c.grads ? " with grads" : "");
    }
}

// The arrays share one arena object with the record, so their order and offsets must agree with
// the overhead calculation. Any disagreement would run past the object or leave a gap.
TEST(GraphLayout, ArraysLieBehindTheRecord) {
    for (bool grads : { false, true }) {
        SCOPED_TRACE(grads ? "with gradients" : "without gradients");
        const size_t size = 100;
        // The set is sized for twice the capacity, since nodes and leaves share it and each list
        // may fill up. Here 200 lies between the table entries 131 and 257, which gives 257 slots.
        const size_t hash_size = vexo_hash_size(2 * size); // 211
        // a caller's arena full of ones shows any array left uncleared
        const size_t mem_size = vexo_tensor_overhead() + vexo_graph_overhead_custom(size, grads);
        // aligned_alloc wants a size that is a multiple of the alignment, hence the padding, and
        // its memory goes back through free. Declared before the context, the arena is also
        // destroyed after it.
        std::unique_ptr<void, void (*)(void *)> arena(aligned_alloc(64, VEXO_PAD(mem_size, 64)), free);
        memset(arena.get(), 0xFF, mem_size);
        context_ptr ctx = new_context(mem_size, true, arena.get());
        // A tensor in front moves the graph away from the arena's start, so an offset wrongly
        // taken from the arena instead of the graph's own record would show.
        vexo_tensor * before = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 1);
        (void) before;

        vexo_cgraph * g = vexo_new_graph_custom(ctx.get(), size, grads);
        // the graph fills the rest of the arena exactly
        EXPECT_EQ(ctx->objects_end->type, VEXO_OBJECT_TYPE_GRAPH);
        EXPECT_EQ(ctx->objects_end->offs + ctx->objects_end->size, ctx->mem_size);
        // The graph record follows the first tensor's whole object and its own 32-byte object
        // header.
        EXPECT_EQ(arena_offset(ctx.get(), g), vexo_tensor_overhead() + 32);
        // The arena holds a tensor and a graph, yet the expected count is 1, so n_objects is no
        // count of all objects in the list.
        EXPECT_EQ(ctx->n_objects, 1);

        char * base = (char *) g;
        EXPECT_EQ((char *) g->nodes, base + 80);
        EXPECT_EQ((char *) g->leafs, base + 80 + size * 8);
        EXPECT_EQ((char *) g->visited_hash_set.keys, base + 80 + 2 * size * 8);
        // With 257 slots the keys start at 80 + 1600 = 1680 and end at 1680 + 2056 = 3736. The
        // used bits start there without gradients, or at 3736 + 2 * 2056 = 7848 with them.
        char * after_keys = base + 80 + 2 * size * 8 + hash_size * 8;
        if (grads) {
            EXPECT_EQ((char *) g->grads, after_keys);
            EXPECT_EQ((char *) g->grad_accs, after_keys + hash_size * 8);
            EXPECT_EQ((char *) g->visited_hash_set.used, after_keys + 2 * hash_size * 8);
            // A null entry means no gradient for that slot, so these arrays have to be cleared
            // even in memory that arrives full of ones.
            for (size_t i = 0; i < hash_size; ++i) {
                EXPECT_EQ(g->grads[i], nullptr);
                EXPECT_EQ(g->grad_accs[i], nullptr);
            }
        } else {
            EXPECT_EQ(g->grads, nullptr);
            EXPECT_EQ(g->grad_accs, nullptr);
            EXPECT_EQ((char *) g->visited_hash_set.used, after_keys);
        }
        EXPECT_EQ(g->size, (int) size);
        EXPECT_EQ(g->n_nodes, 0);
        EXPECT_EQ(g->n_leafs, 0);
        EXPECT_EQ(g->visited_hash_set.size, hash_size);
        EXPECT_EQ(g->order, VEXO_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT);
        // The used bits must be zero for the set to start empty. The keys are left unchecked,
        // because a key counts only where its bit is set.
        for (size_t i = 0; i < vexo_bitset_size(hash_size); ++i) {
            EXPECT_EQ(g->visited_hash_set.used[i], 0u) << i;
        }
    }
}

// An arena of exactly the calculated overhead must hold the default graph to the last byte: 2048
// nodes, and 4099 slots for the 4096 possible entries.
TEST(GraphLayout, DefaultGraph) {
    context_ptr ctx = new_context(vexo_graph_overhead_custom(VEXO_DEFAULT_GRAPH_SIZE, false), true);
    vexo_cgraph * g = vexo_new_graph(ctx.get());
    EXPECT_EQ(g->size, 2048);
    EXPECT_EQ(g->visited_hash_set.size, 4099u);
    EXPECT_EQ(g->grads, nullptr);
    EXPECT_EQ(ctx->objects_end->offs + ctx->objects_end->size, ctx->mem_size);
}

TEST(GraphLayout, ContextWithoutRoomDies) {
    // 16 nodes: hash_size 37, 80 + 128 + 128 + 296 + 8 bytes of payload
    ASSERT_EQ(vexo_graph_overhead_custom(16, false), 672u);
    // The payload adds up to 640 bytes and the header brings it to 672, so this arena is one
    // 16-byte step too small.
    context_ptr ctx = new_context(656, true);
    EXPECT_EXIT(
        {
            no_debugger();
            vexo_log_set(log_tagged_to_stderr, nullptr);
            vexo_new_graph_custom(ctx.get(), 16, false);
        },
        testing::KilledBySignal(SIGABRT),
        "\\[log 3\\] vexo_new_object: not enough space in the context's memory pool \\(needed 672, available 656\\)\n"
        ".*VEXO_ASSERT\\(obj_new\\) failed");
}

// ---- expansion ----

// d computed from b (slot 0) and c (slot 1), both computed from the data a.
TEST_F(Graph, DiamondIsListedOnceInEitherOrder) {
    // Each order gets its own tensors. Expansion names the unnamed ones and keeps existing names,
    // so reused tensors would carry node_0 and node_1 over from the first round.
    for (auto order : { VEXO_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT, VEXO_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT }) {
        SCOPED_TRACE(order == VEXO_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT ? "left to right" : "right to left");
        vexo_tensor * a = data();
        vexo_tensor * b = compute(VEXO_OP_SQR, { a });
        vexo_tensor * c = compute(VEXO_OP_SQRT, { a });
        vexo_tensor * d = compute(VEXO_OP_ADD, { b, c });

        vexo_cgraph * g = vexo_new_graph_custom(ctx.get(), 16, false);
        // The order is read while expanding, so it has to be set before the first expansion.
        g->order = order;
        vexo_build_forward_expand(g, d);

        EXPECT_EQ(leafs_of(g), tensors({ a }));
        if (order == VEXO_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT) {
            EXPECT_EQ(nodes_of(g), tensors({ b, c, d }));
            EXPECT_STREQ(b->name, "node_0");
            EXPECT_STREQ(c->name, "node_1");
        } else {
            EXPECT_EQ(nodes_of(g), tensors({ c, b, d }));
            EXPECT_STREQ(c->name, "node_0");
            EXPECT_STREQ(b->name, "node_1");
        }
        EXPECT_STREQ(a->name, "leaf_0");
        // The output comes last in both orders because a tensor is listed after its sources. The
        // shared source a is met twice but listed once, by the path that reaches it first.
        EXPECT_STREQ(d->name, "node_2");
        EXPECT_EQ(vexo_graph_n_nodes(g), 3);
    }
}

// All ten source slots are visited, in slot order or against it; empty
// slots are skipped.
TEST_F(Graph, EverySourceSlotIsVisited) {
    for (auto order : { VEXO_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT, VEXO_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT }) {
        SCOPED_TRACE(order == VEXO_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT ? "left to right" : "right to left");
        vexo_tensor * x = data();
        vexo_tensor * y = data();
        vexo_tensor * z = data();
        vexo_tensor * m = compute(VEXO_OP_SQR, { data() });
        // No sources are given here so that slots 0, 2 and 4 to 7 stay empty between the ones set
        // by hand.
        vexo_tensor * n = compute(VEXO_OP_MAP_CUSTOM3, {});
        n->src[1] = z;
        n->src[3] = x;
        n->src[8] = m;
        n->src[9] = y;

        vexo_cgraph * g = vexo_new_graph_custom(ctx.get(), 8, false);
        g->order = order;
        vexo_build_forward_expand(g, n);
        EXPECT_EQ(nodes_of(g), tensors({ m, n }));
        if (order == VEXO_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT) {
            // The source of m appears in the position of slot 8, because m is walked down to its
            // leaf before slot 9 is looked at. Against slot order, y from slot 9 comes first.
            EXPECT_EQ(leafs_of(g), tensors({ z, x, m->src[0], y }));
        } else {
            EXPECT_EQ(leafs_of(g), tensors({ y, m->src[0], x, z }));
        }
    }
}

// What decides between node and leaf is the op together with the param flag: a param is a node
// even though nothing computes it.
TEST_F(Graph, ParamTensorsAreNodesAndNamesAreKept) {
    vexo_tensor * w = data("weight");
    w->flags = VEXO_TENSOR_FLAG_PARAM;
    vexo_tensor * in = data();
    vexo_set_input(in); // an input flag alone leaves it a leaf
    vexo_tensor * bias = data();
    vexo_tensor * mm = compute(VEXO_OP_MUL_MAT, { w, in });
    vexo_set_name(mm, "mm");
    vexo_tensor * out = compute(VEXO_OP_ADD, { mm, bias });

    vexo_cgraph * g = vexo_new_graph_custom(ctx.get(), 8, false);
    vexo_build_forward_expand(g, out);
    // The weight takes index 0, mm index 1 and out index 2. Named tensors use up an index as well,
    // which is why out ends up as node_2.
    EXPECT_EQ(nodes_of(g), tensors({ w, mm, out }));
    EXPECT_EQ(leafs_of(g), tensors({ in, bias }));
    EXPECT_STREQ(w->name, "weight");
    EXPECT_STREQ(in->name, "leaf_0");
    EXPECT_STREQ(bias->name, "leaf_1");
    EXPECT_STREQ(mm->name, "mm");
    EXPECT_STREQ(out->name, "node_2"); // named after its index, not after a count of unnamed nodes
}

// The visited set belongs to the graph and survives between calls, so a graph can be grown output
// by output without listing shared parts twice.
TEST_F(Graph, ExpandingAgainAddsOnlyWhatIsNew) {
    vexo_tensor * a = data();
    vexo_tensor * b = data();
    vexo_tensor * s = compute(VEXO_OP_ADD, { a, b });
    vexo_tensor * t = compute(VEXO_OP_MUL, { s, a });
    vexo_tensor * c = data();
    vexo_tensor * u = compute(VEXO_OP_SUB, { s, c });

    vexo_cgraph * g = vexo_new_graph_custom(ctx.get(), 8, false);
    vexo_build_forward_expand(g, t);
    vexo_build_forward_expand(g, t); // nothing new, and no complaint about the last node
    EXPECT_EQ(nodes_of(g), tensors({ s, t }));
    EXPECT_EQ(leafs_of(g), tensors({ a, b }));

    // From u the walk finds s already visited and stops there, so only the leaf c and then u
    // itself are appended.
    vexo_build_forward_expand(g, u);
    EXPECT_EQ(nodes_of(g), tensors({ s, t, u }));
    EXPECT_EQ(leafs_of(g), tensors({ a, b, c }));

    // a node already in the graph adds nothing either, though it is not the last
    vexo_build_forward_expand(g, s);
    EXPECT_EQ(g->n_nodes, 3);

    // expanding plain data adds a leaf and no node
    vexo_tensor * lone = data();
    vexo_build_forward_expand(g, lone);
    EXPECT_EQ(g->n_nodes, 3);
    EXPECT_EQ(leafs_of(g), tensors({ a, b, c, lone }));
}

// When an expansion adds nodes, the requested tensor has to be the last of them. A tensor that
// ends up among the leaves while its source becomes a node breaks that rule.
TEST_F(Graph, OutputMustBeTheLastNode) {
    vexo_tensor * a = data();
    vexo_tensor * b = compute(VEXO_OP_SQR, { a });
    // plain data that nevertheless names a source: it becomes a leaf behind b
    vexo_tensor * odd = data();
    odd->src[0] = b;
    vexo_cgraph * g = vexo_new_graph_custom(ctx.get(), 8, false);
    EXPECT_EXIT(
        {
            no_debugger();
            vexo_build_forward_expand(g, odd);
        },
        testing::KilledBySignal(SIGABRT),
        "vexo/src/vexo-graph.cpp:[0-9]+: VEXO_ASSERT\\(cgraph->nodes\\[cgraph->n_nodes - 1\\] == tensor\\) failed");
}

// Capacity applies to each list separately, and the hash set's 11 slots have room for both at
// their limit of three, six tensors in total.
TEST_F(Graph, ListsHoldExactlyTheirCapacity) {
    vexo_tensor * a = data();
    vexo_tensor * b = data();
    vexo_tensor * c = data();
    vexo_tensor * n1 = compute(VEXO_OP_ADD, { a, b });
    vexo_tensor * n2 = compute(VEXO_OP_ADD, { n1, c });
    vexo_tensor * n3 = compute(VEXO_OP_SQR, { n2 });
    vexo_cgraph * g = vexo_new_graph_custom(ctx.get(), 3, false); // 11 slots
    vexo_build_forward_expand(g, n3); // three leaves, three nodes: full, not over
    EXPECT_EQ(g->n_nodes, 3);
    EXPECT_EQ(g->n_leafs, 3);

    // Everything below n4 is already listed, so n4 itself is the fourth node and trips the node
    // limit.
    vexo_tensor * n4 = compute(VEXO_OP_SQR, { n3 });
    EXPECT_EXIT(
        {
            no_debugger();
            vexo_build_forward_expand(g, n4);
        },
        testing::KilledBySignal(SIGABRT), "vexo/src/vexo-graph.cpp:[0-9]+: VEXO_ASSERT\\(cgraph->n_nodes < cgraph->size\\) failed");

    // The previous failure happened in a child process, so g still has three nodes and three
    // leaves. The new leaf d is visited before n5, so the leaf limit is hit before the node limit.
    vexo_tensor * d = data();
    vexo_tensor * n5 = compute(VEXO_OP_ADD, { n1, d });
    EXPECT_EXIT(
        {
            no_debugger();
            vexo_build_forward_expand(g, n5);
        },
        testing::KilledBySignal(SIGABRT), "vexo/src/vexo-graph.cpp:[0-9]+: VEXO_ASSERT\\(cgraph->n_leafs < cgraph->size\\) failed");
}

// A random graph against a depth-first walk written from the rules: a
// tensor is listed once, after all its sources.
TEST_F(Graph, RandomGraphMatchesAReferenceWalk) {
    // The fixed seed and the plain modulo draws give the same graph with every standard library,
    // because the generator's sequence is standardized while that of the distributions is not.
    std::mt19937 rng(2024);
    std::vector<vexo_tensor *> all;
    // Starting with 120 tensors guarantees that stepping back by up to 39 stays inside the list.
    // Every seventh, from index 3 on, is a param, so data tensors end up in both lists.
    for (int i = 0; i < 120; ++i) {
        vexo_tensor * t = data();
        if (i % 7 == 3) {
            t->flags = VEXO_TENSOR_FLAG_PARAM;
        }
        all.push_back(t);
    }
    // Sources are drawn from tensors made earlier, so the graph has no cycles and the recursive
    // walk below ends.
    for (int i = 0; i < 1500; ++i) {
        vexo_tensor * t = compute(VEXO_OP_ADD, {});
        const int n_src = 1 + (int) (rng() % 4);
        for (int k = 0; k < n_src; ++k) {
            // mostly recent tensors, so that the graph is deep as well as wide
            const size_t back = rng() % 4 == 0 ? rng() % all.size() : rng() % 40;
            // A slot may be drawn twice, in which case the later source replaces the earlier one.
            // A node thus has one to four sources with gaps between them, and one tensor may fill
            // several slots.
            t->src[rng() % VEXO_MAX_SRC] = all[all.size() - 1 - back];
        }
        if (i % 50 == 0) {
            vexo_set_name(t, ("named " + std::to_string(i)).c_str());
        }
        all.push_back(t);
    }
    // Three outputs in turn test growth across calls. The middle one may already be covered by the
    // walk from the last tensor, and then both the graph and the reference have to add nothing.
    const std::vector<vexo_tensor *> outputs = { all[all.size() - 1], all[all.size() / 2], all[all.size() - 2] };

    for (auto order : { VEXO_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT, VEXO_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT }) {
        SCOPED_TRACE(order == VEXO_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT ? "left to right" : "right to left");
        std::set<vexo_tensor *> visited;
        std::vector<vexo_tensor *> ref_nodes;
        std::vector<vexo_tensor *> ref_leafs;
        // The lambda calls itself, so it needs a std::function to refer to. Marking a tensor on
        // entry keeps it from being listed twice, and appending it after the loop puts it behind
        // its sources.
        std::function<void(vexo_tensor *)> visit = [&](vexo_tensor * t) {
            if (!visited.insert(t).second) {
                return;
            }
            for (int i = 0; i < VEXO_MAX_SRC; ++i) {
                vexo_tensor * s = t->src[order == VEXO_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT ? i : VEXO_MAX_SRC - 1 - i];
                if (s != nullptr) {
                    visit(s);
                }
            }
            (t->op == VEXO_OP_NONE && !(t->flags & VEXO_TENSOR_FLAG_PARAM) ? ref_leafs : ref_nodes).push_back(t);
        };

        // A fresh graph brings its own empty visited set, so the tensors can be reused for the
        // second order. 2048 exceeds the 1620 tensors made, so neither list can overflow.
        vexo_cgraph * g = vexo_new_graph_custom(ctx.get(), 2048, false);
        g->order = order;
        for (vexo_tensor * out : outputs) {
            visit(out);
            vexo_build_forward_expand(g, out);
        }
        EXPECT_EQ(nodes_of(g), ref_nodes);
        EXPECT_EQ(leafs_of(g), ref_leafs);
        // Two nearly empty lists would match without proving much, so the walk must have reached a
        // fair number of nodes.
        EXPECT_GT(ref_nodes.size(), 100u);
    }
}

// ---- node access ----

TEST_F(Graph, NodeIndexFromEitherEnd) {
    vexo_tensor * a = data();
    vexo_tensor * n0 = compute(VEXO_OP_SQR, { a });
    vexo_tensor * n1 = compute(VEXO_OP_SQR, { n0 });
    vexo_tensor * n2 = compute(VEXO_OP_SQR, { n1 });
    vexo_cgraph * g = vexo_new_graph_custom(ctx.get(), 8, false);
    vexo_build_forward_expand(g, n2);

    const struct {
        int           i;
        vexo_tensor * expected;
    } cases[] = { { 0, n0 }, { 1, n1 }, { 2, n2 }, { -1, n2 }, { -2, n1 }, { -3, n0 } };
    // A negative index counts from the end by adding the node count: -1 gives 3 - 1 = 2 and -3
    // gives 0. The next steps outwards, -4 and 3, are the fatal ones below.
    for (const auto & c : cases) {
        EXPECT_EQ(vexo_graph_node(g, c.i), c.expected) << c.i;
    }

    EXPECT_EXIT(
        {
            no_debugger();
            vexo_graph_node(g, -4);
        },
        testing::KilledBySignal(SIGABRT), "vexo/src/vexo-graph.cpp:[0-9]+: VEXO_ASSERT\\(cgraph->n_nodes \\+ i >= 0\\) failed");
    EXPECT_EXIT(
        {
            no_debugger();
            vexo_graph_node(g, 3);
        },
        testing::KilledBySignal(SIGABRT), "vexo/src/vexo-graph.cpp:[0-9]+: VEXO_ASSERT\\(i < cgraph->n_nodes\\) failed");
}

// A view borrows the parent's node array instead of copying it, so it is valid only while the
// parent's memory lives.
TEST_F(Graph, ViewShowsARangeOfNodes) {
    vexo_tensor * t = data();
    for (int i = 0; i < 6; ++i) {
        t = compute(VEXO_OP_SQR, { t });
    }
    // Gradients and the reversed order are chosen so that the checks mean something: the view must
    // drop arrays the parent really has, and must copy an order that is not the default.
    vexo_cgraph * g = vexo_new_graph_custom(ctx.get(), 8, true);
    g->order = VEXO_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT;
    vexo_build_forward_expand(g, t);
    ASSERT_EQ(g->n_nodes, 6);

    vexo_cgraph v = vexo_graph_view(g, 1, 4);
    // With no capacity and no visited set, the view is for reading a range of nodes, not for
    // expanding.
    EXPECT_EQ(v.size, 0);
    EXPECT_EQ(v.n_nodes, 3);
    EXPECT_EQ(v.n_leafs, 0);
    EXPECT_EQ(v.nodes, g->nodes + 1);
    EXPECT_EQ(v.grads, nullptr);
    EXPECT_EQ(v.grad_accs, nullptr);
    EXPECT_EQ(v.leafs, nullptr);
    EXPECT_EQ(v.visited_hash_set.size, 0u);
    EXPECT_EQ(v.visited_hash_set.used, nullptr);
    EXPECT_EQ(v.visited_hash_set.keys, nullptr);
    EXPECT_EQ(v.order, VEXO_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT);
    EXPECT_EQ(vexo_graph_node(&v, 0), g->nodes[1]);
    // Negative indices count from the view's end: 3 - 1 = 2 within the view is index 1 + 2 = 3 in
    // the parent.
    EXPECT_EQ(vexo_graph_node(&v, -1), g->nodes[3]);

    // Equal bounds are allowed and give a view without nodes.
    vexo_cgraph empty = vexo_graph_view(g, 5, 5);
    EXPECT_EQ(empty.n_nodes, 0);
    EXPECT_EQ(vexo_graph_n_nodes(&empty), 0);
}
