/* The inference library's public C interface: model loading, contexts,
 * decoding, vocabulary, sampling and the library's log routing. */
#ifndef ORVIK_H
#define ORVIK_H

#include "vexo.h"
#include "vexo-backend.h"
#include "vexo-cpu.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- basic types --------------------------------------------------------- */

typedef int32_t orvik_token;  /* token id of the vocabulary */
typedef int32_t orvik_pos;    /* position of a token in its sequence */
typedef int32_t orvik_seq_id; /* sequence id inside a context */

#define ORVIK_TOKEN_NULL -1 /* no such token */

/* ---- enumerations ---------------------------------------------------------- */

/* Tokenizer kind of a vocabulary. */
enum orvik_vocab_type {
    ORVIK_VOCAB_TYPE_NONE = 0, /* no vocabulary */
    ORVIK_VOCAB_TYPE_SPM  = 1, /* byte-fallback sentence-piece, merges by score */
    ORVIK_VOCAB_TYPE_BPE  = 2, /* byte-level byte-pair merges by rank */
    ORVIK_VOCAB_TYPE_WPM  = 3, /* word-piece */
    ORVIK_VOCAB_TYPE_UGM  = 4, /* unigram */
    ORVIK_VOCAB_TYPE_RWKV = 5, /* greedy trie match */
};

/* Attribute bits of a vocabulary entry. */
enum orvik_token_attr {
    ORVIK_TOKEN_ATTR_UNDEFINED    = 0,
    ORVIK_TOKEN_ATTR_UNKNOWN      = 1 << 0,
    ORVIK_TOKEN_ATTR_UNUSED       = 1 << 1,
    ORVIK_TOKEN_ATTR_NORMAL       = 1 << 2,
    ORVIK_TOKEN_ATTR_CONTROL      = 1 << 3, /* beginning, end and other marker tokens */
    ORVIK_TOKEN_ATTR_USER_DEFINED = 1 << 4,
    ORVIK_TOKEN_ATTR_BYTE         = 1 << 5, /* stands for one byte */
    ORVIK_TOKEN_ATTR_NORMALIZED   = 1 << 6,
    ORVIK_TOKEN_ATTR_LSTRIP       = 1 << 7, /* swallows the whitespace before it */
    ORVIK_TOKEN_ATTR_RSTRIP       = 1 << 8, /* swallows the whitespace after it */
    ORVIK_TOKEN_ATTR_SINGLE_WORD  = 1 << 9,
};

/* Rotary-embedding kind of an architecture (the rope mode bits of the tensor library). */
enum orvik_rope_type {
    ORVIK_ROPE_TYPE_NONE   = -1,
    ORVIK_ROPE_TYPE_NORM   = 0,
    ORVIK_ROPE_TYPE_NEOX   = 2,
    ORVIK_ROPE_TYPE_MROPE  = 8,
    ORVIK_ROPE_TYPE_VISION = 24,
};

/* How the rotary frequencies are stretched for longer contexts. */
enum orvik_rope_scaling_type {
    ORVIK_ROPE_SCALING_TYPE_UNSPECIFIED = -1,
    ORVIK_ROPE_SCALING_TYPE_NONE        = 0,
    ORVIK_ROPE_SCALING_TYPE_LINEAR      = 1,
    ORVIK_ROPE_SCALING_TYPE_YARN        = 2,
    ORVIK_ROPE_SCALING_TYPE_LONGROPE    = 3,
    ORVIK_ROPE_SCALING_TYPE_MAX_VALUE   = ORVIK_ROPE_SCALING_TYPE_LONGROPE,
};

/* How token embeddings are pooled into one vector per sequence. */
enum orvik_pooling_type {
    ORVIK_POOLING_TYPE_UNSPECIFIED = -1,
    ORVIK_POOLING_TYPE_NONE        = 0,
    ORVIK_POOLING_TYPE_MEAN        = 1,
    ORVIK_POOLING_TYPE_CLS         = 2,
    ORVIK_POOLING_TYPE_LAST        = 3,
    ORVIK_POOLING_TYPE_RANK        = 4,
};

