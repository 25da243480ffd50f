// The KV cache's bookkeeping on caches made of cells only: the slot search of
// unified and recurrent caches, the sequence operations with their ranges,
// head and used counts, the restorer of a failed decode, the defragmentation
// plan and the update's flag handling. The maintenance graphs (K-shift and
// defragmentation, and their failures) run on the tiny model at the end.
#include "orvik/context/kv-test-util.h"
#include "orvik-kv-cache.h"
#include "support/death-test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using kv_test::log_capture;
using kv_test::make_cells;
using kv_test::occupy;
using kv_test::positions;
using kv_test::put_state;
using kv_test::test_ubatch;

// The result is indexed by cell, so element i is the position of cell i, and an empty cell shows
// up as -1.
std::vector<orvik_pos> cell_positions(const orvik_kv_cache & cache) {
    std::vector<orvik_pos> out;
    for (const auto & cell : cache.cells) {
        out.push_back(cell.pos);
    }
    return out;
}

// Counts occupied cells by looking at the cells themselves, without cache.used, so a test can
// compare the two and notice a counter that has drifted.
uint32_t count_non_empty(const orvik_kv_cache & cache) {
    uint32_t n = 0;
    for (const auto & cell : cache.cells) {
        n += cell.is_empty() ? 0 : 1;
    }
    return n;
}

// ---- unified slot search ---------------------------------------------------------

TEST(KvCacheSlot, FullCacheFailsSilentlyAfterProbingEveryCell) {
    orvik_kv_cache cache;
    make_cells(cache, 8);
    for (uint32_t i = 0; i < 6; ++i) {
        occupy(cache, i, i);
    }
    // Cells 6 and 7 are the two free cells, one short of the three tokens. Starting at 6, a run of
    // three would end at 9, past the 8 cells, so the search has to wrap.
    cache.head = 6;

    log_capture  log;
    // The false argument leaves the equal_seqs flag unset. The unified search accepts such a
    // batch, while the recurrent search aborts on it.
    test_ubatch  b({ { { 0 }, positions(6, 3) } }, false);
    const auto   slot = orvik_kv_cache_find_slot(cache, b.ub);

    EXPECT_FALSE(slot);
    // Running out of free cells is a normal outcome that the caller handles, so nothing is logged.
    // A batch larger than the whole cache is treated differently and does get a message.
    EXPECT_EQ(log.all(), "");
    // the probe walked 0, 1, ..., 5 after wrapping and stopped on the occupied cell 5
    EXPECT_EQ(cache.head, 6u);
    // A failed search must not claim cells: used stays at 6 and the two free cells stay empty.
    EXPECT_EQ(cache.used, 6u);
    EXPECT_TRUE(cache.cells[6].is_empty());
    EXPECT_TRUE(cache.cells[7].is_empty());
}

TEST(KvCacheSlot, TakesTheFirstFreeRunAndWrapsToTheFront) {
    orvik_kv_cache cache;
    make_cells(cache, 8);
    for (uint32_t i = 3; i < 8; ++i) {
        occupy(cache, i, 100 + i);
    }
    // Cells 5, 6 and 7 are taken, so the search from here finds room only after wrapping. Cells 0
    // to 2 are exactly the three cells needed.
    cache.head = 5;

    // two sequences share the first token
    std::vector<std::pair<std::vector<orvik_seq_id>, std::vector<orvik_pos>>> runs = {
        { { 0, 1 }, { 20 } }, { { 1 }, { 21 } }, { { 1 }, { 22 } }
    };
    test_ubatch b(runs, false);
    const auto  slot = orvik_kv_cache_find_slot(cache, b.ub);

    ASSERT_TRUE(slot);
    // The boundaries are half-open: 0 is the first cell of the slot and 3 is one past its last.
    EXPECT_EQ(slot.boundaries, std::make_pair(0u, 3u));
    // The search leaves head at the start of the slot, not behind it. Whoever places another
    // micro-batch has to advance head by the number of tokens first.
    EXPECT_EQ(cache.head, 0u);
    EXPECT_EQ(cache.used, 8u);
    EXPECT_EQ(cache.cells[0].pos, 20);
    // A token shared by two sequences takes one cell that lists both ids, so three tokens raise
    // used from 5 to 8 and no further.
    EXPECT_EQ(cache.cells[0].seq_id, (std::set<orvik_seq_id>{ 0, 1 }));
    EXPECT_EQ(cache.cells[2].pos, 22);
    EXPECT_EQ(cache.cells[2].seq_id, (std::set<orvik_seq_id>{ 1 }));
}

TEST(KvCacheSlot, EqualRunsFillConsecutiveCells) {
    orvik_kv_cache cache;
    make_cells(cache, 16);
    // Cell 0 is free, but a run of four starting there would hit cell 1, so a single free cell in
    // front is no use to this batch.
    occupy(cache, 1, 0);
    // Two sequences with two tokens each make four tokens. They are laid out one sequence after
    // the other: sequence 2 in cells 2 and 3, sequence 3 in cells 4 and 5.
    test_ubatch b({ { { 2 }, { 5, 6 } }, { { 3 }, { 7, 8 } } }, true);

    const auto slot = orvik_kv_cache_find_slot(cache, b.ub);
    ASSERT_TRUE(slot);
    // cell 1 is taken, so the slot starts after it
    EXPECT_EQ(slot.boundaries, std::make_pair(2u, 6u));
    EXPECT_EQ(cell_positions(cache)[2], 5);
    EXPECT_EQ(cell_positions(cache)[5], 8);
    EXPECT_TRUE(cache.cells[3].has_seq_id(2));
    EXPECT_TRUE(cache.cells[4].has_seq_id(3));
    EXPECT_EQ(cache.used, 5u);
}

TEST(KvCacheSlot, MoreTokensThanCellsIsLogged) {
    orvik_kv_cache cache;
    make_cells(cache, 16);
    log_capture log;
    // 17 tokens can never fit 16 cells, even though this cache is empty. The refusal comes with a
    // log line and leaves used at 0.
    test_ubatch b({ { { 0 }, positions(0, 17) } }, false);

    EXPECT_FALSE(orvik_kv_cache_find_slot(cache, b.ub));
    EXPECT_EQ(log.all(), "orvik_kv_cache_find_slot: n_tokens=17 > cache.size=16\n");
    EXPECT_EQ(cache.used, 0u);
}

// ---- recurrent slot search ---------------------------------------------------------

