// Fatal errors (message, backtrace, abort), the log sink, the clock, file
// opening, the critical section and the heap helpers.
#include "support/temp-files.h"
#include "test-core.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>

using namespace vexo_test;

namespace {

void assert_positive(int x) {
    VEXO_ASSERT(x > 0);
}
constexpr int kAssertLine = __LINE__ - 2;

const std::string kAssertMessage =
    "tests/vexo/test-log.cpp:" + std::to_string(kAssertLine) + ": VEXO_ASSERT(x > 0) failed";

// Keeps a frame per level: the call is not the last thing the function does.
__attribute__((noinline)) int recurse_then_fail(int depth) {
    static volatile int zero = 0;
    if (depth == 0) {
        assert_positive(zero);
        return 0;
    }
    const int r = recurse_then_fail(depth - 1);
    asm volatile("" ::: "memory");
    return r + 1;
}

// Whether line reads "<index>: 0x<hex digits> <symbol, possibly empty>".
bool is_frame_line(const std::string & line, size_t index) {
    const std::string prefix = std::to_string(index) + ": 0x";
    if (line.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    size_t i = prefix.size();
    const size_t digits = i;
    while (i < line.size() && isxdigit((unsigned char) line[i]) && !isupper((unsigned char) line[i])) {
        ++i;
    }
    return i > digits && i < line.size() && line[i] == ' ';
}

// The lines of the process's own stack: "%d: %p %s", numbered from 0.
void expect_backtrace_lines(const std::vector<std::string> & lines, size_t first) {
    ASSERT_GT(lines.size(), first) << "no backtrace";
    for (size_t i = first; i < lines.size(); ++i) {
        EXPECT_TRUE(is_frame_line(lines[i], i - first)) << "line " << i << ": " << lines[i];
    }
}

// A directory of stand-in debuggers: each prints its name and arguments and
// exits with the given status.
class fake_debuggers {
public:
    void add(const std::string & name, int status) {
        const std::string path = dir_.file(name);
        FILE * f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "#!/bin/sh\necho \"fake-%s $*\"\nexit %d\n", name.c_str(), status);
        fclose(f);
        chmod(path.c_str(), 0755);
    }
    const std::string & dir() const { return dir_.path(); }

private:
    test_support::temp_dir dir_;
};

} // namespace

// ---- fatal errors ----

TEST(FatalError, AssertPrintsOneLineThenTheProcessStack) {
    const child_result r = run_in_child([] {
        no_debugger();
        assert_positive(0);
    });
    EXPECT_TRUE(r.killed_by(SIGABRT)) << "wait status " << r.wait_status;
    const std::vector<std::string> lines = split_lines(r.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], kAssertMessage);
    expect_backtrace_lines(lines, 1);
    EXPECT_LE(lines.size(), 101u);
    EXPECT_EQ(r.output.back(), '\n');
}

TEST(FatalError, AssertInTheCoreNamesTheLibrarySource) {
    const child_result r = run_in_child([] {
        no_debugger();
        context_ptr ctx = new_context(1024, true);
        const int64_t ne[1] = { 4 };
        vexo_new_tensor(ctx.get(), VEXO_TYPE_F32, 0, ne);
    });
    EXPECT_TRUE(r.killed_by(SIGABRT));
    const std::vector<std::string> lines = split_lines(r.output);
    ASSERT_FALSE(lines.empty());
    const std::string prefix = "vexo/src/vexo.cpp:";
    const std::string suffix = ": VEXO_ASSERT(n_dims >= 1 && n_dims <= VEXO_MAX_DIMS) failed";
    ASSERT_GT(lines[0].size(), prefix.size() + suffix.size()) << lines[0];
    EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
    EXPECT_EQ(lines[0].substr(lines[0].size() - suffix.size()), suffix);
    const std::string line_number = lines[0].substr(prefix.size(), lines[0].size() - prefix.size() - suffix.size());
    EXPECT_EQ(line_number.find_first_not_of("0123456789"), std::string::npos) << lines[0];
    expect_backtrace_lines(lines, 1);
}

TEST(FatalError, BacktraceStopsAtOneHundredFrames) {
    const child_result r = run_in_child([] {
        no_debugger();
        recurse_then_fail(150);
    });
    EXPECT_TRUE(r.killed_by(SIGABRT));
    const std::vector<std::string> lines = split_lines(r.output);
    ASSERT_EQ(lines.size(), 101u);
    EXPECT_EQ(lines[0], kAssertMessage);
    expect_backtrace_lines(lines, 1);
}

