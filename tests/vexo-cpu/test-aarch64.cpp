// The repacking buffer type "CPU_AARCH64" and its interleaved kernels: the
// layout chooser under each set of processor features (forced through the
// test-only override, since this build has none of them), the repacked bytes
// at the places the layout gives them, the interleaved activations, the gemv
// and gemm kernels against a double-precision product and bit for bit
// against a scalar rendering of their float order, MUL_MAT and MUL_MAT_ID
// graphs through the CPU backend on 1 to 4 threads, the hooks that hand
// nodes to the layouts (and their walk over a list of extra buffer types),
// the declining tiled hook, and the fatal checks.
#include "vexo-cpu/cpu-test-util.h"
#include "vexo-cpu/sgemm.h"
#include "vexo-cpu/vexo-cpu-aarch64.h"
#include "vexo/backend-fixture.h"

#include "vexo-quants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vexo::cpu::aarch64;
using cpu_test::bits_of;

// ---- layouts and features --------------------------------------------------------------------

const vexo_cpu_aarch64_features kNone      = { false, false, false, false, false, 0 };
const vexo_cpu_aarch64_features kNeonDot   = { false, true, true, false, false, 0 };
const vexo_cpu_aarch64_features kNeonI8mm  = { false, true, false, true, false, 0 };
const vexo_cpu_aarch64_features kAvx2      = { true, false, false, false, false, 0 };
const vexo_cpu_aarch64_features kSve256    = { false, false, false, true, true, 32 };
const vexo_cpu_aarch64_features kSve128    = { false, false, false, true, true, 16 };
const vexo_cpu_aarch64_features kAvx2Neon  = { true, true, true, false, false, 0 };

// Forces the chooser's features for one scope; the build's own answers after.
struct forced_features {
    explicit forced_features(const vexo_cpu_aarch64_features & f) { vexo_cpu_aarch64_force_features(&f); }
    ~forced_features() { vexo_cpu_aarch64_force_features(nullptr); }
};

using kernel_fn = void (*)(int, float *, size_t, const void *, const void *, int, int);

struct layout_case {
    const char *              name;
    vexo_type                 type;
    int                       rows;       // interleaved rows per group
    int                       interleave; // B
    vexo_cpu_aarch64_features features;   // features that select it
    tensor_traits_base *      object;
    kernel_fn                 gemv;
    kernel_fn                 gemm;
};

const std::vector<layout_case> & layouts() {
    static const std::vector<layout_case> cases = {
        { "q4_0_4x4", VEXO_TYPE_Q4_0, 4, 4, kNeonDot, &q4_0_4x4_q8_0, gemv<block_q4_0, 4, 4>, gemm<block_q4_0, 4, 4> },
        { "q4_0_4x8", VEXO_TYPE_Q4_0, 4, 8, kNeonI8mm, &q4_0_4x8_q8_0, gemv<block_q4_0, 8, 4>, gemm<block_q4_0, 8, 4> },
        { "q4_0_8x8", VEXO_TYPE_Q4_0, 8, 8, kAvx2, &q4_0_8x8_q8_0, gemv<block_q4_0, 8, 8>, gemm<block_q4_0, 8, 8> },
        { "iq4_nl_4x4", VEXO_TYPE_IQ4_NL, 4, 4, kNeonDot, &iq4_nl_4x4_q8_0, gemv<block_iq4_nl, 4, 4>,
          gemm<block_iq4_nl, 4, 4> },
    };
    return cases;
}

// ---- plain weights and their independent readings ---------------------------------------------

// q4_0 and iq4_nl blocks share one layout: a half scale, then 16 code bytes
// (element e < 16 in the low nibble of byte e, e >= 16 in the high nibble of
// byte e - 16).
struct wblock {
    vexo_half d;
    uint8_t   qs[16];
};
static_assert(sizeof(wblock) == sizeof(block_q4_0) && sizeof(wblock) == sizeof(block_iq4_nl), "plain block");

int code_of(vexo_type type, const wblock & b, int e) {
    const int nibble = e < 16 ? (b.qs[e] & 0x0F) : (b.qs[e - 16] >> 4);
    return type == VEXO_TYPE_Q4_0 ? nibble - 8 : kvalues_iq4nl[nibble];
}

// Random codes under scales of both signs and a spread of magnitudes.
std::vector<wblock> random_weights(int64_t n_blocks, std::mt19937 & rng) {
    std::uniform_int_distribution<int>     byte(0, 255);
    std::uniform_real_distribution<float> mag(0.001f, 0.1f);
    std::vector<wblock> w((size_t) n_blocks);
    for (wblock & b : w) {
        b.d = vexo_compute_fp32_to_fp16(byte(rng) & 1 ? mag(rng) : -mag(rng));
        for (uint8_t & q : b.qs) {
            q = (uint8_t) byte(rng);
        }
    }
    return w;
}

std::vector<float> random_floats(size_t n, std::mt19937 & rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float & x : v) {
        x = u(rng);
    }
    return v;
}

std::vector<block_q8_0> q8_0_row(const float * x, int64_t n) {
    std::vector<block_q8_0> a((size_t) (n / QK8_0));
    quantize_row_q8_0_ref(x, a.data(), n);
    return a;
}

