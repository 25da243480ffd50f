// State and session files on the tiny model: a save and a load into a new
// context give bitwise the same next logits (file, memory and per-sequence
// forms), the byte layout of the file, every refusal of a damaged file with
// its message, and saves that fail without harming the file already there.
#include "orvik/context/kv-test-util.h"
#include "orvik-kv-cache.h"
#include "orvik-state.h"
#include "support/temp-files.h"
#include "support/vexf-writer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using orvik_test::context_ptr;
using orvik_test::log_capture;

// The expected layouts and refusal messages below depend on these four values, and many of those
// messages spell them out as text ("7 instead of 6", "128 != 127", "exceeded capacity! ... > 64").
// A different tiny model means changing both the constants and the strings.
const uint32_t n_vocab    = 4000; // of the tiny model
const uint32_t n_layer = 6;
const uint32_t n_embd_gqa = 128; // 32 per head x 4 KV heads
const uint32_t n_cells    = 64;

using bytes = std::vector<uint8_t>;
using test_support::temp_dir;
using vexf_test::read_file;
using vexf_test::write_file;

using kv_test::fresh_context;
using kv_test::last_logits;
using kv_test::small_params;

// Decodes the tokens as one batch of sequence 0 continuing the cache; the last token's logits.
std::vector<float> decode(orvik_context * ctx, std::vector<orvik_token> tokens) {
    // The vector is taken by value because the batch needs a non-const token pointer and tests
    // pass temporaries. The check is an EXPECT, since the fatal ASSERT form cannot be used in a
    // function that returns a value.
    EXPECT_EQ(orvik_decode(ctx, orvik_batch_get_one(tokens.data(), (int32_t) tokens.size())), 0);
    return last_logits(ctx);
}

// Copies the bytes out instead of casting the pointer, because fields are not aligned: the
// five-byte arch name shifts everything after it to odd offsets. There is no bounds check, so at +
// sizeof(T) must lie within b.
template <typename T> T get(const bytes & b, size_t at) {
    T v;
    memcpy(&v, b.data() + at, sizeof(T));
    return v;
}

// Overwrites a field in place and never resizes the buffer, so offsets found beforehand stay valid
// after any number of puts.
template <typename T> void put(bytes & b, size_t at, T v) {
    memcpy(b.data() + at, &v, sizeof(T));
}

// Where each field of a context state lies, found by walking the layout.
struct state_layout {
    // These members are byte offsets into the buffer, not values. The member n_layer hides the
    // constant of the same name inside this struct; outside it, l.n_layer is an offset and n_layer
    // is 6.
    size_t              arch_len, arch, n_outputs, outputs, logits_count, embd_count, cell_count, v_trans, n_layer;
    std::vector<size_t> cell_pos, cell_n_seq, cell_seq;
    // K and V offsets are indexed by layer, cell offsets by the order in which cells were written.
    // With untransposed values v_el and v_gqa stay empty, so a test must not index them then.
    std::vector<size_t> k_type, k_row, v_type, v_el, v_gqa; // v_el and v_gqa of transposed values only
    size_t              end;

