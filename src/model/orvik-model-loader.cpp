// The model loader: opening a model file and its split parts, the weight index,
// the typed metadata readers with the user's overrides, the metadata report,
// weight tensors made from the stored descriptions, the file mappings and the
// loading of tensor data with progress, cancellation and validation.
#include "orvik-model-loader.h"

#include "orvik-impl.h"
#include "orvik-model.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

namespace {

// The name the loader's messages carry.
const char * const LOADER = "orvik_model_loader";

// The key the file type is read from; not a typed read, so no override applies.
const char * const KEY_FILE_TYPE = "general.file_type";

// Values shown in full in the metadata report; longer ones are cut with "...".
const size_t MAX_VALUE_LEN = 40;

// The kind of an override as the number the caller stored: a record from
// outside need not hold one of the four kinds, so it is read as an int.
int override_tag(const orvik_model_kv_override & o) {
    // The copy into tag moves exactly sizeof(int) bytes, so an enum of another size stops the
    // build here instead of yielding a partly filled or overrun number.
    static_assert(sizeof(o.tag) == sizeof(int), "override kind is an int");
    int tag;
    memcpy(&tag, &o.tag, sizeof(tag));
    return tag;
}

// A bool override read through its byte, so that any byte value is true or false.
bool override_bool(const orvik_model_kv_override & o) {
    // Copying the byte avoids loading a bool whose stored byte is neither 0 nor 1, which C++
    // leaves undefined. A byte of 2 gives true here.
    uint8_t byte;
    memcpy(&byte, &o.val_bool, sizeof(byte));
    return byte != 0;
}

const char * override_kind_name(int tag) {
    // Takes the plain number from override_tag rather than the enum, so a record with a kind
    // outside the four can still be named in a warning, as "unknown".
    switch (tag) {
        case ORVIK_KV_OVERRIDE_TYPE_INT:   return "int";
        case ORVIK_KV_OVERRIDE_TYPE_FLOAT: return "float";
        case ORVIK_KV_OVERRIDE_TYPE_BOOL:  return "bool";
        case ORVIK_KV_OVERRIDE_TYPE_STR:   return "str";
        default:                           return "unknown";
    }
}

[[noreturn]] void throw_wrong_type(const vexf_context * ctx, int kid, enum vexf_type expected) {
    throw std::runtime_error(format("key %s has wrong type %s but expected type %s", vexf_get_key(ctx, kid),
                                    vexf_type_name(vexf_get_kv_type(ctx, kid)), vexf_type_name(expected)));
}

[[noreturn]] void throw_key_not_found(const std::string & key) {
    throw std::runtime_error(format("key not found in model: %s", key.c_str()));
}

[[noreturn]] void throw_outside_file(const vexo_tensor * tensor) {
    throw std::runtime_error(format("tensor '%s' data is not within the file bounds, model is corrupted or incomplete",
                                    vexo_get_name(tensor)));
}

// Whether [offs, offs + n) lies inside a file of size bytes, without wrapping around.
bool within_file(size_t offs, size_t n, size_t size) {
    // The order of the two tests matters: size - offs is computed only once offs <= size is known,
    // so it can't go below zero. With size 100, offs 90 and n 10 the range fits exactly; n 11
    // fails. A sum offs + n could wrap for huge values and appear to fit.
    return offs <= size && n <= size - offs;
}

} // namespace

// ---- typed metadata values ------------------------------------------------------------

namespace VEXFMeta {

// What an array key holds, as stored in the parsed container.
struct ArrayInfo {
    enum vexf_type gt;
    // Count of elements, not bytes; a negative count from the container is stored as 0.
    size_t         length;
    // Null for string arrays, otherwise the elements as the container stores them. Check the
    // element type before casting this pointer, as get_arr does.
    const void *   data;
};

// Per target type: the one container type it is read from, its getter, and the
// override kind and value that stand for it.
template <typename T> struct VKV_Base_Type;

// The getters in these specializations don't look at the stored type themselves. VKV::get_kv
// compares it with the type constant first, so call them through get_kv. A target type without a
// specialization doesn't compile, because the primary template is only declared.
template <> struct VKV_Base_Type<bool> {
    static constexpr enum vexf_type type = VEXF_TYPE_BOOL;
    static constexpr enum orvik_model_kv_override_type override_kind = ORVIK_KV_OVERRIDE_TYPE_BOOL;
    static bool getter(const vexf_context * ctx, int kid) { return vexf_get_val_bool(ctx, kid); }
    static bool from_override(const orvik_model_kv_override & o) { return override_bool(o); }
};

template <> struct VKV_Base_Type<float> {
    static constexpr enum vexf_type type = VEXF_TYPE_FLOAT32;
    static constexpr enum orvik_model_kv_override_type override_kind = ORVIK_KV_OVERRIDE_TYPE_FLOAT;
    static float getter(const vexf_context * ctx, int kid) { return vexf_get_val_f32(ctx, kid); }
    static float from_override(const orvik_model_kv_override & o) { return (float) o.val_f64; }
};

template <> struct VKV_Base_Type<int32_t> {
    static constexpr enum vexf_type type = VEXF_TYPE_INT32;
    static constexpr enum orvik_model_kv_override_type override_kind = ORVIK_KV_OVERRIDE_TYPE_INT;
    static int32_t getter(const vexf_context * ctx, int kid) { return vexf_get_val_i32(ctx, kid); }
    static int32_t from_override(const orvik_model_kv_override & o) { return (int32_t) o.val_i64; }
};

template <> struct VKV_Base_Type<uint32_t> {
    static constexpr enum vexf_type type = VEXF_TYPE_UINT32;
    static constexpr enum orvik_model_kv_override_type override_kind = ORVIK_KV_OVERRIDE_TYPE_INT;
    static uint32_t getter(const vexf_context * ctx, int kid) { return vexf_get_val_u32(ctx, kid); }
    static uint32_t from_override(const orvik_model_kv_override & o) { return (uint32_t) o.val_i64; }
};

template <> struct VKV_Base_Type<uint16_t> {
    static constexpr enum vexf_type type = VEXF_TYPE_UINT16;
    static constexpr enum orvik_model_kv_override_type override_kind = ORVIK_KV_OVERRIDE_TYPE_INT;
    static uint16_t getter(const vexf_context * ctx, int kid) { return vexf_get_val_u16(ctx, kid); }
    static uint16_t from_override(const orvik_model_kv_override & o) { return (uint16_t) o.val_i64; }
};

template <> struct VKV_Base_Type<std::string> {
    static constexpr enum vexf_type type = VEXF_TYPE_STRING;
    static constexpr enum orvik_model_kv_override_type override_kind = ORVIK_KV_OVERRIDE_TYPE_STR;
    static std::string getter(const vexf_context * ctx, int kid) { return vexf_get_val_str(ctx, kid); }
    static std::string from_override(const orvik_model_kv_override & o) { return o.val_str; }
};

// Arrays are never overridden.
template <> struct VKV_Base_Type<ArrayInfo> {
    // There is no override_kind or from_override here. That compiles because members of a class
    // template are instantiated only when used, and for arrays only get_kv is; calling
    // VKV<ArrayInfo>::set would fail to build.
    static constexpr enum vexf_type type = VEXF_TYPE_ARRAY;
    static ArrayInfo getter(const vexf_context * ctx, int kid) {
        const enum vexf_type gt = vexf_get_arr_type(ctx, kid);
        const int            n  = vexf_get_arr_n(ctx, kid);
        // a string array holds records, not the texts, so its data is not handed out
        return { gt, (size_t) std::max(n, 0), gt == VEXF_TYPE_STRING ? nullptr : vexf_get_arr_data(ctx, kid) };
    }
};

// An override of the expected kind is logged and accepted; another kind is a warning.
bool validate_override(enum orvik_model_kv_override_type expected, const orvik_model_kv_override * ovrd) {
    // A null record means the key has no override. It is the normal case, so nothing is logged and
    // the stored value is used.
    if (ovrd == nullptr) {
        return false;
    }
    // The kind is compared as a number before any value field is read. A mismatch is not an error:
    // returning false makes VKV::set go on to the value stored in the file.
    const int tag = override_tag(*ovrd);
    if (tag != (int) expected) {
        ORVIK_LOG_WARN("%s: Warning: Bad metadata override type for key '%s', expected %s but got %s\n", __func__,
                       ovrd->key, override_kind_name(expected), override_kind_name(tag));
        return false;
    }
    // This text has no line end on purpose; the case chosen below prints the value and completes
    // the line.
    ORVIK_LOG_INFO("%s: Using metadata override (%5s) '%s' = ", __func__, override_kind_name(tag), ovrd->key);
    switch (tag) {
        case ORVIK_KV_OVERRIDE_TYPE_INT:   ORVIK_LOG_INFO("%" PRId64 "\n", ovrd->val_i64); break;
        case ORVIK_KV_OVERRIDE_TYPE_FLOAT: ORVIK_LOG_INFO("%.6f\n", ovrd->val_f64); break;
        case ORVIK_KV_OVERRIDE_TYPE_BOOL:  ORVIK_LOG_INFO("%s\n", override_bool(*ovrd) ? "true" : "false"); break;
        case ORVIK_KV_OVERRIDE_TYPE_STR:   ORVIK_LOG_INFO("%s\n", ovrd->val_str); break;
        default:
            throw std::runtime_error(format("Unsupported attempt to override %s type for metadata key %s\n",
                                            override_kind_name(tag), ovrd->key));
    }
    return true;
}

// Joins the per-type facts of VKV_Base_Type into one read path: get_kv reads with a strict type
// check, try_override takes the user's value, and set tries the second before the first.
template <typename T> struct VKV {
    using base = VKV_Base_Type<T>;

    static T get_kv(const vexf_context * ctx, int kid) {
        // The match is exact and nothing is converted: a key stored as INT32 that is read into a
        // uint32_t throws, even if its value would fit.
        if (vexf_get_kv_type(ctx, kid) != base::type) {
            throw_wrong_type(ctx, kid, base::type);
        }
        return base::getter(ctx, kid);
    }

    static bool try_override(T & target, const orvik_model_kv_override * ovrd) {
        // target is written only after the record passed, so a rejected override leaves the
        // caller's value as it was.
        if (!validate_override(base::override_kind, ovrd)) {
            return false;
        }
        target = base::from_override(*ovrd);
        return true;
    }

    // The override first, then the stored value; false when neither is there.
    static bool set(const vexf_context * ctx, const std::string & key, T & target, const orvik_model_kv_override * ovrd) {
        // Returning here means the file isn't consulted at all: an accepted override works for a
        // key the file lacks, and also hides a stored value of the wrong type that would otherwise
        // throw.
        if (try_override(target, ovrd)) {
            return true;
        }
        const int kid = vexf_find_key(ctx, key.c_str());
        // A missing key leaves target untouched, so a caller can preset a default and make the
        // read optional, as the constructor does with n_split.
        if (kid < 0) {
            return false;
        }
        target = get_kv(ctx, kid);
        return true;
    }
};

} // namespace VEXFMeta

