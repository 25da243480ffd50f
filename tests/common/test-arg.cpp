// The option table and parser: command lines and the fields they set, the
// environment and its precedence, every error with the record restored, the
// usage layout, the sampler-order readers, and the options that end the
// process (version, usage) or touch process-wide state (DRY breakers, log).
#include "arg.h"
#include "log.h"
#include "sampling.h"

#include "common/log-output.h"
#include "support/death-test.h"
#include "support/temp-files.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// Drives the option parser in-process and judges it by two results, the success flag and the
// captured standard error text. Table-driven tests hand a fresh settings record and a list of
// arguments to parse, which uses the main program's table, or to parse_for, which builds another
// tool's table, and then check fields or messages. Environment variables are set by guards that
// must outlive the parse. The log threshold and the DRY breaker defaults belong to the process, so
// tests either reset them or run the case in a child process that reports through its exit code.
struct parse_result {
    bool        ok;
    std::string err; // what the parser wrote to stderr
};

// The arguments are taken by value because argv needs writable char pointers. They point into args
// and prog, which both outlive the call, and args must not grow once the pointers are taken. The
// program name fills argv[0], so { "-c", "5" } arrives as a count of 3.
parse_result parse(common_params & params, std::vector<std::string> args) {
    std::string          prog = "orvik";
    std::vector<char *>  argv = { prog.data() };
    for (std::string & a : args) {
        argv.push_back(a.data());
    }
    // The flag is declared outside the lambda because stderr_of returns only the captured text.
    // The parser's result has to leave through this captured reference.
    bool              ok  = false;
    const std::string err = stderr_of(
        [&] { ok = common_params_parse((int) argv.size(), argv.data(), params, ORVIK_EXAMPLE_MAIN); });
    return { ok, err };
}

// Sets a variable for the scope of one test.
struct scoped_env {
    std::string name;
    // The third argument of setenv makes it overwrite, so the test's value applies even when the
    // variable was already set in the shell that started the tests.
    scoped_env(const char * name, const char * value) : name(name) { setenv(name, value, 1); }
    // The variable is removed, not put back to an earlier value. A guard must therefore live
    // across each parse that should see the variable, and two guards for the same name must not
    // overlap, as the first one destroyed would end both.
    ~scoped_env() { unsetenv(name.c_str()); }
};

// The usage block of the row named name in this program's table.
std::string block_of(const std::string & name, common_params params = common_params()) {
    // The table is built from this function's own copy of params, so the caller's record stays as
    // it was. Passing a changed record shows its values as the defaults in the help, which the
    // error tests and the default tests use.
    common_params_context ctx = common_params_parser_init(params, ORVIK_EXAMPLE_MAIN);
    for (const common_arg & opt : ctx.options) {
        for (const char * a : opt.args) {
            // Any spelling of a row finds it, so "-c" and "--ctx-size" give the same block.
            if (name == a) {
                return opt.to_string();
            }
        }
    }
    // A name that is not in the table gives this marker instead of a crash, so the failing
    // comparison prints which row was looked for.
    return "<no row " + name + ">";
}

// The help text of the row named name, before wrapping.
std::string help_of(const std::string & name) {
    common_params         params;
    common_params_context ctx = common_params_parser_init(params, ORVIK_EXAMPLE_MAIN);
    for (const common_arg & opt : ctx.options) {
        // Only the first spelling is compared here, unlike in block_of. A caller has to pass the
        // name that the row lists first.
        if (name == opt.args[0]) {
            return opt.help;
        }
    }
    // The marker cannot equal a real help text, so a missing row shows up as an ordinary mismatch.
    return "<no row " + name + ">";
}

// One command line with a predicate on the record it should leave. The predicate is a
// std::function rather than a function pointer because some cases capture a value, such as the
// hardware thread count.
struct field_case {
    std::vector<std::string>                     args;
    std::function<bool(const common_params & p)> check;
};

