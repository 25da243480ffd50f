// The converter from a JSON schema to grammar text: the exact text for the
// schemas of every kind, the errors and warnings, grammars that build with the
// grammar engine, a corpus of documents labelled by an independent validator
// (tests/data/json-schema/cases.json, made by tools/json-schema-cases.py)
// that each grammar must accept or refuse as labelled, and random walks of
// each grammar that must give JSON text.
#include "json-schema-to-grammar.h"

#include "orvik-grammar.h"
#include "orvik/orvik-test.h"
#include "orvik/sampling/grammar-fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using json = nlohmann::ordered_json;
using grammar_fixture::grammar_ptr;
using orvik_test::thrown;

// The grammar for a schema given as JSON text.
std::string convert(const std::string & schema_text) {
    // The JSON type here is ordered_json, so members keep the order of the schema text. The
    // expected grammars depend on that: properties "a" then "b" give a-kv before b-kv even when
    // required lists "b" first. Text that is not JSON throws here, before the converter is
    // reached.
    return json_schema_to_grammar(json::parse(schema_text));
}

// The rule lines of a grammar text, "name ::= body" each.
std::vector<std::string> lines_of(const std::string & grammar) {
    std::vector<std::string> lines;
    std::istringstream       in(grammar);
    // getline drops the line end, and a line end that closes the text adds no empty last element,
    // so the vector can be compared directly with a list of rules.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The body of the rule name, or "<none>".
std::string rule_of(const std::string & grammar, const std::string & name) {
    for (const std::string & line : lines_of(grammar)) {
        // The separator " ::= " is 5 characters long and is part of the comparison, so a name that
        // is a prefix of another does not match it: "a-b-c" compares 10 characters and passes over
        // a line that begins with "a-b-c0 ::= ".
        if (line.compare(0, name.size() + 5, name + " ::= ") == 0) {
            return line.substr(name.size() + 5);
        }
    }
    return "<none>";
}

// These constants are raw strings, so the backslashes and quotation marks stand exactly as in the
// grammar text. They must stay above text_cases, which joins them into its lines: objects of
// namespace scope in one source file are initialised from top to bottom.
const std::string CHAR_BODY    = R"([^"\\\x7F\x00-\x1F] | [\\] (["\\bfnrt] | "u" [0-9a-fA-F]{4}))";
// The first alternative is empty, so white space is optional. The others are a single blank, or
// one line end with at most 20 blanks or tabs after it.
const std::string SPACE_BODY   = R"(| " " | "\n" [ \t]{0,20})";
const std::string STRING_BODY  = R"("\"" char* "\"" space)";
const std::string INTEGER_BODY = R"(("-"? integral-part) space)";
// The exponent uses integral-part again, which is one digit or up to 16 digits with no leading
// zero. So "1e5" fits and "1e05" does not, while "1e999" fits although no double can hold it.
const std::string NUMBER_BODY  = R"(("-"? integral-part) ("." decimal-part)? ([eE] [-+]? integral-part)? space)";
const std::string UUID_BODY =
    R"("\"" [0-9a-fA-F]{8} "-" [0-9a-fA-F]{4} "-" [0-9a-fA-F]{4} "-" [0-9a-fA-F]{4} "-" [0-9a-fA-F]{12} "\"" space)";
// What a dot in a pattern becomes: one string character other than a line feed or carriage return.
// The short escapes leave out n and r, and the four u forms are split by where the first digit
// other than zero stands, so that the last form, "000" and one digit, can leave out a and d, the
// final digits of 000A and 000D.
const std::string DOT_BODY =
    R"([^"\\\x7F\x00-\x1F] | [\\] (["\\bft] | "u" ( [1-9a-fA-F] [0-9a-fA-F]{3} | "0" [1-9a-fA-F] [0-9a-fA-F]{2} | "00" [1-9a-fA-F] [0-9a-fA-F] | "000" [0-9bcefBCEF] )))";
// the first character of an additional member's key that no named property has
const std::string KEY_OTHER = R"([^"\\\x7F\x00-\x1F)";
// or an escape that no named property continues with
const std::string ESC_OTHER = R"( | [\\] (["\\bfnrt] | "u" [0-9a-fA-F]{4}) char*)";

// ---- grammar matching --------------------------------------------------------

// A grammar built by the engine (over a one-token vocabulary: only the rules
// and the stacks are used here).
struct built_grammar {
    // The grammar is built with a pointer to this vocabulary. Members are destroyed in reverse
    // order of declaration, so with vocab declared first the grammar is gone before it.
    std::unique_ptr<orvik_vocab> vocab = grammar_fixture::make_vocab({ "a", grammar_fixture::eog_text });
    grammar_ptr                  grammar;
    std::string                  log;

    explicit built_grammar(const std::string & text) {
        orvik_test::log_capture capture;
        // GoogleTest allows one capture of standard error at a time, so a built_grammar must not
        // be made while a test has its own capture open. The capture ends right after the build,
        // and its text is kept for the failure messages.
        testing::internal::CaptureStderr();
        // The result can be null, and the constructor does not report it. step and accepts use the
        // pointer unchecked, so a test must look at grammar before it calls them.
        grammar.reset(orvik_grammar_init_impl(vocab.get(), text.c_str(), "root"));
        log = testing::internal::GetCapturedStderr();
    }

    static bool complete(const orvik_grammar_stacks & stacks) {
        // The stacks are the parses still possible side by side. An empty stack is a parse with
        // nothing left to match, and one such parse is enough, even if others could go on.
        for (const auto & stack : stacks) {
            if (stack.empty()) {
                return true;
            }
        }
        return false;
    }

    // The stacks after the code point, from stacks.
    orvik_grammar_stacks step(const orvik_grammar_stacks & stacks, uint32_t chr) const {
        // An empty result means that no parse can take the character. The stacks passed in are
        // const, so a caller can try several characters from the same point, as random_walk does.
        orvik_grammar_stacks next;
        orvik_grammar_accept(grammar->rules, stacks, chr, next);
        return next;
    }

