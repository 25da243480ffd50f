// The grammar parser: a recursive descent over the text (rules, alternatives,
// sequences, items and characters), the expansion of repetitions into
// generated rules, and the validation of the finished rule set.
#include "orvik-grammar-parser.h"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

namespace {

// Compares the range directly, so the result does not depend on the locale and negative char
// values are no problem.
bool is_digit_char(char c) {
    return '0' <= c && c <= '9';
}

// The underscore is not a word character. generate_symbol_id relies on this to keep its names
// apart from those read by parse_name.
bool is_word_char(char c) {
    return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || c == '-' || is_digit_char(c);
}

// One UTF-8 character of the text. The lead byte's high four bits give the
// length; continuation bytes are not checked, and a NUL byte ends the
// character early, so nothing past the text is read.
std::pair<uint32_t, const char *> decode_utf8_char(const char * src) {
    // Indexed by the lead byte's high four bits: 12 and 13 start two bytes, 14 three and 15 four.
    // A continuation byte in the lead position (8 to 11) counts as a character of its own.
    static const int lookup[] = { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4 };
    const uint8_t    first    = static_cast<uint8_t>(*src);
    const int        len      = lookup[first >> 4];
    // Clears the length marker of the lead byte. For the bytes C3 A9 the length is 2 and the mask
    // 3F, which leaves 3; the loop then gives 3 * 64 + 41 = 233.
    const uint8_t    mask     = static_cast<uint8_t>((1 << (8 - len)) - 1);
    uint32_t         value    = first & mask;
    const char *     end      = src + len;
    const char *     pos      = src + 1;
    for (; pos < end && *pos; pos++) {
        value = (value << 6) + (static_cast<uint8_t>(*pos) & 0x3F);
    }
    return { value, pos };
}

// A repetition count: decimal digits, saturated so that any length of digits
// is read without overflow, and refused above the limit.
int parse_count(const char * src, const char * end) {
    int value = 0;
    for (const char * pos = src; pos < end; pos++) {
        // The range must hold digits only, which the callers ensure by taking its end from
        // parse_int.
        value = value * 10 + (*pos - '0');
        if (value > ORVIK_GRAMMAR_MAX_REPETITION) {
            throw std::runtime_error("repetition count above " + std::to_string(ORVIK_GRAMMAR_MAX_REPETITION) +
                                     " at " + src);
        }
    }
    return value;
}

} // namespace

// ---- lexical steps ----------------------------------------------------------

const char * orvik_grammar_parser::parse_space(const char * src, bool newline_ok) {
    // A comment is skipped up to its line end but not past it. The line end itself is consumed
    // only with newline_ok, so a comment behind a rule does not hide the newline that ends this
    // rule. The result may equal src, since no space is required.
    const char * pos = src;
    while (*pos == ' ' || *pos == '\t' || *pos == '#' || (newline_ok && (*pos == '\r' || *pos == '\n'))) {
        if (*pos == '#') {
            while (*pos && *pos != '\r' && *pos != '\n') {
                pos++;
            }
        } else {
            pos++;
        }
    }
    return pos;
}

namespace {

// The end of one or more characters of a kind; none is the error "expecting <what> at <rest>".
const char * parse_run(const char * src, bool (*is_kind)(char), const char * what) {
    const char * pos = src;
    // Neither kind of character includes NUL, so the scan stops at the end of the text by itself.
    while (is_kind(*pos)) {
        pos++;
    }
    if (pos == src) {
        throw std::runtime_error(std::string("expecting ") + what + " at " + src);
    }
    return pos;
}

} // namespace

const char * orvik_grammar_parser::parse_name(const char * src) {
    return parse_run(src, is_word_char, "name");
}

const char * orvik_grammar_parser::parse_int(const char * src) {
    return parse_run(src, is_digit_char, "integer");
}

