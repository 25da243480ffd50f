// The layer-norm decoders with a fused attention projection (gpt2,
// starcoder, codeshell, gptneox with and without its parallel residual,
// bloom, mpt, jais) and the decoders with attention and feed-forward side by
// side (falcon, phi2): the logits orvik_decode gives for every token of a
// prompt against the independent double-precision forward pass of
// reference-layernorm.h, decoded in one batch, token by token and in chunks
// over F16 caches with and without flash attention. Then what decides these
// graphs: the numerics the reference must not do without (ALiBi, jais's 1/d
// scale, the parallel block), phi2's split projections against the fused
// form of the same weights, mpt's clamp bound, the input slots each member
// makes, the control vector on jais, the cache shift, and the models a
// context refuses.
#include "orvik-context.h"
#include "orvik-graph.h"
#include "orvik-model.h"
#include "orvik.h"
#include "orvik/graph/forward-harness.h"
#include "orvik/graph/reference-layernorm.h"
#include "orvik/orvik-test.h"
#include "support/arch-fixtures.h"
#include "support/temp-files.h"
#include "support/vexf-writer.h"
#include "vexo-alloc.h"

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
namespace ref = orvik_ref_layernorm;

testing::Environment * const quiet_env =
    testing::AddGlobalTestEnvironment(new orvik_test::quiet_log_environment(/* keep_errors */ false));

// ---- fixture edits -------------------------------------------------------------------

void set_flag(fixture_model & m, const std::string & key, bool v) {
    m.set_kv(key, VEXF_TYPE_BOOL, vexf_test::encoder().put((int8_t) v));
}

// Every F32 value of the named tensors rewritten by f(value).
void map_values(fixture_model & m, const std::function<bool(const std::string &)> & which,
                const std::function<float(float)> & f) {
    for (vexf_test::tensor_desc & t : m.tensors) {
        if (which(t.name) && t.type == VEXO_TYPE_F32 && t.data) {
            float * v = (float *) t.data->data();
            for (size_t i = 0; i < t.data->size() / sizeof(float); ++i) {
                v[i] = f(v[i]);
            }
        }
    }
}

// mpt's activation scales divide the GELU output: values in [0.5, 1.5) instead of the small matrix values.
void positive_act_scales(fixture_model & m) {
    map_values(m, [](const std::string & n) { return ends_with(n, "ffn.act.scales"); },
               [](float x) { return 1.0f + 2.0f * x; });
}

// phi2's fused projection and its bias replaced by separate Q, K and V ones holding the same rows.
void split_fused_qkv(fixture_model & m, int64_t n_embd, int64_t n_embd_gqa) {
    std::vector<vexf_test::tensor_desc> out;
    for (const vexf_test::tensor_desc & t : m.tensors) {
        const size_t at = t.name.find(".attn_qkv.");
        if (at == std::string::npos) {
            out.push_back(t);
            continue;
        }
        const std::string blk  = t.name.substr(0, at);
        const std::string kind = t.name.substr(at + 10); // "weight" or "bias"
        const int64_t     row  = t.ne.size() > 1 ? (int64_t) t.ne[0] : 1; // values per output
        const int64_t     widths[3] = { n_embd, n_embd_gqa, n_embd_gqa };
        const char *      names[3]  = { ".attn_q.", ".attn_k.", ".attn_v." };
        int64_t           first = 0;
        for (int p = 0; p < 3; ++p) {
            vexf_test::tensor_desc part;
            part.name = blk + names[p] + kind;
            part.type = VEXO_TYPE_F32;
            part.ne   = t.ne.size() > 1 ? std::vector<uint64_t>{ t.ne[0], (uint64_t) widths[p] }
                                        : std::vector<uint64_t>{ (uint64_t) widths[p] };
            const uint8_t * src = t.data->data() + first * row * sizeof(float);
            part.data = vexf_test::bytes(src, src + widths[p] * row * sizeof(float));
            out.push_back(part);
            first += widths[p];
        }
    }
    m.tensors = out;
}

// ---- the architectures -------------------------------------------------------------------

struct arch_case {
    const char *      name;
    const char *      arch;
    fixture_optionals optionals = fixture_optionals::normal;
    bool              f16       = false;
    std::function<void(fixture_model &)> edit  = nullptr; // before the values are made
    std::function<void(fixture_model &)> after = nullptr; // after
};

