// The small public operations of the inference library: process set-up and
// capability queries, read accessors of models and contexts, the vocabulary
// wrappers, performance reporting and the system-information text.
#include "orvik-context.h"
#include "orvik-impl.h"
#include "orvik-sampling.h"

#include "vexo-backend.h"
#include "vexo-cpu.h"
#include "vexo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

// ---- process set-up and capabilities ------------------------------------------------

void orvik_backend_init(void) {
    vexo_time_init();

    // the first context of the process fills the half-precision conversion table
    struct vexo_init_params params = { 0, nullptr, false };
    // The context is wanted only for the side effect of creating it, so it is requested with size
    // zero and no buffer and is released straight away.
    struct vexo_context *   ctx    = vexo_init(params);
    vexo_free(ctx);
}

void orvik_backend_free(void) {
    vexo_quantize_free();
}

void orvik_numa_init(enum vexo_numa_strategy numa) {
    // The early return comes before the device lookup, so a caller that wants no NUMA handling
    // does not need a registered CPU backend. Any other strategy does: the assertion below stops
    // the process when no CPU device is found.
    if (numa == VEXO_NUMA_STRATEGY_DISABLED) {
        return;
    }
    vexo_backend_dev_t dev = vexo_backend_dev_by_type(VEXO_BACKEND_DEVICE_TYPE_CPU);
    VEXO_ASSERT(dev && "CPU backend is not loaded");
    // The set-up function is reached by name through the registry instead of being called
    // directly. The cast borrows its type from the declaration of vexo_numa_init and nothing
    // compares the two at run time, so the looked-up name and that declaration must change
    // together.
    vexo_backend_reg_t reg = vexo_backend_dev_backend_reg(dev);
    // the CPU registration always answers this name
    auto numa_init_fn = (decltype(vexo_numa_init) *) vexo_backend_reg_get_proc_address(reg, "vexo_backend_cpu_numa_init");
    numa_init_fn(numa);
}

size_t orvik_max_devices(void) {
    // A constant, not a count of the devices present, so it stays the same whichever backends are
    // registered.
    return 16;
}

bool orvik_supports_rpc(void) {
    // The registry is asked on each call, so the answer follows what is registered at that moment.
    return vexo_backend_reg_by_name("RPC") != nullptr;
}

bool orvik_supports_gpu_offload(void) {
    // An RPC registration alone is enough, so a true result does not prove that a local GPU device
    // exists.
    return vexo_backend_dev_by_type(VEXO_BACKEND_DEVICE_TYPE_GPU) != nullptr || orvik_supports_rpc();
}

// ---- accessors --------------------------------------------------------------------------

uint32_t orvik_n_ctx(const struct orvik_context * ctx) {
    return ctx->cparams.n_ctx;
}

const struct orvik_model * orvik_get_model(const struct orvik_context * ctx) {
    // The pointer is borrowed: nothing is copied and the caller gains no ownership of the model.
    return &ctx->model;
}

// Only stores the two settings in the context parameters. No thread is started or stopped here,
// and the values are taken as given, without a range check.
void orvik_set_n_threads(struct orvik_context * ctx, int32_t n_threads, int32_t n_threads_batch) {
    ctx->cparams.n_threads       = n_threads;
    ctx->cparams.n_threads_batch = n_threads_batch;
}

int32_t orvik_n_vocab(const struct orvik_model * model) {
    return model->hparams.n_vocab;
}

// The length the model was trained with, which is separate from the n_ctx of a context. The DRY
// sampler below is also given this value, not the context's own size.
int32_t orvik_n_ctx_train(const struct orvik_model * model) {
    return model->hparams.n_ctx_train;
}

int32_t orvik_n_layer(const struct orvik_model * model) {
    return model->hparams.n_layer;
}

bool orvik_model_has_encoder(const struct orvik_model * model) {
    // The answer depends on the architecture's traits alone; the loaded tensors are not looked at.
    return llm_arch_traits_of(model->arch).has_encoder;
}

bool orvik_model_has_decoder(const struct orvik_model * model) {
    return llm_arch_traits_of(model->arch).has_decoder;
}

orvik_token orvik_model_decoder_start_token(const struct orvik_model * model) {
    // Handed out as stored, without asking orvik_model_has_decoder first.
    return model->hparams.dec_start_token_id;
}

