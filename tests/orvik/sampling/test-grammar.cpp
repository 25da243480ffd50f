// The grammar engine over small hand-built vocabularies: which tokens apply
// lets through along walks of accepted tokens (multi-byte characters split
// across tokens, the partial-character cases, end of generation only where a
// parse is complete), the decoder's partial states, construction failures
// and left recursion, clones, refused accepts that leave the grammar usable,
// hostile grammars that must finish, and a JSON grammar driven token by
// token over documents. Every walk also checks that apply lets through
// exactly the tokens that accept takes.
#include "orvik-grammar.h"
#include "orvik-vocab.h"
#include "orvik/orvik-test.h"
#include "orvik/sampling/grammar-fixture.h"
#include "support/death-test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvik_test::log_capture;
using orvik_test::thrown;

using grammar_fixture::eog_text;
using grammar_fixture::grammar_ptr;
using grammar_fixture::json_grammar;
using grammar_fixture::make_vocab;

orvik_token id_of(const orvik_vocab & vocab, const std::string & text) {
    const auto it = vocab.token_to_id.find(text);
    EXPECT_NE(it, vocab.token_to_id.end()) << "no token '" << text << "'";
    return it != vocab.token_to_id.end() ? it->second : 0;
}

// A grammar that must build without a word on stderr.
grammar_ptr build(const orvik_vocab & vocab, const std::string & text, const char * root = "root") {
    testing::internal::CaptureStderr();
    grammar_ptr       grammar(orvik_grammar_init_impl(&vocab, text.c_str(), root));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(grammar, nullptr) << text << "\n" << err;
    EXPECT_EQ(err, "") << text;
    return grammar;
}

// The texts of the tokens apply lets through, the whole vocabulary given.
std::set<std::string> allowed(const orvik_grammar & grammar) {
    const orvik_vocab &           vocab = *grammar.vocab;
    std::vector<orvik_token_data> data;
    for (orvik_token id = 0; id < (orvik_token) vocab.n_vocab; id++) {
        data.push_back({ id, 1.0f, 0.0f });
    }
    orvik_token_data_array cur_p = { data.data(), data.size(), -1, false };
    orvik_grammar_apply_impl(grammar, &cur_p);
    std::set<std::string> texts;
    for (const orvik_token_data & d : data) {
        if (d.logit != -INFINITY) {
            texts.insert(vocab.cache_token_to_piece[d.id]);
        }
    }
    return texts;
}

// The texts of the tokens that accept takes, each tried on a clone.
std::set<std::string> accepted_by_clones(const orvik_grammar & grammar) {
    const orvik_vocab &   vocab = *grammar.vocab;
    std::set<std::string> texts;
    for (orvik_token id = 0; id < (orvik_token) vocab.n_vocab; id++) {
        grammar_ptr clone(orvik_grammar_clone_impl(grammar));
        try {
            orvik_grammar_accept_impl(*clone, id);
            texts.insert(vocab.cache_token_to_piece[id]);
        } catch (const std::runtime_error &) {
        }
    }
    return texts;
}

// apply's answer, checked against accept's.
std::set<std::string> allowed_checked(const orvik_grammar & grammar) {
    const std::set<std::string> texts = allowed(grammar);
    EXPECT_EQ(texts, accepted_by_clones(grammar)) << "apply and accept disagree";
    return texts;
}

void accept_text(orvik_grammar & grammar, const std::string & text) {
    orvik_grammar_accept_impl(grammar, id_of(*grammar.vocab, text));
}

// ---- walks over a small vocabulary ------------------------------------------------

// Whole characters, the two- and three-byte ones also cut into chunks, lone
// continuation bytes, overlong leads and the empty text.
const std::vector<std::string> small_texts = {
    "a", "b", "ab", "aa", "x", "ax", " ",
    "\xC3\xA9",     // é
    "\xC3", "\xA9", // é cut in two
    "\xE2\x82\xAC", // €
    "\xE2\x82", "\xE2", "\xAC", "\x82\xAC",
    "\x80", "\xC0", "\xC1", "", eog_text,
};

struct walk_case {
    const char *             grammar;
    std::vector<std::string> accepted; // tokens accepted first, in order
    std::set<std::string>    allowed;  // what apply then lets through
};

