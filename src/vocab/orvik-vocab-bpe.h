// The byte-pair tokenizer of byte-level vocabularies: the pre-tokenizer
// expressions of each kind cut a text into words (in byte-level form), and
// each word is merged from single characters into tokens, always applying
// the lowest-ranked merge rule first.
#pragma once

#include "orvik-vocab.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

struct llm_tokenizer_bpe : llm_tokenizer {
    // Takes the expression list of the vocabulary's pre-tokenizer kind.
    explicit llm_tokenizer_bpe(const orvik_vocab & vocab);

    std::vector<std::string> regex_exprs; // applied in this order
};

// The splitting expressions of a pre-tokenizer kind, in application order.
std::vector<std::string> orvik_bpe_regex_exprs(enum orvik_vocab_pre_type type_pre);

// A candidate merge of two adjacent symbols.
struct llm_bigram_bpe {
    // The queue's top is the lowest rank, and among equal ranks the leftmost pair.
    struct comparator {
        bool operator()(const llm_bigram_bpe & l, const llm_bigram_bpe & r) const {
            return l.rank > r.rank || (l.rank == r.rank && l.left > r.left);
        }
    };

    // A priority queue whose top can be moved out instead of copied.
    struct queue {
        std::vector<llm_bigram_bpe> heap;

        bool empty() const { return heap.empty(); }
        void clear() { heap.clear(); }
        void push(llm_bigram_bpe && bigram) {
            heap.push_back(std::move(bigram));
            std::push_heap(heap.begin(), heap.end(), comparator());
        }
        llm_bigram_bpe pop_move() {
            std::pop_heap(heap.begin(), heap.end(), comparator());
            llm_bigram_bpe top = std::move(heap.back());
            heap.pop_back();
            return top;
        }
    };

    int         left;
    int         right;
    std::string text; // both symbols joined: an entry whose symbols changed since is outdated
    int         rank;
    size_t      size;
};

// One tokenize call of a byte-pair vocabulary: the markers and every piece of raw text of the call.
struct llm_tokenizer_bpe_session {
    llm_tokenizer_bpe_session(const orvik_vocab & vocab, const llm_tokenizer_bpe & tokenizer) :
        vocab(vocab), bpe_tokenizer(&tokenizer) {}

    static void append(orvik_token token_id, std::vector<orvik_token> & output) { output.push_back(token_id); }

    // Appends BOS (EOS) when the vocabulary asks for it; true when it did.
    bool append_bos(std::vector<orvik_token> & output) const;
    bool append_eos(std::vector<orvik_token> & output) const;

    // Warns about a marker the text itself carried next to the added one.
    void check_double_bos_eos(const std::vector<orvik_token> & output) const;

    // Appends the tokens of one piece of raw text.
    void tokenize(const std::string & text, std::vector<orvik_token> & output);

  private:
    void add_new_bigram(int left, int right);

    const orvik_vocab &       vocab;
    const llm_tokenizer_bpe * bpe_tokenizer;

    std::vector<llm_symbol> symbols;
    std::vector<llm_symbol> symbols_final;
    llm_bigram_bpe::queue   work_queue;
};

// The markers of the kinds that add BOS and EOS when the vocabulary asks
// for them (SPM, BPE, UGM): each appends its id and answers whether it did.
bool orvik_append_bos(const orvik_vocab & vocab, std::vector<orvik_token> & output);
bool orvik_append_eos(const orvik_vocab & vocab, std::vector<orvik_token> & output);

// Warns, naming func, when the vocabulary adds BOS and the second id is BOS too.
void orvik_check_double_bos(const orvik_vocab & vocab, const std::vector<orvik_token> & output, const char * func);
