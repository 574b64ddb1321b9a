#include <chrono>
#include <memory>
#include <thread>

#include "poolsift/transport.hpp"

namespace poolsift {
namespace {

class SystemClock final : public Clock {
 public:
  double monotonic() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  double now() override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void sleep(double seconds) override {
    // A negative or zero pause (no spacing due) returns at once; NaN compares false too.
    if (!(seconds > 0)) return;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  void interruptible_sleep(double seconds, const CancelFlag& cancel) override {
    cancel.wait_for(seconds);
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  // Stateless, so every Scanner can share one.
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace poolsift
