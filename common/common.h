// The application's settings record with its defaults and the small records
// that travel with it; the CPU settings and their conversion into thread-pool
// parameters; the tokenizing wrappers over the library's fixed-buffer calls;
// and the string and cache-folder helpers the options and the main program use.
#pragma once

#include "orvik.h"
#include "sampling.h"

#include <cstdint>
#include <string>
#include <vector>

// Dimension reduction of the control-vector generator (another tool of the family).
enum dimre_method {
    DIMRE_METHOD_PCA  = 0,
    DIMRE_METHOD_MEAN = 1,
};

// ---- small records -----------------------------------------------------------------

// One message of a conversation (role "system", "user" or "assistant"); the
// chat helpers of chat.h format lists of them.
struct common_chat_msg {
    std::string role;    // "system", "user" or "assistant"
    std::string content;
};

struct common_lora_adapter_info {
    std::string path;
    float       scale;
};

struct orvik_lora_adapter;

// An adapter named by the options together with its loaded handle (owned by the model).
struct common_lora_adapter_container : common_lora_adapter_info {
    struct orvik_lora_adapter * adapter;
};

struct common_control_vector_load_info {
    float       strength;
    std::string fname;
};

// Model and context made at start-up. The handles are handed over plain: the
// caller frees them (context first); the adapters belong to the model.
struct common_init_result {
    struct orvik_model *                       model   = nullptr;
    struct orvik_context *                     context = nullptr;
    std::vector<common_lora_adapter_container> lora_adapters;
};

// One set of compute threads.
struct cpu_params {
    int                      n_threads                   = -1;    // negative: decided after parsing
    bool                     cpumask[VEXO_MAX_N_THREADS] = { false }; // entry i allows CPU i
    bool                     mask_valid                  = false; // a mask was given
    enum vexo_sched_priority priority                    = VEXO_SCHED_PRIO_NORMAL;
    bool                     strict_cpu                  = false; // one CPU per thread in turn
    uint32_t                 poll                        = 50;    // busy-wait level 0 to 100
};

// Draft-model settings; this program only resolves their thread sets.
struct common_params_speculative {
    std::vector<vexo_backend_dev_t> devices;
    int32_t                         n_ctx        = 0;
    int32_t                         n_max        = 16;
    int32_t                         n_min        = 5;
    int32_t                         n_gpu_layers = -1;
    float                           p_split      = 0.1f;
    float                           p_min        = 0.9f;
    struct cpu_params               cpuparams;
    struct cpu_params               cpuparams_batch;
    std::string                     model;
};

// The settings of the application sampler.
struct common_params_sampling {
    uint32_t seed              = ORVIK_DEFAULT_SEED; // choose a random seed
    int32_t  n_prev            = 64;                 // tokens of history kept
    int32_t  n_probs           = 0;
    int32_t  min_keep          = 0;
    int32_t  top_k             = 40;
    float    top_p             = 0.95f;
    float    min_p             = 0.05f;
    float    xtc_probability   = 0.0f;
    float    xtc_threshold     = 0.1f;
    float    typ_p             = 1.0f;
    float    temp              = 0.8f;
    float    dynatemp_range    = 0.0f;
    float    dynatemp_exponent = 1.0f;
    int32_t  penalty_last_n    = 64; // -1: the context size
    float    penalty_repeat    = 1.0f;
    float    penalty_freq      = 0.0f;
    float    penalty_present   = 0.0f;
    float    dry_multiplier    = 0.0f;
    float    dry_base          = 1.75f;
    int32_t  dry_allowed_length = 2;
    int32_t  dry_penalty_last_n = -1; // the context size
    int32_t  mirostat          = 0;   // 0 off; 1 and 2 are the two variants
    float    mirostat_tau      = 5.0f;
    float    mirostat_eta      = 0.1f;
    bool     ignore_eos        = false;
    bool     no_perf           = false;
    bool     timing_per_token  = false;

    std::vector<std::string> dry_sequence_breakers = { "\n", ":", "\"", "*" };

    std::vector<enum common_sampler_type> samplers = {
        COMMON_SAMPLER_TYPE_PENALTIES, COMMON_SAMPLER_TYPE_DRY,   COMMON_SAMPLER_TYPE_TOP_K,
        COMMON_SAMPLER_TYPE_TYPICAL_P, COMMON_SAMPLER_TYPE_TOP_P, COMMON_SAMPLER_TYPE_MIN_P,
        COMMON_SAMPLER_TYPE_XTC,       COMMON_SAMPLER_TYPE_TEMPERATURE,
    };

    std::string grammar; // grammar text; empty constrains nothing

