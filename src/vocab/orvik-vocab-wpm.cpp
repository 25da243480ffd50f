// Word-piece tokenizing (not built yet).
#include "orvik-vocab-wpm.h"

#include <stdexcept>

void llm_tokenizer_wpm_session::tokenize(const std::string & text, std::vector<orvik_token> & output) {
    throw std::runtime_error("word-piece tokenizer not built yet");
}

std::vector<std::string> llm_tokenizer_wpm_session::preprocess(const std::string & text) {
    throw std::runtime_error("word-piece tokenizer not built yet");
}
