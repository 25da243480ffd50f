// The vexf container-file reader: header, typed key/value pairs, tensor
// descriptions and the aligned data section, parsed into a vexf_context and,
// on request, into a tensor context holding one tensor per description.
//
// Every refusal is written to stderr (not the log callback) and yields null.
// Beyond the format's own checks, every count and length taken from the file
// is bounded by the bytes the file still holds before anything is allocated,
// "general.alignment" must be a power of two of type u32, and every tensor's
// bytes must lie inside the file (and inside the data section when it is
// read), so that a damaged or hostile file can neither make the reader
// allocate memory it does not describe nor send a later reader of tensor data
// outside the file.
#include "vexo-cpp.h"
#include "vexo-impl.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_set>

#include <sys/stat.h>
#include <sys/types.h>

// ---- in-memory records ------------------------------------------------------

// A string of the file: its length and a heap copy of its bytes with a NUL
// appended. Plain data, so that string arrays can be handed out as arrays of
// these records; the record holding it frees the bytes.
struct vexf_str {
    uint64_t n;
    char *   data;
};

struct vexf_arr {
    enum vexf_type type; // element type, never ARRAY
    uint64_t       n;
    void *         data; // n elements; for strings n vexf_str records
};

struct vexf_kv {
    vexf_str       key;
    enum vexf_type type;
    union {
        uint8_t  uint8;
        int8_t   int8;
        uint16_t uint16;
        int16_t  int16;
        uint32_t uint32;
        int32_t  int32;
        float    float32;
        uint64_t uint64;
        int64_t  int64;
        double   float64;
        bool     bool_; // the file's byte may be any value: read it through uint8
        vexf_str str;
        vexf_arr arr;
    } value;

    vexf_kv() = default;
    vexf_kv(const vexf_kv &) = delete;
    vexf_kv & operator=(const vexf_kv &) = delete;

    ~vexf_kv() {
        free(key.data);
        if (type == VEXF_TYPE_STRING) {
            free(value.str.data);
        } else if (type == VEXF_TYPE_ARRAY) {
            if (value.arr.type == VEXF_TYPE_STRING && value.arr.data != nullptr) {
                vexf_str * elems = (vexf_str *) value.arr.data;
                for (uint64_t i = 0; i < value.arr.n; i++) {
                    free(elems[i].data);
                }
            }
            free(value.arr.data);
        }
    }
};

struct vexf_tensor_info {
    vexf_str       name;
    uint32_t       n_dims;
    uint64_t       ne[VEXO_MAX_DIMS]; // absent dimensions are 1
    enum vexo_type type;
    uint64_t       offset; // from the start of the data section

    // for a writer; reading leaves them empty
    const void * data;
    size_t       size;

    vexf_tensor_info() = default;
    vexf_tensor_info(const vexf_tensor_info &) = delete;
    vexf_tensor_info & operator=(const vexf_tensor_info &) = delete;

    ~vexf_tensor_info() { free(name.data); }
};

// a string array is handed out as an array of 16-byte records, and the
// header's n_kv limit counts 48 bytes per pair
static_assert(sizeof(vexf_str) == 16, "vexf_str size");
static_assert(sizeof(vexf_kv) == 48, "vexf_kv size");

struct vexf_header {
    char     magic[4];
    uint32_t version;
    uint64_t n_tensors;
    uint64_t n_kv;
};

struct vexf_context {
    vexf_header header;

    std::unique_ptr<vexf_kv[]>          kv;    // header.n_kv pairs
    std::unique_ptr<vexf_tensor_info[]> infos; // header.n_tensors descriptions

    size_t alignment;
    size_t offset; // file offset of the data section
    size_t size;   // size of the data section

    void * data; // the data blob inside the tensor context when it was read
};

// ---- reading ----------------------------------------------------------------

