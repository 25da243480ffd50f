// A plain multi-threaded read of memory, the yardstick the benchmarks set
// their weight traffic against: a team of threads made once (the caller is
// member 0) that sums a buffer, each member its contiguous share, with the
// widest loads the processor has (512, 256 or 128 bits, chosen at run time)
// into four accumulators: narrower loads understate what the memory gives on
// many threads. Between reads the members spin, so a team should live only
// while it is measured.
#pragma once

#include <immintrin.h>
#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

// Memory for the read, placed as the engine places its buffers of that size
// (on a 2 MiB boundary, asking for huge pages, which mapped models get too)
// and touched once, so that the read does not pay TLB misses the weights do
// not.
class read_memory {
public:
    explicit read_memory(size_t size) {
        void * p = nullptr;
        if (posix_memalign(&p, HUGE, size) != 0) {
            throw std::bad_alloc();
        }
#if defined(MADV_HUGEPAGE)
        (void) madvise(p, size/HUGE*HUGE, MADV_HUGEPAGE);
#endif
        memset(p, 1, size);
        data_ = (uint8_t *) p;
    }
    ~read_memory() {
        free(data_);
    }
    read_memory(const read_memory &) = delete;
    read_memory & operator=(const read_memory &) = delete;

    const uint8_t * data() const {
        return data_;
    }

private:
    static constexpr size_t HUGE = size_t(2) << 20;
    uint8_t * data_ = nullptr;
};

class read_team {
public:
    // the width of the loads this processor reads with
    static int load_bits() {
        static const int bits = __builtin_cpu_supports("avx512f") ? 512 : __builtin_cpu_supports("avx2") ? 256 : 128;
        return bits;
    }

    explicit read_team(int n) : n_(n < 1 ? 1 : n) {
        for (int i = 1; i < n_; ++i) {
            threads_.emplace_back([this, i] { worker(i); });
        }
    }
    ~read_team() {
        stop_.store(true);
        round_.fetch_add(1);
        for (auto & t : threads_) {
            t.join();
        }
    }
    read_team(const read_team &) = delete;
    read_team & operator=(const read_team &) = delete;

    // Sums size bytes at data (16-byte aligned) on every member; returns when all are done.
    uint64_t read(const uint8_t * data, size_t size) {
        data_ = data;
        size_ = size;
        done_.store(0);
        round_.fetch_add(1);
        const uint64_t sum = read_share(0);
        while (done_.load() != n_ - 1) {
            _mm_pause();
        }
        return sum + sums_.load();
    }

private:
    uint64_t read_share(int ith) const {
        // shares are whole 64-byte lines; the last member takes the rest
        const size_t per   = (size_ / n_) & ~(size_t) 63;
        const size_t begin = per * ith;
        const size_t end   = ith == n_ - 1 ? size_ : begin + per;
        size_t i = begin;
        uint64_t sum = load_bits() == 512 ? sum_512(data_, i, end)
                     : load_bits() == 256 ? sum_256(data_, i, end)
                                          : sum_128(data_, i, end);
        for (; i < end; ++i) {
            sum += data_[i];
        }
        return sum;
    }

    // Each sums whole groups of four lines (four loads of 16 bytes each for
    // the narrowest) from i on and leaves i at the first byte not summed.
    static uint64_t sum_128(const uint8_t * data, size_t & i, size_t end) {
        __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0;
        for (; i + 64 <= end; i += 64) {
            s0 = _mm_add_epi64(s0, _mm_load_si128((const __m128i *) (data + i)));
            s1 = _mm_add_epi64(s1, _mm_load_si128((const __m128i *) (data + i + 16)));
            s2 = _mm_add_epi64(s2, _mm_load_si128((const __m128i *) (data + i + 32)));
            s3 = _mm_add_epi64(s3, _mm_load_si128((const __m128i *) (data + i + 48)));
        }
        uint64_t lanes[2];
        _mm_storeu_si128((__m128i *) lanes, _mm_add_epi64(_mm_add_epi64(s0, s1), _mm_add_epi64(s2, s3)));
        return lanes[0] + lanes[1];
    }

    __attribute__((target("avx2"))) static uint64_t sum_256(const uint8_t * data, size_t & i, size_t end) {
        __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
        for (; i + 128 <= end; i += 128) {
            s0 = _mm256_add_epi64(s0, _mm256_loadu_si256((const __m256i *) (data + i)));
            s1 = _mm256_add_epi64(s1, _mm256_loadu_si256((const __m256i *) (data + i + 32)));
            s2 = _mm256_add_epi64(s2, _mm256_loadu_si256((const __m256i *) (data + i + 64)));
            s3 = _mm256_add_epi64(s3, _mm256_loadu_si256((const __m256i *) (data + i + 96)));
        }
        uint64_t lanes[4];
        _mm256_storeu_si256((__m256i *) lanes, _mm256_add_epi64(_mm256_add_epi64(s0, s1), _mm256_add_epi64(s2, s3)));
        return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]) + sum_128(data, i, end);
    }

    __attribute__((target("avx512f"))) static uint64_t sum_512(const uint8_t * data, size_t & i, size_t end) {
        __m512i s0 = _mm512_setzero_si512(), s1 = s0, s2 = s0, s3 = s0;
        for (; i + 256 <= end; i += 256) {
            s0 = _mm512_add_epi64(s0, _mm512_loadu_si512((const void *) (data + i)));
            s1 = _mm512_add_epi64(s1, _mm512_loadu_si512((const void *) (data + i + 64)));
            s2 = _mm512_add_epi64(s2, _mm512_loadu_si512((const void *) (data + i + 128)));
            s3 = _mm512_add_epi64(s3, _mm512_loadu_si512((const void *) (data + i + 192)));
        }
        uint64_t lanes[8];
        _mm512_storeu_si512((void *) lanes, _mm512_add_epi64(_mm512_add_epi64(s0, s1), _mm512_add_epi64(s2, s3)));
        uint64_t sum = 0;
        for (uint64_t l : lanes) {
            sum += l;
        }
        return sum + sum_128(data, i, end);
    }

    void worker(int ith) {
        uint64_t seen = 0;
        for (;;) {
            uint64_t r;
            while ((r = round_.load()) == seen) {
                _mm_pause();
            }
            seen = r;
            if (stop_.load()) {
                return;
            }
            // the sums are kept so that the compiler cannot drop the loads
            sums_.fetch_add(read_share(ith));
            done_.fetch_add(1);
        }
    }

    int n_;
    std::vector<std::thread> threads_;
    std::atomic<uint64_t> round_{0};
    std::atomic<int> done_{0};
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sums_{0};
    const uint8_t * data_ = nullptr;
    size_t size_ = 0;
};
