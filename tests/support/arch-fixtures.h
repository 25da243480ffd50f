// Small but complete model files, one for every architecture the model
// loader knows: every hyper-parameter key the architecture needs (tiny
// values: 64-wide embeddings, 4 heads, 2 layers, 4 experts of which 2 are
// used, 32 tokens), an "orvik" vocabulary, and every weight tensor of the
// architecture's tensor set with its exact shape and deterministic data.
//
// The model is built as a list of pairs and tensors first (arch_fixture_model)
// so that a test can damage it (drop a key, change a type, reshape a tensor)
// before turning it into file bytes; arch_fixture gives the bytes at once.
//
//     test_support::temp_file file(vexf_test::arch_fixture("qwen2"));
//     orvik_model * model = orvik_load_model_from_file(file.c_str(), params);
//
// The tensor sets and keys are written here from the model-file description
// on their own, not from the loader's tables, so that a slip in either shows
// up as a model that does not load.
#pragma once

#include "support/vexf-writer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vexf_test {

// Which of the tensors the loader may do without are written.
enum class fixture_optionals {
    none,   // only the tensors the loader requires
    normal, // also the optional ones a working model of the architecture carries (phi3's fused QKV, grok's gate experts, t5's relative biases)
    all,    // every optional tensor the architecture names
};

struct arch_fixture_options {
    uint32_t          n_layer   = 2;
    fixture_optionals optionals = fixture_optionals::normal;
    // false: architectures whose output projection falls back to the token
    // embedding get no "output.weight" (the others are not changed)
    bool              output_tensor = true;
    // 2-D matrices stored as F16 (norms, biases, convolution and scan
    // parameters and relative biases stay F32)
    bool              f16 = false;
    // 0: no "general.alignment" key and 32-byte data alignment
    uint32_t          alignment = 0;
    // head sizes written as "%s.attention.key_length" / "value_length";
    // 0: none written, the head size is n_embd / n_head
    uint32_t          head_dim_k = 0;
    uint32_t          head_dim_v = 0;
    // "orvik" only: a mixture-of-experts feed-forward (4 experts, 2 used)
    bool              moe = false;
};

// One metadata pair. `value` holds the value's bytes in file encoding
// (for an array: element type, count, elements).
struct fixture_kv {
    std::string key;
    uint32_t    type = VEXF_TYPE_UINT32;
    bytes       value;
    // the fixture does not load without this key (a key the loader requires,
    // or one whose default would give other tensor shapes)
    bool        required = false;
};

// A field of the model record (layer < 0) or of layer `layer` that must hold
// the stored tensor `tensor` after loading.
struct fixture_field {
    int         layer = -1;
    std::string field;  // the field name of orvik_model / orvik_layer, e.g. "tok_embd", "wq", "ffn_up_b"
    std::string tensor; // the stored tensor's name
};

struct fixture_model {
    std::string arch;
    uint32_t    n_layer = 0;
    size_t      padding = 32; // data alignment of the layout

    std::vector<fixture_kv>     kv;
    std::vector<tensor_desc>    tensors;
    std::vector<fixture_field>  fields;

    // "<arch>" + suffix, e.g. key(".block_count")
    std::string key(const std::string & suffix) const { return arch + suffix; }

    fixture_kv *       find_kv(const std::string & key);
    const fixture_kv * find_kv(const std::string & key) const;
    tensor_desc *      find_tensor(const std::string & name);

    // Removes a pair; false when there is none.
    bool remove_kv(const std::string & key);
    // Sets a pair's type and value bytes, appending the pair when it is absent.
    void set_kv(const std::string & key, uint32_t type, const bytes & value);
    void set_u32(const std::string & key, uint32_t v);

    writer to_writer() const;
    bytes  to_bytes() const { return to_writer().to_bytes(); }
    file_image build() const { return to_writer().build(); }
};

// The architecture names the fixtures know: every name the model loader
// knows, "gptj" (which has no tensor set) included.
const std::vector<std::string> & arch_fixture_names();

// How an architecture gets its output projection.
enum class fixture_output {
    plain,    // its own "output.weight", required
    fallback, // "output.weight" when present, else the token embedding
    tied,     // always the token embedding
    none,     // no output projection
};
fixture_output arch_fixture_output(const std::string & arch_name);

// The model of one architecture; throws std::invalid_argument for a name
// not in arch_fixture_names().
fixture_model arch_fixture_model(const std::string & arch_name, const arch_fixture_options & opt = {});

// Its file bytes.
bytes arch_fixture(const std::string & arch_name, const arch_fixture_options & opt = {});

// The 32 token texts of the fixtures' vocabulary (phi3's fixture has "<|endoftext|>" in place of the last).
const std::vector<std::string> & arch_fixture_tokens();

} // namespace vexf_test
