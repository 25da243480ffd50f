// Dot-product kernels of the quantized types on one thread, at the row
// lengths of a 7B model (4096, and 11008 for the feed-forward rows): every
// row of a weight matrix of about 64 MiB (far beyond the caches, as in token
// generation) against one activation row, and the same over 256 KiB of rows
// that stay in L2 (the kernel's own speed). GB/s counts weight bytes. A plain
// read of the same 64 MiB on one thread is the memory's yardstick.
//
// path/...: the kernels that have wider forms, once per vector path, from L2;
// form/...: q8_0's AVX2 and AVX-512 (dot-product instructions) forms, from
// memory and from L2; block/...: the block forms of q4_0 and q8_0 (rows in
// groups against one column), once per vector path that has one, 16 rows per
// call as the one-column product calls them, from L2 and from memory.
//
// column/...: the one-column MUL_MAT (token generation) over about 256 MiB of
// q4_0, q4_K, q6_K, q8_0, f32, f16 and bf16 weights (more than the caches of
// all cores; bench_mul_mat's float matrices of 86 MiB partly fit in those of
// a large host) on 1, 4, 8 and all threads, through the
// planner on a pool made once, next to a read of as many bytes on as many
// threads. The name carries the vector path of the process; run it once with
// VEXO_CPU_PATH=reference to see the reference path.
//
//     build/release/bench/bench_quants --benchmark_min_time=0.2
//         --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Figures and how they were taken: bench/README.md.
#include "vexo-common.h"
#include "vexo-cpp.h"
#include "vexo-cpu.h"
#include "vexo.h"
#include "bench-compute.h"
#include "read-team.h"
#include "vexo-cpu/vec.h"
#include "vexo-cpu/vexo-cpu-quants.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kDramBytes  = 64u << 20;
constexpr size_t kCacheBytes = 256u << 10;
// beyond the L3 of every core complex together, so that many threads read from memory too
constexpr size_t kColumnBytes = 256u << 20;

// Random codes with finite, normal half scales (no slow subnormal paths), for
// weights and activations alike; q8_K gets a float scale and consistent sums.
std::vector<uint8_t> random_blocks(vexo_type type, size_t n_blocks, uint32_t seed) {
    const size_t sz = vexo_type_size(type);
    std::vector<uint8_t> data(sz * n_blocks);
    std::mt19937 rng(seed);
    for (auto & b : data) {
        b = (uint8_t) rng();
    }
    const uint16_t half = 0x2000; // 2^-7
    for (size_t i = 0; i < n_blocks; ++i) {
        uint8_t * b = &data[i * sz];
        switch (type) {
            case VEXO_TYPE_Q8_K: {
                block_q8_K y;
                memcpy(&y, b, sz);
                y.d = 0.01f;
                for (int j = 0; j < 16; ++j) {
                    int s = 0;
                    for (int e = 0; e < 16; ++e) s += y.qs[16 * j + e];
                    y.bsums[j] = (int16_t) s;
                }
                memcpy(b, &y, sz);
                break;
            }
            case VEXO_TYPE_Q2_K: memcpy(b + 80, &half, 2); memcpy(b + 82, &half, 2); break;
            case VEXO_TYPE_Q3_K: memcpy(b + 108, &half, 2); break;
            case VEXO_TYPE_Q6_K: memcpy(b + 208, &half, 2); break;
            case VEXO_TYPE_TQ1_0: memcpy(b + 52, &half, 2); break;
            case VEXO_TYPE_TQ2_0: memcpy(b + 64, &half, 2); break;
            default: // d (and m, dmin or s) at the start of the block
                memcpy(b, &half, 2);
                memcpy(b + 2, &half, 2);
                break;
        }
    }
    return data;
}