TEST(GrammarEngine, AllowedTokensAlongWalks) {
    const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC";
    const walk_case   cases[] = {
        { "root ::= \"a\"", {}, { "a" } },
        { "root ::= \"a\"", { "a" }, { eog_text } },
        { "root ::= \"ab\"", {}, { "a", "ab" } },
        { "root ::= \"ab\"", { "a" }, { "b" } },
        { "root ::= \"a\" \"b\"?", { "a" }, { "b", eog_text } },
        // an empty alternative: the end is allowed from the start
        { "root ::= \"a\" | \"\"", {}, { "a", eog_text } },
        // accepting the end where it is allowed changes nothing
        { "root ::= \"a\" | \"\"", { eog_text }, { "a", eog_text } },
        { "root ::= \"a\"*", { "a" }, { "a", "aa", eog_text } },
        { "root ::= [a-c]+ \"x\"", {}, { "a", "b", "ab", "aa", "ax" } },
        { "root ::= [a-c]+ \"x\"", { "a", "x" }, { eog_text } },
        // any code point but x, at every point: the starts of characters too,
        // but never a continuation byte first, an overlong lead or the empty text
        { "root ::= [^x]*",
          {},
          { "a", "b", "ab", "aa", " ", e_acute, "\xC3", euro, "\xE2\x82", "\xE2", eog_text } },
        { "root ::= [^a]", {}, { "b", "x", " ", e_acute, "\xC3", euro, "\xE2\x82", "\xE2" } },
        { "root ::= . \"b\"?", {}, { "a", "b", "ab", "x", " ", e_acute, "\xC3", euro, "\xE2\x82", "\xE2" } },
        // the first byte of a character no class can take
        { "root ::= [a-z]", {}, { "a", "b", "x" } },
        // characters split across tokens
        { "root ::= \"\xC3\xA9\xE2\x82\xAC\"", {}, { e_acute, "\xC3" } },
        { "root ::= \"\xC3\xA9\xE2\x82\xAC\"", { "\xC3" }, { "\xA9" } },
        { "root ::= \"\xC3\xA9\xE2\x82\xAC\"", { "\xC3", "\xA9" }, { euro, "\xE2\x82", "\xE2" } },
        { "root ::= \"\xC3\xA9\xE2\x82\xAC\"", { e_acute, "\xE2" }, { "\x82\xAC" } },
        { "root ::= \"\xC3\xA9\xE2\x82\xAC\"", { e_acute, "\xE2\x82" }, { "\xAC" } },
        { "root ::= \"\xC3\xA9\xE2\x82\xAC\"", { e_acute, "\xE2\x82", "\xAC" }, { eog_text } },
        // a start rule other than root
        { "root ::= \"a\"\nother ::= \"b\" | \"x\"", {}, { "a" } },
    };
    const auto vocab = make_vocab(small_texts);
    for (const walk_case & c : cases) {
        SCOPED_TRACE(c.grammar);
        grammar_ptr grammar = build(*vocab, c.grammar);
        ASSERT_NE(grammar, nullptr);
        for (const std::string & text : c.accepted) {
            accept_text(*grammar, text);
        }
        EXPECT_EQ(allowed_checked(*grammar), c.allowed);
    }

    grammar_ptr other = build(*vocab, "root ::= \"a\"\nother ::= \"b\" | \"x\"", "other");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(allowed_checked(*other), (std::set<std::string>{ "b", "x" }));
}