// One output of the interleaved kernels, read from the plain blocks: per
// block, per group k of B element pairs, the exact integer sum of products,
// then S = S + (isum * d_w) * d_a in single precision.
float rendered_dot(vexo_type type, int B, const wblock * w, const block_q8_0 * a, int nb) {
    float S = 0.0f;
    for (int l = 0; l < nb; l++) {
        const float d_w = vexo_lookup_fp16_to_fp32(w[l].d);
        const float d_a = vexo_lookup_fp16_to_fp32(a[l].d);
        for (int k = 0; k < 16 / B; k++) {
            int isum = 0;
            for (int i = 0; i < B; i++) {
                const int e = k * B + i;
                isum += code_of(type, w[l], e) * a[l].qs[e] + code_of(type, w[l], e + 16) * a[l].qs[e + 16];
            }
            const float p = (float) isum * d_w;
            S = S + p * d_a;
        }
    }
    return S;
}

// The same sum applying the scales once per block (the plain dot product's
// order): used to show that the rendering above is a real constraint.
float per_block_dot(vexo_type type, const wblock * w, const block_q8_0 * a, int nb) {
    float S = 0.0f;
    for (int l = 0; l < nb; l++) {
        int isum = 0;
        for (int e = 0; e < 32; e++) {
            isum += code_of(type, w[l], e) * a[l].qs[e];
        }
        S = S + (float) isum * (vexo_lookup_fp16_to_fp32(w[l].d) * vexo_lookup_fp16_to_fp32(a[l].d));
    }
    return S;
}

// The product of the dequantized weights and activations in double, with a
// bound on the single-precision rounding of nb * 32 / B scaled terms.
struct exact_dot {
    double value = 0.0;
    double bound = 0.0;
};

exact_dot exact(vexo_type type, const wblock * w, const block_q8_0 * a, int nb) {
    exact_dot r;
    double mag = 0.0;
    for (int l = 0; l < nb; l++) {
        const double d = (double) vexo_lookup_fp16_to_fp32(w[l].d) * vexo_lookup_fp16_to_fp32(a[l].d);
        for (int e = 0; e < 32; e++) {
            const double p = code_of(type, w[l], e) * d * a[l].qs[e];
            r.value += p;
            mag += std::fabs(p);
        }
    }
    // each of the nb * 16 / B terms takes two roundings, each sum one
    r.bound = (nb * 16 + 2) * std::ldexp(1.0, -23) * mag + 1e-30;
    return r;
}

// ---- tensors in the repacking buffer -----------------------------------------------------------

vexo_backend_dev_t cpu_device() {
    return vexo_backend_reg_dev_get(vexo_backend_cpu_reg(), 0);
}

vexo::cpu::extra_buffer_type * repack_extra() {
    return static_cast<vexo::cpu::extra_buffer_type *>(vexo_backend_cpu_aarch64_buffer_type()->context);
}

// A weight [ne0, ne1, ne2] of random plain blocks placed in its own buffer of
// the repacking type and written whole (repacked when it has a layout).
struct placed_weight {
    vexo_context_ptr      ctx = cpu_test::new_meta_context(1 << 16);
    vexo_test::buffer_ptr buffer;
    vexo_tensor *         t = nullptr;
    std::vector<wblock>   plain;

    placed_weight(vexo_type type, int64_t ne0, int64_t ne1, int64_t ne2, std::mt19937 & rng,
                  vexo_backend_buffer_type_t buft = vexo_backend_cpu_aarch64_buffer_type()) {
        t = ne2 == 1 ? vexo_new_tensor_2d(ctx.get(), type, ne0, ne1) : vexo_new_tensor_3d(ctx.get(), type, ne0, ne1, ne2);
        vexo_set_name(t, "w");
        buffer.reset(vexo_backend_alloc_ctx_tensors_from_buft(ctx.get(), buft));
        EXPECT_NE(buffer, nullptr);
        plain = random_weights(ne0 / 32 * ne1 * ne2, rng);
        vexo_backend_tensor_set(t, plain.data(), 0, plain.size() * sizeof(wblock));
    }

    // row r (of all ne1 * ne2 rows) as plain blocks
    const wblock * row(int64_t r) const { return plain.data() + r * (t->ne[0] / 32); }

    std::vector<uint8_t> stored() const {
        std::vector<uint8_t> bytes(vexo_nbytes(t));
        vexo_backend_tensor_get(t, bytes.data(), 0, bytes.size());
        return bytes;
    }
};

// ---- the chooser ----------------------------------------------------------------------------

TEST(Aarch64Chooser, LayoutPerFeaturesTypeAndRows) {
    struct chooser_case {
        const char *                 what;
        vexo_cpu_aarch64_features    features;
        vexo_type                    type;
        int64_t                      rows;
        const tensor_traits_base *   want;
    };
    const chooser_case cases[] = {
        { "dot product, q4_0 rows of 4",       kNeonDot,  VEXO_TYPE_Q4_0,   12, &q4_0_4x4_q8_0 },
        { "dot product, 2 rows more",          kNeonDot,  VEXO_TYPE_Q4_0,   14, nullptr },
        { "dot product, iq4_nl",               kNeonDot,  VEXO_TYPE_IQ4_NL, 8,  &iq4_nl_4x4_q8_0 },
        { "dot product, iq4_nl rows of 2",     kNeonDot,  VEXO_TYPE_IQ4_NL, 6,  nullptr },
        { "int8 matmul, q4_0",                 kNeonI8mm, VEXO_TYPE_Q4_0,   4,  &q4_0_4x8_q8_0 },
        { "int8 matmul without dot, iq4_nl",   kNeonI8mm, VEXO_TYPE_IQ4_NL, 4,  nullptr },
        { "AVX2, rows of 8",                   kAvx2,     VEXO_TYPE_Q4_0,   16, &q4_0_8x8_q8_0 },
        { "AVX2, rows of 4 but not 8",         kAvx2,     VEXO_TYPE_Q4_0,   12, nullptr },
        { "AVX2, iq4_nl",                      kAvx2,     VEXO_TYPE_IQ4_NL, 16, nullptr },
        { "AVX2 and NEON, rows of 4 only",     kAvx2Neon, VEXO_TYPE_Q4_0,   12, &q4_0_4x4_q8_0 },
        { "AVX2 and NEON, rows of 8",          kAvx2Neon, VEXO_TYPE_Q4_0,   8,  &q4_0_8x8_q8_0 },
        { "SVE of 32 bytes with int8 matmul",  kSve256,   VEXO_TYPE_Q4_0,   8,  &q4_0_8x8_q8_0 },
        { "SVE of 16 bytes",                   kSve128,   VEXO_TYPE_Q4_0,   8,  nullptr },
        { "other types get none",              kAvx2Neon, VEXO_TYPE_Q8_0,   8,  nullptr },
        { "f32 gets none",                     kAvx2Neon, VEXO_TYPE_F32,    8,  nullptr },
        { "no features",                       kNone,     VEXO_TYPE_Q4_0,   8,  nullptr },
    };
    vexo_context_ptr ctx = cpu_test::new_meta_context();
    for (const chooser_case & c : cases) {
        forced_features force(c.features);
        vexo_tensor * t = vexo_new_tensor_2d(ctx.get(), c.type, 64, c.rows);
        EXPECT_EQ(vexo_aarch64_get_optimal_repack_type(t), c.want) << c.what;
    }
}

