#include "toolkit/webview2_ui_runtime.hpp"

namespace paneshell::toolkit::webview2 {

bool UiRuntime::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (!dispatcher_) return false;
  jobs_.push_back(std::move(job));
  if (!PostMessageW(dispatcher_, WM_RUN_JOB, 0, 0)) {
    jobs_.pop_back();
    return false;
  }
  return true;
}

void UiRuntime::open_dispatch(HWND dispatcher) {
  std::lock_guard lock(mutex_);
  dispatcher_ = dispatcher;
}

void UiRuntime::close_dispatch() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dispatcher_ = nullptr;
    dropped.swap(jobs_);
  }
}

void UiRuntime::run_next_job() {
  std::function<void()> job;
  {
    std::lock_guard lock(mutex_);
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
  if (!failure_) failure_ = std::move(failure);
  PostQuitMessage(0);
}

}  // namespace paneshell::toolkit::webview2
