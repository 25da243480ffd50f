// Control-vector files and start-up with control vectors and LoRA adapters:
// the reading of "direction.N" tensors with their strengths and the summing
// of several files, each refusal with its message, and what start-up makes
// of the options (layer range, adapters attached with their scales or only
// loaded) and how it fails.
#include "common.h"
#include "control-vector.h"
#include "log.h"

#include "orvik-adapter.h"
#include "orvik-context.h"
#include "support/adapter-files.h"
#include "support/temp-files.h"
#include "common/init-fixture.h"
#include "common/log-output.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using adapter_files::control_vector_writer;
using adapter_files::values;
using test_support::temp_file;

// A list of pairs, not a map, so a test decides the order of the tensors in the file and can name
// one layer twice under different spellings.
typedef std::vector<std::pair<std::string, std::vector<float>>> direction_list;

// Writes the tensors into a temporary control-vector file. The caller keeps the returned pointer
// for as long as it needs the path, as the loaders are given only that path.
std::unique_ptr<temp_file> cvec_file(const direction_list & tensors) {
    return std::make_unique<temp_file>(control_vector_writer(tensors).to_bytes());
}

// Three vectors of width 4, which is where the expected n_embd of 4 comes from. Their values, and
// their products with the strengths used below, are exact in binary floating point, so results can
// be compared with == and need no tolerance.
const std::vector<float> v1 = { 1, 2, 3, 4 };
const std::vector<float> v2 = { -0.5f, 0.25f, 8, 16 };
const std::vector<float> v3 = { 10, 20, 30, 40 };

// One file: its vectors times its strength at their layers' places.
TEST(ControlVectorLoad, OneFileScalesAndPlacesItsVectors) {
    // The expected data is one flat array with no slot for layer 0: value j of layer N sits at (N
    // - 1) * 4 + j, and the array ends with the highest layer in the file.
    struct good_case {
        const char *       name;
        direction_list     tensors;
        float              strength;
        std::vector<float> expected;
    };
    // In the first case layer 3 makes the array 12 values long. Layer 1 fills places 0 to 3 with
    // v1 * 0.5, places 4 to 7 stay zero, and layer 3 starts at (3 - 1) * 4 = 8 with -0.5 * 0.5 =
    // -0.25. In the third case "1" and "01" are the same layer, so the first value is 1 + 10 = 11.
    const std::vector<good_case> cases = {
        { "layers 1 and 3, half strength: layer 2 is zeros", { { "direction.1", v1 }, { "direction.3", v2 } }, 0.5f,
          { 0.5f, 1, 1.5f, 2, 0, 0, 0, 0, -0.25f, 0.125f, 4, 8 } },
        { "in any order", { { "direction.2", v2 }, { "direction.1", v1 } }, 1.0f, { 1, 2, 3, 4, -0.5f, 0.25f, 8, 16 } },
        { "two tensors of one layer (two spellings) add up", { { "direction.1", v1 }, { "direction.01", v3 } }, 1.0f,
          { 11, 22, 33, 44 } },
        { "a negative strength subtracts", { { "direction.1", v1 } }, -2.0f, { -2, -4, -6, -8 } },
        { "leading zeros in the layer number", { { "direction.02", v1 } }, 1.0f, { 0, 0, 0, 0, 1, 2, 3, 4 } },
    };
    for (const good_case & c : cases) {
        SCOPED_TRACE(c.name);
        const auto                       file = cvec_file(c.tensors);
        const common_control_vector_data got  = common_control_vector_load_one({ c.strength, file->path() });
        EXPECT_EQ(got.n_embd, 4);
        EXPECT_EQ(got.data, c.expected);
    }
}

