// State and session files: the layout of a context's state (written and read
// through the abstract serializer), its file and memory media, and the public
// entry points that save and load session files and state buffers.
//
// Everything read is checked against the input's remaining size and the
// context's capacity before it is used, so a damaged or hostile file gives a
// logged refusal and never an out-of-bounds access or a huge allocation.
#include "orvik-state.h"

#include "orvik-arch.h"
#include "orvik-impl.h"
#include "orvik-kv-cache.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <unistd.h>

// ---- writer layout ------------------------------------------------------------------

void orvik_data_write::write_string(const std::string & str) {
    // The length goes out as 32 bits and the bytes follow without a terminator, so "abc" takes 4 +
    // 3 bytes. read_string depends on this pair.
    const uint32_t str_size = str.size();
    write(&str_size, sizeof(str_size));
    write(str.data(), str_size);
}

// The architecture name is the one thing stored about the model here. Differences in layer count,
// row size or element type are caught later, when read_kv_cache_data compares the KV headers.
void orvik_data_write::write_model_info(const orvik_context * ctx) {
    write_string(llm_arch_name(ctx->model.arch));
}

// Stores the inverse of output_ids: that table maps a batch position to an output row, the file
// maps a row to its batch position. With output_ids = {-1, 0, -1, 1} and two outputs, output_pos
// becomes {1, 3}; read_output_ids turns it back into output_ids[1] = 0 and output_ids[3] = 1.
void orvik_data_write::write_output_ids(orvik_context * ctx) {
    // Must run before n_outputs and output_ids are read below, and before the logits and
    // embeddings are written, so that the ids and the float rows describe the same row order.
    orvik_output_reorder(*ctx);

    const uint32_t n_outputs = ctx->n_outputs;

    VEXO_ASSERT(n_outputs <= ctx->output_size);

    // for each output row, the batch position that produced it
    std::vector<int32_t> output_pos(n_outputs);

    // The scan is bounded by the table's own length as well as n_batch, so a table shorter than
    // the batch size is not read past its end.
    const size_t n_batch = std::min<size_t>(ctx->cparams.n_batch, ctx->output_ids.size());
    for (size_t i = 0; i < n_batch; ++i) {
        const int32_t pos = ctx->output_ids[i];
        // A negative entry marks a batch position without an output row; it is skipped because it
        // cannot index output_pos.
        if (pos >= 0) {
            VEXO_ASSERT((uint32_t) pos < n_outputs);
            output_pos[pos] = i;
        }
    }

    write(&n_outputs, sizeof(n_outputs));
    write(output_pos.data(), n_outputs * sizeof(int32_t));
}

// Writes a count of floats, then the floats. The count is the smaller of the buffer's size and
// n_outputs * n_vocab, so unused rows are left out and a context without a logits buffer writes
// just a zero. For 2 outputs and a vocabulary of 32000 that is at most 64000 floats. The 64-bit
// casts keep the product from wrapping in 32 bits.
void orvik_data_write::write_logits(const orvik_context * ctx) {
    const uint64_t logits_size =
        std::min((uint64_t) ctx->logits_size, (uint64_t) ctx->n_outputs * ctx->model.hparams.n_vocab);
    write(&logits_size, sizeof(logits_size));
    write(ctx->logits, logits_size * sizeof(float));
}

// Same scheme as write_logits with n_embd floats per output row. An embeddings buffer of size zero
// gives a zero count and no data.
void orvik_data_write::write_embeddings(const orvik_context * ctx) {
    const uint64_t embd_size =
        std::min((uint64_t) ctx->embd_size, (uint64_t) ctx->n_outputs * ctx->model.hparams.n_embd);
    write(&embd_size, sizeof(embd_size));
    write(ctx->embd, embd_size * sizeof(float));
}

// Per cell: position, number of sequence ids, then the ids. Cell indices are not stored, so the
// reader can place the cells elsewhere; the order of cells here must match the order in which
// write_kv_cache_data walks the same ranges.
void orvik_data_write::write_kv_cache_meta(const orvik_kv_cache & kv_self, const orvik_cell_ranges & cell_ranges,
                                           orvik_seq_id seq_id) {
    for (const auto & range : cell_ranges) {
        for (uint32_t i = range.first; i < range.second; ++i) {
            const orvik_kv_cell & cell = kv_self.cells[i];
            const orvik_pos       pos  = cell.pos;
            // one sequence's cells are written without ids: the reader gives them its own
            const uint32_t n_seq_id = seq_id == -1 ? cell.seq_id.size() : 0;

            write(&pos, sizeof(pos));
            write(&n_seq_id, sizeof(n_seq_id));

            if (n_seq_id) {
                for (const orvik_seq_id id : cell.seq_id) {
                    write(&id, sizeof(id));
                }
            }
        }
    }
}

// A block of whole rows: the element type, the row size, then the rows of the runs.
static void write_rows(orvik_data_write & out, const vexo_tensor * tensor, uint32_t n_embd,
                       const orvik_cell_ranges & cell_ranges) {
    // Type and row size are stored for checking: read_rows compares both with its own tensor
    // before it takes a single row.
    const int32_t type_i = (int32_t) tensor->type;
    out.write(&type_i, sizeof(type_i));

    const uint64_t size_row = vexo_row_size(tensor->type, n_embd);
    out.write(&size_row, sizeof(size_row));

    // one write per run of consecutive cells
    for (const auto & range : cell_ranges) {
        // Rows are contiguous per cell, so a run is one span. Cells [4, 7) with rows of 256 bytes
        // give offset 1024 and size 768.
        const size_t range_size = range.second - range.first;
        out.write_tensor_data(tensor, range.first * size_row, range_size * size_row);
    }
}

