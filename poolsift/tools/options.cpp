/*
 * Turns the argument list into an Options value, or prints the help or version text itself and
 * says that no scan is wanted. parse_args walks the arguments once, left to right: it matches each
 * to a Name, through LONG_OPTIONS or the short forms, then a switch acts on that Name and fetches
 * a value where one is needed. The first argument it cannot take ends the walk with a UsageError,
 * so --help wins over a mistake behind it but not over one before it. Rules that join two options
 * wait for the end of the walk.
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
    "usage: poolsift-scan [--json] [--wide] [--watch=MINUTES]\n"
    "                     [--replay=FILE | --record=FILE [--force]] [--help] [--version]\n"
    "\n"
    "Scans BSC PancakeSwap pools and prints the five best candidates.\n"
    "  --json             print one JSON line {\"ranked\":[...],\"examined\":N,\"skipped\":N};\n"
    "                     with --watch one line a round, with its \"round\" and \"started_at\"\n"
    "  --wide             keep every column of the table; on a terminal narrower than the\n"
    "                     table the source link and then the ranges give way\n"
    "  --watch=MINUTES    scan again every MINUTES, counted from the start of one scan to the\n"
    "                     start of the next, until Ctrl+C; each table marks what changed\n"
    "  --replay=FILE      replay the recording FILE of a scan or watch (offline, in virtual\n"
    "                     time)\n"
    "  --record=FILE      scan live and make the recording FILE of every exchange; a file\n"
    "                     that exists is refused\n"
    "  --force            let --record replace a file that exists\n"
    "  -h, --help         show this help\n"
    "  -V, --version      show the version\n"
    "An option's value may follow it as the next argument or after \"=\".\n"
    "Exit status: 0 done, 1 the scan ended with an error, 2 usage error or a recording\n"
    "that cannot be read or written, 130 interrupted (Ctrl+C).\n";

const char* const HELP_HINT = "Try 'poolsift-scan --help'.";

namespace {

// A positive, finite number of minutes in plain decimal ("15", "0.5").
std::optional<double> minutes_of(std::string_view text) {
  double value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // The whole text must be used up, so "15m" fails, and so does "1e3", where the fixed format
  // stops at the e.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan" as numbers; isfinite turns them away.
  if (!std::isfinite(value) || !(value > 0)) return std::nullopt;
  return value;
}

enum class Name { help, version, json, wide, force, replay, record, watch };

struct LongOption {
  std::string_view name;
  Name id;
  const char* value;  // what its value is, for messages; null: it takes none
};

// A value text here means that the option's case calls take_value, which reads this entry through
// `option`. The short forms have no entry, so their cases must not call it.
constexpr LongOption LONG_OPTIONS[] = {
    {"help", Name::help, nullptr},      {"version", Name::version, nullptr},
    {"json", Name::json, nullptr},      {"wide", Name::wide, nullptr},
    {"force", Name::force, nullptr},    {"replay", Name::replay, "a file"},
    {"record", Name::record, "a file"}, {"watch", Name::watch, "a number of minutes"},
};

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

}  // namespace

Parsed parse_args(int argc, char** argv) {
  Parsed parsed;
  Options& o = parsed.options;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    Name id{};
    std::optional<std::string> value;  // given as --name=value
    const LongOption* option = nullptr;
    // Tested first, so that arg[1] exists below. The command has no positional arguments: an empty
    // one, a lone "-" and anything after "--" are refused.
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      throw UsageError{"unexpected argument " + quoted(arg)};
    } else if (arg == "--") {
      options_end = true;
      continue;
    } else if (arg[1] == '-') {
      const std::string_view body = arg.substr(2);
      const std::size_t equals = body.find('=');
      // Only the first "=" splits: "--replay=a=b" gives the name "replay" and the value "a=b".
      // Without one, `equals` is npos and the name is the whole body.
      const std::string_view name = body.substr(0, equals);
      for (const LongOption& candidate : LONG_OPTIONS) {
        if (candidate.name == name) option = &candidate;
      }
      if (option == nullptr)
        throw UsageError{"unknown option " + quoted(arg.substr(0, 2 + name.size()))};
      id = option->id;
      if (equals != std::string_view::npos) {
        // "--json=" fails too: the sign alone counts as giving a value.
        if (option->value == nullptr)
          throw UsageError{"option " + quoted("--" + std::string(name)) + " takes no value"};
        value = std::string(body.substr(equals + 1));
      }
    } else if (arg == "-h") {
      id = Name::help;
    } else if (arg == "-V") {
      id = Name::version;
    } else {
      throw UsageError{"unknown option " + quoted(arg)};
    }
    // The value of an option that takes one: after "=", else the next argument.
    auto take_value = [&]() -> std::string {
      const std::string name = "--" + std::string(option->name);
      if (!value) {
        if (i + 1 >= argc) throw UsageError{"option " + quoted(name) + " needs " + option->value};
        // Moving `i` here keeps the loop from reading the value as an option. The argument is
        // taken as it stands, even with a dash in front.
        value = argv[++i];
      }
      // Catches both "--replay=" and an empty next argument.
      if (value->empty()) throw UsageError{"option " + quoted(name) + " needs " + option->value};
      return *value;
    };
    switch (id) {
      case Name::help:
        std::cout << USAGE;
        parsed.done = true;
        return parsed;
      case Name::version:
        std::cout << "poolsift-scan " << POOLSIFT_VERSION << "\n";
        parsed.done = true;
        return parsed;
      case Name::json:
        o.json = true;
        break;
      case Name::wide:
        o.wide = true;
        break;
      case Name::force:
        o.force = true;
        break;
      case Name::replay:
        o.replay = take_value();
        break;
      case Name::record:
        o.record = take_value();
        break;
      case Name::watch: {
        const std::string text = take_value();
        o.watch_minutes = minutes_of(text);
        if (!o.watch_minutes)
          throw UsageError{"--watch needs a number of minutes above 0, not \"" + text + "\""};
        break;
      }
    }
  }
  // Checked after the loop, so --force may stand before or after --record.
  if (o.replay && o.record) throw UsageError{"--replay and --record exclude each other"};
  if (o.force && !o.record) throw UsageError{"--force goes with --record"};
  return parsed;
}

}  // namespace poolsift_scan
