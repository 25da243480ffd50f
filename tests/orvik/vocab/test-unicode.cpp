// Tests of the code-point services: UTF-8 decoding with its errors and
// encoding, the generated tables and the flag array built from them,
// lowercasing, the one-to-one normalisation and the byte-level maps.
#include "orvik-unicode-data.h"
#include "orvik-unicode.h"
#include "orvik/orvik-test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvik_test::thrown;

// ---- UTF-8 ----

TEST(UnicodeUtf8, LengthByLeadByte) {
    // The expected length follows the high four bits of the lead byte: 0x0 to 0xB give 1, 0xC and
    // 0xD give 2, 0xE gives 3 and 0xF gives 4. A stray continuation byte such as 0x80 and an
    // impossible lead such as 0xFF therefore still have a length; refusing them is left to
    // decoding.
    const struct {
        uint8_t lead;
        size_t  len;
    } rows[] = {
        { 0x00, 1 }, { 0x41, 1 }, { 0x7F, 1 }, { 0x80, 1 }, { 0xBF, 1 }, { 0xC3, 2 },
        { 0xDF, 2 }, { 0xE2, 3 }, { 0xEF, 3 }, { 0xF0, 4 }, { 0xF8, 4 }, { 0xFF, 4 },
    };
    for (const auto & r : rows) {
        // The cast to char hands over leads above 0x7F as negative values where char is signed,
        // and the cast to int in the message prints a number instead of a raw byte.
        EXPECT_EQ(unicode_len_utf8((char) r.lead), r.len) << std::hex << (int) r.lead;
    }
}

