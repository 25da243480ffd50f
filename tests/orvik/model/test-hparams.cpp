// Architecture and hyper-parameter loading from small metadata-only model
// files: the common keys and their defaults, every architecture's keys (which
// are read, which are required, where each value lands), the size-class lists,
// the sliding-window and ALiBi rules, the refusals of impossible models, and
// the per-layer accessors with their fatal index check.
#include "orvik-arch.h"
#include "orvik-hparams.h"
#include "orvik-model-loader.h"
#include "orvik-model.h"
#include "orvik.h"

#include "orvik/orvik-test.h"
#include "support/death-test.h"
#include "support/temp-files.h"
#include "support/vexf-writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---- fixtures -----------------------------------------------------------------------------

// The loader reports every file it opens; the tests keep the output quiet.
testing::Environment * const quiet_env = testing::AddGlobalTestEnvironment(new orvik_test::quiet_log_environment);

// A set of metadata pairs in first-set order; setting a key again replaces its
// value in place, so a test can start from a complete model and change one key.
class model_keys {
public:
    // The closure holds copies of key and value, and the pair is written when bytes() runs. T
    // picks the type stored in the file, so set(k, uint32_t(32)) and set(k, int32_t(32)) give
    // different files; WrongKeyTypeIsRefused relies on that.
    template <typename T> model_keys & set(const std::string & key, T value) {
        return put(key, [key, value](vexf_test::writer & w) { w.kv(key, value); });
    }
    // For a string literal this non-template overload wins over the template above. The text is
    // then owned by the closure as a std::string rather than held as a pointer that could dangle
    // before bytes() runs.
    model_keys & set(const std::string & key, const char * value) { return set(key, std::string(value)); }

    // T is the element type of the stored array: the tests write int32_t per-layer counts,
    // uint32_t lists and std::string token lists through this one method.
    template <typename T> model_keys & set_arr(const std::string & key, std::vector<T> values) {
        return put(key, [key, values](vexf_test::writer & w) { w.kv_arr(key, values); });
    }

    // Does nothing when the key is absent. One match is enough because put() keeps the keys of
    // entries_ unique. Pairs added by append_again() are out of its reach.
    model_keys & erase(const std::string & key) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == key) {
                entries_.erase(it);
                // Erasing invalidates the iterator, so the loop has to end here instead of
                // advancing it.
                break;
            }
        }
        // The reference allows chaining, also on a temporary: load(all_field_keys(arch,
        // 32).erase(key)) works because the temporary lives until the end of the full expression.
        return *this;
    }

    // A second pair with the same key, after every other one.
    template <typename T> model_keys & append_again(const std::string & key, T value) {
        // Goes around put(), which would replace the earlier value; this is how a file with a
        // duplicate key can be built at all.
        extra_.push_back([key, value](vexf_test::writer & w) { w.kv(key, value); });
        return *this;
    }

    // Replays the stored closures into a fresh writer. The object stays unchanged, so one set of
    // keys can be turned into a file several times and copied as the start of a variant.
    vexf_test::bytes bytes() const {
        vexf_test::writer w;
        for (const auto & e : entries_) {
            e.second(w);
        }
        // The repeats are written last, so the value from entries_ comes first in the file.
        // MetadataTextsSkipArraysAndKeepFirstValue needs this order to tell the first value from
        // the second.
        for (const auto & e : extra_) {
            e(w);
        }
        return w.to_bytes();
    }

private:
    using emit_fn = std::function<void(vexf_test::writer &)>;

    // Replaces the emitter of a known key where it stands, or appends a new pair. The whole
    // closure is exchanged, so a key may change its type as well as its value, for example from a
    // scalar head count to an array.
    model_keys & put(const std::string & key, emit_fn fn) {
        for (auto & e : entries_) {
            if (e.first == key) {
                // The closure is moved from here, so the method has to return before the append
                // below would use it again.
                e.second = std::move(fn);
                return *this;
            }
        }
        entries_.emplace_back(key, std::move(fn));
        return *this;
    }

    // A vector of pairs keeps the order in which keys were first set, which a map sorted by key
    // would lose. The search is linear, which is cheap for the few dozen keys used here.
    std::vector<std::pair<std::string, emit_fn>> entries_;
    // Emitters without a separate key, so neither put() nor erase() can find or change them.
    std::vector<emit_fn> extra_;
};

// "<arch>.<suffix>"
std::string key_of(const std::string & arch, const std::string & suffix) {
    return arch + "." + suffix;
}

// The common keys of a model: 4096 wide, 32 heads, 11008 feed-forward, 32000
// tokens, and both norm epsilons (nearly every architecture requires one).
model_keys base_keys(const std::string & arch, uint32_t n_layer = 32) {
    // With a named architecture this yields nine pairs, a number that the metadata test counts on.
    // The key-value head count, the expert counts and the rope keys are left out, so their
    // defaults apply unless a test sets them.
    model_keys k;
    // With an empty name the architecture key is left out and the remaining keys begin with a dot.
    if (!arch.empty()) {
        k.set("general.architecture", arch);
    }
    k.set(key_of(arch, "context_length"), uint32_t(4096));
    k.set(key_of(arch, "embedding_length"), uint32_t(4096));
    // n_layer is already a uint32_t, so it is stored with the type the loader expects for a count;
    // an int here would change the type in the file.
    k.set(key_of(arch, "block_count"), n_layer);
    k.set(key_of(arch, "feed_forward_length"), uint32_t(11008));
    k.set(key_of(arch, "attention.head_count"), uint32_t(32));
    k.set(key_of(arch, "vocab_size"), uint32_t(32000));
    // The f suffix makes both epsilons 32-bit floats in the file. An architecture reads the one it
    // needs and the other is ignored.
    k.set(key_of(arch, "attention.layer_norm_epsilon"), 1e-5f);
    k.set(key_of(arch, "attention.layer_norm_rms_epsilon"), 1e-6f);
    return k;
}

// Builds one integer entry for the override list that load() hands to the loader. The tag tells
// which value member is in use.
orvik_model_kv_override override_int(const char * key, int64_t v) {
    // Zeroing the struct supplies the terminating NUL, since strncpy below copies at most one byte
    // less than the buffer and does not terminate a key that fills it.
    orvik_model_kv_override o = {};
    o.tag = ORVIK_KV_OVERRIDE_TYPE_INT;
    std::strncpy(o.key, key, sizeof(o.key) - 1);
    o.val_i64 = v;
    return o;
}

// Works like override_int() for a text value. Key and value are both cut to their buffers without
// a report, so a longer text would reach the loader shortened.
orvik_model_kv_override override_str(const char * key, const char * v) {
    orvik_model_kv_override o = {};
    o.tag = ORVIK_KV_OVERRIDE_TYPE_STR;
    std::strncpy(o.key, key, sizeof(o.key) - 1);
    std::strncpy(o.val_str, v, sizeof(o.val_str) - 1);
    return o;
}

// Outcome of one load: the model as far as it was filled, and the message of the exception if one
// ended the load. It can be moved but not copied, because it owns the model through a unique_ptr.
struct load_result {
    // Created up front, so hp() can be called after a failed load too; the fields then hold
    // whatever had been read before the exception.
    std::unique_ptr<orvik_model> model = std::make_unique<orvik_model>();
    std::string error; // empty when the load succeeded

    // The empty string is the sign of success, which is why load() has to replace an empty
    // exception message with a text.
    bool ok() const { return error.empty(); }
    // The reference points into the model owned by this result, so it may be used only while the
    // result is alive.
    const orvik_hparams & hp() const { return model->hparams; }
};

// The two load steps over a file made of keys, as the model-load entry point runs them.
load_result load(const model_keys & keys, bool vocab_only = false, std::vector<orvik_model_kv_override> overrides = {}) {
    // Both steps fill this result in place, so values read before a refusal remain in it.
    load_result r;
    // The file is declared before the loader, so it outlives the loader, which is destroyed at the
    // end of the try block.
    test_support::temp_file file(keys.bytes());
    if (!overrides.empty()) {
        // This has to happen before data() is taken below, since push_back may move the elements.
        // The entry is value-initialised, so its key is the empty string that ends the list.
        overrides.push_back({}); // the list ends with an empty key
    }
    // The constructor of the loader is inside the try block too, so an error found while opening
    // the file or applying overrides ends up in r.error like one from the two steps.
    try {
        // Without overrides the loader gets a null pointer rather than a list holding just the end
        // marker. Otherwise it gets a pointer into the parameter vector, which lives until load()
        // returns.
        orvik_model_loader ml(file.path(), false, false, overrides.empty() ? nullptr : overrides.data());
        // Has to be set before llm_load_hparams(), which uses it to stop early.
        r.model->hparams.vocab_only = vocab_only;
        // The architecture comes first because the names of most keys begin with it: the next step
        // cannot look up "orvik.block_count" before it knows the "orvik" part.
        llm_load_arch(ml, *r.model);
        llm_load_hparams(ml, *r.model);
    } catch (const std::exception & e) {
        // Exceptions derived from std::exception become the error text. The tests compare this
        // text exactly, so changing the wording of a refusal in the loader means changing it here
        // as well.
        r.error = e.what();
        // Without this replacement, an exception with an empty message would look like a
        // successful load.
        if (r.error.empty()) {
            r.error = "(exception without a message)";
        }
    }
    return r;
}

// Prints the load error on failure. As an ASSERT macro it returns from the enclosing function, so
// it fits void functions such as test bodies, and inside a loop it also skips the remaining cases.
#define ASSERT_LOADS(r) ASSERT_TRUE((r).ok()) << (r).error

// ---- common keys ------------------------------------------------------------------------

