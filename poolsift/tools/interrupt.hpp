#pragma once
// Ctrl+C while the command runs (on Windows also Ctrl+Break): the first asks
// the work to stop, a second ends the process at once with INTERRUPTED_EXIT.
#include <functional>
#include <memory>

namespace poolsift_scan {

inline constexpr int INTERRUPTED_EXIT = 130;  // 128 + SIGINT, as shells report it

class Interrupt {
 public:
  // Installs the handler for the object's lifetime; at most one at a time.
  Interrupt();
  ~Interrupt();
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // Whether Ctrl+C came. Safe from any thread.
  bool requested() const;
  // Sleeps `seconds`, or less when Ctrl+C comes (at once if it came already);
  // true when it came.
  bool wait_for(double seconds) const;

  class State;
  // Runs `action` once when Ctrl+C comes, on a thread of the handler's own (at
  // once on the caller's if it came already), for as long as the Handler lives;
  // its destructor waits for an action under way.
  class Handler {
   public:
    Handler(std::shared_ptr<State> state);
    ~Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

   private:
    std::shared_ptr<State> state_;
  };
  [[nodiscard]] Handler on_interrupt(std::function<void()> action);

 private:
  std::shared_ptr<State> state_;
  struct Platform;  // the signal or console handler, per platform
  std::unique_ptr<Platform> platform_;
};

}  // namespace poolsift_scan