TEST(GrammarEngine, ApplyChangesOnlyRefusedLogits) {
    const auto  vocab   = make_vocab(small_texts);
    grammar_ptr grammar = build(*vocab, "root ::= [ab]+");
    ASSERT_NE(grammar, nullptr);

    // candidates in a scrambled order with distinct logits
    std::vector<orvik_token_data> data;
    for (orvik_token id = (orvik_token) vocab->n_vocab; id-- > 0;) {
        data.push_back({ id, 0.5f * id, 0.25f });
    }
    const std::vector<orvik_token_data> before = data;
    orvik_token_data_array              cur_p  = { data.data(), data.size(), 3, true };
    orvik_grammar_apply_impl(*grammar, &cur_p);

    EXPECT_EQ(cur_p.data, data.data());
    EXPECT_EQ(cur_p.size, before.size());
    EXPECT_EQ(cur_p.selected, 3);
    EXPECT_TRUE(cur_p.sorted);
    const std::set<std::string> pass = { "a", "b", "ab", "aa" };
    for (size_t i = 0; i < data.size(); i++) {
        EXPECT_EQ(data[i].id, before[i].id);
        EXPECT_EQ(data[i].p, before[i].p);
        const std::string & text = vocab->cache_token_to_piece[data[i].id];
        if (pass.count(text)) {
            EXPECT_EQ(data[i].logit, before[i].logit) << text;
        } else {
            EXPECT_EQ(data[i].logit, -INFINITY) << text;
        }
    }

    // an id outside the vocabulary: an error, and nothing changed
    data                                = before;
    data[5].id                          = (orvik_token) vocab->n_vocab;
    const std::vector<orvik_token_data> bad = data;
    EXPECT_THROW(orvik_grammar_apply_impl(*grammar, &cur_p), std::out_of_range);
    data[5].id = -1;
    EXPECT_THROW(orvik_grammar_apply_impl(*grammar, &cur_p), std::out_of_range);
    for (size_t i = 0; i < data.size(); i++) {
        EXPECT_EQ(data[i].logit, bad[i].logit);
    }

    // an empty list is nothing to do
    orvik_token_data_array empty = { data.data(), 0, -1, false };
    orvik_grammar_apply_impl(*grammar, &empty);
}

// ---- decoding ----------------------------------------------------------------------

TEST(GrammarEngine, DecodeCarriesPartialCharacters) {
    struct decode_case {
        const char *          text;
        orvik_partial_utf8    start;
        std::vector<uint32_t> code_points;
        orvik_partial_utf8    end; // value compared only while a character is pending
    };
    const decode_case cases[] = {
        { "abc", { 0, 0 }, { 'a', 'b', 'c', 0 }, { 0, 0 } },
        { "\xC3\xA9", { 0, 0 }, { 0xE9, 0 }, { 0, 0 } },
        { "\xF0\x9F\x98\x80!", { 0, 0 }, { 0x1F600, '!', 0 }, { 0, 0 } },
        { "\xC3", { 0, 0 }, { 0 }, { 3, 1 } },
        { "a\xE2\x82", { 0, 0 }, { 'a', 0 }, { 0x82, 1 } },
        { "\xF0\x9F", { 0, 0 }, { 0 }, { 0x1F, 2 } },
        // continuing a character left incomplete
        { "\xA9", { 3, 1 }, { 0xE9, 0 }, { 0, 0 } },
        { "\xA9x", { 3, 1 }, { 0xE9, 'x', 0 }, { 0, 0 } },
        { "\xAC", { 0x82, 1 }, { 0x20AC, 0 }, { 0, 0 } },
        { "\x98", { 0x1F, 2 }, { 0 }, { 0x7D8, 1 } },
        { "", { 3, 1 }, { 0 }, { 3, 1 } },
        // invalid: a new character where a continuation is expected, a
        // continuation byte where a character starts
        { "x", { 3, 1 }, { 0 }, { 0, -1 } },
        { "\x80", { 0, 0 }, { 0 }, { 0, -1 } },
        { "ab\xBF", { 0, 0 }, { 0 }, { 0, -1 } },
    };
    for (const decode_case & c : cases) {
        const auto result = decode_utf8(c.text, c.start);
        EXPECT_EQ(result.first, c.code_points) << c.text;
        EXPECT_EQ(result.second.n_remain, c.end.n_remain) << c.text;
        if (c.end.n_remain != 0) {
            EXPECT_EQ(result.second.value, c.end.value) << c.text;
        }
    }
}

// ---- construction ----------------------------------------------------------------------

