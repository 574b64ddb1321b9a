/*
 * Holds one window's shared state behind a single mutex. A blocked caller registers through add()
 * and waits on a future; the UI thread later takes its promise out of the map and settles it,
 * unless web_process_died() or shut() has released it first. Promises are settled, and the
 * caller's work and the external opener run, after the mutex is released, so what they wake or run
 * can call back in here. Once closed_ is set it stays set.
 */
#include "toolkit/window_core.hpp"

#include <utility>

namespace paneshell::toolkit {

std::exception_ptr WindowCore::closed_error() {
  return std::make_exception_ptr(WindowClosed("the window is closed"));
}

std::exception_ptr WindowCore::gone_error() {
  return std::make_exception_ptr(
      DocumentGone("the document the script was meant for is no longer shown"));
}

void WindowCore::on_loaded(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  loaded_handlers_.push_back(std::move(handler));
}

void WindowCore::on_closed(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  closed_handlers_.push_back(std::move(handler));
}

bool WindowCore::is_open() const {
  std::lock_guard lock(mutex_);
  return !closed_;
}

// Each wrapper holds its own copy of the handler and of `document`, since it runs later without
// the lock. A handler registered after this call first runs for the next document.
WindowCore::Handlers WindowCore::document_ready(DocumentId document) {
  std::lock_guard lock(mutex_);
  if (closed_) return {};
  ++counters_.documents;
  recovery_.came_back();
  Handlers handlers;
  handlers.reserve(loaded_handlers_.size());
  for (const auto& handler : loaded_handlers_) {
    handlers.emplace_back([handler, document] {
      const DocumentScope scope(document);
      handler();
    });
  }
  return handlers;
}

// The closed check and the insertion sit under one lock, the same that shut() takes for its swap:
// a caller is either refused here or found and released there.
WindowCore::Waiting WindowCore::add(bool evaluation) {
  auto promise = std::make_shared<std::promise<void>>();
  auto done = promise->get_future();
  std::lock_guard lock(mutex_);
  if (closed_) throw WindowClosed("the window is closed");
  const std::uint64_t id = next_waiter_++;
  waiters_.emplace(id, Waiter{std::move(promise), evaluation});
  return {id, std::move(done)};
}

WindowCore::Waiting WindowCore::add_waiter() { return add(false); }

WindowCore::Waiting WindowCore::add_evaluation() { return add(true); }

// Taking the entry out of the map decides who settles a caller. When settle() and shut() race, one
// gets the promise and the other finds nothing, so it is not set twice, which would throw
// std::future_error.
std::shared_ptr<std::promise<void>> WindowCore::claim(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto found = waiters_.find(id);
  if (found == waiters_.end()) return nullptr;
  auto promise = std::move(found->second.promise);
  waiters_.erase(found);
  return promise;
}

void WindowCore::settle(std::uint64_t id, std::exception_ptr error) {
  auto waiter = claim(id);
  if (!waiter) return;
  if (error) {
    waiter->set_exception(std::move(error));
  } else {
    waiter->set_value();
  }
}

void WindowCore::settle_gone(std::uint64_t id) {
  auto waiter = claim(id);
  if (!waiter) return;
  {
    // Counted before the caller wakes, so that its next counters() already includes this script.
    std::lock_guard lock(mutex_);
    ++counters_.scripts_dropped;
  }
  waiter->set_exception(gone_error());
}

// Destroys the promise unset: a caller still on the future gets a broken promise, which
// take_outcome() turns into WindowClosed.
void WindowCore::forget(std::uint64_t id) { claim(id); }

void WindowCore::run_for(std::uint64_t id, const std::function<void()>& work) {
  auto waiter = claim(id);
  if (!waiter) return;
  // Once claimed, the caller is out of shut()'s reach, so a window found closed here has to be
  // reported here.
  if (!is_open()) {
    waiter->set_exception(closed_error());
    return;
  }
  try {
    work();
    waiter->set_value();
  } catch (...) {
    waiter->set_exception(std::current_exception());
  }
}

void WindowCore::run_here(const std::function<void()>& work) const {
  if (!is_open()) throw WindowClosed("the window is closed");
  work();
}

void WindowCore::take_outcome(std::future<void> done) {
  try {
    done.get();
  } catch (const std::future_error&) {
    throw WindowClosed("the window is closed");
  }
}

void WindowCore::set_own_page(OwnPage page,
                              std::function<void(const std::string& uri)> open_external) {
  std::lock_guard lock(mutex_);
  own_page_ = std::move(page);
  open_external_ = std::move(open_external);
}

bool WindowCore::is_own_page(std::string_view uri) const {
  std::lock_guard lock(mutex_);
  return own_page_.contains(uri);
}

bool WindowCore::permits(const NavigationRequest& request) {
  std::function<void(const std::string&)> open;
  {
    std::lock_guard lock(mutex_);
    switch (decide_navigation(own_page_, request)) {
      case NavigationVerdict::allow:
        return true;
      case NavigationVerdict::refuse:
        ++counters_.navigations_refused;
        return false;
      case NavigationVerdict::open_externally:
        if (!open_external_ || closed_) {
          ++counters_.navigations_refused;
          return false;
        }
        ++counters_.opened_externally;
        // Copied so that it can run after the lock is released; it is outside code and may call
        // this window again.
        open = open_external_;
        break;
    }
  }
  try {
    open(request.uri);
  } catch (...) {
    // No browser to hand the address to: the page stays, nothing opens.
  }
  return false;
}

WindowCore::Recovery WindowCore::web_process_died(Clock::time_point now) {
  std::map<std::uint64_t, Waiter> released;
  Recovery step;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return {};
    ++counters_.web_process_deaths;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->second.evaluation) {
        // `it++` moves on before the node is detached, which would invalidate `it`. Callers of
        // run_on_ui_thread stay registered.
        released.insert(waiters_.extract(it++));
      } else {
        ++it;
      }
    }
    counters_.scripts_dropped += released.size();
    step = recovery_.died(now);
  }
  for (auto& [id, waiter] : released) waiter.promise->set_exception(gone_error());
  return step;
}

void WindowCore::reloading(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  ++counters_.reloads;
  recovery_.reloading(now);
}

void WindowCore::note_shown() {
  std::lock_guard lock(mutex_);
  ++counters_.notes_shown;
}

WindowCounters WindowCore::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

std::optional<WindowCore::Handlers> WindowCore::shut() {
  std::map<std::uint64_t, Waiter> waiters;
  Handlers handlers;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    closed_ = true;
    waiters.swap(waiters_);
    handlers = closed_handlers_;
  }
  for (auto& [id, waiter] : waiters) waiter.promise->set_exception(closed_error());
  return handlers;
}

}  // namespace paneshell::toolkit
