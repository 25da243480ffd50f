// Matrix products and dot products of the CPU engine: the f32/f16/bf16 dot
// kernels and their block forms against a scalar replica of the fixed
// accumulator layout and reduction tree, and MUL_MAT, MUL_MAT_ID and OUT_PROD
// computed through the graph planner on pools of several threads, bit for bit
// against references written here and close to plain double-precision sums.
#include "cpu-test-util.h"
#include "vexo-cpu/ops-index.h"
#include "vexo-cpu/vec.h"
#include "vexo-cpp.h"
#include "vexo-cpu.h"
#include "vexo-impl.h"
#include "vexo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- computing through the planner on a pool ---------------------------------------

struct threadpool_deleter {
    void operator()(vexo_threadpool * tp) const { vexo_threadpool_free(tp); }
};
using threadpool_ptr = std::unique_ptr<vexo_threadpool, threadpool_deleter>;

// Plans and computes the graph on a pool of n_threads made for it (one pool
// at a time, so a test never runs more threads than it asks for).
vexo_status compute_graph(vexo_cgraph * graph, int n_threads) {
    vexo_threadpool_params params = vexo_threadpool_params_default(n_threads);
    threadpool_ptr pool(vexo_threadpool_new(&params));
    EXPECT_NE(pool, nullptr);
    vexo_cplan plan = vexo_graph_plan(graph, n_threads, pool.get());
    // every node here shares its work among all threads
    EXPECT_EQ(plan.n_threads, n_threads);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    return vexo_graph_compute(graph, &plan);
}

// ---- helpers ----------------------------------------------------------------------

// Thread counts to compare: 1 up to the machine's cores, at most 8.
std::vector<int> thread_counts() {
    const int cores = std::max(1, (int) std::thread::hardware_concurrency());
    std::vector<int> counts;
    for (int n = 1; n <= std::min(cores, 8); ++n) {
        counts.push_back(n);
    }
    return counts;
}

