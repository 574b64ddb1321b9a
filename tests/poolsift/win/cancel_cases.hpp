#pragma once
// The places where a cancel must end a scan at once, over the WinHTTP transport
// and the local server: for the cancel test and the latency program.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cancel_scan.hpp"
#include "local_http_server.hpp"

namespace poolsift_test {

struct CancelCase {
  const char* name;
  const char* first;  // where the scan's first request goes; "": "/pools" like the rest
  // The scan waits where it is to be cancelled once the server has counted
  // `events` more of `event`; with no event, once the second page's message came.
  const char* event;
  int events;
  std::size_t recorded;  // exchanges on the cassette by then
};

inline const std::vector<CancelCase> CANCEL_CASES = {
    {"spacing wait before the second page", "", "", 0, 1},
    {"a request the server accepted and never answers", "/hang", "/hang", 1, 0},
    {"a body that trickles in, a byte every 0.5 s", "/trickle", "/trickle#bytes", 2, 0},
};

inline std::function<bool(const Messages&)> in_place(const CancelCase& c, LocalServer& server) {
  const std::string event = c.event;
  if (event.empty()) {
    return [](const Messages& messages) {
      return !messages.empty() && messages.back() == "دریافت استخرها: trending_pools / 2";
    };
  }
  const int wanted = server.count(event) + c.events;
  return [&server, event, wanted](const Messages&) { return server.count(event) >= wanted; };
}

// Every request of a scan to the server's "/pools" (a page without usable
// pools); the first to `first` when one is named.
inline std::shared_ptr<CountingTransport> scan_transport(const LocalServer& server,
                                                         const std::string& first) {
  const auto transport = poolsift::winhttp_transport({.allow_http_for_tests = true});
  const std::string base = server.base();
  return std::make_shared<CountingTransport>(
      [transport, base, first](const poolsift::HttpRequest& request, int nth) {
        poolsift::HttpRequest routed = request;
        routed.url = base + (nth == 1 && !first.empty() ? first : "/pools");
        return transport->send(routed);
      });
}

}  // namespace poolsift_test
