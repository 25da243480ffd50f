// The vexf reader: the exact refusal messages for damaged files, values and
// tensors read back from valid files in every mode, the data section's
// offset and size, and the accessors' assertions.
#include "support/temp-files.h"
#include "support/vexf-writer.h"
#include "vexo/test-core.h"
#include "vexo-cpp.h"
#include "vexo-impl.h"
#include "vexo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using vexo_test::assert_regex;

using vexf_test::bytes;
using vexf_test::encoder;
using vexf_test::tensor_desc;
using vexf_test::writer;

// The tests compare the whole of stderr, so these prefixes fix which function reports a problem as
// well as the wording. A refusal found in a helper reads as two messages in order: the helper's
// detail under S or F, then the closing line of vexf_init_from_file under R.
const std::string R = "vexf_init_from_file: ";
const std::string S = "vexf_tensor_info_sanitize: ";
const std::string F = "vexf_fread_str: ";

// The three ways a caller reads a file.
enum class mode { no_tensors, metadata, data };
const mode ALL_MODES[] = { mode::no_tensors, mode::metadata, mode::data };

const char * mode_name(mode m) {
    return m == mode::no_tensors ? "without tensor context" : m == mode::metadata ? "no_alloc" : "with data";
}

// Owns both results of a read, so a test can leave early through an ASSERT without leaking.
// Members are destroyed in reverse order: the tensor context goes before the vexf context.
struct loaded {
    vexf_context_ptr ctx;
    vexo_context_ptr tensors;
    std::string      err; // what the reader wrote to stderr
};

// Reads a file the way a caller in the given mode would. With no_tensors the reader gets a null
// params.ctx and the local pointer stays null, so out.tensors is null even after a successful
// read.
loaded load_path(const char * path, mode m) {
    loaded out;
    vexo_context * tensors = nullptr;
    vexf_init_params params;
    // True for no_tensors as well as for metadata; data is the one mode that asks for the tensors'
    // bytes.
    params.no_alloc = m != mode::data;
    params.ctx      = m == mode::no_tensors ? nullptr : &tensors;

    // The capture spans just the reader call, so err holds the reader's output and nothing else.
    // googletest allows one stderr capture at a time, so load_path must not be called while
    // another is active.
    testing::internal::CaptureStderr();
    out.ctx.reset(vexf_init_from_file(path, params));
    out.err = testing::internal::GetCapturedStderr();
    // The reader hands the tensor context back through the plain pointer, so ownership can be
    // taken only after the call has returned.
    out.tensors.reset(tensors);
    return out;
}

// The temporary file object lives until the result has been built and is gone when the caller
// looks at it, so the tests inspect contexts that outlive their file object.
loaded load(const bytes & data, mode m) {
    test_support::temp_file file(data);
    return load_path(file.c_str(), m);
}

// ---- refusals ------------------------------------------------------------

struct refusal {
    // The file is a function, not bytes, so building the table builds no images; the test makes
    // each one when it reaches the case. The err text is the complete expected output, newlines
    // included.
    const char *          name;
    std::function<bytes()> file;
    std::string           err;
};

// Keeps the first n bytes. The header takes 24 bytes, so n = 20 leaves half of the eight-byte
// n_kv, and 24 + 8 + 5 keeps the header, a key's length and five characters of the key. An n
// beyond the size would append zero bytes instead of cutting.
bytes cut(bytes b, size_t n) {
    b.resize(n);
    return b;
}

// Fields not set here keep the defaults of tensor_desc. Cases that need an odd n_dims, offset or
// data set those on the returned value.
tensor_desc desc(std::string name, uint32_t type, std::vector<uint64_t> ne) {
    tensor_desc t;
    t.name = std::move(name);
    t.type = type;
    t.ne   = std::move(ne);
    return t;
}

// Describes a tensor without adding its bytes, so the description can claim data the file does not
// hold. With "a" of 32 bytes before it, a "b" at offset 32 starts exactly where the data ends, and
// the file data size in the message stays 32.
tensor_desc described_only(std::string name, uint32_t type, std::vector<uint64_t> ne, uint64_t offset) {
    tensor_desc t = desc(std::move(name), type, std::move(ne));
    t.offset = offset;
    t.data   = bytes();
    return t;
}

