// Faults injected between the scanner and a real local TLS server: connections
// reset or closed at each stage of a reply, a reply that stalls after its
// headers, certificates that must be refused, a body that is not JSON and a
// service that stays busy. Each ends in its error kind at the transport, in
// Scanner::get, and inside a scan, where a row's failure skips the row and a
// pool-list failure ends the scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "local_servers.hpp"
#include "poolsift/cassette.hpp"
#include "poolsift/checks.hpp"
#include "poolsift/errors.hpp"
#include "poolsift/scanner.hpp"
#include "poolsift/transport.hpp"

namespace poolsift_test {
namespace {

using poolsift::HttpRequest;

const poolsift::Headers REQUEST_HEADERS = {{"User-Agent", "BSC-Swiftmere/7.6"},
                                           {"Accept", "application/json"}};

std::shared_ptr<poolsift::Transport> transport_to(int port) {
  poolsift::CurlOptions options;
  options.ca_file = servers().ca_file;
  options.connect_to = {LocalServers::route(HOST, port)};
  return poolsift::curl_transport(options);
}

std::string fault_url(const std::string& name) { return "https://" + HOST + "/fault/" + name; }

// Seconds that pass only when the scanner sleeps; every sleep is kept.
class VirtualClock final : public poolsift::Clock {
 public:
  double monotonic() override { return monotonic_; }
  double now() override { return 1766401812.0 + monotonic_; }
  void sleep(double seconds) override {
    sleeps.push_back(seconds);
    monotonic_ += seconds;
  }
  std::vector<double> sleeps;

