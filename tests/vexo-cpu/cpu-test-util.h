// Helpers for the tests of the CPU engine's operators: a pool made once per
// test that computes graphs on a chosen number of threads, tensors with
// data, element access through a tensor's own strides (so views and
// permutations read like packed tensors), random fills and comparisons
// against references computed in the test.
#pragma once

#include "cpu-test.h"
#include "vexo-impl.h"
#include "vexo/test-core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace cpu_test {

using vexo_test::assert_regex;
using vexo_test::no_debugger;

// Distinct thread counts to compare, odd splits included, none above the
// machine's core count.
inline std::vector<int> thread_counts() {
    std::vector<int> counts;
    for (int n : {1, 2, 3, 4, 7, 8}) {
        if (n <= n_cores()) {
            counts.push_back(n);
        }
    }
    return counts;
}

// Computes graphs on one pool made for the whole test. The pool has as many
// threads as the largest count asked for, capped by the machine's cores.
class graph_runner {
  public:
    // Workers sleep between graphs (poll 0): the tests run side by side under
    // ctest, and pools polling between graphs would crowd out each other.
    explicit graph_runner(int max_threads = 8) : n_max_(capped_threads(max_threads)), pool_(new_pool(n_max_, 0)) {
        EXPECT_NE(pool_, nullptr);
    }

    int max_threads() const { return n_max_; }

    // Plans the graph for n_threads (capped by the pool) and computes it. The
    // planner runs single-task operators on one thread; with force_threads
    // the plan's thread count is raised to n_threads anyway, so that every
    // worker enters every node, as it does when such a node shares a graph
    // with a node of many tasks.
    vexo_status compute(vexo_cgraph * graph, int n_threads, bool force_threads = false) {
        n_threads = std::min(n_threads, n_max_);
        plan_ = vexo_graph_plan(graph, n_threads, pool_.get());
        EXPECT_LE(plan_.n_threads, n_threads);
        if (force_threads) {
            plan_.n_threads = n_threads;
        }
        work_.assign(plan_.work_size, 0);
        plan_.work_data = work_.empty() ? nullptr : work_.data();
        vexo_cplan plan = plan_;
        return within(kLimit, [&] { return vexo_graph_compute(graph, &plan); });
    }

    // The plan of the latest computation.
    const vexo_cplan & plan() const { return plan_; }

  private:
    int            n_max_;
    threadpool_ptr pool_;
    vexo_cplan     plan_ = {};
    std::vector<uint8_t> work_;
};

// A context whose tensors have data.
inline vexo_context_ptr new_data_context(size_t mem_size = 64 * 1024 * 1024) {
    vexo_init_params params = {};
    params.mem_size = mem_size;
    params.no_alloc = false;
    return vexo_context_ptr(vexo_init(params));
}

// A graph computing t and everything it depends on.
inline vexo_cgraph * graph_of(vexo_context * ctx, vexo_tensor * t) {
    vexo_cgraph * graph = vexo_new_graph(ctx);
    vexo_build_forward_expand(graph, t);
    return graph;
}

// ---- views built by hand ----------------------------------------------------------

// A view of base's data of any type, sizes and byte strides, starting offset
// bytes in: transposed, permuted, row-padded or overlapping layouts alike.
inline vexo_tensor * strided_view(vexo_context * ctx, vexo_tensor * base, vexo_type type, std::array<int64_t, 4> ne,
                                  std::array<size_t, 4> nb, size_t offset = 0) {
    vexo_tensor * v = vexo_new_tensor_impl(ctx, type, 4, ne.data(), base, offset);
    for (int i = 0; i < 4; ++i) {
        v->nb[i] = nb[i];
    }
    return v;
}

// A view of t with its dimension i moved to position axes[i].
inline vexo_tensor * permuted_view(vexo_context * ctx, vexo_tensor * t, std::array<int, 4> axes) {
    std::array<int64_t, 4> ne;
    std::array<size_t, 4>  nb;
    for (int i = 0; i < 4; ++i) {
        ne[axes[i]] = t->ne[i];
        nb[axes[i]] = t->nb[i];
    }
    return strided_view(ctx, t, t->type, ne, nb);
}

inline vexo_tensor * transposed_view(vexo_context * ctx, vexo_tensor * t) {
    return permuted_view(ctx, t, { 1, 0, 2, 3 });
}

// A packed tensor's view with each row (dimension 1 and up) padded by pad
// elements: the rows are packed inside, but spaced apart.
inline vexo_tensor * padded_rows(vexo_context * ctx, vexo_type type, std::array<int64_t, 4> ne, int64_t pad) {
    const size_t es = vexo_type_size(type);
    const int64_t row = ne[0] / vexo_blck_size(type) + pad;
    vexo_tensor * base = vexo_new_tensor_1d(ctx, type, row * ne[1] * ne[2] * ne[3] * vexo_blck_size(type));
    const size_t nb1 = (size_t) row * es;
    return strided_view(ctx, base, type, ne, { es, nb1, nb1 * ne[1], nb1 * ne[1] * ne[2] });
}