namespace {

// Messages of vexf_init_from_file are printed by its helpers too.
const char VEXF_READER[] = "vexf_init_from_file";

const size_t VEXF_DEFAULT_ALIGNMENT = 32;
const char   VEXF_KEY_ALIGNMENT[]   = "general.alignment";

// The smallest encodings of a pair (empty key, type, one-byte value) and of
// a tensor description (empty name, n_dims 0, type, offset): a count larger
// than the remaining bytes divided by these cannot be genuine.
const size_t VEXF_MIN_KV_SIZE          = 8 + 4 + 1;
const size_t VEXF_MIN_TENSOR_INFO_SIZE = 8 + 4 + 4 + 8;

// Encoded size of a fixed-size value; 0 for STRING and ARRAY.
const size_t VEXF_TYPE_SIZE[VEXF_TYPE_COUNT] = {
    1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8,
};

const char * const VEXF_TYPE_NAME[VEXF_TYPE_COUNT] = {
    "u8", "i8", "u16", "i16", "u32", "i32", "f32", "bool", "str", "arr", "u64", "i64", "f64",
};

struct file_closer {
    void operator()(FILE * file) const { fclose(file); }
};
typedef std::unique_ptr<FILE, file_closer> file_ptr;

// The file being read with its size and the position counter, which grows by
// the bytes each read actually delivered.
struct vexf_reader {
    FILE * file;
    size_t file_size;
    size_t offset = 0;

    bool read(void * dst, size_t n) {
        const size_t got = fread(dst, 1, n, file);
        offset += got;
        return got == n;
    }

    template <typename T> bool read(T & value) { return read(&value, sizeof(value)); }

    size_t remaining() const { return offset < file_size ? file_size - offset : 0; }
};

// A stage either succeeds, fails with its stage message, or refuses the
// file with a message of its own.
enum class vexf_step { ok, stage_failed, refused };

template <typename T> std::unique_ptr<T[]> vexf_new_records(size_t n) {
    // value-initialised: the records' fields start zero
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]());
}

bool vexf_fread_str(vexf_reader & reader, vexf_str * out) {
    out->n    = 0;
    out->data = nullptr;

    uint64_t n = 0;
    if (!reader.read(n)) {
        return false;
    }
    if (n == UINT64_MAX) {
        fprintf(stderr, "%s: invalid string length (%" PRIu64 ")\n", __func__, n);
        return false;
    }
    // the bytes must be in the file: a length taken from it sizes nothing more
    if (n > reader.remaining()) {
        fprintf(stderr, "%s: string length (%" PRIu64 ") exceeds the %zu bytes remaining in the file\n",
                __func__, n, reader.remaining());
        return false;
    }
    char * data = (char *) calloc(n + 1, 1);
    if (data == nullptr) {
        fprintf(stderr, "%s: failed to allocate memory for string of length %" PRIu64 "\n", __func__, n);
        return false;
    }
    out->n    = n;
    out->data = data;
    return reader.read(data, n);
}

vexf_step vexf_read_array(vexf_reader & reader, vexf_arr & arr) {
    uint32_t type = 0;
    uint64_t n    = 0;
    if (!reader.read(type) || !reader.read(n)) {
        return vexf_step::stage_failed;
    }
    if (type == VEXF_TYPE_ARRAY || type >= VEXF_TYPE_COUNT) {
        fprintf(stderr, "%s: invalid array type %d\n", VEXF_READER, (int) type);
        return vexf_step::stage_failed;
    }
    const enum vexf_type elem_type = (enum vexf_type) type;
    const bool   is_str      = elem_type == VEXF_TYPE_STRING;
    const size_t mem_size    = is_str ? sizeof(vexf_str) : VEXF_TYPE_SIZE[elem_type];
    const size_t min_encoded = is_str ? sizeof(uint64_t) : VEXF_TYPE_SIZE[elem_type];

    if (n >= SIZE_MAX / mem_size) {
        fprintf(stderr, "%s: array size is too large (%" PRIu64 ")\n", VEXF_READER, n);
        return vexf_step::refused;
    }
    if (n > reader.remaining() / min_encoded) {
        fprintf(stderr, "%s: array of %" PRIu64 " %s elements exceeds the %zu bytes remaining in the file\n",
                VEXF_READER, n, VEXF_TYPE_NAME[elem_type], reader.remaining());
        return vexf_step::stage_failed;
    }
    // one byte at least, so that an empty array is not taken for a failure
    void * data = calloc(std::max<size_t>(n*mem_size, 1), 1);
    if (data == nullptr) {
        fprintf(stderr, "%s: failed to allocate memory for array\n", VEXF_READER);
        return vexf_step::refused;
    }
    arr.type = elem_type;
    arr.n    = n;
    arr.data = data;

    if (is_str) {
        vexf_str * elems = (vexf_str *) data;
        for (uint64_t i = 0; i < n; i++) {
            if (!vexf_fread_str(reader, &elems[i])) {
                return vexf_step::stage_failed;
            }
        }
        return vexf_step::ok;
    }
    return reader.read(data, n*mem_size) ? vexf_step::ok : vexf_step::stage_failed;
}

