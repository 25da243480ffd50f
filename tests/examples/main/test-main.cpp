// The program as a user runs it: completion, interactive and conversation
// runs over pipes on the bundled model, session files, context shift and
// self-extend past the context size, interrupts, and the refusals with their
// exit statuses.

#include "orvik-arch.h"
#include "orvik-builders.h"
#include "orvik/graph/forward-harness.h"
#include "orvik/graph/reference-t5.h"
#include "support/adapter-files.h"
#include "support/arch-fixtures.h"
#include "support/run-program.h"
#include "support/temp-files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using test_support::program_result;
using test_support::program_run;
using test_support::run_program;

// Both paths are fixed at build time. The program path is also the first word of each command
// line, so the usage text checked in HelpAndVersion contains it.
const std::string cli   = ORVIK_CLI_PATH;
const std::string model = ORVIK_MODELS_DIR "/tiny-orvik-f32.vexf";

// The common arguments of a quick, reproducible run.
std::vector<std::string> base_args(std::vector<std::string> extra) {
    // Fixed options come first and the test's own follow. Tests rely on a repeated option being
    // settled by its last use: the refusal cases add a second -m, -p or -n to these.
    std::vector<std::string> args = { cli, "-m", model, "-s", "7", "-t", "2", "--no-warmup" };
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// The count of "N runs" in the closing "eval time" line: tokens generated.
int eval_runs(const std::string & err) {
    // The eight spaces are part of the key. The line for the prompt has the word "prompt" between
    // the colon and "eval time", so it cannot be taken for this one.
    const std::string key = "orvik_perf_context_print:        eval time =";
    const size_t      at  = err.find(key);
    if (at == std::string::npos) {
        // A missing line gives -1, which no real count can equal, so a test that asks for an exact
        // or positive count fails on it.
        return -1;
    }
    // The count follows the first " / " after the key. With "... / 99 runs" the pointer moves
    // three characters on to the number, and atoi skips padding spaces and stops at the next
    // non-digit, giving 99.
    const size_t slash = err.find(" / ", at);
    return slash == std::string::npos ? -1 : std::atoi(err.c_str() + slash + 3);
}

// Whether text holds "<prefix><digits><suffix>".
bool has_number_between(const std::string & text, const std::string & prefix, const std::string & suffix) {
    // An occurrence that fails to match does not end the search. The next one is looked for from
    // one character further on, so a later or overlapping prefix still counts.
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        size_t end = at + prefix.size();
        // isdigit is undefined for negative values, and output may hold bytes above 127 that a
        // signed char would make negative, hence the cast.
        while (end < text.size() && std::isdigit((unsigned char) text[end])) {
            ++end;
        }
        // At least one digit is needed: "size of 12 tokens" matches, while "size of  tokens" does
        // not. When the digits run to the end of the text, end equals its size, which compare
        // accepts as an empty remainder.
        if (end > at + prefix.size() && text.compare(end, suffix.size(), suffix) == 0) {
            return true;
        }
    }
    return false;
}

// Reads in binary so that session files come back byte for byte. A file that cannot be opened
// gives an empty string, not an error, so a non-empty result also shows that the file exists.
std::string read_file(const std::string & path) {
    std::ifstream     f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool has(const std::string & text, const std::string & part) {
    return text.find(part) != std::string::npos;
}

// At temperature 0.8 tokens are drawn at random, so equal outputs depend on the seed 7 from
// base_args. A greedy run would agree even with the seed ignored.
TEST(MainCompletion, GeneratesTheSameTextTwiceWithOneSeed) {
    const auto args = base_args({ "-p", "The meaning of life is", "-n", "24", "--temp", "0.8" });
    const program_result a = run_program(args);
    const program_result b = run_program(args);
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.out, b.out);
    // the prompt is echoed before the continuation, on standard output only
    EXPECT_EQ(a.out.find("The meaning of life is"), 1u) << a.out; // after the space prefix
    EXPECT_FALSE(has(a.err, "The meaning of life is")) << "the generated text belongs on standard output";
    EXPECT_TRUE(has(a.err, "sampler seed: 7")) << a.err;
    EXPECT_TRUE(has(a.err, "prompt eval time =")) << a.err;
}

