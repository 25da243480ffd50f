// Row conversions of the IQ types: the dequantizers of all nine and the
// non-linear 4-bit quantizers of iq4_nl and iq4_xs.
//
// The lattice types (iq2_xxs, iq2_xs, iq2_s, iq3_xxs, iq3_s, iq1_s, iq1_m)
// decode through grids that this build does not carry. Their decoding is
// written against a grid passed in (the _grid forms); the entries of the type
// table stop the process with a message naming the type, and are never reached
// from a loaded model because the loader refuses those types.
//
// All arithmetic is single precision in the order written: a scale code is
// converted to float before it multiplies, and a product a*b*c is (a*b)*c.
#include "vexo-iq-layout.h"
#include "vexo-quants.h"

#include <cmath>
#include <cstring>

void vexo_iq_grid_missing(const char * func, enum vexo_type type) {
    VEXO_ABORT("%s: this build has no lattice grid for type %s, so %s data cannot be decoded", func,
               vexo_type_name(type), vexo_type_name(type));
}

namespace {

// ---- lattice types: decoding around a grid ------------------------------------------------

// Byte j of a grid entry: unsigned magnitudes for the IQ2 and IQ3 grids.
inline float grid_byte(uint64_t entry, int j) {
    return (float) (uint8_t) (entry >> (8 * j));
}

// n values of one group: scale * grid byte * sign.
inline void put_group(float * y, int n, float scale, uint64_t entry, uint8_t signs) {
    for (int j = 0; j < n; ++j) {
        y[j] = scale * grid_byte(entry, j) * (signs & kmask_iq2xs[j] ? -1.0f : 1.0f);
    }
}

// The iq1 values: scale * (grid value -1, 0 or +1, plus the shift of +-1/8).
inline void put_iq1_group(float * y, float scale, uint64_t entry, float delta) {
    for (int j = 0; j < 8; ++j) {
        y[j] = scale * ((float) (int8_t) (entry >> (8 * j)) + delta);
    }
}

// The scales of the lattice types from their codes, folding in the factor
// that brings the grid magnitudes to the weights' units.
inline float iq2_db(int code, float d) {
    return ((float) code + 0.5f) * d * 0.25f;
}

inline float iq3xxs_db(int code, float d) {
    return ((float) code + 0.5f) * d * 0.5f;
}

inline float iq3s_db(int code, float d) {
    return (float) (1 + 2 * code) * d;
}

// The lattice types without a shift: each sub-block is 32 / group_size groups
// of grid magnitudes with signs, under a scale per group's code.
template <typename block, typename entry, int group_size, iq_group (*group_of)(const block *, int, int),
          int (*code_of)(const block *, int, int), float (*db_of)(int, float)>
void dequantize_lattice(const block * x, float * y, int64_t k, const entry * grid) {
    for (int64_t i = 0; i < k / QK_K; ++i, y += QK_K) {
        const float d = vexo_lookup_fp16_to_fp32(x[i].d);
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            for (int g = 0; g < 32 / group_size; ++g) {
                const iq_group q = group_of(&x[i], ib, g);
                put_group(y + 32 * ib + group_size * g, group_size, db_of(code_of(&x[i], ib, g), d), grid[q.index], q.signs);
            }
        }
    }
}

} // namespace

void dequantize_row_iq2_xxs_grid(const block_iq2_xxs * x, float * y, int64_t k, const uint64_t * grid) {
    dequantize_lattice<block_iq2_xxs, uint64_t, 8, iq2xxs_group, iq2xxs_scale, iq2_db>(x, y, k, grid);
}

void dequantize_row_iq2_xs_grid(const block_iq2_xs * x, float * y, int64_t k, const uint64_t * grid) {
    dequantize_lattice<block_iq2_xs, uint64_t, 8, iq2xs_group, iq2xs_scale, iq2_db>(x, y, k, grid);
}

void dequantize_row_iq2_s_grid(const block_iq2_s * x, float * y, int64_t k, const uint64_t * grid) {
    dequantize_lattice<block_iq2_s, uint64_t, 8, iq2s_group, iq2s_scale, iq2_db>(x, y, k, grid);
}

void dequantize_row_iq3_xxs_grid(const block_iq3_xxs * x, float * y, int64_t k, const uint32_t * grid) {
    dequantize_lattice<block_iq3_xxs, uint32_t, 4, iq3xxs_group, iq3xxs_scale, iq3xxs_db>(x, y, k, grid);
}