// Every row of `bytes` of weights (rounded to whole rows) against one activation row.
// The kernel is the type table's unless one is given (a kernel of one vector path).
void bm_vec_dot(benchmark::State & state, vexo_type type, int64_t k, size_t bytes, vexo_vec_dot_t kernel) {
    const vexo_type_traits_cpu * traits = vexo_get_type_traits_cpu(type);
    const vexo_vec_dot_t dot = kernel != nullptr ? kernel : traits->vec_dot;
    const size_t row = vexo_row_size(type, k);
    const size_t rows = bytes / row;
    const auto w = random_blocks(type, rows * (k / vexo_blck_size(type)), 1);
    const auto y = random_blocks(traits->vec_dot_type, k / vexo_blck_size(traits->vec_dot_type), 2);
    std::vector<float> out(rows);
    for (auto _ : state) {
        for (size_t r = 0; r < rows; ++r) {
            dot((int) k, &out[r], 0, w.data() + r * row, 0, y.data(), 0, 1);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["GB/s"] = benchmark::Counter((double) (rows * row) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// The same through a block form, 16 rows per call as the one-column product
// calls it.
void bm_vec_dot_block(benchmark::State & state, vexo_type type, int64_t k, size_t bytes, vexo_vec_dot_block_t block) {
    const vexo_type_traits_cpu * traits = vexo_get_type_traits_cpu(type);
    const size_t row = vexo_row_size(type, k);
    const size_t rows = bytes / row / VEXO_VEC_DOT_BLOCK * VEXO_VEC_DOT_BLOCK;
    const auto w = random_blocks(type, rows * (k / vexo_blck_size(type)), 1);
    const auto y = random_blocks(traits->vec_dot_type, k / vexo_blck_size(traits->vec_dot_type), 2);
    const void * ys[1] = { y.data() };
    std::vector<float> out(rows / VEXO_VEC_DOT_BLOCK * VEXO_VEC_DOT_BLOCK * VEXO_VEC_DOT_BLOCK);
    for (auto _ : state) {
        for (size_t r = 0; r < rows; r += VEXO_VEC_DOT_BLOCK) {
            block((int) k, &out[r * VEXO_VEC_DOT_BLOCK], w.data() + r * row, row, VEXO_VEC_DOT_BLOCK, ys, 1);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["GB/s"] = benchmark::Counter((double) (rows * row) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void bm_read(benchmark::State & state, size_t bytes, int n_threads) {
    // placed and touched once like the weights of the products
    const read_memory store(bytes);
    const uint8_t *   data = store.data();
    read_team team(n_threads);
    for (auto _ : state) {
        benchmark::DoNotOptimize(team.read(data, bytes));
    }
    state.counters["GB/s"] = benchmark::Counter((double) bytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// MUL_MAT of `rows` weight rows of k values against one f32 column on
// n_threads, as in token generation: the column is converted to the pairing
// type once per product, then every row goes through the type's kernel.
void bm_column(benchmark::State & state, vexo_type type, int64_t k, size_t rows, int n_threads) {
    const size_t wbytes = vexo_row_size(type, k) * rows;
    vexo_context_ptr ctx(vexo_init({ wbytes + 4 * (k + rows) + 8 * vexo_tensor_overhead() + (1 << 20), nullptr, false }));
    vexo_tensor * a = vexo_new_tensor_2d(ctx.get(), type, k, (int64_t) rows);
    vexo_tensor * b = vexo_new_tensor_1d(ctx.get(), VEXO_TYPE_F32, k);
    if (type == VEXO_TYPE_F32 || type == VEXO_TYPE_F16 || type == VEXO_TYPE_BF16) {
        // values in [-1, 1), a row at a time
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        std::vector<float> row((size_t) k);
        for (size_t r = 0; r < rows; ++r) {
            for (float & v : row) {
                v = u(rng);
            }
            char * dst = (char *) a->data + r * a->nb[1];
            if (type == VEXO_TYPE_F32) {
                memcpy(dst, row.data(), row.size() * sizeof(float));
            } else if (type == VEXO_TYPE_F16) {
                vexo_fp32_to_fp16_row(row.data(), (vexo_fp16_t *) dst, k);
            } else {
                vexo_fp32_to_bf16_row(row.data(), (vexo_bf16_t *) dst, k);
            }
        }
    } else {
        const auto w = random_blocks(type, rows * (k / vexo_blck_size(type)), 1);
        memcpy(a->data, w.data(), wbytes);
    }
    for (int64_t i = 0; i < k; ++i) {
        ((float *) b->data)[i] = (float) ((i * 7919) % 2001 - 1000) * 1e-3f;
    }
    vexo_cgraph * graph = vexo_new_graph(ctx.get());
    vexo_build_forward_expand(graph, vexo_mul_mat(ctx.get(), a, b));

    compute_each_iteration(state, graph, n_threads);
    state.counters["GB/s"] = benchmark::Counter((double) wbytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// The best repetition: on a shared machine the other processes only ever slow
// a run down. For the GB/s counter "max" is the fastest run.
double best(const std::vector<double> & v) {
    return *std::max_element(v.begin(), v.end());
}

} // namespace

int main(int argc, char ** argv) {
    vexo_cpu_init(); // the half-precision widening table
    const vexo_type types[] = { VEXO_TYPE_Q4_0, VEXO_TYPE_Q4_1, VEXO_TYPE_Q5_0, VEXO_TYPE_Q5_1, VEXO_TYPE_Q8_0,
                                VEXO_TYPE_Q2_K, VEXO_TYPE_Q3_K, VEXO_TYPE_Q4_K, VEXO_TYPE_Q5_K, VEXO_TYPE_Q6_K,
                                VEXO_TYPE_TQ1_0, VEXO_TYPE_TQ2_0 };
    for (int64_t k : { 4096, 11008 }) {
        for (vexo_type type : types) {
            for (bool cached : { false, true }) {
                const std::string name = std::string("vec_dot/") + vexo_type_name(type) + "/" + std::to_string(k) +
                                         (cached ? "/l2" : "/dram");
                benchmark::RegisterBenchmark(name.c_str(), bm_vec_dot, type, k, cached ? kCacheBytes : kDramBytes, nullptr)
                    ->Unit(benchmark::kMicrosecond)->ComputeStatistics("max", best);
            }
        }
    }
    benchmark::RegisterBenchmark("read/dram", bm_read, kDramBytes, 1)->Unit(benchmark::kMicrosecond)->ComputeStatistics("max", best);
    benchmark::RegisterBenchmark("read/l2", bm_read, kCacheBytes, 1)->Unit(benchmark::kMicrosecond)->ComputeStatistics("max", best);

    // the kernels with wider forms, once per vector path the processor has, from L2
    for (vexo_type type : { VEXO_TYPE_Q4_0, VEXO_TYPE_Q4_K, VEXO_TYPE_Q6_K, VEXO_TYPE_Q8_0 }) {
        for (int p = 0; p < VEXO_VEC_PATH_COUNT; ++p) {
            const vexo_vec_dot_t kernel = vexo_vec_dot_quant_of(type, (vexo_vec_path) p);
            if (kernel == nullptr) {
                continue;
            }
            const std::string name = std::string("path/") + vexo_type_name(type) + "/" + vexo_vec_path_name((vexo_vec_path) p) +
                                     "/4096/l2";
            benchmark::RegisterBenchmark(name.c_str(), bm_vec_dot, type, 4096, kCacheBytes, kernel)
                ->Unit(benchmark::kMicrosecond)->ComputeStatistics("max", best);
        }
    }

    // the block forms (rows in groups against one column), 16 rows per call, from L2 and from memory
    for (vexo_type type : { VEXO_TYPE_Q4_0, VEXO_TYPE_Q8_0 }) {
        for (int p = 0; p < VEXO_VEC_PATH_COUNT; ++p) {
            const vexo_vec_dot_block_t block = vexo_vec_dot_quant_block_of(type, (vexo_vec_path) p);
            if (block == nullptr) {
                continue;
            }
            for (bool cached : { true, false }) {
                const std::string name = std::string("block/") + vexo_type_name(type) + "/" + vexo_vec_path_name((vexo_vec_path) p) +
                                         (cached ? "/4096/l2" : "/4096/dram");
                benchmark::RegisterBenchmark(name.c_str(), bm_vec_dot_block, type, 4096, cached ? kCacheBytes : kDramBytes, block)
                    ->Unit(benchmark::kMicrosecond)->ComputeStatistics("max", best);
            }
        }
    }

    // q8_0's AVX2 form against its AVX-512 one with the dot-product instructions
    // (which the path takes where the processor has them), from memory and from L2
    if (vexo_vec_path_available(VEXO_VEC_PATH_AVX512) && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vnni")) {
        const std::pair<const char *, vexo_vec_dot_t> forms[] = {
            { "avx2", vexo_vec_dot_quant_of(VEXO_TYPE_Q8_0, VEXO_VEC_PATH_AVX2) },
            { "avx512vnni", vexo_vec_dot_quant_vnni(VEXO_TYPE_Q8_0) },
        };
        for (const auto & form : forms) {
            for (bool cached : { false, true }) {
                const std::string name = std::string("form/q8_0/") + form.first + (cached ? "/4096/l2" : "/4096/dram");
                benchmark::RegisterBenchmark(name.c_str(), bm_vec_dot, VEXO_TYPE_Q8_0, 4096,
                                             cached ? kCacheBytes : kDramBytes, form.second)
                    ->Unit(benchmark::kMicrosecond)->ComputeStatistics("max", best);
            }
        }
    }

    // the one-column product on several threads, each next to a read of its bytes
    const int cores = std::max(1, (int) std::thread::hardware_concurrency());
    std::vector<int> threads;
    for (int t : { 1, 4, 8, cores }) {
        if (t <= cores && std::find(threads.begin(), threads.end(), t) == threads.end()) {
            threads.push_back(t);
        }
    }
    const std::string path = vexo_vec_path_name(vexo_vec_path_active());
    for (vexo_type type : { VEXO_TYPE_Q4_0, VEXO_TYPE_Q4_K, VEXO_TYPE_Q6_K, VEXO_TYPE_Q8_0, VEXO_TYPE_F32, VEXO_TYPE_F16,
                            VEXO_TYPE_BF16 }) {
        const int64_t k = 4096;
        const size_t rows = kColumnBytes / vexo_row_size(type, k);
        for (int t : threads) {
            const std::string suffix = std::string(vexo_type_name(type)) + "/" + std::to_string(rows) + "x" +
                                       std::to_string(k) + "/threads:" + std::to_string(t);
            benchmark::RegisterBenchmark(("column/" + path + "/" + suffix).c_str(), bm_column, type, k, rows, t)
                ->Unit(benchmark::kMicrosecond)->UseRealTime()->ComputeStatistics("max", best);
            benchmark::RegisterBenchmark(("read/" + suffix).c_str(), bm_read, vexo_row_size(type, k) * rows, t)
                ->Unit(benchmark::kMicrosecond)->UseRealTime()->ComputeStatistics("max", best);
        }
    }
    benchmark::AddCustomContext("vector path", path);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
