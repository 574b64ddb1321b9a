// The cancellation flag, and the default interruptible sleep of a clock.
#include <chrono>
#include <mutex>

#include "poolsift/transport.hpp"

namespace poolsift {

void CancelFlag::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  raised_.notify_all();
}

void CancelFlag::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool CancelFlag::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool CancelFlag::wait_for(double seconds) const {
  std::unique_lock lock(mutex_);
  // NaN and non-positive pauses wait for nothing; an absurdly long one is capped
  // so the deadline arithmetic cannot overflow.
  if (!(seconds > 0)) return set_;
  constexpr double LONGEST = 1e9;
  const auto span = std::chrono::duration<double>(seconds < LONGEST ? seconds : LONGEST);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(span);
  return raised_.wait_until(lock, deadline, [this] { return set_; });
}

void Clock::interruptible_sleep(double seconds, const CancelFlag& cancel) {
  if (!cancel.is_set()) sleep(seconds);
}

}  // namespace poolsift
