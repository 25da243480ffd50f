// CPU quantize-row and dot-product kernels of the legacy, K-quant and ternary
// types.
//
// The conversions are the reference quantizers themselves. The dot products
// come twice: a plain scalar rendering that states each type's arithmetic
// element by element, and the SSSE3 kernels the engine runs. Within a block
// every integer sum is exact, so the vector kernels form them however is
// fastest (pmaddubsw/pmaddwd on shuffled bytes); the float steps - which
// products are rounded, which lanes are kept apart and the order in which
// they are added - are the same in both renderings, so both give the same
// bits. Products that a file or a test compares must not depend on the
// instruction set. q4_0, q8_0, q4_K and q6_K also have wider forms with the
// same bits (in vec-avx-quants.cpp); their kernels here call the one of the
// vector path, chosen once, and q4_0's and q8_0's block forms come from there
// too.
//
// Two integer rules hold throughout the vector code:
// - pmaddubsw multiplies an unsigned byte by a signed byte and adds adjacent
//   pairs into 16 bits with saturation. Every unsigned operand here is a code
//   of at most 63, so a pair stays below 2*63*128 and never saturates, for any
//   activation byte including -128. Signed weight values (code minus offset)
//   are formed as code*w - offset*w rather than with the sign trick, which
//   breaks on an activation byte of -128.
// - The K-quant lane sums gather positions p, p + 8, p + 16, ...; a shuffle
//   puts position i next to position i + 8 in both operands, so that each
//   16-bit result of pmaddubsw belongs to one lane.
#include "vexo-cpu-quants.h"

#include "vec.h"
#include "vexo-quants.h"

#include <emmintrin.h>
#include <pmmintrin.h>
#include <tmmintrin.h>
#include <immintrin.h>

#include <string.h>

// ---- conversions ---------------------------------------------------------------------------------

void quantize_row_q4_0(const float * x, void * y, int64_t k) { quantize_row_q4_0_ref(x, (block_q4_0 *) y, k); }
void quantize_row_q4_1(const float * x, void * y, int64_t k) { quantize_row_q4_1_ref(x, (block_q4_1 *) y, k); }
void quantize_row_q5_0(const float * x, void * y, int64_t k) { quantize_row_q5_0_ref(x, (block_q5_0 *) y, k); }
void quantize_row_q5_1(const float * x, void * y, int64_t k) { quantize_row_q5_1_ref(x, (block_q5_1 *) y, k); }
void quantize_row_q8_0(const float * x, void * y, int64_t k) { quantize_row_q8_0_ref(x, (block_q8_0 *) y, k); }
void quantize_row_q8_1(const float * x, void * y, int64_t k) { quantize_row_q8_1_ref(x, (block_q8_1 *) y, k); }
void quantize_row_q2_K(const float * x, void * y, int64_t k) { quantize_row_q2_K_ref(x, (block_q2_K *) y, k); }
void quantize_row_q3_K(const float * x, void * y, int64_t k) { quantize_row_q3_K_ref(x, (block_q3_K *) y, k); }
void quantize_row_q4_K(const float * x, void * y, int64_t k) { quantize_row_q4_K_ref(x, (block_q4_K *) y, k); }
void quantize_row_q5_K(const float * x, void * y, int64_t k) { quantize_row_q5_K_ref(x, (block_q5_K *) y, k); }
void quantize_row_q6_K(const float * x, void * y, int64_t k) { quantize_row_q6_K_ref(x, (block_q6_K *) y, k); }
void quantize_row_tq1_0(const float * x, void * y, int64_t k) { quantize_row_tq1_0_ref(x, (block_tq1_0 *) y, k); }
void quantize_row_tq2_0(const float * x, void * y, int64_t k) { quantize_row_tq2_0_ref(x, (block_tq2_0 *) y, k); }