/* The element type most of a model's weights have; ORVIK_FTYPE_GUESSED marks a type read off the weights. */
enum orvik_ftype {
    ORVIK_FTYPE_ALL_F32        = 0,
    ORVIK_FTYPE_MOSTLY_F16     = 1,
    ORVIK_FTYPE_MOSTLY_Q4_0    = 2,
    ORVIK_FTYPE_MOSTLY_Q4_1    = 3,
    ORVIK_FTYPE_MOSTLY_Q8_0    = 7,
    ORVIK_FTYPE_MOSTLY_Q5_0    = 8,
    ORVIK_FTYPE_MOSTLY_Q5_1    = 9,
    ORVIK_FTYPE_MOSTLY_Q2_K    = 10,
    ORVIK_FTYPE_MOSTLY_Q3_K_S  = 11,
    ORVIK_FTYPE_MOSTLY_Q3_K_M  = 12,
    ORVIK_FTYPE_MOSTLY_Q3_K_L  = 13,
    ORVIK_FTYPE_MOSTLY_Q4_K_S  = 14,
    ORVIK_FTYPE_MOSTLY_Q4_K_M  = 15,
    ORVIK_FTYPE_MOSTLY_Q5_K_S  = 16,
    ORVIK_FTYPE_MOSTLY_Q5_K_M  = 17,
    ORVIK_FTYPE_MOSTLY_Q6_K    = 18,
    ORVIK_FTYPE_MOSTLY_IQ2_XXS = 19,
    ORVIK_FTYPE_MOSTLY_IQ2_XS  = 20,
    ORVIK_FTYPE_MOSTLY_Q2_K_S  = 21,
    ORVIK_FTYPE_MOSTLY_IQ3_XS  = 22,
    ORVIK_FTYPE_MOSTLY_IQ3_XXS = 23,
    ORVIK_FTYPE_MOSTLY_IQ1_S   = 24,
    ORVIK_FTYPE_MOSTLY_IQ4_NL  = 25,
    ORVIK_FTYPE_MOSTLY_IQ3_S   = 26,
    ORVIK_FTYPE_MOSTLY_IQ3_M   = 27,
    ORVIK_FTYPE_MOSTLY_IQ2_S   = 28,
    ORVIK_FTYPE_MOSTLY_IQ2_M   = 29,
    ORVIK_FTYPE_MOSTLY_IQ4_XS  = 30,
    ORVIK_FTYPE_MOSTLY_IQ1_M   = 31,
    ORVIK_FTYPE_MOSTLY_BF16    = 32,
    ORVIK_FTYPE_MOSTLY_TQ1_0   = 36,
    ORVIK_FTYPE_MOSTLY_TQ2_0   = 37,

    ORVIK_FTYPE_GUESSED = 1024,
};

/* How weights are spread over several devices. */
enum orvik_split_mode {
    ORVIK_SPLIT_MODE_NONE  = 0, /* one device, main_gpu */
    ORVIK_SPLIT_MODE_LAYER = 1, /* whole layers per device */
    ORVIK_SPLIT_MODE_ROW   = 2, /* rows of each weight split over the devices */
};

/* ---- model loading ----------------------------------------------------------- */

struct orvik_model;

/* Called while weights load with the fraction done (0 to 1); returning false cancels the load. */
typedef bool (*orvik_progress_callback)(float progress, void * user_data);

enum orvik_model_kv_override_type {
    ORVIK_KV_OVERRIDE_TYPE_INT   = 0,
    ORVIK_KV_OVERRIDE_TYPE_FLOAT = 1,
    ORVIK_KV_OVERRIDE_TYPE_BOOL  = 2,
    ORVIK_KV_OVERRIDE_TYPE_STR   = 3,
};

/* One metadata value given by the user in place of the file's; a list ends with an empty key. */
struct orvik_model_kv_override {
    enum orvik_model_kv_override_type tag;

    char key[128];

    union {
        int64_t val_i64;
        double  val_f64;
        bool    val_bool;
        char    val_str[128];
    };
};

struct orvik_model_params {
    vexo_backend_dev_t * devices; /* null-terminated list of devices to use, or NULL for every GPU */

    int32_t               n_gpu_layers; /* layers to offload */
    enum orvik_split_mode split_mode;
    int32_t               main_gpu;     /* the device used with ORVIK_SPLIT_MODE_NONE */
    const float *         tensor_split; /* proportion of the model per device, or NULL */
    const char *          rpc_servers;  /* comma-separated remote endpoints, or NULL */

    orvik_progress_callback progress_callback; /* NULL prints a dot per percent */
    void *                  progress_callback_user_data;

    const struct orvik_model_kv_override * kv_overrides; /* metadata overrides, or NULL */

    bool vocab_only;    /* load the vocabulary and metadata only */
    bool use_mmap;      /* map the file instead of reading it */
    bool use_mlock;     /* keep the weights in RAM */
    bool check_tensors; /* check the weights for NaN and infinity */
};

/* The defaults: layer split, memory mapping on, everything else off. */
struct orvik_model_params orvik_model_default_params(void);

/* Loads a model file (the first part of a split model); NULL after logging why. */
struct orvik_model * orvik_load_model_from_file(const char * path_model, struct orvik_model_params params);

