// The application logger: the record format of every level, the console
// routing, the level gate, ordering across threads, ring growth behind a
// blocked worker, the log file, pause and resume.

#include "log.h"

#include "support/death-test.h"
#include "support/temp-files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

std::string read_file(const std::string & path) {
    std::ifstream     in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string read_until_eof(int fd) {
    std::string s;
    char        buf[65536];
    ssize_t     n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        s.append(buf, (size_t) n);
    }
    return s;
}

std::string read_all(FILE * f) {
    fflush(f);
    rewind(f);
    std::string s;
    char        buf[4096];
    size_t      n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        s.append(buf, n);
    }
    return s;
}

// Sends stdout and stderr to two files while it lives; finish() puts them
// back and answers what each received. No test assertion may run in between,
// since its message would land in the files.
class std_capture {
public:
    std_capture() {
        fflush(stdout);
        fflush(stderr);
        saved_out_ = dup(STDOUT_FILENO);
        saved_err_ = dup(STDERR_FILENO);
        out_       = tmpfile();
        err_       = tmpfile();
        dup2(fileno(out_), STDOUT_FILENO);
        dup2(fileno(err_), STDERR_FILENO);
    }
    ~std_capture() { finish(); }

    void finish() {
        if (saved_out_ < 0) {
            return;
        }
        fflush(stdout);
        fflush(stderr);
        dup2(saved_out_, STDOUT_FILENO);
        dup2(saved_err_, STDERR_FILENO);
        close(saved_out_);
        close(saved_err_);
        saved_out_ = saved_err_ = -1;
        out_text_               = read_all(out_);
        err_text_               = read_all(err_);
        fclose(out_);
        fclose(err_);
    }

    const std::string & out() const { return out_text_; }
    const std::string & err() const { return err_text_; }

private:
    int         saved_out_ = -1;
    int         saved_err_ = -1;
    FILE *      out_       = nullptr;
    FILE *      err_       = nullptr;
    std::string out_text_, err_text_;
};

// Puts the process-wide settings that a test changes back as they were.
class LogTest : public ::testing::Test {
protected:
    void TearDown() override {
        common_log_set_verbosity_thold(0);
        common_log * log = common_log_init(1);
        common_log_set_colors(log, false);
        common_log_free(log);
    }
};

struct format_case {
    vexo_log_level level;
    bool           prefix;
    bool           colors;
    int64_t        timestamp;
    const char *   expected;
};

TEST_F(LogTest, RecordFormatOfEveryLevel) {
    const format_case cases[] = {
        // prefixes off: the text unchanged, with the closing colour after debug, warning and error
        { VEXO_LOG_LEVEL_NONE,  false, true,  0, "text" },
        { VEXO_LOG_LEVEL_INFO,  false, true,  0, "text" },
        { VEXO_LOG_LEVEL_WARN,  false, true,  0, "text\033[0m" },
        { VEXO_LOG_LEVEL_ERROR, false, true,  0, "text\033[0m" },
        { VEXO_LOG_LEVEL_DEBUG, false, true,  0, "text\033[0m" },
        { VEXO_LOG_LEVEL_WARN,  false, false, 0, "text" },
        // tags: info is coloured only in its tag, the others up to the end of the text
        { VEXO_LOG_LEVEL_INFO,  true,  true,  0, "\033[32mI \033[0mtext" },
        { VEXO_LOG_LEVEL_DEBUG, true,  true,  0, "\033[33mD text\033[0m" },
        { VEXO_LOG_LEVEL_WARN,  true,  true,  0, "\033[35mW text\033[0m" },
        { VEXO_LOG_LEVEL_ERROR, true,  true,  0, "\033[31mE text\033[0m" },
        { VEXO_LOG_LEVEL_INFO,  true,  false, 0, "I text" },
        { VEXO_LOG_LEVEL_ERROR, true,  false, 0, "E text" },
        // level none and continuation never carry a prefix, not even a time stamp
        { VEXO_LOG_LEVEL_NONE,  true,  true,  65432100, "text" },
        { VEXO_LOG_LEVEL_CONT,  true,  true,  65432100, "text" },
        // time stamps: minutes.seconds.milliseconds.microseconds
        { VEXO_LOG_LEVEL_INFO,  true,  false, 65432100, "1.05.432.100 I text" },
        { VEXO_LOG_LEVEL_WARN,  true,  false, 1, "0.00.000.001 W text" },
        { VEXO_LOG_LEVEL_DEBUG, true,  false, 3599999999, "59.59.999.999 D text" },
        { VEXO_LOG_LEVEL_ERROR, true,  false, 7230000000, "120.30.000.000 E text" },
        { VEXO_LOG_LEVEL_INFO,  true,  true,  65432100, "\033[34m1.05.432.100\033[0m \033[32mI \033[0mtext" },
    };
    common_log * log = common_log_init(4);
    for (const auto & c : cases) {
        common_log_set_colors(log, c.colors);
        FILE * f = tmpfile();
        ASSERT_NE(f, nullptr);
        common_log_entry_print(c.level, c.prefix, c.timestamp, "text", f);
        EXPECT_EQ(read_all(f), c.expected) << "level " << c.level << " prefix " << c.prefix << " colors " << c.colors
                                           << " timestamp " << c.timestamp;
        fclose(f);
    }
    common_log_free(log);
}