uint32_t bits_of(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

// Same bits, or both NaN (NaN payloads depend on operand order, which the
// kernels do not fix).
::testing::AssertionResult same_float(float expected, float actual) {
    if (bits_of(expected) == bits_of(actual) || (std::isnan(expected) && std::isnan(actual))) {
        return ::testing::AssertionSuccess();
    }
    char text[128];
    snprintf(text, sizeof(text), "expected %a (0x%08x), got %a (0x%08x)", expected, bits_of(expected), actual, bits_of(actual));
    return ::testing::AssertionFailure() << text;
}

// Exact widening of one element of a float type.
float widen(vexo_type type, const void * p) {
    switch (type) {
        case VEXO_TYPE_F32:  return *(const float *) p;
        case VEXO_TYPE_F16:  return vexo_compute_fp16_to_fp32(*(const vexo_fp16_t *) p);
        case VEXO_TYPE_BF16: return vexo_compute_bf16_to_fp32(*(const vexo_bf16_t *) p);
        default: ADD_FAILURE() << "no widening for " << vexo_type_name(type); return 0;
    }
}

// Stores v rounded to the type (nearest even) at p.
void narrow(vexo_type type, float v, void * p) {
    switch (type) {
        case VEXO_TYPE_F32:  *(float *) p = v; break;
        case VEXO_TYPE_F16:  *(vexo_fp16_t *) p = vexo_compute_fp32_to_fp16(v); break;
        case VEXO_TYPE_BF16: *(vexo_bf16_t *) p = vexo_compute_fp32_to_bf16(v); break;
        default: ADD_FAILURE() << "no narrowing for " << vexo_type_name(type); break;
    }
}

// The value v takes once stored in the type.
float round_to(vexo_type type, float v) {
    alignas(4) unsigned char buf[4];
    narrow(type, v, buf);
    return widen(type, buf);
}

// ---- scalar references of the dot products --------------------------------------

// Eight accumulators of four lanes over whole groups of 32, folded by the
// fixed tree; x and y are already widened.
float ref_tree(const float * x, const float * y, int np) {
    float acc[8][4] = {};
    for (int g = 0; g < np; g += 32) {
        for (int j = 0; j < 8; ++j) {
            for (int l = 0; l < 4; ++l) {
                const float p = x[g + 4*j + l]*y[g + 4*j + l];
                acc[j][l] = acc[j][l] + p;
            }
        }
    }
    float c[4];
    for (int l = 0; l < 4; ++l) {
        const float a0 = acc[0][l] + acc[4][l];
        const float a1 = acc[1][l] + acc[5][l];
        const float a2 = acc[2][l] + acc[6][l];
        const float a3 = acc[3][l] + acc[7][l];
        const float b0 = a0 + a2;
        const float b1 = a1 + a3;
        c[l] = b0 + b1;
    }
    const float lo = c[0] + c[1];
    const float hi = c[2] + c[3];
    return lo + hi;
}

// The dot product of two widened rows as the kernel of `type` forms it.
float ref_dot(vexo_type type, const float * x, const float * y, int n) {
    const int np = n - n % 32;
    switch (type) {
        case VEXO_TYPE_F32: {
            float sum = ref_tree(x, y, np);
            for (int i = np; i < n; ++i) {
                const float p = x[i]*y[i];
                sum = sum + p;
            }
            return sum;
        }
        case VEXO_TYPE_F16: {
            double sum = (double) ref_tree(x, y, np);
            for (int i = np; i < n; ++i) {
                const float p = x[i]*y[i];
                sum = sum + (double) p;
            }
            return (float) sum;
        }
        case VEXO_TYPE_BF16: {
            double sum = 0.0;
            for (int i = 0; i < n; ++i) {
                const float p = x[i]*y[i];
                sum = sum + (double) p;
            }
            return (float) sum;
        }
        default:
            ADD_FAILURE();
            return 0;
    }
}

// The plain double-precision product and the sum of magnitudes that bounds
// its rounding errors.
struct exact_dot {
    double value = 0;
    double magnitude = 0;
};

exact_dot exact(const float * x, const float * y, int n) {
    exact_dot d;
    for (int i = 0; i < n; ++i) {
        d.value     += (double) x[i]*(double) y[i];
        d.magnitude += std::fabs((double) x[i]*(double) y[i]);
    }
    return d;
}

// Relative error allowed against the double sum (of the widened operands):
// single-precision sums of up to a few thousand terms.
double dot_tolerance(int n) {
    return (n/32 + 40)*std::ldexp(1.0, -24);
}

std::vector<float> random_floats(std::mt19937 & rng, size_t n, float lo = -1.0f, float hi = 1.0f) {
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (auto & x : v) {
        x = dist(rng);
    }
    return v;
}

// Rows of a type, kept both as stored bytes and as their widened values.
struct typed_row {
    std::vector<unsigned char> bytes;
    std::vector<float>         values;
};

typed_row make_row(vexo_type type, const std::vector<float> & src) {
    typed_row row;
    const size_t ts = vexo_type_size(type);
    row.bytes.resize(src.size()*ts + 16);
    row.values.resize(src.size());
    for (size_t i = 0; i < src.size(); ++i) {
        narrow(type, src[i], row.bytes.data() + i*ts);
        row.values[i] = widen(type, row.bytes.data() + i*ts);
    }
    return row;
}

float kernel_dot(vexo_type type, int n, const void * x, const void * y) {
    float s = NAN;
    vexo_get_type_traits_cpu(type)->vec_dot(n, &s, 0, x, 0, y, 0, 1);
    return s;
}

const vexo_type float_types[] = { VEXO_TYPE_F32, VEXO_TYPE_F16, VEXO_TYPE_BF16 };

// The kernels read the half-precision table, which the engine's one-time
// initialisation fills.
const bool engine_ready = [] {
    vexo_cpu_init();
    return true;
}();

// ---- dot products -----------------------------------------------------------------

// Lengths around the group size and the block segments, with and without tails.
const int dot_lengths[] = { 0, 1, 3, 7, 31, 32, 33, 35, 63, 64, 65, 100, 255, 256, 257, 511, 1000, 4096 + 13 };

TEST(VecDot, MatchesScalarReferenceBitForBit) {
    std::mt19937 rng(1234);
    for (vexo_type type : float_types) {
        for (int n : dot_lengths) {
            // mixed magnitudes make every change of summation order visible
            std::vector<float> xs = random_floats(rng, n), ys = random_floats(rng, n);
            for (int i = 0; i < n; i += 5) {
                xs[i] *= 1024.0f;
            }
            const typed_row x = make_row(type, xs), y = make_row(type, ys);
            const float expected = ref_dot(type, x.values.data(), y.values.data(), n);
            const float got = kernel_dot(type, n, x.bytes.data(), y.bytes.data());
            EXPECT_TRUE(same_float(expected, got)) << vexo_type_name(type) << " n=" << n;

            const exact_dot d = exact(x.values.data(), y.values.data(), n);
            EXPECT_LE(std::fabs(got - d.value), dot_tolerance(n)*d.magnitude + 1e-30)
                << vexo_type_name(type) << " n=" << n;
        }
    }
}

// The reference itself must tell the fixed order from a plain running sum,
// or the test above could not catch a kernel that sums in another order.
TEST(VecDot, ReferenceTellsTheTreeFromARunningSum) {
    std::mt19937 rng(99);
    int differ = 0;
    for (int trial = 0; trial < 20; ++trial) {
        const int n = 96 + 5;
        std::vector<float> x = random_floats(rng, n, -100.0f, 100.0f), y = random_floats(rng, n);
        float running = 0;
        for (int i = 0; i < n; ++i) {
            running = running + x[i]*y[i];
        }
        differ += bits_of(running) != bits_of(ref_dot(VEXO_TYPE_F32, x.data(), y.data(), n));
    }
    EXPECT_GT(differ, 5);
}

// The elements after the last whole group of 32 are added one by one after
// the tree, in single precision for f32 and in double precision for f16: with
// 1 in the tree and three tails of 2^-24, f32 rounds back to 1 after every
// addition, while f16 keeps 1 + 3 * 2^-24 and rounds it once, to 1 + 2^-22.
TEST(VecDot, TailPrecision) {
    std::vector<float> x(35, 0.0f), y(35, 1.0f);
    x[1] = 1.0f;
    x[32] = x[33] = x[34] = std::ldexp(1.0f, -24);
    const float expected[] = { 1.0f, 1.0f + std::ldexp(1.0f, -22) };
    const vexo_type types[] = { VEXO_TYPE_F32, VEXO_TYPE_F16 };
    for (int t = 0; t < 2; ++t) {
        const typed_row xr = make_row(types[t], x), yr = make_row(types[t], y);
        const float got = kernel_dot(types[t], 35, xr.bytes.data(), yr.bytes.data());
        EXPECT_TRUE(same_float(expected[t], got)) << vexo_type_name(types[t]);
        EXPECT_TRUE(same_float(ref_dot(types[t], xr.values.data(), yr.values.data(), 35), got));
    }
}

TEST(VecDot, Bf16OfNothingIsZero) {
    vexo_bf16_t x[1] = { { 0x3f80 } }, y[1] = { { 0x3f80 } };
    for (int n : { 0, -3 }) {
        float s = 123.0f;
        vexo_vec_dot_bf16(n, &s, 0, x, 0, y, 0, 1);
        EXPECT_EQ(bits_of(s), 0u);
    }
}

// Every half-precision pattern (subnormals, infinities and NaNs) goes through
// the kernel's widening and must give the conversion table's value.
TEST(VecDot, F16WidensEveryPatternExactly) {
    std::mt19937 rng(7);
    std::vector<vexo_fp16_t> x(1 << 16), y(1 << 16);
    for (uint32_t i = 0; i < (1u << 16); ++i) {
        x[i] = (vexo_fp16_t) i;
    }
    std::shuffle(x.begin(), x.end(), rng);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    for (auto & v : y) {
        v = vexo_compute_fp32_to_fp16(dist(rng));
    }
    std::vector<float> xf(x.size()), yf(y.size());
    for (size_t i = 0; i < x.size(); ++i) {
        xf[i] = vexo_compute_fp16_to_fp32(x[i]);
        yf[i] = vexo_compute_fp16_to_fp32(y[i]);
    }
    // one element at a time against ones: the result is the widened value itself
    const vexo_fp16_t one = vexo_compute_fp32_to_fp16(1.0f);
    std::vector<vexo_fp16_t> ones(32, one), probe(32, 0);
    for (uint32_t i = 0; i < (1u << 16); ++i) {
        probe[5] = (vexo_fp16_t) i;
        const float got = kernel_dot(VEXO_TYPE_F16, 32, probe.data(), ones.data());
        const float expected = (0.0f + vexo_compute_fp16_to_fp32((vexo_fp16_t) i)) + 0.0f;
        ASSERT_TRUE(same_float(expected, got)) << "pattern " << i;
    }
    // and in whole products, 64 patterns at a time
    for (size_t i = 0; i < x.size(); i += 64) {
        const float got = kernel_dot(VEXO_TYPE_F16, 64, x.data() + i, y.data() + i);
        ASSERT_TRUE(same_float(ref_dot(VEXO_TYPE_F16, xf.data() + i, yf.data() + i, 64), got)) << "block " << i;
    }
}

// The block forms give every (row, column) pair the bits of one kernel call.
TEST(VecDot, BlockFormsMatchTheKernel) {
    std::mt19937 rng(42);
    const vexo_vec_dot_block_t blocks[] = { vexo_vec_dot_f32_block, vexo_vec_dot_f16_block, vexo_vec_dot_bf16_block };
    // around the segment lengths of the block forms (256, and 4096 for one column)
    const int lengths[] = { 1, 31, 64, 95, 256, 300, 777, 4096 + 40 };
    const int shapes[][2] = { { 1, 1 }, { 16, 1 }, { 1, 16 }, { 16, 16 }, { 7, 3 }, { 9, 13 }, { 15, 2 }, { 8, 5 } };
    for (int t = 0; t < 3; ++t) {
        const vexo_type type = float_types[t];
        EXPECT_EQ(vexo_vec_dot_block_of(vexo_get_type_traits_cpu(type)->vec_dot), blocks[t]);
        const size_t ts = vexo_type_size(type);
        for (int n : lengths) {
            // rows padded by 3 elements so that they are not aligned
            const size_t bx = (n + 3)*ts;
            const typed_row x = make_row(type, random_floats(rng, 16*(n + 3)));
            std::vector<typed_row> cols;
            for (int c = 0; c < 16; ++c) {
                cols.push_back(make_row(type, random_floats(rng, n)));
            }
            const void * ys[16];
            for (int c = 0; c < 16; ++c) {
                ys[c] = cols[c].bytes.data();
            }
            for (const auto & shape : shapes) {
                const int nr = shape[0], nc = shape[1];
                std::vector<float> s(16*16, NAN);
                blocks[t](n, s.data(), x.bytes.data(), bx, nr, ys, nc);
                for (int c = 0; c < nc; ++c) {
                    for (int r = 0; r < nr; ++r) {
                        const float expected = kernel_dot(type, n, x.bytes.data() + r*bx, ys[c]);
                        ASSERT_TRUE(same_float(expected, s[c*16 + r]))
                            << vexo_type_name(type) << " n=" << n << " nr=" << nr << " nc=" << nc << " r=" << r << " c=" << c;
                    }
                }
            }
        }
    }
}

// The f16 block forms widen rows and columns their own way (rows scaled down,
// columns up, into buffers): every finite half pattern (subnormals and the
// largest values included), in rows and in columns, must give the kernel's
// bits, and so must infinities and NaNs one at a time.
TEST(VecDot, F16BlockFormsKeepEveryPattern) {
    std::mt19937 rng(11);
    std::vector<vexo_fp16_t> finite;
    for (uint32_t h = 0; h < (1u << 16); ++h) {
        if ((h & 0x7C00) != 0x7C00) {
            finite.push_back((vexo_fp16_t) h);
        }
    }
    const int n = 4096 + 7;
    std::vector<vexo_fp16_t> x(16*n), y(16*n);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = finite[i % finite.size()];
        y[i] = finite[(i*40503u) % finite.size()];
    }
    std::shuffle(x.begin(), x.end(), rng);
    std::shuffle(y.begin(), y.end(), rng);
    const void * ys[16];
    for (int c = 0; c < 16; ++c) {
        ys[c] = y.data() + c*n;
    }
    for (int nc : { 1, 16 }) {
        std::vector<float> s(16*16, 0.0f);
        vexo_vec_dot_f16_block(n, s.data(), x.data(), n*sizeof(vexo_fp16_t), 16, ys, nc);
        for (int c = 0; c < nc; ++c) {
            for (int r = 0; r < 16; ++r) {
                const float expected = kernel_dot(VEXO_TYPE_F16, n, x.data() + r*n, ys[c]);
                ASSERT_TRUE(same_float(expected, s[c*16 + r])) << "nc=" << nc << " r=" << r << " c=" << c;
            }
        }
    }
    // single special values in short rows, against ones and the largest half
    const vexo_fp16_t specials[] = { 0x0000, 0x8000, 0x0001, 0x8001, 0x03FF, 0x0400, 0x7BFF, 0xFBFF, 0x7C00, 0xFC00, 0x7C01, 0x7E00, 0xFE00 };
    const vexo_fp16_t one = vexo_compute_fp32_to_fp16(1.0f), big = vexo_compute_fp32_to_fp16(65504.0f);
    for (vexo_fp16_t v : specials) {
        for (vexo_fp16_t w : { one, big }) {
            std::vector<vexo_fp16_t> row(32, 0), col(2*32, w);
            row[3] = v;
            const void * cols[2] = { col.data(), col.data() + 32 };
            for (int nc : { 1, 2 }) {
                float out[16*16];
                vexo_vec_dot_f16_block(32, out, row.data(), 0, 1, cols, nc);
                const float expected = kernel_dot(VEXO_TYPE_F16, 32, row.data(), col.data());
                EXPECT_TRUE(same_float(expected, out[0])) << std::hex << "pattern 0x" << v << " times 0x" << w;
            }
        }
    }
}