    // Each offset depends on the counts read before it, and the walk believes them, so b must be
    // an intact state. A test that wants to damage a field takes the layout first and changes a
    // copy afterwards. The start is 0 for a state from memory and session_state_start() for a
    // session file.
    explicit state_layout(const bytes & b, size_t at) {
        arch_len = at;
        arch     = at + 4;
        // The name has no terminator; its length field alone tells where the output count begins.
        // In the fixture's file arch_len is at 60, the name at 64 and n_outputs at 64 + 5 = 69.
        at       = arch + get<uint32_t>(b, arch_len);
        n_outputs = at;
        outputs   = at + 4;
        at        = outputs + 4 * get<uint32_t>(b, n_outputs);
        logits_count = at;
        // The count is a 64-bit number of floats, not of bytes. With 4000 logits the section takes
        // 8 + 16000 bytes, so it runs from 77 to 16085 in the fixture's file.
        at           = at + 8 + 4 * get<uint64_t>(b, logits_count);
        embd_count   = at;
        at           = at + 8 + 4 * get<uint64_t>(b, embd_count);
        cell_count   = at;
        at += 4;
        // Kept for the rest of the walk: the K and V blocks hold data for the written cells only,
        // not for the whole cache, so their sizes are multiples of this number.
        const uint32_t n_cells_written = get<uint32_t>(b, cell_count);
        for (uint32_t i = 0; i < n_cells_written; ++i) {
            cell_pos.push_back(at);
            cell_n_seq.push_back(at + 4);
            const uint32_t n_seq = get<uint32_t>(b, at + 4);
            cell_seq.push_back(at + 8);
            // A cell is its position, its sequence count and then four bytes per id. One id makes
            // 12 bytes; in a per-sequence state the count is 0 and a cell takes 8.
            at += 8 + 4 * n_seq;
        }
        v_trans   = at;
        n_layer   = at + 4;
        at += 8;
        const uint32_t layers = get<uint32_t>(b, n_layer);
        for (uint32_t il = 0; il < layers; ++il) {
            k_type.push_back(at);
            k_row.push_back(at + 4);
            // The 12 bytes are a 4-byte type and an 8-byte row size, followed by one row per cell.
            // Twelve cells of 256 bytes give 12 + 3072 = 3084 bytes per layer.
            at += 12 + n_cells_written * get<uint64_t>(b, at + 4);
        }
        // All K blocks come before the first V block, so the values need a second pass over the
        // layers.
        const bool transposed = get<uint32_t>(b, v_trans) != 0;
        for (uint32_t il = 0; il < layers; ++il) {
            v_type.push_back(at);
            if (transposed) {
                v_el.push_back(at + 4);
                v_gqa.push_back(at + 8);
                // Transposed values have a header of three 4-byte fields: type, element size and
                // component count. The data is components x cells x element size, here 128 x 12 x
                // 2 = 3072 bytes. The cast keeps the product from being computed in 32 bits.
                at += 12 + (size_t) get<uint32_t>(b, at + 8) * n_cells_written * get<uint32_t>(b, at + 4);
            } else {
                // Untransposed values are stored like the keys, with an 8-byte row size in place
                // of the element size and component count.
                at += 12 + n_cells_written * get<uint64_t>(b, at + 4);
            }
        }
        // Tests compare this with the size of the buffer, which shows that the walk accounted for
        // each byte and left none over.
        end = at;
    }
};

// The session header is three 4-byte fields (magic, version, token count at offset 8) followed by
// the tokens. Twelve tokens put the state at 12 + 48 = 60.
size_t session_state_start(const bytes & file) {
    return 12 + 4 * (size_t) get<uint32_t>(file, 8);
}

// A context that has evaluated a 12-token prompt, with its session file.
class StateTest : public ::testing::Test {
protected:
    // The file is written right after the prompt was decoded, so it holds 12 cells and the
    // prompt's output row. Tests may go on decoding in ctx afterwards without changing what path
    // and file contain.
    void SetUp() override {
        ctx = fresh_context();
        ASSERT_NE(ctx, nullptr);
        prompt_logits = decode(ctx.get(), prompt);
        path          = dir.file("session.bin");
        log_capture quiet;
        ASSERT_TRUE(orvik_state_save_file(ctx.get(), path.c_str(), prompt.data(), prompt.size())) << quiet.all();
        file = read_file(path);
    }

    std::vector<orvik_token> prompt = orvik_test::prompt(12);
    const orvik_token        next   = 777;
    temp_dir                 dir;
    context_ptr              ctx;
    std::vector<float>       prompt_logits;
    std::string              path;
    // The intact bytes of the session file, the reference for layouts, damage and "old file kept"
    // checks. Tests change copies of it.
    bytes                    file;
};

// ---- round trips ------------------------------------------------------------------------

TEST_F(StateTest, LoadIntoANewContextGivesTheSameNextLogits) {
    // The reference comes from the context that was saved. Its extra token does not reach the
    // file, which SetUp already wrote.
    const std::vector<float> want = decode(ctx.get(), { next });

    context_ptr              other = fresh_context();
    // Room for 64 tokens although 12 are stored, so the count returned in n_tokens must come from
    // the file and not from the capacity. The -1 filling would show up in the comparison if a
    // token were not written.
    std::vector<orvik_token> tokens(n_cells, -1);
    size_t                   n_tokens = 0;
    ASSERT_TRUE(orvik_state_load_file(other.get(), path.c_str(), tokens.data(), tokens.size(), &n_tokens));

    ASSERT_EQ(n_tokens, prompt.size());
    EXPECT_EQ(std::vector<orvik_token>(tokens.begin(), tokens.begin() + n_tokens), prompt);
    EXPECT_EQ(orvik_get_kv_cache_used_cells(other.get()), 12);
    EXPECT_EQ(orvik_kv_cache_seq_pos_max(other.get(), 0), 11);
    // the restored output row is readable at its batch position
    EXPECT_EQ(last_logits(other.get()), prompt_logits);
    // Index 11 is the batch position of the prompt's last token. This works in a context that has
    // decoded nothing itself only if the load also restored the map from batch positions to output
    // rows.
    const float * row = orvik_get_logits_ith(other.get(), 11);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(std::vector<float>(row, row + n_vocab), prompt_logits);

    // Done last, because a decode replaces the restored outputs that the checks above read.
    EXPECT_EQ(decode(other.get(), { next }), want);
}