    // Whether the grammar takes the whole text.
    bool accepts(const std::string & text) const {
        const auto           decoded = decode_utf8(text.c_str(), { 0, 0 });
        orvik_grammar_stacks stacks  = grammar->stacks;
        // Text that breaks off inside a multi-byte character is refused here, before its code
        // points are fed to the grammar.
        if (decoded.second.n_remain != 0) {
            return false;
        }
        // The last decoded element is not fed to the grammar, since it is the terminator and not
        // part of the text. Writing i + 1 < size() instead of i < size() - 1 keeps the unsigned
        // arithmetic from wrapping round on an empty list.
        for (size_t i = 0; i + 1 < decoded.first.size(); i++) {
            stacks = step(stacks, decoded.first[i]);
            if (stacks.empty()) {
                return false;
            }
        }
        // Reaching the end is not enough, because the text may be just the start of a longer one.
        // For arrays nested in arrays, "[[]" passes every step but leaves the outer bracket open,
        // so no stack is empty.
        return complete(stacks);
    }
};

// ---- exact text ----------------------------------------------------------------

struct text_case {
    const char *             schema;
    std::vector<std::string> lines; // lines that must appear, in this order
    // When this is set, a surplus rule fails the case as well as a missing one, and the lines have
    // to be listed in the order of the output, which in these cases runs by rule name.
    bool                     exact; // the lines are the whole grammar
};

