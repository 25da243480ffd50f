// Decode speed of whole models through the inference library, on 1, 4, 8 and
// all threads:
//
// - pp512: prompt evaluation, one 512-token batch into an emptied cache;
// - tg512: generation, one token at a time after a 512-token prompt (each
//   generated cell is removed again, so every token sees 512 before it), with
//   the weight bytes streamed per token set against a plain read of memory on
//   as many threads, taken between the timed tokens (counter of_read);
// - split512: the same generation with an abort callback that only takes
//   times, splitting each token into the host work before the computation
//   (batch split, cache slot, graph build, placement and allocation, input
//   writing, pool wake-up), the computation, and the rest of the call
//   (logits, bookkeeping).
//
// Models: the two tiny test models, and some made at start-up with random
// weights: "big" of realistic size (2048 wide, 22 layers, 32 query and 4 KV
// heads, feed-forward 5632, 32000 tokens: 1.1 G parameters, 2.2 GB in F16,
// in a temporary file without a name), once per matrix type; "narrow", of
// the same depth and graph but 64 wide (2 query heads, 1 KV head) with 512
// tokens, whose products (2 MB of weights, 1.4 M multiply-adds of attention)
// are small: its time per token bounds from above what a token costs outside
// the matrix products; "qwen2", the big shape as architecture "qwen2" with
// query, key and value biases; and "moe", the big shape with a mixture of 8
// experts of width 1408 per layer, 2 of them used per token.
//
//     build/release/bench/bench_decode
//     build/release/bench/bench_decode --big-layers=8 --benchmark_filter='tg512|split512'
//
// --big-layers=N gives the big model N layers (0 leaves it out);
// --big-types=f32,f16,q8_0,q4_0 gives the big model's matrix types, one model
// each (default: those four, as far as the CPU has their products);
// --write-big=PATH only writes the big model's file, of the first type, to PATH (for runs of orvik-cli);
// --threads=A,B,... replaces the thread counts;
// --memory only reports, for every made model, the peak resident memory of a
// generation run (each in a process of its own) against its weight, KV cache
// and compute buffer bytes;
// --busy=N runs each generation benchmark a second time beside N
// single-threaded processes that spin on arithmetic (started before it and
// killed after it, or when the benchmark exits or is interrupted), the cores
// shared as on a busy machine. Figures and how they were taken: bench/README.md.
#include "orvik.h"
#include "read-team.h"
#include "vexo-cpu.h"
#include "support/vexf-writer.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

const int      N_PROMPT = 512;  // tokens of the prompt and of the context generation runs in
const uint32_t N_CTX    = 1024; // context of every benchmark context

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Loading and context creation report a lot; only errors are shown.
void quiet_log(vexo_log_level level, const char * text, void *) {
    if (level == VEXO_LOG_LEVEL_ERROR) {
        fputs(text, stderr);
    }
}

bool quiet_progress(float, void *) {
    return true;
}

struct model_deleter {
    void operator()(orvik_model * m) const { orvik_free_model(m); }
};
struct context_deleter {
    void operator()(orvik_context * c) const { orvik_free(c); }
};
struct threadpool_deleter {
    void operator()(vexo_threadpool * tp) const { vexo_threadpool_free(tp); }
};
using model_ptr      = std::unique_ptr<orvik_model, model_deleter>;
using context_ptr    = std::unique_ptr<orvik_context, context_deleter>;
using threadpool_ptr = std::unique_ptr<vexo_threadpool, threadpool_deleter>;

// ---- busy processes that share the cores ------------------------------------------

// The pids of the running busy processes, where the exit and signal paths can
// find them; 0 marks a free slot.
const int              MAX_BUSY = 64;
volatile sig_atomic_t  busy_pids[MAX_BUSY];

// Ends every busy process still running; safe in a signal handler (kill and
// waitpid only).
void kill_busy() {
    for (int i = 0; i < MAX_BUSY; ++i) {
        const pid_t pid = (pid_t) busy_pids[i];
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            busy_pids[i] = 0;
        }
    }
}

void kill_busy_and_reraise(int sig) {
    kill_busy();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Spins on arithmetic until killed; ends itself when the benchmark dies.
[[noreturn]] void busy_loop() {
    // the parent's handlers would reach for its list of busy processes
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    volatile double x = 1.0;
    for (;;) {
        x = x * 1.0000001 + 1e-9;
    }
}

// n single-threaded processes spinning on arithmetic for the lifetime of the
// object, so that the timed work shares the cores with them.
class busy_team {
public:
    explicit busy_team(int n) {
        static bool hooked = false;
        if (!hooked) {
            hooked = true;
            atexit(kill_busy);
            signal(SIGINT, kill_busy_and_reraise);
            signal(SIGTERM, kill_busy_and_reraise);
        }
        for (int i = 0; i < n && i < MAX_BUSY; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                busy_loop();
            }
            if (pid < 0) {
                throw std::runtime_error(std::string("fork failed: ") + strerror(errno));
            }
            busy_pids[i] = pid;
        }
    }
    ~busy_team() { kill_busy(); }
    busy_team(const busy_team &) = delete;
    busy_team & operator=(const busy_team &) = delete;
};

// Busy processes alongside the generation benchmarks (--busy=N).
int n_busy = 0;

// ---- models made at start-up ------------------------------------------------------

// The sizes of a made model; the head size is n_embd / n_head. With
// n_expert > 0 every layer's feed-forward is a mixture of n_expert experts
// of width n_ff, n_expert_used of them run per token (the "orvik"
// architecture's mixture-of-experts form).
struct synth_sizes {
    int64_t        n_embd, n_layer, n_head, n_head_kv, n_ff, n_vocab;
    enum vexo_type mat_type      = VEXO_TYPE_F16; // of the matrices
    std::string    arch          = "orvik";
    bool           qkv_bias      = false;         // query, key and value biases (qwen2)
    int64_t        n_expert      = 0;
    int64_t        n_expert_used = 0;
};

// How a tensor is stored and filled.
enum class synth_kind {
    mat,  // a matrix in the model's matrix type
    norm, // F32 ones
    bias, // F32, small values
};

