// The tests' vexf writer: encodes the header, pairs and descriptions, lays
// out the data section and writes files.
#include "support/vexf-writer.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace vexf_test {

namespace {

// Tensors whose data would end beyond this are described but get no bytes,
// so that a test can point a description far outside the file without
// making it that large.
const uint64_t MAX_PLACED_END = uint64_t(1) << 28;

// Works for any step, not just powers of two: with a = 32, 70 becomes (70 + 31) / 32 * 32 = 96 and
// 64 stays 64. Steps 0 and 1 return x as is, which also avoids dividing by zero.
uint64_t round_up(uint64_t x, size_t a) {
    return a <= 1 ? x : (x + a - 1) / a * a;
}

} // namespace

// The type is a plain number because descriptions may carry invalid ones, so its range is checked
// before the cast to the enum and the library's lookups.
size_t tensor_nbytes(uint32_t type, const std::vector<uint64_t> & ne) {
    if (type >= VEXO_TYPE_COUNT) {
        return 0;
    }
    const enum vexo_type t = (enum vexo_type) type;
    const uint64_t blck = (uint64_t) vexo_blck_size(t);
    if (blck == 0) {
        return 0;
    }
    uint64_t n = 1;
    for (uint64_t d : ne) {
        // Tests for overflow before multiplying: for sizes {2^33, 2^33}, n = 2^33 exceeds
        // UINT64_MAX / 2^33 = 2^31 - 1, so the result is 0. A zero size skips the division and
        // makes the total 0.
        if (d != 0 && n > UINT64_MAX / d) {
            return 0;
        }
        n *= d;
    }
    if (n % blck != 0 || n / blck > SIZE_MAX / vexo_type_size(t)) {
        return 0;
    }
    return n / blck * vexo_type_size(t);
}

bytes pattern(size_t n, uint8_t seed) {
    bytes out(n);
    for (size_t i = 0; i < n; i++) {
        // The sum wraps modulo 256. i * 13 alone repeats every 256 bytes; i >> 8 shifts each such
        // run by one, so for seed 1 byte 0 is 37 and byte 256 is 38.
        out[i] = (uint8_t)(seed * 37 + i * 13 + (i >> 8));
    }
    return out;
}

writer & writer::magic(std::string m) {
    magic_ = std::move(m);
    return *this;
}

writer & writer::version(uint32_t v) {
    version_ = v;
    return *this;
}

// Changes only the count in the header; build() still writes every description that was added.
writer & writer::n_tensors(uint64_t n) {
    n_tensors_ = n;
    return *this;
}

writer & writer::n_kv(uint64_t n) {
    n_kv_ = n;
    return *this;
}

writer & writer::alignment(uint32_t a) {
    padding_ = a;
    // Adds a pair on each call. A later padding() changes the layout but leaves the pair's value
    // alone, so the two can be made to disagree.
    return kv("general.alignment", a);
}

writer & writer::padding(size_t a) {
    padding_ = a;
    return *this;
}

writer & writer::kv_arr(std::string_view key, const std::vector<std::string> & values) {
    encoder e;
    // The element type and count open the array's value; the ARRAY type itself is written ahead of
    // them by kv_raw().
    e.u32(VEXF_TYPE_STRING).u64(values.size());
    for (const std::string & v : values) {
        e.str(v);
    }
    return kv_raw(key, VEXF_TYPE_ARRAY, e);
}

writer & writer::kv_raw(std::string_view key, uint32_t type, const bytes & value) {
    // The temporary encoder converts to a reference to its own bytes, which is valid only until
    // this statement ends; raw_kv() copies them in time.
    return raw_kv(encoder().str(key).u32(type).raw(value));
}

writer & writer::raw_kv(const bytes & pair) {
    kv_.push_back(pair);
    return *this;
}

writer & writer::tensor(std::string name, enum vexo_type type, std::vector<uint64_t> ne) {
    tensor_desc t;
    t.name = std::move(name);
    t.type = type;
    t.ne   = std::move(ne);
    return tensor(std::move(t));
}

writer & writer::tensor(tensor_desc t) {
    entry p;
    p.tensor = std::move(t);
    tensors_.push_back(std::move(p));
    return *this;
}

