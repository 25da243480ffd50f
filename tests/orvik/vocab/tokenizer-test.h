// Helpers of the tokenizer tests: hand-built vocabulary rows and one
// tokenize call through a fresh tokenizer object and session.
#pragma once

#include "orvik-vocab.h"

#include <string>
#include <vector>

namespace tokenizer_test {

// Appends one token to a hand-built vocabulary, keeping its count and text map in step.
inline void add_token(orvik_vocab & vocab, const std::string & text, float score, orvik_token_attr attr) {
    vocab.token_to_id[text] = (orvik_token) vocab.id_to_token.size();
    vocab.id_to_token.push_back({ text, score, attr });
    vocab.n_vocab = (uint32_t) vocab.id_to_token.size();
}

// The tokens of text from a tokenizer object built for the vocabulary.
template <typename Tokenizer, typename Session>
std::vector<orvik_token> tokenize_with(const orvik_vocab & vocab, const std::string & text) {
    const Tokenizer          tokenizer(vocab);
    Session                  session(vocab, tokenizer);
    std::vector<orvik_token> out;
    session.tokenize(text, out);
    return out;
}

} // namespace tokenizer_test
