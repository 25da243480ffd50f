// Tests of the per-architecture tensor sets, driven through a fake tensor
// creation step that records every request and answers from a made-up file:
// request order and shapes, the output patterns, optional and duplicated
// requests, the field each tensor lands in, the placeholder names of kinds an
// architecture lacks, and the architecture checks with their timing.
#include "orvik-arch.h"
#include "orvik-hparams.h"
#include "orvik-model-loader.h"
#include "orvik-model.h"
#include "support/model-fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A request with this bit may be answered with null, while one without it must be found or the
// load throws. The bit is combined with DUP by bitwise or, so the tests compare whole flag values,
// and OPT, DUP and OPT | DUP count as three different answers.
constexpr int OPT = orvik_model_loader::TENSOR_NOT_REQUIRED;
// Marks a repeated request of a name that was already created. It does not make the tensor
// optional: in the fake file a request with DUP alone still throws when its name is absent.
constexpr int DUP = orvik_model_loader::TENSOR_DUPLICATED;

using shape = std::vector<int64_t>;

// ---- the fake file ------------------------------------------------------------------------

struct request {
    // The full text from tn.str(), for example "blk.0.attn_q.weight". Kinds that an architecture
    // lacks share the name "__missing__", so those requests can be told apart by kind alone.
    std::string name;
    llm_tensor  kind;
    std::string suffix; // "" for a request without a suffix
    // The layer, or a negative value for a global request. It comes from the request and not from
    // the name: "rope_freqs.weight" carries no block prefix and is still recorded with the layer
    // that asked for it.
    int         bid;
    // The expert index; expect_fields_match_requests demands -1, because the expert tensors are
    // requested whole, with the expert count as their last dimension.
    int         xid;
    shape       ne;
    int         flags;
    // Points into the storage of the fake file that answered. It stays null when an optional
    // tensor was absent and also when the request ended in a throw.
    vexo_tensor * result;
};

// Stands in for the loader's create_tensor: every name is stored except those
// listed as absent and the placeholder of kinds an architecture lacks. A
// duplicate request of a created name gets the same tensor (as in one buffer
// type); a second plain request of a created name is recorded as an error,
// since the real loader would make a second tensor of that name.
class fake_file {
public:
    // Full tensor names, as tn.str() builds them, to be set before the load. A listed name gives
    // null to an optional request and an exception to a required one.
    std::set<std::string> absent;
    // Decided by the request's OPT bit and not by name, so required tensors are still answered,
    // and so is the duplicated token embedding, which carries DUP without OPT.
    bool                  no_optional = false; // every optional tensor is absent

    std::vector<request>     requests;
    std::vector<std::string> created_twice;

    // The lambda holds a pointer to this object, so the fake file has to stay alive and in place
    // for as long as the returned function is used. The create helper below passes it straight
    // into one load and keeps no copy.
    orvik_create_tensor_fn fn() {
        return [this](const LLM_TN_IMPL & tn, const std::initializer_list<int64_t> & ne, int flags) {
            return create(tn, ne, flags);
        };
    }

    // The requests of one name, in order.
    std::vector<const request *> of(const std::string & name) const {
        // The result points into the requests vector, and another request can move its elements.
        // Call this after the load is finished, as the tests do.
        std::vector<const request *> out;
        for (const request & r : requests) {
            if (r.name == name) {
                out.push_back(&r);
            }
        }
        return out;
    }

    // The one request of a name (a test failure when there is not exactly one).
    const request & one(const std::string & name) const {
        // The size is checked with EXPECT because an ASSERT cannot return from a function that has
        // a result. With several matches the first one is returned, after the failure has been
        // recorded.
        const auto all = of(name);
        EXPECT_EQ(all.size(), 1u) << name;
        static const request none = { "", LLM_TENSOR_TOKEN_EMBD, "", -9, -9, {}, -1, nullptr };
        return all.empty() ? none : *all.front();
    }

    // Position of the first request of a name, -1 when never requested.
    int index_of(const std::string & name) const {
        for (size_t i = 0; i < requests.size(); ++i) {
            if (requests[i].name == name) {
                return (int) i;
            }
        }
        return -1;
    }

    // The created tensor of a name, null when none was created.
    vexo_tensor * tensor(const std::string & name) const {
        // Looks only at tensors that were really created; a name that was requested but absent
        // gives null here just like a name that was never requested.
        const auto it = made_.find(name);
        return it == made_.end() ? nullptr : it->second;
    }

private:
    // Answers in a fixed order: record, then absence, then an earlier tensor of the same name,
    // then a new tensor. Absence comes before the lookup, so an absent name never gets a tensor,
    // not even for a duplicate request.
    vexo_tensor * create(const LLM_TN_IMPL & tn, const std::initializer_list<int64_t> & ne, int flags) {
        const std::string name = tn.str();
        // Recorded before anything can throw, so after a refusal requests.back() is the request
        // that failed; the refusal tests depend on this. A null suffix becomes "", because a
        // std::string cannot be built from a null pointer.
        requests.push_back({ name, tn.tensor, tn.suffix ? tn.suffix : "", tn.bid, tn.xid, shape(ne), flags, nullptr });

        const bool optional = (flags & OPT) != 0;
        // The placeholder name counts as absent without being listed. An optional rope_freqs of
        // refact therefore returns null here, while a required ffn_gate_inp of refact goes on to
        // the throw.
        if (name == "__missing__" || absent.count(name) > 0 || (optional && no_optional)) {
            if (optional) {
                return nullptr;
            }
            // The tests compare this text exactly, so a change of wording has to be made in their
            // expected messages too.
            throw std::runtime_error("missing tensor '" + name + "'");
        }

        // A repeated name gets the first tensor back with or without DUP; the flag only decides
        // whether the name is noted in created_twice. The load runs on after such an error, and
        // expect_fields_match_requests reports it at the end.
        const auto it = made_.find(name);
        if (it != made_.end()) {
            if ((flags & DUP) == 0) {
                created_twice.push_back(name);
            }
            requests.back().result = it->second;
            return it->second;
        }
        // Each new tensor is a default-constructed record. Neither the name nor the shape is
        // written into it, as the tests compare tensors by address and read shapes from the
        // recorded requests.
        storage_.emplace_back();
        made_[name]            = &storage_.back();
        requests.back().result = &storage_.back();
        return &storage_.back();
    }

    // Owns the tensors. A deque keeps the addresses of its elements when it grows at the end,
    // which a vector would not; made_, the requests and the model's fields all hold such
    // addresses. The file must therefore outlive the checks on the model.
    std::deque<vexo_tensor>               storage_;
    // Finds the tensor first created under a name; the pointers refer to storage_ and own nothing.
    std::map<std::string, vexo_tensor *> made_;
};

// ---- models ---------------------------------------------------------------------------------

// Small sizes, all different where a set could mix them up: n_head x n_embd_head_k
// (50) differs from n_embd (48), the key width (20) from the value width (14).
constexpr int64_t N_EMBD        = 48;
// With the vocabulary at 101, the token types at 2 and the training context at 77, the shapes {48,
// 101}, {48, 2} and {48, 77} of the three embedding tables cannot be exchanged unnoticed.
constexpr int64_t N_VOCAB       = 101;
constexpr int64_t N_VOCAB_TYPE  = 2;
constexpr int64_t N_CTX_TRAIN   = 77;
// Does not divide N_EMBD, on purpose for phi3: its rope factors have (48 / 5) / 2 = 9 / 2 = 4
// entries, where the other sets use N_ROT / 2 = 3. Equal results would hide a set that uses the
// wrong rule.
constexpr int64_t N_HEAD        = 5;
constexpr int64_t N_HEAD_KV     = 2;
// Larger than N_ROT, because deepseek2 subtracts the rotary part from the key width: 10 - 6 = 4
// remains per head. Different from N_HEAD_V, so a set that takes the wrong head width produces a
// visibly wrong shape.
constexpr int64_t N_HEAD_K      = 10;
constexpr int64_t N_HEAD_V      = 7;
constexpr int64_t N_ROT         = 6;
// Even, so that qwen's halved length is exactly 65. The doubled length of chatglm and phi3 is 260,
// and neither value equals another feed-forward size used here.
constexpr int64_t N_FF          = 130;
constexpr int64_t N_EXPERT      = 7;
constexpr int64_t N_EXPERT_USED = 2;
constexpr int64_t K_GQA         = N_HEAD_K * N_HEAD_KV;         // 20
constexpr int64_t V_GQA         = N_HEAD_V * N_HEAD_KV;         // 14
// The fused width adds the value width twice: 48 + 2 * 14 = 76. With the real key width it would
// be 48 + 20 + 14 = 82, so the shape tests show which of the two a set uses.
constexpr int64_t QKV_WIDTH     = N_EMBD + 2 * V_GQA;           // 76
// The total query width, 50, set against N_EMBD at 48: a set that writes n_embd where n_head *
// n_embd_head_k is expected, or the reverse, fails the shape checks.
constexpr int64_t N_Q           = N_HEAD * N_HEAD_K;            // 50

constexpr int64_t N_LORA_Q        = 24;
constexpr int64_t N_LORA_KV       = 17;
// One expert's width. Deepseek's shared experts are stored together, so with N_EXPERT_SHARED at 3
// their tensors are 36 * 3 = 108 wide. That differs from N_FF_SHEXP, the explicit shared width
// that qwen2moe reads.
constexpr int64_t N_FF_EXP        = 36;
constexpr int64_t N_FF_SHEXP      = 44;
constexpr int64_t N_EXPERT_SHARED = 3;
constexpr int64_t N_REL_BKTS      = 33;
constexpr int64_t SSM_D_CONV      = 4;
// Must stay exactly twice N_EMBD (96): the mamba set refuses any other expansion, as the refusal
// cases with 97 and 48 show.
constexpr int64_t SSM_D_INNER     = 2 * N_EMBD;
constexpr int64_t SSM_D_STATE     = 16;
constexpr int64_t SSM_DT_RANK     = 9;
// Rwkv6 packs five of these into one matrix, so time_mix_w1 is {48, 5 * 11} = {48, 55}. The decay
// size below is 13, so a swap of the two sizes shows.
constexpr int64_t TIME_MIX_EXTRA  = 11;
constexpr int64_t TIME_DECAY_EXTRA = 13;
// Must divide N_EMBD without a rest: time_mix_first is {12, 48 / 12} = {12, 4}. Zero is refused by
// the set, which the refusal cases check.
constexpr int64_t WKV_HEAD_SIZE   = 12;

// The architectures whose sets route to experts and so need an expert count.
bool uses_experts(llm_arch arch) {
    // An architecture that falls to the default gets n_expert 0 from make_model. The orvik set and
    // its relatives also accept experts but load a dense feed-forward at 0, and their tests set
    // the count by hand. A new architecture whose set refuses zero experts has to be added here,
    // or it fails in the tests that load everything.
    switch (arch) {
        case LLM_ARCH_GROK:
        case LLM_ARCH_DBRX:
        case LLM_ARCH_ARCTIC:
        case LLM_ARCH_QWEN2MOE:
        case LLM_ARCH_OLMOE:
        case LLM_ARCH_DEEPSEEK:
        case LLM_ARCH_DEEPSEEK2:
        case LLM_ARCH_GRANITE_MOE:
            return true;
        default:
            return false;
    }
}

// A model of arch with the sizes above and its layers sized, ready for the sets.
std::unique_ptr<orvik_model> make_model(llm_arch arch, uint32_t n_layer = 2) {
    // Tests that need other values change the returned model before they call create. The sizes
    // are read during that call, so a later change has no effect on the requests.
    auto model  = std::make_unique<orvik_model>();
    model->arch = arch;

    orvik_hparams & hp = model->hparams;
    hp.n_layer         = n_layer;
    hp.n_embd          = N_EMBD;
    hp.n_vocab         = N_VOCAB;
    hp.n_vocab_type    = N_VOCAB_TYPE;
    hp.n_ctx_train     = N_CTX_TRAIN;
    hp.n_embd_head_k   = N_HEAD_K;
    hp.n_embd_head_v   = N_HEAD_V;
    hp.n_rot           = N_ROT;
    hp.n_expert        = uses_experts(arch) ? N_EXPERT : 0;
    hp.n_expert_used   = uses_experts(arch) ? N_EXPERT_USED : 0;
    // The per-layer arrays are filled for the layers that exist and all with the same values.
    // Openelm's test then overwrites the entries of layer 1 to show that its set reads them per
    // layer.
    for (uint32_t i = 0; i < n_layer; ++i) {
        hp.n_head_arr[i]    = N_HEAD;
        hp.n_head_kv_arr[i] = N_HEAD_KV;
        hp.n_ff_arr[i]      = N_FF;
    }
    hp.n_rel_attn_bkts      = N_REL_BKTS;
    // With the default of two layers this makes layer 0 dense and layer 1 an expert layer, so a
    // plain load of deepseek or deepseek2 runs through both branches.
    hp.n_layer_dense_lead   = 1;
    hp.n_lora_q             = N_LORA_Q;
    hp.n_lora_kv            = N_LORA_KV;
    // Non-zero, so qwen2moe takes this width as given. At zero it would derive n_ff /
    // n_expert_used, which the test of the width defaults covers separately.
    hp.n_ff_exp             = N_FF_EXP;
    hp.n_ff_shexp           = N_FF_SHEXP;
    hp.n_expert_shared      = N_EXPERT_SHARED;
    hp.ssm_d_conv           = SSM_D_CONV;
    hp.ssm_d_inner          = SSM_D_INNER;
    hp.ssm_d_state          = SSM_D_STATE;
    hp.ssm_dt_rank          = SSM_DT_RANK;
    hp.time_mix_extra_dim   = TIME_MIX_EXTRA;
    hp.time_decay_extra_dim = TIME_DECAY_EXTRA;
    hp.wkv_head_size        = WKV_HEAD_SIZE;

    // The layer records must match hparams.n_layer: the field check asserts that a request's layer
    // index lies inside this vector before it reads the record.
    model->layers.resize(n_layer);
    return model;
}

