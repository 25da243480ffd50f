// Quantized formats: the shared IQ tables, the reference quantizers and
// dequantizers of the legacy, K-quant and ternary types, the release of the
// lattice tables and row validation. The lattice tables are built only by the
// importance quantizers; releasing a table that was never built does nothing.
// Row validation checks tensor data of any type for infinities and NaNs.
//
// The conversions are bit-exact: every rounding rule and operation order below
// is part of the stored format (the build keeps the compiler from fusing
// multiply-adds), and each type's integer rounding is its own: truncation after
// an offset for q4_0 to q5_1, half away from zero for q8_0, q8_1 and the
// ternary types, ties to even through nearest_int for the K-quants and q8_K.
#include "vexo-quants.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// ---- constant tables of the IQ types -----------------------------------------------------

const int8_t kvalues_iq4nl[16] = { -127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113 };

const uint8_t ksigns_iq2xs[128] = {
      0, 129, 130,   3, 132,   5,   6, 135, 136,   9,  10, 139,  12, 141, 142,  15,
    144,  17,  18, 147,  20, 149, 150,  23,  24, 153, 154,  27, 156,  29,  30, 159,
    160,  33,  34, 163,  36, 165, 166,  39,  40, 169, 170,  43, 172,  45,  46, 175,
     48, 177, 178,  51, 180,  53,  54, 183, 184,  57,  58, 187,  60, 189, 190,  63,
    192,  65,  66, 195,  68, 197, 198,  71,  72, 201, 202,  75, 204,  77,  78, 207,
     80, 209, 210,  83, 212,  85,  86, 215, 216,  89,  90, 219,  92, 221, 222,  95,
     96, 225, 226,  99, 228, 101, 102, 231, 232, 105, 106, 235, 108, 237, 238, 111,
    240, 113, 114, 243, 116, 245, 246, 119, 120, 249, 250, 123, 252, 125, 126, 255,
};

const uint8_t kmask_iq2xs[8] = { 1, 2, 4, 8, 16, 32, 64, 128 };

// ---- shared pieces of the quantizers --------------------------------------------------------

