// The converter from a JSON schema to grammar text. One SchemaConverter walks
// the schema once, adding named rules as it goes; built-in rules cover the
// primitive types and string formats, and the final text lists the rules in
// ascending order of their names. Problems are collected and reported
// together after the walk.
#include "json-schema-to-grammar.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

using json = nlohmann::ordered_json;

namespace {

// Deeper schemas are refused before they are copied or walked: the JSON
// library's copy and serialisation and the walk itself recurse per level.
constexpr size_t MAX_SCHEMA_DEPTH = 256;
// Nested visits, references included, beyond this are refused (a chain of
// thousands of references is as deep as a schema nested that deep).
constexpr int MAX_VISIT_DEPTH = 256;
// Groups nested deeper than this in a pattern are refused.
constexpr int MAX_PATTERN_GROUP_DEPTH = 128;

// INT_MAX as max_items means no upper limit. Without a separator the item gets one quantifier;
// with one, the first item stands alone and "separator item" is repeated one time fewer. Two to
// four items give: item (separator item){1,3}.
std::string build_repetition(const std::string & item_rule, int min_items, int max_items,
                             const std::string & separator_rule = "") {
    const bool has_max = max_items != INT_MAX;

    // One item at most needs no separator, so this case comes before the two forms split.
    if (min_items == 0 && max_items == 1) {
        return item_rule + "?";
    }

    if (separator_rule.empty()) {
        if (min_items == 1 && !has_max) {
            return item_rule + "+";
        }
        if (min_items == 0 && !has_max) {
            return item_rule + "*";
        }
        // An exact count repeats the number, as in {3,3}, and a missing maximum leaves the place
        // after the comma empty, as in {3,}.
        return item_rule + "{" + std::to_string(min_items) + "," + (has_max ? std::to_string(max_items) : "") + "}";
    }

    if (max_items == 0) {
        return ""; // no item at all: the separated form would read a maximum of -1
    }
    // The inner call passes no separator, so the recursion is one level deep. A minimum of 0 stays
    // 0 for the tail, and the optional group below then lets the whole list be absent.
    auto result = item_rule + " " +
                  build_repetition("(" + separator_rule + " " + item_rule + ")", min_items == 0 ? 0 : min_items - 1,
                                   has_max ? max_items - 1 : max_items);
    return min_items == 0 ? "(" + result + ")?" : result;
}

// Writes a grammar class for the digits from..to, with a single digit written without a dash. The
// callers must pass from no greater than to, since the order is not checked here.
void digit_range(std::ostream & out, char from, char to) {
    out << "[";
    if (from == to) {
        out << from;
    } else {
        out << from << "-" << to;
    }
    out << "]";
}

// Writes between min_digits and max_digits arbitrary digits, INT_MAX standing for no limit. One
// digit needs no braces, 2 and 2 give [0-9]{2}, and 0 and 15 give [0-9]{0,15}.
void more_digits(std::ostream & out, int min_digits, int max_digits) {
    out << "[0-9]";
    if (min_digits == max_digits && min_digits == 1) {
        return;
    }
    out << "{" << min_digits;
    if (max_digits != min_digits) {
        out << ",";
        if (max_digits != INT_MAX) {
            out << max_digits;
        }
    }
    out << "}";
}

// Every digit string of the length of from (and to) between the two.
void uniform_range(std::ostream & out, const std::string & from, const std::string & to) {
    // Both strings must have the same length, with from not above to. The common start becomes one
    // literal and the first differing digit decides the split. For 120 to 135 that gives "1" ([2]
    // [0-9] | [3] [0-5]). Equal strings end after the literal.
    size_t i = 0;
    while (i < from.size() && i < to.size() && from[i] == to[i]) {
        i++;
    }
    if (i > 0) {
        out << "\"" << from.substr(0, i) << "\"";
    }
    if (i < from.size() && i < to.size()) {
        if (i > 0) {
            out << " ";
        }
        const size_t sub_len = from.size() - i - 1;
        if (sub_len > 0) {
            const std::string from_sub = from.substr(i + 1);
            const std::string to_sub   = to.substr(i + 1);
            const std::string sub_zeros(sub_len, '0');
            const std::string sub_nines(sub_len, '9');

            bool to_reached = false;
            out << "(";
            // When the rest of from is all zeros, each first digit from from[i] up to to[i] - 1
            // admits every tail, so one class covers them. The last digit, to[i], is added further
            // down with its tail limited.
            if (from_sub == sub_zeros) {
                digit_range(out, from[i], (char) (to[i] - 1));
                out << " ";
                more_digits(out, (int) sub_len, (int) sub_len);
            } else {
                // The lowest first digit may only take tails from from_sub upwards. For 15 to 38
                // this branch writes [1] ([5-9]), then [2] [0-9] for the full tens between, and
                // the code below adds [3] [0-8].
                out << "[" << from[i] << "] ";
                out << "(";
                uniform_range(out, from_sub, sub_nines);
                out << ")";
                if (from[i] < to[i] - 1) {
                    out << " | ";
                    if (to_sub == sub_nines) {
                        // When the rest of to is all nines, the top digit admits every tail as
                        // well, so it joins the middle class: 15 to 39 ends in [2-3] [0-9].
                        // to_reached then keeps the separate top branch from being written.
                        digit_range(out, (char) (from[i] + 1), to[i]);
                        to_reached = true;
                    } else {
                        digit_range(out, (char) (from[i] + 1), (char) (to[i] - 1));
                    }
                    out << " ";
                    more_digits(out, (int) sub_len, (int) sub_len);
                }
            }
            if (!to_reached) {
                out << " | ";
                digit_range(out, to[i], to[i]);
                out << " ";
                // The top first digit takes tails from zeros up to to_sub. Both have sub_len
                // digits, so the equal-length precondition holds for the recursive call.
                uniform_range(out, sub_zeros, to_sub);
            }
            out << ")";
        } else {
            // Only the last digit differs here, so a single class is enough.
            out << "[" << from[i] << "-" << to[i] << "]";
        }
    }
}

// Digit strings that read as at least min_s. At the top level they are whole
// numbers without leading zeros; below it they are the digits after a first
// digit, at least as many as min_s has, so min_s keeps its leading zeros
// ("05" after the 1 of 105 must not admit 104).
void min_only_digits(std::ostream & out, const std::string & min_s, int decimals_left, bool top_level) {
    // decimals_left is how many digits may still be written, this one included. The value for the
    // rest is held at 1 or more, so that the digit counts below keep a positive maximum.
    const int less_decimals = std::max(decimals_left - 1, 1);
    if (min_s.size() == 1) {
        const char c = min_s[0];
        if (c == '0') {
            if (top_level) {
                // A whole number from 0 up is either a lone 0 or a digit from 1 to 9 with more
                // behind it, which keeps out leading zeros such as 05.
                out << "[0] | [1-9] ";
                more_digits(out, 0, less_decimals);
            } else {
                // Below the top level the first digit is already written, so at least one more
                // digit of any value satisfies a remaining minimum of 0. For a minimum of 10 this
                // is the part after the 1.
                more_digits(out, 1, decimals_left);
            }
            return;
        }
        const char range_start = top_level ? '1' : '0';
        if (c > range_start) {
            // A smaller digit reaches the minimum only when more digits follow: for 5 the first
            // alternative is [1-4] with at least one further digit. The second alternative, from 5
            // up, may stand alone.
            digit_range(out, range_start, (char) (c - 1));
            out << " ";
            more_digits(out, 1, less_decimals);
            out << " | ";
        }
        digit_range(out, c, '9');
        out << " ";
        more_digits(out, 0, less_decimals);
        return;
    }
    const int  len = (int) min_s.size();
    const char c   = min_s[0];
    if (c > '1') {
        digit_range(out, top_level ? '1' : '0', (char) (c - 1));
        out << " ";
        // A smaller first digit needs a number one digit longer than the minimum, hence len more
        // digits rather than len - 1: for 25, a leading 1 must be followed by two digits, as in
        // 100.
        more_digits(out, len, less_decimals);
        out << " | ";
    }
    digit_range(out, c, c);
    out << " (";
    // With the first digit equal to the minimum's, the remaining digits decide. They are passed on
    // as text, so that their leading zeros still count as places.
    min_only_digits(out, min_s.substr(1), less_decimals, false);
    out << ")";
    if (c < '9') {
        out << " | ";
        digit_range(out, (char) (c + 1), '9');
        out << " ";
        // A larger first digit settles the comparison, so len - 1 digits of any value are enough:
        // for 25, a leading 3 to 9 with one or more digits after it.
        more_digits(out, len - 1, less_decimals);
    }
}

// Writes the alternatives for integers between two bounds. INT_MIN as minimum and INT_MAX as
// maximum mean that the bound is absent, although the parameters are 64 bits wide. top_level false
// tells the maximum-only case that a minus sign is already written, so it adds no second one.
void build_min_max_int(int64_t min_value, int64_t max_value, std::ostream & out, int decimals_left = 16,
                       bool top_level = true) {
    const bool has_min       = min_value != INT_MIN;
    const bool has_max       = max_value != INT_MAX;
    const int  less_decimals = std::max(decimals_left - 1, 1);

    if (has_min && has_max) {
        if (min_value < 0 && max_value < 0) {
            out << "\"-\" (";
            // Behind the minus sign the order turns round, so the bounds are swapped and negated:
            // -20 to -5 becomes "-" followed by 5 to 20.
            build_min_max_int(-max_value, -min_value, out, decimals_left, true);
            out << ")";
            return;
        }
        // A range across zero is split in two: -5 to 10 becomes "-" with 0 to 5, or 0 to 10.
        // Setting min_value to 0 lets the code below write the second half.
        if (min_value < 0) {
            out << "\"-\" (";
            build_min_max_int(0, -min_value, out, decimals_left, true);
            out << ") | ";
            min_value = 0;
        }
        auto       min_s = std::to_string(min_value);
        const auto max_s = std::to_string(max_value);
        // uniform_range needs strings of equal length, so the range is cut at each change of digit
        // count. For 5 to 120 the pieces are 5 to 9, 10 to 99 and 100 to 120, the last one written
        // after the loop.
        for (size_t digits = min_s.size(); digits < max_s.size(); digits++) {
            uniform_range(out, min_s, std::string(digits, '9'));
            min_s = "1" + std::string(digits, '0');
            out << " | ";
        }
        uniform_range(out, min_s, max_s);
        return;
    }
    if (has_min) {
        if (min_value < 0) {
            out << "\"-\" (";
            // Only the size of the negative number is limited: with a minimum of -5 the part after
            // the minus sign runs from 0 to 5. Passing INT_MIN selects the maximum-only case, and
            // false stops it from writing a minus sign again. Any number without a sign is
            // admitted after it.
            build_min_max_int(INT_MIN, -min_value, out, decimals_left, false);
            out << ") | [0] | [1-9] ";
            more_digits(out, 0, decimals_left - 1);
        } else {
            min_only_digits(out, std::to_string(min_value), decimals_left, top_level);
        }
        return;
    }
    if (has_max) {
        if (max_value >= 0) {
            if (top_level) {
                // A maximum of 0 or more admits all negative numbers within the digit limit. Their
                // first digit starts at 1, so this alternative gives neither -0 nor leading zeros.
                out << "\"-\" [1-9] ";
                more_digits(out, 0, less_decimals);
                out << " | ";
            }
            build_min_max_int(0, max_value, out, decimals_left, true);
        } else {
            // the digits after the minus sign form a whole number: no "-05"
            out << "\"-\" (";
            build_min_max_int(-max_value, INT_MAX, out, decimals_left, true);
            out << ")";
        }
        return;
    }
    // Reached when both values say "no bound"; a caller must supply at least one real limit.
    throw std::runtime_error("At least one of min_value or max_value must be set");
}

// Optional white space: nothing, one space, or a line feed with at most 20 spaces or tabs. Its
// size is bounded, so white space at one place cannot run on without end.
const std::string SPACE_RULE = "| \" \" | \"\\n\" [ \\t]{0,20}";

// deps lists the built-in rules that content refers to by name. _add_primitive adds them along
// with the rule, so a name used in content but left out of deps may stay undefined in the grammar.
// "space" needs no entry, as the constructor adds it.
struct BuiltinRule {
    std::string              content;
    std::vector<std::string> deps;
};

// The keys serve three ends: visit looks schema types up here, deps refer to them, and
// is_reserved_name keeps them from the schema's own names. An integral part has at most 16 digits,
// one and then up to 15, without a leading zero. "value" refers to "object" and "array", which
// refer back to it.
const std::unordered_map<std::string, BuiltinRule> PRIMITIVE_RULES = {
    { "boolean", { "(\"true\" | \"false\") space", {} } },
    { "decimal-part", { "[0-9]{1,16}", {} } },
    { "integral-part", { "[0] | [1-9] [0-9]{0,15}", {} } },
    { "number",
      { "(\"-\"? integral-part) (\".\" decimal-part)? ([eE] [-+]? integral-part)? space",
        { "integral-part", "decimal-part" } } },
    { "integer", { "(\"-\"? integral-part) space", { "integral-part" } } },
    { "value", { "object | array | string | number | boolean | null",
                 { "object", "array", "string", "number", "boolean", "null" } } },
    { "object",
      { "\"{\" space ( string \":\" space value (\",\" space string \":\" space value)* )? \"}\" space",
        { "string", "value" } } },
    { "array", { "\"[\" space ( value (\",\" space value)* )? \"]\" space", { "value" } } },
    { "uuid",
      { "\"\\\"\" [0-9a-fA-F]{8} \"-\" [0-9a-fA-F]{4} \"-\" [0-9a-fA-F]{4} \"-\" [0-9a-fA-F]{4} \"-\" "
        "[0-9a-fA-F]{12} \"\\\"\" space",
        {} } },
    { "char", { R"([^"\\\x7F\x00-\x1F] | [\\] (["\\bfnrt] | "u" [0-9a-fA-F]{4}))", {} } },
    { "string", { "\"\\\"\" char* \"\\\"\" space", { "char" } } },
    { "null", { "\"null\" space", {} } },
};

// These rules check the shape and the range of each field but not the fields against each other,
// so a date of 02-31 is admitted. visit finds a format by appending "-string", which selects the
// quoted form; the bare forms exist as parts for those.
const std::unordered_map<std::string, BuiltinRule> STRING_FORMAT_RULES = {
    { "date",
      { "[0-9]{4} \"-\" ( \"0\" [1-9] | \"1\" [0-2] ) \"-\" ( \"0\" [1-9] | [1-2] [0-9] | \"3\" [0-1] )", {} } },
    { "time",
      { "([01] [0-9] | \"2\" [0-3]) \":\" [0-5] [0-9] \":\" [0-5] [0-9] ( \".\" [0-9]{3} )? ( \"Z\" | ( \"+\" | "
        "\"-\" ) ( [01] [0-9] | \"2\" [0-3] ) \":\" [0-5] [0-9] )",
        {} } },
    { "date-time", { "date \"T\" time", { "date", "time" } } },
    { "date-string", { "\"\\\"\" date \"\\\"\" space", { "date" } } },
    { "time-string", { "\"\\\"\" time \"\\\"\" space", { "time" } } },
    { "date-time-string", { "\"\\\"\" date-time \"\\\"\" space", { "date-time" } } },
};

// One character of a JSON string, as "." reads it: any character but a line
// feed or a carriage return, written raw or as an escape, so that a dot never
// lets an unescaped quotation mark or backslash into the string.
const std::string DOT_RULE = R"([^"\\\x7F\x00-\x1F] | [\\] (["\\bft] | "u" ( [1-9a-fA-F] [0-9a-fA-F]{3} | "0" [1-9a-fA-F] [0-9a-fA-F]{2} | "00" [1-9a-fA-F] [0-9a-fA-F] | "000" [0-9bcefBCEF] )))";
// The same with line feeds and carriage returns.
const std::string DOTALL_RULE = R"([^"\\\x7F\x00-\x1F] | [\\] (["\\bfnrt] | "u" [0-9a-fA-F]{4}))";

// The set is filled on the first call from both rule tables. "space" is not in it, but the
// constructor has placed that rule already, so _add_rule gives a schema's different rule of that
// name a number.
bool is_reserved_name(const std::string & name) {
    static std::unordered_set<std::string> RESERVED_NAMES;
    if (RESERVED_NAMES.empty()) {
        RESERVED_NAMES.insert("root");
        for (const auto & p : PRIMITIVE_RULES) {
            RESERVED_NAMES.insert(p.first);
        }
        for (const auto & p : STRING_FORMAT_RULES) {
            RESERVED_NAMES.insert(p.first);
        }
    }
    return RESERVED_NAMES.find(name) != RESERVED_NAMES.end();
}

// The name with each run of characters other than letters, digits and "-"
// replaced by one "-" (a loop: the standard regular expressions recurse per
// character and would overflow the stack on a long run).
std::string clean_rule_name(const std::string & name) {
    std::string out;
    bool        in_run = false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (ok) {
            out += c;
        } else if (!in_run) {
            out += '-';
        }
        // Remembering whether the last character was replaced turns a whole run into one dash:
        // "a__b" and "a b" both become "a-b". Such clashes are settled later by _add_rule.
        in_run = !ok;
    }
    return out;
}

// "uuid", or "uuid" and one digit from 1 to 5.
bool is_uuid_format(const std::string & format) {
    return format.compare(0, 4, "uuid") == 0 &&
           (format.size() == 4 || (format.size() == 5 && format[4] >= '1' && format[4] <= '5'));
}

// The characters that end a run of literal characters in a pattern. An
// escaped character other than a letter or a digit stands for itself.
const std::set<char> NON_LITERAL_SET = { '|', '.', '(', ')', '[', ']', '{', '}', '*', '+', '?' };

std::string join(const std::vector<std::string> & parts, const std::string & separator) {
    std::string result;
    for (size_t i = 0; i < parts.size(); i++) {
        if (i > 0) {
            result += separator;
        }
        result += parts[i];
    }
    return result;
}

// Empty pieces are kept: "/a/b" gives "", "a" and "b", and "2," gives "2" and "". The reference
// walk and the counts in curly brackets both rely on this. The delimiter must not be empty, or the
// search would never move on.
std::vector<std::string> split(const std::string & str, const std::string & delimiter) {
    std::vector<std::string> tokens;
    size_t                   start = 0;
    size_t                   end   = str.find(delimiter);
    while (end != std::string::npos) {
        tokens.push_back(str.substr(start, end - start));
        start = end + delimiter.length();
        end   = str.find(delimiter, start);
    }
    tokens.push_back(str.substr(start));
    return tokens;
}

// A grammar literal matching the text. Quotation marks and backslashes are
// escaped so that the text stands for itself in the grammar (a JSON text
// holds both in its escapes); carriage returns and line feeds are written as
// the grammar's escapes.
std::string format_literal(const std::string & literal) {
    std::string escaped;
    for (const char c : literal) {
        switch (c) {
            case '\r': escaped += "\\r"; break;
            case '\n': escaped += "\\n"; break;
            case '"': escaped += "\\\""; break;
            case '\\': escaped += "\\\\"; break;
            default: escaped += c;
        }
    }
    return "\"" + escaped + "\"";
}

// The lead byte tells the length and each following byte carries six bits: U+00E9 becomes C3 A9,
// from 0xC0 | 3 and 0x80 | 0x29.
std::string utf8_encode(uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += (char) cp;
    } else if (cp < 0x800) {
        out += (char) (0xC0 | (cp >> 6));
        out += (char) (0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += (char) (0xE0 | (cp >> 12));
        out += (char) (0x80 | ((cp >> 6) & 0x3F));
        out += (char) (0x80 | (cp & 0x3F));
    } else {
        out += (char) (0xF0 | (cp >> 18));
        out += (char) (0x80 | ((cp >> 12) & 0x3F));
        out += (char) (0x80 | ((cp >> 6) & 0x3F));
        out += (char) (0x80 | (cp & 0x3F));
    }
    return out;
}

// The code point at s[i] (UTF-8; a stray byte stands for itself), i moved past it.
uint32_t read_code_point(const std::string & s, size_t & i) {
    // i must be inside s. n is the number of continuation bytes that the lead byte announces, and
    // cp starts with the payload bits of the lead byte.
    const auto b = (unsigned char) s[i];
    int        n = 0;
    uint32_t   cp;
    if (b < 0x80) {
        cp = b;
    } else if ((b & 0xE0) == 0xC0) {
        n  = 1;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        n  = 2;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        n  = 3;
        cp = b & 0x07;
    } else {
        i += 1;
        return b;
    }
    // A sequence cut off by the end of the text is read as a single byte. Each path moves i
    // forward by at least one, so loops that call this function make progress on malformed input
    // too.
    if (i + n >= s.size()) {
        i += 1;
        return b;
    }
    for (int k = 1; k <= n; k++) {
        const auto c = (unsigned char) s[i + k];
        if ((c & 0xC0) != 0x80) {
            i += 1;
            return b;
        }
        // Each continuation byte appends six bits below those read so far. A byte of any other
        // form has already sent the function back to reading just the lead byte.
        cp = (cp << 6) | (c & 0x3F);
    }
    i += n + 1;
    return cp;
}

// The text of a grammar literal (between its quotation marks) that matches
// the code point as it is written inside a JSON string: quotation marks,
// backslashes and control characters by their JSON escapes.
std::string json_string_unit(uint32_t cp) {
    switch (cp) {
        // Two levels of escaping meet here. The returned text is three backslashes and a quotation
        // mark; the grammar reads it as one backslash and a quotation mark, which is how JSON
        // writes the character inside a string.
        case '"': return "\\\\\\\"";
        case '\\': return "\\\\\\\\";
        case '\n': return "\\\\n";
        case '\t': return "\\\\t";
        case '\r': return "\\\\r";
        case '\b': return "\\\\b";
        case '\f': return "\\\\f";
        default: break;
    }
    if (cp < 0x20) {
        char buf[16];
        snprintf(buf, sizeof(buf), "\\\\u%04x", (unsigned) cp);
        return buf;
    }
    return utf8_encode(cp);
}

// One code point inside a grammar character class: the class's own special
// characters are escaped (the grammar reads "\-" and "\^" as nothing, so
// those two are written in hex).
std::string class_char(uint32_t cp) {
    switch (cp) {
        case ']': return "\\]";
        case '\\': return "\\\\";
        case '[': return "\\[";
        case '"': return "\\\"";
        case '-': return "\\x2D";
        case '^': return "\\x5E";
        default: break;
    }
    if (cp < 0x20 || cp == 0x7F) {
        // Control characters and DEL are written as two hex digits, so that the class holds no raw
        // control byte in the grammar text.
        char buf[8];
        snprintf(buf, sizeof(buf), "\\x%02X", (unsigned) cp);
        return buf;
    }
    return utf8_encode(cp);
}

// One object converts one schema. The order of calls matters: resolve_refs fills _refs, visit
// turns the schema into _rules, check_errors throws if any step recorded an error, and only then
// is the text of format_grammar usable. A method that meets a problem records it and goes on,
// often returning an empty name, so a returned name alone does not show success.
class SchemaConverter {
  public:
    // "space" is added at once because the rules built later refer to it without listing it as a
    // dependency.
    explicit SchemaConverter(bool dotall) : _dotall(dotall) { _rules["space"] = SPACE_RULE; }

    void resolve_refs(json & schema, const std::string & url);
    std::string visit(const json & schema, const std::string & name);
    void check_errors();
    std::string format_grammar();

    std::string _add_rule(const std::string & name, const std::string & rule);
    std::string _add_primitive(const std::string & name, const BuiltinRule & rule);

  private:
    bool                                  _dotall;
    // Cleaned rule name to rule text. A name keeps the text it was first given; _add_rule moves a
    // different text to a numbered name, so references already written stay correct.
    std::map<std::string, std::string>    _rules;
    // Prefixed reference to a copy of its target, filled by resolve_refs before the walk.
    std::unordered_map<std::string, json> _refs;
    // the rule name each reference was given, so that references to
    // different targets never share a rule
    std::unordered_map<std::string, std::string> _ref_names;
    // Names promised to references. A reference under conversion has a name before its rule exists
    // in _rules, so checking _rules alone would let another reference take the same name.
    std::unordered_set<std::string>              _ref_names_taken;
    // References whose targets are on the current chain of visits; meeting one of these again
    // means that the schema is recursive.
    std::unordered_set<std::string>              _refs_being_resolved;
    std::unordered_set<std::string>              _refs_failed;     // reported already
    std::unordered_set<std::string>              _refs_recursive;  // met again inside their own conversion
    std::vector<std::string>                     _errors;
    std::vector<std::string>                     _warnings;
    // The number of visit_checked calls now in progress, compared with MAX_VISIT_DEPTH.
    int                                          _depth = 0;

    std::string _generate_union_rule(const std::string & name, const std::vector<json> & alt_schemas);
    std::string _generate_constant_rule(const json & value);
    std::string _resolve_ref(const std::string & ref);
    std::string _build_object_rule(const std::vector<std::pair<std::string, json>> & properties,
                                   const std::unordered_set<std::string> & required, const std::string & name,
                                   const json & additional_properties);
    std::string _visit_pattern(const std::string & pattern, const std::string & name);
    std::string _not_strings(const std::vector<std::string> & strings);
    std::string visit_checked(const json & schema, const std::string & name);
    bool check_bounds(const char * what, int64_t min_value, int64_t max_value);
};

// Returns the name under which the rule was stored, and callers must use that one rather than the
// name they passed. If "a b" and "a_b" carry different rules, the first is stored as "a-b" and the
// second as "a-b0". An equal rule under the same name is shared.
std::string SchemaConverter::_add_rule(const std::string & name, const std::string & rule) {
    const std::string esc_name = clean_rule_name(name);
    if (_rules.find(esc_name) == _rules.end() || _rules[esc_name] == rule) {
        _rules[esc_name] = rule;
        return esc_name;
    }
    int i = 0;
    // The search stops at the first number that is free or already holds this very text, so adding
    // the same pair again gives the same name.
    while (_rules.find(esc_name + std::to_string(i)) != _rules.end() && _rules[esc_name + std::to_string(i)] != rule) {
        i++;
    }
    const std::string key = esc_name + std::to_string(i);
    _rules[key]           = rule;
    return key;
}

// Adds a built-in rule under the given name and whatever it depends on under their own names. The
// given name may be "root", in which case the dependencies still refer to the ordinary built-in
// names.
std::string SchemaConverter::_add_primitive(const std::string & name, const BuiltinRule & rule) {
    auto n = _add_rule(name, rule.content);
    for (const auto & dep : rule.deps) {
        BuiltinRule dep_rule;
        auto        it = PRIMITIVE_RULES.find(dep);
        if (it == PRIMITIVE_RULES.end()) {
            it = STRING_FORMAT_RULES.find(dep);
            if (it == STRING_FORMAT_RULES.end()) {
                _errors.push_back("Rule " + dep + " not known");
                continue;
            }
        }
        // The rule itself was stored before its dependencies are followed, so this test ends
        // cycles: "value" needs "object", which needs "value", found here already.
        if (_rules.find(dep) == _rules.end()) {
            _add_primitive(dep, it->second);
        }
    }
    return n;
}

// All errors are thrown as one message, one to a line. Warnings go to standard error and the
// conversion still counts as successful.
void SchemaConverter::check_errors() {
    if (!_errors.empty()) {
        throw std::runtime_error("JSON schema conversion failed:\n" + join(_errors, "\n"));
    }
    if (!_warnings.empty()) {
        fprintf(stderr, "WARNING: JSON schema conversion was incomplete: %s\n", join(_warnings, "; ").c_str());
    }
}

std::string SchemaConverter::format_grammar() {
    std::stringstream ss;
    for (const auto & kv : _rules) {
        ss << kv.first << " ::= " << kv.second << std::endl;
    }
    return ss.str();
}

// A lower bound above its upper bound admits nothing: an error, collected
// with the others. Returns whether the bounds are usable.
bool SchemaConverter::check_bounds(const char * what, int64_t min_value, int64_t max_value) {
    // Equal bounds pass, as they admit exactly one value or count.
    if (min_value > max_value) {
        _errors.push_back(std::string("Impossible bounds for ") + what + ": minimum " + std::to_string(min_value) +
                          " is above maximum " + std::to_string(max_value));
        return false;
    }
    return true;
}

// ---- references -------------------------------------------------------------

void SchemaConverter::resolve_refs(json & schema, const std::string & url) {
    // First every local reference is given the document's prefix, all of
    // them, so that every copy taken below holds prefixed references only and
    // an inner reference never misses its target. The walk keeps its own
    // stack: the schema's depth is bounded, but no recursion is needed.
    std::vector<json *> stack = { &schema };
    // The stack holds pointers into the document. They stay valid because the loop replaces only
    // the text of "$ref" members and adds or removes no element.
    while (!stack.empty()) {
        json * n = stack.back();
        stack.pop_back();
        if (n->is_array()) {
            for (auto & v : *n) {
                stack.push_back(&v);
            }
        } else if (n->is_object()) {
            for (auto & kv : n->items()) {
                if (kv.key() == "$ref") {
                    // A "$ref" that is not a string raises the JSON library's type error here,
                    // which ends the conversion at once instead of being collected.
                    const std::string ref = kv.value().get<std::string>();
                    if (ref.compare(0, 2, "#/") == 0) {
                        // With the url "input", "#/definitions/a" becomes "input#/definitions/a".
                        // Other forms are left alone and refused in the second pass.
                        kv.value() = url + ref;
                    }
                } else {
                    stack.push_back(&kv.value());
                }
            }
        }
    }
    // Then every reference, in the document's order, is followed in the
    // rewritten document.
    std::vector<std::string>  refs;
    std::vector<const json *> order = { &schema };
    while (!order.empty()) {
        const json * n = order.back();
        order.pop_back();
        std::vector<const json *> members;
        if (n->is_array()) {
            for (const auto & v : *n) {
                members.push_back(&v);
            }
        } else if (n->is_object()) {
            if (n->contains("$ref")) {
                refs.push_back((*n)["$ref"].get<std::string>());
            }
            for (const auto & kv : n->items()) {
                if (kv.key() != "$ref") {
                    members.push_back(&kv.value());
                }
            }
        }
        // Pushing the members in reverse puts the first one on top of the stack, so that nodes are
        // taken depth first in document order. That order decides the order of the error messages.
        order.insert(order.end(), members.rbegin(), members.rend());
    }
    for (const std::string & ref : refs) {
        // Each distinct reference is resolved once, whether it succeeded or failed the first time.
        if (_refs.find(ref) != _refs.end() || _refs_failed.count(ref)) {
            continue;
        }
        if (ref.compare(0, url.size() + 2, url + "#/") != 0) {
            // Only references into the schema itself are followed; nothing
            // is ever fetched from outside.
            _errors.push_back("Unsupported ref: " + ref);
            _refs_failed.insert(ref);
            continue;
        }
        // For "input#/definitions/a" the pointer is "/definitions/a", which splits into an empty
        // piece, "definitions" and "a". The walk therefore starts at index 1.
        const std::string        pointer = ref.substr(ref.find('#') + 1);
        std::vector<std::string> tokens  = split(pointer, "/");
        const json *             target  = &schema;
        bool                     found   = true;
        for (size_t i = 1; i < tokens.size(); i++) {
            const std::string & sel = tokens[i];
            // Each step needs an object that holds the segment as a member. A step into an array
            // or a plain value counts as unresolved and is reported with the text of the place
            // reached.
            if (!target->is_object() || !target->contains(sel)) {
                _errors.push_back("Error resolving ref " + ref + ": " + sel + " not in " + target->dump());
                found = false;
                break;
            }
            target = &(*target)[sel];
        }
        // a failed reference is remembered so that it is reported once
        if (found) {
            _refs[ref] = *target;
        } else {
            _refs_failed.insert(ref);
        }
    }
}

// Returns the name of the rule for a reference's target and converts the target on the first
// request. Later requests are answered from _ref_names, so a target used in many places is walked
// once.
std::string SchemaConverter::_resolve_ref(const std::string & ref) {
    const auto known = _ref_names.find(ref);
    if (known != _ref_names.end()) {
        // converted before, or met again while its conversion is under way
        // (a recursive schema): the rule that stands for it
        if (_refs_being_resolved.count(ref)) {
            _refs_recursive.insert(ref);
        }
        return known->second;
    }
    // A rule name of its own, from the last segment of the reference, that
    // no rule and no other reference has yet: two targets never share a rule.
    std::string base = ref.substr(ref.find_last_of('/') + 1);
    base             = clean_rule_name(base);
    // A definition called "string" is given "string-", so that it cannot take the place of the
    // built-in rule. A last segment that is empty becomes "-".
    if (base.empty() || is_reserved_name(base)) {
        base += "-";
    }
    std::string ref_name = base;
    for (int i = 0; _rules.count(ref_name) || _ref_names_taken.count(ref_name); i++) {
        ref_name = base + std::to_string(i);
    }
    // The name is recorded before the target is visited. A reference to the same target from
    // inside it then finds this entry and returns the name, where it would otherwise start the
    // conversion over again.
    _ref_names[ref] = ref_name;
    _ref_names_taken.insert(ref_name);

    const auto it = _refs.find(ref);
    if (it == _refs.end()) {
        // unsupported or unresolved: reported already, the conversion fails
        return ref_name;
    }
    const json resolved = it->second;
    _refs_being_resolved.insert(ref);
    // The visit may store its rule under another name: a target of {"type": "string"} gives back
    // the shared "string" rule instead of ref_name.
    const std::string result = visit_checked(resolved, ref_name);
    _refs_being_resolved.erase(ref);
    if (result != ref_name && _refs_recursive.count(ref)) {
        // the references made meanwhile name the rule ref_name
        _add_rule(ref_name, result);
        return ref_name;
    }
    // Later references go straight to the rule that was really produced. This is possible because
    // no rule written so far mentions ref_name.
    _ref_names[ref] = result;
    return result;
}

// ---- unions, constants, objects -----------------------------------------------

std::string SchemaConverter::_generate_union_rule(const std::string & name, const std::vector<json> & alt_schemas) {
    // Each alternative becomes a rule of its own, "item-0" and "item-1" under the name "item", or
    // "alternative-0" at the top. The joined text has no parentheses, so it must be stored as a
    // rule of its own, as the callers do.
    std::vector<std::string> rules;
    for (size_t i = 0; i < alt_schemas.size(); i++) {
        rules.push_back(visit_checked(alt_schemas[i], name + (name.empty() ? "alternative-" : "-") + std::to_string(i)));
    }
    return join(rules, " | ");
}

std::string SchemaConverter::_generate_constant_rule(const json & value) {
    // The literal is the library's compact JSON text of the value, so the constant "a" is matched
    // with its quotation marks and a constant object without white space between its parts. The
    // callers append the "space" rule.
    return format_literal(value.dump());
}

// Builds the key rule for additional properties: a quoted string other than the listed names. A
// grammar has no "not", so the trie is walked and at each point the text must leave the names or
// run past one. For the single name "a" the choices are: a followed by more characters, another
// first character, an escape, or nothing at all.
std::string SchemaConverter::_not_strings(const std::vector<std::string> & strings) {
    // The trie holds the names as they are written inside a JSON string, in
    // units of one character each: a plain byte or a whole escape sequence.
    struct TrieNode {
        std::map<std::string, TrieNode> children;
        bool                            is_end_of_string = false;
    };
    TrieNode trie;
    for (const std::string & s : strings) {
        const std::string encoded = json(s).dump();
        // The library's serialisation adds the surrounding quotation marks, which are dropped here
        // since the rule writes its own.
        const std::string content = encoded.substr(1, encoded.size() - 2);
        TrieNode *        node    = &trie;
        for (size_t i = 0; i < content.size();) {
            size_t next = i;
            if (content[i] == '\\') {
                next += content[i + 1] == 'u' ? 6 : 2;
            } else {
                read_code_point(content, next);
            }
            node = &node->children[content.substr(i, next - i)];
            i    = next;
        }
        // The mark is needed besides the children because one name may be the start of another, as
        // with "ab" and "abc".
        node->is_end_of_string = true;
    }

    const std::string char_rule = _add_primitive("char", PRIMITIVE_RULES.at("char"));

    // The units sort as signed bytes, so that bytes above 0x7F come first.
    auto unit_less = [](const std::string & a, const std::string & b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](char x, char y) { return (signed char) x < (signed char) y; });
    };

    std::ostringstream out;
    out << "[\"] ( ";
    // An explicit stack instead of recursion: names may be long.
    struct frame {
        // One trie node being written: units are its outgoing units in sorted order, next is the
        // index of the one to write next, and rejects gathers the plain characters already
        // written, for the negated class that closes the node.
        const TrieNode *         node;
        std::vector<std::string> units;
        size_t                   next;
        std::string              rejects;
    };
    auto start = [&](const TrieNode & node) {
        frame f{ &node, {}, 0, "" };
        for (const auto & kv : node.children) {
            f.units.push_back(kv.first);
        }
        std::sort(f.units.begin(), f.units.end(), unit_less);
        return f;
    };
    std::vector<frame> stack;
    if (trie.children.empty()) {
        // only the empty string is refused: any non-empty string remains
        out << char_rule << "+";
    } else {
        stack.push_back(start(trie));
    }
    while (!stack.empty()) {
        // f refers into the stack, so it must not be used after the push further down, which can
        // move the frames. The push is the last step of its pass, and the next pass takes a new
        // reference.
        frame & f = stack.back();
        if (f.next == f.units.size()) {
            // any other character, raw or as an escape that no name
            // continues with here
            out << " | [^\"\\\\\\x7F\\x00-\\x1F" << f.rejects << "] " << char_rule << "*";
            std::string escapes;
            bool        u_escape = true;
            for (const char e : std::string("\"\\bfnrt")) {
                // An escape that some name continues with has its own branch, so it is left out of
                // the general class. Otherwise that class would admit the very name to be refused.
                if (!f.node->children.count(std::string("\\") + e)) {
                    escapes += e == '\\' ? "\\\\" : std::string(1, e);
                }
            }
            for (const auto & kv : f.node->children) {
                u_escape = u_escape && kv.first.compare(0, 2, "\\u") != 0;
            }
            if (!escapes.empty() || u_escape) {
                std::vector<std::string> tails;
                if (!escapes.empty()) {
                    tails.push_back("[" + escapes + "]");
                }
                if (u_escape) {
                    tails.push_back("\"u\" [0-9a-fA-F]{4}");
                }
                out << " | [\\\\] (" << join(tails, " | ") << ") " << char_rule << "*";
            }
            stack.pop_back();
            if (!stack.empty()) {
                // The parent's next was already moved on, so next - 1 is the unit whose group has
                // just been finished.
                const TrieNode & child = stack.back().node->children.at(stack.back().units[stack.back().next - 1]);
                out << ")";
                // Stopping at this point is allowed when the text so far is just the start of a
                // name: with "abc" listed, "ab" is a valid key. With "ab" listed too, the group
                // stays mandatory and more characters must follow.
                if (!child.is_end_of_string) {
                    out << "?";
                }
            }
            continue;
        }
        const std::string & unit  = f.units[f.next++];
        const TrieNode &    child = f.node->children.at(unit);
        if (f.next > 1) {
            out << " | ";
        }
        if (unit[0] != '\\') {
            size_t         at = 0;
            const uint32_t cp = read_code_point(unit, at);
            // The character goes into both the branch for the names that contain it and the list
            // of characters that the closing negated class excludes.
            f.rejects += class_char(cp);
            out << "[" << class_char(cp) << "]";
        } else {
            out << format_literal(unit);
        }
        if (!child.children.empty()) {
            out << " (";
            stack.push_back(start(child));
        } else if (child.is_end_of_string) {
            // A complete name with no longer name behind it needs at least one more character,
            // which makes the key differ from it.
            out << " " << char_rule << "+";
        }
    }
    out << " )";
    // The empty key is admitted by making everything between the quotation marks optional, unless
    // the empty string is one of the refused names.
    if (!trie.is_end_of_string) {
        out << "?";
    }
    out << " [\"] space";
    return out.str();
}

// Returns the text of an object rule, not a name. Members must come in a fixed order: the required
// ones as listed in properties, then the optional ones as listed, then any additional ones.
std::string SchemaConverter::_build_object_rule(const std::vector<std::pair<std::string, json>> & properties,
                                                const std::unordered_set<std::string> & required,
                                                const std::string & name, const json & additional_properties) {
    std::vector<std::string>                     required_props;
    std::vector<std::string>                     optional_props;
    std::unordered_map<std::string, std::string> prop_kv_rule_names;
    std::vector<std::string>                     prop_names;
    for (const auto & kv : properties) {
        const auto & prop_name   = kv.first;
        const auto & prop_schema = kv.second;

        // The names of nested rules are built from the path, as in "address-street" for a property
        // inside "address". At the top level there is no prefix, and a clash with a built-in name
        // is settled in visit.
        const std::string prop_rule_name = visit_checked(prop_schema, name + (name.empty() ? "" : "-") + prop_name);
        // The "-kv" rule holds the quoted key, the colon and the value, so that the member can be
        // named wherever it may appear in the sequence below.
        prop_kv_rule_names[prop_name]    = _add_rule(name + (name.empty() ? "" : "-") + prop_name + "-kv",
                                                     format_literal(json(prop_name).dump()) + " space \":\" space " +
                                                         prop_rule_name);
        if (required.find(prop_name) != required.end()) {
            required_props.push_back(prop_name);
        } else {
            optional_props.push_back(prop_name);
        }
        prop_names.push_back(prop_name);
    }
    // Only true or a schema opens the object to further members. An absent value arrives here as
    // null and closes it just as false does.
    if ((additional_properties.is_boolean() && additional_properties.get<bool>()) || additional_properties.is_object()) {
        const std::string sub_name = name + (name.empty() ? "" : "-") + "additional";
        const std::string value_rule =
            additional_properties.is_object() ? visit_checked(additional_properties, sub_name + "-value")
                                              : _add_primitive("value", PRIMITIVE_RULES.at("value"));
        // Without named properties any string serves as a key. With them the key rule refuses
        // those names, so that a named property cannot appear again with an unrelated value.
        const std::string key_rule = prop_names.empty() ? _add_primitive("string", PRIMITIVE_RULES.at("string"))
                                                        : _add_rule(sub_name + "-k", _not_strings(prop_names));
        // No "space" before the colon here, because both possible key rules already end with it.
        prop_kv_rule_names["*"]    = _add_rule(sub_name + "-kv", key_rule + " \":\" space " + value_rule);
        // "*" stands for any number of additional members. It goes last in the list, which places
        // them after every named property.
        optional_props.push_back("*");
    }

    std::string rule = "\"{\" space ";
    for (size_t i = 0; i < required_props.size(); i++) {
        if (i > 0) {
            rule += " \",\" space ";
        }
        rule += prop_kv_rule_names[required_props[i]];
    }

    if (!optional_props.empty()) {
        // One alternative is written for each optional property that may come first, followed by
        // its "-rest" rule. For optional a and b: (a-kv a-rest | b-kv)?, where a-rest is an
        // optional comma with b-kv. No comma can then lead the list, and the rules grow with the
        // number of properties rather than with their combinations.
        rule += " (";
        if (!required_props.empty()) {
            // The comma after the required members belongs to the optional group, so an object
            // with no optional members ends without a trailing comma.
            rule += " \",\" space ( ";
        }

        // Some of optional_props[from..], in order, the first present unless
        // first_is_optional. The "-rest" rules nest one per property; the
        // chain is built from the back so that no call recurses.
        std::vector<std::string> rest_names(optional_props.size() + 1);
        auto text_for = [&](size_t from, bool first_is_optional) {
            const std::string & k             = optional_props[from];
            const std::string & kv_rule_name  = prop_kv_rule_names[k];
            const std::string   comma_ref     = "( \",\" space " + kv_rule_name + " )";
            std::string         res;
            if (first_is_optional) {
                res = comma_ref + (k == "*" ? "*" : "?");
            } else {
                // As the first member present it has no comma before it. Additional members
                // repeat, each further one with its own comma.
                res = kv_rule_name + (k == "*" ? " " + comma_ref + "*" : "");
            }
            // rest_names[from + 1] must be filled by now, which is why the loop below runs from
            // the back.
            if (from + 1 < optional_props.size()) {
                res += " " + rest_names[from + 1];
            }
            return res;
        };
        const std::string prefix = name + (name.empty() ? "" : "-");
        // from takes the values from size - 1 down to 1, and the body is skipped for a single
        // optional property. The rule bears the name of the property before it, since it describes
        // what may follow that one.
        for (size_t from = optional_props.size(); from-- > 1;) {
            rest_names[from] = _add_rule(prefix + optional_props[from - 1] + "-rest", text_for(from, true));
        }

        for (size_t i = 0; i < optional_props.size(); i++) {
            if (i > 0) {
                rule += " | ";
            }
            rule += text_for(i, false);
        }
        if (!required_props.empty()) {
            rule += " )";
        }
        rule += " )?";
    }

    rule += " \"}\" space";
    return rule;
}

// ---- patterns -----------------------------------------------------------------

std::string SchemaConverter::_visit_pattern(const std::string & pattern, const std::string & name) {
    // The grammar matches the string as a whole, so a pattern that may match just a part of it is
    // refused. Without the two anchors the middle is read by the lambdas below, which share one
    // position, i.
    if (!(pattern.size() >= 2 && pattern.front() == '^' && pattern.back() == '$')) {
        _errors.push_back("Pattern must start with '^' and end with '$'");
        return "";
    }
    const std::string sub_pattern = pattern.substr(1, pattern.length() - 2);
    // Text of a repeated item to the rule made for it, so that the same group repeated twice in a
    // pattern is stored once. The size of the map also numbers these rules: name-1, name-2 and so
    // on.
    std::unordered_map<std::string, std::string> sub_rule_ids;

    size_t       i      = 0;
    const size_t length = sub_pattern.length();

    // A literal's text is kept without quotation marks until to_rule adds them, so that neighbours
    // can still be joined. quantified tells that the text already ends in a quantifier, which
    // decides how another one after it is read.
    struct literal_or_rule {
        std::string text;
        bool        is_literal;
        bool        quantified;
    };
    auto to_rule = [&](const literal_or_rule & ls) {
        return ls.is_literal ? "\"" + ls.text + "\"" : ls.text;
    };
    auto get_dot = [&]() { return _add_rule("dot", _dotall ? DOTALL_RULE : DOT_RULE); };

    // The ranges of a class escape ("\d", "\w", "\s"), empty for other letters.
    auto class_escape = [](char c) -> std::vector<std::pair<uint32_t, uint32_t>> {
        switch (c) {
            case 'd': return { { '0', '9' } };
            case 'w': return { { 'a', 'z' }, { 'A', 'Z' }, { '0', '9' }, { '_', '_' } };
            case 's': return { { ' ', ' ' }, { '\t', '\r' } };
            default: return {};
        }
    };

    // The code point of a one-character escape after a backslash at s[j]
    // (j at the character after the backslash), j moved past it; false for
    // an escape this walk does not know.
    auto escaped_char = [&](size_t & j, uint32_t & cp) {
        const char c = sub_pattern[j];
        switch (c) {
            case 'n': cp = '\n'; j++; return true;
            case 't': cp = '\t'; j++; return true;
            case 'r': cp = '\r'; j++; return true;
            case 'f': cp = '\f'; j++; return true;
            case 'v': cp = '\v'; j++; return true;
            case 'x':
            case 'u': {
                const size_t n = c == 'x' ? 2 : 4;
                // j is at the letter, so the last hex digit would be at j + n and must lie inside
                // the pattern. For \x41 the result is 0x41 and j moves on by three.
                if (j + n >= length) {
                    return false;
                }
                uint32_t v = 0;
                for (size_t k = 1; k <= n; k++) {
                    const char h = sub_pattern[j + k];
                    if (!isxdigit((unsigned char) h)) {
                        return false;
                    }
                    v = v * 16 + (uint32_t) (isdigit((unsigned char) h) ? h - '0' : (tolower(h) - 'a' + 10));
                }
                cp = v;
                j += n + 1;
                return true;
            }
            default: break;
        }
        // Unknown letters and digits are refused rather than taken literally, which covers
        // back-references such as \1. j is left unchanged on failure, so the caller has to step
        // over the character.
        if (isalnum((unsigned char) c)) {
            return false;
        }
        cp = read_code_point(sub_pattern, j);
        return true;
    };

    // A class: its ranges, then the grammar that reads one such character as
    // it is written inside a JSON string.
    auto class_rule = [&](const std::vector<std::pair<uint32_t, uint32_t>> & ranges, bool negated) {
        auto covers = [&](uint32_t cp) {
            for (const auto & r : ranges) {
                if (r.first <= cp && cp <= r.second) {
                    return true;
                }
            }
            return false;
        };
        auto range_text = [](uint32_t lo, uint32_t hi) {
            return lo == hi ? class_char(lo) : class_char(lo) + "-" + class_char(hi);
        };
        std::vector<std::string> alts;
        std::string              cls;
        // the characters that a JSON string holds only as escapes
        const std::vector<uint32_t> escaped = { '"', '\\', '\n', '\t', '\r', '\b', '\f' };
        if (negated) {
            for (const auto & r : ranges) {
                cls += range_text(r.first, r.second);
            }
            // The class first shuts out what a JSON string cannot hold raw, then the characters of
            // the pattern's own class. The escaped characters that the pattern does not exclude
            // are given back as separate alternatives.
            alts.push_back("[^\"\\\\\\x7F\\x00-\\x1F" + cls + "]");
            for (uint32_t cp : escaped) {
                if (!covers(cp)) {
                    alts.push_back("\"" + json_string_unit(cp) + "\"");
                }
            }
        } else {
            for (const auto & r : ranges) {
                // the range without the control characters, the quotation
                // mark, the backslash and DEL
                uint32_t lo = std::max<uint32_t>(r.first, 0x20);
                // The cuts are in ascending order, which allows leaving the loop at the first one
                // past the range. The range ! to ~ is cut into !, then # to [, then ] to ~,
                // leaving out the quotation mark and the backslash.
                for (const uint32_t cut : { 0x22u, 0x5Cu, 0x7Fu }) {
                    if (cut < lo) {
                        continue;
                    }
                    if (cut > r.second) {
                        break;
                    }
                    if (cut > lo) {
                        cls += range_text(lo, cut - 1);
                    }
                    lo = cut + 1;
                }
                if (lo <= r.second) {
                    cls += range_text(lo, r.second);
                }
            }
            if (!cls.empty()) {
                alts.push_back("[" + cls + "]");
            }
            // Characters that the cuts removed but the range covers come back in their escaped
            // spelling, so that a class holding a quotation mark matches it as JSON writes it.
            for (uint32_t cp : escaped) {
                if (covers(cp)) {
                    alts.push_back("\"" + json_string_unit(cp) + "\"");
                }
            }
        }
        // Happens for a class that holds nothing but control characters without a short escape,
        // such as [\x01]. The returned class matches nothing; the recorded error already makes the
        // conversion fail.
        if (alts.empty()) {
            _errors.push_back("Empty character class in pattern");
            return std::string("[^\\x00-\\U0010FFFF]");
        }
        // Several alternatives are put in parentheses, so that a quantifier after the class
        // applies to all of them.
        return alts.size() == 1 ? alts[0] : "(" + join(alts, " | ") + ")";
    };

    // "[...]" at i: i moved past its "]".
    auto read_class = [&]() {
        i++; // "["
        bool negated = false;
        if (i < length && sub_pattern[i] == '^') {
            negated = true;
            i++;
        }
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        bool                                       first = true;
        // A "]" directly after the opening, or after "^", is a member of the class and does not
        // close it: []a] holds "]" and "a".
        while (i < length && (sub_pattern[i] != ']' || first)) {
            first = false;
            // one character of the class, or the ranges of a class escape
            uint32_t lo = 0;
            if (sub_pattern[i] == '\\' && i + 1 < length) {
                size_t j   = i + 1;
                auto   esc = class_escape(sub_pattern[j]);
                if (!esc.empty()) {
                    ranges.insert(ranges.end(), esc.begin(), esc.end());
                    i = j + 1;
                    continue;
                }
                // Inside a class \b means backspace. Outside one it is not known to escaped_char
                // and is reported.
                if (sub_pattern[j] == 'b') {
                    lo = '\b';
                    j++;
                } else if (!escaped_char(j, lo)) {
                    _errors.push_back(std::string("Unsupported escape in pattern: \\") + sub_pattern[j]);
                    j++;
                }
                i = j;
            } else {
                lo = read_code_point(sub_pattern, i);
            }
            uint32_t hi = lo;
            // A dash makes a range only when something other than "]" follows it, so in [a-] the
            // dash is a plain member, read on the next pass.
            if (i + 1 < length && sub_pattern[i] == '-' && sub_pattern[i + 1] != ']') {
                i++;
                if (sub_pattern[i] == '\\' && i + 1 < length) {
                    size_t j = i + 1;
                    if (!escaped_char(j, hi)) {
                        _errors.push_back(std::string("Unsupported escape in pattern: \\") + sub_pattern[j]);
                        j++;
                    }
                    i = j;
                } else {
                    hi = read_code_point(sub_pattern, i);
                }
                if (hi < lo) {
                    _errors.push_back("Invalid range in character class: " + utf8_encode(lo) + "-" + utf8_encode(hi));
                    // Shrinking the reversed range to one character lets the walk go on and
                    // collect further errors.
                    hi = lo;
                }
            }
            ranges.emplace_back(lo, hi);
        }
        if (i >= length) {
            _errors.push_back("Unbalanced square brackets");
        }
        i++; // "]"
        return class_rule(ranges, negated);
    };

    // Counts the groups now open. It limits the recursion of transform, and at zero it shows that
    // a ")" has no partner.
    int group_depth = 0;

    // Reads alternatives and items up to the ")" of its group or the end of the pattern, calling
    // itself for each inner group. It is a std::function because a lambda held in an auto variable
    // cannot name itself.
    std::function<literal_or_rule()> transform = [&]() -> literal_or_rule {
        std::vector<literal_or_rule> seq;

        // Joins the items of one level into grammar text, merging neighbouring literals into a
        // single quoted one. A "|" stays an item of its own and passes through unchanged, since it
        // binds as loosely in the grammar as in the pattern.
        auto join_seq = [&]() {
            std::vector<literal_or_rule> ret;
            std::string                  literal;
            auto                         flush_literal = [&]() {
                if (literal.empty()) {
                    return false;
                }
                ret.push_back({ literal, true, false });
                literal.clear();
                return true;
            };
            for (const auto & item : seq) {
                if (item.is_literal) {
                    literal += item.text;
                } else {
                    flush_literal();
                    ret.push_back(item);
                }
            }
            flush_literal();
            std::vector<std::string> results;
            for (const auto & item : ret) {
                results.push_back(to_rule(item));
            }
            return literal_or_rule{ join(results, " "), false, false };
        };

        // The last item of seq, to be quantified; false (with an error)
        // when there is none.
        auto quantifiable = [&](char q) {
            // A quantifier at the start of a group or right after "|" has no item before it. The
            // caller skips it after the error, so seq.back() is not taken from an empty list.
            if (seq.empty() || (!seq.back().is_literal && seq.back().text == "|")) {
                _errors.push_back(std::string("Nothing to repeat before '") + q + "' in pattern");
                return false;
            }
            return true;
        };

        while (i < length) {
            const char c = sub_pattern[i];
            if (c == '.') {
                seq.push_back({ get_dot(), false, false });
                i++;
            } else if (c == '(') {
                i++;
                if (i < length && sub_pattern[i] == '?') {
                    if (i + 1 < length && sub_pattern[i + 1] == ':') {
                        i += 2; // a group that captures nothing reads the same
                    } else {
                        // read on as a plain group: the conversion is incomplete
                        _warnings.push_back("Unsupported pattern syntax");
                        i++;
                    }
                }
                if (group_depth >= MAX_PATTERN_GROUP_DEPTH) {
                    _errors.push_back("Pattern groups nested too deeply (more than " +
                                      std::to_string(MAX_PATTERN_GROUP_DEPTH) + ")");
                    // Moving to the end of the pattern also ends the loops of all enclosing
                    // groups, so the excess depth is reported once.
                    i = length;
                    return literal_or_rule{ "", false, false };
                }
                group_depth++;
                // The inner call consumes the closing parenthesis. The group keeps its own
                // parentheses in the text, so that a following quantifier or an inner "|" stays
                // within its bounds.
                seq.push_back({ "(" + to_rule(transform()) + ")", false, false });
                group_depth--;
            } else if (c == ')') {
                i++;
                // A ")" without an open group is an error, and the walk still ends here as it
                // would at the end of a group.
                if (group_depth == 0) {
                    _errors.push_back("Unbalanced parentheses");
                }
                return join_seq();
            } else if (c == '[') {
                seq.push_back({ read_class(), false, false });
            } else if (c == ']') {
                _errors.push_back("Unbalanced square brackets");
                i++;
            } else if (c == '}') {
                _errors.push_back("Unbalanced curly brackets");
                i++;
            } else if (c == '|') {
                seq.push_back({ "|", false, false });
                i++;
            } else if (c == '*' || c == '+' || c == '?') {
                i++;
                if (!quantifiable(c)) {
                    continue;
                }
                auto & last = seq.back();
                if (last.quantified) {
                    // a lazy or possessive suffix ("*?", "++") reads the same
                    // strings as the quantifier before it
                    if (c == '?' || c == '+') {
                        continue;
                    }
                    // A second quantifier that is not a suffix applies to the whole repetition, so
                    // the item is wrapped first: "a" followed by two stars becomes ("a"*)*.
                    last = { "(" + to_rule(last) + ")", false, false };
                }
                last = { to_rule(last) + c, false, true };
            } else if (c == '{') {
                std::string curly_brackets = std::string(1, c);
                i++;
                // Collects up to and including the closing brace; the first and last characters
                // are cut off again before the counts are split.
                while (i < length && sub_pattern[i] != '}') {
                    curly_brackets += sub_pattern[i];
                    i++;
                }
                if (i < length) {
                    curly_brackets += sub_pattern[i];
                    i++;
                } else {
                    _errors.push_back("Unbalanced curly brackets");
                    continue;
                }
                if (!quantifiable('{')) {
                    continue;
                }
                auto nums      = split(curly_brackets.substr(1, curly_brackets.length() - 2), ",");
                int  min_times = 0;
                int  max_times = INT_MAX;
                try {
                    // One number sets both limits, so {3} means exactly three. With two places an
                    // empty one keeps its default: {2,} has no maximum and {,5} starts at 0.
                    if (nums.size() == 1) {
                        min_times = max_times = std::stoi(nums[0]);
                    } else if (nums.size() != 2) {
                        _errors.push_back("Wrong number of values in curly brackets");
                    } else {
                        if (!nums[0].empty()) {
                            min_times = std::stoi(nums[0]);
                        }
                        if (!nums[1].empty()) {
                            max_times = std::stoi(nums[1]);
                        }
                    }
                } catch (const std::invalid_argument &) {
                    _errors.push_back("Invalid number in curly brackets");
                    return literal_or_rule{ "", false, false };
                } catch (const std::out_of_range &) {
                    _errors.push_back("Number too large in curly brackets");
                    return literal_or_rule{ "", false, false };
                }
                if (min_times < 0 || !check_bounds("a count in curly brackets", min_times, max_times)) {
                    if (min_times < 0) {
                        _errors.push_back("Negative number in curly brackets");
                    }
                    continue;
                }
                auto & last = seq.back();
                if (last.quantified) {
                    last = { "(" + to_rule(last) + ")", false, false };
                }
                std::string sub;
                if (last.is_literal) {
                    sub = "\"" + last.text + "\"";
                } else {
                    // An item that is not a literal gets a rule of its own and the repetition
                    // names it. For (ab){2,3} in a rule called "code", code-1 holds ("ab") and the
                    // text continues with code-1{2,3}.
                    auto it = sub_rule_ids.find(last.text);
                    if (it == sub_rule_ids.end()) {
                        sub = _add_rule(name + "-" + std::to_string(sub_rule_ids.size() + 1), last.text);
                        sub_rule_ids[last.text] = sub;
                    } else {
                        sub = it->second;
                    }
                }
                last = { build_repetition(sub, min_times, max_times), false, true };
            } else if (c == '\\' && i + 1 < length && !class_escape(sub_pattern[i + 1]).empty()) {
                // A class escape outside brackets is written like a class with the same ranges, so
                // \d becomes [0-9].
                seq.push_back({ class_rule(class_escape(sub_pattern[i + 1]), false), false, false });
                i += 2;
            } else {
                // A run of literal characters; a character that a quantifier
                // follows is left to a run of its own, escaped or not, so
                // that the quantifier applies to it alone.
                std::string literal;
                while (i < length) {
                    size_t   j  = i;
                    uint32_t cp = 0;
                    if (sub_pattern[j] == '\\' && j + 1 < length) {
                        j++;
                        // The run ends before a class escape with i still at the backslash, which
                        // the branch above then handles.
                        if (!class_escape(sub_pattern[j]).empty()) {
                            break;
                        }
                        if (!escaped_char(j, cp)) {
                            _errors.push_back(std::string("Unsupported escape in pattern: \\") + sub_pattern[j]);
                            j++;
                            i = j;
                            continue;
                        }
                    } else if (NON_LITERAL_SET.count(sub_pattern[j])) {
                        // Each character of NON_LITERAL_SET has a branch of its own in the loop
                        // outside, so a run begins with a character that it can consume. One added
                        // to the set without such a branch would leave i in place and loop
                        // forever.
                        break;
                    } else {
                        cp = read_code_point(sub_pattern, j);
                    }
                    const bool quantifier_follows =
                        j < length && (sub_pattern[j] == '*' || sub_pattern[j] == '+' || sub_pattern[j] == '?' ||
                                       sub_pattern[j] == '{');
                    // In "abc*" the run stops with "ab" when it sees the star after c. The next
                    // run then holds c alone, and the star is applied to that item only.
                    if (quantifier_follows && !literal.empty()) {
                        break;
                    }
                    literal += json_string_unit(cp);
                    i = j;
                    if (quantifier_follows) {
                        break;
                    }
                }
                if (!literal.empty()) {
                    seq.push_back({ literal, true, false });
                }
            }
        }
        return join_seq();
    };

    const std::string text = to_rule(transform());
    // The parentheses keep the pattern's top-level alternatives between the two quotation marks;
    // without them a "|" would split the whole rule.
    return _add_rule(name, "\"\\\"\" (" + text + ") \"\\\"\" space");
}

// ---- the visitor ----------------------------------------------------------------

std::string SchemaConverter::visit_checked(const json & schema, const std::string & name) {
    // Sub-schemas and reference targets all come through here, so long chains of references are
    // limited along with real nesting. The empty name returned is never used in a finished
    // grammar, as the recorded error makes check_errors throw.
    if (_depth >= MAX_VISIT_DEPTH) {
        _errors.push_back("JSON schema nested too deeply (more than " + std::to_string(MAX_VISIT_DEPTH) +
                          " levels of sub-schemas and references)");
        return "";
    }
    _depth++;
    std::string result = visit(schema, name);
    _depth--;
    return result;
}

// Turns one schema into a rule and returns the name under which it is stored, or an empty name
// after recording an error. The cases are tried in order and the first that fits wins, so the
// specific ones must stay above the general ones: moving the plain object or primitive case up
// would drop properties, patterns and limits.
std::string SchemaConverter::visit(const json & schema, const std::string & name) {
    const json        schema_type   = schema.is_object() && schema.contains("type") ? schema["type"] : json();
    const std::string schema_format = schema.is_object() && schema.contains("format")
                                          ? schema["format"].get<std::string>()
                                          : "";
    // The empty name belongs to the top schema and becomes "root", the start of the grammar. A
    // property called "string" gets the rule "string-". Sub-rules are built from name instead of
    // rule_name, so they carry no "root" prefix.
    const std::string rule_name = is_reserved_name(name) ? name + "-" : name.empty() ? "root" : name;
    auto has = [&](const char * key) { return schema.is_object() && schema.contains(key); };

    // Counts as 32-bit numbers, held in 64 bits for the checks.
    auto int_of = [&](const char * key) { return (int64_t) schema[key].get<int>(); };

    if (has("$ref")) {
        // The rule is just an alias for the target's rule, and other members next to "$ref" have
        // no effect.
        return _add_rule(rule_name, _resolve_ref(schema["$ref"].get<std::string>()));
    }
    // Both keywords give a plain union: a grammar offers alternatives but cannot demand that
    // exactly one of them fits. If both are present, oneOf is the one read.
    if (has("oneOf") || has("anyOf")) {
        std::vector<json> alt_schemas = has("oneOf") ? schema["oneOf"].get<std::vector<json>>()
                                                     : schema["anyOf"].get<std::vector<json>>();
        return _add_rule(rule_name, _generate_union_rule(name, alt_schemas));
    }
    if (schema_type.is_array()) {
        std::vector<json> schema_types;
        for (const auto & t : schema_type) {
            // A list of types becomes one copy of the schema for each type, with the other members
            // kept. ["string", "null"] with a maxLength gives a limited string or null.
            json schema_copy(schema);
            schema_copy["type"] = t;
            schema_types.push_back(schema_copy);
        }
        return _add_rule(rule_name, _generate_union_rule(name, schema_types));
    }
    if (has("const")) {
        return _add_rule(rule_name, _generate_constant_rule(schema["const"]) + " space");
    }
    if (has("enum")) {
        std::vector<std::string> enum_values;
        for (const auto & v : schema["enum"]) {
            enum_values.push_back(_generate_constant_rule(v));
        }
        return _add_rule(rule_name, "(" + join(enum_values, " | ") + ") space");
    }
    // Reads properties in the order of the document, which fixes the order of members in the
    // output. An array gives its indexes as names, and null gives no members.
    const auto object_members = [](const json & props) {
        std::vector<std::pair<std::string, json>> properties;
        if (props.is_object()) {
            for (const auto & prop : props.items()) {
                properties.emplace_back(prop.key(), prop.value());
            }
        } else if (props.is_array()) {
            for (size_t i = 0; i < props.size(); i++) {
                properties.emplace_back(std::to_string(i), props[i]);
            }
        } else if (!props.is_null()) {
            properties.emplace_back("", props);
        }
        return properties;
    };
    // additionalProperties set to true without properties restricts nothing, so it does not select
    // this case. For an explicit object type the general object rule further down then applies.
    if ((schema_type.is_null() || schema_type == "object") &&
        (has("properties") || (has("additionalProperties") && schema["additionalProperties"] != true))) {
        std::unordered_set<std::string> required;
        if (has("required") && schema["required"].is_array()) {
            for (const auto & item : schema["required"]) {
                if (item.is_string()) {
                    // The names only mark members found in properties; a required name that is not
                    // listed there adds no member.
                    required.insert(item.get<std::string>());
                }
            }
        }
        const auto properties = has("properties") ? object_members(schema["properties"])
                                                  : std::vector<std::pair<std::string, json>>();
        return _add_rule(rule_name,
                         _build_object_rule(properties, required, name,
                                            has("additionalProperties") ? schema["additionalProperties"] : json()));
    }
    if ((schema_type.is_null() || schema_type == "object") && has("allOf")) {
        std::unordered_set<std::string>           required;
        std::vector<std::pair<std::string, json>> properties;
        // Collects the properties of all components into one list for a single object rule. It
        // calls itself to look through a reference, hence the std::function.
        std::function<void(const json &, bool)>   add_component;
        add_component = [&](const json & comp_schema, bool is_required) {
            if (comp_schema.is_object() && comp_schema.contains("$ref")) {
                // one level only: a reference to a reference adds nothing
                const auto it = _refs.find(comp_schema["$ref"].get<std::string>());
                if (it != _refs.end() && it->second.is_object() && !it->second.contains("$ref")) {
                    add_component(it->second, is_required);
                }
            } else if (comp_schema.is_object() && comp_schema.contains("properties")) {
                for (const auto & prop : object_members(comp_schema["properties"])) {
                    properties.push_back(prop);
                    if (is_required) {
                        required.insert(prop.first);
                    }
                }
            }
        };
        for (const auto & t : schema["allOf"]) {
            // Properties from an anyOf inside allOf count as optional, whereas those of a direct
            // component are all made required.
            if (t.is_object() && t.contains("anyOf")) {
                for (const auto & tt : t["anyOf"]) {
                    add_component(tt, false);
                }
            } else {
                add_component(t, true);
            }
        }
        // A null for the additional properties closes the merged object to other members.
        return _add_rule(rule_name, _build_object_rule(properties, required, name, json()));
    }
    if ((schema_type.is_null() || schema_type == "array") && (has("items") || has("prefixItems"))) {
        const json items = has("items") ? schema["items"] : schema["prefixItems"];
        // A list of schemas describes a tuple: each position appears exactly once, in order, with
        // its own rule such as "tuple-0", so the array has a fixed length.
        if (items.is_array()) {
            std::string rule = "\"[\" space ";
            for (size_t i = 0; i < items.size(); i++) {
                if (i > 0) {
                    rule += " \",\" space ";
                }
                rule += visit_checked(items[i], name + (name.empty() ? "" : "-") + "tuple-" + std::to_string(i));
            }
            rule += " \"]\" space";
            return _add_rule(rule_name, rule);
        }
        const std::string item_rule_name = visit_checked(items, name + (name.empty() ? "" : "-") + "item");
        const int64_t     min_items      = has("minItems") ? int_of("minItems") : 0;
        const json        max_items_json = has("maxItems") ? schema["maxItems"] : json();
        // A maximum that is missing or not an integer leaves the length open, with INT_MAX as the
        // mark that build_repetition knows.
        const int64_t     max_items      = max_items_json.is_number_integer() ? (int64_t) max_items_json.get<int>() : INT_MAX;
        if (min_items < 0 || max_items < 0) {
            _errors.push_back("Negative minItems or maxItems");
            return "";
        }
        if (!check_bounds("minItems/maxItems", min_items, max_items)) {
            return "";
        }
        // For one to three items this gives the first item and then ("," space item){0,2} between
        // the brackets.
        return _add_rule(rule_name, "\"[\" space " +
                                        build_repetition(item_rule_name, (int) min_items, (int) max_items,
                                                         "\",\" space") +
                                        " \"]\" space");
    }
    if ((schema_type.is_null() || schema_type == "string") && has("pattern")) {
        // A pattern takes precedence over format and length limits, which are not consulted once
        // it is present. It passes rule_name, so a pattern at the top is stored as "root".
        return _visit_pattern(schema["pattern"].get<std::string>(), rule_name);
    }
    if ((schema_type.is_null() || schema_type == "string") && is_uuid_format(schema_format)) {
        // The digit after "uuid" changes only the name of the rule, not what it admits. At the top
        // the content is stored directly as "root"; elsewhere all uses share the rule named after
        // the format.
        return _add_primitive(rule_name == "root" ? "root" : schema_format, PRIMITIVE_RULES.at("uuid"));
    }
    // A format without an entry in the table does not fit here and falls through, so a schema with
    // the explicit type string is then read without regard to its format.
    if ((schema_type.is_null() || schema_type == "string") &&
        STRING_FORMAT_RULES.find(schema_format + "-string") != STRING_FORMAT_RULES.end()) {
        const auto prim_name = schema_format + "-string";
        return _add_rule(rule_name, _add_primitive(prim_name, STRING_FORMAT_RULES.at(prim_name)));
    }
    // The length is counted in matches of the "char" rule, so an escape sequence counts as one
    // character, not by its bytes.
    if (schema_type == "string" && (has("minLength") || has("maxLength"))) {
        const std::string char_rule = _add_primitive("char", PRIMITIVE_RULES.at("char"));
        const int64_t     min_len   = has("minLength") ? int_of("minLength") : 0;
        const int64_t     max_len   = has("maxLength") ? int_of("maxLength") : INT_MAX;
        if (min_len < 0 || max_len < 0) {
            _errors.push_back("Negative minLength or maxLength");
            return "";
        }
        if (!check_bounds("minLength/maxLength", min_len, max_len)) {
            return "";
        }
        return _add_rule(rule_name, "\"\\\"\" " + build_repetition(char_rule, (int) min_len, (int) max_len) +
                                        " \"\\\"\" space");
    }
    if (schema_type == "integer" &&
        (has("minimum") || has("exclusiveMinimum") || has("maximum") || has("exclusiveMaximum"))) {
        // The integer bound that a number bound gives: a fraction is rounded
        // inwards (a minimum of 2.5 is 3), an exclusive bound is moved one
        // step inside, and bounds are read in full, not cut to 32 bits.
        bool in_range = true;
        auto bound_of = [&](const char * key, bool lower, bool exclusive) -> int64_t {
            const json & v = schema[key];
            if (!v.is_number()) {
                return v.get<int>(); // a boolean reads as 0 or 1, anything else raises the library's error
            }
            double d = v.get<double>();
            if (v.is_number_integer() && !v.is_number_unsigned()) {
                d = (double) v.get<int64_t>();
            }
            // An exclusive minimum of 5 gives 6 and one of 5.5 also gives 6, since floor comes
            // before the step. An exclusive maximum of 5.5 gives 5 and one of 5 gives 4.
            d = lower ? (exclusive ? std::floor(d) + 1 : std::ceil(d)) : (exclusive ? std::ceil(d) - 1 : std::floor(d));
            // the integer rules hold at most 16 digits
            if (!(d > -1e15 && d < 1e15)) {
                _errors.push_back(std::string("Integer bound out of range: ") + key + " " + v.dump());
                in_range = false;
                return 0;
            }
            return (int64_t) d;
        };
        // An inclusive bound is preferred when both kinds are present, and INT_MIN marks a missing
        // minimum for build_min_max_int.
        const int64_t min_value = has("minimum")            ? bound_of("minimum", true, false)
                                  : has("exclusiveMinimum") ? bound_of("exclusiveMinimum", true, true)
                                                            : INT_MIN;
        const int64_t max_value = has("maximum")            ? bound_of("maximum", false, false)
                                  : has("exclusiveMaximum") ? bound_of("exclusiveMaximum", false, true)
                                                            : INT_MAX;
        // The bounds are compared only when both are real. A lone minimum of 3000000000 lies above
        // the INT_MAX that marks a missing maximum and would otherwise be reported as impossible.
        const bool both = min_value != INT_MIN && max_value != INT_MAX;
        if (!in_range || (both && !check_bounds("minimum/maximum", min_value, max_value))) {
            return "";
        }
        std::stringstream out;
        // The parentheses hold the alternatives together, so that the closing "space" follows each
        // of them and not just the last.
        out << "(";
        build_min_max_int(min_value, max_value, out);
        out << ") space";
        return _add_rule(rule_name, out.str());
    }
    // A schema with no members at all is read as any object, like the bare type object that has
    // passed all the cases above.
    if (schema.empty() || schema_type == "object") {
        return _add_rule(rule_name, _add_primitive("object", PRIMITIVE_RULES.at("object")));
    }
    if (schema_type.is_string() && PRIMITIVE_RULES.find(schema_type.get<std::string>()) != PRIMITIVE_RULES.end()) {
        const std::string t = schema_type.get<std::string>();
        // At the top the content is stored as "root" itself; elsewhere the shared built-in rule is
        // returned without an alias under rule_name.
        return _add_primitive(rule_name == "root" ? "root" : t, PRIMITIVE_RULES.at(t));
    }
    // What fits no case is recorded with its full text. This includes an unknown type name and
    // members that need a type which is not given.
    _errors.push_back("Unrecognized schema: " + schema.dump());
    return "";
}

// The nesting depth of a JSON value, without recursion.
size_t json_depth(const json & value) {
    // A plain value has depth 1 and each array or object around it adds one. The explicit stack
    // matters because this function runs before the limit is known to hold.
    size_t                                     deepest = 0;
    std::vector<std::pair<const json *, size_t>> stack   = { { &value, 1 } };
    while (!stack.empty()) {
        const auto top = stack.back();
        stack.pop_back();
        deepest = std::max(deepest, top.second);
        // Once the limit is passed the exact depth is of no interest, so the result is then just
        // above the limit rather than the true maximum.
        if (deepest > MAX_SCHEMA_DEPTH) {
            break;
        }
        if (top.first->is_structured()) {
            for (const auto & v : *top.first) {
                stack.emplace_back(&v, top.second + 1);
            }
        }
    }
    return deepest;
}

} // namespace

std::string json_schema_to_grammar(const nlohmann::ordered_json & schema) {
    // The test must come first, as the copy below already recurses through the schema.
    if (json_depth(schema) > MAX_SCHEMA_DEPTH) {
        throw std::runtime_error("JSON schema conversion failed:\nJSON schema nested too deeply (more than " +
                                 std::to_string(MAX_SCHEMA_DEPTH) + " levels)");
    }
    // false makes "." in patterns leave out line feeds and carriage returns.
    SchemaConverter converter(false);
    // resolve_refs rewrites references in place, so it works on a copy and the caller's schema
    // stays unchanged.
    json            copy = schema;
    converter.resolve_refs(copy, "input");
    // The empty name makes this schema the "root" rule, and its returned name is not needed. The
    // errors must be checked before the text is built, because rules may refer to an empty name
    // after a failure.
    converter.visit(copy, "");
    converter.check_errors();
    return converter.format_grammar();
}
