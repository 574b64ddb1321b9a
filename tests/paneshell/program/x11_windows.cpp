#include "x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>

namespace e2e {
namespace {

// The _NET_WM_PID of a window, or -1.
long window_pid(Display* d, ::Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                         &type, &format, &items, &after, &data) == Success &&
      data && items == 1 && format == 32) {
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  return pid;
}

template <typename Act>
int for_each_window(const std::string& title, pid_t pid, Act act) {
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), &XCloseDisplay);
  if (!display) return 0;
  Display* d = display.get();
  ::Window root = DefaultRootWindow(d);
  ::Window root_out = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, root, &root_out, &parent, &children, &count)) return 0;
  int found = 0;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, children[i], &attributes) || attributes.map_state != IsViewable) {
      continue;
    }
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      if (title == name && window_pid(d, children[i]) == pid) {
        act(d, children[i]);
        ++found;
      }
      XFree(name);
    }
  }
  if (children) XFree(children);
  XFlush(d);
  return found;
}

}  // namespace

int count_windows(const std::string& title, pid_t pid) {
  return for_each_window(title, pid, [](Display*, ::Window) {});
}

int close_windows(const std::string& title, pid_t pid) {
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
