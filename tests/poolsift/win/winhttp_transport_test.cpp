// The WinHTTP transport against a real HTTP server on 127.0.0.1. The server
// speaks plain http, which the transport accepts only with allow_http_for_tests.
// It is a small Winsock server: the packaged cpp-httplib is a split build whose
// implementation exists only as a Linux library.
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

#include "poolsift/poolsift.hpp"

namespace {

using poolsift::HttpReply;
using poolsift::HttpRequest;

std::string header(const poolsift::Headers& headers, const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (_stricmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "<absent>";
}

class Socket {
 public:
  explicit Socket(SOCKET s = INVALID_SOCKET) : s_(s) {}
  Socket(Socket&& other) noexcept : s_(std::exchange(other.s_, INVALID_SOCKET)) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  SOCKET get() const { return s_; }

 private:
  SOCKET s_;
};

struct WinsockSession {
  WinsockSession() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup");
  }
  ~WinsockSession() { WSACleanup(); }
};

// A listening socket on 127.0.0.1 with an ephemeral port.
Socket listen_local(int& port) {
  Socket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(s.get(), SOMAXCONN) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  int size = sizeof(address);
  getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return s;
}

// Answers each path with a fixed reply; one thread per connection.
class LocalServer {
 public:
  LocalServer() : listener_(listen_local(port_)), thread_([this] { serve(); }) {}
  ~LocalServer() {
    stopping_ = true;
    thread_.join();
    for (auto& t : connections_) t.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request head the server last received for `path`.
  std::string seen(const std::string& path) {
    std::lock_guard lock(mutex_);
    return seen_[path];
  }
  // How often `event` happened: a path's requests ("/hang"), the body bytes
  // "/trickle" sent ("/trickle#bytes").
  int count(const std::string& event) {
    std::lock_guard lock(mutex_);
    return counts_[event];
  }

 private:
  void serve() {
    while (!stopping_) {
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(listener_.get(), &ready);
      timeval wait{0, 20000};
      if (select(0, &ready, nullptr, nullptr, &wait) <= 0) continue;
      Socket client(accept(listener_.get(), nullptr, nullptr));
      if (client.get() == INVALID_SOCKET) continue;
      connections_.emplace_back([this, c = std::move(client)] { answer(c); });
    }
  }

  void answer(const Socket& client) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const int n = recv(client.get(), buffer, sizeof(buffer), 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t path_start = head.find(' ') + 1;
    const std::string path = head.substr(path_start, head.find(' ', path_start) - path_start);
    {
      std::lock_guard lock(mutex_);
      seen_[path] = head;
      ++counts_[path];
    }
    if (path == "/hang" || path == "/trickle") {
      hold(client, path);
      return;
    }
    std::string reply;
    if (path == "/pools") {
      reply = reply_text(200, "OK", "Content-Type: application/json\r\n",
                         R"({"data":[{"id":"bsc_0x1"}]})");
    } else if (path == "/missing") {
      reply = reply_text(404, "Not Found", "X-Reason: no such pool\r\n", "not found");
    } else if (path == "/busy") {
      reply = reply_text(429, "Too Many Requests", "Retry-After: 15\r\n", "slow down");
    } else if (path == "/hop") {
      reply = reply_text(302, "Found", "Location: " + base() + "/pools\r\n", "");
    } else if (path == "/relative-hop") {
      reply = reply_text(302, "Found", "Location: /pools\r\n", "");
    } else if (path == "/stall") {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      reply = reply_text(200, "OK", "", "late");
    } else if (path == "/cut") {
      reply = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\nonly a part";
    } else {
      reply = reply_text(500, "Internal Server Error", "", "unknown path");
    }
    send(client.get(), reply.data(), static_cast<int>(reply.size()), 0);
    shutdown(client.get(), SD_SEND);
    // Let the client read everything before the socket closes.
    while (recv(client.get(), buffer, sizeof(buffer), 0) > 0) {
    }
  }

  // "/hang" answers nothing; "/trickle" sends headers promising 100 bytes, then
  // a byte every 0.5 s. Both until the client goes or the server stops.
  void hold(const Socket& client, const std::string& path) {
    if (path == "/trickle") {
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
      send(client.get(), head.data(), static_cast<int>(head.size()), 0);
    }
    auto next_byte = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    char buffer[256];
    while (!stopping_) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(client.get(), &readable);
      timeval wait{0, 20000};
      if (select(0, &readable, nullptr, nullptr, &wait) > 0 &&
          recv(client.get(), buffer, sizeof(buffer), 0) <= 0)
        return;
      if (path == "/trickle" && std::chrono::steady_clock::now() >= next_byte) {
        if (send(client.get(), " ", 1, 0) != 1) return;
        std::lock_guard lock(mutex_);
        ++counts_[path + "#bytes"];
        next_byte += std::chrono::milliseconds(500);
      }
    }
  }

