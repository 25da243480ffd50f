// The per-architecture fixture models: the hyper-parameter keys every
// architecture reads, and one tensor-set function per architecture family
// (the names and receiving fields of the tensors come from the tensor-kind
// table of model-fields.h).
#include "support/arch-fixtures.h"

#include "support/model-fields.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>

namespace vexf_test {

namespace {

// ---- the model being built ------------------------------------------------------

// Whether a tensor request may be absent from the file.
enum presence {
    REQ,    // required
    NORMAL, // optional, but written unless only the required tensors are asked for
    OPT,    // optional, written when every optional tensor is asked for
};

// The sizes the shapes are made of (the names of the tensor-set tables).
struct dims {
    // n_embd equals n_head * n_embd_head_k (4 * 16). Many sets below shape their query projection
    // as { E, E } and rest on that equality; only the sets that spell out the product follow a
    // head width chosen through the options.
    int64_t n_embd        = 64;
    // Has to equal the length of the token list, 5 + 26 + 1 = 32; arch_fixture_model throws when
    // the two drift apart.
    int64_t n_vocab       = 32;
    int64_t n_ctx_train   = 128;
    int64_t n_head        = 4;
    // A starting value only: arch_fixture_model sets it to 2 for architectures with grouped KV
    // heads, to n_head for the others and to 0 for the recurrent ones.
    int64_t n_head_kv     = 2;
    int64_t n_embd_head_k = 16;
    int64_t n_embd_head_v = 16;
    int64_t n_rot         = 16;
    int64_t n_ff          = 128;
    // Zero means no experts. expert_keys raises it to 4, and set_orvik picks its dense or its
    // expert feed-forward by it.
    int64_t n_expert      = 0;
    int64_t n_expert_used = 0;
    int64_t n_layer       = 2;

    // the mixture-of-experts and latent-attention sizes
    int64_t n_ff_exp           = 32;
    // Differs from both n_ff_exp (32) and n_ff (128), so a shared-expert tensor shaped from the
    // wrong size does not fit by accident.
    int64_t n_ff_shexp         = 48;
    int64_t n_expert_shared    = 1;
    // With the default of 2 layers, layer 0 is dense and layer 1 has experts, so one small model
    // goes through both branches of deepseek_ffn.
    int64_t n_layer_dense_lead = 1;
    int64_t n_lora_q           = 32;
    int64_t n_lora_kv          = 16;

    int64_t n_vocab_type    = 2;
    int64_t n_rel_attn_bkts = 32;

    int64_t ssm_d_conv  = 4;
    int64_t ssm_d_inner = 128;
    int64_t ssm_d_state = 16;
    int64_t ssm_dt_rank = 4;

    // Has to divide n_embd, because set_rwkv6 shapes TIME_MIX_FIRST as { HS, E / HS }, here { 16,
    // 4 }.
    int64_t wkv_head_size        = 16;
    int64_t time_mix_extra_dim   = 8;
    int64_t time_decay_extra_dim = 16;

    // The widths of all KV heads together: 16 * 2 = 32 with grouped heads, 16 * 4 = 64 = n_embd
    // without. They are computed on each call, so they follow later changes to the head sizes.
    int64_t n_embd_k_gqa() const { return n_embd_head_k * n_head_kv; }
    int64_t n_embd_v_gqa() const { return n_embd_head_v * n_head_kv; }
    // The width of a fused query, key and value projection: 64 + 2 * 32 = 128 with grouped KV
    // heads and 64 + 2 * 64 = 192 without. The value width stands for the key width too, so the
    // result is right for both only while the two head widths are equal.
    int64_t qkv_width() const { return n_embd + 2 * n_embd_v_gqa(); }
};

// Deterministic small floats, different from tensor to tensor.
std::vector<float> fixture_values(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; i++) {
        // A linear congruential step; unsigned overflow wraps by definition, so the sequence is
        // the same on every platform. The low bits of such a generator repeat after few steps,
        // which is why the next line shifts 9 of them away before taking the remainder.
        x = x * 1664525u + 1013904223u;
        v[i] = (float) ((int) ((x >> 9) % 2001) - 1000) / 8000.0f; // within [-0.125, 0.125]
    }
    return v;
}

template <typename T> bytes as_bytes(const std::vector<T> & v) {
    bytes out(v.size() * sizeof(T));
    // data() of an empty vector may be null, and memcpy must not be given a null pointer even for
    // zero bytes. The bytes are copied in the byte order of the host.
    if (!v.empty()) {
        std::memcpy(out.data(), v.data(), out.size());
    }
    return out;
}

class builder {
public:
    // The options are kept by reference and so have to outlive the builder. The layer count goes
    // to two places: the tensor sets loop over d.n_layer, while m.n_layer travels with the
    // finished model.
    builder(const std::string & arch, const arch_fixture_options & opt) : opt(opt) {
        m.arch    = arch;
        m.n_layer = opt.n_layer;
        d.n_layer = opt.n_layer;
    }

    fixture_model                m;
    const arch_fixture_options & opt;
    dims                         d;

    // ---- keys; a key that begins with "." gets the architecture's name in front

    std::string full_key(const std::string & key) const { return key.size() > 0 && key[0] == '.' ? m.arch + key : key; }

    // Appends without looking for an earlier entry of the same name; find_kv, set_kv and remove_kv
    // then act on the first one. The required flag is stored beside the key for the users of the
    // model and has no effect on writing: to_writer emits every key in the list.
    void put(const std::string & key, uint32_t type, bytes value, bool required) {
        fixture_kv kv;
        kv.key      = full_key(key);
        kv.type     = type;
        kv.value    = std::move(value);
        kv.required = required;
        m.kv.push_back(std::move(kv));
    }

    // The value is cut to 32 bits, so it has to be non-negative and fit. It is taken as int64_t to
    // let the sizes of dims be passed without a cast.
    void u32(const std::string & key, int64_t v, bool required = true) {
        put(key, VEXF_TYPE_UINT32, encoder().u32((uint32_t) v), required);
    }
    void f32(const std::string & key, float v, bool required = true) {
        put(key, VEXF_TYPE_FLOAT32, encoder().f32(v), required);
    }
    void flag(const std::string & key, bool v, bool required = true) {
        put(key, VEXF_TYPE_BOOL, encoder().put(v), required);
    }
    void str(const std::string & key, const std::string & v, bool required = true) {
        put(key, VEXF_TYPE_STRING, encoder().str(v), required);
    }
    void i32_arr(const std::string & key, const std::vector<int32_t> & v, bool required = true) {
        encoder e;
        // An array value starts with its element type and a 64-bit count, followed by the
        // elements. arch_fixture_model builds its string and float arrays by hand in the same
        // layout.
        e.u32(VEXF_TYPE_INT32).u64(v.size());
        for (int32_t x : v) {
            e.put(x);
        }
        put(key, VEXF_TYPE_ARRAY, e, required);
    }

    // ---- tensors

    bool written(presence p) const {
        switch (p) {
            case REQ:    return true;
            case NORMAL: return opt.optionals != fixture_optionals::none;
            case OPT:    return opt.optionals == fixture_optionals::all;
        }
        // Reached only by a value outside the enum. The switch has no default, so a compiler can
        // warn when a new presence is not handled.
        return false;
    }

    // A tensor of `kind` with `suffix` ("weight", "bias", "scale", "scales" or
    // null) for layer `il` (-1: global), claimed by the kind's field.
    void tensor(const char * kind, const char * suffix, int il, std::vector<int64_t> ne, presence p) {
        // A tensor that is left out leaves no trace in m.fields either, so the field list names
        // just the claims that the file can satisfy.
        if (!written(p)) {
            return;
        }
        const test_support::tensor_kind & k = test_support::tensor_kind_named(kind);

        char name[128];
        // A pattern without a layer conversion simply ignores the extra argument, as printf
        // allows, so global and per-layer kinds share this call. A name too long for the buffer
        // would be cut, not written past its end.
        snprintf(name, sizeof(name), k.pattern, il);
        std::string full = name;
        if (suffix != nullptr) {
            full += ".";
            full += suffix;
        }

        // A null suffix is looked up as the empty string. SSM_A and SSM_D are requested that way,
        // and their names carry no ".weight".
        const char * field = test_support::field_for_suffix(k, suffix != nullptr ? suffix : "");
        // A combination the kind table does not know is a mistake in a tensor set, hence a
        // logic_error: the fixture stops here instead of holding a tensor that no field claims.
        if (field == nullptr) {
            throw std::logic_error("arch fixture: kind " + std::string(kind) + " has no field for " + full);
        }
        // Recorded before the check for a stored tensor, because each layer claims the tensor for
        // its own field. ROPE_FREQS in a 2-layer model gives two field entries and one tensor;
        // with the steps swapped, layer 1 would lose its entry.
        m.fields.push_back({ il, field, full });

        // the rope kinds have no layer number: one stored tensor serves every layer
        if (m.find_tensor(full) != nullptr) {
            return;
        }

        tensor_desc t;
        t.name = full;
        // Half precision needs all of these at once, so with f16 on, biases, scales, 1-D norms and
        // the 3-D expert tensors stay F32 and the file mixes both types.
        const bool half = opt.f16 && k.mat && ne.size() == 2 && suffix != nullptr && std::string(suffix) == "weight";
        t.type = half ? VEXO_TYPE_F16 : VEXO_TYPE_F32;
        size_t n = 1;
        for (int64_t x : ne) {
            t.ne.push_back((uint64_t) x);
            n *= (size_t) x;
        }
        // The seed is the position of the tensor in the file, counted from 1. Neighbours therefore
        // differ, and the same options reproduce the same values, but one more optional tensor
        // changes the values of every tensor after it.
        const std::vector<float> values = fixture_values(n, (uint32_t) m.tensors.size() + 1);
        if (half) {
            // The conversion starts from the same F32 values, so an F16 fixture holds the rounded
            // form of what the F32 fixture holds at that position.
            std::vector<vexo_fp16_t> h(n);
            vexo_fp32_to_fp16_row(values.data(), h.data(), (int64_t) n);
            t.data = as_bytes(h);
        } else {
            t.data = as_bytes(values);
        }
        m.tensors.push_back(std::move(t));
    }

    // global tensors
    void g(const char * kind, std::vector<int64_t> ne, presence p = REQ) { tensor(kind, "weight", -1, std::move(ne), p); }
    // Layer -1 marks the record in m.fields as global, the same value that output() uses when it
    // adds a record by hand.
    void gb(const char * kind, std::vector<int64_t> ne, presence p = REQ) { tensor(kind, "bias", -1, std::move(ne), p); }

