// Model files: exact reads, seeks and sizes with their error messages; whole-file
// mappings and the bookkeeping of partly unmapped ranges; memory locks and the
// warning of a failed lock.
#include "orvik-impl.h"
#include "orvik-mmap.h"
#include "orvik.h"
#include "orvik/orvik-test.h"
#include "support/temp-files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using orvik_test::log_capture;
using orvik_test::thrown;
using orvik_test::in_child;

using fragments = std::vector<std::pair<size_t, size_t>>;

const size_t kPage = (size_t) sysconf(_SC_PAGESIZE);

using test_support::temp_file;

// Bytes whose value depends on their offset, so that a read from the wrong place shows.
std::string pattern(size_t len) {
    std::string bytes(len, '\0');
    for (size_t i = 0; i < len; ++i) {
        bytes[i] = (char) ((i * 7 + i / 251) & 0xff);
    }
    return bytes;
}

// ---- orvik_file ----

TEST(ModelFile, SizeReadsAndSeeks) {
    const std::string bytes = pattern(10000);
    temp_file         tf(bytes);
    orvik_file        file(tf.c_str(), "rb");
    EXPECT_EQ(file.size, bytes.size());
    EXPECT_EQ(file.tell(), 0u) << "the constructor must seek back to the start";

    std::string buf(100, '\0');
    file.read_raw(&buf[0], 100);
    EXPECT_EQ(buf, bytes.substr(0, 100));
    EXPECT_EQ(file.tell(), 100u);

    file.seek(5000, SEEK_SET);
    file.read_raw(&buf[0], 100);
    EXPECT_EQ(buf, bytes.substr(5000, 100));

    file.seek(900, SEEK_CUR);
    EXPECT_EQ(file.tell(), 6000u);
    file.read_raw(&buf[0], 100);
    EXPECT_EQ(buf, bytes.substr(6000, 100));

    // the last bytes exactly, then a zero-length read at the end succeeds
    file.seek(bytes.size() - 100, SEEK_SET);
    file.read_raw(&buf[0], 100);
    EXPECT_EQ(buf, bytes.substr(bytes.size() - 100));
    EXPECT_EQ(thrown([&] { file.read_raw(nullptr, 0); }), "");
}

TEST(ModelFile, EmptyFileHasSizeZero) {
    temp_file  tf("");
    orvik_file file(tf.c_str(), "rb");
    EXPECT_EQ(file.size, 0u);
    EXPECT_EQ(thrown([&] { file.read_raw(nullptr, 0); }), "");
}

TEST(ModelFile, ErrorMessages) {
    const std::string missing = "/tmp/orvik-test-no-such-dir/model.vexf";
    EXPECT_EQ(thrown([&] { orvik_file f(missing.c_str(), "rb"); }),
              "failed to open " + missing + ": No such file or directory");

    temp_file tf(pattern(64));
    {
        // a read that runs out of bytes is a truncated file, not a stream error
        orvik_file file(tf.c_str(), "rb");
        char       buf[128];
        EXPECT_EQ(thrown([&] { file.read_raw(buf, 65); }), "unexpectedly reached end of file");
        file.seek(64, SEEK_SET);
        EXPECT_EQ(thrown([&] { file.read_raw(buf, 1); }), "unexpectedly reached end of file");
    }
    {
        // reading a stream opened for writing only sets its error indicator
        orvik_file file(tf.c_str(), "ab");
        char       buf[8];
        EXPECT_EQ(thrown([&] { file.read_raw(buf, sizeof(buf)); }), "read error: Bad file descriptor");
    }
    {
        orvik_file file(tf.c_str(), "rb");
        EXPECT_EQ(thrown([&] { file.seek((size_t) -1, SEEK_SET); }), "seek error: Invalid argument");
        EXPECT_EQ(thrown([&] { file.write_raw("x", 1); }), "write error: Bad file descriptor");
    }
}

// A pipe cannot seek, so measuring its size fails in the constructor.
TEST(ModelFile, UnseekableFileFailsToOpen) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
    EXPECT_EQ(thrown([&] { orvik_file f(path.c_str(), "rb"); }), "seek error: Illegal seek");
    close(fds[0]);
    close(fds[1]);
}

TEST(ModelFile, WrittenBytesReadBack) {
    temp_file tf("");
    const std::string bytes = pattern(3000);
    {
        orvik_file file(tf.c_str(), "wb");
        file.write_raw(bytes.data(), 1000);
        file.write_raw(nullptr, 0);
        file.write_raw(bytes.data() + 1000, 2000);
    }
    orvik_file  file(tf.c_str(), "rb");
    std::string back(file.size, '\0');
    file.read_raw(&back[0], back.size());
    EXPECT_EQ(back, bytes);
}

