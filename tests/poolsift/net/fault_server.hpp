#pragma once
// A TLS server on 127.0.0.1 that misbehaves on purpose, for the faults an HTTP
// library does not let a server commit: connections reset (RST, not a clean
// close) at chosen points, replies that stop after their headers. It speaks
// through OpenSSL on raw sockets. The request path picks the fault:
//   /fault/reset-before-status  reads the request, then resets the connection
//   /fault/close-before-status  reads the request, then closes it cleanly
//   /fault/reset-mid-headers    sends half a header block, then resets
//   /fault/reset-mid-body       sends headers promising 1000 bytes and 10 of them, then resets
//   /fault/stall-after-headers  sends the headers, then nothing until the server stops
//   /fault/not-json             200 with an HTML body
//   /fault/busy-45              429 with "Retry-After: 45"
//   /fault/hang                 reads the request and never answers
//   /fault/trickle              sends headers promising 100 bytes, then one byte every 0.5 s
// For the last two, hits("<name>#bytes") counts the body bytes sent and
// hits("<name>#closed") the connections that the client closed.
// Any other path gets 404. A server whose certificate the client refuses never
// sees a request at all.
#include <openssl/ssl.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_pki.hpp"

namespace poolsift_test {

class FaultServer {
 public:
  explicit FaultServer(const Identity& identity);
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;
  // Releases stalled connections and joins every thread.
  ~FaultServer();

  int port() const { return port_; }
  // Requests that reached the fault `name` (the last path segment) so far.
  int hits(const std::string& name) const;

 private:
  void accept_loop();
  void serve(int fd);

  struct CtxDeleter {
    void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
  };
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, int> hits_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace poolsift_test