// Two kinds of line are hard to read. For minimum 42, [1-3] needs at least two more digits, [4]
// needs one more after [0-1] and none after [2-9], and [5-9] needs one more; each branch ends at
// 16 digits. In additional-k, a group after a prefix is optional when the prefix itself may be a
// key: with "ab" and "ac" named, "a" alone is free. With "a" and "ab" named the group is required,
// so "a" itself is refused.
const std::vector<text_case> text_cases = {
    // the frame and the built-in rules
    { R"({"type": "string"})", { "char ::= " + CHAR_BODY, "root ::= " + STRING_BODY, "space ::= " + SPACE_BODY }, true },
    { R"({})",
      { R"(array ::= "[" space ( value ("," space value)* )? "]" space)", R"(boolean ::= ("true" | "false") space)",
        "char ::= " + CHAR_BODY, "decimal-part ::= [0-9]{1,16}", "integral-part ::= [0] | [1-9] [0-9]{0,15}",
        R"(null ::= "null" space)", "number ::= " + NUMBER_BODY,
        R"(object ::= "{" space ( string ":" space value ("," space string ":" space value)* )? "}" space)",
        "root ::= object", "space ::= " + SPACE_BODY, "string ::= " + STRING_BODY,
        "value ::= object | array | string | number | boolean | null" },
      true },
    { R"({"type": ["string", "null"]})",
      { "char ::= " + CHAR_BODY, R"(null ::= "null" space)", "root ::= string | null", "space ::= " + SPACE_BODY,
        "string ::= " + STRING_BODY },
      true },
    { R"({"type": "integer"})", { "integral-part ::= [0] | [1-9] [0-9]{0,15}", "root ::= " + INTEGER_BODY }, false },
    // visitor
    { R"({"oneOf": [{"type": "integer"}, {"const": 1}]})",
      { R"(alternative-1 ::= "1" space)", "root ::= integer | alternative-1" }, false },
    { R"({"const": "a"})", { R"(root ::= "\"a\"" space)" }, false },
    { R"({"enum": [1, "x", null]})", { R"(root ::= ("1" | "\"x\"" | "null") space)" }, false },
    { R"({"type": "string", "format": "date"})", { "date-string ::= \"\\\"\" date \"\\\"\" space", "root ::= date-string" },
      false },
    { R"({"format": "uuid"})", { "root ::= " + UUID_BODY, "space ::= " + SPACE_BODY }, true },
    { R"({"type": "integer", "format": "uuid"})", { "root ::= " + INTEGER_BODY }, false },
    { R"({"type": "string", "format": "email"})", { "root ::= " + STRING_BODY }, false },
    { R"({"type": "string", "pattern": "^a$", "minLength": 3})", { R"(root ::= "\"" ("a") "\"" space)" }, false },
    { R"({"type": "array", "items": {"type": "string"}, "maxItems": 2.0})",
      { R"(root ::= "[" space (string ("," space string)*)? "]" space)" }, false },
    { R"({"type": "array", "items": {"type": "string"}, "maxItems": 2})",
      { R"(root ::= "[" space (string ("," space string)?)? "]" space)" }, false },
    { R"({"type": "array", "prefixItems": [{"type": "integer"}, {"const": "x"}]})",
      { R"(root ::= "[" space integer "," space tuple-1 "]" space)", R"(tuple-1 ::= "\"x\"" space)" }, false },
    { R"({"type": "integer", "exclusiveMinimum": 0})", { "root ::= ([1-9] [0-9]{0,15}) space" }, false },
    { R"({"type": "number", "minimum": 0})", { "root ::= " + NUMBER_BODY }, false },
    { R"({"type": "object", "additionalProperties": true})", { "root ::= object" }, false },
    { R"({"type": "object", "additionalProperties": false})", { R"(root ::= "{" space  "}" space)" }, false },
    { R"({"properties": {"root": {"const": 1}}, "required": ["root"]})",
      { R"(root ::= "{" space root-kv "}" space)", R"(root- ::= "1" space)",
        R"(root-kv ::= "\"root\"" space ":" space root-)" },
      false },
    { R"({"properties": {"string": {"type": "string"}}, "required": ["string"]})",
      { R"(string-kv ::= "\"string\"" space ":" space string)" }, false },
    { R"({"type": "string", "minLength": 2, "maxLength": 5})", { R"(root ::= "\"" char{2,5} "\"" space)" }, false },
    { R"({"type": "string", "minLength": 1})", { R"(root ::= "\"" char+ "\"" space)" }, false },
    { R"({"allOf": [{"properties": {"a": {"const": 1}}}, {"anyOf": [{"properties": {"b": {"const": 2}}}]}]})",
      { R"(root ::= "{" space a-kv ( "," space ( b-kv ) )? "}" space)" }, false },
    // literals: quotation marks and backslashes stay correct grammar
    { R"({"const": "a\"b\\c"})", { R"(root ::= "\"a\\\"b\\\\c\"" space)" }, false },
    { R"({"enum": ["x\ny"]})", { R"(root ::= ("\"x\\ny\"") space)" }, false },
    // objects
    { R"({"properties": {"a": {"const": 1}, "b": {"const": 2}, "c": {"const": 3}}, "required": ["a"]})",
      { R"(b-rest ::= ( "," space c-kv )?)", R"(root ::= "{" space a-kv ( "," space ( b-kv b-rest | c-kv ) )? "}" space)" },
      false },
    { R"({"properties": {"a": {"const": 1}, "b": {"const": 2}}})",
      { R"(a-kv ::= "\"a\"" space ":" space a)", R"(a-rest ::= ( "," space b-kv )?)",
        R"(root ::= "{" space  (a-kv a-rest | b-kv )? "}" space)" },
      false },
    { R"({"properties": {"a": {"const": 1}, "b": {"const": 2}}, "required": ["b", "a", "z"]})",
      { R"(root ::= "{" space a-kv "," space b-kv "}" space)" }, false },
    { R"({"properties": {"a": {"const": 1}}, "required": ["a"], "additionalProperties": true})",
      { R"(additional-k ::= ["] ( [a] char+ | )" + KEY_OTHER + R"(a] char*)" + ESC_OTHER + R"( )? ["] space)",
        R"(additional-kv ::= additional-k ":" space value)",
        R"(root ::= "{" space a-kv ( "," space ( additional-kv ( "," space additional-kv )* ) )? "}" space)" },
      false },
    { R"({"additionalProperties": {"type": "integer"}})",
      { R"(additional-kv ::= string ":" space integer)",
        R"(root ::= "{" space  (additional-kv ( "," space additional-kv )* )? "}" space)" },
      false },
    { R"({"properties": {"first name": {"const": 1}}, "required": ["first name"]})",
      { R"(first-name ::= "1" space)", R"(first-name-kv ::= "\"first name\"" space ":" space first-name)" }, false },
    // excluded strings: the trie of the named properties, in byte order
    { R"({"properties": {"b": {}, "a": {}}, "additionalProperties": true})",
      { R"(additional-k ::= ["] ( [a] char+ | [b] char+ | )" + KEY_OTHER + R"(ab] char*)" + ESC_OTHER + R"( )? ["] space)" }, false },
    { R"({"properties": {"ab": {}, "ac": {}}, "additionalProperties": true})",
      { R"(additional-k ::= ["] ( [a] ([b] char+ | [c] char+ | )" + KEY_OTHER + R"(bc] char*)" + ESC_OTHER + R"()? | )" + KEY_OTHER +
        R"(a] char*)" + ESC_OTHER + R"( )? ["] space)" },
      false },
    { R"({"properties": {"a": {}, "ab": {}}, "additionalProperties": true})",
      { R"(additional-k ::= ["] ( [a] ([b] char+ | )" + KEY_OTHER + R"(b] char*)" + ESC_OTHER + R"() | )" + KEY_OTHER +
        R"(a] char*)" + ESC_OTHER + R"( )? ["] space)" },
      false },
    { R"({"properties": {"": {}, "x": {}}, "additionalProperties": true})",
      { R"(additional-k ::= ["] ( [x] char+ | )" + KEY_OTHER + R"(x] char*)" + ESC_OTHER + R"( ) ["] space)" }, false },
    { R"({"properties": {"": {}}, "additionalProperties": true})", { R"(additional-k ::= ["] ( char+ ) ["] space)" },
      false },
    { R"({"properties": {"]": {}, "^": {}, "-": {}, "\\": {}}, "additionalProperties": true})",
      { R"(additional-k ::= ["] ( [\x2D] char+ | "\\\\" char+ | [\]] char+ | [\x5E] char+ | )" + KEY_OTHER +
        R"(\x2D\]\x5E] char* | [\\] (["bfnrt] | "u" [0-9a-fA-F]{4}) char* )? ["] space)" },
      false },
    { R"({"properties": {"é": {}, "e": {}}, "additionalProperties": true})",
      { "additional-k ::= [\"] ( [\xC3\xA9] char+ | [e] char+ | " + KEY_OTHER + "\xC3\xA9" "e] char*" + ESC_OTHER + " )? [\"] space" },
      false },
    // repetition and integer ranges
    { R"({"type": "integer", "minimum": 42})",
      { "root ::= ([1-3] [0-9]{2,15} | [4] ([0-1] [0-9]{1,14} | [2-9] [0-9]{0,14}) | [5-9] [0-9]{1,15}) space" }, false },
    { R"({"type": "integer", "maximum": 42})",
      { R"(root ::= ("-" [1-9] [0-9]{0,15} | [0-9] | ([1-3] [0-9] | [4] [0-2])) space)" }, false },
    { R"({"type": "integer", "minimum": 5, "maximum": 30})", { R"(root ::= ([5-9] | ([1-2] [0-9] | [3] "0")) space)" },
      false },
    { R"({"type": "integer", "minimum": 0})", { "root ::= ([0] | [1-9] [0-9]{0,15}) space" }, false },
    { R"({"type": "integer", "minimum": 1})", { "root ::= ([1-9] [0-9]{0,15}) space" }, false },
    { R"({"type": "integer", "minimum": 5})", { "root ::= ([1-4] [0-9]{1,15} | [5-9] [0-9]{0,15}) space" }, false },
    { R"({"type": "integer", "minimum": 10})", { "root ::= ([1] ([0-9]{1,15}) | [2-9] [0-9]{1,15}) space" }, false },
    // the digits after the first keep their leading zero: 104 is not admitted
    { R"({"type": "integer", "minimum": 105})",
      { "root ::= ([1] ([0] ([0-4] [0-9]{1,13} | [5-9] [0-9]{0,13}) | [1-9] [0-9]{1,14}) | [2-9] [0-9]{2,15}) space" },
      false },
    { R"({"type": "integer", "minimum": -5})", { R"(root ::= ("-" ([0-5]) | [0] | [1-9] [0-9]{0,15}) space)" }, false },
    { R"({"type": "integer", "minimum": -42})",
      { R"(root ::= ("-" ([0-9] | ([1-3] [0-9] | [4] [0-2])) | [0] | [1-9] [0-9]{0,15}) space)" }, false },
    { R"({"type": "integer", "maximum": 0})", { R"(root ::= ("-" [1-9] [0-9]{0,15} | "0") space)" }, false },
    { R"({"type": "integer", "maximum": 5})", { R"(root ::= ("-" [1-9] [0-9]{0,15} | [0-5]) space)" }, false },
    // after the minus sign a whole number: no "-05" or "-00"
    { R"({"type": "integer", "maximum": -1})", { R"(root ::= ("-" ([1-9] [0-9]{0,15})) space)" }, false },
    { R"({"type": "integer", "maximum": -5})", { R"(root ::= ("-" ([1-4] [0-9]{1,15} | [5-9] [0-9]{0,15})) space)" },
      false },
    { R"({"type": "integer", "minimum": 0, "maximum": 9})", { "root ::= ([0-9]) space" }, false },
    { R"({"type": "integer", "minimum": 0, "maximum": 100})",
      { R"(root ::= ([0-9] | ([1-8] [0-9] | [9] [0-9]) | "100") space)" }, false },
    { R"({"type": "integer", "minimum": 12, "maximum": 345})",
      { R"(root ::= (([1] ([2-9]) | [2-9] [0-9]) | ([1-2] [0-9]{2} | [3] ([0-3] [0-9] | [4] [0-5]))) space)" }, false },
    { R"({"type": "integer", "minimum": -5, "maximum": 5})", { R"(root ::= ("-" ([0-5]) | [0-5]) space)" }, false },
    { R"({"type": "integer", "minimum": -10, "maximum": -3})", { R"(root ::= ("-" ([3-9] | "10")) space)" }, false },
    { R"({"type": "integer", "minimum": 7, "maximum": 7})", { R"(root ::= ("7") space)" }, false },
    // fractional bounds are rounded inwards, wide ones read in full
    { R"({"type": "integer", "minimum": 2.5, "exclusiveMaximum": 7.5})", { "root ::= ([3-7]) space" }, false },
    { R"({"type": "integer", "exclusiveMinimum": -0.5, "maximum": 0.5})", { R"(root ::= ("0") space)" }, false },
    { R"({"type": "array", "items": {"type": "integer"}, "minItems": 1, "maxItems": 1})",
      { R"(root ::= "[" space integer ("," space integer){0,0} "]" space)" }, false },
    { R"({"type": "array", "items": {"type": "integer"}, "minItems": 2, "maxItems": 4})",
      { R"(root ::= "[" space integer ("," space integer){1,3} "]" space)" }, false },
    { R"({"type": "array", "items": {"type": "integer"}, "minItems": 1})",
      { R"(root ::= "[" space integer ("," space integer)* "]" space)" }, false },
    { R"({"type": "array", "items": {"type": "integer"}, "maxItems": 1})", { R"(root ::= "[" space integer? "]" space)" },
      false },
    { R"({"type": "array", "items": {"type": "integer"}, "maxItems": 0})", { R"(root ::= "[" space  "]" space)" }, false },
    { R"({"type": "string", "maxLength": 0})", { R"(root ::= "\"" char{0,0} "\"" space)" }, false },
    // patterns
    { R"({"pattern": "^abc$"})", { R"(root ::= "\"" ("abc") "\"" space)" }, false },
    { R"({"pattern": "^[a-z]+-[0-9]+\\.txt$"})", { R"(root ::= "\"" ([a-z]+ "-" [0-9]+ ".txt") "\"" space)" }, false },
    { R"({"pattern": "^(ab|cd){2}$"})", { R"(root ::= "\"" (root-1{2,2}) "\"" space)", R"(root-1 ::= ("ab" | "cd"))" },
      false },
    { R"({"pattern": "^a.b$"})", { "dot ::= " + DOT_BODY, R"(root ::= "\"" ("a" dot "b") "\"" space)" }, false },
    { R"({"pattern": "^[0-9]{2}[a-f]{2}$"})",
      { R"(root ::= "\"" (root-1{2,2} root-2{2,2}) "\"" space)", "root-1 ::= [0-9]", "root-2 ::= [a-f]" }, false },
    { R"({"pattern": "^x{2,}y?$"})", { R"(root ::= "\"" ("x"{2,} "y"?) "\"" space)" }, false },
    { R"({"pattern": "^a*b+$"})", { R"(root ::= "\"" ("a"* "b"+) "\"" space)" }, false },
    { R"({"pattern": "^$"})", { R"(root ::= "\"" () "\"" space)" }, false },
    { R"({"pattern": "^a|b$"})", { R"(root ::= "\"" ("a" | "b") "\"" space)" }, false },
    { R"({"pattern": "^[0-9]{2}-[0-9]{3}$"})", { R"(root ::= "\"" (root-1{2,2} "-" root-1{3,3}) "\"" space)" },
      false },
    { R"({"pattern": "^a{,}$"})", { R"(root ::= "\"" ("a"*) "\"" space)" }, false },
    // a quotation mark and a backslash are matched as JSON writes them
    { R"({"pattern": "^\"q\"$"})", { R"(root ::= "\"" ("\\\"q\\\"") "\"" space)" }, false },
    { R"({"pattern": "^a\\\\b$"})", { R"(root ::= "\"" ("a\\\\b") "\"" space)" }, false },
    // \d is a digit, and a count applies to the one item before it
    { R"({"pattern": "^\\d{3}-\\d{4}$"})",
      { R"(root ::= "\"" (root-1{3,3} "-" root-1{4,4}) "\"" space)", "root-1 ::= [0-9]" }, false },
    { R"({"pattern": "^ab\\.+$"})", { R"(root ::= "\"" ("ab" "."+) "\"" space)" }, false },
    { R"({"pattern": "^(?:ab)?$"})", { R"(root ::= "\"" (("ab")?) "\"" space)" }, false },
    { R"({"pattern": "^a+?$"})", { R"(root ::= "\"" ("a"+) "\"" space)" }, false },
    // classes never let a raw quotation mark or backslash into the string
    { R"({"pattern": "^[ -~]$"})", { R"(root ::= "\"" (([ -!#-\[\]-~] | "\\\"" | "\\\\")) "\"" space)" }, false },
    { R"({"pattern": "^[^a-c]$"})",
      { R"(root ::= "\"" (([^"\\\x7F\x00-\x1Fa-c] | "\\\"" | "\\\\" | "\\n" | "\\t" | "\\r" | "\\b" | "\\f")) "\"" space)" },
      false },
    { R"({"pattern": "^[\\w.-]$"})", { R"(root ::= "\"" ([a-zA-Z0-9_.\x2D]) "\"" space)" }, false },
    // references
    { R"({"properties": {"a": {"$ref": "#/definitions/x"}}, "definitions": {"x": {"type": "integer"}}})",
      { "a ::= integer", R"(a-kv ::= "\"a\"" space ":" space a)" }, false },
    { R"({"$defs": {"node": {"type": "object", "properties": {"next": {"$ref": "#/$defs/node"}}}},
         "$ref": "#/$defs/node"})",
      { "node ::= \"{\" space  (node-next-kv )? \"}\" space", R"(node-next-kv ::= "\"next\"" space ":" space node-next)",
        "node-next ::= node", "root ::= node" },
      false },
    // two targets with the same last segment keep their own rules
    { R"({"properties": {"x": {"$ref": "#/$defs/a/properties/item"}, "y": {"$ref": "#/$defs/item"}},
         "$defs": {"a": {"properties": {"item": {"const": 1}}}, "item": {"const": 2}}})",
      { R"(item ::= "1" space)", R"(item0 ::= "2" space)", "x ::= item", "y ::= item0" }, false },
};

TEST(JsonSchemaToGrammar, ExactText) {
    for (const text_case & c : text_cases) {
        // Adds the schema to each failure reported in this pass of the loop, since the line number
        // alone would not tell which case of the table failed.
        SCOPED_TRACE(c.schema);
        std::string grammar;
        // An exception would otherwise leave the test at the first bad schema. Caught here, it
        // counts as one failure and the other cases still run.
        try {
            grammar = convert(c.schema);
        } catch (const std::exception & e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        const std::vector<std::string> lines = lines_of(grammar);
        // An exact case is settled by this one comparison of the whole vectors. It then goes on to
        // the next case, so the build below is reached by the cases that list some of the lines.
        if (c.exact) {
            EXPECT_EQ(lines, c.lines) << grammar;
            continue;
        }
        for (const std::string & want : c.lines) {
            // The search starts from the first line each time and compares whole lines, so a
            // wanted line must match a rule from its name to its last character, and rules that
            // are not listed do not matter.
            EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << "missing: " << want << "\n" << grammar;
        }
        // every grammar the converter writes builds
        built_grammar built(grammar);
        // A second check beside the text: an expected line could be wrong in the same way as the
        // converter, but the engine must still be able to read the result. The captured log says
        // where it stopped.
        EXPECT_NE(built.grammar, nullptr) << grammar << "\n" << built.log;
    }
}

TEST(JsonSchemaToGrammar, RuleNamesAreCleanedAndNumbered) {
    // a taken name with a different body gets the lowest free number
    const std::string g = convert(R"({"properties": {"a b.c": {"const": 1}, "a-b-c": {"const": 2},
                                      "x..y": {"const": 3}}})");
    // "a b.c" is cleaned to "a-b-c" and comes first, so it keeps the plain name. The second
    // property really has that name but another body, so it becomes "a-b-c0".
    EXPECT_EQ(rule_of(g, "a-b-c"), R"("1" space)");
    EXPECT_EQ(rule_of(g, "a-b-c0"), R"("2" space)");
    // The two dots make one hyphen, so a run of characters that cannot stand in a rule name is
    // replaced as a whole.
    EXPECT_EQ(rule_of(g, "x-y"), R"("3" space)");
    // the same body under the same name is stored once
    const std::string shared = convert(R"({"anyOf": [{"const": 1}, {"const": 1}]})");
    // Rules are shared by name and not by body. The two alternatives have equal bodies but
    // different names, and each name must have its own rule.
    EXPECT_EQ(rule_of(shared, "alternative-0"), R"("1" space)");
    EXPECT_EQ(rule_of(shared, "alternative-1"), R"("1" space)");
}

// ---- errors and warnings ---------------------------------------------------------

TEST(JsonSchemaToGrammar, ErrorsAreCollectedIntoOneMessage) {
    struct error_case {
        const char * schema;
        std::string  message; // after "JSON schema conversion failed:\n"
    };
    // Bounds in the messages are the ones left after rounding and exclusion: a range from 0.5 to
    // 0.7 holds no whole number and is reported as minimum 1 above maximum 0, and the exclusive
    // bounds 4 and 5 become 5 and 4. In the last case the reference error stands first although
    // the pattern comes first in the schema, so the order of messages is not simply the order of
    // the document.
    const std::vector<error_case> cases = {
        { R"({"description": "x"})", R"(Unrecognized schema: {"description":"x"})" },
        { R"({"type": "strin"})", R"(Unrecognized schema: {"type":"strin"})" },
        { R"({"anyOf": [{"description": "x"}, {"type": 3}]})",
          "Unrecognized schema: {\"description\":\"x\"}\nUnrecognized schema: {\"type\":3}" },
        { R"({"pattern": "abc$"})", "Pattern must start with '^' and end with '$'" },
        { R"({"pattern": "^"})", "Pattern must start with '^' and end with '$'" },
        { R"({"pattern": "^a)b$"})", "Unbalanced parentheses" },
        { R"({"pattern": "^[ab$"})", "Unbalanced square brackets" },
        { R"({"pattern": "^a{2$"})", "Unbalanced curly brackets" },
        { R"({"pattern": "^a{1,2,3}$"})", "Wrong number of values in curly brackets" },
        { R"({"pattern": "^a{}$"})", "Invalid number in curly brackets" },
        { R"({"pattern": "^a{x}$"})", "Invalid number in curly brackets" },
        { R"({"pattern": "^a{99999999999}$"})", "Number too large in curly brackets" },
        // stray closers and quantifiers with nothing before them
        { R"({"pattern": "^a]$"})", "Unbalanced square brackets" },
        { R"({"pattern": "^a}b$"})", "Unbalanced curly brackets" },
        { R"({"pattern": "^*a$"})", "Nothing to repeat before '*' in pattern" },
        { R"({"pattern": "^a|+$"})", "Nothing to repeat before '+' in pattern" },
        { R"({"pattern": "^({2})$"})", "Nothing to repeat before '{' in pattern" },
        { R"({"pattern": "^\\Dx$"})", "Unsupported escape in pattern: \\D" },
        // impossible bounds
        { R"({"pattern": "^a{5,2}$"})", "Impossible bounds for a count in curly brackets: minimum 5 is above maximum 2" },
        { R"({"pattern": "^[5-3]$"})", "Invalid range in character class: 5-3" },
        { R"({"type": "string", "minLength": 5, "maxLength": 2})",
          "Impossible bounds for minLength/maxLength: minimum 5 is above maximum 2" },
        { R"({"type": "string", "minLength": -1})", "Negative minLength or maxLength" },
        { R"({"type": "array", "items": {}, "minItems": 3, "maxItems": 2})",
          "Impossible bounds for minItems/maxItems: minimum 3 is above maximum 2" },
        { R"({"type": "array", "items": {}, "maxItems": -1})", "Negative minItems or maxItems" },
        { R"({"type": "integer", "minimum": 10, "maximum": 9})",
          "Impossible bounds for minimum/maximum: minimum 10 is above maximum 9" },
        { R"({"type": "integer", "exclusiveMinimum": 4, "exclusiveMaximum": 5})",
          "Impossible bounds for minimum/maximum: minimum 5 is above maximum 4" },
        { R"({"type": "integer", "minimum": 0.5, "maximum": 0.7})",
          "Impossible bounds for minimum/maximum: minimum 1 is above maximum 0" },
        { R"({"type": "integer", "maximum": 1e300})", "Integer bound out of range: maximum 1e+300" },
        // references: only local ones, never fetched
        { R"({"$ref": "https://example.com/schema.json#/a"})", "Unsupported ref: https://example.com/schema.json#/a" },
        { R"({"$ref": "https://example.com/schema.json"})", "Unsupported ref: https://example.com/schema.json" },
        { R"({"$ref": "other.json"})", "Unsupported ref: other.json" },
        { R"({"$ref": "#node"})", "Unsupported ref: #node" },
        { R"({"properties": {"a": {"$ref": "#/definitions/b"}}, "definitions": {"c": 1}})",
          R"(Error resolving ref input#/definitions/b: b not in {"c":1})" },
        { R"({"items": [1], "properties": {"a": {"$ref": "#/items/0"}}})",
          "Error resolving ref input#/items/0: 0 not in [1]" },
        // two problems, one message
        { R"({"anyOf": [{"pattern": "x"}, {"$ref": "#x"}]})",
          "Unsupported ref: #x\nPattern must start with '^' and end with '$'" },
    };
    for (const error_case & c : cases) {
        SCOPED_TRACE(c.schema);
        // The whole message is compared, so a further error line fails the case just as a missing
        // one does.
        EXPECT_EQ(thrown([&] { convert(c.schema); }), "JSON schema conversion failed:\n" + c.message);
    }
}

TEST(JsonSchemaToGrammar, LibraryErrorsEndTheConversionAtOnce) {
    // In each of these schemas a keyword has a value of the wrong JSON type, such as the text "2"
    // for minLength. Unlike {"type": 3} above, which is collected as an unrecognized schema, these
    // come out as the JSON library's own type_error.
    for (const char * schema : { R"({"format": 5})", R"({"$ref": 1})", R"({"oneOf": {"type": "string"}})",
                                 R"({"type": "string", "minLength": "2"})", R"({"pattern": 7})" }) {
        SCOPED_TRACE(schema);
        // The exact type matters: if the converter caught the error and put it into its collected
        // message, this check would fail.
        EXPECT_THROW(convert(schema), nlohmann::json::type_error);
    }
    // -2147483648 is the lowest 32-bit integer. The schema does give a minimum, yet the message
    // says that neither bound is set, so this value is taken as no bound. The text also comes
    // without the usual heading for collected errors.
    EXPECT_EQ(thrown([] { convert(R"({"type": "integer", "minimum": -2147483648})"); }),
              "At least one of min_value or max_value must be set");
}

TEST(JsonSchemaToGrammar, WarningsGoToStandardErrorAndTheGrammarIsReturned) {
    // a special group is read as a plain group, with a warning
    testing::internal::CaptureStderr();
    // The capture has to be open before the conversion, since the warning is printed during the
    // call and is not part of the returned text.
    const std::string grammar = convert(R"({"pattern": "^(?=a)b$"})");
    // Taking the captured text also ends the capture, which frees it for the second one below.
    // Comparing it in full shows that nothing else was printed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING: JSON schema conversion was incomplete: Unsupported pattern syntax\n");
    // The question mark is dropped and the rest of the group is read as plain characters, so (?=a)
    // matches the two characters "=a" and the whole pattern takes "=ab".
    EXPECT_EQ(rule_of(grammar, "root"), R"("\"" (("=a") "b") "\"" space)");
    // errors win: the warnings are not printed
    testing::internal::CaptureStderr();
    // The first alternative alone would give a warning and the second gives an error. Both are
    // visited in one conversion, so this covers the case in which a warning is pending when the
    // error is thrown.
    EXPECT_EQ(thrown([] { convert(R"({"anyOf": [{"pattern": "^(?=a)$"}, {"pattern": "a"}]})"); }),
              "JSON schema conversion failed:\nPattern must start with '^' and end with '$'");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(JsonSchemaToGrammar, DeepSchemasAndReferenceCyclesEndInOrder) {
    // nested arrays thousands deep: refused before anything recurses
    std::string deep;
    // The schema is put together as text, with one opening part and one closing brace for each
    // level. The 5000 levels are far above the limit of 256 named in the message.
    for (int i = 0; i < 5000; i++) {
        deep += R"({"type": "array", "items": )";
    }
    deep += "{}";
    for (int i = 0; i < 5000; i++) {
        deep += "}";
    }
    // Equality shows that the depth is reported once, and not again for each level beyond the
    // limit.
    EXPECT_EQ(thrown([&] { convert(deep); }), "JSON schema conversion failed:\nJSON schema nested too deeply (more than 256 levels)");

    // a chain of thousands of references, each one level deep in the document
    json chain = { { "$ref", "#/$defs/d0" } };
    // Definition d0 is an array of d1, d1 an array of d2, and so on. As a document this is only a
    // few levels deep, so a check of the JSON nesting alone would let it pass; the depth has to be
    // counted while the references are followed.
    for (int i = 0; i < 3000; i++) {
        // The JSON library turns a braced list into an object when each element is a pair that
        // starts with a string. That is why the single member $ref needs two pairs of braces: with
        // one pair it would be an array of two strings.
        chain["$defs"]["d" + std::to_string(i)] = { { "type", "array" },
                                                     { "items", { { "$ref", "#/$defs/d" + std::to_string(i + 1) } } } };
    }
    // The last link of the loop points to d3000, so this definition must exist. Without it the
    // chain would end in a reference that cannot be resolved, which is a different error.
    chain["$defs"]["d3000"] = { { "type", "integer" } };
    const std::string message = thrown([&] { json_schema_to_grammar(chain); });
    // Here the text is searched and not compared, so other lines may stand beside it. The failure
    // output is cut to 200 characters because the message for such a chain can be very long.
    EXPECT_NE(message.find("JSON schema nested too deeply"), std::string::npos) << message.substr(0, 200);

    // cycles become recursive rules
    for (const char * schema : {
             R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"anyOf": [{"$ref": "#/$defs/a"}, {"type": "null"}]}}, "$ref": "#/$defs/a"})",
             R"({"$defs": {"t": {"type": "array", "items": {"$ref": "#/$defs/t"}}}, "$ref": "#/$defs/t"})",
         }) {
        SCOPED_TRACE(schema);
        // In the first schema a refers to b, and b refers back to a in one alternative; in the
        // second t is an array of itself. A converter that copied the target in place of each
        // reference would not return from this call.
        const std::string grammar = convert(schema);
        EXPECT_NE(grammar.find("root ::= "), std::string::npos) << grammar;
    }
    // the recursive rule reads nested arrays
    const std::string self = convert(R"({"$defs": {"t": {"type": "array", "items": {"$ref": "#/$defs/t"}}}, "$ref": "#/$defs/t"})");
    built_grammar     built(self);
    // This must be an assertion that ends the test, because accepts would go through a null
    // grammar.
    ASSERT_NE(built.grammar, nullptr) << self << built.log;
    // The outer array holds two items, an empty array and an array with one empty array in it, so
    // the rule has to enter itself to a depth of three. The next text fails because a number is
    // not an array.
    EXPECT_TRUE(built.accepts("[[],[[]]]"));
    EXPECT_FALSE(built.accepts("[1]"));

    // a long pattern of nested groups
    const std::string groups = std::string(10000, '(') + "a" + std::string(10000, ')');
    // The schema is one level deep here and the depth is inside the pattern string, so the limit
    // on schema nesting does not apply. The pattern reader needs its own limit on groups, with its
    // own message.
    EXPECT_NE(thrown([&] { json_schema_to_grammar(json{ { "pattern", "^" + groups + "$" } }); })
                  .find("Pattern groups nested too deeply"),
              std::string::npos);
    // a long property name next to additional members
    const std::string long_name(100000, 'k');
    const std::string key_rule =
        json_schema_to_grammar(json{ { "properties", { { long_name, json::object() } } }, { "additionalProperties", true } });
    // The key rule follows the named property character by character, so a name of 100000
    // characters gives a chain of that length. The check is that the conversion returns and the
    // rule is there; its text is not compared.
    EXPECT_NE(key_rule.find("additional-k ::= "), std::string::npos);
    // and one of a long run of characters that a rule name cannot hold
    const std::string spaces = json_schema_to_grammar(json{ { "properties", { { "a" + std::string(100000, ' ') + "b", json{ { "const", 1 } } } } } });
    // The 100000 blanks between "a" and "b" shrink to one hyphen, as the two dots did in the test
    // of rule names.
    EXPECT_NE(spaces.find("a-b ::= "), std::string::npos);
}

// ---- documents labelled by an independent validator ------------------------------

std::string data_path() {
    return std::string(ORVIK_TEST_DATA_DIR) + "/json-schema/cases.json";
}

json load_cases() {
    std::ifstream in(data_path());
    // The ASSERT macros return without a value and cannot be used in a function that returns json.
    // If the file is missing, this records the path, and the parse below then throws on the empty
    // input and ends the test.
    EXPECT_TRUE(in.good()) << data_path();
    return json::parse(in);
}

TEST(JsonSchemaToGrammar, CorpusDocumentsAreAcceptedOrRefusedAsLabelled) {
    const json cases = load_cases();
    // Iterating over a JSON object would walk its member values, so a file of another shape is
    // stopped here.
    ASSERT_TRUE(cases.is_array());
    for (const json & c : cases) {
        // On a const JSON value, operator[] requires the key to exist. So each case must have
        // name, schema and documents, and each document must have text and valid. The optional
        // "unchecked" is therefore looked up with contains.
        const std::string name = c["name"].get<std::string>();
        SCOPED_TRACE(name);
        const std::string grammar = json_schema_to_grammar(c["schema"]);
        built_grammar     built(grammar);
        // Ends the whole test and not just this case, since each document below would go through
        // the null grammar.
        ASSERT_NE(built.grammar, nullptr) << grammar << built.log;
        // what the grammar is known not to check (for the schema, or for one
        // document: the built-in date rules allow day 31 in every month), so
        // that documents the validator refuses for that reason alone are not
        // asked of it
        const bool refusal_unchecked = c.contains("unchecked");
        for (const json & d : c["documents"]) {
            const std::string text  = d["text"].get<std::string>();
            const bool        valid = d["valid"].get<bool>();
            // The "unchecked" mark has no effect on this branch. It excuses a grammar that takes
            // too much, but a valid document must be accepted in marked cases too.
            if (valid) {
                EXPECT_TRUE(built.accepts(text)) << "valid document refused: " << text << "\n" << grammar;
            } else if (!refusal_unchecked && !d.contains("unchecked")) {
                EXPECT_FALSE(built.accepts(text)) << "invalid document accepted: " << text << "\n" << grammar;
            }
        }
    }
}

// A random walk of the grammar: characters chosen with a seeded generator
// among those some parse can take, until a complete parse stops it (or the
// walk is given up after max_len characters).
bool random_walk(const built_grammar & built, std::mt19937 & rng, size_t max_len, std::string & text) {
    // Printable ASCII, the two kinds of white space besides the blank that the grammar can take,
    // and two characters whose UTF-8 forms have two and three bytes, so that walks also produce
    // multi-byte text.
    std::vector<uint32_t> alphabet;
    for (uint32_t c = 0x20; c < 0x7F; c++) {
        alphabet.push_back(c);
    }
    for (uint32_t c : { (uint32_t) '\n', (uint32_t) '\t', 0xE9u, 0x20ACu }) {
        alphabet.push_back(c);
    }
    // A copy, so that each walk starts from the beginning of the grammar and the shared
    // built_grammar stays unchanged.
    orvik_grammar_stacks stacks = built.grammar->stacks;
    text.clear();
    // The length is counted in bytes. One character is added after the check, so the text can pass
    // the limit by two bytes when that character has three.
    while (text.size() < max_len) {
        // A complete parse stops with a chance of one in four. Going on the rest of the time lets
        // a walk add trailing white space or more digits, which stopping at once would not try.
        // The generator is drawn from only when the parse is complete.
        if (built_grammar::complete(stacks) && std::uniform_int_distribution<int>(0, 3)(rng) == 0) {
            return true;
        }
        // Each option keeps the stacks that follow its character, so the step already made to test
        // it need not be repeated for the one chosen.
        std::vector<std::pair<uint32_t, orvik_grammar_stacks>> options;
        for (uint32_t c : alphabet) {
            auto next = built.step(stacks, c);
            if (!next.empty()) {
                options.emplace_back(c, std::move(next));
            }
        }
        if (options.empty()) {
            // Nothing in the alphabet can follow. If a parse is complete this is the natural end
            // of the text; if not, the grammar wants a character the alphabet lacks, and the walk
            // does not count.
            return built_grammar::complete(stacks);
        }
        // white space is taken rarely, so that the walks stay short
        size_t pick = std::uniform_int_distribution<size_t>(0, options.size() - 1)(rng);
        // A second draw replaces the white space once and may give white space again. With four
        // options of which one is a blank, its chance falls from 1/4 to 1/16. With three options
        // or fewer the first draw stands.
        if ((options[pick].first == ' ' || options[pick].first == '\n' || options[pick].first == '\t') &&
            options.size() > 3) {
            pick = std::uniform_int_distribution<size_t>(0, options.size() - 1)(rng);
        }
        const uint32_t c = options[pick].first;
        // The option is not used again and the list is rebuilt in the next round, so its stacks
        // can be moved out. The character was copied before this.
        stacks           = std::move(options[pick].second);
        // The code point is written as UTF-8, so that the text can be read as JSON and printed.
        // For 0xE9 the second branch gives the bytes C3 A9.
        if (c < 0x80) {
            text += (char) c;
        } else if (c < 0x800) {
            text += (char) (0xC0 | (c >> 6));
            text += (char) (0x80 | (c & 0x3F));
        } else {
            // 0x20AC becomes the bytes E2 82 AC. The highest character in the alphabet is this
            // one, so three bytes are enough; a code point above 0xFFFF would need a fourth
            // branch.
            text += (char) (0xE0 | (c >> 12));
            text += (char) (0x80 | ((c >> 6) & 0x3F));
            text += (char) (0x80 | (c & 0x3F));
        }
    }
    // The limit was reached. The walk is given up even if its last character completed a parse,
    // because completeness is tested at the head of the loop.
    return false;
}

// Whether text is one JSON value. A number beyond the range of a double
// ("1e999", which the grammar's 16 exponent digits allow) is JSON all the
// same, though the library refuses to read it.
bool is_json(const std::string & text) {
    try {
        // The parser requires the input to end after the value, so "1 2" is not accepted as JSON.
        // The result is dropped, since just the success of the call matters.
        const json parsed = json::parse(text);
        (void) parsed;
        return true;
    } catch (const json::out_of_range &) {
        return true;
    } catch (const json::parse_error &) {
        return false;
    }
}

// Every walk must be JSON text. With ORVIK_JSON_SCHEMA_WALKS set to a file
// name the walks are also written there, one JSON record per line, for the
// label script to add to the corpus.
TEST(JsonSchemaToGrammar, RandomWalksOfTheGrammarAreJson) {
    const json    cases    = load_cases();
    // The result is null when the variable is not set. The stream then stays closed, and the
    // is_open check below skips the records.
    const char *  out_path = std::getenv("ORVIK_JSON_SCHEMA_WALKS");
    std::ofstream out;
    if (out_path) {
        out.open(out_path);
    }
    // The fixed seed makes a run repeatable. One generator serves all cases in turn, so adding or
    // changing a case also changes the walks of those after it. The standard does not fix the
    // algorithm of the distributions, so another standard library can give other walks.
    std::mt19937 rng(1234);
    for (const json & c : cases) {
        const std::string name = c["name"].get<std::string>();
        SCOPED_TRACE(name);
        const std::string grammar = json_schema_to_grammar(c["schema"]);
        built_grammar     built(grammar);
        ASSERT_NE(built.grammar, nullptr);
        int complete = 0;
        // Up to 60 tries for 8 finished walks. The limit on tries keeps a grammar whose walks
        // seldom end from holding up the test.
        for (int attempt = 0; attempt < 60 && complete < 8; attempt++) {
            std::string text;
            // A walk that did not finish is just the beginning of a text, so it is neither checked
            // as JSON nor written out.
            if (!random_walk(built, rng, 400, text)) {
                continue;
            }
            complete++;
            EXPECT_TRUE(is_json(text)) << "not JSON: " << text << "\n" << grammar;
            if (out.is_open()) {
                // dump escapes a line end within the text, which keeps each record on one line. It
                // throws on broken UTF-8, so random_walk must add the bytes of a character as a
                // whole.
                out << json{ { "name", name }, { "text", text } }.dump() << "\n";
            }
        }
        // Without this check a grammar on which no walk ends would pass with nothing tested.
        EXPECT_GT(complete, 0) << "no walk ended";
    }
}

} // namespace
