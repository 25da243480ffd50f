// UTF-8 decoding and encoding, the code-point flags, lowercasing and
// normalisation over the generated tables (orvik-unicode-data.cpp), and the
// byte-level printable encoding. The pre-tokenizer splitting is in
// orvik-unicode-split.cpp.
#include "orvik-unicode.h"

#include "orvik-unicode-data.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

// The high four bits index the table: 0x0 to 0x7 are ASCII, 0x8 to 0xB continuation bytes, 0xC and
// 0xD lead two bytes, 0xE three, 0xF four. Byte 0xE2 gives index 14 and length 3. Nothing is
// validated, and the length can exceed the bytes left in a text.
size_t unicode_len_utf8(char src) {
    const size_t lookup[] = { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4 };
    // The cast comes before the shift because char may be signed: 0xE2 would otherwise shift as a
    // negative number and index far outside the table.
    const uint8_t highbits = static_cast<uint8_t>(src) >> 4;
    return lookup[highbits];
}

// Tests the lead byte's bits from the top down, so each branch relies on the ones before it having
// failed. The caller keeps offset below utf8.size(), since the lead byte is read before any length
// test. A throw leaves offset where it was.
uint32_t unicode_cpt_from_utf8(const std::string & utf8, size_t & offset) {
    const size_t n = utf8.size();
    const auto   b = [&](size_t i) { return static_cast<uint8_t>(utf8[i]); };
    const auto   continuation = [&](size_t i) { return (b(i) & 0xC0) == 0x80; };

    const uint8_t b0 = b(offset);
    if (!(b0 & 0x80)) {
        offset += 1;
        return b0;
    }
    // A lead byte of the form 10xxxxxx is a continuation byte and cannot start a sequence.
    if (!(b0 & 0x40)) {
        throw std::invalid_argument("invalid character");
    }
    if (!(b0 & 0x20)) {
        // The length test stands first so that short-circuiting keeps continuation() from reading
        // past the end of a truncated sequence.
        if (offset + 1 >= n || !continuation(offset + 1)) {
            throw std::invalid_argument("invalid character");
        }
        // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        const uint32_t result = ((b0 & 0x1F) << 6) | (b(offset + 1) & 0x3F);
        offset += 2;
        return result;
    }
    if (!(b0 & 0x10)) {
        if (offset + 2 >= n || !continuation(offset + 1) || !continuation(offset + 2)) {
            throw std::invalid_argument("invalid character");
        }
        // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
        const uint32_t result = ((b0 & 0x0F) << 12) | ((b(offset + 1) & 0x3F) << 6) | (b(offset + 2) & 0x3F);
        offset += 3;
        return result;
    }
    if (!(b0 & 0x08)) {
        if (offset + 3 >= n || !continuation(offset + 1) || !continuation(offset + 2) || !continuation(offset + 3)) {
            throw std::invalid_argument("invalid character");
        }
        const uint32_t result = ((b0 & 0x07) << 18) | ((b(offset + 1) & 0x3F) << 12) | ((b(offset + 2) & 0x3F) << 6) |
                                (b(offset + 3) & 0x3F);
        offset += 4;
        return result;
    }
    // Reached by lead bytes 0xF8 to 0xFF, which have five or more high bits set.
    throw std::invalid_argument("failed to convert utf8 to codepoint");
}

