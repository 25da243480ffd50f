// The option records, the table built for one program, the parser of the
// environment and the command line, the usage text, and the option rows, one
// function per group in table order.
#include "arg.h"

#include "build-info.h"
#include "chat.h"
#include "log.h"
#include "sampling-types.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>

// The element types the cache-type options accept, in the order they list them.
static const std::vector<enum vexo_type> kv_cache_types = {
    VEXO_TYPE_F32,  VEXO_TYPE_F16,  VEXO_TYPE_BF16,   VEXO_TYPE_Q8_0, VEXO_TYPE_Q4_0,
    VEXO_TYPE_Q4_1, VEXO_TYPE_IQ4_NL, VEXO_TYPE_Q5_0, VEXO_TYPE_Q5_1,
};

std::string get_all_kv_cache_types() {
    std::string out;
    for (size_t i = 0; i < kv_cache_types.size(); i++) {
        out += vexo_type_name(kv_cache_types[i]);
        if (i + 1 < kv_cache_types.size()) {
            out += ", ";
        }
    }
    return out;
}

// ---- the option record -------------------------------------------------------------

common_arg::common_arg(const std::initializer_list<const char *> & args, const std::string & help,
                       void (*handler)(common_params & params)) :
    args(args), help(help), handler_void(handler) {}

common_arg::common_arg(const std::initializer_list<const char *> & args, const char * value_hint,
                       const std::string & help, void (*handler)(common_params & params, int value)) :
    args(args), value_hint(value_hint), help(help), handler_int(handler) {}

common_arg::common_arg(const std::initializer_list<const char *> & args, const char * value_hint,
                       const std::string & help, void (*handler)(common_params & params, const std::string & value)) :
    args(args), value_hint(value_hint), help(help), handler_string(handler) {}

common_arg::common_arg(const std::initializer_list<const char *> & args, const char * value_hint,
                       const char * value_hint_2, const std::string & help,
                       void (*handler)(common_params & params, const std::string &, const std::string &)) :
    args(args), value_hint(value_hint), value_hint_2(value_hint_2), help(help), handler_str_str(handler) {}

common_arg & common_arg::set_examples(std::initializer_list<enum orvik_example> examples) {
    this->examples = std::set<enum orvik_example>(examples);
    return *this;
}

common_arg & common_arg::set_env(const char * env) {
    help       = help + "\n(env: " + env + ")";
    this->env  = env;
    return *this;
}

common_arg & common_arg::set_sparam() {
    is_sparam = true;
    return *this;
}

bool common_arg::in_example(enum orvik_example ex) const {
    return examples.find(ex) != examples.end();
}

bool common_arg::get_value_from_env(std::string & output) const {
    if (env == nullptr) {
        return false;
    }
    const char * value = std::getenv(env);
    if (value == nullptr) {
        return false;
    }
    output = value;
    return true;
}

bool common_arg::has_value_from_env() const {
    return env != nullptr && std::getenv(env) != nullptr;
}

// ---- usage text --------------------------------------------------------------------

namespace {

constexpr size_t n_leading_spaces     = 40; // the help column starts after this many characters
constexpr size_t n_char_per_line_help = 70;
constexpr size_t first_name_width     = 7;  // "-t, " padded so the long names line up

} // namespace

std::vector<std::string> break_str_into_lines(const std::string & input, size_t max_char_per_line) {
    std::vector<std::string> result;
    std::istringstream       lines(input);
    std::string              line;
    while (std::getline(lines, line)) {
        if (line.size() <= max_char_per_line) {
            result.push_back(line);
            continue;
        }
        // refill the words of a long line; a word longer than a line stands alone
        std::istringstream words(line);
        std::string        word;
        std::string        current;
        while (words >> word) {
            if (current.size() + (current.empty() ? 0 : 1) + word.size() > max_char_per_line) {
                if (!current.empty()) {
                    result.push_back(current);
                }
                current = word;
            } else {
                current += (current.empty() ? "" : " ") + word;
            }
        }
        if (!current.empty()) {
            result.push_back(current);
        }
    }
    return result;
}