    std::vector<orvik_logit_bias> logit_bias;

    // The settings the chain is made from, as three tab-indented lines and a fourth
    // without a line end, for the start-up log (at most 1023 characters).
    std::string print() const;
};

// ---- the settings record -----------------------------------------------------------
// Every setting of the program. The record is shared by a family of tools, so
// it also carries fields only the other tools read; this program keeps them at
// their defaults. Copies are deep: the option parser keeps one and assigns it
// back when parsing fails.

struct common_params {
    // generation and context sizes
    int32_t n_predict   = -1;   // token budget; -1 unlimited, -2 until the context is full
    int32_t n_ctx       = 4096; // 0: the model's training context
    int32_t n_batch     = 2048; // most tokens per decode call
    int32_t n_ubatch    = 512;  // physical micro-batch
    int32_t n_keep      = 0;    // prompt tokens kept by a context shift; negative: the whole prompt
    int32_t n_chunks    = -1;
    int32_t n_parallel  = 1;
    int32_t n_sequences = 1;
    int32_t grp_attn_n  = 1;    // group-attention factor; 1 is off
    int32_t grp_attn_w  = 512;
    int32_t n_print     = -1;   // progress message every this many positions; 0 or less never

    // position encoding and cache
    float   rope_freq_base   = 0.0f; // 0: the model's
    float   rope_freq_scale  = 0.0f; // 0: the model's
    float   yarn_ext_factor  = -1.0f;
    float   yarn_attn_factor = 1.0f;
    float   yarn_beta_fast   = 32.0f;
    float   yarn_beta_slow   = 1.0f;
    int32_t yarn_orig_ctx    = 0;
    float   defrag_thold     = 0.1f;

    // devices and placement
    std::vector<vexo_backend_dev_t> devices; // empty: automatic
    int32_t                         n_gpu_layers = -1; // -1: the library's default
    int32_t                         main_gpu     = 0;
    float                           tensor_split[128] = { 0 };
    enum orvik_split_mode           split_mode   = ORVIK_SPLIT_MODE_LAYER;

    // threads and callbacks
    struct cpu_params                cpuparams;
    struct cpu_params                cpuparams_batch;
    vexo_backend_sched_eval_callback cb_eval           = nullptr;
    void *                           cb_eval_user_data = nullptr;
    enum vexo_numa_strategy          numa              = VEXO_NUMA_STRATEGY_DISABLED;
    enum orvik_rope_scaling_type     rope_scaling_type = ORVIK_ROPE_SCALING_TYPE_UNSPECIFIED;
    enum orvik_pooling_type          pooling_type      = ORVIK_POOLING_TYPE_UNSPECIFIED;
    enum orvik_attention_type        attention_type    = ORVIK_ATTENTION_TYPE_UNSPECIFIED;

    struct common_params_sampling    sampling;
    struct common_params_speculative speculative;

    // model, prompt and files
    std::string model;
    std::string model_alias;
    std::string model_url;
    std::string hf_token;
    std::string hf_repo;
    std::string hf_file;
    std::string prompt;
    std::string prompt_file;
    std::string path_prompt_cache; // the session file
    std::string input_prefix;
    std::string input_suffix;
    std::string lookup_cache_static;
    std::string lookup_cache_dynamic;
    std::string logits_file;
    std::string rpc_servers; // comma list of remote servers

    std::vector<std::string>                    in_files;
    std::vector<std::string>                    antiprompt;   // reverse prompts, in option order
    std::vector<struct orvik_model_kv_override> kv_overrides; // a non-empty list ends with an empty key

    // adapters and control vectors
    bool                                         lora_init_without_apply = false;
    std::vector<common_lora_adapter_info>        lora_adapters;
    std::vector<common_control_vector_load_info> control_vectors;

    int32_t verbosity                  = 0;
    int32_t control_vector_layer_start = -1; // 0 or less becomes 1
    int32_t control_vector_layer_end   = -1; // 0 or less becomes the layer count

    int32_t  ppl_stride            = 0;
    int32_t  ppl_output_type       = 0;
    bool     hellaswag             = false;
    uint64_t hellaswag_tasks       = 400;
    bool     winogrande            = false;
    uint64_t winogrande_tasks      = 0;
    bool     multiple_choice       = false;
    uint64_t multiple_choice_tasks = 0;
    bool     kl_divergence         = false;