/* Releases a model; NULL is ignored. Every context made from it must be freed first. */
void orvik_free_model(struct orvik_model * model);

/* The rotary-embedding kind of the model's architecture. */
enum orvik_rope_type orvik_rope_type(const struct orvik_model * model);

/* When split_path names part split_no of split_count ("<prefix>-%05d-of-%05d.vexf"), writes the
 * prefix to dest (at most maxlen - 1 characters) and returns its length; else returns 0. */
int orvik_split_prefix(char * dest, size_t maxlen, const char * split_path, int split_no, int split_count);

/* ---- contexts --------------------------------------------------------------- */

struct orvik_context;

enum orvik_attention_type {
    ORVIK_ATTENTION_TYPE_UNSPECIFIED = -1,
    ORVIK_ATTENTION_TYPE_CAUSAL      = 0,
    ORVIK_ATTENTION_TYPE_NON_CAUSAL  = 1,
};

/* Input of one decode or encode call; the arrays left NULL are filled in
 * (positions after the cache's last one, sequence 0, logits for the last token). */
typedef struct orvik_batch {
    int32_t n_tokens;

    orvik_token *   token;    /* token ids, or NULL when embd is given */
    float *         embd;     /* n_tokens x n_embd input embeddings, or NULL */
    orvik_pos *     pos;      /* position of each token, or NULL */
    int32_t *       n_seq_id; /* number of sequence ids of each token, or NULL */
    orvik_seq_id ** seq_id;   /* sequence ids of each token, or NULL */
    int8_t *        logits;   /* non-zero where the token's output is wanted, or NULL */
} orvik_batch;

/* A batch of n_tokens tokens of sequence 0 after the cache's last position, only the last one an output. */
struct orvik_batch orvik_batch_get_one(orvik_token * tokens, int32_t n_tokens);

struct orvik_context_params {
    uint32_t n_ctx;           /* context size in tokens; 0 takes the model's training context */
    uint32_t n_batch;         /* most tokens one decode call may carry */
    uint32_t n_ubatch;        /* most tokens one micro-batch computes */
    uint32_t n_seq_max;       /* most distinct sequences */
    int32_t  n_threads;       /* threads for single-token micro-batches */
    int32_t  n_threads_batch; /* threads for larger micro-batches */

    enum orvik_rope_scaling_type rope_scaling_type; /* UNSPECIFIED takes the model's */
    enum orvik_pooling_type      pooling_type;      /* UNSPECIFIED takes the model's */
    enum orvik_attention_type    attention_type;    /* UNSPECIFIED takes the model's */

    float    rope_freq_base;   /* 0 takes the model's */
    float    rope_freq_scale;  /* 0 takes the model's */
    float    yarn_ext_factor;  /* negative: derived from the scaling type */
    float    yarn_attn_factor;
    float    yarn_beta_fast;
    float    yarn_beta_slow;
    uint32_t yarn_orig_ctx;    /* 0 takes the model's */
    float    defrag_thold;     /* fragmentation above which the cache is defragmented; negative: never */

    vexo_backend_sched_eval_callback cb_eval;
    void *                           cb_eval_user_data;

    enum vexo_type type_k; /* element type of the K cache */
    enum vexo_type type_v; /* element type of the V cache */

    bool logits_all;  /* every token of a batch is an output */
    bool embeddings;  /* produce embeddings instead of logits */
    bool offload_kqv;
    bool flash_attn;
    bool no_perf;     /* leave the timing sums at 0 */

    vexo_abort_callback abort_callback;
    void *              abort_callback_data;
};

/* The defaults: 512 tokens of context, batches of 2048 in micro-batches of 512, one sequence,
 * 4 threads, f16 cache, everything else taken from the model or off. */
struct orvik_context_params orvik_context_default_params(void);

/* A new context for the model (which must outlive it); NULL after logging why. */
struct orvik_context * orvik_new_context_with_model(struct orvik_model * model, struct orvik_context_params params);

/* Releases a context and everything it owns (not the model or the thread pools); NULL is ignored. */
void orvik_free(struct orvik_context * ctx);

/* Thread pools for single-token and for larger micro-batches (threadpool_batch NULL: threadpool for both); not owned. */
void orvik_attach_threadpool(struct orvik_context * ctx, vexo_threadpool_t threadpool, vexo_threadpool_t threadpool_batch);

/* Threads for single-token micro-batches and for larger ones. */
void orvik_set_n_threads(struct orvik_context * ctx, int32_t n_threads, int32_t n_threads_batch);

/* Asked after every computed node; true stops the computation (decode then returns 2). */
void orvik_set_abort_callback(struct orvik_context * ctx, vexo_abort_callback abort_callback, void * abort_callback_data);

