// The placement and loading of the weights: the buffer-type test of one weight,
// buffer-type lists per layer, one tensor context per buffer type, buffers over
// the mapped file or allocated, and data loading with progress.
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

// ---- the buffer-type test of one weight ---------------------------------------------

namespace {

// Why the one-node test graph of op cannot be built around w ("" when it can).
// The operator constructors assert their shape rules, and the stored shape
// comes from the file: the shape check of the weight already passed, but a
// size that the architecture derives from the hyper-parameters (0, or a rank
// the operator does not take) must stop the load with an error, not abort it.
std::string weight_test_refusal(const orvik_hparams & hparams, const vexo_tensor * w, enum vexo_op op) {
    const int64_t * ne = w->ne;
    // a row of part of a block has a stride below the element's, which the
    // matrix constructors take for a transposed operand
    if (ne[0] % vexo_blck_size(w->type) != 0) {
        return "its rows must hold whole blocks of its element type";
    }
    switch (op) {
        case VEXO_OP_GET_ROWS:
            // the gathered rows come from one plane
            return ne[2] == 1 ? "" : "a row table must have a third size of 1";
        case VEXO_OP_MUL_MAT:
            // the dummy operand broadcasts over w's outer sizes, which must not be 0
            return ne[0] > 0 && ne[2] > 0 && ne[3] > 0 ? "" : "a matrix must not have a size of 0";
        case VEXO_OP_MUL_MAT_ID:
            if (ne[3] != 1) {
                return "an expert matrix must have a fourth size of 1";
            }
            if (ne[0] == 0) {
                return "an expert matrix must not have rows of length 0";
            }
            return hparams.n_expert_used > 0 ? "" : "expert matrices need at least one used expert";
        case VEXO_OP_ADD:
        case VEXO_OP_MUL:
            return "";
        case VEXO_OP_DIV:
            // the dividend is one row of w's length
            return ne[1] == 1 && ne[2] == 1 && ne[3] == 1 ? "" : "a divisor must be a vector";
        case VEXO_OP_ROPE:
            // the rotated dummy is [n_embd_head_v, n_head(0), 512]
            if (hparams.n_layer == 0) {
                return "frequency factors need at least one layer";
            }
            return w->type == VEXO_TYPE_F32 ? "" : "frequency factors must be F32";
        case VEXO_OP_SSM_CONV:
            // the dummy input has 12345 columns, at least the kernel width minus 1
            return ne[2] == 1 && ne[3] == 1 && ne[0] <= 12346 ? "" : "a convolution kernel must be a matrix of width 12346 or less";
        case VEXO_OP_SSM_SCAN:
            return ne[2] == 1 && ne[3] == 1 ? "" : "a state matrix must have third and fourth sizes of 1";
        default:
            // the rwkv time-mix test and operators without a test take any shape
            return "";
    }
}

// The lattice types decode through grids of fixed points that this build does
// not carry, so no weight of theirs could ever be computed with.
bool is_lattice_grid_type(enum vexo_type type) {
    switch (type) {
        case VEXO_TYPE_IQ2_XXS:
        case VEXO_TYPE_IQ2_XS:
        case VEXO_TYPE_IQ2_S:
        case VEXO_TYPE_IQ3_XXS:
        case VEXO_TYPE_IQ3_S:
        case VEXO_TYPE_IQ1_S:
        case VEXO_TYPE_IQ1_M: return true;
        default:              return false;
    }
}

// Whether dev can run op with the weight w placed in a buffer of type buft,
// asked on a one-node graph whose other operands are dummies.
bool weight_buft_supported(const orvik_hparams & hparams, vexo_tensor * w, enum vexo_op op,
                           vexo_backend_buffer_type_t buft, vexo_backend_dev_t dev) {
    const vexo_init_params params = {
        /* .mem_size   = */ vexo_tensor_overhead() * 8,
        /* .mem_buffer = */ nullptr,
        /* .no_alloc   = */ true,
    };
    vexo_context_ptr ctx_ptr(vexo_init(params));
    if (!ctx_ptr) {
        throw std::runtime_error(format("failed to create vexo context"));
    }
    vexo_context * ctx = ctx_ptr.get();

    vexo_tensor * op_tensor = nullptr;
    switch (op) {
        case VEXO_OP_GET_ROWS: {
            vexo_tensor * b = vexo_new_tensor_1d(ctx, VEXO_TYPE_I32, 512);
            op_tensor       = vexo_get_rows(ctx, w, b);
        } break;
        case VEXO_OP_MUL_MAT: {
            vexo_tensor * b = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, w->ne[0], 512, w->ne[2], w->ne[3]);
            op_tensor       = vexo_mul_mat(ctx, w, b);
        } break;
        case VEXO_OP_MUL_MAT_ID: {
            const int64_t n_expert_used = hparams.n_expert_used;
            vexo_tensor * b   = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, w->ne[0], n_expert_used, 512);
            vexo_tensor * ids = vexo_new_tensor_2d(ctx, VEXO_TYPE_I32, n_expert_used, 512);
            op_tensor         = vexo_mul_mat_id(ctx, w, b, ids);
        } break;
        case VEXO_OP_ADD: {
            vexo_tensor * a = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, w->ne[0], w->ne[1], w->ne[2], w->ne[3]);
            op_tensor       = vexo_add(ctx, a, w);
        } break;
        case VEXO_OP_MUL: {
            vexo_tensor * a = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, w->ne[0], w->ne[1], w->ne[2], w->ne[3]);
            op_tensor       = vexo_mul(ctx, a, w);
        } break;
        case VEXO_OP_DIV: {
            vexo_tensor * a = vexo_new_tensor_1d(ctx, VEXO_TYPE_F32, w->ne[0]);
            op_tensor       = vexo_div(ctx, a, w);
        } break;
        case VEXO_OP_ROPE: {
            const int64_t n_embd_head = hparams.n_embd_head_v;
            const int64_t n_head      = hparams.n_head();
            vexo_tensor * a   = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, n_embd_head, n_head, 512);
            vexo_tensor * pos = vexo_new_tensor_1d(ctx, VEXO_TYPE_I32, 512);
            op_tensor         = vexo_rope_ext(ctx, a, pos, w, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        } break;
        case VEXO_OP_SSM_CONV: {
            // placeholder sizes: only the kernel's own shape matters here
            vexo_tensor * conv_x = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, 12345, w->ne[1], 6789);
            op_tensor            = vexo_ssm_conv(ctx, conv_x, w);
        } break;
        case VEXO_OP_SSM_SCAN: {
            const int64_t d_state      = w->ne[0];
            const int64_t d_inner      = w->ne[1];
            const int64_t n_seq_tokens = 512;
            const int64_t n_seqs       = 1;
            vexo_tensor * s  = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, d_state, d_inner, n_seqs);
            vexo_tensor * x  = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, d_inner, n_seq_tokens, n_seqs);
            vexo_tensor * dt = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, d_inner, n_seq_tokens, n_seqs);
            vexo_tensor * B  = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, d_state, n_seq_tokens, n_seqs);
            vexo_tensor * C  = vexo_new_tensor_3d(ctx, VEXO_TYPE_F32, d_state, n_seq_tokens, n_seqs);
            op_tensor        = vexo_ssm_scan(ctx, s, x, dt, w, B, C);
        } break;
        case VEXO_OP_RWKV_WKV6: {
            // placeholder sizes: the operator does not check the shape of w
            const int64_t S        = 123;
            const int64_t H        = 123;
            const int64_t n_tokens = 123;
            const int64_t n_seqs   = 123;
            vexo_tensor * k     = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, S, 1, H, n_tokens);
            vexo_tensor * v     = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, 1, S, H, n_tokens);
            vexo_tensor * r     = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, 1, S, H, n_tokens);
            vexo_tensor * tf    = w;
            vexo_tensor * td    = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, 1, S, H, n_tokens);
            vexo_tensor * state = vexo_new_tensor_4d(ctx, VEXO_TYPE_F32, S, n_seqs, S, H);
            op_tensor           = vexo_rwkv_wkv6(ctx, k, v, r, tf, td, state);
        } break;
        default:
            VEXO_ABORT("%s: missing test for op %s for tensor %s", __func__, vexo_op_name(op), w->name);
    }

    // an empty buffer of the candidate type shows the device where w would live
    VEXO_ASSERT(w->buffer == nullptr);
    w->buffer = vexo_backend_buft_alloc_buffer(buft, 0);
    const bool op_supported = vexo_backend_dev_supports_op(dev, op_tensor);
    vexo_backend_buffer_free(w->buffer);
    w->buffer = nullptr;

    return op_supported;
}

