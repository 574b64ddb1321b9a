// poolsift-scan: one scan, progress on stderr, the five best on stdout.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <poolsift/poolsift.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entry.hpp"
#include "terminal.hpp"

namespace {

using poolsift::Value;

constexpr const char* USAGE =
    "usage: poolsift-scan [--json] [--replay FILE | --record FILE] [--help] [--version]\n"
    "\n"
    "Scans BSC PancakeSwap pools and prints the five best candidates.\n"
    "  --json           print one JSON line {\"ranked\":[...],\"examined\":N,\"skipped\":N}\n"
    "  --replay FILE    replay a recorded scan (offline, in virtual time)\n"
    "  --record FILE    scan live and record every exchange to FILE\n"
    "  --help           show this help\n"
    "  --version        show the version\n"
    "Exit status: 0 done, 1 the scan ended with an error, 2 usage or cassette error.\n";

struct Options {
  bool json = false;
  std::optional<std::string> replay, record;
};

struct UsageError {
  std::string message;
};

Options parse_args(int argc, char** argv, bool& done) {
  Options o;
  done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto file = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError{std::string(arg) + " needs a file"};
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << USAGE;
      done = true;
      return o;
    } else if (arg == "--version") {
      std::cout << "poolsift-scan " << POOLSIFT_VERSION << "\n";
      done = true;
      return o;
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "--replay") {
      o.replay = file();
    } else if (arg == "--record") {
      o.record = file();
    } else {
      throw UsageError{"unknown argument: " + std::string(arg)};
    }
  }
  if (o.replay && o.record) throw UsageError{"--replay and --record exclude each other"};
  return o;
}

// Characters, not bytes, for padding columns of UTF-8 text.
std::size_t width(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string pad(const std::string& s, std::size_t w) {
  const std::size_t n = width(s);
  return n >= w ? s : s + std::string(w - n, ' ');
}

// The live status line on a terminal: what the scan is doing, how long it has
// been running and what it waits for. Progress lines are written above it.
class Status {
 public:
  explicit Status(bool enabled) : enabled_(enabled) {}
  bool enabled() const { return enabled_; }

  void line(const std::string& text) {
    clear();
    std::cerr << text << "\n";
    draw();
  }
  void set_step(std::string step) {
    step_ = std::move(step);
    draw();
  }
  void set_wait(double seconds) {
    wait_ = seconds;
    draw();
  }
  void set_elapsed(double seconds) { elapsed_ = seconds; }
  void clear() {
    if (enabled_ && shown_) std::cerr << "\r\x1b[K" << std::flush;
    shown_ = false;
  }
  void draw() {
    if (!enabled_) return;
    char buf[160];
    const int minutes = static_cast<int>(elapsed_ / 60), secs = static_cast<int>(elapsed_) % 60;
    if (wait_ > 0.05) {
      std::snprintf(buf, sizeof buf, "[%s] %d:%02d elapsed, waiting %.1f s", step_.c_str(), minutes,
                    secs, wait_);
    } else {
      std::snprintf(buf, sizeof buf, "[%s] %d:%02d elapsed", step_.c_str(), minutes, secs);
    }
    std::cerr << "\r\x1b[K" << buf << std::flush;
    shown_ = true;
  }

 private:
  bool enabled_;
  bool shown_ = false;
  std::string step_ = "starting";
  double wait_ = 0.0;
  double elapsed_ = 0.0;
};

// Passes time through and shows every pause on the status line; a long live
// pause counts down in slices.
class ShownClock final : public poolsift::Clock {
 public:
  ShownClock(std::shared_ptr<poolsift::Clock> inner, Status& status, bool live)
      : inner_(std::move(inner)), status_(status), live_(live), start_(inner_->monotonic()) {}
  double monotonic() override { return inner_->monotonic(); }
  double now() override { return inner_->now(); }
  void sleep(double seconds) override {
    if (!status_.enabled() || !live_ || !(seconds > 0)) {
      inner_->sleep(seconds);
      tick();
      return;
    }
    double left = seconds;
    while (left > 0) {
      status_.set_wait(left);
      const double slice = left < 0.25 ? left : 0.25;
      inner_->sleep(slice);
      left -= slice;
      tick();
    }
    status_.set_wait(0);
  }
  void tick() { status_.set_elapsed(inner_->monotonic() - start_); }

 private:
  std::shared_ptr<poolsift::Clock> inner_;
  Status& status_;
  bool live_;
  double start_;
};

// Keeps the elapsed time of the status line current around every request and
// ends the wait it shows.
class ShownTransport final : public poolsift::Transport {
 public:
  ShownTransport(std::shared_ptr<poolsift::Transport> inner, Status& status, ShownClock& clock)
      : inner_(std::move(inner)), status_(status), clock_(clock) {}
  poolsift::HttpReply send(const poolsift::HttpRequest& request) override {
    clock_.tick();
    status_.set_wait(0);
    auto reply = inner_->send(request);
    clock_.tick();
    return reply;
  }

 private:
  std::shared_ptr<poolsift::Transport> inner_;
  Status& status_;
  ShownClock& clock_;
};

// The status line's name of a scan step: the pool-list page, then the token
// under evaluation and what is asked about it.
std::string step_text(const poolsift::Step& step) {
  const std::string count = std::to_string(step.index) + "/" + std::to_string(step.total);
  switch (step.phase) {
    case poolsift::Step::Phase::discover:
      return "pool list " + count;
    case poolsift::Step::Phase::security:
      return "security of token " + count + ": " + step.symbol;
    case poolsift::Step::Phase::history:
      return "candles of token " + count + ": " + step.symbol;
  }
  return count;
}

std::string text_of(const Value& v) {
  return v.kind() == Value::Kind::text ? v.as_text() : poolsift::to_json(v);
}

double real_of(const poolsift::Record& row, std::string_view key) {
  const Value* v = row.find(key);
  if (v == nullptr) return NAN;
  if (v->kind() == Value::Kind::real) return v->as_real();
  if (v->kind() == Value::Kind::integer) return v->integer_to_double();
  return NAN;
}

std::string money(double x) {
  char buf[32];
  if (x >= 1e9) {
    std::snprintf(buf, sizeof buf, "$%.2fB", x / 1e9);
  } else if (x >= 1e6) {
    std::snprintf(buf, sizeof buf, "$%.2fM", x / 1e6);
  } else if (x >= 1e3) {
    std::snprintf(buf, sizeof buf, "$%.1fk", x / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "$%.0f", x);
  }
  return buf;
}

std::string price(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4g", x);
  return buf;
}

std::string fixed(double x, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  return buf;
}

void print_table(const poolsift::ScanResult& result) {
  const std::vector<std::string> head = {"#",          "symbol",     "score",        "liquidity",
                                         "volume 24h", "buys/sells", "tax buy/sell", "24 h range",
                                         "7 d range",  "dex",        "source"};
  std::vector<std::vector<std::string>> cells;
  int rank = 0;
  for (const auto& row : result.ranked) {
    auto at = [&](std::string_view key) -> std::string {
      const Value* v = row.find(key);
      return v ? text_of(*v) : "";
    };
    // The score as the row holds it: 90 for the integer, 90.0 for the double.
    cells.push_back(
        {std::to_string(++rank), at("symbol"), at("score"), money(real_of(row, "liquidity")),
         money(real_of(row, "volume")), at("buys") + "/" + at("sells"),
         fixed(real_of(row, "buy_tax"), 1) + "/" + fixed(real_of(row, "sell_tax"), 1) + " %",
         price(real_of(row, "low24")) + " - " + price(real_of(row, "high24")),
         price(real_of(row, "low7")) + " - " + price(real_of(row, "high7")), at("dex"),
         at("source_url")});
  }
  std::vector<std::size_t> widths(head.size());
  for (std::size_t c = 0; c < head.size(); ++c) {
    widths[c] = width(head[c]);
    for (const auto& r : cells) widths[c] = std::max(widths[c], width(r[c]));
  }
  auto print_row = [&](const std::vector<std::string>& r) {
    std::string out;
    for (std::size_t c = 0; c < r.size(); ++c) {
      out += c + 1 < r.size() ? pad(r[c], widths[c]) + "  " : r[c];
    }
    std::cout << out << "\n";
  };
  if (!cells.empty()) {
    print_row(head);
    for (const auto& r : cells) print_row(r);
    std::cout << "\n";
  } else {
    std::cout << "No token passed all checks.\n";
  }
  const auto passed = result.examined - result.skipped;
  std::cout << "examined " << result.examined << ", skipped " << result.skipped << ", passed "
            << passed;
  if (passed > static_cast<std::int64_t>(result.ranked.size())) {
    std::cout << " (the best " << result.ranked.size() << " shown)";
  }
  std::cout << "\n";
}

void print_json(const poolsift::ScanResult& result) {
  std::cout << poolsift::to_json(result) << "\n";
}

}  // namespace

