// The reference decoder graph end to end: the logits orvik_decode gives for
// every token of a prompt, decoded in several calls, against the independent
// double-precision forward pass of reference-forward.h, for the tiny trained
// model (F32 and F16 weights, F32 and F16 cache) and for small fixtures with
// grouped-query attention, biases present and absent, rotary frequency
// factors, experts, and the granite and minicpm scales, each with flash
// attention on and off; attached LoRA adapters and a control vector; and
// checks of the built graphs themselves (names, inputs, output rows, worst
// case, the K-shift and defragmentation graphs, an architecture without a
// builder).
#include "orvik-context.h"
#include "orvik-graph.h"
#include "orvik-model.h"
#include "orvik.h"
#include "orvik/graph/forward-harness.h"
#include "orvik/graph/reference-forward.h"
#include "orvik/orvik-test.h"
#include "support/arch-fixtures.h"
#include "support/requantize.h"
#include "support/temp-files.h"
#include "support/vexf-writer.h"
#include "vexo-alloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vexf_test::arch_fixture_model;
using vexf_test::arch_fixture_options;
using vexf_test::fixture_model;
using vexf_test::fixture_optionals;
using test_support::temp_file;
using namespace orvik_forward;

// ---- set-up -----------------------------------------------------------------------

// Loading and context creation report a lot; errors are kept.
testing::Environment * const quiet_env =
    testing::AddGlobalTestEnvironment(new orvik_test::quiet_log_environment(/* keep_errors */ true));

struct fixture_case {
    const char * name;
    const char * arch;
    fixture_optionals optionals;
    bool moe = false;
    bool f16 = false;
    // changes after the fixture is made (before its data is rewritten)
    std::function<void(fixture_model &)> edit = nullptr;
};

const std::vector<fixture_case> & fixture_cases() {
    static const std::vector<fixture_case> cases = {
        // 4 query heads over 2 KV heads, no optional tensor
        { "gqa_plain", "orvik", fixture_optionals::none },
        // every bias of the attention and feed-forward projections
        { "all_biases", "orvik", fixture_optionals::all, false, false,
          [](fixture_model & m) { drop_tensors(m, [](const std::string & n) { return n == "rope_freqs.weight"; }); } },
        // a query and a value bias, no key or output bias
        { "some_biases", "orvik", fixture_optionals::all, false, false,
          [](fixture_model & m) {
              drop_tensors(m, [](const std::string & n) {
                  return n == "rope_freqs.weight" || n.find("attn_k.bias") != std::string::npos ||
                         n.find("attn_output.bias") != std::string::npos || n.find("ffn_gate.bias") != std::string::npos;
              });
          } },
        // rotary frequency factors, another base and a linear scale
        { "rope_factors", "orvik", fixture_optionals::all, false, false,
          [](fixture_model & m) {
              drop_tensors(m, is_bias);
              set_f32(m, "orvik.rope.freq_base", 20000.0f);
              set_f32(m, "orvik.rope.scaling.factor", 2.0f);
          } },
        // experts: 4 of which 2 are used per token
        { "experts", "orvik", fixture_optionals::normal, true },
        // half-precision matrices with biases
        { "f16_weights", "orvik", fixture_optionals::all, false, true,
          [](fixture_model & m) { drop_tensors(m, [](const std::string & n) { return n == "rope_freqs.weight"; }); } },
        // embedding 12, residual 0.22, logit 8; an attention scale that replaces 1/sqrt(head)
        { "granite", "granite", fixture_optionals::none, false, false,
          [](fixture_model & m) { set_f32(m, "granite.attention.scale", 0.4f); } },
        { "granitemoe", "granitemoe", fixture_optionals::normal, false, false,
          [](fixture_model & m) { set_f32(m, "granitemoe.attention.scale", 0.3f); } },
        // embedding, residual and logit scales without an attention scale
        { "minicpm", "minicpm", fixture_optionals::none },
    };
    return cases;
}

fixture_model make_fixture(const fixture_case & c, uint32_t n_layer = 2) {
    arch_fixture_options opt;
    opt.n_layer   = n_layer;
    opt.optionals = c.optionals;
    opt.moe       = c.moe;
    opt.f16       = c.f16;
    fixture_model m = arch_fixture_model(c.arch, opt);
    if (c.edit) {
        c.edit(m);
    }
    liven(m, 7);
    return m;
}

// ---- the tiny trained model ----------------------------------------------------------

struct tiny_case {
    const char * name;
    const char * file;
    bool         flash_attn;
    vexo_type    cache_type;
    double       rel_tol;
};

// F32 weights and cache: only the order of single-precision sums differs
// (observed 3e-7). An F16 cache rounds keys, values (and with it the queries
// the products read) to 11 bits; F16 weights round the activations of every
// product too (observed up to 5e-4).
const tiny_case TINY_CASES[] = {
    { "f32_cache_f32", "tiny-orvik-f32.vexf", false, VEXO_TYPE_F32, 1e-4 },
    { "f32_cache_f16", "tiny-orvik-f32.vexf", false, VEXO_TYPE_F16, 3e-3 },
    { "f32_cache_f16_flash", "tiny-orvik-f32.vexf", true, VEXO_TYPE_F16, 3e-3 },
    { "f16_cache_f16", "tiny-orvik-f16.vexf", false, VEXO_TYPE_F16, 3e-3 },
    { "f16_cache_f16_flash", "tiny-orvik-f16.vexf", true, VEXO_TYPE_F16, 3e-3 },
};

class TinyModel : public testing::TestWithParam<tiny_case> {};

