// The command's flow: one scan, or a watch of rounds with pauses between them;
// Ctrl+C, the status line and the output around the Scanner.
#include "command.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <poolsift/poolsift.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "interrupt.hpp"
#include "options.hpp"
#include "result_output.hpp"
#include "round_changes.hpp"
#include "status_line.hpp"
#include "terminal.hpp"

namespace poolsift_scan {
namespace {

// The command's hold on every request: none goes out once Ctrl+C came. It
// counts the exchanges of a round.
class CommandTransport final : public poolsift::Transport {
 public:
  CommandTransport(std::shared_ptr<poolsift::Transport> inner, const Interrupt& interrupt)
      : inner_(std::move(inner)), interrupt_(interrupt) {}

  poolsift::HttpReply send(const poolsift::HttpRequest& request) override {
    if (interrupt_.requested()) throw poolsift::CancelledError("interrupted");
    try {
      poolsift::HttpReply reply = inner_->send(request);
      ++exchanges_;
      return reply;
    } catch (const poolsift::CassetteExhausted&) {
      throw;  // no exchange: the recording ends here
    } catch (...) {
      ++exchanges_;  // a failure replayed, or met live, is an exchange of the round too
      throw;
    }
  }

  void begin_round() { exchanges_ = 0; }
  std::size_t exchanges() const { return exchanges_; }

