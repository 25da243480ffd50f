// The weight tensors of every architecture: which tensors each one reads, with
// their expected shapes (innermost dimension first), whether they may be absent,
// and the field of the model or of its layers that receives each. The requests go
// through the loader's create_tensor step, which looks the names up, checks the
// shapes and places the tensors; this file only decides what is asked for, in
// which order, and refuses hyper-parameters the sets cannot be built from.
#include "orvik-arch.h"
#include "orvik-hparams.h"
#include "orvik-impl.h"
#include "orvik-model-loader.h"
#include "orvik-model.h"

#include <cstdint>
#include <initializer_list>
#include <stdexcept>

namespace {

// Short names for the loader's request flags. They are combined with |, and a request made with
// flags 0 is for a required tensor that is asked for the first time.
constexpr int NOT_REQUIRED = orvik_model_loader::TENSOR_NOT_REQUIRED;
constexpr int DUPLICATED   = orvik_model_loader::TENSOR_DUPLICATED;

// The rope kinds carry no layer number in their names: layer 0 creates the one
// stored tensor and every later layer asks for it again as a duplicate.
int rope_flags(int i) {
    // Layer 0 asks with NOT_REQUIRED alone, layer 5 with both flags. The optional flag has to stay
    // on the later layers too, or a file without rope factors would pass layer 0 and be refused at
    // layer 1.
    return NOT_REQUIRED | (i > 0 ? DUPLICATED : 0);
}

// Everything one set needs: where the tensors go, how to request them, and the
// sizes their shapes are built from (all 64-bit, so products cannot wrap).
struct tensor_set {
    // These are references, not copies: the sets write the tensors straight into the caller's
    // model, and both the model and the callable must outlive this object.
    orvik_model &                  model;
    const orvik_create_tensor_fn & create_tensor;
    // The same record as model.hparams. The sets read through it what is not copied below: values
    // that change per layer and values only a few architectures use.
    const orvik_hparams &          hp;
    // Builds a tensor name for this architecture from the kind, the suffix and, for layer tensors,
    // the layer number.
    const LLM_TN                   tn;
    // Signed, so that the layer loops can compare it with their int index without mixing signed
    // and unsigned values.
    const int                      n_layer;

    int64_t n_embd;
    int64_t n_vocab;
    // The second dimension of the token-type embedding, which the bert and jina-bert-v2 sets
    // request.
    int64_t n_vocab_type;
    // Rope factor tensors hold one value per pair of rotary dimensions, so the sets that size them
    // by this field ask for n_rot / 2 values: 128 gives 64.
    int64_t n_rot;
    int64_t n_expert;
    // Not a dimension of any tensor. check_experts tests it, and the default expert width of
    // qwen2moe divides by the hyper-parameter it is copied from.
    int64_t n_expert_used;
    // The number of learned positions, used as the second dimension of the position embedding in
    // the sets that have one.
    int64_t n_ctx_train;
    // Head widths come from the hyper-parameters and are not derived as n_embd / n_head, so n_head
    // * n_embd_head_k may differ from n_embd. Sets that allow for this compute the query width
    // themselves.
    int64_t n_embd_head_k;
    int64_t n_embd_head_v;
    // layer-0 values, used for every layer unless a set reads them per layer
    int64_t n_head;
    // Smaller than n_head when several query heads share one key and value head, which is why key
    // and value widths are kept apart from n_embd.
    int64_t n_head_kv;
    int64_t n_ff;
    // 32-bit products, widened afterwards: the files were written with these widths
    int64_t n_embd_k_gqa;
    int64_t n_embd_v_gqa;
    // the fused query-key-value width: queries are n_embd wide, keys and values n_embd_v_gqa each
    int64_t qkv_width;

    // The parameters have the same names as the members and hide them in the initialisers, so
    // model.hparams is read from the argument. Members are initialised in the order they are
    // declared, whatever the order of this list; none of these initialisers depends on another
    // member.
    tensor_set(orvik_model & model, const orvik_create_tensor_fn & create_tensor)
        : model(model),
          create_tensor(create_tensor),
          hp(model.hparams),
          tn(model.arch),
          n_layer((int) model.hparams.n_layer) {
        // From here on the sizes are snapshots. A later change to the hyper-parameters would show
        // through hp but not in these fields, so the object must be built after the
        // hyper-parameters are final.
        n_embd        = hp.n_embd;
        n_vocab       = hp.n_vocab;
        n_vocab_type  = hp.n_vocab_type;
        n_rot         = hp.n_rot;
        n_expert      = hp.n_expert;
        n_expert_used = hp.n_expert_used;
        n_ctx_train   = hp.n_ctx_train;
        n_embd_head_k = hp.n_embd_head_k;
        n_embd_head_v = hp.n_embd_head_v;
        // the hyper-parameter step refuses a model without layers; the guard keeps
        // the per-layer accessors (fatal past n_layer) out of reach all the same
        const bool has_layer = hp.n_layer > 0;
        // Layer 0 stands for the whole model here. A set whose head counts or feed-forward length
        // vary must call the accessors with its own layer index, as the openelm set does.
        n_head       = has_layer ? hp.n_head(0) : 0;
        n_head_kv    = has_layer ? hp.n_head_kv(0) : 0;
        n_ff         = has_layer ? hp.n_ff(0) : 0;
        n_embd_k_gqa = has_layer ? hp.n_embd_k_gqa(0) : 0;
        n_embd_v_gqa = has_layer ? hp.n_embd_v_gqa(0) : 0;
        // With n_embd 4096 and 32 key-value heads of 128, n_embd_v_gqa is 4096 and the width is
        // 12288. With a single key-value head it is 4096 + 2 * 128 = 4352. Taking n_embd_v_gqa for
        // the keys as well assumes that keys and values are equally wide.
        qkv_width    = n_embd + 2 * n_embd_v_gqa;
    }

    // A global tensor (no layer index).
    vexo_tensor * global(llm_tensor kind, const char * suffix, std::initializer_list<int64_t> ne, int flags = 0) const {
        // The name is built first and passed on with the shape and flags. With the default flags
        // of 0 the tensor is required, so a caller that can do without it has to pass NOT_REQUIRED
        // and cope with a null result.
        return create_tensor(tn(kind, suffix), ne, flags);
    }

    // A tensor of layer i.
    vexo_tensor * layer(llm_tensor kind, const char * suffix, int i, std::initializer_list<int64_t> ne, int flags = 0) const {
        return create_tensor(tn(kind, suffix, i), ne, flags);
    }
};

// ---- shared helpers ---------------------------------------------------------------------

// The output projection when the file may omit it: the token embedding stands in.
void output_fallback(const tensor_set & s) {
    // NOT_REQUIRED turns an absent tensor into a null pointer, which the next test relies on to
    // choose the fallback.
    s.model.output = s.global(LLM_TENSOR_OUTPUT, "weight", { s.n_embd, s.n_vocab }, NOT_REQUIRED);
    if (s.model.output == nullptr) {
        // The embedding is requested a second time under its own name, hence DUPLICATED. The
        // callers have already asked for it as tok_embd, and that order must be kept so that this
        // request is the repeated one. It is not optional, so the output cannot end up null
        // through this path.
        s.model.output = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab }, DUPLICATED);
    }
}

// The output projection of models that always share it with the token embedding.
void output_tied(const tensor_set & s) {
    // The file's output tensor is not looked for at all. As in output_fallback, tok_embd has to be
    // requested before this call.
    s.model.output = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab }, DUPLICATED);
}

// An output projection of its own, required.
void output_plain(const tensor_set & s) {
    s.model.output = s.global(LLM_TENSOR_OUTPUT, "weight", { s.n_embd, s.n_vocab });
}

// The stacked experts of a mixture-of-experts layer, w wide.
void experts(const tensor_set & s, orvik_layer & layer, int i, int64_t w, int gate_flags = 0) {
    // One tensor holds the matrices of all experts, with the expert index as the outermost
    // dimension: n_embd 4096, w 14336 and 8 experts give { 4096, 14336, 8 }. The flags apply to
    // the gate alone, so the caller must accept a null gate when it passes NOT_REQUIRED.
    layer.ffn_gate_exps = s.layer(LLM_TENSOR_FFN_GATE_EXPS, "weight", i, { s.n_embd, w, s.n_expert }, gate_flags);
    // Down swaps the first two dimensions because it maps from the expert width back to n_embd;
    // the expert count stays last.
    layer.ffn_down_exps = s.layer(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i, { w, s.n_embd, s.n_expert });
    layer.ffn_up_exps   = s.layer(LLM_TENSOR_FFN_UP_EXPS, "weight", i, { s.n_embd, w, s.n_expert });
}

// The expert-count checks that run after a layer's router. Both messages carry
// the architecture's tag where it has one ("" for the generic texts).
void check_experts(const tensor_set & s, const char * tag) {
    // A mixture-of-experts model without experts would ask for tensors with an outer dimension of
    // 0, so it is refused before the stacked experts are requested. With the tag " for QWEN2MOE"
    // the text reads "n_expert must be > 0 for QWEN2MOE".
    if (s.n_expert == 0) {
        throw std::runtime_error(format("n_expert must be > 0%s", tag));
    }
    // Tested after n_expert, so a model with both counts at 0 reports the missing experts. The
    // qwen2moe set also depends on this test for its division.
    if (s.n_expert_used == 0) {
        throw std::runtime_error(format("n_expert_used must be > 0%s", tag));
    }
}

// Separate query, key and value projections of the common shape (queries n_embd wide).
void attn_qkv_separate(const tensor_set & s, orvik_layer & layer, int i) {
    layer.wq = s.layer(LLM_TENSOR_ATTN_Q, "weight", i, { s.n_embd, s.n_embd });
    // The key projection takes the value width, so this helper fits models whose keys and values
    // are equally wide. Sets that allow the two to differ request their own projections with
    // n_embd_k_gqa.
    layer.wk = s.layer(LLM_TENSOR_ATTN_K, "weight", i, { s.n_embd, s.n_embd_v_gqa });
    layer.wv = s.layer(LLM_TENSOR_ATTN_V, "weight", i, { s.n_embd, s.n_embd_v_gqa });
    layer.wo = s.layer(LLM_TENSOR_ATTN_OUT, "weight", i, { s.n_embd, s.n_embd });
}

// Query, key and value biases; the key bias has the key width.
void attn_qkv_biases(const tensor_set & s, orvik_layer & layer, int i, int flags) {
    // A bias has one value per output of its projection, so its length is the second dimension of
    // the weight. The caller's flags decide for all three at once whether the file may leave them
    // out.
    layer.bq = s.layer(LLM_TENSOR_ATTN_Q, "bias", i, { s.n_embd }, flags);
    layer.bk = s.layer(LLM_TENSOR_ATTN_K, "bias", i, { s.n_embd_k_gqa }, flags);
    layer.bv = s.layer(LLM_TENSOR_ATTN_V, "bias", i, { s.n_embd_v_gqa }, flags);
}

// The gated feed-forward in the order gate, down, up.
void ffn_gate_down_up(const tensor_set & s, orvik_layer & layer, int i, int64_t n_ff) {
    // The width is a parameter because it is not s.n_ff for every caller: qwen passes half of it,
    // arctic passes n_embd, and openelm passes the value of the current layer.
    layer.ffn_gate = s.layer(LLM_TENSOR_FFN_GATE, "weight", i, { s.n_embd, n_ff });
    layer.ffn_down = s.layer(LLM_TENSOR_FFN_DOWN, "weight", i, { n_ff, s.n_embd });
    layer.ffn_up   = s.layer(LLM_TENSOR_FFN_UP, "weight", i, { s.n_embd, n_ff });
}

// ---- decoder-only, separate Q, K and V ----------------------------------------------------