namespace {

inline float fp16(vexo_half h) {
    return vexo_lookup_fp16_to_fp32(h);
}

inline uint32_t read_u32(const uint8_t * p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// The 6-bit scale and minimum codes of sub-block j of q4_K and q5_K.
inline void get_scale_min_k4(int j, const uint8_t * q, uint8_t & sc, uint8_t & mc) {
    if (j < 4) {
        sc = q[j] & 63;
        mc = q[j + 4] & 63;
    } else {
        sc = (uint8_t) ((q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4));
        mc = (uint8_t) ((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
    }
}

// The signed scale of sub-block j of q3_K (code - 32).
inline int q3_K_scale(const uint8_t * scales, int j) {
    const int low  = j < 8 ? scales[j] & 0xF : scales[j - 8] >> 4;
    const int high = (scales[8 + (j % 4)] >> (2 * (j / 4))) & 3;
    return (low | (high << 4)) - 32;
}

// The base-3 digit n of a tq1_0 byte.
inline int tq1_digit(uint8_t b, int n) {
    static const int pow3[5] = { 1, 3, 9, 27, 81 };
    return (((b * pow3[n]) & 0xFF) * 3) >> 8;
}

// Eight lanes of a K-quant dot product folded as the result: (((M + S0) + S1) ...) + S7.
inline float fold_lanes(float m, const float * S) {
    float r = m;
    for (int l = 0; l < 8; ++l) {
        r += S[l];
    }
    return r;
}

// ==== scalar renderings ===============================================================================

// Weight values of one legacy block, element by element.
inline int q4_0_value(const block_q4_0 & b, int e) { return (e < 16 ? b.qs[e] & 0xF : b.qs[e - 16] >> 4) - 8; }
inline int q4_1_value(const block_q4_1 & b, int e) { return e < 16 ? b.qs[e] & 0xF : b.qs[e - 16] >> 4; }

inline int q5_code(const uint8_t * qs, const uint8_t * qh, int e) {
    const int low = e < 16 ? qs[e] & 0xF : qs[e - 16] >> 4;
    return low | (int) (((read_u32(qh) >> e) & 1) << 4);
}

void scalar_q4_0(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK8_0;
    const block_q4_0 * x = (const block_q4_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;

    // accumulators: even block low half, even high, odd low, odd high
    float acc[4][4] = {};
    int ib = 0;
    for (; ib + 1 < nb; ib += 2) {
        for (int b = 0; b < 2; ++b) {
            const float D = fp16(x[ib + b].d) * fp16(y[ib + b].d);
            for (int half = 0; half < 2; ++half) {
                for (int k = 0; k < 4; ++k) {
                    int lane = 0;
                    for (int t = 0; t < 4; ++t) {
                        const int e = 16 * half + 4 * k + t;
                        lane += q4_0_value(x[ib + b], e) * y[ib + b].qs[e];
                    }
                    acc[2 * b + half][k] += (float) lane * D;
                }
            }
        }
    }
    float A[4];
    for (int a = 0; a < 4; ++a) {
        A[a] = (acc[a][0] + acc[a][1]) + (acc[a][2] + acc[a][3]);
    }
    float sum = (A[0] + A[1]) + (A[2] + A[3]);
    if (ib < nb) {
        int isum = 0;
        for (int e = 0; e < QK4_0; ++e) {
            isum += q4_0_value(x[ib], e) * y[ib].qs[e];
        }
        sum += ((float) isum * fp16(x[ib].d)) * fp16(y[ib].d);
    }
    *s = sum;
}

// The legacy types other than q4_0: one block at a time, the float sum
// taking (d_x*d_y)*float(isum) [+ m_x*s_y] per block; value(b, e) is the
// weight value of element e of block b.
template <bool with_min, typename BX, typename BY, typename Value>
void scalar_legacy(int n, float * s, const void * vx, const void * vy, Value value) {
    const int nb = n / QK8_0;
    const BX * x = (const BX *) vx;
    const BY * y = (const BY *) vy;
    float sum = 0.0f;
    for (int ib = 0; ib < nb; ++ib) {
        int isum = 0;
        for (int e = 0; e < QK8_0; ++e) {
            isum += value(x[ib], e) * y[ib].qs[e];
        }
        if constexpr (with_min) {
            sum += (fp16(x[ib].d) * fp16(y[ib].d)) * (float) isum + fp16(x[ib].m) * fp16(y[ib].s);
        } else {
            sum += (fp16(x[ib].d) * fp16(y[ib].d)) * (float) isum;
        }
    }
    *s = sum;
}

void scalar_q4_1(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    scalar_legacy<true, block_q4_1, block_q8_1>(n, s, vx, vy, q4_1_value);
}

void scalar_q5_0(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    scalar_legacy<false, block_q5_0, block_q8_0>(n, s, vx, vy,
        [](const block_q5_0 & b, int e) { return q5_code(b.qs, b.qh, e) - 16; });
}

void scalar_q5_1(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    scalar_legacy<true, block_q5_1, block_q8_1>(n, s, vx, vy,
        [](const block_q5_1 & b, int e) { return q5_code(b.qs, b.qh, e); });
}

void scalar_q8_0(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    scalar_legacy<false, block_q8_0, block_q8_0>(n, s, vx, vy, [](const block_q8_0 & b, int e) { return (int) b.qs[e]; });
}

void scalar_tq1_0(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK_K;
    const block_tq1_0 * x = (const block_tq1_0 *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    float sum = 0.0f;
    for (int ib = 0; ib < nb; ++ib) {
        int isum = 0;
        for (int m = 0; m < 32; ++m) {
            for (int d = 0; d < 5; ++d) {
                isum += (tq1_digit(x[ib].qs[m], d) - 1) * y[ib].qs[32 * d + m];
            }
        }
        for (int m = 0; m < 16; ++m) {
            for (int d = 0; d < 5; ++d) {
                isum += (tq1_digit(x[ib].qs[32 + m], d) - 1) * y[ib].qs[160 + 16 * d + m];
            }
        }
        for (int m = 0; m < 4; ++m) {
            for (int d = 0; d < 4; ++d) {
                isum += (tq1_digit(x[ib].qh[m], d) - 1) * y[ib].qs[240 + 4 * d + m];
            }
        }
        sum += (float) isum * (fp16(x[ib].d) * y[ib].d);
    }
    *s = sum;
}

// The 2-bit field of element e = 128h + 32g + l: bits 2g..2g+1 of qs[32h + l] (q2_K, q3_K, tq2_0).
inline int two_bits(const uint8_t * qs, int e) {
    const int h = e / 128, g = (e / 32) % 4, l = e % 32;
    return (qs[32 * h + l] >> (2 * g)) & 3;
}

void scalar_tq2_0(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK_K;
    const block_tq2_0 * x = (const block_tq2_0 *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    float sum = 0.0f;
    for (int ib = 0; ib < nb; ++ib) {
        int isum = 0;
        for (int e = 0; e < QK_K; ++e) {
            isum += (two_bits(x[ib].qs, e) - 1) * y[ib].qs[e];
        }
        sum += (float) isum * (y[ib].d * fp16(x[ib].d));
    }
    *s = sum;
}

void scalar_q2_K(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK_K;
    const block_q2_K * x = (const block_q2_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    float sum = 0.0f;
    for (int ib = 0; ib < nb; ++ib) {
        int isum = 0, summs = 0;
        for (int j = 0; j < 16; ++j) {
            int sub = 0;
            for (int e = 16 * j; e < 16 * j + 16; ++e) {
                sub += two_bits(x[ib].qs, e) * y[ib].qs[e];
            }
            isum += (x[ib].scales[j] & 0xF) * sub;
            summs += y[ib].bsums[j] * (x[ib].scales[j] >> 4);
        }
        sum += (y[ib].d * fp16(x[ib].d)) * (float) isum - (y[ib].d * fp16(x[ib].dmin)) * (float) summs;
    }
    *s = sum;
}

// The lane frame of q3_K to q6_K: value(b, p) and scale(b, p) are the
// quantized value and sub-block scale of position p of weight block b; the
// types with minimums (q4_K, q5_K) also keep the running term M.
template <typename Block, bool with_mins, typename Value, typename Scale>
void scalar_lanes(int n, float * s, const void * vx, const void * vy, Value value, Scale scale) {
    const int nb = n / QK_K;
    const Block * x = (const Block *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    float S[8] = {};
    float M = 0.0f;
    for (int ib = 0; ib < nb; ++ib) {
        int lane[8] = {};
        for (int p = 0; p < QK_K; ++p) {
            lane[p % 8] += scale(x[ib], p) * value(x[ib], p) * y[ib].qs[p];
        }
        const float d = fp16(x[ib].d) * y[ib].d;
        for (int l = 0; l < 8; ++l) {
            S[l] += d * (float) lane[l];
        }
        if constexpr (with_mins) {
            int sumi = 0;
            for (int j = 0; j < 16; ++j) {
                uint8_t sc, mc;
                get_scale_min_k4(j / 2, x[ib].scales, sc, mc);
                sumi += y[ib].bsums[j] * mc;
            }
            M -= (fp16(x[ib].dmin) * y[ib].d) * (float) sumi;
        }
    }
    *s = fold_lanes(M, S);
}

// Sub-block scale of position p of q4_K and q5_K.
template <typename Block> int k4_scale(const Block & b, int p) {
    uint8_t sc, mc;
    get_scale_min_k4(p / 32, b.scales, sc, mc);
    return sc;
}

void scalar_q3_K(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    scalar_lanes<block_q3_K, false>(n, s, vx, vy,
        [](const block_q3_K & b, int p) {
            const int high = (b.hmask[p % 32] >> (p / 32)) & 1;
            return two_bits(b.qs, p) - (high ? 0 : 4);
        },
        [](const block_q3_K & b, int p) { return q3_K_scale(b.scales, p / 16); });
}

void scalar_q4_K(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    scalar_lanes<block_q4_K, true>(n, s, vx, vy,
        [](const block_q4_K & b, int p) {
            const int c = p / 64, u = (p / 32) % 2, l = p % 32;
            return (b.qs[32 * c + l] >> (4 * u)) & 0xF;
        },
        k4_scale<block_q4_K>);
}

void scalar_q5_K(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    scalar_lanes<block_q5_K, true>(n, s, vx, vy,
        [](const block_q5_K & b, int p) {
            const int c = p / 64, u = (p / 32) % 2, l = p % 32;
            const int low = (b.qs[32 * c + l] >> (4 * u)) & 0xF;
            return low + (((b.qh[l] >> (2 * c + u)) & 1) ? 16 : 0);
        },
        k4_scale<block_q5_K>);
}

void scalar_q6_K(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    scalar_lanes<block_q6_K, false>(n, s, vx, vy,
        [](const block_q6_K & b, int p) {
            const int h = p / 128, g = (p / 32) % 4, l = p % 32;
            const int low  = (b.ql[64 * h + 32 * (g % 2) + l] >> (4 * (g / 2))) & 0xF;
            const int high = (b.qh[32 * h + l] >> (2 * g)) & 3;
            return (low | (high << 4)) - 32;
        },
        [](const block_q6_K & b, int p) { return (int) b.scales[p / 16]; });
}

}  // namespace

// ==== vector kernels ======================================================================================

namespace {

inline __m128i loadu(const void * p) {
    return _mm_loadu_si128((const __m128i *) p);
}

// Puts byte i + 8 next to byte i: 16-bit result i of pmaddubsw over two such
// operands then holds positions i and i + 8, both of lane i.
inline __m128i lane_pairs() {
    return _mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
}

inline __m128i shuffled(const void * p) {
    return _mm_shuffle_epi8(loadu(p), lane_pairs());
}

inline int hsum_i32(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}

// The sub-block scales of a super-block as 16-bit values, two per 32-bit
// word: word i holds the scales of sub-blocks 2i and 2i + 1.
struct scale_pairs {
    alignas(16) int32_t w[8];

    // from 16 signed (or, with is_unsigned, unsigned) byte scales
    void set_bytes(__m128i s8, bool is_unsigned) {
        const __m128i ext = is_unsigned ? _mm_setzero_si128() : _mm_cmpgt_epi8(_mm_setzero_si128(), s8);
        _mm_store_si128((__m128i *) w, _mm_unpacklo_epi8(s8, ext));
        _mm_store_si128((__m128i *) (w + 4), _mm_unpackhi_epi8(s8, ext));
    }
    __m128i pair(int i) const { return _mm_set1_epi32(w[i]); }
};

// Two sub-blocks' 16-bit lane sums a and b (lanes 0..7) under their scale
// pair (a's scale in the low half of each word), added into the 32-bit lanes
// 0..3 (lo) and 4..7 (hi).
inline void add_scaled_pair(__m128i a, __m128i b, __m128i sc, __m128i & lo, __m128i & hi) {
    lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), sc));
    hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), sc));
}

// S[0..7] += d * float(lanes), lanes 0..3 in lo and 4..7 in hi.
inline void add_lanes(__m128 & S_lo, __m128 & S_hi, float d, __m128i lo, __m128i hi) {
    const __m128 dv = _mm_set1_ps(d);
    S_lo = _mm_add_ps(S_lo, _mm_mul_ps(dv, _mm_cvtepi32_ps(lo)));
    S_hi = _mm_add_ps(S_hi, _mm_mul_ps(dv, _mm_cvtepi32_ps(hi)));
}

inline float fold_lanes(float m, __m128 S_lo, __m128 S_hi) {
    float S[8];
    _mm_storeu_ps(S, S_lo);
    _mm_storeu_ps(S + 4, S_hi);
    return fold_lanes(m, S);
}

// ---- legacy blocks: the 16-bit pair sums of one block's products ----

// The codes of one 16-byte nibble field: low nibbles (elements 0..15) and high (16..31).
inline void nibbles(const uint8_t * qs, __m128i & lo, __m128i & hi) {
    const __m128i m4 = _mm_set1_epi8(0x0F);
    const __m128i q  = loadu(qs);
    lo = _mm_and_si128(q, m4);
    hi = _mm_and_si128(_mm_srli_epi16(q, 4), m4);
}

// Bit 4 of the q5 codes from the 32-bit word qh: 0x10 where the bit is set.
inline void fifth_bits(const uint8_t * qh, __m128i & lo, __m128i & hi) {
    const __m128i bits = _mm_cvtsi32_si128((int) read_u32(qh));
    const __m128i sel  = _mm_set1_epi64x((long long) 0x8040201008040201ull);
    const __m128i b16  = _mm_set1_epi8(0x10);
    const __m128i bl   = _mm_shuffle_epi8(bits, _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1));
    const __m128i bh   = _mm_shuffle_epi8(bits, _mm_setr_epi8(2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
    lo = _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(bl, sel), sel), b16);
    hi = _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(bh, sel), sel), b16);
}

