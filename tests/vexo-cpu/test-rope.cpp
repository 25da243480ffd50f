// Rotary position embedding of the CPU engine: ROPE and ROPE_BACK in the
// normal, NEOX, multi-section and VISION modes, with YaRN extension,
// frequency factors, F32 and F16 rows, in place and not, on several thread
// counts: bit for bit against a scalar replica of the operator's single-
// precision order and close to angles computed in double precision; the
// round trip through ROPE_BACK; and the refusals.
#include "cpu-test-util.h"
#include "vexo-cpu/ops-index.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace cpu_test;

namespace {

// The values are tested as bits: 24 contains the 8 of MODE_MROPE, so VISION counts as a
// multi-section mode too.
enum { MODE_NORMAL = 0, MODE_NEOX = 2, MODE_MROPE = 8, MODE_VISION = 24 };

// One configuration of the operator. The cases are written as brace lists that stop after sections
// and leave the rest at its defaults, so the order of the first six fields matters and a new field
// belongs at the end with a default.
struct rope_case {
    std::string            what;
    vexo_type              type;
    std::array<int64_t, 4> ne; // [head size, heads, tokens, sequences]
    // Length of the rotated front part of a row, except in VISION mode, where it is half the row
    // and the distance between the two elements of a pair.
    int                    n_dims;
    int                    mode;
    std::array<int, 4>     sections; // multi-section modes only
    float                  freq_base   = 10000.0f;
    // Multiplies the angles; 0.25 makes every rotation four times slower unless ext_factor blends
    // some of the original angle back in.
    float                  freq_scale  = 1.0f;
    // 0 switches the YaRN blend and its magnitude correction off, and then n_ctx_orig, beta_fast
    // and beta_slow have no effect on the expected values.
    float                  ext_factor  = 0.0f;
    // Multiplies cosine and sine alike, so it scales the rotated elements and leaves the rest of
    // the row alone.
    float                  attn_factor = 1.0f;
    int                    n_ctx_orig  = 4096;
    float                  beta_fast   = 32.0f;
    float                  beta_slow   = 1.0f;
    int64_t                n_ff        = 0; // frequency factors given (0: none)
    bool                   inplace     = false;
};

bool is_multi(const rope_case & c) { return (c.mode & MODE_MROPE) != 0; }
// Compares the whole value, because a bit test against 24 would also accept plain MROPE.
bool is_vision(const rope_case & c) { return c.mode == MODE_VISION; }
// True for NEOX, MROPE and VISION alike, so code that treats VISION differently has to ask
// is_vision first, as pairs_of does.
bool is_neox(const rope_case & c) { return (c.mode & (MODE_NEOX | MODE_MROPE)) != 0; }

// The pairs (a, b) a row rotates, with the pair index whose angle each uses.
struct rot_pair {
    int64_t a, b, p;
};

// Lists the pairs of one row. With n_dims 16, normal mode pairs (0,1), (2,3) and so on, while NEOX
// pairs (0,8), (1,9) and so on. An element that appears in no pair is passed through unchanged,
// and n_dims 0 gives an empty list.
std::vector<rot_pair> pairs_of(const rope_case & c) {
    std::vector<rot_pair> v;
    if (is_vision(c)) {
        // VISION rotates the whole row: with ne[0] 32 and n_dims 16 the pairs run from (0,16) to
        // (15,31). An n_dims other than half the row would leave the row or overlap pairs.
        for (int64_t ic = 0; ic < c.ne[0] / 2; ++ic) {
            v.push_back({ ic, ic + c.n_dims, ic });
        }
    } else if (is_neox(c)) {
        // The two halves lie within n_dims, not within the row: for n_dims 24 in a row of 32 the
        // last pair is (11,23), and elements 24 to 31 stay as they are.
        for (int64_t ic = 0; ic < c.n_dims / 2; ++ic) {
            v.push_back({ ic, ic + c.n_dims / 2, ic });
        }
    } else {
        for (int64_t i0 = 0; i0 < c.n_dims; i0 += 2) {
            v.push_back({ i0, i0 + 1, i0 / 2 });
        }
    }
    return v;
}

// Inputs of one case: the rows, the positions (four coordinates per token
// for the multi-section modes) and the frequency factors.
struct rope_inputs {
    std::vector<float>   x; // every element, row-major
    std::vector<int32_t> pos;
    std::vector<float>   ff;
};

// The result depends on the case and seed alone, so the references and the graphs built for
// different thread counts work on identical data.
rope_inputs make_inputs(const rope_case & c, uint32_t seed) {
    std::mt19937 rng(seed);
    rope_inputs in;
    std::uniform_real_distribution<float> val(-1.0f, 1.0f);
    const int64_t n = c.ne[0] * c.ne[1] * c.ne[2] * c.ne[3];
    for (int64_t i = 0; i < n; ++i) {
        float v = val(rng);
        if (c.type == VEXO_TYPE_F16) {
            // Rounding to half precision and back here means that both references start from
            // exactly the number the tensor will hold, and input rounding does not show up as an
            // error of the operator.
            v = vexo_compute_fp16_to_fp32(ref_half(v)); // what an f16 row holds
        }
        in.x.push_back(v);
    }
    // Coordinates are stored one plane after another: coordinate k of token i2 is at i2 + k *
    // ne[2].
    const int64_t n_pos = c.ne[2] * (is_multi(c) ? 4 : 1);
    for (int64_t i = 0; i < n_pos; ++i) {
        // The first position is 0, so the unrotated case is present in each input; the others lie
        // between 0 and 59, which bounds the angles and thereby the error the double-precision
        // comparison has to allow.
        in.pos.push_back(i == 0 ? 0 : (int32_t) (rng() % 60));
    }
    std::uniform_real_distribution<float> fdist(0.5f, 4.0f);
    for (int64_t i = 0; i < c.n_ff; ++i) {
        // Factors divide the angle, so they are kept well away from zero. The second one is
        // exactly 2, which guarantees a factor that differs from 1.
        in.ff.push_back(i == 1 ? 2.0f : fdist(rng));
    }
    return in;
}

// ---- references --------------------------------------------------------------------

// cos and sin (times the magnitude factor and the direction's sign) of pair p
// of token plane i2, in double: theta_scale^k computed as a power, the YaRN
// range from its closed form.
std::array<double, 2> angle_double(const rope_case & c, const rope_inputs & in, int64_t i2, int64_t p, bool forward) {
    // The ratio between the angles of neighbouring pairs. For freq_base 10000 and n_dims 16 it is
    // about 0.316, so pair 2 turns by 0.1 rad per position.
    const double ts = std::pow((double) c.freq_base, -2.0 / c.n_dims);
    double theta;
    if (!is_multi(c)) {
        theta = in.pos[i2] * std::pow(ts, (double) p);
    } else {
        const std::array<int, 4> & s = c.sections;
        const int sect_dims = s[0] + s[1] + s[2] + s[3];
        // The section pattern repeats along the row. With sections 2/3/1/2 the period is 8, so
        // pair 10 is sector 2 and takes coordinate 1.
        const int sector = (int) (p % sect_dims);
        int coord = 0;
        int start = 0; // first sector of the coordinate's section
        if (sector >= s[0] && sector < s[0] + s[1]) {
            coord = 1, start = s[0];
        } else if (sector >= s[0] + s[1] && sector < s[0] + s[1] + s[2]) {
            coord = 2, start = s[0] + s[1];
        } else if (sector >= s[0] + s[1] + s[2]) {
            coord = 3, start = s[0] + s[1] + s[2];
        }
        // every running angle advances at every pair; in VISION mode each
        // section restarts from the token's coordinate
        const double k = is_vision(c) ? (double) (sector - start) : (double) p;
        // Example with VISION sections 4/4: pair 13 is sector 5, so coord is 1, start is 4 and k
        // is 1, and the angle is the token's second coordinate times ts.
        theta = in.pos[i2 + coord * c.ne[2]] * std::pow(ts, k);
    }
    // Pairs beyond the end of the factor list count as factor 1, which also covers a case without
    // factors.
    const double ff = p < (int64_t) in.ff.size() ? in.ff[p] : 1.0;
    const double extrap = theta / ff;
    const double interp = c.freq_scale * extrap;
    double mscale = c.attn_factor;
    double th = interp;
    if (c.ext_factor != 0.0f) {
        // Solves for the pair index that completes beta turns over n_ctx_orig positions. For
        // n_dims 128, n_ctx_orig 4096 and freq_base 10000, beta 32 gives about 20.9 and beta 1
        // about 45.0, so the range becomes 20 to 46 after rounding outwards.
        auto corr = [&](double beta) {
            return c.n_dims * std::log(c.n_ctx_orig / (2.0 * M_PI * beta)) / (2.0 * std::log((double) c.freq_base));
        };
        const double d0 = std::max(0.0, std::floor(corr(c.beta_fast)));
        const double d1 = std::min(c.n_dims - 1.0, std::ceil(corr(c.beta_slow)));
        // The lower limit on the divisor avoids a division by zero when both ends of the range
        // fall on the same pair.
        const double y = (p - d0) / std::max(0.001, d1 - d0);
        const double ramp = 1.0 - std::min(1.0, std::max(0.0, y));
        const double mix = ramp * c.ext_factor;
        // ramp is 1 up to d0 and 0 from d1 on, so fast pairs lean towards the unscaled angle and
        // slow ones keep the scaled one. In the range 20 to 46, pair 33 has ramp 0.5; with
        // ext_factor 1 and freq_scale 0.25 its angle is 0.625 times extrap.
        th = interp * (1.0 - mix) + extrap * mix;
        mscale = c.attn_factor * (1.0 + 0.1 * std::log(1.0 / c.freq_scale));
    }
    // Negating the sine turns the rotation round. The magnitude is not inverted, so the backward
    // operator multiplies by mscale again instead of dividing by it.
    return { std::cos(th) * mscale, std::sin(th) * mscale * (forward ? 1.0 : -1.0) };
}

std::vector<double> rope_double(const rope_case & c, const rope_inputs & in, bool forward) {
    // Starts as a copy of the input, which is what elements outside the pairs must show.
    std::vector<double> out(in.x.begin(), in.x.end());
    const std::vector<rot_pair> pairs = pairs_of(c);
    const int64_t ne0 = c.ne[0];
    for (int64_t i3 = 0; i3 < c.ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < c.ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < c.ne[1]; ++i1) {
                const int64_t row = ((i3 * c.ne[2] + i2) * c.ne[1] + i1) * ne0;
                for (const rot_pair & pr : pairs) {
                    // The angle depends on the token and the pair, not on the head i1 or the
                    // sequence i3; sequences share one set of positions.
                    const std::array<double, 2> cs = angle_double(c, in, i2, pr.p, forward);
                    const double x0 = in.x[row + pr.a];
                    const double x1 = in.x[row + pr.b];
                    out[row + pr.a] = x0 * cs[0] - x1 * cs[1];
                    out[row + pr.b] = x0 * cs[1] + x1 * cs[0];
                }
            }
        }
    }
    return out;
}

