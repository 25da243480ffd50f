// Tests of the pre-tokenizer splitting: the two hand-written splitters on
// their examples, the collapsed and wide engine paths, the expression lists
// of several pre-tokenizer kinds, the byte-level encoding of the words, the
// errors, and long texts without spaces.
#include "orvik-regex.h"
#include "orvik-unicode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using words = std::vector<std::string>;

// The expressions as the vocabularies store them (every backslash is part of the expression).
const std::string GPT2 = R"re('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S))re";
const std::string ORVIK3_ICASE =
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
const std::string ORVIK3 =
    R"re((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
const std::string ONE_DIGIT =
    R"re((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
const std::string PUNCT_CUT = " ?[^(\\s|.,!?\u2026\u3002\uFF0C\u3001\u0964\u06D4\u060C)]+";
const std::string CJK_RUNS  = "[\u4E00-\u9FA5\u0800-\u4E00\uAC00-\uD7FF]+";

// The words back in raw bytes: every code point of a word stands for one byte.
words raw(const words & encoded) {
    words out;
    for (const std::string & word : encoded) {
        std::string bytes;
        for (const uint32_t cpt : unicode_cpts_from_utf8(word)) {
            bytes += (char) unicode_utf8_to_byte(unicode_cpt_to_utf8(cpt));
        }
        out.push_back(bytes);
    }
    return out;
}

words split(const std::string & text, const std::vector<std::string> & exprs) {
    return raw(unicode_regex_split(text, exprs));
}

TEST(RegexSplit, ExpressionsAreTheStoredOnes) {
    EXPECT_EQ(GPT2.size(), 70u);
    EXPECT_EQ(ORVIK3_ICASE.size(), 115u);
    EXPECT_EQ(ORVIK3.size(), 144u);
    EXPECT_EQ(ONE_DIGIT.size(), 139u);
    EXPECT_EQ(PUNCT_CUT.size(), 34u);
}

// ---- hand-written splitters ----

struct splitter_case {
    std::string text;
    words       gpt2;
    words       orvik3;
};

const splitter_case k_splitter_cases[] = {
    { "Hello world's  end\n", { "Hello", " world", "'s", " ", " end", "\n" }, { "Hello", " world", "'s", " ", " end", "\n" } },
    { "I'M 12345!!\n\nok", { "I", "'", "M", " 12345", "!!", "\n", "\n", "ok" }, { "I", "'M", " ", "123", "45", "!!\n\n", "ok" } },
    { "$1234.5", { "$", "1234", ".", "5" }, { "$", "123", "4", ".", "5" } },
    { "\t\tfoo", { "\t", "\t", "foo" }, { "\t", "\tfoo" } },
    { "a\u00A0\u00A0b", { "a", "\u00A0", "\u00A0", "b" }, { "a", "\u00A0", "\u00A0b" } },
    { "x \n\n y", { "x", " \n\n", " y" }, { "x", " \n\n", " y" } },
    { "don'T  ", { "don", "'", "T", "  " }, { "don", "'T", "  " } },
    // every contraction; case matters only to the first splitter
    { "it's we're I've I'm we'll I'd can't",
      { "it", "'s", " we", "'re", " I", "'ve", " I", "'m", " we", "'ll", " I", "'d", " can", "'t" },
      { "it", "'s", " we", "'re", " I", "'ve", " I", "'m", " we", "'ll", " I", "'d", " can", "'t" } },
    { "WE'RE YOU'LL", { "WE", "'", "RE", " YOU", "'", "LL" }, { "WE", "'RE", " YOU", "'LL" } },
    // an apostrophe at the end of the text, and one letter short of a contraction
    { "x'", { "x", "'" }, { "x", "'" } },
    { "'r", { "'", "r" }, { "'r" } },
    { "1234567 123456", { "1234567", " 123456" }, { "123", "456", "7", " ", "123", "456" } },
    { "!!\r\n\r\nx", { "!!", "\r\n\r", "\n", "x" }, { "!!\r\n\r\n", "x" } },
    { "a \r\n b", { "a", " \r\n", " b" }, { "a", " \r\n", " b" } },
    // non-ASCII letters, numbers, ideographs, marks and symbols
    { "h\u00E9llo \u0663\u0664 \u65E5\u672C", { "h\u00E9llo", " \u0663\u0664", " \u65E5\u672C" },
      { "h\u00E9llo", " ", "\u0663\u0664", " \u65E5\u672C" } },
    { "e\u0301 \u20AC5", { "e", "\u0301", " \u20AC", "5" }, { "e", "\u0301", " \u20AC", "5" } },
    { "\u00BFQu\u00E9? 42", { "\u00BF", "Qu\u00E9", "?", " 42" }, { "\u00BFQu\u00E9", "?", " ", "42" } },
    { "a\u3000\u3000b", { "a", "\u3000", "\u3000", "b" }, { "a", "\u3000", "\u3000b" } },
    { std::string("a\0b", 3), { "a", std::string(1, '\0'), "b" }, { "a", std::string("\0b", 2) } },
};

