// Desktop integration on POSIX systems: the system web view, no taskbar
// identity to set, no per-window icon (the desktop entry carries it), and
// GTK windows brought forward.
#include <gtk/gtk.h>

#include "platform/platform.hpp"

namespace paneshell::platform {

const char* const WEB_VIEW_ENGINE = "webkitgtk";
const char* const LINE_END = "\n";

void set_app_identity(const std::string&) {}

void apply_icon(toolkit::Window&, const std::filesystem::path&) {}

// The locale's narrow encoding is UTF-8 on every system this build targets.
std::string to_narrow(const std::string& utf8) { return utf8; }

void bring_forward(toolkit::Window& window) {
  window.run_on_ui_thread([&window] {
    // Maps, raises and focuses it; the window manager has the last word.
    if (void* form = window.native_handle()) gtk_window_present(GTK_WINDOW(form));
  });
}

}  // namespace paneshell::platform