TEST(StateFlashAttention, UntransposedValuesRoundTripAndOtherLayoutsAreRefused) {
    orvik_context_params flash = small_params();
    flash.flash_attn           = true;
    context_ptr ctx            = fresh_context(flash);
    ASSERT_NE(ctx, nullptr);
    const std::vector<orvik_token> prompt = orvik_test::prompt(9);
    decode(ctx.get(), prompt);

    // The state is taken before token 55 is decoded, so that the original and the restored context
    // both evaluate 55 on top of the same nine cells.
    bytes state(orvik_state_get_size(ctx.get()));
    ASSERT_EQ(orvik_state_get_data(ctx.get(), state.data(), state.size()), state.size());
    const state_layout l(state, 0);
    EXPECT_EQ(get<uint32_t>(state, l.v_trans), 0u);
    const std::vector<float> want = decode(ctx.get(), { 55 });

    context_ptr same = fresh_context(flash);
    // Success is reported as the number of bytes consumed, which must be the whole buffer; a
    // refusal returns 0.
    ASSERT_EQ(orvik_state_set_data(same.get(), state.data(), state.size()), state.size());
    EXPECT_EQ(decode(same.get(), { 55 }), want);

    // a cache with transposed values cannot take these rows
    context_ptr plain = fresh_context();
    log_capture log;
    EXPECT_EQ(orvik_state_set_data(plain.get(), state.data(), state.size()), 0u);
    EXPECT_TRUE(log.has("read_kv_cache_data: incompatible V transposition\n")) << log.all();
}

TEST_F(StateTest, MemoryStateIsTheFileStateAndRestoresTheSame) {
    const size_t size = orvik_state_get_size(ctx.get());
    bytes        state(size);
    ASSERT_EQ(orvik_state_get_data(ctx.get(), state.data(), state.size()), size);
    // A session file is the header and tokens followed by exactly the bytes of the memory state,
    // so the layout checks made on the file hold for the memory form too.
    EXPECT_EQ(state, bytes(file.begin() + session_state_start(file), file.end()));

    const std::vector<float> want = decode(ctx.get(), { next });

    context_ptr other = fresh_context();
    ASSERT_EQ(orvik_state_set_data(other.get(), state.data(), state.size()), size);
    EXPECT_EQ(decode(other.get(), { next }), want);

    // a buffer one byte short is refused
    log_capture log;
    bytes       small(size - 1);
    EXPECT_EQ(orvik_state_get_data(ctx.get(), small.data(), small.size()), 0u);
    EXPECT_TRUE(log.has("orvik_state_get_data: error saving state: unexpectedly reached end of buffer"));
    // The buffer itself is intact; only the size passed is one less. The load has to stop at the
    // declared size even though the missing byte is there to read.
    EXPECT_EQ(orvik_state_set_data(other.get(), state.data(), state.size() - 1), 0u);
    EXPECT_TRUE(log.has("orvik_state_set_data: error loading state: unexpectedly reached end of buffer"));
}

TEST_F(StateTest, SequenceStateMovesOneSequence) {
    const size_t size = orvik_state_seq_get_size(ctx.get(), 0);
    bytes        state(size);
    ASSERT_EQ(orvik_state_seq_get_data(ctx.get(), state.data(), state.size(), 0), size);
    // cell count, then (position, no ids) per cell, then the data section
    EXPECT_EQ(get<uint32_t>(state, 0), 12u);
    // Reads the sequence count of the sixth cell: 4 bytes of cell count, five cells of 8 bytes and
    // the 4-byte position give offset 48. It is 0 because the destination sequence is chosen at
    // load time.
    EXPECT_EQ(get<uint32_t>(state, 4 + 8 * 5 + 4), 0u);

    const std::vector<float> want = decode(ctx.get(), { next });

    const orvik_context_params two_seqs = small_params(2);
    // The state was taken from sequence 0. Loading it as 0 and as 1 shows that the destination
    // argument decides where the cells belong, not the source id.
    for (const orvik_seq_id dest : { 0, 1 }) {
        context_ptr other = fresh_context(two_seqs);
        ASSERT_EQ(orvik_state_seq_set_data(other.get(), state.data(), state.size(), dest), size);
        EXPECT_EQ(orvik_kv_cache_seq_pos_max(other.get(), dest), 11);
        // The decode helper above works on sequence 0 only, so the batch is built with its
        // sequence and its position given. Position 12 follows the restored cells 0 to 11.
        orvik_test::test_batch b = orvik_test::test_batch::run({ next }, 12, dest);
        ASSERT_EQ(orvik_decode(other.get(), b.get()), 0);
        EXPECT_EQ(last_logits(other.get()), want) << dest;
    }
}

