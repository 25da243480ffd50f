// The KV cache: creation of the per-layer K and V tensors, the slot search for
// a micro-batch (unified and recurrent caches), the sequence operations, the
// restorer of a failed decode, and the update that applies a pending K-shift
// and a requested defragmentation through the maintenance graphs.
#include "orvik-kv-cache.h"

#include "orvik-graph.h"
#include "orvik-impl.h"
#include "vexo-alloc.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>

const orvik_kv_cache_slot_info orvik_kv_cache_slot_info_failed{ false };

uint32_t orvik_kv_cache_get_padding(const orvik_cparams & cparams) {
    // the flash-attention kernel walks the cache in blocks of 256 cells
    return cparams.flash_attn ? 256u : 32u;
}

// ---- creation ---------------------------------------------------------------------

bool orvik_kv_cache_init(orvik_kv_cache & cache, const orvik_context * ctx, vexo_type type_k, vexo_type type_v,
                         uint32_t kv_size, bool offload) {
    const orvik_model &   model   = ctx->model;
    const orvik_cparams & cparams = ctx->cparams;
    const orvik_hparams & hparams = model.hparams;

    const int32_t n_layer = hparams.n_layer;

    cache.has_shift = false;
    cache.recurrent = llm_arch_traits_of(model.arch).recurrent;
    cache.v_trans   = !cache.recurrent && !cparams.flash_attn;

    cache.head = 0;
    cache.size = kv_size;
    cache.used = 0;

    cache.type_k = type_k;
    cache.type_v = type_v;

    cache.cells.clear();
    cache.cells.resize(kv_size);

    // one metadata-only arena per buffer type, made the first time the type is needed
    std::map<vexo_backend_buffer_type_t, vexo_context *> ctx_map;
    auto ctx_for_buft = [&](vexo_backend_buffer_type_t buft) -> vexo_context * {
        auto it = ctx_map.find(buft);
        if (it != ctx_map.end()) {
            return it->second;
        }
        vexo_init_params params = {
            /*.mem_size   =*/ size_t(2u * n_layer * vexo_tensor_overhead()),
            /*.mem_buffer =*/ nullptr,
            /*.no_alloc   =*/ true,
        };
        vexo_context * arena = vexo_init(params);
        if (!arena) {
            return nullptr;
        }
        ctx_map[buft] = arena;
        cache.ctxs.emplace_back(arena);
        return arena;
    };

    cache.k_l.clear();
    cache.v_l.clear();
    cache.k_l.reserve(n_layer);
    cache.v_l.reserve(n_layer);

    for (int i = 0; i < n_layer; i++) {
        const uint32_t n_embd_k_gqa = hparams.n_embd_k_gqa(i) + hparams.n_embd_k_s();
        const uint32_t n_embd_v_gqa = hparams.n_embd_v_gqa(i) + hparams.n_embd_v_s();

        vexo_backend_buffer_type_t buft = offload ? vexo_backend_dev_buffer_type(model.dev_layer.at(i).dev)
                                                  : vexo_backend_cpu_buffer_type();
        vexo_context * arena = ctx_for_buft(buft);
        if (!arena) {
            ORVIK_LOG_ERROR("%s: failed to create vexo context for kv cache\n", __func__);
            return false;
        }

        vexo_tensor * k = vexo_new_tensor_1d(arena, type_k, int64_t(n_embd_k_gqa) * kv_size);
        vexo_tensor * v = vexo_new_tensor_1d(arena, type_v, int64_t(n_embd_v_gqa) * kv_size);
        vexo_format_name(k, "cache_k_l%d", i);
        vexo_format_name(v, "cache_v_l%d", i);
        cache.k_l.push_back(k);
        cache.v_l.push_back(v);
    }

    // one buffer per buffer type for all of its layers, zeroed so that unused cells hold no NaNs
    for (auto & it : ctx_map) {
        vexo_backend_buffer_type_t buft  = it.first;
        vexo_context *             arena = it.second;
        vexo_backend_buffer_t      buf   = vexo_backend_alloc_ctx_tensors_from_buft(arena, buft);
        if (!buf) {
            ORVIK_LOG_ERROR("%s: failed to allocate buffer for kv cache\n", __func__);
            return false;
        }
        vexo_backend_buffer_clear(buf, 0);
        ORVIK_LOG_INFO("%s: %10s KV buffer size = %8.2f MiB\n", __func__, vexo_backend_buffer_name(buf),
                       vexo_backend_buffer_get_size(buf) / 1024.0 / 1024.0);
        cache.bufs.emplace_back(buf);
    }

    return true;
}

