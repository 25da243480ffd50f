// Tests of the word-piece tokenizer: the normalisation and word cutting, and
// the greedy longest-match cover of each word over a small vocabulary built
// by hand.
#include "orvik-vocab-wpm.h"
#include "orvik-vocab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using words = std::vector<std::string>;

const std::string MARK = "\xE2\x96\x81"; // U+2581

// A word-piece vocabulary of the given texts, ids in order; "[UNK]" is the unknown token.
void fill_vocab(orvik_vocab & vocab, const std::vector<std::string> & texts) {
    vocab.type = ORVIK_VOCAB_TYPE_WPM;
    for (const std::string & text : texts) {
        const orvik_token id = (orvik_token) vocab.id_to_token.size();
        vocab.id_to_token.push_back({ text, 0.0f, ORVIK_TOKEN_ATTR_NORMAL });
        vocab.token_to_id[text] = id;
        vocab.max_token_len     = std::max(vocab.max_token_len, (int32_t) text.size());
    }
    vocab.n_vocab        = (uint32_t) texts.size();
    vocab.special_unk_id = vocab.token_to_id.at("[UNK]");
}

TEST(WpmPreprocess, Words) {
    const struct {
        std::string text;
        words       expected;
    } rows[] = {
        { "Hello, World!", { "hello", ",", "world", "!" } },
        { "", {} },
        { " \t\n ", {} },
        { "a\tb\nc  d\u3000e", { "a", "b", "c", "d", "e" } },  // every whitespace code point separates
        { "...", { ".", ".", "." } },
        { "!a", { "!", "a" } },
        // ASCII symbols are words of their own, other symbols stay inside words
        { "a$b^c~d", { "a", "$", "b", "^", "c", "~", "d" } },
        { "a\u20ACb", { "a\u20ACb" } },
        { "a\u00ABb", { "a", "\u00AB", "b" } },                  // non-ASCII punctuation does split
        // CJK ideographs are words of their own; Hangul syllables stay inside words
        // (each normalised to its leading consonant)
        { "ab\u4E00cd\u4E01", { "ab", "\u4E00", "cd", "\u4E01" } },
        { "\u3400\U00020000x", { "\u3400", "\U00020000", "x" } },
        { "\uD55C\uAD6Da", { "\u1112\u1100a" } },
        // one output per input code point: a precomposed letter loses its accent,
        // a combining mark already in the text stays
        { "Caf\u00E9", { "cafe" } },
        { "Cafe\u0301", { "cafe\u0301" } },
        { "\u00C0\u00C9\u00CE \u03A3 \u0130", { "aei", "\u03C3", "i" } },
        // control characters, NUL and the replacement character are dropped
        { std::string("a\0b", 3) + "\uFFFDc\u200Bd\x7F" "e", { "abcde" } },
    };
    orvik_vocab vocab;
    fill_vocab(vocab, { "[UNK]" });
    llm_tokenizer_wpm_session session(vocab);
    for (const auto & r : rows) {
        EXPECT_EQ(session.preprocess(r.text), r.expected) << testing::PrintToString(r.text);
    }
}

class WpmTokenize : public testing::Test {
protected:
    void SetUp() override {
        fill_vocab(vocab, {
                              "[PAD]", "[UNK]", MARK + "hello", MARK + "hel", MARK + "he", "lo", "llo", MARK + ",",
                              MARK + "world", MARK + "!", MARK + "ab", MARK + "a", "bcd", MARK + "\u4E2D",
                              MARK + "\u6587", "s",
                          });
    }

    std::vector<orvik_token> tokenize(const std::string & text) {
        std::vector<orvik_token> out;
        llm_tokenizer_wpm_session(vocab).tokenize(text, out);
        return out;
    }

    orvik_token id(const std::string & text) const { return vocab.token_to_id.at(text); }

    orvik_vocab vocab;
};

TEST_F(WpmTokenize, LongestMatchFromTheLeft) {
    const orvik_token unk = id("[UNK]");
    const struct {
        std::string              text;
        std::vector<orvik_token> expected;
    } rows[] = {
        { "Hello, World!", { id(MARK + "hello"), id(MARK + ","), id(MARK + "world"), id(MARK + "!") } },
        { "hello", { id(MARK + "hello") } },      // not the shorter ▁hel + lo
        { "hellos", { id(MARK + "hello"), id("s") } },
        { "helllo", { id(MARK + "hel"), id("llo") } },
        { "\u4E2D\u6587", { id(MARK + "\u4E2D"), id(MARK + "\u6587") } },
        // unknown words: no first piece, a tail that cannot be covered
        { "xyz", { unk } },
        { "hellox", { unk } },
        // greedy: ▁ab is taken and its rest cannot be covered, although ▁a + bcd would cover the word
        { "abcd", { unk } },
        { "a", { id(MARK + "a") } },
        { "", {} },
        { "hello xyz world", { id(MARK + "hello"), unk, id(MARK + "world") } },
    };
    for (const auto & r : rows) {
        EXPECT_EQ(tokenize(r.text), r.expected) << testing::PrintToString(r.text);
    }
}

TEST_F(WpmTokenize, AppendsAfterWhatTheOutputHolds) {
    // a discarded word is cut back to where it started, not to the start of the output
    std::vector<orvik_token> out = { 42 };
    llm_tokenizer_wpm_session(vocab).tokenize("hello hellox", out);
    EXPECT_EQ(out, (std::vector<orvik_token>{ 42, id(MARK + "hello"), id("[UNK]") }));
}

TEST_F(WpmTokenize, LengthsTriedAreBoundedByTheLongestToken) {
    // ▁hello is 8 bytes: it is tried from the longest token length 7 on (one past it), not below
    const struct {
        int32_t                  max_token_len;
        std::vector<orvik_token> expected;
    } rows[] = {
        { 8, { id(MARK + "hello") } },
        { 7, { id(MARK + "hello") } },
        { 6, { id(MARK + "hel"), id("lo") } },
        { 4, { id(MARK + "he"), id("llo") } },
        { 2, { id("[UNK]") } },
    };
    for (const auto & r : rows) {
        vocab.max_token_len = r.max_token_len;
        EXPECT_EQ(tokenize("hello"), r.expected) << r.max_token_len;
    }
}

TEST_F(WpmTokenize, InvalidUtf8Throws) {
    EXPECT_THROW(tokenize("hello \xC3"), std::invalid_argument);
}

} // namespace
