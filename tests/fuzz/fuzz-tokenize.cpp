// libFuzzer target for the tokenizers: each input is text (any bytes, valid
// UTF-8 or not) tokenized with one of the reference vocabularies of the
// tests, one of each kind, chosen by the first byte, with special-token
// parsing chosen by the second; the ids are then turned back into text.
// Refusals (invalid UTF-8 for the kinds that need it) must come back as the
// error result; every id must be inside the vocabulary, and the size
// protocol must agree with itself. Anything else aborts the run.
#include "orvik.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char * what) {
    fprintf(stderr, "fuzz_tokenize: %s\n", what);
    abort();
}

void check(bool ok, const char * what) {
    if (!ok) {
        fail(what);
    }
}

void quiet(enum vexo_log_level, const char *, void *) {}

const char * const k_vocabs[] = { "spm-bpe", "ugm", "wpm", "bpe-gpt2", "bpe-orvik3", "bpe-default", "bpe-deepseek-llm", "bpe-tekken" };
constexpr size_t   k_n_vocabs = sizeof(k_vocabs) / sizeof(k_vocabs[0]);

const orvik_model * model_of(size_t i) {
    static orvik_model * models[k_n_vocabs] = {};
    if (models[i] == nullptr) {
        orvik_model_params params = orvik_model_default_params();
        params.vocab_only         = true;
        const std::string path    = std::string(ORVIK_TEST_DATA_DIR) + "/vocab/" + k_vocabs[i] + ".vexf";
        models[i]                 = orvik_load_model_from_file(path.c_str(), params);
        check(models[i] != nullptr, "a reference vocabulary did not load");
    }
    return models[i];
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    orvik_log_set(quiet, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const orvik_model * model         = model_of(data[0] % k_n_vocabs);
    const bool          parse_special = data[1] & 1;
    const bool          add_special   = data[1] & 2;
    const char *        text          = reinterpret_cast<const char *>(data + 2);
    const int32_t       len           = (int32_t) (size - 2);

    std::vector<orvik_token> ids(8);
    int32_t n = orvik_tokenize(model, text, len, ids.data(), (int32_t) ids.size(), add_special, parse_special);
    if (n == ORVIK_TEXT_ERROR) {
        return 0;
    }
    if (n < 0) {
        ids.resize(-n);
        const int32_t again = orvik_tokenize(model, text, len, ids.data(), (int32_t) ids.size(), add_special, parse_special);
        check(again == -n, "the second tokenize call disagrees with the size the first one asked for");
        n = again;
    }
    ids.resize(n);
    const int32_t n_vocab = orvik_n_vocab(model);
    for (const orvik_token id : ids) {
        check(id >= 0 && id < n_vocab, "a token id outside the vocabulary");
    }

    std::string out(4, '\0');
    int32_t     m = orvik_detokenize(model, ids.data(), n, out.data(), (int32_t) out.size(), false, true);
    check(m != ORVIK_TEXT_ERROR, "detokenizing the ids of a tokenize call failed");
    if (m < 0) {
        out.resize(-m);
        const int32_t again = orvik_detokenize(model, ids.data(), n, out.data(), (int32_t) out.size(), false, true);
        check(again >= 0 && again <= -m, "the second detokenize call disagrees with the first");
    }
    return 0;
}