writer & writer::raw_tensor_info(const bytes & info) {
    entry p;
    // The entry's tensor stays unset, which is how build() tells a raw description. It still
    // counts towards the default tensor count and takes an index, so it shifts the pattern seeds
    // of later tensors.
    p.raw = info;
    tensors_.push_back(std::move(p));
    return *this;
}

file_image writer::build() const {
    file_image img;

    // lay out the data section first: the descriptions carry the offsets
    struct placed {
        uint64_t offset;
        bytes    data;
        bool     in_section;
    };
    std::vector<placed> layout;
    uint64_t cursor       = 0;
    uint64_t section_size = 0;
    for (size_t i = 0; i < tensors_.size(); i++) {
        if (!tensors_[i].tensor) {
            // The placeholder keeps layout and tensors_ index for index, as the description loop
            // below relies on.
            layout.push_back({ 0, {}, false });
            continue;
        }
        const tensor_desc & t = *tensors_[i].tensor;
        placed p;
        p.data   = t.data ? *t.data : pattern(tensor_nbytes(t.type, t.ne), (uint8_t)(i + 1));
        p.offset = t.offset ? *t.offset : cursor;
        // a tensor without bytes (given empty, or of a size the reader refuses)
        // is only described and leaves the section as it is
        p.in_section = !p.data.empty() && p.offset <= MAX_PLACED_END && p.data.size() <= MAX_PLACED_END - p.offset;
        if (p.in_section) {
            const uint64_t end = round_up(p.offset + p.data.size(), padding_);
            // The maximum keeps a low explicit offset from pulling later default offsets back over
            // placed data. With padding 32, a 40-byte tensor at 0 moves the cursor to 64; another
            // then put at 0 leaves it there.
            cursor       = std::max(cursor, end);
            section_size = std::max(section_size, end);
        }
        layout.push_back(std::move(p));
    }

    encoder e;
    e.raw(bytes(magic_.begin(), magic_.end()));
    e.u32(version_);
    e.u64(n_tensors_ ? *n_tensors_ : tensors_.size());
    e.u64(n_kv_ ? *n_kv_ : kv_.size());

    img.kv_begin = e.size();
    for (const bytes & pair : kv_) {
        e.raw(pair);
    }

    img.infos_begin = e.size();
    for (size_t i = 0; i < tensors_.size(); i++) {
        img.tensor_offsets.push_back(layout[i].offset);
        if (!tensors_[i].tensor) {
            e.raw(tensors_[i].raw);
            continue;
        }
        const tensor_desc & t = *tensors_[i].tensor;
        e.str(t.name);
        // An overriding n_dims changes this field alone; all of ne is still written after it.
        e.u32(t.n_dims ? *t.n_dims : (uint32_t) t.ne.size());
        for (uint64_t d : t.ne) {
            e.u64(d);
        }
        e.u32(t.type);
        e.u64(layout[i].offset);
    }
    img.infos_end = e.size();

    // Counted from the start of the file, whereas the descriptions' offsets count from here.
    // Descriptions ending at 100 with padding 32 give 128, after 28 zero bytes.
    img.data_offset = round_up(img.infos_end, padding_);
    e.zeros(img.data_offset - img.infos_end);

    bytes section(section_size, 0);
    for (const placed & p : layout) {
        if (p.in_section) {
            // Copies run in call order, so where explicit offsets overlap the later tensor's bytes
            // win; gaps stay zero.
            std::copy(p.data.begin(), p.data.end(), section.begin() + p.offset);
        }
    }
    e.raw(section);

    img.data = e.data();
    return img;
}

void writer::write(const std::string & path) const {
    if (!write_file(path, to_bytes())) {
        throw std::runtime_error("vexf_test::writer: cannot write " + path);
    }
}

bool write_file(const std::string & path, const bytes & data) {
    FILE * f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = data.empty() || fwrite(data.data(), 1, data.size(), f) == data.size();
    // The file is closed first, even after a short write, and a failed close counts as failure
    // because buffered bytes may reach the disk only then.
    return fclose(f) == 0 && ok;
}

bytes read_file(const std::string & path) {
    bytes data;
    FILE * f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        // A file that cannot be opened gives the same result as an empty one.
        return data;
    }
    uint8_t buf[65536];
    size_t  n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        data.insert(data.end(), buf, buf + n);
    }
    fclose(f);
    return data;
}

} // namespace vexf_test
