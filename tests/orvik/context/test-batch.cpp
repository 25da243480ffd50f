// Batches: the one-sequence batch, completion of the arrays a caller left out
// (positions after sequence 0's last cell), and the splitter's simple, equal and
// per-sequence splits on hand-made batches with their output bookkeeping.
#include "orvik/context/kv-test-util.h"
#include "orvik-batch.h"
#include "support/death-test.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using kv_test::make_cells;
using kv_test::occupy;
using orvik_test::test_batch;

// Copying the raw pointer and its count into a vector lets one EXPECT_EQ check both length and
// values. The micro-batch must have pos set.
std::vector<orvik_pos> ubatch_positions(const orvik_ubatch & ub) {
    return std::vector<orvik_pos>(ub.pos, ub.pos + ub.n_tokens);
}

// Only for micro-batches built from token ids: one built from embeddings has a null token pointer,
// as the embeddings test below checks.
std::vector<orvik_token> ubatch_tokens(const orvik_ubatch & ub) {
    return std::vector<orvik_token>(ub.token, ub.token + ub.n_tokens);
}

// ---- the one-sequence batch and completion ---------------------------------------

TEST(Batch, GetOneSetsOnlyTokens) {
    std::vector<orvik_token> tokens = { 5, 6, 7 };
    const orvik_batch        b      = orvik_batch_get_one(tokens.data(), 3);
    EXPECT_EQ(b.n_tokens, 3);
    EXPECT_EQ(b.token, tokens.data());
    EXPECT_EQ(b.embd, nullptr);
    EXPECT_EQ(b.pos, nullptr);
    EXPECT_EQ(b.n_seq_id, nullptr);
    EXPECT_EQ(b.seq_id, nullptr);
    EXPECT_EQ(b.logits, nullptr);
}

TEST(BatchAllocr, PositionsContinueSequenceZero) {
    struct row {
        int       cached_seq0; // cells of sequence 0 at positions 0..n-1
        int       cached_seq1; // cells of sequence 1 at positions 100.. (never looked at)
        orvik_pos first;
    };
    // The last row is the telling one: with sequence 0 at positions 0..2 and sequence 1 at
    // 100..103, the new tokens must start at 3, not at 104. An empty sequence 0 gives a start of
    // 0, whatever sequence 1 holds.
    const row rows[] = { { 10, 0, 10 }, { 0, 0, 0 }, { 0, 4, 0 }, { 3, 4, 3 } };
    for (const row & r : rows) {
        orvik_model   model;
        orvik_context ctx(model);
        make_cells(ctx.kv_self, 32);
        uint32_t cell = 0;
        // Sequence 1 takes the lower cells, so in the last row sequence 0 sits in cells 4..6. A
        // start taken from cell indices or from the number of used cells would then give a wrong
        // answer.
        for (int i = 0; i < r.cached_seq1; ++i) {
            occupy(ctx.kv_self, cell++, 100 + i, { 1 });
        }
        for (int i = 0; i < r.cached_seq0; ++i) {
            occupy(ctx.kv_self, cell++, i, { 0 });
        }

        std::vector<orvik_token> tokens = { 1, 2, 3, 4, 5 };
        orvik_batch_allocr       allocr(ctx, orvik_batch_get_one(tokens.data(), 5));
        const orvik_batch &      b = allocr.batch;

        EXPECT_EQ(b.token, tokens.data());
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(b.pos[i], r.first + i) << r.cached_seq0 << " " << r.cached_seq1;
            EXPECT_EQ(b.n_seq_id[i], 1);
            EXPECT_EQ(b.seq_id[i][0], 0);
            // With no flags from the caller, completion asks for output from the last token alone.
            EXPECT_EQ(b.logits[i], i == 4 ? 1 : 0);
        }
        // The completed seq_id array has one entry more than there are tokens, and that entry is a
        // null end marker. Five tokens therefore need six entries.
        EXPECT_EQ(b.seq_id[5], nullptr);
    }
}

TEST(BatchAllocr, KeepsTheCallersArrays) {
    orvik_model   model;
    orvik_context ctx(model);
    make_cells(ctx.kv_self, 8);
    occupy(ctx.kv_self, 0, 40);

    test_batch         tb = test_batch::run({ 1, 2 }, 7, 3, true);
    orvik_batch        in = tb.get();
    orvik_batch_allocr allocr(ctx, in);
    // These compare addresses, not contents: arrays the caller supplied must be passed through as
    // they are, even though the cache already holds a cell.
    EXPECT_EQ(allocr.batch.pos, in.pos);
    EXPECT_EQ(allocr.batch.n_seq_id, in.n_seq_id);
    EXPECT_EQ(allocr.batch.seq_id, in.seq_id);
    EXPECT_EQ(allocr.batch.logits, in.logits);
}

