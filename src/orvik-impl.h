// Internal helpers of the inference library: the log sink with its ORVIK_LOG_*
// macros and the small text helpers shared by the loader, the name tables and
// the context.
#pragma once

#include "vexo.h"

#include <string>
#include <vector>

#ifdef __GNUC__
#    define ORVIK_ATTRIBUTE_FORMAT(...) __attribute__((format(printf, __VA_ARGS__)))
#else
#    define ORVIK_ATTRIBUTE_FORMAT(...)
#endif

// ---- ownership ----------------------------------------------------------------

// Releases an owned list last element first: a later buffer may lie over
// memory an earlier record owns, and a later backend over an earlier one.
template <typename T> void orvik_release_last_first(std::vector<T> & list) {
    while (!list.empty()) {
        list.pop_back();
    }
}

// ---- logging ----------------------------------------------------------------

// Formats a message and hands it to the installed callback; long messages are never cut.
ORVIK_ATTRIBUTE_FORMAT(2, 3) void orvik_log_internal(enum vexo_log_level level, const char * format, ...);

// The default writer: the text to stderr as it is, then a flush; level and user data are ignored.
void orvik_log_callback_default(enum vexo_log_level level, const char * text, void * user_data);

#define ORVIK_LOG(...)       orvik_log_internal(VEXO_LOG_LEVEL_NONE,  __VA_ARGS__)
#define ORVIK_LOG_INFO(...)  orvik_log_internal(VEXO_LOG_LEVEL_INFO,  __VA_ARGS__)
#define ORVIK_LOG_WARN(...)  orvik_log_internal(VEXO_LOG_LEVEL_WARN,  __VA_ARGS__)
#define ORVIK_LOG_ERROR(...) orvik_log_internal(VEXO_LOG_LEVEL_ERROR, __VA_ARGS__)
#define ORVIK_LOG_DEBUG(...) orvik_log_internal(VEXO_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define ORVIK_LOG_CONT(...)  orvik_log_internal(VEXO_LOG_LEVEL_CONT,  __VA_ARGS__)

// ---- text helpers -------------------------------------------------------------

// printf-style formatting into a new text of any length (fatal beyond INT_MAX bytes).
ORVIK_ATTRIBUTE_FORMAT(1, 2) std::string format(const char * fmt, ...);

// Replaces every occurrence of search in s by replace, left to right, without
// overlaps and without searching the inserted text again; an empty search changes nothing.
void replace_all(std::string & s, const std::string & search, const std::string & replace);

// A copy of str without leading and trailing ASCII whitespace (" \t\n\v\f\r").
std::string trim(const std::string & str);
