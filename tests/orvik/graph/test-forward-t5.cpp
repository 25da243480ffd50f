// The T5 graphs: the encoder rows of t5encoder through orvik_get_embeddings
// (token rows and the pooled rows) and the decoder logits of t5 after an
// encode, against the independent double-precision forward pass of
// reference-t5.h, with prompts long enough for distances beyond the
// buckets' maximum distance. Then what the context does around them: a
// second encode replaces the first, flash attention is turned off, a decode
// before any encode and a decode on an encoder-only model are error
// results, and the models the graphs cannot serve are refused.
#include "orvik.h"
#include "orvik/graph/forward-harness.h"
#include "orvik/graph/reference-t5.h"
#include "orvik/orvik-test.h"
#include "support/arch-fixtures.h"
#include "support/temp-files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using vexf_test::arch_fixture_options;
using vexf_test::fixture_model;
using vexf_test::fixture_optionals;
using test_support::temp_file;
using namespace orvik_forward;

testing::Environment * const quiet_env =
    testing::AddGlobalTestEnvironment(new orvik_test::quiet_log_environment(/* keep_errors */ false));

// ---- the reference's buckets ------------------------------------------------------------

struct bucket_case {
    int64_t key_pos, query_pos;
    bool    bidirectional;
    int32_t bucket;
};

// 32 buckets: one direction maps distances 0 to 15 to themselves, then
// logarithmically wider buckets up to 31 from distance 128 on, and a key
// after its query to 0; both directions halve the table, a key after the
// query in the upper half.
TEST(T5Buckets, ReferenceBucketsOfKnownDistances) {
    const bucket_case cases[] = {
        { 50, 50, false, 0 },  { 40, 50, false, 10 }, { 35, 50, false, 15 }, { 30, 50, false, 17 },
        { 0, 50, false, 24 },  { 0, 100, false, 30 }, { 0, 112, false, 30 }, { 0, 113, false, 31 }, { 0, 128, false, 31 },
        { 0, 500, false, 31 }, { 60, 50, false, 0 },  { 60, 50, true, 24 },  { 40, 50, true, 8 },
        { 50, 50, true, 0 },   { 57, 50, true, 23 },  { 43, 50, true, 7 },   { 200, 0, true, 31 },
        { 0, 200, true, 15 },
    };
    for (const bucket_case & c : cases) {
        EXPECT_EQ(orvik_ref_t5::bucket(c.key_pos, c.query_pos, 32, c.bidirectional), c.bucket)
            << "key " << c.key_pos << ", query " << c.query_pos << (c.bidirectional ? ", both directions" : "");
    }
}

// ---- fixtures -------------------------------------------------------------------------

// n_head_kv key-value heads of 16 values: T5's projections are all as wide
// as its key-value heads, so each is resized to match.
void t5_kv_heads(fixture_model & m, uint32_t n_head_kv) {
    m.set_u32(m.key(".attention.head_count_kv"), n_head_kv);
    for (vexf_test::tensor_desc & t : m.tensors) {
        if (t.name.find("attn_q.") != std::string::npos || t.name.find("attn_k.") != std::string::npos ||
            t.name.find("attn_v.") != std::string::npos) {
            t.ne[1] = 16 * n_head_kv;
        } else if (t.name.find("attn_o.") != std::string::npos) {
            t.ne[0] = 16 * n_head_kv;
        }
    }
}

// The unscaled products of the live weights make one key win outright;
// smaller query weights leave the soft-max room for the position bias.
void soften_queries(fixture_model & m) {
    for (vexf_test::tensor_desc & t : m.tensors) {
        if (t.name.find("attn_q.weight") != std::string::npos) {
            float * v = (float *) t.data->data();
            for (size_t i = 0; i < t.data->size() / sizeof(float); ++i) {
                v[i] *= 0.25f;
            }
        }
    }
}

bool is_layer_table(const std::string & name, const char * part, int il) {
    return name == std::string(part) + ".blk." + std::to_string(il) + ".attn_rel_b.weight";
}

struct t5_case {
    const char *      name;
    fixture_optionals optionals;
    // what changes the fixture before its values are made
    std::function<void(fixture_model &)> edit = nullptr;
};