// Text written to stdout without a newline is flushed before the message.
TEST(FatalError, PendingStdoutComesFirst) {
    const child_result r = run_in_child([] {
        no_debugger();
        printf("partial output");
        assert_positive(0);
    });
    EXPECT_TRUE(r.killed_by(SIGABRT));
    EXPECT_EQ(r.output.substr(0, 14 + kAssertMessage.size() + 1), "partial output" + kAssertMessage + "\n");
}

TEST(FatalError, DiesBySigabrt) {
    EXPECT_EXIT(
        {
            no_debugger();
            assert_positive(-1);
        },
        testing::KilledBySignal(SIGABRT), "tests/vexo/test-log.cpp:[0-9]+: VEXO_ASSERT\\(x > 0\\) failed\n0: 0x");
    EXPECT_EXIT(
        {
            no_debugger();
            vexo_abort("some/file.cpp", 7, "custom %d %s", 42, "text");
        },
        testing::KilledBySignal(SIGABRT), "some/file.cpp:7: custom 42 text\n0: ");
}

TEST(FatalError, BacktraceWithoutDyingPrintsTheStack) {
    const child_result r = run_in_child([] {
        no_debugger();
        vexo_print_backtrace();
    });
    EXPECT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0);
    expect_backtrace_lines(split_lines(r.output), 0);
}

// The debugger is asked for the stack first; the process prints its own
// only when the debugger child ends with status 1.
TEST(FatalError, DebuggerInvocation) {
    const struct {
        const char * what;
        int          gdb_status;  // -1: no gdb
        int          lldb_status; // -1: no lldb
        const char * expected;    // first line; %d stands for the pid
        bool         own_stack;
    } cases[] = {
        { "gdb", 0, -1,
          "fake-gdb --batch -ex set style enabled on -ex attach %d -ex bt -frame-info source-and-location -ex detach "
          "-ex quit",
          false },
        { "gdb failing with 1", 1, 0,
          "fake-gdb --batch -ex set style enabled on -ex attach %d -ex bt -frame-info source-and-location -ex detach "
          "-ex quit",
          true },
        { "gdb failing with 2", 2, -1,
          "fake-gdb --batch -ex set style enabled on -ex attach %d -ex bt -frame-info source-and-location -ex detach "
          "-ex quit",
          false },
        { "lldb only", -1, 0, "fake-lldb --batch -o bt -o quit -p %d", false },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        fake_debuggers fakes;
        if (c.gdb_status >= 0) {
            fakes.add("gdb", c.gdb_status);
        }
        if (c.lldb_status >= 0) {
            fakes.add("lldb", c.lldb_status);
        }
        const std::string dir = fakes.dir();
        const child_result r = run_in_child([&] {
            setenv("PATH", dir.c_str(), 1);
            vexo_print_backtrace();
        });
        EXPECT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0);
        const std::vector<std::string> lines = split_lines(r.output);
        ASSERT_FALSE(lines.empty());
        char expected[256];
        snprintf(expected, sizeof(expected), c.expected, (int) r.pid);
        EXPECT_EQ(lines[0], expected);
        if (c.own_stack) {
            expect_backtrace_lines(lines, 1);
        } else {
            EXPECT_EQ(lines.size(), 1u) << r.output;
        }
    }
}

// ---- the log sink ----

TEST(LogSink, MessagesOfEveryLengthArriveWhole) {
    for (size_t len : { 0, 1, 126, 127, 128, 129, 255, 256, 10000 }) {
        SCOPED_TRACE(testing::Message() << "length " << len);
        std::string text;
        for (size_t i = 0; i < len; ++i) {
            text += (char) ('a' + i % 26);
        }
        log_capture capture;
        vexo_log_internal(VEXO_LOG_LEVEL_WARN, "%s", text.c_str());
        ASSERT_EQ(capture.messages().size(), 1u);
        EXPECT_EQ(capture.messages()[0].level, VEXO_LOG_LEVEL_WARN);
        EXPECT_EQ(capture.messages()[0].text, text);
    }
    // the long path formats a second time from its own copy of the arguments
    const std::string a(100, 'x');
    const std::string b(60, 'y');
    log_capture capture;
    vexo_log_internal(VEXO_LOG_LEVEL_ERROR, "%s|%d|%s|%c|%.3f", a.c_str(), -12345, b.c_str(), 'z', 2.5);
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0].text, a + "|-12345|" + b + "|z|2.500");
}

