// The graph allocator over random graphs of the library's constructors in
// metadata-only contexts: every tensor is placed, tensors alive at the same
// time share no byte unless a node lawfully overwrites its operand, such an
// overwrite happens for exactly the operators that allow it, and a graph built
// again is placed by the recorded plan.
#include "backend-fixture.h"

#include <algorithm>
#include <climits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace vexo_test;

namespace {

// Builds random graphs of the library's constructors over a metadata-only
// context; the same seed gives the same graph.
class random_graph {
public:
    // The draws from rng_ happen in a fixed order: leafs, steps, output flags, then roots. Adding,
    // dropping or moving a pick changes the graph that each seed stands for. The context is sized
    // for 2048 tensors plus the graph, while a step adds only a few tensors.
    random_graph(uint32_t seed, int n_steps)
        : ctx_(new_context(2048 * vexo_tensor_overhead() + vexo_graph_overhead_custom(2048, false), true)),
          rng_(seed) {
        c_ = ctx_.get();
        // At least one leaf is made, because any() draws from the pool and needs it to be
        // non-empty from the first step on.
        const int n_leafs = 1 + pick(3);
        for (int i = 0; i < n_leafs; i++) {
            pool_.push_back(leaf(dim0(), 1 + pick(3)));
        }
        for (int i = 0; i < n_steps; i++) {
            // Results go back into the pool, so later steps can read views, permuted tensors and
            // results that already have a reader.
            pool_.push_back(step());
        }
        // a few results the caller reads back
        for (int i = pick(3); i > 0; i--) {
            vexo_tensor * t = any();
            // Only computed tensors that own their memory get the flag. This matches lifetimes and
            // may_overwrite, which look at OUTPUT only on tensors without a view_src.
            if (t->view_src == nullptr && t->op != VEXO_OP_NONE) {
                vexo_set_output(t);
            }
        }
        graph = vexo_new_graph_custom(c_, 2048, false);
        // The last result is the main root. Steps that no root depends on stay out of the graph,
        // so it can have far fewer nodes than n_steps.
        vexo_build_forward_expand(graph, pool_.back());
        // Up to two more roots bring in other branches, which gives some tensors a second reader
        // or a result that nobody reads.
        for (int i = pick(3); i > 0; i--) {
            vexo_build_forward_expand(graph, any());
        }
    }

    // The graph lives in the memory of ctx_, so it and its tensors are valid only as long as this
    // object.
    vexo_cgraph * graph = nullptr;

    // Leafs come first, then nodes, both in graph order. Two graphs built from one seed can
    // therefore be compared index by index.
    std::vector<vexo_tensor *> tensors() const {
        std::vector<vexo_tensor *> all(graph->leafs, graph->leafs + graph->n_leafs);
        all.insert(all.end(), graph->nodes, graph->nodes + graph->n_nodes);
        return all;
    }

private:
    context_ptr   ctx_;
    vexo_context * c_ = nullptr;
    std::mt19937  rng_;
    std::vector<vexo_tensor *> pool_;

    // Gives 0 to n - 1, so n must be at least 1. The standard leaves the distribution's mapping to
    // the library, so a seed is sure to name the same graph only under the same standard library.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    // Gives 4, 8 or 12. With so few values, sizes drawn independently often match, and later steps
    // find pool tensors that fit together.
    int64_t dim0() { return 4 * (1 + pick(3)); }
    vexo_tensor * any() { return pool_[(size_t) pick((int) pool_.size())]; }

    vexo_tensor * leaf(int64_t ne0, int64_t ne1, vexo_type type = VEXO_TYPE_F32) {
        vexo_tensor * t = vexo_new_tensor_2d(c_, type, ne0, ne1);
        // One leaf in four is flagged as an input, which mixes flagged and plain leafs in the same
        // graph.
        if (pick(4) == 0) {
            vexo_set_input(t);
        }
        return t;
    }

    // Adds a copy node only when the layout demands it, so tensors that are already packed are
    // read directly and remain candidates for being overwritten.
    vexo_tensor * contiguous(vexo_tensor * t) { return vexo_is_contiguous(t) ? t : vexo_cont(c_, t); }

