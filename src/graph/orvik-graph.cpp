// The graph-build entry: the builder context of one build, the naming and
// pinning callback, the graph inputs, the dispatch to the architecture's
// builder and the output pooling; the shared layer helpers (norm,
// feed-forward, experts, LoRA-aware products, attention over the KV cache);
// and the K-shift and defragmentation graphs of the KV cache. Nothing here
// computes: every tensor is metadata in the context's graph arena.
#include "orvik-builders.h"
#include "orvik-graph.h"
#include "orvik-graph-impl.h"

#include "orvik-impl.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

// ---- builder context --------------------------------------------------------------

llm_build_context::llm_build_context(orvik_context & lctx, const orvik_ubatch & ubatch, const llm_build_cb & cb,
                                     bool worst_case)
    : model(lctx.model),
      lctx(lctx),
      hparams(model.hparams),
      cparams(lctx.cparams),
      ubatch(ubatch),
      kv_self(lctx.kv_self),
      n_embd(hparams.n_embd),
      n_layer(hparams.n_layer),
      n_rot(hparams.n_rot),
      n_ctx(cparams.n_ctx),
      n_head(hparams.n_head()),
      n_head_kv(hparams.n_head_kv()),
      n_embd_head_k(hparams.n_embd_head_k),
      n_embd_k_gqa(hparams.n_embd_k_gqa()),
      n_embd_head_v(hparams.n_embd_head_v),
      n_embd_v_gqa(hparams.n_embd_v_gqa()),
      n_expert(hparams.n_expert),
      n_expert_used(hparams.n_expert_used),
      freq_base(cparams.rope_freq_base),
      freq_scale(cparams.rope_freq_scale),
      ext_factor(cparams.yarn_ext_factor),
      attn_factor(cparams.yarn_attn_factor),
      beta_fast(cparams.yarn_beta_fast),
      beta_slow(cparams.yarn_beta_slow),
      norm_eps(hparams.f_norm_eps),
      norm_rms_eps(hparams.f_norm_rms_eps),
      n_tokens(ubatch.n_tokens),
      n_kv(worst_case ? kv_self.size : kv_self.n),
      n_outputs(worst_case ? n_tokens : lctx.n_outputs),
      n_outputs_enc(worst_case ? n_tokens : (hparams.n_embd > 0 ? lctx.embd_enc.size() / hparams.n_embd : 0)),
      kv_head(worst_case ? (kv_self.recurrent ? 0 : kv_self.size - n_tokens) : kv_self.head),
      n_ctx_orig(cparams.n_ctx_orig_yarn),
      flash_attn(cparams.flash_attn),
      pooling_type(cparams.pooling_type),
      rope_type(hparams.rope_type),
      cb(cb),
      buf_compute_meta(lctx.buf_compute_meta) {}

// After a normal build the entry points have already called free(), so this runs a second time on
// a null ctx0. The nulling in free() is what keeps the arena from being released twice.
llm_build_context::~llm_build_context() {
    // a builder that threw leaves the arena open
    free();
}

// Has to run before any helper, since they all allocate from ctx0. The arena is the context's own
// buf_compute_meta, so each build overwrites the graph of the build before it, whether that was a
// decode graph or a maintenance graph. With no_alloc set, tensors get a shape and a place in the
// graph but no data memory.
void llm_build_context::init() {
    struct vexo_init_params params = {
        /*.mem_size   =*/ buf_compute_meta.size(),
        /*.mem_buffer =*/ buf_compute_meta.data(),
        /*.no_alloc   =*/ true,
    };
    // the build overwrites the graph memory a kept graph lives in
    lctx.graph_reuse.forget();

    ctx0 = vexo_init(params);
    gf   = vexo_new_graph_custom(ctx0, orvik_model_max_nodes(model), false);

    // A slot that is still null after the build means that this graph has no such input. Without
    // the reset, a slot the new architecture or batch doesn't use would keep pointing at a tensor
    // of the previous graph, in memory this build is overwriting.
    lctx.inp_tokens        = nullptr;
    lctx.inp_embd          = nullptr;
    lctx.inp_pos           = nullptr;
    lctx.inp_out_ids       = nullptr;
    lctx.inp_KQ_mask       = nullptr;
    lctx.inp_KQ_mask_swa   = nullptr;
    lctx.inp_K_shift       = nullptr;
    lctx.inp_mean          = nullptr;
    lctx.inp_cls           = nullptr;
    lctx.inp_s_copy        = nullptr;
    lctx.inp_s_mask        = nullptr;
    lctx.inp_s_seq         = nullptr;
    lctx.inp_pos_bucket    = nullptr;
    lctx.inp_embd_enc      = nullptr;
    lctx.inp_KQ_mask_cross = nullptr;
}

void llm_build_context::free() {
    vexo_free(ctx0);
    ctx0 = nullptr;
    gf   = nullptr;
}

// The groups are filled by position, and every field has the same pointer type, so the compiler
// can't notice a swap. The order here must follow the declaration order in the structs, for
// example up, up_b, up_s before gate in llm_ffn_weights.
llm_layer_weights::llm_layer_weights(const orvik_layer & layer)
    : attn_norm(layer.attn_norm, layer.attn_norm_b),
      attn{ layer.wq, layer.wk, layer.wv, layer.wo, layer.bq, layer.bk, layer.bv, layer.bo },
      ffn_norm(layer.ffn_norm, layer.ffn_norm_b),
      ffn{ layer.ffn_up,   layer.ffn_up_b,   layer.ffn_up_scale, layer.ffn_gate, layer.ffn_gate_b,
           layer.ffn_gate_scale, layer.ffn_down, layer.ffn_down_b, layer.ffn_act },
      moe{ layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps } {}

// ---- graph inputs -----------------------------------------------------------------------

vexo_tensor * llm_build_context::build_inp_embd(vexo_tensor * tok_embd) {
    vexo_tensor * inpL;

    // Exactly one of inp_tokens and inp_embd is created, and the other stays null from init(). A
    // micro-batch with token ids looks its rows up in tok_embd; one without them brings finished
    // rows, and tok_embd is not read.
    if (ubatch.token) {
        lctx.inp_tokens = vexo_new_tensor_1d(ctx0, VEXO_TYPE_I32, n_tokens); // [n_tokens]
        cb(lctx.inp_tokens, "inp_tokens", -1);
        vexo_set_input(lctx.inp_tokens);

        inpL = vexo_get_rows(ctx0, tok_embd, lctx.inp_tokens); // [n_embd, n_tokens]
    } else {
        lctx.inp_embd = vexo_new_tensor_2d(ctx0, VEXO_TYPE_F32, n_embd, n_tokens); // [n_embd, n_tokens]
        inpL          = lctx.inp_embd;
        vexo_set_input(lctx.inp_embd);
    }

    // Zero means that the model has no such factor, not that the input is multiplied by zero. The
    // name "inp_embd" is given afterwards, so it marks the value the first layer reads, scaled or
    // not.
    if (hparams.f_embedding_scale != 0.0f) {
        inpL = vexo_scale(ctx0, inpL, hparams.f_embedding_scale);
    }

    cb(inpL, "inp_embd", -1);

    return inpL;
}