vexf_step vexf_read_kv(vexf_reader & reader, vexf_kv & kv) {
    uint32_t type = 0;
    if (!vexf_fread_str(reader, &kv.key) || !reader.read(type)) {
        return vexf_step::stage_failed;
    }
    if (type >= VEXF_TYPE_COUNT) {
        fprintf(stderr, "%s: invalid type %d\n", VEXF_READER, (int) type);
        return vexf_step::stage_failed;
    }
    // the type is set before the value is read, so that the record frees
    // whatever part of the value arrived
    kv.type = (enum vexf_type) type;
    switch (kv.type) {
        case VEXF_TYPE_STRING:
            return vexf_fread_str(reader, &kv.value.str) ? vexf_step::ok : vexf_step::stage_failed;
        case VEXF_TYPE_ARRAY:
            return vexf_read_array(reader, kv.value.arr);
        default:
            return reader.read(&kv.value, VEXF_TYPE_SIZE[kv.type]) ? vexf_step::ok : vexf_step::stage_failed;
    }
}

// Checks a description read in full; type is the raw number from the file.
bool vexf_tensor_info_sanitize(const vexf_tensor_info & info, uint32_t type) {
    if (type >= VEXO_TYPE_COUNT) {
        fprintf(stderr, "%s: invalid type (%d)\n", __func__, (int) type);
        return false;
    }
    if (info.name.n >= VEXO_MAX_NAME) {
        fprintf(stderr, "%s: tensor '%s' name is too long\n", __func__, info.name.data);
        return false;
    }
    for (uint32_t i = 0; i < info.n_dims; i++) {
        if (info.ne[i] == 0) {
            fprintf(stderr, "%s: invalid number of elements (%" PRIu64 ")\n", __func__, info.ne[i]);
            return false;
        }
    }
    // every size and the element count stay below 2^63, so they fit the
    // signed sizes of a tensor
    const uint64_t max = INT64_MAX;
    const uint64_t * ne = info.ne;
    if (max/ne[1] <= ne[0]) {
        fprintf(stderr, "%s: invalid number of elements (%" PRIu64 ")\n", __func__, ne[1]);
        return false;
    }
    if (max/ne[2] <= ne[0]*ne[1]) {
        fprintf(stderr, "%s: invalid number of elements (%" PRIu64 ")\n", __func__, ne[2]);
        return false;
    }
    if (max/ne[3] <= ne[0]*ne[1]*ne[2]) {
        fprintf(stderr, "%s: invalid number of elements (%" PRIu64 ")\n", __func__, ne[3]);
        return false;
    }
    return true;
}

