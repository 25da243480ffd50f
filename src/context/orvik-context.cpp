// The inference context: the methods of its shared records, creation and
// release, thread pools and the abort callback, graph computation, the
// writing of graph inputs, the output buffer with its logits and embeddings
// getters, and the decode and encode loops.
#include "orvik-batch.h"
#include "orvik-context.h"
#include "orvik-graph.h"
#include "orvik-impl.h"
#include "orvik-kv-cache.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

// ---- records ----------------------------------------------------------------------

size_t orvik_kv_cache::total_size() const {
    size_t size = 0;
    for (const auto & buf : bufs) {
        size += vexo_backend_buffer_get_size(buf.get());
    }
    return size;
}

orvik_kv_cache::~orvik_kv_cache() {
    // the buffers hold the data of tensors whose records live in the arenas: buffers first, each list last first
    while (!bufs.empty()) {
        bufs.pop_back();
    }
    while (!ctxs.empty()) {
        ctxs.pop_back();
    }
}

vexo_tensor * orvik_control_vector::tensor_for(int il) const {
    if (il < 0 || il < layer_start || il > layer_end || (size_t) il >= tensors.size()) {
        return nullptr;
    }
    return tensors[il];
}

vexo_tensor * orvik_control_vector::apply_to(vexo_context * ctx, vexo_tensor * cur, int il) const {
    vexo_tensor * layer_dir = tensor_for(il);
    if (layer_dir != nullptr) {
        cur = vexo_add(ctx, cur, layer_dir); // [n_embd, n_tokens], the vector broadcast over the tokens
    }
    return cur;
}

orvik_control_vector::~orvik_control_vector() {
    while (!bufs.empty()) {
        bufs.pop_back();
    }
    while (!ctxs.empty()) {
        ctxs.pop_back();
    }
}

orvik_context::~orvik_context() {
    // The scheduler holds compute buffers of the backends and must go before them; the
    // backends go last first, so the CPU backend (made last) is released first. Every
    // other member is released by its own destructor in reverse declaration order.
    sched.reset();
    buf_output.reset();
    set_n_threads_fns.clear();
    while (!backends.empty()) {
        backends.pop_back();
    }
}

// ---- creation -----------------------------------------------------------------------

struct orvik_context_params orvik_context_default_params(void) {
    struct orvik_context_params result = {
        /*.n_ctx               =*/ 512,
        /*.n_batch             =*/ 2048,
        /*.n_ubatch            =*/ 512,
        /*.n_seq_max           =*/ 1,
        /*.n_threads           =*/ VEXO_DEFAULT_N_THREADS,
        /*.n_threads_batch     =*/ VEXO_DEFAULT_N_THREADS,
        /*.rope_scaling_type   =*/ ORVIK_ROPE_SCALING_TYPE_UNSPECIFIED,
        /*.pooling_type        =*/ ORVIK_POOLING_TYPE_UNSPECIFIED,
        /*.attention_type      =*/ ORVIK_ATTENTION_TYPE_UNSPECIFIED,
        /*.rope_freq_base      =*/ 0.0f,
        /*.rope_freq_scale     =*/ 0.0f,
        /*.yarn_ext_factor     =*/ -1.0f,
        /*.yarn_attn_factor    =*/ 1.0f,
        /*.yarn_beta_fast      =*/ 32.0f,
        /*.yarn_beta_slow      =*/ 1.0f,
        /*.yarn_orig_ctx       =*/ 0,
        /*.defrag_thold        =*/ -1.0f,
        /*.cb_eval             =*/ nullptr,
        /*.cb_eval_user_data   =*/ nullptr,
        /*.type_k              =*/ VEXO_TYPE_F16,
        /*.type_v              =*/ VEXO_TYPE_F16,
        /*.logits_all          =*/ false,
        /*.embeddings          =*/ false,
        /*.offload_kqv         =*/ true,
        /*.flash_attn          =*/ false,
        /*.no_perf             =*/ true,
        /*.abort_callback      =*/ nullptr,
        /*.abort_callback_data =*/ nullptr,
    };
    return result;
}

void orvik_attach_threadpool(struct orvik_context * ctx, vexo_threadpool_t threadpool, vexo_threadpool_t threadpool_batch) {
    ctx->threadpool       = threadpool;
    ctx->threadpool_batch = threadpool_batch ? threadpool_batch : threadpool;
}

void orvik_set_abort_callback(struct orvik_context * ctx, vexo_abort_callback abort_callback, void * abort_callback_data) {
    ctx->abort_callback      = abort_callback;
    ctx->abort_callback_data = abort_callback_data;

    for (auto & backend : ctx->backends) {
        vexo_backend_dev_t dev = vexo_backend_get_device(backend.get());
        vexo_backend_reg_t reg = dev ? vexo_backend_dev_backend_reg(dev) : nullptr;
        if (reg == nullptr) {
            continue;
        }
        auto set_abort_callback_fn =
            (vexo_backend_set_abort_callback_t) vexo_backend_reg_get_proc_address(reg, "vexo_backend_set_abort_callback");
        if (set_abort_callback_fn != nullptr) {
            set_abort_callback_fn(backend.get(), abort_callback, abort_callback_data);
        }
    }
}