// A CPU device's buffer type that is not plain host memory rearranges the
// weights it holds (a repacking type): it takes only the weights its operator
// test accepts.
bool is_repacking_buft(vexo_backend_dev_t dev, vexo_backend_buffer_type_t buft) {
    return vexo_backend_dev_type(dev) == VEXO_BACKEND_DEVICE_TYPE_CPU && !vexo_backend_buft_is_host(buft);
}

} // namespace

vexo_backend_buffer_type_t select_weight_buft(const orvik_hparams & hparams, vexo_tensor * w, enum vexo_op op,
                                              const orvik_model::buft_list_t & buft_list) {
    if (op == VEXO_OP_NONE) {
        // nothing to test: a weight read only as it is stored must not land in
        // a repacking type, so the first plain type serves
        for (const auto & [dev, buft] : buft_list) {
            if (!is_repacking_buft(dev, buft)) {
                return buft;
            }
        }
        return buft_list.front().second;
    }

    const std::string refusal = weight_test_refusal(hparams, w, op);
    if (!refusal.empty()) {
        throw std::runtime_error(format("tensor '%s' of shape [%s] cannot be used with op %s: %s", w->name,
                                        orvik_format_tensor_shape(w).c_str(), vexo_op_name(op), refusal.c_str()));
    }

    for (const auto & [dev, buft] : buft_list) {
        if (weight_buft_supported(hparams, w, op, buft, dev)) {
            return buft;
        }
    }
    return nullptr;
}

