// Context creation: the resolved parameters, the refusals and their messages,
// the information lines, the release of partly made contexts and the thread
// pools; and the values the context writes into a graph's input tensors.
#include "orvik/context/context-fixture.h"
#include "orvik-impl.h"

#include "vexo-alloc.h"
#include "vexo-cpp.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace orvik_test;

namespace {

// A model record without weights: vocabulary-only, so that creation stops after resolving
// the parameters, with a 4096-token training context and heads of 32.
std::unique_ptr<orvik_model> record_model(llm_arch arch = LLM_ARCH_ORVIK) {
    // The caller owns the record and can still change it before creating a context, which is how
    // the table rows below produce their variants.
    auto model                              = std::make_unique<orvik_model>();
    model->arch                             = arch;
    model->vocab.n_vocab                    = 100;
    orvik_hparams & hp                      = model->hparams;
    // Creation still resolves and checks the parameters, but makes no backends, cache or output
    // buffer. That is why a record without any tensor is enough.
    hp.vocab_only                           = true;
    hp.n_vocab                              = 100;
    hp.n_ctx_train                          = 4096;
    // 8 heads of 32 values make 256.
    hp.n_embd                               = 256;
    hp.n_layer                              = 2;
    // K and V head sizes are separate fields because the flash attention and block size checks
    // compare or test them one by one.
    hp.n_embd_head_k                        = 32;
    hp.n_embd_head_v                        = 32;
    // Only the first two entries are set, matching n_layer; a test that raises the layer count has
    // to fill in more.
    hp.n_head_arr[0] = hp.n_head_arr[1]     = 8;
    hp.n_head_kv_arr[0] = hp.n_head_kv_arr[1] = 4;
    hp.rope_freq_base_train                 = 10000.0f;
    hp.rope_freq_scale_train                = 1.0f;
    // With LINEAR the caller's frequency scale is kept, while NONE would replace it by 1. The rows
    // about scaling depend on this starting point.
    hp.rope_scaling_type_train              = ORVIK_ROPE_SCALING_TYPE_LINEAR;
    hp.pooling_type                         = ORVIK_POOLING_TYPE_UNSPECIFIED;
    hp.causal_attn                          = true;
    return model;
}

// Stores any number in an enumeration field, as a C caller can.
template <typename E> void set_raw(E & field, int32_t value) {
    // The copy below writes exactly the size of an int32_t, so an enumeration of another size
    // would be overrun or only partly set. This stops the build instead.
    static_assert(sizeof(E) == sizeof(value), "an int-sized enumeration");
    // Converting an out-of-range number to an enumeration without a fixed underlying type is
    // undefined in C++, so the bytes are copied, which gives the field what a C caller could store
    // there.
    std::memcpy(&field, &value, sizeof(value));
}

// Creates a context and hands it to an owner, so a context compared with nullptr in an expectation
// is released at the end of that statement.
context_ptr create(orvik_model * model, const orvik_context_params & params, log_capture & log) {
    // One log often serves several creations. Clearing it first makes every later search refer to
    // the latest creation only.
    log.clear();
    return context_ptr(orvik_new_context_with_model(model, params));
}

// ---- resolved parameters --------------------------------------------------------------------

struct resolve_row {
    // One change to the model, one to the parameters and the checks on the result. A null function
    // leaves that side at its defaults.
    const char *                                      name;
    std::function<void(orvik_model &)>                model;
    std::function<void(orvik_context_params &)>       params;
    // Sees just the resolved parameters, so a row cannot depend on anything else in the context.
    std::function<void(const orvik_cparams &)>        check;
};

TEST(ContextCreation, ResolvedParameters) {
    // Most rows change a single input from the defaults, which are a context of 512, a batch of
    // 2048 and a micro-batch of 512. The attention factor row compares approximately, since 2.0 *
    // 0.8 is a rounded product; the other values are passed through or chosen and must match
    // exactly.
    const resolve_row rows[] = {
        { "defaults with n_ctx 0 take the training context", nullptr, [](orvik_context_params & p) { p.n_ctx = 0; },
          [](const orvik_cparams & c) {
              EXPECT_EQ(c.n_ctx, 4096u);
              // The batch is capped at the context size, but 2048 lies below 4096, so the default
              // survives here.
              EXPECT_EQ(c.n_batch, 2048u);
              EXPECT_EQ(c.n_ubatch, 512u);
              EXPECT_EQ(c.n_seq_max, 1u);
              EXPECT_EQ(c.n_threads, 4);
              EXPECT_EQ(c.n_threads_batch, 4);
              EXPECT_FALSE(c.flash_attn);
              EXPECT_FALSE(c.embeddings);
              EXPECT_TRUE(c.offload_kqv);
              EXPECT_TRUE(c.no_perf);
              EXPECT_TRUE(c.causal_attn);
              // Neither the parameters nor the model names a pooling type, and the last fallback
              // is NONE.
              EXPECT_EQ(c.pooling_type, ORVIK_POOLING_TYPE_NONE);
              EXPECT_EQ(c.rope_freq_base, 10000.0f);
              EXPECT_EQ(c.rope_freq_scale, 1.0f);
              // No factor was given and the scaling is LINEAR, which resolves to 0; the YARN row
              // below gets 1 from the same default.
              EXPECT_EQ(c.yarn_ext_factor, 0.0f);
              EXPECT_EQ(c.yarn_attn_factor, 1.0f);
              EXPECT_EQ(c.yarn_beta_fast, 32.0f);
              EXPECT_EQ(c.yarn_beta_slow, 1.0f);
              // The chain is the parameter, then the model's own value, then the training context.
              // Only the last one is set here, and the two rows on the original yarn context cover
              // the others.
              EXPECT_EQ(c.n_ctx_orig_yarn, 4096u);
              EXPECT_EQ(c.defrag_thold, -1.0f);
          } },
        { "n_ctx 100 is padded to 32 cells", nullptr, [](orvik_context_params & p) { p.n_ctx = 100; },
          [](const orvik_cparams & c) { EXPECT_EQ(c.n_ctx, 128u); } },
        { "n_ctx 100 is padded to 256 cells with flash attention", nullptr,
          [](orvik_context_params & p) {
              // The same request gives 128 without flash attention, so the pair of rows shows that
              // the padding depends on the setting.
              p.n_ctx      = 100;
              p.flash_attn = true;
          },
          [](const orvik_cparams & c) {
              EXPECT_EQ(c.n_ctx, 256u);
              EXPECT_TRUE(c.flash_attn);
          } },
        { "a causal batch of 8 is raised to 32, n_ubatch follows", nullptr, [](orvik_context_params & p) { p.n_batch = 8; },
          [](const orvik_cparams & c) {
              // The default context of 512 does not limit a batch of 8, and the minimum of 32 then
              // applies. The default micro-batch of 512 is cut to the raised batch.
              EXPECT_EQ(c.n_batch, 32u);
              EXPECT_EQ(c.n_ubatch, 32u);
          } },
        { "n_ubatch 0 takes the n_batch parameter, not the raised value", nullptr,
          [](orvik_context_params & p) {
              p.n_batch  = 8;
              // Zero means "as large as the batch", and the batch meant is the caller's 8. Taking
              // the raised 32 instead would fail this row.
              p.n_ubatch = 0;
          },
          [](const orvik_cparams & c) {
              EXPECT_EQ(c.n_batch, 32u);
              EXPECT_EQ(c.n_ubatch, 8u);
          } },
        { "a causal batch is capped at n_ctx", nullptr, [](orvik_context_params & p) { p.n_ctx = 256; },
          [](const orvik_cparams & c) {
              // 2048 is cut to the 256 cells of the context, and the micro-batch of 512 then to
              // the batch.
              EXPECT_EQ(c.n_batch, 256u);
              EXPECT_EQ(c.n_ubatch, 256u);
          } },
        { "a non-causal model keeps n_batch above n_ctx", [](orvik_model & m) { m.hparams.causal_attn = false; },
          [](orvik_context_params & p) { p.n_ctx = 256; },
          [](const orvik_cparams & c) {
              // The cap at the context size applies to causal attention only, so 2048 stays and
              // the micro-batch keeps its 512.
              EXPECT_EQ(c.n_batch, 2048u);
              EXPECT_EQ(c.n_ubatch, 512u);
              EXPECT_FALSE(c.causal_attn);
          } },
        { "n_seq_max 0 is 1", nullptr, [](orvik_context_params & p) { p.n_seq_max = 0; },
          [](const orvik_cparams & c) { EXPECT_EQ(c.n_seq_max, 1u); } },
        { "scaling NONE overrides the frequency scale",
          [](orvik_model & m) { m.hparams.rope_scaling_type_train = ORVIK_ROPE_SCALING_TYPE_NONE; },
          [](orvik_context_params & p) { p.rope_freq_scale = 0.5f; },
          [](const orvik_cparams & c) {
              // The caller asked for 0.5, but the model's NONE, taken over because the caller
              // chose no scaling type, wins over the explicit scale.
              EXPECT_EQ(c.rope_freq_scale, 1.0f);
              EXPECT_EQ(c.yarn_ext_factor, 0.0f);
          } },
        { "LINEAR keeps the parameter's scale", nullptr, [](orvik_context_params & p) { p.rope_freq_scale = 0.5f; },
          [](const orvik_cparams & c) { EXPECT_EQ(c.rope_freq_scale, 0.5f); } },
        { "base and scale 0 take the model's",
          [](orvik_model & m) {
              // Both values differ from those of record_model, so the result cannot come from a
              // fixed default.
              m.hparams.rope_freq_base_train  = 20000.0f;
              m.hparams.rope_freq_scale_train = 0.25f;
          },
          nullptr,
          [](const orvik_cparams & c) {
              EXPECT_EQ(c.rope_freq_base, 20000.0f);
              EXPECT_EQ(c.rope_freq_scale, 0.25f);
          } },
        { "YARN derives an extrapolation factor of 1", nullptr,
          [](orvik_context_params & p) { p.rope_scaling_type = ORVIK_ROPE_SCALING_TYPE_YARN; },
          [](const orvik_cparams & c) { EXPECT_EQ(c.yarn_ext_factor, 1.0f); } },
        { "a given extrapolation factor stays", nullptr,
          [](orvik_context_params & p) {
              p.rope_scaling_type = ORVIK_ROPE_SCALING_TYPE_YARN;
              // Only an unset factor is derived from the scaling type; 0.3 is in use as given
              // although YARN would derive 1.
              p.yarn_ext_factor   = 0.3f;
          },
          [](const orvik_cparams & c) { EXPECT_EQ(c.yarn_ext_factor, 0.3f); } },
        { "the attention factor is multiplied by the model's", [](orvik_model & m) { m.hparams.rope_attn_factor = 0.8f; },
          [](orvik_context_params & p) { p.yarn_attn_factor = 2.0f; },
          [](const orvik_cparams & c) { EXPECT_FLOAT_EQ(c.yarn_attn_factor, 1.6f); } },
        { "the original yarn context from the parameter", [](orvik_model & m) { m.hparams.n_ctx_orig_yarn = 2048; },
          [](orvik_context_params & p) { p.yarn_orig_ctx = 1000; },
          [](const orvik_cparams & c) { EXPECT_EQ(c.n_ctx_orig_yarn, 1000u); } },
        { "the original yarn context from the model", [](orvik_model & m) { m.hparams.n_ctx_orig_yarn = 2048; }, nullptr,
          [](const orvik_cparams & c) { EXPECT_EQ(c.n_ctx_orig_yarn, 2048u); } },
        { "pooling of the model", [](orvik_model & m) { m.hparams.pooling_type = ORVIK_POOLING_TYPE_MEAN; }, nullptr,
          [](const orvik_cparams & c) { EXPECT_EQ(c.pooling_type, ORVIK_POOLING_TYPE_MEAN); } },
        { "pooling of the parameter", [](orvik_model & m) { m.hparams.pooling_type = ORVIK_POOLING_TYPE_MEAN; },
          [](orvik_context_params & p) { p.pooling_type = ORVIK_POOLING_TYPE_CLS; },
          [](const orvik_cparams & c) { EXPECT_EQ(c.pooling_type, ORVIK_POOLING_TYPE_CLS); } },
        { "non-causal attention asked of a causal model", nullptr,
          [](orvik_context_params & p) { p.attention_type = ORVIK_ATTENTION_TYPE_NON_CAUSAL; },
          [](const orvik_cparams & c) { EXPECT_FALSE(c.causal_attn); } },
        { "flash attention off for grok", [](orvik_model & m) { m.arch = LLM_ARCH_GROK; },
          [](orvik_context_params & p) {
              p.flash_attn = true;
              // The size of 100 makes the order of two steps visible: flash attention must be
              // switched off before the padding is chosen, otherwise the context would get 256
              // cells.
              p.n_ctx      = 100;
          },
          [](const orvik_cparams & c) {
              EXPECT_FALSE(c.flash_attn);
              EXPECT_EQ(c.n_ctx, 128u); // padded to 32, not 256
          } },
        { "flash attention off for different K and V head sizes", [](orvik_model & m) { m.hparams.n_embd_head_v = 64; },
          [](orvik_context_params & p) { p.flash_attn = true; },
          [](const orvik_cparams & c) { EXPECT_FALSE(c.flash_attn); } },
    };

    for (const auto & r : rows) {
        // A new record for every row, so that a change made by one row does not reach the next.
        auto model = record_model();
        // A row's null leaves the function object empty, and calling an empty one throws, so it is
        // tested first.
        if (r.model) {
            r.model(*model);
        }
        orvik_context_params p = orvik_context_default_params();
        if (r.params) {
            r.params(p);
        }
        log_capture log;
        // The context is declared after the model and is therefore destroyed before it at the end
        // of the round.
        context_ptr ctx = create(model.get(), p, log);
        // Fatal, because the check below reads through the pointer; the log explains which refusal
        // came instead.
        ASSERT_NE(ctx, nullptr) << r.name << "\n" << log.all();
        SCOPED_TRACE(r.name);
        r.check(ctx->cparams);
    }
}

TEST(ContextCreation, ForcedOffFlashAttentionIsReported) {
    struct row {
        llm_arch     arch;
        uint32_t     head_v;
        const char * warning;
    };
    // The first row is switched off by the architecture with equal head sizes, the second by head
    // sizes of 32 and 64 with an ordinary architecture, so each warning has one cause.
    const row rows[] = {
        { LLM_ARCH_GROK, 32, "orvik_new_context_with_model: flash_attn is not compatible with Grok - forcing off\n" },
        { LLM_ARCH_ORVIK, 64, "orvik_new_context_with_model: flash_attn requires n_embd_head_k == n_embd_head_v - forcing off\n" },
    };
    for (const auto & r : rows) {
        auto model                    = record_model(r.arch);
        model->hparams.n_embd_head_v  = r.head_v;
        orvik_context_params p        = orvik_context_default_params();
        p.flash_attn                  = true;
        log_capture log;
        // Switching flash attention off is no refusal: the context is still made, with a warning.
        EXPECT_NE(create(model.get(), p, log), nullptr);
        EXPECT_TRUE(log.has(r.warning, VEXO_LOG_LEVEL_WARN)) << log.all();

        // and a quantized V cache is then refused
        p.type_v = VEXO_TYPE_Q8_0;
        // The caller did ask for flash attention, so this is refused only if the V cache check
        // looks at the resolved setting and comes after the switch-off.
        EXPECT_EQ(create(model.get(), p, log), nullptr);
        EXPECT_TRUE(log.has(r.warning, VEXO_LOG_LEVEL_WARN)) << log.all();
        // The same creation logs both lines, the warning and then the error, which lets a user see
        // why a requested setting counts as missing.
        EXPECT_TRUE(log.has("orvik_new_context_with_model: V cache quantization requires flash_attn\n", VEXO_LOG_LEVEL_ERROR));
    }
}

TEST(ContextCreation, Refusals) {
    // Same layout as the rows of the resolved parameters, with the expected error in place of a
    // check function.
    struct row {
        const char *                                name;
        std::function<void(orvik_model &)>          model;
        std::function<void(orvik_context_params &)> params;
        const char *                                message;
    };
    // In the last row the next multiple of 32 above 4294967292 is 4294967296, which is 2 to the
    // 32nd and does not fit 32 bits; without a refusal the padded size would wrap to 0. The two
    // block size rows fail because a head of 32 values cannot fill a block of 256. Type 99 and
    // pooling types 9 and -5 go in through set_raw.
    const row rows[] = {
        { "n_batch and n_ubatch 0", nullptr,
          [](orvik_context_params & p) { p.n_batch = p.n_ubatch = 0; },
          "orvik_new_context_with_model: n_batch and n_ubatch cannot both be zero\n" },
        { "no context size at all", [](orvik_model & m) { m.hparams.n_ctx_train = 0; },
          [](orvik_context_params & p) { p.n_ctx = 0; },
          "orvik_new_context_with_model: n_ctx and model->hparams.n_ctx_train cannot both be zero\n" },
        { "quantized V without flash attention", nullptr, [](orvik_context_params & p) { p.type_v = VEXO_TYPE_Q8_0; },
          "orvik_new_context_with_model: V cache quantization requires flash_attn\n" },
        { "K heads of 32 in blocks of 256", nullptr, [](orvik_context_params & p) { p.type_k = VEXO_TYPE_Q4_K; },
          "orvik_new_context_with_model: the K head size 32 is not a multiple of the block size 256 of the K cache type q4_K\n" },
        { "V heads of 32 in blocks of 256", nullptr,
          [](orvik_context_params & p) {
              // Without flash attention the quantized V type would be refused by the earlier
              // check, and the block size check meant here would not be reached.
              p.flash_attn = true;
              p.type_v     = VEXO_TYPE_Q5_K;
          },
          "orvik_new_context_with_model: the V head size 32 is not a multiple of the block size 256 of the V cache type q5_K\n" },
        { "a type past the table", nullptr, [](orvik_context_params & p) { set_raw(p.type_k, 99); },
          "orvik_new_context_with_model: invalid KV cache type (K 99, V 1)\n" },
        { "a removed type slot", nullptr, [](orvik_context_params & p) { p.type_v = (vexo_type) 4; },
          "orvik_new_context_with_model: invalid KV cache type (K 1, V 4)\n" },
        { "a pooling type without a stage", nullptr, [](orvik_context_params & p) { set_raw(p.pooling_type, 9); },
          "orvik_new_context_with_model: invalid pooling type 9\n" },
        { "a model's pooling type without a stage", [](orvik_model & m) { set_raw(m.hparams.pooling_type, -5); }, nullptr,
          "orvik_new_context_with_model: invalid pooling type -5\n" },
        { "RANK pooling without a classification head", nullptr,
          [](orvik_context_params & p) {
              p.embeddings   = true;
              // The record has no tensors and so no classification head, which this pooling type
              // needs.
              p.pooling_type = ORVIK_POOLING_TYPE_RANK;
          },
          "orvik_new_context_with_model: pooling type RANK needs the model's classification head\n" },
        { "a context size that cannot be padded", nullptr, [](orvik_context_params & p) { p.n_ctx = UINT32_MAX - 3; },
          "orvik_new_context_with_model: n_ctx = 4294967292 is too large\n" },
    };

    log_capture log;
    // The null model must be caught before its hyperparameters are read for the defaults.
    EXPECT_EQ(create(nullptr, orvik_context_default_params(), log), nullptr);
    EXPECT_TRUE(log.has("orvik_new_context_with_model: model cannot be NULL\n", VEXO_LOG_LEVEL_ERROR)) << log.all();

    for (const auto & r : rows) {
        auto model = record_model();
        if (r.model) {
            r.model(*model);
        }
        orvik_context_params p = orvik_context_default_params();
        if (r.params) {
            r.params(p);
        }
        EXPECT_EQ(create(model.get(), p, log), nullptr) << r.name;
        // The level is checked together with the text, since a null result with only a warning or
        // an information line would hide the cause from callers who show errors alone.
        EXPECT_TRUE(log.has(r.message, VEXO_LOG_LEVEL_ERROR)) << r.name << "\n" << log.all();
    }
}

TEST(ContextCreation, RecurrentModelsKeepF32StatesWhateverTheCacheTypes) {
    // blocks of 256 would not fit heads of 32, but a recurrent cache ignores the types
    auto model                     = record_model(LLM_ARCH_MAMBA);
    orvik_context_params p         = orvik_context_default_params();
    // The same type with the same head size is refused for an ordinary architecture in the
    // Refusals table, so the architecture alone makes the difference.
    p.type_k                       = VEXO_TYPE_Q4_K;
    // Zero sequences count as one here as well; the check at the end reads the corrected value.
    p.n_seq_max                    = 0;
    log_capture log;
    context_ptr ctx = create(model.get(), p, log);
    ASSERT_NE(ctx, nullptr) << log.all();
    EXPECT_EQ(ctx->cparams.n_seq_max, 1u);
}

TEST(ContextCreation, AVocabularyOnlyContextHasNothingToComputeWith) {
    auto        model = record_model();
    log_capture log;
    context_ptr ctx = create(model.get(), orvik_context_default_params(), log);
    ASSERT_NE(ctx, nullptr);
    // These fields stay empty or null because creation ends before the backends are made, so code
    // that receives a context cannot assume a scheduler or a CPU backend.
    EXPECT_TRUE(ctx->backends.empty());
    EXPECT_EQ(ctx->backend_cpu, nullptr);
    EXPECT_EQ(ctx->kv_self.size, 0u);
    EXPECT_EQ(ctx->buf_output, nullptr);
    EXPECT_EQ(ctx->sched, nullptr);

    orvik_token token = 1;
    // Removes the lines logged by the creation, leaving only what the decode call reports.
    log.clear();
    // The call must return an error before it touches the scheduler or the backends, which are
    // null or empty here.
    EXPECT_EQ(orvik_decode(ctx.get(), orvik_batch_get_one(&token, 1)), -1);
    EXPECT_TRUE(log.has("context of a vocabulary-only model cannot compute")) << log.all();
    // There is no output buffer to point into, and the lookup answers with null rather than an
    // address.
    EXPECT_EQ(orvik_get_logits_ith(ctx.get(), 0), nullptr);
}

TEST(ContextCreation, InformationLines) {
    auto                 model = record_model();
    orvik_context_params p     = orvik_context_default_params();
    // This value and 0.25 have exact binary forms, so the printed decimals are the same as the
    // written ones.
    p.rope_freq_base           = 12345.5f;
    p.rope_freq_scale          = 0.25f;
    log_capture log;
    ASSERT_NE(create(model.get(), p, log), nullptr);

    const char * expected[] = {
        "orvik_new_context_with_model: n_seq_max     = 1\n",
        "orvik_new_context_with_model: n_ctx         = 512\n",
        "orvik_new_context_with_model: n_ctx_per_seq = 512\n",
        "orvik_new_context_with_model: n_batch       = 512\n",
        "orvik_new_context_with_model: n_ubatch      = 512\n",
        "orvik_new_context_with_model: flash_attn    = 0\n",
        "orvik_new_context_with_model: freq_base     = 12345.5\n",
        "orvik_new_context_with_model: freq_scale    = 0.25\n",
        "orvik_new_context_with_model: n_ctx_per_seq (512) < n_ctx_train (4096) -- the full capacity of the model will not be utilized\n",
    };
    // The exact count catches an additional or missing line, and being fatal it keeps the loop
    // below within the messages.
    ASSERT_EQ(log.messages().size(), std::size(expected)) << log.all();
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(log.messages()[i].text, expected[i]);
        // Every line is at the information level except the last, the note about the unused
        // training context, which is a warning.
        EXPECT_EQ(log.messages()[i].level, i + 1 < std::size(expected) ? VEXO_LOG_LEVEL_INFO : VEXO_LOG_LEVEL_WARN);
    }