TEST_P(TinyModel, LogitsOfEveryTokenMatchTheReference) {
    const tiny_case & c = GetParam();
    const std::string path = models_dir() + "/" + c.file;

    const orvik_ref::model ref = orvik_ref::load_model(path);
    model_ptr model = load_model(path);
    ASSERT_NE(model, nullptr);
    context_ptr ctx = new_context(model.get(), { c.flash_attn, c.cache_type, 0 });
    ASSERT_NE(ctx, nullptr);

    const std::vector<int32_t> tokens = prompt(75, (int) ref.n_vocab, 11);
    const std::vector<std::vector<double>> expected = orvik_ref::forward(ref, tokens);

    const auto got = decode_rows(ctx.get(), (int) ref.n_vocab, tokens, CHUNKS);
    expect_logits_close(got, expected, c.rel_tol);
}

INSTANTIATE_TEST_SUITE_P(Forward, TinyModel, testing::ValuesIn(TINY_CASES),
                         [](const testing::TestParamInfo<tiny_case> & info) { return std::string(info.param.name); });

// ---- quantized caches -----------------------------------------------------------------

struct cache_case {
    vexo_type type_k;
    vexo_type type_v;
    bool      flash_attn; // a quantized V needs flash attention
    double    rel_tol;
};

// Keys (and with flash attention values) stored in the block types the cache
// accepts; each rounds what it stores to its own grid, so the bound follows
// the type's bits (observed 0.003 for q8_0, 0.017 to 0.024 for the 5-bit
// types, 0.04 to 0.053 for the 4-bit ones, of the largest logit).
const cache_case CACHE_CASES[] = {
    { VEXO_TYPE_Q8_0, VEXO_TYPE_F16, false, 0.01 },  { VEXO_TYPE_Q4_0, VEXO_TYPE_F16, false, 0.1 },
    { VEXO_TYPE_Q4_1, VEXO_TYPE_F16, false, 0.1 },   { VEXO_TYPE_Q5_0, VEXO_TYPE_F16, false, 0.05 },
    { VEXO_TYPE_Q5_1, VEXO_TYPE_F16, false, 0.05 },  { VEXO_TYPE_IQ4_NL, VEXO_TYPE_F16, false, 0.1 },
    { VEXO_TYPE_Q8_0, VEXO_TYPE_Q8_0, true, 0.01 },  { VEXO_TYPE_Q4_0, VEXO_TYPE_Q4_0, true, 0.1 },
    { VEXO_TYPE_Q5_1, VEXO_TYPE_IQ4_NL, true, 0.1 },
};

class QuantizedCache : public testing::TestWithParam<cache_case> {};

TEST_P(QuantizedCache, LogitsStayNearTheReference) {
    const cache_case & c    = GetParam();
    const std::string  path = models_dir() + "/tiny-orvik-f32.vexf";

    const orvik_ref::model ref   = orvik_ref::load_model(path);
    model_ptr              model = load_model(path);
    ASSERT_NE(model, nullptr);
    context_ptr ctx = new_context(model.get(), { c.flash_attn, c.type_k, 0, c.type_v });
    ASSERT_NE(ctx, nullptr);

    const std::vector<int32_t> tokens = prompt(75, (int) ref.n_vocab, 11);
    const auto                 got    = decode_rows(ctx.get(), (int) ref.n_vocab, tokens, CHUNKS);
    expect_logits_close(got, orvik_ref::forward(ref, tokens), c.rel_tol);
}

INSTANTIATE_TEST_SUITE_P(Forward, QuantizedCache, testing::ValuesIn(CACHE_CASES),
                         [](const testing::TestParamInfo<cache_case> & info) {
                             return std::string("k_") + vexo_type_name(info.param.type_k) + "_v_" +
                                    vexo_type_name(info.param.type_v) + (info.param.flash_attn ? "_flash" : "");
                         });

// ---- the tiny model with quantized matrices ----------------------------------------

struct quantized_case {
    vexo_type type;
    // Against the double-precision forward pass over the dequantized weights:
    // what remains is the rounding of the activations to the 8-bit blocks the
    // products take (q8_0 or q8_K) and single-precision sums. Observed 0.004
    // (q8_0) to 0.0095 (iq4_xs) of the largest logit, 0.016 for the ternary types.
    double own_tol;
    // Against the original F32 weights: the quantization error itself
    // (observed 0.007 for q8_0, 0.02 for q6_K, 0.04 to 0.1 for the 5- and
    // 4-bit types, 0.19 for q3_K and 0.35 for q2_K). 0: not compared, for the
    // ternary types, which only a model trained for them survives.
    double f32_tol;
};

// Every block type with products on the CPU. The feed-forward down
// projection (688 wide) is not a whole number of blocks of any of them and
// stays F32, as a quantizing converter would leave it.
const quantized_case QUANTIZED_CASES[] = {
    { VEXO_TYPE_Q4_0, 0.015, 0.15 },   { VEXO_TYPE_Q4_1, 0.015, 0.15 }, { VEXO_TYPE_Q5_0, 0.015, 0.08 },
    { VEXO_TYPE_Q5_1, 0.015, 0.08 },   { VEXO_TYPE_Q8_0, 0.01, 0.015 }, { VEXO_TYPE_Q2_K, 0.015, 0.5 },
    { VEXO_TYPE_Q3_K, 0.015, 0.3 },    { VEXO_TYPE_Q4_K, 0.015, 0.15 }, { VEXO_TYPE_Q5_K, 0.015, 0.08 },
    { VEXO_TYPE_Q6_K, 0.015, 0.04 },   { VEXO_TYPE_TQ1_0, 0.03, 0 },    { VEXO_TYPE_TQ2_0, 0.03, 0 },
    { VEXO_TYPE_IQ4_NL, 0.015, 0.15 }, { VEXO_TYPE_IQ4_XS, 0.015, 0.15 },
};

class QuantizedTinyModel : public testing::TestWithParam<quantized_case> {};

