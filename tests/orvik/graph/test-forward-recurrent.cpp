// The recurrent models (mamba with and without its step, B and C norms and
// with steps past the softplus limit; rwkv6 with and without the halving of
// the residual stream): the logits orvik_decode gives for every token of a
// prompt against the independent double-precision forward pass of
// reference-recurrent.h, in one batch, token by token and in chunks; and a
// recurrent model with key-value heads, which a context refuses.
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

// ---- models a context refuses -----------------------------------------------------------

// A recurrent model whose file gives it key-value heads: its cache rows would
// not be its states alone.
TEST(RecurrentRefusal, KeyValueHeadsAreRefused) {
    struct refusal_case {
        const char * arch;
        const char * message;
    };
    for (const refusal_case & c : { refusal_case{ "mamba", "mamba: layer 0 has 4 key-value heads, but a recurrent model "
                                                           "keeps only its states in the cache" },
                                    refusal_case{ "rwkv6", "rwkv6: layer 0 has 4 key-value heads, but a recurrent model "
                                                           "keeps only its states in the cache" } }) {
        SCOPED_TRACE(c.arch);
        fixture_model m = arch_fixture_model(c.arch);
        m.set_u32(m.key(".attention.head_count"), 4);
        m.set_u32(m.key(".attention.head_count_kv"), 4);
        expect_context_refused(m, c.message);
    }
}

} // namespace
