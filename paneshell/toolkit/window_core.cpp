#include "toolkit/window_core.hpp"

#include <utility>

#include "toolkit/toolkit.hpp"

namespace paneshell::toolkit {

std::exception_ptr WindowCore::closed_error() {
  return std::make_exception_ptr(WindowClosed("the window is closed"));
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

WindowCore::Handlers WindowCore::loaded_handlers() const {
  std::lock_guard lock(mutex_);
  if (closed_) return {};
  return loaded_handlers_;
}

WindowCore::Waiting WindowCore::add_waiter() {
  auto waiter = std::make_shared<std::promise<void>>();
  auto done = waiter->get_future();
  std::lock_guard lock(mutex_);
  if (closed_) throw WindowClosed("the window is closed");
  const std::uint64_t id = next_waiter_++;
  waiters_.emplace(id, std::move(waiter));
  return {id, std::move(done)};
}

WindowCore::Waiter WindowCore::claim(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto found = waiters_.find(id);
  if (found == waiters_.end()) return nullptr;
  Waiter waiter = std::move(found->second);
  waiters_.erase(found);
  return waiter;
}

void WindowCore::settle(std::uint64_t id, std::exception_ptr error) {
  Waiter waiter = claim(id);
  if (!waiter) return;
  if (error) {
    waiter->set_exception(std::move(error));
  } else {
    waiter->set_value();
  }
}

void WindowCore::forget(std::uint64_t id) { claim(id); }

void WindowCore::run_for(std::uint64_t id, const std::function<void()>& work) {
  Waiter waiter = claim(id);
  if (!waiter) return;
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
  for (auto& [id, waiter] : waiters) waiter->set_exception(closed_error());
  return handlers;
}

}  // namespace paneshell::toolkit