TEST_P(QuantizedTinyModel, LogitsFollowTheDequantizedWeights) {
    const quantized_case & c    = GetParam();
    const std::string      path = models_dir() + "/tiny-orvik-f32.vexf";
    const temp_file        file(vexf_test::requantize_model(path, c.type));

    const orvik_ref::model ref = orvik_ref::load_model(file.path());
    model_ptr              model = load_model(file.path());
    ASSERT_NE(model, nullptr);
    context_ptr ctx = new_context(model.get(), { false, VEXO_TYPE_F32, 0 });
    ASSERT_NE(ctx, nullptr);

    const std::vector<int32_t> tokens = prompt(40, (int) ref.n_vocab, 13);
    const auto                 got    = decode_rows(ctx.get(), (int) ref.n_vocab, tokens, { 20, 1, 19 });
    expect_logits_close(got, orvik_ref::forward(ref, tokens), c.own_tol);

    if (c.f32_tol > 0) {
        const orvik_ref::model f32 = orvik_ref::load_model(path);
        expect_logits_close(got, orvik_ref::forward(f32, tokens), c.f32_tol);
    }
}

INSTANTIATE_TEST_SUITE_P(Forward, QuantizedTinyModel, testing::ValuesIn(QUANTIZED_CASES),
                         [](const testing::TestParamInfo<quantized_case> & info) {
                             return std::string(vexo_type_name(info.param.type));
                         });

// Only some tokens ask for logits: the output rows of each call are picked
// from its tokens, and a call without any output still fills the cache.
TEST(TinyModelOutputs, SelectedRowsAndCallsWithoutOutputs) {
    const std::string path = models_dir() + "/tiny-orvik-f32.vexf";
    const orvik_ref::model ref = orvik_ref::load_model(path);
    model_ptr model = load_model(path);
    ASSERT_NE(model, nullptr);
    context_ptr ctx = new_context(model.get(), {});
    ASSERT_NE(ctx, nullptr);

    const std::vector<int32_t> tokens = prompt(50, (int) ref.n_vocab, 5);
    std::vector<bool> want(tokens.size());
    for (size_t t = 0; t < tokens.size(); ++t) {
        // the first call (tokens 0 to 19) has none; then every third, and the last
        want[t] = t >= 20 && (t % 3 == 0 || t + 1 == tokens.size());
    }

    const auto got = decode_rows(ctx.get(), (int) ref.n_vocab, tokens, { 20, 13 }, want);
    expect_logits_close(got, orvik_ref::forward(ref, tokens), 1e-4, want);
}

// ---- fixtures ---------------------------------------------------------------------

struct fixture_run {
    fixture_case fixture;
    bool         flash_attn;
    vexo_type    cache_type;
};

// Every fixture with the product path on an F32 and an F16 cache, and with
// flash attention, which the CPU runs on half-precision caches only.
std::vector<fixture_run> fixture_runs() {
    std::vector<fixture_run> runs;
    for (const fixture_case & c : fixture_cases()) {
        runs.push_back({ c, false, VEXO_TYPE_F32 });
        runs.push_back({ c, false, VEXO_TYPE_F16 });
        runs.push_back({ c, true, VEXO_TYPE_F16 });
    }
    return runs;
}

class Fixture : public testing::TestWithParam<fixture_run> {};

TEST_P(Fixture, LogitsOfEveryTokenMatchTheReference) {
    const fixture_run & run = GetParam();
    const temp_file file(make_fixture(run.fixture).to_bytes());

    const orvik_ref::model ref = orvik_ref::load_model(file.path());
    const std::vector<int32_t> tokens = prompt(70, (int) ref.n_vocab, 3);
    const auto got = decode_file(file.path(), { run.flash_attn, run.cache_type, 0 }, CHUNKS, (int) ref.n_vocab, tokens);
    // F16 weights and an F16 cache round the activations that meet them to 11
    // bits (observed: below 1e-5 with F32 throughout, up to 6e-3 otherwise)
    const bool half = run.fixture.f16 || run.cache_type == VEXO_TYPE_F16;
    expect_logits_close(got, orvik_ref::forward(ref, tokens), half ? 1.5e-2 : 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Forward, Fixture, testing::ValuesIn(fixture_runs()),
                         [](const testing::TestParamInfo<fixture_run> & info) {
                             return std::string(info.param.fixture.name) + "_cache_" +
                                    vexo_type_name(info.param.cache_type) + (info.param.flash_attn ? "_flash" : "");
                         });

// ---- adapters and control vectors --------------------------------------------------------

// A tensor context and its CPU buffer holding F32 tensors of the given shapes, filled from r.
struct host_tensors {
    vexo_context *          ctx = nullptr;
    vexo_backend_buffer_t   buf = nullptr;
    std::vector<vexo_tensor *> tensors;
    std::vector<std::vector<float>> values;

    host_tensors(const std::vector<std::vector<int64_t>> & shapes, lcg & r, double amplitude) {
        vexo_init_params params = { vexo_tensor_overhead() * (shapes.size() + 1), nullptr, true };
        ctx = vexo_init(params);
        for (const auto & ne : shapes) {
            tensors.push_back(ne.size() == 1 ? vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, ne[0])
                                             : vexo_new_tensor_2d(ctx, VEXO_TYPE_F32, ne[0], ne[1]));
        }
        buf = vexo_backend_alloc_ctx_tensors_from_buft(ctx, vexo_backend_cpu_buffer_type());
        for (vexo_tensor * t : tensors) {
            std::vector<float> v(vexo_nelements(t));
            for (float & x : v) {
                x = (float) (amplitude * r.next());
            }
            vexo_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
            values.push_back(std::move(v));
        }
    }
};