vexo_tensor * llm_build_context::build_inp_pos() {
    lctx.inp_pos = vexo_new_tensor_1d(ctx0, VEXO_TYPE_I32, n_tokens); // [n_tokens]
    cb(lctx.inp_pos, "inp_pos", -1);
    vexo_set_input(lctx.inp_pos);
    return lctx.inp_pos;
}

vexo_tensor * llm_build_context::build_inp_out_ids() {
    // One index per wanted output row. A builder picks these rows in its last layer, so from there
    // on tensors have n_outputs rows instead of n_tokens.
    lctx.inp_out_ids = vexo_new_tensor_1d(ctx0, VEXO_TYPE_I32, n_outputs); // [n_outputs]
    cb(lctx.inp_out_ids, "inp_out_ids", -1);
    vexo_set_input(lctx.inp_out_ids);
    return lctx.inp_out_ids;
}

// Both masks: [causal ? n_kv : n_tokens, n_tokens rounded up to 32]; flash
// attention reads its mask as F16, so the builder gets a cast of the input.
static vexo_tensor * new_kq_mask(llm_build_context & llm, vexo_tensor ** slot, const char * name, bool causal) {
    *slot = causal ? vexo_new_tensor_2d(llm.ctx0, VEXO_TYPE_F32, llm.n_kv, VEXO_PAD(llm.n_tokens, VEXO_KQ_MASK_PAD))
                   : vexo_new_tensor_2d(llm.ctx0, VEXO_TYPE_F32, llm.n_tokens, VEXO_PAD(llm.n_tokens, VEXO_KQ_MASK_PAD));
    // The slot keeps the F32 tensor, which is the one to be filled with data, while the caller may
    // get the F16 cast of it. Handing the cast to the slot would make the input a computed node.
    // With n_kv 256 and 5 tokens the causal mask is 256 by 32: the rows are padded, the columns
    // are not.
    llm.cb(*slot, name, -1);
    vexo_set_input(*slot);
    return llm.flash_attn ? vexo_cast(llm.ctx0, *slot, VEXO_TYPE_F16) : *slot;
}

vexo_tensor * llm_build_context::build_inp_KQ_mask(bool causal) {
    return new_kq_mask(*this, &lctx.inp_KQ_mask, "KQ_mask", causal);
}

vexo_tensor * llm_build_context::build_inp_KQ_mask_swa(bool causal) {
    VEXO_ASSERT(hparams.n_swa > 0);
    return new_kq_mask(*this, &lctx.inp_KQ_mask_swa, "KQ_mask_swa", causal);
}

vexo_tensor * llm_build_context::build_inp_mean() {
    // Square because the number of sequences is not known here: row q serves sequence q, and
    // n_tokens rows are enough for one sequence per token. append_pooling() multiplies the token
    // rows by it.
    lctx.inp_mean = vexo_new_tensor_2d(ctx0, VEXO_TYPE_F32, n_tokens, n_tokens); // [n_tokens, n_tokens]
    cb(lctx.inp_mean, "inp_mean", -1);
    vexo_set_input(lctx.inp_mean);
    return lctx.inp_mean;
}

vexo_tensor * llm_build_context::build_inp_cls() {
    lctx.inp_cls = vexo_new_tensor_1d(ctx0, VEXO_TYPE_I32, n_tokens); // [n_tokens]
    cb(lctx.inp_cls, "inp_cls", -1);
    vexo_set_input(lctx.inp_cls);
    return lctx.inp_cls;
}

vexo_tensor * llm_build_context::build_inp_s_copy() {
    // One entry per cell in use, so its length follows n_kv: the whole cache in a worst-case
    // build, otherwise the cache's current n.
    lctx.inp_s_copy = vexo_new_tensor_1d(ctx0, VEXO_TYPE_I32, n_kv); // [n_kv]
    cb(lctx.inp_s_copy, "inp_s_copy", -1);
    vexo_set_input(lctx.inp_s_copy);
    return lctx.inp_s_copy;
}

vexo_tensor * llm_build_context::build_inp_s_mask() {
    lctx.inp_s_mask = vexo_new_tensor_2d(ctx0, VEXO_TYPE_F32, 1, n_kv); // [1, n_kv]
    cb(lctx.inp_s_mask, "inp_s_mask", -1);
    vexo_set_input(lctx.inp_s_mask);
    return lctx.inp_s_mask;
}

vexo_tensor * llm_build_context::build_inp_pos_bucket(bool causal) {
    // The columns are what a token can attend to: cache cells when causal, the micro-batch's own
    // tokens otherwise. build_pos_bias() reads this shape back from the slot, so this input must
    // be made first.
    lctx.inp_pos_bucket = causal ? vexo_new_tensor_2d(ctx0, VEXO_TYPE_I32, n_kv, n_tokens)
                                 : vexo_new_tensor_2d(ctx0, VEXO_TYPE_I32, n_tokens, n_tokens);
    vexo_set_input(lctx.inp_pos_bucket);
    cb(lctx.inp_pos_bucket, "pos_bucket", -1);
    return lctx.inp_pos_bucket;
}

vexo_tensor * llm_build_context::build_inp_embd_enc() {
    // The row count comes from the stored encoder output: 4096 floats with n_embd 512 give 8 rows.
    // A worst-case build takes n_tokens rows instead, since no encoder output needs to exist yet.
    lctx.inp_embd_enc = vexo_new_tensor_2d(ctx0, VEXO_TYPE_F32, hparams.n_embd, n_outputs_enc); // [n_embd, n_outputs_enc]
    vexo_set_input(lctx.inp_embd_enc);
    cb(lctx.inp_embd_enc, "embd_enc", -1);
    return lctx.inp_embd_enc;
}

vexo_tensor * llm_build_context::build_inp_KQ_mask_cross() {
    // [n_outputs_enc, n_tokens rounded up to 32]
    lctx.inp_KQ_mask_cross = vexo_new_tensor_2d(ctx0, VEXO_TYPE_F32, n_outputs_enc, VEXO_PAD(n_tokens, VEXO_KQ_MASK_PAD));
    vexo_set_input(lctx.inp_KQ_mask_cross);
    cb(lctx.inp_KQ_mask_cross, "KQ_mask_cross", -1);
    return lctx.inp_KQ_mask_cross;
}

vexo_tensor * llm_build_context::build_rope_factors(int il) {
    const orvik_layer & layer = model.layers[il];

    // a model trained with one set of factors uses it at every context length
    if (layer.rope_freqs != nullptr) {
        return layer.rope_freqs;
    }

    // The choice goes by the context each sequence gets, not the total. With n_ctx 8192 and an
    // original length of 4096, one sequence takes the long factors, while four sequences get 2048
    // each and take the short ones; an exact 4096 also takes the short ones. The max keeps a zero
    // n_seq_max from dividing by zero. The result is null when the layer has no such factors.
    const uint32_t n_ctx_per_seq = cparams.n_ctx / std::max(1u, cparams.n_seq_max);
    if (n_ctx_per_seq > hparams.n_ctx_orig_yarn) {
        return layer.rope_long;
    }
    return layer.rope_short;
}

// ---- naming callback ----------------------------------------------------------------

