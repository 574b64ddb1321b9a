#pragma once
// The platform-neutral half of InstanceLock: what every platform's lock holds,
// how a start waits for the lock or an answer, what the holder does with a
// request to come forward, and the text of AlreadyRunning.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "platform/platform.hpp"

namespace paneshell::platform {

// Runs on the lock's listening thread, one request at a time.
class ComeForwardRequests {
 public:
  // From now on each request runs `handler`; a request that came before runs
  // it once, here.
  void set_handler(std::function<void()> handler);
  // Runs the handler, or notes the request while there is none. Returns once
  // the request has been acted on; the handler's failures are dropped.
  void answer();

 private:
  std::mutex mutex_;
  std::function<void()> handler_;
  bool waiting_ = false;
};

// What a held lock has on every platform. Each platform derives its own state
// from it, whose destructor stops the listening thread before `requests` goes.
struct InstanceLock::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  virtual ~State() = default;

  ComeForwardRequests requests;
};

// Until `try_take` takes the lock, asks its holder with `ask(deadline)`, which
// is true once the holder has answered. True when the lock was taken, false
// when the holder answered; AlreadyRunning when neither within `patience`.
// Either may throw, which passes on.
bool take_or_ask(const std::function<bool()>& try_take,
                 const std::function<bool(std::chrono::steady_clock::time_point)>& ask,
                 const std::filesystem::path& data, std::chrono::milliseconds patience);

// "the program is already running with the data folder DATA and could not be
// reached within N s".
std::string already_running_message(const std::filesystem::path& data,
                                    std::chrono::milliseconds patience);

}  // namespace paneshell::platform
