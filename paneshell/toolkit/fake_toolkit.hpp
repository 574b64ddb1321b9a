#pragma once
// A headless backend for unit tests: windows without a web view. Each window has
// a UI thread of its own that "runs" a script by recording it, so evaluations from
// other threads really cross threads and block. The test plays the page and the
// user: it fires page loads, calls host operations and closes windows.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "toolkit/toolkit.hpp"

namespace paneshell::toolkit {

class FakeWindow final : public Window {
 public:
  explicit FakeWindow(WindowSettings settings);
  FakeWindow(const FakeWindow&) = delete;
  FakeWindow& operator=(const FakeWindow&) = delete;
  // Stops the UI thread. The last reference must not be dropped on that thread.
  ~FakeWindow() override;

  void on_loaded(std::function<void()> handler) override;
  void on_closed(std::function<void()> handler) override;
  // Records the script on the UI thread. WindowClosed at once when the window is
  // closed, also for a caller still waiting for the UI thread; ScriptError when the
  // script hook says the script failed. Called on the UI thread it runs in place.
  using Window::evaluate_js;
  void evaluate_js(const std::string& script, DocumentId document) override;
  void run_on_ui_thread(const std::function<void()>& work) override;
  // An opaque non-null token; there is no native window.
  void* native_handle() override;
  WindowCounters counters() const override { return {}; }

  // ---- what the test drives ----
  const WindowSettings& settings() const noexcept { return settings_; }

  // Runs the loaded handlers on a toolkit thread, in subscription order, and
  // waits for them; the first handler exception passes back.
  void fire_loaded();
  // Closes the window (a second call does nothing): evaluations that have not
  // started, and all later ones, throw WindowClosed; then the closed handlers run
  // on a toolkit thread and the toolkit's loop may end. The first handler
  // exception passes back once all that is done.
  void close();
  bool closed() const;

  // Calls the js_api operation `name` the way page script does: on a toolkit
  // thread (never the UI thread), with the arguments as a JSON array. The result
  // or the operation's exception comes back; an unknown name throws
  // std::out_of_range. The future of call_async waits for the call when dropped.
  json call(const std::string& name, json args = json::array());
  std::future<json> call_async(const std::string& name, json args = json::array());

  // Runs on the UI thread for every script before it is recorded. An exception
  // fails the evaluation: ScriptError and WindowClosed pass as they are, any other
  // becomes a ScriptError with its message. A failed script is not recorded.
  using ScriptHook = std::function<void(const std::string& script)>;
  void set_script_hook(ScriptHook hook);

  // The scripts evaluated so far, in the order the UI thread ran them.
  std::vector<std::string> scripts() const;
  // Waits until at least `count` scripts have been recorded; false on time-out.
  bool wait_for_scripts(std::size_t count, std::chrono::milliseconds timeout) const;
  bool on_ui_thread() const noexcept;

 private:
  friend class FakeToolkit;
  struct Item;
  void ui_loop();

  const WindowSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable wake_ui_;
  mutable std::condition_variable changed_;
  std::deque<std::shared_ptr<Item>> queue_;
  std::vector<std::string> scripts_;
  ScriptHook hook_;
  std::vector<std::function<void()>> loaded_handlers_;
  std::vector<std::function<void()>> closed_handlers_;
  std::function<void()> after_close_;  // set by FakeToolkit before the window is handed out
  bool closed_ = false;
  bool stopping_ = false;
  std::thread ui_;  // last: starts once everything above exists
};

class FakeToolkit final : public Toolkit {
 public:
  FakeToolkit();
  std::shared_ptr<Window> create_window(WindowSettings settings) override;
  // Records the settings, then blocks until every window created so far is
  // closed (returns at once when there is none). Throws the error given to
  // fail_start instead, without blocking.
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
  void close_all();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace paneshell::toolkit