TEST(UnicodeUtf8, DecodesAndAdvances) {
    const struct {
        // A std::string rather than a C string, so that a row can hold a NUL byte: the last row
        // gives its length explicitly, because a plain literal would end at the NUL.
        std::string bytes;
        size_t      offset;
        uint32_t    cpt;
        size_t      next;
    } rows[] = {
        { "A", 0, 0x41, 1 },
        { "xA", 1, 0x41, 2 },
        { "\xC3\xA9", 0, 0xE9, 2 },
        { "\xC0\x80", 0, 0, 2 }, // overlong forms are decoded as computed
        { "\xE2\x82\xAC", 0, 0x20AC, 3 },
        { "\xED\xA0\x80", 0, 0xD800, 3 }, // a surrogate value is not refused
        { "\xF0\x9F\x98\x80", 0, 0x1F600, 4 },
        { "\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4 },
        { "\xF7\xBF\xBF\xBF", 0, 0x1FFFFF, 4 }, // above 0x10FFFF: decoded, not refused
        { std::string("\0b", 2), 0, 0, 1 },
    };
    for (const auto & r : rows) {
        // The offset is both input and output, so each row works on a copy. It must end on the
        // byte after the character: "xA" read from 1 ends at 2. For E2 82 AC the value is 0x2 <<
        // 12 plus 0x02 << 6 plus 0x2C, which is 0x20AC, and the offset becomes 3.
        size_t offset = r.offset;
        EXPECT_EQ(unicode_cpt_from_utf8(r.bytes, offset), r.cpt) << r.bytes;
        EXPECT_EQ(offset, r.next) << r.bytes;
    }
}

TEST(UnicodeUtf8, InvalidTextThrowsInvalidArgument) {
    const struct {
        // Some literals are split, as in "\xC3" "A", because a hex escape takes in every hex digit
        // that follows: unsplit, the A would become part of the escape instead of a separate byte.
        std::string bytes;
        const char * message;
    } rows[] = {
        { "\x80", "invalid character" },               // stray continuation byte
        { "a\xBF", "invalid character" },
        { "\xC3", "invalid character" },               // truncated at the end
        { "abc\xC3", "invalid character" },
        { "\xC3" "A", "invalid character" },           // no continuation byte
        { "\xE2\x82", "invalid character" },
        { "\xE2\x82" "A", "invalid character" },
        { "\xE2" "A\x82", "invalid character" },
        { "\xF0\x9F\x98", "invalid character" },
        { "\xF0\x9F\x98" "A", "invalid character" },
        { "\xF8", "failed to convert utf8 to codepoint" },
        { "\xFF\x80\x80\x80", "failed to convert utf8 to codepoint" },
    };
    for (const auto & r : rows) {
        // A try block instead of EXPECT_THROW because the message is compared too. It tells the
        // two refusals apart: leads 0xF8 and 0xFF get the conversion message, even when 0xF8
        // stands alone, while missing or wrong continuation bytes give "invalid character".
        try {
            unicode_cpts_from_utf8(r.bytes);
            ADD_FAILURE() << "no error for " << testing::PrintToString(r.bytes);
        } catch (const std::invalid_argument & e) {
            EXPECT_STREQ(e.what(), r.message) << testing::PrintToString(r.bytes);
        }
    }
}

TEST(UnicodeUtf8, EncodesByRange) {
    // The rows sit on both sides of each change of length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF
    // and 0x10000. For 0x7FF the upper five bits give 0xC0 | 0x1F = 0xDF and the lower six give
    // 0x80 | 0x3F = 0xBF. Surrogates are encoded like their neighbours, matching what the decoder
    // accepts.
    const struct {
        uint32_t    cpt;
        std::string bytes;
    } rows[] = {
        { 0x0, std::string(1, '\0') },
        { 0x7F, "\x7F" },
        { 0x80, "\xC2\x80" },
        { 0x7FF, "\xDF\xBF" },
        { 0x800, "\xE0\xA0\x80" },
        { 0xD800, "\xED\xA0\x80" },
        { 0xFFFF, "\xEF\xBF\xBF" },
        { 0x10000, "\xF0\x90\x80\x80" },
        { 0x10FFFF, "\xF4\x8F\xBF\xBF" },
    };
    for (const auto & r : rows) {
        EXPECT_EQ(unicode_cpt_to_utf8(r.cpt), r.bytes) << std::hex << r.cpt;
    }
    // One past the last code point, and the largest value the type can hold.
    for (const uint32_t bad : { 0x110000u, 0xFFFFFFFFu }) {
        EXPECT_THROW(unicode_cpt_to_utf8(bad), std::invalid_argument);
        EXPECT_EQ(thrown([&] { unicode_cpt_to_utf8(bad); }), "invalid codepoint");
    }
}

TEST(UnicodeUtf8, EveryCodePointRoundTrips) {
    // All code points go into one text, so a single wrong length would also shift what is read
    // after it. The surrogates are included, since neither direction refuses them.
    std::string text;
    for (uint32_t cpt = 0; cpt < 0x110000; ++cpt) {
        text += unicode_cpt_to_utf8(cpt);
    }
    const std::vector<uint32_t> cpts = unicode_cpts_from_utf8(text);
    // The size is asserted first because the loop below indexes by code point; the assertion in
    // the loop stops at the first mismatch instead of reporting up to a million.
    ASSERT_EQ(cpts.size(), 0x110000u);
    for (uint32_t cpt = 0; cpt < 0x110000; ++cpt) {
        ASSERT_EQ(cpts[cpt], cpt);
    }
}

// ---- generated tables ----

TEST(UnicodeTables, SizesOrderAndEnds) {
    // Each entry holds the first code point of a run and the category that lasts until the next
    // entry. The last one, at 0x110000 with no category, only closes the run before it.
    ASSERT_EQ(unicode_ranges_flags.size(), 2273u);
    EXPECT_EQ(unicode_ranges_flags.front(), std::make_pair(0x0u, (uint16_t) unicode_cpt_flags::CONTROL));
    EXPECT_EQ(unicode_ranges_flags.back(), std::make_pair(0x110000u, (uint16_t) 0));
    for (size_t i = 1; i < unicode_ranges_flags.size(); ++i) {
        // Ascending starts are what a binary search of the table depends on, and differing
        // neighbours mean that no two adjacent runs could be merged.
        ASSERT_LT(unicode_ranges_flags[i - 1].first, unicode_ranges_flags[i].first) << i;
        ASSERT_NE(unicode_ranges_flags[i - 1].second, unicode_ranges_flags[i].second) << i;
    }

    ASSERT_EQ(unicode_map_lowercase.size(), 1433u);
    ASSERT_EQ(unicode_map_uppercase.size(), 1450u);
    // Besides the order, this refuses a row that maps a code point to itself, so a code point
    // without a row is the one way to say "unchanged".
    const auto strictly_ascending = [](const auto & map) {
        for (size_t i = 1; i < map.size(); ++i) {
            if (!(map[i - 1].first < map[i].first) || map[i].first == map[i].second) {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(strictly_ascending(unicode_map_lowercase));
    EXPECT_TRUE(strictly_ascending(unicode_map_uppercase));
    EXPECT_EQ(unicode_map_lowercase.back(), std::make_pair(0x1E921u, 0x1E943u));
    EXPECT_EQ(unicode_map_uppercase.back(), std::make_pair(0x1E943u, 0x1E921u));

    ASSERT_EQ(unicode_ranges_nfd.size(), 1828u);
    size_t covered = 0;
    for (size_t i = 0; i < unicode_ranges_nfd.size(); ++i) {
        // Both ends of a range are inclusive, hence the + 1 in the count below. Ranges may touch
        // but not overlap, so no code point is counted twice and at most one row applies to it.
        const range_nfd & r = unicode_ranges_nfd[i];
        ASSERT_LE(r.first, r.last);
        if (i > 0) {
            ASSERT_LT(unicode_ranges_nfd[i - 1].last, r.first) << i;
        }
        covered += r.last - r.first + 1;
    }
    EXPECT_EQ(covered, 13234u);
    EXPECT_EQ(unicode_ranges_nfd[1].first, 0xC0u);
    EXPECT_EQ(unicode_ranges_nfd.back().nfd, 0x2A600u);

    const std::set<uint32_t> whitespace = { 0x9,    0xA,    0xB,    0xC,    0xD,    0x20,   0x85,   0xA0,   0x1680,
                                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000 };
    // Copying into a std::set makes the comparison independent of the order in which the table's
    // container yields its elements.
    EXPECT_EQ(std::set<uint32_t>(unicode_set_whitespace.begin(), unicode_set_whitespace.end()), whitespace);
}

// ---- flags ----

TEST(UnicodeFlags, Examples) {
    // The low byte holds the category and the bits above it the properties. 'A' is 0x0C04: letter
    // 0x0004, uppercase 0x0400 and NFD 0x0800. U+00C0 lacks 0x0800 because it decomposes and is
    // not itself a result. U+0130 has only the letter bit, although it has a lowercase.
    const struct {
        uint32_t cpt;
        uint16_t flags;
    } rows[] = {
        { 0x0000, 0x0880 },  { 0x000A, 0x0180 },   { 0x0020, 0x0108 }, { 0x0027, 0x0020 },     { 0x0030, 0x0002 },
        { 0x0041, 0x0C04 },  { 0x0061, 0x0A04 },   { 0x00A0, 0x0108 }, { 0x00C0, 0x0404 },     { 0x0130, 0x0004 },
        { 0x0300, 0x0810 },  { 0x4E00, 0x0004 },   { 0xD800, 0x0080 }, { 0xE000, 0x0080 },     { 0x10FFFF, 0x0001 },
        { 0x110000, 0x0001 }, { 0xFFFFFFFF, 0x0001 },
        // assigned after 15.1: undefined; new in 15.1: assigned
        { 0x1C89, 0x0001 }, { 0x105C0, 0x0001 }, { 0x2EBF0, 0x0004 },
    };
    for (const auto & r : rows) {
        // Comparing the whole 16-bit value also catches a bit that is set in excess. Values past
        // the last code point read as undefined, 0x0001.
        EXPECT_EQ(unicode_cpt_flags_from_cpt(r.cpt).as_uint(), r.flags) << std::hex << "U+" << r.cpt;
    }

    const unicode_cpt_flags space = unicode_cpt_flags_from_cpt(' ');
    EXPECT_TRUE(space.is_separator && space.is_whitespace);
    EXPECT_EQ(space.category_flag(), unicode_cpt_flags::SEPARATOR);
    const unicode_cpt_flags upper_a = unicode_cpt_flags_from_cpt('A');
    EXPECT_TRUE(upper_a.is_letter && upper_a.is_uppercase && upper_a.is_nfd && !upper_a.is_lowercase);
    // A default-constructed value has no bit at all, which differs from the 0x0001 of an undefined
    // code point.
    EXPECT_EQ(unicode_cpt_flags().as_uint(), 0);
}

// Every code point against an independent binary search of the run table:
// one category bit, the right one, and nothing in bits 12 to 15.
TEST(UnicodeFlags, ArrayAgreesWithRunTable) {
    for (uint32_t cpt = 0; cpt < 0x110000; ++cpt) {
        // upper_bound finds the first run that starts after cpt, so the one before it contains
        // cpt. Stepping back is valid because the first run starts at 0, and the closing entry at
        // 0x110000 is never the result for a smaller cpt.
        const auto it = std::upper_bound(unicode_ranges_flags.begin(), unicode_ranges_flags.end(), cpt,
                                         [](uint32_t v, const auto & run) { return v < run.first; }) -
                        1;
        const unicode_cpt_flags f = unicode_cpt_flags_from_cpt(cpt);
        ASSERT_EQ(f.category_flag(), it->second) << std::hex << cpt;
        ASSERT_EQ(f.as_uint() & 0xF000, 0) << std::hex << cpt;
        ASSERT_EQ(f.is_whitespace, unicode_set_whitespace.count(cpt)) << std::hex << cpt;
    }
    // The case and NFD flags belong to the right-hand side of a table row: for the pair 'A' and
    // 'a' it is 'a' that must be lowercase. These loops check that targets have the flag, not that
    // other code points lack it.
    for (const auto & [cpt, lower] : unicode_map_lowercase) {
        ASSERT_TRUE(unicode_cpt_flags_from_cpt(lower).is_lowercase) << std::hex << lower;
    }
    for (const auto & [cpt, upper] : unicode_map_uppercase) {
        ASSERT_TRUE(unicode_cpt_flags_from_cpt(upper).is_uppercase) << std::hex << upper;
    }
    for (const range_nfd & r : unicode_ranges_nfd) {
        ASSERT_TRUE(unicode_cpt_flags_from_cpt(r.nfd).is_nfd) << std::hex << r.nfd;
    }
}

// The C library's ASCII classes as an independent source.
TEST(UnicodeFlags, AsciiMatchesTheCClasses) {
    // The loop stops at 0x7F because the C classes beyond ASCII depend on the locale. They return
    // any non-zero value for true, hence the comparison with 0. ispunct also covers characters
    // such as '+' and '$', which count as symbols here, so either flag satisfies it.
    for (int c = 0; c < 0x80; ++c) {
        const unicode_cpt_flags f = unicode_cpt_flags_from_cpt((uint32_t) c);
        EXPECT_EQ((bool) f.is_letter, isalpha(c) != 0) << c;
        EXPECT_EQ((bool) f.is_number, isdigit(c) != 0) << c;
        EXPECT_EQ((bool) f.is_control, iscntrl(c) != 0) << c;
        EXPECT_EQ((bool) (f.is_punctuation || f.is_symbol), ispunct(c) != 0) << c;
        EXPECT_EQ((bool) f.is_whitespace, isspace(c) != 0) << c;
        EXPECT_EQ((bool) f.is_uppercase, isupper(c) != 0) << c;
        EXPECT_EQ((bool) f.is_lowercase, islower(c) != 0) << c;
    }
}

// ---- lowercase and normalisation ----

TEST(UnicodeLower, Cases) {
    // U+0130 becomes a plain 'i', since one code point can only give one. Letters already in
    // lowercase, characters without case and values past the last code point come back unchanged.
    const struct {
        uint32_t cpt;
        uint32_t lower;
    } rows[] = {
        { 'A', 'a' },         { 'Z', 'z' },         { 'a', 'a' },         { '1', '1' },          { 0x130, 'i' },
        { 0xC0, 0xE0 },       { 0x391, 0x3B1 },     { 0x1E921, 0x1E943 }, { 0x1E943, 0x1E943 }, { 0x0, 0x0 },
        { 0x110000, 0x110000 }, { 0xFFFFFFFF, 0xFFFFFFFF },
    };
    for (const auto & r : rows) {
        EXPECT_EQ(unicode_tolower(r.cpt), r.lower) << std::hex << r.cpt;
    }
    for (const auto & [cpt, lower] : unicode_map_lowercase) {
        ASSERT_EQ(unicode_tolower(cpt), lower) << std::hex << cpt;
    }
}

TEST(UnicodeNfd, OneOutputPerInput) {
    // The output has as many elements as the input: a decomposition is cut to its first code
    // point, so U+00C5 becomes 'A' and its ring is lost. For Hangul, 0xD7A3 - 0xAC00 = 11171,
    // divided by the 588 syllables per leading consonant gives 18, and 0x1100 + 18 = 0x1112.
    const struct {
        std::vector<uint32_t> in;
        std::vector<uint32_t> out;
    } rows[] = {
        { { 0xC5, 0x41, 0x4E00 }, { 0x41, 0x41, 0x4E00 } },
        { { 0x0 }, { 0x0 } },
        { {}, {} },
        { { 0xC0, 0xC5, 0xC6, 0xC7 }, { 0x41, 0x41, 0xC6, 0x43 } }, // Æ has no canonical decomposition
        { { 0x1E08 }, { 0x43 } },      // C with cedilla and acute: the first code point of the whole chain
        { { 0x1D5 }, { 0x55 } },       // U with diaeresis and macron decomposes twice
        { { 0x344 }, { 0x308 } },      // a combining mark that decomposes into marks
        { { 0xAC00, 0xD7A3 }, { 0x1100, 0x1112 } }, // Hangul syllables: their leading consonant
        { { 0x2FA1D }, { 0x2A600 } },
        { { 0x2FA1E, 0x110000 }, { 0x2FA1E, 0x110000 } },
    };
    for (const auto & r : rows) {
        EXPECT_EQ(unicode_cpts_normalize_nfd(r.in), r.out) << testing::PrintToString(r.in);
    }
}

TEST(UnicodeNfd, EveryRowMapsItsRangeAndNothingBeyond) {
    // Starting at 1 keeps the look back at row i - 1 in bounds, and r.first - 1 cannot wrap below
    // zero, since row 1 starts at 0xC0.
    for (size_t i = 1; i < unicode_ranges_nfd.size(); ++i) {
        const range_nfd & r    = unicode_ranges_nfd[i];
        const uint32_t    past = r.last + 1;
        // The code point after a range must stay unchanged only if the next row does not start
        // there. The test for the last row comes first, so i + 1 is not read past the end.
        const bool        gap  = i + 1 == unicode_ranges_nfd.size() || unicode_ranges_nfd[i + 1].first > past;
        const auto        out  = unicode_cpts_normalize_nfd({ r.first, r.last, r.first - 1, past });
        ASSERT_EQ(out[0], r.nfd) << i;
        ASSERT_EQ(out[1], r.nfd) << i;
        // When the previous row ends right before this one, r.first - 1 belongs to that row and is
        // replaced, so there is nothing to compare.
        if (unicode_ranges_nfd[i - 1].last < r.first - 1) {
            ASSERT_EQ(out[2], r.first - 1) << i;
        }
        if (gap) {
            ASSERT_EQ(out[3], past) << i;
        }
    }
}

// ---- byte-level maps ----

TEST(UnicodeBytes, MapIsABijectionWithTheKnownTexts) {
    std::set<std::string> texts;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
    for (int byte = 0; byte < 256; ++byte) {
        const std::string text = unicode_byte_to_utf8((uint8_t) byte);
        ASSERT_EQ(unicode_cpts_from_utf8(text).size(), 1u) << byte;
        EXPECT_EQ(unicode_utf8_to_byte(text), byte);
        texts.insert(text);
    }
    // 256 different texts for 256 bytes show that no two bytes share one; the round trip above
    // shows that each text leads back to its byte.
    EXPECT_EQ(texts.size(), 256u);

    // Bytes such as 'A' and 0xA1 keep their value as code point; the others take numbers from
    // 0x100 up, in byte order. 0x00 to 0x20 take 0x100 to 0x120, 0x7F to 0xA0 take 0x121 to 0x142,
    // and 0xAD takes 0x143, the last.
    const struct {
        uint8_t  byte;
        uint32_t cpt;
    } rows[] = {
        { 'A', 'A' },    { 0x21, 0x21 },   { 0x7E, 0x7E },   { 0xA1, 0xA1 },   { 0xAC, 0xAC },   { 0xAE, 0xAE },
        { 0xFF, 0xFF },  { 0x00, 0x100 },  { 0x0A, 0x10A },  { 0x20, 0x120 },  { 0x7F, 0x121 },  { 0xA0, 0x142 },
        { 0xAD, 0x143 },
    };
    for (const auto & r : rows) {
        EXPECT_EQ(unicode_byte_to_utf8(r.byte), unicode_cpt_to_utf8(r.cpt)) << (int) r.byte;
    }
    EXPECT_EQ(unicode_byte_to_utf8(0x00), "\xC4\x80");
    EXPECT_EQ(unicode_byte_to_utf8(0x20), "\xC4\xA0");
    EXPECT_EQ(unicode_byte_to_utf8(0x0A), "\xC4\x8A");

    // The text must be exactly one mapped character, so two characters, even the same one twice,
    // are refused like an empty text.
    for (const char * bad : { "ab", "", "\xC4\xA1\xC4\xA1", "\xC5\x84" /* U+0144, one past the last */ }) {
        EXPECT_THROW(unicode_utf8_to_byte(bad), std::out_of_range) << bad;
    }
}

} // namespace
