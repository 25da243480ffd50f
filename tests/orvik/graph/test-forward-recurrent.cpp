// The recurrent models (mamba with and without its step, B and C norms and
// with steps past the softplus limit; rwkv6 with and without the halving of
// the residual stream): the logits orvik_decode gives for every token of a
// prompt against the independent double-precision forward pass of
// reference-recurrent.h, in one batch, token by token and in chunks. Then
// the recurrent cache: sequences decoded side by side keep separate states,
// a copied sequence goes on from the copy, a partial removal is refused and
// a full one starts the sequence afresh, saved and loaded states give the
// same next logits, a sequence id past n_seq_max fails with its hint, and
// recurrent models whose heads the graphs cannot cut are refused.
#include "orvik.h"
#include "orvik/graph/forward-harness.h"
#include "orvik/graph/reference-recurrent.h"
#include "orvik/orvik-test.h"
#include "support/arch-fixtures.h"
#include "support/temp-files.h"
#include "support/vexf-writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using vexf_test::arch_fixture_model;
using vexf_test::arch_fixture_options;
using vexf_test::fixture_model;
using test_support::temp_file;
using namespace orvik_forward;
namespace ref = orvik_ref_recurrent;

testing::Environment * const quiet_env =
    testing::AddGlobalTestEnvironment(new orvik_test::quiet_log_environment(/* keep_errors */ false));

// ---- fixture edits -------------------------------------------------------------------

// Every F32 value of the tensors whose names end in `tail` rewritten by f(value, index).
void map_values(fixture_model & m, const std::string & tail, const std::function<float(float, size_t)> & f) {
    for (vexf_test::tensor_desc & t : m.tensors) {
        if (ends_with(t.name, tail) && t.type == VEXO_TYPE_F32 && t.data) {
            float * v = (float *) t.data->data();
            for (size_t i = 0; i < t.data->size() / sizeof(float); ++i) {
                v[i] = f(v[i], i);
            }
        }
    }
}

void set_flag(fixture_model & m, const std::string & key, bool v) {
    m.set_kv(key, VEXF_TYPE_BOOL, vexf_test::encoder().put((int8_t) v));
}

// The scan's A as trained models hold it, negative (-exp of a log), so that
// states decay instead of growing over a long prompt.
void decaying_scan(fixture_model & m) {
    map_values(m, ".ssm_a", [](float x, size_t) { return -(0.1f + 2.0f * std::fabs(x)); });
}

// ---- the architectures -------------------------------------------------------------------

struct arch_case {
    const char * name;
    const char * arch;
    std::function<void(fixture_model &)> edit  = nullptr; // before the values are made
    std::function<void(fixture_model &)> after = nullptr; // after
};

const std::vector<arch_case> & arch_cases() {
    static const std::vector<arch_case> cases = {
        { "mamba", "mamba", nullptr, decaying_scan },
        { "mamba_dt_b_c_rms", "mamba", [](fixture_model & m) { set_flag(m, "mamba.ssm.dt_b_c_rms", true); },
          decaying_scan },
        // every fourth channel's step far past 20, where softplus in single
        // precision would overflow: the step is taken as it is
        { "mamba_large_steps", "mamba", nullptr,
          [](fixture_model & m) {
              decaying_scan(m);
              map_values(m, ".ssm_dt.bias", [](float x, size_t i) { return i % 4 == 0 ? 100.0f : x; });
          } },
        { "rwkv6", "rwkv6" },
        // the residual stream halved after every layer
        { "rwkv6_rescale", "rwkv6", [](fixture_model & m) { m.set_u32("rwkv6.rescale_every_n_layers", 1); } },
    };
    return cases;
}

fixture_model make_fixture(const arch_case & c) { return live_fixture(c.arch, arch_fixture_options(), 7, c.edit, c.after); }

const arch_case & case_named(const std::string & name) { return case_named_in(arch_cases(), name); }