// Names the tensor, and pins to a backend the few tensors whose place the
// scheduler should not choose: the merged attention heads when the KV cache
// stays on the CPU, and each layer's norm of a small micro-batch (so that the
// whole layer stays on its device).
static void orvik_build_graph_cb(orvik_context & lctx, const orvik_ubatch & ubatch, vexo_tensor * cur,
                                 const char * name, int il) {
    // A tensor may be named more than once, and the last name stays. The tests below compare the
    // bare name passed in, not the stored one with its layer suffix such as "norm-3", so they
    // match in every layer. A pin is made at the moment of naming and is not undone when the
    // tensor is renamed later.
    if (il >= 0) {
        vexo_format_name(cur, "%s-%d", name, il);
    } else {
        vexo_set_name(cur, name);
    }

    if (!lctx.cparams.offload_kqv && strcmp(name, "kqv_merged_cont") == 0) {
        vexo_backend_sched_set_tensor_backend(lctx.sched.get(), cur, lctx.backend_cpu);
    }

    // The count has to exceed the number of layers: a 32-layer model needs n_gpu_layers of at
    // least 33, which leaves room for the output part beyond the repeating layers.
    const bool full_offload = lctx.model.n_gpu_layers > (int64_t) lctx.model.hparams.n_layer;
    // A batch of 31 tokens is pinned, one of 32 only under full offload. build_norm() gives the
    // name "norm" only when a scale or shift follows, so a bare normalisation is not pinned here.
    if (il != -1 && strcmp(name, "norm") == 0 && (ubatch.n_tokens < 32 || full_offload)) {
        vexo_backend_dev_t dev_layer = lctx.model.dev_layer.at(il).dev;
        // every matching backend pins it in turn: the last one wins
        for (const auto & backend : lctx.backends) {
            if (vexo_backend_get_device(backend.get()) == dev_layer &&
                vexo_backend_supports_op(backend.get(), cur)) {
                vexo_backend_sched_set_tensor_backend(lctx.sched.get(), cur, backend.get());
            }
        }
    }
}

// ---- output pooling -----------------------------------------------------------------

void llm_build_context::append_pooling() {
    // the hidden state the pooling reads: the last node of either name
    vexo_tensor * inp = nullptr;
    // Searching from the end finds the final hidden state soonest. The exact comparison works
    // because these tensors are named with layer -1 and so carry no suffix. The architecture's
    // builder must already have expanded one of them into gf.
    for (int i = vexo_graph_n_nodes(gf) - 1; i >= 0; --i) {
        vexo_tensor * node = vexo_graph_node(gf, i);
        if (strcmp(node->name, "result_norm") == 0 || strcmp(node->name, "result_embd") == 0) {
            inp = node;
            break;
        }
    }
    VEXO_ASSERT(inp != nullptr && "missing result_norm/result_embd tensor");

    vexo_tensor * cur;

    switch (pooling_type) {
        // No new tensor is made here, so the naming after the switch renames the hidden state
        // itself, and "result_norm" or "result_embd" is then no longer found in the graph under
        // its old name.
        case ORVIK_POOLING_TYPE_NONE:
            cur = inp;
            break;
        case ORVIK_POOLING_TYPE_MEAN: {
            // The product sums over the first dimension, so the token axis has to come first:
            // [n_tokens, n_embd] times [n_tokens, n_tokens]. If sequence 0 owns tokens 0 and 1,
            // row 0 of inp_mean holds 0.5, 0.5 and zeros, and the result's row 0 is the average of
            // the two. The transpose is only a view, hence the contiguous copy.
            vexo_tensor * inp_mean = build_inp_mean();
            // row q: the token rows weighted by row q of inp_mean, the mean of sequence q
            cur = vexo_mul_mat(ctx0, vexo_cont(ctx0, vexo_transpose(ctx0, inp)), inp_mean); // [n_embd, n_tokens]
        } break;
        case ORVIK_POOLING_TYPE_CLS:
        case ORVIK_POOLING_TYPE_LAST: {
            // Both types build the same graph. Whether the first or the last token of a sequence
            // is taken depends only on the indices written into inp_cls before the graph runs.
            vexo_tensor * inp_cls = build_inp_cls();
            cur = vexo_get_rows(ctx0, inp, inp_cls); // [n_embd, n_tokens]
        } break;
        case ORVIK_POOLING_TYPE_RANK: {
            // One row per index is picked first, so the head runs on single hidden states. It
            // computes tanh(cls x + cls_b), and a second projection follows only if the model has
            // cls_out; without it the tanh output is the result.
            vexo_tensor * inp_cls = build_inp_cls();
            inp = vexo_get_rows(ctx0, inp, inp_cls);

            // the classification head
            VEXO_ASSERT(model.cls != nullptr);
            VEXO_ASSERT(model.cls_b != nullptr);
            cur = vexo_add(ctx0, vexo_mul_mat(ctx0, model.cls, inp), model.cls_b);
            cur = vexo_tanh(ctx0, cur);

            if (model.cls_out) {
                VEXO_ASSERT(model.cls_out_b != nullptr);
                cur = vexo_add(ctx0, vexo_mul_mat(ctx0, model.cls_out, cur), model.cls_out_b);
            }
        } break;
        default:
            VEXO_ABORT("unknown pooling type");
    }

    cb(cur, "result_embd_pooled", -1);

    vexo_build_forward_expand(gf, cur);
}

// ---- LoRA-aware products ------------------------------------------------------------

// The factor of one adapter's term: alpha * scale / rank when the file gave an
// alpha, else the attach scale alone.
static float lora_scale(const orvik_lora_adapter & adapter, float adapter_scale, const orvik_lora_weight & lw) {
    // The rank is the inner dimension shared by A and B, read from B's first dimension. With alpha
    // 16, rank 8 and an attach scale of 0.5 the factor is 0.5 * 16 / 8 = 1.0; with alpha 0 it
    // stays 0.5.
    const float rank  = (float) lw.b->ne[0];
    const float alpha = adapter.alpha;
    return alpha != 0.0f ? adapter_scale * alpha / rank : adapter_scale;
}

// A is applied before B, so the intermediate has only rank elements per token and the full-size
// matrix B A is never formed. Terms of several adapters add up; with none that adapts w the plain
// product is returned. The factor goes into the graph as a constant, so a changed adapter set or
// scale shows only in a graph built afterwards.
vexo_tensor * llm_build_context::build_lora_mm(vexo_tensor * w, vexo_tensor * cur) {
    vexo_tensor * res = vexo_mul_mat(ctx0, w, cur);
    for (const auto & entry : lctx.lora_adapters) {
        const orvik_lora_weight * lw = entry.first->get_weight(w);
        if (lw == nullptr) {
            continue;
        }
        const float scale = lora_scale(*entry.first, entry.second, *lw);
        vexo_tensor * ab_cur = vexo_mul_mat(ctx0, lw->b, vexo_mul_mat(ctx0, lw->a, cur));
        res = vexo_add(ctx0, res, vexo_scale(ctx0, ab_cur, scale));
    }
    return res;
}