// Temperature 0 picks the best token each time, so the text depends on the model and not on the
// seed. The thresholds are loose because they judge whether it reads like language, not its exact
// wording.
TEST(MainCompletion, GreedyContinuationReadsAsEnglish) {
    const program_result r = run_program(base_args({ "-p", "A friend is", "-n", "60", "--temp", "0" }));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = r.out.substr(std::string("A friend is").size());
    // readable text: mostly letters and spaces, words of ordinary length, no byte-token texts
    EXPECT_FALSE(has(text, "<0x")) << text;
    int letters = 0, spaces = 0;
    // The loop variable is unsigned because isalpha has no defined result for negative values.
    for (unsigned char c : text) {
        letters += std::isalpha(c) != 0;
        spaces += c == ' ' || c == '\n';
    }
    // This has to be an ASSERT, since spaces is the divisor below and a run without any must stop
    // here.
    ASSERT_GT(spaces, 4) << text;
    EXPECT_GT(letters, (int) text.size() / 2) << text;
    // Letters per separator stands in for word length: 200 letters over 50 spaces and newlines
    // give 4.0, inside the accepted range of 2 to 9.
    const double mean_word = (double) letters / spaces;
    EXPECT_GT(mean_word, 2.0) << text;
    EXPECT_LT(mean_word, 9.0) << text;
}

// Two signs together show why the run ended: the printed marker, and a count below the budget of
// 200, which a run stopped by its budget would come close to or reach.
TEST(MainCompletion, EndOfTextEndsTheRun) {
    // greedy: the continuation ends the document within the budget
    const program_result r = run_program(base_args({ "-p", "Once upon a time", "-n", "200", "--temp", "0" }));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, " [end of text]\n")) << r.out;
    EXPECT_LT(eval_runs(r.err), 200);
}

// A budget of zero has to be taken as "generate nothing" and not as "no limit", which other tests
// here ask for with -1.
TEST(MainCompletion, PromptFromFileAndBudgetZero) {
    test_support::temp_file prompt(std::string("Time flies\n"));
    const program_result    r = run_program(base_args({ "-f", prompt.path(), "-n", "0" }));
    ASSERT_EQ(r.status, 0) << r.err;
    // nothing is evaluated or printed but the closing blank lines
    EXPECT_EQ(r.out, "\n\n");
    EXPECT_TRUE(has(r.err, "n_predict = 0")) << r.err;
}

TEST(MainCompletion, TinyContextShiftsAndKeepsGenerating) {
    // The prompt and 100 tokens cannot fit in 32 cells, so the full count is reached only if older
    // tokens are dropped on the way. --ignore-eos keeps an early end of text from cutting the
    // count short.
    const program_result r = run_program(base_args({ "-p", "Once", "-c", "32", "-n", "100", "--ignore-eos" }));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(eval_runs(r.err), 99) << r.err; // the last sampled token is not evaluated
    EXPECT_FALSE(has(r.out, "<0x")) << r.out;
}

TEST(MainCompletion, ContextFullWithoutShiftStops) {
    const program_result r =
        run_program(base_args({ "-p", "Once", "-c", "32", "-n", "100", "--ignore-eos", "--no-context-shift" }));
    // Running out of context is a normal end here, not a failure, so the status stays 0.
    ASSERT_EQ(r.status, 0) << r.err;
    const int runs = eval_runs(r.err);
    // The prompt takes some of the 32 cells, so fewer than 32 tokens can be evaluated after it.
    // The lower bound shows that the run used most of the context before it stopped.
    EXPECT_GT(runs, 20);
    EXPECT_LT(runs, 32);
}

TEST(MainCompletion, SelfExtendGoesPastTheContextWindow) {
    // positions in filled windows of 16 are divided by 4, so 120 tokens fit in 64 cells' worth of positions
    const program_result r = run_program(
        base_args({ "-p", "Once", "-c", "128", "-n", "120", "--ignore-eos", "-gan", "4", "-gaw", "16" }));
    ASSERT_EQ(r.status, 0) << r.err;
    // The 256 is not among the arguments, which ask for a context of 128.
    EXPECT_TRUE(has(r.err, "self-extend: n_ctx_train = 256, grp_attn_n = 4, grp_attn_w = 16")) << r.err;
    // 119 is the budget of 120 less the last sampled token, which is printed but never evaluated,
    // so the run was not cut short.
    EXPECT_EQ(eval_runs(r.err), 119);
}

TEST(MainCompletion, ReversePromptEndingThePromptDoesNotStopBeforeGenerating) {
    // The prompt's last character is itself the reverse prompt. A check that looked at the
    // prompt's tail before any token was sampled would end the run with nothing generated.
    const program_result r = run_program(base_args({ "-p", "Question:", "-r", ":", "-n", "20", "--temp", "0" }));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GT(eval_runs(r.err), 0) << r.err;
    EXPECT_GT(r.out.size(), std::string("Question:").size());
}

TEST(MainCompletion, ReversePromptInTheOutputStops) {
    // a reverse prompt of a single space is met by the first generated word
    const program_result r = run_program(base_args({ "-p", "Hello", "-r", " ", "-n", "50", "--temp", "0" }));
    ASSERT_EQ(r.status, 0) << r.err;
    // The bound leaves room for a first word made of several tokens, yet is far below the budget
    // of 50.
    EXPECT_LE(eval_runs(r.err), 3) << r.err;
}