    // tensors of layer il
    void l(int il, const char * kind, std::vector<int64_t> ne, presence p = REQ) { tensor(kind, "weight", il, std::move(ne), p); }
    void lb(int il, const char * kind, std::vector<int64_t> ne, presence p = REQ) { tensor(kind, "bias", il, std::move(ne), p); }
    // Scales are used by bitnet alone, as one-element tensors beside the weight of the same kind.
    void ls(int il, const char * kind, std::vector<int64_t> ne, presence p = REQ) { tensor(kind, "scale", il, std::move(ne), p); }

    // The output projection in one of its patterns.
    void output(fixture_output pattern) {
        const int64_t E = d.n_embd, V = d.n_vocab;
        // The patterns differ in which stored tensor the "output" field claims: its own, the token
        // embedding, or none at all. Where the embedding serves, only a field record is added,
        // since the TOKEN_EMBD request of the set has already stored the tensor.
        switch (pattern) {
            case fixture_output::plain:
                g("OUTPUT", { E, V });
                break;
            case fixture_output::fallback:
                // The one place where the output_tensor option counts; plain and tied sets give
                // the same result whatever it says.
                if (opt.output_tensor) {
                    g("OUTPUT", { E, V });
                } else {
                    m.fields.push_back({ -1, "output", "token_embd.weight" });
                }
                break;
            case fixture_output::tied:
                m.fields.push_back({ -1, "output", "token_embd.weight" });
                break;
            case fixture_output::none:
                break;
        }
    }
};

// ---- tensor sets ------------------------------------------------------------------
// One function per set; the requests are made in the order the tensor sets
// list them. Shapes are innermost first.

using set_fn = std::function<void(builder &)>;

// The set shared by orvik, refact, minicpm, granite and granitemoe.
void set_orvik(builder & b) {
    const dims & d = b.d;
    // The sizes are final by now, as arch_fixture_model runs the key function of the profile
    // before the tensor set. X is therefore 4 for granitemoe, and for orvik when its moe option is
    // on, and 0 for the rest of this group.
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff, X = d.n_expert;
    const bool    has_rope_freqs = b.m.arch == "orvik" || b.m.arch == "minicpm"; // the others have no name for it

    b.g("TOKEN_EMBD", { E, V });
    b.g("OUTPUT_NORM", { E });
    b.output(fixture_output::fallback);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_NORM", { E });
        // The query width is spelled out as heads times head width, so a head_dim_k of 32 gives {
        // 64, 128 } here and { 128, 64 } for ATTN_OUT.
        b.l(i, "ATTN_Q", { E, d.n_head * d.n_embd_head_k });
        b.l(i, "ATTN_K", { E, d.n_embd_k_gqa() });
        b.l(i, "ATTN_V", { E, d.n_embd_v_gqa() });
        b.l(i, "ATTN_OUT", { d.n_head * d.n_embd_head_k, E });
        b.lb(i, "ATTN_Q", { E }, OPT);
        b.lb(i, "ATTN_K", { d.n_embd_k_gqa() }, OPT); // key width, not value width
        b.lb(i, "ATTN_V", { d.n_embd_v_gqa() }, OPT);
        b.lb(i, "ATTN_OUT", { E }, OPT);
        b.l(i, "FFN_NORM", { E });
        if (has_rope_freqs) {
            // One factor for each rotated pair of dimensions: 16 / 2 = 8. Only the first layer's
            // request stores the tensor.
            b.l(i, "ROPE_FREQS", { d.n_rot / 2 }, OPT);
        }
        if (X == 0) {
            b.l(i, "FFN_GATE", { E, F });
            b.l(i, "FFN_DOWN", { F, E });
            b.l(i, "FFN_UP", { E, F });
            b.lb(i, "FFN_GATE", { F }, OPT);
            b.lb(i, "FFN_DOWN", { E }, OPT);
            b.lb(i, "FFN_UP", { F }, OPT);
        } else {
            b.l(i, "FFN_GATE_INP", { E, X });
            // Marked NORMAL, so a fixture of required tensors alone has experts with no gate
            // weight, while the router and the down and up tensors stay.
            b.l(i, "FFN_GATE_EXPS", { E, F, X }, NORMAL);
            b.l(i, "FFN_DOWN_EXPS", { F, E, X });
            b.l(i, "FFN_UP_EXPS", { E, F, X });
        }
    }
}

// qwen2 and qwen2vl.
void set_qwen2(builder & b) {
    const dims & d = b.d;
    // The key weight below takes the value width VG and the key bias the key width KG. Both are 32
    // by default; they part only when head_dim_k and head_dim_v are given different values. Other
    // sets with Q shaped { E, E } follow the same pattern.
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff, KG = d.n_embd_k_gqa(), VG = d.n_embd_v_gqa();
    b.g("TOKEN_EMBD", { E, V });
    b.g("OUTPUT_NORM", { E });
    b.output(fixture_output::fallback);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_NORM", { E });
        b.l(i, "ATTN_Q", { E, E });
        b.l(i, "ATTN_K", { E, VG });
        b.l(i, "ATTN_V", { E, VG });
        b.l(i, "ATTN_OUT", { E, E });
        b.lb(i, "ATTN_Q", { E });
        b.lb(i, "ATTN_K", { KG });
        b.lb(i, "ATTN_V", { VG });
        b.l(i, "FFN_NORM", { E });
        b.l(i, "FFN_GATE", { E, F });
        b.l(i, "FFN_DOWN", { F, E });
        b.l(i, "FFN_UP", { E, F });
    }
}

// The basic set (baichuan, internlm2, xverse) and its variants plamo and orion.
void set_basic(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff, VG = d.n_embd_v_gqa();
    // The two variants pull in opposite directions: orion adds a bias to each norm, and plamo
    // drops the feed-forward norm. Since baichuan, internlm2 and xverse match neither name, they
    // get the basic set unchanged.
    const bool orion = b.m.arch == "orion";
    const bool plamo = b.m.arch == "plamo";
    b.g("TOKEN_EMBD", { E, V });
    b.g("OUTPUT_NORM", { E });
    if (orion) {
        b.gb("OUTPUT_NORM", { E });
    }
    b.output(fixture_output::plain);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_NORM", { E });
        if (orion) {
            b.lb(i, "ATTN_NORM", { E });
        }
        b.l(i, "ATTN_Q", { E, E });
        b.l(i, "ATTN_K", { E, VG });
        b.l(i, "ATTN_V", { E, VG });
        b.l(i, "ATTN_OUT", { E, E });
        if (!plamo) {
            b.l(i, "FFN_NORM", { E });
        }
        if (orion) {
            b.lb(i, "FFN_NORM", { E });
        }
        b.l(i, "FFN_GATE", { E, F });
        b.l(i, "FFN_DOWN", { F, E });
        b.l(i, "FFN_UP", { E, F });
    }
}

// Equal to the dense form of set_orvik without the biases, but with an output tensor that is
// always stored. The rope factors are requested before the feed-forward weights, which settles
// their place in the file.
void set_exaone(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff;
    b.g("TOKEN_EMBD", { E, V });
    b.g("OUTPUT_NORM", { E });
    b.output(fixture_output::plain);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_NORM", { E });
        b.l(i, "ATTN_Q", { E, d.n_head * d.n_embd_head_k });
        b.l(i, "ATTN_K", { E, d.n_embd_k_gqa() });
        b.l(i, "ATTN_V", { E, d.n_embd_v_gqa() });
        b.l(i, "ATTN_OUT", { d.n_head * d.n_embd_head_k, E });
        b.l(i, "FFN_NORM", { E });
        b.l(i, "ROPE_FREQS", { d.n_rot / 2 }, OPT);
        b.l(i, "FFN_GATE", { E, F });
        b.l(i, "FFN_DOWN", { F, E });
        b.l(i, "FFN_UP", { E, F });
    }
}

// gemma and gemma2.
void set_gemma(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff;
    // gemma2 adds a second norm after the attention and another after the feed-forward; all other
    // requests are the same for both.
    const bool gemma2 = b.m.arch == "gemma2";
    b.g("TOKEN_EMBD", { E, V });
    b.g("OUTPUT_NORM", { E });
    // Tied: there is never an output tensor in the file, even with the output_tensor option on.
    b.output(fixture_output::tied);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_NORM", { E });
        b.l(i, "ATTN_Q", { E, d.n_head * d.n_embd_head_k });
        b.l(i, "ATTN_K", { E, d.n_embd_k_gqa() });
        b.l(i, "ATTN_V", { E, d.n_embd_v_gqa() });
        b.l(i, "ATTN_OUT", { d.n_head * d.n_embd_head_k, E });
        if (gemma2) {
            b.l(i, "ATTN_POST_NORM", { E });
        }
        b.l(i, "FFN_NORM", { E });
        b.l(i, "FFN_GATE", { E, F });
        b.l(i, "FFN_UP", { E, F });
        b.l(i, "FFN_DOWN", { F, E });
        if (gemma2) {
            b.l(i, "FFN_POST_NORM", { E });
        }
    }
}

// Requests no norm tensor at all, neither per layer nor at the output: the layer norm of this
// architecture has no learned parameters, and norm_eps in its profile supplies the epsilon it
// still needs.
void set_olmo(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff, VG = d.n_embd_v_gqa();
    b.g("TOKEN_EMBD", { E, V });
    b.output(fixture_output::fallback);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_Q", { E, E });
        b.l(i, "ATTN_K", { E, VG });
        b.l(i, "ATTN_V", { E, VG });
        b.l(i, "ATTN_OUT", { E, E });
        b.l(i, "FFN_GATE", { E, F });
        b.l(i, "FFN_DOWN", { F, E });
        b.l(i, "FFN_UP", { E, F });
    }
}

// There is no norm in front of the attention or the feed-forward; both come after their block. The
// query and key norms are n_embd long, which fits the key projection because the profile has as
// many KV heads as heads: 4 * 16 = 64.
void set_olmo2(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff, VG = d.n_embd_v_gqa();
    b.g("TOKEN_EMBD", { E, V });
    b.g("OUTPUT_NORM", { E });
    b.output(fixture_output::plain);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_Q", { E, E });
        b.l(i, "ATTN_K", { E, VG });
        b.l(i, "ATTN_V", { E, VG });
        b.l(i, "ATTN_OUT", { E, E });
        b.l(i, "ATTN_Q_NORM", { E });
        b.l(i, "ATTN_K_NORM", { E });
        b.l(i, "ATTN_POST_NORM", { E });
        b.l(i, "FFN_GATE", { E, F });
        b.l(i, "FFN_UP", { E, F });
        b.l(i, "FFN_DOWN", { F, E });
        b.l(i, "FFN_POST_NORM", { E });
    }
}