TEST(BatchAllocrDeathTest, EmptyBatchIsFatal) {
    orvik_model   model;
    orvik_context ctx(model);
    make_cells(ctx.kv_self, 8);
    orvik_token token = 1;
    // The statement runs in a child process that has to die, and the second argument is a pattern
    // matched against its error output. The token pointer is valid here, so the zero count is the
    // only thing wrong with the batch.
    EXPECT_DEATH(
        {
            test_support::no_debugger();
            orvik_batch_allocr allocr(ctx, orvik_batch_get_one(&token, 0));
        },
        "batch.n_tokens > 0");
}

// ---- simple split ------------------------------------------------------------------------

TEST(SbatchSimple, TakesTheBatchInOrderWithoutCopying) {
    // 1000 tokens in steps of 512 give one full micro-batch and a remainder of 488.
    std::vector<orvik_token> tokens(1000);
    for (int i = 0; i < 1000; ++i) {
        tokens[i] = i;
    }
    orvik_model   model;
    orvik_context ctx(model);
    make_cells(ctx.kv_self, 2048);
    // The caller leaves out positions and flags, so completion supplies them: positions from 0, as
    // the cache is empty, and an output flag on token 999 only.
    orvik_batch_allocr allocr(ctx, orvik_batch_get_one(tokens.data(), 1000));

    orvik_sbatch sbatch;
    sbatch.from_batch(allocr.batch, 16, /* simple_split */ true);

    const orvik_ubatch first = sbatch.split_simple(512);
    EXPECT_FALSE(first.equal_seqs);
    EXPECT_EQ(first.n_tokens, 512u);
    // A simple split treats each token as a sequence of its own, so n_seqs equals n_tokens and
    // n_seq_tokens is 1.
    EXPECT_EQ(first.n_seqs, 512u);
    EXPECT_EQ(first.n_seq_tokens, 1u);
    // Equal addresses show that the micro-batch is a view into the batch, so the batch's arrays
    // must outlive it.
    EXPECT_EQ(first.token, tokens.data());
    EXPECT_EQ(first.pos, allocr.batch.pos);
    EXPECT_EQ(first.output, allocr.batch.logits);
    // The only flagged token is 999, which lies beyond the first 512.
    EXPECT_TRUE(sbatch.out_ids.empty());

    const orvik_ubatch second = sbatch.split_simple(512);
    EXPECT_EQ(second.n_tokens, 488u);
    EXPECT_EQ(second.n_seqs, 488u);
    EXPECT_EQ(second.token, tokens.data() + 512);
    EXPECT_EQ(second.pos[0], 512);
    EXPECT_EQ(second.seq_id, allocr.batch.seq_id + 512);
    // out_ids holds indices into the whole batch: the token is number 487 in this micro-batch, and
    // 512 + 487 = 999.
    EXPECT_EQ(sbatch.out_ids, (std::vector<size_t>{ 999 }));
    EXPECT_EQ(sbatch.n_tokens, 0u);
}

TEST(SbatchSimple, WithoutFlagsOnlyTheLastTokenIsAnOutput) {
    test_batch  tb = test_batch::run({ 1, 2, 3, 4, 5 }, 0);
    orvik_batch b  = tb.get();
    // With no flags and no sequence counts in the batch, the splitter has to provide its own
    // output and n_seq_id arrays.
    b.logits       = nullptr;
    b.n_seq_id     = nullptr;

    orvik_sbatch sbatch;
    sbatch.from_batch(b, 16, true);
    const orvik_ubatch first = sbatch.split_simple(3);
    EXPECT_EQ(std::vector<int8_t>(first.output, first.output + 3), (std::vector<int8_t>{ 0, 0, 0 }));
    EXPECT_EQ(std::vector<int32_t>(first.n_seq_id, first.n_seq_id + 3), (std::vector<int32_t>{ 1, 1, 1 }));
    // Only two tokens are left of the three asked for, so no more than two entries may be read
    // below.
    const orvik_ubatch second = sbatch.split_simple(3);
    EXPECT_EQ(std::vector<int8_t>(second.output, second.output + 2), (std::vector<int8_t>{ 0, 1 }));
    EXPECT_EQ(sbatch.out_ids, (std::vector<size_t>{ 4 }));
}

