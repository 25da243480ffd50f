// The inference context: the methods of its shared records, the default
// parameters, creation and release, thread pools and the abort callback, and
// the computation of a built graph on the context's backends.
#include "orvik-builders.h"
#include "orvik-context.h"
#include "orvik-graph.h"
#include "orvik-impl.h"
#include "orvik-kv-cache.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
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
    orvik_release_last_first(bufs);
    orvik_release_last_first(ctxs);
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
    orvik_release_last_first(bufs);
    orvik_release_last_first(ctxs);
}

orvik_context::~orvik_context() {
    // The scheduler holds compute buffers of the backends and must go before them; the
    // backends go last first, so the CPU backend (made last) is released first. Every
    // other member is released by its own destructor in reverse declaration order.
    sched.reset();
    buf_output.reset();
    set_n_threads_fns.clear();
    orvik_release_last_first(backends);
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

// Every creation message is logged under the public function's name.
const char * const create_func = "orvik_new_context_with_model";

// Resolves the context parameters from the caller's and the model's, logs them, and
// refuses a context size, pooling type or pooling head that cannot work.
bool orvik_resolve_params(orvik_context & ctx, const orvik_model & model, const orvik_context_params & params) {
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
        ORVIK_LOG_ERROR("%s: n_ctx = %u is too large\n", create_func, cparams.n_ctx);
        return false;
    }
    cparams.n_ctx = VEXO_PAD(cparams.n_ctx, kv_pad);

    // with causal attention a batch larger than the context cannot be held
    cparams.n_batch = hparams.causal_attn ? std::min(cparams.n_ctx, params.n_batch) : params.n_batch;

    // the mask rows are padded to VEXO_KQ_MASK_PAD, so a smaller batch gains nothing
    if (cparams.n_batch < VEXO_KQ_MASK_PAD) {
        ORVIK_LOG_WARN("%s: n_batch is less than VEXO_KQ_MASK_PAD - increasing to %d\n", create_func, VEXO_KQ_MASK_PAD);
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
        ORVIK_LOG_ERROR("%s: invalid pooling type %lld\n", create_func, (long long) pooling);
        return false;
    }
    cparams.pooling_type = (enum orvik_pooling_type) pooling;
    if (cparams.embeddings && cparams.pooling_type == ORVIK_POOLING_TYPE_RANK &&
        (model.cls == nullptr || model.cls_b == nullptr || (model.cls_out != nullptr && model.cls_out_b == nullptr))) {
        ORVIK_LOG_ERROR("%s: pooling type RANK needs the model's classification head\n", create_func);
        return false;
    }

    const int64_t attention_type = orvik_enum_value(params.attention_type);
    if (attention_type == ORVIK_ATTENTION_TYPE_UNSPECIFIED) {
        cparams.causal_attn = hparams.causal_attn;
    } else {
        cparams.causal_attn = attention_type == ORVIK_ATTENTION_TYPE_CAUSAL;
    }

    const uint32_t n_ctx_per_seq = cparams.n_ctx / cparams.n_seq_max;

    ORVIK_LOG_INFO("%s: n_seq_max     = %u\n", create_func, cparams.n_seq_max);
    ORVIK_LOG_INFO("%s: n_ctx         = %u\n", create_func, cparams.n_ctx);
    ORVIK_LOG_INFO("%s: n_ctx_per_seq = %u\n", create_func, n_ctx_per_seq);
    ORVIK_LOG_INFO("%s: n_batch       = %u\n", create_func, cparams.n_batch);
    ORVIK_LOG_INFO("%s: n_ubatch      = %u\n", create_func, cparams.n_ubatch);
    ORVIK_LOG_INFO("%s: flash_attn    = %d\n", create_func, cparams.flash_attn);
    ORVIK_LOG_INFO("%s: freq_base     = %.1f\n", create_func, cparams.rope_freq_base);
    ORVIK_LOG_INFO("%s: freq_scale    = %g\n", create_func, cparams.rope_freq_scale);

    if (n_ctx_per_seq < hparams.n_ctx_train) {
        ORVIK_LOG_WARN("%s: n_ctx_per_seq (%u) < n_ctx_train (%u) -- the full capacity of the model will not be utilized\n",
                       create_func, n_ctx_per_seq, hparams.n_ctx_train);
    }
    if (n_ctx_per_seq > hparams.n_ctx_train) {
        ORVIK_LOG_WARN("%s: n_ctx_pre_seq (%u) > n_ctx_train (%u) -- possible training context overflow\n",
                       create_func, n_ctx_per_seq, hparams.n_ctx_train);
    }

    ctx.logits_all  = params.logits_all;
    ctx.is_encoding = llm_arch_traits_of(model.arch).has_encoder;

    return true;
}