// Runs the sets; the refusal's message, "" on success.
std::string create(orvik_model & model, fake_file & file) {
    // Turns an exception into text the tests can compare. The model and the file keep whatever was
    // done before the throw, so the caller can still inspect the last request. Exceptions not
    // derived from std::exception pass through and fail the test in gtest.
    try {
        llm_create_arch_tensors(model, file.fn());
    } catch (const std::exception & e) {
        return e.what();
    }
    return "";
}

// For example, blk(1, "attn_q.weight") gives "blk.1.attn_q.weight". The suffix belongs to rest,
// since a few names such as "blk.0.ssm_a" have none.
std::string blk(int i, const std::string & rest) {
    return "blk." + std::to_string(i) + "." + rest;
}

// Names of the encoder and decoder blocks of t5.
std::string enc_blk(int i, const std::string & rest) {
    return "enc." + blk(i, rest);
}

// For example, dec_blk(0, "attn_q.weight") gives "dec.blk.0.attn_q.weight": the side comes before
// the block, which is why short_names searches for the block prefix inside the name.
std::string dec_blk(int i, const std::string & rest) {
    return "dec." + blk(i, rest);
}

// ---- the field each kind lands in -------------------------------------------------------------
// From the tests' table of which kind fills which field (support/model-fields.h), written
// independently of the sets, so any request stored in the wrong field shows up for every
// architecture.

using test_support::layer_field;
using test_support::model_field;

// Member pointers have no order; a field is told apart by its offset in the record.
size_t offset_of(layer_field f) {
    // The static record serves only to take addresses; its contents are never read. The distance
    // from its start to the chosen member is the same in every record of the type, which makes it
    // usable as a key in a std::set. The member pointer must not be null.
    static const orvik_layer layer;
    return (size_t) ((const char *) &(layer.*f) - (const char *) &layer);
}

size_t offset_of(model_field f) {
    // One model built on the first call and reused, since constructing an orvik_model for each
    // lookup would be wasted work when the field check calls this for every field.
    static const orvik_model model;
    return (size_t) ((const char *) &(model.*f) - (const char *) &model);
}

// The field of that name in one record; null for none (or no name).
template <typename F> F field_named(const std::map<std::string, F> & fields, const char * name) {
    // The kind table has a null name where a kind has no weight, bias or scale in question, and
    // building a map key from a null pointer is not allowed. Both this case and an unknown name
    // come back as a null member pointer.
    if (name == nullptr) {
        return nullptr;
    }
    const auto it = fields.find(name);
    return it == fields.end() ? nullptr : it->second;
}

// Every field of one record that a kind of the table fills, each once.
template <typename F> std::vector<F> filled_fields(const std::map<std::string, F> & record) {
    // Two kinds may name the same field, so the offsets already seen are kept and a field is added
    // once. Without that, the counts compared in TheFieldTablesCoverEveryTensorOfTheRecords would
    // be too high.
    std::vector<F>   fields;
    std::set<size_t> seen;
    for (const test_support::tensor_kind & k : test_support::tensor_kinds()) {
        for (const char * name : { k.weight, k.bias, k.scale }) {
            const F f = field_named(record, name);
            // The null test has to come first: offset_of applies the member pointer, which is
            // undefined for null. The insert then both asks whether the field is new and remembers
            // it.
            if (f != nullptr && seen.insert(offset_of(f)).second) {
                fields.push_back(f);
            }
        }
    }
    return fields;
}

std::vector<layer_field> all_layer_fields() {
    return filled_fields(test_support::layer_fields());
}

std::vector<model_field> all_model_fields() {
    return filled_fields(test_support::model_fields());
}

// The field of one record a request should land in; null when the rule has none there.
template <typename F> F expected_field(const std::map<std::string, F> & record, const request & r) {
    // Two lookups follow each other: the request's kind selects a row of the table, and the suffix
    // selects the weight, bias or scale name in that row. Null means that the kind is not in the
    // table or that this record has no such field, which the caller reports as a request on the
    // wrong level.
    const test_support::tensor_kind * k = test_support::tensor_kind_of(r.kind);
    return k == nullptr ? nullptr : field_named(record, test_support::field_for_suffix(*k, r.suffix));
}

// The field a per-layer request should land in.
layer_field expected_layer_field(const request & r) {
    return expected_field(test_support::layer_fields(), r);
}

// The field a global request should land in; a duplicated token embedding is the output.
model_field expected_model_field(const request & r) {
    // The same kind and name serve two fields, and the flag tells them apart: token_embd.weight
    // with flags 0 belongs in tok_embd, and with DUP in output.
    if (r.kind == LLM_TENSOR_TOKEN_EMBD && (r.flags & DUP) != 0) {
        return &orvik_model::output;
    }
    return expected_field(test_support::model_fields(), r);
}

// Every request went to its field, every non-null field holds what a request
// returned, no name was created twice, and no request carried an expert index.
void expect_fields_match_requests(const orvik_model & model, const fake_file & file, const std::string & what) {
    // The check runs in both directions. The first loop goes from each request to its field and
    // notes the field as filled; the later loops go from each non-null field back to these notes.
    // The first direction alone would not see a field that was set without a request.
    std::set<std::pair<int, size_t>> layer_filled; // (layer, field offset)
    std::set<size_t>                 model_filled;

    for (const request & r : file.requests) {
        EXPECT_EQ(r.xid, -1) << what << ": " << r.name;
        if (r.bid < 0) {
            const model_field f = expected_model_field(r);
            // An ASSERT here leaves this helper and not the calling test, so the caller continues
            // with its next architecture. It must be fatal for the helper, as the lines below
            // apply the member pointer.
            ASSERT_NE(f, nullptr) << what << ": global request of a per-layer kind: " << r.name;
            // Noted even when the result was null, because the notes record what was asked for.
            // The null case does no harm, as the loop further down looks at non-null fields.
            model_filled.insert(offset_of(f));
            // a later request into the same field (the output fallback) only follows a null one
            if (r.result != nullptr) {
                EXPECT_EQ(model.*f, r.result) << what << ": " << r.name;
            }
        } else {
            // The layer index is checked before it is used to index the vector. The negative
            // values were handled by the branch above, so the comparison as int is enough.
            ASSERT_LT(r.bid, (int) model.layers.size()) << what << ": " << r.name;
            const layer_field f = expected_layer_field(r);
            ASSERT_NE(f, nullptr) << what << ": per-layer request of a global kind: " << r.name;
            layer_filled.insert({ r.bid, offset_of(f) });
            // Null results are compared as well: when an optional tensor was absent, its field in
            // the layer must be null, not left pointing at something else.
            EXPECT_EQ(model.layers[r.bid].*f, r.result) << what << ": " << r.name;
        }
    }

    // The reverse direction for the global fields. A set that copied a pointer into a field
    // without asking the loader would pass the loop above and fail here.
    for (model_field f : all_model_fields()) {
        if (model.*f != nullptr) {
            EXPECT_TRUE(model_filled.count(offset_of(f)) > 0) << what << ": a global field was set without a request";
        }
    }
    for (size_t il = 0; il < model.layers.size(); ++il) {
        for (layer_field f : all_layer_fields()) {
            if (model.layers[il].*f != nullptr) {
                EXPECT_TRUE(layer_filled.count({ (int) il, offset_of(f) }) > 0)
                    << what << ": a field of layer " << il << " was set without a request";
            }
        }
    }
    // The call to front() on an empty list is never reached: gtest evaluates the streamed message
    // only when the check has failed, and then there is at least one name.
    EXPECT_TRUE(file.created_twice.empty()) << what << ": " << file.created_twice.front();
}

TEST(TensorSetFields, TheFieldTablesCoverEveryTensorOfTheRecords) {
    // the records hold nothing but tensor pointers, so the counts must match
    EXPECT_EQ(all_layer_fields().size(), sizeof(orvik_layer) / sizeof(vexo_tensor *));
    // The model record also holds its architecture, sizes and layers, so sizeof cannot give the
    // count as it does for a layer. The number is written by hand and has to be raised together
    // with the kind table when a global tensor is added.
    EXPECT_EQ(all_model_fields().size(), 14u);
}

// ---- which requests are optional --------------------------------------------------------------

struct kind_suffix {
    // Kind and suffix together identify a tensor here, not the printed name, so one entry serves
    // all layers and also matches requests made under the placeholder name.
    llm_tensor   kind;
    const char * suffix;
};

// OPT_W(OUTPUT) becomes { LLM_TENSOR_OUTPUT, "weight" }. Both macros exist for the tables below
// and are undefined right after them.
#define OPT_W(k) { LLM_TENSOR_##k, "weight" }
#define OPT_B(k) { LLM_TENSOR_##k, "bias" }

// Shared by all architectures that use the orvik set, including those that lack some of the kinds.
// An entry that is never requested, such as the long rope factors under the default scaling, does
// not matter: is_optional is asked about requests that were made, not about entries left over.
const std::vector<kind_suffix> ORVIK_SET_OPTIONAL = {
    OPT_W(OUTPUT), OPT_B(ATTN_Q), OPT_B(ATTN_K), OPT_B(ATTN_V), OPT_B(ATTN_OUT), OPT_W(ROPE_FREQS),
    OPT_W(ROPE_FACTORS_LONG), OPT_W(ROPE_FACTORS_SHORT), OPT_B(FFN_GATE), OPT_B(FFN_DOWN), OPT_B(FFN_UP),
    OPT_W(FFN_GATE_EXPS),
};
// This list and the one above are copied into OPTIONAL_KINDS and must stay defined before it,
// since objects at namespace scope in one source file are initialized in the order of their
// definition.
const std::vector<kind_suffix> T5_ENCODER_OPTIONAL = { OPT_W(OUTPUT), OPT_W(ENC_ATTN_REL_B), OPT_W(ENC_FFN_GATE) };

// The (kind, suffix) pairs each architecture asks for as optional; everything
// else it asks for is required (architectures not listed have no optional tensors).
const std::map<llm_arch, std::vector<kind_suffix>> OPTIONAL_KINDS = {
    { LLM_ARCH_ORVIK, ORVIK_SET_OPTIONAL },
    { LLM_ARCH_REFACT, ORVIK_SET_OPTIONAL },
    { LLM_ARCH_MINICPM, ORVIK_SET_OPTIONAL },
    { LLM_ARCH_GRANITE, ORVIK_SET_OPTIONAL },
    { LLM_ARCH_GRANITE_MOE, ORVIK_SET_OPTIONAL },
    { LLM_ARCH_QWEN2, { OPT_W(OUTPUT) } },
    { LLM_ARCH_QWEN2VL, { OPT_W(OUTPUT) } },
    { LLM_ARCH_EXAONE, { OPT_W(ROPE_FREQS) } },
    { LLM_ARCH_OLMO, { OPT_W(OUTPUT) } },
    { LLM_ARCH_CHAMELEON, { OPT_W(OUTPUT), OPT_B(ATTN_Q_NORM), OPT_B(ATTN_K_NORM) } },
    { LLM_ARCH_STABLELM, { OPT_B(ATTN_Q), OPT_B(ATTN_K), OPT_B(ATTN_V), OPT_W(ATTN_Q_NORM), OPT_W(ATTN_K_NORM),
                           OPT_W(FFN_NORM), OPT_B(FFN_NORM) } },
    { LLM_ARCH_NEMOTRON, { OPT_B(ATTN_Q), OPT_B(ATTN_K), OPT_B(ATTN_V), OPT_B(ATTN_OUT), OPT_B(FFN_DOWN), OPT_B(FFN_UP) } },
    { LLM_ARCH_STARCODER2, { OPT_W(OUTPUT) } },
    { LLM_ARCH_BITNET, { { LLM_TENSOR_ATTN_Q, "scale" }, { LLM_TENSOR_ATTN_K, "scale" }, { LLM_TENSOR_ATTN_V, "scale" },
                         { LLM_TENSOR_ATTN_OUT, "scale" }, { LLM_TENSOR_FFN_GATE, "scale" },
                         { LLM_TENSOR_FFN_DOWN, "scale" }, { LLM_TENSOR_FFN_UP, "scale" } } },
    { LLM_ARCH_STARCODER, { OPT_W(OUTPUT) } },
    { LLM_ARCH_MPT, { OPT_W(POS_EMBD), OPT_B(OUTPUT_NORM), OPT_W(OUTPUT), OPT_B(ATTN_NORM), OPT_B(ATTN_QKV),
                      OPT_B(ATTN_OUT), OPT_B(FFN_NORM), OPT_B(FFN_DOWN), OPT_B(FFN_UP), OPT_W(ATTN_Q_NORM),
                      OPT_B(ATTN_Q_NORM), OPT_W(ATTN_K_NORM), OPT_B(ATTN_K_NORM), { LLM_TENSOR_FFN_ACT, "scales" } } },
    { LLM_ARCH_FALCON, { OPT_W(OUTPUT), OPT_W(ATTN_NORM_2), OPT_B(ATTN_NORM_2) } },
    { LLM_ARCH_PHI2, { OPT_W(ATTN_QKV), OPT_B(ATTN_QKV) } },
    { LLM_ARCH_PHI3, { OPT_W(ATTN_QKV), OPT_W(ROPE_FACTORS_LONG), OPT_W(ROPE_FACTORS_SHORT) } },
    { LLM_ARCH_GROK, { OPT_W(OUTPUT), OPT_W(FFN_GATE_EXPS) } },
    { LLM_ARCH_ARCTIC, { OPT_W(OUTPUT) } },
    { LLM_ARCH_MINICPM3, { OPT_W(OUTPUT), OPT_W(ROPE_FACTORS_LONG), OPT_W(ROPE_FACTORS_SHORT) } },
    { LLM_ARCH_BERT, { OPT_W(CLS), OPT_B(CLS), OPT_W(CLS_OUT), OPT_B(CLS_OUT) } },
    { LLM_ARCH_JINA_BERT_V2, { OPT_W(CLS), OPT_B(CLS), OPT_W(ATTN_Q_NORM), OPT_B(ATTN_Q_NORM), OPT_W(ATTN_K_NORM),
                               OPT_B(ATTN_K_NORM), OPT_W(ATTN_NORM_2), OPT_B(ATTN_NORM_2) } },
    { LLM_ARCH_T5ENCODER, T5_ENCODER_OPTIONAL },
    { LLM_ARCH_T5, { OPT_W(OUTPUT), OPT_W(ENC_ATTN_REL_B), OPT_W(ENC_FFN_GATE), OPT_W(DEC_ATTN_REL_B),
                     OPT_W(DEC_CROSS_ATTN_REL_B), OPT_W(DEC_FFN_GATE) } },
    { LLM_ARCH_MAMBA, { OPT_W(OUTPUT) } },
};
#undef OPT_W
#undef OPT_B

