// Running a built program as a user would: arguments, text on its standard
// input, extra environment variables, and an optional signal sent once its
// output shows a given text. Both output streams are collected in full.
//
//     test_support::program_result r = test_support::run_program({ cli, "-m", model, "-p", "Hello" });
//     EXPECT_EQ(r.status, 0);
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct program_run {
    std::vector<std::string>                         args;     // args[0] is the program's path
    std::string                                      input;    // written to standard input, which is then closed
    std::vector<std::pair<std::string, std::string>> env;      // set in the child's environment
    std::vector<std::string>                         unset_env; // removed from the child's environment
    // When not empty: once standard output holds this text, `signal` is sent.
    std::string                                      signal_after;
    int                                              signal = 0;
    // Keep standard input open (and empty) until the program ends.
    bool                                             hold_input = false;
    double                                           timeout_s  = 120;
};

struct program_result {
    int         status = -1;    // exit status, or 128 + signal when killed by one
    bool        timed_out = false;
    std::string out;
    std::string err;
};

program_result run_program(const program_run & run);

inline program_result run_program(std::vector<std::string> args, std::string input = "") {
    program_run run;
    run.args  = std::move(args);
    run.input = std::move(input);
    return run_program(run);
}

} // namespace test_support
