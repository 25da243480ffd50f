// The CPU settings, the tokenizing wrappers and the string and cache-folder
// helpers of the application (the records of common.h need no code).
#include "common.h"

#include "log.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

// Turns settings and text into the forms the inference library and the system calls take. CPU
// options run through the range and mask parsers, which set bits in one array, then
// postprocess_cpu_params fills an unset thread count, and the thread-pool conversion copies the
// result out. Tokenizing and detokenizing share one call-then-retry helper that sizes the output
// buffer from the library's answer. The cache path is built from the environment and its folders
// are created before a file name is appended.
#define DIRECTORY_SEPARATOR '/'


// ---- CPU settings ------------------------------------------------------------------

int32_t cpu_count_physical_cores(const std::string & cpu_dir, unsigned hardware_concurrency) {
    // CPUs that share a core list the same siblings mask, so each core adds one distinct line.
    std::unordered_set<std::string> siblings;
    // CPU folders are probed upward from 0 and the first one that cannot be opened ends the count,
    // so a gap in the numbering hides the CPUs after it.
    for (uint32_t cpu = 0; cpu < UINT32_MAX; ++cpu) {
        std::ifstream file(cpu_dir + "/cpu" + std::to_string(cpu) + "/topology/thread_siblings");
        if (!file.is_open()) {
            break;
        }
        std::string line;
        if (std::getline(file, line)) {
            siblings.insert(line);
        }
    }
    // An empty set means that no topology could be read, and the count is then estimated from the
    // logical CPUs.
    if (!siblings.empty()) {
        return static_cast<int32_t>(siblings.size());
    }
    const unsigned n = hardware_concurrency;
    // The standard library reports 0 when it cannot tell the number of CPUs.
    if (n == 0) {
        return 4;
    }
    // Above 4 logical CPUs, two per core are assumed: 8 gives 4, while 3 stays 3.
    return static_cast<int32_t>(n <= 4 ? n : n / 2);
}

int32_t cpu_get_num_physical_cores() {
    return cpu_count_physical_cores("/sys/devices/system/cpu", std::thread::hardware_concurrency());
}

bool set_process_priority(enum vexo_sched_priority prio) {
    // Normal leaves the priority the process was started with untouched; it does not reset it to
    // 0.
    if (prio == VEXO_SCHED_PRIO_NORMAL) {
        return true;
    }
    int p = 0;
    // These are nice values, where lower means more favoured. Going below the current value
    // usually needs a privilege, so a refusal is an ordinary outcome that is logged and returned
    // as false.
    switch (prio) {
        case VEXO_SCHED_PRIO_MEDIUM:   p = -5;  break;
        case VEXO_SCHED_PRIO_HIGH:     p = -10; break;
        case VEXO_SCHED_PRIO_REALTIME: p = -20; break;
        default:                       p = 0;   break;
    }
    if (setpriority(PRIO_PROCESS, 0, p) == 0) {
        return true;
    }
    // errno is saved first because later library calls, such as those made while logging, may
    // overwrite it.
    const int err = errno;
    LOG_WRN("failed to set process priority %d : %s (%d)\n", (int) prio, strerror(err), err);
    return false;
}

// Completes a record whose thread count is still negative. With a role model the entire record is
// replaced, so a mask or priority already set in it is lost as well; without one only the thread
// count is filled in. A count of 0 is kept.
void postprocess_cpu_params(cpu_params & cpuparams, const cpu_params * role_model) {
    if (cpuparams.n_threads < 0) {
        if (role_model != nullptr) {
            cpuparams = *role_model;
        } else {
            cpuparams.n_threads = cpu_get_num_physical_cores();
        }
    }
    int32_t n_set = 0;
    for (bool allowed : cpuparams.cpumask) {
        n_set += allowed ? 1 : 0;
    }
    // No set bit means no mask was chosen, so nothing is compared. Too small a mask only causes a
    // warning, and both settings stay as they are.
    if (n_set != 0 && n_set < cpuparams.n_threads) {
        LOG_WRN("Not enough set bits in CPU mask (%d) to satisfy requested thread count: %d\n", n_set,
                   cpuparams.n_threads);
    }
}

