// The model loader's view of files on disk: an open file that knows its size,
// a read-only mapping of a whole file that tracks its still-mapped ranges, and a
// memory lock over a growing prefix of a region.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

struct orvik_file {
    FILE * fp   = nullptr;
    size_t size = 0;

    // Opens fname with mode; throws "failed to open %s: %s" when it cannot.
    orvik_file(const char * fname, const char * mode);
    ~orvik_file();

    orvik_file(const orvik_file &)             = delete;
    orvik_file & operator=(const orvik_file &) = delete;

    size_t tell() const;
    void   seek(size_t offset, int whence) const;

    // Reads exactly len bytes; a short read throws "unexpectedly reached end of file".
    void read_raw(void * ptr, size_t len) const;
    // Writes exactly len bytes; throws "write error: %s" otherwise.
    void write_raw(const void * ptr, size_t len) const;
};

struct orvik_mmap {
    void * addr = nullptr;
    size_t size = 0;

    // Byte ranges [first, last) that are still mapped, in ascending order.
    std::vector<std::pair<size_t, size_t>> mapped_fragments;

    static constexpr bool SUPPORTED = true;

    // Maps the whole file read-only; prefetch bytes are populated and advised
    // will-need unless numa is set, which asks for random-access advice instead.
    orvik_mmap(orvik_file * file, size_t prefetch, bool numa);
    ~orvik_mmap();

    orvik_mmap(const orvik_mmap &)             = delete;
    orvik_mmap & operator=(const orvik_mmap &) = delete;

    // Gives the whole pages inside [first, last) back to the system.
    void unmap_fragment(size_t first, size_t last);
};

struct orvik_mlock {
    void * addr           = nullptr;
    size_t size           = 0;
    bool   failed_already = false;

    static constexpr bool SUPPORTED = true;

    orvik_mlock() = default;
    ~orvik_mlock();

    orvik_mlock(const orvik_mlock &)             = delete;
    orvik_mlock & operator=(const orvik_mlock &) = delete;

    // Binds the lock to the region starting at ptr; only once, before grow_to.
    void init(void * ptr);
    // Locks the region up to at least target_size bytes (rounded up to pages);
    // never shrinks, and never tries again after a failure.
    void grow_to(size_t target_size);
};

using orvik_files  = std::vector<std::unique_ptr<orvik_file>>;
using orvik_mmaps  = std::vector<std::unique_ptr<orvik_mmap>>;
using orvik_mlocks = std::vector<std::unique_ptr<orvik_mlock>>;
