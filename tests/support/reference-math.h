// Scalar replicas of the fixed arithmetic that several of the CPU engine's
// operators share, written apart from the engine: the four-lane exponential
// one lane at a time, and the ALiBi slope of a head in single precision (as
// the operators compute it) and in double (as the formula reads).
#pragma once

#include <cmath>
#include <cstdint>

namespace test_support {

// e^x by the four-lane exponential's steps: x/ln2 rounded by the 1.5*2^23
// trick, ln2 in two parts, the degree-5 polynomial, and 2^n applied in one
// factor, in two factors past |n| = 126, or as 0/inf past |n| = 192; 2^n is
// built by ldexp instead of on bit patterns.
inline float ref_expf(float x) {
    if (std::isnan(x)) {
        return x;
    }
    const float z = x * 1.44269502f + 12582912.0f;
    const float n = z - 12582912.0f;
    float b = x + n * -0.693145752f;
    b = b + n * -1.42860677e-06f;
    const float u = b * b;
    const float j = ((0.00824739039f * b + 0.0418997668f) * u + (0.166683957f * b + 0.499991268f)) * u +
                    0.999999404f * b;
    const float an = std::fabs(n);
    if (an <= 126.0f) {
        const float k = std::ldexp(1.0f, (int) n);
        return j * k + k;
    }
    const float s1 = n > 0.0f ? 0x1p127f : 0x1p-125f;
    if (an > 192.0f) {
        return s1 * s1;
    }
    const float s2 = n > 0.0f ? std::ldexp(1.0f, (int) n - 127) : std::ldexp(1.0f, (int) n + 125);
    return (s2 * j + s2) * s1;
}

// The largest power of two not above n_head, found by doubling as the
// operators do: the heads up to it take the first slope sequence.
inline uint32_t ref_slope_heads(uint32_t n_head) {
    uint32_t l = 1;
    while (l * 2 <= n_head) {
        l *= 2;
    }
    return l;
}

// The ALiBi slope of head h of n_head in single precision, as the operators
// compute it: with l = ref_slope_heads(n_head), m0 = 2^(-max_bias/l) raised
// to h + 1 for the first l heads, m1 = 2^(-max_bias/2/l) raised to
// 2*(h - l) + 1 after; 1 without a bias.
inline float ref_slope_f32(uint32_t n_head, float max_bias, uint32_t h) {
    if (!(max_bias > 0.0f)) {
        return 1.0f;
    }
    const uint32_t l  = ref_slope_heads(n_head);
    const float    m0 = exp2f(-max_bias / (float) l);
    const float    m1 = exp2f((-0.5f * max_bias) / (float) l);
    return h < l ? powf(m0, (float) (h + 1)) : powf(m1, (float) (2 * (h - l) + 1));
}

// The same slope in double: 2^(-max_bias*(h+1)/l) for the first heads,
// 2^(-max_bias/2*(2*(h - l) + 1)/l) after.
inline double ref_slope(uint32_t n_head, double max_bias, uint32_t h) {
    if (!(max_bias > 0.0)) {
        return 1.0;
    }
    const uint32_t l = ref_slope_heads(n_head);
    return h < l ? std::exp2(-max_bias * (h + 1) / l) : std::exp2(-0.5 * max_bias * (2.0 * (h - l) + 1) / l);
}

} // namespace test_support
