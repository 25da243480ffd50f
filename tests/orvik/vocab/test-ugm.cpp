// The unigram tokenizer on hand-built vocabularies: normalisation through a
// small character map built here as a double array, the whitespace flags,
// the segmentation checked against an exhaustive search over all
// segmentations, unknown runs, and damaged character maps.
#include "orvik-vocab-ugm.h"
#include "orvik/orvik-test.h"
#include "orvik/vocab/tokenizer-test.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using orvik_test::thrown;

const std::string SP = "\xE2\x96\x81"; // the space marker U+2581

const char * const CHARSMAP_ERROR = "Index out of array bounds in precompiled charsmap!";
const char * const XCDA_ERROR     = "Index out of array bounds in XCDA array!";

// ---- a character map from (input prefix -> replacement) rules ---------------------

struct charsmap_rule {
    std::string input;
    std::string replacement;
};

// Builds the map layout the tokenizer reads: the unit array's byte size, the
// units, then the zero-terminated replacements. Every trie state k gets its
// own block of 256 units at offset 256 * (k + 1), so a child with label c
// sits at offset + c (= offset ^ c), and the state's value unit at offset
// itself (the label-0 slot, which no input byte reaches). Unit 0 holds the
// root's offset, stored with the times-256 bit.
std::vector<char> build_charsmap(const std::vector<charsmap_rule> & rules) {
    struct state {
        std::map<uint8_t, int> children;
        int64_t                value = -1;
    };
    std::vector<state> states(1);
    std::string        replacements;
    for (const charsmap_rule & rule : rules) {
        int s = 0;
        for (const char ch : rule.input) {
            const uint8_t c  = static_cast<uint8_t>(ch);
            const auto    it = states[s].children.find(c);
            if (it != states[s].children.end()) {
                s = it->second;
                continue;
            }
            states.emplace_back();
            states[s].children[c] = (int) states.size() - 1;
            s                     = (int) states.size() - 1;
        }
        states[s].value = (int64_t) replacements.size();
        replacements += rule.replacement;
        replacements.push_back('\0');
    }

    const auto            offset_of = [](int k) { return uint32_t(256 * (k + 1)); };
    std::vector<uint32_t> units(256 * (states.size() + 1), 0);
    units[0] = (1u << 10) | 0x200; // base 1 times 256: the root's block
    for (size_t k = 0; k < states.size(); k++) {
        const uint32_t offset = offset_of((int) k);
        if (states[k].value >= 0) {
            units[offset] = 0x80000000u | uint32_t(states[k].value);
        }
        for (const auto & [c, child] : states[k].children) {
            const uint32_t index = offset ^ c;
            const uint32_t base  = index ^ offset_of(child);
            EXPECT_LT(base, 1u << 22);
            units[index] = (base << 10) | (states[child].value >= 0 ? 0x100u : 0u) | c;
        }
    }

    const uint32_t    units_bytes = uint32_t(units.size() * sizeof(uint32_t));
    std::vector<char> map(sizeof(units_bytes) + units_bytes);
    std::memcpy(map.data(), &units_bytes, sizeof(units_bytes));
    std::memcpy(map.data() + sizeof(units_bytes), units.data(), units_bytes);
    map.insert(map.end(), replacements.begin(), replacements.end());
    return map;
}

// A map from raw units and raw replacement bytes, for damaged maps.
std::vector<char> raw_charsmap(const std::vector<uint32_t> & units, const std::string & replacements) {
    const uint32_t    units_bytes = uint32_t(units.size() * sizeof(uint32_t));
    std::vector<char> map(sizeof(units_bytes) + units_bytes);
    std::memcpy(map.data(), &units_bytes, sizeof(units_bytes));
    if (!units.empty()) {
        std::memcpy(map.data() + sizeof(units_bytes), units.data(), units_bytes);
    }
    map.insert(map.end(), replacements.begin(), replacements.end());
    return map;
}

