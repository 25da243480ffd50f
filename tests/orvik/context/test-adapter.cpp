// LoRA adapter files and control vectors on the tiny model: adapters loaded
// from files written here and attached with scales, and control vectors
// applied over layer ranges, checked against the double-precision reference
// forward pass with the same low-rank terms and layer additions; damaged,
// hostile and mismatched adapter files refused with their message and
// without a trace in the model or the context.
#include "orvik-adapter.h"
#include "orvik-context.h"
#include "orvik.h"
#include "orvik/graph/forward-harness.h"
#include "orvik/graph/reference-forward.h"
#include "orvik/orvik-test.h"
#include "support/adapter-files.h"
#include "support/arch-fixtures.h"
#include "support/temp-files.h"
#include "support/vexf-writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace orvik_forward;
using orvik_test::log_capture;
using test_support::temp_file;
using adapter_files::lora_pair;
using adapter_files::make_pair;
using adapter_files::values;

// The initializer runs before main, which registers the environment in time for the test run.
// GoogleTest owns and deletes the object; the pointer is there just to give the call a place at
// namespace scope.
const testing::Environment * const quiet = testing::AddGlobalTestEnvironment(new orvik_test::quiet_log_environment);

const char * const TINY = "tiny-orvik-f32.vexf";

// The tiny model and its reference, loaded once for the whole program.
orvik_model * tiny() {
    // A function-local static loads at the first call and is shared by the tests after it, so a
    // test that leaves an adapter registered on this model would disturb the later checks that its
    // adapter set is empty. The capture lives inside the lambda, so it ends with the load.
    static model_ptr model = [] {
        log_capture quiet;
        return load_model(models_dir() + "/" + TINY);
    }();
    return model.get();
}

// Handed out as const because every expectation starts from it; ref_with changes a copy.
const orvik_ref::model & tiny_ref() {
    static const orvik_ref::model ref = orvik_ref::load_model(models_dir() + "/" + TINY);
    return ref;
}

const std::vector<int32_t> & tokens() {
    // Nine ids decoded in calls of 4 give calls of 4, 4 and 1 tokens, so a full batch, a continued
    // one and a single token are all exercised. The ids must stay below the vocabulary size; 3999
    // is the last one of 4000.
    static const std::vector<int32_t> t = { 1, 312, 977, 45, 2048, 731, 15, 3999, 600 };
    return t;
}

// The logits of every token of the prompt, decoded from an empty cache in calls of 4.
std::vector<std::vector<float>> logits_of(orvik_context * ctx) {
    // The tests call this repeatedly on one context. Without the clear, the cells of the previous
    // run would still be in the cache and the prompt would no longer start from nothing, as the
    // reference does.
    orvik_kv_cache_clear(ctx);
    return decode_rows(ctx, (int) tiny_ref().n_vocab, tokens(), { 4 });
}

// The reference matrix of a weight name of the tiny model.
orvik_ref::matrix & ref_weight(orvik_ref::model & m, const std::string & name) {
    // The result refers into m, so the caller can add to the weight in place. The output weight is
    // handled first because its name has no layer number to parse.
    if (name == "output.weight") {
        return m.output;
    }
    // For "blk.2.ffn_down.weight" the character at 4 gives layer 2 and the text from 6 on is
    // "ffn_down.weight". A layer number of two digits would shift the rest of the name, so pairs
    // must stay within layers 0 to 9; at() throws for a layer the model lacks.
    const int il = name[4] - '0'; // "blk.N." with one digit
    orvik_ref::layer & L = m.layers.at(il);
    const std::string kind = name.substr(6);
    if (kind == "attn_q.weight")      return L.wq;
    if (kind == "attn_k.weight")      return L.wk;
    if (kind == "attn_v.weight")      return L.wv;
    if (kind == "attn_output.weight") return L.wo;
    if (kind == "ffn_up.weight")      return L.ffn_up;
    if (kind == "ffn_gate.weight")    return L.ffn_gate;
    if (kind == "ffn_down.weight")    return L.ffn_down;
    // Throwing makes a pair on an unmapped weight fail the test instead of leaving its term out of
    // the expectation unnoticed.
    throw std::runtime_error("no reference matrix for " + name);
}

// An attached adapter in the reference: its pairs, alpha and scale.
struct attached {
    // Not owned: the list has to outlive every ref_with call that uses this entry, so the tests
    // keep their pair lists in variables of their own.
    const std::vector<lora_pair> * pairs;
    float                          alpha;
    float                          scale;
};

orvik_ref::model ref_with(const std::vector<attached> & adapters) {
    // The low-rank terms are added straight into a copy of the weights, so the plain reference
    // forward pass needs no notion of adapters. Terms on the same weight add up, whichever adapter
    // they come from.
    orvik_ref::model m = tiny_ref();
    for (const attached & ad : adapters) {
        for (const lora_pair & p : *ad.pairs) {
            // Alpha 16, scale 0.5 and rank 4 give 16 * 0.5 / 4 = 2. An alpha of 0 stands for a
            // file without the key, and then the scale is used alone, with no division by the
            // rank.
            const double factor = ad.alpha != 0.0f ? (double) ad.alpha * ad.scale / (double) p.rank : ad.scale;
            orvik_ref::add_low_rank(ref_weight(m, p.weight), p.a, p.b, p.rank, factor);
        }
    }
    return m;
}