// Two adapters attached with their scales: the products of the adapted
// weights gain scale * alpha / rank * B A (or scale * B A without alpha).
TEST(ForwardExtras, AttachedLoraAdaptersAddTheirLowRankTerms) {
    const temp_file file(make_fixture(fixture_cases()[1]).to_bytes()); // all biases
    orvik_ref::model ref = orvik_ref::load_model(file.path());
    model_ptr model = load_model(file.path());
    ASSERT_NE(model, nullptr);
    context_ptr ctx = new_context(model.get(), {});
    ASSERT_NE(ctx, nullptr);

    const int64_t E = ref.n_embd, F = ref.n_ff, V = ref.n_vocab, Q = ref.n_head * ref.n_head_dim;
    const int64_t rank = 4;
    lcg r(99);

    // adapter 1 (alpha 16, scale 0.5: factor 2) on a query, a down projection and the head
    auto * a1 = new orvik_lora_adapter(model.get()); // the model frees it
    a1->alpha = 16.0f;
    host_tensors t1({ { E, rank }, { rank, Q }, { F, rank }, { rank, E }, { E, rank }, { rank, V } }, r, 0.3);
    a1->ctxs.emplace_back(t1.ctx);
    a1->bufs.emplace_back(t1.buf);
    a1->ab_map["blk.0.attn_q.weight"]   = { t1.tensors[0], t1.tensors[1] };
    a1->ab_map["blk.1.ffn_down.weight"] = { t1.tensors[2], t1.tensors[3] };
    a1->ab_map["output.weight"]         = { t1.tensors[4], t1.tensors[5] };

    // adapter 2 (no alpha, scale 0.75) on an output projection and the query of the same layer
    auto * a2 = new orvik_lora_adapter(model.get());
    host_tensors t2({ { Q, rank }, { rank, E }, { E, rank }, { rank, Q } }, r, 0.3);
    a2->ctxs.emplace_back(t2.ctx);
    a2->bufs.emplace_back(t2.buf);
    a2->ab_map["blk.1.attn_output.weight"] = { t2.tensors[0], t2.tensors[1] };
    a2->ab_map["blk.0.attn_q.weight"]      = { t2.tensors[2], t2.tensors[3] };

    ctx->lora_adapters[a1] = 0.5f;
    ctx->lora_adapters[a2] = 0.75f;

    add_low_rank(ref.layers[0].wq, t1.values[0], t1.values[1], rank, 2.0);
    add_low_rank(ref.layers[1].ffn_down, t1.values[2], t1.values[3], rank, 2.0);
    add_low_rank(ref.output, t1.values[4], t1.values[5], rank, 2.0);
    add_low_rank(ref.layers[1].wo, t2.values[0], t2.values[1], rank, 0.75);
    add_low_rank(ref.layers[0].wq, t2.values[2], t2.values[3], rank, 0.75);

    const std::vector<int32_t> tokens = prompt(40, (int) V, 8);
    const auto got = decode_rows(ctx.get(), (int) V, tokens, { 17, 23 });
    expect_logits_close(got, orvik_ref::forward(ref, tokens), 1e-4);
}

// Vectors for layers 1 and 2 with the range [1, 1]: only layer 1's output moves.
TEST(ForwardExtras, ControlVectorAddsToTheLayersOfItsRange) {
    const temp_file file(make_fixture(fixture_cases()[0], 3).to_bytes());
    const orvik_ref::model ref = orvik_ref::load_model(file.path());
    model_ptr model = load_model(file.path());
    ASSERT_NE(model, nullptr);
    context_ptr ctx = new_context(model.get(), {});
    ASSERT_NE(ctx, nullptr);

    lcg r(5);
    host_tensors t({ { ref.n_embd }, { ref.n_embd } }, r, 0.8);
    ctx->cvec.tensors     = { nullptr, t.tensors[0], t.tensors[1] };
    ctx->cvec.layer_start = 1;
    ctx->cvec.layer_end   = 1;
    ctx->cvec.ctxs.emplace_back(t.ctx);
    ctx->cvec.bufs.emplace_back(t.buf);

    orvik_ref::options opt;
    opt.layer_add.resize(3);
    opt.layer_add[1].assign(t.values[0].begin(), t.values[0].end());

    const std::vector<int32_t> tokens = prompt(30, (int) ref.n_vocab, 4);
    const auto got = decode_rows(ctx.get(), (int) ref.n_vocab, tokens, { 30 });
    const auto expected = orvik_ref::forward(ref, tokens, opt);
    expect_logits_close(got, expected, 1e-4);

    // and the vector is really seen: without it the logits differ clearly
    const auto plain = orvik_ref::forward(ref, tokens);
    double max_shift = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
        for (size_t j = 0; j < plain[i].size(); ++j) {
            max_shift = std::max(max_shift, std::fabs(plain[i][j] - expected[i][j]));
        }
    }
    EXPECT_GT(max_shift, 1e-2);
}

// ---- the built graphs --------------------------------------------------------------------

// A micro-batch of sequence 0 over n tokens at positions pos0 onwards.
struct ubatch_data {
    std::vector<orvik_token>    token;
    std::vector<float>          embd;
    std::vector<orvik_pos>      pos;
    std::vector<int32_t>        n_seq_id;
    orvik_seq_id                seq0 = 0;
    std::vector<orvik_seq_id *> seq_id;
    std::vector<int8_t>         output;

    ubatch_data(int n, int pos0, int64_t n_embd_for_embeddings = 0)
        : token(n, 1), pos(n), n_seq_id(n, 1), seq_id(n, &seq0), output(n, 1) {
        for (int i = 0; i < n; ++i) {
            pos[i] = pos0 + i;
        }
        if (n_embd_for_embeddings > 0) {
            embd.assign(n * n_embd_for_embeddings, 0.5f);
        }
    }

    orvik_ubatch get() {
        orvik_ubatch ub = {};
        ub.equal_seqs   = false;
        ub.n_tokens     = (uint32_t) pos.size();
        ub.n_seq_tokens = 1;
        ub.n_seqs       = (uint32_t) pos.size();
        ub.token        = embd.empty() ? token.data() : nullptr;
        ub.embd         = embd.empty() ? nullptr : embd.data();
        ub.pos          = pos.data();
        ub.n_seq_id     = n_seq_id.data();
        ub.seq_id       = seq_id.data();
        ub.output       = output.data();
        return ub;
    }
};