// Level none goes to stdout, the rest to stderr; debug reaches the console
// only above threshold 0; a long record is printed whole.
TEST_F(LogTest, ConsoleRouting) {
    const std::string long_text(1000, 'x');
    for (int thold : { 0, 1 }) {
        common_log_set_verbosity_thold(thold);
        std_capture  cap;
        common_log * log = common_log_init(4);
        common_log_set_prefix(log, true);
        common_log_add(log, VEXO_LOG_LEVEL_NONE, "out %d\n", 1);
        common_log_add(log, VEXO_LOG_LEVEL_INFO, "info\n");
        common_log_add(log, VEXO_LOG_LEVEL_DEBUG, "debug\n");
        common_log_add(log, VEXO_LOG_LEVEL_CONT, "cont\n");
        common_log_add(log, VEXO_LOG_LEVEL_NONE, "%s\n", long_text.c_str());
        common_log_free(log);
        cap.finish();
        EXPECT_EQ(cap.out(), "out 1\n" + long_text + "\n") << "threshold " << thold;
        EXPECT_EQ(cap.err(), thold > 0 ? "I info\nD debug\ncont\n" : "I info\ncont\n") << "threshold " << thold;
    }
}

// Time stamps are printed only with the prefix, and count from the logger's start.
TEST_F(LogTest, TimestampsNeedThePrefix) {
    std_capture  cap;
    common_log * log = common_log_init(4);
    common_log_set_timestamps(log, true);
    common_log_add(log, VEXO_LOG_LEVEL_INFO, "plain\n");
    common_log_set_prefix(log, true);
    common_log_add(log, VEXO_LOG_LEVEL_INFO, "stamped\n");
    common_log_set_timestamps(log, false);
    common_log_add(log, VEXO_LOG_LEVEL_INFO, "tag only\n");
    common_log_free(log);
    cap.finish();

    std::istringstream lines(cap.err());
    std::string        line;
    std::getline(lines, line);
    EXPECT_EQ(line, "plain");
    std::getline(lines, line);
    int m = -1, s = -1, ms = -1, us = -1;
    char tail[32] = {};
    ASSERT_EQ(sscanf(line.c_str(), "%d.%2d.%3d.%3d %31[^\n]", &m, &s, &ms, &us, tail), 5) << line;
    // the logger has run for well under a minute when the record is added
    EXPECT_EQ(m, 0);
    EXPECT_GE(s, 0);
    EXPECT_LT(s, 60);
    EXPECT_EQ(std::string(tail), "I stamped");
    EXPECT_EQ(line.size(), std::string("0.00.000.000 I stamped").size());
    std::getline(lines, line);
    EXPECT_EQ(line, "I tag only");
}

int g_evaluated = 0;

int touch(int v) {
    ++g_evaluated;
    return v;
}

