// Desktop integration on POSIX systems: the system web view, no taskbar
// identity to set, no per-window icon (the desktop entry carries it), and
// the desktop's default handler for web addresses; GTK windows brought
// forward.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <stdexcept>

#include "platform/platform.hpp"
#include "toolkit/navigation_rules.hpp"

namespace paneshell::platform {

const char* const WEB_VIEW_ENGINE = "webkitgtk";
const char* const LINE_END = "\n";

void set_app_identity(const std::string&) {}

void mark_running(const std::string&) {}

void apply_icon(toolkit::Window&, const std::filesystem::path&) {}

void open_in_browser(const std::string& uri) {
  if (!toolkit::is_web_address(uri)) throw std::invalid_argument("not a web address: " + uri);
  // GIO starts the handler the desktop names for the scheme (its .desktop
  // entry's Exec line, the address as one argument), without a shell.
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) g_clear_error(&error);
}

// The locale's narrow encoding is UTF-8 on every system this build targets.
std::string to_narrow(const std::string& utf8) { return utf8; }

void bring_forward(toolkit::Window& window) {
  window.run_on_ui_thread([&window] {
    // Maps, raises and focuses it; the window manager has the last word.
    if (void* form = window.native_handle()) gtk_window_present(GTK_WINDOW(form));
  });
}

}  // namespace paneshell::platform
