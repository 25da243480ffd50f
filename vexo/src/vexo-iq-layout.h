// Where the codes of the IQ block records live: for each type, the grid index
// and sign bits of one group and the scale codes of one sub-block, read
// straight from the stored bytes. The dequantizers and the CPU dot products
// both decode blocks through these, so the bit layout is written down once.
//
// Notation: a block of 256 values has 8 sub-blocks (ib) of 32 values; a
// sub-block has 4 groups (l) of 8 values (the IQ2 and IQ1 types) or 8 groups
// (g) of 4 values (the IQ3 types). A group's sign bits are a mask whose bit j
// is set when value j of the group is negative.
#pragma once

#include "vexo-common.h"

#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

// Blocks need not be aligned to their wider fields, so words are copied out.
static inline uint32_t iq_read_u32(const void * p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

static inline uint16_t iq_read_u16(const void * p) {
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// One group of a lattice block: its index into the type's grid and its sign mask.
typedef struct {
    uint32_t index;
    uint8_t  signs;
} iq_group;

// ---- iq2_xxs: per sub-block word A (four grid bytes) and word B (signs, scale) ----

static inline iq_group iq2xxs_group(const block_iq2_xxs * b, int ib, int l) {
    const uint32_t a = iq_read_u32(b->qs + 4 * ib);
    const uint32_t w = iq_read_u32(b->qs + 4 * ib + 2);
    const iq_group r = { (a >> (8 * l)) & 255, ksigns_iq2xs[(w >> (7 * l)) & 127] };
    return r;
}

// The scale codes take the group too: some types scale each half of a sub-block on its own.
static inline int iq2xxs_scale(const block_iq2_xxs * b, int ib, int l) {
    (void) l;
    return (int) (iq_read_u32(b->qs + 4 * ib + 2) >> 28);
}

// ---- iq2_xs: a 9-bit index and a 7-bit sign index per group ---------------------

static inline iq_group iq2xs_group(const block_iq2_xs * b, int ib, int l) {
    const uint16_t q = b->qs[4 * ib + l];
    const iq_group r = { (uint32_t) (q & 511), ksigns_iq2xs[q >> 9] };
    return r;
}

// One scale per half of a sub-block: the low nibble for groups 0-1, the high one
// for groups 2-3; iq2_s keeps its scales the same way.
static inline int iq2xs_scale(const block_iq2_xs * b, int ib, int l) {
    return (b->scales[ib] >> (4 * (l / 2))) & 15;
}

// ---- iq2_s: a 10-bit index, a free sign byte per group ------------------------------

static inline iq_group iq2s_group(const block_iq2_s * b, int ib, int l) {
    const iq_group r = { (uint32_t) b->qs[4 * ib + l] | (uint32_t) ((b->qh[ib] >> (2 * l)) & 3) << 8,
                         b->qs[QK_K / 8 + 4 * ib + l] };
    return r;
}

static inline int iq2s_scale(const block_iq2_s * b, int ib, int l) {
    return (b->scales[ib] >> (4 * (l / 2))) & 15;
}

// ---- iq3_xxs: 8 groups of 4 per sub-block; one sign index per pair of groups -----

static inline iq_group iq3xxs_group(const block_iq3_xxs * b, int ib, int g) {
    const uint32_t w     = iq_read_u32(b->qs + QK_K / 4 + 4 * ib);
    const uint8_t  signs = ksigns_iq2xs[(w >> (7 * (g / 2))) & 127];
    const iq_group r     = { b->qs[8 * ib + g], (uint8_t) ((signs >> (4 * (g % 2))) & 15) };
    return r;
}

static inline int iq3xxs_scale(const block_iq3_xxs * b, int ib, int g) {
    (void) g;
    return (int) (iq_read_u32(b->qs + QK_K / 4 + 4 * ib) >> 28);
}

// ---- iq3_s: a 9-bit index per group of 4, a free sign bit per value ---------------

static inline iq_group iq3s_group(const block_iq3_s * b, int ib, int g) {
    const iq_group r = { (uint32_t) b->qs[8 * ib + g] | (uint32_t) ((b->qh[ib] >> g) & 1) << 8,
                         (uint8_t) ((b->signs[4 * ib + g / 2] >> (4 * (g % 2))) & 15) };
    return r;
}

static inline int iq3s_scale(const block_iq3_s * b, int ib, int g) {
    (void) g;
    return (b->scales[ib / 2] >> (4 * (ib % 2))) & 15;
}

// ---- iq1_s: an 11-bit index per group; scale and shift sign per sub-block ------------
// The grid values are -1, 0, +1; every value of a sub-block is shifted by
// +-1/8 of its scale. The sign mask of an IQ1 group is unused (0).

static inline iq_group iq1s_group(const block_iq1_s * b, int ib, int l) {
    const iq_group r = { (uint32_t) b->qs[4 * ib + l] | (uint32_t) ((b->qh[ib] >> (3 * l)) & 7) << 8, 0 };
    return r;
}

static inline int iq1s_scale(const block_iq1_s * b, int ib) {
    return (b->qh[ib] >> 12) & 7;
}

static inline int iq1s_shift_negative(const block_iq1_s * b, int ib) {
    return (b->qh[ib] & 0x8000) != 0;
}

// ---- iq1_m: an 11-bit index and a shift sign per group; the block scale is spread
// over the top nibbles of the four scale words ---------------------------------------

static inline iq_group iq1m_group(const block_iq1_m * b, int ib, int l) {
    const uint8_t  h = b->qh[2 * ib + l / 2] >> (4 * (l % 2));
    const iq_group r = { (uint32_t) b->qs[4 * ib + l] | (uint32_t) (h & 7) << 8, 0 };
    return r;
}

static inline int iq1m_shift_negative(const block_iq1_m * b, int ib, int l) {
    return (b->qh[2 * ib + l / 2] >> (4 * (l % 2) + 3)) & 1;
}

// The scale of half h (0: groups 0-1, 1: groups 2-3) of sub-block ib.
static inline int iq1m_half_scale(const block_iq1_m * b, int ib, int h) {
    const uint16_t w = iq_read_u16(b->scales + 2 * (ib / 2));
    return (w >> (6 * (ib % 2) + 3 * h)) & 7;
}

static inline vexo_half iq1m_block_scale(const block_iq1_m * b) {
    iq1m_scale_t s;
    s.u16 = (uint16_t) ((iq_read_u16(b->scales + 0) >> 12) | ((iq_read_u16(b->scales + 2) >> 8) & 0x00f0) |
                        ((iq_read_u16(b->scales + 4) >> 4) & 0x0f00) | (iq_read_u16(b->scales + 6) & 0xf000));
    return s.f16;
}

// ---- iq4_xs: the stored 6-bit scale (multiplier ls - 32) of sub-block ib ------------

static inline int iq4xs_scale(const block_iq4_xs * b, int ib) {
    return ((b->scales_l[ib / 2] >> (4 * (ib % 2))) & 15) | (((b->scales_h >> (2 * ib)) & 3) << 4);
}

#ifdef __cplusplus
}
#endif