TEST(KvCacheRecurrent, SequenceKeepsItsOwnCell) {
    orvik_kv_cache cache;
    make_cells(cache, 4, true);
    // Puts the state of sequence 1 into cell 2 at position 9. In a recurrent cache a cell stands
    // for a whole sequence state, not for one token.
    put_state(cache, 2, 9, { 1 });

    // Both tokens go into the one state, so no further cell is needed: the position advances from
    // 9 to that of the last token, 11, and used stays at 1.
    test_ubatch b({ { { 1 }, { 10, 11 } } }, true);
    ASSERT_TRUE(orvik_kv_cache_find_slot(cache, b.ub));

    EXPECT_EQ(cache.head, 2u);
    EXPECT_EQ(cache.n, 1u);
    EXPECT_EQ(cache.cells[2].pos, 11);
    // src names the cell whose state data the next computation starts from. Here it is the cell
    // itself, as the sequence did not move.
    EXPECT_EQ(cache.cells[2].src, 2);
    // Tails are looked up by sequence id: cells[1].tail belongs to sequence 1 and says that its
    // state is in cell 2. It says nothing about the contents of cell 1.
    EXPECT_EQ(cache.cells[1].tail, 2);
    EXPECT_EQ(cache.used, 1u);
}

TEST(KvCacheRecurrent, SharedTailIsSplitAndSlotIsGathered) {
    orvik_kv_cache cache;
    make_cells(cache, 6, true);
    // cell 4 holds the state shared by sequences 0 and 1; sequence 2 lives in cell 1
    put_state(cache, 4, 7, { 0, 1 });
    put_state(cache, 1, 3, { 2 });

    // sequence 0 continues from the shared state, sequence 2 from its own
    test_ubatch b({ { { 0 }, { 8 } }, { { 2 }, { 4 } } }, true);
    // Sequence 0 cannot advance inside cell 4, because that would also change the state sequence 1
    // still relies on. It has to get a cell of its own first.
    ASSERT_TRUE(orvik_kv_cache_find_slot(cache, b.ub));

    // sequence 0 got the first empty cell (0) carrying the old position and source,
    // then the slot was gathered to start at the smallest tail
    EXPECT_EQ(cache.head, 0u);
    EXPECT_EQ(cache.n, 2u);
    EXPECT_EQ(cache.cells[0].seq_id, (std::set<orvik_seq_id>{ 0 }));
    EXPECT_EQ(cache.cells[0].pos, 8);
    // The new cell has no data of its own yet, so src points at the shared cell 4 from which the
    // state must be copied.
    EXPECT_EQ(cache.cells[0].src, 4);
    EXPECT_EQ(cache.cells[1].seq_id, (std::set<orvik_seq_id>{ 2 }));
    EXPECT_EQ(cache.cells[1].pos, 4);
    // Sequence 1 is now the sole owner of the old state, and its tail still points to cell 4.
    EXPECT_EQ(cache.cells[4].seq_id, (std::set<orvik_seq_id>{ 1 }));
    EXPECT_EQ(cache.cells[0].tail, 0);
    EXPECT_EQ(cache.cells[1].tail, 4);
    EXPECT_EQ(cache.cells[2].tail, 1);
    // Two states existed before, and the split added one, which makes three.
    EXPECT_EQ(cache.used, 3u);
}

TEST(KvCacheRecurrent, GatherSwapsCellsIntoMicroBatchOrder) {
    orvik_kv_cache cache;
    make_cells(cache, 4, true);
    // The states lie in the opposite order to the batch: sequence 0 in cell 3, sequence 1 in cell
    // 1.
    put_state(cache, 3, 5, { 0 });
    put_state(cache, 1, 6, { 1 });

    test_ubatch b({ { { 0 }, { 6 } }, { { 1 }, { 7 } } }, true);
    ASSERT_TRUE(orvik_kv_cache_find_slot(cache, b.ub));

    // sequence 0 goes to cell 1 (min), sequence 1 to cell 2; the states keep their sources
    EXPECT_EQ(cache.head, 1u);
    // n is 3 although two cells are filled. It matches the span from the smallest to the largest
    // tail before the gather, cells 1 to 3.
    EXPECT_EQ(cache.n, 3u);
    EXPECT_EQ(cache.cells[1].seq_id, (std::set<orvik_seq_id>{ 0 }));
    // The gather swaps bookkeeping, not tensor data, so src keeps the old location. Cell 1 is now
    // the target of sequence 0 and the source of sequence 1, so its old data must be read before
    // it is overwritten.
    EXPECT_EQ(cache.cells[1].src, 3);
    EXPECT_EQ(cache.cells[2].seq_id, (std::set<orvik_seq_id>{ 1 }));
    EXPECT_EQ(cache.cells[2].src, 1);
    // The tails have to follow the swap. Left at 3 and 1, they would lead sequence 0 to an emptied
    // cell and sequence 1 to the state of sequence 0.
    EXPECT_EQ(cache.cells[0].tail, 1);
    EXPECT_EQ(cache.cells[1].tail, 2);
    EXPECT_TRUE(cache.cells[3].is_empty());
}

TEST(KvCacheRecurrent, SharingSequencesLoseTheirOwnState) {
    orvik_kv_cache cache;
    make_cells(cache, 4, true);
    put_state(cache, 2, 4, { 1 });

    // sequence 1 now shares sequence 0's tokens and gives its own state up
    test_ubatch b({ { { 0, 1 }, { 0 } } }, true);
    ASSERT_TRUE(orvik_kv_cache_find_slot(cache, b.ub));

    // The old state of sequence 1 is released and one shared state is added, so the count is 1
    // again.
    EXPECT_EQ(cache.used, 1u);
    // The cell is addressed through head because the test does not depend on which empty cell the
    // search picks.
    EXPECT_EQ(cache.cells[cache.head].seq_id, (std::set<orvik_seq_id>{ 0, 1 }));
    EXPECT_EQ(cache.cells[0].tail, (int32_t) cache.head);
    EXPECT_EQ(cache.cells[1].tail, (int32_t) cache.head);
}

TEST(KvCacheRecurrent, SequenceIdBeyondTheCellsIsLogged) {
    orvik_kv_cache cache;
    make_cells(cache, 2, true);
    log_capture log;
    // Since tails are stored in the cells by sequence id, two cells allow ids 0 and 1. Id 2 would
    // have nowhere to keep its tail.
    test_ubatch b({ { { 2 }, { 0 } } }, true);

    EXPECT_FALSE(orvik_kv_cache_find_slot(cache, b.ub));
    EXPECT_EQ(log.all(),
              "orvik_kv_cache_find_slot: seq_id=2 >= n_seq_max=2 Try using a bigger --parallel value\n");
}