TEST(HparamsLoad, CommonKeysAndDefaults) {
    // The two added keys are the optional common ones that have no value in base_keys(); all else
    // checked below comes from the base keys or from defaults.
    const load_result r = load(base_keys("orvik").set("general.name", "tiny").set("general.file_type", uint32_t(7)));
    ASSERT_LOADS(r);
    const orvik_hparams & hp = r.hp();

    EXPECT_EQ(r.model->arch, LLM_ARCH_ORVIK);
    EXPECT_EQ(r.model->name, "tiny");
    // The number 7 stored above is taken as the file type directly, without the guessed mark that
    // FileTypeWithoutKeyIsTheGuess expects when the key is absent.
    EXPECT_EQ(r.model->ftype, ORVIK_FTYPE_MOSTLY_Q8_0);
    EXPECT_EQ(hp.n_vocab, 32000u);
    EXPECT_EQ(hp.n_ctx_train, 4096u);
    EXPECT_EQ(hp.n_embd, 4096u);
    EXPECT_EQ(hp.n_layer, 32u);
    // Neither expert key is in the file. Zero experts with zero used is the one pairing with zero
    // used that loads; ImpossibleModels covers the refused ones.
    EXPECT_EQ(hp.n_expert, 0u);
    EXPECT_EQ(hp.n_expert_used, 0u);

    // 32 heads over 4096 give heads of 128, rotated whole
    EXPECT_EQ(hp.n_embd_head_k, 128u);
    EXPECT_EQ(hp.n_embd_head_v, 128u);
    EXPECT_EQ(hp.n_rot, 128u);

    // The file holds one scalar for each of these keys, and the loader has to spread it over all
    // 32 layers.
    for (uint32_t il = 0; il < hp.n_layer; ++il) {
        EXPECT_EQ(hp.n_head(il), 32u);
        EXPECT_EQ(hp.n_head_kv(il), 32u) << "without head_count_kv every head has its own key and value";
        EXPECT_EQ(hp.n_ff(il), 11008u);
    }
    // entries past the layer count stay clear
    EXPECT_EQ(hp.n_head_arr[32], 0u);
    // The last slot of the array is checked as well as the first unused one, so a scalar copied
    // over the full array instead of over n_layer entries would show up.
    EXPECT_EQ(hp.n_ff_arr[ORVIK_MAX_LAYERS - 1], 0u);

    EXPECT_FALSE(hp.rope_finetuned);
    // Without a key of its own the original context follows context_length, here 4096.
    // OverridesApplyToTheReads shows that it follows an overridden context too.
    EXPECT_EQ(hp.n_ctx_orig_yarn, 4096u);
    EXPECT_EQ(hp.rope_freq_base_train, 10000.0f);
    // An absent scaling type means linear, with the neutral factor of 1 checked on the next line.
    EXPECT_EQ(hp.rope_scaling_type_train, ORVIK_ROPE_SCALING_TYPE_LINEAR);
    EXPECT_EQ(hp.rope_freq_scale_train, 1.0f);
    EXPECT_EQ(hp.rope_attn_factor, 1.0f);
    EXPECT_EQ(hp.f_attn_logit_softcapping, 50.0f);
    EXPECT_EQ(hp.f_final_logit_softcapping, 30.0f);
    EXPECT_FALSE(hp.attn_soft_cap);
    EXPECT_TRUE(hp.causal_attn);
    EXPECT_FALSE(hp.use_alibi);
    // The value -1 stands for no start token; 0 cannot serve, since it is a valid token id.
    EXPECT_EQ(hp.dec_start_token_id, -1);
    EXPECT_EQ(hp.pooling_type, ORVIK_POOLING_TYPE_NONE);
    EXPECT_EQ(hp.rope_type, ORVIK_ROPE_TYPE_NORM);
    // The class follows from 32 layers together with 32000 tokens: the size table below expects a
    // 7B for a vocabulary of 39999 and an 8B from 40000 on.
    EXPECT_EQ(r.model->type, MODEL_7B);
}

TEST(HparamsLoad, RopeKeysAreRead) {
    // The values differ from the defaults checked in the test above (false, 4096, 10000 and 1), so
    // a key that was not read would be noticed.
    const load_result r = load(base_keys("orvik")
                                   .set("orvik.rope.scaling.finetuned", true)
                                   .set("orvik.rope.scaling.original_context_length", uint32_t(2048))
                                   .set("orvik.rope.freq_base", 500000.0f)
                                   .set("orvik.rope.scaling.attn_factor", 0.75f));
    ASSERT_LOADS(r);
    EXPECT_TRUE(r.hp().rope_finetuned);
    // The context length itself stays at 4096, so 2048 can come from nowhere but the stored key.
    EXPECT_EQ(r.hp().n_ctx_orig_yarn, 2048u);
    EXPECT_EQ(r.hp().rope_freq_base_train, 500000.0f);
    EXPECT_EQ(r.hp().rope_attn_factor, 0.75f);
}

TEST(HparamsLoad, FileTypeWithoutKeyIsTheGuess) {
    // no weights at all: the loader's guess is all F32, marked guessed
    const load_result r = load(base_keys("orvik"));
    ASSERT_LOADS(r);
    // Combining two enumerators with | gives an int, hence the cast on the other side. The guessed
    // bit keeps this result distinct from a file that states all F32 itself.
    EXPECT_EQ((int) r.model->ftype, ORVIK_FTYPE_ALL_F32 | ORVIK_FTYPE_GUESSED);
}

TEST(HparamsLoad, MetadataTextsSkipArraysAndKeepFirstValue) {
    // The keys starting with "x." belong to no architecture. They check that the text map takes
    // pairs the loader has no use for, one for each kind of scalar.
    model_keys keys = base_keys("orvik");
    keys.set("general.name", "first")
        .set("x.flag", true)
        .set("x.ratio", 0.5f)
        .set("x.signed", int32_t(-3))
        .set_arr("x.list", std::vector<uint32_t>{ 1, 2 })
        .append_again("general.name", "second");
    const load_result r = load(keys);
    ASSERT_LOADS(r);
    const auto & kv = r.model->vexf_kv;

    EXPECT_EQ(kv.at("general.architecture"), "orvik");
    EXPECT_EQ(kv.at("orvik.block_count"), "32");
    EXPECT_EQ(kv.at("x.flag"), "true");
    // Floats appear in the map with six decimals, so 0.5 becomes "0.500000"; a small value such as
    // an epsilon would lose digits in this form.
    EXPECT_EQ(kv.at("x.ratio"), "0.500000");
    EXPECT_EQ(kv.at("x.signed"), "-3");
    EXPECT_EQ(kv.at("general.name"), "first");
    // An array has no text form in the map and is left out, which differs from being stored as an
    // empty text.
    EXPECT_EQ(kv.count("x.list"), 0u);
    // The repeated name adds no entry of its own: 9 + 1 + 3 makes 13, and the array x.list is not
    // among them.
    EXPECT_EQ(kv.size(), 13u); // the 9 base keys, the name and the three scalars
    // The name field and the text map agree on the first value, although they are filled by
    // separate reads.
    EXPECT_EQ(r.model->name, "first");
}

TEST(HparamsLoad, VocabSizeFallsBackToTokenCount) {
    model_keys keys = base_keys("orvik");
    // With the stated size gone, the three tokens are the one source left for the vocabulary size.
    keys.erase("orvik.vocab_size").set_arr("tokenizer.vexo.tokens", std::vector<std::string>{ "a", "b", "c" });
    {
        const load_result r = load(keys);
        ASSERT_LOADS(r);
        EXPECT_EQ(r.hp().n_vocab, 3u);
    }
    {
        // the stated size wins over the list
        const load_result r = load(model_keys(keys).set("orvik.vocab_size", uint32_t(7)));
        // The size 7 disagrees with the three tokens on purpose: the load still succeeds, so the
        // loader does not compare the two.
        ASSERT_LOADS(r);
        EXPECT_EQ(r.hp().n_vocab, 7u);
    }
    {
        // With both sources gone the error names the token list and not vocab_size, because the
        // list is the last one tried.
        const load_result r = load(model_keys(keys).erase("tokenizer.vexo.tokens"));
        EXPECT_EQ(r.error, "key not found in model: tokenizer.vexo.tokens");
    }
}

TEST(HparamsLoad, VocabOnlyStopsAfterTheVocabularySize) {
    // no block count, no heads: none of it is read
    model_keys keys;
    // The file type is given although a vocabulary-only load does not apply it; the difference
    // between the text map and the ftype field below depends on that.
    keys.set("general.architecture", "orvik")
        .set("general.name", "vocab")
        .set("general.file_type", uint32_t(1))
        .set_arr("tokenizer.vexo.tokens", std::vector<std::string>{ "a", "b" });
    // The second argument turns on vocab_only.
    const load_result r = load(keys, true);
    ASSERT_LOADS(r);
    EXPECT_EQ(r.model->name, "vocab");
    EXPECT_EQ(r.hp().n_vocab, 2u);
    // The text map is filled before the early stop, so the pair is visible here while ftype below
    // keeps its default.
    EXPECT_EQ(r.model->vexf_kv.at("general.file_type"), "1");
    EXPECT_EQ(r.hp().n_layer, 0u);
    EXPECT_EQ(r.model->ftype, ORVIK_FTYPE_ALL_F32);
    // The rope type is assigned after the point where this load stops, so the record still says
    // none.
    EXPECT_EQ(r.hp().rope_type, ORVIK_ROPE_TYPE_NONE);
    // The value 10000 seen in CommonKeysAndDefaults is the fallback of the full load, not the
    // initial value of the record, which is 0.
    EXPECT_EQ(r.hp().rope_freq_base_train, 0.0f);
    EXPECT_EQ(r.model->type, MODEL_UNKNOWN);

    // the same file is refused by a full load
    EXPECT_EQ(load(keys).error, "key not found in model: orvik.context_length");
}

TEST(HparamsLoad, HeadCountsScalarOrPerLayer) {
    // Four layers keep the per-layer arrays short. Their length has to equal this count exactly.
    model_keys keys = base_keys("orvik", 4);
    // A width of 512 makes the head size easy to follow: 8 heads in layer 0 give 64, while layer 3
    // with 2 heads would give 256.
    keys.set("orvik.embedding_length", uint32_t(512))
        .set_arr("orvik.attention.head_count", std::vector<int32_t>{ 8, 8, 4, 2 })
        .set_arr("orvik.attention.head_count_kv", std::vector<int32_t>{ 2, 8, 0, 1 })
        .set_arr("orvik.feed_forward_length", std::vector<int32_t>{ 100, 200, 300, 400 });
    const load_result r = load(keys);
    ASSERT_LOADS(r);
    const orvik_hparams & hp = r.hp();
    // These repeat the arrays written above. Because the values vary from layer to layer, a loader
    // that copied the first entry to all layers would fail.
    const uint32_t head[] = { 8, 8, 4, 2 }, kv[] = { 2, 8, 0, 1 }, ff[] = { 100, 200, 300, 400 };
    for (uint32_t il = 0; il < 4; ++il) {
        EXPECT_EQ(hp.n_head(il), head[il]) << il;
        EXPECT_EQ(hp.n_head_kv(il), kv[il]) << il;
        EXPECT_EQ(hp.n_ff(il), ff[il]) << il;
    }
    // head sizes come from layer 0: 512 / 8
    EXPECT_EQ(hp.n_embd_head_k, 64u);
    // Layer 0 has 8 heads over 2 key-value heads, so 4 heads share one.
    EXPECT_EQ(hp.n_gqa(0), 4u);
    // Layer 2 has 4 heads and no key-value heads. The accessor answers 0 there instead of dividing
    // by zero.
    EXPECT_EQ(hp.n_gqa(2), 0u);
    // A head size of 64 times the 2 key-value heads of layer 0 gives 128.
    EXPECT_EQ(hp.n_embd_k_gqa(0), 128u);
    // Layer 3 has one key-value head, so its width is a single head of 64. The head size of layer
    // 0 is used here although layer 3 has another head count.
    EXPECT_EQ(hp.n_embd_v_gqa(3), 64u);

    // an array of another length than the layer count is refused
    EXPECT_EQ(load(model_keys(keys).set_arr("orvik.attention.head_count", std::vector<int32_t>{ 8, 8, 8 })).error,
              "key orvik.attention.head_count has wrong array length; expected 4, got 3");
    // One entry too many is refused just like one too few above. Every variant works on a copy, so
    // keys stays valid for the next check.
    EXPECT_EQ(load(model_keys(keys).set_arr("orvik.attention.head_count_kv", std::vector<int32_t>{ 1, 1, 1, 1, 1 })).error,
              "key orvik.attention.head_count_kv has wrong array length; expected 4, got 5");
    // the feed-forward width and the head count are required, the key-value count is not
    EXPECT_EQ(load(model_keys(keys).erase("orvik.feed_forward_length")).error,
              "key not found in model: orvik.feed_forward_length");
    EXPECT_EQ(load(model_keys(keys).erase("orvik.attention.head_count")).error,
              "key not found in model: orvik.attention.head_count");
}