// For qwen2 the request "output.weight" gives true and "blk.0.attn_q.bias" gives false, so that
// bias is expected to be required. The same bias is optional in the orvik set, which is why the
// lookup starts with the architecture.
bool is_optional(llm_arch arch, const request & r) {
    const auto it = OPTIONAL_KINDS.find(arch);
    if (it == OPTIONAL_KINDS.end()) {
        return false;
    }
    for (const kind_suffix & k : it->second) {
        if (k.kind == r.kind && r.suffix == k.suffix) {
            return true;
        }
    }
    return false;
}

// ---- every architecture -----------------------------------------------------------------------

constexpr int N_ARCH = LLM_ARCH_UNKNOWN + 1;

// With a file holding every named tensor, and again with one holding none of
// the optional ones, every architecture with a set loads (its first request is
// the token embedding) and each tensor lands in its field; GPTJ and UNKNOWN are
// refused before any request.
TEST(TensorSetsAll, EveryArchitectureLoadsFromAFullAndAMinimalFile) {
    // Walks the enumeration by number, so a newly added architecture is tested without being
    // listed here. This needs values without gaps from 0 and LLM_ARCH_UNKNOWN as the last one.
    for (int a = 0; a < N_ARCH; ++a) {
        const llm_arch arch = (llm_arch) a;
        for (const bool minimal : { false, true }) {
            const std::string what = std::string(llm_arch_name(arch)) + (minimal ? " (minimal)" : " (full)");
            auto      model = make_model(arch);
            fake_file file;
            file.no_optional = minimal;

            const std::string err = create(*model, file);
            // The refusal must come before the first request, so there is nothing further to
            // check, and the front() below would have no element to return.
            if (arch == LLM_ARCH_GPTJ || arch == LLM_ARCH_UNKNOWN) {
                EXPECT_EQ(err, "unknown architecture") << what;
                EXPECT_TRUE(file.requests.empty()) << what;
                continue;
            }
            EXPECT_EQ(err, "") << what;
            ASSERT_FALSE(file.requests.empty()) << what;
            // The reference stays valid because no request is made after the load; the vector is
            // not changed again in this round.
            const request & first = file.requests.front();
            EXPECT_EQ(first.name, "token_embd.weight") << what;
            EXPECT_EQ(first.ne, shape({ N_EMBD, N_VOCAB })) << what;
            EXPECT_EQ(first.flags, 0) << what;
            EXPECT_EQ(first.bid, -1) << what;
            EXPECT_NE(model->tok_embd, nullptr) << what;

            // every layer asks for something
            for (int il = 0; il < 2; ++il) {
                bool any = false;
                for (const request & r : file.requests) {
                    any = any || r.bid == il;
                }
                EXPECT_TRUE(any) << what << ": layer " << il;
            }
            expect_fields_match_requests(*model, file, what);

            for (const request & r : file.requests) {
                // the fallback's duplicate is the one request that is neither
                const bool dup_output = r.kind == LLM_TENSOR_TOKEN_EMBD && r.flags == DUP;
                // The comparison for the duplicate is exact (flags == DUP), so repeated rope
                // tensors with OPT | DUP are still checked. The check works both ways: a listed
                // pair without the bit fails, and so does an unlisted pair with it.
                if (!dup_output) {
                    EXPECT_EQ((r.flags & OPT) != 0, is_optional(arch, r)) << what << ": " << r.name;
                }
            }
        }
    }
}

// The names of a list of requests in short form: the layer's "blk.N." and the
// suffix ".weight" left out, so one text serves every layer.
std::string short_names(const fake_file & file, int bid) {
    // "blk.0.attn_q.weight" becomes "attn_q", "blk.0.attn_q.bias" becomes "attn_q.bias" and
    // "enc.blk.0.attn_q.weight" becomes "enc.attn_q". For the global requests, bid -1, the prefix
    // "blk.-1." occurs in no name and nothing is cut at the front.
    const std::string blk_prefix = "blk." + std::to_string(bid) + ".";
    std::string       out;
    for (const request & r : file.requests) {
        // Selects by the recorded layer and not by the name, so rope_freqs and the placeholder,
        // which have no block prefix, appear at their place in the layer that asked for them.
        if (r.bid != bid) {
            continue;
        }
        std::string name = r.name;
        // Searches the whole name, because t5 puts "enc." or "dec." in front of the block, and
        // this side has to remain in the short form.
        const size_t at  = name.find(blk_prefix);
        if (at != std::string::npos) {
            name.erase(at, blk_prefix.size());
        }
        const std::string weight = ".weight";
        if (name.size() > weight.size() && name.compare(name.size() - weight.size(), weight.size(), weight) == 0) {
            name.erase(name.size() - weight.size());
        }
        // Names are joined with exactly one space and none at either end. The texts in ORDER_CASES
        // must follow this to the character, as the two are compared as whole strings.
        out += (out.empty() ? "" : " ") + name;
    }
    return out;
}

// The three texts are written in the form short_names produces: names in request order, separated
// by one space, with ".weight" left out.
struct order_case {
    llm_arch    arch;
    const char * globals;
    const char * layer0;
    const char * layer1; // null when layer 1 asks for the same as layer 0
};

// The request order of every set with separate Q, K and V ...
#define ORVIK_ATTN  "attn_norm attn_q attn_k attn_v attn_output attn_q.bias attn_k.bias attn_v.bias attn_output.bias ffn_norm "
// Starts with a space, and the attention text above ends with one, because the rope name is
// written between them: ORVIK_ATTN "rope_freqs" ORVIK_DENSE. Adjacent string literals are joined
// without any separator, so a lost space would merge two names.
#define ORVIK_DENSE " ffn_gate ffn_down ffn_up ffn_gate.bias ffn_down.bias ffn_up.bias"
// This text and the feed-forward and expert texts below have no space at either end, so each row
// writes the separators itself.
#define QKVO        "attn_q attn_k attn_v attn_output"
#define GDU         "ffn_gate ffn_down ffn_up"
#define EXPS        "ffn_gate_inp ffn_gate_exps ffn_down_exps ffn_up_exps"
#define SHEXP       "ffn_gate_shexp ffn_down_shexp ffn_up_shexp"
// Ends with a space, so GDU or EXPS follows directly. It shows the low-rank query form that
// deepseek2 takes with two layers; at 27 layers the queries are plain, which has its own test.
#define LATENT      "attn_norm attn_q_a_norm attn_kv_a_norm attn_q_a attn_q_b attn_kv_a_mqa attn_kv_b attn_output ffn_norm "
#define GPT2_LAYER  "attn_norm attn_norm.bias attn_qkv attn_qkv.bias attn_output attn_output.bias ffn_norm ffn_norm.bias " \
                    "ffn_down ffn_down.bias ffn_up ffn_up.bias"
// Used alone for t5encoder and as the first half of t5's layers, which states that both
// architectures load the same encoder block in the same order.
#define T5_ENC      "enc.attn_norm enc.attn_rel_b enc.attn_q enc.attn_k enc.attn_v enc.attn_o enc.ffn_norm enc.ffn_gate " \
                    "enc.ffn_down enc.ffn_up"
#define BASIC_G     "token_embd output_norm output"

// The file holds every named tensor, so the orders show that case alone: fallback architectures
// stop at "output", and phi2 lists no separate projections. A second "token_embd" among the
// globals is the embedding taken again as the output. "__missing__" stands where a set asks for a
// kind that the architecture's name table lacks.
const order_case ORDER_CASES[] = {
    { LLM_ARCH_ORVIK, BASIC_G, ORVIK_ATTN "rope_freqs" ORVIK_DENSE, nullptr },
    { LLM_ARCH_MINICPM, BASIC_G, ORVIK_ATTN "rope_freqs" ORVIK_DENSE, nullptr },
    { LLM_ARCH_REFACT, BASIC_G, ORVIK_ATTN "__missing__" ORVIK_DENSE, nullptr },
    { LLM_ARCH_GRANITE, BASIC_G, ORVIK_ATTN "__missing__" ORVIK_DENSE, nullptr },
    { LLM_ARCH_GRANITE_MOE, BASIC_G, ORVIK_ATTN "__missing__ " EXPS, nullptr },
    { LLM_ARCH_QWEN2, BASIC_G, "attn_norm " QKVO " attn_q.bias attn_k.bias attn_v.bias ffn_norm " GDU, nullptr },
    { LLM_ARCH_QWEN2VL, BASIC_G, "attn_norm " QKVO " attn_q.bias attn_k.bias attn_v.bias ffn_norm " GDU, nullptr },
    { LLM_ARCH_BAICHUAN, BASIC_G, "attn_norm " QKVO " ffn_norm " GDU, nullptr },
    { LLM_ARCH_INTERNLM2, BASIC_G, "attn_norm " QKVO " ffn_norm " GDU, nullptr },
    { LLM_ARCH_XVERSE, BASIC_G, "attn_norm " QKVO " ffn_norm " GDU, nullptr },
    { LLM_ARCH_PLAMO, BASIC_G, "attn_norm " QKVO " " GDU, nullptr },
    { LLM_ARCH_ORION, "token_embd output_norm output_norm.bias output",
      "attn_norm attn_norm.bias " QKVO " ffn_norm ffn_norm.bias " GDU, nullptr },
    { LLM_ARCH_EXAONE, BASIC_G, "attn_norm " QKVO " ffn_norm rope_freqs " GDU, nullptr },
    { LLM_ARCH_GEMMA, "token_embd output_norm token_embd", "attn_norm " QKVO " ffn_norm ffn_gate ffn_up ffn_down", nullptr },
    { LLM_ARCH_GEMMA2, "token_embd output_norm token_embd",
      "attn_norm " QKVO " post_attention_norm ffn_norm ffn_gate ffn_up ffn_down post_ffw_norm", nullptr },
    { LLM_ARCH_OLMO, "token_embd output", QKVO " " GDU, nullptr },
    { LLM_ARCH_OLMO2, BASIC_G,
      QKVO " attn_q_norm attn_k_norm post_attention_norm ffn_gate ffn_up ffn_down post_ffw_norm", nullptr },
    { LLM_ARCH_COMMAND_R, "token_embd output_norm token_embd", "attn_norm " QKVO " " GDU, nullptr },
    { LLM_ARCH_CHAMELEON, BASIC_G,
      "attn_norm attn_q_norm attn_k_norm attn_q_norm.bias attn_k_norm.bias " QKVO " ffn_norm " GDU, nullptr },
    { LLM_ARCH_STABLELM, "token_embd output_norm.bias output_norm output",
      "attn_norm attn_norm.bias " QKVO " attn_q.bias attn_k.bias attn_v.bias attn_q_norm attn_k_norm ffn_norm "
      "ffn_norm.bias " GDU, nullptr },
    { LLM_ARCH_NEMOTRON, "token_embd output_norm output_norm.bias output",
      "attn_norm attn_norm.bias " QKVO " attn_q.bias attn_k.bias attn_v.bias attn_output.bias ffn_norm ffn_norm.bias "
      "ffn_down ffn_up ffn_down.bias ffn_up.bias", nullptr },
    { LLM_ARCH_STARCODER2, "token_embd output_norm output_norm.bias output",
      "attn_norm attn_norm.bias " QKVO " attn_q.bias attn_k.bias attn_v.bias attn_output.bias ffn_norm ffn_norm.bias "
      "ffn_down ffn_up ffn_down.bias ffn_up.bias", nullptr },
    { LLM_ARCH_BITNET, "token_embd output_norm",
      "attn_norm attn_sub_norm attn_q attn_q.scale attn_k attn_k.scale attn_v attn_v.scale attn_output "
      "attn_output.scale ffn_norm ffn_sub_norm ffn_gate ffn_gate.scale ffn_down ffn_down.scale ffn_up ffn_up.scale",
      nullptr },

    // ... with one fused QKV projection ...
    { LLM_ARCH_GPT2, "token_embd position_embd output_norm output_norm.bias output", GPT2_LAYER, nullptr },
    { LLM_ARCH_GPTNEOX, "token_embd output_norm output_norm.bias output", GPT2_LAYER, nullptr },
    { LLM_ARCH_CODESHELL, "token_embd output_norm output_norm.bias output", GPT2_LAYER, nullptr },
    { LLM_ARCH_STARCODER, "token_embd position_embd output_norm output_norm.bias output", GPT2_LAYER, nullptr },
    { LLM_ARCH_BLOOM, "token_embd token_embd_norm token_embd_norm.bias output_norm output_norm.bias output",
      GPT2_LAYER, nullptr },
    { LLM_ARCH_JAIS, "token_embd output_norm output_norm.bias output",
      "attn_norm attn_norm.bias attn_qkv attn_qkv.bias attn_output attn_output.bias ffn_norm ffn_norm.bias "
      "ffn_down ffn_down.bias ffn_gate ffn_gate.bias ffn_up ffn_up.bias", nullptr },
    { LLM_ARCH_MPT, "token_embd position_embd output_norm output_norm.bias output",
      GPT2_LAYER " attn_q_norm attn_q_norm.bias attn_k_norm attn_k_norm.bias ffn.act.scales", nullptr },
    { LLM_ARCH_FALCON, "token_embd output_norm output_norm.bias output",
      "attn_norm attn_norm.bias attn_norm_2 attn_norm_2.bias attn_qkv attn_output ffn_down ffn_up", nullptr },
    { LLM_ARCH_PHI2, "token_embd output_norm output_norm.bias output output.bias",
      "attn_norm attn_norm.bias attn_qkv attn_qkv.bias attn_output attn_output.bias ffn_down ffn_down.bias ffn_up "
      "ffn_up.bias", nullptr },
    { LLM_ARCH_PHI3, BASIC_G, "attn_norm attn_qkv attn_output ffn_norm ffn_down ffn_up rope_factors_long rope_factors_short",
      nullptr },
    { LLM_ARCH_QWEN, BASIC_G, "attn_norm attn_qkv attn_qkv.bias attn_output ffn_norm " GDU, nullptr },
    { LLM_ARCH_CHATGLM, BASIC_G, "attn_norm attn_qkv attn_qkv.bias attn_output ffn_norm ffn_up ffn_down", nullptr },
    { LLM_ARCH_OPENELM, "token_embd output_norm token_embd",
      "attn_norm attn_qkv attn_q_norm attn_k_norm attn_output ffn_norm " GDU, nullptr },

    // ... with experts or latent attention ...
    { LLM_ARCH_GROK, BASIC_G, "attn_norm " QKVO " attn_output_norm ffn_norm " EXPS " layer_output_norm", nullptr },
    { LLM_ARCH_DBRX, BASIC_G, "attn_norm attn_qkv attn_output attn_output_norm " EXPS, nullptr },
    { LLM_ARCH_ARCTIC, BASIC_G, "attn_norm " QKVO " ffn_norm " GDU " ffn_gate_inp ffn_norm_exps ffn_gate_exps "
      "ffn_down_exps ffn_up_exps", nullptr },
    { LLM_ARCH_QWEN2MOE, BASIC_G, "attn_norm " QKVO " attn_q.bias attn_k.bias attn_v.bias ffn_norm " EXPS
      " ffn_gate_inp_shexp " SHEXP, nullptr },
    { LLM_ARCH_OLMOE, BASIC_G, "attn_norm " QKVO " attn_q_norm attn_k_norm ffn_norm " EXPS, nullptr },
    { LLM_ARCH_DEEPSEEK, BASIC_G, "attn_norm " QKVO " ffn_norm " GDU, "attn_norm " QKVO " ffn_norm " EXPS " " SHEXP },
    { LLM_ARCH_DEEPSEEK2, BASIC_G, LATENT GDU, LATENT EXPS " " SHEXP },
    { LLM_ARCH_MINICPM3, BASIC_G, LATENT GDU " rope_factors_long rope_factors_short", nullptr },

    // ... and of the encoders and recurrent models
    { LLM_ARCH_JINA_BERT_V2, "token_embd token_types token_embd_norm token_embd_norm.bias cls cls.bias",
      "attn_q attn_q.bias attn_q_norm attn_q_norm.bias attn_k attn_k.bias attn_k_norm attn_k_norm.bias attn_v "
      "attn_v.bias attn_output attn_output.bias attn_output_norm attn_output_norm.bias attn_norm_2 attn_norm_2.bias "
      "ffn_up ffn_gate ffn_down ffn_down.bias layer_output_norm layer_output_norm.bias", nullptr },
    { LLM_ARCH_T5ENCODER, "token_embd enc.output_norm output", T5_ENC, nullptr },
    { LLM_ARCH_T5, "token_embd enc.output_norm dec.output_norm output",
      T5_ENC " dec.attn_norm dec.attn_rel_b dec.attn_q dec.attn_k dec.attn_v dec.attn_o dec.cross_attn_norm "
      "dec.cross_attn_rel_b dec.cross_attn_q dec.cross_attn_k dec.cross_attn_v dec.cross_attn_o dec.ffn_norm "
      "dec.ffn_gate dec.ffn_down dec.ffn_up", nullptr },
    { LLM_ARCH_MAMBA, BASIC_G, "attn_norm ssm_in ssm_conv1d ssm_conv1d.bias ssm_x ssm_dt ssm_dt.bias ssm_a ssm_d ssm_out",
      nullptr },
    { LLM_ARCH_RWKV6, "token_embd token_embd_norm token_embd_norm.bias output_norm output_norm.bias output",
      "attn_norm attn_norm.bias attn_norm_2 attn_norm_2.bias time_mix_w1 time_mix_w2 time_mix_lerp_x time_mix_lerp_w "
      "time_mix_lerp_k time_mix_lerp_v time_mix_lerp_r time_mix_lerp_g time_mix_first time_mix_decay "
      "time_mix_decay_w1 time_mix_decay_w2 time_mix_key time_mix_value time_mix_receptance time_mix_gate time_mix_ln "
      "time_mix_ln.bias time_mix_output channel_mix_lerp_k channel_mix_lerp_r channel_mix_key channel_mix_value "
      "channel_mix_receptance", nullptr },
};
#undef ORVIK_ATTN
#undef ORVIK_DENSE
#undef QKVO
#undef GDU
#undef EXPS
#undef SHEXP
#undef LATENT
#undef GPT2_LAYER
#undef T5_ENC
#undef BASIC_G

