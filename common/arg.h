// The command-line options: one record per option (names, value hints, help,
// environment variable, the programs it belongs to, its handler), the table
// of the records that apply to one program, the parser that applies the
// environment and then the command line to a common_params, and the usage text.
//
//     common_params params;
//     if (!common_params_parse(argc, argv, params, ORVIK_EXAMPLE_MAIN, print_usage)) {
//         return 1;
//     }
#pragma once

#include "common.h"

#include <set>
#include <string>
#include <vector>

// The programs of the family an option can belong to. COMMON marks an option
// every program offers; MAIN is this program; the others tag rows it drops.
enum orvik_example {
    ORVIK_EXAMPLE_COMMON = 0,
    ORVIK_EXAMPLE_SPECULATIVE,
    ORVIK_EXAMPLE_MAIN,
    ORVIK_EXAMPLE_INFILL,
    ORVIK_EXAMPLE_EMBEDDING,
    ORVIK_EXAMPLE_PERPLEXITY,
    ORVIK_EXAMPLE_RETRIEVAL,
    ORVIK_EXAMPLE_PASSKEY,
    ORVIK_EXAMPLE_IMATRIX,
    ORVIK_EXAMPLE_BENCH,
    ORVIK_EXAMPLE_SERVER,
    ORVIK_EXAMPLE_CVECTOR_GENERATOR,
    ORVIK_EXAMPLE_EXPORT_LORA,
    ORVIK_EXAMPLE_LLAVA,
    ORVIK_EXAMPLE_LOOKUP,
    ORVIK_EXAMPLE_PARALLEL,

    ORVIK_EXAMPLE_COUNT,
};

// One option. Exactly one handler is set; it decides the option's kind (flag,
// integer, text or text pair). Handlers report a bad value by throwing a
// standard exception whose text is the message for the user.
struct common_arg {
    std::set<enum orvik_example> examples = { ORVIK_EXAMPLE_COMMON };
    std::vector<const char *>    args;
    const char *                 value_hint   = nullptr; // placeholder of the (first) value
    const char *                 value_hint_2 = nullptr; // placeholder of the second value
    const char *                 env          = nullptr;
    std::string                  help;
    bool                         is_sparam = false; // a sampling option: its own usage group

    void (*handler_void)(common_params & params)                                              = nullptr;
    void (*handler_string)(common_params & params, const std::string & value)                 = nullptr;
    void (*handler_str_str)(common_params & params, const std::string &, const std::string &) = nullptr;
    void (*handler_int)(common_params & params, int value)                                    = nullptr;

    // A flag.
    common_arg(const std::initializer_list<const char *> & args, const std::string & help,
               void (*handler)(common_params & params));
    // An option with one integer value.
    common_arg(const std::initializer_list<const char *> & args, const char * value_hint, const std::string & help,
               void (*handler)(common_params & params, int value));
    // An option with one text value.
    common_arg(const std::initializer_list<const char *> & args, const char * value_hint, const std::string & help,
               void (*handler)(common_params & params, const std::string & value));
    // An option with two text values.
    common_arg(const std::initializer_list<const char *> & args, const char * value_hint, const char * value_hint_2,
               const std::string & help,
               void (*handler)(common_params & params, const std::string & value, const std::string & value2));

    // Replaces the programs the option belongs to (COMMON is no longer implied).
    common_arg & set_examples(std::initializer_list<enum orvik_example> examples);
    // Names the variable that can supply the option and appends "(env: NAME)" to the help.
    common_arg & set_env(const char * env);
    // Marks a sampling option.
    common_arg & set_sparam();

    bool in_example(enum orvik_example ex) const;
    // The variable's value (an empty one counts); false when there is no variable or it is unset.
    bool get_value_from_env(std::string & output) const;
    bool has_value_from_env() const;

    // The option's block of the usage text, ending with a line break.
    std::string to_string() const;
};

// The table of the options of one program, over the caller's record.
struct common_params_context {
    enum orvik_example      ex = ORVIK_EXAMPLE_COMMON;
    common_params &         params;
    std::vector<common_arg> options;
    void (*print_usage)(int, char **) = nullptr;

    common_params_context(common_params & params) : params(params) {}
};

// Builds the option table for the program kind ex; help texts show the values
// params holds now.
common_params_context common_params_parser_init(common_params & params, enum orvik_example ex,
                                                void (*print_usage)(int, char **) = nullptr);

// Applies the option environment variables, then the command line, then
// completes and checks the record. On an error writes the message to stderr,
// restores params and returns false. A usage request prints the usage and ends
// the process with status 0.
bool common_params_parse(int argc, char ** argv, common_params & params, enum orvik_example ex,
                         void (*print_usage)(int, char **) = nullptr);

// The work of common_params_parse on a built table; throws std::invalid_argument
// with the message to show.
bool common_params_parse_ex(int argc, char ** argv, common_params_context & ctx_arg);

// Fills an empty model path from the repository and file, the URL, or the default path.
void common_params_handle_model_default(common_params & params);

// Writes the usage text of the table to stdout: the common, sampling and
// example-specific groups.
void common_params_print_usage(common_params_context & ctx_arg);

// The help text as lines of at most max_char_per_line characters (a longer word stands alone).
std::vector<std::string> break_str_into_lines(const std::string & input, size_t max_char_per_line);

// The names of the element types the cache-type options accept, joined by ", ".
std::string get_all_kv_cache_types();
