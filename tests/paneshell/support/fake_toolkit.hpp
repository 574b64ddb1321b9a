#pragma once
// A headless backend for unit tests, fuzzers and benchmarks: windows without a
// web view, built like the real backends on the toolkit's shared half
// (WindowCore, CallChannel). Each window has a UI thread of its own, which
// plays the engine: it "runs" a script by recording it in the document the
// page shows, hands each committed document of the own page its key as the
// document script would, and runs the channel's settlements against the
// page's pending calls. The test plays the page and the user: it loads the
// page, calls host operations through the channel, navigates, kills the web
// process and closes the window.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "toolkit/call_channel.hpp"
#include "toolkit/toolkit.hpp"
#include "toolkit/window_core.hpp"
#include "worker_pool.hpp"

namespace paneshell::toolkit {

// A page call whose promise was rejected; the message is the rejection's.
class PageCallRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FakeWindow final : public Window {
 public:
  explicit FakeWindow(WindowSettings settings);
  FakeWindow(const FakeWindow&) = delete;
  FakeWindow& operator=(const FakeWindow&) = delete;
  // Stops the UI thread and the window's toolkit threads. The last reference
  // must not be dropped on one of them.
  ~FakeWindow() override;

  void on_loaded(std::function<void()> handler) override;
  void on_closed(std::function<void()> handler) override;
  using Window::evaluate_js;
  // Records the script on the UI thread in the document shown; a script for
  // another document is not run (DocumentGone). WindowClosed once the window
  // is closed, also for a caller still waiting for the UI thread; ScriptError
  // when the script hook says the script failed. Called on the UI thread it
  // runs in place.
  void evaluate_js(const std::string& script, DocumentId document) override;
  void run_on_ui_thread(const std::function<void()>& work) override;
  // An opaque non-null token; there is no native window.
  void* native_handle() override;
  WindowCounters counters() const override { return core_.counters(); }

  // ---- what the test drives ----
  const WindowSettings& settings() const noexcept { return settings_; }
  // The page's own address ("fake://page/" and the page's file name).
  std::string page_address() const;

  // The page loads (again): a new document of the own page commits, takes
  // its key and finishes loading, and the loaded handlers run for it on the
  // window's event thread, in subscription order. Waits for them; the first
  // handler exception passes back. Returns the new document.
  DocumentId fire_loaded();
  // The page asks to go to `request` (a link, a script, a new window, a
  // download). The navigation rules decide; what they allow for the top
  // document loads there (a document of another page gets no key). Returns
  // whether it was allowed.
  bool navigate(NavigationRequest request);
  // The page's web process dies, as under SIGKILL: callers waiting in
  // evaluate_js are released, and the window recovers as the shared half says
  // (the page loads again at once, or after the note page). Returns at once.
  void kill_web_process();
  // Waits until `count` documents have loaded in all; false on time-out.
  bool wait_for_documents(std::size_t count, std::chrono::milliseconds timeout) const;
  // The document shown now; 0 when it is not one of the own page.
  DocumentId document() const;
  // The address of the document shown now.
  std::string address() const;

  // Closes the window (a second call does nothing): evaluations that have not
  // started, and all later ones, throw WindowClosed; then the closed handlers
  // run on the event thread and the toolkit's loop may end. The first handler
  // exception passes back once all that is done (from an event handler
  // itself, the closed handlers run after it, unawaited).
  void close();
  bool closed() const;

  // The page (the document shown) calls the js_api operation `name` through
  // the channel, as page script does: the operation runs on a toolkit thread
  // with the document as current_document(). The result comes back, or
  // PageCallRejected with the rejection's message (an operation that threw,
  // no such operation); DocumentGone when the document went before the call
  // settled or the page has no document of its own.
  json call(const std::string& name, json args = json::array());
  std::future<json> call_async(const std::string& name, json args = json::array());
  // A document that is not the page, or one without the key, posts `message`.
  void post_message(std::string message);

