// The model record's lifetime and the public entry points that load and free a
// model.
#include "orvik-model.h"

#include "orvik-adapter.h"
#include "orvik-impl.h"
#include "orvik-model-loader.h"

#include "vexo-alloc.h"
#include "vexo-backend.h"
#include "vexo-cpp.h"
#include "vexo.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// ---- the record -------------------------------------------------------------------

orvik_model::~orvik_model() {
    // each adapter removes itself from the set when it is deleted
    while (!lora_adapters.empty()) {
        // begin() is read anew on each pass because the deletion takes that entry out of the set,
        // and the loop ends only because the set shrinks. Adapters go first, while the model's
        // weights still exist.
        delete *lora_adapters.begin();
    }
    // These entries are plain pointers into the tensor contexts, so the list is emptied before the
    // contexts go.
    tensors_by_name.clear();
    // Locks are given up before the mappings and buffers they cover.
    orvik_release_last_first(mlock_mmaps);
    orvik_release_last_first(mlock_bufs);
    orvik_release_last_first(mappings);
    orvik_release_last_first(bufs);
    // The contexts hold the tensor records, so they outlast the buffers.
    orvik_release_last_first(ctxs);
    // the remaining members go in the reverse of their declaration order
}

std::string orvik_model_ftype_name(orvik_ftype ftype) {
    // The guessed marker is a flag bit on top of the real type, and a value still carrying it
    // would match no case below. The call clears it first, so the recursion is one level deep: a
    // guessed F16 becomes "F16 (guessed)".
    if (ftype & ORVIK_FTYPE_GUESSED) {
        return orvik_model_ftype_name((orvik_ftype) (ftype & ~ORVIK_FTYPE_GUESSED)) + " (guessed)";
    }

    switch (ftype) {
        case ORVIK_FTYPE_ALL_F32:        return "all F32";
        case ORVIK_FTYPE_MOSTLY_F16:     return "F16";
        case ORVIK_FTYPE_MOSTLY_BF16:    return "BF16";
        case ORVIK_FTYPE_MOSTLY_Q4_0:    return "Q4_0";
        case ORVIK_FTYPE_MOSTLY_Q4_1:    return "Q4_1";
        case ORVIK_FTYPE_MOSTLY_Q5_0:    return "Q5_0";
        case ORVIK_FTYPE_MOSTLY_Q5_1:    return "Q5_1";
        case ORVIK_FTYPE_MOSTLY_Q8_0:    return "Q8_0";
        case ORVIK_FTYPE_MOSTLY_Q2_K:    return "Q2_K - Medium";
        case ORVIK_FTYPE_MOSTLY_Q2_K_S:  return "Q2_K - Small";
        case ORVIK_FTYPE_MOSTLY_Q3_K_S:  return "Q3_K - Small";
        case ORVIK_FTYPE_MOSTLY_Q3_K_M:  return "Q3_K - Medium";
        case ORVIK_FTYPE_MOSTLY_Q3_K_L:  return "Q3_K - Large";
        case ORVIK_FTYPE_MOSTLY_Q4_K_S:  return "Q4_K - Small";
        case ORVIK_FTYPE_MOSTLY_Q4_K_M:  return "Q4_K - Medium";
        case ORVIK_FTYPE_MOSTLY_Q5_K_S:  return "Q5_K - Small";
        case ORVIK_FTYPE_MOSTLY_Q5_K_M:  return "Q5_K - Medium";
        case ORVIK_FTYPE_MOSTLY_Q6_K:    return "Q6_K";
        case ORVIK_FTYPE_MOSTLY_TQ1_0:   return "TQ1_0 - 1.69 bpw ternary";
        case ORVIK_FTYPE_MOSTLY_TQ2_0:   return "TQ2_0 - 2.06 bpw ternary";
        case ORVIK_FTYPE_MOSTLY_IQ2_XXS: return "IQ2_XXS - 2.0625 bpw";
        case ORVIK_FTYPE_MOSTLY_IQ2_XS:  return "IQ2_XS - 2.3125 bpw";
        case ORVIK_FTYPE_MOSTLY_IQ2_S:   return "IQ2_S - 2.5 bpw";
        case ORVIK_FTYPE_MOSTLY_IQ2_M:   return "IQ2_M - 2.7 bpw";
        case ORVIK_FTYPE_MOSTLY_IQ3_XS:  return "IQ3_XS - 3.3 bpw";
        case ORVIK_FTYPE_MOSTLY_IQ3_XXS: return "IQ3_XXS - 3.0625 bpw";
        case ORVIK_FTYPE_MOSTLY_IQ1_S:   return "IQ1_S - 1.5625 bpw";
        case ORVIK_FTYPE_MOSTLY_IQ1_M:   return "IQ1_M - 1.75 bpw";
        case ORVIK_FTYPE_MOSTLY_IQ4_NL:  return "IQ4_NL - 4.5 bpw";
        case ORVIK_FTYPE_MOSTLY_IQ4_XS:  return "IQ4_XS - 4.25 bpw";
        case ORVIK_FTYPE_MOSTLY_IQ3_S:   return "IQ3_S - 3.4375 bpw";
        case ORVIK_FTYPE_MOSTLY_IQ3_M:   return "IQ3_S mix - 3.66 bpw";
        default:                         return "unknown, may not work";
    }
}

