// The text helpers: the tokenizing wrappers over the bundled model's SPM
// vocabulary at the sizes where they must and must not call twice, the token
// list rendering, formatting, replacement, escapes, metadata overrides, and the
// folder and cache-folder helpers.
#include "common.h"
#include "common/log-output.h"

#include "orvik/orvik-test.h"
#include "support/arch-fixtures.h"
#include "support/death-test.h"
#include "support/temp-files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

// The bundled model's vocabulary, loaded once (vocabulary only).
class CommonTokens : public testing::Test {
protected:
    // Runs once before the first test of the suite. The capture lives until the end of the
    // function, so it covers the whole load. A failed load is not reported here: it leaves model_
    // null, and SetUp turns that into a failure of each test.
    static void SetUpTestSuite() {
        orvik_test::log_capture quiet;
        orvik_model_params      params = orvik_model_default_params();
        // The tests of this fixture only turn text into tokens and back, so the weights are not
        // needed.
        params.vocab_only              = true;
        params.progress_callback       = orvik_test::quiet_progress;
        model_ = orvik_load_model_from_file(ORVIK_MODELS_DIR "/tiny-orvik-f32.vexf", params);
    }
    // The pointer is cleared after the free, so a repeated run of the suite in one process cannot
    // start with a dangling model.
    static void TearDownTestSuite() {
        orvik_free_model(model_);
        model_ = nullptr;
    }
    // A fatal failure in SetUp makes the test framework skip the test body, so a null model never
    // reaches the library calls below.
    void SetUp() override { ASSERT_NE(model_, nullptr); }

    // What the library needs for the text, asked with no room at all.
    static int32_t needed_tokens(const std::string & text, bool add_special) {
        // With a capacity of zero the library returns the needed count negated, and the minus sign
        // makes it positive again: "é" with the special tokens comes back as -4, so the result is
        // 4.
        return -orvik_tokenize(model_, text.data(), (int32_t) text.size(), nullptr, 0, add_special, false);
    }
    static std::vector<orvik_token> direct_tokens(const std::string & text, bool add_special, bool parse_special) {
        // Four tokens per byte plus eight is ample room for one call, so this reference result
        // does not depend on the resizing that the wrapper under test does. Two bytes get 16 slots
        // where at most 4 are used.
        std::vector<orvik_token> out(text.size() * 4 + 8);
        const int32_t n = orvik_tokenize(model_, text.data(), (int32_t) text.size(), out.data(), (int32_t) out.size(),
                                         add_special, parse_special);
        // A negative count is a refusal. It becomes an empty list, which then differs from the
        // wrapper's result, instead of a negative number turning into a huge size.
        out.resize(n < 0 ? 0 : n);
        return out;
    }
    // The reference for a single piece, read with one fixed buffer and no second call. The string
    // is built from the returned length, so a piece holding a zero byte keeps it. A refusal gives
    // an empty text.
    static std::string direct_piece(orvik_token token, bool special) {
        char          buf[256];
        const int32_t n = orvik_token_to_piece(model_, token, buf, sizeof(buf), 0, special);
        return std::string(buf, n < 0 ? 0 : n);
    }

    // Static because the suite-wide set-up has no test object to work on. The tests share this one
    // model, so they must not change or free it.
    static orvik_model * model_;
};

orvik_model * CommonTokens::model_ = nullptr;

// The rendering tests below show these two ids as "<s>" and "</s>".
constexpr orvik_token BOS = 1;
constexpr orvik_token EOS = 2;

// The 256 byte tokens follow the ids 0 to 2, so a byte's id is its value plus three: a line feed
// is 10 and has id 13, which StringFromShowsPrintableTextAndIds expects as a literal.
orvik_token byte_token(unsigned char byte) {
    return 3 + byte;
}