// Without the override this build's features decide: none of them is
// present, so no tensor gets a layout and the type takes no node.
TEST(Aarch64Chooser, WithoutOverrideDeclinesEveryTensor) {
    vexo_cpu_aarch64_force_features(nullptr);
    vexo_context_ptr ctx = cpu_test::new_meta_context();
    std::mt19937 rng(1);
    for (vexo_type type : { VEXO_TYPE_F32, VEXO_TYPE_F16, VEXO_TYPE_Q4_0, VEXO_TYPE_Q4_1, VEXO_TYPE_Q8_0,
                            VEXO_TYPE_IQ4_NL, VEXO_TYPE_Q4_K }) {
        for (int64_t rows : { 4, 8, 16 }) {
            vexo_tensor * t = vexo_new_tensor_2d(ctx.get(), type, 256, rows);
            EXPECT_EQ(vexo_aarch64_get_optimal_repack_type(t), nullptr) << vexo_type_name(type) << " " << rows;
        }
    }

    placed_weight w(VEXO_TYPE_Q4_0, 64, 8, 1, rng);
    EXPECT_EQ(w.t->extra, nullptr);
    // the stored layout is kept
    std::vector<uint8_t> plain((const uint8_t *) w.plain.data(), (const uint8_t *) (w.plain.data() + w.plain.size()));
    EXPECT_EQ(w.stored(), plain);

    vexo_tensor * x       = vexo_new_tensor_2d(w.ctx.get(), VEXO_TYPE_F32, 64, 4);
    vexo_tensor * product = vexo_mul_mat(w.ctx.get(), w.t, x);
    EXPECT_FALSE(repack_extra()->supports_op(cpu_device(), product));
    EXPECT_FALSE(vexo_backend_dev_supports_op(cpu_device(), product));
    EXPECT_EQ(repack_extra()->get_tensor_traits(product), nullptr);
    size_t size = 77;
    EXPECT_FALSE(vexo_cpu_extra_work_size(4, product, &size));
    EXPECT_EQ(size, 77u);
}

// ---- repacking ------------------------------------------------------------------------------

// Every scale and code byte of every interleaved block is where the chunk
// rule puts it, and the spots named below are the documented ones.
TEST(Aarch64Repack, BytesLandWhereTheLayoutSays) {
    std::mt19937 rng(7);
    for (const layout_case & c : layouts()) {
        forced_features force(c.features);
        const int64_t nb = 3, ne1 = 2 * c.rows;
        vexo_test::log_capture log;
        placed_weight w(c.type, nb * 32, ne1, 1, rng);
        ASSERT_EQ(w.t->extra, c.object) << c.name;
        // the one write repacked it, once, under the layout's name
        ASSERT_EQ(log.messages().size(), 1u) << c.name;
        EXPECT_EQ(log.messages()[0].level, VEXO_LOG_LEVEL_DEBUG);
        EXPECT_EQ(log.messages()[0].text, std::string("repack: repack tensor w with ") + c.name + "\n");
        const std::vector<uint8_t> got = w.stored();
        ASSERT_EQ(got.size(), w.plain.size() * sizeof(wblock)) << c.name;

        const uint8_t mask       = c.type == VEXO_TYPE_Q4_0 ? 0x88 : 0x00;
        const size_t  block_size = (size_t) c.rows * sizeof(wblock);
        for (int64_t g = 0; g < ne1 / c.rows; g++) {
            for (int64_t x = 0; x < nb; x++) {
                const uint8_t * blk = got.data() + (g * nb + x) * block_size;
                for (int r = 0; r < c.rows; r++) {
                    vexo_half d;
                    memcpy(&d, blk + 2 * r, 2);
                    EXPECT_EQ(d, w.row(g * c.rows + r)[x].d) << c.name;
                }
                const uint8_t * qs = blk + 2 * c.rows;
                for (int p = 0; p < 16 * c.rows; p++) {
                    const int chunk = p / c.interleave;
                    const int row   = chunk % c.rows;
                    const int byte  = chunk / c.rows * c.interleave + p % c.interleave;
                    ASSERT_EQ(qs[p], w.row(g * c.rows + row)[x].qs[byte] ^ mask)
                        << c.name << " group " << g << " column " << x << " byte " << p;
                }
            }
        }
    }

    // hand-picked spots: (layout, qs byte of the first block, row, byte of that row)
    struct probe {
        size_t layout;
        int    at, row, byte;
    };
    const probe probes[] = {
        { 0, 0, 0, 0 }, { 0, 4, 1, 0 }, { 0, 16, 0, 4 }, { 0, 63, 3, 15 },
        { 1, 8, 1, 0 }, { 1, 32, 0, 8 }, { 1, 39, 0, 15 },
        { 2, 8, 1, 0 }, { 2, 56, 7, 0 }, { 2, 64, 0, 8 }, { 2, 127, 7, 15 },
        { 3, 4, 1, 0 }, { 3, 20, 1, 4 },
    };
    for (const probe & pr : probes) {
        const layout_case & c = layouts()[pr.layout];
        forced_features force(c.features);
        placed_weight w(c.type, 64, c.rows, 1, rng);
        const std::vector<uint8_t> got = w.stored();
        const uint8_t mask = c.type == VEXO_TYPE_Q4_0 ? 0x88 : 0x00;
        EXPECT_EQ(got[2 * c.rows + pr.at], w.row(pr.row)[0].qs[pr.byte] ^ mask) << c.name << " byte " << pr.at;
    }
}