void set_command_r(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff, VG = d.n_embd_v_gqa();
    b.g("TOKEN_EMBD", { E, V });
    b.g("OUTPUT_NORM", { E });
    b.output(fixture_output::tied);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_NORM", { E });
        // The query and key norms belong to the deep variant only, so the default 2-layer fixture
        // has none and a test has to ask for 64 layers or more to get them. They are shaped per
        // head: { 16, 4 } for the queries and { 16, 2 } for the grouped keys.
        if (d.n_layer >= 64) {
            b.l(i, "ATTN_Q_NORM", { d.n_embd_head_k, d.n_head });
            b.l(i, "ATTN_K_NORM", { d.n_embd_head_k, d.n_head_kv });
        }
        b.l(i, "ATTN_Q", { E, E });
        b.l(i, "ATTN_K", { E, VG });
        b.l(i, "ATTN_V", { E, VG });
        b.l(i, "ATTN_OUT", { E, E });
        b.l(i, "FFN_GATE", { E, F });
        b.l(i, "FFN_DOWN", { F, E });
        b.l(i, "FFN_UP", { E, F });
    }
}

void set_chameleon(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff, VG = d.n_embd_v_gqa();
    b.g("TOKEN_EMBD", { E, V });
    b.g("OUTPUT_NORM", { E });
    b.output(fixture_output::fallback);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_NORM", { E });
        b.l(i, "ATTN_Q_NORM", { d.n_embd_head_k, d.n_head });
        b.l(i, "ATTN_K_NORM", { d.n_embd_head_k, d.n_head_kv });
        // The weights of these norms are required but their biases are not, so the file has the
        // biases only when every optional tensor is asked for.
        b.lb(i, "ATTN_Q_NORM", { d.n_embd_head_k, d.n_head }, OPT);
        b.lb(i, "ATTN_K_NORM", { d.n_embd_head_k, d.n_head_kv }, OPT);
        b.l(i, "ATTN_Q", { E, E });
        b.l(i, "ATTN_K", { E, VG });
        b.l(i, "ATTN_V", { E, VG });
        b.l(i, "ATTN_OUT", { E, E });
        b.l(i, "FFN_NORM", { E });
        b.l(i, "FFN_GATE", { E, F });
        b.l(i, "FFN_DOWN", { F, E });
        b.l(i, "FFN_UP", { E, F });
    }
}

void set_stablelm(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff, KG = d.n_embd_k_gqa(), VG = d.n_embd_v_gqa();
    b.g("TOKEN_EMBD", { E, V });
    // The bias goes before the weight here, the other way round from the other sets. The order
    // decides the place of both tensors in the file and, through the seed, their values.
    b.gb("OUTPUT_NORM", { E });
    b.g("OUTPUT_NORM", { E });
    b.output(fixture_output::plain);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_NORM", { E });
        b.lb(i, "ATTN_NORM", { E });
        b.l(i, "ATTN_Q", { E, E });
        b.l(i, "ATTN_K", { E, VG });
        b.l(i, "ATTN_V", { E, VG });
        b.l(i, "ATTN_OUT", { E, E });
        b.lb(i, "ATTN_Q", { E }, OPT);
        b.lb(i, "ATTN_K", { KG }, OPT);
        b.lb(i, "ATTN_V", { VG }, OPT);
        b.l(i, "ATTN_Q_NORM", { d.n_embd_head_k, d.n_head }, OPT);
        b.l(i, "ATTN_K_NORM", { d.n_embd_head_k, d.n_head_kv }, OPT);
        // These two are NORMAL and the query and key norms above are OPT, so the default selection
        // and the "all" selection give two different layer layouts, and "none" gives a third
        // without either.
        b.l(i, "FFN_NORM", { E }, NORMAL);
        b.lb(i, "FFN_NORM", { E }, NORMAL);
        b.l(i, "FFN_GATE", { E, F });
        b.l(i, "FFN_DOWN", { F, E });
        b.l(i, "FFN_UP", { E, F });
    }
}

// The feed-forward has no gate, only FFN_DOWN and FFN_UP. The norm biases are required, while
// those of the attention and the feed-forward are optional.
void set_nemotron(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff, KG = d.n_embd_k_gqa(), VG = d.n_embd_v_gqa();
    b.g("TOKEN_EMBD", { E, V });
    b.g("OUTPUT_NORM", { E });
    b.gb("OUTPUT_NORM", { E });
    b.output(fixture_output::plain);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_NORM", { E });
        b.lb(i, "ATTN_NORM", { E });
        b.l(i, "ATTN_Q", { E, E });
        b.l(i, "ATTN_K", { E, VG });
        b.l(i, "ATTN_V", { E, VG });
        b.l(i, "ATTN_OUT", { E, E });
        b.lb(i, "ATTN_Q", { E }, OPT);
        b.lb(i, "ATTN_K", { KG }, OPT);
        b.lb(i, "ATTN_V", { VG }, OPT);
        b.lb(i, "ATTN_OUT", { E }, OPT);
        b.l(i, "FFN_NORM", { E });
        b.lb(i, "FFN_NORM", { E });
        b.l(i, "FFN_DOWN", { F, E });
        b.l(i, "FFN_UP", { E, F });
        b.lb(i, "FFN_DOWN", { E }, OPT);
        b.lb(i, "FFN_UP", { F }, OPT);
    }
}

// The layer tensors are those of set_nemotron with every bias required, so the choice of optional
// tensors changes nothing here. The output falls back to the token embedding when no output tensor
// is asked for.
void set_starcoder2(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff, KG = d.n_embd_k_gqa(), VG = d.n_embd_v_gqa();
    b.g("TOKEN_EMBD", { E, V });
    b.g("OUTPUT_NORM", { E });
    b.gb("OUTPUT_NORM", { E });
    b.output(fixture_output::fallback);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_NORM", { E });
        b.lb(i, "ATTN_NORM", { E });
        b.l(i, "ATTN_Q", { E, E });
        b.l(i, "ATTN_K", { E, VG });
        b.l(i, "ATTN_V", { E, VG });
        b.l(i, "ATTN_OUT", { E, E });
        b.lb(i, "ATTN_Q", { E });
        b.lb(i, "ATTN_K", { KG });
        b.lb(i, "ATTN_V", { VG });
        b.lb(i, "ATTN_OUT", { E });
        b.l(i, "FFN_NORM", { E });
        b.lb(i, "FFN_NORM", { E });
        b.l(i, "FFN_DOWN", { F, E });
        b.l(i, "FFN_UP", { E, F });
        b.lb(i, "FFN_DOWN", { E });
        b.lb(i, "FFN_UP", { F });
    }
}

void set_bitnet(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff, VG = d.n_embd_v_gqa();
    b.g("TOKEN_EMBD", { E, V });
    b.g("OUTPUT_NORM", { E });
    // Adds neither a tensor nor a field record. The call stays so that the set states its pattern,
    // which the profile repeats.
    b.output(fixture_output::none);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_NORM", { E });
        b.l(i, "ATTN_SUB_NORM", { E });
        b.l(i, "ATTN_Q", { E, E });
        // One factor for the whole weight matrix. As all scales are OPT, a default fixture has
        // none of them.
        b.ls(i, "ATTN_Q", { 1 }, OPT);
        b.l(i, "ATTN_K", { E, VG });
        b.ls(i, "ATTN_K", { 1 }, OPT);
        b.l(i, "ATTN_V", { E, VG });
        b.ls(i, "ATTN_V", { 1 }, OPT);
        b.l(i, "ATTN_OUT", { E, E });
        b.ls(i, "ATTN_OUT", { 1 }, OPT);
        b.l(i, "FFN_NORM", { E });
        // F long rather than E: it normalises the input of FFN_DOWN, which has the inner
        // feed-forward width.
        b.l(i, "FFN_SUB_NORM", { F });
        b.l(i, "FFN_GATE", { E, F });
        b.ls(i, "FFN_GATE", { 1 }, OPT);
        b.l(i, "FFN_DOWN", { F, E });
        b.ls(i, "FFN_DOWN", { 1 }, OPT);
        b.l(i, "FFN_UP", { E, F });
        b.ls(i, "FFN_UP", { 1 }, OPT);
    }
}

// The GPT-2 set and its variants: gptneox, codeshell, starcoder, bloom, jais.
void set_gpt2(builder & b) {
    const dims & d = b.d;
    const std::string & a = b.m.arch;
    // None of the architectures that use this set has grouped KV heads, so W is 64 + 2 * 64 = 192.
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff, W = d.qkv_width();
    // Only these two have a learned position table, with one row for each of the 128 training
    // positions. The others take positions from rotation or an attention bias and have no such
    // tensor.
    const bool pos   = a == "gpt2" || a == "starcoder";
    const bool bloom = a == "bloom";
    const bool jais  = a == "jais";
    b.g("TOKEN_EMBD", { E, V });
    if (bloom) {
        b.g("TOKEN_EMBD_NORM", { E });
        b.gb("TOKEN_EMBD_NORM", { E });
    }
    if (pos) {
        b.g("POS_EMBD", { E, d.n_ctx_train });
    }
    b.g("OUTPUT_NORM", { E });
    b.gb("OUTPUT_NORM", { E });
    // Has to agree with the output pattern in the profile of each architecture, which is stated
    // separately and is not checked against this call.
    b.output(a == "starcoder" ? fixture_output::fallback : fixture_output::plain);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_NORM", { E });
        b.lb(i, "ATTN_NORM", { E });
        b.l(i, "ATTN_QKV", { E, W });
        b.lb(i, "ATTN_QKV", { W });
        b.l(i, "ATTN_OUT", { E, E });
        b.lb(i, "ATTN_OUT", { E });
        b.l(i, "FFN_NORM", { E });
        b.lb(i, "FFN_NORM", { E });
        b.l(i, "FFN_DOWN", { F, E });
        b.lb(i, "FFN_DOWN", { E });
        // jais is the one variant with a gated feed-forward; its gate is requested between down
        // and up, which puts it there in the file.
        if (jais) {
            b.l(i, "FFN_GATE", { E, F });
            b.lb(i, "FFN_GATE", { F });
        }
        b.l(i, "FFN_UP", { E, F });
        b.lb(i, "FFN_UP", { F });
    }
}