TEST(LogSink, LevelsAndUserDataReachTheCallback) {
    static std::vector<std::pair<vexo_log_level, void *>> seen;
    seen.clear();
    int tag = 0;
    vexo_log_set([](vexo_log_level level, const char *, void * user_data) { seen.push_back({ level, user_data }); },
                 &tag);
    VEXO_LOG("a");
    VEXO_LOG_DEBUG("b");
    VEXO_LOG_INFO("c");
    VEXO_LOG_WARN("d");
    VEXO_LOG_ERROR("e");
    VEXO_LOG_CONT("f");
    vexo_log_set(nullptr, nullptr);

    const vexo_log_level expected[] = { VEXO_LOG_LEVEL_NONE, VEXO_LOG_LEVEL_DEBUG, VEXO_LOG_LEVEL_INFO,
                                        VEXO_LOG_LEVEL_WARN, VEXO_LOG_LEVEL_ERROR, VEXO_LOG_LEVEL_CONT };
    ASSERT_EQ(seen.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(seen[i].first, expected[i]) << i;
        EXPECT_EQ(seen[i].second, &tag) << i;
    }
}

TEST(LogSink, NullFormatDoesNothing) {
    log_capture capture;
    // a null format on purpose, which the format check would flag
    const char * volatile no_format = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    vexo_log_internal(VEXO_LOG_LEVEL_ERROR, no_format);
#pragma GCC diagnostic pop
    EXPECT_TRUE(capture.messages().empty());
}

// The default sink writes the text to stderr as it is; a null callback
// brings it back in place of an installed one.
TEST(LogSink, NullCallbackRestoresTheDefault) {
    int user_data = 0;
    {
        log_capture capture;
        vexo_log_set(nullptr, &user_data);
        testing::internal::CaptureStderr();
        vexo_log_internal(VEXO_LOG_LEVEL_INFO, "no newline, %d", 5);
        vexo_log_internal(VEXO_LOG_LEVEL_ERROR, "|and more\n");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "no newline, 5|and more\n");
        EXPECT_TRUE(capture.messages().empty());
    }
    testing::internal::CaptureStderr();
    vexo_log_callback_default(VEXO_LOG_LEVEL_WARN, "direct", &user_data);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "direct");
}

// ---- time, files, the critical section ----

TEST(Time, MonotonicMicroseconds) {
    vexo_time_init();
    int64_t prev = vexo_time_us();
    for (int i = 0; i < 100000; ++i) {
        const int64_t now = vexo_time_us();
        ASSERT_GE(now, prev);
        prev = now;
    }
    // the same clock as CLOCK_MONOTONIC, in microseconds
    const int64_t before = vexo_time_us();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t after = vexo_time_us();
    const int64_t reference = (int64_t) ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
    EXPECT_LE(before, reference);
    EXPECT_GE(after, reference);

    const int64_t t0 = vexo_time_us();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    EXPECT_GE(vexo_time_us() - t0, 3000);
}