// The request order of a two-layer model whose file holds every tensor (layer
// 0 of deepseek and deepseek2 is dense, layer 1 not); bert and nomic-bert have
// their own test. A request too many, too few or out of place shows here.
TEST(TensorSetsAll, RequestOrderOfEveryArchitecture) {
    // The four without a row are GPTJ, UNKNOWN, bert and nomic-bert. A new architecture changes
    // N_ARCH, and this check then fails until the table has a row for it.
    EXPECT_EQ(sizeof(ORDER_CASES) / sizeof(ORDER_CASES[0]), (size_t) N_ARCH - 4);
    for (const order_case & c : ORDER_CASES) {
        auto      model = make_model(c.arch);
        fake_file file;
        ASSERT_EQ(create(*model, file), "") << llm_arch_name(c.arch);
        EXPECT_EQ(short_names(file, -1), c.globals) << llm_arch_name(c.arch);
        EXPECT_EQ(short_names(file, 0), c.layer0) << llm_arch_name(c.arch);
        // A null layer1 means that layer 1 must repeat layer 0. This also covers the rope tensors:
        // their flags differ from layer to layer, but the short form does not show flags.
        EXPECT_EQ(short_names(file, 1), c.layer1 ? c.layer1 : c.layer0) << llm_arch_name(c.arch);
    }
}

// The model is first built as a valid orvik model and only its arch is overwritten, so the value
// is the one thing that can cause the refusal. The message prints the number, since such a value
// has no name.
TEST(TensorSetsAll, ValuesBeyondTheEnumerationAreUnknown) {
    for (const int value : { (int) LLM_ARCH_UNKNOWN + 1, 1000, -1 }) {
        auto model  = make_model(LLM_ARCH_ORVIK);
        model->arch = (llm_arch) value;
        fake_file file;
        EXPECT_EQ(create(*model, file), "unknown architecture") << value;
        EXPECT_TRUE(file.requests.empty()) << value;
    }
}

// ---- output projection ------------------------------------------------------------------------

enum class output_pattern { fallback, tied, plain, none };

struct output_case {
    llm_arch       arch;
    // With fallback, the output is asked for as optional and replaced by a duplicate of the token
    // embedding when absent. With tied, that duplicate is taken without asking for an output. With
    // plain, the output is required. With none, the model has no output projection and the field
    // stays null.
    output_pattern pattern;
};

const output_case OUTPUT_CASES[] = {
    { LLM_ARCH_ORVIK, output_pattern::fallback },      { LLM_ARCH_REFACT, output_pattern::fallback },
    { LLM_ARCH_MINICPM, output_pattern::fallback },    { LLM_ARCH_GRANITE, output_pattern::fallback },
    { LLM_ARCH_GRANITE_MOE, output_pattern::fallback }, { LLM_ARCH_QWEN2, output_pattern::fallback },
    { LLM_ARCH_QWEN2VL, output_pattern::fallback },    { LLM_ARCH_OLMO, output_pattern::fallback },
    { LLM_ARCH_CHAMELEON, output_pattern::fallback },  { LLM_ARCH_STARCODER2, output_pattern::fallback },
    { LLM_ARCH_STARCODER, output_pattern::fallback },  { LLM_ARCH_MPT, output_pattern::fallback },
    { LLM_ARCH_FALCON, output_pattern::fallback },     { LLM_ARCH_GROK, output_pattern::fallback },
    { LLM_ARCH_ARCTIC, output_pattern::fallback },     { LLM_ARCH_MINICPM3, output_pattern::fallback },
    { LLM_ARCH_T5, output_pattern::fallback },         { LLM_ARCH_T5ENCODER, output_pattern::fallback },
    { LLM_ARCH_MAMBA, output_pattern::fallback },

    { LLM_ARCH_GEMMA, output_pattern::tied },          { LLM_ARCH_GEMMA2, output_pattern::tied },
    { LLM_ARCH_COMMAND_R, output_pattern::tied },      { LLM_ARCH_OPENELM, output_pattern::tied },

    { LLM_ARCH_BAICHUAN, output_pattern::plain },      { LLM_ARCH_INTERNLM2, output_pattern::plain },
    { LLM_ARCH_XVERSE, output_pattern::plain },        { LLM_ARCH_PLAMO, output_pattern::plain },
    { LLM_ARCH_ORION, output_pattern::plain },         { LLM_ARCH_EXAONE, output_pattern::plain },
    { LLM_ARCH_OLMO2, output_pattern::plain },         { LLM_ARCH_STABLELM, output_pattern::plain },
    { LLM_ARCH_NEMOTRON, output_pattern::plain },      { LLM_ARCH_GPT2, output_pattern::plain },
    { LLM_ARCH_GPTNEOX, output_pattern::plain },       { LLM_ARCH_CODESHELL, output_pattern::plain },
    { LLM_ARCH_BLOOM, output_pattern::plain },         { LLM_ARCH_JAIS, output_pattern::plain },
    { LLM_ARCH_PHI2, output_pattern::plain },          { LLM_ARCH_PHI3, output_pattern::plain },
    { LLM_ARCH_QWEN, output_pattern::plain },          { LLM_ARCH_CHATGLM, output_pattern::plain },
    { LLM_ARCH_DBRX, output_pattern::plain },          { LLM_ARCH_QWEN2MOE, output_pattern::plain },
    { LLM_ARCH_OLMOE, output_pattern::plain },         { LLM_ARCH_DEEPSEEK, output_pattern::plain },
    { LLM_ARCH_DEEPSEEK2, output_pattern::plain },     { LLM_ARCH_RWKV6, output_pattern::plain },

    { LLM_ARCH_BITNET, output_pattern::none },         { LLM_ARCH_BERT, output_pattern::none },
    { LLM_ARCH_NOMIC_BERT, output_pattern::none },     { LLM_ARCH_JINA_BERT_V2, output_pattern::none },
};

TEST(TensorSetOutput, EveryArchitectureHasItsPattern) {
    EXPECT_EQ(sizeof(OUTPUT_CASES) / sizeof(OUTPUT_CASES[0]), (size_t) N_ARCH - 2); // all but GPTJ and UNKNOWN

    for (const output_case & c : OUTPUT_CASES) {
        // Each architecture is loaded with and without output.weight. For the tied and none
        // patterns the removal must change nothing, so they share one set of expectations for both
        // runs.
        for (const bool has_output : { true, false }) {
            const std::string what = std::string(llm_arch_name(c.arch)) + (has_output ? " with" : " without") + " output";
            auto      model = make_model(c.arch);
            fake_file file;
            if (!has_output) {
                file.absent.insert("output.weight");
            }
            const std::string err = create(*model, file);

            // Collected after the load, as the pointers would not survive further requests.
            const auto output_reqs = file.of("output.weight");
            const auto embd_reqs   = file.of("token_embd.weight");

            switch (c.pattern) {
                case output_pattern::fallback:
                    ASSERT_EQ(err, "") << what;
                    ASSERT_EQ(output_reqs.size(), 1u) << what;
                    EXPECT_EQ(output_reqs[0]->flags, OPT) << what;
                    EXPECT_EQ(output_reqs[0]->ne, shape({ N_EMBD, N_VOCAB })) << what;
                    if (has_output) {
                        // the duplicate is taken only when the output is absent
                        EXPECT_EQ(embd_reqs.size(), 1u) << what;
                        // Both addresses are checked: the field holds the tensor made for
                        // output.weight, and that is a different one from the token embedding, so
                        // the fallback was not used.
                        EXPECT_EQ(model->output, file.tensor("output.weight")) << what;
                        EXPECT_NE(model->output, model->tok_embd) << what;
                    } else {
                        ASSERT_EQ(embd_reqs.size(), 2u) << what;
                        EXPECT_EQ(embd_reqs[1]->flags, DUP) << what;
                        EXPECT_EQ(embd_reqs[1]->ne, shape({ N_EMBD, N_VOCAB })) << what;
                        // The fake file answers the duplicate with the tensor it made first, so
                        // sharing shows as two equal pointers in the model.
                        EXPECT_EQ(model->output, model->tok_embd) << what;
                    }
                    break;
                case output_pattern::tied:
                    ASSERT_EQ(err, "") << what;
                    // The number of embedding requests must be two even when the file does hold an
                    // output.weight: a tied set ignores that tensor.
                    EXPECT_TRUE(output_reqs.empty()) << what;
                    ASSERT_EQ(embd_reqs.size(), 2u) << what;
                    EXPECT_EQ(embd_reqs[1]->flags, DUP) << what;
                    EXPECT_EQ(model->output, model->tok_embd) << what;
                    break;
                case output_pattern::plain:
                    // The error text is not checked first here, because it depends on has_output.
                    // The request is recorded before the fake file throws, so its count, flags and
                    // shape can be checked in the failing run too.
                    ASSERT_EQ(output_reqs.size(), 1u) << what;
                    EXPECT_EQ(output_reqs[0]->flags, 0) << what;
                    EXPECT_EQ(output_reqs[0]->ne, shape({ N_EMBD, N_VOCAB })) << what;
                    EXPECT_EQ(embd_reqs.size(), 1u) << what;
                    if (has_output) {
                        EXPECT_EQ(err, "") << what;
                        EXPECT_EQ(model->output, file.tensor("output.weight")) << what;
                    } else {
                        EXPECT_EQ(err, "missing tensor 'output.weight'") << what;
                    }
                    break;
                case output_pattern::none:
                    ASSERT_EQ(err, "") << what;
                    EXPECT_TRUE(output_reqs.empty()) << what;
                    EXPECT_EQ(embd_reqs.size(), 1u) << what;
                    EXPECT_EQ(model->output, nullptr) << what;
                    break;
            }
        }
    }
}