TEST_F(StateTest, DamagedSequenceStateLeavesTheSequenceEmpty) {
    bytes state(orvik_state_seq_get_size(ctx.get(), 0));
    orvik_state_seq_get_data(ctx.get(), state.data(), state.size(), 0);
    // Offset 8 is the first cell's sequence count, after the cell count and that cell's position.
    // It must be 0 in a per-sequence state.
    put<uint32_t>(state, 4 + 4, 1); // the first cell claims a sequence id

    context_ptr other = fresh_context();
    bytes       other_state(orvik_state_seq_get_size(ctx.get(), 0));
    orvik_state_seq_get_data(ctx.get(), other_state.data(), other_state.size(), 0);
    // Sequence 3 is filled from an intact state first. Without this, the later check for a maximum
    // position of -1 would hold even if the failed load had left the sequence untouched.
    ASSERT_GT(orvik_state_seq_set_data(other.get(), other_state.data(), other_state.size(), 3), 0u);

    log_capture log;
    EXPECT_EQ(orvik_state_seq_set_data(other.get(), state.data(), state.size(), 3), 0u);
    EXPECT_TRUE(log.has("read_kv_cache_meta: invalid seq_id-agnostic kv cell")) << log.all();
    EXPECT_TRUE(log.has("failed to restore kv cache"));
    // A maximum position of -1 means that the sequence has no cells: the failed load removed the
    // earlier contents instead of leaving a mix of old and new.
    EXPECT_EQ(orvik_kv_cache_seq_pos_max(other.get(), 3), -1);
    EXPECT_EQ(orvik_state_seq_set_data(other.get(), state.data(), state.size(), -1), 0u);
    EXPECT_TRUE(log.has("invalid sequence id -1"));
}

// ---- layout --------------------------------------------------------------------------------

TEST_F(StateTest, FileLayout) {
    ASSERT_GE(file.size(), 12u);
    // Compared byte by byte, so the order in the file is fixed and not just the value. Read as a
    // little-endian number these bytes are 7678736e, as the version refusal below prints them.
    EXPECT_EQ(bytes(file.begin(), file.begin() + 4), (bytes{ 0x6e, 0x73, 0x78, 0x76 }));
    EXPECT_EQ(get<uint32_t>(file, 4), 9u);
    EXPECT_EQ(get<uint32_t>(file, 8), 12u);
    for (size_t i = 0; i < prompt.size(); ++i) {
        EXPECT_EQ(get<int32_t>(file, 12 + 4 * i), prompt[i]);
    }

    const state_layout l(file, session_state_start(file));
    EXPECT_EQ(get<uint32_t>(file, l.arch_len), 5u);
    EXPECT_EQ(std::string((const char *) file.data() + l.arch, 5), "orvik");
    EXPECT_EQ(get<uint32_t>(file, l.n_outputs), 1u);
    // Output ids are positions in the batch, not row numbers. The single row stored belongs to the
    // last of 12 tokens, hence 11.
    EXPECT_EQ(get<int32_t>(file, l.outputs), 11);
    EXPECT_EQ(get<uint64_t>(file, l.logits_count), n_vocab);
    float first_logit;
    memcpy(&first_logit, file.data() + l.logits_count + 8, 4);
    EXPECT_EQ(first_logit, prompt_logits[0]);
    // The embeddings section is not left out when there is nothing to store; its count is written
    // as 0 and the cells follow directly.
    EXPECT_EQ(get<uint64_t>(file, l.embd_count), 0u);
    // Fatal on a mismatch, because the loop below indexes the offset vectors up to 12 and they
    // have one entry per written cell.
    ASSERT_EQ(get<uint32_t>(file, l.cell_count), 12u);
    for (uint32_t i = 0; i < 12; ++i) {
        EXPECT_EQ(get<int32_t>(file, l.cell_pos[i]), (int32_t) i);
        EXPECT_EQ(get<uint32_t>(file, l.cell_n_seq[i]), 1u);
        EXPECT_EQ(get<int32_t>(file, l.cell_seq[i]), 0);
    }
    EXPECT_EQ(get<uint32_t>(file, l.v_trans), 1u); // flash attention is off
    EXPECT_EQ(get<uint32_t>(file, l.n_layer), n_layer);
    for (uint32_t il = 0; il < n_layer; ++il) {
        EXPECT_EQ(get<int32_t>(file, l.k_type[il]), (int32_t) VEXO_TYPE_F16);
        // A key row is 128 components of two-byte F16, 256 bytes per cell.
        EXPECT_EQ(get<uint64_t>(file, l.k_row[il]), 2u * n_embd_gqa);
        EXPECT_EQ(get<int32_t>(file, l.v_type[il]), (int32_t) VEXO_TYPE_F16);
        EXPECT_EQ(get<uint32_t>(file, l.v_el[il]), 2u);
        EXPECT_EQ(get<uint32_t>(file, l.v_gqa[il]), n_embd_gqa);
    }
    // Catches fields added to the writer that the walk does not know about, which would otherwise
    // pass unnoticed at the end of the file.
    EXPECT_EQ(l.end, file.size());
}