// The plain layers (ReLU blocks, a relative table in every layer), the gated
// blocks with every optional tensor, and the tables of layer 0 alone, which
// the other layers share.
const std::vector<t5_case> & t5_cases() {
    static const std::vector<t5_case> cases = {
        { "relu_own_tables", fixture_optionals::normal },
        { "gelu_gated_all_optionals", fixture_optionals::all },
        { "shared_layer0_tables", fixture_optionals::all,
          [](fixture_model & m) {
              drop_tensors(m, [](const std::string & n) {
                  return is_layer_table(n, "enc", 1) || is_layer_table(n, "dec", 1);
              });
          } },
    };
    return cases;
}

fixture_model t5_fixture(const std::string & arch, const t5_case & c) {
    arch_fixture_options opt;
    opt.optionals = c.optionals;
    return live_fixture(arch, opt, 11, c.edit, soften_queries);
}

// ---- contexts and batches ---------------------------------------------------------------

struct t5_context_options {
    bool               embeddings = false;
    orvik_pooling_type pooling    = ORVIK_POOLING_TYPE_NONE;
    bool               flash_attn = false;
    uint32_t           n_ctx      = 256; // past the buckets' maximum distance of 128
    vexo_type          cache_type = VEXO_TYPE_F32;
};

context_ptr t5_context(orvik_model * model, const t5_context_options & o) {
    orvik_context_params params = orvik_context_default_params();
    params.n_ctx           = o.n_ctx;
    params.embeddings      = o.embeddings;
    params.pooling_type    = o.pooling;
    params.flash_attn      = o.flash_attn;
    params.type_k          = o.cache_type;
    params.type_v          = o.cache_type;
    params.n_threads       = 2;
    params.n_threads_batch = 2;
    return context_ptr(orvik_new_context_with_model(model, params));
}

// The tokens of sequence 0 at positions 0 onwards, every output wanted.
struct seq_batch {
    std::vector<orvik_token>    tok;
    std::vector<orvik_pos>      pos;
    std::vector<int32_t>        n_seq_id;
    orvik_seq_id                seq0 = 0;
    std::vector<orvik_seq_id *> seq_id;
    std::vector<int8_t>         logits;

    seq_batch(const std::vector<int32_t> & tokens, orvik_pos p0)
        : tok(tokens.begin(), tokens.end()), pos(tokens.size()), n_seq_id(tokens.size(), 1),
          seq_id(tokens.size(), &seq0), logits(tokens.size(), 1) {
        for (size_t i = 0; i < tokens.size(); ++i) {
            pos[i] = p0 + (orvik_pos) i;
        }
    }

    orvik_batch batch() {
        orvik_batch b = {};
        b.n_tokens = (int32_t) tok.size();
        b.token    = tok.data();
        b.pos      = pos.data();
        b.n_seq_id = n_seq_id.data();
        b.seq_id   = seq_id.data();
        b.logits   = logits.data();
        return b;
    }
};

int32_t encode(orvik_context * ctx, const std::vector<int32_t> & tokens) {
    seq_batch b(tokens, 0);
    return orvik_encode(ctx, b.batch());
}

// Decodes the tokens in calls of `size` tokens from position 0: every logits row.
std::vector<std::vector<float>> decode_all(orvik_context * ctx, int n_vocab, const std::vector<int32_t> & tokens,
                                           int size) {
    return decode_rows(ctx, n_vocab, tokens, { size });
}

// Rows of n floats from p, one per row.
std::vector<std::vector<float>> float_rows(const float * p, size_t n_rows, size_t n) {
    std::vector<std::vector<float>> rows;
    for (size_t r = 0; r < n_rows; ++r) {
        rows.emplace_back(p + r * n, p + (r + 1) * n);
    }
    return rows;
}

// Single precision over 140 tokens and two layers, the GELU table included.
constexpr double TOL = 2e-4;

// ---- the encoder: t5encoder embeddings ----------------------------------------------

class T5EncoderForward : public testing::TestWithParam<t5_case> {};