// Shapes a group does not divide are refused before anything is written.
TEST(Aarch64Repack, RowCountsThatDoNotFitWriteNothing) {
    struct misfit {
        const char * what;
        vexo_type    type;
        int64_t      rows;
        int (*repack)(vexo_tensor *, int, const void *, size_t);
        int interleave;
    };
    const misfit cases[] = {
        { "q4_0 groups of 4", VEXO_TYPE_Q4_0, 6, repack_q4_0_to_q4_0_4_bl, 4 },
        { "q4_0 groups of 4, B 8", VEXO_TYPE_Q4_0, 2, repack_q4_0_to_q4_0_4_bl, 8 },
        { "q4_0 groups of 8", VEXO_TYPE_Q4_0, 12, repack_q4_0_to_q4_0_8_bl, 8 },
        { "iq4_nl groups of 4", VEXO_TYPE_IQ4_NL, 5, repack_iq4_nl_to_iq4_nl_4_bl, 4 },
    };
    std::mt19937 rng(9);
    vexo_context_ptr ctx = cpu_test::new_data_context(1 << 20);
    for (const misfit & c : cases) {
        vexo_tensor * t = vexo_new_tensor_2d(ctx.get(), c.type, 64, c.rows);
        memset(t->data, 0x5A, vexo_nbytes(t));
        const std::vector<wblock> plain = random_weights(2 * c.rows, rng);
        EXPECT_EQ(c.repack(t, c.interleave, plain.data(), vexo_nbytes(t)), -1) << c.what;
        const std::vector<uint8_t> after = cpu_test::bytes_of(t);
        EXPECT_EQ(after, std::vector<uint8_t>(vexo_nbytes(t), 0x5A)) << c.what;
    }
}

// ---- interleaved activations ------------------------------------------------------------------

TEST(Aarch64Activations, InterleavedRowsKeepThePlainValuesAndScales) {
    std::mt19937 rng(11);
    const int64_t n = 96;
    std::vector<float> x = random_floats(4 * n, rng);
    // block 1 of row 2 is all zeros: scale 0 and zero codes
    std::fill(x.begin() + 2 * n + 32, x.begin() + 2 * n + 64, 0.0f);

    for (int B : { 4, 8 }) {
        std::vector<block_q8_0x4> y(n / 32);
        quantize_mat_q8_0(x.data(), y.data(), 4, n, B);
        for (int r = 0; r < 4; r++) {
            const std::vector<block_q8_0> plain = q8_0_row(x.data() + r * n, n);
            for (int64_t i = 0; i < n / 32; i++) {
                EXPECT_EQ(y[i].d[r], plain[i].d) << "B " << B;
                for (int e = 0; e < 32; e++) {
                    // element e < 16 of row r: byte (e / B) * 4B + r * B + e mod B; e + 16 lies 64 on
                    const int at = (e % 16) / B * 4 * B + r * B + (e % 16) % B + (e >= 16 ? 64 : 0);
                    ASSERT_EQ(y[i].qs[at], plain[i].qs[e]) << "B " << B << " row " << r << " element " << e;
                }
            }
        }
        EXPECT_EQ(y[1].d[2], 0);
    }

    // another interleave writes nothing
    std::vector<uint8_t> untouched(sizeof(block_q8_0x4) * (n / 32), 0xA5);
    quantize_mat_q8_0(x.data(), untouched.data(), 4, n, 2);
    EXPECT_EQ(untouched, std::vector<uint8_t>(untouched.size(), 0xA5));
}

// ---- kernels --------------------------------------------------------------------------------