namespace {

float fp16_to_fp32(vexo_half h) {
    return vexo_lookup_fp16_to_fp32(h);
}

vexo_half fp32_to_fp16(float f) {
    return vexo_compute_fp32_to_fp16(f);
}

// The reciprocal of a block scale; 0 for a zero scale, the only guard an
// all-zero or constant block needs (a NaN scale counts as non-zero).
float inverse_or_zero(float d) {
    return d != 0.0f ? 1.0f / d : 0.0f;
}

// The code of a legacy type with offset rounding: the sum is truncated toward
// zero and capped at hi. Finite rows never give a negative sum; NaN (from a
// NaN value, or an infinite reciprocal of a subnormal scale) gives code 0 and
// infinity code hi, where a plain conversion would be undefined.
int trunc_code(float v, int hi) {
    if (!(v >= 0.0f)) {
        return 0;
    }
    return v >= (float) hi ? hi : (int) v;
}

// An 8-bit code rounded half away from zero. Finite rows stay within
// -127..127 by construction; the bounds and the NaN case only guard the
// conversion against degenerate scales.
int8_t round_code8(float v) {
    if (!(v == v)) {
        return 0;
    }
    v = roundf(v);
    return (int8_t) (v > 127.0f ? 127.0f : v < -127.0f ? -127.0f : v);
}

int clamp_int(int v, int lo, int hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// The first value of largest magnitude and that magnitude, sign kept; a later
// value replaces it only when strictly larger.
float signed_extreme(const float * x, int n, float * amax_out) {
    float amax = 0.0f;
    float max  = 0.0f;
    for (int j = 0; j < n; ++j) {
        const float av = fabsf(x[j]);
        if (amax < av) {
            amax = av;
            max  = x[j];
        }
    }
    *amax_out = amax;
    return max;
}

// The largest magnitude, as max(amax, |x|) that keeps amax when it is larger.
float largest_magnitude(const float * x, int n) {
    float amax = 0.0f;
    for (int j = 0; j < n; ++j) {
        const float av = fabsf(x[j]);
        amax = amax > av ? amax : av;
    }
    return amax;
}

// The fifth bits of 32 five-bit codes (bit e: code of element e), packed with
// their low nibbles as q4_0 places them.
template <typename Block> void pack_5bit(const int * codes, Block & y) {
    uint32_t qh = 0;
    for (int j = 0; j < 16; ++j) {
        const int ca = codes[j];
        const int cb = codes[j + 16];
        y.qs[j] = (uint8_t) ((ca & 0xF) | (cb & 0xF) << 4);
        qh |= (uint32_t) ((ca & 0x10) >> 4) << j;
        qh |= (uint32_t) ((cb & 0x10) >> 4) << (j + 16);
    }
    memcpy(y.qh, &qh, sizeof(qh));
}

// The code of element e of a block whose nibbles are placed as in q4_0.
int nibble_code(const uint8_t * qs, int e) {
    return e < 16 ? qs[e] & 0x0F : qs[e - 16] >> 4;
}

int fifth_bit(const uint8_t * qh_bytes, int e) {
    uint32_t qh;
    memcpy(&qh, qh_bytes, sizeof(qh));
    return (int) ((qh >> e) & 1);
}

} // namespace

// ---- legacy types -----------------------------------------------------------------------

void quantize_row_q4_0_ref(const float * x, block_q4_0 * y, int64_t k) {
    const int nb = (int) (k / QK4_0);
    for (int i = 0; i < nb; ++i) {
        const float * xb = x + i * QK4_0;
        float amax;
        const float max = signed_extreme(xb, QK4_0, &amax);
        // dividing by a negative count gives the extreme value the lowest code
        const float d  = max / -8.0f;
        const float id = inverse_or_zero(d);
        y[i].d = fp32_to_fp16(d);
        for (int j = 0; j < QK4_0 / 2; ++j) {
            const int ca = trunc_code(xb[j] * id + 8.5f, 15);
            const int cb = trunc_code(xb[j + 16] * id + 8.5f, 15);
            y[i].qs[j] = (uint8_t) (ca | cb << 4);
        }
    }
}

// The range of a block: its smallest and largest value.
static void block_range(const float * x, int n, float * min_out, float * max_out) {
    float min = 3.4028235e38f;
    float max = -3.4028235e38f;
    for (int j = 0; j < n; ++j) {
        if (x[j] < min) {
            min = x[j];
        }
        if (x[j] > max) {
            max = x[j];
        }
    }
    *min_out = min;
    *max_out = max;
}

void quantize_row_q4_1_ref(const float * x, block_q4_1 * y, int64_t k) {
    const int nb = (int) (k / QK4_1);
    for (int i = 0; i < nb; ++i) {
        const float * xb = x + i * QK4_1;
        float min, max;
        block_range(xb, QK4_1, &min, &max);
        const float d  = (max - min) / 15.0f;
        const float id = inverse_or_zero(d);
        y[i].d = fp32_to_fp16(d);
        y[i].m = fp32_to_fp16(min);
        for (int j = 0; j < QK4_1 / 2; ++j) {
            const int ca = trunc_code((xb[j] - min) * id + 0.5f, 15);
            const int cb = trunc_code((xb[j + 16] - min) * id + 0.5f, 15);
            y[i].qs[j] = (uint8_t) (ca | cb << 4);
        }
    }
}

void quantize_row_q5_0_ref(const float * x, block_q5_0 * y, int64_t k) {
    const int nb = (int) (k / QK5_0);
    for (int i = 0; i < nb; ++i) {
        const float * xb = x + i * QK5_0;
        float amax;
        const float max = signed_extreme(xb, QK5_0, &amax);
        const float d   = max / -16.0f;
        const float id  = inverse_or_zero(d);
        y[i].d = fp32_to_fp16(d);
        int codes[QK5_0];
        for (int j = 0; j < QK5_0; ++j) {
            codes[j] = trunc_code(xb[j] * id + 16.5f, 31);
        }
        pack_5bit(codes, y[i]);
    }
}

void quantize_row_q5_1_ref(const float * x, block_q5_1 * y, int64_t k) {
    const int nb = (int) (k / QK5_1);
    for (int i = 0; i < nb; ++i) {
        const float * xb = x + i * QK5_1;
        float min, max;
        block_range(xb, QK5_1, &min, &max);
        const float d  = (max - min) / 31.0f;
        const float id = inverse_or_zero(d);
        y[i].d = fp32_to_fp16(d);
        y[i].m = fp32_to_fp16(min);
        int codes[QK5_1];
        for (int j = 0; j < QK5_1; ++j) {
            // finite rows give 0..31 without a cap; the cap only keeps a degenerate
            // row from spilling into the neighbouring bits
            codes[j] = trunc_code((xb[j] - min) * id + 0.5f, 31);
        }
        pack_5bit(codes, y[i]);
    }
}

void quantize_row_q8_0_ref(const float * x, block_q8_0 * y, int64_t k) {
    const int nb = (int) (k / QK8_0);
    for (int i = 0; i < nb; ++i) {
        const float * xb = x + i * QK8_0;
        const float d    = largest_magnitude(xb, QK8_0) / 127.0f;
        const float id   = inverse_or_zero(d);
        y[i].d = fp32_to_fp16(d);
        for (int j = 0; j < QK8_0; ++j) {
            y[i].qs[j] = round_code8(xb[j] * id);
        }
    }
}

void quantize_row_q8_1_ref(const float * x, block_q8_1 * y, int64_t k) {
    const int nb = (int) (k / QK8_1);
    for (int i = 0; i < nb; ++i) {
        const float * xb = x + i * QK8_1;
        const float d    = largest_magnitude(xb, QK8_1) / 127.0f;
        const float id   = inverse_or_zero(d);
        y[i].d = fp32_to_fp16(d);
        int sum = 0;
        for (int j = 0; j < QK8_1; ++j) {
            y[i].qs[j] = round_code8(xb[j] * id);
            sum += y[i].qs[j];
        }
        // from the unrounded scale: the dot product applies the weight's offset with it
        y[i].s = fp32_to_fp16((float) sum * d);
    }
}

void dequantize_row_q4_0(const block_q4_0 * x, float * y, int64_t k) {
    const int nb = (int) (k / QK4_0);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_fp32(x[i].d);
        for (int e = 0; e < QK4_0; ++e) {
            y[i * QK4_0 + e] = (float) (nibble_code(x[i].qs, e) - 8) * d;
        }
    }
}

void dequantize_row_q4_1(const block_q4_1 * x, float * y, int64_t k) {
    const int nb = (int) (k / QK4_1);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_fp32(x[i].d);
        const float m = fp16_to_fp32(x[i].m);
        for (int e = 0; e < QK4_1; ++e) {
            y[i * QK4_1 + e] = (float) nibble_code(x[i].qs, e) * d + m;
        }
    }
}

void dequantize_row_q5_0(const block_q5_0 * x, float * y, int64_t k) {
    const int nb = (int) (k / QK5_0);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_fp32(x[i].d);
        for (int e = 0; e < QK5_0; ++e) {
            const int code = nibble_code(x[i].qs, e) | fifth_bit(x[i].qh, e) << 4;
            y[i * QK5_0 + e] = (float) (code - 16) * d;
        }
    }
}

void dequantize_row_q5_1(const block_q5_1 * x, float * y, int64_t k) {
    const int nb = (int) (k / QK5_1);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_fp32(x[i].d);
        const float m = fp16_to_fp32(x[i].m);
        for (int e = 0; e < QK5_1; ++e) {
            const int code = nibble_code(x[i].qs, e) | fifth_bit(x[i].qh, e) << 4;
            y[i * QK5_1 + e] = (float) code * d + m;
        }
    }
}

void dequantize_row_q8_0(const block_q8_0 * x, float * y, int64_t k) {
    const int nb = (int) (k / QK8_0);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_fp32(x[i].d);
        for (int e = 0; e < QK8_0; ++e) {
            y[i * QK8_0 + e] = (float) x[i].qs[e] * d;
        }
    }
}

// ---- K-quant searches -----------------------------------------------------------------------

