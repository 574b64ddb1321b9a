#pragma once
// The little the command needs to know about its terminal.

namespace poolsift_scan {

// True when standard error is an interactive terminal that understands
// carriage return and "erase to end of line" (the live status line needs both).
// Where the console must be told, it is switched to UTF-8 and escape sequences.
bool prepare_stderr_terminal();

// True when standard output is an interactive terminal that shows colour
// escape sequences (switched on where the console must be told). Whether the
// user wants colour (NO_COLOR) is the caller's to ask.
bool prepare_stdout_colour();

// Columns of the terminal standard error writes to; 0 when unknown.
int stderr_columns();

// Whether standard output is a terminal (a console on Windows), not a pipe or a file.
bool stdout_is_terminal();

// Columns of the terminal standard output writes to; 0 when unknown.
int stdout_columns();

}  // namespace poolsift_scan
