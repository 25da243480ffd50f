// Damaged and hostile model files: starting from complete fixtures (a dense
// decoder, a mixture of experts, an encoder-decoder, a state-space and a
// recurrent model), every key gets other value types and is removed, the
// counts become 0 or huge, tensors change shape or run past the end of the
// file, and bytes of the header and tensor descriptions are overwritten.
// Each load has to come back (null, or a model) without a crash, a hang or
// an out-of-bounds read; the damages that break a rule have to be refused.
#include "orvik.h"
#include "orvik/model/model-load.h"
#include "support/arch-fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

// Counts in a damaged file can ask for allocations beyond what the address
// sanitizer serves; such a request must fail like any failed allocation
// instead of stopping the process.
#if defined(__SANITIZE_ADDRESS__)
#define HOSTILE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOSTILE_UNDER_ASAN 1
#endif
#endif
#ifdef HOSTILE_UNDER_ASAN
extern "C" const char * __asan_default_options() {
    return "allocator_may_return_null=1";
}
#endif

namespace {

using orvik_test::load_model;
using vexf_test::arch_fixture_options;
using vexf_test::bytes;
using vexf_test::encoder;
using vexf_test::fixture_kv;
using vexf_test::fixture_model;

const char * const FIXTURES[] = { "orvik", "qwen2moe", "t5", "mamba", "rwkv6" };

bool recurrent(const std::string & arch) {
    return arch == "mamba" || arch == "rwkv6";
}

// The damage being loaded, written out when the process dies on it (a trace
// of the test framework would die with the process).
char g_damage[512];

extern "C" void on_fatal_signal(int sig) {
    const char head[] = "\n*** the process died loading the damaged file: ";
    ssize_t r = write(STDERR_FILENO, head, sizeof(head) - 1);
    r = write(STDERR_FILENO, g_damage, strnlen(g_damage, sizeof(g_damage)));
    r = write(STDERR_FILENO, "\n", 1);
    (void) r;
    signal(sig, SIG_DFL);
    raise(sig);
}

const bool g_handlers = [] {
    for (int sig : { SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL }) {
        signal(sig, on_fatal_signal);
    }
    return true;
}();

// Loads and frees; true when a model came back. `what` names the damage.
bool loads(const std::string & what, const bytes & file, bool use_mmap, std::string * log = nullptr) {
    snprintf(g_damage, sizeof(g_damage), "%s (%s)", what.c_str(), use_mmap ? "mapped" : "read");
    const bool ok = load_model(file, use_mmap, log) != nullptr;
    g_damage[0] = 0;
    return ok;
}

TEST(HostileFiles, UndamagedFixturesLoad) {
    for (const char * arch : FIXTURES) {
        std::string log;
        EXPECT_TRUE(loads(arch, vexf_test::arch_fixture(arch), true, &log)) << arch << "\n" << log;
    }
}

// ---- keys

// A value of another type for the pair `original`: 2 in each scalar type, and
// an array of one element (too short for a per-layer value) whose element
// type differs from the original's when that was an array too.
bytes value_as(uint32_t type, const fixture_kv & original) {
    const uint32_t n = 2;
    switch (type) {
        case VEXF_TYPE_UINT32:  return encoder().u32(n);
        case VEXF_TYPE_INT32:   return encoder().put((int32_t) n);
        case VEXF_TYPE_FLOAT32: return encoder().f32((float) n);
        case VEXF_TYPE_BOOL:    return encoder().put(true);
        case VEXF_TYPE_STRING:  return encoder().str("2");
        case VEXF_TYPE_ARRAY: {
            uint32_t elem = VEXF_TYPE_INT32;
            if (original.type == VEXF_TYPE_ARRAY) {
                uint32_t was;
                std::memcpy(&was, original.value.data(), sizeof(was));
                elem = was == VEXF_TYPE_STRING ? VEXF_TYPE_UINT32 : VEXF_TYPE_STRING;
            }
            encoder e;
            e.u32(elem).u64(1);
            if (elem == VEXF_TYPE_STRING) {
                e.str("2");
            } else {
                e.u32(n);
            }
            return e;
        }
    }
    return {};
}

TEST(HostileFiles, EveryKeyOfAnotherType) {
    const uint32_t types[] = { VEXF_TYPE_UINT32, VEXF_TYPE_INT32, VEXF_TYPE_FLOAT32, VEXF_TYPE_BOOL,
                               VEXF_TYPE_STRING, VEXF_TYPE_ARRAY };
    int n = 0;
    for (const char * arch : FIXTURES) {
        const fixture_model base = vexf_test::arch_fixture_model(arch);
        for (size_t i = 0; i < base.kv.size(); i++) {
            for (uint32_t type : types) {
                // an array is also swapped for an array of another element type
                if (type == base.kv[i].type && type != VEXF_TYPE_ARRAY) {
                    continue;
                }
                fixture_model m = base;
                m.kv[i].value   = value_as(type, base.kv[i]);
                m.kv[i].type    = type;
                const std::string what = std::string(arch) + ": " + m.kv[i].key + " as " + vexf_type_name((enum vexf_type) type);
                SCOPED_TRACE(what);
                std::string log;
                const bool ok = loads(what, m.to_bytes(), ++n % 2 == 0, &log);
                if (base.kv[i].required) {
                    EXPECT_FALSE(ok) << "a required key of another type was accepted";
                }
            }
        }
    }
}

TEST(HostileFiles, EveryKeyRemoved) {
    int n = 0;
    for (const char * arch : FIXTURES) {
        const fixture_model base = vexf_test::arch_fixture_model(arch);
        for (size_t i = 0; i < base.kv.size(); i++) {
            fixture_model m = base;
            m.kv.erase(m.kv.begin() + (long) i);
            const std::string what = std::string(arch) + ": without " + base.kv[i].key;
            SCOPED_TRACE(what);
            std::string log;
            const bool ok = loads(what, m.to_bytes(), ++n % 2 == 0, &log);
            if (base.kv[i].required) {
                EXPECT_FALSE(ok) << "loaded without a required key";
            } else {
                EXPECT_TRUE(ok) << "an optional key's default should do:\n" << log;
            }
        }
    }
}

// Counts set to 0, past their limits or huge.
TEST(HostileFiles, CountsZeroOrHuge) {
    enum expect { refused, refused_unless_recurrent, any };
    struct damage {
        const char * key; // after "<arch>"
        uint32_t     value;
        expect       result;
        bool         add;  // also written when the fixture has no such key
    };
    const damage damages[] = {
        { ".block_count", 0, refused, false },
        { ".block_count", 513, refused, false },
        { ".block_count", 512, refused, false },
        { ".block_count", 1u << 31, refused, false },
        { ".block_count", UINT32_MAX, refused, false },
        { ".attention.head_count", 0, refused_unless_recurrent, false },
        { ".attention.head_count", 3, refused_unless_recurrent, false }, // 64 / 3 wide heads
        { ".attention.head_count", 1u << 31, any, false },
        { ".attention.head_count_kv", 0, refused, false },
        { ".attention.head_count_kv", UINT32_MAX, refused, false },
        { ".embedding_length", 0, refused, false },
        { ".embedding_length", 1u << 31, refused, false },
        { ".feed_forward_length", 0, any, false },
        { ".feed_forward_length", UINT32_MAX, any, false },
        { ".context_length", 0, any, false },
        { ".context_length", UINT32_MAX, any, false },
        { ".vocab_size", 0, refused, false },
        { ".vocab_size", UINT32_MAX, refused, false },
        { ".expert_count", 161, refused, true },
        { ".expert_count", UINT32_MAX, refused, true },
        { ".expert_used_count", 5, refused, true }, // more than the 4 experts (or than none)
        { ".expert_used_count", 0, refused, false },
        { ".expert_feed_forward_length", 0, refused, false }, // n_ff / n_expert_used is not the stored width
        { ".expert_feed_forward_length", UINT32_MAX, refused, false },
        { ".attention.key_length", 0, refused_unless_recurrent, true },
        { ".attention.value_length", 0, refused_unless_recurrent, true },
        { ".attention.key_length", UINT32_MAX, any, true },
        { ".rope.dimension_count", 0, any, false },
        { ".rope.dimension_count", UINT32_MAX, any, false },
        { ".attention.relative_buckets_count", 0, refused, false },
        { ".attention.relative_buckets_count", UINT32_MAX, refused, false },
        { ".ssm.inner_size", 0, refused, false },
        { ".ssm.conv_kernel", 0, refused, false },
        { ".ssm.conv_kernel", UINT32_MAX, refused, false },
        { ".ssm.state_size", 0, refused, false },
        { ".ssm.time_step_rank", UINT32_MAX, refused, false },
        { ".wkv.head_size", 0, refused, false },          // divides the time-mix width
        { ".wkv.head_size", 7, refused, false },          // does not divide it
        { ".wkv.head_size", UINT32_MAX, refused, false },
        { ".time_mix_extra_dim", 0, refused, false },
        { ".time_decay_extra_dim", UINT32_MAX, refused, false },
    };
    int n = 0;
    for (const char * arch : FIXTURES) {
        const fixture_model base = vexf_test::arch_fixture_model(arch);
        for (const damage & d : damages) {
            const std::string key = base.key(d.key);
            const fixture_kv * was = base.find_kv(key);
            if (was == nullptr && !d.add) {
                continue;
            }
            if (was != nullptr && was->type == VEXF_TYPE_UINT32) {
                uint32_t v;
                std::memcpy(&v, was->value.data(), sizeof(v));
                if (v == d.value) {
                    continue;
                }
            }
            fixture_model m = base;
            m.set_u32(key, d.value);
            const std::string what = key + " = " + std::to_string(d.value);
            SCOPED_TRACE(what);
            std::string log;
            const bool ok = loads(what, m.to_bytes(), ++n % 2 == 0, &log);
            if (d.result == refused || (d.result == refused_unless_recurrent && !recurrent(arch))) {
                EXPECT_FALSE(ok) << "loaded";
            }
        }
    }
}

// Keys the loader reads outside the architecture's own: the data alignment,
// the split count and the file type, with odd values or of another type.
TEST(HostileFiles, AlignmentSplitAndFileTypeKeys) {
    enum expect { refused, loaded, any };
    struct damage {
        const char * what;
        const char * key;
        uint32_t     type;
        bytes        value;
        expect       result;
    };
    const damage damages[] = {
        { "alignment 0", "general.alignment", VEXF_TYPE_UINT32, encoder().u32(0), any },
        { "alignment 1", "general.alignment", VEXF_TYPE_UINT32, encoder().u32(1), any },
        { "alignment 3", "general.alignment", VEXF_TYPE_UINT32, encoder().u32(3), any },
        { "alignment 48", "general.alignment", VEXF_TYPE_UINT32, encoder().u32(48), any },
        { "alignment 2^31", "general.alignment", VEXF_TYPE_UINT32, encoder().u32(1u << 31), any },
        { "alignment max", "general.alignment", VEXF_TYPE_UINT32, encoder().u32(UINT32_MAX), any },
        { "alignment as i32", "general.alignment", VEXF_TYPE_INT32, encoder().put((int32_t) 32), any },
        { "alignment as text", "general.alignment", VEXF_TYPE_STRING, encoder().str("32"), any },
        { "split count 1", "split.count", VEXF_TYPE_UINT16, encoder().u16(1), loaded },
        { "split count 2 in a file not named as a part", "split.count", VEXF_TYPE_UINT16, encoder().u16(2), refused },
        { "split count max", "split.count", VEXF_TYPE_UINT16, encoder().u16(UINT16_MAX), refused },
        { "split count as u32", "split.count", VEXF_TYPE_UINT32, encoder().u32(2), refused },
        { "file type unknown", "general.file_type", VEXF_TYPE_UINT32, encoder().u32(999), any },
        { "file type as text", "general.file_type", VEXF_TYPE_STRING, encoder().str("F16"), any },
        { "file type as array", "general.file_type", VEXF_TYPE_ARRAY, encoder().u32(VEXF_TYPE_UINT32).u64(1).u32(1), any },
        { "architecture empty", "general.architecture", VEXF_TYPE_STRING, encoder().str(""), refused },
        // text values are read up to their first NUL: this is "orvik"
        { "architecture with a NUL", "general.architecture", VEXF_TYPE_STRING, encoder().str(std::string("orvik\0x", 7)), any },
    };
    int n = 0;
    for (const damage & d : damages) {
        fixture_model m = vexf_test::arch_fixture_model("orvik");
        m.set_kv(d.key, d.type, d.value);
        const std::string what = std::string("orvik: ") + d.what;
        SCOPED_TRACE(what);
        std::string log;
        const bool ok = loads(what, m.to_bytes(), ++n % 2 == 0, &log);
        if (d.result == refused) {
            EXPECT_FALSE(ok) << "loaded";
        } else if (d.result == loaded) {
            EXPECT_TRUE(ok) << log;
        }
    }
}

// A key stored twice: the first value is the one read.
TEST(HostileFiles, RepeatedKeyKeepsTheFirstValue) {
    fixture_model m = vexf_test::arch_fixture_model("orvik");
    m.kv.push_back({ m.key(".block_count"), VEXF_TYPE_UINT32, encoder().u32(0), false });
    m.kv.push_back({ m.key(".embedding_length"), VEXF_TYPE_STRING, encoder().str("x"), false });
    std::string log;
    EXPECT_TRUE(loads("orvik: repeated keys", m.to_bytes(), true, &log)) << log;
}

// Per-layer values given as arrays of the wrong length or element type.
TEST(HostileFiles, PerLayerArrays) {
    struct damage {
        const char * key;
        uint32_t     elem;
        std::vector<uint32_t> values;
    };
    const damage damages[] = {
        { ".feed_forward_length", VEXF_TYPE_INT32, {} },
        { ".feed_forward_length", VEXF_TYPE_INT32, { 128, 128, 128 } },
        { ".attention.head_count", VEXF_TYPE_INT32, { 4 } },
        { ".attention.head_count", VEXF_TYPE_FLOAT32, { 0x40800000u, 0x40800000u } }, // 4.0f twice
        { ".attention.head_count", VEXF_TYPE_UINT8, { 4, 4 } },
        { ".attention.head_count_kv", VEXF_TYPE_INT32, { 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2 } },
    };
    int n = 0;
    for (const char * arch : FIXTURES) {
        const fixture_model base = vexf_test::arch_fixture_model(arch);
        for (const damage & d : damages) {
            if (base.find_kv(base.key(d.key)) == nullptr) {
                continue;
            }
            encoder e;
            e.u32(d.elem).u64(d.values.size());
            for (uint32_t v : d.values) {
                if (d.elem == VEXF_TYPE_UINT8) {
                    e.u8((uint8_t) v);
                } else {
                    e.u32(v);
                }
            }
            fixture_model m = base;
            m.set_kv(base.key(d.key), VEXF_TYPE_ARRAY, e);
            const std::string what = std::string(arch) + d.key + " as an array of " + std::to_string(d.values.size());
            SCOPED_TRACE(what);
            EXPECT_FALSE(loads(what, m.to_bytes(), ++n % 2 == 0)) << "loaded";
        }
    }
}

// ---- tensors

bytes resized(const bytes & data, size_t n) {
    bytes out(n, 0);
    std::memcpy(out.data(), data.data(), std::min(n, data.size()));
    return out;
}

TEST(HostileFiles, TensorShapeChanged) {
    int n = 0;
    for (const char * arch : FIXTURES) {
        const fixture_model base = vexf_test::arch_fixture_model(arch);
        for (size_t i = 0; i < base.tensors.size(); i++) {
            const vexf_test::tensor_desc & t = base.tensors[i];
            const std::string what = std::string(arch) + ": " + t.name;
            SCOPED_TRACE(what);

            // one more element in the first dimension
            fixture_model m = base;
            m.tensors[i].ne[0] += 1;
            m.tensors[i].data = resized(*t.data, vexf_test::tensor_nbytes(t.type, m.tensors[i].ne));
            EXPECT_FALSE(loads(what + " one wider", m.to_bytes(), ++n % 2 == 0)) << "a wider tensor was accepted";

            // every third tensor: one dimension more, of 2
            if (i % 3 == 0 && t.ne.size() < 4) {
                m = base;
                m.tensors[i].ne.push_back(2);
                m.tensors[i].data = resized(*t.data, 2 * t.data->size());
                EXPECT_FALSE(loads(what + " one dimension more", m.to_bytes(), ++n % 2 == 0)) << "a tensor of one dimension more was accepted";
            }

            // every fifth tensor: another element type with the same shape (may load)
            if (i % 5 == 0) {
                m = base;
                m.tensors[i].type = VEXO_TYPE_F16;
                m.tensors[i].data = resized(*t.data, vexf_test::tensor_nbytes(VEXO_TYPE_F16, t.ne));
                loads(what + " as F16", m.to_bytes(), ++n % 2 == 0);
                m.tensors[i].type = VEXO_TYPE_Q8_0;
                m.tensors[i].data = resized(*t.data, vexf_test::tensor_nbytes(VEXO_TYPE_Q8_0, t.ne));
                loads(what + " as Q8_0", m.to_bytes(), ++n % 2 == 0);
            }
        }
    }
}

// A block-quantized tensor whose element count is a whole number of blocks
// while its rows are not: the container accepts it, the loader must not.
TEST(HostileFiles, TensorRowsNotWholeBlocks) {
    struct damage {
        const char *   arch;
        const char *   tensor;
        enum vexo_type type;
    };
    const damage damages[] = {
        { "orvik", "blk.0.attn_q.weight", VEXO_TYPE_Q4_K },          // matrix product, rows of 64 for blocks of 256
        { "orvik", "token_embd.weight", VEXO_TYPE_IQ4_XS },          // row gathering
        { "qwen2moe", "blk.0.ffn_up_exps.weight", VEXO_TYPE_Q6_K },  // expert product
        { "t5", "enc.blk.0.ffn_up.weight", VEXO_TYPE_IQ3_XXS },
        { "t5", "enc.blk.1.ffn_down.weight", VEXO_TYPE_Q4_K },
    };
    int n = 0;
    for (const damage & d : damages) {
        fixture_model m = vexf_test::arch_fixture_model(d.arch);
        vexf_test::tensor_desc * t = m.find_tensor(d.tensor);
        ASSERT_NE(t, nullptr) << d.tensor;
        t->type = d.type;
        t->data = bytes(vexf_test::tensor_nbytes(d.type, t->ne), 0);
        ASSERT_FALSE(t->data->empty()) << "a whole number of blocks";
        const std::string what = std::string(d.arch) + ": " + d.tensor + " as " + vexo_type_name(d.type);
        SCOPED_TRACE(what);
        std::string log;
        EXPECT_FALSE(loads(what, m.to_bytes(), ++n % 2 == 0, &log)) << "rows that are not whole blocks were accepted";
    }
}

TEST(HostileFiles, TensorDataPastTheEnd) {
    int n = 0;
    for (const char * arch : FIXTURES) {
        const fixture_model       base = vexf_test::arch_fixture_model(arch);
        const vexf_test::file_image img  = base.build();

        // where the data of the last tensor ends: every cut before it loses data
        size_t data_end = 0;
        for (size_t i = 0; i < base.tensors.size(); i++) {
            data_end = std::max(data_end, img.data_offset + img.tensor_offsets[i] + base.tensors[i].data->size());
        }
        ASSERT_LE(data_end, img.data.size());

        std::vector<size_t> cuts = { data_end - 1, data_end - 4, img.data_offset, img.data_offset + 1,
                                     img.infos_end, img.infos_begin, img.kv_begin, 24, 4, 0 };
        for (size_t i = 0; i < base.tensors.size(); i += 4) {
            cuts.push_back(img.data_offset + img.tensor_offsets[i] + 1);
        }
        for (size_t cut : cuts) {
            const std::string what = std::string(arch) + ": cut at " + std::to_string(cut) + " of " + std::to_string(img.data.size());
            SCOPED_TRACE(what);
            const bytes short_file(img.data.begin(), img.data.begin() + (long) cut);
            EXPECT_FALSE(loads(what, short_file, ++n % 2 == 0)) << "a truncated file was accepted";
        }

        // the last tensor described beyond the data section, and at an offset that wraps around
        for (uint64_t offset : { (uint64_t) img.data.size(), (uint64_t) img.data.size() * 4, UINT64_MAX - 31 }) {
            fixture_model m = base;
            m.tensors.back().offset = offset;
            m.tensors.back().data   = bytes();
            const std::string what = std::string(arch) + ": last tensor at offset " + std::to_string(offset);
            SCOPED_TRACE(what);
            EXPECT_FALSE(loads(what, m.to_bytes(), ++n % 2 == 0)) << "a tensor beyond the file was accepted";
        }
    }
}

// Weights that are not finite: refused when the tensors are checked, loaded otherwise.
TEST(HostileFiles, TensorDataNotFinite) {
    const float bad[] = { NAN, INFINITY, -INFINITY };
    for (float v : bad) {
        for (const char * name : { "blk.1.attn_q.weight", "output_norm.weight" }) {
            fixture_model m = vexf_test::arch_fixture_model("orvik");
            vexf_test::tensor_desc * t = m.find_tensor(name);
            ASSERT_NE(t, nullptr);
            std::memcpy(t->data->data() + 4 * 5, &v, sizeof(v));
            for (bool mmap : { true, false }) {
                const std::string what = std::string("orvik: ") + name + " holds " + std::to_string(v);
                SCOPED_TRACE(what);
                std::string log;
                EXPECT_FALSE(load_model(m.to_bytes(), mmap, &log, true) != nullptr) << "checked and loaded";
                EXPECT_NE(log.find("has invalid data"), std::string::npos) << log;
                EXPECT_TRUE(loads(what, m.to_bytes(), mmap)) << "refused without checking";
            }
        }
    }
    // the undamaged weights pass the check, F16 ones included
    arch_fixture_options opt;
    opt.f16 = true;
    for (bool mmap : { true, false }) {
        std::string log;
        EXPECT_TRUE(load_model(vexf_test::arch_fixture("orvik", opt), mmap, &log, true) != nullptr) << log;
    }
}

// ---- bytes of the header and the descriptions

TEST(HostileFiles, HeaderAndDescriptionBytesOverwritten) {
    const int per_fixture = 300;
    uint64_t  rng         = 0x9e3779b97f4a7c15ull;
    auto next = [&rng]() {
        rng = rng * 6364136223846793005ull + 1442695040888963407ull;
        return (uint32_t) (rng >> 33);
    };
    int n = 0;
    for (const char * arch : FIXTURES) {
        const vexf_test::file_image img = vexf_test::arch_fixture_model(arch).build();
        for (int k = 0; k < per_fixture; k++) {
            bytes        file = img.data;
            const size_t at   = next() % img.infos_end;
            const size_t len  = std::min<size_t>(8, img.data.size() - at);
            switch (next() % 4) {
                case 0: file[at] = 0x00; break;
                case 1: file[at] = 0xff; break;
                case 2: file[at] = (uint8_t) next(); break;
                default: {
                    // a huge 64-bit value over a length or count field
                    const uint64_t huge = next() % 2 ? UINT64_MAX : (uint64_t) 1 << (32 + next() % 31);
                    std::memcpy(file.data() + at, &huge, len);
                }
            }
            char what[128];
            snprintf(what, sizeof(what), "%s: at %zu (descriptions from %zu), %02x%02x%02x%02x%02x%02x%02x%02x", arch, at,
                     img.infos_begin, file[at], len > 1 ? file[at + 1] : 0, len > 2 ? file[at + 2] : 0,
                     len > 3 ? file[at + 3] : 0, len > 4 ? file[at + 4] : 0, len > 5 ? file[at + 5] : 0,
                     len > 6 ? file[at + 6] : 0, len > 7 ? file[at + 7] : 0);
            SCOPED_TRACE(what);
            loads(what, file, ++n % 2 == 0);
        }
    }
}

} // namespace
