// Loading a vocabulary from the model's metadata: the tokenizer model and
// pre-tokenizer names, flags, special-id keys with their warnings, markers
// detected by their texts, the end-of-generation set, both caches, merges,
// the line feed, the attribute fix-ups, and every refusal of a vocabulary
// that could not tokenize.
#include "orvik/vocab/vocab-fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace vocab_test;

// n plain tokens after the SPM markers: <unk>, <s>, </s>, t3, t4, ...
vocab_spec plain_spec(const std::string & model, int n) {
    // The count n includes the three markers, so the number in a filler text is also its id: "t3"
    // is token 3.
    vocab_spec spec;
    spec.model = model;
    spec.add("<unk>", 0.0f, UNKNOWN);
    spec.add("<s>", 0.0f, CONTROL);
    spec.add("</s>", 0.0f, CONTROL);
    for (int i = 3; i < n; ++i) {
        spec.add("t" + std::to_string(i));
    }
    // The "gpt2" model needs a known pre-tokenizer name and a merge list to load; a list without a
    // useful merge is enough here.
    if (model == "gpt2") {
        spec.pre    = "gpt-2";
        spec.merges = std::vector<std::string>{ "t 3" };
    }
    return spec;
}

TEST(VocabLoad, TokenizerModelNamesSetKindIdsAndFlags) {
    struct row {
        const char *     model;
        enum orvik_vocab_type type;
        orvik_token      bos, eos, unk, sep, pad, cls, mask;
        bool             add_bos, add_eos, add_space_prefix, clean_spaces;
    };
    // An id of -1 means that the kind has no default for it. The 120 tokens loaded below leave
    // room for the highest default, 103 for the "bert" mask; with 50 tokens that kind is refused,
    // as the last test of this group shows.
    const row rows[] = {
        { "orvik", ORVIK_VOCAB_TYPE_SPM,  1,  2,  0,   -1,  -1, -1,  -1,  true,  false, true,  false },
        { "bert",  ORVIK_VOCAB_TYPE_WPM,  -1, -1, 100, 102, 0,  101, 103, true,  false, false, true  },
        { "gpt2",  ORVIK_VOCAB_TYPE_BPE,  11, 11, -1,  -1,  -1, -1,  -1,  false, false, false, true  },
        { "t5",    ORVIK_VOCAB_TYPE_UGM,  -1, 1,  2,   -1,  0,  -1,  -1,  false, true,  false, false },
        { "rwkv",  ORVIK_VOCAB_TYPE_RWKV, -1, -1, -1,  -1,  -1, -1,  -1,  false, false, false, false },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.model);
        const loaded v = load_vocab(plain_spec(r.model, 120));
        ASSERT_TRUE(v.ok()) << v.error;
        const orvik_vocab & vocab = v.vocab();
        EXPECT_EQ(vocab.type, r.type);
        EXPECT_EQ(vocab.n_vocab, 120u);
        // Only the BPE kind takes its pre-tokenizer type from the metadata here; the others stay
        // at the default.
        EXPECT_EQ(vocab.type_pre, r.type == ORVIK_VOCAB_TYPE_BPE ? ORVIK_VOCAB_PRE_TYPE_GPT2 : ORVIK_VOCAB_PRE_TYPE_DEFAULT);
        EXPECT_EQ(vocab.special_bos_id, r.bos);
        EXPECT_EQ(vocab.special_eos_id, r.eos);
        EXPECT_EQ(vocab.special_unk_id, r.unk);
        EXPECT_EQ(vocab.special_sep_id, r.sep);
        EXPECT_EQ(vocab.special_pad_id, r.pad);
        EXPECT_EQ(vocab.special_cls_id, r.cls);
        EXPECT_EQ(vocab.special_mask_id, r.mask);
        EXPECT_EQ(vocab.tokenizer_add_bos, r.add_bos);
        EXPECT_EQ(vocab.tokenizer_add_eos, r.add_eos);
        EXPECT_EQ(vocab.tokenizer_add_space_prefix, r.add_space_prefix);
        EXPECT_EQ(vocab.tokenizer_clean_spaces, r.clean_spaces);
        EXPECT_NE(vocab.tokenizer, nullptr);
        // The piece cache has one entry per token, so it can be indexed by id.
        EXPECT_EQ(vocab.cache_token_to_piece.size(), 120u);
    }
}