// These two free functions work on a bare container without a loader, so they pass no override and
// return the stored value. A missing key gives false; a wrong type throws.
bool vexf_read_key(const struct vexf_context * ctx, const std::string & key, std::string & result) {
    return VEXFMeta::VKV<std::string>::set(ctx, key, result, nullptr);
}

bool vexf_read_key(const struct vexf_context * ctx, const std::string & key, float & result) {
    return VEXFMeta::VKV<float>::set(ctx, key, result, nullptr);
}

// ---- texts of metadata values and shapes -----------------------------------------------

const char * orvik_file_version_name(orvik_fver version) {
    // There is no default case: version is cast from the number in the file and may match none of
    // the names, in which case control falls out of the switch to "unknown".
    switch (version) {
        case VEXF_FILE_VERSION_V1: return "VEXF V1 (support until nov 2023)";
        case VEXF_FILE_VERSION_V2: return "VEXF V2";
        case VEXF_FILE_VERSION_V3: return "VEXF V3 (latest)";
    }
    return "unknown";
}

const char * orvik_override_type_name(enum orvik_model_kv_override_type type) {
    return override_kind_name((int) type);
}

// i counts elements, not bytes: the cast to the element type scales it, so for UINT32 an i of 2
// reads bytes 8 to 11. There is no bounds check; the caller keeps i within the array. STRING and
// ARRAY have no case here and are handled by vexf_kv_to_str.
std::string vexf_data_to_str(enum vexf_type type, const void * data, int i) {
    switch (type) {
        case VEXF_TYPE_UINT8:   return std::to_string(((const uint8_t  *) data)[i]);
        case VEXF_TYPE_UINT16:  return std::to_string(((const uint16_t *) data)[i]);
        case VEXF_TYPE_UINT32:  return std::to_string(((const uint32_t *) data)[i]);
        case VEXF_TYPE_UINT64:  return std::to_string(((const uint64_t *) data)[i]);
        case VEXF_TYPE_INT8:    return std::to_string(((const int8_t   *) data)[i]);
        case VEXF_TYPE_INT16:   return std::to_string(((const int16_t  *) data)[i]);
        case VEXF_TYPE_INT32:   return std::to_string(((const int32_t  *) data)[i]);
        case VEXF_TYPE_INT64:   return std::to_string(((const int64_t  *) data)[i]);
        case VEXF_TYPE_FLOAT32: return std::to_string(((const float    *) data)[i]);
        case VEXF_TYPE_FLOAT64: return std::to_string(((const double   *) data)[i]);
        // the file's byte may hold any value, so it is read as a byte
        case VEXF_TYPE_BOOL:    return ((const uint8_t *) data)[i] != 0 ? "true" : "false";
        default:                return format("unknown type %d", (int) type);
    }
}

// Builds the whole text whatever its length, for example "[1, 2, 3]" for an integer array and "[]"
// for an empty one. Shortening is left to the constructor's metadata report. A lone string is
// returned unquoted, while strings inside an array are quoted and escaped.
std::string vexf_kv_to_str(const struct vexf_context * ctx_vexf, int i) {
    const enum vexf_type type = vexf_get_kv_type(ctx_vexf, i);
    switch (type) {
        case VEXF_TYPE_STRING:
            return vexf_get_val_str(ctx_vexf, i);
        case VEXF_TYPE_ARRAY: {
            const enum vexf_type arr_type = vexf_get_arr_type(ctx_vexf, i);
            const int            arr_n    = vexf_get_arr_n(ctx_vexf, i);
            const void *         data     = arr_type == VEXF_TYPE_STRING ? nullptr : vexf_get_arr_data(ctx_vexf, i);
            std::string          text     = "[";
            for (int j = 0; j < arr_n; j++) {
                if (arr_type == VEXF_TYPE_STRING) {
                    std::string val = vexf_get_arr_str(ctx_vexf, i, j);
                    // backslashes first, so that the ones put before quotes stay single
                    replace_all(val, "\\", "\\\\");
                    replace_all(val, "\"", "\\\"");
                    text += '"';
                    text += val;
                    text += '"';
                } else if (arr_type == VEXF_TYPE_ARRAY) {
                    // Elements that are arrays themselves are not descended into; each is shown by
                    // this fixed mark.
                    text += "???";
                } else {
                    text += vexf_data_to_str(arr_type, data, j);
                }
                // Leaves the separator out after the last element. For an empty array the loop
                // body never runs.
                if (j < arr_n - 1) {
                    text += ", ";
                }
            }
            text += "]";
            return text;
        }
        default:
            // A scalar is read as element 0 of a one-element array, so both share the same
            // formatting code.
            return vexf_data_to_str(type, vexf_get_val_data(ctx_vexf, i), 0);
    }
}

std::string orvik_format_tensor_shape(const std::vector<int64_t> & ne) {
    // The text always fits the buffer: snprintf is given the space that remains and cuts what
    // doesn't fit. Each number is padded to at least five characters, so {4096, 32000} becomes "
    // 4096, 32000". An empty list makes ne.at(0) throw std::out_of_range.
    char buf[256];
    snprintf(buf, sizeof(buf), "%5" PRId64, ne.at(0));
    for (size_t i = 1; i < ne.size(); i++) {
        const size_t len = strlen(buf);
        snprintf(buf + len, sizeof(buf) - len, ", %5" PRId64, ne[i]);
    }
    return buf;
}