// The block forms of every vector path the processor has, over every shape
// of block the tiles of several rows and columns leave tails in (1 to 16 rows
// and columns, lengths with and without a tail of fewer than 32 elements and
// across the segments): each result has the bits of the scalar tree on its
// own row and column.
TEST(VecDot, BlockFormsOfEveryPathFollowTheScalarTree) {
    std::mt19937 rng(7);
    const int rows[] = { 1, 2, 3, 4, 5, 7, 15, 16 };
    const int cols[] = { 1, 2, 3, 4, 5, 6, 7, 8, 13, 16 };
    const int lengths[] = { 1, 31, 33, 256 + 17, 1024 + 64, 2048 + 32 + 5 };
    for (int p = 0; p < VEXO_VEC_PATH_COUNT; ++p) {
        const vexo_vec_kernels * k = vexo_vec_kernels_of((vexo_vec_path) p);
        if (k == nullptr) {
            continue;
        }
        for (vexo_type type : { VEXO_TYPE_F32, VEXO_TYPE_F16 }) {
            const vexo_vec_dot_block_t block = type == VEXO_TYPE_F32 ? k->block_f32 : k->block_f16;
            const size_t ts = vexo_type_size(type);
            for (int n : lengths) {
                // magnitudes over several binades, so that another order of the sums shows in the bits
                std::vector<float> src = random_floats(rng, (size_t) 16*(n + 5));
                for (size_t i = 0; i < src.size(); ++i) {
                    src[i] = std::ldexp(src[i], (int) (i % 13) - 6);
                }
                const typed_row x = make_row(type, src); // 16 rows of n + 5 elements
                std::vector<typed_row> ycols;
                const void * ys[16];
                for (int c = 0; c < 16; ++c) {
                    ycols.push_back(make_row(type, random_floats(rng, n)));
                    ys[c] = ycols.back().bytes.data();
                }
                const size_t bx = (n + 5)*ts;
                const vexo_vec_prepared * prepared = type == VEXO_TYPE_F32 ? k->prepared_f32 : k->prepared_f16;
                const size_t floats = prepared != nullptr ? prepared->floats(n) : 0;
                std::vector<float> buf(2*floats + 8);
                float * ready = buf.data() + (8 - ((uintptr_t) buf.data()/sizeof(float)) % 8) % 8;
                float * xready = ready + floats;
                for (int nr : rows) {
                    const void * last_rows[16];
                    for (int r = 0; r < nr; ++r) {
                        last_rows[r] = x.bytes.data() + (16 - nr + r)*bx;
                    }
                    for (int nc : cols) {
                        std::vector<float> s(16*16, NAN);
                        block(n, s.data(), x.bytes.data(), bx, nr, ys, nc);
                        // the prepared form: the columns laid out once, then the first
                        // nr rows and the last nr rows against them, the last ones
                        // laid out too, against the columns laid out and as they are
                        std::vector<float> first(16*16, NAN), last(16*16, NAN), both(16*16, NAN), rows_only(16*16, NAN);
                        if (floats > 0) {
                            prepared->prepare(n, ys, nc, ready);
                            prepared->prepare(n, last_rows, nr, xready);
                            prepared->block(n, first.data(), x.bytes.data(), bx, nr, nullptr, ready, ys, nc);
                            prepared->block(n, last.data(), x.bytes.data() + (16 - nr)*bx, bx, nr, nullptr, ready, ys, nc);
                            prepared->block(n, both.data(), x.bytes.data() + (16 - nr)*bx, bx, nr, xready, ready, ys, nc);
                            prepared->block(n, rows_only.data(), x.bytes.data() + (16 - nr)*bx, bx, nr, xready, nullptr, ys, nc);
                        }
                        for (int c = 0; c < nc; ++c) {
                            for (int r = 0; r < nr; ++r) {
                                const float expected = ref_dot(type, x.values.data() + r*(n + 5), ycols[c].values.data(), n);
                                ASSERT_TRUE(same_float(expected, s[c*16 + r]))
                                    << vexo_vec_path_name((vexo_vec_path) p) << " " << vexo_type_name(type) << " n=" << n
                                    << " block " << nr << "x" << nc << " at row " << r << " column " << c;
                                if (floats == 0) {
                                    continue;
                                }
                                const float expected_last =
                                    ref_dot(type, x.values.data() + (16 - nr + r)*(n + 5), ycols[c].values.data(), n);
                                ASSERT_TRUE(same_float(expected, first[c*16 + r]) && same_float(expected_last, last[c*16 + r]) &&
                                            same_float(expected_last, both[c*16 + r]) &&
                                            same_float(expected_last, rows_only[c*16 + r]))
                                    << vexo_vec_path_name((vexo_vec_path) p) << " prepared " << vexo_type_name(type)
                                    << " n=" << n << " block " << nr << "x" << nc << " at row " << r << " column " << c;
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(VecMad, RoundsProductThenSum) {
    std::mt19937 rng(5);
    for (int n : { 0, 1, 7, 8, 9, 33 }) {
        std::vector<float> x = random_floats(rng, n), y = random_floats(rng, n);
        std::vector<float> expected(y);
        const float v = 0.3f;
        for (int i = 0; i < n; ++i) {
            const float p = x[i]*v;
            expected[i] = expected[i] + p;
        }
        vexo_vec_mad_f32(n, y.data(), x.data(), v);
        for (int i = 0; i < n; ++i) {
            EXPECT_TRUE(same_float(expected[i], y[i])) << "n=" << n << " i=" << i;
        }
    }
}

// ---- graphs of one product ----------------------------------------------------------

// A context big enough for the tensors of one test.
vexo_context_ptr new_context(size_t data_bytes) {
    return vexo_context_ptr(vexo_init({ data_bytes + 64*vexo_tensor_overhead() + (1 << 20), nullptr, false }));
}

// Fills a tensor of a float type with uniform values in [-1, 1), through its strides.
void fill_random(vexo_tensor * t, std::mt19937 & rng) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
    for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
    for (int64_t i1 = 0; i1 < t->ne[1]; ++i1)
    for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
        narrow(t->type, dist(rng), (char *) t->data + i0*t->nb[0] + i1*t->nb[1] + i2*t->nb[2] + i3*t->nb[3]);
    }
}

const void * element(const vexo_tensor * t, int64_t i0, int64_t i1, int64_t i2 = 0, int64_t i3 = 0) {
    return (const char *) t->data + i0*t->nb[0] + i1*t->nb[1] + i2*t->nb[2] + i3*t->nb[3];
}

float value(const vexo_tensor * t, int64_t i0, int64_t i1, int64_t i2 = 0, int64_t i3 = 0) {
    return widen(t->type, element(t, i0, i1, i2, i3));
}

// A tensor of sizes ne whose dimensions 1 and 2 are swapped in memory: the
// permuted view of a packed [ne0, ne2, ne1, ne3] tensor, so rows stay packed
// while nb[1] > nb[2].
vexo_tensor * new_permuted_4d(vexo_context * ctx, vexo_type type, const int64_t ne[4]) {
    vexo_tensor * store = vexo_new_tensor_4d(ctx, type, ne[0], ne[2], ne[1], ne[3]);
    return vexo_permute(ctx, store, 0, 2, 1, 3);
}

// An OUT_PROD node [a.ne0, b.ne0, a.ne2, a.ne3]: the tensor library has no
// constructor for it yet.
vexo_tensor * new_out_prod(vexo_context * ctx, vexo_tensor * a, vexo_tensor * b) {
    vexo_tensor * t = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, a->ne[0], b->ne[0], a->ne[2], a->ne[3]);
    t->op = VEXO_OP_OUT_PROD;
    t->src[0] = a;
    t->src[1] = b;
    return t;
}

void fill_nan(vexo_tensor * t) {
    std::fill_n((float *) t->data, vexo_nelements(t), NAN);
}

// Computes the graph of node on n_threads workers after poisoning the result.
void compute(vexo_context * ctx, vexo_tensor * node, int n_threads) {
    vexo_cgraph * graph = vexo_new_graph(ctx);
    vexo_build_forward_expand(graph, node);
    fill_nan(node);
    ASSERT_EQ(compute_graph(graph, n_threads), VEXO_STATUS_SUCCESS);
}

// The activation column as the kernel sees it: read as f32 (or as stored,
// when it already has the kernel's type) and rounded to the kernel's type.
std::vector<float> kernel_column(const vexo_tensor * b, vexo_type vec_dot_type, int64_t i1, int64_t i2, int64_t i3) {
    std::vector<float> col(b->ne[0]);
    for (int64_t k = 0; k < b->ne[0]; ++k) {
        const float v = value(b, k, i1, i2, i3);
        col[k] = b->type == vec_dot_type ? v : round_to(vec_dot_type, v);
    }
    return col;
}

std::vector<float> weight_row(const vexo_tensor * a, int64_t i1, int64_t i2, int64_t i3 = 0) {
    std::vector<float> row(a->ne[0]);
    for (int64_t k = 0; k < a->ne[0]; ++k) {
        row[k] = value(a, k, i1, i2, i3);
    }
    return row;
}

// Relative error of the activations once rounded to the kernel's type.
double conversion_tolerance(vexo_type type) {
    switch (type) {
        case VEXO_TYPE_F16:  return std::ldexp(1.0, -11);
        case VEXO_TYPE_BF16: return std::ldexp(1.0, -8);
        default:             return 0;
    }
}

// Checks every output of a product: bit for bit against the expected value,
// and within tolerance of the double-precision sum of the weights times the
// activations as given.
struct output_check {
    std::vector<float>  expected;
    std::vector<double> in_double;
    std::vector<double> bound;

    void add(vexo_type type, const std::vector<float> & x, const std::vector<float> & y_kernel,
             const std::vector<float> & y_given) {
        const int n = (int) x.size();
        expected.push_back(ref_dot(type, x.data(), y_kernel.data(), n));
        const exact_dot d = exact(x.data(), y_given.data(), n);
        in_double.push_back(d.value);
        bound.push_back((dot_tolerance(n) + conversion_tolerance(type))*d.magnitude + 1e-30);
    }
};

struct mul_mat_case {
    const char * name;
    int64_t k, m, n;        // row length, weight rows, activation columns
    int64_t ne02, ne03;     // weight slices
    int64_t ne12, ne13;     // activation slices (multiples of the above)
    bool permuted;          // src1 with dimensions 1 and 2 swapped in memory
    bool typed;             // src1 already in the kernel's type (no conversion)
};

const mul_mat_case mul_mat_cases[] = {
    { "odd sizes, broadcast",   67,   33,  5, 2, 1, 6, 2, false, false },
    { "one column",            100,  300,  1, 1, 1, 1, 1, false, false },
    { "4096 rows, one column",  32, 4096,  1, 1, 1, 1, 1, false, false },
    { "one row",                45,    1, 130, 1, 1, 1, 1, false, false },
    { "long rows",             600,   40, 37, 1, 1, 1, 1, false, false },
    { "short rows",              5,   19, 23, 1, 1, 1, 1, false, false },
    { "slices within a block", 289,   21, 10, 2, 1, 2, 1, false, false },
    { "split by thread",        64,   32,  2, 1, 1, 1, 1, false, false },
    { "permuted src1",          70,   20,  9, 1, 1, 3, 1, true,  false },
    { "src1 typed",             77,   25, 18, 1, 1, 2, 1, false, true  },
    { "src1 typed, permuted",   40,   17,  6, 1, 1, 4, 1, true,  true  },
    // up to two blocks of columns go whole into each chunk of 16 rows
    { "a token's attention",    64,  544,  1, 4, 1, 32, 1, false, false },
    { "a small batch",          33,  520, 23, 1, 1, 1, 1, false, false },
};

// For every weight type and every case: each output is the kernel's dot
// product bit for bit, on every thread count.
TEST(MulMat, EveryOutputIsOneKernelDot) {
    std::mt19937 rng(2024);
    for (vexo_type type : float_types) {
        for (const mul_mat_case & c : mul_mat_cases) {
            SCOPED_TRACE(std::string(vexo_type_name(type)) + ": " + c.name);
            const vexo_type btype = c.typed ? type : VEXO_TYPE_F32;
            const size_t bytes = vexo_row_size(type, c.k)*c.m*c.ne02*c.ne03 +
                                 vexo_row_size(btype, c.k)*c.n*c.ne12*c.ne13 + 4*c.m*c.n*c.ne12*c.ne13;
            vexo_context_ptr ctx = new_context(bytes);

            vexo_tensor * a = vexo_new_tensor_4d(ctx.get(), type, c.k, c.m, c.ne02, c.ne03);
            const int64_t bne[4] = { c.k, c.n, c.ne12, c.ne13 };
            vexo_tensor * b = c.permuted ? new_permuted_4d(ctx.get(), btype, bne)
                                         : vexo_new_tensor_4d(ctx.get(), btype, c.k, c.n, c.ne12, c.ne13);
            ASSERT_EQ(vexo_is_contiguous(b), !c.permuted);
            fill_random(a, rng);
            fill_random(b, rng);
            vexo_tensor * dst = vexo_mul_mat(ctx.get(), a, b);

            output_check check;
            for (int64_t i13 = 0; i13 < c.ne13; ++i13)
            for (int64_t i12 = 0; i12 < c.ne12; ++i12)
            for (int64_t i11 = 0; i11 < c.n; ++i11) {
                const std::vector<float> y  = kernel_column(b, type, i11, i12, i13);
                const std::vector<float> yg = kernel_column(b, btype, i11, i12, i13);
                for (int64_t i01 = 0; i01 < c.m; ++i01) {
                    const std::vector<float> x = weight_row(a, i01, i12/(c.ne12/c.ne02), i13/(c.ne13/c.ne03));
                    check.add(type, x, y, yg);
                }
            }

            for (int nth : thread_counts()) {
                compute(ctx.get(), dst, nth);
                size_t o = 0;
                for (int64_t i13 = 0; i13 < c.ne13; ++i13)
                for (int64_t i12 = 0; i12 < c.ne12; ++i12)
                for (int64_t i11 = 0; i11 < c.n; ++i11)
                for (int64_t i01 = 0; i01 < c.m; ++i01, ++o) {
                    const float got = value(dst, i01, i11, i12, i13);
                    ASSERT_TRUE(same_float(check.expected[o], got))
                        << "threads " << nth << " at (" << i01 << ", " << i11 << ", " << i12 << ", " << i13 << ")";
                    ASSERT_LE(std::fabs(got - check.in_double[o]), check.bound[o]);
                }
            }
        }
    }
}

// A product of one column (or of a few, against enough rows) cuts its rows
// into one range per worker, which the worker computes unit by unit while the
// others, once done with their own, take what is left of it: whatever the
// thread count and however the workers race (each count computed repeatedly
// on one pool), every output is computed exactly once, into its own place, as
// the kernel's dot product. The row counts leave workers without rows, ranges
// of small units only, and ranges of big units with small last ones.
TEST(MulMat, RangesOfRowsComputeEveryOutputOnce) {
    std::mt19937 rng(77);
    const int64_t k = 96;
    const int cores = std::max(1, (int) std::thread::hardware_concurrency());
    const std::pair<int64_t, int64_t> shapes[] = {   // rows, columns
        { 1, 1 }, { 5, 1 }, { 16, 1 }, { 17, 1 }, { 47, 1 }, { 100, 1 }, { 333, 1 }, { 1000, 1 }, { 2049, 1 },
        { 40, 3 }, { 333, 7 }, { 600, 32 },
    };
    for (const auto & [m, n] : shapes) {
        SCOPED_TRACE("rows " + std::to_string(m) + ", columns " + std::to_string(n));
        const vexo_type type = VEXO_TYPE_F16;
        vexo_context_ptr ctx = new_context(vexo_row_size(type, k)*m + 4*k*n + 4*m*n);
        vexo_tensor * a = vexo_new_tensor_2d(ctx.get(), type, k, m);
        vexo_tensor * b = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, k, n);
        fill_random(a, rng);
        fill_random(b, rng);
        vexo_tensor * dst = vexo_mul_mat(ctx.get(), a, b);

        output_check check;
        for (int64_t c = 0; c < n; ++c) {
            const std::vector<float> y  = kernel_column(b, type, c, 0, 0);
            const std::vector<float> yg = kernel_column(b, VEXO_TYPE_F32, c, 0, 0);
            for (int64_t r = 0; r < m; ++r) {
                check.add(type, weight_row(a, r, 0), y, yg);
            }
        }

        vexo_cgraph * graph = vexo_new_graph(ctx.get());
        vexo_build_forward_expand(graph, dst);
        for (int nth = 1; nth <= std::min(cores, 16); ++nth) {
            vexo_threadpool_params params = vexo_threadpool_params_default(nth);
            threadpool_ptr pool(vexo_threadpool_new(&params));
            ASSERT_NE(pool, nullptr);
            vexo_cplan plan = vexo_graph_plan(graph, nth, pool.get());
            std::vector<uint8_t> work(plan.work_size);
            plan.work_data = work.data();
            for (int round = 0; round < 20; ++round) {
                fill_nan(dst);
                ASSERT_EQ(vexo_graph_compute(graph, &plan), VEXO_STATUS_SUCCESS);
                for (int64_t c = 0; c < n; ++c) {
                    for (int64_t r = 0; r < m; ++r) {
                        ASSERT_TRUE(same_float(check.expected[c*m + r], value(dst, r, c, 0, 0)))
                            << "threads " << nth << " round " << round << " row " << r << " column " << c;
                    }
                }
            }
        }
    }
}

// The weights a worker asks for ahead of a one-column product are those of
// its own range of rows: over all workers the spans follow each other from
// the weights' first byte to their last, whatever the rows and the thread
// count (workers without rows name empty spans). Products of more columns,
// of a weight of several slices, and other nodes name none.
TEST(MulMat, OwnWeightsOfTheWorkersTileTheWeights) {
    const int64_t k = 64;
    const vexo_type type = VEXO_TYPE_Q4_0;
    const int64_t row_rows[] = { 1, 5, 16, 17, 47, 100, 333, 1000, 2049, 5632 };
    vexo_context_ptr ctx = new_context(vexo_row_size(type, k)*(5632 + 8) + 4*k*8 + 4*5632*8 + 16*1024);
    vexo_tensor * x = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, k, 1);
    for (const int64_t m : row_rows) {
        vexo_tensor * a    = vexo_new_tensor_2d(ctx.get(), type, k, m);
        vexo_tensor * node = vexo_mul_mat(ctx.get(), a, x);
        for (int nth = 1; nth <= 16; ++nth) {
            SCOPED_TRACE("rows " + std::to_string(m) + ", threads " + std::to_string(nth));
            const char * next = (const char *) a->data;
            for (int ith = 0; ith < nth; ++ith) {
                vexo_compute_params params = {};
                params.ith = ith;
                params.nth = nth;
                const void * data  = NULL;
                size_t       bytes = 0;
                ASSERT_TRUE(vexo_cpu_mul_mat_own_weights(&params, node, &data, &bytes));
                ASSERT_EQ(data, (const void *) next) << "worker " << ith;
                ASSERT_EQ(bytes % a->nb[1], 0u) << "worker " << ith;
                next += bytes;
            }
            EXPECT_EQ(next, (const char *) a->data + vexo_nbytes(a));
        }
    }

    vexo_tensor * a  = vexo_new_tensor_2d(ctx.get(), type, k, 8);
    vexo_tensor * a3 = vexo_new_tensor_3d(ctx.get(), type, k, 4, 2);
    vexo_tensor * x3 = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, k, 3);
    vexo_tensor * none[] = {
        vexo_mul_mat(ctx.get(), a, x3),
        vexo_mul_mat(ctx.get(), a3, vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, k, 1, 2)),
        vexo_add(ctx.get(), x, x),
    };
    for (vexo_tensor * node : none) {
        vexo_compute_params params = {};
        params.nth = 4;
        const void * data  = NULL;
        size_t       bytes = 0;
        EXPECT_FALSE(vexo_cpu_mul_mat_own_weights(&params, node, &data, &bytes)) << vexo_op_name(node->op);
    }
}

// Products of many columns, as a prompt makes them, at sizes that leave
// partial 16 x 16 blocks and partial register tiles on both sides: every
// output is the scalar tree over its row and converted column, whatever the
// thread count (each run also cuts the chunks differently). The largest
// shapes are cut into panels of rows across 128 columns on every thread count,
// with a partial panel on both sides. Rows longer than one segment of the
// blocks (with a partial last segment and a tail), in panels of more than one
// block of rows, take the columns laid out once for all the blocks of rows
// where the vector path has that form, and the rows laid out once for all the
// blocks of columns of their weight slice: two slices of such rows, whose
// columns meet inside a block of columns, lay out the rows of each slice in
// turn.
TEST(MulMat, PromptShapedProductsFollowTheScalarTree) {
    std::mt19937 rng(99);
    const int64_t sizes[] = { 1, 3, 15, 16, 17, 33, 100 };
    std::vector<std::pair<int64_t, int64_t>> shapes;
    for (int64_t m : sizes) {
        for (int64_t n : sizes) {
            shapes.push_back({ m, n });
        }
    }
    shapes.push_back({ 600, 300 });
    shapes.push_back({ 520, 257 });
    const std::pair<int64_t, int64_t> long_rows = { 130, 70 };
    const std::pair<int64_t, int64_t> long_batched = { 130, 40 }; // two slices of 40 columns
    shapes.push_back(long_rows);
    shapes.push_back(long_batched);
    const int thread_runs[] = { 1, 3, 8 };
    int turn = 0;
    for (vexo_type type : { VEXO_TYPE_F32, VEXO_TYPE_F16 }) {
        for (const auto & [m, n] : shapes) {
            // lengths with a tail and without, one of them across a segment
            const bool is_long = std::make_pair(m, n) == long_rows || std::make_pair(m, n) == long_batched;
            const int64_t k = is_long ? 2048 + 96 + 5 : turn++ % 2 == 0 ? 96 : 300;
            const int64_t slices = std::make_pair(m, n) == long_batched ? 2 : 1;
            SCOPED_TRACE(std::string(vexo_type_name(type)) + " " + std::to_string(m) + "x" + std::to_string(k) + "x" +
                         std::to_string(n) + "x" + std::to_string(slices));
            vexo_context_ptr ctx = new_context((vexo_row_size(type, k)*m + 4*k*n + 4*m*n)*slices);
            vexo_tensor * a = vexo_new_tensor_3d(ctx.get(), type, k, m, slices);
            vexo_tensor * b = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, k, n, slices);
            fill_random(a, rng);
            fill_random(b, rng);
            vexo_tensor * dst = vexo_mul_mat(ctx.get(), a, b);

            std::vector<float> expected;
            for (int64_t i2 = 0; i2 < slices; ++i2) {
                for (int64_t j = 0; j < n; ++j) {
                    const std::vector<float> y = kernel_column(b, type, j, i2, 0);
                    for (int64_t i = 0; i < m; ++i) {
                        expected.push_back(ref_dot(type, weight_row(a, i, i2).data(), y.data(), (int) k));
                    }
                }
            }
            for (int nth : thread_runs) {
                compute(ctx.get(), dst, nth);
                for (int64_t i2 = 0; i2 < slices; ++i2) {
                    for (int64_t j = 0; j < n; ++j) {
                        for (int64_t i = 0; i < m; ++i) {
                            ASSERT_TRUE(same_float(expected[(i2*n + j)*m + i], value(dst, i, j, i2)))
                                << "threads " << nth << " at (" << i << ", " << j << ", " << i2 << ")";
                        }
                    }
                }
            }
        }
    }
}