    // the per-sequence context of 8192 / 2 matches the training context: no warning
    p.n_ctx     = 8192;
    // Two sequences share the 8192 cells, which leaves 8192 / 2 = 4096 for each, exactly the
    // training context.
    p.n_seq_max = 2;
    model->hparams.n_ctx_train = 4096;
    ASSERT_NE(create(model.get(), p, log), nullptr);
    EXPECT_TRUE(log.has("n_ctx_per_seq = 4096\n"));
    // The opening parenthesis picks out the warning; the information line for the same value
    // continues with an equals sign and must not match.
    EXPECT_FALSE(log.has("n_ctx_per_seq (", VEXO_LOG_LEVEL_WARN)) << log.all();

    // above it
    p.n_seq_max = 1;
    // With one sequence the same 8192 cells all belong to it, twice the training context, and the
    // other warning is due.
    ASSERT_NE(create(model.get(), p, log), nullptr);
    EXPECT_TRUE(log.has("orvik_new_context_with_model: n_ctx_pre_seq (8192) > n_ctx_train (4096) -- possible training context overflow\n",
                        VEXO_LOG_LEVEL_WARN))
        << log.all();
}

// The K cache takes 6 * 128 * 512 * 2 = 786432 bytes, which is 0.75 MiB, and the V cache the same.
// The output row takes 4000 * 4 = 16000 bytes, about 0.015 MiB, printed as 0.02.
TEST(ContextCreation, TheTinyModelsBuffersAreReported) {
    log_capture log;
    context_ptr ctx = create(tiny_model(), orvik_context_default_params(), log);
    ASSERT_NE(ctx, nullptr) << log.all();

    // 6 layers x 128 K values x 512 cells x 2 bytes; one row of 4000 logits
    EXPECT_TRUE(log.has("orvik_new_context_with_model: KV self size  =    1.50 MiB, K (f16):    0.75 MiB, V (f16):    0.75 MiB\n",
                        VEXO_LOG_LEVEL_INFO))
        << log.all();
    EXPECT_TRUE(log.has("orvik_new_context_with_model:        CPU  output buffer size =     0.02 MiB\n", VEXO_LOG_LEVEL_INFO));
    // Only the start of the line is compared, as for the node count below, since the numbers
    // depend on how the graph is built.
    EXPECT_TRUE(log.has("orvik_new_context_with_model:        CPU compute buffer size = ", VEXO_LOG_LEVEL_INFO));
    EXPECT_TRUE(log.has("orvik_new_context_with_model: graph nodes  = ", VEXO_LOG_LEVEL_INFO));
    EXPECT_TRUE(log.has("orvik_new_context_with_model: graph splits = 1\n", VEXO_LOG_LEVEL_INFO));

    EXPECT_EQ(ctx->backends.size(), 1u);
    // The CPU backend is owned by the list; this field only points to it and must not be freed
    // separately.
    EXPECT_EQ(ctx->backend_cpu, ctx->backends[0].get());
    EXPECT_EQ(ctx->set_n_threads_fns.size(), 1u);
    EXPECT_EQ(ctx->kv_self.size, 512u);
    EXPECT_EQ(ctx->output_size, 1u);
    EXPECT_EQ(ctx->output_ids.size(), 512u);
    // One row of the full vocabulary, which agrees with the output size of 1 above.
    EXPECT_EQ(ctx->logits_size, 4000u);
    EXPECT_EQ(orvik_n_ctx(ctx.get()), 512u);
    // The context keeps the caller's pointer and makes no copy, so the model has to outlive it.
    EXPECT_EQ(orvik_get_model(ctx.get()), tiny_model());
}