// Cases that count remaining bytes use padding(1), so no filler adds to the count. One pair with
// an empty key and a u8 value takes 8 + 4 + 1 = 13 bytes. One description of "a" takes 8 + 1 + 4 +
// 8 + 4 + 8 = 33, and its data 4 more, which gives 37. Three u32 elements need 12 bytes where 8
// remain; two strings need at least 16 for their lengths where 10 remain.
const std::vector<refusal> & refusals() {
    // Several cases sit where 64-bit arithmetic wraps. Offset 2^64 - 16 plus size 32 wraps to 16,
    // which a plain sum would accept as inside 32 bytes of data. Sizes 2, 2, 2 and 2^61 multiply
    // to 2^64, which wraps to 0. The message for an element count shows the dimension at which the
    // product became too large, not the product: 2^31 for 2^32 x 2^31.
    static const std::vector<refusal> cases = {
        // header
        { "magic VEXG", [] { return writer().magic("VEXG").to_bytes(); },
          R + "invalid magic characters 'VEXG'\n" },
        { "empty file", [] { return bytes(); },
          R + "invalid magic characters '" + std::string(4, '\0') + "'\n" },
        { "file of two bytes", [] { return bytes{ 'V', 'E' }; },
          R + "invalid magic characters 'VE" + std::string(2, '\0') + "'\n" },
        { "version 1", [] { return writer().version(1).to_bytes(); },
          R + "VEXFv1 is no longer supported. please use a more up-to-date version\n" },
        { "version 1 with the header cut after it", [] { return cut(writer().version(1).to_bytes(), 8); },
          R + "VEXFv1 is no longer supported. please use a more up-to-date version\n" },
        { "header cut inside n_kv", [] { return cut(writer().to_bytes(), 20); },
          R + "failed to read header\n" },
        { "n_tensors at the overhead limit", [] { return writer().n_tensors(INT64_MAX / 368).to_bytes(); },
          R + "failed to read header\n" },
        { "n_kv at the in-memory pair limit", [] { return writer().n_kv(INT64_MAX / 48).to_bytes(); },
          R + "failed to read header\n" },
        { "n_kv beyond what the file holds", [] { return writer().padding(1).n_kv(2).kv("", uint8_t(7)).to_bytes(); },
          R + "header claims 2 key-value pairs, more than the 13 bytes after it can hold\n" },
        { "n_tensors beyond what the file holds",
          [] { return writer().padding(1).n_tensors(2).tensor("a", VEXO_TYPE_F32, { 1 }).to_bytes(); },
          R + "header claims 2 tensors, more than the 37 bytes after the key-value pairs can hold\n" },

        // key/value pairs
        { "value type 13", [] { return writer().kv_raw("k", 13, {}).to_bytes(); },
          R + "invalid type 13\n" + R + "failed to read key-value pairs\n" },
        { "array of arrays", [] { return writer().kv_raw("k", VEXF_TYPE_ARRAY, encoder().u32(VEXF_TYPE_ARRAY).u64(0)).to_bytes(); },
          R + "invalid array type 9\n" + R + "failed to read key-value pairs\n" },
        { "array element type 13", [] { return writer().kv_raw("k", VEXF_TYPE_ARRAY, encoder().u32(13).u64(0)).to_bytes(); },
          R + "invalid array type 13\n" + R + "failed to read key-value pairs\n" },
        { "u32 array count at the size limit",
          [] { return writer().kv_raw("k", VEXF_TYPE_ARRAY, encoder().u32(VEXF_TYPE_UINT32).u64(UINT64_MAX / 4)).to_bytes(); },
          R + "array size is too large (4611686018427387903)\n" },
        { "string array count at the size limit",
          [] { return writer().kv_raw("k", VEXF_TYPE_ARRAY, encoder().u32(VEXF_TYPE_STRING).u64(UINT64_MAX / 16)).to_bytes(); },
          R + "array size is too large (1152921504606846975)\n" },
        { "u32 array count beyond the file",
          [] { return writer().padding(1).kv_raw("k", VEXF_TYPE_ARRAY, encoder().u32(VEXF_TYPE_UINT32).u64(3).u32(1).u32(2)).to_bytes(); },
          R + "array of 3 u32 elements exceeds the 8 bytes remaining in the file\n" + R + "failed to read key-value pairs\n" },
        { "string array count beyond the file",
          [] { return writer().padding(1).kv_raw("k", VEXF_TYPE_ARRAY, encoder().u32(VEXF_TYPE_STRING).u64(2).str("ab")).to_bytes(); },
          R + "array of 2 str elements exceeds the 10 bytes remaining in the file\n" + R + "failed to read key-value pairs\n" },
        { "key length 2^64-1", [] { return writer().raw_kv(encoder().str(UINT64_MAX, "").zeros(8)).to_bytes(); },
          F + "invalid string length (18446744073709551615)\n" + R + "failed to read key-value pairs\n" },
        { "key length beyond the file", [] { return writer().padding(1).raw_kv(encoder().str(100, "abcde")).to_bytes(); },
          F + "string length (100) exceeds the 5 bytes remaining in the file\n" + R + "failed to read key-value pairs\n" },
        { "file cut inside a key", [] { return cut(writer().kv("general.name", "x").to_bytes(), 24 + 8 + 5); },
          F + "string length (12) exceeds the 5 bytes remaining in the file\n" + R + "failed to read key-value pairs\n" },
        { "file cut inside a value", [] { return cut(writer().padding(1).kv("key", uint64_t(5)).to_bytes(), 24 + 19); },
          R + "failed to read key-value pairs\n" },

        // tensor descriptions
        { "n_dims 5", [] {
              // A tensor has four dimensions, so five is the first count to refuse. This refusal
              // has no detail line of its own; the closing message is all that is printed.
              tensor_desc t = desc("t", VEXO_TYPE_F32, { 1, 1, 1, 1, 1 });
              t.n_dims = 5;
              return writer().tensor(t).to_bytes(); },
          R + "failed to read tensor info\n" },
        { "name of 64 bytes", [] { return writer().tensor(std::string(64, 'n'), VEXO_TYPE_F32, { 1 }).to_bytes(); },
          S + "tensor '" + std::string(64, 'n') + "' name is too long\n" + R + "failed to read tensor info\n" },
        { "tensor type 39", [] { return writer().tensor(desc("t", 39, { 1 })).to_bytes(); },
          S + "invalid type (39)\n" + R + "failed to read tensor info\n" },
        { "size 0", [] { return writer().tensor("t", VEXO_TYPE_F32, { 4, 0 }).to_bytes(); },
          S + "invalid number of elements (0)\n" + R + "failed to read tensor info\n" },
        { "element count 2^63 through ne[1]",
          [] { return writer().tensor("t", VEXO_TYPE_F32, { uint64_t(1) << 32, uint64_t(1) << 31 }).to_bytes(); },
          S + "invalid number of elements (2147483648)\n" + R + "failed to read tensor info\n" },
        { "element count 2^64 through ne[3]",
          [] { return writer().tensor("t", VEXO_TYPE_F32, { 2, 2, 2, uint64_t(1) << 61 }).to_bytes(); },
          S + "invalid number of elements (2305843009213693952)\n" + R + "failed to read tensor info\n" },
        { "duplicated names",
          [] { return writer().tensor("w", VEXO_TYPE_F32, { 1 }).tensor("w", VEXO_TYPE_F32, { 1 }).to_bytes(); },
          R + "duplicated tensor name w\n" + R + "failed to read tensor info\n" },

        // alignment
        { "alignment of type u16", [] { return writer().kv("general.alignment", uint16_t(32)).to_bytes(); },
          R + "general.alignment must be of type u32, not u16\n" },
        { "alignment of type str", [] { return writer().kv("general.alignment", "32").to_bytes(); },
          R + "general.alignment must be of type u32, not str\n" },
        { "alignment 0", [] { return writer().alignment(0).to_bytes(); },
          R + "alignment 0 is not a power of 2\n" },
        { "alignment 48", [] { return writer().alignment(48).tensor("t", VEXO_TYPE_F32, { 4 }).to_bytes(); },
          R + "alignment 48 is not a power of 2\n" },
        { "first of two alignments is 48", [] { return writer().alignment(48).alignment(32).to_bytes(); },
          R + "alignment 48 is not a power of 2\n" },

        // data section
        { "Q4_0 of 100 elements", [] { return writer().tensor("q", VEXO_TYPE_Q4_0, { 100 }).to_bytes(); },
          R + "tensor 'q' of type 2 (q4_0) number of elements (100) is not a multiple of block size (32)\n" },
        { "removed type 31", [] { return writer().tensor(desc("r", 31, { 32 })).to_bytes(); },
          R + "tensor 'r' of type 31: TYPE_Q4_0_4_4 REMOVED, use Q4_0 with runtime repacking\n" },
        { "tensor right after the file's data",
          [] { return writer().tensor("a", VEXO_TYPE_F32, { 8 }).tensor(described_only("b", VEXO_TYPE_F32, { 8 }, 32)).to_bytes(); },
          R + "tensor 'b' data is not within the file bounds (offset 32, size 32, file data size 32)\n" },
        { "tensor whose offset plus size wraps",
          [] { return writer().tensor("a", VEXO_TYPE_F32, { 8 }).tensor(described_only("b", VEXO_TYPE_F32, { 8 }, UINT64_MAX - 15)).to_bytes(); },
          R + "tensor 'b' data is not within the file bounds (offset 18446744073709551600, size 32, file data size 32)\n" },
        { "tensor of 4 TiB in a small file",
          [] { return writer().tensor(described_only("big", VEXO_TYPE_F32, { uint64_t(1) << 40 }, 0)).to_bytes(); },
          R + "tensor 'big' data is not within the file bounds (offset 0, size 4398046511104, file data size 0)\n" },
    };
    return cases;
}

