/*
 * Looks at and steers another process's window through the X server. Each public function opens
 * its own connection, searches the window tree for a visible window with the given title and
 * process, does one thing and disconnects, so no state is kept between calls. screen_size() needs
 * no window and skips the search. True from a function that changes something means the request
 * was sent, not that the window manager or the program has acted on it, so callers poll for the
 * effect. Without a display or a matching window the result is nullopt, false or not maximised.
 */
#include "x11_place.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>
#include <vector>

#include "x11_windows.hpp"

namespace e2e {
namespace {

using DisplayPtr = std::unique_ptr<Display, int (*)(Display*)>;

// unique_ptr skips its deleter for null, so a failed open never reaches XCloseDisplay.
DisplayPtr open_display() { return DisplayPtr(open_test_display(), &XCloseDisplay); }

// The shown window with that title and process, searched through the tree.
::Window find(Display* d, ::Window under, const std::string& title, pid_t pid) {
  // Goes depth first and stops at the first match. The whole tree is searched because a window
  // manager may put the program's window inside a frame of its own, below the root's direct
  // children.
  char* name = nullptr;
  if (XFetchName(d, under, &name) && name) {
    const bool same = title == name;
    XFree(name);
    XWindowAttributes attributes;
    if (same && window_pid(d, under) == pid && XGetWindowAttributes(d, under, &attributes) &&
        attributes.map_state == IsViewable)
      return under;
  }
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, under, &root, &parent, &children, &count)) return 0;
  ::Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) found = find(d, children[i], title, pid);
  if (children) XFree(children);
  return found;
}

void send_to_root(Display* d, ::Window w, const char* type, long a, long b, long c) {
  // State changes go to the root window, where the window manager listens through the substructure
  // masks; `w` only names the window meant.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(d, type, False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = a;
  event.xclient.data.l[1] = b;
  event.xclient.data.l[2] = c;
  event.xclient.data.l[3] = 1;  // from an application
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
}

}  // namespace

std::optional<Geometry> window_geometry(const std::string& title, pid_t pid) {
  DisplayPtr display = open_display();
  if (!display) return std::nullopt;
  Display* d = display.get();
  const ::Window w = find(d, DefaultRootWindow(d), title, pid);
  XWindowAttributes attributes;
  if (!w || !XGetWindowAttributes(d, w, &attributes)) return std::nullopt;
  int x = 0, y = 0;
  ::Window child = 0;
  // The attributes give a position relative to the parent, which may be a frame. Translating the
  // window's own corner gives screen coordinates: at 1,20 inside a frame at 150,100 it is 151,120.
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return Geometry{x, y, attributes.width, attributes.height};
}

bool move_window(const std::string& title, pid_t pid, const Geometry& to) {
  DisplayPtr display = open_display();
  if (!display) return false;
  Display* d = display.get();
  const ::Window w = find(d, DefaultRootWindow(d), title, pid);
  if (!w) return false;
  XMoveResizeWindow(d, w, to.x, to.y, static_cast<unsigned>(to.width),
                    static_cast<unsigned>(to.height));
  // Sends the buffered request and waits until the server has processed it, before the connection
  // closes.
  XSync(d, False);
  return true;
}

bool set_maximized(const std::string& title, pid_t pid, bool maximized) {
  DisplayPtr display = open_display();
  if (!display) return false;
  Display* d = display.get();
  const ::Window w = find(d, DefaultRootWindow(d), title, pid);
  if (!w) return false;
  // 1 adds the states and 0 removes them. Both directions travel in one message, so the window is
  // not left maximised in only one.
  send_to_root(d, w, "_NET_WM_STATE", maximized ? 1 : 0,
               static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False)),
               static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False)));
  XSync(d, False);
  return true;
}

bool is_maximized(const std::string& title, pid_t pid) {
  DisplayPtr display = open_display();
  if (!display) return false;
  Display* d = display.get();
  const ::Window w = find(d, DefaultRootWindow(d), title, pid);
  if (!w) return false;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  int found = 0;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type,
                         &format, &items, &after, &data) == Success &&
      data && format == 32) {
    const Atom vertical = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    const Atom horizontal = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    // Xlib hands out format 32 items as longs, even where a long has 64 bits, so they are read as
    // Atom and not as 32-bit integers.
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < items; ++i) {
      if (atoms[i] == vertical || atoms[i] == horizontal) ++found;
    }
  }
  if (data) XFree(data);
  // Both directions must be set; a window maximised only vertically counts 1 and gives false.
  return found == 2;
}

bool ask_to_close(const std::string& title, pid_t pid) {
  DisplayPtr display = open_display();
  if (!display) return false;
  Display* d = display.get();
  const ::Window w = find(d, DefaultRootWindow(d), title, pid);
  if (!w) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With no event mask the message goes to the client that created the window, so the program runs
  // its own close handling instead of being cut off.
  XSendEvent(d, w, False, NoEventMask, &event);
  XSync(d, False);
  return true;
}

Geometry screen_size() {
  DisplayPtr display = open_display();
  // A zero size makes the callers' upper bounds fail instead of passing unnoticed.
  if (!display) return {};
  Display* d = display.get();
  return {0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
}

}  // namespace e2e
