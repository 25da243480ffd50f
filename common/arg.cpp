// The option records, the table built for one program, the parser of the
// environment and the command line, the usage text, and the option rows, one
// function per group in table order.
#include "arg.h"

#include "build-info.h"
#include "chat.h"
#include "json-schema-to-grammar.h"
#include "log.h"
#include "sampling.h"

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

// Joins the type names with ", " and leaves no separator after the last one, in the order of the
// table above. The help of --cache-type-k and --cache-type-v prints this text, and
// kv_cache_type_from_str searches the same table, so a type added to the table is both documented
// and accepted without touching the rows.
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

// The lambda's signature picks the overload, and the overload decides how the parser feeds the
// option: an int handler gets the text after std::stoi, so a word or a number that does not fit
// int fails before the handler runs. Handlers are plain function pointers, so a lambda that
// captures something will not convert; what it needs has to come through params.
common_arg::common_arg(const std::initializer_list<const char *> & args, const char * value_hint,
                       const std::string & help, void (*handler)(common_params & params, int value)) :
    args(args), value_hint(value_hint), help(help), handler_int(handler) {}

// The text reaches the handler unconverted. Rows take this form for words, paths and lists, and
// also for floats and unsigned numbers, which the handler converts itself with std::stof or
// std::stoul. An exception from that conversion is caught by the parser just like one from its own
// std::stoi.
common_arg::common_arg(const std::initializer_list<const char *> & args, const char * value_hint,
                       const std::string & help, void (*handler)(common_params & params, const std::string & value)) :
    args(args), value_hint(value_hint), help(help), handler_string(handler) {}

// For options that consume two following arguments, such as --lora-scaled FNAME SCALE. The
// environment pass of the parser has branches for the flag, int and string handlers but none for
// this one, so a row built here takes its values from the command line alone.
common_arg::common_arg(const std::initializer_list<const char *> & args, const char * value_hint,
                       const char * value_hint_2, const std::string & help,
                       void (*handler)(common_params & params, const std::string &, const std::string &)) :
    args(args), value_hint(value_hint), value_hint_2(value_hint_2), help(help), handler_str_str(handler) {}

// Replaces the set rather than adding to it. A row that should stay in every program's table and
// also count as specific to one program must therefore name ORVIK_EXAMPLE_COMMON again, as --lora
// does next to ORVIK_EXAMPLE_EXPORT_LORA. A row that does not call this keeps the set its record
// started with.
common_arg & common_arg::set_examples(std::initializer_list<enum orvik_example> examples) {
    this->examples = std::set<enum orvik_example>(examples);
    return *this;
}

// Appends the variable's name to the help as a line of its own, so the usage text documents it
// without further work in the row. The record keeps the pointer and not a copy of the name, so the
// string has to outlive the table; the rows pass literals.
common_arg & common_arg::set_env(const char * env) {
    help       = help + "\n(env: " + env + ")";
    this->env  = env;
    return *this;
}

// The flag moves the row to the sampling section of the usage text, where it outranks the set of
// examples. It changes neither how the option is parsed nor whether add_opt keeps the row.
common_arg & common_arg::set_sparam() {
    is_sparam = true;
    return *this;
}

// A plain membership test that gives ORVIK_EXAMPLE_COMMON no special meaning. add_opt asks about
// the common value separately, and common_params_print_usage depends on the exact answer to tell a
// program's own rows from the shared ones.
bool common_arg::in_example(enum orvik_example ex) const {
    return examples.find(ex) != examples.end();
}

// False means either that the option has no variable or that the variable is not set, and output
// is left untouched in both cases. A variable that is set to nothing still counts as set and
// yields an empty string, which an int option then fails to convert.
bool common_arg::get_value_from_env(std::string & output) const {
    if (env == nullptr) {
        return false;
    }
    const char * value = std::getenv(env);
    if (value == nullptr) {
        return false;
    }
    // Copied at once, because the pointer from getenv refers to storage of the environment that a
    // later change to the environment may overwrite.
    output = value;
    return true;
}

// Tests presence without reading the text. The parser calls it when an argument is found on the
// command line, to warn that a variable for the same option was set too.
bool common_arg::has_value_from_env() const {
    return env != nullptr && std::getenv(env) != nullptr;
}

// ---- usage text --------------------------------------------------------------------

namespace {

constexpr size_t n_leading_spaces     = 40; // the help column starts after this many characters
// Counted in bytes and without the indent, so a full help line ends at column 110: 40 characters
// of indent plus 70 of text.
constexpr size_t n_char_per_line_help = 70;
constexpr size_t first_name_width     = 7;  // "-t, " padded so the long names line up

} // namespace

// Wraps text for the help column. Line feeds in the input are kept as breaks, and a line longer
// than the limit is split at whitespace. With a limit of 10, "alpha beta gamma" gives "alpha beta"
// (5 + 1 + 4 = 10 still fits) and "gamma". Empty input gives no lines at all, which to_string has
// to handle.
std::vector<std::string> break_str_into_lines(const std::string & input, size_t max_char_per_line) {
    std::vector<std::string> result;
    std::istringstream       lines(input);
    std::string              line;
    while (std::getline(lines, line)) {
        // A line that fits is kept character for character, including runs of spaces and empty
        // lines, so hand-made layout in a help text survives. Refilling a long line goes through
        // operator>>, which reduces each run of whitespace to a single space.
        if (line.size() <= max_char_per_line) {
            result.push_back(line);
            continue;
        }
        // refill the words of a long line; a word longer than a line stands alone
        std::istringstream words(line);
        std::string        word;
        std::string        current;
        while (words >> word) {
            // The sum is the length the line would have with this word: the text so far, one space
            // unless the line is still empty, and the word. For the first word of a line the
            // current text is empty, so an overlong word makes the test true without pushing an
            // empty line before it.
            if (current.size() + (current.empty() ? 0 : 1) + word.size() > max_char_per_line) {
                if (!current.empty()) {
                    result.push_back(current);
                }
                current = word;
            } else {
                current += (current.empty() ? "" : " ") + word;
            }
        }
        // The loop pushes a line when the next word does not fit, so the last line is still
        // pending here. A long line made of whitespace alone has no words, and this test keeps it
        // from adding an empty line.
        if (!current.empty()) {
            result.push_back(current);
        }
    }
    return result;
}