TEST(ContextCreation, CacheTypesTheCpuCannotComputeAreRefusedAfterTheBackendsExist) {
    // a failure after the backends and the abort callback were set up: the partly made
    // context is released (the sanitizer build checks that nothing leaks)
    struct row {
        vexo_type    type;
        bool         flash_attn;
        const char * message;
    };
    // Both rows pass the checks on the parameters, since q8_1 has a valid type number and f32
    // needs no blocks. Only a question to the backend can refuse them, so creation is already
    // under way when it fails.
    const row rows[] = {
        { VEXO_TYPE_Q8_1, false, "orvik_new_context_with_model: the K cache type q8_1 is not supported by the CPU backend\n" },
        { VEXO_TYPE_F32, true,
          "orvik_new_context_with_model: flash_attn does not support the cache types K (f32), V (f32) on the CPU backend\n" },
    };
    for (const auto & r : rows) {
        orvik_context_params p = orvik_context_default_params();
        p.type_k               = r.type;
        // In the first row V stays f16, so that the K type is the only thing to object to. In the
        // second, K and V are both f32, as the expected message prints.
        p.type_v               = r.type == VEXO_TYPE_Q8_1 ? VEXO_TYPE_F16 : r.type;
        p.flash_attn           = r.flash_attn;
        // A callback that never aborts is enough: it makes the creation install one, so the
        // failure path has to release a context that already holds it.
        p.abort_callback       = [](void *) { return false; };
        log_capture log;
        EXPECT_EQ(create(tiny_model(), p, log), nullptr);
        EXPECT_TRUE(log.has(r.message, VEXO_LOG_LEVEL_ERROR)) << log.all();
    }
    // Freeing null is accepted, which lets callers release the result of a failed creation without
    // testing it.
    orvik_free(nullptr);
}

