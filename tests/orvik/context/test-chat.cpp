// Chat templates: the rendering of one conversation in every built-in layout,
// written out byte for byte from the layouts' rules; the roles each layout treats
// specially; the detection of every kind from the markers of a short template;
// the size protocol of the public call; the model's own template; the name list.
#include "orvik-chat.h"

#include "orvik.h"
#include "orvik/context/chat-model.h"
#include "support/death-test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using orvik_test::load_chat_model;

// Renders through the public call: the length first, then the text; "<-1>" for a
// refused template.
std::string render_with(const orvik_model * model, const char * tmpl, const std::vector<orvik_chat_message> & chat,
                        bool add_ass) {
    // The first call passes no buffer, so nothing is written and the result is the full length in
    // bytes, or a negative number for a refused template.
    const int32_t n = orvik_chat_apply_template(model, tmpl, chat.data(), chat.size(), add_ass, nullptr, 0);
    // A refusal becomes ordinary text here, so that a table row can expect "<-1>" in the same
    // column that holds rendered conversations for other rows.
    if (n < 0) {
        return "<" + std::to_string(n) + ">";
    }
    // A length of 0 is a valid result, for example an empty conversation in chatml without
    // add_ass. It gives an empty string, and the second call must then return 0 again.
    std::string out((size_t) n, '\0');
    // The buffer has exactly n bytes, with no room for a terminator, and the second call must
    // report the same n. The check is not fatal, so after a mismatch the caller still gets the
    // text and shows the difference.
    EXPECT_EQ(orvik_chat_apply_template(model, tmpl, chat.data(), chat.size(), add_ass, out.data(), n), n);
    return out;
}

// With a template name or text and no model.
std::string render(const char * tmpl, const std::vector<orvik_chat_message> & chat, bool add_ass) {
    // A null model is accepted as long as a template is given. With both null the call asserts,
    // which the death test below relies on.
    return render_with(nullptr, tmpl, chat, add_ass);
}

// Whitespace around the system text and the reply shows which layouts trim.
const std::vector<orvik_chat_message> conversation = {
    { "system",    " Be brief.\n"   },
    { "user",      "Hello"          },
    { "assistant", " Hi there "     },
    { "user",      "How are you?"   },
};

// One row per layout. The text expected with add_ass is made by joining rendered and closing, so
// each row also states that add_ass only appends and leaves the messages' text unchanged.
struct layout_case {
    // The key of the layout in LLM_CHAT_TEMPLATES, passed to the public call as the template
    // argument.
    const char * name;
    const char * rendered; // the conversation without add_ass
    // Empty where add_ass changes nothing, as in orvik2, where the user turn already ends in
    // "[/INST]" and the reply can follow directly.
    const char * closing;  // what add_ass appends
    // Not empty where a layout writes a prefix that depends on no message: orvik2 has already
    // opened with "[INST] ", and chatglm3 has written "[gMASK]sop".
    const char * empty;    // an empty conversation without add_ass
};

