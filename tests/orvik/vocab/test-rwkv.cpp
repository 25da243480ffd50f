// The RWKV tokenizer on a hand-built vocabulary: the unescaping of token
// texts, the greedy longest match, bytes that start no token, and paths on
// which no token ends.
#include "orvik-vocab-rwkv.h"
#include "orvik/vocab/tokenizer-test.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Checks two steps separately: turning escaped token texts into raw bytes, and matching those
// bytes against input text. Each tokenizing test builds a small vocabulary in which a token's id
// is its position in the list, then compares the resulting ids. UNK lies above every id the lists
// here produce (the longest ends at 10), so an unknown byte can't be mistaken for a real token.
constexpr orvik_token UNK = 99;

std::unique_ptr<orvik_vocab> make_vocab(const std::vector<std::string> & escaped_texts) {
    auto vocab  = std::make_unique<orvik_vocab>();
    vocab->type = ORVIK_VOCAB_TYPE_RWKV;
    for (const std::string & text : escaped_texts) {
        tokenizer_test::add_token(*vocab, text, 0.0f, ORVIK_TOKEN_ATTR_NORMAL);
    }
    vocab->special_unk_id = UNK;
    return vocab;
}

std::vector<orvik_token> tokenize(const orvik_vocab & vocab, const std::string & text) {
    return tokenizer_test::tokenize_with<llm_tokenizer_rwkv, llm_tokenizer_rwkv_session>(vocab, text);
}

TEST(RwkvUnescape, Escapes) {
    struct row {
        std::string          escaped;
        std::vector<uint8_t> bytes;
    };
    // C++ unescapes these literals first, so "\\x41" reaches the function as four characters, and
    // "\\\\n" as two backslashes and an n, which must not become a line feed.
    const std::vector<row> rows = {
        { "abc", { 'a', 'b', 'c' } },
        { "\\t\\n\\r", { '\t', '\n', '\r' } },
        { "\\\\", { '\\' } },
        { "\\\\n", { '\\', 'n' } },
        { "\\q\\ ", { 'q', ' ' } },
        { "\\x41", { 0x41 } },
        { "\\x4A", { 0x51 } }, // upper-case letters are not hex letters: 4 * 16 + ('A' - '0')
        { "\\x4a\\xff\\x00", { 0x4A, 0xFF, 0x00 } },
        { "\\xe2\\x96\\x81", { 0xE2, 0x96, 0x81 } },
        { "\\x\\n", { 215 } },  // two pending digits take any characters: 44 * 16 + 23, mod 256
        { "\\x411", { 0x41, '1' } },
        { "a\\", { 'a' } },     // a lone backslash at the end adds nothing
        { "a\\x4", { 'a' } },   // nor does half a hex escape
        { "\\x", {} },
        { "", {} },
    };
    for (const row & r : rows) {
        EXPECT_EQ(orvik_unescape_rwkv_token(r.escaped), r.bytes) << r.escaped;
    }
}

TEST(RwkvTokenize, GreedyLongestMatch) {
    // Order matters, because the expected ids are list positions. The gaps matter too: "abc", "x",
    // "xy" and a lone "q" are deliberately not tokens, so a match can run past the last token end
    // or never reach one.
    const auto vocab = make_vocab({
        "a",             // 0
        "ab",            // 1
        "b",             // 2
        "c",             // 3
        "abcd",          // 4
        "\\n",           // 5: line feed
        "\\\\n",         // 6: backslash, n
        "xyz",           // 7
        "q\\x00",        // 8: q and a zero byte
        "\\xe2\\x96\\x81", // 9
        "d",             // 10
    });

    struct row {
        const char *             name;
        std::string              text;
        std::vector<orvik_token> expected;
    };
    // In "abc" the match follows "abcd" until the text ends, returns to the last token end, "ab"
    // (1), and resumes at "c" (3). In "xy" no token end was passed, so only "x" becomes UNK and
    // matching restarts at "y".
    const std::vector<row> rows = {
        { "longest match, then the rest", "abc", { 1, 3 } },
        { "the whole path", "abcd", { 4 } },
        { "backs off to the last token end", "abcab", { 1, 3, 1 } },
        { "byte that starts no token", "e", { UNK } },
        { "unknown bytes one by one", "aee", { 0, UNK, UNK } },
        { "path without a token end", "xy", { UNK, UNK } },
        { "path without a token end, mid text", "xyab", { UNK, UNK, 1 } },
        { "token after a path", "xyzab", { 7, 1 } },
        { "line feed", "a\n", { 0, 5 } },
        { "backslash and n", "\\n", { 6 } },
        { "the end of the text is no zero byte", "q", { UNK } },
        { "an embedded zero byte", std::string("q\0d", 3), { 8, 10 } },
        { "multibyte token", "\xE2\x96\x81" "a", { 9, 0 } },
        { "start of a multibyte token", "\xE2\x96", { UNK, UNK } },
        { "empty", "", {} },
    };
    for (const row & r : rows) {
        EXPECT_EQ(tokenize(*vocab, r.text), r.expected) << r.name;
    }
}

TEST(RwkvTokenize, LaterTokenWithSameBytesWins) {
    // Both "a" and "\\x61" unescape to the byte 0x61, so ids 0 and 1 compete for it.
    const auto vocab = make_vocab({ "a", "\\x61", "b" });
    EXPECT_EQ(tokenize(*vocab, "ab"), (std::vector<orvik_token>{ 1, 2 }));
}

TEST(RwkvTokenize, AppendsToExistingOutput) {
    const auto                 vocab = make_vocab({ "a", "bc" });
    const llm_tokenizer_rwkv   tokenizer(*vocab);
    llm_tokenizer_rwkv_session session(*vocab, tokenizer);
    std::vector<orvik_token>   out = { 5 };
    session.tokenize("abc", out);
    // The "b" only begins "bc", so it gives UNK: nothing carries over from the previous call
    // except the ids already in out.
    session.tokenize("b", out);
    EXPECT_EQ(out, (std::vector<orvik_token>{ 5, 0, 1, UNK }));
}

} // namespace
