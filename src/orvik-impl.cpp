// The inference library's log sink and its shared text helpers.
#include "orvik-impl.h"

#include "orvik.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <utility>
#include <vector>

namespace {

struct orvik_logger_state {
    // Starting with the default writer lets messages appear even if orvik_log_set is never called.
    vexo_log_callback log_callback          = orvik_log_callback_default;
    void *            log_callback_user_data = nullptr;
};

// Plain stores and loads: the callback is set up before any thread logs.
orvik_logger_state g_logger_state;

} // namespace

void orvik_log_set(vexo_log_callback log_callback, void * user_data) {
    // Both libraries get the same callback and user data, so their messages end up in one place. A
    // null callback is passed on as it is, but replaced by the default writer in the state here,
    // which is why the logging code can call the pointer without a test.
    vexo_log_set(log_callback, user_data);
    g_logger_state.log_callback           = log_callback ? log_callback : orvik_log_callback_default;
    g_logger_state.log_callback_user_data = user_data;
}

static void orvik_log_internal_v(enum vexo_log_level level, const char * format, va_list args) {
    va_list args_copy;
    // The first vsnprintf uses up args, so the second pass for a long message needs a copy taken
    // beforehand.
    va_copy(args_copy, args);
    // Most messages fit the stack buffer; longer ones get an exactly sized heap
    // buffer so that nothing is ever cut.
    char buffer[128];
    const int len = vsnprintf(buffer, sizeof(buffer), format, args);
    // The length excludes the terminator: 127 characters still fit the 128 bytes, while 128 take
    // the heap path with 129 bytes.
    if (len < (int) sizeof(buffer)) {
        g_logger_state.log_callback(level, buffer, g_logger_state.log_callback_user_data);
    } else {
        std::vector<char> long_buffer((size_t) len + 1);
        vsnprintf(long_buffer.data(), (size_t) len + 1, format, args_copy);
        long_buffer[len] = 0;
        g_logger_state.log_callback(level, long_buffer.data(), g_logger_state.log_callback_user_data);
    }
    va_end(args_copy);
}

void orvik_log_internal(enum vexo_log_level level, const char * format, ...) {
    va_list args;
    va_start(args, format);
    orvik_log_internal_v(level, format, args);
    va_end(args);
}

void orvik_log_callback_default(enum vexo_log_level level, const char * text, void * user_data) {
    (void) level;
    (void) user_data;
    fputs(text, stderr);
    fflush(stderr);
}

std::string format(const char * fmt, ...) {
    va_list ap;
    va_list ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    // This pass writes nothing and only measures. The second one, on the copied arguments, must
    // produce exactly the same length.
    const int size = vsnprintf(nullptr, 0, fmt, ap);
    VEXO_ASSERT(size >= 0 && size < INT_MAX);
    std::vector<char> buf((size_t) size + 1, 0);
    const int size2 = vsnprintf(buf.data(), (size_t) size + 1, fmt, ap2);
    VEXO_ASSERT(size2 == size);
    va_end(ap2);
    va_end(ap);
    return std::string(buf.data(), (size_t) size);
}

void replace_all(std::string & s, const std::string & search, const std::string & replace) {
    // An empty search would match at last_pos without ever moving it forward, and the loop would
    // not end.
    if (search.empty()) {
        return;
    }
    std::string builder;
    builder.reserve(s.length());
    size_t pos      = 0;
    size_t last_pos = 0;
    // The search resumes behind each match in the untouched source: replacing "aa" by "b" in "aaa"
    // gives "ba".
    while ((pos = s.find(search, last_pos)) != std::string::npos) {
        builder.append(s, last_pos, pos - last_pos);
        builder.append(replace);
        last_pos = pos + search.length();
    }
    builder.append(s, last_pos, std::string::npos);
    s = std::move(builder);
}

// Only ASCII whitespace counts: bytes of 128 and above are kept whatever the locale.
static bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trim(const std::string & str) {
    // For a text of whitespace only, start runs up to end, the second loop does nothing and the
    // result is empty.
    size_t start = 0;
    size_t end   = str.size();
    while (start < end && is_ascii_space(str[start])) {
        ++start;
    }
    while (end > start && is_ascii_space(str[end - 1])) {
        --end;
    }
    return str.substr(start, end - start);
}
