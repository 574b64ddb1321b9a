#pragma once
// A small HTTP server on 127.0.0.1 for the WinHTTP transport's tests and its
// cancel latency program, in plain http (which the transport fetches only with
// allow_http_for_tests). It is Winsock: the packaged cpp-httplib is a split
// build whose implementation exists only as a Linux library.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace poolsift_test {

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
inline Socket listen_local(int& port) {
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
inline int refused_port() {
  WinsockSession winsock;
  int port = 0;
  listen_local(port);
  return port;
}

}  // namespace poolsift_test