// The thresholds are the largest values that fit 7, 11 and 16 payload bits, so the shortest form
// is chosen: 0xE9 becomes C3 A9. Code point 0 gives a string of one zero byte, so use its size
// rather than C string functions.
std::string unicode_cpt_to_utf8(uint32_t cpt) {
    std::string result;
    if (cpt <= 0x7F) {
        result.push_back(static_cast<char>(cpt));
    } else if (cpt <= 0x7FF) {
        result.push_back(static_cast<char>(0xC0 | ((cpt >> 6) & 0x1F)));
        result.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else if (cpt <= 0xFFFF) {
        result.push_back(static_cast<char>(0xE0 | ((cpt >> 12) & 0x0F)));
        result.push_back(static_cast<char>(0x80 | ((cpt >> 6) & 0x3F)));
        result.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else if (cpt <= 0x10FFFF) {
        result.push_back(static_cast<char>(0xF0 | ((cpt >> 18) & 0x07)));
        result.push_back(static_cast<char>(0x80 | ((cpt >> 12) & 0x3F)));
        result.push_back(static_cast<char>(0x80 | ((cpt >> 6) & 0x3F)));
        result.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else {
        throw std::invalid_argument("invalid codepoint");
    }
    return result;
}

std::vector<uint32_t> unicode_cpts_from_utf8(const std::string & utf8) {
    std::vector<uint32_t> result;
    // A code point takes at least one byte, so the byte count is an upper bound and the vector
    // never reallocates.
    result.reserve(utf8.size());
    size_t offset = 0;
    while (offset < utf8.size()) {
        result.push_back(unicode_cpt_from_utf8(utf8, offset));
    }
    return result;
}

namespace {

// Bytes 0x21-0x7E, 0xA1-0xAC and 0xAE-0xFF stand for themselves; the other
// 68 bytes, in byte order, for U+0100 onwards.
bool byte_is_printable(int byte) {
    return (byte >= 0x21 && byte <= 0x7E) || (byte >= 0xA1 && byte <= 0xAC) || (byte >= 0xAE && byte <= 0xFF);
}

const std::unordered_map<uint8_t, std::string> & unicode_byte_to_utf8_map() {
    static const std::unordered_map<uint8_t, std::string> map = [] {
        std::unordered_map<uint8_t, std::string> m;
        int next = 256;
        for (int byte = 0; byte < 256; byte++) {
            // The conditional evaluates one side only, so next advances just for bytes that need a
            // substitute: 0x00 becomes U+0100, 0x20 U+0120, and 0x7F, the next one after it,
            // U+0121.
            m[(uint8_t) byte] = unicode_cpt_to_utf8(byte_is_printable(byte) ? (uint32_t) byte : (uint32_t) next++);
        }
        return m;
    }();
    return map;
}

// The inverse loses no entry: bytes kept as themselves map below U+0100 and substitutes start
// there, so no two bytes share a text.
const std::unordered_map<std::string, uint8_t> & unicode_utf8_to_byte_map() {
    static const std::unordered_map<std::string, uint8_t> map = [] {
        std::unordered_map<std::string, uint8_t> m;
        for (const auto & [byte, text] : unicode_byte_to_utf8_map()) {
            m[text] = byte;
        }
        return m;
    }();
    return map;
}

} // namespace

std::string unicode_byte_to_utf8(uint8_t byte) {
    return unicode_byte_to_utf8_map().at(byte);
}

// The key is the whole UTF-8 text of one character; byte 0x20 is looked up as U+0120, the two
// bytes C4 A0.
uint8_t unicode_utf8_to_byte(const std::string & utf8) {
    return unicode_utf8_to_byte_map().at(utf8);
}


// ---- flags, lowercase, normalisation -------------------------------------------

namespace {

constexpr uint32_t MAX_CODEPOINTS = 0x110000;

// The run-length table expanded to one entry per code point, with the
// property bits added, so that a lookup is one index.
const std::vector<unicode_cpt_flags> & unicode_cpt_flags_array() {
    static const std::vector<unicode_cpt_flags> cpt_flags = [] {
        std::vector<unicode_cpt_flags> flags(MAX_CODEPOINTS, unicode_cpt_flags(unicode_cpt_flags::UNDEFINED));

        // A row gives only the start of its run, and the next row's start ends it: rows starting
        // at 10 and 20 fill 10 to 19. The last row is therefore just an end mark, and its flags
        // are not applied.
        for (size_t i = 1; i < unicode_ranges_flags.size(); ++i) {
            const auto & [first, run_flags] = unicode_ranges_flags[i - 1];
            const uint32_t next             = unicode_ranges_flags[i].first;
            for (uint32_t cpt = first; cpt < next; ++cpt) {
                flags[cpt] = unicode_cpt_flags(run_flags);
            }
        }
        // The property bits are set after the runs, because a run assigns the whole flags value
        // and would clear them.
        for (const uint32_t cpt : unicode_set_whitespace) {
            flags[cpt].is_whitespace = true;
        }
        // The mark goes on the target of a mapping, not its source: a pair (0x41, 0x61) marks 0x61
        // as lowercase.
        for (const auto & [cpt, lower] : unicode_map_lowercase) {
            flags[lower].is_lowercase = true;
        }
        for (const auto & [cpt, upper] : unicode_map_uppercase) {
            flags[upper].is_uppercase = true;
        }
        // the leading (0, 0, 0) row included: code point 0 carries the bit
        for (const range_nfd & range : unicode_ranges_nfd) {
            flags[range.nfd].is_nfd = true;
        }
        return flags;
    }();
    return cpt_flags;
}

} // namespace

unicode_cpt_flags unicode_cpt_flags_from_cpt(uint32_t cpt) {
    static const unicode_cpt_flags undef(unicode_cpt_flags::UNDEFINED);
    const auto &                   flags = unicode_cpt_flags_array();
    return cpt < MAX_CODEPOINTS ? flags[cpt] : undef;
}

// The binary search needs the table sorted by source code point. It finds the first source not
// below cpt, so the equality test is what tells a real mapping from a mere neighbour.
uint32_t unicode_tolower(uint32_t cpt) {
    const auto it = std::lower_bound(unicode_map_lowercase.begin(), unicode_map_lowercase.end(), cpt,
                                     [](const std::pair<uint32_t, uint32_t> & pair, uint32_t value) {
                                         return pair.first < value;
                                     });
    if (it != unicode_map_lowercase.end() && it->first == cpt) {
        return it->second;
    }
    return cpt;
}

std::vector<uint32_t> unicode_cpts_normalize_nfd(const std::vector<uint32_t> & cpts) {
    std::vector<uint32_t> normalized(cpts.size());
    for (size_t i = 0; i < cpts.size(); ++i) {
        const uint32_t cpt = cpts[i];
        // the last row starting at or below cpt; the leading (0, 0, 0) row always qualifies
        const auto     it  = std::upper_bound(unicode_ranges_nfd.begin(), unicode_ranges_nfd.end(), cpt,
                                              [](uint32_t value, const range_nfd & range) { return value < range.first; }) -
                        1;
        // A row maps its whole span first to last onto one code point; a cpt beyond last lies in
        // the gap before the next row and is kept. With a row (0xC0, 0xC5, 0x41), 0xC3 becomes
        // 0x41 and 0xC6 stays.
        normalized[i] = cpt <= it->last ? it->nfd : cpt;
    }
    return normalized;
}
