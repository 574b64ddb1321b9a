/*
 * Plays a toolkit window in memory, with its page, web process and event loop, around a WindowCore
 * and a CallChannel. Each window has a UI thread that runs timed jobs and is the one place where
 * page_ is used, while loaded and closed handlers run through events_. A page call enters the
 * channel as a message carrying the document's key, and its answer returns as a script that is
 * parsed to settle the caller's promise. mutex_ guards what other threads read or post. The
 * toolkit's start() loads the windows' pages and then blocks until the count of open windows
 * reaches zero.
 */
#include "fake_toolkit.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "channel_script_reader.hpp"

namespace paneshell::toolkit {

namespace {

constexpr const char* PAGE_ORIGIN = "fake://page/";
constexpr const char* NOTE_ADDRESS = "about:blank";

// Set on the window's event thread while it runs handlers: close() from there
// cannot wait for the closed handlers, which run after it.
thread_local bool on_event_thread = false;

// Runs every handler even when one throws; the first exception comes back.
std::exception_ptr run_all(const WindowCore::Handlers& handlers) {
  std::exception_ptr first;
  // The former value is put back afterwards instead of false, so a nested run leaves the outer one
  // still marked.
  const bool was = std::exchange(on_event_thread, true);
  for (const auto& handler : handlers) {
    try {
      handler();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  on_event_thread = was;
  return first;
}

}  // namespace

FakeWindow::FakeWindow(WindowSettings settings)
    : settings_(std::move(settings)), ui_([this] { ui_loop(); }) {
  CallChannel::Host host;
  host.run_task = [this](std::function<void()> task) { calls_.post(std::move(task)); };
  // Settling touches page_, so the work hops from the channel's thread to the UI thread.
  host.settlements_ready = [this] { post([this] { settle_page_calls(); }); };
  host.document_ready = [this](DocumentId document) {
    post_events(core_.document_ready(document), document);
  };
  channel_ = CallChannel::create(settings_.js_api, std::move(host));
  core_.set_own_page(OwnPage::served(PAGE_ORIGIN), settings_.open_external);
}

FakeWindow::~FakeWindow() {
  // Callers still waiting (a handler on the event thread, say) are let go
  // before the threads that would have answered them stop.
  core_.shut();
  channel_->close();
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that the loop cannot miss it between its check and its wait. Jobs
    // still queued are dropped, and the promises that only they hold break, which fire_loaded()
    // and call() turn into WindowClosed.
    stopping_ = true;
  }
  changed_.notify_all();
  ui_.join();
}

std::string FakeWindow::page_address() const {
  const std::string page = settings_.page.empty() ? "index.html" : settings_.page;
  return PAGE_ORIGIN + page.substr(page.find_last_of("/\\") + 1);
}

void FakeWindow::post(std::function<void()> job, std::chrono::steady_clock::time_point at) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.emplace(at, std::move(job));
  }
  changed_.notify_all();
}

void FakeWindow::ui_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (jobs_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto first = jobs_.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      // A newly posted job also ends this wait, and the loop then looks again, since that job may
      // be due sooner.
      changed_.wait_until(lock, first->first);
      continue;
    }
    auto job = std::move(first->second);
    jobs_.erase(first);
    // Jobs run without the mutex because they take it themselves, for instance to post further
    // jobs.
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Jobs settle their own callers; nothing escapes the loop.
    }
    // Destroys what the job captured while the mutex is still free, as those destructors run here.
    job = nullptr;
    lock.lock();
  }
}

bool FakeWindow::on_ui_thread() const noexcept {
  return std::this_thread::get_id() == ui_.get_id();
}

void FakeWindow::on_loaded(std::function<void()> handler) { core_.on_loaded(std::move(handler)); }

void FakeWindow::on_closed(std::function<void()> handler) { core_.on_closed(std::move(handler)); }

void* FakeWindow::native_handle() { return this; }

// ---- Evaluation ----