TEST(SbatchSimple, FlaggedTokensAndEveryTokenWithLogitsAll) {
    test_batch tb;
    for (int i = 0; i < 6; ++i) {
        // Even indices are flagged, so the outputs are 0, 2 and 4.
        tb.add(10 + i, i, { 0 }, i % 2 == 0);
    }
    orvik_batch b = tb.get();

    orvik_sbatch flagged;
    flagged.from_batch(b, 16, true);
    // The first call covers tokens 0..3 and records 0 and 2; the second gets the remaining two and
    // adds 4. out_ids grows across the calls.
    flagged.split_simple(4);
    flagged.split_simple(4);
    EXPECT_EQ(flagged.out_ids, (std::vector<size_t>{ 0, 2, 4 }));

    orvik_sbatch all;
    // logits_all overrides the batch's own flags, so the unflagged odd tokens become outputs too.
    all.from_batch(b, 16, true, /* logits_all */ true);
    const orvik_ubatch ub = all.split_simple(6);
    EXPECT_EQ(std::vector<int8_t>(ub.output, ub.output + 6), (std::vector<int8_t>(6, 1)));
    EXPECT_EQ(all.out_ids, (std::vector<size_t>{ 0, 1, 2, 3, 4, 5 }));
}

TEST(SbatchSimpleDeathTest, NeedsTheSingleRunOfASimpleSplit) {
    test_batch  tb = test_batch::run({ 1, 2 }, 0);
    orvik_batch b  = tb.get();
    orvik_sbatch sbatch;
    sbatch.from_batch(b, 16, /* simple_split */ false);
    // The pattern is a regular expression, hence the escaped parentheses around the empty argument
    // list.
    EXPECT_DEATH({ test_support::no_debugger(); sbatch.split_simple(4); }, "seq.size\\(\\) == 1 && s.n_seq_id == 0");
}

// ---- equal and per-sequence splits ------------------------------------------------------------

// Sequence 0 with 7 tokens (ids 100 + pos) and sequence 1 with 3 (ids 200 + pos), interleaved.
test_batch two_sequences() {
    test_batch tb;
    int        p0 = 0;
    int        p1 = 0;
    for (int i = 0; i < 10; ++i) {
        // Sequence 1 lands at batch indices 1, 4 and 7, which gives the token order 100, 200, 101,
        // 102, 201, 103, 104, 202, 105, 106. All of sequence 1 is flagged, but only the last token
        // of sequence 0.
        if (i % 3 == 1 && p1 < 3) {
            tb.add(200 + p1, p1, { 1 }, true);
            p1++;
        } else {
            tb.add(100 + p0, p0, { 0 }, p0 == 6);
            p0++;
        }
    }
    return tb;
}

TEST(SbatchEqual, EqualSlicesOfTheShortestRunsFirst) {
    test_batch   tb = two_sequences();
    orvik_batch  b  = tb.get();
    orvik_sbatch sbatch;
    sbatch.from_batch(b, 16, false);
    ASSERT_EQ(sbatch.seq.size(), 2u);
    EXPECT_EQ(sbatch.seq[0].length, 7u); // longer runs first, so the shortest is taken first
    EXPECT_EQ(sbatch.seq[1].length, 3u);

    // The shortest run sets the slice length: 3 tokens from each of 2 sequences make 6, within the
    // limit of 8. Sequence 0 keeps 4 tokens for the next call.
    const orvik_ubatch first = sbatch.split_equal(8);
    EXPECT_TRUE(first.equal_seqs);
    EXPECT_EQ(first.n_tokens, 6u);
    EXPECT_EQ(first.n_seqs, 2u);
    EXPECT_EQ(first.n_seq_tokens, 3u);
    EXPECT_EQ(first.seq_id[0][0], 1);
    EXPECT_EQ(first.seq_id[1][0], 0);
    // Tokens are laid out one sequence after the other, not interleaved as in the batch.
    EXPECT_EQ(ubatch_tokens(first), (std::vector<orvik_token>{ 200, 201, 202, 100, 101, 102 }));
    EXPECT_EQ(ubatch_positions(first), (std::vector<orvik_pos>{ 0, 1, 2, 0, 1, 2 }));

    const orvik_ubatch second = sbatch.split_equal(8);
    EXPECT_EQ(second.n_tokens, 4u);
    EXPECT_EQ(second.n_seqs, 1u);
    EXPECT_EQ(ubatch_tokens(second), (std::vector<orvik_token>{ 103, 104, 105, 106 }));
    EXPECT_EQ(sbatch.n_tokens, 0u);

    // output rows in the order they were produced, as batch positions
    std::vector<size_t> want;
    // This collects 1, 4 and 7. Index 9 follows because sequence 0's flagged token comes out only
    // in the second micro-batch.
    for (size_t i = 0; i < 10; ++i) {
        if (b.seq_id[i][0] == 1) {
            want.push_back(i);
        }
    }
    want.push_back(9); // sequence 0's last token
    EXPECT_EQ(sbatch.out_ids, want);
}