// A bad tensor fails the whole file with its message, then the skipping notice.
TEST(ControlVectorLoad, BadTensorsFailTheFile) {
    // Name and width would pass for this tensor; only its type is wrong, so the refusal can be put
    // down to the type.
    vexf_test::tensor_desc f16;
    f16.name = "direction.1";
    f16.type = VEXO_TYPE_F16;
    f16.ne   = { 4 };
    // The same four values as v1 under a good name, but shaped 2 x 2, so only the number of
    // dimensions is wrong.
    vexf_test::tensor_desc two_d = adapter_files::f32_tensor("direction.1", { 2, 2 }, v1);

    // Holds a whole writer and not a direction_list, because a list of names and float values
    // cannot express the F16 or the 2-D tensor.
    struct bad_case {
        const char *       name;
        vexf_test::writer  file;
        const char *       message;
    };
    auto with = [](const direction_list & tensors) { return control_vector_writer(tensors); };
    // Matched as a substring, so the file path that follows it in the log does not matter here.
    const char * const unparsable = "invalid/unparsable direction tensor layer index";
    // Where a good direction.1 comes first, the case also shows that values already read are
    // dropped. 536870912 is 2^29, which fits a 32-bit integer, but times the width 4 it is 2^31,
    // one past the largest signed 32-bit value. The twenty nines do not even fit 64 bits. Both get
    // the same message as a name without a number.
    std::vector<bad_case> cases = {
        { "direction.3x is no layer 3", with({ { "direction.1", v1 }, { "direction.3x", v1 } }), unparsable },
        { "direction.x", with({ { "direction.x", v1 } }), unparsable },
        { "no number", with({ { "direction.", v1 } }), unparsable },
        { "no dot", with({ { "direction", v1 } }), unparsable },
        { "another prefix", with({ { "dir.1", v1 } }), unparsable },
        { "a sign", with({ { "direction.-1", v1 } }), unparsable },
        { "a blank", with({ { "direction. 1", v1 } }), unparsable },
        { "a layer whose offset passes 32 bits", with({ { "direction.536870912", v1 } }), unparsable },
        { "a layer number past 32 bits", with({ { "direction.99999999999999999999", v1 } }), unparsable },
        { "layer 0", with({ { "direction.0", v1 } }), "invalid (zero) direction tensor layer index" },
        { "another width", with({ { "direction.1", v1 }, { "direction.2", { 1, 2 } } }),
          "direction tensor in " },
        { "no tensors", with({}), "no direction tensors found in " },
    };
    {
        // Starts from a writer without tensors, so the odd tensor is the only one in the file and
        // no other tensor can cause the refusal.
        vexf_test::writer w = with({});
        w.tensor(f16);
        cases.push_back({ "an F16 tensor", w, "invalid (non-F32) direction tensor type" });
    }
    {
        vexf_test::writer w = with({});
        w.tensor(two_d);
        cases.push_back({ "a 2-D tensor", w, "invalid (non-1D) direction tensor shape" });
    }
    for (const bad_case & c : cases) {
        SCOPED_TRACE(c.name);
        const temp_file            file(c.file.to_bytes());
        common_control_vector_data got;
        // stderr_of hands back the captured log text, so the loaded data leaves the lambda through
        // the captured reference.
        const std::string          err = stderr_of([&] { got = common_control_vector_load_one({ 1.0f, file.path() }); });
        // A failed load is marked by n_embd -1 together with empty data; callers can tell it from
        // a good result by either.
        EXPECT_EQ(got.n_embd, -1);
        EXPECT_TRUE(got.data.empty());
        EXPECT_NE(err.find(std::string("common_control_vector_load_one: ") + c.message), std::string::npos) << err;
        EXPECT_NE(err.find("common_control_vector_load_one: skipping " + file.path() + " due to invalid direction tensors"),
                  std::string::npos)
            << err;
    }
}