// (code - offset) * w summed in adjacent pairs: code * w - offset * w, both exact.
inline __m128i offset_pairs(__m128i code, __m128i w, __m128i offset) {
    return _mm_sub_epi16(_mm_maddubs_epi16(code, w), _mm_maddubs_epi16(offset, w));
}

// Per element type, the 32-bit lane sums of one block with its activations
// (lanes of four consecutive products for q4_0, whose lanes are part of its
// result; any split for the others, which use only the total).
inline void lanes_q4_0(const block_q4_0 & x, const block_q8_0 & y, __m128i & lo, __m128i & hi) {
    const __m128i one = _mm_set1_epi16(1), k8 = _mm_set1_epi8(8);
    __m128i cl, ch;
    nibbles(x.qs, cl, ch);
    lo = _mm_madd_epi16(offset_pairs(cl, loadu(y.qs), k8), one);
    hi = _mm_madd_epi16(offset_pairs(ch, loadu(y.qs + 16), k8), one);
}

inline __m128i lanes_q4_1(const block_q4_1 & x, const block_q8_1 & y) {
    __m128i cl, ch;
    nibbles(x.qs, cl, ch);
    const __m128i p = _mm_add_epi16(_mm_maddubs_epi16(cl, loadu(y.qs)), _mm_maddubs_epi16(ch, loadu(y.qs + 16)));
    return _mm_madd_epi16(p, _mm_set1_epi16(1));
}

