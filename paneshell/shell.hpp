#pragma once
// The desktop shell: its folders, the start of the main window, the handlers of
// the window's events and the start-up guard.
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/platform.hpp"
#include "toolkit/toolkit.hpp"

namespace paneshell {

inline constexpr const char* APP_ID = "vasq.Corvane.x412";
inline constexpr const char* TITLE = "qel Corvane";
inline constexpr const char* BACKGROUND = "#0a1017";
inline constexpr const char* REPORT_NAME = "startup_error.txt";
// The window's place between runs, in DATA.
inline constexpr const char* PLACE_NAME = "window_place.json";
// How long a later start with the same data folder waits for the running
// program to answer its request to come forward.
inline constexpr std::chrono::milliseconds COME_FORWARD_PATIENCE{1000};
// The error box's two lines; the Persian one holds a zero-width non-joiner.
extern const char* const ERROR_MESSAGE;
// Evaluated in the page after every load: window.Native, then refresh().
extern const std::string INSTALL_SCRIPT;

// Folder of the running program, links resolved, and the per-user data folder.
// Each is computed on its first use and then kept; nothing is created. Both can
// fail (DATA without "LOCALAPPDATA" needs the home folder), so the program uses
// them first under the start-up guard; a failed computation is tried again at
// the next use.
const std::filesystem::path& ROOT();
const std::filesystem::path& DATA();

// DATA for a given "LOCALAPPDATA" (nullptr when undefined) and home folder.
std::filesystem::path data_folder(const char* local_app_data, const std::filesystem::path& home);

struct Folders {
  std::filesystem::path root;
  std::filesystem::path data;
};
Folders folders();  // ROOT and DATA

using ToolkitLoader = std::function<std::unique_ptr<toolkit::Toolkit>()>;
// What a later start's request does to the running program's window.
using ComeForward = std::function<void(toolkit::Window&)>;

// Takes the data folder's lock, initialises the engine, opens the main window
// and runs the GUI loop until it closes; passes on every error. When another
// program holds the data folder, asks it to come forward and returns without
// initialising the engine or making a window.
void main(const ToolkitLoader& load_toolkit = toolkit::load_toolkit,
          const Folders& where = folders(),
          const ComeForward& come_forward = platform::bring_forward);
// After every page load: the icon, then the install script.
void loaded(toolkit::Window& window, const std::filesystem::path& root);
// When the window has closed: pauses the engine.
void close_handler();

// "Kind: message" of a failure, its line feeds as the platform's line ends.
std::string report_text(std::exception_ptr error);
// The unqualified name of an exception's type.
std::string kind_name(std::exception_ptr error);

using ErrorBox = std::function<void(const std::string& title, const std::string& message)>;
// Runs `body`; when it fails, writes the report under the folder that `data`
// gives (asked only then), shows the error box and returns 0 all the same. A
// failure of those steps themselves, `data` included, passes on.
int guarded(const std::function<void()>& body, const std::function<std::filesystem::path()>& data,
            const ErrorBox& error_box);

}  // namespace paneshell
