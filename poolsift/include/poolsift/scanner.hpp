#pragma once
// The scanner handle: throttled, retrying JSON access and the scan itself.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "poolsift/export.hpp"
#include "poolsift/transport.hpp"
#include "poolsift/value.hpp"

namespace poolsift {

using Progress = std::function<void(const std::string& msg)>;
using CandidateRow = Record;

// How far a scan has come and how long the rest takes at least, for a progress
// bar. It counts GeckoTerminal requests, the ones kept 6.2 s apart: they set the
// pace of a scan (GoPlus requests are not spaced).
struct Estimate {
  // Sent so far by the scan under way (a retry of a busy reply is no new request).
  std::size_t requests_made = 0;
  // Expected in all: the 4 pool-list pages and one candle request per token still
  // in the running, so 20 until the tokens are chosen, less for each token that
  // is chosen out or dropped before its candles.
  std::size_t requests_total = 0;
  // Until the last of them can go out: the spacing still due and the busy waits
  // already announced. The replies' own time is not counted.
  double seconds_left = 0.0;
};

// Where a scan is, for a status display: one step before each request it makes
// on its own account (a retry of a busy reply is no new step). index counts
// from 1 within its phase; total is the number of pool-list pages while
// discovering, then the number of tokens chosen for evaluation.
struct Step {
  enum class Phase {
    discover,  // reading a pool-list page
    security,  // asking GoPlus about a token
    history,   // reading a token's hourly candles
  };
  Phase phase = Phase::discover;
  std::size_t index = 0;
  std::size_t total = 0;
  std::string
      symbol;  // the token under evaluation, as its messages show it; empty while discovering
  Estimate estimate = {};  // as it stands at this step, before its request
};
using StepCallback = std::function<void(const Step& step)>;

struct ScanResult {
  std::vector<CandidateRow> ranked;
  std::int64_t examined = 0;
  std::int64_t skipped = 0;
};

struct ScannerOptions {
  std::shared_ptr<Transport> transport;  // null: default_transport()
  std::shared_ptr<Clock> clock;          // null: system_clock()
  // Called beside progress at every step; like progress, on the scanning thread.
  StepCallback on_step = {};
};

class POOLSIFT_API Scanner {
 public:
  explicit Scanner(Progress progress = {});
  Scanner(Progress progress, ScannerOptions options);

  Value get(const std::string& url, const Record& params = {});
  // A row whose data is malformed or whose requests fail (KeyError, TypeError,
  // ValueError, OSError) is skipped; any other failure ends the scan, and so does
  // the end of a replayed recording (CassetteExhausted, a URLError).
  ScanResult scan();
  // Stops the get or scan running on another thread: it ends with CancelledError
  // at once, wherever it is: in a wait (spacing, busy reply), in a request on the
  // wire (the attempt is aborted and its connection closed, whatever it waited
  // for), or at its next request, progress message or step. It sends nothing
  // more and a recording cassette records nothing of the aborted attempt. Safe
  // from any thread while the Scanner lives; with no operation running it does
  // nothing (the next one starts afresh), so a cancel that comes just before an
  // operation starts is lost. To cancel without that race, throw from the
  // progress or step callback: they run on the scanning thread, and what they
  // throw ends the operation.
  void cancel();
  // The estimate of the scan under way, or of the last one once it ended (zeros
  // before the first). Safe from any thread while the Scanner lives, as long as
  // its clock may be read from any thread (the system and replay clocks may).
  Estimate estimate() const;

  Progress progress;
  double last_gt = 0.0;

 private:
  struct Activity;
  class Operation;
  class Run;
  void checkpoint() const;
  void notify(const std::string& msg);
  void notify(const Step& step);
  void pause(double seconds);
  void expect_requests(std::size_t total);
  void gt_request_sent(bool retry);
  void busy_wait_announced(double seconds, bool resend);

  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Clock> clock_;
  StepCallback on_step_;
  std::shared_ptr<Activity> activity_;
};

// The result as one JSON record: {"ranked":[...],"examined":N,"skipped":N},
// each row's keys in their order.
POOLSIFT_API std::string to_json(const ScanResult& result);

}  // namespace poolsift