// Sets the bits of an inclusive range in which either end may be left out: "2-5" sets CPUs 2 to 5,
// "-3" sets 0 to 3, "4-" runs to the last CPU and "-" sets them all. Bits already set are kept, so
// calls add up. Both bounds are checked before the first write, so a refused range changes
// nothing.
bool parse_cpu_range(const std::string & range, bool (&boolmask)[VEXO_MAX_N_THREADS]) {
    const size_t dash = range.find('-');
    if (dash == std::string::npos) {
        LOG_ERR("Format of CPU range is invalid! Expected [<start>]-[<end>].\n");
        return false;
    }
    // Text that is not a number raises the conversion's own error to the caller.
    size_t start = 0;
    if (dash != 0) {
        start = std::stoull(range.substr(0, dash));
        if (start >= VEXO_MAX_N_THREADS) {
            LOG_ERR("Start index out of bounds!\n");
            return false;
        }
    }
    size_t end = VEXO_MAX_N_THREADS - 1;
    if (dash != range.size() - 1) {
        end = std::stoull(range.substr(dash + 1));
        if (end >= VEXO_MAX_N_THREADS) {
            LOG_ERR("End index out of bounds!\n");
            return false;
        }
    }
    // A start above the end, as in "5-2", sets no bit and still returns true.
    for (size_t i = start; i <= end; i++) {
        boolmask[i] = true;
    }
    return true;
}

// Reads a hexadecimal mask, with or without "0x", whose last digit stands for CPUs 0 to 3,
// provided the text is no longer than the digit limit. Bits are only added, so a mask can be
// combined with ranges. An invalid character returns false but leaves the bits of the digits
// before it set.
bool parse_cpu_mask(const std::string & mask, bool (&boolmask)[VEXO_MAX_N_THREADS]) {
    size_t start_i = 0;
    if (mask.size() >= 2 && mask[0] == '0' && mask[1] == 'x') {
        start_i = 2;
    }
    // 128 hexadecimal digits cover the 512 CPUs; digits beyond are not read.
    const size_t n_digits = std::min(mask.size() - start_i, (size_t) (VEXO_MAX_N_THREADS / 4));
    const size_t end_i    = start_i + n_digits;
    // n is the highest CPU of the current digit. For "0x0f" there are two digits, so n starts at
    // 7: the 0 covers CPUs 7 to 4 and the f sets 3 to 0. With no digits n wraps around, but the
    // loop body never runs.
    for (size_t i = start_i, n = n_digits * 4 - 1; i < end_i; i++, n -= 4) {
        const char c = mask[i];
        int        v = 0;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else {
            LOG_ERR("Invalid hex character '%c' at position %d\n", c, (int) i);
            return false;
        }
        // The digit covers CPUs n down to n - 3, its highest bit first.
        for (int b = 3; b >= 0; b--) {
            if ((v >> b) & 1) {
                boolmask[n - (3 - b)] = true;
            }
        }
    }
    return true;
}

struct vexo_threadpool_params vexo_threadpool_params_from_cpu_params(const cpu_params & params) {
    struct vexo_threadpool_params tpp;
    vexo_threadpool_params_init(&tpp, params.n_threads);
    // Without a valid mask, the one left by the initialisation above stays in force.
    if (params.mask_valid) {
        std::memcpy(tpp.cpumask, params.cpumask, sizeof(tpp.cpumask));
    }
    tpp.prio       = params.priority;
    tpp.poll       = params.poll;
    tpp.strict_cpu = params.strict_cpu;
    return tpp;
}

// ---- tokens and text ---------------------------------------------------------------

namespace {

// Runs a fixed-buffer text call of the library on buf: once at buf's size and,
// when it answers with minus the size it needs, once more at that size. The
// second answer must be exactly that size (the fatal assertion's text is
// `assertion`); a refused call throws with the wrapper's name.
template <typename Buffer, typename Call>
void fill_with_retry(const char * func, const char * assertion, Buffer & buf, Call call) {
    int32_t n = call(buf.data(), static_cast<int32_t>(buf.size()));
    // Tested before the sign, so that the error code is never taken for a required size.
    if (n == ORVIK_TEXT_ERROR) {
        throw std::runtime_error(string_format("%s: the inference library refused the call (see its log)", func));
    }
    if (n < 0) {
        buf.resize(static_cast<size_t>(-n));
        const int32_t check = call(buf.data(), static_cast<int32_t>(buf.size()));
        if (check != -n) {
            vexo_abort(__FILE__, __LINE__, "VEXO_ASSERT(%s) failed", assertion);
        }
    } else {
        // The first call fitted; the buffer is cut to the length actually written.
        buf.resize(static_cast<size_t>(n));
    }
}

// The library's lengths are 32-bit; longer inputs are refused before the call.
int32_t checked_length(const char * func, size_t n, size_t reserve) {
    // reserve leaves room for what the caller adds to the input length, so that the buffer size
    // also fits in 32 bits.
    if (n > static_cast<size_t>(INT32_MAX) - reserve) {
        throw std::runtime_error(string_format("%s: input of %zu bytes is too long", func, n));
    }
    return static_cast<int32_t>(n);
}

} // namespace

