// A plain-loop forward pass in double precision of the layer-norm decoders
// with a fused attention projection (gpt2, starcoder, codeshell, gptneox,
// bloom, mpt, jais) and of the decoders that run attention and feed-forward
// side by side (falcon, phi2), for checking the logits of the library's
// graphs. It reads the weights straight from a model file with the container
// reader and shares no code with the inference library.
//
// What it assumes of the context: the default rotary settings (no YaRN), one
// sequence whose first token is at position 0. GELU is evaluated as the
// tensor library defines it for single-precision input (its argument and
// result rounded to half precision between -10 and 10), so that the check
// can be as tight as for the other activations.
#pragma once

#include "orvik/graph/reference-common.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orvik_ref_layernorm {

// A stored tensor: its sizes (innermost first) and values.
using tensor = orvik_ref_common::tensor;

struct model {
    std::string arch;

    int64_t n_vocab = 0, n_embd = 0, n_layer = 0, n_ff = 0;
    int64_t n_head = 0, n_head_kv = 0, n_head_dim = 0, n_rot = 0;

    double norm_eps  = 0;
    double freq_base = 10000, freq_scale = 1;
    double clamp_kqv = 0;
    double max_alibi = 0;   // 0: no ALiBi
    bool   par_res   = false; // gptneox's parallel residual

    std::map<std::string, tensor> tensors;
};

// Reads the hyper-parameters and the weights of a model file; throws
// std::runtime_error for a file it cannot read.
model load_model(const std::string & path);

// What a context can add to the plain model.
struct options {
    // per layer, a vector added to the layer's output (empty: none)
    std::vector<std::vector<double>> layer_add;
};

// The logits of every token of one sequence at positions 0 onwards: [n_tokens][n_vocab].
std::vector<std::vector<double>> forward(const model & m, const std::vector<int32_t> & tokens, const options & opt = {});

} // namespace orvik_ref_layernorm