size_t orvik_model_max_nodes(const orvik_model & model) {
    // The floor applies up to 1638 weights (8190); 1639 give 8195. An empty weight list gives
    // 8192. The explicit size_t is needed because the two arguments differ in type.
    return std::max<size_t>(8192, model.tensors_by_name.size() * 5);
}

// ---- the entry points -------------------------------------------------------------

struct orvik_model_params orvik_model_default_params(void) {
    // The values are matched by position and the labels are only comments, so a field added or
    // moved in the struct must be mirrored here.
    struct orvik_model_params params = {
        /* .devices                     = */ nullptr,
        /* .n_gpu_layers                = */ 0,
        /* .split_mode                  = */ ORVIK_SPLIT_MODE_LAYER,
        /* .main_gpu                    = */ 0,
        /* .tensor_split                = */ nullptr,
        /* .rpc_servers                 = */ nullptr,
        /* .progress_callback           = */ nullptr,
        /* .progress_callback_user_data = */ nullptr,
        /* .kv_overrides                = */ nullptr,
        /* .vocab_only                  = */ false,
        /* .use_mmap                    = */ true,
        /* .use_mlock                   = */ false,
        /* .check_tensors               = */ false,
    };
    return params;
}

namespace {

// model.n_elements and model.n_bytes: the totals over every stored weight.
void llm_load_stats(orvik_model_loader & ml, orvik_model & model) {
    // Runs before the vocab-only return, so the totals are filled even when no weight is loaded.
    model.n_elements = ml.n_elements;
    model.n_bytes    = ml.n_bytes;
}

// Loads into model: 0 when done, -1 after a logged error, -2 when the progress callback cancelled.
int orvik_model_load(const std::string & fname, orvik_model & model, orvik_model_params & params) {
    model.t_start_us = vexo_time_us();

    try {
        // The loader lives only inside this try block; whatever the model needs afterwards must
        // belong to the model by then. A throw from the constructor ends in the outer catch as
        // well.
        orvik_model_loader ml(fname, params.use_mmap, params.check_tensors, params.kv_overrides);

        // Set before the load steps because they receive the model but not params.
        model.hparams.vocab_only = params.vocab_only;

        try {
            llm_load_arch(ml, model);
        } catch (const std::exception & e) {
            // The prefix names the failed step, and the outer catch logs the whole chain, as in
            // "error loading model: error loading model architecture: unknown model architecture:
            // '...'".
            throw std::runtime_error("error loading model architecture: " + std::string(e.what()));
        }
        try {
            llm_load_hparams(ml, model);
        } catch (const std::exception & e) {
            throw std::runtime_error("error loading model hyperparameters: " + std::string(e.what()));
        }
        try {
            llm_load_vocab(ml, model);
        } catch (const std::exception & e) {
            throw std::runtime_error("error loading model vocabulary: " + std::string(e.what()));
        }

        llm_load_stats(ml, model);
        llm_load_print_meta(ml, model);

        // Token ids select rows of tok_embd and output, which are sized by n_vocab, so a token
        // list of another length would leave ids without rows or rows without text. A model
        // without a vocabulary has no list to compare.
        if (model.vocab.type != ORVIK_VOCAB_TYPE_NONE && model.hparams.n_vocab != model.vocab.id_to_token.size()) {
            throw std::runtime_error("vocab size mismatch");
        }

        // A success without weights: the tensor pointers stay null and the progress callback is
        // not called.
        if (params.vocab_only) {
            ORVIK_LOG_INFO("%s: vocab only - skipping tensors\n", __func__);
            return 0;
        }

        // False means cancellation alone; a failure throws and becomes -1 below.
        if (!llm_load_tensors(ml, model, params.n_gpu_layers, params.split_mode, params.main_gpu, params.tensor_split,
                              params.use_mlock, params.progress_callback, params.progress_callback_user_data)) {
            return -2;
        }
    } catch (const std::exception & err) {
        // The error text ends here, as the caller sees only the status code.
        ORVIK_LOG_ERROR("%s: error loading model: %s\n", __func__, err.what());
        return -1;
    }

    model.t_load_us = vexo_time_us() - model.t_start_us;

    return 0;
}

// The progress printer used when the caller gives none: one dot for every call
// that raises the whole percentage (user data: the last percentage printed),
// and a line break at 100.
bool orvik_default_progress_callback(float progress, void * user_data) {
    unsigned * cur_percentage_p = (unsigned *) user_data;
    // The fraction is cut, not rounded: 0.256 and then 0.259 both give 25, so only the first
    // prints. A jump from 10 to 40 prints a single dot.
    const unsigned percentage   = (unsigned) (100 * progress);
    if (percentage > *cur_percentage_p) {
        *cur_percentage_p = percentage;
        ORVIK_LOG_CONT(".");
        // Nested in the test above so that repeated calls at 1.0 add no further line breaks.
        if (percentage >= 100) {
            ORVIK_LOG_CONT("\n");
        }
    }
    // True lets the load go on; this printer never cancels.
    return true;
}

// The pieces of text between the commas, empty ones included.
std::vector<std::string> split_at_commas(const std::string & text) {
    std::vector<std::string> parts;
    size_t                   start = 0;
    for (size_t comma = text.find(','); comma != std::string::npos; comma = text.find(',', start)) {
        parts.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    // The text after the last comma, or the whole text if there is none, so the result has at
    // least one piece: "a,,b" gives "a", "" and "b", and "" gives one empty piece.
    parts.push_back(text.substr(start));
    return parts;
}

// Must match the function looked up by name below, since the cast from the returned address is
// unchecked.
typedef vexo_backend_dev_t (*vexo_backend_rpc_add_device_t)(const char * endpoint);

} // namespace

// Returns a model the caller frees with orvik_free_model, or null after logging why. Devices are
// gathered with RPC servers first, then the caller's list or the GPUs found, and main_gpu indexes
// that combined order.
struct orvik_model * orvik_load_model_from_file(const char * path_model, struct orvik_model_params params) {
    vexo_time_init();