TEST(ContextCreation, ThreadPools) {
    context_ptr ctx = make_context(tiny_model(), orvik_context_default_params());
    ASSERT_NE(ctx, nullptr);

    // The two pools have different sizes, 2 and 3 threads, to match the counts set on the context
    // further down.
    vexo_threadpool_params tpp   = vexo_threadpool_params_default(2);
    vexo_threadpool_t      pool  = vexo_threadpool_new(&tpp);
    vexo_threadpool_params tppb  = vexo_threadpool_params_default(3);
    vexo_threadpool_t      batch = vexo_threadpool_new(&tppb);
    ASSERT_NE(pool, nullptr);
    ASSERT_NE(batch, nullptr);

    // one pool for both kinds of micro-batch
    orvik_attach_threadpool(ctx.get(), pool, nullptr);
    EXPECT_EQ(ctx->threadpool, pool);
    // No batch pool was given, so the first pool serves both, and the field is not left null.
    EXPECT_EQ(ctx->threadpool_batch, pool);

    orvik_attach_threadpool(ctx.get(), pool, batch);
    EXPECT_EQ(ctx->threadpool_batch, batch);
    // The first number goes with the pool for single tokens and the second with the batch pool, so
    // each count equals the size of its pool.
    orvik_set_n_threads(ctx.get(), 2, 3);

    // both pools compute: a prompt on the batch pool, a single token on the other
    std::vector<orvik_token> tokens = prompt(8);
    // More than one token selects the batch pool; the call with a single token after it selects
    // the other.
    EXPECT_EQ(orvik_decode(ctx.get(), orvik_batch_get_one(tokens.data(), 8)), 0);
    EXPECT_EQ(orvik_decode(ctx.get(), orvik_batch_get_one(tokens.data(), 1)), 0);
    // Waits for outstanding work, so that no computation is still using a pool when the teardown
    // begins.
    orvik_synchronize(ctx.get());

    // The context goes first because it still holds pointers to both pools; freeing a pool before
    // it would leave a dangling pointer in the context during its release.
    ctx.reset(); // the pools stay the caller's
    vexo_threadpool_free(pool);
    vexo_threadpool_free(batch);
}