// The spaces and line breaks carry the trim rules. In orvik2 the system text " Be brief.\n" keeps
// its own space after the one of "[INST] " and its own line break before the layout's, giving
// "[INST]  Be brief.\n\nHello". In orvik2-sys-strip the same text shrinks to "Be brief." and the
// reply " Hi there " to "Hi there". A new built-in needs a row here.
const layout_case layouts[] = {
    { "chatml",
      "<|im_start|>system\n Be brief.\n<|im_end|>\n<|im_start|>user\nHello<|im_end|>\n"
      "<|im_start|>assistant\n Hi there <|im_end|>\n<|im_start|>user\nHow are you?<|im_end|>\n",
      "<|im_start|>assistant\n", "" },
    { "orvik2",
      "[INST]  Be brief.\n\nHello [/INST] Hi there </s>[INST] How are you? [/INST]",
      "", "[INST] " },
    { "orvik2-sys",
      "[INST] <<SYS>>\n Be brief.\n\n<</SYS>>\n\nHello [/INST] Hi there </s>[INST] How are you? [/INST]",
      "", "[INST] " },
    { "orvik2-sys-bos",
      "[INST] <<SYS>>\n Be brief.\n\n<</SYS>>\n\nHello [/INST] Hi there </s><s>[INST] How are you? [/INST]",
      "", "[INST] " },
    { "orvik2-sys-strip",
      "[INST] <<SYS>>\nBe brief.\n<</SYS>>\n\nHello [/INST]Hi there</s>[INST] How are you? [/INST]",
      "", "[INST] " },
    { "mistral-v1",
      " [INST]  Be brief.\n\n\nHello [/INST]  Hi there </s> [INST] How are you? [/INST]",
      "", "" },
    { "mistral-v3",
      "[INST]  Be brief.\n\n\nHello[/INST] Hi there</s>[INST] How are you?[/INST]",
      "", "" },
    { "mistral-v3-tekken",
      "[INST] Be brief.\n\n\nHello[/INST] Hi there </s>[INST]How are you?[/INST]",
      "", "" },
    { "mistral-v7",
      "[SYSTEM_PROMPT]  Be brief.\n[/SYSTEM_PROMPT][INST] Hello[/INST]  Hi there </s>[INST] How are you?[/INST]",
      "", "" },
    { "phi3",
      "<|system|>\n Be brief.\n<|end|>\n<|user|>\nHello<|end|>\n<|assistant|>\n Hi there <|end|>\n"
      "<|user|>\nHow are you?<|end|>\n",
      "<|assistant|>\n", "" },
    { "zephyr",
      "<|system|>\n Be brief.\n<|endoftext|>\n<|user|>\nHello<|endoftext|>\n<|assistant|>\n Hi there <|endoftext|>\n"
      "<|user|>\nHow are you?<|endoftext|>\n",
      "<|assistant|>\n", "" },
    { "monarch",
      "system\n Be brief.\n</s>\n<s>user\nHello</s>\n<s>assistant\n Hi there </s>\n<s>user\nHow are you?</s>\n",
      "<s>assistant\n", "" },
    { "gemma",
      "<start_of_turn>user\nBe brief.\n\nHello<end_of_turn>\n<start_of_turn>model\nHi there<end_of_turn>\n"
      "<start_of_turn>user\nHow are you?<end_of_turn>\n",
      "<start_of_turn>model\n", "" },
    { "orion",
      "Human:  Be brief.\n\n\nHello\n\nAssistant: </s> Hi there </s>Human: How are you?\n\nAssistant: </s>",
      "", "" },
    { "openchat",
      " Be brief.\n<|end_of_turn|>GPT4 Correct User: Hello<|end_of_turn|>GPT4 Correct Assistant:  Hi there <|end_of_turn|>"
      "GPT4 Correct User: How are you?<|end_of_turn|>",
      "GPT4 Correct Assistant:", "" },
    { "vicuna",
      " Be brief.\n\n\nUSER: Hello\nASSISTANT:  Hi there </s>\nUSER: How are you?\n",
      "ASSISTANT:", "" },
    { "vicuna-orca",
      "SYSTEM:  Be brief.\n\nUSER: Hello\nASSISTANT:  Hi there </s>\nUSER: How are you?\n",
      "ASSISTANT:", "" },
    { "deepseek",
      " Be brief.\n### Instruction:\nHello\n### Response:\n Hi there \n<|EOT|>\n### Instruction:\nHow are you?\n",
      "### Response:\n", "" },
    { "deepseek2",
      " Be brief.\n\n\nUser: Hello\n\nAssistant:  Hi there <｜end▁of▁sentence｜>User: How are you?\n\n",
      "Assistant:", "" },
    { "command-r",
      "<|START_OF_TURN_TOKEN|><|SYSTEM_TOKEN|>Be brief.<|END_OF_TURN_TOKEN|>"
      "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>Hello<|END_OF_TURN_TOKEN|>"
      "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>Hi there<|END_OF_TURN_TOKEN|>"
      "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>How are you?<|END_OF_TURN_TOKEN|>",
      "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>", "" },
    { "orvik3",
      "<|start_header_id|>system<|end_header_id|>\n\nBe brief.<|eot_id|>"
      "<|start_header_id|>user<|end_header_id|>\n\nHello<|eot_id|>"
      "<|start_header_id|>assistant<|end_header_id|>\n\nHi there<|eot_id|>"
      "<|start_header_id|>user<|end_header_id|>\n\nHow are you?<|eot_id|>",
      "<|start_header_id|>assistant<|end_header_id|>\n\n", "" },
    { "chatglm3",
      "[gMASK]sop<|system|>\n  Be brief.\n<|user|>\n Hello<|assistant|>\n  Hi there <|user|>\n How are you?",
      "<|assistant|>", "[gMASK]sop" },
    { "chatglm4",
      "[gMASK]<sop><|system|>\n Be brief.\n<|user|>\nHello<|assistant|>\n Hi there <|user|>\nHow are you?",
      "<|assistant|>", "[gMASK]<sop>" },
    { "minicpm",
      "Be brief.<用户>Hello<AI>Hi there<用户>How are you?<AI>",
      "", "" },
    { "exaone3",
      "[|system|]Be brief.[|endofturn|]\n[|user|]Hello\n[|assistant|]Hi there[|endofturn|]\n[|user|]How are you?\n",
      "[|assistant|]", "" },
    { "rwkv-world",
      " Be brief.\n\n\nUser: Hello\n\nAssistant: Hi there \n\nUser: How are you?\n\nAssistant:",
      "", "" },
    { "granite",
      "<|start_of_role|>system<|end_of_role|> Be brief.\n<|end_of_text|>\n"
      "<|start_of_role|>user<|end_of_role|>Hello<|end_of_text|>\n"
      "<|start_of_role|>assistant<|end_of_role|> Hi there <|end_of_text|>\n"
      "<|start_of_role|>user<|end_of_role|>How are you?<|end_of_text|>\n",
      "<|start_of_role|>assistant<|end_of_role|>\n", "" },
    { "gigachat",
      "<s> Be brief.\n<|message_sep|>"
      "user<|role_sep|>Hello<|message_sep|>available functions<|role_sep|>[]<|message_sep|>"
      "assistant<|role_sep|> Hi there <|message_sep|>"
      "user<|role_sep|>How are you?<|message_sep|>available functions<|role_sep|>[]<|message_sep|>",
      "assistant<|role_sep|>", "<s>" },
};