// 140 tokens: keys more than 128 positions away, in both directions, share
// the last bucket of their half; token rows as computed.
TEST_P(T5EncoderForward, TokenEmbeddingsMatchTheReference) {
    const fixture_model m = t5_fixture("t5encoder", GetParam());
    const temp_file     file(m.to_bytes());
    const auto          ref    = orvik_ref_t5::load_model(file.path());
    const auto          tokens = prompt(140, (int) ref.n_vocab, 5);

    model_ptr model = load_model(file.path());
    ASSERT_NE(model, nullptr);
    context_ptr ctx = t5_context(model.get(), { true, ORVIK_POOLING_TYPE_NONE });
    ASSERT_NE(ctx, nullptr);

    ASSERT_EQ(encode(ctx.get(), tokens), 0);
    const float * embd = orvik_get_embeddings(ctx.get());
    ASSERT_NE(embd, nullptr);
    expect_logits_close(float_rows(embd, tokens.size(), ref.n_embd), orvik_ref_t5::encode(ref, tokens), TOL);

    // each row is also reachable on its own
    const float * last = orvik_get_embeddings_ith(ctx.get(), -1);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last, embd + (tokens.size() - 1) * ref.n_embd);
}

INSTANTIATE_TEST_SUITE_P(T5, T5EncoderForward, testing::ValuesIn(t5_cases()), case_name());

struct pooling_case {
    const char *       name;
    orvik_pooling_type pooling;
};

class T5EncoderPooling : public testing::TestWithParam<pooling_case> {};

// Two sequences in one encode, 9 and 6 tokens: the pooled row of each is
// the mean of its rows, its first row or its last row, and the sequences do
// not see each other.
TEST_P(T5EncoderPooling, PooledRowsOfTwoSequences) {
    const fixture_model m = t5_fixture("t5encoder", t5_cases()[1]);
    const temp_file     file(m.to_bytes());
    const auto          ref = orvik_ref_t5::load_model(file.path());
    const auto          a   = prompt(9, (int) ref.n_vocab, 21);
    const auto          b   = prompt(6, (int) ref.n_vocab, 22);

    model_ptr model = load_model(file.path());
    ASSERT_NE(model, nullptr);
    orvik_context_params params = orvik_context_default_params();
    params.n_ctx        = 64;
    params.n_seq_max    = 2;
    params.embeddings   = true;
    params.pooling_type = GetParam().pooling;
    context_ptr ctx(orvik_new_context_with_model(model.get(), params));
    ASSERT_NE(ctx, nullptr);

    std::vector<int32_t> tokens = a;
    tokens.insert(tokens.end(), b.begin(), b.end());
    seq_batch batch(tokens, 0);
    orvik_seq_id seq1 = 1;
    for (size_t i = a.size(); i < tokens.size(); ++i) {
        batch.pos[i]    = (orvik_pos) (i - a.size());
        batch.seq_id[i] = &seq1;
    }
    ASSERT_EQ(orvik_encode(ctx.get(), batch.batch()), 0);

    std::vector<std::vector<float>>  got;
    std::vector<std::vector<double>> want;
    for (const auto & [seq, toks] : { std::make_pair(0, a), std::make_pair(1, b) }) {
        const auto    rows   = orvik_ref_t5::encode(ref, toks);
        const float * pooled = orvik_get_embeddings_seq(ctx.get(), seq);
        ASSERT_NE(pooled, nullptr) << "sequence " << seq;
        got.emplace_back(pooled, pooled + ref.n_embd);

        std::vector<double> w(ref.n_embd, 0.0);
        switch (GetParam().pooling) {
            case ORVIK_POOLING_TYPE_MEAN:
                for (const auto & r : rows) {
                    for (int64_t i = 0; i < ref.n_embd; ++i) {
                        w[i] += r[i] / (double) rows.size();
                    }
                }
                break;
            case ORVIK_POOLING_TYPE_CLS:  w = rows.front(); break;
            case ORVIK_POOLING_TYPE_LAST: w = rows.back(); break;
            default: FAIL();
        }
        want.push_back(w);
    }
    expect_logits_close(got, want, TOL);
}

INSTANTIATE_TEST_SUITE_P(T5, T5EncoderPooling,
                         testing::Values(pooling_case{ "mean", ORVIK_POOLING_TYPE_MEAN },
                                         pooling_case{ "cls", ORVIK_POOLING_TYPE_CLS },
                                         pooling_case{ "last", ORVIK_POOLING_TYPE_LAST }),
                         case_name());

