// Unigram tokenizing (not built yet).
#include "orvik-vocab-ugm.h"

#include <stdexcept>

llm_tokenizer_ugm::llm_tokenizer_ugm(const orvik_vocab & vocab) : unknown_token_score(FLT_MAX) {}

void llm_tokenizer_ugm_session::tokenize(const std::string & text, std::vector<orvik_token> & output) {
    throw std::runtime_error("unigram tokenizer not built yet");
}
