#pragma once
// What every web-view window keeps whatever its platform: the loaded and
// closed handlers, whether it is still open, and the callers blocked in
// evaluate_js or run_on_ui_thread until the UI thread answers them. Each
// backend's window holds one; the UI thread, the loop and the web view stay
// the backend's own. Every member may be called from any thread.
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace paneshell::toolkit {

class WindowCore {
 public:
  using Handlers = std::vector<std::function<void()>>;

  // A caller waiting for the UI thread: `id` names it to the UI thread,
  // `done` is what the caller waits on.
  struct Waiting {
    std::uint64_t id;
    std::future<void> done;
  };

  void on_loaded(std::function<void()> handler);
  void on_closed(std::function<void()> handler);
  bool is_open() const;
  // The loaded handlers to run for a finished load: none once closed.
  Handlers loaded_handlers() const;

  // Registers a waiting caller; WindowClosed when the window is closed.
  Waiting add_waiter();
  // Settles the caller `id`, with `error` or (null) success; nothing when it
  // has been settled or released already.
  void settle(std::uint64_t id, std::exception_ptr error);
  // The caller `id` no longer waits; its outcome is dropped.
  void forget(std::uint64_t id);
  // UI thread: runs `work` for the caller `id` and settles it with the
  // outcome. The caller is claimed before the work runs: work that closes the
  // window still reports its own outcome rather than WindowClosed. Nothing
  // runs for a caller already released.
  void run_for(std::uint64_t id, const std::function<void()>& work);
  // UI thread: runs `work` in place; WindowClosed when the window is closed.
  void run_here(const std::function<void()>& work) const;
  // The outcome that `done` carries; WindowClosed for a caller dropped unsettled.
  static void take_outcome(std::future<void> done);

  // The window is gone: every waiting caller is released with WindowClosed.
  // The first call gives the closed handlers, for the backend to queue; later
  // calls give none and do nothing.
  std::optional<Handlers> shut();

  static std::exception_ptr closed_error();

 private:
  using Waiter = std::shared_ptr<std::promise<void>>;
  Waiter claim(std::uint64_t id);

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::uint64_t next_waiter_ = 0;
  std::map<std::uint64_t, Waiter> waiters_;
  Handlers loaded_handlers_;
  Handlers closed_handlers_;
};

}  // namespace paneshell::toolkit