TEST(VocabLoad, PreTokenizerNamesSelectTheirKind) {
    struct row {
        const char *         name;
        orvik_vocab_pre_type type;
        bool                 clean_spaces, ignore_merges, add_bos;
    };
    // Several names may select one kind, and then they share its flags. Ignoring merges comes with
    // adding BOS for the orvik3 and tekken kinds, but chameleon adds BOS and keeps its merges, so
    // the two columns have to be checked separately.
    const row rows[] = {
        { "default",        ORVIK_VOCAB_PRE_TYPE_DEFAULT,        true,  false, false },
        { "orvik3",         ORVIK_VOCAB_PRE_TYPE_ORVIK3,         true,  true,  true  },
        { "orvik-v3",       ORVIK_VOCAB_PRE_TYPE_ORVIK3,         true,  true,  true  },
        { "orvik-bpe",      ORVIK_VOCAB_PRE_TYPE_ORVIK3,         true,  true,  true  },
        { "deepseek-llm",   ORVIK_VOCAB_PRE_TYPE_DEEPSEEK_LLM,   false, false, false },
        { "deepseek-coder", ORVIK_VOCAB_PRE_TYPE_DEEPSEEK_CODER, false, false, false },
        { "falcon",         ORVIK_VOCAB_PRE_TYPE_FALCON,         true,  false, false },
        { "mpt",            ORVIK_VOCAB_PRE_TYPE_MPT,            true,  false, false },
        { "starcoder",      ORVIK_VOCAB_PRE_TYPE_STARCODER,      true,  false, false },
        { "gpt-2",          ORVIK_VOCAB_PRE_TYPE_GPT2,           true,  false, false },
        { "phi-2",          ORVIK_VOCAB_PRE_TYPE_GPT2,           true,  false, false },
        { "jina-es",        ORVIK_VOCAB_PRE_TYPE_GPT2,           true,  false, false },
        { "jina-de",        ORVIK_VOCAB_PRE_TYPE_GPT2,           true,  false, false },
        { "gigachat",       ORVIK_VOCAB_PRE_TYPE_GPT2,           true,  false, false },
        { "jina-v1-en",     ORVIK_VOCAB_PRE_TYPE_GPT2,           true,  false, false },
        { "jina-v2-es",     ORVIK_VOCAB_PRE_TYPE_GPT2,           true,  false, false },
        { "jina-v2-de",     ORVIK_VOCAB_PRE_TYPE_GPT2,           true,  false, false },
        { "jina-v2-code",   ORVIK_VOCAB_PRE_TYPE_GPT2,           true,  false, false },
        { "refact",         ORVIK_VOCAB_PRE_TYPE_REFACT,         true,  false, false },
        { "command-r",      ORVIK_VOCAB_PRE_TYPE_COMMAND_R,      false, false, false },
        { "qwen2",          ORVIK_VOCAB_PRE_TYPE_QWEN2,          false, false, false },
        { "stablelm2",      ORVIK_VOCAB_PRE_TYPE_STABLELM2,      true,  false, false },
        { "olmo",           ORVIK_VOCAB_PRE_TYPE_OLMO,           true,  false, false },
        { "dbrx",           ORVIK_VOCAB_PRE_TYPE_DBRX,           true,  false, false },
        { "smaug-bpe",      ORVIK_VOCAB_PRE_TYPE_SMAUG,          true,  false, false },
        { "poro-chat",      ORVIK_VOCAB_PRE_TYPE_PORO,           false, false, false },
        { "chatglm-bpe",    ORVIK_VOCAB_PRE_TYPE_CHATGLM4,       true,  false, false },
        { "viking",         ORVIK_VOCAB_PRE_TYPE_VIKING,         false, false, false },
        { "jais",           ORVIK_VOCAB_PRE_TYPE_JAIS,           true,  false, false },
        { "tekken",         ORVIK_VOCAB_PRE_TYPE_TEKKEN,         false, true,  true  },
        { "smollm",         ORVIK_VOCAB_PRE_TYPE_SMOLLM,         false, false, false },
        { "codeshell",      ORVIK_VOCAB_PRE_TYPE_CODESHELL,      true,  false, false },
        { "bloom",          ORVIK_VOCAB_PRE_TYPE_BLOOM,          true,  false, false },
        { "gpt3-finnish",   ORVIK_VOCAB_PRE_TYPE_GPT3_FINNISH,   true,  false, false },
        { "exaone",         ORVIK_VOCAB_PRE_TYPE_EXAONE,         true,  false, false },
        { "chameleon",      ORVIK_VOCAB_PRE_TYPE_CHAMELEON,      false, false, true  },
        { "minerva-7b",     ORVIK_VOCAB_PRE_TYPE_MINERVA,        true,  false, false },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        vocab_spec spec = bpe_spec(r.name);
        spec.add("<mask>", 0.0f, CONTROL); // the jina-v2 fix-up names it
        const loaded v = load_vocab(spec);
        ASSERT_TRUE(v.ok()) << v.error;
        EXPECT_EQ(v.vocab().type_pre, r.type);
        EXPECT_EQ(v.vocab().tokenizer_clean_spaces, r.clean_spaces);
        EXPECT_EQ(v.vocab().tokenizer_ignore_merges, r.ignore_merges);
        EXPECT_EQ(v.vocab().tokenizer_add_bos, r.add_bos);
        EXPECT_FALSE(v.vocab().tokenizer_add_space_prefix);
        // chatglm4 vocabularies have no BOS unless the metadata names one
        EXPECT_EQ(v.vocab().special_bos_id, r.type == ORVIK_VOCAB_PRE_TYPE_CHATGLM4 ? -1 : 11);
        // One warning is expected: the default EOS, id 11, has no text that is known to end
        // generation. Any other warning, such as the one for a missing pre-tokenizer, would mean
        // that the name was not handled properly.
        for (const std::string & w : v.messages(VEXO_LOG_LEVEL_WARN)) {
            EXPECT_NE(w.find("special_eos_id is not in special_eog_ids"), std::string::npos) << w;
        }
    }
}

TEST(VocabLoad, MissingPreTokenizerWarnsWithTheBoxAndUsesDefault) {
    vocab_spec spec = bpe_spec("");
    // Resetting the optional leaves the key out of the metadata. That case falls back to the
    // default with a warning, whereas a name that is present but unknown is refused.
    spec.pre.reset();
    const loaded v = load_vocab(spec);
    ASSERT_TRUE(v.ok()) << v.error;
    EXPECT_EQ(v.vocab().type_pre, ORVIK_VOCAB_PRE_TYPE_DEFAULT);

    std::vector<std::string> warnings = v.messages(VEXO_LOG_LEVEL_WARN);
    // Other warnings may follow the box, so the list may be longer. The assertion must come before
    // the resize, which would otherwise pad a shorter list with empty strings.
    ASSERT_GE(warnings.size(), 7u);
    warnings.resize(7);
    const std::vector<std::string> expected = {
        "llm_load_vocab: missing pre-tokenizer type, using: 'default'\n",
        "llm_load_vocab:                                             \n",
        "llm_load_vocab: ************************************        \n",
        "llm_load_vocab: GENERATION QUALITY WILL BE DEGRADED!        \n",
        "llm_load_vocab: CONSIDER REGENERATING THE MODEL             \n",
        "llm_load_vocab: ************************************        \n",
        "llm_load_vocab:                                             \n",
    };
    // Comparing the first seven as a whole fixes their order and requires that no other warning
    // comes before them.
    EXPECT_EQ(warnings, expected);
}