std::string orvik_format_tensor_shape(const struct vexo_tensor * t) {
    // Lists all VEXO_MAX_DIMS sizes, including trailing ones. In a shape error the stored tensor
    // can therefore show more numbers than the expected shape, which prints just the sizes the
    // caller gave.
    return orvik_format_tensor_shape(std::vector<int64_t>(t->ne, t->ne + VEXO_MAX_DIMS));
}

// ---- the weight index ---------------------------------------------------------------------

orvik_model_loader::orvik_tensor_weight::orvik_tensor_weight(const orvik_file * file, uint16_t idx,
                                                             const struct vexf_context * vexf_ctx, vexo_tensor * tensor)
    : idx(idx), tensor(tensor) {
    // The tensor description and the container entry are matched by name. The index found here is
    // what the offset query below needs, so a name the container doesn't know ends the load.
    const int tensor_idx = vexf_find_tensor(vexf_ctx, vexo_get_name(tensor));
    if (tensor_idx < 0 || tensor_idx >= vexf_get_n_tensors(vexf_ctx)) {
        throw std::runtime_error(format("tensor '%s' not found in the model", vexo_get_name(tensor)));
    }
    // the container reader leaves the offsets to whoever reads the data: here
    // they are bounded by the file, which a later mapping or read relies on
    const size_t data_offs   = vexf_get_data_offset(vexf_ctx);
    // This offset counts from the start of the data section, while offs must count from the start
    // of the file, hence the addition of data_offs.
    const size_t tensor_offs = vexf_get_tensor_offset(vexf_ctx, tensor_idx);
    // The builtin stores the sum in offs and returns true if it overflowed, in which case the
    // range test is skipped and the error thrown. With data_offs 1000, tensor_offs 500 and 200
    // bytes, offs is 1500 and the file needs at least 1700 bytes; 1699 throws.
    if (__builtin_add_overflow(data_offs, tensor_offs, &offs) || !within_file(offs, vexo_nbytes(tensor), file->size)) {
        throw_outside_file(tensor);
    }
}

// The block number of a name that starts with "blk.N."; -1 for every other name.
static int weight_layer(const std::string & name) {
    // sscanf leaves this value alone when the name doesn't match, so "output.weight" gives -1 and
    // "blk.12.attn.weight" gives 12.
    int layer = -1;
    sscanf(name.c_str(), "blk.%d.", &layer);
    return layer;
}

// Orders names by block number first, so "blk.2." comes before "blk.10.", which plain text order
// would reverse. Names outside the blocks have -1 and come first. The final text comparison makes
// two names equivalent only if they are identical, so different tensors of one block never collide
// as map keys.
bool orvik_model_loader::weight_name_comparer::operator()(const std::string & a, const std::string & b) const {
    const int a_layer = weight_layer(a);
    const int b_layer = weight_layer(b);
    if (a_layer != b_layer) {
        return a_layer < b_layer;
    }
    return a < b;
}

// ---- construction ---------------------------------------------------------------------------

// The file type that a model whose weights are mostly of this type has; false for types no file type names.
static bool ftype_of_weight_type(enum vexo_type type, orvik_ftype & ftype) {
    // Several file types can share one main weight type; the Q3_K, Q4_K and Q5_K weights are
    // mapped to the _M variant. On false, ftype is left unchanged and the caller must set it.
    switch (type) {
        case VEXO_TYPE_F32:     ftype = ORVIK_FTYPE_ALL_F32;        return true;
        case VEXO_TYPE_F16:     ftype = ORVIK_FTYPE_MOSTLY_F16;     return true;
        case VEXO_TYPE_BF16:    ftype = ORVIK_FTYPE_MOSTLY_BF16;    return true;
        case VEXO_TYPE_Q4_0:    ftype = ORVIK_FTYPE_MOSTLY_Q4_0;    return true;
        case VEXO_TYPE_Q4_1:    ftype = ORVIK_FTYPE_MOSTLY_Q4_1;    return true;
        case VEXO_TYPE_Q5_0:    ftype = ORVIK_FTYPE_MOSTLY_Q5_0;    return true;
        case VEXO_TYPE_Q5_1:    ftype = ORVIK_FTYPE_MOSTLY_Q5_1;    return true;
        case VEXO_TYPE_Q8_0:    ftype = ORVIK_FTYPE_MOSTLY_Q8_0;    return true;
        case VEXO_TYPE_Q2_K:    ftype = ORVIK_FTYPE_MOSTLY_Q2_K;    return true;
        case VEXO_TYPE_Q3_K:    ftype = ORVIK_FTYPE_MOSTLY_Q3_K_M;  return true;
        case VEXO_TYPE_Q4_K:    ftype = ORVIK_FTYPE_MOSTLY_Q4_K_M;  return true;
        case VEXO_TYPE_Q5_K:    ftype = ORVIK_FTYPE_MOSTLY_Q5_K_M;  return true;
        case VEXO_TYPE_Q6_K:    ftype = ORVIK_FTYPE_MOSTLY_Q6_K;    return true;
        case VEXO_TYPE_IQ2_XXS: ftype = ORVIK_FTYPE_MOSTLY_IQ2_XXS; return true;
        case VEXO_TYPE_IQ2_XS:  ftype = ORVIK_FTYPE_MOSTLY_IQ2_XS;  return true;
        case VEXO_TYPE_IQ2_S:   ftype = ORVIK_FTYPE_MOSTLY_IQ2_S;   return true;
        case VEXO_TYPE_IQ3_XXS: ftype = ORVIK_FTYPE_MOSTLY_IQ3_XXS; return true;
        case VEXO_TYPE_IQ3_S:   ftype = ORVIK_FTYPE_MOSTLY_IQ3_S;   return true;
        case VEXO_TYPE_IQ1_S:   ftype = ORVIK_FTYPE_MOSTLY_IQ1_S;   return true;
        case VEXO_TYPE_IQ1_M:   ftype = ORVIK_FTYPE_MOSTLY_IQ1_M;   return true;
        case VEXO_TYPE_IQ4_NL:  ftype = ORVIK_FTYPE_MOSTLY_IQ4_NL;  return true;
        case VEXO_TYPE_IQ4_XS:  ftype = ORVIK_FTYPE_MOSTLY_IQ4_XS;  return true;
        case VEXO_TYPE_TQ1_0:   ftype = ORVIK_FTYPE_MOSTLY_TQ1_0;   return true;
        case VEXO_TYPE_TQ2_0:   ftype = ORVIK_FTYPE_MOSTLY_TQ2_0;   return true;
        default:                return false;
    }
}

// Parses a model file's container with a tensor context of descriptions only.
static vexf_context_ptr parse_container(const char * fname, vexo_context_ptr & ctx) {
    // Ownership of both results passes to smart pointers at once: ctx takes the tensor context and
    // the return value the container. With no_alloc set, the tensors carry shape, type and name
    // but no data. The callers treat a null container as a failed load.
    vexo_context *   ctx_raw = nullptr;
    vexf_init_params params  = { /* .no_alloc = */ true, /* .ctx = */ &ctx_raw };
    vexf_context_ptr parsed(vexf_init_from_file(fname, params));
    ctx.reset(ctx_raw);
    return parsed;
}

