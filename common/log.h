// The application's asynchronous logger: callers format a record into a ring
// of pre-allocated entries and return at once; one worker thread writes the
// records in order to standard output (level none) or standard error (every
// other level) and, when set, to a log file.
//
//     LOG_INF("%s: loaded %d tensors\n", __func__, n);
//     LOG("%s", text.c_str());            // generated text, to stdout
//
// Every macro applies the level gate before anything is formatted: with a
// negative threshold nothing is sent, debug records only at 1 or more, and a
// suppressed record does not evaluate its arguments.
#pragma once

#include "vexo.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#if defined(__GNUC__)
#    define LOG_ATTRIBUTE_FORMAT(fmt_index, arg_index) __attribute__((format(printf, fmt_index, arg_index)))
#else
#    define LOG_ATTRIBUTE_FORMAT(fmt_index, arg_index)
#endif

// Indexes into the process-wide colour table; every entry is the empty
// string until colours are switched on.
enum common_log_col : int {
    COMMON_LOG_COL_DEFAULT = 0,
    COMMON_LOG_COL_BOLD,
    COMMON_LOG_COL_RED,
    COMMON_LOG_COL_GREEN,
    COMMON_LOG_COL_YELLOW,
    COMMON_LOG_COL_BLUE,
    COMMON_LOG_COL_MAGENTA,
    COMMON_LOG_COL_CYAN,
    COMMON_LOG_COL_WHITE,
};

// The verbosity threshold of the level gate, 0 at start. Atomic because the
// worker reads it (to filter debug records on the console) while the option
// handlers may write it on the main thread.
extern std::atomic<int> common_log_verbosity_thold;

// Sets the verbosity threshold.
void common_log_set_verbosity_thold(int verbosity);

struct common_log;

// The process-wide logger with 256 entries, made on the first call and
// destroyed at process exit (which prints everything still queued).
common_log * common_log_main();

// A logger of its own with the given ring size, its worker already running.
common_log * common_log_init(size_t capacity);
// Stops the logger's worker after everything queued is printed, closes its
// file and frees it; accepts null.
void common_log_free(common_log * log);

// Adds one printf-style record. Safe from any thread; never waits for output.
void common_log_add(common_log * log, enum vexo_log_level level, const char * fmt, ...) LOG_ATTRIBUTE_FORMAT(3, 4);

// Stops the worker once everything queued before the call is printed; records
// added afterwards are dropped until the file or colour setter resumes it.
void common_log_pause(common_log * log);

// Pauses, replaces the log file with path opened for writing (null: no file;
// a path that cannot be opened leaves no file) and resumes.
void common_log_set_file(common_log * log, const char * path);

// Pauses, fills the colour table with the ANSI sequences (true) or empty
// strings (false) and resumes.
void common_log_set_colors(common_log * log, bool colors);

// Level tags (and time stamps, when on) on records added afterwards.
void common_log_set_prefix(common_log * log, bool prefix);

// Time stamps on records added afterwards; printed only with the prefix.
void common_log_set_timestamps(common_log * log, bool timestamps);

// Writes one record as the worker does: to file when given (every level),
// else to the console (stdout for level none, stderr for the rest; debug only
// above threshold 0). timestamp is in microseconds since the logger started,
// 0 for none; prefix adds the level tag and the time stamp.
void common_log_entry_print(enum vexo_log_level level, bool prefix, int64_t timestamp, const char * msg, FILE * file);

// The level gate: the record is formatted and sent only when the threshold is
// at least verbosity.
#define LOG_TMPL(level, verbosity, ...)                                                      \
    do {                                                                                     \
        if (common_log_verbosity_thold.load(std::memory_order_relaxed) >= (verbosity)) {     \
            common_log_add(common_log_main(), (level), __VA_ARGS__);                         \
        }                                                                                    \
    } while (0)

#define LOG(...)             LOG_TMPL(VEXO_LOG_LEVEL_NONE, 0, __VA_ARGS__)
#define LOGV(verbosity, ...) LOG_TMPL(VEXO_LOG_LEVEL_NONE, verbosity, __VA_ARGS__)

#define LOG_INF(...) LOG_TMPL(VEXO_LOG_LEVEL_INFO, 0, __VA_ARGS__)
#define LOG_WRN(...) LOG_TMPL(VEXO_LOG_LEVEL_WARN, 0, __VA_ARGS__)
#define LOG_ERR(...) LOG_TMPL(VEXO_LOG_LEVEL_ERROR, 0, __VA_ARGS__)
#define LOG_DBG(...) LOG_TMPL(VEXO_LOG_LEVEL_DEBUG, 1, __VA_ARGS__)
#define LOG_CNT(...) LOG_TMPL(VEXO_LOG_LEVEL_CONT, 0, __VA_ARGS__)
