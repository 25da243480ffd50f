// Loading a small model file of every architecture through the public entry
// point, with memory mapping on and off: every stored tensor ends up in the
// field its role names, with its shape and its bytes, every other weight
// field stays null; and the refusals the tensor sets and hyper-parameter
// rules make (gptj, unclaimed tensors, missing experts, bad rope sizes).
#include "orvik-model-loader.h"
#include "orvik-model.h"
#include "orvik.h"
#include "orvik/model/model-load.h"
#include "support/arch-fixtures.h"
#include "support/model-fields.h"
#include "support/temp-files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using vexf_test::arch_fixture_model;
using vexf_test::arch_fixture_options;
using vexf_test::fixture_model;
using vexf_test::fixture_optionals;
using vexf_test::fixture_output;
using orvik_test::load_model;
using orvik_test::model_ptr;

using test_support::layer_fields;
using test_support::model_fields;

// ---- checking a loaded model

std::vector<int64_t> shape_of(const vexo_tensor * t) {
    // Copies the whole ne array, unused trailing dimensions included, so the result always has
    // VEXO_MAX_DIMS entries and compares directly with the padded shape of a stored descriptor.
    return std::vector<int64_t>(t->ne, t->ne + VEXO_MAX_DIMS);
}

// Pads the stored shape with ones, because a file lists only the dimensions it uses while a loaded
// tensor fills them all: { 64 } becomes 64 followed by ones. The descriptor must not have more
// than VEXO_MAX_DIMS dimensions, since the copy indexes straight into the padded vector.
std::vector<int64_t> shape_of(const vexf_test::tensor_desc & d) {
    std::vector<int64_t> ne(VEXO_MAX_DIMS, 1);
    for (size_t i = 0; i < d.ne.size(); i++) {
        ne[i] = (int64_t) d.ne[i];
    }
    return ne;
}

// Every claimed field holds its stored tensor (name, type, shape), tensors
// of one name are one object, every other weight field is null.
void expect_fields_match(const orvik_model & model, fixture_model & fm) {
    // These three checks are fatal because everything below indexes model.layers by the fixture's
    // layer numbers. A fatal failure leaves only this function; the caller goes on to its next
    // statement.
    ASSERT_EQ(model.arch, llm_arch_from_string(fm.arch));
    ASSERT_EQ(model.hparams.n_layer, fm.n_layer);
    ASSERT_EQ(model.layers.size(), (size_t) fm.n_layer);

    // The claimed names are collected per model and per layer while the fields are checked, and
    // the sweep at the end uses them to decide which fields must be null. A field claimed in layer
    // 0 may rightly be null in layer 1, hence one set for each layer.
    std::set<std::string>                          claimed_model;
    std::vector<std::set<std::string>>             claimed_layer(fm.n_layer);
    std::map<std::string, const vexo_tensor *>     by_name;
    for (const vexf_test::fixture_field & f : fm.fields) {
        const vexo_tensor * t = nullptr;
        // A negative layer number marks a field of the model itself; otherwise it is the index of
        // the layer. Both tables map a field name to a pointer to member, which is applied to the
        // model or the layer record.
        if (f.layer < 0) {
            ASSERT_TRUE(model_fields().count(f.field)) << f.field;
            t = model.*model_fields().at(f.field);
            claimed_model.insert(f.field);
        } else {
            ASSERT_TRUE(layer_fields().count(f.field)) << f.field;
            t = model.layers[f.layer].*layer_fields().at(f.field);
            claimed_layer[f.layer].insert(f.field);
        }
        const std::string where = (f.layer < 0 ? std::string() : "layer " + std::to_string(f.layer) + " ") + f.field;
        // Has to be fatal: the checks that follow read the tensor's name, shape and type through
        // this pointer.
        ASSERT_NE(t, nullptr) << where << " should hold " << f.tensor;
        EXPECT_EQ(std::string(vexo_get_name(t)), f.tensor) << where;
        const vexf_test::tensor_desc * d = fm.find_tensor(f.tensor);
        ASSERT_NE(d, nullptr) << f.tensor;
        EXPECT_EQ(shape_of(t), shape_of(*d)) << where;
        EXPECT_EQ((uint32_t) t->type, d->type) << where;
        // emplace does not overwrite, and returns the entry for the name whether or not it was
        // new. The first field naming a tensor therefore records the object, and later ones are
        // compared with it, as when an output projection reuses the token embedding: a second copy
        // with equal contents would fail.
        auto it = by_name.emplace(f.tensor, t).first;
        EXPECT_EQ(it->second, t) << where << ": one stored tensor, one object";
    }

    // The reverse direction: a tensor placed in a field the fixture does not list is caught here,
    // even if the right field holds it too.
    for (const auto & f : model_fields()) {
        if (!claimed_model.count(f.first)) {
            EXPECT_EQ(model.*f.second, nullptr) << f.first << " should stay null";
        }
    }
    for (uint32_t il = 0; il < fm.n_layer; il++) {
        // This sweep sees only fields listed in layer_fields(); FieldTableCoversTheLayerRecord
        // checks that the list is complete.
        for (const auto & f : layer_fields()) {
            if (!claimed_layer[il].count(f.first)) {
                EXPECT_EQ(model.layers[il].*f.second, nullptr) << "layer " << il << " " << f.first << " should stay null";
            }
        }
    }

}

