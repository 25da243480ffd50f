// Adapter and control-vector files for the tests, written with the test-side
// container writer: LoRA pairs of deterministic F32 values for named weights
// under the adapter keys, and "direction.N" tensors of a control vector.
//
//     const auto pairs = { adapter_files::make_pair("blk.0.attn_q.weight", 256, 256, 4, 1) };
//     test_support::temp_file file(adapter_files::lora_writer(pairs, 8.0f).to_bytes());
#pragma once

#include "support/vexf-writer.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace adapter_files {

// n deterministic values in [-amp, amp), different for each seed.
inline std::vector<float> values(size_t n, uint32_t seed, float amp) {
    std::vector<float> v(n);
    uint32_t           s = seed * 2654435761u + 12345u;
    for (float & x : v) {
        s = s * 1664525u + 1013904223u;
        x = amp * ((float) (s >> 8) / (float) (1u << 24) * 2.0f - 1.0f);
    }
    return v;
}

inline vexf_test::bytes f32_bytes(const std::vector<float> & v) {
    vexf_test::bytes b(v.size() * sizeof(float));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

// An F32 tensor description with the given values as its data.
inline vexf_test::tensor_desc f32_tensor(const std::string & name, std::vector<uint64_t> ne, const std::vector<float> & v) {
    vexf_test::tensor_desc t;
    t.name = name;
    t.ne   = std::move(ne);
    t.data = f32_bytes(v);
    return t;
}

// One low-rank pair for a weight W of [n_in, n_out]: A of [n_in, rank], B of [rank, n_out].
struct lora_pair {
    std::string        weight;
    int64_t            n_in  = 0;
    int64_t            n_out = 0;
    int64_t            rank  = 0;
    std::vector<float> a, b;
};

// Values sized so that the low-rank term moves a model's outputs clearly while
// keeping them of the same order.
inline lora_pair make_pair(const std::string & weight, int64_t n_in, int64_t n_out, int64_t rank, uint32_t seed) {
    lora_pair p{ weight, n_in, n_out, rank, {}, {} };
    p.a = values((size_t) (n_in * rank), seed, 1.0f / std::sqrt((float) n_in));
    p.b = values((size_t) (rank * n_out), seed + 100, 0.5f / std::sqrt((float) rank));
    return p;
}

// An adapter file of the pairs for a model of arch, with alpha when given.
inline vexf_test::writer lora_writer(const std::vector<lora_pair> & pairs, std::optional<float> alpha,
                                     const char * arch = "orvik") {
    vexf_test::writer w;
    w.kv("general.type", "adapter").kv("general.architecture", arch).kv("adapter.type", "lora");
    if (alpha) {
        w.kv("adapter.lora.alpha", *alpha);
    }
    for (const lora_pair & p : pairs) {
        w.tensor(f32_tensor(p.weight + ".lora_a", { (uint64_t) p.n_in, (uint64_t) p.rank }, p.a));
        w.tensor(f32_tensor(p.weight + ".lora_b", { (uint64_t) p.rank, (uint64_t) p.n_out }, p.b));
    }
    return w;
}

// A control-vector file of one 1-D F32 tensor per (name, values), in order.
inline vexf_test::writer control_vector_writer(const std::vector<std::pair<std::string, std::vector<float>>> & tensors) {
    vexf_test::writer w;
    w.kv("general.architecture", "orvik");
    for (const auto & [name, v] : tensors) {
        w.tensor(f32_tensor(name, { (uint64_t) v.size() }, v));
    }
    return w;
}

} // namespace adapter_files
