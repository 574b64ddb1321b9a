// The single-instance suite's driver for the built program on Linux, in real
// windows under Xvfb: the listener is the data folder's socket, and a window
// of the test's own covers the program's when the suite puts it away.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <random>
#include <sstream>

#include "instance_driver.hpp"
#include "program_fixture.hpp"

namespace {

using namespace e2e;
using namespace paneshell::instance;
using Clock = std::chrono::steady_clock;

// Owns its Program by value, so destroying this object also ends the process: Program's destructor
// kills and reaps one that still runs.
struct PosixRunning : Running {
  PosixRunning(const fs::path& base, const std::string& page) : program(base, page) {}
  Program program;
};

// The cast is unchecked. It holds because start() hands out nothing but PosixRunning objects.
Program& program_of(Running& running) { return static_cast<PosixRunning&>(running).program; }

// A connection to the socket at `socket_path` that sends `bytes` and then goes.
void send_to(const fs::path& socket_path, const std::string& bytes) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the copy leaves out the last byte, so the path stays
  // NUL-terminated; a path too long for sun_path would be cut short.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // The program may hang up before it has taken everything: MSG_NOSIGNAL turns the SIGPIPE that
  // would end the test into a plain error. MSG_DONTWAIT sends what fits in the socket buffer
  // instead of blocking on the 1 MiB message.
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // The program hangs up without answering.
  pollfd wait{fd, POLLIN, 0};
  // Data and a hang-up both wake poll, so recv has to tell them apart: 0 is a close, -1 a reset,
  // and a positive count would be an answer.
  EXPECT_EQ(poll(&wait, 1, 5000), 1);
  char answer[8];
  EXPECT_LE(recv(fd, answer, sizeof answer, MSG_DONTWAIT), 0);
  close(fd);
}

// Programs started for the same folder name share one data folder, and so meet at one socket,
// while the collector and the init log are common to all programs of the driver.
class PosixInstanceDriver : public InstanceDriver {
 public:
  PosixInstanceDriver() {
    std::random_device rd;
    base_ = fs::temp_directory_path() / ("paneshell_instance_" + std::to_string(rd()));
    fs::create_directories(base_);
  }
  ~PosixInstanceDriver() override {
    cover_.reset();
    fs::remove_all(base_);
  }

  std::string cannot_run() const override {
    return std::getenv("DISPLAY") ? "" : "needs a display (run under xvfb-run)";
  }
  fs::path data(const std::string& folder) const override {
    return local(folder) / "vasq_Corvane_x412" / "modern";
  }

  std::unique_ptr<Running> start(const std::string& folder) override {
    auto running = std::make_unique<PosixRunning>(base_ / folder, page());
    launch(running->program, folder);
    // The collector keeps the reports of earlier programs, so the wait is for the running total:
    // the second start needs two refreshes.
    EXPECT_TRUE(collector_.wait_for("refresh", ++pages_started_)) << collector_.dump();
    EXPECT_TRUE(running->program.wait_for_window());
    return running;
  }

  LaterStart start_later(const std::string& folder) override {
    // A copy of the program in a folder of its own (later1, later2), yet launched on the data
    // folder of `folder`.
    Program later(base_ / ("later" + std::to_string(++later_starts_)), page());
    const auto started = Clock::now();
    launch(later, folder);
    LaterStart outcome;
    const auto until = started + 30s;
    // The loop tests whether a status is present, so exit code 0 ends it too. The status must be
    // kept, as exit_status() reaps the process and gives it only once. After 30 s it stays empty,
    // and Program's destructor kills the process.
    while (!(outcome.exit_code = later.exit_status()) && Clock::now() < until) {
      if (later.count_windows() > 0) {
        // The start-up guard's box, which the user closes.
        outcome.showed_box = true;
        // Taken before the box is closed, so that closing it doesn't count.
        outcome.took = since(started);
        later.close_windows();
        outcome.exit_code = later.wait_exit();
        return outcome;
      }
      std::this_thread::sleep_for(50ms);
    }
    outcome.took = since(started);
    return outcome;
  }
  bool reports_in_a_box() const override { return true; }
  std::chrono::milliseconds quick() const override { return 5s; }

  void kill(Running& running) override {
    Program& program = program_of(running);
    program.signal(SIGKILL);
    // Death by a signal is reported as 128 plus its number, here 137. The wait also makes sure the
    // process is gone before the test goes on.
    EXPECT_EQ(program.wait_exit(), 128 + SIGKILL);
  }
  void freeze(Running& running, bool frozen) override {
    // A stopped process keeps its sockets open but answers nothing until SIGCONT.
    program_of(running).signal(frozen ? SIGSTOP : SIGCONT);
  }
  std::optional<int> close(Running& running) override {
    return program_of(running).close_and_wait();
  }

  void put_away(Running& running) override {
    (void)running;
    cover_.reset();
    cover_.emplace();
    EXPECT_TRUE(cover_->in_front());
  }
  bool in_front(Running& running) override {
    return e2e::in_front(TITLE, program_of(running).pid());
  }
  int windows(Running& running) override { return program_of(running).count_windows(); }
  // Needs put_away() first, since the last check looks at the cover. The four NUL bytes are given
  // with their length, without which the string would be empty.
  void poke_listener(Running& running) override {
    const fs::path socket_path = program_of(running).data() / "instance.socket";
    for (const std::string& bytes :
         {std::string(), std::string("\0\0\0\0", 4), std::string("come forward"),
          std::string("COME FORWARD\n"), std::string(1 << 20, 'x')}) {
      send_to(socket_path, bytes);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(cover_ && cover_->in_front());  // nothing came forward
  }

  std::optional<std::string> listener_file() const override { return "instance.socket"; }
  std::vector<std::string> inits() override {
    // A log not yet written reads as empty text and gives no lines.
    std::istringstream in(read(init_log()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  int pages_loaded() override { return static_cast<int>(collector_.of_kind("refresh").size()); }

 private:
  static std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }
  fs::path local(const std::string& folder) const { return base_ / folder / "local"; }
  fs::path init_log() const { return base_ / "inits.log"; }
  std::string page() {
    return "<!doctype html><meta charset=utf-8><title>test</title><body><script>" +
           page_prelude(collector_) + "function scenario() {}</script></body>";
  }
  // Starts `program` with the engine's init log and the data folder of `folder`.
  void launch(Program& program, const std::string& folder) {
    // Program::start() adds its own LOCALAPPDATA only where none is given, so this one wins; a
    // later start depends on that to reach the first one's data folder.
    program.start(
        {{"TRADECORE_INIT_LOG", init_log().string()}, {"LOCALAPPDATA", local(folder).string()}});
  }

  fs::path base_;
  Collector collector_;
  std::optional<Cover> cover_;
  // Counts the calls of start() only; a page loaded by a later start would put the collector's
  // total ahead of it.
  std::size_t pages_started_ = 0;
  int later_starts_ = 0;
};

}  // namespace

namespace paneshell::instance {
std::unique_ptr<InstanceDriver> make_instance_driver() {
  return std::make_unique<PosixInstanceDriver>();
}
}  // namespace paneshell::instance