// ---- fatal errors -------------------------------------------------------------------

// Plans and computes the graph on one thread of a pool made for it; for the
// statements of death tests (the backtrace is kept from attaching a debugger).
inline void compute_alone(vexo_cgraph * graph) {
    vexo_test::no_debugger();
    vexo_cplan plan = vexo_graph_plan(graph, 1, nullptr);
    std::vector<uint8_t> work(plan.work_size + 1);
    plan.work_data = work.data();
    vexo_graph_compute(graph, &plan);
}

// A node whose computation must stop with a fatal report. `what` names the
// case in failure reports; `regex` is the report's, where each case has its own.
struct fatal_case {
    std::string                                  what;
    std::function<vexo_tensor *(vexo_context *)> build;
    std::string                                  regex = "";
};

// Builds the node in a context of its own and computes it alone in a death
// test; the fatal report must match regex.
inline void expect_fatal_node(const std::function<vexo_tensor *(vexo_context *)> & build, const std::string & regex) {
    EXPECT_DEATH(
        {
            no_debugger();
            vexo_context_ptr ctx = new_data_context();
            compute_alone(graph_of(ctx.get(), build(ctx.get())));
        },
        regex);
}

// Each case's node in a death test of its own; every report must match regex.
inline void expect_fatal_cases(const std::vector<fatal_case> & cases, const std::string & regex) {
    for (const fatal_case & c : cases) {
        SCOPED_TRACE(c.what);
        expect_fatal_node(c.build, regex);
    }
}

// The same, each report matching the case's own regex.
inline void expect_fatal_cases(const std::vector<fatal_case> & cases) {
    for (const fatal_case & c : cases) {
        SCOPED_TRACE(c.what);
        expect_fatal_node(c.build, c.regex);
    }
}

// The same for cases named by the regex their report must match.
inline void expect_fatal_nodes(const std::vector<fatal_case> & cases) {
    for (const fatal_case & c : cases) {
        SCOPED_TRACE(c.what);
        expect_fatal_node(c.build, c.what);
    }
}

// The report of VEXO_CPU_FATAL() at a site in the engine's source file
// `file` (a plain name such as "ops-rope.cpp"), as a death-test regex:
// "<path>/ops-rope.cpp:<line>: fatal error". Dozens of sites print the same
// text; the file tells them apart.
inline std::string fatal_error_in(const std::string & file) {
    return "/" + test_support::abort_site_regex(file, "fatal error");
}

// ---- element access through strides ------------------------------------------------

inline uint8_t * element_ptr(const vexo_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (uint8_t *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Element (i0, i1, i2, i3) widened to double: f32, f16, bf16, f64 and the
// integer types.
inline double get_value(const vexo_tensor * t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    const void * p = element_ptr(t, i0, i1, i2, i3);
    switch (t->type) {
        case VEXO_TYPE_F32: { float v; memcpy(&v, p, 4); return v; }
        case VEXO_TYPE_F16: { vexo_fp16_t v; memcpy(&v, p, 2); return vexo_compute_fp16_to_fp32(v); }
        case VEXO_TYPE_BF16: { vexo_bf16_t v; memcpy(&v, p, 2); return vexo_compute_bf16_to_fp32(v); }
        case VEXO_TYPE_F64: { double v; memcpy(&v, p, 8); return v; }
        case VEXO_TYPE_I8: { int8_t v; memcpy(&v, p, 1); return v; }
        case VEXO_TYPE_I16: { int16_t v; memcpy(&v, p, 2); return v; }
        case VEXO_TYPE_I32: { int32_t v; memcpy(&v, p, 4); return v; }
        case VEXO_TYPE_I64: { int64_t v; memcpy(&v, p, 8); return (double) v; }
        default: ADD_FAILURE() << "no element access for type " << vexo_type_name(t->type); return 0;
    }
}

// Stores v in element (i0, i1, i2, i3), narrowed with the library's own
// single-value conversions (round to nearest even).
inline void set_value(vexo_tensor * t, double v, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    void * p = element_ptr(t, i0, i1, i2, i3);
    switch (t->type) {
        case VEXO_TYPE_F32: { float f = (float) v; memcpy(p, &f, 4); break; }
        case VEXO_TYPE_F16: { vexo_fp16_t h = vexo_compute_fp32_to_fp16((float) v); memcpy(p, &h, 2); break; }
        case VEXO_TYPE_BF16: { vexo_bf16_t h = vexo_compute_fp32_to_bf16((float) v); memcpy(p, &h, 2); break; }
        case VEXO_TYPE_F64: { memcpy(p, &v, 8); break; }
        case VEXO_TYPE_I8: { int8_t x = (int8_t) v; memcpy(p, &x, 1); break; }
        case VEXO_TYPE_I16: { int16_t x = (int16_t) v; memcpy(p, &x, 2); break; }
        case VEXO_TYPE_I32: { int32_t x = (int32_t) v; memcpy(p, &x, 4); break; }
        case VEXO_TYPE_I64: { int64_t x = (int64_t) v; memcpy(p, &x, 8); break; }
        default: ADD_FAILURE() << "no element access for type " << vexo_type_name(t->type); break;
    }
}

// Calls f(i0, i1, i2, i3) for every element in row-major order (i0 fastest).
template <typename F>
void for_each_index(const vexo_tensor * t, F && f) {
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
                    f(i0, i1, i2, i3);
                }
            }
        }
    }
}

