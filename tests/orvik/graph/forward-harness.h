// What the forward-pass tests share: loading a model and making a context
// quietly, deterministic values, the rewriting of fixture data into values
// that make every part of a layer matter, decoding a prompt in calls of given
// sizes, and the comparison of logits rows with a double-precision reference.
#pragma once

#include "orvik.h"
#include "orvik/orvik-test.h"
#include "support/arch-fixtures.h"
#include "support/temp-files.h"
#include "support/vexf-writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvik_forward {

using vexf_test::fixture_model;

struct model_deleter {
    void operator()(orvik_model * m) const { orvik_free_model(m); }
};
struct context_deleter {
    void operator()(orvik_context * c) const { orvik_free(c); }
};
using model_ptr   = std::unique_ptr<orvik_model, model_deleter>;
using context_ptr = std::unique_ptr<orvik_context, context_deleter>;

inline model_ptr load_model(const std::string & path) {
    orvik_model_params params = orvik_model_default_params();
    params.progress_callback  = orvik_test::quiet_progress;
    return model_ptr(orvik_load_model_from_file(path.c_str(), params));
}

struct context_options {
    bool      flash_attn = false;
    vexo_type cache_type = VEXO_TYPE_F32; // of K, and of V unless type_v says otherwise
    uint32_t  n_ctx      = 0;             // 0: the model's training context
    vexo_type type_v     = VEXO_TYPE_COUNT;
};

inline context_ptr new_context(orvik_model * model, const context_options & o) {
    orvik_context_params params = orvik_context_default_params();
    params.n_ctx      = o.n_ctx;
    params.flash_attn = o.flash_attn;
    params.type_k     = o.cache_type;
    params.type_v     = o.type_v == VEXO_TYPE_COUNT ? o.cache_type : o.type_v;
    params.n_threads  = 2;
    params.n_threads_batch = 2;
    return context_ptr(orvik_new_context_with_model(model, params));
}

// A fixture's file, its model and a context with the given options (no
// context where the model does not load).
struct opened_fixture {
    test_support::temp_file file;
    model_ptr               model;
    context_ptr             ctx;

    explicit opened_fixture(const fixture_model & m, const context_options & o = {})
        : file(m.to_bytes()), model(load_model(file.path())) {
        if (model) {
            ctx = new_context(model.get(), o);
        }
    }
};

inline std::string models_dir() { return ORVIK_MODELS_DIR; }

// ---- fixtures ---------------------------------------------------------------------

// Uniform in [-1, 1), deterministic.
class lcg {
public:
    explicit lcg(uint32_t seed) : x_(seed * 2654435761u + 1u) {}
    double next() {
        x_ = x_ * 1664525u + 1013904223u;
        return (double) (x_ >> 8) / (double) (1u << 23) - 1.0;
    }

private:
    uint32_t x_;
};

