// The byte-pair tokenizer: the expression list of every pre-tokenizer kind,
// the rank-ordered merge loop with outdated entries, ignore_merges, the
// dropped bytes, the markers once per call, and the multi-word cases that
// the pre-tokenizer's splitting decides.
#include "orvik/vocab/vocab-fixture.h"

#include "orvik-unicode.h"
#include "orvik-vocab-bpe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vocab_test;
using ids = std::vector<orvik_token>;

// The closing \s+(?!\S) gives back the last space of a run to the word after it: "a", two spaces,
// "b" is cut as "a", " ", " b". The constant is compared byte for byte with what
// orvik_bpe_regex_exprs returns, so the two must change together.
const std::string gpt2_expr = "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)";
// The two literals join into one string: the first ends in a space and the second starts with "?",
// which together make the optional space of " ?[^\s...". The \p{N}{1,3} part cuts a digit run from
// the left, so "12345" gives "123" and "45".
const std::string three_digit_expr =
    "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| "
    "?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

// The sizes are checked before the lists, so an escaping slip in the expected string itself shows
// up as a wrong length and not as a wrong tokenizer.
TEST(BpeExpressions, RecurringExpressionsAreByteExact) {
    EXPECT_EQ(gpt2_expr.size(), 70u);
    EXPECT_EQ(three_digit_expr.size(), 144u);
    EXPECT_EQ(orvik_bpe_regex_exprs(ORVIK_VOCAB_PRE_TYPE_GPT2), std::vector<std::string>{ gpt2_expr });
    EXPECT_EQ(orvik_bpe_regex_exprs(ORVIK_VOCAB_PRE_TYPE_ORVIK3), std::vector<std::string>{ three_digit_expr });

    // The one-digit form differs in a single place: the ten characters \p{N}{1,3} shrink to the
    // five of \p{N}, hence 144 - 5 = 139. Were the search text absent, find would return npos and
    // replace would throw, so the case cannot pass on an unchanged string.
    std::string one_digit = three_digit_expr;
    one_digit.replace(one_digit.find("\\p{N}{1,3}"), 10, "\\p{N}");
    EXPECT_EQ(one_digit.size(), 139u);
    EXPECT_EQ(orvik_bpe_regex_exprs(ORVIK_VOCAB_PRE_TYPE_QWEN2), std::vector<std::string>{ one_digit });

    // The non-ASCII punctuation is spelled as UTF-8 bytes, so the size counts bytes and not
    // characters: 12 before it, five marks of three bytes and two of two bytes, then 3 at the end,
    // 34 in all.
    const std::string punct = std::string(" ?[^(\\s|.,!?") + "\xe2\x80\xa6" "\xe3\x80\x82" "\xef\xbc\x8c" "\xe3\x80\x81"
                              "\xe0\xa5\xa4" "\xdb\x94" "\xd8\x8c" ")]+";
    EXPECT_EQ(punct.size(), 34u);
    EXPECT_EQ(orvik_bpe_regex_exprs(ORVIK_VOCAB_PRE_TYPE_BLOOM), std::vector<std::string>{ punct });
    EXPECT_EQ(orvik_bpe_regex_exprs(ORVIK_VOCAB_PRE_TYPE_VIKING), (std::vector<std::string>{ punct, "\\p{N}" }));
}