const std::vector<charsmap_rule> & sample_rules() {
    static const std::vector<charsmap_rule> rules = {
        { "\xEF\xBC\xA1", "A" },  // full-width A
        { "\xEF\xAC\x81", "fi" }, // the fi ligature
        { "\xE3\x80\x80", " " },  // ideographic space
        { "\xE2\x80\x8B", "" },   // zero-width space vanishes
        { "ab", "X" },
        { "abc", "Y" },
        { "abde", "Z" },
    };
    return rules;
}

// ---- hand-built vocabularies ------------------------------------------------------

struct token_row {
    std::string      text;
    float            score;
    orvik_token_attr attr;
};

constexpr orvik_token_attr NORMAL  = ORVIK_TOKEN_ATTR_NORMAL;
constexpr orvik_token_attr CONTROL = ORVIK_TOKEN_ATTR_CONTROL;
constexpr orvik_token_attr UNKNOWN = ORVIK_TOKEN_ATTR_UNKNOWN;
constexpr orvik_token_attr USER    = ORVIK_TOKEN_ATTR_USER_DEFINED;
constexpr orvik_token_attr UNUSED  = ORVIK_TOKEN_ATTR_UNUSED;

constexpr orvik_token UNK = 2;

struct ugm_flags {
    bool add_space_prefix = false;
    bool remove_extra_ws  = false;
    bool escape_ws        = true;
    bool ws_as_suffix     = false;
};

// A unigram vocabulary laid out like a "t5" one: pad 0, eos 1, unk 2, then rows.
std::unique_ptr<orvik_vocab> make_vocab(const std::vector<token_row> & rows, const ugm_flags & flags = {},
                                        std::vector<char> charsmap = {}) {
    auto vocab  = std::make_unique<orvik_vocab>();
    vocab->type = ORVIK_VOCAB_TYPE_UGM;
    std::vector<token_row> all = {
        { "<pad>", 0.0f, CONTROL },
        { "</s>", 0.0f, CONTROL },
        { "<unk>", 0.0f, UNKNOWN },
    };
    all.insert(all.end(), rows.begin(), rows.end());
    for (const token_row & row : all) {
        tokenizer_test::add_token(*vocab, row.text, row.score, row.attr);
    }
    vocab->special_unk_id                       = UNK;
    vocab->special_eos_id                       = 1;
    vocab->special_pad_id                       = 0;
    vocab->tokenizer_add_space_prefix           = flags.add_space_prefix;
    vocab->tokenizer_remove_extra_whitespaces   = flags.remove_extra_ws;
    vocab->tokenizer_escape_whitespaces         = flags.escape_ws;
    vocab->tokenizer_treat_whitespace_as_suffix = flags.ws_as_suffix;
    vocab->precompiled_charsmap                 = std::move(charsmap);
    return vocab;
}

std::string normalize(const orvik_vocab & vocab, const std::string & text) {
    const llm_tokenizer_ugm   tokenizer(vocab);
    llm_tokenizer_ugm_session session(vocab, tokenizer);
    std::string               out;
    session.normalize(text, &out);
    return out;
}

std::vector<orvik_token> tokenize(const orvik_vocab & vocab, const std::string & text) {
    return tokenizer_test::tokenize_with<llm_tokenizer_ugm, llm_tokenizer_ugm_session>(vocab, text);
}

orvik_token id_of(const orvik_vocab & vocab, const std::string & text) {
    return vocab.token_to_id.at(text);
}

// ---- normalisation ----------------------------------------------------------------

struct normalize_case {
    const char * name;
    ugm_flags    flags;
    std::string  input;
    std::string  expected;
};

