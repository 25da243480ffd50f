// A plain-loop forward pass in double precision of the sequential decoders
// (starcoder2, nemotron, stablelm, refact, bitnet), the fused-projection
// decoders (phi3, chatglm, openelm), gemma and gemma2, and the
// parallel-residual decoders (command-r, plamo), for checking the logits of
// the library's graphs. It reads the weights straight from a model file with
// the container reader and shares no code with the inference library.
//
// What it assumes of the context: the default rotary settings, a context as
// long as the training context unless n_ctx says otherwise, one sequence
// whose first token is at position 0. GELU follows the tensor library's
// definition: the tanh form of the input rounded to half precision, the
// result rounded to half precision.
#pragma once

#include "orvik/graph/reference-common.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orvik_ref_sequential {

// A stored tensor: its sizes (innermost first) and values.
using tensor = orvik_ref_common::tensor;

struct model {
    std::string arch;

    int64_t n_vocab = 0, n_embd = 0, n_layer = 0;
    std::vector<int64_t> n_head, n_head_kv; // per layer
    int64_t head_k = 0, head_v = 0, n_rot = 0;
    int64_t n_ctx_train = 0;
    int64_t n_ctx_orig  = 0; // the training context the rotary factors were made for
    // the context's size per sequence, which picks phi3's long or short
    // rotary factors; 0: the training context
    int64_t n_ctx = 0;

    double norm_eps = 0, rms_eps = 0;
    double freq_base = 10000;
    double max_alibi = 0;     // refact: 8
    int64_t n_swa    = 0;     // phi3 (every layer) and gemma2 (even layers)
    double attn_cap  = 0;     // gemma2's soft cap of the attention scores
    double final_cap = 0;     // gemma2's soft cap of the logits
    double logit_scale = 0;   // command-r
    double q_scale   = 0;     // gemma, gemma2: the query scale (0: 1 / sqrt(head size))

    std::map<std::string, tensor> tensors;
};

// Reads the hyper-parameters and the weights of a model file; throws
// std::runtime_error for a file it cannot read.
model load_model(const std::string & path);

// The logits of every token of one sequence at positions 0 onwards: [n_tokens][n_vocab].
std::vector<std::vector<double>> forward(const model & m, const std::vector<int32_t> & tokens);

} // namespace orvik_ref_sequential
