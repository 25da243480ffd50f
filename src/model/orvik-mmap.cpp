// Model files: exact reads and writes through stdio, whole-file read-only
// mappings with access advice and partial unmapping, and memory locks.
#include "orvik-mmap.h"

#include "orvik-impl.h"
#include "vexo.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

// ---- orvik_file ---------------------------------------------------------------

orvik_file::orvik_file(const char * fname, const char * mode) {
    fp = vexo_fopen(fname, mode);
    if (fp == nullptr) {
        throw std::runtime_error(format("failed to open %s: %s", fname, strerror(errno)));
    }
    seek(0, SEEK_END);
    size = tell();
    seek(0, SEEK_SET);
}

orvik_file::~orvik_file() {
    if (fp) {
        fclose(fp);
    }
}

size_t orvik_file::tell() const {
    const long ret = ftell(fp);
    if (ret == -1) {
        throw std::runtime_error(format("ftell error: %s", strerror(errno)));
    }
    return (size_t) ret;
}

void orvik_file::seek(size_t offset, int whence) const {
    const int ret = fseek(fp, (long) offset, whence);
    if (ret != 0) {
        throw std::runtime_error(format("seek error: %s", strerror(errno)));
    }
}

void orvik_file::read_raw(void * ptr, size_t len) const {
    if (len == 0) {
        return;
    }
    errno            = 0;
    const size_t ret = fread(ptr, len, 1, fp);
    // A stream error is reported as such; running out of bytes is a truncated file.
    if (ferror(fp)) {
        throw std::runtime_error(format("read error: %s", strerror(errno)));
    }
    if (ret != 1) {
        throw std::runtime_error("unexpectedly reached end of file");
    }
}

void orvik_file::write_raw(const void * ptr, size_t len) const {
    if (len == 0) {
        return;
    }
    errno            = 0;
    const size_t ret = fwrite(ptr, len, 1, fp);
    if (ret != 1) {
        throw std::runtime_error(format("write error: %s", strerror(errno)));
    }
}

// ---- orvik_mmap -------------------------------------------------------------------

// The weights of a mapping read whole are read again for every token: on
// 2 MiB pages a token's pass over them takes a few hundred page walks
// rather than one per 4 KiB. A file the page cache holds in large pieces
// (read from disk) is mapped so already; one it holds in 4 KiB pages
// (written in small pieces a moment ago, as a download or a converter
// leaves it) is regrouped into 2 MiB pages here, which copies its pages
// once (later loads find them grouped). Both are advice: where the system
// has no such pages for files, or no memory to spare, the mapping keeps its
// pages.
static void huge_pages(void * addr, size_t size) {
#if defined(MADV_HUGEPAGE)
    (void) madvise(addr, size, MADV_HUGEPAGE);
#endif
#if defined(__linux__)
#if !defined(MADV_COLLAPSE)
#define MADV_COLLAPSE 25 // Linux 6.1; older headers lack the name, older kernels refuse it
#endif
    (void) madvise(addr, size, MADV_COLLAPSE);
#endif
}

orvik_mmap::orvik_mmap(orvik_file * file, size_t prefetch, bool numa) {
    size         = file->size;
    const int fd = fileno(file->fp);
    int flags    = MAP_SHARED;
    // On a NUMA system pages should be faulted in by the threads that use them.
    if (numa) {
        prefetch = 0;
    }
    // The advice calls return their error number rather than setting errno.
    int ret = posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (ret != 0) {
        ORVIK_LOG_WARN("warning: posix_fadvise(.., POSIX_FADV_SEQUENTIAL) failed: %s\n", strerror(ret));
    }
    if (prefetch) {
        flags |= MAP_POPULATE;
    }
    addr = mmap(nullptr, file->size, PROT_READ, flags, fd, 0);
    if (addr == MAP_FAILED) {
        throw std::runtime_error(format("mmap failed: %s", strerror(errno)));
    }
    if (prefetch > 0) {
        ret = posix_madvise(addr, std::min(file->size, prefetch), POSIX_MADV_WILLNEED);
        if (ret != 0) {
            ORVIK_LOG_WARN("warning: posix_madvise(.., POSIX_MADV_WILLNEED) failed: %s\n", strerror(ret));
        }
    }
    if (prefetch >= file->size) {
        huge_pages(addr, file->size);
    }
    if (numa) {
        ret = posix_madvise(addr, file->size, POSIX_MADV_RANDOM);
        if (ret != 0) {
            ORVIK_LOG_WARN("warning: posix_madvise(.., POSIX_MADV_RANDOM) failed: %s\n", strerror(ret));
        }
    }
    mapped_fragments.emplace_back(0, file->size);
}

