#pragma once
// One scan cancelled from another thread once it waits where the caller wants
// it, timed from cancel() to the moment scan() gave up. Shared by the cancel
// tests of both transports and by the programs that measure that time.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "poolsift/cassette.hpp"
#include "poolsift/errors.hpp"
#include "poolsift/scanner.hpp"
#include "poolsift/transport.hpp"

namespace poolsift_test {

// Waits, ten seconds at most, until `done` holds.
inline bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::size_t line_count(const std::string& path) {
  std::ifstream in(path);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) lines += !line.empty();
  return lines;
}

// Counts what it is asked to send, then passes it on.
class CountingTransport final : public poolsift::Transport {
 public:
  explicit CountingTransport(
      std::function<poolsift::HttpReply(const poolsift::HttpRequest&, int)> send)
      : send_(std::move(send)) {}
  poolsift::HttpReply send(const poolsift::HttpRequest& request) override {
    return send_(request, ++sent);
  }
  std::atomic<int> sent{0};

 private:
  std::function<poolsift::HttpReply(const poolsift::HttpRequest&, int)> send_;
};

using Messages = std::vector<std::string>;

struct CancelRun {
  bool reached = false;                              // the scan got where it was to be cancelled
  std::string kind = "none";                         // what it ended with
  std::chrono::duration<double, std::milli> took{};  // from cancel() to the end of scan()
  int sent_at_cancel = 0;
  int sent_at_end = 0;
  std::size_t cassette_lines = 0;  // the header and the exchanges recorded
};

// A scan over `transport` with the system clock, recorded to `cassette`, that is
// cancelled 50 ms after `in_place` first holds for the messages so far.
inline CancelRun cancel_scan(const std::shared_ptr<CountingTransport>& transport,
                             const std::function<bool(const Messages&)>& in_place,
                             const std::string& cassette) {
  const auto clock = poolsift::system_clock();
  std::mutex mutex;
  Messages messages;
  poolsift::Scanner scanner(
      [&](const std::string& msg) {
        std::lock_guard lock(mutex);
        messages.push_back(msg);
      },
      poolsift::ScannerOptions{poolsift::recording_transport(transport, cassette, clock->now()),
                               clock});
  CancelRun run;
  std::chrono::steady_clock::time_point ended;
  auto scan = std::async(std::launch::async, [&] {
    try {
      scanner.scan();
    } catch (const poolsift::Error& e) {
      run.kind = e.kind();
    }
    ended = std::chrono::steady_clock::now();
  });
  run.reached = eventually([&] {
    std::lock_guard lock(mutex);
    return in_place(messages);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // well inside the wait
  run.sent_at_cancel = transport->sent;
  const auto cancelled = std::chrono::steady_clock::now();
  scanner.cancel();
  scan.get();
  run.took = ended - cancelled;
  run.sent_at_end = transport->sent;
  run.cassette_lines = line_count(cassette);
  return run;
}

}  // namespace poolsift_test