TEST(VocabLoad, MetadataFlagsOverrideTheKindsDefaults) {
    vocab_spec spec = spm_spec();
    // The callback writes additional metadata into the model. The prefix, BOS and EOS values are
    // the opposite of the SPM defaults in the table of kinds (true, true and false), so a key that
    // was not read would show. Adding EOS is accepted because its default id 2 exists.
    spec.extra = [](vexf_test::writer & w) {
        w.kv("tokenizer.vexo.add_space_prefix", false);
        w.kv("tokenizer.vexo.remove_extra_whitespaces", true);
        w.kv("tokenizer.vexo.add_bos_token", false);
        w.kv("tokenizer.vexo.add_eos_token", true);
    };
    const loaded v = load_vocab(spec);
    ASSERT_TRUE(v.ok()) << v.error;
    EXPECT_FALSE(v.vocab().tokenizer_add_space_prefix);
    EXPECT_TRUE(v.vocab().tokenizer_remove_extra_whitespaces);
    EXPECT_FALSE(v.vocab().tokenizer_add_bos);
    EXPECT_TRUE(v.vocab().tokenizer_add_eos);
}

TEST(VocabLoad, SpecialIdKeysSetTheirFieldAndOutOfRangeIdsAreRefused) {
    struct row {
        const char *               key;
        // A pointer to member lets one loop check any of the id fields. The last three keys write
        // the same fields as the fim_pre, fim_suf and fim_mid keys.
        orvik_token orvik_vocab::* field;
    };
    const row rows[] = {
        { "tokenizer.vexo.bos_token_id",       &orvik_vocab::special_bos_id },
        { "tokenizer.vexo.eos_token_id",       &orvik_vocab::special_eos_id },
        { "tokenizer.vexo.eot_token_id",       &orvik_vocab::special_eot_id },
        { "tokenizer.vexo.eom_token_id",       &orvik_vocab::special_eom_id },
        { "tokenizer.vexo.unknown_token_id",   &orvik_vocab::special_unk_id },
        { "tokenizer.vexo.seperator_token_id", &orvik_vocab::special_sep_id },
        { "tokenizer.vexo.padding_token_id",   &orvik_vocab::special_pad_id },
        { "tokenizer.vexo.cls_token_id",       &orvik_vocab::special_cls_id },
        { "tokenizer.vexo.mask_token_id",      &orvik_vocab::special_mask_id },
        { "tokenizer.vexo.fim_pre_token_id",   &orvik_vocab::special_fim_pre_id },
        { "tokenizer.vexo.fim_suf_token_id",   &orvik_vocab::special_fim_suf_id },
        { "tokenizer.vexo.fim_mid_token_id",   &orvik_vocab::special_fim_mid_id },
        { "tokenizer.vexo.fim_pad_token_id",   &orvik_vocab::special_fim_pad_id },
        { "tokenizer.vexo.fim_rep_token_id",   &orvik_vocab::special_fim_rep_id },
        { "tokenizer.vexo.fim_sep_token_id",   &orvik_vocab::special_fim_sep_id },
        { "tokenizer.vexo.prefix_token_id",    &orvik_vocab::special_fim_pre_id },
        { "tokenizer.vexo.suffix_token_id",    &orvik_vocab::special_fim_suf_id },
        { "tokenizer.vexo.middle_token_id",    &orvik_vocab::special_fim_mid_id },
    };
    // A vocabulary that nothing was loaded into supplies the values that must remain when a key is
    // refused.
    const orvik_vocab defaults;
    for (const row & r : rows) {
        SCOPED_TRACE(r.key);
        const std::string key = r.key;

        vocab_spec spec = spm_spec({ { "a", -1.0f } });
        // The spec has 260 tokens, 259 from the base and "a", so the valid ids are 0 to 259. The 7
        // used first lies inside, and n itself is the smallest value that must be refused.
        const uint32_t n = (uint32_t) spec.tokens.size();
        spec.extra       = [&](vexf_test::writer & w) { w.kv(key, uint32_t(7)); };
        loaded v         = load_vocab(spec);
        ASSERT_TRUE(v.ok()) << v.error;
        EXPECT_EQ(v.vocab().*r.field, 7);

        // the token count itself is one past the last id: refused, the default stays
        spec.extra = [&](vexf_test::writer & w) { w.kv(key, n); };
        v          = load_vocab(spec);
        ASSERT_TRUE(v.ok()) << v.error;
        // The expected unknown id is written out because it comes from the SPM kind, which sets it
        // to 0, and not from the empty vocabulary.
        const orvik_token def = key == "tokenizer.vexo.unknown_token_id" ? 0 : defaults.*r.field;
        EXPECT_EQ(v.vocab().*r.field, def);
        // For the BOS key this gives "= 260d, using default id 1". The letter after the number is
        // part of the logged text and has to match.
        const std::string warning = "llm_load_vocab: bad special token: '" + key + "' = " + std::to_string(n) +
                                    "d, using default id " + std::to_string(def) + "\n";
        // The exact line is searched for in the list because other warnings, such as the one about
        // EOS, can be logged in the same load.
        const std::vector<std::string> warnings = v.messages(VEXO_LOG_LEVEL_WARN);
        EXPECT_NE(std::find(warnings.begin(), warnings.end(), warning), warnings.end()) << warning;
    }
}

