// The repacking buffer type "CPU_AARCH64": a q4_0 or iq4_nl weight placed in
// it is rewritten, on its one whole-tensor write, from rows of plain blocks
// into blocks that interleave 4 or 8 rows, for the kernels of
// vexo-cpu-aarch64-kernels.cpp. Which layout a weight gets depends on the
// processor features: AVX2 (or SVE with int8 matrix multiply at 32 bytes)
// for q4_0 in groups of 8, NEON with int8 matrix multiply or the dot-product
// extension for the groups of 4. This build answers no to all of them, so
// unless a test overrides the features the chooser finds no layout, the type
// accepts no node and model loading moves every weight on to "CPU".
#include "vexo-cpu-aarch64.h"

#include "vexo-impl.h"
#include "vexo-quants.h"

#include <atomic>
#include <cstring>

// ---- the layout chooser ----------------------------------------------------------------------

namespace {

vexo_cpu_aarch64_features g_forced_features = {};
std::atomic<bool>         g_features_forced(false);

vexo_cpu_aarch64_features processor_features() {
    if (g_features_forced.load(std::memory_order_acquire)) {
        return g_forced_features;
    }
    vexo_cpu_aarch64_features f;
    f.avx2        = vexo_cpu_has_avx2() != 0;
    f.neon        = vexo_cpu_has_neon() != 0;
    f.dotprod     = vexo_cpu_has_dotprod() != 0;
    f.matmul_int8 = vexo_cpu_has_matmul_int8() != 0;
    f.sve         = vexo_cpu_has_sve() != 0;
    f.sve_cnt     = vexo_cpu_get_sve_cnt();
    return f;
}

} // namespace

void vexo_cpu_aarch64_force_features(const struct vexo_cpu_aarch64_features * features) {
    if (features == nullptr) {
        g_features_forced.store(false, std::memory_order_release);
        return;
    }
    g_forced_features = *features;
    g_features_forced.store(true, std::memory_order_release);
}

vexo::cpu::aarch64::tensor_traits_base * vexo_aarch64_get_optimal_repack_type(const struct vexo_tensor * t) {
    using namespace vexo::cpu::aarch64;
    const vexo_cpu_aarch64_features f = processor_features();
    if (t->type == VEXO_TYPE_Q4_0) {
        if ((f.avx2 || (f.sve && f.matmul_int8 && f.sve_cnt == 32)) && t->ne[1] % 8 == 0) {
            return &q4_0_8x8_q8_0;
        }
        if (f.neon && f.matmul_int8 && t->ne[1] % 4 == 0) {
            return &q4_0_4x8_q8_0;
        }
        if (f.neon && f.dotprod && t->ne[1] % 4 == 0) {
            return &q4_0_4x4_q8_0;
        }
        return nullptr;
    }
    if (t->type == VEXO_TYPE_IQ4_NL) {
        if (f.neon && f.dotprod && t->ne[1] % 4 == 0) {
            return &iq4_nl_4x4_q8_0;
        }
        return nullptr;
    }
    return nullptr;
}

// ---- repacking -----------------------------------------------------------------------------

namespace {

// Block column x of R consecutive rows into one interleaved block: the chunk
// rule of the layout, each code byte XOR xor_mask.
template <typename Inter, typename Plain, int R>
Inter interleave_blocks(const Plain * rows[R], int64_t x, int interleave, uint8_t xor_mask) {
    Inter out;
    for (int r = 0; r < R; r++) {
        out.d[r] = rows[r][x].d;
    }
    const int n_chunks = (int) sizeof(out.qs) / interleave;
    for (int c = 0; c < n_chunks; c++) {
        const uint8_t * src = rows[c % R][x].qs + (c / R) * interleave;
        uint8_t *       dst = (uint8_t *) out.qs + c * interleave;
        for (int i = 0; i < interleave; i++) {
            dst[i] = src[i] ^ xor_mask;
        }
    }
    return out;
}

// The whole tensor, group of R rows after group, block column after column;
// data holds nrow rows of nblocks plain blocks.
template <typename Inter, typename Plain, int R>
int repack_rows(struct vexo_tensor * t, int interleave, const void * data, uint8_t xor_mask) {
    const int64_t nrow    = vexo_nrows(t);
    const int64_t nblocks = t->ne[0] / 32;
    if (t->ne[1] % R != 0 || t->ne[0] % 8 != 0) {
        return -1;
    }

    const Plain * src = (const Plain *) data;
    Inter *       dst = (Inter *) t->data;
    for (int64_t g = 0; g < nrow; g += R) {
        const Plain * rows[R];
        for (int r = 0; r < R; r++) {
            rows[r] = src + (g + r) * nblocks;
        }
        for (int64_t x = 0; x < nblocks; x++) {
            *dst++ = interleave_blocks<Inter, Plain, R>(rows, x, interleave, xor_mask);
        }
    }
    return 0;
}

} // namespace

