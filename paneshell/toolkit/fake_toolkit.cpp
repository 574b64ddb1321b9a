/*
 * Stands in for a GUI with plain threads, so a test can play page and user. Work for a window goes
 * through queue_ to ui_loop() on the window's own thread, and the caller sleeps on changed_ until
 * its item is done or the window closes. mutex_ guards this state, and handlers, hooks and queued
 * work run with it released so that they may call back into the window. FakeToolkit counts open
 * windows in a State shared with their close callbacks; start() blocks until close() has brought
 * that count to zero.
 */
#include "toolkit/fake_toolkit.hpp"

#include <stdexcept>
#include <utility>

namespace paneshell::toolkit {

namespace {

// Runs `work` on a fresh thread and waits; its exception passes back.
template <typename Work>
auto on_toolkit_thread(Work work) {
  return std::async(std::launch::async, std::move(work)).get();
}

// Runs every handler even when one throws; the first exception passes back.
void run_handlers(const std::vector<std::function<void()>>& handlers) {
  on_toolkit_thread([&handlers] {
    std::exception_ptr first;
    for (const auto& handler : handlers) {
      try {
        handler();
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
  });
}

}  // namespace

// One piece of work queued for the UI thread and the state its caller waits on.
struct FakeWindow::Item {
  std::function<void()> work;
  bool started = false;
  bool done = false;
  // Written without the lock while the item runs; the caller reads it only after seeing done,
  // which is set under the lock afterwards.
  std::exception_ptr error;
};

FakeWindow::FakeWindow(WindowSettings settings)
    : settings_(std::move(settings)), ui_([this] { ui_loop(); }) {}

FakeWindow::~FakeWindow() {
  {
    std::lock_guard lock(mutex_);
    // Does not discard queued work: ui_loop() returns only once the queue is empty, so join()
    // waits for what is left.
    stopping_ = true;
  }
  wake_ui_.notify_all();
  ui_.join();
}

void FakeWindow::on_loaded(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  loaded_handlers_.push_back(std::move(handler));
}

void FakeWindow::on_closed(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  closed_handlers_.push_back(std::move(handler));
}

void FakeWindow::evaluate_js(const std::string& script, DocumentId) {
  run_on_ui_thread([this, script] {
    ScriptHook hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) {
      try {
        hook(script);
      } catch (const ScriptError&) {
        throw;
      } catch (const WindowClosed&) {
        throw;
      } catch (const std::exception& error) {
        throw ScriptError(error.what());
      } catch (...) {
        throw ScriptError("script failed");
      }
    }
    std::lock_guard lock(mutex_);
    scripts_.push_back(script);
    changed_.notify_all();
  });
}

void FakeWindow::run_on_ui_thread(const std::function<void()>& work) {
  // Queuing from the UI thread would wait for a loop that is busy with this very call.
  if (on_ui_thread()) {
    if (closed()) throw WindowClosed("the window is closed");
    work();
    return;
  }
  // The item owns a copy of the work: a caller released by close() may return
  // while the UI thread still holds it.
  auto item = std::make_shared<Item>();
  item->work = work;
  std::unique_lock lock(mutex_);
  // Checked under the same lock that queues the item, so close() cannot clear the queue in between
  // and leave an item to run after it.
  if (closed_) throw WindowClosed("the window is closed");
  queue_.push_back(item);
  wake_ui_.notify_one();
  // Work that has started is waited for; work still queued is given up on close.
  changed_.wait(lock, [&] { return item->done || (closed_ && !item->started); });
  if (!item->done) throw WindowClosed("the window was closed before the script ran");
  if (item->error) std::rethrow_exception(item->error);
}

void* FakeWindow::native_handle() { return this; }

void FakeWindow::fire_loaded() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    handlers = loaded_handlers_;
  }
  run_handlers(handlers);
}

void FakeWindow::close() {
  std::vector<std::function<void()>> handlers;
  std::function<void()> after;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    // Callers still waiting hold their own pointers to these items; started stays false, which
    // with closed_ ends their wait. An item already taken by ui_loop() is not in the queue and
    // runs to its end.
    queue_.clear();
    handlers = closed_handlers_;
    after = after_close_;
  }
  // Comes before the closed handlers, so that a handler may wait for a thread that was blocked in
  // run_on_ui_thread().
  changed_.notify_all();
  std::exception_ptr error;
  try {
    run_handlers(handlers);
  } catch (...) {
    error = std::current_exception();
  }
  // Runs even when a handler threw: without it the toolkit's open count would stay up and start()
  // would not return. Coming after the handlers, it also keeps start() blocked until they have
  // ended.
  if (after) after();
  if (error) std::rethrow_exception(error);
}