TEST(MainCompletion, LogFileGetsEveryRecord) {
    test_support::temp_dir dir;
    const std::string      log = dir.path() + "/run.log";
    // The three strings looked for cover both streams: the seed and timing lines go to standard
    // error and the echoed prompt to standard output, and the log file has to hold them all.
    const program_result   r   = run_program(base_args({ "-p", "Winter", "-n", "8", "--log-file", log }));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(log);
    EXPECT_TRUE(has(text, "sampler seed: 7")) << text;
    EXPECT_TRUE(has(text, "Winter")) << text;
    EXPECT_TRUE(has(text, "eval time =")) << text;
}

TEST(MainCompletion, LogDisableSilencesEverything) {
    // The generated text is silenced along with the diagnostics, so the exit status is the only
    // thing left to tell that the run worked.
    const program_result r = run_program(base_args({ "-p", "Winter", "-n", "8", "--log-disable" }));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// The three runs share one session file and depend on their order: the first creates it, the
// second finds its exact prompt there, and the third finds a prompt that differs after a few
// words.
TEST(MainSession, SavedPromptIsReusedAndGivesTheSameText) {
    test_support::temp_dir dir;
    const std::string      session = dir.path() + "/prompt.session";
    const auto args = base_args({ "-p", "The old man and the sea", "-n", "16", "--temp", "0", "--prompt-cache", session });

    const program_result first = run_program(args);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(has(first.err, "session file does not exist, will create.")) << first.err;
    // Checked before the second run, which would have nothing to reuse if the file were missing or
    // empty.
    ASSERT_FALSE(read_file(session).empty());

    const program_result second = run_program(args);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(has(second.err, "session file has exact match for prompt!")) << second.err;
    // With greedy sampling, equal text shows that continuing from the restored state gives the
    // same tokens as evaluating the prompt afresh.
    EXPECT_EQ(first.out, second.out);

    // a prompt that only begins the same way reuses part of it
    auto other = base_args({ "-p", "The old man and the mountain far away", "-n", "4", "--prompt-cache", session });
    const program_result third = run_program(other);
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_TRUE(has(third.err, "session file matches ")) << third.err;
}

TEST(MainSession, CacheAllWritesTheOutputAndReadOnlyWritesNothing) {
    test_support::temp_dir dir;
    const std::string      all = dir.path() + "/all.session";
    const program_result   r   = run_program(
        base_args({ "-p", "Stars", "-n", "6", "--ignore-eos", "--prompt-cache", all, "--prompt-cache-all" }));
    ASSERT_EQ(r.status, 0) << r.err;
    // This notice is looked for on standard output, unlike the other session messages in these
    // tests, which are on standard error.
    EXPECT_TRUE(has(r.out, "saving final output to session file '" + all + "'")) << r.out;

    // the saved output is the whole prompt of the next run
    const program_result again = run_program(base_args({ "-n", "2", "--prompt-cache", all }));
    ASSERT_EQ(again.status, 0) << again.err;
    // The size depends on how the text was split into tokens, so the check asks for some number
    // and not a particular one.
    EXPECT_TRUE(has_number_between(again.err, "loaded a session with prompt size of ", " tokens")) << again.err;
    EXPECT_TRUE(has(again.err, "using full prompt from session file")) << again.err;

    const std::string ro = dir.path() + "/ro.session";
    const program_result r2 =
        run_program(base_args({ "-p", "Stars", "-n", "4", "--prompt-cache", ro, "--prompt-cache-ro" }));
    ASSERT_EQ(r2.status, 0) << r2.err;
    // The file did not exist before the run, so being unable to open it now shows that read-only
    // mode did not create it.
    EXPECT_FALSE(std::ifstream(ro).good());
}

// A file that exists but cannot be read as a session ends the run with status 1, whereas a missing
// one is simply created, as the first session test shows.
TEST(MainSession, DamagedSessionFileIsRefused) {
    test_support::temp_file bad(std::string("not a session file at all"));
    const program_result    r = run_program(base_args({ "-p", "Stars", "-n", "4", "--prompt-cache", bad.path() }));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "failed to load session file '" + bad.path() + "'")) << r.err;
}

// Saving is an extra beside the generation, so a path that cannot be written is reported but
// leaves the status at 0.
TEST(MainSession, UnwritableSessionIsAWarning) {
    const program_result r =
        run_program(base_args({ "-p", "Stars", "-n", "4", "--prompt-cache", "/nonexistent-dir/x.session" }));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "failed to save session file '/nonexistent-dir/x.session'")) << r.err;
}