// Several files add up in order; a shorter one adds into the first layers only.
TEST(ControlVectorLoad, FilesAreSummedWithTheirStrengths) {
    const auto short_file = cvec_file({ { "direction.1", v1 } });
    const auto long_file  = cvec_file({ { "direction.1", v2 }, { "direction.3", v3 } });
    // Layer 1 gets 2 * v1 + 0.5 * v2, so its first value is 2 - 0.25 = 1.75. Layer 3 gets 0.5 * v3
    // alone, and layer 2, in neither file, stays zero. The sum has to grow from 4 to 12 values
    // when the second file is added.
    const common_control_vector_data got =
        common_control_vector_load({ { 2.0f, short_file->path() }, { 0.5f, long_file->path() } });
    EXPECT_EQ(got.n_embd, 4);
    const std::vector<float> expected = { 2 - 0.25f, 4 + 0.125f, 6 + 4, 8 + 8, 0, 0, 0, 0, 5, 10, 15, 20 };
    EXPECT_EQ(got.data, expected);

    // the longer file first: the shorter one still adds into layer 1
    const common_control_vector_data swapped =
        common_control_vector_load({ { 0.5f, long_file->path() }, { 2.0f, short_file->path() } });
    EXPECT_EQ(swapped.data, expected);
}

// There is no partial sum: one refused file discards what the good files before it gave.
TEST(ControlVectorLoad, OneBadFileFailsTheWhole) {
    const auto good   = cvec_file({ { "direction.1", v1 } });
    const auto narrow = cvec_file({ { "direction.1", { 1, 2 } } });
    const auto bad    = cvec_file({ { "direction.1x", v1 } });
    // The message is a std::string because it is put together with temporary paths known only at
    // run time.
    struct fail_case {
        const char *                                 name;
        std::vector<common_control_vector_load_info> infos;
        std::string                                  message;
    };
    // In the first case both files are good by themselves, 4 and 2 values wide, so the refusal
    // comes from the summing function and names the second file. The other file errors come from
    // the loader of a single file.
    const std::vector<fail_case> cases = {
        { "widths that differ", { { 1.0f, good->path() }, { 1.0f, narrow->path() } },
          "common_control_vector_load: control vectors in " + narrow->path() + " does not match previous dimensions" },
        { "a bad file after a good one", { { 1.0f, good->path() }, { 1.0f, bad->path() } },
          "common_control_vector_load_one: invalid/unparsable direction tensor layer index in " + bad->path() },
        { "a file that does not open", { { 1.0f, "/nonexistent/cvec.vexf" } },
          "common_control_vector_load_one: failed to load control vector file from /nonexistent/cvec.vexf" },
        { "no files", {}, "common_control_vector_load: no valid control vector files passed" },
    };
    for (const fail_case & c : cases) {
        SCOPED_TRACE(c.name);
        common_control_vector_data got;
        const std::string          err = stderr_of([&] { got = common_control_vector_load(c.infos); });
        EXPECT_EQ(got.n_embd, -1);
        EXPECT_TRUE(got.data.empty());
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // This closing message is expected in every case, after a specific error as well as for an
        // empty list, where it is the only one looked for.
        EXPECT_NE(err.find("common_control_vector_load: no valid control vector files passed"), std::string::npos) << err;
    }
}

// ---- start-up ---------------------------------------------------------------------------

const char * const tiny_model = ORVIK_MODELS_DIR "/tiny-orvik-f32.vexf";
// Must equal the embedding width of the tiny model, since start-up refuses control vectors of
// another width, as the width case further down shows.
const int          TINY_EMBD  = 256;

using common_test::init_holder;

// The shared quick parameters for the tiny model with the warm-up turned off; these tests look
// only at what start-up loaded and attached.
common_params quick_params() {
    common_params p = common_test::quick_params(tiny_model);
    p.warmup        = false;
    return p;
}