// The gate decides before the arguments are evaluated, and a negative
// threshold silences every level, the generated text included.
TEST_F(LogTest, GateSkipsSuppressedRecords) {
    struct gate_case {
        int         thold;
        int         evaluated;  // how many of the five calls evaluated their argument
        const char *out;
        const char *err;
    };
    const gate_case cases[] = {
        { -1, 0, "", "" },
        { 0, 4, "none 1\n", "info 1\nwarn 1\nerr 1\n" },
        { 1, 5, "none 1\n", "info 1\nwarn 1\nerr 1\ndebug 1\n" },
    };
    common_log * log = common_log_main();
    for (const auto & c : cases) {
        g_evaluated = 0;
        std_capture cap;
        common_log_set_verbosity_thold(c.thold);
        LOG("none %d\n", touch(1));
        LOG_INF("info %d\n", touch(1));
        LOG_WRN("warn %d\n", touch(1));
        LOG_ERR("err %d\n", touch(1));
        LOG_DBG("debug %d\n", touch(1));
        common_log_pause(log);  // everything queued is printed
        cap.finish();
        common_log_set_colors(log, false);  // runs the logger again
        EXPECT_EQ(g_evaluated, c.evaluated) << "threshold " << c.thold;
        EXPECT_EQ(cap.out(), c.out) << "threshold " << c.thold;
        EXPECT_EQ(cap.err(), c.err) << "threshold " << c.thold;
    }
}

// Each producer's records appear in its own order, none lost, while a tiny
// ring grows under contention.
TEST_F(LogTest, OrderAcrossThreads) {
    constexpr int n_threads = 4;
    constexpr int n_records = 500;
    std_capture   cap;
    common_log *  log = common_log_init(2);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < n_threads; ++t) {
            threads.emplace_back([log, t] {
                for (int i = 0; i < n_records; ++i) {
                    common_log_add(log, VEXO_LOG_LEVEL_INFO, "%d %d\n", t, i);
                }
            });
        }
        for (auto & th : threads) {
            th.join();
        }
    }
    common_log_free(log);
    cap.finish();

    std::vector<int>   next(n_threads, 0);
    std::istringstream lines(cap.err());
    int                t, i, total = 0;
    while (lines >> t >> i) {
        ASSERT_GE(t, 0);
        ASSERT_LT(t, n_threads);
        ASSERT_EQ(i, next[t]) << "thread " << t;
        ++next[t];
        ++total;
    }
    EXPECT_EQ(total, n_threads * n_records);
}

