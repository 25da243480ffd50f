// Graph inputs: the values of the input tensors the last graph build made, written
// for one micro-batch: token ids or embeddings, positions, the attention masks
// (causal over the cache, bidirectional within the micro-batch, cross-attention to
// the encoder output), the pooling weights and rows, the state maps of a recurrent
// cache and the relative-position buckets.
#include "orvik-context.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

// The relative-position bucket of key position x seen from query position y. Distances
// below max_exact have a bucket each; larger ones share logarithmically wider buckets up
// to the maximum distance of 128. The mixed single and double precision is the rounding
// the bias tables were trained with.
static int32_t orvik_relative_position_bucket(orvik_pos x, orvik_pos y, uint64_t n_buckets, bool bidirectional) {
    const int64_t max_distance = 128;

    if (bidirectional) {
        n_buckets >>= 1;
    }

    const int64_t max_exact = n_buckets >> 1;

    int32_t relative_position = x - y;
    int32_t relative_bucket   = 0;
    if (bidirectional) {
        relative_bucket  += (relative_position > 0) * n_buckets;
        relative_position = std::abs(relative_position);
    } else {
        relative_position = -std::min<int32_t>(relative_position, 0);
    }

    if (relative_position < max_exact) {
        return relative_bucket + relative_position;
    }
    if (max_exact == 0) {
        // a table of fewer than two buckets per direction: every distance shares the last one
        return relative_bucket + (int32_t) (n_buckets > 0 ? n_buckets - 1 : 0);
    }
    int32_t relative_position_if_large = floorf(max_exact + logf(1.0 * relative_position / max_exact) *
                                                                (n_buckets - max_exact) / log(1.0 * max_distance / max_exact));
    relative_position_if_large = std::min<int32_t>(relative_position_if_large, n_buckets - 1);
    return relative_bucket + relative_position_if_large;
}

// Writes n_tokens positions, widened to four components for the multi-section rotary
// embedding: a token has the same position in the first three sections and 0 in the
// fourth. A batch carries one position per token (embeddings included), so the four
// blocks are made here rather than read past the end of the batch's positions.
static void orvik_set_positions(orvik_context & lctx, const orvik_ubatch & ubatch) {
    const int64_t n_tokens = ubatch.n_tokens;
    const int     n_pos    = lctx.n_pos_per_token;

    if (n_pos == 4) {
        std::vector<orvik_pos> pos(4 * n_tokens, 0);
        for (int64_t s = 0; s < 3; ++s) {
            std::copy(ubatch.pos, ubatch.pos + n_tokens, pos.begin() + s * n_tokens);
        }
        vexo_backend_tensor_set(lctx.inp_pos, pos.data(), 0, pos.size() * vexo_element_size(lctx.inp_pos));
        return;
    }
    vexo_backend_tensor_set(lctx.inp_pos, ubatch.pos, 0, n_tokens * n_pos * vexo_element_size(lctx.inp_pos));
}

// The attention mask over the cache's first n cells: a token sees the cells of its
// sequence up to its own position. Rows are tokens, padded to VEXO_KQ_MASK_PAD.
static void orvik_set_kq_mask_causal(orvik_context & lctx, const orvik_ubatch & ubatch) {
    const auto & hparams = lctx.model.hparams;
    const auto & kv_self = lctx.kv_self;

    const int64_t n_kv         = kv_self.n;
    const int64_t n_tokens     = ubatch.n_tokens;
    const int64_t n_seq_tokens = ubatch.n_seq_tokens;
    const int64_t n_seqs       = ubatch.n_seqs;

    float * data     = nullptr;
    float * data_swa = nullptr;
    if (lctx.inp_KQ_mask) {
        VEXO_ASSERT(vexo_backend_buffer_is_host(lctx.inp_KQ_mask->buffer));
        data = (float *) lctx.inp_KQ_mask->data;
    }
    if (lctx.inp_KQ_mask_swa) {
        VEXO_ASSERT(vexo_backend_buffer_is_host(lctx.inp_KQ_mask_swa->buffer));
        data_swa = (float *) lctx.inp_KQ_mask_swa->data;
    }

    for (int64_t s = 0; s < n_seqs; ++s) {
        const orvik_seq_id seq_id = ubatch.seq_id[s][0];

        for (int64_t j = 0; j < n_seq_tokens; ++j) {
            const int64_t   row = s * n_seq_tokens + j;
            const orvik_pos pos = ubatch.pos[row];

            for (int64_t i = 0; i < n_kv; ++i) {
                const orvik_kv_cell & cell = kv_self.cells[i];

                float f;
                if (!cell.has_seq_id(seq_id) || cell.pos > pos) {
                    f = -INFINITY;
                } else if (hparams.use_alibi) {
                    f = -std::abs(cell.pos - pos);
                } else {
                    f = 0.0f;
                }

                if (data) {
                    data[row * n_kv + i] = f;
                }
                if (data_swa) {
                    if ((int64_t) pos - cell.pos >= (int64_t) hparams.n_swa) {
                        f = -INFINITY;
                    }
                    data_swa[row * n_kv + i] = f;
                }
            }
        }
    }

    for (float * mask : { data, data_swa }) {
        if (mask == nullptr) {
            continue;
        }
        for (int64_t i = n_tokens; i < VEXO_PAD(n_tokens, VEXO_KQ_MASK_PAD); ++i) {
            std::fill(mask + i * n_kv, mask + (i + 1) * n_kv, -INFINITY);
        }
    }
}