// The steps depend on each other: overrides are collected before the first get_key, the
// architecture is read before the keys that follow, and all parts are indexed before tensors are
// counted and the file type is guessed. Any failure throws, and the members built so far are
// released by their own destructors.
orvik_model_loader::orvik_model_loader(const std::string & fname, bool use_mmap, bool check_tensors,
                                       const struct orvik_model_kv_override * param_overrides_p) {
    // Stays 0 when the variable is unset or not a number. A value above 0 adds a line for every
    // tensor and one for the extra parts.
    int trace = 0;
    if (const char * env = getenv("ORVIK_TRACE")) {
        trace = atoi(env);
    }

    if (param_overrides_p != nullptr) {
        // The list has no length; an entry with an empty key ends it, so the caller must supply
        // that last entry.
        for (const orvik_model_kv_override * p = param_overrides_p; p->key[0] != 0; p++) {
            // the texts are fixed-size fields: a user's record need not end them
            orvik_model_kv_override ovrd = *p;
            ovrd.key[sizeof(ovrd.key) - 1] = 0;
            // The tag is read as a plain number here as well. For the other kinds val_str isn't
            // used and is left alone.
            if (override_tag(ovrd) == ORVIK_KV_OVERRIDE_TYPE_STR) {
                ovrd.val_str[sizeof(ovrd.val_str) - 1] = 0;
            }
            kv_overrides.emplace(ovrd.key, ovrd); // a key already there keeps its first entry
        }
    }

    vexo_context_ptr ctx;
    meta = parse_container(fname.c_str(), ctx);
    if (!meta) {
        throw std::runtime_error(format("%s: failed to load model from %s\n", LOADER, fname.c_str()));
    }

    // This read uses llm_kv as it was before the architecture is known. The next line rebuilds it
    // from the name just read, so keys built from here on belong to that architecture. The read is
    // optional, and it honours an override.
    get_key(llm_kv(LLM_KV_GENERAL_ARCHITECTURE), arch_name, false);
    llm_kv = LLM_KV(llm_arch_from_string(arch_name));

    // files and contexts share one index, the part number that each weight keeps in idx. The file
    // has to be in place before index_weights runs, because the weight's bounds are checked
    // against files.at(idx).
    files.emplace_back(std::make_unique<orvik_file>(fname.c_str(), "rb"));
    contexts.emplace_back(std::move(ctx));

    // every tensor of part idx goes into the index, under a name no part has used
    const auto index_weights = [this](uint16_t idx, const vexf_context * part_meta, vexo_context * part_ctx) {
        for (vexo_tensor * cur = vexo_get_first_tensor(part_ctx); cur != nullptr; cur = vexo_get_next_tensor(part_ctx, cur)) {
            std::string name = vexo_get_name(cur);
            if (weights_map.find(name) != weights_map.end()) {
                throw std::runtime_error(format("invalid model: tensor '%s' is duplicated", name.c_str()));
            }
            // These totals run over all parts, since the same function indexes each of them.
            n_elements += vexo_nelements(cur);
            n_bytes    += vexo_nbytes(cur);
            // The weight keeps a pointer to cur, which belongs to the part's tensor context. That
            // is why each context is moved into contexts and kept for the loader's lifetime, while
            // the containers of later parts can go once their offsets are read.
            orvik_tensor_weight weight(files.at(idx).get(), idx, part_meta, cur);
            weights_map.emplace(std::move(name), weight);
        }
    };
    index_weights(0, meta.get(), contexts[0].get());

    // Stays 0 for a file without the split key. Both 0 and 1 mean that a single file holds the
    // whole model.
    uint16_t n_split = 0;
    get_key(llm_kv(LLM_KV_SPLIT_COUNT), n_split, false);

    if (n_split > 1) {
        uint16_t idx = 0;
        get_key(llm_kv(LLM_KV_SPLIT_NO), idx);
        // The metadata is kept from the file that is opened first, and the loop below opens parts
        // 1 and up. Starting from another part would use the wrong metadata and read that part
        // twice.
        if (idx != 0) {
            throw std::runtime_error(format("illegal split file: %d, model must be loaded with the first split", idx));
        }

        char split_prefix[4096] = {};
        // Recovers the part of the path that all split files share; the names of the other files
        // are built from it. A file name that doesn't fit its own part number and count is
        // refused.
        if (!orvik_split_prefix(split_prefix, sizeof(split_prefix), fname.c_str(), idx, n_split)) {
            throw std::runtime_error(format("invalid split file: %s", fname.c_str()));
        }

        if (trace > 0) {
            ORVIK_LOG_INFO("%s: loading additional %d VEXFs\n", LOADER, n_split - 1);
        }

        for (idx = 1; idx < n_split; idx++) {
            // Part numbers are zero-based inside but one-based in file names: with three parts,
            // idx 1 gives a name ending in "-00002-of-00003.vexf".
            const std::string split_path = split_prefix + format("-%05d-of-%05d.vexf", idx + 1, (int) n_split);

            vexo_context_ptr part_ctx;
            vexf_context_ptr part_meta = parse_container(split_path.c_str(), part_ctx);
            if (!part_meta) {
                throw std::runtime_error(format("%s: failed to load VEXF split from %s\n", LOADER, split_path.c_str()));
            }
            files.emplace_back(std::make_unique<orvik_file>(split_path.c_str(), "rb"));
            contexts.emplace_back(std::move(part_ctx));
            index_weights(idx, part_meta.get(), contexts.back().get());
            // only the first part's container is kept
        }

        // The stored count covers the whole model, not this part. Comparing it with the size of
        // the index catches a set of parts that doesn't belong together or lacks tensors.
        get_key(llm_kv(LLM_KV_SPLIT_TENSORS_COUNT), n_tensors);
        const int n_tensors_found = (int) weights_map.size();
        if (n_tensors != n_tensors_found) {
            throw std::runtime_error(format("corrupted model: %d tensors expected but %d found", n_tensors, n_tensors_found));
        }

        ORVIK_LOG_INFO("%s: additional %d VEXFs metadata loaded.\n", LOADER, n_split - 1);
    }

    // Counts the keys of the first part alone, as meta is that part's container; n_tensors, by
    // contrast, covers all parts.
    n_kv      = vexf_get_n_kv(meta.get());
    n_tensors = (int) weights_map.size();
    fver      = (enum orvik_fver) vexf_get_version(meta.get());

    ORVIK_LOG_INFO("%s: loaded meta data with %d key-value pairs and %d tensors from %s (version %s)\n", LOADER, n_kv,
                   n_tensors, fname.c_str(), orvik_file_version_name(fver));

    // the file type is guessed from the type most weights have; on equal
    // counts the type that reached the count first stays
    {
        // Counts tensors, not bytes. With 200 tensors of Q4_K and 65 of F32 the guess is
        // ORVIK_FTYPE_MOSTLY_Q4_K_M. A model without tensors keeps the starting value F32.
        std::map<enum vexo_type, int> n_type;
        int            n_type_max = 0;
        enum vexo_type type_max   = VEXO_TYPE_F32;

        for (const auto & it : weights_map) {
            const vexo_tensor * tensor = it.second.tensor;
            const int           count  = ++n_type[tensor->type];
            if (count > n_type_max) {
                n_type_max = count;
                type_max   = tensor->type;
            }
            if (trace > 0) {
                ORVIK_LOG_INFO("%s: - tensor split %2d: %32s %-8s [ %s ]\n", LOADER, it.second.idx, vexo_get_name(tensor),
                               vexo_type_name(tensor->type), orvik_format_tensor_shape(tensor).c_str());
            }
        }

        if (!ftype_of_weight_type(type_max, ftype)) {
            ORVIK_LOG_WARN("%s: unknown type %s\n", LOADER, vexo_type_name(type_max));
            ftype = ORVIK_FTYPE_ALL_F32;
        }
        // The flag marks the value as inferred. If the file states its type, the assignment
        // further down replaces the whole value and so drops the flag.
        ftype = (orvik_ftype) (ftype | ORVIK_FTYPE_GUESSED);

        const int kid = vexf_find_key(meta.get(), KEY_FILE_TYPE);
        if (kid >= 0) {
            // the container's getter takes the type as given, so it is checked here
            if (vexf_get_kv_type(meta.get(), kid) != VEXF_TYPE_UINT32) {
                throw_wrong_type(meta.get(), kid, VEXF_TYPE_UINT32);
            }
            ftype = (orvik_ftype) vexf_get_val_u32(meta.get(), kid);
        }

        ORVIK_LOG_INFO("%s: Dumping metadata keys/values. Note: KV overrides do not apply in this output.\n", LOADER);

        for (int i = 0; i < n_kv; i++) {
            const char *         name = vexf_get_key(meta.get(), i);
            const enum vexf_type type = vexf_get_kv_type(meta.get(), i);
            const std::string type_name = type == VEXF_TYPE_ARRAY
                ? format("%s[%s,%d]", vexf_type_name(type), vexf_type_name(vexf_get_arr_type(meta.get(), i)),
                         vexf_get_arr_n(meta.get(), i))
                : vexf_type_name(type);

            std::string value = vexf_kv_to_str(meta.get(), i);
            // The limit includes the dots: a value of 41 bytes is cut to its first 37 plus "...",
            // 40 in total.
            if (value.size() > MAX_VALUE_LEN) {
                value = format("%s...", value.substr(0, MAX_VALUE_LEN - 3).c_str());
            }
            // Keeps each entry on one log line. It runs after the cut, so escaped line breaks can
            // make the printed text longer than the limit.
            replace_all(value, "\n", "\\n");

            ORVIK_LOG_INFO("%s: - kv %3d: %42s %-16s = %s\n", LOADER, i, name, type_name.c_str(), value.c_str());
        }

        // ascending type number
        for (const auto & kv : n_type) {
            ORVIK_LOG_INFO("%s: - type %4s: %4d tensors\n", LOADER, vexo_type_name(kv.first), kv.second);
        }
    }

    // The parameters have the same names as the members, so this-> is needed to reach the members.
    // Nothing earlier in the constructor reads the two members.
    this->use_mmap      = use_mmap;
    this->check_tensors = check_tensors;
}