// Layout: the transposition flag, the layer count, the keys of the layers in order, then the
// values of the layers in order. read_kv_cache_data consumes exactly this sequence, so a change to
// one side has to be made to the other.
void orvik_data_write::write_kv_cache_data(const orvik_context * ctx, const orvik_cell_ranges & cell_ranges) {
    const orvik_kv_cache & kv_self = ctx->kv_self;
    const orvik_hparams &  hparams = ctx->model.hparams;

    const uint32_t v_trans = kv_self.v_trans ? 1 : 0;
    const uint32_t n_layer = hparams.n_layer;

    write(&v_trans, sizeof(v_trans));
    write(&n_layer, sizeof(n_layer));

    // Keys are stored by whole rows whatever v_trans says; the flag affects the values alone.
    for (uint32_t il = 0; il < n_layer; ++il) {
        write_rows(*this, kv_self.k_l[il], hparams.n_embd_k_gqa(il) + hparams.n_embd_k_s(), cell_ranges);
    }

    if (!kv_self.v_trans) {
        for (uint32_t il = 0; il < n_layer; ++il) {
            write_rows(*this, kv_self.v_l[il], hparams.n_embd_v_gqa(il) + hparams.n_embd_v_s(), cell_ranges);
        }
        return;
    }

    // transposed V: row j holds component j of every cell, so each run is one span per component
    const uint32_t kv_size = kv_self.size;
    for (uint32_t il = 0; il < n_layer; ++il) {
        const uint32_t n_embd_v_gqa = hparams.n_embd_v_gqa(il) + hparams.n_embd_v_s();

        const int32_t v_type_i = (int32_t) kv_self.v_l[il]->type;
        write(&v_type_i, sizeof(v_type_i));

        const uint32_t v_size_el = vexo_type_size(kv_self.v_l[il]->type);
        write(&v_size_el, sizeof(v_size_el));

        write(&n_embd_v_gqa, sizeof(n_embd_v_gqa));

        // Component by component, then run by run, so that the spans of one component lie next to
        // each other in the output. The reader relies on this: it takes one span of cell_count
        // elements per component, however many runs the writer had.
        for (uint32_t j = 0; j < n_embd_v_gqa; ++j) {
            for (const auto & range : cell_ranges) {
                const size_t range_size = range.second - range.first;
                // With 8 cells, 2-byte elements, component 2 and a run starting at cell 3, the
                // offset is (3 + 2 * 8) * 2 = 38 bytes. The cast makes the product 64 bits wide on
                // 64-bit platforms, since j * kv_size can exceed 32 bits.
                const size_t src_offset = (range.first + (size_t) j * kv_size) * v_size_el;
                write_tensor_data(kv_self.v_l[il], src_offset, range_size * v_size_el);
            }
        }
    }
}

// Collects the chosen cells as half-open runs, then writes their count, their metadata and their
// tensor data from that one list. The count has to come first because the reader sizes and checks
// everything else by it. With no matching cell the count is 0, and the headers of the data part
// are still written.
void orvik_data_write::write_kv_cache(const orvik_context * ctx, orvik_seq_id seq_id) {
    const orvik_kv_cache & kv_self = ctx->kv_self;

    orvik_cell_ranges cell_ranges;
    uint32_t          cell_count = 0;

    // runs of consecutive cells that hold any sequence (seq_id -1) or the requested one
    uint32_t cell_range_begin = kv_self.size;
    // kv_self.size serves as the "no run open" mark, as no cell has that index. With 6 cells of
    // which 0, 1, 4 and 5 match, cell 2 closes [0, 2), cell 4 opens a new run, and the code after
    // the loop closes it as [4, 6).
    for (uint32_t i = 0; i < kv_self.size; ++i) {
        const orvik_kv_cell & cell = kv_self.cells[i];
        if ((seq_id == -1 && !cell.is_empty()) || cell.has_seq_id(seq_id)) {
            ++cell_count;
            if (cell_range_begin == kv_self.size) {
                cell_range_begin = i;
            }
        } else if (cell_range_begin != kv_self.size) {
            cell_ranges.emplace_back(cell_range_begin, i);
            cell_range_begin = kv_self.size;
        }
    }
    // A run that reaches the last cell has no following cell to close it, so it is closed here.
    if (cell_range_begin != kv_self.size) {
        cell_ranges.emplace_back(cell_range_begin, kv_self.size);
    }

    uint32_t cell_count_check = 0;
    for (const auto & range : cell_ranges) {
        cell_count_check += range.second - range.first;
    }
    // The reader trusts the count to tell how much metadata and data follows; a count that
    // differed from the runs would shift everything read after it.
    VEXO_ASSERT(cell_count == cell_count_check);

    write(&cell_count, sizeof(cell_count));

    write_kv_cache_meta(kv_self, cell_ranges, seq_id);
    write_kv_cache_data(ctx, cell_ranges);
}

// ---- reader layout --------------------------------------------------------------------

template <typename T> static T read_value(orvik_data_read & data_ctx) {
    // No initial value is needed: a read_to that cannot deliver the bytes throws, so the value is
    // not returned half filled. The bytes are taken in the machine's own order, as the writer
    // stores them.
    T value;
    data_ctx.read_to(&value, sizeof(value));
    return value;
}