bool vexf_read_tensor_info(vexf_reader & reader, vexf_tensor_info & info) {
    for (uint64_t & ne : info.ne) {
        ne = 1;
    }
    if (!vexf_fread_str(reader, &info.name) || !reader.read(info.n_dims)) {
        return false;
    }
    if (info.n_dims > VEXO_MAX_DIMS) {
        return false;
    }
    for (uint32_t i = 0; i < info.n_dims; i++) {
        if (!reader.read(info.ne[i])) {
            return false;
        }
    }
    uint32_t type = 0;
    if (!reader.read(type) || !reader.read(info.offset)) {
        return false;
    }
    if (!vexf_tensor_info_sanitize(info, type)) {
        return false;
    }
    info.type = (enum vexo_type) type;
    return true;
}

int64_t vexf_tensor_nelements(const vexf_tensor_info & info) {
    // below 2^63 after vexf_tensor_info_sanitize
    return (int64_t)(info.ne[0]*info.ne[1]*info.ne[2]*info.ne[3]);
}

// Bytes of a description's data; SIZE_MAX when they would not fit a size_t,
// which no file can hold. The type has a block size and the element count is
// a multiple of it.
size_t vexf_tensor_nbytes(const vexf_tensor_info & info) {
    const int64_t ne = vexf_tensor_nelements(info);
    if ((uint64_t) ne > SIZE_MAX / vexo_type_size(info.type)) {
        return SIZE_MAX;
    }
    return vexo_row_size(info.type, ne);
}

// Whether [offset, offset + size) lies inside [0, limit).
bool vexf_within(uint64_t offset, size_t size, size_t limit) {
    return offset <= limit && size <= limit - offset;
}

size_t vexf_file_size(FILE * file) {
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || st.st_size < 0) {
        return 0;
    }
    return (size_t) st.st_size;
}

// The alignment of the data section: the first "general.alignment" pair, or
// the default. 0 after a message when the pair is unusable.
size_t vexf_read_alignment(const vexf_context & ctx) {
    const int key_id = vexf_find_key(&ctx, VEXF_KEY_ALIGNMENT);
    if (key_id < 0) {
        return VEXF_DEFAULT_ALIGNMENT;
    }
    const vexf_kv & kv = ctx.kv[key_id];
    if (kv.type != VEXF_TYPE_UINT32) {
        fprintf(stderr, "%s: %s must be of type %s, not %s\n", VEXF_READER, VEXF_KEY_ALIGNMENT,
                VEXF_TYPE_NAME[VEXF_TYPE_UINT32], VEXF_TYPE_NAME[kv.type]);
        return 0;
    }
    // the data offset is rounded with a mask, which needs a power of two
    const uint32_t alignment = kv.value.uint32;
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        fprintf(stderr, "%s: alignment %u is not a power of 2\n", VEXF_READER, alignment);
        return 0;
    }
    return alignment;
}

// The bytes of the file from the data offset on; without tensors the data
// offset may lie past the end of the file.
size_t vexf_file_data_size(const vexf_context & ctx, size_t file_size) {
    return file_size > ctx.offset ? file_size - ctx.offset : 0;
}

// Sizes the data section and checks that every tensor's bytes lie in the file.
bool vexf_size_data_section(vexf_context & ctx, size_t file_size) {
    const size_t file_data = vexf_file_data_size(ctx, file_size);

    ctx.size = 0;
    for (uint64_t i = 0; i < ctx.header.n_tensors; i++) {
        const vexf_tensor_info & info = ctx.infos[i];
        const int64_t blck_size = vexo_blck_size(info.type);
        if (blck_size == 0) {
            // a removed type slot, whose name tells the user what to do
            fprintf(stderr, "%s: tensor '%s' of type %d: %s\n", VEXF_READER, info.name.data, (int) info.type,
                    vexo_type_name(info.type));
            return false;
        }
        const int64_t ne = vexf_tensor_nelements(info);
        if (ne % blck_size != 0) {
            fprintf(stderr,
                    "%s: tensor '%s' of type %d (%s) number of elements (%" PRId64
                    ") is not a multiple of block size (%" PRId64 ")\n",
                    VEXF_READER, info.name.data, (int) info.type, vexo_type_name(info.type), ne, blck_size);
            return false;
        }
        const size_t nbytes = vexf_tensor_nbytes(info);
        // whoever reads the data later reads it at this offset of the file
        if (!vexf_within(info.offset, nbytes, file_data)) {
            fprintf(stderr,
                    "%s: tensor '%s' data is not within the file bounds (offset %" PRIu64
                    ", size %zu, file data size %zu)\n",
                    VEXF_READER, info.name.data, info.offset, nbytes, file_data);
            return false;
        }
        // nbytes is at most the file size here; the sum saturates rather than
        // wraps, and a saturated size is refused when the section is read
        const size_t padded = VEXO_PAD(nbytes, ctx.alignment);
        if (__builtin_add_overflow(ctx.size, padded, &ctx.size)) {
            ctx.size = SIZE_MAX;
        }
    }
    return true;
}