TEST(VocabLoad, OlderFimKeysWinOverTheNewerOnes) {
    vocab_spec spec = spm_spec({ { "a", -1.0f } });
    spec.extra      = [](vexf_test::writer & w) {
        // The older key is written first for the prefix and second for the suffix, so the result
        // cannot come from the order in the file. For the middle only the newer key exists, and it
        // is used.
        w.kv("tokenizer.vexo.prefix_token_id", uint32_t(10));
        w.kv("tokenizer.vexo.fim_pre_token_id", uint32_t(20));
        w.kv("tokenizer.vexo.fim_suf_token_id", uint32_t(21));
        w.kv("tokenizer.vexo.suffix_token_id", uint32_t(11));
        w.kv("tokenizer.vexo.fim_mid_token_id", uint32_t(22));
    };
    const loaded v = load_vocab(spec);
    ASSERT_TRUE(v.ok()) << v.error;
    EXPECT_EQ(v.vocab().special_fim_pre_id, 10);
    EXPECT_EQ(v.vocab().special_fim_suf_id, 11);
    EXPECT_EQ(v.vocab().special_fim_mid_id, 22);
}

TEST(VocabLoad, EmptyTokenTextGetsAPlaceholderAndAWarning) {
    vocab_spec spec = plain_spec("orvik", 8);
    spec.tokens[5]  = "";
    const loaded v  = load_vocab(spec);
    ASSERT_TRUE(v.ok()) << v.error;
    // The id in the placeholder keeps several empty tokens apart; with one common text they would
    // be refused as duplicates. The reverse lookup has to know the same text.
    EXPECT_EQ(v.vocab().id_to_token[5].text, "[EMPTY_5]");
    EXPECT_EQ(v.vocab().token_to_id.at("[EMPTY_5]"), 5);
    EXPECT_TRUE(v.logged("llm_load_vocab: empty token at index 5\n"));
}

TEST(VocabLoad, TokenTableHoldsTextsScoresAndAttributes) {
    vocab_spec spec = spm_spec();
    // The base spec ends at id 258: three markers, then 256 byte tokens from id 3. The tokens
    // added here get the ids 259 to 263.
    spec.add("u", 0.0f, USER_DEFINED);
    spec.add("x", -2.5f, UNUSED);
    spec.add("y", 0.0f, 0);
    spec.add("z", 0.0f, 99);
    spec.add("longest-text", 0.0f);
    const loaded v = load_vocab(spec);
    ASSERT_TRUE(v.ok()) << v.error;
    const orvik_vocab & vocab = v.vocab();
    EXPECT_EQ(vocab.id_to_token[0].attr, ORVIK_TOKEN_ATTR_UNKNOWN);
    EXPECT_EQ(vocab.id_to_token[1].attr, ORVIK_TOKEN_ATTR_CONTROL);
    EXPECT_EQ(vocab.id_to_token[3].attr, ORVIK_TOKEN_ATTR_BYTE);
    EXPECT_EQ(vocab.id_to_token[259].attr, ORVIK_TOKEN_ATTR_USER_DEFINED);
    EXPECT_EQ(vocab.id_to_token[260].attr, ORVIK_TOKEN_ATTR_UNUSED);
    EXPECT_EQ(vocab.id_to_token[260].score, -2.5f);
    // Kind 0 and the unknown kind 99 both become UNDEFINED; neither makes the load fail.
    EXPECT_EQ(vocab.id_to_token[261].attr, ORVIK_TOKEN_ATTR_UNDEFINED);
    EXPECT_EQ(vocab.id_to_token[262].attr, ORVIK_TOKEN_ATTR_UNDEFINED);
    // The longest text is "longest-text" with 12 bytes.
    EXPECT_EQ(vocab.max_token_len, 12);
    // The byte tokens follow the three markers, so the one for byte 10 has id 13.
    EXPECT_EQ(vocab.linefeed_id, 3 + 10);

    // without kinds and scores every token is NORMAL with score 0
    vocab_spec bare;
    // The SPM default ids still apply: BOS 1 falls on "</s>" and EOS 2 on "a". Both lie inside the
    // four tokens, so the load succeeds, and being named as special does not change their NORMAL
    // attribute.
    bare.tokens = { "<s>", "</s>", "a", "b" };
    const loaded plain = load_vocab(bare);
    ASSERT_TRUE(plain.ok()) << plain.error;
    for (const auto & t : plain.vocab().id_to_token) {
        EXPECT_EQ(t.attr, ORVIK_TOKEN_ATTR_NORMAL);
        EXPECT_EQ(t.score, 0.0f);
    }
}