// ---- slot search ------------------------------------------------------------------

// The first cell with an empty sequence set, probing at most size cells from start
// (wrapping); start itself when every cell is taken.
static uint32_t next_empty_cell(const orvik_kv_cache & cache, uint32_t start) {
    uint32_t i = start;
    for (uint32_t probe = 0; probe < cache.size; ++probe) {
        if (i >= cache.size) {
            i -= cache.size;
        }
        if (cache.cells[i].is_empty()) {
            break;
        }
        i += 1;
    }
    return i;
}

// Recurrent cache: every sequence keeps its state in one cell (its tail); the cells
// of a micro-batch's sequences are gathered into one run in micro-batch order.
static orvik_kv_cache_slot_info find_slot_recurrent(orvik_kv_cache & cache, const orvik_ubatch & batch, const char * func) {
    const uint32_t n_seqs       = batch.n_seqs;
    const uint32_t n_seq_tokens = batch.n_seq_tokens;

    // every run of a micro-batch must have the same length
    VEXO_ASSERT(batch.equal_seqs);

    int32_t min = cache.size - 1;
    int32_t max = 0;

    // sequences that share a run's tokens with the run's first sequence lose their own state
    for (uint32_t s = 0; s < n_seqs; ++s) {
        for (int32_t j = 0; j < batch.n_seq_id[s]; ++j) {
            const orvik_seq_id seq_id = batch.seq_id[s][j];
            if (seq_id < 0 || (uint32_t) seq_id >= cache.size) {
                ORVIK_LOG_ERROR("%s: seq_id=%d >= n_seq_max=%d Try using a bigger --parallel value\n", func, seq_id,
                                cache.size);
                return orvik_kv_cache_slot_info_failed;
            }
            if (j > 0) {
                orvik_kv_cell & seq = cache.cells[seq_id];
                if (seq.tail >= 0) {
                    orvik_kv_cell & cell = cache.cells[seq.tail];
                    cell.seq_id.erase(seq_id);
                    seq.tail = -1;
                    if (cell.seq_id.empty()) {
                        cell.pos = -1;
                        cell.src = -1;
                        cache.used -= 1;
                    }
                }
            }
        }
    }

    uint32_t empty = next_empty_cell(cache, cache.head);

    // give every run's first sequence a cell of its own
    for (uint32_t s = 0; s < n_seqs; ++s) {
        const orvik_seq_id seq_id   = batch.seq_id[s][0];
        orvik_kv_cell &    seq_meta = cache.cells[seq_id];
        bool               has_cell = false;
        if (seq_meta.tail >= 0) {
            orvik_kv_cell & cell = cache.cells[seq_meta.tail];
            VEXO_ASSERT(cell.has_seq_id(seq_id));
            // a tail shared with another sequence must be split off
            if (cell.seq_id.size() == 1) {
                has_cell = true;
            }
        }
        if (!has_cell) {
            orvik_kv_cell & empty_cell = cache.cells[empty];
            VEXO_ASSERT(empty_cell.is_empty());
            if (seq_meta.tail >= 0) {
                orvik_kv_cell & orig_cell = cache.cells[seq_meta.tail];
                empty_cell.pos = orig_cell.pos;
                empty_cell.src = orig_cell.src;
                orig_cell.seq_id.erase(seq_id);
                empty_cell.seq_id.insert(seq_id); // replaced below
            }
            seq_meta.tail = empty;
            if (s + 1 < n_seqs) {
                empty = next_empty_cell(cache, empty + 1);
            }
        }
        min = std::min(min, seq_meta.tail);
        max = std::max(max, seq_meta.tail);
    }

    // gather the cells into [min, min + n_seqs); src tells the graph where each state comes from
    for (uint32_t s = 0; s < n_seqs; ++s) {
        const int32_t dst_id = s + min;
        const int32_t src_id = cache.cells[batch.seq_id[s][0]].tail;
        if (dst_id != src_id) {
            orvik_kv_cell & dst_cell = cache.cells[dst_id];
            orvik_kv_cell & src_cell = cache.cells[src_id];

            std::swap(dst_cell.pos, src_cell.pos);
            std::swap(dst_cell.src, src_cell.src);
            std::swap(dst_cell.seq_id, src_cell.seq_id);

            for (const orvik_seq_id id : src_cell.seq_id) {
                cache.cells[id].tail = src_id;
            }
            for (const orvik_seq_id id : dst_cell.seq_id) {
                cache.cells[id].tail = dst_id;
            }
        }
    }

    // the state's position becomes the run's last position
    for (uint32_t s = 0; s < n_seqs; ++s) {
        const orvik_pos last_pos = batch.pos[n_seq_tokens * s + n_seq_tokens - 1];
        const int32_t   cell_id  = s + min;
        orvik_kv_cell & cell     = cache.cells[cell_id];

        if (cell.pos >= 0 && last_pos != cell.pos + (orvik_pos) n_seq_tokens) {
            ORVIK_LOG_WARN("%s: non-consecutive token position %d after %d for sequence %d with %u new tokens\n",
                           func, last_pos, cell.pos, batch.seq_id[s][0], n_seq_tokens);
        }
        cell.pos = last_pos;
        cell.seq_id.clear();
        for (int32_t j = 0; j < batch.n_seq_id[s]; ++j) {
            const orvik_seq_id id = batch.seq_id[s][j];
            cell.seq_id.insert(id);
            cache.cells[id].tail = cell_id;
        }
    }

    cache.head = min;
    cache.n    = max - min + 1;
    cache.used = std::count_if(cache.cells.begin(), cache.cells.end(),
                               [](const orvik_kv_cell & cell) { return !cell.is_empty(); });

    return orvik_kv_cache_slot_info(cache.n >= n_seqs);
}

