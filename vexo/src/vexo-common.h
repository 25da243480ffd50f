// Block records of the quantized element types and the small constant tables
// their codes index. Model files store quantized rows as these blocks back to
// back, so every field width, offset and order below is a file format; the
// static_asserts pin them. Multi-byte fields are little-endian (the only byte
// order this library runs on). Usable from C and C++.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define VEXO_COMMON_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define VEXO_COMMON_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

// A half-precision value as its 16 IEEE binary16 bits, written with
// vexo_compute_fp32_to_fp16 and read through vexo_lookup_fp16_to_fp32.
typedef uint16_t vexo_half;
// Two halves read as one word, the first in the low 16 bits.
typedef uint32_t vexo_half2;

// Values per block.
#define QK4_0  32
#define QK4_1  32
#define QK5_0  32
#define QK5_1  32
#define QK8_0  32
#define QK8_1  32
#define QK4_NL 32
#define QK_K   256

// Bytes of the packed 6-bit scale and minimum codes of q4_K and q5_K.
#define K_SCALE_SIZE 12

// ---- legacy types: 32 values per block ---------------------------------------------------

// value = (code - 8) * d; element e < 16 in the low nibble of qs[e], e >= 16 in the high nibble of qs[e - 16]
typedef struct {
    vexo_half d;
    uint8_t   qs[QK4_0 / 2];
} block_q4_0;
VEXO_COMMON_STATIC_ASSERT(sizeof(block_q4_0) == 18, "q4_0 block size");

// value = code * d + m
typedef struct {
    union {
        struct {
            vexo_half d;
            vexo_half m;
        };
        vexo_half2 dm;
    };
    uint8_t qs[QK4_1 / 2];
} block_q4_1;
VEXO_COMMON_STATIC_ASSERT(sizeof(block_q4_1) == 20, "q4_1 block size");

// value = (code - 16) * d; bit e of the little-endian word qh is bit 4 of element e's code
typedef struct {
    vexo_half d;
    uint8_t   qh[4];
    uint8_t   qs[QK5_0 / 2];
} block_q5_0;
VEXO_COMMON_STATIC_ASSERT(sizeof(block_q5_0) == 22, "q5_0 block size");

// value = code * d + m, the fifth bits as in q5_0
typedef struct {
    union {
        struct {
            vexo_half d;
            vexo_half m;
        };
        vexo_half2 dm;
    };
    uint8_t qh[4];
    uint8_t qs[QK5_1 / 2];
} block_q5_1;
VEXO_COMMON_STATIC_ASSERT(sizeof(block_q5_1) == 24, "q5_1 block size");

// value = qs[e] * d
typedef struct {
    vexo_half d;
    int8_t    qs[QK8_0];
} block_q8_0;
VEXO_COMMON_STATIC_ASSERT(sizeof(block_q8_0) == 34, "q8_0 block size");

// value = qs[e] * d; s = d * (sum of the codes), from the scale before it was rounded to half
typedef struct {
    union {
        struct {
            vexo_half d;
            vexo_half s;
        };
        vexo_half2 ds;
    };
    int8_t qs[QK8_1];
} block_q8_1;
VEXO_COMMON_STATIC_ASSERT(sizeof(block_q8_1) == 36, "q8_1 block size");

// ---- K-quants: 256 values per block ------------------------------------------------------

// 16 sub-blocks of 16: value = d * sc_j * code - dmin * mc_j, scales[j] = sc_j | mc_j << 4;
// element 128h + 32g + l at bits 2g..2g+1 of qs[32h + l]
typedef struct {
    uint8_t scales[QK_K / 16];
    uint8_t qs[QK_K / 4];
    union {
        struct {
            vexo_half d;
            vexo_half dmin;
        };
        vexo_half2 dm;
    };
} block_q2_K;
VEXO_COMMON_STATIC_ASSERT(sizeof(block_q2_K) == 84, "q2_K block size");

// 16 sub-blocks of 16: value = d * (scale code - 32) * (code - 4); bit 2 of element e's code
// is bit e / 32 of hmask[e % 32], bits 0-1 placed as in q2_K; sixteen 6-bit scale codes
typedef struct {
    uint8_t   hmask[QK_K / 8];
    uint8_t   qs[QK_K / 4];
    uint8_t   scales[12];
    vexo_half d;
} block_q3_K;
VEXO_COMMON_STATIC_ASSERT(sizeof(block_q3_K) == 110, "q3_K block size");

// 8 sub-blocks of 32: value = d * sc_j * code - dmin * mc_j with the 6-bit codes of
// get_scale_min_k4; element 64c + 32u + l in nibble u of qs[32c + l]
typedef struct {
    union {
        struct {
            vexo_half d;
            vexo_half dmin;
        };
        vexo_half2 dm;
    };
    uint8_t scales[K_SCALE_SIZE];
    uint8_t qs[QK_K / 2];
} block_q4_K;
VEXO_COMMON_STATIC_ASSERT(sizeof(block_q4_K) == 144, "q4_K block size");