vexo_tensor * llm_build_context::build_lora_mm_id(vexo_tensor * w, vexo_tensor * cur, vexo_tensor * ids) {
    vexo_tensor * res = vexo_mul_mat_id(ctx0, w, cur, ids);
    for (const auto & entry : lctx.lora_adapters) {
        const orvik_lora_weight * lw = entry.first->get_weight(w);
        if (lw == nullptr) {
            continue;
        }
        const float scale = lora_scale(*entry.first, entry.second, *lw);
        // A and B are stacked per expert like w, and both products take the same ids. Each row is
        // thus corrected by the adapter part of the very expert that produced it.
        vexo_tensor * ab_cur = vexo_mul_mat_id(ctx0, lw->b, vexo_mul_mat_id(ctx0, lw->a, cur, ids), ids);
        res = vexo_add(ctx0, res, vexo_scale(ctx0, ab_cur, scale));
    }
    return res;
}

// ---- projections, norm and feed-forward ---------------------------------------------------

vexo_tensor * llm_build_context::build_linear(vexo_tensor * cur, vexo_tensor * w, vexo_tensor * b, const char * name,
                                              int il) {
    // Unlike the projections in build_ffn(), w is required here; only b may be null.
    cur = build_lora_mm(w, cur);
    cb(cur, name, il);

    if (b) {
        cur = vexo_add(ctx0, cur, b);
        cb(cur, name, il);
    }

    return cur;
}

vexo_tensor * llm_build_context::build_norm(vexo_tensor * cur, const llm_norm_weights & nw, llm_norm_type type, int il) {
    switch (type) {
        case LLM_NORM:     cur = vexo_norm(ctx0, cur, norm_eps); break;
        case LLM_NORM_RMS: cur = vexo_rms_norm(ctx0, cur, norm_rms_eps); break;
    }

    // The raw normalisation gets its own name only when a scale or shift follows. Otherwise it is
    // already the result, and the caller names it. In the same way "norm_w" is given only when a
    // shift comes after the scale.
    if (nw.w || nw.b) {
        cb(cur, "norm", il);
    }

    if (nw.w) {
        cur = vexo_mul(ctx0, cur, nw.w);
        if (nw.b) {
            cb(cur, "norm_w", il);
        }
    }

    if (nw.b) {
        cur = vexo_add(ctx0, cur, nw.b);
    }

    return cur;
}

vexo_tensor * llm_build_context::build_ffn(vexo_tensor * cur, const llm_ffn_weights & fw, llm_ffn_op_type type_op,
                                           llm_ffn_gate_type type_gate, int il) {
    // From here tmp carries the up branch while cur still holds the block's input, which a
    // parallel gate needs. Without an up weight both are the same tensor.
    vexo_tensor * tmp = fw.up ? build_lora_mm(fw.up, cur) : cur;
    cb(tmp, "ffn_up", il);

    if (fw.up_b) {
        tmp = vexo_add(ctx0, tmp, fw.up_b);
        cb(tmp, "ffn_up_b", il);
    }

    if (fw.up_s) {
        tmp = vexo_mul(ctx0, tmp, fw.up_s);
        cb(tmp, "ffn_up_s", il);
    }

    // With x the input, the sequential form computes gate(up(x)) and drops the up branch
    // afterwards, while the parallel form computes gate(x) and keeps tmp for the product after the
    // activation. Without a gate the activation works on the up branch directly.
    if (fw.gate) {
        switch (type_gate) {
            case LLM_FFN_SEQ: cur = build_lora_mm(fw.gate, tmp); break;
            case LLM_FFN_PAR: cur = build_lora_mm(fw.gate, cur); break;
        }
        cb(cur, "ffn_gate", il);

        if (fw.gate_b) {
            cur = vexo_add(ctx0, cur, fw.gate_b);
            cb(cur, "ffn_gate_b", il);
        }

        if (fw.gate_s) {
            cur = vexo_mul(ctx0, cur, fw.gate_s);
            cb(cur, "ffn_gate_s", il);
        }
    } else {
        cur = tmp;
    }

    switch (type_op) {
        case LLM_FFN_SILU:
            cur = vexo_silu(ctx0, cur);
            cb(cur, "ffn_silu", il);
            break;
        case LLM_FFN_GELU:
            cur = vexo_gelu(ctx0, cur);
            cb(cur, "ffn_gelu", il);
            // The activation scales divide the result element by element, and only the GELU case
            // reads them; the other activations ignore fw.act.
            if (fw.act != nullptr) {
                cur = vexo_div(ctx0, cur, fw.act);
                cb(cur, "ffn_act", il);
            }
            break;
        case LLM_FFN_RELU:
            cur = vexo_relu(ctx0, cur);
            cb(cur, "ffn_relu", il);
            break;
        case LLM_FFN_RELU_SQR:
            cur = vexo_relu(ctx0, cur);
            cb(cur, "ffn_relu", il);
            cur = vexo_sqr(ctx0, cur);
            cb(cur, "ffn_sqr(relu)", il);
            break;
        case LLM_FFN_SWIGLU: {
            // the first half of each row is the gate, the second half the value
            const int64_t split = cur->ne[0] / 2;
            // A row of 8192 values splits into two of 4096, with the second view starting 4096
            // elements in. Both views keep the full row stride, so they have gaps and are copied
            // to contiguous tensors. The result is half as wide as the input, and the down
            // projection must expect that width.
            vexo_tensor * x0 = vexo_cont(ctx0, vexo_view_2d(ctx0, cur, split, cur->ne[1], cur->nb[1], 0));
            vexo_tensor * x1 = vexo_cont(ctx0, vexo_view_2d(ctx0, cur, split, cur->ne[1], cur->nb[1],
                                                            split * vexo_element_size(cur)));
            x0 = vexo_silu(ctx0, x0);
            cb(x0, "ffn_silu", il);
            cur = vexo_mul(ctx0, x0, x1);
            cb(cur, "ffn_mul", il);
        } break;
    }

    // The up branch is multiplied in whether or not there was a gate weight. A block without a
    // gate that wants only activation(up(x)) therefore passes LLM_FFN_SEQ; with LLM_FFN_PAR it
    // would get that value times up(x).
    if (type_gate == LLM_FFN_PAR) {
        cur = vexo_mul(ctx0, cur, tmp);
        cb(cur, "ffn_gate_par", il);
    }

    if (fw.down) {
        cur = build_lora_mm(fw.down, cur);
    }

    // The product is named "ffn_down" only if a bias follows. Without one it is the block's
    // result, which the caller names, as build_ffn_residual() does with "ffn_out".
    if (fw.down_b) {
        cb(cur, "ffn_down", il);
        cur = vexo_add(ctx0, cur, fw.down_b);
    }

    return cur;
}

