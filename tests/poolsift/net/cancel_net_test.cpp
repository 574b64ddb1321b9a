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

#include "cancel_cases.hpp"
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

TEST(CancelOverTls, AScanEndsAtOnceWhereverItWaits) {
  for (const CancelCase& c : CANCEL_CASES) {
    SCOPED_TRACE(c.name);
    const std::string closed = std::string(c.fault) + "#closed";
    const int closed_before = servers().fault_hits(closed);
    const int hits_before = servers().fault_hits(c.fault);
    const CancelRun run =
        cancel_scan(scan_transport(c.fault), in_place(c),
                    (std::filesystem::path(::testing::TempDir()) / "cancel_net.jsonl").string());
    ASSERT_TRUE(run.reached);
    EXPECT_EQ(run.kind, "CancelledError");
    EXPECT_LT(run.took, LONG_BEFORE_THE_TIMEOUT);
    EXPECT_EQ(run.sent_at_end, run.sent_at_cancel);  // nothing sent after the cancel
    EXPECT_EQ(run.cassette_lines, 1 + c.recorded);   // the header and the finished exchanges
    if (*c.fault != '\0') {
      EXPECT_EQ(servers().fault_hits(c.fault), hits_before + 1);
      EXPECT_TRUE(eventually([&] { return servers().fault_hits(closed) == closed_before + 1; }))
          << "the aborted connection stayed open";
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
