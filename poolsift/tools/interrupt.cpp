// What Ctrl+C does once it has arrived; the platform files bring it here.
#include "interrupt.hpp"

#include <atomic>
#include <mutex>
#include <poolsift/transport.hpp>
#include <utility>

#include "interrupt_state.hpp"

namespace poolsift_scan {

// The action runs first, so whoever sees the flag or wakes up knows it is done
// (the command's action says "interrupted" before the command ends).
void Interrupt::State::raise() {
  {
    std::lock_guard lock(mutex_);
    if (action_) std::exchange(action_, nullptr)();
    requested_.store(true);
  }
  wake_.set();
}

void Interrupt::State::set_action(std::function<void()> action) {
  std::unique_lock lock(mutex_);
  if (requested_.load()) {
    lock.unlock();
    if (action) action();
    return;
  }
  action_ = std::move(action);
}

Interrupt::Handler::Handler(std::shared_ptr<State> state) : state_(std::move(state)) {}
Interrupt::Handler::~Handler() { state_->set_action(nullptr); }

Interrupt::Handler Interrupt::on_interrupt(std::function<void()> action) {
  state_->set_action(std::move(action));
  return Handler(state_);
}

bool Interrupt::requested() const { return state_->requested(); }

bool Interrupt::wait_for(double seconds) const { return state_->wait_for(seconds); }

}  // namespace poolsift_scan
