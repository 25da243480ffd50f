// Decoding and encoding: the checks of a caller's batch, the loop over the
// micro-batches of a decode with its KV-cache slots, the one micro-batch of an
// encode, the reading back of logits and embeddings, and the public
// orvik_decode and orvik_encode.
#include "orvik-batch.h"
#include "orvik-context.h"
#include "orvik-decode.h"
#include "orvik-graph.h"
#include "orvik-impl.h"
#include "orvik-kv-cache.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

namespace {

// Refuses a caller's batch that decoding or encoding cannot take, before anything of it
// is read beyond its own arrays: false after logging the reason under func.
bool orvik_batch_is_valid(const orvik_context & lctx, const orvik_batch & batch, const char * func) {
    const auto & cparams = lctx.cparams;
    const auto & model   = lctx.model;

    if (batch.n_tokens == 0) {
        ORVIK_LOG_ERROR("%s: n_tokens == 0\n", func);
        return false;
    }
    if (batch.n_tokens < 0) {
        ORVIK_LOG_ERROR("%s: n_tokens = %d is negative\n", func, batch.n_tokens);
        return false;
    }
    if (lctx.sched == nullptr) {
        ORVIK_LOG_ERROR("%s: the context of a vocabulary-only model cannot compute\n", func);
        return false;
    }
    if ((batch.token == nullptr) == (batch.embd == nullptr)) {
        ORVIK_LOG_ERROR("%s: a batch needs either token ids or embeddings, not %s\n", func,
                        batch.token ? "both" : "neither");
        return false;
    }
    if (batch.token) {
        // the rows of the token embedding as well as the vocabulary's ids
        const uint32_t n_vocab = std::min(model.vocab.n_vocab, model.hparams.n_vocab);
        for (int32_t i = 0; i < batch.n_tokens; ++i) {
            if (batch.token[i] < 0 || (uint32_t) batch.token[i] >= n_vocab) {
                ORVIK_LOG_ERROR("%s: invalid token[%d] = %d\n", func, i, batch.token[i]);
                return false;
            }
        }
    }
    if ((uint32_t) batch.n_tokens > cparams.n_batch) {
        ORVIK_LOG_ERROR("%s: n_tokens = %d is more than n_batch = %u\n", func, batch.n_tokens, cparams.n_batch);
        return false;
    }
    if (batch.pos) {
        for (int32_t i = 0; i < batch.n_tokens; ++i) {
            if (batch.pos[i] < 0) {
                ORVIK_LOG_ERROR("%s: invalid pos[%d] = %d\n", func, i, batch.pos[i]);
                return false;
            }
        }
    }
    if (batch.n_seq_id) {
        for (int32_t i = 0; i < batch.n_tokens; ++i) {
            // without the caller's lists every token gets the one-entry default list
            if (batch.n_seq_id[i] <= 0 || (batch.seq_id == nullptr && batch.n_seq_id[i] != 1)) {
                ORVIK_LOG_ERROR("%s: invalid n_seq_id[%d] = %d\n", func, i, batch.n_seq_id[i]);
                return false;
            }
        }
    }
    if (batch.seq_id) {
        for (int32_t i = 0; i < batch.n_tokens; ++i) {
            if (batch.seq_id[i] == nullptr) {
                ORVIK_LOG_ERROR("%s: seq_id[%d] is NULL\n", func, i);
                return false;
            }
            const int32_t n_seq_id = batch.n_seq_id ? batch.n_seq_id[i] : 1;
            for (int32_t s = 0; s < n_seq_id; ++s) {
                const orvik_seq_id seq_id = batch.seq_id[i][s];
                // a recurrent cache's slot search refuses an id past its cells itself, with the
                // hint to ask for more of them (result 1)
                const bool past_max = (uint32_t) seq_id >= cparams.n_seq_max && !lctx.kv_self.recurrent;
                if (seq_id < 0 || past_max) {
                    ORVIK_LOG_ERROR("%s: invalid seq_id[%d][%d] = %d, the context takes [0, %u)\n", func, i, s, seq_id,
                                    cparams.n_seq_max);
                    return false;
                }
            }
        }
    }
    return true;
}

// A thread count the CPU backend can run a graph with (a caller can set any number).
bool orvik_thread_count_is_valid(int n_threads, const char * func) {
    if (n_threads <= 0 || n_threads > VEXO_MAX_N_THREADS) {
        ORVIK_LOG_ERROR("%s: n_threads = %d is outside [1, %d]\n", func, n_threads, VEXO_MAX_N_THREADS);
        return false;
    }
    return true;
}

// Pooled vectors are rows of the micro-batch's result indexed by sequence id.
bool orvik_pooled_seq_ids_fit(const orvik_ubatch & ubatch, const char * func) {
    for (uint32_t s = 0; s < ubatch.n_seqs; ++s) {
        const orvik_seq_id seq_id = ubatch.seq_id[s][0];
        if ((uint32_t) seq_id >= ubatch.n_tokens) {
            ORVIK_LOG_ERROR("%s: seq_id %d of pooled embeddings must be below the micro-batch's %u tokens\n", func,
                            seq_id, ubatch.n_tokens);
            return false;
        }
    }
    return true;
}

// Marks the start of the computation that the next synchronization books the tokens to.
void orvik_queue_tokens(orvik_context & lctx, uint32_t n_tokens) {
    if (lctx.t_compute_start_us == 0) {
        lctx.t_compute_start_us = vexo_time_us();
    }
    lctx.n_queued_tokens += n_tokens;
}

// Output rows for n_outputs outputs of a batch; false after logging under func.
bool orvik_reserve_batch_outputs(orvik_context & lctx, uint32_t n_outputs, const char * func) {
    if (orvik_output_reserve(lctx, n_outputs) < n_outputs) {
        ORVIK_LOG_ERROR("%s: could not reserve space for batch with %u outputs\n", func, n_outputs);
        return false;
    }
    return true;
}

// The threads a micro-batch is computed with: generation (one token) and prompt
// processing have their own count and pool.
struct orvik_ubatch_threads {
    int               n_threads;
    vexo_threadpool_t threadpool;
};

orvik_ubatch_threads orvik_threads_for(const orvik_context & lctx, uint32_t n_tokens) {
    if (n_tokens == 1) {
        return { lctx.cparams.n_threads, lctx.threadpool };
    }
    return { lctx.cparams.n_threads_batch, lctx.threadpool_batch };
}

// Resets the scheduler, hands it the evaluation callback and builds the graph of one
// micro-batch; null after logging why it could not be built (an architecture without
// a builder).
vexo_cgraph * orvik_build_graph_checked(orvik_context & lctx, const orvik_ubatch & ubatch, const char * func) {
    vexo_backend_sched_reset(lctx.sched.get());
    vexo_backend_sched_set_eval_callback(lctx.sched.get(), lctx.cparams.cb_eval, lctx.cparams.cb_eval_user_data);

    try {
        return orvik_build_graph(lctx, ubatch, false);
    } catch (const std::exception & err) {
        ORVIK_LOG_ERROR("%s: failed to build the graph: %s\n", func, err.what());
        return nullptr;
    }
}

// The last node of the graph with this name, searching from the end.
vexo_tensor * orvik_graph_last_named(vexo_cgraph * gf, const char * name) {
    for (int i = vexo_graph_n_nodes(gf) - 1; i >= 0; --i) {
        vexo_tensor * node = vexo_graph_node(gf, i);
        if (strcmp(node->name, name) == 0) {
            return node;
        }
    }
    return nullptr;
}

// The node if it has this name, else null.
vexo_tensor * orvik_if_named(vexo_tensor * node, const char * name) {
    return strcmp(node->name, name) == 0 ? node : nullptr;
}

// What a decode or an encode reads back from its graph.
enum class orvik_graph_result {
    LOGITS,             // decoding: the last node, named result_output
    ENCODER_OUTPUT,     // encoding for a decoder: the last node, named result_norm
    EMBD_POOLED,        // decoding: the last node named result_embd_pooled, wherever it stands
    EMBD_POOLED_AT_END, // encoding: result_embd_pooled as the last node or the one before it
};

// The tensor a decode or an encode reads its results from, or null after logging under
// func that the graph lacks it. A missing encoder output is reported as a missing
// result_output, the message callers have always seen for it.
vexo_tensor * orvik_graph_result_tensor(vexo_cgraph * gf, orvik_graph_result which, const char * func) {
    static const char * pooled = "result_embd_pooled";

    vexo_tensor * result = nullptr;
    switch (which) {
        case orvik_graph_result::LOGITS:
            result = orvik_if_named(vexo_graph_node(gf, -1), "result_output");
            break;
        case orvik_graph_result::ENCODER_OUTPUT:
            result = orvik_if_named(vexo_graph_node(gf, -1), "result_norm");
            break;
        case orvik_graph_result::EMBD_POOLED:
            result = orvik_graph_last_named(gf, pooled);
            break;
        case orvik_graph_result::EMBD_POOLED_AT_END: {
            // the pooled result, or the node before a last one of another name
            vexo_tensor * embd = vexo_graph_node(gf, -1);
            if (strcmp(embd->name, pooled) != 0 && vexo_graph_n_nodes(gf) >= 2) {
                embd = vexo_graph_node(gf, -2);
            }
            result = orvik_if_named(embd, pooled);
            break;
        }
    }
    if (result != nullptr) {
        return result;
    }
    if (which == orvik_graph_result::EMBD_POOLED || which == orvik_graph_result::EMBD_POOLED_AT_END) {
        ORVIK_LOG_ERROR("%s: missing embeddings tensor\n", func);
    } else {
        ORVIK_LOG_ERROR("%s: missing result_output tensor\n", func);
    }
    return nullptr;
}

// The result code of a computation status that is not success.
orvik_decode_status orvik_compute_failure_code(vexo_status status) {
    switch (status) {
        case VEXO_STATUS_ABORTED:      return ORVIK_DECODE_ABORTED;
        case VEXO_STATUS_ALLOC_FAILED: return ORVIK_DECODE_ALLOC_FAILED;
        default:                       return ORVIK_DECODE_COMPUTE_FAILED;
    }
}

// Allocates a built graph (a kept one is allocated already), writes its inputs for the
// micro-batch and computes it.
orvik_decode_status orvik_compute_ubatch(orvik_context & lctx, vexo_cgraph * gf, const orvik_ubatch & ubatch,
                                         const orvik_ubatch_threads & threads, bool allocated = false) {
    // the scheduler logs why; without an allocation no input can be written
    if (!allocated && !vexo_backend_sched_alloc_graph(lctx.sched.get(), gf)) {
        return ORVIK_DECODE_ALLOC_FAILED;
    }

    orvik_set_inputs(lctx, ubatch);

    const vexo_status status = orvik_graph_compute(lctx, gf, threads.n_threads, threads.threadpool);
    if (status != VEXO_STATUS_SUCCESS) {
        return orvik_compute_failure_code(status);
    }
    return ORVIK_DECODE_OK;
}

// Copies the pooled vector of every sequence of the micro-batch that has none yet:
// row seq_id of the pooled result, one float per sequence for RANK.
void orvik_copy_pooled(orvik_context & lctx, vexo_backend_t backend, vexo_tensor * embd, const orvik_ubatch & ubatch) {
    const size_t n_floats = lctx.cparams.pooling_type == ORVIK_POOLING_TYPE_RANK ? 1 : lctx.model.hparams.n_embd;
    for (uint32_t s = 0; s < ubatch.n_seqs; ++s) {
        const orvik_seq_id seq_id = ubatch.seq_id[s][0];
        if (lctx.embd_seq.find(seq_id) != lctx.embd_seq.end()) {
            continue;
        }
        std::vector<float> & embd_out = lctx.embd_seq[seq_id];
        embd_out.resize(n_floats);
        vexo_backend_tensor_get_async(backend, embd, embd_out.data(), n_floats * seq_id * sizeof(float),
                                      n_floats * sizeof(float));
    }
}

// What the graph of this micro-batch is built for, as a kept graph is matched on.
orvik_graph_reuse::key orvik_graph_key(const orvik_context & lctx, const orvik_ubatch & ubatch) {
    orvik_graph_reuse::key k;
    k.n_tokens     = ubatch.n_tokens;
    k.n_seq_tokens = ubatch.n_seq_tokens;
    k.n_seqs       = ubatch.n_seqs;
    k.equal_seqs   = ubatch.equal_seqs;
    k.token        = ubatch.token != nullptr;
    k.n_outputs    = lctx.n_outputs;
    k.n_kv         = lctx.kv_self.n;
    k.causal_attn  = lctx.cparams.causal_attn;
    k.cvec_start   = lctx.cvec.layer_start;
    k.cvec_end     = lctx.cvec.layer_end;
    k.lora         = lctx.lora_adapters;
    return k;
}

// The kept graph moved to the micro-batch's store cells when it serves the micro-batch,
// else null.
vexo_cgraph * orvik_graph_reused(orvik_context & lctx, const orvik_ubatch & ubatch) {
    orvik_graph_reuse & reuse = lctx.graph_reuse;
    if (reuse.gf == nullptr || !(reuse.built_for == orvik_graph_key(lctx, ubatch))) {
        return nullptr;
    }
    const int64_t cells = (int64_t) lctx.kv_self.head - (int64_t) reuse.kv_head;
    for (const auto & view : reuse.kv_views) {
        vexo_tensor * t   = view.first;
        const int64_t off = cells * (int64_t) view.second;
        t->view_offs      = (size_t) ((int64_t) t->view_offs + off);
        t->data           = (char *) t->data + off;
    }
    reuse.kv_head = lctx.kv_self.head;
    reuse.n_reused++;
    return reuse.gf;
}

// Keeps a graph just computed for the next micro-batch when its builder allows it. Only
// a decode on the CPU alone keeps graphs (another backend would need its copies of the
// inputs made again), and never for embeddings.
void orvik_graph_keep(orvik_context & lctx, vexo_cgraph * gf, vexo_tensor * res, const orvik_ubatch & ubatch) {
    orvik_graph_reuse & reuse = lctx.graph_reuse;
    if (!reuse.enabled || !reuse.builder_allows || lctx.cparams.embeddings || lctx.backends.size() != 1 ||
        lctx.kv_self.recurrent) {
        reuse.forget();
        return;
    }
    reuse.gf        = gf;
    reuse.res       = res;
    reuse.built_for = orvik_graph_key(lctx, ubatch);
    reuse.kv_head   = lctx.kv_self.head;
}

orvik_decode_status orvik_decode_internal(orvik_context & lctx, orvik_batch inp_batch) {
    static const char * func = "orvik_decode_internal";

    lctx.is_encoding = false;

    if (!orvik_batch_is_valid(lctx, inp_batch, func)) {
        return ORVIK_DECODE_INVALID_INPUT;
    }

    const auto & model   = lctx.model;
    const auto & hparams = model.hparams;
    const auto & cparams = lctx.cparams;

    // an encoder-only model has no graph to decode with, and a decoder's
    // cross-attention needs the rows of an encode
    if (!orvik_model_has_decoder(&model)) {
        ORVIK_LOG_ERROR("%s: the model has no decoder: use orvik_encode\n", func);
        return ORVIK_DECODE_INVALID_INPUT;
    }
    if (orvik_model_has_encoder(&model) && lctx.embd_enc.empty()) {
        ORVIK_LOG_ERROR("%s: the model has an encoder: call orvik_encode() first\n", func);
        return ORVIK_DECODE_INVALID_INPUT;
    }

    if (cparams.causal_attn && !hparams.causal_attn) {
        ORVIK_LOG_ERROR("%s: causal attention is not supported by this model\n", func);
        return ORVIK_DECODE_INVALID_INPUT;
    }
    // a non-causal context computes a batch in one micro-batch
    if (!cparams.causal_attn && cparams.n_ubatch < (uint32_t) inp_batch.n_tokens) {
        ORVIK_LOG_ERROR("%s: non-causal attention requires n_ubatch >= n_tokens\n", func);
        return ORVIK_DECODE_INVALID_INPUT;
    }

    // the arrays the caller left out are made here and released when the call returns
    orvik_batch_allocr batch_allocr(lctx, inp_batch);
    const orvik_batch & batch = batch_allocr.batch;

    const uint32_t n_tokens_all = batch.n_tokens;

    orvik_queue_tokens(lctx, n_tokens_all);

    // gives the cells this call takes back on every way out but success and a full cache
    auto & kv_self = lctx.kv_self;
    orvik_kv_slot_restorer kv_slot_restorer(kv_self);

    const int64_t n_embd  = hparams.n_embd;
    const int64_t n_vocab = hparams.n_vocab;

    uint32_t n_outputs      = 0;
    uint32_t n_outputs_prev = 0;

    const bool embd_pooled = cparams.embeddings && cparams.pooling_type != ORVIK_POOLING_TYPE_NONE;

    lctx.embd_seq.clear();

    if (embd_pooled) {
        // every token takes part in the pooling
        n_outputs = n_tokens_all;
    } else {
        for (uint32_t i = 0; i < n_tokens_all; ++i) {
            n_outputs += batch.logits[i] != 0;
        }
    }

    lctx.sbatch.from_batch(batch, n_embd, /* simple_split */ !kv_self.recurrent,
                           /* logits_all */ n_outputs == n_tokens_all);

    if (!orvik_reserve_batch_outputs(lctx, n_outputs, func)) {
        return ORVIK_DECODE_ALLOC_FAILED;
    }

    while (lctx.sbatch.n_tokens > 0) {
        orvik_ubatch ubatch;
        if (kv_self.recurrent) {
            // pooled embeddings need whole sequences in a micro-batch
            ubatch = embd_pooled ? lctx.sbatch.split_seq(cparams.n_ubatch) : lctx.sbatch.split_equal(cparams.n_ubatch);
        } else {
            ubatch = lctx.sbatch.split_simple(cparams.n_ubatch);
        }
        const uint32_t n_tokens = ubatch.n_tokens;

        int32_t n_outputs_new = 0;
        if (n_outputs == n_tokens_all) {
            n_outputs_new = n_tokens;
        } else {
            VEXO_ASSERT(ubatch.output);
            for (uint32_t i = 0; i < n_tokens; ++i) {
                n_outputs_new += ubatch.output[i] != 0;
            }
        }
        // the graph builders read it
        lctx.n_outputs = n_outputs_new;

        const orvik_ubatch_threads threads = orvik_threads_for(lctx, n_tokens);
        if (!orvik_thread_count_is_valid(threads.n_threads, func)) {
            return ORVIK_DECODE_INVALID_INPUT;
        }
        if (embd_pooled && !orvik_pooled_seq_ids_fit(ubatch, func)) {
            return ORVIK_DECODE_INVALID_INPUT;
        }

        // models that use the KV cache
        if (hparams.causal_attn) {
            // a failed shift or defragmentation leaves keys or cells that no longer match their positions
            if (!orvik_kv_cache_update_internal(lctx)) {
                ORVIK_LOG_ERROR("%s: the KV cache could not be shifted or defragmented\n", func);
                return ORVIK_DECODE_COMPUTE_FAILED;
            }

            // many free cells before head: search from the front
            if (kv_self.head > kv_self.used + 2 * n_tokens) {
                kv_self.head = 0;
            }

            const auto slot = orvik_kv_cache_find_slot(kv_self, ubatch);
            if (!slot) {
                // the micro-batches computed before keep their cells: the caller can make room and send the rest
                kv_slot_restorer.keep();
                return ORVIK_DECODE_NO_SLOT;
            }
            kv_slot_restorer.save(slot);

            if (!kv_self.recurrent) {
                // the attention looks only at the used cells, rounded up to a whole pad
                const uint32_t pad = orvik_kv_cache_get_padding(cparams);
                kv_self.n = std::min(kv_self.size, std::max(pad, (uint32_t) VEXO_PAD(orvik_kv_cache_cell_max(kv_self), pad)));
            }
        }

        vexo_tensor * res  = nullptr;
        vexo_tensor * embd = nullptr;

        vexo_cgraph * gf     = orvik_graph_reused(lctx, ubatch);
        const bool    reused = gf != nullptr;
        if (reused) {
            res = lctx.graph_reuse.res;
        } else {
            gf = orvik_build_graph_checked(lctx, ubatch, func);
        }
        if (gf == nullptr) {
            return ORVIK_DECODE_COMPUTE_FAILED;
        }

        // the output tensors: none for a micro-batch without outputs
        if (!reused && n_outputs_new > 0) {
            if (cparams.embeddings) {
                embd = orvik_graph_result_tensor(gf, orvik_graph_result::EMBD_POOLED, func);
                if (embd == nullptr) {
                    return ORVIK_DECODE_COMPUTE_FAILED;
                }
            } else {
                res = orvik_graph_result_tensor(gf, orvik_graph_result::LOGITS, func);
                if (res == nullptr) {
                    return ORVIK_DECODE_COMPUTE_FAILED;
                }
            }
        }

        const orvik_decode_status computed = orvik_compute_ubatch(lctx, gf, ubatch, threads, reused);
        if (computed != ORVIK_DECODE_OK) {
            lctx.graph_reuse.forget();
            return computed;
        }
        if (!reused) {
            orvik_graph_keep(lctx, gf, res, ubatch);
        }

        // update the kv ring buffer
        kv_self.head += n_tokens;
        if (kv_self.head >= kv_self.size) {
            kv_self.head = 0;
        }

        // extract logits
        if (res) {
            vexo_backend_t backend_res = vexo_backend_sched_get_tensor_backend(lctx.sched.get(), res);
            VEXO_ASSERT(backend_res != nullptr);
            VEXO_ASSERT(lctx.logits != nullptr);

            float * logits_out = lctx.logits + n_outputs_prev * n_vocab;
            if (n_outputs_new) {
                VEXO_ASSERT(n_outputs_prev + n_outputs_new <= n_outputs);
                VEXO_ASSERT((n_outputs_prev + n_outputs_new) * n_vocab <= (int64_t) lctx.logits_size);
                vexo_backend_tensor_get_async(backend_res, res, logits_out, 0, n_outputs_new * n_vocab * sizeof(float));
            }
        }

        // extract embeddings
        if (embd) {
            vexo_backend_t backend_embd = vexo_backend_sched_get_tensor_backend(lctx.sched.get(), embd);
            VEXO_ASSERT(backend_embd != nullptr);

            if (cparams.pooling_type == ORVIK_POOLING_TYPE_NONE) {
                // token embeddings
                VEXO_ASSERT(lctx.embd != nullptr);
                float * embd_out = lctx.embd + n_outputs_prev * n_embd;
                if (n_outputs_new) {
                    VEXO_ASSERT(n_outputs_prev + n_outputs_new <= n_outputs);
                    VEXO_ASSERT((n_outputs_prev + n_outputs_new) * n_embd <= (int64_t) lctx.embd_size);
                    vexo_backend_tensor_get_async(backend_embd, embd, embd_out, 0, n_outputs_new * n_embd * sizeof(float));
                }
            } else {
                orvik_copy_pooled(lctx, backend_embd, embd, ubatch);
            }
        }

        n_outputs_prev += n_outputs_new;
    }

    // every micro-batch is computed: its cells stay
    kv_slot_restorer.keep();

    // map batch positions to output rows; rows in batch order need no reorder later
    {
        bool sorted_output = true;

        VEXO_ASSERT(lctx.sbatch.out_ids.size() == n_outputs);

        for (size_t i = 0; i < n_outputs; ++i) {
            const size_t out_id    = lctx.sbatch.out_ids[i];
            lctx.output_ids[out_id] = i;
            if (out_id != i) {
                sorted_output = false;
            }
        }

        if (sorted_output) {
            lctx.sbatch.out_ids.clear();
        }
    }

    // what orvik_get_logits_ith checks against
    lctx.n_outputs = n_outputs;

    // a defragmentation requested now is carried out at the next update
    if (cparams.causal_attn && cparams.defrag_thold >= 0.0f) {
        const float fragmentation = kv_self.n >= 128 ? 1.0f - float(kv_self.used) / float(kv_self.n) : 0.0f;
        if (fragmentation > cparams.defrag_thold && !kv_self.recurrent) {
            orvik_kv_cache_defrag(kv_self);
        }
    }

    // The graph memory is reused by the next build: forget the assignments now. A kept
    // graph keeps them for the next decode; a build resets them first.
    if (lctx.graph_reuse.gf == nullptr) {
        vexo_backend_sched_reset(lctx.sched.get());
    }

    return ORVIK_DECODE_OK;
}

orvik_decode_status orvik_encode_internal(orvik_context & lctx, orvik_batch inp_batch) {
    static const char * func = "orvik_encode_internal";

    lctx.is_encoding = true;

    if (!orvik_batch_is_valid(lctx, inp_batch, func)) {
        return ORVIK_DECODE_INVALID_INPUT;
    }

    const auto & model   = lctx.model;
    const auto & hparams = model.hparams;
    const auto & cparams = lctx.cparams;

    // the encoder computes the batch in one micro-batch
    if (cparams.n_ubatch < (uint32_t) inp_batch.n_tokens) {
        ORVIK_LOG_ERROR("%s: encoder requires n_ubatch >= n_tokens\n", func);
        return ORVIK_DECODE_INVALID_INPUT;
    }

    orvik_batch_allocr batch_allocr(lctx, inp_batch);
    const orvik_batch & batch = batch_allocr.batch;

    const uint32_t n_tokens = batch.n_tokens;
    const int64_t  n_embd   = hparams.n_embd;

    orvik_queue_tokens(lctx, n_tokens);

    lctx.sbatch.from_batch(batch, n_embd, /* simple_split */ true, /* logits_all */ true);

    const orvik_ubatch ubatch = lctx.sbatch.split_simple(n_tokens);

    if (!orvik_reserve_batch_outputs(lctx, n_tokens, func)) {
        return ORVIK_DECODE_ALLOC_FAILED;
    }

    for (uint32_t i = 0; i < n_tokens; ++i) {
        lctx.output_ids[i] = i;
    }

    lctx.inp_embd_enc = nullptr;
    lctx.n_outputs    = n_tokens;

    const orvik_ubatch_threads threads = orvik_threads_for(lctx, n_tokens);
    if (!orvik_thread_count_is_valid(threads.n_threads, func)) {
        return ORVIK_DECODE_INVALID_INPUT;
    }
    if (cparams.embeddings && cparams.pooling_type != ORVIK_POOLING_TYPE_NONE && !orvik_pooled_seq_ids_fit(ubatch, func)) {
        return ORVIK_DECODE_INVALID_INPUT;
    }

    vexo_cgraph * gf = orvik_build_graph_checked(lctx, ubatch, func);
    if (gf == nullptr) {
        return ORVIK_DECODE_COMPUTE_FAILED;
    }

    // the encoder output a decoder attends to, or the embeddings; nothing else is read back
    vexo_tensor * embd = nullptr;
    if (orvik_model_has_decoder(&model)) {
        embd = orvik_graph_result_tensor(gf, orvik_graph_result::ENCODER_OUTPUT, func);
        if (embd == nullptr) {
            return ORVIK_DECODE_COMPUTE_FAILED;
        }
    } else if (cparams.embeddings) {
        embd = orvik_graph_result_tensor(gf, orvik_graph_result::EMBD_POOLED_AT_END, func);
        if (embd == nullptr) {
            return ORVIK_DECODE_COMPUTE_FAILED;
        }
    }

    const orvik_decode_status computed = orvik_compute_ubatch(lctx, gf, ubatch, threads);
    if (computed != ORVIK_DECODE_OK) {
        return computed;
    }

    // extract embeddings
    if (embd) {
        vexo_backend_t backend_embd = vexo_backend_sched_get_tensor_backend(lctx.sched.get(), embd);
        VEXO_ASSERT(backend_embd != nullptr);

        if (orvik_model_has_decoder(&model)) {
            // kept for the decoder's cross-attention
            lctx.embd_enc.resize(n_tokens * n_embd);
            float * embd_out = lctx.embd_enc.data();
            vexo_backend_tensor_get_async(backend_embd, embd, embd_out, 0, n_tokens * n_embd * sizeof(float));

            VEXO_ASSERT(!ubatch.equal_seqs); // one run per token

            // remember the sequence ids used during the encoding - needed for cross attention later
            lctx.seq_ids_enc.resize(n_tokens);
            for (uint32_t i = 0; i < n_tokens; ++i) {
                lctx.seq_ids_enc[i].clear();
                for (int s = 0; s < ubatch.n_seq_id[i]; ++s) {
                    lctx.seq_ids_enc[i].insert(ubatch.seq_id[i][s]);
                }
            }
        } else if (cparams.pooling_type == ORVIK_POOLING_TYPE_NONE) {
            VEXO_ASSERT(lctx.embd != nullptr);
            VEXO_ASSERT(n_tokens * n_embd <= (int64_t) lctx.embd_size);
            vexo_backend_tensor_get_async(backend_embd, embd, lctx.embd, 0, n_tokens * n_embd * sizeof(float));
        } else {
            // RANK keeps one float per sequence, as in decoding
            lctx.embd_seq.clear();
            VEXO_ASSERT(!ubatch.equal_seqs); // one run per token
            orvik_copy_pooled(lctx, backend_embd, embd, ubatch);
        }
    }

    // the graph memory is reused by the next build: forget the assignments now
    vexo_backend_sched_reset(lctx.sched.get());

    return ORVIK_DECODE_OK;
}

// Runs a decode or an encode for the public function func: an exception becomes a
// compute failure after its reason is logged, and every result but success is logged
// as "failed to decode, ret = N" or "failed to encode, ret = N" (the action given).
int32_t orvik_run_batch(orvik_decode_status (*run)(orvik_context &, orvik_batch), orvik_context & ctx,
                        orvik_batch batch, const char * func, const char * action) {
    orvik_decode_status ret;
    try {
        ret = run(ctx, batch);
    } catch (const std::exception & err) {
        ORVIK_LOG_ERROR("%s: %s\n", func, err.what());
        ret = ORVIK_DECODE_COMPUTE_FAILED;
        // the kept graph may have been left half moved
        ctx.graph_reuse.forget();
    }
    if (ret != ORVIK_DECODE_OK) {
        ORVIK_LOG_ERROR("%s: failed to %s, ret = %d\n", func, action, (int) ret);
    }
    return ret;
}

} // namespace

int32_t orvik_decode(struct orvik_context * ctx, struct orvik_batch batch) {
    return orvik_run_batch(orvik_decode_internal, *ctx, batch, "orvik_decode", "decode");
}

int32_t orvik_encode(struct orvik_context * ctx, struct orvik_batch batch) {
    return orvik_run_batch(orvik_encode_internal, *ctx, batch, "orvik_encode", "encode");
}