void FakeWindow::evaluate_js(const std::string& script, DocumentId document) {
  auto [id, done] = core_.add_evaluation();
  // On the UI thread the script runs in place: posting it and then waiting would block the loop
  // that has to run it.
  if (on_ui_thread()) {
    start_evaluation(id, script, document);
    // A held script cannot be waited for on the thread that would finish it.
    if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      core_.forget(id);
      return;
    }
  } else {
    post([this, id = id, script, document] { start_evaluation(id, script, document); });
  }
  WindowCore::take_outcome(std::move(done));
}

void FakeWindow::start_evaluation(std::uint64_t id, const std::string& script,
                                  DocumentId document) {
  // The channel refuses a document that is gone; the page's own check (the
  // token in the scoped script) refuses whatever slips past.
  const std::optional<std::string> scoped = channel_->scoped_script(document, script);
  // A script for a given document needs that document's token to be the one page_ holds now;
  // ANY_DOCUMENT skips this comparison.
  if (!scoped || (document != ANY_DOCUMENT &&
                  (page_.token.empty() || channel_script::scope_of(*scoped) != page_.token))) {
    core_.settle_gone(id);
    return;
  }
  ScriptHook hook;
  {
    std::lock_guard lock(mutex_);
    for (const auto& part : held_parts_) {
      // Returning without settling leaves the evaluation open; neither the hook nor the record
      // below sees the script.
      if (script.find(part) != std::string::npos) return;  // released with the page or the window
    }
    // Copied so that the hook runs without the mutex and may itself call scripts() or
    // set_script_hook().
    hook = hook_;
  }
  // ScriptError and WindowClosed pass through unchanged, and anything else becomes a ScriptError:
  // a std::runtime_error("no") arrives as ScriptError("no"). A hook that throws also keeps the
  // script out of ran_.
  core_.run_for(id, [&] {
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
    {
      std::lock_guard lock(mutex_);
      // Records the caller's text without its scoping condition, and the document really showing,
      // even for a script sent to ANY_DOCUMENT.
      ran_.push_back(Ran{page_.document, script});
    }
    changed_.notify_all();
  });
}

void FakeWindow::run_on_ui_thread(const std::function<void()>& work) {
  if (on_ui_thread()) {
    core_.run_here(work);
    return;
  }
  auto [id, done] = core_.add_waiter();
  post([this, id = id, work] { core_.run_for(id, work); });
  WindowCore::take_outcome(std::move(done));
}

void FakeWindow::set_script_hook(ScriptHook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void FakeWindow::hold_scripts(std::string part) {
  std::lock_guard lock(mutex_);
  held_parts_.push_back(std::move(part));
}

std::vector<std::string> FakeWindow::scripts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  texts.reserve(ran_.size());
  for (const auto& r : ran_) texts.push_back(r.script);
  return texts;
}

std::vector<FakeWindow::Ran> FakeWindow::ran() const {
  std::lock_guard lock(mutex_);
  return ran_;
}

bool FakeWindow::wait_for_scripts(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts all scripts recorded so far, not those still to come, so it returns at once when
  // `count` is already reached.
  return changed_.wait_for(lock, timeout, [&] { return ran_.size() >= count; });
}

// ---- The page ----

void FakeWindow::show(Page page) {
  // A document's promises go with it.
  for (auto& [id, pending] : page_.pending) {
    pending->set_exception(std::make_exception_ptr(DocumentGone("the page's document is gone")));
    settled_.push_back(std::move(pending));
  }
  page_ = std::move(page);
  // Only the address is copied under the mutex, because address() reads it from other threads
  // while page_ stays with the UI thread.
  std::lock_guard lock(mutex_);
  shown_address_ = page_.address;
}