TEST(HparamsLoad, WrongKeyTypeIsRefused) {
    // The number is the right one and just the sign of its type differs, so the refusal is about
    // the stored type and not about the value.
    const load_result r = load(base_keys("orvik").set("orvik.block_count", int32_t(32)));
    // rfind with position 0 tests for a prefix. The rest of the message names the types and is
    // left unchecked; on failure the full text is printed.
    EXPECT_EQ(r.error.rfind("key orvik.block_count has wrong type ", 0), 0u) << r.error;
}

TEST(HparamsLoad, OverridesApplyToTheReads) {
    // an override replaces a stored value, and stands in for a key the file lacks
    const load_result r = load(base_keys("orvik"), false,
                               { override_int("orvik.context_length", 8192),
                                 override_str("orvik.rope.scaling.type", "yarn"),
                                 override_int("orvik.attention.head_count", 16) });
    ASSERT_LOADS(r);
    EXPECT_EQ(r.hp().n_ctx_train, 8192u);
    // The fallback uses the context length after the override, 8192, and not the 4096 stored in
    // the file.
    EXPECT_EQ(r.hp().n_ctx_orig_yarn, 8192u);
    EXPECT_EQ(r.hp().rope_scaling_type_train, ORVIK_ROPE_SCALING_TYPE_YARN);
    // a scalar per-layer key is read like any other key
    EXPECT_EQ(r.hp().n_head(31), 16u);
    // With the overridden 16 heads, 4096 / 16 gives 256; the head size is derived from the value
    // after the override.
    EXPECT_EQ(r.hp().n_embd_head_k, 256u);

    // but a per-layer key must be in the file: an override alone does not make it present
    const load_result missing = load(model_keys(base_keys("orvik")).erase("orvik.attention.head_count"), false,
                                     { override_int("orvik.attention.head_count", 16) });
    EXPECT_EQ(missing.error, "key not found in model: orvik.attention.head_count");
}

// ---- rotary scaling ---------------------------------------------------------------------

TEST(HparamsRope, ScalingTypeNames) {
    // Each name has to match one type exactly. The linear row by itself cannot show that the key
    // was read, since linear is the default as well.
    const struct {
        const char *                 name;
        enum orvik_rope_scaling_type type;
    } cases[] = {
        { "none",     ORVIK_ROPE_SCALING_TYPE_NONE     },
        { "linear",   ORVIK_ROPE_SCALING_TYPE_LINEAR   },
        { "yarn",     ORVIK_ROPE_SCALING_TYPE_YARN     },
        { "longrope", ORVIK_ROPE_SCALING_TYPE_LONGROPE },
    };
    for (const auto & c : cases) {
        const load_result r = load(base_keys("orvik").set("orvik.rope.scaling.type", c.name));
        ASSERT_LOADS(r);
        EXPECT_EQ(r.hp().rope_scaling_type_train, c.type) << c.name;
    }
    // Other case, an empty text, a trailing blank and an unknown word are all refused. An empty
    // text is therefore not treated like an absent key, which would mean linear.
    for (const char * bad : { "Linear", "", "yarn ", "dynamic" }) {
        EXPECT_EQ(load(base_keys("orvik").set("orvik.rope.scaling.type", bad)).error,
                  std::string("unknown rope scaling type: '") + bad + "'");
    }
}

TEST(HparamsRope, ScaleFactor) {
    // The file stores a factor by which the context is stretched, and the record keeps its
    // reciprocal: 4 becomes 0.25. A stored 0 gives 1 rather than a division by zero. The factors
    // are powers of two, so the exact comparison below holds.
    const struct {
        bool  has_factor;
        float factor;
        bool  has_linear;
        float linear;
        float scale; // rope_freq_scale_train
    } cases[] = {
        { false, 0, false, 0, 1.0f  },
        { true,  4, false, 0, 0.25f },
        { true,  0, false, 0, 1.0f  },
        { false, 0, true,  2, 0.5f  },
        { true,  4, true,  2, 0.25f }, // the older key is read only when the factor is absent
        { true,  0, true,  2, 1.0f  },
    };
    for (const auto & c : cases) {
        model_keys keys = base_keys("orvik");
        // Presence and value are kept apart, because a factor of 0 that is present still stops the
        // older key from being read: the last row expects 1 and not 0.5.
        if (c.has_factor) {
            keys.set("orvik.rope.scaling.factor", c.factor);
        }
        if (c.has_linear) {
            keys.set("orvik.rope.scale_linear", c.linear);
        }
        const load_result r = load(keys);
        ASSERT_LOADS(r);
        EXPECT_EQ(r.hp().rope_freq_scale_train, c.scale)
            << "factor " << c.has_factor << "/" << c.factor << " linear " << c.has_linear << "/" << c.linear;
    }
}

// ---- head sizes ---------------------------------------------------------------------------

TEST(HparamsHeads, RotationMustCoverTheHeadForOrvikAndFalcon) {
    for (const char * arch : { "orvik", "falcon" }) {
        model_keys keys = base_keys(arch);
        // The base model has heads of 4096 / 32 = 128, so a rotation of 64 covers half a head.
        keys.set(key_of(arch, "rope.dimension_count"), uint32_t(64));
        EXPECT_EQ(load(keys).error, "invalid n_rot: 64, expected 128") << arch;

        // the check follows the stated key length
        const load_result r = load(model_keys(keys).set(key_of(arch, "attention.key_length"), uint32_t(64)));
        ASSERT_LOADS(r);
        EXPECT_EQ(r.hp().n_rot, 64u);
        EXPECT_EQ(r.hp().n_embd_head_k, 64u);
        // The stated key length changes the key size alone; the value size is still derived as
        // 4096 / 32.
        EXPECT_EQ(r.hp().n_embd_head_v, 128u);
    }
    // any other architecture may rotate part of the head
    for (const char * arch : { "gpt2", "qwen2", "phi2", "stablelm" }) {
        model_keys keys = base_keys(arch);
        keys.set(key_of(arch, "rope.dimension_count"), uint32_t(64));
        // The same keys that are refused above for orvik and falcon load here, and the head size
        // stays at 128.
        const load_result r = load(keys);
        ASSERT_LOADS(r);
        EXPECT_EQ(r.hp().n_rot, 64u) << arch;
        EXPECT_EQ(r.hp().n_embd_head_k, 128u) << arch;
    }
}

TEST(HparamsHeads, KeyAndValueLengths) {
    // The three values are chosen apart from the derived ones: key and value length would both be
    // 128, and the key-value head count would be 32.
    const load_result r = load(base_keys("orvik")
                                   .set("orvik.attention.key_length", uint32_t(192))
                                   .set("orvik.attention.value_length", uint32_t(96))
                                   .set("orvik.attention.head_count_kv", uint32_t(8)));
    ASSERT_LOADS(r);
    EXPECT_EQ(r.hp().n_embd_head_k, 192u);
    EXPECT_EQ(r.hp().n_embd_head_v, 96u);
    // Without a rotation key the rotation follows the stated key length. This also satisfies the
    // orvik check that both are equal.
    EXPECT_EQ(r.hp().n_rot, 192u);
    // 32 heads over 8 key-value heads make groups of 4.
    EXPECT_EQ(r.hp().n_gqa(), 4u);
    // The stored width comes from the stated head size times the key-value heads, 1536, and no
    // longer has any relation to the embedding width.
    EXPECT_EQ(r.hp().n_embd_k_gqa(), 192u * 8);
    EXPECT_EQ(r.hp().n_embd_v_gqa(), 96u * 8);
}

TEST(HparamsHeads, NoHeadsMeansNoHeadSizes) {
    // a recurrent model has no heads: the head keys are not read
    model_keys keys = base_keys("rwkv6", 24);
    // The zero replaces the 32 from base_keys(). The key length and the rotation are then set to
    // nonzero values that must not be taken over, while the last three keys are required by this
    // architecture.
    keys.set("rwkv6.attention.head_count", uint32_t(0))
        .set("rwkv6.attention.key_length", uint32_t(64))
        .set("rwkv6.rope.dimension_count", uint32_t(64))
        .set("rwkv6.wkv.head_size", uint32_t(64))
        .set("rwkv6.time_mix_extra_dim", uint32_t(32))
        .set("rwkv6.time_decay_extra_dim", uint32_t(64));
    const load_result r = load(keys);
    ASSERT_LOADS(r);
    // The file says 64 for the rotation and for the key length, so these zeros show that both keys
    // were skipped.
    EXPECT_EQ(r.hp().n_rot, 0u);
    EXPECT_EQ(r.hp().n_embd_head_k, 0u);
    EXPECT_EQ(r.hp().n_embd_head_v, 0u);
    // The rolling state holds two vectors of the embedding width, 8192 values in all.
    EXPECT_EQ(r.hp().n_embd_k_s(), 2u * 4096);
    // The second state holds one wkv head size of 64 per embedding value, 262144 in all.
    EXPECT_EQ(r.hp().n_embd_v_s(), 4096u * 64);
    EXPECT_EQ(r.model->type, MODEL_1_6B);
}

// ---- refusals -------------------------------------------------------------------------------

TEST(HparamsRefusals, UnknownArchitecture) {
    // The other keys of this file are complete, so the name is the single reason for the refusal.
    model_keys named = base_keys("nonesuch");
    EXPECT_EQ(load(named).error, "unknown model architecture: 'nonesuch'");
    // names are matched exactly
    EXPECT_EQ(load(base_keys("Orvik")).error, "unknown model architecture: 'Orvik'");
    // The file still holds the keys that start with "orvik.", but the loader does not derive the
    // architecture from them.
    model_keys unnamed = base_keys("orvik");
    unnamed.erase("general.architecture");
    // A missing key is reported like an unknown name, with nothing between the quotes.
    EXPECT_EQ(load(unnamed).error, "unknown model architecture: ''");
}