TEST(GrammarEngine, ConstructionFailuresSayWhy) {
    struct failure_case {
        const char * text;
        const char * root;
        std::string  err;
    };
    const failure_case cases[] = {
        { "root ::= b", "root", "parse: error parsing grammar: Undefined rule identifier 'b'\n" },
        { "root ::= (", "root", "parse: error parsing grammar: expecting ')' at \n" },
        { "", "root", "orvik_grammar_init_impl: failed to parse grammar\n" },
        { "# nothing but a comment\n", "root", "orvik_grammar_init_impl: failed to parse grammar\n" },
        // root is required whatever the start rule
        { "rot ::= \"a\"", "rot", "orvik_grammar_init_impl: grammar does not contain a 'root' symbol\n" },
        { "root ::= \"a\"", "start", "orvik_grammar_init_impl: grammar does not contain the start rule 'start'\n" },
        { "root ::= \"a\"", nullptr, "orvik_grammar_init_impl: grammar does not contain the start rule '(null)'\n" },
    };
    const auto vocab = make_vocab(small_texts);
    for (const failure_case & c : cases) {
        testing::internal::CaptureStderr();
        grammar_ptr       grammar(orvik_grammar_init_impl(vocab.get(), c.text, c.root));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(grammar, nullptr) << c.text;
        EXPECT_EQ(err, c.err) << c.text;
    }
}

TEST(GrammarEngine, LeftRecursionIsRefused) {
    struct recursion_case {
        const char * text;
        int64_t      index; // -1: accepted
    };
    const recursion_case cases[] = {
        { "root ::= root \"a\" | \"b\"", 0 },
        // x begins with itself after y, which may match nothing
        { "root ::= x\nx ::= y x \"a\" | \"b\"\ny ::= \"\" | \"c\"", 0 },
        { "root ::= x\nx ::= y x \"a\" | \"b\"\ny ::= \"c\"", -1 },
        // ... also when y matches nothing only through another rule
        { "root ::= x\nx ::= y x \"a\" | \"b\"\ny ::= z | \"c\"\nz ::= \"\"", 0 },
        { "root ::= x\nx ::= y x \"a\" | \"b\"\ny ::= z z | \"c\"\nz ::= \"d\"?", 0 },
        // a repeated item that may match nothing
        { "root ::= (\"a\" | \"\")*", 0 },
        { "root ::= (\"a\" | w)*\nw ::= v\nv ::= \"\"", 0 },
        // the index is that of the rule the search started from
        { "a ::= \"x\"\nroot ::= b\nb ::= c\nc ::= b \"y\" | \"z\"", 1 },
        // right recursion and recursion after a character are fine
        { "root ::= \"a\" root | \"\"", -1 },
        { "root ::= \"(\" root \")\" root | \"\"", -1 },
    };
    const auto vocab = make_vocab(small_texts);
    for (const recursion_case & c : cases) {
        SCOPED_TRACE(c.text);
        orvik_grammar_parser parser;
        ASSERT_TRUE(parser.parse(c.text));
        EXPECT_EQ(orvik_grammar_find_left_recursion(parser.rules), c.index);

        log_capture log;
        grammar_ptr grammar(orvik_grammar_init_impl(vocab.get(), c.text, "root"));
        if (c.index < 0) {
            EXPECT_NE(grammar, nullptr);
            EXPECT_EQ(log.all(), "");
        } else {
            EXPECT_EQ(grammar, nullptr);
            EXPECT_EQ(log.at_level(VEXO_LOG_LEVEL_ERROR),
                      "unsupported grammar, left recursion detected for nonterminal at index " +
                          std::to_string(c.index));
        }
    }
}

// ---- clones -------------------------------------------------------------------------------

TEST(GrammarEngine, ClonesGoTheirOwnWay) {
    const auto  vocab  = make_vocab(small_texts);
    grammar_ptr source = build(*vocab, "root ::= \"a\" [b\xC3\xA9]* \"x\"");
    ASSERT_NE(source, nullptr);
    accept_text(*source, "a");
    accept_text(*source, "\xC3"); // halfway through é

    grammar_ptr clone(orvik_grammar_clone_impl(*source));
    EXPECT_EQ(clone->partial_utf8.n_remain, 1);
    const std::set<std::string> halfway = { "\xA9" };
    EXPECT_EQ(allowed_checked(*clone), halfway);

    accept_text(*clone, "\xA9");
    EXPECT_EQ(allowed_checked(*source), halfway);
    EXPECT_EQ(allowed_checked(*clone), (std::set<std::string>{ "b", "x", "\xC3\xA9", "\xC3" }));

    // the clone's stacks point into its own rules: it outlives its source
    source.reset();
    accept_text(*clone, "x");
    EXPECT_EQ(allowed_checked(*clone), std::set<std::string>{ eog_text });
}

// ---- refused tokens -----------------------------------------------------------------------