struct synth_tensor {
    std::string           name;
    std::vector<uint64_t> ne; // innermost first
    synth_kind            kind;
};

// The decoder's tensor set, with an output projection of its own: dense
// feed-forward, or a router (kept in F32) and stacked experts.
std::vector<synth_tensor> synth_tensors(const synth_sizes & s) {
    const uint64_t E = s.n_embd, V = s.n_vocab, F = s.n_ff, KV = s.n_embd / s.n_head * s.n_head_kv;
    const uint64_t X = (uint64_t) s.n_expert;
    std::vector<synth_tensor> t = {
        { "token_embd.weight", { E, V }, synth_kind::mat },
        { "output_norm.weight", { E }, synth_kind::norm },
        { "output.weight", { E, V }, synth_kind::mat },
    };
    for (int64_t i = 0; i < s.n_layer; ++i) {
        const std::string b = "blk." + std::to_string(i) + ".";
        t.push_back({ b + "attn_norm.weight", { E }, synth_kind::norm });
        t.push_back({ b + "attn_q.weight", { E, E }, synth_kind::mat });
        t.push_back({ b + "attn_k.weight", { E, KV }, synth_kind::mat });
        t.push_back({ b + "attn_v.weight", { E, KV }, synth_kind::mat });
        if (s.qkv_bias) {
            t.push_back({ b + "attn_q.bias", { E }, synth_kind::bias });
            t.push_back({ b + "attn_k.bias", { KV }, synth_kind::bias });
            t.push_back({ b + "attn_v.bias", { KV }, synth_kind::bias });
        }
        t.push_back({ b + "attn_output.weight", { E, E }, synth_kind::mat });
        t.push_back({ b + "ffn_norm.weight", { E }, synth_kind::norm });
        if (s.n_expert > 0) {
            t.push_back({ b + "ffn_gate_inp.weight", { E, X }, synth_kind::bias });
            t.push_back({ b + "ffn_gate_exps.weight", { E, F, X }, synth_kind::mat });
            t.push_back({ b + "ffn_down_exps.weight", { F, E, X }, synth_kind::mat });
            t.push_back({ b + "ffn_up_exps.weight", { E, F, X }, synth_kind::mat });
        } else {
            t.push_back({ b + "ffn_gate.weight", { E, F }, synth_kind::mat });
            t.push_back({ b + "ffn_down.weight", { F, E }, synth_kind::mat });
            t.push_back({ b + "ffn_up.weight", { E, F }, synth_kind::mat });
        }
    }
    return t;
}

uint64_t synth_rows(const synth_tensor & t) {
    uint64_t rows = 1;
    for (size_t d = 1; d < t.ne.size(); ++d) {
        rows *= t.ne[d];
    }
    return rows;
}

uint64_t synth_nbytes(const synth_tensor & t, enum vexo_type mat_type) {
    return synth_rows(t) * vexo_row_size(t.kind == synth_kind::mat ? mat_type : VEXO_TYPE_F32, (int64_t) t.ne[0]);
}

// Bytes of every tensor of a made model.
uint64_t synth_total_bytes(const synth_sizes & s) {
    uint64_t sum = 0;
    for (const synth_tensor & t : synth_tensors(s)) {
        sum += synth_nbytes(t, s.mat_type);
    }
    return sum;
}

// The file type a converter records for a model whose matrices are of type t.
uint32_t file_type_of(enum vexo_type t) {
    switch (t) {
        case VEXO_TYPE_F32:  return 0;
        case VEXO_TYPE_F16:  return 1;
        case VEXO_TYPE_Q4_0: return 2;
        case VEXO_TYPE_Q8_0: return 7;
        default:             return 0;
    }
}

uint64_t align_up(uint64_t x, uint64_t a) {
    return (x + a - 1) / a * a;
}

// An SPM vocabulary of n tokens: unknown, BOS, EOS, the 256 byte tokens, then
// numbered word tokens with falling scores.
void synth_vocab(vexf_test::writer & w, int64_t n) {
    std::vector<std::string> tokens = { "<unk>", "<s>", "</s>" };
    std::vector<int32_t>     kinds  = { 2, 3, 3 }; // container kinds: 1 normal, 2 unknown, 3 control, 6 byte
    for (int b = 0; b < 256 && (int64_t) tokens.size() < n; ++b) {
        char text[8];
        snprintf(text, sizeof(text), "<0x%02X>", b);
        tokens.push_back(text);
        kinds.push_back(6);
    }
    while ((int64_t) tokens.size() < n) {
        tokens.push_back("\xe2\x96\x81t" + std::to_string(tokens.size()));
        kinds.push_back(1);
    }
    std::vector<float> scores(tokens.size());
    for (size_t i = 0; i < scores.size(); ++i) {
        scores[i] = -(float) i;
    }
    w.kv("tokenizer.vexo.model", "orvik")
        .kv_arr("tokenizer.vexo.tokens", tokens)
        .kv_arr("tokenizer.vexo.scores", scores)
        .kv_arr("tokenizer.vexo.token_type", kinds)
        .kv("tokenizer.vexo.bos_token_id", uint32_t(1))
        .kv("tokenizer.vexo.eos_token_id", uint32_t(2))
        .kv("tokenizer.vexo.unknown_token_id", uint32_t(0));
}

// Uniform in [-1, 1): cheap, since the big model needs 1.1 G values.
class lcg {
public:
    explicit lcg(uint32_t seed) : x_(seed * 2654435761u + 1u) {}
    float next() {
        x_ = x_ * 1664525u + 1013904223u;
        return (float) (int32_t) x_ * (1.0f / 2147483648.0f);
    }

private:
    uint32_t x_;
};

