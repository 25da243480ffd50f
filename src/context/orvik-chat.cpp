// Chat templates: the name table, the detection of a kind from the markers of a
// template text, the layout of every kind, and the public formatting and listing
// calls. Marker words ("<s>", "<|im_start|>") are written as plain characters;
// whether they become special tokens is up to the caller's tokenize call.
#include "orvik-chat.h"

#include "orvik-impl.h"
#include "vexo.h"

#include <algorithm>
#include <cstring>

// Turns a list of chat messages into one prompt text in the layout a model expects. The public
// call takes a layout name, a template text or a model's stored template, looks it up as an exact
// name in this table first, and otherwise searches it for known markers. The resulting kind
// selects a renderer: one of two data-driven maps of layouts, or a case of a switch for layouts
// that need code. The opening of the next assistant turn is kept apart from the messages and added
// only on request. A new kind therefore needs a name here, detection markers, and either a map row
// or a case.
const std::map<std::string, llm_chat_template> LLM_CHAT_TEMPLATES = {
    { "chatml",            LLM_CHAT_TEMPLATE_CHATML            },
    { "orvik2",            LLM_CHAT_TEMPLATE_ORVIK_2           },
    { "orvik2-sys",        LLM_CHAT_TEMPLATE_ORVIK_2_SYS       },
    { "orvik2-sys-bos",    LLM_CHAT_TEMPLATE_ORVIK_2_SYS_BOS   },
    { "orvik2-sys-strip",  LLM_CHAT_TEMPLATE_ORVIK_2_SYS_STRIP },
    { "mistral-v1",        LLM_CHAT_TEMPLATE_MISTRAL_V1        },
    { "mistral-v3",        LLM_CHAT_TEMPLATE_MISTRAL_V3        },
    { "mistral-v3-tekken", LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN },
    { "mistral-v7",        LLM_CHAT_TEMPLATE_MISTRAL_V7        },
    { "phi3",              LLM_CHAT_TEMPLATE_PHI_3             },
    { "zephyr",            LLM_CHAT_TEMPLATE_ZEPHYR            },
    { "monarch",           LLM_CHAT_TEMPLATE_MONARCH           },
    { "gemma",             LLM_CHAT_TEMPLATE_GEMMA             },
    { "orion",             LLM_CHAT_TEMPLATE_ORION             },
    { "openchat",          LLM_CHAT_TEMPLATE_OPENCHAT          },
    { "vicuna",            LLM_CHAT_TEMPLATE_VICUNA            },
    { "vicuna-orca",       LLM_CHAT_TEMPLATE_VICUNA_ORCA       },
    { "deepseek",          LLM_CHAT_TEMPLATE_DEEPSEEK          },
    { "deepseek2",         LLM_CHAT_TEMPLATE_DEEPSEEK_2        },
    { "command-r",         LLM_CHAT_TEMPLATE_COMMAND_R         },
    { "orvik3",            LLM_CHAT_TEMPLATE_ORVIK_3           },
    { "chatglm3",          LLM_CHAT_TEMPLATE_CHATGML_3         },
    { "chatglm4",          LLM_CHAT_TEMPLATE_CHATGML_4         },
    { "minicpm",           LLM_CHAT_TEMPLATE_MINICPM           },
    { "exaone3",           LLM_CHAT_TEMPLATE_EXAONE_3          },
    { "rwkv-world",        LLM_CHAT_TEMPLATE_RWKV_WORLD        },
    { "granite",           LLM_CHAT_TEMPLATE_GRANITE           },
    { "gigachat",          LLM_CHAT_TEMPLATE_GIGACHAT          },
};

// ---- detection ------------------------------------------------------------------