std::map<std::string, vexo_tensor *> nodes_by_name(vexo_cgraph * gf) {
    std::map<std::string, vexo_tensor *> out;
    for (int i = 0; i < vexo_graph_n_nodes(gf); ++i) {
        vexo_tensor * t = vexo_graph_node(gf, i);
        out[t->name] = t;
    }
    return out;
}

int count_ops(vexo_cgraph * gf, vexo_op op) {
    int n = 0;
    for (int i = 0; i < vexo_graph_n_nodes(gf); ++i) {
        n += vexo_graph_node(gf, i)->op == op;
    }
    return n;
}

void expect_ne(const vexo_tensor * t, std::vector<int64_t> ne) {
    ASSERT_NE(t, nullptr);
    ne.resize(4, 1);
    for (int d = 0; d < 4; ++d) {
        EXPECT_EQ(t->ne[d], ne[d]) << vexo_get_name(t) << " dimension " << d;
    }
}

// A context over a fixture model whose cache state the tests set before each build.
class GraphBuild : public testing::Test {
protected:
    void open(const fixture_case & c, const context_options & o, uint32_t head_dim = 0) {
        arch_fixture_options opt;
        opt.optionals  = c.optionals;
        opt.head_dim_k = head_dim;
        opt.head_dim_v = head_dim;
        fixture_model m = arch_fixture_model(c.arch, opt);
        if (c.edit) {
            c.edit(m);
        }
        ctx_.reset(); // before the model it refers to
        model_.reset();
        file_  = std::make_unique<temp_file>(m.to_bytes());
        model_ = load_model(file_->path());
        ASSERT_NE(model_, nullptr);
        ctx_ = new_context(model_.get(), o);
        ASSERT_NE(ctx_, nullptr);
    }

    // The graph of n tokens over n_kv cells with n_outputs rows wanted.
    vexo_cgraph * build(ubatch_data & ub, uint32_t n_kv, int32_t n_outputs, bool worst_case = false) {
        ctx_->kv_self.n    = n_kv;
        ctx_->kv_self.head = 0;
        ctx_->n_outputs    = n_outputs;
        return orvik_build_graph(*ctx_, ub.get(), worst_case);
    }

    const orvik_hparams & hparams() const { return model_->hparams; }

    std::unique_ptr<temp_file> file_;
    model_ptr                  model_;
    context_ptr                ctx_;
};

TEST_F(GraphBuild, NamesShapesAndInputsOfOneMicroBatch) {
    ASSERT_NO_FATAL_FAILURE(open(fixture_cases()[1], {})); // all biases
    const orvik_hparams & hp = hparams();
    const int64_t n_head = hp.n_head(), head = hp.n_embd_head_k;

    struct shape_case {
        int n_tokens;
        int n_outputs;
        int mask_rows;
    };
    for (const shape_case sc : { shape_case{ 1, 1, 32 }, shape_case{ 33, 5, 64 }, shape_case{ 7, 0, 32 } }) {
        SCOPED_TRACE(testing::Message() << sc.n_tokens << " tokens, " << sc.n_outputs << " outputs");
        ubatch_data ub(sc.n_tokens, 0);
        vexo_cgraph * gf = build(ub, 64, sc.n_outputs);
        auto nodes = nodes_by_name(gf);

        vexo_tensor * last = vexo_graph_node(gf, -1);
        EXPECT_STREQ(last->name, "result_output");
        expect_ne(last, { (int64_t) hp.n_vocab, sc.n_outputs });
        ASSERT_TRUE(nodes.count("result_norm"));
        expect_ne(nodes["result_norm"], { (int64_t) hp.n_embd, sc.n_outputs });

        for (int il = 0; il < (int) hp.n_layer; ++il) {
            const std::string s = "-" + std::to_string(il);
            for (const char * name : { "attn_norm", "norm", "Qcur", "Kcur", "Vcur", "k_cache_view", "v_cache_view", "q", "k",
                                       "v", "kq", "kq_soft_max_ext", "kqv", "kqv_merged", "kqv_merged_cont", "kqv_wo",
                                       "kqv_out", "ffn_inp", "ffn_norm", "ffn_up", "ffn_up_b", "ffn_gate", "ffn_gate_b",
                                       "ffn_silu", "ffn_gate_par", "ffn_down", "ffn_out", "l_out" }) {
                EXPECT_TRUE(nodes.count(name + s)) << name + s;
            }
            expect_ne(nodes["kq" + s], { 64, sc.n_tokens, n_head });
            expect_ne(nodes["Qcur" + s], { head, n_head, sc.n_tokens });
            expect_ne(nodes["Kcur" + s], { head, hp.n_head_kv(), sc.n_tokens });
            expect_ne(nodes["kqv_merged_cont" + s], { head * n_head, sc.n_tokens });
        }
        // rows without output are dropped in the last layer only
        expect_ne(nodes["ffn_inp-0"], { (int64_t) hp.n_embd, sc.n_tokens });
        expect_ne(nodes["ffn_inp-1"], { (int64_t) hp.n_embd, sc.n_outputs });

        ASSERT_NE(ctx_->inp_tokens, nullptr);
        EXPECT_EQ(ctx_->inp_embd, nullptr);
        EXPECT_STREQ(ctx_->inp_tokens->name, "inp_tokens");
        EXPECT_EQ(ctx_->inp_tokens->type, VEXO_TYPE_I32);
        expect_ne(ctx_->inp_tokens, { sc.n_tokens });
        ASSERT_NE(ctx_->inp_pos, nullptr);
        EXPECT_STREQ(ctx_->inp_pos->name, "inp_pos");
        expect_ne(ctx_->inp_pos, { sc.n_tokens });
        ASSERT_NE(ctx_->inp_out_ids, nullptr);
        EXPECT_STREQ(ctx_->inp_out_ids->name, "inp_out_ids");
        expect_ne(ctx_->inp_out_ids, { sc.n_outputs });
        ASSERT_NE(ctx_->inp_KQ_mask, nullptr);
        EXPECT_STREQ(ctx_->inp_KQ_mask->name, "KQ_mask");
        EXPECT_EQ(ctx_->inp_KQ_mask->type, VEXO_TYPE_F32);
        expect_ne(ctx_->inp_KQ_mask, { 64, sc.mask_rows });
        for (vexo_tensor * t : { ctx_->inp_K_shift, ctx_->inp_mean, ctx_->inp_cls, ctx_->inp_s_copy,
                                 ctx_->inp_s_mask, ctx_->inp_pos_bucket, ctx_->inp_embd_enc }) {
            EXPECT_EQ(t, nullptr);
        }
        for (vexo_tensor * t : { ctx_->inp_tokens, ctx_->inp_pos, ctx_->inp_out_ids, ctx_->inp_KQ_mask }) {
            EXPECT_TRUE(t->flags & VEXO_TENSOR_FLAG_INPUT) << t->name;
        }
    }
}

