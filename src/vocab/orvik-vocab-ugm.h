// The unigram tokenizer: normalise through the vocabulary's character map,
// then find the segmentation with the highest total score.
#pragma once

#include "orvik-vocab.h"

#include <cfloat>
#include <string>
#include <vector>

struct llm_tokenizer_ugm : llm_tokenizer {
    // Builds the tries and reads the character map; throws std::runtime_error on a damaged map.
    explicit llm_tokenizer_ugm(const orvik_vocab & vocab);

    const std::string escaped_space = "\xE2\x96\x81"; // U+2581

    const char *     prefix_replacements      = nullptr;
    size_t           prefix_replacements_size = 0;
    const uint32_t * xcda_array               = nullptr;
    size_t           xcda_array_size          = 0;

    naive_trie user_defined_token_matcher;

    float min_score = FLT_MAX;
    float max_score = -FLT_MAX;

    float unknown_token_score_penalty = 10.0f;
    float unknown_token_score;

    naive_trie token_matcher;
};

struct llm_tokenizer_ugm_session {
    llm_tokenizer_ugm_session(const orvik_vocab & vocab, const llm_tokenizer_ugm & tokenizer) :
        vocab(vocab), ugm_tokenizer(&tokenizer) {}

    // Appends the tokens of one piece of raw text; throws std::runtime_error on a damaged character map.
    void tokenize(const std::string & text, std::vector<orvik_token> & output);

    // The text with its prefixes replaced through the character map and its
    // spaces written as the vocabulary's whitespace flags ask.
    void normalize(const std::string & input, std::string * normalized);

    // What the input from input_offset on starts with after normalisation:
    // normalized_len bytes at normalized stand for consumed_input input bytes.
    struct normalization_result {
        const char * normalized;
        size_t       normalized_len;
        size_t       consumed_input;
    };

    normalization_result normalize_prefix(const std::string & input, size_t input_offset);

    const orvik_vocab &       vocab;
    const llm_tokenizer_ugm * ugm_tokenizer;

  private:
    // The best segmentation of the normalised text up to one byte position:
    // its last token, where that token starts and the total score.
    struct best_tokenization {
        orvik_token token_id;
        size_t      input_offset;
        float       score_sum;
    };
};