// ---- library entry points -----------------------------------------------------------------

TEST(LibraryEntryPoints, SetUpAndCapabilities) {
    orvik_backend_init();
    orvik_numa_init(VEXO_NUMA_STRATEGY_DISABLED);
    orvik_numa_init(VEXO_NUMA_STRATEGY_DISTRIBUTE); // nothing to do on this platform
    EXPECT_EQ(orvik_max_devices(), 16u);
    EXPECT_FALSE(orvik_supports_rpc());
    // Both this and the RPC query describe how the library was built, not a model or a context, so
    // neither takes an argument.
    EXPECT_FALSE(orvik_supports_gpu_offload());

    // "CPU : " and then "name = value | " per feature, the same text on every call
    const std::string info = orvik_print_system_info();
    // Searching backwards from index 0 can only match at the start, so this tests the prefix
    // without scanning the text.
    EXPECT_EQ(info.rfind("CPU : ", 0), 0u) << info;
    EXPECT_NE(info.find("SSE3 = 1 | "), std::string::npos) << info;
    EXPECT_EQ(info.substr(info.size() - 3), " | ");
    // The first result was copied into a string, so the comparison still holds if the call reuses
    // its storage. A version that appended to that storage without clearing it would return a
    // longer text here.
    EXPECT_EQ(std::string(orvik_print_system_info()), info);
    orvik_backend_free();
}

TEST(LibraryEntryPoints, ModelAccessorsAndVocabulary) {
    orvik_model * model = tiny_model();
    EXPECT_EQ(orvik_n_vocab(model), 4000);
    EXPECT_EQ(orvik_n_ctx_train(model), 256);
    EXPECT_EQ(orvik_n_layer(model), 6);
    EXPECT_FALSE(orvik_model_has_encoder(model));
    EXPECT_TRUE(orvik_model_has_decoder(model));
    // -1 stands for "no such token", as it does for the missing separator token in the next but
    // one test.
    EXPECT_EQ(orvik_model_decoder_start_token(model), -1);

    // The pointers are compared, so the lookup has to return the model's own tensor and not a copy
    // of its record.
    EXPECT_EQ(orvik_get_model_tensor(model, "output.weight"), model->output);
    // Layers count from 0, so block 5 is the last of the 6.
    EXPECT_EQ(orvik_get_model_tensor(model, "blk.5.ffn_down.weight"), model->layers[5].ffn_down);
    // The whole name must match; the start of an existing name finds nothing.
    EXPECT_EQ(orvik_get_model_tensor(model, "output"), nullptr);
}

TEST(LibraryEntryPoints, VocabularyWrappers) {
    auto record                    = record_model();
    // A reference into the record, so that the values set here are the ones the wrappers read
    // through the model pointer.
    orvik_vocab & vocab            = record->vocab;
    vocab.special_bos_id           = 11;
    vocab.special_eos_id           = 12;
    vocab.special_eot_id           = 13;
    // Stays unset on purpose: the wrapper must hand on -1 unchanged.
    vocab.special_sep_id           = -1;
    // The end-of-generation query looks in this set and not at the two single ids, so it has to
    // list both of them.
    vocab.special_eog_ids          = { 12, 13 };
    vocab.tokenizer_add_bos        = true;
    vocab.tokenizer_add_eos        = false;

    const orvik_model * model = record.get();
    EXPECT_EQ(orvik_token_bos(model), 11);
    EXPECT_EQ(orvik_token_eos(model), 12);
    EXPECT_EQ(orvik_token_eot(model), 13);
    EXPECT_EQ(orvik_token_sep(model), -1);
    EXPECT_TRUE(orvik_token_is_eog(model, 12));
    EXPECT_TRUE(orvik_token_is_eog(model, 13));
    EXPECT_FALSE(orvik_token_is_eog(model, 11));
    // The value for a missing token must not count as an end of generation, although the separator
    // has that value here.
    EXPECT_FALSE(orvik_token_is_eog(model, -1));
    EXPECT_TRUE(orvik_add_bos_token(model));
    EXPECT_FALSE(orvik_add_eos_token(model));
}

TEST(LibraryEntryPoints, MetadataValuesWithSnprintfSemantics) {
    orvik_model * model = tiny_model();
    struct row {
        const char * key;
        size_t       buf_size;
        int32_t      result;
        const char * text; // null: the buffer is left alone
    };
    // The name has 10 characters. A buffer of 5 takes "tiny" and a terminator, yet the result is
    // still 10, so a caller can detect the cut. A size of 0 writes nothing. A missing key returns
    // -1 and leaves an empty string if there is room for it. The block count is a number in the
    // file and comes back as text.
    const row rows[] = {
        { "general.name", 64, 10, "tiny-orvik" },
        { "general.name", 5, 10, "tiny" },
        { "general.name", 0, 10, nullptr },
        { "orvik.block_count", 64, 1, "6" },
        { "no.such.key", 64, -1, "" },
        { "no.such.key", 0, -1, nullptr },
    };
    for (const auto & r : rows) {
        char buf[64];
        // The filling contains no zero byte, so the string comparison below works only if the call
        // wrote its own terminator.
        std::memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(orvik_model_meta_val_str(model, r.key, buf, r.buf_size), r.result) << r.key << " " << r.buf_size;
        if (r.text) {
            EXPECT_STREQ(buf, r.text) << r.key << " " << r.buf_size;
        } else {
            // With a size of 0 even the first byte is out of bounds for the call.
            EXPECT_EQ(buf[0], 'x');
        }
    }
}

// ---- graph inputs -----------------------------------------------------------------------------

// Input tensors in host memory, as the scheduler would allocate them, and a micro-batch
// of the simple split over the test's own arrays.
class Inputs : public ::testing::Test {
protected:
    // Declared before the context, which is built from it, so that members are destroyed in the
    // needed order: the context first, then the model.
    std::unique_ptr<orvik_model>   model = record_model();
    std::unique_ptr<orvik_context> lctx;