const std::vector<arch_case> & arch_cases() {
    static const std::vector<arch_case> cases = {
        { "gpt2", "gpt2" },
        { "gpt2_f16", "gpt2", fixture_optionals::normal, true },
        { "starcoder", "starcoder" },
        { "codeshell", "codeshell" },
        { "gptneox_parallel_residual", "gptneox" },
        // the rotation covers half of each head
        { "gptneox_sequential_partial_rotation", "gptneox", fixture_optionals::normal, false,
          [](fixture_model & m) {
              set_flag(m, "gptneox.use_parallel_residual", false);
              m.set_u32("gptneox.rope.dimension_count", 8);
          } },
        { "bloom_alibi", "bloom" },
        // a learned position embedding, query-key norms and activation scales on top of ALiBi; a clamp that bites
        { "mpt_all", "mpt", fixture_optionals::all, false,
          [](fixture_model & m) { set_f32(m, "mpt.attention.clamp_kqv", 0.5f); }, positive_act_scales },
        // no position embedding, no biases, no clamp: ALiBi alone
        { "mpt_plain", "mpt", fixture_optionals::none, false,
          [](fixture_model & m) { m.remove_kv("mpt.attention.clamp_kqv"); } },
        { "jais", "jais" },
        { "falcon", "falcon" },
        { "falcon_second_norm", "falcon", fixture_optionals::all },
        { "phi2_fused", "phi2" },
        { "phi2_split", "phi2", fixture_optionals::none },
        // 8 of 16 values of each head rotated
        { "phi2_partial_rotation", "phi2", fixture_optionals::normal, false,
          [](fixture_model & m) { m.set_u32("phi2.rope.dimension_count", 8); } },
    };
    return cases;
}

fixture_model make_fixture(const arch_case & c) {
    arch_fixture_options opt;
    opt.optionals = c.optionals;
    opt.f16       = c.f16;
    return live_fixture(c.arch, opt, 5, c.edit, c.after);
}

const arch_case & case_named(const std::string & name) { return case_named_in(arch_cases(), name); }


// The bound on the logits of an F32 model and cache, relative to the largest.
// GELU reads its argument at half precision: where the library's
// single-precision argument and the reference's double one lie on either side
// of a rounding midpoint they take neighbouring table entries, one step of
// 2^-11 apart, which moves the logits by up to about 1.3e-4 of the largest.
// jais's SiLU has no such step.
double f32_bound(const ref::model & r) { return r.arch == "jais" ? 1e-4 : 2e-4; }

// ---- logits of every token --------------------------------------------------------------

class LayernormForward : public testing::TestWithParam<forward_run<arch_case>> {};

TEST_P(LayernormForward, LogitsOfEveryTokenMatchTheReference) {
    const forward_run<arch_case> & run = GetParam();
    const temp_file file(make_fixture(run.arch).to_bytes());

    const ref::model r = ref::load_model(file.path());
    const std::vector<int32_t> tokens = prompt(70, (int) r.n_vocab, 9);
    const auto got = decode_file(file.path(), run.mode, (int) r.n_vocab, tokens);
    // F16 weights and an F16 cache round what meets them to 11 bits
    const bool half = run.arch.f16 || run.mode.cache_type == VEXO_TYPE_F16;
    expect_logits_close(got, ref::forward(r, tokens), half ? 1.5e-2 : f32_bound(r));
}

INSTANTIATE_TEST_SUITE_P(Forward, LayernormForward, testing::ValuesIn(forward_runs_of<arch_case>(arch_cases(), MODES)),
                         forward_run_name());

// The numerics that decide these graphs are really exercised: without them
// the reference gives clearly other logits, so the forward cases above would catch a graph without them.
TEST(LayernormReference, SpecialNumericsChangeTheLogits) {
    struct contrast {
        const char * name;
        std::function<void(ref::model &)> without;
    };
    const contrast CONTRASTS[] = {
        { "bloom_alibi", [](ref::model & m) { m.max_alibi = 0; } },
        { "mpt_plain", [](ref::model & m) { m.max_alibi = 0; } },
        { "mpt_all", [](ref::model & m) { m.clamp_kqv = 0; } },
        // 1/sqrt(d) as gpt2 scales
        { "jais", [](ref::model & m) { m.arch = "gpt2"; } },
        // falcon's layer made sequential: the feed-forward block reads the attention sum
        { "falcon", [](ref::model & m) { m.arch = "gptneox"; } },
        { "falcon_second_norm", [](ref::model & m) { m.tensors.erase("blk.0.attn_norm_2.weight"); } },
        { "gptneox_parallel_residual", [](ref::model & m) { m.par_res = false; } },
        { "phi2_partial_rotation", [](ref::model & m) { m.n_rot = 16; } },
    };
    for (const contrast & c : CONTRASTS) {
        SCOPED_TRACE(c.name);
        const auto forward = [](const ref::model & r, const std::vector<int32_t> & t) { return ref::forward(r, t); };
        expect_reference_change_matters(make_fixture(case_named(c.name)), ref::load_model, forward, c.without,
                                        prompt(40, 32, 9), 1e-2);
    }
}

