// A loaded fixture model whose metadata holds a chosen "tokenizer.chat_template"
// text, or no such key, for the tests of the chat-template calls that read the
// model's own template.
#pragma once

#include "orvik.h"
#include "orvik/orvik-test.h"
#include "support/arch-fixtures.h"
#include "support/temp-files.h"

#include <memory>
#include <optional>
#include <string>

namespace orvik_test {

struct chat_model_deleter {
    void operator()(orvik_model * model) const { orvik_free_model(model); }
};
using chat_model_ptr = std::unique_ptr<orvik_model, chat_model_deleter>;

// The "orvik" fixture with the template stored as a string value (std::nullopt: no key),
// loaded for its vocabulary and metadata only; null when it does not load.
inline chat_model_ptr load_chat_model(const std::optional<std::string> & chat_template) {
    vexf_test::fixture_model m = vexf_test::arch_fixture_model("orvik");
    m.remove_kv("tokenizer.chat_template");
    if (chat_template) {
        // length and bytes, as the container stores a string
        vexf_test::bytes value = vexf_test::encoder().u64(chat_template->size());
        value.insert(value.end(), chat_template->begin(), chat_template->end());
        m.set_kv("tokenizer.chat_template", VEXF_TYPE_STRING, value);
    }
    const test_support::temp_file file(m.to_bytes());
    orvik_model_params params = orvik_model_default_params();
    params.vocab_only         = true;
    params.progress_callback  = quiet_progress;
    log_capture quiet;
    return chat_model_ptr(orvik_load_model_from_file(file.c_str(), params));
}

} // namespace orvik_test
