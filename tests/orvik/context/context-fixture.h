// Shared fixtures of the context and decode tests: the tiny models loaded once
// per process, the decode tests' parameters on one thread, owning context
// handles and a batch whose arrays the test fills in.
#pragma once

#include "orvik-context.h"
#include "orvik.h"
#include "orvik/orvik-test.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvik_test {

struct context_deleter {
    void operator()(orvik_context * ctx) const { orvik_free(ctx); }
};
typedef std::unique_ptr<orvik_context, context_deleter> context_ptr;

inline std::string model_path(const std::string & file) {
    return std::string(ORVIK_MODELS_DIR) + "/" + file;
}

// A tiny model file, loaded at its first use and kept for the rest of the process.
inline orvik_model * tiny_model(const std::string & file = "tiny-orvik-f32.vexf") {
    struct model_deleter {
        void operator()(orvik_model * model) const { orvik_free_model(model); }
    };
    static std::map<std::string, std::unique_ptr<orvik_model, model_deleter>> models;

    auto it = models.find(file);
    if (it == models.end()) {
        log_capture quiet;
        orvik_model * model = orvik_load_model_from_file(model_path(file).c_str(), orvik_model_default_params());
        it = models.emplace(file, std::unique_ptr<orvik_model, model_deleter>(model)).first;
    }
    return it->second.get();
}

// The default context parameters with one thread for single tokens and batches alike.
// The decode tests run side by side under ctest, where the default pools of four
// threads each would crowd one another out; what they check does not depend on the
// thread count (the CPU engine's tests compare every operator across counts, and the
// KV-cache, state and forward tests decode on two threads).
inline orvik_context_params decode_params() {
    orvik_context_params p = orvik_context_default_params();
    p.n_threads            = 1;
    p.n_threads_batch      = 1;
    return p;
}

inline context_ptr make_context(orvik_model * model, const orvik_context_params & params) {
    log_capture quiet;
    return context_ptr(orvik_new_context_with_model(model, params));
}

// A batch with every array of its own: tokens at explicit positions, each with one or more
// sequence ids and an output flag. Arrays can be dropped (set to null) before use.
struct test_batch {
    std::vector<orvik_token>               token;
    std::vector<orvik_pos>                 pos;
    std::vector<int32_t>                   n_seq_id;
    std::vector<std::vector<orvik_seq_id>> ids;
    std::vector<orvik_seq_id *>            seq_id;
    std::vector<int8_t>                    logits;

    void add(orvik_token t, orvik_pos p, std::vector<orvik_seq_id> seqs, bool output) {
        token.push_back(t);
        pos.push_back(p);
        n_seq_id.push_back((int32_t) seqs.size());
        ids.push_back(std::move(seqs));
        logits.push_back(output);
    }

    // tokens[i] at positions first_pos + i of one sequence; only the last one an output unless all_outputs
    static test_batch run(const std::vector<orvik_token> & tokens, orvik_pos first_pos, orvik_seq_id seq = 0,
                          bool all_outputs = false) {
        test_batch b;
        for (size_t i = 0; i < tokens.size(); ++i) {
            b.add(tokens[i], first_pos + (orvik_pos) i, { seq }, all_outputs || i + 1 == tokens.size());
        }
        return b;
    }

    orvik_batch get() {
        seq_id.clear();
        for (auto & s : ids) {
            seq_id.push_back(s.data());
        }
        orvik_batch b = {};
        b.n_tokens = (int32_t) token.size();
        b.token    = token.data();
        b.pos      = pos.data();
        b.n_seq_id = n_seq_id.data();
        b.seq_id   = seq_id.data();
        b.logits   = logits.data();
        return b;
    }
};

// A prompt of ids from the tiny vocabulary: BOS, then n - 1 ordinary pieces.
inline std::vector<orvik_token> prompt(size_t n, orvik_token first = 300) {
    std::vector<orvik_token> tokens = { 1 };
    for (size_t i = 1; i < n; ++i) {
        tokens.push_back(first + (orvik_token) ((i * 37) % 3000));
    }
    return tokens;
}

} // namespace orvik_test