// orvik and the architectures built like it (refact, minicpm, granite, granitemoe):
// dense or mixture-of-experts feed-forward by the expert count, rope factors by
// the scaling type. Kinds an architecture's name table lacks get a name no file
// holds, so they are null when optional and a missing tensor when required.
void create_orvik_set(const tensor_set & s) {
    orvik_model & model = s.model;

    // Shapes put the input side first, so the embedding has n_embd values for each of n_vocab
    // tokens. It must come before output_fallback, which may request it again as a duplicate.
    model.tok_embd    = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.output_norm = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });
    output_fallback(s);

    // The total query width. With 16 heads of 256 it is 4096 even when n_embd is 3072, so the
    // query and output projections below are not forced to be square.
    const int64_t n_q = s.n_head * s.n_embd_head_k;

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        layer.attn_norm = s.layer(LLM_TENSOR_ATTN_NORM, "weight", i, { s.n_embd });

        layer.wq = s.layer(LLM_TENSOR_ATTN_Q, "weight", i, { s.n_embd, n_q });
        layer.wk = s.layer(LLM_TENSOR_ATTN_K, "weight", i, { s.n_embd, s.n_embd_k_gqa });
        layer.wv = s.layer(LLM_TENSOR_ATTN_V, "weight", i, { s.n_embd, s.n_embd_v_gqa });
        // The output projection mirrors the query: it takes n_q values and returns to n_embd.
        // Using n_embd for both sides would reject models whose heads do not add up to n_embd.
        layer.wo = s.layer(LLM_TENSOR_ATTN_OUT, "weight", i, { n_q, s.n_embd });

        // These biases and the one below may be absent, and the fields are then null. One set can
        // thus serve architectures with and without attention biases.
        attn_qkv_biases(s, layer, i, NOT_REQUIRED);
        layer.bo = s.layer(LLM_TENSOR_ATTN_OUT, "bias", i, { s.n_embd }, NOT_REQUIRED);

        layer.ffn_norm = s.layer(LLM_TENSOR_FFN_NORM, "weight", i, { s.n_embd });

        // Only one family of rope tensors is asked for: the long and short factors under this
        // scaling type, the plain frequencies otherwise. The fields of the other family are left
        // untouched.
        if (s.hp.rope_scaling_type_train == ORVIK_ROPE_SCALING_TYPE_LONGROPE) {
            layer.rope_long  = s.layer(LLM_TENSOR_ROPE_FACTORS_LONG, "weight", i, { s.n_rot / 2 }, rope_flags(i));
            layer.rope_short = s.layer(LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", i, { s.n_rot / 2 }, rope_flags(i));
        } else {
            layer.rope_freqs = s.layer(LLM_TENSOR_ROPE_FREQS, "weight", i, { s.n_rot / 2 }, rope_flags(i));
        }

        // The expert count alone chooses the kind of feed-forward, and it does so for every layer
        // alike. With 0 experts the dense matrices are required; with more, the router and the
        // stacked experts take their place.
        if (s.n_expert == 0) {
            ffn_gate_down_up(s, layer, i, s.n_ff);

            // Gate and up produce n_ff values and down produces n_embd, which gives the lengths of
            // the three optional biases.
            layer.ffn_gate_b = s.layer(LLM_TENSOR_FFN_GATE, "bias", i, { s.n_ff }, NOT_REQUIRED);
            layer.ffn_down_b = s.layer(LLM_TENSOR_FFN_DOWN, "bias", i, { s.n_embd }, NOT_REQUIRED);
            layer.ffn_up_b   = s.layer(LLM_TENSOR_FFN_UP, "bias", i, { s.n_ff }, NOT_REQUIRED);
        } else {
            // The router gives one score per expert for each token, so its output side is
            // n_expert.
            layer.ffn_gate_inp = s.layer(LLM_TENSOR_FFN_GATE_INP, "weight", i, { s.n_embd, s.n_expert });
            // Each expert is as wide as the model's feed-forward length. A missing gate is
            // accepted, but down and up must be present.
            experts(s, layer, i, s.n_ff, NOT_REQUIRED);
        }
    }
}

// The query, key and value biases are part of this layout and therefore required, unlike in
// create_orvik_set. The output projection has no bias, and no rope factors are requested.
void create_qwen2_set(const tensor_set & s) {
    orvik_model & model = s.model;

    model.tok_embd    = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.output_norm = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });
    output_fallback(s);

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        layer.attn_norm = s.layer(LLM_TENSOR_ATTN_NORM, "weight", i, { s.n_embd });
        attn_qkv_separate(s, layer, i);
        attn_qkv_biases(s, layer, i, 0);

        layer.ffn_norm = s.layer(LLM_TENSOR_FFN_NORM, "weight", i, { s.n_embd });
        ffn_gate_down_up(s, layer, i, s.n_ff);
    }
}

// baichuan, internlm2 and xverse; plamo drops the feed-forward norm and orion
// adds a bias to every norm.
void create_basic_set(const tensor_set & s) {
    orvik_model & model = s.model;
    // Both flags are fixed for the whole model, so each layer gets the same fields. For plamo,
    // ffn_norm is never assigned here, and code that uses the layers must not expect it.
    const bool    plamo = model.arch == LLM_ARCH_PLAMO;
    const bool    orion = model.arch == LLM_ARCH_ORION;

    model.tok_embd    = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.output_norm = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });
    if (orion) {
        // The norm biases are requested without NOT_REQUIRED, so an orion file that lacks one is
        // refused. For the other architectures of this set they are not requested.
        model.output_norm_b = s.global(LLM_TENSOR_OUTPUT_NORM, "bias", { s.n_embd });
    }
    // There is no fallback to the token embedding here: a file without its own output tensor does
    // not load.
    output_plain(s);

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        layer.attn_norm = s.layer(LLM_TENSOR_ATTN_NORM, "weight", i, { s.n_embd });
        if (orion) {
            layer.attn_norm_b = s.layer(LLM_TENSOR_ATTN_NORM, "bias", i, { s.n_embd });
        }
        attn_qkv_separate(s, layer, i);

        if (!plamo) {
            layer.ffn_norm = s.layer(LLM_TENSOR_FFN_NORM, "weight", i, { s.n_embd });
            if (orion) {
                layer.ffn_norm_b = s.layer(LLM_TENSOR_FFN_NORM, "bias", i, { s.n_embd });
            }
        }
        ffn_gate_down_up(s, layer, i, s.n_ff);
    }
}

// Close to create_orvik_set, but dense only, without biases, with a required output tensor, and
// with plain rope frequencies whatever the scaling type is.
void create_exaone_set(const tensor_set & s) {
    orvik_model & model = s.model;

    model.tok_embd    = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.output_norm = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });
    output_plain(s);

    // The heads may add up to more or less than n_embd, so the query and output projections use
    // this product: 32 heads of 128 give 4096.
    const int64_t n_q = s.n_head * s.n_embd_head_k;

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        layer.attn_norm = s.layer(LLM_TENSOR_ATTN_NORM, "weight", i, { s.n_embd });
        layer.wq        = s.layer(LLM_TENSOR_ATTN_Q, "weight", i, { s.n_embd, n_q });
        layer.wk        = s.layer(LLM_TENSOR_ATTN_K, "weight", i, { s.n_embd, s.n_embd_k_gqa });
        layer.wv        = s.layer(LLM_TENSOR_ATTN_V, "weight", i, { s.n_embd, s.n_embd_v_gqa });
        layer.wo        = s.layer(LLM_TENSOR_ATTN_OUT, "weight", i, { n_q, s.n_embd });

        layer.ffn_norm   = s.layer(LLM_TENSOR_FFN_NORM, "weight", i, { s.n_embd });
        // Requested in every layer although the file stores it once; rope_flags marks each request
        // after layer 0 as a duplicate.
        layer.rope_freqs = s.layer(LLM_TENSOR_ROPE_FREQS, "weight", i, { s.n_rot / 2 }, rope_flags(i));
        ffn_gate_down_up(s, layer, i, s.n_ff);
    }
}

// gemma, and gemma2 with norms after the attention and the feed-forward.
void create_gemma_set(const tensor_set & s) {
    orvik_model & model  = s.model;
    const bool    gemma2 = model.arch == LLM_ARCH_GEMMA2;

    model.tok_embd    = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.output_norm = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });
    // The output field receives the token embedding again, so a separate output tensor is never
    // looked for in these files.
    output_tied(s);

    // Here the head width is often not n_embd / n_head. With n_embd 3072, 16 heads and a head
    // width of 256, queries are 4096 wide while the model stays at 3072.
    const int64_t n_q = s.n_head * s.n_embd_head_k;

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        layer.attn_norm = s.layer(LLM_TENSOR_ATTN_NORM, "weight", i, { s.n_embd });
        layer.wq        = s.layer(LLM_TENSOR_ATTN_Q, "weight", i, { s.n_embd, n_q });
        layer.wk        = s.layer(LLM_TENSOR_ATTN_K, "weight", i, { s.n_embd, s.n_embd_k_gqa });
        layer.wv        = s.layer(LLM_TENSOR_ATTN_V, "weight", i, { s.n_embd, s.n_embd_v_gqa });
        layer.wo        = s.layer(LLM_TENSOR_ATTN_OUT, "weight", i, { n_q, s.n_embd });
        // The two post-norms are required for gemma2 and are not requested for gemma.
        if (gemma2) {
            layer.attn_post_norm = s.layer(LLM_TENSOR_ATTN_POST_NORM, "weight", i, { s.n_embd });
        }

        layer.ffn_norm = s.layer(LLM_TENSOR_FFN_NORM, "weight", i, { s.n_embd });
        // Requested as gate, up, down, whereas ffn_gate_down_up goes gate, down, up. Switching to
        // the helper would keep the shapes but change the order of the requests.
        layer.ffn_gate = s.layer(LLM_TENSOR_FFN_GATE, "weight", i, { s.n_embd, s.n_ff });
        layer.ffn_up   = s.layer(LLM_TENSOR_FFN_UP, "weight", i, { s.n_embd, s.n_ff });
        layer.ffn_down = s.layer(LLM_TENSOR_FFN_DOWN, "weight", i, { s.n_ff, s.n_embd });
        if (gemma2) {
            layer.ffn_post_norm = s.layer(LLM_TENSOR_FFN_POST_NORM, "weight", i, { s.n_embd });
        }
    }
}

// olmo has no norm tensors at all (its norms carry no weights).
void create_olmo_set(const tensor_set & s) {
    orvik_model & model = s.model;

    model.tok_embd = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    // No output_norm is requested before this, so that field is not assigned for olmo.
    output_fallback(s);

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        attn_qkv_separate(s, layer, i);
        ffn_gate_down_up(s, layer, i, s.n_ff);
    }
}

// olmo2 normalises after the attention and the feed-forward, with q and k norms.
void create_olmo2_set(const tensor_set & s) {
    orvik_model & model = s.model;

    model.tok_embd    = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.output_norm = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });
    output_plain(s);

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        // No attn_norm or ffn_norm is requested for this architecture. The post-norms below are
        // the norms around the two blocks, so the usual fields stay unassigned.
        attn_qkv_separate(s, layer, i);
        // These norms span the whole n_embd width instead of one head. The key norm has the same
        // length, so it fits only keys that are n_embd wide, that is, without shared key-value
        // heads.
        layer.attn_q_norm    = s.layer(LLM_TENSOR_ATTN_Q_NORM, "weight", i, { s.n_embd });
        layer.attn_k_norm    = s.layer(LLM_TENSOR_ATTN_K_NORM, "weight", i, { s.n_embd });
        layer.attn_post_norm = s.layer(LLM_TENSOR_ATTN_POST_NORM, "weight", i, { s.n_embd });

        layer.ffn_gate      = s.layer(LLM_TENSOR_FFN_GATE, "weight", i, { s.n_embd, s.n_ff });
        layer.ffn_up        = s.layer(LLM_TENSOR_FFN_UP, "weight", i, { s.n_embd, s.n_ff });
        layer.ffn_down      = s.layer(LLM_TENSOR_FFN_DOWN, "weight", i, { s.n_ff, s.n_embd });
        layer.ffn_post_norm = s.layer(LLM_TENSOR_FFN_POST_NORM, "weight", i, { s.n_embd });
    }
}

