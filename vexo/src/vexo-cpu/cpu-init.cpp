// The CPU engine's one-time initialisation: the GELU and quick-GELU values of
// every half-precision pattern, so the activations of half-precision inputs
// cost one lookup each.
#include "vexo-cpu-impl.h"

#include <math.h>

vexo_fp16_t vexo_table_gelu_f16[1 << 16];
vexo_fp16_t vexo_table_gelu_quick_f16[1 << 16];

// Single-precision constants: sqrt(2/pi) rounds to 0.7978845834732056.
static const float GELU_COEF_A     = 0.044715f;
static const float GELU_QUICK_COEF = -1.702f;
static const float SQRT_2_OVER_PI  = 0.79788456080286535587989211986876f;

// 0.5*x*(1 + tanh(sqrt(2/pi)*x*(1 + a*x*x))). The tables are compared bit for
// bit, so the order of the single-precision operations is fixed.
static float vexo_gelu_table_value(float x) {
    const float u = (GELU_COEF_A * x) * x + 1.0f;
    const float t = tanhf((SQRT_2_OVER_PI * x) * u);
    return (t + 1.0f) * (0.5f * x);
}

// x / (1 + exp(-1.702*x)), likewise in a fixed order.
static float vexo_gelu_quick_table_value(float x) {
    const float e = expf(x * GELU_QUICK_COEF);
    return (1.0f / (e + 1.0f)) * x;
}

// Guarded by the critical section.
static bool vexo_cpu_tables_built = false;

void vexo_cpu_init(void) {
    // the first context fills the half-precision widening table read below
    {
        struct vexo_init_params params = { 0, NULL, false };
        vexo_free(vexo_init(params));
    }

    vexo_critical_section_start();

    if (!vexo_cpu_tables_built) {
        const int64_t t_start = vexo_time_us();

        for (uint32_t i = 0; i < (1 << 16); ++i) {
            const float x = vexo_lookup_fp16_to_fp32((vexo_fp16_t) i);
            vexo_table_gelu_f16[i]       = vexo_compute_fp32_to_fp16(vexo_gelu_table_value(x));
            vexo_table_gelu_quick_f16[i] = vexo_compute_fp32_to_fp16(vexo_gelu_quick_table_value(x));
        }

        const int64_t t_end = vexo_time_us();
        (void) t_start;
        (void) t_end;

        vexo_cpu_tables_built = true;
    }

    vexo_critical_section_end();
}