// The searches run over the whole text, trailing zero bytes of a model's padded
// template included, so std::string::find and not strstr.
llm_chat_template orvik_chat_detect_template(const std::string & tmpl) {
    auto has = [&tmpl](const char * needle) { return tmpl.find(needle) != std::string::npos; };

    // Tested before the bracket family, so a text that holds both this marker and "[INST]" counts
    // as chatml.
    if (has("<|im_start|>")) {
        return LLM_CHAT_TEMPLATE_CHATML;
    }
    // compare() clamps its count to the text's length, so a text shorter than seven characters is
    // simply unequal. Built-in names such as "mistral-v1" are found in the name table by the
    // public call and do not get here; another text that starts with "mistral" and holds none of
    // the markers below ends as plain ORVIK_2.
    if (tmpl.compare(0, 7, "mistral") == 0 || has("[INST]")) {
        if (has("[SYSTEM_PROMPT]")) {
            return LLM_CHAT_TEMPLATE_MISTRAL_V7;
        }
        // Separates the mistral layouts from the orvik2 ones, which share "[INST]". The first
        // needle itself contains " [INST]", so a text that matches it goes on to V1.
        if (has("' [INST] ' + system_message") || has("[AVAILABLE_TOOLS]")) {
            // the official mistral templates differ only in the spaces around [INST]
            if (has(" [INST]")) {
                return LLM_CHAT_TEMPLATE_MISTRAL_V1;
            }
            if (has("\"[INST]\"")) {
                return LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN;
            }
            return LLM_CHAT_TEMPLATE_MISTRAL_V3;
        }
        // The three tests from here run from the more specific to the more general: a text with
        // both "content.strip()" and "<<SYS>>" is the strip kind, and the plain system kind is
        // chosen only when neither special marker is there. Moving the "<<SYS>>" test up would
        // hide the other two.
        if (has("content.strip()")) {
            return LLM_CHAT_TEMPLATE_ORVIK_2_SYS_STRIP;
        }
        if (has("bos_token + '[INST]")) {
            return LLM_CHAT_TEMPLATE_ORVIK_2_SYS_BOS;
        }
        if (has("<<SYS>>")) {
            return LLM_CHAT_TEMPLATE_ORVIK_2_SYS;
        }
        return LLM_CHAT_TEMPLATE_ORVIK_2;
    }
    // the other kinds, each recognised by markers that must all be present; the first
    // row that matches decides
    struct marker_rule {
        // A row needs at least one marker: all_of is true for an empty list, so an empty row would
        // match every text and cut off the rows after it.
        std::vector<const char *> markers;
        llm_chat_template         kind;
    };
    // Row order matters where one row's markers are a subset of another's. VICUNA_ORCA stands
    // before VICUNA because a text with "USER: ", "ASSISTANT: " and "SYSTEM: " satisfies both.
    // Doubled backslashes in a marker look for the two characters backslash and n, as they stand
    // in template source, not for a line break.
    static const marker_rule rules[] = {
        { { "<|assistant|>", "<|end|>" },                          LLM_CHAT_TEMPLATE_PHI_3       },
        { { "<|user|>", "<|endoftext|>" },                         LLM_CHAT_TEMPLATE_ZEPHYR      },
        { { "bos_token + message['role']" },                       LLM_CHAT_TEMPLATE_MONARCH     },
        { { "<start_of_turn>" },                                   LLM_CHAT_TEMPLATE_GEMMA       },
        { { "'\\n\\nAssistant: ' + eos_token" },                   LLM_CHAT_TEMPLATE_ORION       },
        { { "GPT4 Correct " },                                     LLM_CHAT_TEMPLATE_OPENCHAT    },
        { { "USER: ", "ASSISTANT: ", "SYSTEM: " },                 LLM_CHAT_TEMPLATE_VICUNA_ORCA },
        { { "USER: ", "ASSISTANT: " },                             LLM_CHAT_TEMPLATE_VICUNA      },
        { { "### Instruction:", "<|EOT|>" },                       LLM_CHAT_TEMPLATE_DEEPSEEK    },
        { { "<|START_OF_TURN_TOKEN|>", "<|USER_TOKEN|>" },         LLM_CHAT_TEMPLATE_COMMAND_R   },
        { { "<|start_header_id|>", "<|end_header_id|>" },          LLM_CHAT_TEMPLATE_ORVIK_3     },
        { { "[gMASK]sop" },                                        LLM_CHAT_TEMPLATE_CHATGML_3   },
        { { "[gMASK]<sop>" },                                      LLM_CHAT_TEMPLATE_CHATGML_4   },
        { { "<\xe7\x94\xa8\xe6\x88\xb7>" } /* "<用户>" */,          LLM_CHAT_TEMPLATE_MINICPM     },
        { { "'Assistant: ' + message['content'] + eos_token" },    LLM_CHAT_TEMPLATE_DEEPSEEK_2  },
        { { "[|system|]", "[|assistant|]", "[|endofturn|]" },      LLM_CHAT_TEMPLATE_EXAONE_3    },
        { { "rwkv-world" },                                        LLM_CHAT_TEMPLATE_RWKV_WORLD  },
        { { "<|start_of_role|>" },                                 LLM_CHAT_TEMPLATE_GRANITE     },
        { { "message['role'] + additional_special_tokens[0] + message['content'] + additional_special_tokens[1]" },
          LLM_CHAT_TEMPLATE_GIGACHAT },
    };
    for (const marker_rule & rule : rules) {
        if (std::all_of(rule.markers.begin(), rule.markers.end(), has)) {
            return rule.kind;
        }
    }
    // The public call turns this into a result of -1; there is no default layout for a text that
    // was given but not recognised.
    return LLM_CHAT_TEMPLATE_UNKNOWN;
}

