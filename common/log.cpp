// The asynchronous logger: the record ring, its worker thread, the record
// format (level tags, colours, time stamps) and the process-wide instance.

#include "log.h"

#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

std::atomic<int> common_log_verbosity_thold{0};

void common_log_set_verbosity_thold(int verbosity) {
    common_log_verbosity_thold.store(verbosity, std::memory_order_relaxed);
}

namespace {

constexpr size_t k_msg_size = 256;

const char * const k_colors_on[] = {
    "\033[0m", "\033[1m", "\033[31m", "\033[32m", "\033[33m", "\033[34m", "\033[35m", "\033[36m", "\033[37m",
};
constexpr size_t k_n_colors = sizeof(k_colors_on) / sizeof(k_colors_on[0]);

// Shared by every logger; changed only while the worker of the logger that
// changes it is stopped.
const char * g_col[k_n_colors] = { "", "", "", "", "", "", "", "", "" };

int64_t wall_clock_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Set on a thread from just before it takes a logger's mutex until just after
// it releases it. A signal handler that interrupts such a thread and logs
// would otherwise wait forever on a lock its own thread holds; with the mark
// set it writes directly instead (see common_log::add and common_log::pause).
thread_local bool t_in_log = false;

class log_section {
public:
    log_section() { t_in_log = true; }
    ~log_section() { t_in_log = false; }
    log_section(const log_section &)             = delete;
    log_section & operator=(const log_section &) = delete;
};

} // namespace

void common_log_entry_print(vexo_log_level level, bool prefix, int64_t timestamp, const char * msg, FILE * file) {
    FILE * fcur = file;
    if (!fcur) {
        if (level == VEXO_LOG_LEVEL_DEBUG && common_log_verbosity_thold.load(std::memory_order_relaxed) <= 0) {
            return;
        }
        fcur = level == VEXO_LOG_LEVEL_NONE ? stdout : stderr;
    }

    if (level != VEXO_LOG_LEVEL_NONE && level != VEXO_LOG_LEVEL_CONT && prefix) {
        if (timestamp) {
            fprintf(fcur, "%s%d.%02d.%03d.%03d%s ", g_col[COMMON_LOG_COL_BLUE],
                    (int) (timestamp / 1000000 / 60), (int) (timestamp / 1000000 % 60),
                    (int) (timestamp / 1000 % 1000), (int) (timestamp % 1000), g_col[COMMON_LOG_COL_DEFAULT]);
        }
        switch (level) {
            case VEXO_LOG_LEVEL_DEBUG: fprintf(fcur, "%sD %s", g_col[COMMON_LOG_COL_YELLOW], ""); break;
            case VEXO_LOG_LEVEL_INFO:
                fprintf(fcur, "%sI %s", g_col[COMMON_LOG_COL_GREEN], g_col[COMMON_LOG_COL_DEFAULT]);
                break;
            case VEXO_LOG_LEVEL_WARN:  fprintf(fcur, "%sW %s", g_col[COMMON_LOG_COL_MAGENTA], ""); break;
            case VEXO_LOG_LEVEL_ERROR: fprintf(fcur, "%sE %s", g_col[COMMON_LOG_COL_RED], ""); break;
            default: break;
        }
    }

    fputs(msg, fcur);

    // the tag colour of these levels spans the message
    if (level == VEXO_LOG_LEVEL_DEBUG || level == VEXO_LOG_LEVEL_WARN || level == VEXO_LOG_LEVEL_ERROR) {
        fputs(g_col[COMMON_LOG_COL_DEFAULT], fcur);
    }

    fflush(fcur);
}

struct common_log_entry {
    vexo_log_level    level     = VEXO_LOG_LEVEL_NONE;
    bool              prefix    = false;
    int64_t           timestamp = 0;
    std::vector<char> msg;
    bool              is_end = false;

    void print(FILE * file = nullptr) const { common_log_entry_print(level, prefix, timestamp, msg.data(), file); }
};

struct common_log {
    explicit common_log(size_t capacity);
    ~common_log();
    common_log(const common_log &)             = delete;
    common_log & operator=(const common_log &) = delete;

    void add(vexo_log_level level, const char * fmt, va_list args);
    void pause();
    void resume();
    void set_file(const char * path);
    void set_colors(bool colors);
    void set_prefix(bool on);
    void set_timestamps(bool on);

private:
    std::mutex              mtx;
    std::thread             thrd;
    std::condition_variable cv;

    FILE * file = nullptr;

    bool prefix     = false;
    bool timestamps = false;
    bool running    = false;

    int64_t t_start;

    std::vector<common_log_entry> entries;
    size_t                        head = 0;
    size_t                        tail = 0;

    // the worker's own copy of the record it prints, outside the mutex
    common_log_entry cur;

    void advance_tail();
    void worker();
    void add_direct(vexo_log_level level, const char * fmt, va_list args);
};

common_log::common_log(size_t capacity) : t_start(wall_clock_us()), entries(capacity < 1 ? 1 : capacity) {
    for (auto & e : entries) {
        e.msg.assign(k_msg_size, 0);
    }
    cur.msg.assign(k_msg_size, 0);
    resume();
}

common_log::~common_log() {
    pause();
    if (file) {
        fclose(file);
    }
}