/* Runs a batch through the model and stores its cache entries and outputs. 0: success; 1: no room in
 * the KV cache (micro-batches computed before stay); 2: aborted; -1: invalid batch; -2: out of
 * memory; -3: any other failure. Every result but 0 and 1 leaves the cache as it was; the reason is logged. */
int32_t orvik_decode(struct orvik_context * ctx, struct orvik_batch batch);

/* Runs a batch through the encoder of an encoder model in one micro-batch; results as orvik_decode. */
int32_t orvik_encode(struct orvik_context * ctx, struct orvik_batch batch);

/* Waits for the outstanding computation and books its time. */
void orvik_synchronize(struct orvik_context * ctx);

/* The logits of every output row of the last batch, in batch order ([n_outputs][n_vocab]); NULL without logits. */
float * orvik_get_logits(struct orvik_context * ctx);

/* The n_vocab logits of batch position i (negative: counted back from the last output row); NULL after logging why. */
float * orvik_get_logits_ith(struct orvik_context * ctx, int32_t i);

/* The token embeddings of every output row of the last batch, in batch order ([n_outputs][n_embd]); NULL without them. */
float * orvik_get_embeddings(struct orvik_context * ctx);

/* The n_embd token embedding of batch position i (negative: counted back); NULL after logging why. */
float * orvik_get_embeddings_ith(struct orvik_context * ctx, int32_t i);

/* The pooled embedding of a sequence from the last batch (n_embd floats, one for RANK pooling); NULL when none. */
float * orvik_get_embeddings_seq(struct orvik_context * ctx, orvik_seq_id seq_id);

/* ---- KV cache ------------------------------------------------------------------ */
/* Position ranges are half-open [p0, p1); a negative p0 means 0, a negative p1 the end.
 * Shifts and defragmentation are carried out at the next decoded micro-batch (or orvik_kv_cache_update). */

/* Tokens in the cache, a cell counted once per sequence it belongs to (walks every cell). */
int32_t orvik_get_kv_cache_token_count(const struct orvik_context * ctx);

/* Cells that hold at least one token. */
int32_t orvik_get_kv_cache_used_cells(const struct orvik_context * ctx);

/* Empties every cell and zeroes the cache's data. */
void orvik_kv_cache_clear(struct orvik_context * ctx);

/* Removes positions [p0, p1) of a sequence (every sequence for seq_id < 0); false, changing nothing,
 * for a partial range of a recurrent state or a sequence id beyond the cache. */
bool orvik_kv_cache_seq_rm(struct orvik_context * ctx, orvik_seq_id seq_id, orvik_pos p0, orvik_pos p1);

/* Adds seq_id_dst to the cells of seq_id_src in [p0, p1) (a recurrent destination shares the source's state). */
void orvik_kv_cache_seq_cp(struct orvik_context * ctx, orvik_seq_id seq_id_src, orvik_seq_id seq_id_dst, orvik_pos p0,
                           orvik_pos p1);

/* Removes every sequence but seq_id. */
void orvik_kv_cache_seq_keep(struct orvik_context * ctx, orvik_seq_id seq_id);

/* Adds delta to the positions [p0, p1) of a sequence; tokens moved below 0 are removed. */
void orvik_kv_cache_seq_add(struct orvik_context * ctx, orvik_seq_id seq_id, orvik_pos p0, orvik_pos p1,
                            orvik_pos delta);

/* Divides the positions [p0, p1) of a sequence by d (rounding toward zero); d <= 0 is refused with a logged error. */
void orvik_kv_cache_seq_div(struct orvik_context * ctx, orvik_seq_id seq_id, orvik_pos p0, orvik_pos p1, int d);

/* The largest position of a sequence in the cache; -1 when it has none. */
orvik_pos orvik_kv_cache_seq_pos_max(struct orvik_context * ctx, orvik_seq_id seq_id);

/* Asks for the occupied cells to be packed to the front at the next update. */
void orvik_kv_cache_defrag(struct orvik_context * ctx);

/* Applies a pending shift and a requested defragmentation now; a failure is logged. */
void orvik_kv_cache_update(struct orvik_context * ctx);

/* Whether positions of this context's cache can be shifted (not for recurrent models or deepseek2). */
bool orvik_kv_cache_can_shift(const struct orvik_context * ctx);

/* ---- state and session files ------------------------------------------------------ */
/* The context state is the model's architecture name, the output rows of the last batch (their
 * positions, logits and embeddings) and the KV cache (cells and data). A session file is the magic
 * 'vxsn', the version 9 and a token list, followed by the context state. */

/* Bytes orvik_state_get_data writes now (computed by a dry run of the writer). */
size_t orvik_state_get_size(struct orvik_context * ctx);