// A temporary file that loses its name as soon as it is made, so that a run
// that is stopped leaves no gigabytes behind; it is opened by its
// /proc/self/fd path and disappears when closed.
class unnamed_file {
public:
    unnamed_file() {
        const char * dir = getenv("TMPDIR");
        dir_             = dir && *dir ? dir : "/tmp";
        std::string templ = dir_ + "/bench-decode-XXXXXX";
        fd_               = mkstemp(&templ[0]);
        if (fd_ < 0) {
            throw std::runtime_error("cannot create a file in " + dir_);
        }
        unlink(templ.c_str());
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~unnamed_file() { close(fd_); }
    unnamed_file(const unnamed_file &) = delete;
    unnamed_file & operator=(const unnamed_file &) = delete;

    const std::string & dir() const { return dir_; }
    const std::string & path() const { return path_; }
    // A stream writing at the end of the file (its own descriptor, closed with it).
    FILE * append() const {
        const int fd = dup(fd_);
        FILE *    f  = fd < 0 ? nullptr : fdopen(fd, "ab");
        if (f == nullptr) {
            if (fd >= 0) {
                close(fd);
            }
            throw std::runtime_error("cannot write the model file");
        }
        return f;
    }

private:
    int         fd_ = -1;
    std::string dir_;
    std::string path_;
};

void write_all(FILE * f, const void * data, size_t n) {
    if (n != 0 && fwrite(data, 1, n, f) != n) {
        throw std::runtime_error("cannot write the model file");
    }
}

// Writes a model file of random weights: the writer lays out the metadata and
// the descriptions (each tensor described only, at an offset chosen here), and
// the data is streamed after them, since the writer holds whole files in memory.
std::unique_ptr<unnamed_file> write_synth_model(const std::string & name, const synth_sizes & s) {
    const std::vector<synth_tensor> tensors = synth_tensors(s);
    const uint32_t                  ALIGN   = 32;

    vexf_test::writer w;
    const std::string a = s.arch + ".";
    w.kv("general.architecture", s.arch).kv("general.name", name).alignment(ALIGN);
    w.kv("general.file_type", file_type_of(s.mat_type));
    w.kv(a + "vocab_size", (uint32_t) s.n_vocab)
        .kv(a + "context_length", uint32_t(2048))
        .kv(a + "embedding_length", (uint32_t) s.n_embd)
        .kv(a + "block_count", (uint32_t) s.n_layer)
        .kv(a + "feed_forward_length", (uint32_t) s.n_ff)
        .kv(a + "attention.head_count", (uint32_t) s.n_head)
        .kv(a + "attention.head_count_kv", (uint32_t) s.n_head_kv)
        .kv(a + "rope.dimension_count", (uint32_t) (s.n_embd / s.n_head))
        .kv(a + "attention.layer_norm_rms_epsilon", 1e-5f);
    if (s.n_expert > 0) {
        w.kv(a + "expert_count", (uint32_t) s.n_expert).kv(a + "expert_used_count", (uint32_t) s.n_expert_used);
    }
    synth_vocab(w, s.n_vocab);

    uint64_t              cursor = 0;
    std::vector<uint64_t> offsets;
    for (const synth_tensor & t : tensors) {
        vexf_test::tensor_desc d;
        d.name   = t.name;
        d.type   = t.kind == synth_kind::mat ? s.mat_type : VEXO_TYPE_F32;
        d.ne     = t.ne;
        d.offset = cursor;
        d.data   = vexf_test::bytes(); // described only
        w.tensor(d);
        offsets.push_back(cursor);
        cursor = align_up(cursor + synth_nbytes(t, s.mat_type), ALIGN);
    }

    const vexf_test::file_image img = w.build();
    if (img.data.size() != img.data_offset) {
        throw std::logic_error("the writer placed tensor data of its own");
    }

    auto           file = std::make_unique<unnamed_file>();
    const uint64_t need = img.data_offset + cursor;
    struct statvfs fs;
    if (statvfs(file->dir().c_str(), &fs) == 0 && (uint64_t) fs.f_bavail * fs.f_frsize < need + (1ull << 30)) {
        throw std::runtime_error("not enough free space in " + file->dir() + " for a " + std::to_string(need >> 20) +
                                 " MiB model file (try a smaller --big-layers)");
    }

    FILE * f = file->append();
    std::unique_ptr<FILE, int (*)(FILE *)> closer(f, fclose);
    write_all(f, img.data.data(), img.data.size());

    const size_t             CHUNK = 1 << 20;
    std::vector<float>       vf(CHUNK);
    std::vector<vexo_fp16_t> vh(CHUNK);
    const std::vector<char>  zeros(ALIGN, 0);
    uint64_t                 written = 0;
    lcg                      rng(7);
    for (size_t i = 0; i < tensors.size(); ++i) {
        const synth_tensor & t = tensors[i];
        write_all(f, zeros.data(), offsets[i] - written);
        written = offsets[i];

        // matrices and routers keep the activations' size (uniform with variance
        // 1 / row length), embedding values are uniform in [-1, 1), norms are 1,
        // biases uniform in [-0.1, 0.1)
        const bool  mat   = t.kind == synth_kind::mat;
        const float scale = t.name == "token_embd.weight" ? 1.0f
                            : t.kind == synth_kind::bias && t.ne.size() == 1 ? 0.1f
                                                                             : std::sqrt(3.0f / (float) t.ne[0]);
        if (mat && s.mat_type != VEXO_TYPE_F16 && s.mat_type != VEXO_TYPE_F32) {
            // block types: row by row through the type's reference quantizer
            const int64_t        ne0 = (int64_t) t.ne[0];
            std::vector<float>   row(ne0);
            std::vector<uint8_t> q(vexo_row_size(s.mat_type, ne0));
            const auto           quantize = vexo_get_type_traits(s.mat_type)->from_float_ref;
            for (uint64_t r = 0; r < synth_rows(t); ++r) {
                for (int64_t j = 0; j < ne0; ++j) {
                    row[j] = scale * rng.next();
                }
                quantize(row.data(), q.data(), ne0);
                write_all(f, q.data(), q.size());
                written += q.size();
            }
            continue;
        }
        const bool half = mat && s.mat_type == VEXO_TYPE_F16;
        uint64_t   n    = synth_nbytes(t, s.mat_type) / (half ? 2 : 4);
        while (n > 0) {
            const size_t m = (size_t) std::min<uint64_t>(n, CHUNK);
            for (size_t j = 0; j < m; ++j) {
                vf[j] = t.kind == synth_kind::norm ? 1.0f : scale * rng.next();
            }
            if (half) {
                vexo_fp32_to_fp16_row(vf.data(), vh.data(), (int64_t) m);
                write_all(f, vh.data(), m * 2);
                written += m * 2;
            } else {
                write_all(f, vf.data(), m * 4);
                written += m * 4;
            }
            n -= m;
        }
    }
    if (fclose(closer.release()) != 0) {
        throw std::runtime_error("cannot write the model file");
    }
    return file;
}

// ---- models and their contexts ------------------------------------------------------

// Takes the times of one decode call from the abort callback, which worker 0
// asks after its share of every graph node (and which never aborts): the first
// call comes when the computation has begun (after the graph was built,
// placed and its inputs written, and after the first node, a one-row lookup),
// the last when worker 0 is through the last node.
struct phase_clock {
    int64_t t_first = 0;
    int64_t t_last  = 0;
    int     n_nodes = 0; // nodes computed (each followed by a barrier of all threads)

