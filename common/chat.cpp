// Chat-template helpers: the library's formatting call wrapped into strings,
// the incremental form used for each turn of conversation mode, the example
// conversation and the template check of the chat-template option.
#include "chat.h"

#include <stdexcept>

namespace {

// The library's view of the messages; it points into chat and lives no longer.
std::vector<orvik_chat_message> chat_view(const std::vector<common_chat_msg> & chat) {
    std::vector<orvik_chat_message> view;
    view.reserve(chat.size());
    for (const common_chat_msg & msg : chat) {
        view.push_back({ msg.role.c_str(), msg.content.c_str() });
    }
    return view;
}

} // namespace

bool common_chat_verify_template(const std::string & tmpl) {
    const orvik_chat_message chat[] = { { "user", "test" } };
    const int32_t res = orvik_chat_apply_template(nullptr, tmpl.c_str(), chat, 1, true, nullptr, 0);
    return res >= 0;
}

std::string common_chat_apply_template(const struct orvik_model * model, const std::string & tmpl,
                                       const std::vector<common_chat_msg> & msgs, bool add_ass) {
    const std::vector<orvik_chat_message> chat = chat_view(msgs);

    // a first guess at the length; the library answers the exact one
    int32_t alloc_size = 0;
    for (const common_chat_msg & msg : msgs) {
        alloc_size += (int32_t) ((msg.role.size() + msg.content.size()) * 1.25);
    }

    const orvik_model * fmt_model = model;
    const char *        ptr_tmpl  = tmpl.empty() ? nullptr : tmpl.c_str();
    std::vector<char>   buf((size_t) alloc_size, '\0');

    int32_t res = orvik_chat_apply_template(fmt_model, ptr_tmpl, chat.data(), chat.size(), add_ass, buf.data(),
                                            (int32_t) buf.size());
    if (res < 0) {
        if (ptr_tmpl != nullptr) {
            throw std::runtime_error("this custom template is not supported");
        }
        // the model's own template is one the library cannot use: format as chatml
        fmt_model = nullptr;
        ptr_tmpl  = "chatml";
        res = orvik_chat_apply_template(fmt_model, ptr_tmpl, chat.data(), chat.size(), add_ass, buf.data(),
                                        (int32_t) buf.size());
    }

    if ((size_t) res > buf.size()) {
        buf.resize((size_t) res, '\0');
        res = orvik_chat_apply_template(fmt_model, ptr_tmpl, chat.data(), chat.size(), add_ass, buf.data(),
                                        (int32_t) buf.size());
    }
    return std::string(buf.data(), (size_t) res);
}

std::string common_chat_format_single(const struct orvik_model * model, const std::string & tmpl,
                                      const std::vector<common_chat_msg> & past_msg, const common_chat_msg & new_msg,
                                      bool add_ass) {
    std::string       result;
    const std::string fmt_past_msg =
        past_msg.empty() ? "" : common_chat_apply_template(model, tmpl, past_msg, false);

    // the line feed that ends the past text is kept in front of the new turn
    if (add_ass && !fmt_past_msg.empty() && fmt_past_msg.back() == '\n') {
        result += "\n";
    }

    std::vector<common_chat_msg> chat_new(past_msg);
    chat_new.push_back(new_msg);
    const std::string fmt_new_msg = common_chat_apply_template(model, tmpl, chat_new, add_ass);

    // a template that rewrites earlier turns can make the longer conversation the shorter
    // text; then the whole new text is the answer
    if (fmt_new_msg.size() < fmt_past_msg.size()) {
        return result + fmt_new_msg;
    }
    return result + fmt_new_msg.substr(fmt_past_msg.size());
}

std::string common_chat_format_example(const struct orvik_model * model, const std::string & tmpl) {
    const std::vector<common_chat_msg> msgs = {
        { "system",    "You are a helpful assistant" },
        { "user",      "Hello"                       },
        { "assistant", "Hi there"                    },
        { "user",      "How are you?"                },
    };
    return common_chat_apply_template(model, tmpl, msgs, true);
}