void set_mpt(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff, W = d.qkv_width();
    b.g("TOKEN_EMBD", { E, V });
    // Everything that is OPT in this set is missing from a default fixture, which leaves a model
    // without biases, position table or query and key norms.
    b.g("POS_EMBD", { E, d.n_ctx_train }, OPT);
    b.g("OUTPUT_NORM", { E });
    b.gb("OUTPUT_NORM", { E }, OPT);
    b.output(fixture_output::fallback);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_NORM", { E });
        b.lb(i, "ATTN_NORM", { E }, OPT);
        b.l(i, "ATTN_QKV", { E, W });
        b.lb(i, "ATTN_QKV", { W }, OPT);
        b.l(i, "ATTN_OUT", { E, E });
        b.lb(i, "ATTN_OUT", { E }, OPT);
        b.l(i, "FFN_NORM", { E });
        b.lb(i, "FFN_NORM", { E }, OPT);
        b.l(i, "FFN_DOWN", { F, E });
        b.lb(i, "FFN_DOWN", { E }, OPT);
        b.l(i, "FFN_UP", { E, F });
        b.lb(i, "FFN_UP", { F }, OPT);
        b.l(i, "ATTN_Q_NORM", { E }, OPT);
        b.lb(i, "ATTN_Q_NORM", { E }, OPT);
        b.l(i, "ATTN_K_NORM", { E }, OPT);
        b.lb(i, "ATTN_K_NORM", { E }, OPT);
        // Goes to tensor() directly, as the short helpers supply only the suffixes "weight",
        // "bias" and "scale". There is one value for each of the F inner units.
        b.tensor("FFN_ACT", "scales", i, { F }, OPT);
    }
}

void set_falcon(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff, W = d.qkv_width();
    b.g("TOKEN_EMBD", { E, V });
    b.g("OUTPUT_NORM", { E });
    b.gb("OUTPUT_NORM", { E });
    b.output(fixture_output::fallback);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_NORM", { E });
        b.lb(i, "ATTN_NORM", { E });
        // The second attention norm is optional as a whole, weight and bias alike. Leaving it out
        // is a valid layout, and there is no separate feed-forward norm in this set.
        b.l(i, "ATTN_NORM_2", { E }, OPT);
        b.lb(i, "ATTN_NORM_2", { E }, OPT);
        b.l(i, "ATTN_QKV", { E, W });
        b.l(i, "ATTN_OUT", { E, E });
        b.l(i, "FFN_DOWN", { F, E });
        b.l(i, "FFN_UP", { E, F });
    }
}

// phi2: the fused projection is written unless only required tensors are
// asked for, in which case the separate ones (then required) take its place.
void set_phi2(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff, W = d.qkv_width(), KG = d.n_embd_k_gqa(), VG = d.n_embd_v_gqa();
    b.g("TOKEN_EMBD", { E, V });
    b.g("OUTPUT_NORM", { E });
    b.gb("OUTPUT_NORM", { E });
    b.g("OUTPUT", { E, V });
    b.gb("OUTPUT", { V });
    // Asking written() applies the same rule as a NORMAL tensor would. Within each branch the
    // tensors are REQ, so exactly one of the two forms is in the file, and it is complete.
    const bool fused = b.written(NORMAL);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_NORM", { E });
        b.lb(i, "ATTN_NORM", { E });
        if (fused) {
            b.l(i, "ATTN_QKV", { E, W });
            b.lb(i, "ATTN_QKV", { W });
        } else {
            b.l(i, "ATTN_Q", { E, E });
            b.lb(i, "ATTN_Q", { E });
            b.l(i, "ATTN_K", { E, VG });
            b.lb(i, "ATTN_K", { KG });
            b.l(i, "ATTN_V", { E, VG });
            b.lb(i, "ATTN_V", { VG });
        }
        b.l(i, "ATTN_OUT", { E, E });
        b.lb(i, "ATTN_OUT", { E });
        b.l(i, "FFN_DOWN", { F, E });
        b.lb(i, "FFN_DOWN", { E });
        b.l(i, "FFN_UP", { E, F });
        b.lb(i, "FFN_UP", { F });
    }
}

void set_phi3(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff, W = d.qkv_width();
    b.g("TOKEN_EMBD", { E, V });
    b.g("OUTPUT_NORM", { E });
    b.output(fixture_output::plain);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_NORM", { E });
        // With required tensors only, this one is left out and nothing takes its place, unlike in
        // set_phi2.
        b.l(i, "ATTN_QKV", { E, W }, NORMAL);
        b.l(i, "ATTN_OUT", { E, E });
        b.l(i, "FFN_NORM", { E });
        b.l(i, "FFN_DOWN", { F, E });
        // Twice as wide as the input of FFN_DOWN, because gate and up projection share one tensor:
        // { 64, 256 } going up, { 128, 64 } coming down. There is no FFN_GATE for that reason.
        b.l(i, "FFN_UP", { E, 2 * F });
        // Derived from n_embd and the head count, 64 / 4 / 2 = 8, and not from n_rot, so a
        // head_dim_k option does not change it.
        b.l(i, "ROPE_FACTORS_LONG", { (E / d.n_head) / 2 }, OPT);
        b.l(i, "ROPE_FACTORS_SHORT", { (E / d.n_head) / 2 }, OPT);
    }
}

void set_qwen(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff;
    b.g("TOKEN_EMBD", { E, V });
    b.g("OUTPUT_NORM", { E });
    b.output(fixture_output::plain);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_NORM", { E });
        // Three full widths, 192, whatever the head sizes are. This equals qkv_width() only
        // without grouped KV heads, which is how the profile has it.
        b.l(i, "ATTN_QKV", { E, 3 * E });
        b.lb(i, "ATTN_QKV", { 3 * E });
        b.l(i, "ATTN_OUT", { E, E });
        b.l(i, "FFN_NORM", { E });
        // The gate, down and up tensors have half the feed-forward length that is written to the
        // file: the key says 128 and the tensors are 64 wide.
        b.l(i, "FFN_GATE", { E, F / 2 });
        b.l(i, "FFN_DOWN", { F / 2, E });
        b.l(i, "FFN_UP", { E, F / 2 });
    }
}

void set_chatglm(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff, W = d.qkv_width();
    b.g("TOKEN_EMBD", { E, V });
    b.g("OUTPUT_NORM", { E });
    b.output(fixture_output::plain);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_NORM", { E });
        b.l(i, "ATTN_QKV", { E, W });
        b.lb(i, "ATTN_QKV", { W });
        b.l(i, "ATTN_OUT", { E, E });
        b.l(i, "FFN_NORM", { E });
        // Gate and up share this tensor, as in set_phi3, so it gives 256 values of which FFN_DOWN
        // takes 128.
        b.l(i, "FFN_UP", { E, 2 * F });
        b.l(i, "FFN_DOWN", { F, E });
    }
}

// openelm: head counts and feed-forward length differ from layer to layer.
int64_t openelm_heads(int il) { return il % 2 == 0 ? 4 : 2; }
// Always half the heads: 2 on even layers and 1 on odd ones. These three functions also fill the
// per-layer key arrays in arch_fixture_model, so keys and tensor shapes cannot drift apart.
int64_t openelm_kv_heads(int il) { return openelm_heads(il) / 2; }
int64_t openelm_ff(int il) { return il % 2 == 0 ? 128 : 96; }

void set_openelm(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, HK = d.n_embd_head_k;
    b.g("TOKEN_EMBD", { E, V });
    b.g("OUTPUT_NORM", { E });
    b.output(fixture_output::tied);
    for (int i = 0; i < (int) d.n_layer; i++) {
        const int64_t H = openelm_heads(i), KV = openelm_kv_heads(i), F = openelm_ff(i);
        b.l(i, "ATTN_NORM", { E });
        // Even layers have (4 + 2 * 2) * 16 = 128 columns and odd layers (2 + 2 * 1) * 16 = 64. A
        // reader that applied the counts of layer 0 everywhere would expect the wrong shape in
        // layer 1.
        b.l(i, "ATTN_QKV", { E, (H + 2 * KV) * HK });
        // One head wide, 16, and so the same for both layer types although their head counts
        // differ.
        b.l(i, "ATTN_Q_NORM", { HK });
        b.l(i, "ATTN_K_NORM", { HK });
        b.l(i, "ATTN_OUT", { H * HK, E });
        b.l(i, "FFN_NORM", { E });
        b.l(i, "FFN_GATE", { E, F });
        b.l(i, "FFN_DOWN", { F, E });
        b.l(i, "FFN_UP", { E, F });
    }
}

// ---- mixture of experts

void experts(builder & b, int i, int64_t w, presence gate = REQ) {
    // Each tensor holds the matrices of all experts, with the expert count as its last dimension:
    // for w = 32 the down tensor is { 32, 64, 4 }. Being 3-D, they stay F32 under the f16 option.
    // The caller requests the router, FFN_GATE_INP, itself.
    const int64_t E = b.d.n_embd, X = b.d.n_expert;
    b.l(i, "FFN_GATE_EXPS", { E, w, X }, gate);
    b.l(i, "FFN_DOWN_EXPS", { w, E, X });
    b.l(i, "FFN_UP_EXPS", { E, w, X });
}

// Attention with separate Q, K and V of width n_embd: grok, arctic, qwen2moe, olmoe, deepseek.
void plain_attention(builder & b, int i) {
    // Weights only; a set that needs biases requests them after this call, as set_qwen2moe does.
    // The output weight is last, so such biases follow it in the file.
    const int64_t E = b.d.n_embd, VG = b.d.n_embd_v_gqa();
    b.l(i, "ATTN_Q", { E, E });
    b.l(i, "ATTN_K", { E, VG });
    b.l(i, "ATTN_V", { E, VG });
    b.l(i, "ATTN_OUT", { E, E });
}

void set_grok(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff;
    b.g("TOKEN_EMBD", { E, V });
    b.g("OUTPUT_NORM", { E });
    b.output(fixture_output::fallback);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_NORM", { E });
        plain_attention(b, i);
        b.l(i, "ATTN_OUT_NORM", { E });
        b.l(i, "FFN_NORM", { E });
        b.l(i, "FFN_GATE_INP", { E, d.n_expert });
        // The gate is passed on as NORMAL, so only a fixture of required tensors goes without it.
        // The experts are n_ff wide, as this architecture has no separate expert length key.
        experts(b, i, F, NORMAL);
        b.l(i, "LAYER_OUT_NORM", { E });
    }
}