// as q4_K with a fifth bit: element 64c + 32u + l has it at bit 2c + u of qh[l]
typedef struct {
    union {
        struct {
            vexo_half d;
            vexo_half dmin;
        };
        vexo_half2 dm;
    };
    uint8_t scales[K_SCALE_SIZE];
    uint8_t qh[QK_K / 8];
    uint8_t qs[QK_K / 2];
} block_q5_K;
VEXO_COMMON_STATIC_ASSERT(sizeof(block_q5_K) == 176, "q5_K block size");

// 16 sub-blocks of 16: value = d * scales[e / 16] * (code - 32); element 128h + 32g + l has
// its low 4 bits in nibble g / 2 of ql[64h + 32 (g % 2) + l], its high 2 bits at 2g of qh[32h + l]
typedef struct {
    uint8_t   ql[QK_K / 2];
    uint8_t   qh[QK_K / 4];
    int8_t    scales[QK_K / 16];
    vexo_half d;
} block_q6_K;
VEXO_COMMON_STATIC_ASSERT(sizeof(block_q6_K) == 210, "q6_K block size");

// the activation type of the K-quant, IQ and ternary dot products: value = qs[e] * d;
// bsums[j] is the sum of qs[16j .. 16j + 15]
typedef struct {
    float   d;
    int8_t  qs[QK_K];
    int16_t bsums[QK_K / 16];
} block_q8_K;
VEXO_COMMON_STATIC_ASSERT(sizeof(block_q8_K) == 292, "q8_K block size");

// ---- ternary types: 256 values per block, digits 0, 1, 2 for -1, 0, +1 ---------------------

// five base-3 digits per qs byte, four (and a zero fifth) per qh byte
typedef struct {
    uint8_t   qs[(QK_K - 4 * QK_K / 64) / 5];
    uint8_t   qh[QK_K / 64];
    vexo_half d;
} block_tq1_0;
VEXO_COMMON_STATIC_ASSERT(sizeof(block_tq1_0) == 54, "tq1_0 block size");

// 2-bit digits placed as the codes of q2_K
typedef struct {
    uint8_t   qs[QK_K / 4];
    vexo_half d;
} block_tq2_0;
VEXO_COMMON_STATIC_ASSERT(sizeof(block_tq2_0) == 66, "tq2_0 block size");

// ---- IQ types: 256 values per block (iq4_nl: 32) ----------------------------------------------

// per sub-block two words: A holds four grid indices, B four 7-bit sign indices and the scale in bits 28..31
typedef struct {
    vexo_half d;
    uint16_t  qs[QK_K / 8];
} block_iq2_xxs;
VEXO_COMMON_STATIC_ASSERT(sizeof(block_iq2_xxs) == 66, "iq2_xxs block size");

// qs: 9-bit grid index | 7-bit sign index << 9; scales: two 4-bit scales per sub-block
typedef struct {
    vexo_half d;
    uint16_t  qs[QK_K / 8];
    uint8_t   scales[QK_K / 32];
} block_iq2_xs;
VEXO_COMMON_STATIC_ASSERT(sizeof(block_iq2_xs) == 74, "iq2_xs block size");

// qs: 32 low index bytes then 32 sign bytes; qh: bits 8..9 of the indices
typedef struct {
    vexo_half d;
    uint8_t   qs[QK_K / 4];
    uint8_t   qh[QK_K / 32];
    uint8_t   scales[QK_K / 32];
} block_iq2_s;
VEXO_COMMON_STATIC_ASSERT(sizeof(block_iq2_s) == 82, "iq2_s block size");

// qs: 64 grid indices of 4-value groups, then one sign-and-scale word per sub-block
typedef struct {
    vexo_half d;
    uint8_t   qs[3 * QK_K / 8];
} block_iq3_xxs;
VEXO_COMMON_STATIC_ASSERT(sizeof(block_iq3_xxs) == 98, "iq3_xxs block size");

#define IQ3S_N_SCALE (QK_K / 64)
// qs: low index bytes; qh: bit 8 of the indices; signs: one bit per value; scales: 4 bits per sub-block
typedef struct {
    vexo_half d;
    uint8_t   qs[QK_K / 4];
    uint8_t   qh[QK_K / 32];
    uint8_t   signs[QK_K / 8];
    uint8_t   scales[IQ3S_N_SCALE];
} block_iq3_s;
VEXO_COMMON_STATIC_ASSERT(sizeof(block_iq3_s) == 110, "iq3_s block size");

// qs: low index bytes; qh per sub-block: index bits 8..10 of each group, the scale in bits
// 12..14 and the sign of the shift in bit 15
typedef struct {
    vexo_half d;
    uint8_t   qs[QK_K / 8];
    uint16_t  qh[QK_K / 32];
} block_iq1_s;
VEXO_COMMON_STATIC_ASSERT(sizeof(block_iq1_s) == 50, "iq1_s block size");

// no scale field of its own: the block's half scale is spread over the top nibbles of the
// four scale words (see iq1m_scale_t)
typedef struct {
    uint8_t qs[QK_K / 8];
    uint8_t qh[QK_K / 16];
    uint8_t scales[QK_K / 32];
} block_iq1_m;
VEXO_COMMON_STATIC_ASSERT(sizeof(block_iq1_m) == 56, "iq1_m block size");

