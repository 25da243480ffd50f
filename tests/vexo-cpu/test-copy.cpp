// Copies and type conversions of the CPU engine (DUP, CPY, CONT): every pair
// of the float types and the same-type byte copies over packed, padded,
// transposed, permuted and reshaped layouts on several thread counts, bit for
// bit against conversions written here in double precision; the copy of
// converter-backed types into f32; and the refusals of what no conversion
// serves.
#include "cpu-test-util.h"
#include "vexo-cpu/ops-index.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace cpu_test;

namespace {

TEST(CopyReference, RoundingCasesKnownByHand) {
    // the references themselves, on values whose answers are known
    EXPECT_EQ(ref_half(1.0f), 0x3C00);
    EXPECT_EQ(ref_half(1.0f + 0x1p-11f), 0x3C00);         // halfway, to even
    EXPECT_EQ(ref_half(1.0f + 3 * 0x1p-11f), 0x3C02);     // halfway, to even (up)
    EXPECT_EQ(ref_half(65504.0f), 0x7BFF);
    EXPECT_EQ(ref_half(65519.0f), 0x7BFF);
    EXPECT_EQ(ref_half(65520.0f), 0x7C00);
    EXPECT_EQ(ref_half(0x1p-24f), 0x0001);
    EXPECT_EQ(ref_half(0x1p-25f), 0x0000);                // halfway to the smallest subnormal, to even (0)
    EXPECT_EQ(ref_half(-0x1.8p-25f), 0x8001);
    EXPECT_EQ(ref_half(-NAN), 0xFE00);
    EXPECT_EQ(ref_bf16(1.0f + 0x1p-8f), 0x3F80);          // halfway, to even
    EXPECT_EQ(ref_bf16(1.0f + 3 * 0x1p-8f), 0x3F82);
    EXPECT_EQ(ref_bf16(float_of(0x7F7FFFFFu)), 0x7F80);   // the largest float rounds up to infinity
    EXPECT_EQ(ref_bf16(float_of(0x7F800001u)), 0x7FC0);   // signalling NaN becomes quiet
    EXPECT_EQ(ref_widen(VEXO_TYPE_F16, 0x0001), bits_of(0x1p-24f));
    EXPECT_EQ(ref_widen(VEXO_TYPE_F16, 0xFC00), bits_of(-INFINITY));
    EXPECT_EQ(ref_widen(VEXO_TYPE_F16, 0x7C01), 0x7FC02000u);      // payload kept, quiet bit set
}

// ---- source values ------------------------------------------------------------------

// Raw source bits: every 16-bit pattern is fair for the 16-bit types; f32
// mixes magnitudes, the rounding ties of both narrow types, subnormals,
// overflow and NaNs with payloads.
uint32_t random_raw(vexo_type type, std::mt19937 & rng) {
    std::uniform_int_distribution<uint32_t> bits;
    switch (type) {
        case VEXO_TYPE_F16:
        case VEXO_TYPE_BF16:
        case VEXO_TYPE_I16:
            return bits(rng) & 0xFFFF;
        case VEXO_TYPE_I8:
            return bits(rng) & 0xFF;
        case VEXO_TYPE_I32:
            return bits(rng);
        case VEXO_TYPE_F32: {
            static const float specials[] = {
                0.0f, -0.0f, 1.0f, -1.0f, INFINITY, -INFINITY, NAN, -NAN, 65504.0f, 65519.99f, 65520.0f, 1e6f,
                1.0f + 0x1p-11f, 1.0f + 3 * 0x1p-11f, -(2.0f + 0x1p-10f), 1.0f + 0x1p-8f, 1.0f + 3 * 0x1p-8f,
                0x1p-24f, 0x1p-25f, 0x1.8p-25f, 3e-5f, 0x1p-126f, 0x1p-140f, 3.4e38f, -3.4e38f,
            };
            const uint32_t pick = bits(rng) % 4;
            if (pick == 0) {
                return bits_of(specials[bits(rng) % (sizeof(specials) / sizeof(specials[0]))]);
            }
            if (pick == 1) {
                return bits(rng); // any pattern: NaN payloads, subnormals, huge values
            }
            std::uniform_real_distribution<double> mag(-20.0, 18.0);
            const double v = std::exp2(mag(rng)) * ((bits(rng) & 1) ? -1.0 : 1.0);
            return bits_of((float) v);
        }
        default: ADD_FAILURE(); return 0;
    }
}

void store_raw(uint8_t * p, uint32_t raw, size_t es) {
    memcpy(p, &raw, es); // little-endian: the low bytes
}

uint32_t load_raw(const uint8_t * p, size_t es) {
    uint32_t raw = 0;
    memcpy(&raw, p, es);
    return raw;
}

// ---- layouts --------------------------------------------------------------------------

enum class layout {
    packed,              // a new packed tensor of the shape
    padded,              // rows packed inside, spaced three elements apart
    transposed,          // dimensions 0 and 1 swapped over a packed tensor
    permuted,            // all of 0, 1, 2 moved over a packed tensor
    reshaped,            // destination only: packed, rows of another length
    reshaped_transposed, // destination only: another row length, not contiguous
};

const char * layout_name(layout l) {
    switch (l) {
        case layout::packed: return "packed";
        case layout::padded: return "padded";
        case layout::transposed: return "transposed";
        case layout::permuted: return "permuted";
        case layout::reshaped: return "reshaped";
        case layout::reshaped_transposed: return "reshaped_transposed";
    }
    return "?";
}

using shape = std::array<int64_t, 4>;

vexo_tensor * make_tensor(vexo_context * ctx, vexo_type type, layout l, shape ne) {
    switch (l) {
        case layout::packed:
            return vexo_new_tensor(ctx, type, 4, ne.data());
        case layout::padded:
            return padded_rows(ctx, type, ne, 3);
        case layout::transposed: {
            const int64_t base_ne[4] = { ne[1], ne[0], ne[2], ne[3] };
            return transposed_view(ctx, vexo_new_tensor(ctx, type, 4, base_ne));
        }
        case layout::permuted: {
            // view dimension axes[i] is the base's dimension i
            const std::array<int, 4> axes = { 1, 2, 0, 3 };
            int64_t base_ne[4];
            for (int i = 0; i < 4; ++i) {
                base_ne[i] = ne[axes[i]];
            }
            return permuted_view(ctx, vexo_new_tensor(ctx, type, 4, base_ne), axes);
        }
        case layout::reshaped: {
            const int64_t other[4] = { ne[0] * ne[1], ne[2] * ne[3], 1, 1 };
            return vexo_new_tensor(ctx, type, 4, other);
        }
        case layout::reshaped_transposed: {
            const int64_t base_ne[4] = { ne[2] * ne[3], ne[0] * ne[1], 1, 1 };
            return transposed_view(ctx, vexo_new_tensor(ctx, type, 4, base_ne));
        }
    }
    return nullptr;
}

bool dst_contiguous(layout l) {
    return l == layout::packed || l == layout::reshaped;
}

bool src_packed_inside_rows(layout l) {
    return l == layout::packed || l == layout::padded;
}

// Fills the source with random raw elements and returns them in row-major
// order.
std::vector<uint32_t> fill_source(vexo_tensor * src, std::mt19937 & rng) {
    fill_base(src, 0x5A);
    const size_t es = vexo_type_size(src->type);
    std::vector<uint32_t> raw;
    for_each_block(src, [&](uint8_t * p) {
        const uint32_t r = random_raw(src->type, rng);
        store_raw(p, r, es);
        raw.push_back(r);
    });
    return raw;
}

std::vector<uint32_t> raw_elements(const vexo_tensor * t) {
    const size_t es = vexo_type_size(t->type);
    std::vector<uint32_t> raw;
    for_each_block(t, [&](const uint8_t * p) { raw.push_back(load_raw(p, es)); });
    return raw;
}

::testing::AssertionResult same_raw(const std::vector<uint32_t> & got, const std::vector<uint32_t> & want,
                                    const std::vector<uint32_t> & src) {
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << "element count " << got.size() << ", expected " << want.size();
    }
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] != want[i]) {
            char text[96];
            snprintf(text, sizeof(text), "element %zu: got 0x%x, expected 0x%x (source 0x%x)", i, got[i], want[i], src[i]);
            return ::testing::AssertionFailure() << text;
        }
    }
    return ::testing::AssertionSuccess();
}

