// A plain-loop forward pass in double precision of the T5 encoder and
// decoder, for checking the encoder rows and the logits of the library's t5
// and t5encoder graphs. It reads the weights straight from a model file with
// the container reader and shares no code with the inference library.
//
// What it assumes of the context: one sequence, the encoder's input at
// positions 0 onwards and the decoder's tokens at positions 0 onwards. GELU
// is evaluated as the tensor library defines it for single-precision input
// (argument and result rounded to half precision between -10 and 10).
#pragma once

#include "orvik/graph/reference-common.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orvik_ref_t5 {

using tensor = orvik_ref_common::tensor;

struct model {
    std::string arch; // "t5" or "t5encoder"

    int64_t n_vocab = 0, n_embd = 0, n_layer = 0, n_ff = 0;
    int64_t n_head = 0, n_head_dim = 0;
    int64_t n_buckets = 0;

    double rms_eps = 0;

    std::map<std::string, tensor> tensors;
};

// Reads the hyper-parameters and the weights of a model file; throws
// std::runtime_error for a file it cannot read.
model load_model(const std::string & path);

// The relative-position bucket of a key at position key_pos seen from a
// query at query_pos over n_buckets buckets: a key after the query gets the
// upper half of the buckets where bidirectional and distance 0 otherwise;
// distances below half the buckets (of one direction) have a bucket each,
// longer ones share logarithmically wider buckets up to distance 128.
int32_t bucket(int64_t key_pos, int64_t query_pos, int64_t n_buckets, bool bidirectional);

using rows = std::vector<std::vector<double>>;

// The encoder output of the tokens: [n_tokens][n_embd], after the encoder's final norm.
rows encode(const model & m, const std::vector<int32_t> & tokens);

// The decoder's logits of every token, attending to the encoder rows enc: [n_tokens][n_vocab].
rows decode(const model & m, const rows & enc, const std::vector<int32_t> & tokens);

} // namespace orvik_ref_t5