TEST(VocabLoad, LineFeedOfEachKind) {
    // SPM without byte tokens: the one-byte text
    vocab_spec spm = plain_spec("orvik", 6);
    // plain_spec adds no byte tokens, so the lookup of the line-feed byte fails and the text "\n"
    // is tried next.
    spm.tokens[4]  = "\n";
    loaded v       = load_vocab(spm);
    ASSERT_TRUE(v.ok()) << v.error;
    EXPECT_EQ(v.vocab().linefeed_id, 4);

    // SPM with neither: the padding id, after a warning without a line break
    spm.tokens[4] = "nl";
    spm.extra     = [](vexf_test::writer & w) { w.kv("tokenizer.vexo.padding_token_id", uint32_t(5)); };
    v             = load_vocab(spm);
    ASSERT_TRUE(v.ok()) << v.error;
    EXPECT_EQ(v.vocab().linefeed_id, -1) << "the padding key is read after the line feed";
    EXPECT_TRUE(v.logged("llm_load_vocab: SPM vocabulary, but newline token not found: unordered_map::at: key not "
                         "found! Using special_pad_id instead."));

    // WPM: the padding id
    v = load_vocab(plain_spec("bert", 110));
    ASSERT_TRUE(v.ok()) << v.error;
    // The "bert" kind has padding id 0 by default, so the result is a usable id and not -1.
    EXPECT_EQ(v.vocab().linefeed_id, 0);

    // BPE: the token of the byte-level line feed (the byte tokens are ids 0 to 255)
    v = load_vocab(bpe_spec("gpt-2"));
    ASSERT_TRUE(v.ok()) << v.error;
    // The line feed is U+010A in byte-level form, which UTF-8 writes as C4 8A. Passing that text
    // to the tokenizer maps each of the two bytes to a token of its own, and the first, id 0xC4 =
    // 196, is kept.
    EXPECT_EQ(v.vocab().linefeed_id, 0xC4) << "the two bytes C4 8A are tokenized as text";
}

TEST(VocabLoad, MarkersAreDetectedByTextAndBecomeControl) {
    struct row {
        const char *               text;
        orvik_token orvik_vocab::* field;
    };
    // Literals are split where the text after an escape begins with a hex digit, as the "e" of
    // "end" and the "f" of "fim" do; joined, the letter would be read as part of the escape.
    // Before "of" and "hole" no split is needed.
    const row rows[] = {
        { "<|eot_id|>", &orvik_vocab::special_eot_id },
        { "<|im_end|>", &orvik_vocab::special_eot_id },
        { "<|end|>", &orvik_vocab::special_eot_id },
        { "<end_of_turn>", &orvik_vocab::special_eot_id },
        { "<|endoftext|>", &orvik_vocab::special_eot_id },
        { "<EOT>", &orvik_vocab::special_eot_id },
        { "<\xef\xbd\x9c" "end\xe2\x96\x81of\xe2\x96\x81sentence\xef\xbd\x9c>", &orvik_vocab::special_eot_id },
        { "<|eom_id|>", &orvik_vocab::special_eom_id },
        { "<|fim_prefix|>", &orvik_vocab::special_fim_pre_id },
        { "<fim-prefix>", &orvik_vocab::special_fim_pre_id },
        { "<\xef\xbd\x9c" "fim\xe2\x96\x81" "begin\xef\xbd\x9c>", &orvik_vocab::special_fim_pre_id },
        { "<PRE>", &orvik_vocab::special_fim_pre_id },
        { "<|fim_suffix|>", &orvik_vocab::special_fim_suf_id },
        { "<fim-suffix>", &orvik_vocab::special_fim_suf_id },
        { "<\xef\xbd\x9c" "fim\xe2\x96\x81hole\xef\xbd\x9c>", &orvik_vocab::special_fim_suf_id },
        { "<SUF>", &orvik_vocab::special_fim_suf_id },
        { "<|fim_middle|>", &orvik_vocab::special_fim_mid_id },
        { "<fim-middle>", &orvik_vocab::special_fim_mid_id },
        { "<\xef\xbd\x9c" "fim\xe2\x96\x81" "end\xef\xbd\x9c>", &orvik_vocab::special_fim_mid_id },
        { "<MID>", &orvik_vocab::special_fim_mid_id },
        { "<|fim_pad|>", &orvik_vocab::special_fim_pad_id },
        { "<fim-pad>", &orvik_vocab::special_fim_pad_id },
        { "<PAD>", &orvik_vocab::special_fim_pad_id },
        { "<|fim_repo|>", &orvik_vocab::special_fim_rep_id },
        { "<fim-repo>", &orvik_vocab::special_fim_rep_id },
        { "<|repo_name|>", &orvik_vocab::special_fim_rep_id },
        { "<REPO>", &orvik_vocab::special_fim_rep_id },
        { "<|file_sep|>", &orvik_vocab::special_fim_sep_id },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.text);
        vocab_spec        spec = spm_spec();
        // Added without a kind, the token is NORMAL when it is read. The loader recognises the
        // text, stores the id in the field and changes the attribute to CONTROL, so that it is
        // treated as a marker from then on.
        const orvik_token id   = spec.add(r.text); // NORMAL in the file
        const loaded      v    = load_vocab(spec);
        ASSERT_TRUE(v.ok()) << v.error;
        EXPECT_EQ(v.vocab().*r.field, id);
        EXPECT_EQ(v.vocab().id_to_token[id].attr, ORVIK_TOKEN_ATTR_CONTROL);
        char warning[256];
        // The id is padded to six places, so 259 is logged with three more spaces before it. The
        // text is built with the same format, since a plain number would not match.
        snprintf(warning, sizeof(warning),
                 "llm_load_vocab: control-looking token: %6d '%s' was not control-type; this is probably a bug in "
                 "the model. its type will be overridden\n",
                 id, r.text);
        EXPECT_TRUE(v.logged(warning)) << warning;
    }

    // a CONTROL token is taken without a warning; an id the metadata names is kept
    vocab_spec        spec  = spm_spec();
    const orvik_token eot   = spec.add("<|eot_id|>", 0.0f, CONTROL);
    // This text is not one the loader knows, so only the metadata can make it the end-of-turn
    // token.
    const orvik_token named = spec.add("<turn-end>", 0.0f, CONTROL);
    spec.extra              = [&](vexf_test::writer & w) { w.kv("tokenizer.vexo.eot_token_id", uint32_t(named)); };
    const loaded v          = load_vocab(spec);
    ASSERT_TRUE(v.ok()) << v.error;
    // Detection by text fills the field only if the metadata left it open, so the known text does
    // not replace the named id. The last check shows that it still joins the end-of-generation
    // set.
    EXPECT_EQ(v.vocab().special_eot_id, named);
    EXPECT_FALSE(v.logged("control-looking"));
    EXPECT_TRUE(v.vocab().special_eog_ids.count(eot)) << "its text still makes it end generation";
}