// Nothing has been decoded, so each count is 0, but the count fields are still present. The walk
// would lose its place if an empty section were skipped.
TEST(StateLayout, ContextWithoutOutputsWritesEmptySections) {
    context_ptr ctx = fresh_context();
    ASSERT_NE(ctx, nullptr);
    bytes state(orvik_state_get_size(ctx.get()));
    ASSERT_EQ(orvik_state_get_data(ctx.get(), state.data(), state.size()), state.size());
    const state_layout l(state, 0);
    EXPECT_EQ(get<uint32_t>(state, l.n_outputs), 0u);
    EXPECT_EQ(get<uint64_t>(state, l.logits_count), 0u);
    EXPECT_EQ(get<uint64_t>(state, l.embd_count), 0u);
    EXPECT_EQ(get<uint32_t>(state, l.cell_count), 0u);
    EXPECT_EQ(l.end, state.size());
}

TEST(StateLayout, CellRunsArePackedOnLoad) {
    context_ptr ctx = fresh_context();
    ASSERT_NE(ctx, nullptr);
    decode(ctx.get(), orvik_test::prompt(10));
    // occupied cells 0..4 and 8..9: two runs, seven cells
    ASSERT_TRUE(orvik_kv_cache_seq_rm(ctx.get(), 0, 5, 8));

    bytes state(orvik_state_get_size(ctx.get()));
    ASSERT_EQ(orvik_state_get_data(ctx.get(), state.data(), state.size()), state.size());
    const state_layout l(state, 0);
    ASSERT_EQ(get<uint32_t>(state, l.cell_count), 7u);

    context_ptr other = fresh_context();
    ASSERT_EQ(orvik_state_set_data(other.get(), state.data(), state.size()), state.size());

    const orvik_kv_cache & src = ctx->kv_self;
    const orvik_kv_cache & dst = other->kv_self;
    // The seven cells are placed together from cell 0 on, although they came from two runs with a
    // gap between them.
    EXPECT_EQ(dst.head, 0u);
    EXPECT_EQ(dst.used, 7u);
    // Maps a loaded cell to the cell it was saved from. Only the index changes: loaded cell 5
    // comes from cell 8 and keeps position 8, so the gap remains in the positions.
    const std::vector<uint32_t> from = { 0, 1, 2, 3, 4, 8, 9 };
    for (uint32_t i = 0; i < 7; ++i) {
        EXPECT_EQ(dst.cells[i].pos, src.cells[from[i]].pos);
        EXPECT_TRUE(dst.cells[i].has_seq_id(0));
    }
    // K rows and the transposed V components follow their cells
    const size_t       k_row = 2 * n_embd_gqa;
    std::vector<uint8_t> a(k_row), b(k_row);
    for (uint32_t i = 0; i < 7; ++i) {
        // A key row lies at cell index x row size in both caches, so cell 8 at byte 2048 must
        // equal loaded cell 5 at byte 1280.
        vexo_backend_tensor_get(src.k_l[3], a.data(), from[i] * k_row, k_row);
        vexo_backend_tensor_get(dst.k_l[3], b.data(), i * k_row, k_row);
        EXPECT_EQ(a, b) << i;
        // The first, an inner and the last component. In transposed values the cells of one
        // component lie side by side, so a cell's data is scattered and a wrong stride would show
        // at the higher components first.
        for (uint32_t j : { 0u, 77u, n_embd_gqa - 1 }) {
            uint16_t va, vb;
            // Component j starts at j x cache size, and an element is two bytes. With 64 cells,
            // component 77 of cell 8 is at (8 + 77 x 64) x 2 = 9872, and its copy in loaded cell 5
            // at (5 + 77 x 64) x 2 = 9866.
            vexo_backend_tensor_get(src.v_l[5], &va, (from[i] + (size_t) j * src.size) * 2, 2);
            vexo_backend_tensor_get(dst.v_l[5], &vb, (i + (size_t) j * dst.size) * 2, 2);
            EXPECT_EQ(va, vb) << i << " " << j;
        }
    }
}

// ---- refusals ---------------------------------------------------------------------------------

