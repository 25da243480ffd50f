// The tokenize entry: the special-token partition of a text into raw pieces
// and special-token ids, the tokenizer of the vocabulary's kind over each raw
// piece, and the beginning and end markers each kind adds.
#include "orvik-vocab.h"

#include "orvik-impl.h"
#include "orvik-vocab-bpe.h"
#include "orvik-vocab-rwkv.h"
#include "orvik-vocab-spm.h"
#include "orvik-vocab-ugm.h"
#include "orvik-vocab-wpm.h"

#include <cstdint>
#include <forward_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

enum fragment_buffer_variant_type {
    FRAGMENT_BUFFER_VARIANT_TYPE_TOKEN    = 0,
    FRAGMENT_BUFFER_VARIANT_TYPE_RAW_TEXT = 1,
};

// One piece of the text being tokenized: a special token's id, or a run of
// raw text given by offset and length into the whole text (never a copy).
struct fragment_buffer_variant {
    explicit fragment_buffer_variant(orvik_token _token) :
        type(FRAGMENT_BUFFER_VARIANT_TYPE_TOKEN), token(_token), raw_text(_dummy), offset(0), length(0) {}

    fragment_buffer_variant(const std::string & _raw_text, int64_t _offset, int64_t _length) :
        type(FRAGMENT_BUFFER_VARIANT_TYPE_RAW_TEXT),
        token((orvik_token) -1),
        raw_text(_raw_text),
        offset(_offset),
        length(_length) {
        VEXO_ASSERT(_offset >= 0);
        VEXO_ASSERT(_length >= 1);
        VEXO_ASSERT(offset + length <= raw_text.length());
    }

    const fragment_buffer_variant_type type;
    const orvik_token                  token;
    const std::string                  _dummy;
    const std::string &                raw_text;
    const uint64_t                     offset;
    const uint64_t                     length;
};

using fragment_buffer = std::forward_list<fragment_buffer_variant>;

// C isspace on a signed byte: bytes 0x80 and above are never whitespace.
bool is_c_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Cuts every occurrence of the special texts out of the raw pieces, longest
// text first, so that a special text is never found inside a longer one.
void tokenizer_st_partition(const orvik_vocab & vocab, fragment_buffer & buffer, bool parse_special) {
    for (const orvik_token special_id : vocab.cache_special_tokens) {
        const orvik_vocab::token_data & data = vocab.id_to_token[special_id];
        const std::string &             text = data.text;

        if (!parse_special && (data.attr & (ORVIK_TOKEN_ATTR_CONTROL | ORVIK_TOKEN_ATTR_UNKNOWN))) {
            // control and unknown tokens are cut out only when the caller asks for special parsing
            continue;
        }

        // it is the fragment being looked at, prev the one before it
        auto prev = buffer.before_begin();
        auto it   = buffer.begin();
        while (it != buffer.end()) {
            if (it->type == FRAGMENT_BUFFER_VARIANT_TYPE_RAW_TEXT) {
                // the whole text, which outlives every fragment cut from it
                const std::string & raw_text    = it->raw_text;
                uint64_t            base_offset = it->offset;
                uint64_t            base_length = it->length;

                while (true) {
                    // an occurrence that does not lie wholly inside this piece is not one: searching the
                    // piece alone finds the same first occurrence without scanning the rest of the text
                    const size_t found = std::string_view(raw_text).substr(base_offset, base_length).find(text);
                    if (found == std::string_view::npos) {
                        break;
                    }
                    const uint64_t match = base_offset + found;

                    const auto source_prev = prev; // before the piece being cut
                    auto       before_cur  = prev;
                    auto       cur         = it;
                    const auto insert      = [&](auto &&... args) {
                        before_cur = cur;
                        cur        = buffer.emplace_after(cur, args...);
                    };

                    if (match > base_offset) {
                        const int64_t left_offset = (int64_t) base_offset;
                        int64_t       left_length = (int64_t) (match - base_offset);
                        if (data.attr & ORVIK_TOKEN_ATTR_LSTRIP) {
                            while (left_length > 0 && is_c_space(raw_text[left_offset + left_length - 1])) {
                                left_length--;
                            }
                        }
                        if (left_length > 0) {
                            insert(raw_text, left_offset, left_length);
                        }
                    }

                    insert(special_id);

                    const bool right_remains = match + text.length() < base_offset + base_length;
                    int64_t    right_offset  = (int64_t) (match + text.length());
                    int64_t    right_length  = 0;
                    if (right_remains) {
                        right_length = (int64_t) (base_length - ((match - base_offset) + text.length()));
                        if (data.attr & ORVIK_TOKEN_ATTR_RSTRIP) {
                            while (right_length > 0 && is_c_space(raw_text[right_offset])) {
                                right_offset++;
                                right_length--;
                            }
                        }
                        if (right_length > 0) {
                            insert(raw_text, right_offset, right_length);
                        }
                    }

                    // drop the piece that was cut; the first insertion followed it directly
                    if (before_cur == it) {
                        before_cur = source_prev;
                    }
                    buffer.erase_after(source_prev);
                    it   = cur;
                    prev = before_cur;

                    if (!right_remains) {
                        break; // the special text ended the piece
                    }
                    // go on searching what is left of the piece (nothing when the right part vanished)
                    base_offset = (uint64_t) right_offset;
                    base_length = (uint64_t) right_length;
                    if (base_length == 0) {
                        break;
                    }
                }
            }
            prev = it;
            ++it;
        }
    }
}

} // namespace