TEST(KvCacheRecurrentDeathTest, UnequalMicroBatchIsFatal) {
    orvik_kv_cache cache;
    make_cells(cache, 2, true);
    // One sequence with one token is trivially equal in shape, but the search checks the flag,
    // which false leaves unset.
    test_ubatch b({ { { 0 }, { 0 } } }, false);
    // The statement runs in a child process, so the abort does not end the test program. The
    // second argument is a regular expression searched for in the child's error output.
    EXPECT_DEATH({ test_support::no_debugger(); orvik_kv_cache_find_slot(cache, b.ub); }, "batch.equal_seqs");
}

// ---- removal ---------------------------------------------------------------------------

TEST(KvCacheSeqRm, RemovesTheRangeAndKeepsSharedCells) {
    orvik_kv_cache cache;
    make_cells(cache, 16);
    for (uint32_t i = 0; i < 12; ++i) {
        // Cell 10 belongs to both sequences, the other cells to sequence 0 alone.
        occupy(cache, i, i, i == 10 ? std::vector<orvik_seq_id>{ 0, 1 } : std::vector<orvik_seq_id>{ 0 });
    }
    cache.head = 12;

    // A negative end leaves the range open, so positions 10 and 11 are selected.
    EXPECT_TRUE(orvik_kv_cache_seq_rm(cache, 0, 10, -1));

    // Cell 10 loses sequence 0 but survives with its position, because sequence 1 still uses it.
    // Only cell 11 is freed, so used drops from 12 to 11 and head goes to 11, not 10.
    EXPECT_EQ(cache.cells[10].seq_id, (std::set<orvik_seq_id>{ 1 }));
    EXPECT_EQ(cache.cells[10].pos, 10);
    EXPECT_TRUE(cache.cells[11].is_empty());
    EXPECT_EQ(cache.cells[11].pos, -1);
    EXPECT_EQ(cache.used, 11u);
    EXPECT_EQ(cache.head, 11u);
}

TEST(KvCacheSeqRm, RangesAndSequenceSelection) {
    struct row {
        // A negative id selects cells of any sequence.
        orvik_seq_id seq;
        // The range is half-open, from p0 up to but not including p1. A negative p0 starts at 0
        // and a negative p1 means no upper end.
        orvik_pos    p0, p1;
        uint32_t     used_after;
        // Head moves down to the lowest freed cell, so that the next search finds the gap.
        // Removing positions 2 to 5 of sequence 0 frees cells 2 and 4 and gives head 2. When
        // nothing is freed, head stays at 8.
        uint32_t     head_after;
    };
    // cells 0..7: positions 0..7, even cells in sequence 0, odd cells in sequence 1; head 8
    const row rows[] = {
        { 0, 2, 6, 6, 2 },   // cells 2 and 4
        { 1, -1, 3, 7, 1 },  // cell 1 (cell 3 lies at the end of the range)
        { -1, 6, -1, 6, 6 }, // cells 6 and 7, any sequence
        { -1, -1, -1, 0, 0 },
        { 2, -1, -1, 8, 8 }, // nothing selected
        { 0, 5, 5, 8, 8 },   // empty range
    };
    for (const row & r : rows) {
        // Removal changes the cache, so each row starts from a new one.
        orvik_kv_cache cache;
        make_cells(cache, 10);
        for (uint32_t i = 0; i < 8; ++i) {
            occupy(cache, i, i, { (orvik_seq_id) (i % 2) });
        }
        cache.head = 8;
        EXPECT_TRUE(orvik_kv_cache_seq_rm(cache, r.seq, r.p0, r.p1));
        EXPECT_EQ(cache.used, r.used_after) << r.seq << " " << r.p0 << " " << r.p1;
        // Checks the counter against the real cells, since a wrong used count would mislead the
        // later defragmentation.
        EXPECT_EQ(count_non_empty(cache), r.used_after);
        EXPECT_EQ(cache.head, r.head_after) << r.seq << " " << r.p0 << " " << r.p1;
    }
}

TEST(KvCacheSeqRm, RecurrentStateGoesWholeOrNotAtAll) {
    auto make = [](orvik_kv_cache & cache) {
        make_cells(cache, 4, true);
        // One state at position 9 in cell 3. It sums up everything up to that position, so it
        // cannot be cut back to an earlier one.
        put_state(cache, 3, 9, { 0 });
    };
    struct row {
        orvik_seq_id seq;
        orvik_pos    p0, p1;
        // ok is the return value and is separate from emptied: a range starting at 10 lies behind
        // the state, so the call succeeds and yet removes nothing.
        bool         ok;
        bool         emptied;
    };
    const row rows[] = {
        { 0, 5, -1, false, false },  // cuts into the state
        { 0, 0, 5, false, false },   // likewise from the other side
        { 0, -1, -1, true, true },   // all of it
        { 0, 10, -1, true, false },  // after the state: nothing to do
        { 4, -1, -1, false, false }, // beyond the cells
        { -1, 0, 3, false, false },  // every sequence needs the whole range
        { -1, -1, -1, true, true },
    };
    for (const row & r : rows) {
        orvik_kv_cache cache;
        make(cache);
        EXPECT_EQ(orvik_kv_cache_seq_rm(cache, r.seq, r.p0, r.p1), r.ok) << r.seq << " " << r.p0 << " " << r.p1;
        EXPECT_EQ(cache.cells[3].is_empty(), r.emptied);
        // The tail has to be cleared together with the cell, or sequence 0 would still point at an
        // empty one.
        EXPECT_EQ(cache.cells[0].tail, r.emptied ? -1 : 3);
        EXPECT_EQ(cache.used, r.emptied ? 0u : 1u);
    }
}

// ---- shift and division --------------------------------------------------------------------

