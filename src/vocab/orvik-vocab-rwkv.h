// The RWKV tokenizer: token texts are escaped byte strings, unescaped once
// into a byte trie; text is covered from the left by the longest match.
#pragma once

#include "orvik-vocab.h"

#include <cstdint>
#include <string>
#include <vector>

// The bytes an escaped token text stands for.
std::vector<uint8_t> orvik_unescape_rwkv_token(const std::string & escaped);

struct llm_tokenizer_rwkv : llm_tokenizer {
    explicit llm_tokenizer_rwkv(const orvik_vocab & vocab);

    naive_trie token_matcher;
};

struct llm_tokenizer_rwkv_session {
    llm_tokenizer_rwkv_session(const orvik_vocab & vocab, const llm_tokenizer_rwkv & tokenizer) :
        vocab(vocab), rwkv_tokenizer(tokenizer) {}

    // Appends the tokens of one piece of raw text.
    void tokenize(const std::string & text, std::vector<orvik_token> & output);

    const orvik_vocab &        vocab;
    const llm_tokenizer_rwkv & rwkv_tokenizer;
};