struct copy_case {
    vexo_type src_type;
    vexo_type dst_type;
    layout    src_layout;
    layout    dst_layout;
    shape     ne;
};

std::string describe(const copy_case & c) {
    return std::string(vexo_type_name(c.src_type)) + " " + layout_name(c.src_layout) + " -> " +
           vexo_type_name(c.dst_type) + " " + layout_name(c.dst_layout) + " [" + std::to_string(c.ne[0]) + "," +
           std::to_string(c.ne[1]) + "," + std::to_string(c.ne[2]) + "," + std::to_string(c.ne[3]) + "]";
}

// Whether the copy serves the pair in this layout: f16 reaches bf16
// only through whole rows (destination contiguous, source packed inside its
// rows); every other pair of the float types converts in any layout.
bool served(const copy_case & c) {
    if (c.src_type == VEXO_TYPE_F16 && c.dst_type == VEXO_TYPE_BF16) {
        return dst_contiguous(c.dst_layout) && src_packed_inside_rows(c.src_layout);
    }
    return true;
}

const vexo_type kFloatTypes[] = { VEXO_TYPE_F32, VEXO_TYPE_F16, VEXO_TYPE_BF16 };
const layout    kSrcLayouts[] = { layout::packed, layout::padded, layout::transposed, layout::permuted };
const layout    kDstLayouts[] = { layout::packed,     layout::padded,   layout::transposed,
                                  layout::permuted,   layout::reshaped, layout::reshaped_transposed };