    // Holds the tensors' descriptions, while the buffer below holds their data. The tensors in the
    // context are plain pointers into this arena.
    vexo_context_ptr        arena;
    vexo_backend_buffer_ptr buffer;

    // These five arrays stand behind the pointers of the micro-batch, which owns nothing itself;
    // they must stay unchanged as long as it is used.
    std::vector<orvik_pos>      pos;
    std::vector<int32_t>        n_seq_id;
    // The sequence ids of each token. The array seq_id points into these inner vectors, one
    // pointer per token.
    std::vector<std::vector<orvik_seq_id>> ids;
    std::vector<orvik_seq_id *> seq_id;
    std::vector<int8_t>         output;

    void SetUp() override {
        // Four values per embedding keep the encoder rows short enough to write out in a test.
        model->hparams.n_embd = 4;
        lctx                  = std::make_unique<orvik_context>(*model);
        // Clears all parameters, so a test has only the settings named here and those it adds
        // itself.
        lctx->cparams         = {};
        lctx->cparams.causal_attn  = true;
        lctx->cparams.pooling_type = ORVIK_POOLING_TYPE_NONE;

        // Room for 32 tensor descriptions and no data, so a tensor has no memory to write to until
        // allocate() has run.
        vexo_init_params params = { 32 * vexo_tensor_overhead(), nullptr, true };
        arena.reset(vexo_init(params));
    }

    // Must be called before allocate(), which places only the tensors that exist by then. With one
    // size given the tensor is a single row.
    vexo_tensor * tensor(vexo_type type, int64_t ne0, int64_t ne1 = 1) {
        return vexo_new_tensor_2d(arena.get(), type, ne0, ne1);
    }

    // Places every tensor made so far in one host buffer.
    void allocate() { buffer.reset(vexo_backend_alloc_ctx_tensors_from_buft(arena.get(), vexo_backend_cpu_buffer_type())); }

    // Cells holding the positions, each in the given sequences.
    void cells(uint32_t size, const std::vector<std::pair<orvik_pos, std::vector<orvik_seq_id>>> & held) {
        // The size of the whole cache. The window that the masks cover, kv_self.n, is set by each
        // test and may be smaller.
        lctx->kv_self.size = size;
        // Replaces all the cells, so nothing from an earlier call remains and cells without an
        // entry are empty.
        lctx->kv_self.cells.assign(size, orvik_kv_cell());
        // Entry i goes to cell i, which is what lets the tests read a mask column as a cell
        // number. The list must not be longer than the cache.
        for (size_t i = 0; i < held.size(); ++i) {
            lctx->kv_self.cells[i].pos = held[i].first;
            lctx->kv_self.cells[i].seq_id.insert(held[i].second.begin(), held[i].second.end());
        }
    }

    // One token per run: (position, sequence ids, output flag).
    orvik_ubatch ubatch(const std::vector<std::tuple<orvik_pos, std::vector<orvik_seq_id>, bool>> & tokens) {
        // A second call reuses the arrays, so a micro-batch from an earlier call is no longer
        // valid after it.
        pos.clear();
        n_seq_id.clear();
        ids.clear();
        seq_id.clear();
        output.clear();
        for (const auto & t : tokens) {
            pos.push_back(std::get<0>(t));
            ids.push_back(std::get<1>(t));
            n_seq_id.push_back((int32_t) std::get<1>(t).size());
            output.push_back(std::get<2>(t));
        }
        // A loop of its own, after the list is complete, so that no pointer is taken while the
        // outer vector can still grow and move its elements.
        for (auto & s : ids) {
            seq_id.push_back(s.data());
        }
        const uint32_t n = (uint32_t) tokens.size();
        // Filled by position, so the values must follow the order in which the structure declares
        // its members. The numbers n, 1, n describe n tokens as n runs of one token each. The
        // pointers lead into the fixture's arrays, so the copy returned here is valid only as long
        // as those are.
        return { false, n, 1, n, nullptr, nullptr, pos.data(), n_seq_id.data(), seq_id.data(), output.data() };
    }

    // Row r of a 2-D f32 input.
    static std::vector<float> row(const vexo_tensor * t, int64_t r) {
        // Steps by whole rows of ne[0] values, which assumes that rows lie next to each other
        // without gaps, as in a freshly made tensor.
        const float * data = (const float *) t->data + r * t->ne[0];
        return std::vector<float>(data, data + t->ne[0]);
    }
};

const float inf = INFINITY;

// a row of n entries: 0 for the first `visible`, -inf for the rest
std::vector<float> visible_prefix(size_t n, size_t visible) {
    // The mask is added to attention scores before the softmax, where -inf gives a weight of zero
    // and 0 changes nothing. The number of visible entries must not exceed n.
    std::vector<float> r(n, -inf);
    std::fill(r.begin(), r.begin() + visible, 0.0f);
    return r;
}

TEST_F(Inputs, CausalMaskOverTheCacheWindow) {
    // sequence 0 in cells 0..6 at positions 0..6, a micro-batch of the tokens at 5 and 6
    cells(64, { { 0, { 0 } }, { 1, { 0 } }, { 2, { 0 } }, { 3, { 0 } }, { 4, { 0 } }, { 5, { 0 } }, { 6, { 0 } } });
    // Half of the 64 cells. The mask must follow this window, so it has 32 columns, not 64.
    lctx->kv_self.n   = 32;
    lctx->n_outputs   = 1;
    // 32 rows for a micro-batch of two tokens: the rows are padded, and the unused ones must be
    // filled too.
    lctx->inp_KQ_mask = tensor(VEXO_TYPE_F32, 32, 32);
    lctx->inp_out_ids = tensor(VEXO_TYPE_I32, 1);
    allocate();

    orvik_set_inputs(*lctx, ubatch({ { 5, { 0 }, false }, { 6, { 0 }, true } }));

    // The token at position 5 sees the cells at positions 0 to 5, itself included, which makes
    // six. Cell 6 is already in the cache but lies in its future.
    EXPECT_EQ(row(lctx->inp_KQ_mask, 0), visible_prefix(32, 6));
    EXPECT_EQ(row(lctx->inp_KQ_mask, 1), visible_prefix(32, 7));
    // The padding rows belong to no token. Each must be -inf throughout, since memory that was
    // never written could hold anything.
    for (int r = 2; r < 32; ++r) {
        EXPECT_EQ(row(lctx->inp_KQ_mask, r), visible_prefix(32, 0)) << "padding row " << r;
    }
    // the only output is the last token
    EXPECT_EQ(((int32_t *) lctx->inp_out_ids->data)[0], 1);
}