// Each case starts from a default record, so a predicate may also rely on fields that its options
// leave alone. Values that belong together, such as a flag and the chat template setting it
// switches off, are checked in one predicate because the effect on the second field is the point
// of the case.
TEST(CommonArg, CommandLinesSetTheirFields) {
    // Thread counts of zero or below are expected to become this number, so "-t 0" and "-t -4" end
    // up equal. Leaving the option out is a different path, which takes the physical cores and has
    // its own test.
    const unsigned hw = std::thread::hardware_concurrency();
    // Numbers are expected to be read as a decimal prefix with leading blanks skipped: "8x" gives
    // 8, " 7" gives 7, and "0x10" gives 0 because reading stops at the x. Seeds wrap to 32 bits,
    // so "-1" becomes 4294967295 and "4294967296" becomes 0.
    const std::vector<field_case> cases = {
        { { "--ctx_size", "2048" }, [](const common_params & p) { return p.n_ctx == 2048; } },
        { { "-c", "8x" }, [](const common_params & p) { return p.n_ctx == 8; } },
        { { "-c", "0x10" }, [](const common_params & p) { return p.n_ctx == 0; } },
        { { "-c", " 7" }, [](const common_params & p) { return p.n_ctx == 7; } },
        { { "-n", "+5", "-b", "16", "-ub", "8", "--keep", "-1" },
          [](const common_params & p) { return p.n_predict == 5 && p.n_batch == 16 && p.n_ubatch == 8 && p.n_keep == -1; } },
        { { "-p", "-x" }, [](const common_params & p) { return p.prompt == "-x"; } },
        { { "-t", "0" }, [hw](const common_params & p) { return p.cpuparams.n_threads == (int) hw; } },
        { { "-t", "-4" }, [hw](const common_params & p) { return p.cpuparams.n_threads == (int) hw; } },
        // without -tb the batch setting becomes a copy of the generation setting
        { { "-t", "3", "-Cb", "f", "--prio-batch", "2" },
          [](const common_params & p) {
              // The batch thread count was never given, so the whole batch record is replaced by
              // the generation one. The count becomes 3, while the mask f (CPUs 0 to 3) and
              // priority 2 given for the batch are lost, hence the clear bit 0 and the normal
              // priority.
              return p.cpuparams_batch.n_threads == 3 && !p.cpuparams_batch.cpumask[0] &&
                     p.cpuparams_batch.priority == VEXO_SCHED_PRIO_NORMAL;
          } },
        { { "-tb", "2", "-Cb", "0x3", "--poll-batch", "7" },
          [](const common_params & p) {
              // With -tb present the batch record stands on its own and keeps its settings. Mask
              // 0x3 is binary 11, so CPUs 0 and 1 are set and CPU 2 is clear.
              return p.cpuparams_batch.n_threads == 2 && p.cpuparams_batch.cpumask[0] && p.cpuparams_batch.cpumask[1] &&
                     !p.cpuparams_batch.cpumask[2] && p.cpuparams_batch.mask_valid && p.cpuparams_batch.poll == 7;
          } },
        { { "-C", "3", "-Cr", "8-9" },
          [](const common_params & p) {
              // A mask and a range add up in one CPU set: 3 sets CPUs 0 and 1, then 8-9 adds 8 and
              // 9, both ends included. The next two cases cover the range edges: "4-" runs on to
              // the last CPU, 511, and the reversed "5-3" is accepted without setting CPU 4.
              return p.cpuparams.mask_valid && p.cpuparams.cpumask[0] && p.cpuparams.cpumask[1] &&
                     !p.cpuparams.cpumask[2] && p.cpuparams.cpumask[8] && p.cpuparams.cpumask[9] && !p.cpuparams.cpumask[10];
          } },
        { { "-Cr", "4-" }, [](const common_params & p) { return !p.cpuparams.cpumask[3] && p.cpuparams.cpumask[511]; } },
        { { "-Cr", "5-3" }, [](const common_params & p) { return p.cpuparams.mask_valid && !p.cpuparams.cpumask[4]; } },
        { { "--prio", "3", "--cpu-strict", "-1", "--poll", "250" },
          [](const common_params & p) {
              // The strict flag is read as a number and anything but 0 counts as on, so -1
              // switches it on. The poll level is stored as given, with 250 neither refused nor
              // clamped.
              return p.cpuparams.priority == VEXO_SCHED_PRIO_REALTIME && p.cpuparams.strict_cpu && p.cpuparams.poll == 250;
          } },
        { { "--no-display-prompt", "-co", "--verbose-prompt", "--no-context-shift", "-fa", "--no-perf" },
          [](const common_params & p) {
              // One --no-perf has to reach two fields, the one of the run and the one in the
              // sampling settings. Checking only one of them would miss a lost copy.
              return !p.display_prompt && p.use_color && p.verbose_prompt && !p.ctx_shift && p.flash_attn && p.no_perf &&
                     p.sampling.no_perf;
          } },
        // escapes are processed at the end, the last of -e / --no-escape decides
        { { "-p", "a\\tb", "-r", "x\\n", "-r", "x\\n", "--in-suffix", "\\t" },
          [](const common_params & p) {
              // The doubled backslash in the source puts a backslash and a t on the command line,
              // which the parser turns into a tab. Equal reverse prompts are both kept, not
              // merged, and giving an input suffix switches the chat template off.
              return p.prompt == "a\tb" && p.antiprompt == std::vector<std::string>{ "x\n", "x\n" } &&
                     p.input_suffix == "\t" && !p.enable_chat_template;
          } },
        { { "-p", "a\\tb", "--no-escape" }, [](const common_params & p) { return p.prompt == "a\\tb"; } },
        { { "--no-escape", "-e", "-p", "\\n" }, [](const common_params & p) { return p.prompt == "\n"; } },
        { { "-cnv" },
          [](const common_params & p) { return p.conversation && !p.interactive && !p.interactive_first && p.enable_chat_template; } },
        { { "--in-prefix", "" }, [](const common_params & p) { return p.input_prefix.empty() && !p.enable_chat_template; } },
        { { "--in-prefix-bos", "-sp", "-i", "-if", "-mli" },
          [](const common_params & p) {
              // The prefix-BOS option also turns the chat template off, as --in-prefix does even
              // with an empty text. What counts is that the option was used, not what it holds.
              return p.input_prefix_bos && !p.enable_chat_template && p.special && p.interactive && p.interactive_first &&
                     p.multiline_input;
          } },
        { { "--prompt-cache", "s.bin", "--prompt-cache-all", "--prompt-cache-ro", "-cnv", "-ptc", "4" },
          [](const common_params & p) {
              // Asking for the whole session to be cached is accepted together with -cnv here,
              // because -cnv does not set the interactive flag. With -i or -if the same option is
              // an error, which the error table covers.
              return p.path_prompt_cache == "s.bin" && p.prompt_cache_all && p.prompt_cache_ro && p.n_print == 4;
          } },
        { { "--no-warmup", "--ignore-eos", "--top-k", "5", "--top-p", "0.5", "--min-p", "0.2", "--typical", "0.3" },
          [](const common_params & p) {
              return !p.warmup && p.sampling.ignore_eos && p.sampling.top_k == 5 && p.sampling.top_p == 0.5f &&
                     p.sampling.min_p == 0.2f && p.sampling.typ_p == 0.3f;
          } },
        { { "--samplers", "top_k;temp;top-p" },
          [](const common_params & p) {
              // The list keeps the order of the command line and takes alternative spellings such
              // as "temp" and "top-p". The case after this one shows that empty, unknown and
              // differently cased names are dropped without an error, so "top_k;;bogus;Top_P"
              // leaves top_k alone.
              return p.sampling.samplers == std::vector<common_sampler_type>{ COMMON_SAMPLER_TYPE_TOP_K,
                                                                              COMMON_SAMPLER_TYPE_TEMPERATURE,
                                                                              COMMON_SAMPLER_TYPE_TOP_P };
          } },
        { { "--samplers", "top_k;;bogus;Top_P" },
          [](const common_params & p) { return p.sampling.samplers == std::vector<common_sampler_type>{ COMMON_SAMPLER_TYPE_TOP_K }; } },
        { { "--samplers", "" }, [](const common_params & p) { return p.sampling.samplers.empty(); } },
        { { "--sampling-seq", "kt", "--samplers", "dry" },
          [](const common_params & p) { return p.sampling.samplers == std::vector<common_sampler_type>{ COMMON_SAMPLER_TYPE_DRY }; } },
        { { "-s", "-1" }, [](const common_params & p) { return p.sampling.seed == 4294967295u; } },
        { { "-s", "4294967296" }, [](const common_params & p) { return p.sampling.seed == 0; } },
        { { "-s", "42abc" }, [](const common_params & p) { return p.sampling.seed == 42; } },
        { { "--temp", "-0.5" }, [](const common_params & p) { return p.sampling.temp == 0.0f; } },
        { { "--temp", "0.7x" }, [](const common_params & p) { return p.sampling.temp == 0.7f; } },
        { { "--repeat-last-n", "128" },
          [](const common_params & p) { return p.sampling.penalty_last_n == 128 && p.sampling.n_prev == 128; } },
        { { "--repeat-last-n", "16" },
          [](const common_params & p) { return p.sampling.penalty_last_n == 16 && p.sampling.n_prev == 64; } },
        { { "--repeat-last-n", "-1", "--dry-penalty-last-n", "-1" },
          [](const common_params & p) { return p.sampling.penalty_last_n == -1 && p.sampling.n_prev == 64; } },
        { { "--dry-base", "0.5" }, [](const common_params & p) { return p.sampling.dry_base == 1.75f; } },
        { { "--dry-base", "nan" }, [](const common_params & p) { return p.sampling.dry_base == 1.75f; } },
        { { "--dry-base", "1" }, [](const common_params & p) { return p.sampling.dry_base == 1.0f; } },
        { { "--mirostat", "2", "--mirostat-lr", "0.2", "--mirostat-ent", "3", "--dynatemp-range", "0.5", "--dynatemp-exp", "2" },
          [](const common_params & p) {
              // The option names differ from the fields they fill: the learning rate goes to
              // mirostat_eta and the entropy to mirostat_tau. Distinct numbers, 0.2 and 3, would
              // reveal a swap.
              return p.sampling.mirostat == 2 && p.sampling.mirostat_eta == 0.2f && p.sampling.mirostat_tau == 3.0f &&
                     p.sampling.dynatemp_range == 0.5f && p.sampling.dynatemp_exponent == 2.0f;
          } },
        { { "-l", "15043+1", "-l", "15043-1", "-l", "15043 + 2", "-l", "7-inf", "-l", "9+1x" },
          [](const common_params & p) {
              // Each -l appends an entry, so the three biases for token 15043 stay separate and in
              // order. Blanks around the sign are allowed, "7-inf" gives minus infinity, and
              // "9+1x" reads as 1 because text after the number is ignored.
              const auto & b = p.sampling.logit_bias;
              return b.size() == 5 && b[0].token == 15043 && b[0].bias == 1.0f && b[1].bias == -1.0f &&
                     b[2].bias == 2.0f && b[3].token == 7 && std::isinf(b[3].bias) && b[3].bias < 0 &&
                     b[4].token == 9 && b[4].bias == 1.0f;
          } },
        { { "--lora", "a.vexf", "--lora-scaled", "b.vexf", "0.5x", "--control-vector", "c", "--control-vector-scaled",
            "d", "-2", "--control-vector-layer-range", "0", "0" },
          [](const common_params & p) {
              // The plain options store a scale of 1.0, while the -scaled ones take two values
              // from the line, a file name and a number. "0.5x" is read as 0.5, and a strength may
              // be negative. The layer range takes two values as well, here 0 and 0.
              return p.lora_adapters.size() == 2 && p.lora_adapters[0].path == "a.vexf" && p.lora_adapters[0].scale == 1.0f &&
                     p.lora_adapters[1].path == "b.vexf" && p.lora_adapters[1].scale == 0.5f &&
                     p.control_vectors.size() == 2 && p.control_vectors[0].strength == 1.0f &&
                     p.control_vectors[1].fname == "d" && p.control_vectors[1].strength == -2.0f &&
                     p.control_vector_layer_start == 0 && p.control_vector_layer_end == 0;
          } },
        { { "--override-kv", "tokenizer.vexo.add_bos_token=bool:false", "--override-kv", "n=int:12abc" },
          [](const common_params & p) {
              // Two overrides give three entries, because a last one with an empty key is appended
              // as the end mark. The next case shows that no end mark is added when there are no
              // overrides: the list then stays empty. "12abc" is read as 12.
              return p.kv_overrides.size() == 3 && p.kv_overrides[0].tag == ORVIK_KV_OVERRIDE_TYPE_BOOL &&
                     !p.kv_overrides[0].val_bool && p.kv_overrides[1].val_i64 == 12 && p.kv_overrides[2].key[0] == 0;
          } },
        { {}, [](const common_params & p) { return p.kv_overrides.empty() && p.model == "models/7B/vexo-model-f16.vexf"; } },
        { { "-m", "x.vexf", "--check-tensors", "-hft", "tok" },
          [](const common_params & p) { return p.model == "x.vexf" && p.check_tensors && p.hf_token == "tok"; } },
        { { "--chat-template", "chatml", "--simple-io" },
          [](const common_params & p) { return p.chat_template == "chatml" && p.simple_io; } },
        { { "--chat-template", "<|im_start|>{{x}}" },
          [](const common_params & p) { return p.chat_template == "<|im_start|>{{x}}"; } },
        // RoPE and YaRN; the scale rows write one field, the last one wins
        { { "--rope-scaling", "yarn" }, [](const common_params & p) { return p.rope_scaling_type == ORVIK_ROPE_SCALING_TYPE_YARN; } },
        { { "--rope-scaling", "none" }, [](const common_params & p) { return p.rope_scaling_type == ORVIK_ROPE_SCALING_TYPE_NONE; } },
        { { "--rope-scaling", "linear" }, [](const common_params & p) { return p.rope_scaling_type == ORVIK_ROPE_SCALING_TYPE_LINEAR; } },
        { { "--rope-scale", "4" }, [](const common_params & p) { return p.rope_freq_scale == 0.25f; } },
        { { "--rope-scale", "3" }, [](const common_params & p) { return p.rope_freq_scale == 1.0f / 3.0f; } },
        { { "--rope-scale", "4", "--rope-freq-scale", "0.5" }, [](const common_params & p) { return p.rope_freq_scale == 0.5f; } },
        { { "--rope-freq-scale", "0.5", "--rope-scale", "8" }, [](const common_params & p) { return p.rope_freq_scale == 0.125f; } },
        { { "--rope-freq-base", "10000.5", "--yarn-orig-ctx", "4096", "--yarn-ext-factor", "0.25abc", "--yarn-attn-factor",
            " 2", "--yarn-beta-slow", "-3", "--yarn-beta-fast", "16" },
          [](const common_params & p) {
              // Trailing text after a number and blanks before it are ignored for floating values
              // too: "0.25abc" gives 0.25 and " 2" gives 2.
              return p.rope_freq_base == 10000.5f && p.yarn_orig_ctx == 4096 && p.yarn_ext_factor == 0.25f &&
                     p.yarn_attn_factor == 2.0f && p.yarn_beta_slow == -3.0f && p.yarn_beta_fast == 16.0f;
          } },
        // no range checks: whatever the number, it is stored
        { { "-gan", "4", "-gaw", "3000", "-dt", "-1", "-np", "0" },
          [](const common_params & p) { return p.grp_attn_n == 4 && p.grp_attn_w == 3000 && p.defrag_thold == -1.0f && p.n_parallel == 0; } },
        { { "-dkvc", "-nkvo" }, [](const common_params & p) { return p.dump_kv_cache && p.no_kv_offload; } },
        { { "-ctk", "q8_0", "--cache-type-v", "iq4_nl" },
          [](const common_params & p) { return p.cache_type_k == VEXO_TYPE_Q8_0 && p.cache_type_v == VEXO_TYPE_IQ4_NL; } },
        { {}, [](const common_params & p) {
              // No arguments at all pins the defaults of the fields that the cases around this one
              // change. If a default moves, this case fails, and the cases that expect a change
              // from it keep their meaning.
              return p.cache_type_k == VEXO_TYPE_F16 && p.cache_type_v == VEXO_TYPE_F16 && !p.no_kv_offload && p.use_mmap &&
                     !p.use_mlock && p.numa == VEXO_NUMA_STRATEGY_DISABLED && p.devices.empty() && p.n_gpu_layers == -1 &&
                     p.split_mode == ORVIK_SPLIT_MODE_LAYER && p.sampling.grammar.empty() &&
                     p.rope_scaling_type == ORVIK_ROPE_SCALING_TYPE_UNSPECIFIED;
          } },
        // memory, NUMA and devices
        { { "--mlock", "--no-mmap" }, [](const common_params & p) { return p.use_mlock && !p.use_mmap; } },
        { { "--numa", "" }, [](const common_params & p) { return p.numa == VEXO_NUMA_STRATEGY_DISTRIBUTE; } },
        { { "--numa", "distribute" }, [](const common_params & p) { return p.numa == VEXO_NUMA_STRATEGY_DISTRIBUTE; } },
        { { "--numa", "isolate" }, [](const common_params & p) { return p.numa == VEXO_NUMA_STRATEGY_ISOLATE; } },
        { { "--numa", "numactl" }, [](const common_params & p) { return p.numa == VEXO_NUMA_STRATEGY_NUMACTL; } },
        { { "-dev", "none" }, [](const common_params & p) { return p.devices == std::vector<vexo_backend_dev_t>{ nullptr }; } },
        { { "--device", "none", "-dev", "none" },
          [](const common_params & p) { return p.devices == std::vector<vexo_backend_dev_t>{ nullptr }; } },
        { { "-ngl", "99" }, [](const common_params & p) { return p.n_gpu_layers == 99; } },
        { { "--n-gpu-layers", "-5" }, [](const common_params & p) { return p.n_gpu_layers == -5; } },
        { { "-sm", "row" }, [](const common_params & p) { return p.split_mode == ORVIK_SPLIT_MODE_ROW; } },
        { { "--split-mode", "none" }, [](const common_params & p) { return p.split_mode == ORVIK_SPLIT_MODE_NONE; } },
        { { "-sm", "none", "-sm", "layer" }, [](const common_params & p) { return p.split_mode == ORVIK_SPLIT_MODE_LAYER; } },
        // grammar text: the last --grammar wins
        { { "--grammar", "root ::= \"a\"", "--grammar", "root ::= [b]" },
          [](const common_params & p) { return p.sampling.grammar == "root ::= [b]"; } },
        { { "--grammar", "" }, [](const common_params & p) { return p.sampling.grammar.empty(); } },
    };
    // The record is created inside the loop because the options write into it. A shared one would
    // carry the lists and flags of one case into the next.
    for (const field_case & c : cases) {
        common_params     params;
        const parse_result r = parse(params, c.args);
        std::string        joined;
        for (const std::string & a : c.args) {
            joined += "[" + a + "] ";
        }
        // Expectations that do not stop the test let the remaining cases run after a failure. The
        // joined arguments in the message identify the case, since the table has no names.
        EXPECT_TRUE(r.ok) << joined << r.err;
        EXPECT_TRUE(c.check(params)) << joined;
    }
}

// With no thread option the count starts at -1, and the parser has to replace it with the number
// of physical cores. The two batch records have no count of their own either and must end up equal
// to the generation one. It relies on ORVIK_ARG_THREADS not being set around the tests.
TEST(CommonArg, NoThreadOptionTakesThePhysicalCores) {
    common_params params;
    ASSERT_TRUE(parse(params, {}).ok);
    EXPECT_EQ(params.cpuparams.n_threads, cpu_get_num_physical_cores());
    EXPECT_EQ(params.cpuparams_batch.n_threads, params.cpuparams.n_threads);
    EXPECT_EQ(params.speculative.cpuparams_batch.n_threads, params.cpuparams.n_threads);
}

// Pins how -f and -bf build the prompt. A text file is appended to what is there and one line
// break is then taken off the end of the whole prompt, while a binary file replaces the prompt and
// keeps each byte.
TEST(CommonArg, PromptFiles) {
    // The file objects stay in scope for the whole test because the command lines refer to them by
    // path only.
    test_support::temp_file b("B\n");
    test_support::temp_file crlf("x\r\n");
    test_support::temp_file two("y\n\n");
    test_support::temp_file empty("");
    test_support::temp_file esc("\\n");
    struct file_case {
        std::vector<std::string> args;
        std::string              prompt;
    };
    // Trace of the first case: "A" plus "B\n" is "AB\n", and dropping one line break gives "AB".
    // The empty file shows that the line break is taken from the joined prompt, not from the file:
    // "A\n" plus nothing becomes "A". Only one goes, so "y\n\n" keeps one, and a carriage return
    // stays.
    const std::vector<file_case> cases = {
        { { "-p", "A", "-f", b.path() }, "AB" },
        { { "-f", b.path(), "-p", "A" }, "A" },
        { { "-f", crlf.path() }, "x\r" },
        { { "-f", two.path() }, "y\n" },
        { { "-p", "A\n", "--no-escape", "-f", empty.path() }, "A" },
        { { "-f", b.path(), "-f", b.path() }, "BB" },
        { { "-f", esc.path() }, "\n" },
        { { "-f", esc.path(), "--no-escape" }, "\\n" },
        { { "-p", "A", "-bf", b.path() }, "B\n" },
    };
    for (const file_case & c : cases) {
        common_params      params;
        const parse_result r = parse(params, c.args);
        // A failed parse stops the test here, as the prompt of a refused line says nothing about
        // how files are read.
        ASSERT_TRUE(r.ok) << r.err;
        EXPECT_EQ(params.prompt, c.prompt) << c.args[1];
    }
    common_params params;
    // An empty binary file is not an error. The prompt is empty, the path is still recorded, and
    // the only output is the line with the byte count, which the exact comparison below confirms.
    parse_result  r = parse(params, { "-bf", empty.path() });
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(params.prompt, "");
    EXPECT_EQ(params.prompt_file, empty.path());
    EXPECT_EQ(r.err, "Read 0 bytes from binary file " + empty.path() + "\n");
}