// The file is built once per case and read in all three modes, so a refusal may not depend on
// whether the caller wants tensors or data. A new case therefore has to fail in metadata reading
// too; damage that concerns the data section alone belongs in DataSectionIsCheckedWhenItIsRead.
TEST(VexfRefusal, EachDamageGetsItsMessageInEveryMode) {
    for (const refusal & c : refusals()) {
        const bytes file = c.file();
        for (mode m : ALL_MODES) {
            SCOPED_TRACE(std::string(c.name) + ", " + mode_name(m));
            loaded r = load(file, m);
            EXPECT_EQ(r.ctx, nullptr);
            // Holds trivially without a tensor context; in the other two modes it checks that a
            // refusal leaves the caller nothing to free.
            EXPECT_EQ(r.tensors, nullptr);
            // Compared as std::string, so embedded zero bytes count. The empty file's message has
            // four of them between the quotes, which is why the table builds them with
            // std::string(4, '\0') and not from a literal.
            EXPECT_EQ(r.err, c.err);
        }
    }
}

// Uses load_path directly because load would create the file first. The quoted reason is the
// system's own text for a missing file, so the expectation depends on the C library's wording.
TEST(VexfRefusal, MissingFileNamesTheSystemError) {
    loaded r = load_path("/nonexistent/model.vexf", mode::metadata);
    EXPECT_EQ(r.ctx, nullptr);
    EXPECT_EQ(r.err, R + "failed to open '/nonexistent/model.vexf': 'No such file or directory'\n");
}