TEST(HparamsRefusals, ImpossibleModels) {
    // Each row pins one limit from both sides where it can: 512 and 513 layers, 160 and 161
    // experts, 160 used of 160 and 3 used of 2. Absent expert keys count as 0, which is why one
    // expert used without a count is refused.
    const struct {
        uint32_t    n_layer;
        // Signed and wider than the stored type, so -1 can mark an absent key without taking a
        // value away from the uint32_t range.
        int64_t     n_expert;      // -1: key absent
        int64_t     n_expert_used; // -1: key absent
        const char * error;        // null: loads
    } cases[] = {
        { 0,   -1,  -1, "model has no layers" },
        { 0,   200, 0,  "model has no layers" }, // found before the expert counts are looked at
        { 512, -1,  -1, nullptr },
        { 513, -1,  -1, "n > N_MAX: 513 > 512 for key orvik.feed_forward_length" },
        { 32,  161, 2,  "too many experts: 161 (at most 160)" },
        { 32,  160, 2,  nullptr },
        { 32,  160, 160, nullptr },
        { 32,  2,   3,  "more experts used than present: 3 used of 2" },
        { 32,  -1,  1,  "more experts used than present: 1 used of 0" },
        { 32,  4,   0,  "no experts used of 4 present" },
        { 32,  4,   -1, "no experts used of 4 present" },
        { 32,  0,   0,  nullptr },
    };
    for (const auto & c : cases) {
        model_keys keys = base_keys("orvik", c.n_layer);
        // A count of 0 is written to the file and only a negative one is left out, so the rows
        // with 0 and those with -1 produce different files.
        if (c.n_expert >= 0) {
            keys.set("orvik.expert_count", (uint32_t) c.n_expert);
        }
        if (c.n_expert_used >= 0) {
            keys.set("orvik.expert_used_count", (uint32_t) c.n_expert_used);
        }
        const load_result r = load(keys);
        const std::string what = "n_layer " + std::to_string(c.n_layer) + " experts " + std::to_string(c.n_expert) +
                                 " used " + std::to_string(c.n_expert_used);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.ok()) << what << ": " << r.error;
        } else {
            // The whole message is compared, so the rows also fix which check comes first: 513
            // layers are refused at the feed-forward width, the first per-layer key that the
            // loader reads.
            EXPECT_EQ(r.error, c.error) << what;
        }
    }
}

TEST(HparamsRefusals, LayerCountAtTheLimit) {
    const load_result r = load(base_keys("orvik", 512));
    ASSERT_LOADS(r);
    // Index 511 is the last slot of the per-layer arrays, which a fill loop that stops one short
    // would leave at 0.
    EXPECT_EQ(r.hp().n_head(511), 32u);
    EXPECT_EQ(r.hp().n_ff(511), 11008u);
}

// ---- per-architecture keys ----------------------------------------------------------------

// One hyper-parameter read by some architecture: its key (with %s for the
// architecture), the value written, and where the value must land.
struct field_row {
    // The name by which arch_cases() refers to this row; field() looks it up.
    const char * field;
    // A key without %s is shared by all architectures and is used as it stands.
    const char * key;
    // Selects the type written to the file by set_field() and the rounding applied by
    // stored_value().
    enum class kind { u32, f32, boolean, sections } type;
    // A double holds any uint32_t exactly. For floats it is more precise than the file, so
    // expectations have to go through stored_value().
    double value;
    // Returns the field widened to double. Widening a float is exact, so the tests can compare
    // with == and need no tolerance.
    std::function<double(const orvik_hparams &)> get;
};

using K = field_row::kind;

// rope.dimension_sections is written as [1, 2, 3, 4] and read back as 4321
const std::vector<field_row> & field_rows() {
    // Built on first use and kept for the rest of the run, so references into it stay valid. A
    // value should differ from the default of its field, or a key read by mistake would go
    // unnoticed: the caps are 45 and 25 against 50 and 30, and causal_attn is false against true.
    static const std::vector<field_row> rows = {
        { "f_norm_eps",                "%s.attention.layer_norm_epsilon",      K::f32,     1.5e-5, [](const orvik_hparams & h) { return h.f_norm_eps; } },
        { "f_norm_rms_eps",            "%s.attention.layer_norm_rms_epsilon",  K::f32,     2.5e-6, [](const orvik_hparams & h) { return h.f_norm_rms_eps; } },
        { "use_par_res",               "%s.use_parallel_residual",             K::boolean, 1,      [](const orvik_hparams & h) { return h.use_par_res; } },
        { "f_clamp_kqv",               "%s.attention.clamp_kqv",               K::f32,     8.5,    [](const orvik_hparams & h) { return h.f_clamp_kqv; } },
        { "f_max_alibi_bias",          "%s.attention.max_alibi_bias",          K::f32,     6.0,    [](const orvik_hparams & h) { return h.f_max_alibi_bias; } },
        { "causal_attn",               "%s.attention.causal",                  K::boolean, 0,      [](const orvik_hparams & h) { return h.causal_attn; } },
        { "n_vocab_type",              "tokenizer.vexo.token_type_count",      K::u32,     3,      [](const orvik_hparams & h) { return h.n_vocab_type; } },
        { "pooling_type",              "%s.pooling_type",                      K::u32,     2,      [](const orvik_hparams & h) { return (int) h.pooling_type; } },
        { "n_ff_exp",                  "%s.expert_feed_forward_length",        K::u32,     1408,   [](const orvik_hparams & h) { return h.n_ff_exp; } },
        { "n_ff_shexp",                "%s.expert_shared_feed_forward_length", K::u32,     5632,   [](const orvik_hparams & h) { return h.n_ff_shexp; } },
        { "rope_sections",             "%s.rope.dimension_sections",           K::sections, 4321,  [](const orvik_hparams & h) {
              // Packs the four sections into one number, the first as the lowest digit: 1 + 20 +
              // 300 + 4000 = 4321. Any swap of two sections changes the result, so one comparison
              // covers the values and their order.
              return h.rope_sections[0] + 10 * h.rope_sections[1] + 100 * h.rope_sections[2] + 1000 * h.rope_sections[3]; } },
        { "f_embedding_scale",         "%s.embedding_scale",                   K::f32,     12.0,   [](const orvik_hparams & h) { return h.f_embedding_scale; } },
        { "f_residual_scale",          "%s.residual_scale",                    K::f32,     0.22,   [](const orvik_hparams & h) { return h.f_residual_scale; } },
        { "f_logit_scale",             "%s.logit_scale",                       K::f32,     0.0625, [](const orvik_hparams & h) { return h.f_logit_scale; } },
        { "f_attention_scale",         "%s.attention.scale",                   K::f32,     0.0078, [](const orvik_hparams & h) { return h.f_attention_scale; } },
        { "n_lora_q",                  "%s.attention.q_lora_rank",             K::u32,     1536,   [](const orvik_hparams & h) { return h.n_lora_q; } },
        { "n_lora_kv",                 "%s.attention.kv_lora_rank",            K::u32,     512,    [](const orvik_hparams & h) { return h.n_lora_kv; } },
        { "n_swa",                     "%s.attention.sliding_window",          K::u32,     1024,   [](const orvik_hparams & h) { return h.n_swa; } },
        { "f_attn_logit_softcapping",  "%s.attn_logit_softcapping",            K::f32,     45.0,   [](const orvik_hparams & h) { return h.f_attn_logit_softcapping; } },
        { "f_final_logit_softcapping", "%s.final_logit_softcapping",           K::f32,     25.0,   [](const orvik_hparams & h) { return h.f_final_logit_softcapping; } },
        { "ssm_d_conv",                "%s.ssm.conv_kernel",                   K::u32,     4,      [](const orvik_hparams & h) { return h.ssm_d_conv; } },
        { "ssm_d_inner",               "%s.ssm.inner_size",                    K::u32,     1536,   [](const orvik_hparams & h) { return h.ssm_d_inner; } },
        { "ssm_d_state",               "%s.ssm.state_size",                    K::u32,     16,     [](const orvik_hparams & h) { return h.ssm_d_state; } },
        { "ssm_dt_rank",               "%s.ssm.time_step_rank",                K::u32,     48,     [](const orvik_hparams & h) { return h.ssm_dt_rank; } },
        { "ssm_dt_b_c_rms",            "%s.ssm.dt_b_c_rms",                    K::boolean, 1,      [](const orvik_hparams & h) { return h.ssm_dt_b_c_rms; } },
        { "n_layer_dense_lead",        "%s.leading_dense_block_count",         K::u32,     1,      [](const orvik_hparams & h) { return h.n_layer_dense_lead; } },
        { "n_expert_shared",           "%s.expert_shared_count",               K::u32,     2,      [](const orvik_hparams & h) { return h.n_expert_shared; } },
        { "expert_weights_scale",      "%s.expert_weights_scale",              K::f32,     16.0,   [](const orvik_hparams & h) { return h.expert_weights_scale; } },
        { "rope_yarn_log_mul",         "%s.rope.scaling.yarn_log_multiplier",  K::f32,     0.0707, [](const orvik_hparams & h) { return h.rope_yarn_log_mul; } },
        { "n_rel_attn_bkts",           "%s.attention.relative_buckets_count",  K::u32,     32,     [](const orvik_hparams & h) { return h.n_rel_attn_bkts; } },
        { "dec_start_token_id",        "%s.decoder_start_token_id",            K::u32,     7,      [](const orvik_hparams & h) { return h.dec_start_token_id; } },
        { "wkv_head_size",             "%s.wkv.head_size",                     K::u32,     64,     [](const orvik_hparams & h) { return h.wkv_head_size; } },
        { "time_mix_extra_dim",        "%s.time_mix_extra_dim",                K::u32,     33,     [](const orvik_hparams & h) { return h.time_mix_extra_dim; } },
        { "time_decay_extra_dim",      "%s.time_decay_extra_dim",              K::u32,     65,     [](const orvik_hparams & h) { return h.time_decay_extra_dim; } },
        { "rescale_every_n_layers",    "%s.rescale_every_n_layers",            K::u32,     6,      [](const orvik_hparams & h) { return h.rescale_every_n_layers; } },
        { "swin_norm",                 "%s.swin_norm",                         K::boolean, 1,      [](const orvik_hparams & h) { return h.swin_norm; } },
    };
    return rows;
}

// Finds a row by its field name with a linear search; the comparison is by content because name is
// a std::string.
const field_row & field(const std::string & name) {
    for (const field_row & row : field_rows()) {
        if (name == row.field) {
            return row;
        }
    }
    // A misspelt field name in arch_cases() ends up here when the required keys are tested, so it
    // fails loudly instead of dropping a check without notice.
    throw std::runtime_error("test table has no field " + name);
}

std::string field_key(const field_row & row, const std::string & arch) {
    std::string key = row.key;
    // At most one placeholder is replaced. For "tokenizer.vexo.token_type_count" nothing is found
    // and the key is returned unchanged.
    const size_t at = key.find("%s");
    if (at != std::string::npos) {
        key.replace(at, 2, arch);
    }
    return key;
}

// The value as the record holds it after the read (floats narrowed, booleans as 0/1).
double stored_value(const field_row & row) {
    // A value such as 1.5e-5 has no exact float, so the double from the table would not equal the
    // field read back. Narrowing it first gives the same rounded number that the file holds.
    return row.type == K::f32 ? (double) (float) row.value : row.value;
}

// Writes the value of a row with the type its kind asks for. A key already set by base_keys() is
// replaced in place.
void set_field(model_keys & keys, const field_row & row, const std::string & arch) {
    const std::string key = field_key(row, arch);
    // The casts decide which type the writer stores. Without them every row would be written as
    // the double of the table.
    switch (row.type) {
        case K::u32:      keys.set(key, (uint32_t) row.value); break;
        case K::f32:      keys.set(key, (float) row.value); break;
        case K::boolean:  keys.set(key, row.value != 0); break;
        // The array is fixed here and row.value is not used; the 4321 in the table is what the
        // getter makes of these four numbers, so the two have to be changed together.
        case K::sections: keys.set_arr(key, std::vector<int32_t>{ 1, 2, 3, 4 }); break;
    }
}