// The attention mask within the micro-batch: every token sees every token of its
// sequence, in either direction. Columns past the micro-batch are hidden.
static void orvik_set_kq_mask_bidirectional(orvik_context & lctx, const orvik_ubatch & ubatch) {
    const auto & hparams = lctx.model.hparams;

    const int64_t n_tokens     = ubatch.n_tokens;
    const int64_t n_seq_tokens = ubatch.n_seq_tokens;
    const int64_t n_seqs       = ubatch.n_seqs;
    // stride of the rows when the graph made its mask over the cache
    const int64_t n_stride = hparams.causal_attn && !lctx.is_encoding ? lctx.kv_self.n : n_tokens;

    VEXO_ASSERT(vexo_backend_buffer_is_host(lctx.inp_KQ_mask->buffer));
    float * data = (float *) lctx.inp_KQ_mask->data;

    for (int64_t s1 = 0; s1 < n_seqs; ++s1) {
        const orvik_seq_id seq_id = ubatch.seq_id[s1][0];

        for (int64_t j = 0; j < n_seq_tokens; ++j) {
            const int64_t tj = s1 * n_seq_tokens + j;

            for (int64_t s0 = 0; s0 < n_seqs; ++s0) {
                for (int64_t i = 0; i < n_seq_tokens; ++i) {
                    const int64_t ti = s0 * n_seq_tokens + i;

                    float f = -INFINITY;
                    for (int s = 0; s < ubatch.n_seq_id[s0]; ++s) {
                        if (ubatch.seq_id[s0][s] == seq_id) {
                            f = hparams.use_alibi ? -std::abs(ubatch.pos[ti] - ubatch.pos[tj]) : 0.0f;
                            break;
                        }
                    }
                    data[tj * n_stride + ti] = f;
                }
            }

            if (n_stride > n_tokens) {
                std::fill(data + tj * n_stride + n_tokens, data + (tj + 1) * n_stride, -INFINITY);
            }
        }
    }
}

