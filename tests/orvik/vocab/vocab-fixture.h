// Vocabularies for the tests: metadata written as a container file with the
// test writer and loaded through the vocabulary loading alone, so that each
// test states just the keys it is about; and the log of that load.
//
//     vocab_test::vocab_spec spec = vocab_test::spm_spec({ { "\xe2\x96\x81hi", -1.0f } });
//     vocab_test::loaded v = vocab_test::load_vocab(spec);
//     ASSERT_TRUE(v.ok()) << v.error;
//     orvik_tokenize_internal(v.vocab(), "hi", true);
#pragma once

#include "orvik-model.h"
#include "orvik-vocab.h"

#include "orvik/orvik-test.h"
#include "support/vexf-writer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vocab_test {

// Container token kinds.
enum kind : int32_t { NORMAL = 1, UNKNOWN = 2, CONTROL = 3, USER_DEFINED = 4, UNUSED = 5, BYTE = 6 };

struct vocab_spec {
    std::string                model = "orvik";   // "tokenizer.vexo.model"
    std::optional<std::string> pre;               // "tokenizer.vexo.pre"
    std::optional<std::string> name;              // "general.name"
    std::vector<std::string>   tokens;
    std::vector<float>         scores;            // empty: no score array
    std::vector<int32_t>       kinds;             // empty: no token-kind array
    std::optional<std::vector<std::string>> merges;
    // further keys, written after the ones above
    std::function<void(vexf_test::writer &)> extra;

    // Appends a token and returns its id.
    int32_t add(const std::string & text, float score = 0.0f, int32_t kind = NORMAL);
};

// An SPM vocabulary: <unk>, <s>, </s>, the 256 byte tokens <0x00> .. <0xFF>
// (ids 3 to 258), then the given pieces with their scores.
vocab_spec spm_spec(const std::vector<std::pair<std::string, float>> & pieces = {});

// Adds a word of an SPM vocabulary with every prefix it is merged through
// (from its first two characters on, each scoring above the shorter ones);
// returns the word's id.
int32_t add_word(vocab_spec & spec, const std::string & word);

// A byte-level BPE vocabulary ("gpt2") of the given pre-tokenizer: the 256
// one-character texts of the bytes (id = byte), then each merge's result in
// merge order; the merges are "left right" texts in byte-level form.
vocab_spec bpe_spec(const std::string & pre, const std::vector<std::pair<std::string, std::string>> & merges = {});

// A loaded vocabulary with the log of its load, or the load's error.
struct loaded {
    std::unique_ptr<orvik_model>       model = std::make_unique<orvik_model>();
    std::string                        error; // empty when it loaded
    std::vector<test_support::log_message> log;

    bool                ok() const { return error.empty(); }
    const orvik_vocab & vocab() const { return model->vocab; }

    // The texts of the messages of one level, in order.
    std::vector<std::string> messages(vexo_log_level level) const;
    // Whether some message of any level contains text.
    bool logged(const std::string & text) const;
};

loaded load_vocab(const vocab_spec & spec);

// The byte-level form of a UTF-8 text, as byte-pair vocabularies store it.
std::string byte_level(const std::string & text);

// The bundled model's vocabulary (SPM, 4000 tokens), loaded once.
const orvik_vocab & tiny_vocab();

} // namespace vocab_test