// The operator's own single-precision order: theta_scale by powf, angles by
// repeated multiplication, the YaRN range and magnitude in float, one
// rounding per operation; f16 results rounded to nearest even.
std::vector<float> rope_float(const rope_case & c, const rope_inputs & in, bool forward) {
    // With n_dims 0 the exponent is minus infinity and ts becomes 0, which has no effect because
    // there are then no pairs.
    const float ts = powf(c.freq_base, -2.0f / (float) c.n_dims);
    const float pi = 3.14159274f;
    auto corr = [&](float b) {
        // Algebraically the same as the closed form in angle_double, but the grouping of the
        // operations decides the last bits, so it must not be simplified.
        return (logf((float) c.n_ctx_orig / ((b + b) * pi)) * (float) c.n_dims) /
               (logf(c.freq_base) + logf(c.freq_base));
    };
    const float d0 = std::max(0.0f, floorf(corr(c.beta_fast)));
    const float d1 = std::min((float) (c.n_dims - 1), ceilf(corr(c.beta_slow)));
    const float mscale = c.ext_factor != 0.0f ? (logf(1.0f / c.freq_scale) * 0.1f + 1.0f) * c.attn_factor
                                              : c.attn_factor;
    const float sign = forward ? 1.0f : -1.0f;
    const int64_t ne0 = c.ne[0];
    // One cache entry is needed per pair index that pairs_of hands out, hence the whole row's
    // pairs for VISION.
    const int64_t n_pairs = is_vision(c) ? ne0 / 2 : c.n_dims / 2;

    // Turns one unscaled angle into the cosine and sine used for pair p. The ramp follows the pair
    // index even where the angle itself restarts in a VISION section.
    auto yarn = [&](float extrap, int64_t p, float * cs) {
        const float interp = c.freq_scale * extrap;
        float th = interp;
        if (c.ext_factor != 0.0f) {
            const float y = ((float) p - d0) / std::max(0.001f, d1 - d0);
            const float ramp = 1.0f - std::min(1.0f, std::max(0.0f, y));
            const float mix = ramp * c.ext_factor;
            th = interp * (1.0f - mix) + extrap * mix;
        }
        cs[0] = cosf(th) * mscale;
        cs[1] = sinf(th) * mscale * sign;
    };
    auto ff = [&](int64_t p) { return p < (int64_t) in.ff.size() ? in.ff[p] : 1.0f; };

    std::vector<float> out(in.x);
    // Holds cosine and sine side by side, at 2p and 2p + 1, and is overwritten for each token
    // plane.
    std::vector<float> cache(2 * n_pairs);
    const std::vector<rot_pair> pairs = pairs_of(c);
    for (int64_t i3 = 0; i3 < c.ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < c.ne[2]; ++i2) {
            if (!is_multi(c)) {
                float theta = (float) in.pos[i2];
                for (int64_t p = 0; p < n_pairs; ++p) {
                    // The factor divides a temporary, so the running angle stays free of factors
                    // and they do not build up from pair to pair.
                    yarn(theta / ff(p), p, &cache[2 * p]);
                    // Rounding errors accumulate in this product, so replacing it by a power would
                    // be more accurate and yet fail the bitwise comparison.
                    theta *= ts;
                }
            } else {
                const std::array<int, 4> & s = c.sections;
                // run holds the advancing angles, while start keeps the token's coordinates for
                // the restarts in VISION mode.
                float start[4], run[4];
                for (int k = 0; k < 4; ++k) {
                    start[k] = run[k] = (float) in.pos[i2 + k * c.ne[2]];
                }
                const int bounds[4] = { 0, s[0], s[0] + s[1], s[0] + s[1] + s[2] };
                const int sect_dims = s[0] + s[1] + s[2] + s[3];
                for (int64_t p = 0; p < n_pairs; ++p) {
                    const int sector = (int) (p % sect_dims);
                    int coord = 0;
                    for (int k = 1; k < 4; ++k) {
                        // The last section has no upper bound to test. An empty middle section has
                        // equal bounds and matches no sector: with 4/4/0/0 the bounds are 0, 4, 8,
                        // 8 and the sectors end at 7.
                        if (sector >= bounds[k] && (k == 3 || sector < bounds[k + 1])) {
                            coord = k;
                        }
                    }
                    if (is_vision(c)) {
                        for (int k = 0; k < 4; ++k) {
                            // Restarts a coordinate at the first sector of its section. With
                            // sections 4/4, pairs 0 and 8 restart coordinate 0, and pairs 4 and 12
                            // restart coordinate 1.
                            if (sector == bounds[k]) {
                                run[k] = start[k];
                                break;
                            }
                        }
                    }
                    yarn(run[coord] / ff(p), p, &cache[2 * p]);
                    // All four angles advance, including those not used by this pair. With MROPE
                    // sections 16/24/24, coordinate 1 is first used at pair 16 and has by then
                    // been multiplied by ts 16 times.
                    for (float & r : run) {
                        r *= ts;
                    }
                }
            }
            for (int64_t i1 = 0; i1 < c.ne[1]; ++i1) {
                const int64_t row = ((i3 * c.ne[2] + i2) * c.ne[1] + i1) * ne0;
                for (const rot_pair & pr : pairs) {
                    const float x0 = in.x[row + pr.a];
                    const float x1 = in.x[row + pr.b];
                    // Two products and one sum, rounded separately; a fused multiply-add would
                    // skip a rounding and could change the last bit.
                    float ya = x0 * cache[2 * pr.p] - x1 * cache[2 * pr.p + 1];
                    float yb = x0 * cache[2 * pr.p + 1] + x1 * cache[2 * pr.p];
                    // Half precision is applied once, to the finished result; the products and the
                    // sum before it are in single precision.
                    if (c.type == VEXO_TYPE_F16) {
                        ya = vexo_compute_fp16_to_fp32(ref_half(ya));
                        yb = vexo_compute_fp16_to_fp32(ref_half(yb));
                    }
                    out[row + pr.a] = ya;
                    out[row + pr.b] = yb;
                }
            }
        }
    }
    return out;
}