// gemv and gemm of every layout over two groups of weight rows and eight
// activation rows: bit for bit the rendered order, within the rounding bound
// of the exact product, and gemm equal to gemv row by row.
TEST(Aarch64Kernels, GemvAndGemmMatchTheRenderedOrder) {
    std::mt19937 rng(13);
    for (const layout_case & c : layouts()) {
        forced_features force(c.features);
        const int     n = 160, nb = n / 32, nr = 8;
        const int64_t nc = 2 * c.rows;
        placed_weight w(c.type, n, nc, 1, rng);
        const std::vector<uint8_t> vx = w.stored();

        const std::vector<float> x = random_floats((size_t) nr * n, rng);
        std::vector<std::vector<block_q8_0>> rows;
        for (int r = 0; r < nr; r++) {
            rows.push_back(q8_0_row(x.data() + r * n, n));
        }
        std::vector<block_q8_0x4> mat((size_t) (nr / 4) * nb);
        for (int y = 0; y < nr / 4; y++) {
            quantize_mat_q8_0(x.data() + y * 4 * n, mat.data() + y * nb, 4, n, c.interleave);
        }

        std::vector<float> by_gemm((size_t) nr * nc, NAN);
        c.gemm(n, by_gemm.data(), (size_t) nc, vx.data(), mat.data(), nr, (int) nc);

        int differs_from_per_block = 0;
        for (int r = 0; r < nr; r++) {
            std::vector<float> by_gemv((size_t) nc, NAN);
            c.gemv(n, by_gemv.data(), 0, vx.data(), rows[r].data(), 1, (int) nc);
            for (int64_t j = 0; j < nc; j++) {
                const float want = rendered_dot(c.type, c.interleave, w.row(j), rows[r].data(), nb);
                const exact_dot ex = exact(c.type, w.row(j), rows[r].data(), nb);
                ASSERT_EQ(bits_of(by_gemv[j]), bits_of(want)) << c.name << " gemv row " << r << " col " << j;
                ASSERT_EQ(bits_of(by_gemm[r * nc + j]), bits_of(want)) << c.name << " gemm row " << r << " col " << j;
                ASSERT_LE(std::fabs(by_gemv[j] - ex.value), ex.bound) << c.name << " row " << r << " col " << j;
                differs_from_per_block += bits_of(want) != bits_of(per_block_dot(c.type, w.row(j), rows[r].data(), nb));
            }
        }
        // the per-group scaling is observable: the plain order gives other bits somewhere
        EXPECT_GT(differs_from_per_block, 0) << c.name;
    }
}

// Fewer weight rows than a group or activation rows than four write nothing;
// rows shorter than a block give zeros.
TEST(Aarch64Kernels, ShortInputs) {
    std::mt19937 rng(17);
    for (const layout_case & c : layouts()) {
        forced_features force(c.features);
        placed_weight w(c.type, 64, c.rows, 1, rng);
        const std::vector<uint8_t> vx = w.stored();
        const std::vector<float> x = random_floats(4 * 64, rng);
        std::vector<block_q8_0x4> mat(2);
        quantize_mat_q8_0(x.data(), mat.data(), 4, 64, c.interleave);
        const std::vector<block_q8_0> row = q8_0_row(x.data(), 64);

        std::vector<float> s(4 * c.rows, 42.0f);
        c.gemv(64, s.data(), 0, vx.data(), row.data(), 1, c.rows - 1);
        c.gemm(64, s.data(), c.rows, vx.data(), mat.data(), 4, c.rows - 1);
        c.gemm(64, s.data(), c.rows, vx.data(), mat.data(), 3, c.rows);
        EXPECT_EQ(s, std::vector<float>(s.size(), 42.0f)) << c.name;

        c.gemv(16, s.data(), 0, vx.data(), row.data(), 1, c.rows);
        EXPECT_EQ(std::vector<float>(s.begin(), s.begin() + c.rows), std::vector<float>(c.rows, 0.0f)) << c.name;
        std::fill(s.begin(), s.end(), 42.0f);
        c.gemm(0, s.data(), c.rows, vx.data(), mat.data(), 4, c.rows);
        EXPECT_EQ(s, std::vector<float>(s.size(), 0.0f)) << c.name;
    }
}

// ---- graphs through the CPU backend -------------------------------------------------------------

struct backend_deleter {
    void operator()(vexo_backend_t b) const { vexo_backend_free(b); }
};
using backend_ptr = std::unique_ptr<vexo_backend, backend_deleter>;

// Computes the graph on n_threads and returns the output's floats.
std::vector<float> compute_on(vexo_cgraph * graph, const vexo_tensor * out, int n_threads) {
    backend_ptr backend(vexo_backend_cpu_init());
    vexo_backend_cpu_set_n_threads(backend.get(), cpu_test::capped_threads(n_threads));
    EXPECT_EQ(cpu_test::within(cpu_test::kLimit, [&] { return vexo_backend_graph_compute_async(backend.get(), graph); }),
              VEXO_STATUS_SUCCESS);
    const float * d = (const float *) out->data;
    return std::vector<float>(d, d + vexo_nelements(out));
}

// MUL_MAT over each layout for one token, exactly four, four plus two, nine,
// and two matrices of five: rows in groups of four go through gemm, the rest
// through gemv, and every thread count gives the rendered bits.
TEST(Aarch64Graph, MulMatMatchesTheKernelsOnEveryThreadCount) {
    struct shape {
        int64_t ne11, ne12;
    };
    const shape shapes[] = { { 1, 1 }, { 4, 1 }, { 6, 1 }, { 9, 1 }, { 5, 2 } };
    std::mt19937 rng(19);
    for (const layout_case & c : layouts()) {
        forced_features force(c.features);
        const int64_t ne00 = 96, ne01 = 16, nb = ne00 / 32;
        placed_weight w(c.type, ne00, ne01, 1, rng);
        ASSERT_EQ(w.t->extra, c.object);

        for (const shape & sh : shapes) {
            vexo_context_ptr ctx = cpu_test::new_data_context(1 << 22);
            vexo_tensor * x = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, ne00, sh.ne11, sh.ne12);
            const std::vector<float> xv = random_floats((size_t) vexo_nelements(x), rng);
            memcpy(x->data, xv.data(), vexo_nbytes(x));
            vexo_tensor * out = vexo_mul_mat(ctx.get(), w.t, x);
            EXPECT_TRUE(vexo_backend_dev_supports_op(cpu_device(), out)) << c.name;
            vexo_cgraph * graph = cpu_test::graph_of(ctx.get(), out);

            std::vector<float> want;
            for (int64_t r = 0; r < sh.ne11 * sh.ne12; r++) {
                const std::vector<block_q8_0> a = q8_0_row(xv.data() + r * ne00, ne00);
                for (int64_t j = 0; j < ne01; j++) {
                    want.push_back(rendered_dot(c.type, c.interleave, w.row(j), a.data(), (int) nb));
                }
            }
            for (int n_threads : { 1, 2, 3, 4 }) {
                const std::vector<float> got = compute_on(graph, out, n_threads);
                ASSERT_EQ(got.size(), want.size());
                for (size_t i = 0; i < got.size(); i++) {
                    ASSERT_EQ(bits_of(got[i]), bits_of(want[i]))
                        << c.name << " ne11 " << sh.ne11 << " ne12 " << sh.ne12 << " threads " << n_threads << " at " << i;
                }
            }
        }
    }
}