    // A pool tensor that b can be broadcast over, else a new leaf.
    vexo_tensor * operand_for(vexo_tensor * a) {
        std::vector<vexo_tensor *> fits;
        for (vexo_tensor * t : pool_) {
            // The tensor a is itself in the pool and can be its own partner. That yields nodes
            // such as add(a, a), which read one source twice and must not overwrite it.
            if (vexo_can_repeat(t, a) && t->type == VEXO_TYPE_F32) {
                fits.push_back(t);
            }
        }
        if (fits.empty() || pick(4) == 0) {
            // The new leaf does not enter the pool, so this node is its only reader. With a second
            // dimension of 1 it is a broadcast row whenever a has more rows, and then its layout
            // differs from the result's.
            return vexo_new_tensor_4d(c_, VEXO_TYPE_F32, a->ne[0], pick(2) ? a->ne[1] : 1, a->ne[2], a->ne[3]);
        }
        return fits[(size_t) pick((int) fits.size())];
    }

    // Picks one of fourteen equally likely kinds of step and returns its result. Where an operator
    // restricts its operand's layout, a copy is put in front, because earlier steps may have
    // produced permuted or partial views.
    vexo_tensor * step() {
        vexo_tensor * a = any();
        switch (pick(14)) {
            case 0: {
                vexo_tensor * x = vexo_is_contiguous_1(a) ? a : vexo_cont(c_, a);
                switch (pick(4)) {
                    case 0: return vexo_silu(c_, x);
                    case 1: return vexo_relu(c_, x);
                    case 2: return vexo_neg(c_, x);
                    default: return vexo_exp(c_, x);
                }
            }
            case 1: return vexo_sqr(c_, a);
            case 2: return vexo_scale(c_, vexo_is_padded_1d(a) ? a : vexo_cont(c_, a), 0.5f);
            case 3: return pick(2) ? vexo_rms_norm(c_, a, 1e-5f) : vexo_norm(c_, a, 1e-5f);
            case 4: {
                vexo_tensor * b = operand_for(a);
                switch (pick(4)) {
                    case 0: return vexo_add(c_, a, b);
                    case 1: return vexo_sub(c_, a, b);
                    case 2: return vexo_mul(c_, a, b);
                    default: return vexo_div(c_, a, b);
                }
            }
            case 5: {
                vexo_tensor * w = vexo_is_transposed(a) ? vexo_cont(c_, a) : a;
                std::vector<vexo_tensor *> fits;
                for (vexo_tensor * t : pool_) {
                    if (t->type == VEXO_TYPE_F32 && vexo_can_mul_mat(w, t)) {
                        fits.push_back(t);
                    }
                }
                // The new right operand repeats w's first and outer dimensions so that the product
                // is defined. It is used when the pool has no match, and otherwise one time in
                // three.
                vexo_tensor * b = fits.empty() || pick(3) == 0
                                      ? vexo_new_tensor_4d(c_, VEXO_TYPE_F32, w->ne[0], 1 + pick(3), w->ne[2], w->ne[3])
                                      : fits[(size_t) pick((int) fits.size())];
                return vexo_mul_mat(c_, w, b);
            }
            case 6: {
                vexo_tensor * x = contiguous(a);
                vexo_tensor * mask = pick(2) ? vexo_new_tensor_2d(c_, VEXO_TYPE_F32, x->ne[0], x->ne[1]) : nullptr;
                return vexo_soft_max_ext(c_, x, mask, 0.125f, 0.0f);
            }
            case 7: {
                const int64_t n = vexo_nelements(a);
                vexo_tensor * x = contiguous(a);
                // Drops the first row: an x of 8 by 3 gives a view of 8 by 2 that starts nb[1]
                // bytes in. A single row cannot be shortened this way and falls through to the 1d
                // view.
                if (pick(2) && x->ne[1] > 1) {
                    return vexo_view_2d(c_, x, x->ne[0], x->ne[1] - 1, x->nb[1], x->nb[1]);
                }
                const int64_t k = 1 + pick((int) n);
                // The offset is at most n - k, so the view ends inside x. With n = 10 and k = 4 it
                // lies between 0 and 6 elements, and is then turned into bytes.
                const int64_t off = pick((int) (n - k + 1));
                return vexo_view_1d(c_, x, k, (size_t) off * vexo_element_size(x));
            }
            case 8: {
                vexo_tensor * x = contiguous(a);
                return pick(2) ? vexo_reshape_1d(c_, x, vexo_nelements(x))
                               : vexo_reshape_2d(c_, x, x->ne[0] * x->ne[1], x->ne[2] * x->ne[3]);
            }
            case 9: {
                switch (pick(3)) {
                    // These reorder axes without packing the data, which is where the
                    // non-contiguous operands that the other cases check for come from.
                    case 0: return vexo_transpose(c_, a);
                    case 1: return vexo_permute(c_, a, 1, 0, 2, 3);
                    default: return vexo_permute(c_, a, 0, 2, 1, 3);
                }
            }
            case 10: {
                // a copy into a new tensor, or into part of an existing one
                const int64_t n = vexo_nelements(a);
                std::vector<vexo_tensor *> fits;
                for (vexo_tensor * t : pool_) {
                    // The destination needs room for n packed elements, of which the view covers
                    // the first n. The tensor a is left out so that it is not chosen as its own
                    // destination.
                    if (t->type == VEXO_TYPE_F32 && vexo_is_contiguous(t) && vexo_nelements(t) >= n && t != a) {
                        fits.push_back(t);
                    }
                }
                vexo_tensor * dst = fits.empty() || pick(2) ? vexo_new_tensor_1d(c_, VEXO_TYPE_F32, n)
                                                           : vexo_view_1d(c_, fits[(size_t) pick((int) fits.size())], n, 0);
                return vexo_cpy(c_, a, dst);
            }
            case 11: return vexo_cont(c_, a);
            case 12: {
                // The second dimension follows a's third, so each matrix of a gets its own list of
                // one to three rows. The indices stay unset, because these graphs are placed but
                // not computed.
                vexo_tensor * rows = leaf(1 + pick(3), a->ne[2], VEXO_TYPE_I32);
                return vexo_get_rows(c_, a, rows);
            }
            default: {
                vexo_tensor * x = contiguous(a);
                vexo_tensor * pos = vexo_new_tensor_1d(c_, VEXO_TYPE_I32, x->ne[2]);
                return vexo_rope_ext(c_, x, pos, nullptr, (int) x->ne[0], 0, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f,
                                     1.0f);
            }
        }
    }
};

// The checks take view_src to be the tensor that owns the memory, not another view, so a single
// step is enough.
const vexo_tensor * storage_of(const vexo_tensor * t) { return t->view_src ? t->view_src : t; }

// The lifetime of every tensor that owns memory, worked out from the graph
// alone: from its computation (leafs and inputs: from the start) to the last
// node that reads it or one of its views. It lasts to the end when it is an
// output, when a view of it is read by nobody, or when nobody reads it or a
// view of it at all.
struct lifetimes {
    // Larger than any node index, so std::max in live_until never shortens a lifetime that has
    // reached the end.
    static constexpr int end = INT_MAX;
    // Keyed by owning tensors only. A value of -1 in first means before node 0, and otherwise both
    // maps hold node indices, with both ends included.
    std::map<const vexo_tensor *, int> first, last;
    std::map<const vexo_tensor *, int> index;

