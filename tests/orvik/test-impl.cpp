// The inference library's log sink (and its routing of the tensor library's
// messages) and the shared text helpers format, replace_all and trim.
#include "orvik-impl.h"
#include "orvik.h"
#include "vexo-impl.h"
#include "orvik/orvik-test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orvik_test::log_capture;

std::string letters(size_t len) {
    std::string text;
    for (size_t i = 0; i < len; ++i) {
        text += (char) ('a' + i % 26);
    }
    return text;
}

// ---- format ----

TEST(Format, ShortAndLongTextsAreWhole) {
    EXPECT_EQ(format("%s", ""), "");
    EXPECT_EQ(format("blk.%d.%s", 12, "attn_q"), "blk.12.attn_q");
    EXPECT_EQ(format("%5ld, %5ld", 4096L, 32L), " 4096,    32");
    // far beyond any fixed buffer; the second pass must use its own argument copy
    const std::string big = letters(1 << 20);
    const std::string out = format("[%s|%d|%s|%.2f]", big.c_str(), -7, big.c_str(), 0.5);
    EXPECT_EQ(out, "[" + big + "|-7|" + big + "|0.50]");
}

TEST(Format, EmbeddedZeroEndsTheArgumentNotTheResult) {
    // %c of a zero byte is part of the formatted length and must be kept
    const std::string out = format("a%cb", 0);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1], '\0');
    EXPECT_EQ(out[2], 'b');
}

// ---- replace_all ----

TEST(ReplaceAll, Cases) {
    struct row {
        const char * text;
        const char * search;
        const char * replace;
        const char * expected;
    };
    const row rows[] = {
        { "aaaa", "aa", "a", "aa" },                 // two non-overlapping hits
        { "aaa", "aa", "b", "ba" },                  // overlapping hits: only the first counts
        { "abc", "", "x", "abc" },                   // empty search changes nothing
        { "", "a", "b", "" },
        { "ab", "a", "aa", "aab" },                  // the replacement is not searched again
        { "a", "a", "aaa", "aaa" },
        { "xyzxyz", "xyz", "", "" },                 // everything removed
        { "l1\nl2\n", "\n", "\\n", "l1\\nl2\\n" },   // the metadata report's newline escape
        { "hello", "world", "x", "hello" },          // no hit
        { "abab", "ab", "ba", "baba" },
        { "ends with x", "x", "yz", "ends with yz" },
    };
    for (const row & r : rows) {
        std::string s = r.text;
        replace_all(s, r.search, r.replace);
        EXPECT_EQ(s, r.expected) << "text '" << r.text << "' search '" << r.search << "' replace '" << r.replace
                                 << "'";
    }
}

// ---- trim ----

TEST(Trim, Cases) {
    struct row {
        std::string text;
        std::string expected;
    };
    const row rows[] = {
        { "", "" },
        { " \t\n\v\f\r", "" },
        { "  a b  ", "a b" },
        { "\tx\r\n", "x" },
        { "x", "x" },
        { "\xa0x\xa0", "\xa0x\xa0" },               // bytes of 128 and above are never whitespace
        { "\x85 y \x85", "\x85 y \x85" },
        { std::string(" \0 ", 3), std::string("\0", 1) }, // zero is not whitespace
    };
    for (const row & r : rows) {
        EXPECT_EQ(trim(r.text), r.expected) << "text '" << r.text << "'";
    }
}

// ---- the log sink ----

TEST(LogSink, MessagesOfEveryLengthArriveWhole) {
    // 127 bytes fit the stack buffer with its zero; 128 and more take the heap path
    for (size_t len : { 0, 1, 127, 128, 129, 1000, 100000 }) {
        SCOPED_TRACE(testing::Message() << "length " << len);
        const std::string text = letters(len);
        log_capture capture;
        orvik_log_internal(VEXO_LOG_LEVEL_WARN, "%s", text.c_str());
        ASSERT_EQ(capture.messages().size(), 1u);
        EXPECT_EQ(capture.messages()[0].level, VEXO_LOG_LEVEL_WARN);
        EXPECT_EQ(capture.messages()[0].text, text);
    }
    // the heap path formats a second time and needs its own copy of the arguments
    const std::string a(100, 'x');
    const std::string b(60, 'y');
    log_capture capture;
    orvik_log_internal(VEXO_LOG_LEVEL_ERROR, "%s|%d|%s|%c|%.3f", a.c_str(), -12345, b.c_str(), 'z', 2.5);
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0].text, a + "|-12345|" + b + "|z|2.500");
}

TEST(LogSink, MacrosCarryTheirLevelsAndTheUserData) {
    log_capture capture;
    ORVIK_LOG("a");
    ORVIK_LOG_DEBUG("b");
    ORVIK_LOG_INFO("c");
    ORVIK_LOG_WARN("d");
    ORVIK_LOG_ERROR("e");
    ORVIK_LOG_CONT("f");
    const vexo_log_level expected[] = { VEXO_LOG_LEVEL_NONE, VEXO_LOG_LEVEL_DEBUG, VEXO_LOG_LEVEL_INFO,
                                        VEXO_LOG_LEVEL_WARN, VEXO_LOG_LEVEL_ERROR, VEXO_LOG_LEVEL_CONT };
    ASSERT_EQ(capture.messages().size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(capture.messages()[i].level, expected[i]) << i;
        EXPECT_EQ(capture.messages()[i].text, std::string(1, (char) ('a' + i))) << i;
        EXPECT_EQ(capture.messages()[i].user_data, &capture) << i;
    }
}

// One call routes both libraries: the tensor library's messages reach the same
// callback with the same user data.
TEST(LogSink, SetRoutesTheTensorLibraryToo) {
    log_capture capture;
    ORVIK_LOG_INFO("from orvik %d\n", 1);
    vexo_log_internal(VEXO_LOG_LEVEL_ERROR, "from vexo %d\n", 2);
    ASSERT_EQ(capture.messages().size(), 2u);
    EXPECT_EQ(capture.messages()[0].text, "from orvik 1\n");
    EXPECT_EQ(capture.messages()[1].text, "from vexo 2\n");
    EXPECT_EQ(capture.messages()[1].level, VEXO_LOG_LEVEL_ERROR);
    EXPECT_EQ(capture.messages()[1].user_data, &capture);
}

// A null callback brings back both default writers, which put the text on
// stderr as it is (no line end added) whatever user data was given.
TEST(LogSink, NullRestoresBothDefaultWriters) {
    int user_data = 0;
    {
        log_capture capture;
        orvik_log_set(nullptr, &user_data);
        testing::internal::CaptureStderr();
        ORVIK_LOG_INFO("orvik, %d", 5);
        vexo_log_internal(VEXO_LOG_LEVEL_WARN, "|vexo");
        ORVIK_LOG_ERROR("|%s\n", "end");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "orvik, 5|vexo|end\n");
        EXPECT_TRUE(capture.messages().empty());
    }
    testing::internal::CaptureStderr();
    orvik_log_callback_default(VEXO_LOG_LEVEL_DEBUG, "direct", &user_data);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "direct");
}

} // namespace
