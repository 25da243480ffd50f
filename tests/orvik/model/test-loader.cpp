// The model loader: metadata overrides and typed reads, the text of metadata
// values and the metadata report, the weight index and its order, the file-type
// guess, split models, shape checks and tensor creation, and the loading of
// tensor data through the mapping or by reading, with progress, cancellation
// and validation.
#include "orvik-model-loader.h"

#include "orvik-impl.h"
#include "orvik.h"
#include "support/temp-files.h"
#include "support/vexf-writer.h"
#include "vexo-alloc.h"
#include "orvik/orvik-test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using orvik_test::log_capture;
using orvik_test::thrown;

using vexf_test::bytes;
using vexf_test::tensor_desc;
using test_support::temp_dir;
using test_support::temp_file;
using vexf_test::writer;

// The same key is written into test files and named in an override, so one spelling serves both.
// The expected error text in StoredFileTypeReplacesTheGuess spells it out by itself and has to
// change with it.
const char * const LOADER_KEY_FILE_TYPE = "general.file_type";

// Every load logs its metadata report: outside a capture the messages are dropped.
const testing::Environment * const quiet = testing::AddGlobalTestEnvironment(new orvik_test::quiet_log_environment);

// Sets an environment variable for the life of the object.
class env_var {
public:
    // The last argument makes setenv replace a value that is already there. The object keeps the
    // name as a plain pointer for its destructor, so the string must live longer than the object;
    // the tests pass literals.
    env_var(const char * name, const char * value) : name_(name) { setenv(name, value, 1); }
    // The variable is removed, not put back to an earlier value. Later tests in the same process
    // therefore start with it unset.
    ~env_var() { unsetenv(name_); }

private:
    const char * name_;
};

// ---- overrides ----

// One override of kind tag for key; the caller sets the value.
orvik_model_kv_override ov(orvik_model_kv_override_type tag, const char * key) {
    // Starting from zeros leaves no stray bytes in the fields that the callers below do not set.
    orvik_model_kv_override o = {};
    o.tag = tag;
    // snprintf writes at most the field's size and ends the text, so a key that is too long is
    // cut. A test that needs a field without an end has to fill it afterwards, as
    // TextsWithoutEndAreCut does.
    snprintf(o.key, sizeof(o.key), "%s", key);
    return o;
}

orvik_model_kv_override ov_int(const char * key, int64_t v) {
    orvik_model_kv_override o = ov(ORVIK_KV_OVERRIDE_TYPE_INT, key);
    o.val_i64 = v;
    return o;
}

orvik_model_kv_override ov_float(const char * key, double v) {
    orvik_model_kv_override o = ov(ORVIK_KV_OVERRIDE_TYPE_FLOAT, key);
    o.val_f64 = v;
    return o;
}

orvik_model_kv_override ov_bool(const char * key, bool v) {
    orvik_model_kv_override o = ov(ORVIK_KV_OVERRIDE_TYPE_BOOL, key);
    o.val_bool = v;
    return o;
}

orvik_model_kv_override ov_str(const char * key, const char * v) {
    orvik_model_kv_override o = ov(ORVIK_KV_OVERRIDE_TYPE_STR, key);
    // As with the key, a longer text is cut to one character less than the field and stays
    // terminated.
    snprintf(o.val_str, sizeof(o.val_str), "%s", v);
    return o;
}

// A list of overrides ended by an entry with an empty key.
std::vector<orvik_model_kv_override> overrides(std::vector<orvik_model_kv_override> list) {
    // The loader is handed a bare pointer with no count, so the zeroed entry with its empty key is
    // what stops its walk over the list. A list passed without it would be read past its end.
    list.push_back({});
    return list;
}

// A model file made by w, and a loader over it.
struct model {
    // Members are destroyed in reverse order, so the loader goes before the temporary file that it
    // was opened on. Keep the file declared first; the constructor also needs its path.
    temp_file file;
    std::unique_ptr<orvik_model_loader> ml;

    explicit model(const writer & w, const std::vector<orvik_model_kv_override> & ovs = {}, bool use_mmap = false,
                   bool check_tensors = false)
        : file(w.to_bytes()) {
        // No overrides are passed as a null pointer. A list that is not empty has to come from
        // overrides(), which adds the closing entry.
        ml = std::make_unique<orvik_model_loader>(file.path(), use_mmap, check_tensors, ovs.empty() ? nullptr : ovs.data());
    }
};

// A file with one scalar of every readable type and a few arrays.
writer typed_keys() {
    // The values differ from the starting values that the tests give their variables, so a read
    // that succeeds without writing is noticed. There is no architecture key and no tensor here;
    // tests that need them add them or use a writer of their own.
    writer w;
    w.kv("u32key", uint32_t(7))
        .kv("u16key", uint16_t(3))
        .kv("i32key", int32_t(-4))
        .kv("f32key", 1.5f)
        .kv("boolkey", true)
        .kv("strkey", "file")
        .kv_arr("arr3", std::vector<int32_t>{ 1, 2, 3 })
        .kv_arr("arr5", std::vector<int32_t>{ 1, 2, 3, 4, 5 })
        .kv_arr("u32arr", std::vector<uint32_t>{ 1, 2 })
        .kv_arr("f32arr", std::vector<float>{ 1.0f, 2.0f })
        .kv_arr("strarr", std::vector<std::string>{ "a" });
    return w;
}

// ---- typed reads and overrides ----

TEST(LoaderOverrides, MatchingKindWinsAlsoForAbsentKeys) {
    // Each case joins an override with a typed read and the log line that the read must cause. Two
    // of the keys are not in the file, so their values can come from nowhere but the override.
    struct override_case {
        orvik_model_kv_override ov;
        // The lambdas capture nothing and so convert to plain function pointers. That lets one
        // table hold reads into different target types, each turned into text for the comparison.
        std::string (*read)(orvik_model_loader & ml, const char * key);
        std::string value;
        std::string log;
    };
    // The variables start with a value other than the expected one. The bool case, for example,
    // starts at true and must end at false.
    const override_case cases[] = {
        { ov_int("u32key", 9), [](orvik_model_loader & ml, const char * k) { uint32_t v = 0; EXPECT_TRUE(ml.get_key(k, v)); return std::to_string(v); },
          "9", "validate_override: Using metadata override (  int) 'u32key' = 9\n" },
        { ov_int("absent.i32", -3), [](orvik_model_loader & ml, const char * k) { int32_t v = 0; EXPECT_TRUE(ml.get_key(k, v)); return std::to_string(v); },
          "-3", "validate_override: Using metadata override (  int) 'absent.i32' = -3\n" },
        { ov_float("f32key", 2.25), [](orvik_model_loader & ml, const char * k) { float v = 0; EXPECT_TRUE(ml.get_key(k, v)); return std::to_string(v); },
          "2.250000", "validate_override: Using metadata override (float) 'f32key' = 2.250000\n" },
        { ov_bool("absent.bool", false), [](orvik_model_loader & ml, const char * k) { bool v = true; EXPECT_TRUE(ml.get_key(k, v)); return std::string(v ? "true" : "false"); },
          "false", "validate_override: Using metadata override ( bool) 'absent.bool' = false\n" },
        { ov_str("strkey", "over"), [](orvik_model_loader & ml, const char * k) { std::string v; EXPECT_TRUE(ml.get_key(k, v)); return v; },
          "over", "validate_override: Using metadata override (  str) 'strkey' = over\n" },
    };
    for (const override_case & c : cases) {
        SCOPED_TRACE(c.ov.key);
        const auto ovs = overrides({ c.ov });
        model m(typed_keys(), ovs);
        // The capture begins after the model is made. Constructing the loader writes the metadata
        // report, which would otherwise stand in front of the override line and break the exact
        // comparison.
        log_capture log;
        EXPECT_EQ(c.read(*m.ml, c.ov.key), c.value);
        EXPECT_EQ(log.all(), c.log);
    }
}