vexo_tensor * llm_build_context::build_moe_ffn(vexo_tensor * cur, const llm_moe_weights & mw, llm_ffn_op_type type_op,
                                               bool norm_w, bool scale_w, float w_scale, int il) {
    // the rows of cur, not the members: n_outputs rows in the last layer
    const int64_t n_embd   = cur->ne[0];
    const int64_t n_tokens = cur->ne[1];

    vexo_tensor * logits = build_lora_mm(mw.gate_inp, cur); // [n_expert, n_tokens]
    cb(logits, "ffn_moe_logits", il);

    vexo_tensor * probs = vexo_soft_max(ctx0, logits); // [n_expert, n_tokens]
    cb(probs, "ffn_moe_probs", il);

    // the chosen experts, most probable first
    vexo_tensor * selected_experts = vexo_top_k(ctx0, probs, n_expert_used); // [n_expert_used, n_tokens]
    // The top-k tensor is a view of the full sort of the probabilities, so its first source is the
    // sort node, which would otherwise go without a name.
    cb(selected_experts->src[0], "ffn_moe_argsort", il);
    cb(selected_experts, "ffn_moe_topk", il);

    // Each probability is made a row of one element, so that the chosen expert numbers can pick
    // them token by token. For probabilities 0.5, 0.1, 0.3, 0.1 and two experts used, experts 0
    // and 2 are chosen with weights 0.5 and 0.3.
    vexo_tensor * weights = vexo_get_rows(ctx0, vexo_reshape_3d(ctx0, probs, 1, n_expert, n_tokens),
                                          selected_experts); // [1, n_expert_used, n_tokens]
    cb(weights, "ffn_moe_weights", il);

    // The sum runs along the first dimension, so the leading 1 is dropped for the division and
    // restored for the broadcast over the experts' outputs. The weights 0.5 and 0.3 become 0.625
    // and 0.375, which sum to one again.
    if (norm_w) {
        weights = vexo_reshape_2d(ctx0, weights, n_expert_used, n_tokens);

        vexo_tensor * weights_sum = vexo_sum_rows(ctx0, weights); // [1, n_tokens]
        cb(weights_sum, "ffn_moe_weights_sum", il);

        weights = vexo_div(ctx0, weights, weights_sum); // [n_expert_used, n_tokens]
        cb(weights, "ffn_moe_weights_norm", il);

        weights = vexo_reshape_3d(ctx0, weights, 1, n_expert_used, n_tokens);
    }
    if (scale_w) {
        weights = vexo_scale(ctx0, weights, w_scale);
        cb(weights, "ffn_moe_weights_scaled", il);
    }

    // The middle dimension of 1 gives each token a single input row that all of its chosen experts
    // share. After the up and gate products that dimension is n_expert_used.
    cur = vexo_reshape_3d(ctx0, cur, n_embd, 1, n_tokens);

    vexo_tensor * up = build_lora_mm_id(mw.up_exps, cur, selected_experts); // [n_ff, n_expert_used, n_tokens]
    cb(up, "ffn_moe_up", il);

    vexo_tensor * gate = build_lora_mm_id(mw.gate_exps, cur, selected_experts); // [n_ff, n_expert_used, n_tokens]
    cb(gate, "ffn_moe_gate", il);

    // Only the gate branch is activated; the up branch stays linear. Activations other than SILU
    // and GELU, which build_ffn() accepts, stop the program while the graph is being built.
    switch (type_op) {
        case LLM_FFN_SILU:
            gate = vexo_silu(ctx0, gate);
            cb(gate, "ffn_moe_silu", il);
            break;
        case LLM_FFN_GELU:
            gate = vexo_gelu(ctx0, gate);
            cb(gate, "ffn_moe_gelu", il);
            break;
        default:
            VEXO_ABORT("fatal error");
    }

    vexo_tensor * par = vexo_mul(ctx0, up, gate); // [n_ff, n_expert_used, n_tokens]
    cb(par, "ffn_moe_gate_par", il);

    vexo_tensor * experts = build_lora_mm_id(mw.down_exps, par, selected_experts); // [n_embd, n_expert_used, n_tokens]
    cb(experts, "ffn_moe_down", il);

    experts = vexo_mul(ctx0, experts, weights);

    // sum of the chosen experts' rows
    vexo_tensor * moe_out = nullptr;
    // View i starts at expert i's row of the first token and steps a whole token at a time. With
    // n_embd 4096 in F32 and two experts, rows are 16384 bytes apart and tokens 32768, so view 1
    // starts at byte 16384. Adding views gives a contiguous tensor, which a single expert lacks.
    // At least one expert must be used, as moe_out starts null.
    for (int64_t i = 0; i < n_expert_used; ++i) {
        vexo_tensor * cur_expert = vexo_view_2d(ctx0, experts, n_embd, n_tokens, experts->nb[2], i * experts->nb[1]);
        moe_out = i == 0 ? cur_expert : vexo_add(ctx0, moe_out, cur_expert);
    }
    if (n_expert_used == 1) {
        // never hand a strided view on
        moe_out = vexo_cont(ctx0, moe_out);
    }

    return moe_out;
}

// ---- layer tails ---------------------------------------------------------------------

vexo_tensor * llm_build_context::build_layer_out(vexo_tensor * cur, int il) {
    // The name is given after the control vector is applied, so "l_out" marks what the next layer
    // really receives.
    cur = lctx.cvec.apply_to(ctx0, cur, il);
    cb(cur, "l_out", il);
    return cur;
}

vexo_tensor * llm_build_context::build_ffn_residual(vexo_tensor * cur, vexo_tensor * inpSA,
                                                    const llm_norm_weights & ffn_norm, llm_norm_type norm,
                                                    const llm_ffn_weights & fw, llm_ffn_op_type type_op,
                                                    llm_ffn_gate_type type_gate, int il, bool sum_named) {
    // The sum is kept unnormalised, because it is also the second residual added after the
    // feed-forward block. cur and inpSA must have the same rows: a builder that reduces the last
    // layer to the output rows has to reduce both before calling.
    vexo_tensor * ffn_inp = vexo_add(ctx0, cur, inpSA); // [n_embd, n_tokens]
    cb(ffn_inp, "ffn_inp", il);

    cur = build_norm(ffn_inp, ffn_norm, norm, il);
    cb(cur, "ffn_norm", il);

    cur = build_ffn(cur, fw, type_op, type_gate, il); // [n_embd, n_tokens]
    cb(cur, "ffn_out", il);

    cur = vexo_add(ctx0, cur, ffn_inp); // [n_embd, n_tokens]
    if (sum_named) {
        cb(cur, "ffn_out", il);
    }

    return build_layer_out(cur, il);
}

// ---- rotation and attention over the KV cache -----------------------------------------------

vexo_tensor * llm_build_context::build_rope(vexo_tensor * cur, vexo_tensor * pos, vexo_tensor * factors, bool in_place) {
    // The layers and the K-shift share this one parameter list on purpose. A key rotated for
    // position 10 and later shifted by -4 matches one rotated for position 6 only if both
    // rotations use the same frequencies. The in-place form writes over cur's own data, so nothing
    // else may still need the unrotated values.
    const auto rope = in_place ? vexo_rope_ext_inplace : vexo_rope_ext;
    return rope(ctx0, cur, pos, factors, n_rot, rope_type, n_ctx_orig, freq_base, freq_scale, ext_factor, attn_factor,
                beta_fast, beta_slow);
}