namespace {

// Weighted search for a scale s and a minimum mn <= 0 with x ~ s * L + mn, codes
// 0..nmax: the plain range scale first, then nstep + 1 trial scales around it,
// each fitted by weighted least squares to its codes; a trial replaces the
// current choice only with a strictly smaller error. Returns s; the_min = -mn.
float make_qkx2_quants(int n, int nmax, const float * x, const float * weights, uint8_t * L, float * the_min,
                       uint8_t * Laux, float rmin, float rdelta, int nstep, bool use_mad) {
    float min   = x[0];
    float max   = x[0];
    float sum_w = weights[0];
    float sum_x = sum_w * x[0];
    for (int i = 1; i < n; ++i) {
        if (x[i] < min) {
            min = x[i];
        }
        if (x[i] > max) {
            max = x[i];
        }
        const float w = weights[i];
        sum_w += w;
        sum_x += w * x[i];
    }
    if (min > 0) {
        min = 0;
    }
    if (max == min) {
        for (int i = 0; i < n; ++i) {
            L[i] = 0;
        }
        *the_min = -min;
        return 0.0f;
    }
    const auto error = [use_mad](float diff) { return use_mad ? fabsf(diff) : diff * diff; };

    float iscale = nmax / (max - min);
    float scale  = 1 / iscale;
    float best   = 0;
    for (int i = 0; i < n; ++i) {
        const int l = clamp_int(nearest_int(iscale * (x[i] - min)), 0, nmax);
        L[i] = (uint8_t) l;
        const float diff = scale * l + min - x[i];
        best += weights[i] * error(diff);
    }
    for (int is = 0; is <= nstep; ++is) {
        iscale = (rmin + rdelta * is + nmax) / (max - min);
        float sum_l = 0, sum_l2 = 0, sum_xl = 0;
        for (int i = 0; i < n; ++i) {
            const int l = clamp_int(nearest_int(iscale * (x[i] - min)), 0, nmax);
            Laux[i] = (uint8_t) l;
            const float w = weights[i];
            sum_l += w * l;
            sum_l2 += w * l * l;
            sum_xl += w * l * x[i];
        }
        const float D = sum_w * sum_l2 - sum_l * sum_l;
        if (D > 0) {
            float this_scale = (sum_w * sum_xl - sum_x * sum_l) / D;
            float this_min   = (sum_l2 * sum_x - sum_l * sum_xl) / D;
            if (this_min > 0) {
                this_min   = 0;
                this_scale = sum_xl / sum_l2;
            }
            float mad = 0;
            for (int i = 0; i < n; ++i) {
                const float diff = this_scale * Laux[i] + this_min - x[i];
                mad += weights[i] * error(diff);
            }
            if (mad < best) {
                for (int i = 0; i < n; ++i) {
                    L[i] = Laux[i];
                }
                best  = mad;
                scale = this_scale;
                min   = this_min;
            }
        }
    }
    *the_min = -min;
    return scale;
}

// Symmetric search for the 16 values of a q3_K sub-block (levels -nmax..nmax-1),
// refined one code at a time while the weighted fit improves; the codes are
// written offset by nmax. Returns the scale.
float make_q3_quants(int n, int nmax, const float * x, int8_t * L) {
    float amax;
    const float max = signed_extreme(x, n, &amax);
    if (amax < 1e-15f) {
        for (int i = 0; i < n; ++i) {
            L[i] = 0;
        }
        return 0.0f;
    }
    const float iscale = -nmax / max;
    float sumlx = 0, suml2 = 0;
    for (int i = 0; i < n; ++i) {
        const int l = clamp_int(nearest_int(iscale * x[i]), -nmax, nmax - 1);
        L[i] = (int8_t) l;
        const float w = x[i] * x[i];
        sumlx += w * x[i] * l;
        suml2 += w * l * l;
    }
    for (int itry = 0; itry < 5; ++itry) {
        int n_changed = 0;
        for (int i = 0; i < n; ++i) {
            const float w   = x[i] * x[i];
            float       slx = sumlx - w * x[i] * L[i];
            if (slx > 0) {
                float     sl2   = suml2 - w * L[i] * L[i];
                const int new_l = clamp_int(nearest_int(x[i] * sl2 / slx), -nmax, nmax - 1);
                if (new_l != L[i]) {
                    slx += w * x[i] * new_l;
                    sl2 += w * new_l * new_l;
                    if (sl2 > 0 && slx * slx * suml2 > sumlx * sumlx * sl2) {
                        L[i]  = (int8_t) new_l;
                        sumlx = slx;
                        suml2 = sl2;
                        ++n_changed;
                    }
                }
            }
        }
        if (!n_changed) {
            break;
        }
    }
    for (int i = 0; i < n; ++i) {
        L[i] += nmax;
    }
    return sumlx / suml2;
}

// Symmetric search for the 16 values of a q6_K sub-block (levels -nmax..nmax-1,
// written offset by nmax), each value weighted by its square: the plain scale
// and 18 trial scales around it, a trial kept only when its fit is strictly better.
float make_qx_quants(int n, int nmax, const float * x, int8_t * L) {
    float amax;
    const float max = signed_extreme(x, n, &amax);
    if (amax < 1e-15f) {
        for (int i = 0; i < n; ++i) {
            L[i] = 0;
        }
        return 0.0f;
    }
    float iscale = -nmax / max;
    float sumlx = 0, suml2 = 0;
    for (int i = 0; i < n; ++i) {
        const int l = clamp_int(nearest_int(iscale * x[i]), -nmax, nmax - 1);
        L[i] = (int8_t) (l + nmax);
        const float w = x[i] * x[i];
        sumlx += w * x[i] * l;
        suml2 += w * l * l;
    }
    float scale = suml2 ? sumlx / suml2 : 0.0f;
    float best  = scale * sumlx;
    for (int is = -9; is <= 9; ++is) {
        if (is == 0) {
            continue;
        }
        iscale = -(nmax + 0.1f * is) / max;
        sumlx = suml2 = 0;
        for (int i = 0; i < n; ++i) {
            const int   l = clamp_int(nearest_int(iscale * x[i]), -nmax, nmax - 1);
            const float w = x[i] * x[i];
            sumlx += w * x[i] * l;
            suml2 += w * l * l;
        }
        if (suml2 > 0 && sumlx * sumlx > best * suml2) {
            for (int i = 0; i < n; ++i) {
                L[i] = (int8_t) (nmax + clamp_int(nearest_int(iscale * x[i]), -nmax, nmax - 1));
            }
            scale = sumlx / suml2;
            best  = scale * sumlx;
        }
    }
    return scale;
}

// Runs search(values, codes) over the 16 sub-blocks of 16 values of a q3_K or
// q6_K block into scales, and returns the signed scale of largest magnitude
// (the first one on ties) with that magnitude in *amax_out.
template <typename Search>
float search_sub_blocks(const float * x, int8_t * L, float * scales, float * amax_out, Search search) {
    float amax = 0, max_scale = 0;
    for (int j = 0; j < QK_K / 16; ++j) {
        scales[j]         = search(x + 16 * j, L + 16 * j);
        const float scale = fabsf(scales[j]);
        if (scale > amax) {
            amax      = scale;
            max_scale = scales[j];
        }
    }
    *amax_out = amax;
    return max_scale;
}

// The 6-bit scale and minimum codes of sub-block j of a q4_K or q5_K block.
void get_scale_min_k4(int j, const uint8_t * q, uint8_t * d, uint8_t * m) {
    if (j < 4) {
        *d = q[j] & 63;
        *m = q[j + 4] & 63;
    } else {
        *d = (uint8_t) ((q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4));
        *m = (uint8_t) ((q[j + 4] >> 4) | ((q[j - 0] >> 6) << 4));
    }
}

// The 6-bit scale code of sub-block j of a q3_K block.
int q3_K_scale_code(const uint8_t * scales, int j) {
    const int low  = j < 8 ? scales[j] & 0xF : scales[j - 8] >> 4;
    const int high = (scales[8 + j % 4] >> (2 * (j / 4))) & 3;
    return low | high << 4;
}

// Two-bit fields of 256 values, element 128h + 32g + l at bits 2g..2g+1 of qs[32h + l]
// (the q2_K codes, the low bits of q3_K and the tq2_0 digits).
void pack_2bit(const uint8_t * L, uint8_t * qs) {
    for (int h = 0; h < 2; ++h) {
        for (int l = 0; l < 32; ++l) {
            const uint8_t * v = L + 128 * h + l;
            qs[32 * h + l] = (uint8_t) (v[0] | v[32] << 2 | v[64] << 4 | v[96] << 6);
        }
    }
}

int two_bit_code(const uint8_t * qs, int e) {
    const int h = e / 128, g = (e % 128) / 32, l = e % 32;
    return (qs[32 * h + l] >> (2 * g)) & 3;
}

// The scale and minimum codes of the 8 sub-blocks of a q4_K or q5_K block, from
// their searched values against the block's two half scales.
template <typename Block> void pack_k4_scales(const float * scales, const float * mins, Block & y) {
    float max_scale = 0, max_min = 0;
    for (int j = 0; j < QK_K / 32; ++j) {
        if (scales[j] > max_scale) {
            max_scale = scales[j];
        }
        if (mins[j] > max_min) {
            max_min = mins[j];
        }
    }
    const float inv_scale = max_scale > 0 ? 63.f / max_scale : 0.f;
    const float inv_min   = max_min > 0 ? 63.f / max_min : 0.f;
    for (int j = 0; j < QK_K / 32; ++j) {
        uint8_t ls = (uint8_t) nearest_int(inv_scale * scales[j]);
        uint8_t lm = (uint8_t) nearest_int(inv_min * mins[j]);
        ls = ls < 63 ? ls : 63;
        lm = lm < 63 ? lm : 63;
        if (j < 4) {
            y.scales[j]     = ls;
            y.scales[j + 4] = lm;
        } else {
            y.scales[j + 4] = (uint8_t) ((ls & 0xF) | ((lm & 0xF) << 4));
            y.scales[j - 4] |= (uint8_t) ((ls >> 4) << 6);
            y.scales[j - 0] |= (uint8_t) ((lm >> 4) << 6);
        }
    }
    y.d    = fp32_to_fp16(max_scale / 63.f);
    y.dmin = fp32_to_fp16(max_min / 63.f);
}

// The search of q4_K and q5_K: per sub-block of 32 values, weights of the
// sub-block's root mean square plus each value's magnitude; then the codes are
// recomputed with the scales as stored so that they match what a reader gets.
template <typename Block>
void quantize_k4_block(const float * X, Block & y, uint8_t * L, int nmax, float rmin, int nstep) {
    float   mins[QK_K / 32];
    float   scales[QK_K / 32];
    float   weights[32];
    uint8_t Laux[32];
    for (int j = 0; j < QK_K / 32; ++j) {
        const float * xs     = X + 32 * j;
        float         sum_x2 = 0;
        for (int l = 0; l < 32; ++l) {
            sum_x2 += xs[l] * xs[l];
        }
        const float av_x = sqrtf(sum_x2 / 32);
        for (int l = 0; l < 32; ++l) {
            weights[l] = av_x + fabsf(xs[l]);
        }
        scales[j] = make_qkx2_quants(32, nmax, xs, weights, L + 32 * j, &mins[j], Laux, rmin, 0.1f, nstep, false);
    }
    pack_k4_scales(scales, mins, y);
    for (int j = 0; j < QK_K / 32; ++j) {
        uint8_t sc, m;
        get_scale_min_k4(j, y.scales, &sc, &m);
        const float d = fp16_to_fp32(y.d) * sc;
        if (!d) {
            continue;
        }
        const float dm = fp16_to_fp32(y.dmin) * m;
        for (int ii = 0; ii < 32; ++ii) {
            L[32 * j + ii] = (uint8_t) clamp_int(nearest_int((X[32 * j + ii] + dm) / d), 0, nmax);
        }
    }
}

} // namespace