inline __m128i lanes_q5_0(const block_q5_0 & x, const block_q8_0 & y) {
    const __m128i k16 = _mm_set1_epi8(16);
    __m128i cl, ch, hl, hh;
    nibbles(x.qs, cl, ch);
    fifth_bits(x.qh, hl, hh);
    const __m128i p = _mm_add_epi16(offset_pairs(_mm_or_si128(cl, hl), loadu(y.qs), k16),
                                    offset_pairs(_mm_or_si128(ch, hh), loadu(y.qs + 16), k16));
    return _mm_madd_epi16(p, _mm_set1_epi16(1));
}

inline __m128i lanes_q5_1(const block_q5_1 & x, const block_q8_1 & y) {
    __m128i cl, ch, hl, hh;
    nibbles(x.qs, cl, ch);
    fifth_bits(x.qh, hl, hh);
    const __m128i p = _mm_add_epi16(_mm_maddubs_epi16(_mm_or_si128(cl, hl), loadu(y.qs)),
                                    _mm_maddubs_epi16(_mm_or_si128(ch, hh), loadu(y.qs + 16)));
    return _mm_madd_epi16(p, _mm_set1_epi16(1));
}

// Signed bytes times signed bytes: each operand split into its even and odd
// bytes, sign-extended to 16 bits, so that pmaddwd multiplies them exactly.
inline __m128i signed_products(__m128i a, __m128i b) {
    const __m128i ae = _mm_srai_epi16(_mm_slli_epi16(a, 8), 8), ao = _mm_srai_epi16(a, 8);
    const __m128i be = _mm_srai_epi16(_mm_slli_epi16(b, 8), 8), bo = _mm_srai_epi16(b, 8);
    return _mm_add_epi32(_mm_madd_epi16(ae, be), _mm_madd_epi16(ao, bo));
}

inline __m128i lanes_q8_0(const block_q8_0 & x, const block_q8_0 & y) {
    return _mm_add_epi32(signed_products(loadu(x.qs), loadu(y.qs)), signed_products(loadu(x.qs + 16), loadu(y.qs + 16)));
}

// The legacy types other than q4_0: blocks one at a time, sum += t_i with
// t_i = (d_x*d_y)*float(isum_i) [+ m_x*s_y]. Four blocks' totals are formed
// side by side and their t_i in the vector lanes, each lane the same product
// and sum as the scalar rendering; they are then added to sum in block order.
template <bool with_min, typename BX, typename BY, typename Lanes>
float legacy_dot(int nb, const BX * x, const BY * y, Lanes lanes) {
    float sum = 0.0f;
    int ib = 0;
    for (; ib + 4 <= nb; ib += 4) {
        const __m128i isum = _mm_hadd_epi32(_mm_hadd_epi32(lanes(x[ib], y[ib]), lanes(x[ib + 1], y[ib + 1])),
                                            _mm_hadd_epi32(lanes(x[ib + 2], y[ib + 2]), lanes(x[ib + 3], y[ib + 3])));
        const __m128 dx = _mm_setr_ps(fp16(x[ib].d), fp16(x[ib + 1].d), fp16(x[ib + 2].d), fp16(x[ib + 3].d));
        const __m128 dy = _mm_setr_ps(fp16(y[ib].d), fp16(y[ib + 1].d), fp16(y[ib + 2].d), fp16(y[ib + 3].d));
        __m128 t = _mm_mul_ps(_mm_mul_ps(dx, dy), _mm_cvtepi32_ps(isum));
        if constexpr (with_min) {
            const __m128 mx = _mm_setr_ps(fp16(x[ib].m), fp16(x[ib + 1].m), fp16(x[ib + 2].m), fp16(x[ib + 3].m));
            const __m128 sy = _mm_setr_ps(fp16(y[ib].s), fp16(y[ib + 1].s), fp16(y[ib + 2].s), fp16(y[ib + 3].s));
            t = _mm_add_ps(t, _mm_mul_ps(mx, sy));
        }
        float tv[4];
        _mm_storeu_ps(tv, t);
        sum += tv[0];
        sum += tv[1];
        sum += tv[2];
        sum += tv[3];
    }
    for (; ib < nb; ++ib) {
        const int isum = hsum_i32(lanes(x[ib], y[ib]));
        if constexpr (with_min) {
            sum += (fp16(x[ib].d) * fp16(y[ib].d)) * (float) isum + fp16(x[ib].m) * fp16(y[ib].s);
        } else {
            sum += (fp16(x[ib].d) * fp16(y[ib].d)) * (float) isum;
        }
    }
    return sum;
}

// (lane0 + lane1) + (lane2 + lane3)
inline float reduce4(__m128 v) {
    float l[4];
    _mm_storeu_ps(l, v);
    return (l[0] + l[1]) + (l[2] + l[3]);
}

