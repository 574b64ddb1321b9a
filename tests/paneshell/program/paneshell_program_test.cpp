// The real program in a real WebKitGTK window. Each test lays out its own copy
// of the program with a test page; the page reports what it sees to a loopback
// collector that the test runs, and the test closes the window as a user would.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.hpp"

namespace {

using namespace e2e;

TEST_F(ProgramTest, NativeComesAfterEveryLoadAndAnswersValidRequests) {
  need_display();
  const std::string persian = "سلام دنیا، خرید\u200cها ✓ 😀";
  Program program(base_, page(R"js(
    function scenario(loads) {
      if (loads === 1) { location.reload(); return; }
      var requests = [
        ['0042', echo('a')],                 // 42
        [42, echo('b')],                     // 42 again, as a number
        ['0000000000', echo('zeros')],       // 0
        ['12345678901', echo('eleven')], ['', echo('empty')], ['-1', echo('minus')],
        ['4 2', echo('blank')], ['12a', echo('letters')], [4.5, echo('fraction')],
        [true, echo('boolean')], [null, echo('null')], ['abc', 5],
        ['٤٢', echo('other digits')],
        [7, 'x'.repeat(20001)],              // too long: no reply
        [8, echo('y'.repeat(19976))],        // exactly 20000 characters
        [9, echo(PERSIAN)],
      ];
      requests.forEach(function (r) { window.Native.request(r[0], r[1]); });
      window.Native.request(11, 5).then(function (v) { report('numeric payload', 'resolved'); },
                                        function (e) { report('numeric payload', 'rejected'); });
      // A lone surrogate cannot cross to the host as text; the call says so.
      window.Native.request(6, 'a\ud800b').then(function (v) { report('lone surrogate', 'resolved'); },
                                               function (e) { report('lone surrogate', e.message); });
      later(2500).then(function () { report('settled'); });
    }
    var PERSIAN = )js" + json(persian).dump() +
                              ";"));
  program.start();
  ASSERT_TRUE(collector_.wait_for("settled")) << collector_.dump();
  ASSERT_TRUE(collector_.wait_for("result", 5)) << collector_.dump();
  ASSERT_TRUE(collector_.wait_for("numeric payload")) << collector_.dump();
  ASSERT_TRUE(collector_.wait_for("lone surrogate")) << collector_.dump();
  ASSERT_EQ(program.close_and_wait(), 0);

  auto refreshes = collector_.of_kind("refresh");
  ASSERT_EQ(refreshes.size(), 2u);
  for (std::size_t i = 0; i < refreshes.size(); ++i) {
    EXPECT_EQ(refreshes[i]["loads"], i + 1);
    EXPECT_EQ(refreshes[i]["members"], json({"request", "startMonitor", "stopMonitor"}));
  }
  auto results = collector_.of_kind("result");
  auto by_id = results_by_id(results);
  std::vector<long long> ids;
  for (const auto& [id, value] : by_id) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<long long>{0, 8, 9, 42}));
  EXPECT_EQ(results.size(), 5u);  // 42 twice
  EXPECT_EQ(by_id[0], json({{"ok", true}, {"value", "zeros"}}));
  EXPECT_EQ(by_id[8]["value"], std::string(19976, 'y'));
  EXPECT_EQ(by_id[9], json({{"ok", true}, {"value", persian}}));
  EXPECT_EQ(collector_.of_kind("numeric payload"), std::vector<json>{"rejected"});
  const auto surrogate = collector_.of_kind("lone surrogate").at(0).get<std::string>();
  EXPECT_EQ(surrogate.rfind("call could not be read: ", 0), 0u) << surrogate;
}

