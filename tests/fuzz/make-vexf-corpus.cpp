// Writes the seed corpus of fuzz_vexf: small valid files covering every
// value type, arrays, alignments and tensors of several types and ranks.
// Usage: make_vexf_corpus OUTPUT_DIRECTORY
#include "support/vexf-writer.h"

#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>

// Each seed is first described as a writer in memory, and one loop at the end turns them into
// files named after the seed. The exit status is 2 for a wrong argument count, 1 when at least one
// seed could not be written, and 0 otherwise.
int main(int argc, char ** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTPUT_DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // The result is ignored because the directory may exist already; if it could not be made, the
    // writes below fail and report it. Parent directories are not created.
    mkdir(dir.c_str(), 0755);

    using vexf_test::writer;
    std::vector<std::pair<std::string, writer>> seeds;

    seeds.push_back({ "empty", writer() });
    // The casts select the stored value type: a bare 1 would be an int, so the narrow and unsigned
    // types would go uncovered.
    seeds.push_back({ "scalars", writer()
                                     .kv("u8", uint8_t(1)).kv("i8", int8_t(-1))
                                     .kv("u16", uint16_t(2)).kv("i16", int16_t(-2))
                                     .kv("u32", uint32_t(3)).kv("i32", int32_t(-3))
                                     .kv("f32", 0.5f).kv("bool", true).kv("str", "text")
                                     .kv("u64", uint64_t(4)).kv("i64", int64_t(-4)).kv("f64", 0.25) });
    // The empty string inside "tokens" and the array without elements cover the zero lengths.
    seeds.push_back({ "arrays", writer()
                                    .kv_arr("tokens", std::vector<std::string>{ "a", "bc", "" })
                                    .kv_arr("scores", std::vector<float>{ 0.5f, -1.0f })
                                    .kv_arr("types", std::vector<int32_t>{ 1, 2, 3 })
                                    .kv_arr("flags", std::vector<bool>{ true, false })
                                    .kv_arr("empty", std::vector<uint64_t>{}) });
    seeds.push_back({ "tensors", writer()
                                     .kv("general.name", "tiny")
                                     .tensor("tok_embd", VEXO_TYPE_F32, { 4, 3 })
                                     .tensor("norm", VEXO_TYPE_F16, { 8 })
                                     .tensor("q", VEXO_TYPE_Q8_0, { 32, 1, 2 })
                                     .tensor("k", VEXO_TYPE_Q4_K, { 256 }) });
    // Three BF16 values take 6 bytes, so at an alignment of 64 the data of "b" has to start after
    // padding.
    seeds.push_back({ "aligned-64", writer().alignment(64)
                                        .tensor("a", VEXO_TYPE_BF16, { 3 })
                                        .tensor("b", VEXO_TYPE_I32, { 2, 2, 2, 2 }) });
    // With an alignment of 1 nothing is padded, so "b" can follow the 5 bytes of "a" at an odd
    // offset.
    seeds.push_back({ "aligned-1", writer().alignment(1)
                                       .kv_arr("merges", std::vector<std::string>{ "a b", "c d" })
                                       .tensor("a", VEXO_TYPE_I8, { 5 })
                                       .tensor("b", VEXO_TYPE_Q4_0, { 32 }) });

    int failed = 0;
    for (const auto & seed : seeds) {
        const std::string path = dir + "/" + seed.first + ".vexf";
        // A failed write is remembered and the loop goes on, so one bad path does not cost the
        // other seeds.
        if (!vexf_test::write_file(path, seed.second.to_bytes())) {
            fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
            failed = 1;
        }
    }
    return failed;
}