// The same weights stored as one fused projection and as three give the same logits.
TEST(LayernormPhi2, SplitProjectionsGiveTheLogitsOfTheFusedOnes) {
    const fixture_model fused = make_fixture(case_named("phi2_fused"));
    fixture_model       split = fused;
    split_fused_qkv(split, 64, 64);

    opened_fixture a(fused), b(split);
    ASSERT_NE(a.ctx, nullptr);
    ASSERT_NE(b.ctx, nullptr);
    EXPECT_EQ(b.model->layers[0].wqkv, nullptr);
    ASSERT_NE(b.model->layers[0].wq, nullptr);

    const std::vector<int32_t> tokens = prompt(30, 32, 3);
    const auto got_a = decode_rows(a.ctx.get(), 32, tokens, { 30 });
    const auto got_b = decode_rows(b.ctx.get(), 32, tokens, { 30 });
    std::vector<std::vector<double>> expected;
    for (const auto & row : got_a) {
        expected.emplace_back(row.begin(), row.end());
    }
    expect_logits_close(got_b, expected, 1e-5);
}

// ---- the built graphs --------------------------------------------------------------------

// The graph of a micro-batch of n tokens of sequence 0 with the last one
// wanted, built (not computed) on the context; returns it by name.
struct built_graph {
    std::vector<orvik_token>    tok;
    std::vector<orvik_pos>      pos;
    std::vector<int32_t>        n_seq_id;
    orvik_seq_id                seq0 = 0;
    std::vector<orvik_seq_id *> seq_id;
    std::vector<int8_t>         out;
    vexo_cgraph *               gf = nullptr;

    built_graph(orvik_context & ctx, int n) : tok(n, 1), pos(n), n_seq_id(n, 1), seq_id(n, &seq0), out(n, 0) {
        for (int i = 0; i < n; ++i) {
            pos[i] = i;
        }
        out[n - 1] = 1;
        orvik_ubatch ub  = {};
        ub.n_tokens      = n;
        ub.n_seq_tokens  = 1;
        ub.n_seqs        = n;
        ub.token         = tok.data();
        ub.pos           = pos.data();
        ub.n_seq_id      = n_seq_id.data();
        ub.seq_id        = seq_id.data();
        ub.output        = out.data();
        ctx.kv_self.n    = 32;
        ctx.kv_self.head = 0;
        ctx.n_outputs    = 1;
        gf = orvik_build_graph(ctx, ub, false);
    }

    std::vector<vexo_tensor *> named(const std::string & name) const {
        std::vector<vexo_tensor *> found;
        for (int i = 0; i < vexo_graph_n_nodes(gf); ++i) {
            if (name == vexo_graph_node(gf, i)->name) {
                found.push_back(vexo_graph_node(gf, i));
            }
        }
        return found;
    }
};

