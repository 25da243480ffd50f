// The model loader: one model file (or one set of split files) while a model
// loads. It indexes every weight of every part, reads metadata through typed
// readers that apply the user's overrides, creates weight tensors from the
// stored descriptions, maps the files and fills the tensors with their data.
#pragma once

#include "orvik-arch.h"
#include "orvik-mmap.h"
#include "orvik.h"
#include "vexo-backend.h"
#include "vexo-cpp.h"
#include "vexo.h"

#include <array>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Container version of a model file; a fixed underlying type, since a file may carry any number.
enum orvik_fver : int {
    VEXF_FILE_VERSION_V1 = 1,
    VEXF_FILE_VERSION_V2 = 2,
    VEXF_FILE_VERSION_V3 = 3,
};

// "VEXF V1 (support until nov 2023)", "VEXF V2", "VEXF V3 (latest)", else "unknown".
const char * orvik_file_version_name(orvik_fver version);

// The text of one metadata value: strings as stored, arrays as "[a, b]" with
// quoted strings, scalars in decimal.
std::string vexf_kv_to_str(const struct vexf_context * ctx_vexf, int i);

// A string or 32-bit float key of a parsed container, without overrides: false
// when absent, and a key of another type throws "key ... has wrong type ...".
bool vexf_read_key(const struct vexf_context * ctx, const std::string & key, std::string & result);
bool vexf_read_key(const struct vexf_context * ctx, const std::string & key, float & result);

// One value of type `type` at index i of packed data, as text.
std::string vexf_data_to_str(enum vexf_type type, const void * data, int i);

// "%5ld" of the first size, then ", %5ld" for each further one (at most 255 characters).
std::string orvik_format_tensor_shape(const std::vector<int64_t> & ne);
// The same for all four sizes of a tensor.
std::string orvik_format_tensor_shape(const struct vexo_tensor * t);

// The kind names of overrides in messages: "int", "float", "bool", "str", else "unknown".
const char * orvik_override_type_name(enum orvik_model_kv_override_type type);

struct orvik_model_loader {
    // Where one weight lives: split part, absolute data offset in that part's file, description.
    struct orvik_tensor_weight {
        uint16_t      idx;  // index of the part (into files and mappings)
        size_t        offs; // data offset in that part's file
        vexo_tensor * tensor;

        // Throws when the tensor is not in the container or its data end beyond the file.
        orvik_tensor_weight(const orvik_file * file, uint16_t idx, const struct vexf_context * vexf_ctx, vexo_tensor * tensor);
    };

    // Weight order: names without a "blk.N." block number first, then by block
    // number, then byte-wise.
    struct weight_name_comparer {
        bool operator()(const std::string & a, const std::string & b) const;
    };

    static const int TENSOR_NOT_REQUIRED = 1; // a missing tensor gives null instead of an error
    static const int TENSOR_DUPLICATED   = 2; // a second use of a weight already created elsewhere

    int      n_kv      = 0;
    int      n_tensors = 0;
    int      n_created = 0;
    uint64_t n_elements = 0;
    size_t   n_bytes    = 0;

    bool use_mmap      = false;
    bool check_tensors = false;

    orvik_files files;
    orvik_ftype ftype = ORVIK_FTYPE_ALL_F32;
    orvik_fver  fver  = VEXF_FILE_VERSION_V3;

    orvik_mmaps mappings;

    std::map<std::string, orvik_tensor_weight, weight_name_comparer> weights_map;
    std::unordered_map<std::string, struct orvik_model_kv_override> kv_overrides;

    vexf_context_ptr              meta;
    std::vector<vexo_context_ptr> contexts;

    std::string arch_name;
    LLM_KV      llm_kv = LLM_KV(LLM_ARCH_UNKNOWN);

    size_t size_done = 0;
    size_t size_data = 0;
    std::vector<std::pair<size_t, size_t>> mmaps_used;

    // Opens fname (and its further parts when it is the first of a split model),
    // indexes the weights, guesses the file type and logs the metadata report.
    orvik_model_loader(const std::string & fname, bool use_mmap, bool check_tensors,
                       const struct orvik_model_kv_override * param_overrides_p);
    ~orvik_model_loader();

    orvik_model_loader(const orvik_model_loader &)             = delete;
    orvik_model_loader & operator=(const orvik_model_loader &) = delete;

    // ---- typed metadata reads: an override of the right kind wins, then the file.
    // Each returns true when result was set; a required key that is absent throws.
    template <typename T> bool get_key(const std::string & key, T & result, bool required = true);
    template <typename T> bool get_key(enum llm_kv kid, T & result, bool required = true);

    // The element count of an array key.
    template <typename T> bool get_arr_n(const std::string & key, T & result, bool required = true);
    template <typename T> bool get_arr_n(enum llm_kv kid, T & result, bool required = true);

    // Copies an array key of int32 elements into result (at most N_MAX elements).
    template <typename T, size_t N_MAX> bool get_arr(const std::string & key, std::array<T, N_MAX> & result, bool required = true);

    // A scalar for the first n entries, or an array of exactly n elements.
    template <typename T, size_t N_MAX> bool get_key_or_arr(const std::string & key, std::array<T, N_MAX> & result, uint32_t n, bool required = true);
    template <typename T, size_t N_MAX> bool get_key_or_arr(enum llm_kv kid, std::array<T, N_MAX> & result, uint32_t n, bool required = true);

    // ---- the weight index
    // The name of tensor description i of the first file (i must be below its tensor count).
    const char * get_tensor_name(int i) const;
    const orvik_tensor_weight * get_weight(const char * name) const;
    vexo_tensor * get_tensor_meta(const char * name) const;

    // The stored tensor of name after checking its shape against ne (unlisted sizes must be 1).
    const vexo_tensor * check_tensor_dims(const std::string & name, const std::vector<int64_t> & ne, bool required) const;

    // A metadata copy of the stored tensor name in ctx, or null for an absent optional one.
    vexo_tensor * create_tensor(vexo_context * ctx, const std::string & name, const std::initializer_list<int64_t> & ne, int flags = 0);

    // Throws unless every stored tensor was created exactly once.
    void done_getting_tensors() const;

    // ---- data
    // Maps every file when mapping is on (adding one lock per mapping to mlock_mmaps when given)
    // and totals the bytes to load.
    void init_mappings(bool prefetch = true, orvik_mlocks * mlock_mmaps = nullptr);

    // The byte range [first, last) of file idx that the tensors of ctx occupy in its mapping.
    void get_mapping_range(size_t * first, size_t * last, void ** addr, int idx, vexo_context * ctx) const;

    // Fills the tensors of ctx; false when the progress callback cancelled.
    bool load_all_data(vexo_context * ctx, std::unordered_map<uint32_t, vexo_backend_buffer_t> & bufs,
                       orvik_mlocks * lmlocks, orvik_progress_callback progress_callback, void * progress_callback_user_data);

    std::string ftype_name() const;
};
