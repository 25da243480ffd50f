// The interactive console on a POSIX terminal: the saved and restored terminal
// attributes, the display colours, the plain line reader and the line editor.
// Every path also works when standard input or output is a pipe or a file.

#include "console.h"

#include <clocale>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include <cwchar>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace console {

namespace {

bool           advanced_display = false;
bool           simple_io        = true;
struct termios initial_state;
// Only attributes that were read can be put back: standard input may be a
// pipe or a file, which has none.
bool           initial_state_saved = false;
FILE *         tty                 = nullptr;
FILE *         out                 = stdout;
// Set once a read meets the end of standard input (or Ctrl+D at the terminal).
bool           input_ended         = false;
display_t      current_display     = reset;

const char * display_code(display_t display) {
    switch (display) {
        case reset:      return "\033[0m";
        case prompt:     return "\033[33m";
        case user_input: return "\033[1m\033[32m";
        case error:      return "\033[1m\033[31m";
    }
    return "";
}

// Terminal columns, for a cursor report that wrapped to the next line.
int terminal_columns() {
    struct winsize w;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) != 0) {
        return 0;
    }
    return w.ws_col;
}

bool read_cursor_column(int & column) {
    fputs("\033[6n", tty);
    fflush(tty);
    int row = 0;
    return fscanf(tty, "\033[%d;%dR", &row, &column) == 2;
}

// Writes one character and answers the cells it took. A character whose width
// the platform does not know is measured by asking the terminal where the
// cursor stands before and after it.
int put_codepoint(const char * utf8, size_t length, int expected_width) {
    if (expected_width >= 0 || tty == nullptr) {
        fwrite(utf8, 1, length, out);
        return expected_width;
    }

    int x1 = 0;
    const bool got1 = read_cursor_column(x1);
    fwrite(utf8, 1, length, tty);
    int x2 = 0;
    const bool got2 = read_cursor_column(x2);
    if (!got1 || !got2) {
        return expected_width;
    }
    int width = x2 - x1;
    if (width < 0) {
        width += terminal_columns();
    }
    return width;
}

void pop_cursor() {
    fputs("\b \b", out);
}

void redraw_last(char c) {
    fputc('\b', out);
    fputc(c, out);
}

// Appends the UTF-8 form of cp; values past U+10FFFF append nothing.
void append_utf8(std::string & s, char32_t cp) {
    if (cp <= 0x7F) {
        s += (char) cp;
    } else if (cp <= 0x7FF) {
        s += (char) (0xC0 | (cp >> 6));
        s += (char) (0x80 | (cp & 0x3F));
    } else if (cp <= 0xFFFF) {
        s += (char) (0xE0 | (cp >> 12));
        s += (char) (0x80 | ((cp >> 6) & 0x3F));
        s += (char) (0x80 | (cp & 0x3F));
    } else if (cp <= 0x10FFFF) {
        s += (char) (0xF0 | (cp >> 18));
        s += (char) (0x80 | ((cp >> 12) & 0x3F));
        s += (char) (0x80 | ((cp >> 6) & 0x3F));
        s += (char) (0x80 | (cp & 0x3F));
    }
}

// Removes the last UTF-8 character: at most three continuation bytes before
// the last byte belong to it.
void pop_utf8(std::string & s) {
    if (s.empty()) {
        return;
    }
    size_t pos = s.size() - 1;
    for (int i = 0; i < 3 && pos > 0 && (((unsigned char) s[pos]) & 0xC0) == 0x80; ++i) {
        --pos;
    }
    s.erase(pos);
}

// A read cut short by a signal (an interrupt handled while waiting for the
// user) is not the end of input: the read goes on.
bool interrupted_read() {
    if (ferror(stdin) && errno == EINTR) {
        clearerr(stdin);
        return true;
    }
    return false;
}

// One line from standard input without its line end; false at the end of input.
bool getline_retrying(std::string & line) {
    line.clear();
    std::string part;
    while (true) {
        errno = 0;
        const bool got = (bool) std::getline(std::cin, part);
        line += part;
        if (got) {
            return true;
        }
        if (!interrupted_read()) {
            return !line.empty();
        }
        std::cin.clear();
    }
}

wint_t getwchar_retrying() {
    while (true) {
        errno = 0;
        const wint_t c = getwchar();
        if (c != WEOF || !interrupted_read()) {
            return c;
        }
    }
}