    static bool on_node(void * user_data) {
        phase_clock * c = (phase_clock *) user_data;
        c->t_last = now_ns();
        if (c->n_nodes++ == 0) {
            c->t_first = c->t_last;
        }
        return false;
    }
};

struct bench_model {
    std::string                name;
    std::string                path; // a file of models/, or empty for a made model
    std::optional<synth_sizes> synth;

    bool        tried = false;
    std::string error; // why the model is not there; its benchmarks are skipped

    model_ptr   model;
    int32_t     n_vocab       = 0;
    uint64_t    weight_bytes  = 0; // read by one generated token
    context_ptr ctx;
    bool        prompt_cached = false; // the cache holds just the 512-token prompt of sequence 0
};

int hardware_threads() {
    return std::max(1, (int) std::thread::hardware_concurrency());
}

// Threads of the warm-up and of the prompts that generation starts from: the
// most that are benchmarked.
int fill_threads = 1;

// One pool per thread count for the whole run, as the application keeps its
// pools; the ones not in use are paused so that they do not spin.
std::map<int, threadpool_ptr> & pools() {
    static std::map<int, threadpool_ptr> p;
    return p;
}

// Makes the pools, paused until their first graph; false when one cannot be had.
bool make_pools(const std::vector<int> & thread_counts) {
    for (int n : thread_counts) {
        vexo_threadpool_params params = vexo_threadpool_params_default(n);
        params.paused                 = true;
        pools()[n].reset(vexo_threadpool_new(&params));
        if (!pools()[n]) {
            fprintf(stderr, "bench_decode: threadpool create failed : n_threads %d\n", n);
            return false;
        }
    }
    return true;
}

vexo_threadpool * pool_for(int n_threads) {
    return pools().at(n_threads).get();
}

void pause_pools_except(const vexo_threadpool * keep) {
    for (auto & p : pools()) {
        if (p.second.get() != keep) {
            vexo_threadpool_pause(p.second.get());
        }
    }
}

// The context computes on a pool of n_threads, for single tokens and batches alike.
void use_threads(orvik_context * ctx, int n_threads) {
    vexo_threadpool * pool = pool_for(n_threads);
    pause_pools_except(pool);
    orvik_attach_threadpool(ctx, pool, nullptr);
    orvik_set_n_threads(ctx, n_threads, n_threads);
}

// Weight bytes one generated token reads: every weight but the token
// embedding, of which it reads one row (unless the output projection is tied
// to it), and of the stacked experts only the share that runs per token
// (n_used of n_expert; the product skips the experts no token chose).
uint64_t weight_bytes_per_token(orvik_model * model, int64_t n_expert, int64_t n_used) {
    auto bytes_of = [&](const std::string & name) -> uint64_t {
        const vexo_tensor * t = orvik_get_model_tensor(model, name.c_str());
        return t != nullptr ? vexo_nbytes(t) : 0;
    };
    uint64_t sum = bytes_of("output_norm.weight") + bytes_of("output.weight");
    if (bytes_of("output.weight") == 0) {
        sum += bytes_of("token_embd.weight");
    }
    static const char * const per_layer[] = {
        "attn_norm.weight", "attn_q.weight",   "attn_k.weight",   "attn_v.weight", "attn_q.bias",
        "attn_k.bias",      "attn_v.bias",     "attn_output.weight", "ffn_norm.weight", "ffn_gate.weight",
        "ffn_down.weight",  "ffn_up.weight",   "ffn_gate_inp.weight",
    };
    static const char * const experts[] = { "ffn_gate_exps.weight", "ffn_down_exps.weight", "ffn_up_exps.weight" };
    for (int i = 0; i < orvik_n_layer(model); ++i) {
        const std::string b = "blk." + std::to_string(i) + ".";
        for (const char * k : per_layer) {
            sum += bytes_of(b + k);
        }
        for (const char * k : experts) {
            const uint64_t all = bytes_of(b + k);
            sum += n_expert > 0 ? all / (uint64_t) n_expert * (uint64_t) n_used : all;
        }
    }
    return sum;
}

// The prompt: fixed ids spread over the vocabulary past the special tokens.
std::vector<orvik_token> prompt_tokens(int32_t n_vocab) {
    std::vector<orvik_token> t(N_PROMPT);
    for (int i = 0; i < N_PROMPT; ++i) {
        t[i] = 3 + (orvik_token) ((i * 7919u) % (uint32_t) (n_vocab - 3));
    }
    return t;
}

int32_t decode_prompt(orvik_context * ctx, int32_t n_vocab) {
    std::vector<orvik_token> tokens = prompt_tokens(n_vocab);
    return orvik_decode(ctx, orvik_batch_get_one(tokens.data(), (int32_t) tokens.size()));
}

context_ptr new_context(orvik_model * model) {
    orvik_context_params params = orvik_context_default_params();
    params.n_ctx                = N_CTX;
    params.n_batch              = N_PROMPT;
    params.n_ubatch             = N_PROMPT;
    params.n_threads            = fill_threads;
    params.n_threads_batch      = fill_threads;
    context_ptr ctx(orvik_new_context_with_model(model, params));
    if (!ctx) {
        throw std::runtime_error("cannot create a context");
    }
    return ctx;
}

void load(bench_model & m) {
    std::unique_ptr<unnamed_file> made;
    std::string                   path = m.path;
    if (m.synth) {
        fprintf(stderr, "bench_decode: writing the %s model ...\n", m.name.c_str());
        const int64_t t0 = now_ns();
        made             = write_synth_model(m.name, *m.synth);
        path             = made->path();
        fprintf(stderr, "bench_decode: %s written in %.1f s\n", m.name.c_str(), (now_ns() - t0) * 1e-9);
    }
    orvik_model_params params = orvik_model_default_params(); // mapped, as the application loads
    params.progress_callback  = quiet_progress;
    m.model.reset(orvik_load_model_from_file(path.c_str(), params));
    made.reset(); // a mapped file stays readable once closed
    if (!m.model) {
        throw std::runtime_error("cannot load the model");
    }
    m.n_vocab = orvik_n_vocab(m.model.get());
    if (m.n_vocab < 4) {
        throw std::runtime_error("the vocabulary has no room for a prompt past the special tokens");
    }
    m.weight_bytes = m.synth ? weight_bytes_per_token(m.model.get(), m.synth->n_expert, m.synth->n_expert_used)
                             : weight_bytes_per_token(m.model.get(), 0, 0);
    m.ctx          = new_context(m.model.get());

    // one token, so that every weight page is mapped before anything is timed
    use_threads(m.ctx.get(), fill_threads);
    orvik_token t = 3;
    if (orvik_decode(m.ctx.get(), orvik_batch_get_one(&t, 1)) != 0) {
        throw std::runtime_error("the warm-up decode failed");
    }
    orvik_kv_cache_clear(m.ctx.get());
}

std::vector<std::unique_ptr<bench_model>> & models();

// Frees every loaded model but keep, so that the made models (up to 4.4 GB
// each) do not pile up in memory; the benchmarks of one model run one after
// the other, and a model asked for again is made again.
void release_others(const bench_model & keep) {
    for (auto & m : models()) {
        if (m.get() != &keep && m->model) {
            m->ctx.reset();
            m->model.reset();
            m->tried         = false;
            m->prompt_cached = false;
        }
    }
}

// Loads the model on first use; false (with the reason in m.error) when it cannot be had.
bool ensure_loaded(bench_model & m) {
    if (!m.tried) {
        release_others(m);
        m.tried = true;
        try {
            load(m);
        } catch (const std::exception & e) {
            m.error = m.name + ": " + e.what();
            m.ctx.reset();
            m.model.reset();
        }
    }
    return m.error.empty();
}

// Leaves just the 512-token prompt in the cache (decoded once, on fill_threads).
bool ensure_prompt(bench_model & m) {
    if (!m.prompt_cached) {
        use_threads(m.ctx.get(), fill_threads);
        orvik_kv_cache_clear(m.ctx.get());
        if (decode_prompt(m.ctx.get(), m.n_vocab) != 0) {
            return false;
        }
        m.prompt_cached = true;
    }
    return true;
}

// ---- the memory yardstick -------------------------------------------------------------

constexpr size_t READ_SIZE  = size_t(1) << 30; // the buffer the reads stream through
constexpr size_t READ_SLICE = size_t(1) << 28; // one read between generated tokens

// READ_SIZE bytes, touched once, as the weights are by the warm-up.
const uint8_t * read_buffer() {
    static read_memory store(READ_SIZE);
    return store.data();
}

// GB/s of a plain read of 1 GiB on n_threads (median of five passes), measured
// once per thread count with every pool paused.
double read_gbps(int n_threads) {
    static std::map<int, double> rates;
    const auto it = rates.find(n_threads);
    if (it != rates.end()) {
        return it->second;
    }
    const uint8_t * data = read_buffer();
    pause_pools_except(nullptr);
    read_team team(n_threads);
    benchmark::DoNotOptimize(team.read(data, READ_SIZE));
    std::vector<double> r;
    for (int i = 0; i < 5; ++i) {
        const int64_t t0 = now_ns();
        benchmark::DoNotOptimize(team.read(data, READ_SIZE));
        r.push_back(READ_SIZE / ((now_ns() - t0) * 1e-9) * 1e-9);
    }
    std::sort(r.begin(), r.end());
    return rates[n_threads] = r[2];
}

// Seconds of one plain read of READ_SLICE bytes at offset on n_threads, every
// pool paused; the team is made for it (its members spin between reads) and
// started by a short read first.
double read_slice_seconds(int n_threads, size_t offset) {
    const uint8_t * data = read_buffer() + offset;
    pause_pools_except(nullptr);
    read_team team(n_threads);
    benchmark::DoNotOptimize(team.read(data, size_t(1) << 20));
    const int64_t t0 = now_ns();
    benchmark::DoNotOptimize(team.read(data, READ_SLICE));
    return (now_ns() - t0) * 1e-9;
}

// ---- the benchmarks ---------------------------------------------------------------------

void skip(benchmark::State & state, const std::string & why) {
    state.SkipWithError(why.c_str());
}

void bm_prompt(benchmark::State & state, bench_model * m, int n_threads) {
    if (!ensure_loaded(*m)) {
        return skip(state, m->error);
    }
    orvik_context * ctx = m->ctx.get();
    use_threads(ctx, n_threads);
    m->prompt_cached = false;

    int64_t spent = 0, runs = 0;
    int32_t rc    = 0;
    for (auto _ : state) {
        state.PauseTiming();
        orvik_kv_cache_clear(ctx);
        state.ResumeTiming();
        const int64_t t0 = now_ns();
        rc               = decode_prompt(ctx, m->n_vocab);
        spent += now_ns() - t0;
        if (rc != 0) {
            break;
        }
        ++runs;
    }
    if (rc != 0 || runs == 0) {
        return skip(state, "orvik_decode returned " + std::to_string(rc));
    }
    state.counters["tok/s"] = runs * N_PROMPT / (spent * 1e-9);
}

// One token after the prompt, then the cell is removed again.
// With busy set, the n_busy busy processes run alongside the timed tokens.
void bm_generation(benchmark::State & state, bench_model * m, int n_threads, bool split, bool busy) {
    if (!ensure_loaded(*m)) {
        return skip(state, m->error);
    }
    orvik_context * ctx = m->ctx.get();
    if (!ensure_prompt(*m)) {
        return skip(state, "the prompt could not be decoded");
    }
    // Beside other processes, the memory a read gets moves from minute to
    // minute: the quiet generation's read is taken between its tokens (a
    // slice after every 50 ms of timed tokens and one before the first, each
    // followed by an untimed token that brings the caches back), so that the
    // read and the tokens see the same machine. Beside the busy processes it
    // stays the read taken once with the machine to itself.
    const bool   interleave = !split && !busy;
    const double read_once  = split || interleave ? 0.0 : read_gbps(n_threads);
    use_threads(ctx, n_threads);
    double  read_seconds = 0.0, read_bytes = 0.0;
    size_t  read_offset  = 0;
    int64_t since_read   = 0;
    const std::vector<orvik_token> tokens = prompt_tokens(m->n_vocab);
    auto    read_between = [&]() -> int32_t {
        read_seconds += read_slice_seconds(n_threads, read_offset);
        read_bytes += (double) READ_SLICE;
        read_offset = (read_offset + READ_SLICE) % READ_SIZE;
        since_read  = 0;
        use_threads(ctx, n_threads);
        orvik_token t = tokens[0];
        const int32_t r = orvik_decode(ctx, orvik_batch_get_one(&t, 1));
        orvik_kv_cache_seq_rm(ctx, 0, N_PROMPT, -1);
        return r;
    };
    std::optional<busy_team> others;
    if (busy) {
        try {
            others.emplace(n_busy);
        } catch (const std::exception & e) {
            return skip(state, e.what());
        }
    }

    phase_clock clock;
    if (split) {
        orvik_set_abort_callback(ctx, phase_clock::on_node, &clock);
    }
    int64_t spent = 0, runs = 0, pre = 0, compute = 0, post = 0, nodes = 0;
    std::vector<int64_t> token_ns;
    int32_t rc    = interleave ? read_between() : 0;
    for (auto _ : state) {
        if (rc != 0) {
            break;
        }
        orvik_token t = tokens[runs % N_PROMPT];
        clock         = phase_clock();
        const int64_t t0 = now_ns();
        rc               = orvik_decode(ctx, orvik_batch_get_one(&t, 1));
        const int64_t t1 = now_ns();
        if (rc != 0) {
            break;
        }
        spent += t1 - t0;
        since_read += t1 - t0;
        token_ns.push_back(t1 - t0);
        if (split) {
            pre     += clock.t_first - t0;
            compute += clock.t_last - clock.t_first;
            post    += t1 - clock.t_last;
            nodes   += clock.n_nodes;
        }
        ++runs;
        state.PauseTiming();
        orvik_kv_cache_seq_rm(ctx, 0, N_PROMPT, -1);
        if (interleave && since_read >= 50 * 1000000LL) {
            rc = read_between();
        }
        state.ResumeTiming();
    }
    others.reset();
    orvik_set_abort_callback(ctx, nullptr, nullptr);
    if (rc != 0 || runs == 0) {
        m->prompt_cached = false;
        return skip(state, "orvik_decode returned " + std::to_string(rc));
    }
    if (orvik_kv_cache_seq_pos_max(ctx, 0) != N_PROMPT - 1) {
        return skip(state, "the generated cells were not removed");
    }
    // random weights must still give finite logits, or the arithmetic timed was not the usual one
    const float * logits = orvik_get_logits_ith(ctx, -1);
    if (logits == nullptr || !std::all_of(logits, logits + m->n_vocab, [](float x) { return std::isfinite(x); })) {
        return skip(state, "the last token has no finite logits");
    }

    const double tok_s = runs / (spent * 1e-9);
    state.counters["tok/s"] = tok_s;
    if (split) {
        state.counters["pre_ms"]     = pre * 1e-6 / runs;
        state.counters["compute_ms"] = compute * 1e-6 / runs;
        state.counters["post_ms"]    = post * 1e-6 / runs;
        state.counters["nodes"]      = (double) nodes / runs;
    } else {
        const double weights = tok_s * m->weight_bytes * 1e-9;
        const double read    = interleave ? read_bytes / read_seconds * 1e-9 : read_once;
        state.counters["w_GB/s"]    = weights;
        state.counters["read_GB/s"] = read;
        state.counters["of_read"]   = weights / read;
        // the median token, which the pauses a shared host gives some tokens do not move
        std::sort(token_ns.begin(), token_ns.end());
        const double median_tok_s = 1e9 / (double) token_ns[token_ns.size() / 2];
        state.counters["med_tok/s"]   = median_tok_s;
        state.counters["med_of_read"] = median_tok_s * m->weight_bytes * 1e-9 / read;
    }
}

std::vector<std::unique_ptr<bench_model>> & models() {
    static std::vector<std::unique_ptr<bench_model>> list;
    return list;
}

void add_file_model(const std::string & name, const std::string & path) {
    auto m  = std::make_unique<bench_model>();
    m->name = name;
    m->path = path;
    models().push_back(std::move(m));
}

void add_synth_model(const std::string & name, const synth_sizes & s) {
    auto m   = std::make_unique<bench_model>();
    m->name  = name;
    m->synth = s;
    models().push_back(std::move(m));
}

// ---- peak memory of a generation run ---------------------------------------------------

// The buffer sizes the context reports when it is made (MiB, from its log
// lines; the compute buffers of every buffer type added up).
struct buffer_sizes {
    double kv = 0, compute = 0, output = 0;
};

double mib_after(const char * text, const char * label) {
    const char * at = strstr(text, label);
    return at != nullptr ? atof(at + strlen(label)) : 0.0;
}

void sizes_log(vexo_log_level level, const char * text, void * user_data) {
    buffer_sizes * b = (buffer_sizes *) user_data;
    b->kv      += mib_after(text, "KV self size  =");
    b->compute += mib_after(text, "compute buffer size =");
    b->output  += mib_after(text, "output buffer size =");
    quiet_log(level, text, nullptr);
}

// The peak resident set of this process so far (VmHWM), in MiB.
double peak_resident_mib() {
    FILE * f = fopen("/proc/self/status", "r");
    if (f == nullptr) {
        return 0;
    }
    char   line[256];
    double kib = 0;
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, "VmHWM:", 6) == 0) {
            kib = atof(line + 6);
        }
    }
    fclose(f);
    return kib / 1024.0;
}