// One user-chosen cache element type with the head size it stores.
struct orvik_cache_part {
    const char * which;
    vexo_type    type;
    uint32_t     n_embd_head;
};

// The KV cache's geometry: recurrent models keep one f32 state per sequence, the
// others one cell per context position of the user-chosen types.
struct orvik_cache_layout {
    bool      recurrent;
    uint32_t  kv_size;
    vexo_type type_k;
    vexo_type type_v;

    // K and V, in the order their checks report them
    std::array<orvik_cache_part, 2> parts(const orvik_hparams & hparams) const {
        return { { { "K", type_k, hparams.n_embd_head_k }, { "V", type_v, hparams.n_embd_head_v } } };
    }
};

orvik_cache_layout orvik_plan_kv_cache(const orvik_context & ctx, const orvik_model & model,
                                       const orvik_context_params & params) {
    const auto & cparams = ctx.cparams;

    // KV cache geometry: recurrent models keep one f32 state per sequence
    const bool recurrent = llm_arch_traits_of(model.arch).recurrent;
    uint32_t  kv_size = recurrent ? cparams.n_seq_max : cparams.n_ctx;
    vexo_type type_k  = recurrent ? VEXO_TYPE_F32 : params.type_k;
    vexo_type type_v  = recurrent ? VEXO_TYPE_F32 : params.type_v;

    return { recurrent, kv_size, type_k, type_v };
}

// The cache types are user options: a head that does not fill whole blocks cannot be stored.
bool orvik_cache_heads_fill_blocks(const orvik_cache_layout & cache, const orvik_hparams & hparams) {
    for (const auto & c : cache.parts(hparams)) {
        if (c.n_embd_head % vexo_blck_size(c.type) != 0) {
            ORVIK_LOG_ERROR("%s: the %s head size %u is not a multiple of the block size %lld of the %s cache type %s\n",
                            create_func, c.which, c.n_embd_head, (long long) vexo_blck_size(c.type), c.which,
                            vexo_type_name(c.type));
            return false;
        }
    }
    return true;
}

// Starts the backend of a device and adds it to the context's; false after logging why.
bool orvik_add_device_backend(orvik_context & ctx, vexo_backend_dev_t dev) {
    vexo_backend_t backend = vexo_backend_dev_init(dev, nullptr);
    if (backend == nullptr) {
        ORVIK_LOG_ERROR("%s: failed to initialize %s backend\n", create_func, vexo_backend_dev_name(dev));
        return false;
    }
    ctx.backends.emplace_back(backend);
    return true;
}

