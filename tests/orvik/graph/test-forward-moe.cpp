// The mixture-of-experts decoders (deepseek with its dense lead layer and
// shared experts, grok with its scales, cap and output norms, qwen2moe with
// its gated shared expert, dbrx with its clamped fused projection, olmoe with
// its query-key norms, arctic with dense and expert paths side by side) and
// deepseek2's latent attention (low-rank and lite queries, rotary scaling):
// the logits orvik_decode gives for every token of a prompt against the
// independent double-precision forward pass of reference-moe.h, decoded in
// one batch, token by token and in chunks over F16 caches. Then what these
// families need of the context: the cache shift of the rotary members,
// deepseek2's cache that cannot shift, grok without flash attention, and the
// models a context refuses.
#include "orvik-context.h"
#include "orvik-model.h"
#include "orvik.h"
#include "orvik/graph/forward-harness.h"
#include "orvik/graph/reference-moe.h"
#include "orvik/orvik-test.h"
#include "support/arch-fixtures.h"
#include "support/temp-files.h"
#include "support/vexf-writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <ostream>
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

// ---- fixture edits -------------------------------------------------------------------

// Every value of a stored tensor set to v.
void fill(fixture_model & m, const std::string & name, float v) {
    vexf_test::tensor_desc * t = m.find_tensor(name);
    ASSERT_NE(t, nullptr) << name;
    ASSERT_EQ(t->type, VEXO_TYPE_F32);
    std::vector<float> values(t->data->size() / sizeof(float), v);
    std::memcpy(t->data->data(), values.data(), t->data->size());
}

// ---- the architectures -------------------------------------------------------------------

struct arch_case {
    const char *      name;
    const char *      arch;
    fixture_optionals optionals = fixture_optionals::normal;
    uint32_t          n_layer   = 2;
    uint32_t          head_k    = 0; // 0: n_embd / n_head
    uint32_t          head_v    = 0;
    std::function<void(fixture_model &)> edit  = nullptr; // before the data is written
    std::function<void(fixture_model &)> after = nullptr; // after
};

void deepseek2_scaling(fixture_model & m) {
    // a linear factor of 4: the rotary and attention scales depart from 1
    set_f32(m, "deepseek2.rope.scaling.factor", 4.0f);
    set_f32(m, "deepseek2.expert_weights_scale", 2.5f);
}

const std::vector<arch_case> & arch_cases() {
    static const std::vector<arch_case> cases = {
        // layer 0 dense, layers 1 and 2 routed plus shared experts; the weights
        // scale has no effect on deepseek's raw router weights
        { "deepseek_dense_lead", "deepseek", fixture_optionals::all, 3, 0, 0,
          [](fixture_model & m) { set_f32(m, "deepseek.expert_weights_scale", 2.5f); } },
        { "grok", "grok" },
        { "qwen2moe", "qwen2moe" },
        // a shared-expert gate logit of exactly 0 weighs the shared expert by one half
        { "qwen2moe_zero_gate_logit", "qwen2moe", fixture_optionals::normal, 2, 0, 0, nullptr,
          [](fixture_model & m) {
              fill(m, "blk.0.ffn_gate_inp_shexp.weight", 0.0f);
              fill(m, "blk.1.ffn_gate_inp_shexp.weight", 0.0f);
          } },
        // a clamp that bites: the fused projection reaches well past 0.5
        { "dbrx_clamped", "dbrx", fixture_optionals::normal, 2, 0, 0,
          [](fixture_model & m) { set_f32(m, "dbrx.attention.clamp_kqv", 0.5f); } },
        { "olmoe_qk_norms", "olmoe" },
        { "arctic", "arctic" },
        // key heads of 24 (16 without position, 8 rotated), value heads of 16
        { "deepseek2_latent", "deepseek2", fixture_optionals::normal, 2, 24, 16, deepseek2_scaling },
        // key and value heads of one size: flash attention stays on
        { "deepseek2_equal_heads", "deepseek2", fixture_optionals::normal, 2, 0, 0, deepseek2_scaling },
        // 27 layers: one query projection instead of the low-rank pair
        { "deepseek2_lite", "deepseek2", fixture_optionals::normal, 27, 0, 0, deepseek2_scaling },
    };
    return cases;
}

fixture_model make_fixture(const arch_case & c) {
    arch_fixture_options opt;
    opt.n_layer    = c.n_layer;
    opt.optionals  = c.optionals;
    opt.head_dim_k = c.head_k;
    opt.head_dim_v = c.head_v;
    return live_fixture(c.arch, opt, 7, c.edit, c.after);
}