// What a child sends back about its one model.
struct memory_record {
    double peak = 0, weights = 0, kv = 0, compute = 0, output = 0; // MiB
    char   error[256] = "";
};

const int N_MEMORY_TOKENS = 32; // generated after the prompt

// In a process of its own (so that no other model counts): loads the model,
// makes its context, decodes the prompt on n_threads and generates
// N_MEMORY_TOKENS tokens after it, then takes the peak resident set.
memory_record measure_memory(bench_model & m, int n_threads) {
    memory_record rec;
    buffer_sizes  sizes;
    orvik_backend_init();
    orvik_log_set(sizes_log, &sizes);
    try {
        if (!make_pools({ n_threads })) {
            throw std::runtime_error("no thread pool");
        }
        load(m);
        if (!ensure_prompt(m)) {
            throw std::runtime_error("the prompt could not be decoded");
        }
        const std::vector<orvik_token> tokens = prompt_tokens(m.n_vocab);
        for (int i = 0; i < N_MEMORY_TOKENS; ++i) {
            orvik_token t = tokens[i];
            if (orvik_decode(m.ctx.get(), orvik_batch_get_one(&t, 1)) != 0) {
                throw std::runtime_error("a generated token could not be decoded");
            }
        }
        rec.peak    = peak_resident_mib();
        rec.weights = synth_total_bytes(*m.synth) / 1048576.0;
        rec.kv      = sizes.kv;
        rec.compute = sizes.compute;
        rec.output  = sizes.output;
    } catch (const std::exception & e) {
        snprintf(rec.error, sizeof(rec.error), "%s", e.what());
    }
    return rec;
}