TEST(BpeExpressions, EveryKindHasItsList) {
    // Three ranges written as raw UTF-8: U+4E00-U+9FA5, U+0800-U+4E00 and U+AC00-U+D7FF.
    const std::string cjk = "[\xe4\xb8\x80-\xe9\xbe\xa5\xe0\xa0\x80-\xe4\xb8\x80\xea\xb0\x80-\xed\x9f\xbf]+";
    const std::string def_punct = "[\\p{P}\\$\\+<=>\\^~\\|]+";
    struct row {
        orvik_vocab_pre_type     type;
        std::vector<std::string> exprs; // "" stands for an expression checked elsewhere
    };
    // The value 99 names no kind and must get the same list as DEFAULT. Backslashes matter here:
    // "[\r\n]" holds a real CR and LF byte, while "\\s" and "([\\t\\n]" hold a backslash that the
    // expression engine reads. For a row that is just { "" }, the loop below checks no more than
    // that the list has one entry.
    const row rows[] = {
        { ORVIK_VOCAB_PRE_TYPE_DEFAULT, { def_punct, gpt2_expr, "\\p{N}+", "[0-9][0-9][0-9]" } },
        { ORVIK_VOCAB_PRE_TYPE_CHATGLM3, { def_punct, gpt2_expr, "\\p{N}+", "[0-9][0-9][0-9]" } },
        { (orvik_vocab_pre_type) 99, { def_punct, gpt2_expr, "\\p{N}+", "[0-9][0-9][0-9]" } },
        { ORVIK_VOCAB_PRE_TYPE_DBRX, { three_digit_expr } },
        { ORVIK_VOCAB_PRE_TYPE_SMAUG, { three_digit_expr } },
        { ORVIK_VOCAB_PRE_TYPE_CHATGLM4, { three_digit_expr } },
        { ORVIK_VOCAB_PRE_TYPE_STABLELM2, { "" } },
        { ORVIK_VOCAB_PRE_TYPE_MPT, { gpt2_expr } },
        { ORVIK_VOCAB_PRE_TYPE_OLMO, { gpt2_expr } },
        { ORVIK_VOCAB_PRE_TYPE_JAIS, { gpt2_expr } },
        { ORVIK_VOCAB_PRE_TYPE_STARCODER, { "\\p{N}", gpt2_expr } },
        { ORVIK_VOCAB_PRE_TYPE_REFACT, { "\\p{N}", gpt2_expr } },
        { ORVIK_VOCAB_PRE_TYPE_COMMAND_R, { "\\p{N}", gpt2_expr } },
        { ORVIK_VOCAB_PRE_TYPE_SMOLLM, { "\\p{N}", gpt2_expr } },
        { ORVIK_VOCAB_PRE_TYPE_CODESHELL, { "\\p{N}", gpt2_expr } },
        { ORVIK_VOCAB_PRE_TYPE_EXAONE, { "\\p{N}", gpt2_expr } },
        { ORVIK_VOCAB_PRE_TYPE_MINERVA, { "\\p{N}", gpt2_expr } },
        { ORVIK_VOCAB_PRE_TYPE_FALCON, { "[\\p{P}\\$\\+<=>\\^~\\|`]+", gpt2_expr, "[0-9][0-9][0-9]" } },
        { ORVIK_VOCAB_PRE_TYPE_PORO, { "" } },
        { ORVIK_VOCAB_PRE_TYPE_GPT3_FINNISH, { "" } },
        { ORVIK_VOCAB_PRE_TYPE_DEEPSEEK_LLM,
          { "[\r\n]", "", "", "\\s+$", cjk, "\\p{N}+" } },
        { ORVIK_VOCAB_PRE_TYPE_DEEPSEEK_CODER, { "[\r\n]", "\\s?\\p{L}+", "\\s?\\p{P}+", cjk, "\\p{N}" } },
        { ORVIK_VOCAB_PRE_TYPE_CHAMELEON,
          { "<sentinel:[0-9]+>", "(IMGIMG)((A|B|C|D|E|F|G|H|I){1,4})Z", "([\\t\\n]|    |  )", "\\p{N}",
            "[\\p{P}!-/:-@\\[-`{-~]", gpt2_expr } },
    };
    for (const row & r : rows) {
        SCOPED_TRACE((int) r.type);
        const std::vector<std::string> got = orvik_bpe_regex_exprs(r.type);
        // Must be an ASSERT, since the loop below indexes r.exprs up to got.size(); a longer list
        // from the tokenizer would otherwise read past the row.
        ASSERT_EQ(got.size(), r.exprs.size());
        for (size_t i = 0; i < got.size(); ++i) {
            if (!r.exprs[i].empty()) {
                EXPECT_EQ(got[i], r.exprs[i]) << "expression " << i;
            }
        }
    }
}

