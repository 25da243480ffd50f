// RWKV tokenizing: token texts unescape into the bytes they stand for, every
// token goes into one byte trie, and text is covered from the left by the
// longest token that matches at each position.
#include "orvik-vocab-rwkv.h"

std::vector<uint8_t> orvik_unescape_rwkv_token(const std::string & escaped) {
    std::vector<uint8_t> output;
    output.reserve(escaped.size());

    // Escapes: \t \n \r, \x followed by two hex digits, and a backslash
    // before any other character for that character itself.
    bool    escaping      = false;
    uint8_t hex_remaining = 0;
    uint8_t hex_acc       = 0;

    for (const char c : escaped) {
        if (hex_remaining != 0) {
            // Only lower-case letters count as hex letters: any character
            // below 'a' is read as its distance from '0', so "\x4A" is 0x51.
            // Characters are compared as signed bytes, as stored.
            const signed char sc    = static_cast<signed char>(c);
            const uint8_t     value = sc >= 'a' ? uint8_t(sc - 'a' + 10) : uint8_t(sc - '0');
            hex_acc                 = uint8_t((hex_acc << 4) + value);
            hex_remaining--;
            if (hex_remaining == 0) {
                output.push_back(hex_acc);
                hex_acc = 0;
            }
            continue;
        }
        if (escaping) {
            escaping = false;
            switch (c) {
                case 't': output.push_back('\t'); break;
                case 'n': output.push_back('\n'); break;
                case 'r': output.push_back('\r'); break;
                case 'x': hex_remaining = 2; break;
                default:  output.push_back(static_cast<uint8_t>(c)); break;
            }
            continue;
        }
        if (c == '\\') {
            escaping = true;
            continue;
        }
        output.push_back(static_cast<uint8_t>(c));
    }

    return output;
}

llm_tokenizer_rwkv::llm_tokenizer_rwkv(const orvik_vocab & vocab) {
    // A later token with the same bytes replaces the earlier id.
    for (orvik_token id = 0; id < (orvik_token) vocab.id_to_token.size(); id++) {
        const std::vector<uint8_t> bytes = orvik_unescape_rwkv_token(vocab.id_to_token[id].text);
        token_matcher.insert(reinterpret_cast<const char *>(bytes.data()), bytes.size(), id);
    }
}

void llm_tokenizer_rwkv_session::tokenize(const std::string & text, std::vector<orvik_token> & output) {
    const size_t n = text.size();

    for (size_t position = 0; position < n;) {
        // The longest token that starts here. The walk stops at the end of the
        // text: the string's terminating zero is not a byte of the text.
        const naive_trie * node      = rwkv_tokenizer.token_matcher.traverse(text[position]);
        bool               found     = false;
        orvik_token        token_id  = 0;
        size_t             token_end = 0;
        for (size_t walked = position; node != nullptr;) {
            walked++;
            if (node->has_value) {
                found     = true;
                token_id  = node->value;
                token_end = walked;
            }
            node = walked < n ? node->traverse(text[walked]) : nullptr;
        }

        // A byte that starts no token, or whose path ends on no token, is
        // unknown; the next position is the following byte.
        if (!found) {
            output.push_back(vocab.special_unk_id);
            position++;
            continue;
        }
        output.push_back(token_id);
        position = token_end;
    }
}