// MUL_MAT_ID over 8 experts of 8 rows: 2 experts per column, one column or
// three, activations shared by the ids of a column or one row per id; each
// output is the rendered product with the expert its id names, on every
// thread count (with 3 and 4 threads some own no group of the 8-row layout).
TEST(Aarch64Graph, MulMatIdUsesTheNamedExperts) {
    struct id_case {
        const char *         what;
        int64_t              ne11, n_tokens;
        std::vector<int32_t> ids; // [2, n_tokens]
    };
    const id_case cases[] = {
        { "one column", 1, 1, { 5, 2 } },
        { "three columns, shared row", 1, 3, { 0, 7, 7, 3, 2, 0 } },
        { "three columns, a row per id", 2, 3, { 1, 6, 6, 1, 4, 5 } },
    };
    std::mt19937 rng(23);
    for (const layout_case & c : layouts()) {
        forced_features force(c.features);
        const int64_t ne00 = 64, ne01 = 8, n_as = 8, nb = ne00 / 32;
        placed_weight w(c.type, ne00, ne01, n_as, rng);
        ASSERT_EQ(w.t->extra, c.object);

        for (const id_case & ic : cases) {
            vexo_context_ptr ctx = cpu_test::new_data_context(1 << 22);
            vexo_tensor * x   = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, ne00, ic.ne11, ic.n_tokens);
            vexo_tensor * ids = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_I32, 2, ic.n_tokens);
            const std::vector<float> xv = random_floats((size_t) vexo_nelements(x), rng);
            memcpy(x->data, xv.data(), vexo_nbytes(x));
            memcpy(ids->data, ic.ids.data(), vexo_nbytes(ids));
            vexo_tensor * out = vexo_mul_mat_id(ctx.get(), w.t, x, ids);
            EXPECT_TRUE(vexo_backend_dev_supports_op(cpu_device(), out)) << c.name;
            vexo_cgraph * graph = cpu_test::graph_of(ctx.get(), out);

            size_t size = 0;
            ASSERT_TRUE(vexo_cpu_extra_work_size(4, out, &size));
            EXPECT_EQ(size, VEXO_PAD(vexo_row_size(VEXO_TYPE_Q8_0, vexo_nelements(x)), 8) + 8 * n_as +
                                8 * n_as * ic.n_tokens);

            std::vector<float> want;
            for (int64_t t = 0; t < ic.n_tokens; t++) {
                for (int64_t id = 0; id < 2; id++) {
                    const int64_t expert = ic.ids[t * 2 + id];
                    const std::vector<block_q8_0> a = q8_0_row(xv.data() + ((id % ic.ne11) + t * ic.ne11) * ne00, ne00);
                    for (int64_t j = 0; j < ne01; j++) {
                        want.push_back(rendered_dot(c.type, c.interleave, w.row(expert * ne01 + j), a.data(), (int) nb));
                    }
                }
            }
            for (int n_threads : { 1, 2, 3, 4 }) {
                const std::vector<float> got = compute_on(graph, out, n_threads);
                ASSERT_EQ(got.size(), want.size());
                for (size_t i = 0; i < got.size(); i++) {
                    ASSERT_EQ(bits_of(got[i]), bits_of(want[i]))
                        << c.name << " " << ic.what << " threads " << n_threads << " at " << i;
                }
            }
        }
    }
}

// ---- the buffer type's rules and the hooks ------------------------------------------------------