// The expressions too long to spell out are pinned by their byte length, their two ends and a
// member count, so a lost or doubled range in the middle still fails.
TEST(BpeExpressions, LongExpressionsHaveTheirLengthAndMembers) {
    const std::vector<std::string> deepseek = orvik_bpe_regex_exprs(ORVIK_VOCAB_PRE_TYPE_DEEPSEEK_LLM);
    ASSERT_EQ(deepseek.size(), 6u);
    const std::string & letters = deepseek[1];
    EXPECT_EQ(letters.size(), 499u);
    // Ten ASCII characters, \s?[A-Za-z, then the two-byte U+00B5 and U+00C0 make the 14 bytes.
    EXPECT_EQ(letters.substr(0, 14), "\\s?[A-Za-z\xc2\xb5\xc3\x80");
    EXPECT_EQ(letters.substr(letters.size() - 11), "\xf0\x9e\xa4\x80-\xf0\x9e\xa5\x83]+"); // U+1E900-U+1E943
    // 85 members after A-Z and a-z: ranges with one "-" each, single code points without
    const std::vector<uint32_t> cpts = unicode_cpts_from_utf8(letters.substr(10, letters.size() - 12));
    int members = 0;
    // A single code point takes one step. A range takes three, its low end, the "-" and its high
    // end: i += 2 plus the loop's own ++i. The substr above has cut the ten leading characters and
    // the final "]+", so no bracket or quantifier is counted as a member.
    for (size_t i = 0; i < cpts.size(); ++i) {
        members++;
        if (i + 1 < cpts.size() && cpts[i + 1] == '-') {
            i += 2;
        }
    }
    EXPECT_EQ(members, 85);

    EXPECT_EQ(deepseek[2], "\\s?[!-/:-~\xef\xbc\x81-\xef\xbc\x8f\xef\xbc\x9a-\xef\xbd\x9e\xe2\x80\x98-\xe2\x80\x9f"
                           "\xe3\x80\x80-\xe3\x80\x82]+");

    const std::vector<std::string> tekken = orvik_bpe_regex_exprs(ORVIK_VOCAB_PRE_TYPE_TEKKEN);
    ASSERT_EQ(tekken.size(), 1u);
    EXPECT_EQ(tekken[0].size(), 183u);
    // The lookahead (?=[\p{L}]) followed by [^a-z] accepts a letter other than a lower-case ASCII
    // one, which the expression engine has to support as a pair.
    EXPECT_EQ(tekken[0].substr(0, 40), "[^\\r\\n\\p{L}\\p{N}]?((?=[\\p{L}])([^a-z]))*");
}

// A byte-level vocabulary over the bytes with these merges ("left right"):
// token ids are the bytes, then one per merge in order.
struct bpe_vocab {
    loaded v;
    bpe_vocab(const std::string & pre, const std::vector<std::pair<std::string, std::string>> & merges,
              const std::vector<std::string> & extra_tokens = {}) {
        vocab_spec spec = bpe_spec(pre, merges);
        for (const std::string & t : extra_tokens) {
            spec.add(t);
        }
        // Added last, after the merges and the extra tokens, so it shifts none of their ids. As a
        // user-defined token it is recognised inside the text even though tokenize passes false
        // for special parsing, and so it splits a text into several pieces.
        spec.add("<sep>", 0.0f, USER_DEFINED);
        v = load_vocab(spec);
    }
    const orvik_vocab & vocab() const { return v.vocab(); }
    orvik_token id(const std::string & text) const { return v.vocab().token_to_id.at(byte_level(text)); }
    ids tokenize(const std::string & text, bool add_special = false) const {
        return orvik_tokenize_internal(v.vocab(), text, add_special, false);
    }
};

