// Small helpers of the inference library's tests: a capture of the log text,
// the message of a thrown exception, and a forked child for tests that change
// process-wide limits.
#pragma once

#include "orvik.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvik_test {

// Collects the libraries' log text while it lives; restores the default writers on exit.
class log_capture {
public:
    log_capture() { orvik_log_set(record, this); }
    ~log_capture() { orvik_log_set(nullptr, nullptr); }
    log_capture(const log_capture &)             = delete;
    log_capture & operator=(const log_capture &) = delete;

    const std::string & text() const { return text_; }
    void                clear() { text_.clear(); }

private:
    static void record(enum vexo_log_level, const char * text, void * user_data) {
        static_cast<log_capture *>(user_data)->text_ += text;
    }
    std::string text_;
};

// The message of the exception thrown by fn, or "" when none is thrown.
template <typename F> std::string thrown(F fn) {
    try {
        fn();
    } catch (const std::exception & e) {
        return e.what();
    }
    return "";
}

// Runs fn in a forked child (so that limits and locks stay there) and returns what
// it wrote to the pipe; the child's exit status must be 0.
template <typename F> std::string in_child(F fn) {
    int fds[2];
    if (pipe(fds) != 0) {
        return "pipe failed";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string out = fn();
        const ssize_t     n   = write(fds[1], out.data(), out.size());
        _exit(n == (ssize_t) out.size() ? 0 : 1);
    }
    close(fds[1]);
    std::string out;
    char        buf[512];
    ssize_t     n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
        out.append(buf, (size_t) n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return out;
}

} // namespace orvik_test