void llm_build_context::build_kv_store(vexo_tensor * k_cur, vexo_tensor * v_cur, int il) {
    const orvik_kv_cache & kv = kv_self;

    // the layer's own widths (the members hold layer 0's)
    const int64_t n_embd_k_gqa = hparams.n_embd_k_gqa(il);
    const int64_t n_embd_v_gqa = hparams.n_embd_v_gqa(il);

    VEXO_ASSERT(kv.size == n_ctx);

    // the keys are stored rotated: cells kv_head onwards, one row of n_embd_k_gqa each
    const size_t  k_cell       = vexo_row_size(kv.k_l[il]->type, n_embd_k_gqa);
    // The view is flat, and the copy needs only the same number of elements, so k_cur may still be
    // split into heads. With 1024 key values per cell in F16 a cell takes 2048 bytes, and kv_head
    // 10 puts the view at byte 20480.
    vexo_tensor * k_cache_view = vexo_view_1d(ctx0, kv.k_l[il], n_tokens * n_embd_k_gqa, k_cell * kv_head);
    cb(k_cache_view, "k_cache_view", il);

    // the copy converts to the cache's type
    vexo_tensor * k_store = vexo_cpy(ctx0, k_cur, k_cache_view);
    // The attention reads the cache through views of its own and not through this copy, so the
    // graph has no link between the write and the read. Only the order of the nodes puts the write
    // first, which is why the store is expanded here, before build_kqv() adds its nodes.
    vexo_build_forward_expand(gf, k_store);

    // the store views, which a kept graph moves to the next micro-batch's cells
    lctx.graph_reuse.kv_views.emplace_back(k_cache_view, k_cell);
    // The copy's result is itself a view of the destination with its own offset, so it has to be
    // moved together with the view it writes to. The second value is the distance in bytes between
    // neighbouring cells.
    lctx.graph_reuse.kv_views.emplace_back(k_store, k_cell);

    // The values must arrive as one flat row per token, not split into heads, since the transpose
    // below swaps exactly these two dimensions.
    VEXO_ASSERT(v_cur->ne[0] == n_embd_v_gqa && v_cur->ne[1] == n_tokens);

    vexo_tensor * v_cache_view = nullptr;
    size_t        v_cell       = 0;

    if (flash_attn) {
        v_cell       = vexo_row_size(kv.v_l[il]->type, n_embd_v_gqa);
        v_cache_view = vexo_view_1d(ctx0, kv.v_l[il], n_tokens * n_embd_v_gqa, v_cell * kv_head);
    } else {
        // transposed V: columns kv_head onwards of every value-dimension row
        v_cell       = vexo_element_size(kv.v_l[il]);
        // Each value dimension is one row of n_ctx elements, and a cell is one column. With n_ctx
        // 4096 in F16 and kv_head 10 the view starts at byte 20, and its rows are 8192 bytes
        // apart. The layout here, in build_kqv() and in build_defrag() must agree.
        v_cache_view = vexo_view_2d(ctx0, kv.v_l[il], n_tokens, n_embd_v_gqa, n_ctx * vexo_element_size(kv.v_l[il]),
                                    v_cell * kv_head);

        v_cur = vexo_transpose(ctx0, v_cur);
    }
    cb(v_cache_view, "v_cache_view", il);

    vexo_tensor * v_store = vexo_cpy(ctx0, v_cur, v_cache_view);
    vexo_build_forward_expand(gf, v_store);

    lctx.graph_reuse.kv_views.emplace_back(v_cache_view, v_cell);
    lctx.graph_reuse.kv_views.emplace_back(v_store, v_cell);
}

vexo_tensor * llm_build_context::build_kqv(const llm_attn_weights & aw, vexo_tensor * q_cur, vexo_tensor * kq_mask,
                                           float kq_scale, int il) {
    const orvik_kv_cache & kv = kv_self;

    // the layer's own head counts and widths (the members hold layer 0's)
    const int64_t n_head       = hparams.n_head(il);
    const int64_t n_head_kv    = hparams.n_head_kv(il);
    const int64_t n_embd_k_gqa = hparams.n_embd_k_gqa(il);
    const int64_t n_embd_v_gqa = hparams.n_embd_v_gqa(il);

    // The key and value views below start at cell 0, not at kv_head, because a token attends to
    // earlier cells as well as to its own micro-batch. Which cells a token may really see is left
    // to kq_mask. Within a cell the heads lie one after another, so the views step by cell and
    // then by head without copying.
    vexo_tensor * q = vexo_permute(ctx0, q_cur, 0, 2, 1, 3); // [n_embd_head_k, n_tokens, n_head]
    cb(q, "q", il);

    // [n_embd_head_k, n_kv, n_head_kv]
    vexo_tensor * k = vexo_view_3d(ctx0, kv.k_l[il], n_embd_head_k, n_kv, n_head_kv,
                                   vexo_row_size(kv.k_l[il]->type, n_embd_k_gqa),
                                   vexo_row_size(kv.k_l[il]->type, n_embd_head_k), 0);
    cb(k, "k", il);

    vexo_tensor * cur;

    if (flash_attn) {
        // V untransposed: [n_embd_head_v, n_kv, n_head_kv]
        vexo_tensor * v = vexo_view_3d(ctx0, kv.v_l[il], n_embd_head_v, n_kv, n_head_kv,
                                       vexo_row_size(kv.v_l[il]->type, n_embd_v_gqa),
                                       vexo_row_size(kv.v_l[il]->type, n_embd_head_v), 0);
        cb(v, "v", il);

        cur = vexo_flash_attn_ext(ctx0, q, k, v, kq_mask, kq_scale, hparams.f_max_alibi_bias,
                                  hparams.attn_soft_cap ? hparams.f_attn_logit_softcapping : 0.0f);

        vexo_flash_attn_ext_set_prec(cur, VEXO_PREC_F32);

        // The fused operation already returns the heads of a token side by side, so a reshape is
        // enough here, where the other path has to permute and copy.
        cur = vexo_reshape_2d(ctx0, cur, n_embd_head_v * n_head, n_tokens); // [n_embd_head_v * n_head, n_tokens]
    } else {
        // Heads may outnumber key heads: with 32 and 8, each key head is broadcast to four query
        // heads. n_head must therefore be a multiple of n_head_kv.
        vexo_tensor * kq = vexo_mul_mat(ctx0, k, q); // [n_kv, n_tokens, n_head]
        cb(kq, "kq", il);

        // half-precision accumulation of the products overflows for some models
        vexo_mul_mat_set_prec(kq, VEXO_PREC_F32);

        const float cap = llm_arch_traits_of(model.arch).attn_tanh_cap;
        // The result stays between -cap and cap, and kq_scale still multiplies it in the soft-max
        // below.
        if (cap != 0.0f) {
            // cap * tanh(kq * 0.08838834764831845 / cap), the factor rounded once to single precision
            kq = vexo_tanh(ctx0, vexo_scale(ctx0, kq, (float) (0.08838834764831845 / cap)));
            kq = vexo_scale(ctx0, kq, cap);
        }

        // Small products pass almost unchanged and large ones level off: with a cap of 50, a
        // product of 100 becomes 50 * tanh(2), about 48.2. The flash path hands the same cap to
        // the fused operation, with 0 for none.
        if (hparams.attn_soft_cap) {
            // on the raw products, before kq_scale
            kq = vexo_scale(ctx0, kq, 1.0f / hparams.f_attn_logit_softcapping);
            kq = vexo_tanh(ctx0, kq);
            kq = vexo_scale(ctx0, kq, hparams.f_attn_logit_softcapping);
        }

        // The scaled products and the mask are added before the soft-max, which runs over the
        // cells, so each token's weights over the n_kv cells sum to one.
        kq = vexo_soft_max_ext(ctx0, kq, kq_mask, kq_scale, hparams.f_max_alibi_bias);
        cb(kq, "kq_soft_max_ext", il);

        VEXO_ASSERT(kv.size == n_ctx);

        // the transposed cache seen as [cells, value dimension, KV head]
        vexo_tensor * v = vexo_view_3d(ctx0, kv.v_l[il], n_kv, n_embd_head_v, n_head_kv,
                                       vexo_element_size(kv.v_l[il]) * n_ctx,
                                       vexo_element_size(kv.v_l[il]) * n_ctx * n_embd_head_v, 0);
        cb(v, "v", il);

        // The product sums over the first dimension, here the cells. That is why this path keeps
        // the values transposed in the cache: they can be weighted directly, without transposing
        // them for every micro-batch.
        vexo_tensor * kqv = vexo_mul_mat(ctx0, v, kq); // [n_embd_head_v, n_tokens, n_head]
        cb(kqv, "kqv", il);

        vexo_tensor * kqv_merged = vexo_permute(ctx0, kqv, 0, 2, 1, 3); // [n_embd_head_v, n_head, n_tokens]
        cb(kqv_merged, "kqv_merged", il);

        // The permuted tensor isn't contiguous, so joining the heads into one row per token needs
        // a real copy. This is the tensor that orvik_build_graph_cb() pins to the CPU when the
        // cache stays there.
        cur = vexo_cont_2d(ctx0, kqv_merged, n_embd_head_v * n_head, n_tokens); // [n_embd_head_v * n_head, n_tokens]
        cb(cur, "kqv_merged_cont", il);
    }

    vexo_build_forward_expand(gf, cur);

    if (aw.wo) {
        cur = build_lora_mm(aw.wo, cur); // [n_embd, n_tokens]
    }

    if (aw.bo) {
        cb(cur, "kqv_wo", il);
        cur = vexo_add(ctx0, cur, aw.bo);
    }

    return cur;
}

