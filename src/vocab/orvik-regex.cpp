// The expression engine (not built yet).
#include "orvik-regex.h"

struct orvik_regex::program {};

orvik_regex::orvik_regex(const std::vector<uint32_t> & pattern) {
    throw orvik_regex_error("the expression engine is not built yet");
}

orvik_regex::~orvik_regex() = default;
orvik_regex::orvik_regex(orvik_regex &&) noexcept = default;
orvik_regex & orvik_regex::operator=(orvik_regex &&) noexcept = default;

std::vector<std::pair<size_t, size_t>> orvik_regex::find_all(const uint32_t * text, size_t begin, size_t end) const {
    return {};
}