TEST(SbatchEqual, SharedTokensGoFirstInAMicroBatchOfTheirOwn) {
    test_batch tb;
    for (int i = 0; i < 3; ++i) {
        // Positions start at 1 to leave position 0 for the shared token.
        tb.add(100 + i, i + 1, { 0 }, false);
        tb.add(200 + i, i + 1, { 1 }, false);
    }
    // The shared token is added last, at index 6, so its coming out first is due to the splitter's
    // ordering and not to its place in the batch.
    tb.add(50, 0, { 0, 1 }, true);
    orvik_batch  b = tb.get();
    orvik_sbatch sbatch;
    sbatch.from_batch(b, 16, false);
    // Runs are taken from the back of seq, so the run with the most sequence ids has to end up
    // there.
    EXPECT_EQ(sbatch.seq.back().n_seq_id, 2);

    const orvik_ubatch shared = sbatch.split_equal(8);
    EXPECT_EQ(shared.n_tokens, 1u);
    EXPECT_EQ(shared.n_seq_id[0], 2);
    EXPECT_EQ(shared.token[0], 50);

    const orvik_ubatch rest = sbatch.split_equal(8);
    EXPECT_EQ(rest.n_tokens, 6u);
    EXPECT_EQ(rest.n_seqs, 2u);
    EXPECT_EQ(sbatch.out_ids, (std::vector<size_t>{ 6 }));
}

TEST(SbatchEqual, LogitsAllMakesEveryTokenAnOutputInSplitterOrder) {
    test_batch   tb = two_sequences();
    orvik_batch  b  = tb.get();
    orvik_sbatch sbatch;
    sbatch.from_batch(b, 16, false, /* logits_all */ true);

    std::vector<size_t> order;
    while (sbatch.n_tokens > 0) {
        const orvik_ubatch ub = sbatch.split_equal(8);
        for (uint32_t i = 0; i < ub.n_tokens; ++i) {
            EXPECT_EQ(ub.output[i], 1);
        }
    }
    // The loop below indexes out_ids up to 9, so a wrong size has to stop the test here.
    ASSERT_EQ(sbatch.out_ids.size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
        // Turning batch indices back into token ids makes the order readable: out_ids itself is 1,
        // 4, 7, 0, 2, 3, 5, 6, 8, 9.
        order.push_back(b.token[sbatch.out_ids[i]]);
    }
    EXPECT_EQ(order, (std::vector<size_t>{ 200, 201, 202, 100, 101, 102, 103, 104, 105, 106 }));
}

TEST(SbatchSeq, OneSequenceSetPerMicroBatch) {
    test_batch   tb = two_sequences();
    orvik_batch  b  = tb.get();
    orvik_sbatch sbatch;
    sbatch.from_batch(b, 16, false);

    std::vector<std::pair<orvik_seq_id, uint32_t>> got;
    while (sbatch.n_tokens > 0) {
        const orvik_ubatch ub = sbatch.split_seq(4);
        EXPECT_EQ(ub.n_seqs, 1u);
        got.emplace_back(ub.seq_id[0][0], ub.n_tokens);
    }
    // The limit of 4 cuts sequence 0's 7 tokens into 4 and 3, while sequence 1's 3 tokens are not
    // topped up from another sequence.
    EXPECT_EQ(got, (std::vector<std::pair<orvik_seq_id, uint32_t>>{ { 1, 3 }, { 0, 4 }, { 0, 3 } }));
}

TEST(SbatchEqual, EmbeddingsAreGatheredRowByRow) {
    test_batch         tb = two_sequences();
    orvik_batch        b  = tb.get();
    std::vector<float> embd(10 * 2);
    for (int i = 0; i < 10; ++i) {
        // Each row of two floats carries its token id and the negated id, so a gathered row shows
        // which token it came from. The ids must be read before b.token is cleared below.
        embd[2 * i]     = (float) b.token[i];
        embd[2 * i + 1] = -(float) b.token[i];
    }
    b.token = nullptr;
    b.embd  = embd.data();

    orvik_sbatch sbatch;
    sbatch.from_batch(b, 2, false);
    const orvik_ubatch ub = sbatch.split_equal(8);
    EXPECT_EQ(ub.token, nullptr);
    ASSERT_NE(ub.embd, nullptr);
    EXPECT_EQ(ub.embd[0], 200.0f);
    EXPECT_EQ(ub.embd[1], -200.0f);
    // Rows are two floats wide, so the fourth row starts at float 6.
    EXPECT_EQ(ub.embd[2 * 3], 100.0f); // the second run starts after three rows

    orvik_sbatch simple;
    simple.from_batch(b, 2, true);
    const orvik_ubatch sub = simple.split_simple(4);
    // Unlike the equal split, which gathers rows into a new order, the simple split points
    // straight into the caller's embeddings; the second call starts four rows, or 8 floats,
    // further on.
    EXPECT_EQ(sub.embd, embd.data());
    const orvik_ubatch sub2 = simple.split_simple(4);
    EXPECT_EQ(sub2.embd, embd.data() + 2 * 4);
}

} // namespace