// ---- building the nodes -------------------------------------------------------------

struct rope_graph {
    // The tensors below live in this context, so it has to be kept for as long as x or out is
    // used.
    vexo_context_ptr ctx;
    vexo_tensor *    x   = nullptr;
    vexo_tensor *    out = nullptr;
};

// v must hold a value for each element, in the order of for_each_index. For F16 tensors storing is
// exact, because make_inputs has already rounded the values.
void load(vexo_tensor * t, const std::vector<float> & v) {
    size_t k = 0;
    for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { set_value(t, v[k++], i0, i1, i2, i3); });
}

// The ROPE node of a case (ROPE_BACK: the same record with the other
// operator). The frequency factors lie at the start of a longer buffer
// whose remaining entries are NaN: a read past the vector shows in the
// results.
rope_graph build_rope(const rope_case & c, const rope_inputs & in, bool forward) {
    rope_graph g;
    g.ctx = new_data_context();
    vexo_context * ctx = g.ctx.get();
    g.x = vexo_new_tensor(ctx, c.type, 4, c.ne.data());
    load(g.x, in.x);
    vexo_tensor * pos = vexo_new_tensor_1d(ctx, VEXO_TYPE_I32, (int64_t) in.pos.size());
    memcpy(pos->data, in.pos.data(), in.pos.size() * sizeof(int32_t));
    vexo_tensor * ff = nullptr;
    if (c.n_ff > 0) {
        vexo_tensor * base = vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, c.n_ff + 64);
        for (int64_t i = 0; i < c.n_ff + 64; ++i) {
            ((float *) base->data)[i] = i < c.n_ff ? in.ff[i] : NAN;
        }
        // The view reports n_ff elements, so the operator cannot learn of the longer buffer from
        // the tensor's size.
        ff = vexo_view_1d(ctx, base, c.n_ff, 0);
    }
    if (is_multi(c)) {
        int sections[4] = { c.sections[0], c.sections[1], c.sections[2], c.sections[3] };
        g.out = vexo_rope_multi(ctx, g.x, pos, ff, c.n_dims, sections, c.mode, c.n_ctx_orig, c.freq_base,
                                c.freq_scale, c.ext_factor, c.attn_factor, c.beta_fast, c.beta_slow);
        if (c.inplace) {
            // the multi-section constructor has no in-place form: view x
            vexo_tensor * v = vexo_view_tensor(ctx, g.x);
            memcpy(v->op_params, g.out->op_params, sizeof(v->op_params));
            v->op = VEXO_OP_ROPE;
            // The sources are x, the positions and the factors, the last being null when there are
            // none. The node made first is not among them, so it does not become part of the
            // graph.
            for (int i = 0; i < 3; ++i) {
                v->src[i] = g.out->src[i];
            }
            g.out = v;
        }
    } else {
        g.out = vexo_rope_impl(ctx, g.x, pos, ff, c.n_dims, c.mode, c.n_ctx_orig, c.freq_base, c.freq_scale,
                               c.ext_factor, c.attn_factor, c.beta_fast, c.beta_slow, c.inplace);
    }
    if (!forward) {
        // The direction is carried by the operator alone; parameters and sources stay as the
        // forward constructor wrote them.
        g.out->op = VEXO_OP_ROPE_BACK;
    }
    return g;
}