orvik_kv_cache_slot_info orvik_kv_cache_find_slot(orvik_kv_cache & cache, const orvik_ubatch & batch) {
    if (cache.recurrent) {
        return find_slot_recurrent(cache, batch, __func__);
    }

    const uint32_t n_tokens     = batch.n_tokens;
    const uint32_t n_seqs       = batch.n_seqs;
    const uint32_t n_seq_tokens = batch.n_seq_tokens;

    if (n_tokens > cache.size) {
        ORVIK_LOG_ERROR("%s: n_tokens=%d > cache.size=%d\n", __func__, n_tokens, cache.size);
        return orvik_kv_cache_slot_info_failed;
    }

    // the first run of n_tokens free cells from head on, wrapping once around the cache
    uint32_t n_tested = 0;
    while (true) {
        if (cache.head + n_tokens > cache.size) {
            n_tested += cache.size - cache.head;
            cache.head = 0;
            continue;
        }
        bool found = true;
        for (uint32_t i = 0; i < n_tokens; i++) {
            if (cache.cells[cache.head + i].pos >= 0) {
                found = false;
                cache.head += i + 1;
                n_tested += i + 1;
                break;
            }
        }
        if (found) {
            break;
        }
        if (n_tested >= cache.size) {
            return orvik_kv_cache_slot_info_failed;
        }
    }

    for (uint32_t s = 0; s < n_seqs; s++) {
        for (uint32_t i = 0; i < n_seq_tokens; ++i) {
            const uint32_t k = s * n_seq_tokens + i;
            orvik_kv_cell & cell = cache.cells[cache.head + k];
            cell.pos = batch.pos[k];
            for (int32_t j = 0; j < batch.n_seq_id[s]; j++) {
                cell.seq_id.insert(batch.seq_id[s][j]);
            }
        }
    }

    cache.used += n_tokens;

    return orvik_kv_cache_slot_info(cache.head, cache.head + n_tokens);
}

uint32_t orvik_kv_cache_cell_max(const orvik_kv_cache & cache) {
    for (uint32_t i = cache.size; i > 0; --i) {
        const orvik_kv_cell & cell = cache.cells[i - 1];
        if (cell.pos >= 0 && !cell.is_empty()) {
            return i;
        }
    }
    return 0;
}

// ---- sequence operations -------------------------------------------------------------

// A negative p0 means the start, a negative p1 the end.
static void clamp_range(orvik_pos & p0, orvik_pos & p1) {
    if (p0 < 0) {
        p0 = 0;
    }
    if (p1 < 0) {
        p1 = std::numeric_limits<orvik_pos>::max();
    }
}

// The cell holds the sequence at a position in [p0, p1).
static bool holds_in_range(const orvik_kv_cell & cell, orvik_seq_id seq_id, orvik_pos p0, orvik_pos p1) {
    return cell.has_seq_id(seq_id) && p0 <= cell.pos && cell.pos < p1;
}

