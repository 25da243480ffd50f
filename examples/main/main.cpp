// orvik-cli: text generation from the command line. Loads a model, evaluates
// the prompt (reusing a saved session when it begins the same way) and
// generates token by token; in interactive and conversation mode it hands
// control to the user at a reverse prompt, an end-of-generation token or an
// exhausted budget, and queues what they type.

#include "arg.h"
#include "chat.h"
#include "common.h"
#include "console.h"
#include "log.h"
#include "sampling.h"

#include "orvik.h"
#include "vexo-backend.h"
#include "vexo-cpu.h"

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

namespace {

// These point at main's own variables so that the signal handler and the watcher can reach them.
// g_ctx and g_smpl hold the addresses of the handles, not the handles, so a sampler created after
// the watcher started is still seen.
common_params *   g_params = nullptr;
orvik_context **  g_ctx    = nullptr;
common_sampler ** g_smpl   = nullptr;

// Written by the interrupt handler at any moment, so they must be lock-free.
std::atomic<bool> is_interacting{ false };
// Set when an interrupt cuts a reply short, and cleared once the next formatted user turn has
// queued an end-of-turn token.
std::atomic<bool> need_insert_eot{ false };
static_assert(std::atomic<bool>::is_always_lock_free, "the interrupt flags must be lock-free");

// An interrupt that ends the run only posts this semaphore (sem_post is safe
// in a signal handler); the watcher thread then prints the closing lines,
// drains the logger and ends the process. Printing from the handler itself
// could wait forever on a lock that the interrupted code holds.
sem_t             g_quit_sem;
// Lets the first quitting interrupt post the semaphore and makes later ones do nothing.
std::atomic<bool> g_quit_requested{ false };

// Taken, and never given back, by whichever ends the run first: the watcher
// (so main does not free what it is printing) or main's end of the run (so a
// late interrupt waits for the process to exit).
pthread_mutex_t g_shutdown_lock = PTHREAD_MUTEX_INITIALIZER;

void print_usage(int argc, char ** argv) {
    (void) argc;
    LOG("\nexample usage:\n");
    LOG("\n  text generation:     %s -m your_model.vexf -p \"I believe the meaning of life is\" -n 128\n", argv[0]);
    LOG("\n  chat (conversation): %s -m your_model.vexf -p \"You are a helpful assistant\" -cnv\n", argv[0]);
    LOG("\n");
}

// Tests by opening the file for reading, so a file that exists but cannot be read also counts as
// absent.
bool file_exists(const std::string & path) {
    std::ifstream f(path.c_str());
    return f.good();
}

bool file_is_empty(const std::string & path) {
    std::ifstream f;
    // With exceptions on, a failed open throws std::ios_base::failure instead of passing for a
    // size. The caller asks file_exists first. Opening at the end (ate) makes tellg the file's
    // size.
    f.exceptions(std::ifstream::failbit | std::ifstream::badbit);
    f.open(path.c_str(), std::ios::in | std::ios::binary | std::ios::ate);
    return f.tellg() == 0;
}

// Formats a new message against the history, then appends it; the history
// never holds the message while it is formatted.
std::string chat_add_and_format(const orvik_model * model, std::vector<common_chat_msg> & chat_msgs,
                                const std::string & role, const std::string & content) {
    // The last argument of the formatter is true for a user message alone, the kind the model is
    // to answer. Callers queue the returned text for system and user messages; for an assistant
    // message they drop it, since the reply's tokens came from the model and just the history
    // entry is wanted.
    const common_chat_msg new_msg{ role, content };
    const std::string formatted =
        common_chat_format_single(model, g_params->chat_template, chat_msgs, new_msg, role == "user");
    chat_msgs.push_back(new_msg);
    LOG_DBG("formatted: '%s'\n", formatted.c_str());
    return formatted;
}

void sigint_handler(int signo) {
    if (signo != SIGINT) {
        return;
    }
    // The first interrupt during interactive generation just asks the main loop to hand over
    // control. An interrupt while is_interacting is still set, such as at the input prompt, or
    // outside interactive mode, falls through to the quit request.
    if (!is_interacting.load() && g_params->interactive) {
        is_interacting.store(true);
        need_insert_eot.store(true);
        return;
    }
    if (!g_quit_requested.exchange(true)) {
        sem_post(&g_quit_sem);
    }
}

[[noreturn]] void quit_on_interrupt() {
    while (sem_wait(&g_quit_sem) != 0) {
        // interrupted by a signal: wait again
    }
    // If main has already begun its own ending, this blocks until the process exits, and nothing
    // below is printed.
    pthread_mutex_lock(&g_shutdown_lock);
    console::cleanup();
    LOG("\n");
    common_perf_print(*g_ctx, *g_smpl);
    LOG("Interrupted by user\n");
    common_log_pause(common_log_main());
    // _exit skips atexit handlers and destructors, which is why the console was restored by hand
    // above. Main may be in the middle of a computation, so its objects are left for the system to
    // reclaim. 130 is the shell convention 128 + 2 for SIGINT.
    _exit(130);
}

// Starts the watcher with every signal blocked on it, so interrupts keep
// reaching the main thread.
void start_interrupt_watcher() {
    // The semaphore must exist before the thread waits on it and before the signal handler can
    // post it, so main calls this before it installs the handler.
    sem_init(&g_quit_sem, 0, 0);
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits the signal mask of its creator, so the mask is filled before the
    // thread is made and put back afterwards. A signal that arrives in between stays pending and
    // is delivered when the old mask returns.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    // Detached because nothing joins it: the thread either ends the process itself or disappears
    // with it.
    std::thread(quit_on_interrupt).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// What a run makes once the libraries are up. Whichever way main returns,
// everything made so far is freed in the order of a normal end (sampler,
// context, model, the library state, the pools), under the shutdown lock so
// that an interrupt being handled never sees a freed handle.
struct run_objects {
    orvik_model *     model            = nullptr;
    orvik_context *   ctx              = nullptr;
    common_sampler *  smpl             = nullptr;
    vexo_threadpool * threadpool       = nullptr;
    vexo_threadpool * threadpool_batch = nullptr;
    // Looked up from the CPU backend at run time, so it stays null, and no pool is freed, when
    // main returns before the lookup.
    void (*threadpool_free)(vexo_threadpool *) = nullptr;
    // Used by the main thread alone, so it needs no atomic type.
    bool locked = false;

    run_objects() = default;
    run_objects(const run_objects &) = delete;
    run_objects & operator=(const run_objects &) = delete;

    // May be called repeatedly: main locks before its final save, and free_all asks again. The
    // flag prevents a second lock of a mutex this thread already holds, which could hang. There is
    // no unlock anywhere.
    void lock() {
        if (!locked) {
            pthread_mutex_lock(&g_shutdown_lock);
            locked = true;
        }
    }

    // The order follows who uses whom: the context goes before the model it was made from, and the
    // thread pools go after the context they were attached to. The handles are set to null, so
    // none is left pointing at freed memory.
    void free_all() {
        lock();
        common_sampler_free(smpl);
        smpl = nullptr;
        orvik_free(ctx);
        ctx = nullptr;
        orvik_free_model(model);
        model = nullptr;
        orvik_backend_free();
        if (threadpool_free != nullptr) {
            threadpool_free(threadpool);
            threadpool_free(threadpool_batch);
        }
        threadpool       = nullptr;
        threadpool_batch = nullptr;
    }

    ~run_objects() {
        // A set flag means that main reached its normal end and called free_all itself. On an
        // early return the flag is clear and everything made so far is freed here.
        if (!locked) {
            free_all();
        }
    }
};

void save_session(orvik_context * ctx, const std::string & path, const std::vector<orvik_token> & tokens) {
    // A failed save costs just the cache, so it is logged as a warning and the run goes on.
    if (!orvik_state_save_file(ctx, path.c_str(), tokens.data(), tokens.size())) {
        LOG_WRN("%s: failed to save session file '%s'\n", __func__, path.c_str());
    }
}

void log_tokens(const orvik_context * ctx, const std::vector<orvik_token> & tokens) {
    for (const orvik_token id : tokens) {
        LOG_INF("%6d -> '%s'\n", id, common_token_to_piece(ctx, id).c_str());
    }
}

} // namespace

int main(int argc, char ** argv) {
    common_params params;
    // Set before anything can read it: the chat formatter and the signal handler both go through
    // this pointer.
    g_params = &params;
    if (!common_params_parse(argc, argv, params, ORVIK_EXAMPLE_MAIN, print_usage)) {
        return 1;
    }

    common_init();

    auto & sparams = params.sampling;

    console::init(params.simple_io, params.use_color);
    // Restores the terminal on every return from main, early errors included. The interrupt path
    // ends with _exit, which skips this, and so cleans up by itself.
    atexit([]() { console::cleanup(); });

    // These options belong to other tools: refused, which is a failure.
    if (params.logits_all) {
        LOG_ERR("************\n");
        LOG_ERR("%s: please use the 'perplexity' tool for perplexity calculations\n", __func__);
        LOG_ERR("************\n\n");
        return 1;
    }
    if (params.embedding) {
        LOG_ERR("************\n");
        LOG_ERR("%s: please use the 'embedding' tool for embedding calculations\n", __func__);
        LOG_ERR("************\n\n");
        return 1;
    }

    // A value of 0 is let through unchanged. The minimum of 8 keeps the later limit of n_ctx - 4
    // tokens positive: a context of 8 leaves room for 4.
    if (params.n_ctx != 0 && params.n_ctx < 8) {
        LOG_WRN("%s: warning: minimum context size is 8, using minimum size.\n", __func__);
        params.n_ctx = 8;
    }
    if (params.rope_freq_base != 0.0) {
        LOG_WRN("%s: warning: changing RoPE frequency base to %g.\n", __func__, params.rope_freq_base);
    }
    if (params.rope_freq_scale != 0.0) {
        LOG_WRN("%s: warning: scaling RoPE frequency by %g.\n", __func__, params.rope_freq_scale);
    }

    LOG_INF("%s: orvik backend init\n", __func__);
    orvik_backend_init();
    orvik_numa_init(params.numa);

    // Made after the library is initialised, because its destructor also shuts the library down;
    // the returns above this point must not do that.
    run_objects                  run;
    // The references write straight into run, so a handle is owned by the cleanup from the moment
    // it is assigned.
    orvik_model *&               model = run.model;
    orvik_context *&             ctx   = run.ctx;
    common_sampler *&            smpl  = run.smpl;
    std::vector<common_chat_msg> chat_msgs;
    g_ctx  = &ctx;
    g_smpl = &smpl;

    LOG_INF("%s: load the model and apply lora adapter, if any\n", __func__);
    common_init_result orvik_init = common_init_from_params(params);
    model = orvik_init.model;
    ctx   = orvik_init.context;
    if (model == nullptr) {
        LOG_ERR("%s: error: unable to load model\n", __func__);
        return 1;
    }

    LOG_INF("%s: orvik threadpool init, n_threads = %d\n", __func__, (int) params.cpuparams.n_threads);

    vexo_backend_dev_t cpu_dev = vexo_backend_dev_by_type(VEXO_BACKEND_DEVICE_TYPE_CPU);
    vexo_backend_reg_t reg     = vexo_backend_dev_backend_reg(cpu_dev);
    // The pool functions are fetched by name from the CPU backend's registry. The lookup yields an
    // untyped address, so decltype supplies the signature of the declared function, and the string
    // must name that same function.
    auto * vexo_threadpool_new_fn =
        (decltype(vexo_threadpool_new) *) vexo_backend_reg_get_proc_address(reg, "vexo_threadpool_new");
    auto * vexo_threadpool_free_fn =
        (decltype(vexo_threadpool_free) *) vexo_backend_reg_get_proc_address(reg, "vexo_threadpool_free");
    // Stored before any pool is made, so that a failure to create the second pool still frees the
    // first.
    run.threadpool_free = vexo_threadpool_free_fn;

    vexo_threadpool_params tpp_batch = vexo_threadpool_params_from_cpu_params(params.cpuparams_batch);
    vexo_threadpool_params tpp       = vexo_threadpool_params_from_cpu_params(params.cpuparams);

    set_process_priority(params.cpuparams.priority);

    vexo_threadpool *& threadpool_batch = run.threadpool_batch;
    // With equal settings one pool does both jobs: threadpool_batch stays null and is attached as
    // null below. A second pool is made just when batch and generation settings differ.
    if (!vexo_threadpool_params_match(&tpp, &tpp_batch)) {
        threadpool_batch = vexo_threadpool_new_fn(&tpp_batch);
        if (threadpool_batch == nullptr) {
            LOG_ERR("%s: batch threadpool create failed : n_threads %d\n", __func__, tpp_batch.n_threads);
            return 1;
        }
        // the generation pool waits while a batch is computed
        tpp.paused = true;
    }

    vexo_threadpool *& threadpool = run.threadpool;
    threadpool                    = vexo_threadpool_new_fn(&tpp);
    if (threadpool == nullptr) {
        LOG_ERR("%s: threadpool create failed : n_threads %d\n", __func__, tpp.n_threads);
        return 1;
    }

    orvik_attach_threadpool(ctx, threadpool, threadpool_batch);

    const int n_ctx_train = orvik_n_ctx_train(model);
    const int n_ctx       = orvik_n_ctx(ctx);

    // Exceeding the training length is just reported; the run continues with the size asked for.
    if (n_ctx > n_ctx_train) {
        LOG_WRN("%s: model was trained on only %d context tokens (%d specified)\n", __func__, n_ctx_train, n_ctx);
    }

    if (params.conversation) {
        if (params.enable_chat_template) {
            LOG_INF("%s: chat template example:\n%s\n", __func__,
                    common_chat_format_example(model, params.chat_template).c_str());
        } else {
            LOG_INF("%s: in-suffix/prefix is specified, chat template will be disabled\n", __func__);
        }
    }

    LOG_INF("\n");
    LOG_INF("%s\n", common_params_get_system_info(params).c_str());
    LOG_INF("\n");

    // A copy, because a context shift empties it to switch off all later saving while params keeps
    // the path as given.
    std::string              path_session = params.path_prompt_cache;
    std::vector<orvik_token> session_tokens;

    if (!path_session.empty()) {
        LOG_INF("%s: attempting to load saved session from '%s'\n", __func__, path_session.c_str());
        if (!file_exists(path_session)) {
            LOG_INF("%s: session file does not exist, will create.\n", __func__);
        } else if (file_is_empty(path_session)) {
            LOG_INF("%s: The session file is empty. A new session will be initialized.\n", __func__);
        } else {
            // Loading fills this buffer with the tokens the saved state was built from. It is
            // given a whole context's room first, then cut to the number actually read, so that
            // its size can be compared with the prompt.
            session_tokens.resize(n_ctx);
            size_t n_token_count_out = 0;
            if (!orvik_state_load_file(ctx, path_session.c_str(), session_tokens.data(), session_tokens.capacity(),
                                       &n_token_count_out)) {
                LOG_ERR("%s: failed to load session file '%s'\n", __func__, path_session.c_str());
                return 1;
            }
            session_tokens.resize(n_token_count_out);
            LOG_INF("%s: loaded a session with prompt size of %d tokens\n", __func__, (int) session_tokens.size());
        }
    }

    const bool add_bos = orvik_add_bos_token(model);
    // A prompt that ends with such a token would tell the model that the text is over before it
    // generates anything. Models with an encoder are exempt, since their prompt goes to the
    // encoder and generation begins from a separate start token.
    if (!orvik_model_has_encoder(model) && orvik_add_eos_token(model)) {
        LOG_ERR("%s: error: this model's vocabulary adds an end-of-sequence token to every text, which generation "
                "does not support\n",
                __func__);
        return 1;
    }

    LOG_DBG("n_ctx: %d, add_bos: %d\n", n_ctx, add_bos);

    std::vector<orvik_token> embd_inp;

    {
        // In conversation mode with a template, the prompt given on the command line becomes the
        // system message and enters the chat history. In the other cases it is used as plain text.
        const std::string prompt = params.conversation && params.enable_chat_template && !params.prompt.empty()
                                       ? chat_add_and_format(model, chat_msgs, "system", params.prompt)
                                       : params.prompt;
        // The saved tokens stand in for the prompt just when no prompt was given, the user is not
        // set to go first and a session was loaded. The comparison below then matches in full.
        if (params.interactive_first || !params.prompt.empty() || session_tokens.empty()) {
            LOG_DBG("tokenize the prompt\n");
            embd_inp = common_tokenize(ctx, prompt, true, true);
        } else {
            LOG_DBG("use session tokens\n");
            embd_inp = session_tokens;
        }

        LOG_DBG("prompt: \"%s\"\n", prompt.c_str());
        LOG_DBG("tokens: %s\n", string_from(ctx, embd_inp).c_str());
    }

    // Sampling needs the logits of at least one evaluated token, so an empty prompt is replaced by
    // the beginning-of-sequence token where the vocabulary adds one, and is an error otherwise.
    // Later calls to common_sampler_last rely on this: by the time the input is used up, the
    // history holds a token.
    if (embd_inp.empty()) {
        if (add_bos) {
            embd_inp.push_back(orvik_token_bos(model));
            LOG_WRN("embd_inp was considered empty and bos was added: %s\n", string_from(ctx, embd_inp).c_str());
        } else {
            LOG_ERR("input is empty\n");
            return -1;
        }
    }

    // The same margin of four positions is applied to each pass in the main loop. With n_ctx =
    // 512, a prompt of 508 tokens is accepted and one of 509 is refused.
    if ((int) embd_inp.size() > n_ctx - 4) {
        LOG_ERR("%s: prompt is too long (%d tokens, max %d)\n", __func__, (int) embd_inp.size(), n_ctx - 4);
        return 1;
    }

    // how much of the prompt the session already holds
    size_t n_matching_session_tokens = 0;
    if (!session_tokens.empty()) {
        // Counts the common prefix and stops at the first difference. A session of 1, 5, 9, 7
        // against a prompt of 1, 5, 8 gives 2, so positions from 2 on are removed from the cache
        // below and the third token is evaluated anew.
        for (orvik_token id : session_tokens) {
            if (n_matching_session_tokens >= embd_inp.size() || id != embd_inp[n_matching_session_tokens]) {
                break;
            }
            n_matching_session_tokens++;
        }
        if (params.prompt.empty() && n_matching_session_tokens == embd_inp.size()) {
            LOG_INF("%s: using full prompt from session file\n", __func__);
        } else if (n_matching_session_tokens >= embd_inp.size()) {
            LOG_INF("%s: session file has exact match for prompt!\n", __func__);
        } else if (n_matching_session_tokens < (embd_inp.size() / 2)) {
            LOG_WRN("%s: session file has low similarity to prompt (%zu / %zu tokens); will mostly be reevaluated\n",
                    __func__, n_matching_session_tokens, embd_inp.size());
        } else {
            LOG_INF("%s: session file matches %zu / %zu tokens of prompt\n", __func__, n_matching_session_tokens,
                    embd_inp.size());
        }

        // the cells past the match hold another text
        orvik_kv_cache_seq_rm(ctx, -1, n_matching_session_tokens, -1);
    }

    LOG_DBG("recalculate the cached logits (check): embd_inp.size() %zu, n_matching_session_tokens %zu, "
            "embd_inp.size() %zu, session_tokens.size() %zu\n",
            embd_inp.size(), n_matching_session_tokens, embd_inp.size(), session_tokens.size());

    // The first sample needs the logits of the last prompt token, which the
    // session does not hold: that token is evaluated again.
    if (!embd_inp.empty() && n_matching_session_tokens == embd_inp.size() &&
        session_tokens.size() > embd_inp.size()) {
        LOG_DBG("recalculate the cached logits (do): session_tokens.resize( %zu )\n", embd_inp.size() - 1);
        // Shortening the session by one makes the reuse step in the main loop run out just before
        // the last prompt token. With a prompt of 10 and a session of 14 tokens, 9 are reused and
        // the tenth goes through orvik_decode.
        session_tokens.resize(embd_inp.size() - 1);
    }

    // A negative or too large n_keep means the whole prompt. Otherwise the count refers to the
    // user's text, so the added beginning-of-sequence token is counted on top: 5 becomes 6 in a
    // prompt of 20 tokens.
    if (params.n_keep < 0 || params.n_keep > (int) embd_inp.size()) {
        params.n_keep = (int) embd_inp.size();
    } else {
        params.n_keep += add_bos;
    }

    // The order of these two tests matters: conversation mode turns on interactive_first, and that
    // in turn switches on interactive.
    if (params.conversation) {
        params.interactive_first = true;
    }
    if (params.interactive_first) {
        params.interactive = true;
    }

    if (params.verbose_prompt) {
        LOG_INF("%s: prompt: '%s'\n", __func__, params.prompt.c_str());
        LOG_INF("%s: number of tokens in prompt = %zu\n", __func__, embd_inp.size());
        log_tokens(ctx, embd_inp);
        if (params.n_keep > add_bos) {
            LOG_INF("%s: static prompt based on n_keep: '", __func__);
            for (int i = 0; i < params.n_keep; i++) {
                LOG_CNT("%s", common_token_to_piece(ctx, embd_inp[i]).c_str());
            }
            LOG_CNT("'\n");
        }
        LOG_INF("\n");
    }

    start_interrupt_watcher();
    {
        struct sigaction sigint_action;
        sigint_action.sa_handler = sigint_handler;
        sigemptyset(&sigint_action.sa_mask);
        // SA_RESTART is not set, so a system call that is blocked when the signal arrives may
        // return early with EINTR rather than resume.
        sigint_action.sa_flags = 0;
        sigaction(SIGINT, &sigint_action, nullptr);
    }

    if (params.interactive) {
        LOG_INF("%s: interactive mode on.\n", __func__);
        for (const auto & antiprompt : params.antiprompt) {
            LOG_INF("Reverse prompt: '%s'\n", antiprompt.c_str());
            if (params.verbose_prompt) {
                log_tokens(ctx, common_tokenize(ctx, antiprompt, false, true));
            }
        }
        if (params.input_prefix_bos) {
            LOG_INF("Input prefix with BOS\n");
        }
        if (!params.input_prefix.empty()) {
            LOG_INF("Input prefix: '%s'\n", params.input_prefix.c_str());
            if (params.verbose_prompt) {
                log_tokens(ctx, common_tokenize(ctx, params.input_prefix, true, true));
            }
        }
        if (!params.input_suffix.empty()) {
            LOG_INF("Input suffix: '%s'\n", params.input_suffix.c_str());
            if (params.verbose_prompt) {
                log_tokens(ctx, common_tokenize(ctx, params.input_suffix, false, true));
            }
        }
    }

    // The interrupt watcher is already running here, so until this assignment it may find a null
    // sampler, which common_perf_print accepts.
    smpl = common_sampler_init(model, sparams);
    if (smpl == nullptr) {
        LOG_ERR("%s: failed to initialize sampling subsystem\n", __func__);
        return 1;
    }

    LOG_INF("sampler seed: %u\n", common_sampler_get_seed(smpl));
    LOG_INF("sampler params: \n%s\n", sparams.print().c_str());
    LOG_INF("sampler chain: %s\n", common_sampler_print(smpl).c_str());
    LOG_INF("generate: n_ctx = %d, n_batch = %d, n_predict = %d, n_keep = %d\n", n_ctx, params.n_batch,
            params.n_predict, params.n_keep);

    // group attention (self-extend): a window of ga_w positions is squeezed by ga_n
    int ga_i = 0;

    const int ga_n = params.grp_attn_n;
    const int ga_w = params.grp_attn_w;

    if (ga_n != 1) {
        if (ga_n <= 0) {
            LOG_ERR("%s: error: grp_attn_n must be positive (%d given)\n", __func__, ga_n);
            return 1;
        }
        // The window is squeezed to ga_w / ga_n positions in integer arithmetic, so a remainder
        // would make the shifts in the main loop disagree with the divided positions.
        if (ga_w % ga_n != 0) {
            LOG_ERR("%s: error: grp_attn_w (%d) must be a multiple of grp_attn_n (%d)\n", __func__, ga_w, ga_n);
            return 1;
        }
        LOG_INF("self-extend: n_ctx_train = %d, grp_attn_n = %d, grp_attn_w = %d\n", n_ctx_train, ga_n, ga_w);
    }
    LOG_INF("\n");

    if (params.interactive) {
        const char * control_message;
        if (params.multiline_input) {
            control_message = " - To return control to the AI, end your input with '\\'.\n"
                              " - To return control without starting a new line, end your input with '/'.\n";
        } else {
            control_message = " - Press Return to return control to the AI.\n"
                              " - To return control without starting a new line, end your input with '/'.\n"
                              " - If you want to submit another line, end your input with '\\'.\n";
        }
        LOG_INF("== Running in interactive mode. ==\n");
        LOG_INF(" - Press Ctrl+C to interject at any time.\n");
        LOG_INF("%s\n", control_message);

        // When the user goes first, the flag is set from the start, yet the prompt is still
        // evaluated before any input is read, because the reading step waits for n_past > 0.
        is_interacting = params.interactive_first;
    }

    bool is_antiprompt        = false;
    bool input_echo           = true;
    bool display              = true;
    // Nothing is written before the first sample if the loaded session already covered the whole
    // prompt.
    bool need_to_save_session = !path_session.empty() && n_matching_session_tokens < embd_inp.size();

    // n_past counts the positions in use in the context, n_consumed indexes embd_inp, and
    // n_session_consumed indexes session_tokens. Each advances at its own moment, so they must not
    // be exchanged for one another.
    int n_past             = 0;
    // A negative n_predict starts below zero and is counted down further, away from 0, so it sets
    // no token limit. The value -2 has one more effect: the run stops when the context is full.
    int n_remain           = params.n_predict;
    int n_consumed         = 0;
    int n_session_consumed = 0;

    std::ostringstream assistant_ss; // the model's current reply in conversation mode

    console::set_display(console::prompt);
    // When the prompt is not to be shown, output stays off until the pending input is used up and
    // display is turned on again.
    display = params.display_prompt;

    std::vector<orvik_token> embd;

    std::vector<std::vector<orvik_token>> antiprompt_ids;
    antiprompt_ids.reserve(params.antiprompt.size());
    for (const std::string & antiprompt : params.antiprompt) {
        // Tokenised once, ahead of the loop, because the single-token comparison runs for each
        // generated token.
        antiprompt_ids.emplace_back(common_tokenize(ctx, antiprompt, false, true));
    }

    if (orvik_model_has_encoder(model)) {
        // The encoder takes the entire prompt in one call. The decoder then begins from a single
        // start token, so embd_inp is replaced and the main loop treats that token as the prompt.
        if (orvik_encode(ctx, orvik_batch_get_one(embd_inp.data(), (int32_t) embd_inp.size())) != 0) {
            LOG_ERR("%s : failed to eval\n", __func__);
            return 1;
        }
        orvik_token decoder_start_token_id = orvik_model_decoder_start_token(model);
        if (decoder_start_token_id == -1) {
            decoder_start_token_id = orvik_token_bos(model);
        }
        embd_inp.clear();
        embd_inp.push_back(decoder_start_token_id);
    }

    // Each pass evaluates the tokens left in embd by the previous one, then refills embd with a
    // sampled token or pending input, prints it and looks for a reason to stop or to ask the user.
    // The first pass has nothing to evaluate. A token sampled in the last pass is therefore
    // printed but not evaluated. Interactive runs leave through a break.
    while ((n_remain != 0 && !is_antiprompt) || params.interactive) {
        // whether this pass sampled a token (rather than forwarding input)
        bool sampled = false;

        // evaluate what this pass holds
        if (!embd.empty()) {
            // Input that cannot fit even in an empty context is cut.
            const int max_embd_size = n_ctx - 4;
            if ((int) embd.size() > max_embd_size) {
                const int skipped_tokens = (int) embd.size() - max_embd_size;
                embd.resize(max_embd_size);

                console::set_display(console::error);
                LOG_WRN("<<input too long: skipped %d token%s>>", skipped_tokens, skipped_tokens != 1 ? "s" : "");
                console::set_display(console::reset);
            }

            if (ga_n == 1) {
                // Context shift: keep the first n_keep tokens and drop half of
                // the rest, moving the later positions back over the gap.
                if (n_past + (int) embd.size() >= n_ctx) {
                    if (!params.ctx_shift) {
                        LOG_DBG("\n\n%s: context full and context shift is disabled => stopping\n", __func__);
                        break;
                    }
                    if (params.n_predict == -2) {
                        LOG_DBG("\n\n%s: context full and n_predict == -%d => stopping\n", __func__, 2);
                        break;
                    }

                    // With n_ctx = 512, n_keep = 12, n_past = 511 and one token waiting, n_left is
                    // 499 and n_discard 249. Positions 12 to 260 are removed, 261 to 510 move down
                    // to 12 to 261, and n_past becomes 262. The removal must come first, or the
                    // moved cells would share positions with the discarded ones.
                    const int n_left    = n_past - params.n_keep;
                    const int n_discard = n_left / 2;

                    LOG_DBG("context full, swapping: n_past = %d, n_left = %d, n_ctx = %d, n_keep = %d, "
                            "n_discard = %d\n",
                            n_past, n_left, n_ctx, params.n_keep, n_discard);

                    orvik_kv_cache_seq_rm(ctx, 0, params.n_keep, params.n_keep + n_discard);
                    orvik_kv_cache_seq_add(ctx, 0, params.n_keep + n_discard, n_past, -n_discard);

                    n_past -= n_discard;

                    LOG_DBG("after swap: n_past = %d\n", n_past);
                    LOG_DBG("embd: %s\n", string_from(ctx, embd).c_str());
                    LOG_DBG("clear session path\n");
                    // the cache no longer matches the token history
                    path_session.clear();
                }
            } else {
                // Self-extend: positions in each filled window are divided by ga_n.
                while (n_past >= ga_i + ga_w) {
                    // With ga_n = 4 and ga_w = 512, the second window starts at ga_i = 128 when
                    // n_past is 640: ib = 1, bd = 384, dd = -768. Positions 128 to 639 move up to
                    // 512 to 1023, and division by 4 gives 128 to 255, directly behind the first
                    // squeezed window.
                    const int ib = (ga_n * ga_i) / ga_w;
                    const int bd = (ga_w / ga_n) * (ga_n - 1);
                    const int dd = (ga_w / ga_n) - ib * bd - ga_w;

                    LOG_DBG("\n");
                    LOG_DBG("shift: [%6d, %6d] + %6d -> [%6d, %6d]\n", ga_i, n_past, ib * bd, ga_i + ib * bd,
                            n_past + ib * bd);
                    LOG_DBG("div:   [%6d, %6d] / %6d -> [%6d, %6d]\n", ga_i + ib * bd, ga_i + ib * bd + ga_w, ga_n,
                            (ga_i + ib * bd) / ga_n, (ga_i + ib * bd + ga_w) / ga_n);
                    LOG_DBG("shift: [%6d, %6d] + %6d -> [%6d, %6d]\n", ga_i + ib * bd + ga_w, n_past + ib * bd, dd,
                            ga_i + ib * bd + ga_w + dd, n_past + ib * bd + dd);

                    // The order of the three calls is fixed: the shift aligns the window so that
                    // division lands behind the part already squeezed, and the last one brings any
                    // tokens beyond the window down to follow it. Each range is given in the
                    // positions the earlier calls produced.
                    orvik_kv_cache_seq_add(ctx, 0, ga_i, n_past, ib * bd);
                    orvik_kv_cache_seq_div(ctx, 0, ga_i + ib * bd, ga_i + ib * bd + ga_w, ga_n);
                    orvik_kv_cache_seq_add(ctx, 0, ga_i + ib * bd + ga_w, n_past + ib * bd, dd);

                    // Each squeezed window frees bd positions. In the example of 4 and 512, n_past
                    // falls from 640 to 256 and ga_i rises from 128 to 256, so the loop ends until
                    // another window has filled.
                    n_past -= bd;
                    ga_i += ga_w / ga_n;

                    LOG_DBG("\nn_past_old = %d, n_past = %d, ga_i = %d\n\n", n_past + bd, n_past, ga_i);
                }
            }

            // tokens whose cells the loaded session already holds are not evaluated again
            if (n_session_consumed < (int) session_tokens.size()) {
                size_t i = 0;
                for (; i < embd.size(); i++) {
                    // On the first difference the rest of the saved tokens is dropped, so that the
                    // list describes the cache again. With 1, 5, 8 waiting and 1, 5, 9 saved, two
                    // tokens are skipped, n_past grows by 2, the session is cut to two tokens and
                    // just 8 is evaluated.
                    if (embd[i] != session_tokens[n_session_consumed]) {
                        session_tokens.resize(n_session_consumed);
                        break;
                    }
                    n_past++;
                    n_session_consumed++;
                    if (n_session_consumed >= (int) session_tokens.size()) {
                        // The current token matched as well, so it has to be counted among those
                        // erased below.
                        ++i;
                        break;
                    }
                }
                if (i > 0) {
                    embd.erase(embd.begin(), embd.begin() + i);
                }
            }

            // A pass may hold more tokens than one decode call is given, so they go in slices of
            // n_batch. n_past advances after each successful slice; a failure returns from main
            // and leaves the cleanup to run.
            for (int i = 0; i < (int) embd.size(); i += params.n_batch) {
                int n_eval = (int) embd.size() - i;
                if (n_eval > params.n_batch) {
                    n_eval = params.n_batch;
                }

                LOG_DBG("eval: %s\n", string_from(ctx, embd).c_str());

                if (orvik_decode(ctx, orvik_batch_get_one(&embd[i], n_eval)) != 0) {
                    LOG_ERR("%s : failed to eval\n", __func__);
                    return 1;
                }

                n_past += n_eval;

                LOG_DBG("n_past = %d\n", n_past);
                if (params.n_print > 0 && n_past % params.n_print == 0) {
                    LOG_DBG("\n\033[31mTokens consumed so far = %d / %d \033[0m\n", n_past, n_ctx);
                }
            }

            if (!embd.empty() && !path_session.empty()) {
                // Records what has just been evaluated, so that a later save pairs the cache with
                // its tokens. Setting n_session_consumed to the new size keeps the reuse step
                // above from taking these tokens for saved ones in the next pass.
                session_tokens.insert(session_tokens.end(), embd.begin(), embd.end());
                n_session_consumed = (int) session_tokens.size();
            }
        }

        embd.clear();

        // Sampling waits until the input is used up and the user is not about to type. If
        // is_interacting is set with nothing pending, neither branch adds a token, and the pass
        // goes on to read input.
        if ((int) embd_inp.size() <= n_consumed && !is_interacting) {
            // the file holds the prompt's evaluated state, written once before the first sample
            if (!path_session.empty() && need_to_save_session && !params.prompt_cache_ro) {
                need_to_save_session = false;
                save_session(ctx, path_session, session_tokens);
                LOG_DBG("saved session to %s\n", path_session.c_str());
            }

            // Index -1 takes the logits of the last output, the end of what was evaluated. The
            // token is accepted at once, so that the stop checks below find it as the newest in
            // the history.
            const orvik_token id = common_sampler_sample(smpl, ctx, -1, false);
            common_sampler_accept(smpl, id, /* accept_grammar= */ true);

            embd.push_back(id);
            sampled = true;

            // Echo was turned off if the user has just typed; generated text must be shown again.
            input_echo = true;
            --n_remain;

            LOG_DBG("n_remain: %d\n", n_remain);
        } else {
            // forward pending input, at most one batch per pass
            LOG_DBG("embd_inp.size(): %d, n_consumed: %d\n", (int) embd_inp.size(), n_consumed);
            while ((int) embd_inp.size() > n_consumed) {
                embd.push_back(embd_inp[n_consumed]);
                // the sampler's history sees the input, the grammar does not
                common_sampler_accept(smpl, embd_inp[n_consumed], /* accept_grammar= */ false);
                ++n_consumed;
                // Leaving early keeps the rest for the following passes. The checks below are
                // skipped until n_consumed reaches the end of embd_inp.
                if ((int) embd.size() >= params.n_batch) {
                    break;
                }
            }
        }

        if (input_echo && display) {
            for (const orvik_token id : embd) {
                const std::string token_str = common_token_to_piece(ctx, id, params.special);
                LOG("%s", token_str.c_str());
            }
        }

        // the prompt colour ends once the pending input is used up
        if (input_echo && (int) embd_inp.size() == n_consumed) {
            console::set_display(console::reset);
            display = true;
        }

        if ((int) embd_inp.size() <= n_consumed) {
            // Reverse prompts at the end of the output. Outside interactive
            // mode only generated text is searched: a prompt that itself ends
            // with a reverse prompt must still be evaluated and continued.
            if (!params.antiprompt.empty() && (sampled || params.interactive)) {
                const int         n_prev      = 32;
                const std::string last_output = common_sampler_prev_str(smpl, ctx, n_prev);

                // Cleared before each search, so a reverse prompt found in an earlier turn does
                // not count for this one.
                is_antiprompt = false;
                // A reverse prompt may be followed by a little more text when
                // not interactive (a space and a newline, say).
                for (const std::string & antiprompt : params.antiprompt) {
                    const size_t extra_padding = params.interactive ? 0 : 2;
                    // Restricts the match to the end of the output. For a text of 100 bytes and a
                    // reverse prompt of 5, the search starts at 95 in interactive mode, and at 93
                    // otherwise, which allows up to two bytes after it. The comparison comes first
                    // because subtracting from a shorter text would wrap the unsigned length.
                    const size_t search_start_pos = last_output.length() > antiprompt.length() + extra_padding
                                                        ? last_output.length() - antiprompt.length() - extra_padding
                                                        : 0;
                    if (last_output.find(antiprompt, search_start_pos) != std::string::npos) {
                        if (params.interactive) {
                            is_interacting = true;
                        }
                        is_antiprompt = true;
                        break;
                    }
                }

                // a reverse prompt that is one token is also found by its id
                const orvik_token last_token = common_sampler_last(smpl);
                for (const std::vector<orvik_token> & ids : antiprompt_ids) {
                    if (ids.size() == 1 && last_token == ids[0]) {
                        if (params.interactive) {
                            is_interacting = true;
                        }
                        is_antiprompt = true;
                        break;
                    }
                }

                if (is_antiprompt) {
                    LOG_DBG("found antiprompt: %s\n", last_output.c_str());
                }
            }

            if (orvik_token_is_eog(model, common_sampler_last(smpl))) {
                LOG_DBG("found an EOG token\n");

                if (params.interactive) {
                    if (!params.antiprompt.empty()) {
                        // the first reverse prompt stands before the user's text
                        const std::vector<orvik_token> first_antiprompt =
                            common_tokenize(ctx, params.antiprompt.front(), false, true);
                        // Queued rather than printed: it is evaluated in the next pass ahead of
                        // the user's tokens, so the model sees the turn begin the way the reverse
                        // prompt would have begun it.
                        embd_inp.insert(embd_inp.end(), first_antiprompt.begin(), first_antiprompt.end());
                        is_antiprompt = true;
                    }

                    if (params.enable_chat_template) {
                        // Just the history entry is needed, so the formatted text is dropped. The
                        // stream does not yet contain the ending token, because the append further
                        // down runs after this step.
                        chat_add_and_format(model, chat_msgs, "assistant", assistant_ss.str());
                    }
                    is_interacting = true;
                    LOG("\n");
                }
            }

            if (params.conversation) {
                const orvik_token id = common_sampler_last(smpl);
                assistant_ss << common_token_to_piece(ctx, id, false);
            }

            // The n_past test holds back the first question until the prompt has been evaluated,
            // even when the user is to go first.
            if (n_past > 0 && is_interacting) {
                LOG_DBG("waiting for user input\n");

                if (params.conversation) {
                    LOG("\n> ");
                }

                if (params.input_prefix_bos) {
                    LOG_DBG("adding input prefix BOS token\n");
                    embd_inp.push_back(orvik_token_bos(model));
                }

                std::string buffer;
                if (!params.input_prefix.empty() && !params.conversation) {
                    LOG_DBG("appending input prefix: '%s'\n", params.input_prefix.c_str());
                    LOG("%s", params.input_prefix.c_str());
                }

                console::set_display(console::user_input);
                std::string line;
                bool        another_line = true;
                do {
                    // readline reports whether another line follows, so a multi-line entry is
                    // gathered into buffer before any of it is tokenised.
                    another_line = console::readline(line, params.multiline_input);
                    buffer += line;
                } while (another_line);
                console::set_display(console::reset);

                // Nothing more can be typed: the session ends as a finished run
                // would, instead of generating on without anyone to answer.
                if (buffer.empty() && console::end_of_input()) {
                    LOG_DBG("end of input\n");
                    // Leaves the main loop rather than main, so the final session save, the
                    // timings and the ordered release still take place.
                    break;
                }

                // Return on its own leaves a single newline, which counts as empty: no text is
                // queued, and the model carries on from where it stood.
                if (buffer.length() > 1) {
                    if (!params.input_suffix.empty() && !params.conversation) {
                        LOG_DBG("appending input suffix: '%s'\n", params.input_suffix.c_str());
                        LOG("%s", params.input_suffix.c_str());
                    }

                    LOG_DBG("buffer: '%s'\n", buffer.c_str());

                    if (params.escape) {
                        // Done before the chat template is applied, so just what the user typed is
                        // unescaped, not the text the template puts around it.
                        string_process_escapes(buffer);
                    }

                    const bool        format_chat = params.conversation && params.enable_chat_template;
                    const std::string user_inp =
                        format_chat ? chat_add_and_format(model, chat_msgs, "user", buffer) : buffer;
                    // The three parts are tokenised separately, which lets the budget below count
                    // the middle one without the prefix and suffix.
                    const std::vector<orvik_token> line_pfx = common_tokenize(ctx, params.input_prefix, false, true);
                    const std::vector<orvik_token> line_inp = common_tokenize(ctx, user_inp, false, format_chat);
                    const std::vector<orvik_token> line_sfx = common_tokenize(ctx, params.input_suffix, false, true);

                    LOG_DBG("input tokens: %s\n", string_from(ctx, line_inp).c_str());

                    // an interrupted reply is closed before the next user turn
                    if (need_insert_eot && format_chat) {
                        orvik_token eot = orvik_token_eot(model);
                        // Comes before the prefix and the new text so that it closes the old
                        // reply. A vocabulary without an end-of-turn token uses its
                        // end-of-sequence token.
                        embd_inp.push_back(eot == ORVIK_TOKEN_NULL ? orvik_token_eos(model) : eot);
                        need_insert_eot = false;
                    }

                    embd_inp.insert(embd_inp.end(), line_pfx.begin(), line_pfx.end());
                    embd_inp.insert(embd_inp.end(), line_inp.begin(), line_inp.end());
                    embd_inp.insert(embd_inp.end(), line_sfx.begin(), line_sfx.end());

                    // Empties the stream, so the next assistant entry in the history does not
                    // repeat the previous reply.
                    assistant_ss.str("");
                    // The user's text, including what the template adds, is charged to the same
                    // budget as generated tokens; the prefix, the suffix and the closing token are
                    // not.
                    n_remain -= (int) line_inp.size();
                    LOG_DBG("n_remain: %d\n", n_remain);
                } else {
                    LOG_DBG("empty line, passing control back\n");
                }

                // typed text is not echoed again when it is evaluated
                input_echo = false;
                display    = true;
            }

            if (n_past > 0) {
                if (is_interacting) {
                    // The grammar and the chain begin afresh for the new reply, while the token
                    // history survives for the reverse-prompt search. This has to happen before
                    // the flag is cleared below, as the flag is what says that a turn has changed
                    // hands.
                    common_sampler_reset(smpl);
                }
                is_interacting = false;
            }
        }

        // Outside interactive mode nobody can continue the text, so the run ends here, before the
        // ending token is evaluated. In interactive mode the same token has already handed control
        // over above.
        if (!embd.empty() && orvik_token_is_eog(model, embd.back()) && !params.interactive) {
            LOG(" [end of text]\n");
            break;
        }

        // an interactive budget hands control back and starts over
        if (params.interactive && n_remain <= 0 && params.n_predict >= 0) {
            n_remain       = params.n_predict;
            is_interacting = true;
        }
    }

    // Taken before the final save and the timings, so that an interrupt from here on cannot end
    // the process in the middle of writing the session file.
    run.lock();

    // An earlier context shift has emptied path_session, in which case nothing is written.
    // Otherwise session_tokens holds the evaluated tokens, so a last sampled token that was not
    // evaluated is absent from the file, as it is from the cache.
    if (!path_session.empty() && params.prompt_cache_all && !params.prompt_cache_ro) {
        LOG("\n%s: saving final output to session file '%s'\n", __func__, path_session.c_str());
        save_session(ctx, path_session, session_tokens);
    }

    LOG("\n\n");
    common_perf_print(ctx, smpl);

    // Called explicitly because the lock is already held, and the destructor of run does nothing
    // once it is.
    run.free_all();

    return 0;
}
