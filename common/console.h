// The interactive console: terminal modes, output colours by what is shown,
// and line input, either plain lines from standard input or a character-at-a-
// time editor with backspace over wide and zero-width characters and the two
// end-of-line markers: '\' continues (or ends) multi-line input, '/' ends the
// input without a line feed.
#pragma once

#include <string>

namespace console {

enum display_t {
    reset = 0,
    prompt,
    user_input,
    error,
};

// Stores the flags; unless use_simple_io, switches standard input to
// unbuffered reads without echo and sends output to the terminal device.
// Also takes the locale from the environment for wide-character input.
void init(bool use_simple_io, bool use_advanced_display);

// Resets the colour and restores the terminal; safe to call more than once.
void cleanup();

// Switches the output colour (only with colours on, and only on a change).
void set_display(display_t display);

// Reads one line into line; the answer says whether another line belongs to
// the same input.
bool readline(std::string & line, bool multiline_input);

// Whether a read has met the end of input; no more lines will come.
bool end_of_input();

} // namespace console
