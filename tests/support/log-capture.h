// The log of the libraries as the tests see it: a capture that records every
// message (level, text and the user data it came with) while it lives, with the
// queries the tests ask of it, and a test environment that keeps the messages
// outside every capture quiet.
//
// The capture is made for one library's log setter: the tensor library's tests
// install it with vexo_log_set, the inference library's with orvik_log_set
// (which routes the tensor library's messages to the same place):
//
//     using log_capture = test_support::basic_log_capture<orvik_log_set>;
#pragma once

#include "vexo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace test_support {

struct log_message {
    vexo_log_level level;
    std::string    text;
    void *         user_data;
};

using log_setter = void (*)(vexo_log_callback log_callback, void * user_data);

// Records every message while it lives. Captures nest: when one ends, the capture it
// interrupted gets the messages again, or, outside every capture, the writer set by
// keep_outside (the default writers unless one was set).
template <log_setter set_log> class basic_log_capture {
public:
    using message = log_message;

    basic_log_capture() : outer_(active()) {
        active() = this;
        set_log(record, this);
    }
    ~basic_log_capture() {
        active() = outer_;
        if (outer_ != nullptr) {
            set_log(record, outer_);
        } else {
            set_log(outside(), nullptr);
        }
    }
    basic_log_capture(const basic_log_capture &)             = delete;
    basic_log_capture & operator=(const basic_log_capture &) = delete;

    const std::vector<message> & messages() const { return messages_; }
    void                         clear() { messages_.clear(); }

    // Every message, one after another.
    std::string all() const {
        std::string out;
        for (const message & m : messages_) {
            out += m.text;
        }
        return out;
    }

    // The messages of one level, one after another.
    std::string at_level(vexo_log_level level) const {
        std::string out;
        for (const message & m : messages_) {
            if (m.level == level) {
                out += m.text;
            }
        }
        return out;
    }

    // Whether some message of the level (any level for VEXO_LOG_LEVEL_NONE) contains the text.
    bool has(const std::string & text, vexo_log_level level = VEXO_LOG_LEVEL_NONE) const {
        for (const message & m : messages_) {
            if ((level == VEXO_LOG_LEVEL_NONE || m.level == level) && m.text.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Every message that starts with prefix, in order.
    std::vector<std::string> starting_with(const std::string & prefix) const {
        std::vector<std::string> out;
        for (const message & m : messages_) {
            if (m.text.compare(0, prefix.size(), prefix) == 0) {
                out.push_back(m.text);
            }
        }
        return out;
    }

    // The writer of the messages outside every capture; null for the default writers.
    static void keep_outside(vexo_log_callback writer) {
        outside() = writer;
        if (active() == nullptr) {
            set_log(writer, nullptr);
        }
    }

private:
    static basic_log_capture *& active() {
        static basic_log_capture * current = nullptr;
        return current;
    }
    static vexo_log_callback & outside() {
        static vexo_log_callback writer = nullptr;
        return writer;
    }

    static void record(vexo_log_level level, const char * text, void * user_data) {
        static_cast<basic_log_capture *>(user_data)->messages_.push_back({ level, text, user_data });
    }

    basic_log_capture *  outer_;
    std::vector<message> messages_;
};

// For the whole test binary, the messages outside every capture are dropped (errors
// go to stderr with keep_errors), so that the loads and contexts of the tests do not
// fill their output.
template <log_setter set_log> class quiet_log_environment : public testing::Environment {
public:
    explicit quiet_log_environment(bool keep_errors = false) : keep_errors_(keep_errors) {}

    void SetUp() override { basic_log_capture<set_log>::keep_outside(keep_errors_ ? errors_only : nothing); }
    void TearDown() override { basic_log_capture<set_log>::keep_outside(nullptr); }

private:
    static void nothing(vexo_log_level, const char *, void *) {}
    static void errors_only(vexo_log_level level, const char * text, void *) {
        if (level == VEXO_LOG_LEVEL_ERROR) {
            fputs(text, stderr);
        }
    }

    bool keep_errors_;
};

} // namespace test_support