 private:
  std::shared_ptr<poolsift::Transport> inner_;
  const Interrupt& interrupt_;
  std::size_t exchanges_ = 0;  // on the scanning thread only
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

// The step the status line names, set on the scanning thread, read on the line's.
class CurrentStep {
 public:
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  std::string get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// NO_COLOR set to anything but the empty text turns colour off.
bool colour_wanted() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0';
}

// "11:25:12", in local time.
std::string local_clock(double seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  char buf[32] = "?";
  if (const std::tm* local = std::localtime(&t)) std::strftime(buf, sizeof buf, "%H:%M:%S", local);
  return buf;
}

// "poolsift-scan: URLError: ...", an error that ended a scan or a round.
std::string scan_error(const char* kind, const char* message) {
  return std::string("poolsift-scan: ") + kind + ": " + message;
}

// The width the table keeps to: on a terminal, COLUMNS when it holds a
// number, else the terminal's own; none with --wide or for a pipe or a file,
// whose readers get every column as they always did.
std::size_t table_fit(const Options& options) {
  if (options.wide || !stdout_is_terminal()) return 0;
  if (const char* columns = std::getenv("COLUMNS")) {
    const std::string_view text = columns;
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size() && value > 0) return value;
  }
  const int own = stdout_columns();
  return own > 0 ? static_cast<std::size_t>(own) : 0;
}

}  // namespace

int run_command(int argc, char** argv, const LiveTransport& live_transport) {
  std::ios::sync_with_stdio(false);
  Options options;
  try {
    Parsed parsed = parse_args(argc, argv);
    if (parsed.done) return 0;
    options = std::move(parsed.options);
  } catch (const UsageError& e) {
    std::cerr << "poolsift-scan: " << e.message << "\n" << HELP_HINT << "\n";
    return 2;
  }

  Interrupt interrupt;  // from here on Ctrl+C is the command's
  StatusLine status(prepare_stderr_terminal());
  const bool colour = !options.json && prepare_stdout_colour() && colour_wanted();
  const bool watch = options.watch_minutes.has_value();
  const std::size_t fit = table_fit(options);

  std::shared_ptr<poolsift::Transport> transport;
  std::shared_ptr<poolsift::Clock> clock;
  try {
    if (options.replay) {
      auto replay = poolsift::open_cassette(*options.replay);
      if (!replay.warning.empty()) status.line("poolsift-scan: warning: " + replay.warning);
      transport = std::move(replay.transport);
      clock = std::move(replay.clock);
    } else {
      clock = poolsift::system_clock();
      transport = live_transport();
      if (options.record) {
        transport = poolsift::recording_transport(
            transport, *options.record, clock->now(),
            options.force ? poolsift::ExistingFile::replace : poolsift::ExistingFile::refuse);
      }
    }
  } catch (const poolsift::FileExistsError& e) {
    status.line(std::string("poolsift-scan: ") + e.what() + "; --force replaces it");
    return 2;
  } catch (const poolsift::Error& e) {
    status.line(std::string("poolsift-scan: ") + e.kind() + ": " + e.what());
    return 2;
  } catch (const std::exception& e) {
    status.line(std::string("poolsift-scan: ") + e.what());
    return 2;
  }

  auto command_transport = std::make_shared<CommandTransport>(transport, interrupt);
  CurrentStep step;
  std::optional<poolsift::Scanner> scanner;
  // A Ctrl+C that came before the scan was under way stops it at its first callback.
  auto stopped = [&] {
    if (!interrupt.requested()) return false;
    scanner->cancel();
    return true;
  };
  scanner.emplace(
      [&](const std::string& msg) {
        if (!stopped()) status.line(msg);
      },
      poolsift::ScannerOptions{command_transport, clock, [&](const poolsift::Step& s) {
                                 if (!stopped()) step.set(step_text(s));
                               }});
  const Interrupt::Handler on_interrupt = interrupt.on_interrupt([&] {
    status.hide();
    status.line("poolsift-scan: interrupted");
    scanner->cancel();
  });

  // Waits until the next round is due: in virtual time on a replay, else for
  // real, counting down; false when Ctrl+C came.
  auto pause = [&](double seconds, int next_round) {
    if (!status.enabled()) {
      status.line("poolsift-scan: next scan (round " + std::to_string(next_round) + ") at " +
                  local_clock(clock->now() + seconds));
    }
    if (options.replay) {
      clock->sleep(seconds);
      return !interrupt.requested();
    }
    const double due = clock->monotonic() + seconds;
    status.show(
        [&clock, due, next_round] { return countdown_text(next_round, due - clock->monotonic()); });
    const bool interrupted = interrupt.wait_for(seconds);
    status.hide();
    return !interrupted;
  };

  std::optional<poolsift::ScanResult> previous;  // the last round that gave a result
  for (int number = 1;; ++number) {
    const double started = clock->monotonic();
    const Round round{number, clock->now()};
    command_transport->begin_round();
    step.set("starting");
    status.show([&] { return progress_text(scanner->estimate(), step.get()); });
    std::optional<poolsift::ScanResult> result;
    try {
      result = scanner->scan();
      status.hide();
    } catch (const poolsift::CassetteExhausted& e) {
      status.hide();
      if (interrupt.requested()) return INTERRUPTED_EXIT;
      // A watch recorded round by round ends cleanly where a round begins.
      if (watch && number > 1 && command_transport->exchanges() == 0) {
        status.line("poolsift-scan: the recording ends after round " + std::to_string(number - 1));
        return 0;
      }
      status.line(scan_error(e.kind(), e.what()));
      return 1;
    } catch (const poolsift::Error& e) {
      status.hide();
      if (interrupt.requested()) return INTERRUPTED_EXIT;
      status.line(scan_error(e.kind(), e.what()));
      if (!watch) return 1;
    } catch (const std::exception& e) {
      status.hide();
      if (interrupt.requested()) return INTERRUPTED_EXIT;
      status.line(scan_error("Error", e.what()));
      if (!watch) return 1;
    }
    if (interrupt.requested()) return INTERRUPTED_EXIT;

    // A failed round of a watch prints nothing; the next one compares with the
    // last that printed.
    if (result) {
      if (options.json) {
        print_json(std::cout, *result, watch ? std::optional<Round>(round) : std::nullopt);
      } else {
        if (watch) std::cout << (number > 1 ? "\n" : "") << round_heading(round) << "\n";
        const std::optional<RoundChanges> changes =
            previous ? std::optional<RoundChanges>(compare_rounds(*previous, *result))
                     : std::nullopt;
        print_table(std::cout, *result, changes ? &*changes : nullptr, colour, fit);
      }
      std::cout << std::flush;
      if (!std::cout.good()) return 1;
      previous = std::move(result);
    }
    if (!watch) return interrupt.requested() ? INTERRUPTED_EXIT : 0;

    // Start to start, and never before this round ended.
    const double wait = std::max(0.0, started + *options.watch_minutes * 60 - clock->monotonic());
    if (!pause(wait, number + 1)) return INTERRUPTED_EXIT;
  }
}

}  // namespace poolsift_scan
