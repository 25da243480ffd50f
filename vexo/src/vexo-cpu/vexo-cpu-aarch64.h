// Internals of the repacking buffer type "CPU_AARCH64" shared by its two
// files and its tests: the interleaved block records, the four layout objects
// a weight can carry, the layout chooser with its feature override for tests,
// the repacking and activation-interleaving conversions, and the gemv/gemm
// kernels over interleaved weights.
#pragma once

#include "vexo-common.h"
#include "vexo-cpu-backend-impl.h"

#include <cstddef>
#include <cstdint>

// ---- interleaved blocks ----------------------------------------------------------------------
//
// R plain blocks of R consecutive weight rows (same block column) become one
// block: the R scales in row order, then the R code arrays cut into chunks of
// B bytes (the interleave), chunk c holding bytes (c / R) * B .. + B - 1 of
// row c mod R. The q4_0 codes are stored XOR 0x88, which makes each nibble
// the signed 4-bit value code - 8.

struct block_q4_0x4 {
    vexo_half d[4];
    int8_t    qs[64];
};
static_assert(sizeof(block_q4_0x4) == 72, "q4_0x4 block size");

struct block_q4_0x8 {
    vexo_half d[8];
    int8_t    qs[128];
};
static_assert(sizeof(block_q4_0x8) == 144, "q4_0x8 block size");

// codes unchanged: they index kvalues_iq4nl
struct block_iq4_nlx4 {
    vexo_half d[4];
    uint8_t   qs[64];
};
static_assert(sizeof(block_iq4_nlx4) == 72, "iq4_nlx4 block size");

// Four activation rows of one q8_0 block column: byte j of qs holds element
// (j / (4B)) * B + j mod B of row (j mod 4B) / B, so the first 16 elements of
// every row lie in bytes 0..63 and element e + 16 sits 64 bytes after e.
struct block_q8_0x4 {
    vexo_half d[4];
    int8_t    qs[128];
};
static_assert(sizeof(block_q8_0x4) == 136, "q8_0x4 block size");

namespace vexo {
namespace cpu {
namespace aarch64 {

// A layout object: what a weight placed in the repacking buffer type carries
// in its `extra` field. repack rewrites a whole tensor's plain blocks into the
// interleaved layout (0, or -1 when the shape does not fit and nothing was
// written).
class tensor_traits_base : public vexo::cpu::tensor_traits {
public:
    virtual int repack(struct vexo_tensor * t, const void * data, size_t data_size) = 0;
};

// One layout: NB_COLS rows of BLOC_TYPE blocks interleaved INTER_SIZE bytes at a
// time. Defined for the four instances below only.
template <typename BLOC_TYPE, int64_t INTER_SIZE, int64_t NB_COLS>
class tensor_traits : public tensor_traits_base {
public:
    bool work_size(int n_threads, const struct vexo_tensor * op, size_t & size) override;
    bool compute_forward(const struct vexo_compute_params * params, struct vexo_tensor * op) override;
    int  repack(struct vexo_tensor * t, const void * data, size_t data_size) override;

private:
    void forward_mul_mat(const struct vexo_compute_params * params, struct vexo_tensor * op);
    void forward_mul_mat_id(const struct vexo_compute_params * params, struct vexo_tensor * op);
};

// The four layouts, static for the whole process.
extern tensor_traits<block_q4_0, 4, 4>   q4_0_4x4_q8_0;
extern tensor_traits<block_q4_0, 8, 4>   q4_0_4x8_q8_0;
extern tensor_traits<block_q4_0, 8, 8>   q4_0_8x8_q8_0;
extern tensor_traits<block_iq4_nl, 4, 4> iq4_nl_4x4_q8_0;

// n values per row (whole blocks of 32); vx holds nc / NB_COLS groups of
// interleaved weight blocks one after another.
// gemv: vy is one plain q8_0 row; output j of group x goes to s[x * NB_COLS + j].
// gemm: vy holds nr / 4 groups of block_q8_0x4 rows; activation row y * 4 + m
// against weight row x * NB_COLS + j goes to s[(y * 4 + m) * bs + x * NB_COLS + j].
template <typename BLOC_TYPE, int64_t INTER_SIZE, int64_t NB_COLS>
void gemv(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc);
template <typename BLOC_TYPE, int64_t INTER_SIZE, int64_t NB_COLS>
void gemm(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc);

} // namespace aarch64
} // namespace cpu
} // namespace vexo

// The layout for a weight under the processor features (NULL: none fits).
vexo::cpu::aarch64::tensor_traits_base * vexo_aarch64_get_optimal_repack_type(const struct vexo_tensor * t);

// Test-only. The processor features the layout chooser reads; the build's own
// answers (vexo_cpu_has_avx2 and its siblings) are all 0 on this instruction
// set, so without an override no tensor gets a layout.
struct vexo_cpu_aarch64_features {
    bool avx2;
    bool neon;
    bool dotprod;
    bool matmul_int8;
    bool sve;
    int  sve_cnt; // SVE vector length in bytes
};
// Test-only: makes the chooser answer as if the processor had these features,
// so that the repacked path runs on any machine; NULL restores the build's
// answers. Tensors keep the layout chosen when they were placed.
void vexo_cpu_aarch64_force_features(const struct vexo_cpu_aarch64_features * features);

// Whole-tensor repacking into groups of 4 rows with interleave B (4 or 8), of
// 8 rows with interleave 8, and iq4_nl into groups of 4 with interleave 4: the
// tensor's data receives the interleaved blocks. 0, or -1 when the row count
// (or ne[0]) does not fit the group and nothing is written.
int repack_q4_0_to_q4_0_4_bl(struct vexo_tensor * t, int interleave_block, const void * data, size_t data_size);
int repack_q4_0_to_q4_0_8_bl(struct vexo_tensor * t, int interleave_block, const void * data, size_t data_size);
int repack_iq4_nl_to_iq4_nl_4_bl(struct vexo_tensor * t, int interleave_block, const void * data, size_t data_size);

// Four rows of n_per_row values (nrow must be 4), read n_per_row apart from x,
// into n_per_row / 32 block_q8_0x4 with interleave B (4 or 8; any other value
// writes nothing). Each row gets the values and scales of plain q8_0.
void quantize_mat_q8_0(const float * x, void * vy, int64_t nrow, int64_t n_per_row, int64_t blck_size_interleave);
// The same over four rows given one by one (rows need not be adjacent).
void quantize_mat_q8_0_rows(const float * const rows[4], void * vy, int64_t n_per_row, int64_t blck_size_interleave);