/* Writes the context state into dst (size bytes); the bytes written, or 0 after logging why. */
size_t orvik_state_get_data(struct orvik_context * ctx, uint8_t * dst, size_t size);

/* Restores the context state from src (size bytes); the bytes read, or 0 after logging why. */
size_t orvik_state_set_data(struct orvik_context * ctx, const uint8_t * src, size_t size);

/* Reads a session file: its tokens into tokens_out (at most n_token_capacity), their number into
 * *n_token_count_out, and its context state into ctx; false after logging why. */
bool orvik_state_load_file(struct orvik_context * ctx, const char * path_session, orvik_token * tokens_out,
                           size_t n_token_capacity, size_t * n_token_count_out);

/* Writes a session file with the given tokens; the previous file stays in place unless the whole
 * new one was written. False after logging why. */
bool orvik_state_save_file(struct orvik_context * ctx, const char * path_session, const orvik_token * tokens,
                           size_t n_token_count);

/* Bytes orvik_state_seq_get_data writes now for one sequence's cells. */
size_t orvik_state_seq_get_size(struct orvik_context * ctx, orvik_seq_id seq_id);

/* Writes the KV cells of one sequence (positions and data, without sequence ids) into dst;
 * the bytes written, or 0 after logging why. */
size_t orvik_state_seq_get_data(struct orvik_context * ctx, uint8_t * dst, size_t size, orvik_seq_id seq_id);

/* Replaces sequence dest_seq_id by the cells in src; the bytes read, or 0 after logging why
 * (the sequence is then empty). */
size_t orvik_state_seq_set_data(struct orvik_context * ctx, const uint8_t * src, size_t size,
                                orvik_seq_id dest_seq_id);

/* ---- LoRA adapters and control vectors -------------------------------------------- */
/* An adapter file is a container with "general.type" = "adapter", the model's
 * "general.architecture", "adapter.type" = "lora", an optional F32 "adapter.lora.alpha",
 * and for each adapted weight W the factors "<W>.lora_a" [W.ne0, r] and "<W>.lora_b" [r, W.ne1].
 * An attached adapter adds scale * alpha / r * B·(A·x) (scale * B·(A·x) when alpha is 0) to
 * every product with W in graphs built afterwards. */

struct orvik_lora_adapter;

/* Loads and checks an adapter file for model; the model owns the adapter and frees it with
 * itself. Null after logging why; the model is then left as it was. */
struct orvik_lora_adapter * orvik_lora_adapter_init(struct orvik_model * model, const char * path_lora);

/* Attaches the adapter to ctx with scale (replacing an earlier scale): 0, or -1 after logging
 * why (flash attention on, or an adapter that does not fit the context's model). */
int32_t orvik_lora_adapter_set(struct orvik_context * ctx, struct orvik_lora_adapter * adapter, float scale);

/* Detaches every adapter from ctx; the adapters stay loaded. */
void orvik_lora_adapter_clear(struct orvik_context * ctx);

/* Sets the control vector of ctx: data holds n_embd floats for each of layers 1, 2, ...
 * (len floats in all; a layer past the end keeps its earlier vector, zero at first), added
 * to the outputs of the layers il_start..il_end. Null data switches it off. 0, or 1 after
 * logging why (n_embd not the model's, or no memory); a failure changes nothing. */
int32_t orvik_control_vector_apply(struct orvik_context * ctx, const float * data, size_t len, int32_t n_embd,
                                   int32_t il_start, int32_t il_end);

/* ---- library set-up, accessors and performance ------------------------------------- */

/* Once per process before anything else: the clock and the half-precision tables. */
void orvik_backend_init(void);

/* Once at the end: releases the quantizers' tables. */
void orvik_backend_free(void);

/* NUMA placement of the CPU threads; VEXO_NUMA_STRATEGY_DISABLED does nothing. */
void orvik_numa_init(enum vexo_numa_strategy numa);

/* The most devices a model can be split over (16). */
size_t orvik_max_devices(void);

/* Whether a remote-procedure backend is registered. */
bool orvik_supports_rpc(void);

/* Whether layers can be offloaded (a GPU device or a remote backend). */
bool orvik_supports_gpu_offload(void);

/* The context size in tokens. */
uint32_t orvik_n_ctx(const struct orvik_context * ctx);

/* The model of a context. */
const struct orvik_model * orvik_get_model(const struct orvik_context * ctx);

/* Vocabulary size, training context length and layer count of a model. */
int32_t orvik_n_vocab(const struct orvik_model * model);
int32_t orvik_n_ctx_train(const struct orvik_model * model);
int32_t orvik_n_layer(const struct orvik_model * model);