TEST(LoaderOverrides, WrongKindWarnsAndFallsBackToTheFile) {
    // One key is in the file and the other is not, which gives the two outcomes of a refused
    // override: u32key falls back to the stored 7, while absent has nothing to fall back to and
    // throws.
    const auto ovs = overrides({ ov_float("u32key", 2.0), ov_str("absent", "x") });
    model m(typed_keys(), ovs);
    log_capture log;

    uint32_t v = 0;
    EXPECT_TRUE(m.ml->get_key("u32key", v));
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(log.all(), "validate_override: Warning: Bad metadata override type for key 'u32key', expected int but got float\n");

    // The log is emptied so that the next exact comparison sees the second warning alone.
    log.clear();
    bool b = true;
    EXPECT_EQ(thrown([&] { m.ml->get_key("absent", b); }), "key not found in model: absent");
    EXPECT_EQ(log.all(), "validate_override: Warning: Bad metadata override type for key 'absent', expected bool but got str\n");
    // A read that throws must leave its target as it was.
    EXPECT_TRUE(b);
}

TEST(LoaderOverrides, UnknownKindIsAWrongKind) {
    // a kind number outside the enumeration, as a caller's record may hold
    orvik_model_kv_override o = ov_int("u32key", 9);
    // Any number that no enumerator has would do. The warning must then say \"unknown\" where it
    // otherwise names the kind, and the read must go on to the stored value.
    const int kind = 7;
    // The number is copied in as raw bytes instead of being assigned as an enumerator. This relies
    // on the tag being as wide as an int.
    memcpy(&o.tag, &kind, sizeof(kind));
    const auto ovs = overrides({ o });
    model m(typed_keys(), ovs);
    log_capture log;
    uint32_t v = 0;
    EXPECT_TRUE(m.ml->get_key("u32key", v));
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(log.all(), "validate_override: Warning: Bad metadata override type for key 'u32key', expected int but got unknown\n");
}

TEST(LoaderOverrides, TextsWithoutEndAreCut) {
    // fixed-size fields filled to the last byte: the last byte is dropped
    orvik_model_kv_override o = ov_str("", "");
    // memset overwrites the terminators too, so neither field has an end of its own. A reader that
    // treated them as ordinary C strings would run on into the memory that follows.
    memset(o.key, 'k', sizeof(o.key));
    memset(o.val_str, 'v', sizeof(o.val_str));
    const auto ovs = overrides({ o });
    model m(typed_keys(), ovs);
    std::string value;
    // The lookup uses a name one character shorter than the field, because the loader must have
    // stored the entry under the cut key.
    EXPECT_TRUE(m.ml->get_key(std::string(sizeof(o.key) - 1, 'k'), value));
    EXPECT_EQ(value, std::string(sizeof(o.val_str) - 1, 'v'));
}

TEST(LoaderOverrides, IntegerOverridesKeepTheLowBitsOfTheirTarget) {
    // The values do not fit their targets: 0x12345 keeps its low 16 bits and becomes 0x2345, and
    // 0x100000005 keeps its low 32 bits and becomes 5. No error is raised for the lost upper part.
    const auto ovs = overrides({ ov_int("u16key", 0x12345), ov_int("u32key", 0x100000005LL) });
    model m(typed_keys(), ovs);
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    EXPECT_TRUE(m.ml->get_key("u16key", u16));
    EXPECT_TRUE(m.ml->get_key("u32key", u32));
    EXPECT_EQ(u16, 0x2345);
    EXPECT_EQ(u32, 5u);
}

TEST(LoaderOverrides, FirstOverrideOfAKeyWins) {
    // The second entry has the same kind and another value, the third has another kind. Neither
    // may replace the first, and the size of 1 checked below shows that the repeats are not kept.
    const auto ovs = overrides({ ov_int("u32key", 1), ov_int("u32key", 2), ov_float("u32key", 3.0) });
    model m(typed_keys(), ovs);
    uint32_t v = 0;
    EXPECT_TRUE(m.ml->get_key("u32key", v));
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(m.ml->kv_overrides.size(), 1u);
}

TEST(LoaderReads, StoredTypeMustMatchExactly) {
    model m(typed_keys());
    auto & ml = *m.ml;
    struct type_case {
        std::string (*read)(orvik_model_loader & ml);
        const char * message;
    };
    // Nothing is converted, not even where the value would fit: a stored u16 of 3 is refused for a
    // uint32_t. The targets are left uninitialised because the read must throw before it writes
    // them.
    const type_case cases[] = {
        { [](orvik_model_loader & ml) { float v; return thrown([&] { ml.get_key("u32key", v); }); },
          "key u32key has wrong type u32 but expected type f32" },
        { [](orvik_model_loader & ml) { uint32_t v; return thrown([&] { ml.get_key("u16key", v); }); },
          "key u16key has wrong type u16 but expected type u32" },
        { [](orvik_model_loader & ml) { uint32_t v; return thrown([&] { ml.get_key("i32key", v); }); },
          "key i32key has wrong type i32 but expected type u32" },
        { [](orvik_model_loader & ml) { std::string v; return thrown([&] { ml.get_key("arr3", v); }); },
          "key arr3 has wrong type arr but expected type str" },
        { [](orvik_model_loader & ml) { bool v; return thrown([&] { ml.get_key("strkey", v); }); },
          "key strkey has wrong type str but expected type bool" },
        { [](orvik_model_loader & ml) { uint32_t v; return thrown([&] { ml.get_arr_n("u32key", v); }); },
          "key u32key has wrong type u32 but expected type arr" },
    };
    for (const type_case & c : cases) {
        EXPECT_EQ(c.read(ml), c.message);
    }
}

TEST(LoaderReads, AbsentKeys) {
    model m(typed_keys());
    // The 42 must survive both kinds of failure, the throwing one and the one that returns false,
    // for scalars and for array lengths alike.
    uint32_t v = 42;
    EXPECT_EQ(thrown([&] { m.ml->get_key("none", v); }), "key not found in model: none");
    // The third argument says that the key is not required, which turns the exception into a false
    // result.
    EXPECT_FALSE(m.ml->get_key("none", v, false));
    EXPECT_EQ(v, 42u);
    EXPECT_EQ(thrown([&] { m.ml->get_arr_n("none", v); }), "key not found in model: none");
    EXPECT_FALSE(m.ml->get_arr_n("none", v, false));
    EXPECT_EQ(v, 42u);

    // For an array key the result is its number of elements, not an element.
    EXPECT_TRUE(m.ml->get_arr_n("arr5", v));
    EXPECT_EQ(v, 5u);
}

TEST(LoaderReads, KeyIdsUseTheArchitectureName) {
    writer w;
    // LLM_KV_CONTEXT_LENGTH has to resolve to orvik.context_length, with the prefix taken from
    // general.architecture in the same file. LLM_KV_GENERAL_NAME resolves to general.name, which
    // takes no such prefix.
    w.kv("general.architecture", "orvik").kv("orvik.context_length", uint32_t(4096)).kv("general.name", "tiny");
    model m(w);
    // The name and the enumeration value are both checked: the first is the stored text, the
    // second is what the key lookup below builds its names with.
    EXPECT_EQ(m.ml->arch_name, "orvik");
    EXPECT_EQ(m.ml->llm_kv.arch, LLM_ARCH_ORVIK);

    uint32_t n_ctx = 0;
    std::string name;
    EXPECT_TRUE(m.ml->get_key(LLM_KV_CONTEXT_LENGTH, n_ctx));
    EXPECT_TRUE(m.ml->get_key(LLM_KV_GENERAL_NAME, name));
    EXPECT_EQ(n_ctx, 4096u);
    EXPECT_EQ(name, "tiny");
}