// Everything is F32: the states, the weights and the cache.
const double F32_BOUND = 1e-4;

// One batch, token by token, and chunks of several sizes (the recurrent
// cache has no other types or attention paths).
const std::vector<decode_mode> RECURRENT_MODES = {
    { "one_batch", { 70 }, false, VEXO_TYPE_F32 },
    { "token_by_token", { 1 }, false, VEXO_TYPE_F32 },
    { "chunks", CHUNKS, false, VEXO_TYPE_F32 },
    { "chunks_some_outputs", CHUNKS, false, VEXO_TYPE_F32, true },
};

// ---- logits of every token --------------------------------------------------------------

class RecurrentForward : public testing::TestWithParam<forward_run<arch_case>> {};

TEST_P(RecurrentForward, LogitsOfEveryTokenMatchTheReference) {
    const forward_run<arch_case> & run = GetParam();
    const temp_file file(make_fixture(run.arch).to_bytes());

    const ref::model r = ref::load_model(file.path());
    const std::vector<int32_t> tokens = prompt(70, (int) r.n_vocab, 9);
    std::vector<bool> want;
    if (run.mode.some_outputs) {
        for (size_t t = 0; t < tokens.size(); ++t) {
            want.push_back(t % 3 == 0 || t + 1 == tokens.size());
        }
    }
    const auto got = decode_file(file.path(), run.mode, (int) r.n_vocab, tokens, want);
    expect_logits_close(got, ref::forward(r, tokens), F32_BOUND, want);
}

INSTANTIATE_TEST_SUITE_P(Forward, RecurrentForward,
                         testing::ValuesIn(forward_runs_of<arch_case>(arch_cases(), RECURRENT_MODES)),
                         forward_run_name());

// What the cases above turn on really changes the reference's logits, so a
// graph without it would fail them.
TEST(RecurrentReference, VariationsChangeTheLogits) {
    struct contrast {
        const char * name;
        std::function<void(ref::model &)> without;
    };
    const contrast CONTRASTS[] = {
        { "mamba_dt_b_c_rms", [](ref::model & m) { m.dt_b_c_rms = false; } },
        { "rwkv6_rescale", [](ref::model & m) { m.rescale = 0; } },
        // the stored convolution inputs: a kernel of one tap sees only the current input
        { "mamba", [](ref::model & m) {
              for (int il = 0; il < m.n_layer; ++il) {
                  std::vector<double> & k = m.tensors.at("blk." + std::to_string(il) + ".ssm_conv1d.weight").v;
                  for (size_t i = 0; i < k.size(); ++i) {
                      if (i % m.d_conv != (size_t) m.d_conv - 1) {
                          k[i] = 0;
                      }
                  }
              }
          } },
        // the bonus of the current token in the key-value recurrence
        { "rwkv6", [](ref::model & m) {
              for (int il = 0; il < m.n_layer; ++il) {
                  for (double & v : m.tensors.at("blk." + std::to_string(il) + ".time_mix_first.weight").v) {
                      v = 0;
                  }
              }
          } },
    };
    for (const contrast & c : CONTRASTS) {
        SCOPED_TRACE(c.name);
        expect_reference_change_matters(make_fixture(case_named(c.name)), ref::load_model, ref::forward, c.without,
                                        prompt(12, 32, 4), 0.05);
    }
}

// ---- the recurrent cache: several sequences ------------------------------------------------

context_ptr new_context_seqs(orvik_model * model, uint32_t n_seq_max) {
    orvik_context_params params = orvik_context_default_params();
    params.n_seq_max       = n_seq_max;
    params.n_threads       = 2;
    params.n_threads_batch = 2;
    return context_ptr(orvik_new_context_with_model(model, params));
}

// A token of a batch: its id, position, sequence and whether its logits are wanted.
struct entry {
    int32_t      token;
    orvik_pos    pos;
    orvik_seq_id seq;
    bool         want = true;
};