void set_dbrx(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff;
    b.g("TOKEN_EMBD", { E, V });
    b.g("OUTPUT_NORM", { E });
    b.output(fixture_output::plain);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_NORM", { E });
        b.l(i, "ATTN_QKV", { E, d.qkv_width() });
        b.l(i, "ATTN_OUT", { E, E });
        // There is no FFN_NORM in this set; the norm after the attention is the last one before
        // the router.
        b.l(i, "ATTN_OUT_NORM", { E });
        b.l(i, "FFN_GATE_INP", { E, d.n_expert });
        experts(b, i, F);
    }
}

void set_arctic(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff;
    b.g("TOKEN_EMBD", { E, V });
    b.g("OUTPUT_NORM", { E });
    b.output(fixture_output::fallback);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_NORM", { E });
        plain_attention(b, i);
        b.l(i, "FFN_NORM", { E });
        b.l(i, "FFN_GATE", { E, E }); // the dense feed-forward beside the experts is n_embd wide
        b.l(i, "FFN_DOWN", { E, E });
        b.l(i, "FFN_UP", { E, E });
        b.l(i, "FFN_GATE_INP", { E, d.n_expert });
        // The experts have their own norm beside FFN_NORM, since the dense feed-forward and the
        // experts are separate branches of one layer.
        b.l(i, "FFN_NORM_EXPS", { E });
        experts(b, i, F);
    }
}

void set_qwen2moe(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, KG = d.n_embd_k_gqa(), VG = d.n_embd_v_gqa();
    b.g("TOKEN_EMBD", { E, V });
    b.g("OUTPUT_NORM", { E });
    b.output(fixture_output::plain);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_NORM", { E });
        plain_attention(b, i);
        b.lb(i, "ATTN_Q", { E });
        b.lb(i, "ATTN_K", { KG });
        b.lb(i, "ATTN_V", { VG });
        b.l(i, "FFN_NORM", { E });
        b.l(i, "FFN_GATE_INP", { E, d.n_expert });
        // The experts are 32 wide, taken from the expert length key, and not n_ff = 128. The
        // general feed-forward length in the file matches no tensor of this model.
        experts(b, i, d.n_ff_exp);
        // One-dimensional: the shared expert is weighted by a single number per token, so the
        // router has one weight per embedding value.
        b.l(i, "FFN_GATE_INP_SHEXP", { E });
        b.l(i, "FFN_GATE_SHEXP", { E, d.n_ff_shexp });
        b.l(i, "FFN_DOWN_SHEXP", { d.n_ff_shexp, E });
        b.l(i, "FFN_UP_SHEXP", { E, d.n_ff_shexp });
    }
}

void set_olmoe(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab;
    b.g("TOKEN_EMBD", { E, V });
    b.g("OUTPUT_NORM", { E });
    b.output(fixture_output::plain);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_NORM", { E });
        plain_attention(b, i);
        // Query and key norms of n_embd values need a key projection of that width. The profile
        // therefore has no grouped KV heads, which makes VG 4 * 16 = 64.
        b.l(i, "ATTN_Q_NORM", { E });
        b.l(i, "ATTN_K_NORM", { E });
        b.l(i, "FFN_NORM", { E });
        b.l(i, "FFN_GATE_INP", { E, d.n_expert });
        experts(b, i, d.n_ff);
    }
}

// The feed-forward of a deepseek or deepseek2 layer: dense for the leading
// layers, routed and shared experts after them.
void deepseek_ffn(builder & b, int i) {
    const dims & d = b.d;
    // The shared experts are stored as one wider network, so their count multiplies the width: 32
    // * 1 = 32 by default.
    const int64_t E = d.n_embd, F = d.n_ff, SH = d.n_ff_exp * d.n_expert_shared;
    // A fixture with a single layer takes only this branch and has no expert tensors, although its
    // keys still announce experts.
    if (i < d.n_layer_dense_lead) {
        b.l(i, "FFN_GATE", { E, F });
        b.l(i, "FFN_DOWN", { F, E });
        b.l(i, "FFN_UP", { E, F });
    } else {
        b.l(i, "FFN_GATE_INP", { E, d.n_expert });
        experts(b, i, d.n_ff_exp);
        b.l(i, "FFN_GATE_SHEXP", { E, SH });
        b.l(i, "FFN_DOWN_SHEXP", { SH, E });
        b.l(i, "FFN_UP_SHEXP", { E, SH });
    }
}

void set_deepseek(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab;
    b.g("TOKEN_EMBD", { E, V });
    b.g("OUTPUT_NORM", { E });
    b.output(fixture_output::plain);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_NORM", { E });
        plain_attention(b, i);
        b.l(i, "FFN_NORM", { E });
        deepseek_ffn(b, i);
    }
}

// ---- latent attention

void latent_attention(builder & b, int i, bool lite) {
    const dims & d = b.d;
    // Latent attention squeezes keys and values through a narrow projection. latent_keys has set
    // n_rot to 8 by the time this runs, and the figures in the comments below use that.
    const int64_t E = d.n_embd, H = d.n_head, HK = d.n_embd_head_k, HV = d.n_embd_head_v;
    b.l(i, "ATTN_NORM", { E });
    // The full form squeezes the queries as well, 64 to 32 and back to 4 * 16 = 64, with a norm
    // between the two steps. The lite form has one direct query projection and needs no such norm.
    if (!lite) {
        b.l(i, "ATTN_Q_A_NORM", { d.n_lora_q });
    }
    b.l(i, "ATTN_KV_A_NORM", { d.n_lora_kv });
    if (!lite) {
        b.l(i, "ATTN_Q_A", { E, d.n_lora_q });
        b.l(i, "ATTN_Q_B", { d.n_lora_q, H * HK });
    } else {
        // The key width is used for the queries, which fits because the profile has as many KV
        // heads as heads: 16 * 4 = 64.
        b.l(i, "ATTN_Q", { E, d.n_embd_k_gqa() });
    }
    // The output has two parts: 16 latent values for keys and values, and 8 values of the rotary
    // key part, which all heads share. That makes 24 columns.
    b.l(i, "ATTN_KV_A_MQA", { E, d.n_lora_kv + d.n_rot });
    // Expands the latent part for every head into the rest of its key, 16 - 8 = 8, and its value,
    // 16: 4 * 24 = 96. The rotary key part is absent here since ATTN_KV_A_MQA already gives it.
    b.l(i, "ATTN_KV_B", { d.n_lora_kv, H * (HK - d.n_rot + HV) });
    b.l(i, "ATTN_OUT", { H * HV, E });
    // The feed-forward norm is requested here too, so the callers go straight on to their
    // feed-forward weights.
    b.l(i, "FFN_NORM", { E });
}

void set_deepseek2(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab;
    // Exactly 27 layers selects the lite form of the attention; 26 or 28 give the full one. The
    // keys do not depend on it, so q_lora_rank is written in both cases.
    const bool lite = d.n_layer == 27;
    b.g("TOKEN_EMBD", { E, V });
    b.g("OUTPUT_NORM", { E });
    b.output(fixture_output::plain);
    for (int i = 0; i < (int) d.n_layer; i++) {
        latent_attention(b, i, lite);
        deepseek_ffn(b, i);
    }
}

void set_minicpm3(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff;
    b.g("TOKEN_EMBD", { E, V });
    b.g("OUTPUT_NORM", { E });
    b.output(fixture_output::fallback);
    for (int i = 0; i < (int) d.n_layer; i++) {
        // Always the full form, even for a fixture of 27 layers.
        latent_attention(b, i, false);
        b.l(i, "FFN_GATE", { E, F });
        b.l(i, "FFN_DOWN", { F, E });
        b.l(i, "FFN_UP", { E, F });
        // Half of the rotary part, 8 / 2 = 4 factors, and not half of the 16-wide head.
        b.l(i, "ROPE_FACTORS_LONG", { d.n_rot / 2 }, OPT);
        b.l(i, "ROPE_FACTORS_SHORT", { d.n_rot / 2 }, OPT);
    }
}

// ---- encoders and the encoder-decoder

// bert and nomic-bert.
void set_bert(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff, KG = d.n_embd_k_gqa(), VG = d.n_embd_v_gqa();
    const bool bert = b.m.arch == "bert";
    b.g("TOKEN_EMBD", { E, V });
    // The row count is the same n_vocab_type that the profile writes as token_type_count, so key
    // and table agree.
    b.g("TOKEN_TYPES", { E, d.n_vocab_type });
    if (bert) {
        b.g("POS_EMBD", { E, d.n_ctx_train });
        // The classification head is in the file only when every optional tensor is asked for. It
        // is a full { 64, 64 } layer followed by CLS_OUT with one result; set_jina_bert_v2 has a
        // single CLS of { E, 1 } instead.
        b.g("CLS", { E, E }, OPT);
        b.gb("CLS", { E }, OPT);
        b.g("CLS_OUT", { E, 1 }, OPT);
        b.gb("CLS_OUT", { 1 }, OPT);
    }
    b.g("TOKEN_EMBD_NORM", { E });
    b.gb("TOKEN_EMBD_NORM", { E });
    for (int i = 0; i < (int) d.n_layer; i++) {
        // bert has separate projections with biases and an ungated feed-forward. nomic-bert has
        // one fused projection, gates the feed-forward and has biases on its norms only.
        if (bert) {
            b.l(i, "ATTN_Q", { E, E });
            b.lb(i, "ATTN_Q", { E });
            b.l(i, "ATTN_K", { E, VG });
            b.lb(i, "ATTN_K", { KG });
            b.l(i, "ATTN_V", { E, VG });
            b.lb(i, "ATTN_V", { VG });
        } else {
            b.l(i, "ATTN_QKV", { E, d.qkv_width() });
        }
        b.l(i, "ATTN_OUT", { E, E });
        b.l(i, "ATTN_OUT_NORM", { E });
        b.lb(i, "ATTN_OUT_NORM", { E });
        b.l(i, "FFN_UP", { E, F });
        b.l(i, "FFN_DOWN", { F, E });
        if (bert) {
            b.lb(i, "ATTN_OUT", { E });
            b.lb(i, "FFN_UP", { F });
            b.lb(i, "FFN_DOWN", { E });
        } else {
            b.l(i, "FFN_GATE", { E, F });
        }
        b.l(i, "LAYER_OUT_NORM", { E });
        b.lb(i, "LAYER_OUT_NORM", { E });
    }
}

