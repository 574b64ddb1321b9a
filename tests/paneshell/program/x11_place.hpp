#pragma once
// A window's place on the X display, read and changed as a user or a window
// manager would: found by title and process anywhere in the window tree (a
// window manager puts its windows into frames of its own).
#include <sys/types.h>

#include <optional>
#include <string>

namespace e2e {

struct Geometry {
  int x = 0;  // of the window's client area, in root coordinates
  int y = 0;
  int width = 0;
  int height = 0;
};

// The place of the shown window titled `title` of process `pid`, if there is one.
std::optional<Geometry> window_geometry(const std::string& title, pid_t pid);
// Moves and resizes it, as dragging it would.
bool move_window(const std::string& title, pid_t pid, const Geometry& to);
// Asks the window manager to maximise it or to make it normal again.
bool set_maximized(const std::string& title, pid_t pid, bool maximized);
// Whether its state says maximised (horizontally and vertically).
bool is_maximized(const std::string& title, pid_t pid);
// The close button's request.
bool ask_to_close(const std::string& title, pid_t pid);
// The size of the display's screen.
Geometry screen_size();

}  // namespace e2e
