// The pre-norm rotary decoders (qwen2, baichuan in both sizes, qwen, qwen2vl,
// orion, internlm2, xverse, exaone, olmo), olmo2 and chameleon with their
// query-key norms and post-norms, and minicpm3's latent attention: the logits
// orvik_decode gives for every token of a prompt against the independent
// double-precision forward pass of reference-prenorm.h, decoded in one batch,
// token by token and in chunks over F16 caches with and without flash
// attention. Then what these families need of the context: qwen2vl's four
// position sections for embedding input, chameleon's image-token suppression
// in every row, the cache shift of a rotary and of an ALiBi model, the
// architectures that cannot shift, and the models a context refuses.
#include "orvik-context.h"
#include "orvik-graph.h"
#include "orvik-model.h"
#include "orvik.h"
#include "orvik/graph/forward-harness.h"
#include "orvik/graph/reference-prenorm.h"
#include "orvik/orvik-test.h"
#include "support/arch-fixtures.h"
#include "support/temp-files.h"
#include "support/vexf-writer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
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

void set_sections(fixture_model & m, const std::vector<int32_t> & s) {
    vexf_test::encoder e;
    e.u32(VEXF_TYPE_INT32).u64(s.size());
    for (int32_t x : s) {
        e.put(x);
    }
    m.set_kv(m.key(".rope.dimension_sections"), VEXF_TYPE_ARRAY, e);
}

// A vocabulary of n tokens: the fixture's 32, then plain pieces; the token
// embedding and the output projection grow to match.
void grow_vocab(fixture_model & m, int n) {
    std::vector<std::string> tokens = vexf_test::arch_fixture_tokens();
    for (int i = (int) tokens.size(); i < n; ++i) {
        tokens.push_back("<t" + std::to_string(i) + ">");
    }
    vexf_test::encoder text, scores, types;
    text.u32(VEXF_TYPE_STRING).u64(tokens.size());
    scores.u32(VEXF_TYPE_FLOAT32).u64(tokens.size());
    types.u32(VEXF_TYPE_INT32).u64(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
        text.str(tokens[i]);
        scores.f32(-(float) i);
        types.put((int32_t) (i == 0 ? 2 : i <= 2 ? 3 : i == 3 ? 6 : 1));
    }
    m.set_kv("tokenizer.vexo.tokens", VEXF_TYPE_ARRAY, text);
    m.set_kv("tokenizer.vexo.scores", VEXF_TYPE_ARRAY, scores);
    m.set_kv("tokenizer.vexo.token_type", VEXF_TYPE_ARRAY, types);
    m.set_u32(m.key(".vocab_size"), (uint32_t) n);
    for (vexf_test::tensor_desc & t : m.tensors) {
        if (t.name == "token_embd.weight" || t.name == "output.weight") {
            t.ne[1] = (uint64_t) n;
        }
    }
}

// ---- the architectures -------------------------------------------------------------------

struct arch_case {
    const char *      name;
    const char *      arch;
    fixture_optionals optionals = fixture_optionals::normal;
    uint32_t          n_layer   = 2;
    uint32_t          head_k    = 0; // 0: n_embd / n_head
    uint32_t          head_v    = 0;
    bool              f16       = false;
    std::function<void(fixture_model &)> edit = nullptr;
};

