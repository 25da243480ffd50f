// Vocabularies for the tests, written as container files and loaded through
// the vocabulary loading alone.
#include "orvik/vocab/vocab-fixture.h"

#include "orvik-arch.h"
#include "orvik-model-loader.h"
#include "orvik-unicode.h"

#include "support/temp-files.h"

#include <cstdio>
#include <stdexcept>

namespace vocab_test {

int32_t vocab_spec::add(const std::string & text, float score, int32_t kind) {
    tokens.push_back(text);
    // No score array is kept until a token has a non-zero score; the tokens before it are then
    // filled in with 0. After three unscored tokens, one scored -1.0 gives { 0, 0, 0, -1 }.
    if (!scores.empty() || score != 0.0f) {
        scores.resize(tokens.size() - 1, 0.0f);
        scores.push_back(score);
    }
    // Kinds start late in the same way, with NORMAL for the tokens before.
    if (!kinds.empty() || kind != NORMAL) {
        kinds.resize(tokens.size() - 1, NORMAL);
        kinds.push_back(kind);
    }
    return (int32_t) tokens.size() - 1;
}

vocab_spec spm_spec(const std::vector<std::pair<std::string, float>> & pieces) {
    vocab_spec spec;
    spec.add("<unk>", 0.0f, UNKNOWN);
    spec.add("<s>", 0.0f, CONTROL);
    spec.add("</s>", 0.0f, CONTROL);
    for (int b = 0; b < 256; ++b) {
        char text[8];
        snprintf(text, sizeof(text), "<0x%02X>", b);
        spec.add(text, 0.0f, BYTE);
    }
    for (const auto & [text, score] : pieces) {
        spec.add(text, score, NORMAL);
    }
    return spec;
}

int32_t add_word(vocab_spec & spec, const std::string & word) {
    // prefix ends at character boundaries (bytes that do not continue a character)
    std::vector<size_t> ends;
    for (size_t i = 1; i <= word.size(); ++i) {
        if (i == word.size() || ((uint8_t) word[i] & 0xC0) != 0x80) {
            ends.push_back(i);
        }
    }
    int32_t id = -1;
    // Starts at the second end, since a single character is no merge result. "▁abc" has the ends
    // 3, 4, 5 and 6 and adds "▁a" at -9, "▁ab" at -8 and "▁abc" at -7; a one-character word adds
    // nothing and returns -1.
    for (size_t k = 1; k < ends.size(); ++k) {
        id = spec.add(word.substr(0, ends[k]), -10.0f + (float) k);
    }
    return id;
}

std::string byte_level(const std::string & text) {
    std::string out;
    for (const char c : text) {
        out += unicode_byte_to_utf8((uint8_t) c);
    }
    return out;
}

vocab_spec bpe_spec(const std::string & pre, const std::vector<std::pair<std::string, std::string>> & merges) {
    vocab_spec spec;
    spec.model = "gpt2";
    spec.pre   = pre;
    for (int b = 0; b < 256; ++b) {
        spec.add(unicode_byte_to_utf8((uint8_t) b));
    }
    // An optional that holds an empty list makes load_vocab write the merges key even when no
    // merge is given.
    spec.merges = std::vector<std::string>();
    for (const auto & [left, right] : merges) {
        spec.merges->push_back(left + " " + right);
        // The 256 byte tokens come first, so the result of merge i gets the id 256 + i.
        spec.add(left + right);
    }
    return spec;
}

std::vector<std::string> loaded::messages(vexo_log_level level) const {
    std::vector<std::string> out;
    for (const auto & m : log) {
        if (m.level == level) {
            out.push_back(m.text);
        }
    }
    return out;
}

bool loaded::logged(const std::string & text) const {
    for (const auto & m : log) {
        if (m.text.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

loaded load_vocab(const vocab_spec & spec) {
    vexf_test::writer w;
    w.kv("general.architecture", "orvik");
    if (spec.name) {
        w.kv("general.name", *spec.name);
    }
    w.kv("tokenizer.vexo.model", spec.model);
    if (spec.pre) {
        w.kv("tokenizer.vexo.pre", *spec.pre);
    }
    if (!spec.tokens.empty()) {
        w.kv_arr("tokenizer.vexo.tokens", spec.tokens);
    }
    if (!spec.scores.empty()) {
        std::vector<float> scores = spec.scores;
        // Tokens pushed straight into spec.tokens leave this array short, so a copy is brought to
        // one score per token.
        scores.resize(spec.tokens.size(), 0.0f);
        w.kv_arr("tokenizer.vexo.scores", scores);
    }
    if (!spec.kinds.empty()) {
        std::vector<int32_t> kinds = spec.kinds;
        kinds.resize(spec.tokens.size(), NORMAL);
        w.kv_arr("tokenizer.vexo.token_type", kinds);
    }
    if (spec.merges) {
        w.kv_arr("tokenizer.vexo.merges", *spec.merges);
    }
    if (spec.extra) {
        spec.extra(w);
    }

    loaded                  r;
    test_support::temp_file file(w.to_bytes());
    // Set up before the loader, so that the loader's own messages are captured too, and still
    // alive after the catch to hand over the log of a failed load.
    orvik_test::log_capture capture;
    try {
        orvik_model_loader ml(file.path(), false, false, nullptr);
        llm_load_arch(ml, *r.model);
        llm_load_vocab(ml, *r.model);
    } catch (const std::exception & e) {
        r.error = e.what();
        // ok() tests for an empty error, so an exception with an empty message would otherwise
        // pass for a successful load.
        if (r.error.empty()) {
            r.error = "(exception without a message)";
        }
    }
    r.log = capture.messages();
    return r;
}

const orvik_vocab & tiny_vocab() {
    // A function-local static is initialised once, even with concurrent first calls. If the load
    // throws, the exception reaches the caller and the next call tries again.
    static const std::unique_ptr<orvik_model> model = [] {
        auto                    m  = std::make_unique<orvik_model>();
        orvik_test::log_capture capture; // keeps the load quiet
        orvik_model_loader      ml(std::string(ORVIK_MODELS_DIR) + "/tiny-orvik-f32.vexf", true, false, nullptr);
        llm_load_arch(ml, *m);
        llm_load_vocab(ml, *m);
        return m;
    }();
    return model->vocab;
}

} // namespace vocab_test