vexo_context * orvik_buft_context(std::map<vexo_backend_buffer_type_t, vexo_context *> & ctx_map,
                                  std::vector<vexo_context_ptr> & owner, vexo_backend_buffer_type_t buft, size_t mem_size) {
    auto it = ctx_map.find(buft);
    if (it != ctx_map.end()) {
        return it->second;
    }
    const vexo_init_params params = {
        /* .mem_size   = */ mem_size,
        /* .mem_buffer = */ nullptr,
        /* .no_alloc   = */ true,
    };
    vexo_context * ctx = vexo_init(params);
    if (ctx == nullptr) {
        return nullptr;
    }
    ctx_map[buft] = ctx;
    owner.emplace_back(ctx);
    return ctx;
}

// ---- placing, creating and loading the weights -----------------------------------

namespace {

typedef vexo_backend_buffer_type_t (*vexo_backend_split_buffer_type_t)(int main_device, const float * tensor_split);

// The CPU placement list: accelerators first, then the CPU's extra (repacking)
// types, the host type of the first offload device that has one, and the CPU
// types themselves.
orvik_model::buft_list_t make_cpu_buft_list(const std::vector<vexo_backend_dev_t> & devices) {
    orvik_model::buft_list_t buft_list;

    for (size_t i = 0; i < vexo_backend_dev_count(); ++i) {
        vexo_backend_dev_t dev = vexo_backend_dev_get(i);
        if (vexo_backend_dev_type(dev) == VEXO_BACKEND_DEVICE_TYPE_ACCEL) {
            vexo_backend_buffer_type_t buft = vexo_backend_dev_buffer_type(dev);
            if (buft != vexo_backend_cpu_buffer_type()) {
                buft_list.emplace_back(dev, buft);
            }
        }
    }

    vexo_backend_dev_t cpu_dev = vexo_backend_dev_by_type(VEXO_BACKEND_DEVICE_TYPE_CPU);
    if (cpu_dev != nullptr) {
        vexo_backend_reg_t cpu_reg = vexo_backend_dev_backend_reg(cpu_dev);
        auto get_extra_bufts       = (vexo_backend_dev_get_extra_bufts_t) vexo_backend_reg_get_proc_address(
            cpu_reg, "vexo_backend_dev_get_extra_bufts");
        if (get_extra_bufts != nullptr) {
            for (vexo_backend_buffer_type_t * extra = get_extra_bufts(cpu_dev); extra != nullptr && *extra != nullptr; ++extra) {
                buft_list.emplace_back(cpu_dev, *extra);
            }
        }
    }

    for (vexo_backend_dev_t dev : devices) {
        vexo_backend_buffer_type_t buft = vexo_backend_dev_host_buffer_type(dev);
        if (buft != nullptr) {
            buft_list.emplace_back(dev, buft);
            break;
        }
    }

    for (size_t i = 0; i < vexo_backend_dev_count(); ++i) {
        vexo_backend_dev_t dev = vexo_backend_dev_get(i);
        if (vexo_backend_dev_type(dev) == VEXO_BACKEND_DEVICE_TYPE_CPU) {
            buft_list.emplace_back(dev, vexo_backend_dev_buffer_type(dev));
        }
    }

    return buft_list;
}

// An offload device's list: its split type in row mode, its own type, then the CPU list.
orvik_model::buft_list_t make_gpu_buft_list(vexo_backend_dev_t dev, enum orvik_split_mode split_mode,
                                            const float * tensor_split, const orvik_model::buft_list_t & cpu_buft_list) {
    orvik_model::buft_list_t buft_list;

    if (split_mode == ORVIK_SPLIT_MODE_ROW) {
        vexo_backend_reg_t reg = vexo_backend_dev_backend_reg(dev);
        auto split_buffer_type = (vexo_backend_split_buffer_type_t) vexo_backend_reg_get_proc_address(
            reg, "vexo_backend_split_buffer_type");
        if (split_buffer_type != nullptr) {
            size_t dev_index = SIZE_MAX;
            for (size_t i = 0; i < vexo_backend_reg_dev_count(reg); ++i) {
                if (vexo_backend_reg_dev_get(reg, i) == dev) {
                    dev_index = i;
                    break;
                }
            }
            if (dev_index == SIZE_MAX) {
                throw std::runtime_error(format("device %s not found in its backend reg", vexo_backend_dev_name(dev)));
            }
            vexo_backend_buffer_type_t buft = split_buffer_type((int) dev_index, tensor_split);
            if (buft != nullptr) {
                buft_list.emplace_back(dev, buft);
            }
        }
    }

    buft_list.emplace_back(dev, vexo_backend_dev_buffer_type(dev));
    buft_list.insert(buft_list.end(), cpu_buft_list.begin(), cpu_buft_list.end());

    return buft_list;
}

// The state shared by every weight request of one load.
struct tensor_placement {
    orvik_model_loader & ml;
    orvik_model &        model;
    size_t               ctx_size;