const double TOL = 1e-4; // of the largest logit: F32 products over widths of 256 and 688

std::vector<lora_pair> pairs_one() {
    // One attention weight, one feed-forward weight and the output weight, all of rank 4. The last
    // two are not square, so swapped sizes would show.
    return { make_pair("blk.0.attn_q.weight", 256, 256, 4, 1), make_pair("blk.2.ffn_down.weight", 688, 256, 4, 2),
             make_pair("output.weight", 256, 4000, 4, 3) };
}

std::vector<lora_pair> pairs_two() {
    // The ranks 2, 8 and 3 differ, so a factor computed from one rank for the whole adapter would
    // not match. The first weight is also in pairs_one, which makes two adapters meet on a single
    // matrix.
    return { make_pair("blk.0.attn_q.weight", 256, 256, 2, 4), make_pair("blk.4.attn_v.weight", 256, 128, 8, 5),
             make_pair("blk.5.ffn_gate.weight", 256, 688, 3, 6) };
}

struct adapter_deleter {
    // Freeing also takes the adapter out of its model's lora_adapters set, so this deleter is what
    // keeps the shared model clean between tests, even when an assertion leaves a test early.
    void operator()(orvik_lora_adapter * adapter) const { orvik_lora_adapter_free(adapter); }
};
using adapter_ptr = std::unique_ptr<orvik_lora_adapter, adapter_deleter>;

adapter_ptr load_adapter(const temp_file & file, orvik_model * model = tiny()) {
    // The capture swallows the load's messages, so a test that wants to read them has to call
    // orvik_lora_adapter_init itself. A failed load comes back as a null pointer for the caller to
    // assert on.
    log_capture quiet;
    return adapter_ptr(orvik_lora_adapter_init(model, file.c_str()));
}

context_ptr quiet_context(const context_options & o = {}) {
    log_capture quiet;
    return new_context(tiny(), o);
}

// ---- LoRA adapters ---------------------------------------------------------------------

// Two adapters (one with alpha 16, one without) attached, rescaled and
// cleared; at every step the logits follow the reference with the same terms.
TEST(LoraAdapter, AttachedAdaptersFollowTheReference) {
    // The steps below store pointers to these two lists, so both must live as long as the step
    // table.
    const std::vector<lora_pair> p1 = pairs_one(), p2 = pairs_two();
    const temp_file f1(adapter_files::lora_writer(p1, 16.0f).to_bytes());
    const temp_file f2(adapter_files::lora_writer(p2, std::nullopt).to_bytes());
    adapter_ptr a1_ptr = load_adapter(f1);
    adapter_ptr a2_ptr = load_adapter(f2);
    orvik_lora_adapter * a1 = a1_ptr.get();
    orvik_lora_adapter * a2 = a2_ptr.get();
    ASSERT_NE(a1, nullptr);
    ASSERT_NE(a2, nullptr);
    EXPECT_EQ(a1->alpha, 16.0f);
    // The missing key reads back as 0, the same value ref_with takes to mean the scale alone.
    EXPECT_EQ(a2->alpha, 0.0f);

    context_ptr ctx = quiet_context();
    ASSERT_NE(ctx, nullptr);

    // Each change acts on what the earlier steps left in the context, while expected lists the
    // complete set of attached adapters after it. The order of the table therefore matters.
    struct step {
        const char *                           what;
        std::function<void()>                  change;
        std::vector<attached>                  expected;
    };
    // In the third step the factor of the first adapter must go from 16 * 0.5 / 4 = 2 to 16 *
    // -1.25 / 4 = -5. If setting it again added a second entry, the sum would be -3 and the logits
    // would not match.
    const std::vector<step> steps = {
        { "first adapter at 0.5", [&] { EXPECT_EQ(orvik_lora_adapter_set(ctx.get(), a1, 0.5f), 0); },
          { { &p1, 16.0f, 0.5f } } },
        { "second adapter too (no alpha: the scale alone)", [&] { EXPECT_EQ(orvik_lora_adapter_set(ctx.get(), a2, 1.5f), 0); },
          { { &p1, 16.0f, 0.5f }, { &p2, 0.0f, 1.5f } } },
        { "first adapter set again: one entry, the new scale", [&] { EXPECT_EQ(orvik_lora_adapter_set(ctx.get(), a1, -1.25f), 0); },
          { { &p1, 16.0f, -1.25f }, { &p2, 0.0f, 1.5f } } },
        { "cleared", [&] { orvik_lora_adapter_clear(ctx.get()); }, {} },
    };
    for (const step & s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        expect_logits_close(logits_of(ctx.get()), orvik_ref::forward(ref_with(s.expected), tokens()), TOL);
    }
    EXPECT_TRUE(ctx->lora_adapters.empty());

    // the adapters stay loaded after clearing and leave with orvik_lora_adapter_free
    EXPECT_EQ(tiny()->lora_adapters.count(a1), 1u);
    // The context has already dropped both adapters, so freeing them here leaves it no dangling
    // entries.
    a1_ptr.reset();
    a2_ptr.reset();
    // Freeing null has to be accepted and do nothing.
    orvik_lora_adapter_free(nullptr);
    EXPECT_TRUE(tiny()->lora_adapters.empty());
}