TEST(KvCacheSeqAdd, ShiftsPositionsAndAccumulatesDelta) {
    orvik_kv_cache cache;
    make_cells(cache, 16);
    for (uint32_t i = 0; i < 4; ++i) {
        // Cells 2 to 5 hold positions 8 to 11, so cell index and position differ and cannot be
        // mixed up unnoticed.
        occupy(cache, i + 2, 8 + i);
    }
    occupy(cache, 6, 12, { 1 }); // another sequence: untouched
    cache.head = 7;

    // Moves positions 8 to 11 down to 4 to 7. The stored keys are not touched here. The call
    // records the change in delta and sets has_shift, and the update does the rotation later.
    orvik_kv_cache_seq_add(cache, 0, 8, -1, -4);

    EXPECT_TRUE(cache.has_shift);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(cache.cells[i + 2].pos, (orvik_pos) (4 + i));
        EXPECT_EQ(cache.cells[i + 2].delta, -4);
    }
    EXPECT_EQ(cache.cells[6].pos, 12);
    EXPECT_EQ(cache.cells[6].delta, 0);
    // nothing was freed: the next search starts at the front
    EXPECT_EQ(cache.head, 0u);
    EXPECT_EQ(cache.used, 5u);

    // a second shift adds to the delta; positions below 0 leave the cache
    cache.head = 7;
    // Positions 4 to 7 become -1, 0, 1 and 2. Cell 2 falls below 0 and is freed, so this time head
    // goes to the freed cell 2 instead of the front.
    orvik_kv_cache_seq_add(cache, 0, -1, -1, -5);
    EXPECT_EQ(cache.cells[2].pos, -1);
    EXPECT_TRUE(cache.cells[2].is_empty());
    EXPECT_EQ(cache.cells[3].pos, 0);
    // No update ran in between, so the deltas add up: -4 and -5 give -9, the full distance the
    // keys still have to be rotated.
    EXPECT_EQ(cache.cells[3].delta, -9);
    EXPECT_EQ(cache.head, 2u);
    EXPECT_EQ(cache.used, 4u);
}

TEST(KvCacheSeqAdd, NothingSelectedChangesNothing) {
    orvik_kv_cache cache;
    make_cells(cache, 4);
    occupy(cache, 0, 3);
    // A call that selects something resets head to 0 or to a freed cell, so an unchanged 1 shows
    // that both calls returned early.
    cache.head = 1;
    orvik_kv_cache_seq_add(cache, 0, 0, -1, 0); // zero delta
    orvik_kv_cache_seq_add(cache, 0, 2, 2, 5);  // empty range
    EXPECT_FALSE(cache.has_shift);
    EXPECT_EQ(cache.cells[0].pos, 3);
    EXPECT_EQ(cache.head, 1u);
}

TEST(KvCacheSeqAdd, RecurrentMovesOnlyTheStatePosition) {
    orvik_kv_cache cache;
    make_cells(cache, 2, true);
    put_state(cache, 1, 9, { 0 });
    // A recurrent state has no per-token keys to rotate. Its position goes from 9 to 12 directly,
    // with no delta and no pending shift.
    orvik_kv_cache_seq_add(cache, 0, 0, -1, 3);
    EXPECT_EQ(cache.cells[1].pos, 12);
    EXPECT_EQ(cache.cells[1].delta, 0);
    EXPECT_FALSE(cache.has_shift);
    // Division also acts on the position alone: 12 / 4 = 3.
    orvik_kv_cache_seq_div(cache, 0, 0, -1, 4);
    EXPECT_EQ(cache.cells[1].pos, 3);
}

TEST(KvCacheSeqDiv, DividesAndRecordsTheChange) {
    orvik_kv_cache cache;
    make_cells(cache, 16);
    for (uint32_t i = 0; i < 14; ++i) {
        occupy(cache, i, i);
    }
    cache.head = 14;

    // Selects positions 4 to 11; the cell at position 12 lies at the open end and is left alone.
    orvik_kv_cache_seq_div(cache, 0, 4, 12, 4);

    // Integer division rounds down, so four neighbours end up sharing a position: 4 to 7 become 1,
    // and 8 to 11 become 2.
    const std::vector<orvik_pos> want_pos   = { 1, 1, 1, 1, 2, 2, 2, 2 };
    // The delta is the new position minus the old one: 4 becomes 1 and gives -3, while 11 becomes
    // 2 and gives -9.
    const std::vector<orvik_pos> want_delta = { -3, -4, -5, -6, -6, -7, -8, -9 };
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(cache.cells[4 + i].pos, want_pos[i]);
        EXPECT_EQ(cache.cells[4 + i].delta, want_delta[i]);
    }
    EXPECT_EQ(cache.cells[3].pos, 3);
    EXPECT_EQ(cache.cells[12].pos, 12);
    EXPECT_TRUE(cache.has_shift);
    // Division frees no cell and, unlike the addition, leaves head where it was.
    EXPECT_EQ(cache.head, 14u);
    EXPECT_EQ(cache.used, 14u);
}

TEST(KvCacheSeqDiv, DivisorOneOrBelowChangesNothing) {
    for (int d : { 1, 0, -2 }) {
        orvik_kv_cache cache;
        make_cells(cache, 4);
        occupy(cache, 0, 8);
        log_capture log;
        // The range covers everything, so the divisor alone is what stops the call.
        orvik_kv_cache_seq_div(cache, 0, -1, -1, d);
        EXPECT_EQ(cache.cells[0].pos, 8) << d;
        EXPECT_EQ(cache.cells[0].delta, 0) << d;
        EXPECT_FALSE(cache.has_shift) << d;
        // A divisor of 1 is a valid request with no effect and stays quiet. 0 and -2 are reported
        // as errors.
        EXPECT_EQ(log.has("the divisor must be positive"), d <= 0) << d;
    }
}

// ---- other operations ---------------------------------------------------------------------------

TEST(KvCacheOps, CellMaxCountsOnlyCellsWithPositionAndSequence) {
    orvik_kv_cache cache;
    make_cells(cache, 8);
    EXPECT_EQ(orvik_kv_cache_cell_max(cache), 0u);
    occupy(cache, 2, 0);
    occupy(cache, 5, 1);
    cache.cells[7].pos = 3; // a position without sequences does not count
    // The result is one past the last occupied cell, not a count: cell 5 gives 6 although two
    // cells are in use.
    EXPECT_EQ(orvik_kv_cache_cell_max(cache), 6u);
}

TEST(KvCacheOps, ClearResetsCellsButKeepsDeltaAndFlags) {
    orvik_kv_cache cache;
    make_cells(cache, 4);
    occupy(cache, 1, 5);
    cache.cells[1].delta = -2;
    cache.cells[2].tail  = 1;
    cache.head           = 2;
    cache.has_shift      = true;
    cache.do_defrag      = true;

    // Clearing resets position, sequences and tail, but not delta or the pending flags. Code that
    // clears a cache with a shift outstanding cannot rely on this call to cancel it.
    orvik_kv_cache_clear(cache);

    EXPECT_EQ(cache.used, 0u);
    EXPECT_EQ(cache.head, 0u);
    EXPECT_EQ(cache.cells[1].pos, -1);
    EXPECT_TRUE(cache.cells[1].is_empty());
    EXPECT_EQ(cache.cells[1].delta, -2);
    EXPECT_EQ(cache.cells[2].tail, -1);
    EXPECT_TRUE(cache.has_shift);
    EXPECT_TRUE(cache.do_defrag);
}