// Lays the expected values out as little-endian bytes for comparison with tensor memory. For F16
// the conversion is exact, since rope_float has already rounded its rotated values and the rest
// came in rounded.
std::vector<uint8_t> bytes_as(vexo_type type, const std::vector<float> & v) {
    std::vector<uint8_t> b;
    for (float f : v) {
        if (type == VEXO_TYPE_F16) {
            const uint16_t h = ref_half(f);
            b.push_back((uint8_t) (h & 0xff));
            b.push_back((uint8_t) (h >> 8));
        } else {
            const uint32_t u = bits_of(f);
            for (int k = 0; k < 4; ++k) {
                b.push_back((uint8_t) (u >> (8 * k)));
            }
        }
    }
    return b;
}

// Takes the case by value, so f edits a copy and the case it starts from can be reused for the
// next variant.
rope_case with(rope_case c, std::function<void(rope_case &)> f) {
    f(c);
    return c;
}

std::vector<rope_case> all_cases() {
    const rope_case normal = { "normal", VEXO_TYPE_F32, { 16, 3, 5, 2 }, 16, MODE_NORMAL, { 0, 0, 0, 0 } };
    return {
        normal,
        with(normal, [](rope_case & c) { c.what = "normal, part of the row rotated"; c.n_dims = 10; }),
        with(normal, [](rope_case & c) { c.what = "normal, nothing rotated"; c.n_dims = 0; }),
        with(normal, [](rope_case & c) { c.what = "normal, in place"; c.inplace = true; }),
        with(normal, [](rope_case & c) { c.what = "normal, f16"; c.type = VEXO_TYPE_F16; c.ne = { 24, 2, 7, 1 }; c.n_dims = 20; }),
        with(normal, [](rope_case & c) { c.what = "neox"; c.mode = MODE_NEOX; c.ne = { 32, 4, 3, 1 }; c.n_dims = 24; }),
        with(normal, [](rope_case & c) { c.what = "neox, f16, in place"; c.mode = MODE_NEOX; c.type = VEXO_TYPE_F16; c.inplace = true; }),
        with(normal, [](rope_case & c) { c.what = "neox, frequency factors"; c.mode = MODE_NEOX; c.ne = { 20, 2, 4, 1 }; c.n_dims = 16; c.n_ff = 8; }),
        with(normal, [](rope_case & c) { c.what = "normal, frequency factors, attn_factor"; c.n_ff = 8; c.attn_factor = 0.75f; }),
        with(normal, [](rope_case & c) {
            c.what = "YaRN, ext_factor 1, freq_scale 1/4";
            c.mode = MODE_NEOX; c.ne = { 128, 2, 3, 1 }; c.n_dims = 128;
            c.freq_scale = 0.25f; c.ext_factor = 1.0f;
        }),
        with(normal, [](rope_case & c) {
            c.what = "YaRN, partial ext_factor, normal pairs, f16";
            // The YaRN range here runs from pair 2 to pair 13. With ext_factor 0.5 even the
            // fastest pairs get just half of the unscaled angle, 0.75 times extrap in total.
            c.type = VEXO_TYPE_F16; c.ne = { 64, 2, 4, 1 }; c.n_dims = 48; c.n_ctx_orig = 512;
            c.freq_base = 5000.0f; c.freq_scale = 0.5f; c.ext_factor = 0.5f; c.attn_factor = 0.9f;
        }),
        with(normal, [](rope_case & c) {
            c.what = "mrope, sections 16/24/24/0";
            // The sections add up to 64, the number of pairs, so the pattern occurs once: pairs 0
            // to 15, 16 to 39 and 40 to 63.
            c.mode = MODE_MROPE; c.ne = { 128, 2, 3, 1 }; c.n_dims = 128; c.sections = { 16, 24, 24, 0 };
        }),
        with(normal, [](rope_case & c) {
            c.what = "mrope, short sections repeating, factors, in place";
            // Twelve pairs over a period of 8: the pattern wraps after pair 7, and pairs 8 to 11
            // use coordinates 0, 0, 1, 1.
            c.mode = MODE_MROPE; c.ne = { 32, 3, 4, 2 }; c.n_dims = 24; c.sections = { 2, 3, 1, 2 };
            c.n_ff = 12; c.inplace = true;
        }),
        with(normal, [](rope_case & c) {
            c.what = "vision, sections 4/4";
            c.mode = MODE_VISION; c.ne = { 32, 2, 3, 1 }; c.n_dims = 16; c.sections = { 4, 4, 0, 0 };
        }),
        with(normal, [](rope_case & c) {
            c.what = "vision, f16, factors shorter than the row's pairs";
            c.type = VEXO_TYPE_F16; c.mode = MODE_VISION; c.ne = { 40, 2, 3, 1 }; c.n_dims = 20;
            // The row has 20 pairs but just 10 factors, so pairs 10 to 19, the second round of the
            // pattern, are computed with factor 1.
            c.sections = { 3, 5, 2, 0 }; c.n_ff = 10;
        }),
        with(normal, [](rope_case & c) {
            c.what = "vision, YaRN";
            c.mode = MODE_VISION; c.ne = { 48, 1, 2, 1 }; c.n_dims = 24; c.sections = { 6, 6, 0, 0 };
            // These values put the YaRN range at pairs 2 to 5, inside the first section, so later
            // pairs use the plain scaled angle.
            c.freq_scale = 0.25f; c.ext_factor = 1.0f; c.n_ctx_orig = 256; c.beta_fast = 8.0f;
        }),
    };
}