void orvik_data_read::read_string(std::string & str) {
    const uint32_t str_size = read_value<uint32_t>(*this);
    // read() refuses a length beyond the input before anything is allocated
    const uint8_t * data = read(str_size);
    // Copied at once, because the pointer may refer to a staging buffer that the next read reuses.
    str.assign((const char *) data, str_size);
}

// Compares names and changes nothing in the context, so a state of another architecture is refused
// before any part of it is loaded.
void orvik_data_read::read_model_info(const orvik_context * ctx) {
    const std::string cur_arch_str = llm_arch_name(ctx->model.arch);

    std::string arch_str;
    read_string(arch_str);
    if (cur_arch_str != arch_str) {
        throw std::runtime_error(format("wrong model arch: '%s' instead of '%s'", arch_str.c_str(), cur_arch_str.c_str()));
    }
}

// Must run before read_logits and read_embeddings: they check their counts against the buffer
// sizes that hold after the reservation made here.
void orvik_data_read::read_output_ids(orvik_context * ctx) {
    const uint32_t n_outputs = read_value<uint32_t>(*this);
    const uint32_t n_batch   = ctx->cparams.n_batch;

    // a batch has at most n_batch outputs; a larger count would only size a huge buffer
    if (n_outputs > n_batch) {
        throw std::runtime_error(format("invalid output count %u, more than the batch size of %u", n_outputs, n_batch));
    }
    // The reservation reports how many outputs now fit; fewer than asked for means that it failed.
    if (n_outputs > orvik_output_reserve(*ctx, n_outputs)) {
        throw std::runtime_error("could not reserve outputs");
    }

    if (n_outputs) {
        std::vector<int32_t> output_pos(n_outputs);
        read_to(output_pos.data(), n_outputs * sizeof(int32_t));

        for (int32_t i = 0; i < (int32_t) output_pos.size(); ++i) {
            const int32_t id = output_pos[i];
            // compared unsigned so that negative ids fail too
            if ((uint32_t) id >= n_batch) {
                throw std::runtime_error(format("invalid output id, %d does not fit in batch size of %u", id, n_batch));
            }
            // Inverts the stored list again: list index i is the output row, the stored value is
            // the batch position. The range check above keeps this write inside the first n_batch
            // entries.
            ctx->output_ids[id] = i;
        }

        ctx->n_outputs = n_outputs;
    }
}

// A count below the buffer's size is accepted and fills the front of the buffer; a larger one is
// refused. The comparison comes before the multiplication, so the byte size cannot exceed that of
// the buffer already allocated.
void orvik_data_read::read_logits(orvik_context * ctx) {
    const uint64_t logits_size = read_value<uint64_t>(*this);
    if (ctx->logits_size < logits_size) {
        throw std::runtime_error("logits buffer too small");
    }
    if (logits_size) {
        read_to(ctx->logits, logits_size * sizeof(float));
    }
}

void orvik_data_read::read_embeddings(orvik_context * ctx) {
    const uint64_t embd_size = read_value<uint64_t>(*this);
    // The same rule as for the logits: fewer floats than the buffer holds are fine, more are
    // refused before anything is copied.
    if (ctx->embd_size < embd_size) {
        throw std::runtime_error("embeddings buffer too small");
    }
    if (embd_size) {
        read_to(ctx->embd, embd_size * sizeof(float));
    }
}