  static std::string reply_text(int status, const std::string& reason, const std::string& headers,
                                const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  }

  WinsockSession winsock_;
  int port_ = 0;
  Socket listener_;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::map<std::string, std::string> seen_;
  std::map<std::string, int> counts_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

// A port on which nothing listens: bound once, then released.
int refused_port() {
  WinsockSession winsock;
  int port = 0;
  listen_local(port);
  return port;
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

// Every request of a scan goes to the local server's "/pools" (a page without
// usable pools), except that the first goes to `first` when one is named.
class ToLocalServer final : public poolsift::Transport {
 public:
  ToLocalServer(std::shared_ptr<poolsift::Transport> inner, std::string base, std::string first)
      : inner_(std::move(inner)), base_(std::move(base)), first_(std::move(first)) {}
  HttpReply send(const HttpRequest& request) override {
    HttpRequest routed = request;
    routed.url = base_ + (++sent == 1 && !first_.empty() ? first_ : "/pools");
    return inner_->send(routed);
  }
  std::atomic<int> sent{0};

 private:
  std::shared_ptr<poolsift::Transport> inner_;
  std::string base_;
  std::string first_;
};

bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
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

// A cancel from another thread ends the scan in CancelledError long before the
// 20 s time-out wherever it waits: in the spacing before the second page, for
// a reply the server never sends, and while a body trickles in. Nothing is
// sent or recorded after it.
TEST_F(WinHttpTransport, ACancelEndsTheScanAtOnceWhereverItWaits) {
  struct Case {
    const char* name;
    std::string first;               // where the first request goes; empty: "/pools"
    std::function<bool()> in_place;  // holds once the scan waits where the case cancels
    std::size_t recorded;            // exchanges on the cassette by then
  };
  std::mutex mutex;
  std::vector<std::string> messages;
  const std::string page_2 = "دریافت استخرها: trending_pools / 2";
  const Case cases[] = {
      {"spacing wait before the second page", "",
       [&] {
         std::lock_guard lock(mutex);
         return !messages.empty() && messages.back() == page_2;
       },
       1},
      {"a request the server accepted and never answers", "/hang",
       [&] { return server.count("/hang") > 0; }, 0},
      {"a body that trickles in, a byte every 0.5 s", "/trickle",
       [&] { return server.count("/trickle#bytes") >= 2; }, 0},
  };
  constexpr auto LONG_BEFORE_THE_TIMEOUT = std::chrono::seconds(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      messages.clear();
    }
    auto routing = std::make_shared<ToLocalServer>(transport, server.base(), c.first);
    const std::string cassette = testing::TempDir() + "winhttp_cancel.jsonl";
    const auto clock = poolsift::system_clock();
    poolsift::Scanner scanner(
        [&](const std::string& msg) {
          std::lock_guard lock(mutex);
          messages.push_back(msg);
        },
        poolsift::ScannerOptions{poolsift::recording_transport(routing, cassette, clock->now()),
                                 clock});
    auto scan = std::async(std::launch::async, [&] { return scanner.scan(); });
    ASSERT_TRUE(eventually(c.in_place));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int sent_at_cancel = routing->sent;
    const auto cancelled_at = std::chrono::steady_clock::now();
    scanner.cancel();
    ASSERT_EQ(scan.wait_for(LONG_BEFORE_THE_TIMEOUT), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, LONG_BEFORE_THE_TIMEOUT);
    std::string kind = "none";
    try {
      scan.get();
    } catch (const poolsift::Error& e) {
      kind = e.kind();
    }
    EXPECT_EQ(kind, "CancelledError");
    EXPECT_EQ(routing->sent, sent_at_cancel);
    EXPECT_EQ(line_count(cassette), 1 + c.recorded);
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