// Each layout is rendered four times: the fixed conversation and an empty one, both without and
// with add_ass.
TEST(ChatLayouts, EveryBuiltinRendersTheConversation) {
    // Holds strings and not pointers, so that the lookup below compares the names' characters and
    // not the addresses of two literals.
    std::set<std::string> covered;
    for (const layout_case & c : layouts) {
        SCOPED_TRACE(c.name);
        covered.insert(c.name);
        EXPECT_EQ(render(c.name, conversation, false), c.rendered);
        EXPECT_EQ(render(c.name, conversation, true), std::string(c.rendered) + c.closing);
        // The braces make an empty message list, so the call gets a count of 0 and must return the
        // prefix alone, not a refusal.
        EXPECT_EQ(render(c.name, {}, false), c.empty);
        // The opening of the reply does not depend on there being a message: chatglm3 gives
        // "[gMASK]sop<|assistant|>" for no messages at all.
        EXPECT_EQ(render(c.name, {}, true), std::string(c.empty) + c.closing);
    }
    // every name of the table has a case above
    for (const auto & entry : LLM_CHAT_TEMPLATES) {
        // A name added to LLM_CHAT_TEMPLATES without a row in layouts has a count of 0 and fails
        // here, so the table cannot outgrow the test unnoticed.
        EXPECT_EQ(covered.count(entry.first), 1u) << entry.first;
    }
}

// Lengths returned by the public call are bytes, not characters. Empty messages leave just the
// markers, whose UTF-8 lengths can then be counted by hand.
TEST(ChatLayouts, MultiByteMarkersHaveTheirUtf8Lengths) {
    // the two layouts whose markers hold non-ASCII characters
    EXPECT_EQ(render("deepseek2", { { "assistant", "" } }, false), "Assistant: <｜end▁of▁sentence｜>");
    // "Assistant: " has 11 bytes. The end marker has 19 characters, 15 of one byte and 4 of three
    // bytes (the two wide bars and the two low blocks), which makes 15 + 12 = 27.
    EXPECT_EQ(render("deepseek2", { { "assistant", "" } }, false).size(), 11u + 27u);
    // The user marker is two angle brackets and two characters of three bytes, 1 + 3 + 3 + 1 = 8,
    // and "<AI>" adds 4.
    EXPECT_EQ(render("minicpm", { { "user", "" } }, false).size(), 8u + 4u);
}

TEST(ChatLayouts, OneUserMessageInChatml) {
    const std::string out = render("chatml", { { "user", "test" } }, true);
    EXPECT_EQ(out, "<|im_start|>user\ntest<|im_end|>\n<|im_start|>assistant\n");
    // The user turn takes 12 + 5 + 4 + 10 + 1 = 32 bytes and the opened reply 12 + 10 = 22. No
    // terminator is counted.
    EXPECT_EQ(out.size(), 54u);
}