// Rebuilds the cells' bookkeeping and leaves kv_self.head at the first restored cell, which is
// where read_kv_cache_data then puts the tensor data. It may return false or throw with some cells
// already changed; read_kv_cache cleans up in both cases.
bool orvik_data_read::read_kv_cache_meta(orvik_context * ctx, uint32_t cell_count, orvik_seq_id dest_seq_id) {
    orvik_kv_cache & kv_self = ctx->kv_self;

    // Checked first, since cell_count sizes the positions vector and bounds the index into cells
    // below.
    if (cell_count > kv_self.size) {
        ORVIK_LOG_ERROR("%s: not enough cells in kv cache\n", __func__);
        return false;
    }

    if (dest_seq_id != -1) {
        // one sequence: its old cells go, the new ones are placed like a micro-batch of that sequence
        orvik_kv_cache_seq_rm(kv_self, dest_seq_id, -1, -1);

        if (cell_count == 0) {
            return true;
        }
        // a recurrent sequence lives in exactly one cell
        if (kv_self.recurrent && cell_count != 1) {
            ORVIK_LOG_ERROR("%s: a recurrent sequence has one cell, not %u\n", __func__, cell_count);
            return false;
        }

        std::vector<orvik_pos> positions(cell_count);
        for (uint32_t i = 0; i < cell_count; ++i) {
            const orvik_pos pos      = read_value<orvik_pos>(*this);
            const uint32_t  n_seq_id = read_value<uint32_t>(*this);
            // A nonzero count means the data came from a whole-cache save, where ids follow each
            // cell. Taking it here would read those ids as the next cell's position.
            if (n_seq_id != 0) {
                ORVIK_LOG_ERROR("%s: invalid seq_id-agnostic kv cell\n", __func__);
                return false;
            }
            if (pos < 0) {
                ORVIK_LOG_ERROR("%s: invalid position %d in cell %u\n", __func__, pos, i);
                return false;
            }
            positions[i] = pos;
        }

        // The batch wants an array of id lists, one per sequence. With a single sequence, a
        // pointer to one local pointer to one local id is enough; these locals have to live until
        // find_slot returns.
        orvik_seq_id   seq_id     = dest_seq_id;
        orvik_seq_id * seq_id_ptr = &seq_id;
        int32_t        n_seq_id   = 1;

        // Describes cell_count tokens of one sequence. Token, embedding and output pointers stay
        // null because nothing is computed: the batch carries just positions and the sequence id,
        // and the K and V data come from the input.
        orvik_ubatch batch = {
            /*equal_seqs   =*/ true,
            /*n_tokens     =*/ cell_count,
            /*n_seq_tokens =*/ cell_count,
            /*n_seqs       =*/ 1,
            /*token        =*/ nullptr,
            /*embd         =*/ nullptr,
            /*pos          =*/ positions.data(),
            /*n_seq_id     =*/ &n_seq_id,
            /*seq_id       =*/ &seq_id_ptr,
            /*output       =*/ nullptr,
        };

        if (!orvik_kv_cache_find_slot(kv_self, batch)) {
            ORVIK_LOG_ERROR("%s: failed to find available cells in kv cache\n", __func__);
            return false;
        }

        // the slot starts at head and holds the first and last positions of the sequence
        VEXO_ASSERT(kv_self.head + cell_count <= kv_self.size);
        VEXO_ASSERT(kv_self.cells[kv_self.head].pos == batch.pos[0]);
        VEXO_ASSERT(kv_self.cells[kv_self.head + cell_count - 1].pos == batch.pos[cell_count - 1]);
        VEXO_ASSERT(kv_self.cells[kv_self.head].has_seq_id(dest_seq_id));
        VEXO_ASSERT(kv_self.cells[kv_self.head + cell_count - 1].has_seq_id(dest_seq_id));
    } else {
        // the whole cache
        orvik_kv_cache_clear(kv_self);

        for (uint32_t i = 0; i < cell_count; ++i) {
            orvik_kv_cell & cell = kv_self.cells[i];

            const orvik_pos pos      = read_value<orvik_pos>(*this);
            const uint32_t  n_seq_id = read_value<uint32_t>(*this);

            // an occupied cell has a position and between one and size distinct sequences;
            // anything else would break the cache's count of used cells
            if (pos < 0) {
                ORVIK_LOG_ERROR("%s: invalid position %d in cell %u\n", __func__, pos, i);
                return false;
            }
            if (n_seq_id == 0 || n_seq_id > kv_self.size) {
                ORVIK_LOG_ERROR("%s: invalid sequence count %u in cell %u\n", __func__, n_seq_id, i);
                return false;
            }

            cell.pos = pos;

            for (uint32_t j = 0; j < n_seq_id; ++j) {
                const orvik_seq_id seq_id = read_value<orvik_seq_id>(*this);
                // The upper bound matters because a recurrent cache uses the id as an index into
                // cells just below.
                if (seq_id < 0 || (uint32_t) seq_id >= kv_self.size) {
                    ORVIK_LOG_ERROR("%s: invalid seq_id, %d is out of range [0, %u)\n", __func__, seq_id, kv_self.size);
                    return false;
                }
                cell.seq_id.insert(seq_id);

                if (kv_self.recurrent) {
                    // In a recurrent cache, cells[seq_id].tail names the cell that holds that
                    // sequence, and -1 means none. If cell 0 lists sequence 3, cells[3].tail
                    // becomes 0; when cell 2 lists sequence 3 as well, the tail is no longer -1
                    // and the input is refused.
                    int32_t & tail = kv_self.cells[seq_id].tail;
                    if (tail != -1) {
                        ORVIK_LOG_ERROR("%s: duplicate tail for seq_id %d in cell %d and %d\n", __func__, seq_id, i,
                                        tail);
                        return false;
                    }
                    tail = i;
                }
            }
        }

        // head = 0 makes the data step write to cells [0, cell_count). used can be set to the
        // count because the loop refused cells without a sequence.
        kv_self.head = 0;
        kv_self.used = cell_count;
    }

    // the next graph starts every restored recurrent state from its own cell
    if (kv_self.recurrent) {
        // Works for both branches: head is 0 after a whole-cache restore and the start of the
        // found slot after a sequence restore.
        for (uint32_t i = 0; i < cell_count; ++i) {
            const uint32_t cell_id = kv_self.head + i;
            kv_self.cells[cell_id].src = cell_id;
        }
    }

    return true;
}

// The stored element type must be the tensor's own; what names the tensor ("key", "value").
static bool read_type_matches(orvik_data_read & in, const vexo_tensor * tensor, const char * what, uint32_t il,
                              const char * func) {
    // The stored type is consumed even on a mismatch; that does no harm because a false result
    // ends the whole load. The caller passes its name in func so that the log names the reading
    // method rather than this helper.
    const int32_t type_i_ref = read_value<int32_t>(in);
    const int32_t type_i     = (int32_t) tensor->type;
    if (type_i != type_i_ref) {
        ORVIK_LOG_ERROR("%s: mismatched %s type (%d != %d, layer %d)\n", func, what, type_i, type_i_ref, il);
        return false;
    }
    return true;
}

