// LoRA adapters and control vectors: loading and checking an adapter file for
// a model, placing its pairs beside the weights they adapt, attaching and
// detaching adapters on a context, and the context's per-layer control vector.
#include "orvik-adapter.h"

#include "orvik-arch.h"
#include "orvik-context.h"
#include "orvik-impl.h"
#include "orvik-mmap.h"
#include "orvik-model-loader.h"
#include "orvik-model.h"
#include "orvik.h"

#include "vexo-alloc.h"
#include "vexo-backend.h"
#include "vexo-cpp.h"
#include "vexo.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// ---- adapter files -----------------------------------------------------------------

namespace {

const char * const LORA_A_SUFFIX = ".lora_a";
const char * const LORA_B_SUFFIX = ".lora_b";

bool ends_with(const std::string & s, const std::string & tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Why the pair (a, b) cannot adapt the weight w of that base name ("" when it can):
// A is [w.ne0, r, w.ne2, w.ne3] and B is [r, w.ne1, w.ne2, w.ne3], so that
// B·(A·x) has the shape of w·x for plain and expert-indexed products alike.
std::string pair_refusal(const std::string & name, const vexo_tensor * w, const vexo_tensor * a, const vexo_tensor * b) {
    if (w->ne[0] != a->ne[0] || w->ne[1] != b->ne[1] || a->ne[2] != w->ne[2] || b->ne[2] != w->ne[2] ||
        a->ne[3] != w->ne[3] || b->ne[3] != w->ne[3] || a->ne[1] < 1) {
        return "tensor '" + name + "' has incorrect shape";
    }
    if (a->ne[1] != b->ne[0]) {
        return "lora_a tensor is not transposed (hint: adapter from \"finetune\" example is no longer supported)";
    }
    return "";
}

// The device whose memory a buffer type is; the plain host type names none, and is the CPU's.
vexo_backend_dev_t buft_device(vexo_backend_buffer_type_t buft) {
    vexo_backend_dev_t dev = vexo_backend_buft_get_device(buft);
    return dev != nullptr ? dev : vexo_backend_dev_by_type(VEXO_BACKEND_DEVICE_TYPE_CPU);
}

// Where the pair of weight w goes: the weight's own buffer type, except for a
// type that rearranges what it holds (not host memory on this CPU-only build),
// whose layout is meant for the weights it accepted, not for any tensor.
vexo_backend_buffer_type_t pair_buft(const vexo_tensor * w) {
    vexo_backend_buffer_type_t buft = vexo_backend_buffer_get_type(w->buffer);
    if (!vexo_backend_buft_is_host(buft) &&
        vexo_backend_dev_type(buft_device(buft)) == VEXO_BACKEND_DEVICE_TYPE_CPU) {
        buft = vexo_backend_cpu_buffer_type();
    }
    return buft;
}

// Whether the device of buft can multiply by t held there: a file may give a
// factor any element type the container knows, but not every one is a matrix.
bool factor_supported(const orvik_model & model, vexo_tensor * t, vexo_backend_buffer_type_t buft) {
    const orvik_model::buft_list_t list = { { buft_device(buft), buft } };
    try {
        return select_weight_buft(model.hparams, t, VEXO_OP_MUL_MAT, list) != nullptr;
    } catch (const std::exception &) {
        return false;
    }
}

void load_adapter(orvik_model & model, const char * path_lora, orvik_lora_adapter & adapter) {
    ORVIK_LOG_INFO("%s: loading lora adapter from '%s' ...\n", "orvik_lora_adapter_init_internal", path_lora);

    vexo_context * ctx_init = nullptr;
    vexf_init_params meta_params = { /* .no_alloc = */ true, /* .ctx = */ &ctx_init };
    vexf_context_ptr ctx_vexf(vexf_init_from_file(path_lora, meta_params));
    vexo_context_ptr ctx_meta(ctx_init);
    if (!ctx_vexf) {
        throw std::runtime_error("failed to load lora adapter file from " + std::string(path_lora));
    }

    const LLM_KV kv(LLM_ARCH_UNKNOWN);
    std::string  general_type;
    vexf_read_key(ctx_vexf.get(), kv(LLM_KV_GENERAL_TYPE), general_type);
    if (general_type != "adapter") {
        throw std::runtime_error("expect general.type to be 'adapter', but got: " + general_type);
    }
    std::string arch_name;
    vexf_read_key(ctx_vexf.get(), kv(LLM_KV_GENERAL_ARCHITECTURE), arch_name);
    if (llm_arch_from_string(arch_name) != model.arch) {
        throw std::runtime_error("model arch and LoRA arch mismatch");
    }
    std::string adapter_type;
    vexf_read_key(ctx_vexf.get(), kv(LLM_KV_ADAPTER_TYPE), adapter_type);
    if (adapter_type != "lora") {
        throw std::runtime_error("expect adapter.type to be 'lora', but got: " + adapter_type);
    }
    float alpha = 0.0f;
    vexf_read_key(ctx_vexf.get(), kv(LLM_KV_ADAPTER_LORA_ALPHA), alpha);

    // the factors by base name, in ascending byte order so that the first faulty pair is reported
    std::map<std::string, orvik_lora_weight> pairs;
    const size_t n_tensors = (size_t) vexf_get_n_tensors(ctx_vexf.get());
    for (vexo_tensor * t = vexo_get_first_tensor(ctx_meta.get()); t != nullptr; t = vexo_get_next_tensor(ctx_meta.get(), t)) {
        std::string name = vexo_get_name(t);
        const bool  is_a = ends_with(name, LORA_A_SUFFIX);
        const bool  is_b = ends_with(name, LORA_B_SUFFIX);
        if (!is_a && !is_b) {
            throw std::runtime_error("LoRA tensor '" + name + "' has unexpected suffix");
        }
        replace_all(name, is_a ? LORA_A_SUFFIX : LORA_B_SUFFIX, "");
        orvik_lora_weight & pair = pairs[name];
        (is_a ? pair.a : pair.b) = t;
    }

    // one tensor context per buffer type, ordered by the type's identity
    std::map<vexo_backend_buffer_type_t, vexo_context *> ctx_map;
    auto ctx_for_buft = [&](vexo_backend_buffer_type_t buft) {
        vexo_context * ctx = orvik_buft_context(ctx_map, adapter.ctxs, buft, n_tensors * vexo_tensor_overhead());
        if (ctx == nullptr) {
            throw std::runtime_error("failed to create a tensor context for the lora adapter");
        }
        return ctx;
    };

    for (const auto & [name, pair] : pairs) {
        if (pair.a == nullptr || pair.b == nullptr) {
            throw std::runtime_error("LoRA tensor pair for '" + name + "' is missing one component");
        }
        vexo_tensor * w = orvik_get_model_tensor(&model, name.c_str());
        if (w == nullptr || w->buffer == nullptr) { // a weight without data has nowhere to place its pair
            throw std::runtime_error("LoRA tensor '" + name + "' does not exist in base model");
        }
        const vexo_backend_buffer_type_t buft = pair_buft(w);
        vexo_context *                   ctx  = ctx_for_buft(buft);
        const std::string                why  = pair_refusal(name, w, pair.a, pair.b);
        if (!why.empty()) {
            throw std::runtime_error(why);
        }
        for (vexo_tensor * factor : { pair.a, pair.b }) {
            if (!factor_supported(model, factor, buft)) {
                throw std::runtime_error(format("LoRA tensor '%s' of type %s cannot be used in a matrix product",
                                                vexo_get_name(factor), vexo_type_name(factor->type)));
            }
        }
        vexo_tensor * a = vexo_dup_tensor(ctx, pair.a);
        vexo_tensor * b = vexo_dup_tensor(ctx, pair.b);
        vexo_set_name(a, vexo_get_name(pair.a));
        vexo_set_name(b, vexo_get_name(pair.b));
        adapter.ab_map[name] = { a, b };
    }

    adapter.bufs.reserve(ctx_map.size());
    for (const auto & [buft, ctx] : ctx_map) {
        vexo_backend_buffer_t buf = vexo_backend_alloc_ctx_tensors_from_buft(ctx, buft);
        if (buf == nullptr) {
            throw std::runtime_error("failed to allocate buffer for lora adapter\n");
        }
        ORVIK_LOG_INFO("%s: %10s LoRA buffer size = %8.2f MiB\n", "orvik_lora_adapter_init_internal",
                       vexo_backend_buffer_name(buf), vexo_backend_buffer_get_size(buf) / 1024.0 / 1024.0);
        adapter.bufs.emplace_back(buf);
    }

    // the data, through one growing host buffer; every range is checked against
    // the file's size before it is read, since the descriptions come from the file
    orvik_file           file(path_lora, "rb");
    std::vector<uint8_t> read_buf;
    auto set_tensor = [&](vexo_tensor * orig, vexo_tensor * dev) {
        const orvik_model_loader::orvik_tensor_weight where(&file, 0, ctx_vexf.get(), orig);
        const size_t size = vexo_nbytes(orig);
        read_buf.resize(size);
        file.seek(where.offs, SEEK_SET);
        file.read_raw(read_buf.data(), size);
        vexo_backend_tensor_set(dev, read_buf.data(), 0, size);
    };
    for (const auto & [name, pair] : adapter.ab_map) {
        const orvik_lora_weight & orig = pairs.at(name);
        set_tensor(orig.a, pair.a);
        set_tensor(orig.b, pair.b);
    }
    adapter.alpha = alpha;

    ORVIK_LOG_INFO("%s: loaded %zu tensors from lora file\n", "orvik_lora_adapter_init_internal",
                   adapter.ab_map.size() * 2);
}

// Why adapter, made for another model, cannot act on model ("" when it can):
// the same architecture, and every weight it changes present with a shape its pair fits.
std::string model_mismatch(const orvik_lora_adapter & adapter, const orvik_model & model) {
    if (adapter.base_model->arch != model.arch) {
        return format("adapter architecture %s does not match the context's model architecture %s",
                      llm_arch_name(adapter.base_model->arch), llm_arch_name(model.arch));
    }
    const std::map<std::string, orvik_lora_weight> sorted(adapter.ab_map.begin(), adapter.ab_map.end());
    for (const auto & [name, pair] : sorted) {
        vexo_tensor * w = orvik_get_model_tensor(const_cast<orvik_model *>(&model), name.c_str());
        if (w == nullptr) {
            return "LoRA tensor '" + name + "' does not exist in the context's model";
        }
        const std::string why = pair_refusal(name, w, pair.a, pair.b);
        if (!why.empty()) {
            return why;
        }
    }
    return "";
}

} // namespace

struct orvik_lora_adapter * orvik_lora_adapter_init(struct orvik_model * model, const char * path_lora) {
    auto adapter = std::make_unique<orvik_lora_adapter>(model);
    try {
        load_adapter(*model, path_lora, *adapter);
    } catch (const std::exception & err) {
        // the partly loaded adapter goes at once (unregistering itself), so the model is as it was
        ORVIK_LOG_ERROR("%s: failed to apply lora adapter: %s\n", __func__, err.what());
        return nullptr;
    }
    return adapter.release(); // the model owns it from here
}

int32_t orvik_lora_adapter_set(struct orvik_context * ctx, struct orvik_lora_adapter * adapter, float scale) {
    if (ctx->cparams.flash_attn) {
        ORVIK_LOG_ERROR("%s: flash_attn is not compatible with LoRA\n", __func__);
        return -1;
    }
    if (adapter->base_model != &ctx->model) {
        const std::string why = model_mismatch(*adapter, ctx->model);
        if (!why.empty()) {
            ORVIK_LOG_ERROR("%s: adapter does not fit the context's model: %s\n", __func__, why.c_str());
            return -1;
        }
    }
    ctx->lora_adapters[adapter] = scale;
    return 0;
}

void orvik_lora_adapter_clear(struct orvik_context * ctx) {
    ctx->lora_adapters.clear();
}

void orvik_lora_adapter_free(struct orvik_lora_adapter * adapter) {
    delete adapter; // unregisters itself from its model
}

// ---- control vectors ------------------------------------------------------------------

namespace {

// Makes one zeroed F32 vector of n_embd values per layer from 1 to n_layer - 1,
// each in a buffer of the type its layer's weights are placed by; null for
// layer 0. Into cvec only when every step succeeded, so that a failure leaves
// the context without a half-made vector. Throws with the reason.
void control_vector_init(orvik_control_vector & cvec, const orvik_model & model) {
    const int64_t n_embd  = model.hparams.n_embd;
    const int     n_layer = (int) model.hparams.n_layer;

    std::vector<vexo_tensor *>                           tensors = { nullptr };
    std::vector<vexo_context_ptr>                        ctxs;
    std::vector<vexo_backend_buffer_ptr>                 bufs;
    std::map<vexo_backend_buffer_type_t, vexo_context *> ctx_map;

    // the probe of the layer's addition: a vector of the kind each layer gets
    const vexo_init_params probe_params = { vexo_tensor_overhead(), nullptr, true };
    vexo_context_ptr       probe_ctx(vexo_init(probe_params));
    if (!probe_ctx) {
        throw std::runtime_error("failed to create vexo context");
    }
    vexo_tensor * probe = vexo_new_tensor_1d(probe_ctx.get(), VEXO_TYPE_F32, n_embd);

    tensors.reserve(n_layer > 0 ? n_layer : 1);
    for (int il = 1; il < n_layer; ++il) {
        const vexo_backend_buffer_type_t buft =
            select_weight_buft(model.hparams, probe, VEXO_OP_ADD, *model.dev_layer.at(il).buft_list);
        if (buft == nullptr) {
            throw std::runtime_error("no suitable buffer type found");
        }
        vexo_context * ctx = orvik_buft_context(ctx_map, ctxs, buft, (size_t) n_layer * vexo_tensor_overhead());
        if (ctx == nullptr) {
            ORVIK_LOG_ERROR("%s: failed to allocate context for control vector\n", "orvik_control_vector_init");
            throw std::runtime_error("");
        }
        tensors.push_back(vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, n_embd)); // [n_embd]
    }