// Two prompt-shaped products of one graph over the same weights and shapes,
// one after the other: a worker keeps the columns it laid out from one chunk
// to its next, and the second product must lay out its own columns, not take
// the first one's (its converted activations come at the same place), nor
// those of another panel of columns (200 columns make two). With 64 rows the
// panels on one thread are a single block of rows each, and every chunk but
// a panel's first takes the columns the one before it laid out.
TEST(MulMat, ConsecutivePromptProductsUseTheirOwnColumns) {
    std::mt19937 rng(23);
    const int64_t k = 2048 + 96 + 5, n = 200;
    for (const auto & [type, m] : { std::make_pair(VEXO_TYPE_F32, (int64_t) 130), std::make_pair(VEXO_TYPE_F16, (int64_t) 130),
                                    std::make_pair(VEXO_TYPE_F32, (int64_t) 64), std::make_pair(VEXO_TYPE_F16, (int64_t) 64) }) {
        SCOPED_TRACE(std::string(vexo_type_name(type)) + ", rows " + std::to_string(m));
        vexo_context_ptr ctx = new_context(vexo_row_size(type, k)*m + 2*4*k*n + 3*4*m*n);
        vexo_tensor * a = vexo_new_tensor_2d(ctx.get(), type, k, m);
        vexo_tensor * b = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, k, n);
        vexo_tensor * c = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, k, n);
        fill_random(a, rng);
        fill_random(b, rng);
        fill_random(c, rng);
        vexo_tensor * first  = vexo_mul_mat(ctx.get(), a, b);
        vexo_tensor * second = vexo_mul_mat(ctx.get(), a, c);
        vexo_tensor * both   = vexo_add(ctx.get(), first, second); // one graph computes them in turn
        for (int nth : { 1, 3 }) {
            compute(ctx.get(), both, nth);
            for (const auto & [product, cols] : { std::make_pair(first, b), std::make_pair(second, c) }) {
                for (int64_t j = 0; j < n; ++j) {
                    const std::vector<float> y = kernel_column(cols, type, j, 0, 0);
                    for (int64_t i = 0; i < m; ++i) {
                        const float expected = ref_dot(type, weight_row(a, i, 0).data(), y.data(), (int) k);
                        ASSERT_TRUE(same_float(expected, value(product, i, j)))
                            << (product == first ? "first" : "second") << " product, threads " << nth << " at (" << i
                            << ", " << j << ")";
                    }
                }
            }
        }
    }
}