// Every key of the field table, for one architecture.
model_keys all_field_keys(const std::string & arch, uint32_t n_layer) {
    // The base keys come first, so the table replaces both norm epsilons: 1e-5 becomes 1.5e-5 and
    // 1e-6 becomes 2.5e-6. That makes a stored epsilon differ from the fixed 1e-5 that chameleon
    // expects.
    model_keys keys = base_keys(arch, n_layer);
    for (const field_row & row : field_rows()) {
        set_field(keys, row, arch);
    }
    return keys;
}

// One key that an architecture reads, named by its row in field_rows(), and whether the load fails
// without it.
struct arch_read {
    const char * field;
    bool         required;
};
// Marks a read whose absence has to stop the load with "key not found in model".
arch_read R(const char * f) { return { f, true }; }
// Marks a read that may be missing; the load then has to succeed with a default or a derived
// value.
arch_read O(const char * f) { return { f, false }; }

// Expectations for one architecture. A field in neither list has to keep the default of the
// record, so a new key read by the loader also needs an entry here.
struct arch_case {
    const char *                                 arch;
    std::vector<arch_read>                       reads;
    // These win over a value in the file: for refact the file holds a bias of 6, and 8 is expected
    // all the same.
    std::vector<std::pair<const char *, double>> fixed; // values set without a key
};

// The keys each architecture reads, in its own order, for a 32-layer model.
const std::vector<arch_case> & arch_cases() {
    // The reads hold for the 32 layers and the 4096 context of the base model. Some architectures
    // decide by layer count, so those cases have tests of their own: baichuan in AlibiBias,
    // deepseek2 in Deepseek2LiteHasNoQueryRank and phi3 in Phi3SlidingWindow.
    static const std::vector<arch_case> cases = {
        { "orvik",        { R("f_norm_rms_eps") }, {} },
        { "falcon",       { R("f_norm_eps") }, {} },
        { "baichuan",     { R("f_norm_rms_eps") }, {} }, // the bias is fixed for 40 layers only
        { "grok",         { R("f_norm_rms_eps") }, {} },
        { "gpt2",         { R("f_norm_eps") }, {} },
        { "gptj",         {}, {} },
        { "gptneox",      { R("f_norm_eps"), R("use_par_res") }, {} },
        { "mpt",          { R("f_norm_eps"), O("f_clamp_kqv"), R("f_max_alibi_bias") }, {} },
        { "starcoder",    { R("f_norm_eps") }, {} },
        { "refact",       { R("f_norm_rms_eps") }, { { "f_max_alibi_bias", 8.0 } } },
        { "bert",         { R("f_norm_eps"), R("causal_attn"), R("n_vocab_type"), O("pooling_type") }, {} },
        { "nomic-bert",   { R("f_norm_eps"), R("causal_attn"), R("n_vocab_type"), R("pooling_type") }, {} },
        { "jina-bert-v2", { R("f_norm_eps"), R("causal_attn"), R("n_vocab_type"), O("pooling_type") }, { { "f_max_alibi_bias", 8.0 } } },
        { "bloom",        { R("f_norm_eps") }, { { "f_max_alibi_bias", 8.0 } } },
        { "stablelm",     { R("f_norm_eps") }, {} },
        { "qwen",         { R("f_norm_rms_eps") }, {} },
        { "qwen2",        { R("f_norm_rms_eps") }, {} },
        { "qwen2vl",      { R("rope_sections"), R("f_norm_rms_eps") }, {} },
        { "qwen2moe",     { O("n_ff_exp"), O("n_ff_shexp"), R("f_norm_rms_eps") }, {} },
        { "phi2",         { R("f_norm_eps") }, {} },
        { "phi3",         { R("f_norm_rms_eps"), O("n_swa") }, {} }, // 32 layers of 4096 imply a window
        { "plamo",        { R("f_norm_rms_eps") }, {} },
        { "codeshell",    { R("f_norm_eps") }, {} },
        { "orion",        { R("f_norm_eps") }, {} },
        { "internlm2",    { R("f_norm_rms_eps") }, {} },
        { "minicpm",      { R("f_norm_rms_eps"), R("f_embedding_scale"), R("f_residual_scale"), R("f_logit_scale") }, {} },
        { "minicpm3",     { R("f_norm_rms_eps"), R("n_lora_q"), R("n_lora_kv") }, {} },
        { "gemma",        { R("f_norm_rms_eps") }, {} },
        { "gemma2",       { O("n_swa"), R("f_norm_rms_eps"), O("f_attn_logit_softcapping"), O("f_final_logit_softcapping") }, {} },
        { "starcoder2",   { R("f_norm_eps") }, {} },
        { "mamba",        { R("ssm_d_conv"), R("ssm_d_inner"), R("ssm_d_state"), R("ssm_dt_rank"), O("ssm_dt_b_c_rms"), R("f_norm_rms_eps") }, {} },
        { "xverse",       { R("f_norm_rms_eps") }, {} },
        { "command-r",    { R("f_logit_scale"), R("f_norm_eps") }, {} },
        { "dbrx",         { R("f_norm_eps"), R("f_clamp_kqv") }, {} },
        { "olmo",         { R("f_norm_eps"), O("f_clamp_kqv") }, {} },
        { "olmo2",        { R("f_norm_rms_eps") }, {} },
        { "olmoe",        { R("f_norm_rms_eps") }, {} },
        { "openelm",      { R("f_norm_rms_eps") }, {} },
        { "arctic",       { R("f_norm_rms_eps") }, {} },
        { "deepseek",     { R("f_norm_rms_eps"), R("n_layer_dense_lead"), R("n_ff_exp"), R("n_expert_shared"), R("expert_weights_scale") }, {} },
        { "deepseek2",    { R("f_norm_rms_eps"), R("n_layer_dense_lead"), R("n_lora_q"), R("n_lora_kv"), R("n_ff_exp"),
                            R("n_expert_shared"), R("expert_weights_scale"), R("rope_yarn_log_mul") }, {} },
        { "chatglm",      { R("f_norm_rms_eps") }, {} },
        { "bitnet",       { R("f_norm_rms_eps") }, {} },
        { "t5",           { R("f_norm_rms_eps"), R("n_rel_attn_bkts"), O("dec_start_token_id") }, {} },
        { "t5encoder",    { R("f_norm_rms_eps"), R("n_rel_attn_bkts") }, {} },
        { "jais",         { R("f_norm_eps"), R("f_max_alibi_bias") }, {} },
        { "nemotron",     { R("f_norm_eps") }, {} },
        { "exaone",       { R("f_norm_rms_eps") }, {} },
        { "rwkv6",        { R("f_norm_eps"), R("wkv_head_size"), R("time_mix_extra_dim"), R("time_decay_extra_dim"), O("rescale_every_n_layers") }, {} },
        { "granite",      { R("f_norm_rms_eps"), R("f_logit_scale"), R("f_residual_scale"), R("f_embedding_scale"), R("f_attention_scale") }, {} },
        { "granitemoe",   { R("f_norm_rms_eps"), R("f_logit_scale"), R("f_residual_scale"), R("f_embedding_scale"), R("f_attention_scale") }, {} },
        { "chameleon",    { R("f_norm_rms_eps"), R("swin_norm") }, { { "f_norm_eps", 1e-5 } } },
    };
    return cases;
}

// Makes a newly added architecture fail here until it has a row in arch_cases(), since the tests
// below loop over that table and would otherwise pass it by.
TEST(HparamsArch, EveryArchitectureIsListed) {
    std::set<std::string> listed;
    for (const arch_case & c : arch_cases()) {
        listed.insert(c.arch);
    }
    // A set drops duplicates, so equal sizes mean that no architecture is listed twice.
    EXPECT_EQ(listed.size(), arch_cases().size());
    for (const auto & entry : LLM_ARCH_NAMES) {
        // The unknown entry is a marker and not a loadable architecture, so it needs no row.
        if (entry.first != LLM_ARCH_UNKNOWN) {
            EXPECT_EQ(listed.count(entry.second), 1u) << entry.second;
        }
    }
}

// With every key of the table in the file, each architecture takes exactly the
// values of its own keys; every other field keeps its default or fixed value.
TEST(HparamsArch, EachArchitectureReadsItsKeysOnly) {
    // Default-constructed and untouched by any load, this record supplies the expected value of
    // the fields an architecture does not read.
    const orvik_hparams defaults;
    for (const arch_case & c : arch_cases()) {
        SCOPED_TRACE(c.arch);
        // All keys are present, also those of other architectures, so reading too much shows up
        // just as reading too little does.
        const load_result r = load(all_field_keys(c.arch, 32));
        ASSERT_LOADS(r);
        EXPECT_EQ(r.model->arch, llm_arch_from_string(c.arch));
        EXPECT_EQ(r.hp().rope_type, llm_arch_rope_type(r.model->arch));
        // The flag has to follow from the bias for every architecture, whether the bias was read,
        // fixed or left at 0.
        EXPECT_EQ(r.hp().use_alibi, r.hp().f_max_alibi_bias > 0.0f);

        for (const field_row & row : field_rows()) {
            // The expectation is settled in three steps, each replacing the one before: the
            // default, then the table value if the key is read, then the fixed value.
            double expected = row.get(defaults);
            for (const arch_read & read : c.reads) {
                // The std::string makes this a comparison of texts; two const char pointers would
                // be compared by address.
                if (row.field == std::string(read.field)) {
                    expected = stored_value(row);
                }
            }
            for (const auto & fixed : c.fixed) {
                if (row.field == std::string(fixed.first)) {
                    // Narrowed like stored_value(), because 1e-5 as a double differs from the
                    // float in the record.
                    expected = (double) (float) fixed.second;
                }
            }
            EXPECT_EQ(row.get(r.hp()), expected) << row.field;
        }
    }
}

TEST(HparamsArch, RequiredKeysAreRequiredAndOptionalOnesAreNot) {
    for (const arch_case & c : arch_cases()) {
        for (const arch_read & read : c.reads) {
            const std::string key = field_key(field(read.field), c.arch);
            // Exactly one key is missing from an otherwise complete file, so the error can name no
            // other key. Every required key gets its own load.
            const load_result r   = load(all_field_keys(c.arch, 32).erase(key));
            if (read.required) {
                EXPECT_EQ(r.error, "key not found in model: " + key) << c.arch;
            } else {
                // For phi3 this passes without the window key because 32 layers with a context of
                // 4096 have an implied window; other shapes would be refused.
                EXPECT_TRUE(r.ok()) << c.arch << " without " << key << ": " << r.error;
            }
        }
    }
}

TEST(HparamsArch, PoolingTypeAbsentIsUnspecified) {
    // These two treat the key as optional. For nomic-bert it is required, so its absence is
    // covered by the test above.
    for (const char * arch : { "bert", "jina-bert-v2" }) {
        const load_result r = load(all_field_keys(arch, 12).erase(key_of(arch, "pooling_type")));
        ASSERT_LOADS(r);
        // Unspecified differs from none, which is what an architecture that does not read the key
        // ends up with below.
        EXPECT_EQ(r.hp().pooling_type, ORVIK_POOLING_TYPE_UNSPECIFIED) << arch;
    }
    // an architecture that does not read the key keeps the record's default
    const load_result r = load(base_keys("orvik"));
    ASSERT_LOADS(r);
    EXPECT_EQ(r.hp().pooling_type, ORVIK_POOLING_TYPE_NONE);
}