    bufs.reserve(ctx_map.size());
    for (const auto & [buft, ctx] : ctx_map) {
        vexo_backend_buffer_t buf = vexo_backend_alloc_ctx_tensors_from_buft(ctx, buft);
        if (buf == nullptr) {
            ORVIK_LOG_ERROR("%s: failed to allocate buffer for control vector\n", "orvik_control_vector_init");
            throw std::runtime_error("");
        }
        vexo_backend_buffer_clear(buf, 0);
        bufs.emplace_back(buf);
    }

    cvec.tensors = std::move(tensors);
    cvec.ctxs    = std::move(ctxs);
    cvec.bufs    = std::move(bufs);
}

} // namespace

int32_t orvik_control_vector_apply(struct orvik_context * ctx, const float * data, size_t len, int32_t n_embd,
                                   int32_t il_start, int32_t il_end) {
    const orvik_model &    model = ctx->model;
    orvik_control_vector & cvec  = ctx->cvec;

    if (data == nullptr) {
        // off; the vectors stay for a later application
        cvec.layer_start = -1;
        cvec.layer_end   = -1;
        return 0;
    }
    if (n_embd != (int32_t) model.hparams.n_embd) {
        ORVIK_LOG_ERROR("%s: control vector n_embd does not match model\n", __func__);
        return 1;
    }
    if (cvec.tensors.empty()) {
        try {
            control_vector_init(cvec, model);
        } catch (const std::exception & err) {
            // an empty reason: the failure was logged where it happened
            if (err.what()[0] != '\0') {
                ORVIK_LOG_ERROR("%s: %s\n", __func__, err.what());
            }
            return 1;
        }
    }

    cvec.layer_start = il_start;
    cvec.layer_end   = il_end;

    // a layer whose whole vector lies in data gets it; the others keep what they had
    const size_t n = (size_t) n_embd;
    for (size_t il = 1; il < cvec.tensors.size(); ++il) {
        const size_t off = n * (il - 1);
        if (off + n <= len) {
            vexo_backend_tensor_set(cvec.tensors[il], data + off, 0, n * sizeof(float));
        }
    }
    return 0;
}
