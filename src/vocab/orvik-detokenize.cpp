// Token ids back to text: the rendering of one token (undoing each kind's
// encoding of spaces, bytes and byte-level text), the byte-token lookups, and
// detokenizing a token list with marker removal and the space clean-up.
#include "orvik-vocab.h"

#include "orvik-impl.h"
#include "orvik-unicode.h"
#include "orvik-vocab-rwkv.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

orvik_token orvik_token_id_at(const orvik_vocab & vocab, const std::string & text) {
    const auto it = vocab.token_to_id.find(text);
    if (it == vocab.token_to_id.end()) {
        throw std::out_of_range("unordered_map::at: key not found");
    }
    return it->second;
}

void orvik_unescape_whitespace(std::string & word) {
    replace_all(word, "\xe2\x96\x81", " ");
}

std::string orvik_decode_text(const std::string & text) {
    std::string decoded_text;

    const std::vector<uint32_t> cpts = unicode_cpts_from_utf8(text);
    for (const uint32_t cpt : cpts) {
        const std::string utf8 = unicode_cpt_to_utf8(cpt);
        try {
            decoded_text += (char) unicode_utf8_to_byte(utf8);
        } catch (const std::out_of_range &) {
            decoded_text += "[UNK_BYTE_0x";
            for (const char c : utf8) {
                decoded_text += format("%02x", (uint8_t) c);
            }
            decoded_text += text + "]";
        }
    }

    return decoded_text;
}

uint8_t orvik_token_to_byte(const orvik_vocab & vocab, orvik_token id) {
    VEXO_ASSERT(orvik_vocab_get_type(vocab) != ORVIK_VOCAB_TYPE_NONE);
    VEXO_ASSERT(orvik_is_byte_token(vocab, id));
    const orvik_vocab::token_data & token_data = vocab.id_to_token.at(id);
    switch (orvik_vocab_get_type(vocab)) {
        case ORVIK_VOCAB_TYPE_SPM:
        case ORVIK_VOCAB_TYPE_UGM:
            {
                // "<0xXX>": the two hex digits after "<0x"
                const std::string digits = token_data.text.size() > 3 ? token_data.text.substr(3, 2) : std::string();
                return (uint8_t) strtol(digits.c_str(), nullptr, 16);
            }
        case ORVIK_VOCAB_TYPE_BPE:
        case ORVIK_VOCAB_TYPE_WPM:
        default:
            VEXO_ABORT("fatal error");
    }
}

orvik_token orvik_byte_to_token_impl(const orvik_vocab & vocab, uint8_t ch) {
    VEXO_ASSERT(orvik_vocab_get_type(vocab) != ORVIK_VOCAB_TYPE_NONE);
    static const char * hex = "0123456789ABCDEF";
    switch (orvik_vocab_get_type(vocab)) {
        case ORVIK_VOCAB_TYPE_SPM:
        case ORVIK_VOCAB_TYPE_UGM:
            {
                const char buf[7] = { '<', '0', 'x', hex[ch >> 4], hex[ch & 15], '>', 0 };
                const auto token  = vocab.token_to_id.find(buf);
                if (token != vocab.token_to_id.end()) {
                    return token->second;
                }
                // without byte tokens, the one-byte text (empty for the zero byte)
                const char buf2[2] = { (char) ch, 0 };
                return orvik_token_id_at(vocab, buf2);
            }
        case ORVIK_VOCAB_TYPE_WPM:
        case ORVIK_VOCAB_TYPE_BPE:
            return orvik_token_id_at(vocab, unicode_byte_to_utf8(ch));
        default:
            VEXO_ABORT("fatal error");
    }
}

int32_t orvik_token_to_piece_impl(const orvik_vocab & vocab, orvik_token token, char * buf, int32_t length,
                                  int32_t lstrip, bool special) {
    VEXO_ASSERT(vocab.type != ORVIK_VOCAB_TYPE_NONE);

    // the attributes below are those of an id inside the vocabulary: while loading builds the piece
    // cache any other id renders as nothing, after that it is refused
    if (token < 0 || (size_t) token >= vocab.id_to_token.size()) {
        if (vocab.cache_token_to_piece.empty()) {
            return 0;
        }
        throw std::out_of_range(format("token id %d is outside the vocabulary of %zu tokens", token,
                                       vocab.id_to_token.size()));
    }

    const orvik_token_attr attr = orvik_token_get_attr_impl(vocab, token);
    if (!special && (attr & ORVIK_TOKEN_ATTR_MASK_SPECIAL)) {
        return 0;
    }

    // drops at most lstrip leading spaces, then copies when the text fits
    const auto _try_copy = [=](const char * p, size_t size) -> int32_t {
        for (int32_t i = 0; i < lstrip && size && *p == ' '; ++i) {
            p++;
            size--;
        }
        if (length < (int32_t) size) {
            return -(int32_t) size;
        }
        if (size > 0) {
            memcpy(buf, p, size);
        }
        return (int32_t) size;
    };

    if (!vocab.cache_token_to_piece.empty()) {
        const std::string & res = vocab.cache_token_to_piece.at(token);
        return _try_copy(res.data(), res.size());
    }

    const std::string & text = vocab.id_to_token[token].text;
    switch (orvik_vocab_get_type(vocab)) {
        case ORVIK_VOCAB_TYPE_WPM:
        case ORVIK_VOCAB_TYPE_SPM:
        case ORVIK_VOCAB_TYPE_UGM:
            {
                if (attr & ORVIK_TOKEN_ATTR_MASK_SPECIAL_USER_DEFINED) {
                    return _try_copy(text.data(), text.size());
                }
                if (attr & ORVIK_TOKEN_ATTR_NORMAL) {
                    std::string result = text;
                    orvik_unescape_whitespace(result);
                    return _try_copy(result.data(), result.size());
                }
                if (attr & ORVIK_TOKEN_ATTR_BYTE) {
                    const char byte = (char) orvik_token_to_byte(vocab, token);
                    return _try_copy(&byte, 1);
                }
                return 0; // UNUSED, UNDEFINED
            }
        case ORVIK_VOCAB_TYPE_BPE:
            {
                if (attr & ORVIK_TOKEN_ATTR_MASK_SPECIAL_USER_DEFINED) {
                    return _try_copy(text.data(), text.size());
                }
                if (attr & ORVIK_TOKEN_ATTR_NORMAL) {
                    const std::string result = orvik_decode_text(text);
                    return _try_copy(result.data(), result.size());
                }
                return 0;
            }
        case ORVIK_VOCAB_TYPE_RWKV:
            {
                const std::vector<uint8_t> result = orvik_unescape_rwkv_token(text);
                // the escapes carry their spaces as written: no stripping
                if ((int64_t) result.size() > (int64_t) length) {
                    return -(int32_t) result.size();
                }
                if (!result.empty()) {
                    memcpy(buf, result.data(), result.size());
                }
                return (int32_t) result.size();
            }
        default:
            VEXO_ABORT("fatal error");
    }
}

