#pragma once
// The command's arguments.
#include <optional>
#include <string>

namespace poolsift_scan {

extern const char* const USAGE;

struct Options {
  bool json = false;
  std::optional<std::string> replay, record;
  std::optional<double> watch_minutes;  // scan again this often, start to start
};

// What the arguments ask for: a scan (or a watch) with its options, or only the
// help or version text, which `parse_args` has already printed.
struct Parsed {
  Options options;
  bool done = false;
};

struct UsageError {
  std::string message;
};

// Throws UsageError for arguments it cannot take.
Parsed parse_args(int argc, char** argv);

}  // namespace poolsift_scan
