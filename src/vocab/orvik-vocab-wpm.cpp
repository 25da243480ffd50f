// Word-piece tokenizing: the text is normalised (accents stripped, lower
// case, control characters dropped) and cut into words at whitespace, with
// punctuation, ASCII symbols and CJK ideographs as words of their own; each
// word, written with a leading U+2581, is covered from the left by the
// longest matching tokens, or becomes the unknown token.
#include "orvik-vocab-wpm.h"

#include "orvik-unicode.h"

#include <algorithm>

namespace {

// The CJK ideograph blocks: each ideograph is a word of its own.
bool is_chinese_char(uint32_t cpt) {
    return (cpt >= 0x3400 && cpt <= 0x4DBF) || (cpt >= 0x4E00 && cpt <= 0x9FFF) || (cpt >= 0xF900 && cpt <= 0xFAFF) ||
           (cpt >= 0x20000 && cpt <= 0x2A6DF) || (cpt >= 0x2A700 && cpt <= 0x2B81F) ||
           (cpt >= 0x2B920 && cpt <= 0x2CEAF) || (cpt >= 0x2F800 && cpt <= 0x2FA1F);
}

const char * const WORD_MARK = "\xE2\x96\x81"; // U+2581, written before every word

} // namespace

std::vector<std::string> llm_tokenizer_wpm_session::preprocess(const std::string & text) {
    const std::vector<uint32_t> cpts = unicode_cpts_normalize_nfd(unicode_cpts_from_utf8(text));

    std::vector<std::string> words(1);
    for (const uint32_t cpt : cpts) {
        const unicode_cpt_flags flags = unicode_cpt_flags_from_cpt(cpt);
        if (flags.is_whitespace) {
            if (!words.back().empty()) {
                words.emplace_back();
            }
            continue;
        }
        if (cpt == 0 || cpt == 0xFFFD || flags.is_control) {
            continue;
        }
        const std::string s = unicode_cpt_to_utf8(unicode_tolower(cpt));
        if (flags.is_punctuation || (cpt < 0x7F && flags.is_symbol) || is_chinese_char(cpt)) {
            if (!words.back().empty()) {
                words.emplace_back();
            }
            words.back() = s;
            words.emplace_back();
        } else {
            words.back() += s;
        }
    }
    if (words.back().empty()) {
        words.pop_back();
    }
    return words;
}

void llm_tokenizer_wpm_session::tokenize(const std::string & text, std::vector<orvik_token> & output) {
    for (const std::string & word : preprocess(text)) {
        if (word.empty()) {
            continue;
        }
        const std::string word1 = WORD_MARK + word;
        const size_t      n     = word1.size();
        const size_t      mark  = output.size();
        const size_t      max_len = (size_t) std::max(vocab.max_token_len, 0);

        // greedy from the left, longest token first; a word that cannot be
        // covered completely is dropped and becomes the unknown token
        for (size_t i = 0; i < n;) {
            bool matched = false;
            for (size_t j = std::min(n, i + max_len + 1); j > i; --j) {
                const auto it = vocab.token_to_id.find(word1.substr(i, j - i));
                if (it != vocab.token_to_id.end()) {
                    output.push_back(it->second);
                    i       = j;
                    matched = true;
                    break;
                }
            }
            if (!matched) {
                output.resize(mark);
                break;
            }
        }
        if (output.size() == mark) {
            output.push_back(vocab.special_unk_id);
        }
    }
}