// Decodes the entries as one batch: the decode's result, and the logits rows of the wanted entries in order.
int32_t decode_entries(orvik_context * ctx, int n_vocab, const std::vector<entry> & entries,
                       std::vector<std::vector<float>> * rows = nullptr) {
    const int n = (int) entries.size();
    std::vector<orvik_token>    tok(n);
    std::vector<orvik_pos>      pos(n);
    std::vector<int32_t>        n_seq_id(n, 1);
    std::vector<orvik_seq_id>   seq(n);
    std::vector<orvik_seq_id *> seq_id(n);
    std::vector<int8_t>         logits(n);
    for (int i = 0; i < n; ++i) {
        tok[i]    = entries[i].token;
        pos[i]    = entries[i].pos;
        seq[i]    = entries[i].seq;
        logits[i] = entries[i].want;
    }
    for (int i = 0; i < n; ++i) {
        seq_id[i] = &seq[i];
    }
    orvik_batch batch = {};
    batch.n_tokens = n;
    batch.token    = tok.data();
    batch.pos      = pos.data();
    batch.n_seq_id = n_seq_id.data();
    batch.seq_id   = seq_id.data();
    batch.logits   = logits.data();
    const int32_t rc = orvik_decode(ctx, batch);
    if (rc == 0 && rows) {
        for (int i = 0; i < n; ++i) {
            if (logits[i]) {
                const float * row = orvik_get_logits_ith(ctx, i);
                EXPECT_NE(row, nullptr);
                rows->emplace_back(row, row + (row ? n_vocab : 0));
            }
        }
    }
    return rc;
}

// The tokens of `tokens` from index from (exclusive end to) of sequence seq, at their own positions.
std::vector<entry> run_of(const std::vector<int32_t> & tokens, size_t from, size_t to, orvik_seq_id seq,
                          orvik_pos first_pos = 0) {
    std::vector<entry> out;
    for (size_t i = from; i < to; ++i) {
        out.push_back({ tokens[i], first_pos + (orvik_pos) i, seq });
    }
    return out;
}

// The reference logits of the given tokens of one fresh sequence, rows [from, to).
std::vector<std::vector<double>> ref_rows(const ref::model & r, const std::vector<int32_t> & tokens, size_t from,
                                          size_t to) {
    const auto all = ref::forward(r, tokens);
    return std::vector<std::vector<double>>(all.begin() + from, all.begin() + to);
}

const char * const STATE_ARCHS[] = { "mamba", "rwkv6" };

// The file of the case of the given name, its reference and its loaded model (null where it does not load).
struct loaded_case {
    temp_file  file;
    ref::model r;
    model_ptr  model;

    explicit loaded_case(const char * name)
        : file(make_fixture(case_named(name)).to_bytes()), r(ref::load_model(file.path())), model(load_model(file.path())) {}
};

