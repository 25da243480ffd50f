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

#include <cstdio>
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
    uint32_t n_layer  = 2;
    uint32_t head_dim   = 0; // 0: n_embd / n_head
    uint32_t head_dim_v = 0; // 0: head_dim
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
        // long and short rotary factors, the short ones at the training context
        { "phi3_rope_factors", "phi3", fixture_optionals::all },
        { "chatglm", "chatglm" },
        // head counts that change from layer to layer
        { "openelm_layer_heads", "openelm" },
        { "gemma", "gemma" },
        // gemma2 has a query scale for three sizes only. The 2B size with a
        // window of 8 in its even layers, and the default caps, of which the
        // final one bites on these logits; the 9B size with caps that bite
        // hard; the 27B size with heads of 32 values, whose query scale is
        // 1 / sqrt(n_embd / n_head) = 1/4 and not 1 / sqrt(32)
        { "gemma2_2b_window", "gemma2", fixture_optionals::normal,
          [](fixture_model & m) { m.set_u32("gemma2.attention.sliding_window", 8); }, 1e-4, 26 },
        { "gemma2_9b_small_caps", "gemma2", fixture_optionals::normal,
          [](fixture_model & m) {
              set_f32(m, "gemma2.attn_logit_softcapping", 1.5f);
              set_f32(m, "gemma2.final_logit_softcapping", 4.0f);
          }, 1e-4, 42 },
        { "gemma2_27b_width_per_head", "gemma2", fixture_optionals::normal, nullptr, 1e-4, 46, 32 },
        { "command_r_logit_scale", "command-r" },
        // 64 layers carry per-head query and key norms, one weight per head
        { "command_r_head_norms", "command-r", fixture_optionals::normal, nullptr, 1e-4, 64 },
        { "plamo", "plamo" },
    };
    return cases;
}

// Layers from the third on add a hundredth of what their branches give (the
// last weight of each branch scaled down): a fixture as deep as a size class
// needs keeps about the float error of two layers, while its first two
// layers show what the case stands for.
void quiet_deep_layers(fixture_model & m) {
    for (vexf_test::tensor_desc & t : m.tensors) {
        int il = -1;
        if (sscanf(t.name.c_str(), "blk.%d.", &il) != 1 || il < 2) {
            continue;
        }
        const bool branch_end = ends_with(t.name, ".attn_output.weight") || ends_with(t.name, ".ffn_down.weight") ||
                                ends_with(t.name, ".post_attention_norm.weight") ||
                                ends_with(t.name, ".post_ffw_norm.weight");
        if (branch_end && t.type == VEXO_TYPE_F32) {
            float * v = (float *) t.data->data();
            for (size_t i = 0; i < t.data->size() / sizeof(float); ++i) {
                v[i] *= 0.01f;
            }
        }
    }
}

fixture_model make_fixture(const arch_case & c) {
    arch_fixture_options opt;
    opt.optionals  = c.optionals;
    opt.n_layer    = c.n_layer;
    opt.head_dim_k = c.head_dim;
    opt.head_dim_v = c.head_dim_v != 0 ? c.head_dim_v : c.head_dim;
    return live_fixture(c.arch, opt, 7, c.edit, c.n_layer > 2 ? quiet_deep_layers : nullptr);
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

// What the deep cases above stand for decides their logits: the reference
// without gemma2's window, without either cap, with the plain head-size
// query scale or without command-r's per-head norms gives other logits, so a
// graph that dropped any of them would fail its forward case.
TEST(SequentialDeepCases, WhatEachStandsForDecidesTheLogits) {
    using ref_model = orvik_ref_sequential::model;
    const struct {
        const char *                     case_name;
        const char *                     what;
        std::function<void(ref_model &)> drop;
    } cases[] = {
        { "gemma2_2b_window", "window", [](ref_model & r) { r.n_swa = 1 << 20; } },
        { "gemma2_2b_window", "final cap 30", [](ref_model & r) { r.final_cap = 0; } },
        { "gemma2_9b_small_caps", "attention cap", [](ref_model & r) { r.attn_cap = 0; } },
        { "gemma2_9b_small_caps", "final cap", [](ref_model & r) { r.final_cap = 0; } },
        { "gemma2_27b_width_per_head", "query scale", [](ref_model & r) { r.q_scale = 0; } },
        { "command_r_head_norms", "per-head norms",
          [](ref_model & r) {
              for (int64_t il = 0; il < r.n_layer; ++il) {
                  r.tensors.erase("blk." + std::to_string(il) + ".attn_q_norm.weight");
                  r.tensors.erase("blk." + std::to_string(il) + ".attn_k_norm.weight");
              }
          } },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(c.case_name) + ": " + c.what);
        expect_reference_change_matters(make_fixture(case_named_in(arch_cases(), c.case_name)),
                                        orvik_ref_sequential::load_model, orvik_ref_sequential::forward, c.drop,
                                        prompt(70, 32, 9), 0.02);
    }
}