void dequantize_row_iq3_s_grid(const block_iq3_s * x, float * y, int64_t k, const uint32_t * grid) {
    dequantize_lattice<block_iq3_s, uint32_t, 4, iq3s_group, iq3s_scale, iq3s_db>(x, y, k, grid);
}

void dequantize_row_iq1_s_grid(const block_iq1_s * x, float * y, int64_t k, const uint64_t * grid) {
    for (int64_t i = 0; i < k / QK_K; ++i, y += QK_K) {
        const float d = vexo_lookup_fp16_to_fp32(x[i].d);
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            const float dl    = (float) (2 * iq1s_scale(&x[i], ib) + 1) * d;
            const float delta = iq1s_shift_negative(&x[i], ib) ? -0.125f : 0.125f;
            for (int l = 0; l < 4; ++l) {
                put_iq1_group(y + 32 * ib + 8 * l, dl, grid[iq1s_group(&x[i], ib, l).index], delta);
            }
        }
    }
}

void dequantize_row_iq1_m_grid(const block_iq1_m * x, float * y, int64_t k, const uint64_t * grid) {
    for (int64_t i = 0; i < k / QK_K; ++i, y += QK_K) {
        const float d = vexo_lookup_fp16_to_fp32(iq1m_block_scale(&x[i]));
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            const float dl[2] = { (float) (2 * iq1m_half_scale(&x[i], ib, 0) + 1) * d,
                                  (float) (2 * iq1m_half_scale(&x[i], ib, 1) + 1) * d };
            for (int l = 0; l < 4; ++l) {
                const float delta = iq1m_shift_negative(&x[i], ib, l) ? -0.125f : 0.125f;
                put_iq1_group(y + 32 * ib + 8 * l, dl[l / 2], grid[iq1m_group(&x[i], ib, l).index], delta);
            }
        }
    }
}

void dequantize_row_iq2_xxs(const block_iq2_xxs *, float *, int64_t) { vexo_iq_grid_missing(__func__, VEXO_TYPE_IQ2_XXS); }
void dequantize_row_iq2_xs(const block_iq2_xs *, float *, int64_t) { vexo_iq_grid_missing(__func__, VEXO_TYPE_IQ2_XS); }
void dequantize_row_iq2_s(const block_iq2_s *, float *, int64_t) { vexo_iq_grid_missing(__func__, VEXO_TYPE_IQ2_S); }
void dequantize_row_iq3_xxs(const block_iq3_xxs *, float *, int64_t) { vexo_iq_grid_missing(__func__, VEXO_TYPE_IQ3_XXS); }
void dequantize_row_iq3_s(const block_iq3_s *, float *, int64_t) { vexo_iq_grid_missing(__func__, VEXO_TYPE_IQ3_S); }
void dequantize_row_iq1_s(const block_iq1_s *, float *, int64_t) { vexo_iq_grid_missing(__func__, VEXO_TYPE_IQ1_S); }
void dequantize_row_iq1_m(const block_iq1_m *, float *, int64_t) { vexo_iq_grid_missing(__func__, VEXO_TYPE_IQ1_M); }

// ---- non-linear 4-bit types ---------------------------------------------------------------

namespace {

// The 32 values of one iq4 code field (16 bytes: low nibbles first, then high) under scale d.
inline void put_iq4_codes(float * y, const uint8_t * qs, float d) {
    for (int j = 0; j < QK4_NL / 2; ++j) {
        y[j]              = d * (float) kvalues_iq4nl[qs[j] & 15];
        y[j + QK4_NL / 2] = d * (float) kvalues_iq4nl[qs[j] >> 4];
    }
}

} // namespace

void dequantize_row_iq4_nl(const block_iq4_nl * x, float * y, int64_t k) {
    for (int64_t i = 0; i < k / QK4_NL; ++i, y += QK4_NL) {
        put_iq4_codes(y, x[i].qs, vexo_lookup_fp16_to_fp32(x[i].d));
    }
}

void dequantize_row_iq4_xs(const block_iq4_xs * x, float * y, int64_t k) {
    for (int64_t i = 0; i < k / QK_K; ++i, y += QK_K) {
        const float d = vexo_lookup_fp16_to_fp32(x[i].d);
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            put_iq4_codes(y + 32 * ib, x[i].qs + 16 * ib, (float) (iq4xs_scale(&x[i], ib) - 32) * d);
        }
    }
}

