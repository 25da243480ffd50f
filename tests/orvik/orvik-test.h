// Small helpers of the inference library's tests: the log capture made for its
// log setter, the message of a thrown exception, and a forked child for tests
// that change process-wide limits.
#pragma once

#include "orvik.h"
#include "support/log-capture.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvik_test {

// Records the log of both libraries while it lives.
using log_capture = test_support::basic_log_capture<orvik_log_set>;

// Drops the log of both libraries outside every capture, for the whole test binary.
using quiet_log_environment = test_support::quiet_log_environment<orvik_log_set>;

// A progress callback that prints nothing and lets the load go on.
inline bool quiet_progress(float, void *) {
    return true;
}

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