std::string common_arg::to_string() const {
    const std::string leading_spaces(n_leading_spaces, ' ');

    std::string head;
    for (size_t i = 0; i < args.size(); i++) {
        if (i == 0 && args.size() > 1) {
            const std::string first = std::string(args[i]) + ", ";
            head += first;
            if (first.size() < first_name_width) {
                head += std::string(first_name_width - first.size(), ' ');
            }
        } else {
            head += args[i];
            if (i != 0 && i + 1 < args.size()) {
                head += ", ";
            }
        }
    }
    if (value_hint != nullptr) {
        head += std::string(" ") + value_hint;
    }
    if (value_hint_2 != nullptr) {
        head += std::string(" ") + value_hint_2;
    }
    // a head that would run into the help column puts the help on the next line
    if (head.size() > n_leading_spaces - 3) {
        head += "\n" + leading_spaces;
    } else {
        head += std::string(n_leading_spaces - head.size(), ' ');
    }

    std::string out = head;
    const std::vector<std::string> help_lines = break_str_into_lines(help, n_char_per_line_help);
    for (size_t i = 0; i < help_lines.size(); i++) {
        if (i > 0) {
            out += leading_spaces;
        }
        out += help_lines[i] + "\n";
    }
    if (help_lines.empty()) {
        out += "\n";
    }
    return out;
}

void common_params_print_usage(common_params_context & ctx_arg) {
    std::vector<const common_arg *> common_options;
    std::vector<const common_arg *> sparam_options;
    std::vector<const common_arg *> specific_options;
    for (const common_arg & opt : ctx_arg.options) {
        if (opt.is_sparam) {
            sparam_options.push_back(&opt);
        } else if (opt.in_example(ctx_arg.ex)) {
            specific_options.push_back(&opt);
        } else {
            common_options.push_back(&opt);
        }
    }
    auto print_options = [](const std::vector<const common_arg *> & options) {
        for (const common_arg * opt : options) {
            const std::string block = opt->to_string();
            fwrite(block.data(), 1, block.size(), stdout);
        }
    };
    printf("----- common params -----\n\n");
    print_options(common_options);
    printf("\n\n----- sampling params -----\n\n");
    print_options(sparam_options);
    printf("\n\n----- example-specific params -----\n\n");
    print_options(specific_options);
}

// ---- parsing -----------------------------------------------------------------------

void common_params_handle_model_default(common_params & params) {
    if (!params.hf_repo.empty()) {
        if (params.hf_file.empty()) {
            if (params.model.empty()) {
                throw std::invalid_argument("error: --hf-repo requires either --hf-file or --model\n");
            }
            params.hf_file = params.model;
        } else if (params.model.empty()) {
            std::string filename = params.hf_repo + "_" + params.hf_file;
            string_replace_all(filename, "/", "_");
            params.model = fs_get_cache_file(filename);
        }
    } else if (!params.model_url.empty()) {
        if (params.model.empty()) {
            const std::string no_fragment = string_split<std::string>(params.model_url, '#')[0];
            const std::string no_query    = string_split<std::string>(no_fragment, '?')[0];
            params.model                  = fs_get_cache_file(string_split<std::string>(no_query, '/').back());
        }
    } else if (params.model.empty()) {
        params.model = "models/7B/vexo-model-f16.vexf";
    }
}