// The digits of 16 tq1_0 bytes whose multipliers are 3^n for positions 0..7
// (lo) and 8..15 (hi) as 16-bit values x = (byte * 3^n mod 256) << 8: the
// digit is ((byte * 3^n mod 256) * 3) >> 8, the high half of x * 3.
inline __m128i tq1_digits(__m128i x_lo, __m128i x_hi) {
    const __m128i three = _mm_set1_epi16(3);
    return _mm_packus_epi16(_mm_mulhi_epu16(x_lo, three), _mm_mulhi_epu16(x_hi, three));
}

// (t - 1) * w in adjacent pairs, for digits t of 0..3.
inline __m128i ternary_pairs(__m128i t, const int8_t * w) {
    return offset_pairs(t, loadu(w), _mm_set1_epi8(1));
}

}  // namespace

namespace {

void q4_0_q8_0_reference(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK8_0;
    const block_q4_0 * x = (const block_q4_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;

    __m128 acc_el = _mm_setzero_ps(), acc_eh = _mm_setzero_ps();
    __m128 acc_ol = _mm_setzero_ps(), acc_oh = _mm_setzero_ps();
    int ib = 0;
    for (; ib + 1 < nb; ib += 2) {
        __m128i el, eh, ol, oh;
        lanes_q4_0(x[ib], y[ib], el, eh);
        lanes_q4_0(x[ib + 1], y[ib + 1], ol, oh);
        const __m128 de = _mm_set1_ps(fp16(x[ib].d) * fp16(y[ib].d));
        const __m128 dO = _mm_set1_ps(fp16(x[ib + 1].d) * fp16(y[ib + 1].d));
        acc_el = _mm_add_ps(acc_el, _mm_mul_ps(_mm_cvtepi32_ps(el), de));
        acc_eh = _mm_add_ps(acc_eh, _mm_mul_ps(_mm_cvtepi32_ps(eh), de));
        acc_ol = _mm_add_ps(acc_ol, _mm_mul_ps(_mm_cvtepi32_ps(ol), dO));
        acc_oh = _mm_add_ps(acc_oh, _mm_mul_ps(_mm_cvtepi32_ps(oh), dO));
    }
    float sum = (reduce4(acc_el) + reduce4(acc_eh)) + (reduce4(acc_ol) + reduce4(acc_oh));
    if (ib < nb) {
        __m128i lo, hi;
        lanes_q4_0(x[ib], y[ib], lo, hi);
        const int isum = hsum_i32(_mm_add_epi32(lo, hi));
        sum += ((float) isum * fp16(x[ib].d)) * fp16(y[ib].d);
    }
    *s = sum;
}

} // namespace

void vexo_vec_dot_q4_1_q8_1(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    *s = legacy_dot<true>(n / QK8_1, (const block_q4_1 *) vx, (const block_q8_1 *) vy, lanes_q4_1);
}

void vexo_vec_dot_q5_0_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    *s = legacy_dot<false>(n / QK8_0, (const block_q5_0 *) vx, (const block_q8_0 *) vy, lanes_q5_0);
}

void vexo_vec_dot_q5_1_q8_1(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    *s = legacy_dot<true>(n / QK8_1, (const block_q5_1 *) vx, (const block_q8_1 *) vy, lanes_q5_1);
}

namespace {

void q8_0_q8_0_reference(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    *s = legacy_dot<false>(n / QK8_0, (const block_q8_0 *) vx, (const block_q8_0 *) vy, lanes_q8_0);
}

} // namespace

vexo_vec_dot_t vexo_vec_dot_q8_0_of(enum vexo_vec_path path) {
    return vexo_vec_dot_quant_of(VEXO_TYPE_Q8_0, path);
}

void vexo_vec_dot_tq1_0_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const int nb = n / QK_K;
    const block_tq1_0 * x = (const block_tq1_0 *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const __m128i zero = _mm_setzero_si128(), three = _mm_set1_epi16(3);
    float sum = 0.0f;
    for (int ib = 0; ib < nb; ++ib) {
        const int8_t * w = y[ib].qs;
        __m128i acc = _mm_setzero_si128();
        // qs[0..31]: digit n of byte m is element 32n + m
        for (int half = 0; half < 2; ++half) {
            const __m128i b = loadu(x[ib].qs + 16 * half);
            __m128i x_lo = _mm_unpacklo_epi8(zero, b), x_hi = _mm_unpackhi_epi8(zero, b);
            for (int d = 0; d < 5; ++d) {
                acc = _mm_add_epi16(acc, ternary_pairs(tq1_digits(x_lo, x_hi), w + 32 * d + 16 * half));
                x_lo = _mm_mullo_epi16(x_lo, three);
                x_hi = _mm_mullo_epi16(x_hi, three);
            }
        }
        // qs[32..47]: digit n of byte 32 + m is element 160 + 16n + m
        {
            const __m128i b = loadu(x[ib].qs + 32);
            __m128i x_lo = _mm_unpacklo_epi8(zero, b), x_hi = _mm_unpackhi_epi8(zero, b);
            for (int d = 0; d < 5; ++d) {
                acc = _mm_add_epi16(acc, ternary_pairs(tq1_digits(x_lo, x_hi), w + 160 + 16 * d));
                x_lo = _mm_mullo_epi16(x_lo, three);
                x_hi = _mm_mullo_epi16(x_hi, three);
            }
        }
        // qh: digit n of byte m is element 240 + 4n + m; the four bytes repeated
        // once per digit, each repetition with its own multiplier
        {
            const __m128i b = _mm_shuffle_epi8(_mm_cvtsi32_si128((int) read_u32(x[ib].qh)),
                                               _mm_setr_epi8(0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3));
            const __m128i x_lo = _mm_mullo_epi16(_mm_unpacklo_epi8(zero, b), _mm_setr_epi16(1, 1, 1, 1, 3, 3, 3, 3));
            const __m128i x_hi = _mm_mullo_epi16(_mm_unpackhi_epi8(zero, b), _mm_setr_epi16(9, 9, 9, 9, 27, 27, 27, 27));
            acc = _mm_add_epi16(acc, ternary_pairs(tq1_digits(x_lo, x_hi), w + 240));
        }
        const int isum = hsum_i32(_mm_madd_epi16(acc, _mm_set1_epi16(1)));
        sum += (float) isum * (fp16(x[ib].d) * y[ib].d);
    }
    *s = sum;
}