namespace {

// The number a caller stored in an enumeration field, read without assuming it is one of
// the enumerators (a caller of the C interface can store any int there).
template <typename E> int64_t orvik_enum_value(const E & field) {
    std::underlying_type_t<E> raw;
    std::memcpy(&raw, &field, sizeof(raw));
    return (int64_t) raw;
}

// A user-chosen cache element type must be a real type of the tensor library
// (the tables are indexed by it).
bool orvik_cache_type_is_valid(const enum vexo_type & type) {
    const int64_t value = orvik_enum_value(type);
    return value >= 0 && value < VEXO_TYPE_COUNT && vexo_blck_size((enum vexo_type) value) > 0;
}

// Whether the backend can write rows of the cache type from single precision and
// multiply them: the two things every attention graph does with the cache.
// Asked of the CPU backend, the one that has to compute whatever no other backend takes.
bool orvik_cache_type_is_computed(vexo_backend_t backend, enum vexo_type type) {
    if (type == VEXO_TYPE_F32) {
        return true;
    }
    const int64_t blck = vexo_blck_size(type);

    vexo_init_params params = {
        /*.mem_size   =*/ 8 * vexo_tensor_overhead(),
        /*.mem_buffer =*/ nullptr,
        /*.no_alloc   =*/ true,
    };
    vexo_context_ptr ctx(vexo_init(params));

    vexo_tensor * row  = vexo_new_tensor_2d(ctx.get(), VEXO_TYPE_F32, blck, 1); // [blck, 1]
    vexo_tensor * cell = vexo_new_tensor_2d(ctx.get(), type, blck, 1);          // [blck, 1]
    vexo_tensor * store   = vexo_cpy(ctx.get(), row, cell);
    vexo_tensor * product = vexo_mul_mat(ctx.get(), cell, row);                 // [1, 1]

    return vexo_backend_supports_op(backend, store) && vexo_backend_supports_op(backend, product);
}

// The CPU flash-attention kernel converts the queries into the type K's dot kernel pairs
// with, multiplies with that kernel and widens V rows to single precision. The backend's
// operator check does not look at the cache types, so they are checked here.
bool orvik_flash_attn_takes(enum vexo_type type_k, enum vexo_type type_v) {
    const vexo_type_traits_cpu * k = vexo_get_type_traits_cpu(type_k);
    return k->vec_dot != nullptr && vexo_get_type_traits_cpu(k->vec_dot_type)->from_float != nullptr &&
           vexo_get_type_traits(type_v)->to_float != nullptr;
}

// The size of a reserved worst-case graph, for the creation report.
struct worst_case_graph {
    int n_nodes  = 0;
    int n_splits = 0;
};

// Builds the worst-case graph for a micro-batch of n_tokens tokens (one token id that only
// selects the token-input form) and reserves it; false when the reservation failed.
bool orvik_reserve_worst_case(orvik_context & ctx, uint32_t n_tokens, orvik_token * token, worst_case_graph & out) {
    orvik_ubatch ubatch = { true, n_tokens, n_tokens, 1, token, nullptr, nullptr, nullptr, nullptr, nullptr };
    vexo_cgraph * gf = orvik_build_graph(ctx, ubatch, true);
    const bool ok = vexo_backend_sched_reserve(ctx.sched.get(), gf);
    out.n_splits  = vexo_backend_sched_get_n_splits(ctx.sched.get());
    out.n_nodes   = vexo_graph_n_nodes(gf);
    return ok;
}

// The creation steps that can fail; false after logging why (the caller frees the context).
bool orvik_context_init(orvik_context & ctx, orvik_model & model, const orvik_context_params & params) {
    static const char * func = "orvik_new_context_with_model";

    const auto & hparams = model.hparams;
    auto &       cparams = ctx.cparams;

    // resolved parameters
    cparams.n_seq_max        = std::max(1u, params.n_seq_max);
    cparams.n_threads        = params.n_threads;
    cparams.n_threads_batch  = params.n_threads_batch;
    cparams.yarn_ext_factor  = params.yarn_ext_factor;
    cparams.yarn_attn_factor = params.yarn_attn_factor;
    cparams.yarn_beta_fast   = params.yarn_beta_fast;
    cparams.yarn_beta_slow   = params.yarn_beta_slow;
    cparams.defrag_thold     = params.defrag_thold;
    cparams.embeddings       = params.embeddings;
    cparams.offload_kqv      = params.offload_kqv;
    cparams.flash_attn       = params.flash_attn;
    cparams.no_perf          = params.no_perf;
    cparams.cb_eval          = params.cb_eval;
    cparams.cb_eval_user_data = params.cb_eval_user_data;

    cparams.n_ctx           = params.n_ctx           == 0    ? hparams.n_ctx_train           : params.n_ctx;
    cparams.rope_freq_base  = params.rope_freq_base  == 0.0f ? hparams.rope_freq_base_train  : params.rope_freq_base;
    cparams.rope_freq_scale = params.rope_freq_scale == 0.0f ? hparams.rope_freq_scale_train : params.rope_freq_scale;

    // the attention window is always a whole number of pads, so the cache is too
    const uint32_t kv_pad = orvik_kv_cache_get_padding(cparams);
    if (cparams.n_ctx > UINT32_MAX - kv_pad) {
        ORVIK_LOG_ERROR("%s: n_ctx = %u is too large\n", func, cparams.n_ctx);
        return false;
    }
    cparams.n_ctx = VEXO_PAD(cparams.n_ctx, kv_pad);

    // with causal attention a batch larger than the context cannot be held
    cparams.n_batch = hparams.causal_attn ? std::min(cparams.n_ctx, params.n_batch) : params.n_batch;

    // the mask rows are padded to VEXO_KQ_MASK_PAD, so a smaller batch gains nothing
    if (cparams.n_batch < VEXO_KQ_MASK_PAD) {
        ORVIK_LOG_WARN("%s: n_batch is less than VEXO_KQ_MASK_PAD - increasing to %d\n", func, VEXO_KQ_MASK_PAD);
        cparams.n_batch = VEXO_KQ_MASK_PAD;
    }

    cparams.n_ubatch = std::min(cparams.n_batch, params.n_ubatch == 0 ? params.n_batch : params.n_ubatch);

    cparams.n_ctx_orig_yarn = params.yarn_orig_ctx    != 0 ? params.yarn_orig_ctx    :
                              hparams.n_ctx_orig_yarn != 0 ? hparams.n_ctx_orig_yarn :
                                                             hparams.n_ctx_train;

    int64_t rope_scaling_type = orvik_enum_value(params.rope_scaling_type);
    if (rope_scaling_type == ORVIK_ROPE_SCALING_TYPE_UNSPECIFIED) {
        rope_scaling_type = orvik_enum_value(hparams.rope_scaling_type_train);
    }
    if (rope_scaling_type == ORVIK_ROPE_SCALING_TYPE_NONE) {
        cparams.rope_freq_scale = 1.0f; // never scale if scaling type is none
    }
    if (cparams.yarn_ext_factor < 0.0f) { // negative indicates 'not set'
        cparams.yarn_ext_factor = rope_scaling_type == ORVIK_ROPE_SCALING_TYPE_YARN ? 1.0f : 0.0f;
    }

    cparams.yarn_attn_factor *= hparams.rope_attn_factor;

    // read as numbers: a pooling type the graph has no stage for would stop the process at the first build
    int64_t pooling = orvik_enum_value(params.pooling_type);
    if (pooling == ORVIK_POOLING_TYPE_UNSPECIFIED) {
        pooling = orvik_enum_value(hparams.pooling_type);
    }
    if (pooling == ORVIK_POOLING_TYPE_UNSPECIFIED) {
        pooling = ORVIK_POOLING_TYPE_NONE;
    }
    if (pooling < ORVIK_POOLING_TYPE_NONE || pooling > ORVIK_POOLING_TYPE_RANK) {
        ORVIK_LOG_ERROR("%s: invalid pooling type %lld\n", func, (long long) pooling);
        return false;
    }
    cparams.pooling_type = (enum orvik_pooling_type) pooling;
    if (cparams.embeddings && cparams.pooling_type == ORVIK_POOLING_TYPE_RANK &&
        (model.cls == nullptr || model.cls_b == nullptr || (model.cls_out != nullptr && model.cls_out_b == nullptr))) {
        ORVIK_LOG_ERROR("%s: pooling type RANK needs the model's classification head\n", func);
        return false;
    }

    const int64_t attention_type = orvik_enum_value(params.attention_type);
    if (attention_type == ORVIK_ATTENTION_TYPE_UNSPECIFIED) {
        cparams.causal_attn = hparams.causal_attn;
    } else {
        cparams.causal_attn = attention_type == ORVIK_ATTENTION_TYPE_CAUSAL;
    }

    const uint32_t n_ctx_per_seq = cparams.n_ctx / cparams.n_seq_max;

    ORVIK_LOG_INFO("%s: n_seq_max     = %u\n", func, cparams.n_seq_max);
    ORVIK_LOG_INFO("%s: n_ctx         = %u\n", func, cparams.n_ctx);
    ORVIK_LOG_INFO("%s: n_ctx_per_seq = %u\n", func, n_ctx_per_seq);
    ORVIK_LOG_INFO("%s: n_batch       = %u\n", func, cparams.n_batch);
    ORVIK_LOG_INFO("%s: n_ubatch      = %u\n", func, cparams.n_ubatch);
    ORVIK_LOG_INFO("%s: flash_attn    = %d\n", func, cparams.flash_attn);
    ORVIK_LOG_INFO("%s: freq_base     = %.1f\n", func, cparams.rope_freq_base);
    ORVIK_LOG_INFO("%s: freq_scale    = %g\n", func, cparams.rope_freq_scale);

    if (n_ctx_per_seq < hparams.n_ctx_train) {
        ORVIK_LOG_WARN("%s: n_ctx_per_seq (%u) < n_ctx_train (%u) -- the full capacity of the model will not be utilized\n",
                       func, n_ctx_per_seq, hparams.n_ctx_train);
    }
    if (n_ctx_per_seq > hparams.n_ctx_train) {
        ORVIK_LOG_WARN("%s: n_ctx_pre_seq (%u) > n_ctx_train (%u) -- possible training context overflow\n",
                       func, n_ctx_per_seq, hparams.n_ctx_train);
    }

    ctx.logits_all  = params.logits_all;
    ctx.is_encoding = llm_arch_traits_of(model.arch).has_encoder;

    // KV cache geometry: recurrent models keep one f32 state per sequence
    const bool recurrent = llm_arch_traits_of(model.arch).recurrent;
    uint32_t  kv_size = recurrent ? cparams.n_seq_max : cparams.n_ctx;
    vexo_type type_k  = recurrent ? VEXO_TYPE_F32 : params.type_k;
    vexo_type type_v  = recurrent ? VEXO_TYPE_F32 : params.type_v;

    // the cache types are user options: a head that does not fill whole blocks cannot be stored
    const struct {
        const char * which;
        vexo_type    type;
        uint32_t     n_embd_head;
    } cache_types[] = {
        { "K", type_k, hparams.n_embd_head_k },
        { "V", type_v, hparams.n_embd_head_v },
    };
    for (const auto & c : cache_types) {
        if (c.n_embd_head % vexo_blck_size(c.type) != 0) {
            ORVIK_LOG_ERROR("%s: the %s head size %u is not a multiple of the block size %lld of the %s cache type %s\n",
                            func, c.which, c.n_embd_head, (long long) vexo_blck_size(c.type), c.which,
                            vexo_type_name(c.type));
            return false;
        }
    }

    if (hparams.vocab_only) {
        return true;
    }

    // backends: the model's devices, then the accelerators, then the CPU
    for (vexo_backend_dev_t dev : model.devices) {
        vexo_backend_t backend = vexo_backend_dev_init(dev, nullptr);
        if (backend == nullptr) {
            ORVIK_LOG_ERROR("%s: failed to initialize %s backend\n", func, vexo_backend_dev_name(dev));
            return false;
        }
        ctx.backends.emplace_back(backend);
    }
    for (size_t i = 0; i < vexo_backend_dev_count(); ++i) {
        vexo_backend_dev_t dev = vexo_backend_dev_get(i);
        if (vexo_backend_dev_type(dev) == VEXO_BACKEND_DEVICE_TYPE_ACCEL) {
            vexo_backend_t backend = vexo_backend_dev_init(dev, nullptr);
            if (backend == nullptr) {
                ORVIK_LOG_ERROR("%s: failed to initialize %s backend\n", func, vexo_backend_dev_name(dev));
                return false;
            }
            ctx.backends.emplace_back(backend);
        }
    }
    ctx.backend_cpu = vexo_backend_init_by_type(VEXO_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (ctx.backend_cpu == nullptr) {
        ORVIK_LOG_ERROR("%s: failed to initialize CPU backend\n", func);
        return false;
    }
    ctx.backends.emplace_back(ctx.backend_cpu);

    for (auto & backend : ctx.backends) {
        vexo_backend_dev_t dev = vexo_backend_get_device(backend.get());
        vexo_backend_reg_t reg = dev ? vexo_backend_dev_backend_reg(dev) : nullptr;
        if (reg != nullptr) {
            auto set_n_threads_fn =
                (vexo_backend_set_n_threads_t) vexo_backend_reg_get_proc_address(reg, "vexo_backend_set_n_threads");
            if (set_n_threads_fn != nullptr) {
                ctx.set_n_threads_fns.emplace_back(backend.get(), set_n_threads_fn);
            }
        }
    }

    orvik_set_abort_callback(&ctx, params.abort_callback, params.abort_callback_data);

    // a cache type the CPU cannot write or multiply would stop the process in the first graph
    for (const auto & c : cache_types) {
        if (!orvik_cache_type_is_computed(ctx.backend_cpu, c.type)) {
            ORVIK_LOG_ERROR("%s: the %s cache type %s is not supported by the CPU backend\n", func, c.which,
                            vexo_type_name(c.type));
            return false;
        }
    }
    if (!recurrent && cparams.flash_attn && !orvik_flash_attn_takes(type_k, type_v)) {
        ORVIK_LOG_ERROR("%s: flash_attn does not support the cache types K (%s), V (%s) on the CPU backend\n", func,
                        vexo_type_name(type_k), vexo_type_name(type_v));
        return false;
    }

    if (!orvik_kv_cache_init(ctx.kv_self, &ctx, type_k, type_v, kv_size, cparams.offload_kqv)) {
        ORVIK_LOG_ERROR("%s: orvik_kv_cache_init() failed for self-attention cache\n", func);
        return false;
    }

    {
        size_t memory_size_k = 0;
        size_t memory_size_v = 0;
        for (vexo_tensor * k : ctx.kv_self.k_l) {
            memory_size_k += vexo_nbytes(k);
        }
        for (vexo_tensor * v : ctx.kv_self.v_l) {
            memory_size_v += vexo_nbytes(v);
        }
        ORVIK_LOG_INFO("%s: KV self size  = %7.2f MiB, K (%s): %7.2f MiB, V (%s): %7.2f MiB\n", func,
                       (float) (memory_size_k + memory_size_v) / (1024.0f * 1024.0f), vexo_type_name(type_k),
                       (float) memory_size_k / (1024.0f * 1024.0f), vexo_type_name(type_v),
                       (float) memory_size_v / (1024.0f * 1024.0f));
    }

    // the parameter as given, not the raised n_seq_max: the reservation raises it itself
    if (orvik_output_reserve(ctx, params.n_seq_max) < params.n_seq_max) {
        ORVIK_LOG_ERROR("%s: failed to reserve initial output buffer\n", func);
        return false;
    }
    ORVIK_LOG_INFO("%s: %10s  output buffer size = %8.2f MiB\n", func, vexo_backend_buffer_name(ctx.buf_output.get()),
                   vexo_backend_buffer_get_size(ctx.buf_output.get()) / 1024.0 / 1024.0);

    // scheduler
    std::vector<vexo_backend_buffer_type_t> backend_buft;
    std::vector<vexo_backend_t>             backend_ptrs;
    for (auto & backend : ctx.backends) {
        vexo_backend_buffer_type_t buft = vexo_backend_get_default_buffer_type(backend.get());
        vexo_backend_dev_t         dev  = vexo_backend_get_device(backend.get());
        if (dev != nullptr && vexo_backend_dev_type(dev) == VEXO_BACKEND_DEVICE_TYPE_CPU && !model.devices.empty()) {
            // host memory the first device reads fast, for the copies to and from it
            vexo_backend_buffer_type_t host_buft = vexo_backend_dev_host_buffer_type(model.devices[0]);
            if (host_buft != nullptr) {
                buft = host_buft;
            }
        }
        backend_buft.push_back(buft);
        backend_ptrs.push_back(backend.get());
    }

    const size_t max_nodes = orvik_model_max_nodes(model);
    ctx.buf_compute_meta.resize(vexo_tensor_overhead() * max_nodes + vexo_graph_overhead_custom(max_nodes, false));

    // pipeline parallelism needs several devices that all take the whole model, with queues and events
    bool pipeline_parallel = model.devices.size() > 1 && model.n_gpu_layers > (int) hparams.n_layer &&
                             model.split_mode == ORVIK_SPLIT_MODE_LAYER && params.offload_kqv;
    for (auto & backend : ctx.backends) {
        vexo_backend_dev_t dev = vexo_backend_get_device(backend.get());
        if (dev != nullptr && vexo_backend_dev_type(dev) != VEXO_BACKEND_DEVICE_TYPE_CPU) {
            vexo_backend_dev_props props;
            vexo_backend_dev_get_props(dev, &props);
            if (!props.caps.async || !props.caps.events) {
                pipeline_parallel = false;
                break;
            }
        }
    }

    ctx.sched.reset(vexo_backend_sched_new(backend_ptrs.data(), backend_buft.data(), (int) backend_ptrs.size(),
                                           max_nodes, pipeline_parallel));
    if (pipeline_parallel) {
        ORVIK_LOG_INFO("%s: pipeline parallelism enabled (n_copies=%d)\n", func,
                       vexo_backend_sched_get_n_copies(ctx.sched.get()));
    }

    // worst-case reservation: prompt-sized, one token, then prompt-sized again so
    // that the buffers end up sized for the larger of the two
    const uint32_t n_tokens = std::min(cparams.n_ctx, cparams.n_ubatch);
    orvik_token    token    = model.vocab.special_bos_id;

    worst_case_graph pp;
    worst_case_graph tg;
    orvik_reserve_worst_case(ctx, n_tokens, &token, pp);
    orvik_reserve_worst_case(ctx, 1, &token, tg);
    if (!orvik_reserve_worst_case(ctx, n_tokens, &token, pp)) {
        ORVIK_LOG_ERROR("%s: failed to allocate compute buffers\n", func);
        return false;
    }

    for (size_t i = 0; i < backend_ptrs.size(); ++i) {
        const size_t size = vexo_backend_sched_get_buffer_size(ctx.sched.get(), backend_ptrs[i]);
        if (size > 1) {
            ORVIK_LOG_INFO("%s: %10s compute buffer size = %8.2f MiB\n", func, vexo_backend_buft_name(backend_buft[i]),
                           size / 1024.0 / 1024.0);
        }
    }

    if (pp.n_nodes == tg.n_nodes) {
        ORVIK_LOG_INFO("%s: graph nodes  = %d\n", func, pp.n_nodes);
    } else {
        ORVIK_LOG_INFO("%s: graph nodes  = %d (with bs=%d), %d (with bs=1)\n", func, pp.n_nodes, n_tokens, tg.n_nodes);
    }
    if (pp.n_splits == tg.n_splits) {
        ORVIK_LOG_INFO("%s: graph splits = %d\n", func, pp.n_splits);
    } else {
        ORVIK_LOG_INFO("%s: graph splits = %d (with bs=%d), %d (with bs=1)\n", func, pp.n_splits, n_tokens, tg.n_splits);
    }

    return true;
}

} // namespace

struct orvik_context * orvik_new_context_with_model(struct orvik_model * model, struct orvik_context_params params) {
    static const char * func = "orvik_new_context_with_model";