// The pooling inputs: averaging weights (MEAN), or the row each sequence's vector is taken
// from (CLS and RANK: its position-0 token; LAST: its token of the highest position).
static void orvik_set_pooling(orvik_context & lctx, const orvik_ubatch & ubatch) {
    const auto & cparams = lctx.cparams;

    const int64_t n_tokens     = ubatch.n_tokens;
    const int64_t n_seq_tokens = ubatch.n_seq_tokens;
    const int64_t n_seqs       = ubatch.n_seqs;

    if (cparams.pooling_type == ORVIK_POOLING_TYPE_MEAN) {
        VEXO_ASSERT(lctx.inp_mean);
        VEXO_ASSERT(vexo_backend_buffer_is_host(lctx.inp_mean->buffer));

        float * data = (float *) lctx.inp_mean->data;
        std::fill(data, data + n_tokens * n_tokens, 0.0f);

        std::vector<uint64_t> sum(n_tokens, 0);
        for (int64_t s = 0; s < n_seqs; ++s) {
            const orvik_seq_id seq_id = ubatch.seq_id[s][0];
            VEXO_ASSERT(seq_id < n_tokens && "seq_id cannot be larger than n_tokens with pooling_type == MEAN");
            sum[seq_id] += ubatch.n_seq_tokens;
        }

        std::vector<float> div(n_tokens, 0.0f);
        for (int64_t i = 0; i < n_tokens; ++i) {
            if (sum[i] > 0) {
                div[i] = 1.0f / float(sum[i]);
            }
        }

        for (int64_t s = 0; s < n_seqs; ++s) {
            const orvik_seq_id seq_id = ubatch.seq_id[s][0];
            for (int64_t i = 0; i < n_seq_tokens; ++i) {
                data[seq_id * n_tokens + s * n_seq_tokens + i] = div[seq_id];
            }
        }
    }

    if (cparams.pooling_type == ORVIK_POOLING_TYPE_CLS || cparams.pooling_type == ORVIK_POOLING_TYPE_RANK) {
        VEXO_ASSERT(lctx.inp_cls);
        VEXO_ASSERT(vexo_backend_buffer_is_host(lctx.inp_cls->buffer));

        int32_t * data = (int32_t *) lctx.inp_cls->data;
        std::fill(data, data + n_tokens, 0);

        for (int64_t s = 0; s < n_seqs; ++s) {
            const orvik_seq_id seq_id = ubatch.seq_id[s][0];
            VEXO_ASSERT(seq_id < n_tokens && "seq_id cannot be larger than n_tokens with pooling_type == CLS or RANK");
            for (int64_t i = 0; i < n_seq_tokens; ++i) {
                if (ubatch.pos[s * n_seq_tokens + i] == 0) {
                    data[seq_id] = (int32_t) (s * n_seq_tokens + i);
                }
            }
        }
    }

    if (cparams.pooling_type == ORVIK_POOLING_TYPE_LAST) {
        VEXO_ASSERT(lctx.inp_cls);
        VEXO_ASSERT(vexo_backend_buffer_is_host(lctx.inp_cls->buffer));

        int32_t * data = (int32_t *) lctx.inp_cls->data;
        std::fill(data, data + n_tokens, 0);

        std::vector<int32_t> last_pos(n_tokens, -1);
        std::vector<int32_t> last_row(n_tokens, -1);
        for (int64_t s = 0; s < n_seqs; ++s) {
            const orvik_seq_id seq_id = ubatch.seq_id[s][0];
            VEXO_ASSERT(seq_id < n_tokens && "seq_id cannot be larger than n_tokens with pooling_type == LAST");
            for (int64_t i = 0; i < n_seq_tokens; ++i) {
                const orvik_pos pos = ubatch.pos[s * n_seq_tokens + i];
                if (pos >= last_pos[seq_id]) {
                    last_pos[seq_id] = pos;
                    last_row[seq_id] = (int32_t) (s * n_seq_tokens + i);
                }
            }
        }
        for (int64_t i = 0; i < n_tokens; ++i) {
            if (last_row[i] >= 0) {
                data[i] = last_row[i];
            }
        }
    }
}

// The state maps of a recurrent cache, over its cells head .. head + n - 1: which states
// start cleared, and which stored state each cell starts from. Each cell then becomes its
// own source, so a clear or a copy happens once.
static void orvik_set_recurrent_state(orvik_context & lctx) {
    auto & kv_self = lctx.kv_self;

    const int64_t n_kv = kv_self.n;

    if (lctx.inp_s_mask) {
        VEXO_ASSERT(vexo_backend_buffer_is_host(lctx.inp_s_mask->buffer));
        float * data = (float *) lctx.inp_s_mask->data;

        for (int64_t i = 0; i < n_kv; ++i) {
            const uint32_t  cell_id = i + kv_self.head;
            orvik_kv_cell & kv_cell = kv_self.cells[cell_id];

            data[i] = (float) (kv_cell.src >= 0);
            if (kv_cell.src < 0) {
                kv_cell.src = cell_id;
            }
        }
    }

    if (lctx.inp_s_copy) {
        VEXO_ASSERT(vexo_backend_buffer_is_host(lctx.inp_s_copy->buffer));
        int32_t * data = (int32_t *) lctx.inp_s_copy->data;

        for (int64_t i = 0; i < n_kv; ++i) {
            const uint32_t  cell_id = i + kv_self.head;
            orvik_kv_cell & kv_cell = kv_self.cells[cell_id];

            if (kv_cell.src < 0 || (uint32_t) kv_cell.src >= kv_self.size) {
                kv_cell.src = cell_id;
            }
            data[i]     = kv_cell.src;
            kv_cell.src = cell_id;
        }
    }
}