// The counts and lengths are bounded by the bytes left, not by one less:
// each file ends exactly where the bounded item ends.
TEST(VexfRefusal, CountsThatExactlyFitTheFileAreRead) {
    // These mirror the "beyond the file" refusals with counts that fit: one pair in 13 bytes, two
    // u32 in 8, two empty strings in the 16 bytes of their lengths, and a five-character value
    // with five bytes left. An off-by-one in a bound would refuse them.
    struct fit {
        const char * name;
        bytes        file;
    };
    const fit cases[] = {
        { "n_kv of one 13-byte pair", writer().padding(1).kv("", uint8_t(7)).to_bytes() },
        { "u32 array", writer().padding(1).kv_arr("a", std::vector<uint32_t>{ 1, 2 }).to_bytes() },
        { "string array of empty strings", writer().padding(1).kv_arr("s", std::vector<std::string>{ "", "" }).to_bytes() },
        { "string value", writer().padding(1).kv("k", "abcde").to_bytes() },
    };
    for (const fit & c : cases) {
        SCOPED_TRACE(c.name);
        // The data mode also has to accept an empty data section that starts past the end of the
        // file: the 13-byte pair ends at 37, and the default alignment of 32 puts the data offset
        // at 64.
        loaded r = load(c.file, mode::data);
        ASSERT_NE(r.ctx, nullptr) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(vexf_get_n_kv(r.ctx.get()), 1);
    }
}

// Refusals that only concern the data section, which only one mode reads.
TEST(VexfRefusal, DataSectionIsCheckedWhenItIsRead) {
    // Both files pass every check made on the descriptions and fail only when the data section is
    // read, so they cannot be in the refusals table, which expects the same result in every mode.
    struct data_case {
        const char * name;
        bytes        file;
        std::string  err;
    };
    tensor_desc b = desc("b", VEXO_TYPE_F32, { 8 });
    // The tensors "a" and "b" take 32 bytes each, so the section should be 64 bytes long and "b"
    // should start at 32. At 64 it covers bytes 64 to 96, outside that sum.
    b.offset = 64;
    const bytes short_padding = [] {
        // Uses build and not to_bytes because the cut is measured from the data offset. Three F32
        // take 12 bytes, and the section size rounds that up to 32, so the data mode finds 20
        // bytes too few.
        vexf_test::file_image img = writer().tensor("t", VEXO_TYPE_F32, { 3 }).build();
        return cut(img.data, img.data_offset + 12); // the tensor's bytes, not its padding to 32
    }();
    const data_case cases[] = {
        // b lies in the file, but past the 64 bytes the two tensors make
        { "tensor past the data size", writer().tensor("a", VEXO_TYPE_F32, { 8 }).tensor(b).to_bytes(),
          R + "tensor 'b' data is not within the data section (offset 64, size 32, data size 64)\n" },
        { "data section shorter than its size", short_padding, R + "failed to read tensor data\n" },
    };
    for (const data_case & c : cases) {
        SCOPED_TRACE(c.name);
        // Reading without data must accept these files and print nothing; a warning here would
        // fail the test as well.
        for (mode m : { mode::no_tensors, mode::metadata }) {
            loaded r = load(c.file, m);
            EXPECT_NE(r.ctx, nullptr) << mode_name(m) << ": " << r.err;
            EXPECT_EQ(r.err, "");
        }

        // the caller's tensor context comes back null
        test_support::temp_file file(c.file);
        // A non-null marker that is never dereferenced. If the reader left the pointer alone on
        // failure, the marker would survive and the check for null below would fail. load starts
        // from a null pointer and could not show the difference, so the call is written out here.
        vexo_context * tensors = reinterpret_cast<vexo_context *>(uintptr_t(1));
        vexf_init_params params = { false, &tensors };
        testing::internal::CaptureStderr();
        vexf_context * ctx = vexf_init_from_file(file.c_str(), params);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(ctx, nullptr);
        EXPECT_EQ(tensors, nullptr);
        // Matters when the expectation above fails and the reader did return a context. The checks
        // before it are EXPECT, not ASSERT, so this line is reached in that case too.
        vexf_free(ctx);
    }
}

// ---- valid files -----------------------------------------------------------