// ---- layouts --------------------------------------------------------------------

using chat_list = std::vector<const orvik_chat_message *>;

// The three bracket-instruction layouts of mistral: they differ only in the space
// before "[INST]" and "[/INST]" (lead), the space after "[INST]" and before a reply
// (trail), and whether replies are trimmed.
static void render_mistral(llm_chat_template tmpl, const chat_list & chat, std::string & out) {
    // With a user message "Hi" and a reply "Yo", V1 gives " [INST] Hi [/INST] Yo</s>", V3 gives
    // "[INST] Hi[/INST] Yo</s>" and the tekken kind gives "[INST]Hi[/INST]Yo</s>".
    const std::string lead  = tmpl == LLM_CHAT_TEMPLATE_MISTRAL_V1 ? " " : "";
    const std::string trail = tmpl == LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN ? "" : " ";
    const bool        trim_reply = tmpl == LLM_CHAT_TEMPLATE_MISTRAL_V3;
    bool inside_turn = false;
    for (const orvik_chat_message * message : chat) {
        // The turn is opened before the role is looked at, so a system message and the user
        // message after it share one "[INST]". Only a reply closes the turn; two user messages in
        // a row stay in the same one, each followed by its own "[/INST]".
        if (!inside_turn) {
            out += lead + "[INST]" + trail;
            inside_turn = true;
        }
        const std::string role = message->role;
        if (role == "system") {
            out += std::string(message->content) + "\n\n";
        } else if (role == "user") {
            out += std::string(message->content) + lead + "[/INST]";
        } else {
            // Every role other than system and user lands here and is written as a reply.
            out += trail + (trim_reply ? trim(message->content) : std::string(message->content)) + "</s>";
            inside_turn = false;
        }
    }
}

// The orvik2 layouts: a system message goes inside the first "[INST]" (in "<<SYS>>"
// markers but for the plain kind), each reply closes the turn.
static void render_orvik2(llm_chat_template tmpl, const chat_list & chat, std::string & out) {
    const bool strip = tmpl == LLM_CHAT_TEMPLATE_ORVIK_2_SYS_STRIP;
    const bool bos   = tmpl == LLM_CHAT_TEMPLATE_ORVIK_2_SYS_BOS;
    const bool sys   = tmpl != LLM_CHAT_TEMPLATE_ORVIK_2;
    // Starts as true because the first "[INST] " is written ahead of the loop. That first one has
    // no "<s>" even for the BOS kind; only turns reopened after a reply carry it. An empty chat
    // still yields "[INST] ".
    bool inside_turn = true;
    out += "[INST] ";
    for (const orvik_chat_message * message : chat) {
        const std::string content = strip ? trim(message->content) : std::string(message->content);
        const std::string role    = message->role;
        if (!inside_turn) {
            inside_turn = true;
            out += bos ? "<s>[INST] " : "[INST] ";
        }
        if (role == "system") {
            // For the system kind, messages S, U, A, V (system, user, assistant, user) become
            // "[INST] <<SYS>>\nS\n<</SYS>>\n\nU [/INST]A</s>[INST] V [/INST]". The plain kind puts
            // "S\n" where the marked block stands.
            out += sys ? "<<SYS>>\n" + content + "\n<</SYS>>\n\n" : content + "\n";
        } else if (role == "user") {
            out += content + " [/INST]";
        } else {
            out += content + "</s>";
            inside_turn = false;
        }
    }
}