// ---- orvik_mmap ----

// Whether the page at p is mapped in this process: msync refuses unmapped addresses.
bool page_mapped(const void * p) {
    return msync((void *) p, kPage, MS_ASYNC) == 0 || errno != ENOMEM;
}

TEST(ModelMapping, MapsTheWholeFileWithEveryPrefetchChoice) {
    const std::string bytes = pattern(3 * kPage + 123);
    temp_file         tf(bytes);
    orvik_file        file(tf.c_str(), "rb");
    struct choice {
        size_t prefetch;
        bool   numa;
    };
    for (const choice c : { choice{ 0, false }, choice{ SIZE_MAX, false }, choice{ 100, false },
                            choice{ SIZE_MAX, true } }) {
        SCOPED_TRACE(testing::Message() << "prefetch " << c.prefetch << " numa " << c.numa);
        log_capture capture;
        {
            orvik_mmap mapping(&file, c.prefetch, c.numa);
            EXPECT_EQ(mapping.size, bytes.size());
            EXPECT_EQ(mapping.mapped_fragments, (fragments{ { 0, bytes.size() } }));
            EXPECT_EQ(std::string((const char *) mapping.addr, mapping.size), bytes);
        }
        EXPECT_EQ(capture.all(), "");
    }
}

TEST(ModelMapping, EmptyFileCannotBeMapped) {
    temp_file  tf("");
    orvik_file file(tf.c_str(), "rb");
    EXPECT_EQ(thrown([&] { orvik_mmap m(&file, 0, false); }), "mmap failed: Invalid argument");
}

// Each row unmaps a sequence of ranges from a fresh mapping of a file of 5.5 pages;
// only pages wholly inside a range go, and the list keeps the rest in order.
TEST(ModelMapping, UnmapFragmentKeepsTheRightRanges) {
    const size_t      P    = kPage;
    const size_t      size = 5 * P + P / 2;
    const std::string bytes = pattern(size);
    temp_file         tf(bytes);
    orvik_file        file(tf.c_str(), "rb");

    struct row {
        const char *                           name;
        std::vector<std::pair<size_t, size_t>> calls;
        fragments                              expected;
    };
    const row rows[] = {
        { "less than a page at the head", { { 0, P - 1 } }, { { 0, size } } },
        { "no whole page inside", { { 1, 2 * P - 1 } }, { { 0, size } } },
        { "empty range", { { 2 * P, 2 * P } }, { { 0, size } } },
        { "exactly the first page", { { 0, P } }, { { P, size } } },
        { "head rounded down", { { 0, P + 5 } }, { { P, size } } },
        { "inside splits in two", { { P / 2, 2 * P + 10 } }, { { 0, P }, { 2 * P, size } } },
        { "tail keeps the partial last page", { { 2 * P, size } }, { { 0, 2 * P }, { 5 * P, size } } },
        { "head then tail, as after loading", { { 0, P + 5 }, { 2 * P + 7, size } }, { { P, 3 * P }, { 5 * P, size } } },
        { "a range cutting one pair's tail and another's head",
          { { 2 * P, 3 * P }, { P, 4 * P } },
          { { 0, P }, { 4 * P, size } } },
        { "a range covering whole pairs", { { P, 2 * P }, { 3 * P, 4 * P }, { 0, 5 * P } }, { { 5 * P, size } } },
        { "everything", { { 0, size } }, { { 5 * P, size } } },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        log_capture capture;
        orvik_mmap  mapping(&file, 0, false);
        const char * base = (const char *) mapping.addr;
        for (const auto & call : r.calls) {
            mapping.unmap_fragment(call.first, call.second);
        }
        EXPECT_EQ(mapping.mapped_fragments, r.expected);
        // the pages of the list are exactly the pages still mapped, with the file's bytes
        for (size_t p = 0; p * P < size; ++p) {
            bool in_list = false;
            for (const auto & f : r.expected) {
                in_list = in_list || (f.first <= p * P && p * P < f.second);
            }
            EXPECT_EQ(page_mapped(base + p * P), in_list) << "page " << p;
            if (in_list) {
                const size_t n = std::min(P, size - p * P);
                EXPECT_EQ(memcmp(base + p * P, bytes.data() + p * P, n), 0) << "page " << p;
            }
        }
        EXPECT_EQ(capture.all(), "");
    }
}

