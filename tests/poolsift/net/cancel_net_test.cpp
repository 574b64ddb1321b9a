// Cancelling a scan or a get from another thread over the real libcurl
// transport, the system clock and local TLS servers, wherever the scan waits:
// in the spacing before a request, for a reply the server never sends, and
// while a body trickles in. Each must end in CancelledError long before the
// 20 s time-out, close the connection, send nothing more and record nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "local_servers.hpp"
#include "poolsift/cassette.hpp"
#include "poolsift/checks.hpp"
#include "poolsift/errors.hpp"
#include "poolsift/poolsift.h"
#include "poolsift/scanner.hpp"
#include "poolsift/transport.hpp"

namespace poolsift_test {
namespace {

using Clock = std::chrono::steady_clock;

// Far below the 20 s time-out that ends an attempt when no cancel comes.
constexpr auto LONG_BEFORE_THE_TIMEOUT = std::chrono::seconds(5);

std::shared_ptr<poolsift::Transport> transport_to(int port) {
  poolsift::CurlOptions options;
  options.ca_file = servers().ca_file;
  options.connect_to = {LocalServers::route(HOST, port)};
  return poolsift::curl_transport(options);
}

// Waits (a bounded time) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::size_t line_count(const std::string& path) {
  std::ifstream in(path);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) lines += !line.empty();
  return lines;
}

// Every request to the good server, which answers pool lists with empty pages,
// except that the first one goes to a fault of the fault server when one is named.
class FirstToFault final : public poolsift::Transport {
 public:
  explicit FirstToFault(std::string fault) : fault_(std::move(fault)) {}
  poolsift::HttpReply send(const poolsift::HttpRequest& request) override {
    ++sent;
    if (sent == 1 && !fault_.empty()) {
      poolsift::HttpRequest routed = request;
      routed.url = "https://" + HOST + "/fault/" + fault_;
      return faulty_->send(routed);
    }
    return good_->send(request);
  }
  std::atomic<int> sent{0};

 private:
  std::string fault_;
  std::shared_ptr<poolsift::Transport> good_ = transport_to(servers().good_port);
  std::shared_ptr<poolsift::Transport> faulty_ = transport_to(servers().fault_port);
};

struct Case {
  const char* name;
  const char* fault;  // the fault the first request meets; empty: none
  // Holds once the scan is where the case cancels it.
  std::function<bool(const std::vector<std::string>& messages)> in_place;
  std::size_t recorded;  // exchanges on the cassette when it is cancelled
};

const std::string PAGE_2 = "دریافت استخرها: trending_pools / 2";

std::vector<Case> cases() {
  return {
      // The second page's message comes right before its 6.2 s spacing wait.
      {"spacing wait before the second page", "",
       [](const std::vector<std::string>& messages) {
         return !messages.empty() && messages.back() == PAGE_2;
       },
       1},
      {"a request the server accepted and never answers", "hang",
       [](const std::vector<std::string>&) { return servers().fault_hits("hang") > 0; }, 0},
      {"a body that trickles in, a byte every 0.5 s", "trickle",
       [](const std::vector<std::string>&) { return servers().fault_hits("trickle#bytes") >= 2; },
       0},
  };
}