// a + b kept inside the position range, so that caller-given deltas cannot overflow
static orvik_pos pos_add(orvik_pos a, int64_t b) {
    const int64_t r = (int64_t) a + b;
    return (orvik_pos) std::min<int64_t>(std::max<int64_t>(r, std::numeric_limits<orvik_pos>::min()),
                                         std::numeric_limits<orvik_pos>::max());
}

void orvik_kv_cache_clear(orvik_kv_cache & cache) {
    for (int32_t i = 0; i < (int32_t) cache.size; ++i) {
        cache.cells[i].pos = -1;
        cache.cells[i].seq_id.clear();
        cache.cells[i].src  = -1;
        cache.cells[i].tail = -1;
    }
    cache.head = 0;
    cache.used = 0;

    for (auto & buf : cache.bufs) {
        vexo_backend_buffer_clear(buf.get(), 0);
    }
}

bool orvik_kv_cache_seq_rm(orvik_kv_cache & cache, orvik_seq_id seq_id, orvik_pos p0, orvik_pos p1) {
    uint32_t new_head = cache.size;

    clamp_range(p0, p1);

    // a recurrent state cannot be cut in part: only all of it or none of it goes
    if (cache.recurrent) {
        if (seq_id >= (int64_t) cache.size) {
            return false;
        }
        if (seq_id >= 0) {
            int32_t & tail_id = cache.cells[seq_id].tail;
            if (tail_id >= 0) {
                const orvik_kv_cell & cell = cache.cells[tail_id];
                if ((0 < p0 && p0 <= cell.pos) || (0 < p1 && p1 <= cell.pos)) {
                    return false;
                }
                if (p0 <= cell.pos && cell.pos < p1) {
                    tail_id = -1;
                }
            }
        } else if (p0 != p1 && (p0 != 0 || p1 != std::numeric_limits<orvik_pos>::max())) {
            return false;
        }
    }

    for (uint32_t i = 0; i < cache.size; ++i) {
        orvik_kv_cell & cell = cache.cells[i];
        if (cell.pos < p0 || cell.pos >= p1) {
            continue;
        }
        if (seq_id < 0) {
            // the sequences of a recurrent cell lose their state with it
            if (cache.recurrent) {
                for (const orvik_seq_id id : cell.seq_id) {
                    if (id >= 0 && (uint32_t) id < cache.size) {
                        cache.cells[id].tail = -1;
                    }
                }
            }
            cell.seq_id.clear();
        } else if (cell.has_seq_id(seq_id)) {
            cell.seq_id.erase(seq_id);
        } else {
            continue;
        }
        if (cell.is_empty()) {
            if (cell.pos >= 0) {
                cache.used--;
            }
            cell.pos = -1;
            cell.src = -1;
            if (new_head == cache.size) {
                new_head = i;
            }
        }
    }

    // the next search starts at the first freed cell when that lies before head
    if (new_head != cache.size && new_head < cache.head) {
        cache.head = new_head;
    }

    return true;
}

void orvik_kv_cache_seq_cp(orvik_kv_cache & cache, orvik_seq_id seq_id_src, orvik_seq_id seq_id_dst, orvik_pos p0,
                           orvik_pos p1) {
    clamp_range(p0, p1);

    if (seq_id_src == seq_id_dst) {
        return;
    }

    if (cache.recurrent) {
        // the destination shares the source's state cell, giving up its own
        if ((uint32_t) seq_id_dst < cache.size && (uint32_t) seq_id_src < cache.size) {
            orvik_kv_cell & tail_src = cache.cells[seq_id_src];
            orvik_kv_cell & tail_dst = cache.cells[seq_id_dst];
            if (tail_dst.tail >= 0) {
                orvik_kv_cell & cell_dst = cache.cells[tail_dst.tail];
                cell_dst.seq_id.erase(seq_id_dst);
                tail_dst.tail = -1;
                if (cell_dst.seq_id.empty()) {
                    cell_dst.pos = -1;
                    cell_dst.src = -1;
                    cache.used -= 1;
                }
            }
            if (tail_src.tail >= 0) {
                orvik_kv_cell & cell_src = cache.cells[tail_src.tail];
                cell_src.seq_id.insert(seq_id_dst);
                tail_dst.tail = tail_src.tail;
            }
        }
        return;
    }

    // the cells copied may lie anywhere, so the next search starts at the front
    cache.head = 0;

    for (uint32_t i = 0; i < cache.size; ++i) {
        orvik_kv_cell & cell = cache.cells[i];
        if (holds_in_range(cell, seq_id_src, p0, p1)) {
            cell.seq_id.insert(seq_id_dst);
        }
    }
}