// Holds back system text and emits it inside a later turn: system S and user U give
// "<start_of_turn>user\nS\n\nU<end_of_turn>\n".
static void render_gemma(const chat_list & chat, std::string & out) {
    // gemma has no system role: the system text goes in front of the next user turn
    std::string system_prompt;
    for (const orvik_chat_message * message : chat) {
        std::string role = message->role;
        if (role == "system") {
            // Assigned, not appended: of several system messages in a row only the last is kept,
            // and one that no further non-model turn follows does not reach the output.
            system_prompt = trim(message->content);
            continue;
        }
        // Renamed before the check below, which relies on it to keep the pending system text out
        // of a model turn.
        if (role == "assistant") {
            role = "model";
        }
        out += "<start_of_turn>" + role + "\n";
        if (!system_prompt.empty() && role != "model") {
            out += system_prompt + "\n\n";
            // Without this the same system text would be repeated in every later user turn.
            system_prompt.clear();
        }
        out += trim(message->content) + "<end_of_turn>\n";
    }
}

// Each user turn already ends with the "Assistant: " cue, so the dispatcher sets no closing for
// this kind. System S and user U give "Human: S\n\nU\n\nAssistant: </s>", and a reply A then adds
// "A</s>".
static void render_orion(const chat_list & chat, std::string & out) {
    // orion has no system role either: the system text opens the next user turn
    std::string system_prompt;
    for (const orvik_chat_message * message : chat) {
        const std::string role = message->role;
        if (role == "system") {
            system_prompt = message->content;
        } else if (role == "user") {
            out += "Human: ";
            if (!system_prompt.empty()) {
                out += system_prompt + "\n\n";
                system_prompt.clear();
            }
            out += std::string(message->content) + "\n\nAssistant: </s>";
        } else {
            out += std::string(message->content) + "</s>";
        }
    }
}

// A system message counts only in first place, where it follows the BOS text directly. Further on,
// system messages and roles other than user and assistant write nothing. An empty chat gives just
// "<s>".
static void render_gigachat(const chat_list & chat, std::string & out) {
    size_t first = 0;
    if (!chat.empty() && std::string(chat[0]->role) == "system") {
        out += "<s>" + std::string(chat[0]->content) + "<|message_sep|>";
        first = 1;
    } else {
        out += "<s>";
    }
    for (size_t i = first; i < chat.size(); i++) {
        const std::string role = chat[i]->role;
        if (role == "user") {
            // An empty function list follows each user message as a block of its own, ahead of the
            // reply.
            out += "user<|role_sep|>" + std::string(chat[i]->content) + "<|message_sep|>" +
                   "available functions<|role_sep|>[]<|message_sep|>";
        } else if (role == "assistant") {
            out += "assistant<|role_sep|>" + std::string(chat[i]->content) + "<|message_sep|>";
        }
    }
}

// Layouts that write every message as open + role + between + content + close,
// after a preamble written once.
struct role_named_layout {
    // Written even when the chat has no messages.
    const char * preamble;
    const char * open;
    const char * between;
    const char * close;
    bool         trim_content;
    // Not part of any message: the renderer leaves it out, and the dispatcher appends it once at
    // the end when the caller asks for an assistant opening.
    const char * closing;
};

// The role is copied into the text exactly as the caller gave it, so unknown roles are written
// too. In chatml a user message "Hi" becomes "<|im_start|>user\nHi<|im_end|>\n".
static const std::map<llm_chat_template, role_named_layout> ROLE_NAMED_LAYOUTS = {
    { LLM_CHAT_TEMPLATE_CHATML,    { "", "<|im_start|>", "\n", "<|im_end|>\n", false, "<|im_start|>assistant\n" } },
    { LLM_CHAT_TEMPLATE_PHI_3,     { "", "<|", "|>\n", "<|end|>\n", false, "<|assistant|>\n" } },
    { LLM_CHAT_TEMPLATE_ZEPHYR,    { "", "<|", "|>\n", "<|endoftext|>\n", false, "<|assistant|>\n" } },
    { LLM_CHAT_TEMPLATE_ORVIK_3,   { "", "<|start_header_id|>", "<|end_header_id|>\n\n", "<|eot_id|>", true,
                                     "<|start_header_id|>assistant<|end_header_id|>\n\n" } },
    { LLM_CHAT_TEMPLATE_CHATGML_3, { "[gMASK]sop", "<|", "|>\n ", "", false, "<|assistant|>" } },
    { LLM_CHAT_TEMPLATE_CHATGML_4, { "[gMASK]<sop>", "<|", "|>\n", "", false, "<|assistant|>" } },
};