TEST(MainInteractive, ReversePromptHandsControlToTheUserUntilInputEnds) {
    // Standard input holds one line and then ends, and that end is what lets an interactive run
    // finish. A program that kept waiting would be caught by the timed_out check.
    const program_result r = run_program(
        base_args({ "-i", "-p", "Question: what is love?\nAnswer:", "-r", "Question:", "-n", "40", "--temp", "0" }),
        "tell me more\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(has(r.err, "== Running in interactive mode. ==")) << r.err;
    EXPECT_TRUE(has(r.err, "Reverse prompt: 'Question:'")) << r.err;
    EXPECT_TRUE(has(r.out, "Question: what is love?\nAnswer:")) << r.out;
    EXPECT_GT(eval_runs(r.err), 0);
}

// There is no -p here, so the typed line is all the user text the model gets, with the prefix
// printed before it and the suffix after it.
TEST(MainInteractive, InteractiveFirstWaitsForInputBeforeGenerating) {
    const program_result r = run_program(
        base_args({ "-if", "--in-prefix", "Q: ", "--in-suffix", "A:", "-n", "10", "--temp", "0" }), "why?\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Q: ")) << r.out;
    EXPECT_TRUE(has(r.out, "A:")) << r.out;
    EXPECT_TRUE(has(r.err, "Input prefix: 'Q: '")) << r.err;
    // the typed tokens count against the budget of 10
    EXPECT_GT(eval_runs(r.err), 0) << r.err;
    // Had the typed tokens not been charged to the budget, the count could reach 9, or more if
    // they were evaluated here too, so this is an upper limit and not an exact figure.
    EXPECT_LT(eval_runs(r.err), 10) << r.err;
}

