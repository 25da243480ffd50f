// What the CPU kernels were built for: constants of this build (SSE3 and
// SSSE3 without fused multiply-add, the tiled matrix-multiply hook built in).
// Nothing asks the running processor.
#include "vexo-cpu.h"

int vexo_cpu_has_sse3(void)        { return 1; }
int vexo_cpu_has_ssse3(void)       { return 1; }
int vexo_cpu_has_avx(void)         { return 0; }
int vexo_cpu_has_avx_vnni(void)    { return 0; }
int vexo_cpu_has_avx2(void)        { return 0; }
int vexo_cpu_has_f16c(void)        { return 0; }
int vexo_cpu_has_fma(void)         { return 0; }
int vexo_cpu_has_avx512(void)      { return 0; }
int vexo_cpu_has_avx512_vbmi(void) { return 0; }
int vexo_cpu_has_avx512_vnni(void) { return 0; }
int vexo_cpu_has_avx512_bf16(void) { return 0; }
int vexo_cpu_has_amx_int8(void)    { return 0; }
int vexo_cpu_has_neon(void)        { return 0; }
int vexo_cpu_has_arm_fma(void)     { return 0; }
int vexo_cpu_has_fp16_va(void)     { return 0; }
int vexo_cpu_has_dotprod(void)     { return 0; }
int vexo_cpu_has_matmul_int8(void) { return 0; }
int vexo_cpu_has_sve(void)         { return 0; }
int vexo_cpu_get_sve_cnt(void)     { return 0; }
int vexo_cpu_has_riscv_v(void)     { return 0; }
int vexo_cpu_has_vsx(void)         { return 0; }
int vexo_cpu_has_wasm_simd(void)   { return 0; }
int vexo_cpu_has_orvikfile(void)   { return 1; }