TEST(LoaderReads, KeyOrArray) {
    writer w = typed_keys();
    w.kv_arr("sections", std::vector<int32_t>{ 1, 2, 3, 4 });
    // One override is for a key stored as u16 and one for a key that is not in the file. The last
    // checks of this test treat them differently.
    const auto ovs = overrides({ ov_int("u16key", 5), ov_int("absent", 6) });
    model m(w, ovs);
    auto & ml = *m.ml;

    // The capacity of 512 is the N_MAX that appears in the error texts below. Filling with 99
    // makes entries that a call leaves alone easy to tell from written ones.
    std::array<uint32_t, 512> per_layer;
    per_layer.fill(99);

    // a scalar fills the first n entries, the rest stay
    EXPECT_TRUE(ml.get_key_or_arr("u32key", per_layer, 3));
    EXPECT_EQ(per_layer[0], 7u);
    EXPECT_EQ(per_layer[2], 7u);
    EXPECT_EQ(per_layer[3], 99u);

    // n 0 changes nothing
    per_layer.fill(99);
    EXPECT_TRUE(ml.get_key_or_arr("u32key", per_layer, 0));
    EXPECT_EQ(per_layer[0], 99u);

    // an array of exactly n elements is copied
    EXPECT_TRUE(ml.get_key_or_arr("arr3", per_layer, 3));
    EXPECT_EQ(per_layer[0], 1u);
    EXPECT_EQ(per_layer[2], 3u);
    EXPECT_EQ(per_layer[3], 99u);

    // Here n equals the capacity, the largest value allowed: four elements go into four places.
    std::array<int32_t, 4> sections = {};
    EXPECT_TRUE(ml.get_key_or_arr("sections", sections, 4));
    EXPECT_EQ(sections, (std::array<int32_t, 4>{ 1, 2, 3, 4 }));

    // The length has to match exactly. An array of 3 is refused for n of 2 even though the target
    // has room, and is not cut.
    EXPECT_EQ(thrown([&] { ml.get_key_or_arr("arr3", per_layer, 2); }), "key arr3 has wrong array length; expected 2, got 3");
    // The capacity limit also holds for a scalar, since it would be written n times.
    EXPECT_EQ(thrown([&] { ml.get_key_or_arr("u32key", per_layer, 513); }), "n > N_MAX: 513 > 512 for key u32key");
    // The array does have the 5 elements asked for, so it is the size of the target that is
    // refused, not the length.
    EXPECT_EQ(thrown([&] { ml.get_key_or_arr("arr5", sections, 5); }), "n > N_MAX: 5 > 4 for key arr5");
    EXPECT_EQ(thrown([&] { ml.get_key_or_arr("none", per_layer, 1); }), "key not found in model: none");

    // the key must be in the file: an override alone is not read here
    per_layer.fill(99);
    // The override of 6 for this key would give a value through get_key. Here the call reports the
    // key as missing and leaves the target alone.
    EXPECT_FALSE(ml.get_key_or_arr("absent", per_layer, 1, false));
    EXPECT_EQ(per_layer[0], 99u);

    // a stored scalar is read with its override; its stored type is checked as by get_key
    EXPECT_EQ(thrown([&] { ml.get_key_or_arr("u16key", per_layer, 2); }), "");
    // thrown gives an empty text when nothing is thrown, so the call above succeeded. The 5 comes
    // from the override, in place of the stored 3.
    EXPECT_EQ(per_layer[1], 5u);
    EXPECT_EQ(thrown([&] { ml.get_key_or_arr("i32key", per_layer, 2); }), "key i32key has wrong type i32 but expected type u32");
}

TEST(LoaderReads, ArraysOfInt32Only) {
    model m(typed_keys());
    auto & ml = *m.ml;

    // No count is passed to get_arr: the length comes from the file and the array's size is the
    // upper limit. With arr5, entries 0 to 4 are written and entry 5 keeps its 99.
    std::array<uint32_t, 512> big;
    big.fill(99);
    EXPECT_TRUE(ml.get_arr("arr5", big));
    EXPECT_EQ(big[4], 5u);
    EXPECT_EQ(big[5], 99u) << "entries past the array's length keep their values";

    std::array<int32_t, 4> small = {};
    EXPECT_EQ(thrown([&] { ml.get_arr("arr5", small); }), "array length 5 for key arr5 exceeds max 4");
    // Elements of u32 are refused although the target itself holds uint32_t; the stored element
    // type decides.
    EXPECT_EQ(thrown([&] { ml.get_arr("u32arr", big); }), "u32arr is not a float32, int32 array");
    EXPECT_EQ(thrown([&] { ml.get_arr("strarr", big); }), "strarr is not a float32, int32 array");
    // The error text for unsuitable elements names float32 as accepted, but that needs a float
    // target. Only the key's name is looked for here, so the rest of the wording is free to
    // change.
    EXPECT_NE(thrown([&] { ml.get_arr("f32arr", big); }).find("f32arr"), std::string::npos)
        << "float elements cannot fill an integer array";
    // A scalar under the right name counts as a missing array. It gives the same error as an
    // absent key, and below the same false result when the key is not required.
    EXPECT_EQ(thrown([&] { ml.get_arr("u32key", big); }), "array key not found in model: u32key");
    EXPECT_EQ(thrown([&] { ml.get_arr("none", big); }), "array key not found in model: none");
    EXPECT_FALSE(ml.get_arr("u32key", big, false));
    EXPECT_FALSE(ml.get_arr("none", big, false));
}

// ---- metadata texts and the report ----

TEST(LoaderTexts, ValuesAsText) {
    writer w;
    // A string on its own comes out as stored, while strings inside an array are put in quotes
    // with their quotes and backslashes escaped. So b\"c becomes \"b\\\"c\" in the list but the
    // first key keeps its plain quotes.
    w.kv("s", "plain \"text\" \\ as stored")
        .kv_arr("strs", std::vector<std::string>{ "a", "b\"c", "d\\e" })
        .kv_arr("empty", std::vector<int32_t>{})
        .kv_arr("ints", std::vector<int32_t>{ 1, -2 })
        .kv_arr("floats", std::vector<float>{ 0.5f })
        .kv_arr("bools", std::vector<bool>{ true, false })
        .kv("f32", 1.5f)
        .kv("f64", -0.25)
        .kv("b", false)
        .kv("i8", int8_t(-5))
        .kv("u8", uint8_t(200))
        .kv("i16", int16_t(-300))
        .kv("u64", std::numeric_limits<uint64_t>::max())
        .kv("i64", std::numeric_limits<int64_t>::min());
    model m(w);
    // The 8-bit values must print as numbers and not as characters. The u64 maximum and the i64
    // minimum sit at the ends of their ranges, so a detour through a narrower type or the other
    // signedness would show.
    const struct {
        const char * key;
        const char * text;
    } cases[] = {
        { "s", "plain \"text\" \\ as stored" },
        { "strs", "[\"a\", \"b\\\"c\", \"d\\\\e\"]" },
        { "empty", "[]" },
        { "ints", "[1, -2]" },
        { "floats", "[0.500000]" },
        { "bools", "[true, false]" },
        { "f32", "1.500000" },
        { "f64", "-0.250000" },
        { "b", "false" },
        { "i8", "-5" },
        { "u8", "200" },
        { "i16", "-300" },
        { "u64", "18446744073709551615" },
        { "i64", "-9223372036854775808" },
    };
    for (const auto & c : cases) {
        const int kid = vexf_find_key(m.ml->meta.get(), c.key);
        // A missing key gives a negative id. The test stops here before using it as an index.
        ASSERT_GE(kid, 0) << c.key;
        EXPECT_EQ(vexf_kv_to_str(m.ml->meta.get(), kid), c.text) << c.key;
    }

    const char s[] = "x";
    // This function formats one element of a plain scalar type. Strings and arrays have no such
    // form, so their type numbers 8 and 9 fall through to the unknown text.
    EXPECT_EQ(vexf_data_to_str(VEXF_TYPE_STRING, s, 0), "unknown type 8");
    EXPECT_EQ(vexf_data_to_str(VEXF_TYPE_ARRAY, s, 0), "unknown type 9");
}

TEST(LoaderTexts, TensorShapes) {
    // Each dimension is padded on the left to five characters and joined by a comma and a space. A
    // longer number is not cut, as 1234567 shows. A hundred dimensions would need 5 + 99 * 7 = 698
    // characters, far past the limit checked below.
    EXPECT_EQ(orvik_format_tensor_shape(std::vector<int64_t>{ 4096, 32000, 1, 1 }), " 4096, 32000,     1,     1");
    EXPECT_EQ(orvik_format_tensor_shape(std::vector<int64_t>{ 7 }), "    7");
    EXPECT_EQ(orvik_format_tensor_shape(std::vector<int64_t>{ 1234567, 2 }), "1234567,     2");
    // A shape needs at least one dimension; an empty list is an error and not an empty text.
    EXPECT_THROW(orvik_format_tensor_shape(std::vector<int64_t>{}), std::out_of_range);
    // the text is cut at 255 characters
    EXPECT_EQ(orvik_format_tensor_shape(std::vector<int64_t>(100, 1)).size(), 255u);

    EXPECT_STREQ(orvik_file_version_name(VEXF_FILE_VERSION_V3), "VEXF V3 (latest)");
    EXPECT_STREQ(orvik_file_version_name((orvik_fver) 7), "unknown");
    EXPECT_STREQ(orvik_override_type_name(ORVIK_KV_OVERRIDE_TYPE_BOOL), "bool");
}