TEST(VocabLoad, EndOfGenerationSet) {
    vocab_spec        spec   = spm_spec();
    const orvik_token im_end = spec.add("<|im_end|>", 0.0f, CONTROL);
    const orvik_token eom    = spec.add("<|eom_id|>", 0.0f, CONTROL);
    const orvik_token pad    = spec.add("<|fim_pad|>", 0.0f, CONTROL);
    const orvik_token rep    = spec.add("<|fim_repo|>", 0.0f, CONTROL);
    const orvik_token sep    = spec.add("<|file_sep|>", 0.0f, CONTROL);
    const orvik_token other  = spec.add("<|other|>", 0.0f, CONTROL);
    const loaded      v      = load_vocab(spec);
    ASSERT_TRUE(v.ok()) << v.error;

    // </s> (EOS, id 2) has no listed text: added with a warning
    const std::set<orvik_token> expected = { 2, im_end, eom, pad, rep, sep };
    EXPECT_EQ(v.vocab().special_eog_ids, expected);
    EXPECT_TRUE(v.logged("llm_load_vocab: special_eos_id is not in special_eog_ids - the tokenizer config may be "
                         "incorrect\n"));
    // The end-of-turn and end-of-message ids were found by texts that are listed, so both are in
    // the set before the check that would warn about them.
    EXPECT_FALSE(v.logged("special_eot_id is not in"));
    EXPECT_FALSE(v.logged("special_eom_id is not in"));

    // control tokens that do not end generation are named at debug level
    char debug[128];
    snprintf(debug, sizeof(debug), "llm_load_vocab: control token: %6d '%s' is not marked as EOG\n", other, "<|other|>");
    const std::vector<std::string> debugs = v.messages(VEXO_LOG_LEVEL_DEBUG);
    EXPECT_NE(std::find(debugs.begin(), debugs.end(), debug), debugs.end());

    // an end-of-turn id the metadata names without a listed text joins with a warning
    vocab_spec        named = spm_spec();
    // Its text is not listed, so it can enter the set only through the id that the metadata names.
    const orvik_token turn  = named.add("<turn>", 0.0f, CONTROL);
    named.extra = [&](vexf_test::writer & w) { w.kv("tokenizer.vexo.eot_token_id", uint32_t(turn)); };
    const loaded n = load_vocab(named);
    ASSERT_TRUE(n.ok()) << n.error;
    EXPECT_TRUE(n.vocab().special_eog_ids.count(turn));
    EXPECT_TRUE(n.logged("llm_load_vocab: special_eot_id is not in special_eog_ids - the tokenizer config may be "
                         "incorrect\n"));

    // a "gpt2" vocabulary's EOS defaults to 11 and joins the same way
    const loaded bpe = load_vocab(bpe_spec("gpt-2"));
    ASSERT_TRUE(bpe.ok()) << bpe.error;
    // Id 11 is an ordinary byte token in this vocabulary; it joins only because it is the EOS.
    EXPECT_EQ(bpe.vocab().special_eog_ids, std::set<orvik_token>{ 11 });
}

TEST(VocabLoad, SpecialTokenCacheHoldsSpecialAndUserDefinedTokensLongestFirst) {
    vocab_spec        spec  = spm_spec({ { "a", -1.0f } });
    // The shorter special token is added between the two longer ones, so the order expected below
    // cannot come from the ids and has to come from sorting.
    const orvik_token start = spec.add("<|im_start|>", 0.0f, CONTROL);
    const orvik_token end   = spec.add("<|im_end|>", 0.0f, CONTROL);
    const orvik_token user  = spec.add("<user-defined-text>", 0.0f, USER_DEFINED);
    const loaded      v     = load_vocab(spec);
    ASSERT_TRUE(v.ok()) << v.error;

    const std::vector<orvik_token> & cache = v.vocab().cache_special_tokens;
    // The size is asserted before the fixed positions are read.
    ASSERT_EQ(cache.size(), 6u); // <unk>, <s>, </s> and the three above; no byte or normal token
    // The lengths are 19 bytes for the user-defined text, 12 for <|im_start|> and 10 for
    // <|im_end|>. A longer text has to come before a shorter one that it may contain, or the
    // shorter would be found first and split it.
    EXPECT_EQ(cache[0], user);
    EXPECT_EQ(cache[1], start);
    EXPECT_EQ(cache[2], end);
    // The remaining markers are checked by length only, so tokens of equal length may come in
    // either order.
    for (size_t i = 1; i < cache.size(); ++i) {
        EXPECT_GE(v.vocab().id_to_token[cache[i - 1]].text.size(), v.vocab().id_to_token[cache[i]].text.size());
    }
    EXPECT_TRUE(v.logged("llm_load_vocab: special tokens cache size = 6\n"));
}