// A successful load reports one buffer per buffer type and twice the pairs as tensors.
TEST(LoraAdapter, LoadReportsItsBufferAndTensorCount) {
    const temp_file file(adapter_files::lora_writer(pairs_one(), 8.0f).to_bytes());
    log_capture     log;
    // Called directly and not through load_adapter, whose own capture would take the messages this
    // test reads.
    adapter_ptr     adapter(orvik_lora_adapter_init(tiny(), file.c_str()));
    ASSERT_NE(adapter, nullptr);
    EXPECT_TRUE(log.has("orvik_lora_adapter_init_internal: loading lora adapter from '" + file.path() + "' ..."));
    // The three lines are the loading message, the buffer size and the tensor count; a second
    // buffer would add a line.
    EXPECT_EQ(log.starting_with("orvik_lora_adapter_init_internal: ").size(), 3u) << log.all();
    EXPECT_TRUE(log.has("LoRA buffer size =")) << log.all();
    // Three pairs of two factors each make 6 tensors.
    EXPECT_TRUE(log.has("orvik_lora_adapter_init_internal: loaded 6 tensors from lora file\n")) << log.all();
    EXPECT_EQ(adapter->ab_map.size(), 3u);
    EXPECT_EQ(adapter->bufs.size(), 1u);
}

// With flash attention on, attaching is refused and graphs stay without the adapter.
TEST(LoraAdapter, FlashAttentionRefusesAttaching) {
    const temp_file file(adapter_files::lora_writer(pairs_one(), 8.0f).to_bytes());
    adapter_ptr     adapter = load_adapter(file);
    ASSERT_NE(adapter, nullptr);
    context_options o;
    o.flash_attn    = true;
    o.cache_type    = VEXO_TYPE_F16;
    context_ptr ctx = quiet_context(o);
    ASSERT_NE(ctx, nullptr);

    // Taken before the attempt, to show afterwards that the refusal changed nothing.
    const auto before = logits_of(ctx.get());
    {
        log_capture log;
        EXPECT_EQ(orvik_lora_adapter_set(ctx.get(), adapter.get(), 1.0f), -1);
        EXPECT_TRUE(log.has("orvik_lora_adapter_set: flash_attn is not compatible with LoRA\n", VEXO_LOG_LEVEL_ERROR));
    }
    EXPECT_TRUE(ctx->lora_adapters.empty());
    // Compared for equality and not within a tolerance: the same context repeats the same calls,
    // so a difference in the last bit would already mean that something was attached.
    EXPECT_EQ(logits_of(ctx.get()), before);
}

// An adapter made for one model attaches to a context of another only where it fits:
// the same architecture and the same shape for every weight it changes.
TEST(LoraAdapter, AdapterOfAnotherModelMustFit) {
    // A null refusal means the adapter must attach; otherwise the text is what follows the
    // function name in the error message. The pairs live in the table because the reference reads
    // them through a pointer.
    struct model_case {
        const char *        name;
        vexf_test::bytes    model_file;
        std::vector<lora_pair> pairs;
        const char *        arch;
        const char *        refusal; // null: attaches
    };
    // Loading against the half-precision model and attaching to the F32 one shows that weight
    // types need not match. In the last case both the architecture and the width of 64 against 256
    // are wrong, and the architecture is the one reported.
    const std::vector<model_case> cases = {
        { "the same weights in half precision", vexf_test::read_file(models_dir() + "/tiny-orvik-f16.vexf"), pairs_one(),
          "orvik", nullptr },
        { "the same architecture, 64 wide", vexf_test::arch_fixture("orvik"),
          { make_pair("blk.0.attn_q.weight", 64, 64, 2, 7) }, "orvik",
          "adapter does not fit the context's model: tensor 'blk.0.attn_q.weight' has incorrect shape" },
        { "another architecture", vexf_test::arch_fixture("qwen2"), { make_pair("blk.0.attn_q.weight", 64, 64, 2, 7) },
          "qwen2", "adapter does not fit the context's model: adapter architecture qwen2 does not match the context's model architecture orvik" },
    };
    context_ptr ctx = quiet_context();
    ASSERT_NE(ctx, nullptr);
    // The refused cases compare against this. It stays valid through the loop because the case
    // that attaches clears its adapter again.
    const auto plain = logits_of(ctx.get());

    for (const model_case & c : cases) {
        SCOPED_TRACE(c.name);
        // The file, the model and the adapter are declared in this order so that they are
        // destroyed in reverse: the adapter goes before the model it is registered with.
        const temp_file model_file(c.model_file);
        model_ptr       other;
        {
            log_capture quiet;
            other = load_model(model_file.path());
        }
        ASSERT_NE(other, nullptr);
        const temp_file file(adapter_files::lora_writer(c.pairs, std::nullopt, c.arch).to_bytes());
        adapter_ptr     adapter = load_adapter(file, other.get());
        ASSERT_NE(adapter, nullptr);

        // Started after the loads, so what it holds comes from the attach call.
        log_capture   log;
        const int32_t rc = orvik_lora_adapter_set(ctx.get(), adapter.get(), 1.0f);
        if (c.refusal == nullptr) {
            EXPECT_EQ(rc, 0);
            // The expectation comes from the F32 reference although the adapter was loaded against
            // another model, because the context computes with its own model's weights.
            expect_logits_close(logits_of(ctx.get()), orvik_ref::forward(ref_with({ { &c.pairs, 0.0f, 1.0f } }), tokens()),
                                TOL);
            // The adapter is freed at the end of this iteration while the context lives on.
            // Without the clear, the context would keep a pointer to a freed adapter into the next
            // case.
            orvik_lora_adapter_clear(ctx.get());
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(log.has(std::string("orvik_lora_adapter_set: ") + c.refusal + "\n", VEXO_LOG_LEVEL_ERROR))
                << log.all();
            EXPECT_TRUE(ctx->lora_adapters.empty());
            EXPECT_EQ(logits_of(ctx.get()), plain);
        }
    }
}

