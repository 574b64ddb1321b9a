#pragma once
// The web-view layer: windows showing a local page, events, script evaluation
// from any thread, and a call channel that exposes named host operations to page
// script. It knows nothing of the bridge or the engine.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace paneshell::toolkit {

using json = nlohmann::json;

// A host operation reachable from page script. It receives the call's arguments
// as a JSON array and runs on a toolkit thread, never the UI thread. Its result
// settles the page's promise; an exception rejects it with the message.
using Operation = std::function<json(const json& args)>;
using JsApi = std::vector<std::pair<std::string, Operation>>;

// Page script reaches the operation NAME as CALL_FUNCTION(NAME, [args...]),
// which returns a promise of the operation's result. Only the page that the
// window itself loaded gets answers.
inline constexpr const char* CALL_FUNCTION = "__host_call";

struct WindowSettings {
  std::string title;
  std::string page;  // file-system path of the page
  JsApi js_api;
  int width = 800;
  int height = 600;
  std::pair<int, int> min_size{200, 100};
  std::string background_color = "#ffffff";
};

struct StartSettings {
  std::string gui;           // the web-view engine asked for
  bool debug = false;        // developer tools and inspector
  bool private_mode = true;  // off: cookies, local storage and cache persist
  std::string storage_path;  // where persistent web state lives
  bool http_server = false;  // serve the page's folder over a loopback HTTP server
};

// Raised by load_toolkit or start when the platform's web view cannot run: no
// display, no runtime installed, a runtime too old.
class ToolkitUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Raised by evaluate_js and run_on_ui_thread once the window is gone.
class WindowClosed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Raised by evaluate_js when the script itself failed.
class ScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Window {
 public:
  virtual ~Window() = default;
  // Subscriptions add a handler; earlier ones stay.
  virtual void on_loaded(std::function<void()> handler) = 0;  // after every finished load
  virtual void on_closed(std::function<void()> handler) = 0;
  // Callable from any thread: runs the script on the UI thread and blocks until it
  // ran. WindowClosed when the window is gone, ScriptError when the script failed.
  virtual void evaluate_js(const std::string& script) = 0;
  // Runs `work` on the UI thread and waits for it; its exception passes back.
  virtual void run_on_ui_thread(const std::function<void()>& work) = 0;
  // The native window (GtkWindow*, HWND, ...), for UI-thread work only.
  virtual void* native_handle() = 0;
};

class Toolkit {
 public:
  virtual ~Toolkit() = default;
  virtual std::shared_ptr<Window> create_window(WindowSettings settings) = 0;
  // Runs the GUI loop on the calling thread until every window has closed. When
  // it returns, the closed handlers have run and no page call is running.
  virtual void start(const StartSettings& settings) = 0;
};

// The platform's web-view backend; throws when none is available.
std::unique_ptr<Toolkit> load_toolkit();

}  // namespace paneshell::toolkit
