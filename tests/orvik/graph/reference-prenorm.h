// A plain-loop forward pass in double precision of the pre-norm rotary
// decoders (qwen2, baichuan, qwen, qwen2vl, orion, internlm2, xverse, exaone,
// olmo), of olmo2 and chameleon with their query-key norms and post-norms,
// and of minicpm3's latent attention, for checking the logits of the
// library's graphs. It reads the weights straight from a model file with the
// container reader and shares no code with the inference library.
//
// What it assumes of the context: the default rotary settings (no YaRN), a
// context as long as the training context (so minicpm3 uses its short
// rotary factors), one sequence whose first token is at position 0.
#pragma once

#include "orvik/graph/reference-common.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orvik_ref_prenorm {

// A stored tensor: its sizes (innermost first) and values.
using tensor = orvik_ref_common::tensor;

struct model {
    std::string arch;

    int64_t n_vocab = 0, n_embd = 0, n_layer = 0, n_ff = 0;
    int64_t n_head = 0, n_head_kv = 0;
    int64_t head_k = 0, head_v = 0, n_rot = 0;
    int64_t n_lora_kv = 0;

    double norm_eps = 0, rms_eps = 0;
    double freq_base = 10000, freq_scale = 1;
    double clamp_kqv  = 0;
    double max_alibi  = 0; // baichuan's 40-layer size
    bool   swin_norm  = false;
    std::array<int32_t, 4> sections = {};

    std::map<std::string, tensor> tensors;
};

// Reads the hyper-parameters and the weights of a model file; throws
// std::runtime_error for a file it cannot read.
model load_model(const std::string & path);

// The logits of every token of one sequence at positions 0 onwards: [n_tokens][n_vocab].
std::vector<std::vector<double>> forward(const model & m, const std::vector<int32_t> & tokens);

// Chameleon's image tokens, whose logits are -FLT_MAX in every row: ids [first, end) within the vocabulary.
constexpr int64_t CHAMELEON_IMG_FIRST = 4;
constexpr int64_t CHAMELEON_IMG_END   = 8196;

} // namespace orvik_ref_prenorm