TEST(VexfRead, EveryValueTypeReadsBack) {
    // The order of the pairs matters. Indices 0 to 12 show the thirteen value types once each, in
    // the order of the types table below, and the second "bool" must stay last, at index 18.
    // Values such as 60000 and 4000000000 exceed the signed range of their width, so reading them
    // through the signed type would give a different number.
    const writer w = writer()
                         .kv("u8", uint8_t(200))
                         .kv("i8", int8_t(-100))
                         .kv("u16", uint16_t(60000))
                         .kv("i16", int16_t(-30000))
                         .kv("u32", uint32_t(4000000000u))
                         .kv("i32", int32_t(-2000000000))
                         .kv("f32", 1.5f)
                         .kv("bool", true)
                         .kv("str", "hello")
                         .kv_arr("arr_u8", std::vector<uint8_t>{ 1, 2, 255 })
                         .kv("u64", uint64_t(1) << 60)
                         .kv("i64", -(int64_t(1) << 60))
                         .kv("f64", -0.25)
                         .kv_arr("arr_i32", std::vector<int32_t>{ -1, 0, 7 })
                         .kv_arr("arr_f64", std::vector<double>{ 0.5, -2.0 })
                         .kv_arr("arr_str", std::vector<std::string>{ "a", "", "long token" })
                         .kv_arr("arr_empty", std::vector<float>{})
                         .kv("str_empty", "")
                         .kv("bool", false); // a duplicate: lookups find the first
    loaded r = load(w.to_bytes(), mode::no_tensors);
    ASSERT_NE(r.ctx, nullptr) << r.err;
    const vexf_context * ctx = r.ctx.get();

    EXPECT_EQ(vexf_get_version(ctx), 3);
    // Counts both "bool" pairs: a duplicate key is kept and not merged or refused, unlike a
    // duplicate tensor name.
    EXPECT_EQ(vexf_get_n_kv(ctx), 19);
    EXPECT_EQ(vexf_get_n_tensors(ctx), 0);
    EXPECT_EQ(vexf_find_key(ctx, "missing"), -1);
    EXPECT_EQ(vexf_find_key(ctx, "u"), -1); // exact match, not a prefix
    EXPECT_STREQ(vexf_get_key(ctx, 4), "u32");

    const enum vexf_type types[] = {
        VEXF_TYPE_UINT8, VEXF_TYPE_INT8, VEXF_TYPE_UINT16, VEXF_TYPE_INT16, VEXF_TYPE_UINT32, VEXF_TYPE_INT32,
        VEXF_TYPE_FLOAT32, VEXF_TYPE_BOOL, VEXF_TYPE_STRING, VEXF_TYPE_ARRAY, VEXF_TYPE_UINT64, VEXF_TYPE_INT64,
        VEXF_TYPE_FLOAT64,
    };
    // Checks the first thirteen pairs by index; the six after them repeat types already covered.
    for (int i = 0; i < 13; i++) {
        EXPECT_EQ(vexf_get_kv_type(ctx, i), types[i]) << i;
    }

    // Uses EXPECT because ASSERT cannot be used in a lambda that returns a value. A missing key
    // therefore still returns -1, and the accessor that receives it aborts on its key check.
    const auto id = [&](const char * key) {
        const int i = vexf_find_key(ctx, key);
        EXPECT_GE(i, 0) << key;
        return i;
    };
    // The type of the value argument decides how many bytes are compared, so the casts at the
    // calls matter: uint8_t(200) reads one byte, a plain 200 would read four. Copying with memcpy
    // avoids any assumption about the alignment of the stored value.
    const auto scalar = [&](const char * key, auto value) {
        decltype(value) got;
        std::memcpy(&got, vexf_get_val_data(ctx, id(key)), sizeof(got));
        EXPECT_EQ(got, value) << key;
    };
    scalar("u8", uint8_t(200));
    scalar("i8", int8_t(-100));
    scalar("i16", int16_t(-30000));
    scalar("u64", uint64_t(1) << 60);
    scalar("i64", -(int64_t(1) << 60));
    scalar("f64", -0.25);
    EXPECT_EQ(vexf_get_val_u16(ctx, id("u16")), 60000);
    EXPECT_EQ(vexf_get_val_u32(ctx, id("u32")), 4000000000u);
    EXPECT_EQ(vexf_get_val_i32(ctx, id("i32")), -2000000000);
    EXPECT_EQ(vexf_get_val_f32(ctx, id("f32")), 1.5f);
    EXPECT_EQ(id("bool"), 7);
    EXPECT_TRUE(vexf_get_val_bool(ctx, id("bool")));
    // A lookup by name stops at index 7, so the second "bool" can be reached by index alone. Its
    // value differs from the first, which shows that neither overwrote the other.
    EXPECT_FALSE(vexf_get_val_bool(ctx, 18));
    EXPECT_STREQ(vexf_get_val_str(ctx, id("str")), "hello");
    EXPECT_STREQ(vexf_get_val_str(ctx, id("str_empty")), "");

    const int u8s = id("arr_u8");
    ASSERT_EQ(vexf_get_arr_type(ctx, u8s), VEXF_TYPE_UINT8);
    ASSERT_EQ(vexf_get_arr_n(ctx, u8s), 3);
    // Compares raw bytes, so 255 is checked as stored, without any conversion to a signed type.
    EXPECT_EQ(std::memcmp(vexf_get_arr_data(ctx, u8s), "\x01\x02\xff", 3), 0);

    const int i32s = id("arr_i32");
    ASSERT_EQ(vexf_get_arr_type(ctx, i32s), VEXF_TYPE_INT32);
    ASSERT_EQ(vexf_get_arr_n(ctx, i32s), 3);
    const int32_t * iv = (const int32_t *) vexf_get_arr_data(ctx, i32s);
    EXPECT_EQ(iv[0], -1);
    EXPECT_EQ(iv[2], 7);

    const int f64s = id("arr_f64");
    ASSERT_EQ(vexf_get_arr_type(ctx, f64s), VEXF_TYPE_FLOAT64);
    ASSERT_EQ(vexf_get_arr_n(ctx, f64s), 2);
    EXPECT_EQ(((const double *) vexf_get_arr_data(ctx, f64s))[1], -2.0);

    const int strs = id("arr_str");
    ASSERT_EQ(vexf_get_arr_type(ctx, strs), VEXF_TYPE_STRING);
    ASSERT_EQ(vexf_get_arr_n(ctx, strs), 3);
    EXPECT_STREQ(vexf_get_arr_str(ctx, strs, 0), "a");
    EXPECT_STREQ(vexf_get_arr_str(ctx, strs, 1), "");
    EXPECT_STREQ(vexf_get_arr_str(ctx, strs, 2), "long token");

    const int empty = id("arr_empty");
    // An empty array still carries its element type. Its data is not touched, since there is no
    // element to point at.
    EXPECT_EQ(vexf_get_arr_type(ctx, empty), VEXF_TYPE_FLOAT32);
    EXPECT_EQ(vexf_get_arr_n(ctx, empty), 0);
}