// ---- results ------------------------------------------------------------------------

TEST(Rope, EveryModeMatchesBothReferencesOnEveryThreadCount) {
    graph_runner runner;
    for (const rope_case & c : all_cases()) {
        for (bool forward : { true, false }) {
            const rope_inputs in = make_inputs(c, 99);
            const std::vector<float>  want_f = rope_float(c, in, forward);
            const std::vector<double> want_d = rope_double(c, in, forward);
            for (int nt : thread_counts()) {
                SCOPED_TRACE(c.what + (forward ? ", forward, " : ", backward, ") + std::to_string(nt) + " threads");
                // Built anew for each thread count, because an in-place run overwrites its input
                // and a second run would rotate it again.
                rope_graph g = build_rope(c, in, forward);
                ASSERT_EQ(runner.compute(graph_of(g.ctx.get(), g.out), nt), VEXO_STATUS_SUCCESS);
                EXPECT_TRUE(same_bytes(bytes_of(g.out), bytes_as(c.type, want_f), vexo_type_size(c.type)));
                // Angles of up to 60 rad built by repeated multiplication
                // carry a few 1e-6 rad of error; f16 rows add up to half a
                // unit in the last place (2.4e-4 below 1).
                EXPECT_TRUE(near_values(g.out, want_d, c.type == VEXO_TYPE_F16 ? 6e-4 : 2e-5));
                if (c.inplace) {
                    EXPECT_EQ(g.out->data, g.x->data);
                } else {
                    EXPECT_TRUE(near_values(g.x, std::vector<double>(in.x.begin(), in.x.end()), 0.0))
                        << "the source was changed";
                }
            }
        }
    }
}