// A block of whole rows into cells [head, head + cell_count); the type and the row size must be the tensor's.
static bool read_rows(orvik_data_read & in, vexo_tensor * tensor, uint32_t n_embd, uint32_t head, uint32_t cell_count,
                      const char * what, uint32_t il, const char * func) {
    if (!read_type_matches(in, tensor, what, il, func)) {
        return false;
    }

    // The stored size is used for comparison alone. The sizes and offsets below come from the
    // tensor's own row size, so the input cannot steer where the rows are written.
    const uint64_t size_row_ref = read_value<uint64_t>(in);
    const size_t   size_row     = vexo_row_size(tensor->type, n_embd);
    if (size_row != size_row_ref) {
        ORVIK_LOG_ERROR("%s: mismatched %s row size (%zu != %zu, layer %d)\n", func, what, size_row,
                        (size_t) size_row_ref, il);
        return false;
    }

    // With no cells the type and row size are still read and checked, as the writer stores them
    // even then, but there are no rows to take.
    if (cell_count) {
        const size_t size = (size_t) cell_count * size_row;
        vexo_backend_tensor_set(tensor, in.read(size), (size_t) head * size_row, size);
    }
    return true;
}

// Requires read_kv_cache_meta to have run on the same input, as the target cells start at the head
// it set. Layers before a mismatch have already been overwritten when this returns false;
// read_kv_cache then drops the cells that refer to them.
bool orvik_data_read::read_kv_cache_data(orvik_context * ctx, uint32_t cell_count) {
    const orvik_hparams & hparams = ctx->model.hparams;
    orvik_kv_cache &      kv_self = ctx->kv_self;

    const uint32_t v_trans = read_value<uint32_t>(*this);
    const uint32_t n_layer = read_value<uint32_t>(*this);

    if (n_layer != hparams.n_layer) {
        ORVIK_LOG_ERROR("%s: mismatched layer count (%u instead of %u)\n", __func__, n_layer, hparams.n_layer);
        return false;
    }
    if (cell_count > kv_self.size) {
        ORVIK_LOG_ERROR("%s: not enough cells in kv cache to restore state (%u > %u)\n", __func__, cell_count,
                        kv_self.size);
        return false;
    }
    // Transposed and plain values order the same numbers differently, and nothing here converts
    // between them, so the stored flag has to equal the cache's.
    if (kv_self.v_trans != (bool) v_trans) {
        ORVIK_LOG_ERROR("%s: incompatible V transposition\n", __func__);
        return false;
    }

    // With the types and row sizes the cache's own, the rows read fit the cells
    // [head, head + cell_count), which lie inside the cache.
    for (uint32_t il = 0; il < n_layer; ++il) {
        const uint32_t n_embd_k_gqa = hparams.n_embd_k_gqa(il) + hparams.n_embd_k_s();
        if (!read_rows(*this, kv_self.k_l[il], n_embd_k_gqa, kv_self.head, cell_count, "key", il, __func__)) {
            return false;
        }
    }

    if (!kv_self.v_trans) {
        for (uint32_t il = 0; il < n_layer; ++il) {
            const uint32_t n_embd_v_gqa = hparams.n_embd_v_gqa(il) + hparams.n_embd_v_s();
            if (!read_rows(*this, kv_self.v_l[il], n_embd_v_gqa, kv_self.head, cell_count, "value", il, __func__)) {
                return false;
            }
        }
        return true;
    }

    for (uint32_t il = 0; il < n_layer; ++il) {
        const uint32_t n_embd_v_gqa = hparams.n_embd_v_gqa(il) + hparams.n_embd_v_s();

        if (!read_type_matches(*this, kv_self.v_l[il], "value", il, __func__)) {
            return false;
        }

        // These three headers replace the row size of the plain layout: a transposed row spans the
        // cells, so element size and component count are what must agree.
        const uint32_t v_size_el_ref = read_value<uint32_t>(*this);
        const size_t   v_size_el     = vexo_type_size(kv_self.v_l[il]->type);
        if (v_size_el != v_size_el_ref) {
            ORVIK_LOG_ERROR("%s: mismatched value element size (%zu != %zu, layer %d)\n", __func__, v_size_el,
                            (size_t) v_size_el_ref, il);
            return false;
        }

        const uint32_t n_embd_v_gqa_ref = read_value<uint32_t>(*this);
        if (n_embd_v_gqa != n_embd_v_gqa_ref) {
            ORVIK_LOG_ERROR("%s: mismatched GQA embedding size (%u != %u, layer %d)\n", __func__, n_embd_v_gqa,
                            n_embd_v_gqa_ref, il);
            return false;
        }

        if (cell_count) {
            // component j of cells [head, head + cell_count) is one span of row j
            const size_t size = (size_t) cell_count * v_size_el;
            for (uint32_t j = 0; j < n_embd_v_gqa; ++j) {
                // The mirror of the writer's offset, with the cache's own size and head. For 8
                // cells, head 3, two restored cells, 2-byte elements and component 2, the 4 bytes
                // go to offset (3 + 2 * 8) * 2 = 38.
                const size_t dst_offset = (kv_self.head + (size_t) j * kv_self.size) * v_size_el;
                vexo_backend_tensor_set(kv_self.v_l[il], read(size), dst_offset, size);
            }
        }
    }

    return true;
}

// Metadata must come before data, both in the input and because it picks the target cells. Callers
// see any failure as an exception, whether it began as a false result or a throw. What the cache,
// or the one sequence, held before the call is not brought back.
void orvik_data_read::read_kv_cache(orvik_context * ctx, orvik_seq_id dest_seq_id) {
    orvik_kv_cache & kv_self = ctx->kv_self;

    // A refusal or a read error leaves no half-restored cells behind: the cells read so far
    // would not agree with the cache's count of used cells.
    auto discard = [&]() {
        if (dest_seq_id == -1) {
            orvik_kv_cache_clear(kv_self);
        } else {
            orvik_kv_cache_seq_rm(kv_self, dest_seq_id, -1, -1);
        }
    };

    bool ok = false;
    try {
        const uint32_t cell_count = read_value<uint32_t>(*this);
        // The && stops at a refused metadata part, so no tensor is written for cells that were not
        // set up.
        ok = read_kv_cache_meta(ctx, cell_count, dest_seq_id) && read_kv_cache_data(ctx, cell_count);
    } catch (...) {
        discard();
        // Rethrown unchanged after the cleanup, so the log keeps the precise read error instead of
        // the general message below.
        throw;
    }
    if (!ok) {
        discard();
        throw std::runtime_error("failed to restore kv cache");
    }
}