// With -n -1 no token budget cuts a reply short, so each runs until the model ends its turn. The
// two input lines make two user turns, and the end of input finishes the run.
TEST(MainConversation, EachReplyJoinsTheHistory) {
    // -lv 1 shows the formatted turns
    const program_result r = run_program(base_args({ "-cnv", "--chat-template", "chatml", "-p", "You are wise.", "-n",
                                                     "-1", "--temp", "0", "-lv", "1" }),
                                         "Tell me a joke\nAnother one\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "chat template example:")) << r.err;
    EXPECT_TRUE(has(r.out, "\n> ")) << r.out;
    // the system prompt, then each turn formatted as what it adds to the history
    EXPECT_TRUE(has(r.err, "formatted: '<|im_start|>system\nYou are wise.<|im_end|>\n'")) << r.err;
    // The typed line keeps its newline, which is why <|im_end|> stands on a line of its own in the
    // expected text.
    EXPECT_TRUE(has(r.err, "formatted: '\n<|im_start|>user\nTell me a joke\n<|im_end|>\n<|im_start|>assistant\n'"))
        << r.err;
    // the finished reply is recorded, then the second turn is formatted after it
    const size_t reply = r.err.find("formatted: '<|im_start|>assistant\n");
    const size_t second = r.err.find("formatted: '\n<|im_start|>user\nAnother one\n<|im_end|>\n<|im_start|>assistant\n'");
    // npos is the largest size_t, so both positions must be known to be real before they are
    // compared.
    ASSERT_NE(reply, std::string::npos) << r.err;
    ASSERT_NE(second, std::string::npos) << r.err;
    EXPECT_LT(reply, second);
}

TEST(MainInterrupt, InterruptDuringGenerationEndsWith130) {
    program_run run;
    // With no token limit and end of text ignored, the run would not finish on its own, so the
    // signal is what ends it. The small context keeps shifting meanwhile.
    run.args         = base_args({ "-p", "Once upon a time", "-n", "-1", "--ignore-eos", "-c", "64" });
    // The signal is tied to the echoed prompt and not to a delay, so a slow start cannot make it
    // arrive too early.
    run.signal_after = "Once upon a time";
    run.signal       = SIGINT;
    const program_result r = run_program(run);
    // 130 is the usual shell convention of 128 plus the signal number, and SIGINT is 2.
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_TRUE(has(r.out, "Interrupted by user\n")) << r.out;
    // The timing lines still appear, so the interrupt leads to an orderly close and not to an
    // abrupt death by signal.
    EXPECT_TRUE(has(r.err, "eval time =")) << r.err;
}

TEST(MainInterrupt, InterruptWhileWaitingForInputEndsWith130) {
    program_run run;
    run.args         = base_args({ "-if", "-p", "Hello" });
    // Standard input has to stay open here. If it ended, the program would finish on its own, and
    // the wait that the signal should break would be over.
    run.hold_input   = true;
    run.signal_after = "Hello";
    run.signal       = SIGINT;
    // A lost signal would leave the program waiting for good, so the wait is bounded and the
    // timeout is checked first.
    run.timeout_s    = 60;
    const program_result r = run_program(run);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_TRUE(has(r.out, "Interrupted by user\n")) << r.out;
}

// Refusals: each ends the run with its status and a message that says why.
TEST(MainRefusals, BadOptionsAndInputs) {
    test_support::temp_dir dir;
    // 400 letters have to come to more tokens than the 64-cell context of the "prompt is too long"
    // case can take.
    const std::string      long_prompt(400, 'a');
    // args is added to a command line that is otherwise valid, so the refusal can only come from
    // these options. message is a part of the expected text, not the whole of it.
    struct refusal {
        std::vector<std::string> args;
        int                      status;
        std::string              message;
    };
    // Values sit just outside what is accepted: 99999999999 is above the 32-bit limit of
    // 2147483647, 30 leaves a remainder of 2 when divided by 4, and 17 split shares exceed 16
    // devices. Q8_0 in capitals is refused as a name, while q8_0 is parsed and fails later, at the
    // context.
    const std::vector<refusal> cases = {
        { { "--bogus" }, 1, "error: invalid argument: --bogus" },
        { { "-n" }, 1, "expected value for argument" },
        { { "-n", "many" }, 1, "error while handling argument \"-n\": not a number" },
        { { "-n", "99999999999" }, 1, "error while handling argument \"-n\": number out of range" },
        { { "--temp", "warm" }, 1, "error while handling argument \"--temp\": not a number" },
        { { "-s", "x" }, 1, "error while handling argument \"-s\": not a number" },
        { { "--mirostat", "5" }, 1, "error while handling argument \"--mirostat\": invalid value" },
        { { "--control-vector-scaled", "a.vec", "big" }, 1, "\"--control-vector-scaled\": not a number" },
        { { "-l", "junk" }, 1, "invalid input format" },
        { { "-t", "99999" }, 1, "threadpool create failed : n_threads 99999" },
        { { "-tb", "99999" }, 1, "batch threadpool create failed : n_threads 99999" },
        { { "--prio", "7" }, 1, "invalid value" },
        { { "-C", "0xZZ" }, 1, "error while handling argument \"-C\"" },
        { { "--chat-template", "no-such-template" }, 1, "the supplied chat template is not supported" },
        { { "-f", dir.path() + "/missing.txt" }, 1, "error: failed to open file" },
        { { "--repeat-last-n", "-5" }, 1, "invalid repeat-last-n = -5" },
        { { "-p", long_prompt, "-c", "64" }, 1, "prompt is too long (" },
        { { "-gan", "0" }, 1, "grp_attn_n must be positive" },
        { { "-gan", "4", "-gaw", "30" }, 1, "must be a multiple of grp_attn_n" },
        { { "-m", dir.path() + "/no-model.vexf" }, 1, "unable to load model" },
        { { "-ctk", "Q8_0" }, 1, "error while handling argument \"-ctk\": Unsupported cache type: Q8_0" },
        // the cache type reaches the context, which needs flash attention for a quantized V cache
        { { "-ctv", "q8_0" }, 1, "V cache quantization requires flash_attn" },
        { { "--rope-scaling", "longrope" }, 1, "error while handling argument \"--rope-scaling\": invalid value" },
        { { "--numa", "mirror" }, 1, "error while handling argument \"--numa\": invalid value" },
        { { "-dev", "cpu" }, 1, "error while handling argument \"-dev\": invalid device: cpu" },
        { { "-ts", "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1" }, 1, "got 17 input configs, but system only has 16 devices" },
        { { "--grammar-file", dir.path() + "/missing.gbnf" }, 1, "error: failed to open file '" + dir.path() + "/missing.gbnf'" },
        { { "-j", "{\"type\":" }, 1, "error while handling argument \"-j\": " },
        { { "--draft-max", "4" }, 1, "error: invalid argument: --draft-max" },
        { { "--pooling", "mean" }, 1, "error: invalid argument: --pooling" },
    };
    for (const refusal & c : cases) {
        // The small budget keeps a run short if a bad option is wrongly accepted, so the case
        // fails on its status soon.
        std::vector<std::string> args = base_args({ "-p", "x", "-n", "4" });
        args.insert(args.end(), c.args.begin(), c.args.end());
        const program_result r = run_program(args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.err;
        // Both streams are searched because the table does not say which one a message uses.
        EXPECT_TRUE(has(r.err + r.out, c.message)) << c.args[0] << ": wanted \"" << c.message << "\"\n" << r.err;
    }
}

// The command lines are built without base_args, which would name the bundled model and leave
// nothing to download.
TEST(MainRefusals, DownloadOptionsFailWithoutConnecting) {
    for (const std::vector<std::string> & extra :
         { std::vector<std::string>{ "-hfr", "org/repo", "-hff", "model.vexf", "-hft", "secret-token-123" },
           std::vector<std::string>{ "-mu", "https://example.invalid/model.vexf", "-hft", "secret-token-123" } }) {
        std::vector<std::string> args = { cli, "-p", "x", "-n", "4" };
        args.insert(args.end(), extra.begin(), extra.end());
        program_run run;
        run.args = args;
        test_support::temp_dir cache;
        // A new empty cache directory for each case rules out a model left there by an earlier
        // run, which could be used without any download.
        run.env = { { "ORVIK_CACHE", cache.path() } };
        const program_result r = run_program(run);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(has(r.err, "not supported")) << r.err;
        // The access token given on the command line must not show up in either stream, not even
        // in the message that refuses the download.
        EXPECT_FALSE(has(r.err + r.out, "secret-token-123"));
    }
    // a name taken from an address must be a plain file name
    const program_result r = run_program({ cli, "-mu", "https://example.invalid/models/..", "-p", "x" });
    EXPECT_EQ(r.status, 1) << r.err;
}

// Runs the program on the fixture model with one vocabulary flag set.
program_result run_fixture_with_flag(const std::string & key, bool value, const std::string & prompt) {
    // The model is built in memory, one key is changed, and the bytes go to a temporary file. That
    // file is a local object, so it exists until run_program has returned.
    vexf_test::fixture_model m = vexf_test::arch_fixture_model("orvik");
    // A boolean value is stored as a single byte, so the payload is a vector of one.
    m.set_kv(key, VEXF_TYPE_BOOL, { (uint8_t) value });
    test_support::temp_file file(m.to_bytes());
    return run_program({ cli, "-m", file.path(), "-p", prompt, "-n", "4", "--no-warmup" });
}

TEST(MainRefusals, VocabularyWithoutBosAndAnEmptyPrompt) {
    const program_result r = run_fixture_with_flag("tokenizer.vexo.add_bos_token", false, "");
    // 255 is the low eight bits of -1, and it sets the empty-input case apart from the refusals
    // that end with 1.
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_TRUE(has(r.err, "input is empty\n")) << r.err;

    // with BOS added, an empty prompt runs on the BOS token alone
    const program_result bos = run_program(base_args({ "-p", "", "-n", "4" }));
    EXPECT_EQ(bos.status, 0) << bos.err;
    EXPECT_EQ(eval_runs(bos.err), 4) << bos.err; // the BOS token, then three sampled ones
}

TEST(MainRefusals, VocabularyThatAddsEosIsRefused) {
    const program_result r = run_fixture_with_flag("tokenizer.vexo.add_eos_token", true, "hello");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.err, "adds an end-of-sequence token")) << r.err;
}