void FakeWindow::load_own(const std::string& address) {
  if (!core_.is_open()) return;
  // As the engine commits, the document script runs and takes the key the
  // host hands over, then says it has it; then the load finishes.
  channel_->document_committed(core_.is_own_page(address));
  Page page;
  page.address = address;
  page.document = channel_->document();
  // Without a handover the key and token stay empty; call_async() then rejects calls with
  // DocumentGone and settle_page_calls() ignores batches.
  if (const auto handed = channel_->handover()) {
    page.key = handed->key;
    page.token = handed->token;
  }
  show(std::move(page));
  // Sent after show(), so that page_ already carries the new key and token when the channel
  // reacts.
  if (!page_.key.empty()) channel_->receive(page_.key);
  channel_->document_finished();
}

void FakeWindow::post_events(WindowCore::Handlers handlers, DocumentId document) {
  events_.post([this, handlers = std::move(handlers), document] {
    const std::exception_ptr failure = run_all(handlers);
    std::shared_ptr<std::promise<void>> done;
    {
      std::lock_guard lock(mutex_);
      ++documents_loaded_;
      // Either this job or fire_loaded() may get here first, and whichever does creates the
      // promise both share. A promise takes one outcome, so this must run once for a document.
      auto& slot = loads_[document];
      if (!slot) slot = std::make_shared<std::promise<void>>();
      done = slot;
    }
    changed_.notify_all();
    if (failure) {
      done->set_exception(failure);
    } else {
      done->set_value();
    }
  });
}

DocumentId FakeWindow::fire_loaded() {
  // Waits in two steps: first for the UI thread to commit the document and give its id, then for
  // that document's loaded handlers to finish.
  auto committed = std::make_shared<std::promise<DocumentId>>();
  auto document_future = committed->get_future();
  post([this, committed] {
    if (!core_.is_open()) {
      committed->set_exception(WindowCore::closed_error());
      return;
    }
    load_own(page_address());
    committed->set_value(page_.document);
  });
  DocumentId document = 0;
  try {
    document = document_future.get();
  } catch (const std::future_error&) {
    throw WindowClosed("the window is closed");
  }
  std::shared_ptr<std::promise<void>> slot;
  {
    std::lock_guard lock(mutex_);
    auto& entry = loads_[document];
    if (!entry) entry = std::make_shared<std::promise<void>>();
    slot = entry;
  }
  auto handled = slot->get_future();
  // A window closed meanwhile runs no loaded handlers for it.
  while (handled.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (closed()) throw WindowClosed("the window is closed");
  }
  // Rethrows the first exception of the loaded handlers to the caller.
  handled.get();
  return document;
}

bool FakeWindow::wait_for_documents(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // A document counts once its loaded handlers have run, even if one of them threw.
  return changed_.wait_for(lock, timeout, [&] { return documents_loaded_ >= count; });
}

DocumentId FakeWindow::document() const { return channel_->document(); }

std::string FakeWindow::address() const {
  std::lock_guard lock(mutex_);
  return shown_address_;
}

bool FakeWindow::navigate(NavigationRequest request) {
  std::promise<bool> decided;
  auto answer = decided.get_future();
  run_on_ui_thread([&] {
    const bool allowed = core_.permits(request);
    decided.set_value(allowed);
    // The answer is already set here, so a refused request, one of another kind or one for a frame
    // gets its verdict and leaves the page as it is.
    if (!allowed || request.kind != NavigationRequest::Kind::navigation ||
        request.target == NavigationRequest::Target::frame)
      return;
    if (core_.is_own_page(request.uri)) {
      load_own(request.uri);
    } else {
      channel_->document_committed(false);
      // A foreign page gets document 0 and no key or token, so calls made while it shows are
      // rejected.
      show(Page{0, {}, {}, request.uri, {}});
      channel_->document_finished();
    }
  });
  return answer.get();
}

void FakeWindow::kill_web_process() {
  // Returns without waiting; the loss and any recovery happen later on the UI thread.
  post([this] { web_process_gone(); });
}

