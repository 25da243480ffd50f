// Reading control-vector files and summing them with their strengths.
#include "control-vector.h"

#include "log.h"
#include "vexo-cpp.h"
#include "vexo.h"

#include <cstdint>
#include <string>

namespace {

// The layer of a tensor named "direction." followed by decimal digits only, such
// that layer * n_elements stays within a signed 32-bit count; -1 for any other
// name (so "direction.3x" is no layer 3), 0 for layer 0.
int64_t direction_layer(const std::string & name, int64_t n_elements) {
    static const std::string prefix = "direction.";
    // A name shorter than the prefix compares unequal, and a name that is the bare prefix has no
    // digits to read, so both leave here before the digit loop.
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size()) {
        return -1;
    }
    int64_t layer = 0;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (c < '0' || c > '9') {
            return -1;
        }
        layer = layer * 10 + (c - '0');
        // Checking after each digit keeps layer below 2^31 before the next multiplication by ten,
        // so a digit string of any length cannot overflow the 64-bit value.
        if (layer > INT32_MAX) {
            return -1;
        }
    }
    // With 4096 elements per tensor the quotient is 524287, so layer 524288 is refused. Dividing
    // the limit avoids computing the product. A count of 0 skips the test and also avoids a
    // division by zero.
    if (layer > 0 && n_elements > 0 && layer > INT32_MAX / n_elements) {
        return -1;
    }
    return layer;
}

// data[i] += v[i] for every i, data growing with zeros to v's length first.
void add_into(std::vector<float> & data, const float * v, size_t n, size_t at) {
    // With n 4 and at 8, an empty table grows to 12 floats and the first eight stay zero, which is
    // how layers missing from a file come to hold zeros.
    if (data.size() < at + n) {
        data.resize(at + n, 0.0f);
    }
    for (size_t j = 0; j < n; ++j) {
        data[at + j] += v[j];
    }
}

} // namespace

common_control_vector_data common_control_vector_load_one(const common_control_vector_load_info & load_info) {
    const char * const func  = "common_control_vector_load_one";
    const char * const fname = load_info.fname.c_str();

    common_control_vector_data result;

    vexo_context *         ctx_init = nullptr;
    const vexf_init_params params   = { /* .no_alloc = */ false, /* .ctx = */ &ctx_init };
    vexf_context_ptr       ctx_vexf(vexf_init_from_file(fname, params));
    // ctx takes over the tensor context before the failure check, so the early return needs no
    // release by hand. Both handles must outlive the loop, which reads names from one and tensors
    // from the other.
    vexo_context_ptr       ctx(ctx_init);
    if (!ctx_vexf) {
        LOG_ERR("%s: failed to load control vector file from %s\n", func, fname);
        return result;
    }

    const int n_tensors = vexf_get_n_tensors(ctx_vexf.get());
    if (n_tensors == 0) {
        LOG_WRN("%s: no direction tensors found in %s\n", func, fname);
    }

    for (int i = 0; i < n_tensors; ++i) {
        const std::string name   = vexf_get_tensor_name(ctx_vexf.get(), i);
        vexo_tensor *     tensor = vexo_get_tensor(ctx.get(), name.c_str());
        // A missing tensor counts as 0 elements here, which only skips the range test; the null
        // itself is caught by the type check below, before any use of the tensor.
        const int64_t     layer  = direction_layer(name, tensor != nullptr ? vexo_nelements(tensor) : 0);
        if (layer < 0) {
            LOG_ERR("%s: invalid/unparsable direction tensor layer index in %s\n", func, fname);
            result.n_embd = -1;
            break;
        }
        if (layer == 0) {
            LOG_ERR("%s: invalid (zero) direction tensor layer index in %s\n", func, fname);
            result.n_embd = -1;
            break;
        }
        if (tensor == nullptr || tensor->type != VEXO_TYPE_F32) {
            LOG_ERR("%s: invalid (non-F32) direction tensor type in %s\n", func, fname);
            result.n_embd = -1;
            break;
        }
        if (vexo_n_dims(tensor) != 1) {
            LOG_ERR("%s: invalid (non-1D) direction tensor shape in %s\n", func, fname);
            result.n_embd = -1;
            break;
        }
        // -1 doubles as "no width yet": the first tensor that passes the checks sets the width and
        // later ones must equal it. Each failure puts -1 back before leaving the loop, since an
        // earlier tensor may have set a width.
        if (result.n_embd == -1) {
            result.n_embd = (int) vexo_nelements(tensor);
        } else if (vexo_nelements(tensor) != result.n_embd) {
            LOG_ERR("%s: direction tensor in %s does not match previous dimensions\n", func, fname);
            result.n_embd = -1;
            break;
        }

        const size_t n    = (size_t) result.n_embd;
        const auto * src  = (const float *) tensor->data;
        std::vector<float> scaled(n);
        for (size_t j = 0; j < n; ++j) {
            scaled[j] = load_info.strength * src[j];
        }
        // Layer 1 starts at offset 0, so layer 3 of width 4 lands at 8. Names such as
        // "direction.2" and "direction.02" give the same layer, and their vectors add up.
        add_into(result.data, scaled.data(), n, (size_t) (layer - 1) * n);
    }

    // Also reached by a file without tensors, whose width was never set. Clearing the data keeps a
    // partial sum from reaching the caller.
    if (result.n_embd == -1) {
        LOG_WRN("%s: skipping %s due to invalid direction tensors\n", func, fname);
        result.data.clear();
    }
    return result;
}

common_control_vector_data common_control_vector_load(const std::vector<common_control_vector_load_info> & load_infos) {
    const char * const func = "common_control_vector_load";

    common_control_vector_data result;
    for (const auto & info : load_infos) {
        common_control_vector_data cur = common_control_vector_load_one(info);
        if (cur.n_embd == -1) {
            result.n_embd = -1;
            break;
        }
        // The widths must agree because layer offsets are multiples of n_embd. The tables may
        // differ in length, as files can cover different numbers of layers.
        if (result.n_embd != -1 && result.n_embd != cur.n_embd) {
            LOG_ERR("%s: control vectors in %s does not match previous dimensions\n", func, info.fname.c_str());
            result.n_embd = -1;
            break;
        }
        if (result.n_embd == -1) {
            // The first file's table is taken over whole, as there is nothing to add it to yet.
            result = std::move(cur);
        } else {
            // Both tables begin at layer 1, hence offset 0. A longer cur extends the result, and a
            // shorter one leaves the tail as it was.
            add_into(result.data, cur.data.data(), cur.data.size(), 0);
        }
    }

    // An empty list of files also ends here, because the width is still -1.
    if (result.n_embd == -1) {
        LOG_ERR("%s: no valid control vector files passed\n", func);
        result.data.clear();
    }
    return result;
}