TEST(GrammarEngine, RefusedAcceptLeavesGrammarUsable) {
    struct refusal_case {
        const char *             grammar;
        std::vector<std::string> accepted;
        std::string              refused;
        std::string              message; // a substring of the error
    };
    const refusal_case cases[] = {
        { "root ::= \"ab\" \"\xC3\xA9\"", { "a" }, "x", "does not allow token 4 'x' here" },
        { "root ::= \"ab\" \"\xC3\xA9\"", { "a" }, "ab", "token 2 'ab'" },
        { "root ::= \"ab\" \"\xC3\xA9\"",
          { "a" },
          eog_text,
          "end-of-generation token 19 '</s>' before it is complete" },
        { "root ::= \"ab\" \"\xC3\xA9\"", { "a", "b", "\xC3" }, "x", "token 4 'x'" },
        { "root ::= \"ab\" \"\xC3\xA9\"", { "a", "b", "\xC3" }, "\xAC", "here" },
        // what apply never lets through: the empty text, invalid or overlong UTF-8
        { "root ::= [^x]*", {}, "", "token 18 ''" },
        { "root ::= [^x]*", {}, "\x80", "token 15" },
        { "root ::= [^x]*", {}, "\xC0", "token 16" },
        // the start of a character no class can take
        { "root ::= [a-z]", {}, "\xC3", "token 8" },
        // a complete parse takes nothing more
        { "root ::= \"a\"", { "a" }, "a", "token 0 'a'" },
    };
    const auto vocab = make_vocab(small_texts);
    for (const refusal_case & c : cases) {
        SCOPED_TRACE(std::string(c.grammar) + " refusing '" + c.refused + "'");
        grammar_ptr grammar = build(*vocab, c.grammar);
        ASSERT_NE(grammar, nullptr);
        for (const std::string & text : c.accepted) {
            accept_text(*grammar, text);
        }
        const std::set<std::string> before_allowed = allowed(*grammar);
        ASSERT_EQ(before_allowed.count(c.refused), 0u);
        const orvik_grammar_stacks before_stacks  = grammar->stacks;
        const orvik_partial_utf8   before_partial = grammar->partial_utf8;

        const std::string message = thrown([&] { accept_text(*grammar, c.refused); });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;

        EXPECT_EQ(grammar->stacks, before_stacks);
        EXPECT_EQ(grammar->partial_utf8.value, before_partial.value);
        EXPECT_EQ(grammar->partial_utf8.n_remain, before_partial.n_remain);
        EXPECT_EQ(allowed_checked(*grammar), before_allowed);
    }

    // and the walk goes on from where it was
    grammar_ptr grammar = build(*vocab, "root ::= \"ab\" \"\xC3\xA9\"");
    ASSERT_NE(grammar, nullptr);
    accept_text(*grammar, "a");
    EXPECT_THROW(accept_text(*grammar, "x"), std::runtime_error);
    accept_text(*grammar, "b");
    accept_text(*grammar, "\xC3");
    EXPECT_THROW(accept_text(*grammar, "\xC3"), std::runtime_error);
    accept_text(*grammar, "\xA9");
    EXPECT_EQ(allowed_checked(*grammar), std::set<std::string>{ eog_text });
    accept_text(*grammar, eog_text);

    EXPECT_THROW(orvik_grammar_accept_impl(*grammar, (orvik_token) vocab->n_vocab), std::out_of_range);
}

TEST(GrammarEngineDeathTest, GrammarWithoutVocabulary) {
    test_support::expect_failed_asserts({
        { "grammar.vocab != nullptr",
          [] {
              grammar_ptr            grammar(orvik_grammar_init_impl(nullptr, "root ::= \"a\"", "root"));
              orvik_token_data       d     = { 0, 0.0f, 0.0f };
              orvik_token_data_array cur_p = { &d, 1, -1, false };
              orvik_grammar_apply_impl(*grammar, &cur_p);
          } },
        { "grammar.vocab != nullptr",
          [] {
              grammar_ptr grammar(orvik_grammar_init_impl(nullptr, "root ::= \"a\"", "root"));
              orvik_grammar_accept_impl(*grammar, 0);
          } },
    });
}

// ---- hostile grammars ----------------------------------------------------------------------

