// The application's chat-template helpers: the template check, the string form
// of the library's formatting with its buffer growth and chatml fallback, the
// text one new turn adds, and the example conversation. Expected texts are
// written out from the layouts' rules.
#include "chat.h"

#include "orvik/context/chat-model.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvik_test::load_chat_model;

TEST(ChatHelpers, VerifyTemplate) {
    struct verify_case {
        const char * tmpl;
        bool         ok;
    };
    const verify_case cases[] = {
        { "chatml", true },
        { "orvik3", true },
        { "gigachat", true },
        { "{{ '<|im_start|>' + message['role'] }}", true },
        { "[gMASK]<sop>{{ x }}", true },
        { "", false },
        { "ChatML", false },
        { "an arbitrary text with no markers", false },
    };
    for (const verify_case & c : cases) {
        EXPECT_EQ(common_chat_verify_template(c.tmpl), c.ok) << c.tmpl;
    }
}

TEST(ChatHelpers, ApplyGivenTemplate) {
    struct apply_case {
        const char *                 what;
        const char *                 tmpl;
        std::vector<common_chat_msg> chat;
        bool                         add_ass;
        std::string                  expected;
    };
    const apply_case cases[] = {
        // the first guess (1.25 x 5 bytes) is far too small: the buffer grows to the answer
        { "grown", "chatml", { { "user", "a" } }, true, "<|im_start|>user\na<|im_end|>\n<|im_start|>assistant\n" },
        // every message empty: a zero-size first guess
        { "all empty", "chatml", { { "", "" }, { "", "" } }, false, "<|im_start|>\n<|im_end|>\n<|im_start|>\n<|im_end|>\n" },
        { "no messages", "orvik2", {}, false, "[INST] " },
        { "no messages, closing only", "orvik3", {}, true, "<|start_header_id|>assistant<|end_header_id|>\n\n" },
        // the first guess (1.25 x 104 = 130 bytes) is larger than the 119-byte text: exactly the text comes back
        { "guess too large", "rwkv-world", { { "user", std::string(100, 'x') } }, false,
          "User: " + std::string(100, 'x') + "\n\nAssistant:" },
        { "template text", "<start_of_turn>{{ role }}", { { "assistant", " A " } }, true,
          "<start_of_turn>model\nA<end_of_turn>\n<start_of_turn>model\n" },
    };
    for (const apply_case & c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(common_chat_apply_template(nullptr, c.tmpl, c.chat, c.add_ass), c.expected);
    }
}

TEST(ChatHelpers, UnsupportedCustomTemplateThrows) {
    const std::vector<common_chat_msg> chat = { { "user", "x" } };
    // with and without a model: a given template never falls back
    const orvik_test::chat_model_ptr model = load_chat_model(std::nullopt);
    ASSERT_NE(model, nullptr);
    for (const orvik_model * m : { (const orvik_model *) nullptr, (const orvik_model *) model.get() }) {
        try {
            common_chat_apply_template(m, "no markers here", chat, true);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), "this custom template is not supported");
        }
        EXPECT_THROW(common_chat_format_single(m, "no markers here", {}, chat[0], true), std::runtime_error);
        EXPECT_THROW(common_chat_format_example(m, "no markers here"), std::runtime_error);
    }
}

// An empty template means the model's: detected from its markers, chatml when the model
// has none or one the library cannot use.
TEST(ChatHelpers, ModelTemplateAndFallback) {
    const std::vector<common_chat_msg> chat = { { "user", " Hi " } };
    const std::string chatml = "<|im_start|>user\n Hi <|im_end|>\n<|im_start|>assistant\n";
    const std::string orvik3 = "<|start_header_id|>user<|end_header_id|>\n\nHi<|eot_id|>"
                               "<|start_header_id|>assistant<|end_header_id|>\n\n";
    struct model_case {
        const char *               what;
        std::optional<std::string> stored;
        std::string                expected;
    };
    const model_case cases[] = {
        { "no template", std::nullopt, chatml },
        { "unusable template", std::string("{{ messages | tojson }}"), chatml },
        { "a bare name is no template text", std::string("orvik3"), chatml },
        { "orvik3 markers", std::string("<|start_header_id|>{{ r }}<|end_header_id|>"), orvik3 },
    };
    for (const model_case & c : cases) {
        SCOPED_TRACE(c.what);
        const orvik_test::chat_model_ptr model = load_chat_model(c.stored);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(common_chat_apply_template(model.get(), "", chat, true), c.expected);
        // a given template wins over the model's
        EXPECT_EQ(common_chat_apply_template(model.get(), "orvik2", chat, false), "[INST]  Hi  [/INST]");
    }
}