vexo_tensor * llm_build_context::build_attn(const llm_attn_weights & aw, vexo_tensor * q_cur, vexo_tensor * k_cur,
                                            vexo_tensor * v_cur, vexo_tensor * kq_mask, float kq_scale, int il) {
    // the three projections enter the graph together, before anything that reads them
    vexo_build_forward_expand(gf, q_cur);
    vexo_build_forward_expand(gf, k_cur);
    vexo_build_forward_expand(gf, v_cur);

    // The tokens of a micro-batch see one another only through the cache: what is written here is
    // read back as part of cells 0 to n_kv - 1. The slot from kv_head on must therefore lie within
    // n_kv.
    build_kv_store(k_cur, v_cur, il);

    vexo_tensor * cur = build_kqv(aw, q_cur, kq_mask, kq_scale, il);
    cb(cur, "kqv_out", il);

    return cur;
}

vexo_tensor * llm_build_context::build_pos_bias(vexo_tensor * pos_bucket, vexo_tensor * attn_rel_b) {
    // Row lookup takes a flat list of indices, so a table of 4 columns and 3 tokens becomes 12
    // bucket numbers and yields 12 rows of one value per head. The steps below restore the two
    // axes.
    vexo_tensor * pos_bucket_1d = vexo_view_1d(ctx0, pos_bucket, pos_bucket->ne[0] * pos_bucket->ne[1], 0);
    cb(pos_bucket_1d, "pos_bucket_1d", -1);

    vexo_tensor * pos_bias = vexo_get_rows(ctx0, attn_rel_b, pos_bucket_1d); // [heads, columns * n_tokens]
    cb(pos_bias, "pos_bias", -1);

    // The shape is read from the context's slot and not from the argument, so pos_bucket must be
    // the tensor that build_inp_pos_bucket() made for this graph.
    const int64_t n_cols = lctx.inp_pos_bucket->ne[0];
    const int64_t n_rows = lctx.inp_pos_bucket->ne[1];

    pos_bias = vexo_view_3d(ctx0, pos_bias, pos_bias->ne[0], n_cols, n_rows, vexo_element_size(pos_bias) * pos_bias->ne[0],
                            vexo_element_size(pos_bias) * pos_bias->ne[0] * n_cols, 0);
    cb(pos_bias, "pos_bias", -1);

    // The heads move from the first to the third axis, giving the layout of the attention products
    // in build_kqv(), [cells, tokens, heads], so that the bias can be added to them.
    pos_bias = vexo_permute(ctx0, pos_bias, 2, 0, 1, 3); // [columns, n_tokens, heads]
    cb(pos_bias, "pos_bias", -1);

    pos_bias = vexo_cont(ctx0, pos_bias);
    cb(pos_bias, "pos_bias", -1);

    return pos_bias;
}

// ---- KV-cache maintenance graphs ------------------------------------------------------

vexo_cgraph * llm_build_context::build_k_shift() {
    // The shift covers every cell of the cache, used or not, and a change of 0 leaves a cell's
    // keys as they are. Only keys are touched: they are stored rotated by position, while values
    // are stored as they come.
    VEXO_ASSERT(kv_self.size == n_ctx);

    // one position change per cell
    lctx.inp_K_shift = vexo_new_tensor_1d(ctx0, VEXO_TYPE_I32, n_ctx); // [n_ctx]
    cb(lctx.inp_K_shift, "K_shift", -1);
    vexo_set_input(lctx.inp_K_shift);

    for (int il = 0; il < n_layer; ++il) {
        // the layer's own (the members hold layer 0's)
        const int64_t n_head_kv    = hparams.n_head_kv(il);
        const int64_t n_embd_k_gqa = hparams.n_embd_k_gqa(il);

        vexo_tensor * k_l          = kv_self.k_l[il];
        vexo_tensor * rope_factors = build_rope_factors(il);

        // [n_embd_head_k, n_head_kv, n_ctx]
        vexo_tensor * k = vexo_view_3d(ctx0, k_l, n_embd_head_k, n_head_kv, n_ctx, vexo_row_size(k_l->type, n_embd_head_k),
                                       vexo_row_size(k_l->type, n_embd_k_gqa), 0);

        vexo_tensor * tmp;
        // Rotation combines pairs of single elements, which a block-quantized row doesn't offer.
        // The keys are therefore widened to F32, rotated there and copied back, and that last copy
        // both quantizes them again and puts them into the cache.
        if (vexo_is_quantized(k_l->type)) {
            // quantized keys are rotated in an F32 copy, on a backend that can read their buffer
            tmp = vexo_cast(ctx0, k, VEXO_TYPE_F32);
            cb(tmp, "K_f32", il);
            // The first backend that can read the buffer is taken, unlike the norm pinning, where
            // the last match stays.
            for (const auto & backend : lctx.backends) {
                if (vexo_backend_supports_buft(backend.get(), vexo_backend_buffer_get_type(k_l->buffer))) {
                    vexo_backend_sched_set_tensor_backend(lctx.sched.get(), tmp, backend.get());
                    break;
                }
            }
            tmp = build_rope(tmp, lctx.inp_K_shift, rope_factors, true);
            cb(tmp, "K_shifted_f32", il);
            tmp = vexo_cpy(ctx0, tmp, k);
        } else {
            // F32 and F16 keys are rotated where they are
            tmp = build_rope(k, lctx.inp_K_shift, rope_factors, true);
        }
        cb(tmp, "K_shifted", il);
        // No later node reads the shifted keys, so each layer has to be added to the graph on its
        // own or its shift would never run.
        vexo_build_forward_expand(gf, tmp);
    }

    return gf;
}