TEST(KvCacheOps, CopyKeepAndCounts) {
    orvik_kv_cache cache;
    make_cells(cache, 8);
    for (uint32_t i = 0; i < 4; ++i) {
        occupy(cache, i, i, { 0 });
    }
    occupy(cache, 4, 0, { 2 });
    cache.head = 5;

    EXPECT_EQ(orvik_kv_cache_seq_pos_max(cache, 0), 3);
    // A sequence without cells reports -1, which cannot be confused with a real position 0.
    EXPECT_EQ(orvik_kv_cache_seq_pos_max(cache, 1), -1);

    // Copying takes no new cells: positions 1 and 2 of sequence 0 simply gain sequence 1 as a
    // second owner.
    orvik_kv_cache_seq_cp(cache, 0, 1, 1, 3);
    EXPECT_EQ(orvik_kv_cache_seq_pos_max(cache, 1), 2);
    EXPECT_TRUE(cache.cells[1].has_seq_id(1));
    EXPECT_FALSE(cache.cells[3].has_seq_id(1));
    // Counts cell and sequence pairs. Cells 0, 3 and 4 have one owner and cells 1 and 2 have two,
    // which gives 3 + 4 = 7 tokens in 5 used cells.
    EXPECT_EQ(orvik_get_kv_cache_token_count(cache), 7);
    EXPECT_EQ(orvik_get_kv_cache_used_cells(cache), 5);

    // Cells without sequence 1 are freed, and the shared cells 1 and 2 lose their other owner.
    // Cell 0 is the lowest one freed, hence head 0.
    orvik_kv_cache_seq_keep(cache, 1);
    EXPECT_EQ(cache.used, 2u);
    EXPECT_EQ(cache.cells[1].seq_id, (std::set<orvik_seq_id>{ 1 }));
    EXPECT_TRUE(cache.cells[0].is_empty());
    EXPECT_TRUE(cache.cells[4].is_empty());
    EXPECT_EQ(cache.head, 0u);
}

TEST(KvCacheOps, DefragRequestIsIgnoredByRecurrentCaches) {
    orvik_kv_cache unified;
    make_cells(unified, 2);
    // This only sets a flag. The cells and their data move later, in the update.
    orvik_kv_cache_defrag(unified);
    EXPECT_TRUE(unified.do_defrag);

    orvik_kv_cache recurrent;
    make_cells(recurrent, 2, true);
    orvik_kv_cache_defrag(recurrent);
    EXPECT_FALSE(recurrent.do_defrag);
    EXPECT_FALSE(orvik_kv_cache_can_shift(recurrent));
    EXPECT_TRUE(orvik_kv_cache_can_shift(unified));
}

// ---- restorer ---------------------------------------------------------------------------------

TEST(KvCacheRestorer, FreesEverySavedSlotAndRestoresHeadAndN) {
    orvik_kv_cache cache;
    make_cells(cache, 16);
    for (uint32_t i = 0; i < 4; ++i) {
        occupy(cache, i, i);
    }
    cache.head = 4;
    // 32 and the later 64 are just distinguishable values: the restorer must bring back the one
    // present when it was constructed.
    cache.n    = 32;

    // Must be constructed before the first search, because it remembers head and n as they are
    // now.
    orvik_kv_slot_restorer restorer(cache);

    test_ubatch first({ { { 0 }, positions(4, 3) } }, false);
    test_ubatch second({ { { 0 }, positions(7, 2) } }, false);
    const auto  s1 = orvik_kv_cache_find_slot(cache, first.ub);
    restorer.save(s1);
    // The search left head at 4, the start of the first slot. Moving it by the three tokens places
    // the second slot behind it, in cells 7 and 8.
    cache.head += 3;
    const auto s2 = orvik_kv_cache_find_slot(cache, second.ub);
    restorer.save(s2);
    restorer.save(orvik_kv_cache_slot_info_failed); // a failed search adds nothing
    cache.n = 64;
    // 4 old cells plus 3 and 2 new ones.
    ASSERT_EQ(cache.used, 9u);

    restorer.restore();

    EXPECT_EQ(cache.used, 4u);
    EXPECT_EQ(count_non_empty(cache), 4u);
    EXPECT_EQ(cache.n, 32u);
    EXPECT_EQ(cache.head, 4u);
    for (uint32_t i = 4; i < 9; ++i) {
        EXPECT_EQ(cache.cells[i].pos, -1);
    }
}

TEST(KvCacheRestorer, HeadMovesDownToTheLowestFreedCell) {
    orvik_kv_cache cache;
    make_cells(cache, 8);
    occupy(cache, 0, 0);
    cache.head = 6; // beyond the free cells the slot will take

    orvik_kv_slot_restorer restorer(cache);
    // Searching from the front puts the two tokens into cells 1 and 2, below the remembered head
    // of 6.
    cache.head = 0;
    test_ubatch b({ { { 0 }, positions(1, 2) } }, false);
    restorer.save(orvik_kv_cache_find_slot(cache, b.ub));
    restorer.restore();

    // Going back to 6 would leave the freed cells behind head, so the lower of the two values is
    // kept.
    EXPECT_EQ(cache.head, 1u);
    EXPECT_EQ(cache.used, 1u);
}

TEST(KvCacheRestorer, NothingSavedRestoresNothing) {
    orvik_kv_cache cache;
    make_cells(cache, 4);
    occupy(cache, 0, 0);
    cache.head = 3;
    orvik_kv_slot_restorer restorer(cache);
    cache.head = 1;
    restorer.save(orvik_kv_cache_slot_info_failed);
    restorer.restore();
    // Without a saved slot the restorer leaves head alone: it stays at 1 and does not return to
    // the remembered 3.
    EXPECT_EQ(cache.head, 1u);
    EXPECT_EQ(cache.used, 1u);
}

TEST(KvCacheRestorer, RecurrentCacheLosesEveryState) {
    orvik_kv_cache cache;
    make_cells(cache, 3, true);
    put_state(cache, 0, 4, { 0 });
    orvik_kv_slot_restorer restorer(cache);

    test_ubatch b({ { { 1 }, { 0 } } }, true);
    const auto  slot = orvik_kv_cache_find_slot(cache, b.ub);
    ASSERT_TRUE(slot);
    // The slot concerns sequence 1 alone, yet the restore also drops the untouched state of
    // sequence 0. A recurrent cache is emptied as a whole.
    restorer.save(slot);
    restorer.restore();

    EXPECT_EQ(cache.used, 0u);
    EXPECT_EQ(count_non_empty(cache), 0u);
    // no sequence keeps a tail into an emptied cell, so the next search can start afresh
    EXPECT_EQ(cache.cells[0].tail, -1);
    EXPECT_EQ(cache.cells[1].tail, -1);
    test_ubatch again({ { { 0 }, { 0 } } }, true);
    EXPECT_TRUE(orvik_kv_cache_find_slot(cache, again.ub));
}

