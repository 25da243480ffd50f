// The records of an inference context that several parts of the library share:
// the resolved parameters, the context itself, the micro-batch, the batch
// splitter, the KV cache with its cells, and the control vector. The operations
// that fill them live with their subsystems (context creation, KV cache,
// batches, outputs, graph builders).
#pragma once

#include "orvik-adapter.h"
#include "orvik-model.h"
#include "orvik.h"
#include "vexo-backend.h"
#include "vexo-cpp.h"
#include "vexo-cpu.h"
#include "vexo.h"

#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

// The parameters of a context after creation resolved them.
struct orvik_cparams {
    uint32_t n_ctx;     // context size used during inference
    uint32_t n_batch;
    uint32_t n_ubatch;
    uint32_t n_seq_max;
    int      n_threads;       // threads for generation
    int      n_threads_batch; // threads for batch processing

    float rope_freq_base;
    float rope_freq_scale;

    uint32_t n_ctx_orig_yarn;
    // these hyperparameters are not exposed in hparams because they are constant
    float yarn_ext_factor;
    float yarn_attn_factor;
    float yarn_beta_fast;
    float yarn_beta_slow;
    float defrag_thold;

    bool embeddings;
    bool causal_attn;
    bool offload_kqv;
    bool flash_attn;
    bool no_perf;

    enum orvik_pooling_type pooling_type;

    vexo_backend_sched_eval_callback cb_eval;
    void *                           cb_eval_user_data;
};

// A micro-batch: token t of run s is at index s * n_seq_tokens + t of every per-token array.
struct orvik_ubatch {
    bool equal_seqs;

    uint32_t n_tokens;     // n_seq_tokens * n_seqs
    uint32_t n_seq_tokens; // tokens per run
    uint32_t n_seqs;       // runs

    orvik_token *   token;    // [n_tokens]
    float *         embd;     // [n_embd, n_tokens]
    orvik_pos *     pos;      // [n_tokens]
    int32_t *       n_seq_id; // [n_seqs]
    orvik_seq_id ** seq_id;   // [n_seqs]
    int8_t *        output;   // [n_tokens]
};

struct orvik_kv_cell {
    orvik_pos pos   = -1;
    orvik_pos delta = 0;
    int32_t   src   = -1; // recurrent cache: the cell whose state this one starts from
    int32_t   tail  = -1; // recurrent cache, on the cell whose index is a sequence id: that sequence's latest cell

    std::set<orvik_seq_id> seq_id;

    bool has_seq_id(const orvik_seq_id & id) const { return seq_id.find(id) != seq_id.end(); }

    bool is_empty() const { return seq_id.empty(); }

    bool is_same_seq(const orvik_kv_cell & other) const { return seq_id == other.seq_id; }
};

// The keys and values of every evaluated token, one cell per token (or one rolling state per sequence).
struct orvik_kv_cache {
    bool has_shift = false;
    bool do_defrag = false;
    bool recurrent = false; // mamba and rwkv6 keep one state per sequence
    bool v_trans   = true;  // V stored transposed

    uint32_t head = 0;
    uint32_t size = 0;
    uint32_t used = 0; // cells holding a token

    uint32_t n = 0; // cells the graphs look at

    vexo_type type_k = VEXO_TYPE_F16;
    vexo_type type_v = VEXO_TYPE_F16;

    std::vector<orvik_kv_cell> cells;

    std::vector<vexo_tensor *> k_l; // per layer
    std::vector<vexo_tensor *> v_l;

    std::vector<vexo_context_ptr>        ctxs;
    std::vector<vexo_backend_buffer_ptr> bufs;

    size_t total_size() const;

    ~orvik_kv_cache();
};

// One run of tokens that carry the same sequence ids.
struct orvik_sbatch_seq {
    int32_t        n_seq_id;
    orvik_seq_id * seq_id;
    size_t         offset;
    size_t         length;
};

// Cuts a batch into micro-batches; keeps its working arrays between calls.
struct orvik_sbatch {
    size_t n_tokens = 0; // tokens not yet taken
    size_t n_embd   = 0;

    bool logits_all = false;

    std::vector<size_t> ids;     // token order
    std::vector<size_t> out_ids; // batch position of each output row
    std::vector<orvik_sbatch_seq> seq;

    const struct orvik_batch * batch = nullptr;

