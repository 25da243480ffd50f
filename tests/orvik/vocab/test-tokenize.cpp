// The tokenize entry: the special-token partition (longest first, exact
// bytes, strip attributes, user-defined tokens always), the markers of each
// tokenizer kind, and the size protocol of the C-style call.
#include "orvik/vocab/vocab-fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vocab_test;
using ids = std::vector<orvik_token>;

// An SPM vocabulary whose pieces are single characters (no pair merges), so
// that each raw character of a test text is one visible id.
struct char_vocab {
    vocab_spec spec = spm_spec();
    orvik_token space;                 // U+2581
    orvik_token letter[26];            // a .. z

    char_vocab() {
        space = spec.add("\xe2\x96\x81", -1.0f);
        for (int i = 0; i < 26; ++i) {
            letter[i] = spec.add(std::string(1, (char) ('a' + i)), -1.0f);
        }
    }
    orvik_token operator[](char c) const { return c == ' ' ? space : letter[c - 'a']; }

    // The ids of a text of letters and spaces, one per character.
    ids of(const std::string & text) const {
        ids out;
        for (char c : text) {
            out.push_back((*this)[c]);
        }
        return out;
    }
};

ids cat(std::initializer_list<ids> parts) {
    ids out;
    for (const ids & p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST(TokenizeEntry, EmptyTextGivesOnlyTheMarkersOfTheKind) {
    // SPM: BOS, and EOS when the vocabulary asks for it
    vocab_spec spm = spm_spec();
    loaded     v   = load_vocab(spm);
    ASSERT_TRUE(v.ok()) << v.error;
    EXPECT_EQ(orvik_tokenize_internal(v.vocab(), "", true), ids{ 1 });
    EXPECT_EQ(orvik_tokenize_internal(v.vocab(), "", false), ids{});

    spm.extra = [](vexf_test::writer & w) { w.kv("tokenizer.vexo.add_eos_token", true); };
    v         = load_vocab(spm);
    ASSERT_TRUE(v.ok()) << v.error;
    EXPECT_EQ(orvik_tokenize_internal(v.vocab(), "", true), (ids{ 1, 2 }));

    // BPE: BOS only where the pre-tokenizer asks for it
    v = load_vocab(bpe_spec("orvik3"));
    ASSERT_TRUE(v.ok()) << v.error;
    EXPECT_EQ(orvik_tokenize_internal(v.vocab(), "", true), ids{ 11 });
    v = load_vocab(bpe_spec("gpt-2"));
    ASSERT_TRUE(v.ok()) << v.error;
    EXPECT_EQ(orvik_tokenize_internal(v.vocab(), "", true), ids{});

    // WPM: CLS and SEP always, whatever the BOS and EOS flags say
    vocab_spec wpm;
    wpm.model = "bert";
    for (int i = 0; i < 110; ++i) {
        wpm.add("w" + std::to_string(i));
    }
    v = load_vocab(wpm);
    ASSERT_TRUE(v.ok()) << v.error;
    EXPECT_EQ(orvik_tokenize_internal(v.vocab(), "", true), (ids{ 101, 102 }));
    EXPECT_EQ(orvik_tokenize_internal(v.vocab(), "", false), ids{});
}

TEST(TokenizeEntry, UnigramEmptyTextGivesEos) {
    vocab_spec ugm;
    ugm.model = "t5";
    for (int i = 0; i < 10; ++i) {
        ugm.add("u" + std::to_string(i), -1.0f);
    }
    const loaded v = load_vocab(ugm);
    ASSERT_TRUE(v.ok()) << v.error;
    EXPECT_EQ(orvik_tokenize_internal(v.vocab(), "", true), ids{ 1 });
}

TEST(TokenizeEntry, ControlTokensAreCutOutOnlyWithSpecialParsingUserDefinedAlways) {
    char_vocab        cv;
    const orvik_token user = cv.spec.add("<u>", 0.0f, USER_DEFINED);
    const loaded      v    = load_vocab(cv.spec);
    ASSERT_TRUE(v.ok()) << v.error;
    const orvik_vocab & vocab = v.vocab();
    const orvik_token   lt    = 3 + '<';
    const orvik_token   gt    = 3 + '>';

    // "<s>" is ordinary text without special parsing: its characters (< and > by byte fallback)
    EXPECT_EQ(orvik_tokenize_internal(vocab, "<s>hello", false, false),
              cat({ cv.of(" "), ids{ lt }, cv.of("s"), ids{ gt }, cv.of("hello") }));
    // a user-defined text is one id either way, and the text after it gets the space prefix again
    EXPECT_EQ(orvik_tokenize_internal(vocab, "<u>hello", false, false), cat({ ids{ user }, cv.of(" hello") }));
    EXPECT_EQ(orvik_tokenize_internal(vocab, "hi<u>", false, false), cat({ cv.of(" hi"), ids{ user } }));

    // with special parsing BOS comes from the text and the word after it keeps its space prefix
    EXPECT_EQ(orvik_tokenize_internal(vocab, "<s>hello", false, true), cat({ ids{ 1 }, cv.of(" hello") }));

    // with the markers as well the result starts with two BOS and a warning says so
    orvik_test::log_capture capture;
    EXPECT_EQ(orvik_tokenize_internal(vocab, "<s>hello", true, true), cat({ ids{ 1, 1 }, cv.of(" hello") }));
    EXPECT_TRUE(capture.has("orvik_tokenize_internal: Added a BOS token to the prompt as specified by the model but "
                            "the prompt also starts with a BOS token. So now the final prompt starts with 2 BOS "
                            "tokens. Are you sure this is what you want?\n",
                            VEXO_LOG_LEVEL_WARN));
}

TEST(TokenizeEntry, PartitionCases) {
    char_vocab        cv;
    const orvik_token im_start = cv.spec.add("<|im_start|>", 0.0f, CONTROL);
    const orvik_token im       = cv.spec.add("<|im", 0.0f, CONTROL);
    const orvik_token rs       = cv.spec.add("[R]", 0.0f, USER_DEFINED);
    const orvik_token ls       = cv.spec.add("[L]", 0.0f, USER_DEFINED);
    const orvik_token x_tok    = cv.spec.add("[X]", 0.0f, USER_DEFINED);
    const orvik_token bx       = cv.spec.add("b[", 0.0f, USER_DEFINED);
    loaded v                   = load_vocab(cv.spec);
    ASSERT_TRUE(v.ok()) << v.error;
    // the strip attributes come from fix-ups in real files; set them on the loaded record
    orvik_vocab & vocab = v.model->vocab;
    vocab.id_to_token[rs].attr = (orvik_token_attr) (vocab.id_to_token[rs].attr | ORVIK_TOKEN_ATTR_RSTRIP);
    vocab.id_to_token[ls].attr = (orvik_token_attr) (vocab.id_to_token[ls].attr | ORVIK_TOKEN_ATTR_LSTRIP);

    const orvik_token tab = 3 + '\t';
    const orvik_token lt  = 3 + '<';
    const orvik_token bar = 3 + '|';

    struct row {
        const char * what;
        std::string  text;
        ids          expected;
    };
    const row rows[] = {
        { "the longer text is cut first", "<|im_start|>a<|imb",
          cat({ ids{ im_start }, cv.of(" a"), ids{ im }, cv.of(" b") }) },
        { "the shorter one alone", "<|im", ids{ im } },
        { "each occurrence", "a<|im_start|><|im_start|>b",
          cat({ cv.of(" a"), ids{ im_start, im_start }, cv.of(" b") }) },
        { "RSTRIP swallows the whitespace after it", "[R]   x", cat({ ids{ rs }, cv.of(" x") }) },
        { "RSTRIP with only spaces after it leaves no piece", "[R] \t ", ids{ rs } },
        { "without RSTRIP the spaces stay", "[X]  x", cat({ ids{ x_tok }, cv.of("   x") }) },
        { "LSTRIP swallows the whitespace before it", "a \t[L]", cat({ cv.of(" a"), ids{ ls } }) },
        { "without LSTRIP the whitespace stays", "a \t[X]", cat({ cv.of(" a "), ids{ tab, x_tok } }) },
        { "a text across a cut is not found", "ab[X]", cat({ cv.of(" ab"), ids{ x_tok } }) },
        { "but inside a piece it is", "ab[ [X]", cat({ cv.of(" a"), ids{ bx }, cv.of("  "), ids{ x_tok } }) },
        { "a partial text is ordinary", "<|i", cat({ cv.of(" "), ids{ lt, bar }, cv.of("i") }) },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(orvik_tokenize_internal(vocab, r.text, false, true), r.expected);
    }
}

TEST(TokenizeEntry, SizeProtocolOfTheCStyleCall) {
    char_vocab   cv;
    const loaded v = load_vocab(cv.spec);
    ASSERT_TRUE(v.ok()) << v.error;
    const std::string text     = "hello world";
    const ids         expected = cat({ ids{ 1 }, cv.of(" hello world") });
    const int32_t     n        = (int32_t) expected.size();

    ids out(n + 2, -7);
    EXPECT_EQ(orvik_tokenize_impl(v.vocab(), text.data(), (int32_t) text.size(), out.data(), n - 1, true, false), -n);
    EXPECT_EQ(out, ids(n + 2, -7)) << "nothing is written when the array is too small";

    EXPECT_EQ(orvik_tokenize_impl(v.vocab(), text.data(), (int32_t) text.size(), out.data(), n, true, false), n);
    EXPECT_EQ(ids(out.begin(), out.begin() + n), expected);
    EXPECT_EQ(out[n], -7);

    // the length counts, not a terminating zero: a zero byte is an ordinary byte
    const std::string with_zero("ab\0c", 4);
    const int32_t     m = orvik_tokenize_impl(v.vocab(), with_zero.data(), 4, out.data(), n, false, false);
    EXPECT_EQ(ids(out.begin(), out.begin() + m), cat({ cv.of(" ab"), ids{ 3 }, cv.of("c") }));
    EXPECT_EQ(orvik_tokenize_impl(v.vocab(), with_zero.data(), 2, out.data(), n, false, false), 3);
}

} // namespace
