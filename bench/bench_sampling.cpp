// Sampling speed over a full vocabulary of candidates (32000 and 128000):
//
// - fill: only the refill of the candidate list from a logits row, as the
//   application does before every chain application (the baseline of the rest);
// - chain: the application's usual chain: penalties (window 64, the sampled
//   token accepted after each step), top-k 40, top-p 0.95, min-p 0.05,
//   temperature 0.8 and the seeded draw;
// - top-k/K: top-k alone, by partial sort (K = 40) and by buckets (K = 1000);
// - dist: the probabilities (a full sort of the list) and the draw alone;
// - min-p: min-p 0.05 alone, in its single pass over the unsorted list.
//
//     build/release/bench/bench_sampling
//
// The logits are random but shaped like a model's: a normal spread of 2.5
// around 0 with a few hundred candidates 5 to 10 higher. Figures and how they
// were taken: bench/README.md.
#include "orvik.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace {

std::vector<float> model_like_logits(int n_vocab) {
    std::mt19937                    rng(1234);
    std::normal_distribution<float> spread(0.0f, 2.5f);
    std::uniform_real_distribution<float> high(5.0f, 10.0f);
    std::vector<float>              logits(n_vocab);
    for (float & l : logits) {
        l = spread(rng);
    }
    for (int i = 0; i < 300; ++i) {
        logits[rng() % n_vocab] += high(rng);
    }
    return logits;
}

struct sampler_deleter {
    void operator()(orvik_sampler * smpl) const { orvik_sampler_free(smpl); }
};
typedef std::unique_ptr<orvik_sampler, sampler_deleter> sampler_ptr;

// Refills cur from the logits row and applies the sampler; accepts the selection, if any.
void run(benchmark::State & state, orvik_sampler * smpl) {
    const int                     n_vocab = (int) state.range(0);
    const std::vector<float>      logits  = model_like_logits(n_vocab);
    std::vector<orvik_token_data> cur(n_vocab);

    for (auto _ : state) {
        for (int i = 0; i < n_vocab; ++i) {
            cur[i] = orvik_token_data{ i, logits[i], 0.0f };
        }
        orvik_token_data_array cur_p = { cur.data(), cur.size(), -1, false };
        if (smpl != nullptr) {
            orvik_sampler_apply(smpl, &cur_p);
            if (cur_p.selected >= 0) {
                orvik_sampler_accept(smpl, cur_p.data[cur_p.selected].id);
            }
        }
        benchmark::DoNotOptimize(cur_p);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n_vocab);
}

void BM_fill(benchmark::State & state) {
    run(state, nullptr);
}

void BM_chain(benchmark::State & state) {
    sampler_ptr chain(orvik_sampler_chain_init(orvik_sampler_chain_default_params()));
    orvik_sampler_chain_add(chain.get(), orvik_sampler_init_penalties(64, 1.1f, 0.0f, 0.0f));
    orvik_sampler_chain_add(chain.get(), orvik_sampler_init_top_k(40));
    orvik_sampler_chain_add(chain.get(), orvik_sampler_init_top_p(0.95f, 1));
    orvik_sampler_chain_add(chain.get(), orvik_sampler_init_min_p(0.05f, 1));
    orvik_sampler_chain_add(chain.get(), orvik_sampler_init_temp_ext(0.8f, 0.0f, 1.0f));
    orvik_sampler_chain_add(chain.get(), orvik_sampler_init_dist(42));
    // a full window from the start
    for (int i = 0; i < 64; ++i) {
        orvik_sampler_accept(chain.get(), (orvik_token) (i * 97));
    }
    run(state, chain.get());
}

void BM_top_k(benchmark::State & state) {
    sampler_ptr top_k(orvik_sampler_init_top_k((int32_t) state.range(1)));
    run(state, top_k.get());
}

void BM_dist(benchmark::State & state) {
    sampler_ptr dist(orvik_sampler_init_dist(42));
    run(state, dist.get());
}

void BM_min_p(benchmark::State & state) {
    sampler_ptr min_p(orvik_sampler_init_min_p(0.05f, 1));
    run(state, min_p.get());
}

BENCHMARK(BM_fill)->ArgName("n_vocab")->Arg(32000)->Arg(128000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_chain)->ArgName("n_vocab")->Arg(32000)->Arg(128000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_top_k)
    ->ArgNames({ "n_vocab", "k" })
    ->Args({ 32000, 40 })
    ->Args({ 128000, 40 })
    ->Args({ 32000, 1000 })
    ->Args({ 128000, 1000 })
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_dist)->ArgName("n_vocab")->Arg(32000)->Arg(128000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_min_p)->ArgName("n_vocab")->Arg(32000)->Arg(128000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