// Returns the full length of the value without its terminator, even when the buffer is too small.
// With the value "hello" and a buffer of 4 bytes the caller gets "hel" and the result 5, so a
// result of buf_size or more means the text was cut. A missing key gives -1, which keeps it apart
// from a present but empty value, whose result is 0.
int32_t orvik_model_meta_val_str(const struct orvik_model * model, const char * key, char * buf, size_t buf_size) {
    const auto it = model->vexf_kv.find(key);
    if (it == model->vexf_kv.end()) {
        // A buffer of size zero must not be written to, not even for the terminator.
        if (buf_size > 0) {
            buf[0] = '\0';
        }
        return -1;
    }
    // The value is passed as an argument and not as the format, so percent signs in the metadata
    // are copied literally. With size zero snprintf writes nothing and still returns the length,
    // which lets a caller measure first.
    return snprintf(buf, buf_size, "%s", it->second.c_str());
}

struct vexo_tensor * orvik_get_model_tensor(struct orvik_model * model, const char * name) {
    // A linear search for the exact name, so a caller that needs a tensor often should keep the
    // pointer. If a name occurred twice, the first entry would win. The tensor stays the property
    // of the model.
    auto it = std::find_if(model->tensors_by_name.begin(), model->tensors_by_name.end(),
                           [name](const std::pair<std::string, vexo_tensor *> & entry) { return entry.first == name; });
    if (it == model->tensors_by_name.end()) {
        return nullptr;
    }
    return it->second;
}

// ---- vocabulary -------------------------------------------------------------------------

orvik_token orvik_token_bos(const struct orvik_model * model) {
    // The special-token getters pass on the vocabulary's answer unchanged, so whatever value it
    // uses for a token it lacks reaches the caller as well.
    return orvik_token_bos_impl(model->vocab);
}

orvik_token orvik_token_eos(const struct orvik_model * model) {
    return orvik_token_eos_impl(model->vocab);
}

orvik_token orvik_token_eot(const struct orvik_model * model) {
    return orvik_token_eot_impl(model->vocab);
}

orvik_token orvik_token_sep(const struct orvik_model * model) {
    return orvik_token_sep_impl(model->vocab);
}

bool orvik_token_is_eog(const struct orvik_model * model, orvik_token token) {
    return orvik_token_is_eog_impl(model->vocab, token);
}

bool orvik_add_bos_token(const struct orvik_model * model) {
    return orvik_add_bos_token_impl(model->vocab);
}

bool orvik_add_eos_token(const struct orvik_model * model) {
    return orvik_add_eos_token_impl(model->vocab);
}

// The function has the same name as its return type. In C++ the function then hides the type's
// plain name, so the enum keyword is required wherever the type is meant.
enum orvik_vocab_type orvik_vocab_type(const struct orvik_model * model) {
    return orvik_vocab_get_type(model->vocab);
}

namespace {

// The silent range test, used directly by the getters that have a neutral answer for a bad id. The
// sign is tested before the cast to an unsigned type. With 100 tokens the ids 0 to 99 pass, while
// -1 and 100 do not.
bool token_in_vocab(const orvik_vocab & vocab, orvik_token token) {
    return token >= 0 && (size_t) token < vocab.id_to_token.size();
}

// Logs and refuses a token id outside the vocabulary.
bool check_token(const char * func, const orvik_vocab & vocab, orvik_token token) {
    if (token_in_vocab(vocab, token)) {
        return true;
    }
    ORVIK_LOG_ERROR("%s: invalid token id %d (the vocabulary has %zu tokens)\n", func, token, vocab.id_to_token.size());
    return false;
}

// Logs and refuses a negative length or count.
bool check_length(const char * func, const char * what, int32_t n) {
    // Zero passes on purpose: an empty text or a buffer without room is a valid request for the
    // functions below.
    if (n >= 0) {
        return true;
    }
    ORVIK_LOG_ERROR("%s: negative %s %d\n", func, what, n);
    return false;
}

// Runs one text call; an exception of the tokenizers (bad text, a damaged
// table) is logged with the call's name and becomes ORVIK_TEXT_ERROR, so
// that none crosses the C interface.
template <typename F> int32_t guarded_text_call(const char * func, F && fn) {
    try {
        // The callable runs to its end before this function returns, which is why the callers'
        // lambdas may capture their parameters by reference.
        return fn();
    } catch (const std::exception & e) {
        ORVIK_LOG_ERROR("%s: %s\n", func, e.what());
        return ORVIK_TEXT_ERROR;
    }
}

} // namespace

