#pragma once
// What Scanner::cancel needs to know: whether an operation runs, and the flag
// that stops it. Shared by get and scan, which nest (a scan's gets). Beside it,
// what Scanner::estimate reads, which other threads may ask for too.
#include <cstddef>
#include <mutex>

#include "poolsift/scanner.hpp"
#include "poolsift/transport.hpp"

namespace poolsift {

struct Scanner::Activity {
  std::mutex mutex;
  int depth = 0;  // operations under way: a scan and the get inside it count two
  CancelFlag cancel;

  // The pace of the scan under way; guarded by the mutex.
  struct Pace {
    std::size_t made = 0, total = 0;  // GeckoTerminal requests sent and expected
    double next_slot = 0.0;           // monotonic time the next GeckoTerminal request may go out
    double wait_until = 0.0;          // monotonic end of the last busy wait announced
    bool resend = false;  // that wait is for a GeckoTerminal request still to be sent again
  } pace;
};

// Marks an operation under way. The outermost one starts with the flag down and
// lowers it when it ends, so a cancel before or after it changes nothing.
class Scanner::Operation {
 public:
  explicit Operation(Activity& activity) : activity_(activity) {
    std::lock_guard lock(activity_.mutex);
    if (activity_.depth++ == 0) activity_.cancel.clear();
  }
  ~Operation() {
    std::lock_guard lock(activity_.mutex);
    if (--activity_.depth == 0) activity_.cancel.clear();
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

 private:
  Activity& activity_;
};

}  // namespace poolsift
