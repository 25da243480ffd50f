// A plain-loop forward pass in double precision of the recurrent models
// (mamba, rwkv6), for checking the logits of the library's graphs. It reads
// the weights straight from a model file with the container reader, keeps
// each sequence's state in a record of its own and steps it one token at a
// time; it shares no code with the inference library.
//
// mamba: the causal convolution over the last conv_kernel inputs of each
// channel, the selective scan with a softplus step size (the raw value above
// 20), the skip connection and the SiLU gate. rwkv6: the token shift, the
// time mix with its data-dependent interpolation, decay and per-head
// key-value recurrence with the bonus of the current token, the group norm,
// and the channel mix.
#pragma once

#include "orvik/graph/reference-common.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orvik_ref_recurrent {

using tensor = orvik_ref_common::tensor;

struct model {
    std::string arch; // "mamba" or "rwkv6"

    int64_t n_vocab = 0, n_embd = 0, n_layer = 0;

    // mamba
    int64_t d_conv = 0, d_inner = 0, d_state = 0, dt_rank = 0;
    bool    dt_b_c_rms = false;
    double  rms_eps    = 0;

    // rwkv6
    int64_t head_size = 0;
    int64_t rescale   = 0; // the residual stream halves after every rescale-th layer; 0: never
    double  norm_eps  = 0;

    std::map<std::string, tensor> tensors;
};

// Reads the hyper-parameters and the weights of a model file; throws
// std::runtime_error for a file it cannot read.
model load_model(const std::string & path);

// The state of one sequence, per layer: mamba's last d_conv - 1 inputs of
// each channel and its scan state; rwkv6's two shift vectors and its
// key-value matrices.
struct state {
    std::vector<std::vector<double>> conv, scan;           // mamba
    std::vector<std::vector<double>> shift_att, shift_ffn; // rwkv6
    std::vector<std::vector<double>> wkv;                  // rwkv6: head h's entry (i, j) at (h * head_size + i) * head_size + j
};

// The state of a sequence that has seen no token: all zero.
state fresh_state(const model & m);

// Feeds one token to the sequence of state s (advancing it): the logits after it.
std::vector<double> step(const model & m, state & s, int32_t token);

// The logits of every token of one fresh sequence: [n_tokens][n_vocab].
std::vector<std::vector<double>> forward(const model & m, const std::vector<int32_t> & tokens);

} // namespace orvik_ref_recurrent