// n rules in a chain, each made of the next one and then tail.
std::string rule_chain(int n, const std::string & tail, const std::string & last) {
    std::string text = "root ::= r0\n";
    for (int i = 0; i + 1 < n; i++) {
        text += "r" + std::to_string(i) + " ::= r" + std::to_string(i + 1) + tail + "\n";
    }
    text += "r" + std::to_string(n - 1) + " ::= " + last + "\n";
    return text;
}

TEST(GrammarEngine, LongChainsOfRulesNeedNoDeepRecursion) {
    const auto vocab = make_vocab(small_texts);

    // each rule is the next one: the expansion walks 100000 rules to the first character
    grammar_ptr tail = build(*vocab, rule_chain(100000, "", "\"a\""));
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(allowed(*tail), std::set<std::string>{ "a" });
    accept_text(*tail, "a");
    EXPECT_EQ(allowed(*tail), std::set<std::string>{ eog_text });

    // each rule is the next one and an x: the stack holds one x per rule
    grammar_ptr nested = build(*vocab, rule_chain(2000, " \"x\"", "\"a\""));
    ASSERT_NE(nested, nullptr);
    ASSERT_EQ(nested->stacks.size(), 1u);
    EXPECT_EQ(nested->stacks[0].size(), 2000u);
    accept_text(*nested, "a");
    EXPECT_EQ(allowed(*nested), std::set<std::string>{ "x" });

    // the chain closes on itself at its end: found without deep recursion
    log_capture log;
    grammar_ptr loop(orvik_grammar_init_impl(vocab.get(), rule_chain(100000, "", "r0 \"a\" | \"b\"").c_str(), "root"));
    EXPECT_EQ(loop, nullptr);
    EXPECT_TRUE(log.has("left recursion detected for nonterminal at index 0"));
}

TEST(GrammarEngine, AmbiguousGrammarsStayPolynomial) {
    // 64 rules in a row that each match nothing in two ways: 2^64 ways to the b
    std::string many_empty = "root ::=";
    for (int i = 0; i < 64; i++) {
        many_empty += " e";
    }
    many_empty += " \"b\"\ne ::= \"\" | \"\"";

    const std::string a40(40, 'a');
    std::vector<std::string> texts = small_texts;
    texts.push_back(a40 + "b");
    texts.push_back(a40 + "x");
    texts.push_back(a40);
    const auto vocab = make_vocab(texts);

    grammar_ptr grammar = build(*vocab, many_empty);
    ASSERT_NE(grammar, nullptr);
    EXPECT_EQ(allowed(*grammar), std::set<std::string>{ "b" });

    // two equal alternatives per character: 2^40 ways through a token of 40 a
    grammar_ptr twice = build(*vocab, "root ::= (\"a\" | \"a\")* \"b\"");
    ASSERT_NE(twice, nullptr);
    EXPECT_EQ(allowed(*twice), (std::set<std::string>{ "a", "b", "aa", "ab", a40, a40 + "b" }));
    accept_text(*twice, a40);
    accept_text(*twice, a40);
    EXPECT_EQ(allowed_checked(*twice), (std::set<std::string>{ "a", "b", "aa", "ab", a40, a40 + "b" }));
}

// ---- a JSON grammar ----------------------------------------------------------------------

std::vector<std::string> json_texts() {
    std::vector<std::string> texts = {
        "{", "}", "[", "]", "\"", ",", ":", " ", "\n", "\t", "-", "+", ".", "\\", "/", "\x01",
        "\xC3\xA9", "\xE2\x82", "\xAC", // é whole, € in two chunks
        "true", "false", "null", "nu", "ll", "tr", "ue", "\"a", "\":", "\": ", "\",", "\"}", ", \"", "{\"",
        "[\"", "],", "}}", "]]", "[[", "{}", "[]", "00", "12", "3.", ".5", "0.", "-3", "e+", "\\n", "\\u",
        "00e9", "ab", "abc", "key", "name", "ame", " \"", "\":\"", eog_text,
    };
    for (char c = '0'; c <= '9'; c++) {
        texts.push_back(std::string(1, c));
    }
    for (char c = 'a'; c <= 'z'; c++) {
        texts.push_back(std::string(1, c));
    }
    texts.push_back("A");
    texts.push_back("E");
    texts.push_back("F");
    return texts;
}