// few rows (surplus workers), and an odd 4-D shape whose reshapes carry
// across every destination counter
const shape     kShapes[] = { { 5, 3, 2, 1 }, { 7, 4, 3, 2 } };

// Computes the copy on every thread count into a destination full of a
// marker and checks every element bit for bit and every byte around it.
void check_copy(graph_runner & runner, const copy_case & c, std::mt19937 & rng, vexo_op op = VEXO_OP_CPY) {
    SCOPED_TRACE(describe(c));
    vexo_context_ptr ctx = new_data_context(4 * 1024 * 1024);
    vexo_tensor * src = make_tensor(ctx.get(), c.src_type, c.src_layout, c.ne);
    vexo_tensor * dst = make_tensor(ctx.get(), c.dst_type, c.dst_layout, c.ne);

    vexo_tensor * out;
    if (op == VEXO_OP_CPY) {
        out = vexo_cpy(ctx.get(), src, dst);
    } else {
        // DUP and CONT write into a node of their own
        out = dst;
        dst->op     = op;
        dst->src[0] = src;
    }
    vexo_cgraph * graph = graph_of(ctx.get(), out);

    const std::vector<uint32_t> raw = fill_source(src, rng);
    std::vector<uint32_t> want(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        want[i] = c.src_type == c.dst_type ? raw[i] : ref_narrow(c.dst_type, ref_widen(c.src_type, raw[i]));
    }

    for (int n : thread_counts()) {
        SCOPED_TRACE("threads " + std::to_string(n));
        fill_base(dst, 0xA5);
        ASSERT_EQ(runner.compute(graph, n), VEXO_STATUS_SUCCESS);
        EXPECT_TRUE(same_raw(raw_elements(dst), want, raw));
        EXPECT_TRUE(untouched_outside(dst, 0xA5));
    }
}

// ---- conversions between the float types ------------------------------------------