TEST(ChatHelpers, FormatSingle) {
    const std::vector<common_chat_msg> system = { { "system", "S" } };
    const std::vector<common_chat_msg> turn   = { { "system", "S" }, { "user", "U" } };
    struct single_case {
        const char *                 what;
        const char *                 tmpl;
        std::vector<common_chat_msg> past;
        common_chat_msg              msg;
        bool                         add_ass;
        std::string                  expected;
    };
    const single_case cases[] = {
        { "no past: the whole formatting", "chatml", {}, { "system", "S" }, false, "<|im_start|>system\nS<|im_end|>\n" },
        { "no past, with the opening", "chatml", {}, { "user", "U" }, true,
          "<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n" },
        // the past text ends with a line feed: it is repeated in front of the new turn
        { "user turn after a line feed", "chatml", system, { "user", "U" }, true,
          "\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n" },
        { "reply: no opening, no line feed", "chatml", turn, { "assistant", "A" }, false,
          "<|im_start|>assistant\nA<|im_end|>\n" },
        // past texts that do not end with a line feed
        { "orvik3", "orvik3", system, { "user", "U" }, true,
          "<|start_header_id|>user<|end_header_id|>\n\nU<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n" },
        { "orvik2 reply", "orvik2", turn, { "assistant", "A" }, false, "A</s>" },
        { "orvik2 next turn", "orvik2", { { "user", "U" }, { "assistant", "A" } }, { "user", "V" }, true,
          "[INST] V [/INST]" },
        // gemma holds the system text back and writes it with the next user turn
        { "gemma system then user", "gemma", system, { "user", "U" }, true,
          "<start_of_turn>user\nS\n\nU<end_of_turn>\n<start_of_turn>model\n" },
    };
    for (const single_case & c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(common_chat_format_single(nullptr, c.tmpl, c.past, c.msg, c.add_ass), c.expected);
    }
}

// Turn by turn, the turns add up to the formatting of the whole conversation (but for
// the line feeds repeated in front of user turns and the openings of replies).
TEST(ChatHelpers, FormatSingleFollowsTheModelTemplate) {
    const orvik_test::chat_model_ptr model = load_chat_model(std::string("{{ '<|im_start|>' }}"));
    ASSERT_NE(model, nullptr);
    std::vector<common_chat_msg> history;
    std::string                  turn_texts;
    for (const common_chat_msg & msg : std::vector<common_chat_msg>{ { "system", "S" }, { "user", "U" }, { "assistant", "A" } }) {
        turn_texts += common_chat_format_single(model.get(), "", history, msg, msg.role == "user");
        history.push_back(msg);
    }
    EXPECT_EQ(turn_texts, "<|im_start|>system\nS<|im_end|>\n"
                      "\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n"
                      "<|im_start|>assistant\nA<|im_end|>\n");
}

TEST(ChatHelpers, FormatExample) {
    EXPECT_EQ(common_chat_format_example(nullptr, "chatml"),
              "<|im_start|>system\nYou are a helpful assistant<|im_end|>\n"
              "<|im_start|>user\nHello<|im_end|>\n"
              "<|im_start|>assistant\nHi there<|im_end|>\n"
              "<|im_start|>user\nHow are you?<|im_end|>\n"
              "<|im_start|>assistant\n");
    EXPECT_EQ(common_chat_format_example(nullptr, "vicuna"),
              "You are a helpful assistant\n\nUSER: Hello\nASSISTANT: Hi there</s>\nUSER: How are you?\nASSISTANT:");

    // an empty template on a model without one: chatml
    const orvik_test::chat_model_ptr model = load_chat_model(std::nullopt);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(common_chat_format_example(model.get(), ""), common_chat_format_example(nullptr, "chatml"));
}

} // namespace
