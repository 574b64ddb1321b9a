/*
 * Turns the command line into Options in one left-to-right pass, and answers --help and --version
 * itself on stdout. parse_args either returns a Parsed or throws UsageError, whose message
 * run_command prints with USAGE before it exits with 2. File names go on as plain text; only the
 * minutes of --watch are checked for their value.
 */
#include "options.hpp"

#include <charconv>
#include <cmath>
#include <iostream>
#include <poolsift/version.hpp>
#include <string_view>
#include <system_error>

namespace poolsift_scan {

const char* const USAGE =
    "usage: poolsift-scan [--json] [--watch MINUTES] [--replay FILE | --record FILE] [--help]\n"
    "                     [--version]\n"
    "\n"
    "Scans BSC PancakeSwap pools and prints the five best candidates.\n"
    "  --json             print one JSON line {\"ranked\":[...],\"examined\":N,\"skipped\":N};\n"
    "                     with --watch one line a round, with its \"round\" and \"started_at\"\n"
    "  --watch MINUTES    scan again every MINUTES, counted from the start of one scan to the\n"
    "                     start of the next, until Ctrl+C; each table marks what changed\n"
    "  --replay FILE      replay a recorded scan or watch (offline, in virtual time)\n"
    "  --record FILE      scan live and record every exchange to FILE\n"
    "  --help             show this help\n"
    "  --version          show the version\n"
    "Exit status: 0 done, 1 the scan ended with an error, 2 usage or cassette error,\n"
    "130 interrupted (Ctrl+C).\n";

namespace {

// A positive, finite number of minutes in plain decimal ("15", "0.5").
std::optional<double> minutes_of(std::string_view text) {
  double value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // from_chars stops without an error at the first character it cannot use: "15m" gives 15 with
  // `end` at the m, and "1e3" gives 1, as the fixed format takes no exponent. Text not used up to
  // its end is refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan" as numbers, so both are refused here along with 0 and
  // negatives.
  if (!std::isfinite(value) || !(value > 0)) return std::nullopt;
  return value;
}

}  // namespace

Parsed parse_args(int argc, char** argv) {
  Parsed parsed;
  Options& o = parsed.options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Moves the loop's own `i` on, so the value is not read again as an option. The next argument
    // is taken whatever it looks like: "--replay --json" names a file called --json.
    auto value = [&](const char* what) -> std::string {
      if (i + 1 >= argc) throw UsageError{std::string(arg) + " needs " + what};
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << USAGE;
      parsed.done = true;
      return parsed;
    } else if (arg == "--version") {
      std::cout << "poolsift-scan " << POOLSIFT_VERSION << "\n";
      parsed.done = true;
      return parsed;
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "--replay") {
      o.replay = value("a file");
    } else if (arg == "--record") {
      o.record = value("a file");
    } else if (arg == "--watch") {
      const std::string text = value("a number of minutes");
      o.watch_minutes = minutes_of(text);
      if (!o.watch_minutes)
        throw UsageError{"--watch needs a number of minutes above 0, not \"" + text + "\""};
    } else {
      throw UsageError{"unknown argument: " + std::string(arg)};
    }
  }
  // Tested after the loop, so the order of the two does not matter.
  if (o.replay && o.record) throw UsageError{"--replay and --record exclude each other"};
  return parsed;
}

}  // namespace poolsift_scan
