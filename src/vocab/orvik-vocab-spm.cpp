// Sentence-piece tokenizing: score-ordered merges over the characters of a
// piece, then byte fallback for what is not a token.
#include "orvik-vocab-spm.h"

#include "orvik-unicode.h"

#include <algorithm>

void orvik_utf8_symbols(const std::string & text, std::vector<llm_symbol> & symbols) {
    size_t offs  = 0;
    int    index = 0;
    while (offs < text.size()) {
        llm_symbol sym;
        const size_t len = std::min(text.size() - offs, unicode_len_utf8(text[offs]));
        sym.text = text.c_str() + offs;
        sym.n    = len;
        offs += len;
        sym.prev = index - 1;
        sym.next = offs == text.size() ? -1 : index + 1;
        index++;
        symbols.emplace_back(sym);
    }
}

void llm_tokenizer_spm_session::tokenize(const std::string & text, std::vector<orvik_token> & output) {
    orvik_utf8_symbols(text, symbols);

    for (int i = 1; i < (int) symbols.size(); ++i) {
        try_add_bigram(i - 1, i);
    }

    while (!work_queue.empty()) {
        const llm_bigram_spm bigram = work_queue.top();
        work_queue.pop();

        llm_symbol & left_sym  = symbols[bigram.left];
        llm_symbol & right_sym = symbols[bigram.right];

        // entries whose symbols were merged since they were queued are skipped here
        if (left_sym.n == 0 || right_sym.n == 0 || left_sym.n + right_sym.n != bigram.size) {
            continue;
        }

        llm_symbol_merge(symbols, bigram.left, bigram.right);

        try_add_bigram(left_sym.prev, bigram.left);
        try_add_bigram(bigram.left, left_sym.next);
    }

    for (int i = 0; i != -1; i = symbols[i].next) {
        resegment(symbols[i], output);
    }
}

void llm_tokenizer_spm_session::resegment(const llm_symbol & symbol, std::vector<orvik_token> & output) {
    const std::string text(symbol.text, symbol.n);

    const auto token = vocab.token_to_id.find(text);
    if (token != vocab.token_to_id.end()) {
        output.push_back(token->second);
        return;
    }

    const auto p = rev_merge.find(text);
    if (p == rev_merge.end()) {
        // byte fallback: the byte tokens of the symbol's bytes
        for (const char c : text) {
            output.push_back(orvik_byte_to_token_impl(vocab, (uint8_t) c));
        }
        return;
    }

    resegment(symbols[p->second.first], output);
    resegment(symbols[p->second.second], output);
}

void llm_tokenizer_spm_session::try_add_bigram(int left, int right) {
    if (left == -1 || right == -1) {
        return;
    }

    // adjacent symbols are contiguous in the piece
    const std::string text(symbols[left].text, symbols[left].n + symbols[right].n);

    const auto token = vocab.token_to_id.find(text);
    if (token == vocab.token_to_id.end()) {
        return;
    }
    if ((size_t) token->second >= vocab.id_to_token.size()) {
        return;
    }

    const orvik_vocab::token_data & tok_data = vocab.id_to_token[token->second];

    llm_bigram_spm bigram;
    bigram.left  = left;
    bigram.right = right;
    bigram.score = tok_data.score;
    bigram.size  = text.size();

    work_queue.push(bigram);

    // how to split the joined text again, should it not be a token itself
    rev_merge[text] = std::make_pair(left, right);
}