// The fallback's duplicate comes right after the optional output request.
TEST(TensorSetOutput, FallbackDuplicateFollowsTheOutputRequest) {
    // Requests 0 and 1 are the token embedding and the output norm, and the output follows at 2.
    // The duplicate must stand at 3, before the first layer's tensors; the size check keeps the
    // indexing inside the vector.
    auto      model = make_model(LLM_ARCH_ORVIK);
    fake_file file;
    file.absent.insert("output.weight");
    ASSERT_EQ(create(*model, file), "");
    ASSERT_GE(file.requests.size(), 4u);
    EXPECT_EQ(file.requests[2].name, "output.weight");
    EXPECT_EQ(file.requests[3].name, "token_embd.weight");
    EXPECT_EQ(file.requests[3].flags, DUP);
}

// ---- the orvik set ------------------------------------------------------------------------

struct expected_request {
    std::string name;
    shape       ne;
    int         flags;
};

void expect_requests(const fake_file & file, const std::vector<expected_request> & want) {
    // Must be fatal, because the loop reads both lists with the same index. It ends this helper
    // alone; the calling test goes on.
    ASSERT_EQ(file.requests.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(file.requests[i].name, want[i].name) << "request " << i;
        EXPECT_EQ(file.requests[i].ne, want[i].ne) << "request " << i << " " << want[i].name;
        EXPECT_EQ(file.requests[i].flags, want[i].flags) << "request " << i << " " << want[i].name;
    }
}

// Spells out all requests with shape and flags. The sizes keep the attention tensors apart:
// queries {48, 50}, keys {48, 20}, values {48, 14} and the output {50, 48}.
TEST(TensorSetOrvik, RequestOrderOfATwoLayerModel) {
    auto      model = make_model(LLM_ARCH_ORVIK);
    fake_file file;
    ASSERT_EQ(create(*model, file), "");

    std::vector<expected_request> want = {
        { "token_embd.weight", { N_EMBD, N_VOCAB }, 0 },
        { "output_norm.weight", { N_EMBD }, 0 },
        { "output.weight", { N_EMBD, N_VOCAB }, OPT },
    };
    // The rope entry is the one whose name has no layer in it, so both layers ask for the same
    // name. Layer 0 uses OPT and layer 1 OPT | DUP; without DUP the second request would count as
    // a second creation and land in created_twice.
    for (int i = 0; i < 2; ++i) {
        const std::vector<expected_request> layer = {
            { blk(i, "attn_norm.weight"), { N_EMBD }, 0 },
            { blk(i, "attn_q.weight"), { N_EMBD, N_Q }, 0 },
            { blk(i, "attn_k.weight"), { N_EMBD, K_GQA }, 0 },
            { blk(i, "attn_v.weight"), { N_EMBD, V_GQA }, 0 },
            { blk(i, "attn_output.weight"), { N_Q, N_EMBD }, 0 },
            { blk(i, "attn_q.bias"), { N_EMBD }, OPT },
            { blk(i, "attn_k.bias"), { K_GQA }, OPT },
            { blk(i, "attn_v.bias"), { V_GQA }, OPT },
            { blk(i, "attn_output.bias"), { N_EMBD }, OPT },
            { blk(i, "ffn_norm.weight"), { N_EMBD }, 0 },
            { "rope_freqs.weight", { N_ROT / 2 }, i == 0 ? OPT : OPT | DUP },
            { blk(i, "ffn_gate.weight"), { N_EMBD, N_FF }, 0 },
            { blk(i, "ffn_down.weight"), { N_FF, N_EMBD }, 0 },
            { blk(i, "ffn_up.weight"), { N_EMBD, N_FF }, 0 },
            { blk(i, "ffn_gate.bias"), { N_FF }, OPT },
            { blk(i, "ffn_down.bias"), { N_EMBD }, OPT },
            { blk(i, "ffn_up.bias"), { N_FF }, OPT },
        };
        want.insert(want.end(), layer.begin(), layer.end());
    }
    expect_requests(file, want);

    // one stored rope tensor serves both layers
    EXPECT_NE(model->layers[0].rope_freqs, nullptr);
    // The layers hold the same pointer, not two equal tensors. The line before rules out the case
    // where both are null and therefore compare equal.
    EXPECT_EQ(model->layers[0].rope_freqs, model->layers[1].rope_freqs);
    EXPECT_TRUE(file.created_twice.empty());
}

TEST(TensorSetOrvik, ExpertLayersReplaceTheDenseFeedForward) {
    // One layer, so that the last four requests of the whole load are the feed-forward of layer 0.
    // make_model leaves the expert count of orvik at zero, and the test turns experts on
    // afterwards.
    auto model                 = make_model(LLM_ARCH_ORVIK, 1);
    model->hparams.n_expert      = N_EXPERT;
    model->hparams.n_expert_used = N_EXPERT_USED;
    fake_file file;
    ASSERT_EQ(create(*model, file), "");

    const size_t n = file.requests.size();
    ASSERT_GE(n, 4u);
    const std::vector<expected_request> tail = {
        { blk(0, "ffn_gate_inp.weight"), { N_EMBD, N_EXPERT }, 0 },
        { blk(0, "ffn_gate_exps.weight"), { N_EMBD, N_FF, N_EXPERT }, OPT },
        { blk(0, "ffn_down_exps.weight"), { N_FF, N_EMBD, N_EXPERT }, 0 },
        { blk(0, "ffn_up_exps.weight"), { N_EMBD, N_FF, N_EXPERT }, 0 },
    };
    for (size_t i = 0; i < tail.size(); ++i) {
        // Counts from the end: with n requests and four expected ones, i = 0 reads index n - 4.
        // The ASSERT_GE above keeps this unsigned subtraction from wrapping around.
        const request & r = file.requests[n - tail.size() + i];
        EXPECT_EQ(r.name, tail[i].name);
        EXPECT_EQ(r.ne, tail[i].ne) << r.name;
        EXPECT_EQ(r.flags, tail[i].flags) << r.name;
    }
    // A dense weight and a dense bias are looked up as samples: with experts the set must not ask
    // for the dense tensors at all, not even as optional ones.
    EXPECT_EQ(file.index_of(blk(0, "ffn_gate.weight")), -1);
    EXPECT_EQ(file.index_of(blk(0, "ffn_up.bias")), -1);
    EXPECT_EQ(model->layers[0].ffn_gate, nullptr);
}

// Long-rope scaling asks for the long and short factors instead of the frequencies.
struct rope_case {
    llm_arch                     arch;
    enum orvik_rope_scaling_type scaling;
    std::vector<std::string>     names; // the rope requests of each layer, in order
    int64_t                      n;     // their length
};

TEST(TensorSetRope, KindsFlagsAndSharingByArchitectureAndScaling) {
    // The lengths are 6 / 2 = 3 for the rule by N_ROT and (48 / 5) / 2 = 4 for phi3. Exaone is
    // listed with long-rope scaling to show that its set keeps asking for the frequencies, in
    // contrast to minicpm under the same scaling.
    const rope_case cases[] = {
        { LLM_ARCH_ORVIK, ORVIK_ROPE_SCALING_TYPE_LINEAR, { "rope_freqs.weight" }, N_ROT / 2 },
        { LLM_ARCH_ORVIK, ORVIK_ROPE_SCALING_TYPE_YARN, { "rope_freqs.weight" }, N_ROT / 2 },
        { LLM_ARCH_MINICPM, ORVIK_ROPE_SCALING_TYPE_LONGROPE, { "rope_factors_long.weight", "rope_factors_short.weight" }, N_ROT / 2 },
        { LLM_ARCH_MINICPM, ORVIK_ROPE_SCALING_TYPE_NONE, { "rope_freqs.weight" }, N_ROT / 2 },
        { LLM_ARCH_EXAONE, ORVIK_ROPE_SCALING_TYPE_LONGROPE, { "rope_freqs.weight" }, N_ROT / 2 },
        // minicpm3 and phi3 take both factors whatever the scaling; phi3 sizes them by the head width
        { LLM_ARCH_MINICPM3, ORVIK_ROPE_SCALING_TYPE_NONE, { "rope_factors_long.weight", "rope_factors_short.weight" }, N_ROT / 2 },
        { LLM_ARCH_PHI3, ORVIK_ROPE_SCALING_TYPE_NONE, { "rope_factors_long.weight", "rope_factors_short.weight" }, (N_EMBD / N_HEAD) / 2 },
    };
    const std::vector<std::string> all = { "rope_freqs.weight", "rope_factors_long.weight", "rope_factors_short.weight" };

    for (const rope_case & c : cases) {
        const std::string what = std::string(llm_arch_name(c.arch)) + " scaling " + std::to_string((int) c.scaling);
        // Three layers, so the duplicate flag is seen on more than the second one: layer 0 asks
        // with OPT, layers 1 and 2 with OPT | DUP.
        auto model = make_model(c.arch, 3);
        model->hparams.rope_scaling_type_train = c.scaling;
        fake_file file;
        ASSERT_EQ(create(*model, file), "") << what;

        for (const std::string & name : all) {
            const auto reqs   = file.of(name);
            const bool wanted = std::find(c.names.begin(), c.names.end(), name) != c.names.end();
            // Names that the case does not list must have no requests at all, so the test also
            // fails when a set asks for the frequencies and the factors together.
            ASSERT_EQ(reqs.size(), wanted ? 3u : 0u) << what << ": " << name;
            for (size_t i = 0; i < reqs.size(); ++i) {
                EXPECT_EQ(reqs[i]->bid, (int) i) << what << ": " << name;
                EXPECT_EQ(reqs[i]->flags, i == 0 ? OPT : OPT | DUP) << what << ": " << name << " layer " << i;
                EXPECT_EQ(reqs[i]->ne, shape({ c.n })) << what << ": " << name;
                // The later layers receive the tensor that layer 0 created, so one stored tensor
                // serves the whole model.
                EXPECT_EQ(reqs[i]->result, reqs[0]->result) << what << ": " << name;
            }
        }
        EXPECT_TRUE(file.created_twice.empty()) << what;
    }
}

// Kinds a name table lacks are asked for under a name no file holds: null when
// optional, a missing tensor when required.
TEST(TensorSetOrvik, PlaceholderNamesOfMissingKinds) {
    struct placeholder_case {
        llm_arch    arch;
        bool        experts;
        std::string error;           // "" when the load succeeds
        // Read only when an error is expected; the rows that load hold LLM_TENSOR_TOKEN_EMBD as a
        // filler without meaning.
        llm_tensor  last_kind;       // the kind of the failing request
        std::vector<llm_tensor> null_kinds; // kinds requested as placeholders and left null
    };
    // The failing kind depends on which names the table has. Refact and granite lack the router,
    // the first expert request, and fail there. Minicpm has the router, gets null for the optional
    // expert gate and fails on the required ffn_down_exps. Granite-moe without experts fails on
    // ffn_gate, the first dense request.
    const placeholder_case cases[] = {
        { LLM_ARCH_ORVIK, false, "", LLM_TENSOR_TOKEN_EMBD, {} },
        { LLM_ARCH_REFACT, false, "", LLM_TENSOR_TOKEN_EMBD, { LLM_TENSOR_ROPE_FREQS } },
        { LLM_ARCH_GRANITE, false, "", LLM_TENSOR_TOKEN_EMBD, { LLM_TENSOR_ROPE_FREQS } },
        { LLM_ARCH_REFACT, true, "missing tensor '__missing__'", LLM_TENSOR_FFN_GATE_INP, {} },
        { LLM_ARCH_GRANITE, true, "missing tensor '__missing__'", LLM_TENSOR_FFN_GATE_INP, {} },
        { LLM_ARCH_MINICPM, true, "missing tensor '__missing__'", LLM_TENSOR_FFN_DOWN_EXPS, { LLM_TENSOR_FFN_GATE_EXPS } },
        { LLM_ARCH_GRANITE_MOE, false, "missing tensor '__missing__'", LLM_TENSOR_FFN_GATE, {} },
        { LLM_ARCH_GRANITE_MOE, true, "", LLM_TENSOR_TOKEN_EMBD, { LLM_TENSOR_ROPE_FREQS } },
    };
    for (const placeholder_case & c : cases) {
        const std::string what = std::string(llm_arch_name(c.arch)) + (c.experts ? " with experts" : " dense");
        auto model = make_model(c.arch);
        // Set in both directions: make_model gives granite-moe experts, which the dense row has to
        // remove, and gives refact, granite and minicpm none, which the expert rows have to add.
        model->hparams.n_expert      = c.experts ? N_EXPERT : 0;
        model->hparams.n_expert_used = c.experts ? N_EXPERT_USED : 0;
        fake_file file;
        const std::string err = create(*model, file);
        EXPECT_EQ(err, c.error) << what;
        ASSERT_FALSE(file.requests.empty()) << what;
        if (!c.error.empty()) {
            EXPECT_EQ(file.requests.back().kind, c.last_kind) << what;
            // The sets go through the layers in order, so a kind without a name already fails in
            // layer 0.
            EXPECT_EQ(file.requests.back().bid, 0) << what;
        }
        for (llm_tensor kind : c.null_kinds) {
            // Without this flag the loop would pass when the kind was never requested, and the row
            // would prove nothing.
            bool seen = false;
            for (const request & r : file.requests) {
                if (r.kind == kind) {
                    seen = true;
                    EXPECT_EQ(r.name, "__missing__") << what;
                    EXPECT_EQ(r.result, nullptr) << what;
                }
            }
            EXPECT_TRUE(seen) << what << ": kind " << (int) kind;
        }
    }
}

TEST(TensorSetOrvik, LongRopeFactorsStayNullWithoutNames) {
    auto model = make_model(LLM_ARCH_ORVIK);
    model->hparams.rope_scaling_type_train = ORVIK_ROPE_SCALING_TYPE_LONGROPE;
    fake_file file;
    ASSERT_EQ(create(*model, file), "");

    // Two layers with a long and a short factor each give 4 requests. They are counted by kind,
    // because both kinds have the same placeholder name here.
    int n_placeholder = 0;
    for (const request & r : file.requests) {
        if (r.kind == LLM_TENSOR_ROPE_FACTORS_LONG || r.kind == LLM_TENSOR_ROPE_FACTORS_SHORT) {
            EXPECT_EQ(r.name, "__missing__");
            ++n_placeholder;
        }
        EXPECT_NE(r.kind, LLM_TENSOR_ROPE_FREQS);
    }
    EXPECT_EQ(n_placeholder, 4);
    // All three rope fields must be null: the factors because they have no names in the orvik
    // table, the frequencies because long-rope scaling does not ask for them.
    for (const orvik_layer & layer : model->layers) {
        EXPECT_EQ(layer.rope_long, nullptr);
        EXPECT_EQ(layer.rope_short, nullptr);
        EXPECT_EQ(layer.rope_freqs, nullptr);
    }
}

