// The KV cache operations: creation, the slot search for a micro-batch, the
// sequence operations (remove, shift, divide), the cell bookkeeping that
// decoding and defragmentation read, and the restorer that gives back the
// cells of a failed decode.
#pragma once

#include "orvik-context.h"

#include <cstdint>
#include <utility>
#include <vector>

struct orvik_kv_cache_slot_info {
    std::pair<uint32_t, uint32_t> boundaries; // [first cell, one past the last)
    bool                          found = false;

    explicit orvik_kv_cache_slot_info(bool found_) : boundaries(0, 0), found(found_) {}
    orvik_kv_cache_slot_info(uint32_t begin, uint32_t end) : boundaries(begin, end), found(true) {}

    operator bool() const { return found; }
};

extern const orvik_kv_cache_slot_info orvik_kv_cache_slot_info_failed;

// Cells the context size is rounded up to: 256 with flash attention, 32 without.
uint32_t orvik_kv_cache_get_padding(const orvik_cparams & cparams);

// Makes the K and V tensors of every layer and their buffers; false after logging why.
bool orvik_kv_cache_init(orvik_kv_cache & cache, const orvik_context * ctx, vexo_type type_k, vexo_type type_v,
                         uint32_t kv_size, bool offload);

// Finds and takes the cells of a micro-batch.
orvik_kv_cache_slot_info orvik_kv_cache_find_slot(orvik_kv_cache & cache, const orvik_ubatch & batch);

// One more than the last cell that holds a token; 0 when none does.
uint32_t orvik_kv_cache_cell_max(const orvik_kv_cache & cache);

void orvik_kv_cache_clear(orvik_kv_cache & cache);

// Positions [p0, p1) of a sequence (every sequence for seq_id < 0); negative bounds are open.
bool orvik_kv_cache_seq_rm(orvik_kv_cache & cache, orvik_seq_id seq_id, orvik_pos p0, orvik_pos p1);
void orvik_kv_cache_seq_cp(orvik_kv_cache & cache, orvik_seq_id seq_id_src, orvik_seq_id seq_id_dst, orvik_pos p0, orvik_pos p1);
void orvik_kv_cache_seq_keep(orvik_kv_cache & cache, orvik_seq_id seq_id);
void orvik_kv_cache_seq_add(orvik_kv_cache & cache, orvik_seq_id seq_id, orvik_pos p0, orvik_pos p1, orvik_pos delta);
void orvik_kv_cache_seq_div(orvik_kv_cache & cache, orvik_seq_id seq_id, orvik_pos p0, orvik_pos p1, int d);
// The largest position held by the sequence; -1 when it holds none.
orvik_pos orvik_kv_cache_seq_pos_max(const orvik_kv_cache & cache, orvik_seq_id seq_id);

// Requests a defragmentation at the next update (recurrent caches ignore it).
void orvik_kv_cache_defrag(orvik_kv_cache & cache);

int32_t orvik_get_kv_cache_token_count(const orvik_kv_cache & kv);
int32_t orvik_get_kv_cache_used_cells(const orvik_kv_cache & kv);
// The cache's part of the rule (not recurrent); the context's orvik_kv_cache_can_shift adds the architecture's.
bool    orvik_kv_cache_can_shift(const orvik_kv_cache & kv);

// Plans a defragmentation of at most max_moves moves and applies it to the cells'
// bookkeeping (not to the data): entry i of the result is the cell that cell i
// moved to, i itself or the result's length when it stays.
std::vector<uint32_t> orvik_kv_cache_defrag_plan(orvik_kv_cache & cache, uint64_t max_moves, uint32_t * n_moves);

struct orvik_kv_cache_state {
    uint32_t head = 0;
    uint32_t n    = 0;
};

// Remembers the cache's head and n and every slot found during one decode call.
// Unless told to keep them, it gives those slots back when it goes out of scope, so
// that every way out of a failed decode, an exception included, frees them.
struct orvik_kv_slot_restorer {
    orvik_kv_cache &     cache;
    orvik_kv_cache_state old_state;

    bool do_restore = false;

    std::vector<std::pair<uint32_t, uint32_t>> slot_boundaries;

    explicit orvik_kv_slot_restorer(orvik_kv_cache & cache);
    ~orvik_kv_slot_restorer();

    orvik_kv_slot_restorer(const orvik_kv_slot_restorer &)             = delete;
    orvik_kv_slot_restorer & operator=(const orvik_kv_slot_restorer &) = delete;

    void save(const orvik_kv_cache_slot_info & slot);
    // The slots saved so far stay in the cache.
    void keep();
    // Gives the saved slots back now, and puts head and n back; nothing is left to give back after.
    void restore();
};

// Applies a pending K-shift and a requested defragmentation, then reserves the
// worst-case graph again; returns false when a maintenance graph failed.
bool orvik_kv_cache_update_internal(orvik_context & lctx);