// Environment variables are applied before the command line, so an option given there overwrites
// what a variable stored. Each block sets its variable through a guard in its own scope, which
// removes it before the next block runs.
TEST(CommonArg, EnvironmentComesFirstAndTheCommandLineWins) {
    {
        scoped_env    env("ORVIK_ARG_CTX_SIZE", "2048");
        common_params params;
        parse_result  r = parse(params, {});
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(params.n_ctx, 2048);
        // The second parse reuses the record, whose context size is already 2048, so the 1024
        // below can come only from the option. The whole error text is compared, which shows that
        // the warning comes once and names the option as it was typed.
        r = parse(params, { "-c", "1024" });
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(params.n_ctx, 1024);
        EXPECT_EQ(r.err, "warn: ORVIK_ARG_CTX_SIZE environment variable is set, but will be overwritten by command "
                         "line argument -c\n");
    }
    {
        scoped_env    env("ORVIK_ARG_THREADS", "8");
        common_params params;
        ASSERT_TRUE(parse(params, {}).ok);
        // The variable counts as a thread setting, so the fallback to the physical cores does not
        // replace the 8.
        EXPECT_EQ(params.cpuparams.n_threads, 8);
    }
    // a flag variable fires on "1" and "true" only; the warning comes even when it did not fire
    for (const char * value : { "1", "true", "yes", "TRUE", "0", "" }) {
        // The guard is created once per turn, so each value is removed before the next is set. The
        // empty string is a case of its own: the variable exists but has no text, and it must not
        // fire the flag.
        scoped_env    env("ORVIK_ARG_NO_CONTEXT_SHIFT", value);
        common_params params;
        ASSERT_TRUE(parse(params, {}).ok);
        const bool fires = std::string(value) == "1" || std::string(value) == "true";
        EXPECT_EQ(params.ctx_shift, !fires) << value;
        // The flag is now also given on the command line. The warning depends on the variable
        // being present, not on its value, so it is expected for "0" and for the empty value as
        // well.
        parse_result r = parse(params, { "--no-context-shift" });
        EXPECT_NE(r.err.find("warn: ORVIK_ARG_NO_CONTEXT_SHIFT"), std::string::npos) << value;
    }
    {
        scoped_env    env("HF_TOKEN", "from-env");
        common_params params;
        ASSERT_TRUE(parse(params, {}).ok);
        EXPECT_EQ(params.hf_token, "from-env");
        ASSERT_TRUE(parse(params, { "-hft", "cli" }).ok);
        EXPECT_EQ(params.hf_token, "cli");
    }
}

// Without an explicit model path, the path is derived from the repository or the URL and lies in
// the cache folder. The guard points that folder at a temporary one and has to stay alive for the
// calls to fs_get_cache_file below, so that expected and actual paths use the same folder.
TEST(CommonArg, ModelPathFromRepositoryOrUrl) {
    test_support::temp_dir cache;
    scoped_env             env("ORVIK_CACHE", cache.path().c_str());
    common_params          params;
    ASSERT_TRUE(parse(params, { "-hfr", "a/b", "-hff", "c/d.vexf" }).ok);
    // Repository and file are joined into one flat file name with the slashes turned into
    // underscores: "a/b" and "c/d.vexf" give "a_b_c_d.vexf". Files of the same name from two
    // repositories therefore get different paths.
    EXPECT_EQ(params.model, fs_get_cache_file("a_b_c_d.vexf"));

    common_params by_url;
    ASSERT_TRUE(parse(by_url, { "-mu", "x/y/m.vexf?dl=1#top" }).ok);
    // The file name is the last path segment once the fragment and the query are cut off, so
    // "x/y/m.vexf?dl=1#top" gives "m.vexf".
    EXPECT_EQ(by_url.model, fs_get_cache_file("m.vexf"));

    // a name that is not a file in the cache folder is refused
    for (const char * url : { "https://h/x/..", "https://h/x/.", "https://h/x/", "https://h/x/..?dl=1", "https://h/.#a" }) {
        // After the query and fragment are removed, these addresses end in "..", "." or nothing.
        // None of them names a file, and ".." would point at the folder above the cache.
        common_params bad;
        const parse_result r = parse(bad, { "-mu", url });
        EXPECT_FALSE(r.ok) << url;
        EXPECT_NE(r.err.find("the model URL does not end in a file name"), std::string::npos) << url << r.err;
    }

    common_params with_model;
    // With a repository and a model path but no file name, the path is kept as given and also
    // serves as the name of the file in the repository. That is why --hf-repo alone is an error
    // while this line is accepted.
    ASSERT_TRUE(parse(with_model, { "-hfr", "a/b", "-m", "local.vexf" }).ok);
    EXPECT_EQ(with_model.model, "local.vexf");
    EXPECT_EQ(with_model.hf_file, "local.vexf");
}

// The message is searched for inside the output, not compared with all of it, so an entry may hold
// just the part that is certain, such as the fixed start of the -j error.
struct error_case {
    std::vector<std::string> args;
    std::string              message; // the parser's message; a helper's log line may come with it
};

// A refused line must leave the record exactly as the caller passed it, including fields that
// options earlier on the line had already changed. Each case checks the message as well as the
// restored record.
TEST(CommonArg, ErrorsRestoreTheRecord) {
    // The folder exists but nothing is created in it, so the path taken from it below names a file
    // that cannot be opened.
    test_support::temp_dir dir;
    const std::string      missing = dir.file("missing.txt");
    // The starting values differ from the defaults on purpose. With a default record, a parser
    // that reset the fields instead of restoring them would pass as well.
    common_params before;
    before.prompt     = "kept";
    before.antiprompt = { "stop" };
    before.n_ctx      = 77;
    // the block shows the record as it was when the table was built
    auto wrapped = [&before](const std::string & arg, const std::string & what, const std::string & name) {
        // Builds the full text of an error raised while an option is handled: the cause, the usage
        // block of the row and a closing hint. The block is made from the starting record, so the
        // context row shows 77 as its default. The argument and the row name are separate because
        // an alias may be typed while the lookup uses another spelling.
        return "error while handling argument \"" + arg + "\": " + what + "\n\nusage:\n" + block_of(name, before) +
               "\n\nto show complete usage, run with -h\n";
    };
    // Underscores become hyphens only in names that start with two hyphens. "--ctx_size" is
    // therefore reported as "--ctx-size", and "--list-devices_" as "--list-devices-", but
    // "-c_size" keeps its underscore. "-h" before "--nope" still gives an error, because help
    // waits for the rest of the line. Seventeen split values exceed the limit of 16 devices.
    const std::vector<error_case> cases = {
        { { "--nope" }, "error: invalid argument: --nope\n" },
        { { "-c_size" }, "error: invalid argument: -c_size\n" },
        { { "--ctx-size=2048" }, "error: invalid argument: --ctx-size=2048\n" },
        { { "-a", "x" }, "error: invalid argument: -a\n" },
        { { "--spm-infill" }, "error: invalid argument: --spm-infill\n" },
        { { "--method", "pca" }, "error: invalid argument: --method\n" },
        { { "--rpc", "h:1" }, "error: invalid argument: --rpc\n" },
        { { "-h", "--nope" }, "error: invalid argument: --nope\n" },
        { { "-c" }, wrapped("-c", "expected value for argument", "-c") },
        { { "--ctx_size", "abc" }, wrapped("--ctx-size", "not a number", "-c") },
        { { "-c", "99999999999" }, wrapped("-c", "number out of range", "-c") },
        { { "--lora-scaled", "a" }, wrapped("--lora-scaled", "expected value for argument", "--lora-scaled") },
        { { "--lora-scaled", "a", "x" }, wrapped("--lora-scaled", "not a number", "--lora-scaled") },
        { { "--control-vector-layer-range", "5", "x" },
          wrapped("--control-vector-layer-range", "not a number", "--control-vector-layer-range") },
        { { "--prio", "4" }, wrapped("--prio", "invalid value", "--prio") },
        { { "--mirostat", "3" }, wrapped("--mirostat", "invalid value", "--mirostat") },
        { { "--prio-batch", "-1" }, wrapped("--prio-batch", "invalid value", "--prio-batch") },
        { { "-Cr", "3" }, wrapped("-Cr", "invalid range", "-Cr") },
        { { "-C", "0xg" }, wrapped("-C", "invalid cpumask", "-C") },
        { { "--cpu-strict", "x" }, wrapped("--cpu-strict", "not a number", "--cpu-strict") },
        { { "-s", "abc" }, wrapped("-s", "not a number", "-s") },
        { { "--temp", "abc" }, wrapped("--temp", "not a number", "--temp") },
        { { "--repeat-last-n", "-2" }, wrapped("--repeat-last-n", "error: invalid repeat-last-n = -2\n", "--repeat-last-n") },
        { { "--dry-penalty-last-n", "-5" },
          wrapped("--dry-penalty-last-n", "error: invalid dry-penalty-last-n = -5\n", "--dry-penalty-last-n") },
        { { "-l", "15043" }, wrapped("-l", "invalid input format", "-l") },
        { { "-l", "15043+" }, wrapped("-l", "invalid input format", "-l") },
        { { "-l", "15043*1" }, wrapped("-l", "invalid input format", "-l") },
        { { "-l", "x+1" }, wrapped("-l", "invalid input format", "-l") },
        { { "-l", "15043+x" }, wrapped("-l", "invalid input format", "-l") },
        { { "-f", missing }, wrapped("-f", "error: failed to open file '" + missing + "'\n", "-f") },
        { { "-bf", missing }, wrapped("-bf", "error: failed to open file '" + missing + "'\n", "-bf") },
        { { "--override-kv", "k=bool:True" },
          wrapped("--override-kv", "error: Invalid type for KV override: k=bool:True\n", "--override-kv") },
        { { "--chat-template", "bogus" },
          wrapped("--chat-template",
                  "error: the supplied chat template is not supported: bogus\nnote: orvik does not use jinja parser, "
                  "we only support commonly used templates\n",
                  "--chat-template") },
        { { "--chat-template", "" }, "error while handling argument \"--chat-template\": error: the supplied chat template is not supported: \n" },
        { { "--prompt-cache-all", "-i" }, "error: --prompt-cache-all not supported in interactive mode yet\n\n" },
        { { "--prompt-cache-all", "-if", "-h" }, "error: --prompt-cache-all not supported in interactive mode yet\n\n" },
        { { "-hfr", "a/b" }, "error: --hf-repo requires either --hf-file or --model\n\n" },
        // word rows compare the whole value, case and all
        { { "--rope-scaling", "YARN" }, wrapped("--rope-scaling", "invalid value", "--rope-scaling") },
        { { "--rope-scaling", "longrope" }, wrapped("--rope-scaling", "invalid value", "--rope-scaling") },
        { { "--rope-scaling", "" }, wrapped("--rope-scaling", "invalid value", "--rope-scaling") },
        { { "--rope-scaling", "yarn " }, wrapped("--rope-scaling", "invalid value", "--rope-scaling") },
        { { "--numa", "mirror" }, wrapped("--numa", "invalid value", "--numa") },
        { { "--numa", "Isolate" }, wrapped("--numa", "invalid value", "--numa") },
        { { "-sm", "rows" }, wrapped("-sm", "invalid value", "-sm") },
        { { "-sm", "" }, wrapped("-sm", "invalid value", "-sm") },
        // cache types: only the listed names, even where the tensor library knows the type
        { { "-ctk", "Q8_0" }, wrapped("-ctk", "Unsupported cache type: Q8_0", "-ctk") },
        { { "-ctv", "q4_K" }, wrapped("-ctv", "Unsupported cache type: q4_K", "-ctv") },
        { { "--cache-type-k", "" }, wrapped("--cache-type-k", "Unsupported cache type: ", "-ctk") },
        { { "-ctk", "f16 " }, wrapped("-ctk", "Unsupported cache type: f16 ", "-ctk") },
        { { "--yarn-ext-factor", "abc" }, wrapped("--yarn-ext-factor", "not a number", "--yarn-ext-factor") },
        { { "--rope-freq-base", "1e999" }, wrapped("--rope-freq-base", "number out of range", "--rope-freq-base") },
        { { "--rope-scale", "x4" }, wrapped("--rope-scale", "not a number", "--rope-scale") },
        { { "-dt", "" }, wrapped("-dt", "not a number", "-dt") },
        { { "-np", "many" }, wrapped("-np", "not a number", "-np") },
        { { "--yarn-orig-ctx" }, wrapped("--yarn-orig-ctx", "expected value for argument", "--yarn-orig-ctx") },
        // devices: only GPUs, and the CPU is not one
        { { "-dev", "none,none" }, wrapped("-dev", "invalid device: none", "-dev") },
        { { "-dev", "CPU" }, wrapped("-dev", "invalid device: CPU", "-dev") },
        { { "--device", "cpu" }, wrapped("--device", "invalid device: cpu", "-dev") },
        { { "-dev", "" }, wrapped("-dev", "invalid device: ", "-dev") },
        { { "-dev", "gpu0,none" }, wrapped("-dev", "invalid device: gpu0", "-dev") },
        { { "-ts", ",1" }, wrapped("-ts", "not a number", "-ts") },
        { { "-ts", "" }, wrapped("-ts", "not a number", "-ts") },
        { { "-ts", "1,x" }, wrapped("-ts", "not a number", "-ts") },
        { { "-ts", "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1" }, wrapped("-ts", "got 17 input configs, but system only has 16 devices", "-ts") },
        { { "-ngl", "lots" }, wrapped("-ngl", "not a number", "-ngl") },
        { { "--grammar-file", missing }, wrapped("--grammar-file", "error: failed to open file '" + missing + "'\n", "--grammar-file") },
        { { "--grammar", "x", "-j", "{" }, "error while handling argument \"-j\": " },
        // with no remote backend the server-list row does not exist
        { { "--rpc", "localhost:50052" }, "error: invalid argument: --rpc\n" },
        { { "--list-devices_" }, "error: invalid argument: --list-devices-\n" },
    };
    // Each turn copies the starting record, so a case that failed to restore it cannot affect the
    // next one.
    for (const error_case & c : cases) {
        common_params params = before;
        // earlier options on the line are undone too
        std::vector<std::string> args = { "-p", "changed", "-r", "more", "-c", "5", "--lora", "l" };
        // The failing option comes last, after four valid ones that change the prompt, a list, a
        // number and the adapters. By the time the error is raised these changes have been made,
        // so the checks below test the undoing and not just an early stop.
        args.insert(args.end(), c.args.begin(), c.args.end());
        parse_result r = parse(params, args);
        EXPECT_FALSE(r.ok) << c.args[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[0] << "\n" << r.err;
        EXPECT_EQ(params.prompt, "kept");
        EXPECT_EQ(params.antiprompt, std::vector<std::string>{ "stop" });
        EXPECT_EQ(params.n_ctx, 77);
        EXPECT_TRUE(params.lora_adapters.empty());
        // The thread count and the model path get their final values without an option naming
        // them: the physical cores and a default path. Finding -1 and an empty path shows that
        // nothing of this step stays in the record after an error.
        EXPECT_EQ(params.cpuparams.n_threads, -1);
        EXPECT_TRUE(params.model.empty());
    }
}

// A variable with an unusable value fails the parse like a bad option, with a message that names
// the variable and carries no usage block.
TEST(CommonArg, EnvironmentErrors) {
    {
        scoped_env    env("ORVIK_ARG_CTX_SIZE", "abc");
        common_params params;
        // The option would have replaced the variable's value, but the variable is handled first
        // and its error ends the parse. The context size below is the default 4096, neither 5 nor
        // a partly read number.
        parse_result  r = parse(params, { "-c", "5" });
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.err, "error while handling environment variable \"ORVIK_ARG_CTX_SIZE\": not a number\n\n\n");
        EXPECT_EQ(params.n_ctx, 4096);
    }
    {
        scoped_env    env("ORVIK_ARG_CHAT_TEMPLATE", "bogus");
        common_params params;
        parse_result  r = parse(params, {});
        EXPECT_FALSE(r.ok);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test. The refusal of a template may go on with further lines, which are printed
        // only if the test fails.
        EXPECT_EQ(r.err.rfind("error while handling environment variable \"ORVIK_ARG_CHAT_TEMPLATE\": error: the "
                              "supplied chat template is not supported: bogus\n", 0),
                  0u)
            << r.err;
        EXPECT_TRUE(params.chat_template.empty());
    }
}

