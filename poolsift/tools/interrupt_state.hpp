#pragma once
// The platform-neutral half of Interrupt: the flag, the wake-up and the action.
#include <atomic>
#include <functional>
#include <mutex>
#include <poolsift/transport.hpp>

#include "interrupt.hpp"

namespace poolsift_scan {

class Interrupt::State {
 public:
  // Ctrl+C came: run the action (once), raise the flag, wake the sleepers.
  void raise();
  void set_action(std::function<void()> action);
  bool requested() const { return requested_.load(); }
  bool wait_for(double seconds) const { return wake_.wait_for(seconds); }

 private:
  std::atomic<bool> requested_{false};
  poolsift::CancelFlag wake_;
  std::mutex mutex_;  // held while the action runs, so a Handler going away waits for it
  std::function<void()> action_;
};

}  // namespace poolsift_scan