// ---- the decoder: t5 logits after an encode --------------------------------------------

struct t5_run {
    t5_case      arch;
    const char * mode;
    int          size; // tokens per decode call
    vexo_type    cache_type = VEXO_TYPE_F32;
    double       tol        = TOL;
};

struct t5_run_name {
    std::string operator()(const testing::TestParamInfo<t5_run> & info) const {
        return std::string(info.param.arch.name) + "_" + info.param.mode;
    }
};

std::vector<t5_run> t5_runs() {
    std::vector<t5_run> runs;
    for (const t5_case & c : t5_cases()) {
        runs.push_back({ c, "one_batch", 140 });
        runs.push_back({ c, "token_by_token", 1 });
        // keys and values rounded to half precision in the cache
        runs.push_back({ c, "chunks_of_48_cache_f16", 48, VEXO_TYPE_F16, 4e-3 });
    }
    return runs;
}

class T5DecoderForward : public testing::TestWithParam<t5_run> {};

// An encode of 7 tokens and 140 decoder tokens: the self-attention's keys
// reach past distance 128 (the last bucket), the cross-attention sees all 7
// encoder rows from every call, whatever the calls' sizes.
TEST_P(T5DecoderForward, LogitsMatchTheReference) {
    const fixture_model m = t5_fixture("t5", GetParam().arch);
    const temp_file     file(m.to_bytes());
    const auto          ref = orvik_ref_t5::load_model(file.path());
    const auto          src = prompt(7, (int) ref.n_vocab, 3);
    const auto          dec = prompt(140, (int) ref.n_vocab, 4);

    model_ptr model = load_model(file.path());
    ASSERT_NE(model, nullptr);
    t5_context_options o;
    o.cache_type    = GetParam().cache_type;
    context_ptr ctx = t5_context(model.get(), o);
    ASSERT_NE(ctx, nullptr);

    ASSERT_EQ(encode(ctx.get(), src), 0);
    const auto got = decode_all(ctx.get(), (int) ref.n_vocab, dec, GetParam().size);
    expect_logits_close(got, orvik_ref_t5::decode(ref, orvik_ref_t5::encode(ref, src), dec), GetParam().tol);
}

INSTANTIATE_TEST_SUITE_P(T5, T5DecoderForward, testing::ValuesIn(t5_runs()), t5_run_name());

// The checks above would catch a graph that left out the position bias, or
// the cross-attention: each changes the reference's logits by far more than
// their tolerance.
TEST(T5Reference, BiasAndEncoderRowsDecideTheLogits) {
    const fixture_model m = t5_fixture("t5", t5_cases()[0]);
    const temp_file     file(m.to_bytes());
    const auto          src = prompt(7, 32, 3);
    const auto          dec = prompt(140, 32, 4);

    auto       ref  = orvik_ref_t5::load_model(file.path());
    const auto with = orvik_ref_t5::decode(ref, orvik_ref_t5::encode(ref, src), dec);

    // another encoder input
    expect_logits_differ(with, orvik_ref_t5::decode(ref, orvik_ref_t5::encode(ref, prompt(7, 32, 9)), dec), 0.05);

    // no decoder bias
    for (auto & [name, t] : ref.tensors) {
        if (name.rfind("dec.", 0) == 0 && name.find("attn_rel_b") != std::string::npos) {
            std::fill(t.v.begin(), t.v.end(), 0.0);
        }
    }
    expect_logits_differ(with, orvik_ref_t5::decode(ref, orvik_ref_t5::encode(ref, src), dec), 0.05);
}

// ---- the context around the graphs ---------------------------------------------------

struct opened_t5 {
    fixture_model           m;
    temp_file               file;
    orvik_ref_t5::model     ref;
    model_ptr               model;

    explicit opened_t5(const char * arch = "t5")
        : m(t5_fixture(arch, t5_cases()[1])), file(m.to_bytes()), ref(orvik_ref_t5::load_model(file.path())),
          model(load_model(file.path())) {}
};