std::vector<orvik_token> common_tokenize(const struct orvik_context * ctx, const std::string & text, bool add_special,
                                         bool parse_special) {
    return common_tokenize(orvik_get_model(ctx), text, add_special, parse_special);
}

std::vector<orvik_token> common_tokenize(const struct orvik_model * model, const std::string & text, bool add_special,
                                         bool parse_special) {
    const int32_t            text_len = checked_length(__func__, text.size(), 2);
    // The first try allows one token per byte, plus two when special tokens are added. It is only
    // a starting size; a larger need is met by the second call.
    std::vector<orvik_token> result(text.size() + (add_special ? 2 : 0));
    fill_with_retry(__func__, "check == -n_tokens", result, [&](orvik_token * tokens, int32_t n_tokens_max) {
        return orvik_tokenize(model, text.data(), text_len, tokens, n_tokens_max, add_special, parse_special);
    });
    return result;
}

std::string common_token_to_piece(const struct orvik_context * ctx, orvik_token token, bool special) {
    return common_token_to_piece(orvik_get_model(ctx), token, special);
}

std::string common_token_to_piece(const struct orvik_model * model, orvik_token token, bool special) {
    // 22 bytes are a first try; a longer piece makes the helper grow the string and call again.
    std::string piece(22, '\0');
    fill_with_retry(__func__, "check == -n_chars", piece, [&](char * buf, int32_t length) {
        return orvik_token_to_piece(model, token, buf, length, 0, special);
    });
    return piece;
}

std::string common_detokenize(const struct orvik_context * ctx, const std::vector<orvik_token> & tokens, bool special) {
    return common_detokenize(orvik_get_model(ctx), tokens, special);
}

std::string common_detokenize(const struct orvik_model * model, const std::vector<orvik_token> & tokens, bool special) {
    // One byte per token first: byte tokens fit, longer pieces take the second call.
    const int32_t n_tokens = checked_length(__func__, tokens.size(), 0);
    std::string   text(tokens.size(), '\0');
    fill_with_retry(__func__, "check == -n_chars", text, [&](char * buf, int32_t length) {
        return orvik_detokenize(model, tokens.data(), n_tokens, buf, length, false, special);
    });
    return text;
}

std::string string_from(const struct orvik_context * ctx, const std::vector<orvik_token> & tokens) {
    return string_from(orvik_get_model(ctx), tokens);
}

// Builds a one-line listing for logs, such as "[ 'Hi':17, '!':5 ]" for tokens with ids 17 and 5.
std::string string_from(const struct orvik_model * model, const std::vector<orvik_token> & tokens) {
    std::string out = "[ ";
    bool        first = true;
    for (const orvik_token token : tokens) {
        if (!first) {
            out += ", ";
        }
        first = false;
        out += '\'';
        for (const char c : common_token_to_piece(model, token, true)) {
            // Only printable ASCII is kept, so line breaks and the bytes of multi-byte characters
            // vanish; a piece made of nothing else shows as ''.
            if (c >= 32 && c <= 126) {
                out += c;
            }
        }
        out += "':";
        out += std::to_string(token);
    }
    out += " ]";
    return out;
}

// ---- string helpers ----------------------------------------------------------------

std::string string_format(const char * fmt, ...) {
    va_list ap;
    va_list ap2;
    va_start(ap, fmt);
    // The measuring pass uses up ap, so the writing pass needs its own copy of the arguments.
    va_copy(ap2, ap);
    const int size = vsnprintf(nullptr, 0, fmt, ap);
    VEXO_ASSERT(size >= 0 && size < INT_MAX);
    // The extra byte holds the terminating zero that vsnprintf writes; it is left out of the
    // returned string.
    std::vector<char> buf(static_cast<size_t>(size) + 1);
    const int         size2 = vsnprintf(buf.data(), static_cast<size_t>(size) + 1, fmt, ap2);
    VEXO_ASSERT(size2 == size);
    va_end(ap2);
    va_end(ap);
    return std::string(buf.data(), static_cast<size_t>(size));
}