TEST_F(GraphBuild, OptionalWeightsOnlyAddTheirNodes) {
    ASSERT_NO_FATAL_FAILURE(open(fixture_cases()[0], {})); // no biases
    ubatch_data ub(4, 0);
    auto nodes = nodes_by_name(build(ub, 32, 4));
    for (const char * name : { "kqv_wo-0", "ffn_up_b-0", "ffn_gate_b-0", "ffn_down-0", "norm_w-0" }) {
        EXPECT_FALSE(nodes.count(name)) << name;
    }
    // the query bias is its own node only when present: Qcur is then the rope of the product
    EXPECT_EQ(nodes["Qcur-0"]->op, VEXO_OP_ROPE);
    EXPECT_EQ(nodes["Qcur-0"]->src[0]->src[0]->op, VEXO_OP_MUL_MAT);
}

TEST_F(GraphBuild, FlashAttentionReadsAnF16MaskAndNoProducts) {
    ASSERT_NO_FATAL_FAILURE(open(fixture_cases()[0], { true, VEXO_TYPE_F16, 0 }));
    ubatch_data ub(3, 0);
    vexo_cgraph * gf = build(ub, 256, 3);
    auto nodes = nodes_by_name(gf);

    EXPECT_FALSE(nodes.count("kq-0"));
    EXPECT_FALSE(nodes.count("kqv_merged_cont-0"));
    EXPECT_EQ(count_ops(gf, VEXO_OP_FLASH_ATTN_EXT), (int) hparams().n_layer);
    EXPECT_EQ(count_ops(gf, VEXO_OP_SOFT_MAX), 0);

    ASSERT_NE(ctx_->inp_KQ_mask, nullptr);
    EXPECT_EQ(ctx_->inp_KQ_mask->type, VEXO_TYPE_F32);
    expect_ne(ctx_->inp_KQ_mask, { 256, 32 });
    for (int i = 0; i < vexo_graph_n_nodes(gf); ++i) {
        vexo_tensor * t = vexo_graph_node(gf, i);
        if (t->op == VEXO_OP_FLASH_ATTN_EXT) {
            ASSERT_NE(t->src[3], nullptr);
            EXPECT_EQ(t->src[3]->type, VEXO_TYPE_F16);
            EXPECT_EQ(t->src[3]->src[0], ctx_->inp_KQ_mask);
        }
    }
    // V is stored cell after cell: its view in the store step is one run of whole cells
    expect_ne(nodes["v_cache_view-0"], { 3 * (int64_t) hparams().n_embd_v_gqa() });
}

TEST_F(GraphBuild, WorstCaseCoversTheWholeCacheAndTheLastSlot) {
    ASSERT_NO_FATAL_FAILURE(open(fixture_cases()[0], {}));
    const uint32_t size = ctx_->kv_self.size;
    ubatch_data ub(10, 0);
    // the cache state and the output count of the context are not read
    vexo_cgraph * gf = build(ub, 32, 1, true);
    auto nodes = nodes_by_name(gf);

    expect_ne(nodes["kq-0"], { size, 10, hparams().n_head() });
    expect_ne(vexo_graph_node(gf, -1), { (int64_t) hparams().n_vocab, 10 });
    expect_ne(ctx_->inp_KQ_mask, { size, 32 });
    vexo_tensor * kv = nodes["k_cache_view-0"];
    ASSERT_NE(kv, nullptr);
    EXPECT_EQ(kv->view_offs, vexo_row_size(ctx_->kv_self.type_k, hparams().n_embd_k_gqa()) * (size - 10));
    expect_ne(kv, { 10 * (int64_t) hparams().n_embd_k_gqa() });
    // transposed V: n_tokens columns of every value-dimension row, starting at the slot
    vexo_tensor * vv = nodes["v_cache_view-0"];
    ASSERT_NE(vv, nullptr);
    expect_ne(vv, { 10, (int64_t) hparams().n_embd_v_gqa() });
    EXPECT_EQ(vv->view_offs, vexo_type_size(ctx_->kv_self.type_v) * (size - 10));
}

