// The grammar text format and its parser: named rules of alternatives,
// sequences, literals, character classes, groups, '.', the repetition
// operators *, +, ?, {m}, {m,}, {m,n} and '#' comments, turned into numbered
// rules of flat element arrays, the form the matching engine walks.
//
// Limits that protect against hostile text (each is a parse error with its
// own message, never a crash or a runaway expansion):
// - a repetition count in {m}, {m,} or {m,n} is at most
//   ORVIK_GRAMMAR_MAX_REPETITION (10000);
// - all repetitions of one grammar together add at most
//   ORVIK_GRAMMAR_MAX_EXPANSION (4194304) elements, so nested or repeated
//   counts cannot multiply past it (what the text itself spells out is
//   bounded by its length);
// - groups nest at most ORVIK_GRAMMAR_MAX_NESTING (512) deep, since each
//   level is one step of the recursive descent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

constexpr int      ORVIK_GRAMMAR_MAX_REPETITION = 10000;
constexpr uint64_t ORVIK_GRAMMAR_MAX_EXPANSION  = 4194304;
constexpr int      ORVIK_GRAMMAR_MAX_NESTING    = 512;

// Kinds of grammar elements; what `value` holds is given for each.
enum orvik_gretype : uint32_t {
    ORVIK_GRETYPE_END            = 0, // end of the rule (last element of every rule); value 0
    ORVIK_GRETYPE_ALT            = 1, // start of the next alternative of the same rule; value 0
    ORVIK_GRETYPE_RULE_REF       = 2, // id of the referenced rule
    ORVIK_GRETYPE_CHAR           = 3, // a code point; starts a positive character element
    ORVIK_GRETYPE_CHAR_NOT       = 4, // a code point; starts an inverted character class
    ORVIK_GRETYPE_CHAR_RNG_UPPER = 5, // inclusive upper bound of a range whose lower bound is the element before
    ORVIK_GRETYPE_CHAR_ALT       = 6, // a further code point (or range start) of the same class
    ORVIK_GRETYPE_CHAR_ANY       = 7, // any code point; value 0
};

struct orvik_grammar_element {
    orvik_gretype type;
    uint32_t      value;
};

static_assert(sizeof(orvik_grammar_element) == 8, "grammar elements are packed pairs of 32-bit values");

inline bool operator==(const orvik_grammar_element & a, const orvik_grammar_element & b) {
    return a.type == b.type && a.value == b.value;
}

// The alternatives of one rule in order, separated by ALT elements and closed
// by one END element; an empty alternative is an ALT right after the previous
// one (or a rule that starts with ALT or is only END).
using orvik_grammar_rule  = std::vector<orvik_grammar_element>;
using orvik_grammar_rules = std::vector<orvik_grammar_rule>; // indexed by rule id

// Parses one grammar text once; the rules are then handed to the engine,
// which copies them, and the parser is discarded.
//
// Rule ids are dense from 0 in order of first appearance of a name (defined
// or referenced). Rules made for groups and repetitions are named after the
// enclosing top-level rule, '_' and their id (root_1, root_2, ...); such a
// name replaces an entry of the same name in `symbol_ids`. Every id is handed
// out once, so a generated rule never takes over another rule's id, even
// when its name replaced a user's entry.
struct orvik_grammar_parser {
    std::map<std::string, uint32_t> symbol_ids;
    orvik_grammar_rules             rules;

    // True when the whole NUL-terminated text was read and validated. On an
    // error it writes "parse: error parsing grammar: <message>" to stderr,
    // empties `rules` and returns false. Text without any rule succeeds with
    // no rules.
    bool parse(const char * src);

    // The first element of every rule, in id order.
    std::vector<const orvik_grammar_element *> c_rules() const;

    // The id of a name, given the next id when the name is new.
    uint32_t get_symbol_id(const char * src, size_t len);

    // A new id for a rule made from a group or repetition inside base_name.
    uint32_t generate_symbol_id(const std::string & base_name);

    // Stores a copy of rule at id, growing `rules` when needed.
    void add_rule(uint32_t rule_id, const orvik_grammar_rule & rule);

    // The steps of the descent: each reads from its position and returns the
    // position after what it read, throwing std::runtime_error on an error.
    const char * parse_rule(const char * src);
    const char * parse_alternates(const char * src, const std::string & rule_name, uint32_t rule_id, bool is_nested);
    const char * parse_sequence(const char * src, const std::string & rule_name, orvik_grammar_rule & rule,
                                bool is_nested);

    // The lexical steps, each returning the position after what it read.
    // Skips spaces, tabs and comments ('#' to the end of the line), and line
    // breaks when newline_ok is set.
    static const char * parse_space(const char * src, bool newline_ok);
    // A name of one or more word characters (a-z, A-Z, 0-9, '-').
    static const char * parse_name(const char * src);
    // One or more decimal digits.
    static const char * parse_int(const char * src);
    // Exactly size hexadecimal digits: their value and the position after them.
    static std::pair<uint32_t, const char *> parse_hex(const char * src, int size);
    // One character of a literal or class (an escape or one UTF-8 character):
    // its code point and the position after it.
    static std::pair<uint32_t, const char *> parse_char(const char * src);

private:
    // Replaces the last item of a sequence (from last_sym_start on) by its
    // repetitions; max_times < 0 is unbounded. pos is where the text goes on,
    // for the messages.
    void handle_repetitions(const std::string & rule_name, orvik_grammar_rule & rule, size_t last_sym_start,
                            int min_times, int max_times, const char * pos);

    // Throws unless every rule is defined and every reference names a defined rule.
    void validate() const;

    // The name of a rule id, for messages.
    std::string name_of(uint32_t rule_id) const;

    uint32_t n_ids_      = 0; // ids handed out so far
    uint64_t n_expanded_ = 0; // elements added by repetitions so far
    int      depth_      = 0; // groups open around the current position
};