// ---- K-quants -----------------------------------------------------------------------------

void quantize_row_q2_K_ref(const float * x, block_q2_K * y, int64_t k) {
    const int nb = (int) (k / QK_K);
    uint8_t   L[QK_K];
    uint8_t   Laux[16];
    float     weights[16];
    float     mins[QK_K / 16];
    float     scales[QK_K / 16];
    for (int i = 0; i < nb; ++i, x += QK_K) {
        float max_scale = 0, max_min = 0;
        for (int j = 0; j < QK_K / 16; ++j) {
            for (int l = 0; l < 16; ++l) {
                weights[l] = fabsf(x[16 * j + l]);
            }
            scales[j] = make_qkx2_quants(16, 3, x + 16 * j, weights, L + 16 * j, &mins[j], Laux, -0.5f, 0.1f, 15, true);
            if (scales[j] > max_scale) {
                max_scale = scales[j];
            }
            if (mins[j] > max_min) {
                max_min = mins[j];
            }
        }
        if (max_scale > 0) {
            const float iscale = 15.f / max_scale;
            for (int j = 0; j < QK_K / 16; ++j) {
                y[i].scales[j] = (uint8_t) nearest_int(iscale * scales[j]);
            }
            y[i].d = fp32_to_fp16(max_scale / 15.f);
        } else {
            memset(y[i].scales, 0, sizeof(y[i].scales));
            y[i].d = fp32_to_fp16(0.f);
        }
        if (max_min > 0) {
            const float iscale = 15.f / max_min;
            for (int j = 0; j < QK_K / 16; ++j) {
                y[i].scales[j] |= (uint8_t) ((unsigned) nearest_int(iscale * mins[j]) << 4);
            }
            y[i].dmin = fp32_to_fp16(max_min / 15.f);
        } else {
            y[i].dmin = fp32_to_fp16(0.f);
        }
        for (int j = 0; j < QK_K / 16; ++j) {
            const float d = fp16_to_fp32(y[i].d) * (y[i].scales[j] & 0xF);
            if (!d) {
                continue; // the search's codes stand
            }
            const float dm = fp16_to_fp32(y[i].dmin) * (y[i].scales[j] >> 4);
            for (int ii = 0; ii < 16; ++ii) {
                L[16 * j + ii] = (uint8_t) clamp_int(nearest_int((x[16 * j + ii] + dm) / d), 0, 3);
            }
        }
        pack_2bit(L, y[i].qs);
    }
}