// Damaged, hostile and mismatched files: each refused with its message, and
// neither the model nor the context keeps a trace of it.
TEST(LoraAdapter, BadFilesAreRefusedWithoutATrace) {
    const lora_pair q    = make_pair("blk.0.attn_q.weight", 256, 256, 4, 11);
    const lora_pair down = make_pair("blk.2.ffn_down.weight", 688, 256, 4, 12);
    // Describes a tensor by name, type and sizes alone; the case with the far offset sets the
    // other fields itself.
    auto tensor = [](const std::string & name, std::vector<uint64_t> ne, vexo_type type = VEXO_TYPE_F32) {
        vexf_test::tensor_desc t;
        t.name = name;
        t.type = type;
        t.ne   = std::move(ne);
        return t;
    };
    // Writes the three keys an adapter file needs. With "adapter", "orvik" and "lora" a file gets
    // past the metadata checks, so those cases reach the tensor checks; changing one argument
    // tests that key alone.
    auto base = [](const char * type, const char * arch, const char * adapter_type) {
        vexf_test::writer w;
        w.kv("general.type", type).kv("general.architecture", arch).kv("adapter.type", adapter_type);
        return w;
    };

    // The message is searched for as a piece of the log, so it may stop early. The load failures
    // leave out the path because the temporary file's name is not known here.
    struct bad_case {
        const char *       name;
        vexf_test::bytes   file;
        std::string        message; // after "orvik_lora_adapter_init: failed to apply lora adapter: "
    };
    std::vector<bad_case> cases;
    // a good file whose last tensor's data is cut short: the checks pass, the read does not
    const vexf_test::file_image good = adapter_files::lora_writer({ q, down }, 8.0f).build();
    {
        vexf_test::writer w = base("adapter", "orvik", "lora");
        // The ranks agree at 4 and the output side is right, but the weight takes 688 inputs and
        // lora_a has 256.
        w.tensor(tensor("blk.2.ffn_down.weight.lora_a", { 256, 4 })).tensor(tensor("blk.2.ffn_down.weight.lora_b", { 4, 256 }));
        cases.push_back({ "a pair of the wrong shape", w.to_bytes(), "tensor 'blk.2.ffn_down.weight' has incorrect shape" });
    }
    {
        vexf_test::writer w = base("adapter", "orvik", "lora");
        // The inner sizes still agree, 256 and 256, so the rank comparison cannot catch this one;
        // it is the outer sizes of 4 that do not fit the weight.
        w.tensor(tensor("blk.0.attn_q.weight.lora_a", { 4, 256 })).tensor(tensor("blk.0.attn_q.weight.lora_b", { 256, 4 }));
        cases.push_back({ "a pair stored transposed", w.to_bytes(), "tensor 'blk.0.attn_q.weight' has incorrect shape" });
    }
    {
        vexf_test::writer w = base("adapter", "orvik", "lora");
        // Here the outer sizes fit the 256 by 256 weight and just the inner ones differ, 16
        // against 8, which is reported with its own message.
        w.tensor(tensor("blk.0.attn_q.weight.lora_a", { 256, 16 })).tensor(tensor("blk.0.attn_q.weight.lora_b", { 8, 256 }));
        cases.push_back({ "ranks that differ", w.to_bytes(),
                          "lora_a tensor is not transposed (hint: adapter from \"finetune\" example is no longer supported)" });
    }
    {
        vexf_test::writer w = base("adapter", "orvik", "lora");
        w.tensor(tensor("blk.0.attn_q.weight.lora_a", { 256, 4, 2 })).tensor(tensor("blk.0.attn_q.weight.lora_b", { 4, 256, 2 }));
        cases.push_back({ "factors with a third size the weight lacks", w.to_bytes(),
                          "tensor 'blk.0.attn_q.weight' has incorrect shape" });
    }
    {
        vexf_test::writer w = base("adapter", "orvik", "lora");
        // Both halves are alone. The one for layer 2 comes first in the file, yet layer 0 is
        // reported, so the order is that of the names and not of the file.
        w.tensor(tensor("blk.2.ffn_down.weight.lora_a", { 688, 4 })).tensor(tensor("blk.0.attn_q.weight.lora_b", { 4, 256 }));
        cases.push_back({ "one half of a pair missing (the first name in order is reported)", w.to_bytes(),
                          "LoRA tensor pair for 'blk.0.attn_q.weight' is missing one component" });
    }
    {
        vexf_test::writer w = base("adapter", "orvik", "lora");
        w.tensor(tensor("blk.0.attn_zz.weight.lora_a", { 256, 4 })).tensor(tensor("blk.0.attn_zz.weight.lora_b", { 4, 256 }));
        cases.push_back({ "a weight the model does not have", w.to_bytes(),
                          "LoRA tensor 'blk.0.attn_zz.weight' does not exist in base model" });
    }
    {
        vexf_test::writer w = base("adapter", "orvik", "lora");
        w.tensor(tensor(".lora_a", { 256, 4 })).tensor(tensor(".lora_b", { 4, 256 }));
        cases.push_back({ "bare suffixes: the empty base name", w.to_bytes(), "LoRA tensor '' does not exist in base model" });
    }
    {
        vexf_test::writer w = base("adapter", "orvik", "lora");
        // The sizes are exactly those of the model's weight, which leaves the name as the reason
        // for the refusal.
        w.tensor(tensor("blk.0.attn_q.weight", { 256, 256 }));
        cases.push_back({ "a tensor without a suffix", w.to_bytes(),
                          "LoRA tensor 'blk.0.attn_q.weight' has unexpected suffix" });
    }
    {
        vexf_test::writer w = base("adapter", "orvik", "lora");
        // Shapes and ranks are right and the other factor is F32, so the integer type is the one
        // thing wrong.
        w.tensor(tensor("blk.0.attn_q.weight.lora_a", { 256, 4 }, VEXO_TYPE_I32))
            .tensor(tensor("blk.0.attn_q.weight.lora_b", { 4, 256 }));
        cases.push_back({ "a factor of an integer type", w.to_bytes(),
                          "LoRA tensor 'blk.0.attn_q.weight.lora_a' of type i32 cannot be used in a matrix product" });
    }
    // The metadata cases hold no tensors; the keys alone must lead to the refusal.
    cases.push_back({ "another architecture", base("adapter", "llama", "lora").to_bytes(), "model arch and LoRA arch mismatch" });
    cases.push_back({ "an unknown architecture", base("adapter", "orvik2", "lora").to_bytes(), "model arch and LoRA arch mismatch" });
    cases.push_back({ "not an adapter", base("model", "orvik", "lora").to_bytes(),
                      "expect general.type to be 'adapter', but got: model" });
    {
        vexf_test::writer w;
        // Written by hand since base always stores general.type. The expected message ends in a
        // newline to show that nothing follows "got: ", meaning the missing key reads as empty
        // text.
        w.kv("general.architecture", "orvik").kv("adapter.type", "lora");
        cases.push_back({ "no general.type", w.to_bytes(), "expect general.type to be 'adapter', but got: \n" });
    }
    cases.push_back({ "another adapter kind", base("adapter", "orvik", "ia3").to_bytes(),
                      "expect adapter.type to be 'lora', but got: ia3" });
    {
        vexf_test::writer w;
        w.kv("general.type", uint32_t(7)).kv("general.architecture", "orvik").kv("adapter.type", "lora");
        cases.push_back({ "general.type of another type", w.to_bytes(),
                          "key general.type has wrong type u32 but expected type str" });
    }
    {
        vexf_test::writer w;
        w.kv("general.type", "adapter").kv("general.architecture", "orvik").kv("adapter.type", "lora");
        w.kv("adapter.lora.alpha", "16");
        cases.push_back({ "alpha as text", w.to_bytes(), "key adapter.lora.alpha has wrong type str but expected type f32" });
    }
    {
        vexf_test::writer w;
        w.kv("general.type", "adapter").kv("general.architecture", "orvik").kv("adapter.type", "lora");
        // The literal has no f suffix, so it is stored as f64. The value itself would be fine; the
        // stored type has to match exactly and is not converted.
        w.kv("adapter.lora.alpha", 16.0);
        cases.push_back({ "alpha as a double", w.to_bytes(), "key adapter.lora.alpha has wrong type f64 but expected type f32" });
    }
    {
        // The last factor's data is several thousand bytes long, so dropping 100 bytes damages
        // that data and leaves the header and the descriptions whole.
        vexf_test::bytes cut(good.data.begin(), good.data.end() - 100);
        cases.push_back({ "data cut short", cut, "failed to load lora adapter file from " });
    }
    {
        vexf_test::writer w = adapter_files::lora_writer({ q }, 8.0f);
        vexf_test::tensor_desc far = tensor("blk.2.ffn_down.weight.lora_a", { 688, 4 });
        // No real file reaches 2 to the power of 62 bytes. The pair before it is a good one, so
        // the refusal comes after part of the file was found in order.
        far.offset = uint64_t(1) << 62;
        far.data   = vexf_test::bytes();
        w.tensor(far).tensor(tensor("blk.2.ffn_down.weight.lora_b", { 4, 256 }));
        cases.push_back({ "an offset far past the end", w.to_bytes(), "failed to load lora adapter file from " });
    }
    {
        // Ten bytes into the descriptions the file ends, while its header still announces all the
        // tensors.
        vexf_test::bytes cut(good.data.begin(), good.data.begin() + (long) good.infos_begin + 10);
        cases.push_back({ "a header cut inside the tensor descriptions", cut, "failed to load lora adapter file from " });
    }
    cases.push_back({ "an empty file", {}, "failed to load lora adapter file from " });

    context_ptr ctx = quiet_context();
    ASSERT_NE(ctx, nullptr);
    const std::vector<std::vector<float>> plain = logits_of(ctx.get());

    for (const bad_case & c : cases) {
        SCOPED_TRACE(c.name);
        const temp_file file(c.file);
        // A new capture for each case, so a message left by an earlier case cannot satisfy this
        // one.
        log_capture     log;
        EXPECT_EQ(orvik_lora_adapter_init(tiny(), file.c_str()), nullptr);
        const std::string prefix = "orvik_lora_adapter_init: failed to apply lora adapter: ";
        EXPECT_TRUE(log.has(prefix + c.message, VEXO_LOG_LEVEL_ERROR)) << log.all();
        // Checked inside the loop, to name the case that left an adapter behind.
        EXPECT_TRUE(tiny()->lora_adapters.empty());
    }
    // One comparison after the loop covers every case, since the context was alive during all the
    // failed loads.
    EXPECT_EQ(logits_of(ctx.get()), plain);

    // a path that names no file
    log_capture log;
    EXPECT_EQ(orvik_lora_adapter_init(tiny(), "/nonexistent/adapter.vexf"), nullptr);
    EXPECT_TRUE(log.has("failed to load lora adapter file from /nonexistent/adapter.vexf")) << log.all();
}

