// The sentence-piece tokenizer: score-ordered merges checked against a
// plain quadratic merge on random vocabularies, its edge cases, byte
// fallback, and the bundled model's vocabulary on real text.
#include "orvik/vocab/vocab-fixture.h"

#include "orvik-vocab-spm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vocab_test;
using ids = std::vector<orvik_token>;

ids spm_session(const orvik_vocab & vocab, const std::string & text) {
    ids                       out;
    llm_tokenizer_spm_session session(vocab);
    session.tokenize(text, out);
    return out;
}

// The same merge rule computed the slow way: scan every adjacent pair, merge
// the one whose joined text is the highest-scoring token (leftmost on ties),
// repeat; then byte tokens for what is not a token.
ids naive_spm(const orvik_vocab & vocab, const std::string & text) {
    std::vector<std::string> syms;
    for (size_t i = 0; i < text.size();) {
        const uint8_t lead = (uint8_t) text[i];
        const size_t  len  = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        syms.push_back(text.substr(i, len));
        i += len;
    }
    while (true) {
        int   best       = -1;
        float best_score = 0.0f;
        for (int i = 0; i + 1 < (int) syms.size(); ++i) {
            const auto it = vocab.token_to_id.find(syms[i] + syms[i + 1]);
            if (it != vocab.token_to_id.end()) {
                const float score = vocab.id_to_token[it->second].score;
                if (best < 0 || score > best_score) {
                    best       = i;
                    best_score = score;
                }
            }
        }
        if (best < 0) {
            break;
        }
        syms[best] += syms[best + 1];
        syms.erase(syms.begin() + best + 1);
    }
    ids out;
    for (const std::string & s : syms) {
        const auto it = vocab.token_to_id.find(s);
        if (it != vocab.token_to_id.end()) {
            out.push_back(it->second);
        } else {
            for (char c : s) {
                char byte[8];
                snprintf(byte, sizeof(byte), "<0x%02X>", (uint8_t) c);
                out.push_back(vocab.token_to_id.at(byte));
            }
        }
    }
    return out;
}

TEST(SpmTokenizer, MatchesAPlainQuadraticMergeOnRandomVocabularies) {
    std::mt19937 rng(1234);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // pieces over a, b, c (d is left to byte fallback) with scores from a
        // small set, so that equal scores are common
        std::map<std::string, float> pieces;
        pieces["a"] = -10.0f;
        pieces["b"] = -10.0f;
        pieces["c"] = -10.0f;
        const int n_pieces = 5 + (int) (rng() % 25);
        while ((int) pieces.size() < 3 + n_pieces) {
            std::string p;
            const int   len = 2 + (int) (rng() % 4);
            for (int i = 0; i < len; ++i) {
                p += (char) ('a' + rng() % 3);
            }
            pieces[p] = -(float) (rng() % 4);
        }
        vocab_spec spec = spm_spec();
        for (const auto & [text, score] : pieces) {
            spec.add(text, score);
        }
        const loaded v = load_vocab(spec);
        ASSERT_TRUE(v.ok()) << v.error;

        for (int t = 0; t < 25; ++t) {
            std::string text;
            const int   len = 1 + (int) (rng() % 40);
            for (int i = 0; i < len; ++i) {
                text += (char) ('a' + rng() % 4);
            }
            EXPECT_EQ(spm_session(v.vocab(), text), naive_spm(v.vocab(), text)) << text;
        }
    }
}

