// The program's window comes back where the user left it, fits the screen, and
// closes as the user would close it when the session ends.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "program_fixture.hpp"
#include "x11_place.hpp"

namespace e2e {
namespace {

const char* const QUIET_PAGE = "function scenario() {}";

// A process the test starts beside the program (a window manager, a display),
// stopped when the test ends.
class Helper {
 public:
  // The argv pointers refer into `args`, which lives until the constructor returns, long enough
  // for the spawn. Both output streams go to /dev/null so that a helper's chatter stays out of the
  // test's output. A failed spawn is kept as pid 0, which running() and the destructor read as no
  // process.
  explicit Helper(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  // A copy would signal and wait for the same process a second time.
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() {
    // With pid 0, kill() would signal the test's own process group.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Waits without a limit, so a helper has to be a program that ends on SIGTERM.
    waitpid(pid_, &status, 0);
  }
  bool running() const {
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child lives and its pid once it has ended, so a
    // helper that started and quit at once also counts as not running.
    return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = 0;
};

// Polls every 50 ms. The test runs before the clock is read, so a condition that already holds
// costs no wait, and it gets one more try after the sleep that crosses the limit.
template <typename Test>
bool eventually(Test test, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!test()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Compares exactly, with no tolerance, and a missing window equals nothing.
bool same(const std::optional<Geometry>& a, const Geometry& b) {
  return a && a->x == b.x && a->y == b.y && a->width == b.width && a->height == b.height;
}

// Text for failure messages, such as "150,120 1000x700".
std::string shown(const std::optional<Geometry>& g) {
  if (!g) return "no window";
  return std::to_string(g->x) + "," + std::to_string(g->y) + " " + std::to_string(g->width) + "x" +
         std::to_string(g->height);
}

// A place file as the program would accept it: version 1, an empty monitor name and scale 1. Only
// the rectangle and the maximised flag vary.
std::string place_json(int x, int y, int width, int height, bool maximized) {
  return json{{"version", 1},   {"x", x},           {"y", y},
              {"width", width}, {"height", height}, {"maximized", maximized},
              {"monitor", ""},  {"scale", 1}}
      .dump();
}

class WindowPlaceTest : public ProgramTest {
 protected:
  fs::path place_file(const Program& program) const { return program.data() / "window_place.json"; }
  // Parses with exceptions off, so a damaged file comes back as nullopt and the test can print the
  // raw text instead of ending in a throw.
  std::optional<json> kept(const Program& program) const {
    const json value = json::parse(read(place_file(program)), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  }
  // Call this before the program starts, as it reads the place at start-up. The folder may not
  // exist yet, and the temporary stream closes the file at the end of the statement, so the text
  // is complete by then.
  void keep(const Program& program, const std::string& text) const {
    fs::create_directories(program.data());
    std::ofstream(place_file(program), std::ios::binary) << text;
  }
  // Matches on the process as well as the title, since another copy of the program would carry the
  // same title.
  std::optional<Geometry> geometry(const Program& program) const {
    return window_geometry(TITLE, program.pid());
  }
  // Where the window is, and the start-up report when the program wrote one
  // (the error box has the program's title too).
  std::string shown_at(const Program& program, const std::optional<Geometry>& now) const {
    const fs::path report = program.data() / "startup_error.txt";
    return shown(now) + (fs::exists(report) ? "\nstart-up report: " + read(report) : "");
  }
};

TEST_F(WindowPlaceTest, TheWindowComesBackWhereItWasLeft) {
  need_display();
  Program program(base_, page(QUIET_PAGE));
  program.start();
  ASSERT_TRUE(program.wait_for_window());
  // Differs from the 1240x900 of a first start in both sizes, so a window that ignores the saved
  // place cannot pass.
  const Geometry moved{150, 120, 1000, 700};
  ASSERT_TRUE(move_window(TITLE, program.pid(), moved));
  // The move is only a request to the X server. Closing before it has taken effect could save the
  // old place.
  ASSERT_TRUE(eventually([&] { return same(geometry(program), moved); }))
      << shown_at(program, geometry(program));
  ASSERT_EQ(program.close_and_wait(), 0);
  const std::optional<json> place = kept(program);
  ASSERT_TRUE(place) << read(place_file(program));
  EXPECT_EQ((*place)["x"], 150);
  EXPECT_EQ((*place)["y"], 120);
  EXPECT_EQ((*place)["width"], 1000);
  EXPECT_EQ((*place)["height"], 700);
  EXPECT_EQ((*place)["maximized"], false);

  // The next start shows the window there at once, not somewhere first.
  program.start();
  ASSERT_TRUE(program.wait_for_window());
  // One look without eventually(): polling would also accept a window that opens elsewhere and
  // moves afterwards.
  EXPECT_TRUE(same(geometry(program), moved)) << shown_at(program, geometry(program));
  EXPECT_EQ(program.close_and_wait(), 0);
}

TEST_F(WindowPlaceTest, AMaximisedWindowComesBackMaximisedAndKeepsItsNormalSize) {
  need_display();
  Helper window_manager({"openbox", "--sm-disable"});
  // Gives openbox time to take over the display, or to quit if it cannot, before running() is
  // asked. Without a window manager nobody would act on the maximise request below.
  std::this_thread::sleep_for(1s);
  if (!window_manager.running()) GTEST_SKIP() << "needs the window manager openbox";
  Program program(base_, page(QUIET_PAGE));
  program.start();
  ASSERT_TRUE(eventually([&] { return geometry(program).has_value(); }, 20s));
  ASSERT_TRUE(eventually([&] {
    const auto now = geometry(program);  // none while the window manager reframes it
    return now && now->width == 1240;
  })) << shown_at(program, geometry(program));
  ASSERT_TRUE(set_maximized(TITLE, program.pid(), true));
  ASSERT_TRUE(eventually([&] { return is_maximized(TITLE, program.pid()); }));
  ASSERT_TRUE(eventually([&] {
    const auto now = geometry(program);
    // The maximised state can be set before the window has its new size, so this waits for the
    // growth too. It needs a screen wider than 1240.
    return now && now->width > 1240;
  })) << shown_at(program, geometry(program));
  ASSERT_TRUE(ask_to_close(TITLE, program.pid()));
  ASSERT_EQ(program.wait_exit(), 0);
  const std::optional<json> place = kept(program);
  ASSERT_TRUE(place) << read(place_file(program));
  EXPECT_EQ((*place)["maximized"], true);
  // The window was larger than this when it closed: the file holds the size to return to, with the
  // flag beside it.
  EXPECT_EQ((*place)["width"], 1240);
  EXPECT_EQ((*place)["height"], 900);

  program.start();
  ASSERT_TRUE(eventually([&] { return geometry(program).has_value(); }, 20s));
  EXPECT_TRUE(eventually([&] { return is_maximized(TITLE, program.pid()); }));
  // Taking the maximised state off shows whether the second run really got the normal size from
  // the file, which the maximised window hides.
  ASSERT_TRUE(set_maximized(TITLE, program.pid(), false));
  EXPECT_TRUE(eventually([&] {
    const auto now = geometry(program);
    return now && now->width == 1240 && now->height == 900;
  })) << shown_at(program, geometry(program));
  ASSERT_TRUE(ask_to_close(TITLE, program.pid()));
  EXPECT_EQ(program.wait_exit(), 0);
  const std::optional<json> again = kept(program);
  ASSERT_TRUE(again) << read(place_file(program));
  // The file said true before this run, so the second close must have written it anew.
  EXPECT_EQ((*again)["maximized"], false);
}

TEST_F(WindowPlaceTest, APlaceOutsideEveryMonitorComesBackOnTheScreen) {
  need_display();
  Program program(base_, page(QUIET_PAGE));
  // The window would span x 5000 to 5999, beyond the right edge of any screen up to 5000 wide.
  keep(program, place_json(5000, 100, 1000, 700, false));
  program.start();
  ASSERT_TRUE(program.wait_for_window());
  const Geometry screen = screen_size();
  const std::optional<Geometry> now = geometry(program);
  ASSERT_TRUE(now);
  // The saved size, centred, and its top edge can be grabbed.
  EXPECT_EQ(now->width, 1000);
  EXPECT_EQ(now->height, 700);
  EXPECT_GE(now->x, 0) << shown_at(program, now);
  EXPECT_GE(now->y, 0) << shown_at(program, now);
  EXPECT_LE(now->x + now->width, screen.width) << shown_at(program, now);
  EXPECT_LE(now->y + now->height, screen.height) << shown_at(program, now);
  ASSERT_EQ(program.close_and_wait(), 0);
  const std::optional<json> place = kept(program);
  ASSERT_TRUE(place);
  // The close saves the corrected place, not the 5000 it was given.
  EXPECT_LT((*place)["x"].get<int>(), screen.width);
}

// A display of its own, of a laptop's size.
TEST_F(WindowPlaceTest, TheFirstStartFitsA1366x768Screen) {
  // Xvfb picks a free display number itself and writes it to the descriptor given with -displayfd
  // once it is ready. The pipe is made without close-on-exec, so the spawned server inherits the
  // write end.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Helper display({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1366x768x24",
                  "-nolisten", "tcp"});
  // The test's own write end must go, or the read loop below would wait forever when Xvfb is
  // missing or ends without writing a number. With it closed, the loop meets the end of the pipe
  // and `number` stays empty.
  close(fds[1]);
  std::string number;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) GTEST_SKIP() << "needs Xvfb";
  const char* outer = std::getenv("DISPLAY");
  // Copied, because setenv() may invalidate the pointer that getenv() returned.
  const std::string previous = outer ? outer : "";
  // Set before the program starts, which inherits it. A number read as "99" gives ":99".
  setenv("DISPLAY", (":" + number).c_str(), 1);
  // Declared after `display`, so it is destroyed first, while its X server still runs.
  Program program(base_, page(QUIET_PAGE));
  program.start();
  const bool up = program.wait_for_window();
  const std::optional<Geometry> now = geometry(program);
  const Geometry screen = screen_size();
  // Everything that needs the private display happens before DISPLAY is put back, and the results
  // are only stored. An ASSERT up here would return early and leave later tests pointed at a
  // display that is gone.
  const std::optional<int> ended = up ? program.close_and_wait() : std::nullopt;
  if (outer) {
    setenv("DISPLAY", previous.c_str(), 1);
  } else {
    // An empty DISPLAY is not the same as none, so a variable that was unset is removed again.
    unsetenv("DISPLAY");
  }
  ASSERT_TRUE(up);
  ASSERT_TRUE(now);
  EXPECT_EQ(screen.width, 1366);
  EXPECT_EQ(screen.height, 768);
  EXPECT_GE(now->x, 0) << shown_at(program, now);
  EXPECT_GE(now->y, 0) << shown_at(program, now);
  EXPECT_LE(now->x + now->width, 1366) << shown_at(program, now);
  EXPECT_LE(now->y + now->height, 768) << shown_at(program, now);
  // The default 1240 fits into 1366 and must stay, while the default height of 900 exceeds 768 and
  // has to shrink.
  EXPECT_EQ(now->width, 1240) << shown_at(program, now);
  EXPECT_EQ(ended, 0);
}

// A damaged file opens the window at the first start's size, and the close
// writes a good one again.
TEST_F(WindowPlaceTest, ABadFileOpensTheDefaultPlace) {
  need_display();
  // The last two are valid JSON with a size of 1000x700, so the 1240x900 expected below shows that
  // the whole file is dropped, not just the bad field. An x of 5000 is moved back on the screen
  // with its size kept; 1e9 is not.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "window at 10,10\n"},
      {"1e9", R"({"version":1,"x":1e9,"y":0,"width":1000,"height":700,"maximized":false,)"
              R"("monitor":"","scale":1})"},
      {"a future version", R"({"version":2,"x":10,"y":10,"width":1000,"height":700,)"
                           R"("maximized":false,"monitor":"","scale":1})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // A folder for each case, so no case finds the file that an earlier close wrote.
    Program program(base_ / name, page(QUIET_PAGE));
    keep(program, text);
    program.start();
    ASSERT_TRUE(program.wait_for_window());
    const std::optional<Geometry> now = geometry(program);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->width, 1240) << shown_at(program, now);
    EXPECT_EQ(now->height, 900) << shown_at(program, now);
    ASSERT_EQ(program.close_and_wait(), 0);
    const std::optional<json> place = kept(program);
    ASSERT_TRUE(place) << read(place_file(program));
    EXPECT_EQ((*place)["version"], 1);
    EXPECT_EQ((*place)["width"], 1240);
  }
}

// A place that cannot be written keeps nothing; the window opens and closes
// as always.
TEST_F(WindowPlaceTest, APlaceThatCannotBeWrittenChangesNothingElse) {
  need_display();
  Program program(base_, page(QUIET_PAGE));
  // A directory stands where the file should go, and its child keeps a plain remove from clearing
  // the path.
  fs::create_directories(place_file(program) / "in the way");
  program.start();
  ASSERT_TRUE(program.wait_for_window());
  EXPECT_EQ(program.close_and_wait(), 0);
  EXPECT_TRUE(fs::is_directory(place_file(program) / "in the way"));
  EXPECT_FALSE(fs::exists(program.data() / "startup_error.txt"));
}

// The end of the session while the page's requests run: the engine pauses,
// the workers finish, the data folder's socket goes, the place is kept, and
// the program ends normally.
TEST_F(WindowPlaceTest, TheEndOfTheSessionClosesTheProgramAsTheUserWould) {
  need_display();
  // The six requests are not awaited, so 'busy' is reported while their sleeps of 1500 ms are
  // still under way and the signal arrives in the middle of them.
  const char* const busy = R"js(
    async function scenario() {
      await window.Native.startMonitor();
      for (var i = 1; i <= 6; ++i)
        window.Native.request(i, JSON.stringify({op: 'sleep', ms: 1500}));
      report('busy');
    }
  )js";
  for (const auto& [name, number] : std::vector<std::pair<const char*, int>>{
           {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}}) {
    SCOPED_TRACE(name);
    // A fresh collector for each signal: in a shared one, the 'busy' of the earlier round would
    // end the wait too soon. The page is put together by hand to report to this one.
    Collector collector;
    Program program(base_ / name,
                    "<!doctype html><meta charset=utf-8><title>test</title><body><script>" +
                        page_prelude(collector) + busy + "</script></body>");
    const fs::path pauses = base_ / name / "pause.log";
    program.start({{"TRADECORE_PAUSE_LOG", pauses.string()}});
    ASSERT_TRUE(collector.wait_for("busy")) << collector.dump();
    // Seen here first, so that its absence after the exit means it was removed.
    ASSERT_TRUE(fs::exists(program.data() / "instance.socket"));
    program.signal(number);
    // A program killed by the signal would not give 0; wait_exit() reports that as 128 plus the
    // number, 143 for SIGTERM.
    EXPECT_EQ(program.wait_exit(), 0);
    // Exactly one line: the engine is paused once, not once per running request.
    EXPECT_EQ(read(pauses), "pause\n");
    EXPECT_FALSE(fs::exists(program.data() / "instance.socket"));
    const std::optional<json> place = kept(program);
    ASSERT_TRUE(place) << read(place_file(program));
    EXPECT_EQ((*place)["width"], 1240);
  }
}

}  // namespace
}  // namespace e2e
