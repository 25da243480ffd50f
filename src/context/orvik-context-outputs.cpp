// The output buffer of a context and its getters: the reservation of the rows
// logits and embeddings are written to, their reordering back into batch order,
// the synchronization that books the timings, and the logits and embeddings
// getters of the public interface.
#include "orvik-context.h"
#include "orvik-impl.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <vector>

size_t orvik_output_reserve(orvik_context & lctx, size_t n_outputs) {
    const auto & cparams = lctx.cparams;
    const auto & hparams = lctx.model.hparams;

    const size_t n_outputs_max = std::max(n_outputs, (size_t) cparams.n_seq_max);

    const auto n_batch = cparams.n_batch;
    const auto n_vocab = hparams.n_vocab;
    const auto n_embd  = hparams.n_embd;

    // pooled embeddings go to the per-sequence map, not to this buffer
    const bool has_logits = !cparams.embeddings;
    const bool has_embd   = cparams.embeddings && cparams.pooling_type == ORVIK_POOLING_TYPE_NONE;

    const size_t logits_size = has_logits ? (size_t) n_vocab * n_outputs_max : 0;
    const size_t embd_size   = has_embd ? (size_t) n_embd * n_outputs_max : 0;

    if (lctx.output_ids.empty()) {
        // the map is sized once: a batch never has more positions than n_batch
        lctx.output_ids.resize(n_batch);
    }

    const size_t prev_size = lctx.buf_output ? vexo_backend_buffer_get_size(lctx.buf_output.get()) : 0;
    const size_t new_size  = (logits_size + embd_size) * sizeof(float);

    // the buffer only grows, so batches with the same output count allocate once
    if (!lctx.buf_output || prev_size < new_size) {
        if (lctx.buf_output) {
            lctx.buf_output = nullptr;
            lctx.logits     = nullptr;
            lctx.embd       = nullptr;
        }

        vexo_backend_buffer_type_t buft = vexo_backend_cpu_buffer_type();
        if (lctx.model.dev_output.dev != nullptr) {
            // host memory the output layer's device writes fast, when it has such memory
            vexo_backend_buffer_type_t host_buft = vexo_backend_dev_host_buffer_type(lctx.model.dev_output.dev);
            if (host_buft != nullptr) {
                buft = host_buft;
            }
        }

        lctx.buf_output.reset(vexo_backend_buft_alloc_buffer(buft, new_size));
        if (lctx.buf_output == nullptr) {
            ORVIK_LOG_ERROR("%s: failed to allocate output buffer of size %.2f MiB\n", "orvik_output_reserve",
                            new_size / (1024.0 * 1024.0));
            return 0;
        }
    }

    float * output_base = (float *) vexo_backend_buffer_get_base(lctx.buf_output.get());

    lctx.logits = has_logits ? output_base : nullptr;
    lctx.embd   = has_embd ? output_base + logits_size : nullptr;

    lctx.output_size = n_outputs_max;
    lctx.logits_size = logits_size;
    lctx.embd_size   = embd_size;

    // set all ids as invalid (negative)
    std::fill(lctx.output_ids.begin(), lctx.output_ids.end(), -1);

    vexo_backend_buffer_clear(lctx.buf_output.get(), 0);

    lctx.n_outputs = 0;

    return n_outputs_max;
}

void orvik_output_reorder(orvik_context & ctx) {
    std::vector<size_t> & out_ids = ctx.sbatch.out_ids;
    if (out_ids.empty()) {
        return;
    }

    const uint32_t n_vocab = ctx.model.hparams.n_vocab;
    const uint32_t n_embd  = ctx.model.hparams.n_embd;

    const int32_t n_outputs = ctx.n_outputs;
    VEXO_ASSERT((size_t) n_outputs == out_ids.size());

    // a selection sort, to swap the fewest rows of the buffer
    for (int32_t i = 0; i < n_outputs - 1; ++i) {
        int32_t j_min = i;
        for (int32_t j = i + 1; j < n_outputs; ++j) {
            if (out_ids[j] < out_ids[j_min]) {
                j_min = j;
            }
        }
        if (j_min == i) {
            continue;
        }
        std::swap(out_ids[i], out_ids[j_min]);
        if (ctx.logits_size > 0) {
            std::swap_ranges(ctx.logits + (size_t) i * n_vocab, ctx.logits + ((size_t) i + 1) * n_vocab,
                             ctx.logits + (size_t) j_min * n_vocab);
        }
        if (ctx.embd_size > 0) {
            std::swap_ranges(ctx.embd + (size_t) i * n_embd, ctx.embd + ((size_t) i + 1) * n_embd,
                             ctx.embd + (size_t) j_min * n_embd);
        }
    }

    std::fill(ctx.output_ids.begin(), ctx.output_ids.end(), -1);
    for (int32_t i = 0; i < n_outputs; ++i) {
        ctx.output_ids[out_ids[i]] = i;
    }
    out_ids.clear();
}