// The pointer refers to the string inside the vocabulary, so it must not be freed and is valid
// only while the model and that entry exist. An id outside the vocabulary gives null without a log
// message.
const char * orvik_token_get_text(const struct orvik_model * model, orvik_token token) {
    return token_in_vocab(model->vocab, token) ? model->vocab.id_to_token[token].text.c_str() : nullptr;
}

// An id outside the vocabulary yields 0, which cannot be told apart from a real score of 0.
float orvik_token_get_score(const struct orvik_model * model, orvik_token token) {
    return token_in_vocab(model->vocab, token) ? model->vocab.id_to_token[token].score : 0.0f;
}

// The range test comes first, so the implementation is reached only with ids the vocabulary holds.
enum orvik_token_attr orvik_token_get_attr(const struct orvik_model * model, orvik_token token) {
    return token_in_vocab(model->vocab, token) ? orvik_token_get_attr_impl(model->vocab, token) : ORVIK_TOKEN_ATTR_UNDEFINED;
}

bool orvik_token_is_control(const struct orvik_model * model, orvik_token token) {
    return token_in_vocab(model->vocab, token) && orvik_is_control_token(model->vocab, token);
}

int32_t orvik_tokenize(const struct orvik_model * model, const char * text, int32_t text_len, orvik_token * tokens,
                       int32_t n_tokens_max, bool add_special, bool parse_special) {
    // The name is handed down explicitly because __func__ inside the shared helpers would name the
    // helper and not the public call.
    static const char * func = "orvik_tokenize";
    // The checks short-circuit: when both values are negative, only the text length is logged.
    if (!check_length(func, "text length", text_len) || !check_length(func, "token capacity", n_tokens_max)) {
        return ORVIK_TEXT_ERROR;
    }
    return guarded_text_call(func, [&] {
        return orvik_tokenize_impl(model->vocab, text, text_len, tokens, n_tokens_max, add_special, parse_special);
    });
}

int32_t orvik_token_to_piece(const struct orvik_model * model, orvik_token token, char * buf, int32_t length,
                             int32_t lstrip, bool special) {
    static const char * func = "orvik_token_to_piece";
    // The id is tested before the length, and both before the implementation runs, so a refused
    // call leaves buf untouched.
    if (!check_token(func, model->vocab, token) || !check_length(func, "buffer length", length)) {
        return ORVIK_TEXT_ERROR;
    }
    return guarded_text_call(func, [&] {
        return orvik_token_to_piece_impl(model->vocab, token, buf, length, lstrip, special);
    });
}

int32_t orvik_detokenize(const struct orvik_model * model, const orvik_token * tokens, int32_t n_tokens, char * text,
                         int32_t text_len_max, bool remove_special, bool unparse_special) {
    static const char * func = "orvik_detokenize";
    // The count has to be tested before the loop below: a negative count would skip the loop and
    // reach the implementation unchecked.
    if (!check_length(func, "token count", n_tokens) || !check_length(func, "text capacity", text_len_max)) {
        return ORVIK_TEXT_ERROR;
    }
    // The ids are checked in a pass of their own, before any text is produced. A bad id at the
    // very end of the list therefore fails the call without a partly written buffer.
    for (int32_t i = 0; i < n_tokens; i++) {
        if (!check_token(func, model->vocab, tokens[i])) {
            return ORVIK_TEXT_ERROR;
        }
    }
    return guarded_text_call(func, [&] {
        return orvik_detokenize_impl(model->vocab, tokens, n_tokens, text, text_len_max, remove_special, unparse_special);
    });
}

// ---- samplers that read the vocabulary ------------------------------------------------

struct orvik_sampler * orvik_sampler_init_dry(const struct orvik_model * model, float dry_multiplier, float dry_base,
                                              int32_t dry_allowed_length, int32_t dry_penalty_last_n,
                                              const char ** seq_breakers, size_t num_breakers) {
    // An exception raised while the sampler is being built is logged and turned into a null
    // result, so the caller has to test the pointer before using it.
    try {
        return orvik_sampler_init_dry_impl(model->vocab, model->hparams.n_ctx_train, dry_multiplier, dry_base,
                                           dry_allowed_length, dry_penalty_last_n, seq_breakers, num_breakers);
    } catch (const std::exception & e) {
        ORVIK_LOG_ERROR("%s: %s\n", __func__, e.what());
        return nullptr;
    }
}

struct orvik_sampler * orvik_sampler_init_infill(const struct orvik_model * model) {
    return orvik_sampler_init_infill_impl(model->vocab);
}

struct orvik_sampler * orvik_sampler_init_grammar(const struct orvik_model * model, const char * grammar_str,
                                                  const char * grammar_root) {
    return orvik_sampler_init_grammar_impl(model->vocab, grammar_str, grammar_root);
}