std::pair<uint32_t, const char *> orvik_grammar_parser::parse_hex(const char * src, int size) {
    const char * pos   = src;
    const char * end   = src + size;
    uint32_t     value = 0;
    // The NUL test keeps the scan inside the text when fewer than size characters are left. Eight
    // digits, the longest form used, exactly fill the 32 bits; "41" gives 4 * 16 + 1 = 65.
    for (; pos < end && *pos; pos++) {
        value <<= 4;
        const char c = *pos;
        if ('a' <= c && c <= 'f') {
            value += c - 'a' + 10;
        } else if ('A' <= c && c <= 'F') {
            value += c - 'A' + 10;
        } else if ('0' <= c && c <= '9') {
            value += c - '0';
        } else {
            break;
        }
    }
    // Too few digits are an error and not a shorter number, whether the text ended or another
    // character came in between.
    if (pos != end) {
        throw std::runtime_error("expecting " + std::to_string(size) + " hex chars at " + src);
    }
    return { value, pos };
}

std::pair<uint32_t, const char *> orvik_grammar_parser::parse_char(const char * src) {
    if (*src == '\\') {
        // A backslash at the very end of the text puts NUL here, which falls to the default case
        // and is refused.
        switch (src[1]) {
            case 'x':
                return parse_hex(src + 2, 2);
            case 'u':
                return parse_hex(src + 2, 4);
            case 'U':
                return parse_hex(src + 2, 8);
            case 't':
                return { '\t', src + 2 };
            case 'r':
                return { '\r', src + 2 };
            case 'n':
                return { '\n', src + 2 };
            case '\\':
            case '"':
            case '[':
            case ']':
                // These characters have a meaning in literals or classes, so the escape returns
                // them as plain values.
                return { static_cast<uint8_t>(src[1]), src + 2 };
            default:
                throw std::runtime_error(std::string("unknown escape at ") + src);
        }
    }
    if (*src) {
        return decode_utf8_char(src);
    }
    throw std::runtime_error("unexpected end of input");
}

// ---- symbols and rules ------------------------------------------------------

uint32_t orvik_grammar_parser::get_symbol_id(const char * src, size_t len) {
    // An id is handed out at the first sight of a name, be it a definition or a reference, so
    // rules can refer to later ones. If the name is known, emplace changes nothing and the
    // existing id is returned.
    const auto result = symbol_ids.emplace(std::string(src, len), n_ids_);
    if (result.second) {
        n_ids_++;
    }
    return result.first->second;
}

uint32_t orvik_grammar_parser::generate_symbol_id(const std::string & base_name) {
    const uint32_t next_id = n_ids_++;
    // The id makes the name unique, and the underscore cannot occur in a name read from the text.
    // Under a rule "root" the id 3 becomes "root_3".
    symbol_ids[base_name + '_' + std::to_string(next_id)] = next_id;
    return next_id;
}

void orvik_grammar_parser::add_rule(uint32_t rule_id, const orvik_grammar_rule & rule) {
    // Ids are given out before their rules are finished, so rules may arrive out of order. The
    // gaps stay empty, and validate takes an empty entry for an undefined rule.
    if (rules.size() <= rule_id) {
        rules.resize(rule_id + 1);
    }
    // A second definition of the same name has the same id and replaces the first.
    rules[rule_id] = rule;
}

std::string orvik_grammar_parser::name_of(uint32_t rule_id) const {
    // The table is keyed by name, so finding an id means a full walk; this serves only the text of
    // an error.
    for (const auto & kv : symbol_ids) {
        if (kv.second == rule_id) {
            return kv.first;
        }
    }
    // a user rule whose name a generated rule took over has no entry left
    return std::to_string(rule_id);
}

std::vector<const orvik_grammar_element *> orvik_grammar_parser::c_rules() const {
    std::vector<const orvik_grammar_element *> ret;
    ret.reserve(rules.size());
    for (const auto & rule : rules) {
        // The pointers lead into the parser's own rules, so they hold only while the parser lives
        // and its rules are not changed. Each array ends at its END element, as no length is
        // passed along.
        ret.push_back(rule.data());
    }
    return ret;
}

// ---- the descent --------------------------------------------------------------

