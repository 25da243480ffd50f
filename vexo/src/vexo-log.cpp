// The tensor library's services every other file leans on: fatal errors with
// a backtrace, the replaceable log sink, the monotonic clock, file opening and
// the library's heap helpers.
#include "vexo-impl.h"
#include "vexo-quants.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

// ---- fatal errors -------------------------------------------------------------

struct backtrace_state {
    void ** current;
    void ** end;
};

static _Unwind_Reason_Code unwind_callback(struct _Unwind_Context * context, void * arg) {
    struct backtrace_state * state = (struct backtrace_state *) arg;
    uintptr_t pc = _Unwind_GetIP(context);
    if (pc) {
        if (state->current == state->end) {
            return _URC_END_OF_STACK;
        }
        *state->current++ = (void *) pc;
    }
    return _URC_NO_REASON;
}

// The process's own stack, one "%d: %p %s" line per frame.
static void vexo_print_backtrace_symbols(void) {
    const int max = 100;
    void * buffer[max];

    struct backtrace_state state = { buffer, buffer + max };
    _Unwind_Backtrace(unwind_callback, &state);

    const int count = (int)(state.current - buffer);

    for (int idx = 0; idx < count; ++idx) {
        const void * addr = buffer[idx];
        const char * symbol = "";

        Dl_info info;
        if (dladdr(addr, &info) && info.dli_sname) {
            symbol = info.dli_sname;
        }

        fprintf(stderr, "%d: %p %s\n", idx, addr, symbol);
    }
}

void vexo_print_backtrace(void) {
    char attach[32];
    snprintf(attach, sizeof(attach), "attach %d", getpid());
    char pid_text[32];
    snprintf(pid_text, sizeof(pid_text), "%d", getpid());

    int pid = fork();
    if (pid == 0) {
        // try gdb first, then lldb; the debugger attaches to the failing parent
        execlp("gdb", "gdb", "--batch",
            "-ex", "set style enabled on",
            "-ex", attach,
            "-ex", "bt -frame-info source-and-location",
            "-ex", "detach",
            "-ex", "quit",
            (char *) NULL);
        execlp("lldb", "lldb", "--batch",
            "-o", "bt",
            "-o", "quit",
            "-p", pid_text,
            (char *) NULL);
        // neither debugger could be started: tell the parent to walk its own stack
        _exit(1);
    } else if (pid > 0) {
        int wstatus;
        waitpid(pid, &wstatus, 0);
        if (WIFEXITED(wstatus)) {
            if (WEXITSTATUS(wstatus) == 1) {
                vexo_print_backtrace_symbols();
            }
        }
    } else {
        // no child could be made; the process's own stack is the best we have
        vexo_print_backtrace_symbols();
    }
}

void vexo_abort(const char * file, int line, const char * fmt, ...) {
    fflush(stdout);

    fprintf(stderr, "%s:%d: ", file, line);

    va_list args;
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);

    fprintf(stderr, "\n");

    vexo_print_backtrace();
    abort();
}

// ---- logging --------------------------------------------------------------------

struct vexo_logger_state {
    vexo_log_callback log_callback;
    void * log_callback_user_data;
};

static struct vexo_logger_state g_logger_state = { vexo_log_callback_default, NULL };

static void vexo_log_internal_v(enum vexo_log_level level, const char * format, va_list args) {
    if (format == NULL) {
        return;
    }
    va_list args_copy;
    va_copy(args_copy, args);
    char buffer[128];
    int len = vsnprintf(buffer, 128, format, args);
    if (len < 0) {
        // a formatting error: nothing sensible to hand on
    } else if (len < 128) {
        g_logger_state.log_callback(level, buffer, g_logger_state.log_callback_user_data);
    } else {
        char * buffer2 = (char *) calloc((size_t) len + 1, sizeof(char));
        if (buffer2 != NULL) {
            vsnprintf(buffer2, (size_t) len + 1, format, args_copy);
            buffer2[len] = 0;
            g_logger_state.log_callback(level, buffer2, g_logger_state.log_callback_user_data);
            free(buffer2);
        } else {
            // no memory for the whole text: hand on what fits the stack buffer
            g_logger_state.log_callback(level, buffer, g_logger_state.log_callback_user_data);
        }
    }
    va_end(args_copy);
}