bool common_params_parse_ex(int argc, char ** argv, common_params_context & ctx_arg) {
    common_params & params = ctx_arg.params;

    std::unordered_map<std::string, common_arg *> arg_to_options;
    for (common_arg & opt : ctx_arg.options) {
        for (const char * name : opt.args) {
            arg_to_options[name] = &opt;
        }
    }

    // the environment first, in table order
    for (common_arg & opt : ctx_arg.options) {
        std::string value;
        if (!opt.get_value_from_env(value)) {
            continue;
        }
        try {
            if (opt.handler_void != nullptr && (value == "1" || value == "true")) {
                opt.handler_void(params);
            }
            if (opt.handler_int != nullptr) {
                opt.handler_int(params, std::stoi(value));
            }
            if (opt.handler_string != nullptr) {
                opt.handler_string(params, value);
            }
        } catch (const std::exception & e) {
            throw std::invalid_argument(
                string_format("error while handling environment variable \"%s\": %s\n\n", opt.env, e.what()));
        }
    }

    // then the command line, in argument order
    const std::string arg_prefix = "--";
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg.compare(0, arg_prefix.size(), arg_prefix) == 0) {
            std::replace(arg.begin(), arg.end(), '_', '-');
        }
        const auto found = arg_to_options.find(arg);
        if (found == arg_to_options.end()) {
            throw std::invalid_argument(string_format("error: invalid argument: %s", arg.c_str()));
        }
        common_arg & opt = *found->second;
        if (opt.has_value_from_env()) {
            fprintf(stderr, "warn: %s environment variable is set, but will be overwritten by command line argument %s\n",
                    opt.env, arg.c_str());
        }
        auto check_arg = [&](int i) {
            if (i + 1 >= argc) {
                throw std::invalid_argument("expected value for argument");
            }
        };
        try {
            if (opt.handler_void != nullptr) {
                opt.handler_void(params);
                continue;
            }
            check_arg(i);
            const std::string value = argv[++i];
            if (opt.handler_int != nullptr) {
                opt.handler_int(params, std::stoi(value));
            } else if (opt.handler_string != nullptr) {
                opt.handler_string(params, value);
            } else if (opt.handler_str_str != nullptr) {
                check_arg(i);
                const std::string value2 = argv[++i];
                opt.handler_str_str(params, value, value2);
            }
        } catch (const std::exception & e) {
            throw std::invalid_argument(string_format(
                "error while handling argument \"%s\": %s\n\nusage:\n%s\n\nto show complete usage, run with -h",
                arg.c_str(), e.what(), opt.to_string().c_str()));
        }
    }

    // completion and checks
    postprocess_cpu_params(params.cpuparams, nullptr);
    postprocess_cpu_params(params.cpuparams_batch, &params.cpuparams);
    postprocess_cpu_params(params.speculative.cpuparams, &params.cpuparams);
    postprocess_cpu_params(params.speculative.cpuparams_batch, &params.cpuparams_batch);

    if (params.prompt_cache_all && (params.interactive || params.interactive_first)) {
        throw std::invalid_argument("error: --prompt-cache-all not supported in interactive mode yet\n");
    }

    common_params_handle_model_default(params);

    if (params.escape) {
        string_process_escapes(params.prompt);
        string_process_escapes(params.input_prefix);
        string_process_escapes(params.input_suffix);
        for (std::string & antiprompt : params.antiprompt) {
            string_process_escapes(antiprompt);
        }
        for (std::string & breaker : params.sampling.dry_sequence_breakers) {
            string_process_escapes(breaker);
        }
    }

    if (!params.kv_overrides.empty()) {
        // the empty key ends the list for the model loader
        params.kv_overrides.emplace_back();
        params.kv_overrides.back() = orvik_model_kv_override{};
    }

    if (params.reranking && params.embedding) {
        throw std::invalid_argument("error: either --embedding or --reranking can be specified, but not both");
    }
    return true;
}

