// The public text calls of the library: results and the size protocol
// through the C interface, the token queries, and the error results for ids
// outside the vocabulary, negative sizes and text the tokenizer refuses.
#include "orvik/vocab/vocab-fixture.h"

#include "orvik.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

using namespace vocab_test;
using ids = std::vector<orvik_token>;

// Loads one SPM and one byte-level vocabulary for each test that creates it. The constructor does
// not check the loads, so a test asserts ok() on the vocabularies it uses before it calls into
// their models.
struct api_fixture {
    loaded      spm;
    loaded      bpe;
    orvik_token hello;

    api_fixture() {
        vocab_spec spec = spm_spec();
        // The word is stored with the leading space marker, which the tokenizer also puts before
        // "Hello", so the text matches this single token. add_word adds five tokens in all, taking
        // the vocabulary from 259 to 264, the count named in the messages below.
        hello           = add_word(spec, "\xe2\x96\x81Hello");
        spm             = load_vocab(spec);
        bpe             = load_vocab(bpe_spec("gpt-2"));
    }
    const orvik_model * model() const { return spm.model.get(); }
};

TEST(VocabApi, TextCallsThroughTheCInterface) {
    const api_fixture f;
    ASSERT_TRUE(f.spm.ok()) << f.spm.error;

    // The -7 filling shows whether the buffer was touched. With room for one token the call writes
    // nothing and returns -2, the negated count it needs; with room for two it writes BOS and the
    // word.
    ids tokens(8, -7);
    EXPECT_EQ(orvik_tokenize(f.model(), "Hello", 5, tokens.data(), 1, true, false), -2);
    EXPECT_EQ(tokens[0], -7);
    EXPECT_EQ(orvik_tokenize(f.model(), "Hello", 5, tokens.data(), 2, true, false), 2);
    EXPECT_EQ(tokens[0], 1);
    EXPECT_EQ(tokens[1], f.hello);
    EXPECT_EQ(orvik_tokenize(f.model(), nullptr, 0, tokens.data(), 8, false, false), 0);

    char buf[16];
    // The piece is " Hello", 6 bytes, so a buffer of 3 gives -6. In the next call the argument 1
    // skips one leading space and 5 bytes remain.
    EXPECT_EQ(orvik_token_to_piece(f.model(), f.hello, buf, 3, 0, false), -6);
    EXPECT_EQ(orvik_token_to_piece(f.model(), f.hello, buf, 16, 1, false), 5);
    EXPECT_EQ(std::string(buf, 5), "Hello");

    EXPECT_EQ(orvik_detokenize(f.model(), tokens.data(), 2, buf, 16, true, false), 6);
    EXPECT_EQ(std::string(buf, 6), " Hello");
    // With the flags swapped the BOS token is rendered as text: "<s>" is 3 bytes and " Hello" 6,
    // so the size needed is 9.
    EXPECT_EQ(orvik_detokenize(f.model(), tokens.data(), 2, buf, 2, false, true), -9);

    EXPECT_EQ(orvik_vocab_type(f.model()), ORVIK_VOCAB_TYPE_SPM);
    EXPECT_STREQ(orvik_token_get_text(f.model(), f.hello), "\xe2\x96\x81Hello");
    EXPECT_EQ(orvik_token_get_score(f.model(), f.hello), -5.0f); // add_word: -10 + 5 characters
    EXPECT_EQ(orvik_token_get_attr(f.model(), 1), ORVIK_TOKEN_ATTR_CONTROL);
    EXPECT_TRUE(orvik_token_is_control(f.model(), 2));
    EXPECT_FALSE(orvik_token_is_control(f.model(), f.hello));
    EXPECT_TRUE(orvik_token_is_eog(f.model(), 2));
    EXPECT_EQ(orvik_token_bos(f.model()), 1);
    EXPECT_TRUE(orvik_add_bos_token(f.model()));
}

TEST(VocabApi, TokenQueriesOutsideTheVocabulary) {
    const api_fixture f;
    ASSERT_TRUE(f.spm.ok()) << f.spm.error;
    const orvik_token n = (orvik_token) f.spm.vocab().n_vocab;
    // The ids just outside both ends and the largest possible one. These queries answer with a
    // neutral value instead of an error result.
    for (const orvik_token bad : { -1, n, INT32_MAX }) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(orvik_token_get_text(f.model(), bad), nullptr);
        EXPECT_EQ(orvik_token_get_score(f.model(), bad), 0.0f);
        EXPECT_EQ(orvik_token_get_attr(f.model(), bad), ORVIK_TOKEN_ATTR_UNDEFINED);
        EXPECT_FALSE(orvik_token_is_control(f.model(), bad));
    }
}