void orvik_grammar_parser::handle_repetitions(const std::string & rule_name, orvik_grammar_rule & rule,
                                              size_t last_sym_start, int min_times, int max_times,
                                              const char * pos) {
    // Nothing stands before the operator at the start of a sequence. An empty literal or class
    // also lands here, because it added no element.
    if (last_sym_start == rule.size()) {
        throw std::runtime_error(std::string("expecting preceding item to */+/?/{ at ") + pos);
    }

    // the last item S
    const orvik_grammar_rule prev_rule(rule.begin() + last_sym_start, rule.end());
    // The number of optional rules: 2 for S{1,3}, 0 for S{2}, and a single one for an unbounded
    // tail.
    const int                n_opt = max_times < 0 ? 1 : max_times - min_times;

    // Everything this adds is counted before it is made: the min - 1 further
    // copies of S and one rule of S plus three elements per optional round.
    const uint64_t item   = prev_rule.size();
    const uint64_t copies = min_times > 0 ? (uint64_t) (min_times - 1) * item : 0;
    const uint64_t chain  = n_opt > 0 ? (uint64_t) n_opt * (item + 3) + 1 : 0;
    n_expanded_ += copies + chain;
    if (n_expanded_ > ORVIK_GRAMMAR_MAX_EXPANSION) {
        throw std::runtime_error("repetitions expand the grammar beyond " +
                                 std::to_string(ORVIK_GRAMMAR_MAX_EXPANSION) + " elements at " + pos);
    }

    // With a minimum of zero the mandatory S is taken out again, leaving only the reference to the
    // optional chain. Otherwise the S already in the rule is the first copy, so the loop adds one
    // less than the minimum.
    if (min_times == 0) {
        rule.resize(last_sym_start);
    } else {
        for (int i = 1; i < min_times; i++) {
            rule.insert(rule.end(), prev_rule.begin(), prev_rule.end());
        }
    }

    // S{m,n} ends in a chain of n - m optional rules, each S followed by the
    // one made before it (R2 ::= S R1 | ); an unbounded tail is one rule that
    // refers to itself (R ::= S R | ).
    uint32_t           last_rec_rule_id = 0;
    orvik_grammar_rule rec_rule(prev_rule);
    for (int i = 0; i < n_opt; i++) {
        // Cuts off the tail of the previous round, so that each rule starts again from S alone.
        rec_rule.resize(prev_rule.size());
        const uint32_t rec_rule_id = generate_symbol_id(rule_name);
        // The first rule of a bounded chain gets no reference, which is what ends the chain. For
        // S{0,2} this gives R1 ::= S | and R2 ::= S R1 |, and the calling rule refers to R2.
        if (i > 0 || max_times < 0) {
            rec_rule.push_back({ ORVIK_GRETYPE_RULE_REF, max_times < 0 ? rec_rule_id : last_rec_rule_id });
        }
        // An ALT directly followed by END is an empty alternative; it is what makes the round
        // optional.
        rec_rule.push_back({ ORVIK_GRETYPE_ALT, 0 });
        rec_rule.push_back({ ORVIK_GRETYPE_END, 0 });
        // Growing the rule list here does not disturb rule, which is a local of parse_alternates
        // and not an entry of that list.
        add_rule(rec_rule_id, rec_rule);
        last_rec_rule_id = rec_rule_id;
    }
    if (n_opt > 0) {
        rule.push_back({ ORVIK_GRETYPE_RULE_REF, last_rec_rule_id });
    }
}

