// The batch completer: fills in the arrays a caller left out of a batch
// (positions, sequence ids, output flags) for the length of one call.
#pragma once

#include "orvik-context.h"

#include <array>
#include <vector>

struct orvik_batch_allocr {
    std::array<orvik_seq_id, 1>  seq_id_0 = { 0 }; // default sequence id
    std::vector<orvik_pos>       pos;
    std::vector<int32_t>         n_seq_id;
    std::vector<orvik_seq_id *>  seq_id;
    std::vector<int8_t>          logits;
    struct orvik_batch           batch;

    // Completes in_batch against the context's KV cache.
    orvik_batch_allocr(struct orvik_context & ctx, struct orvik_batch in_batch);
};
