#pragma once
// What a window manager would do for the tests: find shown top-level windows
// by title and ask them to close, as the title bar's close button does.
#include <string>

namespace e2e {

// The number of shown top-level windows titled `title` on the display.
int count_windows(const std::string& title);
// Sends WM_DELETE_WINDOW to each of them; returns how many were asked.
int close_windows(const std::string& title);

}  // namespace e2e