// Layouts that wrap a message's content in a prefix and a suffix chosen by its role:
// a role without a row of its own takes the row with a null role, and adds nothing
// when there is none.
struct role_wrap {
    // A null role matches everything, so its row must come last in the list; rows after it would
    // not be reached.
    const char * role;
    const char * prefix;
    const char * suffix;
};

struct role_wrapped_layout {
    std::vector<role_wrap> wraps;
    bool                   trim_content;
    const char *           closing;
};

// The literal is split because a hex escape swallows every hex digit after it: the "e" of "end"
// would otherwise be read as part of "\x9c".
static const char * const DEEPSEEK_2_EOS = "<\xef\xbd\x9c" "end\xe2\x96\x81" "of\xe2\x96\x81" "sentence\xef\xbd\x9c>"; // "<｜end▁of▁sentence｜>"

// An empty closing belongs to kinds whose user suffix already hands over to the assistant: in
// rwkv-world a user message "Hi" gives "User: Hi\n\nAssistant:". Kinds without a null row, such as
// vicuna, skip messages of roles they do not list, while mistral-v7 uses its null row to write any
// other role as a reply.
static const std::map<llm_chat_template, role_wrapped_layout> ROLE_WRAPPED_LAYOUTS = {
    { LLM_CHAT_TEMPLATE_MISTRAL_V7,
      { { { "system", "[SYSTEM_PROMPT] ", "[/SYSTEM_PROMPT]" }, { "user", "[INST] ", "[/INST]" }, { nullptr, " ", "</s>" } },
        false, "" } },
    { LLM_CHAT_TEMPLATE_VICUNA,
      { { { "system", "", "\n\n" }, { "user", "USER: ", "\n" }, { "assistant", "ASSISTANT: ", "</s>\n" } },
        false, "ASSISTANT:" } },
    { LLM_CHAT_TEMPLATE_VICUNA_ORCA,
      { { { "system", "SYSTEM: ", "\n" }, { "user", "USER: ", "\n" }, { "assistant", "ASSISTANT: ", "</s>\n" } },
        false, "ASSISTANT:" } },
    { LLM_CHAT_TEMPLATE_DEEPSEEK,
      { { { "system", "", "" }, { "user", "### Instruction:\n", "\n" }, { "assistant", "### Response:\n", "\n<|EOT|>\n" } },
        false, "### Response:\n" } },
    { LLM_CHAT_TEMPLATE_DEEPSEEK_2,
      { { { "system", "", "\n\n" }, { "user", "User: ", "\n\n" }, { "assistant", "Assistant: ", DEEPSEEK_2_EOS } },
        false, "Assistant:" } },
    { LLM_CHAT_TEMPLATE_COMMAND_R,
      { { { "system", "<|START_OF_TURN_TOKEN|><|SYSTEM_TOKEN|>", "<|END_OF_TURN_TOKEN|>" },
          { "user", "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>", "<|END_OF_TURN_TOKEN|>" },
          { "assistant", "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>", "<|END_OF_TURN_TOKEN|>" } },
        true, "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>" } },
    { LLM_CHAT_TEMPLATE_MINICPM,
      { { { "user", "<\xe7\x94\xa8\xe6\x88\xb7>", "<AI>" }, { nullptr, "", "" } }, true, "" } }, // "<用户>"
    { LLM_CHAT_TEMPLATE_EXAONE_3,
      { { { "system", "[|system|]", "[|endofturn|]\n" }, { "user", "[|user|]", "\n" },
          { "assistant", "[|assistant|]", "[|endofturn|]\n" } },
        true, "[|assistant|]" } },
    { LLM_CHAT_TEMPLATE_RWKV_WORLD,
      { { { "user", "User: ", "\n\nAssistant:" }, { nullptr, "", "\n\n" } }, false, "" } },
};

static void render_role_named(const role_named_layout & layout, const chat_list & chat, std::string & out) {
    out += layout.preamble;
    for (const orvik_chat_message * m : chat) {
        // The std::string comes first so that the additions join text; two bare char pointers
        // cannot be added.
        out += std::string(layout.open) + m->role + layout.between;
        out += layout.trim_content ? trim(m->content) : std::string(m->content);
        out += layout.close;
    }
}