// ---- MUL_MAT_ID -----------------------------------------------------------------------

struct mul_mat_id_case {
    const char * name;
    int64_t k, m;            // row length, rows per expert
    int n_as, n_ids, n_tokens;
    bool shared;             // one activation column per token for every slot (ne11 = 1)
    bool permuted;
    std::vector<int32_t> ids; // n_ids per token
};

const mul_mat_id_case mul_mat_id_cases[] = {
    // expert 0 unused, expert 1 chosen by every token
    { "every slot its column", 67, 35, 6, 2, 7, false, false,
      { 1, 3,  2, 1,  1, 5,  4, 1,  1, 2,  3, 1,  1, 4 } },
    { "one column per token", 67, 35, 6, 2, 7, true, false,
      { 1, 3,  2, 1,  1, 5,  4, 1,  1, 2,  3, 1,  1, 4 } },
    // one row per expert: the work is split along the columns
    { "one row", 40, 1, 3, 3, 20, false, false,
      { 0, 1, 2,  2, 1, 0,  1, 0, 2,  0, 2, 1,  2, 0, 1,  1, 2, 0,  0, 1, 2,  2, 1, 0,  1, 0, 2,  0, 2, 1,
        2, 0, 1,  1, 2, 0,  0, 1, 2,  2, 1, 0,  1, 0, 2,  0, 2, 1,  2, 0, 1,  1, 2, 0,  0, 1, 2,  2, 1, 0 } },
    // a token may name an expert twice while the expert's table has room
    { "repeated expert", 300, 18, 4, 2, 3, false, true,
      { 3, 3,  0, 2,  2, 0 } },
    { "long rows, many tokens", 520, 20, 2, 1, 40, true, false,
      { 1, 0, 1, 1, 0, 1, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0, 1, 1,
        0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0, 1, 0, 0, 1, 1, 0, 1, 0, 1 } },
};