bool FakeWindow::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

json FakeWindow::call(const std::string& name, json args) {
  return call_async(name, std::move(args)).get();
}

std::future<json> FakeWindow::call_async(const std::string& name, json args) {
  for (const auto& [op_name, operation] : settings_.js_api) {
    if (op_name == name) {
      // op refers into settings_, which is const, so it stays valid as long as the window does;
      // the call must end before the window is destroyed.
      return std::async(std::launch::async,
                        [&op = operation, args = std::move(args)] { return op(args); });
    }
  }
  throw std::out_of_range("no host operation named " + name);
}

void FakeWindow::set_script_hook(ScriptHook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<std::string> FakeWindow::scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

bool FakeWindow::wait_for_scripts(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return scripts_.size() >= count; });
}

bool FakeWindow::on_ui_thread() const noexcept {
  return std::this_thread::get_id() == ui_.get_id();
}

void FakeWindow::ui_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_ui_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    auto item = std::move(queue_.front());
    queue_.pop_front();
    // Set under the same lock that takes the item off the queue: from here on close() no longer
    // releases the caller, who waits for done.
    item->started = true;
    lock.unlock();
    try {
      item->work();
    } catch (...) {
      item->error = std::current_exception();
    }
    item->work = nullptr;
    lock.lock();
    item->done = true;
    changed_.notify_all();
  }
}

struct FakeToolkit::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::shared_ptr<FakeWindow>> windows;
  // Windows created and not yet closed, while the list above keeps the closed ones too. With two
  // windows it goes 2, 1, 0 as they close, and at 0 start() goes on.
  std::size_t open = 0;
  bool running = false;
  std::optional<StartSettings> settings;
  std::exception_ptr start_error;
  std::function<void()> on_running;
};

FakeToolkit::FakeToolkit() : state_(std::make_shared<State>()) {}

std::shared_ptr<Window> FakeToolkit::create_window(WindowSettings settings) {
  auto window = std::make_shared<FakeWindow>(std::move(settings));
  // Weak: the toolkit holds its windows, a window must not hold the toolkit.
  window->after_close_ = [weak = std::weak_ptr<State>(state_)] {
    if (const auto state = weak.lock()) {
      std::lock_guard lock(state->mutex);
      --state->open;
      state->changed.notify_all();
    }
  };
  std::lock_guard lock(state_->mutex);
  state_->windows.push_back(window);
  ++state_->open;
  state_->changed.notify_all();
  return window;
}

void FakeToolkit::start(const StartSettings& settings) {
  std::function<void()> on_running;
  {
    std::lock_guard lock(state_->mutex);
    state_->settings = settings;
    if (state_->start_error) std::rethrow_exception(state_->start_error);
    state_->running = true;
    on_running = state_->on_running;
  }
  state_->changed.notify_all();

  std::exception_ptr user_error;
  std::thread user;
  if (on_running) {
    user = std::thread([&] {
      try {
        on_running();
      } catch (...) {
        user_error = std::current_exception();
        // The failed work may have been what was to close the windows; without this the wait for
        // open == 0 below might not end.
        close_all();
      }
    });
  }
  {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [this] { return state_->open == 0; });
    state_->running = false;
  }
  // Joined before user_error is read, since the thread writes it, and before the locals it refers
  // to go away.
  if (user.joinable()) user.join();
  if (user_error) std::rethrow_exception(user_error);
}

std::vector<std::shared_ptr<FakeWindow>> FakeToolkit::windows() const {
  std::lock_guard lock(state_->mutex);
  return state_->windows;
}

std::shared_ptr<FakeWindow> FakeToolkit::wait_for_window(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, timeout, [this] { return !state_->windows.empty(); }))
    return nullptr;
  return state_->windows.front();
}

bool FakeToolkit::wait_until_running(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [this] { return state_->running; });
}

std::optional<StartSettings> FakeToolkit::start_settings() const {
  std::lock_guard lock(state_->mutex);
  return state_->settings;
}

void FakeToolkit::fail_start(std::exception_ptr error) {
  std::lock_guard lock(state_->mutex);
  state_->start_error = std::move(error);
}

void FakeToolkit::set_on_running(std::function<void()> work) {
  std::lock_guard lock(state_->mutex);
  state_->on_running = std::move(work);
}

void FakeToolkit::close_all() {
  // windows() hands out a copy, so the state mutex is free here; close() locks it again through
  // after_close_ and would deadlock otherwise.
  for (const auto& window : windows()) {
    try {
      window->close();
    } catch (...) {
      // A failing closed handler does not keep the other windows open.
    }
  }
}

}  // namespace paneshell::toolkit
