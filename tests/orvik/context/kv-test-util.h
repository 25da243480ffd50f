// Helpers of the KV-cache, batch and state tests: caches made of cells only
// (no tensors) and hand-made micro-batches; the log capture, the tiny model and
// real contexts come from the context tests' fixture.
#pragma once

#include "orvik/context/context-fixture.h"
#include "orvik-context.h"
#include "orvik.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace kv_test {

using orvik_test::log_capture;

// A cache of n cells with no tensors: enough for every bookkeeping operation.
inline void make_cells(orvik_kv_cache & cache, uint32_t n, bool recurrent = false) {
    cache.size      = n;
    cache.recurrent = recurrent;
    cache.v_trans   = !recurrent;
    cache.head      = 0;
    cache.used      = 0;
    cache.n         = 0;
    cache.cells.assign(n, orvik_kv_cell());
}

// Occupies cell i with pos and the given sequences (keeps used up to date).
inline void occupy(orvik_kv_cache & cache, uint32_t i, orvik_pos pos, std::vector<orvik_seq_id> seqs = { 0 }) {
    if (cache.cells[i].is_empty()) {
        cache.used++;
    }
    cache.cells[i].pos = pos;
    cache.cells[i].seq_id.insert(seqs.begin(), seqs.end());
}

// A recurrent state of the sequences in cell i: occupied, its own source, and each sequence's tail.
inline void put_state(orvik_kv_cache & cache, uint32_t i, orvik_pos pos, std::vector<orvik_seq_id> seqs) {
    occupy(cache, i, pos, seqs);
    cache.cells[i].src = (int32_t) i;
    for (orvik_seq_id s : seqs) {
        cache.cells[s].tail = (int32_t) i;
    }
}

// A micro-batch with its own storage: runs of equal length, one sequence-id list per run.
struct test_ubatch {
    std::vector<orvik_token>               token;
    std::vector<orvik_pos>                 pos;
    std::vector<int32_t>                   n_seq_id;
    std::vector<std::vector<orvik_seq_id>> ids;
    std::vector<orvik_seq_id *>            seq_id;
    orvik_ubatch                           ub = {};

    // runs: (sequence ids, positions); every run must have the same number of positions
    // for an equal split; equal false makes one run per token (the simple split's shape).
    test_ubatch(const std::vector<std::pair<std::vector<orvik_seq_id>, std::vector<orvik_pos>>> & runs, bool equal) {
        uint32_t n_seq_tokens = runs.empty() ? 0 : (uint32_t) runs[0].second.size();
        for (const auto & run : runs) {
            for (orvik_pos p : run.second) {
                pos.push_back(p);
                token.push_back(1);
                if (!equal) {
                    ids.push_back(run.first);
                }
            }
            if (equal) {
                ids.push_back(run.first);
            }
        }
        for (auto & list : ids) {
            n_seq_id.push_back((int32_t) list.size());
            seq_id.push_back(list.data());
        }
        ub.equal_seqs   = equal;
        ub.n_tokens     = (uint32_t) pos.size();
        ub.n_seq_tokens = equal ? n_seq_tokens : 1;
        ub.n_seqs       = (uint32_t) ids.size();
        ub.token        = token.data();
        ub.pos          = pos.data();
        ub.n_seq_id     = n_seq_id.data();
        ub.seq_id       = seq_id.data();
    }
};

// positions first, first + 1, ..., first + n - 1
inline std::vector<orvik_pos> positions(orvik_pos first, int n) {
    std::vector<orvik_pos> out(n);
    for (int i = 0; i < n; ++i) {
        out[i] = first + i;
    }
    return out;
}

// Context parameters small enough for quick tests: 64 cells, batches of up to 64 tokens, two threads.
inline orvik_context_params small_params(uint32_t n_seq_max = 1) {
    orvik_context_params params = orvik_context_default_params();
    params.n_ctx                = 64;
    params.n_batch              = 64;
    params.n_ubatch             = 64;
    params.n_seq_max            = n_seq_max;
    params.n_threads            = 2;
    params.n_threads_batch      = 2;
    return params;
}

// A new context on the tiny F32 model; null (with a test failure) when it cannot be made.
inline orvik_test::context_ptr fresh_context(const orvik_context_params & params = small_params()) {
    orvik_model * model = orvik_test::tiny_model();
    if (model == nullptr) {
        ADD_FAILURE() << "the tiny model did not load";
        return nullptr;
    }
    orvik_test::context_ptr ctx = orvik_test::make_context(model, params);
    EXPECT_NE(ctx, nullptr);
    return ctx;
}

// The logits of the last output row of the tiny model (4000 entries); empty with a test failure when there are none.
inline std::vector<float> last_logits(orvik_context * ctx) {
    const float * row = orvik_get_logits_ith(ctx, -1);
    if (row == nullptr) {
        ADD_FAILURE() << "no logits";
        return {};
    }
    return std::vector<float>(row, row + 4000);
}

} // namespace kv_test