    // Held by a unique_ptr so that every early return below frees the partly built model.
    std::unique_ptr<orvik_model> model(new orvik_model);

    // The default printer keeps its state in this local, which is valid because the load finishes
    // before this function returns.
    unsigned cur_percentage = 0;
    if (params.progress_callback == nullptr) {
        params.progress_callback_user_data = &cur_percentage;
        params.progress_callback           = orvik_default_progress_callback;
    }

    // An empty string counts as no servers; splitting it would yield one server with an empty
    // name.
    if (params.rpc_servers != nullptr && params.rpc_servers[0] != '\0') {
        model->rpc_servers = split_at_commas(params.rpc_servers);
    }

    if (!model->rpc_servers.empty()) {
        // The backend and its function are found by name at run time, so a build without RPC still
        // links and fails only when servers are requested.
        vexo_backend_reg_t rpc_reg = vexo_backend_reg_by_name("RPC");
        if (rpc_reg == nullptr) {
            ORVIK_LOG_ERROR("%s: failed to find RPC backend\n", __func__);
            return nullptr;
        }

        auto rpc_add_device = (vexo_backend_rpc_add_device_t) vexo_backend_reg_get_proc_address(rpc_reg, "vexo_backend_rpc_add_device");
        if (rpc_add_device == nullptr) {
            ORVIK_LOG_ERROR("%s: failed to find RPC device add function\n", __func__);
            return nullptr;
        }

        for (const std::string & server : model->rpc_servers) {
            vexo_backend_dev_t dev = rpc_add_device(server.c_str());
            if (dev == nullptr) {
                ORVIK_LOG_ERROR("%s: failed to add RPC device for server '%s'\n", __func__, server.c_str());
                return nullptr;
            }
            model->devices.push_back(dev);
        }
    }

