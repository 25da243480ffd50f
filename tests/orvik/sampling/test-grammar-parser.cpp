// The grammar parser: the rules it makes for a table of grammars (element
// arrays written out), its symbol ids, every error message with the line it
// writes, the limits on repetition counts, expansion and nesting, and a sweep
// of cut and damaged texts that must fail or parse cleanly, never read past
// the text or make a malformed rule.
#include "orvik-grammar-parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

// Feeds grammar texts to the parser and compares what comes back: the rule arrays, the symbol ids
// and the text on stderr. The small constexpr makers write expected arrays in the parser's own
// element form, and the printer here, which googletest finds through the argument's type, makes
// elements readable in failure messages. The table and limit tests go through parse_capturing,
// which turns stderr into a string; the sweep at the end calls the parser directly under one
// capture held for the whole test. A new parser is made for each text, so no state passes from one
// case to the next.
void PrintTo(const orvik_grammar_element & e, std::ostream * os) {
    // Indexed by the numeric value of the element type, so the names must stay in the order of the
    // enum, with ANY as the highest entry; a larger value prints as "?" instead of reading past
    // the table.
    static const char * names[] = { "END", "ALT", "REF", "CHAR", "NOT", "RNG", "CALT", "ANY" };
    *os << (e.type <= ORVIK_GRETYPE_CHAR_ANY ? names[e.type] : "?") << ' ' << e.value;
}