// ---- media ---------------------------------------------------------------------------------

void orvik_data_write_dummy::write(const void * /* src */, size_t size) {
    size_written += size;
}

void orvik_data_write_dummy::write_tensor_data(const vexo_tensor * /* tensor */, size_t /* offset */, size_t size) {
    size_written += size;
}

size_t orvik_data_write_dummy::get_size_written() {
    return size_written;
}

void orvik_data_write_buffer::write(const void * src, size_t size) {
    // buf_size is the space left, not the full length, and is compared before the copy. A write
    // that does not fit throws without a partial copy, though earlier writes remain in the buffer.
    if (size > buf_size) {
        throw std::runtime_error("unexpectedly reached end of buffer");
    }
    // The source may be null when there is nothing to write, and memcpy must not be given a null
    // pointer even for zero bytes.
    if (size) {
        memcpy(ptr, src, size);
    }
    ptr += size;
    size_written += size;
    buf_size -= size;
}

void orvik_data_write_buffer::write_tensor_data(const vexo_tensor * tensor, size_t offset, size_t size) {
    if (size > buf_size) {
        throw std::runtime_error("unexpectedly reached end of buffer");
    }
    if (size) {
        // Tensor memory may belong to a backend and not be directly readable, so the bytes are
        // fetched into the caller's buffer through the backend call.
        vexo_backend_tensor_get(tensor, ptr, offset, size);
    }
    ptr += size;
    size_written += size;
    buf_size -= size;
}

size_t orvik_data_write_buffer::get_size_written() {
    return size_written;
}

// Hands out a pointer into the caller's own buffer and moves past the bytes, without a copy. The
// result stays usable as long as that buffer does.
const uint8_t * orvik_data_read_buffer::read(size_t size) {
    if (size > buf_size) {
        throw std::runtime_error("unexpectedly reached end of buffer");
    }
    const uint8_t * base = ptr;
    ptr += size;
    size_read += size;
    buf_size -= size;
    return base;
}

void orvik_data_read_buffer::read_to(void * dst, size_t size) {
    const uint8_t * src = read(size);
    if (size) {
        memcpy(dst, src, size);
    }
}

size_t orvik_data_read_buffer::get_size_read() {
    return size_read;
}

void orvik_data_write_file::write(const void * src, size_t size) {
    file->write_raw(src, size);
    size_written += size;
}

// Tensor data is staged in temp_buffer because the file needs it in ordinary memory. Passing it
// through write also keeps size_written counted in one place.
void orvik_data_write_file::write_tensor_data(const vexo_tensor * tensor, size_t offset, size_t size) {
    temp_buffer.resize(size);
    vexo_backend_tensor_get(tensor, temp_buffer.data(), offset, size);
    write(temp_buffer.data(), temp_buffer.size());
}

size_t orvik_data_write_file::get_size_written() {
    return size_written;
}

// Returns a pointer into temp_buffer, which the next read overwrites and may reallocate. Callers
// have to use or copy the bytes before reading again.
const uint8_t * orvik_data_read_file::read(size_t size) {
    // the staging buffer is never sized beyond what the file still holds
    const size_t pos = file->tell();
    // The position is tested first because the unsigned subtraction would wrap if it lay past the
    // end. In a file of 100 bytes at position 90, a request for 20 is refused since 20 > 10.
    if (pos > file->size || size > file->size - pos) {
        throw std::runtime_error("unexpectedly reached end of file");
    }
    temp_buffer.resize(size);
    // read_to already adds to size_read, so adding here too would count the bytes twice and fail
    // the size check of a session load.
    read_to(temp_buffer.data(), size);
    return temp_buffer.data();
}

void orvik_data_read_file::read_to(void * dst, size_t size) {
    file->read_raw(dst, size);
    size_read += size;
}

size_t orvik_data_read_file::get_size_read() {
    return size_read;
}

// ---- the state as a whole ----------------------------------------------------------------------

size_t orvik_state_get_data_internal(orvik_context * ctx, orvik_data_write & data_ctx) {
    // the output rows are final only after every pending computation
    orvik_synchronize(ctx);

    // This order is the format, and orvik_state_set_data_internal has to read in the same one.
    // There are no tags or lengths between the parts that would let a reader skip or reorder them.
    data_ctx.write_model_info(ctx);
    data_ctx.write_output_ids(ctx);
    data_ctx.write_logits(ctx);
    data_ctx.write_embeddings(ctx);
    data_ctx.write_kv_cache(ctx);

    return data_ctx.get_size_written();
}

size_t orvik_state_set_data_internal(orvik_context * ctx, orvik_data_read & data_ctx) {
    orvik_synchronize(ctx);

    // The model check goes first, before anything changes; the output ids precede the logits and
    // embeddings because they reserve the buffers. If a later part throws, the earlier ones stay
    // loaded, and the cleanup in read_kv_cache covers the cache alone.
    data_ctx.read_model_info(ctx);
    data_ctx.read_output_ids(ctx);
    data_ctx.read_logits(ctx);
    data_ctx.read_embeddings(ctx);
    data_ctx.read_kv_cache(ctx);

    return data_ctx.get_size_read();
}