struct damage {
    const char *                                       name;
    // Receives a fresh copy of the file and the layout of the intact one. A case overwrites fields
    // in place or appends bytes, so those offsets fit the copy.
    std::function<void(bytes &, const state_layout &)> apply;
    // Searched for as a part of the log, so a case may leave out the prefix or the values that
    // vary.
    std::string                                        message;
    // True asks for an empty cache after the refusal. False asserts nothing about the cache.
    bool                                               cache_emptied; // a refusal inside the KV section
};

TEST_F(StateTest, DamagedFilesAreRefusedWithTheirReason) {
    const size_t at = session_state_start(file);

    // Each case breaks one thing, so its message names the check that stopped the load. Many
    // values sit just past a limit: output id 64 for a batch of 64, 65 cells for 64, sequence id
    // 64 in [0, 64). The output count 0x40000000 is one whose size in bytes, four per id, is 2^32
    // and would be 0 in 32 bits.
    const std::vector<damage> cases = {
        { "magic", [](bytes & b, const state_layout &) { b[0] ^= 1; },
          "orvik_state_load_file_internal: unknown (magic, version) for session file: 7678736f, 00000009\n", false },
        { "version", [](bytes & b, const state_layout &) { put<uint32_t>(b, 4, 8); },
          "orvik_state_load_file_internal: unknown (magic, version) for session file: 7678736e, 00000008\n", false },
        { "token count", [](bytes & b, const state_layout &) { put<uint32_t>(b, 8, 0xfffffff0u); },
          "orvik_state_load_file_internal: token count in session file exceeded capacity! 4294967280 > 64\n", false },
        { "arch", [](bytes & b, const state_layout & l) { b[l.arch + 4] = 'x'; },
          "orvik_state_load_file: error loading session file: wrong model arch: 'orvix' instead of 'orvik'\n", false },
        { "arch length", [](bytes & b, const state_layout & l) { put<uint32_t>(b, l.arch_len, 0x7fffffffu); },
          "orvik_state_load_file: error loading session file: unexpectedly reached end of file\n", false },
        { "output count", [](bytes & b, const state_layout & l) { put<uint32_t>(b, l.n_outputs, 0x40000000u); },
          "error loading session file: invalid output count 1073741824, more than the batch size of 64\n", false },
        { "output id", [](bytes & b, const state_layout & l) { put<int32_t>(b, l.outputs, 64); },
          "error loading session file: invalid output id, 64 does not fit in batch size of 64\n", false },
        { "negative output id", [](bytes & b, const state_layout & l) { put<int32_t>(b, l.outputs, -1); },
          "error loading session file: invalid output id, -1 does not fit in batch size of 64\n", false },
        { "logits count", [](bytes & b, const state_layout & l) { put<uint64_t>(b, l.logits_count, 1ull << 60); },
          "error loading session file: logits buffer too small\n", false },
        { "embeddings count", [](bytes & b, const state_layout & l) { put<uint64_t>(b, l.embd_count, 1); },
          "error loading session file: embeddings buffer too small\n", false },
        { "cell count", [](bytes & b, const state_layout & l) { put<uint32_t>(b, l.cell_count, n_cells + 1); },
          "read_kv_cache_meta: not enough cells in kv cache\n", true },
        { "cell position", [](bytes & b, const state_layout & l) { put<int32_t>(b, l.cell_pos[3], -2); },
          "read_kv_cache_meta: invalid position -2 in cell 3\n", true },
        { "cell sequence count", [](bytes & b, const state_layout & l) { put<uint32_t>(b, l.cell_n_seq[2], 0); },
          "read_kv_cache_meta: invalid sequence count 0 in cell 2\n", true },
        { "huge sequence count", [](bytes & b, const state_layout & l) { put<uint32_t>(b, l.cell_n_seq[2], ~0u); },
          "read_kv_cache_meta: invalid sequence count 4294967295 in cell 2\n", true },
        { "sequence id", [](bytes & b, const state_layout & l) { put<int32_t>(b, l.cell_seq[5], 64); },
          "read_kv_cache_meta: invalid seq_id, 64 is out of range [0, 64)\n", true },
        { "v_trans", [](bytes & b, const state_layout & l) { put<uint32_t>(b, l.v_trans, 0); },
          "read_kv_cache_data: incompatible V transposition\n", true },
        { "layer count", [](bytes & b, const state_layout & l) { put<uint32_t>(b, l.n_layer, 7); },
          "read_kv_cache_data: mismatched layer count (7 instead of 6)\n", true },
        { "key type", [](bytes & b, const state_layout & l) { put<int32_t>(b, l.k_type[0], 0); },
          "read_kv_cache_data: mismatched key type (1 != 0, layer 0)\n", true },
        { "key row size", [](bytes & b, const state_layout & l) { put<uint64_t>(b, l.k_row[5], 257); },
          "read_kv_cache_data: mismatched key row size (256 != 257, layer 5)\n", true },
        { "value type", [](bytes & b, const state_layout & l) { put<int32_t>(b, l.v_type[2], 8); },
          "read_kv_cache_data: mismatched value type (1 != 8, layer 2)\n", true },
        { "value element size", [](bytes & b, const state_layout & l) { put<uint32_t>(b, l.v_el[0], 4); },
          "read_kv_cache_data: mismatched value element size (2 != 4, layer 0)\n", true },
        { "value components", [](bytes & b, const state_layout & l) { put<uint32_t>(b, l.v_gqa[1], 127); },
          "read_kv_cache_data: mismatched GQA embedding size (128 != 127, layer 1)\n", true },
        { "extra bytes", [](bytes & b, const state_layout &) { b.push_back(0); },
          "did not read all of the session file data! size ", false },
    };

    context_ptr              other = fresh_context();
    std::vector<orvik_token> tokens(n_cells);
    const std::string        damaged = dir.file("damaged.bin");
    for (const damage & d : cases) {
        // a restored cache first, so that an emptied one shows
        size_t n_tokens = 0;
        {
            // Loading the good file before each case also shows that the context is still usable
            // after the previous refusal. The inner block ends this capture before the next one
            // starts, so the case's log holds only its own messages.
            log_capture quiet;
            ASSERT_TRUE(orvik_state_load_file(other.get(), path.c_str(), tokens.data(), tokens.size(), &n_tokens));
        }
        bytes b = file;
        // The layout is taken from file and not from b, because the walk cannot follow damaged
        // counts.
        d.apply(b, state_layout(file, at));
        write_file(damaged, b);

        log_capture log;
        EXPECT_FALSE(orvik_state_load_file(other.get(), damaged.c_str(), tokens.data(), tokens.size(), &n_tokens))
            << d.name;
        EXPECT_TRUE(log.has(d.message)) << d.name << ": " << log.all();
        if (d.cache_emptied) {
            // A failure in the KV section is logged twice: first the detailed reason from the
            // reader, then this general message from the load call.
            EXPECT_TRUE(log.has("orvik_state_load_file: error loading session file: failed to restore kv cache\n"))
                << d.name;
            EXPECT_EQ(orvik_get_kv_cache_used_cells(other.get()), 0) << d.name;
        }
    }

    // the capacity given by the caller bounds the tokens before anything else is read
    log_capture log;
    // The same undamaged file is refused when the caller has room for only 5 of its 12 tokens.
    size_t      n_tokens = 0;
    EXPECT_FALSE(orvik_state_load_file(other.get(), path.c_str(), tokens.data(), 5, &n_tokens));
    EXPECT_TRUE(log.has("token count in session file exceeded capacity! 12 > 5\n"));
}