TEST(Aarch64BufferType, SupportsOpAndTraits) {
    forced_features force(kNeonDot);
    std::mt19937 rng(29);
    placed_weight w(VEXO_TYPE_Q4_0, 64, 8, 1, rng);
    placed_weight experts(VEXO_TYPE_Q4_0, 64, 8, 4, rng);
    placed_weight elsewhere(VEXO_TYPE_Q4_0, 64, 8, 1, rng, vexo_backend_cpu_buffer_type());
    ASSERT_EQ(w.t->extra, &q4_0_4x4_q8_0);

    vexo_test::fake_buft device_memory;
    device_memory.is_host = vexo_test::fake_buft::answer::no;
    vexo_test::buffer_ptr foreign(vexo_backend_buft_alloc_buffer(device_memory.get(), 4096));
    ASSERT_NE(foreign, nullptr);

    vexo_context_ptr ctx = cpu_test::new_meta_context();
    vexo_tensor * x      = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 64, 3);
    vexo_tensor * x16    = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F16, 64, 3);
    vexo_tensor * x_dev  = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 64, 3);
    x_dev->buffer = foreign.get();
    vexo_tensor * ids = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_I32, 2, 3);
    vexo_tensor * x3  = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, 64, 1, 3);
    vexo_tensor * x4  = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, 64, 3, 4);

    struct op_case {
        const char *  what;
        vexo_tensor * op;
        bool          supported;
        bool          traits;
    };
    vexo_tensor * product = vexo_mul_mat(ctx.get(), w.t, x);
    const op_case cases[] = {
        { "f32 activations", product, true, true },
        { "f16 activations", vexo_mul_mat(ctx.get(), w.t, x16), false, true },
        { "activations outside host memory", vexo_mul_mat(ctx.get(), w.t, x_dev), false, true },
        { "weight in a plain CPU buffer", vexo_mul_mat(ctx.get(), elsewhere.t, x), false, false },
        { "transposed activations", vexo_mul_mat(ctx.get(), w.t, vexo_transpose(ctx.get(), vexo_cont(ctx.get(),
                                     vexo_transpose(ctx.get(), x)))), false, true },
        { "expert product", vexo_mul_mat_id(ctx.get(), experts.t, x3, ids), true, true },
        { "expert weights in a plain product", vexo_mul_mat(ctx.get(), experts.t, x4), false, true },
        { "another operator", vexo_add(ctx.get(), w.t, w.t), false, false },
    };
    for (const op_case & c : cases) {
        EXPECT_EQ(repack_extra()->supports_op(cpu_device(), c.op), c.supported) << c.what;
        EXPECT_EQ(repack_extra()->get_tensor_traits(c.op) != nullptr, c.traits) << c.what;
    }
    EXPECT_TRUE(vexo_backend_dev_supports_op(cpu_device(), product));
    EXPECT_EQ(repack_extra()->get_tensor_traits(product), &q4_0_4x4_q8_0);

    // the hooks: a product over the repacked weight is the layout's, with the
    // converted activations as its work; a node over a plain weight is not
    size_t size = 0;
    EXPECT_TRUE(vexo_cpu_extra_work_size(2, product, &size));
    EXPECT_EQ(size, vexo_row_size(VEXO_TYPE_Q8_0, 64 * 3));
    size = 5;
    EXPECT_FALSE(vexo_cpu_extra_work_size(2, vexo_mul_mat(ctx.get(), elsewhere.t, x), &size));
    EXPECT_EQ(size, 5u);

    // the layout object answers false for what it does not compute
    vexo_tensor * add = vexo_add(ctx.get(), w.t, w.t);
    EXPECT_FALSE(q4_0_4x4_q8_0.work_size(2, add, size));
    vexo_compute_params params = { 0, 1, 0, nullptr, nullptr, false };
    EXPECT_FALSE(q4_0_4x4_q8_0.compute_forward(&params, add));
}

// ---- the hooks' walk over a list of extra buffer types -------------------------------------------

// An extra buffer type whose traits (or none) answer as scripted and note
// every question in a shared journal.
struct scripted_traits : vexo::cpu::tensor_traits {
    char          name;
    bool          answer;
    std::string * journal;
    scripted_traits(char name_, bool answer_, std::string * journal_) : name(name_), answer(answer_), journal(journal_) {}
    bool work_size(int, const vexo_tensor *, size_t & size) override {
        *journal += name;
        if (answer) {
            size = (size_t) name;
        }
        return answer;
    }
    bool compute_forward(const vexo_compute_params *, vexo_tensor *) override {
        *journal += name;
        return answer;
    }
};

struct scripted_extra : vexo::cpu::extra_buffer_type {
    scripted_traits * traits = nullptr;
    char              name   = '?';
    std::string *     journal = nullptr;
    bool supports_op(vexo_backend_dev_t, const vexo_tensor *) override { return false; }
    vexo::cpu::tensor_traits * get_tensor_traits(const vexo_tensor *) override {
        *journal += (char) (name - 'A' + 'a'); // asked: lower case; traits ran: upper case
        return traits;
    }
};

TEST(ExtraHooks, FirstTrueAnswerInListOrderWins) {
    std::string journal;
    scripted_traits refuses('B', false, &journal);
    scripted_traits takes('C', true, &journal);
    scripted_traits later('D', true, &journal);
    scripted_extra no_traits, b, c, d;
    const std::pair<scripted_extra *, scripted_traits *> wiring[] = {
        { &no_traits, nullptr }, { &b, &refuses }, { &c, &takes }, { &d, &later } };
    char name = 'A';
    for (const auto & w : wiring) {
        w.first->name    = name++;
        w.first->traits  = w.second;
        w.first->journal = &journal;
    }
    auto buft_of = [](void * context) {
        vexo_backend_buffer_type buft = {};
        buft.context = context;
        return buft;
    };
    vexo_backend_buffer_type without_context = buft_of(nullptr), ta = buft_of(&no_traits), tb = buft_of(&b),
                             tc = buft_of(&c), td = buft_of(&d);

    struct walk_case {
        const char *                            what;
        std::vector<vexo_backend_buffer_type_t> list;
        bool                                    result;
        const char *                            journal; // questions asked, in order
    };
    const walk_case cases[] = {
        { "only the end marker", { nullptr }, false, "" },
        { "skips, refusals, then the first taker", { nullptr, &without_context, &ta, &tb, &tc, &td, nullptr }, true,
          "abBcC" },
        { "nobody takes it", { &ta, &tb, nullptr }, false, "abB" },
    };
    vexo_context_ptr ctx = cpu_test::new_meta_context();
    vexo_tensor * node = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 4);
    vexo_compute_params params = { 0, 1, 0, nullptr, nullptr, false };
    for (const walk_case & c : cases) {
        journal.clear();
        EXPECT_EQ(vexo_cpu_extra_compute_forward_in(c.list, &params, node), c.result) << c.what;
        EXPECT_EQ(journal, c.journal) << c.what;

        journal.clear();
        size_t size = 1;
        EXPECT_EQ(vexo_cpu_extra_work_size_in(c.list, 4, node, &size), c.result) << c.what;
        EXPECT_EQ(journal, c.journal) << c.what;
        EXPECT_EQ(size, c.result ? (size_t) 'C' : 1u) << c.what;
    }
}

