// Tokenizing speed over 1 MB of mixed text (English prose, code, digits,
// accented Latin, Cyrillic, CJK, emoji), with the bundled model's SPM
// vocabulary, a byte-level BPE vocabulary made at start-up (the 256 byte
// characters and 400 merges of frequent pairs of the text, at most 6 bytes
// long), an RWKV vocabulary made from it, and the reference vocabularies of
// the tests (every kind), reported in bytes per second. Figures:
// bench/README.md.
//
//     build/release/bench/bench_tokenize
#include "orvik-arch.h"
#include "orvik-model-loader.h"
#include "orvik-model.h"
#include "orvik-unicode.h"
#include "orvik-vocab.h"
#include "orvik.h"

// GCC 12 reports a false out-of-bounds copy where the writer's string
// encoder is inlined into this file's vocabulary makers.
#pragma GCC diagnostic ignored "-Warray-bounds"
#include "support/vexf-writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void quiet(enum vexo_log_level, const char *, void *) {}

const std::string & mixed_text() {
    static const std::string text = [] {
        const std::vector<std::string> parts = {
            "The quick brown fox jumps over the lazy dog, and then it runs back home again. ",
            "for (int i = 0; i < n; ++i) { sum += values[i] * 2; }\n",
            "Order 12345 shipped on 2024-06-01 at 17:45, total 987.65 EUR.\n",
            "Caf\xc3\xa9 na\xc3\xafve r\xc3\xa9sum\xc3\xa9 \xc3\xa0 la cr\xc3\xa8me br\xc3\xbbl\xc3\xa9" "e. ",
            "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, \xd0\xbc\xd0\xb8\xd1\x80! ",
            "\xe4\xbd\xa0\xe5\xa5\xbd\xef\xbc\x8c\xe4\xb8\x96\xe7\x95\x8c\xe3\x80\x82",
            " \xf0\x9f\x98\x80\xf0\x9f\x9a\x80 ",
            "It is a truth universally acknowledged that a single man must be in want of a wife.\n",
        };
        std::string out;
        for (size_t i = 0; out.size() < (1u << 20); ++i) {
            out += parts[i % parts.size()];
        }
        return out;
    }();
    return text;
}

std::unique_ptr<orvik_model> load_vocab_file(const std::string & path) {
    auto               model = std::make_unique<orvik_model>();
    orvik_model_loader ml(path, false, false, nullptr);
    llm_load_arch(ml, *model);
    llm_load_vocab(ml, *model);
    return model;
}

// 400 merges of the most frequent adjacent byte-level pairs, counted once
// over a sample of the text (a greedy, single-pass choice: enough to give
// the merge loop real work).
std::unique_ptr<orvik_model> make_bpe() {
    const std::string sample = mixed_text().substr(0, 1 << 14);
    std::vector<std::string> chars;
    for (const uint32_t cpt : unicode_cpts_from_utf8(sample)) {
        for (const char c : unicode_cpt_to_utf8(cpt)) {
            chars.push_back(unicode_byte_to_utf8((uint8_t) c));
        }
    }
    std::vector<std::string> tokens;
    for (int b = 0; b < 256; ++b) {
        tokens.push_back(unicode_byte_to_utf8((uint8_t) b));
    }
    std::vector<std::string> merges;
    for (int round = 0; round < 400; ++round) {
        std::map<std::pair<std::string, std::string>, int> counts;
        for (size_t i = 0; i + 1 < chars.size(); ++i) {
            // short pieces only: the text repeats, and long merges would rebuild whole sentences
            if (chars[i].size() + chars[i + 1].size() <= 6 && chars[i + 1].find(unicode_byte_to_utf8(' ')) == std::string::npos) {
                counts[{ chars[i], chars[i + 1] }]++;
            }
        }
        if (counts.empty()) {
            break;
        }
        auto best = counts.begin();
        for (auto it = counts.begin(); it != counts.end(); ++it) {
            if (it->second > best->second) {
                best = it;
            }
        }
        const auto [l, r] = best->first;
        merges.push_back(l + " " + r);
        tokens.push_back(l + r);
        std::vector<std::string> next;
        for (size_t i = 0; i < chars.size(); ++i) {
            if (i + 1 < chars.size() && chars[i] == l && chars[i + 1] == r) {
                next.push_back(l + r);
                ++i;
            } else {
                next.push_back(chars[i]);
            }
        }
        chars.swap(next);
    }
    vexf_test::writer w;
    w.kv("general.architecture", "orvik");
    w.kv("tokenizer.vexo.model", "gpt2");
    w.kv("tokenizer.vexo.pre", "gpt-2");
    w.kv_arr("tokenizer.vexo.tokens", tokens);
    w.kv_arr("tokenizer.vexo.merges", merges);
    const std::string path = "/tmp/bench_tokenize_bpe_" + std::to_string(getpid()) + ".vexf";
    w.write(path);
    auto model = load_vocab_file(path);
    std::remove(path.c_str());
    return model;
}

