// Tests of the expression engine: hand cases with known matches, runs on
// random short texts compared with the standard library's ECMAScript engine
// (the pre-tokenizer expressions in the forms the splitter hands over, and
// patterns that exercise each feature), compile errors, megabyte inputs on a
// small stack, and the bounds that stop a runaway match.
#include "orvik-regex.h"
#include "orvik-unicode.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <random>
// GCC 12 with the sanitizers warns of uninitialised members inside the
// standard engine's own headers; the oracle is only used here.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <utility>
#include <vector>

namespace {

static_assert(sizeof(wchar_t) == 4, "the wide oracle needs one wchar_t per code point");

using matches = std::vector<std::pair<size_t, size_t>>;

std::vector<uint32_t> bytes_of(const std::string & s) {
    std::vector<uint32_t> out;
    for (const char c : s) {
        out.push_back((uint8_t) c);
    }
    return out;
}

std::string utf8_of(const std::vector<std::pair<uint32_t, uint32_t>> & ranges) {
    std::string out;
    for (const auto & r : ranges) {
        out += unicode_cpt_to_utf8(r.first);
        if (r.second != r.first) {
            out += "-" + unicode_cpt_to_utf8(r.second);
        }
    }
    return out;
}

// A text or pattern with every non-printable or non-ASCII character escaped, for failure messages.
std::string printable(const std::vector<uint32_t> & cs) {
    std::string out;
    for (const uint32_t c : cs) {
        if (c >= 0x20 && c < 0x7F) {
            out += (char) c;
        } else {
            char buf[16];
            snprintf(buf, sizeof(buf), "\\u{%X}", c);
            out += buf;
        }
    }
    return out;
}

// The message of the orvik_regex_error fn throws, or "" when it throws none.
template <typename F> std::string regex_error(F fn) {
    try {
        fn();
    } catch (const orvik_regex_error & e) {
        return e.what();
    }
    return "";
}

matches engine_find(const std::vector<uint32_t> & pattern, const std::vector<uint32_t> & text, size_t begin,
                    size_t end) {
    return orvik_regex(pattern).find_all(text.data(), begin, end);
}

matches engine_find(const std::string & pattern_utf8, const std::string & text_utf8) {
    const auto text = unicode_cpts_from_utf8(text_utf8);
    return engine_find(unicode_cpts_from_utf8(pattern_utf8), text, 0, text.size());
}

// ---- hand cases -----------------------------------------------------------------

struct hand_case {
    const char * pattern;
    const char * text;
    matches      expected;  // code-point offsets
};

// ECMAScript answers worked out by hand; the last group are places where the
// standard library's engine answers differently (noted on each).
const hand_case HAND_CASES[] = {
    // alternatives in order, leftmost start
    { "a|ab", "ab", { { 0, 1 } } },
    { "ab|a", "ab", { { 0, 2 } } },
    { "b|ab", "ab", { { 0, 2 } } },
    { "(a|ab)(c|bcd)(d*)", "abcd", { { 0, 4 } } },
    // greedy and lazy quantifiers
    { "a+", "baaab", { { 1, 3 } } },
    { "a+?", "aaa", { { 0, 1 }, { 1, 1 }, { 2, 1 } } },
    { "a{2,3}", "aaaaa", { { 0, 3 }, { 3, 2 } } },
    { "a{2,3}?", "aaaaa", { { 0, 2 }, { 2, 2 } } },
    { "a{2}", "aaaaa", { { 0, 2 }, { 2, 2 } } },
    { "a{1,2}?b", "aaab", { { 1, 3 } } },
    { "a{2,}b", "ab aab aaaab", { { 3, 3 }, { 7, 5 } } },
    { "a??b", "ab b", { { 0, 2 }, { 3, 1 } } },
    { "<.*?>", "<a><b>", { { 0, 3 }, { 3, 3 } } },
    { "<.*>", "<a><b>", { { 0, 6 } } },
    { "(?:ab)+", "ababa", { { 0, 4 } } },
    { "(?:ab)*?b", "ababb", { { 0, 5 } } },
    { "(a*)*b", "aab", { { 0, 3 } } },
    { "(?:a|b)+?a", "bbaa", { { 0, 3 } } },
    // empty matches: a non-empty match at the same place comes first, else move on one
    { "a*", "baa", { { 0, 0 }, { 1, 2 }, { 3, 0 } } },
    { "a*?", "aa", { { 0, 0 }, { 0, 1 }, { 1, 0 }, { 1, 1 }, { 2, 0 } } },
    { "", "ab", { { 0, 0 }, { 1, 0 }, { 2, 0 } } },
    { "", "", { { 0, 0 } } },
    { "a{0}", "a", { { 0, 0 }, { 1, 0 } } },
    // anchors and word boundaries
    { "^a", "aa", { { 0, 1 } } },
    { "a$", "aa", { { 1, 1 } } },
    { "^", "ab", { { 0, 0 } } },
    { "$", "ab", { { 2, 0 } } },
    { "\\s+$", "a  b  ", { { 4, 2 } } },
    { "\\b", "ab cd", { { 0, 0 }, { 2, 0 }, { 3, 0 }, { 5, 0 } } },
    { "\\B", "ab", { { 1, 0 } } },
    { "\\bx\\w*", "xa ax x_", { { 0, 2 }, { 6, 2 } } },
    { "\\w\\b", "\xC3\xA9" "a\xC3\xA9", { { 1, 1 } } },  // é is no word character
    // look-ahead
    { "\\s+(?!\\S)", "a   b  ", { { 1, 2 }, { 5, 2 } } },
    { "a(?=b)", "ab ac", { { 0, 1 } } },
    { "a(?!b)", "ab ac", { { 3, 1 } } },
    { "(?=ab)a", "aab", { { 1, 1 } } },
    { "(?!ab)a", "aab", { { 0, 1 } } },
    { "(?=(a+))a*b", "aaab", { { 0, 4 } } },
    { "a(?!b|c)", "ab ac ad", { { 6, 1 } } },
    { "(?=a(?!b))\\w", "ab ac", { { 3, 1 } } },
    { "(?:(?!b)\\w)+", "abcb", { { 0, 1 }, { 2, 1 } } },
    { "((?=[A-Za-z])([^a-z]))*((?=[A-Za-z])([^A-Z]))+", "HELLOworld ABC x1", { { 0, 10 }, { 15, 1 } } },
    // classes and escapes
    { ".", "a\nb\r\xE2\x80\xA8\xE2\x80\xA9" "c", { { 0, 1 }, { 2, 1 }, { 6, 1 } } },
    { "[^]", "\n", { { 0, 1 } } },
    { "a[]", "a", {} },
    { "\\s", " \t\n\v\f\r\xC2\xA0" "a", { { 0, 1 }, { 1, 1 }, { 2, 1 }, { 3, 1 }, { 4, 1 }, { 5, 1 } } },
    { "\\d+", "0123456789\xD9\xA0", { { 0, 10 } } },  // Arabic-Indic zero is no \d
    { "\\w+", "aZ_09-\xC3\xA9", { { 0, 5 } } },
    { "[\\s\\d]+", "a1 2b", { { 1, 3 } } },
    { "[^\\S\\n]+", " \t\n ", { { 0, 2 }, { 3, 1 } } },
    { "[\\W\\d]", "a1.", { { 1, 1 }, { 2, 1 } } },
    { "[-a]+|[b-]+", "-a-b", { { 0, 3 }, { 3, 1 } } },
    { "[a-c-e]+", "b-ed", { { 0, 3 } } },
    { "[\\b]", "\b", { { 0, 1 } } },
    { "\\x41\\u00e9\\u4E00", "A\xC3\xA9\xE4\xB8\x80", { { 0, 3 } } },
    { "\\t\\n\\r\\v\\f", "\t\n\r\v\f", { { 0, 5 } } },
    { "\\$\\+\\|\\[\\]\\{\\}\\(\\)\\.\\*\\?\\^\\\\\\/\\-", "$+|[]{}().*?^\\/-", { { 0, 16 } } },
    { "[\\-\\]\\[\\^]+", "a-][^b", { { 1, 4 } } },
    { "a]b}", "a]b}", { { 0, 4 } } },
    { "[\\u4E00-\\u9FA5]+", "x\xE4\xB8\x80\xE9\xBE\xA5y", { { 1, 2 } } },
    { "\xF0\x9F\x98\x80+", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", { { 0, 2 } } },  // a literal above the 16-bit range
    // counted groups
    { "(IMGIMG)((A|B|C){1,4})Z", "IMGIMGABCAZ IMGIMGABCABZ", { { 0, 11 } } },
    // ECMAScript rejects an empty optional iteration, so the loop backtracks
    // into its body and takes "a"; the standard library's engine allows one
    // empty iteration and reports an empty match first.
    { "(|a)*", "aa", { { 0, 2 }, { 2, 0 } } },
    { "(?:|a)+b", "aab", { { 0, 3 } } },
    // The standard library's engine runs a look-ahead as a fresh search whose
    // start has no previous character, so its \b there sees "b" as a word start.
    { "a(?=\\b)", "ab a", { { 3, 1 } } },
    // Its first retry after an empty match forgets that characters come
    // before, so its ^ matches there and it reports (1, 1) as well.
    { "(?=b)|^b", "cb", { { 1, 0 } } },
};

TEST(Regex, HandCases) {
    for (const hand_case & c : HAND_CASES) {
        EXPECT_EQ(engine_find(c.pattern, c.text), c.expected) << "pattern " << c.pattern << " on " << c.text;
    }
}

TEST(Regex, NulCharacters) {
    const std::vector<uint32_t> text = { 'a', 0, 'b', 0 };
    EXPECT_EQ(engine_find(bytes_of("\\0"), text, 0, text.size()), (matches{ { 1, 1 }, { 3, 1 } }));
    EXPECT_EQ(engine_find(bytes_of("[^\\0]"), text, 0, text.size()), (matches{ { 0, 1 }, { 2, 1 } }));
}

TEST(Regex, NarrowBytes) {
    // the collapsed form: raw bytes 0xD0-0xD3 in texts and classes
    const std::string           letters = "[\xD2" "A-Za-z]+";
    const std::vector<uint32_t> text    = { 0xD2, 'a', 0xD1, 'B', 0xD2, 0x0B, 0xD3 };
    EXPECT_EQ(engine_find(bytes_of(letters), text, 0, text.size()), (matches{ { 0, 2 }, { 3, 2 } }));
    EXPECT_EQ(engine_find(bytes_of("[^\\s\xD2" "A-Za-z\xD1" "0-9]+"), text, 0, text.size()), (matches{ { 6, 1 } }));
    EXPECT_EQ(engine_find(bytes_of("\\xD1|\\s"), text, 0, text.size()), (matches{ { 2, 1 }, { 5, 1 } }));
    EXPECT_EQ(engine_find(bytes_of("[\\x80-\\xFF]+"), text, 0, text.size()),
              (matches{ { 0, 1 }, { 2, 1 }, { 4, 1 }, { 6, 1 } }));
}

// The engine sees only [begin, end): anchors, boundaries and look-ahead stop
// there, and positions come back absolute.
TEST(Regex, RangeEdgesAreTheInputEdges) {
    const auto text = bytes_of("xab ab");
    struct range_case {
        const char * pattern;
        size_t       begin, end;
        matches      expected;
    } cases[] = {
        { "^a", 1, 6, { { 1, 1 } } },
        { "b$", 0, 3, { { 2, 1 } } },
        { "\\ba", 0, 6, { { 4, 1 } } },
        { "\\ba", 1, 6, { { 1, 1 }, { 4, 1 } } },
        { "b\\b", 0, 5, { { 2, 1 } } },
        { "a(?!b)", 0, 5, { { 4, 1 } } },
        { "\\s+(?!\\S)", 3, 4, { { 3, 1 } } },
        { "a*", 2, 2, { { 2, 0 } } },
        { "x", 1, 6, {} },
    };
    for (const range_case & c : cases) {
        EXPECT_EQ(engine_find(bytes_of(c.pattern), text, c.begin, c.end), c.expected)
            << c.pattern << " over [" << c.begin << ", " << c.end << ")";
    }
}

// ---- differential runs against the standard library --------------------------------

// The narrow form of an expression with category escapes, as the splitter
// builds it: each escape becomes its collapse byte and its ASCII members,
// wrapped in a class unless it already stands inside one.
std::string collapsed(const std::string & expr) {
    static const std::map<std::string, std::string> members = {
        { "\\p{N}", "\xD1" "0-9" },
        { "\\p{L}", "\xD2" "A-Za-z" },
        { "\\p{P}", "\xD3" "!-#%-*,-/:-;?-@\\[-\\]_\\{\\}" },
    };
    std::string out;
    bool        in_class = false;
    for (size_t i = 0; i < expr.size(); ++i) {
        const char c = expr[i];
        if (c == '[' && (i == 0 || expr[i - 1] != '\\')) {
            in_class = true;
        } else if (in_class && c == ']' && expr[i - 1] != '\\') {
            in_class = false;
        } else if (c == '\\' && i + 4 < expr.size() && expr[i + 1] == 'p' && expr[i + 2] == '{' && expr[i + 4] == '}') {
            const auto it = members.find(expr.substr(i, 5));
            if (it != members.end()) {
                out += in_class ? it->second : "[" + it->second + "]";
                i += 4;
                continue;
            }
        }
        out += c;
    }
    return out;
}

bool has_category_escape(const std::string & expr) {
    return expr.find("\\p{N}") != std::string::npos || expr.find("\\p{L}") != std::string::npos ||
           expr.find("\\p{P}") != std::string::npos;
}

const std::string GPT2 = "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)";
const std::string THREE_DIGIT =
    "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| "
    "?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
const std::string ONE_DIGIT =
    "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| "
    "?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
const std::string PUNCT_CUT = " ?[^(\\s|.,!?\u2026\u3002\uFF0C\u3001\u0964\u06D4\u060C)]+";
const std::string TEKKEN =
    "[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}])([^a-z]))*((?=[\\p{L}])([^A-Z]))+|[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}])([^a-z]))"
    "+((?=[\\p{L}])([^A-Z]))*|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
const std::string CJK = "[\u4E00-\u9FA5\u0800-\u4E00\uAC00-\uD7FF]+";

std::string deepseek_letters() {
    const std::vector<std::pair<uint32_t, uint32_t>> ranges = {
        { 0x00B5, 0x00B5 },   { 0x00C0, 0x00D6 },   { 0x00D8, 0x00F6 },   { 0x00F8, 0x01BA },   { 0x01BC, 0x01BF },
        { 0x01C4, 0x0293 },   { 0x0295, 0x02AF },   { 0x0370, 0x0373 },   { 0x0376, 0x0376 },   { 0x0377, 0x0377 },
        { 0x037B, 0x037D },   { 0x037F, 0x037F },   { 0x0386, 0x0386 },   { 0x0388, 0x038A },   { 0x038C, 0x038C },
        { 0x038E, 0x03A1 },   { 0x03A3, 0x03F5 },   { 0x03F7, 0x0481 },   { 0x048A, 0x052F },   { 0x0531, 0x0556 },
        { 0x10A0, 0x10C5 },   { 0x13A0, 0x13F5 },   { 0x13F8, 0x13FD },   { 0x1C90, 0x1CBA },   { 0x1CBD, 0x1CBF },
        { 0x1D00, 0x1D2B },   { 0x1D6B, 0x1D77 },   { 0x1D79, 0x1D9A },   { 0x1E00, 0x1F15 },   { 0x1F18, 0x1F1D },
        { 0x1F20, 0x1F45 },   { 0x1F48, 0x1F4D },   { 0x1F50, 0x1F57 },   { 0x1F59, 0x1F59 },   { 0x1F5B, 0x1F5B },
        { 0x1F5D, 0x1F5D },   { 0x1F5F, 0x1F7D },   { 0x1F80, 0x1FB4 },   { 0x1FB6, 0x1FBC },   { 0x1FBE, 0x1FBE },
        { 0x1FC2, 0x1FC4 },   { 0x1FC6, 0x1FCC },   { 0x1FD0, 0x1FD3 },   { 0x1FD6, 0x1FDB },   { 0x1FE0, 0x1FEC },
        { 0x1FF2, 0x1FF4 },   { 0x1FF6, 0x1FFC },   { 0x2102, 0x2102 },   { 0x2107, 0x2107 },   { 0x210A, 0x2113 },
        { 0x2115, 0x2115 },   { 0x2119, 0x211D },   { 0x2124, 0x2124 },   { 0x2126, 0x2126 },   { 0x2128, 0x2128 },
        { 0x212A, 0x212D },   { 0x212F, 0x2134 },   { 0x2139, 0x2139 },   { 0x213C, 0x213F },   { 0x2145, 0x2149 },
        { 0x214E, 0x214E },   { 0x2183, 0x2183 },   { 0x2184, 0x2184 },   { 0x2C00, 0x2C7B },   { 0x2C7E, 0x2CE4 },
        { 0x2CEB, 0x2CEE },   { 0x2CF2, 0x2CF2 },   { 0x2CF3, 0x2CF3 },   { 0xA640, 0xA66D },   { 0xA680, 0xA69B },
        { 0xA722, 0xA76F },   { 0xA771, 0xA787 },   { 0xA78B, 0xA78E },   { 0xAB70, 0xABBF },   { 0xFB00, 0xFB06 },
        { 0xFB13, 0xFB17 },   { 0xFF21, 0xFF3A },   { 0xFF41, 0xFF5A },   { 0x10400, 0x1044F }, { 0x104B0, 0x104D3 },
        { 0x104D8, 0x104FB }, { 0x10C80, 0x10CB2 }, { 0x10CC0, 0x10CF2 }, { 0x118A0, 0x118DF }, { 0x1E900, 0x1E943 },
    };
    return "\\s?[A-Za-z" + utf8_of(ranges) + "]+";
}

// Every expression of the pre-tokenizer lists once, in list order.
std::vector<std::string> pretokenizer_expressions() {
    return {
        GPT2,
        THREE_DIGIT,
        ONE_DIGIT,
        "\\p{N}",
        "[\\p{P}\\$\\+<=>\\^~\\|`]+",
        "[0-9][0-9][0-9]",
        PUNCT_CUT,
        "[\\p{P}\\$\\+<=>\\^~\\|]+",
        "\\p{N}+",
        "[\r\n]",
        deepseek_letters(),
        "\\s?[!-/:-~\uFF01-\uFF0F\uFF1A-\uFF5E\u2018-\u201F\u3000-\u3002]+",
        "\\s+$",
        CJK,
        "\\s?\\p{L}+",
        "\\s?\\p{P}+",
        TEKKEN,
        "<sentinel:[0-9]+>",
        "(IMGIMG)((A|B|C|D|E|F|G|H|I){1,4})Z",
        "([\\t\\n]|    |  )",
        "[\\p{P}!-/:-@\\[-`{-~]",
    };
}

// Patterns for the features the lists do not reach. Left out on purpose,
// because the standard library's engine departs from ECMAScript there (see the
// hand cases): an optional iteration that can match empty, a look-ahead whose
// body can match empty, \b or ^ at the start of a look-ahead body, and ^ or \b
// in a pattern that can match empty.
const char * const FEATURE_PATTERNS[] = {
    "a|ab|abc",
    "ab|a",
    "a*",
    "a+?",
    "a??b",
    "a{2}",
    "a{2,}",
    "a{1,3}?",
    "a{1,2}?b",
    "[ab]{2,3}?c",
    "(ab|a)(bc|c)",
    "(a|ab)(c|bcd)(d*)",
    "(?:ab)+",
    "(?:ab)*?b",
    "(a|b)*?c",
    "(?:a+|b)+c",
    "(?:a|b)+?a",
    "((a)|(b)){2,3}",
    "(?:a|b|)c",
    "[a-c]+",
    "[^a-c\\s]+",
    "[\\w.]+",
    "[\\W\\d]",
    "[^\\S\\n]+",
    "\\S+\\s?",
    "\\d{1,3}",
    "\\D+",
    ".+",
    ".*?s",
    "x[^]",
    "a[]",
    "\\s+(?!\\S)",
    "\\s+(?=\\S)",
    "\\s*[\\r\\n]+",
    "a(?=b)",
    "a(?!b)",
    "(?=a)\\w+",
    "(?!a)\\w+",
    "(?=ab)(?:a|ab)b",
    "(?!a|b)\\S{2}",
    "(?:(?![aeiou])[a-z])+",
    "(?:(?=[a-c])[^b]|(?!\\s)\\W)+",
    "\\bab",
    "ab\\b",
    "\\Ba",
    "\\w+\\b",
    "\\b\\w+\\b",
    "^\\w+",
    "\\w+$",
    "^a|b$",
    "\\$\\+\\|\\[\\]\\{\\}\\(\\)\\.\\*\\?\\^\\\\\\/\\-",
    "[\\-\\]\\[]+",
    "\\t|\\n|\\r|\\v|\\f",
    "\\x41|\\u0062|\\x27",
    "(?:I|M|G){2,4}Z",
    "<[0-9]+>",
    "(a)|b",
    "((a)|(b))+",
    "[a-c-e]",
    "(?:'s|'t)|[^\\s]+",
};

// Texts are random sequences of these fragments: single characters of every class
// the expressions test, plus runs that complete their longer literals.
const char * const ASCII_FRAGMENTS[] = {
    "a", "b", "c", "d", "e", "s", "t", "x", "A", "B", "C", "E", "G", "I", "L", "M", "R", "S", "Z", "_",
    "0", "1", "5", "9", "'", "!", ".", ",", "$", "+", "<", "=", ">", "^", "~", "|", "`", "-", "/", "\\",
    "[", "]", "{", "}", "(", ")", "@", ":", "?", "*", " ", " ", "  ", "    ", "\t", "\n", "\r", "\r\n", "\v", "\f",
    "'s", "'LL", "'re", "'D", "ab", "<sentinel:", "IMGIMG", "12345",
};

const char * const NARROW_FRAGMENTS[] = { "\xD0", "\xD1", "\xD2", "\xD3", "\xD2\xD2", "\xD1\xD1\xD1\xD1" };

const char * const WIDE_FRAGMENTS[] = {
    "\u00E9",    "\u00B5",     "\u00D2",     "\u4E00",     "\u9FA5",     "\u9FA6",     "\u0800",     "\u07FF",
    "\uAC00",    "\uD7FF",     "\uE000",     "\u3000",     "\u3001",     "\u3002",     "\u3003",     "\uFF01",
    "\uFF0C",    "\uFF0F",     "\uFF10",     "\uFF1A",     "\uFF5E",     "\uFF21",     "\u2018",     "\u201F",
    "\u2020",    "\u2026",     "\u0964",     "\u06D4",     "\u060C",     "\u2028",     "\U0001F600", "\U00010400",
    "\u0370",    "\u1F59",     "\u1F5A",     "\u4E00\u4E00",
};

// Near-miss texts: lines that hold matches of the longer literals and
// structures, each also cut, stretched and altered at random below.
const char * const SAMPLE_TEXTS[] = {
    "<sentinel:12> <sentinel:>x<sentinel:1a> <sentinel:007><sentinel:3 <7><12>",
    "IMGIMGAZ IMGIMGABCDZ IMGIMGABCDEZ IMGIMGZ IMGIMGIIIIZIMGIMGHZ",
    "Hello world's  end\n I'M 12345!!\n\nok $1234.5 \t\tfoo x \n\n y don'T  ",
    "aa ab abc abcd bcd aab aaab ababab abba bbaa",
    "HELLOworld ABC x1 McDonald's iPhone\r\n\r\n  /path/to\n//\r",
    "a\t\nb    c  d\t\t e\n \v\f\r x",
    "(x) [y] {z} <a=b> ^~|`$+ -_ \\/ ... ?!'' $+|[]{}().*?^\\/-",
};

const char * const NARROW_SAMPLES[] = { "\xD2\xD2 \xD1\xD1\xD1\xD1 \xD3\xD3 \xD0 \x0B\x0B x\xD2y'\xD2 \xD1" "a" };

const char * const WIDE_SAMPLES[] = {
    "\u00E9\u4E00\u9FA5\uAC00\uD7FF\u3000\u3001\u3002\uFF0C\uFF01\u2026\u0964 \u06D4\u060C\u2018\u201F "
    "\u00B5 \uFF21\u0800 a\u00E9b \U00010400\U0001F600",
};

using text_t = std::vector<uint32_t>;

// Texts as characters: bytes for the narrow form (decode = bytes_of), code
// points for the wide form (decode = unicode_cpts_from_utf8).
std::vector<text_t> test_texts(const std::vector<const char *> & fragments, const std::vector<const char *> & samples,
                               text_t (*decode)(const std::string &), size_t n_random, uint32_t seed) {
    std::mt19937 rng(seed);
    auto         pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    std::vector<text_t> texts;
    for (size_t i = 0; i < n_random; ++i) {
        text_t t;
        for (size_t k = pick(13); k > 0; --k) {
            const text_t p = decode(fragments[pick(fragments.size())]);
            t.insert(t.end(), p.begin(), p.end());
        }
        texts.push_back(t);
    }
    for (const char * sample : samples) {
        const text_t whole = decode(sample);
        texts.push_back(whole);
        for (int m = 0; m < 40; ++m) {
            text_t t = whole;
            for (size_t edits = 1 + pick(3); edits > 0 && !t.empty(); --edits) {
                const size_t at = pick(t.size());
                const text_t p  = decode(fragments[pick(fragments.size())]);
                switch (pick(3)) {
                    case 0: t.erase(t.begin() + at); break;
                    case 1: t.insert(t.begin() + at, p.begin(), p.end()); break;
                    default: t.insert(t.begin() + at, t[at]); break;
                }
            }
            texts.push_back(t);
        }
    }
    return texts;
}

template <typename T> std::vector<T> joined(std::initializer_list<std::vector<T>> parts) {
    std::vector<T> out;
    for (const auto & p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

std::vector<text_t> narrow_texts(size_t n_random, uint32_t seed) {
    using list = std::vector<const char *>;
    return test_texts(joined({ list(std::begin(ASCII_FRAGMENTS), std::end(ASCII_FRAGMENTS)),
                               list(std::begin(NARROW_FRAGMENTS), std::end(NARROW_FRAGMENTS)) }),
                      joined({ list(std::begin(SAMPLE_TEXTS), std::end(SAMPLE_TEXTS)),
                               list(std::begin(NARROW_SAMPLES), std::end(NARROW_SAMPLES)) }),
                      bytes_of, n_random, seed);
}

std::vector<text_t> wide_texts(size_t n_random, uint32_t seed) {
    using list = std::vector<const char *>;
    return test_texts(joined({ list(std::begin(ASCII_FRAGMENTS), std::end(ASCII_FRAGMENTS)),
                               list(std::begin(WIDE_FRAGMENTS), std::end(WIDE_FRAGMENTS)) }),
                      joined({ list(std::begin(SAMPLE_TEXTS), std::end(SAMPLE_TEXTS)),
                               list(std::begin(WIDE_SAMPLES), std::end(WIDE_SAMPLES)) }),
                      unicode_cpts_from_utf8, n_random, seed);
}

template <typename Str, typename Re> matches oracle_find(const Re & re, const Str & text, size_t offset) {
    matches out;
    using iterator = std::regex_iterator<typename Str::const_iterator>;
    for (iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
        out.emplace_back(offset + it->position(0), it->length(0));
    }
    return out;
}

// Runs the engine and the standard library on every text, over the whole text
// and over a random inner range; stops at the first disagreement.
template <typename Str, typename Re>
void compare_on(const std::vector<uint32_t> & pattern, const Re & oracle, const std::vector<text_t> & texts,
                uint32_t seed) {
    const orvik_regex engine(pattern);
    std::mt19937      rng(seed);
    for (const auto & text : texts) {
        const size_t b = std::uniform_int_distribution<size_t>(0, text.size())(rng);
        const size_t e = std::uniform_int_distribution<size_t>(b, text.size())(rng);
        const std::pair<size_t, size_t> ranges[] = { { 0, text.size() }, { b, e } };
        for (const auto & r : ranges) {
            const Str sub(text.begin() + r.first, text.begin() + r.second);
            const auto expected = oracle_find(oracle, sub, r.first);
            const auto got      = engine.find_all(text.data(), r.first, r.second);
            if (got != expected) {
                ADD_FAILURE() << "pattern " << printable(pattern) << "\n text " << printable(text) << " over ["
                              << r.first << ", " << r.second << ")";
                EXPECT_EQ(got, expected);
                return;
            }
        }
    }
}

// Narrow form: the pattern and the texts as bytes, the oracle over char.
void compare_narrow(const std::string & pattern, const std::vector<text_t> & texts, uint32_t seed) {
    SCOPED_TRACE("narrow " + pattern);
    compare_on<std::string>(bytes_of(pattern), std::regex(pattern), texts, seed);
}

// Wide form: the pattern and the texts as code points, the oracle over wchar_t.
void compare_wide(const std::string & pattern_utf8, const std::vector<text_t> & texts, uint32_t seed) {
    SCOPED_TRACE("wide " + pattern_utf8);
    const auto pattern = unicode_cpts_from_utf8(pattern_utf8);
    compare_on<std::wstring>(pattern, std::wregex(std::wstring(pattern.begin(), pattern.end())), texts, seed);
}

TEST(RegexDifferential, ExpressionTexts) {
    // the transcription above matches the stored lengths of the expressions
    EXPECT_EQ(GPT2.size(), 70u);
    EXPECT_EQ(THREE_DIGIT.size(), 144u);
    EXPECT_EQ(ONE_DIGIT.size(), 139u);
    EXPECT_EQ(PUNCT_CUT.size(), 34u);
    EXPECT_EQ(TEKKEN.size(), 183u);
    EXPECT_EQ(deepseek_letters().size(), 499u);
    EXPECT_EQ(collapsed("[^\\s\\p{L}\\p{N}]+\\p{L}+"), "[^\\s\xD2" "A-Za-z\xD1" "0-9]+[\xD2" "A-Za-z]+");
}

// Expressions with category escapes run narrow over collapsed texts, the
// others wide over code points (ASCII ones also narrow), as the splitter runs them.
TEST(RegexDifferential, PretokenizerExpressions) {
    const auto narrow = narrow_texts(400, 1);
    const auto wide   = wide_texts(400, 2);
    uint32_t   seed         = 10;
    for (const std::string & expr : pretokenizer_expressions()) {
        if (has_category_escape(expr)) {
            compare_narrow(collapsed(expr), narrow, ++seed);
            continue;
        }
        compare_wide(expr, wide, ++seed);
        if (std::all_of(expr.begin(), expr.end(), [](char c) { return (uint8_t) c < 0x80; })) {
            compare_narrow(expr, narrow, ++seed);
        }
    }
}

TEST(RegexDifferential, FeaturePatterns) {
    const auto narrow = narrow_texts(300, 3);
    const auto wide   = wide_texts(300, 4);
    uint32_t   seed         = 100;
    for (const char * pattern : FEATURE_PATTERNS) {
        compare_narrow(pattern, narrow, ++seed);
        compare_wide(pattern, wide, ++seed);
    }
    for (const char * pattern : { "[\u00E9\u4E00-\u9FA5]+", "[^\u3000\\s]+", ".\u2026?", "\u00B5|[\U00010400-\U0001F600]{2}" }) {
        compare_wide(pattern, wide, ++seed);
    }
}

// ---- compile errors ------------------------------------------------------------

TEST(Regex, CompileErrors) {
    const struct {
        std::string pattern;
        const char * message;
    } cases[] = {
        { "(?i:'s|'t)", "unsupported group syntax" },
        { "(?<=a)b", "unsupported group syntax" },
        { "(?<name>a)", "unsupported group syntax" },
        { "(?P<n>a)", "unsupported group syntax" },
        { "(a)\\1", "back-references" },
        { "\\k<a>", "unsupported escape" },
        { "\\p{L}+", "unsupported escape" },
        { "\\a", "unsupported escape" },
        { "\\cA", "unsupported escape" },
        { "\\01", "octal" },
        { "\\x4", "hex digits" },
        { "\\u12G4", "hex digits" },
        { "\\u{41}", "hex digits" },
        { "a\\", "at the end" },
        { "(a", "missing ')'" },
        { "(?=a", "missing ')'" },
        { "a)", "unmatched ')'" },
        { "[a", "missing ']'" },
        { "[a-", "missing ']'" },
        { "[b-a]", "out of order" },
        { "[\\w-z]", "class escape" },
        { "[a-\\d]", "class escape" },
        { "[\\B]", "inside a character class" },
        { "*a", "nothing to repeat" },
        { "a|+", "nothing to repeat" },
        { "(*)", "nothing to repeat" },
        { "a**", "nothing to repeat" },
        { "a{2}{3}", "nothing to repeat" },
        { "^*", "nothing to repeat" },
        { "\\b+", "nothing to repeat" },
        { "(?=a)*", "nothing to repeat" },
        { "a{", "repeat count" },
        { "a{,3}", "repeat count" },
        { "a{2,1}", "out of order" },
        { "a{2", "missing '}'" },
        { "a{99999999}", "repeat count above" },
        { "(?:ab){60000}", "too large" },
        { std::string(100000, '('), "nested too deeply" },
    };
    for (const auto & c : cases) {
        const std::string what = regex_error([&] { orvik_regex re(bytes_of(c.pattern)); });
        EXPECT_NE(what.find(c.message), std::string::npos) << c.pattern.substr(0, 40) << " gave \"" << what << "\"";
    }
}

// ---- long inputs and bounds ------------------------------------------------------

// Runs fn on a thread with a small stack, so deep recursion would crash the test.
void on_small_stack(const std::function<void()> & fn) {
    struct call {
        const std::function<void()> * fn;
        std::exception_ptr            error;
    } c{ &fn, nullptr };
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    auto      body = [](void * p) -> void * {
        auto * c = static_cast<call *>(p);
        try {
            (*c->fn)();
        } catch (...) {
            c->error = std::current_exception();
        }
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &c), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    if (c.error) {
        std::rethrow_exception(c.error);
    }
}

std::vector<uint32_t> repeated(const std::string & unit, size_t n) {
    std::vector<uint32_t> out;
    const auto            u = bytes_of(unit);
    while (out.size() < n) {
        out.insert(out.end(), u.begin(), u.end());
    }
    out.resize(n);
    return out;
}

TEST(RegexLong, MegabyteRunsOnASmallStack) {
    const size_t N = 1 << 20;
    const struct {
        std::string pattern;
        std::string unit;
        matches     expected;
    } cases[] = {
        { "[\xD2" "A-Za-z]+", "ab\xD2Z", { { 0, N } } },
        { "\\s+(?!\\S)", " \t", { { 0, N } } },
        { "[^\\s]+", "!.,;", { { 0, N } } },
        { "(?:ab)+", "ab", { { 0, N } } },                 // one choice point per iteration, on the heap
        { collapsed(TEKKEN), "ABC\xD2", { { 0, N } } },     // a long run of capitals
        { "\\s+$", " ", { { 0, N } } },
        { "a*?$", "a", { { 0, N }, { N, 0 } } },
    };
    for (const auto & c : cases) {
        const auto text = repeated(c.unit, N);
        matches    got;
        on_small_stack([&] { got = orvik_regex(bytes_of(c.pattern)).find_all(text.data(), 0, text.size()); });
        EXPECT_EQ(got, c.expected) << printable(bytes_of(c.pattern));
    }
}

// A long whitespace run that an anchored expression never matches: every
// start inside the run fails the same way, so the search must not retry each.
TEST(RegexLong, FailingRunIsScannedOnce) {
    auto text = repeated(" ", 1 << 20);
    text.push_back('x');
    matches got;
    on_small_stack([&] { got = orvik_regex(bytes_of("\\s+$")).find_all(text.data(), 0, text.size()); });
    EXPECT_EQ(got, matches{});
}

// A megabyte of ordinary text through the engine-run three-digit-less
// expression agrees with the standard library's matches of one line, repeated.
TEST(RegexLong, OrdinaryTextMatchesTheShortOracle) {
    const std::string line    = "Hello world's  \xD2\xD2 12345 end!!\t(x) 'LL \xD3\xD3.\r\n";
    const std::string pattern = collapsed(ONE_DIGIT);
    const auto        one     = oracle_find(std::regex(pattern), line, 0);
    const size_t      copies  = (1 << 20) / line.size();
    std::vector<uint32_t> text;
    matches               expected;
    for (size_t k = 0; k < copies; ++k) {
        for (const auto & m : one) {
            expected.emplace_back(text.size() + m.first, m.second);
        }
        const auto b = bytes_of(line);
        text.insert(text.end(), b.begin(), b.end());
    }
    matches got;
    on_small_stack([&] { got = orvik_regex(bytes_of(pattern)).find_all(text.data(), 0, text.size()); });
    EXPECT_EQ(got, expected);
}

TEST(RegexLong, StepBudgetStopsExponentialBacktracking) {
    const orvik_regex re(bytes_of("(a*)*b"));
    const auto        ok = bytes_of("aaab");
    EXPECT_EQ(re.find_all(ok.data(), 0, ok.size()), (matches{ { 0, 4 } }));
    const auto text = repeated("a", 10000);
    const std::string what = regex_error([&] { re.find_all(text.data(), 0, text.size()); });
    EXPECT_NE(what.find("too costly"), std::string::npos) << what;
}

TEST(RegexLong, ChoicePointBoundStopsRunawayMemory) {
    // two choice points per character: the alternation and the loop
    const auto  text = repeated("a", 3 << 20);
    const std::string what = regex_error([&] { orvik_regex(bytes_of("(?:a|ab)*")).find_all(text.data(), 0, text.size()); });
    EXPECT_NE(what.find("open choices"), std::string::npos) << what;
}

}  // namespace