void vexo_log_internal(enum vexo_log_level level, const char * format, ...) {
    va_list args;
    va_start(args, format);
    vexo_log_internal_v(level, format, args);
    va_end(args);
}

void vexo_log_callback_default(enum vexo_log_level level, const char * text, void * user_data) {
    (void) level;
    (void) user_data;
    fputs(text, stderr);
    fflush(stderr);
}

void vexo_log_set(vexo_log_callback log_callback, void * user_data) {
    g_logger_state.log_callback = log_callback ? log_callback : vexo_log_callback_default;
    g_logger_state.log_callback_user_data = user_data;
}

// ---- time and files -----------------------------------------------------------------

void vexo_time_init(void) {}

int64_t vexo_time_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec*1000000 + (int64_t) ts.tv_nsec/1000;
}

FILE * vexo_fopen(const char * fname, const char * mode) {
    return fopen(fname, mode);
}

// ---- heap helpers ---------------------------------------------------------------------

#define VEXO_ALIGNED_MALLOC_ALIGNMENT 64

// Blocks of at least this size (compute buffers, caches, work buffers) start
// on a huge page's boundary and ask the kernel for huge pages: a first
// computation then takes one fault per 2 MiB instead of 512, and the
// products that stride across such buffers miss the TLB far less often.
#define VEXO_HUGE_PAGE_BYTES ((size_t) 2 << 20)

void * vexo_aligned_malloc(size_t size) {
    if (size == 0) {
        VEXO_LOG_WARN("Behavior may be unexpected when allocating 0 bytes for vexo_aligned_malloc!\n");
        return NULL;
    }
    void * aligned_memory = NULL;
    const bool huge = size >= VEXO_HUGE_PAGE_BYTES;
    int result = posix_memalign(&aligned_memory, huge ? VEXO_HUGE_PAGE_BYTES : VEXO_ALIGNED_MALLOC_ALIGNMENT, size);
    if (result != 0) {
        const char * error_desc = "unknown allocation error";
        switch (result) {
            case EINVAL:
                error_desc = "invalid alignment value";
                break;
            case ENOMEM:
                error_desc = "insufficient memory";
                break;
        }
        VEXO_LOG_ERROR("%s: %s (attempted to allocate %6.2f MB)\n", __func__, error_desc, size/(1024.0*1024.0));
        return NULL;
    }
#if defined(MADV_HUGEPAGE)
    if (huge) {
        // only a hint: without transparent huge pages the block keeps small ones
        (void) madvise(aligned_memory, size/VEXO_HUGE_PAGE_BYTES*VEXO_HUGE_PAGE_BYTES, MADV_HUGEPAGE);
    }
#endif
    return aligned_memory;
}

void vexo_aligned_free(void * ptr, size_t size) {
    (void) size;
    free(ptr);
}

void * vexo_malloc(size_t size) {
    if (size == 0) {
        VEXO_LOG_WARN("Behavior may be unexpected when allocating 0 bytes for vexo_malloc!\n");
        return NULL;
    }
    void * result = malloc(size);
    if (result == NULL) {
        VEXO_LOG_ERROR("%s: failed to allocate %6.2f MB\n", __func__, size/(1024.0*1024.0));
        VEXO_ABORT("fatal error");
    }
    return result;
}

void * vexo_calloc(size_t num, size_t size) {
    if (num == 0 || size == 0) {
        VEXO_LOG_WARN("Behavior may be unexpected when allocating 0 bytes for vexo_calloc!\n");
        return NULL;
    }
    void * result = calloc(num, size);
    if (result == NULL) {
        VEXO_LOG_ERROR("%s: failed to allocate %6.2f MB\n", __func__, ((double) num*size)/(1024.0*1024.0));
        VEXO_ABORT("fatal error");
    }
    return result;
}

void vexo_free_mem(void * ptr) {
    free(ptr);
}

// ---- shutdown ---------------------------------------------------------------------------

void vexo_quantize_free(void) {
    vexo_critical_section_start();

    iq2xs_free_impl(VEXO_TYPE_IQ2_XXS);
    iq2xs_free_impl(VEXO_TYPE_IQ2_XS);
    iq2xs_free_impl(VEXO_TYPE_IQ1_S);
    iq3xs_free_impl(256);

    vexo_critical_section_end();
}