TEST(VocabApi, RefusedCallsReturnTheErrorResultAndLogWhy) {
    const api_fixture f;
    ASSERT_TRUE(f.spm.ok()) << f.spm.error;
    ASSERT_TRUE(f.bpe.ok()) << f.bpe.error;
    const orvik_token n = (orvik_token) f.spm.vocab().n_vocab;

    // a vocabulary without byte tokens, so that a missing character has no fallback
    vocab_spec bare;
    // "a" has a token but "b" has neither its own nor a byte token, so tokenizing "ab" fails at
    // the second character. The "\n" entry gives the load its line feed.
    bare.tokens = { "<unk>", "<s>", "</s>", "\xe2\x96\x81", "a", "\n" };
    const loaded no_bytes = load_vocab(bare);
    ASSERT_TRUE(no_bytes.ok()) << no_bytes.error;

    ids         tokens(8);
    char        buf[16];
    const ids   good = { 1, f.hello };
    // The first id is valid, so the refusal shows that one bad id later in the list fails the
    // whole call.
    const ids   bad  = { 1, n };
    struct row {
        const char *         what;
        // Wrapping the calls lets one loop run functions with different parameters. The lambdas
        // refer to the local buffers and fixture, which outlive the table.
        std::function<int()> call;
        std::string          logged;
    };
    const row rows[] = {
        { "negative text length", [&] { return orvik_tokenize(f.model(), "a", -1, tokens.data(), 8, true, false); },
          "orvik_tokenize: negative text length -1\n" },
        { "negative token capacity", [&] { return orvik_tokenize(f.model(), "a", 1, tokens.data(), -3, true, false); },
          "orvik_tokenize: negative token capacity -3\n" },
        { "invalid UTF-8 for a byte-level vocabulary",
          [&] { return orvik_tokenize(f.bpe.model.get(), "a\x80", 2, tokens.data(), 8, true, false); },
          "orvik_tokenize: invalid character\n" },
        { "a byte without a token",
          [&] { return orvik_tokenize(no_bytes.model.get(), "ab", 2, tokens.data(), 8, true, false); },
          "orvik_tokenize: unordered_map::at: key not found\n" },
        { "piece of a negative id", [&] { return orvik_token_to_piece(f.model(), -1, buf, 16, 0, true); },
          "orvik_token_to_piece: invalid token id -1 (the vocabulary has 264 tokens)\n" },
        { "piece of the id past the last", [&] { return orvik_token_to_piece(f.model(), n, buf, 16, 0, true); },
          "orvik_token_to_piece: invalid token id 264 (the vocabulary has 264 tokens)\n" },
        { "piece into a negative length", [&] { return orvik_token_to_piece(f.model(), 1, buf, -1, 0, true); },
          "orvik_token_to_piece: negative buffer length -1\n" },
        { "detokenize an id past the last",
          [&] { return orvik_detokenize(f.model(), bad.data(), 2, buf, 16, false, false); },
          "orvik_detokenize: invalid token id 264 (the vocabulary has 264 tokens)\n" },
        { "detokenize a negative count",
          [&] { return orvik_detokenize(f.model(), good.data(), -2, buf, 16, false, false); },
          "orvik_detokenize: negative token count -2\n" },
        { "detokenize into a negative capacity",
          [&] { return orvik_detokenize(f.model(), good.data(), 2, buf, -16, false, false); },
          "orvik_detokenize: negative text capacity -16\n" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        // A new capture for each row keeps the messages of one call apart from the next. The whole
        // error-level text is compared, so an additional line fails as well.
        orvik_test::log_capture capture;
        // ORVIK_TEXT_ERROR means the call was refused, unlike the negative results above, which
        // give a required size.
        EXPECT_EQ(r.call(), ORVIK_TEXT_ERROR);
        EXPECT_EQ(capture.at_level(VEXO_LOG_LEVEL_ERROR), r.logged);
    }
}

} // namespace