// Longest match first, as a tokenizer would cut the text.
std::vector<std::string> cut(const orvik_vocab & vocab, const std::string & text) {
    std::vector<std::string> chunks;
    for (size_t pos = 0; pos < text.size();) {
        size_t best = 0;
        for (const auto & chunk : vocab.cache_token_to_piece) {
            if (chunk != eog_text && chunk.size() > best && text.compare(pos, chunk.size(), chunk) == 0) {
                best = chunk.size();
            }
        }
        EXPECT_GT(best, 0u) << "nothing in the vocabulary for " << text.substr(pos);
        if (best == 0) {
            break;
        }
        chunks.push_back(text.substr(pos, best));
        pos += best;
    }
    return chunks;
}

TEST(GrammarEngine, JsonDocumentsTokenByToken) {
    const auto                     vocab     = make_vocab(json_texts());
    const std::vector<std::string> documents = {
        R"({"name": "abc", "list": [1, 2.5, -3e+10, true, false, null], "nested": {"a": []}})",
        "[\"\xC3\xA9\xE2\x82\xAC\", " R"("\u00e9", "\n\\", {}, [[]]])",
        "-0.5e-3",
        "[[[[1]]]]",
        "{\n\t\"a\":{\"b\":{\"c\":null}},\"d\":\"e\"}",
        "\"x\"",
    };
    for (const std::string & doc : documents) {
        SCOPED_TRACE(doc);
        grammar_ptr grammar = build(*vocab, json_grammar);
        ASSERT_NE(grammar, nullptr);
        const std::vector<std::string> chunks = cut(*vocab, doc);
        EXPECT_GT(chunks.size(), 0u);
        // an object, array or string is complete only at its last token
        const bool closes_last = doc[0] == '{' || doc[0] == '[' || doc[0] == '"';
        for (const std::string & chunk : chunks) {
            const std::set<std::string> pass = allowed_checked(*grammar);
            ASSERT_EQ(pass.count(chunk), 1u) << "refused '" << chunk << "'";
            if (closes_last) {
                EXPECT_EQ(pass.count(eog_text), 0u) << "the end before '" << chunk << "'";
            }
            accept_text(*grammar, chunk);
        }
        EXPECT_EQ(allowed_checked(*grammar).count(eog_text), 1u);
    }
}

TEST(GrammarEngine, JsonMistakesAreRefused) {
    struct mistake_case {
        std::string prefix;
        std::string refused;
        std::string allowed; // a token that may come instead
    };
    const mistake_case cases[] = {
        { "{\"a\" ", "1", ":" },
        { "[1,", "]", "2" },
        { "0", "1", "." },
        { "-", "a", "3" },
        { "\"a", "\x01", "\"" },
        { "\"\\", "x", "n" },
        { "\"\\u00", "g", "e" },
        { "tr", "ll", "ue" },
        { "[", "}", "]" },
        { "{", "1", "\"" },
        { "1e", "e", "+" },
        { "[]", "]", eog_text },
    };
    const auto vocab = make_vocab(json_texts());
    for (const mistake_case & c : cases) {
        SCOPED_TRACE(c.prefix + " then '" + c.refused + "'");
        grammar_ptr grammar = build(*vocab, json_grammar);
        ASSERT_NE(grammar, nullptr);
        for (const std::string & chunk : cut(*vocab, c.prefix)) {
            accept_text(*grammar, chunk);
        }
        const std::set<std::string> pass = allowed_checked(*grammar);
        EXPECT_EQ(pass.count(c.refused), 0u);
        EXPECT_EQ(pass.count(c.allowed), 1u);
        EXPECT_THROW(accept_text(*grammar, c.refused), std::runtime_error);
        accept_text(*grammar, c.allowed);
    }
}

// ---- a large vocabulary ----------------------------------------------------------------