/* Whether the model has an encoder (t5, t5encoder) and a decoder (all but t5encoder). */
bool orvik_model_has_encoder(const struct orvik_model * model);
bool orvik_model_has_decoder(const struct orvik_model * model);

/* The token an encoder-decoder model starts decoding with; -1 when the model names none. */
orvik_token orvik_model_decoder_start_token(const struct orvik_model * model);

/* Writes the text of a metadata value into buf as snprintf does and returns its full length;
 * -1 (and an empty text) for an unknown key. */
int32_t orvik_model_meta_val_str(const struct orvik_model * model, const char * key, char * buf, size_t buf_size);

/* The model's weight of that exact name, or NULL. */
struct vexo_tensor * orvik_get_model_tensor(struct orvik_model * model, const char * name);

/* The special tokens of the model's vocabulary; -1 when it has none. */
orvik_token orvik_token_bos(const struct orvik_model * model);
orvik_token orvik_token_eos(const struct orvik_model * model);
orvik_token orvik_token_eot(const struct orvik_model * model);
orvik_token orvik_token_sep(const struct orvik_model * model);

/* Whether the token ends generation. */
bool orvik_token_is_eog(const struct orvik_model * model, orvik_token token);

/* Whether texts get a BOS token before and an EOS token after. */
bool orvik_add_bos_token(const struct orvik_model * model);
bool orvik_add_eos_token(const struct orvik_model * model);

/* Result of the text calls below for a call they refuse: a token id outside the vocabulary,
 * a negative length, or text the tokenizer cannot take (the reason is logged). */
#define ORVIK_TEXT_ERROR INT32_MIN

/* The tokenizer kind of the model's vocabulary. */
enum orvik_vocab_type orvik_vocab_type(const struct orvik_model * model);

/* The stored text, score and attributes of a token; NULL, 0 and UNDEFINED for an id outside the vocabulary. */
const char *          orvik_token_get_text(const struct orvik_model * model, orvik_token token);
float                 orvik_token_get_score(const struct orvik_model * model, orvik_token token);
enum orvik_token_attr orvik_token_get_attr(const struct orvik_model * model, orvik_token token);

/* Whether the token is a control token (false for an id outside the vocabulary). */
bool orvik_token_is_control(const struct orvik_model * model, orvik_token token);

/* Tokenizes text_len bytes of text into at most n_tokens_max ids: the number written, or minus the
 * number needed when the array is too small (nothing written then). add_special adds the markers the
 * vocabulary asks for; parse_special also turns control-token texts into their ids. */
int32_t orvik_tokenize(const struct orvik_model * model, const char * text, int32_t text_len, orvik_token * tokens,
                       int32_t n_tokens_max, bool add_special, bool parse_special);

/* Writes the text of one token into buf (no terminating zero): the bytes written, or minus the length
 * needed. lstrip leading spaces may be dropped; special renders control and unknown tokens. */
int32_t orvik_token_to_piece(const struct orvik_model * model, orvik_token token, char * buf, int32_t length,
                             int32_t lstrip, bool special);

/* Joins the texts of n_tokens tokens into text: the length written, or minus the length needed.
 * remove_special drops a leading BOS and trailing EOS the vocabulary adds; unparse_special renders
 * control tokens. */
int32_t orvik_detokenize(const struct orvik_model * model, const orvik_token * tokens, int32_t n_tokens, char * text,
                         int32_t text_len_max, bool remove_special, bool unparse_special);

/* Timings of a context in milliseconds and its evaluation counts (each at least 1). */
struct orvik_perf_context_data {
    double t_start_ms;
    double t_load_ms;
    double t_p_eval_ms;
    double t_eval_ms;

    int32_t n_p_eval; /* prompt tokens */
    int32_t n_eval;   /* generation runs */
};

/* The timings of a context; all zero for NULL. */
struct orvik_perf_context_data orvik_perf_context(const struct orvik_context * ctx);

/* Logs load, prompt, generation and total times. */
void orvik_perf_context_print(const struct orvik_context * ctx);

/* Restarts the clock and zeroes the evaluation times and counts (the load time stays). */
void orvik_perf_context_reset(struct orvik_context * ctx);

/* "<backend> : <feature> = <value> | ..." for every backend that reports features; valid for the process. */
const char * orvik_print_system_info(void);

/* ---- chat templates ------------------------------------------------------------ */
/* A conversation is rendered in the text layout of one of 28 built-in template kinds, chosen by
 * name ("chatml", "orvik3", ...) or recognised from the markers of a full template text. */

/* One message of a conversation; neither text may be NULL. */
typedef struct orvik_chat_message {
    const char * role;    /* "system", "user", "assistant", ... */
    const char * content;
} orvik_chat_message;