    // A first pass counts readers and views, because whether a tensor is a final result depends on
    // nodes that come later. The second pass then walks the nodes in order and extends the
    // lifetimes.
    explicit lifetimes(const vexo_cgraph * g) {
        std::map<const vexo_tensor *, int> reads, views;
        for (int k = 0; k < g->n_nodes; k++) {
            index[g->nodes[k]] = k;
            if (g->nodes[k]->view_src != nullptr) {
                views[g->nodes[k]->view_src]++;
            }
            for (const vexo_tensor * s : g->nodes[k]->src) {
                if (s != nullptr) {
                    reads[s]++;
                }
            }
        }
        auto live_until = [&](const vexo_tensor * s, int k) {
            int & l = last.emplace(s, -1).first->second;
            l = std::max(l, k);
        };
        // An owner that has views is not judged by its own readers alone: its views are nodes too,
        // and an unread view extends the owner's life to the end by itself.
        auto unread = [&](const vexo_tensor * t) {
            return reads[t] == 0 && (t->view_src != nullptr || views[t] == 0);
        };
        for (int i = 0; i < g->n_leafs; i++) {
            const vexo_tensor * t = g->leafs[i];
            first[storage_of(t)] = -1;
            if (unread(t)) {
                live_until(storage_of(t), end);
            }
        }
        for (int k = 0; k < g->n_nodes; k++) {
            const vexo_tensor * t = g->nodes[k];
            if (t->view_src == nullptr) {
                // A computed input has to hold its block from the start, since it is placed before
                // anything is computed.
                first[t] = (t->flags & VEXO_TENSOR_FLAG_INPUT) ? -1 : k;
            }
            // Applies to view nodes as well: the storage under a view must still be there when the
            // view's node runs.
            live_until(storage_of(t), k);
            if (unread(t) || (t->view_src == nullptr && (t->flags & VEXO_TENSOR_FLAG_OUTPUT))) {
                live_until(storage_of(t), end);
            }
            for (const vexo_tensor * s : t->src) {
                if (s != nullptr) {
                    // A read through a view counts for the owner. If node 7 reads a view of m, m
                    // lives at least to 7 even when nobody reads m directly after node 2.
                    live_until(storage_of(s), k);
                    if (s->view_src == nullptr && (s->flags & VEXO_TENSOR_FLAG_OUTPUT)) {
                        live_until(s, end);
                    }
                }
            }
        }
    }
};

// Whether node n may lawfully write over s: one of the operators that may,
// s read once and directly by n and by nobody after it, same layout, not an output.
bool may_overwrite(const lifetimes & life, const vexo_tensor * n, const vexo_tensor * s) {
    // A view has no block of its own to place, and a source that is a view covers memory whose
    // owner may have other readers.
    if (n->view_src != nullptr || !op_can_inplace(n->op) || s->view_src != nullptr) {
        return false;
    }
    if ((s->flags & VEXO_TENSOR_FLAG_OUTPUT) || !vexo_are_same_layout(n, s)) {
        return false;
    }
    // Both direct reads and reads through a view are counted within n itself. For add(m, m) direct
    // becomes 2, and the overwrite is refused.
    int direct = 0;
    for (const vexo_tensor * x : n->src) {
        if (x == s) {
            direct++;
        } else if (x != nullptr && x->view_src == s) {
            return false; // a view of s is still being read
        }
    }
    // Here n must be a node of the graph, or at() throws. A last use equal to k means that the
    // earlier readers are done and no later one exists.
    const int k = life.index.at(n);
    return direct == 1 && life.last.at(s) == k;
}

// Checks one placed graph; returns the faults found, one per line.
std::string check_placement(const vexo_cgraph * g) {
    // Faults are gathered instead of stopping at the first, so one failing seed shows all the
    // overlaps it causes.
    std::ostringstream faults;
    const lifetimes life(g);

    std::vector<const vexo_tensor *> owners;
    std::set<const vexo_tensor *> seen;
    auto visit = [&](const vexo_tensor * t) {
        if (!seen.insert(t).second) {
            return;
        }
        if (t->view_src != nullptr) {
            if (t->buffer != t->view_src->buffer || t->data != (const char *) t->view_src->data + t->view_offs) {
                faults << t->name << ": view not over its source\n";
            }
            return;
        }
        if (t->buffer == nullptr || t->data == nullptr) {
            faults << t->name << ": not placed\n";
            return;
        }
        // The buffer type may ask for more bytes than the tensor's data takes, so the end is
        // computed from the allocation size.
        const size_t end = offset_in_buffer(t) + vexo_backend_buffer_get_alloc_size(t->buffer, t);
        if (end > vexo_backend_buffer_get_size(t->buffer)) {
            faults << t->name << ": beyond its buffer\n";
        }
        owners.push_back(t);
    };
    for (int i = 0; i < g->n_leafs; i++) {
        visit(g->leafs[i]);
    }
    for (int i = 0; i < g->n_nodes; i++) {
        visit(g->nodes[i]);
    }

    // tensors alive at the same time share no byte, but for a lawful overwrite
    for (size_t i = 0; i < owners.size(); i++) {
        for (size_t j = i + 1; j < owners.size(); j++) {
            const vexo_tensor * a = owners[i];
            const vexo_tensor * b = owners[j];
            if (a->buffer != b->buffer) {
                continue;
            }
            // The ranges are half open: tensors at 0 to 64 and 64 to 128 touch but share no byte.
            const size_t a0 = offset_in_buffer(a), a1 = a0 + vexo_nbytes(a);
            const size_t b0 = offset_in_buffer(b), b1 = b0 + vexo_nbytes(b);
            if (a1 <= b0 || b1 <= a0) {
                continue;
            }
            // Lifetimes that meet in one node count as overlapping, since that node reads one
            // tensor while it writes the other. For [0, 3] and [3, 5] both lo and hi are 3.
            const int lo = std::max(life.first.at(a), life.first.at(b));
            const int hi = std::min(life.last.at(a), life.last.at(b));
            if (lo > hi) {
                continue;
            }
            // One tensor must end exactly where the other begins, and both must start at the same
            // byte. Testing the lifetimes first also keeps leafs and inputs away from index.at,
            // because their first is -1 while a last use is 0 or more.
            const bool lawful = (life.last.at(a) == life.first.at(b) && may_overwrite(life, b, a) && a0 == b0) ||
                                (life.last.at(b) == life.first.at(a) && may_overwrite(life, a, b) && a0 == b0);
            if (!lawful) {
                faults << a->name << " [" << life.first.at(a) << ", " << life.last.at(a) << "] and " << b->name
                       << " [" << life.first.at(b) << ", " << life.last.at(b) << "] overlap at bytes " << a0 << "/"
                       << b0 << "\n";
            }
        }
    }

    // a node of an overwriting operator takes the first source it may overwrite
    for (int k = 0; k < g->n_nodes; k++) {
        const vexo_tensor * n = g->nodes[k];
        if (n->view_src != nullptr || (n->flags & VEXO_TENSOR_FLAG_INPUT)) {
            continue;
        }
        for (const vexo_tensor * s : n->src) {
            // Only the first eligible source in operand order counts, hence the break. No
            // exception is made for a source in another buffer, so reuse is expected even when the
            // node was assigned a different buffer id.
            if (s != nullptr && may_overwrite(life, n, s)) {
                if (n->data != s->data) {
                    faults << n->name << " did not reuse " << s->name << "\n";
                }
                break;
            }
        }
    }
    return faults.str();
}

} // namespace

