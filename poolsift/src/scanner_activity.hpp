#pragma once
// What Scanner::cancel needs to know: whether an operation runs, and the flag
// that stops it. Shared by get and scan, which nest (a scan's gets).
#include <mutex>

#include "poolsift/scanner.hpp"
#include "poolsift/transport.hpp"

namespace poolsift {

struct Scanner::Activity {
  std::mutex mutex;
  int depth = 0;  // operations under way: a scan and the get inside it count two
  CancelFlag cancel;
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