// Three sequences decoded side by side, their tokens interleaved in batches
// of equal and of unequal lengths (which the equal split cuts into several
// micro-batches), give each sequence the logits it has alone. Sequence 1
// waits while 0 and 2 go on: its state lies between theirs, in the range a
// micro-batch of 0 and 2 covers, and must come out of it unchanged.
TEST(RecurrentSequences, InterleavedSequencesKeepSeparateStates) {
    for (const char * name : STATE_ARCHS) {
        SCOPED_TRACE(name);
        const loaded_case lc(name);
        ASSERT_NE(lc.model, nullptr);
        const ref::model & r = lc.r;
        context_ptr ctx = new_context_seqs(lc.model.get(), 3);
        ASSERT_NE(ctx, nullptr);
        const int n_vocab = (int) r.n_vocab;

        const orvik_seq_id         ids[3] = { 0, 2, 1 };
        std::vector<int32_t>       tokens[3];
        std::vector<std::vector<float>> got[3];
        size_t                     done[3] = { 0, 0, 0 };
        for (int q = 0; q < 3; ++q) {
            // without the common first token, so that the states differ from the first token on
            tokens[q] = prompt(13, n_vocab, 21 + q);
            tokens[q].erase(tokens[q].begin());
        }

        // the tokens each sequence takes in each call
        const std::vector<std::vector<size_t>> calls = {
            { 1, 1, 1 }, { 1, 1, 0 }, { 2, 2, 0 }, { 3, 1, 0 }, { 0, 2, 0 }, { 4, 4, 2 }, { 1, 1, 9 },
        };
        for (const std::vector<size_t> & c : calls) {
            std::vector<entry> es;
            // interleaved: a token of each sequence in turn
            for (size_t k = 0; k < std::max({ c[0], c[1], c[2] }); ++k) {
                for (int q = 0; q < 3; ++q) {
                    if (k < c[q]) {
                        es.push_back({ tokens[q][done[q] + k], (orvik_pos) (done[q] + k), ids[q] });
                    }
                }
            }
            std::vector<std::vector<float>> rows;
            ASSERT_EQ(decode_entries(ctx.get(), n_vocab, es, &rows), 0);
            for (size_t i = 0; i < es.size(); ++i) {
                const int q = es[i].seq == 0 ? 0 : es[i].seq == 2 ? 1 : 2;
                got[q].push_back(rows[i]);
            }
            for (int q = 0; q < 3; ++q) {
                done[q] += c[q];
            }
        }
        for (int q = 0; q < 3; ++q) {
            SCOPED_TRACE(testing::Message() << "sequence " << ids[q]);
            expect_logits_close(got[q], ref::forward(r, tokens[q]), F32_BOUND);
        }
    }
}

// A sequence copied (orvik_kv_cache_seq_cp) goes on from the copied state,
// and so does the source, whether they then go on together in one batch or
// one after the other.
TEST(RecurrentSequences, CopiedSequenceContinuesFromTheCopy) {
    for (const char * name : STATE_ARCHS) {
        for (bool together : { true, false }) {
            SCOPED_TRACE(std::string(name) + (together ? " together" : " apart"));
            const loaded_case lc(name);
            ASSERT_NE(lc.model, nullptr);
            const ref::model & r = lc.r;
            context_ptr ctx = new_context_seqs(lc.model.get(), 2);
            ASSERT_NE(ctx, nullptr);
            const int n_vocab = (int) r.n_vocab;

            std::vector<int32_t> p = prompt(9, n_vocab, 31);
            ASSERT_EQ(decode_entries(ctx.get(), n_vocab, run_of(p, 0, 9, 0)), 0);
            orvik_kv_cache_seq_cp(ctx.get(), 0, 1, -1, -1);
            EXPECT_EQ(orvik_kv_cache_seq_pos_max(ctx.get(), 1), 8);

            // each goes on with two tokens of its own
            std::vector<int32_t> a = p, b = p;
            a.insert(a.end(), { 5, 9 });
            b.insert(b.end(), { 17, 3 });
            std::vector<std::vector<float>> got_a, got_b;
            if (together) {
                std::vector<std::vector<float>> rows;
                ASSERT_EQ(decode_entries(ctx.get(), n_vocab,
                                         { { a[9], 9, 0 }, { b[9], 9, 1 }, { a[10], 10, 0 }, { b[10], 10, 1 } }, &rows),
                          0);
                got_a = { rows[0], rows[2] };
                got_b = { rows[1], rows[3] };
            } else {
                ASSERT_EQ(decode_entries(ctx.get(), n_vocab, run_of(b, 9, 11, 1), &got_b), 0);
                ASSERT_EQ(decode_entries(ctx.get(), n_vocab, run_of(a, 9, 11, 0), &got_a), 0);
            }
            expect_logits_close(got_a, ref_rows(r, a, 9, 11), F32_BOUND);
            expect_logits_close(got_b, ref_rows(r, b, 9, 11), F32_BOUND);
        }
    }
}