void set_jina_bert_v2(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff, KG = d.n_embd_k_gqa(), VG = d.n_embd_v_gqa();
    b.g("TOKEN_EMBD", { E, V });
    b.g("TOKEN_TYPES", { E, d.n_vocab_type });
    b.g("TOKEN_EMBD_NORM", { E });
    b.gb("TOKEN_EMBD_NORM", { E });
    b.g("CLS", { E, 1 }, OPT);
    b.gb("CLS", { 1 }, OPT);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_Q", { E, E });
        b.lb(i, "ATTN_Q", { E });
        b.l(i, "ATTN_Q_NORM", { E }, OPT);
        b.lb(i, "ATTN_Q_NORM", { E }, OPT);
        b.l(i, "ATTN_K", { E, VG });
        b.lb(i, "ATTN_K", { KG });
        b.l(i, "ATTN_K_NORM", { E }, OPT);
        b.lb(i, "ATTN_K_NORM", { E }, OPT);
        b.l(i, "ATTN_V", { E, VG });
        b.lb(i, "ATTN_V", { VG });
        b.l(i, "ATTN_OUT", { E, E });
        b.lb(i, "ATTN_OUT", { E });
        b.l(i, "ATTN_OUT_NORM", { E });
        b.lb(i, "ATTN_OUT_NORM", { E });
        b.l(i, "ATTN_NORM_2", { E }, OPT);
        b.lb(i, "ATTN_NORM_2", { E }, OPT);
        // Of the three feed-forward weights only FFN_DOWN has a bias.
        b.l(i, "FFN_UP", { E, F });
        b.l(i, "FFN_GATE", { E, F });
        b.l(i, "FFN_DOWN", { F, E });
        b.lb(i, "FFN_DOWN", { E });
        b.l(i, "LAYER_OUT_NORM", { E });
        b.lb(i, "LAYER_OUT_NORM", { E });
    }
}

void t5_encoder_layer(builder & b, int i) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, F = d.n_ff, KG = d.n_embd_k_gqa(), VG = d.n_embd_v_gqa();
    b.l(i, "ENC_ATTN_NORM", { E });
    // One bias per head and distance bucket, { 4, 32 }. It is requested for every layer but is
    // NORMAL, so a fixture of required tensors has it in none.
    b.l(i, "ENC_ATTN_REL_B", { d.n_head, d.n_rel_attn_bkts }, NORMAL);
    b.l(i, "ENC_ATTN_Q", { E, KG });
    b.l(i, "ENC_ATTN_K", { E, KG });
    b.l(i, "ENC_ATTN_V", { E, VG });
    // The attention output takes the joined value heads, so its input is VG and not E.
    b.l(i, "ENC_ATTN_OUT", { VG, E });
    b.l(i, "ENC_FFN_NORM", { E });
    b.l(i, "ENC_FFN_GATE", { E, F }, OPT);
    b.l(i, "ENC_FFN_DOWN", { F, E });
    b.l(i, "ENC_FFN_UP", { E, F });
}

// t5 and t5encoder.
void set_t5(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff, KG = d.n_embd_k_gqa(), VG = d.n_embd_v_gqa();
    const bool decoder = b.m.arch == "t5";
    b.g("TOKEN_EMBD", { E, V });
    b.g("ENC_OUTPUT_NORM", { E });
    if (decoder) {
        b.g("DEC_OUTPUT_NORM", { E });
    }
    b.output(fixture_output::fallback);
    // One layer count serves both halves: each step adds encoder layer i and then, for t5, decoder
    // layer i. A 2-layer t5 fixture has 2 of each, stored alternately.
    for (int i = 0; i < (int) d.n_layer; i++) {
        t5_encoder_layer(b, i);
        if (!decoder) {
            continue;
        }
        b.l(i, "DEC_ATTN_NORM", { E });
        b.l(i, "DEC_ATTN_REL_B", { d.n_head, d.n_rel_attn_bkts }, NORMAL);
        b.l(i, "DEC_ATTN_Q", { E, KG });
        b.l(i, "DEC_ATTN_K", { E, KG });
        b.l(i, "DEC_ATTN_V", { E, VG });
        b.l(i, "DEC_ATTN_OUT", { VG, E });
        b.l(i, "DEC_CROSS_ATTN_NORM", { E });
        // OPT, while the relative bias of the self-attention is NORMAL, so a default fixture has
        // the one and not the other.
        b.l(i, "DEC_CROSS_ATTN_REL_B", { d.n_head, d.n_rel_attn_bkts }, OPT);
        b.l(i, "DEC_CROSS_ATTN_Q", { E, KG });
        b.l(i, "DEC_CROSS_ATTN_K", { E, KG });
        b.l(i, "DEC_CROSS_ATTN_V", { E, VG });
        b.l(i, "DEC_CROSS_ATTN_OUT", { VG, E });
        b.l(i, "DEC_FFN_NORM", { E });
        b.l(i, "DEC_FFN_GATE", { E, F }, OPT);
        b.l(i, "DEC_FFN_DOWN", { F, E });
        b.l(i, "DEC_FFN_UP", { E, F });
    }
}

// ---- recurrent

void set_mamba(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, DI = d.ssm_d_inner;
    b.g("TOKEN_EMBD", { E, V });
    b.g("OUTPUT_NORM", { E });
    b.output(fixture_output::fallback);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_NORM", { E });
        // The input projection makes two branches of ssm_d_inner values each, 256 in all; SSM_OUT
        // takes a single branch back to 64.
        b.l(i, "SSM_IN", { E, 2 * DI });
        b.l(i, "SSM_CONV1D", { d.ssm_d_conv, DI });
        b.lb(i, "SSM_CONV1D", { DI });
        // Gives the time-step part and two state-sized parts in one go: 4 + 2 * 16 = 36. SSM_DT
        // then widens the first 4 to the inner size.
        b.l(i, "SSM_X", { DI, d.ssm_dt_rank + 2 * d.ssm_d_state });
        b.l(i, "SSM_DT", { d.ssm_dt_rank, DI });
        b.lb(i, "SSM_DT", { DI });
        b.tensor("SSM_A", nullptr, i, { d.ssm_d_state, DI }, REQ);
        b.tensor("SSM_D", nullptr, i, { DI }, REQ);
        b.l(i, "SSM_OUT", { DI, E });
    }
}

void set_rwkv6(builder & b) {
    const dims & d = b.d;
    const int64_t E = d.n_embd, V = d.n_vocab, F = d.n_ff;
    const int64_t TM = d.time_mix_extra_dim, TD = d.time_decay_extra_dim, HS = d.wkv_head_size;
    b.g("TOKEN_EMBD", { E, V });
    b.g("TOKEN_EMBD_NORM", { E });
    b.gb("TOKEN_EMBD_NORM", { E });
    b.g("OUTPUT_NORM", { E });
    b.gb("OUTPUT_NORM", { E });
    b.output(fixture_output::plain);
    for (int i = 0; i < (int) d.n_layer; i++) {
        b.l(i, "ATTN_NORM", { E });
        b.lb(i, "ATTN_NORM", { E });
        b.l(i, "ATTN_NORM_2", { E });
        b.lb(i, "ATTN_NORM_2", { E });
        // Five mixing offsets are made at once: 64 values go down to 5 * 8 = 40, and TIME_MIX_W2
        // holds one 8 to 64 matrix for each of the five.
        b.l(i, "TIME_MIX_W1", { E, 5 * TM });
        b.l(i, "TIME_MIX_W2", { TM, E, 5 });
        for (const char * lerp : { "TIME_MIX_LERP_X", "TIME_MIX_LERP_W", "TIME_MIX_LERP_K", "TIME_MIX_LERP_V",
                                   "TIME_MIX_LERP_R", "TIME_MIX_LERP_G" }) {
            // The trailing ones are part of the stored shape: these are 3-D tensors of 64 values,
            // so the f16 option leaves them F32.
            b.l(i, lerp, { E, 1, 1 });
        }
        b.l(i, "TIME_MIX_FIRST", { HS, E / HS });
        b.l(i, "TIME_MIX_DECAY", { E });
        b.l(i, "TIME_MIX_DECAY_W1", { E, TD });
        b.l(i, "TIME_MIX_DECAY_W2", { TD, E });
        b.l(i, "TIME_MIX_KEY", { E, E });
        b.l(i, "TIME_MIX_VALUE", { E, E });
        b.l(i, "TIME_MIX_RECEPTANCE", { E, E });
        b.l(i, "TIME_MIX_GATE", { E, E });
        b.l(i, "TIME_MIX_LN", { E });
        b.lb(i, "TIME_MIX_LN", { E });
        b.l(i, "TIME_MIX_OUTPUT", { E, E });
        b.l(i, "CHANNEL_MIX_LERP_K", { E, 1, 1 });
        b.l(i, "CHANNEL_MIX_LERP_R", { E, 1, 1 });
        // The only tensors of this set that use n_ff, which stays 128 for rwkv6 and is 0 for
        // mamba.
        b.l(i, "CHANNEL_MIX_KEY", { E, F });
        b.l(i, "CHANNEL_MIX_VALUE", { F, E });
        b.l(i, "CHANNEL_MIX_RECEPTANCE", { E, E });
    }
}

// gptj has no tensor set; its fixture holds the token embedding only.
void set_gptj(builder & b) {
    b.g("TOKEN_EMBD", { b.d.n_embd, b.d.n_vocab });
}

// ---- architectures ------------------------------------------------------------------

// What sets an architecture apart: its attention shape, the keys its
// hyper-parameter step reads and its tensor set.
struct arch_profile {
    const char *   name;
    bool           gqa;       // 2 KV heads for 4 heads; otherwise as many KV heads as heads
    // arch_fixture_output answers from this field without building a model. It repeats what the
    // tensor set passes to builder::output, so a change to one has to be made to the other.
    fixture_output output;    // the output pattern of its tensor set
    // writes the architecture's own keys (and adjusts the sizes first when it needs other ones)
    std::function<void(builder &)> keys;
    set_fn         tensors;
};

const float NORM_EPS = 1e-5f;