// ---- defragmentation plan ------------------------------------------------------------------

TEST(KvCacheDefragPlan, HoleFilledFromTheEndAsOneMove) {
    orvik_kv_cache cache;
    make_cells(cache, 32);
    for (uint32_t i = 0; i < 10; ++i) {
        occupy(cache, i, i);
    }
    for (uint32_t i = 20; i < 25; ++i) {
        occupy(cache, i, i, { 0, 1 });
        // Gives every moved cell a different delta, so the checks below show that a pending shift
        // travels with its cell.
        cache.cells[i].delta = (orvik_pos) i;
    }

    uint32_t   n_moves = 0;
    // Returns, for each cell up to the last occupied one, the cell it moves to. The bookkeeping is
    // changed at once, but the tensor data is not, so the caller has to copy it according to the
    // ids.
    const auto ids     = orvik_kv_cache_defrag_plan(cache, 1000, &n_moves);

    ASSERT_EQ(ids.size(), 25u);
    // Five adjacent cells going to five adjacent places count as one move, as they can be copied
    // as one block.
    EXPECT_EQ(n_moves, 1u);
    for (uint32_t i = 0; i < 25; ++i) {
        // A cell that stays maps to itself, cells 20 to 24 map to 10 to 14, and the size of the
        // list, 25, marks a cell with no destination.
        const uint32_t want = i < 10 ? i : i >= 20 ? i - 10 : 25;
        EXPECT_EQ(ids[i], want) << i;
    }
    for (uint32_t i = 10; i < 15; ++i) {
        EXPECT_EQ(cache.cells[i].pos, (orvik_pos) (i + 10));
        EXPECT_EQ(cache.cells[i].delta, (orvik_pos) (i + 10));
        EXPECT_EQ(cache.cells[i].seq_id, (std::set<orvik_seq_id>{ 0, 1 }));
    }
    for (uint32_t i = 15; i < 32; ++i) {
        EXPECT_TRUE(cache.cells[i].is_empty());
        EXPECT_EQ(cache.cells[i].pos, -1);
    }
    EXPECT_EQ(cache.head, 15u);
    EXPECT_EQ(cache.used, 15u);
}

TEST(KvCacheDefragPlan, SingleHolesTakeTheLastCells) {
    orvik_kv_cache cache;
    make_cells(cache, 8);
    occupy(cache, 0, 0);
    occupy(cache, 2, 2);
    occupy(cache, 4, 4);

    uint32_t   n_moves = 0;
    const auto ids     = orvik_kv_cache_defrag_plan(cache, 1000, &n_moves);

    // Three occupied cells belong in cells 0 to 2, so cell 1 is the one hole to fill and takes
    // cell 4. The empty cells 1 and 3 carry the marker 5.
    EXPECT_EQ(ids, (std::vector<uint32_t>{ 0, 5, 2, 5, 1 }));
    EXPECT_EQ(n_moves, 1u);
    EXPECT_EQ(cache.cells[1].pos, 4);
    EXPECT_EQ(orvik_kv_cache_cell_max(cache), 3u);
}

TEST(KvCacheDefragPlan, StopsAtTheMoveCap) {
    orvik_kv_cache cache;
    make_cells(cache, 16);
    // holes at 1 and 3, movable cells at 6 and 8 (not adjacent: two moves)
    for (uint32_t i : { 0u, 2u, 4u, 5u, 6u, 8u }) {
        occupy(cache, i, i);
    }

    uint32_t   n_moves = 0;
    // Six occupied cells belong in cells 0 to 5. Filling starts with the last one, so the single
    // allowed move brings cell 8 to hole 1.
    const auto ids     = orvik_kv_cache_defrag_plan(cache, 1, &n_moves);

    EXPECT_EQ(n_moves, 1u);
    EXPECT_EQ(ids[8], 1u);
    // 9 is the size of the list, so the marker can also stand for an occupied cell that was left
    // in place because of the cap.
    EXPECT_EQ(ids[6], 9u); // not planned
    EXPECT_EQ(cache.cells[1].pos, 8);
    EXPECT_TRUE(cache.cells[3].is_empty());
    EXPECT_EQ(cache.cells[6].pos, 6);

    // The first call already updated the cells, so a second one continues from there and moves
    // cell 6 to hole 3. A capped defragmentation can be finished over several calls.
    orvik_kv_cache_defrag_plan(cache, 1, &n_moves);
    EXPECT_EQ(n_moves, 1u);
    EXPECT_EQ(cache.cells[3].pos, 6);
    EXPECT_EQ(orvik_kv_cache_cell_max(cache), 6u);
}

TEST(KvCacheDefragPlan, NoHolesPlansNoMove) {
    orvik_kv_cache cache;
    make_cells(cache, 8);
    for (uint32_t i = 0; i < 5; ++i) {
        occupy(cache, i, i);
    }
    // Starts at a non-zero value so that the 0 below proves the plan writes the count even when
    // there is nothing to move.
    uint32_t   n_moves = 7;
    const auto ids     = orvik_kv_cache_defrag_plan(cache, 1000, &n_moves);
    EXPECT_EQ(n_moves, 0u);
    EXPECT_EQ(ids, (std::vector<uint32_t>{ 0, 1, 2, 3, 4 }));
}

TEST(KvCacheDefragPlanDeathTest, WrongUsedCountIsFatal) {
    orvik_kv_cache cache;
    make_cells(cache, 8);
    occupy(cache, 1, 1);
    // With a count of 2 the packed layout would be cells 0 and 1. Cell 0 is then a hole, but no
    // occupied cell lies beyond to fill it, so the plan aborts rather than work from a wrong
    // count.
    cache.used = 2; // claims a second occupied cell that does not exist
    EXPECT_DEATH({ test_support::no_debugger(); orvik_kv_cache_defrag_plan(cache, 1000, nullptr); }, "KV defrag bug: nf != nh");
}

// ---- update without graphs ----------------------------------------------------------------------