// A recurrent state cannot be cut: removing part of a sequence answers
// false and leaves the state as it was; removing all of it answers true and
// the sequence starts afresh.
TEST(RecurrentSequences, RemovalIsAllOrNothing) {
    for (const char * name : STATE_ARCHS) {
        SCOPED_TRACE(name);
        const loaded_case lc(name);
        ASSERT_NE(lc.model, nullptr);
        const ref::model & r = lc.r;
        context_ptr ctx = new_context_seqs(lc.model.get(), 1);
        ASSERT_NE(ctx, nullptr);
        const int n_vocab = (int) r.n_vocab;

        const std::vector<int32_t> p = prompt(10, n_vocab, 41);
        ASSERT_EQ(decode_entries(ctx.get(), n_vocab, run_of(p, 0, 8, 0)), 0);

        struct partial {
            orvik_seq_id seq;
            orvik_pos    p0, p1;
        };
        // the state is at position 7
        for (const partial & c : { partial{ 0, 5, -1 }, partial{ 0, 0, 4 }, partial{ 0, 3, 7 }, partial{ -1, 2, -1 },
                                   partial{ 1, -1, -1 } }) {
            SCOPED_TRACE(testing::Message() << "seq " << c.seq << " [" << c.p0 << ", " << c.p1 << ")");
            EXPECT_FALSE(orvik_kv_cache_seq_rm(ctx.get(), c.seq, c.p0, c.p1));
            EXPECT_EQ(orvik_kv_cache_seq_pos_max(ctx.get(), 0), 7);
        }
        // a range past the state removes nothing but is no partial cut
        EXPECT_TRUE(orvik_kv_cache_seq_rm(ctx.get(), 0, 8, -1));
        EXPECT_EQ(orvik_kv_cache_seq_pos_max(ctx.get(), 0), 7);

        // the state went on untouched
        std::vector<std::vector<float>> got;
        ASSERT_EQ(decode_entries(ctx.get(), n_vocab, run_of(p, 8, 10, 0), &got), 0);
        expect_logits_close(got, ref_rows(r, p, 8, 10), F32_BOUND);

        // all of it: the next token starts a fresh sequence
        EXPECT_TRUE(orvik_kv_cache_seq_rm(ctx.get(), 0, -1, -1));
        EXPECT_EQ(orvik_kv_cache_seq_pos_max(ctx.get(), 0), -1);
        const std::vector<int32_t> q = prompt(3, n_vocab, 42);
        got.clear();
        ASSERT_EQ(decode_entries(ctx.get(), n_vocab, run_of(q, 0, 3, 0), &got), 0);
        expect_logits_close(got, ref::forward(r, q), F32_BOUND);
    }
}

// A sequence id the cache has no cell for fails the decode with the hint to
// raise --parallel, and the context goes on working.
TEST(RecurrentSequences, SequencePastTheCellsFailsWithTheHint) {
    const loaded_case lc("mamba");
    ASSERT_NE(lc.model, nullptr);
    context_ptr ctx = new_context_seqs(lc.model.get(), 2);
    ASSERT_NE(ctx, nullptr);
    orvik_test::log_capture log;
    EXPECT_EQ(decode_entries(ctx.get(), 32, { { 1, 0, 0 }, { 1, 0, 2 } }), 1);
    EXPECT_TRUE(log.has("seq_id=2 >= n_seq_max=2 Try using a bigger --parallel value", VEXO_LOG_LEVEL_ERROR))
        << log.all();
    EXPECT_EQ(decode_entries(ctx.get(), 32, { { 1, 0, 1 } }), 0);
}

// ---- saved and loaded states ------------------------------------------------------------------