template <> std::vector<std::string> string_split<std::string>(const std::string & input, char separator) {
    std::vector<std::string> parts;
    size_t                   begin = 0;
    for (size_t pos = input.find(separator); pos != std::string::npos; pos = input.find(separator, begin)) {
        parts.push_back(input.substr(begin, pos - begin));
        begin = pos + 1;
    }
    // The text after the last separator is added even when empty: "a,,b" gives three parts, "a,"
    // gives two and an empty input gives one empty part.
    parts.push_back(input.substr(begin));
    return parts;
}

template <class T> std::vector<T> string_split(const std::string & input, char separator) {
    std::vector<T>     values;
    std::istringstream stream(input);
    std::string        piece;
    // Unlike the text version, this yields nothing after a final separator: "1,2," gives two
    // values and an empty input none. An empty piece in the middle becomes 0.
    while (std::getline(stream, piece, separator)) {
        std::istringstream piece_stream(piece);
        T                  value{};
        // a failed extraction has stored 0 (no digits) or the nearest limit (overflow)
        piece_stream >> value;
        values.push_back(value);
    }
    return values;
}

template std::vector<int32_t> string_split<int32_t>(const std::string & input, char separator);

std::string string_strip(const std::string & str) {
    const char * blanks = " \t\n\r\f\v";
    const size_t begin  = str.find_first_not_of(blanks);
    if (begin == std::string::npos) {
        return "";
    }
    const size_t end = str.find_last_not_of(blanks);
    return str.substr(begin, end - begin + 1);
}

void string_replace_all(std::string & s, const std::string & search, const std::string & replace) {
    // An empty search text would be found at every position without advancing, so the loop would
    // never end.
    if (search.empty()) {
        return;
    }
    std::string out;
    out.reserve(s.size());
    size_t pos  = 0;
    size_t last = 0;
    // The search goes on in the source after each match, so inserted text is never searched again
    // and replacing "a" by "aa" ends. Matches do not overlap: "aaa" holds "aa" once.
    while ((pos = s.find(search, last)) != std::string::npos) {
        out.append(s, last, pos - last);
        out += replace;
        last = pos + search.size();
    }
    out.append(s, last, std::string::npos);
    s = std::move(out);
}

// Decodes in place. Each escape writes at most as many characters as it reads, so out never passes
// in and no unread character is overwritten.
void string_process_escapes(std::string & input) {
    const size_t n   = input.size();
    size_t       out = 0;
    for (size_t in = 0; in < n; ++in) {
        // A backslash at the very end has nothing to escape and is copied as it is.
        if (input[in] != '\\' || in + 1 >= n) {
            input[out++] = input[in];
            continue;
        }
        const char next = input[++in];
        switch (next) {
            case 'n':  input[out++] = '\n'; break;
            case 'r':  input[out++] = '\r'; break;
            case 't':  input[out++] = '\t'; break;
            case '\'': input[out++] = '\''; break;
            case '"':  input[out++] = '"';  break;
            case '\\': input[out++] = '\\'; break;
            case 'x':
                // Two hexadecimal digits after the x, both consumed by strtol.
                if (in + 2 < n) {
                    const char hex[3] = { input[in + 1], input[in + 2], 0 };
                    char *     end    = nullptr;
                    const long value  = std::strtol(hex, &end, 16);
                    // Both characters must have been converted: "\x41" becomes A, while "\x4g"
                    // stops after one digit and stays as written.
                    if (end == hex + 2) {
                        in += 2;
                        input[out++] = static_cast<char>(value & 0xFF);
                        break;
                    }
                }
                input[out++] = '\\';
                input[out++] = next;
                break;
            default:
                input[out++] = '\\';
                input[out++] = next;
                break;
        }
    }
    input.resize(out);
}

