// Chat templates: the built-in template kinds with their names, the choice of
// a kind from a template text, and the rendering of a conversation in each
// kind's text layout.
#pragma once

#include "orvik.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

enum llm_chat_template {
    LLM_CHAT_TEMPLATE_CHATML,
    LLM_CHAT_TEMPLATE_ORVIK_2,
    LLM_CHAT_TEMPLATE_ORVIK_2_SYS,
    LLM_CHAT_TEMPLATE_ORVIK_2_SYS_BOS,
    LLM_CHAT_TEMPLATE_ORVIK_2_SYS_STRIP,
    LLM_CHAT_TEMPLATE_MISTRAL_V1,
    LLM_CHAT_TEMPLATE_MISTRAL_V3,
    LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN,
    LLM_CHAT_TEMPLATE_MISTRAL_V7,
    LLM_CHAT_TEMPLATE_PHI_3,
    LLM_CHAT_TEMPLATE_ZEPHYR,
    LLM_CHAT_TEMPLATE_MONARCH,
    LLM_CHAT_TEMPLATE_GEMMA,
    LLM_CHAT_TEMPLATE_ORION,
    LLM_CHAT_TEMPLATE_OPENCHAT,
    LLM_CHAT_TEMPLATE_VICUNA,
    LLM_CHAT_TEMPLATE_VICUNA_ORCA,
    LLM_CHAT_TEMPLATE_DEEPSEEK,
    LLM_CHAT_TEMPLATE_DEEPSEEK_2,
    LLM_CHAT_TEMPLATE_COMMAND_R,
    LLM_CHAT_TEMPLATE_ORVIK_3,
    LLM_CHAT_TEMPLATE_CHATGML_3, // name "chatglm3"
    LLM_CHAT_TEMPLATE_CHATGML_4, // name "chatglm4"
    LLM_CHAT_TEMPLATE_MINICPM,
    LLM_CHAT_TEMPLATE_EXAONE_3,
    LLM_CHAT_TEMPLATE_RWKV_WORLD,
    LLM_CHAT_TEMPLATE_GRANITE,
    LLM_CHAT_TEMPLATE_GIGACHAT,
    LLM_CHAT_TEMPLATE_UNKNOWN,
};

// The 28 built-in names and their kinds, in ascending byte order of name.
extern const std::map<std::string, llm_chat_template> LLM_CHAT_TEMPLATES;

// The kind whose markers the template text holds; LLM_CHAT_TEMPLATE_UNKNOWN when none.
llm_chat_template orvik_chat_detect_template(const std::string & tmpl);

// Renders the messages in the layout of tmpl into dest (replacing it) and returns its
// length; -1 (dest unchanged) for a kind without a layout. add_ass appends the
// opening of the assistant's reply where the kind has one.
int32_t orvik_chat_apply_template_internal(llm_chat_template tmpl, const std::vector<const orvik_chat_message *> & chat,
                                           std::string & dest, bool add_ass);