inline bool ends_with(const std::string & s, const std::string & tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Rewrites every tensor's data with values that make each part of the layer
// matter: norm weights near 1, positive rotary factors, embedding rows of
// unit size, matrices scaled by their input width, and query, key and router
// weights large enough for peaked attention and clear expert choices.
inline void liven(fixture_model & m, uint32_t seed) {
    lcg r(seed);
    for (vexf_test::tensor_desc & t : m.tensors) {
        size_t n = 1;
        for (uint64_t x : t.ne) {
            n *= (size_t) x;
        }
        const double n_in = (double) t.ne[0];
        std::vector<float> v(n);
        for (size_t i = 0; i < n; ++i) {
            const double u = r.next();
            double       x;
            if (ends_with(t.name, "norm.weight")) {
                x = 1.0 + 0.25 * u;
            } else if (t.name == "rope_freqs.weight" || t.name.rfind("rope_factors_", 0) == 0) {
                x = 1.25 + 0.75 * u; // within [0.5, 2)
            } else if (ends_with(t.name, ".bias")) {
                x = 0.3 * u;
            } else if (t.name == "token_embd.weight") {
                x = u;
            } else {
                double gain = 1.5;
                if (t.name.find("attn_q.") != std::string::npos || t.name.find("attn_k.") != std::string::npos) {
                    gain = 2.0;
                } else if (t.name.find("ffn_gate_inp") != std::string::npos) {
                    gain = 6.0;
                }
                x = gain * std::sqrt(3.0 / n_in) * u;
            }
            v[i] = (float) x;
        }
        t.data = vexf_test::bytes(vexf_test::tensor_nbytes(t.type, t.ne));
        if (t.type == VEXO_TYPE_F16) {
            vexo_fp32_to_fp16_row(v.data(), (vexo_fp16_t *) t.data->data(), (int64_t) n);
        } else {
            std::memcpy(t.data->data(), v.data(), n * sizeof(float));
        }
    }
}

// The fixture of arch made with opt and changed by edit, its values made by
// liven with seed, then changed by after.
inline fixture_model live_fixture(const std::string & arch, const vexf_test::arch_fixture_options & opt, uint32_t seed,
                                  const std::function<void(fixture_model &)> & edit,
                                  const std::function<void(fixture_model &)> & after = nullptr) {
    fixture_model m = vexf_test::arch_fixture_model(arch, opt);
    if (edit) {
        edit(m);
    }
    liven(m, seed);
    if (after) {
        after(m);
    }
    return m;
}

// The case of the given name; throws where there is none.
template <class Case> const Case & case_named_in(const std::vector<Case> & cases, const std::string & name) {
    for (const Case & c : cases) {
        if (name == c.name) {
            return c;
        }
    }
    throw std::invalid_argument("no case " + name);
}

inline void drop_tensors(fixture_model & m, const std::function<bool(const std::string &)> & pred) {
    m.tensors.erase(std::remove_if(m.tensors.begin(), m.tensors.end(),
                                   [&](const vexf_test::tensor_desc & t) { return pred(t.name); }),
                    m.tensors.end());
}

inline bool is_bias(const std::string & name) { return ends_with(name, ".bias"); }

// n_head_kv key-value heads of 16 values: the key and value projections are resized to match.
inline void set_kv_heads(fixture_model & m, uint32_t n_head_kv) {
    m.set_u32(m.key(".attention.head_count_kv"), n_head_kv);
    for (vexf_test::tensor_desc & t : m.tensors) {
        if (t.name.find(".attn_k.weight") != std::string::npos || t.name.find(".attn_v.weight") != std::string::npos) {
            t.ne[1] = 16 * n_head_kv;
        }
    }
}

inline void set_f32(fixture_model & m, const std::string & key, float v) {
    m.set_kv(key, VEXF_TYPE_FLOAT32, vexf_test::encoder().f32(v));
}


// ---- decoding ---------------------------------------------------------------------

// Decodes the tokens of sequence 0 in calls of the given sizes (the last size
// repeats), asking for the outputs flagged in `want` (every token when empty);
// returns the logits rows of the wanted tokens in order.
inline std::vector<std::vector<float>> decode_rows(orvik_context * ctx, int n_vocab, const std::vector<int32_t> & tokens,
                                            const std::vector<int> & sizes, const std::vector<bool> & want = {}) {
    std::vector<std::vector<float>> rows;
    size_t done = 0;
    for (size_t call = 0; done < tokens.size(); ++call) {
        const int n = std::min<int>(sizes[std::min(call, sizes.size() - 1)], (int) (tokens.size() - done));

        std::vector<orvik_token>    tok(tokens.begin() + done, tokens.begin() + done + n);
        std::vector<orvik_pos>      pos(n);
        std::vector<int32_t>        n_seq_id(n, 1);
        orvik_seq_id                seq0 = 0;
        std::vector<orvik_seq_id *> seq_id(n, &seq0);
        std::vector<int8_t>         logits(n);
        for (int i = 0; i < n; ++i) {
            pos[i]    = (orvik_pos) (done + i);
            logits[i] = want.empty() || want[done + i];
        }

        orvik_batch batch = {};
        batch.n_tokens = n;
        batch.token    = tok.data();
        batch.pos      = pos.data();
        batch.n_seq_id = n_seq_id.data();
        batch.seq_id   = seq_id.data();
        batch.logits   = logits.data();
        const int32_t rc = orvik_decode(ctx, batch);
        EXPECT_EQ(rc, 0) << "decode of tokens " << done << " to " << done + n - 1;
        if (rc != 0) {
            return {};
        }
        for (int i = 0; i < n; ++i) {
            if (logits[i]) {
                const float * row = orvik_get_logits_ith(ctx, i);
                EXPECT_NE(row, nullptr);
                if (row == nullptr) {
                    return {};
                }
                rows.emplace_back(row, row + n_vocab);
            }
        }
        done += n;
    }
    return rows;
}

// Decodes one token of sequence 0 at position p, its logits wanted: the decode's result.
inline int32_t decode_one(orvik_context * ctx, orvik_token token, orvik_pos p) {
    int32_t        n_seq  = 1;
    orvik_seq_id   seq0   = 0;
    orvik_seq_id * seq_id = &seq0;
    int8_t         want   = 1;
    orvik_batch    batch  = {};
    batch.n_tokens = 1;
    batch.token    = &token;
    batch.pos      = &p;
    batch.n_seq_id = &n_seq;
    batch.seq_id   = &seq_id;
    batch.logits   = &want;
    return orvik_decode(ctx, batch);
}

// Decodes all but the last of the tokens of sequence 0 in one call without
// outputs, moves the whole sequence `shift` positions on, then decodes the
// last token right after the moved ones: its logits row (empty where a
// decode fails). Only distances between positions reach the attention, so
// the row should be the unmoved prompt's last one.
inline std::vector<float> last_row_after_shift(orvik_context * ctx, int n_vocab, const std::vector<int32_t> & tokens,
                                               orvik_pos shift) {
    const size_t n = tokens.size() - 1;
    decode_rows(ctx, n_vocab, std::vector<int32_t>(tokens.begin(), tokens.begin() + n), { (int) n },
                std::vector<bool>(n, false));
    orvik_kv_cache_seq_add(ctx, 0, 0, -1, shift);

    const int32_t rc = decode_one(ctx, tokens[n], (orvik_pos) n + shift);
    EXPECT_EQ(rc, 0) << "decode of the token after the shift";
    const float * row = rc == 0 ? orvik_get_logits_ith(ctx, 0) : nullptr;
    EXPECT_TRUE(rc != 0 || row != nullptr);
    return row ? std::vector<float>(row, row + n_vocab) : std::vector<float>();
}

// Loads the model of the file at path, makes a context with the given options
// and decodes the tokens as decode_rows does; no rows where the model or the
// context cannot be made.
inline std::vector<std::vector<float>> decode_file(const std::string & path, const context_options & o,
                                                   const std::vector<int> & sizes, int n_vocab,
                                                   const std::vector<int32_t> & tokens,
                                                   const std::vector<bool> & want = {}) {
    model_ptr model = load_model(path);
    EXPECT_NE(model, nullptr);
    if (!model) {
        return {};
    }
    context_ptr ctx = new_context(model.get(), o);
    EXPECT_NE(ctx, nullptr);
    if (!ctx) {
        return {};
    }
    return decode_rows(ctx.get(), n_vocab, tokens, sizes, want);
}

// Every row of got within rel_tol * max |reference logit| of the reference
// rows of the tokens flagged in `want` (every token when empty).
inline void expect_logits_close(const std::vector<std::vector<float>> & got, const std::vector<std::vector<double>> & ref,
                         double rel_tol, const std::vector<bool> & want = {}) {
    std::vector<const std::vector<double> *> wanted;
    for (size_t t = 0; t < ref.size(); ++t) {
        if (want.empty() || want[t]) {
            wanted.push_back(&ref[t]);
        }
    }
    ASSERT_EQ(got.size(), wanted.size());

    double max_ref = 0, max_diff = 0;
    size_t worst_row = 0, worst_col = 0;
    for (size_t r = 0; r < got.size(); ++r) {
        ASSERT_EQ(got[r].size(), wanted[r]->size());
        for (size_t j = 0; j < got[r].size(); ++j) {
            const double ref_v = (*wanted[r])[j];
            const double diff  = std::fabs((double) got[r][j] - ref_v);
            ASSERT_TRUE(std::isfinite(got[r][j])) << "row " << r << " column " << j;
            max_ref = std::max(max_ref, std::fabs(ref_v));
            if (diff > max_diff) {
                max_diff  = diff;
                worst_row = r;
                worst_col = j;
            }
        }
    }
    ASSERT_GT(max_ref, 0.0);
    EXPECT_LE(max_diff, rel_tol * max_ref) << "largest difference " << max_diff << " (" << max_diff / max_ref
                                           << " of the largest logit " << max_ref << ") at output row " << worst_row
                                           << ", token id " << worst_col;
}

// Two sets of reference logits of one prompt differ somewhere by more than
// frac of the largest of the first: what was changed matters.
inline void expect_logits_differ(const std::vector<std::vector<double>> & with,
                                 const std::vector<std::vector<double>> & without, double frac) {
    double max_diff = 0, max_abs = 0;
    for (size_t t = 0; t < with.size(); ++t) {
        for (size_t j = 0; j < with[t].size(); ++j) {
            max_diff = std::max(max_diff, std::fabs(with[t][j] - without[t][j]));
            max_abs  = std::max(max_abs, std::fabs(with[t][j]));
        }
    }
    EXPECT_GT(max_diff, frac * max_abs);
}

// The reference logits of tokens on the file of fixture m with and without
// what `change` takes out of the reference model differ by more than frac of
// the largest: what was taken out decides the logits, so a graph without it
// would fail its forward check.
template <class Load, class Forward, class Change>
void expect_reference_change_matters(const fixture_model & m, const Load & load, const Forward & forward,
                                     const Change & change, const std::vector<int32_t> & tokens, double frac) {
    const test_support::temp_file file(m.to_bytes());
    auto ref = load(file.path());
    const auto with = forward(ref, tokens);
    change(ref);
    expect_logits_differ(with, forward(ref, tokens), frac);
}

// A prompt of n ids below n_vocab that starts with id 1 and repeats none often.
inline std::vector<int32_t> prompt(int n, int n_vocab, uint32_t seed) {
    std::vector<int32_t> t = { 1 };
    lcg r(seed);
    while ((int) t.size() < n) {
        t.push_back(3 + (int32_t) ((r.next() + 1.0) * 0.5 * (n_vocab - 3)) % (n_vocab - 3));
    }
    return t;
}

// Prompt chunks: a first call that crosses no 32-cell boundary, a single
// token, then calls that take the cache past 32 and 64 cells.
inline const std::vector<int> CHUNKS = { 20, 1, 24, 30 };

// ---- decode modes -----------------------------------------------------------------

// How a prompt is decoded: the sizes of the calls, the attention path and the cache.
struct decode_mode {
    const char *     name;
    std::vector<int> sizes;
    bool             flash_attn;
    vexo_type        cache_type;
    bool             some_outputs = false; // only every third token's logits and the last one's
};

// One batch, token by token, and chunks over an F16 cache without and with
// flash attention, which the CPU runs on half-precision caches only.
inline const std::vector<decode_mode> MODES = {
    { "one_batch", { 70 }, false, VEXO_TYPE_F32 },
    { "token_by_token", { 1 }, false, VEXO_TYPE_F32 },
    { "chunks_cache_f16", CHUNKS, false, VEXO_TYPE_F16 },
    { "chunks_cache_f16_flash", CHUNKS, true, VEXO_TYPE_F16 },
};

inline std::vector<std::vector<float>> decode_file(const std::string & path, const decode_mode & mode, int n_vocab,
                                                   const std::vector<int32_t> & tokens,
                                                   const std::vector<bool> & want = {}) {
    return decode_file(path, { mode.flash_attn, mode.cache_type, 0 }, mode.sizes, n_vocab, tokens, want);
}

// A family's case decoded in one mode.
template <class Case> struct forward_run {
    Case        arch;
    decode_mode mode;
};

// Every case in every mode, but for the pairs `skip` names.
template <class Case>
std::vector<forward_run<Case>> forward_runs_of(
    const std::vector<Case> & cases, const std::vector<decode_mode> & modes,
    const std::function<bool(const Case &, const decode_mode &)> & skip = nullptr) {
    std::vector<forward_run<Case>> runs;
    for (const Case & c : cases) {
        for (const decode_mode & m : modes) {
            if (!skip || !skip(c, m)) {
                runs.push_back({ c, m });
            }
        }
    }
    return runs;
}

// The test name of a run: the case's name, then the mode's.
struct forward_run_name {
    template <class Run> std::string operator()(const testing::TestParamInfo<Run> & info) const {
        return std::string(info.param.arch.name) + "_" + info.param.mode.name;
    }
};

// ---- models a context refuses -----------------------------------------------------

// A model a context refuses: the case's name, its fixture and the reason.
template <class Fixture> struct refusal_of {
    const char * name;
    Fixture      fixture;
    const char * message;
};

// The test name of a case: its own name.
struct case_name {
    template <class Case> std::string operator()(const testing::TestParamInfo<Case> & info) const {
        return info.param.name;
    }
};

// The model of m loads (its file is sound) but no context is made for it; the
// error names the architecture and the reason, and nothing aborts.
inline void expect_context_refused(const fixture_model & m, const std::string & message) {
    const test_support::temp_file file(m.to_bytes());
    model_ptr model = load_model(file.path());
    ASSERT_NE(model, nullptr);
    orvik_test::log_capture log;
    context_ptr ctx = new_context(model.get(), {});
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(log.has("cannot build graphs for this model: " + message, VEXO_LOG_LEVEL_ERROR)) << log.all();
}

} // namespace orvik_forward