// The two functions write the same epsilon under different keys, for RMS norms and for layer
// norms. A profile calls one of them; gptj calls neither.
void rms_eps(builder & b) { b.f32(".attention.layer_norm_rms_epsilon", NORM_EPS); }
void norm_eps(builder & b) { b.f32(".attention.layer_norm_epsilon", NORM_EPS); }

// Experts, 4 of which 2 are used.
void expert_keys(builder & b) {
    // The sizes are set before the keys are written from them, and the tensor sets read them
    // afterwards. The two counts differ, so a reader that mixes them up gets shapes that do not
    // fit.
    b.d.n_expert      = 4;
    b.d.n_expert_used = 2;
    b.u32(".expert_count", b.d.n_expert);
    b.u32(".expert_used_count", b.d.n_expert_used);
}

void deepseek_keys(builder & b) {
    // Experts first, as everywhere: d.n_expert has to be set for the tensor set, and the remaining
    // keys only report sizes that are already in dims.
    expert_keys(b);
    rms_eps(b);
    b.u32(".leading_dense_block_count", b.d.n_layer_dense_lead);
    b.u32(".expert_feed_forward_length", b.d.n_ff_exp);
    b.u32(".expert_shared_count", b.d.n_expert_shared);
    b.f32(".expert_weights_scale", 1.0f);
}

void granite_keys(builder & b) {
    rms_eps(b);
    b.f32(".logit_scale", 8.0f);
    b.f32(".residual_scale", 0.22f);
    b.f32(".embedding_scale", 12.0f);
    b.f32(".attention.scale", 0.0078125f);
}

// Latent attention: a rotary part of 8 of the 16-wide heads.
void latent_keys(builder & b) {
    // Overrides the 16 that arch_fixture_model has just assigned. The rotary size now differs from
    // the head width, so rope.dimension_count is marked required for these architectures.
    b.d.n_rot = 8;
    b.u32(".attention.q_lora_rank", b.d.n_lora_q);
    b.u32(".attention.kv_lora_rank", b.d.n_lora_kv);
}

const std::vector<arch_profile> & profiles() {
    using fo = fixture_output;
    // Built on the first call, so it can be used while other static objects are being initialised,
    // for example to name parameterised tests. The order of the rows is the order of
    // arch_fixture_names().
    static const std::vector<arch_profile> list = {
        { "orvik", true, fo::fallback, [](builder & b) {
              // The moe option counts for orvik alone; other architectures have experts or not by
              // their own profile.
              if (b.opt.moe) {
                  expert_keys(b);
              }
              rms_eps(b);
          }, set_orvik },
        { "falcon", true, fo::fallback, norm_eps, set_falcon },
        { "baichuan", true, fo::plain, rms_eps, set_basic },
        { "grok", true, fo::fallback, [](builder & b) { expert_keys(b); rms_eps(b); }, set_grok },
        { "gpt2", false, fo::plain, norm_eps, set_gpt2 },
        { "gptj", false, fo::none, [](builder &) {}, set_gptj },
        { "gptneox", false, fo::plain, [](builder & b) {
              norm_eps(b);
              b.flag(".use_parallel_residual", true);
          }, set_gpt2 },
        { "mpt", false, fo::fallback, [](builder & b) {
              norm_eps(b);
              // Optional here and for olmo, but required for dbrx. The false at the end is the
              // required flag, not a value.
              b.f32(".attention.clamp_kqv", 8.0f, false);
              b.f32(".attention.max_alibi_bias", 8.0f);
          }, set_mpt },
        { "starcoder", false, fo::fallback, norm_eps, set_gpt2 },
        { "refact", true, fo::fallback, rms_eps, set_orvik },
        { "bert", false, fo::none, [](builder & b) {
              norm_eps(b);
              // Here false is the value and the flag counts as required; compare .ssm.dt_b_c_rms
              // of mamba, where the first false is the value and the second makes the key
              // optional.
              b.flag(".attention.causal", false);
              // Does not begin with ".", so full_key leaves it as it is and no architecture name
              // goes in front.
              b.u32("tokenizer.vexo.token_type_count", b.d.n_vocab_type);
              b.u32(".pooling_type", 1, false);
          }, set_bert },
        { "nomic-bert", false, fo::none, [](builder & b) {
              norm_eps(b);
              b.flag(".attention.causal", false);
              b.u32("tokenizer.vexo.token_type_count", b.d.n_vocab_type);
              // Required for nomic-bert, while bert and jina-bert-v2 write the same key as
              // optional.
              b.u32(".pooling_type", 1);
          }, set_bert },
        { "jina-bert-v2", false, fo::none, [](builder & b) {
              norm_eps(b);
              b.flag(".attention.causal", false);
              b.u32("tokenizer.vexo.token_type_count", b.d.n_vocab_type);
              b.u32(".pooling_type", 1, false);
          }, set_jina_bert_v2 },
        { "bloom", false, fo::plain, norm_eps, set_gpt2 },
        { "stablelm", true, fo::plain, norm_eps, set_stablelm },
        { "qwen", false, fo::plain, rms_eps, set_qwen },
        { "qwen2", true, fo::fallback, rms_eps, set_qwen2 },
        { "qwen2moe", true, fo::plain, [](builder & b) {
              expert_keys(b);
              // both differ from their fallbacks (n_ff / n_expert_used and n_ff)
              b.u32(".expert_feed_forward_length", b.d.n_ff_exp);
              // With n_ff at 128 and 2 experts in use, the fallbacks would be 64 and 128; the keys
              // say 32 and 48. Dropping either key makes the tensors stop fitting.
              b.u32(".expert_shared_feed_forward_length", b.d.n_ff_shexp);
              rms_eps(b);
          }, set_qwen2moe },
        { "qwen2vl", true, fo::fallback, [](builder & b) {
              // The sections add up to 2 + 3 + 3 + 0 = 8, half of the 16 rotary dimensions.
              b.i32_arr(".rope.dimension_sections", { 2, 3, 3, 0 });
              rms_eps(b);
          }, set_qwen2 },
        { "phi2", false, fo::plain, norm_eps, set_phi2 },
        { "phi3", true, fo::plain, [](builder & b) {
              rms_eps(b);
              // 2 layers have no default window: without the key the model is refused
              b.u32(".attention.sliding_window", 64);
          }, set_phi3 },
        { "plamo", true, fo::plain, rms_eps, set_basic },
        { "codeshell", false, fo::plain, norm_eps, set_gpt2 },
        { "orion", true, fo::plain, norm_eps, set_basic },
        { "internlm2", true, fo::plain, rms_eps, set_basic },
        { "minicpm", true, fo::fallback, [](builder & b) {
              rms_eps(b);
              b.f32(".embedding_scale", 12.0f);
              b.f32(".residual_scale", 1.4f);
              b.f32(".logit_scale", 256.0f);
          }, set_orvik },
        { "minicpm3", false, fo::fallback, [](builder & b) {
              rms_eps(b);
              latent_keys(b);
          }, set_minicpm3 },
        { "gemma", true, fo::tied, rms_eps, set_gemma },
        { "gemma2", true, fo::tied, [](builder & b) {
              b.u32(".attention.sliding_window", 64, false);
              rms_eps(b);
              b.f32(".attn_logit_softcapping", 50.0f, false);
              b.f32(".final_logit_softcapping", 30.0f, false);
          }, set_gemma },
        { "starcoder2", true, fo::fallback, norm_eps, set_starcoder2 },
        { "mamba", false, fo::fallback, [](builder & b) {
              // These four sizes are the ones set_mamba shapes its tensors from, so they are
              // written out of dims and not as plain numbers.
              b.u32(".ssm.conv_kernel", b.d.ssm_d_conv);
              b.u32(".ssm.inner_size", b.d.ssm_d_inner);
              b.u32(".ssm.state_size", b.d.ssm_d_state);
              b.u32(".ssm.time_step_rank", b.d.ssm_dt_rank);
              b.flag(".ssm.dt_b_c_rms", false, false);
              rms_eps(b);
          }, set_mamba },
        { "xverse", true, fo::plain, rms_eps, set_basic },
        { "command-r", true, fo::tied, [](builder & b) {
              b.f32(".logit_scale", 0.0625f);
              norm_eps(b);
          }, set_command_r },
        { "dbrx", true, fo::plain, [](builder & b) {
              expert_keys(b);
              norm_eps(b);
              b.f32(".attention.clamp_kqv", 8.0f);
          }, set_dbrx },
        { "olmo", true, fo::fallback, [](builder & b) {
              norm_eps(b);
              b.f32(".attention.clamp_kqv", 8.0f, false);
          }, set_olmo },
        { "olmo2", false, fo::plain, rms_eps, set_olmo2 },
        { "olmoe", false, fo::plain, [](builder & b) { expert_keys(b); rms_eps(b); }, set_olmoe },
        { "openelm", true, fo::tied, rms_eps, set_openelm },
        { "arctic", true, fo::fallback, [](builder & b) { expert_keys(b); rms_eps(b); }, set_arctic },
        { "deepseek", true, fo::plain, deepseek_keys, set_deepseek },
        { "deepseek2", false, fo::plain, [](builder & b) {
              // latent_keys changes only n_rot among the sizes, so the two calls do not disturb
              // each other; their order is the order of the keys in the file.
              deepseek_keys(b);
              latent_keys(b);
              b.f32(".rope.scaling.yarn_log_multiplier", 0.0707f);
          }, set_deepseek2 },
        { "chatglm", true, fo::plain, rms_eps, set_chatglm },
        { "bitnet", true, fo::none, rms_eps, set_bitnet },
        { "t5", false, fo::fallback, [](builder & b) {
              rms_eps(b);
              b.u32(".attention.relative_buckets_count", b.d.n_rel_attn_bkts);
              b.u32(".decoder_start_token_id", 0, false);
          }, set_t5 },
        { "t5encoder", false, fo::fallback, [](builder & b) {
              rms_eps(b);
              b.u32(".attention.relative_buckets_count", b.d.n_rel_attn_bkts);
          }, set_t5 },
        { "jais", false, fo::plain, [](builder & b) {
              norm_eps(b);
              b.f32(".attention.max_alibi_bias", 8.0f);
          }, set_gpt2 },
        { "nemotron", true, fo::plain, norm_eps, set_nemotron },
        { "exaone", true, fo::plain, rms_eps, set_exaone },
        { "rwkv6", false, fo::plain, [](builder & b) {
              norm_eps(b);
              b.u32(".wkv.head_size", b.d.wkv_head_size);
              b.u32(".time_mix_extra_dim", b.d.time_mix_extra_dim);
              b.u32(".time_decay_extra_dim", b.d.time_decay_extra_dim);
              b.u32(".rescale_every_n_layers", 6, false);
          }, set_rwkv6 },
        { "granite", true, fo::fallback, granite_keys, set_orvik },
        { "granitemoe", true, fo::fallback, [](builder & b) { expert_keys(b); granite_keys(b); }, set_orvik },
        { "chameleon", true, fo::fallback, [](builder & b) {
              rms_eps(b);
              b.flag(".swin_norm", false);
          }, set_chameleon },
    };
    return list;
}