namespace {

// The index of the entry of an ascending table of n signed bytes nearest to x;
// an exact tie between two entries goes to the upper one.
int best_index_int8(int n, const int8_t * values, float x) {
    if (x <= values[0]) {
        return 0;
    }
    if (x >= values[n - 1]) {
        return n - 1;
    }
    int lo = 0;
    int hi = n - 1;
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (x < values[mid]) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return x - values[hi - 1] < values[hi] - x ? hi - 1 : hi;
}

// The weighted sums of a trial scale over one sub-block: levels L[j] nearest to
// id * x[j], sumqx = sum of (w q) x and sumq2 = sum of (w q) q.
struct trial {
    float sumqx = 0.0f;
    float sumq2 = 0.0f;
};

trial try_scale(const float * x, const float * weight, float id, const int8_t * values, uint8_t * L) {
    trial t;
    for (int j = 0; j < 32; ++j) {
        const int   l = best_index_int8(16, values, id * x[j]);
        const float q = (float) values[l];
        const float w = weight[j];
        t.sumqx += w * q * x[j];
        t.sumq2 += w * q * q;
        if (L != nullptr) {
            L[j] = (uint8_t) l;
        }
    }
    return t;
}

// One super-block of 32 (iq4_nl: scales_h and scales_l unused) or 256 (iq4_xs)
// values in sub-blocks of 32. dh receives the block scale, q4 the codes,
// scales one float per sub-block; weight and L are caller buffers of 32 floats
// and super_block_size bytes. ntry extra scales are tried on each side of the
// first (none when negative).
//
// A sub-block whose largest magnitude is below 1e-15, or that holds a value
// that is not finite, gets the scale 0 and the code of the level nearest zero
// (8) for every value: it decodes to zeros and leaves the other sub-blocks'
// results as they would be without it. The variance that the importance
// weights use is summed over the finite values only, for the same reason.
void quantize_row_iq4_nl_impl(const int super_block_size, const float * x, vexo_half * dh, uint8_t * q4,
                              uint16_t * scales_h, uint8_t * scales_l, float * scales, float * weight, uint8_t * L,
                              const int8_t * values, const float * quant_weights, const int ntry) {
    const int block_size = 32;

    float sigma2 = 0.0f;
    for (int j = 0; j < super_block_size; ++j) {
        if (std::isfinite(x[j])) {
            sigma2 += x[j] * x[j];
        }
    }
    sigma2 *= 2.0f / (float) super_block_size;

    memset(q4, 0, super_block_size / 2);

    float max_scale  = 0.0f;
    float amax_scale = 0.0f;
    for (int ib = 0; ib < super_block_size / block_size; ++ib) {
        const float * xb = x + ib * block_size;
        uint8_t *     Lb = L + ib * block_size;
        if (quant_weights != nullptr) {
            const float * qw = quant_weights + ib * block_size;
            for (int j = 0; j < block_size; ++j) {
                weight[j] = qw[j] * sqrtf(sigma2 + xb[j] * xb[j]);
            }
        } else {
            for (int j = 0; j < block_size; ++j) {
                weight[j] = xb[j] * xb[j];
            }
        }

        float amax   = 0.0f;
        float max    = 0.0f;
        bool  finite = true;
        for (int j = 0; j < block_size; ++j) {
            const float ax = fabsf(xb[j]);
            if (ax > amax) {
                amax = ax;
                max  = xb[j];
            }
            finite = finite && std::isfinite(xb[j]);
        }
        if (amax < 1e-15f || !finite) {
            scales[ib] = 0.0f;
            memset(Lb, 8, block_size);
            continue;
        }

        float       d = ntry > 0 ? -max / values[0] : max / values[0];
        const trial t = try_scale(xb, weight, 1.0f / d, values, Lb);
        float best    = 0.0f;
        // all importance weights zero: no fit, the first scale stands
        if (t.sumq2 > 0.0f) {
            d    = t.sumqx / t.sumq2;
            best = d * t.sumqx;
        }
        for (int itry = -ntry; itry <= ntry; ++itry) {
            const float id = (float) (itry + values[0]) / max;
            const trial u  = try_scale(xb, weight, id, values, nullptr);
            if (u.sumq2 > 0.0f && u.sumqx * u.sumqx > best * u.sumq2) {
                d    = u.sumqx / u.sumq2;
                best = d * u.sumqx;
            }
        }
        scales[ib] = d;
        const float abs_d = fabsf(d);
        if (abs_d > amax_scale) {
            amax_scale = abs_d;
            max_scale  = d;
        }
    }

    if (super_block_size / block_size > 1) {
        // the sub-block scales become signed 6-bit multiples of one block scale
        const int nb = super_block_size / block_size;
        *scales_h    = 0;
        const float d  = -max_scale / 32;
        *dh            = vexo_compute_fp32_to_fp16(d);
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        for (int ib = 0; ib < nb; ++ib) {
            int l = nearest_int(id * scales[ib]);
            l     = l < -32 ? -32 : l > 31 ? 31 : l;
            const float dl  = d * (float) l;
            const float idl = dl != 0.0f ? 1.0f / dl : 0.0f;
            uint8_t *     Lb = L + ib * block_size;
            const float * xb = x + ib * block_size;
            if (idl == 0.0f) {
                // the level nearest 0 * x, also for the x that are not finite
                memset(Lb, 8, block_size);
            } else {
                for (int j = 0; j < block_size; ++j) {
                    Lb[j] = (uint8_t) best_index_int8(16, values, idl * xb[j]);
                }
            }
            l += 32;
            const uint8_t l_l = (uint8_t) (l & 15);
            const uint8_t l_h = (uint8_t) (l >> 4);
            if (ib % 2 == 0) {
                scales_l[ib / 2] = l_l;
            } else {
                scales_l[ib / 2] |= (uint8_t) (l_l << 4);
            }
            *scales_h |= (uint16_t) (l_h << (2 * ib));
        }
    } else {
        *dh = vexo_compute_fp32_to_fp16(scales[0]);
        if (ntry > 0) {
            const float id = scales[0] != 0.0f ? 1.0f / scales[0] : 0.0f;
            for (int j = 0; j < super_block_size; ++j) {
                L[j] = (uint8_t) best_index_int8(16, values, id * x[j]);
            }
        }
    }

    for (int i = 0; i < super_block_size / 32; ++i) {
        for (int j = 0; j < 16; ++j) {
            q4[16 * i + j] = (uint8_t) (L[32 * i + j] | (L[32 * i + 16 + j] << 4));
        }
    }
}

// One row of n_per_row values into iq4_xs blocks, weighted by quant_weights when given.
void quantize_row_iq4_xs_impl(const float * x, block_iq4_xs * y, int64_t n_per_row, const float * quant_weights) {
    uint8_t L[QK_K];
    float   weight[32];
    float   scales[QK_K / 32];
    for (int64_t ibl = 0; ibl < n_per_row / QK_K; ++ibl) {
        const float * qw = quant_weights != nullptr ? quant_weights + QK_K * ibl : nullptr;
        quantize_row_iq4_nl_impl(QK_K, x + QK_K * ibl, &y[ibl].d, y[ibl].qs, &y[ibl].scales_h, y[ibl].scales_l,
                                 scales, weight, L, kvalues_iq4nl, qw, 7);
    }
}

} // namespace

