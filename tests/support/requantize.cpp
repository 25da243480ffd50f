/*
 * Reads a model file into memory and writes it again through a writer: first the metadata pairs,
 * then the tensors, both in the source's order, and last the finished bytes. Each tensor is either
 * converted row by row or copied byte for byte, and its shape stays the same in both cases.
 */
#include "support/requantize.h"

#include <stdexcept>
#include <vector>

namespace vexf_test {

namespace {

// Strings and arrays have no fixed width and give 0, so copy_pair handles both before it asks for
// a size.
size_t scalar_size(enum vexf_type t) {
    switch (t) {
        case VEXF_TYPE_UINT8:
        case VEXF_TYPE_INT8:
        case VEXF_TYPE_BOOL:    return 1;
        case VEXF_TYPE_UINT16:
        case VEXF_TYPE_INT16:   return 2;
        case VEXF_TYPE_UINT32:
        case VEXF_TYPE_INT32:
        case VEXF_TYPE_FLOAT32: return 4;
        case VEXF_TYPE_UINT64:
        case VEXF_TYPE_INT64:
        case VEXF_TYPE_FLOAT64: return 8;
        default:                return 0;
    }
}

void copy_pair(writer & w, const vexf_context * src, int i) {
    const char *         key  = vexf_get_key(src, i);
    const enum vexf_type type = vexf_get_kv_type(src, i);
    if (type == VEXF_TYPE_STRING) {
        w.kv(key, vexf_get_val_str(src, i));
    } else if (type == VEXF_TYPE_ARRAY) {
        const enum vexf_type at = vexf_get_arr_type(src, i);
        const int            n  = vexf_get_arr_n(src, i);
        encoder              e;
        // An array value starts with its element type and its element count, not its byte count;
        // the elements follow. Three INT32 values give a count of 3 and 12 bytes of data.
        e.u32(at).u64((uint64_t) n);
        if (at == VEXF_TYPE_STRING) {
            for (int j = 0; j < n; ++j) {
                e.str(std::string_view(vexf_get_arr_str(src, i, j)));
            }
        } else {
            const uint8_t * data = (const uint8_t *) vexf_get_arr_data(src, i);
            e.raw(bytes(data, data + scalar_size(at) * (size_t) n));
        }
        w.kv_raw(key, VEXF_TYPE_ARRAY, e.data());
    } else {
        const uint8_t * data = (const uint8_t *) vexf_get_val_data(src, i);
        w.kv_raw(key, type, bytes(data, data + scalar_size(type)));
    }
}

// Quantizers work on whole blocks along a row: with blocks of 32, a row of 4096 passes and a row
// of 100, with 4 left over, does not.
bool is_whole_blocks(const vexo_tensor * t, enum vexo_type type) {
    return t->ne[0] % vexo_blck_size(type) == 0;
}

} // namespace

bytes requantize_model(const std::string & path, enum vexo_type type) {
    const vexo_type_traits * traits = vexo_get_type_traits(type);
    if (traits->from_float_ref == nullptr) {
        throw std::runtime_error(std::string("no quantizer for ") + vexo_type_name(type));
    }

    vexo_context *   data = nullptr;
    vexf_init_params params{ false, &data };
    vexf_context *   src  = vexf_init_from_file(path.c_str(), params);
    if (src == nullptr) {
        throw std::runtime_error("cannot read " + path);
    }

    writer w;
    for (int i = 0; i < vexf_get_n_kv(src); ++i) {
        copy_pair(w, src, i);
    }

    for (int i = 0; i < vexf_get_n_tensors(src); ++i) {
        const char *        name = vexf_get_tensor_name(src, i);
        const vexo_tensor * t    = vexo_get_tensor(data, name);
        const std::string   n(name);
        // The length test comes first because size() - 7 would wrap around for a shorter name; 7
        // is the length of ".weight".
        const bool          matrix = n.size() > 7 && n.compare(n.size() - 7, 7, ".weight") == 0 &&
                            vexo_n_dims(t) == 2 && t->type == VEXO_TYPE_F32 && is_whole_blocks(t, type);

        tensor_desc d;
        d.name = n;
        for (int k = 0; k < vexo_n_dims(t); ++k) {
            d.ne.push_back((uint64_t) t->ne[k]);
        }
        if (matrix) {
            d.type = type;
            bytes out(vexo_row_size(type, t->ne[0]) * (size_t) t->ne[1]);
            for (int64_t r = 0; r < t->ne[1]; ++r) {
                // The source advances in floats and the output in bytes: with rows of 64 values,
                // row 2 starts at float 128 and at byte 2 * vexo_row_size(type, 64).
                traits->from_float_ref((const float *) t->data + r * t->ne[0],
                                       out.data() + r * vexo_row_size(type, t->ne[0]), t->ne[0]);
            }
            d.data = std::move(out);
        } else {
            d.type = t->type;
            const uint8_t * p = (const uint8_t *) t->data;
            d.data            = bytes(p, p + vexo_nbytes(t));
        }
        w.tensor(d);
    }

    // The loop reads names and tensor data out of these two, so they are freed only after it.
    vexf_free(src);
    vexo_free(data);
    return w.to_bytes();
}

} // namespace vexf_test
