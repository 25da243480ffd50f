// A plain-loop forward pass of the reference decoder architecture (orvik,
// minicpm, granite, granitemoe) in double precision, for checking the logits
// of the library's graphs. It reads the weights straight from a model file
// with the container reader and shares no code with the inference library:
// RMS norm, rotary embedding of adjacent pairs with frequency base, linear
// scale and optional frequency factors, causal grouped-query attention with
// optional biases, the SiLU-gated feed-forward block or its expert form, and
// the embedding, residual, attention and logit scales.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvik_ref {

// A matrix of n_out rows of n_in values (row o holds the weights of output o),
// the layout of a [n_in, n_out] tensor.
struct matrix {
    int64_t n_in  = 0;
    int64_t n_out = 0;
    std::vector<double> w;

    bool empty() const { return w.empty(); }
    // y = W x
    std::vector<double> apply(const std::vector<double> & x) const;
};

struct layer {
    std::vector<double> attn_norm;
    matrix wq, wk, wv, wo;
    std::vector<double> bq, bk, bv, bo; // empty when absent

    std::vector<double> ffn_norm;
    matrix ffn_gate, ffn_up, ffn_down;
    std::vector<double> ffn_gate_b, ffn_up_b, ffn_down_b;

    // expert layers: the router and one matrix of each kind per expert
    matrix ffn_gate_inp;
    std::vector<matrix> gate_exps, up_exps, down_exps;
};

struct model {
    std::string arch;

    int64_t n_vocab   = 0;
    int64_t n_embd    = 0;
    int64_t n_layer   = 0;
    int64_t n_head    = 0;
    int64_t n_head_kv = 0;
    int64_t n_head_dim = 0; // head size (the rotation covers all of it)
    int64_t n_ff      = 0;
    int64_t n_expert      = 0;
    int64_t n_expert_used = 0;

    double rms_eps    = 0;
    double freq_base  = 10000;
    double freq_scale = 1; // 1 / the linear scaling factor

    // 0 when the file does not set them
    double embedding_scale = 0;
    double residual_scale  = 0;
    double attention_scale = 0;
    double logit_scale     = 0;

    std::vector<double> tok_embd_rows; // n_vocab rows of n_embd
    std::vector<double> output_norm;
    matrix output;
    std::vector<double> rope_freqs; // n_head_dim / 2 factors, empty when absent

    std::vector<layer> layers;
};

// Reads the hyper-parameters and the F32 or F16 weights of a model file; throws
// std::runtime_error for a file it cannot read or a tensor of another shape.
model load_model(const std::string & path);

// w += factor * B A for the factors of a LoRA pair in file layout: A of
// [n_in, rank] (rank rows of n_in) and B of [rank, n_out] (n_out rows of rank).
void add_low_rank(matrix & w, const std::vector<float> & a, const std::vector<float> & b, int64_t rank, double factor);

// What a context can add to the plain model.
struct options {
    // per layer, a vector added to the layer's output (empty: none)
    std::vector<std::vector<double>> layer_add;
};

// The logits of every token of one sequence whose first token is at position 0:
// [n_tokens][n_vocab].
std::vector<std::vector<double>> forward(const model & m, const std::vector<int32_t> & tokens,
                                         const options & opt = {});

} // namespace orvik_ref
