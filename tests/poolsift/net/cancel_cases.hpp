#pragma once
// The places where a cancel must end a scan at once, over the libcurl transport
// and the local TLS servers: for the cancel test and the latency program.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cancel_scan.hpp"

namespace poolsift_test {

struct CancelCase {
  const char* name;
  const char* fault;  // what the scan's first request meets at the fault server; "": none
  // The scan waits where it is to be cancelled once the fault server has seen
  // `events` more of `event`; with no event, once the second page's message came.
  const char* event;
  int events;
  std::size_t recorded;  // exchanges on the cassette by then
};

extern const std::vector<CancelCase> CANCEL_CASES;

// The test of `in_place` for one run of the case, counted from now.
std::function<bool(const Messages&)> in_place(const CancelCase& c);

// Every request of a scan to the good server (pool lists as empty pages); the
// first to the fault server's `fault` when one is named.
std::shared_ptr<CountingTransport> scan_transport(const std::string& fault);

}  // namespace poolsift_test