bool readline_simple(std::string & line, bool multiline_input) {
    if (!getline_retrying(line)) {
        line.clear();
        input_ended = true;
        return false;
    }
    if (!line.empty()) {
        const char last = line.back();
        if (last == '/') {
            line.pop_back();
            return false;
        }
        if (last == '\\') {
            line.pop_back();
            multiline_input = !multiline_input;
        }
    }
    line += '\n';
    return multiline_input;
}

bool readline_advanced(std::string & line, bool multiline_input) {
    if (out != stdout) {
        fflush(stdout);
    }
    line.clear();
    std::vector<int> widths;
    bool             marker_pending = false;
    bool             end_of_stream  = false;

    while (true) {
        fflush(out);
        const wint_t input = getwchar_retrying();
        if (input == WEOF || input == 4) {
            end_of_stream = true;
            input_ended   = true;
            break;
        }
        if (input == '\r' || input == '\n') {
            break;
        }

        if (marker_pending) {
            set_display(user_input);
            redraw_last(line.back());
            marker_pending = false;
        }

        if (input == 27) {
            // cursor and function keys: the whole sequence is dropped
            const wint_t next = getwchar_retrying();
            if (next == '[' || next == 27) {
                wint_t c;
                do {
                    c = getwchar_retrying();
                } while (c != WEOF && !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '~'));
            }
        } else if (input == 8 || input == 127) {
            // a zero-width character goes together with the one before it
            while (!widths.empty()) {
                const int w = widths.back();
                widths.pop_back();
                for (int i = 0; i < w; ++i) {
                    pop_cursor();
                }
                pop_utf8(line);
                if (w != 0) {
                    break;
                }
            }
        } else {
            const size_t before = line.size();
            append_utf8(line, (char32_t) input);
            const int width = put_codepoint(line.data() + before, line.size() - before, wcwidth((wchar_t) input));
            widths.push_back(width < 0 ? 0 : width);
        }

        if (!line.empty() && (line.back() == '\\' || line.back() == '/')) {
            set_display(prompt);
            redraw_last(line.back());
            marker_pending = true;
        }
    }

    bool has_more = multiline_input;
    if (marker_pending) {
        pop_cursor();
        const char marker = line.back();
        line.pop_back();
        if (marker == '\\') {
            line += '\n';
            fputc('\n', out);
            has_more = !multiline_input;
        } else {
            has_more = false;
            if (line == " ") {
                line.clear();
                fputc('\b', out);
            }
        }
    } else if (end_of_stream) {
        has_more = false;
    } else {
        line += '\n';
        fputc('\n', out);
    }

    fflush(out);
    return has_more;
}

} // namespace

void init(bool use_simple_io, bool use_advanced_display) {
    advanced_display = use_advanced_display;
    simple_io        = use_simple_io;

    if (!simple_io) {
        if (tcgetattr(STDIN_FILENO, &initial_state) == 0) {
            initial_state_saved = true;
            struct termios raw  = initial_state;
            raw.c_lflag &= ~(ICANON | ECHO);
            raw.c_cc[VMIN]  = 1;
            raw.c_cc[VTIME] = 0;
            tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        }

        tty = fopen("/dev/tty", "w+");
        if (tty != nullptr) {
            out = tty;
        }
    }

    // Wide-character input and display widths need a UTF-8 character type;
    // without one in the environment (LANG unset) the "C" locale would read
    // every byte as a character of its own.
    const char * locale = setlocale(LC_ALL, "");
    if (locale == nullptr || strcmp(locale, "C") == 0 || strcmp(locale, "POSIX") == 0) {
        setlocale(LC_CTYPE, "C.UTF-8");
    }
}

void cleanup() {
    set_display(reset);

    if (!simple_io) {
        if (tty != nullptr) {
            out = stdout;
            fclose(tty);
            tty = nullptr;
        }
        if (initial_state_saved) {
            tcsetattr(STDIN_FILENO, TCSANOW, &initial_state);
        }
    }
}

void set_display(display_t display) {
    if (advanced_display && current_display != display) {
        // text already printed keeps its colour
        fflush(stdout);
        fputs(display_code(display), out);
        current_display = display;
        fflush(out);
    }
}

bool end_of_input() {
    return input_ended;
}

bool readline(std::string & line, bool multiline_input) {
    set_display(user_input);

    if (simple_io) {
        return readline_simple(line, multiline_input);
    }
    return readline_advanced(line, multiline_input);
}

} // namespace console