TEST(CancelOverTls, AScanEndsAtOnceWhereverItWaits) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const int closed_before = servers().fault_hits(std::string(c.fault) + "#closed");
    const int hits_before = servers().fault_hits(c.fault);
    auto routing = std::make_shared<FirstToFault>(c.fault);
    const std::string cassette =
        (std::filesystem::path(::testing::TempDir()) / "cancel_net.jsonl").string();
    const auto clock = poolsift::system_clock();
    std::mutex mutex;
    std::vector<std::string> messages;
    poolsift::Scanner scanner(
        [&](const std::string& msg) {
          std::lock_guard lock(mutex);
          messages.push_back(msg);
        },
        poolsift::ScannerOptions{poolsift::recording_transport(routing, cassette, clock->now()),
                                 clock});
    auto scan = std::async(std::launch::async, [&] { return scanner.scan(); });

    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return c.in_place(messages);
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // well inside the wait
    const int sent_at_cancel = routing->sent;
    const auto cancelled_at = Clock::now();
    scanner.cancel();
    ASSERT_EQ(scan.wait_for(LONG_BEFORE_THE_TIMEOUT), std::future_status::ready);
    const auto took = Clock::now() - cancelled_at;
    std::string kind = "none";
    try {
      scan.get();
    } catch (const poolsift::Error& e) {
      kind = e.kind();
    }
    EXPECT_EQ(kind, "CancelledError");
    EXPECT_LT(took, LONG_BEFORE_THE_TIMEOUT);
    EXPECT_EQ(routing->sent, sent_at_cancel);         // nothing sent after the cancel
    EXPECT_EQ(line_count(cassette), 1 + c.recorded);  // the header and the finished exchanges
    if (*c.fault != '\0') {
      EXPECT_EQ(servers().fault_hits(c.fault), hits_before + 1);
      EXPECT_TRUE(eventually([&] {
        return servers().fault_hits(std::string(c.fault) + "#closed") == closed_before + 1;
      })) << "the aborted connection stayed open";
    }
  }
}

// The same through the C interface: poolsift_get from one thread, poolsift_cancel
// from another, a live scanner recording to a cassette.
TEST(CancelOverTls, AGetThroughTheCInterfaceEndsAtOnce) {
  for (const char* fault : {"hang", "trickle"}) {
    SCOPED_TRACE(fault);
    const std::string cassette =
        (std::filesystem::path(::testing::TempDir()) / "cancel_c.jsonl").string();
    poolsift_options options{};
    options.ca_file = servers().ca_file.c_str();
    options.record_path = cassette.c_str();
    poolsift_scanner* scanner = nullptr;
    poolsift_error error{};
    ASSERT_EQ(poolsift_scanner_new(&options, &scanner, &error), 0) << error.message;

    const std::string url = "https://localhost:" + std::to_string(servers().fault_port) +
                            "/fault/" + std::string(fault);
    // Under way: the server holds the request, or has sent two bytes of the body.
    const bool hang = std::string(fault) == "hang";
    const std::string progress = hang ? "hang" : "trickle#bytes";
    const int wanted = servers().fault_hits(progress) + (hang ? 1 : 2);
    auto get = std::async(std::launch::async, [&] {
      char* value = nullptr;
      const int status = poolsift_get(scanner, url.c_str(), nullptr, &value, &error);
      poolsift_free(value);
      return status;
    });
    ASSERT_TRUE(eventually([&] { return servers().fault_hits(progress) >= wanted; }));
    const auto cancelled_at = Clock::now();
    poolsift_cancel(scanner);
    ASSERT_EQ(get.wait_for(LONG_BEFORE_THE_TIMEOUT), std::future_status::ready);
    EXPECT_LT(Clock::now() - cancelled_at, LONG_BEFORE_THE_TIMEOUT);
    EXPECT_EQ(get.get(), 1);
    ASSERT_NE(error.kind, nullptr);
    EXPECT_STREQ(error.kind, "CancelledError") << error.message;
    poolsift_error_clear(&error);
    poolsift_scanner_free(scanner);
    EXPECT_EQ(line_count(cassette), 1u);  // the header only
  }
}

// Without a cancel nothing changes: a silent server still meets the time-out.
TEST(CancelOverTls, WithoutACancelTheTimeOutStillEndsTheWait) {
  poolsift::CancelFlag flag;
  const auto transport = transport_to(servers().fault_port);
  try {
    transport->send(poolsift::HttpRequest{"https://" + HOST + "/fault/hang", {}, 0.5, &flag});
    ADD_FAILURE() << "a server that never answers gave a reply";
  } catch (const poolsift::Error& e) {
    EXPECT_STREQ(e.kind(), "TimeoutError") << e.what();
  }
}

}  // namespace
}  // namespace poolsift_test