bool common_params_parse(int argc, char ** argv, common_params & params, enum orvik_example ex,
                         void (*print_usage)(int, char **)) {
    common_params_context ctx_arg  = common_params_parser_init(params, ex, print_usage);
    const common_params   params_org = ctx_arg.params;

    try {
        common_params_parse_ex(argc, argv, ctx_arg);
    } catch (const std::exception & e) {
        // Every failure, including one raised after the command line (such as
        // a cache folder that cannot be made), restores the record.
        fprintf(stderr, "%s\n", e.what());
        ctx_arg.params = params_org;
        return false;
    }

    if (ctx_arg.params.usage) {
        common_params_print_usage(ctx_arg);
        if (ctx_arg.print_usage != nullptr) {
            ctx_arg.print_usage(argc, argv);
        }
        fflush(stdout);
        exit(0);
    }
    return true;
}

// ---- rows: general, threads and CPU ------------------------------------------------

namespace {

// A row is kept when it belongs to the table's program or to every program.
void add_opt(common_params_context & ctx, common_arg arg) {
    if (arg.in_example(ctx.ex) || arg.in_example(ORVIK_EXAMPLE_COMMON)) {
        ctx.options.push_back(std::move(arg));
    }
}

const char * bool_text(bool value) {
    return value ? "true" : "false";
}

// Thread counts of 0 or below mean every hardware thread.
int32_t thread_count_or_hardware(int value) {
    return value <= 0 ? (int32_t) std::thread::hardware_concurrency() : value;
}

void set_priority(cpu_params & cpu, int prio) {
    if (prio < 0 || prio > 3) {
        throw std::invalid_argument("invalid value");
    }
    cpu.priority = (enum vexo_sched_priority) prio;
}

void add_cpu_mask(cpu_params & cpu, const std::string & mask) {
    cpu.mask_valid = true;
    if (!parse_cpu_mask(mask, cpu.cpumask)) {
        throw std::invalid_argument("invalid cpumask");
    }
}

void add_cpu_range(cpu_params & cpu, const std::string & range) {
    cpu.mask_valid = true;
    if (!parse_cpu_range(range, cpu.cpumask)) {
        throw std::invalid_argument("invalid range");
    }
}

void add_general_rows(common_params_context & ctx) {
    const common_params & params = ctx.params;

    add_opt(ctx, common_arg({ "-h", "--help", "--usage" }, "print usage and exit",
                            [](common_params & params) { params.usage = true; }));
    add_opt(ctx, common_arg({ "--version" }, "show version and build info", [](common_params &) {
        fprintf(stderr, "version: %d (%s)\n", ORVIK_BUILD_NUMBER, ORVIK_COMMIT);
        fprintf(stderr, "built with %s for %s\n", ORVIK_COMPILER, ORVIK_BUILD_TARGET);
        exit(0);
    }));
    add_opt(ctx, common_arg({ "--verbose-prompt" },
                            string_format("print a verbose prompt before generation (default: %s)",
                                          bool_text(params.verbose_prompt)),
                            [](common_params & params) { params.verbose_prompt = true; }));
    add_opt(ctx, common_arg({ "--no-display-prompt" },
                            string_format("don't print prompt at generation (default: %s)",
                                          bool_text(!params.display_prompt)),
                            [](common_params & params) { params.display_prompt = false; })
                     .set_examples({ ORVIK_EXAMPLE_MAIN }));
    add_opt(ctx, common_arg({ "-co", "--color" },
                            string_format("colorise output to distinguish prompt and user input from generations "
                                          "(default: %s)",
                                          bool_text(params.use_color)),
                            [](common_params & params) { params.use_color = true; })
                     .set_examples({ ORVIK_EXAMPLE_MAIN, ORVIK_EXAMPLE_INFILL, ORVIK_EXAMPLE_SPECULATIVE,
                                     ORVIK_EXAMPLE_LOOKUP }));
    add_opt(ctx, common_arg({ "-t", "--threads" }, "N",
                            string_format("number of threads to use during generation (default: %d)",
                                          params.cpuparams.n_threads),
                            [](common_params & params, int value) {
                                params.cpuparams.n_threads = thread_count_or_hardware(value);
                            })
                     .set_env("ORVIK_ARG_THREADS"));
    add_opt(ctx, common_arg({ "-tb", "--threads-batch" }, "N",
                            "number of threads to use during batch and prompt processing (default: same as --threads)",
                            [](common_params & params, int value) {
                                params.cpuparams_batch.n_threads = thread_count_or_hardware(value);
                            }));
    add_opt(ctx, common_arg({ "-C", "--cpu-mask" }, "M",
                            "CPU affinity mask: arbitrarily long hex. Complements cpu-range (default: \"\")",
                            [](common_params & params, const std::string & mask) {
                                add_cpu_mask(params.cpuparams, mask);
                            }));
    add_opt(ctx, common_arg({ "-Cr", "--cpu-range" }, "lo-hi", "range of CPUs for affinity. Complements --cpu-mask",
                            [](common_params & params, const std::string & range) {
                                add_cpu_range(params.cpuparams, range);
                            }));
    add_opt(ctx, common_arg({ "--cpu-strict" }, "<0|1>",
                            string_format("use strict CPU placement (default: %u)\n",
                                          (unsigned) params.cpuparams.strict_cpu),
                            [](common_params & params, const std::string & value) {
                                params.cpuparams.strict_cpu = std::stoul(value) != 0;
                            }));
    add_opt(ctx, common_arg({ "--prio" }, "N",
                            string_format("set process/thread priority : 0-normal, 1-medium, 2-high, 3-realtime "
                                          "(default: %d)\n",
                                          (int) params.cpuparams.priority),
                            [](common_params & params, int prio) { set_priority(params.cpuparams, prio); }));
    add_opt(ctx, common_arg({ "--poll" }, "<0...100>",
                            string_format("use polling level to wait for work (0 - no polling, default: %u)\n",
                                          (unsigned) params.cpuparams.poll),
                            [](common_params & params, const std::string & value) {
                                params.cpuparams.poll = (uint32_t) std::stoul(value);
                            }));
    add_opt(ctx, common_arg({ "-Cb", "--cpu-mask-batch" }, "M",
                            "CPU affinity mask: arbitrarily long hex. Complements cpu-range-batch (default: same as "
                            "--cpu-mask)",
                            [](common_params & params, const std::string & mask) {
                                add_cpu_mask(params.cpuparams_batch, mask);
                            }));
    add_opt(ctx, common_arg({ "-Crb", "--cpu-range-batch" }, "lo-hi",
                            "ranges of CPUs for affinity. Complements --cpu-mask-batch",
                            [](common_params & params, const std::string & range) {
                                add_cpu_range(params.cpuparams_batch, range);
                            }));
    add_opt(ctx, common_arg({ "--cpu-strict-batch" }, "<0|1>",
                            "use strict CPU placement (default: same as --cpu-strict)",
                            [](common_params & params, int value) { params.cpuparams_batch.strict_cpu = value != 0; }));
    add_opt(ctx, common_arg({ "--prio-batch" }, "N",
                            string_format("set process/thread priority : 0-normal, 1-medium, 2-high, 3-realtime "
                                          "(default: %d)\n",
                                          (int) params.cpuparams_batch.priority),
                            [](common_params & params, int prio) { set_priority(params.cpuparams_batch, prio); }));
    add_opt(ctx, common_arg({ "--poll-batch" }, "<0|1>", "use polling to wait for work (default: same as --poll)",
                            [](common_params & params, int value) { params.cpuparams_batch.poll = (uint32_t) value; }));
}

//@@ROWS@@

} // namespace

// ---- the table ---------------------------------------------------------------------

common_params_context common_params_parser_init(common_params & params, enum orvik_example ex,
                                                void (*print_usage)(int, char **)) {
    vexo_backend_load_all();

    common_params_context ctx_arg(params);
    ctx_arg.ex          = ex;
    ctx_arg.print_usage = print_usage;

    // The groups in table order; each appends its rows.
    add_general_rows(ctx_arg);
    //@@GROUPS@@
    return ctx_arg;
}