// Roles a layout treats specially, and turn orders other than the fixed conversation.
TEST(ChatLayouts, RolesAndTurnOrders) {
    // A row carries its own conversation, because these rules depend on which roles come first,
    // repeat or follow each other.
    struct role_case {
        const char *                    name;
        std::vector<orvik_chat_message> chat;
        bool                            add_ass;
        const char *                    expected;
    };
    // An empty expected text means that the layout dropped the role and returned 0; a refusal
    // would read "<-1>". In the mistral-v1 row with two user messages the first writes " [INST] U
    // [/INST]" and leaves the turn open, so the second adds only "V [/INST]". In the orvik2-sys
    // row the tool message closes the turn with "</s>", so the system message after it has to open
    // a new one.
    const role_case cases[] = {
        // roles outside system, user and assistant
        { "vicuna", { { "tool", "x" }, { "user", "u" } }, false, "USER: u\n" },
        { "zephyr", { { "tool", "x" } }, false, "<|tool|>\nx<|endoftext|>\n" },
        { "deepseek", { { "tool", "x" } }, false, "" },
        { "command-r", { { "tool", "x" } }, false, "" },
        { "exaone3", { { "tool", "x" } }, false, "" },
        { "orvik3", { { "tool", " x " } }, false, "<|start_header_id|>tool<|end_header_id|>\n\nx<|eot_id|>" },
        { "minicpm", { { "tool", " x " } }, false, "x" },
        { "rwkv-world", { { "system", "s" }, { "assistant", "a" } }, false, "s\n\na\n\n" },
        // openchat raises only a leading ASCII a to z
        { "openchat", { { "tool", "x" }, { "9lives", "y" }, { "Bot", "z" } }, false,
          "GPT4 Correct Tool: x<|end_of_turn|>GPT4 Correct 9lives: y<|end_of_turn|>GPT4 Correct Bot: z<|end_of_turn|>" },
        { "openchat", { { "", "x" } }, false, "GPT4 Correct : x<|end_of_turn|>" },
        // granite's tool-call role gets its marker
        { "granite", { { "assistant_tool_call", "f()" } }, false,
          "<|start_of_role|>assistant_tool_call<|end_of_role|><|tool_call|>f()<|end_of_text|>\n" },
        // gemma: a system text waits for the next user turn; an assistant turn does not take it,
        // and one after the last other message is never written
        { "gemma", { { "system", " S " }, { "user", "U" } }, false,
          "<start_of_turn>user\nS\n\nU<end_of_turn>\n" },
        { "gemma", { { "system", "S" }, { "assistant", "A" }, { "user", "U" } }, false,
          "<start_of_turn>model\nA<end_of_turn>\n<start_of_turn>user\nS\n\nU<end_of_turn>\n" },
        { "gemma", { { "user", "U" }, { "system", "S" } }, true,
          "<start_of_turn>user\nU<end_of_turn>\n<start_of_turn>model\n" },
        { "gemma", { { "tool", "T" } }, false, "<start_of_turn>tool\nT<end_of_turn>\n" },
        // orion: only a user turn takes the system text, and it is not trimmed
        { "orion", { { "system", " S " }, { "assistant", "A" }, { "user", "U" } }, false,
          "A</s>Human:  S \n\nU\n\nAssistant: </s>" },
        // gigachat: a system message is written only in first place
        { "gigachat", { { "user", "U" }, { "system", "S" } }, false,
          "<s>user<|role_sep|>U<|message_sep|>available functions<|role_sep|>[]<|message_sep|>" },
        // monarch: only the first message goes without "<s>"
        { "monarch", { { "user", "a" }, { "user", "b" } }, false, "user\na</s>\n<s>user\nb</s>\n" },
        // bracket layouts: a second system message stays inside the open turn; any non-user
        // role closes it
        { "orvik2-sys", { { "user", "U" }, { "tool", "T" }, { "system", "S" } }, false,
          "[INST] U [/INST]T</s>[INST] <<SYS>>\nS\n<</SYS>>\n\n" },
        { "mistral-v1", { { "user", "U" }, { "user", "V" } }, false, " [INST] U [/INST]V [/INST]" },
        { "mistral-v3", { { "tool", " T " } }, false, "[INST]  T</s>" },
        { "mistral-v7", { { "tool", "T" } }, true, " T</s>" },
    };
    for (const role_case & c : cases) {
        // Several rows share a layout name, so the expected text is added to tell them apart in a
        // failure message.
        SCOPED_TRACE(std::string(c.name) + ": " + c.expected);
        EXPECT_EQ(render(c.name, c.chat, c.add_ass), c.expected);
    }
}

// Trim removes only the six ASCII whitespace bytes: a non-breaking space survives.
TEST(ChatLayouts, TrimKeepsNonAsciiBytes) {
    // The text starts with all six: tab, vertical tab, form feed, carriage return, line feed and
    // space. The bytes c2 a0 are a non-breaking space in UTF-8. The letter after the escape must
    // not be a hexadecimal digit, or the compiler would read it as part of the escape; "x" is not
    // one.
    EXPECT_EQ(render("minicpm", { { "assistant", "\t\v\f\r\n \xc2\xa0x\xc2\xa0 \n" } }, false), "\xc2\xa0x\xc2\xa0");
}

TEST(ChatLayouts, KindWithoutLayoutIsRefused) {
    // The starting text makes both outcomes visible: a refusal must leave it as it is, and a
    // success must replace it rather than append to it.
    std::string dest = "kept";
    const orvik_chat_message m = { "user", "x" };
    // The internal call takes the kind directly and a list of pointers to the messages, so no name
    // lookup or detection comes before the layout.
    EXPECT_EQ(orvik_chat_apply_template_internal(LLM_CHAT_TEMPLATE_UNKNOWN, { &m }, dest, true), -1);
    EXPECT_EQ(dest, "kept");
    // 12 + 5 bytes for the opening, 1 for the text and 10 + 1 for the closing make 29, the same
    // count that the public call would report.
    EXPECT_EQ(orvik_chat_apply_template_internal(LLM_CHAT_TEMPLATE_CHATML, { &m }, dest, false), 29);
    EXPECT_EQ(dest, "<|im_start|>user\nx<|im_end|>\n");
}

// ---- detection ------------------------------------------------------------------