    if (model == nullptr) {
        ORVIK_LOG_ERROR("%s: model cannot be NULL\n", func);
        return nullptr;
    }
    if (params.n_batch == 0 && params.n_ubatch == 0) {
        ORVIK_LOG_ERROR("%s: n_batch and n_ubatch cannot both be zero\n", func);
        return nullptr;
    }
    if (params.n_ctx == 0 && model->hparams.n_ctx_train == 0) {
        ORVIK_LOG_ERROR("%s: n_ctx and model->hparams.n_ctx_train cannot both be zero\n", func);
        return nullptr;
    }

    if (params.flash_attn && llm_arch_traits_of(model->arch).attn_tanh_cap != 0.0f) {
        ORVIK_LOG_WARN("%s: flash_attn is not compatible with Grok - forcing off\n", func);
        params.flash_attn = false;
    } else if (params.flash_attn && model->hparams.n_embd_head_k != model->hparams.n_embd_head_v) {
        ORVIK_LOG_WARN("%s: flash_attn requires n_embd_head_k == n_embd_head_v - forcing off\n", func);
        params.flash_attn = false;
    }

    // the type tables are indexed by these user options
    if (!orvik_cache_type_is_valid(params.type_k) || !orvik_cache_type_is_valid(params.type_v)) {
        ORVIK_LOG_ERROR("%s: invalid KV cache type (K %lld, V %lld)\n", func, (long long) orvik_enum_value(params.type_k),
                        (long long) orvik_enum_value(params.type_v));
        return nullptr;
    }


    if (vexo_is_quantized(params.type_v) && !params.flash_attn) {
        ORVIK_LOG_ERROR("%s: V cache quantization requires flash_attn\n", func);
        return nullptr;
    }

    std::unique_ptr<orvik_context> ctx(new orvik_context(*model));
    try {
        if (!orvik_context_init(*ctx, *model, params)) {
            return nullptr;
        }
    } catch (const std::exception & err) {
        ORVIK_LOG_ERROR("%s: %s\n", func, err.what());
        return nullptr;
    }
    return ctx.release();
}

void orvik_free(struct orvik_context * ctx) {
    delete ctx;
}

// ---- graph computation ------------------------------------------------------------

enum vexo_status orvik_graph_compute(orvik_context & lctx, struct vexo_cgraph * gf, int n_threads, vexo_threadpool_t threadpool) {
    if (lctx.backend_cpu != nullptr) {
        vexo_backend_reg_t reg = vexo_backend_dev_backend_reg(vexo_backend_get_device(lctx.backend_cpu));
        auto set_threadpool_fn = (decltype(vexo_backend_cpu_set_threadpool) *) vexo_backend_reg_get_proc_address(
            reg, "vexo_backend_cpu_set_threadpool");
        if (set_threadpool_fn != nullptr) {
            set_threadpool_fn(lctx.backend_cpu, threadpool);
        }
    }

    for (const auto & set_n_threads_fn : lctx.set_n_threads_fns) {
        set_n_threads_fn.second(set_n_threads_fn.first, n_threads);
    }