// Before the data section is read: every tensor must lie inside it, since
// its data pointer will point into the blob.
bool vexf_check_data_section(const vexf_context & ctx) {
    for (uint64_t i = 0; i < ctx.header.n_tensors; i++) {
        const vexf_tensor_info & info = ctx.infos[i];
        const size_t nbytes = vexf_tensor_nbytes(info);
        if (!vexf_within(info.offset, nbytes, ctx.size)) {
            fprintf(stderr,
                    "%s: tensor '%s' data is not within the data section (offset %" PRIu64
                    ", size %zu, data size %zu)\n",
                    VEXF_READER, info.name.data, info.offset, nbytes, ctx.size);
            return false;
        }
    }
    return true;
}

// The tensor context: one tensor per description in file order and, when the
// data is read, the whole data section as one I8 tensor in front of them.
vexo_context_ptr vexf_make_tensors(vexf_context & ctx, vexf_reader & reader, bool no_alloc) {
    const auto read_failed = [] {
        fprintf(stderr, "%s: failed to read tensor data\n", VEXF_READER);
        return vexo_context_ptr();
    };
    // a section larger than the file would be allocated only for its one
    // read to come up short
    if (!no_alloc && ctx.size > vexf_file_data_size(ctx, reader.file_size)) {
        return read_failed();
    }

    const uint64_t n_tensors = ctx.header.n_tensors;
    const size_t   overhead  = vexo_tensor_overhead();

    vexo_init_params params;
    params.mem_size   = no_alloc ? n_tensors*overhead : (n_tensors + 1)*overhead + ctx.size;
    params.mem_buffer = nullptr;
    params.no_alloc   = no_alloc;

    vexo_context_ptr ctx_data(vexo_init(params));
    if (!ctx_data) {
        fprintf(stderr, "%s: failed to initialize context\n", VEXF_READER);
        return nullptr;
    }

    if (!no_alloc) {
        vexo_tensor * blob = vexo_new_tensor_1d(ctx_data.get(), VEXO_TYPE_I8, (int64_t) ctx.size);
        const bool ok = fseeko(reader.file, (off_t) ctx.offset, SEEK_SET) == 0 &&
                        (ctx.size == 0 || fread(blob->data, 1, ctx.size, reader.file) == ctx.size);
        if (!ok) {
            return read_failed();
        }
        ctx.data = blob->data;
    }

    vexo_set_no_alloc(ctx_data.get(), true);
    for (uint64_t i = 0; i < n_tensors; i++) {
        const vexf_tensor_info & info = ctx.infos[i];

        int64_t ne[VEXO_MAX_DIMS];
        for (int j = 0; j < VEXO_MAX_DIMS; j++) {
            ne[j] = (int64_t) info.ne[j];
        }
        // a description of no dimensions is a single element; tensors have at
        // least one dimension, and absent ones are 1 either way
        const int n_dims = std::max<int>((int) info.n_dims, 1);

        vexo_tensor * cur = vexo_new_tensor(ctx_data.get(), info.type, n_dims, ne);
        if (cur == nullptr) {
            fprintf(stderr, "%s: failed to read the tensor data\n", VEXF_READER);
            return nullptr;
        }
        vexo_set_name(cur, info.name.data);
        if (!no_alloc) {
            cur->data = (char *) ctx.data + info.offset;
        }
    }
    vexo_set_no_alloc(ctx_data.get(), no_alloc);
    return ctx_data;
}

} // namespace