TEST(VexfRead, VersionsOtherThanOneReadAlike) {
    for (uint32_t version : { 0u, 2u, 3u, 7u, 0xFFFFFFFFu }) {
        loaded r = load(writer().version(version).kv("k", uint32_t(5)).to_bytes(), mode::metadata);
        ASSERT_NE(r.ctx, nullptr) << version << ": " << r.err;
        // The accessor returns an int, so the expected value goes through the same conversion:
        // 0xFFFFFFFF comes back as -1. Version 1 is absent because the reader refuses it.
        EXPECT_EQ(vexf_get_version(r.ctx.get()), (int) version);
        EXPECT_EQ(vexf_get_val_u32(r.ctx.get(), 0), 5u);
    }
}

TEST(VexfRead, TypeNames) {
    // Indexed by the enum value, so the order must follow vexf_type, and a new type needs its name
    // here because the loop runs to VEXF_TYPE_COUNT. The same names appear in the refusal
    // messages, as in "must be of type u32, not str".
    const char * names[] = { "u8", "i8", "u16", "i16", "u32", "i32", "f32", "bool", "str", "arr", "u64", "i64", "f64" };
    for (int t = 0; t < VEXF_TYPE_COUNT; t++) {
        EXPECT_STREQ(vexf_type_name((enum vexf_type) t), names[t]);
    }
}

// Three tensors of different types and ranks, the last with a name of the
// longest allowed length and no dimensions at all.
writer three_tensors() {
    // With its terminator the name fills 64 bytes; a name of 64 characters is refused. An empty
    // size list reads back as 1, 1, 1, 1, so the tensor holds one I32 of 4 bytes.
    tensor_desc scalar = desc(std::string(63, 's'), VEXO_TYPE_I32, {});
    return writer()
        .kv("general.name", "three")
        .tensor("tok_embd", VEXO_TYPE_F32, { 4, 3 })
        .tensor("blk.0.q", VEXO_TYPE_Q8_0, { 32, 2, 1, 2 })
        .tensor("norm", VEXO_TYPE_F16, { 5 })
        .tensor(scalar);
}

TEST(VexfRead, TensorsInFileOrderInBothModes) {
    const vexf_test::file_image img = three_tensors().build();
    struct expected {
        std::string name;
        enum vexo_type type;
        int64_t ne[4];
        size_t nbytes;
    };
    // Sizes missing from the file are filled with 1. The Q8_0 tensor has 2 x 1 x 2 = 4 rows of one
    // 32-element block, 34 bytes each, so 136 bytes. Rounded to the default alignment of 32, the
    // four tensors take 64, 160, 32 and 32 bytes, a data section of 288.
    const expected want[] = {
        { "tok_embd", VEXO_TYPE_F32, { 4, 3, 1, 1 }, 48 },
        { "blk.0.q", VEXO_TYPE_Q8_0, { 32, 2, 1, 2 }, 136 },
        { "norm", VEXO_TYPE_F16, { 5, 1, 1, 1 }, 10 },
        { std::string(63, 's'), VEXO_TYPE_I32, { 1, 1, 1, 1 }, 4 },
    };

    for (mode m : { mode::metadata, mode::data }) {
        SCOPED_TRACE(mode_name(m));
        loaded r = load(img.data, m);
        ASSERT_NE(r.ctx, nullptr) << r.err;
        ASSERT_NE(r.tensors, nullptr);
        EXPECT_EQ(r.err, "");
        const vexf_context * ctx = r.ctx.get();
        vexo_context * tctx = r.tensors.get();

        ASSERT_EQ(vexf_get_n_tensors(ctx), 4);
        EXPECT_EQ(vexf_get_data_offset(ctx), img.data_offset);
        EXPECT_EQ(vexo_get_no_alloc(tctx), m == mode::metadata);

        // The walk through the tensor context runs in step with index i below, which is what ties
        // the tensors to the order of their descriptions. In data mode one extra tensor comes
        // first and has to be stepped over.
        vexo_tensor * t = vexo_get_first_tensor(tctx);
        const uint8_t * blob = nullptr;
        if (m == mode::data) {
            // the whole data section first, as one I8 tensor
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->type, VEXO_TYPE_I8);
            EXPECT_EQ(t->ne[0], (int64_t)(img.data.size() - img.data_offset));
            blob = (const uint8_t *) t->data;
            EXPECT_EQ(std::memcmp(blob, img.data.data() + img.data_offset, img.data.size() - img.data_offset), 0);
            t = vexo_get_next_tensor(tctx, t);
        }
        for (int i = 0; i < 4; i++) {
            SCOPED_TRACE(want[i].name);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(vexo_get_name(t), want[i].name);
            EXPECT_STREQ(vexf_get_tensor_name(ctx, i), want[i].name.c_str());
            EXPECT_EQ(vexf_find_tensor(ctx, want[i].name.c_str()), i);
            EXPECT_EQ(vexf_get_tensor_offset(ctx, i), img.tensor_offsets[i]);
            EXPECT_EQ(t->type, want[i].type);
            for (int d = 0; d < 4; d++) {
                EXPECT_EQ(t->ne[d], want[i].ne[d]) << d;
            }
            EXPECT_EQ(vexo_nbytes(t), want[i].nbytes);
            if (m == mode::data) {
                // The tensors must point into the blob and not at copies of it, so the blob's
                // memory has to stay alive as long as any tensor is used.
                EXPECT_EQ(t->data, blob + img.tensor_offsets[i]);
                // The second argument must match what the writer uses when a tensor is given no
                // data: the index plus one. It differs from tensor to tensor, so bytes taken from
                // the wrong one are noticed.
                const bytes expect = vexf_test::pattern(want[i].nbytes, (uint8_t)(i + 1));
                EXPECT_EQ(std::memcmp(t->data, expect.data(), expect.size()), 0);
            } else {
                EXPECT_EQ(t->data, nullptr);
            }
            t = vexo_get_next_tensor(tctx, t);
        }
        EXPECT_EQ(t, nullptr);
        // "tok" is the start of "tok_embd"; tensor names, like keys, must match in full.
        EXPECT_EQ(vexf_find_tensor(ctx, "tok"), -1);
    }
}