    // one metadata context per buffer type, in the handles' order
    std::map<vexo_backend_buffer_type_t, vexo_context *> ctx_map;

    int                        n_moved_tensors       = 0;
    vexo_tensor *              first_moved_tensor    = nullptr;
    vexo_backend_buffer_type_t first_moved_from_buft = nullptr;
    vexo_backend_buffer_type_t first_moved_to_buft   = nullptr;

    // The context that holds the weights of buft; made on first use and owned by the model.
    vexo_context * ctx_for_buft(vexo_backend_buffer_type_t buft) {
        vexo_context * ctx = orvik_buft_context(ctx_map, model.ctxs, buft, ctx_size);
        if (ctx == nullptr) {
            throw std::runtime_error(format("failed to create vexo context"));
        }
        return ctx;
    }

    // The one way a tensor set creates a weight: checks it, places it and creates it.
    vexo_tensor * create_tensor(const LLM_TN_IMPL & tn, const std::initializer_list<int64_t> & ne, int flags) {
        const std::string name = tn.str();

        vexo_tensor * t_meta = ml.get_tensor_meta(name.c_str());
        if (t_meta == nullptr) {
            if (flags & orvik_model_loader::TENSOR_NOT_REQUIRED) {
                return nullptr;
            }
            throw std::runtime_error(format("missing tensor '%s'", name.c_str()));
        }

        // the buffer-type test builds a node from the stored shape, so the
        // shape is checked first
        ml.check_tensor_dims(name, std::vector<int64_t>(ne), true);
        if (is_lattice_grid_type(t_meta->type)) {
            throw std::runtime_error(format("tensor '%s' has type %s, which this build cannot read (it has no %s lattice grid)",
                                            name.c_str(), vexo_type_name(t_meta->type), vexo_type_name(t_meta->type)));
        }

        // the token embedding reused as the output matrix is placed as the output
        llm_tensor tn_tensor = tn.tensor;
        if (tn_tensor == LLM_TENSOR_TOKEN_EMBD && (flags & orvik_model_loader::TENSOR_DUPLICATED)) {
            tn_tensor = LLM_TENSOR_OUTPUT;
        }

        auto info_it = llm_tensor_info_mapping.find(tn_tensor);
        if (info_it == llm_tensor_info_mapping.end()) {
            throw std::runtime_error(format("missing tensor info mapping for %s", name.c_str()));
        }
        const llm_tensor_info & info = info_it->second;

        const bool     is_bias = tn.suffix != nullptr && strcmp(tn.suffix, "bias") == 0;
        const vexo_op  op      = is_bias ? VEXO_OP_ADD : info.op;

        orvik_model::buft_list_t * buft_list_p = nullptr;
        switch (info.layer) {
            case LLM_TENSOR_LAYER_INPUT:
            case LLM_TENSOR_LAYER_OUTPUT:
                if (tn.bid != -1) {
                    VEXO_ABORT("input/output layer tensor %s used with a layer number", name.c_str());
                }
                buft_list_p = info.layer == LLM_TENSOR_LAYER_INPUT ? model.dev_input.buft_list : model.dev_output.buft_list;
                break;
            case LLM_TENSOR_LAYER_REPEATING:
                if (tn.bid == -1) {
                    VEXO_ABORT("repeating layer tensor %s used without a layer number", name.c_str());
                }
                buft_list_p = model.dev_layer.at(tn.bid).buft_list;
                break;
            default:
                VEXO_ABORT("invalid layer %d for tensor %s", (int) info.layer, name.c_str());
        }
        const orvik_model::buft_list_t & buft_list = *buft_list_p;
        VEXO_ASSERT(!buft_list.empty());

        vexo_backend_buffer_type_t buft = select_weight_buft(model.hparams, t_meta, op, buft_list);
        if (buft == nullptr) {
            throw std::runtime_error(format("failed to find a compatible buffer type for tensor %s", name.c_str()));
        }

        // a mapped file is read in place: pinned host memory would only add a copy
        vexo_backend_dev_t buft_dev = vexo_backend_buft_get_device(buft);
        if (ml.use_mmap && buft_dev != nullptr && buft == vexo_backend_dev_host_buffer_type(buft_dev)) {
            vexo_backend_dev_t cpu_dev = vexo_backend_dev_by_type(VEXO_BACKEND_DEVICE_TYPE_CPU);
            buft                       = vexo_backend_dev_buffer_type(cpu_dev);
        }

        if (buft != buft_list.front().second) {
            n_moved_tensors++;
            if (first_moved_tensor == nullptr) {
                first_moved_tensor    = t_meta;
                first_moved_from_buft = buft_list.front().second;
                first_moved_to_buft   = buft;
            }
        }

        vexo_context * ctx = ctx_for_buft(buft);

        // a second use in the same buffer type is the same tensor
        if (flags & orvik_model_loader::TENSOR_DUPLICATED) {
            vexo_tensor * t = vexo_get_tensor(ctx, name.c_str());
            if (t != nullptr) {
                return t;
            }
        }

        return ml.create_tensor(ctx, name, ne, flags);
    }
};

// The split points of the offload devices: running sums of their weights
// (free memory unless tensor_split gives any), divided by the total.
std::vector<float> split_points(const std::vector<vexo_backend_dev_t> & devices, const float * tensor_split) {
    const size_t       n_devices = devices.size();
    std::vector<float> splits(n_devices);

    bool all_zero = tensor_split == nullptr ||
                    std::all_of(tensor_split, tensor_split + n_devices, [](float x) { return x == 0.0f; });
    if (all_zero) {
        for (size_t i = 0; i < n_devices; ++i) {
            size_t free_bytes  = 0;
            size_t total_bytes = 0;
            vexo_backend_dev_memory(devices[i], &free_bytes, &total_bytes);
            splits[i] = (float) free_bytes;
        }
    } else {
        std::copy(tensor_split, tensor_split + n_devices, splits.begin());
    }

    float split_sum = 0.0f;
    for (size_t i = 0; i < n_devices; ++i) {
        split_sum += splits[i];
        splits[i] = split_sum;
    }
    if (split_sum > 0.0f) {
        for (size_t i = 0; i < n_devices; ++i) {
            splits[i] /= split_sum;
        }
    }
    return splits;
}

// The buffers of one context: over the mapped files where the device can wrap
// host memory, else one allocated buffer entered for every file.
std::unordered_map<uint32_t, vexo_backend_buffer_t> make_context_buffers(
    orvik_model_loader & ml, orvik_model & model, vexo_backend_buffer_type_t buft, vexo_context * ctx, bool use_mlock) {
    std::unordered_map<uint32_t, vexo_backend_buffer_t> bufs;

    vexo_backend_dev_t dev = vexo_backend_buft_get_device(buft);
    if (dev == nullptr) {
        dev = vexo_backend_dev_by_type(VEXO_BACKEND_DEVICE_TYPE_CPU);
    }
    vexo_backend_dev_props props;
    vexo_backend_dev_get_props(dev, &props);
    const bool buffer_from_host_ptr_supported = props.caps.buffer_from_host_ptr;
    const bool is_default_buft                = buft == vexo_backend_dev_buffer_type(dev);

    bool use_mapped = ml.use_mmap && buffer_from_host_ptr_supported && is_default_buft;

    // the byte range of every file this context uses; a range that does not
    // start on the buffer type's alignment cannot be wrapped, so such a
    // context is allocated and the loader copies from the mapping instead
    struct file_range {
        uint32_t idx;
        void *   addr;
        size_t   first;
        size_t   last;
    };
    std::vector<file_range> ranges;
    if (use_mapped) {
        const size_t alignment = vexo_backend_buft_get_alignment(buft);
        for (uint32_t idx = 0; idx < ml.files.size(); idx++) {
            file_range r = { idx, nullptr, 0, 0 };
            ml.get_mapping_range(&r.first, &r.last, &r.addr, (int) idx, ctx);
            if (r.first >= r.last) {
                continue;
            }
            if (alignment > 0 && ((uintptr_t) r.addr + r.first) % alignment != 0) {
                use_mapped = false;
                break;
            }
            ranges.push_back(r);
        }
    }

    if (use_mapped) {
        const size_t max_size = vexo_get_max_tensor_size(ctx);
        for (const file_range & r : ranges) {
            vexo_backend_buffer_t buf = vexo_backend_dev_buffer_from_host_ptr(dev, (char *) r.addr + r.first,
                                                                              r.last - r.first, max_size);
            if (buf == nullptr) {
                throw std::runtime_error(format("unable to allocate %s buffer", vexo_backend_buft_name(buft)));
            }
            model.bufs.emplace_back(buf);
            bufs.emplace(r.idx, buf);
        }
    } else {
        vexo_backend_buffer_t buf = vexo_backend_alloc_ctx_tensors_from_buft(ctx, buft);
        if (buf == nullptr) {
            throw std::runtime_error(format("unable to allocate %s buffer", vexo_backend_buft_name(buft)));
        }
        model.bufs.emplace_back(buf);
        if (use_mlock && vexo_backend_buffer_is_host(buf)) {
            void * base = vexo_backend_buffer_get_base(buf);
            if (base == nullptr) {
                // a buffer made of parts has no address of its own to lock
                ORVIK_LOG_WARN("%s: cannot lock the %s buffer: it has no base address\n", __func__,
                               vexo_backend_buffer_name(buf));
            } else {
                model.mlock_bufs.emplace_back(std::make_unique<orvik_mlock>());
                orvik_mlock & lock = *model.mlock_bufs.back();
                lock.init(base);
                lock.grow_to(vexo_backend_buffer_get_size(buf));
            }
        }
        for (uint32_t idx = 0; idx < ml.files.size(); idx++) {
            bufs.emplace(idx, buf);
        }
    }

    if (bufs.empty()) {
        throw std::runtime_error(format("failed to allocate buffer"));
    }

    for (auto & [idx, buf] : bufs) {
        (void) idx;
        vexo_backend_buffer_set_usage(buf, VEXO_BACKEND_BUFFER_USAGE_WEIGHTS);
    }

    return bufs;
}

} // namespace