struct vexf_context * vexf_init_from_file(const char * fname, struct vexf_init_params params) {
    file_ptr file(vexo_fopen(fname, "rb"));
    if (!file) {
        fprintf(stderr, "%s: failed to open '%s': '%s'\n", VEXF_READER, fname, strerror(errno));
        return nullptr;
    }
    vexf_reader reader;
    reader.file      = file.get();
    reader.file_size = vexf_file_size(file.get());

    {
        char magic[4] = { 0, 0, 0, 0 };
        // a short read leaves zeroes, which never match
        reader.read(magic, sizeof(magic));
        if (memcmp(magic, VEXO_FILE_MAGIC, sizeof(magic)) != 0) {
            fprintf(stderr, "%s: invalid magic characters '%c%c%c%c'\n", VEXF_READER, magic[0], magic[1], magic[2],
                    magic[3]);
            return nullptr;
        }
    }

    std::unique_ptr<vexf_context> ctx(new (std::nothrow) vexf_context());
    if (!ctx) {
        fprintf(stderr, "%s: failed to allocate memory for context\n", VEXF_READER);
        return nullptr;
    }
    memcpy(ctx->header.magic, VEXO_FILE_MAGIC, sizeof(ctx->header.magic));

    // ---- header
    {
        vexf_header & header = ctx->header;
        const bool ok = reader.read(header.version) && reader.read(header.n_tensors) && reader.read(header.n_kv);

        if (header.version == 1) {
            fprintf(stderr, "%s: VEXFv1 is no longer supported. please use a more up-to-date version\n", VEXF_READER);
            return nullptr;
        }
        // n_tensors × vexo_tensor_overhead () and n_kv in-memory pairs stay below 2^63
        const bool too_many = header.n_tensors >= INT64_MAX / vexo_tensor_overhead() ||
                              header.n_kv >= INT64_MAX / sizeof(vexf_kv);
        if (!ok || too_many) {
            fprintf(stderr, "%s: failed to read header\n", VEXF_READER);
            return nullptr;
        }
        // checked before the pairs are allocated, as n_tensors is before the descriptions
        if (header.n_kv > reader.remaining() / VEXF_MIN_KV_SIZE) {
            fprintf(stderr,
                    "%s: header claims %" PRIu64 " key-value pairs, more than the %zu bytes after it can hold\n",
                    VEXF_READER, header.n_kv, reader.remaining());
            return nullptr;
        }
    }

    // ---- key/value pairs
    ctx->kv = vexf_new_records<vexf_kv>(ctx->header.n_kv);
    if (!ctx->kv) {
        fprintf(stderr, "%s: failed to allocate memory for kv pairs\n", VEXF_READER);
        return nullptr;
    }
    for (uint64_t i = 0; i < ctx->header.n_kv; i++) {
        const vexf_step step = vexf_read_kv(reader, ctx->kv[i]);
        if (step == vexf_step::refused) {
            return nullptr;
        }
        if (step == vexf_step::stage_failed) {
            fprintf(stderr, "%s: failed to read key-value pairs\n", VEXF_READER);
            return nullptr;
        }
    }

