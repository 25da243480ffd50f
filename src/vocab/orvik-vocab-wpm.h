// The word-piece tokenizer: normalise, cut into words, cover each word
// (written with a leading U+2581) by the longest matching tokens.
#pragma once

#include "orvik-vocab.h"

#include <string>
#include <vector>

struct llm_tokenizer_wpm : llm_tokenizer {
    explicit llm_tokenizer_wpm(const orvik_vocab & vocab) {}
};

struct llm_tokenizer_wpm_session {
    explicit llm_tokenizer_wpm_session(const orvik_vocab & vocab) : vocab(vocab) {}

    // Appends the tokens of one piece of raw text.
    void tokenize(const std::string & text, std::vector<orvik_token> & output);

    // The words of a text after normalisation.
    std::vector<std::string> preprocess(const std::string & text);

    const orvik_vocab & vocab;
};