// Rounds *first up and *last down to page boundaries, so that only pages lying
// wholly inside the range are ever unmapped.
static void align_range(size_t * first, size_t * last, size_t page_size) {
    const size_t offset_in_page = *first & (page_size - 1);
    const size_t offset_to_page = offset_in_page == 0 ? 0 : page_size - offset_in_page;
    *first += offset_to_page;
    *last = *last & ~(page_size - 1);
    if (*last <= *first) {
        *last = *first;
    }
}

void orvik_mmap::unmap_fragment(size_t first, size_t last) {
    const int page_size = (int) sysconf(_SC_PAGESIZE);
    align_range(&first, &last, (size_t) page_size);
    const size_t len = last - first;
    if (len == 0) {
        return;
    }
    void * next_page_start = (uint8_t *) addr + first;
    if (munmap(next_page_start, len)) {
        ORVIK_LOG_WARN("warning: munmap failed: %s\n", strerror(errno));
    }

    std::vector<std::pair<size_t, size_t>> new_mapped_fragments;
    for (const auto & frag : mapped_fragments) {
        if (frag.first < first && frag.second > last) {
            new_mapped_fragments.emplace_back(frag.first, first);
            new_mapped_fragments.emplace_back(last, frag.second);
        } else if (frag.first < first && frag.second > first) {
            new_mapped_fragments.emplace_back(frag.first, first);
        } else if (frag.first < last && frag.second > last) {
            new_mapped_fragments.emplace_back(last, frag.second);
        } else if (frag.first >= first && frag.second <= last) {
            // wholly unmapped
        } else {
            new_mapped_fragments.push_back(frag);
        }
    }
    mapped_fragments = std::move(new_mapped_fragments);
}

orvik_mmap::~orvik_mmap() {
    for (const auto & frag : mapped_fragments) {
        if (munmap((char *) addr + frag.first, frag.second - frag.first)) {
            ORVIK_LOG_WARN("warning: munmap failed: %s\n", strerror(errno));
        }
    }
}

// ---- orvik_mlock ------------------------------------------------------------------

void orvik_mlock::init(void * ptr) {
    VEXO_ASSERT(addr == NULL && size == 0);
    addr = ptr;
}

static size_t lock_granularity() {
    return (size_t) sysconf(_SC_PAGESIZE);
}

void orvik_mlock::grow_to(size_t target_size) {
    VEXO_ASSERT(addr);
    if (failed_already) {
        return;
    }
    const size_t granularity = lock_granularity();
    target_size              = (target_size + granularity - 1) & ~(granularity - 1);
    if (target_size <= size) {
        return;
    }
    const size_t len = target_size - size;
    if (!mlock((char *) addr + size, len)) {
        size = target_size;
        return;
    }
    const int    err     = errno;
    const char * errmsg  = strerror(err);
    const char * suggest = "";
    struct rlimit lock_limit;
    // The lock limit is the likely cause only when raising the soft limit up to
    // the hard one would not make room for this lock.
    if (err == ENOMEM && getrlimit(RLIMIT_MEMLOCK, &lock_limit) == 0 &&
        lock_limit.rlim_max <= lock_limit.rlim_cur + len) {
        suggest = "Try increasing RLIMIT_MEMLOCK ('ulimit -l' as root).\n";
    }
    ORVIK_LOG_WARN("warning: failed to mlock %zu-byte buffer (after previously locking %zu bytes): %s\n%s", len, size,
                   errmsg, suggest);
    failed_already = true;
}

orvik_mlock::~orvik_mlock() {
    if (size) {
        if (munlock(addr, size)) {
            ORVIK_LOG_WARN("warning: failed to munlock buffer: %s\n", strerror(errno));
        }
    }
}