// The rank is the position in the merge list. The rules overlap on purpose: in "abc" both (a b)
// and (b c) are queued, and merging the first leaves the second pointing at a "b" that no longer
// stands alone.
TEST(BpeTokenizer, MergesApplyLowestRankFirstAndLeftmostOnTies) {
    const bpe_vocab b("gpt-2", { { "a", "b" }, { "b", "c" }, { "ab", "c" }, { "c", "d" } });
    ASSERT_TRUE(b.v.ok()) << b.v.error;

    EXPECT_EQ(b.tokenize("xyz"), (ids{ 'x', 'y', 'z' })) << "no merge rule: one token per character";
    EXPECT_EQ(b.tokenize("abab"), (ids{ b.id("ab"), b.id("ab") }));
    // (a b) rank 0 before (b c) rank 1; the queued (b c) is outdated then, and (ab c) follows
    EXPECT_EQ(b.tokenize("abc"), ids{ b.id("abc") });
    EXPECT_EQ(b.tokenize("bcd"), (ids{ b.id("bc"), 'd' })) << "(b c) rank 1 before (c d) rank 3";
}

// "abc" is a token that no merge produces, so the two kinds must differ. Under gpt-2 the merges
// stop at "ab" and "c"; under orvik3 the word is looked up as a whole before merging.
TEST(BpeTokenizer, IgnoreMergesTakesAWholeTokenWord) {
    const std::vector<std::pair<std::string, std::string>> merges = { { "a", "b" }, { "b", "c" } };
    const bpe_vocab merged("gpt-2", merges, { "abc" });
    const bpe_vocab whole("orvik3", merges, { "abc" });
    ASSERT_TRUE(merged.v.ok()) << merged.v.error;
    ASSERT_TRUE(whole.v.ok()) << whole.v.error;
    EXPECT_EQ(merged.tokenize("abc"), (ids{ merged.id("ab"), 'c' }));
    EXPECT_EQ(whole.tokenize("abc"), ids{ whole.id("abc") });
    EXPECT_EQ(whole.tokenize("abcb"), (ids{ whole.id("ab"), 'c', 'b' })) << "not a token: merged as usual";
}

TEST(BpeTokenizer, BytesWithoutAnyTokenAreDropped) {
    vocab_spec spec;
    spec.model  = "gpt2";
    spec.pre    = "gpt-2";
    spec.merges = std::vector<std::string>();
    // The fillers move a and b to ids 12 and 13, clear of id 11, which the markers test below sees
    // as BOS. No token exists for the two bytes of U+00E9, and they vanish without an error or an
    // unknown token.
    for (int i = 0; i < 12; ++i) {
        spec.add("f" + std::to_string(i));
    }
    const orvik_token a = spec.add("a");
    const orvik_token b = spec.add("b");
    const loaded      v = load_vocab(spec);
    ASSERT_TRUE(v.ok()) << v.error;
    EXPECT_EQ(orvik_tokenize_internal(v.vocab(), "a\xc3\xa9" "b", false), (ids{ a, b }));
}