void vexo_vec_dot_tq2_0_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const int nb = n / QK_K;
    const block_tq2_0 * x = (const block_tq2_0 *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const __m128i m3 = _mm_set1_epi8(3);
    float sum = 0.0f;
    for (int ib = 0; ib < nb; ++ib) {
        __m128i acc = _mm_setzero_si128();
        for (int h = 0; h < 2; ++h) {
            for (int lc = 0; lc < 2; ++lc) {
                const __m128i q = loadu(x[ib].qs + 32 * h + 16 * lc);
                const int8_t * w = y[ib].qs + 128 * h + 16 * lc;
                acc = _mm_add_epi16(acc, ternary_pairs(_mm_and_si128(q, m3), w));
                acc = _mm_add_epi16(acc, ternary_pairs(_mm_and_si128(_mm_srli_epi16(q, 2), m3), w + 32));
                acc = _mm_add_epi16(acc, ternary_pairs(_mm_and_si128(_mm_srli_epi16(q, 4), m3), w + 64));
                acc = _mm_add_epi16(acc, ternary_pairs(_mm_and_si128(_mm_srli_epi16(q, 6), m3), w + 96));
            }
        }
        const int isum = hsum_i32(_mm_madd_epi16(acc, _mm_set1_epi16(1)));
        sum += (float) isum * (y[ib].d * fp16(x[ib].d));
    }
    *s = sum;
}

void vexo_vec_dot_q2_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const int nb = n / QK_K;
    const block_q2_K * x = (const block_q2_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const __m128i m3 = _mm_set1_epi8(3), m4 = _mm_set1_epi8(0x0F), zero = _mm_setzero_si128();
    float sum = 0.0f;
    for (int ib = 0; ib < nb; ++ib) {
        const __m128i sc8  = loadu(x[ib].scales);
        const __m128i mins = _mm_and_si128(_mm_srli_epi16(sc8, 4), m4);
        scale_pairs sc;
        sc.set_bytes(_mm_and_si128(sc8, m4), true);
        const int summs = hsum_i32(_mm_add_epi32(_mm_madd_epi16(loadu(y[ib].bsums), _mm_unpacklo_epi8(mins, zero)),
                                                 _mm_madd_epi16(loadu(y[ib].bsums + 8), _mm_unpackhi_epi8(mins, zero))));
        // lanes: any split of the total; the two halves of each 32-element run
        // pair up under their two sub-block scales
        __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
        for (int h = 0; h < 2; ++h) {
            const __m128i q0 = loadu(x[ib].qs + 32 * h), q1 = loadu(x[ib].qs + 32 * h + 16);
            for (int g = 0; g < 4; ++g) {
                const int8_t * w = y[ib].qs + 128 * h + 32 * g;
                const __m128i shift = _mm_cvtsi32_si128(2 * g);
                const __m128i p0 = _mm_maddubs_epi16(_mm_and_si128(_mm_srl_epi16(q0, shift), m3), loadu(w));
                const __m128i p1 = _mm_maddubs_epi16(_mm_and_si128(_mm_srl_epi16(q1, shift), m3), loadu(w + 16));
                add_scaled_pair(p0, p1, sc.pair(4 * h + g), lo, hi);
            }
        }
        const int isum = hsum_i32(_mm_add_epi32(lo, hi));
        sum += (y[ib].d * fp16(x[ib].d)) * (float) isum - (y[ib].d * fp16(x[ib].dmin)) * (float) summs;
    }
    *s = sum;
}

// The sixteen signed sub-block scales of q3_K (code - 32) as bytes: the low
// nibbles of bytes 0..7 then their high nibbles, each with its two high bits
// from word 8..11 (bits 2i..2i+1 of byte j % 4 for sub-block j = 4i + j % 4).
inline __m128i q3_K_scales(const uint8_t * scales) {
    const __m128i m4 = _mm_set1_epi8(0x0F);
    const __m128i lo8 = _mm_loadl_epi64((const __m128i *) scales);
    const __m128i low = _mm_unpacklo_epi64(_mm_and_si128(lo8, m4), _mm_and_si128(_mm_srli_epi16(lo8, 4), m4));
    const uint32_t w = read_u32(scales + 8);
    const __m128i high = _mm_setr_epi32((int) (w & 0x03030303u), (int) ((w >> 2) & 0x03030303u),
                                        (int) ((w >> 4) & 0x03030303u), (int) ((w >> 6) & 0x03030303u));
    return _mm_sub_epi8(_mm_or_si128(low, _mm_slli_epi16(high, 4)), _mm_set1_epi8(32));
}

void vexo_vec_dot_q3_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const int nb = n / QK_K;
    const block_q3_K * x = (const block_q3_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const __m128i m3 = _mm_set1_epi8(3), k4 = _mm_set1_epi8(4);
    __m128 S_lo = _mm_setzero_ps(), S_hi = _mm_setzero_ps();
    for (int ib = 0; ib < nb; ++ib) {
        scale_pairs sc;
        sc.set_bytes(q3_K_scales(x[ib].scales), false);
        const __m128i hm[2] = { shuffled(x[ib].hmask), shuffled(x[ib].hmask + 16) };
        __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
        for (int h = 0; h < 2; ++h) {
            const __m128i q[2] = { shuffled(x[ib].qs + 32 * h), shuffled(x[ib].qs + 32 * h + 16) };
            for (int g = 0; g < 4; ++g) {
                const __m128i shift = _mm_cvtsi32_si128(2 * g);
                const __m128i bit   = _mm_set1_epi8((char) (1 << (4 * h + g)));
                __m128i L[2];
                for (int lc = 0; lc < 2; ++lc) {
                    const __m128i two = _mm_and_si128(_mm_srl_epi16(q[lc], shift), m3);
                    // 4 where the high bit is clear: value = two bits - 4
                    const __m128i off = _mm_andnot_si128(_mm_cmpeq_epi8(_mm_and_si128(hm[lc], bit), bit), k4);
                    L[lc] = offset_pairs(two, shuffled(y[ib].qs + 128 * h + 32 * g + 16 * lc), off);
                }
                add_scaled_pair(L[0], L[1], sc.pair(4 * h + g), lo, hi);
            }
        }
        add_lanes(S_lo, S_hi, fp16(x[ib].d) * y[ib].d, lo, hi);
    }
    *s = fold_lanes(0.0f, S_lo, S_hi);
}