TEST(HparamsArch, PoolingTypeOutsideTheKindsIsRefused) {
    // Rank is accepted as a valid kind, while 5 below is refused instead of being cast to the enum
    // unchecked.
    const load_result rank = load(all_field_keys("bert", 12).set("bert.pooling_type", uint32_t(ORVIK_POOLING_TYPE_RANK)));
    ASSERT_LOADS(rank);
    EXPECT_EQ(rank.hp().pooling_type, ORVIK_POOLING_TYPE_RANK);
    const load_result bad = load(all_field_keys("bert", 12).set("bert.pooling_type", uint32_t(5)));
    EXPECT_EQ(bad.error, "unknown pooling type: 5");
}

TEST(HparamsArch, DecoderStartTokenOnlyWhenPresent) {
    // The table puts a start token of 7 into the file, so the key has to be erased to see the
    // default.
    const load_result absent = load(all_field_keys("t5", 6).erase("t5.decoder_start_token_id"));
    ASSERT_LOADS(absent);
    EXPECT_EQ(absent.hp().dec_start_token_id, -1);
    const load_result zero = load(all_field_keys("t5", 6).set("t5.decoder_start_token_id", uint32_t(0)));
    ASSERT_LOADS(zero);
    // Token 0 must not be mistaken for an absent key, which would leave -1.
    EXPECT_EQ(zero.hp().dec_start_token_id, 0);
}

TEST(HparamsArch, Gemma2WindowAndCaps) {
    // Built from the base keys and not from the field table, so the window and both caps are
    // really absent in the first case.
    const model_keys keys = base_keys("gemma2", 42);
    {
        const load_result r = load(keys);
        ASSERT_LOADS(r);
        EXPECT_EQ(r.hp().n_swa, 4096u);
        EXPECT_EQ(r.hp().f_attn_logit_softcapping, 50.0f);
        EXPECT_EQ(r.hp().f_final_logit_softcapping, 30.0f);
        // The flag is set without any key for it, so it comes with the architecture; gemma below
        // leaves it false.
        EXPECT_TRUE(r.hp().attn_soft_cap);
        EXPECT_EQ(r.model->type, MODEL_9B);
    }
    {
        // All three values differ from the defaults in the first block, and the layer count stays
        // the same, so the stored keys alone explain the change.
        const load_result r = load(model_keys(keys)
                                       .set("gemma2.attention.sliding_window", uint32_t(2048))
                                       .set("gemma2.attn_logit_softcapping", 40.0f)
                                       .set("gemma2.final_logit_softcapping", 20.0f));
        ASSERT_LOADS(r);
        EXPECT_EQ(r.hp().n_swa, 2048u);
        EXPECT_EQ(r.hp().f_attn_logit_softcapping, 40.0f);
        EXPECT_EQ(r.hp().f_final_logit_softcapping, 20.0f);
    }
    // gemma has no caps and no window
    const load_result g = load(base_keys("gemma", 28));
    ASSERT_LOADS(g);
    EXPECT_FALSE(g.hp().attn_soft_cap);
    EXPECT_EQ(g.hp().n_swa, 0u);
}

TEST(HparamsArch, Phi3SlidingWindow) {
    // Without a key the window depends on layers, context and key-value heads: 2047 for a context
    // of 4096 with 32 or 40 layers, twice the context of 131072 for 32 layers, and the context
    // itself for 40. Any other shape in the table is refused.
    const struct {
        uint32_t     n_layer;
        uint32_t     n_ctx_train;
        uint32_t     n_head_kv;
        // Signed, because 0 is a valid stored window and has to stay apart from an absent key.
        int64_t      key;   // -1: no sliding_window key
        int64_t      n_swa; // -1: refused
    } cases[] = {
        { 32, 4096,   32, -1,   2047   },
        { 40, 4096,   10, -1,   2047   },
        { 32, 131072, 32, -1,   262144 },
        { 32, 131072, 8,  -1,   -1     }, // grouped heads: no implied window
        { 40, 131072, 10, -1,   131072 },
        { 24, 4096,   32, -1,   -1     },
        { 32, 8192,   32, -1,   -1     },
        { 24, 4096,   32, 1000, 1000   },
        { 32, 4096,   32, 512,  512    },
        { 24, 4096,   32, 0,    0      }, // only an absent key leaves the window unset
    };
    for (const auto & c : cases) {
        model_keys keys = base_keys("phi3", c.n_layer);
        keys.set("phi3.context_length", c.n_ctx_train)
            .set("phi3.attention.head_count_kv", c.n_head_kv);
        // A key of 0 is written too. Such a model loads with a window of 0, while the same shape
        // without the key is refused.
        if (c.key >= 0) {
            keys.set("phi3.attention.sliding_window", (uint32_t) c.key);
        }
        const load_result r = load(keys);
        const std::string what = std::to_string(c.n_layer) + " layers, context " + std::to_string(c.n_ctx_train) +
                                 ", kv heads " + std::to_string(c.n_head_kv) + ", key " + std::to_string(c.key);
        if (c.n_swa < 0) {
            // The error carries no key or number, so the description of the case is what tells the
            // rows apart when one fails.
            EXPECT_EQ(r.error, "invalid value for sliding_window") << what;
        } else {
            ASSERT_TRUE(r.ok()) << what << ": " << r.error;
            EXPECT_EQ(r.hp().n_swa, (uint32_t) c.n_swa) << what;
        }
    }
}

TEST(HparamsArch, AlibiBias) {
    // Three sources of the bias meet here: fixed by the architecture, fixed for 40 layers of
    // baichuan only, and read from the file. The flag has to be false when the bias is 0, even if
    // that 0 was stored.
    const struct {
        const char * arch;
        uint32_t     n_layer;
        int          stored_bias; // -1: no key
        float        bias;
        bool         use_alibi;
    } cases[] = {
        { "bloom",        24, -1, 8.0f, true  },
        { "refact",       32, -1, 8.0f, true  },
        { "jina-bert-v2", 12, -1, 8.0f, true  },
        { "baichuan",     40, -1, 8.0f, true  },
        { "baichuan",     32, -1, 0.0f, false },
        { "baichuan",     33, -1, 0.0f, false },
        { "mpt",          32, 8,  8.0f, true  },
        { "mpt",          32, 0,  0.0f, false },
        { "jais",         24, 4,  4.0f, true  },
        { "jais",         24, 0,  0.0f, false },
        { "orvik",        32, 8,  0.0f, false }, // not read
    };
    for (const auto & c : cases) {
        // The full table supplies the other keys that an architecture requires, such as the token
        // type count of jina-bert-v2.
        model_keys keys = all_field_keys(c.arch, c.n_layer);
        // The table has already set a bias of 6. It has to go, or the rows marked -1 would still
        // have a key in the file.
        keys.erase(key_of(c.arch, "attention.max_alibi_bias"));
        if (c.stored_bias >= 0) {
            keys.set(key_of(c.arch, "attention.max_alibi_bias"), (float) c.stored_bias);
        }
        const load_result r = load(keys);
        // A plain ASSERT_TRUE in place of ASSERT_LOADS, so that the architecture appears in the
        // message.
        ASSERT_TRUE(r.ok()) << c.arch << ": " << r.error;
        EXPECT_EQ(r.hp().f_max_alibi_bias, c.bias) << c.arch << " " << c.n_layer;
        EXPECT_EQ(r.hp().use_alibi, c.use_alibi) << c.arch << " " << c.n_layer;
    }
}

TEST(HparamsArch, Deepseek2LiteHasNoQueryRank) {
    // The layer count alone makes it the lite model: 27 here against the 60 at the end of the
    // test.
    model_keys keys = all_field_keys("deepseek2", 27);
    {
        // the lite model does not read the key even when it is there
        const load_result r = load(keys);
        ASSERT_LOADS(r);
        // The file holds 1536 for the query rank, so 0 shows that the key was skipped and not that
        // it was missing.
        EXPECT_EQ(r.hp().n_lora_q, 0u);
        // The key-value rank is read for the lite model as well.
        EXPECT_EQ(r.hp().n_lora_kv, 512u);
        EXPECT_EQ(r.model->type, MODEL_16B);
    }
    {
        const load_result r = load(model_keys(keys).erase("deepseek2.attention.q_lora_rank"));
        ASSERT_LOADS(r);
        EXPECT_EQ(r.hp().n_lora_q, 0u);
    }
    // With 60 layers the same missing key stops the load, so a model is not taken for lite because
    // the key is absent.
    EXPECT_EQ(load(all_field_keys("deepseek2", 60).erase("deepseek2.attention.q_lora_rank")).error,
              "key not found in model: deepseek2.attention.q_lora_rank");
}

// ---- size classes ---------------------------------------------------------------------------

TEST(HparamsSize, TypeNames) {
    // The position of a name is the number of its size class, so the order has to match the enum:
    // inserting a class in the middle shifts all later names.
    const char * names[] = {
        "?B", "14M", "17M", "22M", "33M", "60M", "70M", "80M", "109M", "137M", "160M", "220M", "250M", "270M",
        "335M", "410M", "450M", "770M", "780M", "0.5B", "1B", "1.3B", "1.4B", "1.5B", "1.6B", "2B", "2.8B", "3B",
        "4B", "6B", "6.9B", "7B", "8B", "9B", "11B", "12B", "13B", "14B", "15B", "16B", "20B", "30B", "32B", "34B",
        "35B", "40B", "65B", "70B", "236B", "314B", "0.1B", "0.4B", "0.8B", "1.5B", "A1.7B", "A2.7B", "8x7B",
        "8x22B", "16x12B", "10B+128x3.66B", "57B.A14B", "27B",
    };
    // Ties the length of the list to the bound of the loop below. If a name is added without
    // raising both, the test no longer compiles.
    static_assert(sizeof(names) / sizeof(names[0]) == 62, "62 size classes");
    for (int i = 0; i < 62; ++i) {
        // Compares the texts; comparing the pointers would depend on where the literals are
        // stored.
        EXPECT_STREQ(orvik_model_type_name((e_model) i), names[i]) << i;
    }
    // Pins the last enumerator, so a class added before or after it in the enum is caught here or
    // by the next check.
    EXPECT_EQ((int) MODEL_27B, 61);
    // One past the last class falls back to the text of the unknown class instead of reading
    // beyond a table.
    EXPECT_STREQ(orvik_model_type_name((e_model) 62), "?B");
    EXPECT_STREQ(orvik_model_type_name((e_model) -1), "?B");
}

// A model shape and the size class it has to get. Unknown rows matter as much as the others: they
// show that a near miss is not put into a neighbouring class.
struct size_case {
    const char *                                  arch;
    uint32_t                                      n_layer;
    e_model                                       type;
    // Empty by default, so most rows need no more than an architecture, a layer count and a class.
    std::vector<std::pair<const char *, uint32_t>> keys = {}; // "<arch>.<suffix>" values on top of the base model
};