// Which members make a position input, and the names only some members give:
// bloom, jais and an mpt without a position embedding take positions from the
// mask alone; gptneox's parallel residual names two tensors of each layer
// "ffn_out" and none "ffn_inp", like falcon and phi2; phi2 names its logits
// before the bias "result_output_no_bias".
TEST(LayernormGraph, InputsAndNamesOfEveryMember) {
    struct names_case {
        const char * fixture;
        bool         inp_pos;
        size_t       ffn_inp;     // tensors named "ffn_inp-1"
        size_t       ffn_out;     // tensors named "ffn_out-1"
        const char * also;        // a further name the graph must hold ("" for none)
        const char * never;       // a name it must not hold
    };
    const names_case CASES[] = {
        { "gpt2", true, 1, 1, "pos_embd", "wqkv_clamped-0" },
        { "starcoder", true, 1, 1, "pos_embd", "tmpq-0" },
        { "codeshell", true, 1, 1, "tmpk-0", "pos_embd" },
        { "gptneox_parallel_residual", true, 0, 2, "Qcur-0", "pos_embd" },
        { "gptneox_sequential_partial_rotation", true, 1, 1, "Qcur-0", "pos_embd" },
        { "bloom_alibi", false, 1, 1, "inp_norm", "pos_embd" },
        { "mpt_all", true, 1, 1, "wqkv_clamped-1", "inp_norm" },
        { "mpt_plain", false, 1, 1, "wqkv-1", "wqkv_clamped-1" },
        { "jais", false, 1, 1, "bqkv-1", "pos_embd" },
        { "falcon", true, 0, 1, "wqkv-1", "attn_norm_2-1" },
        { "falcon_second_norm", true, 0, 1, "attn_norm_2-1", "bqkv-1" },
        { "phi2_fused", true, 0, 1, "result_output_no_bias", "ffn_inp-0" },
        { "phi2_split", true, 0, 1, "result_output_no_bias", "wqkv-0" },
    };
    for (const names_case & c : CASES) {
        SCOPED_TRACE(c.fixture);
        opened_fixture o(make_fixture(case_named(c.fixture)));
        ASSERT_NE(o.ctx, nullptr);
        const built_graph g(*o.ctx, 8);
        EXPECT_EQ(o.ctx->inp_pos != nullptr, c.inp_pos);
        EXPECT_EQ(g.named("ffn_inp-1").size(), c.ffn_inp);
        EXPECT_EQ(g.named("ffn_out-1").size(), c.ffn_out);
        EXPECT_FALSE(g.named(c.also).empty()) << c.also;
        EXPECT_TRUE(g.named(c.never).empty()) << c.never;

        // one row of logits; the last layer's attention still works on all 8 rows
        vexo_tensor * last = vexo_graph_node(g.gf, -1);
        EXPECT_STREQ(last->name, "result_output");
        EXPECT_EQ(last->ne[1], 1);
        const auto attn_in = g.named("attn_norm-1");
        ASSERT_FALSE(attn_in.empty());
        EXPECT_EQ(attn_in[0]->ne[1], 8);
    }
}

// mpt's bound holds for every element of the fused projection.
TEST(LayernormGraph, MptClampBoundsTheFusedProjection) {
    opened_fixture o(make_fixture(case_named("mpt_all")));
    ASSERT_NE(o.ctx, nullptr);
    const built_graph g(*o.ctx, 8);
    for (const char * name : { "wqkv_clamped-0", "wqkv_clamped-1" }) {
        const auto t = g.named(name);
        ASSERT_EQ(t.size(), 1u) << name;
        EXPECT_EQ(t[0]->op, VEXO_OP_CLAMP);
        float bounds[2];
        std::memcpy(bounds, t[0]->op_params, sizeof bounds);
        EXPECT_EQ(bounds[0], -0.5f);
        EXPECT_EQ(bounds[1], 0.5f);
    }
}

// ---- the control vector -------------------------------------------------------------------

// jais's layers take the context's control vector like every other member's.
TEST(LayernormContext, ControlVectorActsOnJaisAndFalconLayers) {
    for (const char * name : { "jais", "falcon" }) {
        SCOPED_TRACE(name);
        opened_fixture o(make_fixture(case_named(name)));
        ASSERT_NE(o.ctx, nullptr);
        const ref::model r = ref::load_model(o.file.path());

        // one direction for layer 1, made on the CPU buffer type
        vexo_init_params params = { vexo_tensor_overhead() * 2, nullptr, true };
        vexo_context *   vctx   = vexo_init(params);
        ASSERT_NE(vctx, nullptr);
        vexo_tensor * t1 = vexo_new_tensor_1d(vctx, VEXO_TYPE_F32, r.n_embd);
        vexo_backend_buffer_t buf = vexo_backend_alloc_ctx_tensors_from_buft(vctx, vexo_backend_cpu_buffer_type());
        ASSERT_NE(buf, nullptr);
        lcg rnd(5);
        std::vector<float>  dir(r.n_embd);
        for (float & x : dir) {
            x = (float) (0.8 * rnd.next());
        }
        vexo_backend_tensor_set(t1, dir.data(), 0, dir.size() * sizeof(float));
        o.ctx->cvec.tensors     = { nullptr, t1 };
        o.ctx->cvec.layer_start = 1;
        o.ctx->cvec.layer_end   = 1;
        o.ctx->cvec.ctxs.emplace_back(vctx);
        o.ctx->cvec.bufs.emplace_back(buf);

        ref::options opt;
        opt.layer_add.resize(2);
        opt.layer_add[1].assign(dir.begin(), dir.end());

        const std::vector<int32_t> tokens = prompt(20, 32, 4);
        const auto got = decode_rows(o.ctx.get(), (int) r.n_vocab, tokens, { 20 });
        expect_logits_close(got, ref::forward(r, tokens, opt), f32_bound(r));
    }
}