// Steps the tail; a ring is never left full, so when the tail meets the head
// the ring doubles, keeping the records in order from position 0.
void common_log::advance_tail() {
    tail = (tail + 1) % entries.size();
    if (tail != head) {
        return;
    }
    const size_t                  old_size = entries.size();
    std::vector<common_log_entry> grown(2 * old_size);
    for (size_t i = 0; i < old_size; ++i) {
        grown[i] = std::move(entries[(head + i) % old_size]);
    }
    head = 0;
    tail = old_size;
    for (size_t i = tail; i < grown.size(); ++i) {
        grown[i].msg.assign(k_msg_size, 0);
    }
    entries = std::move(grown);
}

void common_log::add(vexo_log_level level, const char * fmt, va_list args) {
    if (t_in_log) {
        add_direct(level, fmt, args);
        return;
    }
    log_section             section;
    std::lock_guard<std::mutex> lock(mtx);

    if (!running) {
        return;
    }

    auto & entry = entries[tail];

    va_list args_copy;
    va_copy(args_copy, args);
    const int n = vsnprintf(entry.msg.data(), entry.msg.size(), fmt, args);
    if (n >= 0 && (size_t) n >= entry.msg.size()) {
        entry.msg.resize((size_t) n + 1);
        vsnprintf(entry.msg.data(), entry.msg.size(), fmt, args_copy);
    }
    va_end(args_copy);

    entry.level     = level;
    entry.prefix    = prefix;
    entry.timestamp = timestamps ? wall_clock_us() - t_start : 0;
    entry.is_end    = false;

    advance_tail();

    cv.notify_one();
}

// This thread already holds (or is taking) the mutex: a signal handler has
// interrupted it inside the logger. Queueing would wait forever, so the record
// is written straight to its targets from a stack buffer (no allocation, which
// the interrupted code may be in the middle of). Records still in the ring
// stay unprinted; the handler is about to end the process.
void common_log::add_direct(vexo_log_level level, const char * fmt, va_list args) {
    if (!running) {
        return;
    }
    char buf[1024];
    vsnprintf(buf, sizeof(buf), fmt, args);
    const int64_t ts = timestamps ? wall_clock_us() - t_start : 0;
    common_log_entry_print(level, prefix, ts, buf, nullptr);
    if (file) {
        common_log_entry_print(level, prefix, ts, buf, file);
    }
}

void common_log::resume() {
    log_section             section;
    std::lock_guard<std::mutex> lock(mtx);
    if (running) {
        return;
    }
    running = true;

    // The worker blocks every asynchronous signal (it inherits the mask in
    // force when it is made), so an interrupt is never handled on the thread
    // that a pause would have to join.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    thrd = std::thread([this] { worker(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void common_log::pause() {
    if (t_in_log) {
        // Interrupted inside the logger (see add_direct): the worker cannot
        // take records until this thread lets go of the mutex, so joining it
        // would never return. Stop accepting records and leave it.
        running = false;
        return;
    }
    {
        log_section             section;
        std::lock_guard<std::mutex> lock(mtx);
        if (!running) {
            return;
        }
        running = false;

        // the end marker sits behind every record queued before it
        entries[tail].is_end = true;
        advance_tail();
        cv.notify_one();
    }
    thrd.join();
}

void common_log::worker() {
    while (true) {
        {
            log_section                  section;
            std::unique_lock<std::mutex> lock(mtx);
            cv.wait(lock, [this] { return head != tail; });

            const auto & entry = entries[head];
            cur.level          = entry.level;
            cur.prefix         = entry.prefix;
            cur.timestamp      = entry.timestamp;
            cur.is_end         = entry.is_end;
            if (!entry.is_end) {
                const size_t len = strlen(entry.msg.data()) + 1;
                if (cur.msg.size() < len) {
                    cur.msg.resize(len);
                }
                memcpy(cur.msg.data(), entry.msg.data(), len);
            }

            head = (head + 1) % entries.size();
        }

        if (cur.is_end) {
            break;
        }

        cur.print();
        if (file) {
            cur.print(file);
        }
    }
}

void common_log::set_file(const char * path) {
    pause();
    if (file) {
        fclose(file);
    }
    file = path ? fopen(path, "w") : nullptr;
    const int open_error = errno;
    resume();
    if (path && !file) {
        // the records still reach the console; say why the file gets none
        common_log_add(this, VEXO_LOG_LEVEL_WARN, "warning: cannot open log file '%s': %s\n", path, strerror(open_error));
    }
}

void common_log::set_colors(bool colors) {
    pause();
    for (size_t i = 0; i < k_n_colors; ++i) {
        g_col[i] = colors ? k_colors_on[i] : "";
    }
    resume();
}

void common_log::set_prefix(bool on) {
    log_section             section;
    std::lock_guard<std::mutex> lock(mtx);
    prefix = on;
}

void common_log::set_timestamps(bool on) {
    log_section             section;
    std::lock_guard<std::mutex> lock(mtx);
    timestamps = on;
}

common_log * common_log_main() {
    static common_log log(256);
    return &log;
}

common_log * common_log_init(size_t capacity) {
    return new common_log(capacity);
}

void common_log_free(common_log * log) {
    delete log;
}

void common_log_add(common_log * log, vexo_log_level level, const char * fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log->add(level, fmt, args);
    va_end(args);
}

void common_log_pause(common_log * log) {
    log->pause();
}

void common_log_set_file(common_log * log, const char * path) {
    log->set_file(path);
}

void common_log_set_colors(common_log * log, bool colors) {
    log->set_colors(colors);
}

void common_log_set_prefix(common_log * log, bool prefix) {
    log->set_prefix(prefix);
}

void common_log_set_timestamps(common_log * log, bool timestamps) {
    log->set_timestamps(timestamps);
}
