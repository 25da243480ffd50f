// Fixtures of the IQ type tests: stand-in lattice grids and block builders.
//
// The real lattice grids are fixed data this build does not carry. The
// stand-ins below have the stored widths, entry counts and value sets of the
// real ones, with a distinct point per index (the index's digits in base 3 or
// 8 select the levels), so that decoding a wrong index, a wrong sign or a wrong
// scale shows; the first entries that are published for every grid are placed
// where the real grids have them.
#pragma once

#include "vexo-common.h"
#include "vexo-impl.h"
#include "vexo.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace iq_test {

// Packs 8 (or 4) bytes, coordinate 0 in the lowest byte.
inline uint64_t pack(const std::vector<int> & bytes) {
    uint64_t v = 0;
    for (size_t j = 0; j < bytes.size(); ++j) {
        v |= (uint64_t) (uint8_t) bytes[j] << (8 * j);
    }
    return v;
}

// An 8-coordinate grid of n entries over three levels; entry i's coordinate j
// has level digit j of i in base 3.
inline std::vector<uint64_t> grid3(size_t n, const int (&levels)[3]) {
    std::vector<uint64_t> g(n);
    for (size_t i = 0; i < n; ++i) {
        std::vector<int> bytes(8);
        size_t           r = i;
        for (int j = 0; j < 8; ++j, r /= 3) {
            bytes[j] = levels[r % 3];
        }
        g[i] = pack(bytes);
    }
    return g;
}

// The IQ2 stand-ins (magnitudes 8, 25, 43), starting as the real grids start.
inline std::vector<uint64_t> iq2_grid(size_t n) {
    std::vector<uint64_t> g = grid3(n, { 8, 25, 43 });
    g[0] = pack({ 8, 8, 8, 8, 8, 8, 8, 8 });
    g[1] = pack({ 43, 8, 8, 8, 8, 8, 8, 8 });
    g[2] = pack({ 25, 25, 8, 8, 8, 8, 8, 8 });
    g[3] = pack({ 8, 43, 8, 8, 8, 8, 8, 8 });
    return g;
}

// The IQ1 stand-in (signed levels -1, 0, +1), 2048 entries.
inline std::vector<uint64_t> iq1_grid() {
    std::vector<uint64_t> g = grid3(2048, { -1, 0, 1 });
    g[0] = pack({ -1, -1, -1, -1, -1, -1, -1, -1 });
    g[1] = pack({ 1, -1, -1, -1, -1, -1, -1, -1 });
    g[2] = pack({ 0, 0, -1, -1, -1, -1, -1, -1 });
    g[3] = pack({ -1, 1, -1, -1, -1, -1, -1, -1 });
    return g;
}

// A 4-coordinate grid of n entries over eight levels (digits in base 8).
inline std::vector<uint32_t> iq3_grid(size_t n, const int (&levels)[8]) {
    std::vector<uint32_t> g(n);
    for (size_t i = 0; i < n; ++i) {
        std::vector<int> bytes(4);
        for (int j = 0; j < 4; ++j) {
            bytes[j] = levels[(i >> (3 * j)) & 7];
        }
        g[i] = (uint32_t) pack(bytes);
    }
    return g;
}

inline std::vector<uint32_t> iq3xxs_grid() {
    std::vector<uint32_t> g = iq3_grid(256, { 4, 12, 20, 28, 36, 44, 52, 62 });
    g[0] = (uint32_t) pack({ 4, 4, 4, 4 });
    g[1] = (uint32_t) pack({ 20, 4, 4, 4 });
    g[2] = (uint32_t) pack({ 36, 4, 4, 4 });
    g[3] = (uint32_t) pack({ 12, 12, 4, 4 });
    return g;
}

inline std::vector<uint32_t> iq3s_grid() {
    std::vector<uint32_t> g = iq3_grid(512, { 1, 3, 5, 7, 9, 11, 13, 15 });
    g[0] = (uint32_t) pack({ 1, 1, 1, 1 });
    g[1] = (uint32_t) pack({ 3, 1, 1, 1 });
    g[2] = (uint32_t) pack({ 5, 1, 1, 1 });
    g[3] = (uint32_t) pack({ 11, 1, 1, 1 });
    return g;
}

// Every stand-in grid.
struct grids {
    std::vector<uint64_t> iq2xxs = iq2_grid(256);
    std::vector<uint64_t> iq2xs  = iq2_grid(512);
    std::vector<uint64_t> iq2s   = iq2_grid(1024);
    std::vector<uint32_t> iq3xxs = iq3xxs_grid();
    std::vector<uint32_t> iq3s   = iq3s_grid();
    std::vector<uint64_t> iq1s   = iq1_grid();
};

// The half-precision widening table is filled by the first vexo_init.
inline void init_half_table() {
    vexo_init_params params = { 1024, nullptr, false };
    vexo_free(vexo_init(params));
}

// n blocks of type T holding random bytes; the half scales at the given byte
// offset are set to d_bits so that no block holds an infinite or NaN scale.
template <typename T> std::vector<T> random_blocks(size_t n, std::mt19937 & rng, int scale_offset, uint16_t d_bits) {
    std::vector<T> blocks(n);
    uint8_t *      bytes = (uint8_t *) blocks.data();
    for (size_t i = 0; i < n * sizeof(T); ++i) {
        bytes[i] = (uint8_t) rng();
    }
    if (scale_offset >= 0) {
        for (size_t i = 0; i < n; ++i) {
            memcpy(bytes + i * sizeof(T) + scale_offset, &d_bits, 2);
        }
    }
    return blocks;
}

// Activation blocks: random codes in -128..127 under the scale d. q8_K blocks
// get the sums of 16 codes that their quantizer stores.
inline std::vector<block_q8_K> q8_K_blocks(size_t n, std::mt19937 & rng, float d) {
    std::vector<block_q8_K> y(n);
    for (block_q8_K & b : y) {
        b.d = d;
        for (int j = 0; j < QK_K; ++j) {
            b.qs[j] = (int8_t) (rng() & 255);
        }
        for (int j = 0; j < QK_K / 16; ++j) {
            int s = 0;
            for (int t = 0; t < 16; ++t) {
                s += b.qs[16 * j + t];
            }
            b.bsums[j] = (int16_t) s;
        }
    }
    return y;
}

inline std::vector<block_q8_0> q8_0_blocks(size_t n, std::mt19937 & rng, vexo_half d) {
    std::vector<block_q8_0> y(n);
    for (block_q8_0 & b : y) {
        b.d = d;
        for (int j = 0; j < QK8_0; ++j) {
            b.qs[j] = (int8_t) (rng() & 255);
        }
    }
    return y;
}

// The activations a block row stands for, in double precision.
inline std::vector<double> values_of(const std::vector<block_q8_K> & y) {
    std::vector<double> v;
    for (const block_q8_K & b : y) {
        for (int j = 0; j < QK_K; ++j) {
            v.push_back((double) b.qs[j] * (double) b.d);
        }
    }
    return v;
}

inline std::vector<double> values_of(const std::vector<block_q8_0> & y) {
    std::vector<double> v;
    for (const block_q8_0 & b : y) {
        for (int j = 0; j < QK8_0; ++j) {
            v.push_back((double) b.qs[j] * (double) vexo_lookup_fp16_to_fp32(b.d));
        }
    }
    return v;
}

} // namespace iq_test