// The warning belongs to handling the option, so it comes once for the variable and once more for
// the command line. The notice about overwriting stands between them because it is printed after
// the variables and before the options. Comparing the whole output pins this order.
TEST(CommonArg, MainGpuWarnsOncePerUse) {
    scoped_env    env("ORVIK_ARG_MAIN_GPU", "1");
    common_params params;
    parse_result  r = parse(params, { "--main-gpu", "3" });
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(params.main_gpu, 3);
    const std::string warning =
        "warning: orvik was compiled without support for GPU offload. Setting the main GPU has no effect.\n";
    EXPECT_EQ(r.err, warning + "warn: ORVIK_ARG_MAIN_GPU environment variable is set, but will be overwritten by "
                               "command line argument --main-gpu\n" + warning);
}

TEST(CommonArg, CacheTypesByName) {
    struct name_case {
        const char *   name;
        enum vexo_type type;
    };
    const name_case cases[] = {
        { "f32", VEXO_TYPE_F32 },   { "f16", VEXO_TYPE_F16 },   { "bf16", VEXO_TYPE_BF16 },
        { "q8_0", VEXO_TYPE_Q8_0 }, { "q4_0", VEXO_TYPE_Q4_0 }, { "q4_1", VEXO_TYPE_Q4_1 },
        { "iq4_nl", VEXO_TYPE_IQ4_NL }, { "q5_0", VEXO_TYPE_Q5_0 }, { "q5_1", VEXO_TYPE_Q5_1 },
    };
    // The same name goes to the K and the V option in one line, so each name is checked for both.
    // The nine names here are the same set that the help text lists.
    for (const name_case & c : cases) {
        common_params params;
        ASSERT_TRUE(parse(params, { "-ctk", c.name, "-ctv", c.name }).ok) << c.name;
        EXPECT_EQ(params.cache_type_k, c.type) << c.name;
        EXPECT_EQ(params.cache_type_v, c.type) << c.name;
    }
}

// Covers how the text of -ts is cut into numbers and which part of the array it writes. The
// separators are the comma and the slash, a run of them counts as one, and one at the end adds no
// entry. One at the start is an error, found in the error table.
TEST(CommonArg, TensorSplitProportions) {
    struct split_case {
        std::string        text;
        std::vector<float> head; // the first entries; the rest of the first 16 are 0
    };
    const std::vector<split_case> cases = {
        { "3,1", { 3, 1 } },
        { "3/1", { 3, 1 } },
        { "3,,1", { 3, 1 } },
        { "3,/1", { 3, 1 } },
        { "3,1,", { 3, 1 } },
        { "0.5, 2x,-1", { 0.5f, 2, -1 } }, // neither normalised nor checked for sign
        { "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16", { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 } },
    };
    // The extra array entries are set before the parse and checked after it, which shows that only
    // the first 16 entries are written.
    for (const split_case & c : cases) {
        common_params params;
        params.tensor_split[16]  = 7.0f; // beyond the device limit: left alone
        params.tensor_split[127] = 8.0f;
        const parse_result r = parse(params, { "-ts", c.text });
        ASSERT_TRUE(r.ok) << c.text << r.err;
        for (size_t i = 0; i < 16; i++) {
            // Entries past the given numbers must be 0, not left over. For "3,1" that means 3, 1
            // and fourteen zeros. The full list of 16 uses each writable entry.
            EXPECT_EQ(params.tensor_split[i], i < c.head.size() ? c.head[i] : 0.0f) << c.text << " entry " << i;
        }
        EXPECT_EQ(params.tensor_split[16], 7.0f);
        EXPECT_EQ(params.tensor_split[127], 8.0f);
    }
    // a later -ts clears what an earlier longer one wrote
    common_params params;
    // The second option replaces the whole split and not just its first entry: the 2 and 3 of the
    // first one become 0.
    ASSERT_TRUE(parse(params, { "-ts", "1,2,3", "-ts", "4" }).ok);
    EXPECT_EQ(params.tensor_split[0], 4.0f);
    EXPECT_EQ(params.tensor_split[1], 0.0f);
    EXPECT_EQ(params.tensor_split[2], 0.0f);
}

// Without a GPU the placement rows store their value and say it has no effect.
TEST(CommonArg, GpuPlacementWithoutAGpuWarns) {
    // The expected warnings hold only in a build that cannot offload to a GPU. Stopping here makes
    // that condition plain instead of failing in each case below.
    ASSERT_FALSE(orvik_supports_gpu_offload());
    const std::string ngl = "warning: no usable GPU found, --gpu-layers option will be ignored\n"
                            "warning: one possible reason is that orvik was compiled without GPU support\n"
                            "warning: consult README.md for compilation instructions\n";
    const std::string sm = "warning: orvik was compiled without support for GPU offload. Setting the split mode has no "
                           "effect.\n";
    const std::string ts = "warning: orvik was compiled without support for GPU offload. Setting a tensor split has no "
                           "effect.\n";
    // For an accepted line err is the complete output. For a refused one it is not compared,
    // because the output then holds the error text, and only the absence of a warning is checked.
    struct warn_case {
        std::vector<std::string> args;
        bool                     ok;
        std::string              err;
    };
    // The layer warning comes once per use, whatever spelling is typed and even for 0 layers, so
    // two uses give six lines. Three different options give their warnings in the order of the
    // command line.
    const std::vector<warn_case> cases = {
        { { "-ngl", "99" }, true, ngl },
        { { "-ngl", "0", "--gpu-layers", "1" }, true, ngl + ngl },
        { { "-sm", "row" }, true, sm },
        { { "-ts", "3,1" }, true, ts },
        { { "-ngl", "1", "-sm", "layer", "-ts", "1" }, true, ngl + sm + ts },
        // a refused value stores nothing and warns nothing
        { { "-sm", "rows" }, false, "" },
        { { "-ts", "x" }, false, "" },
        { { "-ngl", "x" }, false, "" },
    };
    for (const warn_case & c : cases) {
        common_params      params;
        const parse_result r = parse(params, c.args);
        EXPECT_EQ(r.ok, c.ok) << c.args[0];
        if (c.ok) {
            EXPECT_EQ(r.err, c.err) << c.args[0];
        } else {
            EXPECT_EQ(r.err.find("warning:"), std::string::npos) << c.args[0] << r.err;
        }
    }
    // from the environment the lines come while the variables are applied, before the override warning
    scoped_env    env("ORVIK_ARG_N_GPU_LAYERS", "7");
    common_params params;
    parse_result  r = parse(params, {});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(params.n_gpu_layers, 7);
    // The value is stored although it has no effect in this build, and the three lines are the
    // only output.
    EXPECT_EQ(r.err, ngl);
    // The variable is still set, so it is applied again first. The output is the warning from the
    // variable, then the notice that it will be overwritten, then the warning from the option, and
    // the 8 is stored last.
    r = parse(params, { "-ngl", "8" });
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(params.n_gpu_layers, 8);
    EXPECT_EQ(r.err, ngl + "warn: ORVIK_ARG_N_GPU_LAYERS environment variable is set, but will be overwritten by command "
                           "line argument -ngl\n" + ngl);
}

TEST(CommonArg, GrammarFilesAppendTheirBytes) {
    test_support::temp_file a("root ::= \"a\"\r\n");
    test_support::temp_file b("x ::= [b]\n");
    test_support::temp_file empty("");
    struct grammar_case {
        std::vector<std::string> args;
        std::string              grammar;
    };
    // A grammar file is appended byte for byte, so its line break stays and the next file starts
    // on a new line, unlike with prompt files. --grammar replaces instead of appending: after a
    // file it leaves only its own text, while a file after it adds to it, so "G" and then b give
    // "Gx ::= [b]\n".
    const std::vector<grammar_case> cases = {
        { { "--grammar-file", a.path() }, "root ::= \"a\"\r\n" },
        { { "--grammar-file", a.path(), "--grammar-file", b.path() }, "root ::= \"a\"\r\nx ::= [b]\n" },
        { { "--grammar", "G", "--grammar-file", b.path() }, "Gx ::= [b]\n" },
        { { "--grammar-file", a.path(), "--grammar", "X" }, "X" },
        { { "--grammar", "G", "--grammar-file", empty.path() }, "G" },
        { { "--grammar-file", b.path(), "--grammar-file", b.path() }, "x ::= [b]\nx ::= [b]\n" },
        // no escape processing for grammars
        { { "--grammar", "a\\nb" }, "a\\nb" },
    };
    for (const grammar_case & c : cases) {
        common_params      params;
        const parse_result r = parse(params, c.args);
        ASSERT_TRUE(r.ok) << r.err;
        EXPECT_EQ(params.sampling.grammar, c.grammar) << c.args[1];
    }
}

// A schema that cannot be parsed or converted must leave the grammar as it was before the whole
// command line. The --grammar before it on the same line is undone too, so the result is "kept"
// and not "changed".
TEST(CommonArg, JsonSchemaFailuresKeepTheGrammar) {
    struct schema_case {
        std::string value;
        std::string what; // found in the message after the argument's name
    };
    // The first four values are not valid JSON: nothing, an object left open, text after the
    // value, and a comment. The last one is valid JSON, so it gets past the parser and fails only
    // in the conversion, which has a message of its own.
    const std::vector<schema_case> cases = {
        // syntax: the JSON library's parse error
        { "", "parse error" },
        { "{", "parse error" },
        { "{} x", "parse error" },
        { "{\"type\": \"object\" /* c */}", "parse error" },
        // a schema the converter cannot turn into a grammar
        { "{\"description\": \"x\"}", "JSON schema conversion failed:\n" },
    };
    for (const schema_case & c : cases) {
        common_params params;
        params.sampling.grammar = "kept";
        const parse_result r = parse(params, { "--grammar", "changed", "-j", c.value });
        EXPECT_FALSE(r.ok) << c.value;
        const std::string head = "error while handling argument \"-j\": ";
        EXPECT_EQ(r.err.rfind(head, 0), 0u) << c.value << "\n" << r.err;
        // The search starts behind the fixed head, so the text has to come from the cause that
        // follows the option's name.
        EXPECT_NE(r.err.find(c.what, head.size()), std::string::npos) << c.value << "\n" << r.err;
        EXPECT_NE(r.err.find("usage:\n-j,    --json-schema SCHEMA"), std::string::npos) << r.err;
        EXPECT_EQ(params.sampling.grammar, "kept");
    }
}

