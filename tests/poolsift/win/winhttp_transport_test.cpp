// The WinHTTP transport against a real HTTP server on 127.0.0.1 (plain http,
// which the transport accepts only with allow_http_for_tests).
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cancel_cases.hpp"
#include "local_http_server.hpp"
#include "poolsift/poolsift.hpp"

namespace poolsift_test {
namespace {

using poolsift::HttpReply;
using poolsift::HttpRequest;

std::string header(const poolsift::Headers& headers, const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (_stricmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "<absent>";
}

class WinHttpTransport : public testing::Test {
 protected:
  std::shared_ptr<poolsift::Transport> transport =
      poolsift::winhttp_transport({.allow_http_for_tests = true});
  LocalServer server;

  HttpReply get(const std::string& path, double timeout = 5.0) {
    return transport->send(
        HttpRequest{server.base() + path,
                    {{"User-Agent", "BSC-Swiftmere/7.6"}, {"Accept", "application/json"}},
                    timeout});
  }
};

TEST_F(WinHttpTransport, ReturnsStatusHeadersAndBodyOfEveryStatus) {
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string header_name, header_value;
  };
  const Case cases[] = {
      {"/pools", 200, R"({"data":[{"id":"bsc_0x1"}]})", "Content-Type", "application/json"},
      {"/missing", 404, "not found", "X-Reason", "no such pool"},
      {"/busy", 429, "slow down", "Retry-After", "15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpReply reply = get(c.path);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(header(reply.headers, c.header_name), c.header_value);
  }
  const std::string head = server.seen("/pools");
  EXPECT_NE(head.find("\r\nUser-Agent: BSC-Swiftmere/7.6\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAccept: application/json\r\n"), std::string::npos) << head;
}

TEST_F(WinHttpTransport, FailureKinds) {
  struct Case {
    std::string name;
    std::string url;
    double timeout;
    std::string kind;
  };
  const Case cases[] = {
      {"refused port", "http://127.0.0.1:" + std::to_string(refused_port()) + "/pools", 5.0,
       "URLError"},
      {"reply stalls past the time-out", server.base() + "/stall", 0.3, "TimeoutError"},
      {"connection closes inside the body", server.base() + "/cut", 5.0, "OSError"},
      {"redirect to plain http", server.base() + "/hop", 5.0, "URLError"},
      {"relative redirect that stays on plain http", server.base() + "/relative-hop", 5.0,
       "URLError"},
      {"plain http without the test option", server.base() + "/pools", 5.0, "URLError (strict)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool strict = c.kind == "URLError (strict)";
    const auto used = strict ? poolsift::winhttp_transport() : transport;
    std::optional<std::string> kind;
    std::string message;
    try {
      used->send(HttpRequest{c.url, {}, c.timeout});
    } catch (const poolsift::OSError& e) {
      kind = e.kind();
      message = e.what();
    }
    ASSERT_TRUE(kind.has_value()) << "no error";
    EXPECT_EQ(*kind, strict ? "URLError" : c.kind) << message;
  }
}

// A cancel from another thread ends the scan in CancelledError long before the
// 20 s time-out wherever it waits: in the spacing before the second page, for
// a reply the server never sends, and while a body trickles in. Nothing is
// sent or recorded after it.
TEST_F(WinHttpTransport, ACancelEndsTheScanAtOnceWhereverItWaits) {
  constexpr std::chrono::seconds LONG_BEFORE_THE_TIMEOUT(5);
  for (const CancelCase& c : CANCEL_CASES) {
    SCOPED_TRACE(c.name);
    const CancelRun run = cancel_scan(scan_transport(server, c.first), in_place(c, server),
                                      testing::TempDir() + "winhttp_cancel.jsonl");
    ASSERT_TRUE(run.reached);
    EXPECT_EQ(run.kind, "CancelledError");
    EXPECT_LT(run.took, LONG_BEFORE_THE_TIMEOUT);
    EXPECT_EQ(run.sent_at_end, run.sent_at_cancel);
    EXPECT_EQ(run.cassette_lines, 1 + c.recorded);
  }
}

// The TLS server the test run started on the build host (tls_peer.py).
std::optional<int> tls_peer_port() {
  const char* folder = std::getenv("POOLSIFT_TLS_PEER");
  if (folder == nullptr) return std::nullopt;
  std::ifstream in(std::string(folder) + "/port");
  int port = 0;
  if (!(in >> port)) return std::nullopt;
  return port;
}

// The accepting half (a server the system store trusts) is not tested: Wine
// builds its root store from the build host's, and adding a test authority
// there would change the machine.
TEST(WinHttpTls, ACertificateThatNothingTrustsIsRefusedBeforeAnyReply) {
  const std::optional<int> port = tls_peer_port();
  if (!port) GTEST_SKIP() << "no TLS server: run through ctest";
  try {
    poolsift::default_transport()->send(
        HttpRequest{"https://127.0.0.1:" + std::to_string(*port) + "/pools", {}, 5.0});
    FAIL() << "a self-signed certificate was accepted";
  } catch (const poolsift::OSError& e) {
    EXPECT_STREQ(e.kind(), "URLError") << e.what();
  }
}

TEST(WinHttpDefaults, DefaultTransportIsWinHttpAndCurlIsAbsent) {
  EXPECT_NE(poolsift::default_transport(), nullptr);
  try {
    poolsift::curl_transport();
    FAIL() << "curl_transport returned";
  } catch (const poolsift::OSError& e) {
    EXPECT_STREQ(e.kind(), "OSError");
    EXPECT_STREQ(e.what(), "libcurl transport not built on Windows");
  }
}

}  // namespace
}  // namespace poolsift_test