// Runs measure_memory for every made model, each in a child forked while this
// process has no other thread, and prints the table. Returns the exit code.
int memory_report(int n_threads) {
    printf("peak resident memory of a generation run (prompt of %d tokens and %d generated, %d threads)\n", N_PROMPT,
           N_MEMORY_TOKENS, n_threads);
    printf("%-14s %10s %10s %8s %9s %10s %8s %7s\n", "model", "peak MiB", "weights", "KV", "compute", "sum", "output",
           "ratio");
    for (const auto & m : models()) {
        if (!m->synth) {
            continue;
        }
        fflush(stdout);
        int fds[2];
        if (pipe(fds) != 0) {
            perror("bench_decode: pipe");
            return 1;
        }
        const pid_t pid = fork();
        if (pid < 0) {
            perror("bench_decode: fork");
            return 1;
        }
        if (pid == 0) {
            close(fds[0]);
            const memory_record rec = measure_memory(*m, n_threads);
            const ssize_t       n   = write(fds[1], &rec, sizeof(rec));
            _exit(n == (ssize_t) sizeof(rec) ? 0 : 1);
        }
        close(fds[1]);
        memory_record rec;
        size_t        got = 0;
        while (got < sizeof(rec)) {
            const ssize_t n = read(fds[0], (char *) &rec + got, sizeof(rec) - got);
            if (n <= 0) {
                break;
            }
            got += (size_t) n;
        }
        close(fds[0]);
        waitpid(pid, nullptr, 0);
        if (got != sizeof(rec)) {
            printf("%-14s the measuring process ended without a report\n", m->name.c_str());
        } else if (rec.error[0] != '\0') {
            printf("%-14s %s\n", m->name.c_str(), rec.error);
        } else {
            const double sum = rec.weights + rec.kv + rec.compute;
            printf("%-14s %10.1f %10.1f %8.1f %9.1f %10.1f %8.1f %7.3f\n", m->name.c_str(), rec.peak, rec.weights, rec.kv,
                   rec.compute, sum, rec.output, rec.peak / sum);
        }
    }
    return 0;
}

} // namespace

