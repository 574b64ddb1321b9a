/*
 * Passes work to the UI thread through a dispatcher window: post() queues a job and sends one
 * message, and run_next_job() answers each message with the oldest job. Delayed jobs sit in a
 * timer map that the mutex does not guard. Jobs run outside the lock, so they may post more.
 */
#include "toolkit/webview2_ui_runtime.hpp"

#include <algorithm>

namespace paneshell::toolkit::webview2 {

bool UiRuntime::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (!dispatcher_) return false;
  jobs_.push_back(std::move(job));
  if (!PostMessageW(dispatcher_, WM_RUN_JOB, 0, 0)) {
    // The lock is still held, so the last entry is this job and no other.
    jobs_.pop_back();
    return false;
  }
  return true;
}

void UiRuntime::post_after(std::chrono::milliseconds delay, std::function<void()> job) {
  HWND dispatcher;
  {
    std::lock_guard lock(mutex_);
    dispatcher = dispatcher_;
  }
  if (!dispatcher) return;
  const UINT_PTR id = ++next_timer_;
  // A zero delay becomes USER_TIMER_MINIMUM, 10 ms.
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(delay.count(), USER_TIMER_MINIMUM,
                                                             USER_TIMER_MAXIMUM);
  if (SetTimer(dispatcher, id, static_cast<UINT>(ms), nullptr)) timers_.emplace(id, std::move(job));
}

void UiRuntime::run_timer(UINT_PTR id) {
  HWND dispatcher;
  {
    std::lock_guard lock(mutex_);
    dispatcher = dispatcher_;
  }
  // Windows timers repeat until killed; this one must fire once.
  if (dispatcher) KillTimer(dispatcher, id);
  auto found = timers_.find(id);
  if (found == timers_.end()) return;
  std::function<void()> job = std::move(found->second);
  timers_.erase(found);
  try {
    job();
  } catch (...) {
    // As for posted jobs: nothing may unwind into the message loop.
  }
}

void UiRuntime::open_dispatch(HWND dispatcher) {
  std::lock_guard lock(mutex_);
  dispatcher_ = dispatcher;
}

void UiRuntime::close_dispatch() {
  std::deque<std::function<void()>> dropped;
  HWND dispatcher;
  {
    std::lock_guard lock(mutex_);
    dispatcher = std::exchange(dispatcher_, nullptr);
    // Swapped out so that the jobs' captures are destroyed after the lock is released.
    dropped.swap(jobs_);
  }
  for (const auto& [id, job] : timers_) {
    if (dispatcher) KillTimer(dispatcher, id);
  }
  timers_.clear();
}

void UiRuntime::run_next_job() {
  std::function<void()> job;
  {
    std::lock_guard lock(mutex_);
    // Messages can outlast jobs that close_dispatch() dropped.
    if (jobs_.empty()) return;
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  try {
    job();
  } catch (...) {
    // Jobs settle their own waiters; nothing may unwind into the message loop.
  }
}

void UiRuntime::fail(std::exception_ptr failure) {
  // The first failure wins; later ones only repeat the quit.
  if (!failure_) failure_ = std::move(failure);
  PostQuitMessage(0);
}

}  // namespace paneshell::toolkit::webview2
