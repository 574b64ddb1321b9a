#pragma once
// What the shell needs of the operating system. One implementation per platform
// (posix_*.cpp, win32_*.cpp); the shell itself has no platform branches.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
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
// Marks the process as running the program for the rest of its life, for a
// setup program to find: on Windows a mutex named "Local\<id>.running"
// (installers' application-mutex convention). It locks nothing: the data
// folder's lock (InstanceLock) is separate. Elsewhere, nothing.
void mark_running(const std::string& id);
// Sets the window's icon from `icon` on the window's UI thread and waits for
// it; an unreadable icon is an error. Where windows carry no such icon, nothing.
void apply_icon(toolkit::Window& window, const std::filesystem::path& icon);
// Windows builds the program for the GUI subsystem, so it starts without a
// console. Started from one (a command prompt, a script, a test), it attaches
// to that console, where the text of a failure the start-up guard could not
// report goes; standard handles the starter redirected stay as they are.
// Where programs always have their starter's streams, nothing.
void attach_parent_console();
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
// Brings the window in front of the others: restored when minimised, raised and
// given the focus. Callable from any thread; the work runs on the UI thread.
void bring_forward(toolkit::Window& window);

// Raised by InstanceLock::take when another program holds the data folder and
// does not answer in time.
class AlreadyRunning : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Raised by InstanceLock::take when the data folder belongs to another user.
class UnsafeDataFolder : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One running program per data folder. The first start holds the folder's lock
// for its whole run; a later start finds it held, asks the holder to come
// forward, and ends. The lock goes with the process however that ends.
// POSIX: flock on "instance.lock" in the folder, and a Unix-domain socket
// "instance.socket" beside it for the requests. Windows: a named mutex in the
// session's namespace and a message-only window, both named for the folder;
// nothing on disk.
class InstanceLock {
 public:
  // The lock of `data`; nothing when another program holds it and has answered
  // the request to come forward. Creates the folder where the lock needs one,
  // open to the user alone, and closes an existing one of the user's to others.
  // AlreadyRunning when the holder does not answer within `patience`.
  static std::optional<InstanceLock> take(const std::filesystem::path& data,
                                          std::chrono::milliseconds patience);
  InstanceLock(InstanceLock&&) noexcept;
  InstanceLock& operator=(InstanceLock&&) noexcept;
  // Stops answering, removes the socket and releases the lock (the lock file
  // stays: removing it would let two starts lock two different files).
  ~InstanceLock();

  // Each later request runs `come_forward` on the lock's own thread and is
  // answered once it has returned (its failures are dropped). Requests that
  // came before the first handler was given were answered at once; the first
  // handler runs once for them, here.
  void on_come_forward(std::function<void()> come_forward);

  struct State;

 private:
  explicit InstanceLock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace paneshell::platform