// Every decoder architecture with a graph generates through the program: a
// small random-weight model of each, a few tokens, a normal end.
TEST(MainArchitectures, EveryDecoderWithAGraphGenerates) {
    // Counts the models that really ran. Without it, a loop that skipped every name would pass
    // with nothing tested.
    int ran = 0;
    for (const std::string & name : vexf_test::arch_fixture_names()) {
        const llm_arch_traits & traits = llm_arch_traits_of(llm_arch_from_string(name));
        // the encoders give embeddings, not text; an encoder-only model has no decoder to generate with
        if (traits.build == nullptr || traits.build == llm_build_fatal || traits.build == llm_build_bert ||
            !traits.has_decoder) {
            continue;
        }
        vexf_test::arch_fixture_options opt;
        // baichuan's graph has a path for 32 and 40 layers only, gemma2's query scale for 26, 42 and 46
        opt.n_layer = name == "baichuan" ? 32 : name == "gemma2" ? 26 : 2;
        vexf_test::fixture_model m = vexf_test::arch_fixture_model(name, opt);
        // This works on the model in memory, so it has to come before to_bytes or the file would
        // not hold its effect.
        orvik_forward::liven(m, 5);
        test_support::temp_file file(m.to_bytes());
        // some families cannot shift their cache, which the program then asks to be turned off
        const program_result r = run_program({ cli, "-m", file.path(), "-p", "a b", "-n", "6", "-s", "1", "-t", "2",
                                               "--ignore-eos", "--no-warmup", "-c", "64", "--no-context-shift" });
        // Only the last 3000 characters are shown, where the failure is likely to be. The size is
        // tested first because the subtraction is unsigned: a shorter text would wrap to a huge
        // position and make substr throw.
        EXPECT_EQ(r.status, 0) << name << "\n" << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
        EXPECT_EQ(eval_runs(r.err), 5) << name;
        ++ran;
    }
    // A floor and not an exact count, so adding an architecture does not break the test, while
    // losing many of them does.
    EXPECT_GE(ran, 40) << ran << " architectures ran";
}