TEST(RegexSplit, HandWrittenSplitters) {
    for (const splitter_case & c : k_splitter_cases) {
        EXPECT_EQ(split(c.text, { GPT2 }), c.gpt2) << testing::PrintToString(c.text);
        EXPECT_EQ(split(c.text, { ORVIK3 }), c.orvik3) << testing::PrintToString(c.text);
        EXPECT_EQ(split(c.text, { ORVIK3_ICASE }), c.orvik3) << testing::PrintToString(c.text);
    }
}

TEST(RegexSplit, WordsAreByteLevelEncoded) {
    const words out = unicode_regex_split("Hello world\n\u00E9", { GPT2 });
    // the space is U+0120, the newline U+010A, the two bytes of U+00E9 each their own character
    EXPECT_EQ(out, (words{ "Hello", "\xC4\xA0world", "\xC4\x8A", "\xC3\x83\xC2\xA9" }));
}

TEST(RegexSplit, LaterSplittersStayInsideEarlierPieces) {
    // the first splitter's lone space and its digit groups stay cut for the second
    EXPECT_EQ(split("I'M 12345", { ORVIK3, GPT2 }), (words{ "I", "'", "M", " ", "123", "45" }));
}

TEST(RegexSplit, EmptyListGivesTheWholeText) {
    EXPECT_EQ(split("Hello world's\n", {}), (words{ "Hello world's\n" }));
    EXPECT_EQ(split("", {}), (words{ "" }));
}

// A megabyte without a single space, one run per kind and a repeating mix:
// one linear pass each, and the words cover the text exactly.
TEST(RegexSplit, LongTextsWithoutSpaces) {
    const size_t n = 1 << 20;
    const struct {
        std::string text;
        size_t      gpt2_words;
        size_t      orvik3_words;
    } rows[] = {
        { std::string(n, 'a'), 1, 1 },
        { std::string(n, '7'), 1, (n + 2) / 3 },
        { std::string(n, '!'), 1, 1 },
        { [&] {
              std::string s;
              while (s.size() < n) {
                  s += "\u00E9\u00E9";
              }
              return s;
          }(),
          1, 1 },
        { [&] {
              std::string s;
              while (s.size() < n) {
                  s += "ab12!?";
              }
              return s;
          }(),
          3 * ((n + 5) / 6), 3 * ((n + 5) / 6) },
    };
    for (const auto & r : rows) {
        for (const auto & [expr, expected] : { std::make_pair(GPT2, r.gpt2_words), std::make_pair(ORVIK3, r.orvik3_words) }) {
            const words out = split(r.text, { expr });
            EXPECT_EQ(out.size(), expected) << r.text.substr(0, 8);
            std::string joined;
            for (const std::string & w : out) {
                joined += w;
            }
            EXPECT_TRUE(joined == r.text) << r.text.substr(0, 8);
        }
    }
}

// ---- engine paths ----

// The splitting paths that run through the expression engine.
class RegexSplitEngine : public testing::Test {};

