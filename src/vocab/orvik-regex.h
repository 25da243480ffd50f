// A regular-expression engine for the pre-tokenizer expressions: the
// ECMAScript syntax and matching rules (leftmost match, alternatives tried in
// order, greedy and lazy quantifiers, look-ahead), over a sequence of 32-bit
// characters, so the same engine serves byte texts and code-point texts. It
// keeps its backtracking state on the heap, so long inputs never deepen the
// call stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// An expression the engine cannot compile (or a match that exceeds the
// engine's limits); what() says why.
class orvik_regex_error : public std::runtime_error {
public:
    explicit orvik_regex_error(const std::string & what) : std::runtime_error(what) {}
};

class orvik_regex {
public:
    // Compiles an expression given as characters (bytes or code points);
    // throws orvik_regex_error.
    explicit orvik_regex(const std::vector<uint32_t> & pattern);
    ~orvik_regex();

    orvik_regex(orvik_regex &&) noexcept;
    orvik_regex & operator=(orvik_regex &&) noexcept;

    // The successive matches (start, length) in text[begin, end), in the
    // order a standard match iterator finds them: each search starts where
    // the previous match ended; after an empty match a non-empty match at
    // the same place is tried first, then the search moves on by one
    // character. The engine sees only text[begin, end): anchors, word
    // boundaries and look-ahead treat begin and end as the ends of the input.
    std::vector<std::pair<size_t, size_t>> find_all(const uint32_t * text, size_t begin, size_t end) const;

private:
    struct program;
    std::unique_ptr<program> prog_;
};