    // flags of this program
    bool usage             = false; // usage text requested
    bool use_color         = false;
    bool special           = false; // echo control tokens as text
    bool interactive       = false;
    bool interactive_first = false; // wait for user input before generating
    bool conversation      = false;
    bool prompt_cache_all  = false; // also store the generated tokens in the session file
    bool prompt_cache_ro   = false; // never write the session file
    bool escape            = true;  // process escape sequences in user input
    bool multiline_input   = false;
    bool simple_io         = false;
    bool cont_batching     = true;
    bool flash_attn        = false;
    bool no_perf           = false;
    bool ctx_shift         = true;  // shift the context when full
    bool input_prefix_bos  = false; // BOS before each user input
    bool logits_all        = false;
    bool use_mmap          = true;
    bool use_mlock         = false;
    bool verbose_prompt    = false;
    bool display_prompt    = true;
    bool dump_kv_cache     = false;
    bool no_kv_offload     = false;
    bool warmup            = true;
    bool check_tensors     = false;

    enum vexo_type cache_type_k = VEXO_TYPE_F16;
    enum vexo_type cache_type_v = VEXO_TYPE_F16;

    std::string              mmproj;
    std::vector<std::string> image;

    bool        embedding      = false;
    int32_t     embd_normalize = 2;
    std::string embd_out;
    std::string embd_sep       = "\n";
    bool        reranking      = false;

    int32_t     port           = 8080;
    int32_t     timeout_read   = 600;
    int32_t     timeout_write  = 600;
    int32_t     n_threads_http = -1;
    int32_t     n_cache_reuse  = 0;
    std::string hostname       = "127.0.0.1";
    std::string public_path;

    std::string chat_template;               // empty: the model's own
    bool        enable_chat_template = true;

    std::vector<std::string> api_keys;
    std::string              ssl_file_key;
    std::string              ssl_file_cert;

    bool webui            = true;
    bool endpoint_slots   = false;
    bool endpoint_props   = false;
    bool endpoint_metrics = false;
    bool log_json         = false;

    std::string slot_save_path;
    float       slot_prompt_similarity = 0.5f;

    bool                 is_pp_shared = false;
    std::vector<int32_t> n_pp;
    std::vector<int32_t> n_tg;
    std::vector<int32_t> n_pl;

    std::vector<std::string> context_files;
    int32_t                  chunk_size      = 64;
    std::string              chunk_separator = "\n";

    int32_t n_junk = 250;
    int32_t i_pos  = -1;

    std::string out_file    = "orvik-imatrix.dat";
    int32_t     n_out_freq  = 10;
    int32_t     n_save_freq = 0;
    int32_t     i_chunk     = 0;

    bool process_output = false;
    bool compute_ppl    = true;

    int32_t           n_pca_batch          = 100;
    int32_t           n_pca_iterations     = 1000;
    enum dimre_method cvector_dimre_method = DIMRE_METHOD_PCA;
    std::string       cvector_outfile       = "control_vector.vexf";
    std::string       cvector_positive_file = "positive.txt";
    std::string       cvector_negative_file = "negative.txt";

    bool spm_infill = false;

    std::string lora_outfile = "lora-out.vexf";

    bool batched_bench_output_jsonl = false;
};

// ---- CPU settings ------------------------------------------------------------------

// Distinct thread-sibling lists in sysfs, or a guess from the hardware concurrency.
int32_t cpu_get_num_physical_cores();

// The rule behind cpu_get_num_physical_cores with its inputs given: the folder
// holding "cpu0", "cpu1", ... and the hardware concurrency (0: unknown).
int32_t cpu_count_physical_cores(const std::string & cpu_dir, unsigned hardware_concurrency);

// Applies a scheduling priority to the process; true on success or for NORMAL.
bool set_process_priority(enum vexo_sched_priority prio);

// Completes a thread set after parsing: a negative count copies role_model
// (when given) or takes the physical cores; warns when the mask has too few CPUs.
void postprocess_cpu_params(cpu_params & cpuparams, const cpu_params * role_model = nullptr);

// Sets the CPUs of "[<start>]-[<end>]" in the mask; false (logged) for a bad range.
bool parse_cpu_range(const std::string & range, bool (&boolmask)[VEXO_MAX_N_THREADS]);

// Sets the CPUs of a hexadecimal mask ("0x" optional); false (logged) for a bad digit.
bool parse_cpu_mask(const std::string & mask, bool (&boolmask)[VEXO_MAX_N_THREADS]);

// The thread-pool parameters of a thread set (not paused).
struct vexo_threadpool_params vexo_threadpool_params_from_cpu_params(const cpu_params & params);

// ---- tokens and text ---------------------------------------------------------------
// The wrappers size their buffer, call the library once and, when it asks for
// more room, once more with exactly the room it asked for; a second answer that
// differs is a fatal assertion. A call the library refuses (ORVIK_TEXT_ERROR,
// the reason logged by the library) throws std::runtime_error.