void orvik_kv_cache_seq_keep(orvik_kv_cache & cache, orvik_seq_id seq_id) {
    uint32_t new_head = cache.size;

    for (uint32_t i = 0; i < cache.size; ++i) {
        orvik_kv_cell & cell = cache.cells[i];
        if (cache.recurrent && (orvik_seq_id) i != seq_id) {
            cell.tail = -1;
        }
        if (!cell.has_seq_id(seq_id)) {
            if (cell.pos >= 0) {
                cache.used--;
            }
            cell.pos = -1;
            cell.src = -1;
            cell.seq_id.clear();
            if (new_head == cache.size) {
                new_head = i;
            }
        } else {
            cell.seq_id.clear();
            cell.seq_id.insert(seq_id);
        }
    }

    if (new_head != cache.size && new_head < cache.head) {
        cache.head = new_head;
    }
}

// The state cell of a recurrent sequence when it holds the sequence at a position in [p0, p1); else null.
static orvik_kv_cell * recurrent_tail_in_range(orvik_kv_cache & cache, orvik_seq_id seq_id, orvik_pos p0, orvik_pos p1) {
    if (seq_id < 0 || (uint32_t) seq_id >= cache.size) {
        return nullptr;
    }
    const int32_t tail_id = cache.cells[seq_id].tail;
    if (tail_id < 0) {
        return nullptr;
    }
    orvik_kv_cell & cell = cache.cells[tail_id];
    return holds_in_range(cell, seq_id, p0, p1) ? &cell : nullptr;
}

void orvik_kv_cache_seq_add(orvik_kv_cache & cache, orvik_seq_id seq_id, orvik_pos p0, orvik_pos p1, orvik_pos delta) {
    if (delta == 0) {
        return;
    }
    clamp_range(p0, p1);
    if (p0 == p1) {
        return;
    }

    // a recurrent state has no keys to rotate: only its position moves
    if (cache.recurrent) {
        if (orvik_kv_cell * cell = recurrent_tail_in_range(cache, seq_id, p0, p1)) {
            cell->pos = pos_add(cell->pos, delta);
        }
        return;
    }

    uint32_t new_head = cache.size;

    for (uint32_t i = 0; i < cache.size; ++i) {
        orvik_kv_cell & cell = cache.cells[i];
        if (!holds_in_range(cell, seq_id, p0, p1)) {
            continue;
        }
        cache.has_shift = true;
        cell.pos        = pos_add(cell.pos, delta);
        cell.delta      = pos_add(cell.delta, delta);

        // shifted below the start: the token drops out of the cache
        if (cell.pos < 0) {
            if (!cell.is_empty()) {
                cache.used--;
            }
            cell.pos = -1;
            cell.seq_id.clear();
            if (new_head == cache.size) {
                new_head = i;
            }
        }
    }

    // a shift that freed nothing lets the next search start at the front
    cache.head = new_head != cache.size ? new_head : 0;
}

void orvik_kv_cache_seq_div(orvik_kv_cache & cache, orvik_seq_id seq_id, orvik_pos p0, orvik_pos p1, int d) {
    if (d == 1) {
        return;
    }
    if (d <= 0) {
        ORVIK_LOG_ERROR("%s: the divisor must be positive, got %d; positions left unchanged\n", __func__, d);
        return;
    }
    clamp_range(p0, p1);
    if (p0 == p1) {
        return;
    }

    if (cache.recurrent) {
        if (orvik_kv_cell * cell = recurrent_tail_in_range(cache, seq_id, p0, p1)) {
            cell->pos /= d;
        }
        return;
    }

    for (uint32_t i = 0; i < cache.size; ++i) {
        orvik_kv_cell & cell = cache.cells[i];
        if (!holds_in_range(cell, seq_id, p0, p1)) {
            continue;
        }
        cache.has_shift = true;

        const orvik_pos p_old = cell.pos;
        cell.pos /= d;
        cell.delta = pos_add(cell.delta, (int64_t) cell.pos - p_old);
    }
}

orvik_pos orvik_kv_cache_seq_pos_max(const orvik_kv_cache & cache, orvik_seq_id seq_id) {
    orvik_pos result = -1;
    for (const orvik_kv_cell & cell : cache.cells) {
        if (cell.has_seq_id(seq_id)) {
            result = std::max(result, cell.pos);
        }
    }
    return result;
}

