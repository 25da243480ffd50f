// A writer of vexf container files for the tests: builds a file in memory
// from chosen header fields, key/value pairs and tensor descriptions, lays
// out the data section, and can be told to lie (counts, types, lengths,
// offsets) to make damaged files. Also a little-endian encoder for hand-made
// parts, and whole files written and read back.
//
//     vexf_test::writer w;
//     w.kv("general.name", "tiny").kv("n_layer", uint32_t(2))
//      .kv_arr("tokens", std::vector<std::string>{"a", "b"})
//      .tensor("w", VEXO_TYPE_F32, {4, 2});
//     test_support::temp_file file(w.to_bytes());
//     vexf_init_from_file(file.c_str(), params);
#pragma once

#include "vexo.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vexf_test {

typedef std::vector<uint8_t> bytes;

// The value type a C++ scalar is written as: bool, float and double map to
// BOOL, FLOAT32 and FLOAT64, integers by size and signedness.
template <typename T> constexpr enum vexf_type vexf_type_of() {
    static_assert(std::is_arithmetic<T>::value && !std::is_same<T, char>::value, "not a vexf scalar type");
    if constexpr (std::is_same<T, bool>::value) {
        return VEXF_TYPE_BOOL;
    } else if constexpr (std::is_same<T, float>::value) {
        return VEXF_TYPE_FLOAT32;
    } else if constexpr (std::is_same<T, double>::value) {
        return VEXF_TYPE_FLOAT64;
    } else {
        static_assert(std::is_integral<T>::value, "not a vexf scalar type");
        constexpr bool s = std::is_signed<T>::value;
        switch (sizeof(T)) {
            case 1:  return s ? VEXF_TYPE_INT8  : VEXF_TYPE_UINT8;
            case 2:  return s ? VEXF_TYPE_INT16 : VEXF_TYPE_UINT16;
            case 4:  return s ? VEXF_TYPE_INT32 : VEXF_TYPE_UINT32;
            default: return s ? VEXF_TYPE_INT64 : VEXF_TYPE_UINT64;
        }
    }
}

// Appends the file's fields in their encoding (little-endian, no padding).
class encoder {
public:
    encoder & u8(uint8_t v)   { return put(v); }
    encoder & u16(uint16_t v) { return put(v); }
    encoder & u32(uint32_t v) { return put(v); }
    encoder & u64(uint64_t v) { return put(v); }
    encoder & f32(float v)    { return put(v); }
    encoder & f64(double v)   { return put(v); }

    // Any scalar in its own encoding (bool as one byte 0 or 1).
    template <typename T> encoder & put(T v) {
        static_assert(std::is_arithmetic<T>::value, "scalars only");
        const size_t at = out_.size();
        out_.resize(at + sizeof(T));
        std::memcpy(out_.data() + at, &v, sizeof(T)); // the test machines are little-endian
        return *this;
    }

    // A string: its length, then its bytes.
    encoder & str(std::string_view s) { return str(s.size(), s); }
    // A string whose length field says n, whatever the bytes that follow.
    encoder & str(uint64_t n, std::string_view s) {
        u64(n);
        out_.insert(out_.end(), s.begin(), s.end());
        return *this;
    }

    encoder & raw(const bytes & b) {
        out_.insert(out_.end(), b.begin(), b.end());
        return *this;
    }
    encoder & zeros(size_t n) {
        out_.insert(out_.end(), n, 0);
        return *this;
    }

    const bytes & data() const { return out_; }
    size_t size() const { return out_.size(); }
    operator const bytes &() const { return out_; }

private:
    bytes out_;
};

// Bytes of a tensor's data as the reader sizes it; 0 for a type it refuses
// (out of range, removed slot) or an element count that is not a whole
// number of blocks.
size_t tensor_nbytes(uint32_t type, const std::vector<uint64_t> & ne);

// n bytes that differ from tensor to tensor (by seed) and along the data,
// so that a test can tell which bytes a data pointer reaches.
bytes pattern(size_t n, uint8_t seed);