TEST(VocabLoad, PieceCacheHoldsEveryRenderedToken) {
    // These two get the ids 259 and 260, and the unused token after them 261.
    vocab_spec spec = spm_spec({ { "\xe2\x96\x81hi", -1.0f }, { "a\xe2\x96\x81" "b", -2.0f } });
    spec.add("ghost", 0.0f, UNUSED);
    const loaded v = load_vocab(spec);
    ASSERT_TRUE(v.ok()) << v.error;
    const std::vector<std::string> & cache = v.vocab().cache_token_to_piece;
    ASSERT_EQ(cache.size(), spec.tokens.size());
    EXPECT_EQ(cache[0], "<unk>");  // special tokens rendered
    EXPECT_EQ(cache[1], "<s>");
    // Token 3 stands for byte 0, so its piece is one NUL byte and not an empty string; a literal
    // "" would compare as a different value.
    EXPECT_EQ(cache[3], std::string(1, '\0'));
    // A byte token renders as the byte itself: its text is <0x41>, id 3 + 65 = 68, and its piece
    // is "A".
    EXPECT_EQ(cache[3 + 0x41], "A");
    EXPECT_EQ(cache[259], " hi"); // no space stripping
    // The space marker becomes a space in the middle of a text as well as at its start.
    EXPECT_EQ(cache[260], "a b");
    // An unused token keeps its entry, as an empty string, so that the ids after it would still
    // index correctly.
    EXPECT_EQ(cache[261], "");

    // The pieces add up to 274 bytes: 256 for the byte tokens, 12 for the three markers and 6 for
    // the two words. That is logged as 0.0003 MB, computed here in the same way so that the
    // rounding agrees.
    size_t total = 0;
    for (const std::string & p : cache) {
        total += p.size();
    }
    char info[96];
    snprintf(info, sizeof(info), "llm_load_vocab: token to piece cache size = %.4f MB\n", total / 1024.0 / 1024.0);
    EXPECT_TRUE(v.logged(info)) << info;
}

TEST(VocabLoad, MergesKeepTheirFirstRank) {
    vocab_spec spec = bpe_spec("gpt-2");
    // A merge's rank is its position in the list. The second "a b", at 3, does not replace rank 0,
    // and "x" at 4 gives the same pair of empty halves as "abc" at 1. Skipped entries still use up
    // their position, so the last merge has rank 5.
    spec.merges     = std::vector<std::string>{ "a b", "abc", "c d", "a b", "x", "e  f" };
    const loaded v  = load_vocab(spec);
    ASSERT_TRUE(v.ok()) << v.error;
    const orvik_vocab & vocab = v.vocab();
    EXPECT_EQ(vocab.find_bpe_rank("a", "b"), 0);
    EXPECT_EQ(vocab.find_bpe_rank("c", "d"), 2);
    EXPECT_EQ(vocab.find_bpe_rank("", ""), 1) << "no space after the first byte: both halves empty";
    EXPECT_EQ(vocab.bpe_ranks.at({ "e", " f" }), 5) << "only the first space splits";
    // A pair is ordered, so the reverse of a known merge has no rank, which is reported as -1.
    EXPECT_EQ(vocab.find_bpe_rank("b", "a"), -1);
    // Six entries leave four different pairs.
    EXPECT_EQ(vocab.bpe_ranks.size(), 4u);
}

TEST(VocabLoad, FixUpsOfPhi3AndJina) {
    // phi-3 (by its name, any letter case): RSTRIP on every special token but three
    vocab_spec        phi  = spm_spec();
    // The phi-3 fix-up looks this text up and fails the load if it is absent, so the spec has to
    // contain it.
    const orvik_token eot  = phi.add("<|endoftext|>", 0.0f, CONTROL);
    const orvik_token user = phi.add("<|user|>", 0.0f, USER_DEFINED);
    phi.name               = "Phi-3 Mini";
    loaded v               = load_vocab(phi);
    ASSERT_TRUE(v.ok()) << v.error;
    // The lambda refers to v itself, so after a reload it would read the new vocabulary.
    const auto attr = [&](orvik_token id) { return v.vocab().id_to_token[id].attr; };
    // RSTRIP is added to the existing attribute and does not replace it. Only special and
    // user-defined tokens are considered, which is why byte token 3 below stays as it was.
    EXPECT_EQ(attr(user), ORVIK_TOKEN_ATTR_USER_DEFINED | ORVIK_TOKEN_ATTR_RSTRIP);
    EXPECT_EQ(attr(2), ORVIK_TOKEN_ATTR_CONTROL | ORVIK_TOKEN_ATTR_RSTRIP); // </s>
    EXPECT_EQ(attr(0), ORVIK_TOKEN_ATTR_UNKNOWN);                           // <unk>
    EXPECT_EQ(attr(1), ORVIK_TOKEN_ATTR_CONTROL);                           // <s>
    EXPECT_EQ(attr(eot), ORVIK_TOKEN_ATTR_CONTROL);
    EXPECT_EQ(attr(3), ORVIK_TOKEN_ATTR_BYTE);

    phi.name = "PHI3";
    v        = load_vocab(phi);
    ASSERT_TRUE(v.ok()) << v.error;
    EXPECT_TRUE(v.vocab().id_to_token[user].attr & ORVIK_TOKEN_ATTR_RSTRIP);

    // other names leave the attributes alone
    phi.name = "phi 3";
    v        = load_vocab(phi);
    ASSERT_TRUE(v.ok()) << v.error;
    EXPECT_FALSE(v.vocab().id_to_token[user].attr & ORVIK_TOKEN_ATTR_RSTRIP);

    // jina v2: LSTRIP on <mask>, and the phi-3 rule is not applied as well
    for (const char * pre : { "jina-v2-de", "jina-v2-es", "jina-v2-code" }) {
        SCOPED_TRACE(pre);
        vocab_spec        jina = bpe_spec(pre);
        const orvik_token mask = jina.add("<mask>", 0.0f, CONTROL);
        // The name would match the phi-3 rule. The exact comparison below fails if RSTRIP is set
        // next to LSTRIP, so it shows that the jina rule excludes the other.
        jina.name              = "phi3";
        const loaded j         = load_vocab(jina);
        ASSERT_TRUE(j.ok()) << j.error;
        EXPECT_EQ(j.vocab().id_to_token[mask].attr, ORVIK_TOKEN_ATTR_CONTROL | ORVIK_TOKEN_ATTR_LSTRIP);
    }
}

