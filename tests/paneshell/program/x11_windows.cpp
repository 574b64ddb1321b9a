/*
 * Finds the shown windows of one process by title through Xlib, so that a test can count them,
 * close them, click in them or ask which is in front. The functions that take a title and a pid
 * share one path: a fresh connection, a listing of the root's viewable children, a match on name
 * and pid, an action on each match. That connection ends with the call, so a window id carried
 * past it may name a window that has gone by then. Cover instead keeps its connection for as long
 * as its own window lives.
 */
#include "x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace e2e {
namespace {

// The shown top-level windows, bottom to top.
std::vector<::Window> shown_windows(Display* d) {
  ::Window root_out = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  std::vector<::Window> shown;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_out, &parent, &children, &count)) return shown;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    // A window can vanish after the listing; the attribute request then returns zero and the
    // window is left out.
    if (XGetWindowAttributes(d, children[i], &attributes) && attributes.map_state == IsViewable)
      shown.push_back(children[i]);
  }
  if (children) XFree(children);
  return shown;
}

// Whether `w` is the topmost shown window and the focus is in it.
bool is_in_front(Display* d, ::Window w) {
  const std::vector<::Window> shown = shown_windows(d);
  // The list runs bottom to top, so its last entry is the topmost window.
  if (shown.empty() || shown.back() != w) return false;
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  // The focus may sit on a window inside it.
  while (focus != 0 && focus != PointerRoot && focus != w) {
    ::Window root_out = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, focus, &root_out, &parent, &children, &count)) return false;
    if (children) XFree(children);
    // The loop condition has ruled out `w` already, so a focus window directly below the root
    // belongs to another top-level window. Had the focus been on the root itself, its parent is 0,
    // the loop ends and the result is false.
    if (parent == root_out) return false;
    focus = parent;
  }
  return focus == w;
}

// Runs `act` on each match while the connection is open, so `act` must not keep the Display. The
// result is 0 both for no match and for no display.
template <typename Act>
int for_each_window(const std::string& title, pid_t pid, Act act) {
  std::unique_ptr<Display, int (*)(Display*)> display(open_test_display(), &XCloseDisplay);
  if (!display) return 0;
  Display* d = display.get();
  int found = 0;
  for (const ::Window w : shown_windows(d)) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      // The whole title has to match. A window without a pid property reads as -1 and so fits no
      // real process.
      if (title == name && window_pid(d, w) == pid) {
        act(d, w);
        ++found;
      }
      XFree(name);
    }
  }
  XFlush(d);
  return found;
}

}  // namespace

// Makes at most ten attempts with nine pauses of 100 ms between them, 0.9 s of waiting in all;
// without DISPLAY it gives up after the first. The error handler it installs holds for the whole
// process.
Display* open_test_display() {
  // Each failed request is answered by its own status (Success or not), which
  // every caller here checks.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  // A display that is busy can refuse a new connection for a moment (EAGAIN);
  // one with no server at all still fails within a second.
  for (int tries = 10;; --tries) {
    if (Display* display = XOpenDisplay(nullptr)) return display;
    if (tries == 1 || std::getenv("DISPLAY") == nullptr) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

long window_pid(Display* d, ::Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                         &type, &format, &items, &after, &data) == Success &&
      data && items == 1 && format == 32) {
    // Xlib hands out format 32 items as longs, which take 8 bytes on 64-bit Linux, so the value is
    // read as a long and not as a 32-bit integer.
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  return pid;
}

int count_windows(const std::string& title, pid_t pid) {
  return for_each_window(title, pid, [](Display*, ::Window) {});
}

bool in_front(const std::string& title, pid_t pid) {
  bool front = false;
  for_each_window(title, pid,
                  [&front](Display* d, ::Window w) { front = front || is_in_front(d, w); });
  return front;
}

std::vector<std::pair<std::string, std::string>> window_classes(const std::string& title,
                                                                pid_t pid) {
  std::vector<std::pair<std::string, std::string>> classes;
  for_each_window(title, pid, [&classes](Display* d, ::Window w) {
    XClassHint hint{nullptr, nullptr};
    // The entry is added before the hint is read, so a window without a class still yields a pair
    // of empty strings.
    auto& [name, kind] = classes.emplace_back();
    if (XGetClassHint(d, w, &hint)) {
      if (hint.res_name) name = hint.res_name;
      if (hint.res_class) kind = hint.res_class;
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
  });
  return classes;
}

bool click(const std::string& title, pid_t pid, int x, int y) {
  ::Window found = 0;
  // With several matches the last one stays, which is the topmost.
  for_each_window(title, pid, [&found](Display*, ::Window w) { found = w; });
  if (found == 0) return false;
  const std::string command = "xdotool windowraise " + std::to_string(found) +
                              " mousemove --window " + std::to_string(found) + " " +
                              std::to_string(x) + " " + std::to_string(y) + " click 1";
  return std::system(command.c_str()) == 0;
}

Cover::Cover() {
  Display* d = open_test_display();
  display_ = d;
  if (!d) return;
  window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1600, 1200, 0, 0, 0);
  XStoreName(d, window_, "cover");
  XMapRaised(d, window_);
  XSync(d, False);
  // Focus goes only to a shown window: wait until the server shows it.
  for (int i = 0; i < 200 && !in_front(); ++i) {
    // The server refuses the focus for a window that is not viewable yet, so the request is
    // repeated each round. After 200 rounds of 10 ms, about 2 s, the constructor returns
    // regardless; in_front() tells whether it worked.
    XSetInputFocus(d, window_, RevertToParent, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Cover::~Cover() {
  if (!display_) return;
  auto* d = static_cast<Display*>(display_);
  XDestroyWindow(d, window_);
  XCloseDisplay(d);
}

bool Cover::in_front() const {
  return display_ && is_in_front(static_cast<Display*>(display_), window_);
}

int close_windows(const std::string& title, pid_t pid) {
  // The count says how many requests were sent, not how many windows closed. With an empty event
  // mask the server delivers the event to the client that created the window.
  return for_each_window(title, pid, [](Display* d, ::Window w) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &event);
  });
}

}  // namespace e2e