const std::vector<arch_case> & arch_cases() {
    static const std::vector<arch_case> cases = {
        { "qwen2", "qwen2" },
        { "qwen2_f16", "qwen2", fixture_optionals::normal, 2, 0, 0, true },
        // 32 layers: the 7B path, rotary positions
        { "baichuan_7b", "baichuan", fixture_optionals::normal, 32 },
        // 40 layers: the 13B path, positions by ALiBi alone
        { "baichuan_13b_alibi", "baichuan", fixture_optionals::normal, 40, 0, 0, false,
          [](fixture_model & m) { set_kv_heads(m, 4); } },
        { "qwen_fused_qkv", "qwen" },
        // the fourth section (3 of 8 pairs) stays at position 0 for text, unlike plain NEOX
        { "qwen2vl_sections", "qwen2vl", fixture_optionals::normal, 2, 0, 0, false,
          [](fixture_model & m) { set_sections(m, { 2, 1, 2, 3 }); } },
        // sections that repeat along the pairs: every fourth pair unrotated
        { "qwen2vl_repeating_sections", "qwen2vl", fixture_optionals::normal, 2, 0, 0, false,
          [](fixture_model & m) { set_sections(m, { 1, 1, 1, 1 }); } },
        { "orion_layer_norms", "orion" },
        { "internlm2", "internlm2" },
        { "xverse", "xverse" },
        { "exaone_rope_factors", "exaone", fixture_optionals::all },
        // a clamp that bites: the projections reach well past 0.5
        { "olmo_clamped", "olmo", fixture_optionals::normal, 2, 0, 0, false,
          [](fixture_model & m) { set_f32(m, "olmo.attention.clamp_kqv", 0.5f); } },
        { "olmo_unclamped", "olmo", fixture_optionals::normal, 2, 0, 0, false,
          [](fixture_model & m) { m.remove_kv("olmo.attention.clamp_kqv"); } },
        { "olmo2_qk_norms", "olmo2" },
        // a vocabulary past the image range: ids 0-3 and 8196 on keep their logits
        { "chameleon", "chameleon", fixture_optionals::all, 2, 0, 0, false,
          [](fixture_model & m) { grow_vocab(m, 8300); } },
        { "chameleon_swin_norm", "chameleon", fixture_optionals::all, 2, 0, 0, false,
          [](fixture_model & m) {
              grow_vocab(m, 8260);
              m.set_kv("chameleon.swin_norm", VEXF_TYPE_BOOL, vexf_test::encoder().put(true));
          } },
        // a vocabulary that ends inside the image range: only its own ids are suppressed
        { "chameleon_small_vocab", "chameleon" },
        // key heads of 24 (16 without position, 8 rotated), value heads of 16, short rotary factors
        { "minicpm3_latent", "minicpm3", fixture_optionals::all, 2, 24, 16 },
        { "minicpm3_equal_heads", "minicpm3", fixture_optionals::normal, 3 },
    };
    return cases;
}

fixture_model make_fixture(const arch_case & c) {
    arch_fixture_options opt;
    opt.n_layer    = c.n_layer;
    opt.optionals  = c.optionals;
    opt.head_dim_k = c.head_k;
    opt.head_dim_v = c.head_v;
    opt.f16        = c.f16;
    return live_fixture(c.arch, opt, 5, c.edit);
}

const arch_case & case_named(const std::string & name) { return case_named_in(arch_cases(), name); }

// A case's fixture file, its model and a context with the given options.
struct opened_case : opened_fixture {
    explicit opened_case(const arch_case & c, const context_options & o = {}) : opened_fixture(make_fixture(c), o) {}
};

// One call's batch of sequence 0: ids or embedding rows at positions pos0 onwards, every output wanted.
struct seq0_batch {
    std::vector<orvik_token>    token;
    std::vector<float>          embd;
    std::vector<orvik_pos>      pos;
    std::vector<int32_t>        n_seq_id;
    orvik_seq_id                seq0 = 0;
    std::vector<orvik_seq_id *> seq_id;
    std::vector<int8_t>         logits;

    seq0_batch(std::vector<orvik_token> ids, std::vector<float> rows, size_t n, orvik_pos pos0)
        : token(std::move(ids)), embd(std::move(rows)), pos(n), n_seq_id(n, 1), seq_id(n, &seq0), logits(n, 1) {
        for (size_t i = 0; i < n; ++i) {
            pos[i] = pos0 + (orvik_pos) i;
        }
    }

    orvik_batch get() {
        orvik_batch b = {};
        b.n_tokens = (int32_t) pos.size();
        b.token    = token.empty() ? nullptr : token.data();
        b.embd     = embd.empty() ? nullptr : embd.data();
        b.pos      = pos.data();
        b.n_seq_id = n_seq_id.data();
        b.seq_id   = seq_id.data();
        b.logits   = logits.data();
        return b;
    }
};

bool is_chameleon(const orvik_ref_prenorm::model & ref) { return ref.arch == "chameleon"; }

// Chameleon's image ids must read exactly -FLT_MAX in every row; they are
// then left out of the comparison, whose scale they would swamp.
void expect_rows_close(std::vector<std::vector<float>> got, std::vector<std::vector<double>> ref,
                       const orvik_ref_prenorm::model & m, double rel_tol) {
    if (is_chameleon(m)) {
        const int64_t end = std::min(orvik_ref_prenorm::CHAMELEON_IMG_END, m.n_vocab);
        for (size_t r = 0; r < got.size(); ++r) {
            for (int64_t id = orvik_ref_prenorm::CHAMELEON_IMG_FIRST; id < end; ++id) {
                ASSERT_EQ(got[r][id], -FLT_MAX) << "row " << r << ", id " << id;
                got[r][id] = 0.0f;
            }
        }
        for (auto & row : ref) {
            for (int64_t id = orvik_ref_prenorm::CHAMELEON_IMG_FIRST; id < end; ++id) {
                row[id] = 0.0;
            }
        }
    }
    expect_logits_close(got, ref, rel_tol);
}