TEST_F(RegexSplitEngine, CollapsedPathClassifiesNonAsciiCodePoints) {
    const struct {
        std::string text;
        std::string expr;
        words       expected;
    } rows[] = {
        { "h\u00E9llo w\u00F6rld \u65E5\u672C", "\\p{L}+", { "h\u00E9llo", " ", "w\u00F6rld", " ", "\u65E5\u672C" } },
        { "x\u0663\u0664y", "\\p{N}+", { "x", "\u0663\u0664", "y" } },
        { "a\u00A1\u00BFb", "\\p{P}+", { "a", "\u00A1\u00BF", "b" } },
        // a symbol and a mark are neither letters nor whitespace
        { "a\u20ACb e\u0301", "\\p{L}+", { "a", "\u20AC", "b", " ", "e", "\u0301" } },
        // non-ASCII whitespace is whitespace to the engine
        { "a\u3000\u00A0b", "\\p{L}+|\\s+", { "a", "\u3000\u00A0", "b" } },
        // the escape inside a class joins that class
        { "a\u00E91!", "[\\p{L}\\p{N}]+", { "a\u00E91", "!" } },
        { "a\u00E91!\u00BF", "[^\\p{L}\\p{N}]+", { "a\u00E91", "!\u00BF" } },
    };
    for (const auto & r : rows) {
        EXPECT_EQ(split(r.text, { r.expr }), r.expected) << r.expr;
    }
}

TEST_F(RegexSplitEngine, WidePathRunsOnCodePoints) {
    EXPECT_EQ(split("abc\u65E5\u672C\u8A9E\uD55C\uAD6Dxyz", { CJK_RUNS }),
              (words{ "abc", "\u65E5\u672C\u8A9E\uD55C\uAD6D", "xyz" }));
    // a non-ASCII whitespace code point reaches the engine as a whitespace character
    EXPECT_EQ(split("a\u3000b", { "\\s+" }), (words{ "a", "\u3000", "b" }));
    // empty matches are pieces of their own
    EXPECT_EQ(split("ab", { "x*" }), (words{ "", "a", "", "b", "" }));
}

TEST_F(RegexSplitEngine, EngineSplitsInsidePiecesOfHandWrittenSplitters) {
    EXPECT_EQ(split("Hello world's  end\n", { GPT2, "\\s+" }),
              (words{ "Hello", " ", "world", "'s", " ", " ", "end", "\n" }));
}

TEST_F(RegexSplitEngine, EmptyText) {
    EXPECT_EQ(split("", { GPT2 }), words{});
    EXPECT_EQ(split("", { ORVIK3 }), words{});
}

// The splitters against the engine running the same expressions (wrapped in
// a group so that no splitter recognises them) on random short texts over
// characters of every class the rules tell apart.
TEST_F(RegexSplitEngine, SplittersAgreeWithTheEngine) {
    const std::vector<std::string> alphabet = {
        "a", "Z", "s", "S", "t", "r", "e", "E", "l", "L", "v", "m", "d", "D", "'", "1", "7", " ", " ", "\t",
        "\n", "\r", "!", "$", ".", "\u00E9", "\u65E5", "\u0663", "\u00A0", "\u3000", "\u0301", "\u00BF", "\u20AC",
        std::string(1, '\0'), "\x0B", "\u0378" /* unassigned */,
    };
    std::mt19937 rng(1234);
    for (const std::string & expr : { GPT2, ORVIK3 }) {
        const std::string wrapped = "(?:" + expr + ")";
        for (int iter = 0; iter < 3000; ++iter) {
            std::string text;
            const int   len = 1 + (int) (rng() % 12);
            for (int i = 0; i < len; ++i) {
                text += alphabet[rng() % alphabet.size()];
            }
            ASSERT_EQ(split(text, { expr }), split(text, { wrapped }))
                << testing::PrintToString(text) << " with " << (expr == GPT2 ? "GPT2" : "ORVIK3");
        }
    }
}

// ---- expression lists of pre-tokenizer kinds ----