// ---- the data section's place and size ---------------------------------------

// A file without tensors whose descriptions end at byte `end`: a string value
// fills the space after the given pairs.
bytes ending_at(writer w, size_t end) {
    // Measures first, on a copy so that the trial pair does not stay in w: the end with an empty
    // "fill" is the smallest end possible, and each character then moves it by one byte. With no
    // other pairs the base is 24 + 8 + 4 + 4 + 8 = 48, so an end of 1000 takes 952 characters.
    const size_t base = writer(w).kv("fill", "").build().infos_end;
    // Guards the subtraction below, which is unsigned and would wrap to a huge length if the given
    // pairs already ran past the requested end.
    EXPECT_LE(base, end);
    return w.padding(1).kv("fill", std::string(end - base, 'x')).to_bytes();
}

TEST(VexfLayout, DataOffsetIsTheNextMultipleOfTheAlignment) {
    struct layout_case {
        const char * name;
        bytes        file;
        size_t       offset;
    };
    // With two alignments, 256 takes 1000 to 1024 while 16 would give 1008, so the result shows
    // which one was used. The 2^31 case is a file of 100 bytes whose data offset lies far past its
    // end and no longer fits a signed 32-bit integer. Having no tensors, these files must load in
    // the data mode too.
    const layout_case cases[] = {
        { "no pairs, no tensors", writer().padding(1).to_bytes(), 32 },
        { "default alignment, ending at 1000", ending_at(writer(), 1000), 1024 },
        { "alignment 64, ending at 1000", ending_at(writer().kv("general.alignment", uint32_t(64)), 1000), 1024 },
        { "ending at 1024 needs no padding", ending_at(writer(), 1024), 1024 },
        { "alignment 1", ending_at(writer().kv("general.alignment", uint32_t(1)), 1001), 1001 },
        { "alignment 2^31", ending_at(writer().kv("general.alignment", uint32_t(1) << 31), 100), size_t(1) << 31 },
        { "the first of two alignments counts",
          ending_at(writer().kv("general.alignment", uint32_t(256)).kv("general.alignment", uint32_t(16)), 1000), 1024 },
    };
    for (const layout_case & c : cases) {
        for (mode m : ALL_MODES) {
            SCOPED_TRACE(std::string(c.name) + ", " + mode_name(m));
            loaded r = load(c.file, m);
            ASSERT_NE(r.ctx, nullptr) << r.err;
            EXPECT_EQ(vexf_get_data_offset(r.ctx.get()), c.offset);
        }
    }
}