TEST(KvCacheUpdate, NoFlagsDoesNothing) {
    orvik_model   model;
    orvik_context lctx(model);
    make_cells(lctx.kv_self, 4);
    occupy(lctx.kv_self, 0, 3);
    // A delta without has_shift must survive, which shows that the update goes by the flag and
    // does not scan the cells.
    lctx.kv_self.cells[0].delta = 2;

    EXPECT_TRUE(orvik_kv_cache_update_internal(lctx));
    EXPECT_EQ(lctx.kv_self.cells[0].delta, 2);
}

TEST(KvCacheUpdate, ShiftWithoutRotaryEmbeddingIsDropped) {
    orvik_model model;
    model.arch              = LLM_ARCH_ORVIK;
    // Without rotary embedding the keys are not rotated by position, so there is nothing to
    // compute and dropping the deltas is enough.
    model.hparams.rope_type = ORVIK_ROPE_TYPE_NONE;
    orvik_context lctx(model);
    make_cells(lctx.kv_self, 4);
    occupy(lctx.kv_self, 0, 3);
    orvik_kv_cache_seq_add(lctx.kv_self, 0, 0, -1, 5);
    ASSERT_TRUE(lctx.kv_self.has_shift);

    // no graph and no reservation: the context has no scheduler at all
    EXPECT_TRUE(orvik_kv_cache_update_internal(lctx));
    EXPECT_FALSE(lctx.kv_self.has_shift);
    EXPECT_EQ(lctx.kv_self.cells[0].delta, 0);
    // The new position 3 + 5 = 8 stays; it is the pending rotation that is dropped, not the shift
    // itself.
    EXPECT_EQ(lctx.kv_self.cells[0].pos, 8);
}

TEST(KvCacheUpdateDeathTest, ShiftOnACacheThatCannotShiftIsFatal) {
    for (const bool recurrent : { true, false }) {
        orvik_model model;
        // Covers two separate reasons for refusing: the first cache is recurrent, the second is a
        // unified one whose architecture does not support the shift.
        model.arch = recurrent ? LLM_ARCH_MAMBA : LLM_ARCH_DEEPSEEK2;
        orvik_context lctx(model);
        make_cells(lctx.kv_self, 4, recurrent);
        // Set by hand, because adding to a recurrent sequence never raises this flag.
        lctx.kv_self.has_shift = true;
        EXPECT_FALSE(orvik_kv_cache_can_shift(&lctx));
        EXPECT_DEATH({ test_support::no_debugger(); orvik_kv_cache_update_internal(lctx); },
                     "The current context does not support K-shift");
    }
}

// ---- maintenance graphs on the tiny model --------------------------------------------------------

const uint32_t n_embd_gqa = 128; // K and V components per cell of the tiny model

using orvik_test::context_ptr;
using orvik_test::test_batch;

using kv_test::fresh_context;
using kv_test::small_params;

std::vector<float> decode_logits(orvik_context * ctx, test_batch b) {
    // A fatal assertion needs a function returning void, so a failed decode is recorded here and
    // the function still goes on to read the logits.
    EXPECT_EQ(orvik_decode(ctx, b.get()), 0);
    return kv_test::last_logits(ctx);
}

// The F32 K row of a cell in a layer.
std::vector<float> k_row(const orvik_kv_cache & kv, int il, uint32_t cell) {
    std::vector<float> row(n_embd_gqa);
    // Rows are stored one after another, 128 floats or 512 bytes per cell, so cell 12 starts at
    // byte 6144. This holds for F32 only; another cache type has a different row size.
    vexo_backend_tensor_get(kv.k_l[il], row.data(), (size_t) cell * n_embd_gqa * sizeof(float),
                            n_embd_gqa * sizeof(float));
    return row;
}

// Returns the largest difference between matching components. b must be at least as long as a.
double max_abs_diff(const std::vector<float> & a, const std::vector<float> & b) {
    double d = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        d = std::max(d, std::fabs((double) a[i] - (double) b[i]));
    }
    return d;
}

bool abort_always(void *) {
    // Returning true asks the backend to stop the computation, so every graph fails while this
    // callback is set.
    return true;
}

// The prompt the shift tests use: token i of a 16-token prompt at position i.
std::vector<orvik_token> shift_prompt() {
    return orvik_test::prompt(16);
}

TEST(KvCacheGraphs, KShiftRotatesKeysToTheirNewPositions) {
    orvik_context_params params = small_params(2);
    // k_row reads the rows as plain floats, so the cache must not use another type.
    params.type_k               = VEXO_TYPE_F32;
    params.type_v               = VEXO_TYPE_F32;
    context_ptr shifted = fresh_context(params);
    context_ptr direct  = fresh_context(params);
    ASSERT_NE(shifted, nullptr);
    ASSERT_NE(direct, nullptr);

    // drop positions 4..7 and move 8..15 down to 4..11, as the context shift does
    const std::vector<orvik_token> p = shift_prompt();
    decode_logits(shifted.get(), test_batch::run(p, 0));
    ASSERT_TRUE(orvik_kv_cache_seq_rm(shifted.get(), 0, 4, 8));
    // Positions change, but the data stays in place: tokens 8 to 15 are still in cells 8 to 15,
    // now at positions 4 to 11.
    orvik_kv_cache_seq_add(shifted.get(), 0, 8, -1, -4);

    // layer 0's keys depend only on the token and its position, so the shifted cache
    // must hold what decoding the shortened prompt directly gives
    std::vector<orvik_token> kept(p.begin(), p.begin() + 4);
    // The shortened prompt has 4 + 8 = 12 tokens in cells 0 to 11, so token p[8 + i] is in cell 4
    // + i here and in cell 8 + i of the shifted cache.
    kept.insert(kept.end(), p.begin() + 8, p.end());
    decode_logits(direct.get(), test_batch::run(kept, 0));

    const orvik_kv_cache & kv_s = shifted->kv_self;
    const orvik_kv_cache & kv_d = direct->kv_self;
    // Cell 12 and cell 8 hold the same token p[12], one encoded for position 12 and the other for
    // position 8.
    const double           before = max_abs_diff(k_row(kv_s, 0, 12), k_row(kv_d, 0, 8));
    EXPECT_GT(before, 1e-2); // unrotated, the keys are clearly different

    ASSERT_TRUE(orvik_kv_cache_update_internal(*shifted));
    EXPECT_FALSE(kv_s.has_shift);
    for (const auto & cell : kv_s.cells) {
        EXPECT_EQ(cell.delta, 0);
    }
    for (uint32_t i = 0; i < 8; ++i) {
        const std::vector<float> want = k_row(kv_d, 0, 4 + i);
        double                   scale = 0.0;
        for (float v : want) {
            scale = std::max(scale, (double) std::fabs(v));
        }
        // Rotating stored keys rounds differently from computing them afresh, so the limit scales
        // with the largest component. The small constant keeps it above zero if the row is close
        // to zero.
        EXPECT_LT(max_abs_diff(k_row(kv_s, 0, 8 + i), want), 1e-5 * scale + 1e-6) << i;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(k_row(kv_s, 0, i), k_row(kv_d, 0, i)) << i; // a zero delta leaves the keys exactly
    }

    // and decoding carries on after the shifted cache
    EXPECT_EQ(orvik_decode(shifted.get(), orvik_batch_get_one(kept.data(), 1)), 0);
}