/* Renders n_msg messages with the template tmpl (a name or a template text; NULL: the model's
 * "tokenizer.chat_template", "chatml" when it has none) into buf with strncpy semantics (no
 * terminating zero when the text fills it) and returns the text's full length; -1 when the template
 * is not supported. add_ass appends the opening of the assistant's reply. */
int32_t orvik_chat_apply_template(const struct orvik_model * model, const char * tmpl,
                                  const struct orvik_chat_message * chat, size_t n_msg, bool add_ass, char * buf,
                                  int32_t length);

/* Writes the first len built-in template names (ascending order) into output and returns their count (28). */
int32_t orvik_chat_builtin_templates(const char ** output, size_t len);

/* ---- sampling ------------------------------------------------------------------ */
/* A sampler works on a caller-owned list of candidate tokens: it may change logits, compute
 * probabilities, reorder or shorten the list, or pick one candidate. A chain is itself a sampler
 * that applies its members in order. Probabilities are single precision; the seed
 * ORVIK_DEFAULT_SEED asks the random samplers for a random seed, any other seed makes their
 * draws reproducible. */

#define ORVIK_DEFAULT_SEED 0xFFFFFFFF /* choose a random seed */

typedef void * orvik_sampler_context_t; /* the state record of a sampler kind */

/* One candidate token. */
typedef struct orvik_token_data {
    orvik_token id;    /* token id */
    float       logit; /* log-odds of the token */
    float       p;     /* probability; meaningful once a sampler has computed it */
} orvik_token_data;

/* The candidate list; data belongs to the caller. Samplers may change logits and probabilities,
 * reorder the candidates, lower size and advance data past dropped candidates. */
typedef struct orvik_token_data_array {
    orvik_token_data * data;
    size_t             size;
    int64_t            selected; /* index into data of the chosen candidate; set -1 before sampling */
    bool               sorted;   /* true promises data is in descending order of logit (never checked) */
} orvik_token_data_array;

struct orvik_sampler;

/* The operations of a sampler kind; accept, reset, clone and free may be NULL. */
struct orvik_sampler_i {
    const char *           (*name)  (const struct orvik_sampler * smpl);                         /* fixed name of the kind */
    void                   (*accept)(struct orvik_sampler * smpl, orvik_token token);            /* the chosen token */
    void                   (*apply) (struct orvik_sampler * smpl, orvik_token_data_array * cur_p); /* works on the candidates */
    void                   (*reset) (struct orvik_sampler * smpl);                               /* back to the initial state */
    struct orvik_sampler * (*clone) (const struct orvik_sampler * smpl);                         /* same settings and state */
    void                   (*free)  (struct orvik_sampler * smpl);                               /* releases ctx */
};

/* A sampler: its kind's operations and its own state (NULL for a kind without state). */
struct orvik_sampler {
    const struct orvik_sampler_i * iface;
    orvik_sampler_context_t        ctx;
};

struct orvik_sampler_chain_params {
    bool no_perf; /* true: the chain never reads the clock */
};

/* A fixed offset added to one token's logit. */
typedef struct orvik_logit_bias {
    orvik_token token;
    float       bias;
} orvik_logit_bias;

/* The default chain parameters: timing off. */
struct orvik_sampler_chain_params orvik_sampler_chain_default_params(void);

/* The name of the sampler's kind; "(null)" for a sampler without operations. */
const char * orvik_sampler_name(const struct orvik_sampler * smpl);

/* Tells the sampler which token was chosen (nothing for a kind without accept). */
void orvik_sampler_accept(struct orvik_sampler * smpl, orvik_token token);

/* Applies the sampler to the candidates. */
void orvik_sampler_apply(struct orvik_sampler * smpl, orvik_token_data_array * cur_p);

/* Returns the sampler to its initial state (nothing for a kind without reset). */
void orvik_sampler_reset(struct orvik_sampler * smpl);

/* A new sampler with the same settings and state; a kind without state and without clone copies its operations. */
struct orvik_sampler * orvik_sampler_clone(const struct orvik_sampler * smpl);

/* Releases a sampler; NULL is ignored. A sampler added to a chain is released with the chain. */
void orvik_sampler_free(struct orvik_sampler * smpl);

/* A new, empty chain. */
struct orvik_sampler * orvik_sampler_chain_init(struct orvik_sampler_chain_params params);

/* Appends a sampler to a chain, which takes it over. */
void orvik_sampler_chain_add(struct orvik_sampler * chain, struct orvik_sampler * smpl);

/* The member at position i of a chain; NULL outside 0 to orvik_sampler_chain_n - 1. */
struct orvik_sampler * orvik_sampler_chain_get(const struct orvik_sampler * chain, int32_t i);