TEST_F(StateTest, TruncatedFilesAreRefusedAtEveryPoint) {
    const state_layout l(file, session_state_start(file));
    // every field start and the bytes around it, plus points inside the data blocks
    std::vector<size_t> cuts = { 0, 3, 4, 8, 11, 12, 13, 20, l.arch_len, l.arch + 2, l.n_outputs, l.outputs,
                                 l.logits_count, l.logits_count + 9, l.embd_count, l.cell_count, l.v_trans,
                                 l.n_layer };
    // Cells 0, 5 and 10, each cut in the middle of the position and again between the sequence
    // count and the id.
    for (size_t i = 0; i < l.cell_pos.size(); i += 5) {
        cuts.push_back(l.cell_pos[i] + 2);
        cuts.push_back(l.cell_seq[i]);
    }
    for (uint32_t il = 0; il < n_layer; ++il) {
        // For each layer: the header fields, the first byte of the data (k_row + 8, v_gqa + 4) and
        // a point inside it. The data blocks are 3072 bytes, so + 100 and + 1000 stay within the
        // same layer.
        for (size_t p : { l.k_type[il], l.k_row[il], l.k_row[il] + 8, l.k_row[il] + 100, l.v_type[il], l.v_el[il],
                          l.v_gqa[il], l.v_gqa[il] + 4, l.v_gqa[il] + 1000 }) {
            cuts.push_back(p);
        }
    }
    cuts.push_back(file.size() - 1);

    context_ptr              other = fresh_context();
    std::vector<orvik_token> tokens(n_cells);
    const std::string        cut_path = dir.file("cut.bin");
    for (const size_t cut : cuts) {
        // Guards the list itself: a cut at or beyond the end would write the complete file, which
        // loads without an error.
        ASSERT_LT(cut, file.size());
        size_t n_tokens = 0;
        {
            log_capture quiet;
            ASSERT_TRUE(orvik_state_load_file(other.get(), path.c_str(), tokens.data(), tokens.size(), &n_tokens));
        }
        write_file(cut_path, bytes(file.begin(), file.begin() + cut));
        log_capture log;
        EXPECT_FALSE(orvik_state_load_file(other.get(), cut_path.c_str(), tokens.data(), tokens.size(), &n_tokens))
            << cut;
        // The same message is expected wherever the file ends, even for an empty file, so running
        // out of bytes must be noticed before a value from the missing part is judged.
        EXPECT_TRUE(log.has("orvik_state_load_file: error loading session file: unexpectedly reached end of file\n"))
            << cut << ": " << log.all();
        // Beyond this offset the load has begun on the KV section, and failing there must leave no
        // cells. A cut at the offset itself keeps nothing of that section, and the cache is not
        // checked.
        if (cut > l.cell_count) {
            EXPECT_EQ(orvik_get_kv_cache_used_cells(other.get()), 0) << cut;
        }
    }
}