TEST(SpmTokenizer, EdgeCases) {
    vocab_spec        spec  = spm_spec();
    const orvik_token a     = spec.add("a", -5.0f);
    const orvik_token b     = spec.add("b", -5.0f);
    const orvik_token c     = spec.add("c", -5.0f);
    const orvik_token x     = spec.add("x", -5.0f);
    const orvik_token y     = spec.add("y", -5.0f);
    const orvik_token ab    = spec.add("ab", -1.0f);
    const orvik_token bc    = spec.add("bc", -1.0f);
    const orvik_token hello = add_word(spec, "\xe2\x96\x81Hello");
    const orvik_token uml   = spec.add("\xc3\xbc", -1.0f); // ü
    const loaded      v     = load_vocab(spec);
    ASSERT_TRUE(v.ok()) << v.error;
    const orvik_vocab & vocab = v.vocab();

    // characters that are tokens, no pair that is
    EXPECT_EQ(spm_session(vocab, "xyx"), (ids{ x, y, x }));
    // equal scores: the left pair first
    EXPECT_EQ(spm_session(vocab, "abc"), (ids{ ab, c }));
    EXPECT_EQ(spm_session(vocab, "bca"), (ids{ bc, a }));
    // a character missing from the vocabulary: its UTF-8 bytes as byte tokens, in order
    EXPECT_EQ(spm_session(vocab, "a\xe6\x97\xa5" "b"), (ids{ a, 3 + 0xE6, 3 + 0x97, 3 + 0xA5, b }));
    // a two-byte character that is a token stays one symbol
    EXPECT_EQ(spm_session(vocab, "\xc3\xbc" "a"), (ids{ uml, a }));
    // a sequence cut short by the end of the text is one symbol, left to byte fallback
    EXPECT_EQ(spm_session(vocab, "a\xe6\x97"), (ids{ a, 3 + 0xE6, 3 + 0x97 }));
    // through the entry: the space prefix makes "Hello" one token
    EXPECT_EQ(orvik_tokenize_internal(vocab, "Hello", false), ids{ hello });
    EXPECT_EQ(orvik_tokenize_internal(vocab, "Hello", true), (ids{ 1, hello }));
}

TEST(SpmTokenizer, MissingByteTokenThrowsOutOfRange) {
    vocab_spec spec;
    spec.tokens   = { "<unk>", "<s>", "</s>", "a", "\xe2\x96\x81", "\n" };
    const loaded v = load_vocab(spec);
    ASSERT_TRUE(v.ok()) << v.error;
    EXPECT_EQ(spm_session(v.vocab(), "a\n"), (ids{ 3, 5 })) << "the one-byte text stands in for a byte token";
    EXPECT_EQ(orvik_test::thrown([&] { spm_session(v.vocab(), "ab"); }), "unordered_map::at: key not found");
}

// Expected ids computed independently: the vocabulary read from the file by
// a separate script and the text merged by the quadratic rule above.
TEST(SpmTokenizer, BundledModelTokenizesRealText) {
    const orvik_vocab & vocab = tiny_vocab();
    ASSERT_EQ(vocab.n_vocab, 4000u);
    ASSERT_EQ(vocab.type, ORVIK_VOCAB_TYPE_SPM);

    struct row {
        std::string text;
        ids         expected;
    };
    const row rows[] = {
        { "Hello world", { 371, 486, 3922, 832 } },
        { "The caf\xc3\xa9 opens.\nIt is late", { 354, 272, 1476, 198, 172, 950, 653, 3938, 13, 2266, 322, 2980 } },
        { "na\xc3\xafve r\xc3\xa9sum\xc3\xa9 -- Mark Twain",
          { 304, 3923, 198, 178, 303, 392, 198, 172, 3927, 375, 198, 172, 328, 2111, 2589 } },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(orvik_tokenize_internal(vocab, r.text, false), r.expected);
        ids with_bos = r.expected;
        with_bos.insert(with_bos.begin(), 1);
        EXPECT_EQ(orvik_tokenize_internal(vocab, r.text, true), with_bos);
        // and back to the same text
        EXPECT_EQ(orvik_detokenize(vocab, r.expected, false), r.text);
        char buf[128];
        const int32_t n = orvik_detokenize_impl(vocab, with_bos.data(), (int32_t) with_bos.size(), buf, sizeof(buf), true, false);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buf, n), " " + r.text) << "the space stays when a BOS was removed";
    }
    // a longer line against the quadratic merge
    const std::string line = "A penny saved is a penny earned. -- Benjamin Franklin";
    EXPECT_EQ(orvik_tokenize_internal(vocab, line, false), naive_spm(vocab, "\xe2\x96\x81" "A"
                                                                     "\xe2\x96\x81penny\xe2\x96\x81saved\xe2\x96\x81is"
                                                                     "\xe2\x96\x81" "a\xe2\x96\x81penny\xe2\x96\x81"
                                                                     "earned.\xe2\x96\x81--\xe2\x96\x81"
                                                                     "Benjamin\xe2\x96\x81" "Franklin"));
}

} // namespace
