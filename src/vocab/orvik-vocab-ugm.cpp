// Unigram tokenizing: the character map (an XOR-compressed double array of
// input prefixes followed by their zero-terminated replacements), the
// normalisation of spaces, and the best-score segmentation by dynamic
// programming over byte positions.
#include "orvik-vocab-ugm.h"

#include "orvik-unicode.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// The character map comes from the model file, so every read of it is
// checked: a damaged map ends the call with one of these two errors instead
// of reading outside the map.
[[noreturn]] void throw_charsmap_out_of_bounds() {
    throw std::runtime_error("Index out of array bounds in precompiled charsmap!");
}

// Read access to the units of the double array. Units are read with memcpy
// because they sit inside a byte vector.
class xcda_array_view {
  public:
    xcda_array_view(const uint32_t * units, size_t n_units) : units(units), n_units(n_units) {}

    // Offset of the children of node i; bit 9 multiplies the stored base by 256.
    uint32_t get_base(size_t i) const {
        const uint32_t u = get_node(i);
        return (u >> 10) << ((u & 0x200) >> 6);
    }

    // The label byte; bit 31 marks a value unit, which no label matches.
    uint32_t get_lcheck(size_t i) const { return get_node(i) & 0x800000FF; }

    bool get_leaf(size_t i) const { return (get_node(i) >> 8) & 1; }

    uint32_t get_value(size_t i) const { return get_node(i) & 0x7FFFFFFF; }

  private:
    uint32_t get_node(size_t i) const {
        if (i >= n_units) {
            throw std::runtime_error("Index out of array bounds in XCDA array!");
        }
        uint32_t u;
        std::memcpy(&u, reinterpret_cast<const char *>(units) + i * sizeof(uint32_t), sizeof(u));
        return u;
    }

    const uint32_t * units;
    size_t           n_units;
};

} // namespace

llm_tokenizer_ugm::llm_tokenizer_ugm(const orvik_vocab & vocab) {
    const std::vector<char> & charsmap = vocab.precompiled_charsmap;
    if (!charsmap.empty()) {
        // Layout: the byte size of the unit array, the units, then the
        // replacement strings (at least one byte of them).
        uint32_t xcda_blob_size = 0;
        if (charsmap.size() < sizeof(xcda_blob_size)) {
            throw_charsmap_out_of_bounds();
        }
        std::memcpy(&xcda_blob_size, charsmap.data(), sizeof(xcda_blob_size));
        const size_t units_end = sizeof(xcda_blob_size) + size_t(xcda_blob_size);
        if (units_end >= charsmap.size()) {
            throw_charsmap_out_of_bounds();
        }
        xcda_array               = reinterpret_cast<const uint32_t *>(charsmap.data() + sizeof(xcda_blob_size));
        xcda_array_size          = xcda_blob_size / sizeof(uint32_t);
        prefix_replacements      = charsmap.data() + units_end;
        prefix_replacements_size = charsmap.size() - units_end;
    }

    for (orvik_token id = 0; id < (orvik_token) vocab.id_to_token.size(); id++) {
        const orvik_token_attr     attr = orvik_token_get_attr_impl(vocab, id);
        const orvik_vocab::token & text = vocab.id_to_token[id].text;
        if (attr & ORVIK_TOKEN_ATTR_NORMAL) {
            min_score = std::min(min_score, vocab.id_to_token[id].score);
            max_score = std::max(max_score, vocab.id_to_token[id].score);
        }
        if (attr & (ORVIK_TOKEN_ATTR_NORMAL | ORVIK_TOKEN_ATTR_UNUSED | ORVIK_TOKEN_ATTR_USER_DEFINED)) {
            token_matcher.insert(text.data(), text.size(), id);
        }
        if (attr & ORVIK_TOKEN_ATTR_USER_DEFINED) {
            user_defined_token_matcher.insert(text.data(), text.size());
        }
    }

    unknown_token_score = vocab.id_to_token.empty() ? FLT_MAX : min_score - unknown_token_score_penalty;
}

llm_tokenizer_ugm_session::normalization_result llm_tokenizer_ugm_session::normalize_prefix(const std::string & input,
                                                                                           size_t input_offset) {
    if (input_offset == input.size()) {
        return { input.data() + input_offset, 0, 0 };
    }

    // User-defined token texts pass unchanged. The walk counts the deepest
    // path the input follows, whether or not a token ends there.
    const size_t user_len =
        ugm_tokenizer->user_defined_token_matcher.get_longest_prefix(input.data(), input.size(), input_offset).second;
    if (user_len > 0) {
        return { input.data() + input_offset, user_len, user_len };
    }

    // The longest input prefix that the character map replaces.
    size_t   longest_prefix_length = 0;
    uint32_t longest_prefix_offset = 0;
    if (ugm_tokenizer->xcda_array_size > 0) {
        const xcda_array_view xcda(ugm_tokenizer->xcda_array, ugm_tokenizer->xcda_array_size);

        size_t node = xcda.get_base(0);
        for (size_t pos = input_offset; pos < input.size(); pos++) {
            const uint8_t c = static_cast<uint8_t>(input[pos]);
            if (c == 0) {
                break;
            }
            node ^= c;
            if (xcda.get_lcheck(node) != c) {
                break;
            }
            const bool is_leaf = xcda.get_leaf(node);
            node ^= xcda.get_base(node);
            if (is_leaf) {
                longest_prefix_length = pos - input_offset + 1;
                longest_prefix_offset = xcda.get_value(node);
            }
        }
    }

    if (longest_prefix_length > 0) {
        if (longest_prefix_offset >= ugm_tokenizer->prefix_replacements_size) {
            throw_charsmap_out_of_bounds();
        }
        // The replacement must end with its zero byte inside the map.
        const char * replacement = ugm_tokenizer->prefix_replacements + longest_prefix_offset;
        const void * terminator =
            std::memchr(replacement, 0, ugm_tokenizer->prefix_replacements_size - longest_prefix_offset);
        if (terminator == nullptr) {
            throw_charsmap_out_of_bounds();
        }
        return { replacement, size_t(static_cast<const char *>(terminator) - replacement), longest_prefix_length };
    }

    // One character as it is; a byte that starts no valid character becomes U+FFFD.
    size_t end = input_offset;
    try {
        unicode_cpt_from_utf8(input, end);
        return { input.data() + input_offset, end - input_offset, end - input_offset };
    } catch (const std::invalid_argument &) {
        return { "\xEF\xBF\xBD", 3, 1 };
    }
}

