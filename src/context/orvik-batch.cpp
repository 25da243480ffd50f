// Batches and micro-batches: the one-sequence batch of the public interface, the
// completer that fills in the arrays a caller left out, and the splitter that
// cuts a batch into micro-batches (simple, equal and per-sequence splits).
#include "orvik-batch.h"

#include "orvik-kv-cache.h"
#include "vexo.h"

#include <algorithm>
#include <cstring>

struct orvik_batch orvik_batch_get_one(orvik_token * tokens, int32_t n_tokens) {
    return {
        /*n_tokens =*/ n_tokens,
        /*tokens   =*/ tokens,
        /*embd     =*/ nullptr,
        /*pos      =*/ nullptr,
        /*n_seq_id =*/ nullptr,
        /*seq_id   =*/ nullptr,
        /*logits   =*/ nullptr,
    };
}

// ---- completer ------------------------------------------------------------------

orvik_batch_allocr::orvik_batch_allocr(struct orvik_context & ctx, struct orvik_batch in_batch) {
    batch = in_batch;
    VEXO_ASSERT(batch.n_tokens > 0);
    // positions continue sequence 0, whatever sequences the batch names
    if (!batch.pos) {
        const orvik_pos last_pos = orvik_kv_cache_seq_pos_max(ctx.kv_self, seq_id_0[0]);
        pos.resize(batch.n_tokens);
        for (int32_t i = 0; i < batch.n_tokens; i++) {
            pos[i] = last_pos + 1 + i;
        }
        batch.pos = pos.data();
    }
    if (!batch.n_seq_id) {
        n_seq_id.resize(batch.n_tokens);
        for (int32_t i = 0; i < batch.n_tokens; i++) {
            n_seq_id[i] = seq_id_0.size();
        }
        batch.n_seq_id = n_seq_id.data();
    }
    if (!batch.seq_id) {
        // null-terminated like a caller's list
        seq_id.resize(batch.n_tokens + 1);
        seq_id[batch.n_tokens] = nullptr;
        for (int32_t i = 0; i < batch.n_tokens; i++) {
            seq_id[i] = seq_id_0.data();
        }
        batch.seq_id = seq_id.data();
    }
    if (!batch.logits) {
        logits.resize(batch.n_tokens);
        logits[logits.size() - 1] = true;
        batch.logits = logits.data();
    }
}

// ---- splitter ---------------------------------------------------------------------

orvik_ubatch orvik_sbatch::reserve_ubatch(size_t n_ubatch, bool has_embd) {
    // runs emptied by the previous split
    while (!seq.empty() && seq.back().length == 0) {
        seq.pop_back();
    }
    ubatch_token.resize(!has_embd ? n_ubatch : 0);
    ubatch_embd.resize(has_embd ? n_embd * n_ubatch : 0);
    ubatch_pos.resize(n_ubatch);
    ubatch_n_seq_id.resize(n_ubatch);
    ubatch_seq_id.resize(n_ubatch);
    ubatch_output.resize(n_ubatch);
    orvik_ubatch ubatch = {
        /*equal_seqs   =*/ true,
        /*n_tokens     =*/ 0,
        /*n_seq_tokens =*/ 0,
        /*n_seqs       =*/ 0,
        /*token        =*/ !has_embd ? ubatch_token.data() : nullptr,
        /*embd         =*/ has_embd ? ubatch_embd.data() : nullptr,
        /*pos          =*/ ubatch_pos.data(),
        /*n_seq_id     =*/ ubatch_n_seq_id.data(),
        /*seq_id       =*/ ubatch_seq_id.data(),
        /*output       =*/ ubatch_output.data(),
    };
    return ubatch;
}