// command-r: the largest models (64 layers and more) add per-head q and k norms.
void create_command_r_set(const tensor_set & s) {
    orvik_model & model = s.model;

    model.tok_embd    = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.output_norm = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });
    output_tied(s);

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        layer.attn_norm = s.layer(LLM_TENSOR_ATTN_NORM, "weight", i, { s.n_embd });
        // The layer count of the whole model is tested, not the index i, so either every layer
        // gets the two norms or none does. A model with 40 layers asks for none.
        if (s.n_layer >= 64) {
            layer.attn_q_norm = s.layer(LLM_TENSOR_ATTN_Q_NORM, "weight", i, { s.n_embd_head_k, s.n_head });
            // One row per head: with a head width of 128 and 96 heads the query norm is { 128, 96
            // }. The key norm uses the number of key-value heads, which may be smaller.
            layer.attn_k_norm = s.layer(LLM_TENSOR_ATTN_K_NORM, "weight", i, { s.n_embd_head_k, s.n_head_kv });
        }
        // No ffn_norm is requested in this set, so attn_norm is the only norm of a layer besides
        // the query and key norms.
        attn_qkv_separate(s, layer, i);
        ffn_gate_down_up(s, layer, i, s.n_ff);
    }
}

// Here the per-head query and key norms are a fixed part of the layout and do not depend on the
// number of layers, as they do for command-r.
void create_chameleon_set(const tensor_set & s) {
    orvik_model & model = s.model;

    model.tok_embd    = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.output_norm = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });
    output_fallback(s);

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        layer.attn_norm     = s.layer(LLM_TENSOR_ATTN_NORM, "weight", i, { s.n_embd });
        layer.attn_q_norm   = s.layer(LLM_TENSOR_ATTN_Q_NORM, "weight", i, { s.n_embd_head_k, s.n_head });
        layer.attn_k_norm   = s.layer(LLM_TENSOR_ATTN_K_NORM, "weight", i, { s.n_embd_head_k, s.n_head_kv });
        // The norm weights above are required, but their biases may be missing. Code that applies
        // the norms has to handle a null bias.
        layer.attn_q_norm_b = s.layer(LLM_TENSOR_ATTN_Q_NORM, "bias", i, { s.n_embd_head_k, s.n_head }, NOT_REQUIRED);
        layer.attn_k_norm_b = s.layer(LLM_TENSOR_ATTN_K_NORM, "bias", i, { s.n_embd_head_k, s.n_head_kv }, NOT_REQUIRED);
        attn_qkv_separate(s, layer, i);

        layer.ffn_norm = s.layer(LLM_TENSOR_FFN_NORM, "weight", i, { s.n_embd });
        ffn_gate_down_up(s, layer, i, s.n_ff);
    }
}

// Norms with biases around bias-free feed-forward matrices. Most of what differs between model
// generations is optional here, so null fields tell the later code which variant was loaded.
void create_stablelm_set(const tensor_set & s) {
    orvik_model & model = s.model;

    model.tok_embd      = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.output_norm_b = s.global(LLM_TENSOR_OUTPUT_NORM, "bias", { s.n_embd });
    model.output_norm   = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });
    output_plain(s);

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        layer.attn_norm   = s.layer(LLM_TENSOR_ATTN_NORM, "weight", i, { s.n_embd });
        layer.attn_norm_b = s.layer(LLM_TENSOR_ATTN_NORM, "bias", i, { s.n_embd });
        attn_qkv_separate(s, layer, i);
        attn_qkv_biases(s, layer, i, NOT_REQUIRED);

        // per-head q and k norms of the newer models
        layer.attn_q_norm = s.layer(LLM_TENSOR_ATTN_Q_NORM, "weight", i, { s.n_embd_head_k, s.n_head }, NOT_REQUIRED);
        // The key norm has a row for each key-value head and the query norm one for each query
        // head. The two are looked up independently, each giving null when absent.
        layer.attn_k_norm = s.layer(LLM_TENSOR_ATTN_K_NORM, "weight", i, { s.n_embd_head_k, s.n_head_kv }, NOT_REQUIRED);

        // absent in the models that run attention and feed-forward in parallel
        layer.ffn_norm   = s.layer(LLM_TENSOR_FFN_NORM, "weight", i, { s.n_embd }, NOT_REQUIRED);
        // With the weight above also absent, both fields are null and the layer has no
        // feed-forward norm of its own.
        layer.ffn_norm_b = s.layer(LLM_TENSOR_FFN_NORM, "bias", i, { s.n_embd }, NOT_REQUIRED);

        ffn_gate_down_up(s, layer, i, s.n_ff);
    }
}

// nemotron (optional biases) and starcoder2 (required biases): layer norms with
// biases and an ungated feed-forward.
void create_nemotron_starcoder2_set(const tensor_set & s) {
    orvik_model & model      = s.model;
    const bool    starcoder2 = model.arch == LLM_ARCH_STARCODER2;
    // The flags cover the biases of the attention and feed-forward matrices. The norm biases are
    // outside them and are required for both architectures.
    const int     bias_flags = starcoder2 ? 0 : NOT_REQUIRED;

    model.tok_embd      = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.output_norm   = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });
    model.output_norm_b = s.global(LLM_TENSOR_OUTPUT_NORM, "bias", { s.n_embd });
    // starcoder2 may share its output with the token embedding; nemotron must bring its own output
    // tensor.
    if (starcoder2) {
        output_fallback(s);
    } else {
        output_plain(s);
    }

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        layer.attn_norm   = s.layer(LLM_TENSOR_ATTN_NORM, "weight", i, { s.n_embd });
        layer.attn_norm_b = s.layer(LLM_TENSOR_ATTN_NORM, "bias", i, { s.n_embd });
        attn_qkv_separate(s, layer, i);
        attn_qkv_biases(s, layer, i, bias_flags);
        layer.bo = s.layer(LLM_TENSOR_ATTN_OUT, "bias", i, { s.n_embd }, bias_flags);

        layer.ffn_norm   = s.layer(LLM_TENSOR_FFN_NORM, "weight", i, { s.n_embd });
        layer.ffn_norm_b = s.layer(LLM_TENSOR_FFN_NORM, "bias", i, { s.n_embd });

        // Only down and up are requested. Without a gate tensor, ffn_gate is not assigned by this
        // set.
        layer.ffn_down   = s.layer(LLM_TENSOR_FFN_DOWN, "weight", i, { s.n_ff, s.n_embd });
        layer.ffn_up     = s.layer(LLM_TENSOR_FFN_UP, "weight", i, { s.n_embd, s.n_ff });
        layer.ffn_down_b = s.layer(LLM_TENSOR_FFN_DOWN, "bias", i, { s.n_embd }, bias_flags);
        layer.ffn_up_b   = s.layer(LLM_TENSOR_FFN_UP, "bias", i, { s.n_ff }, bias_flags);
    }
}

// bitnet: ternary weights, each with an optional one-value scale; sub-norms
// inside the attention and the feed-forward. The output is computed from the
// token embedding by the graph, so no output tensor is requested.
void create_bitnet_set(const tensor_set & s) {
    orvik_model & model = s.model;

    model.tok_embd    = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.output_norm = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        layer.attn_norm     = s.layer(LLM_TENSOR_ATTN_NORM, "weight", i, { s.n_embd });
        // Normalises a vector n_embd wide inside the attention. It is required, unlike the scales,
        // so a file without the sub-norms is refused.
        layer.attn_sub_norm = s.layer(LLM_TENSOR_ATTN_SUB_NORM, "weight", i, { s.n_embd });

        layer.wq       = s.layer(LLM_TENSOR_ATTN_Q, "weight", i, { s.n_embd, s.n_embd });
        // A scale is a single number for the whole matrix, stored beside it under the suffix
        // "scale". It is null when the file has none, and the weight is then the only tensor of
        // the pair.
        layer.wq_scale = s.layer(LLM_TENSOR_ATTN_Q, "scale", i, { 1 }, NOT_REQUIRED);
        layer.wk       = s.layer(LLM_TENSOR_ATTN_K, "weight", i, { s.n_embd, s.n_embd_v_gqa });
        layer.wk_scale = s.layer(LLM_TENSOR_ATTN_K, "scale", i, { 1 }, NOT_REQUIRED);
        layer.wv       = s.layer(LLM_TENSOR_ATTN_V, "weight", i, { s.n_embd, s.n_embd_v_gqa });
        layer.wv_scale = s.layer(LLM_TENSOR_ATTN_V, "scale", i, { 1 }, NOT_REQUIRED);
        layer.wo       = s.layer(LLM_TENSOR_ATTN_OUT, "weight", i, { s.n_embd, s.n_embd });
        layer.wo_scale = s.layer(LLM_TENSOR_ATTN_OUT, "scale", i, { 1 }, NOT_REQUIRED);

        layer.ffn_norm     = s.layer(LLM_TENSOR_FFN_NORM, "weight", i, { s.n_embd });
        // This norm is n_ff wide, not n_embd wide, so it belongs between the widening matrices and
        // the down projection.
        layer.ffn_sub_norm = s.layer(LLM_TENSOR_FFN_SUB_NORM, "weight", i, { s.n_ff });

        layer.ffn_gate       = s.layer(LLM_TENSOR_FFN_GATE, "weight", i, { s.n_embd, s.n_ff });
        layer.ffn_gate_scale = s.layer(LLM_TENSOR_FFN_GATE, "scale", i, { 1 }, NOT_REQUIRED);
        layer.ffn_down       = s.layer(LLM_TENSOR_FFN_DOWN, "weight", i, { s.n_ff, s.n_embd });
        layer.ffn_down_scale = s.layer(LLM_TENSOR_FFN_DOWN, "scale", i, { 1 }, NOT_REQUIRED);
        layer.ffn_up         = s.layer(LLM_TENSOR_FFN_UP, "weight", i, { s.n_embd, s.n_ff });
        layer.ffn_up_scale   = s.layer(LLM_TENSOR_FFN_UP, "scale", i, { 1 }, NOT_REQUIRED);
    }
}

// ---- decoder-only, fused QKV ---------------------------------------------------------------

