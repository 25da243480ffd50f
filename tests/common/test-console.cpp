// The interactive console: the plain reader and the line editor fed through a
// file, a pseudo-terminal for the terminal modes, the terminal device and the
// cursor queries, and the colour codes of each display.
//
// Every case runs in a forked child that has left its session, so it has no
// controlling terminal and the console cannot reach the terminal of whoever
// runs the tests; the child reports each readline answer through a file.

#include "console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct read_result {
    std::string line;
    bool        more;

    bool operator==(const read_result & o) const { return line == o.line && more == o.more; }
};

std::ostream & operator<<(std::ostream & os, const read_result & r) {
    std::string shown;
    for (char c : r.line) {
        if (c == '\n') {
            shown += "\\n";
        } else {
            shown += c;
        }
    }
    return os << "{\"" << shown << "\", " << (r.more ? "true" : "false") << "}";
}

int temp_fd() {
    char    path[] = "/tmp/orvik-console-XXXXXX";
    const int fd   = mkstemp(path);
    if (fd < 0) {
        std::abort();
    }
    unlink(path);
    return fd;
}

std::string read_fd(int fd) {
    std::string s;
    lseek(fd, 0, SEEK_SET);
    char    buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        s.append(buf, (size_t) n);
    }
    return s;
}

void write_all(int fd, const std::string & s) {
    size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n <= 0) {
            return;
        }
        done += (size_t) n;
    }
}

// Reports of the child: each answer as a flag byte, a length line and the text.
void put_result(int fd, const read_result & r) {
    write_all(fd, std::string(1, r.more ? '1' : '0') + std::to_string(r.line.size()) + "\n" + r.line);
}

std::vector<read_result> parse_results(const std::string & s) {
    std::vector<read_result> out;
    size_t                   pos = 0;
    while (pos < s.size()) {
        const bool   more = s[pos] == '1';
        const size_t nl   = s.find('\n', pos);
        const size_t len  = std::stoul(s.substr(pos + 1, nl - pos - 1));
        out.push_back({ s.substr(nl + 1, len), more });
        pos = nl + 1 + len;
    }
    return out;
}

struct child_run {
    std::vector<read_result> results;
    std::string              output;  // what the console wrote to standard output
    int                      status = -1;
};

// Runs body in a child without a controlling terminal, with input as its
// standard input (a file) and standard output going to a file.
child_run run_child(const std::string & input, const std::function<void(int results_fd)> & body) {
    const int in_fd      = temp_fd();
    const int out_fd     = temp_fd();
    const int results_fd = temp_fd();
    write_all(in_fd, input);
    lseek(in_fd, 0, SEEK_SET);

    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        setenv("LC_ALL", "C.UTF-8", 1);
        dup2(in_fd, STDIN_FILENO);
        dup2(out_fd, STDOUT_FILENO);
        body(results_fd);
        fflush(stdout);
        _exit(0);
    }
    child_run run;
    waitpid(pid, &run.status, 0);
    run.results = parse_results(read_fd(results_fd));
    run.output  = read_fd(out_fd);
    close(in_fd);
    close(out_fd);
    close(results_fd);
    return run;
}

// Calls readline once per entry of multiline, reporting each answer.
child_run run_readline(const std::string & input, bool simple, bool colors, const std::vector<bool> & multiline) {
    return run_child(input, [&](int results_fd) {
        console::init(simple, colors);
        for (bool ml : multiline) {
            read_result r;
            r.more = console::readline(r.line, ml);
            put_result(results_fd, r);
        }
        console::cleanup();
    });
}

struct readline_case {
    const char *             name;
    std::string              input;
    std::vector<bool>        multiline;
    std::vector<read_result> expected;
};

TEST(Console, SimpleReader) {
    const readline_case cases[] = {
        { "plain line", "abc\n", { false }, { { "abc\n", false } } },
        { "multiline stays on", "abc\n", { true }, { { "abc\n", true } } },
        { "backslash inverts", "abc\\\n", { false }, { { "abc\n", true } } },
        { "backslash inverts back", "abc\\\n", { true }, { { "abc\n", false } } },
        { "slash ends without line feed", "abc/\n", { true }, { { "abc", false } } },
        { "empty line", "\n", { false }, { { "\n", false } } },
        { "end of input", "", { true }, { { "", false } } },
        { "last line without line feed", "last", { true, true }, { { "last\n", true }, { "", false } } },
        { "lines in turn",
          "one\\\ntwo\n",
          { false, true },
          { { "one\n", true }, { "two\n", true } } },
    };
    for (const auto & c : cases) {
        const child_run run = run_readline(c.input, true, false, c.multiline);
        EXPECT_EQ(run.results, c.expected) << c.name;
        EXPECT_EQ(run.output, "") << c.name;
    }
}