// The destructor gives back what the list still holds, without warnings.
TEST(ModelMapping, DestructorUnmapsTheRemainingFragments) {
    const size_t size = 4 * kPage + 10;
    temp_file    tf(pattern(size));
    orvik_file   file(tf.c_str(), "rb");
    log_capture  capture;
    const char * base;
    {
        orvik_mmap mapping(&file, SIZE_MAX, false);
        base = (const char *) mapping.addr;
        mapping.unmap_fragment(kPage, 2 * kPage);
        ASSERT_TRUE(page_mapped(base));
        ASSERT_TRUE(page_mapped(base + 4 * kPage));
    }
    for (size_t p = 0; p < 5; ++p) {
        EXPECT_FALSE(page_mapped(base + p * kPage)) << "page " << p;
    }
    EXPECT_EQ(capture.all(), "");
}

// ---- orvik_mlock ----

// n anonymous pages to lock.
char * region(size_t n) {
    void * p = mmap(nullptr, n * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : (char *) p;
}

// Makes the lock limit binding for this process: without CAP_IPC_LOCK (which root
// has in most containers) the kernel refuses locks beyond RLIMIT_MEMLOCK with ENOMEM.
bool drop_ipc_lock() {
    __user_cap_header_struct header = { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct   data[2];
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    data[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
    data[CAP_IPC_LOCK / 32].permitted &= ~(1u << (CAP_IPC_LOCK % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

std::string describe(const orvik_mlock & lock, const std::string & log) {
    return "size=" + std::to_string(lock.size) + " failed=" + std::to_string(lock.failed_already) + " log=" + log;
}

TEST(MemoryLock, GrowsByWholePagesAndNeverShrinks) {
    const std::string out = in_child([] {
        char *      mem    = region(4);
        log_capture capture;
        std::string steps;
        {
            orvik_mlock lock;
            lock.init(mem);
            for (size_t target : { (size_t) 1, kPage, kPage + 1, (size_t) 10, 3 * kPage }) {
                lock.grow_to(target);
                steps += std::to_string(lock.size / kPage) + ",";
            }
            steps += describe(lock, capture.all());
        }
        return steps + "|after=" + capture.all();
    });
    EXPECT_EQ(out, "1,1,2,2,3,size=" + std::to_string(3 * kPage) + " failed=0 log=|after=");
}

// The lock limit is named as the likely cause when the hard limit leaves no room
// for the lock above the soft one; afterwards the lock stays frozen and silent.
TEST(MemoryLock, FailureWarnsOnceAndNeverTriesAgain) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer replaces mlock by a call that always succeeds";
#endif
    const std::string expected_warning = "warning: failed to mlock " + std::to_string(2 * kPage) +
                                         "-byte buffer (after previously locking " + std::to_string(kPage) +
                                         " bytes): Cannot allocate memory\n";
    const char * suggestion = "Try increasing RLIMIT_MEMLOCK ('ulimit -l' as root).\n";
    struct row {
        size_t       hard_pages; // the soft limit is 2 pages; the failing lock asks for 2 more
        const char * suggestion;
    };
    const row rows[] = {
        { 2, suggestion },
        { 3, suggestion },
        { 4, suggestion }, // exactly the soft limit plus the lock's size
        { 5, "" },
        { 64, "" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(testing::Message() << "hard limit of " << r.hard_pages << " pages");
        const std::string out = in_child([&] {
            struct rlimit lim;
            lim.rlim_cur = 2 * kPage;
            lim.rlim_max = r.hard_pages * kPage;
            if (setrlimit(RLIMIT_MEMLOCK, &lim) != 0 || !drop_ipc_lock()) {
                return std::string("cannot set up the lock limit");
            }
            char *      mem = region(4);
            log_capture capture;
            orvik_mlock lock;
            lock.init(mem);
            lock.grow_to(kPage);
            std::string result = describe(lock, capture.all()) + "\n";
            lock.grow_to(3 * kPage); // 3 pages locked would exceed the soft limit of 2
            result += describe(lock, capture.all()) + "\n";
            // frozen: a target that would now fit, and a smaller one, do nothing and log nothing
            lock.grow_to(2 * kPage);
            lock.grow_to(kPage / 2);
            result += describe(lock, capture.all());
            return result;
        });
        const std::string one   = std::to_string(kPage);
        const std::string after = "size=" + one + " failed=1 log=" + expected_warning + r.suggestion;
        EXPECT_EQ(out, "size=" + one + " failed=0 log=\n" + after + "\n" + after);
    }
}

} // namespace