std::vector<orvik_token> common_tokenize(const struct orvik_context * ctx, const std::string & text, bool add_special,
                                         bool parse_special = false);
std::vector<orvik_token> common_tokenize(const struct orvik_model * model, const std::string & text, bool add_special,
                                         bool parse_special = false);

// The text of a token; special renders control tokens as their text.
std::string common_token_to_piece(const struct orvik_context * ctx, orvik_token token, bool special = true);
std::string common_token_to_piece(const struct orvik_model * model, orvik_token token, bool special = true);

// The joined text of a token list; special renders control tokens as their text.
std::string common_detokenize(const struct orvik_context * ctx, const std::vector<orvik_token> & tokens,
                              bool special = true);
std::string common_detokenize(const struct orvik_model * model, const std::vector<orvik_token> & tokens,
                              bool special = true);

// "[ 'text':id, ... ]" with the bytes outside 32..126 removed from each text.
std::string string_from(const struct orvik_context * ctx, const std::vector<orvik_token> & tokens);
std::string string_from(const struct orvik_model * model, const std::vector<orvik_token> & tokens);

// ---- string helpers ----------------------------------------------------------------

#ifdef __GNUC__
#    define COMMON_ATTRIBUTE_FORMAT(...) __attribute__((format(printf, __VA_ARGS__)))
#else
#    define COMMON_ATTRIBUTE_FORMAT(...)
#endif

// printf-style formatting into an exactly sized string.
COMMON_ATTRIBUTE_FORMAT(1, 2) std::string string_format(const char * fmt, ...);

// The pieces between separators, empty ones included (one empty piece for an empty input).
template <class T> std::vector<T> string_split(const std::string & input, char separator);
template <> std::vector<std::string> string_split<std::string>(const std::string & input, char separator);
// For numbers: pieces cut by line reading (no piece after a trailing separator),
// each read by stream extraction (0 when it does not start with a number).
extern template std::vector<int32_t> string_split<int32_t>(const std::string & input, char separator);

// The text without leading and trailing whitespace.
std::string string_strip(const std::string & str);

// Replaces every occurrence of search, left to right, without rescanning the replacements.
void string_replace_all(std::string & s, const std::string & search, const std::string & replace);

// Turns \n \r \t \' \" \\ and \xHH into their bytes; other escapes stay as written.
void string_process_escapes(std::string & input);

// Parses "KEY=TYPE:VALUE" (TYPE int, float, bool or str) and appends the
// override; false (logged) for a malformed text, nothing appended.
bool string_parse_kv_override(const char * data, std::vector<struct orvik_model_kv_override> & overrides);

// ---- files -------------------------------------------------------------------------

// Creates every folder of the path up to its last '/'; true when they all are folders.
bool fs_create_directory_with_parents(const std::string & path);

// The cache folder, ending with '/': $ORVIK_CACHE, else $XDG_CACHE_HOME/orvik,
// else $HOME/.cache/orvik, else /tmp/orvik.
std::string fs_get_cache_directory();

// A file of the cache folder (made when missing; std::runtime_error when it cannot be).
std::string fs_get_cache_file(const std::string & filename);

// ---- start-up ----------------------------------------------------------------------
// Bring-up of both libraries from the parsed settings, once, on the main thread.

// Routes the libraries' log into the application log and logs the build line.
void common_init();

// Hands one library message to the application log at its own level (dropped
// while the verbosity threshold is negative); the user data is ignored.
void common_init_log_callback(enum vexo_log_level level, const char * text, void * user_data);

// The model-loading parameters of the settings. The record points into params
// (devices, tensor split, server list, overrides), which must outlive it.
struct orvik_model_params common_model_params_to_orvik(const common_params & params);

// The context parameters of the settings.
struct orvik_context_params common_context_params_to_orvik(const common_params & params);

// Detaches every adapter from ctx, then attaches each of the list whose scale
// is not 0, in order; false when the library refuses one (it logs why).
bool common_lora_adapters_apply(struct orvik_context * ctx, const std::vector<common_lora_adapter_container> & lora_adapters);

// Loads the model, makes the context, applies the control vectors and loads the
// LoRA adapters (attaching them unless lora_init_without_apply), completes the
// sampling settings that depend on them (end-of-generation biases under ignore_eos, the penalty
// windows) and runs the warm-up pass. On any failure the result has neither
// model nor context (everything made so far is freed, the reason is logged).
common_init_result common_init_from_params(common_params & params);

// "system_info: n_threads = ..." with the batch threads, the hardware
// concurrency and the backends' feature list.
std::string common_params_get_system_info(const common_params & params);