struct editor_case {
    const char *      name;
    std::string       input;
    bool              multiline;
    read_result       expected;
    const char *      echo;  // what the editor draws, colours off
};

TEST(Console, EditorLines) {
    const editor_case cases[] = {
        { "plain line", "abc\n", false, { "abc\n", false }, "abc\n" },
        { "carriage return ends the line", "abc\r", true, { "abc\n", true }, "abc\n" },
        { "backslash continues", "abc\\\n", false, { "abc\n", true }, "abc\\\b\\\b \b\n" },
        { "backslash ends multiline", "abc\\\n", true, { "abc\n", false }, "abc\\\b\\\b \b\n" },
        { "slash ends without line feed", "abc/\n", true, { "abc", false }, "abc/\b/\b \b" },
        { "blank and slash give nothing", " /\n", true, { "", false }, " /\b/\b \b\b" },
        { "marker followed by text is text", "a\\b\n", false, { "a\\b\n", false }, "a\\\b\\\b\\b\n" },
        { "backspace on empty line", "\x7f\bx\n", false, { "x\n", false }, "x\n" },
        { "backspace over a two-byte character", "a\xc3\xa9\x7f\n", false, { "a\n", false }, "a\xc3\xa9\b \b\n" },
        { "backspace over a wide character", "\xe4\xb8\xad\b\n", false, { "\n", false }, "\xe4\xb8\xad\b \b\b \b\n" },
        { "combining mark goes with its base",
          "xe\xcc\x81\x7f\n",
          false,
          { "x\n", false },
          "xe\xcc\x81\b \b\n" },
        { "arrow key adds nothing", "a\x1b[Ab\n", false, { "ab\n", false }, "ab\n" },
        { "function key adds nothing", "a\x1b[15~b\n", false, { "ab\n", false }, "ab\n" },
        { "ctrl-d on empty line", "\x04", true, { "", false }, "" },
        { "ctrl-d keeps the text without line feed", "ab\x04", true, { "ab", false }, "ab" },
        { "end of input", "", true, { "", false }, "" },
    };
    for (const auto & c : cases) {
        const child_run run = run_readline(c.input, false, false, { c.multiline });
        ASSERT_EQ(run.results.size(), 1u) << c.name;
        EXPECT_EQ(run.results[0], c.expected) << c.name;
        EXPECT_EQ(run.output, c.echo) << c.name;
    }
}

// With colours on, a marker is drawn in the prompt colour and the typing
// colour returns when more text follows; cleanup resets the colour.
TEST(Console, EditorMarkerColours) {
    const child_run run = run_readline("a\\b\n", false, true, { false });
    ASSERT_EQ(run.results.size(), 1u);
    EXPECT_EQ(run.results[0], (read_result{ "a\\b\n", false }));
    EXPECT_EQ(run.output,
              "\033[1m\033[32m"
              "a\\"
              "\033[33m\b\\"
              "\033[1m\033[32m\b\\"
              "b\n"
              "\033[0m");
}

TEST(Console, DisplayCodes) {
    struct display_case {
        bool         colors;
        const char * expected;
    };
    const display_case cases[] = {
        { false, "" },
        { true, "\033[33m\033[1m\033[32m\033[1m\033[31m\033[0m" },
    };
    for (const auto & c : cases) {
        for (bool simple : { true, false }) {
            const child_run run = run_child("", [&](int) {
                console::init(simple, c.colors);
                console::set_display(console::reset);  // already current: nothing
                console::set_display(console::prompt);
                console::set_display(console::prompt);
                console::set_display(console::user_input);
                console::set_display(console::error);
                console::cleanup();
                console::cleanup();  // nothing left to undo
            });
            EXPECT_EQ(run.output, c.expected) << "colors " << c.colors << " simple " << simple;
        }
    }
}

