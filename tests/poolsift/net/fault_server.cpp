/*
 * Runs a small TLS server whose accept thread hands each connection to a thread of its own. That
 * thread finishes the handshake, reads one request up to the blank line, counts it under the last
 * path segment and then acts out the fault of that name. The threads share the hit map, guarded by
 * the mutex, and the atomic stop flag, which the loops that wait on poll check between short
 * time-outs. Destruction sets the flag and then waits for the threads, so it lasts as long as the
 * slowest connection.
 */
#include "fault_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string_view>

namespace poolsift_test {
namespace {

struct SslDeleter {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};

// Closes with an RST instead of a FIN: a zero linger time discards what is unsent.
void reset(int fd) {
  const linger abort_now{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
  ::close(fd);
}

// True only if the whole string was accepted. In OpenSSL's default mode a blocking write returns
// the full length or an error, so no loop over partial writes is needed.
bool send_all(SSL* ssl, std::string_view bytes) {
  return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) ==
         static_cast<int>(bytes.size());
}

// Each line in extra_headers must bring its own "\r\n", as in "Retry-After: 45\r\n", because the
// Connection header is appended straight after it. Content-Length comes from the body, so these
// replies are well formed.
std::string reply(std::string_view status_line, std::string_view extra_headers,
                  std::string_view body) {
  std::string out(status_line);
  out += "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  out += extra_headers;
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace

FaultServer::FaultServer(const Identity& identity) : ctx_(SSL_CTX_new(TLS_server_method())) {
  if (!ctx_ || SSL_CTX_use_certificate(ctx_.get(), identity.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_.get(), identity.key.get()) != 1)
    throw std::runtime_error("fault server: TLS set-up");
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel for a free one; getsockname then overwrites address with the
  // port it chose.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::listen(listener_, 16) != 0)
    throw std::runtime_error("fault server: socket");
  port_ = ntohs(address.sin_port);
  // Started last, since the loop uses the listener and the TLS context at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FaultServer::~FaultServer() {
  stopping_ = true;
  // The accept thread must end first: it is the one that appends to connections_, so after this
  // join the vector can be walked without a lock. The listener stays open until then because the
  // loop polls it.
  acceptor_.join();
  for (auto& connection : connections_) connection.join();
  ::close(listener_);
}

int FaultServer::hits(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto found = hits_.find(name);
  return found == hits_.end() ? 0 : found->second;
}

void FaultServer::accept_loop() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stopping_ even when nobody connects.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void FaultServer::serve(int fd) {
  // A client that stops talking must not hold the thread for ever.
  const timeval patience{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx_.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
    // SSL_set_fd does not hand over ownership of the descriptor, so every exit frees the SSL
    // object first and then closes fd itself.
    ssl.reset();
    ::close(fd);
    return;
  }
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (n <= 0) {
      ssl.reset();
      ::close(fd);
      return;
    }
    request.append(buffer, static_cast<std::size_t>(n));
  }
  // "GET /fault/<name> HTTP/1.1"
  const std::size_t start = request.find(' ') + 1;
  // For "GET /fault/hang HTTP/1.1" start is 4 and the next space is at 15, giving "/fault/hang";
  // the text after its last slash is "hang". A query string would stay part of the name.
  const std::string path = request.substr(start, request.find(' ', start) - start);
  const std::string name = path.substr(path.rfind('/') + 1);
  {
    // Counted before the fault is played, so a client that has seen the fault already finds its
    // hit. The block releases the lock before any slow work.
    std::lock_guard lock(mutex_);
    ++hits_[name];
  }

  if (name == "reset-before-status") {
    // Freed without SSL_shutdown, so no close_notify goes out before the RST.
    ssl.reset();
    reset(fd);
    return;
  }
  if (name == "close-before-status") {
    // Sends the TLS close_notify, which makes this an orderly end rather than a broken connection.
    SSL_shutdown(ssl.get());
    ssl.reset();
    ::close(fd);
    return;
  }
  if (name == "reset-mid-headers") {
    send_all(ssl.get(), "HTTP/1.1 200 OK\r\nContent-Type: application/js");
    ssl.reset();
    reset(fd);
    return;
  }
  if (name == "reset-mid-body") {
    send_all(ssl.get(),
             "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
             "1000\r\n\r\n[1,2,3,4,5");
    ssl.reset();
    reset(fd);
    return;
  }
  if (name == "stall-after-headers") {
    send_all(ssl.get(),
             "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n");
    // Silent until the client gives up (its end closes) or the server stops.
    while (!stopping_) {
      pollfd waiting{fd, POLLIN, 0};
      // Anything
      if (::poll(&waiting, 1, 50) > 0 && SSL_read(ssl.get(), buffer, sizeof buffer) <= 0) break;
    }
    ssl.reset();
    ::close(fd);
    return;
  }
  if (name == "hang" || name == "trickle") {
    if (name == "trickle")
      send_all(ssl.get(),
               "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n");
    // The first body byte is due half a second after the headers. Later deadlines are added to
    // this one rather than to the current time, so delays in the loop do not build up.
    auto next_byte = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    bool client_closed = false;
    while (!stopping_ && !client_closed) {
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, 20) > 0 && SSL_read(ssl.get(), buffer, sizeof buffer) <= 0) {
        client_closed = true;
      } else if (name == "trickle" && std::chrono::steady_clock::now() >= next_byte) {
        if (!send_all(ssl.get(), " ")) client_closed = true;
        std::lock_guard lock(mutex_);
        ++hits_[name + "#bytes"];
        next_byte += std::chrono::milliseconds(500);
      }
    }
    // Leaving the loop because the server stops does not count as a close by the client.
    if (client_closed) {
      std::lock_guard lock(mutex_);
      ++hits_[name + "#closed"];
    }
    ssl.reset();
    ::close(fd);
    return;
  }
  if (name == "not-json") {
    send_all(ssl.get(), reply("HTTP/1.1 200 OK", "", "<html><body>Service busy</body></html>"));
  } else if (name == "busy-45") {
    send_all(ssl.get(),
             reply("HTTP/1.1 429 Too Many Requests", "Retry-After: 45\r\n", "slow down"));
  } else {
    send_all(ssl.get(), reply("HTTP/1.1 404 Not Found", "", "no such fault"));
  }
  SSL_shutdown(ssl.get());
  ssl.reset();
  ::close(fd);
}

}  // namespace poolsift_test