// Every stored tensor was loaded with the bytes of the file.
void expect_data_matches(const orvik_model & model, const fixture_model & fm) {
    std::map<std::string, const vexo_tensor *> loaded;
    for (const auto & nt : model.tensors_by_name) {
        loaded.emplace(nt.first, nt.second);
    }
    // Walks the tensors of the file, so a missing one is reported by name; extra entries on the
    // model's side are not looked for here.
    for (const vexf_test::tensor_desc & d : fm.tensors) {
        ASSERT_TRUE(loaded.count(d.name)) << d.name << " not among the model's tensors";
        const vexo_tensor * t = loaded.at(d.name);
        // The sizes must agree before the copy, as the buffer is allocated from the descriptor's
        // size and the byte comparison relies on equal lengths.
        ASSERT_EQ(vexo_nbytes(t), d.data->size()) << d.name;
        std::vector<uint8_t> got(d.data->size());
        // Reading through the backend call keeps the check the same for mapped and for read
        // weights.
        vexo_backend_tensor_get(t, got.data(), 0, got.size());
        EXPECT_TRUE(got == *d.data) << d.name << " holds other bytes than the file";
    }
}

// ---- every architecture, in several shapes of file

struct load_case {
    // Used unchanged as the test's name, so it must be unique and already limited to letters,
    // digits and underscores.
    std::string          name;
    std::string          arch;
    arch_fixture_options opt;
    bool                 use_mmap;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the short name in place
// of a dump of the structure.
void PrintTo(const load_case & c, std::ostream * os) {
    *os << c.name;
}

// GoogleTest accepts only letters, digits and underscores in parameter names, so
// "command-r_default" becomes "command_r_default". The cast matters because isalnum is undefined
// for negative char values. Names that differ only in punctuation would end up equal, and
// duplicates are rejected.
std::string test_name(std::string s) {
    for (char & c : s) {
        if (!isalnum((unsigned char) c)) {
            c = '_';
        }
    }
    return s;
}

std::vector<load_case> load_cases() {
    struct variant {
        const char *         name;
        arch_fixture_options opt;
    };
    // The first four variants are filled in by index and the fifth is appended afterwards, so
    // index 4 is valid only after the push_back below.
    std::vector<variant> variants(4);
    variants[0].name = "default";
    variants[1].name = "all_optional_f16";
    variants[1].opt.optionals = fixture_optionals::all;
    variants[1].opt.f16       = true;
    variants[2].name = "required_only_no_output";
    variants[2].opt.optionals     = fixture_optionals::none;
    variants[2].opt.output_tensor = false;
    variants[3].name = "one_layer_align64";
    variants[3].opt.n_layer   = 1;
    variants[3].opt.alignment = 64;
    // data closer than the 32 bytes the CPU device wraps mapped memory at
    variants.push_back({ "align4_f16", {} });
    variants[4].opt.alignment = 4;
    variants[4].opt.f16       = true;

    std::vector<load_case> cases;
    // Adds two cases per call, one for each way of reading the file: "orvik_default" yields
    // "orvik_default_mmap" and "orvik_default_read".
    auto add = [&](const std::string & name, const std::string & arch, const arch_fixture_options & opt) {
        for (bool mmap : { true, false }) {
            cases.push_back({ test_name(name) + (mmap ? "_mmap" : "_read"), arch, opt, mmap });
        }
    };
    for (const std::string & arch : vexf_test::arch_fixture_names()) {
        // Loading gptj is refused by design, so it appears in the refusal list instead.
        if (arch == "gptj") {
            continue;
        }
        // Five variants, each loaded in two ways, give ten cases per architecture.
        for (const variant & v : variants) {
            add(arch + "_" + v.name, arch, v.opt);
        }
    }

    // branches that need other sizes
    arch_fixture_options o;
    o.moe = true;
    add("orvik_moe", "orvik", o);
    // Builds on the options above: moe is still set, so this case combines experts with every
    // optional tensor.
    o.optionals = fixture_optionals::all;
    add("orvik_moe_all_optional", "orvik", o);

    // Resets the options, otherwise moe would carry over into the cases that follow.
    o = {};
    o.optionals  = fixture_optionals::all;
    o.head_dim_k = 24; // key heads wider than value heads: the key bias is key-wide
    o.head_dim_v = 16;
    add("orvik_key_length_24_value_length_16", "orvik", o);

    o = {};
    o.n_layer = 27; // the small deepseek2: a plain query projection, no low-rank query
    add("deepseek2_27_layers", "deepseek2", o);
    // Only the layer count changes from here on; the other options keep the defaults set by the
    // last reset.
    o.n_layer = 64; // command-r with 64 layers has query and key norms
    add("command_r_64_layers", "command-r", o);
    o.n_layer = 3;
    add("openelm_3_layers", "openelm", o);
    add("deepseek_3_layers", "deepseek", o);
    return cases;
}

class ArchLoad : public ::testing::TestWithParam<load_case> {};

TEST_P(ArchLoad, EveryTensorInItsField) {
    const load_case & c = GetParam();
    // The same fixture object supplies both the bytes to load and the expectations checked
    // afterwards, so the two cannot drift apart.
    fixture_model fm = arch_fixture_model(c.arch, c.opt);
    std::string log;
    model_ptr model = load_model(fm.to_bytes(), c.use_mmap, &log);
    ASSERT_NE(model, nullptr) << log;
    expect_fields_match(*model, fm);
    // Runs even if the field check stopped early, since a fatal failure in a helper returns only
    // from that helper.
    expect_data_matches(*model, fm);
    // The load log is attached just once and only on failure, which keeps passing runs quiet.
    if (HasFatalFailure() || HasNonfatalFailure()) {
        ADD_FAILURE() << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ArchLoad, ::testing::ValuesIn(load_cases()),
                         [](const ::testing::TestParamInfo<load_case> & info) { return info.param.name; });

// The tensor requests of the state-space and recurrent architectures, answered
// from the fixture itself instead of from placed weights: every request of the
// set finds its stored tensor with its shape, optional ones excepted, and every
// stored tensor is asked for.
TEST(ArchLoad, RecurrentTensorRequestsMatchTheFixture) {
    for (const char * arch : { "mamba", "rwkv6" }) {
        // Without optional tensors the requests must tolerate their absence; with all of them,
        // each must be asked for. Two architectures make four rounds.
        for (fixture_optionals optionals : { fixture_optionals::none, fixture_optionals::all }) {
            arch_fixture_options opt;
            opt.optionals = optionals;
            fixture_model        fm = arch_fixture_model(arch, opt);
            test_support::temp_file file(fm.to_bytes());
            orvik_test::log_capture quiet;

            orvik_model_loader ml(file.path(), false, false, nullptr);
            orvik_model        model;
            llm_load_arch(ml, model);
            llm_load_hparams(ml, model);
            // The layer records have to exist before the tensor set is created, and
            // expect_fields_match requires their number to equal the fixture's. The count comes
            // from the hyper-parameters just read.
            model.layers.resize(model.hparams.n_layer);

            // Leaves room for tensor records only, with one to spare, and none for weights: ten
            // stored tensors get eleven overheads. That suffices because a repeated request reuses
            // its first tensor.
            const vexo_init_params params = { vexo_tensor_overhead() * (fm.tensors.size() + 1), nullptr, true };
            vexo_context_ptr       ctx(vexo_init(params));
            std::set<std::string>  requested;
            // Takes the place of the loader's own tensor creation. It looks the name up in the
            // fixture, checks the requested shape and hands back a tensor without file contents.
            auto create = [&](const LLM_TN_IMPL & tn, const std::initializer_list<int64_t> & ne, int flags) -> vexo_tensor * {
                const std::string        name = tn.str();
                vexf_test::tensor_desc * d    = fm.find_tensor(name);
                // Null is the answer for an absent optional tensor. For an absent required one the
                // failure is recorded and the run continues, so further mismatches still show up.
                if (d == nullptr) {
                    EXPECT_TRUE(flags & orvik_model_loader::TENSOR_NOT_REQUIRED) << arch << ": " << name << " is required";
                    return nullptr;
                }
                // Pads the request with ones in the same way as shape_of, so { 64 } and a stored
                // one-dimensional tensor of 64 compare equal.
                std::vector<int64_t> want(VEXO_MAX_DIMS, 1);
                std::copy(ne.begin(), ne.end(), want.begin());
                EXPECT_EQ(want, shape_of(*d)) << arch << ": " << name;
                // A name asked for twice must yield the same object, or the identity check in
                // expect_fields_match would fail. The lookup comes after the shape comparison, so
                // repeated requests have their shape checked too.
                if (vexo_tensor * t = vexo_get_tensor(ctx.get(), name.c_str())) {
                    return t;
                }
                requested.insert(name);
                // The descriptor keeps unsigned sizes while the tensor constructor takes signed
                // ones, hence the converted copy.
                std::vector<int64_t> shape(d->ne.begin(), d->ne.end());
                vexo_tensor * t = vexo_new_tensor(ctx.get(), (enum vexo_type) d->type, (int) shape.size(), shape.data());
                return vexo_set_name(t, name.c_str());
            };
            llm_create_arch_tensors(model, create);
            // Names enter the set only when found in the fixture, so with unique tensor names
            // equal counts mean that none was left out.
            EXPECT_EQ(requested.size(), fm.tensors.size()) << arch << ": every stored tensor is asked for";
            // Only fields and shapes are compared; no weights were loaded in this test, so there
            // are no bytes to check.
            expect_fields_match(model, fm);
        }
    }
}

// The table of layer fields covers the whole layer record, so that a weight
// put into a field of the wrong role cannot go unseen.
TEST(ArchLoad, FieldTableCoversTheLayerRecord) {
    // Holds as long as orvik_layer consists of tensor pointers alone. With 8-byte pointers, a
    // field added to the record but not to the table leaves the left side 8 bytes short. A member
    // of another type would also upset the equation.
    EXPECT_EQ(layer_fields().size() * sizeof(vexo_tensor *), sizeof(orvik_layer));
}

// Output projections that fall back to or are tied to the token embedding
// are the token embedding itself (one buffer type on a CPU-only system).
TEST(ArchLoad, OutputFallsBackToTokenEmbedding) {
    for (const std::string & arch : vexf_test::arch_fixture_names()) {
        const fixture_output kind = vexf_test::arch_fixture_output(arch);
        if (kind != fixture_output::fallback && kind != fixture_output::tied) {
            continue;
        }
        arch_fixture_options opt;
        // Leaving the output tensor out of the file is what makes the loader use the token
        // embedding.
        opt.output_tensor = false;
        std::string log;
        model_ptr model = load_model(vexf_test::arch_fixture(arch, opt), true, &log);
        ASSERT_NE(model, nullptr) << arch << "\n" << log;
        // Compares pointers, not contents: a separate copy of the embedding would fail.
        EXPECT_EQ(model->output, model->tok_embd) << arch;
    }
}

// The sizes of a model whose key heads are wider than its value heads.
TEST(ArchLoad, KeyAndValueWidthsDiffer) {
    arch_fixture_options opt;
    opt.optionals  = fixture_optionals::all;
    opt.head_dim_k = 24;
    opt.head_dim_v = 16;
    std::string log;
    model_ptr model = load_model(vexf_test::arch_fixture("orvik", opt), true, &log);
    ASSERT_NE(model, nullptr) << log;
    EXPECT_EQ(model->hparams.n_embd_head_k, 24u);
    EXPECT_EQ(model->hparams.n_embd_head_v, 16u);
    // The rotary size follows the key heads, not the value heads, so it is 24 and not 16.
    EXPECT_EQ(model->hparams.n_rot, 24u);
    const orvik_layer & l = model->layers[0];
    // Key width is 24 per head times 2 heads, 48; value width is 16 times 2, 32. Swapping the two
    // sizes anywhere in the tensor set would show in these four checks.
    EXPECT_EQ(l.wk->ne[1], 48); // 2 KV heads
    EXPECT_EQ(l.bk->ne[0], 48);
    EXPECT_EQ(l.wv->ne[1], 32);
    EXPECT_EQ(l.bv->ne[0], 32);
    // One frequency per rotated pair of dimensions: 24 / 2 = 12.
    EXPECT_EQ(l.rope_freqs->ne[0], 12);
}

// ---- refusals: each damaged fixture fails to load with its message

struct refusal {
    // Used directly as the test's name without passing through test_name, so it may hold only
    // letters, digits and underscores, and must be unique.
    const char * name;
    const char * arch;
    // Edits a healthy fixture in memory before it is turned into bytes, so the file stays a
    // well-formed container with one deliberate fault.
    std::function<void(fixture_model &)> damage;
    const char * message; // a part of the logged reason
};

vexf_test::tensor_desc f32_tensor(const std::string & name, std::vector<uint64_t> ne) {
    vexf_test::tensor_desc t;
    t.name = name;
    t.ne   = std::move(ne);
    // The byte count is computed from t.ne because ne has already been moved from. Zeros are
    // enough, as these tensors serve only to make a load fail.
    t.data = vexf_test::bytes(vexf_test::tensor_nbytes(VEXO_TYPE_F32, t.ne), 0);
    return t;
}

// Drops both expert keys but leaves the expert tensors in place, so the loader sees a count of
// zero while the router weights remain. Which message results depends on whether an architecture
// checks the count or the router's shape first.
void remove_experts(fixture_model & m) {
    m.remove_kv(m.key(".expert_count"));
    m.remove_kv(m.key(".expert_used_count"));
}

const std::vector<refusal> & refusals() {
    static const std::vector<refusal> list = {
        { "gptj_has_no_tensor_set", "gptj", [](fixture_model &) {}, "unknown architecture" },
        { "unknown_architecture_name", "orvik",
          [](fixture_model & m) { m.set_kv("general.architecture", VEXF_TYPE_STRING, vexf_test::encoder().str("nonexistent")); },
          "unknown model architecture: 'nonexistent'" },
        { "orvik_stores_rope_factors_it_cannot_name", "orvik",
          [](fixture_model & m) { m.tensors.push_back(f32_tensor("rope_factors_long.weight", { 8 })); },
          "wrong number of tensors" },
        { "phi2_holds_fused_and_separate_projections", "phi2",
          [](fixture_model & m) {
              // The fixture already has the fused projection, so the separate query tensors are
              // left over and the count of claimed tensors no longer matches the file.
              m.tensors.push_back(f32_tensor("blk.0.attn_q.weight", { 64, 64 }));
              m.tensors.push_back(f32_tensor("blk.0.attn_q.bias", { 64 }));
          },
          "wrong number of tensors" },
        { "missing_required_tensor", "orvik",
          [](fixture_model & m) {
              for (auto it = m.tensors.begin(); it != m.tensors.end(); ++it) {
                  if (it->name == "blk.1.attn_k.weight") {
                      m.tensors.erase(it);
                      // Erasing invalidates the iterator, so the loop must end here. Were the name
                      // not found, the fixture would stay intact and the test would fail because
                      // the model loads.
                      break;
                  }
              }
          },
          "missing tensor 'blk.1.attn_k.weight'" },
        { "tensor_of_wrong_shape", "qwen2",
          [](fixture_model & m) { *m.find_tensor("blk.0.ffn_up.weight") = f32_tensor("blk.0.ffn_up.weight", { 64, 127 }); },
          "has wrong shape" },
        { "mamba_expansion_factor_not_2", "mamba", [](fixture_model & m) { m.set_u32(m.key(".ssm.inner_size"), 129); },
          "only an expansion factor of 2 is supported for now" },
        { "grok_without_experts", "grok", remove_experts, "Grok model cannot have zero experts" },
        { "dbrx_without_experts", "dbrx", remove_experts, "DBRX model cannot have zero experts" },
        // these three check the expert count after the router, whose stored shape
        // [n_embd, n_expert] already disagrees (a file cannot store 0 experts)
        { "qwen2moe_without_experts", "qwen2moe", remove_experts, "tensor 'blk.0.ffn_gate_inp.weight' has wrong shape" },
        { "olmoe_without_experts", "olmoe", remove_experts, "tensor 'blk.0.ffn_gate_inp.weight' has wrong shape" },
        { "deepseek_without_experts", "deepseek", remove_experts, "tensor 'blk.1.ffn_gate_inp.weight' has wrong shape" },
        { "granitemoe_without_experts", "granitemoe", remove_experts, "missing tensor" },
        { "phi3_without_sliding_window", "phi3", [](fixture_model & m) { m.remove_kv(m.key(".attention.sliding_window")); },
          "invalid value for sliding_window" },
        { "orvik_rope_narrower_than_head", "orvik", [](fixture_model & m) { m.set_u32(m.key(".rope.dimension_count"), 8); },
          "invalid n_rot: 8, expected 16" },
        { "falcon_rope_narrower_than_head", "falcon", [](fixture_model & m) { m.set_u32(m.key(".rope.dimension_count"), 8); },
          "invalid n_rot: 8, expected 16" },
        { "vocab_size_differs_from_token_count", "orvik", [](fixture_model & m) { m.set_u32(m.key(".vocab_size"), 33); },
          "vocab size mismatch" },
        { "required_key_absent", "gemma", [](fixture_model & m) { m.remove_kv(m.key(".attention.layer_norm_rms_epsilon")); },
          "key not found in model: gemma.attention.layer_norm_rms_epsilon" },
        { "key_of_wrong_type", "bert",
          [](fixture_model & m) { m.set_kv(m.key(".attention.causal"), VEXF_TYPE_UINT32, vexf_test::encoder().u32(0)); },
          "key bert.attention.causal has wrong type" },
    };
    return list;
}

// Keeps GoogleTest from dumping the raw bytes of the structure when it describes a parameter.
void PrintTo(const refusal & r, std::ostream * os) {
    *os << r.name;
}

class ArchRefusal : public ::testing::TestWithParam<refusal> {};

TEST_P(ArchRefusal, FailsWithItsReason) {
    const refusal & r = GetParam();
    fixture_model fm = arch_fixture_model(r.arch);
    // The damage is done once, before the loop, so both ways of reading the file face the same
    // contents and must give the same reason.
    r.damage(fm);
    for (bool mmap : { true, false }) {
        std::string log;
        model_ptr model = load_model(fm.to_bytes(), mmap, &log);
        // Not fatal, so the log is still searched when a model was loaded by mistake.
        EXPECT_EQ(model, nullptr) << r.name;
        EXPECT_NE(log.find(r.message), std::string::npos) << "expected \"" << r.message << "\" in:\n" << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ArchRefusal, ::testing::ValuesIn(refusals()),
                         [](const ::testing::TestParamInfo<refusal> & info) { return std::string(info.param.name); });

// ---- the fixtures themselves: each is a valid container with every tensor's bytes in place

TEST(ArchFixture, EveryFixtureIsAValidContainer) {
    // Covers every fixture name with no exception for gptj: a container can be valid even when its
    // architecture cannot be loaded.
    for (const std::string & arch : vexf_test::arch_fixture_names()) {
        arch_fixture_options opt;
        opt.optionals = fixture_optionals::all;
        const fixture_model     fm  = arch_fixture_model(arch, opt);
        // Keeps the built image in memory, so what the parser reports about the file can be
        // compared with the very bytes written to it.
        const vexf_test::file_image img = fm.build();
        test_support::temp_file    file(img.data);

        vexo_context *   ctx = nullptr;
        // The parser also creates a tensor context and returns it through this pointer, which is
        // why two objects are freed at the end.
        vexf_init_params params = { true, &ctx };
        vexf_context *   vf     = vexf_init_from_file(file.c_str(), params);
        ASSERT_NE(vf, nullptr) << arch;
        EXPECT_EQ(vexf_get_n_kv(vf), (int) fm.kv.size()) << arch;
        ASSERT_EQ(vexf_get_n_tensors(vf), (int) fm.tensors.size()) << arch;
        EXPECT_GE(vexf_find_key(vf, "general.architecture"), 0);
        for (size_t i = 0; i < fm.tensors.size(); i++) {
            const vexf_test::tensor_desc & d = fm.tensors[i];
            const int id = vexf_find_tensor(vf, d.name.c_str());
            // Demands the same position as in the fixture. Two tensors sharing a name would
            // resolve to one index, so at least one of them would fail.
            ASSERT_EQ(id, (int) i) << arch << " " << d.name << ": names are unique";
            // Tensor offsets count from the start of the data section, so a section at 1024 and an
            // offset of 64 put the tensor at byte 1088 of the file.
            const size_t at = vexf_get_data_offset(vf) + vexf_get_tensor_offset(vf, id);
            // Must come before the comparison, which would otherwise read past the end of the
            // image if an offset were wrong.
            ASSERT_LE(at + d.data->size(), img.data.size()) << d.name;
            EXPECT_EQ(0, memcmp(img.data.data() + at, d.data->data(), d.data->size())) << d.name;
        }
        // every field claims a stored tensor
        for (const vexf_test::fixture_field & f : fm.fields) {
            EXPECT_GE(vexf_find_tensor(vf, f.tensor.c_str()), 0) << arch << " " << f.field;
        }
        vexf_free(vf);
        vexo_free(ctx);
    }
}

} // namespace