  // Runs on the UI thread for every script before it is recorded. An exception
  // fails the evaluation: ScriptError and WindowClosed pass as they are, any other
  // becomes a ScriptError with its message. A failed script is not recorded.
  using ScriptHook = std::function<void(const std::string& script)>;
  void set_script_hook(ScriptHook hook);
  // Scripts containing `part` never complete (until the web process dies or
  // the window closes); they are not recorded.
  void hold_scripts(std::string part);

  // A script that ran, and the document it ran in (0: none of the own page).
  struct Ran {
    DocumentId document;
    std::string script;
  };
  // The scripts evaluated so far (as the callers gave them), in the order the
  // UI thread ran them.
  std::vector<std::string> scripts() const;
  std::vector<Ran> ran() const;
  // Waits until at least `count` scripts have been recorded; false on time-out.
  bool wait_for_scripts(std::size_t count, std::chrono::milliseconds timeout) const;
  bool on_ui_thread() const noexcept;

 private:
  friend class FakeToolkit;
  struct Job;
  struct Page {
    DocumentId document = 0;
    std::string key;
    std::string token;
    std::string address;
    std::map<std::string, std::shared_ptr<std::promise<json>>> pending;
  };
  void post(std::function<void()> job,
            std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point{});
  void ui_loop();
  // UI thread.
  void start_evaluation(std::uint64_t id, const std::string& script, DocumentId document);
  void load_own(const std::string& address);
  void show(Page page);
  void settle_page_calls();
  void web_process_gone();
  void reload();
  void post_events(WindowCore::Handlers handlers, DocumentId document);

  const WindowSettings settings_;
  WindowCore core_;
  std::shared_ptr<CallChannel> channel_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> jobs_;
  std::uint64_t posted_ = 0;
  std::vector<Ran> ran_;
  std::vector<std::string> held_parts_;
  ScriptHook hook_;
  std::size_t documents_loaded_ = 0;
  std::string shown_address_;  // page_.address, for other threads
  std::map<DocumentId, std::shared_ptr<std::promise<void>>> loads_;  // fire_loaded waits
  std::function<void()> after_close_;  // set by FakeToolkit before the window is handed out
  bool stopping_ = false;

  // UI thread only.
  Page page_;
  std::uint64_t next_call_ = 0;
  // Every page call's promise once it is settled, kept until the window goes:
  // a rejection is an exception object that the caller reads on its own
  // thread, and freeing it here while the caller's catch had just let go of it
  // is ordered only inside the uninstrumented C++ runtime, which a
  // ThreadSanitizer run reports as a race.
  std::vector<std::shared_ptr<std::promise<json>>> settled_;

  // Last: they start once everything above exists and stop first.
  WorkerPool calls_{4};
  WorkerPool events_{1};
  std::thread ui_;
};

class FakeToolkit final : public Toolkit {
 public:
  FakeToolkit();
  std::shared_ptr<Window> create_window(WindowSettings settings) override;
  // Records the settings, loads the page of every window created so far (as
  // the real backends do when their loop starts; see load_at_start), then
  // blocks until every
  // such window is closed (returns at once when there is none). Throws the
  // error given to fail_start instead, without blocking.
  void start(const StartSettings& settings) override;

  // ---- what the test drives ----
  std::vector<std::shared_ptr<FakeWindow>> windows() const;
  // The first window, waiting for create_window up to `timeout`; null on time-out.
  std::shared_ptr<FakeWindow> wait_for_window(std::chrono::milliseconds timeout) const;
  // True once start() is blocking in its loop; false on time-out.
  bool wait_until_running(std::chrono::milliseconds timeout) const;
  // The settings of the last start() call, none before the first.
  std::optional<StartSettings> start_settings() const;
  // From now on start() throws `error` (null: starts normally again).
  void fail_start(std::exception_ptr error);
  // Runs `work` on a thread of its own each time start() begins its loop, the
  // way a user acts while the loop runs. start() returns only after `work` has
  // ended; should it throw, every window is closed and start() throws that.
  void set_on_running(std::function<void()> work);
  // false: from now on start() leaves the pages unloaded, as for a page that
  // is slow to load; the test loads them with fire_loaded.
  void load_at_start(bool load);
  void close_all();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace paneshell::toolkit
