#pragma once
// What a window manager would do for the tests: find shown top-level windows
// by title and ask them to close, as the title bar's close button does; tell
// which one is in front; read the class a dock ties them to a desktop entry
// by; and put a window of the test's own over the others.
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

struct _XDisplay;  // Xlib's Display

namespace e2e {

// A connection to the test's display, or null. Windows of the program and of
// a window manager come and go while the tests walk the tree: a request about
// one that has just gone fails on its own, instead of Xlib's default handler
// ending the test process (and leaving the program it started behind).
_XDisplay* open_test_display();
// The _NET_WM_PID of window `window` (an X window id), or -1.
long window_pid(_XDisplay* display, unsigned long window);

// The number of shown top-level windows titled `title` that process `pid` owns
// (tests run side by side on one display).
int count_windows(const std::string& title, pid_t pid);
// Sends WM_DELETE_WINDOW to each of them; returns how many were asked.
int close_windows(const std::string& title, pid_t pid);
// True when such a window is the topmost shown one and holds the input focus.
bool in_front(const std::string& title, pid_t pid);
// Their WM_CLASS: the instance name and the class, each "" when unset.
std::vector<std::pair<std::string, std::string>> window_classes(const std::string& title,
                                                                pid_t pid);

// Raises such a window and clicks the left mouse button at (`x`, `y`) of it,
// as a user does (xdotool, through the X server's test extension); true when
// a window was found and xdotool succeeded.
bool click(const std::string& title, pid_t pid, int x, int y);

// A plain window of the test's own, shown over all others and given the focus
// for as long as it lives.
class Cover {
 public:
  Cover();
  Cover(const Cover&) = delete;
  Cover& operator=(const Cover&) = delete;
  ~Cover();
  // True once it is shown, in front, with the focus.
  bool in_front() const;

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
};

}  // namespace e2e