void orvik_escape_whitespace(std::string & text) {
    replace_all(text, " ", "\xe2\x96\x81");
}

std::vector<orvik_token> orvik_tokenize_internal(const orvik_vocab & vocab, std::string raw_text, bool add_special,
                                                 bool parse_special) {
    VEXO_ASSERT(vocab.tokenizer && "Tokenizer not initialized. Call orvik_vocab::init_tokenizer() first.");

    std::vector<orvik_token> output;
    fragment_buffer          fragment_buffer;

    if (!raw_text.empty()) {
        fragment_buffer.emplace_front(raw_text, 0, (int64_t) raw_text.size());
        tokenizer_st_partition(vocab, fragment_buffer, parse_special);
    }

    // every raw piece through the session, every special token as its id
    const auto tokenize_fragments = [&](auto & session) {
        for (const fragment_buffer_variant & fragment : fragment_buffer) {
            if (fragment.type == FRAGMENT_BUFFER_VARIANT_TYPE_RAW_TEXT) {
                session.tokenize(fragment.raw_text.substr(fragment.offset, fragment.length), output);
            } else {
                output.push_back(fragment.token);
            }
        }
    };

    switch (vocab.type) {
        case ORVIK_VOCAB_TYPE_SPM:
            {
                // the space prefix goes before the text and after every special token, never between two
                // pieces of text
                bool is_prev_special = true;

                if (add_special) {
                    orvik_append_bos(vocab, output);
                }

                for (const fragment_buffer_variant & fragment : fragment_buffer) {
                    if (fragment.type == FRAGMENT_BUFFER_VARIANT_TYPE_RAW_TEXT) {
                        std::string text;
                        if (vocab.tokenizer_add_space_prefix && is_prev_special) {
                            text = ' ';
                        }
                        text.append(fragment.raw_text, fragment.offset, fragment.length);
                        orvik_escape_whitespace(text);

                        llm_tokenizer_spm_session session(vocab);
                        session.tokenize(text, output);
                        is_prev_special = false;
                    } else {
                        output.push_back(fragment.token);
                        is_prev_special = true;
                    }
                }

                if (add_special) {
                    orvik_check_double_bos(vocab, output, __func__);
                    orvik_append_eos(vocab, output);
                }
            }
            break;
        case ORVIK_VOCAB_TYPE_BPE:
            {
                llm_tokenizer_bpe_session session(vocab, *static_cast<const llm_tokenizer_bpe *>(vocab.tokenizer.get()));
                // markers once per call, however many pieces of text the special tokens cut
                if (add_special) {
                    session.append_bos(output);
                }
                tokenize_fragments(session);
                if (add_special) {
                    session.append_eos(output);
                    session.check_double_bos_eos(output);
                }
            }
            break;
        case ORVIK_VOCAB_TYPE_WPM:
            {
                if (add_special) {
                    VEXO_ASSERT(vocab.special_cls_id != -1);
                    output.push_back(vocab.special_cls_id);
                }
                llm_tokenizer_wpm_session session(vocab);
                tokenize_fragments(session);
                if (add_special) {
                    VEXO_ASSERT(vocab.special_sep_id != -1);
                    output.push_back(vocab.special_sep_id);
                }
            }
            break;
        case ORVIK_VOCAB_TYPE_UGM:
            {
                if (add_special) {
                    orvik_append_bos(vocab, output);
                }
                llm_tokenizer_ugm_session session(vocab, *static_cast<const llm_tokenizer_ugm *>(vocab.tokenizer.get()));
                tokenize_fragments(session);
                if (add_special) {
                    orvik_check_double_bos(vocab, output, __func__);
                    orvik_append_eos(vocab, output);
                }
            }
            break;
        case ORVIK_VOCAB_TYPE_RWKV:
            {
                llm_tokenizer_rwkv_session session(vocab, *static_cast<const llm_tokenizer_rwkv *>(vocab.tokenizer.get()));
                tokenize_fragments(session);
            }
            break;
        case ORVIK_VOCAB_TYPE_NONE:
        default:
            VEXO_ABORT("fatal error");
    }

    return output;
}

int32_t orvik_tokenize_impl(const orvik_vocab & vocab, const char * text, int32_t text_len, orvik_token * tokens,
                            int32_t n_tokens_max, bool add_special, bool parse_special) {
    if (text_len < 0) {
        throw std::invalid_argument(format("negative text length %d", text_len));
    }
    std::vector<orvik_token> res =
        orvik_tokenize_internal(vocab, text_len > 0 ? std::string(text, text_len) : std::string(), add_special, parse_special);
    if (n_tokens_max < (int) res.size()) {
        return -((int) res.size());
    }
    for (size_t i = 0; i < res.size(); i++) {
        tokens[i] = res[i];
    }
    return (int32_t) res.size();
}