void quantize_row_q3_K_ref(const float * x, block_q3_K * y, int64_t k) {
    const int nb = (int) (k / QK_K);
    int8_t    L[QK_K];
    float     scales[QK_K / 16];
    for (int i = 0; i < nb; ++i, x += QK_K) {
        float       amax;
        const float max_scale = search_sub_blocks(x, L, scales, &amax, [](const float * xs, int8_t * Ls) {
            return make_q3_quants(16, 4, xs, Ls);
        });
        memset(y[i].scales, 0, sizeof(y[i].scales));
        if (max_scale) {
            const float iscale = -32.f / max_scale;
            for (int j = 0; j < QK_K / 16; ++j) {
                // the low byte of the rounded value, as a signed code
                const int l = clamp_int((int8_t) nearest_int(iscale * scales[j]), -32, 31) + 32;
                if (j < 8) {
                    y[i].scales[j] = (uint8_t) (l & 0xF);
                } else {
                    y[i].scales[j - 8] |= (uint8_t) ((l & 0xF) << 4);
                }
                y[i].scales[8 + j % 4] |= (uint8_t) ((l >> 4) << (2 * (j / 4)));
            }
            y[i].d = fp32_to_fp16(1 / iscale);
        } else {
            y[i].d = fp32_to_fp16(0.f);
        }
        for (int j = 0; j < QK_K / 16; ++j) {
            const int   sc = q3_K_scale_code(y[i].scales, j) - 32;
            const float d  = fp16_to_fp32(y[i].d) * sc;
            if (!d) {
                continue;
            }
            for (int ii = 0; ii < 16; ++ii) {
                L[16 * j + ii] = (int8_t) (clamp_int(nearest_int(x[16 * j + ii] / d), -4, 3) + 4);
            }
        }
        memset(y[i].hmask, 0, sizeof(y[i].hmask));
        for (int e = 0; e < QK_K; ++e) {
            if (L[e] > 3) {
                y[i].hmask[e % 32] |= (uint8_t) (1 << (e / 32));
                L[e] -= 4;
            }
        }
        pack_2bit((const uint8_t *) L, y[i].qs);
    }
}

void quantize_row_q4_K_ref(const float * x, block_q4_K * y, int64_t k) {
    const int nb = (int) (k / QK_K);
    uint8_t   L[QK_K];
    for (int i = 0; i < nb; ++i, x += QK_K) {
        quantize_k4_block(x, y[i], L, 15, -1.0f, 20);
        for (int c = 0; c < 4; ++c) {
            for (int l = 0; l < 32; ++l) {
                y[i].qs[32 * c + l] = (uint8_t) (L[64 * c + l] | L[64 * c + 32 + l] << 4);
            }
        }
    }
}

void quantize_row_q5_K_ref(const float * x, block_q5_K * y, int64_t k) {
    const int nb = (int) (k / QK_K);
    uint8_t   L[QK_K];
    for (int i = 0; i < nb; ++i, x += QK_K) {
        quantize_k4_block(x, y[i], L, 31, -0.5f, 15);
        memset(y[i].qh, 0, sizeof(y[i].qh));
        for (int c = 0; c < 4; ++c) {
            for (int l = 0; l < 32; ++l) {
                int a = L[64 * c + l];
                if (a > 15) {
                    a -= 16;
                    y[i].qh[l] |= (uint8_t) (1 << (2 * c));
                }
                int b = L[64 * c + 32 + l];
                if (b > 15) {
                    b -= 16;
                    y[i].qh[l] |= (uint8_t) (2 << (2 * c));
                }
                y[i].qs[32 * c + l] = (uint8_t) (a | b << 4);
            }
        }
    }
}