// The gpt-2 family: layer norms with biases around a fused attention and an
// ungated feed-forward. The variants differ in the positional embedding, an
// embedding norm, the output pattern, a gate, and in mpt's optional biases.
void create_gpt2_family_set(const tensor_set & s) {
    orvik_model & model = s.model;
    const llm_arch arch = model.arch;

    // The variants are described by flags once, so that the requests below form one sequence.
    // gpt-neox and codeshell match none of the tests and get the plain form: no position
    // embedding, no embedding norm, no gate and a required output.
    const bool pos_embd = arch == LLM_ARCH_GPT2 || arch == LLM_ARCH_STARCODER || arch == LLM_ARCH_MPT;
    const bool tok_norm = arch == LLM_ARCH_BLOOM;
    const bool gate     = arch == LLM_ARCH_JAIS;
    const bool fallback = arch == LLM_ARCH_STARCODER || arch == LLM_ARCH_MPT;
    const bool mpt      = arch == LLM_ARCH_MPT;
    // mpt files may leave out the positional embedding and every bias
    const int  opt      = mpt ? NOT_REQUIRED : 0;

    model.tok_embd = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    if (pos_embd) {
        // One learned vector per position: n_embd 768 and a training context of 1024 give { 768,
        // 1024 }. The field is not assigned for the variants without learned positions.
        model.pos_embd = s.global(LLM_TENSOR_POS_EMBD, "weight", { s.n_embd, s.n_ctx_train }, opt);
    }
    if (tok_norm) {
        model.tok_norm   = s.global(LLM_TENSOR_TOKEN_EMBD_NORM, "weight", { s.n_embd });
        model.tok_norm_b = s.global(LLM_TENSOR_TOKEN_EMBD_NORM, "bias", { s.n_embd });
    }
    model.output_norm   = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });
    model.output_norm_b = s.global(LLM_TENSOR_OUTPUT_NORM, "bias", { s.n_embd }, opt);
    // starcoder and mpt may leave the output tensor out and share the embedding. For the other
    // five a missing output stops the load.
    if (fallback) {
        output_fallback(s);
    } else {
        output_plain(s);
    }

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        layer.attn_norm   = s.layer(LLM_TENSOR_ATTN_NORM, "weight", i, { s.n_embd });
        layer.attn_norm_b = s.layer(LLM_TENSOR_ATTN_NORM, "bias", i, { s.n_embd }, opt);

        // A single matrix makes queries, keys and values side by side. With n_embd and
        // n_embd_v_gqa both 768 it is { 768, 2304 }; its bias has 2304 values.
        layer.wqkv = s.layer(LLM_TENSOR_ATTN_QKV, "weight", i, { s.n_embd, s.qkv_width });
        layer.bqkv = s.layer(LLM_TENSOR_ATTN_QKV, "bias", i, { s.qkv_width }, opt);
        layer.wo   = s.layer(LLM_TENSOR_ATTN_OUT, "weight", i, { s.n_embd, s.n_embd });
        layer.bo   = s.layer(LLM_TENSOR_ATTN_OUT, "bias", i, { s.n_embd }, opt);

        layer.ffn_norm   = s.layer(LLM_TENSOR_FFN_NORM, "weight", i, { s.n_embd });
        layer.ffn_norm_b = s.layer(LLM_TENSOR_FFN_NORM, "bias", i, { s.n_embd }, opt);

        layer.ffn_down   = s.layer(LLM_TENSOR_FFN_DOWN, "weight", i, { s.n_ff, s.n_embd });
        layer.ffn_down_b = s.layer(LLM_TENSOR_FFN_DOWN, "bias", i, { s.n_embd }, opt);
        // Of this family only jais has a gated feed-forward. Both its gate weight and gate bias
        // are required.
        if (gate) {
            layer.ffn_gate   = s.layer(LLM_TENSOR_FFN_GATE, "weight", i, { s.n_embd, s.n_ff });
            layer.ffn_gate_b = s.layer(LLM_TENSOR_FFN_GATE, "bias", i, { s.n_ff });
        }
        layer.ffn_up   = s.layer(LLM_TENSOR_FFN_UP, "weight", i, { s.n_embd, s.n_ff });
        layer.ffn_up_b = s.layer(LLM_TENSOR_FFN_UP, "bias", i, { s.n_ff }, opt);

        if (mpt) {
            // q and k norms and activation scales of some mpt variants
            layer.attn_q_norm   = s.layer(LLM_TENSOR_ATTN_Q_NORM, "weight", i, { s.n_embd }, NOT_REQUIRED);
            // The norms span all heads at once, n_embd values, where other sets use one row per
            // head. Each of the four tensors may be missing independently of the others.
            layer.attn_q_norm_b = s.layer(LLM_TENSOR_ATTN_Q_NORM, "bias", i, { s.n_embd }, NOT_REQUIRED);
            layer.attn_k_norm   = s.layer(LLM_TENSOR_ATTN_K_NORM, "weight", i, { s.n_embd }, NOT_REQUIRED);
            layer.attn_k_norm_b = s.layer(LLM_TENSOR_ATTN_K_NORM, "bias", i, { s.n_embd }, NOT_REQUIRED);
            // One scale for each of the n_ff intermediate values, stored under the suffix
            // "scales".
            layer.ffn_act       = s.layer(LLM_TENSOR_FFN_ACT, "scales", i, { s.n_ff }, NOT_REQUIRED);
        }
    }
}

// Biases exist for the norms only. No ffn_norm is requested, so a layer has attn_norm and, where
// the file holds it, attn_norm_2.
void create_falcon_set(const tensor_set & s) {
    orvik_model & model = s.model;

    model.tok_embd      = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.output_norm   = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });
    model.output_norm_b = s.global(LLM_TENSOR_OUTPUT_NORM, "bias", { s.n_embd });
    output_fallback(s);

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        layer.attn_norm   = s.layer(LLM_TENSOR_ATTN_NORM, "weight", i, { s.n_embd });
        layer.attn_norm_b = s.layer(LLM_TENSOR_ATTN_NORM, "bias", i, { s.n_embd });
        // the second norm of the larger models
        layer.attn_norm_2   = s.layer(LLM_TENSOR_ATTN_NORM_2, "weight", i, { s.n_embd }, NOT_REQUIRED);
        layer.attn_norm_2_b = s.layer(LLM_TENSOR_ATTN_NORM_2, "bias", i, { s.n_embd }, NOT_REQUIRED);

        // With shared key-value heads the fused width is well under three times n_embd: n_embd
        // 4544 and a value width of 64 give 4544 + 128 = 4672.
        layer.wqkv = s.layer(LLM_TENSOR_ATTN_QKV, "weight", i, { s.n_embd, s.qkv_width });
        layer.wo   = s.layer(LLM_TENSOR_ATTN_OUT, "weight", i, { s.n_embd, s.n_embd });

        layer.ffn_down = s.layer(LLM_TENSOR_FFN_DOWN, "weight", i, { s.n_ff, s.n_embd });
        layer.ffn_up   = s.layer(LLM_TENSOR_FFN_UP, "weight", i, { s.n_embd, s.n_ff });
    }
}

// phi2 files hold either one fused projection or three separate ones; the
// separate ones are asked for only where the fused one is absent.
void create_phi2_set(const tensor_set & s) {
    orvik_model & model = s.model;

    model.tok_embd      = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.output_norm   = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });
    model.output_norm_b = s.global(LLM_TENSOR_OUTPUT_NORM, "bias", { s.n_embd });
    // The weight is requested directly instead of through output_plain because the output here
    // also has a bias, with one value per vocabulary entry.
    model.output        = s.global(LLM_TENSOR_OUTPUT, "weight", { s.n_embd, s.n_vocab });
    model.output_b      = s.global(LLM_TENSOR_OUTPUT, "bias", { s.n_vocab });

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        layer.attn_norm   = s.layer(LLM_TENSOR_ATTN_NORM, "weight", i, { s.n_embd });
        layer.attn_norm_b = s.layer(LLM_TENSOR_ATTN_NORM, "bias", i, { s.n_embd });

        layer.wqkv = s.layer(LLM_TENSOR_ATTN_QKV, "weight", i, { s.n_embd, s.qkv_width }, NOT_REQUIRED);
        // Looked up whether or not the fused weight was found. It is optional, so a file with
        // separate projections leaves it null.
        layer.bqkv = s.layer(LLM_TENSOR_ATTN_QKV, "bias", i, { s.qkv_width }, NOT_REQUIRED);

        // A null fused weight selects the other layout, in which all six tensors are required; a
        // file with neither layout is therefore refused. Code that uses the layer has to make the
        // same test, since wq, wk and wv are not assigned when wqkv is present.
        if (layer.wqkv == nullptr) {
            layer.wq = s.layer(LLM_TENSOR_ATTN_Q, "weight", i, { s.n_embd, s.n_embd });
            layer.bq = s.layer(LLM_TENSOR_ATTN_Q, "bias", i, { s.n_embd });
            layer.wk = s.layer(LLM_TENSOR_ATTN_K, "weight", i, { s.n_embd, s.n_embd_v_gqa });
            layer.bk = s.layer(LLM_TENSOR_ATTN_K, "bias", i, { s.n_embd_k_gqa });
            layer.wv = s.layer(LLM_TENSOR_ATTN_V, "weight", i, { s.n_embd, s.n_embd_v_gqa });
            layer.bv = s.layer(LLM_TENSOR_ATTN_V, "bias", i, { s.n_embd_v_gqa });
        }

        // From here on both layouts agree: the output projection and the feed-forward matrices
        // have required biases, and there is neither a gate nor an ffn_norm.
        layer.wo = s.layer(LLM_TENSOR_ATTN_OUT, "weight", i, { s.n_embd, s.n_embd });
        layer.bo = s.layer(LLM_TENSOR_ATTN_OUT, "bias", i, { s.n_embd });

        layer.ffn_down   = s.layer(LLM_TENSOR_FFN_DOWN, "weight", i, { s.n_ff, s.n_embd });
        layer.ffn_down_b = s.layer(LLM_TENSOR_FFN_DOWN, "bias", i, { s.n_embd });
        layer.ffn_up     = s.layer(LLM_TENSOR_FFN_UP, "weight", i, { s.n_embd, s.n_ff });
        layer.ffn_up_b   = s.layer(LLM_TENSOR_FFN_UP, "bias", i, { s.n_ff });
    }
}

// phi3: fused projection, gate and up stacked in one tensor, and rope factors
// sized by the head width.
void create_phi3_set(const tensor_set & s) {
    orvik_model & model = s.model;

    // the rope factors are (n_embd / n_head) / 2 long; refuse before dividing
    if (s.n_head == 0) {
        throw std::runtime_error(format("n_head must be > 0 for PHI3"));
    }
    // Integer division from left to right: 3072 / 32 gives a head width of 96, and 96 / 2 gives 48
    // factors. The width is derived here rather than taken from n_rot.
    const int64_t n_rope_factors = s.n_embd / s.n_head / 2;

    model.tok_embd    = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.output_norm = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });
    output_plain(s);

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        layer.attn_norm = s.layer(LLM_TENSOR_ATTN_NORM, "weight", i, { s.n_embd });
        layer.wqkv      = s.layer(LLM_TENSOR_ATTN_QKV, "weight", i, { s.n_embd, s.qkv_width }, NOT_REQUIRED);
        layer.wo        = s.layer(LLM_TENSOR_ATTN_OUT, "weight", i, { s.n_embd, s.n_embd });

        layer.ffn_norm = s.layer(LLM_TENSOR_FFN_NORM, "weight", i, { s.n_embd });
        layer.ffn_down = s.layer(LLM_TENSOR_FFN_DOWN, "weight", i, { s.n_ff, s.n_embd });
        // Twice n_ff, because the outputs for gate and up lie in one matrix. With n_ff 8192 the
        // tensor is { 3072, 16384 }, while down above still takes only 8192 inputs. ffn_gate is
        // not assigned.
        layer.ffn_up   = s.layer(LLM_TENSOR_FFN_UP, "weight", i, { s.n_embd, 2 * s.n_ff });

        // Both factor sets are optional and are requested whatever the scaling type is. Layers
        // after the first ask for the same stored tensors again.
        layer.rope_long  = s.layer(LLM_TENSOR_ROPE_FACTORS_LONG, "weight", i, { n_rope_factors }, rope_flags(i));
        layer.rope_short = s.layer(LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", i, { n_rope_factors }, rope_flags(i));
    }
}

// qwen: queries, keys and values all n_embd wide; the feed-forward length in
// the file counts gate and up together, so each is half of it.
void create_qwen_set(const tensor_set & s) {
    orvik_model & model = s.model;

    model.tok_embd    = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.output_norm = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });
    output_plain(s);

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        layer.attn_norm = s.layer(LLM_TENSOR_ATTN_NORM, "weight", i, { s.n_embd });
        // Written as 3 * n_embd instead of qkv_width, so the number of key-value heads has no
        // influence: n_embd 4096 gives 12288.
        layer.wqkv      = s.layer(LLM_TENSOR_ATTN_QKV, "weight", i, { s.n_embd, 3 * s.n_embd });
        layer.bqkv      = s.layer(LLM_TENSOR_ATTN_QKV, "bias", i, { 3 * s.n_embd });
        layer.wo        = s.layer(LLM_TENSOR_ATTN_OUT, "weight", i, { s.n_embd, s.n_embd });

        layer.ffn_norm = s.layer(LLM_TENSOR_FFN_NORM, "weight", i, { s.n_embd });
        // A stored length of 22016 makes gate, down and up 11008 wide. Passing s.n_ff unhalved
        // would ask for matrices twice as wide as the file's.
        ffn_gate_down_up(s, layer, i, s.n_ff / 2);
    }
}

