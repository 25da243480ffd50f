// The serializer of a context's state (architecture name, output rows, logits,
// embeddings, KV cache), independent of the medium: the abstract writer and
// reader know the layout, their file and memory forms move the bytes.
#pragma once

#include "orvik-context.h"
#include "orvik-mmap.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The magic 'vxsn' and the version of a session file.
#define ORVIK_SESSION_MAGIC   0x7678736eu
#define ORVIK_SESSION_VERSION 9

using orvik_cell_ranges = std::vector<std::pair<uint32_t, uint32_t>>; // [first cell, one past last)

struct orvik_data_write {
    virtual void   write(const void * src, size_t size)                                     = 0;
    virtual void   write_tensor_data(const vexo_tensor * tensor, size_t offset, size_t size) = 0;
    virtual size_t get_size_written()                                                        = 0;
    virtual ~orvik_data_write()                                                              = default;

    void write_string(const std::string & str);
    void write_model_info(const orvik_context * ctx);
    void write_output_ids(orvik_context * ctx);
    void write_logits(const orvik_context * ctx);
    void write_embeddings(const orvik_context * ctx);
    void write_kv_cache_meta(const orvik_kv_cache & kv_self, const orvik_cell_ranges & cell_ranges, orvik_seq_id seq_id);
    void write_kv_cache_data(const orvik_context * ctx, const orvik_cell_ranges & cell_ranges);
    // The cells of one sequence (seq_id >= 0, written without their sequence ids) or of all (-1).
    void write_kv_cache(const orvik_context * ctx, orvik_seq_id seq_id = -1);
};

// Every read throws once the input runs out, before anything is allocated for it.
struct orvik_data_read {
    // Points at size bytes that stay valid until the next read.
    virtual const uint8_t * read(size_t size)                = 0;
    virtual void            read_to(void * dst, size_t size) = 0;
    virtual size_t          get_size_read()                  = 0;
    virtual ~orvik_data_read()                               = default;

    void read_string(std::string & str);
    void read_model_info(const orvik_context * ctx);
    void read_output_ids(orvik_context * ctx);
    void read_logits(orvik_context * ctx);
    void read_embeddings(orvik_context * ctx);
    bool read_kv_cache_meta(orvik_context * ctx, uint32_t cell_count, orvik_seq_id dest_seq_id);
    bool read_kv_cache_data(orvik_context * ctx, uint32_t cell_count);
    // Replaces the whole cache (dest_seq_id -1) or one sequence; throws "failed to restore kv cache".
    void read_kv_cache(orvik_context * ctx, orvik_seq_id dest_seq_id = -1);
};

// Counts the bytes without keeping them (the size queries).
struct orvik_data_write_dummy : orvik_data_write {
    size_t size_written = 0;

    void   write(const void * src, size_t size) override;
    void   write_tensor_data(const vexo_tensor * tensor, size_t offset, size_t size) override;
    size_t get_size_written() override;
};

struct orvik_data_write_buffer : orvik_data_write {
    uint8_t * ptr;
    size_t    buf_size;
    size_t    size_written = 0;

    orvik_data_write_buffer(uint8_t * p, size_t len) : ptr(p), buf_size(len) {}

    void   write(const void * src, size_t size) override;
    void   write_tensor_data(const vexo_tensor * tensor, size_t offset, size_t size) override;
    size_t get_size_written() override;
};

struct orvik_data_read_buffer : orvik_data_read {
    const uint8_t * ptr;
    size_t          buf_size;
    size_t          size_read = 0;

    orvik_data_read_buffer(const uint8_t * p, size_t len) : ptr(p), buf_size(len) {}

    const uint8_t * read(size_t size) override;
    void            read_to(void * dst, size_t size) override;
    size_t          get_size_read() override;
};

struct orvik_data_write_file : orvik_data_write {
    orvik_file *         file;
    size_t               size_written = 0;
    std::vector<uint8_t> temp_buffer;

    explicit orvik_data_write_file(orvik_file * f) : file(f) {}

    void   write(const void * src, size_t size) override;
    void   write_tensor_data(const vexo_tensor * tensor, size_t offset, size_t size) override;
    size_t get_size_written() override;
};

struct orvik_data_read_file : orvik_data_read {
    orvik_file *         file;
    size_t               size_read = 0;
    std::vector<uint8_t> temp_buffer;

    explicit orvik_data_read_file(orvik_file * f) : file(f) {}

    const uint8_t * read(size_t size) override;
    void            read_to(void * dst, size_t size) override;
    size_t          get_size_read() override;
};

// Writes the context state; the bytes written.
size_t orvik_state_get_data_internal(orvik_context * ctx, orvik_data_write & data_ctx);
// Restores the context state; the bytes read. Throws on any inconsistency.
size_t orvik_state_set_data_internal(orvik_context * ctx, orvik_data_read & data_ctx);

// The KV section of one sequence.
size_t orvik_state_seq_get_data_internal(orvik_context * ctx, orvik_data_write & data_ctx, orvik_seq_id seq_id);
size_t orvik_state_seq_set_data_internal(orvik_context * ctx, orvik_data_read & data_ctx, orvik_seq_id dest_seq_id);
