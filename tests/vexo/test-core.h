// Fixtures shared by the tensor core's tests: owning contexts, a log capture,
// and the means to watch a fatal error (death tests, or a forked child whose
// output is kept for parsing).
#pragma once

#include "vexo-impl.h"
#include "vexo.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define VEXO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXO_TEST_ASAN 1
#endif
#endif
#ifndef VEXO_TEST_ASAN
#define VEXO_TEST_ASAN 0
#endif

namespace vexo_test {

// Death tests re-execute the test binary ("threadsafe"), so each child starts
// from a clean process. Set from an environment, because gtest's flags are
// constructed at start-up in an order this header cannot rely on.
class threadsafe_death_tests : public testing::Environment {
public:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
inline testing::Environment * const death_test_environment =
    testing::AddGlobalTestEnvironment(new threadsafe_death_tests);

// The report of a failed VEXO_ASSERT(condition), as a death-test regex.
inline std::string assert_regex(const std::string & condition) {
    std::string re = "VEXO_ASSERT\\(";
    for (char c : condition) {
        if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) {
            re += '\\';
        }
        re += c;
    }
    return re + "\\) failed";
}

struct context_deleter {
    void operator()(vexo_context * ctx) const { vexo_free(ctx); }
};
using context_ptr = std::unique_ptr<vexo_context, context_deleter>;

inline context_ptr new_context(size_t mem_size, bool no_alloc = false, void * mem_buffer = nullptr) {
    vexo_init_params params = {};
    params.mem_size   = mem_size;
    params.mem_buffer = mem_buffer;
    params.no_alloc   = no_alloc;
    return context_ptr(vexo_init(params));
}

// Byte offset of p from the start of the context's arena.
inline size_t arena_offset(const vexo_context * ctx, const void * p) {
    return (size_t) ((const char *) p - (const char *) ctx->mem_buffer);
}

// Collects every log message while alive; restores the default sink after.
class log_capture {
public:
    struct message {
        vexo_log_level level;
        std::string    text;
    };

    log_capture() { vexo_log_set(&log_capture::callback, this); }
    ~log_capture() { vexo_log_set(nullptr, nullptr); }
    log_capture(const log_capture &) = delete;
    log_capture & operator=(const log_capture &) = delete;

    const std::vector<message> & messages() const { return messages_; }

private:
    static void callback(vexo_log_level level, const char * text, void * user_data) {
        static_cast<log_capture *>(user_data)->messages_.push_back({ level, text });
    }

    std::vector<message> messages_;
};

// For death tests: each log message goes to stderr as "[log <level>] <text>",
// so the expected output can pin the level as well as the text.
inline void log_tagged_to_stderr(vexo_log_level level, const char * text, void * /*user_data*/) {
    fprintf(stderr, "[log %d] %s", (int) level, text);
}

// Call first inside every fatal statement: the backtrace would otherwise fork
// a debugger found on PATH and attach it to the test.
inline void no_debugger() {
    setenv("PATH", "/nonexistent", 1);
}

// Runs fn in a forked child whose stdout and stderr both go to one temporary
// file (stdout fully buffered, as it is for a file) and returns how the child
// ended and what it wrote.
struct child_result {
    pid_t       pid = -1;
    int         wait_status = 0;
    std::string output;

    bool killed_by(int sig) const { return WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == sig; }
};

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

} // namespace vexo_test
