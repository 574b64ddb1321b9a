#pragma once
// The web-view layer: windows showing a local page, events, script evaluation
// from any thread, and a call channel that exposes named host operations to page
// script. It knows nothing of the bridge or the engine.
//
// A window keeps its page: the top document stays on the window's own page
// (navigation_rules.hpp says what opens in the user's browser and what is
// refused), a web process that dies is replaced and the page loaded again
// (crash_recovery.hpp), and a script meant for one document of the page never
// runs in another (DocumentId below).
#include <cstdint>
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

// ---- Documents ----
// Each top-level document of the window's own page that the window commits
// gets a number of its own, counting up; a reload is a new document. Page
// calls and loaded events name the document they come from, so that what the
// host evaluates for a document runs in that document or nowhere.
using DocumentId = std::uint64_t;
// Names no document: a script evaluated for it runs in whatever top document
// the window shows at that moment.
inline constexpr DocumentId ANY_DOCUMENT = 0;

namespace detail {
inline thread_local DocumentId working_for = ANY_DOCUMENT;
}  // namespace detail

// The document the calling thread works for: inside a js_api operation, the
// document whose call it runs; inside a loaded handler, the document that has
// loaded. ANY_DOCUMENT anywhere else.
inline DocumentId current_document() noexcept { return detail::working_for; }

// Makes current_document() name `document` on this thread for its lifetime.
// The toolkit sets it around operations and loaded handlers.
class DocumentScope {
 public:
  explicit DocumentScope(DocumentId document) noexcept
      : previous_(std::exchange(detail::working_for, document)) {}
  ~DocumentScope() { detail::working_for = previous_; }
  DocumentScope(const DocumentScope&) = delete;
  DocumentScope& operator=(const DocumentScope&) = delete;

 private:
  DocumentId previous_;
};

// What a window counts over its life, for tests and stress runs. Read with
// Window::counters() from any thread.
struct WindowCounters {
  std::uint64_t documents = 0;            // documents of the own page that loaded (loaded events)
  std::uint64_t scripts_dropped = 0;      // evaluations refused because their document was gone
  std::uint64_t navigations_refused = 0;  // navigations, new windows and downloads refused
  std::uint64_t opened_externally = 0;    // addresses handed to WindowSettings::open_external
  std::uint64_t web_process_deaths = 0;   // the page's web process died
  std::uint64_t reloads = 0;              // the page was loaded again after a death
  std::uint64_t notes_shown = 0;          // the note page was shown while a reload waited
};

struct WindowSettings {
  std::string title;
  std::string page;  // file-system path of the page
  JsApi js_api;
  int width = 800;
  int height = 600;
  std::pair<int, int> min_size{200, 100};
  // "#rrggbb" or "#rgb" (color.hpp); anything else is white.
  std::string background_color = "#ffffff";
  // Where the page's links and new windows to http(s) addresses elsewhere go:
  // the user's browser (platform::open_in_browser). Called on the UI thread
  // with the address as one text; it must return at once. Null: those
  // addresses are refused like every other way off the page.
  std::function<void(const std::string& uri)> open_external;
  // The file (UTF-8 path) that keeps the window's place between runs
  // (window_place.hpp): read before the window first shows, written when it
  // closes. Empty: the window opens at its size where the system puts it, and
  // nothing is kept.
  std::string place_file;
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
// Raised by evaluate_js when the document the script was meant for is no
// longer the window's top document (reloaded, left, or its web process died).
// The script has not run and never will.
class DocumentGone : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Window {
 public:
  virtual ~Window() = default;
  // Subscriptions add a handler; earlier ones stay.
  // After every finished load of a document of the window's own page, once
  // that document holds its call key (so never for a page of another origin
  // or the note shown after a crash). current_document() names the document
  // inside the handler.
  virtual void on_loaded(std::function<void()> handler) = 0;
  virtual void on_closed(std::function<void()> handler) = 0;
  // Callable from any thread: runs the script on the UI thread and blocks until it
  // ran. WindowClosed when the window is gone, ScriptError when the script failed.
  // The script runs in whatever top document the window shows.
  void evaluate_js(const std::string& script) { evaluate_js(script, ANY_DOCUMENT); }
  // The same, but the script runs only in the top document `document`: when
  // another one is current by the time it would run (a reload, a navigation,
  // a dead web process), DocumentGone, and the script runs nowhere. A caller
  // waiting when the web process dies is released at once with DocumentGone.
  virtual void evaluate_js(const std::string& script, DocumentId document) = 0;
  // Runs `work` on the UI thread and waits for it; its exception passes back.
  virtual void run_on_ui_thread(const std::function<void()>& work) = 0;
  // The native window (GtkWindow*, HWND, ...), for UI-thread work only.
  virtual void* native_handle() = 0;
  // What the window has counted so far; any thread.
  virtual WindowCounters counters() const = 0;
};

class Toolkit {
 public:
  virtual ~Toolkit() = default;
  virtual std::shared_ptr<Window> create_window(WindowSettings settings) = 0;
  // Runs the GUI loop on the calling thread until every window has closed. When
  // it returns, the closed handlers have run and no page call is running.
  // While it runs, the end of the session closes every window as the user
  // would: SIGTERM, SIGINT and SIGHUP on POSIX systems; on Windows the log-off
  // or shutdown (WM_QUERYENDSESSION, WM_ENDSESSION) and, with a console, its
  // close, log-off, Ctrl+C and Ctrl+Break events.
  virtual void start(const StartSettings& settings) = 0;
};

// The platform's web-view backend; throws when none is available.
std::unique_ptr<Toolkit> load_toolkit();

}  // namespace paneshell::toolkit
