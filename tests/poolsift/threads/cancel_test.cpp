// Cancelling a scan from another thread while it waits: for the spacing of
// GeckoTerminal requests and for a busy reply. Time is virtual; only the waits
// block, and only the cancel can end them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "poolsift/poolsift.hpp"

namespace poolsift {
namespace {

// Virtual time, but a pause that is due blocks the sleeper (for real) until
// the cancel flag wakes it, so a test can act in the middle of the wait.
class HeldClock final : public Clock {
 public:
  explicit HeldClock(double now) : now_(now) {}
  double monotonic() override {
    std::lock_guard lock(mutex_);
    return mono_;
  }
  double now() override {
    std::lock_guard lock(mutex_);
    return now_ + mono_;
  }
  void sleep(double seconds) override {
    std::lock_guard lock(mutex_);
    if (seconds > 0) mono_ += seconds;
  }
  void interruptible_sleep(double seconds, const CancelFlag& cancel) override {
    if (!(seconds > 0)) return;
    {
      std::lock_guard lock(mutex_);
      waits_.push_back(seconds);
    }
    entered_.notify_all();
    if (!cancel.wait_for(3600)) sleep(seconds);
  }
  // Blocks until the sleeper is inside its n-th due pause; its length.
  double await_wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    entered_.wait(lock, [&] { return waits_.size() >= n; });
    return waits_[n - 1];
  }

 private:
  std::mutex mutex_;
  std::condition_variable entered_;
  std::vector<double> waits_;
  double mono_ = 1000.0;
  double now_;
};

// The sample's replies, except that the first request gets a busy status.
class BusyFirst final : public Transport {
 public:
  explicit BusyFirst(std::shared_ptr<Transport> inner) : inner_(std::move(inner)) {}
  HttpReply send(const HttpRequest& request) override {
    if (!busy_sent_) {
      busy_sent_ = true;
      return HttpReply{429, {{"Retry-After", "20"}}, "{}"};
    }
    return inner_->send(request);
  }

 private:
  std::shared_ptr<Transport> inner_;
  bool busy_sent_ = false;
};

std::size_t line_count(const std::string& path) {
  std::ifstream in(path);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) lines += !line.empty();
  return lines;
}

TEST(Cancel, AWaitEndsAtOnceAndNoRequestFollows) {
  struct Case {
    const char* name;
    bool busy_first;
    double wait;                  // the pause the scan is in when cancelled
    std::size_t recorded_before;  // exchanges on the cassette at that moment
    std::vector<std::string> messages;
  };
  const std::string busy = "سرویس داده مشغول است؛ تلاش مجدد پس از 20 ثانیه";
  const std::string page1 = "دریافت استخرها: trending_pools / 1";
  const std::string page2 = "دریافت استخرها: trending_pools / 2";
  const Case cases[] = {
      {"spacing before the second page", false, 6.2, 1, {page1, page2}},
      {"busy reply to the first page", true, 20, 1, {page1, busy}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Replay sample = open_cassette(POOLSIFT_SAMPLE_SCAN);
    auto clock = std::make_shared<HeldClock>(sample.clock->now());
    std::shared_ptr<Transport> inner = sample.transport;
    if (c.busy_first) inner = std::make_shared<BusyFirst>(inner);
    const std::string recorded =
        (std::filesystem::path(::testing::TempDir()) / "cancel_recorded.jsonl").string();
    auto transport = recording_transport(inner, recorded, clock->now());

    std::mutex messages_mutex;
    std::vector<std::string> messages;
    Scanner scanner(
        [&](const std::string& msg) {
          std::lock_guard lock(messages_mutex);
          messages.push_back(msg);
        },
        ScannerOptions{transport, clock});
    auto scan = std::async(std::launch::async, [&] { return scanner.scan(); });

    EXPECT_NEAR(clock->await_wait(1), c.wait, 1e-9);
    const std::size_t lines_at_cancel = line_count(recorded);
    EXPECT_EQ(lines_at_cancel, 1 + c.recorded_before);  // the header, then the exchanges
    scanner.cancel();
    ASSERT_EQ(scan.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    try {
      scan.get();
      ADD_FAILURE() << "the scan was not cancelled";
    } catch (const CancelledError& e) {
      EXPECT_STREQ(e.kind(), "CancelledError");
    }
    EXPECT_EQ(line_count(recorded), lines_at_cancel);
    std::lock_guard lock(messages_mutex);
    EXPECT_EQ(messages, c.messages);
  }
}

class EmptyReplies final : public Transport {
 public:
  HttpReply send(const HttpRequest&) override { return HttpReply{200, {}, "{}"}; }
};

TEST(Cancel, WithNothingRunningChangesNothing) {
  Scanner scanner({}, ScannerOptions{std::make_shared<EmptyReplies>(),
                                     open_cassette(POOLSIFT_SAMPLE_SCAN).clock});
  scanner.cancel();  // before: not carried into the next operation
  EXPECT_EQ(scanner.get(GT + "/a").kind(), Value::Kind::record);
  scanner.cancel();  // after it has ended
  EXPECT_EQ(scanner.get(GT + "/b").kind(), Value::Kind::record);
}

TEST(Cancel, TheSystemClockWakesFromALongSleep) {
  CancelFlag flag;
  auto sleeper =
      std::async(std::launch::async, [&] { system_clock()->interruptible_sleep(3600, flag); });
  flag.set();
  EXPECT_EQ(sleeper.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(flag.wait_for(3600));  // a raised flag does not wait at all
}

}  // namespace
}  // namespace poolsift