const char * orvik_grammar_parser::parse_sequence(const char * src, const std::string & rule_name,
                                                  orvik_grammar_rule & rule, bool is_nested) {
    // Marks where the latest item begins, so that a repetition knows what to copy. It starts at
    // the end of the rule, which keeps an operator right after '|' from reaching into the previous
    // alternative.
    size_t       last_sym_start = rule.size();
    const char * pos            = src;

    while (*pos) {
        if (*pos == '"') { // literal
            pos++;
            last_sym_start = rule.size();
            // An escaped quote is consumed whole by parse_char, so only a bare one ends the
            // literal. The entire literal is one item: "ab"+ repeats both characters.
            while (*pos != '"') {
                if (!*pos) {
                    throw std::runtime_error("unexpected end of input");
                }
                const auto char_pair = parse_char(pos);
                pos                  = char_pair.second;
                rule.push_back({ ORVIK_GRETYPE_CHAR, char_pair.first });
            }
            // Only inside a group may the space after an item run over line ends. At the top level
            // the newline stays, matches no branch and so ends the sequence.
            pos = parse_space(pos + 1, is_nested);
        } else if (*pos == '[') { // character class
            pos++;
            orvik_gretype start_type = ORVIK_GRETYPE_CHAR;
            if (*pos == '^') {
                pos++;
                start_type = ORVIK_GRETYPE_CHAR_NOT;
            }
            last_sym_start = rule.size();
            while (*pos != ']') {
                if (!*pos) {
                    throw std::runtime_error("unexpected end of input");
                }
                const auto    char_pair = parse_char(pos);
                pos                     = char_pair.second;
                // The first element carries the kind of the class and the others are added to it.
                // [^0-9a] becomes CHAR_NOT '0', CHAR_RNG_UPPER '9' and CHAR_ALT 'a'.
                orvik_gretype type      = last_sym_start < rule.size() ? ORVIK_GRETYPE_CHAR_ALT : start_type;
                rule.push_back({ type, char_pair.first });
                // A dash directly before the closing bracket is an ordinary character, so [a-]
                // matches 'a' or '-'.
                if (pos[0] == '-' && pos[1] != ']') {
                    if (!pos[1]) {
                        throw std::runtime_error("unexpected end of input");
                    }
                    const auto endchar_pair = parse_char(pos + 1);
                    pos                     = endchar_pair.second;
                    rule.push_back({ ORVIK_GRETYPE_CHAR_RNG_UPPER, endchar_pair.first });
                }
            }
            pos = parse_space(pos + 1, is_nested);
        } else if (is_word_char(*pos)) { // rule reference
            const char *   name_end    = parse_name(pos);
            // The referenced rule need not exist yet; validate checks this once the whole text is
            // read.
            const uint32_t ref_rule_id = get_symbol_id(pos, name_end - pos);
            pos                        = parse_space(name_end, is_nested);
            last_sym_start             = rule.size();
            rule.push_back({ ORVIK_GRETYPE_RULE_REF, ref_rule_id });
        } else if (*pos == '(') { // grouping
            // each open group is one more level of this descent
            if (depth_ >= ORVIK_GRAMMAR_MAX_NESTING) {
                throw std::runtime_error("groups nested deeper than " + std::to_string(ORVIK_GRAMMAR_MAX_NESTING) +
                                         " at " + pos);
            }
            depth_++;
            pos                        = parse_space(pos + 1, true);
            // The group becomes a rule of its own, named after the enclosing one, and this
            // sequence keeps just one reference to it. A repetition of the group therefore copies
            // a single element, however large the group is.
            const uint32_t sub_rule_id = generate_symbol_id(rule_name);
            pos                        = parse_alternates(pos, rule_name, sub_rule_id, true);
            depth_--;
            last_sym_start = rule.size();
            rule.push_back({ ORVIK_GRETYPE_RULE_REF, sub_rule_id });
            // parse_alternates returns at the first character it cannot use, so a missing
            // parenthesis shows up here.
            if (*pos != ')') {
                throw std::runtime_error(std::string("expecting ')' at ") + pos);
            }
            pos = parse_space(pos + 1, is_nested);
        } else if (*pos == '.') { // any char
            last_sym_start = rule.size();
            rule.push_back({ ORVIK_GRETYPE_CHAR_ANY, 0 });
            pos = parse_space(pos + 1, is_nested);
        } else if (*pos == '*' || *pos == '+' || *pos == '?') {
            const char op = *pos;
            pos           = parse_space(pos + 1, is_nested);
            // After this call last_sym_start still marks the start of the expanded item, so
            // another operator behind it applies to the whole result.
            handle_repetitions(rule_name, rule, last_sym_start, op == '+' ? 1 : 0, op == '?' ? 1 : -1, pos);
        } else if (*pos == '{') {
            pos = parse_space(pos + 1, is_nested);
            if (!is_digit_char(*pos)) {
                throw std::runtime_error(std::string("expecting an int at ") + pos);
            }
            const char * int_end   = parse_int(pos);
            const int    min_times = parse_count(pos, int_end);
            pos                    = parse_space(int_end, is_nested);

            // Stays -1, meaning no upper limit, only for the form {m,}. The form {m} sets both
            // bounds to m.
            int max_times = -1;
            if (*pos == '}') {
                max_times = min_times;
                pos       = parse_space(pos + 1, is_nested);
            } else if (*pos == ',') {
                pos = parse_space(pos + 1, is_nested);
                if (is_digit_char(*pos)) {
                    int_end   = parse_int(pos);
                    max_times = parse_count(pos, int_end);
                    pos       = parse_space(int_end, is_nested);
                }
                if (*pos != '}') {
                    throw std::runtime_error(std::string("expecting '}' at ") + pos);
                }
                pos = parse_space(pos + 1, is_nested);
            } else {
                throw std::runtime_error(std::string("expecting ',' at ") + pos);
            }
            handle_repetitions(rule_name, rule, last_sym_start, min_times, max_times, pos);
        } else {
            // An unknown character is not an error at this level: it may be '|', ')' or a line
            // end, which the callers judge.
            break;
        }
    }
    return pos;
}