void FakeWindow::web_process_gone() {
  if (!core_.is_open()) return;
  const std::string last = page_.document ? page_.address : std::string();
  // The channel learns of the loss and the old page's pending calls fail before the core picks a
  // recovery, so a reload starts from an empty page.
  channel_->document_lost();
  show(Page{});
  const WindowCore::Recovery step = core_.web_process_died();
  switch (step.action) {
    case WindowCore::Recovery::Action::reload:
      reload();
      break;
    case WindowCore::Recovery::Action::show_note:
      core_.note_shown();
      channel_->document_committed(false);
      show(Page{0, {}, {}, NOTE_ADDRESS, {}});
      // The reload is queued for a later time instead of slept through, which keeps the UI thread
      // free for other jobs meanwhile.
      post([this] { reload(); }, std::chrono::steady_clock::now() + step.wait);
      break;
    case WindowCore::Recovery::Action::none:
      break;
  }
}

void FakeWindow::reload() {
  // Checked again because the window may have closed during a delayed reload's wait. What loads is
  // the window's configured page, whatever address showed before.
  if (!core_.is_open()) return;
  core_.reloading();
  load_own(page_address());
}

// ---- Page calls ----

std::future<json> FakeWindow::call_async(const std::string& name, json args) {
  // Shared because the job and page_.pending both hold it, and because std::function needs a
  // copyable callable, which a captured std::promise would prevent.
  auto promise = std::make_shared<std::promise<json>>();
  auto result = promise->get_future();
  const bool open = core_.is_open();
  if (!open) {
    promise->set_exception(WindowCore::closed_error());
    return result;
  }
  post([this, promise, name, args = std::move(args)]() mutable {
    // The window can close between the check above and this job.
    if (!core_.is_open()) {
      promise->set_exception(WindowCore::closed_error());
      settled_.push_back(promise);
      return;
    }
    if (page_.key.empty()) {
      promise->set_exception(
          std::make_exception_ptr(DocumentGone("the page shows no document of its own")));
      settled_.push_back(promise);
      return;
    }
    const std::string id = "fake:" + std::to_string(++next_call_);
    page_.pending.emplace(id, promise);
    // The message is key, id and JSON separated by spaces, such as `<key> fake:7
    // {"args":[1],"name":"save"}`. The id is put into pending first, so that the answer finds its
    // promise.
    channel_->receive(page_.key + " " + id + " " +
                      json{{"name", name}, {"args", std::move(args)}}.dump());
  });
  return result;
}

json FakeWindow::call(const std::string& name, json args) {
  // Must not be called on the UI thread, which would then wait for a job that only it can run.
  auto result = call_async(name, std::move(args));
  try {
    return result.get();
  } catch (const std::future_error&) {
    throw WindowClosed("the window is closed");
  }
}

void FakeWindow::post_message(std::string message) {
  run_on_ui_thread([&] { channel_->receive(message); });
}

void FakeWindow::settle_page_calls() {
  CallChannel::Batch batch = channel_->take_settlements();
  // The rest is taken in a new job instead of a loop, so other queued jobs get their turn in
  // between.
  if (batch.more) post([this] { settle_page_calls(); });
  // A batch scoped to an earlier document is dropped whole; show() has already failed that
  // document's calls.
  if (batch.script.empty() || page_.token.empty() ||
      channel_script::scope_of(batch.script) != page_.token)
    return;
  for (const auto& settled : channel_script::settlements(
           channel_script::scoped_body(batch.script).value_or(std::string()))) {
    const auto found = page_.pending.find(settled.id);
    if (found == page_.pending.end()) continue;
    auto promise = found->second;
    page_.pending.erase(found);
    if (settled.ok) {
      promise->set_value(settled.value);
    } else {
      // A string reason is used as it is, without JSON quotes; any other value is given as its
      // JSON text.
      promise->set_exception(std::make_exception_ptr(PageCallRejected(
          settled.value.is_string() ? settled.value.get<std::string>() : settled.value.dump())));
    }
    settled_.push_back(std::move(promise));
  }
}

// ---- Closing ----

