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

// As many key-value heads as query heads: the key and value projections get 4 heads of 16.
void equal_heads(fixture_model & m) {
    m.set_u32(m.key(".attention.head_count_kv"), 4);
    for (vexf_test::tensor_desc & t : m.tensors) {
        if (t.name.find(".attn_k.weight") != std::string::npos || t.name.find(".attn_v.weight") != std::string::npos) {
            t.ne[1] = 64;
        }
    }
}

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
    equal_heads(m);
    // a linear factor of 4: the rotary and attention scales depart from 1
    set_f32(m, "deepseek2.rope.scaling.factor", 4.0f);
    set_f32(m, "deepseek2.expert_weights_scale", 2.5f);
}

const std::vector<arch_case> & arch_cases() {
    static const std::vector<arch_case> cases = {
        // layer 0 dense, layers 1 and 2 routed plus shared experts; rotary factors;
        // the weights scale has no effect on deepseek's raw router weights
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
        { "olmoe_qk_norms", "olmoe", fixture_optionals::normal, 2, 0, 0, equal_heads },
        { "arctic", "arctic" },
        // key heads of 24 (16 without position, 8 rotated), value heads of 16
        { "deepseek2_latent", "deepseek2", fixture_optionals::normal, 2, 24, 16, deepseek2_scaling },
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
    fixture_model m = arch_fixture_model(c.arch, opt);
    if (c.edit) {
        c.edit(m);
    }
    liven(m, 7);
    if (c.after) {
        c.after(m);
    }
    return m;
}

const arch_case & case_named(const std::string & name) {
    for (const arch_case & a : arch_cases()) {
        if (name == a.name) {
            return a;
        }
    }
    throw std::invalid_argument("no case " + name);
}

// ---- logits of every token --------------------------------------------------------------

struct decode_mode {
    const char *     name;
    std::vector<int> sizes;
    bool             flash_attn;
    vexo_type        cache_type;
};

const decode_mode MODES[] = {
    { "one_batch", { 70 }, false, VEXO_TYPE_F32 },
    { "token_by_token", { 1 }, false, VEXO_TYPE_F32 },
    { "chunks_cache_f16", CHUNKS, false, VEXO_TYPE_F16 },
    { "chunks_cache_f16_flash", CHUNKS, true, VEXO_TYPE_F16 },
};

struct forward_run {
    arch_case   arch;
    decode_mode mode;
};

std::vector<forward_run> forward_runs() {
    std::vector<forward_run> runs;
    for (const arch_case & c : arch_cases()) {
        for (const decode_mode & m : MODES) {
            // the rounding of an F16 cache grows with depth past the harness's
            // bound for shallow models: the deep lite model runs in F32
            if (c.n_layer > 3 && m.cache_type == VEXO_TYPE_F16) {
                continue;
            }
            runs.push_back({ c, m });
        }
    }
    return runs;
}

class MoeForward : public testing::TestWithParam<forward_run> {};

TEST_P(MoeForward, LogitsOfEveryTokenMatchTheReference) {
    const forward_run & run = GetParam();
    const temp_file file(make_fixture(run.arch).to_bytes());

    const orvik_ref_moe::model ref = orvik_ref_moe::load_model(file.path());
    model_ptr model = load_model(file.path());
    ASSERT_NE(model, nullptr);
    context_ptr ctx = new_context(model.get(), { run.mode.flash_attn, run.mode.cache_type, 0 });
    ASSERT_NE(ctx, nullptr);

    const std::vector<int32_t> tokens = prompt(70, (int) ref.base.n_vocab, 9);
    const auto got = decode_rows(ctx.get(), (int) ref.base.n_vocab, tokens, run.mode.sizes);
    // an F16 cache rounds what meets it to 11 bits
    const bool half = run.mode.cache_type == VEXO_TYPE_F16;
    expect_logits_close(got, orvik_ref_moe::forward(ref, tokens), half ? 1.5e-2 : 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Forward, MoeForward, testing::ValuesIn(forward_runs()),
                         [](const testing::TestParamInfo<forward_run> & info) {
                             return std::string(info.param.arch.name) + "_" + info.param.mode.name;
                         });

} // namespace