// A child whose controlling terminal is a pseudo-terminal: init switches its
// input to unbuffered reads without echo and writes through the terminal
// device; cleanup restores the modes. A character the platform gives no width
// (a control character) is measured with two cursor queries, which the parent
// answers, so the backspace after it erases the one cell it took.
TEST(Console, PseudoTerminal) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const int results_fd = temp_fd();
    const int out_fd     = temp_fd();

    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(master);
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        setenv("LC_ALL", "C.UTF-8", 1);
        dup2(slave, STDIN_FILENO);
        dup2(out_fd, STDOUT_FILENO);
        close(slave);

        auto modes = [] {
            struct termios t;
            tcgetattr(STDIN_FILENO, &t);
            return std::string((t.c_lflag & ICANON) ? "canon" : "raw") + ((t.c_lflag & ECHO) ? "+echo" : "-echo");
        };
        const std::string before = modes();
        console::init(false, false);
        const std::string during = modes();
        std::vector<read_result> results;
        for (int i = 0; i < 2; ++i) {
            read_result r;
            r.more = console::readline(r.line, false);
            results.push_back(r);
        }
        console::cleanup();
        const std::string after = modes();
        put_result(results_fd, { before, false });
        put_result(results_fd, { during, false });
        put_result(results_fd, { after, false });
        for (const auto & r : results) {
            put_result(results_fd, r);
        }
        fflush(stdout);
        _exit(0);
    }
    close(slave);

    // typing starts once the child's console has switched echo off, so the
    // terminal itself echoes nothing
    struct termios modes;
    while (tcgetattr(master, &modes) == 0 && (modes.c_lflag & ECHO)) {
        std::this_thread::yield();
    }
    write_all(master, "hi\n\x01\x7fz\n");
    std::string screen;
    int         queries = 0;
    char        buf[256];
    ssize_t     n;
    while ((n = read(master, buf, sizeof(buf))) > 0) {
        screen.append(buf, (size_t) n);
        size_t pos = 0;
        int    seen = 0;
        while ((pos = screen.find("\033[6n", pos)) != std::string::npos) {
            ++seen;
            pos += 4;
        }
        for (; queries < seen; ++queries) {
            write_all(master, queries % 2 == 0 ? "\033[3;5R" : "\033[3;6R");
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    const std::vector<read_result> results = parse_results(read_fd(results_fd));
    const std::string              output  = read_fd(out_fd);
    close(results_fd);
    close(out_fd);

    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[0].line, "canon+echo");
    EXPECT_EQ(results[1].line, "raw-echo");
    EXPECT_EQ(results[2].line, "canon+echo");
    EXPECT_EQ(results[3], (read_result{ "hi\n", false }));
    EXPECT_EQ(results[4], (read_result{ "z\n", false }));
    EXPECT_EQ(queries, 2);
    // everything went through the terminal device, nothing to standard output
    EXPECT_EQ(output, "");
    EXPECT_EQ(screen, "hi\r\n\033[6n\x01\033[6n\b \bz\r\n");
}

// The end of input is reported only once a read meets it, for both readers.
TEST(Console, EndOfInputIsSeenAtTheEndOnly) {
    for (bool simple : { true, false }) {
        const child_run run = run_child("abc\n", [&](int results_fd) {
            console::init(simple, false);
            for (int i = 0; i < 2; ++i) {
                read_result r;
                r.more = console::readline(r.line, false);
                r.line += console::end_of_input() ? "|ended" : "|open";
                put_result(results_fd, r);
            }
            console::cleanup();
        });
        const std::vector<read_result> expected = { { "abc\n|open", false }, { "|ended", false } };
        EXPECT_EQ(run.results, expected) << (simple ? "simple reader" : "editor");
    }
}

// Without a locale in the environment the editor still reads UTF-8: a
// backspace removes the whole two-byte character.
TEST(Console, EditorReadsUtf8WithoutALocaleSetting) {
    const child_run run = run_child("a\xc3\xa9\x7f\n", [&](int results_fd) {
        unsetenv("LC_ALL");
        unsetenv("LANG");
        unsetenv("LC_CTYPE");
        console::init(false, false);
        read_result r;
        r.more = console::readline(r.line, false);
        put_result(results_fd, r);
        console::cleanup();
    });
    const std::vector<read_result> expected = { { "a\n", false } };
    EXPECT_EQ(run.results, expected);
}

// A signal handled while the reader waits (as an interrupt in interactive
// mode is) does not end the input: the line typed afterwards is read.
TEST(Console, ReadInterruptedBySignalGoesOn) {
    for (bool simple : { true, false }) {
        int in_pipe[2];
        ASSERT_EQ(pipe(in_pipe), 0);
        const int results_fd = temp_fd();
        const int out_fd     = temp_fd();
        fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            setsid();
            setenv("LC_ALL", "C.UTF-8", 1);
            dup2(in_pipe[0], STDIN_FILENO);
            dup2(out_fd, STDOUT_FILENO);
            close(in_pipe[1]);
            struct sigaction sa = {};
            sa.sa_handler       = [](int) {};
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = 0; // no restart: the blocked read fails with EINTR
            sigaction(SIGUSR1, &sa, nullptr);
            console::init(simple, false);
            read_result r;
            r.more = console::readline(r.line, false);
            r.line += console::end_of_input() ? "|ended" : "|open";
            put_result(results_fd, r);
            console::cleanup();
            fflush(stdout);
            _exit(0);
        }
        close(in_pipe[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(pid, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        write_all(in_pipe[1], "late line\n");
        close(in_pipe[1]);
        int status = 0;
        waitpid(pid, &status, 0);
        const std::vector<read_result> results = parse_results(read_fd(results_fd));
        close(results_fd);
        close(out_fd);
        const std::vector<read_result> expected = { { "late line\n|open", false } };
        EXPECT_EQ(results, expected) << (simple ? "simple reader" : "editor");
    }
}

} // namespace