// ---- control vectors -------------------------------------------------------------------

// The reference with vector v's layer il block added to the output of layer il for il in [start, end].
orvik_ref::options cvec_options(const std::vector<float> & v, int start, int end) {
    const int64_t      n_embd = tiny_ref().n_embd;
    orvik_ref::options opt;
    opt.layer_add.resize((size_t) tiny_ref().n_layer);
    // Layer 0 has no block, so a start of 0 is raised to 1, and an end beyond the last layer is
    // cut off. With start 4 and end 2 the loop does not run, which gives the plain model.
    for (int il = std::max(start, 1); il <= end && il < (int) tiny_ref().n_layer; ++il) {
        // The data begins with the block of layer 1. At a width of 256, layer 3 reads the floats
        // from 512 up to 767.
        const size_t off = (size_t) ((il - 1) * n_embd);
        // A layer whose block is not complete in v gets no addition, not a partial one.
        if (off + (size_t) n_embd <= v.size()) {
            opt.layer_add[il].assign(v.begin() + (long) off, v.begin() + (long) off + n_embd);
        }
    }
    return opt;
}

TEST(ControlVector, AppliedRangesFollowTheReference) {
    context_ptr ctx = quiet_context();
    ASSERT_NE(ctx, nullptr);
    const int32_t n_embd  = (int32_t) tiny_ref().n_embd;
    const int     n_layer = (int) tiny_ref().n_layer;

    // One block for each layer but the first, hence n_layer - 1 blocks.
    const std::vector<float> all   = values((size_t) (n_embd * (n_layer - 1)), 21, 0.6f);
    const std::vector<float> other = values((size_t) (n_embd * (n_layer - 1)), 22, 0.6f);
    // only layers 1 and 2 fit in the short one; the others keep what they had
    const std::vector<float> shorter(other.begin(), other.begin() + 2 * n_embd + 17);
    std::vector<float> kept = all;
    // What the context should hold once the short vector is applied: the first two blocks from it,
    // the later ones still from the full vector. This relies on switching off not erasing the
    // vectors, as the off step comes in between.
    std::copy(shorter.begin(), shorter.begin() + 2 * n_embd, kept.begin());

    // The expected range is kept apart from the one passed in, because switching off passes a
    // normal range and still expects no layer.
    struct step {
        const char *               what;
        const std::vector<float> * data; // null: switched off
        size_t                     len;
        int                        start, end;
        const std::vector<float> * expected_vectors;
        int                        expected_start, expected_end;
    };
    const std::vector<step> steps = {
        { "every layer", &all, all.size(), 1, n_layer - 1, &all, 1, n_layer - 1 },
        { "layers 2 to 4", &all, all.size(), 2, 4, &all, 2, 4 },
        { "a range from layer 0 adds nothing at layer 0", &all, all.size(), 0, 2, &all, 0, 2 },
        { "off", nullptr, 0, 1, n_layer - 1, nullptr, 1, 0 },
        { "on again, fewer floats: later layers keep their vectors", &shorter, shorter.size(), 1, n_layer - 1, &kept,
          1, n_layer - 1 },
        { "start after end: no layer", &shorter, shorter.size(), 4, 2, &kept, 4, 2 },
    };
    std::vector<vexo_tensor *> tensors0; // made by the first application, reused by every later one
    for (const step & s : steps) {
        SCOPED_TRACE(s.what);
        // A null pointer switches the vector off, and that counts as success too.
        EXPECT_EQ(orvik_control_vector_apply(ctx.get(), s.data ? s.data->data() : nullptr, s.len, n_embd, s.start, s.end), 0);
        if (tensors0.empty()) {
            tensors0 = ctx->cvec.tensors;
        }
        // The pointers are compared, not the values: applying again must write into the same
        // tensors, not make new ones.
        EXPECT_EQ(ctx->cvec.tensors, tensors0);
        if (s.data == nullptr) {
            EXPECT_EQ(ctx->cvec.layer_start, -1);
            EXPECT_EQ(ctx->cvec.layer_end, -1);
        }
        // For the off step the options stay at their defaults, so the reference is the unmodified
        // model.
        const orvik_ref::options opt =
            s.expected_vectors ? cvec_options(*s.expected_vectors, s.expected_start, s.expected_end) : orvik_ref::options{};
        expect_logits_close(logits_of(ctx.get()), orvik_ref::forward(tiny_ref(), tokens(), opt), TOL);
    }
    EXPECT_EQ(tensors0.size(), (size_t) n_layer);
    // The list is indexed by layer, and layer 0 has no vector, so its slot stays null.
    EXPECT_EQ(tensors0[0], nullptr);
    EXPECT_EQ(ctx->cvec.bufs.size(), 1u);
}

