// Start-up from the settings: the log bridge from the libraries into the
// application log, the mapping of the settings onto the libraries' model and
// context parameters, and common_init_from_params, which loads the model,
// makes the context, completes the model-dependent sampling settings and runs
// the warm-up pass.
#include "build-info.h"
#include "common.h"
#include "control-vector.h"
#include "log.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <sstream>
#include <thread>

void common_init_log_callback(enum vexo_log_level level, const char * text, void * /*user_data*/) {
    if (common_log_verbosity_thold.load(std::memory_order_relaxed) >= 0) {
        common_log_add(common_log_main(), level, "%s", text);
    }
}

void common_init() {
    orvik_log_set(common_init_log_callback, nullptr);
    const char * build_type = "";
    LOG_INF("build: %d (%s) with %s for %s%s\n", ORVIK_BUILD_NUMBER, ORVIK_COMMIT, ORVIK_COMPILER, ORVIK_BUILD_TARGET,
            build_type);
}

std::string common_params_get_system_info(const common_params & params) {
    std::ostringstream os;
    os << "system_info: n_threads = " << params.cpuparams.n_threads;
    if (params.cpuparams_batch.n_threads != -1) {
        os << " (n_threads_batch = " << params.cpuparams_batch.n_threads << ")";
    }
    os << " / " << std::thread::hardware_concurrency() << " | " << orvik_print_system_info();
    return os.str();
}

struct orvik_model_params common_model_params_to_orvik(const common_params & params) {
    orvik_model_params mparams = orvik_model_default_params();

    if (!params.devices.empty()) {
        // the option parser ends a non-empty list with a null device
        mparams.devices = const_cast<vexo_backend_dev_t *>(params.devices.data());
    }
    if (params.n_gpu_layers != -1) {
        mparams.n_gpu_layers = params.n_gpu_layers;
    }
    mparams.rpc_servers   = params.rpc_servers.c_str();
    mparams.main_gpu      = params.main_gpu;
    mparams.split_mode    = params.split_mode;
    mparams.tensor_split  = params.tensor_split;
    mparams.use_mmap      = params.use_mmap;
    mparams.use_mlock     = params.use_mlock;
    mparams.check_tensors = params.check_tensors;

    if (params.kv_overrides.empty()) {
        mparams.kv_overrides = nullptr;
    } else {
        // the loader reads the overrides up to the entry with an empty key
        VEXO_ASSERT(params.kv_overrides.back().key[0] == 0 && "KV overrides not terminated with empty key");
        mparams.kv_overrides = params.kv_overrides.data();
    }
    return mparams;
}

struct orvik_context_params common_context_params_to_orvik(const common_params & params) {
    orvik_context_params cparams = orvik_context_default_params();

    cparams.n_ctx           = params.n_ctx;
    cparams.n_batch         = params.n_batch;
    cparams.n_ubatch        = params.n_ubatch;
    cparams.n_seq_max       = params.n_parallel;
    cparams.n_threads       = params.cpuparams.n_threads;
    cparams.n_threads_batch = params.cpuparams_batch.n_threads == -1 ? params.cpuparams.n_threads
                                                                     : params.cpuparams_batch.n_threads;

    cparams.rope_scaling_type = params.rope_scaling_type;
    cparams.pooling_type      = params.pooling_type;
    cparams.attention_type    = params.attention_type;

    cparams.rope_freq_base   = params.rope_freq_base;
    cparams.rope_freq_scale  = params.rope_freq_scale;
    cparams.yarn_ext_factor  = params.yarn_ext_factor;
    cparams.yarn_attn_factor = params.yarn_attn_factor;
    cparams.yarn_beta_fast   = params.yarn_beta_fast;
    cparams.yarn_beta_slow   = params.yarn_beta_slow;
    cparams.yarn_orig_ctx    = params.yarn_orig_ctx;
    cparams.defrag_thold     = params.defrag_thold;

    cparams.cb_eval           = params.cb_eval;
    cparams.cb_eval_user_data = params.cb_eval_user_data;

    cparams.logits_all  = params.logits_all;
    cparams.embeddings  = params.embedding;
    cparams.offload_kqv = !params.no_kv_offload;
    cparams.flash_attn  = params.flash_attn;
    cparams.no_perf     = params.no_perf;

    if (params.reranking) {
        cparams.embeddings   = true;
        cparams.pooling_type = ORVIK_POOLING_TYPE_RANK;
    }