void quantize_row_q6_K_ref(const float * x, block_q6_K * y, int64_t k) {
    const int nb = (int) (k / QK_K);
    int8_t    L[QK_K];
    float     scales[QK_K / 16];
    for (int i = 0; i < nb; ++i, x += QK_K) {
        float       max_abs;
        const float max_scale = search_sub_blocks(x, L, scales, &max_abs, [](const float * xs, int8_t * Ls) {
            return make_qx_quants(16, 32, xs, Ls);
        });
        if (max_abs < 1e-15f) {
            memset(&y[i], 0, sizeof(block_q6_K));
            continue;
        }
        const float iscale = -128.f / max_scale;
        y[i].d = fp32_to_fp16(1 / iscale);
        for (int ib = 0; ib < QK_K / 16; ++ib) {
            // the sub-block holding max_scale gets -128; one of the opposite sign would reach 128
            y[i].scales[ib] = (int8_t) clamp_int(nearest_int(iscale * scales[ib]), -128, 127);
        }
        for (int j = 0; j < QK_K / 16; ++j) {
            const float d = fp16_to_fp32(y[i].d) * y[i].scales[j];
            if (!d) {
                continue;
            }
            for (int ii = 0; ii < 16; ++ii) {
                L[16 * j + ii] = (int8_t) (clamp_int(nearest_int(x[16 * j + ii] / d), -32, 31) + 32);
            }
        }
        for (int h = 0; h < 2; ++h) {
            for (int l = 0; l < 32; ++l) {
                const int8_t * v = L + 128 * h + l;
                y[i].ql[64 * h + l]      = (uint8_t) ((v[0] & 0xF) | (v[64] & 0xF) << 4);
                y[i].ql[64 * h + 32 + l] = (uint8_t) ((v[32] & 0xF) | (v[96] & 0xF) << 4);
                y[i].qh[32 * h + l]      = (uint8_t) ((v[0] >> 4) | (v[32] >> 4) << 2 | (v[64] >> 4) << 4 | (v[96] >> 4) << 6);
            }
        }
    }
}

void quantize_row_q8_K_ref(const float * x, block_q8_K * y, int64_t k) {
    const int nb = (int) (k / QK_K);
    for (int i = 0; i < nb; ++i, x += QK_K) {
        float amax;
        const float max = signed_extreme(x, QK_K, &amax);
        if (!amax) {
            y[i].d = 0;
            memset(y[i].qs, 0, sizeof(y[i].qs));
            memset(y[i].bsums, 0, sizeof(y[i].bsums));
            continue;
        }
        // the value of largest magnitude gets -127, so d has the sign opposite to it
        const float iscale = -127.f / max;
        for (int j = 0; j < QK_K; ++j) {
            // the lower bound only matters for a degenerate (subnormal) extreme
            y[i].qs[j] = (int8_t) clamp_int(nearest_int(iscale * x[j]), -127, 127);
        }
        for (int j = 0; j < QK_K / 16; ++j) {
            int sum = 0;
            for (int ii = 0; ii < 16; ++ii) {
                sum += y[i].qs[16 * j + ii];
            }
            y[i].bsums[j] = (int16_t) sum;
        }
        y[i].d = 1 / iscale;
    }
}

void dequantize_row_q2_K(const block_q2_K * x, float * y, int64_t k) {
    const int nb = (int) (k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float d    = fp16_to_fp32(x[i].d);
        const float dmin = fp16_to_fp32(x[i].dmin);
        for (int j = 0; j < QK_K / 16; ++j) {
            const float dl = d * (x[i].scales[j] & 0xF);
            const float ml = dmin * (x[i].scales[j] >> 4);
            for (int e = 16 * j; e < 16 * j + 16; ++e) {
                y[i * QK_K + e] = dl * two_bit_code(x[i].qs, e) - ml;
            }
        }
    }
}

void dequantize_row_q3_K(const block_q3_K * x, float * y, int64_t k) {
    const int nb = (int) (k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_fp32(x[i].d);
        for (int j = 0; j < QK_K / 16; ++j) {
            const float dl = d * (q3_K_scale_code(x[i].scales, j) - 32);
            for (int e = 16 * j; e < 16 * j + 16; ++e) {
                const int code = two_bit_code(x[i].qs, e) | ((x[i].hmask[e % 32] >> (e / 32)) & 1) << 2;
                y[i * QK_K + e] = dl * (code - 4);
            }
        }
    }
}

// q4_K and q5_K: d * sc * code - dmin * m per sub-block of 32, with code(block, e).
template <typename Block, typename Code> void dequantize_k4(const Block * x, float * y, int64_t k, Code code) {
    const int nb = (int) (k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float d   = fp16_to_fp32(x[i].d);
        const float min = fp16_to_fp32(x[i].dmin);
        for (int j = 0; j < QK_K / 32; ++j) {
            uint8_t sc, m;
            get_scale_min_k4(j, x[i].scales, &sc, &m);
            const float d1 = d * sc;
            const float m1 = min * m;
            for (int e = 32 * j; e < 32 * j + 32; ++e) {
                y[i * QK_K + e] = d1 * code(x[i], e) - m1;
            }
        }
    }
}

// The 4-bit field of element e = 64c + 32u + l: nibble u of qs[32c + l].
static int k4_nibble(const uint8_t * qs, int e) {
    return (qs[32 * (e / 64) + e % 32] >> (4 * ((e / 32) % 2))) & 0xF;
}

void dequantize_row_q4_K(const block_q4_K * x, float * y, int64_t k) {
    dequantize_k4(x, y, k, [](const block_q4_K & b, int e) { return k4_nibble(b.qs, e); });
}

void dequantize_row_q5_K(const block_q5_K * x, float * y, int64_t k) {
    dequantize_k4(x, y, k, [](const block_q5_K & b, int e) {
        // bit 4 of element 64c + 32u + l is bit 2c + u of qh[l]
        return k4_nibble(b.qs, e) | ((b.qh[e % 32] >> (e / 32)) & 1) << 4;
    });
}

