// Code-point services of the tokenizers: UTF-8 decoding and encoding, the
// category and property flags of every code point, simple lowercasing, the
// one-to-one accent-stripping normalisation, the byte-level printable
// encoding of byte-pair vocabularies, and the pre-tokenizer splitting of a
// text by a list of expressions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Category and property bits of one code point; exactly one category bit is
// set for every code point up to 0x10FFFF. The value 0 describes no code
// point (the splitters use it for a position outside the text).
struct unicode_cpt_flags {
    enum {
        UNDEFINED       = 0x0001,
        NUMBER          = 0x0002, // \p{N}
        LETTER          = 0x0004, // \p{L}
        SEPARATOR       = 0x0008, // \p{Z}
        ACCENT_MARK     = 0x0010, // \p{M}
        PUNCTUATION     = 0x0020, // \p{P}
        SYMBOL          = 0x0040, // \p{S}
        CONTROL         = 0x0080, // \p{C}
        MASK_CATEGORIES = 0x00FF,
    };

    // the twelve flags, from the least significant bit
    uint16_t is_undefined   : 1;
    uint16_t is_number      : 1;
    uint16_t is_letter      : 1;
    uint16_t is_separator   : 1;
    uint16_t is_accent_mark : 1;
    uint16_t is_punctuation : 1;
    uint16_t is_symbol      : 1;
    uint16_t is_control     : 1;
    uint16_t is_whitespace  : 1;
    uint16_t is_lowercase   : 1;
    uint16_t is_uppercase   : 1;
    uint16_t is_nfd         : 1;

    // bits 12 to 15 stay 0
    unicode_cpt_flags(const uint16_t flags = 0) { *reinterpret_cast<uint16_t *>(this) = flags; }

    inline uint16_t as_uint() const { return *reinterpret_cast<const uint16_t *>(this); }

    inline uint16_t category_flag() const { return this->as_uint() & MASK_CATEGORIES; }
};

// Length of the UTF-8 sequence a byte starts, by its high four bits (continuation bytes give 1).
size_t unicode_len_utf8(char src);

// The code point at offset, advancing offset past it; throws std::invalid_argument on invalid UTF-8.
uint32_t unicode_cpt_from_utf8(const std::string & utf8, size_t & offset);

// The UTF-8 bytes of a code point; throws std::invalid_argument above 0x10FFFF.
std::string unicode_cpt_to_utf8(uint32_t cpt);

// Every code point of a text; throws std::invalid_argument on invalid UTF-8.
std::vector<uint32_t> unicode_cpts_from_utf8(const std::string & utf8);

// One output per input: a decomposable code point becomes the first code point of its decomposition.
std::vector<uint32_t> unicode_cpts_normalize_nfd(const std::vector<uint32_t> & cpts);

unicode_cpt_flags unicode_cpt_flags_from_cpt(uint32_t cpt);

// The simple lowercase mapping, or the code point itself.
uint32_t unicode_tolower(uint32_t cpt);

// The printable text of a byte in byte-level vocabularies, and back
// (std::out_of_range for a text that stands for no byte).
std::string unicode_byte_to_utf8(uint8_t byte);
uint8_t     unicode_utf8_to_byte(const std::string & utf8);

// Splits text by the expressions in order (each one splits the pieces the
// earlier ones left) and returns the words in byte-level printable form.
std::vector<std::string> unicode_regex_split(const std::string & text, const std::vector<std::string> & regex_exprs);