TEST(ChatDetect, EveryKindFromItsMarkers) {
    // Pairs a template text with the one kind that the detection must choose for it.
    struct detect_case {
        const char *      tmpl;
        llm_chat_template kind;
    };
    // The rows form three groups: markers that are sufficient, texts that match several rules, and
    // texts that miss one marker. In the second group the order of the rules decides, so moving a
    // rule in the detection can break these rows while the first group still passes. In the
    // literals "\\n" is a backslash and the letter n, as written inside a quoted string of a
    // template, while "\n" is a real line break; the two are different markers.
    const detect_case cases[] = {
        { "{% for m in messages %}<|im_start|>{{ m['role'] }}\n{{ m['content'] }}<|im_end|>\n{% endfor %}",
          LLM_CHAT_TEMPLATE_CHATML },
        { "{{ bos_token }}[SYSTEM_PROMPT]{{ s }}[/SYSTEM_PROMPT][INST]{{ u }}[/INST]", LLM_CHAT_TEMPLATE_MISTRAL_V7 },
        { "{{ ' [INST] ' + system_message }}", LLM_CHAT_TEMPLATE_MISTRAL_V1 },
        { "[AVAILABLE_TOOLS]{{ tools }}[/AVAILABLE_TOOLS]{{ '[INST]' + u + '[/INST]' }}", LLM_CHAT_TEMPLATE_MISTRAL_V3 },
        { "[AVAILABLE_TOOLS]{{ \"[INST]\" + u + \"[/INST]\" }}", LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN },
        { "{% set content = message['content'] %}{{ bos_token + '[INST] ' + content.strip() + ' [/INST]' }}", LLM_CHAT_TEMPLATE_ORVIK_2_SYS_STRIP },
        { "{{ bos_token + '[INST] ' + content + ' [/INST]' }}<<SYS>>", LLM_CHAT_TEMPLATE_ORVIK_2_SYS_BOS },
        { "[INST] <<SYS>>\n{{ system }}\n<</SYS>>", LLM_CHAT_TEMPLATE_ORVIK_2_SYS },
        { "{{ '[INST] ' + content + ' [/INST]' }}", LLM_CHAT_TEMPLATE_ORVIK_2 },
        { "mistral-v2", LLM_CHAT_TEMPLATE_ORVIK_2 },
        { "<|user|>{{ c }}<|end|>\n<|assistant|>", LLM_CHAT_TEMPLATE_PHI_3 },
        { "<|user|>\n{{ c }}<|endoftext|>", LLM_CHAT_TEMPLATE_ZEPHYR },
        { "{{ bos_token + message['role'] + '\\n' + message['content'] + eos_token }}", LLM_CHAT_TEMPLATE_MONARCH },
        { "<start_of_turn>{{ role }}\n{{ c }}<end_of_turn>\n", LLM_CHAT_TEMPLATE_GEMMA },
        { "{{ 'Human: ' + c + '\\n\\nAssistant: ' + eos_token }}", LLM_CHAT_TEMPLATE_ORION },
        { "GPT4 Correct User: {{ c }}<|end_of_turn|>", LLM_CHAT_TEMPLATE_OPENCHAT },
        { "USER: {{ c }}\nASSISTANT: ", LLM_CHAT_TEMPLATE_VICUNA },
        { "SYSTEM: {{ s }}\nUSER: {{ c }}\nASSISTANT: ", LLM_CHAT_TEMPLATE_VICUNA_ORCA },
        { "### Instruction:\n{{ c }}\n### Response:\n{{ r }}\n<|EOT|>\n", LLM_CHAT_TEMPLATE_DEEPSEEK },
        { "{{ 'User: ' + message['content'] }}{{ 'Assistant: ' + message['content'] + eos_token }}",
          LLM_CHAT_TEMPLATE_DEEPSEEK_2 },
        { "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>{{ c }}<|END_OF_TURN_TOKEN|>", LLM_CHAT_TEMPLATE_COMMAND_R },
        { "<|start_header_id|>{{ role }}<|end_header_id|>\n\n{{ c }}<|eot_id|>", LLM_CHAT_TEMPLATE_ORVIK_3 },
        { "[gMASK]sop<|user|>\n {{ c }}", LLM_CHAT_TEMPLATE_CHATGML_3 },
        { "[gMASK]<sop><|user|>\n{{ c }}", LLM_CHAT_TEMPLATE_CHATGML_4 },
        { "<用户>{{ c }}<AI>", LLM_CHAT_TEMPLATE_MINICPM },
        { "[|system|]{{ s }}[|endofturn|]\n[|user|]{{ c }}\n[|assistant|]", LLM_CHAT_TEMPLATE_EXAONE_3 },
        { "{# rwkv-world #}User: {{ c }}\n\nAssistant:", LLM_CHAT_TEMPLATE_RWKV_WORLD },
        { "<|start_of_role|>{{ role }}<|end_of_role|>{{ c }}<|end_of_text|>", LLM_CHAT_TEMPLATE_GRANITE },
        { "{{ message['role'] + additional_special_tokens[0] + message['content'] + additional_special_tokens[1] }}",
          LLM_CHAT_TEMPLATE_GIGACHAT },

        // the earlier rule wins
        { "<|im_start|>[INST][SYSTEM_PROMPT]<<SYS>><start_of_turn>", LLM_CHAT_TEMPLATE_CHATML },
        { "[INST][SYSTEM_PROMPT]<<SYS>>content.strip()", LLM_CHAT_TEMPLATE_MISTRAL_V7 },
        { "[AVAILABLE_TOOLS] [INST]\"[INST]\"", LLM_CHAT_TEMPLATE_MISTRAL_V1 },
        { "mistral<<SYS>>", LLM_CHAT_TEMPLATE_ORVIK_2_SYS },
        { "[INST]<|user|><|assistant|><|end|>", LLM_CHAT_TEMPLATE_ORVIK_2 },
        { "<|user|><|assistant|><|end|><|endoftext|>", LLM_CHAT_TEMPLATE_PHI_3 },
        { "USER: ASSISTANT: ### Instruction:<|EOT|>", LLM_CHAT_TEMPLATE_VICUNA },
        { "[gMASK]sop[gMASK]<sop>", LLM_CHAT_TEMPLATE_CHATGML_3 },

        // markers that fall short
        { "", LLM_CHAT_TEMPLATE_UNKNOWN },
        { "chatml", LLM_CHAT_TEMPLATE_UNKNOWN },
        { "xmistral", LLM_CHAT_TEMPLATE_UNKNOWN },
        { "[AVAILABLE_TOOLS]", LLM_CHAT_TEMPLATE_UNKNOWN },
        { "<|assistant|><|end_of_turn|>", LLM_CHAT_TEMPLATE_UNKNOWN },
        { "<|user|>", LLM_CHAT_TEMPLATE_UNKNOWN },
        { "GPT4 Correct", LLM_CHAT_TEMPLATE_UNKNOWN },
        { "USER: only", LLM_CHAT_TEMPLATE_UNKNOWN },
        { "### Instruction:", LLM_CHAT_TEMPLATE_UNKNOWN },
        { "<|START_OF_TURN_TOKEN|>", LLM_CHAT_TEMPLATE_UNKNOWN },
        { "<|start_header_id|>", LLM_CHAT_TEMPLATE_UNKNOWN },
        { "[|system|][|assistant|]", LLM_CHAT_TEMPLATE_UNKNOWN },
        { "'\\n\\nAssistant: '", LLM_CHAT_TEMPLATE_UNKNOWN },
        { "'Assistant: ' + message['content']", LLM_CHAT_TEMPLATE_UNKNOWN },
    };
    for (const detect_case & c : cases) {
        // The rows have no names, so the template text itself identifies a failing row.
        SCOPED_TRACE(c.tmpl);
        // The literal ends at its terminator when it becomes a string, so these rows cannot
        // contain zero bytes; the next test builds its text by hand for that case.
        EXPECT_EQ(orvik_chat_detect_template(c.tmpl), c.kind);
    }
}