    // backing storage of the current micro-batch
    std::vector<orvik_token>    ubatch_token;
    std::vector<float>          ubatch_embd;
    std::vector<orvik_pos>      ubatch_pos;
    std::vector<int32_t>        ubatch_n_seq_id;
    std::vector<orvik_seq_id *> ubatch_seq_id;
    std::vector<int8_t>         ubatch_output;

    orvik_ubatch reserve_ubatch(size_t n_ubatch, bool has_embd = false);
    void         add_seq_to_ubatch(orvik_ubatch & ubatch, orvik_sbatch_seq & seq, size_t length);
    orvik_ubatch split_simple(size_t n_ubatch);
    orvik_ubatch split_equal(size_t n_ubatch);
    orvik_ubatch split_seq(size_t n_ubatch);
    void         from_batch(const struct orvik_batch & batch, size_t n_embd, bool simple_split = false, bool logits_all = false);
};

// Per-layer vectors added to the residual stream.
struct orvik_control_vector {
    std::vector<vexo_tensor *> tensors; // per layer; entry 0 is always null

    std::vector<vexo_context_ptr>        ctxs;
    std::vector<vexo_backend_buffer_ptr> bufs;

    int32_t layer_start = -1;
    int32_t layer_end   = -1;

    // The vector of layer il, or null outside [layer_start, layer_end] and for layer 0.
    vexo_tensor * tensor_for(int il) const;

    // cur + the vector of layer il, or cur when the layer has none.
    vexo_tensor * apply_to(vexo_context * ctx, vexo_tensor * cur, int il) const;

    ~orvik_control_vector();
};

// The last decoding graph, kept for the next micro-batch of the same shape. Such a
// graph differs from the one before it only in the cells its keys and values are
// written to: the views of those cells move and the rest is computed as built, so
// that a generated token pays for neither a build nor an allocation.
struct orvik_graph_reuse {
    // what a graph was built for; equal keys give equal graphs but for the store cells
    struct key {
        uint32_t n_tokens     = 0;
        uint32_t n_seq_tokens = 0;
        uint32_t n_seqs       = 0;
        bool     equal_seqs   = false;
        bool     token        = false; // token ids, not embedding rows
        int32_t  n_outputs    = 0;
        uint32_t n_kv         = 0;
        bool     causal_attn  = false;
        int32_t  cvec_start   = -1;
        int32_t  cvec_end     = -1;

        std::unordered_map<struct orvik_lora_adapter *, float> lora;

        bool operator==(const key & o) const {
            return n_tokens == o.n_tokens && n_seq_tokens == o.n_seq_tokens && n_seqs == o.n_seqs &&
                   equal_seqs == o.equal_seqs && token == o.token && n_outputs == o.n_outputs && n_kv == o.n_kv &&
                   causal_attn == o.causal_attn && cvec_start == o.cvec_start && cvec_end == o.cvec_end &&
                   lora == o.lora;
        }
    };

    bool enabled = true; // off: every micro-batch builds its graph (tests compare both)

    // Written by the build: whether its graph depends on nothing the key leaves out,
    // and the views of the store cells with the bytes each moves per cell.
    bool                                          builder_allows = false;
    std::vector<std::pair<vexo_tensor *, size_t>> kv_views;

    // the kept graph, allocated by the scheduler; null when none is kept
    vexo_cgraph * gf      = nullptr;
    vexo_tensor * res     = nullptr; // its logits
    key           built_for;
    uint32_t      kv_head = 0; // the first store cell its views point at

    int64_t n_reused = 0; // micro-batches computed with a kept graph

    // The graph memory is about to be overwritten or the scheduler's assignments
    // forgotten: nothing is kept.
    void forget() {
        gf             = nullptr;
        res            = nullptr;
        builder_allows = false;
        kv_views.clear();
    }
};

struct orvik_context {
    orvik_context(const orvik_model & model)
        : model(model), t_start_us(model.t_start_us), t_load_us(model.t_load_us) {}
    ~orvik_context();

    orvik_context(const orvik_context &)             = delete;
    orvik_context & operator=(const orvik_context &) = delete;

    const struct orvik_model & model;

    struct orvik_cparams        cparams = {};
    struct orvik_sbatch         sbatch;
    struct orvik_kv_cache       kv_self;
    struct orvik_control_vector cvec;

    std::unordered_map<struct orvik_lora_adapter *, float> lora_adapters;

    std::vector<vexo_backend_ptr> backends;
    std::vector<std::pair<vexo_backend_t, vexo_backend_set_n_threads_t>> set_n_threads_fns;

    vexo_backend_t backend_cpu = nullptr;

