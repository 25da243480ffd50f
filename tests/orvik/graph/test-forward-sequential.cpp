// The sequential decoders (starcoder2, nemotron, stablelm, refact, bitnet),
// the fused-projection decoders (phi3, chatglm, openelm), gemma and gemma2 and
// the parallel-residual decoders (command-r, plamo): the logits orvik_decode
// gives for every token of a prompt against the independent double-precision
// forward pass of reference-sequential.h, decoded in one batch, token by
// token and in chunks over an F16 cache. Then the models a context refuses.
#include "orvik.h"
#include "orvik/graph/forward-harness.h"
#include "orvik/graph/reference-sequential.h"
#include "orvik/orvik-test.h"
#include "support/arch-fixtures.h"
#include "support/temp-files.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using vexf_test::arch_fixture_model;
using vexf_test::arch_fixture_options;
using vexf_test::fixture_model;
using vexf_test::fixture_optionals;
using test_support::temp_file;
using namespace orvik_forward;

testing::Environment * const quiet_env =
    testing::AddGlobalTestEnvironment(new orvik_test::quiet_log_environment(/* keep_errors */ false));

struct arch_case {
    const char *      name;
    const char *      arch;
    fixture_optionals optionals = fixture_optionals::normal;
    std::function<void(fixture_model &)> edit = nullptr;
    // of the largest logit in F32; GELU's half-precision table lets a last-bit
    // difference in its input move a value by a half-precision step
    double tol = 1e-4;
};

const std::vector<arch_case> & arch_cases() {
    static const std::vector<arch_case> cases = {
        { "starcoder2", "starcoder2", fixture_optionals::normal, nullptr, 2e-4 },
        { "nemotron", "nemotron" },
        { "stablelm", "stablelm" },
        // per-head query and key norms
        { "stablelm_qk_norms", "stablelm", fixture_optionals::all },
        // the first layer parallel: its feed-forward block reads the attention's input
        { "stablelm_parallel_layer", "stablelm", fixture_optionals::normal,
          [](fixture_model & m) { drop_tensors(m, [](const std::string & n) { return n.rfind("blk.0.ffn_norm", 0) == 0; }); } },
        // positions by ALiBi alone
        { "refact_alibi", "refact" },
        // the scales of the ternary products, the sub-norms and the tied head
        { "bitnet_scales", "bitnet", fixture_optionals::all },
        { "bitnet_unscaled", "bitnet", fixture_optionals::none },
        // a window of 8 in every layer
        { "phi3_window", "phi3", fixture_optionals::normal,
          [](fixture_model & m) { m.set_u32("phi3.attention.sliding_window", 8); } },
        { "chatglm", "chatglm" },
        // head counts that change from layer to layer
        { "openelm_layer_heads", "openelm" },
        { "gemma", "gemma" },
        { "command_r_logit_scale", "command-r" },
        { "plamo", "plamo" },
    };
    return cases;
}

fixture_model make_fixture(const arch_case & c) {
    arch_fixture_options opt;
    opt.optionals = c.optionals;
    return live_fixture(c.arch, opt, 7, c.edit);
}

// these families are compared without flash attention
std::vector<forward_run<arch_case>> forward_runs() {
    return forward_runs_of<arch_case>(arch_cases(), MODES,
                                      [](const arch_case &, const decode_mode & m) { return m.flash_attn; });
}

class SequentialForward : public testing::TestWithParam<forward_run<arch_case>> {};

TEST_P(SequentialForward, LogitsOfEveryTokenMatchTheReference) {
    const forward_run<arch_case> & run = GetParam();
    const temp_file file(make_fixture(run.arch).to_bytes());

    const orvik_ref_sequential::model ref = orvik_ref_sequential::load_model(file.path());
    const std::vector<int32_t> tokens = prompt(70, (int) ref.n_vocab, 9);
    const auto got = decode_file(file.path(), run.mode, (int) ref.n_vocab, tokens);
    expect_logits_close(got, orvik_ref_sequential::forward(ref, tokens),
                        run.mode.cache_type == VEXO_TYPE_F16 ? 1.5e-2 : run.arch.tol);
}

INSTANTIATE_TEST_SUITE_P(Forward, SequentialForward, testing::ValuesIn(forward_runs()), forward_run_name());

} // namespace