TEST(ChatDetect, MarkersAreFoundPastZeroBytes) {
    // The explicit counts are needed to get zeros into the string: 20 characters of text, 10 zero
    // bytes, and the marker from byte 30 on. A search that treated the text as a C string would
    // end at byte 20 and find no marker.
    const std::string padded = std::string("{# model template #}", 20) + std::string(10, '\0') + "<start_of_turn>";
    EXPECT_EQ(orvik_chat_detect_template(padded), LLM_CHAT_TEMPLATE_GEMMA);
}

// A name selects its kind without the detection (most names match no rule at all), and a
// template text is detected through the public call too.
TEST(ChatDetect, NameOrTextThroughThePublicCall) {
    const std::vector<orvik_chat_message> chat = { { "user", "U" } };
    // As a template text, "orvik2" contains no marker, so only the lookup by name can give this
    // result.
    EXPECT_EQ(render("orvik2", chat, false), "[INST] U [/INST]");
    // This one is not in the name list. It goes through the detection, which accepts a text
    // starting with "mistral", and ends in the same layout as orvik2.
    EXPECT_EQ(render("mistral-v2", chat, false), "[INST] U [/INST]");
    EXPECT_EQ(render("gemma", chat, false), "<start_of_turn>user\nU<end_of_turn>\n");
    EXPECT_EQ(render("<start_of_turn>{{ x }}", chat, false), "<start_of_turn>user\nU<end_of_turn>\n");
    // The lookup needs the exact name: another letter case, a trailing space or only the start of
    // a name fails. The empty text is a given template too, so it is refused and does not count as
    // a missing one.
    for (const char * refused : { "", "abc", "ChatML", "chatml ", "orvik", "Hello world, no markers here" }) {
        EXPECT_EQ(render(refused, chat, true), "<-1>") << refused;
    }
}

// ---- size protocol --------------------------------------------------------------