TEST(Rope, BackwardUndoesForward) {
    // With mscale 1 the backward rotation returns the input up to rounding;
    // with attn_factor a the pair scales everything rotated by a^2.
    graph_runner runner;
    for (float attn : { 1.0f, 0.5f }) {
        for (int mode : { MODE_NORMAL, MODE_NEOX }) {
            // Rotating 24 of 32 elements leaves a tail in each row that must come back without the
            // attn_factor scaling.
            rope_case c = { "round trip", VEXO_TYPE_F32, { 32, 2, 4, 1 }, 24, mode, { 0, 0, 0, 0 } };
            c.attn_factor = attn;
            const rope_inputs in = make_inputs(c, 5);
            rope_graph g = build_rope(c, in, true);
            vexo_tensor * back = vexo_dup_tensor(g.ctx.get(), g.out);
            memcpy(back->op_params, g.out->op_params, sizeof(back->op_params));
            back->op     = VEXO_OP_ROPE_BACK;
            // The backward node reads the forward node's output, so computing it makes the graph
            // run both in that order, using the same positions.
            back->src[0] = g.out;
            back->src[1] = g.out->src[1];
            ASSERT_EQ(runner.compute(graph_of(g.ctx.get(), back), 3), VEXO_STATUS_SUCCESS);
            std::vector<double> want;
            for (int64_t i = 0; i < (int64_t) in.x.size(); ++i) {
                const bool rotated = i % c.ne[0] < c.n_dims;
                // Each direction multiplies the rotated part by attn_factor once: for 0.5 it
                // returns at 0.25 of its value.
                want.push_back(in.x[i] * (rotated ? (double) attn * attn : 1.0));
            }
            EXPECT_TRUE(near_values(back, want, 1e-5)) << "attn_factor " << attn << " mode " << mode;
        }
    }
}