int32_t orvik_detokenize_impl(const orvik_vocab & vocab, const orvik_token * tokens, int32_t n_tokens, char * text,
                              int32_t text_len_max, bool remove_special, bool unparse_special) {
    VEXO_ASSERT(vocab.tokenizer && "Tokenizer not initialized. Call orvik_vocab::init_tokenizer() first.");

    int32_t avail = text_len_max;
    int32_t total = 0;

    // the space prefix the tokenizer put before the text comes off again
    bool remove_space = vocab.tokenizer_add_space_prefix;

    if (remove_special && vocab.tokenizer_add_bos) {
        if (n_tokens > 0 && tokens[0] == vocab.special_bos_id) {
            remove_space = false; // the first word follows a marker, so its space is the text's own
            n_tokens--;
            tokens++;
        }
    }

    if (remove_special && vocab.tokenizer_add_eos) {
        if (n_tokens > 0 && tokens[n_tokens - 1] == vocab.special_eos_id) {
            n_tokens--;
        }
    }

    for (int32_t i = 0; i < n_tokens; ++i) {
        VEXO_ASSERT(avail >= 0);
        const int32_t n_chars = orvik_token_to_piece_impl(vocab, tokens[i], text, avail, remove_space, unparse_special);
        remove_space          = false;
        if (n_chars < 0) {
            // counting goes on once the buffer is full, so that one retry with the total suffices
            avail = 0;
            total -= n_chars;
        } else if (n_chars > 0) {
            avail -= n_chars;
            text += n_chars;
            total += n_chars;
        }
    }

    if (total > text_len_max) {
        return -total;
    }

    if (vocab.tokenizer_clean_spaces) {
        text -= total; // back to the first byte

        // first pass: no space before ? ! . ,
        const int32_t total1 = total;
        total                = total ? 1 : 0;
        for (int32_t i = 1; i < total1; ++i) {
            const char x = text[i];
            if (text[i - 1] == ' ') {
                if (x == '?' || x == '!' || x == '.' || x == ',') {
                    total--;
                }
            }
            text[total++] = x;
        }

        // second pass: a lone apostrophe between spaces joins its neighbours
        const int32_t total2 = total;
        total                = total ? 1 : 0;
        for (int32_t i = 1; i < total2; ++i) {
            const char x = text[i];
            if (x == '\'' && i + 1 < total2 && text[i - 1] == ' ' && text[i + 1] == ' ') {
                total--;
                text[++i] = '\0'; // the space after it is skipped
            }
            text[total++] = x;
        }

        // third pass: contractions "'s", "'m", "'re" and "'ve" join the word before them
        const int32_t total3 = total;
        total                = total ? 1 : 0;
        for (int32_t i = 1; i < total3; ++i) {
            const char x = text[i];
            if (text[i - 1] == ' ') {
                if (x == '\'' && i + 1 < total3) {
                    const char x1 = text[i + 1];
                    if (x1 == 't' || x1 == 'd') {
                        // "'t" and "'d" keep their space
                    } else if (x1 == 's' || x1 == 'm') {
                        total--;
                    } else if (i + 2 < total3) {
                        const char x2 = text[i + 2];
                        if ((x1 == 'r' && x2 == 'e') || (x1 == 'v' && x2 == 'e')) {
                            total--;
                        }
                        // "'ll" and anything else keep their space
                    }
                }
            }
            text[total++] = x;
        }
    }

    return total <= text_len_max ? total : -total;
}

std::string orvik_detokenize(const orvik_vocab & vocab, const std::vector<orvik_token> & tokens, bool special) {
    // the short-string capacity of the reference string type, so short texts need one call
    constexpr size_t short_capacity = 22;

    std::string text;
    text.resize(std::max(short_capacity, tokens.size()));
    int32_t n_chars = orvik_detokenize_impl(vocab, tokens.data(), (int32_t) tokens.size(), &text[0], (int32_t) text.size(),
                                            false, special);
    if (n_chars < 0) {
        text.resize(-n_chars);
        n_chars = orvik_detokenize_impl(vocab, tokens.data(), (int32_t) tokens.size(), &text[0], (int32_t) text.size(),
                                        false, special);
        VEXO_ASSERT(n_chars <= (int32_t) text.size()); // the clean-up may shorten the second answer
    }

    text.resize(n_chars);
    return text;
}
