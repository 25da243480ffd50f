// The grammar filter over a whole vocabulary: a JSON grammar applied to the
// 32000 candidates of a synthetic vocabulary at a few points of a document
// (its start, inside a key, before a value, inside a number, inside an
// array, inside a string value, and there halfway through a character).
// For comparison, the same filtering one candidate at a time through
// the rejection entry, which is what the filter would cost without the work
// its candidates share.
//
//     build/release/bench/bench_grammar --benchmark_min_time=0.2
//
// Figures and how they were taken: bench/README.md.
#include "orvik-grammar.h"
#include "orvik-vocab.h"
#include "orvik/sampling/grammar-fixture.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using grammar_fixture::grammar_ptr;
using grammar_fixture::json_grammar;

constexpr int n_vocab = 32000;

// A vocabulary shaped like a byte-fallback (SPM) one: the 256 single bytes, every
// printable ASCII pair, then words of 2 to 10 letters (half of them after a
// space), digit runs, punctuation runs such as {" and ", and words with two-
// and three-byte characters, up to 32000 tokens, the last one ending
// generation.
std::unique_ptr<orvik_vocab> synthetic_vocab() {
    std::vector<std::string> texts;
    for (int b = 0; b < 256; b++) {
        texts.push_back(std::string(1, (char) b));
    }
    for (char a = ' '; a <= '~'; a++) {
        for (char b = ' '; b <= '~'; b++) {
            if ((a * 31 + b) % 4 == 0) {
                texts.push_back(std::string(1, a) + b);
            }
        }
    }
    std::mt19937      rng(42);
    const std::string punct  = "{}[]\",:. -_()'";
    const char *      accents[] = { "\xC3\xA9",     "\xC3\xBC",     "\xC3\xB1",
                                    "\xE4\xB8\xAD", "\xE6\x96\x87", "\xE2\x80\x94" };
    while ((int) texts.size() < n_vocab - 1) {
        const int   kind = (int) (rng() % 20);
        std::string text;
        if (kind < 14) {
            if (rng() % 2) {
                text += ' ';
            }
            const int len = 2 + (int) (rng() % 9);
            for (int i = 0; i < len; i++) {
                text += (char) ('a' + rng() % 26);
            }
        } else if (kind < 16) {
            const int len = 1 + (int) (rng() % 4);
            for (int i = 0; i < len; i++) {
                text += (char) ('0' + rng() % 10);
            }
        } else if (kind < 18) {
            const int len = 2 + (int) (rng() % 3);
            for (int i = 0; i < len; i++) {
                text += punct[rng() % punct.size()];
            }
        } else {
            text += (char) ('a' + rng() % 26);
            text += accents[rng() % 6];
            text += (char) ('a' + rng() % 26);
        }
        texts.push_back(text);
    }
    texts.push_back(grammar_fixture::eog_text);
    return grammar_fixture::make_vocab(texts);
}

const orvik_vocab & vocab() {
    static const std::unique_ptr<orvik_vocab> v = synthetic_vocab();
    return *v;
}

// The grammar after the prefix, accepted one byte-token at a time (the
// single bytes are the first 256 ids).
grammar_ptr grammar_at(const std::string & prefix) {
    grammar_ptr grammar(orvik_grammar_init_impl(&vocab(), json_grammar, "root"));
    for (const char c : prefix) {
        orvik_grammar_accept_impl(*grammar, (orvik_token) (uint8_t) c);
    }
    return grammar;
}

std::vector<orvik_token_data> all_candidates() {
    std::vector<orvik_token_data> data;
    for (orvik_token id = 0; id < (orvik_token) vocab().n_vocab; id++) {
        data.push_back({ id, 0.0f, 0.0f });
    }
    return data;
}

void report(benchmark::State & state, const std::vector<orvik_token_data> & data) {
    size_t n_allowed = 0;
    for (const auto & d : data) {
        n_allowed += d.logit != -INFINITY;
    }
    state.counters["allowed"]      = (double) n_allowed;
    state.counters["candidates/s"] =
        benchmark::Counter((double) data.size(), benchmark::Counter::kIsIterationInvariantRate);
}

// apply over the whole list; the refused logits are left at minus infinity,
// which changes nothing in the work of the next round
void bm_apply(benchmark::State & state, const std::string & prefix) {
    const grammar_ptr             grammar = grammar_at(prefix);
    std::vector<orvik_token_data> data    = all_candidates();
    for (auto _ : state) {
        orvik_token_data_array cur_p = { data.data(), data.size(), -1, false };
        orvik_grammar_apply_impl(*grammar, &cur_p);
        benchmark::ClobberMemory();
    }
    report(state, data);
}

// the same answer, asking for one candidate at a time
void bm_one_by_one(benchmark::State & state, const std::string & prefix) {
    const grammar_ptr             grammar = grammar_at(prefix);
    std::vector<orvik_token_data> data    = all_candidates();
    for (auto _ : state) {
        for (auto & d : data) {
            const std::string & text = vocab().cache_token_to_piece[d.id];
            if (text.empty() || text[0] == 0 || orvik_token_is_eog_impl(vocab(), d.id)) {
                continue;
            }
            const auto                     decoded = decode_utf8(text.c_str(), grammar->partial_utf8);
            const orvik_grammar_candidates one     = { { 0, decoded.first.data(), decoded.second } };
            if (!orvik_grammar_reject_candidates(grammar->rules, grammar->stacks, one).empty()) {
                d.logit = -INFINITY;
            }
        }
        benchmark::ClobberMemory();
    }
    report(state, data);
}

struct point {
    const char * name;
    const char * prefix;
};

const point points[] = {
    { "start", "" },
    { "in_key", "{\"na" },
    { "before_value", "{\"name\": " },
    { "in_number", "{\"name\": 12" },
    { "in_array", "{\"name\": [1, " },
    { "in_string_value", "{\"name\": \"ab c" },
    // halfway through a two-byte character: every candidate is decoded again
    { "in_character", "{\"name\": \"ab \xC3" },
};

const bool registered = [] {
    for (const point & p : points) {
        benchmark::RegisterBenchmark((std::string("apply/") + p.name).c_str(), bm_apply, std::string(p.prefix))
            ->Unit(benchmark::kMicrosecond);
    }
    for (const point & p : points) {
        benchmark::RegisterBenchmark((std::string("one_by_one/") + p.name).c_str(), bm_one_by_one,
                                     std::string(p.prefix))
            ->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

} // namespace

BENCHMARK_MAIN();