// The first list is sized to the text's bytes (plus 2 with the special
// tokens); "é" (two bytes) needs a space-prefix piece and two byte tokens.
TEST_F(CommonTokens, TokenizeFitsAtExactlyTheNeededSizeAndGrowsFromOneLess) {
    // How the needed count relates to the size of the wrapper's first list: equal, larger by one
    // so that a second call is required, or smaller so that the list must be cut down.
    enum fit { exact, one_less, spare };
    const struct {
        fit         how;
        std::string text;
        bool        add_special;
        // Worked out by hand from the text: "é" is 2 bytes plus 2 special tokens, so 4; "hello
        // world" is 11 plus 2, so 13; the last text is 2 + 2 + 1 + 2 bytes without special tokens,
        // so 7.
        int32_t     first_size;
    } cases[] = {
        { exact, "\xc3\xa9", true, 4 },
        { one_less, "\xc3\xa9", false, 2 },
        { spare, "hello world", true, 13 },
        { one_less, "\xc3\xa9\xc3\xa8 \xc3\xa0", false, 7 },
    };
    for (const auto & c : cases) {
        const int32_t need = needed_tokens(c.text, c.add_special);
        // This checks the premise before the wrapper is tried. If the vocabulary split a text
        // differently, the case would no longer reach the branch it is meant for, and the
        // comparisons below could still pass. For "é" without special tokens the need is 3 against
        // a first size of 2.
        switch (c.how) {
            case exact:    ASSERT_EQ(need, c.first_size) << c.text; break;
            case one_less: ASSERT_EQ(need, c.first_size + 1) << c.text; break;
            case spare:    ASSERT_LT(need, c.first_size) << c.text; break;
        }
        const std::vector<orvik_token> tokens = common_tokenize(model_, c.text, c.add_special);
        EXPECT_EQ((int32_t) tokens.size(), need) << c.text;
        EXPECT_EQ(tokens, direct_tokens(c.text, c.add_special, false)) << c.text;
        // The texts of the table are not empty, so there is a first token. The comparison works
        // both ways: BOS must lead when special tokens are asked for and must be absent from the
        // front otherwise.
        EXPECT_EQ(tokens.front() == BOS, c.add_special) << c.text;
    }
    // An empty text needs no tokens at all, not even the space-prefix piece, so the first list has
    // size zero. With the special tokens only BOS remains.
    EXPECT_TRUE(common_tokenize(model_, "", false).empty());
    EXPECT_EQ(common_tokenize(model_, "", true), (std::vector<orvik_token>{ BOS }));
}

// The two trailing flags are easy to swap, so the text contains spelled-out special tokens: parsed
// they are single ids, read literally they are ordinary characters.
TEST_F(CommonTokens, TokenizePassesTheSpecialFlags) {
    const std::string text = "<s>hi</s>";
    EXPECT_EQ(common_tokenize(model_, text, false, true), direct_tokens(text, false, true));
    const std::vector<orvik_token> parsed = common_tokenize(model_, text, false, true);
    // Two special tokens and at least one token for "hi". The assertion also guarantees that
    // back() has an element to return.
    ASSERT_GE(parsed.size(), 3u);
    // No special tokens were added around the text, so this EOS can only come from parsing the
    // written "</s>".
    EXPECT_EQ(parsed.back(), EOS);
    const std::vector<orvik_token> literal = common_tokenize(model_, text, false, false);
    EXPECT_EQ(literal, direct_tokens(text, false, false));
    EXPECT_EQ(std::count(literal.begin(), literal.end(), EOS), 0);
}

// The first buffer holds 22 bytes: the longest pieces of the vocabulary are
// read back whole, at whatever length they have.
TEST_F(CommonTokens, TokenToPieceGivesEveryPieceWhole) {
    // Valid ids run from zero to one below this count, and the loop visits each of them. Rendering
    // special tokens keeps the control tokens from comparing as two empty texts.
    const int32_t n_vocab = orvik_n_vocab(model_);
    size_t        longest = 0;
    for (orvik_token t = 0; t < n_vocab; t++) {
        const std::string piece = common_token_to_piece(model_, t, true);
        ASSERT_EQ(piece, direct_piece(t, true)) << t;
        longest = std::max(longest, piece.size());
    }
    // The reference gives an empty text on a refusal. Without this check the loop could pass with
    // every piece empty on both sides.
    EXPECT_GT(longest, 0u);
    EXPECT_EQ(common_token_to_piece(model_, BOS, true), "<s>");
    // The same id yields its text or nothing, depending only on the flag for special tokens.
    EXPECT_EQ(common_token_to_piece(model_, BOS, false), "");
    EXPECT_EQ(common_token_to_piece(model_, byte_token('\n'), false), "\n");
}