// The base model is 4096 wide with 32 heads (as many key-value heads), an
// 11008 feed-forward and 32000 tokens.
const std::vector<size_case> & size_cases() {
    // Where one layer count covers several sizes, another value decides. For orvik with 32 layers,
    // 8 experts give 8x7B and otherwise the vocabulary counts: 39999 gives 7B, 40000 gives 8B and
    // 49152 gives 3B. With 80 layers, 32 key-value heads give 65B and 8 give 70B.
    static const std::vector<size_case> cases = {
        { "orvik", 16, MODEL_1B }, { "orvik", 22, MODEL_1B }, { "orvik", 26, MODEL_3B }, { "orvik", 28, MODEL_3B },
        { "orvik", 32, MODEL_7B, { { "vocab_size", 39999 } } },
        { "orvik", 32, MODEL_8B, { { "vocab_size", 40000 } } },
        { "orvik", 32, MODEL_3B, { { "vocab_size", 49152 } } },
        { "orvik", 32, MODEL_8B, { { "vocab_size", 128256 } } },
        { "orvik", 36, MODEL_8B }, { "orvik", 40, MODEL_13B }, { "orvik", 48, MODEL_34B }, { "orvik", 60, MODEL_30B },
        { "orvik", 80, MODEL_65B },
        { "orvik", 80, MODEL_70B, { { "attention.head_count_kv", 8 } } },
        { "orvik", 33, MODEL_UNKNOWN },
        { "orvik", 32, MODEL_8x7B, { { "expert_count", 8 }, { "expert_used_count", 2 } } },
        { "orvik", 56, MODEL_8x22B, { { "expert_count", 8 }, { "expert_used_count", 2 } } },
        { "orvik", 16, MODEL_UNKNOWN, { { "expert_count", 8 }, { "expert_used_count", 2 } } },
        { "orvik", 32, MODEL_7B, { { "expert_count", 4 }, { "expert_used_count", 2 } } },
        { "falcon", 32, MODEL_7B }, { "falcon", 60, MODEL_40B }, { "falcon", 40, MODEL_UNKNOWN },
        { "baichuan", 32, MODEL_7B }, { "baichuan", 40, MODEL_13B }, { "baichuan", 30, MODEL_UNKNOWN },
        { "grok", 64, MODEL_314B }, { "grok", 32, MODEL_UNKNOWN },
        { "gpt2", 12, MODEL_SMALL }, { "gpt2", 24, MODEL_MEDIUM }, { "gpt2", 36, MODEL_LARGE }, { "gpt2", 48, MODEL_XL },
        { "gpt2", 6, MODEL_UNKNOWN },
        { "gptj", 28, MODEL_UNKNOWN },
        { "gptneox", 6, MODEL_14M, { { "feed_forward_length", 512 } } },
        { "gptneox", 6, MODEL_70M, { { "feed_forward_length", 2048 } } },
        { "gptneox", 6, MODEL_UNKNOWN, { { "feed_forward_length", 1024 } } },
        { "gptneox", 12, MODEL_160M, { { "feed_forward_length", 3072 } } },
        { "gptneox", 16, MODEL_1B, { { "feed_forward_length", 8192 } } },
        { "gptneox", 24, MODEL_410M, { { "feed_forward_length", 4096 } } },
        { "gptneox", 24, MODEL_1_4B, { { "feed_forward_length", 8192 } } },
        { "gptneox", 32, MODEL_2_8B, { { "feed_forward_length", 10240 } } },
        { "gptneox", 32, MODEL_6_9B, { { "feed_forward_length", 16384 } } },
        { "gptneox", 36, MODEL_12B, { { "feed_forward_length", 20480 } } },
        { "gptneox", 44, MODEL_20B, { { "feed_forward_length", 24576 } } },
        { "gptneox", 44, MODEL_UNKNOWN, { { "feed_forward_length", 20480 } } },
        { "mpt", 32, MODEL_7B }, { "mpt", 48, MODEL_30B }, { "mpt", 40, MODEL_UNKNOWN },
        { "starcoder", 24, MODEL_1B }, { "starcoder", 36, MODEL_3B }, { "starcoder", 40, MODEL_15B },
        { "starcoder", 42, MODEL_7B }, { "starcoder", 32, MODEL_UNKNOWN },
        { "refact", 32, MODEL_1B }, { "refact", 24, MODEL_UNKNOWN },
        { "bert", 3, MODEL_17M }, { "bert", 6, MODEL_22M },
        { "bert", 12, MODEL_33M, { { "embedding_length", 384 } } },
        { "bert", 12, MODEL_109M, { { "embedding_length", 768 } } },
        { "bert", 12, MODEL_UNKNOWN, { { "embedding_length", 1024 } } },
        { "bert", 24, MODEL_335M }, { "bert", 8, MODEL_UNKNOWN },
        { "nomic-bert", 12, MODEL_137M, { { "embedding_length", 768 } } },
        { "nomic-bert", 12, MODEL_UNKNOWN, { { "embedding_length", 384 } } },
        { "nomic-bert", 24, MODEL_UNKNOWN, { { "embedding_length", 768 } } },
        { "jina-bert-v2", 4, MODEL_33M }, { "jina-bert-v2", 12, MODEL_137M }, { "jina-bert-v2", 24, MODEL_UNKNOWN },
        { "bloom", 24, MODEL_1B },
        { "bloom", 30, MODEL_3B, { { "embedding_length", 2560 } } },
        { "bloom", 30, MODEL_7B, { { "embedding_length", 4096 } } },
        { "bloom", 30, MODEL_UNKNOWN, { { "embedding_length", 2048 } } },
        { "bloom", 32, MODEL_UNKNOWN },
        { "stablelm", 24, MODEL_1B }, { "stablelm", 32, MODEL_3B }, { "stablelm", 40, MODEL_12B },
        { "stablelm", 28, MODEL_UNKNOWN },
        { "qwen", 32, MODEL_7B }, { "qwen", 40, MODEL_13B }, { "qwen", 24, MODEL_UNKNOWN },
        { "qwen2", 24, MODEL_0_5B, { { "embedding_length", 1024 } } },
        { "qwen2", 24, MODEL_1B, { { "embedding_length", 2048 } } },
        { "qwen2", 28, MODEL_1_5B, { { "embedding_length", 1536 } } },
        { "qwen2", 28, MODEL_7B, { { "embedding_length", 3584 } } },
        { "qwen2", 32, MODEL_7B }, { "qwen2", 36, MODEL_3B },
        { "qwen2", 40, MODEL_4B, { { "attention.head_count", 20 } } },
        { "qwen2", 40, MODEL_13B, { { "attention.head_count", 40 } } },
        { "qwen2", 48, MODEL_14B }, { "qwen2", 64, MODEL_32B }, { "qwen2", 80, MODEL_70B }, { "qwen2", 60, MODEL_UNKNOWN },
        { "qwen2vl", 28, MODEL_1_5B, { { "embedding_length", 1536 } } },
        { "qwen2vl", 40, MODEL_4B, { { "attention.head_count", 20 } } },
        { "qwen2vl", 80, MODEL_70B }, { "qwen2vl", 60, MODEL_UNKNOWN },
        { "qwen2moe", 24, MODEL_A2_7B }, { "qwen2moe", 28, MODEL_57B_A14B }, { "qwen2moe", 32, MODEL_UNKNOWN },
        { "phi2", 24, MODEL_1B }, { "phi2", 32, MODEL_3B }, { "phi2", 40, MODEL_UNKNOWN },
        { "phi3", 24, MODEL_1B }, { "phi3", 32, MODEL_3B }, { "phi3", 40, MODEL_14B }, { "phi3", 48, MODEL_UNKNOWN },
        { "plamo", 40, MODEL_13B }, { "plamo", 32, MODEL_UNKNOWN },
        { "codeshell", 42, MODEL_7B }, { "codeshell", 40, MODEL_UNKNOWN },
        { "orion", 40, MODEL_14B }, { "orion", 42, MODEL_UNKNOWN },
        { "internlm2", 32, MODEL_7B }, { "internlm2", 48, MODEL_20B }, { "internlm2", 40, MODEL_UNKNOWN },
        { "minicpm", 40, MODEL_2B }, { "minicpm", 52, MODEL_1B }, { "minicpm", 32, MODEL_UNKNOWN },
        { "minicpm3", 62, MODEL_4B }, { "minicpm3", 40, MODEL_UNKNOWN },
        { "gemma", 18, MODEL_2B }, { "gemma", 28, MODEL_7B }, { "gemma", 26, MODEL_UNKNOWN },
        { "gemma2", 26, MODEL_2B }, { "gemma2", 42, MODEL_9B }, { "gemma2", 46, MODEL_27B }, { "gemma2", 28, MODEL_UNKNOWN },
        { "starcoder2", 30, MODEL_3B }, { "starcoder2", 32, MODEL_7B }, { "starcoder2", 40, MODEL_15B },
        { "starcoder2", 52, MODEL_20B }, { "starcoder2", 88, MODEL_34B }, { "starcoder2", 24, MODEL_UNKNOWN },
        { "mamba", 24, MODEL_SMALL, { { "embedding_length", 768 } } },
        { "mamba", 24, MODEL_UNKNOWN, { { "embedding_length", 1024 } } },
        { "mamba", 48, MODEL_MEDIUM, { { "embedding_length", 1024 } } },
        { "mamba", 48, MODEL_LARGE, { { "embedding_length", 1536 } } },
        { "mamba", 48, MODEL_XL, { { "embedding_length", 2048 } } },
        { "mamba", 48, MODEL_UNKNOWN, { { "embedding_length", 768 } } },
        { "mamba", 64, MODEL_3B, { { "embedding_length", 2560 } } },
        { "mamba", 64, MODEL_UNKNOWN, { { "embedding_length", 2048 } } },
        { "xverse", 32, MODEL_7B }, { "xverse", 40, MODEL_13B }, { "xverse", 80, MODEL_65B }, { "xverse", 60, MODEL_UNKNOWN },
        { "command-r", 40, MODEL_35B }, { "command-r", 64, MODEL_UNKNOWN },
        { "dbrx", 40, MODEL_16x12B }, { "dbrx", 32, MODEL_UNKNOWN },
        { "olmo", 22, MODEL_1B }, { "olmo", 32, MODEL_7B }, { "olmo", 80, MODEL_70B }, { "olmo", 16, MODEL_UNKNOWN },
        { "olmo2", 16, MODEL_1B }, { "olmo2", 32, MODEL_7B }, { "olmo2", 40, MODEL_13B }, { "olmo2", 22, MODEL_UNKNOWN },
        { "olmoe", 16, MODEL_A1_7B }, { "olmoe", 32, MODEL_UNKNOWN },
        { "openelm", 16, MODEL_270M }, { "openelm", 20, MODEL_450M }, { "openelm", 28, MODEL_1B },
        { "openelm", 36, MODEL_3B }, { "openelm", 32, MODEL_UNKNOWN },
        { "arctic", 35, MODEL_10B_128x3_66B, { { "expert_count", 128 }, { "expert_used_count", 2 } } },
        { "arctic", 35, MODEL_UNKNOWN, { { "expert_count", 64 }, { "expert_used_count", 2 } } },
        { "arctic", 35, MODEL_UNKNOWN },
        { "deepseek", 28, MODEL_20B }, { "deepseek", 32, MODEL_UNKNOWN },
        { "deepseek2", 27, MODEL_16B }, { "deepseek2", 60, MODEL_236B }, { "deepseek2", 32, MODEL_UNKNOWN },
        { "chatglm", 28, MODEL_6B }, { "chatglm", 40, MODEL_9B }, { "chatglm", 32, MODEL_UNKNOWN },
        { "bitnet", 26, MODEL_3B }, { "bitnet", 24, MODEL_UNKNOWN },
        { "t5", 6, MODEL_60M }, { "t5", 8, MODEL_80M },
        { "t5", 12, MODEL_220M, { { "feed_forward_length", 3072 } } },
        { "t5", 12, MODEL_250M, { { "feed_forward_length", 2048 } } },
        { "t5", 12, MODEL_UNKNOWN, { { "feed_forward_length", 4096 } } },
        { "t5", 24, MODEL_780M, { { "feed_forward_length", 2816 } } },
        { "t5", 24, MODEL_770M, { { "feed_forward_length", 4096 } } },
        { "t5", 24, MODEL_3B, { { "feed_forward_length", 5120 } } },
        { "t5", 24, MODEL_3B, { { "feed_forward_length", 16384 } } },
        { "t5", 24, MODEL_11B, { { "feed_forward_length", 10240 } } },
        { "t5", 24, MODEL_11B, { { "feed_forward_length", 65536 } } },
        { "t5", 24, MODEL_UNKNOWN, { { "feed_forward_length", 2048 } } },
        { "t5", 32, MODEL_UNKNOWN },
        { "t5encoder", 24, MODEL_UNKNOWN, { { "feed_forward_length", 4096 } } },
        { "jais", 24, MODEL_1_3B }, { "jais", 40, MODEL_13B }, { "jais", 32, MODEL_UNKNOWN },
        { "nemotron", 32, MODEL_4B }, { "nemotron", 40, MODEL_UNKNOWN },
        { "exaone", 32, MODEL_8B }, { "exaone", 40, MODEL_UNKNOWN },
        { "rwkv6", 24, MODEL_1_6B },
        { "rwkv6", 32, MODEL_3B, { { "embedding_length", 2560 } } },
        { "rwkv6", 32, MODEL_7B, { { "embedding_length", 4096 } } },
        { "rwkv6", 32, MODEL_UNKNOWN, { { "embedding_length", 2048 } } },
        { "rwkv6", 61, MODEL_14B }, { "rwkv6", 40, MODEL_UNKNOWN },
        { "granite", 32, MODEL_3B }, { "granite", 40, MODEL_3B }, { "granite", 36, MODEL_UNKNOWN },
        { "granitemoe", 32, MODEL_3B }, { "granitemoe", 40, MODEL_3B }, { "granitemoe", 24, MODEL_UNKNOWN },
        { "chameleon", 32, MODEL_7B }, { "chameleon", 48, MODEL_34B }, { "chameleon", 40, MODEL_UNKNOWN },
    };
    return cases;
}