bool llm_load_tensors(orvik_model_loader & ml, orvik_model & model, int n_gpu_layers, enum orvik_split_mode split_mode,
                      int main_gpu, const float * tensor_split, bool use_mlock,
                      orvik_progress_callback progress_callback, void * progress_callback_user_data) {
    const orvik_hparams & hparams = model.hparams;

    model.split_mode   = split_mode;
    model.main_gpu     = main_gpu;
    model.n_gpu_layers = n_gpu_layers;

    const int n_layer = (int) hparams.n_layer;

    // ---- the placement lists
    vexo_backend_dev_t cpu_dev = vexo_backend_dev_by_type(VEXO_BACKEND_DEVICE_TYPE_CPU);
    if (cpu_dev == nullptr) {
        throw std::runtime_error(format("%s: no CPU backend found", __func__));
    }

    model.cpu_buft_list = make_cpu_buft_list(model.devices);
    for (vexo_backend_dev_t dev : model.devices) {
        model.gpu_buft_list.emplace(dev, make_gpu_buft_list(dev, split_mode, tensor_split, model.cpu_buft_list));
    }

    // ---- the device of every layer
    const std::vector<float> splits = split_points(model.devices, tensor_split);

    const int64_t i_gpu_start    = std::max<int64_t>((int64_t) n_layer - n_gpu_layers, 0);
    const int64_t act_gpu_layers = model.devices.empty() ? 0 : std::min<int64_t>(n_gpu_layers, (int64_t) n_layer + 1);

    auto get_layer_dev = [&](int64_t il) -> orvik_model::layer_dev {
        if (il < i_gpu_start || (il - i_gpu_start) >= act_gpu_layers) {
            return { cpu_dev, &model.cpu_buft_list };
        }
        const float  position  = (float) (il - i_gpu_start) / (float) act_gpu_layers;
        const size_t layer_gpu = std::upper_bound(splits.begin(), splits.end(), position) - splits.begin();
        vexo_backend_dev_t dev = model.devices.at(layer_gpu);
        return { dev, &model.gpu_buft_list.at(dev) };
    };

    model.dev_input = { cpu_dev, &model.cpu_buft_list };
    model.dev_layer.resize(n_layer);
    for (int il = 0; il < n_layer; ++il) {
        model.dev_layer[il] = get_layer_dev(il);
    }
    model.dev_output = get_layer_dev(n_layer);

    // ---- the weights
    if (hparams.n_expert > 0 && hparams.n_expert_used == 0) {
        throw std::runtime_error(format("model has expert layers but no expert layers are used"));
    }

    // room beyond the stored tensors for the duplicate requests: one output
    // tensor and up to two rope tensors per layer
    tensor_placement placement = {
        ml,
        model,
        vexo_tensor_overhead() * ((size_t) ml.n_tensors + 1 + 2 * (size_t) n_layer),
        {},
    };

    model.layers.resize(n_layer);
    llm_create_arch_tensors(model, [&placement](const LLM_TN_IMPL & tn, const std::initializer_list<int64_t> & ne, int flags) {
        return placement.create_tensor(tn, ne, flags);
    });

    if (placement.n_moved_tensors > 0) {
        ORVIK_LOG_DEBUG("%s: tensor '%s' (%s) (and %d others) cannot be used with preferred buffer type %s, using %s instead\n",
                        __func__, vexo_get_name(placement.first_moved_tensor),
                        vexo_type_name(placement.first_moved_tensor->type), placement.n_moved_tensors - 1,
                        vexo_backend_buft_name(placement.first_moved_from_buft),
                        vexo_backend_buft_name(placement.first_moved_to_buft));
    }

    ml.done_getting_tensors();

    ml.init_mappings(true, use_mlock ? &model.mlock_mmaps : nullptr);
    model.mappings.reserve(ml.mappings.size());

    // ---- the buffers
    std::vector<std::pair<vexo_context *, std::unordered_map<uint32_t, vexo_backend_buffer_t>>> ctx_bufs;
    ctx_bufs.reserve(placement.ctx_map.size());

    model.bufs.reserve(placement.ctx_map.size() * ml.files.size());

    for (auto & [buft, ctx] : placement.ctx_map) {
        if (vexo_get_first_tensor(ctx) == nullptr) {
            continue;
        }
        ctx_bufs.emplace_back(ctx, make_context_buffers(ml, model, buft, ctx, use_mlock));
    }

    bool has_offload_backend = vexo_backend_reg_by_name("RPC") != nullptr;
    for (size_t i = 0; i < vexo_backend_dev_count(); ++i) {
        has_offload_backend = has_offload_backend || vexo_backend_dev_type(vexo_backend_dev_get(i)) == VEXO_BACKEND_DEVICE_TYPE_GPU;
    }
    if (has_offload_backend) {
        const int n_gpu = std::min(n_gpu_layers, n_layer);

        ORVIK_LOG_INFO("%s: offloading %d repeating layers to GPU\n", __func__, n_gpu);
        if (n_gpu_layers > n_layer) {
            ORVIK_LOG_INFO("%s: offloading output layer to GPU\n", __func__);
        }

        const int max_backend_supported_layers = n_layer + 1;
        const int max_offloadable_layers       = n_layer + 1;

        ORVIK_LOG_INFO("%s: offloaded %d/%d layers to GPU\n", __func__, std::min(n_gpu_layers, max_offloadable_layers),
                       max_backend_supported_layers);
    }

    for (const vexo_backend_buffer_ptr & buf : model.bufs) {
        ORVIK_LOG_INFO("%s: %12s model buffer size = %8.2f MiB\n", __func__, vexo_backend_buffer_name(buf.get()),
                       vexo_backend_buffer_get_size(buf.get()) / 1024.0 / 1024.0);
    }

    for (const vexo_context_ptr & ctx : model.ctxs) {
        for (vexo_tensor * t = vexo_get_first_tensor(ctx.get()); t != nullptr; t = vexo_get_next_tensor(ctx.get(), t)) {
            model.tensors_by_name.emplace_back(vexo_get_name(t), t);
        }
    }

    // ---- the data
    for (auto & [ctx, bufs] : ctx_bufs) {
        if (!ml.load_all_data(ctx, bufs, use_mlock ? &model.mlock_mmaps : nullptr, progress_callback,
                              progress_callback_user_data)) {
            return false;
        }
    }

    for (std::unique_ptr<orvik_mmap> & mapping : ml.mappings) {
        model.mappings.emplace_back(std::move(mapping));
    }
    ml.mappings.clear();

    return true;
}