// Runs the rows through their variables with an empty command line. Flags are tried with values
// that switch them on and with values that must not, and for negative options such as
// ORVIK_ARG_NO_MMAP "on" means that the field becomes false.
TEST(CommonArg, NewRowsFromTheEnvironment) {
    struct env_case {
        const char *                                 name;
        const char *                                 value;
        std::function<bool(const common_params & p)> check;
    };
    const std::vector<env_case> cases = {
        { "ORVIK_ARG_ROPE_SCALING_TYPE", "yarn", [](const common_params & p) { return p.rope_scaling_type == ORVIK_ROPE_SCALING_TYPE_YARN; } },
        { "ORVIK_ARG_ROPE_SCALE", "2", [](const common_params & p) { return p.rope_freq_scale == 0.5f; } },
        { "ORVIK_ARG_ROPE_FREQ_BASE", "500000", [](const common_params & p) { return p.rope_freq_base == 500000.0f; } },
        { "ORVIK_ARG_ROPE_FREQ_SCALE", "0.25", [](const common_params & p) { return p.rope_freq_scale == 0.25f; } },
        { "ORVIK_ARG_YARN_ORIG_CTX", "2048", [](const common_params & p) { return p.yarn_orig_ctx == 2048; } },
        { "ORVIK_ARG_YARN_EXT_FACTOR", "0.5", [](const common_params & p) { return p.yarn_ext_factor == 0.5f; } },
        { "ORVIK_ARG_YARN_ATTN_FACTOR", "3", [](const common_params & p) { return p.yarn_attn_factor == 3.0f; } },
        { "ORVIK_ARG_YARN_BETA_SLOW", "2", [](const common_params & p) { return p.yarn_beta_slow == 2.0f; } },
        { "ORVIK_ARG_YARN_BETA_FAST", "8", [](const common_params & p) { return p.yarn_beta_fast == 8.0f; } },
        { "ORVIK_ARG_CACHE_TYPE_K", "q4_0", [](const common_params & p) { return p.cache_type_k == VEXO_TYPE_Q4_0; } },
        { "ORVIK_ARG_CACHE_TYPE_V", "bf16", [](const common_params & p) { return p.cache_type_v == VEXO_TYPE_BF16; } },
        { "ORVIK_ARG_DEFRAG_THOLD", "0.5", [](const common_params & p) { return p.defrag_thold == 0.5f; } },
        { "ORVIK_ARG_N_PARALLEL", "3", [](const common_params & p) { return p.n_parallel == 3; } },
        { "ORVIK_ARG_NO_KV_OFFLOAD", "1", [](const common_params & p) { return p.no_kv_offload; } },
        { "ORVIK_ARG_NO_KV_OFFLOAD", "true", [](const common_params & p) { return p.no_kv_offload; } },
        { "ORVIK_ARG_NO_KV_OFFLOAD", "yes", [](const common_params & p) { return !p.no_kv_offload; } },
        { "ORVIK_ARG_NO_KV_OFFLOAD", "0", [](const common_params & p) { return !p.no_kv_offload; } },
        { "ORVIK_ARG_MLOCK", "true", [](const common_params & p) { return p.use_mlock; } },
        { "ORVIK_ARG_NO_MMAP", "1", [](const common_params & p) { return !p.use_mmap; } },
        { "ORVIK_ARG_NO_MMAP", "TRUE", [](const common_params & p) { return p.use_mmap; } },
        { "ORVIK_ARG_NO_MMAP", "", [](const common_params & p) { return p.use_mmap; } },
        // an empty value counts as set: for --numa it is a word of its own
        { "ORVIK_ARG_NUMA", "", [](const common_params & p) { return p.numa == VEXO_NUMA_STRATEGY_DISTRIBUTE; } },
        { "ORVIK_ARG_NUMA", "numactl", [](const common_params & p) { return p.numa == VEXO_NUMA_STRATEGY_NUMACTL; } },
        { "ORVIK_ARG_DEVICE", "none", [](const common_params & p) { return p.devices == std::vector<vexo_backend_dev_t>{ nullptr }; } },
        { "ORVIK_ARG_SPLIT_MODE", "none", [](const common_params & p) { return p.split_mode == ORVIK_SPLIT_MODE_NONE; } },
        { "ORVIK_ARG_TENSOR_SPLIT", "1/3", [](const common_params & p) { return p.tensor_split[0] == 1.0f && p.tensor_split[1] == 3.0f; } },
        { "ORVIK_ARG_GRP_ATTN_W", "1024", [](const common_params & p) { return p.grp_attn_w == 1024; } },
    };
    for (const env_case & c : cases) {
        // The guard is declared before the parse and lives until the end of the turn. Two cases in
        // a row may use the same variable because the first guard is gone by then.
        scoped_env         env(c.name, c.value);
        common_params      params;
        const parse_result r = parse(params, {});
        EXPECT_TRUE(r.ok) << c.name << "=" << c.value << "\n" << r.err;
        EXPECT_TRUE(c.check(params)) << c.name << "=" << c.value;
    }

    struct env_error_case {
        const char * name;
        const char * value;
        std::string  what;
    };
    // The same values are refused as on the command line, and words are case-sensitive here too:
    // "Linear" fails although "linear" is accepted. "/1" fails because the first number is
    // missing.
    const std::vector<env_error_case> errors = {
        { "ORVIK_ARG_CACHE_TYPE_V", "bogus", "Unsupported cache type: bogus" },
        { "ORVIK_ARG_ROPE_SCALING_TYPE", "Linear", "invalid value" },
        { "ORVIK_ARG_NUMA", "mirror", "invalid value" },
        { "ORVIK_ARG_DEVICE", "CPU", "invalid device: CPU" },
        { "ORVIK_ARG_TENSOR_SPLIT", "/1", "not a number" },
        { "ORVIK_ARG_YARN_BETA_FAST", "fast", "not a number" },
    };
    for (const env_error_case & c : errors) {
        scoped_env         env(c.name, c.value);
        common_params      params;
        const parse_result r = parse(params, {});
        EXPECT_FALSE(r.ok) << c.name;
        // The whole output is compared. Three line breaks right after the cause show that no usage
        // block is printed for variables.
        EXPECT_EQ(r.err, "error while handling environment variable \"" + std::string(c.name) + "\": " + c.what + "\n\n\n");
    }
}

// The rows of other tools (embeddings, perplexity, servers, benchmarks, the
// draft model, ...) are not in this program's table: their names are refused
// and their variables do nothing.
TEST(CommonArg, OtherToolsRowsAreNotInThisTable) {
    const char * const names[] = {
        "--pooling", "--attention", "--perplexity", "--all-logits", "--hellaswag", "--hellaswag-tasks", "--winogrande",
        "--winogrande-tasks", "--multiple-choice", "--multiple-choice-tasks", "--kl-divergence", "--save-all-logits",
        "--kl-divergence-base", "--ppl-stride", "--ppl-output-type", "-ns", "--sequences", "-cb", "--cont-batching",
        "-nocb", "--no-cont-batching", "--mmproj", "--image", "--rpc",
        "--context-file", "--chunk-size", "--chunk-separator", "--junk", "--pos", "-o", "--output", "--output-file",
        "-ofreq", "--output-frequency", "--save-frequency", "--process-output", "--no-ppl", "--chunk", "--from-chunk",
        "-pps", "-npp", "-ntg", "-npl", "--embd-normalize", "--embd-output-format", "--embd-separator", "--host",
        "--port", "--path", "--no-webui", "--embedding", "--embeddings", "--reranking", "--rerank", "--api-key",
        "--api-key-file", "--ssl-key-file", "--ssl-cert-file", "-to", "--timeout", "--threads-http", "--cache-reuse",
        "--metrics", "--slots", "--props", "--no-slots", "--slot-save-path",
        "-td", "--threads-draft", "-tbd", "--threads-batch-draft", "-Cd", "--cpu-mask-draft", "-Crd",
        "--cpu-range-draft", "--cpu-strict-draft", "--prio-draft", "--poll-draft", "-Cbd", "--cpu-mask-batch-draft",
        "-Crbd", "--cpu-range-batch-draft", "--cpu-strict-batch-draft", "--prio-batch-draft", "--poll-batch-draft",
        "--draft-max", "--draft", "--draft-n", "--draft-min", "--draft-n-min", "--draft-p-split", "--draft-p-min", "-cd",
        "--ctx-size-draft", "-devd", "--device-draft", "-ngld", "--gpu-layers-draft", "--n-gpu-layers-draft", "-md",
        "--model-draft",
    };
    for (const char * name : names) {
        common_params      params;
        // The "1" gives an option that takes a value something to consume. If one of the rows were
        // in this table, the line would be accepted or fail with another message, and the exact
        // comparison below would show it.
        const parse_result r = parse(params, { name, "1" });
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.err, std::string("error: invalid argument: ") + name + "\n");
    }

    const char * const variables[] = {
        "ORVIK_ARG_POOLING", "ORVIK_ARG_CONT_BATCHING", "ORVIK_ARG_NO_CONT_BATCHING", "ORVIK_ARG_RPC",
        "ORVIK_ARG_HOST", "ORVIK_ARG_PORT", "ORVIK_ARG_STATIC_PATH", "ORVIK_ARG_NO_WEBUI", "ORVIK_ARG_EMBEDDINGS",
        "ORVIK_ARG_RERANKING", "ORVIK_API_KEY", "ORVIK_ARG_SSL_KEY_FILE", "ORVIK_ARG_SSL_CERT_FILE",
        "ORVIK_ARG_TIMEOUT", "ORVIK_ARG_THREADS_HTTP", "ORVIK_ARG_CACHE_REUSE", "ORVIK_ARG_ENDPOINT_METRICS",
        "ORVIK_ARG_ENDPOINT_SLOTS", "ORVIK_ARG_ENDPOINT_PROPS", "ORVIK_ARG_NO_ENDPOINT_SLOTS", "ORVIK_ARG_DRAFT_MAX",
        "ORVIK_ARG_DRAFT_MIN", "ORVIK_ARG_DRAFT_P_SPLIT", "ORVIK_ARG_DRAFT_P_MIN", "ORVIK_ARG_CTX_SIZE_DRAFT",
        "ORVIK_ARG_N_GPU_LAYERS_DRAFT", "ORVIK_ARG_MODEL_DRAFT",
    };
    // "1" switches a flag on and is a number; "x" would fail a number or a word row
    for (const char * value : { "1", "x" }) {
        // The guards are held by pointer because scoped_env has a destructor but no move of its
        // own. In a plain vector, each growth would copy the guards and destroy the old ones, and
        // that would unset variables which are still needed.
        std::vector<std::unique_ptr<scoped_env>> set;
        for (const char * name : variables) {
            set.push_back(std::make_unique<scoped_env>(name, value));
        }
        common_params      params;
        const parse_result r = parse(params, {});
        EXPECT_TRUE(r.ok) << value << "\n" << r.err;
        // Empty output also excludes the warnings some rows print while they store a value, such
        // as the one for GPU layers.
        EXPECT_EQ(r.err, "") << value;
        // Fields whose default is not spelled out below are compared with this untouched record,
        // so the test does not depend on the actual host name, port or timeout.
        const common_params defaults;
        EXPECT_EQ(params.pooling_type, ORVIK_POOLING_TYPE_UNSPECIFIED);
        EXPECT_TRUE(params.cont_batching);
        EXPECT_TRUE(params.rpc_servers.empty());
        EXPECT_EQ(params.hostname, defaults.hostname);
        EXPECT_EQ(params.port, defaults.port);
        EXPECT_FALSE(params.embedding);
        EXPECT_FALSE(params.reranking);
        EXPECT_TRUE(params.api_keys.empty());
        EXPECT_EQ(params.timeout_read, defaults.timeout_read);
        EXPECT_FALSE(params.endpoint_metrics);
        EXPECT_EQ(params.speculative.n_max, 16);
        EXPECT_EQ(params.speculative.n_min, 5);
        EXPECT_EQ(params.speculative.p_split, 0.1f);
        EXPECT_EQ(params.speculative.p_min, 0.9f);
        EXPECT_EQ(params.speculative.n_ctx, 0);
        EXPECT_EQ(params.speculative.n_gpu_layers, -1);
        EXPECT_TRUE(params.speculative.model.empty());
    }
}

// The rows of the other tools, in the tables of the tools they belong to.
struct tool_case {
    // The program whose table is used decides which options exist. The same arguments may be valid
    // for one value and unknown for another.
    enum orvik_example                           ex;
    std::vector<std::string>                     args;
    std::function<bool(const common_params & p)> check;
};

// Builds the table and parses in two steps, where parse makes a single call. Errors then arrive
// here as an exception, and its text is appended to the captured output so that the caller can
// search both in one string.
parse_result parse_for(enum orvik_example ex, common_params & params, std::vector<std::string> args) {
    std::string         prog = "tool";
    std::vector<char *> argv = { prog.data() };
    for (std::string & a : args) {
        argv.push_back(a.data());
    }
    bool              ok  = false;
    std::string       what;
    const std::string err = stderr_of([&] {
        common_params_context ctx = common_params_parser_init(params, ex);
        // The exception is caught inside the captured function. If it left the lambda, stderr_of
        // would never end the capture and the next one could not start. When it is thrown, ok
        // keeps its initial false.
        try {
            ok = common_params_parse_ex((int) argv.size(), argv.data(), ctx);
        } catch (const std::invalid_argument & e) {
            what = e.what();
        }
    });
    return { ok, err + what };
}