TEST(HparamsSize, EveryArchitecturesClasses) {
    for (const size_case & c : size_cases()) {
        // Starts from the full table because the required keys differ by architecture; without
        // them the load would fail before a class is chosen.
        model_keys keys = all_field_keys(c.arch, c.n_layer);
        // phi3 needs a window: give every case one so the class is all that is tested
        keys.set(key_of(c.arch, "attention.sliding_window"), uint32_t(2047));
        std::string what = std::string(c.arch) + " " + std::to_string(c.n_layer) + " layers";
        for (const auto & kv : c.keys) {
            // Applied after all other keys, so the values of the case replace those of the base
            // model, such as its width of 4096.
            keys.set(key_of(c.arch, kv.first), kv.second);
            what += std::string(", ") + kv.first + " " + std::to_string(kv.second);
        }
        const load_result r = load(keys);
        ASSERT_TRUE(r.ok()) << what << ": " << r.error;
        // Compared as text first, which makes a failure readable. The text alone is not enough,
        // since "1.5B" is the name of two classes; the next line compares the class itself.
        EXPECT_STREQ(orvik_model_type_name(r.model->type), orvik_model_type_name(c.type)) << what;
        EXPECT_EQ(r.model->type, c.type) << what;
    }
}

// ---- accessors ----------------------------------------------------------------------------

TEST(HparamsAccessors, GroupsAndWidths) {
    // Filled by hand without a file, so the accessors are tested apart from the loader.
    orvik_hparams hp;
    // Needed before any call below: the accessors check the index against this count, and an index
    // at or above it is fatal.
    hp.n_layer       = 3;
    hp.n_embd_head_k = 128;
    hp.n_embd_head_v = 64;
    hp.n_head_arr    = {};
    // 30 heads over the 4 key-value heads of layer 2 do not divide evenly, which the rounding
    // check needs.
    hp.n_head_arr[0] = 32, hp.n_head_arr[1] = 32, hp.n_head_arr[2] = 30;
    // Layer 1 has heads but no key-value heads, the case in which a plain division would fail.
    hp.n_head_kv_arr[0] = 8, hp.n_head_kv_arr[1] = 0, hp.n_head_kv_arr[2] = 4;
    hp.n_ff_arr[2] = 77;

    EXPECT_EQ(hp.n_gqa(0), 4u);
    EXPECT_EQ(hp.n_gqa(1), 0u);
    // 30 / 4 is cut to 7, so the group size times the key-value heads need not give back the head
    // count.
    EXPECT_EQ(hp.n_gqa(2), 7u); // integer division
    // 128 per key head times 8 key-value heads gives 1024. The value side below uses its own head
    // size: 64 times 8 gives 512.
    EXPECT_EQ(hp.n_embd_k_gqa(0), 1024u);
    EXPECT_EQ(hp.n_embd_v_gqa(0), 512u);
    // No key-value heads means nothing to store for this layer, so the width is 0.
    EXPECT_EQ(hp.n_embd_k_gqa(1), 0u);
    EXPECT_EQ(hp.n_embd_v_gqa(2), 256u);
    EXPECT_EQ(hp.n_ff(2), 77u);
    EXPECT_EQ(hp.n_head(), 32u);
}

TEST(HparamsAccessors, StateSizes) {
    // The second row sets values for both kinds: the wkv formulas give 2 * 2048 = 4096 and 2048 *
    // 64 = 131072, where the ssm ones would give 30 and 160. The third row shows the ssm formulas:
    // (4 - 1) * 1536 = 4608 and 16 * 1536 = 24576.
    const struct {
        uint32_t wkv_head_size, n_embd, d_conv, d_inner, d_state;
        uint32_t k_s, v_s;
    } cases[] = {
        { 0,  4096, 0, 0,    0,  0,    0     }, // attention model
        { 64, 2048, 4, 10,   16, 4096, 131072 }, // rwkv: the wkv head size wins
        { 0,  768,  4, 1536, 16, 4608, 24576 }, // mamba: d_conv - 1 inputs
        { 0,  768,  1, 1536, 16, 0,    24576 },
        { 0,  768,  0, 1536, 16, 0,    24576 }, // no kernel: no rolling state, not a wrap-around
    };
    for (const auto & c : cases) {
        // A fresh record for every row, so nothing carries over from the previous one.
        orvik_hparams hp;
        hp.wkv_head_size = c.wkv_head_size;
        hp.n_embd        = c.n_embd;
        hp.ssm_d_conv    = c.d_conv;
        hp.ssm_d_inner   = c.d_inner;
        hp.ssm_d_state   = c.d_state;
        // For a kernel of 0 the unsigned expression 0 - 1 would become a huge number; the last row
        // expects 0 instead.
        EXPECT_EQ(hp.n_embd_k_s(), c.k_s) << c.wkv_head_size << " " << c.d_conv;
        EXPECT_EQ(hp.n_embd_v_s(), c.v_s) << c.wkv_head_size << " " << c.d_conv;
    }
}

// GoogleTest runs suites whose name ends in DeathTest before the others, since forking is most
// reliable before tests have started threads. The suffix has to stay in the name.
TEST(HparamsAccessorsDeathTest, IndexAtOrAboveLayerCountIsFatal) {
    // Each accessor is wrapped to one common signature, so the same five calls can be made on all
    // of them. The group and width accessors are included because they have to refuse a bad index
    // too.
    const std::vector<std::pair<const char *, std::function<uint32_t(const orvik_hparams &, uint32_t)>>> accessors = {
        { "n_head",       [](const orvik_hparams & h, uint32_t il) { return h.n_head(il); } },
        { "n_head_kv",    [](const orvik_hparams & h, uint32_t il) { return h.n_head_kv(il); } },
        { "n_ff",         [](const orvik_hparams & h, uint32_t il) { return h.n_ff(il); } },
        { "n_gqa",        [](const orvik_hparams & h, uint32_t il) { return h.n_gqa(il); } },
        { "n_embd_k_gqa", [](const orvik_hparams & h, uint32_t il) { return h.n_embd_k_gqa(il); } },
        { "n_embd_v_gqa", [](const orvik_hparams & h, uint32_t il) { return h.n_embd_v_gqa(il); } },
    };
    orvik_hparams hp;
    // With two layers, index 1 is the last valid one and index 2 the first that has to be fatal.
    hp.n_layer = 2;
    // The whole array is filled, not just two entries, so the record with too many layers can be
    // read up to its last slot.
    hp.n_head_arr.fill(8);
    hp.n_head_kv_arr.fill(8);
    hp.n_ff_arr.fill(8);

    // a record with more layers than the arrays hold (a refused load) is still bounded
    orvik_hparams big = hp;
    // Here the layer count is no longer a sufficient bound: index ORVIK_MAX_LAYERS is below
    // n_layer but already past the end of the arrays, so the check has to look at the array size
    // as well.
    big.n_layer       = ORVIK_MAX_LAYERS + 100;

    // the accessors' one index check, not any of the other sites that print "fatal error"
    const std::string index_check = test_support::abort_site_regex("src/model/orvik-hparams.cpp", "fatal error");
    for (const auto & a : accessors) {
        SCOPED_TRACE(a.first);
        (void) a.second(hp, 1);
        (void) a.second(big, ORVIK_MAX_LAYERS - 1);
        // EXPECT_DEATH runs the statement in a child process and matches its error output against
        // the pattern, so this test goes on after the abort.
        EXPECT_DEATH({ test_support::no_debugger(); (void) a.second(hp, 2); }, index_check);
        // The largest uint32_t is what -1 turns into as a layer index. A check that added to the
        // index before comparing would wrap around and let it pass.
        EXPECT_DEATH({ test_support::no_debugger(); (void) a.second(hp, 0xFFFFFFFFu); }, index_check);
        // Fatal because of the array size alone, while the call just above it with
        // ORVIK_MAX_LAYERS - 1 has to return normally.
        EXPECT_DEATH({ test_support::no_debugger(); (void) a.second(big, ORVIK_MAX_LAYERS); }, index_check);
    }
    orvik_hparams none;
    // A record without layers has no valid index at all, so the call without an argument is fatal
    // too. Code that may see an unloaded or vocabulary-only model must not call these accessors.
    EXPECT_DEATH({ test_support::no_debugger(); (void) none.n_head(); }, index_check);
}

} // namespace
