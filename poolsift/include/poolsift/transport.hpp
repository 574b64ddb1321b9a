#pragma once
// Seams of the scanner: one HTTP attempt, and time. Tests and replays put
// their own behind them; the defaults talk to the network and the system clocks.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "poolsift/errors.hpp"
#include "poolsift/export.hpp"

namespace poolsift {

// A flag that any thread may raise and that wakes whoever waits on it.
class POOLSIFT_API CancelFlag {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Blocks for `seconds` or until the flag is raised; true when it is raised.
  bool wait_for(double seconds) const;

  // What a transport registers for the length of an attempt, so that a cancel
  // also ends the wait for the network that the attempt is in. While a Waker
  // lives, raising the flag calls its function on the raising thread, under the
  // flag's lock: it must be quick and must not use the flag. A Waker made while
  // the flag is up calls it at once. When the destructor returns, the function
  // is neither running nor called again, so it may use the attempt's own state.
  class POOLSIFT_API Waker {
   public:
    Waker(const CancelFlag& flag, std::function<void()> wake);
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

   private:
    friend class CancelFlag;
    const CancelFlag& flag_;
    std::function<void()> wake_;
  };

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable raised_;
  bool set_ = false;
  mutable std::vector<const Waker*> wakers_;
};

struct HttpRequest {
  std::string url;
  Headers headers;
  double timeout = 20.0;  // seconds, for connecting and for every wait for data
  // Raised before or during the attempt: it ends at once with CancelledError,
  // its connection closed, whatever it was waiting for. Null: no cancel.
  const CancelFlag* cancel = nullptr;
};

struct HttpReply {
  int status = 0;
  Headers headers;
  std::string body;
};

// Exactly one attempt: follows redirects (https only), verifies certificates and
// returns the final status, headers and body for any status. Throws URLError when
// no reply arrived, TimeoutError when a reply stalls, OSError when a transfer breaks,
// and CancelledError (never one of those) when request.cancel is raised.
class POOLSIFT_API Transport {
 public:
  virtual ~Transport() = default;
  virtual HttpReply send(const HttpRequest& request) = 0;
};

class POOLSIFT_API Clock {
 public:
  virtual ~Clock() = default;
  virtual double monotonic() = 0;  // seconds
  virtual double now() = 0;        // seconds since the Unix epoch
  virtual void sleep(double seconds) = 0;
  // A sleep that ends early once `cancel` is raised (the caller checks the flag
  // afterwards). The default only skips the sleep when the flag is already up,
  // so a clock of virtual time need not override it.
  virtual void interruptible_sleep(double seconds, const CancelFlag& cancel);
};

// Largest reply body a transport accepts; a larger one fails the attempt with OSError.
inline constexpr std::size_t MAX_BODY_BYTES = 64u * 1024u * 1024u;

struct CurlOptions {
  std::string ca_file;                  // empty: the system trust store
  std::vector<std::string> connect_to;  // CURLOPT_CONNECT_TO entries; empty: real hosts
};
// Not built on Windows: there it throws OSError.
POOLSIFT_API std::shared_ptr<Transport> curl_transport(CurlOptions options = {});

#if defined(_WIN32)
struct WinHttpOptions {
  // Also fetch a plain http:// address (the first one only; redirects stay
  // https-only). For tests against a local server without a certificate.
  bool allow_http_for_tests = false;
};
// WinHTTP with the system's proxy settings and certificate store.
POOLSIFT_API std::shared_ptr<Transport> winhttp_transport(WinHttpOptions options = {});
#endif

// The platform's default transport (libcurl here, WinHTTP on Windows).
POOLSIFT_API std::shared_ptr<Transport> default_transport();
POOLSIFT_API std::shared_ptr<Clock> system_clock();

}  // namespace poolsift