/* The number of members of a chain. */
int32_t orvik_sampler_chain_n(const struct orvik_sampler * chain);

/* Draws from the probabilities (computed from the logits, sorting them); selects the drawn candidate. */
struct orvik_sampler * orvik_sampler_init_dist(uint32_t seed);

/* Keeps the k candidates of largest logit, sorted (k <= 0 keeps all, sorted). */
struct orvik_sampler * orvik_sampler_init_top_k(int32_t k);

/* Keeps the most probable candidates up to a cumulative probability p, at least min_keep (p >= 1: no change). */
struct orvik_sampler * orvik_sampler_init_top_p(float p, size_t min_keep);

/* Keeps the candidates whose probability is at least p times the best one's, at least min_keep and at least one. */
struct orvik_sampler * orvik_sampler_init_min_p(float p, size_t min_keep);

/* Locally typical sampling: keeps the candidates whose surprise is closest to the entropy, up to a mass p. */
struct orvik_sampler * orvik_sampler_init_typical(float p, size_t min_keep);

/* Divides the logits by t; t <= 0 keeps only the first largest logit (the others become minus infinity). */
struct orvik_sampler * orvik_sampler_init_temp(float t);

/* Dynamic temperature: chosen per step in [t - delta, t + delta] from the normalised entropy raised to exponent. */
struct orvik_sampler * orvik_sampler_init_temp_ext(float t, float delta, float exponent);

/* With the given probability per step, drops the most probable candidates above threshold but the least of them. */
struct orvik_sampler * orvik_sampler_init_xtc(float p, float t, size_t min_keep, uint32_t seed);

/* Mirostat 1: keeps as many top candidates as the target surprise tau allows (estimated over m of them) and draws. */
struct orvik_sampler * orvik_sampler_init_mirostat(int32_t n_vocab, uint32_t seed, float tau, float eta, int32_t m);

/* Mirostat 2: keeps the candidates whose surprise is within the running bound and draws. */
struct orvik_sampler * orvik_sampler_init_mirostat_v2(uint32_t seed, float tau, float eta);

/* Repetition, frequency and presence penalties over the last penalty_last_n accepted tokens (0: off). */
struct orvik_sampler * orvik_sampler_init_penalties(int32_t penalty_last_n, float penalty_repeat, float penalty_freq,
                                                    float penalty_present);

/* Adds fixed biases to the logits of tokens (the list is copied); meant to run before anything sorts. */
struct orvik_sampler * orvik_sampler_init_logit_bias(int32_t n_vocab, int32_t n_logit_bias,
                                                     const orvik_logit_bias * logit_bias);

/* DRY: penalises tokens that would extend a text repeated within the last dry_penalty_last_n tokens (-1: the
 * model's training context, 0: off; below -1 is refused with NULL) by dry_multiplier * dry_base^(length -
 * dry_allowed_length); a repeat never reaches back across one of the breaker texts. The texts are copied. */
struct orvik_sampler * orvik_sampler_init_dry(const struct orvik_model * model, float dry_multiplier, float dry_base,
                                              int32_t dry_allowed_length, int32_t dry_penalty_last_n,
                                              const char ** seq_breakers, size_t num_breakers);

/* Fill-in-the-middle: keeps only the end-of-generation tokens when ending is likely, else merges candidates whose text
 * is a prefix of another's and drops weak text; the model must outlive the sampler. */
struct orvik_sampler * orvik_sampler_init_infill(const struct orvik_model * model);

/* Lets through only the tokens the grammar can take next from rule grammar_root; NULL (logged) for a grammar that does not parse, no constraint for a NULL or empty text. */
struct orvik_sampler * orvik_sampler_init_grammar(const struct orvik_model * model, const char * grammar_str,
                                                  const char * grammar_root);

/* The working seed of a random sampler, or of the last member of a chain that has one; else ORVIK_DEFAULT_SEED. */
uint32_t orvik_sampler_get_seed(const struct orvik_sampler * smpl);

/* Applies the sampler to the logits of output idx (negative: counted back from the last), accepts the
 * selected token and returns it; ORVIK_TOKEN_NULL (logged) when that output does not exist. */
orvik_token orvik_sampler_sample(struct orvik_sampler * smpl, struct orvik_context * ctx, int32_t idx);

/* Logs the sampling time and run count of a chain. */
void orvik_perf_sampler_print(const struct orvik_sampler * chain);

/* ---- logging --------------------------------------------------------------- */

/* Routes the log messages of this library and of the tensor library to log_callback; NULL restores the default writers (stderr). */
void orvik_log_set(vexo_log_callback log_callback, void * user_data);

#ifdef __cplusplus
}
#endif

#endif /* ORVIK_H */