// chatglm: gate and up stacked in one up tensor.
void create_chatglm_set(const tensor_set & s) {
    orvik_model & model = s.model;

    model.tok_embd    = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.output_norm = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });
    output_plain(s);

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        layer.attn_norm = s.layer(LLM_TENSOR_ATTN_NORM, "weight", i, { s.n_embd });
        layer.wqkv      = s.layer(LLM_TENSOR_ATTN_QKV, "weight", i, { s.n_embd, s.qkv_width });
        // The fused bias is required and has one value per fused output. The output projection
        // below has none.
        layer.bqkv      = s.layer(LLM_TENSOR_ATTN_QKV, "bias", i, { s.qkv_width });
        layer.wo        = s.layer(LLM_TENSOR_ATTN_OUT, "weight", i, { s.n_embd, s.n_embd });

        layer.ffn_norm = s.layer(LLM_TENSOR_FFN_NORM, "weight", i, { s.n_embd });
        // The doubled width holds both stacked halves, and down below takes n_ff inputs, the width
        // of one half. As in phi3, no ffn_gate is assigned.
        layer.ffn_up   = s.layer(LLM_TENSOR_FFN_UP, "weight", i, { s.n_embd, 2 * s.n_ff });
        layer.ffn_down = s.layer(LLM_TENSOR_FFN_DOWN, "weight", i, { s.n_ff, s.n_embd });
    }
}

// openelm: head counts and feed-forward length change from layer to layer.
void create_openelm_set(const tensor_set & s) {
    orvik_model & model = s.model;

    model.tok_embd    = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.output_norm = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });
    output_tied(s);

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        // These locals replace the layer-0 values s.n_head, s.n_head_kv and s.n_ff. Using the
        // fields of s in this loop would give wrong shapes for every layer that differs from layer
        // 0.
        const int64_t n_head    = s.hp.n_head(i);
        const int64_t n_head_kv = s.hp.n_head_kv(i);
        const int64_t n_ff      = s.hp.n_ff(i);

        layer.attn_norm   = s.layer(LLM_TENSOR_ATTN_NORM, "weight", i, { s.n_embd });
        // Queries take one head width per head, keys and values one per key-value head each. With
        // 12 heads, 3 key-value heads and a head width of 64 the fused width is (12 + 6) * 64 =
        // 1152.
        layer.wqkv        = s.layer(LLM_TENSOR_ATTN_QKV, "weight", i, { s.n_embd, (n_head + 2 * n_head_kv) * s.n_embd_head_k });
        // A single row of one head's width serves all heads of the layer, so the changing head
        // count does not enter the shape.
        layer.attn_q_norm = s.layer(LLM_TENSOR_ATTN_Q_NORM, "weight", i, { s.n_embd_head_k });
        layer.attn_k_norm = s.layer(LLM_TENSOR_ATTN_K_NORM, "weight", i, { s.n_embd_head_k });
        // The input side follows the layer's own query width, 12 * 64 = 768 in that example,
        // whatever n_embd is.
        layer.wo          = s.layer(LLM_TENSOR_ATTN_OUT, "weight", i, { n_head * s.n_embd_head_k, s.n_embd });

        layer.ffn_norm = s.layer(LLM_TENSOR_FFN_NORM, "weight", i, { s.n_embd });
        ffn_gate_down_up(s, layer, i, n_ff);
    }
}

// ---- mixture of experts ---------------------------------------------------------------------

void create_grok_set(const tensor_set & s) {
    orvik_model & model = s.model;

    // Tested before the first request, so a file without experts fails with this message and no
    // tensor has been asked for.
    if (s.n_expert == 0) {
        throw std::runtime_error(format("Grok model cannot have zero experts"));
    }

    model.tok_embd    = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.output_norm = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });
    output_fallback(s);

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        layer.attn_norm = s.layer(LLM_TENSOR_ATTN_NORM, "weight", i, { s.n_embd });
        attn_qkv_separate(s, layer, i);
        // The attention output has its own norm, as has the whole layer further down. Both are
        // required, which makes four norms per layer.
        layer.attn_out_norm = s.layer(LLM_TENSOR_ATTN_OUT_NORM, "weight", i, { s.n_embd });

        layer.ffn_norm     = s.layer(LLM_TENSOR_FFN_NORM, "weight", i, { s.n_embd });
        layer.ffn_gate_inp = s.layer(LLM_TENSOR_FFN_GATE_INP, "weight", i, { s.n_embd, s.n_expert });
        // The gate of the experts is optional here, whereas dbrx, which uses the same helper,
        // requires it.
        experts(s, layer, i, s.n_ff, NOT_REQUIRED);

        layer.layer_out_norm = s.layer(LLM_TENSOR_LAYER_OUT_NORM, "weight", i, { s.n_embd });
    }
}

void create_dbrx_set(const tensor_set & s) {
    orvik_model & model = s.model;

    // As for grok, this comes before any request and the message names the architecture. The
    // number of experts used is not tested here.
    if (s.n_expert == 0) {
        throw std::runtime_error(format("DBRX model cannot have zero experts"));
    }

    model.tok_embd    = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.output_norm = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });
    output_plain(s);

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        layer.attn_norm     = s.layer(LLM_TENSOR_ATTN_NORM, "weight", i, { s.n_embd });
        layer.wqkv          = s.layer(LLM_TENSOR_ATTN_QKV, "weight", i, { s.n_embd, s.qkv_width });
        layer.wo            = s.layer(LLM_TENSOR_ATTN_OUT, "weight", i, { s.n_embd, s.n_embd });
        // No ffn_norm is requested in this set, so attn_norm and attn_out_norm are the only norms
        // of a layer.
        layer.attn_out_norm = s.layer(LLM_TENSOR_ATTN_OUT_NORM, "weight", i, { s.n_embd });

        layer.ffn_gate_inp = s.layer(LLM_TENSOR_FFN_GATE_INP, "weight", i, { s.n_embd, s.n_expert });
        experts(s, layer, i, s.n_ff);
    }
}

// arctic: a dense feed-forward n_embd wide beside the experts, each with its norm.
void create_arctic_set(const tensor_set & s) {
    orvik_model & model = s.model;

    model.tok_embd    = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.output_norm = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });
    output_fallback(s);

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        layer.attn_norm = s.layer(LLM_TENSOR_ATTN_NORM, "weight", i, { s.n_embd });
        attn_qkv_separate(s, layer, i);

        layer.ffn_norm = s.layer(LLM_TENSOR_FFN_NORM, "weight", i, { s.n_embd });
        // n_embd is passed as the feed-forward width, which makes the three dense matrices square.
        // n_ff is reserved for the experts below.
        ffn_gate_down_up(s, layer, i, s.n_embd);

        layer.ffn_gate_inp  = s.layer(LLM_TENSOR_FFN_GATE_INP, "weight", i, { s.n_embd, s.n_expert });
        // The expert branch gets a norm separate from ffn_norm, which was requested for the dense
        // branch.
        layer.ffn_norm_exps = s.layer(LLM_TENSOR_FFN_NORM_EXPS, "weight", i, { s.n_embd });
        experts(s, layer, i, s.n_ff);
    }
}

// qwen2moe: experts and one shared expert with its own gate. Both widths have
// defaults for files that do not store them.
void create_qwen2moe_set(const tensor_set & s) {
    orvik_model & model = s.model;

    model.tok_embd    = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.output_norm = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });
    output_plain(s);

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        layer.attn_norm = s.layer(LLM_TENSOR_ATTN_NORM, "weight", i, { s.n_embd });
        attn_qkv_separate(s, layer, i);
        attn_qkv_biases(s, layer, i, 0);

        layer.ffn_norm     = s.layer(LLM_TENSOR_FFN_NORM, "weight", i, { s.n_embd });
        layer.ffn_gate_inp = s.layer(LLM_TENSOR_FFN_GATE_INP, "weight", i, { s.n_embd, s.n_expert });

        // Stops in layer 0 if either count is 0, before the width below is computed. The
        // hyper-parameters do not change between layers, so later iterations pass whenever the
        // first did.
        check_experts(s, " for QWEN2MOE");

        // the default expert width divides by n_expert_used, which the check above keeps non-zero
        const int64_t n_ff_exp   = s.hp.n_ff_exp != 0 ? s.hp.n_ff_exp : s.hp.n_ff(0) / s.hp.n_expert_used;
        // Without stored widths, n_ff 5632 and 4 experts used give experts 1408 wide and a shared
        // expert 5632 wide. A stored value other than 0 takes precedence over either default.
        const int64_t n_ff_shexp = s.hp.n_ff_shexp != 0 ? s.hp.n_ff_shexp : s.n_ff;

        experts(s, layer, i, n_ff_exp);

        // The gate of the shared expert is a vector of n_embd values and so yields one number per
        // token, where the router above yields one per expert.
        layer.ffn_gate_inp_shexp = s.layer(LLM_TENSOR_FFN_GATE_INP_SHEXP, "weight", i, { s.n_embd });
        layer.ffn_gate_shexp     = s.layer(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i, { s.n_embd, n_ff_shexp });
        layer.ffn_down_shexp     = s.layer(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i, { n_ff_shexp, s.n_embd });
        layer.ffn_up_shexp       = s.layer(LLM_TENSOR_FFN_UP_SHEXP, "weight", i, { s.n_embd, n_ff_shexp });
    }
}

// Query and key norms span the full width as in olmo2, but attn_norm and ffn_norm are requested in
// the usual places. Expert counts are checked after the router, with the generic message.
void create_olmoe_set(const tensor_set & s) {
    orvik_model & model = s.model;

    model.tok_embd    = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.output_norm = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });
    output_plain(s);

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        layer.attn_norm = s.layer(LLM_TENSOR_ATTN_NORM, "weight", i, { s.n_embd });
        attn_qkv_separate(s, layer, i);
        layer.attn_q_norm = s.layer(LLM_TENSOR_ATTN_Q_NORM, "weight", i, { s.n_embd });
        layer.attn_k_norm = s.layer(LLM_TENSOR_ATTN_K_NORM, "weight", i, { s.n_embd });

        layer.ffn_norm     = s.layer(LLM_TENSOR_FFN_NORM, "weight", i, { s.n_embd });
        layer.ffn_gate_inp = s.layer(LLM_TENSOR_FFN_GATE_INP, "weight", i, { s.n_embd, s.n_expert });

        check_experts(s, "");

        // The expert width is n_ff itself; no separate expert length is read for this
        // architecture.
        experts(s, layer, i, s.n_ff);
    }
}

// The feed-forward of a deepseek layer: the leading layers are dense, the rest
// route to experts and add the shared experts.
void deepseek_ffn(const tensor_set & s, orvik_layer & layer, int i) {
    // Converted to a signed value so that the comparison with the int layer index does not mix
    // signedness.
    const int32_t n_dense_lead = (int32_t) s.hp.n_layer_dense_lead;

    // With a lead of 3, layers 0 to 2 are dense and layer 3 is the first with experts. If the lead
    // reaches the layer count, all layers are dense and the expert checks below never run.
    if (i < n_dense_lead) {
        ffn_gate_down_up(s, layer, i, s.n_ff);
        return;
    }

    layer.ffn_gate_inp = s.layer(LLM_TENSOR_FFN_GATE_INP, "weight", i, { s.n_embd, s.n_expert });

    check_experts(s, "");

    const int64_t n_ff_exp    = s.hp.n_ff_exp;
    // The shared experts are stored as one wider feed-forward: 2 shared experts of 1408 become a
    // single one 2816 wide. The routed experts keep the single width.
    const int64_t shexp_width = n_ff_exp * s.hp.n_expert_shared;

    experts(s, layer, i, n_ff_exp);

    layer.ffn_gate_shexp = s.layer(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i, { s.n_embd, shexp_width });
    layer.ffn_down_shexp = s.layer(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i, { shexp_width, s.n_embd });
    layer.ffn_up_shexp   = s.layer(LLM_TENSOR_FFN_UP_SHEXP, "weight", i, { s.n_embd, shexp_width });
}

void create_deepseek_set(const tensor_set & s) {
    orvik_model & model = s.model;

    model.tok_embd    = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.output_norm = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });
    output_plain(s);

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        layer.attn_norm = s.layer(LLM_TENSOR_ATTN_NORM, "weight", i, { s.n_embd });
        attn_qkv_separate(s, layer, i);

        layer.ffn_norm = s.layer(LLM_TENSOR_FFN_NORM, "weight", i, { s.n_embd });
        // Called after ffn_norm because both kinds of layer have that norm. The helper then
        // decides from the layer index which matrices follow.
        deepseek_ffn(s, layer, i);
    }
}