TEST_F(ProgramTest, FourSlowRequestsRunThreeAtATime) {
  need_display();
  Program program(base_, page(R"js(
    function scenario() {
      var sent = Date.now();
      report('sent', sent);
      for (var id = 1; id <= 4; ++id)
        window.Native.request(id, JSON.stringify({op: 'sleep', ms: 1000}));
    }
  )js"));
  program.start();
  ASSERT_TRUE(collector_.wait_for("result", 4));
  ASSERT_EQ(program.close_and_wait(), 0);
  const double sent = collector_.of_kind("sent").at(0).get<double>();
  std::vector<double> took;
  double last_at = 0;
  long long last_id = 0;
  for (const auto& r : collector_.of_kind("result")) {
    EXPECT_EQ(r["value"]["slept_ms"], 1000);
    took.push_back(r["at"].get<double>() - sent);
    if (r["at"].get<double>() >= last_at) {
      last_at = r["at"].get<double>();
      last_id = r["id"].get<long long>();
    }
  }
  // The pool takes requests in the page's order: the fourth waits.
  EXPECT_EQ(last_id, 4);
  std::sort(took.begin(), took.end());
  ASSERT_EQ(took.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(took[i], 1000) << i;
    EXPECT_LT(took[i], 1800) << i;
  }
  EXPECT_GE(took[3], 2000);
}

TEST_F(ProgramTest, MonitorButtonsDriveTheEngineAndClosingEndsTheProgram) {
  need_display();
  Program program(base_, page(R"js(
    var status = JSON.stringify({op: 'status'});
    function waitFor(id) {
      return new Promise(function (resolve) {
        var prior = window.onNativeResult;
        window.onNativeResult = function (i, v) { prior(i, v); if (i === id) resolve(v); };
      });
    }
    async function scenario() {
      var started = await window.Native.startMonitor();
      window.Native.request(1, status);
      await waitFor(1);
      var paused = await window.Native.stopMonitor();
      window.Native.request(2, status);
      await waitFor(2);
      report('answers', [started, paused]);
      await window.Native.startMonitor();
      report('running again');
    }
  )js"));
  program.start();
  // Each report is a fetch of its own; they may arrive out of order.
  ASSERT_TRUE(collector_.wait_for("running again")) << collector_.dump();
  ASSERT_TRUE(collector_.wait_for("result", 2)) << collector_.dump();
  ASSERT_TRUE(collector_.wait_for("answers")) << collector_.dump();
  auto by_id = results_by_id(collector_.of_kind("result"));
  EXPECT_EQ(by_id[1]["monitor"], "running");
  EXPECT_EQ(by_id[2]["monitor"], "paused");
  EXPECT_EQ(collector_.of_kind("answers").at(0), json({nullptr, nullptr}));
  // Closing pauses the engine and the program ends normally.
  EXPECT_EQ(program.close_and_wait(), 0);
  EXPECT_FALSE(fs::exists(program.data() / "startup_error.txt"));
}

TEST_F(ProgramTest, LocalStorageOutlivesARun) {
  need_display();
  const std::string html = page(R"js(
    function scenario() {
      report('found', localStorage.getItem('kept'));
      localStorage.setItem('kept', 'from the first run');
      report('stored', location.origin);
    }
  )js");
  std::string first_origin;
  {
    Program program(base_, html);
    program.start();
    ASSERT_TRUE(collector_.wait_for("stored"));
    first_origin = collector_.of_kind("stored").at(0).get<std::string>();
    ASSERT_EQ(program.close_and_wait(), 0);
  }
  {
    Program program(base_, html);
    program.start();
    ASSERT_TRUE(collector_.wait_for("stored", 2));
    ASSERT_EQ(program.close_and_wait(), 0);
  }
  auto found = collector_.of_kind("found");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], nullptr);
  EXPECT_EQ(found[1], "from the first run");
  EXPECT_EQ(collector_.of_kind("stored").at(1), first_origin);
}

