// Rotary position embedding on the CPU: ROPE and ROPE_BACK in the normal,
// NEOX, multi-section (MROPE) and VISION modes, with YaRN context extension
// and optional per-pair frequency factors, for F32 and F16 rows.
//
// Per token plane a worker fills an angle cache (cos and sin of every pair
// it rotates, already scaled by the magnitude factor); every head of the
// token then reads the same cache. Angles grow by repeated single-precision
// multiplication with theta_scale, not by powers, and results depend on it.
#include "ops-index.h"
#include "ops-util.h"

#include <math.h>
#include <string.h>

namespace {

constexpr int ROPE_MODE_NEOX   = 2;
constexpr int ROPE_MODE_MROPE  = 8;
constexpr int ROPE_MODE_VISION = 24;

// The per-call values every pair's angle needs.
struct rope_angles {
    float freq_scale;
    float ext_factor;
    float corr_dims[2];
    float mscale;
    float sin_sign;
};

// cos and sin of one pair's angle, YaRN-blended between the interpolated and
// the extrapolated angle by a ramp over the pair index p.
inline void rope_yarn(const rope_angles & a, float theta_extrap, int64_t p, float * cache) {
    const float theta_interp = a.freq_scale * theta_extrap;
    float theta = theta_interp;
    if (a.ext_factor != 0.0f) {
        const float span = a.corr_dims[1] - a.corr_dims[0];
        const float y    = ((float) p - a.corr_dims[0]) / (0.001f > span ? 0.001f : span);
        const float yc   = 0.0f > y ? 0.0f : y;
        const float ramp = 1.0f - (1.0f < yc ? 1.0f : yc);
        const float mix  = ramp * a.ext_factor;
        theta = theta_interp * (1.0f - mix) + theta_extrap * mix;
    }
    cache[0] = cosf(theta) * a.mscale;
    cache[1] = sinf(theta) * a.mscale * a.sin_sign;
}

// The frequency factor of pair p. A factor vector need only cover the
// n_dims/2 pairs of the rotated half; VISION rows rotate up to ne0/2 pairs,
// and pairs past the vector's end take factor 1 instead of reading beyond it.
inline float rope_freq_factor(const float * ff, int64_t n_ff, int64_t p) {
    return ff != NULL && p < n_ff ? ff[p] : 1.0f;
}

// Cache of one plane for the normal and NEOX modes: n_pairs pairs starting at
// the angle of position pos.
void rope_cache_init(const rope_angles & a, float theta_base, float theta_scale, const float * ff, int64_t n_ff,
                     int64_t n_pairs, float * cache) {
    float theta = theta_base;
    for (int64_t p = 0; p < n_pairs; p++) {
        rope_yarn(a, theta / rope_freq_factor(ff, n_ff, p), p, cache + 2 * p);
        theta *= theta_scale;
    }
}

// Cache of one plane for the multi-section modes: each pair follows one of
// the token's four position coordinates by its sector; in VISION mode every
// section restarts its coordinate from the token's position.
void rope_cache_init_multi(const rope_angles & a, const float pos4[4], const int sections[4], bool vision,
                           float theta_scale, const float * ff, int64_t n_ff, int64_t n_pairs, float * cache) {
    float t = pos4[0];
    float h = pos4[1];
    float w = pos4[2];
    float e = pos4[3];

    const int sect_dims = sections[0] + sections[1] + sections[2] + sections[3];
    const int sec_w     = sections[0] + sections[1];
    const int sec_e     = sec_w + sections[2];

    for (int64_t p = 0; p < n_pairs; p++) {
        const int sector = (int) (p % sect_dims);

        if (vision) {
            if (sector == 0) {
                t = pos4[0];
            } else if (sector == sections[0]) {
                h = pos4[1];
            } else if (sector == sec_w) {
                w = pos4[2];
            } else if (sector == sec_e) {
                e = pos4[3];
            }
        }

        float theta = t;
        if (sector >= sections[0] && sector < sec_w) {
            theta = h;
        } else if (sector >= sec_w && sector < sec_e) {
            theta = w;
        } else if (sector >= sec_e) {
            theta = e;
        }

        rope_yarn(a, theta / rope_freq_factor(ff, n_ff, p), p, cache + 2 * p);

        t *= theta_scale;
        h *= theta_scale;
        w *= theta_scale;
        e *= theta_scale;
    }
}

// y[a], y[b] = rotation of x[a], x[b] by (c, s). Both values are read before
// either is written, so x may be y. All arithmetic is single precision; F16
// values are widened through the table and narrowed to nearest even.
template <typename T>
inline void rope_rotate_pair(const T * x, T * y, int64_t ia, int64_t ib, const float * cs) {
    const float c  = cs[0];
    const float s  = cs[1];
    const float x0 = vexo_cpu_elem<T>::to_f32(x[ia]);
    const float x1 = vexo_cpu_elem<T>::to_f32(x[ib]);
    y[ia] = vexo_cpu_elem<T>::from_f32(x0 * c - x1 * s);
    y[ib] = vexo_cpu_elem<T>::from_f32(x0 * s + x1 * c);
}

template <typename T>
void rope_forward(const struct vexo_compute_params * params, struct vexo_tensor * dst, const bool forward) {
    const struct vexo_tensor * src0 = dst->src[0];
    const struct vexo_tensor * src1 = dst->src[1];
    const struct vexo_tensor * src2 = dst->src[2];

    const int n_dims     = vexo_get_op_params_i32(dst, 1);
    const int mode       = vexo_get_op_params_i32(dst, 2);
    const int n_ctx_orig = vexo_get_op_params_i32(dst, 4);

    const float freq_base   = vexo_get_op_params_f32(dst, 5);
    const float freq_scale  = vexo_get_op_params_f32(dst, 6);
    const float ext_factor  = vexo_get_op_params_f32(dst, 7);
    const float attn_factor = vexo_get_op_params_f32(dst, 8);
    const float beta_fast   = vexo_get_op_params_f32(dst, 9);
    const float beta_slow   = vexo_get_op_params_f32(dst, 10);

    int sections[4];
    for (int i = 0; i < 4; i++) {
        sections[i] = vexo_get_op_params_i32(dst, 11 + i);
    }

    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = dst->ne[1];
    const int64_t ne2 = dst->ne[2];
    const int64_t ne3 = dst->ne[3];

    const size_t nb00 = src0->nb[0];
    const size_t nb0  = dst->nb[0];
    if (sizeof(T) == sizeof(float)) {
        VEXO_ASSERT(nb00 == sizeof(float));
    } else {
        VEXO_ASSERT(nb0 == sizeof(vexo_fp16_t));
    }

    VEXO_ASSERT(n_dims <= ne0);
    VEXO_ASSERT(n_dims % 2 == 0);

    const bool is_neox   = (mode & ROPE_MODE_NEOX) != 0 || (mode & ROPE_MODE_MROPE) != 0;
    const bool is_multi  = (mode & ROPE_MODE_MROPE) != 0;
    const bool is_vision = mode == ROPE_MODE_VISION;

    if (is_multi) {
        VEXO_ASSERT(sections[0] > 0 || sections[1] > 0 || sections[2] > 0);
        // the same for every plane, so checked once here
        const int sect_dims = sections[0] + sections[1] + sections[2] + sections[3];
        VEXO_ASSERT(sect_dims <= ne0);
    }

    if (is_vision) {
        VEXO_ASSERT(n_dims == ne0/2);
    }

    const float * freq_factors = NULL;
    int64_t       n_ff         = 0;
    if (src2 != NULL) {
        VEXO_ASSERT(src2->type == VEXO_TYPE_F32);
        VEXO_ASSERT(src2->ne[0] >= n_dims / 2);
        freq_factors = (const float *) src2->data;
        n_ff         = src2->ne[0];
    }

    const int ith = params->ith;
    const int nth = params->nth;

    // rows numbered (i3, i2, i1), in contiguous blocks
    const struct vexo_row_block block = vexo_row_block_of(vexo_nrows(dst), ith, nth);
    const int64_t ir0 = block.ir0;
    const int64_t ir1 = block.ir1;

    const float theta_scale = powf(freq_base, -2.0f / (float) n_dims);

    rope_angles a;
    a.freq_scale = freq_scale;
    a.ext_factor = ext_factor;
    vexo_rope_yarn_corr_dims(n_dims, n_ctx_orig, freq_base, beta_fast, beta_slow, a.corr_dims);
    a.sin_sign = forward ? 1.0f : -1.0f;
    // any ext_factor other than exactly 0, NaN included, applies YaRN's
    // magnitude correction
    a.mscale = ext_factor != 0.0f ? (logf(1.0f / freq_scale) * 0.1f + 1.0f) * attn_factor : attn_factor;

    // Only the pairs a row rotates get a cache entry: VISION rows rotate every
    // pair of the row, the other modes the n_dims/2 pairs of the first n_dims
    // values.
    const int64_t n_pairs = is_vision ? ne0 / 2 : n_dims / 2;

    float * cache = (float *) params->wdata + (ne0 + CACHE_LINE_SIZE_F32) * ith;

    const int32_t * pos = (const int32_t *) src1->data;

    // rows numbered (i3, i2, i1)
    int64_t ir = 0;
    for (int64_t i3 = 0; i3 < ne3; i3++) {
        for (int64_t i2 = 0; i2 < ne2; i2++) {
            // planes holding none of this worker's rows need no cache
            if (ir + ne1 <= ir0 || ir >= ir1) {
                ir += ne1;
                continue;
            }

            if (!is_multi) {
                rope_cache_init(a, (float) pos[i2], theta_scale, freq_factors, n_ff, n_pairs, cache);
            } else {
                const float pos4[4] = {
                    (float) pos[i2], (float) pos[i2 + ne2], (float) pos[i2 + 2 * ne2], (float) pos[i2 + 3 * ne2],
                };
                rope_cache_init_multi(a, pos4, sections, is_vision, theta_scale, freq_factors, n_ff, n_pairs, cache);
            }

            for (int64_t i1 = 0; i1 < ne1; i1++, ir++) {
                if (ir < ir0) {
                    continue;
                }
                if (ir >= ir1) {
                    // skip the plane's remaining rows
                    ir += ne1 - i1;
                    break;
                }

                const T * x = (const T *) vexo_row_ptr(src0, i1, i2, i3);
                T *       y = (T *) vexo_row_ptr(dst, i1, i2, i3);

                if (is_vision) {
                    // the first half of the row against the second, one pair
                    // per cache entry
                    for (int64_t ic = 0; ic < n_pairs; ic++) {
                        rope_rotate_pair(x, y, ic, ic + n_dims, cache + 2 * ic);
                    }
                } else {
                    if (is_neox) {
                        for (int64_t ic = 0; ic < n_dims / 2; ic++) {
                            rope_rotate_pair(x, y, ic, ic + n_dims / 2, cache + 2 * ic);
                        }
                    } else {
                        for (int64_t i0 = 0; i0 < n_dims; i0 += 2) {
                            rope_rotate_pair(x, y, i0, i0 + 1, cache + i0);
                        }
                    }
                    // the values past the rotated ones are copied unchanged
                    for (int64_t i0 = n_dims; i0 < ne0; i0++) {
                        y[i0] = x[i0];
                    }
                }
            }
        }
    }
}

// ROPE (forward) and ROPE_BACK (the inverse rotation) of F32 and F16 rows.
void rope_of_type(const struct vexo_compute_params * params, struct vexo_tensor * dst, const bool forward) {
    switch (dst->src[0]->type) {
        case VEXO_TYPE_F16:
            rope_forward<vexo_fp16_t>(params, dst, forward);
            break;
        case VEXO_TYPE_F32:
            rope_forward<float>(params, dst, forward);
            break;
        default:
            VEXO_CPU_FATAL();
    }
}

} // namespace

VEXO_FORWARD(rope) {
    rope_of_type(params, dst, true);
}

VEXO_FORWARD(rope_back) {
    rope_of_type(params, dst, false);
}
