#pragma once
// One running program per data folder, written once and run against the
// built program on each platform: under Xvfb on Linux, under Wine on Windows.
// A platform takes part by providing an InstanceDriver: the suite
// (single_instance_contract.cpp) starts, kills, freezes and closes programs
// through it, pokes the first's listener as another program would, and asks
// it which window is in front. Each platform's test program compiles the
// suite together with its own driver and defines make_instance_driver().
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace paneshell::instance {

// A program started by the driver; ended (killed) when dropped.
class Running {
 public:
  virtual ~Running() = default;
};

// How a later start went.
struct LaterStart {
  std::optional<int> exit_code;  // nullopt: it still ran after the driver's limit
  // Until it ended, or showed its start-up box (which the driver then closed
  // as the user does).
  std::chrono::milliseconds took{0};
  bool showed_box = false;
};

class InstanceDriver {
 public:
  virtual ~InstanceDriver() = default;

  // Why this platform cannot run the suite here (no display); empty when it can.
  virtual std::string cannot_run() const { return {}; }

  // The data folder of the programs started for `folder` (a name of the
  // driver's own choosing per folder, as "one" and "two").
  virtual std::filesystem::path data(const std::string& folder) const = 0;
  // Starts the program for `folder` and waits until its window shows its page.
  virtual std::unique_ptr<Running> start(const std::string& folder) = 0;
  // Starts another copy for `folder` and waits for its end.
  virtual LaterStart start_later(const std::string& folder) = 0;
  // Whether a first that does not answer is reported in a box as well as in
  // the data folder (the box is switched off where no user is at hand).
  virtual bool reports_in_a_box() const = 0;
  // The limit on a later start's time: it must end within 1 s, but this
  // machine may be loaded.
  virtual std::chrono::milliseconds quick() const = 0;

  // Kills `program`, as a crash or the task manager does, and waits for its end.
  virtual void kill(Running& program) = 0;
  // Stops or resumes every thread of `program`.
  virtual void freeze(Running& program, bool frozen) = 0;
  // Closes the window as its close button does; the exit code.
  virtual std::optional<int> close(Running& program) = 0;

  // Takes the window of `program` out of the user's sight: a window of the
  // test's own covers it (X11), or it is minimised (Windows).
  virtual void put_away(Running& program) = 0;
  // Whether the window of `program` is back in front of the user.
  virtual bool in_front(Running& program) = 0;
  // The shown main windows of `program`.
  virtual int windows(Running& program) = 0;
  // Every way another program has to send rubbish to the listener of
  // `program`, short of the real request; returns once the program has had
  // time to act on it, having checked that the listener is still there and
  // nothing of the test's own was pushed aside.
  virtual void poke_listener(Running& program) = 0;

  // The file a listener keeps in the data folder, if it keeps one.
  virtual std::optional<std::string> listener_file() const { return std::nullopt; }
  // The data folders the engine was started with, in order, by all programs.
  virtual std::vector<std::string> inits() = 0;
  // The pages loaded so far, by all programs.
  virtual int pages_loaded() = 0;
};

// Polls `condition` until it holds or `limit` passes.
template <typename Condition>
bool eventually(Condition condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A path as UTF-8 text, as the program writes it in its reports.
inline std::string text_of(const std::filesystem::path& path) {
  const std::u8string bytes = path.u8string();
  return {bytes.begin(), bytes.end()};
}

// Defined by each platform's test program: a fresh driver per row.
std::unique_ptr<InstanceDriver> make_instance_driver();

}  // namespace paneshell::instance