    vexo_threadpool_t threadpool       = nullptr;
    vexo_threadpool_t threadpool_batch = nullptr;

    bool has_evaluated_once = false;

    mutable int64_t t_start_us;
    mutable int64_t t_load_us;
    mutable int64_t t_p_eval_us = 0;
    mutable int64_t t_eval_us   = 0;

    mutable int64_t t_compute_start_us = 0;
    mutable int64_t n_queued_tokens    = 0;

    mutable int32_t n_p_eval = 0; // number of tokens in eval calls for the prompt (with batch size > 1)
    mutable int32_t n_eval   = 0; // number of eval calls

    // host buffer for the model output (logits and embeddings)
    vexo_backend_buffer_ptr buf_output;

    // decode output (2-dimensional array: [n_outputs][n_vocab])
    size_t  logits_size = 0; // capacity (of floats) for logits
    float * logits      = nullptr;

    std::vector<int32_t> output_ids; // map batch token positions to ids of the logits and embd buffers
    size_t  output_size = 0;         // capacity (of tokens positions) for the output buffers
    int32_t n_outputs   = 0;         // number of actually-used outputs in the current ubatch or last logical batch

    bool logits_all = false;

    // embeddings output (2-dimensional array: [n_outputs][n_embd]); populated only when pooling_type is NONE
    size_t  embd_size = 0;
    float * embd      = nullptr;

    // sequence embeddings output (map of [n_embd] vectors); populated only when pooling_type is not NONE
    std::map<orvik_seq_id, std::vector<float>> embd_seq;

    // whether we are computing encoder output or decoder output
    bool is_encoding = false;

    // number of position id each token get, 1 for each token in most cases;
    // 4 when the positions have four components
    int n_pos_per_token = 1;

    // output of the encoder part of the encoder-decoder models
    std::vector<float>                  embd_enc;
    std::vector<std::set<orvik_seq_id>> seq_ids_enc;

    // memory buffers used to evaluate the model
    std::vector<uint8_t>   buf_compute_meta;
    vexo_backend_sched_ptr sched;
    orvik_graph_reuse      graph_reuse;

    vexo_abort_callback abort_callback      = nullptr;
    void *              abort_callback_data = nullptr;

    // input tensors of the last graph build
    struct vexo_tensor * inp_tokens        = nullptr; // I32 [n_batch]
    struct vexo_tensor * inp_embd          = nullptr; // F32 [n_embd, n_batch]
    struct vexo_tensor * inp_pos           = nullptr; // I32 [n_batch]
    struct vexo_tensor * inp_out_ids       = nullptr; // I32 [n_outputs]
    struct vexo_tensor * inp_KQ_mask       = nullptr; // F32 [kv_size, n_batch]
    struct vexo_tensor * inp_KQ_mask_swa   = nullptr; // F32 [kv_size, n_batch]
    struct vexo_tensor * inp_K_shift       = nullptr; // I32 [kv_size]
    struct vexo_tensor * inp_mean          = nullptr; // F32 [n_batch, n_batch]
    struct vexo_tensor * inp_cls           = nullptr; // I32 [n_batch]
    struct vexo_tensor * inp_s_copy        = nullptr; // I32 [kv_size]
    struct vexo_tensor * inp_s_mask        = nullptr; // F32 [1, n_kv]
    struct vexo_tensor * inp_s_seq         = nullptr; // I32 [n_kv, n_batch]
    struct vexo_tensor * inp_pos_bucket    = nullptr; // I32 [n_batch|n_kv, n_batch]
    struct vexo_tensor * inp_embd_enc      = nullptr; // F32 [n_embd, n_outputs_enc]
    struct vexo_tensor * inp_KQ_mask_cross = nullptr; // F32 [n_outputs_enc, n_batch]
};

// Computes one built and allocated graph on the context's backends with n_threads and the given pool.
enum vexo_status orvik_graph_compute(orvik_context & lctx, struct vexo_cgraph * gf, int n_threads, vexo_threadpool_t threadpool);

// Rows of outputs the buffer now holds (at least n_outputs), 0 when it could not be allocated.
size_t orvik_output_reserve(orvik_context & lctx, size_t n_outputs);

// Writes the values of the last built graph's input tensors for the micro-batch.
void orvik_set_inputs(orvik_context & lctx, const orvik_ubatch & ubatch);

// Puts the output rows of the last batch back into batch order when the splitter reordered them.
void orvik_output_reorder(orvik_context & lctx);