// A vector of another width is refused and leaves the applied one and its range as they were.
TEST(ControlVector, WrongWidthChangesNothing) {
    context_ptr ctx = quiet_context();
    ASSERT_NE(ctx, nullptr);
    const int32_t            n_embd = (int32_t) tiny_ref().n_embd;
    const std::vector<float> v      = values((size_t) n_embd * 5, 31, 0.6f);
    ASSERT_EQ(orvik_control_vector_apply(ctx.get(), v.data(), v.size(), n_embd, 2, 3), 0);
    const auto before = logits_of(ctx.get());

    log_capture log;
    // The range differs from the applied 2 to 3 on purpose: if the refusal came after the range
    // was stored, the checks below would see it.
    EXPECT_EQ(orvik_control_vector_apply(ctx.get(), v.data(), v.size(), n_embd / 2, 1, 5), 1);
    EXPECT_TRUE(log.has("orvik_control_vector_apply: control vector n_embd does not match model\n", VEXO_LOG_LEVEL_ERROR));
    EXPECT_EQ(ctx->cvec.layer_start, 2);
    EXPECT_EQ(ctx->cvec.layer_end, 3);
    EXPECT_EQ(logits_of(ctx.get()), before);

    // a fresh context refuses it too, and makes nothing
    context_ptr fresh = quiet_context();
    ASSERT_NE(fresh, nullptr);
    // This time too wide by one and with nothing applied before, so the width must be checked
    // before any tensor or buffer is made.
    EXPECT_EQ(orvik_control_vector_apply(fresh.get(), v.data(), v.size(), n_embd + 1, 1, 5), 1);
    EXPECT_TRUE(fresh->cvec.tensors.empty());
    EXPECT_TRUE(fresh->cvec.bufs.empty());
}