orvik_model_loader::~orvik_model_loader() {
    // the members go in the reverse of their order, except that the tensor
    // contexts are freed last part first
    mmaps_used.clear();
    arch_name.clear();
    // The weights in the index still point to tensors of these contexts when the index itself is
    // destroyed later. That works because a weight holds a plain pointer and its destruction
    // doesn't follow it.
    orvik_release_last_first(contexts);
}

// ---- typed metadata reads ----------------------------------------------------------------

template <typename T> bool orvik_model_loader::get_key(const std::string & key, T & result, bool required) {
    // Looks up the user's record by the full key text and hands it to VKV::set, which prefers it
    // to the stored value. A missing optional key returns false and leaves result alone; a stored
    // value of the wrong type throws even if the key is optional.
    const auto it = kv_overrides.find(key);
    const orvik_model_kv_override * ovrd = it != kv_overrides.end() ? &it->second : nullptr;

    const bool found = VEXFMeta::VKV<T>::set(meta.get(), key, result, ovrd);
    if (required && !found) {
        throw_key_not_found(key);
    }
    return found;
}

// The member llm_kv hides the enum of the same name inside the class, so the parameter type has to
// be written as enum llm_kv. In the body llm_kv(kid) is a call on the member that yields the key
// text.
template <typename T> bool orvik_model_loader::get_key(enum llm_kv kid, T & result, bool required) {
    return get_key(llm_kv(kid), result, required);
}

// Reads just the length, so it works for arrays of any element type, strings included. Overrides
// are not consulted. A key that exists but isn't an array throws from get_kv, even when required
// is false.
template <typename T> bool orvik_model_loader::get_arr_n(const std::string & key, T & result, bool required) {
    const int kid = vexf_find_key(meta.get(), key.c_str());
    if (kid < 0) {
        if (required) {
            throw_key_not_found(key);
        }
        return false;
    }
    const VEXFMeta::ArrayInfo arr_info = VEXFMeta::VKV<VEXFMeta::ArrayInfo>::get_kv(meta.get(), kid);
    result = (T) arr_info.length;
    return true;
}

template <typename T> bool orvik_model_loader::get_arr_n(enum llm_kv kid, T & result, bool required) {
    return get_arr_n(llm_kv(kid), result, required);
}

template <typename T, size_t N_MAX>
bool orvik_model_loader::get_arr(const std::string & key, std::array<T, N_MAX> & result, bool required) {
    const int kid = vexf_find_key(meta.get(), key.c_str());
    // Here a key that isn't an array counts as missing, so an optional read returns false where
    // get_arr_n would throw.
    if (kid < 0 || vexf_get_kv_type(meta.get(), kid) != VEXF_TYPE_ARRAY) {
        if (required) {
            throw std::runtime_error(format("array key not found in model: %s", key.c_str()));
        }
        return false;
    }
    const VEXFMeta::ArrayInfo arr_info = VEXFMeta::VKV<VEXFMeta::ArrayInfo>::get_kv(meta.get(), kid);

    // Must come before the data pointer is used: the copy below knows just these two element
    // layouts, and a string array has a null data pointer.
    if (arr_info.gt != VEXF_TYPE_FLOAT32 && arr_info.gt != VEXF_TYPE_INT32) {
        throw std::runtime_error(format("%s is not a float32, int32 array", key.c_str()));
    }
    // integer arrays are stored as int32 and float arrays as float32; the two do not mix
    const enum vexf_type wanted = std::is_floating_point<T>::value ? VEXF_TYPE_FLOAT32 : VEXF_TYPE_INT32;
    // T decides the layout: a std::array of uint32_t or int32_t takes INT32 elements, one of float
    // takes FLOAT32.
    if (arr_info.gt != wanted) {
        throw std::runtime_error(format("array key %s holds %s elements, expected %s elements", key.c_str(),
                                        vexf_type_name(arr_info.gt), vexf_type_name(wanted)));
    }
    // Protects the fixed-size result from being overrun: 600 stored elements for a std::array of
    // 512 throw. A shorter array is accepted and fills the front, leaving the remaining entries as
    // the caller had them.
    if (arr_info.length > N_MAX) {
        throw std::runtime_error(format("array length %u for key %s exceeds max %u", (uint32_t) arr_info.length,
                                        key.c_str(), (uint32_t) N_MAX));
    }

    if (arr_info.gt == VEXF_TYPE_FLOAT32) {
        const float * values = (const float *) arr_info.data;
        std::transform(values, values + arr_info.length, result.begin(), [](float v) { return (T) v; });
    } else {
        const int32_t * values = (const int32_t *) arr_info.data;
        std::transform(values, values + arr_info.length, result.begin(), [](int32_t v) { return (T) v; });
    }
    return true;
}

template <typename T, size_t N_MAX>
bool orvik_model_loader::get_key_or_arr(const std::string & key, std::array<T, N_MAX> & result, uint32_t n, bool required) {
    // The stored key decides the path, so it has to exist in the file even if the user gave an
    // override for it. Overrides take effect on the scalar path only, through get_key.
    const int kid = vexf_find_key(meta.get(), key.c_str());
    if (kid < 0) {
        if (required) {
            throw_key_not_found(key);
        }
        return false;
    }
    // The scalar path fills n entries without a further check, so this test is what keeps
    // std::fill inside result.
    if (n > N_MAX) {
        throw std::runtime_error(format("n > N_MAX: %u > %u for key %s", n, (uint32_t) N_MAX, key.c_str()));
    }

    if (vexf_get_kv_type(meta.get(), kid) == VEXF_TYPE_ARRAY) {
        const VEXFMeta::ArrayInfo arr_info = VEXFMeta::VKV<VEXFMeta::ArrayInfo>::get_kv(meta.get(), kid);
        // An array must have exactly n entries, stricter than get_arr, which takes any length up
        // to N_MAX. With n 32, arrays of 31 or 33 entries both throw.
        if (n != arr_info.length) {
            throw std::runtime_error(format("key %s has wrong array length; expected %u, got %u", key.c_str(), n,
                                            (uint32_t) arr_info.length));
        }
        return get_arr(key, result, required);
    }

    T value{};
    const bool ok = get_key(key, value, required);
    if (!ok) {
        return false;
    }
    // A single stored value stands for all n entries: with n 32 and a value of 8, entries 0 to 31
    // become 8 and the rest stay untouched.
    std::fill(result.begin(), result.begin() + n, value);
    return true;
}

template <typename T, size_t N_MAX>
bool orvik_model_loader::get_key_or_arr(enum llm_kv kid, std::array<T, N_MAX> & result, uint32_t n, bool required) {
    return get_key_or_arr(llm_kv(kid), result, n, required);
}