// A learned position embedding has rows for the training context's 128
// positions: a token at position 128 or beyond fails its decode with the
// reason instead of reading past the table, and the context goes on working.
TEST(LayernormContext, PositionPastTheLearnedEmbeddingFailsTheDecode) {
    opened_fixture o(make_fixture(case_named("gpt2")));
    ASSERT_NE(o.ctx, nullptr);
    for (orvik_pos p : { 128, 5000 }) {
        SCOPED_TRACE(p);
        orvik_test::log_capture log;
        EXPECT_LT(decode_one(o.ctx.get(), 5, p), 0);
        EXPECT_TRUE(log.has("gpt2: position " + std::to_string(p) + " is outside the 128 positions of the position embedding",
                            VEXO_LOG_LEVEL_ERROR))
            << log.all();
    }
    EXPECT_EQ(decode_one(o.ctx.get(), 5, 127), 0);
}

// ---- the cache shift ------------------------------------------------------------------------

// The whole prompt is moved 7 positions on: a rotary member's stored keys are
// rotated by the shift and an ALiBi member's keep their values, so the next
// token gets the logits of the unmoved prompt. gpt2 and starcoder keys carry
// the learned embedding of their position, which no shift can move: their
// caches say they cannot shift.
TEST(LayernormShift, MovedPromptGivesTheLogitsOfTheUnmovedOne) {
    for (const char * name : { "gptneox_sequential_partial_rotation", "codeshell", "falcon", "phi2_partial_rotation",
                               "bloom_alibi", "mpt_plain", "jais" }) {
        SCOPED_TRACE(name);
        opened_fixture o(make_fixture(case_named(name)));
        ASSERT_NE(o.ctx, nullptr);
        const ref::model r = ref::load_model(o.file.path());
        orvik_context * ctx = o.ctx.get();
        ASSERT_TRUE(orvik_kv_cache_can_shift(ctx));

        const std::vector<int32_t> tokens = prompt(31, 32, 6);
        const std::vector<float>   row    = last_row_after_shift(ctx, (int) r.n_vocab, tokens, 7);
        expect_logits_close({ row }, { ref::forward(r, tokens).back() }, f32_bound(r));
    }
    for (const char * name : { "gpt2", "starcoder" }) {
        SCOPED_TRACE(name);
        opened_fixture o(make_fixture(case_named(name)));
        ASSERT_NE(o.ctx, nullptr);
        EXPECT_FALSE(orvik_kv_cache_can_shift(o.ctx.get()));
    }
}

// ---- models a context refuses -----------------------------------------------------------

struct refusal_case {
    const char * name;
    const char * arch;
    fixture_optionals optionals;
    std::function<void(fixture_model &)> edit;
    const char * message;
};

bool is_bqkv(const std::string & n) { return ends_with(n, "attn_qkv.bias"); }

const refusal_case REFUSALS[] = {
    { "phi2_fused_without_bias", "phi2", fixture_optionals::normal,
      [](fixture_model & m) { drop_tensors(m, is_bqkv); },
      "phi2: layer 0 has a fused QKV projection without its bias" },
    { "codeshell_partial_rotation", "codeshell", fixture_optionals::normal,
      [](fixture_model & m) { m.set_u32("codeshell.rope.dimension_count", 8); },
      "codeshell: the rotation covers 8 of 16 values of a head" },
    { "gptneox_rotation_past_the_head", "gptneox", fixture_optionals::normal,
      [](fixture_model & m) { m.set_u32("gptneox.rope.dimension_count", 18); },
      "gptneox: a rotation of 18 values does not fit a head of 16" },
    { "phi2_odd_rotation", "phi2", fixture_optionals::normal,
      [](fixture_model & m) { m.set_u32("phi2.rope.dimension_count", 7); },
      "phi2: a rotation of 7 values does not fit a head of 16" },
    { "mpt_query_norm_alone", "mpt", fixture_optionals::all,
      [](fixture_model & m) {
          drop_tensors(m, [](const std::string & n) { return n.find("attn_k_norm") != std::string::npos; });
      },
      "mpt: layer 0 has a query norm or a key norm without the other" },
};

class LayernormRefusal : public testing::TestWithParam<refusal_case> {};

TEST_P(LayernormRefusal, ContextIsRefusedWithTheReason) {
    const refusal_case & c = GetParam();
    arch_fixture_options opt;
    opt.optionals   = c.optionals;
    fixture_model m = arch_fixture_model(c.arch, opt);
    c.edit(m);
    expect_context_refused(m, c.message);
}

INSTANTIATE_TEST_SUITE_P(Context, LayernormRefusal, testing::ValuesIn(REFUSALS), case_name());

} // namespace