// Builds src0 [k, m, n_as], src1 [k, ne11, n_tokens], ids [n_ids, n_tokens] and the node.
struct mul_mat_id_graph {
    vexo_context_ptr ctx;
    vexo_tensor * a = nullptr, * b = nullptr, * ids = nullptr, * dst = nullptr;

    mul_mat_id_graph(vexo_type type, const mul_mat_id_case & c, std::mt19937 & rng) {
        const int64_t ne11 = c.shared ? 1 : c.n_ids;
        ctx = new_context(vexo_row_size(type, c.k)*c.m*c.n_as + 4*c.k*ne11*c.n_tokens + 4*c.n_ids*c.n_tokens +
                          4*c.m*c.n_ids*c.n_tokens);
        a = vexo_new_tensor_3d(ctx.get(), type, c.k, c.m, c.n_as);
        const int64_t bne[4] = { c.k, ne11, c.n_tokens, 1 };
        b = c.permuted ? new_permuted_4d(ctx.get(), VEXO_TYPE_F32, bne)
                       : vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, c.k, ne11, c.n_tokens);
        ids = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_I32, c.n_ids, c.n_tokens);
        fill_random(a, rng);
        fill_random(b, rng);
        memcpy(ids->data, c.ids.data(), c.ids.size()*sizeof(int32_t));
        dst = vexo_mul_mat_id(ctx.get(), a, b, ids);
    }
};