// the assembled iq1_m block scale, read as a half
typedef union {
    vexo_half f16;
    uint16_t  u16;
} iq1m_scale_t;

// value of element j = d * kvalues_iq4nl[code]; byte j: low nibble element j, high nibble element j + 16
typedef struct {
    vexo_half d;
    uint8_t   qs[QK4_NL / 2];
} block_iq4_nl;
VEXO_COMMON_STATIC_ASSERT(sizeof(block_iq4_nl) == 18, "iq4_nl block size");

// eight sub-blocks of 32 coded as iq4_nl under 6-bit scales ls (multiplier ls - 32):
// bits 0..3 in scales_l, bits 4..5 in scales_h
typedef struct {
    vexo_half d;
    uint16_t  scales_h;
    uint8_t   scales_l[QK_K / 64];
    uint8_t   qs[QK_K / 2];
} block_iq4_xs;
VEXO_COMMON_STATIC_ASSERT(sizeof(block_iq4_xs) == 136, "iq4_xs block size");

// Offsets that readers address directly (the scale fields of the validator, the dot kernels).
VEXO_COMMON_STATIC_ASSERT(offsetof(block_q5_0, qs) == 6, "q5_0 layout");
VEXO_COMMON_STATIC_ASSERT(offsetof(block_q5_1, qh) == 4 && offsetof(block_q5_1, qs) == 8, "q5_1 layout");
VEXO_COMMON_STATIC_ASSERT(offsetof(block_q8_1, qs) == 4, "q8_1 layout");
VEXO_COMMON_STATIC_ASSERT(offsetof(block_q2_K, qs) == 16 && offsetof(block_q2_K, dm) == 80, "q2_K layout");
VEXO_COMMON_STATIC_ASSERT(offsetof(block_q3_K, qs) == 32 && offsetof(block_q3_K, scales) == 96 &&
                          offsetof(block_q3_K, d) == 108, "q3_K layout");
VEXO_COMMON_STATIC_ASSERT(offsetof(block_q4_K, scales) == 4 && offsetof(block_q4_K, qs) == 16, "q4_K layout");
VEXO_COMMON_STATIC_ASSERT(offsetof(block_q5_K, qh) == 16 && offsetof(block_q5_K, qs) == 48, "q5_K layout");
VEXO_COMMON_STATIC_ASSERT(offsetof(block_q6_K, qh) == 128 && offsetof(block_q6_K, scales) == 192 &&
                          offsetof(block_q6_K, d) == 208, "q6_K layout");
VEXO_COMMON_STATIC_ASSERT(offsetof(block_q8_K, qs) == 4 && offsetof(block_q8_K, bsums) == 260, "q8_K layout");
VEXO_COMMON_STATIC_ASSERT(offsetof(block_tq1_0, qh) == 48 && offsetof(block_tq1_0, d) == 52, "tq1_0 layout");
VEXO_COMMON_STATIC_ASSERT(offsetof(block_tq2_0, d) == 64, "tq2_0 layout");
VEXO_COMMON_STATIC_ASSERT(offsetof(block_iq2_xs, scales) == 66, "iq2_xs layout");
VEXO_COMMON_STATIC_ASSERT(offsetof(block_iq2_s, qh) == 66 && offsetof(block_iq2_s, scales) == 74, "iq2_s layout");
VEXO_COMMON_STATIC_ASSERT(offsetof(block_iq3_s, qh) == 66 && offsetof(block_iq3_s, signs) == 74 &&
                          offsetof(block_iq3_s, scales) == 106, "iq3_s layout");
VEXO_COMMON_STATIC_ASSERT(offsetof(block_iq1_s, qh) == 34, "iq1_s layout");
VEXO_COMMON_STATIC_ASSERT(offsetof(block_iq1_m, qh) == 32 && offsetof(block_iq1_m, scales) == 48, "iq1_m layout");
VEXO_COMMON_STATIC_ASSERT(offsetof(block_iq4_xs, scales_l) == 4 && offsetof(block_iq4_xs, qs) == 8, "iq4_xs layout");

// ---- constant tables of the IQ types ---------------------------------------------------------
//
// Defined once, in vexo-quants.cpp, and shared by every module that decodes the
// IQ types. The lattice grids are not declared here: their contents are fixed
// data this library does not carry, so the grid types are refused on load.

// The 16 levels of the non-linear 4-bit types, ascending.
extern const int8_t kvalues_iq4nl[16];
// Entry i is the 7-bit sign index i with bit 7 added when i has an odd number
// of set bits: eight signs of which the eighth keeps the count of negatives even.
extern const uint8_t ksigns_iq2xs[128];
// Entry j is the bit of a sign byte that belongs to value j of its group.
extern const uint8_t kmask_iq2xs[8];

#ifdef __cplusplus
}
#endif

#undef VEXO_COMMON_STATIC_ASSERT