// The bundled vocabulary has no piece past 15 bytes, so the fixture
// vocabulary gets two: one exactly as long as the first buffer and one a byte
// longer, which takes the second call.
TEST(CommonTokenToPiece, FitsAtExactlyTheFirstBufferAndGrowsPastIt) {
    const std::string      fits(22, 'a');
    const std::string      grows(23, 'b');
    std::vector<std::string> tokens = vexf_test::arch_fixture_tokens();
    // Two existing entries are overwritten and none are appended, so the token count and the other
    // ids stay as the fixture has them. The fixture list must have at least 31 entries for this.
    const orvik_token      id_fits = 29, id_grows = 30;
    tokens[id_fits]  = fits;
    tokens[id_grows] = grows;
    vexf_test::fixture_model fixture = vexf_test::arch_fixture_model("orvik");
    vexf_test::encoder       list;
    // A string array is encoded as its element type, then the 64-bit count, then the strings in
    // order. The position of a string in this list is its token id.
    list.u32(VEXF_TYPE_STRING).u64(tokens.size());
    for (const std::string & t : tokens) {
        list.str(t);
    }
    fixture.set_kv("tokenizer.vexo.tokens", VEXF_TYPE_ARRAY, list);
    test_support::temp_file file(fixture.to_bytes());

    // The capture must exist before the load, so that a failed assertion on the model can print
    // what the loader logged.
    orvik_test::log_capture log;
    orvik_model_params      params = orvik_model_default_params();
    params.vocab_only              = true;
    params.progress_callback       = orvik_test::quiet_progress;
    // The owner frees the model even when an assertion leaves the test early. Destruction runs in
    // reverse order, so the model goes first, then the capture, and the file it was loaded from
    // last.
    std::unique_ptr<orvik_model, decltype(&orvik_free_model)> model(
        orvik_load_model_from_file(file.c_str(), params), orvik_free_model);
    ASSERT_NE(model, nullptr) << log.all();

    // At 22 bytes the piece fills the first buffer with nothing to spare. The next line needs 23
    // and gets the whole piece only from a second call.
    EXPECT_EQ(common_token_to_piece(model.get(), id_fits, false), fits);
    EXPECT_EQ(common_token_to_piece(model.get(), id_grows, false), grows);
    // Two tokens give a first text buffer of 2 bytes against 45 needed, so this also takes the
    // second call.
    EXPECT_EQ(common_detokenize(model.get(), { id_grows, id_fits }, false), grows + fits);
    EXPECT_EQ(string_from(model.get(), { id_grows }), "[ '" + grows + "':30 ]");
}

// A refused call (here a token outside the vocabulary) throws; the library has logged why.
TEST_F(CommonTokens, RefusedCallsThrow) {
    // The id equal to the vocabulary size is the smallest one past the end, which catches a bounds
    // check that is off by one.
    orvik_test::log_capture log;
    const orvik_token       outside = orvik_n_vocab(model_);
    EXPECT_NE(orvik_test::thrown([&] { common_token_to_piece(model_, outside, true); }).find("common_token_to_piece"),
              std::string::npos);
    // The valid BOS comes first, so one bad id has to fail the whole call and not return the text
    // gathered up to it.
    EXPECT_NE(orvik_test::thrown([&] { common_detokenize(model_, { BOS, outside }, true); }).find("common_detokenize"),
              std::string::npos);
    // The lower bound is tested as well: a negative id must be refused, not used as an index.
    EXPECT_NE(orvik_test::thrown([&] { common_token_to_piece(model_, -5, false); }), "");
    EXPECT_TRUE(log.has("orvik_token_to_piece", VEXO_LOG_LEVEL_ERROR));
    EXPECT_TRUE(log.has("orvik_detokenize", VEXO_LOG_LEVEL_ERROR));
}