// XOR 0x88 flips the top bit of both nibbles: code - 8 as a signed nibble.
int repack_q4_0_to_q4_0_4_bl(struct vexo_tensor * t, int interleave_block, const void * data, size_t data_size) {
    VEXO_ASSERT(t->type == VEXO_TYPE_Q4_0);
    VEXO_ASSERT(interleave_block == 4 || interleave_block == 8);
    const int64_t nrow    = vexo_nrows(t);
    const int64_t nblocks = t->ne[0] / QK4_0;
    VEXO_ASSERT(data_size == nrow * nblocks * sizeof(block_q4_0));
    return repack_rows<block_q4_0x4, block_q4_0, 4>(t, interleave_block, data, 0x88);
}

int repack_q4_0_to_q4_0_8_bl(struct vexo_tensor * t, int interleave_block, const void * data, size_t data_size) {
    VEXO_ASSERT(t->type == VEXO_TYPE_Q4_0);
    VEXO_ASSERT(interleave_block == 8);
    const int64_t nrow    = vexo_nrows(t);
    const int64_t nblocks = t->ne[0] / QK4_0;
    VEXO_ASSERT(data_size == nrow * nblocks * sizeof(block_q4_0));
    return repack_rows<block_q4_0x8, block_q4_0, 8>(t, interleave_block, data, 0x88);
}

// The codes index the value table, so they are copied unchanged.
int repack_iq4_nl_to_iq4_nl_4_bl(struct vexo_tensor * t, int interleave_block, const void * data, size_t data_size) {
    VEXO_ASSERT(t->type == VEXO_TYPE_IQ4_NL);
    VEXO_ASSERT(interleave_block == 4);
    const int64_t nrow    = vexo_nrows(t);
    const int64_t nblocks = t->ne[0] / QK4_NL;
    VEXO_ASSERT(data_size == nrow * nblocks * sizeof(block_iq4_nl));
    return repack_rows<block_iq4_nlx4, block_iq4_nl, 4>(t, interleave_block, data, 0x00);
}

// ---- interleaved activations -----------------------------------------------------------------

void quantize_mat_q8_0_rows(const float * const rows[4], void * vy, int64_t n_per_row, int64_t blck_size_interleave) {
    const int64_t B = blck_size_interleave;
    if (B != 4 && B != 8) {
        return;
    }
    block_q8_0x4 * y  = (block_q8_0x4 *) vy;
    const int64_t  nb = n_per_row / QK8_0;
    for (int64_t i = 0; i < nb; i++) {
        // the plain conversion of each row fixes values and scales; only the
        // byte order differs
        block_q8_0 plain[4];
        for (int r = 0; r < 4; r++) {
            quantize_row_q8_0_ref(rows[r] + i * QK8_0, &plain[r], QK8_0);
            y[i].d[r] = plain[r].d;
        }
        for (int64_t j = 0; j < 128; j++) {
            const int64_t row  = (j % (4 * B)) / B;
            const int64_t elem = (j / (4 * B)) * B + j % B;
            y[i].qs[j] = plain[row].qs[elem];
        }
    }
}

void quantize_mat_q8_0(const float * x, void * vy, int64_t nrow, int64_t n_per_row, int64_t blck_size_interleave) {
    VEXO_ASSERT(nrow == 4);
    const float * rows[4] = { x, x + n_per_row, x + 2 * n_per_row, x + 3 * n_per_row };
    quantize_mat_q8_0_rows(rows, vy, n_per_row, blck_size_interleave);
}

// ---- the buffer type -----------------------------------------------------------------------