// The data size is each tensor's bytes rounded up to the alignment; it is
// the size of the blob that the data mode reads.
TEST(VexfLayout, DataSizeSumsTensorsRoundedToTheAlignment) {
    struct size_case {
        const char * name;
        writer       w;
        int64_t      size;
    };
    // Three F32 are 12 bytes, rounded to 32 or, with alignment 64, to 64. The Q4_0 tensor has 4096
    // x 4096 / 32 = 524288 blocks of 18 bytes, 9437184 in all, already a multiple of 32, so
    // nothing is added before the next 32. The expected 424 is a multiple of 8 but not of 32, so a
    // reader that kept the default alignment would fail that case.
    const size_case cases[] = {
        { "F32 of 3 elements", writer().tensor("a", VEXO_TYPE_F32, { 3 }), 32 },
        { "F32 of 3 elements, alignment 64", writer().alignment(64).tensor("a", VEXO_TYPE_F32, { 3 }), 64 },
        { "4096 x 4096 Q4_0 and F32 of 3",
          writer().tensor("q", VEXO_TYPE_Q4_0, { 4096, 4096 }).tensor("a", VEXO_TYPE_F32, { 3 }), 9437184 + 32 },
        { "Q6_K of 512, alignment 8", writer().alignment(8).tensor("k", VEXO_TYPE_Q6_K, { 512 }), 424 },
    };
    for (const size_case & c : cases) {
        SCOPED_TRACE(c.name);
        loaded r = load(c.w.to_bytes(), mode::data);
        ASSERT_NE(r.ctx, nullptr) << r.err;
        // In data mode the first tensor is the I8 blob covering the whole section, so its ne[0] is
        // the section's size in bytes.
        vexo_tensor * blob = vexo_get_first_tensor(r.tensors.get());
        ASSERT_NE(blob, nullptr);
        EXPECT_EQ(blob->ne[0], c.size);
    }
}

// ---- accessor misuse ---------------------------------------------------------

TEST(VexfAccessorDeathTest, MisuseIsFatal) {
    // Three pairs and one tensor make key 3 and tensor 1 the first indices out of range.
    loaded r = load(writer()
                        .kv("u32", uint32_t(1))
                        .kv("str", "s")
                        .kv_arr("arr", std::vector<int32_t>{ 1 })
                        .tensor("t", VEXO_TYPE_F32, { 1 })
                        .to_bytes(),
                    mode::no_tensors);
    ASSERT_NE(r.ctx, nullptr) << r.err;
    const vexf_context * ctx = r.ctx.get();
    // Positions of the pairs written above; they must change together with that order.
    const int U32 = 0, STR = 1, ARR = 2;

    // These repeat the source text of the reader's assertions, down to the parameter names.
    // Rewording a condition or renaming a parameter there breaks this test even if the behaviour
    // stays the same.
    const std::string KEY   = "key_id >= 0 && key_id < vexf_get_n_kv(ctx)";
    const std::string IS    = "ctx->kv[key_id].type == ";
    const std::string NOT   = "ctx->kv[key_id].type != ";
    const std::string INDEX = "i >= 0 && i < vexf_get_n_tensors(ctx)";

    struct misuse {
        const char * name;
        // Wrapped in a function so that the misuse runs inside the death test and not while the
        // table is being built. The lambdas capture by reference, which is sound because the table
        // is used within this test alone.
        std::function<void()> call;
        std::string cond;
    };
    const misuse cases[] = {
        { "key past the end", [&] { vexf_get_key(ctx, 3); }, KEY },
        { "negative key", [&] { vexf_get_kv_type(ctx, -1); }, KEY },
        { "value of a key past the end", [&] { vexf_get_val_u32(ctx, 3); }, KEY },
        { "u16 of a u32", [&] { vexf_get_val_u16(ctx, U32); }, IS + "VEXF_TYPE_UINT16" },
        { "u32 of a string", [&] { vexf_get_val_u32(ctx, STR); }, IS + "VEXF_TYPE_UINT32" },
        { "i32 of a u32", [&] { vexf_get_val_i32(ctx, U32); }, IS + "VEXF_TYPE_INT32" },
        { "f32 of a u32", [&] { vexf_get_val_f32(ctx, U32); }, IS + "VEXF_TYPE_FLOAT32" },
        { "bool of a u32", [&] { vexf_get_val_bool(ctx, U32); }, IS + "VEXF_TYPE_BOOL" },
        { "string of an array", [&] { vexf_get_val_str(ctx, ARR); }, IS + "VEXF_TYPE_STRING" },
        { "array type of a scalar", [&] { vexf_get_arr_type(ctx, U32); }, IS + "VEXF_TYPE_ARRAY" },
        { "array count of a string", [&] { vexf_get_arr_n(ctx, STR); }, IS + "VEXF_TYPE_ARRAY" },
        { "array data of a scalar", [&] { vexf_get_arr_data(ctx, U32); }, IS + "VEXF_TYPE_ARRAY" },
        { "array string of a scalar", [&] { vexf_get_arr_str(ctx, U32, 0); }, IS + "VEXF_TYPE_ARRAY" },
        { "scalar data of an array", [&] { vexf_get_val_data(ctx, ARR); }, NOT + "VEXF_TYPE_ARRAY" },
        { "scalar data of a string", [&] { vexf_get_val_data(ctx, STR); }, NOT + "VEXF_TYPE_STRING" },
        { "tensor name past the end", [&] { vexf_get_tensor_name(ctx, 1); }, INDEX },
        { "negative tensor offset", [&] { vexf_get_tensor_offset(ctx, -1); }, INDEX },
    };
    for (const misuse & c : cases) {
        SCOPED_TRACE(c.name);
        // googletest runs the statement in a child process and matches the pattern against what
        // the child wrote to stderr, so the abort does not end the test run and ctx stays usable
        // for the next case. The no_debugger call is inside the braces so that it takes effect in
        // the child, before the accessor fails.
        EXPECT_DEATH({ vexo_test::no_debugger(); c.call(); }, assert_regex(c.cond));
    }
}

} // namespace