void orvik_kv_cache_defrag(orvik_kv_cache & cache) {
    if (!cache.recurrent) {
        cache.do_defrag = true;
    }
}

int32_t orvik_get_kv_cache_token_count(const orvik_kv_cache & kv) {
    int32_t result = 0;
    for (const orvik_kv_cell & cell : kv.cells) {
        result += (int32_t) cell.seq_id.size();
    }
    return result;
}

int32_t orvik_get_kv_cache_used_cells(const orvik_kv_cache & kv) {
    return kv.used;
}

bool orvik_kv_cache_can_shift(const orvik_kv_cache & kv) {
    return !kv.recurrent;
}

// ---- slot restorer ----------------------------------------------------------------------

orvik_kv_slot_restorer::orvik_kv_slot_restorer(orvik_kv_cache & kv) : cache(kv) {
    old_state.head = kv.head;
    old_state.n    = kv.n;
}

orvik_kv_slot_restorer::~orvik_kv_slot_restorer() {
    restore();
}

void orvik_kv_slot_restorer::save(const orvik_kv_cache_slot_info & slot) {
    if (slot) {
        do_restore = true;
        if (slot.boundaries.first != slot.boundaries.second) {
            slot_boundaries.push_back(slot.boundaries);
        }
    }
}

void orvik_kv_slot_restorer::keep() {
    do_restore = false;
    slot_boundaries.clear();
}

void orvik_kv_slot_restorer::restore() {
    if (!do_restore) {
        return;
    }
    cache.head = old_state.head;
    cache.n    = old_state.n;

    if (cache.recurrent) {
        // the states were updated in place, so none of them can be trusted any more
        orvik_kv_cache_seq_rm(cache, -1, -1, -1);
    } else {
        for (const auto & slot : slot_boundaries) {
            const uint32_t first = std::min(slot.first, cache.size);
            const uint32_t last  = std::min(slot.second, cache.size);
            for (uint32_t i = first; i < last; ++i) {
                orvik_kv_cell & cell = cache.cells[i];
                if (cell.pos >= 0) {
                    cache.used--;
                }
                cell.pos = -1;
                cell.src = -1;
                cell.seq_id.clear();
            }
            if (first < last && first < cache.head) {
                cache.head = first;
            }
        }
    }
    keep(); // given back: nothing is left to restore
}

// ---- defragmentation plan ------------------------------------------------------------------

std::vector<uint32_t> orvik_kv_cache_defrag_plan(orvik_kv_cache & kv, uint64_t max_moves, uint32_t * n_moves_out) {
    const uint32_t n_kv   = orvik_kv_cache_cell_max(kv);
    const uint32_t n_used = kv.used;

    // ids[i] is where cell i goes; i itself or n_kv means that it stays
    std::vector<uint32_t> ids(n_kv, n_kv);

    uint64_t n_moves = 0;

    // every occupied cell lies below n_kv, so a consistent used never exceeds it
    const uint32_t i0_end = std::min(n_used, n_kv);

    for (uint32_t i0 = 0; i0 < i0_end; ++i0) {
        if (!kv.cells[i0].is_empty()) {
            ids[i0] = i0;
            continue;
        }

        // the hole starting at i0, up to the first occupied cell or n_used
        uint32_t nh = 1;
        while (i0 + nh < n_used && kv.cells[i0 + nh].is_empty()) {
            nh++;
        }

        // the nh last occupied cells not yet planned fill it
        uint32_t nf = 0;
        uint32_t is = n_kv - 1;
        for (; is > i0; --is) {
            const orvik_kv_cell & cell1 = kv.cells[is];
            if (cell1.is_empty() || ids[is] != n_kv) {
                continue;
            }
            nf++;
            if (nf == nh) {
                break;
            }
        }

        // more holes than occupied cells after them can only come from a wrong used count
        VEXO_ASSERT(nf == nh && "KV defrag bug: nf != nh");

        nf        = 0;
        bool cont = false; // the previous source cell moved too: part of the same move
        bool stop = false;

        for (uint32_t i1 = is; i1 < n_kv; ++i1) {
            orvik_kv_cell & cell1 = kv.cells[i1];
            if (cell1.is_empty() || ids[i1] != n_kv) {
                if (n_moves == max_moves) {
                    stop = true;
                    break;
                }
                cont = false;
                continue;
            }

            ids[i1] = i0 + nf;

            kv.cells[i0 + nf] = cell1;
            cell1             = orvik_kv_cell();

            kv.head = n_used;

            if (!cont) {
                n_moves++;
                cont = true;
            }

            nf++;
            if (nf == nh) {
                break;
            }
        }

        if (stop || n_moves == max_moves) {
            break;
        }

        i0 += nh - 1;
    }

    if (n_moves_out) {
        *n_moves_out = (uint32_t) n_moves;
    }
    return ids;
}

