#pragma once
// What the shell needs of the operating system. One implementation per platform
// (posix_*.cpp, win32_*.cpp); the shell itself has no platform branches.
#include <filesystem>
#include <string>

#include "toolkit/toolkit.hpp"

namespace paneshell::platform {

// The web-view engine the shell asks the toolkit for.
extern const char* const WEB_VIEW_ENGINE;
// The line end of text files.
extern const char* const LINE_END;

// The running program's own file, links resolved.
std::filesystem::path own_module_path();
// The current user's home folder.
std::filesystem::path home_folder();
// The value of an environment variable, or nullptr when it is not defined.
const char* environment(const char* name);

// Gives the process its own taskbar identity; not examined for success.
void set_app_identity(const std::string& id);
// Sets the window's icon from `icon` on the window's UI thread and waits for
// it; an unreadable icon is an error. Where windows carry no such icon, nothing.
void apply_icon(toolkit::Window& window, const std::filesystem::path& icon);
// Shows a modal error box with one OK button while a hidden owner window
// exists, and returns once the user has closed it. Throws when no box can be shown.
void show_error_box(const std::string& title, const std::string& message);
// Opens `uri`, an http: or https: address, in the user's default browser. The
// address is handed over as one argument, never through a shell. Returns at
// once; a browser that cannot be started is not reported. Anything other than
// an http(s) address throws std::invalid_argument and opens nothing.
void open_in_browser(const std::string& uri);
// UTF-8 text in the system's default narrow encoding.
std::string to_narrow(const std::string& utf8);

}  // namespace paneshell::platform