TEST_F(RegexSplitEngine, PreTokenizerLists) {
    const std::vector<std::string> k_default = { "[\\p{P}\\$\\+<=>\\^~\\|]+", GPT2, "\\p{N}+", "[0-9][0-9][0-9]" };
    const std::vector<std::string> k_starcoder = { "\\p{N}", GPT2 };
    const std::vector<std::string> k_falcon = { "[\\p{P}\\$\\+<=>\\^~\\|`]+", GPT2, "[0-9][0-9][0-9]" };
    const std::vector<std::string> k_deepseek_coder = { "[\r\n]", "\\s?\\p{L}+", "\\s?\\p{P}+", CJK_RUNS, "\\p{N}" };
    const std::vector<std::string> k_viking = { PUNCT_CUT, "\\p{N}" };

    const struct {
        const char *                     kind;
        const std::vector<std::string> & exprs;
        std::string                      text;
        words                            expected;
    } rows[] = {
        { "default", k_default, "12345", { "123", "45" } },
        { "default", k_default, "Hello, world! 1234567", { "Hello", ",", " world", "!", " ", "123", "456", "7" } },
        { "starcoder", k_starcoder, "abc 2024!", { "abc", " ", "2", "0", "2", "4", "!" } },
        { "falcon", k_falcon, "\u00ABa+b\u00BB=1234", { "\u00AB", "a", "+", "b", "\u00BB=", "123", "4" } },
        { "qwen2", { ONE_DIGIT }, "I'M 12345!!\n\nok", { "I", "'M", " ", "1", "2", "3", "4", "5", "!!\n\n", "ok" } },
        { "qwen2", { ONE_DIGIT }, "\u00BFQu\u00E9? 42", { "\u00BFQu\u00E9", "?", " ", "4", "2" } },
        { "orvik3", { ORVIK3 }, "\u00BFQu\u00E9? 42", { "\u00BFQu\u00E9", "?", " ", "42" } },
        { "deepseek-coder", k_deepseek_coder, "Hi \u4E16\u754C!\n42",
          { "Hi", " ", "\u4E16\u754C", "!", "\n", "4", "2" } },
        { "poro", { PUNCT_CUT }, "Hei, maailma\u2026 Moi!", { "Hei", ",", " maailma", "\u2026", " Moi", "!" } },
        { "viking", k_viking, "Vuosi 2024.", { "Vuosi", " ", "2", "0", "2", "4", "." } },
    };
    for (const auto & r : rows) {
        EXPECT_EQ(split(r.text, r.exprs), r.expected) << r.kind << " on " << testing::PrintToString(r.text);
    }
}

// ---- errors ----

TEST(RegexSplit, CategoryEscapeWithNonAsciiIsRefusedBeforeMatching) {
    testing::internal::CaptureStderr();
    try {
        unicode_regex_split("abc", { "\\p{L}+|\u00E9" });
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "Regex includes both unicode categories and non-ASCII characters - not supported");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(RegexSplit, EngineErrorsBecomeOneFailure) {
    const struct {
        std::string text;
        std::string expr;
    } rows[] = {
        { "abc", "(" },                      // wide path
        { "abc", "[\\p{L}" },                 // collapsed path
        { "abc", "(?i:'s)|\\p{L}+" },         // inline flags are no ECMAScript
        { "", ORVIK3_ICASE },                 // no code points: the expression reaches the engine
    };
    for (const auto & r : rows) {
        testing::internal::CaptureStderr();
        try {
            unicode_regex_split(r.text, { r.expr });
            ADD_FAILURE() << "no error for " << r.expr;
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), "Failed to process regex") << r.expr;
        }
        const std::string err   = testing::internal::GetCapturedStderr();
        const std::string first = "Failed to process regex: '" + r.expr + "'\nRegex error: ";
        EXPECT_EQ(err.substr(0, first.size()), first) << err;
        EXPECT_EQ(err.back(), '\n');
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
    }
}

TEST(RegexSplit, InvalidUtf8) {
    EXPECT_THROW(unicode_regex_split("ab\xC3", { GPT2 }), std::invalid_argument);
    EXPECT_THROW(unicode_regex_split("\x80", {}), std::invalid_argument);
    // an expression for the wide path must be well-formed UTF-8
    for (const char * bad : { "a\xC3", "\xC0\x80", "\xED\xA0\x80" }) {
        EXPECT_THROW(unicode_regex_split("abc", { bad }), std::range_error) << testing::PrintToString(bad);
    }
}

} // namespace