// An encoder-decoder model through the program: the prompt is encoded, the
// decoder starts from the model's start token and generates; one seed gives
// one text, and the greedy text is the one the double-precision reference
// of the T5 graphs picks token by token.
TEST(MainArchitectures, EncoderDecoderEncodesThePromptAndGenerates) {
    vexf_test::fixture_model m = vexf_test::arch_fixture_model("t5");
    orvik_forward::liven(m, 5);
    test_support::temp_file file(m.to_bytes());
    // Only the temperature varies between runs. The budget of 8 must agree with the number of
    // steps in the reference loop below.
    const auto run = [&](const char * temp) {
        return run_program({ cli, "-m", file.path(), "-p", "a b", "-n", "8", "-s", "3", "-t", "2", "--temp", temp,
                             "--ignore-eos", "--no-warmup", "-c", "64" });
    };

    const program_result a = run("0.9");
    const program_result b = run("0.9");
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(eval_runs(a.err), 7) << a.err; // the last sampled token is not evaluated

    // the greedy continuation: the prompt as the program tokenizes it, the
    // decoder's start token, then the reference's best token each time
    const program_result greedy = run("0");
    ASSERT_EQ(greedy.status, 0) << greedy.err;

    // The same file is opened through the library to borrow its tokenizer and its text for each
    // token. The reference supplies only the numbers.
    orvik_forward::model_ptr model = orvik_forward::load_model(file.path());
    ASSERT_NE(model, nullptr);
    std::vector<orvik_token> src(16);
    // 3 is the length of "a b" in bytes, and 16 slots are ample for it. The two flags have to
    // match the way the program tokenizes its prompt, or the encoder would be given other tokens.
    const int32_t n_src = orvik_tokenize(model.get(), "a b", 3, src.data(), (int32_t) src.size(), true, true);
    // It must be an ASSERT: a negative result would turn into an enormous size in the resize
    // below.
    ASSERT_GT(n_src, 0);
    src.resize(n_src);
    orvik_token start = orvik_model_decoder_start_token(model.get());
    // -1 means that the model names no start token, and BOS takes its place.
    if (start == -1) {
        start = orvik_token_bos(model.get());
    }

    const orvik_ref_t5::model ref = orvik_ref_t5::load_model(file.path());
    const auto                enc = orvik_ref_t5::encode(ref, std::vector<int32_t>(src.begin(), src.end()));
    std::vector<int32_t>      dec = { start };
    std::string               text;
    // Each step decodes the whole sequence again and keeps the logits of the last position. The
    // chosen token is then appended, so dec grows from 1 token to 9 while enc is computed once.
    for (int i = 0; i < 8; ++i) {
        const auto   logits = orvik_ref_t5::decode(ref, enc, dec).back();
        // max_element returns the first of equal values, so a tie goes to the lowest token id.
        const size_t best   = std::max_element(logits.begin(), logits.end()) - logits.begin();
        dec.push_back((int32_t) best);
        char          piece[64];
        const int32_t n = orvik_token_to_piece(model.get(), (orvik_token) best, piece, sizeof(piece), 0, false);
        ASSERT_GE(n, 0);
        // The length is passed because the piece is taken as n bytes and not as a terminated
        // string. A negative n has already been stopped by the ASSERT.
        text.append(piece, n);
    }
    // An empty text would be found in any output, so the comparison below means nothing without
    // this check.
    EXPECT_FALSE(text.empty());
    // A search and not an equality, since the program's output also holds the echoed prompt and
    // its closing text.
    EXPECT_TRUE(has(greedy.out, text)) << "program: " << greedy.out << "\nreference: " << text;
}

TEST(MainUsage, HelpAndVersion) {
    // Neither call names a model, so both have to be answered before one is loaded. Help goes to
    // standard output and the version to standard error.
    const program_result help = run_program({ cli, "-h" });
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(has(help.out, "----- common params -----")) << help.out;
    EXPECT_TRUE(has(help.out, "\n  text generation:     " + cli + " -m your_model.vexf -p \"I believe the meaning of "
                              "life is\" -n 128\n"))
        << help.out;
    EXPECT_TRUE(has(help.out, "-gan,  --grp-attn-n N")) << help.out;

    const program_result version = run_program({ cli, "--version" });
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(has(version.err, "version: ")) << version.err;
}

TEST(MainUsage, OptionsFromTheEnvironment) {
    program_run run;
    run.args = { cli, "-m", model, "-p", "Hi", "-s", "7", "--no-warmup" };
    // Neither -n nor -c is on the command line, so these values can only come from the
    // environment. The context size of 5 is raised to the minimum of 8 with a warning and not
    // refused.
    run.env  = { { "ORVIK_ARG_N_PREDICT", "3" }, { "ORVIK_ARG_CTX_SIZE", "5" } };
    const program_result r = run_program(run);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "minimum context size is 8, using minimum size.")) << r.err;
    EXPECT_TRUE(has(r.err, "n_predict = 3")) << r.err;
}

// ---- LoRA adapters and control vectors ------------------------------------------------------