// phi3 rotates with its long factors when the context per sequence (the
// context size over the most sequences, in whole cells) is longer than the
// training context of 128, and with its short ones otherwise, equality
// included; each choice gives the reference's logits for it.
TEST(SequentialPhi3, ContextPerSequencePicksTheLongOrShortFactors) {
    const temp_file file(make_fixture(case_named_in(arch_cases(), "phi3_rope_factors")).to_bytes());
    orvik_ref_sequential::model ref = orvik_ref_sequential::load_model(file.path());
    ASSERT_EQ(ref.n_ctx_orig, 128);
    const std::vector<int32_t> tokens = prompt(70, (int) ref.n_vocab, 9);

    ref.n_ctx = 128;
    const auto short_rows = orvik_ref_sequential::forward(ref, tokens);
    ref.n_ctx = 129;
    const auto long_rows = orvik_ref_sequential::forward(ref, tokens);
    expect_logits_differ(long_rows, short_rows, 0.02);

    const struct {
        uint32_t n_ctx, n_seq_max;
        bool     long_factors;
    } cases[] = {
        { 128, 1, false }, // as long as the training context
        { 160, 1, true },
        { 256, 2, false }, // 128 per sequence
        { 288, 2, true },  // 144 per sequence
        { 288, 3, false }, // 96 per sequence
    };
    model_ptr model = load_model(file.path());
    ASSERT_NE(model, nullptr);
    for (const auto & c : cases) {
        SCOPED_TRACE("n_ctx " + std::to_string(c.n_ctx) + ", n_seq_max " + std::to_string(c.n_seq_max));
        orvik_context_params params = orvik_context_default_params();
        params.n_ctx           = c.n_ctx;
        params.n_seq_max       = c.n_seq_max;
        params.type_k          = VEXO_TYPE_F32;
        params.type_v          = VEXO_TYPE_F32;
        params.n_threads       = 2;
        params.n_threads_batch = 2;
        context_ptr ctx(orvik_new_context_with_model(model.get(), params));
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(orvik_n_ctx(ctx.get()), c.n_ctx);
        const auto got = decode_rows(ctx.get(), (int) ref.n_vocab, tokens, { 70 });
        expect_logits_close(got, c.long_factors ? long_rows : short_rows, 1e-4);
    }
}

// ---- the cache shift ------------------------------------------------------------------------

// Every member's cache can shift. The whole prompt is moved 7 positions on
// and the next token gets the logits of the unmoved prompt: the rotary
// members' stored keys are rotated by the shift (partial rotations, phi3's
// frequency factors and the windows included), while refact, whose rope
// type is NONE, runs no rotation at all and sees the shift only through the
// positions its ALiBi mask is made from.
TEST(SequentialShift, MovedPromptGivesTheLogitsOfTheUnmovedOne) {
    for (const char * name : { "starcoder2", "nemotron", "stablelm_qk_norms", "stablelm_parallel_layer", "refact_alibi",
                               "bitnet_scales", "phi3_rope_factors", "chatglm", "openelm_layer_heads", "gemma",
                               "gemma2_2b_window", "command_r_logit_scale", "plamo" }) {
        SCOPED_TRACE(name);
        const arch_case & c = case_named_in(arch_cases(), name);
        opened_fixture o(make_fixture(c));
        ASSERT_NE(o.ctx, nullptr);
        orvik_context * ctx = o.ctx.get();
        ASSERT_TRUE(orvik_kv_cache_can_shift(ctx));
        const orvik_ref_sequential::model ref = orvik_ref_sequential::load_model(o.file.path());

        const std::vector<int32_t> tokens = prompt(31, (int) ref.n_vocab, 6);
        const std::vector<float>   row    = last_row_after_shift(ctx, (int) ref.n_vocab, tokens, 7);
        expect_logits_close({ row }, { orvik_ref_sequential::forward(ref, tokens).back() }, c.tol);
    }
}