void FakeWindow::close() {
  // The handlers come back to one caller only; a repeated close() returns here at once, without
  // waiting for them to finish.
  std::optional<WindowCore::Handlers> handlers = core_.shut();
  if (!handlers) return;
  channel_->close();
  // Showing an empty page on the UI thread fails the calls still pending.
  post([this] { show(Page{}); });
  std::function<void()> after;
  {
    std::lock_guard lock(mutex_);
    after = after_close_;
  }
  auto finish = [handlers = std::move(*handlers), after] {
    const std::exception_ptr failure = run_all(handlers);
    // Runs even after a handler threw, so that the toolkit's count of open windows still goes
    // down.
    if (after) after();
    if (failure) std::rethrow_exception(failure);
  };
  // The flag belongs to the thread, not to a window, so a handler that closes a different window
  // does not wait either. A failure in the closed handlers then does not reach this caller.
  if (on_event_thread) {
    events_.post(std::move(finish));
    return;
  }
  events_.submit(std::move(finish)).get();
}

bool FakeWindow::closed() const { return !core_.is_open(); }

// ---- The toolkit ----

struct FakeToolkit::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Closed windows stay in this list; `open` is the count that falls.
  std::vector<std::shared_ptr<FakeWindow>> windows;
  std::size_t open = 0;
  bool running = false;
  std::optional<StartSettings> settings;
  std::exception_ptr start_error;
  std::function<void()> on_running;
  bool load_at_start = true;
};

FakeToolkit::FakeToolkit() : state_(std::make_shared<State>()) {}

std::shared_ptr<Window> FakeToolkit::create_window(WindowSettings settings) {
  auto window = std::make_shared<FakeWindow>(std::move(settings));
  // Weak: the toolkit holds its windows, a window must not hold the toolkit.
  window->after_close_ = [weak = std::weak_ptr<State>(state_)] {
    if (const auto state = weak.lock()) {
      std::lock_guard lock(state->mutex);
      // Reached after the window's closed handlers, so start() cannot return before they have run.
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
  std::vector<std::shared_ptr<FakeWindow>> windows;
  {
    std::lock_guard lock(state_->mutex);
    // Stored before the error is thrown, so start_settings() also shows what a failing start was
    // given.
    state_->settings = settings;
    if (state_->start_error) std::rethrow_exception(state_->start_error);
    on_running = state_->on_running;
    // A copy, so that loading runs without the lock; a loaded handler may then create a window,
    // which this loop does not load.
    if (state_->load_at_start) windows = state_->windows;
  }
  // The page loads as the loop starts; what its loaded handlers throw stays
  // on the event thread, as with the real backends.
  for (const auto& window : windows) {
    if (window->closed()) continue;
    try {
      window->fire_loaded();
    } catch (...) {
    }
  }
  {
    std::lock_guard lock(state_->mutex);
    // Set after the loads, so wait_until_running() also means that the initial loaded handlers are
    // done.
    state_->running = true;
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
        // Without this the wait below would go on for windows that the failed work was meant to
        // close.
        close_all();
      }
    });
  }
  {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [this] { return state_->open == 0; });
    state_->running = false;
  }
  // The join comes before user_error is read, so the two threads need no lock for it. Work that
  // outlasts the windows keeps start() here until it ends.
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
  // The first window created, even if it has closed since.
  return state_->windows.front();
}

bool FakeToolkit::wait_until_running(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // running goes back to false as start() ends, so a wait that begins after that times out.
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

void FakeToolkit::load_at_start(bool load) {
  std::lock_guard lock(state_->mutex);
  state_->load_at_start = load;
}

void FakeToolkit::close_all() {
  // windows() returns a copy and releases the lock, which matters because each closing window
  // takes the same mutex to lower the count.
  for (const auto& window : windows()) {
    try {
      window->close();
    } catch (...) {
      // A failing closed handler does not keep the other windows open.
    }
  }
}

}  // namespace paneshell::toolkit