// Long candidate lists take other ways through the filter than short ones
// (lists sorted by their next code point, lists that shrink between the
// stacks that read them, loops followed per candidate): random walks over
// 1500 random tokens, where at every step apply must let through exactly the
// tokens accept takes.
TEST(GrammarEngine, LargeVocabularyMatchesAcceptEverywhere) {
    const std::vector<std::string> chunks = {
        "{", "}", "[", "]", "\"", ",", ":", " ", "\n", "\\", "a", "b", "c", "d", "e", "x", "u", "n",
        "0", "1", "5", "9", ".", "-", "+", "E", "\xC3\xA9", "\xC3", "\xA9", "\xE2\x82\xAC", "\xE2\x82", "\xAC",
    };
    std::mt19937             rng(7);
    std::vector<std::string> texts;
    for (const std::string & p : chunks) {
        texts.push_back(p);
    }
    while (texts.size() < 1500) {
        std::string text;
        const int   len = 1 + (int) (rng() % 8);
        for (int i = 0; i < len; i++) {
            // mostly letters, so that long lists get far inside strings
            text += rng() % 3 ? chunks[10 + rng() % 8] : chunks[rng() % chunks.size()];
        }
        texts.push_back(text);
    }
    texts.push_back(eog_text);
    const auto vocab = make_vocab(texts);

    const char * const grammars[] = {
        json_grammar,
        "root ::= ([a-c]+ | [b-d]* \"x\" | \"\xC3\xA9\"+ | \" \")* \"\\\"\"?",
        "root ::= [^\"]* \"\\\"\" [0-9]{2,5} (\"\\n\" root)?",
        "root ::= (\"a\" | \"a\" \"b\"? | [a-e])* ([\xC3\xA9-\xE2\x82\xAC] | \"x\")+",
    };
    for (const char * text : grammars) {
        SCOPED_TRACE(text);
        for (int walk = 0; walk < 3; walk++) {
            grammar_ptr grammar = build(*vocab, text);
            ASSERT_NE(grammar, nullptr);
            for (int step = 0; step < 12; step++) {
                const std::set<std::string> pass = allowed_checked(*grammar);
                std::vector<std::string>    next(pass.begin(), pass.end());
                next.erase(std::remove(next.begin(), next.end(), eog_text), next.end());
                if (next.empty()) {
                    break;
                }
                accept_text(*grammar, next[rng() % next.size()]);
            }
        }
    }
}

} // namespace

// Grammars that keep a huge number of parses at once stay within the
// engine's bounds instead of running for minutes per token: many optional
// items in a row (thousands of parses, which the engine still handles), and
// an ambiguous recursion or repetitions of repetitions whose parses multiply
// with every character (refused once past the bounds). Each step either
// succeeds or throws the engine's limit error (every token tried is one the
// grammar allows); the refused accept leaves the grammar where it was.
TEST(GrammarEngine, HostileGrammarsStayWithinTheBounds) {
    const auto vocab = make_vocab({ "a", "b", "c", "aa", eog_text });
    const struct {
        const char * text;
        bool         refused;
    } cases[] = {
        { R"(root ::= ("a"?){8000} "b")", false },
        { R"(root ::= item{1,4}+
item ::= [a-c] | "\u00e9" | [^x-z] root)", true },
        // repetitions of repetitions: every a can start a round of any of
        // the levels, so the parses double with each level
        { R"(root ::= "a"++++++++++++++? # tail)", true },
        { R"(root ::= ((((((((((("a"+)+)+)+)+)+)+)+)+)+)+)+)", true },
        { R"(root ::= "a"+++++)", false },
    };
    for (const auto & c : cases) {
        const char * text = c.text;
        SCOPED_TRACE(text);
        grammar_ptr grammar(orvik_grammar_init_impl(vocab.get(), text, "root"));
        if (!grammar) {
            EXPECT_TRUE(c.refused) << "refused when built";
            continue;
        }
        int refused = 0;
        for (int step = 0; step < 12; step++) {
            const size_t stacks_before = grammar->stacks.size();
            try {
                allowed(*grammar);
                orvik_grammar_accept_impl(*grammar, step % 2 == 0 ? 0 : 3);
            } catch (const orvik_grammar_limit_error & e) {
                refused++;
                EXPECT_EQ(grammar->stacks.size(), stacks_before);
                EXPECT_NE(std::string(e.what()).find("parsed in too many ways"), std::string::npos) << e.what();
            }
            size_t elements = 0;
            for (const auto & stack : grammar->stacks) {
                elements += stack.size();
            }
            EXPECT_LE(elements, ORVIK_GRAMMAR_MAX_STACK_ELEMENTS);
        }
        EXPECT_EQ(refused > 0, c.refused);
    }
}