// ---- models a context refuses -----------------------------------------------------------

using refusal_case = refusal_of<arch_case>;

// Layer 1 of m with n_head_kv key-value heads, layer 0 keeping the
// fixture's 2 (the weights keep layer 0's shapes, which are the ones the
// loader makes).
void set_layer1_kv_heads(fixture_model & m, int32_t n_head_kv) {
    vexf_test::encoder e;
    e.u32(VEXF_TYPE_INT32).u64(2).put((int32_t) 2).put(n_head_kv);
    m.set_kv(m.key(".attention.head_count_kv"), VEXF_TYPE_ARRAY, e);
}

void set_window(fixture_model & m, uint32_t n) { m.set_u32(m.key(".attention.sliding_window"), n); }
void set_rotation(fixture_model & m, uint32_t n) { m.set_u32(m.key(".rope.dimension_count"), n); }

using fo = fixture_optionals;

const refusal_case REFUSALS[] = {
    { "gemma2_unknown_size", { "", "gemma2" },
      "gemma2: there is a query scale for 26 layers (2B), 42 layers (9B) and 46 layers (27B), not for 2" },
    { "gemma2_window_of_zero", { "", "gemma2", fo::normal, [](fixture_model & m) { set_window(m, 0); }, 1e-4, 26 },
      "gemma2: a sliding window of 0 hides every cell" },
    { "phi3_window_of_zero", { "", "phi3", fo::normal, [](fixture_model & m) { set_window(m, 0); } },
      "phi3: a sliding window of 0 hides every cell" },
    { "nemotron_unshared_heads", { "", "nemotron", fo::normal, [](fixture_model & m) { set_kv_heads(m, 3); } },
      "nemotron: 4 query heads of layer 0 cannot share 3 key-value heads" },
    { "plamo_layer_heads", { "", "plamo", fo::normal, [](fixture_model & m) { set_layer1_kv_heads(m, 1); } },
      "plamo: layer 1 has other head counts than layer 0" },
    { "command_r_heads_of_two_sizes", { "", "command-r", fo::normal, nullptr, 1e-4, 2, 16, 32 },
      "command-r: key heads of 16 and value heads of 32 differ" },
    { "starcoder2_partial_rotation", { "", "starcoder2", fo::normal, [](fixture_model & m) { set_rotation(m, 8); } },
      "starcoder2: a rotation of 8 values does not fit a head of 16" },
    { "stablelm_odd_rotation", { "", "stablelm", fo::normal, [](fixture_model & m) { set_rotation(m, 7); } },
      "stablelm: a rotation of 7 values does not fit a head of 16" },
    { "bitnet_rotation_past_the_head", { "", "bitnet", fo::normal, [](fixture_model & m) { set_rotation(m, 18); } },
      "bitnet: a rotation of 18 values does not fit a head of 16" },
    { "chatglm_wide_heads", { "", "chatglm", fo::normal, nullptr, 1e-4, 2, 32 },
      "chatglm: 4 heads of 32 values do not make the embedding width 64" },
    { "phi3_without_projections", { "", "phi3", fo::none },
      "phi3: layer 0 has neither a fused nor all three separate query, key and value projections" },
};

class SequentialRefusal : public testing::TestWithParam<refusal_case> {};

TEST_P(SequentialRefusal, ContextIsRefusedWithTheReason) {
    const refusal_case & c = GetParam();
    expect_context_refused(make_fixture(c.fixture), c.message);
}

INSTANTIATE_TEST_SUITE_P(Context, SequentialRefusal, testing::ValuesIn(REFUSALS), case_name());

} // namespace