// ---- latent attention -----------------------------------------------------------------------

// The low-rank key-value projection shared by deepseek2 and minicpm3: the
// compressed keys and values plus the rotary part of the keys, then their
// expansion to every head (the non-rotary key part and the value).
void latent_kv(const tensor_set & s, orvik_layer & layer, int i) {
    const int64_t n_lora_kv = s.hp.n_lora_kv;
    // For each head, the key part without rotation plus the value. With 16 heads, head widths of
    // 192 for keys and 128 for values, and n_rot 64, this is 16 * (192 - 64 + 128) = 4096.
    const int64_t n_kv_b    = s.n_head * (s.n_embd_head_k - s.n_rot + s.n_embd_head_v);

    // The rotary key part is produced directly, beside the compressed vector, so it adds n_rot
    // once and not once per head. With n_lora_kv 512 and n_rot 64 the output is 576 wide.
    layer.wkv_a_mqa = s.layer(LLM_TENSOR_ATTN_KV_A_MQA, "weight", i, { s.n_embd, n_lora_kv + s.n_rot });
    // Only the compressed part, n_lora_kv wide, is expanded here, so the caller's attn_kv_a_norm
    // has that length too.
    layer.wkv_b     = s.layer(LLM_TENSOR_ATTN_KV_B, "weight", i, { n_lora_kv, n_kv_b });
    // Attention yields one value vector per head, so the input width uses the value head width: 16
    // * 128 = 2048 in the example above, not the query width.
    layer.wo        = s.layer(LLM_TENSOR_ATTN_OUT, "weight", i, { s.n_head * s.n_embd_head_v, s.n_embd });
}

// deepseek2: the 27-layer lite model projects queries directly instead of
// through a low-rank pair.
void create_deepseek2_set(const tensor_set & s) {
    orvik_model & model   = s.model;
    // The layer count is the only sign of the lite model. It decides for all layers whether the
    // low-rank query pair or the single query matrix is requested.
    const bool    is_lite = s.n_layer == 27;

    const int64_t n_lora_q  = s.hp.n_lora_q;
    const int64_t n_lora_kv = s.hp.n_lora_kv;

    model.tok_embd    = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.output_norm = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });
    output_plain(s);

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        layer.attn_norm = s.layer(LLM_TENSOR_ATTN_NORM, "weight", i, { s.n_embd });
        if (!is_lite) {
            layer.attn_q_a_norm = s.layer(LLM_TENSOR_ATTN_Q_A_NORM, "weight", i, { n_lora_q });
        }
        layer.attn_kv_a_norm = s.layer(LLM_TENSOR_ATTN_KV_A_NORM, "weight", i, { n_lora_kv });

        if (!is_lite) {
            layer.wq_a = s.layer(LLM_TENSOR_ATTN_Q_A, "weight", i, { s.n_embd, n_lora_q });
            // Expands the compressed queries to all heads; n_lora_q 1536 with 128 heads of 192
            // gives { 1536, 24576 }. Both matrices of the pair are needed to get from n_embd to
            // the query width.
            layer.wq_b = s.layer(LLM_TENSOR_ATTN_Q_B, "weight", i, { n_lora_q, s.n_head * s.n_embd_head_k });
        } else {
            // The lite model fills wq and leaves wq_a, wq_b and attn_q_a_norm unassigned, so code
            // that uses the layers must make the same distinction.
            layer.wq = s.layer(LLM_TENSOR_ATTN_Q, "weight", i, { s.n_embd, s.n_embd_k_gqa });
        }
        // Shared by both variants: only the queries differ between them, while keys and values are
        // compressed either way.
        latent_kv(s, layer, i);

        layer.ffn_norm = s.layer(LLM_TENSOR_FFN_NORM, "weight", i, { s.n_embd });
        deepseek_ffn(s, layer, i);
    }
}

// minicpm3: low-rank queries and keys/values, a dense feed-forward, and long
// and short rope factors whatever the scaling type.
void create_minicpm3_set(const tensor_set & s) {
    orvik_model & model = s.model;

    const int64_t n_lora_q  = s.hp.n_lora_q;
    const int64_t n_lora_kv = s.hp.n_lora_kv;

    model.tok_embd    = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.output_norm = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });
    output_fallback(s);

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        layer.attn_norm      = s.layer(LLM_TENSOR_ATTN_NORM, "weight", i, { s.n_embd });
        layer.attn_q_a_norm  = s.layer(LLM_TENSOR_ATTN_Q_A_NORM, "weight", i, { n_lora_q });
        layer.attn_kv_a_norm = s.layer(LLM_TENSOR_ATTN_KV_A_NORM, "weight", i, { n_lora_kv });

        layer.wq_a = s.layer(LLM_TENSOR_ATTN_Q_A, "weight", i, { s.n_embd, n_lora_q });
        // Unlike deepseek2 there is no variant with a direct query matrix, so both halves of the
        // pair are required whatever the layer count is.
        layer.wq_b = s.layer(LLM_TENSOR_ATTN_Q_B, "weight", i, { n_lora_q, s.n_head * s.n_embd_head_k });
        latent_kv(s, layer, i);

        layer.ffn_norm = s.layer(LLM_TENSOR_FFN_NORM, "weight", i, { s.n_embd });
        ffn_gate_down_up(s, layer, i, s.n_ff);

        // One factor per rotary pair, as in create_orvik_set, but without a test of the scaling
        // type. Since rope_flags includes NOT_REQUIRED, a file without them still loads.
        layer.rope_long  = s.layer(LLM_TENSOR_ROPE_FACTORS_LONG, "weight", i, { s.n_rot / 2 }, rope_flags(i));
        layer.rope_short = s.layer(LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", i, { s.n_rot / 2 }, rope_flags(i));
    }
}

// ---- encoders and the encoder-decoder -------------------------------------------------------

// bert and nomic-bert: bert has learned positions, separate projections with
// biases and an optional classifier head; nomic-bert a fused projection and a
// gated feed-forward without biases.
void create_bert_set(const tensor_set & s) {
    orvik_model & model = s.model;
    const bool    bert  = model.arch == LLM_ARCH_BERT;

    model.tok_embd  = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    // One vector for each token type. It is required for both architectures of this set.
    model.type_embd = s.global(LLM_TENSOR_TOKEN_TYPES, "weight", { s.n_embd, s.n_vocab_type });
    if (bert) {
        // Learned positions limit the sequence to n_ctx_train entries. nomic-bert requests none
        // and leaves the field unassigned.
        model.pos_embd = s.global(LLM_TENSOR_POS_EMBD, "weight", { s.n_embd, s.n_ctx_train });

        // the classifier head, present only in files made for ranking
        model.cls       = s.global(LLM_TENSOR_CLS, "weight", { s.n_embd, s.n_embd }, NOT_REQUIRED);
        model.cls_b     = s.global(LLM_TENSOR_CLS, "bias", { s.n_embd }, NOT_REQUIRED);
        // The second step of the head reduces n_embd values to a single score, after the square
        // matrix above.
        model.cls_out   = s.global(LLM_TENSOR_CLS_OUT, "weight", { s.n_embd, 1 }, NOT_REQUIRED);
        model.cls_out_b = s.global(LLM_TENSOR_CLS_OUT, "bias", { 1 }, NOT_REQUIRED);
    }
    // The embedding sum is normalised once before the first layer. No output_norm and no output
    // projection are requested by this set.
    model.tok_norm   = s.global(LLM_TENSOR_TOKEN_EMBD_NORM, "weight", { s.n_embd });
    model.tok_norm_b = s.global(LLM_TENSOR_TOKEN_EMBD_NORM, "bias", { s.n_embd });

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        // The branch follows the architecture, not the content of the file, so a bert file with a
        // fused projection is not accepted. Compare create_phi2_set, which tests for the tensor
        // itself.
        if (bert) {
            layer.wq = s.layer(LLM_TENSOR_ATTN_Q, "weight", i, { s.n_embd, s.n_embd });
            layer.bq = s.layer(LLM_TENSOR_ATTN_Q, "bias", i, { s.n_embd });
            layer.wk = s.layer(LLM_TENSOR_ATTN_K, "weight", i, { s.n_embd, s.n_embd_v_gqa });
            layer.bk = s.layer(LLM_TENSOR_ATTN_K, "bias", i, { s.n_embd_k_gqa });
            layer.wv = s.layer(LLM_TENSOR_ATTN_V, "weight", i, { s.n_embd, s.n_embd_v_gqa });
            layer.bv = s.layer(LLM_TENSOR_ATTN_V, "bias", i, { s.n_embd_v_gqa });
        } else {
            layer.wqkv = s.layer(LLM_TENSOR_ATTN_QKV, "weight", i, { s.n_embd, s.qkv_width });
        }

        layer.wo              = s.layer(LLM_TENSOR_ATTN_OUT, "weight", i, { s.n_embd, s.n_embd });
        // The norms are on the output side: this one for the attention, layer_out_norm for the
        // layer. Neither attn_norm nor ffn_norm is requested.
        layer.attn_out_norm   = s.layer(LLM_TENSOR_ATTN_OUT_NORM, "weight", i, { s.n_embd });
        layer.attn_out_norm_b = s.layer(LLM_TENSOR_ATTN_OUT_NORM, "bias", i, { s.n_embd });

        layer.ffn_up   = s.layer(LLM_TENSOR_FFN_UP, "weight", i, { s.n_embd, s.n_ff });
        layer.ffn_down = s.layer(LLM_TENSOR_FFN_DOWN, "weight", i, { s.n_ff, s.n_embd });

        // Each architecture gets what the other lacks: bert the three biases, nomic-bert the gate
        // matrix.
        if (bert) {
            layer.bo         = s.layer(LLM_TENSOR_ATTN_OUT, "bias", i, { s.n_embd });
            layer.ffn_up_b   = s.layer(LLM_TENSOR_FFN_UP, "bias", i, { s.n_ff });
            layer.ffn_down_b = s.layer(LLM_TENSOR_FFN_DOWN, "bias", i, { s.n_embd });
        } else {
            layer.ffn_gate = s.layer(LLM_TENSOR_FFN_GATE, "weight", i, { s.n_embd, s.n_ff });
        }

        layer.layer_out_norm   = s.layer(LLM_TENSOR_LAYER_OUT_NORM, "weight", i, { s.n_embd });
        layer.layer_out_norm_b = s.layer(LLM_TENSOR_LAYER_OUT_NORM, "bias", i, { s.n_embd });
    }
}