static void render_role_wrapped(const role_wrapped_layout & layout, const chat_list & chat, std::string & out) {
    for (const orvik_chat_message * m : chat) {
        const role_wrap * wrap = nullptr;
        for (const role_wrap & w : layout.wraps) {
            // The null test must precede strcmp, which may not be given a null pointer.
            if (w.role == nullptr || strcmp(w.role, m->role) == 0) {
                wrap = &w;
                break;
            }
        }
        if (wrap == nullptr) {
            continue;
        }
        out += wrap->prefix;
        out += layout.trim_content ? trim(m->content) : std::string(m->content);
        out += wrap->suffix;
    }
}

// Renders the chat as one kind and returns the size in bytes, or -1 for a kind that no map or case
// handles. The text is built in a local string, so dest keeps its old content on failure.
int32_t orvik_chat_apply_template_internal(llm_chat_template tmpl, const chat_list & chat, std::string & dest,
                                           bool add_ass) {
    std::string out;
    // the closing appended after every message when add_ass is set; empty for kinds without one
    std::string closing;

    const auto named   = ROLE_NAMED_LAYOUTS.find(tmpl);
    const auto wrapped = ROLE_WRAPPED_LAYOUTS.find(tmpl);
    // The maps are consulted before the switch, so a case added there for a kind that also has a
    // map row would not run.
    if (named != ROLE_NAMED_LAYOUTS.end()) {
        render_role_named(named->second, chat, out);
        closing = named->second.closing;
    } else if (wrapped != ROLE_WRAPPED_LAYOUTS.end()) {
        render_role_wrapped(wrapped->second, chat, out);
        closing = wrapped->second.closing;
    } else {
        switch (tmpl) {
            case LLM_CHAT_TEMPLATE_MISTRAL_V1:
            case LLM_CHAT_TEMPLATE_MISTRAL_V3:
            case LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN:
                // No closing is set for this group or the next: "[/INST]" at the end of a user
                // message already marks where the reply starts, and add_ass changes nothing.
                render_mistral(tmpl, chat, out);
                break;
            case LLM_CHAT_TEMPLATE_ORVIK_2:
            case LLM_CHAT_TEMPLATE_ORVIK_2_SYS:
            case LLM_CHAT_TEMPLATE_ORVIK_2_SYS_BOS:
            case LLM_CHAT_TEMPLATE_ORVIK_2_SYS_STRIP:
                render_orvik2(tmpl, chat, out);
                break;
            case LLM_CHAT_TEMPLATE_MONARCH:
                // The list holds the address of each message, so comparing with front() finds the
                // first position even when two messages have equal text. User "Hi" and assistant
                // "Yo" give "user\nHi</s>\n<s>assistant\nYo</s>\n".
                for (const orvik_chat_message * m : chat) {
                    // every message but the first opens with a BOS text
                    const std::string bos = m == chat.front() ? "" : "<s>";
                    out += bos + m->role + "\n" + m->content + "</s>\n";
                }
                closing = "<s>assistant\n";
                break;
            case LLM_CHAT_TEMPLATE_GEMMA:
                render_gemma(chat, out);
                closing = "<start_of_turn>model\n";
                break;
            case LLM_CHAT_TEMPLATE_ORION:
                render_orion(chat, out);
                break;
            case LLM_CHAT_TEMPLATE_OPENCHAT:
                for (const orvik_chat_message * m : chat) {
                    // A copy, since its first letter is changed below: user "Hi" gives "GPT4
                    // Correct User: Hi<|end_of_turn|>".
                    std::string role = m->role;
                    if (role == "system") {
                        out += std::string(m->content) + "<|end_of_turn|>";
                    } else {
                        // only ASCII a to z are raised, whatever the locale
                        if (!role.empty() && role[0] >= 'a' && role[0] <= 'z') {
                            role[0] = (char) (role[0] - 'a' + 'A');
                        }
                        out += "GPT4 Correct " + role + ": " + m->content + "<|end_of_turn|>";
                    }
                }
                closing = "GPT4 Correct Assistant:";
                break;
            case LLM_CHAT_TEMPLATE_GRANITE:
                for (const orvik_chat_message * m : chat) {
                    const std::string role = m->role;
                    out += "<|start_of_role|>" + role + "<|end_of_role|>";
                    // The role name itself is still written in full in the header; the extra
                    // marker goes between header and content.
                    if (role == "assistant_tool_call") {
                        out += "<|tool_call|>";
                    }
                    out += std::string(m->content) + "<|end_of_text|>\n";
                }
                closing = "<|start_of_role|>assistant<|end_of_role|>\n";
                break;
            case LLM_CHAT_TEMPLATE_GIGACHAT:
                render_gigachat(chat, out);
                closing = "assistant<|role_sep|>";
                break;
            default:
                return -1;
        }
    }

    if (add_ass) {
        out += closing;
    }
    dest = std::move(out);
    // Read from dest because out has been moved from and its size can no longer be relied on.
    return (int32_t) dest.size();
}