TEST(BpeTokenizer, MarkersOncePerCallAroundSeveralPieces) {
    const bpe_vocab b("orvik3", { { "a", "b" } });
    ASSERT_TRUE(b.v.ok()) << b.v.error;
    const orvik_token sep = b.vocab().token_to_id.at("<sep>");
    // Each <sep> cuts the text, so the merge loop runs on two separate pieces, yet BOS (id 11)
    // appears once at the front. No EOS follows, because this vocabulary does not ask for one.
    EXPECT_EQ(b.tokenize("ab<sep>ab<sep>", true), (ids{ 11, b.id("ab"), sep, b.id("ab"), sep }));

    // a BOS or EOS the text carries next to the added one is kept, with a warning
    vocab_spec spec = bpe_spec("orvik3");
    spec.extra      = [](vexf_test::writer & w) {
        w.kv("tokenizer.vexo.add_eos_token", true);
        w.kv("tokenizer.vexo.eos_token_id", uint32_t(10));
    };
    // Ids 10 and 11 must be control tokens for their spelling in the text to be matched as a token
    // when special parsing is on. Their texts are the byte-level forms of bytes 0x0a and 0x0b,
    // which is how eos and bos are built below.
    spec.kinds.assign(256, NORMAL);
    spec.kinds[10] = CONTROL;
    spec.kinds[11] = CONTROL;
    const loaded v = load_vocab(spec);
    ASSERT_TRUE(v.ok()) << v.error;
    orvik_test::log_capture capture;
    const std::string bos = byte_level("\x0b"), eos = byte_level("\x0a");
    // The outer 11 and 10 are the added markers, the inner ones come from the text; nothing is
    // removed, so both warnings must be logged.
    EXPECT_EQ(orvik_tokenize_internal(v.vocab(), bos + "x" + eos, true, true), (ids{ 11, 11, 'x', 10, 10 }));
    EXPECT_TRUE(capture.has("check_double_bos_eos: Added a BOS token to the prompt as specified by the model but the "
                            "prompt also starts with a BOS token. So now the final prompt starts with 2 BOS tokens. "
                            "Are you sure this is what you want?\n"));
    EXPECT_TRUE(capture.has("check_double_bos_eos: Added a EOS token to the prompt as specified by the model but the "
                            "prompt also ends with a EOS token. So now the final prompt ends with 2 EOS tokens. "
                            "Are you sure this is what you want?\n"));
}

TEST(BpeTokenizer, InvalidUtf8IsRefusedWithTheDecodersError) {
    const bpe_vocab b("gpt-2", {});
    ASSERT_TRUE(b.v.ok()) << b.v.error;
    // 0x80 is a continuation byte with no lead byte. The valid "ab" before it does not help: the
    // whole call throws and returns no partial list.
    EXPECT_EQ(orvik_test::thrown([&] { b.tokenize("ab\x80"); }), "invalid character");
}

// ---- cases the pre-tokenizer's splitting decides ---------------------------------

TEST(BpeTokenizer, DefaultKindCutsDigitsIntoThrees) {
    // (3 4) is the lowest rank: merged only if 12345 stayed one word
    const bpe_vocab b("default", { { "3", "4" }, { "1", "2" }, { "12", "3" }, { "4", "5" } });
    ASSERT_TRUE(b.v.ok()) << b.v.error;
    // Cut as "123" and "45", the first word merges (1 2) then (12 3), the second (4 5). Uncut,
    // rank 0 would join "34" first and leave "12", "34", "5".
    EXPECT_EQ(b.tokenize("12345"), (ids{ b.id("123"), b.id("45") }));
}

TEST(BpeTokenizer, Gpt2KindMergesWithinWordsOnly) {
    // "o Ġ" would join the words if they were one
    const bpe_vocab b("gpt-2", { { "o", byte_level(" ") }, { "H", "i" }, { byte_level(" "), "y" }, { byte_level(" y"), "o" } });
    ASSERT_TRUE(b.v.ok()) << b.v.error;
    EXPECT_EQ(b.tokenize("Hi yo"), (ids{ b.id("Hi"), b.id(" yo") }));
    // The first "yo" has no space before it and there is no (y o) rule, so it stays two tokens,
    // while the second builds up through " y".
    EXPECT_EQ(b.tokenize("yo yo"), (ids{ 'y', 'o', b.id(" yo") }));
}

TEST(BpeTokenizer, SeveralWordsShareOneSessionInTextOrder) {
    const bpe_vocab b("gpt-2", { { "a", "b" }, { byte_level(" "), "ab" } });
    ASSERT_TRUE(b.v.ok()) << b.v.error;
    const orvik_token sep = b.vocab().token_to_id.at("<sep>");
    // In " ab" the rule (a b) has the lower rank and runs first; the space then joins the finished
    // "ab". The comma is a word of its own and keeps its byte id.
    EXPECT_EQ(b.tokenize("ab ab<sep>ab, ab"),
              (ids{ b.id("ab"), b.id(" ab"), sep, b.id("ab"), ',', b.id(" ab") }));
}

} // namespace
