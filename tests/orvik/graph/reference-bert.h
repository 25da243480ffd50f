// A plain-loop forward pass in double precision of the bidirectional
// encoders (bert, nomic-bert, jina-bert-v2) and of the pooled vectors made
// from their token embeddings, for checking the embeddings of the library's
// graphs. It reads the weights straight from a model file with the container
// reader and shares no code with the inference library.
//
// What it assumes of the context: the default rotary settings (no YaRN). GELU
// is evaluated as the tensor library defines it for single-precision input.
#pragma once

#include "orvik/graph/reference-common.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orvik_ref_bert {

using tensor = orvik_ref_common::tensor;

struct model {
    std::string arch;

    int64_t n_vocab = 0, n_embd = 0, n_layer = 0;
    int64_t n_head = 0, n_head_kv = 0, n_head_dim = 0, n_rot = 0;

    double norm_eps  = 0;
    double freq_base = 10000;
    double max_alibi = 0; // 0: no ALiBi (jina-bert-v2 has 8)

    std::map<std::string, tensor> tensors;
};

// Reads the hyper-parameters and the weights of a model file; throws
// std::runtime_error for a file it cannot read.
model load_model(const std::string & path);

// One token of a batch: its id, position and (only) sequence.
struct token {
    int32_t id;
    int32_t pos;
    int32_t seq;
};

// The embedding of every token after the last layer: [n_tokens][n_embd].
// A token attends to every token of its own sequence in the batch.
std::vector<std::vector<double>> forward(const model & m, const std::vector<token> & batch);

enum class pooling { mean, cls, last, rank };

// The pooled vector of every sequence of the batch from the token
// embeddings: the mean of its rows; the row of its (last) position-0 token,
// row 0 of the batch where it has none (cls, rank); the row of its highest
// position, the later token on a tie (last). rank passes the cls row
// through rank_head. Not normalised.
std::map<int32_t, std::vector<double>> pool(const model & m, const std::vector<token> & batch,
                                            const std::vector<std::vector<double>> & embd, pooling kind);

// The classification head on a selected row x: tanh(cls x + cls_b), then
// cls_out and cls_out_b where the model has them.
std::vector<double> rank_head(const model & m, const std::vector<double> & x);

} // namespace orvik_ref_bert