// Greedy output moves with an adapter or a control vector, and stays the plain
// run's with a zero scale, a zero strength or an empty layer range.
TEST(MainAdapters, AdaptersAndControlVectorsSteerGreedyOutput) {
    const test_support::temp_file lora(
        adapter_files::lora_writer({ adapter_files::make_pair("output.weight", 256, 4000, 4, 3),
                                     adapter_files::make_pair("blk.1.ffn_down.weight", 688, 256, 4, 4) },
                                   16.0f)
            .to_bytes());
    std::vector<std::pair<std::string, std::vector<float>>> directions;
    // Directions are made for layers 1 to 5, and adding il to 50 gives each its own argument, from
    // 51 to 55.
    for (int il = 1; il < 6; ++il) {
        directions.push_back({ "direction." + std::to_string(il), adapter_files::values(256, 50 + il, 1.0f) });
    }
    const test_support::temp_file cvec(adapter_files::control_vector_writer(directions).to_bytes());

    // Each variant is the same greedy run with options added at the end, so a difference from the
    // plain run comes from those options alone.
    auto run = [](std::vector<std::string> extra) {
        std::vector<std::string> args = { "-p", "Once upon a time", "-n", "16", "--temp", "0" };
        args.insert(args.end(), extra.begin(), extra.end());
        return run_program(base_args(args));
    };
    const program_result plain = run({});
    ASSERT_EQ(plain.status, 0) << plain.err;

    // same_as_plain separates options that must change the text from those that load a file but
    // must have no effect.
    struct run_case {
        const char *             name;
        std::vector<std::string> args;
        bool                     same_as_plain;
    };
    // The zero cases still load their files, so they show that loading alone changes nothing. The
    // last case sets no zero strength: its range starts at 4 and ends at 3, so it covers no layer.
    const std::vector<run_case> cases = {
        { "an adapter", { "--lora-scaled", lora.path(), "2" }, false },
        { "an adapter at scale 0", { "--lora-scaled", lora.path(), "0" }, true },
        { "a control vector", { "--control-vector-scaled", cvec.path(), "3" }, false },
        { "a control vector of strength 0", { "--control-vector-scaled", cvec.path(), "0" }, true },
        { "a control vector on an empty layer range", { "--control-vector", cvec.path(), "--control-vector-layer-range", "4", "3" },
          true },
    };
    for (const run_case & c : cases) {
        SCOPED_TRACE(c.name);
        const program_result r = run(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.same_as_plain) {
            EXPECT_EQ(r.out, plain.out);
        } else {
            EXPECT_NE(r.out, plain.out);
            // Steering may change only the continuation. The prompt still comes first, at position
            // 1 after the leading space.
            EXPECT_EQ(r.out.find("Once upon a time"), 1u) << r.out;
        }
    }
}

// A bad adapter or control-vector file ends start-up with its message and status 1.
TEST(MainAdapters, BadFilesEndStartUp) {
    // Apart from the "qwen2" argument, this is built from the same output tensor and 16.0f as the
    // working adapter above, so the architecture name is what gets it refused.
    const test_support::temp_file other_arch(
        adapter_files::lora_writer({ adapter_files::make_pair("output.weight", 256, 4000, 4, 3) }, 16.0f, "qwen2")
            .to_bytes());
    // The letter after the digit matters: reading "3x" as layer 3 would let the file through.
    const test_support::temp_file bad_cvec(
        adapter_files::control_vector_writer({ { "direction.3x", adapter_files::values(256, 1, 1.0f) } }).to_bytes());
    // A case can expect several messages, since a failure is reported where it is found and again
    // by the start-up code that called it.
    struct bad_case {
        std::vector<std::string> args;
        std::vector<std::string> messages;
    };
    const std::vector<bad_case> cases = {
        { { "--lora", other_arch.path() },
          { "failed to apply lora adapter: model arch and LoRA arch mismatch",
            "common_init_from_params: failed to apply lora adapter '" + other_arch.path() + "'" } },
        { { "--lora", "/nonexistent/adapter.vexf" }, { "failed to load lora adapter file from /nonexistent/adapter.vexf" } },
        { { "--control-vector", bad_cvec.path() },
          { "invalid/unparsable direction tensor layer index", "no valid control vector files passed" } },
    };
    for (const bad_case & c : cases) {
        // The second argument is the file's path and labels the case in failures, so each case
        // needs at least two arguments.
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args = { "-p", "Hi", "-n", "4" };
        args.insert(args.end(), c.args.begin(), c.args.end());
        const program_result r = run_program(base_args(args));
        EXPECT_EQ(r.status, 1);
        // Whatever the cause, start-up closes with this same message, even when the model itself
        // was fine and only the extra file was bad.
        EXPECT_TRUE(has(r.err, "error: unable to load model")) << r.err;
        for (const std::string & m : c.messages) {
            EXPECT_TRUE(has(r.err, m)) << m << "\n" << r.err;
        }
    }
}

} // namespace