void orvik_sbatch::add_seq_to_ubatch(orvik_ubatch & ubatch, orvik_sbatch_seq & seq, size_t length) {
    VEXO_ASSERT(batch != nullptr);
    VEXO_ASSERT(length <= seq.length);
    // runs of one micro-batch have equal lengths
    VEXO_ASSERT(seq.n_seq_id == 0 || ubatch.n_seqs == 0 || length == (size_t) ubatch.n_tokens / ubatch.n_seqs);
    VEXO_ASSERT((seq.n_seq_id != 0) == ubatch.equal_seqs);

    // The equal split gathers tokens in splitter order; the simple split takes the
    // batch in order and points into the caller's arrays instead of copying.
    if (batch->token) {
        if (ubatch.equal_seqs) {
            for (size_t i = 0; i < length; ++i) {
                ubatch.token[ubatch.n_tokens + i] = batch->token[ids[seq.offset + i]];
            }
        } else {
            ubatch.token = batch->token + seq.offset;
        }
    } else {
        ubatch.token = nullptr;
    }
    if (batch->embd) {
        if (ubatch.equal_seqs) {
            for (size_t i = 0; i < length; ++i) {
                memcpy(ubatch.embd + n_embd * (ubatch.n_tokens + i), batch->embd + n_embd * ids[seq.offset + i],
                       n_embd * sizeof(float));
            }
        } else {
            ubatch.embd = batch->embd + n_embd * seq.offset;
        }
    } else {
        ubatch.embd = nullptr;
    }
    if (ubatch.equal_seqs) {
        for (size_t i = 0; i < length; ++i) {
            ubatch.pos[ubatch.n_tokens + i] = batch->pos[ids[seq.offset + i]];
        }
    } else {
        ubatch.pos = batch->pos + seq.offset;
    }
    if (ubatch.equal_seqs) {
        ubatch.n_seq_id[ubatch.n_seqs] = seq.n_seq_id;
        if (seq.seq_id) {
            ubatch.seq_id[ubatch.n_seqs] = seq.seq_id;
        }
    } else {
        // simple split: every token is its own run
        if (batch->n_seq_id) {
            ubatch.n_seq_id = batch->n_seq_id + seq.offset;
        } else {
            for (size_t i = 0; i < length; ++i) {
                ubatch.n_seq_id[ubatch.n_seqs + i] = 1;
            }
        }
        if (batch->seq_id) {
            ubatch.seq_id = batch->seq_id + seq.offset;
        }
    }
    if (logits_all) {
        for (size_t i = 0; i < length; ++i) {
            ubatch.output[ubatch.n_tokens + i] = 1;
            out_ids.push_back(ids[seq.offset + i]);
        }
    } else if (batch->logits) {
        if (ubatch.equal_seqs) {
            for (size_t i = 0; i < length; ++i) {
                const size_t id        = ids[seq.offset + i];
                const int8_t is_output = batch->logits[id];
                ubatch.output[ubatch.n_tokens + i] = is_output;
                if (is_output) {
                    out_ids.push_back(id);
                }
            }
        } else {
            ubatch.output = batch->logits + seq.offset;
            for (size_t i = 0; i < length; ++i) {
                if (ubatch.output[i] != 0) {
                    out_ids.push_back(seq.offset + i);
                }
            }
        }
    } else {
        // without flags only the batch's last token is an output
        for (size_t i = 0; i < length; ++i) {
            const size_t id      = ids[seq.offset + i];
            const int8_t is_last = id == ids.size() - 1;
            ubatch.output[ubatch.n_tokens + i] = is_last;
            if (is_last) {
                out_ids.push_back(id);
            }
        }
    }
    if (ubatch.n_tokens == 0 && ubatch.n_seqs == 0) {
        ubatch.n_seq_tokens = ubatch.equal_seqs ? length : 1;
    }
    ubatch.n_tokens += length;
    ubatch.n_seqs += ubatch.equal_seqs ? 1 : length;
    seq.offset += length;
    seq.length -= length;
    n_tokens -= length;
    VEXO_ASSERT(ubatch.n_tokens == ubatch.n_seq_tokens * ubatch.n_seqs);
}

orvik_ubatch orvik_sbatch::split_simple(size_t n_ubatch) {
    n_ubatch            = n_tokens < n_ubatch ? n_tokens : n_ubatch;
    orvik_ubatch ubatch = reserve_ubatch(n_ubatch, /* has_embd */ batch->embd != nullptr);
    ubatch.equal_seqs   = false;
    if (!seq.empty()) {
        orvik_sbatch_seq & s      = seq[0];
        const size_t       length = s.length < n_ubatch ? s.length : n_ubatch;
        VEXO_ASSERT(seq.size() == 1 && s.n_seq_id == 0);
        add_seq_to_ubatch(ubatch, s, length);
    }
    return ubatch;
}

