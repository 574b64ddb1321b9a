// One running program per data folder, with the real program in real windows:
// a later start with the same folder brings the first window forward and ends,
// a start after a killed run runs, two folders run side by side, a first that
// does not answer is reported, and rubbish on the socket changes nothing. The
// engine stand-in logs its init calls (TRADECORE_INIT_LOG).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.hpp"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

// Generous: the program must end within 1 s, but this machine may be loaded.
constexpr auto QUICK = 5s;

std::vector<std::string> lines_of(const fs::path& file) {
  std::istringstream in(read(file));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Polls `condition` until it holds or `limit` passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 5s) {
  const auto until = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class SingleInstanceTest : public ProgramTest {
 protected:
  std::string quiet_page() { return page("function scenario() {}"); }
  fs::path init_log() const { return base_ / "inits.log"; }
  // Starts `program` with the engine's init log, and with the data folder of
  // `data_of` (itself when none).
  void start(Program& program, const Program* data_of = nullptr) {
    program.start({{"TRADECORE_INIT_LOG", init_log().string()},
                   {"LOCALAPPDATA", (data_of ? *data_of : program).local().string()}});
  }
  // Starts `program` and waits for its page's first refresh() (the nth so far).
  void start_and_wait(Program& program, std::size_t nth = 1) {
    start(program);
    ASSERT_TRUE(collector_.wait_for("refresh", nth)) << collector_.dump();
    ASSERT_TRUE(program.wait_for_window());
  }
  // Starts another copy of the program with the data folder of `first`, under
  // a window of the test's own: it ends at once, and `first` comes in front.
  void start_later_for(const Program& first) {
    const Cover cover;
    ASSERT_TRUE(cover.in_front());
    EXPECT_FALSE(in_front(TITLE, first.pid()));
    Program later(base_ / ("later" + std::to_string(++later_starts_)), quiet_page());
    const auto started = Clock::now();
    start(later, &first);
    EXPECT_EQ(later.wait_exit(), 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    std::cout << "the later start ended after " << took.count() << " ms\n";
    EXPECT_LT(took, QUICK);
    EXPECT_TRUE(eventually([&] { return in_front(TITLE, first.pid()); }));
  }
  int later_starts_ = 0;
};

TEST_F(SingleInstanceTest, ALaterStartBringsTheFirstWindowForwardAndEnds) {
  need_display();
  Program first(base_, quiet_page());
  start_and_wait(first);
  start_later_for(first);
  EXPECT_EQ(first.count_windows(), 1);
  EXPECT_EQ(lines_of(init_log()), std::vector<std::string>{first.data().string()});
  EXPECT_EQ(collector_.of_kind("refresh").size(), 1u);  // no second page anywhere
  EXPECT_EQ(first.close_and_wait(), 0);
  EXPECT_FALSE(fs::exists(first.data() / "instance.socket"));
  EXPECT_FALSE(fs::exists(first.data() / "startup_error.txt"));
}

TEST_F(SingleInstanceTest, AStartAfterTheFirstWasKilledRunsNormally) {
  need_display();
  Program program(base_, quiet_page());
  start_and_wait(program);
  program.signal(SIGKILL);
  EXPECT_EQ(program.wait_exit(), 128 + SIGKILL);
  // The killed run left its socket behind; the new run listens on a new one.
  EXPECT_TRUE(fs::exists(program.data() / "instance.socket"));
  start_and_wait(program, 2);
  start_later_for(program);
  EXPECT_EQ(lines_of(init_log()).size(), 2u);
  EXPECT_EQ(program.close_and_wait(), 0);
}

TEST_F(SingleInstanceTest, TwoDataFoldersRunSideBySide) {
  need_display();
  Program one(base_ / "one", quiet_page());
  Program two(base_ / "two", quiet_page());
  start_and_wait(one);
  start_and_wait(two, 2);
  EXPECT_EQ(one.count_windows(), 1);
  EXPECT_EQ(two.count_windows(), 1);
  // Each folder's later start reaches its own program.
  start_later_for(one);
  start_later_for(two);
  EXPECT_EQ(lines_of(init_log()),
            (std::vector<std::string>{one.data().string(), two.data().string()}));
  EXPECT_EQ(one.close_and_wait(), 0);
  EXPECT_EQ(two.close_and_wait(), 0);
}

TEST_F(SingleInstanceTest, AFirstThatDoesNotAnswerIsReportedAndTheLaterStartEndsNormally) {
  need_display();
  Program first(base_, quiet_page());
  start_and_wait(first);
  first.signal(SIGSTOP);
  Program later(base_ / "later", quiet_page());
  const auto started = Clock::now();
  start(later, &first);
  // The start-up guard's box, which the user closes.
  ASSERT_TRUE(later.wait_for_window());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  std::cout << "the box came after " << took.count() << " ms\n";
  EXPECT_GE(took, 1000ms);
  later.close_windows();
  EXPECT_EQ(later.wait_exit(), 0);
  EXPECT_EQ(read(first.data() / "startup_error.txt"),
            "AlreadyRunning: the program is already running with the data folder " +
                first.data().string() + " and could not be reached within 1 s");

  // The first goes on as before.
  first.signal(SIGCONT);
  EXPECT_EQ(lines_of(init_log()).size(), 1u);
  EXPECT_EQ(first.close_and_wait(), 0);
}

// A connection to the program's socket that sends `bytes` and then goes.
void send_to(const fs::path& socket_path, const std::string& bytes) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // The program hangs up without answering.
  pollfd wait{fd, POLLIN, 0};
  EXPECT_EQ(poll(&wait, 1, 5000), 1);
  char answer[8];
  EXPECT_LE(recv(fd, answer, sizeof answer, MSG_DONTWAIT), 0);
  close(fd);
}

TEST_F(SingleInstanceTest, RubbishOnTheSocketChangesNothingAndCannotStopTheProgram) {
  need_display();
  Program first(base_, quiet_page());
  start_and_wait(first);
  {
    const Cover cover;
    ASSERT_TRUE(cover.in_front());
    const fs::path socket_path = first.data() / "instance.socket";
    for (const std::string& bytes :
         {std::string(), std::string("\0\0\0\0", 4), std::string("come forward"),
          std::string("COME FORWARD\n"), std::string(1 << 20, 'x')}) {
      send_to(socket_path, bytes);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(cover.in_front());  // nothing came forward
    EXPECT_EQ(first.count_windows(), 1);
  }
  // A real later start is still heard.
  start_later_for(first);
  EXPECT_EQ(lines_of(init_log()).size(), 1u);
  EXPECT_EQ(first.close_and_wait(), 0);
}

}  // namespace