// Like bert with separate, biased projections, but with a gated feed-forward, optional query and
// key norms and no learned positions.
void create_jina_bert_v2_set(const tensor_set & s) {
    orvik_model & model = s.model;

    model.tok_embd   = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.type_embd  = s.global(LLM_TENSOR_TOKEN_TYPES, "weight", { s.n_embd, s.n_vocab_type });
    model.tok_norm   = s.global(LLM_TENSOR_TOKEN_EMBD_NORM, "weight", { s.n_embd });
    model.tok_norm_b = s.global(LLM_TENSOR_TOKEN_EMBD_NORM, "bias", { s.n_embd });
    // the classifier head of the reranking models
    model.cls   = s.global(LLM_TENSOR_CLS, "weight", { s.n_embd, 1 }, NOT_REQUIRED);
    // The head is a single step here, from n_embd to one score, so cls has a different shape than
    // in create_bert_set and cls_out is not used.
    model.cls_b = s.global(LLM_TENSOR_CLS, "bias", { 1 }, NOT_REQUIRED);

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        layer.wq            = s.layer(LLM_TENSOR_ATTN_Q, "weight", i, { s.n_embd, s.n_embd });
        layer.bq            = s.layer(LLM_TENSOR_ATTN_Q, "bias", i, { s.n_embd });
        // Spans all heads together. It and its bias are optional, as are the key norms below, so
        // models with and without these norms share this set.
        layer.attn_q_norm   = s.layer(LLM_TENSOR_ATTN_Q_NORM, "weight", i, { s.n_embd }, NOT_REQUIRED);
        layer.attn_q_norm_b = s.layer(LLM_TENSOR_ATTN_Q_NORM, "bias", i, { s.n_embd }, NOT_REQUIRED);

        layer.wk            = s.layer(LLM_TENSOR_ATTN_K, "weight", i, { s.n_embd, s.n_embd_v_gqa });
        layer.bk            = s.layer(LLM_TENSOR_ATTN_K, "bias", i, { s.n_embd_k_gqa });
        layer.attn_k_norm   = s.layer(LLM_TENSOR_ATTN_K_NORM, "weight", i, { s.n_embd }, NOT_REQUIRED);
        layer.attn_k_norm_b = s.layer(LLM_TENSOR_ATTN_K_NORM, "bias", i, { s.n_embd }, NOT_REQUIRED);

        layer.wv = s.layer(LLM_TENSOR_ATTN_V, "weight", i, { s.n_embd, s.n_embd_v_gqa });
        layer.bv = s.layer(LLM_TENSOR_ATTN_V, "bias", i, { s.n_embd_v_gqa });

        layer.wo              = s.layer(LLM_TENSOR_ATTN_OUT, "weight", i, { s.n_embd, s.n_embd });
        layer.bo              = s.layer(LLM_TENSOR_ATTN_OUT, "bias", i, { s.n_embd });
        layer.attn_out_norm   = s.layer(LLM_TENSOR_ATTN_OUT_NORM, "weight", i, { s.n_embd });
        layer.attn_out_norm_b = s.layer(LLM_TENSOR_ATTN_OUT_NORM, "bias", i, { s.n_embd });

        layer.attn_norm_2   = s.layer(LLM_TENSOR_ATTN_NORM_2, "weight", i, { s.n_embd }, NOT_REQUIRED);
        layer.attn_norm_2_b = s.layer(LLM_TENSOR_ATTN_NORM_2, "bias", i, { s.n_embd }, NOT_REQUIRED);

        layer.ffn_up     = s.layer(LLM_TENSOR_FFN_UP, "weight", i, { s.n_embd, s.n_ff });
        layer.ffn_gate   = s.layer(LLM_TENSOR_FFN_GATE, "weight", i, { s.n_embd, s.n_ff });
        layer.ffn_down   = s.layer(LLM_TENSOR_FFN_DOWN, "weight", i, { s.n_ff, s.n_embd });
        // The only bias in the feed-forward; gate and up have none.
        layer.ffn_down_b = s.layer(LLM_TENSOR_FFN_DOWN, "bias", i, { s.n_embd });

        layer.layer_out_norm   = s.layer(LLM_TENSOR_LAYER_OUT_NORM, "weight", i, { s.n_embd });
        layer.layer_out_norm_b = s.layer(LLM_TENSOR_LAYER_OUT_NORM, "bias", i, { s.n_embd });
    }
}

// The encoder block of t5 and t5encoder, into the *_enc fields of the layer.
void t5_encoder_layer(const tensor_set & s, orvik_layer & layer, int i) {
    const int64_t n_rel_attn_bkts = s.hp.n_rel_attn_bkts;

    layer.attn_norm_enc  = s.layer(LLM_TENSOR_ENC_ATTN_NORM, "weight", i, { s.n_embd });
    // One learned bias per head and distance bucket: 12 heads and 32 buckets give { 12, 32 }. It
    // is optional in each layer, so a layer without its own table has a null field.
    layer.attn_rel_b_enc = s.layer(LLM_TENSOR_ENC_ATTN_REL_B, "weight", i, { s.n_head, n_rel_attn_bkts }, NOT_REQUIRED);

    // Queries and keys must have equal width to be compared, so both use n_embd_k_gqa. Neither
    // this width nor the value width has to equal n_embd.
    layer.wq_enc = s.layer(LLM_TENSOR_ENC_ATTN_Q, "weight", i, { s.n_embd, s.n_embd_k_gqa });
    layer.wk_enc = s.layer(LLM_TENSOR_ENC_ATTN_K, "weight", i, { s.n_embd, s.n_embd_k_gqa });
    layer.wv_enc = s.layer(LLM_TENSOR_ENC_ATTN_V, "weight", i, { s.n_embd, s.n_embd_v_gqa });
    // Maps the joined value vectors back to the model width, which is why the value width is the
    // input side.
    layer.wo_enc = s.layer(LLM_TENSOR_ENC_ATTN_OUT, "weight", i, { s.n_embd_v_gqa, s.n_embd });

    layer.ffn_norm_enc = s.layer(LLM_TENSOR_ENC_FFN_NORM, "weight", i, { s.n_embd });
    // May be null: a file without the gate has an ungated feed-forward made of the two required
    // matrices.
    layer.ffn_gate_enc = s.layer(LLM_TENSOR_ENC_FFN_GATE, "weight", i, { s.n_embd, s.n_ff }, NOT_REQUIRED);
    layer.ffn_down_enc = s.layer(LLM_TENSOR_ENC_FFN_DOWN, "weight", i, { s.n_ff, s.n_embd });
    layer.ffn_up_enc   = s.layer(LLM_TENSOR_ENC_FFN_UP, "weight", i, { s.n_embd, s.n_ff });
}

// The decoder block of t5: self-attention, cross-attention over the encoder
// output, feed-forward; in the same layer record as the encoder block.
void t5_decoder_layer(const tensor_set & s, orvik_layer & layer, int i) {
    const int64_t n_rel_attn_bkts = s.hp.n_rel_attn_bkts;

    // The self-attention uses the plain field names, so it does not collide with the *_enc fields
    // that t5_encoder_layer has already filled in this record.
    layer.attn_norm  = s.layer(LLM_TENSOR_DEC_ATTN_NORM, "weight", i, { s.n_embd });
    layer.attn_rel_b = s.layer(LLM_TENSOR_DEC_ATTN_REL_B, "weight", i, { s.n_head, n_rel_attn_bkts }, NOT_REQUIRED);

    layer.wq = s.layer(LLM_TENSOR_DEC_ATTN_Q, "weight", i, { s.n_embd, s.n_embd_k_gqa });
    layer.wk = s.layer(LLM_TENSOR_DEC_ATTN_K, "weight", i, { s.n_embd, s.n_embd_k_gqa });
    layer.wv = s.layer(LLM_TENSOR_DEC_ATTN_V, "weight", i, { s.n_embd, s.n_embd_v_gqa });
    layer.wo = s.layer(LLM_TENSOR_DEC_ATTN_OUT, "weight", i, { s.n_embd_v_gqa, s.n_embd });

    // The cross-attention repeats the shapes of the self-attention under separate names and
    // fields; all of it except the relative bias is required.
    layer.attn_norm_cross  = s.layer(LLM_TENSOR_DEC_CROSS_ATTN_NORM, "weight", i, { s.n_embd });
    layer.attn_rel_b_cross = s.layer(LLM_TENSOR_DEC_CROSS_ATTN_REL_B, "weight", i, { s.n_head, n_rel_attn_bkts }, NOT_REQUIRED);

    layer.wq_cross = s.layer(LLM_TENSOR_DEC_CROSS_ATTN_Q, "weight", i, { s.n_embd, s.n_embd_k_gqa });
    layer.wk_cross = s.layer(LLM_TENSOR_DEC_CROSS_ATTN_K, "weight", i, { s.n_embd, s.n_embd_k_gqa });
    layer.wv_cross = s.layer(LLM_TENSOR_DEC_CROSS_ATTN_V, "weight", i, { s.n_embd, s.n_embd_v_gqa });
    layer.wo_cross = s.layer(LLM_TENSOR_DEC_CROSS_ATTN_OUT, "weight", i, { s.n_embd_v_gqa, s.n_embd });

    layer.ffn_norm = s.layer(LLM_TENSOR_DEC_FFN_NORM, "weight", i, { s.n_embd });
    layer.ffn_gate = s.layer(LLM_TENSOR_DEC_FFN_GATE, "weight", i, { s.n_embd, s.n_ff }, NOT_REQUIRED);
    layer.ffn_down = s.layer(LLM_TENSOR_DEC_FFN_DOWN, "weight", i, { s.n_ff, s.n_embd });
    layer.ffn_up   = s.layer(LLM_TENSOR_DEC_FFN_UP, "weight", i, { s.n_embd, s.n_ff });
}

// t5 (encoder and decoder) and t5encoder (the encoder alone).
void create_t5_set(const tensor_set & s) {
    orvik_model & model   = s.model;
    const bool    decoder = model.arch == LLM_ARCH_T5;

    model.tok_embd        = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    // The encoder always has its own final norm. The decoder's final norm goes into output_norm,
    // which t5encoder leaves unassigned.
    model.output_norm_enc = s.global(LLM_TENSOR_ENC_OUTPUT_NORM, "weight", { s.n_embd });
    if (decoder) {
        model.output_norm = s.global(LLM_TENSOR_DEC_OUTPUT_NORM, "weight", { s.n_embd });
    }
    // Runs for t5encoder as well, so its output field is filled too, from the embedding if the
    // file has no output tensor.
    output_fallback(s);

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        // Encoder layer i and decoder layer i share one record, so both stacks have n_layer layers
        // here.
        t5_encoder_layer(s, layer, i);
        if (decoder) {
            t5_decoder_layer(s, layer, i);
        }
    }
}

// ---- recurrent ------------------------------------------------------------------------------

void create_mamba_set(const tensor_set & s) {
    // A state-space model: a layer has one norm and one mixing block, with no attention
    // projections and no separate feed-forward. All sizes inside the block come from the ssm_*
    // hyper-parameters.
    orvik_model & model = s.model;

    const int64_t d_conv  = s.hp.ssm_d_conv;
    const int64_t d_inner = s.hp.ssm_d_inner;
    const int64_t d_state = s.hp.ssm_d_state;
    const int64_t dt_rank = s.hp.ssm_dt_rank;

    // the graph splits the input projection into two halves of 2 x n_embd each
    if (d_inner != 2 * s.n_embd) {
        throw std::runtime_error(format("only an expansion factor of 2 is supported for now"));
    }

    model.tok_embd    = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.output_norm = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });
    output_fallback(s);

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        layer.attn_norm = s.layer(LLM_TENSOR_ATTN_NORM, "weight", i, { s.n_embd });

        // With n_embd 768, d_inner is 1536 and this output is 3072 wide, enough for two vectors of
        // d_inner values.
        layer.ssm_in       = s.layer(LLM_TENSOR_SSM_IN, "weight", i, { s.n_embd, 2 * d_inner });
        // One short filter of d_conv values for each inner channel, so channels are not mixed
        // here.
        layer.ssm_conv1d   = s.layer(LLM_TENSOR_SSM_CONV1D, "weight", i, { d_conv, d_inner });
        layer.ssm_conv1d_b = s.layer(LLM_TENSOR_SSM_CONV1D, "bias", i, { d_inner });
        // Produces three things in one vector: dt_rank values for the step size and two groups of
        // d_state values. With dt_rank 48 and d_state 16 the output is 48 + 32 = 80 wide.
        layer.ssm_x        = s.layer(LLM_TENSOR_SSM_X, "weight", i, { d_inner, dt_rank + 2 * d_state });
        // Expands the dt_rank values from the previous matrix to one step size per inner channel.
        layer.ssm_dt       = s.layer(LLM_TENSOR_SSM_DT, "weight", i, { dt_rank, d_inner });
        layer.ssm_dt_b     = s.layer(LLM_TENSOR_SSM_DT, "bias", i, { d_inner });

        // stored without a suffix
        layer.ssm_a = s.layer(LLM_TENSOR_SSM_A, nullptr, i, { d_state, d_inner });
        // The null suffix tells the name builder to add no ".weight" ending; passing "weight" here
        // would ask for a name the file does not use.
        layer.ssm_d = s.layer(LLM_TENSOR_SSM_D, nullptr, i, { d_inner });

        layer.ssm_out = s.layer(LLM_TENSOR_SSM_OUT, "weight", i, { d_inner, s.n_embd });
    }
}

