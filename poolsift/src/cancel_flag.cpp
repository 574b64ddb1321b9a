// The cancellation flag, its wakers, and the default interruptible sleep of a clock.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "poolsift/transport.hpp"

namespace poolsift {

void CancelFlag::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
    // Under the lock, so that a Waker being destroyed waits for its call to end.
    for (const Waker* waker : wakers_) waker->wake_();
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

CancelFlag::Waker::Waker(const CancelFlag& flag, std::function<void()> wake)
    : flag_(flag), wake_(std::move(wake)) {
  std::lock_guard lock(flag_.mutex_);
  flag_.wakers_.push_back(this);
  if (flag_.set_) wake_();
}

CancelFlag::Waker::~Waker() {
  std::lock_guard lock(flag_.mutex_);
  flag_.wakers_.erase(std::find(flag_.wakers_.begin(), flag_.wakers_.end(), this));
}

void Clock::interruptible_sleep(double seconds, const CancelFlag& cancel) {
  if (!cancel.is_set()) sleep(seconds);
}

}  // namespace poolsift