TEST(CommonArgOtherTools, RowsActInTheirOwnTables) {
    // The file has two keys, an empty line and a Windows line end. The case that reads it expects
    // the empty line to be skipped and the carriage return to stay part of the key, after the key
    // given directly: "x", "a", "b\r".
    test_support::temp_file keys("a\n\nb\r\n");
    test_support::temp_file context("ignored");
    const unsigned          hw = std::thread::hardware_concurrency();
    const std::vector<tool_case> cases = {
        { ORVIK_EXAMPLE_EMBEDDING, { "--pooling", "rank", "--attention", "non-causal" },
          [](const common_params & p) {
              return p.pooling_type == ORVIK_POOLING_TYPE_RANK && p.attention_type == ORVIK_ATTENTION_TYPE_NON_CAUSAL;
          } },
        { ORVIK_EXAMPLE_SERVER, { "--pooling", "cls", "-nocb", "--port", "9000", "-to", "30", "--api-key", "k" },
          [](const common_params & p) {
              // One timeout option fills both the read and the write limit, so the two are checked
              // together.
              return p.pooling_type == ORVIK_POOLING_TYPE_CLS && !p.cont_batching && p.port == 9000 &&
                     p.timeout_read == 30 && p.timeout_write == 30 && p.api_keys == std::vector<std::string>{ "k" };
          } },
        { ORVIK_EXAMPLE_PERPLEXITY, { "--perplexity", "--hellaswag-tasks", "-1", "--ppl-output-type", "1" },
          [](const common_params & p) {
              // The task count is unsigned, so -1 is stored as the largest 64-bit value. Logits
              // for all tokens are switched on here by --perplexity.
              return p.logits_all && p.hellaswag_tasks == UINT64_MAX && p.ppl_output_type == 1;
          } },
        { ORVIK_EXAMPLE_PARALLEL, { "-ns", "12" }, [](const common_params & p) { return p.n_sequences == 12; } },
        { ORVIK_EXAMPLE_LLAVA, { "--image", "a.png", "--image", "b.png", "--mmproj", "m" },
          [](const common_params & p) {
              return p.image == std::vector<std::string>{ "a.png", "b.png" } && p.mmproj == "m";
          } },
        { ORVIK_EXAMPLE_BENCH, { "-npp", "128,256,512", "-npp", "1024", "-ntg", "12abc,abc", "-npl", "", "-pps" },
          [](const common_params & p) {
              // The lists grow over repeated options: 128,256,512 and then 1024 give four entries.
              // A part that does not start with a number counts as 0, so "12abc,abc" gives 12 and
              // 0, and an empty text adds nothing. A later case expects numbers out of range to
              // stop at the 32-bit limits and a trailing comma to add no entry.
              return p.n_pp == std::vector<int32_t>{ 128, 256, 512, 1024 } && p.n_tg == std::vector<int32_t>{ 12, 0 } &&
                     p.n_pl.empty() && p.is_pp_shared;
          } },
        { ORVIK_EXAMPLE_BENCH, { "--output-format", "jsonl" }, [](const common_params & p) { return p.batched_bench_output_jsonl; } },
        { ORVIK_EXAMPLE_CVECTOR_GENERATOR, { "--method", "mean" },
          [](const common_params & p) { return p.cvector_dimre_method == DIMRE_METHOD_MEAN; } },
        { ORVIK_EXAMPLE_BENCH, { "-npp", "99999999999,-99999999999,1," },
          [](const common_params & p) { return p.n_pp == std::vector<int32_t>{ INT32_MAX, INT32_MIN, 1 }; } },
        { ORVIK_EXAMPLE_SERVER, { "--slot-save-path", "slots" }, [](const common_params & p) { return p.slot_save_path == "slots/"; } },
        { ORVIK_EXAMPLE_SERVER, { "--slot-save-path", "s/" }, [](const common_params & p) { return p.slot_save_path == "s/"; } },
        { ORVIK_EXAMPLE_SERVER, { "--slot-save-path", "" }, [](const common_params & p) { return p.slot_save_path.empty(); } },
        { ORVIK_EXAMPLE_SERVER, { "--api-key", "x", "--api-key-file", keys.path() },
          [](const common_params & p) { return p.api_keys == std::vector<std::string>{ "x", "a", "b\r" }; } },
        { ORVIK_EXAMPLE_SERVER, { "--metrics", "--slots", "--props", "--no-slots", "--no-webui" },
          [](const common_params & p) { return p.endpoint_metrics && !p.endpoint_slots && p.endpoint_props && !p.webui; } },
        { ORVIK_EXAMPLE_IMATRIX, { "-o", "out.dat", "--chunk", "3", "--no-ppl", "--process-output" },
          [](const common_params & p) {
              // The output option is shared by several tools, each with a field of its own, so a
              // single -o has to set all three names.
              return p.out_file == "out.dat" && p.cvector_outfile == "out.dat" && p.lora_outfile == "out.dat" &&
                     p.i_chunk == 3 && !p.compute_ppl && p.process_output;
          } },
        { ORVIK_EXAMPLE_RETRIEVAL, { "--context-file", context.path(), "--chunk-size", "10" },
          [&context](const common_params & p) {
              // The file object is captured by reference, which works because it is declared
              // before the table and lives until the test ends. The path is stored only after the
              // file could be opened, as the error test shows with a missing one.
              return p.context_files == std::vector<std::string>{ context.path() } && p.chunk_size == 10;
          } },
        // draft model
        { ORVIK_EXAMPLE_SPECULATIVE, { "-td", "0", "-tbd", "-3" },
          [hw](const common_params & p) {
              // Draft thread counts follow the rule of the main ones: 0 and negative numbers
              // become the hardware thread count.
              return p.speculative.cpuparams.n_threads == (int) hw && p.speculative.cpuparams_batch.n_threads == (int) hw;
          } },
        // a draft set with its own thread count keeps its own settings (else it copies the main set)
        { ORVIK_EXAMPLE_SPECULATIVE,
          { "-td", "2", "-tbd", "2", "--poll-draft", "100", "--prio-draft", "3", "--cpu-strict-batch-draft", "2" },
          [](const common_params & p) {
              return p.speculative.cpuparams.poll == 100 && p.speculative.cpuparams.priority == VEXO_SCHED_PRIO_REALTIME &&
                     p.speculative.cpuparams_batch.strict_cpu;
          } },
        { ORVIK_EXAMPLE_SPECULATIVE, { "-td", "1", "-Cd", "0x5", "-Crd", "8-9" },
          [](const common_params & p) {
              // Mask 0x5 is binary 101, so it sets CPUs 0 and 2 and leaves 1 clear. The range adds
              // 8 and 9 to the same set. The -td on the line is needed, since a draft record
              // without a thread count is replaced by a copy of the main one.
              const cpu_params & c = p.speculative.cpuparams;
              return c.mask_valid && c.cpumask[0] && !c.cpumask[1] && c.cpumask[2] && c.cpumask[8] && c.cpumask[9];
          } },
        { ORVIK_EXAMPLE_SPECULATIVE,
          { "--draft", "4", "--draft-n-min", "2", "--draft-p-split", "0.2", "--draft-p-min", "0.5", "-cd", "512", "-md",
            "d.vexf", "-devd", "none" },
          [](const common_params & p) {
              const common_params_speculative & s = p.speculative;
              // The numbers all differ, so a value stored in the wrong draft field is noticed. The
              // device word "none" is stored as a single null entry, which tells it apart from an
              // empty list, where no choice was made.
              return s.n_max == 4 && s.n_min == 2 && s.p_split == 0.2f && s.p_min == 0.5f && s.n_ctx == 512 &&
                     s.model == "d.vexf" && s.devices == std::vector<vexo_backend_dev_t>{ nullptr };
          } },
    };
    for (const tool_case & c : cases) {
        common_params      params;
        const parse_result r = parse_for(c.ex, params, c.args);
        EXPECT_TRUE(r.ok) << c.args[0] << "\n" << r.err;
        EXPECT_TRUE(c.check(params)) << c.args[0];
    }
}

TEST(CommonArgOtherTools, ErrorsInTheirOwnTables) {
    test_support::temp_dir dir;
    const std::string      missing = dir.file("missing");
    // The text names the draft option. Otherwise it has the same three lines as the warning for
    // the main model.
    const std::string      gpu =
        "warning: no usable GPU found, --gpu-layers-draft option will be ignored\n"
        "warning: one possible reason is that orvik was compiled without GPU support\n"
        "warning: consult README.md for compilation instructions\n";
    // The option's name in quotes is part of most expected texts, so a match shows which option
    // was refused and not only that some value was wrong.
    struct tool_error {
        enum orvik_example       ex;
        std::vector<std::string> args;
        std::string              what;
    };
    // Words are compared with their case here too, as "Mean" and "PCA" are refused. The pair
    // --embedding and --reranking is different: each option is valid alone, and the error concerns
    // the combination.
    const std::vector<tool_error> cases = {
        { ORVIK_EXAMPLE_EMBEDDING, { "--pooling", "Mean" }, "\"--pooling\": invalid value" },
        { ORVIK_EXAMPLE_EMBEDDING, { "--attention", "noncausal" }, "\"--attention\": invalid value" },
        { ORVIK_EXAMPLE_CVECTOR_GENERATOR, { "--method", "PCA" }, "\"--method\": invalid value" },
        { ORVIK_EXAMPLE_BENCH, { "--output-format", "json" }, "\"--output-format\": invalid value" },
        { ORVIK_EXAMPLE_RETRIEVAL, { "--context-file", missing }, "error: failed to open file '" + missing + "'\n" },
        { ORVIK_EXAMPLE_SERVER, { "--api-key-file", missing }, "error: failed to open file '" + missing + "'\n" },
        { ORVIK_EXAMPLE_SERVER, { "--embedding", "--reranking" },
          "error: either --embedding or --reranking can be specified, but not both" },
        { ORVIK_EXAMPLE_SPECULATIVE, { "--prio-draft", "4" }, "\"--prio-draft\": invalid value" },
        { ORVIK_EXAMPLE_SPECULATIVE, { "--prio-batch-draft", "-1" }, "\"--prio-batch-draft\": invalid value" },
        { ORVIK_EXAMPLE_SPECULATIVE, { "-Crd", "3" }, "\"-Crd\": invalid range" },
        { ORVIK_EXAMPLE_SPECULATIVE, { "-Crbd", "3" }, "\"-Crbd\": invalid cpumask" },
        { ORVIK_EXAMPLE_SPECULATIVE, { "-Cbd", "0xg" }, "\"-Cbd\": invalid cpumask" },
        { ORVIK_EXAMPLE_SPECULATIVE, { "-devd", "cpu" }, "\"-devd\": invalid device: cpu" },
        { ORVIK_EXAMPLE_SPECULATIVE, { "--draft-p-min", "p" }, "\"--draft-p-min\": not a number" },
    };
    for (const tool_error & c : cases) {
        common_params      params;
        const parse_result r = parse_for(c.ex, params, c.args);
        EXPECT_FALSE(r.ok) << c.args[0];
        EXPECT_NE(r.err.find(c.what), std::string::npos) << c.args[0] << "\n" << r.err;
    }
    // the draft GPU layers are stored with the three warning lines
    common_params      params;
    const parse_result r = parse_for(ORVIK_EXAMPLE_SPECULATIVE, params, { "-ngld", "12" });
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(params.speculative.n_gpu_layers, 12);
    // The complete output is compared, so the warning must come exactly once and with no other
    // text.
    EXPECT_EQ(r.err, gpu);
}

// The log threshold is a process-wide value that -lv changes as soon as it is read. Restoring the
// record after an error brings the field back to 0 but does not touch the threshold, so the two
// differ until the next parse that sets it.
TEST(CommonArg, VerbosityStaysAfterAFailedParse) {
    common_params params;
    EXPECT_FALSE(parse(params, { "-lv", "5", "--nope" }).ok);
    EXPECT_EQ(params.verbosity, 0);
    EXPECT_EQ(common_log_verbosity_thold.load(), 5);
    // Both options write the same field and the last one wins. Here -v comes last and gives the
    // largest int, while in the next line -lv 0 comes last.
    ASSERT_TRUE(parse(params, { "-lv", "0", "-v" }).ok);
    EXPECT_EQ(params.verbosity, INT_MAX);
    // This line also puts the process-wide threshold back to 0. Without it, the tests that run
    // later in the same process would log at another level, and their exact output comparisons
    // could fail.
    ASSERT_TRUE(parse(params, { "-v", "-lv", "0" }).ok);
    EXPECT_EQ(params.verbosity, 0);
    EXPECT_EQ(common_log_verbosity_thold.load(), 0);
}

// ---- usage text ---------------------------------------------------------------------