// Each layer has two halves: time mixing, which carries information along the sequence, and
// channel mixing, which takes the place of a feed-forward. All tensors of this set are required.
void create_rwkv6_set(const tensor_set & s) {
    orvik_model & model = s.model;

    const int64_t time_mix_extra_dim   = s.hp.time_mix_extra_dim;
    const int64_t time_decay_extra_dim = s.hp.time_decay_extra_dim;
    // The width of one head. The number of heads is not stored in this variable but follows as
    // n_embd / head_size.
    const int64_t head_size            = s.hp.wkv_head_size;

    // TIME_MIX_FIRST is [head_size, n_embd / head_size]; refuse before dividing
    if (head_size == 0) {
        throw std::runtime_error(format("wkv_head_size must be > 0 for RWKV6"));
    }

    model.tok_embd      = s.global(LLM_TENSOR_TOKEN_EMBD, "weight", { s.n_embd, s.n_vocab });
    model.tok_norm      = s.global(LLM_TENSOR_TOKEN_EMBD_NORM, "weight", { s.n_embd });
    model.tok_norm_b    = s.global(LLM_TENSOR_TOKEN_EMBD_NORM, "bias", { s.n_embd });
    model.output_norm   = s.global(LLM_TENSOR_OUTPUT_NORM, "weight", { s.n_embd });
    model.output_norm_b = s.global(LLM_TENSOR_OUTPUT_NORM, "bias", { s.n_embd });
    output_plain(s);

    for (int i = 0; i < s.n_layer; ++i) {
        orvik_layer & layer = model.layers[i];

        layer.attn_norm     = s.layer(LLM_TENSOR_ATTN_NORM, "weight", i, { s.n_embd });
        layer.attn_norm_b   = s.layer(LLM_TENSOR_ATTN_NORM, "bias", i, { s.n_embd });
        // The first norm belongs to the time mixing and this second one to the channel mixing, so
        // both are needed in each layer.
        layer.attn_norm_2   = s.layer(LLM_TENSOR_ATTN_NORM_2, "weight", i, { s.n_embd });
        layer.attn_norm_2_b = s.layer(LLM_TENSOR_ATTN_NORM_2, "bias", i, { s.n_embd });

        // the five token-shift interpolations (w, k, v, r, g) come from one low-rank pair
        layer.time_mix_w1 = s.layer(LLM_TENSOR_TIME_MIX_W1, "weight", i, { s.n_embd, 5 * time_mix_extra_dim });
        // The first matrix makes five compressed vectors at once and this one expands each with
        // its own slice. With time_mix_extra_dim 32 the pair is { n_embd, 160 } and { 32, n_embd,
        // 5 }.
        layer.time_mix_w2 = s.layer(LLM_TENSOR_TIME_MIX_W2, "weight", i, { time_mix_extra_dim, s.n_embd, 5 });

        // A base vector of one factor per channel. The two trailing dimensions of 1 are part of
        // the expected shape, so they must be listed even though they add no elements.
        layer.time_mix_lerp_x = s.layer(LLM_TENSOR_TIME_MIX_LERP_X, "weight", i, { s.n_embd, 1, 1 });
        layer.time_mix_lerp_w = s.layer(LLM_TENSOR_TIME_MIX_LERP_W, "weight", i, { s.n_embd, 1, 1 });
        layer.time_mix_lerp_k = s.layer(LLM_TENSOR_TIME_MIX_LERP_K, "weight", i, { s.n_embd, 1, 1 });
        layer.time_mix_lerp_v = s.layer(LLM_TENSOR_TIME_MIX_LERP_V, "weight", i, { s.n_embd, 1, 1 });
        layer.time_mix_lerp_r = s.layer(LLM_TENSOR_TIME_MIX_LERP_R, "weight", i, { s.n_embd, 1, 1 });
        layer.time_mix_lerp_g = s.layer(LLM_TENSOR_TIME_MIX_LERP_G, "weight", i, { s.n_embd, 1, 1 });

        // One row per head: n_embd 2048 and a head size of 64 give { 64, 32 }, that is 2048 values
        // in all.
        layer.time_mix_first    = s.layer(LLM_TENSOR_TIME_MIX_FIRST, "weight", i, { head_size, s.n_embd / head_size });
        layer.time_mix_decay    = s.layer(LLM_TENSOR_TIME_MIX_DECAY, "weight", i, { s.n_embd });
        // A low-rank pair again: down to time_decay_extra_dim and back to n_embd, beside the fixed
        // time_mix_decay vector.
        layer.time_mix_decay_w1 = s.layer(LLM_TENSOR_TIME_MIX_DECAY_W1, "weight", i, { s.n_embd, time_decay_extra_dim });
        layer.time_mix_decay_w2 = s.layer(LLM_TENSOR_TIME_MIX_DECAY_W2, "weight", i, { time_decay_extra_dim, s.n_embd });

        layer.time_mix_key        = s.layer(LLM_TENSOR_TIME_MIX_KEY, "weight", i, { s.n_embd, s.n_embd });
        layer.time_mix_value      = s.layer(LLM_TENSOR_TIME_MIX_VALUE, "weight", i, { s.n_embd, s.n_embd });
        layer.time_mix_receptance = s.layer(LLM_TENSOR_TIME_MIX_RECEPTANCE, "weight", i, { s.n_embd, s.n_embd });
        layer.time_mix_gate       = s.layer(LLM_TENSOR_TIME_MIX_GATE, "weight", i, { s.n_embd, s.n_embd });

        layer.time_mix_ln     = s.layer(LLM_TENSOR_TIME_MIX_LN, "weight", i, { s.n_embd });
        layer.time_mix_ln_b   = s.layer(LLM_TENSOR_TIME_MIX_LN, "bias", i, { s.n_embd });
        layer.time_mix_output = s.layer(LLM_TENSOR_TIME_MIX_OUTPUT, "weight", i, { s.n_embd, s.n_embd });

        layer.channel_mix_lerp_k     = s.layer(LLM_TENSOR_CHANNEL_MIX_LERP_K, "weight", i, { s.n_embd, 1, 1 });
        layer.channel_mix_lerp_r     = s.layer(LLM_TENSOR_CHANNEL_MIX_LERP_R, "weight", i, { s.n_embd, 1, 1 });
        // The key widens to n_ff and the value below returns to n_embd, so n_ff plays its usual
        // role here; the receptance stays n_embd wide on both sides.
        layer.channel_mix_key        = s.layer(LLM_TENSOR_CHANNEL_MIX_KEY, "weight", i, { s.n_embd, s.n_ff });
        layer.channel_mix_value      = s.layer(LLM_TENSOR_CHANNEL_MIX_VALUE, "weight", i, { s.n_ff, s.n_embd });
        layer.channel_mix_receptance = s.layer(LLM_TENSOR_CHANNEL_MIX_RECEPTANCE, "weight", i, { s.n_embd, s.n_embd });
    }
}

} // namespace

// Entry point: fills the tensor fields of model for its architecture. The arch and the
// hyper-parameters must be set and the layers already allocated. If a set or a request throws, the
// fields assigned up to then keep their values, so the caller has to discard the model.
void llm_create_arch_tensors(orvik_model & model, const orvik_create_tensor_fn & create_tensor) {
    const orvik_hparams & hp = model.hparams;

    // The sets index model.layers[i] for i below n_layer without a bounds check. A shorter vector
    // would be written past its end, so the sizes are compared before anything else.
    VEXO_ASSERT(model.layers.size() == hp.n_layer);

    // Lives only for this call, which keeps its references to model and create_tensor valid.
    // Building it reads the layer-0 sizes but requests no tensor.
    const tensor_set s(model, create_tensor);

    switch (model.arch) {
        // Architectures that share a set are stacked on one call. Where they differ in detail, the
        // set tests model.arch or uses optional tensors, so a new architecture may be added to a
        // group only if its files fit those tests.
        case LLM_ARCH_ORVIK:
        case LLM_ARCH_REFACT:
        case LLM_ARCH_MINICPM:
        case LLM_ARCH_GRANITE:
        case LLM_ARCH_GRANITE_MOE:
            create_orvik_set(s);
            break;
        case LLM_ARCH_QWEN2:
        case LLM_ARCH_QWEN2VL:
            create_qwen2_set(s);
            break;
        case LLM_ARCH_BAICHUAN:
        case LLM_ARCH_INTERNLM2:
        case LLM_ARCH_XVERSE:
        case LLM_ARCH_PLAMO:
        case LLM_ARCH_ORION:
            create_basic_set(s);
            break;
        case LLM_ARCH_EXAONE:
            create_exaone_set(s);
            break;
        case LLM_ARCH_GEMMA:
        case LLM_ARCH_GEMMA2:
            create_gemma_set(s);
            break;
        case LLM_ARCH_OLMO:
            create_olmo_set(s);
            break;
        case LLM_ARCH_OLMO2:
            create_olmo2_set(s);
            break;
        case LLM_ARCH_COMMAND_R:
            create_command_r_set(s);
            break;
        case LLM_ARCH_CHAMELEON:
            create_chameleon_set(s);
            break;
        case LLM_ARCH_STABLELM:
            create_stablelm_set(s);
            break;
        case LLM_ARCH_NEMOTRON:
        case LLM_ARCH_STARCODER2:
            create_nemotron_starcoder2_set(s);
            break;
        case LLM_ARCH_BITNET:
            create_bitnet_set(s);
            break;
        // An architecture added to this group without touching the flags in the set gets the plain
        // layout with required biases and a required output tensor.
        case LLM_ARCH_GPT2:
        case LLM_ARCH_GPTNEOX:
        case LLM_ARCH_CODESHELL:
        case LLM_ARCH_STARCODER:
        case LLM_ARCH_BLOOM:
        case LLM_ARCH_JAIS:
        case LLM_ARCH_MPT:
            create_gpt2_family_set(s);
            break;
        case LLM_ARCH_FALCON:
            create_falcon_set(s);
            break;
        case LLM_ARCH_PHI2:
            create_phi2_set(s);
            break;
        case LLM_ARCH_PHI3:
            create_phi3_set(s);
            break;
        case LLM_ARCH_QWEN:
            create_qwen_set(s);
            break;
        case LLM_ARCH_CHATGLM:
            create_chatglm_set(s);
            break;
        case LLM_ARCH_OPENELM:
            create_openelm_set(s);
            break;
        case LLM_ARCH_GROK:
            create_grok_set(s);
            break;
        case LLM_ARCH_DBRX:
            create_dbrx_set(s);
            break;
        case LLM_ARCH_ARCTIC:
            create_arctic_set(s);
            break;
        case LLM_ARCH_QWEN2MOE:
            create_qwen2moe_set(s);
            break;
        case LLM_ARCH_OLMOE:
            create_olmoe_set(s);
            break;
        case LLM_ARCH_DEEPSEEK:
            create_deepseek_set(s);
            break;
        case LLM_ARCH_DEEPSEEK2:
            create_deepseek2_set(s);
            break;
        case LLM_ARCH_MINICPM3:
            create_minicpm3_set(s);
            break;
        case LLM_ARCH_BERT:
        case LLM_ARCH_NOMIC_BERT:
            create_bert_set(s);
            break;
        case LLM_ARCH_JINA_BERT_V2:
            create_jina_bert_v2_set(s);
            break;
        case LLM_ARCH_T5:
        case LLM_ARCH_T5ENCODER:
            create_t5_set(s);
            break;
        case LLM_ARCH_MAMBA:
            create_mamba_set(s);
            break;
        case LLM_ARCH_RWKV6:
            create_rwkv6_set(s);
            break;
        // These values have no tensor set. They end in the same exception as a value outside the
        // enum, and since no set has run by then, the model's tensor fields are untouched.
        case LLM_ARCH_GPTJ:
        case LLM_ARCH_UNKNOWN:
        default:
            throw std::runtime_error(format("unknown architecture"));
    }
}