    cparams.type_k = params.cache_type_k;
    cparams.type_v = params.cache_type_v;

    return cparams;
}

namespace {

const char * const init_func = "common_init_from_params";

// Model and context while start-up runs: whatever is still held when start-up
// gives up (or an exception passes) is freed, context before model.
struct model_deleter {
    void operator()(orvik_model * model) const { orvik_free_model(model); }
};
struct context_deleter {
    void operator()(orvik_context * ctx) const { orvik_free(ctx); }
};
using model_ptr   = std::unique_ptr<orvik_model, model_deleter>;
using context_ptr = std::unique_ptr<orvik_context, context_deleter>;

// No download support in this build: the hub and address options give no model.
orvik_model * load_model(const common_params & params, const orvik_model_params & mparams) {
    if (!params.hf_repo.empty() && !params.hf_file.empty()) {
        LOG_WRN("%s: orvik built without libcurl, downloading from Hugging Face not supported.\n",
                "common_load_model_from_hf");
        return nullptr;
    }
    if (!params.model_url.empty()) {
        LOG_WRN("%s: orvik built without libcurl, downloading from an url not supported.\n",
                "common_load_model_from_url");
        return nullptr;
    }
    return orvik_load_model_from_file(params.model.c_str(), mparams);
}

// Reranking needs BOS, EOS and SEP; each one missing is reported.
bool has_reranking_tokens(const orvik_model * model) {
    bool ok = true;
    if (orvik_token_bos(model) == ORVIK_TOKEN_NULL) {
        LOG_WRN("%s: warning: model does not have a  BOS token, reranking will not work\n", init_func);
        ok = false;
    }
    if (orvik_token_eos(model) == ORVIK_TOKEN_NULL) {
        LOG_WRN("%s: warning: model does not have an EOS token, reranking will not work\n", init_func);
        ok = false;
    }
    if (orvik_token_sep(model) == ORVIK_TOKEN_NULL) {
        LOG_WRN("%s: warning: model does not have a  SEP token, reranking will not work\n", init_func);
        ok = false;
    }
    return ok;
}

// Under ignore_eos every end-of-generation token gets a bias of minus infinity,
// appended after the biases of the options in increasing id order.
void add_eog_biases(const orvik_model * model, common_params_sampling & sampling) {
    if (sampling.ignore_eos && orvik_token_eos(model) == ORVIK_TOKEN_NULL) {
        LOG_WRN("%s: warning: model does not have an EOS token, ignoring --ignore-eos\n", init_func);
        sampling.ignore_eos = false;
    }
    if (!sampling.ignore_eos) {
        return;
    }
    const int32_t n_vocab = orvik_n_vocab(model);
    for (orvik_token id = 0; id < n_vocab; id++) {
        if (orvik_token_is_eog(model, id)) {
            LOG_INF("%s: added %s logit bias = %f\n", init_func, common_token_to_piece(model, id, true).c_str(),
                    -INFINITY);
            sampling.logit_bias.push_back({ id, -INFINITY });
        }
    }
}

// One pass over BOS and EOS (or token 0) so that the first real evaluation does
// not pay for first-touch costs; it leaves neither cache cells nor timings.
void warm_up(orvik_context * ctx, const orvik_model * model, int32_t n_batch) {
    LOG_WRN("%s: warming up the model with an empty run - please wait ... (--no-warmup to disable)\n", init_func);

    std::vector<orvik_token> tokens;
    const orvik_token        bos = orvik_token_bos(model);
    const orvik_token        eos = orvik_token_eos(model);
    if (bos != ORVIK_TOKEN_NULL) {
        tokens.push_back(bos);
    }
    if (eos != ORVIK_TOKEN_NULL) {
        tokens.push_back(eos);
    }
    if (tokens.empty()) {
        tokens.push_back(0);
    }

    // the answers of encode and decode do not matter here: the cache is cleared right after
    if (orvik_model_has_encoder(model)) {
        orvik_encode(ctx, orvik_batch_get_one(tokens.data(), (int32_t) tokens.size()));
        orvik_token start = orvik_model_decoder_start_token(model);
        if (start == -1) {
            start = bos;
        }
        tokens.assign(1, start);
    }
    if (orvik_model_has_decoder(model)) {
        const int32_t n = std::min((int32_t) tokens.size(), n_batch);
        orvik_decode(ctx, orvik_batch_get_one(tokens.data(), n));
    }
    orvik_kv_cache_clear(ctx);
    orvik_synchronize(ctx);
    orvik_perf_context_reset(ctx);
}

common_init_result init_from_params(common_params & params) {
    common_init_result result;

    const orvik_model_params mparams = common_model_params_to_orvik(params);

    model_ptr model(load_model(params, mparams));
    if (!model) {
        LOG_ERR("%s: failed to load model '%s'\n", init_func, params.model.c_str());
        return result;
    }

    if (params.reranking && !has_reranking_tokens(model.get())) {
        return result;
    }

    const orvik_context_params cparams = common_context_params_to_orvik(params);

    context_ptr ctx(orvik_new_context_with_model(model.get(), cparams));
    if (!ctx) {
        LOG_ERR("%s: failed to create context with model '%s'\n", init_func, params.model.c_str());
        return result;
    }

    if (params.ctx_shift && !orvik_kv_cache_can_shift(ctx.get())) {
        LOG_ERR("%s: KV cache shifting is not supported for this model (--no-context-shift to disable)'\n",
                init_func);
        return result;
    }

    if (!params.control_vectors.empty()) {
        if (params.control_vector_layer_start <= 0) {
            params.control_vector_layer_start = 1;
        }
        if (params.control_vector_layer_end <= 0) {
            params.control_vector_layer_end = orvik_n_layer(model.get());
        }
        const common_control_vector_data cvec = common_control_vector_load(params.control_vectors);
        if (cvec.n_embd == -1) {
            return result; // the loader has said why
        }
        const int32_t err = orvik_control_vector_apply(ctx.get(), cvec.data.data(), cvec.data.size(), cvec.n_embd,
                                                       params.control_vector_layer_start,
                                                       params.control_vector_layer_end);
        if (err != 0) {
            return result; // the library has said why
        }
    }

    // the adapters belong to the model once loaded, so a failure here frees them with it
    std::vector<common_lora_adapter_container> adapters;
    for (const common_lora_adapter_info & info : params.lora_adapters) {
        orvik_lora_adapter * adapter = orvik_lora_adapter_init(model.get(), info.path.c_str());
        if (adapter == nullptr) {
            LOG_ERR("%s: failed to apply lora adapter '%s'\n", init_func, info.path.c_str());
            return result;
        }
        common_lora_adapter_container entry;
        entry.path    = info.path;
        entry.scale   = info.scale;
        entry.adapter = adapter;
        adapters.push_back(entry);
    }
    if (!params.lora_init_without_apply && !common_lora_adapters_apply(ctx.get(), adapters)) {
        return result; // the library has said why
    }

    add_eog_biases(model.get(), params.sampling);

    if (params.sampling.penalty_last_n == -1) {
        LOG_INF("%s: setting penalty_last_n to ctx_size = %d\n", init_func, (int) orvik_n_ctx(ctx.get()));
        params.sampling.penalty_last_n = (int32_t) orvik_n_ctx(ctx.get());
    }
    if (params.sampling.dry_penalty_last_n == -1) {
        LOG_INF("%s: setting dry_penalty_last_n to ctx_size = %d\n", init_func, (int) orvik_n_ctx(ctx.get()));
        params.sampling.dry_penalty_last_n = (int32_t) orvik_n_ctx(ctx.get());
    }

    if (params.warmup) {
        warm_up(ctx.get(), model.get(), params.n_batch);
    }

    result.lora_adapters = std::move(adapters);
    result.context       = ctx.release();
    result.model         = model.release();
    return result;
}

} // namespace

bool common_lora_adapters_apply(struct orvik_context * ctx, const std::vector<common_lora_adapter_container> & lora_adapters) {
    orvik_lora_adapter_clear(ctx);
    for (const common_lora_adapter_container & la : lora_adapters) {
        // a NaN scale is not equal to 0, so it is attached
        if (la.scale != 0.0f && orvik_lora_adapter_set(ctx, la.adapter, la.scale) != 0) {
            return false;
        }
    }
    return true;
}

common_init_result common_init_from_params(common_params & params) {
    try {
        return init_from_params(params);
    } catch (const std::exception & e) {
        // whatever was made has been freed on the way out
        LOG_ERR("%s: %s\n", init_func, e.what());
    }
    return common_init_result();
}