int poolsift_scan::run(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  Options options;
  try {
    bool done = false;
    options = parse_args(argc, argv, done);
    if (done) return 0;
  } catch (const UsageError& e) {
    std::cerr << "poolsift-scan: " << e.message << "\n" << USAGE;
    return 2;
  }

  Status status(poolsift_scan::prepare_stderr_terminal());
  std::shared_ptr<poolsift::Transport> transport;
  std::shared_ptr<poolsift::Clock> clock;
  try {
    if (options.replay) {
      auto replay = poolsift::open_cassette(*options.replay);
      transport = std::move(replay.transport);
      clock = std::move(replay.clock);
    } else {
      clock = poolsift::system_clock();
      transport = poolsift::default_transport();
      if (options.record) {
        transport = poolsift::recording_transport(transport, *options.record, clock->now());
      }
    }
  } catch (const poolsift::Error& e) {
    std::cerr << "poolsift-scan: " << e.kind() << ": " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "poolsift-scan: " << e.what() << "\n";
    return 2;
  }

  auto shown_clock = std::make_shared<ShownClock>(clock, status, !options.replay);
  auto shown_transport = std::make_shared<ShownTransport>(transport, status, *shown_clock);
  poolsift::Scanner scanner(
      [&](const std::string& msg) { status.line(msg); },
      poolsift::ScannerOptions{shown_transport, shown_clock, [&](const poolsift::Step& step) {
                                 status.set_step(step_text(step));
                               }});
  poolsift::ScanResult result;
  try {
    status.draw();
    result = scanner.scan();
    status.clear();
  } catch (const poolsift::Error& e) {
    status.clear();
    std::cerr << e.kind() << ": " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    status.clear();
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }

  if (options.json) {
    print_json(result);
  } else {
    print_table(result);
  }
  std::cout << std::flush;
  return std::cout.good() ? 0 : 1;
}