void llm_tokenizer_ugm_session::normalize(const std::string & input, std::string * normalized) {
    normalized->clear();
    normalized->reserve(input.size() * 3);

    static const std::string plain_space = " ";
    const std::string & space = vocab.tokenizer_escape_whitespaces ? ugm_tokenizer->escaped_space : plain_space;

    const bool shall_prepend_space = vocab.tokenizer_add_space_prefix && !vocab.tokenizer_treat_whitespace_as_suffix;
    const bool shall_append_space  = vocab.tokenizer_add_space_prefix && vocab.tokenizer_treat_whitespace_as_suffix;
    const bool shall_merge_spaces  = vocab.tokenizer_remove_extra_whitespaces;

    bool is_space_prepended = false;
    bool processing_non_ws  = false;

    for (size_t input_offset = 0; input_offset < input.size();) {
        const normalization_result norm = normalize_prefix(input, input_offset);
        for (size_t i = 0; i < norm.normalized_len; i++) {
            const char c = norm.normalized[i];
            if (c != ' ') {
                if (!processing_non_ws) {
                    processing_non_ws = true;
                    if ((shall_prepend_space && !is_space_prepended) || shall_merge_spaces) {
                        normalized->append(space);
                        is_space_prepended = true;
                    }
                }
                normalized->push_back(c);
            } else {
                processing_non_ws = false;
                if (!shall_merge_spaces) {
                    normalized->append(space);
                }
            }
        }
        input_offset += norm.consumed_input;
    }

    if (shall_append_space) {
        normalized->append(space);
    }
}

void llm_tokenizer_ugm_session::tokenize(const std::string & text, std::vector<orvik_token> & output) {
    const size_t mark = output.size();

    std::string normalized;
    normalize(text, &normalized);
    const size_t input_len = normalized.size();
    if (input_len == 0) {
        return;
    }

    const orvik_token unk_id = vocab.special_unk_id;

    // results[q]: the best segmentation of the first q bytes.
    std::vector<best_tokenization> results(input_len + 1, { unk_id, 0, -FLT_MAX });
    results[0] = { unk_id, 0, 0.0f };

    for (size_t input_offset = 0; input_offset < input_len;) {
        const size_t n_utf8_code_units =
            std::min<size_t>(unicode_len_utf8(normalized[input_offset]), input_len - input_offset);
        const float best_score = results[input_offset].score_sum;

        // One walk of the trie from this character start finds every token
        // that starts here. Sums are compared in double and stored as float.
        bool               single_codepoint_token_found = false;
        const naive_trie * node                         = &ugm_tokenizer->token_matcher;
        for (size_t prefix_end = input_offset; prefix_end < input_len;) {
            node = node->traverse(normalized[prefix_end]);
            if (node == nullptr) {
                break;
            }
            prefix_end++;
            if (!node->has_value) {
                continue;
            }
            if (prefix_end - input_offset == n_utf8_code_units) {
                single_codepoint_token_found = true;
            }
            const orvik_vocab::token_data & data = vocab.id_to_token[node->value];
            // User-defined tokens count 0, so they beat the negative log-probabilities of normal ones.
            const double token_score = (data.attr & ORVIK_TOKEN_ATTR_USER_DEFINED) ? 0.0 : double(data.score);
            const double challenger  = double(best_score) + token_score;
            best_tokenization & current = results[prefix_end];
            if (challenger > double(current.score_sum)) {
                current = { node->value, input_offset, float(challenger) };
            }
        }

        // A character that no token covers on its own may be the unknown token.
        if (!single_codepoint_token_found) {
            const float         challenger = best_score + ugm_tokenizer->unknown_token_score;
            best_tokenization & current    = results[input_offset + n_utf8_code_units];
            if (challenger > current.score_sum) {
                current = { unk_id, input_offset, challenger };
            }
        }

        input_offset += n_utf8_code_units;
    }

    // Back from the end; a run of unknown tokens becomes one.
    bool is_prev_unknown = false;
    for (size_t pos = input_len;;) {
        const best_tokenization & t          = results[pos];
        const bool                is_unknown = t.token_id == unk_id;
        if (!(is_prev_unknown && is_unknown)) {
            output.push_back(t.token_id);
        }
        if (t.input_offset == 0) {
            break;
        }
        is_prev_unknown = is_unknown;
        pos             = t.input_offset;
    }
    std::reverse(output.begin() + mark, output.end());
}