TEST(AllocRandom, GraphsNeverOverlapLiveTensors) {
    fake_buft wide;
    wide.name = "WIDE";
    wide.alignment = 64;
    wide.is_host = fake_buft::answer::yes;

    for (int n_ids : { 1, 2 }) {
        for (uint32_t seed = 1; seed <= 200; seed++) {
            SCOPED_TRACE("buffer ids " + std::to_string(n_ids) + ", seed " + std::to_string(seed));
            // Graphs grow from 4 to 40 steps and then start over: seed 36 gives 40 steps, seed 37
            // gives 4.
            const int n_steps = 4 + (int) (seed % 37);
            random_graph rg(seed, n_steps);
            std::vector<vexo_backend_buffer_type_t> bufts = { vexo_backend_cpu_buffer_type() };
            if (n_ids == 2) {
                bufts.push_back(wide.get());
            }
            gallocr_ptr galloc = new_gallocr(bufts);

            // The ids come from a generator of their own, so the graph for a seed is the same with
            // one buffer id and with two.
            std::mt19937 ids(seed);
            std::vector<int> node_ids((size_t) rg.graph->n_nodes), leaf_ids((size_t) rg.graph->n_leafs);
            for (int & id : node_ids) {
                id = (int) (ids() % (uint32_t) n_ids);
            }
            for (int & id : leaf_ids) {
                id = (int) (ids() % (uint32_t) n_ids);
            }
            // Reserving first is needed with two ids: the assignment of nodes and leafs to ids is
            // passed here, and vexo_gallocr_alloc_graph takes none.
            ASSERT_TRUE(vexo_gallocr_reserve_n(galloc.get(), rg.graph, node_ids.data(), leaf_ids.data()));
            ASSERT_TRUE(vexo_gallocr_alloc_graph(galloc.get(), rg.graph));
            const std::string faults = check_placement(rg.graph);
            ASSERT_TRUE(faults.empty()) << faults;

            // the same graph built again is placed by the recorded plan
            random_graph again(seed, n_steps);
            // The second graph has its own context and was never reserved. The first one stays
            // alive, so the addresses of both can be compared below.
            ASSERT_TRUE(vexo_gallocr_alloc_graph(galloc.get(), again.graph));
            const auto a = rg.tensors();
            const auto b = again.tensors();
            ASSERT_EQ(a.size(), b.size());
            for (size_t i = 0; i < a.size(); i++) {
                ASSERT_EQ(a[i]->buffer, b[i]->buffer) << i;
                ASSERT_EQ(a[i]->data, b[i]->data) << i;
            }
        }
    }
}