TEST_F(GraphBuild, EmbeddingInputAndPooling) {
    ASSERT_NO_FATAL_FAILURE(open(fixture_cases()[0], {}));
    const int64_t n_embd = hparams().n_embd;

    ubatch_data ub(5, 0, n_embd);
    vexo_cgraph * gf = build(ub, 32, 5);
    EXPECT_EQ(ctx_->inp_tokens, nullptr);
    ASSERT_NE(ctx_->inp_embd, nullptr);
    expect_ne(ctx_->inp_embd, { n_embd, 5 });
    EXPECT_STREQ(vexo_graph_node(gf, -1)->name, "result_output");

    // pooling NONE renames the final norm; MEAN and LAST add their nodes after the head
    ctx_->cparams.embeddings = true;
    struct pool_case {
        orvik_pooling_type type;
        vexo_op            last_op;
    };
    for (const pool_case pc : { pool_case{ ORVIK_POOLING_TYPE_NONE, VEXO_OP_NONE },
                                pool_case{ ORVIK_POOLING_TYPE_MEAN, VEXO_OP_MUL_MAT },
                                pool_case{ ORVIK_POOLING_TYPE_LAST, VEXO_OP_GET_ROWS } }) {
        SCOPED_TRACE(testing::Message() << "pooling " << pc.type);
        ctx_->cparams.pooling_type = pc.type;
        ubatch_data tokens(5, 0);
        gf = build(tokens, 32, 5);
        auto nodes = nodes_by_name(gf);
        ASSERT_TRUE(nodes.count("result_embd_pooled"));
        if (pc.type == ORVIK_POOLING_TYPE_NONE) {
            EXPECT_FALSE(nodes.count("result_norm"));
            EXPECT_STREQ(vexo_graph_node(gf, -1)->name, "result_output");
            EXPECT_EQ(nodes["result_embd_pooled"]->op, VEXO_OP_MUL);
        } else {
            EXPECT_TRUE(nodes.count("result_norm"));
            EXPECT_STREQ(vexo_graph_node(gf, -1)->name, "result_embd_pooled");
            EXPECT_EQ(vexo_graph_node(gf, -1)->op, pc.last_op);
        }
        EXPECT_EQ(ctx_->inp_mean != nullptr, pc.type == ORVIK_POOLING_TYPE_MEAN);
        EXPECT_EQ(ctx_->inp_cls != nullptr, pc.type == ORVIK_POOLING_TYPE_LAST);
    }
    ctx_->cparams.embeddings   = false;
    ctx_->cparams.pooling_type = ORVIK_POOLING_TYPE_NONE;
}

// Each layer's norms of a micro-batch below 32 tokens are pinned to the
// backend of the layer's device (the CPU here), the final norm never; and the
// merged heads go to the CPU when the KV cache is not offloaded.
TEST_F(GraphBuild, SmallMicroBatchesAndKqvOffloadPinTheirTensors) {
    ASSERT_NO_FATAL_FAILURE(open(fixture_cases()[0], {}));
    vexo_backend_sched_t sched = ctx_->sched.get();

    struct pin_case {
        int  n_tokens;
        bool offload_kqv;
        bool norms_pinned;
    };
    for (const pin_case pc : { pin_case{ 1, true, true }, pin_case{ 31, true, true }, pin_case{ 32, true, false },
                               pin_case{ 40, false, false } }) {
        SCOPED_TRACE(testing::Message() << pc.n_tokens << " tokens, offload_kqv " << pc.offload_kqv);
        ctx_->cparams.offload_kqv = pc.offload_kqv;
        vexo_backend_sched_reset(sched);
        ubatch_data ub(pc.n_tokens, 0);
        vexo_cgraph * gf = build(ub, 64, 1);

        int n_layer_norms = 0;
        for (int i = 0; i < vexo_graph_n_nodes(gf); ++i) {
            vexo_tensor * t = vexo_graph_node(gf, i);
            vexo_backend_t b = vexo_backend_sched_get_tensor_backend(sched, t);
            if (strncmp(t->name, "norm-", 5) == 0) {
                ++n_layer_norms;
                EXPECT_EQ(b, pc.norms_pinned ? ctx_->backend_cpu : nullptr) << t->name;
            } else if (strcmp(t->name, "norm") == 0) {
                EXPECT_EQ(b, nullptr) << "the final norm";
            } else if (strncmp(t->name, "kqv_merged_cont-", 16) == 0) {
                EXPECT_EQ(b, pc.offload_kqv ? nullptr : ctx_->backend_cpu) << t->name;
            }
        }
        EXPECT_EQ(n_layer_norms, (int) hparams().n_layer * 2); // before the attention and the feed-forward block
    }
    ctx_->cparams.offload_kqv = true;
    vexo_backend_sched_reset(sched);
}

TEST_F(GraphBuild, KShiftRotatesEveryLayerInPlace) {
    ASSERT_NO_FATAL_FAILURE(open(fixture_cases()[0], { false, VEXO_TYPE_F16, 0 }));
    vexo_cgraph * gf = orvik_build_graph_k_shift(*ctx_);
    const int n_layer = (int) hparams().n_layer;

    ASSERT_NE(ctx_->inp_K_shift, nullptr);
    EXPECT_EQ(ctx_->inp_K_shift->type, VEXO_TYPE_I32);
    expect_ne(ctx_->inp_K_shift, { (int64_t) ctx_->kv_self.size });
    EXPECT_TRUE(ctx_->inp_K_shift->flags & VEXO_TENSOR_FLAG_INPUT);
    EXPECT_EQ(ctx_->inp_tokens, nullptr);

    // per layer the view of its keys and the rotation
    ASSERT_EQ(vexo_graph_n_nodes(gf), 2 * n_layer);
    ASSERT_EQ(count_ops(gf, VEXO_OP_ROPE), n_layer);
    for (int il = 0; il < n_layer; ++il) {
        vexo_tensor * t = vexo_graph_node(gf, 2 * il + 1);
        EXPECT_EQ(t->op, VEXO_OP_ROPE);
        EXPECT_EQ(t->src[0]->op, VEXO_OP_VIEW);
        EXPECT_EQ(t->src[1], ctx_->inp_K_shift);
        // a view of the layer's cache: [head, KV heads, cells]
        expect_ne(t, { (int64_t) hparams().n_embd_head_k, hparams().n_head_kv(il), ctx_->kv_self.size });
        EXPECT_EQ(t->view_src, ctx_->kv_self.k_l[il]);
        // the maintenance graphs name nothing
        EXPECT_EQ(std::string(t->name).find("K_shifted"), std::string::npos);
    }
}