// The elements in row-major order, widened to double.
inline std::vector<double> values_of(const vexo_tensor * t) {
    std::vector<double> v;
    v.reserve((size_t) vexo_nelements(t));
    for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { v.push_back(get_value(t, i0, i1, i2, i3)); });
    return v;
}

// Calls f(pointer) for the first byte of every element (every block, for
// the block types) in row-major order.
template <typename F>
void for_each_block(const vexo_tensor * t, F && f) {
    const int64_t nblocks = t->ne[0] / vexo_blck_size(t->type);
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                for (int64_t i0 = 0; i0 < nblocks; ++i0) {
                    f(element_ptr(t, i0, i1, i2, i3));
                }
            }
        }
    }
}

// The raw bytes of every element (or block) in row-major order, views
// included.
inline std::vector<uint8_t> bytes_of(const vexo_tensor * t) {
    const size_t es = vexo_type_size(t->type);
    std::vector<uint8_t> b;
    for_each_block(t, [&](const uint8_t * p) { b.insert(b.end(), p, p + es); });
    return b;
}

// Fills every byte of the data a view lies in (its base tensor's) with a
// pattern, so that writes outside the view's elements can be seen.
inline void fill_base(const vexo_tensor * view, uint8_t pattern) {
    const vexo_tensor * base = view->view_src ? view->view_src : view;
    if (base->data != nullptr) { // an empty tensor has none
        memset(base->data, pattern, vexo_nbytes(base));
    }
}

// Every byte of the view's base outside the view's own elements still holds
// the pattern of fill_base.
inline ::testing::AssertionResult untouched_outside(const vexo_tensor * view, uint8_t pattern) {
    const vexo_tensor * base = view->view_src ? view->view_src : view;
    const uint8_t * b0 = (const uint8_t *) base->data;
    const size_t n = vexo_nbytes(base);
    const size_t es = vexo_type_size(view->type);
    std::vector<bool> covered(n, false);
    for_each_block(view, [&](const uint8_t * p) {
        for (size_t k = 0; k < es; ++k) {
            const size_t at = (size_t) (p - b0) + k;
            if (at < n) {
                covered[at] = true;
            }
        }
    });
    for (size_t i = 0; i < n; ++i) {
        if (!covered[i] && b0[i] != pattern) {
            return ::testing::AssertionFailure() << "byte " << i << " outside the view was written";
        }
    }
    return ::testing::AssertionSuccess();
}

// Fills every element (through the strides, so a view fills only what it
// shows) with uniform values in [lo, hi); integer types get whole numbers.
inline void fill_uniform(vexo_tensor * t, std::mt19937 & rng, double lo = -1.0, double hi = 1.0) {
    std::uniform_real_distribution<double> dist(lo, hi);
    const bool integer = t->type == VEXO_TYPE_I8 || t->type == VEXO_TYPE_I16 || t->type == VEXO_TYPE_I32 ||
                         t->type == VEXO_TYPE_I64;
    for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        const double v = dist(rng);
        set_value(t, integer ? std::floor(v) : v, i0, i1, i2, i3);
    });
}

// Fills all bytes of the tensor's data with a pattern, to tell written
// elements from untouched ones.
inline void fill_bytes(vexo_tensor * t, uint8_t pattern) {
    memset(t->data, pattern, vexo_nbytes(t));
}

