/*
 * Sends a scan's first request to a chosen fault and the rest to the good server, and tells when
 * the scan has reached the wait to be cancelled. A case without a fault is recognised by the
 * scan's last message, the others by the fault server's hit counts.
 */
#include "cancel_cases.hpp"

#include "local_servers.hpp"

namespace poolsift_test {
namespace {

std::shared_ptr<poolsift::Transport> transport_to(int port) {
  poolsift::CurlOptions options;
  options.ca_file = servers().ca_file;
  options.connect_to = {LocalServers::route(HOST, port)};
  return poolsift::curl_transport(options);
}

}  // namespace

const std::vector<CancelCase> CANCEL_CASES = {
    // The second page's message comes right before its 6.2 s spacing wait.
    {"spacing wait before the second page", "", "", 0, 1},
    {"a request the server accepted and never answers", "hang", "hang", 1, 0},
    {"a body that trickles in, a byte every 0.5 s", "trickle", "trickle#bytes", 2, 0},
};

std::function<bool(const Messages&)> in_place(const CancelCase& c) {
  const std::string event = c.event;
  if (event.empty()) {
    return [](const Messages& messages) {
      return !messages.empty() && messages.back() == "دریافت استخرها: trending_pools / 2";
    };
  }
  // The hits so far are read when the test is made, not when it is called, so it must be made
  // before the scan starts. With 5 bytes already counted, the trickle case waits for 7.
  const int wanted = servers().fault_hits(event) + c.events;
  return [event, wanted](const Messages&) { return servers().fault_hits(event) >= wanted; };
}

std::shared_ptr<CountingTransport> scan_transport(const std::string& fault) {
  auto good = transport_to(servers().good_port);
  auto faulty = transport_to(servers().fault_port);
  return std::make_shared<CountingTransport>(
      [good, faulty, fault](const poolsift::HttpRequest& request, int nth) {
        // The count starts at 1 for the scan's first request.
        if (nth > 1 || fault.empty()) return good->send(request);
        // Only the URL changes in the copy; the time-out and the cancel flag stay those of the
        // scan, so a cancel still reaches this request.
        poolsift::HttpRequest routed = request;
        routed.url = "https://" + HOST + "/fault/" + fault;
        return faulty->send(routed);
      });
}

}  // namespace poolsift_test