TEST_F(Inputs, SlidingWindowSharedCellsAndAlibi) {
    model->hparams.n_swa = 4;
    // cells 0..6 at positions 0..6; cell 3 belongs to sequences 0 and 1, cell 5 to sequence 1 only
    cells(32, { { 0, { 0 } }, { 1, { 0 } }, { 2, { 0 } }, { 3, { 0, 1 } }, { 4, { 0 } }, { 5, { 1 } }, { 6, { 0 } } });
    // The window covers the whole cache here, so the differences between the two masks come from
    // the sliding window alone.
    lctx->kv_self.n       = 32;
    lctx->n_outputs       = 2;
    lctx->inp_KQ_mask     = tensor(VEXO_TYPE_F32, 32, 32);
    lctx->inp_KQ_mask_swa = tensor(VEXO_TYPE_F32, 32, 32);
    lctx->inp_out_ids     = tensor(VEXO_TYPE_I32, 2);
    allocate();

    // Kept in a variable because it is used twice; row 0 is the token of sequence 0 at position 6
    // and row 1 that of sequence 1 at position 5.
    const orvik_ubatch ub = ubatch({ { 6, { 0 }, true }, { 5, { 1 }, true } });
    orvik_set_inputs(*lctx, ub);

    std::vector<float> seq0 = visible_prefix(32, 7);
    // Cell 5 has an earlier position but belongs to sequence 1 alone, so position is not enough to
    // make it visible.
    seq0[5]                 = -inf;
    EXPECT_EQ(row(lctx->inp_KQ_mask, 0), seq0);
    // positions 0..2 are 4 or more behind 6
    std::vector<float> seq0_swa = seq0;
    // Cell 3 is 6 - 3 = 3 positions behind and stays visible in a window of 4; cell 2 is 4 behind
    // and drops out.
    seq0_swa[0] = seq0_swa[1] = seq0_swa[2] = -inf;
    EXPECT_EQ(row(lctx->inp_KQ_mask_swa, 0), seq0_swa);
    // the token of sequence 1 sees the shared cell and its own
    std::vector<float> seq1(32, -inf);
    // A cell can belong to several sequences at once, so cell 3 appears in the rows of both.
    seq1[3] = seq1[5] = 0.0f;
    EXPECT_EQ(row(lctx->inp_KQ_mask, 1), seq1);
    EXPECT_EQ(((int32_t *) lctx->inp_out_ids->data)[0], 0);
    EXPECT_EQ(((int32_t *) lctx->inp_out_ids->data)[1], 1);

    // ALiBi: minus the distance where visible
    model->hparams.use_alibi = true;
    // The same tensors are written again, so every entry must be set anew and none may depend on
    // what the first call left.
    orvik_set_inputs(*lctx, ub);
    const std::vector<float> alibi = row(lctx->inp_KQ_mask, 0);
    // Position 6 against position 0 gives -6, a penalty that grows with the distance and takes the
    // place of the plain 0.
    EXPECT_EQ(alibi[0], -6.0f);
    EXPECT_EQ(alibi[3], -3.0f);
    EXPECT_EQ(alibi[6], 0.0f);
    // A hidden cell stays at -inf. Its distance of 1 must not turn it into a visible -1.
    EXPECT_EQ(alibi[5], -inf);
}

TEST_F(Inputs, BidirectionalMaskWithinTheMicroBatch) {
    // a non-causal context over a causal model: rows as long as the cache window
    lctx->cparams.causal_attn = false;
    // The cache holds nothing, which shows that this mask is built from the tokens of the
    // micro-batch and not from the cells.
    cells(32, {});
    lctx->kv_self.n   = 32;
    lctx->n_outputs   = 3;
    lctx->inp_KQ_mask = tensor(VEXO_TYPE_F32, 32, 32);
    lctx->inp_out_ids = tensor(VEXO_TYPE_I32, 3);
    allocate();

    orvik_set_inputs(*lctx, ubatch({ { 0, { 0 }, true }, { 1, { 1 }, true }, { 2, { 0 }, true } }));

    // Columns 0 to 2 stand for the three tokens, and columns 3 to 31 are only there to fill the
    // row up to the window, so they stay at -inf.
    std::vector<float> seq0(32, -inf);
    seq0[0] = seq0[2] = 0.0f;
    std::vector<float> seq1(32, -inf);
    seq1[1] = 0.0f;
    EXPECT_EQ(row(lctx->inp_KQ_mask, 0), seq0); // a token sees the later token of its sequence too
    EXPECT_EQ(row(lctx->inp_KQ_mask, 1), seq1);
    EXPECT_EQ(row(lctx->inp_KQ_mask, 2), seq0);
    // With all three tokens marked as outputs, each output row refers to the token of the same
    // index.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(((int32_t *) lctx->inp_out_ids->data)[i], i);
    }
}

TEST_F(Inputs, OutputRowsWithoutFlags) {
    cells(32, {});
    lctx->n_outputs   = 1;
    lctx->inp_out_ids = tensor(VEXO_TYPE_I32, 1);
    allocate();

    orvik_ubatch ub = ubatch({ { 0, { 0 }, false }, { 1, { 0 }, false }, { 2, { 0 }, false } });
    // Without an array of flags a single output means the last token, which has index 2 here.
    ub.output       = nullptr;
    orvik_set_inputs(*lctx, ub);
    EXPECT_EQ(((int32_t *) lctx->inp_out_ids->data)[0], 2);
}

TEST_F(Inputs, PoolingInputs) {
    lctx->cparams.embeddings = true;
    cells(32, {});
    // Equal to the number of tokens, as all seven are marked as outputs.
    lctx->n_outputs   = 7;
    lctx->inp_out_ids = tensor(VEXO_TYPE_I32, 7);
    lctx->inp_mean    = tensor(VEXO_TYPE_F32, 7, 7);
    lctx->inp_cls     = tensor(VEXO_TYPE_I32, 7);
    allocate();

    // three tokens of sequence 0, then two of sequence 1 at positions 1 and 0, then two of
    // sequence 0 again at positions 3 and 3
    const orvik_ubatch ub = ubatch({ { 0, { 0 }, true }, { 1, { 0 }, true }, { 2, { 0 }, true }, { 1, { 1 }, true },
                                     { 0, { 1 }, true }, { 3, { 0 }, true }, { 3, { 0 }, true } });
    // Taken after the allocation and used for both later calls, which write into the same tensor
    // and do not move it.
    const int32_t * cls = (const int32_t *) lctx->inp_cls->data;

    lctx->cparams.pooling_type = ORVIK_POOLING_TYPE_MEAN;
    orvik_set_inputs(*lctx, ub);
    // Sequence 0 has five tokens, at indexes 0, 1, 2, 5 and 6. They need not be adjacent, so the
    // count has to be complete before the weights are written.
    const float fifth = 1.0f / 5.0f;
    EXPECT_EQ(row(lctx->inp_mean, 0), (std::vector<float> { fifth, fifth, fifth, 0, 0, fifth, fifth }));
    // The row is chosen by the sequence id. The two tokens of sequence 1 weigh 1/2 each, so
    // multiplying the row with the token embeddings gives their mean.
    EXPECT_EQ(row(lctx->inp_mean, 1), (std::vector<float> { 0, 0, 0, 0.5f, 0.5f, 0, 0 }));
    for (int r = 2; r < 7; ++r) {
        EXPECT_EQ(row(lctx->inp_mean, r), std::vector<float>(7, 0.0f));
    }

    // CLS: the row of each sequence's position-0 token; the unused entries 0
    lctx->cparams.pooling_type = ORVIK_POOLING_TYPE_CLS;
    orvik_set_inputs(*lctx, ub);
    // For sequence 1 the token at position 0 is the second of its two, at index 4. Taking the
    // first token found would give 3.
    EXPECT_EQ(std::vector<int32_t>(cls, cls + 7), (std::vector<int32_t> { 0, 4, 0, 0, 0, 0, 0 }));

    // LAST: the row of each sequence's highest position, the later one of a tie
    lctx->cparams.pooling_type = ORVIK_POOLING_TYPE_LAST;
    orvik_set_inputs(*lctx, ub);
    // Sequence 0 reaches position 3 twice, at indexes 5 and 6, and the later one counts. Sequence
    // 1 has its highest position at index 3, although its last token in the batch is at index 4.
    EXPECT_EQ(std::vector<int32_t>(cls, cls + 7), (std::vector<int32_t> { 6, 3, 0, 0, 0, 0, 0 }));
}

