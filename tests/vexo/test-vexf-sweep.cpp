// Damaged copies of one small valid file: every prefix and many single-byte
// corruptions, each read in both tensor-context modes. The reader must
// refuse or return a context whose tensors all lie inside the data it read;
// the sanitizer builds catch any read outside the bytes it owns.
#include "support/temp-files.h"
#include "support/vexf-writer.h"
#include "vexo-cpp.h"
#include "vexo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using vexf_test::bytes;

// Keys of several types (a string array and the alignment among them) and
// three small tensors of different types.
vexf_test::file_image sample() {
    return vexf_test::writer()
        .alignment(32)
        .kv("general.name", "sweep")
        .kv("eps", 1e-5f)
        .kv_arr("tokens", std::vector<std::string>{ "a", "bc", "" })
        .kv_arr("ids", std::vector<int32_t>{ 1, -2, 3 })
        .kv("flag", true)
        .tensor("tok_embd", VEXO_TYPE_F32, { 4, 3 })
        .tensor("norm", VEXO_TYPE_F16, { 8 })
        .tensor("q", VEXO_TYPE_Q8_0, { 32 })
        .build();
}

// Points fd 2 at /dev/null for the sweep's lifetime: thousands of refusals
// would otherwise fill the test log.
class silent_stderr {
public:
    silent_stderr() {
        fflush(stderr);
        saved_ = dup(2);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);
        close(null_fd);
    }
    ~silent_stderr() {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }
    silent_stderr(const silent_stderr &) = delete;
    silent_stderr & operator=(const silent_stderr &) = delete;

private:
    int saved_;
};

// Reads the file in one mode; on success checks that every description and
// every tensor lies within the file and, with data, within the blob, touching
// the accessors so that the sanitizers see their reads.
bool read_and_check(const test_support::temp_file & file, size_t file_size, bool no_alloc, const std::string & what) {
    vexo_context * tensors = nullptr;
    vexf_init_params params = { no_alloc, &tensors };
    vexf_context_ptr ctx(vexf_init_from_file(file.c_str(), params));
    vexo_context_ptr tctx(tensors);
    if (!ctx) {
        EXPECT_EQ(tctx, nullptr) << what;
        return false;
    }
    if (tctx == nullptr) {
        ADD_FAILURE() << what << ": a context without its tensor context";
        return true;
    }

    for (int i = 0; i < vexf_get_n_kv(ctx.get()); i++) {
        EXPECT_NE(vexf_get_key(ctx.get(), i), nullptr);
        if (vexf_get_kv_type(ctx.get(), i) == VEXF_TYPE_ARRAY && vexf_get_arr_type(ctx.get(), i) == VEXF_TYPE_STRING) {
            for (int j = 0; j < vexf_get_arr_n(ctx.get(), i); j++) {
                EXPECT_LE(std::strlen(vexf_get_arr_str(ctx.get(), i, j)), file_size);
            }
        } else if (vexf_get_kv_type(ctx.get(), i) == VEXF_TYPE_STRING) {
            EXPECT_LE(std::strlen(vexf_get_val_str(ctx.get(), i)), file_size);
        }
    }

    const size_t data_offset = vexf_get_data_offset(ctx.get());
    vexo_tensor * t = vexo_get_first_tensor(tctx.get());
    const char * blob = nullptr;
    size_t blob_size  = 0;
    if (!no_alloc) {
        if (t == nullptr || t->type != VEXO_TYPE_I8) {
            ADD_FAILURE() << what << ": no data blob";
            return true;
        }
        blob      = (const char *) t->data;
        blob_size = (size_t) t->ne[0];
        // without tensors the data offset may lie past the end of the file
        EXPECT_LE(blob_size, file_size > data_offset ? file_size - data_offset : 0) << what;
        t = vexo_get_next_tensor(tctx.get(), t);
    }
    for (int i = 0; i < vexf_get_n_tensors(ctx.get()); i++, t = vexo_get_next_tensor(tctx.get(), t)) {
        if (t == nullptr) {
            ADD_FAILURE() << what << ": fewer tensors than descriptions";
            return true;
        }
        EXPECT_STREQ(vexo_get_name(t), vexf_get_tensor_name(ctx.get(), i)) << what;
        const size_t offset = vexf_get_tensor_offset(ctx.get(), i);
        const size_t nbytes = vexo_nbytes(t);
        EXPECT_TRUE(offset <= file_size - data_offset && nbytes <= file_size - data_offset - offset)
            << what << ": tensor " << i << " at " << offset << " of " << nbytes << " bytes";
        if (!no_alloc) {
            const char * data = (const char *) t->data;
            EXPECT_TRUE(data >= blob && (size_t)(data - blob) <= blob_size && nbytes <= blob_size - (size_t)(data - blob))
                << what << ": tensor " << i << " outside the blob";
        }
    }
    EXPECT_EQ(t, nullptr) << what << ": more tensors than descriptions";
    return true;
}

TEST(VexfSweep, EveryPrefixAndSingleByteDamage) {
    const vexf_test::file_image img = sample();
    const bytes & good = img.data;

    // the last byte of tensor data; the rest is the final tensor's padding
    size_t data_end = 0;
    for (size_t i = 0; i < img.tensor_offsets.size(); i++) {
        const size_t sizes[] = { 48, 16, 34 };
        data_end = std::max<size_t>(data_end, img.data_offset + img.tensor_offsets[i] + sizes[i]);
    }
    ASSERT_LT(data_end, good.size()) << "the sample should end in padding";

    test_support::temp_file file(good);
    {
        ASSERT_TRUE(read_and_check(file, good.size(), true, "the intact file"));
        ASSERT_TRUE(read_and_check(file, good.size(), false, "the intact file"));
    }

    silent_stderr quiet;

    for (size_t n = 0; n < good.size(); n++) {
        const bytes prefix(good.begin(), good.begin() + n);
        file.rewrite(prefix);
        const std::string what = "prefix of " + std::to_string(n) + " bytes";
        // metadata needs the tensors' bytes in the file, the data mode the
        // whole section with its padding
        EXPECT_EQ(read_and_check(file, n, true, what), n >= data_end) << what;
        EXPECT_FALSE(read_and_check(file, n, false, what)) << what;
    }

    for (size_t pos = 0; pos < good.size(); pos++) {
        const uint8_t orig = good[pos];
        for (uint8_t value : { uint8_t(0x00), uint8_t(0xFF), uint8_t(orig ^ 0x80), uint8_t(orig + 1) }) {
            if (value == orig) {
                continue;
            }
            bytes damaged = good;
            damaged[pos] = value;
            file.rewrite(damaged);
            const std::string what = "byte " + std::to_string(pos) + " set to " + std::to_string(value);
            const bool metadata = read_and_check(file, damaged.size(), true, what);
            const bool data     = read_and_check(file, damaged.size(), false, what);
            // nothing checks the data bytes themselves
            if (pos >= img.data_offset) {
                EXPECT_TRUE(metadata && data) << what;
            }
        }
    }
}

} // namespace