// ---- update: K-shift, defragmentation, re-reservation ------------------------------------------

// Each cell's accumulated position change, the position operand of the K-shift rope.
static void orvik_set_k_shift(orvik_context & lctx) {
    const orvik_kv_cache & kv = lctx.kv_self;

    std::vector<int32_t> shift(kv.size);
    for (uint32_t i = 0; i < kv.size; ++i) {
        shift[i] = kv.cells[i].delta;
    }
    vexo_backend_tensor_set(lctx.inp_K_shift, shift.data(), 0, shift.size() * sizeof(int32_t));
}

static bool orvik_kv_cache_shift_internal(orvik_context & lctx) {
    orvik_kv_cache &     kv    = lctx.kv_self;
    vexo_backend_sched_t sched = lctx.sched.get();

    vexo_backend_sched_reset(sched);
    vexo_cgraph * gf = orvik_build_graph_k_shift(lctx);

    // nothing has touched the keys yet: the shift stays pending
    if (!vexo_backend_sched_alloc_graph(sched, gf)) {
        ORVIK_LOG_ERROR("%s: failed to allocate the K-shift graph; the shift stays pending\n", __func__);
        return false;
    }
    orvik_set_k_shift(lctx);

    const vexo_status status = orvik_graph_compute(lctx, gf, lctx.cparams.n_threads, lctx.threadpool);
    if (status != VEXO_STATUS_SUCCESS) {
        // The keys are rotated in place, layer by layer: after a stopped computation some layers
        // may be rotated and others not, and no retry can tell them apart. An empty cache is the
        // only state that is consistent with the data.
        ORVIK_LOG_ERROR("%s: K-shift computation failed (status %d); the KV cache has been cleared\n", __func__,
                        (int) status);
        orvik_kv_cache_clear(kv);
        for (orvik_kv_cell & cell : kv.cells) {
            cell.delta = 0;
        }
        kv.has_shift = false;
        return false;
    }
    return true;
}

static bool orvik_kv_cache_defrag_internal(orvik_context & lctx) {
    orvik_kv_cache &      kv      = lctx.kv_self;
    const orvik_hparams & hparams = lctx.model.hparams;

    // each move costs six nodes per layer in the copy graph (two views and a copy for K and for V)
    const uint64_t n_layer   = hparams.n_layer;
    const uint64_t max_nodes = orvik_model_max_nodes(lctx.model);
    const uint64_t max_moves = n_layer > 0 ? (max_nodes - 2 * n_layer) / (6 * n_layer)
                                           : std::numeric_limits<uint64_t>::max();

    // The plan moves the bookkeeping at once; the data follows only when the copy graph
    // succeeds, so the old bookkeeping is kept to return to. The copies only write into
    // holes, so a stopped copy leaves every source row intact.
    const std::vector<orvik_kv_cell> cells_before = kv.cells;
    const uint32_t                   head_before  = kv.head;

    uint32_t                    n_moves = 0;
    const std::vector<uint32_t> ids     = orvik_kv_cache_defrag_plan(kv, max_moves, &n_moves);

    if (n_moves == 0) {
        return true;
    }

    vexo_backend_sched_reset(lctx.sched.get());
    vexo_cgraph * gf = orvik_build_graph_defrag(lctx, ids);

    const vexo_status status = orvik_graph_compute(lctx, gf, lctx.cparams.n_threads, lctx.threadpool);
    if (status != VEXO_STATUS_SUCCESS) {
        ORVIK_LOG_ERROR("%s: defragmentation copy failed (status %d); the cells keep their old places\n", __func__,
                        (int) status);
        kv.cells = cells_before;
        kv.head  = head_before;
        return false;
    }
    return true;
}

