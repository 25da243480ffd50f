// Control-vector files: containers of per-layer direction tensors
// ("direction.N", F32, one dimension of the model's embedding width), each file
// scaled by its strength and all of them summed into one table of per-layer
// vectors for the inference library's control-vector call.
#pragma once

#include "common.h"

#include <vector>

struct common_control_vector_data {
    int n_embd = -1; // -1: the load failed

    // layer l (l >= 1) at [(l - 1) * n_embd, l * n_embd); layers no file gives hold zeros
    std::vector<float> data;
};

// One file, its vectors times its strength; n_embd -1 after logging why.
common_control_vector_data common_control_vector_load_one(const common_control_vector_load_info & load_info);

// The sum of every file in order; n_embd -1 after logging why when any file fails.
common_control_vector_data common_control_vector_load(const std::vector<common_control_vector_load_info> & load_infos);