// The template bodies live in this source file, so other source files can link only against the
// combinations instantiated here. A caller elsewhere that needs a new type or array size needs a
// new line in this list, otherwise the link fails.
template bool orvik_model_loader::get_key<std::string>(const std::string &, std::string &, bool);
template bool orvik_model_loader::get_key<uint16_t>(const std::string &, uint16_t &, bool);
template bool orvik_model_loader::get_key<int32_t>(const std::string &, int32_t &, bool);
template bool orvik_model_loader::get_key<uint32_t>(const std::string &, uint32_t &, bool);
template bool orvik_model_loader::get_key<bool>(const std::string &, bool &, bool);
template bool orvik_model_loader::get_key<float>(const std::string &, float &, bool);

template bool orvik_model_loader::get_key<std::string>(enum llm_kv, std::string &, bool);
template bool orvik_model_loader::get_key<uint32_t>(enum llm_kv, uint32_t &, bool);
template bool orvik_model_loader::get_key<bool>(enum llm_kv, bool &, bool);
template bool orvik_model_loader::get_key<float>(enum llm_kv, float &, bool);

template bool orvik_model_loader::get_arr_n<uint32_t>(const std::string &, uint32_t &, bool);
template bool orvik_model_loader::get_arr_n<uint32_t>(enum llm_kv, uint32_t &, bool);

template bool orvik_model_loader::get_arr<uint32_t, 512>(const std::string &, std::array<uint32_t, 512> &, bool);
template bool orvik_model_loader::get_arr<int32_t, 4>(const std::string &, std::array<int32_t, 4> &, bool);

template bool orvik_model_loader::get_key_or_arr<uint32_t, 512>(const std::string &, std::array<uint32_t, 512> &, uint32_t, bool);
template bool orvik_model_loader::get_key_or_arr<uint32_t, 512>(enum llm_kv, std::array<uint32_t, 512> &, uint32_t, bool);
template bool orvik_model_loader::get_key_or_arr<int32_t, 4>(const std::string &, std::array<int32_t, 4> &, uint32_t, bool);
template bool orvik_model_loader::get_key_or_arr<int32_t, 4>(enum llm_kv, std::array<int32_t, 4> &, uint32_t, bool);

// ---- weights and tensors ------------------------------------------------------------------

const char * orvik_model_loader::get_tensor_name(int i) const {
    // i is an index into the first part's container. It doesn't follow the block order of
    // weight_name_comparer.
    return vexf_get_tensor_name(meta.get(), i);
}

// The result points into weights_map, which is filled in the constructor and not changed
// afterwards by the methods here, so it is good while the loader lives. Null means the model has
// no such tensor.
const orvik_model_loader::orvik_tensor_weight * orvik_model_loader::get_weight(const char * name) const {
    const auto it = weights_map.find(name);
    return it != weights_map.end() ? &it->second : nullptr;
}

vexo_tensor * orvik_model_loader::get_tensor_meta(const char * name) const {
    const orvik_tensor_weight * weight = get_weight(name);
    return weight != nullptr ? weight->tensor : nullptr;
}

const vexo_tensor * orvik_model_loader::check_tensor_dims(const std::string & name, const std::vector<int64_t> & ne,
                                                          bool required) const {
    const vexo_tensor * cur = get_tensor_meta(name.c_str());
    if (cur == nullptr) {
        if (!required) {
            return nullptr;
        }
        throw std::runtime_error(format("%s: tensor '%s' not found", __func__, name.c_str()));
    }
    for (size_t i = 0; i < VEXO_MAX_DIMS; i++) {
        // Sizes the caller leaves out must be 1 in the file. {4096} matches a stored 4096 x 1 x 1
        // x 1 but not 4096 x 2 x 1 x 1. A wrong shape throws even for an optional tensor; required
        // only matters when the tensor is absent.
        const bool ok = i < ne.size() ? ne[i] == cur->ne[i] : cur->ne[i] == 1;
        if (!ok) {
            throw std::runtime_error(format("%s: tensor '%s' has wrong shape; expected %s, got %s", __func__, name.c_str(),
                                            orvik_format_tensor_shape(ne).c_str(), orvik_format_tensor_shape(cur).c_str()));
        }
    }
    return cur;
}

// Makes a tensor in ctx with the type and shape of the stored description and no connection to the
// file yet. load_all_data later finds the file bytes by name. Null is returned only for a missing
// tensor flagged TENSOR_NOT_REQUIRED.
vexo_tensor * orvik_model_loader::create_tensor(vexo_context * ctx, const std::string & name,
                                                const std::initializer_list<int64_t> & ne, int flags) {
    const vexo_tensor * cur = check_tensor_dims(name, std::vector<int64_t>(ne), !(flags & TENSOR_NOT_REQUIRED));
    if (cur == nullptr) {
        return nullptr;
    }

    vexo_tensor * tensor = vexo_dup_tensor(ctx, cur);
    // The name is the link back to the index: load_all_data skips a tensor whose name get_weight
    // doesn't know, so the copy has to carry the stored one.
    vexo_set_name(tensor, vexo_get_name(cur));

    if (flags & TENSOR_DUPLICATED) {
        // loaded once more, into the second place
        size_data += vexo_nbytes(cur);
    } else {
        // A duplicate isn't counted, so the final comparison in done_getting_tensors is between
        // distinct weights. Its bytes do go into size_data above, as load_all_data reads them
        // again and adds them to size_done.
        n_created++;
    }
    return tensor;
}

void orvik_model_loader::done_getting_tensors() const {
    // Call this after the last create_tensor. A lower count means the file holds tensors the model
    // never asked for, and the load stops rather than ignoring them.
    if (n_created != n_tensors) {
        throw std::runtime_error(format("%s: wrong number of tensors; expected %d, got %d", __func__, n_tensors, n_created));
    }
}

std::string orvik_model_loader::ftype_name() const {
    return orvik_model_ftype_name(ftype);
}

// ---- mappings and data ----------------------------------------------------------------------

void orvik_model_loader::init_mappings(bool prefetch, orvik_mlocks * mlock_mmaps) {
    if (use_mmap) {
        mappings.reserve(files.size());
        mmaps_used.reserve(files.size());
        for (const auto & file : files) {
            vexo_backend_dev_t cpu_dev = vexo_backend_dev_by_type(VEXO_BACKEND_DEVICE_TYPE_CPU);
            vexo_backend_reg_t cpu_reg = cpu_dev != nullptr ? vexo_backend_dev_backend_reg(cpu_dev) : nullptr;
            // The NUMA query is looked up by name at run time, so there is no link dependency on
            // the CPU backend. If the device, its registry or the function is absent, the system
            // is treated as not NUMA.
            auto * is_numa_fn = cpu_reg != nullptr
                ? (bool (*)(void)) vexo_backend_reg_get_proc_address(cpu_reg, "vexo_backend_cpu_is_numa")
                : nullptr;
            const bool is_numa = is_numa_fn != nullptr && is_numa_fn();

            // SIZE_MAX stands for the whole file; the mapping limits it to the file size, and sets
            // it to 0 on a NUMA system.
            auto mapping = std::make_unique<orvik_mmap>(file.get(), prefetch ? SIZE_MAX : 0, is_numa);
            // Starts as an empty range turned inside out, first at the end and last at 0, so that
            // min and max can narrow it. In a file of 1000 bytes, a first tensor at 200 with 300
            // bytes turns (1000, 0) into (200, 500).
            mmaps_used.emplace_back(mapping->size, 0);
            if (mlock_mmaps != nullptr) {
                auto mlock_mmap = std::make_unique<orvik_mlock>();
                // Only binds the lock to the start of the mapping; no page is locked yet.
                // load_all_data grows it as tensors are placed. The locks are appended in file
                // order because they are looked up there by file index.
                mlock_mmap->init(mapping->addr);
                mlock_mmaps->emplace_back(std::move(mlock_mmap));
            }
            mappings.emplace_back(std::move(mapping));
        }
    }

    // Adds each stored weight once, on top of what create_tensor added for duplicates. This sum is
    // the denominator of the progress value.
    for (const auto & it : weights_map) {
        size_data += vexo_nbytes(it.second.tensor);
    }
}