// Builds the block for one option: names, value hints, padding up to the help column, then the
// wrapped help, ending in a line feed. It serves the usage text and the error for a failed
// handler. For "-t", "--threads" with the hint N, the head is "-t,    --threads N", 18 characters,
// and 22 spaces follow it.
std::string common_arg::to_string() const {
    const std::string leading_spaces(n_leading_spaces, ' ');

    std::string head;
    for (size_t i = 0; i < args.size(); i++) {
        if (i == 0 && args.size() > 1) {
            // A first name is padded to 7 characters when a second one follows, so that the long
            // names line up. "-t, " has 4 characters and gets 3 spaces, "-Crb, " has 6 and gets
            // one, and "-Crbd, " has 7 and gets none. A long first name such as "--perplexity, "
            // simply pushes the second one to the right. An option with a single name takes the
            // other branch and is not padded.
            const std::string first = std::string(args[i]) + ", ";
            head += first;
            if (first.size() < first_name_width) {
                head += std::string(first_name_width - first.size(), ' ');
            }
        } else {
            head += args[i];
            // Names after the first are followed by a comma unless they are the last, so "-h",
            // "--help", "--usage" ends in "--usage" with nothing behind it. The comma after the
            // first name was already added in the branch above.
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
        // The limit is 40 - 3 = 37 characters, so a head of 38 or more moves its help to a fresh
        // line. That line starts with the full indent, which lets the code below append the first
        // help line in the same way for both cases.
        head += "\n" + leading_spaces;
    } else {
        // The test above holds the head to 37 characters at this point, so the unsigned difference
        // cannot wrap and at least 3 spaces part the names from the help.
        head += std::string(n_leading_spaces - head.size(), ' ');
    }

    std::string out = head;
    // The first help line continues the line that holds the head, which already reaches the help
    // column; the following ones bring their own indent. This is why the indent is skipped for
    // index 0.
    const std::vector<std::string> help_lines = break_str_into_lines(help, n_char_per_line_help);
    for (size_t i = 0; i < help_lines.size(); i++) {
        if (i > 0) {
            out += leading_spaces;
        }
        out += help_lines[i] + "\n";
    }
    // An empty help text wraps to no lines, so the loop above wrote no line feed. Without this one
    // the next option would start on the same line as this head.
    if (help_lines.empty()) {
        out += "\n";
    }
    return out;
}

// Sorts the rows into three sections, keeping table order within each, and prints them to stdout.
// The vectors hold pointers into ctx_arg.options, so the table must not change while they are in
// use. The defaults shown are those from when the table was built, because the help strings were
// formatted then: "--threads 4 --help" does not print 4 as the default.
void common_params_print_usage(common_params_context & ctx_arg) {
    std::vector<const common_arg *> common_options;
    std::vector<const common_arg *> sparam_options;
    std::vector<const common_arg *> specific_options;
    for (const common_arg & opt : ctx_arg.options) {
        // The order of the tests matters. A sampling row goes to its own section even when it is
        // also tied to the current program, and a row that is both common and specific, like
        // --lora for the adapter export, is listed as specific. Each row is printed once.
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
            // Written with fwrite because the block is data and not a format string: a percent
            // sign in a help text must come out as it is. It goes through the same stdout buffer
            // as the printf headings, so the order on the screen holds.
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

// The text of a handler's failure. The number conversions of the standard
// library name only themselves ("stoi"), so their failures say what was wrong.
static std::string conversion_message(const std::exception & e) {
    // With libstdc++ the text of a failed std::stoi is just "stoi", which tells a user nothing, so
    // a text equal to one of these names is replaced. The comparison covers the whole text, so a
    // message that merely mentions a conversion is left alone.
    const std::string what = e.what();
    static const char * const conversions[] = { "stoi", "stol", "stoll", "stoul", "stoull", "stof", "stod" };
    for (const char * name : conversions) {
        if (what == name) {
            // The type of the exception separates the two causes: std::stoi throws
            // std::out_of_range for "99999999999" and std::invalid_argument for "abc". The cast is
            // made on a pointer so that a mismatch gives null instead of throwing another
            // exception.
            return dynamic_cast<const std::out_of_range *>(&e) != nullptr ? "number out of range" : "not a number";
        }
    }
    // Messages thrown by the handlers themselves, such as "invalid value" or "expected value for
    // argument", pass through unchanged.
    return what;
}

// Settles params.model once the options are known. A repository takes precedence over a URL, and
// the built-in path is the last resort. Running after the whole command line makes the result
// independent of the order in which the options were given. If a repository, its file and a model
// path are all set, nothing is changed.
void common_params_handle_model_default(common_params & params) {
    if (!params.hf_repo.empty()) {
        if (params.hf_file.empty()) {
            if (params.model.empty()) {
                throw std::invalid_argument("error: --hf-repo requires either --hf-file or --model\n");
            }
            // With --hf-repo and --model but no --hf-file, the model path also serves as the
            // file's name in the repository. params.model keeps its value, so both fields end up
            // with the same text.
            params.hf_file = params.model;
        } else if (params.model.empty()) {
            // The cache is addressed by a single file name, so the slashes of repository and file
            // are turned into underscores: "org/name" and "sub/m.vexf" become
            // "org_name_sub_m.vexf". Having the repository in the name keeps files of the same
            // name from different repositories apart.
            std::string filename = params.hf_repo + "_" + params.hf_file;
            string_replace_all(filename, "/", "_");
            params.model = fs_get_cache_file(filename);
        }
    } else if (!params.model_url.empty()) {
        if (params.model.empty()) {
            // Cuts the fragment, then the query, then takes the last path segment:
            // "host/dir/m.vexf?download=true#top" becomes "host/dir/m.vexf?download=true", then
            // "host/dir/m.vexf", then "m.vexf". If the query were left on, it would become part of
            // the local file name.
            const std::string no_fragment = string_split<std::string>(params.model_url, '#')[0];
            const std::string no_query    = string_split<std::string>(no_fragment, '?')[0];
            const std::string name        = string_split<std::string>(no_query, '/').back();
            // the name becomes a path in the cache folder: it must name a file there
            if (name.empty() || name == "." || name == "..") {
                throw std::invalid_argument("error: the model URL does not end in a file name: " + params.model_url +
                                            "\n(give the file's path with --model)\n");
            }
            params.model = fs_get_cache_file(name);
        }
    } else if (params.model.empty()) {
        // Used when no repository, URL or path was given. The same literal stands in the help text
        // of --model in add_model_rows, so the two have to be changed together.
        params.model = "models/7B/vexo-model-f16.vexf";
    }
}

// Runs in stages: index the names, apply the environment, apply the command line, then complete
// and check the record. Later writes win, so for an option that assigns its value the command line
// overrides the environment. A failure is thrown with the record partly written;
// common_params_parse is the caller that puts the old values back.
bool common_params_parse_ex(int argc, char ** argv, common_params_context & ctx_arg) {
    common_params & params = ctx_arg.params;

    // Maps each spelling of an option to its row. The values point into ctx_arg.options, so the
    // table may not gain or lose rows until parsing is over.
    std::unordered_map<std::string, common_arg *> arg_to_options;
    for (common_arg & opt : ctx_arg.options) {
        for (const char * name : opt.args) {
            // Assignment rather than insertion: if two rows shared a name, the later row in table
            // order would receive the argument.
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
            // A flag reacts to the exact texts "1" and "true". Other values, "0" included, are
            // passed over without an error and do not switch the flag the other way, so
            // ORVIK_ARG_NO_MMAP=0 leaves memory mapping as it was.
            if (opt.handler_void != nullptr && (value == "1" || value == "true")) {
                opt.handler_void(params);
            }
            if (opt.handler_int != nullptr) {
                // A value that is not a number throws here, before the handler sees anything. The
                // environment is read on every parse, so such a variable makes the parse fail even
                // when the same option is also given correctly on the command line.
                opt.handler_int(params, std::stoi(value));
            }
            if (opt.handler_string != nullptr) {
                opt.handler_string(params, value);
            }
        } catch (const std::exception & e) {
            // Names the variable instead of an option, so that a user who typed nothing wrong on
            // the command line can find the source. The row is known to have a variable at this
            // point, since a value was read from it.
            throw std::invalid_argument(string_format("error while handling environment variable \"%s\": %s\n\n",
                                                      opt.env, conversion_message(e).c_str()));
        }
    }

    // then the command line, in argument order
    const std::string arg_prefix = "--";
    // Starts at 1 because argv[0] is the program's name. The body advances i itself when it takes
    // values, so one turn of the loop handles one option together with its arguments.
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // Long names accept underscores for hyphens: "--ctx_size" is looked up as "--ctx-size".
        // Names with a single hyphen are compared as typed. The change is made on a copy of the
        // name, so an underscore in a value, such as a path, is not affected.
        if (arg.compare(0, arg_prefix.size(), arg_prefix) == 0) {
            std::replace(arg.begin(), arg.end(), '_', '-');
        }
        const auto found = arg_to_options.find(arg);
        if (found == arg_to_options.end()) {
            // Thrown outside the try block below, so an unknown name is reported without the usage
            // block; there is no row whose help could be shown.
            throw std::invalid_argument(string_format("error: invalid argument: %s", arg.c_str()));
        }
        common_arg & opt = *found->second;
        // The variable's value was already applied in the environment pass. The warning goes to
        // stderr before the handler runs, so it appears even if the argument then turns out to be
        // bad.
        if (opt.has_value_from_env()) {
            fprintf(stderr, "warn: %s environment variable is set, but will be overwritten by command line argument %s\n",
                    opt.env, arg.c_str());
        }
        // The parameter hides the loop variable of the same name and means the position of the
        // last argument already consumed. With argc 3 and "-c" at index 2, the test 2 + 1 >= 3
        // holds and the missing value is reported. An option with two values repeats the check
        // after i has moved on.
        auto check_arg = [&](int i) {
            if (i + 1 >= argc) {
                throw std::invalid_argument("expected value for argument");
            }
        };
        try {
            // A flag takes no value, so the loop goes straight on to the next argument. This must
            // come before the check below, which would otherwise refuse a flag placed last on the
            // command line.
            if (opt.handler_void != nullptr) {
                opt.handler_void(params);
                continue;
            }
            // Has to precede the increment: argv[argc] is a null pointer, and building a
            // std::string from it is undefined. The next argument is taken as the value whatever
            // it looks like, so "-p --color" sets the prompt to "--color" and leaves colours
            // alone.
            check_arg(i);
            const std::string value = argv[++i];
            if (opt.handler_int != nullptr) {
                opt.handler_int(params, std::stoi(value));
            } else if (opt.handler_string != nullptr) {
                opt.handler_string(params, value);
            } else if (opt.handler_str_str != nullptr) {
                // The first value has moved i forward by one, so the same check now asks for the
                // second. An option with one of its two values missing fails here before its
                // handler is called.
                check_arg(i);
                const std::string value2 = argv[++i];
                opt.handler_str_str(params, value, value2);
            }
        } catch (const std::exception & e) {
            // Wraps a missing value, a failed conversion and a refusal by the handler in one form,
            // and adds the help block of the option concerned. The name shown is the one looked
            // up, with underscores already replaced.
            throw std::invalid_argument(string_format(
                "error while handling argument \"%s\": %s\n\nusage:\n%s\n\nto show complete usage, run with -h",
                arg.c_str(), conversion_message(e).c_str(), opt.to_string().c_str()));
        }
    }

    // completion and checks
    postprocess_cpu_params(params.cpuparams, nullptr);
    // The order of these calls matters. The generation set is completed first without a model; the
    // batch set and the draft set are then given that finished set, and the draft batch set is
    // given the finished batch set. Moving a call up would hand it a model that is not complete
    // yet.
    postprocess_cpu_params(params.cpuparams_batch, &params.cpuparams);
    postprocess_cpu_params(params.speculative.cpuparams, &params.cpuparams);
    postprocess_cpu_params(params.speculative.cpuparams_batch, &params.cpuparams_batch);

    // Checked once both passes are over, so the conflict is found whichever option came first.
    if (params.prompt_cache_all && (params.interactive || params.interactive_first)) {
        throw std::invalid_argument("error: --prompt-cache-all not supported in interactive mode yet\n");
    }

    // Placed after the passes so that it sees the final repository, file, URL and model path. It
    // can throw, and that failure ends the parse like a bad argument does.
    common_params_handle_model_default(params);

    // Escapes are processed a single time at the end, so -e and --no-escape act on texts given
    // before them as well, and the later of the two decides. Text that --file put into the prompt
    // is treated the same as text from --prompt.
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
        // The end marker is added after the last --override-kv, since an entry pushed behind it
        // would lie beyond the end of the list for a reader that stops at the empty key. With no
        // overrides the vector stays empty and gets no marker.
        params.kv_overrides.back() = orvik_model_kv_override{};
    }

    // Two flags that may each come from the environment or the command line; testing here catches
    // a mixed pair too.
    if (params.reranking && params.embedding) {
        throw std::invalid_argument("error: either --embedding or --reranking can be specified, but not both");
    }
    return true;
}

// Builds the table, parses, and either reports a failure or prints the usage on request. On
// failure it writes the message to stderr, puts the record back and returns false, leaving the
// exit code to the caller. On success it returns true with the options applied.
bool common_params_parse(int argc, char ** argv, common_params & params, enum orvik_example ex,
                         void (*print_usage)(int, char **)) {
    common_params_context ctx_arg  = common_params_parser_init(params, ex, print_usage);
    // Taken after the table is built and before any handler runs, so it holds the caller's values.
    // Restoring from it also drops entries that repeatable options appended, and not just
    // overwritten fields.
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

    // Reached after a parse without errors. "-h" together with a wrong argument therefore reports
    // the error and not the usage, and options after "-h" are still read and checked.
    if (ctx_arg.params.usage) {
        common_params_print_usage(ctx_arg);
        if (ctx_arg.print_usage != nullptr) {
            ctx_arg.print_usage(argc, argv);
        }
        fflush(stdout);
        // A request for help ends the process with success, so the caller does not get control
        // back and needs no case for it. The program's own print_usage, if it gave one, has run
        // before this.
        exit(0);
    }
    return true;
}

// ---- rows: general, threads and CPU ------------------------------------------------

namespace {

// A row is kept when it belongs to the table's program or to every program.
void add_opt(common_params_context & ctx, common_arg arg) {
    // Takes the row by value: the set_ calls return a reference to a temporary, and this copy is
    // what outlives the statement. A row that is dropped disappears entirely, so its names are
    // unknown to the parser, its variable is not read and the usage text does not list it.
    if (arg.in_example(ctx.ex) || arg.in_example(ORVIK_EXAMPLE_COMMON)) {
        ctx.options.push_back(std::move(arg));
    }
}

// The flag rows use this to show a default in their help as a word, since string_format would
// otherwise print a number.
const char * bool_text(bool value) {
    return value ? "true" : "false";
}

// Thread counts of 0 or below mean every hardware thread.
int32_t thread_count_or_hardware(int value) {
    // Turns "-t 0" or "-t -1" into the count reported by the standard library, while "-t 8" stays
    // 8. The conversion happens in the handler, so the record holds the resolved number and not
    // the 0 that was typed.
    return value <= 0 ? (int32_t) std::thread::hardware_concurrency() : value;
}

// A word or number outside the row's set of choices: any such text is refused with one message.
[[noreturn]] void throw_invalid_value() {
    // Marked as not returning, which lets parse_word end in a call to it without a return value of
    // its own.
    throw std::invalid_argument("invalid value");
}

// Shared by the four priority rows: generation, batch, and the same pair for the draft model. The
// range is tested before the cast so that the enum does not receive a number outside 0 to 3; 4 or
// -1 ends in "invalid value" and leaves the old priority in place.
void set_priority(cpu_params & cpu, int prio) {
    if (prio < 0 || prio > 3) {
        throw_invalid_value();
    }
    cpu.priority = (enum vexo_sched_priority) prio;
}

// Shared by the -C, -Cb, -Cd and -Cbd rows. parse_cpu_mask writes to the same cpumask array that
// add_cpu_range fills, which is what lets a mask and a range be given together, as the help of
// both says. The set is flagged as having a mask before the text is read, and a text that is
// refused leaves that flag on until the parser restores the record.
void add_cpu_mask(cpu_params & cpu, const std::string & mask) {
    cpu.mask_valid = true;
    if (!parse_cpu_mask(mask, cpu.cpumask)) {
        throw std::invalid_argument("invalid cpumask");
    }
}

// The mask is marked valid before the range is read, so a failed range still
// sets the flag (the parser restores the whole record after a failure).
void add_cpu_range(cpu_params & cpu, const std::string & range, const char * failure = "invalid range") {
    cpu.mask_valid = true;
    // The wording of the failure is a parameter because one row reports it differently; callers
    // that pass nothing get "invalid range".
    if (!parse_cpu_range(range, cpu.cpumask)) {
        throw std::invalid_argument(failure);
    }
}

// The outer params is a read-only view of the record that supplies the defaults printed in the
// help. The lambda parameter of the same name hides it and is the record being written when the
// option is parsed, possibly much later. The add_ functions that follow use the same pattern.
void add_general_rows(common_params_context & ctx) {
    const common_params & params = ctx.params;

    // Sets a flag and lets parsing go on; common_params_parse prints the usage afterwards, when it
    // also has the argument vector to hand to the program's own usage function.
    add_opt(ctx, common_arg({ "-h", "--help", "--usage" }, "print usage and exit",
                            [](common_params & params) { params.usage = true; }));
    // Unlike -h this exits inside the handler, so arguments after it are not read and the final
    // checks do not run. The environment has been applied by then, and a bad variable would
    // already have failed. The text goes to stderr, which keeps stdout empty.
    add_opt(ctx, common_arg({ "--version" }, "show version and build info", [](common_params &) {
        fprintf(stderr, "version: %d (%s)\n", ORVIK_BUILD_NUMBER, ORVIK_COMMIT);
        fprintf(stderr, "built with %s for %s\n", ORVIK_COMPILER, ORVIK_BUILD_TARGET);
        exit(0);
    }));
    add_opt(ctx, common_arg({ "--verbose-prompt" },
                            string_format("print a verbose prompt before generation (default: %s)",
                                          bool_text(params.verbose_prompt)),
                            [](common_params & params) { params.verbose_prompt = true; }));
    // The default is printed negated because the option is phrased as a negative: with
    // display_prompt true the option itself is off, shown as "false".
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
    // A count that is given is resolved at once. One that is not given stays as the record had it,
    // until postprocess_cpu_params runs after parsing.
    add_opt(ctx, common_arg({ "-t", "--threads" }, "N",
                            string_format("number of threads to use during generation (default: %d)",
                                          params.cpuparams.n_threads),
                            [](common_params & params, int value) {
                                params.cpuparams.n_threads = thread_count_or_hardware(value);
                            })
                     .set_env("ORVIK_ARG_THREADS"));
    // Writes the batch set alone. When the option is absent, the set goes through completion with
    // the finished generation set beside it, which is the "same as --threads" of the help.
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
    // Read as text and converted with std::stoul. The result is compared with 0, so a number other
    // than 1 also switches strict placement on.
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
    // Takes text, since the level is unsigned. The number is stored without comparing it with the
    // range given in the hint.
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
    // An int handler here does what the text handler of --cpu-strict does: 0 is off and other
    // numbers are on. The help prints no number of its own, because the value follows --cpu-strict
    // when the option is missing.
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

// ---- rows: context, prompt and input -----------------------------------------------

// Opens a file named by an option value; one that cannot be opened fails with
// the message that names the path as the user wrote it.
std::ifstream open_option_file(const std::string & path) {
    // Opened in binary mode so that no platform translates line ends. A stream that failed to open
    // converts to false, and the exception leaves before it can be mistaken for an empty file. The
    // open stream is returned by move, so the caller reads from the start.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error(string_format("error: failed to open file '%s'\n", path.c_str()));
    }
    return file;
}

// Appends every byte of the named file, untranslated (a CR before a line feed stays).
void append_file_bytes(const std::string & path, std::string & out) {
    // Appends to what out already holds; a caller that wants to replace a text reads into a fresh
    // string first, as --binary-file does. The iterators work on the stream buffer, so whitespace
    // and zero bytes are copied too.
    std::ifstream file = open_option_file(path);
    std::copy(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>(), std::back_inserter(out));
}

// Rows for context size, batch sizes and the sources of the prompt. Three options write
// params.prompt, and they differ in how they treat earlier text: --prompt and --binary-file
// replace it, --file appends to it.
void add_context_rows(common_params_context & ctx) {
    const common_params & params = ctx.params;

    add_opt(ctx, common_arg({ "-lcs", "--lookup-cache-static" }, "FNAME",
                            "path to static lookup cache to use for lookup decoding (not updated by generation)",
                            [](common_params & params, const std::string & value) {
                                params.lookup_cache_static = value;
                            })
                     .set_examples({ ORVIK_EXAMPLE_LOOKUP }));
    add_opt(ctx, common_arg({ "-lcd", "--lookup-cache-dynamic" }, "FNAME",
                            "path to dynamic lookup cache to use for lookup decoding (updated by generation)",
                            [](common_params & params, const std::string & value) {
                                params.lookup_cache_dynamic = value;
                            })
                     .set_examples({ ORVIK_EXAMPLE_LOOKUP }));
    add_opt(ctx, common_arg({ "-c", "--ctx-size" }, "N",
                            string_format("size of the prompt context (default: %d, 0 = loaded from model)",
                                          params.n_ctx),
                            [](common_params & params, int value) { params.n_ctx = value; })
                     .set_env("ORVIK_ARG_CTX_SIZE"));
    add_opt(ctx, common_arg({ "-n", "--predict", "--n-predict" }, "N",
                            string_format("number of tokens to predict (default: %d, -1 = infinity, -2 = until "
                                          "context filled)",
                                          params.n_predict),
                            [](common_params & params, int value) { params.n_predict = value; })
                     .set_env("ORVIK_ARG_N_PREDICT"));
    add_opt(ctx, common_arg({ "-b", "--batch-size" }, "N",
                            string_format("logical maximum batch size (default: %d)", params.n_batch),
                            [](common_params & params, int value) { params.n_batch = value; })
                     .set_env("ORVIK_ARG_BATCH"));
    add_opt(ctx, common_arg({ "-ub", "--ubatch-size" }, "N",
                            string_format("physical maximum batch size (default: %d)", params.n_ubatch),
                            [](common_params & params, int value) { params.n_ubatch = value; })
                     .set_env("ORVIK_ARG_UBATCH"));
    add_opt(ctx, common_arg({ "--keep" }, "N",
                            string_format("number of tokens to keep from the initial prompt (default: %d, -1 = all)",
                                          params.n_keep),
                            [](common_params & params, int value) { params.n_keep = value; }));
    // Prints the state of the option and not of the feature: with context shift on, the option
    // counts as "disabled". The handler can only turn the shift off.
    add_opt(ctx, common_arg({ "--no-context-shift" },
                            string_format("disables context shift on inifinite text generation (default: %s)",
                                          params.ctx_shift ? "disabled" : "enabled"),
                            [](common_params & params) { params.ctx_shift = false; })
                     .set_examples({ ORVIK_EXAMPLE_MAIN, ORVIK_EXAMPLE_SERVER, ORVIK_EXAMPLE_IMATRIX,
                                     ORVIK_EXAMPLE_PERPLEXITY })
                     .set_env("ORVIK_ARG_NO_CONTEXT_SHIFT"));
    add_opt(ctx, common_arg({ "--chunks" }, "N",
                            string_format("max number of chunks to process (default: %d, -1 = all)", params.n_chunks),
                            [](common_params & params, int value) { params.n_chunks = value; })
                     .set_examples({ ORVIK_EXAMPLE_IMATRIX, ORVIK_EXAMPLE_PERPLEXITY, ORVIK_EXAMPLE_RETRIEVAL }));
    // A one-way switch. Its variable follows the flag rule of the parser, so
    // ORVIK_ARG_FLASH_ATTN=1 turns it on and ORVIK_ARG_FLASH_ATTN=0 changes nothing.
    add_opt(ctx, common_arg({ "-fa", "--flash-attn" },
                            string_format("enable Flash Attention (default: %s)",
                                          params.flash_attn ? "enabled" : "disabled"),
                            [](common_params & params) { params.flash_attn = true; })
                     .set_env("ORVIK_ARG_FLASH_ATTN"));
    // The help depends on the program the table is built for, which is known here because
    // common_params_parser_init sets ctx.ex before it adds any rows. The value replaces an earlier
    // prompt, including one read with --file.
    add_opt(ctx, common_arg({ "-p", "--prompt" }, "PROMPT",
                            ctx.ex == ORVIK_EXAMPLE_MAIN
                                ? "prompt to start generation with\nif -cnv is set, this will be used as system prompt"
                                : "prompt to start generation with",
                            [](common_params & params, const std::string & value) { params.prompt = value; }));
    add_opt(ctx, common_arg({ "--no-perf" },
                            string_format("disable internal liborvik performance timings (default: %s)",
                                          bool_text(params.no_perf)),
                            [](common_params & params) {
                                // The sampling record has a flag of its own, so both are set;
                                // setting one would leave the timings of the other part running.
                                params.no_perf          = true;
                                params.sampling.no_perf = true;
                            })
                     .set_env("ORVIK_ARG_NO_PERF"));
    add_opt(ctx, common_arg({ "-f", "--file" }, "FNAME", "a file containing the prompt (default: none)",
                            [](common_params & params, const std::string & value) {
                                // Appends, so "-p A -f notes" gives "A" followed by the file's
                                // text, and two -f options join their files in order. In the
                                // reverse order, "-f notes -p A", the assignment made by -p leaves
                                // just "A".
                                append_file_bytes(value, params.prompt);
                                params.prompt_file = value;
                                // Editors end a file with a line feed that is not meant as part of
                                // the prompt, so one is removed. "a\n\n" keeps its first line
                                // feed, and "a\r\n" keeps the carriage return. The test for an
                                // empty prompt guards back(), which is undefined on an empty
                                // string.
                                if (!params.prompt.empty() && params.prompt.back() == '\n') {
                                    params.prompt.pop_back();
                                }
                            }));
    add_opt(ctx, common_arg({ "--in-file" }, "FNAME", "an input file (repeat to specify multiple files)",
                            [](common_params & params, const std::string & value) {
                                // Opens the file and lets the stream go at once. The point is the
                                // exception for a file that cannot be opened: a wrong path is
                                // reported while options are parsed and not when the file's turn
                                // comes.
                                open_option_file(value);
                                params.in_files.push_back(value);
                            })
                     .set_examples({ ORVIK_EXAMPLE_IMATRIX }));
    add_opt(ctx, common_arg({ "-bf", "--binary-file" }, "FNAME", "binary file containing the prompt (default: none)",
                            [](common_params & params, const std::string & value) {
                                // Reads into a separate string, so the prompt changes only after
                                // the whole file has been read, and bytes from an earlier -p or -f
                                // are replaced rather than extended. Unlike --file it keeps a
                                // final line feed.
                                std::string bytes;
                                append_file_bytes(value, bytes);
                                params.prompt_file = value;
                                params.prompt      = std::move(bytes);
                                fprintf(stderr, "Read %zu bytes from binary file %s\n", params.prompt.size(),
                                        value.c_str());
                            }));
    // The doubled backslashes are for the C++ literal; the user sees \n, \r and so on. The flag
    // says that escapes are to be processed, which common_params_parse_ex does after the last
    // argument.
    add_opt(ctx, common_arg({ "-e", "--escape" },
                            string_format("process escapes sequences (\\n, \\r, \\t, \\', \\\", \\\\) (default: %s)",
                                          bool_text(params.escape)),
                            [](common_params & params) { params.escape = true; }));
    // Needed as a separate option because a flag handler can only set one fixed value. It undoes
    // an earlier -e and also a default that has escapes on.
    add_opt(ctx, common_arg({ "--no-escape" }, "do not process escape sequences",
                            [](common_params & params) { params.escape = false; }));
    add_opt(ctx, common_arg({ "-ptc", "--print-token-count" }, "N",
                            string_format("print token count every N tokens (default: %d)", params.n_print),
                            [](common_params & params, int value) { params.n_print = value; })
                     .set_examples({ ORVIK_EXAMPLE_MAIN }));
    add_opt(ctx, common_arg({ "--prompt-cache" }, "FNAME",
                            "file to cache prompt state for faster startup (default: none)",
                            [](common_params & params, const std::string & value) {
                                params.path_prompt_cache = value;
                            })
                     .set_examples({ ORVIK_EXAMPLE_MAIN }));
    add_opt(ctx, common_arg({ "--prompt-cache-all" },
                            "if specified, saves user input and generations to cache as well\n",
                            [](common_params & params) { params.prompt_cache_all = true; })
                     .set_examples({ ORVIK_EXAMPLE_MAIN }));
    add_opt(ctx, common_arg({ "--prompt-cache-ro" }, "if specified, uses the prompt cache but does not update it",
                            [](common_params & params) { params.prompt_cache_ro = true; })
                     .set_examples({ ORVIK_EXAMPLE_MAIN }));
    // Repeating the option adds stop texts instead of replacing them. They are stored raw; if
    // escapes are on, each one is processed after parsing, so "User:\n" typed in a shell ends in a
    // real line feed.
    add_opt(ctx, common_arg({ "-r", "--reverse-prompt" }, "PROMPT",
                            "halt generation at PROMPT, return control in interactive mode\n",
                            [](common_params & params, const std::string & value) {
                                params.antiprompt.emplace_back(value);
                            })
                     .set_examples({ ORVIK_EXAMPLE_MAIN }));
}

// ---- rows: interaction and conversation --------------------------------------------

void add_interaction_rows(common_params_context & ctx) {
    const common_params & params = ctx.params;

    // Shown as one of the program's own options for the main and server tables, since those are
    // the examples named here, and absent from the other tables.
    add_opt(ctx, common_arg({ "-sp", "--special" },
                            string_format("special tokens output enabled (default: %s)", bool_text(params.special)),
                            [](common_params & params) { params.special = true; })
                     .set_examples({ ORVIK_EXAMPLE_MAIN, ORVIK_EXAMPLE_SERVER }));
    // Sets the one flag. The interactive mode that the help mentions is not switched on in the
    // record here, and the check against --prompt-cache-all looks at the two interactive flags
    // alone.
    add_opt(ctx, common_arg({ "-cnv", "--conversation" },
                            string_format("run in conversation mode:\n"
                                          "- does not print special tokens and suffix/prefix\n"
                                          "- interactive mode is also enabled\n"
                                          "(default: %s)",
                                          bool_text(params.conversation)),
                            [](common_params & params) { params.conversation = true; })
                     .set_examples({ ORVIK_EXAMPLE_MAIN }));
    add_opt(ctx, common_arg({ "-i", "--interactive" },
                            string_format("run in interactive mode (default: %s)", bool_text(params.interactive)),
                            [](common_params & params) { params.interactive = true; })
                     .set_examples({ ORVIK_EXAMPLE_MAIN }));
    add_opt(ctx, common_arg({ "-if", "--interactive-first" },
                            string_format("run in interactive mode and wait for input right away (default: %s)",
                                          bool_text(params.interactive_first)),
                            [](common_params & params) { params.interactive_first = true; })
                     .set_examples({ ORVIK_EXAMPLE_MAIN }));
    add_opt(ctx, common_arg({ "-mli", "--multiline-input" },
                            "allows you to write or paste multiple lines without ending each in '\\'",
                            [](common_params & params) { params.multiline_input = true; })
                     .set_examples({ ORVIK_EXAMPLE_MAIN }));
    // Any text placed around the user's input replaces the chat template.
    add_opt(ctx, common_arg({ "--in-prefix-bos" }, "prefix BOS to user inputs, preceding the `--in-prefix` string",
                            [](common_params & params) {
                                params.input_prefix_bos     = true;
                                params.enable_chat_template = false;
                            })
                     .set_examples({ ORVIK_EXAMPLE_MAIN }));
    add_opt(ctx, common_arg({ "--in-prefix" }, "STRING", "string to prefix user inputs with (default: empty)",
                            [](common_params & params, const std::string & value) {
                                // Stores the text and turns the template off in the same step.
                                // There is no option here that turns it on again, so the effect
                                // does not depend on whether --chat-template comes before or
                                // after.
                                params.input_prefix         = value;
                                params.enable_chat_template = false;
                            })
                     .set_examples({ ORVIK_EXAMPLE_MAIN, ORVIK_EXAMPLE_INFILL }));
    add_opt(ctx, common_arg({ "--in-suffix" }, "STRING", "string to suffix after user inputs with (default: empty)",
                            [](common_params & params, const std::string & value) {
                                params.input_suffix         = value;
                                params.enable_chat_template = false;
                            })
                     .set_examples({ ORVIK_EXAMPLE_MAIN, ORVIK_EXAMPLE_INFILL }));
}

// ---- rows: sampling ----------------------------------------------------------------

// Set by the first sequence-breaker option of the process, which discards the
// default breakers; it is not part of the record, so a restore keeps it.
bool dry_breakers_defaults_cleared = false;

// The breakers quoted for the help text; a lone line feed is shown as "\n".
std::string format_dry_breakers(const std::vector<std::string> & breakers) {
    // Without this the help would show an empty pair of brackets. The word is also the one
    // --dry-sequence-breaker takes to mean an empty list, so the default shown can be typed back.
    if (breakers.empty()) {
        return "none";
    }
    std::string out;
    for (size_t i = 0; i < breakers.size(); i++) {
        // A real line feed in the help would be taken as a line break by break_str_into_lines and
        // tear the list apart. Other breakers are shown as they are: a line feed, ":" and "*" come
        // out as '\n', ':', '*'.
        out += "'" + (breakers[i] == "\n" ? std::string("\\n") : breakers[i]) + "'";
        if (i + 1 < breakers.size()) {
            out += ", ";
        }
    }
    return out;
}

// "<id>+<bias>" or "<id>-<bias>"; any other form is refused with one message.
orvik_logit_bias parse_logit_bias(const std::string & value) {
    // The token id is read up to the first character that cannot belong to it, the next character
    // must be the sign, and the rest of the text is the bias. "15043+1" gives token 15043 with
    // 1.0, and "15043-1" gives the same token with -1.0.
    try {
        std::stringstream ss(value);
        orvik_token       key;
        char              sign;
        std::string       rest;
        // The conditions run left to right and stop at the first failure, so sign and rest are
        // compared only after they have been read. "15043+" has nothing after the sign, which
        // makes getline fail and leads to the common message.
        if (ss >> key && ss >> sign && std::getline(ss, rest) && (sign == '+' || sign == '-')) {
            // The sign was consumed on its own, so it is multiplied back in. std::stof also reads
            // "inf", which makes "15043-inf" a bias of minus infinity, the form the help of
            // --ignore-eos refers to.
            const float bias = std::stof(rest) * (sign == '-' ? -1.0f : 1.0f);
            return { key, bias };
        }
    } catch (const std::exception &) {
    }
    // Reached when a part is missing and also when std::stof threw, since the empty handler above
    // falls through to here. A user thus sees the same text for "abc" and for "15043+x".
    throw std::invalid_argument("invalid input format");
}

void add_sampling_rows(common_params_context & ctx) {
    const common_params & params = ctx.params;

    std::string sampler_type_chars;
    std::string sampler_type_names;
    // Collects the default sampler chain in both notations, one character per sampler for
    // --sampling-seq and names joined by ";" for --samplers. It reads the record as it is before
    // parsing.
    for (const enum common_sampler_type type : params.sampling.samplers) {
        sampler_type_chars += common_sampler_type_to_chr(type);
        sampler_type_names += common_sampler_type_to_str(type) + ";";
    }
    // Each name was followed by a semicolon, so the last one is removed. With an empty chain there
    // is nothing to remove, and pop_back on an empty string is undefined, hence the test.
    if (!sampler_type_names.empty()) {
        sampler_type_names.pop_back();
    }

    add_opt(ctx, common_arg({ "--no-warmup" }, "skip warming up the model with an empty run",
                            [](common_params & params) { params.warmup = false; })
                     .set_examples({ ORVIK_EXAMPLE_MAIN, ORVIK_EXAMPLE_SERVER }));
    add_opt(ctx, common_arg({ "--spm-infill" },
                            string_format("use Suffix/Prefix/Middle pattern for infill (instead of Prefix/Suffix/Middle) "
                                          "as some models prefer this. (default: %s)",
                                          params.spm_infill ? "enabled" : "disabled"),
                            [](common_params & params) { params.spm_infill = true; })
                     .set_examples({ ORVIK_EXAMPLE_SERVER, ORVIK_EXAMPLE_INFILL }));
    add_opt(ctx, common_arg({ "--samplers" }, "SAMPLERS",
                            string_format("samplers that will be used for generation in the order, separated by "
                                          "\';\'\n(default: %s)",
                                          sampler_type_names.c_str()),
                            [](common_params & params, const std::string & value) {
                                // Splits at the same character that joins the default in the help,
                                // so a printed list can be edited and passed back. The chain is
                                // replaced as a whole. --sampling-seq writes the same field, so
                                // the later of the two options decides.
                                params.sampling.samplers =
                                    common_sampler_types_from_names(string_split<std::string>(value, ';'), true);
                            })
                     .set_sparam());
    // The seed is unsigned but printed through int, so 4294967295 appears as -1 in the help.
    add_opt(ctx, common_arg({ "-s", "--seed" }, "SEED",
                            string_format("RNG seed (default: %d, use random seed for %d)", (int) params.sampling.seed,
                                          (int) ORVIK_DEFAULT_SEED),
                            [](common_params & params, const std::string & value) {
                                // Read as text because std::stoi would refuse seeds above
                                // 2147483647. std::stoul accepts a minus sign and wraps, so "-1"
                                // becomes 4294967295 after the cast to 32 bits, the value that the
                                // help prints as -1.
                                params.sampling.seed = (uint32_t) std::stoul(value);
                            })
                     .set_sparam());
    add_opt(ctx, common_arg({ "--sampling-seq" }, "SEQUENCE",
                            string_format("simplified sequence for samplers that will be used (default: %s)",
                                          sampler_type_chars.c_str()),
                            [](common_params & params, const std::string & value) {
                                // Each character stands for one sampler, in the order of use. The
                                // result replaces the chain, including one set earlier by
                                // --samplers.
                                params.sampling.samplers = common_sampler_types_from_chars(value);
                            })
                     .set_sparam());
    // Sets a flag and adds nothing to the logit_bias list here; the bias named in the help is not
    // visible in that field after parsing.
    add_opt(ctx, common_arg({ "--ignore-eos" },
                            "ignore end of stream token and continue generating (implies --logit-bias EOS-inf)",
                            [](common_params & params) { params.sampling.ignore_eos = true; })
                     .set_sparam());
    add_opt(ctx, common_arg({ "--temp" }, "N", string_format("temperature (default: %.1f)", (double) params.sampling.temp),
                            [](common_params & params, const std::string & value) {
                                // A negative temperature is raised to 0, so "-0.5" is stored as
                                // 0.0 and is not an error. Floats arrive as text because the int
                                // handler would cut "0.8" to 0.
                                params.sampling.temp = std::max(std::stof(value), 0.0f);
                            })
                     .set_sparam());
    add_opt(ctx, common_arg({ "--top-k" }, "N",
                            string_format("top-k sampling (default: %d, 0 = disabled)", params.sampling.top_k),
                            [](common_params & params, int value) { params.sampling.top_k = value; })
                     .set_sparam());
    add_opt(ctx, common_arg({ "--top-p" }, "N",
                            string_format("top-p sampling (default: %.1f, 1.0 = disabled)",
                                          (double) params.sampling.top_p),
                            [](common_params & params, const std::string & value) {
                                params.sampling.top_p = std::stof(value);
                            })
                     .set_sparam());
    add_opt(ctx, common_arg({ "--min-p" }, "N",
                            string_format("min-p sampling (default: %.1f, 0.0 = disabled)",
                                          (double) params.sampling.min_p),
                            [](common_params & params, const std::string & value) {
                                params.sampling.min_p = std::stof(value);
                            })
                     .set_sparam());
    add_opt(ctx, common_arg({ "--xtc-probability" }, "N",
                            string_format("xtc probability (default: %.1f, 0.0 = disabled)",
                                          (double) params.sampling.xtc_probability),
                            [](common_params & params, const std::string & value) {
                                params.sampling.xtc_probability = std::stof(value);
                            })
                     .set_sparam());
    add_opt(ctx, common_arg({ "--xtc-threshold" }, "N",
                            string_format("xtc threshold (default: %.1f, 1.0 = disabled)",
                                          (double) params.sampling.xtc_threshold),
                            [](common_params & params, const std::string & value) {
                                params.sampling.xtc_threshold = std::stof(value);
                            })
                     .set_sparam());
    add_opt(ctx, common_arg({ "--typical" }, "N",
                            string_format("locally typical sampling, parameter p (default: %.1f, 1.0 = disabled)",
                                          (double) params.sampling.typ_p),
                            [](common_params & params, const std::string & value) {
                                params.sampling.typ_p = std::stof(value);
                            })
                     .set_sparam());
    add_opt(ctx, common_arg({ "--repeat-last-n" }, "N",
                            string_format("last n tokens to consider for penalize (default: %d, 0 = disabled, -1 = "
                                          "ctx_size)",
                                          params.sampling.penalty_last_n),
                            [](common_params & params, int value) {
                                // Tested before the first write, so a refused value such as -2
                                // leaves both fields alone. -1 passes because it stands for the
                                // context size.
                                if (value < -1) {
                                    throw std::runtime_error(
                                        string_format("error: invalid repeat-last-n = %d\n", value));
                                }
                                // The window is stored as given while the history is only ever
                                // raised: with n_prev at 64, a value of 256 makes both 256, and a
                                // value of 16 leaves the history at 64. For -1 the maximum keeps
                                // n_prev, so the sentinel does not end up in a length.
                                params.sampling.penalty_last_n = value;
                                // the history of previous tokens is never shorter than the penalty window
                                params.sampling.n_prev = std::max(params.sampling.n_prev, value);
                            })
                     .set_sparam());
    add_opt(ctx, common_arg({ "--repeat-penalty" }, "N",
                            string_format("penalize repeat sequence of tokens (default: %.1f, 1.0 = disabled)",
                                          (double) params.sampling.penalty_repeat),
                            [](common_params & params, const std::string & value) {
                                params.sampling.penalty_repeat = std::stof(value);
                            })
                     .set_sparam());
    add_opt(ctx, common_arg({ "--presence-penalty" }, "N",
                            string_format("repeat alpha presence penalty (default: %.1f, 0.0 = disabled)",
                                          (double) params.sampling.penalty_present),
                            [](common_params & params, const std::string & value) {
                                params.sampling.penalty_present = std::stof(value);
                            })
                     .set_sparam());
    add_opt(ctx, common_arg({ "--frequency-penalty" }, "N",
                            string_format("repeat alpha frequency penalty (default: %.1f, 0.0 = disabled)",
                                          (double) params.sampling.penalty_freq),
                            [](common_params & params, const std::string & value) {
                                params.sampling.penalty_freq = std::stof(value);
                            })
                     .set_sparam());
    add_opt(ctx, common_arg({ "--dry-multiplier" }, "N",
                            string_format("set DRY sampling multiplier (default: %.1f, 0.0 = disabled)",
                                          (double) params.sampling.dry_multiplier),
                            [](common_params & params, const std::string & value) {
                                params.sampling.dry_multiplier = std::stof(value);
                            })
                     .set_sparam());
    add_opt(ctx, common_arg({ "--dry-base" }, "N",
                            string_format("set DRY sampling base value (default: %.2f)",
                                          (double) params.sampling.dry_base),
                            [](common_params & params, const std::string & value) {
                                // Converted before the comparison, so text that is not a number
                                // still fails the parse; the tolerance below is for numbers alone.
                                // "0.5" leaves the base as it was.
                                const float base = std::stof(value);
                                if (base >= 1.0f) { // a smaller base (or NaN) is ignored
                                    params.sampling.dry_base = base;
                                }
                            })
                     .set_sparam());
    add_opt(ctx, common_arg({ "--dry-allowed-length" }, "N",
                            string_format("set allowed length for DRY sampling (default: %d)",
                                          params.sampling.dry_allowed_length),
                            [](common_params & params, int value) { params.sampling.dry_allowed_length = value; })
                     .set_sparam());
    add_opt(ctx, common_arg({ "--dry-penalty-last-n" }, "N",
                            string_format("set DRY penalty for the last n tokens (default: %d, 0 = disable, -1 = "
                                          "context size)",
                                          params.sampling.dry_penalty_last_n),
                            [](common_params & params, int value) {
                                // The same lower limit as for --repeat-last-n, but with no history
                                // field to raise alongside.
                                if (value < -1) {
                                    throw std::runtime_error(
                                        string_format("error: invalid dry-penalty-last-n = %d\n", value));
                                }
                                params.sampling.dry_penalty_last_n = value;
                            })
                     .set_sparam());
    // The default breakers are formatted into the help before any of them is cleared, so the text
    // lists them even when the command line replaces them.
    add_opt(ctx, common_arg({ "--dry-sequence-breaker" }, "STRING",
                            string_format("add sequence breaker for DRY sampling, clearing out default breakers (%s) "
                                          "in the process; use \"none\" to not use any sequence breakers\n",
                                          format_dry_breakers(params.sampling.dry_sequence_breakers).c_str()),
                            [](common_params & params, const std::string & value) {
                                // The first use drops the defaults and later uses add to what the
                                // user has given: with "--dry-sequence-breaker A
                                // --dry-sequence-breaker B" the list is A, B. Clearing every time
                                // would keep just the last one.
                                if (!dry_breakers_defaults_cleared) {
                                    params.sampling.dry_sequence_breakers.clear();
                                    dry_breakers_defaults_cleared = true;
                                }
                                if (value == "none") {
                                    // "none" empties the list at the point where it stands, and a
                                    // breaker given after it is added again: A, none, B leaves
                                    // just B. The defaults do not come back, because the flag
                                    // above is already set.
                                    params.sampling.dry_sequence_breakers.clear();
                                } else {
                                    params.sampling.dry_sequence_breakers.emplace_back(value);
                                }
                            })
                     .set_sparam());
    add_opt(ctx, common_arg({ "--dynatemp-range" }, "N",
                            string_format("dynamic temperature range (default: %.1f, 0.0 = disabled)",
                                          (double) params.sampling.dynatemp_range),
                            [](common_params & params, const std::string & value) {
                                params.sampling.dynatemp_range = std::stof(value);
                            })
                     .set_sparam());
    add_opt(ctx, common_arg({ "--dynatemp-exp" }, "N",
                            string_format("dynamic temperature exponent (default: %.1f)",
                                          (double) params.sampling.dynatemp_exponent),
                            [](common_params & params, const std::string & value) {
                                params.sampling.dynatemp_exponent = std::stof(value);
                            })
                     .set_sparam());
    // Only 0, 1 and 2 define a sampler chain; the value is stored as given and
    // the sampler decides what to make of any other.
    add_opt(ctx, common_arg({ "--mirostat" }, "N",
                            string_format("use Mirostat sampling.\nTop K, Nucleus and Locally Typical samplers are "
                                          "ignored if used.\n(default: %d, 0 = disabled, 1 = Mirostat, 2 = Mirostat 2.0)",
                                          params.sampling.mirostat),
                            [](common_params & params, int value) {
                                // Values outside 0 to 2 are refused here, before the field is
                                // written, so the record can hold just the three modes listed in
                                // the help. "--mirostat 3" ends the parse with "invalid value".
                                if (value < 0 || value > 2) {
                                    throw std::invalid_argument("invalid value");
                                }
                                params.sampling.mirostat = value;
                            })
                     .set_sparam());
    add_opt(ctx, common_arg({ "--mirostat-lr" }, "N",
                            string_format("Mirostat learning rate, parameter eta (default: %.1f)",
                                          (double) params.sampling.mirostat_eta),
                            [](common_params & params, const std::string & value) {
                                params.sampling.mirostat_eta = std::stof(value);
                            })
                     .set_sparam());
    add_opt(ctx, common_arg({ "--mirostat-ent" }, "N",
                            string_format("Mirostat target entropy, parameter tau (default: %.1f)",
                                          (double) params.sampling.mirostat_tau),
                            [](common_params & params, const std::string & value) {
                                params.sampling.mirostat_tau = std::stof(value);
                            })
                     .set_sparam());
    add_opt(ctx, common_arg({ "-l", "--logit-bias" }, "TOKEN_ID(+/-)BIAS",
                            "modifies the likelihood of token appearing in the completion,\n"
                            "i.e. `--logit-bias 15043+1` to increase likelihood of token ' Hello',\n"
                            "or `--logit-bias 15043-1` to decrease likelihood of token ' Hello'",
                            [](common_params & params, const std::string & value) {
                                // Repeatable: each use adds a pair to the list, and a second bias
                                // for the same token is appended next to the first rather than
                                // replacing it. The parse happens before the push, so a malformed
                                // value adds nothing.
                                params.sampling.logit_bias.push_back(parse_logit_bias(value));
                            })
                     .set_sparam());
}

// ---- rows: grammar and JSON schema -------------------------------------------------

void add_grammar_rows(common_params_context & ctx) {
    const common_params & params = ctx.params;

    // Replaces the grammar, in contrast to --grammar-file, which extends it. "--grammar X
    // --grammar-file f" therefore joins the two, while the reverse order leaves X alone.
    add_opt(ctx, common_arg({ "--grammar" }, "GRAMMAR",
                            string_format("BNF-like grammar to constrain generations (the notation is described "
                                          "in README.md) (default: '%s')",
                                          params.sampling.grammar.c_str()),
                            [](common_params & params, const std::string & value) { params.sampling.grammar = value; })
                     .set_sparam());
    // Appends: a grammar can be put together from several files, or from
    // --grammar and files. The bytes are taken as they are (CR LF stays).
    add_opt(ctx, common_arg({ "--grammar-file" }, "FNAME", "file to read grammar from",
                            [](common_params & params, const std::string & value) {
                                append_file_bytes(value, params.sampling.grammar);
                            })
                     .set_sparam());
    // The schema is converted to a grammar while options are parsed, so an invalid one is reported
    // against this option. The ordered JSON type keeps the members in the order they were written.
    // The result replaces a grammar set earlier, and a --grammar-file that follows would append to
    // it.
    add_opt(ctx, common_arg({ "-j", "--json-schema" }, "SCHEMA",
                            "JSON schema to constrain generations (https://json-schema.org/), e.g. `{}` for any JSON "
                            "object\nFor schemas w/ external $refs, use --grammar + json_schema_to_grammar.py instead",
                            [](common_params & params, const std::string & value) {
                                // the whole value is one JSON text; the grammar changes only when both steps succeed
                                const nlohmann::ordered_json schema = nlohmann::ordered_json::parse(value);
                                params.sampling.grammar = json_schema_to_grammar(schema);
                            })
                     .set_sparam());
}

// ---- rows: RoPE, attention, KV cache and batching ----------------------------------

// The element type named by text, among the cache types only; the names are
// compared whole and case-sensitively.
enum vexo_type kv_cache_type_from_str(const std::string & text) {
    // Searches the list that the help prints, not the full set of element types, so a type that
    // exists in the library but is missing from the list is refused. A match returns at once;
    // falling out of the loop means the name is unknown.
    for (const enum vexo_type type : kv_cache_types) {
        if (text == vexo_type_name(type)) {
            return type;
        }
    }
    throw std::runtime_error("Unsupported cache type: " + text);
}

// The value of the word that equals text in a row's table of choices.
template <class T> struct word_choice {
    // A pair of the text a user types and the value it stands for. The word is a pointer to a
    // literal in one of the constant tables, so copying a pair does not copy text.
    const char * word;
    T            value;
};

// The array is taken by reference, so its length N is part of the type and a row added to a table
// is picked up without a count to maintain. T follows from the table, so a handler gets the right
// enum without naming it. The words are compared whole and with case: "Mean" does not match
// "mean".
template <class T, size_t N> T parse_word(const std::string & text, const word_choice<T> (&choices)[N]) {
    for (const word_choice<T> & choice : choices) {
        if (text == choice.word) {
            return choice.value;
        }
    }
    // The call does not return, so the function needs no value for this path. The parser adds the
    // option's help to the message, which shows the accepted words.
    throw_invalid_value();
}

// The words the user may type for --rope-scaling. They are repeated in the hint of the row, which
// is separate text, so a new entry here needs the hint changed as well.
const word_choice<enum orvik_rope_scaling_type> rope_scaling_words[] = {
    { "none", ORVIK_ROPE_SCALING_TYPE_NONE },
    { "linear", ORVIK_ROPE_SCALING_TYPE_LINEAR },
    { "yarn", ORVIK_ROPE_SCALING_TYPE_YARN },
};

// Choices for --pooling, again listed a second time in the row's hint. The model's default has no
// word here: it is what stays in the field when the option is not given.
const word_choice<enum orvik_pooling_type> pooling_words[] = {
    { "none", ORVIK_POOLING_TYPE_NONE }, { "mean", ORVIK_POOLING_TYPE_MEAN }, { "cls", ORVIK_POOLING_TYPE_CLS },
    { "last", ORVIK_POOLING_TYPE_LAST }, { "rank", ORVIK_POOLING_TYPE_RANK },
};

const word_choice<enum orvik_attention_type> attention_words[] = {
    { "causal", ORVIK_ATTENTION_TYPE_CAUSAL },
    { "non-causal", ORVIK_ATTENTION_TYPE_NON_CAUSAL },
};

// Rows for position scaling, the KV cache, scoring runs and batching. Several pairs write one
// field from opposite sides, such as --rope-scale with --rope-freq-scale and --cont-batching with
// --no-cont-batching; on the command line the later one counts, and in the environment the one
// lower in the table.
void add_rope_cache_rows(common_params_context & ctx) {
    const common_params & params = ctx.params;

    add_opt(ctx, common_arg({ "--pooling" }, "{none,mean,cls,last,rank}",
                            "pooling type for embeddings, use model default if unspecified",
                            [](common_params & params, const std::string & value) {
                                params.pooling_type = parse_word(value, pooling_words);
                            })
                     .set_examples({ ORVIK_EXAMPLE_EMBEDDING, ORVIK_EXAMPLE_RETRIEVAL, ORVIK_EXAMPLE_SERVER })
                     .set_env("ORVIK_ARG_POOLING"));
    add_opt(ctx, common_arg({ "--attention" }, "{causal,non-causal}",
                            "attention type for embeddings, use model default if unspecified",
                            [](common_params & params, const std::string & value) {
                                params.attention_type = parse_word(value, attention_words);
                            })
                     .set_examples({ ORVIK_EXAMPLE_EMBEDDING }));
    add_opt(ctx, common_arg({ "--rope-scaling" }, "{none,linear,yarn}",
                            "RoPE frequency scaling method, defaults to linear unless specified by the model",
                            [](common_params & params, const std::string & value) {
                                params.rope_scaling_type = parse_word(value, rope_scaling_words);
                            })
                     .set_env("ORVIK_ARG_ROPE_SCALING_TYPE"));
    add_opt(ctx, common_arg({ "--rope-scale" }, "N", "RoPE context scaling factor, expands context by a factor of N",
                            [](common_params & params, const std::string & value) {
                                // Stores the reciprocal, because the field holds a frequency
                                // scale: expanding the context by 4 means 0.25. --rope-freq-scale
                                // writes the same field directly, so "--rope-scale 4" and
                                // "--rope-freq-scale 0.25" leave the same value.
                                params.rope_freq_scale = 1.0f / std::stof(value);
                            })
                     .set_env("ORVIK_ARG_ROPE_SCALE"));
    add_opt(ctx, common_arg({ "--rope-freq-base" }, "N",
                            "RoPE base frequency, used by NTK-aware scaling (default: loaded from model)",
                            [](common_params & params, const std::string & value) {
                                params.rope_freq_base = std::stof(value);
                            })
                     .set_env("ORVIK_ARG_ROPE_FREQ_BASE"));
    add_opt(ctx, common_arg({ "--rope-freq-scale" }, "N",
                            "RoPE frequency scaling factor, expands context by a factor of 1/N",
                            [](common_params & params, const std::string & value) {
                                // Taken as it is, without the reciprocal. If the variables of both
                                // options are set, this row is applied second, since it stands
                                // lower in the table, and its value remains.
                                params.rope_freq_scale = std::stof(value);
                            })
                     .set_env("ORVIK_ARG_ROPE_FREQ_SCALE"));
    add_opt(ctx, common_arg({ "--yarn-orig-ctx" }, "N",
                            string_format("YaRN: original context size of model (default: %d = model training context "
                                          "size)",
                                          params.yarn_orig_ctx),
                            [](common_params & params, int value) { params.yarn_orig_ctx = value; })
                     .set_env("ORVIK_ARG_YARN_ORIG_CTX"));
    add_opt(ctx, common_arg({ "--yarn-ext-factor" }, "N",
                            string_format("YaRN: extrapolation mix factor (default: %.1f, 0.0 = full interpolation)",
                                          (double) params.yarn_ext_factor),
                            [](common_params & params, const std::string & value) {
                                params.yarn_ext_factor = std::stof(value);
                            })
                     .set_env("ORVIK_ARG_YARN_EXT_FACTOR"));
    add_opt(ctx, common_arg({ "--yarn-attn-factor" }, "N",
                            string_format("YaRN: scale sqrt(t) or attention magnitude (default: %.1f)",
                                          (double) params.yarn_attn_factor),
                            [](common_params & params, const std::string & value) {
                                params.yarn_attn_factor = std::stof(value);
                            })
                     .set_env("ORVIK_ARG_YARN_ATTN_FACTOR"));
    add_opt(ctx, common_arg({ "--yarn-beta-slow" }, "N",
                            string_format("YaRN: high correction dim or alpha (default: %.1f)",
                                          (double) params.yarn_beta_slow),
                            [](common_params & params, const std::string & value) {
                                params.yarn_beta_slow = std::stof(value);
                            })
                     .set_env("ORVIK_ARG_YARN_BETA_SLOW"));
    add_opt(ctx, common_arg({ "--yarn-beta-fast" }, "N",
                            string_format("YaRN: low correction dim or beta (default: %.1f)",
                                          (double) params.yarn_beta_fast),
                            [](common_params & params, const std::string & value) {
                                params.yarn_beta_fast = std::stof(value);
                            })
                     .set_env("ORVIK_ARG_YARN_BETA_FAST"));
    // set_env comes before set_examples here and after it in other rows. The order has no effect,
    // because each call changes its own fields of the record and returns the same record.
    add_opt(ctx, common_arg({ "-gan", "--grp-attn-n" }, "N",
                            string_format("group-attention factor (default: %d)", params.grp_attn_n),
                            [](common_params & params, int value) { params.grp_attn_n = value; })
                     .set_env("ORVIK_ARG_GRP_ATTN_N")
                     .set_examples({ ORVIK_EXAMPLE_MAIN, ORVIK_EXAMPLE_PASSKEY }));
    add_opt(ctx, common_arg({ "-gaw", "--grp-attn-w" }, "N",
                            string_format("group-attention width (default: %d)", params.grp_attn_w),
                            [](common_params & params, int value) { params.grp_attn_w = value; })
                     .set_env("ORVIK_ARG_GRP_ATTN_W")
                     .set_examples({ ORVIK_EXAMPLE_MAIN }));
    add_opt(ctx, common_arg({ "-dkvc", "--dump-kv-cache" }, "verbose print of the KV cache",
                            [](common_params & params) { params.dump_kv_cache = true; }));
    // Both the field and the option are phrased as negatives, so the flag is set to true and not
    // cleared as in --no-mmap.
    add_opt(ctx, common_arg({ "-nkvo", "--no-kv-offload" }, "disable KV offload",
                            [](common_params & params) { params.no_kv_offload = true; })
                     .set_env("ORVIK_ARG_NO_KV_OFFLOAD"));
    // The default is printed through vexo_type_name, the function that kv_cache_type_from_str
    // compares against, so the name shown is spelled the way the option expects it.
    add_opt(ctx, common_arg({ "-ctk", "--cache-type-k" }, "TYPE",
                            string_format("KV cache data type for K\nallowed values: %s\n(default: %s)",
                                          get_all_kv_cache_types().c_str(), vexo_type_name(params.cache_type_k)),
                            [](common_params & params, const std::string & value) {
                                params.cache_type_k = kv_cache_type_from_str(value);
                            })
                     .set_env("ORVIK_ARG_CACHE_TYPE_K"));
    add_opt(ctx, common_arg({ "-ctv", "--cache-type-v" }, "TYPE",
                            string_format("KV cache data type for V\nallowed values: %s\n(default: %s)",
                                          get_all_kv_cache_types().c_str(), vexo_type_name(params.cache_type_v)),
                            [](common_params & params, const std::string & value) {
                                params.cache_type_v = kv_cache_type_from_str(value);
                            })
                     .set_env("ORVIK_ARG_CACHE_TYPE_V"));
    add_opt(ctx, common_arg({ "--perplexity", "--all-logits" },
                            string_format("return logits for all tokens in the batch (default: %s)",
                                          bool_text(params.logits_all)),
                            [](common_params & params) { params.logits_all = true; })
                     .set_examples({ ORVIK_EXAMPLE_PERPLEXITY }));
    add_opt(ctx, common_arg({ "--hellaswag" }, "compute HellaSwag score over random tasks from datafile supplied with -f",
                            [](common_params & params) { params.hellaswag = true; })
                     .set_examples({ ORVIK_EXAMPLE_PERPLEXITY }));
    // The count goes through size_t for the %zu in the help, since the field's own type need not
    // be size_t on each platform.
    add_opt(ctx, common_arg({ "--hellaswag-tasks" }, "N",
                            string_format("number of tasks to use when computing the HellaSwag score (default: %zu)",
                                          (size_t) params.hellaswag_tasks),
                            [](common_params & params, int value) { params.hellaswag_tasks = (uint64_t) (int64_t) value; })
                     .set_examples({ ORVIK_EXAMPLE_PERPLEXITY }));
    add_opt(ctx, common_arg({ "--winogrande" }, "compute Winogrande score over random tasks from datafile supplied with -f",
                            [](common_params & params) { params.winogrande = true; })
                     .set_examples({ ORVIK_EXAMPLE_PERPLEXITY }));
    add_opt(ctx, common_arg({ "--winogrande-tasks" }, "N",
                            "number of tasks to use when computing the Winogrande score (default: all)",
                            [](common_params & params, int value) {
                                // The value is widened with its sign and then read as unsigned, so
                                // -1 becomes 18446744073709551615, a limit larger than a data file
                                // can reach. Small positive numbers are unchanged.
                                params.winogrande_tasks = (uint64_t) (int64_t) value;
                            })
                     .set_examples({ ORVIK_EXAMPLE_PERPLEXITY }));
    add_opt(ctx, common_arg({ "--multiple-choice" },
                            "compute multiple choice score over random tasks from datafile supplied with -f",
                            [](common_params & params) { params.multiple_choice = true; })
                     .set_examples({ ORVIK_EXAMPLE_PERPLEXITY }));
    add_opt(ctx, common_arg({ "--multiple-choice-tasks" }, "N",
                            "number of tasks to use when computing the multiple choice score (default: all)",
                            [](common_params & params, int value) {
                                params.multiple_choice_tasks = (uint64_t) (int64_t) value;
                            })
                     .set_examples({ ORVIK_EXAMPLE_PERPLEXITY }));
    add_opt(ctx, common_arg({ "--kl-divergence" }, "computes KL-divergence to logits provided via --kl-divergence-base",
                            [](common_params & params) { params.kl_divergence = true; })
                     .set_examples({ ORVIK_EXAMPLE_PERPLEXITY }));
    // Two names for one field. The handler is not told which of them was typed, so the record
    // alone does not show whether the file is meant to be written or read; --kl-divergence is the
    // flag that tells a comparison run.
    add_opt(ctx, common_arg({ "--save-all-logits", "--kl-divergence-base" }, "FNAME",
                            "set logits file",
                            [](common_params & params, const std::string & value) { params.logits_file = value; })
                     .set_examples({ ORVIK_EXAMPLE_PERPLEXITY }));
    add_opt(ctx, common_arg({ "--ppl-stride" }, "N",
                            string_format("stride for perplexity calculation (default: %d)", params.ppl_stride),
                            [](common_params & params, int value) { params.ppl_stride = value; })
                     .set_examples({ ORVIK_EXAMPLE_PERPLEXITY }));
    add_opt(ctx, common_arg({ "--ppl-output-type" }, "<0|1>",
                            string_format("output type for perplexity calculation (default: %d)",
                                          params.ppl_output_type),
                            [](common_params & params, int value) { params.ppl_output_type = value; })
                     .set_examples({ ORVIK_EXAMPLE_PERPLEXITY }));
    add_opt(ctx, common_arg({ "-dt", "--defrag-thold" }, "N",
                            string_format("KV cache defragmentation threshold (default: %.1f, < 0 - disabled)",
                                          (double) params.defrag_thold),
                            [](common_params & params, const std::string & value) {
                                params.defrag_thold = std::stof(value);
                            })
                     .set_env("ORVIK_ARG_DEFRAG_THOLD"));
    // Has no example set of its own, unlike --sequences below, which is kept for one program. The
    // count is stored without a check on its range.
    add_opt(ctx, common_arg({ "-np", "--parallel" }, "N",
                            string_format("number of parallel sequences to decode (default: %d)", params.n_parallel),
                            [](common_params & params, int value) { params.n_parallel = value; })
                     .set_env("ORVIK_ARG_N_PARALLEL"));
    add_opt(ctx, common_arg({ "-ns", "--sequences" }, "N",
                            string_format("number of sequences to decode (default: %d)", params.n_sequences),
                            [](common_params & params, int value) { params.n_sequences = value; })
                     .set_examples({ ORVIK_EXAMPLE_PARALLEL }));
    // The flag and its counterpart below exist as a pair because a flag can set one value only.
    // The help shows the state of the feature, which may already be on before the option is given.
    add_opt(ctx, common_arg({ "-cb", "--cont-batching" },
                            string_format("enable continuous batching (a.k.a dynamic batching) (default: %s)",
                                          params.cont_batching ? "enabled" : "disabled"),
                            [](common_params & params) { params.cont_batching = true; })
                     .set_examples({ ORVIK_EXAMPLE_SERVER })
                     .set_env("ORVIK_ARG_CONT_BATCHING"));
    // If the variables of both rows hold "1", this one is applied last and batching ends up off. A
    // command-line flag still overrides either of them, as it is handled after the environment.
    add_opt(ctx, common_arg({ "-nocb", "--no-cont-batching" }, "disable continuous batching",
                            [](common_params & params) { params.cont_batching = false; })
                     .set_examples({ ORVIK_EXAMPLE_SERVER })
                     .set_env("ORVIK_ARG_NO_CONT_BATCHING"));
}

// ---- rows: memory, NUMA and devices ------------------------------------------------

const word_choice<enum vexo_numa_strategy> numa_words[] = {
    { "distribute", VEXO_NUMA_STRATEGY_DISTRIBUTE },
    { "", VEXO_NUMA_STRATEGY_DISTRIBUTE },
    { "isolate", VEXO_NUMA_STRATEGY_ISOLATE },
    { "numactl", VEXO_NUMA_STRATEGY_NUMACTL },
};

// Words for --split-mode. parse_word refuses others before the mode is stored, so the warning
// about missing GPU support does not appear for a mistyped mode.
const word_choice<enum orvik_split_mode> split_mode_words[] = {
    { "none", ORVIK_SPLIT_MODE_NONE },
    { "layer", ORVIK_SPLIT_MODE_LAYER },
    { "row", ORVIK_SPLIT_MODE_ROW },
};

// The three lines of a GPU-layer option given in a build that cannot offload.
// They go straight to stderr: the log may not be set up while options are parsed.
void warn_gpu_layers_ignored(const char * option) {
    // The support test is made here so that the two callers, for the main and the draft model, can
    // call it without a condition. The option's value is kept either way, and parsing goes on.
    if (!orvik_supports_gpu_offload()) {
        fprintf(stderr, "warning: no usable GPU found, %s option will be ignored\n", option);
        fprintf(stderr, "warning: one possible reason is that orvik was compiled without GPU support\n");
        fprintf(stderr, "warning: consult README.md for compilation instructions\n");
    }
}

// What a placement option does in a build that cannot offload: it is stored, and said to have no effect.
void warn_no_gpu_offload(const char * setting) {
    // Takes a phrase that fits into the sentence, such as "the main GPU", rather than an option
    // name. It is printed on each use of an option, and a variable that sets the same option
    // triggers it as well.
    if (!orvik_supports_gpu_offload()) {
        fprintf(stderr, "warning: orvik was compiled without support for GPU offload. Setting %s has no effect.\n",
                setting);
    }
}

// "none" alone, or device names (ASCII case ignored) of GPUs; the list ends
// with a null entry, which alone means nothing is offloaded.
std::vector<vexo_backend_dev_t> parse_device_list(const std::string & text) {
    std::vector<vexo_backend_dev_t> devices;
    // Names are split at commas alone, so a space after a comma would belong to the next name.
    const std::vector<std::string>  names = string_split<std::string>(text, ',');
    // "none" is special when it stands alone. Inside a longer list it is looked up as a device
    // name like the others.
    if (names.size() == 1 && names[0] == "none") {
        devices.push_back(nullptr);
        return devices;
    }
    for (const std::string & name : names) {
        vexo_backend_dev_t dev = vexo_backend_dev_by_name(name.c_str());
        // The null test has to come first, because the type can only be asked of a device that was
        // found. Devices that exist but are not GPUs, such as the CPU, are refused with the same
        // message as unknown names.
        if (dev == nullptr || vexo_backend_dev_type(dev) != VEXO_BACKEND_DEVICE_TYPE_GPU) {
            throw std::invalid_argument(string_format("invalid device: %s", name.c_str()));
        }
        devices.push_back(dev);
    }
    // Closes the list, so two names give three entries. A reader can walk the data until it meets
    // null without being told a length. An unused option leaves the vector in the record as it
    // was, which differs from a list holding just this null.
    devices.push_back(nullptr);
    return devices;
}

// The stretches between runs of ',' and '/': a run at the start gives an empty
// first stretch, a run at the end none after it, an empty text one empty stretch.
std::vector<std::string> split_proportions(const std::string & text) {
    // Both characters separate, and a mix of them counts as one gap, so "3,/1" splits like "3,1".
    auto is_separator = [](char c) { return c == ',' || c == '/'; };
    std::vector<std::string> parts;
    size_t                   i = 0;
    // The body runs at least once, which is what gives an empty text its single stretch. Each turn
    // takes one stretch and then the whole run of separators behind it, so i grows in every turn
    // that is followed by another and the loop ends.
    do {
        const size_t start = i;
        while (i < text.size() && !is_separator(text[i])) {
            i++;
        }
        // For "3,1" the first turn stores "3" and steps over the comma, and the second stores "1".
        // For "3,1," the final comma is consumed with the second stretch, the loop ends, and no
        // empty third part appears.
        parts.push_back(text.substr(start, i - start));
        while (i < text.size() && is_separator(text[i])) {
            i++;
        }
    } while (i < text.size());
    return parts;
}

// Rows for projector and image files, memory locking and mapping, and the choice and sharing of
// devices. The handlers of the GPU rows store their value first and then print a warning if the
// build cannot offload, so such a command line still parses.
void add_device_rows(common_params_context & ctx) {
    add_opt(ctx, common_arg({ "--mmproj" }, "FILE", "path to a multimodal projector file for LLaVA",
                            [](common_params & params, const std::string & value) { params.mmproj = value; })
                     .set_examples({ ORVIK_EXAMPLE_LLAVA }));
    add_opt(ctx, common_arg({ "--image" }, "FILE", "path to an image file (can be repeated)",
                            [](common_params & params, const std::string & value) {
                                params.image.emplace_back(value);
                            })
                     .set_examples({ ORVIK_EXAMPLE_LLAVA }));
    // Without RPC support the row is not added at all, so "--rpc" is reported as an invalid
    // argument and its variable is not read. This differs from the GPU options, which are kept and
    // answered with a warning.
    if (orvik_supports_rpc()) {
        add_opt(ctx, common_arg({ "--rpc" }, "SERVERS", "comma separated list of RPC servers",
                                [](common_params & params, const std::string & value) { params.rpc_servers = value; })
                         .set_env("ORVIK_ARG_RPC"));
    }
    add_opt(ctx, common_arg({ "--mlock" }, "force system to keep model in RAM rather than swapping or compressing",
                            [](common_params & params) { params.use_mlock = true; })
                     .set_env("ORVIK_ARG_MLOCK"));
    // Clears a flag that is phrased positively. It is independent of --mlock, and the record can
    // hold both settings at once.
    add_opt(ctx, common_arg({ "--no-mmap" }, "do not memory-map model (slower load but may reduce pageouts if not using mlock)",
                            [](common_params & params) { params.use_mmap = false; })
                     .set_env("ORVIK_ARG_NO_MMAP"));
    add_opt(ctx, common_arg({ "--numa" }, "TYPE",
                            "attempt optimizations that help on some NUMA systems\n"
                            "- distribute: spread execution evenly over all nodes\n"
                            "- isolate: only spawn threads on CPUs on the node that execution started on\n"
                            "- numactl: use the CPU map provided by numactl\n"
                            "if run without this previously, it is recommended to drop the system page cache before "
                            "using this\n"
                            "see the numactl(8) and numa(7) manual pages for details",
                            [](common_params & params, const std::string & value) {
                                params.numa = parse_word(value, numa_words);
                            })
                     .set_env("ORVIK_ARG_NUMA"));
    // The list replaces an earlier one. parse_device_list builds a new vector and throws before
    // the assignment if a name is wrong, so the old list survives a failure.
    add_opt(ctx, common_arg({ "-dev", "--device" }, "<dev1,dev2,..>",
                            "comma-separated list of devices to use for offloading (none = don't offload)\n"
                            "use --list-devices to see a list of available devices",
                            [](common_params & params, const std::string & value) {
                                params.devices = parse_device_list(value);
                            })
                     .set_env("ORVIK_ARG_DEVICE"));
    // Acts during parsing and exits, so options after it are ignored. It can list devices because
    // common_params_parser_init loads the backends before the table exists.
    add_opt(ctx, common_arg({ "--list-devices" }, "print list of available devices and exit", [](common_params &) {
        printf("Available devices:\n");
        for (size_t i = 0; i < vexo_backend_dev_count(); i++) {
            vexo_backend_dev_t dev = vexo_backend_dev_get(i);
            // The same restriction as in parse_device_list: what is printed here is what --device
            // accepts, and the first name on each line is the one to type.
            if (vexo_backend_dev_type(dev) != VEXO_BACKEND_DEVICE_TYPE_GPU) {
                continue;
            }
            size_t free = 0;
            size_t total = 0;
            vexo_backend_dev_memory(dev, &free, &total);
            // A shift by 20 bits divides bytes by 1048576: 8589934592 bytes print as 8192 MiB. The
            // remainder is dropped, so sizes are rounded down.
            printf("  %s: %s (%zu MiB, %zu MiB free)\n", vexo_backend_dev_name(dev), vexo_backend_dev_description(dev),
                   total >> 20, free >> 20);
        }
        exit(0);
    }));
    add_opt(ctx, common_arg({ "-ngl", "--gpu-layers", "--n-gpu-layers" }, "N", "number of layers to store in VRAM",
                            [](common_params & params, int value) {
                                // Stored without a range check. The warning names the long form of
                                // the option even if -ngl or the variable was used.
                                params.n_gpu_layers = value;
                                warn_gpu_layers_ignored("--gpu-layers");
                            })
                     .set_env("ORVIK_ARG_N_GPU_LAYERS"));
    add_opt(ctx, common_arg({ "-sm", "--split-mode" }, "{none,layer,row}",
                            "how to split the model across multiple GPUs, one of:\n"
                            "- none: use one GPU only\n"
                            "- layer (default): split layers and KV across GPUs\n"
                            "- row: split rows across GPUs",
                            [](common_params & params, const std::string & value) {
                                // A wrong word leaves through the exception here, so the line
                                // below is reached with a valid mode.
                                params.split_mode = parse_word(value, split_mode_words);
                                warn_no_gpu_offload("the split mode");
                            })
                     .set_env("ORVIK_ARG_SPLIT_MODE"));
    add_opt(ctx, common_arg({ "-ts", "--tensor-split" }, "N0,N1,N2,...",
                            "fraction of the model to offload to each GPU, comma-separated list of proportions, e.g. 3,1",
                            [](common_params & params, const std::string & value) {
                                // "3,1" and "3/1" both give the parts "3" and "1". The numbers are
                                // stored as typed and are not scaled to add up to 1.
                                const std::vector<std::string> parts     = split_proportions(value);
                                const size_t                   n_devices = orvik_max_devices();
                                // Compared before anything is written, because the array in the
                                // record has room for n_devices values. Fewer parts than devices
                                // are fine.
                                if (parts.size() > n_devices) {
                                    throw std::invalid_argument(
                                        string_format("got %d input configs, but system only has %d devices",
                                                      (int) parts.size(), (int) n_devices));
                                }
                                for (size_t i = 0; i < n_devices; i++) {
                                    // The loop covers the full array, so entries beyond the given
                                    // parts become 0 and nothing remains from an earlier use: with
                                    // four devices, "3,1" stores 3, 1, 0, 0. An empty part, as in
                                    // ",1", has no digits and makes std::stof fail.
                                    params.tensor_split[i] = i < parts.size() ? std::stof(parts[i]) : 0.0f;
                                }
                                warn_no_gpu_offload("a tensor split");
                            })
                     .set_env("ORVIK_ARG_TENSOR_SPLIT"));
}

// ---- rows: model file, adapters, control vectors and overrides ---------------------

void add_model_rows(common_params_context & ctx) {
    const common_params & params = ctx.params;

    add_opt(ctx, common_arg({ "-mg", "--main-gpu" }, "INDEX",
                            string_format("the GPU to use for the model (with split-mode = none), or for intermediate "
                                          "results and KV (with split-mode = row) (default: %d)",
                                          params.main_gpu),
                            [](common_params & params, int value) {
                                // Stored without comparing it with the devices present, since the
                                // handler asks only whether the build can offload at all.
                                params.main_gpu = value;
                                warn_no_gpu_offload("the main GPU");
                            })
                     .set_env("ORVIK_ARG_MAIN_GPU"));
    add_opt(ctx, common_arg({ "--check-tensors" },
                            string_format("check model tensor data for invalid values (default: %s)",
                                          bool_text(params.check_tensors)),
                            [](common_params & params) { params.check_tensors = true; }));
    add_opt(ctx, common_arg({ "--override-kv" }, "KEY=TYPE:VALUE",
                            "advanced option to override model metadata by key. may be specified multiple times.\n"
                            "types: int, float, bool, str. example: --override-kv "
                            "tokenizer.vexo.add_bos_token=bool:false",
                            [](common_params & params, const std::string & value) {
                                // the parser has logged the precise reason
                                if (!string_parse_kv_override(value.c_str(), params.kv_overrides)) {
                                    // string_parse_kv_override receives the list itself and adds
                                    // the parsed entry to it, which is how repeated options
                                    // accumulate. The message repeats the text the user typed,
                                    // while the cause is in the log line before it.
                                    throw std::runtime_error(
                                        string_format("error: Invalid type for KV override: %s\n", value.c_str()));
                                }
                            }));
    add_opt(ctx, common_arg({ "--lora" }, "FNAME", "path to LoRA adapter (can be repeated to use multiple adapters)",
                            [](common_params & params, const std::string & value) {
                                // An adapter without a scale gets 1.0. Both adapter options append
                                // to one list, so their order on the command line is kept even
                                // when the two are mixed.
                                params.lora_adapters.push_back({ value, 1.0f });
                            })
                     .set_examples({ ORVIK_EXAMPLE_COMMON, ORVIK_EXAMPLE_EXPORT_LORA }));
    add_opt(ctx, common_arg({ "--lora-scaled" }, "FNAME", "SCALE",
                            "path to LoRA adapter with user defined scaling (can be repeated to use multiple adapters)",
                            [](common_params & params, const std::string & fname, const std::string & scale) {
                                // The scale is converted before the entry is added, so a bad
                                // number leaves the list without a half-made adapter.
                                const float value = std::stof(scale);
                                params.lora_adapters.push_back({ fname, value });
                            })
                     .set_examples({ ORVIK_EXAMPLE_COMMON, ORVIK_EXAMPLE_EXPORT_LORA }));
    add_opt(ctx, common_arg({ "--control-vector" }, "FNAME",
                            "add a control vector\nnote: this argument can be repeated to add multiple control vectors",
                            [](common_params & params, const std::string & value) {
                                // The strength comes first and the file second in this record, the
                                // reverse of the adapter entries above. The default strength is
                                // 1.0.
                                params.control_vectors.push_back({ 1.0f, value });
                            }));
    add_opt(ctx, common_arg({ "--control-vector-scaled" }, "FNAME", "SCALE",
                            "add a control vector with user defined scaling SCALE\n"
                            "note: this argument can be repeated to add multiple scaled control vectors",
                            [](common_params & params, const std::string & fname, const std::string & scale) {
                                const float value = std::stof(scale);
                                params.control_vectors.push_back({ value, fname });
                            }));
    add_opt(ctx, common_arg({ "--control-vector-layer-range" }, "START", "END",
                            "layer range to apply the control vector(s) to, start and end inclusive",
                            [](common_params & params, const std::string & start, const std::string & end) {
                                // Both bounds are converted here because a handler with two values
                                // receives text. The start is stored before the end is read; if
                                // the end is not a number, the parser's restore of the record
                                // takes the start back as well.
                                params.control_vector_layer_start = std::stoi(start);
                                params.control_vector_layer_end   = std::stoi(end);
                            }));
    add_opt(ctx, common_arg({ "-a", "--alias" }, "STRING", "set alias for model name (to be used by REST API)",
                            [](common_params & params, const std::string & value) { params.model_alias = value; })
                     .set_examples({ ORVIK_EXAMPLE_SERVER })
                     .set_env("ORVIK_ARG_ALIAS"));
    // One branch is a literal and the other the result of string_format, so the literal is wrapped
    // in std::string to give both branches the same type. The default path in the second branch
    // repeats the one in common_params_handle_model_default. The example set names the common
    // value as well, which keeps the row in all tables.
    add_opt(ctx, common_arg({ "-m", "--model" }, "FNAME",
                            ctx.ex == ORVIK_EXAMPLE_EXPORT_LORA
                                ? std::string("model path from which to load base model")
                                : string_format("model path (default: `models/$filename` with filename from `--hf-file` "
                                                "or `--model-url` if set, otherwise %s)",
                                                "models/7B/vexo-model-f16.vexf"),
                            [](common_params & params, const std::string & value) { params.model = value; })
                     .set_examples({ ORVIK_EXAMPLE_COMMON, ORVIK_EXAMPLE_EXPORT_LORA })
                     .set_env("ORVIK_ARG_MODEL"));
    add_opt(ctx, common_arg({ "-mu", "--model-url" }, "MODEL_URL", "model download url (default: unused)",
                            [](common_params & params, const std::string & value) { params.model_url = value; })
                     .set_env("ORVIK_ARG_MODEL_URL"));
    // Stored on its own; the combination with --hf-file and --model is judged after parsing, in
    // common_params_handle_model_default. When a repository is set, a --model-url is not
    // considered there.
    add_opt(ctx, common_arg({ "-hfr", "--hf-repo" }, "REPO", "Hugging Face model repository (default: unused)",
                            [](common_params & params, const std::string & value) { params.hf_repo = value; })
                     .set_env("ORVIK_ARG_HF_REPO"));
    add_opt(ctx, common_arg({ "-hff", "--hf-file" }, "FILE", "Hugging Face model file (default: unused)",
                            [](common_params & params, const std::string & value) { params.hf_file = value; })
                     .set_env("ORVIK_ARG_HF_FILE"));
    // The variable has a name without the ORVIK_ARG_ prefix used by the neighbouring rows. It is
    // read through the normal environment pass, so a token given as an argument replaces it.
    add_opt(ctx, common_arg({ "-hft", "--hf-token" }, "TOKEN",
                            "Hugging Face access token (default: value from HF_TOKEN environment variable)",
                            [](common_params & params, const std::string & value) { params.hf_token = value; })
                     .set_env("HF_TOKEN"));
}

// ---- rows: other tools of the family -----------------------------------------------
// None of these belongs to this program: its table drops them, so their names
// are refused here and their variables never read.

void append_int_list(std::vector<int32_t> & list, const std::string & value) {
    // Appends instead of assigning, so "-npp 128,256 -npp 512" gives 128, 256, 512. Values that
    // are in the list before parsing stay in front, and duplicates are kept.
    const std::vector<int32_t> numbers = string_split<int32_t>(value, ',');
    list.insert(list.end(), numbers.begin(), numbers.end());
}

// Each row here names its examples, so add_opt keeps a row only when the table is built for one of
// them. The calls run for every program, including the formatting of help texts that are then
// dropped.
void add_other_tool_rows(common_params_context & ctx) {
    const common_params & params = ctx.params;

    // retrieval
    add_opt(ctx, common_arg({ "--context-file" }, "FNAME",
                            "file to load context from (repeat to specify multiple files)",
                            [](common_params & params, const std::string & value) {
                                open_option_file(value); // checked, not read
                                params.context_files.push_back(value);
                            })
                     .set_examples({ ORVIK_EXAMPLE_RETRIEVAL }));
    add_opt(ctx, common_arg({ "--chunk-size" }, "N",
                            string_format("minimum length of embedded text chunks (default: %d)", params.chunk_size),
                            [](common_params & params, int value) { params.chunk_size = value; })
                     .set_examples({ ORVIK_EXAMPLE_RETRIEVAL }));
    add_opt(ctx, common_arg({ "--chunk-separator" }, "STRING",
                            "separator between chunks (default: line break)",
                            [](common_params & params, const std::string & value) { params.chunk_separator = value; })
                     .set_examples({ ORVIK_EXAMPLE_RETRIEVAL }));
    // passkey
    add_opt(ctx, common_arg({ "--junk" }, "N",
                            string_format("number of times to repeat the junk text (default: %d)", params.n_junk),
                            [](common_params & params, int value) { params.n_junk = value; })
                     .set_examples({ ORVIK_EXAMPLE_PASSKEY }));
    add_opt(ctx, common_arg({ "--pos" }, "N",
                            string_format("position of the passkey in the junk text (default: %d)", params.i_pos),
                            [](common_params & params, int value) { params.i_pos = value; })
                     .set_examples({ ORVIK_EXAMPLE_PASSKEY }));
    // importance matrix, control-vector generator and adapter export share the output file
    add_opt(ctx, common_arg({ "-o", "--output", "--output-file" }, "FNAME",
                            string_format("output file (default: '%s')", params.out_file.c_str()),
                            [](common_params & params, const std::string & value) {
                                // One option fills three fields, so each program can read its own
                                // without knowing the others. The help shows the first of them as
                                // the default; the defaults of the other two may differ and are
                                // not printed.
                                params.out_file        = value;
                                params.cvector_outfile = value;
                                params.lora_outfile    = value;
                            })
                     .set_examples({ ORVIK_EXAMPLE_IMATRIX, ORVIK_EXAMPLE_CVECTOR_GENERATOR, ORVIK_EXAMPLE_EXPORT_LORA }));
    add_opt(ctx, common_arg({ "-ofreq", "--output-frequency" }, "N",
                            string_format("output the imatrix every N iterations (default: %d)", params.n_out_freq),
                            [](common_params & params, int value) { params.n_out_freq = value; })
                     .set_examples({ ORVIK_EXAMPLE_IMATRIX }));
    add_opt(ctx, common_arg({ "--save-frequency" }, "N",
                            string_format("save an imatrix copy every N iterations (default: %d)", params.n_save_freq),
                            [](common_params & params, int value) { params.n_save_freq = value; })
                     .set_examples({ ORVIK_EXAMPLE_IMATRIX }));
    add_opt(ctx, common_arg({ "--process-output" }, "collect data for the output tensor",
                            [](common_params & params) { params.process_output = true; })
                     .set_examples({ ORVIK_EXAMPLE_IMATRIX }));
    add_opt(ctx, common_arg({ "--no-ppl" }, "do not compute perplexity",
                            [](common_params & params) { params.compute_ppl = false; })
                     .set_examples({ ORVIK_EXAMPLE_IMATRIX }));
    // Stored as a plain index, without a check against the number of chunks in the input, which is
    // not known while options are parsed.
    add_opt(ctx, common_arg({ "--chunk", "--from-chunk" }, "N",
                            string_format("start processing the input from chunk N (default: %d)", params.i_chunk),
                            [](common_params & params, int value) { params.i_chunk = value; })
                     .set_examples({ ORVIK_EXAMPLE_IMATRIX }));
    // batched benchmark
    add_opt(ctx, common_arg({ "-pps" }, "the prompt is shared across parallel sequences",
                            [](common_params & params) { params.is_pp_shared = true; })
                     .set_examples({ ORVIK_EXAMPLE_BENCH }));
    // The list handlers share append_int_list, so the prompt, generation and parallel counts are
    // given in the same form. These rows have a single name with one hyphen, and underscores are
    // not replaced in such names.
    add_opt(ctx, common_arg({ "-npp" }, "n0,n1,...", "number of prompt tokens",
                            [](common_params & params, const std::string & value) { append_int_list(params.n_pp, value); })
                     .set_examples({ ORVIK_EXAMPLE_BENCH }));
    add_opt(ctx, common_arg({ "-ntg" }, "n0,n1,...", "number of text generation tokens",
                            [](common_params & params, const std::string & value) { append_int_list(params.n_tg, value); })
                     .set_examples({ ORVIK_EXAMPLE_BENCH }));
    add_opt(ctx, common_arg({ "-npl" }, "n0,n1,...", "number of parallel prompts",
                            [](common_params & params, const std::string & value) { append_int_list(params.n_pl, value); })
                     .set_examples({ ORVIK_EXAMPLE_BENCH }));
    // embeddings
    add_opt(ctx, common_arg({ "--embd-normalize" }, "N",
                            string_format("normalisation for embeddings (default: %d) (-1=none, 0=max absolute int16, "
                                          "1=taxicab, 2=euclidean, >2=p-norm)",
                                          params.embd_normalize),
                            [](common_params & params, int value) { params.embd_normalize = value; })
                     .set_examples({ ORVIK_EXAMPLE_EMBEDDING }));
    // The text is stored without a check against the formats listed, so an unknown word does not
    // fail the parse.
    add_opt(ctx, common_arg({ "--embd-output-format" }, "FORMAT",
                            "empty = default, \"array\" = [[],[]...], \"json\" = openai style, \"json+\" = same with "
                            "cosine similarity matrix",
                            [](common_params & params, const std::string & value) { params.embd_out = value; })
                     .set_examples({ ORVIK_EXAMPLE_EMBEDDING }));
    add_opt(ctx, common_arg({ "--embd-separator" }, "STRING",
                            "separator of embeddings (default: line break)",
                            [](common_params & params, const std::string & value) { params.embd_sep = value; })
                     .set_examples({ ORVIK_EXAMPLE_EMBEDDING }));
    // server
    add_opt(ctx, common_arg({ "--host" }, "HOST",
                            string_format("ip address to listen (default: %s)", params.hostname.c_str()),
                            [](common_params & params, const std::string & value) { params.hostname = value; })
                     .set_examples({ ORVIK_EXAMPLE_SERVER })
                     .set_env("ORVIK_ARG_HOST"));
    add_opt(ctx, common_arg({ "--port" }, "PORT", string_format("port to listen (default: %d)", params.port),
                            [](common_params & params, int value) { params.port = value; })
                     .set_examples({ ORVIK_EXAMPLE_SERVER })
                     .set_env("ORVIK_ARG_PORT"));
    add_opt(ctx, common_arg({ "--path" }, "PATH", "path to serve static files from",
                            [](common_params & params, const std::string & value) { params.public_path = value; })
                     .set_examples({ ORVIK_EXAMPLE_SERVER })
                     .set_env("ORVIK_ARG_STATIC_PATH"));
    add_opt(ctx, common_arg({ "--no-webui" }, "disable the web UI",
                            [](common_params & params) { params.webui = false; })
                     .set_examples({ ORVIK_EXAMPLE_SERVER })
                     .set_env("ORVIK_ARG_NO_WEBUI"));
    // Excludes --reranking. The clash is not tested in either handler but after both passes, when
    // the two flags have their final values.
    add_opt(ctx, common_arg({ "--embedding", "--embeddings" }, "restrict to the embedding use case",
                            [](common_params & params) { params.embedding = true; })
                     .set_examples({ ORVIK_EXAMPLE_SERVER })
                     .set_env("ORVIK_ARG_EMBEDDINGS"));
    add_opt(ctx, common_arg({ "--reranking", "--rerank" }, "enable the reranking endpoint",
                            [](common_params & params) { params.reranking = true; })
                     .set_examples({ ORVIK_EXAMPLE_SERVER })
                     .set_env("ORVIK_ARG_RERANKING"));
    // Keys accumulate in one list: those from the variable come first, then those from this option
    // and from --api-key-file in the order given. Duplicates are kept.
    add_opt(ctx, common_arg({ "--api-key" }, "KEY", "API key to use for authentication (default: none)",
                            [](common_params & params, const std::string & value) { params.api_keys.push_back(value); })
                     .set_examples({ ORVIK_EXAMPLE_SERVER })
                     .set_env("ORVIK_API_KEY"));
    // one key per line, kept as read (a CR before the line feed stays); empty lines are skipped
    add_opt(ctx, common_arg({ "--api-key-file" }, "FNAME", "path to a file of API keys, one per line (default: none)",
                            [](common_params & params, const std::string & value) {
                                std::ifstream file = open_option_file(value);
                                std::string   key;
                                // getline removes the line feed and reads a last line even if it
                                // has no line feed at its end. Keys already in the list stay, so
                                // several files can be combined.
                                while (std::getline(file, key)) {
                                    if (!key.empty()) {
                                        params.api_keys.push_back(key);
                                    }
                                }
                            })
                     .set_examples({ ORVIK_EXAMPLE_SERVER }));
    add_opt(ctx, common_arg({ "--ssl-key-file" }, "FNAME", "path to a PEM-encoded SSL private key file",
                            [](common_params & params, const std::string & value) { params.ssl_file_key = value; })
                     .set_examples({ ORVIK_EXAMPLE_SERVER })
                     .set_env("ORVIK_ARG_SSL_KEY_FILE"));
    add_opt(ctx, common_arg({ "--ssl-cert-file" }, "FNAME", "path to a PEM-encoded SSL certificate file",
                            [](common_params & params, const std::string & value) { params.ssl_file_cert = value; })
                     .set_examples({ ORVIK_EXAMPLE_SERVER })
                     .set_env("ORVIK_ARG_SSL_CERT_FILE"));
    // One number sets both directions. The help shows the read timeout as the default, which
    // stands for both only as long as the two start out equal.
    add_opt(ctx, common_arg({ "-to", "--timeout" }, "N",
                            string_format("server read/write timeout in seconds (default: %d)", params.timeout_read),
                            [](common_params & params, int value) {
                                params.timeout_read  = value;
                                params.timeout_write = value;
                            })
                     .set_examples({ ORVIK_EXAMPLE_SERVER })
                     .set_env("ORVIK_ARG_TIMEOUT"));
    add_opt(ctx, common_arg({ "--threads-http" }, "N",
                            string_format("number of threads used to process HTTP requests (default: %d)",
                                          params.n_threads_http),
                            [](common_params & params, int value) { params.n_threads_http = value; })
                     .set_examples({ ORVIK_EXAMPLE_SERVER })
                     .set_env("ORVIK_ARG_THREADS_HTTP"));
    add_opt(ctx, common_arg({ "--cache-reuse" }, "N",
                            string_format("min chunk size to attempt reusing from the cache via KV shifting (default: "
                                          "%d)",
                                          params.n_cache_reuse),
                            [](common_params & params, int value) { params.n_cache_reuse = value; })
                     .set_examples({ ORVIK_EXAMPLE_SERVER })
                     .set_env("ORVIK_ARG_CACHE_REUSE"));
    add_opt(ctx, common_arg({ "--metrics" }, "enable the metrics endpoint",
                            [](common_params & params) { params.endpoint_metrics = true; })
                     .set_examples({ ORVIK_EXAMPLE_SERVER })
                     .set_env("ORVIK_ARG_ENDPOINT_METRICS"));
    // Paired with --no-slots below, which clears the same flag. The later one on the command line
    // decides.
    add_opt(ctx, common_arg({ "--slots" }, "enable the slots endpoint",
                            [](common_params & params) { params.endpoint_slots = true; })
                     .set_examples({ ORVIK_EXAMPLE_SERVER })
                     .set_env("ORVIK_ARG_ENDPOINT_SLOTS"));
    add_opt(ctx, common_arg({ "--props" }, "enable changing global properties via POST /props",
                            [](common_params & params) { params.endpoint_props = true; })
                     .set_examples({ ORVIK_EXAMPLE_SERVER })
                     .set_env("ORVIK_ARG_ENDPOINT_PROPS"));
    // Has a variable of its own. A value of "1" disables the endpoint, and since this row is
    // applied after --slots in the environment pass, it prevails when both variables are "1".
    add_opt(ctx, common_arg({ "--no-slots" }, "disable the slots endpoint",
                            [](common_params & params) { params.endpoint_slots = false; })
                     .set_examples({ ORVIK_EXAMPLE_SERVER })
                     .set_env("ORVIK_ARG_NO_ENDPOINT_SLOTS"));
    add_opt(ctx, common_arg({ "--slot-save-path" }, "PATH", "path to save slot kv cache (default: disabled)",
                            [](common_params & params, const std::string & value) {
                                // Assigned first and extended below, so "/tmp/slots" is stored as
                                // "/tmp/slots/" and "/tmp/slots/" stays as it is. An empty value
                                // gets no slash, since that would turn it into the root folder.
                                // The test for an empty text also guards back().
                                params.slot_save_path = value;
                                // a folder: the server appends file names to it
                                if (!value.empty() && value.back() != '/') {
                                    params.slot_save_path += "/";
                                }
                            })
                     .set_examples({ ORVIK_EXAMPLE_SERVER }));
}

// ---- rows: chat template, console and logging --------------------------------------

// The built-in chat template names, ascending, joined by ", ".
std::string list_builtin_chat_templates() {
    // The first call passes no buffer and is used for the number of names alone; the second one
    // fills an array of that size.
    const int32_t             n = orvik_chat_builtin_templates(nullptr, 0);
    // A negative count would become a huge size when converted to size_t, so it is raised to 0
    // first. The result is then an empty list and an empty text in the help.
    std::vector<const char *> names((size_t) std::max(n, 0));
    orvik_chat_builtin_templates(names.data(), names.size());
    std::string out;
    for (size_t i = 0; i < names.size(); i++) {
        out += names[i];
        if (i + 1 < names.size()) {
            out += ", ";
        }
    }
    return out;
}

// The words for --method. The hint in the row lists them separately and has to follow a change
// here.
const word_choice<enum dimre_method> dimre_method_words[] = {
    { "pca", DIMRE_METHOD_PCA },
    { "mean", DIMRE_METHOD_MEAN },
};

// whether the benchmark writes JSON lines instead of a markdown table
const word_choice<bool> output_format_jsonl_words[] = {
    { "md", false },
    { "jsonl", true },
};

// Two kinds of rows are mixed here: those that write fields of the record, which a failed parse
// restores, and those that call the log directly. The log rows take effect at their place on the
// command line, so messages logged by an earlier handler are not governed by them.
void add_chat_log_rows(common_params_context & ctx) {
    const common_params & params = ctx.params;

    add_opt(ctx, common_arg({ "--chat-template" }, "JINJA_TEMPLATE",
                            string_format("set custom jinja chat template (default: template taken from model's "
                                          "metadata)\nif suffix/prefix are specified, template will be disabled\n"
                                          "list of built-in templates:\n%s",
                                          list_builtin_chat_templates().c_str()),
                            [](common_params & params, const std::string & value) {
                                // Checked before the assignment, so an unsupported template fails
                                // here and not when the first prompt is formatted. The message
                                // repeats the text given, which may be a built-in name or a whole
                                // template.
                                if (!common_chat_verify_template(value)) {
                                    throw std::runtime_error(string_format(
                                        "error: the supplied chat template is not supported: %s\nnote: orvik does "
                                        "not use jinja parser, we only support commonly used templates\n",
                                        value.c_str()));
                                }
                                params.chat_template = value;
                            })
                     .set_examples({ ORVIK_EXAMPLE_MAIN, ORVIK_EXAMPLE_SERVER })
                     .set_env("ORVIK_ARG_CHAT_TEMPLATE"));
    add_opt(ctx, common_arg({ "-sps", "--slot-prompt-similarity" }, "SIMILARITY",
                            string_format("how much the prompt of a request must match the prompt of a slot in order "
                                          "to use that slot (default: %.2f, 0.0 = disabled)\n",
                                          (double) params.slot_prompt_similarity),
                            [](common_params & params, const std::string & value) {
                                // A float, hence the text handler. The number is stored without
                                // limiting it to the range from 0 to 1.
                                params.slot_prompt_similarity = std::stof(value);
                            })
                     .set_examples({ ORVIK_EXAMPLE_SERVER }));
    add_opt(ctx, common_arg({ "--lora-init-without-apply" },
                            string_format("load LoRA adapters without applying them (apply later via POST "
                                          "/lora-adapters) (default: %s)",
                                          params.lora_init_without_apply ? "enabled" : "disabled"),
                            [](common_params & params) { params.lora_init_without_apply = true; })
                     .set_examples({ ORVIK_EXAMPLE_SERVER }));
    add_opt(ctx, common_arg({ "--simple-io" }, "use basic IO for better compatibility in subprocesses and limited consoles",
                            [](common_params & params) { params.simple_io = true; })
                     .set_examples({ ORVIK_EXAMPLE_MAIN, ORVIK_EXAMPLE_INFILL }));
    add_opt(ctx, common_arg({ "--positive-file" }, "FNAME",
                            string_format("positive prompts file, one prompt per line (default: '%s')",
                                          params.cvector_positive_file.c_str()),
                            [](common_params & params, const std::string & value) {
                                params.cvector_positive_file = value;
                            })
                     .set_examples({ ORVIK_EXAMPLE_CVECTOR_GENERATOR }));
    add_opt(ctx, common_arg({ "--negative-file" }, "FNAME",
                            string_format("negative prompts file, one prompt per line (default: '%s')",
                                          params.cvector_negative_file.c_str()),
                            [](common_params & params, const std::string & value) {
                                params.cvector_negative_file = value;
                            })
                     .set_examples({ ORVIK_EXAMPLE_CVECTOR_GENERATOR }));
    add_opt(ctx, common_arg({ "--pca-batch" }, "N",
                            string_format("batch size used for PCA. Larger batch runs faster, but uses more memory "
                                          "(default: %d)",
                                          params.n_pca_batch),
                            [](common_params & params, int value) { params.n_pca_batch = value; })
                     .set_examples({ ORVIK_EXAMPLE_CVECTOR_GENERATOR }));
    add_opt(ctx, common_arg({ "--pca-iter" }, "N",
                            string_format("number of iterations used for PCA (default: %d)", params.n_pca_iterations),
                            [](common_params & params, int value) { params.n_pca_iterations = value; })
                     .set_examples({ ORVIK_EXAMPLE_CVECTOR_GENERATOR }));
    add_opt(ctx, common_arg({ "--method" }, "{pca, mean}", "dimensionality reduction method to be used (default: pca)",
                            [](common_params & params, const std::string & value) {
                                // The table turns the word into the enum, so the field cannot
                                // receive a method other than the two listed. The comparison is
                                // exact, and a space before "mean" makes it fail.
                                params.cvector_dimre_method = parse_word(value, dimre_method_words);
                            })
                     .set_examples({ ORVIK_EXAMPLE_CVECTOR_GENERATOR }));
    add_opt(ctx, common_arg({ "--output-format" }, "{md,jsonl}", "output format for batched-bench results (default: md)",
                            [](common_params & params, const std::string & value) {
                                // Two words mapped to a bool through the same helper as the enum
                                // options, which gives a wrong word the usual message instead of
                                // treating it as "md".
                                params.batched_bench_output_jsonl = parse_word(value, output_format_jsonl_words);
                            })
                     .set_examples({ ORVIK_EXAMPLE_BENCH }));
    // The logging rows act on the process-wide log at once; restoring the
    // record after a later error does not undo them.
    add_opt(ctx, common_arg({ "--log-disable" }, "Log disable",
                            [](common_params &) { common_log_pause(common_log_main()); }));
    add_opt(ctx, common_arg({ "--log-file" }, "FNAME", "Log to file",
                            [](common_params &, const std::string & value) {
                                // Acts on the main log and leaves the record alone, which is why
                                // the lambda does not name its params. The log is reached through
                                // common_log_main, so no pointer has to be captured.
                                common_log_set_file(common_log_main(), value.c_str());
                            }));
    add_opt(ctx, common_arg({ "--log-colors" }, "Enable colored logging",
                            [](common_params &) { common_log_set_colors(common_log_main(), true); })
                     .set_env("ORVIK_LOG_COLORS"));
    add_opt(ctx, common_arg({ "-v", "--verbose", "--log-verbose" },
                            "Set verbosity level to infinity (i.e. log all messages, useful for debugging)",
                            [](common_params & params) {
                                // No int is greater than INT_MAX, so no message can exceed the
                                // threshold. The record and the log are set together: the field
                                // tells later code which level was chosen, and the call makes it
                                // effective at once.
                                params.verbosity = INT_MAX;
                                common_log_set_verbosity_thold(INT_MAX);
                            }));
    add_opt(ctx, common_arg({ "-lv", "--verbosity", "--log-verbosity" }, "N",
                            "Set the verbosity threshold. Messages with a higher verbosity will be ignored.",
                            [](common_params & params, int value) {
                                // Writes the same two places as -v, so whichever comes later sets
                                // the level. A command-line -v also overrides the variable,
                                // because the environment is applied before it.
                                params.verbosity = value;
                                common_log_set_verbosity_thold(value);
                            })
                     .set_env("ORVIK_LOG_VERBOSITY"));
    add_opt(ctx, common_arg({ "--log-prefix" }, "Enable prefx in log messages",
                            [](common_params &) { common_log_set_prefix(common_log_main(), true); })
                     .set_env("ORVIK_LOG_PREFIX"));
    add_opt(ctx, common_arg({ "--log-timestamps" }, "Enable timestamps in log messages",
                            [](common_params &) { common_log_set_timestamps(common_log_main(), true); })
                     .set_env("ORVIK_LOG_TIMESTAMPS"));
}

// ---- rows: draft model -------------------------------------------------------------
// Speculative decoding is done by other tools of the family; this program only
// completes the draft thread sets after parsing.

void add_draft_rows(common_params_context & ctx) {
    // The rows mirror those of the main model on the nested speculative record and reuse the same
    // helpers, so counts, masks, ranges and priorities follow the same rules for both models. A
    // change in a helper reaches both.
    const common_params & params = ctx.params;

    add_opt(ctx, common_arg({ "-td", "--threads-draft" }, "N",
                            "number of threads to use during generation (default: same as --threads)",
                            [](common_params & params, int value) {
                                // The rule for 0 and below is applied to the draft count on its
                                // own: "-td 0" asks for the hardware count, not for the value of
                                // --threads. The latter is what leaving the option out is for.
                                params.speculative.cpuparams.n_threads = thread_count_or_hardware(value);
                            })
                     .set_examples({ ORVIK_EXAMPLE_SPECULATIVE }));
    add_opt(ctx, common_arg({ "-tbd", "--threads-batch-draft" }, "N",
                            "number of threads to use during batch and prompt processing (default: same as "
                            "--threads-draft)",
                            [](common_params & params, int value) {
                                params.speculative.cpuparams_batch.n_threads = thread_count_or_hardware(value);
                            })
                     .set_examples({ ORVIK_EXAMPLE_SPECULATIVE }));
    add_opt(ctx, common_arg({ "-Cd", "--cpu-mask-draft" }, "M", "draft model CPU affinity mask (default: same as --cpu-mask)",
                            [](common_params & params, const std::string & mask) {
                                add_cpu_mask(params.speculative.cpuparams, mask);
                            })
                     .set_examples({ ORVIK_EXAMPLE_SPECULATIVE }));
    add_opt(ctx, common_arg({ "-Crd", "--cpu-range-draft" }, "lo-hi",
                            "ranges of CPUs for affinity of the draft model (default: same as --cpu-range)",
                            [](common_params & params, const std::string & range) {
                                add_cpu_range(params.speculative.cpuparams, range);
                            })
                     .set_examples({ ORVIK_EXAMPLE_SPECULATIVE }));
    add_opt(ctx, common_arg({ "--cpu-strict-draft" }, "<0|1>",
                            "use strict CPU placement for the draft model (default: same as --cpu-strict)",
                            [](common_params & params, int value) {
                                params.speculative.cpuparams.strict_cpu = value != 0;
                            })
                     .set_examples({ ORVIK_EXAMPLE_SPECULATIVE }));
    // The number shown comes from the record before completion, so it is the draft set's own
    // starting value and not the one taken over from another set.
    add_opt(ctx, common_arg({ "--prio-draft" }, "N",
                            string_format("set draft process/thread priority : 0-normal, 1-medium, 2-high, 3-realtime "
                                          "(default: %d)\n",
                                          (int) params.speculative.cpuparams.priority),
                            [](common_params & params, int prio) { set_priority(params.speculative.cpuparams, prio); })
                     .set_examples({ ORVIK_EXAMPLE_SPECULATIVE }));
    add_opt(ctx, common_arg({ "--poll-draft" }, "<0|1>", "use polling to wait for draft model work (default: same as --poll)",
                            [](common_params & params, int value) {
                                params.speculative.cpuparams.poll = (uint32_t) value;
                            })
                     .set_examples({ ORVIK_EXAMPLE_SPECULATIVE }));
    add_opt(ctx, common_arg({ "-Cbd", "--cpu-mask-batch-draft" }, "M",
                            "draft model CPU affinity mask for batches (default: same as --cpu-mask-draft)",
                            [](common_params & params, const std::string & mask) {
                                add_cpu_mask(params.speculative.cpuparams_batch, mask);
                            })
                     .set_examples({ ORVIK_EXAMPLE_SPECULATIVE }));
    // this row's failure reads "invalid cpumask", unlike its generation twin
    add_opt(ctx, common_arg({ "-Crbd", "--cpu-range-batch-draft" }, "lo-hi",
                            "ranges of CPUs for affinity of the draft model's batches (default: same as "
                            "--cpu-range-draft)",
                            [](common_params & params, const std::string & range) {
                                // Passes its own text as the third argument of add_cpu_range. The
                                // handling is otherwise the same, including the valid flag that is
                                // set before the range is read.
                                add_cpu_range(params.speculative.cpuparams_batch, range, "invalid cpumask");
                            })
                     .set_examples({ ORVIK_EXAMPLE_SPECULATIVE }));
    add_opt(ctx, common_arg({ "--cpu-strict-batch-draft" }, "<0|1>",
                            "use strict CPU placement for draft model batches (default: --cpu-strict-draft)",
                            [](common_params & params, int value) {
                                params.speculative.cpuparams_batch.strict_cpu = value != 0;
                            })
                     .set_examples({ ORVIK_EXAMPLE_SPECULATIVE }));
    add_opt(ctx, common_arg({ "--prio-batch-draft" }, "N",
                            string_format("set draft process/thread priority : 0-normal, 1-medium, 2-high, 3-realtime "
                                          "(default: %d)\n",
                                          (int) params.speculative.cpuparams_batch.priority),
                            [](common_params & params, int prio) {
                                set_priority(params.speculative.cpuparams_batch, prio);
                            })
                     .set_examples({ ORVIK_EXAMPLE_SPECULATIVE }));
    add_opt(ctx, common_arg({ "--poll-batch-draft" }, "<0|1>",
                            "use polling to wait for draft model batch work (default: --poll-draft)",
                            [](common_params & params, int value) {
                                params.speculative.cpuparams_batch.poll = (uint32_t) value;
                            })
                     .set_examples({ ORVIK_EXAMPLE_SPECULATIVE }));
    // Listed for three programs, so the row appears among the specific options of each and is
    // missing from other tables. It is not compared with --draft-min, and the record can hold a
    // minimum above the maximum.
    add_opt(ctx, common_arg({ "--draft-max", "--draft", "--draft-n" }, "N",
                            string_format("number of tokens to draft for speculative decoding (default: %d)",
                                          params.speculative.n_max),
                            [](common_params & params, int value) { params.speculative.n_max = value; })
                     .set_examples({ ORVIK_EXAMPLE_SPECULATIVE, ORVIK_EXAMPLE_LOOKUP, ORVIK_EXAMPLE_SERVER })
                     .set_env("ORVIK_ARG_DRAFT_MAX"));
    add_opt(ctx, common_arg({ "--draft-min", "--draft-n-min" }, "N",
                            string_format("minimum number of draft tokens to use for speculative decoding (default: %d)",
                                          params.speculative.n_min),
                            [](common_params & params, int value) { params.speculative.n_min = value; })
                     .set_examples({ ORVIK_EXAMPLE_SPECULATIVE, ORVIK_EXAMPLE_LOOKUP, ORVIK_EXAMPLE_SERVER })
                     .set_env("ORVIK_ARG_DRAFT_MIN"));
    add_opt(ctx, common_arg({ "--draft-p-split" }, "P",
                            string_format("speculative decoding split probability (default: %.1f)",
                                          (double) params.speculative.p_split),
                            [](common_params & params, const std::string & value) {
                                params.speculative.p_split = std::stof(value);
                            })
                     .set_examples({ ORVIK_EXAMPLE_SPECULATIVE })
                     .set_env("ORVIK_ARG_DRAFT_P_SPLIT"));
    add_opt(ctx, common_arg({ "--draft-p-min" }, "P",
                            string_format("minimum speculative decoding probability (greedy) (default: %.1f)",
                                          (double) params.speculative.p_min),
                            [](common_params & params, const std::string & value) {
                                params.speculative.p_min = std::stof(value);
                            })
                     .set_examples({ ORVIK_EXAMPLE_SPECULATIVE, ORVIK_EXAMPLE_SERVER })
                     .set_env("ORVIK_ARG_DRAFT_P_MIN"));
    add_opt(ctx, common_arg({ "-cd", "--ctx-size-draft" }, "N",
                            string_format("size of the prompt context for the draft model (default: %d, 0 = loaded "
                                          "from model)",
                                          params.speculative.n_ctx),
                            [](common_params & params, int value) { params.speculative.n_ctx = value; })
                     .set_examples({ ORVIK_EXAMPLE_SPECULATIVE, ORVIK_EXAMPLE_SERVER })
                     .set_env("ORVIK_ARG_CTX_SIZE_DRAFT"));
    add_opt(ctx, common_arg({ "-devd", "--device-draft" }, "<dev1,dev2,..>",
                            "comma-separated list of devices to use for offloading the draft model (none = don't "
                            "offload)\nuse --list-devices to see a list of available devices",
                            [](common_params & params, const std::string & value) {
                                // Uses the parser of --device, so "none", the restriction to GPUs
                                // and the closing null entry work the same. The list is separate
                                // from that of the main model.
                                params.speculative.devices = parse_device_list(value);
                            })
                     .set_examples({ ORVIK_EXAMPLE_SPECULATIVE, ORVIK_EXAMPLE_SERVER }));
    add_opt(ctx, common_arg({ "-ngld", "--gpu-layers-draft", "--n-gpu-layers-draft" }, "N",
                            "number of layers to store in VRAM for the draft model",
                            [](common_params & params, int value) {
                                // The same pattern as for --gpu-layers: the number is stored and,
                                // in a build without offload, the warning follows with the draft
                                // option's name.
                                params.speculative.n_gpu_layers = value;
                                warn_gpu_layers_ignored("--gpu-layers-draft");
                            })
                     .set_examples({ ORVIK_EXAMPLE_SPECULATIVE, ORVIK_EXAMPLE_SERVER })
                     .set_env("ORVIK_ARG_N_GPU_LAYERS_DRAFT"));
    add_opt(ctx, common_arg({ "-md", "--model-draft" }, "FNAME", "draft model for speculative decoding (default: unused)",
                            [](common_params & params, const std::string & value) { params.speculative.model = value; })
                     .set_examples({ ORVIK_EXAMPLE_SPECULATIVE, ORVIK_EXAMPLE_SERVER })
                     .set_env("ORVIK_ARG_MODEL_DRAFT"));
}

} // namespace

// ---- the table ---------------------------------------------------------------------

common_params_context common_params_parser_init(common_params & params, enum orvik_example ex,
                                                void (*print_usage)(int, char **)) {
    // Comes first because later steps ask the backends: add_device_rows tests for RPC support
    // while the table is built, and the device handlers look up names while options are parsed.
    vexo_backend_load_all();

    // The context is tied to the caller's record, from which the rows read their defaults. The
    // record should hold its defaults before this call, as the help strings are formatted right
    // here.
    common_params_context ctx_arg(params);
    // Must be set before the first row is added, since add_opt filters by it and some help texts
    // depend on it.
    ctx_arg.ex          = ex;
    ctx_arg.print_usage = print_usage;

    // The groups in table order; each appends its rows.
    add_general_rows(ctx_arg);
    // The order of the groups fixes two things: the order of options in each section of the usage
    // text, and the order in which environment variables are applied. When two variables write the
    // same field, the row added later wins, so moving a group can change the outcome.
    add_context_rows(ctx_arg);
    add_interaction_rows(ctx_arg);
    add_sampling_rows(ctx_arg);
    add_grammar_rows(ctx_arg);
    add_rope_cache_rows(ctx_arg);
    add_device_rows(ctx_arg);
    add_model_rows(ctx_arg);
    add_other_tool_rows(ctx_arg);
    add_chat_log_rows(ctx_arg);
    add_draft_rows(ctx_arg);
    // The finished table is returned by value. The parser takes pointers to its rows afterwards,
    // once the table has reached its final place in common_params_parse.
    return ctx_arg;
}
