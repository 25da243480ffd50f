// Matrix products of the CPU engine at the shapes of real models: f32, f16
// and bf16 weights times 1, 8 and 512 activation columns, on 1, 4, 8 and all
// threads, computed through the planner on a pool made once per benchmark.
// Each reports GB/s of weights read and GFLOP/s. A plain read of the same
// bytes on the same number of threads shows how close the one-column products
// come to the memory bandwidth, and OpenBLAS's sgemm on the prompt-shaped
// products (same shapes, same thread count; when the build found OpenBLAS)
// how close the many-column ones come to a tuned f32 matrix product; the
// ratios are printed at the end.
//
//     build/release/bench/bench_mul_mat --benchmark_min_time=0.1
//         --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
//
// Figures and how they were taken: bench/README.md.
#include "vexo-cpp.h"
#include "vexo-cpu.h"
#include "vexo.h"
#include "bench-compute.h"
#include "read-team.h"
#include "vexo-cpu/vec.h"

#include <benchmark/benchmark.h>

#ifdef VEXO_BENCH_OPENBLAS
#include <cblas.h>
#endif

#include <emmintrin.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Cheap deterministic values in [-1, 1): filling hundreds of megabytes with a
// real generator would dominate the run.
void fill(std::vector<float> & v, uint32_t seed) {
    uint32_t s = seed*2654435761u + 1;
    for (auto & x : v) {
        s = s*1664525u + 1013904223u;
        x = (float) (int32_t) s*(1.0f/2147483648.0f);
    }
}

void fill_tensor(vexo_tensor * t, uint32_t seed) {
    const int64_t n = t->ne[0];
    std::vector<float> row(n);
    for (int64_t r = 0; r < vexo_nrows(t); ++r) {
        fill(row, seed + (uint32_t) r);
        char * dst = (char *) t->data + r*t->nb[1];
        switch (t->type) {
            case VEXO_TYPE_F32:  memcpy(dst, row.data(), n*sizeof(float)); break;
            case VEXO_TYPE_F16:  vexo_fp32_to_fp16_row(row.data(), (vexo_fp16_t *) dst, n); break;
            case VEXO_TYPE_BF16: vexo_fp32_to_bf16_row(row.data(), (vexo_bf16_t *) dst, n); break;
            default: break;
        }
    }
}