// Parses KEY=TYPE:VALUE, for example "a.b=int:5". The entry is appended only once all of it has
// been accepted, so a failure leaves the list unchanged. The closing entry with an empty key,
// which the model parameters require, is not added here.
bool string_parse_kv_override(const char * data, std::vector<struct orvik_model_kv_override> & overrides) {
    const char * sep = std::strchr(data, '=');
    // The key may have at most 127 characters, leaving room for its terminating zero.
    if (sep == nullptr || sep - data >= 128) {
        LOG_ERR("%s: malformed KV override '%s'\n", __func__, data);
        return false;
    }
    struct orvik_model_kv_override kvo;
    std::memset(&kvo, 0, sizeof(kvo));
    std::strncpy(kvo.key, data, static_cast<size_t>(sep - data));
    kvo.key[sep - data] = 0;
    sep++;
    if (std::strncmp(sep, "int:", 4) == 0) {
        kvo.tag     = ORVIK_KV_OVERRIDE_TYPE_INT;
        kvo.val_i64 = std::atol(sep + 4);
    } else if (std::strncmp(sep, "float:", 6) == 0) {
        kvo.tag     = ORVIK_KV_OVERRIDE_TYPE_FLOAT;
        kvo.val_f64 = std::atof(sep + 6);
    } else if (std::strncmp(sep, "bool:", 5) == 0) {
        kvo.tag = ORVIK_KV_OVERRIDE_TYPE_BOOL;
        if (std::strcmp(sep + 5, "true") == 0) {
            kvo.val_bool = true;
        } else if (std::strcmp(sep + 5, "false") == 0) {
            kvo.val_bool = false;
        } else {
            LOG_ERR("%s: invalid boolean value for KV override '%s'\n", __func__, data);
            return false;
        }
    } else if (std::strncmp(sep, "str:", 4) == 0) {
        sep += 4;
        kvo.tag = ORVIK_KV_OVERRIDE_TYPE_STR;
        if (std::strlen(sep) > 127) {
            LOG_ERR("%s: malformed KV override '%s', value cannot exceed 127 chars\n", __func__, data);
            return false;
        }
        std::strncpy(kvo.val_str, sep, 127);
        kvo.val_str[127] = '\0';
    } else {
        LOG_ERR("%s: invalid type for KV override '%s'\n", __func__, data);
        return false;
    }
    overrides.emplace_back(kvo);
    return true;
}

// ---- files -------------------------------------------------------------------------

bool fs_create_directory_with_parents(const std::string & path) {
    struct stat info;
    if (stat(path.c_str(), &info) == 0) {
        // An existing path succeeds only if it is a folder; a plain file of that name is a
        // failure.
        return S_ISDIR(info.st_mode);
    }
    // Each prefix that ends before a '/' must be a folder; a missing one is made.
    // The part after the last '/' is not a folder of the chain and stays unmade.
    size_t pos_slash = 1;
    // The search starts at index 1 so that the leading '/' of an absolute path gives no empty
    // prefix. "/tmp/orvik/" yields "/tmp" and then "/tmp/orvik".
    while ((pos_slash = path.find(DIRECTORY_SEPARATOR, pos_slash)) != std::string::npos) {
        const std::string subpath = path.substr(0, pos_slash);
        if (stat(subpath.c_str(), &info) != 0) {
            if (mkdir(subpath.c_str(), 0755) != 0) {
                return false;
            }
        } else if (!S_ISDIR(info.st_mode)) {
            return false;
        }
        pos_slash += 1;
    }
    return true;
}

namespace {

// An environment variable that is set and not empty.
const char * env_value(const char * name) {
    const char * value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

void ensure_trailing_separator(std::string & path) {
    if (path.empty() || path.back() != DIRECTORY_SEPARATOR) {
        path += DIRECTORY_SEPARATOR;
    }
}

} // namespace

std::string fs_get_cache_directory() {
    // Empty variables count as unset, so that neither an empty folder name nor
    // a path relative to the working folder comes out of them.
    std::string cache_directory;
    // ORVIK_CACHE names the folder itself, so nothing but a separator is added; the other bases
    // get an "orvik" subfolder.
    if (const char * orvik_cache = env_value("ORVIK_CACHE")) {
        cache_directory = orvik_cache;
    } else {
        if (const char * xdg = env_value("XDG_CACHE_HOME")) {
            cache_directory = xdg;
        } else if (const char * home = env_value("HOME")) {
            cache_directory = std::string(home) + "/.cache/";
        } else {
            cache_directory = "/tmp/";
        }
        ensure_trailing_separator(cache_directory);
        cache_directory += "orvik";
    }
    // The final '/' matters twice: folder creation makes only what precedes a '/', and
    // fs_get_cache_file appends the file name directly.
    ensure_trailing_separator(cache_directory);
    return cache_directory;
}

std::string fs_get_cache_file(const std::string & filename) {
    // A name containing '/' would point into a subfolder that is not created here, so it counts as
    // a programming error and not as a failure to report.
    VEXO_ASSERT(filename.find(DIRECTORY_SEPARATOR) == std::string::npos);
    const std::string cache_directory = fs_get_cache_directory();
    if (!fs_create_directory_with_parents(cache_directory)) {
        throw std::runtime_error("failed to create cache directory: " + cache_directory);
    }
    return cache_directory + filename;
}