TEST(MulMatId, EachColumnUsesItsExpert) {
    std::mt19937 rng(77);
    for (vexo_type type : float_types) {
        for (const mul_mat_id_case & c : mul_mat_id_cases) {
            SCOPED_TRACE(std::string(vexo_type_name(type)) + ": " + c.name);
            ASSERT_EQ(c.ids.size(), (size_t) c.n_ids*c.n_tokens);
            mul_mat_id_graph g(type, c, rng);

            output_check check;
            for (int t = 0; t < c.n_tokens; ++t)
            for (int id = 0; id < c.n_ids; ++id) {
                const int32_t e = c.ids[t*c.n_ids + id];
                const int64_t i11 = id % g.b->ne[1];
                const std::vector<float> y  = kernel_column(g.b, type, i11, t, 0);
                const std::vector<float> yg = kernel_column(g.b, VEXO_TYPE_F32, i11, t, 0);
                for (int64_t r = 0; r < c.m; ++r) {
                    check.add(type, weight_row(g.a, r, e), y, yg);
                }
            }

            for (int nth : thread_counts()) {
                compute(g.ctx.get(), g.dst, nth);
                size_t o = 0;
                for (int t = 0; t < c.n_tokens; ++t)
                for (int id = 0; id < c.n_ids; ++id)
                for (int64_t r = 0; r < c.m; ++r, ++o) {
                    const float got = value(g.dst, r, id, t);
                    ASSERT_TRUE(same_float(check.expected[o], got))
                        << "threads " << nth << " row " << r << " slot " << id << " token " << t;
                    ASSERT_LE(std::fabs(got - check.in_double[o]), check.bound[o]);
                }
            }
        }
    }
}

// ---- OUT_PROD -------------------------------------------------------------------------

struct out_prod_case {
    const char * name;
    int64_t ne00, ne01, ne10, ne02, ne03;
    bool transposed; // src1 as the transpose of a packed [ne01, ne10] matrix
};