// The M term of q4_K and q5_K: the sum over the 16 activation sums of
// bsums[j] * min of sub-block j / 2; the eight sub-block scales go to sc.
// The 6-bit codes are unpacked four at a time from the three words of the
// field, as get_scale_min_k4 reads them one by one.
inline int k4_scales_mins(const uint8_t * scales, const int16_t * bsums, scale_pairs & sc) {
    const uint32_t u0 = read_u32(scales), u1 = read_u32(scales + 4), u2 = read_u32(scales + 8);
    const uint32_t sc_lo = u0 & 0x3f3f3f3fu;
    const uint32_t sc_hi = (u2 & 0x0f0f0f0fu) | (((u0 >> 6) & 0x03030303u) << 4);
    const uint32_t mc_lo = u1 & 0x3f3f3f3fu;
    const uint32_t mc_hi = ((u2 >> 4) & 0x0f0f0f0fu) | (((u1 >> 6) & 0x03030303u) << 4);
    sc.set_bytes(_mm_setr_epi32((int) sc_lo, (int) sc_hi, 0, 0), true);
    const __m128i zero = _mm_setzero_si128();
    const __m128i mc   = _mm_setr_epi32((int) mc_lo, (int) mc_hi, 0, 0);
    const __m128i mc2  = _mm_unpacklo_epi8(mc, mc); // each minimum twice: one per 16-value activation sum
    return hsum_i32(_mm_add_epi32(_mm_madd_epi16(loadu(bsums), _mm_unpacklo_epi8(mc2, zero)),
                                  _mm_madd_epi16(loadu(bsums + 8), _mm_unpackhi_epi8(mc2, zero))));
}

// q4_K and q5_K: 4-bit codes (with q5_K's fifth bit from qh) under eight
// 6-bit scales, and the M term of the minimums.
template <bool five, typename Block>
float dot_k4(int n, const void * vx, const void * vy) {
    const int nb = n / QK_K;
    const Block * x = (const Block *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const __m128i m4 = _mm_set1_epi8(0x0F), b0 = _mm_set1_epi8(1), b1 = _mm_set1_epi8(2);
    __m128 S_lo = _mm_setzero_ps(), S_hi = _mm_setzero_ps();
    float M = 0.0f;
    for (int ib = 0; ib < nb; ++ib) {
        scale_pairs sc;
        const int sumi = k4_scales_mins(x[ib].scales, y[ib].bsums, sc);
        M -= (fp16(x[ib].dmin) * y[ib].d) * (float) sumi;

        __m128i qh0 = _mm_setzero_si128(), qh1 = _mm_setzero_si128();
        if constexpr (five) {
            qh0 = shuffled(x[ib].qh);
            qh1 = shuffled(x[ib].qh + 16);
        }
        __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
        for (int c = 0; c < 4; ++c) {
            const __m128i q0 = shuffled(x[ib].qs + 32 * c), q1 = shuffled(x[ib].qs + 32 * c + 16);
            __m128i a0 = _mm_and_si128(q0, m4), a1 = _mm_and_si128(q1, m4);
            __m128i c0 = _mm_and_si128(_mm_srli_epi16(q0, 4), m4), c1 = _mm_and_si128(_mm_srli_epi16(q1, 4), m4);
            if constexpr (five) {
                // bits 2c and 2c + 1 of qh moved down to bits 0 and 1 of each byte, then to bit 4
                const __m128i shift = _mm_cvtsi32_si128(2 * c);
                const __m128i t0 = _mm_srl_epi16(qh0, shift), t1 = _mm_srl_epi16(qh1, shift);
                a0 = _mm_or_si128(a0, _mm_slli_epi16(_mm_and_si128(t0, b0), 4));
                a1 = _mm_or_si128(a1, _mm_slli_epi16(_mm_and_si128(t1, b0), 4));
                c0 = _mm_or_si128(c0, _mm_slli_epi16(_mm_and_si128(t0, b1), 3));
                c1 = _mm_or_si128(c1, _mm_slli_epi16(_mm_and_si128(t1, b1), 3));
            }
            const int8_t * w = y[ib].qs + 64 * c;
            const __m128i La = _mm_add_epi16(_mm_maddubs_epi16(a0, shuffled(w)), _mm_maddubs_epi16(a1, shuffled(w + 16)));
            const __m128i Lb = _mm_add_epi16(_mm_maddubs_epi16(c0, shuffled(w + 32)), _mm_maddubs_epi16(c1, shuffled(w + 48)));
            add_scaled_pair(La, Lb, sc.pair(c), lo, hi);
        }
        add_lanes(S_lo, S_hi, fp16(x[ib].d) * y[ib].d, lo, hi);
    }
    return fold_lanes(M, S_lo, S_hi);
}

namespace {

void q4_K_q8_K_reference(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    *s = dot_k4<false, block_q4_K>(n, vx, vy);
}

} // namespace

void vexo_vec_dot_q5_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    *s = dot_k4<true, block_q5_K>(n, vx, vy);
}