// The whole context state, and one sequence's state put into another
// sequence of a fresh context, give the next tokens the logits they have
// after the prompt.
TEST(RecurrentState, SavedStateGivesTheSameNextLogits) {
    for (const char * name : STATE_ARCHS) {
        SCOPED_TRACE(name);
        const loaded_case lc(name);
        ASSERT_NE(lc.model, nullptr);
        const ref::model & r = lc.r;
        const int n_vocab = (int) r.n_vocab;

        const std::vector<int32_t> p = prompt(12, n_vocab, 51);
        const auto                 expected = ref_rows(r, p, 10, 12);

        context_ptr ctx = new_context_seqs(lc.model.get(), 2);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(decode_entries(ctx.get(), n_vocab, run_of(p, 0, 10, 0)), 0);

        std::vector<uint8_t> whole(orvik_state_get_size(ctx.get()));
        ASSERT_EQ(orvik_state_get_data(ctx.get(), whole.data(), whole.size()), whole.size());
        std::vector<uint8_t> seq(orvik_state_seq_get_size(ctx.get(), 0));
        ASSERT_GT(seq.size(), 0u);
        ASSERT_EQ(orvik_state_seq_get_data(ctx.get(), seq.data(), seq.size(), 0), seq.size());

        std::vector<std::vector<float>> got;
        ASSERT_EQ(decode_entries(ctx.get(), n_vocab, run_of(p, 10, 12, 0), &got), 0);
        expect_logits_close(got, expected, F32_BOUND);

        // the whole state back into the context that went on
        ASSERT_EQ(orvik_state_set_data(ctx.get(), whole.data(), whole.size()), whole.size());
        got.clear();
        ASSERT_EQ(decode_entries(ctx.get(), n_vocab, run_of(p, 10, 12, 0), &got), 0);
        expect_logits_close(got, expected, F32_BOUND);

        // sequence 0's state as sequence 1 of a fresh context
        context_ptr other = new_context_seqs(lc.model.get(), 2);
        ASSERT_NE(other, nullptr);
        ASSERT_EQ(orvik_state_seq_set_data(other.get(), seq.data(), seq.size(), 1), seq.size());
        EXPECT_EQ(orvik_kv_cache_seq_pos_max(other.get(), 1), 9);
        got.clear();
        ASSERT_EQ(decode_entries(other.get(), n_vocab, run_of(p, 10, 12, 1), &got), 0);
        expect_logits_close(got, expected, F32_BOUND);
    }
}

// ---- models a context refuses -----------------------------------------------------------

struct refusal_case {
    const char * name;
    const char * arch;
    std::function<void(fixture_model &)> edit;
    const char * message;
};

// Sets the heads of the model of m: its cache rows would then not be its states alone.
void set_heads(fixture_model & m) {
    m.set_u32(m.key(".attention.head_count"), 4);
    m.set_u32(m.key(".attention.head_count_kv"), 4);
}

const refusal_case REFUSALS[] = {
    { "mamba_with_heads", "mamba", set_heads,
      "mamba: layer 0 has 4 key-value heads, but a recurrent model keeps only its states in the cache" },
    { "rwkv6_with_heads", "rwkv6", set_heads,
      "rwkv6: layer 0 has 4 key-value heads, but a recurrent model keeps only its states in the cache" },
    // 64 values in heads of 24: the file's bonus tensor holds 2 heads
    { "rwkv6_head_size_not_dividing", "rwkv6",
      [](fixture_model & m) {
          m.set_u32("rwkv6.wkv.head_size", 24);
          for (vexf_test::tensor_desc & t : m.tensors) {
              if (ends_with(t.name, ".time_mix_first.weight")) {
                  t.ne = { 24, 2 };
                  t.data.reset();
              }
          }
      },
      "rwkv6: heads of 24 values do not divide the embedding of 64" },
};

class RecurrentRefusal : public testing::TestWithParam<refusal_case> {};

TEST_P(RecurrentRefusal, ContextIsRefusedWithTheReason) {
    const refusal_case & c = GetParam();
    fixture_model m = arch_fixture_model(c.arch);
    c.edit(m);
    expect_context_refused(m, c.message);
}

INSTANTIATE_TEST_SUITE_P(Context, RecurrentRefusal, testing::ValuesIn(REFUSALS), case_name());

} // namespace