void quantize_row_iq4_nl_ref(const float * x, block_iq4_nl * y, int64_t k) {
    VEXO_ASSERT(k%QK4_NL == 0);
    uint8_t  L[QK4_NL];
    float    weight[QK4_NL];
    float    scale;
    uint16_t unused_h;
    uint8_t  unused_l;
    for (int64_t i = 0; i < k / QK4_NL; ++i) {
        quantize_row_iq4_nl_impl(QK4_NL, x + QK4_NL * i, &y[i].d, y[i].qs, &unused_h, &unused_l, &scale, weight, L,
                                 kvalues_iq4nl, nullptr, -1);
    }
}

void quantize_row_iq4_xs_ref(const float * x, block_iq4_xs * y, int64_t n_per_row) {
    VEXO_ASSERT(n_per_row%QK_K == 0);
    quantize_row_iq4_xs_impl(x, y, n_per_row, nullptr);
}

size_t quantize_iq4_xs(const float * src, void * dst, int64_t nrow, int64_t n_per_row, const float * quant_weights) {
    VEXO_ASSERT(n_per_row%QK_K == 0);
    const int64_t  nblock = n_per_row / QK_K;
    block_iq4_xs * y      = (block_iq4_xs *) dst;
    for (int64_t row = 0; row < nrow; ++row) {
        quantize_row_iq4_xs_impl(src + row * n_per_row, y + row * nblock, n_per_row, quant_weights);
    }
    return (size_t) (nrow * nblock) * sizeof(block_iq4_xs);
}