// ---- failed saves --------------------------------------------------------------------------------

std::string temp_name(const std::string & path) {
    return path + ".tmp." + std::to_string(getpid());
}

TEST_F(StateTest, SaveThatCannotCreateItsFileKeepsTheOldOne) {
    // A directory under the temporary name makes opening it for writing fail, whatever rights the
    // test runs with.
    const std::string blocker = temp_name(path);
    ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);

    log_capture log;
    // Saves 3 tokens and not 12, so that a save which did reach the old file would change its
    // bytes and fail the comparison below.
    EXPECT_FALSE(orvik_state_save_file(ctx.get(), path.c_str(), prompt.data(), 3));
    EXPECT_TRUE(log.has("orvik_state_save_file: error saving session file: failed to open " + blocker)) << log.all();
    EXPECT_EQ(read_file(path), file);
    struct stat st;
    EXPECT_EQ(stat(blocker.c_str(), &st), 0); // not ours to remove
    rmdir(blocker.c_str());

    EXPECT_FALSE(orvik_state_save_file(ctx.get(), dir.file("missing/session.bin").c_str(), prompt.data(), 3));
}

// The target is a directory, so the temporary file can be written completely and only the final
// rename fails. This reaches the clean-up after a finished write, which the other failure tests do
// not.
TEST_F(StateTest, SaveThatCannotReplaceTheTargetLeavesNoTemporary) {
    const std::string target = dir.file("occupied");
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    write_file(target + "/inside", { 1, 2, 3 });

    log_capture log;
    EXPECT_FALSE(orvik_state_save_file(ctx.get(), target.c_str(), prompt.data(), prompt.size()));
    EXPECT_TRUE(log.has("error saving session file: failed to rename " + temp_name(target) + " to " + target))
        << log.all();
    // access() gives 0 for an existing path, so a nonzero result means that the temporary is gone.
    EXPECT_NE(access(temp_name(target).c_str(), F_OK), 0);
    EXPECT_EQ(read_file(target + "/inside"), (bytes{ 1, 2, 3 }));
}

TEST_F(StateTest, SaveThatFailsToWriteKeepsTheOldFile) {
    // Writes beyond 4 KiB fail with EFBIG while the limit is lowered.
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // By default SIGXFSZ ends the process at the first write over the limit. It has to be ignored
    // before the limit is lowered, so that the write returns an error that the save can report.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit low        = old_limit;
    // Only the soft limit is lowered; with the hard limit unchanged, the old value can be set
    // again without privileges. The session file is over 50 KB, so 4096 bytes cut the write short.
    low.rlim_cur             = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);

    log_capture log;
    const bool  ok = orvik_state_save_file(ctx.get(), path.c_str(), prompt.data(), prompt.size());

    // Limit and handler are put back before anything is checked, since the limit covers the whole
    // process and would also hit files the test framework writes. The limit goes first, so that
    // the signal is ignored for as long as it can occur.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.has("orvik_state_save_file: error saving session file: write error: File too large\n"))
        << log.all();
    EXPECT_EQ(read_file(path), file);
    // The partly written temporary must be removed too, not just kept away from the target.
    EXPECT_NE(access(temp_name(path).c_str(), F_OK), 0);

    // and the next save succeeds again
    EXPECT_TRUE(orvik_state_save_file(ctx.get(), path.c_str(), prompt.data(), prompt.size()));
    // Saving an unchanged context with the same tokens gives the same bytes, so the new file can
    // be compared with the one from SetUp.
    EXPECT_EQ(read_file(path), file);
}

} // namespace