TEST(ChatApply, BufferSizes) {
    // The 54-byte chatml text from the earlier test is used again, so that the lengths below can
    // be compared with a known size.
    const std::vector<orvik_chat_message> chat = { { "user", "test" } };
    const std::string full = "<|im_start|>user\ntest<|im_end|>\n<|im_start|>assistant\n";
    const int32_t     n    = (int32_t) full.size();

    // The lengths cover nothing copied, a cut text, one byte too few, an exact fit, and one and
    // twenty bytes to spare.
    for (int32_t length : { 0, 1, 10, n - 1, n, n + 1, n + 20 }) {
        SCOPED_TRACE(length);
        // 54 + 32 = 86 bytes, while the largest length passed is 74, so at least 12 marked bytes
        // lie past the end of what the call may write.
        std::vector<char> buf((size_t) n + 32, '#');
        // The return value is the full length even when the text was cut, so a caller sees a too
        // small buffer by comparing the result with the length it gave.
        EXPECT_EQ(orvik_chat_apply_template(nullptr, "chatml", chat.data(), chat.size(), true, buf.data(), length), n);
        const size_t copied = (size_t) std::min(length, n);
        // A cut text is a plain prefix without a terminator. At a length of exactly n there is no
        // zero byte either, so callers must use the returned length.
        EXPECT_EQ(std::string(buf.data(), copied), full.substr(0, copied));
        // zero padding up to length when the text is shorter, nothing written past length
        for (int32_t i = (int32_t) copied; i < length; i++) {
            // With n + 20 the bytes 54 to 73 must be zero, so a caller who leaves spare room gets
            // a terminated string.
            EXPECT_EQ(buf[(size_t) i], '\0') << i;
        }
        for (size_t i = (size_t) std::max(length, 0); i < buf.size(); i++) {
            // A fatal check, so that a long overrun is reported once and not for each byte.
            ASSERT_EQ(buf[i], '#') << i;
        }
    }

    // no buffer, or a negative length: nothing written, the full length returned
    EXPECT_EQ(orvik_chat_apply_template(nullptr, "chatml", chat.data(), chat.size(), true, nullptr, 100), n);
    std::vector<char> buf(8, '#');
    // The negative length must be tested before any conversion to an unsigned size, where -5 would
    // become a huge count and the copy would run past these 8 bytes.
    EXPECT_EQ(orvik_chat_apply_template(nullptr, "chatml", chat.data(), chat.size(), true, buf.data(), -5), n);
    EXPECT_EQ(std::string(buf.data(), buf.size()), "########");
}

TEST(ChatApply, UnknownTemplateLeavesTheBuffer) {
    const std::vector<orvik_chat_message> chat = { { "user", "test" } };
    std::vector<char> buf(64, '#');
    // The buffer has room for any short text, so the marks below stay only if the refusal comes
    // before the copy.
    EXPECT_EQ(orvik_chat_apply_template(nullptr, "no markers", chat.data(), chat.size(), true, buf.data(), 64), -1);
    EXPECT_EQ(std::string(buf.data(), buf.size()), std::string(64, '#'));
}

// ---- the model's own template -----------------------------------------------------

TEST(ChatModelTemplate, StoredTextIsDetected) {
    // The spaces around the text show which layout was used: orvik3 trims them and chatml keeps
    // them. For orvik2 at the end of the loop they give 7 + 3 + 8 = 18 bytes.
    const std::vector<orvik_chat_message> chat = { { "user", " U " } };
    const std::string orvik3 = "<|start_header_id|>user<|end_header_id|>\n\nU<|eot_id|>"
                               "<|start_header_id|>assistant<|end_header_id|>\n\n";
    const std::string chatml = "<|im_start|>user\n U <|im_end|>\n<|im_start|>assistant\n";

    // One stored template and what the model must render from it when the caller passes no
    // template.
    struct model_case {
        const char *               what;
        // No value means a model without a template key at all, which is not the same as a stored
        // text that no rule recognizes: the first falls back to chatml, the second is refused.
        std::optional<std::string> stored;
        std::string                expected;
    };
    // Long enough to push the stored text past 2047 bytes in both of the last rows, whatever
    // stands before it.
    const std::string filler(2100, ' ');
    // The last two rows differ by one space. With 2035 spaces the 12-byte marker ends exactly at
    // byte 2047 and is found. With 2036 it would end at byte 2048, so its closing ">" is lost and
    // no rule matches.
    const model_case cases[] = {
        { "orvik3 markers", std::string("{{ '<|start_header_id|>' + r + '<|end_header_id|>\\n\\n' }}"), orvik3 },
        { "no template key: chatml", std::nullopt, chatml },
        // the stored text is padded with zeros and so never equals a name
        { "a bare name", std::string("chatml"), "<-1>" },
        { "another bare name", std::string("gemma"), "<-1>" },
        // only the first 2047 bytes of the stored text are read
        { "marker inside the first 2047 bytes", std::string(2047 - 12, ' ') + "<|im_start|>" + filler, chatml },
        { "marker cut at byte 2047", std::string(2047 - 11, ' ') + "<|im_start|>" + filler, "<-1>" },
    };
    for (const model_case & c : cases) {
        SCOPED_TRACE(c.what);
        // Each row loads its own model, because the template is part of the stored model; the
        // owner releases it at the end of the round.
        const orvik_test::chat_model_ptr model = load_chat_model(c.stored);
        ASSERT_NE(model, nullptr);
        // A null template is what sends the call to the model's stored text.
        EXPECT_EQ(render_with(model.get(), nullptr, chat, true), c.expected);
        // a given template still wins over the model's
        EXPECT_EQ(orvik_chat_apply_template(model.get(), "orvik2", chat.data(), chat.size(), false, nullptr, 0), 18);
    }
}