// ---- shapes --------------------------------------------------------------------------------

// The key bias is as wide as the keys, also where keys and values differ.
TEST(TensorSetShapes, KeyBiasHasTheKeyWidth) {
    // The biases can be told apart only because the widths differ: 10 * 2 = 20 for the keys and 7
    // * 2 = 14 for the values. With equal head widths, a key bias sized by the value width would
    // go unseen.
    for (const llm_arch arch : { LLM_ARCH_ORVIK, LLM_ARCH_QWEN2, LLM_ARCH_QWEN2VL, LLM_ARCH_STABLELM,
                                 LLM_ARCH_NEMOTRON, LLM_ARCH_STARCODER2, LLM_ARCH_PHI2, LLM_ARCH_QWEN2MOE,
                                 LLM_ARCH_BERT, LLM_ARCH_JINA_BERT_V2 }) {
        auto      model = make_model(arch);
        fake_file file;
        file.absent.insert(blk(0, "attn_qkv.weight")); // phi2 takes separate projections then
        ASSERT_EQ(create(*model, file), "") << llm_arch_name(arch);
        EXPECT_EQ(file.one(blk(0, "attn_k.bias")).ne, shape({ K_GQA })) << llm_arch_name(arch);
        EXPECT_EQ(file.one(blk(0, "attn_v.bias")).ne, shape({ V_GQA })) << llm_arch_name(arch);
    }
}

struct shape_case {
    llm_arch    arch;
    std::string name;
    shape       ne;
    int         flags;
};

// Shapes a set computes rather than copies: fused widths, halved and doubled
// feed-forward lengths, the latent-attention and recurrent sizes.
TEST(TensorSetShapes, ComputedShapes) {
    // Some of the numbers behind the rows: qwen's fused projection is 3 * 48 = 144 wide,
    // deepseek's shared experts 36 * 3 = 108. Deepseek2 compresses keys and values to 17 + 6 = 23
    // and expands them to 5 * (10 - 6 + 7) = 55. Mamba's input projection is 2 * 96 = 192 wide and
    // its ssm_x is 9 + 2 * 16 = 41.
    const shape_case cases[] = {
        { LLM_ARCH_GPT2, "position_embd.weight", { N_EMBD, N_CTX_TRAIN }, 0 },
        { LLM_ARCH_GPT2, blk(0, "attn_qkv.weight"), { N_EMBD, QKV_WIDTH }, 0 },
        { LLM_ARCH_GPT2, blk(0, "attn_qkv.bias"), { QKV_WIDTH }, 0 },
        { LLM_ARCH_MPT, "position_embd.weight", { N_EMBD, N_CTX_TRAIN }, OPT },
        { LLM_ARCH_MPT, blk(1, "attn_qkv.bias"), { QKV_WIDTH }, OPT },
        { LLM_ARCH_MPT, blk(1, "ffn.act.scales"), { N_FF }, OPT },
        { LLM_ARCH_JAIS, blk(0, "ffn_gate.bias"), { N_FF }, 0 },
        { LLM_ARCH_BLOOM, "token_embd_norm.bias", { N_EMBD }, 0 },
        { LLM_ARCH_FALCON, blk(0, "attn_norm_2.weight"), { N_EMBD }, OPT },
        { LLM_ARCH_PHI2, "output.bias", { N_VOCAB }, 0 },
        { LLM_ARCH_QWEN, blk(0, "attn_qkv.weight"), { N_EMBD, 3 * N_EMBD }, 0 },
        { LLM_ARCH_QWEN, blk(0, "ffn_gate.weight"), { N_EMBD, N_FF / 2 }, 0 },
        { LLM_ARCH_QWEN, blk(0, "ffn_down.weight"), { N_FF / 2, N_EMBD }, 0 },
        { LLM_ARCH_CHATGLM, blk(0, "ffn_up.weight"), { N_EMBD, 2 * N_FF }, 0 },
        { LLM_ARCH_PHI3, blk(0, "ffn_up.weight"), { N_EMBD, 2 * N_FF }, 0 },
        { LLM_ARCH_PHI3, blk(0, "attn_qkv.weight"), { N_EMBD, QKV_WIDTH }, OPT },
        { LLM_ARCH_EXAONE, blk(0, "attn_output.weight"), { N_Q, N_EMBD }, 0 },
        { LLM_ARCH_GEMMA, blk(1, "attn_q.weight"), { N_EMBD, N_Q }, 0 },
        { LLM_ARCH_BAICHUAN, blk(0, "attn_k.weight"), { N_EMBD, V_GQA }, 0 },
        { LLM_ARCH_CHAMELEON, blk(0, "attn_k_norm.bias"), { N_HEAD_K, N_HEAD_KV }, OPT },
        { LLM_ARCH_STABLELM, blk(0, "attn_q_norm.weight"), { N_HEAD_K, N_HEAD }, OPT },
        { LLM_ARCH_BITNET, blk(0, "ffn_sub_norm.weight"), { N_FF }, 0 },
        { LLM_ARCH_BITNET, blk(0, "attn_output.scale"), { 1 }, OPT },
        { LLM_ARCH_ARCTIC, blk(0, "ffn_down.weight"), { N_EMBD, N_EMBD }, 0 },
        { LLM_ARCH_ARCTIC, blk(0, "ffn_down_exps.weight"), { N_FF, N_EMBD, N_EXPERT }, 0 },
        { LLM_ARCH_GROK, blk(0, "ffn_gate_exps.weight"), { N_EMBD, N_FF, N_EXPERT }, OPT },
        { LLM_ARCH_DBRX, blk(0, "attn_qkv.weight"), { N_EMBD, QKV_WIDTH }, 0 },
        { LLM_ARCH_DEEPSEEK, blk(1, "ffn_up_exps.weight"), { N_EMBD, N_FF_EXP, N_EXPERT }, 0 },
        { LLM_ARCH_DEEPSEEK, blk(1, "ffn_down_shexp.weight"), { N_FF_EXP * N_EXPERT_SHARED, N_EMBD }, 0 },
        { LLM_ARCH_DEEPSEEK2, blk(0, "attn_kv_a_mqa.weight"), { N_EMBD, N_LORA_KV + N_ROT }, 0 },
        { LLM_ARCH_DEEPSEEK2, blk(0, "attn_kv_b.weight"), { N_LORA_KV, N_HEAD * (N_HEAD_K - N_ROT + N_HEAD_V) }, 0 },
        { LLM_ARCH_DEEPSEEK2, blk(0, "attn_output.weight"), { N_HEAD * N_HEAD_V, N_EMBD }, 0 },
        { LLM_ARCH_MINICPM3, blk(0, "attn_q_b.weight"), { N_LORA_Q, N_Q }, 0 },
        { LLM_ARCH_BERT, "token_types.weight", { N_EMBD, N_VOCAB_TYPE }, 0 },
        { LLM_ARCH_BERT, "cls.weight", { N_EMBD, N_EMBD }, OPT },
        { LLM_ARCH_BERT, "cls.output.weight", { N_EMBD, 1 }, OPT },
        { LLM_ARCH_BERT, "cls.output.bias", { 1 }, OPT },
        { LLM_ARCH_NOMIC_BERT, blk(0, "attn_qkv.weight"), { N_EMBD, QKV_WIDTH }, 0 },
        { LLM_ARCH_JINA_BERT_V2, "cls.weight", { N_EMBD, 1 }, OPT },
        { LLM_ARCH_JINA_BERT_V2, "cls.bias", { 1 }, OPT },
        { LLM_ARCH_T5, "dec.output_norm.weight", { N_EMBD }, 0 },
        { LLM_ARCH_T5, enc_blk(0, "attn_rel_b.weight"), { N_HEAD, N_REL_BKTS }, OPT },
        { LLM_ARCH_T5, enc_blk(0, "attn_o.weight"), { V_GQA, N_EMBD }, 0 },
        { LLM_ARCH_T5, dec_blk(0, "cross_attn_k.weight"), { N_EMBD, K_GQA }, 0 },
        { LLM_ARCH_T5, dec_blk(1, "cross_attn_rel_b.weight"), { N_HEAD, N_REL_BKTS }, OPT },
        { LLM_ARCH_T5, dec_blk(0, "ffn_gate.weight"), { N_EMBD, N_FF }, OPT },
        { LLM_ARCH_MAMBA, blk(0, "ssm_in.weight"), { N_EMBD, 2 * SSM_D_INNER }, 0 },
        { LLM_ARCH_MAMBA, blk(0, "ssm_conv1d.weight"), { SSM_D_CONV, SSM_D_INNER }, 0 },
        { LLM_ARCH_MAMBA, blk(0, "ssm_x.weight"), { SSM_D_INNER, SSM_DT_RANK + 2 * SSM_D_STATE }, 0 },
        { LLM_ARCH_MAMBA, blk(0, "ssm_dt.weight"), { SSM_DT_RANK, SSM_D_INNER }, 0 },
        { LLM_ARCH_MAMBA, blk(0, "ssm_a"), { SSM_D_STATE, SSM_D_INNER }, 0 },
        { LLM_ARCH_MAMBA, blk(0, "ssm_d"), { SSM_D_INNER }, 0 },
        { LLM_ARCH_MAMBA, blk(0, "ssm_out.weight"), { SSM_D_INNER, N_EMBD }, 0 },
        { LLM_ARCH_RWKV6, blk(0, "time_mix_w1.weight"), { N_EMBD, 5 * TIME_MIX_EXTRA }, 0 },
        { LLM_ARCH_RWKV6, blk(0, "time_mix_w2.weight"), { TIME_MIX_EXTRA, N_EMBD, 5 }, 0 },
        { LLM_ARCH_RWKV6, blk(0, "time_mix_lerp_g.weight"), { N_EMBD, 1, 1 }, 0 },
        { LLM_ARCH_RWKV6, blk(0, "time_mix_first.weight"), { WKV_HEAD_SIZE, N_EMBD / WKV_HEAD_SIZE }, 0 },
        { LLM_ARCH_RWKV6, blk(0, "time_mix_decay_w1.weight"), { N_EMBD, TIME_DECAY_EXTRA }, 0 },
        { LLM_ARCH_RWKV6, blk(0, "time_mix_decay_w2.weight"), { TIME_DECAY_EXTRA, N_EMBD }, 0 },
        { LLM_ARCH_RWKV6, blk(1, "channel_mix_value.weight"), { N_FF, N_EMBD }, 0 },
        { LLM_ARCH_RWKV6, blk(1, "channel_mix_key.weight"), { N_EMBD, N_FF }, 0 },
        { LLM_ARCH_RWKV6, blk(0, "time_mix_gate.weight"), { N_EMBD, N_EMBD }, 0 },
        // norms and biases whose width is easy to get wrong
        { LLM_ARCH_OLMO2, blk(0, "attn_q_norm.weight"), { N_EMBD }, 0 },
        { LLM_ARCH_OLMO2, blk(0, "post_ffw_norm.weight"), { N_EMBD }, 0 },
        { LLM_ARCH_OLMOE, blk(0, "attn_k_norm.weight"), { N_EMBD }, 0 },
        { LLM_ARCH_JINA_BERT_V2, blk(0, "attn_k_norm.bias"), { N_EMBD }, OPT },
        { LLM_ARCH_CHAMELEON, blk(0, "attn_q_norm.weight"), { N_HEAD_K, N_HEAD }, 0 },
        { LLM_ARCH_GEMMA2, blk(0, "post_attention_norm.weight"), { N_EMBD }, 0 },
        { LLM_ARCH_ORION, "output_norm.bias", { N_EMBD }, 0 },
        { LLM_ARCH_ORION, blk(1, "ffn_norm.bias"), { N_EMBD }, 0 },
        { LLM_ARCH_NEMOTRON, blk(0, "ffn_up.bias"), { N_FF }, OPT },
        { LLM_ARCH_STARCODER2, blk(0, "ffn_down.bias"), { N_EMBD }, 0 },
        { LLM_ARCH_GPT2, blk(0, "ffn_up.bias"), { N_FF }, 0 },
        { LLM_ARCH_CHATGLM, blk(0, "attn_qkv.bias"), { QKV_WIDTH }, 0 },
        { LLM_ARCH_FALCON, blk(0, "attn_qkv.weight"), { N_EMBD, QKV_WIDTH }, 0 },
        { LLM_ARCH_GROK, blk(0, "layer_output_norm.weight"), { N_EMBD }, 0 },
        { LLM_ARCH_DBRX, blk(0, "attn_output_norm.weight"), { N_EMBD }, 0 },
        { LLM_ARCH_ARCTIC, blk(0, "ffn_norm_exps.weight"), { N_EMBD }, 0 },
        { LLM_ARCH_BITNET, blk(0, "attn_sub_norm.weight"), { N_EMBD }, 0 },
        { LLM_ARCH_MINICPM3, blk(0, "attn_kv_a_mqa.weight"), { N_EMBD, N_LORA_KV + N_ROT }, 0 },
        { LLM_ARCH_T5, dec_blk(0, "cross_attn_o.weight"), { V_GQA, N_EMBD }, 0 },
        { LLM_ARCH_T5, dec_blk(0, "attn_o.weight"), { V_GQA, N_EMBD }, 0 },
        { LLM_ARCH_T5, dec_blk(1, "attn_q.weight"), { N_EMBD, K_GQA }, 0 },
        { LLM_ARCH_T5, enc_blk(0, "attn_k.weight"), { N_EMBD, K_GQA }, 0 },
        { LLM_ARCH_T5ENCODER, enc_blk(1, "ffn_gate.weight"), { N_EMBD, N_FF }, OPT },
    };
    for (const shape_case & c : cases) {
        const std::string what = std::string(llm_arch_name(c.arch)) + ": " + c.name;
        auto      model = make_model(c.arch);
        fake_file file;
        ASSERT_EQ(create(*model, file), "") << what;
        // A row must name a tensor that is requested exactly once in the load, since one() fails
        // otherwise. Names asked for by several layers, such as the rope tensors, cannot be tested
        // through this table.
        const request & r = file.one(c.name);
        EXPECT_EQ(r.ne, c.ne) << what;
        EXPECT_EQ(r.flags, c.flags) << what;
    }
}