// The tiled hook has no kernels on this instruction set: it declines every
// call, touching nothing, whatever the arguments.
TEST(ExtraHooks, TiledProductDeclinesEverything) {
    std::vector<float> a(64, 1.0f), b(64, 1.0f), c(16, 42.0f);
    struct sgemm_case {
        int64_t   m, n, k;
        vexo_type at, bt;
        bool      null_pointers;
    };
    const sgemm_case cases[] = {
        { 4, 4, 16, VEXO_TYPE_F32, VEXO_TYPE_F32, false },
        { 4, 4, 1, VEXO_TYPE_Q4_0, VEXO_TYPE_Q8_0, false },
        { 0, 0, 0, VEXO_TYPE_F32, VEXO_TYPE_F32, true },
        { 4, 4, 16, VEXO_TYPE_F16, VEXO_TYPE_F32, true },
    };
    for (const sgemm_case & s : cases) {
        const bool np = s.null_pointers;
        EXPECT_FALSE(orvikfile_sgemm(s.m, s.n, s.k, np ? nullptr : a.data(), s.k, np ? nullptr : b.data(), s.k,
                                     np ? nullptr : c.data(), s.m, 0, 1, s.at, s.bt, VEXO_TYPE_F32));
    }
    EXPECT_EQ(c, std::vector<float>(16, 42.0f));
}

// ---- fatal checks ------------------------------------------------------------------------------

class Aarch64Death : public ::testing::Test {};

TEST_F(Aarch64Death, PartialWritesOfARepackedWeight) {
    forced_features force(kNeonDot);
    std::mt19937 rng(31);
    placed_weight w(VEXO_TYPE_Q4_0, 64, 4, 1, rng);
    const size_t nbytes = vexo_nbytes(w.t);
    EXPECT_DEATH({ vexo_test::no_debugger(); vexo_backend_tensor_set(w.t, w.plain.data(), 18, nbytes - 18); },
                 "offset == 0");
    EXPECT_DEATH({ vexo_test::no_debugger(); vexo_backend_tensor_set(w.t, w.plain.data(), 0, nbytes - 18); },
                 "size == vexo_nbytes\\(tensor\\)");
}

TEST_F(Aarch64Death, RepackOfAnotherTypeOrSize) {
    vexo_context_ptr ctx = cpu_test::new_data_context(1 << 20);
    vexo_tensor * q8 = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_Q8_0, 64, 4);
    vexo_tensor * q4 = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_Q4_0, 64, 4);
    std::vector<uint8_t> data(4096);
    EXPECT_DEATH({ vexo_test::no_debugger(); repack_q4_0_to_q4_0_4_bl(q8, 4, data.data(), vexo_nbytes(q8)); },
                 "t->type == VEXO_TYPE_Q4_0");
    EXPECT_DEATH({ vexo_test::no_debugger(); repack_iq4_nl_to_iq4_nl_4_bl(q4, 4, data.data(), vexo_nbytes(q4)); },
                 "t->type == VEXO_TYPE_IQ4_NL");
    EXPECT_DEATH({ vexo_test::no_debugger(); repack_q4_0_to_q4_0_4_bl(q4, 2, data.data(), vexo_nbytes(q4)); },
                 "interleave_block == 4 \\|\\| interleave_block == 8");
    EXPECT_DEATH({ vexo_test::no_debugger(); repack_q4_0_to_q4_0_4_bl(q4, 4, data.data(), vexo_nbytes(q4) - 18); },
                 "data_size == nrow \\* nblocks \\* sizeof\\(block_q4_0\\)");
}

TEST_F(Aarch64Death, ExpertIdsOutOfRangeOrRepeated) {
    forced_features force(kNeonDot);
    std::mt19937 rng(37);
    placed_weight experts(VEXO_TYPE_Q4_0, 64, 4, 4, rng);
    struct bad_ids {
        std::vector<int32_t> ids;
        const char *         regex;
    };
    const bad_ids cases[] = {
        { { 0, 4 }, "i02 >= 0 && i02 < n_as" },
        { { -1, 1 }, "i02 >= 0 && i02 < n_as" },
        // one column naming an expert twice needs two places in a list of one
        { { 2, 2 }, "matrix_row_counts\\[i02\\] < ne12" },
    };
    for (const bad_ids & c : cases) {
        vexo_context_ptr ctx = cpu_test::new_data_context(1 << 20);
        vexo_tensor * x   = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, 64, 1, 1);
        vexo_tensor * ids = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_I32, 2, 1);
        memset(x->data, 0, vexo_nbytes(x));
        memcpy(ids->data, c.ids.data(), vexo_nbytes(ids));
        vexo_tensor * out   = vexo_mul_mat_id(ctx.get(), experts.t, x, ids);
        vexo_cgraph * graph = cpu_test::graph_of(ctx.get(), out);
        EXPECT_DEATH({ vexo_test::no_debugger(); compute_on(graph, out, 1); }, c.regex);
    }
}

} // namespace