    if (params.devices != nullptr) {
        // The list ends at a null entry. A list holding only that null adds no device, whereas a
        // null list pointer selects the GPUs found.
        for (vexo_backend_dev_t * dev = params.devices; *dev != nullptr; ++dev) {
            model->devices.push_back(*dev);
        }
    } else {
        // the CPU is placed by the weight placement itself, and accelerators
        // are only ever used through its list
        for (size_t i = 0; i < vexo_backend_dev_count(); ++i) {
            vexo_backend_dev_t dev = vexo_backend_dev_get(i);
            if (vexo_backend_dev_type(dev) == VEXO_BACKEND_DEVICE_TYPE_GPU) {
                model->devices.push_back(dev);
            }
        }
    }

    if (params.split_mode == ORVIK_SPLIT_MODE_NONE) {
        // With two RPC servers and one GPU, index 2 is the GPU. With no devices even index 0 is
        // refused.
        if (params.main_gpu < 0 || params.main_gpu >= (int) model->devices.size()) {
            ORVIK_LOG_ERROR("%s: invalid value for main_gpu: %d (available devices: %d)\n", __func__, params.main_gpu,
                            (int) model->devices.size());
            return nullptr;
        }
        // Copied out before clear() destroys the entry.
        vexo_backend_dev_t main_gpu = model->devices[params.main_gpu];
        model->devices.clear();
        model->devices.push_back(main_gpu);
    }

    for (vexo_backend_dev_t dev : model->devices) {
        size_t free_bytes  = 0;
        size_t total_bytes = 0;
        vexo_backend_dev_memory(dev, &free_bytes, &total_bytes);
        ORVIK_LOG_INFO("%s: using device %s (%s) - %zu MiB free\n", __func__, vexo_backend_dev_name(dev),
                       vexo_backend_dev_description(dev), free_bytes / 1024 / 1024);
    }

    const int status = orvik_model_load(path_model, *model, params);
    if (status == -1) {
        ORVIK_LOG_ERROR("%s: failed to load model\n", __func__);
        return nullptr;
    }
    if (status == -2) {
        // Cancelling is the caller's own choice, so it is logged as information, not as an error.
        ORVIK_LOG_INFO("%s: cancelled model load\n", __func__);
        return nullptr;
    }

    // Hands ownership to the caller; without release() the model would be deleted on return.
    return model.release();
}

void orvik_free_model(struct orvik_model * model) {
    // Null is accepted and does nothing. Adapters still registered with the model are deleted too,
    // so pointers to them become invalid.
    delete model;
}

enum orvik_rope_type orvik_rope_type(const struct orvik_model * model) {
    return llm_arch_rope_type(model->arch);
}

int orvik_split_prefix(char * dest, size_t maxlen, const char * split_path, int split_no, int split_count) {
    char postfix[32];
    // split_no counts from 0 and the file name from 1: split_no 1 of 3 gives
    // "-00002-of-00003.vexf". Two ten-digit numbers make 30 characters, which still fit.
    snprintf(postfix, sizeof(postfix), "-%05d-of-%05d.vexf", split_no + 1, split_count);

    const std::string path(split_path);
    const size_t      postfix_len = strlen(postfix);

    // the prefix must not be empty, and the path must end with the postfix
    if (path.size() <= postfix_len || path.compare(path.size() - postfix_len, postfix_len, postfix) != 0) {
        return 0;
    }
    const size_t prefix_len = path.size() - postfix_len;
    // The length is returned as an int, so a longer prefix is reported as no match.
    if (prefix_len > INT_MAX) {
        return 0;
    }

    // The size includes the terminating null, hence the + 1, and it cuts the copy at the prefix.
    // For "dir/m-00002-of-00003.vexf" the result is 5 and "dir/m"; with maxlen 4, dest holds "dir"
    // but 5 is still returned, so a result of maxlen or more means the copy was cut.
    if (maxlen > 0) {
        snprintf(dest, std::min(prefix_len + 1, maxlen), "%s", split_path);
    }
    return (int) prefix_len;
}
