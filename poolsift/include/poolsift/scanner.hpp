#pragma once
// The scanner handle: throttled, retrying JSON access and the scan itself.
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

struct ScanResult {
  std::vector<CandidateRow> ranked;
  std::int64_t examined = 0;
  std::int64_t skipped = 0;
};

struct ScannerOptions {
  std::shared_ptr<Transport> transport;  // null: default_transport()
  std::shared_ptr<Clock> clock;          // null: system_clock()
};

class POOLSIFT_API Scanner {
 public:
  explicit Scanner(Progress progress = {});
  Scanner(Progress progress, ScannerOptions options);

  Value get(const std::string& url, const Record& params = {});
  ScanResult scan();

  Progress progress;
  double last_gt = 0.0;

 private:
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace poolsift