// The first text buffer has one byte per token: byte tokens fill it exactly,
// one longer piece makes the wrapper call again.
TEST_F(CommonTokens, DetokenizeFitsAtExactlyTheNeededSizeAndGrowsFromOneLess) {
    // Three tokens give a buffer of three bytes and the text is three bytes long, so the first
    // call is enough.
    const std::vector<orvik_token> bytes = { byte_token('a'), byte_token('b'), byte_token('\n') };
    EXPECT_EQ(common_detokenize(model_, bytes, false), "ab\n");

    const std::vector<orvik_token> words = common_tokenize(model_, "the cat sat on the mat", false);
    const std::string              text  = common_detokenize(model_, words, false);
    EXPECT_EQ(text, "the cat sat on the mat");
    // More bytes than tokens means that the first buffer was too small, so the round trip above
    // did go through the second call.
    ASSERT_GT(text.size(), words.size());

    // one byte more than the tokens: a byte token, then a two-character piece
    std::vector<orvik_token> plus_one = bytes;
    const std::vector<orvik_token> two = common_tokenize(model_, "\xc3\xa9", false);
    plus_one.insert(plus_one.end(), two.begin(), two.end());
    // The space-prefix piece now stands behind other tokens and its space stays in the text,
    // whereas the text of the words above starts without one.
    EXPECT_EQ(common_detokenize(model_, plus_one, false), "ab\n \xc3\xa9");

    EXPECT_EQ(common_detokenize(model_, { BOS, byte_token('x') }, true), "<s>x");
    // No tokens means a first buffer of size zero, which must give an empty text and not an
    // exception.
    EXPECT_EQ(common_detokenize(model_, {}, true), "");
}

TEST_F(CommonTokens, StringFromShowsPrintableTextAndIds) {
    // The opening "[ " and the closing " ]" are written even around nothing, which leaves two
    // spaces.
    EXPECT_EQ(string_from(model_, {}), "[  ]");
    EXPECT_EQ(string_from(model_, { BOS }), "[ '<s>':1 ]");
    // a line feed alone has no printable byte
    EXPECT_EQ(string_from(model_, { byte_token('\n'), EOS }), "[ '':13, '</s>':2 ]");
    const std::vector<orvik_token> hi = common_tokenize(model_, "\nHi", false);
    std::string expected = "[ ";
    // How the vocabulary splits this text is not fixed here, so the expected line is built from
    // the tokens found and from the reference pieces, not from the function under test.
    for (size_t i = 0; i < hi.size(); i++) {
        std::string shown;
        for (char c : direct_piece(hi[i], true)) {
            // Only printable ASCII is shown. Bytes from 0x80 up fail one of the two bounds whether
            // char is signed or unsigned on the platform.
            if (c >= 32 && c <= 126) {
                shown += c;
            }
        }
        // The separator belongs to the entry that follows it, so the first entry has none and no
        // comma trails the last.
        expected += (i ? ", '" : "'") + shown + "':" + std::to_string(hi[i]);
    }
    expected += " ]";
    EXPECT_EQ(string_from(model_, hi), expected);
    EXPECT_EQ(expected.find('\n'), std::string::npos);
}

TEST(StringFormat, FormatsExactlyTheWholeText) {
    EXPECT_EQ(string_format("%d-%s-%.2f", 42, "x", 1.5), "42-x-1.50");
    EXPECT_EQ(string_format("%s", ""), "");
    // With its two brackets the result has 1002 characters, so a result cut at a small fixed size
    // would show.
    const std::string long_text(1000, 'z');
    EXPECT_EQ(string_format("<%s>", long_text.c_str()), "<" + long_text + ">");
    // The length must come from the formatter's count. Measuring up to the first zero byte would
    // give 1 where 3 is expected.
    EXPECT_EQ(string_format("a%cb", 0).size(), 3u); // an embedded zero byte is kept
}

TEST(StringStrip, DropsOuterWhitespaceOnly) {
    // Inner blanks stay, a text of nothing but whitespace becomes empty, and vertical tab and form
    // feed count as whitespace too.
    const std::pair<std::string, std::string> cases[] = {
        { "  a b \t\n", "a b" }, { "", "" }, { " \r\n ", "" }, { "x", "x" }, { "\va\f", "a" },
    };
    for (const auto & [in, out] : cases) {
        EXPECT_EQ(string_strip(in), out) << "'" << in << "'";
    }
}

TEST(StringReplaceAll, ReplacesLeftToRightWithoutRescanning) {
    // In "aaa" the match at the start becomes "b" and the single "a" left over does not match,
    // giving "ba". Replacing "a" by "aa" ends only because the search goes on behind the inserted
    // text. An empty search text matches nothing.
    const struct {
        std::string s, search, replace, result;
    } cases[] = {
        { "aaa", "aa", "b", "ba" },
        { "aa", "a", "aa", "aaaa" },
        { "abc", "", "x", "abc" },
        { "a.b.c", ".", "", "abc" },
        { "xyz", "q", "w", "xyz" },
        { "ab", "ab", "ba", "ba" },
        { "", "a", "b", "" },
    };
    for (const auto & c : cases) {
        std::string s = c.s;
        string_replace_all(s, c.search, c.replace);
        EXPECT_EQ(s, c.result) << c.s << " / " << c.search << " -> " << c.replace;
    }
}

