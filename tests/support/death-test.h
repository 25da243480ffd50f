// Watching a fatal error: the death-test style of every test binary that
// includes this, the step that keeps the backtrace from attaching a debugger,
// the regexes of a failed VEXO_ASSERT (and calls that must fail one) and of
// one VEXO_ABORT site, and a forked child whose output is kept for parsing.
#pragma once

#include "vexo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

// Death tests re-execute the test binary ("threadsafe"), so each child starts
// from a clean process: the pools' threads make a plain fork unsafe.
inline void threadsafe_death_tests() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
}

// Sets the style when the tests start: gtest's flags are constructed at
// start-up in an order a header cannot rely on, and a flag assigned during
// static initialisation would be overwritten by the library's own.
class threadsafe_death_test_style : public testing::Environment {
public:
    void SetUp() override { threadsafe_death_tests(); }
};
inline testing::Environment * const death_test_environment =
    testing::AddGlobalTestEnvironment(new threadsafe_death_test_style);

// Call first inside every fatal statement: the backtrace would otherwise fork
// a debugger found on PATH and attach it to the test; with none on the path
// the dying process prints its own stack instead.
inline void no_debugger() {
    setenv("PATH", "/nonexistent", 1);
}

// text with every character that means something in a regex escaped.
inline std::string regex_escape(const std::string & text) {
    std::string re;
    for (char c : text) {
        if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) {
            re += '\\';
        }
        re += c;
    }
    return re;
}

// The report of a failed VEXO_ASSERT(condition), as a death-test regex.
inline std::string assert_regex(const std::string & condition) {
    return "VEXO_ASSERT\\(" + regex_escape(condition) + "\\) failed";
}

// A call that must stop with a failed VEXO_ASSERT(condition).
struct assert_case {
    std::string           condition;
    std::function<void()> call;
};

// Makes each case's call in a death test of its own.
inline void expect_failed_asserts(const std::vector<assert_case> & cases) {
    for (const assert_case & c : cases) {
        EXPECT_DEATH({ no_debugger(); c.call(); }, assert_regex(c.condition)) << c.condition;
    }
}

// The report "<file>:<line>: <message>" of a VEXO_ABORT in one source file
// (its path from the top of the tree, as the build prints it), whatever its
// line, as a death-test regex: it tells that site from the others that print
// the same message.
inline std::string abort_site_regex(const std::string & file, const std::string & message) {
    return regex_escape(file) + ":[0-9]+: " + regex_escape(message);
}

// For death tests: each log message goes to stderr as "[log <level>] <text>",
// so the expected output can pin the level as well as the text.
inline void log_tagged_to_stderr(vexo_log_level level, const char * text, void * /*user_data*/) {
    fprintf(stderr, "[log %d] %s", (int) level, text);
}

// How a forked child ended and what it wrote.
struct child_result {
    pid_t       pid = -1;
    int         wait_status = 0;
    std::string output;

    bool killed_by(int sig) const { return WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == sig; }
};

// Runs fn in a forked child whose stdout and stderr both go to one temporary
// file (stdout fully buffered, as it is for a file) and returns how the child
// ended and what it wrote.
inline child_result run_in_child(const std::function<void()> & fn) {
    child_result result;

    char path[] = "/tmp/vexo-test-child-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        ADD_FAILURE() << "mkstemp failed";
        return result;
    }
    unlink(path);

    // nothing buffered in the parent may reach the child's file
    fflush(stdout);
    fflush(stderr);

    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        close(fd);
        setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
        fn();
        fflush(stdout);
        _exit(0);
    }
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        close(fd);
        return result;
    }
    result.pid = pid;
    waitpid(pid, &result.wait_status, 0);

    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        result.output.append(buf, (size_t) n);
    }
    close(fd);
    return result;
}

// The lines of a child's output, without their line ends.
inline std::vector<std::string> split_lines(const std::string & text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace test_support
