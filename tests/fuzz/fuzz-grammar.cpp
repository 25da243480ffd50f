// libFuzzer target for the grammar parser and matching engine: each input is
// grammar text up to its first NUL byte, then the bytes after it choose the
// tokens of a few steps over a small fixed vocabulary (ASCII pieces, whole and
// split multi-byte characters, an invalid byte, an empty text and an
// end-of-generation token). A text that does not build must be refused
// without a crash; one that builds is applied and accepted step by step, and
// a clone is taken halfway. Apply and accept must agree: accept throws for
// exactly the tokens apply refused, a refusal leaves the grammar as it was,
// allowed logits are never changed, and a clone allows what its source does.
// A step refused because the grammar keeps too many parses ends the input, and
// so does a state of more than a hundred parses: an apply's cost grows
// with the square of the parses (up to about 1 s per apply under the
// sanitizers near the engine's bounds, which the unit tests cover), and the
// fuzzer's time is better spent on the logic of small states.
// Anything else aborts the run.
#include "orvik-grammar.h"
#include "orvik-vocab.h"
#include "orvik/sampling/grammar-fixture.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char * what) {
    fprintf(stderr, "fuzz_grammar: %s\n", what);
    abort();
}

void check(bool ok, const char * what) {
    if (!ok) {
        fail(what);
    }
}

void quiet(enum vexo_log_level, const char *, void *) {}

const orvik_vocab & vocab() {
    static const auto v = grammar_fixture::make_vocab({
        grammar_fixture::eog_text, "a", "b", "ab", "ba", "x", " ", "\n", "\t", "0", "12", "-", "{", "}", "[", "]", "\"",
        "\\", ":", ",", "true", "root", "\xC3\xA9", "\xC3", "\xA9", "\xE6\x97\xA5", "\xE6", "\x97\xA5", "\xF0\x9F\x98\x80",
        "\xF0\x9F", "\xC0", "\xFF", "", "a\xC3", "\xA9z", std::string("\0a", 2),
    });
    return *v;
}

// The tokens apply lets through; every allowed logit must stay as it was.
std::vector<bool> allowed(const orvik_grammar & grammar) {
    const size_t                  n = vocab().n_vocab;
    std::vector<orvik_token_data> data(n);
    for (size_t id = 0; id < n; id++) {
        data[id] = { (orvik_token) id, 1.0f, 0.0f };
    }
    orvik_token_data_array cur_p = { data.data(), data.size(), -1, false };
    orvik_grammar_apply_impl(grammar, &cur_p);
    check(cur_p.size == n, "apply changed the list's size");

    std::vector<bool> out(n);
    for (size_t id = 0; id < n; id++) {
        check(data[id].id == (orvik_token) id, "apply reordered the list");
        check(data[id].logit == 1.0f || data[id].logit == -INFINITY, "apply changed an allowed logit");
        out[id] = data[id].logit == 1.0f;
    }
    return out;
}

// Up to 16 steps of apply and accept, each token chosen by one byte, while
// the grammar keeps at most max_stacks parses of max_elements elements.
constexpr size_t max_stacks   = 128;
constexpr size_t max_elements = 4096;

void run_steps(orvik_grammar & grammar, const uint8_t * choice, const uint8_t * choice_end) {
    grammar_fixture::grammar_ptr clone;
    const size_t                 n_vocab = vocab().n_vocab;
    for (int step = 0; step < 16 && choice < choice_end; step++, choice++) {
        size_t elements = 0;
        for (const auto & stack : grammar.stacks) {
            elements += stack.size();
        }
        if (grammar.stacks.size() > max_stacks || elements > max_elements) {
            break;
        }
        const std::vector<bool> ok = allowed(grammar);
        if (clone) {
            check(allowed(*clone) == ok, "a clone allows other tokens than its source");
        }

        // the high bit picks among the allowed tokens, else any token is tried
        std::vector<orvik_token> pool;
        for (size_t id = 0; id < n_vocab; id++) {
            if (ok[id] || !(*choice & 0x80)) {
                pool.push_back((orvik_token) id);
            }
        }
        if (pool.empty()) {
            break;
        }
        const orvik_token token = pool[(*choice & 0x7F) % pool.size()];

        bool refused = false;
        try {
            orvik_grammar_accept_impl(grammar, token);
        } catch (const orvik_grammar_limit_error &) {
            throw;
        } catch (const std::runtime_error &) {
            refused = true;
        }
        check(refused != ok[token], "accept and apply disagree on a token");
        if (refused) {
            check(allowed(grammar) == ok, "a refused accept changed the grammar");
        } else if (clone) {
            orvik_grammar_accept_impl(*clone, token);
        }

        if (step == 2 && !clone) {
            clone.reset(orvik_grammar_clone_impl(grammar));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    orvik_log_set(quiet, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const uint8_t *   nul = static_cast<const uint8_t *>(memchr(data, 0, size));
    const size_t      len = nul != nullptr ? (size_t) (nul - data) : size;
    const std::string text(reinterpret_cast<const char *>(data), len);
    const uint8_t *   choice     = nul != nullptr ? nul + 1 : data + size;

    grammar_fixture::grammar_ptr grammar(orvik_grammar_init_impl(&vocab(), text.c_str(), "root"));
    if (!grammar) {
        return 0;
    }
    try {
        run_steps(*grammar, choice, data + size);
    } catch (const orvik_grammar_limit_error &) {
        // the grammar keeps too many parses to go on: a refusal, not a fault
    }
    return 0;
}