TEST(UgmNormalize, WhitespaceFlagsAndCharacterMap) {
    const ugm_flags none{ false, false, true, false };
    const ugm_flags t5{ true, true, true, false };      // prefix, merge, escape
    const ugm_flags keep{ true, false, true, false };   // prefix, no merge
    const ugm_flags merge{ false, true, true, false };  // merge only
    const ugm_flags suffix{ true, false, true, true };  // marker after words
    const ugm_flags suffix_merge{ true, true, true, true };
    const ugm_flags plain{ true, true, false, false };  // spaces stay spaces

    const std::vector<normalize_case> cases = {
        { "merge collapses runs", t5, "Hello  world", SP + "Hello" + SP + "world" },
        { "merge drops outer spaces", t5, "  Hello world  ", SP + "Hello" + SP + "world" },
        { "no merge keeps each space", keep, "Hello  world", SP + "Hello" + SP + SP + "world" },
        { "no merge, leading space", keep, " a", SP + SP + "a" },
        { "no prefix", none, "a b", "a" + SP + "b" },
        { "merge marks the first word", merge, "a b", SP + "a" + SP + "b" },
        { "suffix marker at the end", suffix, "Hello world", "Hello" + SP + "world" + SP },
        { "suffix with merge", suffix_merge, "a  b", SP + "a" + SP + "b" + SP },
        { "escape off", plain, "a  b", " a b" },
        { "only spaces, merge", t5, "   ", "" },
        { "full-width letters", none, "\xEF\xBC\xA1\xEF\xBC\xA1", "AA" },
        { "ligature", none, "\xEF\xAC\x81ne", "fine" },
        { "mapped space is a space", t5, "a\xE3\x80\x80" "b", SP + "a" + SP + "b" },
        { "empty replacement", none, "a\xE2\x80\x8B" "b", "ab" },
        { "longest rule wins", none, "abcd", "Yd" },
        { "path beyond the last leaf", none, "abdx", "Xdx" },
        { "deepest rule", none, "abde", "Z" },
        { "unmapped multibyte", none, "\xC3\xA9", "\xC3\xA9" },
        { "invalid byte", none, "a\xFF" "b", "a\xEF\xBF\xBD" "b" },
        { "truncated character", none, "\xC3", "\xEF\xBF\xBD" },
        { "user-defined text is kept", none, "<ab>ab", "<ab>X" },
        { "empty", t5, "", "" },
    };

    const std::vector<token_row> rows = { { "<ab>", 0.0f, USER } };
    for (const normalize_case & c : cases) {
        const auto vocab = make_vocab(rows, c.flags, build_charsmap(sample_rules()));
        EXPECT_EQ(normalize(*vocab, c.input), c.expected) << c.name;
    }
}