// A control vector and an adapter together: both terms in the same graphs.
TEST(ControlVector, ActsTogetherWithAnAdapter) {
    // With alpha 4 and scale 0.75 the ranks 2, 8 and 3 give the factors 1.5, 0.375 and 1. The
    // weights lie in layers 0, 4 and 5 and the vector acts on layers 1 to 3, so each kind of term
    // also feeds layers that hold the other.
    const std::vector<lora_pair> p = pairs_two();
    const temp_file              file(adapter_files::lora_writer(p, 4.0f).to_bytes());
    adapter_ptr                  adapter = load_adapter(file);
    ASSERT_NE(adapter, nullptr);
    context_ptr ctx = quiet_context();
    ASSERT_NE(ctx, nullptr);
    const int32_t            n_embd = (int32_t) tiny_ref().n_embd;
    const std::vector<float> v      = values((size_t) n_embd * 5, 41, 0.6f);
    ASSERT_EQ(orvik_control_vector_apply(ctx.get(), v.data(), v.size(), n_embd, 1, 3), 0);
    ASSERT_EQ(orvik_lora_adapter_set(ctx.get(), adapter.get(), 0.75f), 0);
    expect_logits_close(logits_of(ctx.get()),
                        orvik_ref::forward(ref_with({ { &p, 4.0f, 0.75f } }), tokens(), cvec_options(v, 1, 3)), TOL);
    orvik_lora_adapter_clear(ctx.get());
}

// ---- kept graphs ---------------------------------------------------------------------