TEST(CopyConvert, FloatTypePairsInEveryServedLayout) {
    graph_runner runner;
    std::mt19937 rng(1234);
    for (const shape & ne : kShapes) {
        for (vexo_type st : kFloatTypes) {
            for (vexo_type dt : kFloatTypes) {
                if (st == dt) {
                    continue;
                }
                for (layout sl : kSrcLayouts) {
                    for (layout dl : kDstLayouts) {
                        const copy_case c = { st, dt, sl, dl, ne };
                        if (served(c)) {
                            check_copy(runner, c, rng);
                        }
                    }
                }
            }
        }
    }
}

TEST(CopyConvert, WholeRowsReserveScratchForEveryWorker) {
    // f16 -> bf16 stages each row in a per-worker scratch row: long rows on
    // many workers would overlap or overrun if the spacing were wrong
    graph_runner runner;
    std::mt19937 rng(99);
    check_copy(runner, { VEXO_TYPE_F16, VEXO_TYPE_BF16, layout::padded, layout::packed, { 301, 9, 2, 1 } }, rng);
    check_copy(runner, { VEXO_TYPE_F32, VEXO_TYPE_F16, layout::packed, layout::reshaped, { 301, 9, 2, 1 } }, rng);
}

TEST(CopyConvert, DupAndContWriteTheirOwnNode) {
    graph_runner runner;
    std::mt19937 rng(5);
    // a CONT of a transposed matrix is the packed transpose
    check_copy(runner, { VEXO_TYPE_F32, VEXO_TYPE_F32, layout::transposed, layout::packed, { 6, 5, 1, 1 } }, rng,
               VEXO_OP_CONT);
    check_copy(runner, { VEXO_TYPE_F16, VEXO_TYPE_F16, layout::permuted, layout::packed, { 7, 4, 3, 2 } }, rng,
               VEXO_OP_DUP);
}

// ---- same type ----------------------------------------------------------------------

TEST(CopySameType, BytesPassUnchangedInEveryLayout) {
    // every element's bits, NaN payloads and integers alike; the layouts reach
    // the whole-tensor copy, the row copies and both element walks
    graph_runner runner;
    std::mt19937 rng(77);
    const vexo_type types[] = { VEXO_TYPE_F32, VEXO_TYPE_F16, VEXO_TYPE_BF16, VEXO_TYPE_I32, VEXO_TYPE_I16,
                                VEXO_TYPE_I8 };
    for (const shape & ne : kShapes) {
        for (vexo_type t : types) {
            for (layout sl : kSrcLayouts) {
                for (layout dl : kDstLayouts) {
                    check_copy(runner, { t, t, sl, dl, ne }, rng);
                }
            }
        }
    }
}

TEST(CopySameType, CopyOntoItselfLeavesData) {
    graph_runner runner;
    std::mt19937 rng(3);
    vexo_context_ptr ctx = new_data_context();
    vexo_tensor * a = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 33, 5);
    const std::vector<uint32_t> raw = fill_source(a, rng);
    vexo_cgraph * graph = graph_of(ctx.get(), vexo_cpy(ctx.get(), a, a));
    for (int n : thread_counts()) {
        ASSERT_EQ(runner.compute(graph, n), VEXO_STATUS_SUCCESS);
        EXPECT_TRUE(same_raw(raw_elements(a), raw, raw));
    }
}