// The CPU cannot hold a quantized cache, so the layers' K tensors are swapped
// for Q8_0 ones of the same size for this build.
TEST_F(GraphBuild, KShiftOfQuantizedKeysGoesThroughF32) {
    ASSERT_NO_FATAL_FAILURE(open(fixture_cases()[0], { false, VEXO_TYPE_F16, 0 }, 32));
    const int n_layer = (int) hparams().n_layer;
    orvik_kv_cache & kv = ctx_->kv_self;

    vexo_init_params params = { vexo_tensor_overhead() * (n_layer + 1), nullptr, true };
    vexo_context_ptr q_ctx(vexo_init(params));
    std::vector<vexo_tensor *> q_keys;
    for (int il = 0; il < n_layer; ++il) {
        q_keys.push_back(vexo_new_tensor_1d(q_ctx.get(), VEXO_TYPE_Q8_0, vexo_nelements(kv.k_l[il])));
    }
    vexo_backend_buffer_ptr q_buf(vexo_backend_alloc_ctx_tensors_from_buft(q_ctx.get(), vexo_backend_cpu_buffer_type()));
    ASSERT_NE(q_buf, nullptr);

    std::swap(kv.k_l, q_keys);
    vexo_cgraph * gf = orvik_build_graph_k_shift(*ctx_);
    std::swap(kv.k_l, q_keys);

    EXPECT_EQ(count_ops(gf, VEXO_OP_ROPE), n_layer);
    EXPECT_EQ(count_ops(gf, VEXO_OP_CPY), 2 * n_layer); // the cast to F32 and the copy back
    for (int i = 0; i < vexo_graph_n_nodes(gf); ++i) {
        vexo_tensor * t = vexo_graph_node(gf, i);
        if (t->op != VEXO_OP_ROPE) {
            continue;
        }
        // cast -> rotation in the F32 copy -> written back in the cache's type
        EXPECT_EQ(t->type, VEXO_TYPE_F32);
        EXPECT_EQ(t->src[0]->op, VEXO_OP_CPY);
        EXPECT_EQ(t->src[0]->src[0]->type, VEXO_TYPE_Q8_0);
        ASSERT_LT(i + 1, vexo_graph_n_nodes(gf));
        vexo_tensor * back = vexo_graph_node(gf, i + 1);
        EXPECT_EQ(back->op, VEXO_OP_CPY);
        EXPECT_EQ(back->src[0], t);
        EXPECT_EQ(back->type, VEXO_TYPE_Q8_0);
    }
}

TEST_F(GraphBuild, DefragCopiesRunsOfCells) {
    struct defrag_case {
        bool                  flash_attn;
        std::vector<uint32_t> ids;
        std::vector<std::pair<uint32_t, uint32_t>> runs; // (first source cell, length), in order
        std::vector<uint32_t> dst;
    };
    std::vector<uint32_t> two_runs(23, 23);
    for (uint32_t i = 0; i < 10; ++i) {
        two_runs[i] = i;
    }
    two_runs[20] = 10;
    two_runs[21] = 11;
    two_runs[22] = 15;
    const defrag_case cases[] = {
        { false, { 0, 1, 2, 10, 10, 10, 10, 10, 3, 4 }, { { 8, 2 } }, { 3 } },
        { true, { 0, 1, 2, 10, 10, 10, 10, 10, 3, 4 }, { { 8, 2 } }, { 3 } },
        { false, two_runs, { { 20, 2 }, { 22, 1 } }, { 10, 15 } },
    };
    for (const defrag_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.ids.size() << " cells, flash attention " << c.flash_attn);
        ASSERT_NO_FATAL_FAILURE(open(fixture_cases()[0], { c.flash_attn, VEXO_TYPE_F16, 0 }));
        const orvik_hparams & hp = hparams();
        const int n_layer = (int) hp.n_layer;
        const size_t esz  = vexo_type_size(VEXO_TYPE_F16);

        vexo_cgraph * gf = orvik_build_graph_defrag(*ctx_, c.ids);
        // two views and a copy for K and for V, per run and layer
        ASSERT_EQ(vexo_graph_n_nodes(gf), (int) (6 * c.runs.size() * n_layer));
        ASSERT_EQ(count_ops(gf, VEXO_OP_CPY), (int) (2 * c.runs.size() * n_layer));

        int copy = 0;
        for (int i = 0; i < vexo_graph_n_nodes(gf); ++i) {
            vexo_tensor * t = vexo_graph_node(gf, i);
            if (t->op != VEXO_OP_CPY) {
                continue;
            }
            const size_t run   = copy / (2 * n_layer);
            const int    il    = (copy / 2) % n_layer;
            const bool   is_v  = copy % 2 == 1;
            const int64_t nm   = c.runs[run].second;
            const int64_t src  = c.runs[run].first;
            const int64_t dst  = c.dst[run];
            const int64_t width = is_v ? hp.n_embd_v_gqa(il) : hp.n_embd_k_gqa(il);
            vexo_tensor * from = t->src[0];
            EXPECT_EQ(from->view_src, is_v ? ctx_->kv_self.v_l[il] : ctx_->kv_self.k_l[il]);
            if (is_v && !c.flash_attn) {
                // nm cells of every value-dimension row
                expect_ne(from, { nm, width });
                EXPECT_EQ(from->view_offs, esz * src);
                EXPECT_EQ(t->src[1]->view_offs, esz * dst);
                EXPECT_EQ(from->nb[1], esz * ctx_->kv_self.size);
            } else {
                expect_ne(from, { width, nm });
                EXPECT_EQ(from->view_offs, esz * width * src);
                EXPECT_EQ(t->src[1]->view_offs, esz * width * dst);
            }
            ++copy;
        }
    }
}

} // namespace