TEST(StringProcessEscapes, EachEscapeAndEveryWayToLeaveOneAlone) {
    // The inputs are C++ literals, so "a\\nb" is four characters: a, backslash, n, b. A
    // hexadecimal escape needs two valid digits in either case; with fewer, the characters stay as
    // they were. The expected text with a zero byte is built with an explicit length, because a
    // plain literal would end at that byte.
    const struct {
        std::string in, out;
    } cases[] = {
        { "a\\nb", "a\nb" },
        { "\\r", "\r" },
        { "\\t", "\t" },
        { "\\'", "'" },
        { "\\\"", "\"" },
        { "\\\\", "\\" },
        { "\\\\n", "\\n" },  // the escaped backslash is not read again
        { "\\x41", "A" },
        { "\\x4a\\x4A", "JJ" },
        { "\\xff", "\xff" },
        { "\\x00z", std::string("\0z", 2) },
        { "\\x4", "\\x4" },  // one digit at the end of the text
        { "\\x", "\\x" },
        { "\\xZZ", "\\xZZ" },
        { "\\x4Z", "\\x4Z" },
        { "\\q", "\\q" },
        { "end\\", "end\\" }, // a trailing single backslash
        { "", "" },
        { "plain", "plain" },
    };
    for (const auto & c : cases) {
        std::string s = c.in;
        string_process_escapes(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}


TEST(KvOverride, EachKindIsParsed) {
    // Each accepted override is appended, so the index used in the checks below is the position of
    // the call in this sequence.
    std::vector<orvik_model_kv_override> list;
    ASSERT_TRUE(string_parse_kv_override("a.b=int:-12", list));
    ASSERT_TRUE(string_parse_kv_override("k=int:12x", list)); // numbers are not validated
    ASSERT_TRUE(string_parse_kv_override("f=float:0.25", list));
    ASSERT_TRUE(string_parse_kv_override("t=bool:true", list));
    ASSERT_TRUE(string_parse_kv_override("n=bool:false", list));
    ASSERT_TRUE(string_parse_kv_override("s=str:hello=world", list));
    ASSERT_TRUE(string_parse_kv_override("e=str:", list));
    ASSERT_TRUE(string_parse_kv_override("=int:1", list)); // an empty key is accepted
    ASSERT_TRUE(string_parse_kv_override("x=float:abc", list));
    // A fatal check, because the lines below index the list up to 8.
    ASSERT_EQ(list.size(), 9u);

    EXPECT_STREQ(list[0].key, "a.b");
    EXPECT_EQ(list[0].tag, ORVIK_KV_OVERRIDE_TYPE_INT);
    EXPECT_EQ(list[0].val_i64, -12);
    EXPECT_EQ(list[1].val_i64, 12);
    EXPECT_EQ(list[2].tag, ORVIK_KV_OVERRIDE_TYPE_FLOAT);
    // 0.25 has an exact binary form, so comparing for equality is sound.
    EXPECT_EQ(list[2].val_f64, 0.25);
    EXPECT_EQ(list[3].tag, ORVIK_KV_OVERRIDE_TYPE_BOOL);
    EXPECT_TRUE(list[3].val_bool);
    EXPECT_EQ(list[4].tag, ORVIK_KV_OVERRIDE_TYPE_BOOL);
    EXPECT_FALSE(list[4].val_bool);
    EXPECT_EQ(list[5].tag, ORVIK_KV_OVERRIDE_TYPE_STR);
    EXPECT_STREQ(list[5].key, "s");
    // Only the first equals sign separates key from value; the later one belongs to the text.
    EXPECT_STREQ(list[5].val_str, "hello=world");
    EXPECT_EQ(list[6].tag, ORVIK_KV_OVERRIDE_TYPE_STR);
    EXPECT_STREQ(list[6].val_str, "");
    EXPECT_STREQ(list[7].key, "");
    // A float text without digits is accepted and read as zero, just as "12x" above is read as 12.
    EXPECT_EQ(list[8].val_f64, 0.0);
}

TEST(KvOverride, LimitsOfKeyAndStringValue) {
    std::vector<orvik_model_kv_override> list;
    const std::string                    key127(127, 'k');
    const std::string                    val127(127, 'v');
    // Both parts have the longest accepted length; the next test shows that 128 is refused for
    // each. Reading them back as C strings also shows that a terminating zero follows the 127th
    // character.
    ASSERT_TRUE(string_parse_kv_override((key127 + "=str:" + val127).c_str(), list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(std::string(list[0].key), key127);
    EXPECT_EQ(std::string(list[0].val_str), val127);
}

TEST(KvOverride, ErrorsAreLoggedAndAppendNothing) {
    const std::string key128(128, 'k');
    const std::string val128(128, 'v');
    // Type names and boolean words must match exactly, in case and without trailing blanks. The
    // key is judged before the type, so the 128-character key is malformed although its type is
    // valid. "k=" has a separator but no type, so it counts as an invalid type.
    const struct {
        std::string text;
        const char * message; // with %s for the whole text
    } cases[] = {
        { "no-equals", "string_parse_kv_override: malformed KV override '%s'\n" },
        { key128 + "=int:1", "string_parse_kv_override: malformed KV override '%s'\n" },
        { "k=bool:TRUE", "string_parse_kv_override: invalid boolean value for KV override '%s'\n" },
        { "k=bool:", "string_parse_kv_override: invalid boolean value for KV override '%s'\n" },
        { "k=bool:true ", "string_parse_kv_override: invalid boolean value for KV override '%s'\n" },
        { "k=str:" + val128, "string_parse_kv_override: malformed KV override '%s', value cannot exceed 127 chars\n" },
        { "k=i32:1", "string_parse_kv_override: invalid type for KV override '%s'\n" },
        { "k=", "string_parse_kv_override: invalid type for KV override '%s'\n" },
        { "k=INT:1", "string_parse_kv_override: invalid type for KV override '%s'\n" },
    };
    for (const auto & c : cases) {
        // A new list for each case, so that an empty list afterwards shows that this very call
        // appended nothing.
        std::vector<orvik_model_kv_override> list;
        // Starts as true, so the false checked below must come from the call.
        bool                                 ok  = true;
        const std::string                    err = stderr_of([&] { ok = string_parse_kv_override(c.text.c_str(), list); });
        EXPECT_FALSE(ok) << c.text;
        EXPECT_TRUE(list.empty()) << c.text;
        // Compared as a whole, so the message must appear once, with the complete override text
        // and nothing else on the error stream.
        EXPECT_EQ(err, string_format(c.message, c.text.c_str())) << c.text;
    }
}

// A path that does not exist makes stat fail and counts as no folder.
bool is_dir(const std::string & path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// True for a file as well as a folder, which lets the first test below show that nothing at all
// was made under the last name.
bool exists(const std::string & path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

TEST(CreateDirectories, MakesEveryFolderBeforeTheLastSlash) {
    test_support::temp_dir tmp;
    // Without a closing slash the last part is taken as a file name: only "a/b" is made. With the
    // slash, as in "x/y/z/" below, the last part is a folder too.
    EXPECT_TRUE(fs_create_directory_with_parents(tmp.file("a/b/c")));
    EXPECT_TRUE(is_dir(tmp.file("a/b")));
    EXPECT_FALSE(exists(tmp.file("a/b/c")));

    EXPECT_TRUE(fs_create_directory_with_parents(tmp.file("x/y/z/")));
    EXPECT_TRUE(is_dir(tmp.file("x/y/z")));
    EXPECT_TRUE(fs_create_directory_with_parents(tmp.file("x/y/z"))); // an existing folder
    EXPECT_TRUE(fs_create_directory_with_parents(tmp.path()));
}

TEST(CreateDirectories, AFileInTheWayFails) {
    test_support::temp_dir tmp;
    test_support::temp_file file(std::string("data"));
    EXPECT_FALSE(fs_create_directory_with_parents(file.path())); // the whole path is a file
    // Here the file stands where a parent folder is needed.
    EXPECT_FALSE(fs_create_directory_with_parents(file.path() + "/sub/"));
    ASSERT_TRUE(fs_create_directory_with_parents(tmp.file("f/")));
    // The owner may list and enter the folder but not write to it, so making "g" inside must fail.
    chmod(tmp.file("f").c_str(), 0500);
    if (geteuid() != 0) { // root writes into any folder
        EXPECT_FALSE(fs_create_directory_with_parents(tmp.file("f/g/")));
    }
    // Write permission is given back before the temporary folder goes out of scope. The check
    // above is non-fatal, so this line is reached even when it fails.
    chmod(tmp.file("f").c_str(), 0700);
}

// Sets the three variables for one test and puts the old values back.
class CacheEnvironment : public testing::Test {
protected:
    // The order ties the names to saved_: entry i there holds the old value of name i.
    static constexpr const char * names[] = { "ORVIK_CACHE", "XDG_CACHE_HOME", "HOME" };

    void SetUp() override {
        for (const char * name : names) {
            const char * value = std::getenv(name);
            // The value is copied, because the pointer from getenv may become invalid once a test
            // changes the environment. A missing variable is kept apart from an empty one, so that
            // each can be restored as it was.
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    // The test framework calls this even after a failed assertion in the test body, so changed
    // variables do not leak into later tests.
    void TearDown() override {
        for (size_t i = 0; i < saved_.size(); i++) {
            set(names[i], saved_[i] ? saved_[i]->c_str() : nullptr);
        }
    }
    // A null value removes the variable, while an empty text sets it to empty. The folder rules
    // below are tested with both.
    static void set(const char * name, const char * value) {
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }

    std::vector<std::optional<std::string>> saved_;
};

TEST_F(CacheEnvironment, FolderComesFromTheFirstVariableSet) {
    // A null entry stands for a variable that is not set. ORVIK_CACHE is used as the folder
    // itself, XDG_CACHE_HOME gets "orvik/" added and HOME gets ".cache/orvik/". A slash is
    // inserted only where one is missing, so "/c" and "/c/" give the same folder.
    const struct {
        const char * orvik_cache;
        const char * xdg;
        const char * home;
        const char * folder;
    } cases[] = {
        { "/tmp/x", "/c", "/h", "/tmp/x/" },
        { "/tmp/x/", nullptr, nullptr, "/tmp/x/" },
        { nullptr, "/c", "/h", "/c/orvik/" },
        { nullptr, "/c/", "/h", "/c/orvik/" },
        { nullptr, nullptr, "/h", "/h/.cache/orvik/" },
        { "", "", "/h", "/h/.cache/orvik/" }, // empty values count as unset
        { nullptr, nullptr, nullptr, "/tmp/orvik/" },
        { nullptr, nullptr, "", "/tmp/orvik/" },
    };
    // All three variables are written for every row, so nothing is left over from the row before.
    for (const auto & c : cases) {
        set("ORVIK_CACHE", c.orvik_cache);
        set("XDG_CACHE_HOME", c.xdg);
        set("HOME", c.home);
        // Unset entries are printed as a dash, because streaming a null character pointer is
        // undefined.
        EXPECT_EQ(fs_get_cache_directory(), c.folder)
            << (c.orvik_cache ? c.orvik_cache : "-") << " " << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
    }
}

TEST_F(CacheEnvironment, CacheFileMakesTheFolder) {
    test_support::temp_dir tmp;
    set("ORVIK_CACHE", tmp.file("deep/er").c_str());
    // Neither "deep" nor "er" exists yet, so the call has to create both levels before it returns
    // the path.
    EXPECT_EQ(fs_get_cache_file("model.vexf"), tmp.file("deep/er/model.vexf"));
    EXPECT_TRUE(is_dir(tmp.file("deep/er")));

    // A regular file in place of a parent folder makes the creation fail. The message names the
    // folder with the closing slash that was added to the variable's value.
    test_support::temp_file blocker(std::string("x"));
    set("ORVIK_CACHE", (blocker.path() + "/sub").c_str());
    EXPECT_EQ(orvik_test::thrown([] { fs_get_cache_file("m"); }),
              "failed to create cache directory: " + blocker.path() + "/sub/");
}

// The failed assertion ends the process, so this is a death test; the test framework runs suites
// whose names end in DeathTest ahead of the others.
TEST(CacheFileDeathTest, ANameWithASlashIsFatal) {
    test_support::expect_failed_asserts({
        { "filename.find(DIRECTORY_SEPARATOR) == std::string::npos", [] { fs_get_cache_file("a/b"); } },
    });
}

} // namespace