// Writes just the KV part, without architecture name, outputs or logits, so a sequence buffer and
// a whole-state buffer cannot stand in for each other.
size_t orvik_state_seq_get_data_internal(orvik_context * ctx, orvik_data_write & data_ctx, orvik_seq_id seq_id) {
    orvik_synchronize(ctx);

    data_ctx.write_kv_cache(ctx, seq_id);

    return data_ctx.get_size_written();
}

size_t orvik_state_seq_set_data_internal(orvik_context * ctx, orvik_data_read & data_ctx, orvik_seq_id dest_seq_id) {
    orvik_synchronize(ctx);

    // The destination may differ from the sequence that was saved, as the cells carry no ids: a
    // save of sequence 3 can be loaded as sequence 5.
    data_ctx.read_kv_cache(ctx, dest_seq_id);

    return data_ctx.get_size_read();
}

// ---- session files -------------------------------------------------------------------------------

// Closes the file, reporting a failed flush, sync or close; the bytes are on disk afterwards.
static void close_checked(orvik_file & file) {
    FILE * fp = file.fp;
    // Cleared before closing so that the stream cannot be closed a second time through the file
    // object, also when one of the throws below unwinds the caller.
    file.fp   = nullptr;
    // fflush hands the stdio buffer to the system and fsync then pushes it to the disk; the other
    // way round, the buffered tail would miss the sync.
    if (fflush(fp) != 0 || fsync(fileno(fp)) != 0) {
        // Saved before fclose, which may overwrite errno and hide the real cause.
        const int err = errno;
        fclose(fp);
        throw std::runtime_error(format("write error: %s", strerror(err)));
    }
    if (fclose(fp) != 0) {
        throw std::runtime_error(format("close error: %s", strerror(errno)));
    }
}

static bool orvik_state_save_file_internal(orvik_context * ctx, const char * path_session, const orvik_token * tokens,
                                           size_t n_token_count) {
    // The file stores the token count in 32 bits; a larger one would be cut off and no longer
    // match the tokens that follow.
    if (n_token_count > UINT32_MAX) {
        throw std::runtime_error(format("too many tokens for a session file: %zu", n_token_count));
    }

    // The new file is written next to the old one and replaces it only once it is complete,
    // so a failed save never leaves a truncated file in place of a good one.
    const std::string path_tmp = format("%s.tmp.%d", path_session, (int) getpid());

    bool created = false;
    try {
        {
            orvik_file file(path_tmp.c_str(), "wb");
            // Set once the open has succeeded, so the handler does not remove a file that this
            // call failed to open.
            created = true;

            const uint32_t magic   = ORVIK_SESSION_MAGIC;
            const uint32_t version = ORVIK_SESSION_VERSION;
            const uint32_t n_token = (uint32_t) n_token_count;
            file.write_raw(&magic, sizeof(magic));
            file.write_raw(&version, sizeof(version));
            file.write_raw(&n_token, sizeof(n_token));
            file.write_raw(tokens, sizeof(orvik_token) * n_token_count);

            // Made after the header and tokens, so its count covers the state alone. The load
            // compares its own count with the bytes left after the same header.
            orvik_data_write_file data_ctx(&file);
            orvik_state_get_data_internal(ctx, data_ctx);

            // Closing and syncing come before the rename: the final name must not point to data
            // that could still fail to reach the disk.
            close_checked(file);
        }
        if (rename(path_tmp.c_str(), path_session) != 0) {
            throw std::runtime_error(format("failed to rename %s to %s: %s", path_tmp.c_str(), path_session,
                                            strerror(errno)));
        }
    } catch (...) {
        // Reached for a failed write, close or rename alike. The temporary file goes and the old
        // session file is still in place.
        if (created) {
            remove(path_tmp.c_str());
        }
        throw;
    }

    return true;
}

bool orvik_state_save_file(struct orvik_context * ctx, const char * path_session, const orvik_token * tokens,
                           size_t n_token_count) {
    // Turns exceptions into a log line and false, so that they do not leave this public entry
    // point.
    try {
        return orvik_state_save_file_internal(ctx, path_session, tokens, n_token_count);
    } catch (const std::exception & err) {
        ORVIK_LOG_ERROR("%s: error saving session file: %s\n", __func__, err.what());
        return false;
    }
}