    const vexo_status status = vexo_backend_sched_graph_compute_async(lctx.sched.get(), gf);
    if (status != VEXO_STATUS_SUCCESS) {
        ORVIK_LOG_ERROR("%s: vexo_backend_sched_graph_compute_async failed with error %d\n", "orvik_graph_compute", status);
    }
    return status;
}

// ---- graph inputs -------------------------------------------------------------------

// The relative-position bucket of key position x seen from query position y. Distances
// below max_exact have a bucket each; larger ones share logarithmically wider buckets up
// to the maximum distance of 128. The mixed single and double precision is the rounding
// the bias tables were trained with.
static int32_t orvik_relative_position_bucket(orvik_pos x, orvik_pos y, uint64_t n_buckets, bool bidirectional) {
    const int64_t max_distance = 128;

    if (bidirectional) {
        n_buckets >>= 1;
    }

    const int64_t max_exact = n_buckets >> 1;

    int32_t relative_position = x - y;
    int32_t relative_bucket   = 0;
    if (bidirectional) {
        relative_bucket  += (relative_position > 0) * n_buckets;
        relative_position = std::abs(relative_position);
    } else {
        relative_position = -std::min<int32_t>(relative_position, 0);
    }

    if (relative_position < max_exact) {
        return relative_bucket + relative_position;
    }
    if (max_exact == 0) {
        // a table of fewer than two buckets per direction: every distance shares the last one
        return relative_bucket + (int32_t) (n_buckets > 0 ? n_buckets - 1 : 0);
    }
    int32_t relative_position_if_large = floorf(max_exact + logf(1.0 * relative_position / max_exact) *
                                                                (n_buckets - max_exact) / log(1.0 * max_distance / max_exact));
    relative_position_if_large = std::min<int32_t>(relative_position_if_large, n_buckets - 1);
    return relative_bucket + relative_position_if_large;
}

// Writes n_tokens positions, widened to four components for the multi-section rotary
// embedding: a text token has the same position in the first three sections and 0 in the
// fourth. Embedding input of such a model brings its own 4 x n_tokens positions.
static void orvik_set_positions(orvik_context & lctx, const orvik_ubatch & ubatch) {
    const int64_t n_tokens = ubatch.n_tokens;
    const int     n_pos    = lctx.n_pos_per_token;

    if (n_pos == 4 && ubatch.token) {
        std::vector<orvik_pos> pos(4 * n_tokens, 0);
        for (int64_t s = 0; s < 3; ++s) {
            std::copy(ubatch.pos, ubatch.pos + n_tokens, pos.begin() + s * n_tokens);
        }
        vexo_backend_tensor_set(lctx.inp_pos, pos.data(), 0, pos.size() * vexo_element_size(lctx.inp_pos));
        return;
    }
    vexo_backend_tensor_set(lctx.inp_pos, ubatch.pos, 0, n_tokens * n_pos * vexo_element_size(lctx.inp_pos));
}

// The attention mask over the cache's first n cells: a token sees the cells of its
// sequence up to its own position. Rows are tokens, padded to VEXO_KQ_MASK_PAD.
static void orvik_set_kq_mask_causal(orvik_context & lctx, const orvik_ubatch & ubatch) {
    const auto & hparams = lctx.model.hparams;
    const auto & kv_self = lctx.kv_self;

    const int64_t n_kv         = kv_self.n;
    const int64_t n_tokens     = ubatch.n_tokens;
    const int64_t n_seq_tokens = ubatch.n_seq_tokens;
    const int64_t n_seqs       = ubatch.n_seqs;

    float * data     = nullptr;
    float * data_swa = nullptr;
    if (lctx.inp_KQ_mask) {
        VEXO_ASSERT(vexo_backend_buffer_is_host(lctx.inp_KQ_mask->buffer));
        data = (float *) lctx.inp_KQ_mask->data;
    }
    if (lctx.inp_KQ_mask_swa) {
        VEXO_ASSERT(vexo_backend_buffer_is_host(lctx.inp_KQ_mask_swa->buffer));
        data_swa = (float *) lctx.inp_KQ_mask_swa->data;
    }

    for (int64_t s = 0; s < n_seqs; ++s) {
        const orvik_seq_id seq_id = ubatch.seq_id[s][0];

        for (int64_t j = 0; j < n_seq_tokens; ++j) {
            const int64_t   row = s * n_seq_tokens + j;
            const orvik_pos pos = ubatch.pos[row];

            for (int64_t i = 0; i < n_kv; ++i) {
                const orvik_kv_cell & cell = kv_self.cells[i];

                float f;
                if (!cell.has_seq_id(seq_id) || cell.pos > pos) {
                    f = -INFINITY;
                } else if (hparams.use_alibi) {
                    f = -std::abs(cell.pos - pos);
                } else {
                    f = 0.0f;
                }

                if (data) {
                    data[row * n_kv + i] = f;
                }
                if (data_swa) {
                    if ((int64_t) pos - cell.pos >= (int64_t) hparams.n_swa) {
                        f = -INFINITY;
                    }
                    data_swa[row * n_kv + i] = f;
                }
            }
        }
    }

    for (float * mask : { data, data_swa }) {
        if (mask == nullptr) {
            continue;
        }
        for (int64_t i = n_tokens; i < VEXO_PAD(n_tokens, VEXO_KQ_MASK_PAD); ++i) {
            std::fill(mask + i * n_kv, mask + (i + 1) * n_kv, -INFINITY);
        }
    }
}

// The attention mask within the micro-batch: every token sees every token of its
// sequence, in either direction. Columns past the micro-batch are hidden.
static void orvik_set_kq_mask_bidirectional(orvik_context & lctx, const orvik_ubatch & ubatch) {
    const auto & hparams = lctx.model.hparams;

    const int64_t n_tokens     = ubatch.n_tokens;
    const int64_t n_seq_tokens = ubatch.n_seq_tokens;
    const int64_t n_seqs       = ubatch.n_seqs;
    // stride of the rows when the graph made its mask over the cache
    const int64_t n_stride = hparams.causal_attn && !lctx.is_encoding ? lctx.kv_self.n : n_tokens;

    VEXO_ASSERT(vexo_backend_buffer_is_host(lctx.inp_KQ_mask->buffer));
    float * data = (float *) lctx.inp_KQ_mask->data;

    for (int64_t s1 = 0; s1 < n_seqs; ++s1) {
        const orvik_seq_id seq_id = ubatch.seq_id[s1][0];

        for (int64_t j = 0; j < n_seq_tokens; ++j) {
            const int64_t tj = s1 * n_seq_tokens + j;

            for (int64_t s0 = 0; s0 < n_seqs; ++s0) {
                for (int64_t i = 0; i < n_seq_tokens; ++i) {
                    const int64_t ti = s0 * n_seq_tokens + i;

                    float f = -INFINITY;
                    for (int s = 0; s < ubatch.n_seq_id[s0]; ++s) {
                        if (ubatch.seq_id[s0][s] == seq_id) {
                            f = hparams.use_alibi ? -std::abs(ubatch.pos[ti] - ubatch.pos[tj]) : 0.0f;
                            break;
                        }
                    }
                    data[tj * n_stride + ti] = f;
                }
            }

            if (n_stride > n_tokens) {
                std::fill(data + tj * n_stride + n_tokens, data + (tj + 1) * n_stride, -INFINITY);
            }
        }
    }
}

// The pooling inputs: averaging weights (MEAN), or the row each sequence's vector is taken
// from (CLS and RANK: its position-0 token; LAST: its token of the highest position).
static void orvik_set_pooling(orvik_context & lctx, const orvik_ubatch & ubatch) {
    const auto & cparams = lctx.cparams;

    const int64_t n_tokens     = ubatch.n_tokens;
    const int64_t n_seq_tokens = ubatch.n_seq_tokens;
    const int64_t n_seqs       = ubatch.n_seqs;

    if (cparams.pooling_type == ORVIK_POOLING_TYPE_MEAN) {
        VEXO_ASSERT(lctx.inp_mean);
        VEXO_ASSERT(vexo_backend_buffer_is_host(lctx.inp_mean->buffer));

        float * data = (float *) lctx.inp_mean->data;
        std::fill(data, data + n_tokens * n_tokens, 0.0f);

        std::vector<uint64_t> sum(n_tokens, 0);
        for (int64_t s = 0; s < n_seqs; ++s) {
            const orvik_seq_id seq_id = ubatch.seq_id[s][0];
            VEXO_ASSERT(seq_id < n_tokens && "seq_id cannot be larger than n_tokens with pooling_type == MEAN");
            sum[seq_id] += ubatch.n_seq_tokens;
        }

        std::vector<float> div(n_tokens, 0.0f);
        for (int64_t i = 0; i < n_tokens; ++i) {
            if (sum[i] > 0) {
                div[i] = 1.0f / float(sum[i]);
            }
        }

        for (int64_t s = 0; s < n_seqs; ++s) {
            const orvik_seq_id seq_id = ubatch.seq_id[s][0];
            for (int64_t i = 0; i < n_seq_tokens; ++i) {
                data[seq_id * n_tokens + s * n_seq_tokens + i] = div[seq_id];
            }
        }
    }

    if (cparams.pooling_type == ORVIK_POOLING_TYPE_CLS || cparams.pooling_type == ORVIK_POOLING_TYPE_RANK) {
        VEXO_ASSERT(lctx.inp_cls);
        VEXO_ASSERT(vexo_backend_buffer_is_host(lctx.inp_cls->buffer));

        int32_t * data = (int32_t *) lctx.inp_cls->data;
        std::fill(data, data + n_tokens, 0);

        for (int64_t s = 0; s < n_seqs; ++s) {
            const orvik_seq_id seq_id = ubatch.seq_id[s][0];
            VEXO_ASSERT(seq_id < n_tokens && "seq_id cannot be larger than n_tokens with pooling_type == CLS or RANK");
            for (int64_t i = 0; i < n_seq_tokens; ++i) {
                if (ubatch.pos[s * n_seq_tokens + i] == 0) {
                    data[seq_id] = (int32_t) (s * n_seq_tokens + i);
                }
            }
        }
    }

    if (cparams.pooling_type == ORVIK_POOLING_TYPE_LAST) {
        VEXO_ASSERT(lctx.inp_cls);
        VEXO_ASSERT(vexo_backend_buffer_is_host(lctx.inp_cls->buffer));

        int32_t * data = (int32_t *) lctx.inp_cls->data;
        std::fill(data, data + n_tokens, 0);

        std::vector<int32_t> last_pos(n_tokens, -1);
        std::vector<int32_t> last_row(n_tokens, -1);
        for (int64_t s = 0; s < n_seqs; ++s) {
            const orvik_seq_id seq_id = ubatch.seq_id[s][0];
            VEXO_ASSERT(seq_id < n_tokens && "seq_id cannot be larger than n_tokens with pooling_type == LAST");
            for (int64_t i = 0; i < n_seq_tokens; ++i) {
                const orvik_pos pos = ubatch.pos[s * n_seq_tokens + i];
                if (pos >= last_pos[seq_id]) {
                    last_pos[seq_id] = pos;
                    last_row[seq_id] = (int32_t) (s * n_seq_tokens + i);
                }
            }
        }
        for (int64_t i = 0; i < n_tokens; ++i) {
            if (last_row[i] >= 0) {
                data[i] = last_row[i];
            }
        }
    }
}

// The state maps of a recurrent cache, over its cells head .. head + n - 1: which states
// start cleared, and which stored state each cell starts from. Each cell then becomes its
// own source, so a clear or a copy happens once.
static void orvik_set_recurrent_state(orvik_context & lctx) {
    auto & kv_self = lctx.kv_self;

    const int64_t n_kv = kv_self.n;

    if (lctx.inp_s_mask) {
        VEXO_ASSERT(vexo_backend_buffer_is_host(lctx.inp_s_mask->buffer));
        float * data = (float *) lctx.inp_s_mask->data;

        for (int64_t i = 0; i < n_kv; ++i) {
            const uint32_t  cell_id = i + kv_self.head;
            orvik_kv_cell & kv_cell = kv_self.cells[cell_id];

            data[i] = (float) (kv_cell.src >= 0);
            if (kv_cell.src < 0) {
                kv_cell.src = cell_id;
            }
        }
    }

    if (lctx.inp_s_copy) {
        VEXO_ASSERT(vexo_backend_buffer_is_host(lctx.inp_s_copy->buffer));
        int32_t * data = (int32_t *) lctx.inp_s_copy->data;

        for (int64_t i = 0; i < n_kv; ++i) {
            const uint32_t  cell_id = i + kv_self.head;
            orvik_kv_cell & kv_cell = kv_self.cells[cell_id];

            if (kv_cell.src < 0 || (uint32_t) kv_cell.src >= kv_self.size) {
                kv_cell.src = cell_id;
            }
            data[i]     = kv_cell.src;
            kv_cell.src = cell_id;
        }
    }
}

void orvik_set_inputs(orvik_context & lctx, const orvik_ubatch & ubatch) {
    const auto & hparams = lctx.model.hparams;
    const auto & cparams = lctx.cparams;
    const auto & kv_self = lctx.kv_self;

    const int64_t n_tokens = ubatch.n_tokens;

    if (ubatch.token) {
        vexo_backend_tensor_set(lctx.inp_tokens, ubatch.token, 0, n_tokens * vexo_element_size(lctx.inp_tokens));
    }
    if (ubatch.embd) {
        const int64_t n_embd = hparams.n_embd;
        vexo_backend_tensor_set(lctx.inp_embd, ubatch.embd, 0, n_tokens * n_embd * vexo_element_size(lctx.inp_embd));
    }
    if (ubatch.pos && lctx.inp_pos) {
        orvik_set_positions(lctx, ubatch);
    }

    if (hparams.causal_attn || cparams.pooling_type == ORVIK_POOLING_TYPE_NONE) {
        VEXO_ASSERT(lctx.inp_out_ids && "every model that can must skip unused outputs");
        if (lctx.n_outputs > 0) {
            VEXO_ASSERT(vexo_backend_buffer_is_host(lctx.inp_out_ids->buffer));
        }
        int32_t * data = (int32_t *) lctx.inp_out_ids->data;

        if (lctx.n_outputs == n_tokens) {
            for (int i = 0; i < n_tokens; ++i) {
                data[i] = i;
            }
        } else if (ubatch.output) {
            int32_t n_outputs = 0;
            for (int i = 0; i < n_tokens; ++i) {
                if (ubatch.output[i]) {
                    data[n_outputs++] = i;
                }
            }
            // the graph was built with this count
            VEXO_ASSERT(lctx.n_outputs == n_outputs);
        } else if (lctx.n_outputs == 1) {
            // only keep the last token's output
            data[0] = n_tokens - 1;
        } else {
            VEXO_ASSERT(lctx.n_outputs == 0);
        }
    }

    VEXO_ASSERT((hparams.causal_attn || !cparams.causal_attn) && "causal attention is not supported by this model");

    if (lctx.inp_KQ_mask || lctx.inp_KQ_mask_swa) {
        if (cparams.causal_attn && !lctx.is_encoding) {
            orvik_set_kq_mask_causal(lctx, ubatch);
        } else {
            orvik_set_kq_mask_bidirectional(lctx, ubatch);
        }
    }

    if (cparams.embeddings) {
        orvik_set_pooling(lctx, ubatch);
    }

    if (kv_self.recurrent) {
        orvik_set_recurrent_state(lctx);
    }

    if (lctx.inp_pos_bucket) {
        VEXO_ASSERT(vexo_backend_buffer_is_host(lctx.inp_pos_bucket->buffer));
        VEXO_ASSERT(!ubatch.equal_seqs); // one run per token

        int32_t *      data      = (int32_t *) lctx.inp_pos_bucket->data;
        const uint64_t n_buckets = hparams.n_rel_attn_bkts;

        if (!lctx.is_encoding) {
            const int64_t n_kv = kv_self.n;
            for (int64_t j = 0; j < n_tokens; ++j) {
                for (int64_t i = 0; i < n_kv; ++i) {
                    data[j * n_kv + i] =
                        orvik_relative_position_bucket(kv_self.cells[i].pos, ubatch.pos[j], n_buckets, false);
                }
            }
        } else {
            for (int64_t j = 0; j < n_tokens; ++j) {
                for (int64_t i = 0; i < n_tokens; ++i) {
                    data[j * n_tokens + i] = orvik_relative_position_bucket(ubatch.pos[i], ubatch.pos[j], n_buckets, true);
                }
            }
        }
    }

    if (lctx.is_encoding) {
        return;
    }

    if (lctx.inp_embd_enc) {
        VEXO_ASSERT(lctx.inp_embd_enc->type == VEXO_TYPE_F32);
        VEXO_ASSERT((size_t) vexo_nelements(lctx.inp_embd_enc) == lctx.embd_enc.size());
        vexo_backend_tensor_set(lctx.inp_embd_enc, lctx.embd_enc.data(), 0, vexo_nbytes(lctx.inp_embd_enc));
    }

    if (lctx.inp_KQ_mask_cross) {
        const int64_t n_output_enc = lctx.embd_enc.size() / hparams.n_embd;

        VEXO_ASSERT(vexo_backend_buffer_is_host(lctx.inp_KQ_mask_cross->buffer));
        VEXO_ASSERT(!ubatch.equal_seqs); // one run per token

        float * data = (float *) lctx.inp_KQ_mask_cross->data;
        for (int64_t j = 0; j < n_tokens; ++j) {
            for (int64_t i = 0; i < n_output_enc; ++i) {
                float f = -INFINITY;
                for (int s = 0; s < ubatch.n_seq_id[j]; ++s) {
                    const orvik_seq_id seq_id = ubatch.seq_id[j][s];
                    if (lctx.seq_ids_enc[i].find(seq_id) != lctx.seq_ids_enc[i].end()) {
                        f = 0.0f;
                    }
                }
                data[j * n_output_enc + i] = f;
            }
        }
        for (int64_t i = n_tokens; i < VEXO_PAD(n_tokens, VEXO_KQ_MASK_PAD); ++i) {
            std::fill(data + i * n_output_enc, data + (i + 1) * n_output_enc, -INFINITY);
        }
    }
}

// ---- outputs --------------------------------------------------------------------------

size_t orvik_output_reserve(orvik_context & lctx, size_t n_outputs) {
    const auto & cparams = lctx.cparams;
    const auto & hparams = lctx.model.hparams;

    const size_t n_outputs_max = std::max(n_outputs, (size_t) cparams.n_seq_max);

    const auto n_batch = cparams.n_batch;
    const auto n_vocab = hparams.n_vocab;
    const auto n_embd  = hparams.n_embd;

    // pooled embeddings go to the per-sequence map, not to this buffer
    const bool has_logits = !cparams.embeddings;
    const bool has_embd   = cparams.embeddings && cparams.pooling_type == ORVIK_POOLING_TYPE_NONE;

    const size_t logits_size = has_logits ? (size_t) n_vocab * n_outputs_max : 0;
    const size_t embd_size   = has_embd ? (size_t) n_embd * n_outputs_max : 0;

    if (lctx.output_ids.empty()) {
        // the map is sized once: a batch never has more positions than n_batch
        lctx.output_ids.resize(n_batch);
    }

    const size_t prev_size = lctx.buf_output ? vexo_backend_buffer_get_size(lctx.buf_output.get()) : 0;
    const size_t new_size  = (logits_size + embd_size) * sizeof(float);

    // the buffer only grows, so batches with the same output count allocate once
    if (!lctx.buf_output || prev_size < new_size) {
        if (lctx.buf_output) {
            lctx.buf_output = nullptr;
            lctx.logits     = nullptr;
            lctx.embd       = nullptr;
        }

        vexo_backend_buffer_type_t buft = vexo_backend_cpu_buffer_type();
        if (lctx.model.dev_output.dev != nullptr) {
            // host memory the output layer's device writes fast, when it has such memory
            vexo_backend_buffer_type_t host_buft = vexo_backend_dev_host_buffer_type(lctx.model.dev_output.dev);
            if (host_buft != nullptr) {
                buft = host_buft;
            }
        }

        lctx.buf_output.reset(vexo_backend_buft_alloc_buffer(buft, new_size));
        if (lctx.buf_output == nullptr) {
            ORVIK_LOG_ERROR("%s: failed to allocate output buffer of size %.2f MiB\n", "orvik_output_reserve",
                            new_size / (1024.0 * 1024.0));
            return 0;
        }
    }

    float * output_base = (float *) vexo_backend_buffer_get_base(lctx.buf_output.get());

    lctx.logits = has_logits ? output_base : nullptr;
    lctx.embd   = has_embd ? output_base + logits_size : nullptr;

    lctx.output_size = n_outputs_max;
    lctx.logits_size = logits_size;
    lctx.embd_size   = embd_size;

    // set all ids as invalid (negative)
    std::fill(lctx.output_ids.begin(), lctx.output_ids.end(), -1);

    vexo_backend_buffer_clear(lctx.buf_output.get(), 0);

    lctx.n_outputs = 0;

    return n_outputs_max;
}

void orvik_output_reorder(orvik_context & ctx) {
    std::vector<size_t> & out_ids = ctx.sbatch.out_ids;
    if (out_ids.empty()) {
        return;
    }

    const uint32_t n_vocab = ctx.model.hparams.n_vocab;
    const uint32_t n_embd  = ctx.model.hparams.n_embd;

    const int32_t n_outputs = ctx.n_outputs;
    VEXO_ASSERT((size_t) n_outputs == out_ids.size());

    // a selection sort, to swap the fewest rows of the buffer
    for (int32_t i = 0; i < n_outputs - 1; ++i) {
        int32_t j_min = i;
        for (int32_t j = i + 1; j < n_outputs; ++j) {
            if (out_ids[j] < out_ids[j_min]) {
                j_min = j;
            }
        }
        if (j_min == i) {
            continue;
        }
        std::swap(out_ids[i], out_ids[j_min]);
        if (ctx.logits_size > 0) {
            std::swap_ranges(ctx.logits + (size_t) i * n_vocab, ctx.logits + ((size_t) i + 1) * n_vocab,
                             ctx.logits + (size_t) j_min * n_vocab);
        }
        if (ctx.embd_size > 0) {
            std::swap_ranges(ctx.embd + (size_t) i * n_embd, ctx.embd + ((size_t) i + 1) * n_embd,
                             ctx.embd + (size_t) j_min * n_embd);
        }
    }

    std::fill(ctx.output_ids.begin(), ctx.output_ids.end(), -1);
    for (int32_t i = 0; i < n_outputs; ++i) {
        ctx.output_ids[out_ids[i]] = i;
    }
    out_ids.clear();
}

void orvik_synchronize(struct orvik_context * ctx) {
    if (ctx->sched) {
        vexo_backend_sched_synchronize(ctx->sched.get());
    }

    // a synchronization after several single-token decodes books them all as prompt processing
    if (ctx->n_queued_tokens == 1) {
        if (!ctx->cparams.no_perf) {
            ctx->t_eval_us += vexo_time_us() - ctx->t_compute_start_us;
        }
        ctx->n_eval++;
    } else if (ctx->n_queued_tokens > 1) {
        if (!ctx->cparams.no_perf) {
            ctx->t_p_eval_us += vexo_time_us() - ctx->t_compute_start_us;
        }
        ctx->n_p_eval += ctx->n_queued_tokens;
    }

    // the first evaluation ends the load time
    if (ctx->n_queued_tokens > 0 && !ctx->has_evaluated_once) {
        ctx->t_load_us          = vexo_time_us() - ctx->t_start_us;
        ctx->has_evaluated_once = true;
    }

    ctx->n_queued_tokens    = 0;
    ctx->t_compute_start_us = 0;
}

float * orvik_get_logits(struct orvik_context * ctx) {
    orvik_synchronize(ctx);
    // the rows of a batch whose splitter reordered them go back into batch order first
    orvik_output_reorder(*ctx);
    return ctx->logits;
}

namespace {

// The output row of batch position i (negative i: counted back from the last row) in an
// area of row_size floats per row; throws with the reason when there is none.
float * orvik_output_row(orvik_context & ctx, float * area, const char * no_area, size_t row_size, int32_t i) {
    if (area == nullptr) {
        throw std::runtime_error(no_area);
    }

    int32_t j = -1;
    if (i < 0) {
        j = ctx.n_outputs + i;
        if (j < 0) {
            throw std::runtime_error(format("negative index out of range [0, %d)", ctx.n_outputs));
        }
    } else if ((size_t) i >= ctx.output_ids.size()) {
        throw std::runtime_error(format("out of range [0, %zu)", ctx.output_ids.size()));
    } else {
        j = ctx.output_ids[i];
    }

    if (j < 0) {
        throw std::runtime_error(format("batch.logits[%d] != true", i));
    }
    if (j >= ctx.n_outputs) {
        // this should not happen
        throw std::runtime_error(format("corrupt output buffer (j=%d, n_outputs=%d)", j, ctx.n_outputs));
    }

    return area + (size_t) j * row_size;
}

} // namespace

float * orvik_get_logits_ith(struct orvik_context * ctx, int32_t i) {
    orvik_synchronize(ctx);
    try {
        return orvik_output_row(*ctx, ctx->logits, "no logits", ctx->model.hparams.n_vocab, i);
    } catch (const std::exception & err) {
        ORVIK_LOG_ERROR("%s: invalid logits id %d, reason: %s\n", "orvik_get_logits_ith", i, err.what());
        return nullptr;
    }
}

float * orvik_get_embeddings(struct orvik_context * ctx) {
    orvik_synchronize(ctx);
    orvik_output_reorder(*ctx);
    return ctx->embd;
}

float * orvik_get_embeddings_ith(struct orvik_context * ctx, int32_t i) {
    orvik_synchronize(ctx);
    try {
        return orvik_output_row(*ctx, ctx->embd, "no embeddings", ctx->model.hparams.n_embd, i);
    } catch (const std::exception & err) {
        ORVIK_LOG_ERROR("%s: invalid embeddings id %d, reason: %s\n", "orvik_get_embeddings_ith", i, err.what());
        return nullptr;
    }
}

float * orvik_get_embeddings_seq(struct orvik_context * ctx, orvik_seq_id seq_id) {
    orvik_synchronize(ctx);
    auto it = ctx->embd_seq.find(seq_id);
    if (it == ctx->embd_seq.end()) {
        return nullptr;
    }
    return it->second.data();
}

// ---- decode and encode -------------------------------------------------------------------

namespace {

// Refuses a caller's batch that decoding or encoding cannot take, before anything of it
// is read beyond its own arrays: false after logging the reason under func.
bool orvik_batch_is_valid(const orvik_context & lctx, const orvik_batch & batch, const char * func) {
    const auto & cparams = lctx.cparams;
    const auto & model   = lctx.model;

    if (batch.n_tokens == 0) {
        ORVIK_LOG_ERROR("%s: n_tokens == 0\n", func);
        return false;
    }
    if (batch.n_tokens < 0) {
        ORVIK_LOG_ERROR("%s: n_tokens = %d is negative\n", func, batch.n_tokens);
        return false;
    }
    if (lctx.sched == nullptr) {
        ORVIK_LOG_ERROR("%s: the context of a vocabulary-only model cannot compute\n", func);
        return false;
    }
    if ((batch.token == nullptr) == (batch.embd == nullptr)) {
        ORVIK_LOG_ERROR("%s: a batch needs either token ids or embeddings, not %s\n", func,
                        batch.token ? "both" : "neither");
        return false;
    }
    if (batch.token) {
        // the rows of the token embedding as well as the vocabulary's ids
        const uint32_t n_vocab = std::min(model.vocab.n_vocab, model.hparams.n_vocab);
        for (int32_t i = 0; i < batch.n_tokens; ++i) {
            if (batch.token[i] < 0 || (uint32_t) batch.token[i] >= n_vocab) {
                ORVIK_LOG_ERROR("%s: invalid token[%d] = %d\n", func, i, batch.token[i]);
                return false;
            }
        }
    }
    if ((uint32_t) batch.n_tokens > cparams.n_batch) {
        ORVIK_LOG_ERROR("%s: n_tokens = %d is more than n_batch = %u\n", func, batch.n_tokens, cparams.n_batch);
        return false;
    }
    if (batch.pos) {
        for (int32_t i = 0; i < batch.n_tokens; ++i) {
            if (batch.pos[i] < 0) {
                ORVIK_LOG_ERROR("%s: invalid pos[%d] = %d\n", func, i, batch.pos[i]);
                return false;
            }
        }
    }
    if (batch.n_seq_id) {
        for (int32_t i = 0; i < batch.n_tokens; ++i) {
            // without the caller's lists every token gets the one-entry default list
            if (batch.n_seq_id[i] <= 0 || (batch.seq_id == nullptr && batch.n_seq_id[i] != 1)) {
                ORVIK_LOG_ERROR("%s: invalid n_seq_id[%d] = %d\n", func, i, batch.n_seq_id[i]);
                return false;
            }
        }
    }
    if (batch.seq_id) {
        for (int32_t i = 0; i < batch.n_tokens; ++i) {
            if (batch.seq_id[i] == nullptr) {
                ORVIK_LOG_ERROR("%s: seq_id[%d] is NULL\n", func, i);
                return false;
            }
            const int32_t n_seq_id = batch.n_seq_id ? batch.n_seq_id[i] : 1;
            for (int32_t s = 0; s < n_seq_id; ++s) {
                const orvik_seq_id seq_id = batch.seq_id[i][s];
                if (seq_id < 0 || (uint32_t) seq_id >= cparams.n_seq_max) {
                    ORVIK_LOG_ERROR("%s: invalid seq_id[%d][%d] = %d, the context takes [0, %u)\n", func, i, s, seq_id,
                                    cparams.n_seq_max);
                    return false;
                }
            }
        }
    }
    return true;
}

// A thread count the CPU backend can run a graph with (a caller can set any number).
bool orvik_thread_count_is_valid(int n_threads, const char * func) {
    if (n_threads <= 0 || n_threads > VEXO_MAX_N_THREADS) {
        ORVIK_LOG_ERROR("%s: n_threads = %d is outside [1, %d]\n", func, n_threads, VEXO_MAX_N_THREADS);
        return false;
    }
    return true;
}

// Pooled vectors are rows of the micro-batch's result indexed by sequence id.
bool orvik_pooled_seq_ids_fit(const orvik_ubatch & ubatch, const char * func) {
    for (uint32_t s = 0; s < ubatch.n_seqs; ++s) {
        const orvik_seq_id seq_id = ubatch.seq_id[s][0];
        if ((uint32_t) seq_id >= ubatch.n_tokens) {
            ORVIK_LOG_ERROR("%s: seq_id %d of pooled embeddings must be below the micro-batch's %u tokens\n", func,
                            seq_id, ubatch.n_tokens);
            return false;
        }
    }
    return true;
}

// The result code of a computation status that is not success.
int orvik_compute_failure_code(vexo_status status) {
    switch (status) {
        case VEXO_STATUS_ABORTED:      return 2;
        case VEXO_STATUS_ALLOC_FAILED: return -2;
        default:                       return -3;
    }
}

// The graph of one micro-batch, or null after logging why it could not be built (an
// architecture without a builder).
vexo_cgraph * orvik_build_graph_checked(orvik_context & lctx, const orvik_ubatch & ubatch, const char * func) {
    try {
        return orvik_build_graph(lctx, ubatch, false);
    } catch (const std::exception & err) {
        ORVIK_LOG_ERROR("%s: failed to build the graph: %s\n", func, err.what());
        return nullptr;
    }
}

// The last node of the graph with this name, searching from the end.
vexo_tensor * orvik_graph_last_named(vexo_cgraph * gf, const char * name) {
    for (int i = vexo_graph_n_nodes(gf) - 1; i >= 0; --i) {
        vexo_tensor * node = vexo_graph_node(gf, i);
        if (strcmp(node->name, name) == 0) {
            return node;
        }
    }
    return nullptr;
}

// Copies the pooled vector of every sequence of the micro-batch that has none yet:
// row seq_id of the pooled result, one float per sequence for RANK.
void orvik_copy_pooled(orvik_context & lctx, vexo_backend_t backend, vexo_tensor * embd, const orvik_ubatch & ubatch) {
    const size_t n_floats = lctx.cparams.pooling_type == ORVIK_POOLING_TYPE_RANK ? 1 : lctx.model.hparams.n_embd;
    for (uint32_t s = 0; s < ubatch.n_seqs; ++s) {
        const orvik_seq_id seq_id = ubatch.seq_id[s][0];
        if (lctx.embd_seq.find(seq_id) != lctx.embd_seq.end()) {
            continue;
        }
        std::vector<float> & embd_out = lctx.embd_seq[seq_id];
        embd_out.resize(n_floats);
        vexo_backend_tensor_get_async(backend, embd, embd_out.data(), n_floats * seq_id * sizeof(float),
                                      n_floats * sizeof(float));
    }
}

int orvik_decode_internal(orvik_context & lctx, orvik_batch inp_batch) {
    static const char * func = "orvik_decode_internal";

    lctx.is_encoding = false;

    if (!orvik_batch_is_valid(lctx, inp_batch, func)) {
        return -1;
    }

    const auto & model   = lctx.model;
    const auto & hparams = model.hparams;
    const auto & cparams = lctx.cparams;

    if (cparams.causal_attn && !hparams.causal_attn) {
        ORVIK_LOG_ERROR("%s: causal attention is not supported by this model\n", func);
        return -1;
    }
    // a non-causal context computes a batch in one micro-batch
    if (!cparams.causal_attn && cparams.n_ubatch < (uint32_t) inp_batch.n_tokens) {
        ORVIK_LOG_ERROR("%s: non-causal attention requires n_ubatch >= n_tokens\n", func);
        return -1;
    }

    // the arrays the caller left out are made here and released when the call returns
    orvik_batch_allocr batch_allocr(lctx, inp_batch);
    const orvik_batch & batch = batch_allocr.batch;

    const uint32_t n_tokens_all = batch.n_tokens;

    if (lctx.t_compute_start_us == 0) {
        lctx.t_compute_start_us = vexo_time_us();
    }
    lctx.n_queued_tokens += n_tokens_all;

    auto & kv_self = lctx.kv_self;
    orvik_kv_slot_restorer kv_slot_restorer(kv_self);

    const int64_t n_embd  = hparams.n_embd;
    const int64_t n_vocab = hparams.n_vocab;

    uint32_t n_outputs      = 0;
    uint32_t n_outputs_prev = 0;

    const bool embd_pooled = cparams.embeddings && cparams.pooling_type != ORVIK_POOLING_TYPE_NONE;

    lctx.embd_seq.clear();

    if (embd_pooled) {
        // every token takes part in the pooling
        n_outputs = n_tokens_all;
    } else {
        for (uint32_t i = 0; i < n_tokens_all; ++i) {
            n_outputs += batch.logits[i] != 0;
        }
    }

    lctx.sbatch.from_batch(batch, n_embd, /* simple_split */ !kv_self.recurrent,
                           /* logits_all */ n_outputs == n_tokens_all);

    if (orvik_output_reserve(lctx, n_outputs) < n_outputs) {
        ORVIK_LOG_ERROR("%s: could not reserve space for batch with %u outputs\n", func, n_outputs);
        return -2;
    }

    while (lctx.sbatch.n_tokens > 0) {
        orvik_ubatch ubatch;
        if (kv_self.recurrent) {
            // pooled embeddings need whole sequences in a micro-batch
            ubatch = embd_pooled ? lctx.sbatch.split_seq(cparams.n_ubatch) : lctx.sbatch.split_equal(cparams.n_ubatch);
        } else {
            ubatch = lctx.sbatch.split_simple(cparams.n_ubatch);
        }
        const uint32_t n_tokens = ubatch.n_tokens;

        int32_t n_outputs_new = 0;
        if (n_outputs == n_tokens_all) {
            n_outputs_new = n_tokens;
        } else {
            VEXO_ASSERT(ubatch.output);
            for (uint32_t i = 0; i < n_tokens; ++i) {
                n_outputs_new += ubatch.output[i] != 0;
            }
        }
        // the graph builders read it
        lctx.n_outputs = n_outputs_new;

        // generation (one token) and prompt processing have their own threads
        const int         n_threads  = n_tokens == 1 ? cparams.n_threads : cparams.n_threads_batch;
        vexo_threadpool_t threadpool = n_tokens == 1 ? lctx.threadpool : lctx.threadpool_batch;

        if (!orvik_thread_count_is_valid(n_threads, func)) {
            kv_slot_restorer.restore(kv_self);
            return -1;
        }
        if (embd_pooled && !orvik_pooled_seq_ids_fit(ubatch, func)) {
            kv_slot_restorer.restore(kv_self);
            return -1;
        }

        // models that use the KV cache
        if (hparams.causal_attn) {
            // a failed shift or defragmentation leaves keys or cells that no longer match their positions
            if (!orvik_kv_cache_update_internal(lctx)) {
                ORVIK_LOG_ERROR("%s: the KV cache could not be shifted or defragmented\n", func);
                kv_slot_restorer.restore(kv_self);
                return -3;
            }

            // many free cells before head: search from the front
            if (kv_self.head > kv_self.used + 2 * n_tokens) {
                kv_self.head = 0;
            }

            const auto slot = orvik_kv_cache_find_slot(kv_self, ubatch);
            if (!slot) {
                return 1;
            }
            kv_slot_restorer.save(slot);

            if (!kv_self.recurrent) {
                // the attention looks only at the used cells, rounded up to a whole pad
                const uint32_t pad = orvik_kv_cache_get_padding(cparams);
                kv_self.n = std::min(kv_self.size, std::max(pad, (uint32_t) VEXO_PAD(orvik_kv_cache_cell_max(kv_self), pad)));
            }
        }

        vexo_backend_sched_reset(lctx.sched.get());
        vexo_backend_sched_set_eval_callback(lctx.sched.get(), cparams.cb_eval, cparams.cb_eval_user_data);

        vexo_cgraph * gf = orvik_build_graph_checked(lctx, ubatch, func);
        if (gf == nullptr) {
            kv_slot_restorer.restore(kv_self);
            return -3;
        }

        // the output tensors
        vexo_tensor * res  = vexo_graph_node(gf, -1);
        vexo_tensor * embd = nullptr;

        if (n_outputs_new == 0) {
            // no output
            res = nullptr;
        } else if (cparams.embeddings) {
            res  = nullptr;
            embd = orvik_graph_last_named(gf, "result_embd_pooled");
            if (embd == nullptr) {
                ORVIK_LOG_ERROR("%s: missing embeddings tensor\n", func);
                kv_slot_restorer.restore(kv_self);
                return -3;
            }
        } else if (strcmp(res->name, "result_output") != 0) {
            ORVIK_LOG_ERROR("%s: missing result_output tensor\n", func);
            kv_slot_restorer.restore(kv_self);
            return -3;
        }

        // the scheduler logs why; without an allocation no input can be written
        if (!vexo_backend_sched_alloc_graph(lctx.sched.get(), gf)) {
            kv_slot_restorer.restore(kv_self);
            return -2;
        }

        orvik_set_inputs(lctx, ubatch);

        const vexo_status compute_status = orvik_graph_compute(lctx, gf, n_threads, threadpool);
        if (compute_status != VEXO_STATUS_SUCCESS) {
            kv_slot_restorer.restore(kv_self);
            return orvik_compute_failure_code(compute_status);
        }

        // update the kv ring buffer
        kv_self.head += n_tokens;
        if (kv_self.head >= kv_self.size) {
            kv_self.head = 0;
        }

        // extract logits
        if (res) {
            vexo_backend_t backend_res = vexo_backend_sched_get_tensor_backend(lctx.sched.get(), res);
            VEXO_ASSERT(backend_res != nullptr);
            VEXO_ASSERT(lctx.logits != nullptr);

            float * logits_out = lctx.logits + n_outputs_prev * n_vocab;
            if (n_outputs_new) {
                VEXO_ASSERT(n_outputs_prev + n_outputs_new <= n_outputs);
                VEXO_ASSERT((n_outputs_prev + n_outputs_new) * n_vocab <= (int64_t) lctx.logits_size);
                vexo_backend_tensor_get_async(backend_res, res, logits_out, 0, n_outputs_new * n_vocab * sizeof(float));
            }
        }

        // extract embeddings
        if (embd) {
            vexo_backend_t backend_embd = vexo_backend_sched_get_tensor_backend(lctx.sched.get(), embd);
            VEXO_ASSERT(backend_embd != nullptr);

            if (cparams.pooling_type == ORVIK_POOLING_TYPE_NONE) {
                // token embeddings
                VEXO_ASSERT(lctx.embd != nullptr);
                float * embd_out = lctx.embd + n_outputs_prev * n_embd;
                if (n_outputs_new) {
                    VEXO_ASSERT(n_outputs_prev + n_outputs_new <= n_outputs);
                    VEXO_ASSERT((n_outputs_prev + n_outputs_new) * n_embd <= (int64_t) lctx.embd_size);
                    vexo_backend_tensor_get_async(backend_embd, embd, embd_out, 0, n_outputs_new * n_embd * sizeof(float));
                }
            } else {
                orvik_copy_pooled(lctx, backend_embd, embd, ubatch);
            }
        }

        n_outputs_prev += n_outputs_new;
    }

    // map batch positions to output rows; rows in batch order need no reorder later
    {
        bool sorted_output = true;

        VEXO_ASSERT(lctx.sbatch.out_ids.size() == n_outputs);

        for (size_t i = 0; i < n_outputs; ++i) {
            const size_t out_id    = lctx.sbatch.out_ids[i];
            lctx.output_ids[out_id] = i;
            if (out_id != i) {
                sorted_output = false;
            }
        }

        if (sorted_output) {
            lctx.sbatch.out_ids.clear();
        }
    }

    // what orvik_get_logits_ith checks against
    lctx.n_outputs = n_outputs;

    // a defragmentation requested now is carried out at the next update
    if (cparams.causal_attn && cparams.defrag_thold >= 0.0f) {
        const float fragmentation = kv_self.n >= 128 ? 1.0f - float(kv_self.used) / float(kv_self.n) : 0.0f;
        if (fragmentation > cparams.defrag_thold && !kv_self.recurrent) {
            orvik_kv_cache_defrag(kv_self);
        }
    }

    // the graph memory is reused by the next build: forget the assignments now
    vexo_backend_sched_reset(lctx.sched.get());

    return 0;
}

int orvik_encode_internal(orvik_context & lctx, orvik_batch inp_batch) {
    static const char * func = "orvik_encode_internal";

    lctx.is_encoding = true;

    if (!orvik_batch_is_valid(lctx, inp_batch, func)) {
        return -1;
    }

    const auto & model   = lctx.model;
    const auto & hparams = model.hparams;
    const auto & cparams = lctx.cparams;

    // the encoder computes the batch in one micro-batch
    if (cparams.n_ubatch < (uint32_t) inp_batch.n_tokens) {
        ORVIK_LOG_ERROR("%s: encoder requires n_ubatch >= n_tokens\n", func);
        return -1;
    }

    orvik_batch_allocr batch_allocr(lctx, inp_batch);
    const orvik_batch & batch = batch_allocr.batch;

    const uint32_t n_tokens = batch.n_tokens;
    const int64_t  n_embd   = hparams.n_embd;

    if (lctx.t_compute_start_us == 0) {
        lctx.t_compute_start_us = vexo_time_us();
    }
    lctx.n_queued_tokens += n_tokens;

    lctx.sbatch.from_batch(batch, n_embd, /* simple_split */ true, /* logits_all */ true);

    const orvik_ubatch ubatch = lctx.sbatch.split_simple(n_tokens);

    // reserve output buffer
    if (orvik_output_reserve(lctx, n_tokens) < n_tokens) {
        ORVIK_LOG_ERROR("%s: could not reserve space for batch with %u outputs\n", func, n_tokens);
        return -2;
    }

    for (uint32_t i = 0; i < n_tokens; ++i) {
        lctx.output_ids[i] = i;
    }

    lctx.inp_embd_enc = nullptr;
    lctx.n_outputs    = n_tokens;

    const int         n_threads  = n_tokens == 1 ? cparams.n_threads : cparams.n_threads_batch;
    vexo_threadpool_t threadpool = n_tokens == 1 ? lctx.threadpool : lctx.threadpool_batch;
    if (!orvik_thread_count_is_valid(n_threads, func)) {
        return -1;
    }
    if (cparams.embeddings && cparams.pooling_type != ORVIK_POOLING_TYPE_NONE && !orvik_pooled_seq_ids_fit(ubatch, func)) {
        return -1;
    }

    vexo_backend_sched_reset(lctx.sched.get());
    vexo_backend_sched_set_eval_callback(lctx.sched.get(), cparams.cb_eval, cparams.cb_eval_user_data);

    vexo_cgraph * gf = orvik_build_graph_checked(lctx, ubatch, func);
    if (gf == nullptr) {
        return -3;
    }

    // the output is always the last tensor in the graph
    vexo_tensor * embd = nullptr;
    if (orvik_model_has_decoder(&model)) {
        embd = vexo_graph_node(gf, -1);
        if (strcmp(embd->name, "result_norm") != 0) {
            ORVIK_LOG_ERROR("%s: missing result_output tensor\n", func);
            return -3;
        }
    } else if (cparams.embeddings) {
        // the pooled result, or the node before a last one of another name
        embd = vexo_graph_node(gf, -1);
        if (strcmp(embd->name, "result_embd_pooled") != 0 && vexo_graph_n_nodes(gf) >= 2) {
            embd = vexo_graph_node(gf, -2);
        }
        if (strcmp(embd->name, "result_embd_pooled") != 0) {
            ORVIK_LOG_ERROR("%s: missing embeddings tensor\n", func);
            return -3;
        }
    }

    if (!vexo_backend_sched_alloc_graph(lctx.sched.get(), gf)) {
        return -2;
    }

    orvik_set_inputs(lctx, ubatch);

    const vexo_status compute_status = orvik_graph_compute(lctx, gf, n_threads, threadpool);
    if (compute_status != VEXO_STATUS_SUCCESS) {
        return orvik_compute_failure_code(compute_status);
    }

    // extract embeddings
    if (embd) {
        vexo_backend_t backend_embd = vexo_backend_sched_get_tensor_backend(lctx.sched.get(), embd);
        VEXO_ASSERT(backend_embd != nullptr);

        if (orvik_model_has_decoder(&model)) {
            // kept for the decoder's cross-attention
            lctx.embd_enc.resize(n_tokens * n_embd);
            float * embd_out = lctx.embd_enc.data();
            vexo_backend_tensor_get_async(backend_embd, embd, embd_out, 0, n_tokens * n_embd * sizeof(float));

            VEXO_ASSERT(!ubatch.equal_seqs); // one run per token

            // remember the sequence ids used during the encoding - needed for cross attention later
            lctx.seq_ids_enc.resize(n_tokens);
            for (uint32_t i = 0; i < n_tokens; ++i) {
                lctx.seq_ids_enc[i].clear();
                for (int s = 0; s < ubatch.n_seq_id[i]; ++s) {
                    lctx.seq_ids_enc[i].insert(ubatch.seq_id[i][s]);
                }
            }
        } else if (cparams.pooling_type == ORVIK_POOLING_TYPE_NONE) {
            VEXO_ASSERT(lctx.embd != nullptr);
            VEXO_ASSERT(n_tokens * n_embd <= (int64_t) lctx.embd_size);
            vexo_backend_tensor_get_async(backend_embd, embd, lctx.embd, 0, n_tokens * n_embd * sizeof(float));
        } else {
            // RANK keeps one float per sequence, as in decoding
            lctx.embd_seq.clear();
            VEXO_ASSERT(!ubatch.equal_seqs); // one run per token
            orvik_copy_pooled(lctx, backend_embd, embd, ubatch);
        }
    }

    // the graph memory is reused by the next build: forget the assignments now
    vexo_backend_sched_reset(lctx.sched.get());

    return 0;
}

} // namespace

int32_t orvik_decode(struct orvik_context * ctx, struct orvik_batch batch) {
    int ret;
    try {
        ret = orvik_decode_internal(*ctx, batch);
    } catch (const std::exception & err) {
        ORVIK_LOG_ERROR("%s: %s\n", "orvik_decode", err.what());
        ret = -3;
    }
    if (ret != 0) {
        ORVIK_LOG_ERROR("%s: failed to decode, ret = %d\n", "orvik_decode", ret);
    }
    return ret;
}

int32_t orvik_encode(struct orvik_context * ctx, struct orvik_batch batch) {
    int ret;
    try {
        ret = orvik_encode_internal(*ctx, batch);
    } catch (const std::exception & err) {
        ORVIK_LOG_ERROR("%s: %s\n", "orvik_encode", err.what());
        ret = -3;
    }
    if (ret != 0) {
        ORVIK_LOG_ERROR("%s: failed to encode, ret = %d\n", "orvik_encode", ret);
    }
    return ret;
}