void run(benchmark::State & state, const orvik_vocab & vocab) {
    const std::string & text = mixed_text();
    size_t              n    = 0;
    for (auto _ : state) {
        const std::vector<orvik_token> ids = orvik_tokenize_internal(vocab, text, true, true);
        n                                  = ids.size();
        benchmark::DoNotOptimize(ids.data());
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) text.size());
    state.counters["tokens"] = (double) n;
}

void BM_tokenize_spm(benchmark::State & state) {
    static const auto model = load_vocab_file(std::string(ORVIK_MODELS_DIR) + "/tiny-orvik-f32.vexf");
    run(state, model->vocab);
}

void BM_tokenize_bpe(benchmark::State & state) {
    static const auto model = make_bpe();
    run(state, model->vocab);
}

// An RWKV vocabulary: every byte as an escaped one-byte token, then the
// byte-level BPE vocabulary's longer pieces decoded back to bytes and escaped.
std::unique_ptr<orvik_model> make_rwkv() {
    static const char hex[] = "0123456789abcdef";
    const auto escape = [&](const std::string & bytes) {
        std::string out;
        for (const char c : bytes) {
            const uint8_t b = (uint8_t) c;
            if (b == '\\') {
                out += "\\\\";
            } else if (b >= 0x20 && b < 0x7F) {
                out += c;
            } else {
                out += "\\x";
                out += hex[b >> 4];
                out += hex[b & 15];
            }
        }
        return out;
    };
    std::vector<std::string> tokens;
    for (int b = 0; b < 256; ++b) {
        tokens.push_back(escape(std::string(1, (char) b)));
    }
    static const auto bpe = make_bpe();
    for (const auto & entry : bpe->vocab.id_to_token) {
        std::string bytes;
        for (const uint32_t cpt : unicode_cpts_from_utf8(entry.text)) {
            bytes += (char) unicode_utf8_to_byte(unicode_cpt_to_utf8(cpt));
        }
        if (bytes.size() > 1) {
            tokens.push_back(escape(bytes));
        }
    }
    vexf_test::writer w;
    w.kv("general.architecture", "orvik");
    w.kv("tokenizer.vexo.model", "rwkv");
    w.kv_arr("tokenizer.vexo.tokens", tokens);
    const std::string path = "/tmp/bench_tokenize_rwkv_" + std::to_string(getpid()) + ".vexf";
    w.write(path);
    auto model = load_vocab_file(path);
    std::remove(path.c_str());
    return model;
}

void BM_tokenize_rwkv(benchmark::State & state) {
    static const auto model = make_rwkv();
    run(state, model->vocab);
}

// The reference vocabularies of the tests (trained with the tokenizer
// libraries on English and multilingual text): one per kind, and the
// byte-level BPE one under pre-tokenizer kinds that take the hand-written
// splitters and the expression engine.
void BM_tokenize_reference(benchmark::State & state, const char * name) {
    static std::map<std::string, std::unique_ptr<orvik_model>> models;
    auto & model = models[name];
    if (!model) {
        model = load_vocab_file(std::string(ORVIK_TEST_DATA_DIR) + "/vocab/" + name + ".vexf");
    }
    run(state, model->vocab);
}

BENCHMARK(BM_tokenize_spm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tokenize_bpe)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tokenize_rwkv)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_tokenize_reference, spm, "spm-bpe")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_tokenize_reference, ugm, "ugm")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_tokenize_reference, wpm, "wpm")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_tokenize_reference, bpe_gpt2, "bpe-gpt2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_tokenize_reference, bpe_orvik3, "bpe-orvik3")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_tokenize_reference, bpe_default, "bpe-default")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_tokenize_reference, bpe_qwen2, "bpe-qwen2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_tokenize_reference, bpe_deepseek_llm, "bpe-deepseek-llm")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_tokenize_reference, bpe_tekken, "bpe-tekken")->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char ** argv) {
    orvik_log_set(quiet, nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