TEST(CopySameType, BlockTypeRowsCopyWhole) {
    // q8_0: blocks of 32 values in 34 bytes, copied as bytes without a
    // converter: packed tensors, spaced rows, spaced rows into a packed tensor
    graph_runner runner;
    std::mt19937 rng(11);
    const shape ne = { 64, 5, 3, 1 };
    const std::pair<layout, layout> layouts[] = {
        { layout::packed, layout::packed },
        { layout::padded, layout::padded },
        { layout::padded, layout::packed },
        { layout::packed, layout::padded },
        { layout::padded, layout::reshaped },
    };
    for (const auto & l : layouts) {
        SCOPED_TRACE(std::string(layout_name(l.first)) + " -> " + layout_name(l.second));
        vexo_context_ptr ctx = new_data_context();
        vexo_tensor * src = make_tensor(ctx.get(), VEXO_TYPE_Q8_0, l.first, ne);
        vexo_tensor * dst = make_tensor(ctx.get(), VEXO_TYPE_Q8_0, l.second, ne);
        fill_base(src, 0);
        for_each_block(src, [&](uint8_t * p) {
            for (size_t k = 0; k < vexo_type_size(VEXO_TYPE_Q8_0); ++k) {
                p[k] = (uint8_t) rng();
            }
        });
        vexo_cgraph * graph = graph_of(ctx.get(), vexo_cpy(ctx.get(), src, dst));
        for (int n : thread_counts()) {
            fill_base(dst, 0xA5);
            ASSERT_EQ(runner.compute(graph, n), VEXO_STATUS_SUCCESS);
            EXPECT_TRUE(same_bytes(bytes_of(dst), bytes_of(src), vexo_type_size(VEXO_TYPE_Q8_0)));
            EXPECT_TRUE(untouched_outside(dst, 0xA5));
        }
    }
}

// ---- converter-backed sources into f32 ------------------------------------------------

// Runs a forward computation as nth workers one after another (it meets no
// barrier), each with its own index.
void run_workers(void (*forward)(const vexo_compute_params *, vexo_tensor *), vexo_tensor * dst, int nth) {
    for (int ith = 0; ith < nth; ++ith) {
        const vexo_compute_params params = { ith, nth, 0, nullptr, nullptr, false };
        forward(&params, dst);
    }
}

TEST(CopyToF32, RowsThroughTheSourceTypesConverter) {
    // the path a quantized KV cache's shift takes, exercised with the types
    // whose converters exist: packed and spaced source rows into a packed
    // tensor of another shape and into spaced rows of the same length
    std::mt19937 rng(21);
    const std::pair<layout, layout> layouts[] = {
        { layout::packed, layout::packed },
        { layout::padded, layout::reshaped },
        { layout::padded, layout::padded },
        { layout::packed, layout::padded },
    };
    for (vexo_type st : { VEXO_TYPE_F16, VEXO_TYPE_BF16 }) {
        for (const auto & l : layouts) {
            for (int nth : { 1, 2, 3, 8 }) {
                const copy_case c = { st, VEXO_TYPE_F32, l.first, l.second, { 7, 4, 3, 2 } };
                SCOPED_TRACE(describe(c) + " workers " + std::to_string(nth));
                vexo_context_ptr ctx = new_data_context();
                vexo_tensor * src = make_tensor(ctx.get(), st, l.first, c.ne);
                vexo_tensor * dst = make_tensor(ctx.get(), VEXO_TYPE_F32, l.second, c.ne);
                vexo_tensor * node = vexo_cpy(ctx.get(), src, dst);
                const std::vector<uint32_t> raw = fill_source(src, rng);
                fill_base(dst, 0xA5);
                run_workers(vexo_compute_forward_dup_to_f32, node, nth);
                std::vector<uint32_t> want;
                for (uint32_t r : raw) {
                    want.push_back(ref_widen(st, r));
                }
                EXPECT_TRUE(same_raw(raw_elements(dst), want, raw));
                EXPECT_TRUE(untouched_outside(dst, 0xA5));
            }
        }
    }
}