const arch_profile & profile_of(const std::string & arch) {
    for (const arch_profile & p : profiles()) {
        if (arch == p.name) {
            return p;
        }
    }
    // Callers look up the profile first, so an unknown name is refused before anything is built.
    throw std::invalid_argument("arch fixture: unknown architecture '" + arch + "'");
}

} // namespace

// ---- fixture_model ----------------------------------------------------------------------

fixture_kv * fixture_model::find_kv(const std::string & key) {
    // Compares full names, with the architecture in front; the "." short form is known to the
    // builder alone. The pointer goes into the vector and is no longer valid once a key is added
    // or removed. Null means not found.
    for (fixture_kv & kv : this->kv) {
        if (kv.key == key) {
            return &kv;
        }
    }
    return nullptr;
}

const fixture_kv * fixture_model::find_kv(const std::string & key) const {
    // Dropping const is harmless, as the other overload only searches, and the result is const
    // again for the caller.
    return const_cast<fixture_model *>(this)->find_kv(key);
}

tensor_desc * fixture_model::find_tensor(const std::string & name) {
    // The builder uses this during construction to see whether a shared tensor is already stored.
    // As with find_kv, adding a tensor can make the pointer invalid.
    for (tensor_desc & t : tensors) {
        if (t.name == name) {
            return &t;
        }
    }
    return nullptr;
}

bool fixture_model::remove_kv(const std::string & key) {
    for (auto it = kv.begin(); it != kv.end(); ++it) {
        if (it->key == key) {
            // Returns straight after erasing, because the iterator is invalid from then on. Only
            // the first entry of that name goes, and false tells the caller there was none.
            kv.erase(it);
            return true;
        }
    }
    return false;
}

void fixture_model::set_kv(const std::string & key, uint32_t type, const bytes & value) {
    fixture_kv * p = find_kv(key);
    if (p == nullptr) {
        // A new key goes to the end and is marked optional. An existing one keeps its place and
        // its required flag, and only type and value are replaced.
        kv.push_back({ key, type, value, false });
        return;
    }
    p->type  = type;
    p->value = value;
}

void fixture_model::set_u32(const std::string & key, uint32_t v) {
    set_kv(key, VEXF_TYPE_UINT32, encoder().u32(v));
}

writer fixture_model::to_writer() const {
    writer w;
    // The padding is a separate member from the general.alignment key: changing the key through
    // set_u32 does not move the data, so a test can make the two disagree.
    w.padding(padding);
    for (const fixture_kv & p : kv) {
        // Values were encoded when they were put in, so type and bytes pass through unchanged and
        // any pair set with set_kv reaches the file.
        w.kv_raw(p.key, p.type, p.value);
    }
    for (const tensor_desc & t : tensors) {
        w.tensor(t);
    }
    return w;
}

// ---- the fixtures -----------------------------------------------------------------------

const std::vector<std::string> & arch_fixture_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const arch_profile & p : profiles()) {
            out.push_back(p.name);
        }
        return out;
    }();
    return names;
}

fixture_output arch_fixture_output(const std::string & arch_name) {
    return profile_of(arch_name).output;
}

const std::vector<std::string> & arch_fixture_tokens() {
    static const std::vector<std::string> tokens = [] {
        // an SPM vocabulary: unknown, BOS, EOS, the line-feed byte, then pieces
        std::vector<std::string> t = { "<unk>", "<s>", "</s>", "<0x0A>", "\xe2\x96\x81" };
        // 26 letters after the 5 tokens above, and one more piece below: 32 in all, the n_vocab of
        // dims. Adding or removing a token means changing that number too.
        for (char c = 'a'; c <= 'z'; c++) {
            t.push_back(std::string(1, c));
        }
        t.push_back("\xe2\x96\x81the");
        return t;
    }();
    return tokens;
}

fixture_model arch_fixture_model(const std::string & arch_name, const arch_fixture_options & opt) {
    const arch_profile & p = profile_of(arch_name);
    builder b(arch_name, opt);
    dims & d = b.d;

    const bool recurrent = arch_name == "mamba" || arch_name == "rwkv6";
    if (recurrent) {
        // No attention at all: with zero heads, every later step that divides by n_head or reports
        // head sizes has to be skipped, which the checks of recurrent below do.
        d.n_head = d.n_head_kv = 0;
        d.n_embd_head_k = d.n_embd_head_v = d.n_rot = 0;
        if (arch_name == "mamba") {
            // mamba has no feed-forward, and its length is written as 0; rwkv6 keeps 128 for its
            // channel mix.
            d.n_ff = 0;
        }
    } else {
        d.n_head_kv = p.gqa ? 2 : d.n_head;
        // Zero means the option was not given and the default of 16 stays.
        if (opt.head_dim_k != 0) {
            d.n_embd_head_k = opt.head_dim_k;
        }
        if (opt.head_dim_v != 0) {
            d.n_embd_head_v = opt.head_dim_v;
        }
        // The rotary size follows a changed head width. It is set before p.keys runs, so
        // latent_keys can still replace it.
        d.n_rot = d.n_embd_head_k;
    }

    // the architecture's own keys are made first, as they may change the sizes
    // the common keys are written from; they follow the common ones in the file
    p.keys(b);
    std::vector<fixture_kv> arch_keys = std::move(b.m.kv);
    // A moved-from vector is valid but its content is unspecified; clearing it makes sure the
    // common keys start from an empty list.
    b.m.kv.clear();

    b.str("general.architecture", arch_name);
    b.str("general.name", "fixture " + arch_name, false);
    if (opt.alignment != 0) {
        b.u32("general.alignment", opt.alignment, false);
        // The key tells a reader the alignment and the padding makes the writer keep to it, so
        // both are set from the one option.
        b.m.padding = opt.alignment;
    }

    b.u32(".vocab_size", d.n_vocab, false);
    b.u32(".context_length", d.n_ctx_train);
    b.u32(".embedding_length", d.n_embd);
    b.u32(".block_count", d.n_layer);
    if (arch_name == "openelm") {
        std::vector<int32_t> heads, kv_heads, ff;
        for (int i = 0; i < (int) d.n_layer; i++) {
            heads.push_back((int32_t) openelm_heads(i));
            kv_heads.push_back((int32_t) openelm_kv_heads(i));
            ff.push_back((int32_t) openelm_ff(i));
        }
        // For openelm these three keys are arrays with one entry per layer, { 128, 96 }, { 4, 2 }
        // and { 2, 1 } for 2 layers, where other architectures have one number.
        b.i32_arr(".feed_forward_length", ff);
        b.i32_arr(".attention.head_count", heads);
        b.i32_arr(".attention.head_count_kv", kv_heads);
    } else {
        b.u32(".feed_forward_length", d.n_ff);
        b.u32(".attention.head_count", d.n_head);
        if (!recurrent) {
            // without it every layer has as many KV heads as heads
            b.u32(".attention.head_count_kv", d.n_head_kv, d.n_head_kv != d.n_head);
        }
    }
    if (!recurrent) {
        // The width a reader can work out by itself, 64 / 4 = 16. A head length key is written
        // only when its option is given, and is required only when it says something else: a
        // head_dim_k of 32 makes it required, 16 leaves it optional.
        const int64_t head = d.n_embd / d.n_head;
        if (opt.head_dim_k != 0) {
            b.u32(".attention.key_length", d.n_embd_head_k, d.n_embd_head_k != head);
        }
        if (opt.head_dim_v != 0) {
            b.u32(".attention.value_length", d.n_embd_head_v, d.n_embd_head_v != head);
        }
        // Required only when the rotary size is not the head width: with latent attention it is 8
        // against 16, and elsewhere the two are equal.
        b.u32(".rope.dimension_count", d.n_rot, d.n_rot != d.n_embd_head_k);
    }
    for (fixture_kv & kv : arch_keys) {
        b.m.kv.push_back(std::move(kv));
    }

    // the vocabulary
    std::vector<std::string> tokens = arch_fixture_tokens();
    if (arch_name == "phi3") {
        // phi-3 vocabularies carry "<|endoftext|>", which the loader's phi-3 attribute fix-up names
        tokens.back() = "<|endoftext|>";
    }
    // Guards against editing the token list or n_vocab alone: the embedding shapes come from
    // n_vocab and the vocabulary from the list.
    if ((int64_t) tokens.size() != d.n_vocab) {
        throw std::logic_error("arch fixture: token list and n_vocab disagree");
    }
    b.str("tokenizer.vexo.model", "orvik");
    {
        encoder e;
        e.u32(VEXF_TYPE_STRING).u64(tokens.size());
        for (const std::string & t : tokens) {
            e.str(t);
        }
        b.put("tokenizer.vexo.tokens", VEXF_TYPE_ARRAY, e, true);
    }
    {
        encoder scores, types;
        scores.u32(VEXF_TYPE_FLOAT32).u64(tokens.size());
        types.u32(VEXF_TYPE_INT32).u64(tokens.size());
        for (size_t i = 0; i < tokens.size(); i++) {
            // Falls by one with each id, so an earlier piece always scores above a later one and
            // no two are equal.
            scores.f32(-(float) i);
            // container kinds: 1 normal, 2 unknown, 3 control, 6 byte
            const int32_t kind = i == 0 ? 2 : i <= 2 ? 3 : i == 3 ? 6 : 1;
            types.put(kind);
        }
        b.put("tokenizer.vexo.scores", VEXF_TYPE_ARRAY, scores, false);
        b.put("tokenizer.vexo.token_type", VEXF_TYPE_ARRAY, types, false);
    }

    // Comes last because the shapes need the final sizes, which the options and p.keys have
    // changed by now.
    p.tensors(b);
    // A member of a local object is not moved on return by itself; without std::move all tensor
    // data would be copied.
    return std::move(b.m);
}

bytes arch_fixture(const std::string & arch_name, const arch_fixture_options & opt) {
    return arch_fixture_model(arch_name, opt).to_bytes();
}

} // namespace vexf_test