TEST(KvCacheGraphs, AbortedKShiftEmptiesTheCache) {
    context_ptr ctx = fresh_context(small_params(2));
    ASSERT_NE(ctx, nullptr);
    const std::vector<orvik_token> p = shift_prompt();
    decode_logits(ctx.get(), test_batch::run(p, 0));
    orvik_kv_cache_seq_add(ctx.get(), 0, 8, -1, -2);

    // Set after the prompt has been decoded, so that the abort hits the shift and not the decode.
    orvik_set_abort_callback(ctx.get(), abort_always, nullptr);
    log_capture log;
    EXPECT_FALSE(orvik_kv_cache_update_internal(*ctx));
    // Removed before the final decode, which would otherwise be aborted as well.
    orvik_set_abort_callback(ctx.get(), nullptr, nullptr);

    // some layers may have been rotated and others not: no cell may keep such keys
    EXPECT_TRUE(log.has("K-shift computation failed")) << log.all();
    EXPECT_EQ(orvik_get_kv_cache_used_cells(ctx.get()), 0);
    EXPECT_FALSE(ctx->kv_self.has_shift);
    EXPECT_EQ(orvik_kv_cache_seq_pos_max(ctx.get(), 0), -1);
    EXPECT_EQ(orvik_decode(ctx.get(), orvik_batch_get_one(const_cast<orvik_token *>(p.data()), 4)), 0);
}

// Sequence 1 fills cells 0..7 and sequence 0 cells 8..15; removing sequence 1 leaves a hole
// at the front that defragmentation closes.
void fill_with_hole(orvik_context * ctx, const std::vector<orvik_token> & p) {
    // Decoded first so that sequence 1 takes the front cells. With the order reversed, the removal
    // would leave free cells at the end and nothing to move.
    decode_logits(ctx, test_batch::run({ 900, 901, 902, 903, 904, 905, 906, 907 }, 0, 1));
    decode_logits(ctx, test_batch::run(p, 0, 0));
    ASSERT_TRUE(orvik_kv_cache_seq_rm(ctx, 1, -1, -1));
}

TEST(KvCacheGraphs, DefragmentationMovesDataWithTheCells) {
    const std::vector<orvik_token> p = orvik_test::prompt(8);

    context_ptr plain = fresh_context(small_params(2));
    ASSERT_NE(plain, nullptr);
    decode_logits(plain.get(), test_batch::run(p, 0, 0));
    // The reference: the logits of one more token at position 8 after the same eight tokens in an
    // undisturbed cache.
    const std::vector<float> want = decode_logits(plain.get(), test_batch::run({ 321 }, 8, 0));

    context_ptr ctx = fresh_context(small_params(2));
    ASSERT_NE(ctx, nullptr);
    fill_with_hole(ctx.get(), p);
    orvik_kv_cache_defrag(ctx.get());

    ASSERT_TRUE(orvik_kv_cache_update_internal(*ctx));
    const orvik_kv_cache & kv = ctx->kv_self;
    EXPECT_FALSE(kv.do_defrag);
    // After packing, the eight remaining cells fill 0 to 7 and head points to the first free one.
    EXPECT_EQ(kv.head, 8u);
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(kv.cells[i].pos, (orvik_pos) i);
        EXPECT_TRUE(kv.cells[i].has_seq_id(0));
        EXPECT_TRUE(kv.cells[8 + i].is_empty());
    }
    // the next token sees exactly the cache of a context that never had the hole
    EXPECT_EQ(decode_logits(ctx.get(), test_batch::run({ 321 }, 8, 0)), want);
}

TEST(KvCacheGraphs, AbortedDefragmentationKeepsTheOldCells) {
    const std::vector<orvik_token> p = orvik_test::prompt(8);

    context_ptr plain = fresh_context(small_params(2));
    ASSERT_NE(plain, nullptr);
    decode_logits(plain.get(), test_batch::run(p, 0, 0));
    const std::vector<float> want = decode_logits(plain.get(), test_batch::run({ 321 }, 8, 0));

    context_ptr ctx = fresh_context(small_params(2));
    ASSERT_NE(ctx, nullptr);
    fill_with_hole(ctx.get(), p);
    orvik_kv_cache_defrag(ctx.get());
    // A copy, not a reference, because the plan changes the cells in place and the failed update
    // has to put them back.
    const std::vector<orvik_kv_cell> before = ctx->kv_self.cells;
    const uint32_t                   head   = ctx->kv_self.head;

    orvik_set_abort_callback(ctx.get(), abort_always, nullptr);
    log_capture log;
    EXPECT_FALSE(orvik_kv_cache_update_internal(*ctx));
    EXPECT_TRUE(log.has("defragmentation copy failed")) << log.all();
    // a decode meanwhile fails too, and says why
    log.clear();
    // The callback is still installed, so this attempt is stopped too.
    EXPECT_NE(orvik_decode(ctx.get(), test_batch(test_batch::run({ 321 }, 8, 0)).get()), 0);
    orvik_set_abort_callback(ctx.get(), nullptr, nullptr);

    const orvik_kv_cache & kv = ctx->kv_self;
    // The request must stay pending, since otherwise the next decode would not try again.
    EXPECT_TRUE(kv.do_defrag);
    // Cells and head must match the data, which is still at its old place. Keeping the planned
    // layout would make sequence 0 read the rows left by sequence 1.
    EXPECT_EQ(kv.head, head);
    ASSERT_EQ(kv.cells.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(kv.cells[i].pos, before[i].pos) << i;
        EXPECT_EQ(kv.cells[i].seq_id, before[i].seq_id) << i;
    }

    // the retry at the next decode moves the cells and their data together
    EXPECT_EQ(decode_logits(ctx.get(), test_batch::run({ 321 }, 8, 0)), want);
    EXPECT_FALSE(kv.do_defrag);
    // The prompt now starts in cell 0, so the retry really moved the cells. Equal logits alone
    // would not show that.
    EXPECT_TRUE(kv.cells[0].has_seq_id(0));
}

} // namespace