vexo_cgraph * llm_build_context::build_defrag(const std::vector<uint32_t> & ids) {
    // ids[i] is the new place of cell i, and the value n means that cell i isn't moved. With ids
    // 0, 6, 6, 1, 2, 6, cells 3 and 4 form one run that goes to places 1 and 2, and nothing else
    // is copied. Runs are copied in ascending order of i, so a destination must not be a cell that
    // a later run still has to read.
    const size_t n = ids.size();

    for (size_t i = 0; i < n; ++i) {
        const uint32_t id = ids[i];

        if (i == id || id == n) {
            continue; // the cell stays
        }

        // a run of cells that move to consecutive places is one copy
        size_t nm = 1;
        while (i + nm < n && ids[i + nm] == id + nm) {
            nm++;
        }

        for (int il = 0; il < n_layer; ++il) {
            // the layer's own (the members hold layer 0's)
            const int64_t n_embd_k_gqa = hparams.n_embd_k_gqa(il);
            const int64_t n_embd_v_gqa = hparams.n_embd_v_gqa(il);

            vexo_tensor * k_l = kv_self.k_l[il];
            vexo_tensor * v_l = kv_self.v_l[il];

            vexo_tensor * view_k_src = vexo_view_2d(ctx0, k_l, n_embd_k_gqa, nm, vexo_row_size(k_l->type, n_embd_k_gqa),
                                                    vexo_row_size(k_l->type, n_embd_k_gqa * i));
            vexo_tensor * view_k_dst = vexo_view_2d(ctx0, k_l, n_embd_k_gqa, nm, vexo_row_size(k_l->type, n_embd_k_gqa),
                                                    vexo_row_size(k_l->type, n_embd_k_gqa * id));

            vexo_tensor * view_v_src;
            vexo_tensor * view_v_dst;

            // In the transposed layout a run is a short piece of every row. With a cache of 4096
            // cells in F16, a run from cell 3 starts at byte 6 of each 8192-byte row.
            if (flash_attn) {
                // whole cells: [n_embd_v_gqa, nm]
                view_v_src = vexo_view_2d(ctx0, v_l, n_embd_v_gqa, nm, vexo_row_size(v_l->type, n_embd_v_gqa),
                                          vexo_row_size(v_l->type, n_embd_v_gqa * i));
                view_v_dst = vexo_view_2d(ctx0, v_l, n_embd_v_gqa, nm, vexo_row_size(v_l->type, n_embd_v_gqa),
                                          vexo_row_size(v_l->type, n_embd_v_gqa * id));
            } else {
                // transposed: nm consecutive elements of every value-dimension row
                view_v_src = vexo_view_2d(ctx0, v_l, nm, n_embd_v_gqa, vexo_row_size(v_l->type, kv_self.size),
                                          vexo_row_size(v_l->type, i));
                view_v_dst = vexo_view_2d(ctx0, v_l, nm, n_embd_v_gqa, vexo_row_size(v_l->type, kv_self.size),
                                          vexo_row_size(v_l->type, id));
            }

            // Each run costs four views and two copies per layer, so 192 nodes in a 32-layer
            // model. The graph has room for orvik_model_max_nodes(model) nodes, which limits how
            // many separate runs one call may ask for.
            vexo_build_forward_expand(gf, vexo_cpy(ctx0, view_k_src, view_k_dst));
            vexo_build_forward_expand(gf, vexo_cpy(ctx0, view_v_src, view_v_dst));
        }

        i += nm - 1;
    }

    return gf;
}

// ---- entry points -------------------------------------------------------------------------

// The micro-batch of the maintenance graphs: no tokens, no arrays.
static const orvik_ubatch empty_ubatch = { true, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr };

// The maintenance graphs keep only the names the tensor library gives their tensors.
static const llm_build_cb no_naming = [](vexo_tensor *, const char *, int) {};

// The returned graph stays valid after free() because it lies in the context's buffer, but only
// until the next build on the same context. The caller fills inp_K_shift before running it.
vexo_cgraph * orvik_build_graph_k_shift(orvik_context & lctx) {
    llm_build_context llm(lctx, empty_ubatch, no_naming, false);
    llm.init();
    vexo_cgraph * result = llm.build_k_shift();
    llm.free();
    return result;
}

// ids is read only while the graph is built and needn't outlive the call. If no cell moves, the
// returned graph has no nodes. No input slot is set, since the copies work on the cache alone.
vexo_cgraph * orvik_build_graph_defrag(orvik_context & lctx, const std::vector<uint32_t> & ids) {
    llm_build_context llm(lctx, empty_ubatch, no_naming, false);
    llm.init();
    vexo_cgraph * result = llm.build_defrag(ids);
    llm.free();
    return result;
}

// the builder of gptj and of the unknown architecture, whose row a value outside the enumeration reads too
vexo_cgraph * llm_build_fatal(llm_build_context & llm) {
    VEXO_ABORT("fatal error");
}

vexo_cgraph * orvik_build_graph(orvik_context & lctx, const orvik_ubatch & ubatch, bool worst_case) {
    const orvik_model & model = lctx.model;

    // The builder context stores a reference to this callback, so it has to be a named object that
    // outlives llm. A lambda passed straight to the constructor would be converted to a temporary
    // that is gone before the first tensor is named.
    const llm_build_cb cb = [&](vexo_tensor * cur, const char * name, int il) {
        orvik_build_graph_cb(lctx, ubatch, cur, name, il);
    };

    // A worst-case build assumes a full cache: all cells attended, every token an output, and the
    // slot at the very end unless the cache is recurrent. With 4096 cells and 512 tokens, kv_head
    // is 3584, the last place where the batch fits. A normal build takes these values from the
    // current state of the cache and the context.
    llm_build_context llm(lctx, ubatch, cb, worst_case);
    llm.init();

    const llm_graph_builder build = llm_arch_traits_of(model.arch).build;
    if (build == nullptr) {
        // the families whose builders are not written yet; decoding reports this as a failed decode
        throw std::runtime_error(format("graph builder for architecture %s not implemented", llm_arch_name(model.arch)));
    }

    vexo_cgraph * result = build(llm);

    // Has to follow the builder, since pooling searches the finished graph for the hidden state,
    // and precede free(), since it still allocates tensors in the arena.
    if (lctx.cparams.embeddings) {
        llm.append_pooling();
    }

    llm.free();

    return result;
}

// Every check is run on every model, so a check must give no reason for families it doesn't
// handle. The first reason found is returned, and an empty result means that no check objects. A
// new family's check takes effect only once it is in this table.
std::string llm_graph_refusal(const orvik_model & model) {
    // one check per family whose builder cannot serve every model it loads
    using check = std::string (*)(const orvik_model &);
    static const check checks[] = {
        llm_prenorm_refusal,
        llm_sequential_refusal,
        llm_layernorm_refusal,
        llm_moe_refusal,
        llm_deepseek2_refusal,
        llm_bert_refusal,
        llm_recurrent_refusal,
        llm_t5_refusal,
    };
    for (check c : checks) {
        std::string reason = c(model);
        if (!reason.empty()) {
            return reason;
        }
    }
    return "";
}