const char * orvik_grammar_parser::parse_alternates(const char * src, const std::string & rule_name, uint32_t rule_id,
                                                    bool is_nested) {
    orvik_grammar_rule rule;
    // The rule is built in a local and stored only when complete, since nested groups add rules of
    // their own meanwhile.
    const char *       pos = parse_sequence(src, rule_name, rule, is_nested);
    while (*pos == '|') {
        rule.push_back({ ORVIK_GRETYPE_ALT, 0 });
        // Line ends are allowed after '|' even at the top level, so a rule can continue on the
        // next line if the bar ends the current one.
        pos = parse_space(pos + 1, true);
        pos = parse_sequence(pos, rule_name, rule, is_nested);
    }
    // The END element is added even to an empty body, so a defined rule is never empty.
    rule.push_back({ ORVIK_GRETYPE_END, 0 });
    add_rule(rule_id, rule);
    return pos;
}

const char * orvik_grammar_parser::parse_rule(const char * src) {
    const char *      name_end = parse_name(src);
    const char *      pos      = parse_space(name_end, false);
    const size_t      name_len = name_end - src;
    const uint32_t    rule_id  = get_symbol_id(src, name_len);
    const std::string name(src, name_len);

    // The tests run left to right and stop at the first mismatch, so a text that ends early is not
    // read beyond its NUL.
    if (!(pos[0] == ':' && pos[1] == ':' && pos[2] == '=')) {
        throw std::runtime_error(std::string("expecting ::= at ") + pos);
    }
    pos = parse_space(pos + 3, true);

    pos = parse_alternates(pos, name, rule_id, false);

    // A rule has to end at a line end or at the end of the text; "\r\n" counts as one line end. A
    // stray ')' at the top level is reported here.
    if (*pos == '\r') {
        pos += pos[1] == '\n' ? 2 : 1;
    } else if (*pos == '\n') {
        pos++;
    } else if (*pos) {
        throw std::runtime_error(std::string("expecting newline or end at ") + pos);
    }
    return parse_space(pos, true);
}

void orvik_grammar_parser::validate() const {
    for (const auto & rule : rules) {
        // This catches an id that was given to a reference but never defined, when a later id made
        // the list grow past it.
        if (rule.empty()) {
            throw std::runtime_error("Undefined rule");
        }
        for (const auto & elem : rule) {
            if (elem.type == ORVIK_GRETYPE_RULE_REF) {
                // The size test must come first: the highest ids may belong to undefined names,
                // for which the list has no entry.
                if (elem.value >= rules.size() || rules[elem.value].empty()) {
                    throw std::runtime_error("Undefined rule identifier '" + name_of(elem.value) + "'");
                }
            }
        }
    }
}

bool orvik_grammar_parser::parse(const char * src) {
    try {
        // Each round of the loop consumes at least a name or throws, so it ends. A text of nothing
        // but space and comments adds no rule and counts as success.
        const char * pos = parse_space(src, true);
        while (*pos) {
            pos = parse_rule(pos);
        }
        // Possible only after the last rule, because references may point forward.
        validate();
    } catch (const std::exception & err) {
        fprintf(stderr, "%s: error parsing grammar: %s\n", "parse", err.what());
        // Drops the rules finished before the error, so a failed parse never leaves a partial
        // grammar behind.
        rules.clear();
        return false;
    }
    return true;
}
