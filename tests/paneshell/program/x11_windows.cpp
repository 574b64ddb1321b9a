#include "x11_windows.hpp"

#include <X11/Xlib.h>

#include <memory>

namespace e2e {
namespace {

template <typename Act>
int for_each_window(const std::string& title, Act act) {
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
      if (title == name) {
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

int count_windows(const std::string& title) {
  return for_each_window(title, [](Display*, ::Window) {});
}

int close_windows(const std::string& title) {
  return for_each_window(title, [](Display* d, ::Window w) {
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