void orvik_synchronize(struct orvik_context * ctx) {
    if (ctx->sched) {
        vexo_backend_sched_synchronize(ctx->sched.get());
    }

    // a synchronization after several single-token decodes books them all as prompt processing
    if (ctx->n_queued_tokens == 1) {
        if (!ctx->cparams.no_perf) {
            ctx->t_eval_us += vexo_time_us() - ctx->t_compute_start_us;
        }
        ctx->n_eval++;
    } else if (ctx->n_queued_tokens > 1) {
        if (!ctx->cparams.no_perf) {
            ctx->t_p_eval_us += vexo_time_us() - ctx->t_compute_start_us;
        }
        ctx->n_p_eval += ctx->n_queued_tokens;
    }

    // the first evaluation ends the load time
    if (ctx->n_queued_tokens > 0 && !ctx->has_evaluated_once) {
        ctx->t_load_us          = vexo_time_us() - ctx->t_start_us;
        ctx->has_evaluated_once = true;
    }

    ctx->n_queued_tokens    = 0;
    ctx->t_compute_start_us = 0;
}

float * orvik_get_logits(struct orvik_context * ctx) {
    orvik_synchronize(ctx);
    // the rows of a batch whose splitter reordered them go back into batch order first
    orvik_output_reorder(*ctx);
    return ctx->logits;
}

namespace {

// The output row of batch position i (negative i: counted back from the last row) in an
// area of row_size floats per row; throws with the reason when there is none.
float * orvik_output_row(orvik_context & ctx, float * area, const char * no_area, size_t row_size, int32_t i) {
    if (area == nullptr) {
        throw std::runtime_error(no_area);
    }

    int32_t j = -1;
    if (i < 0) {
        j = ctx.n_outputs + i;
        if (j < 0) {
            throw std::runtime_error(format("negative index out of range [0, %d)", ctx.n_outputs));
        }
    } else if ((size_t) i >= ctx.output_ids.size()) {
        throw std::runtime_error(format("out of range [0, %zu)", ctx.output_ids.size()));
    } else {
        j = ctx.output_ids[i];
    }

    if (j < 0) {
        throw std::runtime_error(format("batch.logits[%d] != true", i));
    }
    if (j >= ctx.n_outputs) {
        // this should not happen
        throw std::runtime_error(format("corrupt output buffer (j=%d, n_outputs=%d)", j, ctx.n_outputs));
    }

    return area + (size_t) j * row_size;
}

} // namespace

float * orvik_get_logits_ith(struct orvik_context * ctx, int32_t i) {
    orvik_synchronize(ctx);
    try {
        return orvik_output_row(*ctx, ctx->logits, "no logits", ctx->model.hparams.n_vocab, i);
    } catch (const std::exception & err) {
        ORVIK_LOG_ERROR("%s: invalid logits id %d, reason: %s\n", "orvik_get_logits_ith", i, err.what());
        return nullptr;
    }
}

float * orvik_get_embeddings(struct orvik_context * ctx) {
    orvik_synchronize(ctx);
    orvik_output_reorder(*ctx);
    return ctx->embd;
}

float * orvik_get_embeddings_ith(struct orvik_context * ctx, int32_t i) {
    orvik_synchronize(ctx);
    try {
        return orvik_output_row(*ctx, ctx->embd, "no embeddings", ctx->model.hparams.n_embd, i);
    } catch (const std::exception & err) {
        ORVIK_LOG_ERROR("%s: invalid embeddings id %d, reason: %s\n", "orvik_get_embeddings_ith", i, err.what());
        return nullptr;
    }
}

float * orvik_get_embeddings_seq(struct orvik_context * ctx, orvik_seq_id seq_id) {
    orvik_synchronize(ctx);
    auto it = ctx->embd_seq.find(seq_id);
    if (it == ctx->embd_seq.end()) {
        return nullptr;
    }
    return it->second.data();
}