TEST(CopyToF32, BlockTypeWithAConverterMatchesIt) {
    // the copy of a block type into f32 is its converter row by row, for every
    // block type that has converters both ways (all but the lattice types)
    std::vector<vexo_type> types;
    for (int i = 0; i < VEXO_TYPE_COUNT; ++i) {
        const vexo_type t = (vexo_type) i;
        if (vexo_type_size(t) != 0 && vexo_is_quantized(t) && vexo_get_type_traits(t)->to_float != nullptr &&
            vexo_get_type_traits(t)->from_float_ref != nullptr) {
            types.push_back(t);
        }
    }
    EXPECT_EQ(types.size(), 14u) << "q4_0 to q8_0, q2_K to q6_K, tq1_0, tq2_0, iq4_nl and iq4_xs";
    std::mt19937 rng(8);
    for (vexo_type t : types) {
        const vexo_to_float_t to_float = vexo_get_type_traits(t)->to_float;
        if (!to_float) {
            continue;
        }
        SCOPED_TRACE(vexo_type_name(t));
        const int64_t blck = vexo_blck_size(t);
        vexo_context_ptr ctx = new_data_context();
        vexo_tensor * src = padded_rows(ctx.get(), t, { 2 * blck, 3, 2, 1 }, 1);
        vexo_tensor * dst = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 2 * blck * 3, 2);
        // real blocks: quantized from floats by the type's own reference converter
        std::vector<float> row(2 * blck);
        for (int64_t i2 = 0; i2 < 2; ++i2) {
            for (int64_t i1 = 0; i1 < 3; ++i1) {
                for (float & v : row) {
                    v = std::uniform_real_distribution<float>(-2, 2)(rng);
                }
                ASSERT_NE(vexo_get_type_traits(t)->from_float_ref, nullptr);
                vexo_get_type_traits(t)->from_float_ref(row.data(), element_ptr(src, 0, i1, i2, 0), 2 * blck);
            }
        }
        run_workers(vexo_compute_forward_dup, vexo_cpy(ctx.get(), src, dst), 3);
        for (int64_t i2 = 0; i2 < 2; ++i2) {
            for (int64_t i1 = 0; i1 < 3; ++i1) {
                to_float(element_ptr(src, 0, i1, i2, 0), row.data(), 2 * blck);
                const float * got = (const float *) dst->data + (i2 * 3 + i1) * 2 * blck;
                EXPECT_EQ(0, memcmp(got, row.data(), row.size() * sizeof(float)));
            }
        }
    }
}

// ---- refusals -----------------------------------------------------------------------

vexo_tensor * cpy_of(vexo_context * ctx, vexo_type st, layout sl, vexo_type dt, layout dl, shape ne = { 32, 3, 2, 1 }) {
    vexo_tensor * src = make_tensor(ctx, st, sl, ne);
    vexo_tensor * dst = make_tensor(ctx, dt, dl, ne);
    fill_base(src, 0);
    return vexo_cpy(ctx, src, dst);
}