void orvik_model_loader::get_mapping_range(size_t * first, size_t * last, void ** addr, int idx, vexo_context * ctx) const {
    // Needs init_mappings to have run with mappings enabled. The result is one span from the
    // lowest to the highest byte used by ctx in file idx, gaps included. If no tensor matches,
    // first is the file size and last is 0, so the caller must test first < last before using it.
    VEXO_ASSERT(!mappings.empty());
    const auto & mapping = mappings.at(idx);

    *first = mapping->size;
    *last  = 0;
    *addr  = mapping->addr;
    for (vexo_tensor * tensor = vexo_get_first_tensor(ctx); tensor != nullptr; tensor = vexo_get_next_tensor(ctx, tensor)) {
        const orvik_tensor_weight * weight = get_weight(vexo_get_name(tensor));
        // Skips tensors that aren't stored weights and those whose data lies in another part, as
        // offsets are relative to their own file.
        if (weight == nullptr || weight->idx != idx) {
            continue;
        }
        *first = std::min(*first, weight->offs);
        *last  = std::max(*last, weight->offs + vexo_nbytes(tensor));
    }
}

namespace {

// Row validations of tensor data on worker threads. At most one task per
// hardware thread runs at a time; the results are taken in start order, and
// every task has finished when the set is destroyed, so no task outlives the
// data it reads on any way out of a load.
class orvik_validation_tasks {
public:
    // hardware_concurrency may return 0 when the number is unknown; the lower bound of 1 lets
    // start make progress then.
    orvik_validation_tasks() : max_running(std::max(1u, std::thread::hardware_concurrency())) {}

    ~orvik_validation_tasks() {
        for (auto & task : tasks) {
            // A future whose result all_valid has taken is no longer valid and must not be waited
            // on. After a cancelled load or an exception the others still are, and the wait keeps
            // their data alive until they end.
            if (task.valid()) {
                task.wait();
            }
        }
    }

    orvik_validation_tasks(const orvik_validation_tasks &)             = delete;
    orvik_validation_tasks & operator=(const orvik_validation_tasks &) = delete;

    // data must stay readable until the set is destroyed
    void start(vexo_tensor * tensor, const void * data, size_t n) {
        // With a limit of 4 and four tasks started, the fifth call waits for task 0 before
        // starting. It waits for the oldest, even if a later one ended sooner. wait leaves the
        // result in place for all_valid.
        if (tasks.size() - n_waited >= max_running) {
            tasks[n_waited++].wait();
        }
        // std::launch::async forces a real thread; the default policy could put the work off until
        // the result is asked for.
        tasks.emplace_back(std::async(std::launch::async, [tensor, data, n] {
            return std::make_pair(tensor, vexo_validate_row_data(tensor->type, data, n));
        }));
    }

    // Logs every invalid tensor in start order; true when none was.
    bool all_valid() {
        bool valid = true;
        for (auto & task : tasks) {
            // get blocks until the task ends and consumes its result, so all_valid can be called
            // only once. The loop doesn't stop at the first bad tensor, so one run reports all of
            // them.
            const std::pair<vexo_tensor *, bool> result = task.get();
            if (!result.second) {
                ORVIK_LOG_ERROR("%s: tensor '%s' has invalid data\n", "load_all_data", vexo_get_name(result.first));
                valid = false;
            }
        }
        return valid;
    }

private:
    const size_t max_running;
    size_t       n_waited = 0; // tasks before this index have finished
    std::vector<std::future<std::pair<vexo_tensor *, bool>>> tasks;
};

// The ring of staging host buffers through which a device without host-visible
// memory gets its weights while the next piece is read.
struct orvik_upload_staging {
    // Together the buffers take 4 MiB of host memory, whatever the size of the tensors.
    static constexpr size_t BUFFER_SIZE = 1 * 1024 * 1024;
    static constexpr size_t N_BUFFERS   = 4;

    struct event_deleter {
        void operator()(vexo_backend_event_t event) const {
            // The device may still be reading a staging buffer when its event is dropped, so the
            // deleter waits for the event before freeing it.
            vexo_backend_event_synchronize(event);
            vexo_backend_event_free(event);
        }
    };

    // buffers, addrs and events run in parallel: entry i of each describes the same staging
    // buffer.
    std::vector<vexo_backend_buffer_ptr> buffers;
    std::vector<void *> addrs;
    std::vector<std::unique_ptr<vexo_backend_event, event_deleter>> events;
    vexo_backend_ptr backend; // null when uploads are synchronous
    // The buffer to use next. It carries over from one tensor to the next, so the ring goes on
    // where the last upload stopped.
    size_t           next = 0;

    orvik_upload_staging() = default;
    orvik_upload_staging(const orvik_upload_staging &)             = delete;
    orvik_upload_staging & operator=(const orvik_upload_staging &) = delete;

    ~orvik_upload_staging() { release(); }

    // Waits for the pending writes, which read the staging buffers, then frees everything.
    void release() {
        // The order matters: clearing the events waits for the writes, after which the buffers can
        // be freed, and the backend that recorded the events goes last. A second call, from the
        // destructor, finds everything empty.
        events.clear();
        buffers.clear();
        addrs.clear();
        backend.reset();
    }

    // Sets up asynchronous uploads into the buffer of file 0 when its device can do them.
    void choose(const std::unordered_map<uint32_t, vexo_backend_buffer_t> & bufs) {
        // Only the buffer registered for file 0 is examined, and its device decides for the whole
        // load. Each early return below leaves backend null, which sends load_all_data to the
        // synchronous path; buffers already made are freed by release.
        const auto buf_it = bufs.find(0);
        if (buf_it == bufs.end()) {
            ORVIK_LOG_DEBUG("%s: no buffer found for async uploads\n", "load_all_data");
            return;
        }
        vexo_backend_buffer_type_t buft = vexo_backend_buffer_get_type(buf_it->second);
        vexo_backend_dev_t         dev  = vexo_backend_buft_get_device(buft);
        if (dev == nullptr) {
            ORVIK_LOG_DEBUG("%s: no device found for buffer type %s for async uploads\n", "load_all_data",
                            vexo_backend_buft_name(buft));
            return;
        }
        if (buft != vexo_backend_dev_buffer_type(dev)) {
            ORVIK_LOG_DEBUG("%s: buffer type %s is not the default buffer type for device %s for async uploads\n",
                            "load_all_data", vexo_backend_buft_name(buft), vexo_backend_dev_name(dev));
            return;
        }
        vexo_backend_dev_props props;
        vexo_backend_dev_get_props(dev, &props);
        if (!props.caps.async || !props.caps.host_buffer || !props.caps.events) {
            ORVIK_LOG_DEBUG("%s: device %s does not support async, host buffers or events\n", "load_all_data",
                            vexo_backend_dev_name(dev));
            return;
        }
        vexo_backend_buffer_type_t host_buft = vexo_backend_dev_host_buffer_type(dev);
        if (host_buft == nullptr) {
            ORVIK_LOG_DEBUG("%s: no host buffer type found for device %s\n", "load_all_data", vexo_backend_dev_name(dev));
            return;
        }
        for (size_t i = 0; i < N_BUFFERS; i++) {
            vexo_backend_buffer_t buf = vexo_backend_buft_alloc_buffer(host_buft, BUFFER_SIZE);
            if (buf == nullptr) {
                ORVIK_LOG_DEBUG("%s: failed to allocate host buffer for async uploads for device %s\n", "load_all_data",
                                vexo_backend_dev_name(dev));
                return;
            }
            buffers.emplace_back(buf);
            addrs.push_back(vexo_backend_buffer_get_base(buf));

            vexo_backend_event_t event = vexo_backend_event_new(dev);
            if (event == nullptr) {
                ORVIK_LOG_DEBUG("%s: failed to create event for async uploads for device %s\n", "load_all_data",
                                vexo_backend_dev_name(dev));
                return;
            }
            events.emplace_back(event);
        }
        // Created last, so a non-null backend implies that all N_BUFFERS buffers and events exist,
        // which upload relies on without checking.
        backend.reset(vexo_backend_dev_init(dev, nullptr));
        if (!backend) {
            ORVIK_LOG_DEBUG("%s: failed to initialize backend for device %s for async uploads\n", "load_all_data",
                            vexo_backend_dev_name(dev));
            return;
        }
        ORVIK_LOG_DEBUG("%s: using async uploads for device %s, buffer type %s, backend %s\n", "load_all_data",
                        vexo_backend_dev_name(dev), vexo_backend_buft_name(buft), vexo_backend_name(backend.get()));
    }

