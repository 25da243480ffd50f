// Token ids back to text: the rendering of each attribute and kind, lstrip,
// the size protocol, byte tokens and byte-level text, detokenizing with
// marker removal and the space clean-up.
#include "orvik/vocab/vocab-fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vocab_test;
using ids = std::vector<orvik_token>;

// The rendering of one token, or "<n>" for a negative answer n.
std::string piece(const orvik_vocab & vocab, orvik_token token, int32_t lstrip = 0, bool special = false,
                  int32_t length = 64) {
    // The '#' filling makes bytes that were never written visible in a failed comparison. A length
    // above 64 would claim more room than the buffer has.
    std::string buf(64, '#');
    const int32_t n = orvik_token_to_piece_impl(vocab, token, &buf[0], length, lstrip, special);
    if (n < 0) {
        return "<" + std::to_string(n) + ">";
    }
    return buf.substr(0, n);
}

// A sentencepiece-style vocabulary: ids 0 to 2 are <unk>, <s> and </s>, byte b has id 3 + b, and
// the tokens added here follow. The ids are taken from add() and stay valid after loading, since
// loading keeps the order.
struct spm_fixture {
    loaded      v;
    orvik_token hello, space_a, hi_there, user, ghost;

    spm_fixture() {
        vocab_spec spec = spm_spec();
        hello           = spec.add("\xe2\x96\x81Hello", -1.0f);
        // The literal is split before "a" because a hex escape takes every hex digit that follows:
        // "\x81a" would be read as one oversized escape.
        space_a         = spec.add("\xe2\x96\x81\xe2\x96\x81" "a", -1.0f);
        hi_there        = spec.add("hi\xe2\x96\x81there", -1.0f);
        user            = spec.add("\xe2\x96\x81<u>", 0.0f, USER_DEFINED);
        ghost           = spec.add("ghost", 0.0f, UNUSED);
        spec.extra = [](vexf_test::writer & w) { w.kv("tokenizer.vexo.add_eos_token", true); };
        v          = load_vocab(spec);
    }
    const orvik_vocab & vocab() const { return v.vocab(); }
};

// The mark U+2581 becomes a space in normal tokens, and lstrip then counts leading spaces to drop.
// Control and unknown tokens show their text just when special is true.
TEST(TokenToPiece, RenderingByAttribute) {
    const spm_fixture f;
    ASSERT_TRUE(f.v.ok()) << f.v.error;
    const orvik_vocab & vocab = f.vocab();

    EXPECT_EQ(piece(vocab, 1), "") << "a control token renders as nothing";
    EXPECT_EQ(piece(vocab, 1, 0, true), "<s>");
    EXPECT_EQ(piece(vocab, 0), "");
    EXPECT_EQ(piece(vocab, 0, 0, true), "<unk>");
    EXPECT_EQ(piece(vocab, f.hello), " Hello");
    EXPECT_EQ(piece(vocab, f.hello, 1), "Hello");
    EXPECT_EQ(piece(vocab, f.space_a, 1), " a") << "lstrip 1 drops one space only";
    EXPECT_EQ(piece(vocab, f.space_a, 2), "a");
    // No space leads this piece, so there is nothing to strip; the inner mark still turns into a
    // space.
    EXPECT_EQ(piece(vocab, f.hi_there, 1), "hi there");
    EXPECT_EQ(piece(vocab, 3 + 0x0A), "\n") << "a byte token renders as its byte";
    EXPECT_EQ(piece(vocab, 3 + 0xFF), "\xff");
    EXPECT_EQ(piece(vocab, f.user), "\xe2\x96\x81<u>") << "user-defined: the stored text, even without special";
    EXPECT_EQ(piece(vocab, f.ghost), "") << "unused";
}

// A negative answer is the needed size with its sign flipped, so a caller can resize and call
// again. The untouched '#' bytes prove that no partial piece is written.
TEST(TokenToPiece, SizeProtocolWritesNothingWhenTooSmall) {
    const spm_fixture f;
    ASSERT_TRUE(f.v.ok()) << f.v.error;
    // " Hello" is 6 bytes
    std::string buf(8, '#');
    EXPECT_EQ(orvik_token_to_piece_impl(f.vocab(), f.hello, &buf[0], 5, 0, false), -6);
    EXPECT_EQ(buf, "########");
    EXPECT_EQ(orvik_token_to_piece_impl(f.vocab(), f.hello, &buf[0], 5, 1, false), 5) << "after the strip it fits";
    EXPECT_EQ(buf, "Hello###");
    // An exact fit is enough: no room for a terminating zero is asked for and none is written.
    EXPECT_EQ(orvik_token_to_piece_impl(f.vocab(), f.hello, &buf[0], 6, 0, false), 6);

    // a three-byte piece into a two-byte buffer
    vocab_spec spec = spm_spec({ { "\xe2\x82\xac", -1.0f } }); // €
    const loaded v  = load_vocab(spec);
    ASSERT_TRUE(v.ok()) << v.error;
    buf.assign(8, '#');
    // Id 259 is the first one after the three markers and 256 byte tokens. Two of the three bytes
    // would fit, but a cut UTF-8 sequence must not reach the buffer.
    EXPECT_EQ(orvik_token_to_piece_impl(v.vocab(), 259, &buf[0], 2, 0, false), -3);
    EXPECT_EQ(buf, "########");
}