const out_prod_case out_prod_cases[] = {
    { "odd sizes",          37, 70, 19, 2, 2, false },
    { "whole groups of 32", 16, 64,  8, 1, 1, false },
    { "one term",            9,  1,  5, 1, 3, false },
    { "transposed src1",    33, 45, 21, 1, 1, true  },
    { "long rows",         130, 33, 40, 1, 1, true  },
};

// dst[i0, i1] = sum over i01 of src0[i0, i01] * src1[i1, i01], summed in
// single precision from 0 in increasing i01.
TEST(OutProd, SumsInIncreasingOrder) {
    std::mt19937 rng(31);
    for (const out_prod_case & c : out_prod_cases) {
        SCOPED_TRACE(c.name);
        vexo_context_ptr ctx = new_context(4*(c.ne00*c.ne01 + c.ne10*c.ne01 + c.ne00*c.ne10)*c.ne02*c.ne03);
        vexo_tensor * a = vexo_new_tensor_4d(ctx.get(), VEXO_TYPE_F32, c.ne00, c.ne01, c.ne02, c.ne03);
        vexo_tensor * b;
        if (c.transposed) {
            b = vexo_transpose(ctx.get(), vexo_new_tensor_4d(ctx.get(), VEXO_TYPE_F32, c.ne01, c.ne10, c.ne02, c.ne03));
        } else {
            b = vexo_new_tensor_4d(ctx.get(), VEXO_TYPE_F32, c.ne10, c.ne01, c.ne02, c.ne03);
        }
        fill_random(a, rng);
        fill_random(b, rng);
        vexo_tensor * dst = new_out_prod(ctx.get(), a, b);

        std::vector<float> expected;
        std::vector<double> exact_sum, bound;
        for (int64_t i3 = 0; i3 < c.ne03; ++i3)
        for (int64_t i2 = 0; i2 < c.ne02; ++i2)
        for (int64_t i1 = 0; i1 < c.ne10; ++i1)
        for (int64_t i0 = 0; i0 < c.ne00; ++i0) {
            float sum = 0.0f;
            double d = 0, mag = 0;
            for (int64_t k = 0; k < c.ne01; ++k) {
                const float p = value(a, i0, k, i2, i3)*value(b, i1, k, i2, i3);
                sum = sum + p;
                d += (double) value(a, i0, k, i2, i3)*value(b, i1, k, i2, i3);
                mag += std::fabs((double) p);
            }
            expected.push_back(sum);
            exact_sum.push_back(d);
            bound.push_back(c.ne01*std::ldexp(1.0, -24)*mag + 1e-30);
        }

        for (int nth : thread_counts()) {
            compute(ctx.get(), dst, nth);
            size_t o = 0;
            for (int64_t i3 = 0; i3 < c.ne03; ++i3)
            for (int64_t i2 = 0; i2 < c.ne02; ++i2)
            for (int64_t i1 = 0; i1 < c.ne10; ++i1)
            for (int64_t i0 = 0; i0 < c.ne00; ++i0, ++o) {
                const float got = value(dst, i0, i1, i2, i3);
                ASSERT_TRUE(same_float(expected[o], got)) << "threads " << nth << " at (" << i0 << ", " << i1 << ")";
                ASSERT_LE(std::fabs(got - exact_sum[o]), bound[o]);
            }
        }
    }
}

// ---- refused inputs -------------------------------------------------------------------

// The dying child must not find a debugger to attach (slow): no_debugger first.
class MulMatDeath : public ::testing::Test {};

TEST_F(MulMatDeath, ExpertIdsOutOfRange) {
    std::mt19937 rng(3);
    for (int32_t bad : { -1, 4 }) {
        mul_mat_id_case c = { "bad id", 32, 8, 4, 2, 3, false, false, { 0, 1,  2, bad,  3, 0 } };
        mul_mat_id_graph g(VEXO_TYPE_F32, c, rng);
        EXPECT_DEATH({ vexo_test::no_debugger(); compute(g.ctx.get(), g.dst, 2); }, "e >= 0 && e < n_as") << "id " << bad;
    }
}

// one token naming an expert twice needs two places in a table of one
TEST_F(MulMatDeath, ExpertTableOverflow) {
    std::mt19937 rng(3);
    mul_mat_id_case c = { "overflow", 32, 8, 4, 2, 1, false, false, { 2, 2 } };
    mul_mat_id_graph g(VEXO_TYPE_F32, c, rng);
    EXPECT_DEATH({ vexo_test::no_debugger(); compute(g.ctx.get(), g.dst, 1); }, "matrix_row_counts\\[e\\] < ne12");
}

TEST_F(MulMatDeath, WeightsWithoutKernel) {
    vexo_context_ptr ctx = new_context(1 << 16);
    vexo_tensor * a = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_IQ2_XXS, 256, 4);
    vexo_tensor * b = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 256, 3);
    memset(a->data, 0, vexo_nbytes(a));
    memset(b->data, 0, vexo_nbytes(b));
    vexo_tensor * dst = vexo_mul_mat(ctx.get(), a, b);
    EXPECT_DEATH({ vexo_test::no_debugger(); compute(ctx.get(), dst, 2); }, "no dot-product kernel for weights of type iq2_xxs");
}

TEST_F(MulMatDeath, OnlyF32ActivationsAreConverted) {
    vexo_context_ptr ctx = new_context(1 << 16);
    vexo_tensor * a = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 64, 4);
    vexo_tensor * b = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F16, 64, 3);
    memset(a->data, 0, vexo_nbytes(a));
    memset(b->data, 0, vexo_nbytes(b));
    vexo_tensor * dst = vexo_mul_mat(ctx.get(), a, b);
    EXPECT_DEATH({ vexo_test::no_debugger(); compute(ctx.get(), dst, 1); }, "src1->type == VEXO_TYPE_F32");
}

// f16, q8_1 and q8_K have no row dequantizer for the outer product; neither
// do the quantized formats whose kernels are not in this build yet
TEST_F(MulMatDeath, OutProdOfUnservedTypes) {
    for (vexo_type type : { VEXO_TYPE_F16, VEXO_TYPE_Q8_1, VEXO_TYPE_Q8_K, VEXO_TYPE_Q4_0, VEXO_TYPE_IQ2_XXS }) {
        // a block type is served once it has a dequantizer
        if (vexo_is_quantized(type) && vexo_get_type_traits(type)->to_float != nullptr) {
            continue;
        }
        vexo_context_ptr ctx = new_context(1 << 16);
        vexo_tensor * a = vexo_new_tensor_2d(ctx.get(), type, 256, 4);
        vexo_tensor * b = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, 3, 4);
        memset(a->data, 0, vexo_nbytes(a));
        memset(b->data, 0, vexo_nbytes(b));
        vexo_tensor * dst = new_out_prod(ctx.get(), a, b);
        EXPECT_DEATH({ vexo_test::no_debugger(); compute(ctx.get(), dst, 2); }, cpu_test::fatal_error_in("ops-mul-mat.cpp")) << vexo_type_name(type);
    }
}

} // namespace