namespace {

using rules_t = orvik_grammar_rules;

constexpr orvik_grammar_element END{ ORVIK_GRETYPE_END, 0 };
// Separates the alternatives of a rule. Directly before END it leaves an empty last alternative,
// which is how an optional item is written: { C('a'), ALT, END } is an a or nothing.
constexpr orvik_grammar_element ALT{ ORVIK_GRETYPE_ALT, 0 };
constexpr orvik_grammar_element ANY{ ORVIK_GRETYPE_CHAR_ANY, 0 };

// One character of a literal, or the first member of a class that is not negated, so "x" and [x]
// give the same element.
constexpr orvik_grammar_element C(uint32_t c) {
    return { ORVIK_GRETYPE_CHAR, c };
}
// Opens a negated class in place of C. The first element alone carries the negation; later members
// look as they do in a plain class: [^a-cx] is NOT('a'), RNG('c'), CALT('x').
constexpr orvik_grammar_element NOT(uint32_t c) {
    return { ORVIK_GRETYPE_CHAR_NOT, c };
}
// The upper end of a range whose lower end is the element just before it: [x-z] is C('x'),
// RNG('z').
constexpr orvik_grammar_element RNG(uint32_t c) {
    return { ORVIK_GRETYPE_CHAR_RNG_UPPER, c };
}
// A further member of the class begun before it. This is what tells [ab], written C('a'),
// CALT('b'), from the sequence "ab", written C('a'), C('b').
constexpr orvik_grammar_element CALT(uint32_t c) {
    return { ORVIK_GRETYPE_CHAR_ALT, c };
}
// The id is the position of the referenced rule in the rules array, so REF(1) in a table row means
// the second inner list of that row.
constexpr orvik_grammar_element REF(uint32_t id) {
    return { ORVIK_GRETYPE_RULE_REF, id };
}

// Parses text with stderr captured; returns what was written there.
std::string parse_capturing(orvik_grammar_parser & parser, const char * text, bool & ok) {
    // googletest allows one stderr capture at a time, so this must not be called while another is
    // open, and nothing may leave between here and the matching read below.
    testing::internal::CaptureStderr();
    ok = parser.parse(text);
    return testing::internal::GetCapturedStderr();
}

// ---- what the parser makes -----------------------------------------------------

struct rules_case {
    const char * text;
    // Ordered by rule id, generated rules included, because the REF numbers inside are positions
    // in this list.
    rules_t      rules;
};

TEST(GrammarParser, RulesOfGrammars) {
    // Bounded repetitions become copies followed by a chain of optional rules. For "a"{2,4} the
    // root holds two copies and REF(2); rule 2 is an a then REF(1), or nothing; rule 1 is an a or
    // nothing, which gives two to four. Without an upper bound a single rule refers to itself, as
    // in "ab"*, where the whole literal is repeated and not just its last character. An upper
    // bound below the lower one adds nothing, so {3,1} equals {3}.
    const rules_case cases[] = {
        { "root ::= \"a\"", { { C('a'), END } } },
        { "root ::= \"ab\" [x-z]*", { { C('a'), C('b'), REF(1), END }, { C('x'), RNG('z'), REF(1), ALT, END } } },
        // a reference before the definition gets the next id
        { "root ::= a\na ::= \"x\"", { { REF(1), END }, { C('x'), END } } },
        { "root ::= \"a\" | \"b\"", { { C('a'), ALT, C('b'), END } } },
        // a line ending in '|' goes on
        { "root ::= \"a\" |\n\"b\"", { { C('a'), ALT, C('b'), END } } },
        // a group may span lines
        { "root ::= (\"a\"\n| \"b\")", { { REF(1), END }, { C('a'), ALT, C('b'), END } } },
        { "root ::= \"a\" |", { { C('a'), ALT, END } } },
        { "root ::= | \"a\"", { { ALT, C('a'), END } } },
        { "root ::= [a-]", { { C('a'), CALT('-'), END } } },
        { "root ::= [^\\n]", { { NOT('\n'), END } } },
        { "root ::= [-a\\]0-9]", { { C('-'), CALT('a'), CALT(']'), CALT('0'), RNG('9'), END } } },
        { "root ::= [^a-cx]", { { NOT('a'), RNG('c'), CALT('x'), END } } },
        { "root ::= \"\\x41\\u00e9\\U0001F600\\t\\r\\n\\\\\\\"\\[\\]\"",
          { { C(0x41), C(0xE9), C(0x1F600), C('\t'), C('\r'), C('\n'), C('\\'), C('"'), C('['), C(']'), END } } },
        // UTF-8 in literals and classes
        { "root ::= \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", { { C(0xE9), C(0x20AC), C(0x1F600), END } } },
        { "root ::= [\xCE\xB1-\xCF\x89]", { { C(0x3B1), RNG(0x3C9), END } } },
        // a lone continuation byte is a character of its low seven bits
        { "root ::= \"\x80\"", { { C(0), END } } },
        { "root ::= .", { { ANY, END } } },
        { "root ::= \"\" \"a\" []", { { C('a'), END } } },
        // repetitions
        { "root ::= \"a\"{2,4}",
          { { C('a'), C('a'), REF(2), END }, { C('a'), ALT, END }, { C('a'), REF(1), ALT, END } } },
        { "root ::= \"a\"{ 1 , 2 }", { { C('a'), REF(1), END }, { C('a'), ALT, END } } },
        { "root ::= \"a\"{3}", { { C('a'), C('a'), C('a'), END } } },
        { "root ::= \"a\"{0}", { { END } } },
        { "root ::= \"a\"{0,0}", { { END } } },
        { "root ::= \"a\"{2,}", { { C('a'), C('a'), REF(1), END }, { C('a'), REF(1), ALT, END } } },
        { "root ::= \"a\"{3,1}", { { C('a'), C('a'), C('a'), END } } },
        { "root ::= \"a\"+", { { C('a'), REF(1), END }, { C('a'), REF(1), ALT, END } } },
        { "root ::= \"a\"?", { { REF(1), END }, { C('a'), ALT, END } } },
        { "root ::= \"ab\"*", { { REF(1), END }, { C('a'), C('b'), REF(1), ALT, END } } },
        { "root ::= [ab]?", { { REF(1), END }, { C('a'), CALT('b'), ALT, END } } },
        // groups inside groups, repeated: every generated rule is named after root
        { "root ::= (\"a\" (\"b\")*)",
          { { REF(1), END }, { C('a'), REF(3), END }, { C('b'), END }, { REF(2), REF(3), ALT, END } } },
        // spacing, comments, blank lines, line ends
        { "# head\n\nroot ::= \"a\" # note\n\n# more\nb ::= \"c\"\n", { { C('a'), END }, { C('c'), END } } },
        { "root ::= x\r\nx ::= \"y\"\r\n", { { REF(1), END }, { C('y'), END } } },
        { "root ::= x\rx ::= \"y\"", { { REF(1), END }, { C('y'), END } } },
        { "root\t::=\t\"a\"\t\"b\"", { { C('a'), C('b'), END } } },
        // a second definition replaces the first
        { "root ::= \"a\"\nroot ::= \"b\"", { { C('b'), END } } },
        // nothing but comments and blank lines
        { "# only a comment\n\n   \n", {} },
        { "", {} },
    };
    for (const rules_case & c : cases) {
        orvik_grammar_parser parser;
        // Starts as the opposite of the expected result, so a parse that left it unset would fail
        // the test.
        bool                 ok  = false;
        const std::string    err = parse_capturing(parser, c.text, ok);
        ASSERT_TRUE(ok) << c.text << "\n" << err;
        EXPECT_EQ(err, "") << c.text;
        EXPECT_EQ(parser.rules, c.rules) << c.text;

        // The pointers must be those of the parser's own arrays and not of copies, so they hold
        // only while the parser lives and its rules stay unchanged.
        const auto c_rules = parser.c_rules();
        ASSERT_EQ(c_rules.size(), parser.rules.size());
        for (size_t i = 0; i < c_rules.size(); i++) {
            EXPECT_EQ(c_rules[i], parser.rules[i].data());
        }
    }
}

TEST(GrammarParser, SymbolIdsInOrderOfFirstAppearance) {
    struct ids_case {
        const char *                    text;
        std::map<std::string, uint32_t> ids;
    };
    // An id is given when a name is first seen, whether as reference or definition: in the first
    // row a gets 1 because root mentions it before b, although b is defined first. A generated
    // rule is named after the rule being defined plus its own id, so the group in the last row is
    // root_3 and not root_1, ids 0 to 2 being taken.
    const ids_case cases[] = {
        { "root ::= a b\nb ::= \"x\"\na ::= \"y\"", { { "root", 0 }, { "a", 1 }, { "b", 2 } } },
        { "root ::= (\"a\" (\"b\")*)", { { "root", 0 }, { "root_1", 1 }, { "root_2", 2 }, { "root_3", 3 } } },
        { "x-y ::= \"a\"+\nroot ::= x-y (\"b\")",
          { { "x-y", 0 }, { "x-y_1", 1 }, { "root", 2 }, { "root_3", 3 } } },
    };
    for (const ids_case & c : cases) {
        orvik_grammar_parser parser;
        bool                 ok = false;
        parse_capturing(parser, c.text, ok);
        ASSERT_TRUE(ok) << c.text;
        EXPECT_EQ(parser.symbol_ids, c.ids) << c.text;
    }
}

// ---- errors -------------------------------------------------------------------------

struct error_case {
    // An owning string, since the limit tests build their texts at run time.
    std::string text;
    // The part between the fixed prefix and the final newline. After " at " comes the whole rest
    // of the text from the point of the error, so a message that ends in " at " means the error
    // was met at the end of the text.
    std::string message;
};

void expect_errors(const std::vector<error_case> & cases) {
    for (const error_case & c : cases) {
        orvik_grammar_parser parser;
        bool                 ok  = true;
        const std::string    err = parse_capturing(parser, c.text.c_str(), ok);
        EXPECT_FALSE(ok) << c.text;
        EXPECT_EQ(err, "parse: error parsing grammar: " + c.message + "\n") << c.text;
        // A failed parse must not leave half-made rules behind, even when earlier lines were good.
        EXPECT_TRUE(parser.rules.empty()) << c.text;
    }
}

TEST(GrammarParser, ErrorMessages) {
    // The rows also fix where the reported position lies. A bad hex escape is reported from its
    // first digit, an unknown escape from its backslash, and a repetition with nothing before it
    // from the text after the operator and its spaces. In {3,x} the missing upper bound is
    // allowed, so what is expected is the closing brace. Undefined names carry no position:
    // references may come before definitions, so they can be judged only once the whole text is
    // read.
    expect_errors({
        { "::= \"a\"", "expecting name at ::= \"a\"" },
        { "root ::= \"a\"\n!x ::= \"b\"", "expecting name at !x ::= \"b\"" },
        { "root\n::= \"a\"", "expecting ::= at \n::= \"a\"" },
        { "root := \"a\"", "expecting ::= at := \"a\"" },
        { "root ::= \"a\" junk!", "expecting newline or end at !" },
        { "root ::= \"a\" )", "expecting newline or end at )" },
        { "root ::= \"abc", "unexpected end of input" },
        { "root ::= [ab", "unexpected end of input" },
        { "root ::= [a-", "unexpected end of input" },
        { "root ::= (\"a\"", "expecting ')' at " },
        { "root ::= (\"a\" ]", "expecting ')' at ]" },
        { "root ::= x{,3}\nx ::= \"a\"", "expecting an int at ,3}\nx ::= \"a\"" },
        { "root ::= \"a\"{3", "expecting ',' at " },
        { "root ::= \"a\"{3 ]", "expecting ',' at ]" },
        { "root ::= \"a\"{3,5", "expecting '}' at " },
        { "root ::= \"a\"{3,x}", "expecting '}' at x}" },
        { "root ::= *", "expecting preceding item to */+/?/{ at " },
        { "root ::= \"\"* \"a\"", "expecting preceding item to */+/?/{ at \"a\"" },
        { "root ::= []{2}", "expecting preceding item to */+/?/{ at " },
        { "root ::= (+)", "expecting preceding item to */+/?/{ at )" },
        { "root ::= \"\\q\"", "unknown escape at \\q\"" },
        { "root ::= \"\\", "unknown escape at \\" },
        { "root ::= \"\\x4\"", "expecting 2 hex chars at 4\"" },
        { "root ::= \"\\x", "expecting 2 hex chars at " },
        { "root ::= \"\\u12G4\"", "expecting 4 hex chars at 12G4\"" },
        { "root ::= \"\\U0001F60\"", "expecting 8 hex chars at 0001F60\"" },
        { "root ::= b", "Undefined rule identifier 'b'" },
        { "root ::= \"a\" (b | \"c\")", "Undefined rule identifier 'b'" },
        // the first definition of root named b; the second does not, so b stays empty
        { "root ::= b\nroot ::= \"x\"\nc ::= \"y\"", "Undefined rule" },
    });
}

// ---- limits ---------------------------------------------------------------------------

TEST(GrammarParser, RepetitionCountsAreBounded) {
    const std::string max = std::to_string(ORVIK_GRAMMAR_MAX_REPETITION);
    const std::string above = std::to_string(ORVIK_GRAMMAR_MAX_REPETITION + 1);
    // Ends in " at " so that each row can append the rest of its text, which starts at the
    // offending number itself.
    const std::string message = "repetition count above " + max + " at ";
    expect_errors({
        { "root ::= \"a\"{" + above + "}", message + above + "}" },
        { "root ::= \"a\"{1," + above + "}", message + above + "}" },
        { "root ::= \"a\"{" + above + ",}", message + above + ",}" },
        // far beyond any integer type
        { "root ::= \"a\"{123456789012345678901234567890}", message + "123456789012345678901234567890}" },
    });

    // the limit itself is allowed, leading zeros included
    orvik_grammar_parser parser;
    bool                 ok = false;
    // The zeros make the number longer but not larger, so the bound has to be on the value and not
    // on the count of digits.
    parse_capturing(parser, ("root ::= \"a\"{0000" + max + "}").c_str(), ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(parser.rules.size(), 1u);
    // One element for each copy of the a, plus END.
    EXPECT_EQ(parser.rules[0].size(), (size_t) ORVIK_GRAMMAR_MAX_REPETITION + 1);

    orvik_grammar_parser chain;
    parse_capturing(chain, ("root ::= \"a\"{0," + max + "}").c_str(), ok);
    ASSERT_TRUE(ok);
    // With a lower bound of 0 every copy is optional and takes a rule of its own, and root is the
    // one on top.
    EXPECT_EQ(chain.rules.size(), (size_t) ORVIK_GRAMMAR_MAX_REPETITION + 1);
}

TEST(GrammarParser, ExpansionIsBounded) {
    const std::string message =
        "repetitions expand the grammar beyond " + std::to_string(ORVIK_GRAMMAR_MAX_EXPANSION) + " elements at ";

    // one long item repeated: 1000 characters times 10000
    const std::string long_item = "root ::= \"" + std::string(1000, 'a') + "\"{10000} \"z\"";
    // many repetitions that are each within the count
    std::string many = "root ::=";
    // 200 items of up to 10000 optional copies ask for two million generated rules, so the limit
    // has to count over the whole grammar and not per repetition.
    for (int i = 0; i < 200; i++) {
        many += " [a-z]{0,10000}";
    }
    // The position is after the repetition and the space behind it, hence the "z" that ends the
    // text.
    expect_errors({
        { long_item, message + "\"z\"" },
    });
    orvik_grammar_parser parser;
    bool                 ok  = true;
    const std::string    err = parse_capturing(parser, many.c_str(), ok);
    EXPECT_FALSE(ok);
    // Compares just the start of the message, because the item at which the sum passes the limit
    // depends on the limit's value. The output on failure is cut, as the rest of the grammar would
    // follow.
    EXPECT_EQ(err.rfind("parse: error parsing grammar: " + message, 0), 0u) << err.substr(0, 200);

    // nesting multiplies nothing: each level refers to the one inside it
    orvik_grammar_parser nested;
    // The innermost group holds 20000 characters and the two around it 10000 references each,
    // about 40000 elements in all, though the text they describe would have 2 * 10^12 characters.
    parse_capturing(nested, "root ::= (((\"ab\"{10000}){10000}){10000})", ok);
    EXPECT_TRUE(ok);
}

TEST(GrammarParser, NestingIsBounded) {
    const auto nested = [](int depth) {
        return "root ::= " + std::string(depth, '(') + "\"a\"" + std::string(depth, ')');
    };
    orvik_grammar_parser parser;
    bool                 ok = false;
    parse_capturing(parser, nested(ORVIK_GRAMMAR_MAX_NESTING).c_str(), ok);
    EXPECT_TRUE(ok);
    // One generated rule for each group, plus root.
    EXPECT_EQ(parser.rules.size(), (size_t) ORVIK_GRAMMAR_MAX_NESTING + 1);

    const std::string message = "groups nested deeper than " + std::to_string(ORVIK_GRAMMAR_MAX_NESTING) + " at ";
    // The first depth is one past the limit; the second is large enough to exhaust the stack of a
    // parser that recursed into groups without a check on the way down.
    for (const int depth : { ORVIK_GRAMMAR_MAX_NESTING + 1, 100000 }) {
        orvik_grammar_parser deep;
        const std::string    text = nested(depth);
        const std::string    err  = parse_capturing(deep, text.c_str(), ok);
        EXPECT_FALSE(ok) << depth;
        // 9 is the length of "root ::= ", so the remainder starts at the first parenthesis beyond
        // the allowed depth.
        const std::string rest = text.substr(9 + ORVIK_GRAMMAR_MAX_NESTING);
        EXPECT_EQ(err, "parse: error parsing grammar: " + message + rest + "\n") << depth;
    }
}

// ---- damaged texts -----------------------------------------------------------------------

// The shape every parsed rule must have: END last and nowhere else, ranges and
// class members only after a character element, references to defined rules.
void expect_well_formed(const orvik_grammar_parser & parser, const std::string & text) {
    for (const orvik_grammar_rule & rule : parser.rules) {
        // These checks are ASSERTs where the next access depends on them: back() needs an element,
        // rule[i - 1] a predecessor, and the rule lookup a valid id. They leave this function but
        // not the calling test.
        ASSERT_FALSE(rule.empty()) << text;
        EXPECT_EQ(rule.back(), END) << text;
        for (size_t i = 0; i < rule.size(); i++) {
            const orvik_grammar_element & e = rule[i];
            if (e.type == ORVIK_GRETYPE_END) {
                EXPECT_EQ(i + 1, rule.size()) << text;
            }
            // A class member may follow a finished range, as the x does in [^a-cx], so the range
            // end is among the permitted predecessors. A member after ANY, a reference, ALT or END
            // would belong to no class.
            if (e.type == ORVIK_GRETYPE_CHAR_RNG_UPPER || e.type == ORVIK_GRETYPE_CHAR_ALT) {
                ASSERT_GT(i, 0u) << text;
                const orvik_gretype before = rule[i - 1].type;
                EXPECT_TRUE(before == ORVIK_GRETYPE_CHAR || before == ORVIK_GRETYPE_CHAR_NOT ||
                            before == ORVIK_GRETYPE_CHAR_ALT || before == ORVIK_GRETYPE_CHAR_RNG_UPPER)
                    << text;
            }
            if (e.type == ORVIK_GRETYPE_RULE_REF) {
                ASSERT_LT(e.value, parser.rules.size()) << text;
                EXPECT_FALSE(parser.rules[e.value].empty()) << text;
            }
        }
    }
}

// Parses the bytes in a buffer of exactly their size plus the NUL, so that a
// read past the text is caught by the address sanitizer.
void parse_exact(const std::string & text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    orvik_grammar_parser parser;
    // Either outcome is acceptable, since a damaged text can still be a valid grammar; the empty
    // prefix, for example, parses to no rules. What is checked is that the result agrees with the
    // rules left in the parser.
    if (parser.parse(buf.data())) {
        expect_well_formed(parser, text);
    } else {
        EXPECT_TRUE(parser.rules.empty()) << text;
    }
}

TEST(GrammarParser, CutAndDamagedTextsFailCleanly) {
    // Between them the three texts use groups, classes, escapes, comments, multi-byte characters,
    // repetitions and both kinds of line end, so cuts and replacements fall inside each of these.
    const std::vector<std::string> grammars = {
        "root ::= (\"a\" | [b-d]+ \"\\x41\\u00e9\")* obj{2,3} # c\nobj ::= \"{\" [^\\n\\]]? \"}\" | .\n",
        "root ::= \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\" [\xCE\xB1-\xCF\x89]{1,}\r\nx ::= \"\\U0001F600\"\r",
        "root ::= ( x? y{0,2} )+\nx ::= \"\\\\\" [\\[\\]-]\ny ::= x{3} | \"\\t\\r\\n\"",
    };
    // Held over the whole sweep to swallow thousands of error lines; this is why parse_exact must
    // not go through parse_capturing, which would open a second capture.
    testing::internal::CaptureStderr();
    for (const std::string & g : grammars) {
        // every prefix
        for (size_t len = 0; len <= g.size(); len++) {
            parse_exact(g.substr(0, len));
        }
        // every byte replaced by a few that mean something in the notation
        for (size_t i = 0; i < g.size(); i++) {
            // The last two are a lone continuation byte and the lead of a four-byte character,
            // which near the end of the text announces bytes that are not there.
            for (const char c : std::string("\"[]()\\{},-|*#\n\x80\xF0")) {
                // A new copy each time, so that one byte is damaged and the changes do not add up.
                std::string damaged = g;
                damaged[i]          = c;
                parse_exact(damaged);
            }
        }
    }
    // random bytes from the notation's alphabet
    std::mt19937      rng(1234);
    const std::string alphabet = "ab:=\"[]()\\{},-|*+?.#^ \n\r\txu0129\xC3\xA9\xF0";
    for (int n = 0; n < 3000; n++) {
        // The fixed start gets the random bytes, 0 to 23 of them, into the body of a rule; without
        // it most texts would already fail at the rule name.
        std::string text = "root ::= ";
        const int   len  = (int) (rng() % 24);
        for (int i = 0; i < len; i++) {
            text += alphabet[rng() % alphabet.size()];
        }
        parse_exact(text);
    }
    // Ends the capture and drops its text. A failed ASSERT in the helpers returns from the helper
    // alone, so this line is still reached.
    testing::internal::GetCapturedStderr();
}

} // namespace
