// The cells a decode takes are given back on every way out of it but success and
// a full cache: the restorer gives them back when it goes out of scope unless it
// was told to keep them, and an exception thrown out of a decode after a slot was
// taken (here from the evaluation callback) leaves the cache as it was.
#include "orvik/context/kv-test-util.h"
#include "orvik-decode.h"
#include "orvik-kv-cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using kv_test::log_capture;
using kv_test::make_cells;
using kv_test::occupy;
using kv_test::positions;
using kv_test::test_ubatch;
using orvik_test::context_ptr;
using orvik_test::prompt;
using orvik_test::test_batch;

// ---- the restorer on a cache of cells ---------------------------------------------------------

// Takes the cells of n tokens of sequence 0 from position first_pos on, as a decode
// does: the slot is saved and head moves past it.
void take_cells(orvik_kv_cache & cache, orvik_kv_slot_restorer & restorer, orvik_pos first_pos, int n) {
    test_ubatch b({ { { 0 }, positions(first_pos, n) } }, false);
    const auto  slot = orvik_kv_cache_find_slot(cache, b.ub);
    ASSERT_TRUE(slot);
    restorer.save(slot);
    cache.head += n;
}

TEST(KvSlotRestorerScope, LeavingTheScopeGivesTheSlotsBack) {
    orvik_kv_cache cache;
    make_cells(cache, 8);
    occupy(cache, 0, 0);
    cache.head = 1;
    cache.n    = 32;
    {
        orvik_kv_slot_restorer restorer(cache);
        take_cells(cache, restorer, 1, 3);
        cache.n = 64;
        ASSERT_EQ(cache.used, 4u);
    }
    EXPECT_EQ(cache.used, 1u);
    EXPECT_EQ(cache.head, 1u);
    EXPECT_EQ(cache.n, 32u);
    for (uint32_t i = 1; i < 4; ++i) {
        EXPECT_TRUE(cache.cells[i].is_empty()) << i;
    }
}

TEST(KvSlotRestorerScope, KeptSlotsStayAfterTheScope) {
    orvik_kv_cache cache;
    make_cells(cache, 8);
    {
        orvik_kv_slot_restorer restorer(cache);
        take_cells(cache, restorer, 0, 2);
        restorer.keep();
    }
    EXPECT_EQ(cache.used, 2u);
    EXPECT_EQ(cache.head, 2u);
}

TEST(KvSlotRestorerScope, AnExplicitRestoreIsNotRepeatedByTheScope) {
    orvik_kv_cache cache;
    make_cells(cache, 8);
    {
        orvik_kv_slot_restorer restorer(cache);
        take_cells(cache, restorer, 0, 2);
        restorer.restore();
        EXPECT_EQ(cache.used, 0u);

        // cells taken after the restore are not the restorer's
        occupy(cache, 0, 0);
        occupy(cache, 1, 1);
    }
    EXPECT_EQ(cache.used, 2u);
    EXPECT_EQ(cache.cells[1].pos, 1);
}

// ---- a decode that throws ---------------------------------------------------------------------

// Throws from the evaluation callback when it is asked about the countdown-th
// result_output node (one per micro-batch graph); 0 never throws.
struct thrower {
    int countdown = 0;
};

bool throw_at_result(struct vexo_tensor * t, bool ask, void * user_data) {
    thrower & th = *static_cast<thrower *>(user_data);
    if (ask && th.countdown > 0 && strcmp(t->name, "result_output") == 0 && --th.countdown == 0) {
        throw std::runtime_error("evaluation stopped by the test");
    }
    return false;
}

// What the decode can change of the cells: each cell's position and sequences.
std::vector<std::pair<orvik_pos, std::set<orvik_seq_id>>> cell_contents(const orvik_kv_cache & cache) {
    std::vector<std::pair<orvik_pos, std::set<orvik_seq_id>>> out;
    for (const auto & cell : cache.cells) {
        out.emplace_back(cell.pos, cell.seq_id);
    }
    return out;
}

int32_t decode(orvik_context * ctx, test_batch b) {
    return orvik_decode(ctx, b.get());
}

TEST(DecodeThrows, AnExceptionAfterASlotWasTakenLeavesTheCacheAsBefore) {
    // 20 tokens in micro-batches of 16 and 4; the throw comes in the first or in the second
    for (int at_micro_batch : { 1, 2 }) {
        thrower              th;
        orvik_context_params p = kv_test::small_params();
        p.n_ubatch             = 16;
        p.cb_eval              = throw_at_result;
        p.cb_eval_user_data    = &th;
        context_ptr ctx        = kv_test::fresh_context(p);
        ASSERT_NE(ctx, nullptr);

        ASSERT_EQ(decode(ctx.get(), test_batch::run(prompt(10), 0)), 0);
        const auto     cells_before = cell_contents(ctx->kv_self);
        const uint32_t head_before  = ctx->kv_self.head;
        const uint32_t n_before     = ctx->kv_self.n;

        th.countdown = at_micro_batch;
        {
            log_capture log;
            EXPECT_EQ(decode(ctx.get(), test_batch::run(prompt(20, 900), 10)), ORVIK_DECODE_COMPUTE_FAILED)
                << at_micro_batch;
            EXPECT_TRUE(log.has("orvik_decode: evaluation stopped by the test\n")) << log.all();
            EXPECT_TRUE(log.has("orvik_decode: failed to decode, ret = -3\n")) << log.all();
        }
        EXPECT_EQ(th.countdown, 0) << "the callback did not throw";
        EXPECT_EQ(orvik_get_kv_cache_used_cells(ctx.get()), 10) << at_micro_batch;
        EXPECT_EQ(ctx->kv_self.head, head_before) << at_micro_batch;
        EXPECT_EQ(ctx->kv_self.n, n_before) << at_micro_batch;
        EXPECT_TRUE(cell_contents(ctx->kv_self) == cells_before) << at_micro_batch;

        // the same batch again decodes as in a context that never failed
        ASSERT_EQ(decode(ctx.get(), test_batch::run(prompt(20, 900), 10)), 0);
        thrower     never;
        p.cb_eval_user_data = &never;
        context_ptr fresh   = kv_test::fresh_context(p);
        ASSERT_NE(fresh, nullptr);
        ASSERT_EQ(decode(fresh.get(), test_batch::run(prompt(10), 0)), 0);
        ASSERT_EQ(decode(fresh.get(), test_batch::run(prompt(20, 900), 10)), 0);
        EXPECT_EQ(kv_test::last_logits(ctx.get()), kv_test::last_logits(fresh.get())) << at_micro_batch;
    }
}

} // namespace
