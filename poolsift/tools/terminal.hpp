#pragma once
// The little the command needs to know about its terminal.

namespace poolsift_scan {

// True when standard error is an interactive terminal that understands
// carriage return and "erase to end of line" (the live status line needs both).
// Where the console must be told, it is switched to UTF-8 and escape sequences.
bool prepare_stderr_terminal();

}  // namespace poolsift_scan