TEST_F(ProgramTest, PagesOfAnotherOriginRunNothing) {
  need_display();
  // Should the window reach a foreign page at all, the page gets nothing of
  // the shell's: no window.Native, no refresh(), no answer, also when it posts
  // to the channel directly.
  collector_.set_foreign_page("<!doctype html><meta charset=utf-8><script>" +
                              page_prelude(collector_) + R"js(
    report('foreign', typeof window.Native);
    try {
      window.webkit.messageHandlers.host.postMessage(JSON.stringify(
          {id: 'forged:1', name: 'request', args: [6, echo('forged')]}));
    } catch (e) {}
    function scenario() {}
  </script>)js");
  Program program(base_, page(R"js(
    function scenario(loads) {
      if (loads === 1) { location.href = COLLECTOR + '/foreign'; return; }
    }
  )js"));
  program.start();
  ASSERT_TRUE(collector_.wait_for("refresh")) << collector_.dump();
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(collector_.of_kind("result").empty()) << collector_.dump();
  for (const auto& seen : collector_.of_kind("foreign")) EXPECT_EQ(seen, "undefined");
  EXPECT_EQ(collector_.of_kind("refresh").size(), 1u) << collector_.dump();
  ASSERT_EQ(program.close_and_wait(), 0);
}

TEST_F(ProgramTest, AStartWithoutDisplayWritesTheReportAndFails) {
  Program program(base_, page("function scenario() {}"));
  program.start({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  auto code = program.wait_exit();
  ASSERT_TRUE(code);
  // The report is written; the box that should follow cannot be shown.
  EXPECT_NE(*code, 0);
  EXPECT_EQ(
      read(program.data() / "startup_error.txt"),
      "ToolkitUnavailable: GTK cannot open a display; the web view needs a graphical session");
}

// Output and wait status of a shell command.
std::pair<std::string, int> run_command(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {"", -1};
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  return {output, pclose(pipe)};
}

TEST_F(ProgramTest, AStartWithoutAHomeFolderReachesTheGuard) {
  // No HOME, no LOCALAPPDATA and a user id without a passwd entry: the data
  // folder cannot be known. The program runs as that user through setpriv (as
  // root) or a user namespace (unshare).
  uid_t nobody = 54321;
  while (getpwuid(nobody)) ++nobody;
  const std::string id = std::to_string(nobody);
  std::string as_nobody;
  for (const std::string& launcher :
       {"setpriv --reuid=" + id + " --regid=" + id + " --clear-groups",
        "unshare --user --map-user=" + id}) {
    if (run_command(launcher + " true 2>/dev/null").second == 0) {
      as_nobody = launcher;
      break;
    }
  }
  if (as_nobody.empty())
    GTEST_SKIP() << "neither setpriv nor unshare can run a command as user " << id;

  Program program(base_, page("function scenario() {}"));
  const fs::path exe = base_ / "app" / "paneshell";
  // That user may not enter the build tree (a clone in a folder of mode 0700),
  // so the program's own libraries go beside its copy, where it can read them.
  const fs::path libraries = base_ / "app" / "lib";
  fs::create_directories(libraries);
  const fs::path built = fs::path(PANESHELL_EXE).parent_path().parent_path() / "lib";
  if (fs::is_directory(built)) {
    for (const auto& entry : fs::directory_iterator(built)) {
      if (entry.is_regular_file() &&
          entry.path().filename().string().find(".so") != std::string::npos)
        fs::copy_file(entry.path(), libraries / entry.path().filename(),
                      fs::copy_options::overwrite_existing);
    }
  }
  const auto [output, status] = run_command(
      "exec env -u HOME -u LOCALAPPDATA -u DISPLAY -u WAYLAND_DISPLAY LD_LIBRARY_PATH='" +
      libraries.string() + "' " + as_nobody + " '" + exe.string() + "' 2>&1");
  // The guard's own step, the report's folder, fails: the program says why and
  // ends with a failure, instead of dying on an uncaught error before main.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << output;
  EXPECT_EQ(WEXITSTATUS(status), 1) << output;
  EXPECT_EQ(output, "runtime_error: the home folder is unknown\n");
  EXPECT_FALSE(fs::exists(base_ / "local"));
}

TEST_F(ProgramTest, AFailedStartShowsTheBoxAndEndsNormallyOnceItIsClosed) {
  need_display();
  Program program(base_, "", /*with_assets=*/false);
  // A report of an earlier start is replaced, not added to.
  fs::create_directories(program.data());
  std::ofstream(program.data() / "startup_error.txt") << "an older report that is longer";
  program.start();
  ASSERT_TRUE(program.wait_for_window());  // the box carries the window's title
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(program.count_windows(), 1);  // the box alone: its owner stays hidden
  const fs::path artifacts = PANESHELL_ARTIFACTS;
  fs::create_directories(artifacts);
  std::system(("import -window root '" + (artifacts / "error_box.png").string() + "'").c_str());
  program.close_windows();
  EXPECT_EQ(program.wait_exit(), 0);
  const std::string report = read(program.data() / "startup_error.txt");
  EXPECT_EQ(report.rfind("filesystem_error: ", 0), 0u) << report;
  EXPECT_NE(report.find("assets"), std::string::npos) << report;
}

// The value of `key` in the [Desktop Entry] group of a desktop entry.
std::string entry_value(const fs::path& entry, const std::string& key) {
  std::ifstream in(entry);
  bool in_group = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') in_group = line == "[Desktop Entry]";
    if (in_group && line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

TEST_F(ProgramTest, ItsWindowsCarryTheClassItsDesktopEntryNames) {
  need_display();
  // A dock ties a window to the desktop entry whose StartupWMClass is the
  // window's class, and shows that entry's name and icon for it. The entry is
  // named by the same id.
  const fs::path entry = PANESHELL_DESKTOP_ENTRY;
  const std::string id = entry.stem().string();
  ASSERT_EQ(entry_value(entry, "StartupWMClass"), id) << entry;
  ASSERT_EQ(entry_value(entry, "Icon"), id) << entry;
  struct Case {
    const char* window;
    bool with_assets;
  };
  for (const Case& c : {Case{"the main window", true}, Case{"the error box", false}}) {
    SCOPED_TRACE(c.window);
    Program program(base_ / (c.with_assets ? "window" : "box"),
                    c.with_assets ? page("function scenario() {}") : "", c.with_assets);
    program.start();
    ASSERT_TRUE(program.wait_for_window());
    const auto classes = window_classes(TITLE, program.pid());
    ASSERT_EQ(classes.size(), 1u);
    EXPECT_EQ(classes[0].second, id);  // the class, which StartupWMClass matches
    EXPECT_EQ(classes[0].first, id);   // the instance name, which some docks match
    program.close_windows();
    EXPECT_EQ(program.wait_exit(), 0);
  }
}

TEST_F(ProgramTest, TheDemoPageRenders) {
  need_display();
  Program program(base_, read(fs::path(PANESHELL_ASSETS) / "desktop_index.html"));
  program.start();
  ASSERT_TRUE(program.wait_for_window());
  std::this_thread::sleep_for(3s);  // load, refresh() and the first status reply
  const fs::path artifacts = PANESHELL_ARTIFACTS;
  fs::create_directories(artifacts);
  const fs::path shot = artifacts / "desktop_index.png";
  fs::remove(shot);
  ASSERT_EQ(std::system(("import -window root '" + shot.string() + "'").c_str()), 0);
  EXPECT_GT(fs::file_size(shot), 10000u);
  EXPECT_EQ(program.close_and_wait(), 0);
}

}  // namespace