// A second encode replaces the encoder rows of the first, whatever their
// counts: the decoder then attends to the second prompt's rows only.
TEST(T5Context, SecondEncodeReplacesTheFirst) {
    opened_t5 t;
    ASSERT_NE(t.model, nullptr);
    context_ptr ctx = t5_context(t.model.get(), {});
    ASSERT_NE(ctx, nullptr);

    const auto first  = prompt(12, 32, 30);
    const auto second = prompt(5, 32, 31);
    const auto dec    = prompt(9, 32, 32);

    ASSERT_EQ(encode(ctx.get(), first), 0);
    ASSERT_EQ(decode_all(ctx.get(), 32, dec, 9).size(), dec.size());

    orvik_kv_cache_clear(ctx.get());
    ASSERT_EQ(encode(ctx.get(), second), 0);
    const auto got = decode_all(ctx.get(), 32, dec, 4);
    expect_logits_close(got, orvik_ref_t5::decode(t.ref, orvik_ref_t5::encode(t.ref, second), dec), TOL);
}

// The nodes a graph computes, as the evaluation callback is asked about them.
struct seen_node {
    std::string name;
    vexo_op     op;
    int64_t     ne[3];
};

bool record_node(vexo_tensor * t, bool ask, void * user_data) {
    if (ask) {
        ((std::vector<seen_node> *) user_data)->push_back({ t->name, t->op, { t->ne[0], t->ne[1], t->ne[2] } });
    }
    return false; // nothing is wanted back
}

// Positions reach neither graph but through the bias: no rotation anywhere.
// After an encode of 7 tokens the encoder's products are [7, 7, heads] with
// their bias, and a decode of 3 tokens attends 32 cache cells and the 7
// encoder rows, the cross-attention without a bias.
TEST(T5Context, GraphShapesAfterAnEncodeOfSevenTokens) {
    opened_t5 t;
    ASSERT_NE(t.model, nullptr);
    std::vector<seen_node> nodes;
    orvik_context_params   params = orvik_context_default_params();
    params.n_ctx             = 64;
    params.type_k            = VEXO_TYPE_F32;
    params.type_v            = VEXO_TYPE_F32;
    params.cb_eval           = record_node;
    params.cb_eval_user_data = &nodes;
    context_ptr ctx(orvik_new_context_with_model(t.model.get(), params));
    ASSERT_NE(ctx, nullptr);

    const auto find_all = [&](const std::string & name) {
        std::vector<seen_node> found;
        for (const seen_node & n : nodes) {
            EXPECT_NE(n.op, VEXO_OP_ROPE) << n.name;
            if (n.name == name) {
                found.push_back(n);
            }
        }
        return found;
    };

    ASSERT_EQ(encode(ctx.get(), prompt(7, 32, 50)), 0);
    const auto enc_kq = find_all("kq_b-1");
    ASSERT_EQ(enc_kq.size(), 1u);
    EXPECT_EQ(std::vector<int64_t>(enc_kq[0].ne, enc_kq[0].ne + 3), (std::vector<int64_t>{ 7, 7, 4 }));
    EXPECT_EQ(find_all("result_norm").size(), 1u);

    nodes.clear();
    ASSERT_EQ(decode_rows(ctx.get(), 32, prompt(3, 32, 51), { 3 }).size(), 3u);
    const auto biased = find_all("kq_b-1");
    ASSERT_EQ(biased.size(), 1u); // the self-attention's only
    EXPECT_EQ(std::vector<int64_t>(biased[0].ne, biased[0].ne + 3), (std::vector<int64_t>{ 32, 3, 4 }));
    const auto soft = find_all("kq_soft_max_ext-1");
    ASSERT_EQ(soft.size(), 2u);
    EXPECT_EQ(std::vector<int64_t>(soft[1].ne, soft[1].ne + 3), (std::vector<int64_t>{ 7, 3, 4 }));
    EXPECT_EQ(find_all("result_output").size(), 1u);
}