// ---- logits of every token --------------------------------------------------------------

// The rounding of an F16 cache grows with depth past the bound the harness
// sets for shallow models: the deep baichuan sizes run in F32.
std::vector<forward_run<arch_case>> forward_runs() {
    return forward_runs_of<arch_case>(arch_cases(), MODES, [](const arch_case & c, const decode_mode & m) {
        return c.n_layer > 3 && m.cache_type == VEXO_TYPE_F16;
    });
}

class PrenormForward : public testing::TestWithParam<forward_run<arch_case>> {};

TEST_P(PrenormForward, LogitsOfEveryTokenMatchTheReference) {
    const forward_run<arch_case> & run = GetParam();
    const temp_file file(make_fixture(run.arch).to_bytes());

    const orvik_ref_prenorm::model ref = orvik_ref_prenorm::load_model(file.path());
    const std::vector<int32_t> tokens = prompt(70, (int) std::min<int64_t>(ref.n_vocab, 32), 9);
    const auto got = decode_file(file.path(), run.mode, (int) ref.n_vocab, tokens);
    // F16 weights and an F16 cache round what meets them to 11 bits
    const bool half = run.arch.f16 || run.mode.cache_type == VEXO_TYPE_F16;
    expect_rows_close(got, orvik_ref_prenorm::forward(ref, tokens), ref, half ? 1.5e-2 : 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Forward, PrenormForward, testing::ValuesIn(forward_runs()), forward_run_name());

// The numerics that decide these graphs are really exercised: without them
// the reference gives clearly other logits.
TEST(PrenormReference, SpecialNumericsChangeTheLogits) {
    struct contrast {
        const char * name;
        std::function<void(orvik_ref_prenorm::model &)> without;
    };
    const contrast CONTRASTS[] = {
        { "qwen2vl_sections", [](orvik_ref_prenorm::model & m) { m.sections = { 8, 0, 0, 0 }; } },
        { "baichuan_13b_alibi", [](orvik_ref_prenorm::model & m) { m.max_alibi = 0; } },
        { "olmo_clamped", [](orvik_ref_prenorm::model & m) { m.clamp_kqv = 0; } },
        { "chameleon_swin_norm", [](orvik_ref_prenorm::model & m) { m.swin_norm = false; } },
        { "minicpm3_latent", [](orvik_ref_prenorm::model & m) { m.tensors.erase("rope_factors_short.weight"); } },
    };
    for (const contrast & c : CONTRASTS) {
        SCOPED_TRACE(c.name);
        const temp_file file(make_fixture(case_named(c.name)).to_bytes());
        orvik_ref_prenorm::model ref = orvik_ref_prenorm::load_model(file.path());
        const std::vector<int32_t> tokens = prompt(40, 32, 9);
        const auto with = orvik_ref_prenorm::forward(ref, tokens);
        c.without(ref);
        const auto without = orvik_ref_prenorm::forward(ref, tokens);
        double max_diff = 0, max_abs = 0;
        for (size_t t = 0; t < with.size(); ++t) {
            for (int64_t j = 0; j < 4; ++j) { // ids below the image range for every architecture
                max_diff = std::max(max_diff, std::fabs(with[t][j] - without[t][j]));
                max_abs  = std::max(max_abs, std::fabs(with[t][j]));
            }
        }
        EXPECT_GT(max_diff, 1e-2 * max_abs);
    }
}

// ---- qwen2vl's positions for embedding input ------------------------------------------------

// A batch of embeddings carries one position per token, like a batch of ids:
// the four sections are widened from it (never read past the batch), so the
// embedding rows of the prompt give the logits of its ids.
TEST(PrenormQwen2vl, EmbeddingInputGetsFourSectionsFromOnePositionPerToken) {
    opened_case o(case_named("qwen2vl_sections"));
    ASSERT_NE(o.ctx, nullptr);
    const orvik_ref_prenorm::model ref = orvik_ref_prenorm::load_model(o.file.path());

    const std::vector<int32_t> tokens = prompt(12, 32, 2);
    const std::vector<double> & table = ref.tensors.at("token_embd.weight").v;
    std::vector<float> embd;
    for (int32_t id : tokens) {
        embd.insert(embd.end(), table.begin() + id * ref.n_embd, table.begin() + (id + 1) * ref.n_embd);
    }
    seq0_batch batch({}, embd, tokens.size(), 0);
    ASSERT_EQ(orvik_decode(o.ctx.get(), batch.get()), 0);
    EXPECT_EQ(o.ctx->n_pos_per_token, 4);

    std::vector<std::vector<float>> got;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const float * row = orvik_get_logits_ith(o.ctx.get(), (int32_t) i);
        ASSERT_NE(row, nullptr);
        got.emplace_back(row, row + ref.n_vocab);
    }
    expect_logits_close(got, orvik_ref_prenorm::forward(ref, tokens), 1e-4);
}