namespace {

void q6_K_q8_K_reference(int n, float * s, size_t, const void * vx, size_t, const void * vy, size_t, int) {
    const int nb = n / QK_K;
    const block_q6_K * x = (const block_q6_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const __m128i m4 = _mm_set1_epi8(0x0F), k32 = _mm_set1_epi8(32);
    const __m128i h0 = _mm_set1_epi8(0x03), h1 = _mm_set1_epi8(0x0C), h2 = _mm_set1_epi8(0x30), h3 = _mm_set1_epi8((char) 0xC0);
    __m128 S_lo = _mm_setzero_ps(), S_hi = _mm_setzero_ps();
    for (int ib = 0; ib < nb; ++ib) {
        scale_pairs sc;
        sc.set_bytes(loadu(x[ib].scales), false);
        __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
        for (int h = 0; h < 2; ++h) {
            const uint8_t * ql = x[ib].ql + 64 * h;
            const uint8_t * qh = x[ib].qh + 32 * h;
            const int8_t * w = y[ib].qs + 128 * h;
            __m128i L[4][2];
            for (int lc = 0; lc < 2; ++lc) {
                const __m128i qa = shuffled(ql + 16 * lc), qb = shuffled(ql + 32 + 16 * lc), qv = shuffled(qh + 16 * lc);
                // g = 0..3: the low nibbles of ql[0..31], of ql[32..63], then their high nibbles
                const __m128i code[4] = {
                    _mm_or_si128(_mm_and_si128(qa, m4), _mm_slli_epi16(_mm_and_si128(qv, h0), 4)),
                    _mm_or_si128(_mm_and_si128(qb, m4), _mm_slli_epi16(_mm_and_si128(qv, h1), 2)),
                    _mm_or_si128(_mm_and_si128(_mm_srli_epi16(qa, 4), m4), _mm_and_si128(qv, h2)),
                    _mm_or_si128(_mm_and_si128(_mm_srli_epi16(qb, 4), m4), _mm_srli_epi16(_mm_and_si128(qv, h3), 2)),
                };
                for (int g = 0; g < 4; ++g) {
                    L[g][lc] = offset_pairs(code[g], shuffled(w + 32 * g + 16 * lc), k32);
                }
            }
            for (int g = 0; g < 4; ++g) {
                add_scaled_pair(L[g][0], L[g][1], sc.pair(4 * h + g), lo, hi);
            }
        }
        add_lanes(S_lo, S_hi, fp16(x[ib].d) * y[ib].d, lo, hi);
    }
    *s = fold_lanes(0.0f, S_lo, S_hi);
}

// The kernel of one weight type on the path the engine uses, chosen once.
template <enum vexo_type type>
vexo_vec_dot_t active_kernel() {
    static const vexo_vec_dot_t kernel = vexo_vec_dot_quant_of(type, vexo_vec_path_active());
    return kernel;
}

// The block form of one weight type on that path (or NULL), chosen once.
template <enum vexo_type type>
vexo_vec_dot_block_t active_block() {
    static const vexo_vec_dot_block_t block = vexo_vec_dot_quant_block_of(type, vexo_vec_path_active());
    return block;
}

} // namespace

vexo_vec_dot_block_t vexo_vec_dot_quant_block_of(enum vexo_type type, enum vexo_vec_path path) {
    if (path == VEXO_VEC_PATH_REFERENCE || !vexo_vec_path_available(path)) {
        return NULL;
    }
    // the block form of the kernel vexo_vec_dot_quant_of takes on the path
    const bool avx512bw = path == VEXO_VEC_PATH_AVX512 && __builtin_cpu_supports("avx512bw");
    if ((type == VEXO_TYPE_Q8_0 || type == VEXO_TYPE_Q4_0) && avx512bw && __builtin_cpu_supports("avx512vnni")) {
        return vexo_vec_dot_quant_block_vnni(type);
    }
    if (type != VEXO_TYPE_Q8_0 && avx512bw) {
        return vexo_vec_dot_quant_block_avx512(type);
    }
    return vexo_vec_dot_quant_block_avx2(type);
}

vexo_vec_dot_t vexo_vec_dot_quant_of(enum vexo_type type, enum vexo_vec_path path) {
    if (!vexo_vec_path_available(path)) {
        return NULL;
    }
    if (path == VEXO_VEC_PATH_REFERENCE) {
        switch (type) {
            case VEXO_TYPE_Q4_0: return q4_0_q8_0_reference;
            case VEXO_TYPE_Q8_0: return q8_0_q8_0_reference;
            case VEXO_TYPE_Q4_K: return q4_K_q8_K_reference;
            case VEXO_TYPE_Q6_K: return q6_K_q8_K_reference;
            default:             return NULL;
        }
    }
    // the AVX-512 forms need its byte and word instructions besides the
    // foundation the path asks for, q8_0's also the dot-product ones; without
    // them the path runs the AVX2 forms
    if (path == VEXO_VEC_PATH_AVX512 && __builtin_cpu_supports("avx512bw")) {
        if (__builtin_cpu_supports("avx512vnni") && vexo_vec_dot_quant_vnni(type) != NULL) {
            return vexo_vec_dot_quant_vnni(type);
        }
        if (type != VEXO_TYPE_Q8_0) {
            return vexo_vec_dot_quant_avx512(type);
        }
    }
    return vexo_vec_dot_quant_avx2(type);
}

vexo_vec_dot_block_t vexo_vec_dot_quant_block_active(enum vexo_type type) {
    switch (type) {
        case VEXO_TYPE_Q4_0: return active_block<VEXO_TYPE_Q4_0>();
        case VEXO_TYPE_Q8_0: return active_block<VEXO_TYPE_Q8_0>();
        case VEXO_TYPE_Q4_K: return active_block<VEXO_TYPE_Q4_K>();
        case VEXO_TYPE_Q6_K: return active_block<VEXO_TYPE_Q6_K>();
        default:             return NULL;
    }
}

void vexo_vec_dot_q4_0_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    active_kernel<VEXO_TYPE_Q4_0>()(n, s, bs, vx, bx, vy, by, nrc);
}

void vexo_vec_dot_q8_0_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    active_kernel<VEXO_TYPE_Q8_0>()(n, s, bs, vx, bx, vy, by, nrc);
}

void vexo_vec_dot_q4_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    active_kernel<VEXO_TYPE_Q4_K>()(n, s, bs, vx, bx, vy, by, nrc);
}

void vexo_vec_dot_q6_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    active_kernel<VEXO_TYPE_Q6_K>()(n, s, bs, vx, bx, vy, by, nrc);
}

vexo_vec_dot_t vexo_vec_dot_quant_scalar(enum vexo_type type) {
    switch (type) {
        case VEXO_TYPE_Q4_0:  return scalar_q4_0;
        case VEXO_TYPE_Q4_1:  return scalar_q4_1;
        case VEXO_TYPE_Q5_0:  return scalar_q5_0;
        case VEXO_TYPE_Q5_1:  return scalar_q5_1;
        case VEXO_TYPE_Q8_0:  return scalar_q8_0;
        case VEXO_TYPE_Q2_K:  return scalar_q2_K;
        case VEXO_TYPE_Q3_K:  return scalar_q3_K;
        case VEXO_TYPE_Q4_K:  return scalar_q4_K;
        case VEXO_TYPE_Q5_K:  return scalar_q5_K;
        case VEXO_TYPE_Q6_K:  return scalar_q6_K;
        case VEXO_TYPE_TQ1_0: return scalar_tq1_0;
        case VEXO_TYPE_TQ2_0: return scalar_tq2_0;
        default:              return NULL;
    }
}