// Copies the values out through the backend call, without touching the tensor's data pointer. The
// tensor must be F32, because the byte count is the number of elements times sizeof(float).
std::vector<float> tensor_values(vexo_tensor * t) {
    std::vector<float> v((size_t) vexo_nelements(t));
    vexo_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// The summed vectors reach the context's layers, over the range the options give
// (an unset range becomes 1 .. n_layer and is written back).
TEST(StartUp, ControlVectorsAreSummedAndApplied) {
    // Layer 1 comes from the first file alone, layer 3 from both, and layer 2 from neither, so a
    // copied, a summed and a zero layer can be told apart.
    const std::vector<float> a = values(TINY_EMBD, 1, 1.0f), b = values(TINY_EMBD, 2, 1.0f);
    const auto f1 = cvec_file({ { "direction.1", a }, { "direction.3", b } });
    const auto f2 = cvec_file({ { "direction.3", a } });

    struct range_case {
        int start, end;
        int expected_start, expected_end;
    };
    // A bound of 0 or -1 counts as unset: the start becomes 1 and the end 6. Each bound is filled
    // in by itself, so { 2, 0 } gives 2 .. 6. The reversed range { 4, 2 } is kept as it is,
    // neither swapped nor refused.
    for (const range_case & rc : std::vector<range_case>{ { -1, -1, 1, 6 }, { 0, 3, 1, 3 }, { 2, 0, 2, 6 }, { 4, 2, 4, 2 } }) {
        SCOPED_TRACE(std::to_string(rc.start) + ".." + std::to_string(rc.end));
        // Made anew for each range, because start-up writes the resolved bounds back into the
        // parameters.
        common_params p = quick_params();
        p.control_vectors = { { 1.0f, f1->path() }, { -0.5f, f2->path() } };
        p.control_vector_layer_start = rc.start;
        p.control_vector_layer_end   = rc.end;
        init_holder h;
        stderr_of([&] { h.r = common_init_from_params(p); });
        // Stops the test here on a null context, which the lines below dereference.
        ASSERT_NE(h.r.context, nullptr);
        EXPECT_EQ(p.control_vector_layer_start, rc.expected_start);
        EXPECT_EQ(p.control_vector_layer_end, rc.expected_end);
        const orvik_control_vector & cvec = h.r.context->cvec;
        EXPECT_EQ(cvec.layer_start, rc.expected_start);
        EXPECT_EQ(cvec.layer_end, rc.expected_end);
        // Tensors are indexed by layer number, so the data's first 256 values are in tensors[1].
        // The range does not trim what is stored: layer 1 is expected to hold its vector even when
        // the range starts at 2 or 4.
        ASSERT_EQ(cvec.tensors.size(), 6u);
        EXPECT_EQ(tensor_values(cvec.tensors[1]), a);
        EXPECT_EQ(tensor_values(cvec.tensors[2]), std::vector<float>(TINY_EMBD, 0.0f));
        std::vector<float> sum(TINY_EMBD);
        for (int j = 0; j < TINY_EMBD; ++j) {
            // Multiplying by -0.5 only changes sign and exponent, so the addition is the one step
            // that rounds, and the exact comparison below holds.
            sum[j] = b[j] + -0.5f * a[j];
        }
        EXPECT_EQ(tensor_values(cvec.tensors[3]), sum);
    }
}

// Adapters are loaded in order and attached with their scales (those of scale 0
// not at all), or only loaded under lora_init_without_apply.
TEST(StartUp, AdaptersAreLoadedAndAttached) {
    // One shared pair, so the two adapter files differ only in the second writer argument: 8.0f
    // for the first, none for the second.
    const auto      pairs = { adapter_files::make_pair("blk.0.attn_q.weight", 256, 256, 4, 1) };
    const temp_file f1(adapter_files::lora_writer(pairs, 8.0f).to_bytes());
    const temp_file f2(adapter_files::lora_writer(pairs, std::nullopt).to_bytes());

    for (const bool without_apply : { false, true }) {
        SCOPED_TRACE(without_apply ? "without apply" : "applied");
        common_params p = quick_params();
        // The second adapter has scale 0: it must still be loaded and listed, but never reach the
        // context.
        p.lora_adapters           = { { f1.path(), 0.75f }, { f2.path(), 0.0f } };
        p.lora_init_without_apply = without_apply;
        init_holder h;
        stderr_of([&] { h.r = common_init_from_params(p); });
        ASSERT_NE(h.r.context, nullptr);
        ASSERT_EQ(h.r.lora_adapters.size(), 2u);
        EXPECT_EQ(h.r.lora_adapters[0].path, f1.path());
        EXPECT_EQ(h.r.lora_adapters[0].scale, 0.75f);
        EXPECT_EQ(h.r.lora_adapters[1].scale, 0.0f);
        EXPECT_EQ(h.r.lora_adapters[0].adapter->alpha, 8.0f);
        // The model holds both adapters in either round; only the context's own collection depends
        // on the scale and on lora_init_without_apply.
        EXPECT_EQ(h.r.model->lora_adapters.size(), 2u);
        const auto & attached = h.r.context->lora_adapters;
        if (without_apply) {
            EXPECT_TRUE(attached.empty());
        } else {
            ASSERT_EQ(attached.size(), 1u);
            // The context maps each adapter to its scale, so looking it up by the first adapter's
            // pointer proves that the right one was attached, not just that there is one.
            EXPECT_EQ(attached.at(h.r.lora_adapters[0].adapter), 0.75f);
        }
    }
}

// Every failure ends start-up with nothing made and its message.
TEST(StartUp, AdapterAndControlVectorFailuresEndStartUp) {
    // The same tensors and alpha as good_lora below; the extra last argument gives it another
    // architecture, which is the only reason for its refusal.
    const temp_file bad_lora(adapter_files::lora_writer({ adapter_files::make_pair("blk.0.attn_q.weight", 256, 256, 4, 1) },
                                                        8.0f, "qwen2")
                                 .to_bytes());
    const temp_file good_lora(
        adapter_files::lora_writer({ adapter_files::make_pair("blk.0.attn_q.weight", 256, 256, 4, 1) }, 8.0f).to_bytes());
    // A well-formed file that loads without error; its 4 values fail only when they are applied to
    // a model 256 wide. The file after it has the right width and fails earlier, on its tensor
    // name.
    const auto narrow = cvec_file({ { "direction.1", v1 } });
    const auto bad    = cvec_file({ { "direction.3x", values(TINY_EMBD, 1, 1.0f) } });

    // Each case changes fresh parameters through set, and every text in messages must turn up in
    // the log; their order is not checked.
    struct fail_case {
        const char *                   name;
        std::function<void(common_params &)> set;
        std::vector<std::string>       messages;
    };
    // The lambdas capture the temporary files by reference, which holds because they are called
    // only in the loop below, while those files still exist.
    const std::vector<fail_case> cases = {
        { "an adapter of another architecture", [&](common_params & p) { p.lora_adapters = { { bad_lora.path(), 1.0f } }; },
          { "orvik_lora_adapter_init: failed to apply lora adapter: model arch and LoRA arch mismatch",
            "common_init_from_params: failed to apply lora adapter '" + bad_lora.path() + "'" } },
        { "an adapter under flash attention",
          [&](common_params & p) {
              p.lora_adapters = { { good_lora.path(), 1.0f } };
              p.flash_attn    = true;
              p.cache_type_k = p.cache_type_v = VEXO_TYPE_F16;
          },
          { "orvik_lora_adapter_set: flash_attn is not compatible with LoRA" } },
        { "a control vector of another width", [&](common_params & p) { p.control_vectors = { { 1.0f, narrow->path() } }; },
          { "orvik_control_vector_apply: control vector n_embd does not match model" } },
        { "a bad control-vector file", [&](common_params & p) { p.control_vectors = { { 1.0f, bad->path() } }; },
          { "invalid/unparsable direction tensor layer index in " + bad->path(),
            "common_control_vector_load: no valid control vector files passed" } },
    };
    for (const fail_case & c : cases) {
        SCOPED_TRACE(c.name);
        common_params p = quick_params();
        c.set(p);
        init_holder       h;
        const std::string err = stderr_of([&] { h.r = common_init_from_params(p); });
        // Some of these checks compare against the model, so it is already loaded when they fail;
        // even then neither model nor context may be handed back.
        EXPECT_EQ(h.r.model, nullptr);
        EXPECT_EQ(h.r.context, nullptr);
        for (const std::string & m : c.messages) {
            EXPECT_NE(err.find(m), std::string::npos) << m << "\n" << err;
        }
    }
}

} // namespace