// The backends: the model's devices, then the accelerators, then the CPU; and the
// thread-count setters of those that have one.
bool orvik_create_backends(orvik_context & ctx, const orvik_model & model) {
    for (vexo_backend_dev_t dev : model.devices) {
        if (!orvik_add_device_backend(ctx, dev)) {
            return false;
        }
    }
    for (size_t i = 0; i < vexo_backend_dev_count(); ++i) {
        vexo_backend_dev_t dev = vexo_backend_dev_get(i);
        if (vexo_backend_dev_type(dev) == VEXO_BACKEND_DEVICE_TYPE_ACCEL && !orvik_add_device_backend(ctx, dev)) {
            return false;
        }
    }
    ctx.backend_cpu = vexo_backend_init_by_type(VEXO_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (ctx.backend_cpu == nullptr) {
        ORVIK_LOG_ERROR("%s: failed to initialize CPU backend\n", create_func);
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
    return true;
}

// A cache type the CPU cannot write or multiply, or flash attention cannot read, would
// stop the process in the first graph.
bool orvik_cache_types_are_computed(const orvik_context & ctx, const orvik_cache_layout & cache) {
    for (const auto & c : cache.parts(ctx.model.hparams)) {
        if (!orvik_cache_type_is_computed(ctx.backend_cpu, c.type)) {
            ORVIK_LOG_ERROR("%s: the %s cache type %s is not supported by the CPU backend\n", create_func, c.which,
                            vexo_type_name(c.type));
            return false;
        }
    }
    if (!cache.recurrent && ctx.cparams.flash_attn && !orvik_flash_attn_takes(cache.type_k, cache.type_v)) {
        ORVIK_LOG_ERROR("%s: flash_attn does not support the cache types K (%s), V (%s) on the CPU backend\n",
                        create_func, vexo_type_name(cache.type_k), vexo_type_name(cache.type_v));
        return false;
    }
    return true;
}

// Makes the self-attention cache and reports its size.
bool orvik_create_kv_cache(orvik_context & ctx, const orvik_cache_layout & cache) {
    if (!orvik_kv_cache_init(ctx.kv_self, &ctx, cache.type_k, cache.type_v, cache.kv_size, ctx.cparams.offload_kqv)) {
        ORVIK_LOG_ERROR("%s: orvik_kv_cache_init() failed for self-attention cache\n", create_func);
        return false;
    }

    size_t memory_size_k = 0;
    size_t memory_size_v = 0;
    for (vexo_tensor * k : ctx.kv_self.k_l) {
        memory_size_k += vexo_nbytes(k);
    }
    for (vexo_tensor * v : ctx.kv_self.v_l) {
        memory_size_v += vexo_nbytes(v);
    }
    ORVIK_LOG_INFO("%s: KV self size  = %7.2f MiB, K (%s): %7.2f MiB, V (%s): %7.2f MiB\n", create_func,
                   (float) (memory_size_k + memory_size_v) / (1024.0f * 1024.0f), vexo_type_name(cache.type_k),
                   (float) memory_size_k / (1024.0f * 1024.0f), vexo_type_name(cache.type_v),
                   (float) memory_size_v / (1024.0f * 1024.0f));
    return true;
}

// Reserves the first output buffer and reports its size.
bool orvik_create_output_buffer(orvik_context & ctx, const orvik_context_params & params) {
    // the parameter as given, not the raised n_seq_max: the reservation raises it itself
    if (orvik_output_reserve(ctx, params.n_seq_max) < params.n_seq_max) {
        ORVIK_LOG_ERROR("%s: failed to reserve initial output buffer\n", create_func);
        return false;
    }
    ORVIK_LOG_INFO("%s: %10s  output buffer size = %8.2f MiB\n", create_func,
                   vexo_backend_buffer_name(ctx.buf_output.get()),
                   vexo_backend_buffer_get_size(ctx.buf_output.get()) / 1024.0 / 1024.0);
    return true;
}

// The backends the scheduler runs, each with the buffer type of its compute buffers.
struct orvik_sched_backends {
    std::vector<vexo_backend_buffer_type_t> buft;
    std::vector<vexo_backend_t>             ptrs;
};

// Makes the scheduler over the context's backends and the graph metadata buffer.
orvik_sched_backends orvik_create_scheduler(orvik_context & ctx, const orvik_model & model,
                                            const orvik_context_params & params) {
    const auto & hparams = model.hparams;

    orvik_sched_backends sb;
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
        sb.buft.push_back(buft);
        sb.ptrs.push_back(backend.get());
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

    ctx.sched.reset(vexo_backend_sched_new(sb.ptrs.data(), sb.buft.data(), (int) sb.ptrs.size(), max_nodes,
                                           pipeline_parallel));
    if (pipeline_parallel) {
        ORVIK_LOG_INFO("%s: pipeline parallelism enabled (n_copies=%d)\n", create_func,
                       vexo_backend_sched_get_n_copies(ctx.sched.get()));
    }

    return sb;
}

// The worst-case reservation: prompt-sized, one token, then prompt-sized again so that
// the buffers end up sized for the larger of the two; reports the compute buffers and
// the graphs' sizes.
bool orvik_reserve_worst_case_graphs(orvik_context & ctx, const orvik_model & model, const orvik_sched_backends & sb) {
    const auto & cparams = ctx.cparams;

    const uint32_t n_tokens = std::min(cparams.n_ctx, cparams.n_ubatch);
    orvik_token    token    = model.vocab.special_bos_id;

    worst_case_graph pp;
    worst_case_graph tg;
    orvik_reserve_worst_case(ctx, n_tokens, &token, pp);
    orvik_reserve_worst_case(ctx, 1, &token, tg);
    if (!orvik_reserve_worst_case(ctx, n_tokens, &token, pp)) {
        ORVIK_LOG_ERROR("%s: failed to allocate compute buffers\n", create_func);
        return false;
    }

    for (size_t i = 0; i < sb.ptrs.size(); ++i) {
        const size_t size = vexo_backend_sched_get_buffer_size(ctx.sched.get(), sb.ptrs[i]);
        if (size > 1) {
            ORVIK_LOG_INFO("%s: %10s compute buffer size = %8.2f MiB\n", create_func,
                           vexo_backend_buft_name(sb.buft[i]), size / 1024.0 / 1024.0);
        }
    }

    if (pp.n_nodes == tg.n_nodes) {
        ORVIK_LOG_INFO("%s: graph nodes  = %d\n", create_func, pp.n_nodes);
    } else {
        ORVIK_LOG_INFO("%s: graph nodes  = %d (with bs=%d), %d (with bs=1)\n", create_func, pp.n_nodes, n_tokens,
                       tg.n_nodes);
    }
    if (pp.n_splits == tg.n_splits) {
        ORVIK_LOG_INFO("%s: graph splits = %d\n", create_func, pp.n_splits);
    } else {
        ORVIK_LOG_INFO("%s: graph splits = %d (with bs=%d), %d (with bs=1)\n", create_func, pp.n_splits, n_tokens,
                       tg.n_splits);
    }

    return true;
}

// The creation steps that can fail, in order; false after logging why (the caller frees the context).
bool orvik_context_init(orvik_context & ctx, orvik_model & model, const orvik_context_params & params) {
    if (!orvik_resolve_params(ctx, model, params)) {
        return false;
    }

    const orvik_cache_layout cache = orvik_plan_kv_cache(ctx, model, params);
    if (!orvik_cache_heads_fill_blocks(cache, model.hparams)) {
        return false;
    }

    // a vocabulary-only model computes nothing: no backends, cache or scheduler
    if (model.hparams.vocab_only) {
        return true;
    }

    if (!orvik_create_backends(ctx, model)) {
        return false;
    }
    orvik_set_abort_callback(&ctx, params.abort_callback, params.abort_callback_data);

    if (!orvik_cache_types_are_computed(ctx, cache) || !orvik_create_kv_cache(ctx, cache) ||
        !orvik_create_output_buffer(ctx, params)) {
        return false;
    }

    const orvik_sched_backends sched_backends = orvik_create_scheduler(ctx, model, params);
    return orvik_reserve_worst_case_graphs(ctx, model, sched_backends);
}

} // namespace

struct orvik_context * orvik_new_context_with_model(struct orvik_model * model, struct orvik_context_params params) {
    if (model == nullptr) {
        ORVIK_LOG_ERROR("%s: model cannot be NULL\n", create_func);
        return nullptr;
    }
    if (params.n_batch == 0 && params.n_ubatch == 0) {
        ORVIK_LOG_ERROR("%s: n_batch and n_ubatch cannot both be zero\n", create_func);
        return nullptr;
    }
    if (params.n_ctx == 0 && model->hparams.n_ctx_train == 0) {
        ORVIK_LOG_ERROR("%s: n_ctx and model->hparams.n_ctx_train cannot both be zero\n", create_func);
        return nullptr;
    }

    // a model whose sizes or hyper-parameters its graph builder has no path for
    const std::string refusal = llm_graph_refusal(*model);
    if (!refusal.empty()) {
        ORVIK_LOG_ERROR("%s: cannot build graphs for this model: %s\n", create_func, refusal.c_str());
        return nullptr;
    }

    if (params.flash_attn && llm_arch_traits_of(model->arch).attn_tanh_cap != 0.0f) {
        ORVIK_LOG_WARN("%s: flash_attn is not compatible with Grok - forcing off\n", create_func);
        params.flash_attn = false;
    } else if (params.flash_attn && model->hparams.n_embd_head_k != model->hparams.n_embd_head_v) {
        ORVIK_LOG_WARN("%s: flash_attn requires n_embd_head_k == n_embd_head_v - forcing off\n", create_func);
        params.flash_attn = false;
    } else if (params.flash_attn && llm_arch_traits_of(model->arch).has_encoder) {
        // the T5 graphs read the V cache in the transposed layout only
        ORVIK_LOG_WARN("%s: flash_attn is not supported by the T5 graphs - forcing off\n", create_func);
        params.flash_attn = false;
    }

    // the type tables are indexed by these user options
    if (!orvik_cache_type_is_valid(params.type_k) || !orvik_cache_type_is_valid(params.type_v)) {
        ORVIK_LOG_ERROR("%s: invalid KV cache type (K %lld, V %lld)\n", create_func, (long long) orvik_enum_value(params.type_k),
                        (long long) orvik_enum_value(params.type_v));
        return nullptr;
    }


    if (vexo_is_quantized(params.type_v) && !params.flash_attn) {
        ORVIK_LOG_ERROR("%s: V cache quantization requires flash_attn\n", create_func);
        return nullptr;
    }

    std::unique_ptr<orvik_context> ctx(new orvik_context(*model));
    try {
        if (!orvik_context_init(*ctx, *model, params)) {
            return nullptr;
        }
    } catch (const std::exception & err) {
        ORVIK_LOG_ERROR("%s: %s\n", create_func, err.what());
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