TEST_F(Inputs, RelativePositionBuckets) {
    model->hparams.n_rel_attn_bkts = 32;

    // decoding: one-directional, keys in the cache seen from a query at position 300
    const std::vector<int> distances = { 0, 1, 7, 8, 15, 16, 20, 50, 100, 127, 128, 200, -1 };
    // The first 16 distances have a bucket each; larger ones share buckets on a logarithmic scale
    // up to 128. Distance 20 gives 16 + 16 * ln(20/16) / ln(128/16) = 17.7, cut to 17. From 128 on
    // the last bucket, 31, is used. The distance -1 is a key after the query, which
    // one-directional buckets do not tell apart from 0.
    const std::vector<int> expected  = { 0, 1, 7, 8, 15, 16, 17, 24, 30, 31, 31, 31, 0 };
    std::vector<std::pair<orvik_pos, std::vector<orvik_seq_id>>> held;
    for (int d : distances) {
        // Turns each distance into the position of a key, so distance 20 becomes 280 and -1
        // becomes 301.
        held.push_back({ 300 - d, { 0 } });
    }
    cells(32, held);
    lctx->kv_self.n      = 32;
    lctx->n_outputs      = 1;
    lctx->inp_out_ids    = tensor(VEXO_TYPE_I32, 1);
    lctx->inp_pos_bucket = tensor(VEXO_TYPE_I32, 32, 2);
    // Made now although only the second half uses it, because tensors created after allocate()
    // would have no data.
    vexo_tensor * enc    = tensor(VEXO_TYPE_I32, 2, 2);
    allocate();

    orvik_set_inputs(*lctx, ubatch({ { 300, { 0 }, true } }));
    const int32_t * data = (const int32_t *) lctx->inp_pos_bucket->data;
    // Compares the 13 held cells in the first row; the other cells of the window hold no key.
    for (size_t i = 0; i < distances.size(); ++i) {
        EXPECT_EQ(data[i], expected[i]) << "distance " << distances[i];
    }

    // encoding: bidirectional over the micro-batch, half the buckets for each direction
    lctx->is_encoding    = true;
    lctx->inp_pos_bucket = enc;
    lctx->n_outputs      = 2;
    // Removes the request for output rows, since the tensor made for one output would not fit the
    // two of this micro-batch.
    lctx->inp_out_ids    = nullptr;
    lctx->cparams.pooling_type = ORVIK_POOLING_TYPE_MEAN; // no output rows for the encoder here
    // The model and the context each have a causal setting, and the encoder case needs both of
    // them off.
    model->hparams.causal_attn = false;
    lctx->cparams.causal_attn  = false;
    orvik_set_inputs(*lctx, ubatch({ { 0, { 0 }, true }, { 10, { 0 }, true } }));
    const int32_t * e = (const int32_t *) enc->data;
    // Rows are queries and columns are keys. With 16 buckets per direction, 8 are exact, and
    // distance 10 gives 8 + 8 * ln(10/8) / ln(128/8) = 8.6, cut to 8. A key after the query adds
    // 16.
    EXPECT_EQ(e[0 * 2 + 1], 16 + 8); // query 0, key 10 after it
    EXPECT_EQ(e[1 * 2 + 0], 8);      // query 10, key 10 before it
    // A token's distance to itself is 0 and counts as the direction without the offset.
    EXPECT_EQ(e[0], 0);
}

TEST_F(Inputs, RecurrentStateMaps) {
    cells(4, { { 3, { 0 } }, { 5, { 1 } } });
    lctx->kv_self.recurrent    = true;
    // Together with n = 2 this selects cells 0 and 1, so entry i of both maps belongs to cell head
    // + i.
    lctx->kv_self.head         = 0;
    lctx->kv_self.n            = 2;
    lctx->kv_self.cells[0].src = 0;  // a kept state
    lctx->kv_self.cells[1].src = -1; // a state to clear
    lctx->n_outputs            = 2;
    lctx->inp_out_ids          = tensor(VEXO_TYPE_I32, 2);
    lctx->inp_s_mask           = tensor(VEXO_TYPE_F32, 1, 2);
    lctx->inp_s_copy           = tensor(VEXO_TYPE_I32, 2);
    allocate();

    orvik_set_inputs(*lctx, ubatch({ { 4, { 0 }, true }, { 6, { 1 }, true } }));
    const float *   mask = (const float *) lctx->inp_s_mask->data;
    const int32_t * copy = (const int32_t *) lctx->inp_s_copy->data;
    // The mask is a factor for the stored state: 1 keeps it and 0 clears it for a sequence that
    // starts afresh.
    EXPECT_EQ(mask[0], 1.0f);
    EXPECT_EQ(mask[1], 0.0f);
    EXPECT_EQ(copy[0], 0);
    // A cell without a source is copied from itself. Its state is cleared by the mask, so the copy
    // only needs an index that is valid.
    EXPECT_EQ(copy[1], 1);
    // The call also changes the cache: the source is set to the cell itself, and the next
    // micro-batch then finds a kept state instead of clearing it again.
    EXPECT_EQ(lctx->kv_self.cells[1].src, 1);

    // a source from elsewhere is copied once; one past the cache counts as none
    lctx->kv_self.cells[0].src = 1;
    lctx->kv_self.cells[1].src = 4;
    // An input that the graph does not use is null and is skipped; the copy map must still be
    // written without it.
    lctx->inp_s_mask           = nullptr;
    orvik_set_inputs(*lctx, ubatch({ { 4, { 0 }, true }, { 6, { 1 }, true } }));
    EXPECT_EQ(copy[0], 1);
    // The cache has 4 cells, so index 4 lies just past the end and the cell falls back to itself.
    EXPECT_EQ(copy[1], 1);
    // The source is reset after use. Otherwise the next micro-batch would copy the state from cell
    // 1 again and overwrite what this one computed.
    EXPECT_EQ(lctx->kv_self.cells[0].src, 0);
    EXPECT_EQ(lctx->kv_self.cells[1].src, 1);
}

TEST_F(Inputs, EncoderOutputAndCrossMask) {
    // two encoder rows, of sequences 0 and 1
    lctx->embd_enc    = { 1, 2, 3, 4, 5, 6, 7, 8 };
    // One set of sequence ids per encoder row, so it must have as many entries as the 8 values
    // above make rows of 4.
    lctx->seq_ids_enc = { { 0 }, { 1 } };
    cells(32, { { 0, { 1 } } });
    lctx->kv_self.n         = 32;
    lctx->n_outputs         = 1;
    lctx->inp_out_ids       = tensor(VEXO_TYPE_I32, 1);
    lctx->inp_embd_enc      = tensor(VEXO_TYPE_F32, 4, 2);
    // The columns are the encoder's rows and not cache cells; the rows are padded to 32 as in the
    // ordinary mask.
    lctx->inp_KQ_mask_cross = tensor(VEXO_TYPE_F32, 2, 32);
    allocate();

    orvik_set_inputs(*lctx, ubatch({ { 0, { 1 }, true } }));
    EXPECT_EQ(row(lctx->inp_embd_enc, 1), (std::vector<float> { 5, 6, 7, 8 }));
    // The decoder's token belongs to sequence 1, so it may look at encoder row 1 and not at row 0.
    // The match is by sequence id alone, and no positions are compared.
    EXPECT_EQ(row(lctx->inp_KQ_mask_cross, 0), (std::vector<float> { -inf, 0.0f }));
    for (int r = 1; r < 32; ++r) {
        EXPECT_EQ(row(lctx->inp_KQ_mask_cross, r), (std::vector<float> { -inf, -inf })) << "padding row " << r;
    }
}

} // namespace