bool orvik_kv_cache_update_internal(orvik_context & lctx) {
    orvik_kv_cache & kv = lctx.kv_self;

    bool need_reserve = false;

    if (kv.has_shift) {
        if (!orvik_kv_cache_can_shift(&lctx)) {
            VEXO_ABORT("The current context does not support K-shift");
        }
        // a model without rotary embeddings has no rotation to redo: pending shifts are dropped
        if (lctx.model.hparams.rope_type != ORVIK_ROPE_TYPE_NONE) {
            if (!orvik_kv_cache_shift_internal(lctx)) {
                return false;
            }
            need_reserve = true;
        }
        kv.has_shift = false;
        for (orvik_kv_cell & cell : kv.cells) {
            cell.delta = 0;
        }
    }

    if (kv.do_defrag) {
        if (!orvik_kv_cache_defrag_internal(lctx)) {
            return false;
        }
        need_reserve = true;
        kv.do_defrag = false;
    }

    // the maintenance graphs replaced the scheduler's allocation: reserve the worst case again
    if (need_reserve) {
        const uint32_t n_seqs   = 1;
        const uint32_t n_tokens = std::min(lctx.cparams.n_ctx, lctx.cparams.n_ubatch);

        // only selects the token-input form of the graph
        orvik_token  token  = lctx.model.vocab.special_bos_id;
        orvik_ubatch ubatch = { true, n_tokens, n_tokens / n_seqs, n_seqs, &token, nullptr, nullptr, nullptr, nullptr,
                                nullptr };

        vexo_cgraph * gf = orvik_build_graph(lctx, ubatch, true);

        vexo_backend_sched_reset(lctx.sched.get());
        if (!vexo_backend_sched_reserve(lctx.sched.get(), gf)) {
            ORVIK_LOG_ERROR("%s: failed to allocate compute buffers\n", __func__);
        }
    }

    return true;
}

// ---- public interface ------------------------------------------------------------------------

int32_t orvik_get_kv_cache_token_count(const struct orvik_context * ctx) {
    return orvik_get_kv_cache_token_count(ctx->kv_self);
}

int32_t orvik_get_kv_cache_used_cells(const struct orvik_context * ctx) {
    return orvik_get_kv_cache_used_cells(ctx->kv_self);
}

void orvik_kv_cache_clear(struct orvik_context * ctx) {
    orvik_kv_cache_clear(ctx->kv_self);
}

bool orvik_kv_cache_seq_rm(struct orvik_context * ctx, orvik_seq_id seq_id, orvik_pos p0, orvik_pos p1) {
    return orvik_kv_cache_seq_rm(ctx->kv_self, seq_id, p0, p1);
}

void orvik_kv_cache_seq_cp(struct orvik_context * ctx, orvik_seq_id seq_id_src, orvik_seq_id seq_id_dst, orvik_pos p0,
                           orvik_pos p1) {
    orvik_kv_cache_seq_cp(ctx->kv_self, seq_id_src, seq_id_dst, p0, p1);
}

void orvik_kv_cache_seq_keep(struct orvik_context * ctx, orvik_seq_id seq_id) {
    orvik_kv_cache_seq_keep(ctx->kv_self, seq_id);
}

void orvik_kv_cache_seq_add(struct orvik_context * ctx, orvik_seq_id seq_id, orvik_pos p0, orvik_pos p1,
                            orvik_pos delta) {
    orvik_kv_cache_seq_add(ctx->kv_self, seq_id, p0, p1, delta);
}

void orvik_kv_cache_seq_div(struct orvik_context * ctx, orvik_seq_id seq_id, orvik_pos p0, orvik_pos p1, int d) {
    orvik_kv_cache_seq_div(ctx->kv_self, seq_id, p0, p1, d);
}

orvik_pos orvik_kv_cache_seq_pos_max(struct orvik_context * ctx, orvik_seq_id seq_id) {
    return orvik_kv_cache_seq_pos_max(ctx->kv_self, seq_id);
}

void orvik_kv_cache_defrag(struct orvik_context * ctx) {
    orvik_kv_cache_defrag(ctx->kv_self);
}

void orvik_kv_cache_update(struct orvik_context * ctx) {
    try {
        orvik_kv_cache_update_internal(*ctx);
    } catch (const std::exception & err) {
        ORVIK_LOG_ERROR("%s: %s\n", __func__, err.what());
    }
}

bool orvik_kv_cache_can_shift(const struct orvik_context * ctx) {
    // the architecture's own rows may lack the per-head layout the K-shift rotates (deepseek2)
    return orvik_kv_cache_can_shift(ctx->kv_self) && llm_arch_traits_of(ctx->model.arch).can_shift;
}