// Every element of t within abs_tol + rel_tol*|want| of want (row-major
// order). NaNs must meet NaNs, infinities must match exactly.
inline ::testing::AssertionResult near_values(const vexo_tensor * t, const std::vector<double> & want, double abs_tol,
                                              double rel_tol = 0.0) {
    const std::vector<double> got = values_of(t);
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << "element count " << got.size() << ", expected " << want.size();
    }
    for (size_t i = 0; i < got.size(); ++i) {
        const double g = got[i];
        const double w = want[i];
        bool ok;
        if (std::isnan(w) || std::isnan(g)) {
            ok = std::isnan(w) && std::isnan(g);
        } else if (std::isinf(w) || std::isinf(g)) {
            ok = g == w;
        } else {
            ok = std::fabs(g - w) <= abs_tol + rel_tol * std::fabs(w);
        }
        if (!ok) {
            return ::testing::AssertionFailure() << "element " << i << ": got " << g << ", expected " << w
                                                 << " (tolerance " << abs_tol << " + " << rel_tol << "*|expected|)";
        }
    }
    return ::testing::AssertionSuccess();
}

// Byte equality of two element sequences, naming the first differing element.
inline ::testing::AssertionResult same_bytes(const std::vector<uint8_t> & got, const std::vector<uint8_t> & want,
                                             size_t element_size = 1) {
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << "byte count " << got.size() << ", expected " << want.size();
    }
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] != want[i]) {
            return ::testing::AssertionFailure() << "element " << i / element_size << " differs (byte " << i << ": "
                                                 << (int) got[i] << ", expected " << (int) want[i] << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

inline uint32_t bits_of(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

inline float float_of(uint32_t u) {
    float f;
    memcpy(&f, &u, sizeof(f));
    return f;
}

// ---- reference conversions, written apart from the library's ---------------------

// The f32 bit pattern of a source element's raw bits.
inline uint32_t ref_widen(vexo_type type, uint32_t raw) {
    switch (type) {
        case VEXO_TYPE_F32: return raw;
        case VEXO_TYPE_BF16: return raw << 16;
        case VEXO_TYPE_F16: {
            const uint32_t sign = (raw & 0x8000u) << 16;
            const uint32_t exp  = (raw >> 10) & 0x1f;
            const uint32_t man  = raw & 0x3ff;
            if (exp == 31) {
                // infinity, or NaN with its payload; the widening multiplies
                // by a power of two, which sets a NaN's quiet bit
                return sign | 0x7F800000u | (man << 13) | (man != 0 ? 0x00400000u : 0);
            }
            const double value = exp == 0 ? std::ldexp((double) man, -24) : std::ldexp(1024.0 + man, (int) exp - 25);
            return sign | bits_of((float) value);
        }
        default: ADD_FAILURE(); return 0;
    }
}

// Round to nearest, ties to even, into half precision: the value is scaled
// to an integer count of its binade's quantum in double and rounded there.
inline uint16_t ref_half(float f) {
    const uint16_t sign = std::signbit(f) ? 0x8000 : 0;
    if (std::isnan(f)) {
        return sign | 0x7E00;
    }
    const double a = std::fabs((double) f);
    if (a >= 65520.0) { // halfway between 65504 and 2^16 rounds to the even 2^16: infinity
        return sign | 0x7C00;
    }
    if (a == 0.0) {
        return sign;
    }
    int e;
    std::frexp(a, &e);
    int E = std::max(e - 1, -14);
    double r = std::nearbyint(a / std::ldexp(1.0, E - 10));
    if (r >= 2048.0) {
        E += 1;
        r /= 2;
    }
    if (r < 1024.0) {
        return sign | (uint16_t) r; // subnormal
    }
    return sign | (uint16_t) (((E + 15) << 10) | ((int) r - 1024));
}

// Round to nearest, ties to even, to 8 significant bits; a NaN keeps its
// upper half with the quiet bit set.
inline uint16_t ref_bf16(float f) {
    const uint32_t u = bits_of(f);
    if (std::isnan(f)) {
        return (uint16_t) ((u >> 16) | 0x40);
    }
    const uint32_t sign = u & 0x80000000u;
    const double a = std::fabs((double) f);
    if (std::isinf(f) || a == 0.0) {
        return (uint16_t) (u >> 16);
    }
    int e;
    std::frexp(a, &e);
    const int E = std::max(e - 1, -126);
    const double q = std::ldexp(1.0, E - 7);
    const double v = std::nearbyint(a / q) * q;
    if (v >= std::ldexp(1.0, 128)) {
        return (uint16_t) ((sign | 0x7F800000u) >> 16);
    }
    return (uint16_t) ((sign | bits_of((float) v)) >> 16);
}

inline uint32_t ref_narrow(vexo_type type, uint32_t f32_bits) {
    switch (type) {
        case VEXO_TYPE_F32: return f32_bits;
        case VEXO_TYPE_F16: return ref_half(float_of(f32_bits));
        case VEXO_TYPE_BF16: return ref_bf16(float_of(f32_bits));
        default: ADD_FAILURE(); return 0;
    }
}

} // namespace cpu_test