// Flash attention is asked for: the context warns and computes without it,
// with the same logits.
TEST(T5Context, FlashAttentionIsTurnedOff) {
    opened_t5 t;
    ASSERT_NE(t.model, nullptr);
    orvik_test::log_capture log;
    t5_context_options o;
    o.flash_attn    = true;
    context_ptr ctx = t5_context(t.model.get(), o);
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(log.has("flash_attn is not supported by the T5 graphs - forcing off", VEXO_LOG_LEVEL_WARN)) << log.all();

    const auto src = prompt(7, 32, 3);
    const auto dec = prompt(40, 32, 4);
    ASSERT_EQ(encode(ctx.get(), src), 0);
    expect_logits_close(decode_all(ctx.get(), 32, dec, 40),
                        orvik_ref_t5::decode(t.ref, orvik_ref_t5::encode(t.ref, src), dec), TOL);
}

struct refused_decode_case {
    const char * name;
    const char * arch;
    const char * message;
};

class T5RefusedDecode : public testing::TestWithParam<refused_decode_case> {};

// A decode that no graph can serve is an error result with its reason, and
// the context stays usable: t5 before any encode (then the encode and the
// decode work), t5encoder always (its encode works).
TEST_P(T5RefusedDecode, IsAnErrorResult) {
    opened_t5 t(GetParam().arch);
    ASSERT_NE(t.model, nullptr);
    t5_context_options o;
    o.embeddings    = !orvik_model_has_decoder(t.model.get());
    context_ptr ctx = t5_context(t.model.get(), o);
    ASSERT_NE(ctx, nullptr);

    const auto tokens = prompt(5, 32, 40);
    {
        orvik_test::log_capture log;
        EXPECT_EQ(decode_one(ctx.get(), tokens[0], 0), -1);
        EXPECT_TRUE(log.has(GetParam().message, VEXO_LOG_LEVEL_ERROR)) << log.all();
        EXPECT_TRUE(log.has("orvik_decode: failed to decode, ret = -1", VEXO_LOG_LEVEL_ERROR)) << log.all();
    }

    ASSERT_EQ(encode(ctx.get(), tokens), 0);
    if (orvik_model_has_decoder(t.model.get())) {
        EXPECT_EQ(decode_one(ctx.get(), tokens[0], 0), 0);
    } else {
        EXPECT_NE(orvik_get_embeddings(ctx.get()), nullptr);
        EXPECT_EQ(decode_one(ctx.get(), tokens[0], 0), -1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    T5, T5RefusedDecode,
    testing::Values(
        refused_decode_case{ "t5_before_encode", "t5",
                             "orvik_decode_internal: the model has an encoder: call orvik_encode() first" },
        refused_decode_case{ "t5encoder", "t5encoder", "orvik_decode_internal: the model has no decoder: use orvik_encode" }),
    case_name());

// ---- models the graphs cannot serve ----------------------------------------------------

fixture_model refused_fixture(const char * arch, const std::function<void(fixture_model &)> & edit) {
    fixture_model m = vexf_test::arch_fixture_model(arch);
    if (edit) {
        edit(m);
    }
    liven(m, 3);
    return m;
}

class T5Refusal : public testing::TestWithParam<refusal_of<std::function<fixture_model()>>> {};

TEST_P(T5Refusal, ContextIsRefused) {
    expect_context_refused(GetParam().fixture(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    T5, T5Refusal,
    testing::Values(
        refusal_of<std::function<fixture_model()>>{ "t5_fewer_kv_heads",
                                                    [] {
                                                        return refused_fixture("t5", [](fixture_model & m) {
                                                            t5_kv_heads(m, 2);
                                                        });
                                                    },
                                                    "t5: 4 query heads cannot share 2 key-value heads" },
        refusal_of<std::function<fixture_model()>>{
            "t5encoder_no_encoder_table",
            [] {
                return refused_fixture("t5encoder", [](fixture_model & m) {
                    drop_tensors(m, [](const std::string & n) { return n.find("attn_rel_b") != std::string::npos; });
                });
            },
            "t5encoder: layer 0 has no encoder relative-position bias" },
        refusal_of<std::function<fixture_model()>>{
            "t5_no_decoder_table_in_layer0",
            [] {
                return refused_fixture("t5", [](fixture_model & m) {
                    drop_tensors(m, [](const std::string & n) { return is_layer_table(n, "dec", 0); });
                });
            },
            "t5: layer 0 has no decoder relative-position bias" }),
    case_name());

} // namespace
