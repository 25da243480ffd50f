// The sentence-piece tokenizer: start from the single characters of a piece
// (spaces already written as U+2581), merge the adjacent pair whose joined
// text is the highest-scoring token until no pair is a token, and fall back
// to byte tokens for whatever is left that is not a token.
#pragma once

#include "orvik-vocab.h"

#include <unordered_map>
#include <queue>
#include <string>
#include <utility>
#include <vector>

struct llm_tokenizer_spm : llm_tokenizer {
    explicit llm_tokenizer_spm(const orvik_vocab & /*vocab*/) {}
};

// A candidate merge of two adjacent symbols.
struct llm_bigram_spm {
    // The queue's top is the highest score, and among equal scores the leftmost pair.
    struct comparator {
        bool operator()(const llm_bigram_spm & l, const llm_bigram_spm & r) const {
            return (l.score < r.score) || (l.score == r.score && l.left > r.left);
        }
    };
    using queue_storage = std::vector<llm_bigram_spm>;
    using queue         = std::priority_queue<llm_bigram_spm, queue_storage, comparator>;

    int    left;
    int    right;
    float  score;
    size_t size; // joined byte length: an entry whose symbols changed since is outdated
};

struct llm_tokenizer_spm_session {
    explicit llm_tokenizer_spm_session(const orvik_vocab & vocab) : vocab(vocab) {}

    // Appends the tokens of one non-empty piece of text.
    void tokenize(const std::string & text, std::vector<orvik_token> & output);

  private:
    // Appends the tokens of a symbol: itself, the two symbols it was merged from, or its bytes.
    void resegment(const llm_symbol & symbol, std::vector<orvik_token> & output);
    // Queues the merge of two adjacent symbols when their joined text is a token.
    void try_add_bigram(int left, int right);

    const orvik_vocab &       vocab;
    std::vector<llm_symbol>   symbols;
    llm_bigram_spm::queue     work_queue;
    std::unordered_map<std::string, std::pair<int, int>> rev_merge; // looked up only, never walked
};