// The realistic shape, with n_layer layers and matrices of type t.
synth_sizes big_sizes(int64_t n_layer, enum vexo_type t) {
    return { 2048, n_layer, 32, 4, 5632, 32000, t };
}

// Parses a whole number in [lo, hi]; false for anything else.
bool parse_count(const char * text, long lo, long hi, long & out) {
    char * end = nullptr;
    errno      = 0;
    out        = strtol(text, &end, 10);
    return end != text && *end == '\0' && errno == 0 && out >= lo && out <= hi;
}

int main(int argc, char ** argv) {
    // --big-layers, --big-types, --write-big, --threads and --busy are ours; the rest goes to the benchmark library
    const int        cores      = hardware_threads();
    long             big_layers = 22;
    std::vector<int> threads;
    std::string      write_big; // --write-big=PATH: only write the big model's file there
    bool             memory_only = false;
    // --big-types=f16,q8_0,...: the matrix types of the big model, each a model of its own
    std::vector<enum vexo_type> big_types;
    int              kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--big-layers=", 13) == 0) {
            if (!parse_count(argv[i] + 13, 0, 1000, big_layers)) {
                fprintf(stderr, "bench_decode: bad layer count in %s\n", argv[i]);
                return 1;
            }
        } else if (strncmp(argv[i], "--big-types=", 12) == 0) {
            const std::string list = argv[i] + 12;
            for (size_t at = 0; at <= list.size();) {
                const size_t      comma = std::min(list.find(',', at), list.size());
                const std::string name  = list.substr(at, comma - at);
                enum vexo_type    type  = VEXO_TYPE_COUNT;
                for (int t = 0; t < VEXO_TYPE_COUNT; ++t) {
                    if (vexo_type_size((enum vexo_type) t) != 0 && name == vexo_type_name((enum vexo_type) t)) {
                        type = (enum vexo_type) t;
                    }
                }
                // F32 and F16 are written as they are, block types through their quantizer
                const bool writable = type == VEXO_TYPE_F32 || type == VEXO_TYPE_F16 ||
                                      (type != VEXO_TYPE_COUNT && vexo_get_type_traits(type)->from_float_ref != nullptr);
                if (type == VEXO_TYPE_COUNT || !writable || vexo_get_type_traits_cpu(type)->vec_dot == nullptr) {
                    fprintf(stderr, "bench_decode: no matrix products over type '%s'\n", name.c_str());
                    return 1;
                }
                big_types.push_back(type);
                at = comma + 1;
            }
        } else if (strcmp(argv[i], "--memory") == 0) {
            memory_only = true;
        } else if (strncmp(argv[i], "--write-big=", 12) == 0) {
            write_big = argv[i] + 12;
        } else if (strncmp(argv[i], "--busy=", 7) == 0) {
            long n = 0;
            if (!parse_count(argv[i] + 7, 0, MAX_BUSY, n)) {
                fprintf(stderr, "bench_decode: bad busy process count in %s (0 to %d)\n", argv[i], MAX_BUSY);
                return 1;
            }
            n_busy = (int) n;
        } else if (strncmp(argv[i], "--threads=", 10) == 0) {
            std::string list = argv[i] + 10;
            for (size_t at = 0; at <= list.size();) {
                const size_t comma = std::min(list.find(',', at), list.size());
                long         n     = 0;
                if (!parse_count(list.substr(at, comma - at).c_str(), 1, cores, n)) {
                    fprintf(stderr, "bench_decode: bad thread count in %s (1 to %d)\n", argv[i], cores);
                    return 1;
                }
                threads.push_back((int) n);
                at = comma + 1;
            }
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    if (big_types.empty()) {
        // F32, F16, and the block types whose products the CPU computes
        for (enum vexo_type t : { VEXO_TYPE_F32, VEXO_TYPE_F16, VEXO_TYPE_Q8_0, VEXO_TYPE_Q4_0 }) {
            if (vexo_get_type_traits_cpu(t)->vec_dot != nullptr) {
                big_types.push_back(t);
            }
        }
    }
    if (!write_big.empty()) {
        // a file of the big model for runs of the program itself
        try {
            const auto file = write_synth_model("big", big_sizes(big_layers, big_types[0]));
            std::filesystem::copy_file(file->path(), write_big, std::filesystem::copy_options::overwrite_existing);
        } catch (const std::exception & e) {
            fprintf(stderr, "bench_decode: %s\n", e.what());
            return 1;
        }
        return 0;
    }
    if (threads.empty()) {
        threads = { 1, 4, 8, cores };
    }
    std::vector<int> counts; // the benchmarked counts, each once
    for (int t : threads) {
        if (t <= cores && std::find(counts.begin(), counts.end(), t) == counts.end()) {
            counts.push_back(t);
        }
    }
    threads = counts;

    fill_threads = *std::max_element(threads.begin(), threads.end());

    add_file_model("tiny-f32", std::string(ORVIK_MODELS_DIR) + "/tiny-orvik-f32.vexf");
    add_file_model("tiny-f16", std::string(ORVIK_MODELS_DIR) + "/tiny-orvik-f16.vexf");
    add_synth_model("narrow-f16", { 64, 22, 2, 1, 176, 512 });
    if (big_layers > 0) {
        for (enum vexo_type t : big_types) {
            add_synth_model(std::string("big-") + vexo_type_name(t), big_sizes(big_layers, t));
        }
        synth_sizes qwen2 = big_sizes(big_layers, VEXO_TYPE_F16);
        qwen2.arch        = "qwen2";
        qwen2.qkv_bias    = true;
        add_synth_model("qwen2-f16", qwen2);
        synth_sizes moe   = big_sizes(big_layers, VEXO_TYPE_F16);
        moe.n_ff          = 1408;
        moe.n_expert      = 8;
        moe.n_expert_used = 2;
        add_synth_model("moe-f16", moe);
    }

    if (memory_only) {
        // before any thread of this process exists, so that the children can be forked
        return memory_report(fill_threads);
    }

    orvik_backend_init();
    orvik_log_set(quiet_log, nullptr);
    if (!make_pools(threads)) {
        return 1;
    }

    // Each generation benchmark runs quiet and, with --busy=N, then once more
    // beside the busy processes (its name ending in /busy:N).
    using bench_fn = void (*)(benchmark::State &, bench_model *, int, bool);
    struct bench_kind {
        const char * name;
        bench_fn     fn;
        bool         generation;
    };
    const bench_kind kinds[] = {
        { "pp512", [](benchmark::State & s, bench_model * m, int t, bool) { bm_prompt(s, m, t); }, false },
        { "tg512", [](benchmark::State & s, bench_model * m, int t, bool b) { bm_generation(s, m, t, false, b); },
          true },
        { "split512", [](benchmark::State & s, bench_model * m, int t, bool b) { bm_generation(s, m, t, true, b); },
          true },
    };
    for (const auto & m : models()) {
        for (const auto & kind : kinds) {
            for (int t : threads) {
                const std::string name = kind.name + ("/" + m->name) + "/threads:" + std::to_string(t);
                for (bool busy : { false, true }) {
                    if (busy && !(kind.generation && n_busy > 0)) {
                        continue;
                    }
                    const std::string full = busy ? name + "/busy:" + std::to_string(n_busy) : name;
                    benchmark::RegisterBenchmark(full.c_str(), kind.fn, m.get(), t, busy)
                        ->Unit(benchmark::kMillisecond)
                        ->UseRealTime();
                }
            }
        }
    }

    benchmark::AddCustomContext("read loads", std::to_string(read_team::load_bits()) + " bits");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    for (const auto & m : models()) {
        if (m->weight_bytes > 0) {
            printf("%-12s %7.1f MB of weights read per generated token\n", m->name.c_str(), m->weight_bytes * 1e-6);
        }
    }

    // contexts before their models, pools after the contexts that use them
    for (auto & m : models()) {
        m->ctx.reset();
        m->model.reset();
    }
    pools().clear();
    orvik_log_set(nullptr, nullptr);
    orvik_backend_free();
    return 0;
}