static bool orvik_state_load_file_internal(orvik_context * ctx, const char * path_session, orvik_token * tokens_out,
                                           size_t n_token_capacity, size_t * n_token_count_out) {
    orvik_file file(path_session, "rb");

    {
        uint32_t magic   = 0;
        uint32_t version = 0;
        file.read_raw(&magic, sizeof(magic));
        file.read_raw(&version, sizeof(version));
        // Both values must match exactly; there is no reading of other format versions. A refusal
        // here happens before the context or the caller's outputs are touched.
        if (magic != ORVIK_SESSION_MAGIC || version != ORVIK_SESSION_VERSION) {
            ORVIK_LOG_ERROR("%s: unknown (magic, version) for session file: %08x, %08x\n", __func__, magic, version);
            return false;
        }
    }

    {
        uint32_t n_token_count = 0;
        file.read_raw(&n_token_count, sizeof(n_token_count));
        // Checked before the read because the tokens go straight into the caller's array of
        // n_token_capacity entries.
        if (n_token_count > n_token_capacity) {
            ORVIK_LOG_ERROR("%s: token count in session file exceeded capacity! %u > %zu\n", __func__, n_token_count,
                            n_token_capacity);
            return false;
        }
        file.read_raw(tokens_out, sizeof(orvik_token) * n_token_count);
        *n_token_count_out = n_token_count;
    }

    {
        // Taken before the state is read, as reading moves the position. With 1000 bytes in the
        // file and 32 used by header and tokens, the state has to consume exactly 968.
        const size_t n_state_size_cur = file.size - file.tell();

        orvik_data_read_file data_ctx(&file);
        const size_t         n_read = orvik_state_set_data_internal(ctx, data_ctx);

        // Catches extra bytes after a state that parsed well. By then the context and the token
        // outputs have been filled, so a caller has to go by the return value and not by their
        // contents.
        if (n_read != n_state_size_cur) {
            ORVIK_LOG_ERROR("%s: did not read all of the session file data! size %zu, got %zu\n", __func__,
                            n_state_size_cur, n_read);
            return false;
        }
    }

    return true;
}

bool orvik_state_load_file(struct orvik_context * ctx, const char * path_session, orvik_token * tokens_out,
                           size_t n_token_capacity, size_t * n_token_count_out) {
    try {
        return orvik_state_load_file_internal(ctx, path_session, tokens_out, n_token_capacity, n_token_count_out);
    } catch (const std::exception & err) {
        ORVIK_LOG_ERROR("%s: error loading session file: %s\n", __func__, err.what());
        return false;
    }
}

// ---- state buffers ---------------------------------------------------------------------------------

// Runs one state call; an exception becomes a logged error (what the call was doing) and the result 0.
template <typename F> static size_t state_call(const char * func, const char * what, F && body) {
    // A result of 0 is unambiguous as a failure: even an empty cache writes or reads its cell
    // count, so a successful call yields more than 0.
    try {
        return body();
    } catch (const std::exception & err) {
        ORVIK_LOG_ERROR("%s: error %s: %s\n", func, what, err.what());
        return 0;
    }
}

size_t orvik_state_get_size(struct orvik_context * ctx) {
    // __func__ is passed from out here because inside the lambda it would name the lambda's call
    // operator.
    return state_call(__func__, "getting state size", [&]() {
        // Though nothing is stored, this runs the full save path, including the synchronization
        // and the output reordering, so it is not a cheap read of a number.
        orvik_data_write_dummy data_ctx;
        return orvik_state_get_data_internal(ctx, data_ctx);
    });
}

size_t orvik_state_get_data(struct orvik_context * ctx, uint8_t * dst, size_t size) {
    return state_call(__func__, "saving state", [&]() {
        // A buffer that is too small ends in an exception and the result 0, with the part that
        // fitted already written to dst.
        orvik_data_write_buffer data_ctx(dst, size);
        return orvik_state_get_data_internal(ctx, data_ctx);
    });
}

size_t orvik_state_set_data(struct orvik_context * ctx, const uint8_t * src, size_t size) {
    return state_call(__func__, "loading state", [&]() {
        // Unlike a session load, bytes left over after the state are not an error; the result
        // tells how many were consumed, and the caller can compare it with size.
        orvik_data_read_buffer data_ctx(src, size);
        return orvik_state_set_data_internal(ctx, data_ctx);
    });
}

// Sequence ids name cells of the cache; -1 (every sequence) belongs to the whole-state calls.
static bool check_seq_id(const char * func, orvik_seq_id seq_id) {
    // Without this, -1 would pass as the internal mark for the whole cache: a sequence save would
    // write every occupied cell with its ids, and a sequence load would clear the whole cache
    // first.
    if (seq_id < 0) {
        ORVIK_LOG_ERROR("%s: invalid sequence id %d\n", func, seq_id);
        return false;
    }
    return true;
}

size_t orvik_state_seq_get_size(struct orvik_context * ctx, orvik_seq_id seq_id) {
    if (!check_seq_id(__func__, seq_id)) {
        return 0;
    }
    return state_call(__func__, "getting sequence state size", [&]() {
        // Counts one sequence's cells with the same code that saves them, so the result fits a
        // following orvik_state_seq_get_data for the same id if the cache stays unchanged.
        orvik_data_write_dummy data_ctx;
        return orvik_state_seq_get_data_internal(ctx, data_ctx, seq_id);
    });
}

size_t orvik_state_seq_get_data(struct orvik_context * ctx, uint8_t * dst, size_t size, orvik_seq_id seq_id) {
    if (!check_seq_id(__func__, seq_id)) {
        return 0;
    }
    return state_call(__func__, "saving sequence state", [&]() {
        orvik_data_write_buffer data_ctx(dst, size);
        return orvik_state_seq_get_data_internal(ctx, data_ctx, seq_id);
    });
}

size_t orvik_state_seq_set_data(struct orvik_context * ctx, const uint8_t * src, size_t size,
                                orvik_seq_id dest_seq_id) {
    if (!check_seq_id(__func__, dest_seq_id)) {
        return 0;
    }
    return state_call(__func__, "loading sequence state", [&]() {
        // On failure the destination sequence ends up removed while the cells of other sequences
        // keep their place, since read_kv_cache discards by dest_seq_id.
        orvik_data_read_buffer data_ctx(src, size);
        return orvik_state_seq_set_data_internal(ctx, data_ctx, dest_seq_id);
    });
}