void dequantize_row_q6_K(const block_q6_K * x, float * y, int64_t k) {
    const int nb = (int) (k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_fp32(x[i].d);
        for (int e = 0; e < QK_K; ++e) {
            const int h = e / 128, g = (e % 128) / 32, l = e % 32;
            const int low  = (x[i].ql[64 * h + 32 * (g % 2) + l] >> (4 * (g / 2))) & 0xF;
            const int high = (x[i].qh[32 * h + l] >> (2 * g)) & 3;
            const float dl = d * x[i].scales[e / 16];
            y[i * QK_K + e] = dl * ((low | high << 4) - 32);
        }
    }
}

// ---- ternary types ---------------------------------------------------------------------------

namespace {

// The digit of a value scaled by 1 / amax: lroundf (halves away from zero) plus
// one, which for finite rows is 0, 1 or 2 already. Beyond -1..1 (a degenerate
// subnormal scale) it is capped, and NaN gives the digit of 0.
int ternary_digit(float v) {
    if (v >= 0.5f) {
        return 2;
    }
    if (v <= -0.5f) {
        return 0;
    }
    return 1;
}

// Five base-3 digits, the first most significant, as the byte whose fraction of
// 256 approximates their value over 243 (rounded up, so that decoding by
// multiplication recovers every digit).
uint8_t pack_trits(const int * t, int n) {
    int q = 0;
    for (int j = 0; j < n; ++j) {
        q = q * 3 + t[j];
    }
    for (int j = n; j < 5; ++j) {
        q *= 3;
    }
    return (uint8_t) ((q * 256 + 242) / 243);
}

// Digit n (0..4) of a byte packed by pack_trits.
int unpack_trit(uint8_t byte, int n) {
    static const uint8_t pow3[5] = { 1, 3, 9, 27, 81 };
    const uint8_t q = (uint8_t) (byte * pow3[n]);
    return ((uint16_t) q * 3) >> 8;
}

float ternary_inverse_scale(const float * x, vexo_half * d) {
    const float amax = largest_magnitude(x, QK_K);
    *d = fp32_to_fp16(amax);
    return inverse_or_zero(amax);
}

} // namespace

void quantize_row_tq1_0_ref(const float * x, block_tq1_0 * y, int64_t k) {
    const int nb = (int) (k / QK_K);
    for (int i = 0; i < nb; ++i, x += QK_K) {
        const float id = ternary_inverse_scale(x, &y[i].d);
        int t[5];
        for (int m = 0; m < 32; ++m) {
            for (int n = 0; n < 5; ++n) {
                t[n] = ternary_digit(x[m + 32 * n] * id);
            }
            y[i].qs[m] = pack_trits(t, 5);
        }
        for (int m = 0; m < 16; ++m) {
            for (int n = 0; n < 5; ++n) {
                t[n] = ternary_digit(x[160 + m + 16 * n] * id);
            }
            y[i].qs[32 + m] = pack_trits(t, 5);
        }
        for (int j = 0; j < 4; ++j) {
            for (int n = 0; n < 4; ++n) {
                t[n] = ternary_digit(x[240 + j + 4 * n] * id);
            }
            y[i].qh[j] = pack_trits(t, 4);
        }
    }
}

void quantize_row_tq2_0_ref(const float * x, block_tq2_0 * y, int64_t k) {
    const int nb = (int) (k / QK_K);
    uint8_t   t[QK_K];
    for (int i = 0; i < nb; ++i, x += QK_K) {
        const float id = ternary_inverse_scale(x, &y[i].d);
        for (int j = 0; j < QK_K; ++j) {
            t[j] = (uint8_t) ternary_digit(x[j] * id);
        }
        pack_2bit(t, y[i].qs);
    }
}

void dequantize_row_tq1_0(const block_tq1_0 * x, float * y, int64_t k) {
    const int nb = (int) (k / QK_K);
    for (int i = 0; i < nb; ++i, y += QK_K) {
        const float d = fp16_to_fp32(x[i].d);
        for (int n = 0; n < 5; ++n) {
            for (int m = 0; m < 32; ++m) {
                y[32 * n + m] = (float) (unpack_trit(x[i].qs[m], n) - 1) * d;
            }
        }
        for (int n = 0; n < 5; ++n) {
            for (int m = 0; m < 16; ++m) {
                y[160 + 16 * n + m] = (float) (unpack_trit(x[i].qs[32 + m], n) - 1) * d;
            }
        }
        for (int n = 0; n < 4; ++n) {
            for (int j = 0; j < 4; ++j) {
                y[240 + 4 * n + j] = (float) (unpack_trit(x[i].qh[j], n) - 1) * d;
            }
        }
    }
}

void dequantize_row_tq2_0(const block_tq2_0 * x, float * y, int64_t k) {
    const int nb = (int) (k / QK_K);
    for (int i = 0; i < nb; ++i) {
        const float d = fp16_to_fp32(x[i].d);
        for (int e = 0; e < QK_K; ++e) {
            // a stored 3, never written, reads as +2
            y[i * QK_K + e] = (float) (two_bit_code(x[i].qs, e) - 1) * d;
        }
    }
}

// ---- lattice tables -------------------------------------------------------------------------

void iq2xs_free_impl(enum vexo_type type) {
    VEXO_ASSERT(type == VEXO_TYPE_IQ2_XXS || type == VEXO_TYPE_IQ2_XS || type == VEXO_TYPE_IQ1_S || type == VEXO_TYPE_IQ1_M || type == VEXO_TYPE_IQ2_S);
    // no grid of any of these types has been built
}

void iq3xs_free_impl(int grid_size) {
    VEXO_ASSERT(grid_size == 256 || grid_size == 512);
    // no IQ3 grid has been built
}

// ---- row validation -------------------------------------------------------------------
//
// Only the floating-point scales of quantized blocks are read, never their
// codes: a scale that is infinite or NaN spoils every value of its block, while
// any code is a valid number. Fields are read with memcpy since a span of
// blocks need not be aligned to the fields' widths.

