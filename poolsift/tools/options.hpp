#pragma once
// The command's arguments, read the GNU way: `--name VALUE` or `--name=VALUE`,
// short `-h` and `-V`, `--` ends the options.
#include <optional>
#include <string>

namespace poolsift_scan {

extern const char* const USAGE;
// The one line that follows a usage error.
extern const char* const HELP_HINT;

struct Options {
  bool json = false;
  bool wide = false;   // every column of the table, however wide the terminal
  bool force = false;  // --record may replace a file that exists
  std::optional<std::string> replay, record;
  std::optional<double> watch_minutes;  // scan again this often, start to start
};

// What the arguments ask for: a scan (or a watch) with its options, or only the
// help or version text, which `parse_args` has already printed.
struct Parsed {
  Options options;
  bool done = false;
};

// One line, without the program's name: "unknown option '--bogus'".
struct UsageError {
  std::string message;
};

// Throws UsageError for arguments it cannot take.
Parsed parse_args(int argc, char** argv);

}  // namespace poolsift_scan