// Times MUL_MAT(a, b) on n_threads; the counters give `bytes` and `flops` per
// product as rates.
void time_product(benchmark::State & state, vexo_context * ctx, vexo_tensor * a, vexo_tensor * b, int n_threads,
                  double bytes, double flops) {
    vexo_tensor * d = vexo_mul_mat(ctx, a, b);
    vexo_cgraph * graph = vexo_new_graph(ctx);
    vexo_build_forward_expand(graph, d);

    compute_each_iteration(state, graph, n_threads);

    state.counters["GB/s"]    = benchmark::Counter(bytes*1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["GFLOP/s"] = benchmark::Counter(flops*1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// dst [m, n] = weights [k, m] (of type) times activations [k, n] (f32).
void bm_mul_mat(benchmark::State & state, vexo_type type, int64_t k, int64_t m, int64_t n, int n_threads) {
    const size_t wbytes = vexo_row_size(type, k)*m;
    vexo_context_ptr ctx(vexo_init({ wbytes + 4*(k*n + m*n) + 8*vexo_tensor_overhead() + (1 << 20), nullptr, false }));
    vexo_tensor * a = vexo_new_tensor_2d(ctx.get(), type, k, m);
    vexo_tensor * b = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, k, n);
    fill_tensor(a, 1);
    fill_tensor(b, 2);
    time_product(state, ctx.get(), a, b, n_threads, (double) wbytes, 2.0*k*m*n);
}

// One generated token's attention products against an f16 cache of n_kv
// tokens, as the graph forms them without flash attention: KQ = K [head_dim,
// n_kv, n_kv_heads] times Q [head_dim, 1, n_heads], and KQV = V transposed
// [n_kv, head_dim, n_kv_heads] times the weights [n_kv, 1, n_heads]; each KV
// head serves n_heads / n_kv_heads query heads. GB/s counts the cache bytes
// once per product.
void bm_attention(benchmark::State & state, bool kqv, int64_t head_dim, int64_t n_kv, int64_t n_heads,
                  int64_t n_kv_heads, int n_threads) {
    const int64_t k = kqv ? n_kv : head_dim;
    const int64_t m = kqv ? head_dim : n_kv;
    const size_t cbytes = vexo_row_size(VEXO_TYPE_F16, k)*m*n_kv_heads;
    vexo_context_ptr ctx(vexo_init({ cbytes + 4*(k*n_heads + m*n_heads) + 8*vexo_tensor_overhead() + (1 << 20), nullptr, false }));
    vexo_tensor * a = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F16, k, m, n_kv_heads);
    vexo_tensor * b = vexo_new_tensor_3d(ctx.get(), VEXO_TYPE_F32, k, 1, n_heads);
    fill_tensor(a, 3);
    fill_tensor(b, 4);
    time_product(state, ctx.get(), a, b, n_threads, (double) cbytes, 2.0*k*m*n_heads);
}

// The one-column product of a weight matrix [k, m] (f32, f16 or bf16) on one
// thread, straight through the block form of one vector path, 16 rows per
// call as MUL_MAT calls it (the column already in the weight's type).
void bm_column_path(benchmark::State & state, vexo_type type, vexo_vec_path path, int64_t k, int64_t m) {
    const vexo_vec_kernels * kernels = vexo_vec_kernels_of(path);
    if (kernels == nullptr) {
        state.SkipWithError("the processor cannot run this path");
        return;
    }
    const size_t row = vexo_row_size(type, k);
    vexo_context_ptr ctx(vexo_init({ row*(m + 1) + 4*vexo_tensor_overhead() + (1 << 20), nullptr, false }));
    vexo_tensor * a = vexo_new_tensor_2d(ctx.get(), type, k, m);
    vexo_tensor * b = vexo_new_tensor_1d(ctx.get(), type, k);
    fill_tensor(a, 1);
    fill_tensor(b, 2);
    const vexo_vec_dot_block_t block = type == VEXO_TYPE_F16  ? kernels->block_f16
                                     : type == VEXO_TYPE_BF16 ? kernels->block_bf16
                                                              : kernels->block_f32;
    const void * ys[1] = { b->data };
    float out[VEXO_VEC_DOT_BLOCK];
    for (auto _ : state) {
        for (int64_t r = 0; r < m; r += VEXO_VEC_DOT_BLOCK) {
            const int nr = (int) std::min<int64_t>(VEXO_VEC_DOT_BLOCK, m - r);
            block((int) k, out, (const char *) a->data + r*a->nb[1], a->nb[1], nr, ys, 1);
            benchmark::DoNotOptimize(out);
        }
    }
    state.counters["GB/s"] = benchmark::Counter((double) row*m*1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

#ifdef VEXO_BENCH_OPENBLAS
// The same product through OpenBLAS on n_threads: dst [n rows of m] =
// activations [n rows of k] times the transpose of weights [m rows of k], all
// f32 and row-major, so that the weights are read as MUL_MAT reads them.
void bm_sgemm(benchmark::State & state, int64_t k, int64_t m, int64_t n, int n_threads) {
    std::vector<float> w(k*m), a(k*n), d(m*n);
    fill(w, 1);
    fill(a, 2);
    openblas_set_num_threads(n_threads);
    for (auto _ : state) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, (int) n, (int) m, (int) k, 1.0f, a.data(), (int) k,
                    w.data(), (int) k, 0.0f, d.data(), (int) m);
        benchmark::ClobberMemory();
    }
    state.counters["GB/s"]    = benchmark::Counter((double) w.size()*4e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["GFLOP/s"] = benchmark::Counter(2.0*k*m*n*1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
#endif

void bm_read(benchmark::State & state, size_t bytes, int n_threads) {
    // placed and touched once like the weights of the products
    const read_memory store(bytes);
    const uint8_t *   data = store.data();
    read_team team(n_threads);
    for (auto _ : state) {
        benchmark::DoNotOptimize(team.read(data, bytes));
    }
    state.counters["GB/s"] = benchmark::Counter((double) bytes*1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// Keeps the counters of every run so that the products can be set against
// the reads and against OpenBLAS.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    // colours only on a terminal
    ratio_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> & runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run & r : runs) {
            for (const auto & c : r.counters) {
                // with repetitions, the median stands for the benchmark
                if (r.run_type == Run::RT_Aggregate) {
                    if (r.aggregate_name == "median") {
                        medians[r.run_name.function_name][c.first] = c.second.value;
                    }
                } else {
                    rates[r.run_name.function_name][c.first] = c.second.value;
                }
            }
        }
    }

    // A counter of a benchmark: its median over repetitions, or its one run.
    const double * rate(const std::string & name, const std::string & counter) const {
        for (const auto * table : { &medians, &rates }) {
            const auto it = table->find(name);
            if (it != table->end()) {
                const auto c = it->second.find(counter);
                return c != it->second.end() ? &c->second : nullptr;
            }
        }
        return nullptr;
    }

private:
    using counters = std::map<std::string, double>;
    std::map<std::string, counters> rates;
    std::map<std::string, counters> medians;
};

struct shape {
    int64_t k, m, n;
};

std::string shape_name(const shape & s) {
    return std::to_string(s.m) + "x" + std::to_string(s.k) + "x" + std::to_string(s.n);
}

} // namespace

int main(int argc, char ** argv) {
    const int cores = std::max(1, (int) std::thread::hardware_concurrency());
    std::vector<int> threads;
    for (int t : { 1, 4, 8, cores }) {
        if (t <= cores && std::find(threads.begin(), threads.end(), t) == threads.end()) {
            threads.push_back(t);
        }
    }

    // rows x row length x columns: attention/projection matrices of a 7B
    // model (4096 x 4096) and its feed-forward up-projection (11008 x 4096);
    // the feed-forward up- and down-projections of the realistic model of
    // bench_decode (5632 x 2048, 2048 x 5632) over a 512-token prompt
    const shape shapes[] = { { 4096, 4096, 1 }, { 4096, 4096, 8 }, { 4096, 4096, 512 }, { 4096, 11008, 1 },
                             { 2048, 5632, 512 }, { 5632, 2048, 512 } };
    const vexo_type types[] = { VEXO_TYPE_F32, VEXO_TYPE_F16, VEXO_TYPE_BF16 };

    std::vector<std::pair<std::string, std::string>> ratios;  // product, read
    std::vector<std::pair<std::string, std::string>> vs_blas; // product, OpenBLAS sgemm
    for (vexo_type type : types) {
        for (const shape & s : shapes) {
            for (int t : threads) {
                const std::string name = std::string("mul_mat/") + vexo_type_name(type) + "/" + shape_name(s) +
                                         "/threads:" + std::to_string(t);
                benchmark::RegisterBenchmark(name.c_str(), bm_mul_mat, type, s.k, s.m, s.n, t)
                    ->Unit(benchmark::kMillisecond)->UseRealTime();
                if (s.n == 512 && type != VEXO_TYPE_BF16) {
                    vs_blas.emplace_back(name, "sgemm/" + shape_name(s) + "/threads:" + std::to_string(t));
                }
                if (type == VEXO_TYPE_F16 && s.n == 1) {
                    const std::string read = "read/" + shape_name(s) + "-f16-bytes/threads:" + std::to_string(t);
                    benchmark::RegisterBenchmark(read.c_str(), bm_read, vexo_row_size(type, s.k)*s.m, t)
                        ->Unit(benchmark::kMillisecond)->UseRealTime();
                    ratios.emplace_back(name, read);
                }
            }
        }
    }

    // one token's attention products over 512 cached tokens, heads of 64,
    // 32 query heads on 4 KV heads (bench_decode's realistic model)
    for (bool kqv : { false, true }) {
        for (int t : threads) {
            const std::string name = std::string("attention/") + (kqv ? "kqv" : "kq") + "/64x512x32of4/threads:" +
                                     std::to_string(t);
            benchmark::RegisterBenchmark(name.c_str(), bm_attention, kqv, 64, 512, 32, 4, t)
                ->Unit(benchmark::kMicrosecond)->UseRealTime();
        }
    }

    // the one-column product per vector path on one thread, next to a read:
    // from memory (11008 rows) and from the core's L2 cache (32 rows)
    for (vexo_type type : { VEXO_TYPE_F32, VEXO_TYPE_F16, VEXO_TYPE_BF16 })
    for (const shape & s : { shape{ 4096, 11008, 1 }, shape{ 4096, 32, 1 } }) {
        // the read of the f16 bytes of the big shape on one thread is registered above
        const std::string read = "read/" + shape_name(s) + "-" + vexo_type_name(type) + "-bytes/threads:1";
        if (type != VEXO_TYPE_F16 || s.m != 11008) {
            benchmark::RegisterBenchmark(read.c_str(), bm_read, vexo_row_size(type, s.k)*s.m, 1)
                ->Unit(benchmark::kMillisecond)->UseRealTime();
        }
        for (int p = 0; p < VEXO_VEC_PATH_COUNT; ++p) {
            if (!vexo_vec_path_available((vexo_vec_path) p)) {
                continue;
            }
            const std::string name = std::string("column/") + vexo_type_name(type) + "/" +
                                     vexo_vec_path_name((vexo_vec_path) p) + "/" + shape_name(s) + "/threads:1";
            benchmark::RegisterBenchmark(name.c_str(), bm_column_path, type, (vexo_vec_path) p, s.k, s.m)
                ->Unit(benchmark::kMillisecond)->UseRealTime();
            ratios.emplace_back(name, read);
        }
    }

    // OpenBLAS on the prompt-shaped products, as many threads as ours
#ifdef VEXO_BENCH_OPENBLAS
    for (const shape & s : shapes) {
        for (int t : threads) {
            if (s.n == 512) {
                const std::string name = "sgemm/" + shape_name(s) + "/threads:" + std::to_string(t);
                benchmark::RegisterBenchmark(name.c_str(), bm_sgemm, s.k, s.m, s.n, t)
                    ->Unit(benchmark::kMillisecond)->UseRealTime();
            }
        }
    }
    const char * coretype = getenv("OPENBLAS_CORETYPE");
    benchmark::AddCustomContext("OpenBLAS", std::string(openblas_get_config()) + ", core " + openblas_get_corename() +
                                                (coretype != nullptr ? std::string(" (OPENBLAS_CORETYPE=") + coretype + ")" : ""));
#else
    fprintf(stderr, "bench_mul_mat: built without OpenBLAS, so the comparison with its sgemm is skipped\n");
    vs_blas.clear();
#endif

    // the products above run on the path chosen for the process
    benchmark::AddCustomContext("vector path", vexo_vec_path_name(vexo_vec_path_active()));
    benchmark::AddCustomContext("read loads", std::to_string(read_team::load_bits()) + " bits");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    for (const auto & r : ratios) {
        const double * p = reporter.rate(r.first, "GB/s");
        const double * q = reporter.rate(r.second, "GB/s");
        if (p != nullptr && q != nullptr && *q > 0) {
            printf("%-44s %7.2f GB/s, read %7.2f GB/s: %.2f of the read\n", r.first.c_str(), *p, *q, *p/(*q));
        }
    }
    for (const auto & r : vs_blas) {
        const double * p = reporter.rate(r.first, "GFLOP/s");
        const double * q = reporter.rate(r.second, "GFLOP/s");
        if (p != nullptr && q != nullptr && *q > 0) {
            printf("%-44s %7.1f GFLOP/s, OpenBLAS sgemm %7.1f GFLOP/s: %.2f of it\n", r.first.c_str(), *p, *q, *p/(*q));
        }
    }
    benchmark::Shutdown();
    return 0;
}
