// RWKV tokenizing (not built yet).
#include "orvik-vocab-rwkv.h"

#include <stdexcept>

std::vector<uint8_t> orvik_unescape_rwkv_token(const std::string & escaped) {
    throw std::runtime_error("RWKV tokenizer not built yet");
}

llm_tokenizer_rwkv::llm_tokenizer_rwkv(const orvik_vocab & vocab) {}

void llm_tokenizer_rwkv_session::tokenize(const std::string & text, std::vector<orvik_token> & output) {
    throw std::runtime_error("RWKV tokenizer not built yet");
}