TEST(CommonArgUsage, BlockLayout) {
    // The help column starts after 40 characters. In the first block "-t," is padded to 7,
    // "--threads N" adds 11, and 22 spaces fill the rest. Lines after the first start with the
    // full 40 spaces.
    const std::string pad40(40, ' ');
    EXPECT_EQ(block_of("-t"), "-t,    --threads N" + std::string(22, ' ') +
                                  "number of threads to use during generation (default: -1)\n" + pad40 +
                                  "(env: ORVIK_ARG_THREADS)\n");
    // a 38-character head moves the help to the next line
    EXPECT_EQ(block_of("--control-vector-layer-range"),
              "--control-vector-layer-range START END\n" + pad40 +
                  "layer range to apply the control vector(s) to, start and end inclusive\n");
    // a trailing line break gives no empty line
    EXPECT_EQ(block_of("--prompt-cache-all"),
              "--prompt-cache-all" + std::string(22, ' ') + "if specified, saves user input and generations to cache as well\n");
    // three names; a long line refilled at 70 characters
    EXPECT_EQ(block_of("-v"), "-v,    --verbose, --log-verbose" + std::string(9, ' ') +
                                  "Set verbosity level to infinity (i.e. log all messages, useful for\n" + pad40 +
                                  "debugging)\n");
    EXPECT_EQ(block_of("-s"), "-s,    --seed SEED" + std::string(22, ' ') + "RNG seed (default: -1, use random seed for -1)\n");
    // the helps show the defaults the record held when the table was built
    EXPECT_NE(block_of("--top-p").find("(default: 0.9, 1.0 = disabled)"), std::string::npos);
    EXPECT_NE(block_of("--dry-base").find("(default: 1.75)"), std::string::npos);
    // This list and the letters of --sampling-seq below describe the same default order in two
    // forms, so a change to the default order has to be made in both expectations.
    EXPECT_NE(block_of("--samplers").find("(default: penalties;dry;top_k;typ_p;top_p;min_p;xtc;temperature)"),
              std::string::npos);
    EXPECT_NE(block_of("--sampling-seq").find("(default: edkypmxt)"), std::string::npos);
    // The raw help is checked here because wrapping would break the long line and drop the line
    // break at its end.
    EXPECT_EQ(help_of("--dry-sequence-breaker"),
              "add sequence breaker for DRY sampling, clearing out default breakers ('\\n', ':', '\"', '*') in the "
              "process; use \"none\" to not use any sequence breakers\n");
    // The environment note is part of the help text itself, added as a line of its own. That is
    // why it also appears in the wrapped blocks.
    EXPECT_EQ(help_of("--no-context-shift"),
              "disables context shift on inifinite text generation (default: disabled)\n(env: ORVIK_ARG_NO_CONTEXT_SHIFT)");
    EXPECT_NE(block_of("-e").find("(\\n, \\r, \\t, \\', \\\", \\\\) (default: true)"), std::string::npos);
    EXPECT_NE(block_of("-p").find("if -cnv is set"), std::string::npos);

    common_params changed;
    changed.n_ctx = 123;
    // An empty sampler list is a valid setting and must print as an empty default, not fail or
    // fall back to the built-in order.
    changed.sampling.samplers.clear();
    common_params_context ctx = common_params_parser_init(changed, ORVIK_EXAMPLE_MAIN);
    for (const common_arg & opt : ctx.options) {
        if (std::string(opt.args[0]) == "-c") {
            EXPECT_NE(opt.help.find("(default: 123, 0 = loaded"), std::string::npos);
        }
        if (std::string(opt.args[0]) == "--sampling-seq") {
            EXPECT_NE(opt.help.find("(default: )"), std::string::npos);
        }
    }
    // another program's table keeps its own rows and the one-line prompt help
    common_params         other;
    // The server's table is built to show that rows depend on the program: it has "-a", which the
    // main program refuses, and its prompt row has a shorter help without the note about -cnv.
    common_params_context server = common_params_parser_init(other, ORVIK_EXAMPLE_SERVER);
    bool                  has_alias = false;
    for (const common_arg & opt : server.options) {
        has_alias |= std::string(opt.args[0]) == "-a";
        if (std::string(opt.args[0]) == "-p") {
            EXPECT_EQ(opt.help, "prompt to start generation with");
        }
    }
    EXPECT_TRUE(has_alias);
}

// The blocks of the grammar, RoPE, cache and device rows, written out from
// their help texts by the layout rules (names padded to 7, help from column 41,
// lines refilled at 70 characters, the variable on a line of its own).
TEST(CommonArgUsage, BlocksOfGrammarCacheAndDeviceRows) {
    const std::string pad40(40, ' ');
    auto pad = [](size_t n) { return std::string(n, ' '); };
    struct block_case {
        const char * name;
        std::string  block;
    };
    // These blocks are fixed text, so a change to a help text, a default or a variable name needs
    // a change here as well. In each first line the head and its padding add up to 40 characters:
    // "--rope-scaling {none,linear,yarn}" has 33 and gets 7 spaces.
    const std::vector<block_case> cases = {
        { "--grammar", "--grammar GRAMMAR" + pad(23) +
                           "BNF-like grammar to constrain generations (the notation is described\n" + pad40 +
                           "in README.md) (default: '')\n" },
        { "--grammar-file", "--grammar-file FNAME" + pad(20) + "file to read grammar from\n" },
        { "-j", "-j,    --json-schema SCHEMA" + pad(13) +
                    "JSON schema to constrain generations (https://json-schema.org/), e.g.\n" + pad40 +
                    "`{}` for any JSON object\n" + pad40 + "For schemas w/ external $refs, use --grammar +\n" + pad40 +
                    "json_schema_to_grammar.py instead\n" },
        { "--rope-scaling", "--rope-scaling {none,linear,yarn}" + pad(7) +
                                "RoPE frequency scaling method, defaults to linear unless specified by\n" + pad40 +
                                "the model\n" + pad40 + "(env: ORVIK_ARG_ROPE_SCALING_TYPE)\n" },
        { "--yarn-orig-ctx", "--yarn-orig-ctx N" + pad(23) +
                                 "YaRN: original context size of model (default: 0 = model training\n" + pad40 +
                                 "context size)\n" + pad40 + "(env: ORVIK_ARG_YARN_ORIG_CTX)\n" },
        { "--yarn-ext-factor", "--yarn-ext-factor N" + pad(21) +
                                   "YaRN: extrapolation mix factor (default: -1.0, 0.0 = full\n" + pad40 +
                                   "interpolation)\n" + pad40 + "(env: ORVIK_ARG_YARN_EXT_FACTOR)\n" },
        { "--yarn-attn-factor", "--yarn-attn-factor N" + pad(20) +
                                    "YaRN: scale sqrt(t) or attention magnitude (default: 1.0)\n" + pad40 +
                                    "(env: ORVIK_ARG_YARN_ATTN_FACTOR)\n" },
        { "--yarn-beta-slow", "--yarn-beta-slow N" + pad(22) + "YaRN: high correction dim or alpha (default: 1.0)\n" +
                                  pad40 + "(env: ORVIK_ARG_YARN_BETA_SLOW)\n" },
        { "--yarn-beta-fast", "--yarn-beta-fast N" + pad(22) + "YaRN: low correction dim or beta (default: 32.0)\n" +
                                  pad40 + "(env: ORVIK_ARG_YARN_BETA_FAST)\n" },
        { "-dkvc", "-dkvc, --dump-kv-cache" + pad(18) + "verbose print of the KV cache\n" },
        { "-ctk", "-ctk,  --cache-type-k TYPE" + pad(14) + "KV cache data type for K\n" + pad40 +
                      "allowed values: f32, f16, bf16, q8_0, q4_0, q4_1, iq4_nl, q5_0, q5_1\n" + pad40 +
                      "(default: f16)\n" + pad40 + "(env: ORVIK_ARG_CACHE_TYPE_K)\n" },
        { "-ctv", "-ctv,  --cache-type-v TYPE" + pad(14) + "KV cache data type for V\n" + pad40 +
                      "allowed values: f32, f16, bf16, q8_0, q4_0, q4_1, iq4_nl, q5_0, q5_1\n" + pad40 +
                      "(default: f16)\n" + pad40 + "(env: ORVIK_ARG_CACHE_TYPE_V)\n" },
        { "-dt", "-dt,   --defrag-thold N" + pad(17) +
                     "KV cache defragmentation threshold (default: 0.1, < 0 - disabled)\n" + pad40 +
                     "(env: ORVIK_ARG_DEFRAG_THOLD)\n" },
        { "-np", "-np,   --parallel N" + pad(21) + "number of parallel sequences to decode (default: 1)\n" + pad40 +
                     "(env: ORVIK_ARG_N_PARALLEL)\n" },
        { "--numa", "--numa TYPE" + pad(29) + "attempt optimizations that help on some NUMA systems\n" + pad40 +
                        "- distribute: spread execution evenly over all nodes\n" + pad40 +
                        "- isolate: only spawn threads on CPUs on the node that execution\n" + pad40 + "started on\n" +
                        pad40 + "- numactl: use the CPU map provided by numactl\n" + pad40 +
                        "if run without this previously, it is recommended to drop the system\n" + pad40 +
                        "page cache before using this\n" + pad40 +
                        "see the numactl(8) and numa(7) manual pages for details\n" + pad40 +
                        "(env: ORVIK_ARG_NUMA)\n" },
        { "-dev", "-dev,  --device <dev1,dev2,..>" + pad(10) +
                      "comma-separated list of devices to use for offloading (none = don't\n" + pad40 + "offload)\n" +
                      pad40 + "use --list-devices to see a list of available devices\n" + pad40 +
                      "(env: ORVIK_ARG_DEVICE)\n" },
        { "--list-devices", "--list-devices" + pad(26) + "print list of available devices and exit\n" },
        // a head of exactly 37 characters keeps the help on its line
        { "-ngl", "-ngl,  --gpu-layers, --n-gpu-layers N   number of layers to store in VRAM\n" + pad40 +
                      "(env: ORVIK_ARG_N_GPU_LAYERS)\n" },
        { "-sm", "-sm,   --split-mode {none,layer,row}" + pad(4) + "how to split the model across multiple GPUs, one of:\n" +
                     pad40 + "- none: use one GPU only\n" + pad40 + "- layer (default): split layers and KV across GPUs\n" +
                     pad40 + "- row: split rows across GPUs\n" + pad40 + "(env: ORVIK_ARG_SPLIT_MODE)\n" },
        { "-ts", "-ts,   --tensor-split N0,N1,N2,..." + pad(6) +
                     "fraction of the model to offload to each GPU, comma-separated list of\n" + pad40 +
                     "proportions, e.g. 3,1\n" + pad40 + "(env: ORVIK_ARG_TENSOR_SPLIT)\n" },
        { "--no-mmap", "--no-mmap" + pad(31) +
                           "do not memory-map model (slower load but may reduce pageouts if not\n" + pad40 +
                           "using mlock)\n" + pad40 + "(env: ORVIK_ARG_NO_MMAP)\n" },
    };
    for (const block_case & c : cases) {
        EXPECT_EQ(block_of(c.name), c.block) << c.name;
    }
    // the defaults shown are those of the record the table was built from
    common_params changed;
    changed.cache_type_v     = VEXO_TYPE_Q5_1;
    changed.yarn_beta_fast   = 16.0f;
    changed.sampling.grammar = "root ::= x";
    EXPECT_NE(block_of("-ctv", changed).find("(default: q5_1)"), std::string::npos);
    EXPECT_NE(block_of("--yarn-beta-fast", changed).find("(default: 16.0)"), std::string::npos);
    EXPECT_NE(block_of("--grammar", changed).find("(default: 'root ::= x')"), std::string::npos);
}

TEST(CommonArgUsage, GroupSizesAndTableOrder) {
    common_params         params;
    common_params_context ctx = common_params_parser_init(params, ORVIK_EXAMPLE_MAIN);
    // The total has to match the three group sizes further down: 70, 29 and 21 make 120. Adding or
    // removing a row therefore means changing two numbers in this test.
    EXPECT_EQ(ctx.options.size(), 120u);
    testing::internal::CaptureStdout();
    common_params_print_usage(ctx);
    const std::string out = testing::internal::GetCapturedStdout();

    // every block starts with a line that is not indented
    const char * const headings[] = { "----- common params -----\n\n", "----- sampling params -----\n\n",
                                      "----- example-specific params -----\n\n" };
    std::vector<size_t> group_at;
    for (const char * h : headings) {
        group_at.push_back(out.find(h));
        ASSERT_NE(group_at.back(), std::string::npos) << h;
    }
    // The end of the text serves as a fourth boundary, so the last group can be cut out in the
    // same way as the others.
    group_at.push_back(out.size());
    const size_t expected_rows[] = { 70, 29, 21 };
    for (size_t g = 0; g < 3; g++) {
        std::istringstream lines(out.substr(group_at[g], group_at[g + 1] - group_at[g]));
        std::string        line;
        size_t             heads = 0;
        while (std::getline(lines, line)) {
            // Adds 1 for each line that starts a block. Continued help lines begin with spaces and
            // the group headings with five hyphens, so neither is counted, nor are the empty lines
            // between groups.
            heads += !line.empty() && line[0] != ' ' && line.rfind("-----", 0) != 0;
        }
        EXPECT_EQ(heads, expected_rows[g]) << headings[g];
    }

    // the new rows stand where the table puts them, within their groups
    const std::string text = "\n" + out;
    // Each name is searched for from just behind the previous match, so a row that exists but
    // stands too early is reported like a missing one. Other rows may stand in between. The first
    // failure ends the check, since the later positions would mean nothing.
    auto in_order = [&text](const std::vector<std::string> & heads) {
        size_t at = 0;
        for (const std::string & h : heads) {
            const size_t found = text.find("\n" + h, at);
            if (found == std::string::npos) {
                ADD_FAILURE() << h << " missing or out of order";
                return;
            }
            at = found + 1;
        }
    };
    // The blank or comma at the end of a name keeps similar rows apart: "--rope-scale " cannot
    // match "--rope-scaling". The heading of the next group closes the list, which ties the rows
    // to their group.
    in_order({ "----- common params", "--rope-scaling ", "--rope-scale ", "--rope-freq-base ", "--rope-freq-scale ",
               "--yarn-orig-ctx ", "--yarn-ext-factor ", "--yarn-attn-factor ", "--yarn-beta-slow ",
               "--yarn-beta-fast ", "-dkvc,", "-nkvo,", "-ctk,", "-ctv,", "-dt,", "-np,", "--mlock ", "--no-mmap ",
               "--numa ", "-dev,", "--list-devices ", "-ngl,", "-sm,", "-ts,", "-mg,", "----- sampling params" });
    in_order({ "----- sampling params", "-l,    --logit-bias", "--grammar ", "--grammar-file ", "-j,",
               "----- example-specific params" });
    in_order({ "----- example-specific params", "--no-warmup", "-gan,", "-gaw,", "--chat-template" });
    EXPECT_EQ(out.find("--rpc"), std::string::npos);
    EXPECT_EQ(out.find("--pooling"), std::string::npos);
    EXPECT_EQ(out.find("--draft"), std::string::npos);
    EXPECT_EQ(out.find("--port"), std::string::npos);
}