const arch_case & case_named(const std::string & name) { return case_named_in(arch_cases(), name); }

// ---- logits of every token --------------------------------------------------------------

// The standard modes, then one in which the last layer carries only the
// wanted rows (arctic's experts included).
std::vector<decode_mode> moe_modes() {
    std::vector<decode_mode> modes = MODES;
    modes.push_back({ "chunks_some_outputs", CHUNKS, false, VEXO_TYPE_F32, true });
    return modes;
}

using moe_run = forward_run<arch_case>;

void PrintTo(const moe_run & r, std::ostream * os) { *os << r.arch.name << " " << r.mode.name; }

// The rounding of an F16 cache grows with depth past the harness's bound for
// shallow models: the deep lite model runs in F32, in one batch and token by
// token.
std::vector<moe_run> forward_runs() {
    return forward_runs_of<arch_case>(arch_cases(), moe_modes(), [](const arch_case & c, const decode_mode & m) {
        return c.n_layer > 3 && (m.cache_type == VEXO_TYPE_F16 || m.some_outputs);
    });
}

class MoeForward : public testing::TestWithParam<moe_run> {};

TEST_P(MoeForward, LogitsOfEveryTokenMatchTheReference) {
    const moe_run & run = GetParam();
    const temp_file file(make_fixture(run.arch).to_bytes());

    const orvik_ref_moe::model ref = orvik_ref_moe::load_model(file.path());
    const std::vector<int32_t> tokens = prompt(70, (int) ref.base.n_vocab, 9);
    std::vector<bool> want;
    if (run.mode.some_outputs) {
        for (size_t t = 0; t < tokens.size(); ++t) {
            want.push_back(t % 3 == 1 || t + 1 == tokens.size());
        }
    }
    const auto got = decode_file(file.path(), run.mode, (int) ref.base.n_vocab, tokens, want);
    // an F16 cache rounds what meets it to 11 bits
    const bool half = run.mode.cache_type == VEXO_TYPE_F16;
    expect_logits_close(got, orvik_ref_moe::forward(ref, tokens), half ? 1.5e-2 : 1e-4, want);
}

INSTANTIATE_TEST_SUITE_P(Forward, MoeForward, testing::ValuesIn(forward_runs()), forward_run_name());

// The numerics that decide these graphs are really exercised by the
// fixtures: without them the reference gives clearly other logits.
TEST(MoeReference, SpecialNumericsChangeTheLogits) {
    struct contrast {
        const char * name;
        std::function<void(orvik_ref_moe::model &)> without;
    };
    const contrast CONTRASTS[] = {
        { "grok", [](orvik_ref_moe::model & m) {
              for (int il = 0; il < 2; ++il) {
                  m.base.tensors.erase("blk." + std::to_string(il) + ".attn_output_norm.weight");
                  m.base.tensors.erase("blk." + std::to_string(il) + ".layer_output_norm.weight");
              }
          } },
        { "dbrx_clamped", [](orvik_ref_moe::model & m) { m.base.clamp_kqv = 1e30; } },
        { "deepseek2_latent", [](orvik_ref_moe::model & m) { m.rope_yarn_log_mul = 0.0; } },
        { "deepseek2_latent", [](orvik_ref_moe::model & m) { m.expert_weights_scale = 1.0; } },
        { "deepseek2_latent", [](orvik_ref_moe::model & m) { m.base.freq_scale = 1.0; } },
    };
    for (const contrast & c : CONTRASTS) {
        SCOPED_TRACE(c.name);
        expect_reference_change_matters(make_fixture(case_named(c.name)), orvik_ref_moe::load_model,
                                        orvik_ref_moe::forward, c.without, prompt(40, 32, 9), 1e-2);
    }
}

// ---- the context ---------------------------------------------------------------------

// The whole prompt is moved 7 positions on; only distances between positions
// reach the attention, so the next token gets the logits of the unmoved
// prompt: the stored keys are rotated by the shift (deepseek's adjacent
// pairs, grok's and qwen2moe's NEOX pairs).
TEST(MoeShift, MovedPromptGivesTheLogitsOfTheUnmovedOne) {
    for (const char * name : { "deepseek_dense_lead", "grok", "qwen2moe" }) {
        SCOPED_TRACE(name);
        const temp_file file(make_fixture(case_named(name)).to_bytes());
        const orvik_ref_moe::model ref = orvik_ref_moe::load_model(file.path());
        model_ptr model = load_model(file.path());
        ASSERT_NE(model, nullptr);
        context_ptr ctx = new_context(model.get(), {});
        ASSERT_NE(ctx, nullptr);
        EXPECT_TRUE(orvik_kv_cache_can_shift(ctx.get()));

        const std::vector<int32_t> tokens = prompt(31, 32, 6);
        const std::vector<float>   row    = last_row_after_shift(ctx.get(), (int) ref.base.n_vocab, tokens, 7);
        expect_logits_close({ row }, { orvik_ref_moe::forward(ref, tokens).back() }, 1e-4);
    }
}