TEST(LoaderReport, MetadataDumpAndTypeCounts) {
    writer w;
    // The two long strings stand on either side of the limit: 40 characters are shown whole, while
    // 41 are cut to 37 and three dots, again 40. The newline in tmpl must appear as a backslash
    // and an n, so that each pair stays on one line.
    w.kv("general.architecture", "orvik")
        .kv("v40", std::string("0123456789012345678901234567890123456789"))
        .kv("v41", std::string("01234567890123456789012345678901234567890"))
        .kv("tmpl", "a\nb" + std::string(40, 'c'))
        .kv_arr("toks", std::vector<std::string>{ "x", "y" })
        .kv("n", uint32_t(7))
        .kv("f", 0.5f)
        .tensor("q", VEXO_TYPE_Q4_0, { 32 })
        .tensor("h", VEXO_TYPE_F16, { 4 })
        .tensor("a", VEXO_TYPE_F32, { 4 })
        .tensor("b", VEXO_TYPE_F32, { 4 });
    // Here the capture has to come before the model, because the report is written while the
    // loader is constructed.
    log_capture log;
    model m(w);

    // The whole text is compared, so spacing and line order count. The q4_0 tensor is first in the
    // file but its type is listed last, so the type counts do not follow the order of the file.
    const std::string expected = std::string("orvik_model_loader: loaded meta data with 7 key-value pairs and 4 tensors from ") +
        m.file.path() + " (version VEXF V3 (latest))\n"
        "orvik_model_loader: Dumping metadata keys/values. Note: KV overrides do not apply in this output.\n"
        "orvik_model_loader: - kv   0:                       general.architecture str              = orvik\n"
        "orvik_model_loader: - kv   1:                                        v40 str              = 0123456789012345678901234567890123456789\n"
        "orvik_model_loader: - kv   2:                                        v41 str              = 0123456789012345678901234567890123456...\n"
        "orvik_model_loader: - kv   3:                                       tmpl str              = a\\nbcccccccccccccccccccccccccccccccccc...\n"
        "orvik_model_loader: - kv   4:                                       toks arr[str,2]       = [\"x\", \"y\"]\n"
        "orvik_model_loader: - kv   5:                                          n u32              = 7\n"
        "orvik_model_loader: - kv   6:                                          f f32              = 0.500000\n"
        "orvik_model_loader: - type  f32:    2 tensors\n"
        "orvik_model_loader: - type  f16:    1 tensors\n"
        "orvik_model_loader: - type q4_0:    1 tensors\n";
    EXPECT_EQ(log.all(), expected);

    EXPECT_EQ(m.ml->n_kv, 7);
    EXPECT_EQ(m.ml->n_tensors, 4);
    // The elements add up as 32 + 4 + 4 + 4.
    EXPECT_EQ(m.ml->n_elements, 44u);
    // In order of the file: 32 elements of q4_0 take 18 bytes, 4 of f16 take 8, and the two f32
    // tensors take 16 each. Padding between tensors is not counted.
    EXPECT_EQ(m.ml->n_bytes, 18u + 8u + 16u + 16u);
    EXPECT_EQ(m.ml->fver, VEXF_FILE_VERSION_V3);
    EXPECT_FALSE(m.ml->use_mmap);
}

TEST(LoaderReport, TraceListsEveryWeight) {
    writer w;
    // The block weight is written first and tok second, so the order in the log can tell index
    // order from file order.
    w.tensor("blk.0.w", VEXO_TYPE_F32, { 8, 2 }).tensor("tok", VEXO_TYPE_F16, { 8 });
    const std::string line0 =
        "orvik_model_loader: - tensor split  0:                              tok f16      [     8,     1,     1,     1 ]\n";
    const std::string line1 =
        "orvik_model_loader: - tensor split  0:                          blk.0.w f32      [     8,     2,     1,     1 ]\n";
    {
        // The scope ends this capture and its loader before the variable is set, which keeps the
        // run without tracing apart from the one with it.
        log_capture log;
        model m(w);
        EXPECT_EQ(log.all().find("tensor split"), std::string::npos);
    }
    // This has to be set before the model is made, since the list is written during construction.
    env_var trace("ORVIK_TRACE", "1");
    log_capture log;
    model m(w);
    const size_t at0 = log.all().find(line0);
    const size_t at1 = log.all().find(line1);
    // Both lines must be found before their positions are compared; a missing one would give npos,
    // and the comparison would mean nothing.
    ASSERT_NE(at0, std::string::npos) << log.all();
    ASSERT_NE(at1, std::string::npos) << log.all();
    EXPECT_LT(at0, at1) << "weights are listed in index order";
}

// ---- the weight index ----

TEST(LoaderIndex, WeightOrder) {
    writer w;
    // The names are added out of order on purpose. Names without a block number come first in
    // plain text order, then blocks by number, then the rest of the name. Plain text order alone
    // would put blk.10.a before blk.2.x and the token_embd weight last.
    for (const char * name : { "blk.10.a", "blk.9.a", "output.weight", "blk.0.b", "token_embd.weight", "blk.0.a", "blk.2.x" }) {
        w.tensor(name, VEXO_TYPE_F32, { 4 });
    }
    model m(w);
    std::vector<std::string> names;
    for (const auto & it : m.ml->weights_map) {
        names.push_back(it.first);
    }
    EXPECT_EQ(names, (std::vector<std::string>{ "output.weight", "token_embd.weight", "blk.0.a", "blk.0.b", "blk.2.x",
                                                "blk.9.a", "blk.10.a" }));

    const orvik_model_loader::weight_name_comparer less;
    EXPECT_TRUE(less("blk.1.a", "blk.1.ab")) << "a prefix comes first";
    // A name must not come before itself: an ordered container depends on this to recognise equal
    // keys.
    EXPECT_FALSE(less("blk.1.a", "blk.1.a"));
    // zeta sorts before a block weight although z follows b, because it has no block number. The
    // next line shows that beginning with blk is not enough to count as a block.
    EXPECT_TRUE(less("zeta", "blk.0.a"));
    EXPECT_TRUE(less("blkx", "blk.0.a"));
}