    // ---- tensor descriptions
    if (ctx->header.n_tensors > 0) {
        if (ctx->header.n_tensors > reader.remaining() / VEXF_MIN_TENSOR_INFO_SIZE) {
            fprintf(stderr,
                    "%s: header claims %" PRIu64 " tensors, more than the %zu bytes after the key-value pairs can hold\n",
                    VEXF_READER, ctx->header.n_tensors, reader.remaining());
            return nullptr;
        }
        ctx->infos = vexf_new_records<vexf_tensor_info>(ctx->header.n_tensors);
        if (!ctx->infos) {
            fprintf(stderr, "%s: failed to allocate memory for tensor infos\n", VEXF_READER);
            return nullptr;
        }
        // names as C strings, the way vexf_find_tensor compares them
        std::unordered_set<std::string_view> names;
        for (uint64_t i = 0; i < ctx->header.n_tensors; i++) {
            vexf_tensor_info & info = ctx->infos[i];
            bool ok = vexf_read_tensor_info(reader, info);
            if (ok && !names.insert(std::string_view(info.name.data)).second) {
                fprintf(stderr, "%s: duplicated tensor name %s\n", VEXF_READER, info.name.data);
                ok = false;
            }
            if (!ok) {
                fprintf(stderr, "%s: failed to read tensor info\n", VEXF_READER);
                return nullptr;
            }
        }
    }

    // ---- data section
    ctx->alignment = vexf_read_alignment(*ctx);
    if (ctx->alignment == 0) {
        return nullptr;
    }
    ctx->offset = VEXO_PAD(reader.offset, ctx->alignment);

    if (!vexf_size_data_section(*ctx, reader.file_size)) {
        return nullptr;
    }
    if (params.ctx == nullptr) {
        return ctx.release();
    }

    // from here on a failure leaves the caller's tensor context null
    if (!params.no_alloc && !vexf_check_data_section(*ctx)) {
        *params.ctx = nullptr;
        return nullptr;
    }
    vexo_context_ptr ctx_data = vexf_make_tensors(*ctx, reader, params.no_alloc);
    *params.ctx = ctx_data.release();
    if (*params.ctx == nullptr) {
        return nullptr;
    }
    return ctx.release();
}

void vexf_free(struct vexf_context * ctx) {
    // the tensor context belongs to the caller
    delete ctx;
}

// ---- accessors ---------------------------------------------------------------

const char * vexf_type_name(enum vexf_type type) {
    return VEXF_TYPE_NAME[type];
}

int vexf_get_version(const struct vexf_context * ctx) {
    return (int) ctx->header.version;
}

size_t vexf_get_data_offset(const struct vexf_context * ctx) {
    return ctx->offset;
}

int vexf_get_n_kv(const struct vexf_context * ctx) {
    return (int) ctx->header.n_kv;
}

int vexf_get_n_tensors(const struct vexf_context * ctx) {
    return (int) ctx->header.n_tensors;
}

int vexf_find_key(const struct vexf_context * ctx, const char * key) {
    const int n_kv = vexf_get_n_kv(ctx);
    for (int i = 0; i < n_kv; i++) {
        if (strcmp(key, ctx->kv[i].key.data) == 0) {
            return i;
        }
    }
    return -1;
}

const char * vexf_get_key(const struct vexf_context * ctx, int key_id) {
    VEXO_ASSERT(key_id >= 0 && key_id < vexf_get_n_kv(ctx));
    return ctx->kv[key_id].key.data;
}

enum vexf_type vexf_get_kv_type(const struct vexf_context * ctx, int key_id) {
    VEXO_ASSERT(key_id >= 0 && key_id < vexf_get_n_kv(ctx));
    return ctx->kv[key_id].type;
}

enum vexf_type vexf_get_arr_type(const struct vexf_context * ctx, int key_id) {
    VEXO_ASSERT(key_id >= 0 && key_id < vexf_get_n_kv(ctx));
    VEXO_ASSERT(ctx->kv[key_id].type == VEXF_TYPE_ARRAY);
    return ctx->kv[key_id].value.arr.type;
}

int vexf_get_arr_n(const struct vexf_context * ctx, int key_id) {
    VEXO_ASSERT(key_id >= 0 && key_id < vexf_get_n_kv(ctx));
    VEXO_ASSERT(ctx->kv[key_id].type == VEXF_TYPE_ARRAY);
    return (int) ctx->kv[key_id].value.arr.n;
}