// ---- public calls ---------------------------------------------------------------

// The model's stored template is read into a fixed buffer of this size, so at most
// 2047 of its bytes take part in the detection.
static constexpr size_t ORVIK_CHAT_MODEL_TEMPLATE_MAX = 2048;

// Formats n_msg messages into buf and returns the full size of the text, whether or not it fitted,
// or -1 when the template is not recognised. Each role and content must be a zero-terminated
// string. A null tmpl means the model's own template, and only then is model needed.
int32_t orvik_chat_apply_template(const struct orvik_model * model, const char * tmpl,
                                  const struct orvik_chat_message * chat, size_t n_msg, bool add_ass, char * buf,
                                  int32_t length) {
    // The null check is required because a std::string may not be built from a null pointer.
    std::string curr_tmpl(tmpl == nullptr ? "" : tmpl);
    if (tmpl == nullptr) {
        VEXO_ASSERT(model != nullptr);
        std::vector<char> model_template(ORVIK_CHAT_MODEL_TEMPLATE_MAX, 0);
        const int32_t res = orvik_model_meta_val_str(model, "tokenizer.chat_template", model_template.data(),
                                                     model_template.size());
        if (res < 0) {
            // A negative result leads to the chatml name, which the table lookup below then finds.
            curr_tmpl = "chatml";
        } else {
            // the whole zero-padded buffer: it never equals a table name, so a model's
            // template is always recognised by its markers
            curr_tmpl = std::string(model_template.data(), model_template.size());
        }
    }

    chat_list chat_vec;
    chat_vec.reserve(n_msg);
    for (size_t i = 0; i < n_msg; i++) {
        // Only addresses are stored, so the caller's array must stay in place until the call
        // returns.
        chat_vec.push_back(&chat[i]);
    }

    // Names go first because most carry no marker: "gemma", for example, would come out of the
    // detection as unknown.
    const auto named = LLM_CHAT_TEMPLATES.find(curr_tmpl);
    const llm_chat_template kind =
        named != LLM_CHAT_TEMPLATES.end() ? named->second : orvik_chat_detect_template(curr_tmpl);
    if (kind == LLM_CHAT_TEMPLATE_UNKNOWN) {
        return -1;
    }

    std::string formatted;
    const int32_t res = orvik_chat_apply_template_internal(kind, chat_vec, formatted, add_ass);
    if (res < 0) {
        return res;
    }
    // For a text of 10 bytes, a length of 16 leaves 6 zeros behind it, a length of 10 leaves none,
    // and a length of 4 copies only the first 4 bytes. A null buf or a length of 0 just measures.
    if (buf != nullptr && length > 0) {
        // strncpy semantics: zero padding when shorter, no terminating zero when it fills the buffer
        strncpy(buf, formatted.c_str(), (size_t) length);
    }
    // A result greater than length tells the caller that the text was cut and how large a buffer
    // to retry with; a result equal to length means it is complete but has no terminating zero.
    return res;
}

// Writes at most len names, in the map's sorted order, and returns the total number of names, so a
// call with len 0 tells how large the array must be. The pointers refer to the table's own keys:
// the caller must not free them.
int32_t orvik_chat_builtin_templates(const char ** output, size_t len) {
    auto it = LLM_CHAT_TEMPLATES.begin();
    for (size_t i = 0; i < std::min(len, LLM_CHAT_TEMPLATES.size()); i++) {
        output[i] = it->first.c_str();
        ++it;
    }
    return (int32_t) LLM_CHAT_TEMPLATES.size();
}