 private:
  double monotonic_ = 1000.0;
};

// The kind of the error that `call` ends with, or "none".
template <typename Call>
std::string kind_of(Call&& call) {
  try {
    call();
  } catch (const poolsift::Error& e) {
    return e.kind();
  }
  return "none";
}

struct Fault {
  const char* name;
  int LocalServers::*port;  // the server that commits it
  const char* path;         // last segment of the fault server's path
  const char* kind;         // what the transport throws
};

const Fault FAULTS[] = {
    {"reset before the status line", &LocalServers::fault_port, "reset-before-status", "OSError"},
    {"closed before the status line", &LocalServers::fault_port, "close-before-status", "OSError"},
    {"reset in the middle of the headers", &LocalServers::fault_port, "reset-mid-headers",
     "OSError"},
    {"reset in the middle of the body", &LocalServers::fault_port, "reset-mid-body", "OSError"},
    {"silence after the headers", &LocalServers::fault_port, "stall-after-headers", "TimeoutError"},
    {"expired certificate", &LocalServers::expired_port, "any", "URLError"},
    {"self-signed certificate", &LocalServers::self_signed_port, "any", "URLError"},
};

TEST(FaultInjection, TransportFailuresHaveTheirKind) {
  for (const Fault& f : FAULTS) {
    SCOPED_TRACE(f.name);
    const auto transport = transport_to(servers().*f.port);
    std::string message;
    const std::string kind = kind_of([&] {
      try {
        (void)transport->send(HttpRequest{fault_url(f.path), REQUEST_HEADERS, 0.5});
      } catch (const poolsift::Error& e) {
        message = e.what();
        throw;
      }
    });
    EXPECT_EQ(kind, f.kind) << message;
    EXPECT_NE(message.find(HOST), std::string::npos) << message;
  }
}

TEST(FaultInjection, GetRefusesABodyThatIsNotJson) {
  VirtualClock clock;
  poolsift::Scanner scanner(
      {}, poolsift::ScannerOptions{transport_to(servers().fault_port),
                                   std::shared_ptr<poolsift::Clock>(&clock, [](auto*) {})});
  try {
    (void)scanner.get(fault_url("not-json"));
    FAIL() << "a body that is not JSON was accepted";
  } catch (const poolsift::ValueError& e) {
    EXPECT_STREQ(e.kind(), "JSONDecodeError");
  }
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST(FaultInjection, GetWaitsTwiceOnAServiceThatStaysBusyThenGivesUp) {
  // The request goes to GT's address so the spacing applies too; it is routed to
  // the fault server, which answers 429 with "Retry-After: 45" every time.
  VirtualClock clock;
  std::vector<std::string> messages;
  poolsift::CurlOptions options;
  options.ca_file = servers().ca_file;
  const std::string gt_host = poolsift::GT.substr(8, poolsift::GT.find('/', 8) - 8);
  options.connect_to = {LocalServers::route(gt_host, servers().fault_port)};
  poolsift::Scanner scanner(
      [&](const std::string& msg) { messages.push_back(msg); },
      poolsift::ScannerOptions{poolsift::curl_transport(options),
                               std::shared_ptr<poolsift::Clock>(&clock, [](auto*) {})});
  const int before = servers().fault_hits("busy-45");
  try {
    (void)scanner.get(poolsift::GT + "/fault/busy-45");
    FAIL() << "a busy service was taken for an answer";
  } catch (const poolsift::HTTPError& e) {
    EXPECT_EQ(e.code(), 429);
    const auto& h = e.headers();
    EXPECT_TRUE(std::any_of(h.begin(), h.end(), [](const auto& p) {
      return p.first == "Retry-After" && p.second == "45";
    }));
  }
  EXPECT_EQ(servers().fault_hits("busy-45") - before, 3);
  // Spacing sleeps are zero here (the clock starts far past 6.2 s); the busy waits are 45 each.
  std::vector<double> waits;
  std::copy_if(clock.sleeps.begin(), clock.sleeps.end(), std::back_inserter(waits),
               [](double s) { return s > 0; });
  EXPECT_EQ(waits, (std::vector<double>{45, 45}));
  const std::string busy = "سرویس داده مشغول است؛ تلاش مجدد پس از 45 ثانیه";
  EXPECT_EQ(messages, (std::vector<std::string>{busy, busy}));
}

// ---- inside a scan ----------------------------------------------------------

// Replays the sample recording, except that requests whose URL contains `match`
// go to a failing server instead, with a short time-out.
class RoutingTransport final : public poolsift::Transport {
 public:
  RoutingTransport(std::shared_ptr<poolsift::Transport> replay, std::string match, int port,
                   std::string path)
      : replay_(std::move(replay)),
        match_(std::move(match)),
        failing_(transport_to(port)),
        path_(std::move(path)) {}

  poolsift::HttpReply send(const HttpRequest& request) override {
    if (request.url.find(match_) == std::string::npos) return replay_->send(request);
    ++routed;
    return failing_->send(HttpRequest{fault_url(path_), request.headers, 0.5});
  }
  int routed = 0;

 private:
  std::shared_ptr<poolsift::Transport> replay_;
  std::string match_;
  std::shared_ptr<poolsift::Transport> failing_;
  std::string path_;
};

struct ScanRun {
  poolsift::ScanResult result;
  std::vector<std::string> messages;
  std::string error_kind = "none";
  int routed = 0;
};

// One scan over the sample, with requests matching `match` routed to a fault
// (nothing is routed when `match` is empty).
ScanRun scan_sample(const std::string& match = {}, int port = 0, const std::string& path = {}) {
  poolsift::Replay replay = poolsift::open_cassette(POOLSIFT_SAMPLE_SCAN);
  ScanRun run;
  auto routing = std::make_shared<RoutingTransport>(replay.transport, match.empty() ? "\n" : match,
                                                    port, path);
  poolsift::Scanner scanner([&run](const std::string& msg) { run.messages.push_back(msg); },
                            poolsift::ScannerOptions{routing, replay.clock});
  run.error_kind = kind_of([&] { run.result = scanner.scan(); });
  run.routed = routing->routed;
  return run;
}

bool ranks(const poolsift::ScanResult& result, const std::string& address) {
  return std::any_of(result.ranked.begin(), result.ranked.end(),
                     [&](const auto& row) { return row.at("address").as_text() == address; });
}

TEST(FaultInjection, ARowWhoseRequestFailsIsSkippedByNameAndTheScanGoesOn) {
  const ScanRun clean = scan_sample();
  ASSERT_EQ(clean.error_kind, "none");
  ASSERT_FALSE(clean.result.ranked.empty());
  // The best row of the clean scan; its requests are the ones that fail below.
  const poolsift::CandidateRow& best = clean.result.ranked.front();
  const std::string address = best.at("address").as_text();
  const std::string pool = best.at("pool").as_text();
  const std::string symbol = best.at("symbol").as_text();

  struct Case {
    const char* name;
    std::string match;  // which of the row's requests fails
    int LocalServers::*port;
    const char* path;
    const char* kind;  // as the skip message names it
  };
  const std::string security = "contract_addresses=" + address;
  const std::string history = "/pools/" + pool + "/ohlcv/";
  const Case cases[] = {
      {"security request reset mid-body", security, &LocalServers::fault_port, "reset-mid-body",
       "OSError"},
      {"security request stalls", security, &LocalServers::fault_port, "stall-after-headers",
       "TimeoutError"},
      {"security reply not JSON", security, &LocalServers::fault_port, "not-json",
       "JSONDecodeError"},
      {"security server's certificate expired", security, &LocalServers::expired_port, "any",
       "URLError"},
      {"history request reset before the status line", history, &LocalServers::fault_port,
       "reset-before-status", "OSError"},
      {"history server stays busy", history, &LocalServers::fault_port, "busy-45", "HTTPError"},
      {"history server's certificate self-signed", history, &LocalServers::self_signed_port, "any",
       "URLError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScanRun run = scan_sample(c.match, servers().*c.port, c.path);
    ASSERT_EQ(run.error_kind, "none");
    EXPECT_GE(run.routed, 1);
    EXPECT_EQ(run.result.examined, clean.result.examined);
    EXPECT_EQ(run.result.skipped, clean.result.skipped + 1);
    EXPECT_FALSE(ranks(run.result, address));
    const std::string skip = "حذف " + symbol + ": داده ناقص یا بررسی ناموفق (" + c.kind + ")";
    EXPECT_EQ(std::count(run.messages.begin(), run.messages.end(), skip), 1) << skip;
  }
}

TEST(FaultInjection, APoolListRequestThatFailsEndsTheScan) {
  struct Case {
    const char* name;
    const char* match;
    int LocalServers::*port;
    const char* path;
    const char* kind;
  };
  const Case cases[] = {
      {"first page reset before the status line", "trending_pools?include=base_token&page=1",
       &LocalServers::fault_port, "reset-before-status", "OSError"},
      {"last page stalls", "/pools?include=base_token&page=2", &LocalServers::fault_port,
       "stall-after-headers", "TimeoutError"},
      {"a page that is not JSON", "trending_pools?include=base_token&page=2",
       &LocalServers::fault_port, "not-json", "JSONDecodeError"},
      {"a page behind an expired certificate", "/pools?include=base_token&page=1",
       &LocalServers::expired_port, "any", "URLError"},
  };
  const std::string candidate = "بررسی امنیت و تاریخچه ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScanRun run = scan_sample(c.match, servers().*c.port, c.path);
    EXPECT_EQ(run.error_kind, c.kind);
    EXPECT_EQ(run.routed, 1);
    EXPECT_TRUE(std::none_of(run.messages.begin(), run.messages.end(),
                             [&](const std::string& m) { return m.rfind(candidate, 0) == 0; }));
  }
}

}  // namespace
}  // namespace poolsift_test