// stderr replaced by a pipe nobody reads yet: the worker blocks writing its
// first (oversized) record, so the records behind it must fit in the ring.
class blocked_stderr {
public:
    blocked_stderr() {
        fflush(stderr);
        int fds[2];
        if (pipe(fds) != 0) {
            std::abort();
        }
        read_end_  = fds[0];
        saved_err_ = dup(STDERR_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
    }

    // Waits until the pipe is full, that is until the worker has taken the
    // first record and is stuck in writing it.
    void wait_full(size_t capacity) const {
        int n = 0;
        while (ioctl(read_end_, FIONREAD, &n) == 0 && (size_t) n < capacity) {
            std::this_thread::yield();
        }
    }

    void start_draining() {
        reader_ = std::thread([this] { text_ = read_until_eof(read_end_); });
    }

    // Puts stderr back and answers everything written to the pipe.
    std::string finish() {
        dup2(saved_err_, STDERR_FILENO);
        close(saved_err_);
        reader_.join();
        close(read_end_);
        return text_;
    }

private:
    int         read_end_  = -1;
    int         saved_err_ = -1;
    std::thread reader_;
    std::string text_;
};

// Behind a blocked worker: 255 records fill a ring of 256 but one entry, so
// the end marker of the pause grows it; 300 records grow it while added. Both
// must be printed whole and in order.
TEST_F(LogTest, RingGrowsBehindBlockedWorker) {
    for (int n_behind : { 255, 300 }) {
        blocked_stderr    err;
        const int         pipe_size = fcntl(STDERR_FILENO, F_GETPIPE_SZ);
        const std::string big((size_t) pipe_size * 2, 'b');
        common_log *      log = common_log_init(256);
        common_log_add(log, VEXO_LOG_LEVEL_ERROR, "%s\n", big.c_str());
        err.wait_full((size_t) pipe_size);
        std::string expected = big + "\n";
        for (int i = 0; i < n_behind; ++i) {
            common_log_add(log, VEXO_LOG_LEVEL_ERROR, "record %d\n", i);
            expected += "record " + std::to_string(i) + "\n";
        }
        err.start_draining();
        common_log_pause(log);
        const std::string text = err.finish();
        common_log_free(log);
        EXPECT_EQ(text.size(), expected.size()) << n_behind << " records behind";
        EXPECT_TRUE(text == expected) << n_behind << " records behind";
    }
}

// Pause drops records for good; switching the file resumes the logger; the
// file takes every level (debug too at threshold 0) and is emptied on open;
// a second file takes over from the first.
TEST_F(LogTest, FileAndPauseResume) {
    test_support::temp_dir dir;
    const std::string      first  = dir.file("first.log");
    const std::string      second = dir.file("second.log");
    {
        std::ofstream(first) << "old contents\n";
    }

    std_capture  cap;
    common_log * log = common_log_init(8);
    common_log_add(log, VEXO_LOG_LEVEL_INFO, "a\n");
    common_log_pause(log);
    common_log_add(log, VEXO_LOG_LEVEL_INFO, "dropped\n");
    common_log_pause(log);  // pausing twice is harmless
    common_log_set_file(log, first.c_str());
    common_log_add(log, VEXO_LOG_LEVEL_INFO, "b\n");
    common_log_add(log, VEXO_LOG_LEVEL_DEBUG, "library debug\n");
    common_log_add(log, VEXO_LOG_LEVEL_NONE, "text\n");
    common_log_set_file(log, second.c_str());
    common_log_add(log, VEXO_LOG_LEVEL_WARN, "c\n");
    common_log_pause(log);
    common_log_add(log, VEXO_LOG_LEVEL_WARN, "dropped\n");
    common_log_set_colors(log, false);
    common_log_add(log, VEXO_LOG_LEVEL_ERROR, "d\n");
    common_log_set_file(log, (dir.path() + "/missing/x.log").c_str());
    common_log_add(log, VEXO_LOG_LEVEL_ERROR, "e\n");
    common_log_free(log);
    cap.finish();

    EXPECT_EQ(cap.out(), "text\n");
    // a file that cannot be opened is reported, and the records go on to the console
    EXPECT_EQ(cap.err(), "a\nb\nc\nd\nwarning: cannot open log file '" + dir.path() +
                             "/missing/x.log': No such file or directory\ne\n");
    EXPECT_EQ(read_file(first), "b\nlibrary debug\ntext\n");
    EXPECT_EQ(read_file(second), "c\nd\n");
}

common_log *     g_signal_log = nullptr;
std::atomic<int> g_added{ 0 };

// What an interrupt handler does before ending the process: one last record,
// then a pause that lets the worker print what is queued.
void interrupt_handler(int) {
    common_log_add(g_signal_log, VEXO_LOG_LEVEL_ERROR, "Interrupted by user\n");
    common_log_pause(g_signal_log);
    _exit(130);
}

// A producer that logs without pause until a signal lands on it after the
// given number of records.
void interrupt_producer_after(int n_records) {
    g_signal_log        = common_log_init(4);
    struct sigaction sa = {};
    sa.sa_handler       = interrupt_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    std::thread producer([] {
        const std::string text(2000, 'p');
        while (true) {
            common_log_add(g_signal_log, VEXO_LOG_LEVEL_INFO, "%s\n", text.c_str());
            g_added.fetch_add(1);
        }
    });
    while (g_added.load() < n_records) {
        std::this_thread::yield();
    }
    pthread_kill(producer.native_handle(), SIGUSR1);
    producer.join();  // never returns: the handler ends the process
}

// A signal that lands on a producer while it holds the logger's lock must
// neither wait on that lock nor lose its last record. The producer spends
// nearly all its time inside the logger, so most of the runs interrupt it
// there; the others take the ordinary path. Each run is a fresh process.
TEST_F(LogTest, InterruptedProducerDoesNotDeadlock) {
    for (int run = 0; run < 20; ++run) {
        EXPECT_EXIT(interrupt_producer_after(50 + run * 10), ::testing::ExitedWithCode(130), "Interrupted by user\n")
            << "run " << run;
    }
}

} // namespace