// ---- architecture particulars ------------------------------------------------------------------

// phi2: the separate projections (with required biases) are asked for only in
// a layer without the fused one.
TEST(TensorSetPhi2, FusedOrSeparateProjectionPerLayer) {
    auto      model = make_model(LLM_ARCH_PHI2);
    fake_file file;
    // Removed from layer 1 alone, so one load shows both forms and proves that the choice is made
    // for each layer and not once for the model.
    file.absent = { blk(1, "attn_qkv.weight"), blk(1, "attn_qkv.bias") };
    ASSERT_EQ(create(*model, file), "");

    EXPECT_NE(model->layers[0].wqkv, nullptr);
    EXPECT_NE(model->layers[0].bqkv, nullptr);
    // Layer 0 must not ask for the separate tensors at all. In layer 1 they must be required,
    // biases included: flags 0 means that a file without them is refused.
    for (const char * name : { "attn_q.weight", "attn_q.bias", "attn_k.weight", "attn_k.bias", "attn_v.weight", "attn_v.bias" }) {
        EXPECT_EQ(file.index_of(blk(0, name)), -1) << name;
        EXPECT_EQ(file.one(blk(1, name)).flags, 0) << name;
    }
    EXPECT_EQ(model->layers[1].wqkv, nullptr);
    EXPECT_EQ(file.one(blk(1, "attn_k.weight")).ne, shape({ N_EMBD, V_GQA }));
    EXPECT_NE(model->layers[1].wq, nullptr);
    EXPECT_NE(model->layers[1].bv, nullptr);
    // the separate projections sit between the fused ones and the output projection
    EXPECT_LT(file.index_of(blk(1, "attn_qkv.bias")), file.index_of(blk(1, "attn_q.weight")));
    EXPECT_LT(file.index_of(blk(1, "attn_v.bias")), file.index_of(blk(1, "attn_output.weight")));

    // a layer with neither fails on the separate query bias it requires
    auto      model2 = make_model(LLM_ARCH_PHI2);
    fake_file file2;
    // The fused bias is still in this file and only the fused weight is absent, yet the separate
    // projections are requested. So the weight alone decides. The separate query weight is found,
    // and its bias is the first tensor that fails.
    file2.absent = { blk(0, "attn_qkv.weight"), blk(0, "attn_q.bias") };
    EXPECT_EQ(create(*model2, file2), "missing tensor 'blk.0.attn_q.bias'");
}

TEST(TensorSetPhi3, NoSeparateProjectionsWhenTheFusedOneIsAbsent) {
    auto      model = make_model(LLM_ARCH_PHI3);
    fake_file file;
    // Takes away the fused projection and both rope factors together. The load still succeeds, and
    // the set does not turn to separate projections as phi2 does, so both query fields stay null.
    file.no_optional = true;
    ASSERT_EQ(create(*model, file), "");
    EXPECT_EQ(model->layers[0].wqkv, nullptr);
    EXPECT_EQ(file.index_of(blk(0, "attn_q.weight")), -1);
    EXPECT_EQ(model->layers[0].wq, nullptr);
}

// command-r models of 64 layers and more carry per-head q and k norms.
TEST(TensorSetCommandR, QueryKeyNormsFromSixtyFourLayers) {
    // 63 and 64 lie on the two sides of the limit, and 40 is a count well below it. The limit
    // concerns the whole model: with 64 layers the norms appear in each layer, including the
    // first.
    for (const uint32_t n_layer : { 40u, 63u, 64u }) {
        auto      model = make_model(LLM_ARCH_COMMAND_R, n_layer);
        fake_file file;
        ASSERT_EQ(create(*model, file), "") << n_layer;
        const bool has_norms = n_layer >= 64;
        for (uint32_t i = 0; i < n_layer; ++i) {
            const auto q = file.of(blk(i, "attn_q_norm.weight"));
            const auto k = file.of(blk(i, "attn_k_norm.weight"));
            ASSERT_EQ(q.size(), has_norms ? 1u : 0u) << n_layer << " layer " << i;
            ASSERT_EQ(k.size(), has_norms ? 1u : 0u) << n_layer << " layer " << i;
            EXPECT_EQ(model->layers[i].attn_q_norm != nullptr, has_norms);
            if (has_norms) {
                // The norms are two-dimensional, head width by number of heads: {10, 5} for the
                // queries and {10, 2} for the keys, so exchanged head counts would show.
                EXPECT_EQ(q[0]->ne, shape({ N_HEAD_K, N_HEAD }));
                EXPECT_EQ(k[0]->ne, shape({ N_HEAD_K, N_HEAD_KV }));
                EXPECT_EQ(q[0]->flags, 0);
                // right after the attention norm
                EXPECT_EQ(file.index_of(blk(i, "attn_norm.weight")) + 1, file.index_of(blk(i, "attn_q_norm.weight")));
            }
        }
    }
}

// openelm: every layer has its own head counts and feed-forward length.
TEST(TensorSetOpenelm, PerLayerWidths) {
    auto model = make_model(LLM_ARCH_OPENELM);
    orvik_hparams & hp = model->hparams;
    // Layer 0 keeps 5 query heads and 2 key-value heads, which gives a fused width of (5 + 2 * 2)
    // * 10 = 90. Layer 1 gets 3 and 1, which gives (3 + 2 * 1) * 10 = 50, and an output projection
    // of 30. A set that used layer 0's counts for all layers would fail on layer 1.
    hp.n_head_arr[1]    = 3;
    hp.n_head_kv_arr[1] = 1;
    hp.n_ff_arr[1]      = 90;
    fake_file file;
    ASSERT_EQ(create(*model, file), "");

    EXPECT_EQ(file.one(blk(0, "attn_qkv.weight")).ne, shape({ N_EMBD, (N_HEAD + 2 * N_HEAD_KV) * N_HEAD_K }));
    EXPECT_EQ(file.one(blk(0, "attn_output.weight")).ne, shape({ N_HEAD * N_HEAD_K, N_EMBD }));
    EXPECT_EQ(file.one(blk(0, "ffn_down.weight")).ne, shape({ N_FF, N_EMBD }));
    EXPECT_EQ(file.one(blk(1, "attn_qkv.weight")).ne, shape({ N_EMBD, (3 + 2 * 1) * N_HEAD_K }));
    EXPECT_EQ(file.one(blk(1, "attn_output.weight")).ne, shape({ 3 * N_HEAD_K, N_EMBD }));
    EXPECT_EQ(file.one(blk(1, "ffn_gate.weight")).ne, shape({ N_EMBD, 90 }));
    EXPECT_EQ(file.one(blk(1, "ffn_down.weight")).ne, shape({ 90, N_EMBD }));
    // The norm covers a single head, 10 wide, so it does not change with the layer's head count.
    EXPECT_EQ(file.one(blk(1, "attn_q_norm.weight")).ne, shape({ N_HEAD_K }));
}

// deepseek: the leading layers are dense, the rest have router, experts and shared experts.
TEST(TensorSetDeepseek, DenseLeadingLayers) {
    // Both architectures share the rule for the leading layers although their attention differs,
    // so the same checks run on each. With three layers, the expert form is seen on two.
    for (const llm_arch arch : { LLM_ARCH_DEEPSEEK, LLM_ARCH_DEEPSEEK2 }) {
        auto model = make_model(arch, 3);
        model->hparams.n_layer_dense_lead = 1;
        fake_file file;
        ASSERT_EQ(create(*model, file), "") << llm_arch_name(arch);

        const orvik_layer & dense = model->layers[0];
        EXPECT_EQ(file.one(blk(0, "ffn_gate.weight")).ne, shape({ N_EMBD, N_FF }));
        EXPECT_EQ(file.index_of(blk(0, "ffn_gate_inp.weight")), -1);
        EXPECT_NE(dense.ffn_down, nullptr);
        // The dense layer is checked for the expert fields and the expert layers for the dense
        // ones: each layer fills one group and leaves the other null.
        EXPECT_EQ(dense.ffn_gate_inp, nullptr);
        EXPECT_EQ(dense.ffn_up_shexp, nullptr);

        for (int i = 1; i < 3; ++i) {
            const orvik_layer & moe = model->layers[i];
            EXPECT_EQ(file.index_of(blk(i, "ffn_gate.weight")), -1);
            EXPECT_EQ(moe.ffn_gate, nullptr);
            EXPECT_EQ(moe.ffn_down, nullptr);
            EXPECT_EQ(moe.ffn_up, nullptr);
            EXPECT_EQ(file.one(blk(i, "ffn_gate_inp.weight")).ne, shape({ N_EMBD, N_EXPERT }));
            EXPECT_EQ(file.one(blk(i, "ffn_gate_exps.weight")).ne, shape({ N_EMBD, N_FF_EXP, N_EXPERT }));
            // The shared experts are stored as one matrix, 36 * 3 = 108 wide. The separate experts
            // keep their own width of 36 and get the expert count as a third dimension.
            EXPECT_EQ(file.one(blk(i, "ffn_gate_shexp.weight")).ne, shape({ N_EMBD, N_FF_EXP * N_EXPERT_SHARED }));
            EXPECT_EQ(file.one(blk(i, "ffn_up_shexp.weight")).ne, shape({ N_EMBD, N_FF_EXP * N_EXPERT_SHARED }));
            EXPECT_NE(moe.ffn_down_shexp, nullptr);
        }
    }
}

// The dense-layer test compares signed: a lead count past INT32_MAX leaves no layer dense.
TEST(TensorSetDeepseek, DenseLeadComparesSigned) {
    auto model = make_model(LLM_ARCH_DEEPSEEK, 2);
    // Read as a signed 32-bit number this is -2147483648, so even layer 0 is not below it and
    // takes experts. An unsigned comparison would give the opposite result, with every layer
    // dense.
    model->hparams.n_layer_dense_lead = 0x80000000u;
    fake_file file;
    ASSERT_EQ(create(*model, file), "");
    EXPECT_EQ(file.index_of(blk(0, "ffn_gate.weight")), -1);
    EXPECT_NE(model->layers[0].ffn_gate_inp, nullptr);

    auto model2 = make_model(LLM_ARCH_DEEPSEEK, 2);
    model2->hparams.n_layer_dense_lead = 5; // more than the layers: all dense
    fake_file file2;
    ASSERT_EQ(create(*model2, file2), "");
    EXPECT_NE(model2->layers[1].ffn_gate, nullptr);
    EXPECT_EQ(file2.index_of(blk(1, "ffn_gate_inp.weight")), -1);
}

// deepseek2: the 27-layer lite model projects queries directly.
TEST(TensorSetDeepseek2, LiteModelHasPlainQueries) {
    // The rule depends on exactly 27 layers, so its two neighbours are tested as well: 26 and 28
    // must both use the low-rank queries.
    for (const uint32_t n_layer : { 27u, 26u, 28u }) {
        auto      model = make_model(LLM_ARCH_DEEPSEEK2, n_layer);
        fake_file file;
        ASSERT_EQ(create(*model, file), "") << n_layer;
        const bool lite = n_layer == 27;
        for (uint32_t i = 0; i < n_layer; ++i) {
            // Each count is exactly one or zero, so the two query forms exclude each other in
            // every layer of the model.
            EXPECT_EQ(file.of(blk(i, "attn_q.weight")).size(), lite ? 1u : 0u) << n_layer;
            EXPECT_EQ(file.of(blk(i, "attn_q_a_norm.weight")).size(), lite ? 0u : 1u) << n_layer;
            EXPECT_EQ(file.of(blk(i, "attn_q_a.weight")).size(), lite ? 0u : 1u) << n_layer;
            EXPECT_EQ(file.of(blk(i, "attn_q_b.weight")).size(), lite ? 0u : 1u) << n_layer;
        }
        if (lite) {
            EXPECT_EQ(file.one(blk(0, "attn_q.weight")).ne, shape({ N_EMBD, K_GQA }));
        } else {
            // The queries pass through a narrow middle: 48 to 24 in attn_q_a, a norm over the 24,
            // then 24 to 50 in attn_q_b. The norm is requested first, although its width belongs
            // to the middle step.
            EXPECT_EQ(file.one(blk(0, "attn_q_a_norm.weight")).ne, shape({ N_LORA_Q }));
            EXPECT_EQ(file.one(blk(0, "attn_q_a.weight")).ne, shape({ N_EMBD, N_LORA_Q }));
            EXPECT_EQ(file.one(blk(0, "attn_q_b.weight")).ne, shape({ N_LORA_Q, N_Q }));
            // the query norm comes before the key-value norm, the low-rank queries after it
            EXPECT_LT(file.index_of(blk(0, "attn_q_a_norm.weight")), file.index_of(blk(0, "attn_kv_a_norm.weight")));
            EXPECT_LT(file.index_of(blk(0, "attn_kv_a_norm.weight")), file.index_of(blk(0, "attn_q_a.weight")));
        }
        EXPECT_EQ(file.one(blk(0, "attn_kv_a_norm.weight")).ne, shape({ N_LORA_KV }));
    }
}