namespace {

bool in_aarch64_buffer(const struct vexo_tensor * t) {
    return t->buffer != nullptr && t->buffer->buft == vexo_backend_cpu_aarch64_buffer_type();
}

vexo::cpu::aarch64::tensor_traits_base * layout_of(const struct vexo_tensor * t) {
    return static_cast<vexo::cpu::aarch64::tensor_traits_base *>(t->extra);
}

class aarch64_extra_buffer_type : public vexo::cpu::extra_buffer_type {
public:
    // The kernels read activation rows as consecutive floats, so an operand
    // with strided elements is refused rather than misread.
    bool supports_op(vexo_backend_dev_t dev, const struct vexo_tensor * op) override {
        (void) dev;
        const struct vexo_tensor * src0 = op->src[0];
        const struct vexo_tensor * src1 = op->src[1];
        const bool shape_ok = (op->op == VEXO_OP_MUL_MAT && src0 != nullptr && vexo_n_dims(src0) == 2) ||
                              (op->op == VEXO_OP_MUL_MAT_ID && src0 != nullptr && vexo_n_dims(src0) == 3);
        if (!shape_ok || !in_aarch64_buffer(src0) || vexo_aarch64_get_optimal_repack_type(src0) == nullptr) {
            return false;
        }
        if (src1 == nullptr || src1->type != VEXO_TYPE_F32 || src1->nb[0] != sizeof(float)) {
            return false;
        }
        return src1->buffer == nullptr || vexo_backend_buft_is_host(src1->buffer->buft);
    }

    vexo::cpu::tensor_traits * get_tensor_traits(const struct vexo_tensor * op) override {
        if ((op->op == VEXO_OP_MUL_MAT || op->op == VEXO_OP_MUL_MAT_ID) && op->src[0] != nullptr &&
            in_aarch64_buffer(op->src[0])) {
            return layout_of(op->src[0]);
        }
        return nullptr;
    }
};

// Every placed tensor carries the layout chosen for it, NULL when none fits.
void aarch64_buffer_init_tensor(vexo_backend_buffer_t buffer, struct vexo_tensor * tensor) {
    (void) buffer;
    tensor->extra = vexo_aarch64_get_optimal_repack_type(tensor);
}

// A tensor with a layout is written whole and stored interleaved. One without
// keeps the stored layout: the bytes are copied as a "CPU" buffer would, so
// partial writes work and get_tensor reads back what was written (no node
// over such a weight is accepted, so nothing computes with it here).
void aarch64_buffer_set_tensor(vexo_backend_buffer_t buffer, struct vexo_tensor * tensor, const void * data,
                               size_t offset, size_t size) {
    (void) buffer;
    vexo::cpu::aarch64::tensor_traits_base * layout = layout_of(tensor);
    if (layout == nullptr) {
        memcpy((char *) tensor->data + offset, data, size);
        return;
    }
    VEXO_ASSERT(offset == 0);
    VEXO_ASSERT(size == vexo_nbytes(tensor));
    const int OK = layout->repack(tensor, data, size);
    VEXO_ASSERT(OK == 0);
}

const char * aarch64_buffer_type_get_name(vexo_backend_buffer_type_t buft) {
    (void) buft;
    return "CPU_AARCH64";
}

// A "CPU" buffer that carries this type and prepares and writes each placed
// tensor its own way; reads, clears and copies stay the "CPU" ones, so
// get_tensor returns the interleaved bytes.
vexo_backend_buffer_t aarch64_buffer_type_alloc_buffer(vexo_backend_buffer_type_t buft, size_t size) {
    vexo_backend_buffer_t buffer = vexo_backend_buft_alloc_buffer(vexo_backend_cpu_buffer_type(), size);
    if (buffer == nullptr) {
        return nullptr;
    }
    buffer->buft              = buft;
    buffer->iface.init_tensor = aarch64_buffer_init_tensor;
    buffer->iface.set_tensor  = aarch64_buffer_set_tensor;
    return buffer;
}

// The memory is a "CPU" block, so its alignment is that type's (32).
size_t aarch64_buffer_type_get_alignment(vexo_backend_buffer_type_t buft) {
    (void) buft;
    return vexo_backend_buft_get_alignment(vexo_backend_cpu_buffer_type());
}

} // namespace

vexo_backend_buffer_type_t vexo_backend_cpu_aarch64_buffer_type(void) {
    // Built once; no is_host slot, so the scheduler does not treat weights
    // placed here as plain host memory.
    static aarch64_extra_buffer_type extra;
    static struct vexo_backend_buffer_type buft = {
        /* .iface = */ {
            /* .get_name       = */ aarch64_buffer_type_get_name,
            /* .alloc_buffer   = */ aarch64_buffer_type_alloc_buffer,
            /* .get_alignment  = */ aarch64_buffer_type_get_alignment,
            /* .get_max_size   = */ nullptr,
            /* .get_alloc_size = */ nullptr,
            /* .is_host        = */ nullptr,
        },
        /* .device  = */ vexo_backend_reg_dev_get(vexo_backend_cpu_reg(), 0),
        /* .context = */ &extra,
    };
    return &buft;
}