// At angle 0 the cosine is exactly 1 and the sine exactly 0, so x0 * 1 - x1 * 0 gives x0 without
// rounding and the result can be compared byte for byte.
TEST(Rope, PositionZeroLeavesRowsUnchanged) {
    graph_runner runner;
    for (int mode : { MODE_NORMAL, MODE_NEOX }) {
        rope_case c = { "position 0", VEXO_TYPE_F32, { 16, 3, 1, 1 }, 16, mode, { 0, 0, 0, 0 } };
        rope_inputs in = make_inputs(c, 8);
        in.pos = { 0 };
        rope_graph g = build_rope(c, in, true);
        ASSERT_EQ(runner.compute(graph_of(g.ctx.get(), g.out), 2), VEXO_STATUS_SUCCESS);
        EXPECT_TRUE(same_bytes(bytes_of(g.out), bytes_as(c.type, in.x), 4)) << "mode " << mode;
    }
}

// ---- refusals -----------------------------------------------------------------------

struct fatal_case {
    std::string regex;
    // Edits a copy of a valid case so that it breaks the rule named by regex.
    std::function<void(rope_case &)> change;
};

TEST(RopeFatal, RefusedOperands) {
    // the pools' threads are running: the child re-runs the test from the start
    const rope_case base = { "base", VEXO_TYPE_F32, { 16, 2, 2, 1 }, 16, MODE_NORMAL, { 0, 0, 0, 0 } };
    // The values are chosen to break one rule at a time: 18 is even but exceeds the row of 16, 7
    // fits but is odd, sections 8/8/4 add up to 20, and the VISION n_dims of 6 is even and fits
    // but is not 8.
    const std::vector<fatal_case> cases = {
        { assert_regex("n_dims <= ne0"), [](rope_case & c) { c.n_dims = 18; } },
        { assert_regex("n_dims % 2 == 0"), [](rope_case & c) { c.n_dims = 7; } },
        { assert_regex("sections[0] > 0 || sections[1] > 0 || sections[2] > 0"),
          [](rope_case & c) { c.mode = MODE_MROPE; c.sections = { 0, 0, 0, 4 }; } },
        { assert_regex("sect_dims <= ne0"), [](rope_case & c) { c.mode = MODE_MROPE; c.sections = { 8, 8, 4, 0 }; } },
        { assert_regex("n_dims == ne0/2"),
          [](rope_case & c) { c.mode = MODE_VISION; c.n_dims = 6; c.sections = { 2, 2, 0, 0 }; } },
    };
    for (const fatal_case & fc : cases) {
        rope_case c = base;
        fc.change(c);
        SCOPED_TRACE(fc.regex);
        // Inputs and graph are built inside the death statement, so a refusal counts whether it
        // comes from building the node or from computing it, and the abort ends the child process
        // alone.
        EXPECT_DEATH(
            {
                const rope_inputs in = make_inputs(c, 1);
                rope_graph g = build_rope(c, in, true);
                compute_alone(graph_of(g.ctx.get(), g.out));
            },
            fc.regex);
    }

    // node records only a constructor would refuse
    const std::vector<std::pair<std::string, std::function<void(vexo_tensor *)>>> tampered = {
        { fatal_error_in("ops-rope.cpp"), [](vexo_tensor * n) { n->src[0]->type = VEXO_TYPE_BF16; } },
        { assert_regex("src2->type == VEXO_TYPE_F32"), [](vexo_tensor * n) { n->src[2]->type = VEXO_TYPE_I32; } },
        { assert_regex("src2->ne[0] >= n_dims / 2"), [](vexo_tensor * n) { n->src[2]->ne[0] = 7; } },
        { assert_regex("nb00 == sizeof(float)"), [](vexo_tensor * n) { n->src[0]->nb[0] = 8; } },
    };
    for (const auto & t : tampered) {
        SCOPED_TRACE(t.first);
        rope_case c = base;
        // Gives the node a factor tensor of exactly n_dims / 2 = 8 entries. The edits of src[2]
        // need it to exist, and shortening it to 7 leaves it one entry short.
        c.n_ff = 8;
        // The edit is applied between building and computing, so the constructor sees a valid node
        // and the refusal has to come from the operator itself.
        EXPECT_DEATH(
            {
                const rope_inputs in = make_inputs(c, 1);
                rope_graph g = build_rope(c, in, true);
                t.second(g.out);
                compute_alone(graph_of(g.ctx.get(), g.out));
            },
            t.first);
    }
}

} // namespace