TEST(LoaderIndex, WeightRecords) {
    writer w;
    w.tensor("a", VEXO_TYPE_F32, { 8 }).tensor("b", VEXO_TYPE_F32, { 8, 2 });
    // The built image tells where the writer puts the data. The model below is made from the same
    // writer, so the offsets can be compared without fixed numbers.
    const vexf_test::file_image img = w.build();
    model m(w);

    const auto * a = m.ml->get_weight("a");
    const auto * b = m.ml->get_weight("b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->idx, 0);
    // A weight's offset counts from the start of the file. The writer's tensor offsets count from
    // the start of the data section, so the two have to be added.
    EXPECT_EQ(a->offs, img.data_offset + img.tensor_offsets[0]);
    EXPECT_EQ(b->offs, img.data_offset + img.tensor_offsets[1]);
    // The very same tensor is returned, not an equal one.
    EXPECT_EQ(m.ml->get_tensor_meta("b"), b->tensor);
    EXPECT_EQ(b->tensor->ne[1], 2);
    EXPECT_EQ(m.ml->get_weight("c"), nullptr);
    EXPECT_EQ(m.ml->get_tensor_meta("c"), nullptr);
    EXPECT_STREQ(m.ml->get_tensor_name(1), "b");
}

TEST(LoaderIndex, DataMustLieInsideTheFile) {
    // 8 floats fill the padded data section to the file's last byte
    writer w;
    w.tensor("last", VEXO_TYPE_F32, { 8 });
    bytes image = w.to_bytes();
    {
        temp_file f(image);
        // The pointer is declared outside the lambda so that the loader is still there for the
        // size check after the call.
        std::unique_ptr<orvik_model_loader> ml;
        EXPECT_EQ(thrown([&] { ml = std::make_unique<orvik_model_loader>(f.path(), false, false, nullptr); }), "");
        ASSERT_TRUE(ml);
        // 8 floats take 32 bytes and end exactly at the end of the file. This is the last position
        // that must be accepted.
        EXPECT_EQ(ml->get_weight("last")->offs + 32, ml->files[0]->size);
    }
    // One byte less puts the tensor's last byte outside the file. Just the fact of an error is
    // checked, not its text.
    image.pop_back();
    temp_file f(image);
    EXPECT_NE(thrown([&] { orvik_model_loader ml(f.path(), false, false, nullptr); }), "");
}

// ---- file type ----

TEST(LoaderFileType, GuessedFromTheMostCommonType) {
    struct guess_case {
        std::vector<std::pair<const char *, vexo_type>> tensors; // names set the index order
        orvik_ftype ftype;
    };
    // In the first tie the counts run Q6_K 1, Q4_K 1, Q4_K 2, Q6_K 2. Q4_K is first to reach 2,
    // and an equal count does not displace it. The next case swaps the types to show that the
    // order decides, not the type. With no tensors the guess is plain f32.
    const guess_case cases[] = {
        { {}, ORVIK_FTYPE_ALL_F32 },
        { { { "a", VEXO_TYPE_F16 }, { "b", VEXO_TYPE_F32 }, { "c", VEXO_TYPE_F16 } }, ORVIK_FTYPE_MOSTLY_F16 },
        // equal counts: the type that reached the count first in index order stays
        { { { "a", VEXO_TYPE_Q6_K }, { "b", VEXO_TYPE_Q4_K }, { "c", VEXO_TYPE_Q4_K }, { "d", VEXO_TYPE_Q6_K } }, ORVIK_FTYPE_MOSTLY_Q4_K_M },
        { { { "a", VEXO_TYPE_Q4_K }, { "b", VEXO_TYPE_Q6_K }, { "c", VEXO_TYPE_Q6_K }, { "d", VEXO_TYPE_Q4_K } }, ORVIK_FTYPE_MOSTLY_Q6_K },
        // index order, not file order: blk.10 comes after blk.9
        { { { "blk.10.a", VEXO_TYPE_Q8_0 }, { "blk.9.a", VEXO_TYPE_Q5_1 } }, ORVIK_FTYPE_MOSTLY_Q5_1 },
        { { { "a", VEXO_TYPE_Q3_K } }, ORVIK_FTYPE_MOSTLY_Q3_K_M },
        { { { "a", VEXO_TYPE_Q5_K } }, ORVIK_FTYPE_MOSTLY_Q5_K_M },
        { { { "a", VEXO_TYPE_BF16 } }, ORVIK_FTYPE_MOSTLY_BF16 },
        { { { "a", VEXO_TYPE_IQ2_S } }, ORVIK_FTYPE_MOSTLY_IQ2_S },
        { { { "a", VEXO_TYPE_TQ2_0 } }, ORVIK_FTYPE_MOSTLY_TQ2_0 },
    };
    for (const guess_case & c : cases) {
        writer w;
        for (const auto & t : c.tensors) {
            // Block-quantized types need rows that are a whole number of blocks. One length of 256
            // serves every type in the table.
            w.tensor(t.first, t.second, { 256 });
        }
        model m(w);
        // The guess carries an extra flag bit, so it can be told from a file type that was stored
        // in the file.
        EXPECT_EQ(m.ml->ftype, (orvik_ftype) (c.ftype | ORVIK_FTYPE_GUESSED)) << c.tensors.size() << " tensors";
    }
}

TEST(LoaderFileType, TypeWithoutFileTypeWarns) {
    writer w;
    // Two i32 tensors outnumber the single f16 one, so the most common type is one without a file
    // type. The guess then becomes f32, not the runner-up f16, and a warning is logged.
    w.tensor("ids", VEXO_TYPE_I32, { 4 }).tensor("ids2", VEXO_TYPE_I32, { 4 }).tensor("w", VEXO_TYPE_F16, { 4 });
    log_capture log;
    model m(w);
    EXPECT_EQ(m.ml->ftype, (orvik_ftype) (ORVIK_FTYPE_ALL_F32 | ORVIK_FTYPE_GUESSED));
    EXPECT_NE(log.all().find("orvik_model_loader: unknown type i32\n"), std::string::npos);
}

TEST(LoaderFileType, StoredFileTypeReplacesTheGuess) {
    writer w;
    // The f16 tensor alone would lead to a guess of f16. The stored 15 must win over that guess,
    // and the result no longer carries the guessed flag.
    w.kv(LOADER_KEY_FILE_TYPE, uint32_t(15)).tensor("a", VEXO_TYPE_F16, { 4 });
    // overrides do not apply to this key
    const auto ovs = overrides({ ov_int(LOADER_KEY_FILE_TYPE, 2) });
    model m(w, ovs);
    EXPECT_EQ(m.ml->ftype, ORVIK_FTYPE_MOSTLY_Q4_K_M);

    writer bad;
    // The value is the same but stored as u16. The key is not required, yet a wrong type is an
    // error and does not fall back to the guess.
    bad.kv(LOADER_KEY_FILE_TYPE, uint16_t(15)).tensor("a", VEXO_TYPE_F16, { 4 });
    EXPECT_EQ(thrown([&] { model mb(bad); }), "key general.file_type has wrong type u16 but expected type u32");
}

// ---- split models ----

// Writes w into the folder as name; the file's path.
std::string write_in(const temp_dir & dir, const std::string & name, const writer & w) {
    const std::string path = dir.file(name);
    w.write(path);
    return path;
}

// Part no (0-based) of a model split in three; the first part carries the split keys.
writer split_part(int no, int32_t tensors_count = 5, uint16_t count = 3) {
    // Valid part numbers are 0 to 2. The parts hold 2, 2 and 1 tensors, which gives the default
    // total of 5; a test passes another total to make the check fail.
    writer w;
    if (no == 0) {
        w.kv("split.count", count).kv("split.no", uint16_t(0)).kv("split.tensors.count", tensors_count);
    } else {
        w.kv("split.no", uint16_t(no));
    }
    // output.weight comes early in the index order but sits in the last part, so the order of the
    // weights and the order of the files differ.
    const std::vector<std::vector<const char *>> names = { { "token_embd.weight", "blk.0.a" }, { "blk.0.b", "blk.1.a" }, { "output.weight" } };
    for (const char * name : names[no]) {
        w.tensor(name, VEXO_TYPE_F32, { 8 });
    }
    return w;
}

TEST(LoaderSplit, ThreePartsLoad) {
    temp_dir dir;
    // The file names matter: the loader gets the first path alone and works out the paths of the
    // others from its numbered ending. The parts must share a prefix and a folder.
    const std::string first = write_in(dir, "model-00001-of-00003.vexf", split_part(0));
    write_in(dir, "model-00002-of-00003.vexf", split_part(1));
    write_in(dir, "model-00003-of-00003.vexf", split_part(2));

    env_var trace("ORVIK_TRACE", "1");
    log_capture log;
    orvik_model_loader ml(first, false, false, nullptr);
    EXPECT_EQ(ml.files.size(), 3u);
    EXPECT_EQ(ml.contexts.size(), 3u);
    EXPECT_EQ(ml.n_tensors, 5);
    // The index is the number of the part, counted from 0, that holds the weight. It also selects
    // the matching entry in files and contexts.
    EXPECT_EQ(ml.get_weight("token_embd.weight")->idx, 0);
    EXPECT_EQ(ml.get_weight("blk.1.a")->idx, 1);
    EXPECT_EQ(ml.get_weight("output.weight")->idx, 2);
    EXPECT_EQ(ml.n_kv, 3) << "the pairs of the first part only";
    // The weight's metadata tensor belongs to the context of its own part, which therefore has to
    // live as long as the weight records are used.
    EXPECT_EQ(vexo_get_first_tensor(ml.contexts[2].get()), ml.get_weight("output.weight")->tensor);
    EXPECT_NE(log.all().find("orvik_model_loader: loading additional 2 VEXFs\n"), std::string::npos);
    EXPECT_NE(log.all().find("orvik_model_loader: additional 2 VEXFs metadata loaded.\n"), std::string::npos);
    EXPECT_NE(log.all().find("orvik_model_loader: - tensor split  2:                    output.weight"), std::string::npos);
}

TEST(LoaderSplit, Refusals) {
    temp_dir dir;
    // The third part is left out until the missing-part case further down has run. Writing it
    // earlier would make that case load without an error.
    const std::string first = write_in(dir, "model-00001-of-00003.vexf", split_part(0));
    write_in(dir, "model-00002-of-00003.vexf", split_part(1));

    // the second part as the model
    writer w2 = split_part(1);
    // Only part 0 writes the count by itself, so it is added here to mark this file as part of a
    // split model. The error shows the part number counted from 0, hence 1 for the second file.
    w2.kv("split.count", uint16_t(3));
    const std::string second_with_count = write_in(dir, "other-00002-of-00003.vexf", w2);
    EXPECT_EQ(thrown([&] { orvik_model_loader ml(second_with_count, false, false, nullptr); }),
              "illegal split file: 1, model must be loaded with the first split");

    // a name without the split suffix
    const std::string plain = write_in(dir, "model.vexf", split_part(0));
    EXPECT_EQ(thrown([&] { orvik_model_loader ml(plain, false, false, nullptr); }), "invalid split file: " + plain);

    // a missing part
    EXPECT_EQ(thrown([&] { orvik_model_loader ml(first, false, false, nullptr); }),
              "orvik_model_loader: failed to load VEXF split from " + dir.path() + "/model-00003-of-00003.vexf\n");
    write_in(dir, "model-00003-of-00003.vexf", split_part(2));

    // a count that does not match the parts
    const std::string wrong = write_in(dir, "wrong-00001-of-00003.vexf", split_part(0, 6));
    write_in(dir, "wrong-00002-of-00003.vexf", split_part(1));
    write_in(dir, "wrong-00003-of-00003.vexf", split_part(2));
    EXPECT_EQ(thrown([&] { orvik_model_loader ml(wrong, false, false, nullptr); }), "corrupted model: 6 tensors expected but 5 found");

    // a name used in two parts
    writer dup = split_part(2);
    // The name is already in the first part. The repeat also makes the total 6 against the 5
    // announced, so the expected text shows that the repeated name is noticed before the totals
    // are compared.
    dup.tensor("blk.0.a", VEXO_TYPE_F32, { 8 });
    const std::string dup_first = write_in(dir, "dup-00001-of-00003.vexf", split_part(0));
    write_in(dir, "dup-00002-of-00003.vexf", split_part(1));
    write_in(dir, "dup-00003-of-00003.vexf", dup);
    EXPECT_EQ(thrown([&] { orvik_model_loader ml(dup_first, false, false, nullptr); }), "invalid model: tensor 'blk.0.a' is duplicated");

    // the count must be u16
    writer wide;
    wide.kv("split.count", uint32_t(3));
    const std::string wide_path = write_in(dir, "wide-00001-of-00003.vexf", wide);
    EXPECT_EQ(thrown([&] { orvik_model_loader ml(wide_path, false, false, nullptr); }),
              "key split.count has wrong type u32 but expected type u16");
}

TEST(LoaderSplit, CountOverrideOfOneLoadsOneFile) {
    temp_dir dir;
    // the other parts are absent: they must not be looked for
    const std::string first = write_in(dir, "model-00001-of-00003.vexf", split_part(0));
    // Unlike the file type, this key is read with its override. A count of 1 turns off the search
    // for further parts.
    const auto ovs = overrides({ ov_int("split.count", 1) });
    orvik_model_loader ml(first, false, false, ovs.data());
    EXPECT_EQ(ml.files.size(), 1u);
    // The file still announces 5 tensors in total. That number is not held against the 2 found
    // when the model is loaded as a single file.
    EXPECT_EQ(ml.n_tensors, 2);
}

// ---- shapes and tensor creation ----

// A metadata-only tensor context with room for n tensors.
vexo_context_ptr meta_context(size_t n) {
    // The memory holds tensor records and no data, because no_alloc is set; tensors made here
    // start with a null data pointer. The size is fixed, so a test must not create more than n
    // tensors.
    vexo_init_params params = { /* .mem_size = */ vexo_tensor_overhead() * n, /* .mem_buffer = */ nullptr, /* .no_alloc = */ true };
    return vexo_context_ptr(vexo_init(params));
}

TEST(LoaderTensors, CheckTensorDims) {
    writer w;
    w.tensor("w", VEXO_TYPE_F32, { 8, 2 });
    model m(w);
    const auto & ml = *m.ml;

    EXPECT_EQ(ml.check_tensor_dims("w", { 8, 2 }, true), ml.get_tensor_meta("w"));
    // Dimensions left out count as 1, so { 8, 2 } and { 8, 2, 1, 1 } are the same shape. That is
    // why { 8 } fails below: it stands for a second dimension of 1 where the file has 2.
    EXPECT_EQ(ml.check_tensor_dims("w", { 8, 2, 1, 1 }, true), ml.get_tensor_meta("w"));
    EXPECT_EQ(ml.check_tensor_dims("nope", { 8 }, false), nullptr);
    EXPECT_EQ(thrown([&] { ml.check_tensor_dims("nope", { 8 }, true); }), "check_tensor_dims: tensor 'nope' not found");
    // The text shows the expected shape just as it was passed and the stored one with all four
    // dimensions.
    EXPECT_EQ(thrown([&] { ml.check_tensor_dims("w", { 8 }, true); }),
              "check_tensor_dims: tensor 'w' has wrong shape; expected     8, got     8,     2,     1,     1");
    EXPECT_EQ(thrown([&] { ml.check_tensor_dims("w", { 8, 3 }, true); }),
              "check_tensor_dims: tensor 'w' has wrong shape; expected     8,     3, got     8,     2,     1,     1");
    EXPECT_EQ(thrown([&] { ml.check_tensor_dims("w", { 8, 2, 2 }, true); }),
              "check_tensor_dims: tensor 'w' has wrong shape; expected     8,     2,     2, got     8,     2,     1,     1");
}

TEST(LoaderTensors, CreateAndCount) {
    writer w;
    w.tensor("a", VEXO_TYPE_F16, { 8, 2 }).tensor("b", VEXO_TYPE_F32, { 4 });
    model m(w);
    auto & ml = *m.ml;
    vexo_context_ptr ctx = meta_context(8);

    // A tensor that is not required gives null when absent. Neither this nor the throwing call
    // below may raise the count of created tensors.
    EXPECT_EQ(ml.create_tensor(ctx.get(), "absent", { 4 }, orvik_model_loader::TENSOR_NOT_REQUIRED), nullptr);
    EXPECT_EQ(thrown([&] { ml.create_tensor(ctx.get(), "absent", { 4 }); }), "check_tensor_dims: tensor 'absent' not found");
    EXPECT_EQ(ml.n_created, 0);

    vexo_tensor * a = ml.create_tensor(ctx.get(), "a", { 8, 2 });
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(vexo_get_name(a), "a");
    EXPECT_EQ(a->type, VEXO_TYPE_F16);
    EXPECT_EQ(a->ne[0], 8);
    EXPECT_EQ(a->ne[1], 2);
    // Creation sets up name, type and shape. The data pointer stays null until a buffer is made or
    // the data is loaded.
    EXPECT_EQ(a->data, nullptr);
    // The new tensor belongs to the caller's context and is separate from the loader's metadata
    // tensor of the same name.
    EXPECT_NE(a, ml.get_tensor_meta("a"));
    EXPECT_EQ(ml.n_created, 1);
    // The check compares created weights with the weights in the file, so it catches a weight that
    // was never asked for.
    EXPECT_EQ(thrown([&] { ml.done_getting_tensors(); }), "done_getting_tensors: wrong number of tensors; expected 2, got 1");

    // a second use adds bytes to load, not a created weight
    vexo_tensor * a2 = ml.create_tensor(ctx.get(), "a", { 8, 2 }, orvik_model_loader::TENSOR_DUPLICATED);
    ASSERT_NE(a2, nullptr);
    EXPECT_EQ(ml.n_created, 1);
    // The second use takes 8 * 2 elements of 2 bytes, which is 32. The first creation of a has
    // added nothing to this sum at this point.
    EXPECT_EQ(ml.size_data, 32u);

    ml.create_tensor(ctx.get(), "b", { 4 });
    EXPECT_EQ(thrown([&] { ml.done_getting_tensors(); }), "");
}

// ---- loading tensor data ----

bytes f32_bytes(const std::vector<float> & v) {
    bytes b(v.size() * sizeof(float));
    memcpy(b.data(), v.data(), b.size());
    return b;
}

// Three weights with distinct data; the first spans more than two pages (i8,
// so that its pattern bytes are valid data).
struct weights_file {
    // The bytes are kept here beside the copy handed to the writer, so that expect_loaded can
    // compare the loaded tensors with what was put in.
    std::vector<std::pair<std::string, bytes>> tensors;
    writer w;

    // The lists must hold 32 and 8 values to fit the shapes { 16, 2 } and { 8 } below. The
    // defaults are finite numbers, so they pass validation.
    explicit weights_file(std::vector<float> b_values = std::vector<float>(32, 0.5f),
                          std::vector<float> c_values = std::vector<float>(8, 0.25f)) {
        // The page size is asked for at run time because it depends on the system. With pages of
        // 4096 bytes this gives 8256, so the mapping contains whole pages that can be given back.
        const size_t big = 2 * (size_t) sysconf(_SC_PAGESIZE) + 64;
        add("a", VEXO_TYPE_I8, { big }, vexf_test::pattern(big, 3));
        add("b", VEXO_TYPE_F32, { 16, 2 }, f32_bytes(b_values));
        add("c", VEXO_TYPE_F32, { 8 }, f32_bytes(c_values));
    }

    void add(const char * name, enum vexo_type type, std::vector<uint64_t> ne, const bytes & data) {
        tensor_desc t;
        t.name = name;
        t.type = type;
        t.ne   = std::move(ne);
        t.data = data;
        tensors.emplace_back(t.name, data);
        w.tensor(t);
    }
};

// Records the progress values and answers false at call number cancel_at.
struct progress_log {
    std::vector<float> values;
    int cancel_at = -1;

    // The function is static so that it fits a plain callback pointer; the object comes back
    // through user_data.
    static bool callback(float progress, void * user_data) {
        auto * self = static_cast<progress_log *>(user_data);
        self->values.push_back(progress);
        // The value was stored first, so size - 1 is the number of the current call, counted from
        // 0. The default cancel_at of -1 matches no call, and loading then runs to its end.
        return (int) self->values.size() - 1 != self->cancel_at;
    }
};

enum class placement {
    allocated,    // one CPU buffer for the context
    over_mapping, // a buffer over the mapped file bytes
};

// A loader over the file with its weights created in one context and buffers made for them.
struct load_setup {
    // The order of these members sets the order of destruction. The locks and the buffer go before
    // the loader whose mapping they may refer to, and the loader goes before the file.
    temp_file file;
    std::unique_ptr<orvik_model_loader> ml;
    vexo_context_ptr ctx;
    vexo_backend_buffer_ptr buf;
    // The map goes from the number of a file to the buffer for its tensors and does not own the
    // buffer; buf does.
    std::unordered_map<uint32_t, vexo_backend_buffer_t> bufs;
    orvik_mlocks mlocks;

    // The context has room for 8 tensors, more than the three weights need, so a test can add one
    // of its own before calling place.
    load_setup(const writer & w, bool use_mmap, bool check_tensors, bool with_locks = false)
        : file(w.to_bytes()), ctx(meta_context(8)) {
        ml = std::make_unique<orvik_model_loader>(file.path(), use_mmap, check_tensors, nullptr);
        for (const auto & it : ml->weights_map) {
            const vexo_tensor * t = it.second.tensor;
            // The four stored dimensions are passed back as the expected shape, so the shape check
            // passes for whatever the writer put in.
            ml->create_tensor(ctx.get(), it.first, { t->ne[0], t->ne[1], t->ne[2], t->ne[3] });
        }
        // The calls must keep this order: create the tensors, check their number, then set up the
        // mappings, and after that place and load.
        ml->done_getting_tensors();
        ml->init_mappings(true, with_locks ? &mlocks : nullptr);
    }

    // Makes the buffer of the context once every tensor the test wants is in it.
    void place(placement where) {
        if (where == placement::over_mapping) {
            size_t first = 0;
            size_t last  = 0;
            void * addr  = nullptr;
            // The range runs from the first to the last byte that this context's tensors use in
            // file 0. The buffer covers that stretch of the mapping without copying it and does
            // not own the memory.
            ml->get_mapping_range(&first, &last, &addr, 0, ctx.get());
            buf.reset(vexo_backend_cpu_buffer_from_ptr((char *) addr + first, last - first));
        } else {
            // This allocates memory and sets the data pointers of the tensors at once. Over a
            // mapping they stay null until load assigns them.
            buf.reset(vexo_backend_alloc_ctx_tensors_from_buft(ctx.get(), vexo_backend_cpu_buffer_type()));
        }
        // A failed ASSERT returns from this function alone, so the calling test would still go on
        // to its next line.
        ASSERT_TRUE(buf);
        bufs[0] = buf.get();
    }

    bool load(progress_log * progress) {
        // The callback is left out when there is no log to write to, since it would use a null
        // pointer as its object.
        return ml->load_all_data(ctx.get(), bufs, with_locks() ? &mlocks : nullptr,
                                 progress ? progress_log::callback : nullptr, progress);
    }

    // The constructor fills mlocks just when locks were asked for, so an empty list stands for no
    // locking and no separate flag is kept.
    bool with_locks() const { return !mlocks.empty(); }

    vexo_tensor * tensor(const char * name) { return vexo_get_tensor(ctx.get(), name); }
};

void expect_loaded(load_setup & s, const weights_file & f) {
    for (const auto & t : f.tensors) {
        vexo_tensor * cur = s.tensor(t.first.c_str());
        ASSERT_NE(cur, nullptr);
        ASSERT_NE(cur->data, nullptr) << t.first;
        // The sizes must agree before the bytes are compared, or memcmp could read past the end of
        // the tensor.
        ASSERT_EQ(vexo_nbytes(cur), t.second.size());
        EXPECT_EQ(memcmp(cur->data, t.second.data(), t.second.size()), 0) << t.first;
    }
}

void expect_progress(const progress_log & p, size_t n_weights) {
    // Loading reports once before each weight and once more at the end, so three weights give four
    // values.
    ASSERT_EQ(p.values.size(), n_weights + 1);
    EXPECT_EQ(p.values.front(), 0.0f);
    for (size_t i = 1; i < p.values.size(); i++) {
        // The values may repeat but must not fall.
        EXPECT_LE(p.values[i - 1], p.values[i]);
    }
    for (size_t i = 0; i + 1 < p.values.size(); i++) {
        // 1.0 is kept for the final call. A caller may take it as the sign that loading has
        // finished.
        EXPECT_LT(p.values[i], 1.0f);
    }
    EXPECT_EQ(p.values.back(), 1.0f);
}

TEST(LoaderData, BytesEqualTheFileOnEveryPath) {
    // A buffer over the mapping needs a mapping, so the fourth combination does not exist.
    const struct {
        bool use_mmap;
        placement where;
    } paths[] = {
        { false, placement::allocated },
        { true, placement::allocated },
        { true, placement::over_mapping },
    };
    for (const auto & p : paths) {
        SCOPED_TRACE(testing::Message() << "mmap " << p.use_mmap << " over mapping " << (p.where == placement::over_mapping));
        weights_file f;
        // Each path gets its own loader, because the byte counts, mappings and used ranges checked
        // below belong to one load.
        load_setup s(f.w, p.use_mmap, false);
        s.place(p.where);
        progress_log progress;
        EXPECT_TRUE(s.load(&progress));
        expect_loaded(s, f);
        expect_progress(progress, 3);
        // The bytes done must reach the total exactly, whether they were copied, read or left in
        // place.
        EXPECT_EQ(s.ml->size_done, s.ml->size_data);

        if (p.use_mmap) {
            const auto & mapping = s.ml->mappings.at(0);
            const auto & used    = s.ml->mmaps_used.at(0);
            if (p.where == placement::over_mapping) {
                // the tensors live in the mapping
                for (const auto & t : f.tensors) {
                    // No copy is made: the data pointer is the start of the mapping plus the
                    // weight's offset in the file.
                    EXPECT_EQ(s.tensor(t.first.c_str())->data, (char *) mapping->addr + s.ml->get_weight(t.first.c_str())->offs);
                }
                // a comes first in the file and c ends at its last byte, so the range of used
                // bytes runs from the start of a to the end of the file.
                EXPECT_EQ(used.first, s.ml->get_weight("a")->offs);
                EXPECT_EQ(used.second, s.ml->files[0]->size);
            } else {
                // nothing was placed in the mapping: every whole page of it goes back
                EXPECT_EQ(used.first, mapping->size);
                EXPECT_EQ(used.second, 0u);
                const size_t page = (size_t) sysconf(_SC_PAGESIZE);
                for (const auto & frag : mapping->mapped_fragments) {
                    // The division rounds down to a page boundary. With pages of 4096 and a size
                    // of 9000, for example, what is left may begin no earlier than 8192, in the
                    // last page that is only partly filled.
                    EXPECT_GE(frag.first, mapping->size / page * page);
                }
            }
        }
    }
}

TEST(LoaderData, MappedTensorsGrowTheirLock) {
    weights_file f;
    load_setup s(f.w, true, false, true);
    // One file gives one lock. It starts at the beginning of the mapping with a size of 0 and
    // grows while the tensors are loaded.
    ASSERT_EQ(s.mlocks.size(), 1u);
    EXPECT_EQ(s.mlocks[0]->addr, s.ml->mappings[0]->addr);
    EXPECT_EQ(s.mlocks[0]->size, 0u);
    s.place(placement::over_mapping);
    EXPECT_TRUE(s.load(nullptr));
    // locking may be refused by the limit, which is a warning and no retry
    if (!s.mlocks[0]->failed_already) {
        // c ends at the file's last byte, so the lock must reach at least that far. It may be
        // larger, which allows for rounding up to whole pages.
        EXPECT_GE(s.mlocks[0]->size, s.ml->files[0]->size);
    }
}

TEST(LoaderData, TensorsWithoutWeightAreSkipped) {
    weights_file f;
    load_setup s(f.w, false, false);
    // The tensor is added after the count check in the constructor and before place. It thus gets
    // memory with the others while the file has no weight of its name.
    vexo_tensor * extra = vexo_new_tensor_1d(s.ctx.get(), VEXO_TYPE_F32, 4);
    vexo_set_name(extra, "extra");
    s.place(placement::allocated);
    // The memory exists only once place has run. The fill value shows afterwards whether loading
    // wrote to it.
    memset(extra->data, 0x5a, vexo_nbytes(extra));

    progress_log progress;
    EXPECT_TRUE(s.load(&progress));
    // Three weights still give four reports: the skipped tensor causes no call of its own.
    expect_progress(progress, 3);
    expect_loaded(s, f);
    EXPECT_EQ(((const uint8_t *) extra->data)[0], 0x5a);
    EXPECT_EQ(s.ml->size_done, s.ml->size_data);
}

TEST(LoaderData, CancelAtTheFirstCall) {
    for (const bool use_mmap : { false, true }) {
        weights_file f;
        const placement where = use_mmap ? placement::over_mapping : placement::allocated;
        load_setup s(f.w, use_mmap, false);
        s.place(where);
        if (!use_mmap) {
            // Fresh memory has no defined contents. Clearing it gives the check below a known
            // value to find.
            vexo_backend_buffer_clear(s.buf.get(), 0);
        }
        progress_log progress;
        progress.cancel_at = 0;
        EXPECT_FALSE(s.load(&progress));
        // After a false answer the callback is not called again, not even for the end.
        EXPECT_EQ(progress.values.size(), 1u);
        EXPECT_EQ(s.ml->size_done, 0u);
        if (use_mmap) {
            // Over a mapping the pointer is set during loading, so a cancel before the first
            // weight leaves it null. An allocated tensor already has its pointer and is checked by
            // its contents instead.
            EXPECT_EQ(s.tensor("a")->data, nullptr);
        } else {
            EXPECT_EQ(((const uint8_t *) s.tensor("a")->data)[0], 0);
        }
    }
}

TEST(LoaderData, CancelAtTheFinalCall) {
    weights_file f;
    load_setup s(f.w, true, false);
    s.place(placement::over_mapping);
    progress_log progress;
    // Calls 0 to 2 come before the three weights, and call 3 is the final report. The result is
    // false although the data is complete, so the caller cannot take false to mean that nothing
    // was loaded.
    progress.cancel_at = 3;
    EXPECT_FALSE(s.load(&progress));
    expect_progress(progress, 3);
    expect_loaded(s, f);
}

TEST(LoaderData, OnlyTheLastContextReportsTheEnd) {
    weights_file f;
    temp_file file(f.w.to_bytes());
    orvik_model_loader ml(file.path(), true, false, nullptr);
    // The weights are shared out between two contexts, a in the first and b and c in the second.
    // Loading takes one context at a time, but the progress covers the whole file.
    vexo_context_ptr first  = meta_context(4);
    vexo_context_ptr second = meta_context(4);
    ml.create_tensor(first.get(), "a", { ml.get_tensor_meta("a")->ne[0] });
    ml.create_tensor(second.get(), "b", { 16, 2 });
    ml.create_tensor(second.get(), "c", { 8 });
    ml.init_mappings();

    vexo_backend_buffer_ptr buf1(vexo_backend_alloc_ctx_tensors_from_buft(first.get(), vexo_backend_cpu_buffer_type()));
    vexo_backend_buffer_ptr buf2(vexo_backend_alloc_ctx_tensors_from_buft(second.get(), vexo_backend_cpu_buffer_type()));
    std::unordered_map<uint32_t, vexo_backend_buffer_t> bufs1 = { { 0, buf1.get() } };
    std::unordered_map<uint32_t, vexo_backend_buffer_t> bufs2 = { { 0, buf2.get() } };

    // Both loads write into the same log, so the four values expected at the end are one from the
    // first context and three from the second.
    progress_log progress;
    EXPECT_TRUE(ml.load_all_data(first.get(), bufs1, nullptr, progress_log::callback, &progress));
    // The first context has one weight and so one report, at 0. No final report follows because b
    // and c are still to come.
    EXPECT_EQ(progress.values, std::vector<float>{ 0.0f });
    // auto makes a copy here. A reference would change together with the list, and the comparison
    // after the second load would compare it with itself.
    const auto fragments = ml.mappings[0]->mapped_fragments;

    EXPECT_TRUE(ml.load_all_data(second.get(), bufs2, nullptr, progress_log::callback, &progress));
    expect_progress(progress, 3);
    EXPECT_NE(ml.mappings[0]->mapped_fragments, fragments) << "the last context gives the unused pages back";
}

TEST(LoaderData, InvalidDataIsFoundAfterEveryTensorLoaded) {
    std::vector<float> b_values(32, 1.0f);
    std::vector<float> c_values(8, 2.0f);
    // One tensor gets a NaN and the other an infinity, so both kinds of invalid value are covered,
    // and two bad tensors show that the check does not stop at the first.
    b_values[7] = std::nanf("");
    c_values[2] = INFINITY;
    for (const bool use_mmap : { false, true }) {
        SCOPED_TRACE(use_mmap ? "mapped" : "read into host memory");
        weights_file f(b_values, c_values);
        const placement where = use_mmap ? placement::over_mapping : placement::allocated;
        load_setup s(f.w, use_mmap, true);
        s.place(where);
        // The capture starts after the setup, which keeps the metadata report out of the exact
        // comparison.
        log_capture log;
        progress_log progress;
        EXPECT_EQ(thrown([&] { s.load(&progress); }), "found tensors with invalid data");
        EXPECT_EQ(log.all(), "load_all_data: tensor 'b' has invalid data\nload_all_data: tensor 'c' has invalid data\n");
        // The data is in place in spite of the error. The comparison goes by bytes, since a NaN
        // would not be equal to itself as a float.
        expect_loaded(s, f);
        EXPECT_EQ(progress.values.size(), 3u) << "the error comes before the final report";
    }

    // valid data passes
    weights_file good;
    // The default values are finite, so the same check must let them through, here without a
    // progress callback.
    load_setup s(good.w, true, true);
    s.place(placement::over_mapping);
    EXPECT_TRUE(s.load(nullptr));
}

} // namespace