orvik_ubatch orvik_sbatch::split_equal(size_t n_ubatch) {
    n_ubatch            = n_tokens < n_ubatch ? n_tokens : n_ubatch;
    orvik_ubatch ubatch = reserve_ubatch(n_ubatch, /* has_embd */ batch->embd != nullptr);
    if (!seq.empty()) {
        size_t length             = 0;
        size_t n_tokens_in_ubatch = 0;
        VEXO_ASSERT(seq[0].n_seq_id > 0);
        // the runs are sorted so that the shortest and the shared ones come last
        for (size_t i = seq.size(); i-- > 0;) {
            orvik_sbatch_seq & s = seq[i];
            VEXO_ASSERT(s.length > 0);
            if (length == 0) {
                length = s.length < n_ubatch ? s.length : n_ubatch;
            }
            add_seq_to_ubatch(ubatch, s, length);
            n_tokens_in_ubatch += length;
            // a run shared by several sequences is computed in a micro-batch of its own
            if (s.n_seq_id > 1) {
                break;
            }
            if (length + n_tokens_in_ubatch > n_ubatch) {
                break;
            }
        }
    }
    return ubatch;
}

orvik_ubatch orvik_sbatch::split_seq(size_t n_ubatch) {
    n_ubatch            = n_tokens < n_ubatch ? n_tokens : n_ubatch;
    orvik_ubatch ubatch = reserve_ubatch(n_ubatch, /* has_embd */ batch->embd != nullptr);
    if (!seq.empty()) {
        orvik_sbatch_seq & s      = seq[seq.size() - 1];
        const size_t       length = s.length < n_ubatch ? s.length : n_ubatch;
        VEXO_ASSERT(s.n_seq_id > 0);
        add_seq_to_ubatch(ubatch, s, length);
    }
    return ubatch;
}

void orvik_sbatch::from_batch(const struct orvik_batch & batch, size_t n_embd, bool simple_split, bool logits_all) {
    VEXO_ASSERT(batch.n_tokens >= 0);
    this->batch      = &batch;
    this->n_embd     = n_embd;
    this->logits_all = logits_all;

    n_tokens = batch.n_tokens;
    ids.resize(n_tokens);
    out_ids.clear();
    for (size_t i = 0; i < n_tokens; ++i) {
        ids[i] = i;
    }
    if (simple_split) {
        seq.resize(1);
        orvik_sbatch_seq & s = seq[0];
        s.n_seq_id           = 0;
        s.seq_id             = nullptr;
        s.offset             = 0;
        s.length             = n_tokens;
        return;
    }

    // Tokens shared by more sequences first, then by their sequence-id lists, then by position.
    // The order among tokens equal in all three is left open; the stable sort keeps batch order.
    std::stable_sort(ids.begin(), ids.end(), [&batch](size_t a, size_t b) {
        const int32_t n_seq_a = batch.n_seq_id ? batch.n_seq_id[a] : 1;
        const int32_t n_seq_b = batch.n_seq_id ? batch.n_seq_id[b] : 1;
        if (n_seq_a != n_seq_b) {
            return n_seq_a > n_seq_b;
        }
        if (batch.seq_id) {
            for (int32_t i = 0; i < n_seq_a; ++i) {
                const orvik_seq_id seq_id_a = batch.seq_id[a][i];
                const orvik_seq_id seq_id_b = batch.seq_id[b][i];
                if (seq_id_a != seq_id_b) {
                    return seq_id_a < seq_id_b;
                }
            }
        }
        if (batch.pos) {
            return batch.pos[a] < batch.pos[b];
        }
        return a < b;
    });

    // consecutive tokens with equal sequence-id lists form one run
    seq.clear();
    for (size_t i = 0; i < n_tokens; ++i) {
        const size_t   bi      = ids[i];
        const int32_t  n_seqs  = batch.n_seq_id[bi];
        orvik_seq_id * seq_ids = batch.seq_id[bi];
        if (!seq.empty()) {
            orvik_sbatch_seq & last = seq.back();
            bool               same = n_seqs == last.n_seq_id;
            for (int32_t j = 0; same && j < n_seqs; ++j) {
                if (seq_ids[j] != last.seq_id[j]) {
                    same = false;
                }
            }
            if (same) {
                last.length += 1;
                continue;
            }
        }
        seq.push_back({ n_seqs, seq_ids, i, 1 });
    }

    // fewer sequence ids first, longer runs first: the shared runs and the shortest run end the list
    std::stable_sort(seq.begin(), seq.end(), [](const orvik_sbatch_seq & a, const orvik_sbatch_seq & b) {
        if (a.n_seq_id == b.n_seq_id) {
            return a.length > b.length;
        }
        return a.n_seq_id < b.n_seq_id;
    });
}