namespace {

const char * const VALIDATE = "vexo_validate_row_data";

template <typename T> T read_field(const uint8_t * p) {
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

bool validate_float(float f, size_t i) {
    if (std::isinf(f)) {
        fprintf(stderr, "%s: found inf value at block %zu\n", VALIDATE, i);
        return false;
    }
    if (std::isnan(f)) {
        fprintf(stderr, "%s: found nan value at block %zu\n", VALIDATE, i);
        return false;
    }
    return true;
}

bool validate_fp16(uint16_t h, size_t i) {
    if ((h & 0x7fff) == 0x7c00) {
        fprintf(stderr, "%s: found inf value at block %zu\n", VALIDATE, i);
        return false;
    }
    if ((h & 0x7c00) == 0x7c00 && (h & 0x3ff) != 0) {
        fprintf(stderr, "%s: found nan value at block %zu\n", VALIDATE, i);
        return false;
    }
    return true;
}

// A double checked as the float it narrows to: magnitudes from the midpoint
// between FLT_MAX and 2^128 on round to infinity.
bool validate_double(double d, size_t i) {
    const double float_overflow = 0x1.ffffffp127;
    if (!std::isnan(d) && std::fabs(d) >= float_overflow) {
        return validate_float(INFINITY, i);
    }
    return validate_float((float) d, i);
}

// The half-precision scale of an iq1_m block, spread over the top nibbles of its four scale words.
uint16_t iq1_m_scale(const uint8_t * block) {
    const uint8_t * sc = block + 48;
    return (uint16_t) ((read_field<uint16_t>(sc + 0) >> 12) | ((read_field<uint16_t>(sc + 2) >> 8) & 0x00f0) |
                       ((read_field<uint16_t>(sc + 4) >> 4) & 0x0f00) | (read_field<uint16_t>(sc + 6) & 0xf000));
}

// Runs check(block, index) over nb blocks of size bytes, stopping at the first false.
template <typename F> bool each_block(const uint8_t * bytes, size_t size, size_t nb, F check) {
    for (size_t i = 0; i < nb; i++) {
        if (!check(bytes + i * size, i)) {
            return false;
        }
    }
    return true;
}

// Byte offsets of the half-precision values of a block type: the scale d and,
// for the types with a minimum, m or dmin (-1 when there is none). An f16
// value counts as a block of one scale.
struct block_scales {
    int d;
    int m;
};

bool half_scale_offsets(enum vexo_type type, block_scales & s) {
    switch (type) {
        case VEXO_TYPE_F16:
        case VEXO_TYPE_Q4_0:
        case VEXO_TYPE_Q5_0:
        case VEXO_TYPE_Q8_0:
        case VEXO_TYPE_IQ2_XXS:
        case VEXO_TYPE_IQ2_XS:
        case VEXO_TYPE_IQ2_S:
        case VEXO_TYPE_IQ3_XXS:
        case VEXO_TYPE_IQ3_S:
        case VEXO_TYPE_IQ1_S:
        case VEXO_TYPE_IQ4_NL:
        case VEXO_TYPE_IQ4_XS: s = { 0, -1 };   return true;
        case VEXO_TYPE_Q3_K:   s = { 108, -1 }; return true;
        case VEXO_TYPE_Q6_K:   s = { 208, -1 }; return true;
        case VEXO_TYPE_TQ1_0:  s = { 52, -1 };  return true;
        case VEXO_TYPE_TQ2_0:  s = { 64, -1 };  return true;
        case VEXO_TYPE_Q4_1:
        case VEXO_TYPE_Q5_1:
        case VEXO_TYPE_Q4_K:
        case VEXO_TYPE_Q5_K:   s = { 0, 2 };    return true;
        case VEXO_TYPE_Q2_K:   s = { 80, 82 };  return true;
        default:               return false;
    }
}

} // namespace

bool vexo_validate_row_data(enum vexo_type type, const void * data, size_t nbytes) {
    const auto invalid_type = [type] {
        fprintf(stderr, "%s: invalid type %d\n", VALIDATE, (int) type);
        return false;
    };
    // the removed type slots have a type size of 0
    if ((int) type < 0 || type >= VEXO_TYPE_COUNT || vexo_type_size(type) == 0) {
        return invalid_type();
    }

    const size_t type_size = vexo_type_size(type);
    if (nbytes % type_size != 0) {
        fprintf(stderr, "%s: invalid size %zu for type %s (type size = %zu)\n", VALIDATE, nbytes, vexo_type_name(type),
                type_size);
        return false;
    }

    const uint8_t * bytes = (const uint8_t *) data;
    const size_t    nb    = nbytes / type_size;

    block_scales scales;
    if (half_scale_offsets(type, scales)) {
        return each_block(bytes, type_size, nb, [&scales](const uint8_t * block, size_t i) {
            return validate_fp16(read_field<uint16_t>(block + scales.d), i) &&
                   (scales.m < 0 || validate_fp16(read_field<uint16_t>(block + scales.m), i));
        });
    }

    switch (type) {
        case VEXO_TYPE_F32:
        case VEXO_TYPE_Q8_K: // its scale is a float at the start of the block
            return each_block(bytes, type_size, nb,
                              [](const uint8_t * p, size_t i) { return validate_float(read_field<float>(p), i); });
        case VEXO_TYPE_F64:
            return each_block(bytes, type_size, nb,
                              [](const uint8_t * p, size_t i) { return validate_double(read_field<double>(p), i); });
        case VEXO_TYPE_IQ1_M:
            return each_block(bytes, type_size, nb,
                              [](const uint8_t * p, size_t i) { return validate_fp16(iq1_m_scale(p), i); });
        case VEXO_TYPE_BF16: {
            // counted over the whole row without a branch per value
            int nans = 0;
            int infs = 0;
            for (size_t i = 0; i < nb; i++) {
                const uint16_t v = read_field<uint16_t>(bytes + 2 * i) & 0x7fff;
                nans += v > 0x7f80;
                infs += v == 0x7f80;
            }
            if (nans != 0) {
                fprintf(stderr, "%s: found %d NaNs in row of %zu BF16 values\n", VALIDATE, nans, nb);
                return false;
            }
            if (infs != 0) {
                fprintf(stderr, "%s: found %d infinities in row of %zu BF16 values\n", VALIDATE, infs, nb);
                return false;
            }
            return true;
        }
        case VEXO_TYPE_Q8_1:
            // only ever made at run time as a second operand, never stored
            return invalid_type();
        default:
            // the integer types hold no value that could be invalid
            return true;
    }
}
