// libFuzzer target for the vexf reader. The reader takes a file name, so each
// input is written to an in-memory file and read through its /proc path, in
// all three modes: without a tensor context, metadata only, and with data.
// A returned context must answer its accessors and keep every tensor inside
// the file and, with data, inside the blob; anything else aborts the run.
#include "vexo-cpp.h"
#include "vexo.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char * what) {
    fprintf(stderr, "fuzz_vexf: %s\n", what);
    abort();
}

void check(bool ok, const char * what) {
    if (!ok) {
        fail(what);
    }
}

// The one file every run rewrites.
const std::string & input_path() {
    static const std::string path = [] {
        const int fd = memfd_create("fuzz_vexf", 0);
        if (fd < 0) {
            fail("memfd_create failed");
        }
        return "/proc/self/fd/" + std::to_string(fd);
    }();
    return path;
}

void write_input(const uint8_t * data, size_t size) {
    FILE * f = fopen(input_path().c_str(), "wb"); // truncates the memfd
    if (f == nullptr || (size > 0 && fwrite(data, 1, size, f) != size) || fclose(f) != 0) {
        fail("cannot write the input file");
    }
}

void read_one(size_t file_size, bool with_tensors, bool no_alloc) {
    vexo_context * tensors = nullptr;
    vexf_init_params params = { no_alloc, with_tensors ? &tensors : nullptr };
    vexf_context_ptr ctx(vexf_init_from_file(input_path().c_str(), params));
    vexo_context_ptr tctx(tensors);
    if (!ctx) {
        check(tctx == nullptr, "a tensor context without a parsed file");
        return;
    }

    // every text and array the accessors hand out must be readable
    volatile size_t sink = 0;
    for (int i = 0; i < vexf_get_n_kv(ctx.get()); i++) {
        sink += strlen(vexf_get_key(ctx.get(), i));
        const enum vexf_type type = vexf_get_kv_type(ctx.get(), i);
        if (type == VEXF_TYPE_STRING) {
            sink += strlen(vexf_get_val_str(ctx.get(), i));
        } else if (type == VEXF_TYPE_ARRAY) {
            const int n = vexf_get_arr_n(ctx.get(), i);
            if (vexf_get_arr_type(ctx.get(), i) == VEXF_TYPE_STRING) {
                for (int j = 0; j < n; j++) {
                    sink += strlen(vexf_get_arr_str(ctx.get(), i, j));
                }
            } else if (n > 0) {
                sink += *(const uint8_t *) vexf_get_arr_data(ctx.get(), i);
            }
        } else {
            sink += *(const uint8_t *) vexf_get_val_data(ctx.get(), i);
        }
    }

    const size_t data_offset = vexf_get_data_offset(ctx.get());
    const int    n_tensors   = vexf_get_n_tensors(ctx.get());
    for (int i = 0; i < n_tensors; i++) {
        check(vexf_find_tensor(ctx.get(), vexf_get_tensor_name(ctx.get(), i)) == i, "tensor names not unique");
    }
    if (!with_tensors) {
        return;
    }
    check(tctx != nullptr, "no tensor context");

    vexo_tensor * t = vexo_get_first_tensor(tctx.get());
    const uint8_t * blob = nullptr;
    size_t blob_size = 0;
    if (!no_alloc) {
        check(t != nullptr && t->type == VEXO_TYPE_I8, "no data blob");
        blob      = (const uint8_t *) t->data;
        blob_size = (size_t) t->ne[0];
        // without tensors the data offset may lie past the end of the file
        check(blob_size <= (file_size > data_offset ? file_size - data_offset : 0), "blob larger than the file");
        t = vexo_get_next_tensor(tctx.get(), t);
    }
    for (int i = 0; i < n_tensors; i++, t = vexo_get_next_tensor(tctx.get(), t)) {
        check(t != nullptr, "fewer tensors than descriptions");
        check(strcmp(vexo_get_name(t), vexf_get_tensor_name(ctx.get(), i)) == 0, "tensor name differs");
        const size_t offset = vexf_get_tensor_offset(ctx.get(), i);
        const size_t nbytes = vexo_nbytes(t);
        check(data_offset <= file_size && offset <= file_size - data_offset &&
              nbytes <= file_size - data_offset - offset, "tensor outside the file");
        if (!no_alloc) {
            const uint8_t * data = (const uint8_t *) t->data;
            check(data >= blob && (size_t)(data - blob) <= blob_size && nbytes <= blob_size - (size_t)(data - blob),
                  "tensor outside the blob");
            if (nbytes > 0) {
                sink += data[0] + data[nbytes - 1];
            }
        }
    }
    check(t == nullptr, "more tensors than descriptions");
    (void) sink;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int * argc, char *** argv) {
    (void) argc;
    (void) argv;
    // a fatal error should not attach a debugger to the fuzzer
    setenv("PATH", "/nonexistent", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    write_input(data, size);
    read_one(size, false, true);
    read_one(size, true, true);
    read_one(size, true, false);
    return 0;
}
