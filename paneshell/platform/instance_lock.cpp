/*
 * Settles whether a start takes the lock or leaves the work to its holder: take_or_ask alternates
 * between the two callbacks until one succeeds or time runs out. In the holder, answer and
 * set_handler share a mutex over the handler and the waiting flag. The flag is a bool, so several
 * early requests lead to one run.
 */
#include "platform/instance_lock.hpp"

#include <thread>
#include <utility>

namespace paneshell::platform {

namespace {
void run(const std::function<void()>& handler) {
  try {
    handler();
  } catch (...) {
    // The window may be gone or going; the request has nothing to report to.
  }
}
}  // namespace

void ComeForwardRequests::set_handler(std::function<void()> handler) {
  bool waited = false;
  {
    std::lock_guard lock(mutex_);
    handler_ = handler;
    waited = std::exchange(waiting_, false);
  }
  // Runs after the mutex is released, so a slow handler does not block answer() and one that calls
  // back in cannot deadlock.
  if (waited && handler) run(handler);
}

void ComeForwardRequests::answer() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (!handler_) {
      waiting_ = true;
      return;
    }
    handler = handler_;
  }
  run(handler);
}

bool take_or_ask(const std::function<bool()>& try_take,
                 const std::function<bool(std::chrono::steady_clock::time_point)>& ask,
                 const std::filesystem::path& data, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (try_take()) return true;
    // Held: ask the holder. Should it have just ended, the lock is free next time.
    if (ask(deadline)) return false;
    // Tested only after a try and an ask, so zero patience still gets one of each.
    if (std::chrono::steady_clock::now() >= deadline) {
      throw AlreadyRunning(already_running_message(data, patience));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string already_running_message(const std::filesystem::path& data,
                                    std::chrono::milliseconds patience) {
  const std::u8string folder = data.u8string();
  const long long ms = patience.count();
  // 2000 ms gives "2 s", 1500 ms gives "1500 ms".
  const std::string limit =
      ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "the program is already running with the data folder " +
         std::string(folder.begin(), folder.end()) + " and could not be reached within " + limit;
}

// Defined where State is complete, as unique_ptr needs to delete it.
InstanceLock::InstanceLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

void InstanceLock::on_come_forward(std::function<void()> come_forward) {
  // A moved-from lock has no state and ignores the call.
  if (state_) state_->requests.set_handler(std::move(come_forward));
}

}  // namespace paneshell::platform