// One tensor description and its data; the fields left empty take the
// writer's defaults.
struct tensor_desc {
    std::string name;
    uint32_t type = VEXO_TYPE_F32;     // any number, for damaged files
    std::vector<uint64_t> ne;          // sizes written, innermost first
    std::optional<uint32_t> n_dims;    // written instead of ne.size()
    std::optional<uint64_t> offset;    // default: the next aligned place of the data section
    std::optional<bytes> data;         // default: pattern(tensor_nbytes(type, ne), index + 1);
                                       // empty: described only, no bytes in the data section
};

// A built file and where its parts begin.
struct file_image {
    bytes  data;
    size_t kv_begin    = 0; // first key/value pair (the header is 24 bytes)
    size_t infos_begin = 0; // first tensor description
    size_t infos_end   = 0; // end of the last description
    size_t data_offset = 0; // start of the data section
    std::vector<uint64_t> tensor_offsets; // the offset written in each description (0 for raw ones)
};

class writer {
public:
    // ---- header fields; the counts default to the real ones
    writer & magic(std::string m);    // 4 bytes "VEXF" by default; any length is written as given
    writer & version(uint32_t v);     // 3 by default
    writer & n_tensors(uint64_t n);
    writer & n_kv(uint64_t n);

    // A "general.alignment" pair of value a, and a as the padding of the layout.
    writer & alignment(uint32_t a);
    // The layout's padding alone (32 by default): where the data section
    // starts and how tensors are spaced in it. 0 or 1 pads nothing.
    writer & padding(size_t a);

    // ---- key/value pairs, in call order; a scalar's type follows its C++
    // type (vexf_type_of), text is a STRING
    template <typename T> writer & kv(std::string_view key, T value) {
        return kv_raw(key, vexf_type_of<T>(), encoder().put(value));
    }
    writer & kv(std::string_view key, std::string_view value) { return kv_raw(key, VEXF_TYPE_STRING, encoder().str(value)); }
    writer & kv(std::string_view key, const char * value) { return kv(key, std::string_view(value)); }
    writer & kv(std::string_view key, const std::string & value) { return kv(key, std::string_view(value)); }

    // An ARRAY of scalars or of strings.
    template <typename T> writer & kv_arr(std::string_view key, const std::vector<T> & values) {
        encoder e;
        e.u32(vexf_type_of<T>()).u64(values.size());
        for (const T & v : values) {
            e.put(v);
        }
        return kv_raw(key, VEXF_TYPE_ARRAY, e);
    }
    writer & kv_arr(std::string_view key, const std::vector<std::string> & values);

    // A pair whose type field and value bytes are written as given.
    writer & kv_raw(std::string_view key, uint32_t type, const bytes & value);
    // A whole pair (key, type, value) written as given.
    writer & raw_kv(const bytes & pair);

    // ---- tensor descriptions, in call order
    writer & tensor(std::string name, enum vexo_type type, std::vector<uint64_t> ne);
    writer & tensor(tensor_desc t);
    // A whole description written as given; it gets no data.
    writer & raw_tensor_info(const bytes & info);

    // ---- output
    file_image build() const;
    bytes to_bytes() const { return build().data; }
    void write(const std::string & path) const;

private:
    struct entry {
        bytes raw;                         // a description written as given
        std::optional<tensor_desc> tensor; // or a tensor laid out by build()
    };

    std::string magic_ = VEXO_FILE_MAGIC;
    uint32_t version_ = 3;
    std::optional<uint64_t> n_tensors_;
    std::optional<uint64_t> n_kv_;
    size_t padding_ = 32;

    std::vector<bytes> kv_;
    std::vector<entry> tensors_;
};

// Writes bytes to a path; false when the file cannot be written.
bool write_file(const std::string & path, const bytes & data);

// The bytes of a whole file; none when it cannot be read.
bytes read_file(const std::string & path);

} // namespace vexf_test