// The suffix DeathTest makes GoogleTest run this suite before the ordinary ones, which matters for
// tests that end a child process.
TEST(ChatModelTemplateDeathTest, NoTemplateNeedsAModel) {
    const orvik_chat_message m = { "user", "x" };
    // Each entry pairs the text of the condition that must fail with the call that makes it fail,
    // so rewording the assertion in the library means changing it here as well.
    test_support::expect_failed_asserts({
        { "model != nullptr", [&m] { orvik_chat_apply_template(nullptr, nullptr, &m, 1, true, nullptr, 0); } },
    });
}

// ---- the name list --------------------------------------------------------------

TEST(ChatBuiltins, NamesInAscendingOrder) {
    // A name comes before the longer names that start with it, so "orvik2" precedes "orvik2-sys",
    // and that precedes "orvik2-sys-bos". The listing must follow this order, not the order of the
    // enumeration.
    const char * expected[] = {
        "chatglm3", "chatglm4", "chatml", "command-r", "deepseek", "deepseek2", "exaone3",
        "gemma", "gigachat", "granite", "minicpm", "mistral-v1", "mistral-v3", "mistral-v3-tekken",
        "mistral-v7", "monarch", "openchat", "orion", "orvik2", "orvik2-sys", "orvik2-sys-bos",
        "orvik2-sys-strip", "orvik3", "phi3", "rwkv-world", "vicuna", "vicuna-orca", "zephyr",
    };
    // More slots than names, all null, so that both a missing name and a write past the last name
    // can be seen.
    std::vector<const char *> names(100, nullptr);
    EXPECT_EQ(orvik_chat_builtin_templates(names.data(), names.size()), 28);
    for (size_t i = 0; i < 28; i++) {
        // The fatal check comes first, because a null entry means that the list is short and the
        // remaining comparisons would say nothing new.
        ASSERT_NE(names[i], nullptr) << i;
        EXPECT_STREQ(names[i], expected[i]);
    }
    for (size_t i = 28; i < names.size(); i++) {
        EXPECT_EQ(names[i], nullptr) << i;
    }

    // a short list gets the first names only; none writes nothing
    std::vector<const char *> few(5, nullptr);
    // The vector has 5 slots but the call is told of 3. It still returns 28, so a caller can tell
    // that the list was cut and how much room it needs.
    EXPECT_EQ(orvik_chat_builtin_templates(few.data(), 3), 28);
    EXPECT_STREQ(few[2], "chatml");
    EXPECT_EQ(few[3], nullptr);
    // With a size of 0 a null list is allowed, which lets a caller ask for the count before
    // reserving the array.
    EXPECT_EQ(orvik_chat_builtin_templates(nullptr, 0), 28);

    // each name stands for its own kind, and every kind but UNKNOWN has a name
    std::set<int> kinds;
    for (const auto & entry : LLM_CHAT_TEMPLATES) {
        kinds.insert((int) entry.second);
    }
    // The list has 28 names, so 28 different kinds mean that no two names share one.
    EXPECT_EQ(kinds.size(), 28u);
    EXPECT_EQ(kinds.count((int) LLM_CHAT_TEMPLATE_UNKNOWN), 0u);
}

TEST(ChatBuiltins, SpeltEnumeratorsKeepTheirNames) {
    // The name and the enumerator order their letters differently, so a search for one does not
    // find the other; this pair of checks ties them together.
    EXPECT_EQ(LLM_CHAT_TEMPLATES.at("chatglm3"), LLM_CHAT_TEMPLATE_CHATGML_3);
    EXPECT_EQ(LLM_CHAT_TEMPLATES.at("chatglm4"), LLM_CHAT_TEMPLATE_CHATGML_4);
    // Pins the numbers at the end of the enumeration. An enumerator inserted before these would
    // shift them and change the meaning of any stored or passed number.
    EXPECT_EQ((int) LLM_CHAT_TEMPLATE_GIGACHAT, 27);
    EXPECT_EQ((int) LLM_CHAT_TEMPLATE_UNKNOWN, 28);
}

} // namespace