// ---- performance ------------------------------------------------------------------------

struct orvik_perf_context_data orvik_perf_context(const struct orvik_context * ctx) {
    // A null context gives a record of zeros, counts included. The minimum of 1 set further down
    // applies only to a real context.
    struct orvik_perf_context_data data = {};
    if (ctx == nullptr) {
        return data;
    }

    // The context counts in microseconds and the record holds milliseconds: 2500 us become 2.5 ms.
    data.t_start_ms  = 1e-3 * ctx->t_start_us;
    data.t_load_ms   = 1e-3 * ctx->t_load_us;
    data.t_p_eval_ms = 1e-3 * ctx->t_p_eval_us;
    data.t_eval_ms   = 1e-3 * ctx->t_eval_us;
    // at least 1, so that the rates below never divide by zero tokens
    data.n_p_eval = std::max(1, ctx->n_p_eval);
    // std::max needs both arguments to have the same type, so this fails to compile if the counter
    // stops being an int.
    data.n_eval   = std::max(1, ctx->n_eval);

    return data;
}

void orvik_perf_context_print(const struct orvik_context * ctx) {
    static const char * func = "orvik_perf_context_print";

    const auto   data    = orvik_perf_context(ctx);
    // Read once, before the first line is printed, so the time spent logging does not enter the
    // total.
    const double t_end_ms = 1e-3 * vexo_time_us();

    ORVIK_LOG_INFO("%s:        load time = %10.2f ms\n", func, data.t_load_ms);
    // Both rates come from the same pair of numbers. For 100 tokens in 500 ms the line shows 500 /
    // 100 = 5 ms per token and 1000 / 500 * 100 = 200 tokens per second.
    ORVIK_LOG_INFO("%s: prompt eval time = %10.2f ms / %5d tokens (%8.2f ms per token, %8.2f tokens per second)\n",
                   func, data.t_p_eval_ms, data.n_p_eval, data.t_p_eval_ms / data.n_p_eval,
                   1e3 / data.t_p_eval_ms * data.n_p_eval);
    ORVIK_LOG_INFO("%s:        eval time = %10.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n",
                   func, data.t_eval_ms, data.n_eval, data.t_eval_ms / data.n_eval, 1e3 / data.t_eval_ms * data.n_eval);
    // The total is the wall time since t_start_ms and not the sum of the lines above, so idle time
    // between calls is part of it. The token count adds the two adjusted counters, hence an idle
    // context is shown with 1 + 1 = 2.
    ORVIK_LOG_INFO("%s:       total time = %10.2f ms / %5d tokens\n", func, (t_end_ms - data.t_start_ms),
                   (data.n_p_eval + data.n_eval));
}

void orvik_perf_context_reset(struct orvik_context * ctx) {
    // Moving the start to now makes the next printed total cover only the time after the reset.
    // The load time is deliberately not among the cleared fields, so later reports still show it.
    ctx->t_start_us  = vexo_time_us();
    ctx->t_eval_us   = 0;
    ctx->n_eval      = 0;
    ctx->t_p_eval_us = 0;
    ctx->n_p_eval    = 0;
}

// ---- system information ---------------------------------------------------------------

const char * orvik_print_system_info(void) {
    // one process-wide text; each call builds it anew, so repeated calls return the same text
    static std::string s;
    // The returned pointer refers to this shared string, so it must be used or copied before
    // another call rebuilds it, and calls must not overlap between threads.
    s.clear();

    for (size_t i = 0; i < vexo_backend_reg_count(); i++) {
        vexo_backend_reg_t reg = vexo_backend_reg_get(i);
        auto get_features_fn =
            (vexo_backend_get_features_t) vexo_backend_reg_get_proc_address(reg, "vexo_backend_get_features");
        // The feature query is optional for a backend; one without it is left out of the text
        // entirely, name included.
        if (get_features_fn == nullptr) {
            continue;
        }
        s += vexo_backend_reg_name(reg);
        s += " : ";
        // The list carries no length: an entry with a null name marks its end. A backend named CPU
        // with one feature AVX2 of value 1 would add "CPU : AVX2 = 1 | ", with the separator also
        // after the last feature.
        for (vexo_backend_feature * feature = get_features_fn(reg); feature->name != nullptr; feature++) {
            s += feature->name;
            s += " = ";
            s += feature->value;
            s += " | ";
        }
    }

    return s.c_str();
}