TEST(CommonArgUsage, BreakIntoLines) {
    const std::string w70(70, 'a');
    const std::string w71(71, 'b');
    // An empty text gives no line at all, and a line break at the end adds no empty line, while an
    // empty line in the middle is kept.
    EXPECT_EQ(break_str_into_lines("", 70), std::vector<std::string>{});
    EXPECT_EQ(break_str_into_lines("a\n", 70), std::vector<std::string>{ "a" });
    EXPECT_EQ(break_str_into_lines("a\n\nb", 70), (std::vector<std::string>{ "a", "", "b" }));
    EXPECT_EQ(break_str_into_lines(w70, 70), std::vector<std::string>{ w70 });
    // A word longer than the width is not cut. It gets a line of its own, 71 characters here, and
    // the next check shows that the words around it move to separate lines and that double spaces
    // vanish.
    EXPECT_EQ(break_str_into_lines(w71, 70), std::vector<std::string>{ w71 });
    EXPECT_EQ(break_str_into_lines("x  " + w71 + "  y", 70), (std::vector<std::string>{ "x", w71, "y" }));
}

TEST(CommonArgUsage, GroupsOfThisProgram) {
    common_params         params;
    common_params_context ctx = common_params_parser_init(params, ORVIK_EXAMPLE_MAIN);
    testing::internal::CaptureStdout();
    common_params_print_usage(ctx);
    const std::string out = testing::internal::GetCapturedStdout();
    const size_t      common_at   = out.find("----- common params -----\n\n");
    // The two line breaks in front belong to the pattern and pin the empty space between groups.
    // The first group has none, so its heading is expected at position 0.
    const size_t      sampling_at = out.find("\n\n----- sampling params -----\n\n");
    const size_t      specific_at = out.find("\n\n----- example-specific params -----\n\n");
    ASSERT_EQ(common_at, 0u);
    ASSERT_NE(sampling_at, std::string::npos);
    ASSERT_NE(specific_at, std::string::npos);
    // sampling rows in their group, rows of this program in the last, COMMON+other-tool rows in the first
    EXPECT_GT(out.find("\n--temp N"), sampling_at);
    EXPECT_LT(out.find("\n--temp N"), specific_at);
    EXPECT_GT(out.find("\n--no-display-prompt"), specific_at);
    EXPECT_GT(out.find("\n--simple-io"), specific_at);
    EXPECT_LT(out.find("\n--lora FNAME"), sampling_at);
    EXPECT_EQ(out.find("--alias"), std::string::npos);
    // the help of the chat-template row ends with the built-in names
    EXPECT_NE(out.find("chatml"), std::string::npos);
}

TEST(CommonArgUsage, CacheTypeNames) {
    // The order counts as well, because this text is what the help of the two cache type options
    // shows.
    EXPECT_EQ(get_all_kv_cache_types(), "f32, f16, bf16, q8_0, q4_0, q4_1, iq4_nl, q5_0, q5_1");
}

// ---- sampler-order readers ----------------------------------------------------------

TEST(CommonSamplerTypes, NamesAndLetters) {
    using T = common_sampler_type;
    EXPECT_EQ(common_sampler_type_to_str(COMMON_SAMPLER_TYPE_TYPICAL_P), "typ_p");
    EXPECT_EQ(common_sampler_type_to_str(COMMON_SAMPLER_TYPE_NONE), "");
    // The value 5 has no sampler behind it. The functions must answer such a number with an empty
    // name and a question mark, which the checks for 5 and 11 below cover.
    EXPECT_EQ(common_sampler_type_to_str((T) 5), "");
    EXPECT_EQ(common_sampler_type_to_chr(COMMON_SAMPLER_TYPE_PENALTIES), 'e');
    EXPECT_EQ(common_sampler_type_to_chr((T) 5), '?');
    EXPECT_EQ(common_sampler_type_to_chr((T) 11), '?');
    // Letters are case-sensitive and unknown ones are skipped, so "kK?t" gives two samplers. The
    // question mark printed for an unknown type does not read back as one.
    EXPECT_EQ(common_sampler_types_from_chars("kK?t"), (std::vector<T>{ COMMON_SAMPLER_TYPE_TOP_K, COMMON_SAMPLER_TYPE_TEMPERATURE }));
    EXPECT_EQ(common_sampler_types_from_chars("dkpmytxie"),
              (std::vector<T>{ COMMON_SAMPLER_TYPE_DRY, COMMON_SAMPLER_TYPE_TOP_K, COMMON_SAMPLER_TYPE_TOP_P,
                               COMMON_SAMPLER_TYPE_MIN_P, COMMON_SAMPLER_TYPE_TYPICAL_P, COMMON_SAMPLER_TYPE_TEMPERATURE,
                               COMMON_SAMPLER_TYPE_XTC, COMMON_SAMPLER_TYPE_INFILL, COMMON_SAMPLER_TYPE_PENALTIES }));
    // The list mixes alternative names, the regular name min_p twice and an empty text. With the
    // flag set, all but the empty one are accepted. Without it only the regular name is, and the
    // repeat is kept both times.
    const std::vector<std::string> names = { "nucleus", "typ", "temp", "min_p", "min_p", "" };
    EXPECT_EQ(common_sampler_types_from_names(names, true),
              (std::vector<T>{ COMMON_SAMPLER_TYPE_TOP_P, COMMON_SAMPLER_TYPE_TYPICAL_P, COMMON_SAMPLER_TYPE_TEMPERATURE,
                               COMMON_SAMPLER_TYPE_MIN_P, COMMON_SAMPLER_TYPE_MIN_P }));
    EXPECT_EQ(common_sampler_types_from_names(names, false),
              (std::vector<T>{ COMMON_SAMPLER_TYPE_MIN_P, COMMON_SAMPLER_TYPE_MIN_P }));
}

// ---- options that end the process or touch process-wide state -----------------------
// Each runs in a fresh process (the death tests re-execute the binary).

// Each body runs in the child and ends it.
[[noreturn]] void run_version() {
    // The bad option after --version must not matter, because the version ends the process as soon
    // as it is read. The exit code 1 at the end is reached only if the parser returns, and then
    // the test fails.
    common_params params;
    std::string   prog = "orvik", v = "--version", bad = "--nope";
    char *        argv[] = { prog.data(), v.data(), bad.data() };
    common_params_parse(3, argv, params, ORVIK_EXAMPLE_MAIN);
    exit(1);
}

void extra_usage(int argc, char ** argv) {
    // The count and the first argument show that the callback gets the original command line, so
    // the test expects "4 -h".
    fprintf(stderr, "extra usage %d %s\n", argc, argv[1]);
}

[[noreturn]] void run_usage() {
    // The parent process matches its pattern against the child's standard error only, so standard
    // output is sent there.
    dup2(STDERR_FILENO, STDOUT_FILENO); // the usage text goes to stdout
    // Without a buffer the usage text is written at once and therefore comes before what
    // extra_usage prints directly to standard error. With a buffer it would appear later, at exit,
    // and the order in the pattern would not hold.
    setvbuf(stdout, nullptr, _IONBF, 0);
    common_params params;
    std::string   prog = "orvik", h = "-h", c = "-c", n = "5";
    char *        argv[] = { prog.data(), h.data(), c.data(), n.data() };
    // The options after -h are valid and are read before the usage is shown. In contrast, an error
    // after -h would win over the help, as the error table shows.
    common_params_parse(4, argv, params, ORVIK_EXAMPLE_MAIN, extra_usage);
    exit(1);
}

std::vector<std::string> breakers_of(const std::vector<std::string> & args) {
    common_params params;
    // The result of the parse is not checked here. A refused line would leave the default breakers
    // in the record, and the comparison in the caller would fail.
    parse(params, args);
    return params.sampling.dry_sequence_breakers;
}

[[noreturn]] void run_sequence_breakers() {
    using L = std::vector<std::string>;
    // The order of these calls matters. The first use of the option in the process drops the four
    // default breakers, so this check must come first, and it is also why the function needs a
    // process of its own.
    bool ok = breakers_of({ "--dry-sequence-breaker", "a", "--dry-sequence-breaker", "b" }) == L{ "a", "b" };
    // the defaults are dropped once per process: later parses keep them
    ok = ok && breakers_of({ "--dry-sequence-breaker", "c" }) == L{ "\n", ":", "\"", "*", "c" };
    // "none" empties the list gathered so far, including the defaults that are no longer dropped
    // at this point, and a breaker after it starts a new list. The backslash and n are turned into
    // a line break at the end of the parse.
    ok = ok && breakers_of({ "--dry-sequence-breaker", "a", "--dry-sequence-breaker", "none",
                             "--dry-sequence-breaker", "b\\n" }) == L{ "b\n" };
    exit(ok ? 0 : 1);
}

// --log-file after --log-disable resumes the log; a later error undoes neither.
[[noreturn]] void run_log_file(const std::string & path) {
    common_params params;
    // The last option makes the whole line fail after the log options have acted. The record is
    // restored, but the log goes on writing to the file, which the message below then proves.
    parse(params, { "--log-disable", "--log-file", path, "--nope" });
    LOG("after\n");
    // The log is written by a worker thread. Pausing it waits until the queue is printed, so the
    // file can be read right after this call.
    common_log_pause(common_log_main());
    FILE * f = fopen(path.c_str(), "r");
    char   buf[64] = {};
    // One byte less than the buffer is read, so the zero-filled array always ends in a null and
    // can be turned into a string. A file that was not created counts as 0 bytes and gives exit
    // code 1.
    const size_t n = f != nullptr ? fread(buf, 1, sizeof(buf) - 1, f) : 0;
    exit(n > 0 && std::string(buf) == "after\n" ? 0 : 1);
}

// The device listing goes to stdout, which the child sends to stderr for the check.
[[noreturn]] void run_list_devices(std::vector<std::string> args) {
    // This must come before the parse, whose helper redirects standard error into a capture.
    // Standard output keeps pointing to the child's first standard error, so the device list still
    // reaches the parent although the process ends while the capture is active.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    setvbuf(stdout, nullptr, _IONBF, 0);
    common_params params;
    parse(params, args);
    // Reached only when the parser returns. The test that puts an unknown option first expects
    // exactly this code.
    exit(1);
}

TEST(CommonArgProcess, ListDevicesPrintsTheGpusAndExitsZero) {
    // this build has the CPU only, which is not listed; arguments after the option are not read
    EXPECT_EXIT(run_list_devices({ "--list-devices", "--nope" }), testing::ExitedWithCode(0), "\nAvailable devices:\n$");
    EXPECT_EXIT(run_list_devices({ "-c", "5", "--list-devices", "-c", "x" }), testing::ExitedWithCode(0),
                "\nAvailable devices:\n$");
    // an error before it ends the parse first
    EXPECT_EXIT(run_list_devices({ "--nope", "--list-devices" }), testing::ExitedWithCode(1), "");
}

TEST(CommonArgProcess, VersionPrintsAndExitsZero) {
    // The build number and the commit are pinned to the values of a build without version
    // information, while the names of the compiler and the target may be anything.
    EXPECT_EXIT(run_version(), testing::ExitedWithCode(0), "^version: 0 \\(unknown\\)\nbuilt with .+ for .+\n$");
}

TEST(CommonArgProcess, UsageAfterTheWholeLineThenExitZero) {
    // The pattern checks the order: the first group heading, a later heading, and the callback's
    // line as the very last text. It needs a dot that also matches line breaks, as in POSIX
    // extended expressions.
    EXPECT_EXIT(run_usage(), testing::ExitedWithCode(0), "----- common params -----\n\n.*-----.*extra usage 4 -h\n$");
}

TEST(CommonArgProcess, FirstSequenceBreakerDropsTheDefaults) {
    // The checks happen in the child and come back as one exit code, 0 only if all three lists
    // matched.
    EXPECT_EXIT(run_sequence_breakers(), testing::ExitedWithCode(0), "");
}

TEST(CommonArgProcess, LogFileOptionsActAtOnce) {
    test_support::temp_dir dir;
    // The file does not exist beforehand, so the option itself has to create it for the child to
    // find the message there.
    EXPECT_EXIT(run_log_file(dir.file("first.log")), testing::ExitedWithCode(0), "");
}

} // namespace