// ---- chameleon's suppression in the graph -------------------------------------------------

// The constant written over the image ids comes from the logits themselves
// (a copy clamped to -FLT_MAX), not from a tensor that nothing writes, and
// covers every output row up to the vocabulary's end.
TEST(PrenormChameleon, SuppressedScoresComeFromTheLogitsOfEveryRow) {
    for (const char * name : { "chameleon", "chameleon_small_vocab" }) {
        SCOPED_TRACE(name);
        opened_case o(case_named(name));
        ASSERT_NE(o.ctx, nullptr);
        orvik_context & ctx = *o.ctx;
        const int64_t n_vocab = o.model->hparams.n_vocab;

        std::vector<orvik_token> tok(5, 1);
        std::vector<orvik_pos> pos = { 0, 1, 2, 3, 4 };
        std::vector<int32_t> n_seq_id(5, 1);
        orvik_seq_id seq0 = 0;
        std::vector<orvik_seq_id *> seq_id(5, &seq0);
        std::vector<int8_t> out(5, 1);
        orvik_ubatch ub = {};
        ub.n_tokens = 5;
        ub.n_seq_tokens = 1;
        ub.n_seqs = 5;
        ub.token = tok.data();
        ub.pos = pos.data();
        ub.n_seq_id = n_seq_id.data();
        ub.seq_id = seq_id.data();
        ub.output = out.data();
        ctx.kv_self.n    = 32;
        ctx.kv_self.head = 0;
        ctx.n_outputs    = 3;

        vexo_cgraph * gf = orvik_build_graph(ctx, ub, false);
        vexo_tensor * last = vexo_graph_node(gf, -1);
        EXPECT_STREQ(last->name, "result_output");
        EXPECT_EQ(last->op, VEXO_OP_SET);
        EXPECT_EQ(last->ne[0], n_vocab);
        EXPECT_EQ(last->ne[1], 3);

        vexo_tensor * img = last->src[1];
        ASSERT_NE(img, nullptr);
        EXPECT_STREQ(img->name, "img_logits");
        EXPECT_EQ(img->op, VEXO_OP_CLAMP);
        EXPECT_EQ(img->ne[0], std::min<int64_t>(8196, n_vocab) - 4);
        EXPECT_EQ(img->ne[1], 3); // every output row
        vexo_tensor * copy = img->src[0];
        ASSERT_EQ(copy->op, VEXO_OP_CONT);
        ASSERT_NE(copy->src[0]->view_src, nullptr);
        EXPECT_STREQ(copy->src[0]->view_src->name, "result_output_with_img_logits");
    }
}

// ---- the cache shift ------------------------------------------------------------------------

// The whole prompt is moved 7 positions on; only distances between positions
// reach the attention, so the next token gets the logits of the unmoved
// prompt. A rotary model's stored keys must be rotated by the shift;
// baichuan's 13B size, whose positions are ALiBi distances, must keep its
// unrotated keys as they are.
TEST(PrenormShift, MovedPromptGivesTheLogitsOfTheUnmovedOne) {
    for (const char * name : { "qwen2", "baichuan_13b_alibi", "olmo2_qk_norms", "exaone_rope_factors" }) {
        SCOPED_TRACE(name);
        opened_case o(case_named(name));
        ASSERT_NE(o.ctx, nullptr);
        const orvik_ref_prenorm::model ref = orvik_ref_prenorm::load_model(o.file.path());
        orvik_context * ctx = o.ctx.get();
        EXPECT_TRUE(orvik_kv_cache_can_shift(ctx));
        EXPECT_EQ(o.model->hparams.rope_type == ORVIK_ROPE_TYPE_NONE, std::string(name) == "baichuan_13b_alibi");

        const std::vector<int32_t> tokens = prompt(31, 32, 6);
        const std::vector<float>   row    = last_row_after_shift(ctx, (int) ref.n_vocab, tokens, 7);
        expect_logits_close({ row }, { orvik_ref_prenorm::forward(ref, tokens).back() }, 1e-4);
    }
}