TEST(Files, OpenReportsFailureThroughErrno) {
    errno = 0;
    EXPECT_EQ(vexo_fopen("/nonexistent/dir/file", "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);

    const test_support::temp_file file("");
    const char * path = file.c_str();
    FILE * f = vexo_fopen(path, "wb");
    ASSERT_NE(f, nullptr);
    fputs("hello", f);
    fclose(f);
    f = vexo_fopen(path, "rb");
    ASSERT_NE(f, nullptr);
    char buf[8] = {};
    EXPECT_EQ(fread(buf, 1, sizeof(buf), f), 5u);
    EXPECT_STREQ(buf, "hello");
    fclose(f);
}

// Whether another thread can pass through the critical section within a
// second (a section left locked must fail the test, not hang it).
bool section_is_free() {
    auto entered = std::make_shared<std::promise<void>>();
    std::future<void> done = entered->get_future();
    std::thread([entered] {
        vexo_critical_section_start();
        vexo_critical_section_end();
        entered->set_value();
    }).detach();
    return done.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
}

// The system call thread tid of this process is blocked in, as /proc shows it;
// -1 while the thread runs or sits outside a call (or when /proc cannot tell).
long blocked_syscall(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string   first;
    in >> first;
    if (first.empty() || !std::isdigit((unsigned char) first[0])) {
        return -1;
    }
    return std::stol(first);
}

// The other thread announces itself just before it asks for the section, and
// the section stays held until that thread is either inside (exclusion broken)
// or asleep on the section's lock in the kernel, where it provably waits; so
// broken exclusion fails the test on every run, however the threads are
// scheduled. A lock whose waiters never sleep is given ten seconds instead.
TEST(CriticalSection, ExcludesOtherThreads) {
    std::atomic<pid_t> other_tid{ 0 };
    std::atomic<bool>  entered{ false };
    vexo_critical_section_start();
    std::thread other([&] {
        other_tid = (pid_t) syscall(SYS_gettid);
        vexo_critical_section_start();
        entered = true;
        vexo_critical_section_end();
    });
    while (other_tid.load() == 0) {
        std::this_thread::yield();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!entered.load() && blocked_syscall(other_tid.load()) != SYS_futex &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(entered.load());
    vexo_critical_section_end();
    other.join();
    EXPECT_TRUE(entered.load());

    // the first vexo_init and the shutdown release leave the section free
    context_ptr ctx = new_context(16);
    EXPECT_TRUE(section_is_free());
    vexo_quantize_free();
    EXPECT_TRUE(section_is_free());
}

// ---- heap helpers ----

TEST(Heap, AlignedBlocks) {
    for (size_t size : { 1, 3, 63, 64, 65, 4097, 1 << 20 }) {
        void * p = vexo_aligned_malloc(size);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ((uintptr_t) p % 64, 0u) << size;
        memset(p, 0x5A, size);
        vexo_aligned_free(p, size);
    }
    vexo_aligned_free(nullptr, 0);
}

TEST(Heap, ZeroSizedRequestsWarnAndReturnNull) {
    log_capture capture;
    EXPECT_EQ(vexo_aligned_malloc(0), nullptr);
    EXPECT_EQ(vexo_malloc(0), nullptr);
    EXPECT_EQ(vexo_calloc(0, 8), nullptr);
    EXPECT_EQ(vexo_calloc(8, 0), nullptr);
    const char * expected[] = {
        "Behavior may be unexpected when allocating 0 bytes for vexo_aligned_malloc!\n",
        "Behavior may be unexpected when allocating 0 bytes for vexo_malloc!\n",
        "Behavior may be unexpected when allocating 0 bytes for vexo_calloc!\n",
        "Behavior may be unexpected when allocating 0 bytes for vexo_calloc!\n",
    };
    ASSERT_EQ(capture.messages().size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(capture.messages()[i].level, VEXO_LOG_LEVEL_WARN);
        EXPECT_EQ(capture.messages()[i].text, expected[i]);
    }
}

TEST(Heap, CallocZeroes) {
    // dirty a block first so that a reused one would show
    void * dirty = vexo_malloc(4096);
    memset(dirty, 0xEE, 4096);
    vexo_free_mem(dirty);
    unsigned char * p = (unsigned char *) vexo_calloc(512, 8);
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < 4096; ++i) {
        ASSERT_EQ(p[i], 0) << i;
    }
    vexo_free_mem(p);
}

#if !VEXO_TEST_ASAN
// The sanitizer's allocator answers impossible sizes with a report of its own,
// so these run in the plain build only.
TEST(Heap, ImpossibleSizes) {
    {
        log_capture capture;
        EXPECT_EQ(vexo_aligned_malloc(size_t(1) << 62), nullptr);
        ASSERT_EQ(capture.messages().size(), 1u);
        EXPECT_EQ(capture.messages()[0].level, VEXO_LOG_LEVEL_ERROR);
        EXPECT_EQ(capture.messages()[0].text,
                  "vexo_aligned_malloc: insufficient memory (attempted to allocate 4398046511104.00 MB)\n");
    }
    EXPECT_EXIT(
        {
            no_debugger();
            vexo_log_set(log_tagged_to_stderr, nullptr);
            vexo_malloc(size_t(1) << 62);
        },
        testing::KilledBySignal(SIGABRT),
        "\\[log 4\\] vexo_malloc: failed to allocate 4398046511104.00 MB\n"
        "vexo/src/vexo-log.cpp:[0-9]+: fatal error\n");
    EXPECT_EXIT(
        {
            no_debugger();
            vexo_log_set(log_tagged_to_stderr, nullptr);
            vexo_calloc(size_t(1) << 31, size_t(1) << 31);
        },
        testing::KilledBySignal(SIGABRT),
        "\\[log 4\\] vexo_calloc: failed to allocate 4398046511104.00 MB\n"
        "vexo/src/vexo-log.cpp:[0-9]+: fatal error\n");
}
#endif