// qwen2moe: the expert width defaults to n_ff / n_expert_used, the shared one to n_ff.
TEST(TensorSetQwen2moe, ExpertWidthDefaults) {
    struct width_case {
        // A zero in n_ff_exp or n_ff_shexp means that the file gave no width and the default
        // applies. The wanted widths below are written as plain numbers, so the test does not
        // repeat the set's own formula.
        uint32_t n_ff, n_ff_exp, n_ff_shexp, n_expert_used;
        int64_t  want_exp, want_shexp;
    };
    // 5632 / 4 gives 1408 and 5632 / 3 gives 1877, with the rest dropped. The third and fourth
    // rows set one width each, which shows that the two defaults work independently.
    const width_case cases[] = {
        { 5632, 0, 0, 4, 1408, 5632 },
        { 5632, 0, 0, 3, 1877, 5632 }, // integer division
        { 5632, 300, 0, 4, 300, 5632 },
        { 5632, 0, 700, 4, 1408, 700 },
        { 130, 36, 44, 2, 36, 44 },
    };
    for (const width_case & c : cases) {
        auto model = make_model(LLM_ARCH_QWEN2MOE, 1);
        orvik_hparams & hp = model->hparams;
        hp.n_ff_arr[0]   = c.n_ff;
        hp.n_ff_exp      = c.n_ff_exp;
        hp.n_ff_shexp    = c.n_ff_shexp;
        // Changes the number of experts used per token and not the number stored: the last
        // dimension of the expert tensors stays at N_EXPERT, 7.
        hp.n_expert_used = c.n_expert_used;
        fake_file file;
        ASSERT_EQ(create(*model, file), "");
        EXPECT_EQ(file.one(blk(0, "ffn_gate_exps.weight")).ne, shape({ N_EMBD, c.want_exp, N_EXPERT })) << c.n_ff_exp;
        EXPECT_EQ(file.one(blk(0, "ffn_down_exps.weight")).ne, shape({ c.want_exp, N_EMBD, N_EXPERT })) << c.n_ff_exp;
        // The router of the shared expert is one-dimensional, a single output for the one shared
        // block, unlike the expert router with one column per expert.
        EXPECT_EQ(file.one(blk(0, "ffn_gate_inp_shexp.weight")).ne, shape({ N_EMBD }));
        EXPECT_EQ(file.one(blk(0, "ffn_gate_shexp.weight")).ne, shape({ N_EMBD, c.want_shexp })) << c.n_ff_shexp;
        EXPECT_EQ(file.one(blk(0, "ffn_down_shexp.weight")).ne, shape({ c.want_shexp, N_EMBD })) << c.n_ff_shexp;
        // the feed-forward of the layer is the experts alone
        EXPECT_EQ(file.index_of(blk(0, "ffn_gate.weight")), -1);
    }
}

// t5: the encoder block, then the decoder block, both in one layer record;
// t5encoder has the encoder block alone.
TEST(TensorSetT5, EncoderAndDecoderShareTheLayer) {
    auto      model = make_model(LLM_ARCH_T5);
    fake_file file;
    // no relative-bias tensors for cross-attention in this file
    file.absent = { "dec.blk.0.cross_attn_rel_b.weight", "dec.blk.1.cross_attn_rel_b.weight" };
    // Removing just the cross-attention bias shows that the three relative biases are optional
    // independently: the encoder's and the decoder's are still loaded, and the load succeeds.
    ASSERT_EQ(create(*model, file), "");

    // The order is by layer first: encoder block 0, decoder block 0, then encoder block 1. The
    // sets do not load the whole encoder before the decoder.
    EXPECT_LT(file.index_of("enc.blk.0.ffn_up.weight"), file.index_of("dec.blk.0.attn_norm.weight"));
    EXPECT_LT(file.index_of("dec.blk.0.ffn_up.weight"), file.index_of("enc.blk.1.attn_norm.weight"));
    EXPECT_LT(file.index_of("dec.blk.0.cross_attn_norm.weight"), file.index_of("dec.blk.0.cross_attn_rel_b.weight"));
    for (const orvik_layer & layer : model->layers) {
        // Encoder self-attention, decoder self-attention and cross-attention have separate fields
        // in one record. If two of them shared a field, the later request would overwrite the
        // earlier tensor.
        EXPECT_NE(layer.wq_enc, nullptr);
        EXPECT_NE(layer.wq, nullptr);
        EXPECT_NE(layer.wq_cross, nullptr);
        EXPECT_NE(layer.wq, layer.wq_enc);
        EXPECT_NE(layer.attn_rel_b, nullptr);
        EXPECT_NE(layer.attn_rel_b_enc, nullptr);
        EXPECT_EQ(layer.attn_rel_b_cross, nullptr);
    }
    EXPECT_NE(model->output_norm_enc, nullptr);
    EXPECT_NE(model->output_norm, nullptr);

    auto      enc = make_model(LLM_ARCH_T5ENCODER);
    fake_file enc_file;
    ASSERT_EQ(create(*enc, enc_file), "");
    for (const request & r : enc_file.requests) {
        // rfind with position 0 can match only at the very start, so npos means that the name does
        // not begin with "dec.".
        EXPECT_EQ(r.name.rfind("dec.", 0), std::string::npos) << r.name;
    }
    // The encoder's final norm has its own global field, so the plain output_norm is null in a
    // model that has no decoder.
    EXPECT_EQ(enc->output_norm, nullptr);
    EXPECT_NE(enc->output_norm_enc, nullptr);
    EXPECT_EQ(enc->layers[0].wq, nullptr);
    EXPECT_NE(enc->layers[0].ffn_up_enc, nullptr);
}

// bert and nomic-bert share one set that branches on the architecture.
TEST(TensorSetBert, BertAndNomicBertBranches) {
    // The four lists give the full request order. Bert alone asks for position embeddings, the
    // classifier and biases on its projections; nomic-bert has a fused projection and a
    // feed-forward gate instead. In bert's layers, the output and feed-forward biases follow after
    // ffn_down.weight.
    const std::vector<std::string> bert_globals = {
        "token_embd.weight", "token_types.weight", "position_embd.weight", "cls.weight", "cls.bias",
        "cls.output.weight", "cls.output.bias", "token_embd_norm.weight", "token_embd_norm.bias",
    };
    const std::vector<std::string> nomic_globals = {
        "token_embd.weight", "token_types.weight", "token_embd_norm.weight", "token_embd_norm.bias",
    };
    const std::vector<std::string> bert_layer = {
        "attn_q.weight", "attn_q.bias", "attn_k.weight", "attn_k.bias", "attn_v.weight", "attn_v.bias",
        "attn_output.weight", "attn_output_norm.weight", "attn_output_norm.bias", "ffn_up.weight", "ffn_down.weight",
        "attn_output.bias", "ffn_up.bias", "ffn_down.bias", "layer_output_norm.weight", "layer_output_norm.bias",
    };
    const std::vector<std::string> nomic_layer = {
        "attn_qkv.weight", "attn_output.weight", "attn_output_norm.weight", "attn_output_norm.bias", "ffn_up.weight",
        "ffn_down.weight", "ffn_gate.weight", "layer_output_norm.weight", "layer_output_norm.bias",
    };
    for (const llm_arch arch : { LLM_ARCH_BERT, LLM_ARCH_NOMIC_BERT }) {
        const bool bert  = arch == LLM_ARCH_BERT;
        // With one layer, the expected list is simply the globals followed by layer 0, so one
        // comparison covers the names, their number and their order.
        auto       model = make_model(arch, 1);
        fake_file  file;
        ASSERT_EQ(create(*model, file), "");

        std::vector<std::string> want = bert ? bert_globals : nomic_globals;
        for (const std::string & name : bert ? bert_layer : nomic_layer) {
            want.push_back(blk(0, name));
        }
        std::vector<std::string> got;
        for (const request & r : file.requests) {
            got.push_back(r.name);
        }
        EXPECT_EQ(got, want) << llm_arch_name(arch);
    }

    // a bert file without the classifier head loads with the head null
    auto      model = make_model(LLM_ARCH_BERT);
    fake_file file;
    // Both the hidden classifier layer and its output go, weights and biases. The default file in
    // the loop above has them, so this load is the one that shows they are optional.
    file.absent = { "cls.weight", "cls.bias", "cls.output.weight", "cls.output.bias" };
    ASSERT_EQ(create(*model, file), "");
    EXPECT_EQ(model->cls, nullptr);
    EXPECT_EQ(model->cls_b, nullptr);
    EXPECT_EQ(model->cls_out, nullptr);
    EXPECT_EQ(model->cls_out_b, nullptr);
}

// ---- refusals ------------------------------------------------------------------------------

struct refusal_case {
    const char * what;
    llm_arch     arch;
    // A plain function pointer, so the lambdas in the table cannot capture anything. They can
    // still use N_EMBD, because it is a constant at namespace scope.
    void (*setup)(orvik_hparams &);
    std::string  error;
    // Tells the two kinds of check apart. With "" the set must refuse before it asks for anything;
    // otherwise the check stands inside the layer loop, directly after the named request.
    std::string  last; // the last request before the refusal, "" when none may be made
};

TEST(TensorSetRefusals, MessagesAndTiming) {
    // Grok, dbrx, mamba, phi3 and rwkv6 check their sizes up front. Qwen2moe, olmoe and the two
    // deepseeks check once they have asked for a layer's router, so for the deepseeks the layer in
    // the expected name follows the dense lead: 1 by default and 0 when the lead is set to zero.
    const refusal_case cases[] = {
        { "grok without experts", LLM_ARCH_GROK, [](orvik_hparams & hp) { hp.n_expert = 0; hp.n_expert_used = 0; },
          "Grok model cannot have zero experts", "" },
        { "dbrx without experts", LLM_ARCH_DBRX, [](orvik_hparams & hp) { hp.n_expert = 0; hp.n_expert_used = 0; },
          "DBRX model cannot have zero experts", "" },
        { "mamba expansion 2n+1", LLM_ARCH_MAMBA, [](orvik_hparams & hp) { hp.ssm_d_inner = 2 * N_EMBD + 1; },
          "only an expansion factor of 2 is supported for now", "" },
        { "mamba expansion 1", LLM_ARCH_MAMBA, [](orvik_hparams & hp) { hp.ssm_d_inner = N_EMBD; },
          "only an expansion factor of 2 is supported for now", "" },
        { "qwen2moe without experts", LLM_ARCH_QWEN2MOE, [](orvik_hparams & hp) { hp.n_expert = 0; hp.n_expert_used = 0; },
          "n_expert must be > 0 for QWEN2MOE", "blk.0.ffn_gate_inp.weight" },
        { "olmoe without experts", LLM_ARCH_OLMOE, [](orvik_hparams & hp) { hp.n_expert = 0; hp.n_expert_used = 0; },
          "n_expert must be > 0", "blk.0.ffn_gate_inp.weight" },
        // the first layer past the dense lead reaches the check
        { "deepseek without experts", LLM_ARCH_DEEPSEEK, [](orvik_hparams & hp) { hp.n_expert = 0; hp.n_expert_used = 0; },
          "n_expert must be > 0", "blk.1.ffn_gate_inp.weight" },
        { "deepseek2 without experts", LLM_ARCH_DEEPSEEK2, [](orvik_hparams & hp) { hp.n_expert = 0; hp.n_expert_used = 0; },
          "n_expert must be > 0", "blk.1.ffn_gate_inp.weight" },
        { "deepseek without experts, no dense lead", LLM_ARCH_DEEPSEEK,
          [](orvik_hparams & hp) { hp.n_expert = 0; hp.n_expert_used = 0; hp.n_layer_dense_lead = 0; },
          "n_expert must be > 0", "blk.0.ffn_gate_inp.weight" },
        // the loader refuses experts without any used before the sets run; the sets check again
        { "qwen2moe experts present, none used", LLM_ARCH_QWEN2MOE, [](orvik_hparams & hp) { hp.n_expert_used = 0; },
          "n_expert_used must be > 0 for QWEN2MOE", "blk.0.ffn_gate_inp.weight" },
        { "olmoe experts present, none used", LLM_ARCH_OLMOE, [](orvik_hparams & hp) { hp.n_expert_used = 0; },
          "n_expert_used must be > 0", "blk.0.ffn_gate_inp.weight" },
        { "phi3 without heads", LLM_ARCH_PHI3, [](orvik_hparams & hp) { hp.n_head_arr[0] = 0; },
          "n_head must be > 0 for PHI3", "" },
        { "rwkv6 without head size", LLM_ARCH_RWKV6, [](orvik_hparams & hp) { hp.wkv_head_size = 0; },
          "wkv_head_size must be > 0 for RWKV6", "" },
    };
    for (const refusal_case & c : cases) {
        // Three layers, so the deepseek rows have layers beyond the dense lead of 1; a model whose
        // layers were all dense would never reach the check.
        auto model = make_model(c.arch, 3);
        c.setup(model->hparams);
        fake_file file;
        EXPECT_EQ(create(*model, file), c.error) << c.what;
        if (c.last.empty()) {
            EXPECT_TRUE(file.requests.empty()) << c.what;
        } else {
            ASSERT_FALSE(file.requests.empty()) << c.what;
            EXPECT_EQ(file.requests.back().name, c.last) << c.what;
            // The rows with a last request all stop at a router, so one shape serves them: {48, 0}
            // when there are no experts, and {48, 7} when experts are present but none are used.
            // The fake file accepts the zero dimension, which lets the set reach its own check.
            EXPECT_EQ(file.requests.back().ne, shape({ N_EMBD, (int64_t) model->hparams.n_expert })) << c.what;
        }
    }
}

// A required tensor that the file lacks stops the set at that request.
TEST(TensorSetRefusals, MissingRequiredTensorStopsAtItsRequest) {
    // Layer 0 loads completely and the tensor is absent from layer 1 only. In this set ffn_norm
    // follows post_attention_norm, so it must not have been requested for that layer.
    auto      model = make_model(LLM_ARCH_GEMMA2);
    fake_file file;
    file.absent = { blk(1, "post_attention_norm.weight") };
    EXPECT_EQ(create(*model, file), "missing tensor 'blk.1.post_attention_norm.weight'");
    EXPECT_EQ(file.requests.back().name, blk(1, "post_attention_norm.weight"));
    EXPECT_EQ(file.index_of(blk(1, "ffn_norm.weight")), -1);
}

// A one-layer model asks for its rope tensors once, without the duplicate flag.
TEST(TensorSetRope, OneLayerHasNoDuplicates) {
    // The file holds an output.weight, so the token embedding is not duplicated either, and no
    // request of this load may carry the DUP bit. The layer index is 0, or -1 for the globals.
    auto      model = make_model(LLM_ARCH_ORVIK, 1);
    fake_file file;
    ASSERT_EQ(create(*model, file), "");
    for (const request & r : file.requests) {
        EXPECT_EQ(r.flags & DUP, 0) << r.name;
        EXPECT_LE(r.bid, 0) << r.name;
    }
}

} // namespace