// qwen2vl's sections and minicpm3's rotated key tails have no place in the
// shift's one rotation per cell: their caches say they cannot shift.
TEST(PrenormShift, SectionedAndLatentRotationsCannotShift) {
    for (const char * name : { "qwen2vl_sections", "minicpm3_equal_heads" }) {
        SCOPED_TRACE(name);
        opened_case o(case_named(name));
        ASSERT_NE(o.ctx, nullptr);
        EXPECT_FALSE(orvik_kv_cache_can_shift(o.ctx.get()));
    }
}

// Different key and value heads leave no room for flash attention: the
// context switches it off (and still decodes, see the forward cases).
TEST(PrenormContext, LatentHeadsOfTwoSizesRunWithoutFlashAttention) {
    const temp_file file(make_fixture(case_named("minicpm3_latent")).to_bytes());
    model_ptr model = load_model(file.path());
    ASSERT_NE(model, nullptr);
    orvik_test::log_capture log;
    context_ptr ctx = new_context(model.get(), { true, VEXO_TYPE_F16, 0 });
    ASSERT_NE(ctx, nullptr);
    EXPECT_FALSE(ctx->cparams.flash_attn);
    EXPECT_TRUE(log.has("flash_attn requires n_embd_head_k == n_embd_head_v - forcing off", VEXO_LOG_LEVEL_WARN));
}

// ---- models a context refuses -----------------------------------------------------------

using refusal_case = refusal_of<arch_case>;

const refusal_case REFUSALS[] = {
    { "baichuan_other_size", { "", "baichuan" },
      "baichuan: there is a graph for 32 layers (7B) and 40 layers (13B), not for 2" },
    { "baichuan_13b_shared_heads", { "", "baichuan", fixture_optionals::normal, 40 },
      "baichuan: the 13B size needs as many key-value heads as heads, not 2 of 4" },
    { "qwen2_partial_rotation", { "", "qwen2", fixture_optionals::normal, 2, 0, 0, false,
                                  [](fixture_model & m) { m.set_u32("qwen2.rope.dimension_count", 8); } },
      "qwen2: the rotation covers 8 of 16 values of a head" },
    { "qwen2vl_no_rotated_section", { "", "qwen2vl", fixture_optionals::normal, 2, 0, 0, false,
                                      [](fixture_model & m) { set_sections(m, { 0, 0, 0, 4 }); } },
      "qwen2vl: rotary sections 0, 0, 0, 4 do not fit a head of 16" },
    { "qwen2vl_sections_past_the_head", { "", "qwen2vl", fixture_optionals::normal, 2, 0, 0, false,
                                          [](fixture_model & m) { set_sections(m, { 8, 8, 8, 0 }); } },
      "qwen2vl: rotary sections 8, 8, 8, 0 do not fit a head of 16" },
    { "qwen2vl_negative_section", { "", "qwen2vl", fixture_optionals::normal, 2, 0, 0, false,
                                    [](fixture_model & m) { set_sections(m, { 4, -1, 2, 0 }); } },
      "qwen2vl: rotary sections 4, -1, 2, 0 do not fit a head of 16" },
    { "olmo2_shared_heads", { "", "olmo2", fixture_optionals::normal, 2, 0, 0, false,
                              [](fixture_model & m) { set_kv_heads(m, 2); } },
      "olmo2: the query and key norms of layer 0 do not match 4 query and 2 key-value heads" },
    { "xverse_unshared_heads", { "", "xverse", fixture_optionals::normal, 2, 0, 0, false,
                                 [](fixture_model & m) { set_kv_heads(m, 3); } },
      "xverse: 4 query heads of layer 0 cannot share 3 key-value heads" },
    { "xverse_heads_of_two_sizes", { "", "xverse", fixture_optionals::normal, 2, 16, 32 },
      "xverse: key heads of 16 and value heads of 32 differ" },
    { "qwen_fused_shared_heads", { "", "qwen", fixture_optionals::normal, 2, 0, 0, false,
                                   [](fixture_model & m) { m.set_u32("qwen.attention.head_count_kv", 2); } },
      "qwen: the fused projection needs 4 heads of 16 values each for Q, K and V" },
    { "minicpm3_shared_heads", { "", "minicpm3", fixture_optionals::normal, 2, 0, 0, false,
                                 [](fixture_model & m) { m.set_u32("minicpm3.attention.head_count_kv", 2); } },
      "minicpm3: 2 key-value heads differ from 4 query heads" },
};

class PrenormRefusal : public testing::TestWithParam<refusal_case> {};

TEST_P(PrenormRefusal, ContextIsRefusedWithTheReason) {
    const refusal_case & c = GetParam();
    expect_context_refused(make_fixture(c.fixture), c.message);
}

INSTANTIATE_TEST_SUITE_P(Context, PrenormRefusal, testing::ValuesIn(REFUSALS), case_name());

} // namespace