// deepseek2's rotated key parts end each key head, where the shift's one
// rotation per head does not look: its cache says it cannot shift.
TEST(MoeShift, LatentRotationCannotShift) {
    const temp_file file(make_fixture(case_named("deepseek2_latent")).to_bytes());
    model_ptr model = load_model(file.path());
    ASSERT_NE(model, nullptr);
    context_ptr ctx = new_context(model.get(), {});
    ASSERT_NE(ctx, nullptr);
    EXPECT_FALSE(orvik_kv_cache_can_shift(ctx.get()));
}

// Grok's cap on the attention scores has no place in the fused attention,
// and deepseek2's key and value heads of two sizes leave no room for it:
// both contexts switch flash attention off and still decode.
TEST(MoeContext, FlashAttentionIsSwitchedOff) {
    const struct {
        const char * name;
        const char * warning;
    } CASES[] = {
        { "grok", "flash_attn is not compatible with Grok - forcing off" },
        { "deepseek2_latent", "flash_attn requires n_embd_head_k == n_embd_head_v - forcing off" },
    };
    for (const auto & c : CASES) {
        SCOPED_TRACE(c.name);
        const temp_file file(make_fixture(case_named(c.name)).to_bytes());
        model_ptr model = load_model(file.path());
        ASSERT_NE(model, nullptr);
        orvik_test::log_capture log;
        context_ptr ctx = new_context(model.get(), { true, VEXO_TYPE_F16, 0 });
        ASSERT_NE(ctx, nullptr);
        EXPECT_FALSE(ctx->cparams.flash_attn);
        EXPECT_TRUE(log.has(c.warning, VEXO_LOG_LEVEL_WARN));
    }
}

// ---- models a context refuses -----------------------------------------------------------

using refusal_case = refusal_of<arch_case>;

const refusal_case REFUSALS[] = {
    // the norms of olmoe's queries and keys cover whole rows of n_embd values
    { "olmoe_shared_heads", { "", "olmoe", fixture_optionals::normal, 2, 0, 0,
                              [](fixture_model & m) { set_kv_heads(m, 2); } },
      "olmoe: the query and key norms of layer 0 do not match 4 query and 2 key-value heads" },
    // grok's gate experts are optional in the file, not in the graph
    { "grok_without_gate_experts", { "", "grok", fixture_optionals::none },
      "grok: the experts of layer 0 lack a router, up, gate or down projection" },
    { "deepseek_partial_rotation", { "", "deepseek", fixture_optionals::normal, 2, 0, 0,
                                     [](fixture_model & m) { m.set_u32("deepseek.rope.dimension_count", 8); } },
      "deepseek: the rotation covers 8 of 16 values of a head" },
    // the expanded keys fill one cache row per query head
    { "deepseek2_shared_heads", { "", "deepseek2", fixture_optionals::normal, 2, 0, 0,
                                  [](fixture_model & m) { m.set_u32("deepseek2.attention.head_count_kv", 2); } },
      "deepseek2: 2 key-value heads differ from 4 query heads" },
    { "deepseek_unshared_heads", { "", "deepseek", fixture_optionals::normal, 2, 0, 0,
                                   [](fixture_model & m) { set_kv_heads(m, 3); } },
      "deepseek: 4 query heads of layer 0 cannot share 3 key-value heads" },
    { "dbrx_heads_of_two_sizes", { "", "dbrx", fixture_optionals::normal, 2, 16, 32 },
      "dbrx: key heads of 16 and value heads of 32 differ" },
    { "olmoe_wide_heads", { "", "olmoe", fixture_optionals::normal, 2, 32, 32 },
      "olmoe: 4 heads of 32 values do not make the embedding width 64" },
};

class MoeRefusal : public testing::TestWithParam<refusal_case> {};

TEST_P(MoeRefusal, ContextIsRefusedWithTheReason) {
    const refusal_case & c = GetParam();
    expect_context_refused(make_fixture(c.fixture), c.message);
}

INSTANTIATE_TEST_SUITE_P(Context, MoeRefusal, testing::ValuesIn(REFUSALS), case_name());

} // namespace