void orvik_set_inputs(orvik_context & lctx, const orvik_ubatch & ubatch) {
    const auto & hparams = lctx.model.hparams;
    const auto & cparams = lctx.cparams;
    const auto & kv_self = lctx.kv_self;

    const int64_t n_tokens = ubatch.n_tokens;

    if (ubatch.token) {
        vexo_backend_tensor_set(lctx.inp_tokens, ubatch.token, 0, n_tokens * vexo_element_size(lctx.inp_tokens));
    }
    if (ubatch.embd) {
        const int64_t n_embd = hparams.n_embd;
        vexo_backend_tensor_set(lctx.inp_embd, ubatch.embd, 0, n_tokens * n_embd * vexo_element_size(lctx.inp_embd));
    }
    if (ubatch.pos && lctx.inp_pos) {
        orvik_set_positions(lctx, ubatch);
    }

    if (hparams.causal_attn || cparams.pooling_type == ORVIK_POOLING_TYPE_NONE) {
        VEXO_ASSERT(lctx.inp_out_ids && "every model that can must skip unused outputs");
        if (lctx.n_outputs > 0) {
            VEXO_ASSERT(vexo_backend_buffer_is_host(lctx.inp_out_ids->buffer));
        }
        int32_t * data = (int32_t *) lctx.inp_out_ids->data;

        if (lctx.n_outputs == n_tokens) {
            for (int i = 0; i < n_tokens; ++i) {
                data[i] = i;
            }
        } else if (ubatch.output) {
            int32_t n_outputs = 0;
            for (int i = 0; i < n_tokens; ++i) {
                if (ubatch.output[i]) {
                    data[n_outputs++] = i;
                }
            }
            // the graph was built with this count
            VEXO_ASSERT(lctx.n_outputs == n_outputs);
        } else if (lctx.n_outputs == 1) {
            // only keep the last token's output
            data[0] = n_tokens - 1;
        } else {
            VEXO_ASSERT(lctx.n_outputs == 0);
        }
    }

    VEXO_ASSERT((hparams.causal_attn || !cparams.causal_attn) && "causal attention is not supported by this model");

    if (lctx.inp_KQ_mask || lctx.inp_KQ_mask_swa) {
        if (cparams.causal_attn && !lctx.is_encoding) {
            orvik_set_kq_mask_causal(lctx, ubatch);
        } else {
            orvik_set_kq_mask_bidirectional(lctx, ubatch);
        }
    }

    if (cparams.embeddings) {
        orvik_set_pooling(lctx, ubatch);
    }

    if (kv_self.recurrent) {
        orvik_set_recurrent_state(lctx);
    }

    if (lctx.inp_pos_bucket) {
        VEXO_ASSERT(vexo_backend_buffer_is_host(lctx.inp_pos_bucket->buffer));
        VEXO_ASSERT(!ubatch.equal_seqs); // one run per token

        int32_t *      data      = (int32_t *) lctx.inp_pos_bucket->data;
        const uint64_t n_buckets = hparams.n_rel_attn_bkts;

        if (!lctx.is_encoding) {
            const int64_t n_kv = kv_self.n;
            for (int64_t j = 0; j < n_tokens; ++j) {
                for (int64_t i = 0; i < n_kv; ++i) {
                    data[j * n_kv + i] =
                        orvik_relative_position_bucket(kv_self.cells[i].pos, ubatch.pos[j], n_buckets, false);
                }
            }
        } else {
            for (int64_t j = 0; j < n_tokens; ++j) {
                for (int64_t i = 0; i < n_tokens; ++i) {
                    data[j * n_tokens + i] = orvik_relative_position_bucket(ubatch.pos[i], ubatch.pos[j], n_buckets, true);
                }
            }
        }
    }

    if (lctx.is_encoding) {
        return;
    }

    if (lctx.inp_embd_enc) {
        VEXO_ASSERT(lctx.inp_embd_enc->type == VEXO_TYPE_F32);
        VEXO_ASSERT((size_t) vexo_nelements(lctx.inp_embd_enc) == lctx.embd_enc.size());
        vexo_backend_tensor_set(lctx.inp_embd_enc, lctx.embd_enc.data(), 0, vexo_nbytes(lctx.inp_embd_enc));
    }

    if (lctx.inp_KQ_mask_cross) {
        const int64_t n_output_enc = lctx.embd_enc.size() / hparams.n_embd;

        VEXO_ASSERT(vexo_backend_buffer_is_host(lctx.inp_KQ_mask_cross->buffer));
        VEXO_ASSERT(!ubatch.equal_seqs); // one run per token

        float * data = (float *) lctx.inp_KQ_mask_cross->data;
        for (int64_t j = 0; j < n_tokens; ++j) {
            for (int64_t i = 0; i < n_output_enc; ++i) {
                float f = -INFINITY;
                for (int s = 0; s < ubatch.n_seq_id[j]; ++s) {
                    const orvik_seq_id seq_id = ubatch.seq_id[j][s];
                    if (lctx.seq_ids_enc[i].find(seq_id) != lctx.seq_ids_enc[i].end()) {
                        f = 0.0f;
                    }
                }
                data[j * n_output_enc + i] = f;
            }
        }
        for (int64_t i = n_tokens; i < VEXO_PAD(n_tokens, VEXO_KQ_MASK_PAD); ++i) {
            std::fill(data + i * n_output_enc, data + (i + 1) * n_output_enc, -INFINITY);
        }
    }
}
