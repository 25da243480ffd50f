// The grammar matching engine: the set of positions at which a partly
// generated text can still continue inside a grammar (every possible parse is
// kept at once, one stack of rule positions each), the filter that refuses
// the candidate tokens whose text the grammar cannot take next, and the step
// that advances the positions over the text of the chosen token. It works on
// code points and carries an incomplete UTF-8 character from one token to the
// next.
#pragma once

#include "orvik-grammar-parser.h"
#include "orvik.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

struct orvik_vocab;


// The bits of an incomplete UTF-8 character collected so far and the
// continuation bytes still expected: {0, 0} is no pending character,
// n_remain -1 marks an invalid byte sequence.
struct orvik_partial_utf8 {
    uint32_t value;
    int      n_remain;
};

// One parse: the top (last entry) is the character element to match next,
// the entries below it the elements at which to continue after the rules
// entered have ended. An empty stack is a complete parse.
using orvik_grammar_stack  = std::vector<const orvik_grammar_element *>;
using orvik_grammar_stacks = std::vector<orvik_grammar_stack>; // free of duplicates

// A candidate token while the filter runs: its place in the token array, the
// next code point to match inside its 0-terminated code points, and the
// incomplete character at the end of its text.
struct orvik_grammar_candidate {
    size_t             index;
    const uint32_t *   code_points;
    orvik_partial_utf8 partial_utf8;
};

using orvik_grammar_candidates = std::vector<orvik_grammar_candidate>;

struct orvik_grammar_scratch;

struct orvik_grammar {
    const orvik_vocab * vocab; // borrowed; it must outlive the grammar

    // the grammar's own copy of the rules; every stack points into it
    orvik_grammar_rules rules;

    orvik_grammar_stacks stacks;

    orvik_partial_utf8 partial_utf8;

    // Storage the filter reuses from step to step (every token's code
    // points, the candidate list, the search's lists and marks); nothing the
    // grammar's state depends on, so a clone starts with its own.
    std::unique_ptr<orvik_grammar_scratch> scratch;

    orvik_grammar(const orvik_vocab * vocab, orvik_grammar_rules rules, orvik_grammar_stacks stacks,
                  orvik_partial_utf8 partial_utf8);
    ~orvik_grammar();
};

// ---- the grammar's life -------------------------------------------------------

// A grammar from its text, at the start of the rule grammar_root; null after
// one message when the text does not parse (the parser's line), has no rule
// ("failed to parse grammar"), has no rule named root ("grammar does not
// contain a 'root' symbol"), does not define grammar_root, or is left-recursive
// (logged through the library's log).
orvik_grammar * orvik_grammar_init_impl(const orvik_vocab * vocab, const char * grammar_str, const char * grammar_root);

// Releases a grammar; null is ignored.
void orvik_grammar_free_impl(orvik_grammar * grammar);

// A new, independent grammar in the same state.
orvik_grammar * orvik_grammar_clone_impl(const orvik_grammar & grammar);

// Bounds on the parses a grammar keeps at once: a step whose stack set would
// hold more than ORVIK_GRAMMAR_MAX_STACK_ELEMENTS elements over all its
// stacks, or whose expansion would take more than
// ORVIK_GRAMMAR_MAX_EXPANSION_STEPS steps, is refused with an
// orvik_grammar_limit_error (init returns null after logging it; apply and
// accept throw, accept leaving the grammar as it was). Grammars of real use
// stay orders of magnitude below (a JSON grammar over a 32000-token
// vocabulary takes a few thousand steps per apply and keeps about a hundred
// elements); hostile ones (thousands of optional items in a row, repetitions
// of repetitions, ambiguous recursion) would otherwise take seconds to
// minutes per token.
constexpr size_t ORVIK_GRAMMAR_MAX_STACK_ELEMENTS  = 1 << 15;
constexpr size_t ORVIK_GRAMMAR_MAX_EXPANSION_STEPS = 1 << 18;

// The refusal of a step past those bounds: unlike a token the grammar does
// not allow, it says nothing about the token, only that the grammar keeps
// too many parses to go on.
struct orvik_grammar_limit_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Sets the logit of every candidate the grammar cannot take next to minus
// infinity; the array is neither reordered nor resized. End-of-generation
// tokens pass only where a parse is complete; tokens with empty text never
// pass. A token id outside the vocabulary throws std::out_of_range before
// anything is changed.
void orvik_grammar_apply_impl(const orvik_grammar & grammar, orvik_token_data_array * cur_p);

// Advances the grammar over the text of token. A token that apply would
// refuse at this point (including an end-of-generation token before a parse
// is complete, a token with empty text or invalid UTF-8) throws
// std::runtime_error naming the token's id and text and leaves the grammar
// exactly as it was, so that apply and accept go on working.
void orvik_grammar_accept_impl(orvik_grammar & grammar, orvik_token token);

// ---- the steps ----------------------------------------------------------------

// END and ALT end a sequence.
bool orvik_grammar_is_end_of_sequence(const orvik_grammar_element * pos);

// The code points of text (read up to its first NUL byte), continuing the
// incomplete character partial_start, with a terminating 0, and the
// incomplete character at the end. Invalid UTF-8 gives the single code point
// 0 and {0, -1}.
std::pair<std::vector<uint32_t>, orvik_partial_utf8> decode_utf8(const char * text, orvik_partial_utf8 partial_start);

// Whether the character element at pos takes chr, and the element after the
// character element.
std::pair<bool, const orvik_grammar_element *> orvik_grammar_match_char(const orvik_grammar_element * pos,
                                                                        uint32_t                      chr);

// Whether the incomplete character can still become one the element at pos takes.
bool orvik_grammar_match_partial_char(const orvik_grammar_element * pos, orvik_partial_utf8 partial_utf8);

// Adds to new_stacks (without duplicates) every stack with a character
// element or nothing on top that the stack reaches through rule references.
void orvik_grammar_advance_stack(const orvik_grammar_rules & rules, const orvik_grammar_stack & stack,
                                 orvik_grammar_stacks & new_stacks);

// The stacks after the character chr; complete parses take no character.
void orvik_grammar_accept(const orvik_grammar_rules & rules, const orvik_grammar_stacks & stacks, uint32_t chr,
                          orvik_grammar_stacks & stacks_new);

// The candidates that no stack can take whole (a candidate passes when one
// stack takes all its code points and, if its text ends inside a character,
// can still take that character). stacks must not be empty.
orvik_grammar_candidates orvik_grammar_reject_candidates(const orvik_grammar_rules &      rules,
                                                         const orvik_grammar_stacks &     stacks,
                                                         const orvik_grammar_candidates & candidates);

// The same for one stack.
orvik_grammar_candidates orvik_grammar_reject_candidates_for_stack(const orvik_grammar_rules &      rules,
                                                                   const orvik_grammar_stack &      stack,
                                                                   const orvik_grammar_candidates & candidates);

// The index of the first rule from which a rule can be reached again at the
// left edge of its own expansion (through rules that may match nothing), or
// -1 when the grammar has no left recursion.
int64_t orvik_grammar_find_left_recursion(const orvik_grammar_rules & rules);