TEST(TokenToPiece, IdsOutsideTheVocabularyAreRefusedAfterLoading) {
    const spm_fixture f;
    ASSERT_TRUE(f.v.ok()) << f.v.error;
    char buf[8];
    for (const orvik_token bad : { -1, (orvik_token) f.vocab().n_vocab, 1 << 30 }) {
        SCOPED_TRACE(bad);
        // thrown gives "" when nothing was thrown, so this asks for an exception without fixing
        // its wording. The ids cover a negative one, the first past the end and one far beyond it.
        EXPECT_NE(orvik_test::thrown([&] { orvik_token_to_piece_impl(f.vocab(), bad, buf, 8, 0, true); }), "");
    }
}

TEST(TokenToPiece, ByteLevelTextDecodesToBytes) {
    vocab_spec        spec  = bpe_spec("gpt-2");
    const orvik_token word  = spec.add(byte_level(" h\xc3\xa9llo"));
    const orvik_token odd   = spec.add("x\xe2\x82\xac");                 // € stands for no byte
    const orvik_token ctl   = spec.add("<|ctl|>", 0.0f, CONTROL);
    const orvik_token bytes = spec.add("<0x0A>", 0.0f, BYTE);            // BYTE renders as nothing in BPE
    const loaded      v     = load_vocab(spec);
    ASSERT_TRUE(v.ok()) << v.error;
    EXPECT_EQ(piece(v.vocab(), word), " h\xc3\xa9llo");
    EXPECT_EQ(piece(v.vocab(), word, 1), "h\xc3\xa9llo");
    // The "x" decodes normally. The bracket then holds the hex of the three bytes of U+20AC, a
    // literal "x" and the euro sign, the last two being the whole token text again.
    EXPECT_EQ(piece(v.vocab(), odd), "x[UNK_BYTE_0xe282acx\xe2\x82\xac]");
    EXPECT_EQ(piece(v.vocab(), ctl), "");
    EXPECT_EQ(piece(v.vocab(), ctl, 0, true), "<|ctl|>");
    EXPECT_EQ(piece(v.vocab(), bytes), "");
    // The explicit length 4 keeps the leading zero byte, which would otherwise end the string at
    // once. It covers a zero, a control byte, the space and 0xff in one round trip.
    EXPECT_EQ(orvik_decode_text(byte_level(std::string("\x00\x01 \xff", 4))), std::string("\x00\x01 \xff", 4));
}

TEST(TokenToPiece, ByteTokensBothWays) {
    const spm_fixture f;
    ASSERT_TRUE(f.v.ok()) << f.v.error;
    // The two lookups must be inverse over the whole byte range. In the byte-level vocabulary
    // below there is no offset of three, so byte 0x20 is id 0x20.
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(orvik_byte_to_token_impl(f.vocab(), (uint8_t) b), 3 + b);
        EXPECT_EQ(orvik_token_to_byte(f.vocab(), 3 + b), b);
    }
    const loaded bpe = load_vocab(bpe_spec("gpt-2"));
    ASSERT_TRUE(bpe.ok()) << bpe.error;
    EXPECT_EQ(orvik_byte_to_token_impl(bpe.vocab(), 0x20), 0x20);
}

TEST(Detokenize, MarkersAndTheSpacePrefix) {
    const spm_fixture f;
    ASSERT_TRUE(f.v.ok()) << f.v.error;
    const orvik_vocab & vocab = f.vocab();

    // Takes the two flags apart: remove_special drops BOS and EOS at the ends of the list,
    // unparse_special decides whether the markers that remain are shown as text.
    const auto detok = [&](const ids & tokens, bool remove_special, bool unparse_special) {
        std::string   buf(64, '#');
        const int32_t n = orvik_detokenize_impl(vocab, tokens.data(), (int32_t) tokens.size(), &buf[0], 64,
                                                remove_special, unparse_special);
        return n < 0 ? "<" + std::to_string(n) + ">" : buf.substr(0, n);
    };

    EXPECT_EQ(detok({ 1, f.hello, 2 }, true, false), " Hello") << "the space stays after a removed BOS";
    EXPECT_EQ(detok({ 1, f.hello, 2 }, true, true), " Hello");
    EXPECT_EQ(detok({ f.hello }, false, false), "Hello");
    EXPECT_EQ(detok({ f.hello, f.hello }, false, false), "Hello Hello") << "only the first token loses its space";
    EXPECT_EQ(detok({ 1, f.hello, 2 }, false, true), "<s> Hello</s>");
    EXPECT_EQ(detok({ 1, f.hello, 2 }, false, false), " Hello") << "BOS renders as nothing but uses up the strip";
    EXPECT_EQ(detok({ f.hello, 2, 2 }, true, true), "Hello</s>") << "one EOS removed";
    EXPECT_EQ(detok({}, true, true), "");
    EXPECT_EQ(orvik_detokenize(vocab, {}, true), "");
    // The string form keeps markers in the list and strips the first token alone, so the byte
    // token for the newline and the inner space of "hi there" come through unchanged.
    EXPECT_EQ(orvik_detokenize(vocab, { f.hello, 3 + '\n', f.hi_there }, false), "Hello\nhi there");
}