TEST(CopyRefused, PairsAndLayoutsWithoutAConversion) {
    std::vector<fatal_case> cases = {
        { "f16 -> bf16, destination not contiguous",
          [](vexo_context * ctx) { return cpy_of(ctx, VEXO_TYPE_F16, layout::packed, VEXO_TYPE_BF16, layout::padded); } },
        { "f16 -> bf16, source not packed inside rows",
          [](vexo_context * ctx) {
              return cpy_of(ctx, VEXO_TYPE_F16, layout::transposed, VEXO_TYPE_BF16, layout::packed);
          } },
        { "f32 -> i32",
          [](vexo_context * ctx) { return cpy_of(ctx, VEXO_TYPE_F32, layout::packed, VEXO_TYPE_I32, layout::packed); } },
        { "f16 -> i16",
          [](vexo_context * ctx) { return cpy_of(ctx, VEXO_TYPE_F16, layout::packed, VEXO_TYPE_I16, layout::packed); } },
        { "bf16 -> f64",
          [](vexo_context * ctx) { return cpy_of(ctx, VEXO_TYPE_BF16, layout::packed, VEXO_TYPE_F64, layout::packed); } },
        { "i32 -> f32: an integer source has no converter",
          [](vexo_context * ctx) { return cpy_of(ctx, VEXO_TYPE_I32, layout::packed, VEXO_TYPE_F32, layout::packed); } },
        { "f16 -> f32 through the converter path, source not packed inside rows",
          [](vexo_context * ctx) {
              // the converter path is chosen by DUP only for other source
              // types; called directly it must refuse what it cannot walk
              vexo_tensor * node = cpy_of(ctx, VEXO_TYPE_F16, layout::transposed, VEXO_TYPE_F32, layout::packed);
              run_workers(vexo_compute_forward_dup_to_f32, node, 1);
              return node;
          } },
        { "f16 -> f32 through the converter path, destination rows of another length",
          [](vexo_context * ctx) {
              vexo_tensor * node = cpy_of(ctx, VEXO_TYPE_F16, layout::packed, VEXO_TYPE_F32, layout::reshaped_transposed);
              run_workers(vexo_compute_forward_dup_to_f32, node, 1);
              return node;
          } },
        { "bf16 -> f16 through the converter path: only f32 destinations",
          [](vexo_context * ctx) {
              vexo_tensor * node = cpy_of(ctx, VEXO_TYPE_BF16, layout::packed, VEXO_TYPE_F16, layout::packed);
              run_workers(vexo_compute_forward_dup_to_f32, node, 1);
              return node;
          } },
        { "q8_0 element by element: a block has no elements to walk",
          [](vexo_context * ctx) {
              // rows of another length into spaced rows: no whole-row copy applies
              vexo_tensor * src = vexo_new_tensor_2d(ctx, VEXO_TYPE_Q8_0, 64, 2);
              vexo_tensor * dst = padded_rows(ctx, VEXO_TYPE_Q8_0, { 32, 4, 1, 1 }, 1);
              fill_base(src, 0);
              return vexo_cpy(ctx, src, dst);
          } },
    };

    // quantized types whose converter slots are still empty: refused, never
    // called through a NULL slot
    for (vexo_type q : { VEXO_TYPE_Q4_0, VEXO_TYPE_Q8_0, VEXO_TYPE_Q4_K, VEXO_TYPE_IQ2_XXS }) {
        const std::string name = vexo_type_name(q);
        if (!vexo_get_type_traits_cpu(q)->from_float) {
            for (vexo_type st : kFloatTypes) {
                cases.push_back({ std::string(vexo_type_name(st)) + " -> " + name + " without a quantizer",
                                  [st, q](vexo_context * ctx) {
                                      return cpy_of(ctx, st, layout::packed, q, layout::packed, { 256, 2, 1, 1 });
                                  } });
            }
        }
        if (!vexo_get_type_traits(q)->to_float) {
            cases.push_back({ name + " -> f32 without a converter", [q](vexo_context * ctx) {
                                 return cpy_of(ctx, q, layout::packed, VEXO_TYPE_F32, layout::packed, { 256, 2, 1, 1 });
                             } });
        }
    }
    expect_fatal_cases(cases, fatal_error_in("ops-copy.cpp"));
}

TEST(CopyRefused, ElementCountsMustAgree) {
    EXPECT_DEATH(
        {
            vexo_test::no_debugger();
            vexo_context_ptr ctx = new_data_context();
            vexo_tensor * src = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, 6);
            vexo_tensor * dst = node(ctx.get(), VEXO_OP_DUP, VEXO_TYPE_F32, { 8 }, { src });
            run_workers(vexo_compute_forward_dup, dst, 1);
        },
        assert_regex("vexo_nelements(dst) == vexo_nelements(src0)"));
}

TEST(CopyRefused, CountsBeyondThe32BitSplit) {
    // 2^31 elements: the row and block split is 32-bit arithmetic. Metadata
    // only: the check comes before any data is touched.
    EXPECT_DEATH(
        {
            vexo_test::no_debugger();
            vexo_context_ptr ctx = new_meta_context();
            vexo_tensor * src = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F16, 65536, 32768);
            vexo_tensor * dst = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 65536, 32768);
            run_workers(vexo_compute_forward_dup, vexo_cpy(ctx.get(), src, dst), 1);
        },
        assert_regex("vexo_nelements(src0) <= INT32_MAX"));
}

} // namespace
