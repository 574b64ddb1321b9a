#pragma once
// What a window manager would do for the tests: find shown top-level windows
// by title and ask them to close, as the title bar's close button does.
#include <sys/types.h>

#include <string>

namespace e2e {

// The number of shown top-level windows titled `title` that process `pid` owns
// (tests run side by side on one display).
int count_windows(const std::string& title, pid_t pid);
// Sends WM_DELETE_WINDOW to each of them; returns how many were asked.
int close_windows(const std::string& title, pid_t pid);

}  // namespace e2e