// The user-defined walk counts the deepest path the input follows, so a text
// that only starts like a user-defined token still bypasses the map, even
// when the path ends inside a character.
TEST(UgmNormalize, UserDefinedPathWithoutTokenEndBypassesMap) {
    const auto vocab = make_vocab({ { "\xEF\xAC\x81x", 0.0f, USER } }, {}, build_charsmap(sample_rules()));
    EXPECT_EQ(normalize(*vocab, "\xEF\xAC\x81ne"), "\xEF\xAC\x81ne");
    EXPECT_EQ(normalize(*vocab, "n\xEF\xAC\x81"), "n\xEF\xAC\x81");
    EXPECT_EQ(normalize(*vocab, "\xEF\xBC\xA1"), "\xEF\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(normalize(*vocab, "\xE3\x80\x80"), SP);
}

// ---- segmentation against an exhaustive search ------------------------------------

// The best segmentation by trying every one of them, in double precision: at
// each character start either a token whose text follows (user-defined ones
// count 0), or, when no token is exactly that character, the unknown token
// at the lowest normal score minus 10. Runs of unknown tokens then collapse.
struct reference_result {
    std::vector<orvik_token> tokens;
    double                   margin; // to the best segmentation with another output
};

reference_result reference_segmentation(const orvik_vocab & vocab, const std::string & text) {
    double min_normal = INFINITY;
    for (const auto & t : vocab.id_to_token) {
        if (t.attr & NORMAL) {
            min_normal = std::min(min_normal, (double) t.score);
        }
    }
    const double unknown_score = min_normal - 10.0;

    const auto char_len = [&](size_t p) {
        const uint8_t b = static_cast<uint8_t>(text[p]);
        return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    };
    const auto collapse = [](const std::vector<orvik_token> & seq) {
        std::vector<orvik_token> out;
        for (const orvik_token t : seq) {
            if (!(t == UNK && !out.empty() && out.back() == UNK)) {
                out.push_back(t);
            }
        }
        return out;
    };

    std::vector<std::pair<double, std::vector<orvik_token>>> all;
    std::vector<orvik_token>                                  current;
    std::function<void(size_t, double)>                       search = [&](size_t p, double score) {
        if (p == text.size()) {
            all.emplace_back(score, collapse(current));
            return;
        }
        const size_t len           = char_len(p);
        bool         single_exists = false;
        for (orvik_token id = 0; id < (orvik_token) vocab.id_to_token.size(); id++) {
            const auto & t = vocab.id_to_token[id];
            if (!(t.attr & (NORMAL | USER | UNUSED)) || t.text.empty() ||
                text.compare(p, t.text.size(), t.text) != 0) {
                continue;
            }
            single_exists |= t.text.size() == len;
            current.push_back(id);
            search(p + t.text.size(), score + ((t.attr & USER) ? 0.0 : (double) t.score));
            current.pop_back();
        }
        if (!single_exists) {
            current.push_back(UNK);
            search(p + len, score + unknown_score);
            current.pop_back();
        }
    };
    search(0, 0.0);

    reference_result best{ {}, INFINITY };
    double           best_score = -INFINITY;
    for (const auto & [score, seq] : all) {
        if (score > best_score) {
            best_score  = score;
            best.tokens = seq;
        }
    }
    for (const auto & [score, seq] : all) {
        if (seq != best.tokens) {
            best.margin = std::min(best.margin, best_score - score);
        }
    }
    return best;
}

const std::vector<token_row> & segmentation_rows() {
    static const std::vector<token_row> rows = {
        { "a", -1.9f, NORMAL },     { "b", -2.3f, NORMAL },      { "c", -2.7f, NORMAL },
        { "ab", -3.1f, NORMAL },    { "bc", -5.3f, NORMAL },     { "abc", -5.6f, NORMAL },
        { "ca", -4.1f, NORMAL },    { "\xC3\xA9", -2.2f, NORMAL }, { "a\xC3\xA9", -4.7f, NORMAL },
        { "hel", -4.4f, NORMAL },   { "lo", -3.3f, NORMAL },     { "h", -3.9f, NORMAL },
        { "e", -2.0f, NORMAL },     { "l", -2.5f, NORMAL },      { "o", -2.6f, NORMAL },
        { "hello", -6.8f, NORMAL }, { "ll", -3.6f, NORMAL },     { "\xC3\xBC", -3.0f, NORMAL },
        { "<u>", -50.0f, USER },    // counts 0 however it is stored
        { "zz", -1.2f, UNUSED },    // found, with its own score
        { "w", -100.0f, UNUSED },   // a token of its own character rules out the unknown token
        { "ka", -40.0f, UNUSED },   // a longer one does not
        { "\xE2\x82\xAC\xC3\xBC", -4.0f, NORMAL }, // euro sign then u-umlaut, across characters
        { "\xE2\x82\xAC", -5.5f, NORMAL },
    };
    return rows;
}

TEST(UgmTokenize, MatchesExhaustiveSearch) {
    const auto vocab = make_vocab(segmentation_rows());
    const std::vector<std::string> texts = {
        "abc", "abcab", "cabca", "bcbc", "abcabcabcab", "a\xC3\xA9", "\xC3\xA9" "a", "hello", "hellohel",
        "helo", "hll", "xyz", "axbyc", "a<u>b", "<u><u>", "zzab", "awa", "kac", "x\xC3\xBC", "\xC3\xBCxx",
        "\xE2\x82\xAC\xC3\xBC" "a", "\xE2\x82\xAC\xE2\x82\xAC", "q\xE2\x82\xAC", "a<b", "</s>",
    };
    for (const std::string & text : texts) {
        const reference_result ref = reference_segmentation(*vocab, text);
        ASSERT_GT(ref.margin, 1e-3) << "ambiguous case: " << text;
        EXPECT_EQ(tokenize(*vocab, text), ref.tokens) << text;
    }
}

TEST(UgmTokenize, UnknownRunsAndSpecialInputs) {
    const auto        vocab = make_vocab(segmentation_rows());
    const orvik_token a = id_of(*vocab, "a"), b = id_of(*vocab, "b");

    struct row {
        std::string              text;
        std::vector<orvik_token> expected;
    };
    const std::vector<row> rows = {
        { "x", { UNK } },
        { "xyz", { UNK } },                    // three unknown characters, one token
        { "x\xE4\xB8\xAD" "y", { UNK } },      // multibyte characters join the run too
        { "xay", { UNK, a, UNK } },            // a known token splits the run
        { "axxxb", { a, UNK, b } },
        { "", {} },
    };
    for (const row & r : rows) {
        EXPECT_EQ(tokenize(*vocab, r.text), r.expected) << r.text;
    }
}

TEST(UgmTokenize, InvalidByteIsTheReplacementCharacter) {
    const auto        vocab = make_vocab({ { "a", -1.0f, NORMAL }, { "\xEF\xBF\xBD", -2.0f, NORMAL } });
    const orvik_token a = id_of(*vocab, "a"), fffd = id_of(*vocab, "\xEF\xBF\xBD");
    EXPECT_EQ(tokenize(*vocab, "a\xFF" "a"), (std::vector<orvik_token>{ a, fffd, a }));
    EXPECT_EQ(tokenize(*vocab, "\xFF\xFE"), (std::vector<orvik_token>{ fffd, fffd }));
}

// A user-defined token scores 0, so it beats normal tokens over the same text
// even when its stored score is far below theirs.
TEST(UgmTokenize, UserDefinedTokenWinsOverNormalPieces) {
    const auto vocab = make_vocab({ { "x", -0.1f, NORMAL }, { "y", -0.1f, NORMAL }, { "xy", -100.0f, USER } });
    EXPECT_EQ(tokenize(*vocab, "xyx"), (std::vector<orvik_token>{ id_of(*vocab, "xy"), id_of(*vocab, "x") }));
}

TEST(UgmTokenize, AppendsAfterExistingOutputInTextOrder) {
    const auto                vocab = make_vocab(segmentation_rows());
    const llm_tokenizer_ugm   tokenizer(*vocab);
    llm_tokenizer_ugm_session session(*vocab, tokenizer);
    std::vector<orvik_token>  out = { 7, 8 };
    session.tokenize("abca", out);
    session.tokenize("", out);
    session.tokenize("cab", out);
    const orvik_token ab = id_of(*vocab, "ab"), ca = id_of(*vocab, "ca"), c = id_of(*vocab, "c");
    EXPECT_EQ(out, (std::vector<orvik_token>{ 7, 8, ab, ca, c, ab }));
}

// Normalisation and segmentation together, with a "t5"-like setting.
TEST(UgmTokenize, NormalizesBeforeSegmenting) {
    const auto vocab = make_vocab(
        {
            { SP + "Hello", -3.0f, NORMAL },
            { SP + "world", -3.5f, NORMAL },
            { SP, -2.0f, NORMAL },
            { "A", -2.5f, NORMAL },
            { "fi", -2.5f, NORMAL },
        },
        { true, true, true, false }, build_charsmap(sample_rules()));
    const orvik_token hello = id_of(*vocab, SP + "Hello"), world = id_of(*vocab, SP + "world");
    const orvik_token sp = id_of(*vocab, SP), A = id_of(*vocab, "A"), fi = id_of(*vocab, "fi");

    EXPECT_EQ(tokenize(*vocab, "Hello\xE3\x80\x80  world"), (std::vector<orvik_token>{ hello, world }));
    EXPECT_EQ(tokenize(*vocab, "\xEF\xBC\xA1\xEF\xAC\x81"), (std::vector<orvik_token>{ sp, A, fi }));
    // A text that normalises to nothing gives no token, not even the unknown one.
    EXPECT_EQ(tokenize(*vocab, "\xE2\x80\x8B \xE3\x80\x80"), (std::vector<orvik_token>{}));
}

TEST(UgmTokenizer, ScoresOfNormalTokensOnly) {
    const auto              vocab = make_vocab(segmentation_rows());
    const llm_tokenizer_ugm tokenizer(*vocab);
    EXPECT_FLOAT_EQ(tokenizer.min_score, -6.8f);
    EXPECT_FLOAT_EQ(tokenizer.max_score, -1.9f);
    EXPECT_FLOAT_EQ(tokenizer.unknown_token_score, -16.8f);
    EXPECT_EQ(tokenizer.xcda_array, nullptr);
    EXPECT_EQ(tokenizer.xcda_array_size, 0u);

    orvik_vocab empty;
    empty.type = ORVIK_VOCAB_TYPE_UGM;
    EXPECT_EQ(llm_tokenizer_ugm(empty).unknown_token_score, FLT_MAX);
}

// ---- damaged character maps -------------------------------------------------------

TEST(UgmCharsmap, DamagedHeaderFailsConstruction) {
    const std::vector<char> good = build_charsmap(sample_rules());
    const auto with_size = [&](uint32_t size) {
        std::vector<char> map = good;
        std::memcpy(map.data(), &size, sizeof(size));
        return map;
    };
    struct row {
        const char *      name;
        std::vector<char> map;
    };
    const std::vector<row> rows = {
        { "shorter than the size field", { 4, 0, 0 } },
        { "units reach the end", with_size(uint32_t(good.size() - 4)) },
        { "units beyond the end", with_size(uint32_t(good.size())) },
        { "size wraps around", with_size(0xFFFFFFFFu) },
        { "no replacement bytes", raw_charsmap({ 0x400 }, "") },
    };
    for (const row & r : rows) {
        const auto vocab = make_vocab({}, {}, r.map);
        EXPECT_EQ(thrown([&] { llm_tokenizer_ugm tokenizer(*vocab); }), CHARSMAP_ERROR) << r.name;
    }

    // The smallest sound map: one unit and one replacement byte.
    const auto vocab = make_vocab({}, {}, raw_charsmap({ 0 }, std::string(1, '\0')));
    const llm_tokenizer_ugm tokenizer(*vocab);
    EXPECT_EQ(tokenizer.xcda_array_size, 1u);
    EXPECT_EQ(tokenizer.prefix_replacements_size, 1u);
}

TEST(UgmCharsmap, DamagedUnitsAndReplacementsFailTokenizing) {
    // A root at offset 1024 with one leaf child for 'a', whose value unit
    // sits at that child's index ^ value_xor.
    const auto leaf_for_a = [](uint32_t value_xor, uint32_t value) {
        std::vector<uint32_t> units(2048, 0);
        units[0]             = 1024u << 10;
        const uint32_t child = 1024 ^ 'a';
        units[child]         = (value_xor << 10) | 0x100 | 'a';
        if ((child ^ value_xor) < units.size()) {
            units[child ^ value_xor] = 0x80000000u | value;
        }
        return units;
    };
    // A root whose children lie past the last unit.
    std::vector<uint32_t> short_units(1024, 0);
    short_units[0] = 1024u << 10; // every byte leads to 1024 ^ c, past unit 1023

    struct row {
        const char *      name;
        std::vector<char> map;
        const char *      error;
    };
    const std::string      x = std::string("x\0", 2);
    const std::vector<row> rows = {
        { "root offset beyond the units", raw_charsmap({ 5000u << 10 }, x), XCDA_ERROR },
        { "child beyond the units", raw_charsmap(short_units, x), XCDA_ERROR },
        { "value unit beyond the units", raw_charsmap(leaf_for_a(0x800, 0), x), XCDA_ERROR },
        { "replacement offset past the strings", raw_charsmap(leaf_for_a(1, 2), x), CHARSMAP_ERROR },
        { "replacement without its zero byte", raw_charsmap(leaf_for_a(1, 1), "xyz"), CHARSMAP_ERROR },
    };
    for (const row & r : rows) {
        const auto              vocab = make_vocab({ { "a", -1.0f, NORMAL } }, {}, r.map);
        const llm_tokenizer_ugm tokenizer(*vocab);
        EXPECT_EQ(thrown([&] {
                      llm_tokenizer_ugm_session session(*vocab, tokenizer);
                      std::vector<orvik_token>  out;
                      session.tokenize("ba", out);
                  }),
                  r.error)
            << r.name;
    }

    // The sound variant of the last rows: offset 0 names "x".
    const auto vocab = make_vocab({ { "x", -1.0f, NORMAL } }, {}, raw_charsmap(leaf_for_a(1, 0), x));
    EXPECT_EQ(normalize(*vocab, "aa"), "xx");
}

// Random maps with a sound header: tokenizing either succeeds or throws one
// of the two map errors, and never reads outside the map (run under the
// address sanitizer to check that).
TEST(UgmCharsmap, RandomMapsSucceedOrThrowAMapError) {
    std::mt19937 rng(1234);
    const auto   pick = [&](uint32_t n) { return uint32_t(rng() % n); };

    const auto vocab_rows = std::vector<token_row>{ { "a", -1.0f, NORMAL }, { "b", -1.5f, NORMAL } };
    int        n_ok = 0, n_failed = 0;
    for (int round = 0; round < 400; round++) {
        const size_t          n_units = 1 + pick(64);
        std::vector<uint32_t> units(n_units);
        for (uint32_t & u : units) {
            const uint32_t label = 'a' + pick(4);
            const uint32_t base  = pick(uint32_t(2 * n_units) + 1);
            const uint32_t kind  = pick(8);
            if (kind == 0) {
                u = 0x80000000u | pick(12); // a value unit
            } else if (kind == 1) {
                u = rng(); // anything
            } else {
                u = (base << 10) | (pick(2) << 8) | label;
            }
        }
        std::string replacements;
        const size_t n_repl = 1 + pick(8);
        for (size_t i = 0; i < n_repl; i++) {
            replacements.push_back(pick(3) == 0 ? '\0' : char('a' + pick(4)));
        }
        std::string text;
        const size_t n_text = pick(10);
        for (size_t i = 0; i < n_text; i++) {
            text.push_back(char('a' + pick(4)));
        }

        const auto              vocab = make_vocab(vocab_rows, { true, pick(2) == 1, true, false },
                                                   raw_charsmap(units, replacements));
        const llm_tokenizer_ugm tokenizer(*vocab);
        const std::string       error = thrown([&] {
            llm_tokenizer_ugm_session session(*vocab, tokenizer);
            std::vector<orvik_token>  out;
            session.tokenize(text, out);
        });
        if (error.empty()) {
            n_ok++;
        } else {
            EXPECT_TRUE(error == CHARSMAP_ERROR || error == XCDA_ERROR) << error;
            n_failed++;
        }
    }
    // Both outcomes must occur, or the generator tests nothing.
    EXPECT_GT(n_ok, 0);
    EXPECT_GT(n_failed, 0);
}

} // namespace
