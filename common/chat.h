// Chat-template helpers of the application: a conversation formatted into a
// string (with the buffer grown to the library's answer and a fallback for a
// model template the library cannot use), the text one new message adds to a
// conversation, the example conversation shown at start-up, and the check of a
// template given on the command line.
#pragma once

#include "common.h"
#include "orvik.h"

#include <string>
#include <vector>

// Whether the library can use the template (a name or a template text).
bool common_chat_verify_template(const std::string & tmpl);

// The conversation in the template tmpl (empty: the model's own); a model template the
// library cannot use falls back to "chatml", a given one it cannot use throws
// std::runtime_error. add_ass ends the text with the opening of the assistant's turn.
std::string common_chat_apply_template(const struct orvik_model * model, const std::string & tmpl,
                                       const std::vector<common_chat_msg> & chat, bool add_ass);

// The text that new_msg adds to the formatting of past_msg.
std::string common_chat_format_single(const struct orvik_model * model, const std::string & tmpl,
                                      const std::vector<common_chat_msg> & past_msg, const common_chat_msg & new_msg,
                                      bool add_ass);

// A short fixed conversation (system, user, assistant, user) in the template, ready for the reply.
std::string common_chat_format_example(const struct orvik_model * model, const std::string & tmpl);