TEST(Detokenize, SizeProtocolCountsEveryToken) {
    const spm_fixture f;
    ASSERT_TRUE(f.v.ok()) << f.v.error;
    const ids tokens = { f.hello, f.hello, f.hello }; // "Hello Hello Hello", 17 bytes
    std::string buf(32, '#');
    // After "Hello" two bytes are left and the next piece needs six, yet the count goes on to the
    // end: 5 + 6 + 6 = 17. With 16 it fails at the last token and must give the same answer.
    EXPECT_EQ(orvik_detokenize_impl(f.vocab(), tokens.data(), 3, &buf[0], 7, false, false), -17);
    EXPECT_EQ(orvik_detokenize_impl(f.vocab(), tokens.data(), 3, &buf[0], 16, false, false), -17);
    EXPECT_EQ(orvik_detokenize_impl(f.vocab(), tokens.data(), 3, &buf[0], 17, false, false), 17);
    EXPECT_EQ(buf.substr(0, 18), "Hello Hello Hello#");
    // a long list through the string form: the first guess is too small
    const ids many(40, f.hello);
    std::string expected = "Hello";
    for (int i = 1; i < 40; ++i) {
        expected += " Hello";
    }
    EXPECT_EQ(orvik_detokenize(f.vocab(), many, false), expected);
}

TEST(Detokenize, CleanUpOfSpacesBeforePunctuationAndContractions) {
    // byte-level tokens whose id is their byte: a token list spells its text
    const loaded v = load_vocab(bpe_spec("gpt-2"));
    ASSERT_TRUE(v.ok()) << v.error;
    ASSERT_TRUE(v.vocab().tokenizer_clean_spaces);
    const auto clean = [&](const std::string & text) {
        // Each char becomes the id of its byte. This holds for ASCII text; where char is signed, a
        // byte of 128 or more would turn into a negative id.
        const ids tokens(text.begin(), text.end());
        return orvik_detokenize(v.vocab(), tokens, false);
    };
    EXPECT_EQ(clean("Hello , world !"), "Hello, world!");
    EXPECT_EQ(clean("Why ? Yes . No"), "Why? Yes. No");
    // The cases show which contractions are joined: 's, 'm, 're and 've lose the space, while 't,
    // 'd and 'll keep it. A lone apostrophe between two spaces loses both.
    EXPECT_EQ(clean("don 't"), "don 't");
    EXPECT_EQ(clean("it 's"), "it's");
    EXPECT_EQ(clean("I 'm"), "I'm");
    EXPECT_EQ(clean("we 're they 've"), "we're they've");
    EXPECT_EQ(clean("he 'd we 'll"), "he 'd we 'll");
    EXPECT_EQ(clean("a ' b"), "a'b");
    EXPECT_EQ(clean(" ,"), ",") << "a leading space goes too";
    EXPECT_EQ(clean("x '"), "x '") << "nothing after the apostrophe";

    // the size answer is the length before the clean-up
    const std::string text = "a , b";
    const ids         tokens(text.begin(), text.end());
    char              buf[8];
    // The raw text has 5 bytes and the cleaned "a, b" has 4. A buffer of 4 is still refused with
    // -5, since the text is written in full before the clean-up shortens it; with 5 bytes the
    // answer is the final length.
    EXPECT_EQ(orvik_detokenize_impl(v.vocab(), tokens.data(), 5, buf, 4, false, false), -5);
    EXPECT_EQ(orvik_detokenize_impl(v.vocab(), tokens.data(), 5, buf, 5, false, false), 4);

    // without clean_spaces (an SPM vocabulary) the spaces stay
    const spm_fixture f;
    EXPECT_EQ(orvik_detokenize(f.vocab(), { 3 + 'a', 3 + ' ', 3 + ',' }, false), "a ,");
}

} // namespace
