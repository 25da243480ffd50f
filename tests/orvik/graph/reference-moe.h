// A plain-loop forward pass in double precision of the mixture-of-experts
// decoders (deepseek, grok, qwen2moe, dbrx, olmoe, arctic) and of deepseek2's
// latent attention, for checking the logits of the library's graphs. The
// weights and the common hyper-parameters come from the pre-norm reference's
// file reader; the expert and latent settings are read here. It shares no
// code with the inference library.
//
// What it assumes of the context: the default rotary settings (linear
// scaling, no YaRN ramp, attention factor 1), one sequence whose first token
// is at position 0.
#pragma once

#include "orvik/graph/reference-prenorm.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik_ref_moe {

struct model {
    orvik_ref_prenorm::model base; // tensors, sizes, epsilons, rotary base and scale, clamp

    int64_t n_expert = 0, n_expert_used = 0;
    int64_t n_layer_dense_lead   = 0;
    double  expert_weights_scale = 0;
    double  rope_yarn_log_mul    = 0;
};

// Reads a model file; throws std::runtime_error for a file it cannot read.
model load_model(const std::string & path);

// The logits of every token of one sequence at positions 0 onwards: [n_tokens][n_vocab].
std::vector<std::vector<double>> forward(const model & m, const std::vector<int32_t> & tokens);

} // namespace orvik_ref_moe