const void * vexf_get_arr_data(const struct vexf_context * ctx, int key_id) {
    VEXO_ASSERT(key_id >= 0 && key_id < vexf_get_n_kv(ctx));
    VEXO_ASSERT(ctx->kv[key_id].type == VEXF_TYPE_ARRAY);
    return ctx->kv[key_id].value.arr.data;
}

const char * vexf_get_arr_str(const struct vexf_context * ctx, int key_id, int i) {
    VEXO_ASSERT(key_id >= 0 && key_id < vexf_get_n_kv(ctx));
    VEXO_ASSERT(ctx->kv[key_id].type == VEXF_TYPE_ARRAY);
    // the caller ensures a string array and i below its count
    return ((const vexf_str *) ctx->kv[key_id].value.arr.data)[i].data;
}

uint16_t vexf_get_val_u16(const struct vexf_context * ctx, int key_id) {
    VEXO_ASSERT(key_id >= 0 && key_id < vexf_get_n_kv(ctx));
    VEXO_ASSERT(ctx->kv[key_id].type == VEXF_TYPE_UINT16);
    return ctx->kv[key_id].value.uint16;
}

uint32_t vexf_get_val_u32(const struct vexf_context * ctx, int key_id) {
    VEXO_ASSERT(key_id >= 0 && key_id < vexf_get_n_kv(ctx));
    VEXO_ASSERT(ctx->kv[key_id].type == VEXF_TYPE_UINT32);
    return ctx->kv[key_id].value.uint32;
}

int32_t vexf_get_val_i32(const struct vexf_context * ctx, int key_id) {
    VEXO_ASSERT(key_id >= 0 && key_id < vexf_get_n_kv(ctx));
    VEXO_ASSERT(ctx->kv[key_id].type == VEXF_TYPE_INT32);
    return ctx->kv[key_id].value.int32;
}

float vexf_get_val_f32(const struct vexf_context * ctx, int key_id) {
    VEXO_ASSERT(key_id >= 0 && key_id < vexf_get_n_kv(ctx));
    VEXO_ASSERT(ctx->kv[key_id].type == VEXF_TYPE_FLOAT32);
    return ctx->kv[key_id].value.float32;
}

bool vexf_get_val_bool(const struct vexf_context * ctx, int key_id) {
    VEXO_ASSERT(key_id >= 0 && key_id < vexf_get_n_kv(ctx));
    VEXO_ASSERT(ctx->kv[key_id].type == VEXF_TYPE_BOOL);
    return ctx->kv[key_id].value.uint8 != 0;
}

const char * vexf_get_val_str(const struct vexf_context * ctx, int key_id) {
    VEXO_ASSERT(key_id >= 0 && key_id < vexf_get_n_kv(ctx));
    VEXO_ASSERT(ctx->kv[key_id].type == VEXF_TYPE_STRING);
    return ctx->kv[key_id].value.str.data;
}

const void * vexf_get_val_data(const struct vexf_context * ctx, int key_id) {
    VEXO_ASSERT(key_id >= 0 && key_id < vexf_get_n_kv(ctx));
    VEXO_ASSERT(ctx->kv[key_id].type != VEXF_TYPE_ARRAY);
    VEXO_ASSERT(ctx->kv[key_id].type != VEXF_TYPE_STRING);
    return &ctx->kv[key_id].value;
}

int vexf_find_tensor(const struct vexf_context * ctx, const char * name) {
    const int n_tensors = vexf_get_n_tensors(ctx);
    for (int i = 0; i < n_tensors; i++) {
        if (strcmp(name, ctx->infos[i].name.data) == 0) {
            return i;
        }
    }
    return -1;
}

size_t vexf_get_tensor_offset(const struct vexf_context * ctx, int i) {
    VEXO_ASSERT(i >= 0 && i < vexf_get_n_tensors(ctx));
    return ctx->infos[i].offset;
}

const char * vexf_get_tensor_name(const struct vexf_context * ctx, int i) {
    VEXO_ASSERT(i >= 0 && i < vexf_get_n_tensors(ctx));
    return ctx->infos[i].name.data;
}