TEST(VocabLoad, RefusalsOfVocabulariesThatCannotTokenize) {
    struct row {
        const char *                      what;
        std::function<void(vocab_spec &)> edit;
        std::string                       error;
    };
    // Each edit starts from a spec that would load and breaks one thing. The added "<0x41>"
    // repeats the byte token with id 3 + 65 = 68 and gets id 259 itself. The empty merge follows
    // one valid merge, so it is reported at index 1. With 50 tokens the "bert" defaults do not
    // fit, and CLS at 101 is named before SEP at 102.
    const row rows[] = {
        { "no vocabulary", [](vocab_spec & s) { s.model = "no_vocab"; },
          "the model has no vocabulary (tokenizer model 'no_vocab')" },
        { "unknown tokenizer", [](vocab_spec & s) { s.model = "nonesuch"; }, "unknown tokenizer: 'nonesuch'" },
        { "unknown pre-tokenizer", [](vocab_spec & s) { s = bpe_spec("nonesuch"); },
          "unknown pre-tokenizer type: 'nonesuch'" },
        { "no token list",
          [](vocab_spec & s) {
              // Scores and kinds are cleared together with the texts, so no array of the token
              // table remains, and the key written below is one the loader does not take for the
              // list.
              s.tokens.clear();
              s.scores.clear();
              s.kinds.clear();
              s.extra = [](vexf_test::writer & w) { w.kv("tokenizer.vexo.tokenz", uint32_t(1)); };
          },
          "cannot find tokenizer vocab in model file\n" },
        { "no merges", [](vocab_spec & s) { s = bpe_spec("gpt-2"); s.merges.reset(); },
          "cannot find tokenizer merges in model file\n" },
        { "empty merge", [](vocab_spec & s) { s = bpe_spec("gpt-2", { { "a", "b" } }); s.merges->push_back(""); },
          "empty merge string at index 1" },
        { "merge that is not UTF-8", [](vocab_spec & s) { s = bpe_spec("gpt-2"); s.merges = std::vector<std::string>{ "\x80 b" }; },
          "invalid character" },
        { "duplicate texts", [](vocab_spec & s) { s.add("<0x41>"); }, "duplicate token text '<0x41>' (ids 68 and 259)" },
        { "byte token in a word-piece vocabulary", [](vocab_spec & s) { s.model = "bert"; },
          "token 3 '<0x00>' is a byte token, which a word-piece vocabulary cannot have" },
        { "scores shorter than the tokens",
          [](vocab_spec & s) {
              s.extra = [](vexf_test::writer & w) { w.kv_arr("tokenizer.vexo.scores", std::vector<float>{ 1.0f }); };
              // Without the spec's own scores, the one-element array written by the callback is
              // the only one under that key. A shorter array has to be refused because scores are
              // matched to tokens by id.
              s.scores.clear();
          },
          "key tokenizer.vexo.scores has 1 elements but tokenizer.vexo.tokens has 259" },
        { "kinds shorter than the tokens",
          [](vocab_spec & s) {
              // The same for the kinds: only the two-element array from the callback is written,
              // against 259 tokens.
              s.kinds.clear();
              s.extra = [](vexf_test::writer & w) { w.kv_arr("tokenizer.vexo.token_type", std::vector<int32_t>{ 1, 1 }); };
          },
          "key tokenizer.vexo.token_type has 2 elements but tokenizer.vexo.tokens has 259" },
        { "BOS added without an id",
          [](vocab_spec & s) {
              // This pre-tokenizer leaves the BOS id at -1, so asking for BOS to be added leaves
              // nothing that could be added.
              s = bpe_spec("chatglm-bpe");
              s.extra = [](vexf_test::writer & w) { w.kv("tokenizer.vexo.add_bos_token", true); };
          },
          "the vocabulary adds a BOS token but has no BOS id" },
        { "EOS added without an id",
          [](vocab_spec & s) {
              s.extra = [](vexf_test::writer & w) { w.kv("tokenizer.vexo.add_eos_token", true); };
              // Two tokens leave the ids 0 and 1. BOS, 1, still exists, so the default EOS, 2, is
              // the first id that fails. All three lists are cut alike; otherwise their lengths
              // would differ and the load would be refused for that.
              s.tokens.resize(2);
              s.scores.resize(2);
              s.kinds.resize(2);
          },
          "the vocabulary adds a EOS token but its id 2 is outside the vocabulary of 2 tokens" },
        { "word-piece vocabulary too small for CLS and SEP", [](vocab_spec & s) { s = plain_spec("bert", 50); },
          "the vocabulary adds a CLS token but its id 101 is outside the vocabulary of 50 tokens" },
        { "phi-3 vocabulary without <|endoftext|>", [](vocab_spec & s) { s.name = "phi-3"; },
          "unordered_map::at: key not found" },
        { "jina vocabulary without <mask>", [](vocab_spec & s) { s = bpe_spec("jina-v2-de"); },
          "unordered_map::at: key not found" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        // A new spec for each row keeps one edit from affecting the next; some edits replace it
        // altogether.
        vocab_spec spec = spm_spec();
        r.edit(spec);
        const loaded v = load_vocab(spec);
        // The complete message is compared, so a load that fails for a different reason than the
        // intended one does not pass.
        EXPECT_EQ(v.error, r.error);
    }
}

} // namespace
