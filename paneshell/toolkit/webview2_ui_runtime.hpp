#pragma once
// The WebView2 toolkit's job queue and threads: what the toolkit shares with
// its windows. Internal to the WebView2 backend.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "worker_pool.hpp"

namespace paneshell::toolkit::webview2 {

// What the toolkit shares with its windows. The UI thread is a COM STA thread
// of the toolkit's own that lives for one start().
class UiRuntime {
 public:
  paneshell::WorkerPool events{1};  // loaded and closed handlers, in order
  paneshell::WorkerPool calls{4};   // page calls of js_api operations

  bool on_ui_thread() const { return ui_thread_.load() == GetCurrentThreadId(); }

  // Queues `job` for the UI thread's loop; false when that loop is not running.
  bool post(std::function<void()> job);
  // UI thread: runs `job` on the UI thread's loop once `delay` has passed;
  // dropped when the loop ends first.
  void post_after(std::chrono::milliseconds delay, std::function<void()> job);
  void run_timer(UINT_PTR id);  // UI thread, on the timer's message

  // UI thread: the loop starts taking posted jobs, or stops and drops them.
  void open_dispatch(HWND dispatcher);
  void close_dispatch();
  void run_next_job();  // UI thread, one per posted message

  // UI thread: a failure that ends start(); the loop is told to end.
  void fail(std::exception_ptr failure);
  // After the UI thread has ended: the failure, which is then forgotten.
  std::exception_ptr take_failure() { return std::exchange(failure_, nullptr); }

  // UI thread: one window has been destroyed.
  std::function<void()> window_gone;
  // UI thread: the environment of `generation` is of no more use: its
  // browser process died, a web view could not be made of it, or a new one
  // could not be made. The toolkit makes a new one (after `delay`), as often
  // as it is asked; the windows bound their own tries.
  std::function<void(std::uint64_t generation, std::chrono::milliseconds delay)> browser_lost;

  std::atomic<DWORD> ui_thread_{0};

 private:
  std::mutex mutex_;
  HWND dispatcher_ = nullptr;
  std::deque<std::function<void()>> jobs_;
  std::exception_ptr failure_;  // UI thread, read after it ended
  // UI thread only.
  UINT_PTR next_timer_ = 0;
  std::map<UINT_PTR, std::function<void()>> timers_;
};

// The window message that wakes the UI thread for a posted job.
inline constexpr UINT WM_RUN_JOB = WM_APP + 1;

}  // namespace paneshell::toolkit::webview2