    // Reads n bytes of file at offs into tensor, a staging buffer's worth at a time.
    void upload(const orvik_file & file, size_t offs, vexo_tensor * tensor, size_t n) {
        // One seek is enough, since each read continues where the last one ended. A tensor of 2.5
        // MiB goes in pieces of 1, 1 and 0.5 MiB, written at offsets 0, 1 MiB and 2 MiB of the
        // tensor.
        file.seek(offs, SEEK_SET);
        for (size_t done = 0; done < n;) {
            const size_t len = std::min(BUFFER_SIZE, n - done);
            // The previous write from this buffer has to be finished before the read below
            // overwrites it. With four buffers this usually concerns a write four pieces back, so
            // reading and uploading overlap.
            vexo_backend_event_synchronize(events[next].get());
            file.read_raw(addrs[next], len);
            vexo_backend_tensor_set_async(backend.get(), tensor, addrs[next], done, len);
            // Recorded after the write was queued, so waiting on the event covers that write.
            vexo_backend_event_record(events[next].get(), backend.get());
            done += len;
            next = (next + 1) % N_BUFFERS;
        }
    }
};

// A byte whose vector grows without zero-filling.
struct no_init {
    uint8_t value;
    // resize value-initializes new elements, which would zero a plain uint8_t. This empty
    // constructor makes that step do nothing, which is enough because the file read overwrites the
    // bytes anyway.
    no_init() {}
};

} // namespace

bool orvik_model_loader::load_all_data(vexo_context * ctx, std::unordered_map<uint32_t, vexo_backend_buffer_t> & bufs,
                                       orvik_mlocks * lmlocks, orvik_progress_callback progress_callback,
                                       void * progress_callback_user_data) {
    // Called once per tensor context; size_done and the used ranges build up over the calls.
    // Returns false if the callback cancels and throws on read errors or bad data.
    VEXO_ASSERT(size_data != 0 && "call init_mappings() first");

    // Locals are destroyed in reverse order: first staging, which waits for its uploads, then
    // validation, which waits for its tasks. This holds for a return on cancel and for exceptions
    // too.
    std::vector<no_init>   read_buf;
    orvik_validation_tasks validation;

    orvik_upload_staging staging;
    // Staging is left out when data is to be checked, because its buffers are reused for the next
    // piece and never hold a whole tensor. With mappings the data needs no staging at all.
    if (!use_mmap && !check_tensors) {
        staging.choose(bufs);
    }

    for (vexo_tensor * cur = vexo_get_first_tensor(ctx); cur != nullptr; cur = vexo_get_next_tensor(ctx, cur)) {
        const orvik_tensor_weight * weight = get_weight(vexo_get_name(cur));
        if (weight == nullptr) {
            // not a stored weight: nothing to load
            continue;
        }

        // Called before each tensor with the share of bytes done so far, so the first value of the
        // first context is 0. Returning false from the callback ends the load.
        if (progress_callback != nullptr && !progress_callback((float) size_done / (float) size_data, progress_callback_user_data)) {
            return false;
        }

        const size_t n = vexo_nbytes(cur);
        // the index bounded the stored tensor; this one may have been made with another shape
        if (!within_file(weight->offs, n, files.at(weight->idx)->size)) {
            throw_outside_file(cur);
        }

        if (use_mmap) {
            const auto & mapping = mappings.at(weight->idx);
            const auto   buf_it  = bufs.find(weight->idx);
            vexo_backend_buffer_t buf_mmap = buf_it != bufs.end() ? buf_it->second : nullptr;
            uint8_t * data = (uint8_t *) mapping->addr + weight->offs;

            if (check_tensors) {
                validation.start(cur, data, n);
            }

            // A tensor needs either a buffer over the mapping to be placed in or memory of its own
            // to be copied to.
            VEXO_ASSERT(buf_mmap || cur->data);
            if (buf_mmap != nullptr && cur->data == nullptr) {
                // The tensor is pointed straight at the file mapping and nothing is copied, so the
                // mapping must live as long as the tensor does.
                vexo_backend_tensor_alloc(buf_mmap, cur, data);
                if (lmlocks != nullptr) {
                    // The lock always covers a prefix from the start of the file. A tensor at
                    // offset 5000 with 3000 bytes asks for 8000, and a later one that ends lower
                    // changes nothing.
                    lmlocks->at(weight->idx)->grow_to(weight->offs + n);
                }
                auto & mmap_used = mmaps_used.at(weight->idx);
                // Only tensors placed in the mapping widen the range. Those copied in the other
                // branch don't need the mapped pages afterwards, so these may be given back at the
                // end.
                mmap_used.first  = std::min(mmap_used.first, weight->offs);
                mmap_used.second = std::max(mmap_used.second, weight->offs + n);
            } else {
                vexo_backend_tensor_set(cur, data, 0, n);
            }
        } else {
            const auto & file = files.at(weight->idx);
            VEXO_ASSERT(cur->buffer != nullptr && "the tensors must be allocated");
            if (vexo_backend_buffer_is_host(cur->buffer)) {
                file->seek(weight->offs, SEEK_SET);
                file->read_raw(cur->data, n);
                if (check_tensors) {
                    // Can run in the background because the bytes already lie in the tensor's own
                    // memory, unlike read_buf below, which the next tensor reuses and which is
                    // therefore checked on the spot.
                    validation.start(cur, cur->data, n);
                }
            } else if (staging.backend) {
                staging.upload(*file, weight->offs, cur, n);
            } else {
                // The buffer is kept across tensors, so it reallocates only when a tensor is
                // larger than those before it.
                read_buf.resize(n);
                file->seek(weight->offs, SEEK_SET);
                file->read_raw(read_buf.data(), n);
                vexo_backend_tensor_set(cur, read_buf.data(), 0, n);
                if (check_tensors && !vexo_validate_row_data(cur->type, read_buf.data(), n)) {
                    throw std::runtime_error(format("tensor '%s' has invalid data", vexo_get_name(cur)));
                }
            }
        }

        // Skipped tensors never get here, so this sum is comparable with size_data, which counts
        // stored weights and duplicates.
        size_done += n;
    }

    // Waits for the last queued uploads, so the data is on the device before completion is
    // reported below.
    staging.release();

    // Must come before the unmapping below: the tasks may still be reading mapped pages, and
    // all_valid returns only when each has finished.
    if (!validation.all_valid()) {
        throw std::runtime_error("found tensors with invalid data");
    }

    // the last context of the model: give back what no tensor uses, then report the end
    if (size_done >= size_data) {
        if (use_mmap) {
            for (size_t idx = 0; idx < mappings.size(); idx++) {
                const auto & mmap_used = mmaps_used.at(idx);
                auto &       mapping   = mappings.at(idx);
                // If no tensor was placed in this file, the range is still (size, 0): this call
                // then gives back the file's whole pages, and the test below skips the second
                // call. Otherwise the part before the first tensor goes here and the part after
                // the last one there. Pages shared with a tensor stay mapped.
                mapping->unmap_fragment(0, mmap_used.first);
                if (mmap_used.second != 0) {
                    mapping->unmap_fragment(mmap_used.second, mapping->size);
                }
            }
        }
        if (progress_callback != nullptr) {
            // The answer to the final report is the result of the load, so a callback can still
            // cancel at 1.0.
            return progress_callback(1.0f, progress_callback_user_data);
        }
    }
    return true;
}