// A context that keeps its last graph for the next token and one that builds every
// graph, fed the same calls: the kept graph's store cells move with the cache head
// (on through a new attention window, back after a removal, to the front after a
// clear), and an adapter, a rescale or a control vector brings a new graph. Every
// logit is equal to the bit, and the kept graphs were used.
TEST(KeptGraph, TokenByTokenEqualsBuildingEveryGraph) {
    const std::vector<lora_pair> pairs = pairs_one();
    const temp_file              file(adapter_files::lora_writer(pairs, 16.0f).to_bytes());
    adapter_ptr                  adapter = load_adapter(file);
    ASSERT_NE(adapter, nullptr);

    const int32_t            n_embd  = (int32_t) tiny_ref().n_embd;
    const int                n_layer = (int) tiny_ref().n_layer;
    const std::vector<float> vectors = values((size_t) (n_embd * (n_layer - 1)), 23, 0.6f);

    struct config {
        const char * name;
        bool         flash_attn; // refuses adapters
        vexo_type    cache_type;
    };
    // The second configuration skips the adapter steps, which flash attention refuses, and repeats
    // the others on that path.
    for (const config & c : { config{ "f32 cache", false, VEXO_TYPE_F32 }, config{ "f16 cache, flash", true, VEXO_TYPE_F16 } }) {
        SCOPED_TRACE(c.name);
        context_options o;
        o.flash_attn = c.flash_attn;
        o.cache_type = c.cache_type;
        // Room for every token: the steps decode at most 76, and the cache is cut back and cleared
        // along the way.
        o.n_ctx      = 128;
        context_ptr kept  = quiet_context(o);
        context_ptr built = quiet_context(o);
        ASSERT_NE(kept, nullptr);
        ASSERT_NE(built, nullptr);
        // Has to be set before the first decode, or this context could keep a graph as well and
        // the comparison would lose its baseline.
        built->graph_reuse.enabled = false;

        const int32_t n_vocab = (int32_t) tiny_ref().n_vocab;
        orvik_token   next    = 100;
        // next is shared by all calls, so each step goes on with the sequence: 100, 713, then 5004
        // modulo 4000 = 1004. An ASSERT in here leaves the lambda, not the test, so the remaining
        // steps still run after a failure.
        auto tokens_one_by_one = [&](int n) {
            for (int i = 0; i < n; ++i, next = (next * 7 + 13) % n_vocab) {
                orvik_token t = next;
                ASSERT_EQ(orvik_decode(kept.get(), orvik_batch_get_one(&t, 1)), 0);
                ASSERT_EQ(orvik_decode(built.get(), orvik_batch_get_one(&t, 1)), 0);
                const float * a = orvik_get_logits_ith(kept.get(), -1);
                const float * b = orvik_get_logits_ith(built.get(), -1);
                ASSERT_TRUE(a != nullptr && b != nullptr);
                // Exact equality is wanted: both contexts run the same operations on the same
                // input, so a difference points to a kept graph reading or writing the wrong
                // place.
                ASSERT_EQ(std::vector<float>(a, a + n_vocab), std::vector<float>(b, b + n_vocab)) << "token " << i;
            }
        };
        // Every change must go to both contexts, as they are compared after each token.
        auto both = [&](const std::function<void(orvik_context *)> & change) {
            change(kept.get());
            change(built.get());
        };

        // The adapter flag marks steps to leave out under flash attention, including the clearing,
        // which would have nothing to clear there.
        struct step {
            const char *                          what;
            std::function<void(orvik_context *)> change;
            bool                                  adapter;
        };
        const std::vector<step> steps = {
            { "past the first attention window", [](orvik_context *) {}, false },
            { "an adapter", [&](orvik_context * ctx) { EXPECT_EQ(orvik_lora_adapter_set(ctx, adapter.get(), 0.5f), 0); }, true },
            { "its new scale", [&](orvik_context * ctx) { EXPECT_EQ(orvik_lora_adapter_set(ctx, adapter.get(), -1.25f), 0); }, true },
            { "adapters cleared", [](orvik_context * ctx) { orvik_lora_adapter_clear(ctx); }, true },
            { "a control vector", [&](orvik_context * ctx) {
                  EXPECT_EQ(orvik_control_vector_apply(ctx, vectors.data(), vectors.size(), n_embd, 1, n_layer - 1), 0);
              }, false },
            { "from a later layer", [&](orvik_context * ctx) {
                  EXPECT_EQ(orvik_control_vector_apply(ctx, vectors.data(), vectors.size(), n_embd, 2, n_layer - 1), 0);
              }, false },
            { "its range narrowed", [&](orvik_context * ctx) {
                  EXPECT_EQ(orvik_control_vector_apply(ctx, vectors.data(), vectors.size(), n_embd, 2, 3), 0);
              }, false },
            { "vector off", [&](orvik_context * ctx) {
                  EXPECT_EQ(orvik_control_vector_apply(ctx, nullptr, 0, n_embd, 1, n_layer - 1), 0);
              }, false },
            { "the last positions removed", [](orvik_context * ctx) { EXPECT_TRUE(orvik_kv_cache_seq_rm(ctx, 0, 30, -1)); }, false },
            { "the cache cleared", [](orvik_context * ctx) { orvik_kv_cache_clear(ctx); }, false },
        };
        for (const step & s : steps) {
            SCOPED_TRACE(s.what);
            if (s.adapter && c.flash_attn) {
                continue;
            }
            both(s.change);
            // The pointers are compared, which picks out the first entry of the table. The later
            // steps need just a few tokens: the first one after a change may need a new graph, the
            // following ones can reuse it.
            tokens_one_by_one(s.what == steps[0].what ? 40 : 4);
        }
        // The first step's 40 tokens can give at most 39 reuses, because the very first token has
        // no kept graph. More than 40 therefore proves that reuse starts again after the later
        // changes.
        EXPECT_GT(kept->graph_reuse.n_reused, 40);
        // Shows that the baseline really built each graph, without which equal logits would prove
        // nothing.
        EXPECT_EQ(built->graph_reuse.n_reused, 0);
    }
}

} // namespace
