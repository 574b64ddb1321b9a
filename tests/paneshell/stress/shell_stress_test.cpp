// The shell (paneshell::main, its bridge and engine, the real WebKitGTK window)
// in this process, against pages that try to leave themselves for 30 s, and
// against a web process killed 20 times while requests run. What the window
// hands the user's browser is caught here instead (the shell's opener is
// replaced, nothing else); the window's counters are read directly.
//
// PANESHELL_HOSTILE_SECONDS shortens the hostile runs (30 unless told);
// PANESHELL_KILLS the crash run (20).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tradecore/tradecore.hpp>
#include <vector>

#include "../program/collector.hpp"
#include "../support/web_processes.hpp"
#include "shell.hpp"
#include "toolkit/toolkit.hpp"

namespace {

namespace fs = std::filesystem;
using e2e::Collector;
using e2e::json;
using namespace std::chrono_literals;
using paneshell::toolkit::Window;

// Anything that does not parse to a positive number falls back: unset, "", "abc", "0" and "-3"
// give the fallback, while "5s" gives 5, because atoi stops at the first non-digit.
int setting(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

// The real toolkit, with the window it makes kept for the test and its
// opener replaced by a log.
class Watched final : public paneshell::toolkit::Toolkit {
 public:
  explicit Watched(std::unique_ptr<paneshell::toolkit::Toolkit> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Window> create_window(paneshell::toolkit::WindowSettings settings) override {
    // Checked before the replacement: past this point the shell's own opener is gone, and the log
    // would hide that it was never set.
    EXPECT_TRUE(settings.open_external) << "the shell hands links to no browser";
    // The window calls this while the test reads opened() from another thread, hence the mutex.
    // The lambda holds a bare `this`, so this object has to outlive the window's use of the
    // opener.
    settings.open_external = [this](const std::string& uri) {
      std::lock_guard lock(mutex_);
      opened_.push_back(uri);
    };
    // The lock is taken only once the inner toolkit has returned, so an opener called during
    // creation would not find mutex_ held.
    auto window = inner_->create_window(std::move(settings));
    std::lock_guard lock(mutex_);
    window_ = window;
    return window;
  }
  void start(const paneshell::toolkit::StartSettings& settings) override {
    inner_->start(settings);
  }

  std::shared_ptr<Window> window() {
    std::lock_guard lock(mutex_);
    return window_;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  std::unique_ptr<paneshell::toolkit::Toolkit> inner_;
  std::mutex mutex_;
  // Keeps the window alive for run(), which holds only a reference to it while the scenario plays.
  std::shared_ptr<Window> window_;
  std::vector<std::string> opened_;
};

// What every page here starts with: reports, and the page contract.
std::string prelude(const Collector& collector) {
  // BASE lies in 1..99998. With BASE 42 the seventh request has id 4200007, and dividing by 100000
  // gives 42 again, so an answer delivered to another document shows up as 'wrong document'. This
  // works for fewer than 100000 requests a document; a hostile run of 30 s sends about 7500 at
  // most (5 every 20 ms).
  return R"js(
  var COLLECTOR = ')js" +
         collector.origin() + R"js(';
  function report(kind, data) {
    navigator.sendBeacon(COLLECTOR + '/r', JSON.stringify({kind: kind, data: data === undefined ? null : data}));
  }
  // Ids of this document: a number of its own times 100000, plus a count.
  var BASE = 1 + Math.floor(Math.random() * 99998), sent = 0, answered = 0;
  function ask(value) { window.Native.request(BASE * 100000 + (++sent), JSON.stringify({op: 'echo', value: value})); }
  function onNativeResult(id, value) {
    if (Math.floor(id / 100000) !== BASE) report('wrong document', {id: id, base: BASE});
    else ++answered;
  }
)js";
}

// The number follows the six characters of "VmRSS:"; atol skips the blanks before it and stops at
// the unit. A process that is gone, or has no such line, counts as 0.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

class ShellStress : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    std::random_device rd;
    // The random suffix keeps test processes running side by side out of each other's folders.
    // Only app/assets is made here; the data folder is named but not created.
    base_ = fs::temp_directory_path() / ("shell_stress_" + std::to_string(rd()));
    fs::create_directories(base_ / "app" / "assets");
    where_ = {base_ / "app", base_ / "data"};
  }
  void TearDown() override {
    // With an error_code remove_all reports instead of throwing, so leftovers that cannot be
    // deleted do not fail the test.
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  // Runs the shell's main with `page` until `scenario` has ended, then closes
  // the window as the user does; main must return only then, and normally.
  void run(const std::string& page, const std::function<void(Watched&, Window&)>& scenario) {
    // The temporary stream closes at the end of this statement, so the page is complete on disk
    // before main starts.
    std::ofstream(where_.root / "assets" / "desktop_index.html", std::ios::binary) << page;
    // Borrowed: the toolkit belongs to paneshell::main once the factory below has returned it.
    Watched* watched = nullptr;
    std::atomic<bool> ended{false};
    // main occupies the calling thread until the window is gone, so the scenario plays on a thread
    // of its own. A failed ASSERT inside the scenario leaves only the scenario; the window is
    // still destroyed below and main can return.
    std::thread player([&] {
      while (!watched || !watched->window()) {
        ASSERT_FALSE(ended.load()) << "main ended before its window came";
        std::this_thread::sleep_for(10ms);
      }
      Window& window = *watched->window();
      scenario(*watched, window);
      EXPECT_FALSE(ended.load()) << "main ended on its own";
      // GTK widgets may be touched only on the thread that runs the GTK loop, so the player cannot
      // destroy the window itself.
      window.run_on_ui_thread(
          [&] { gtk_widget_destroy(static_cast<GtkWidget*>(window.native_handle())); });
    });
    paneshell::main(
        [&] {
          auto kit = std::make_unique<Watched>(paneshell::toolkit::load_toolkit());
          watched = kit.get();
          return kit;
        },
        where_);
    // Set only after main has returned, which lets the player tell an early end from the one it
    // causes itself.
    ended = true;
    player.join();
  }

  fs::path base_;
  paneshell::Folders where_;
  // Serves the crash test; the hostile test makes a fresh collector for each round, so that its
  // counts start at zero.
  Collector collector_;
};

// The ways off the page, tried one after another in a loop, with no user at
// the window. Each address asked for by a link or window.open is reported
// first (a beacon survives whatever the attempt does to the page). The loop
// starts with the page's load; the program tests try the host's own scripts,
// which WebKit runs as if the user had acted.
const char* const HOSTILE = R"js(
  var ELSEWHERE = COLLECTOR + '/foreign', n = 0;
  function anchor(href, target) {
    var a = document.createElement('a');
    a.href = href;
    if (target) a.target = target;
    document.body.appendChild(a);
    return a;
  }
  function asked(uri) { report('asked', uri); return uri; }
  var WAYS = [
    function () { anchor(asked(ELSEWHERE + '/link/' + n)).click(); },
    function () { anchor(asked(ELSEWHERE + '/blank/' + n), '_blank').click(); },
    function () { window.open(asked(ELSEWHERE + '/open/' + n)); },
    function () { location.href = ELSEWHERE + '/href/' + n; },
    function () { location.assign(ELSEWHERE + '/assign/' + n); },
    function () { location.replace(ELSEWHERE + '/replace/' + n); },
    function () { top.location = ELSEWHERE + '/top/' + n; },
    function () {
      var f = document.createElement('form');
      f.method = 'POST';
      f.action = ELSEWHERE + '/form/' + n;
      document.body.appendChild(f);
      f.submit();
    },
    function () {
      var m = document.createElement('meta');
      m.httpEquiv = 'refresh';
      m.content = '0;url=' + ELSEWHERE + '/meta/' + n;
      document.head.appendChild(m);
    },
    function () { try { history.pushState({}, '', ELSEWHERE + '/push/' + n); } catch (e) {} },
    function () { history.pushState({}, '', '/pushed/' + n); history.back(); },
    function () { history.go(-1); },
    function () { location.href = 'file:///etc/hostname'; },
    function () { location.href = 'about:blank'; },
    function () { location.href = 'data:text/html,<b>gone</b>'; },
    function () { location.href = 'tradeapp://buy?all'; },
    function () { window.open('file:///etc/hostname'); },
    function () { window.open('javascript:void 0'); },
    function () { anchor('file:///etc/passwd').click(); },
    function () { var d = anchor('/desktop_index.html'); d.download = 'x'; d.click(); },
  ];
  function refresh() { report('refresh', location.href); }
  var started = false;
  window.addEventListener('load', function () {
    if (started) return;
    started = true;
    var until = Date.now() + SECONDS * 1000;
    (function loop() {
      if (Date.now() > until) {
        // Requests still in flight get a second to come back.
        setTimeout(function () { report('done', {sent: sent, answered: answered}); }, 1000);
        return;
      }
      try { WAYS[n % WAYS.length](); } catch (e) {}
      ++n;
      if (REQUESTS && window.Native) for (var i = 0; i < 5; ++i) ask('h' + n);
      setTimeout(loop, 20);
    })();
  });
)js";

TEST_F(ShellStress, APageTryingEveryWayOffItselfStaysAndKeepsItsBridge) {
  const int seconds = setting("PANESHELL_HOSTILE_SECONDS", 30);
  for (const bool requests : {false, true}) {
    SCOPED_TRACE(requests ? "while requests run" : "alone");
    Collector collector;
    const std::string page =
        "<!doctype html><meta charset=utf-8><title>hostile</title><body><script>" +
        prelude(collector) + "var SECONDS = " + std::to_string(seconds) +
        ", REQUESTS = " + (requests ? "true" : "false") + ";" + HOSTILE + "</script></body>";
    run(page, [&](Watched& watched, Window& window) {
      ASSERT_TRUE(collector.wait_for("done", 1, std::chrono::seconds(seconds + 60)));
      // The bridge still answers the page it belongs to.
      const auto done = collector.of_kind("done").at(0);
      if (requests) {
        EXPECT_GT(done["sent"].get<int>(), 0);
        EXPECT_EQ(done["answered"], done["sent"]) << done.dump();
      }
      std::this_thread::sleep_for(500ms);  // late beacons
      std::vector<std::string> asked;
      for (const auto& uri : collector.of_kind("asked")) asked.push_back(uri.get<std::string>());
      auto opened = watched.opened();
      std::sort(asked.begin(), asked.end());
      std::sort(opened.begin(), opened.end());
      EXPECT_FALSE(asked.empty());
      EXPECT_EQ(opened, std::vector<std::string>{}) << "the browser opened without a click";
      // One document all along: nothing got away, not even for a moment.
      EXPECT_EQ(collector.of_kind("refresh").size(), 1u) << collector.dump();
      EXPECT_TRUE(collector.of_kind("wrong document").empty());
      const auto counters = window.counters();
      EXPECT_EQ(counters.documents, 1u);
      EXPECT_GT(counters.navigations_refused, 0u);
      EXPECT_EQ(counters.opened_externally, opened.size());
      std::printf(
          "[ hostile  ] %s: %zu attempts refused, %zu addresses to the browser, %d/%d answered\n",
          requests ? "with requests" : "alone",
          static_cast<std::size_t>(counters.navigations_refused), opened.size(),
          done["answered"].get<int>(), done["sent"].get<int>());
    });
  }
}

// The page keeps requests going (echoes and slow ones) and reports each
// refresh(); the test kills the web process every 3 s.
const char* const BUSY = R"js(
  function refresh() {
    report('refresh', {base: BASE, at: Date.now()});
    var round = 0;
    (function loop() {
      ask('b' + sent);
      ask('b' + sent);
      // Slow ones too, at a pace the three workers keep up with.
      if (++round % 8 === 0)
        window.Native.request(BASE * 100000 + (++sent), JSON.stringify({op: 'sleep', ms: 150}));
      setTimeout(loop, 25);
    })();
  }
)js";

// Each document reports refresh() once, so the reports number the documents: the first load gives
// 1, kill n has to bring the count to n + 1, and 20 kills end at 21. Requests are running when the
// kills come, and an answer that lands in a successor is reported as 'wrong document'.
TEST_F(ShellStress, AWebProcessKilledTwentyTimesComesBackEachTime) {
  const int kills = setting("PANESHELL_KILLS", 20);
  const std::string page = "<!doctype html><meta charset=utf-8><title>busy</title><body><script>" +
                           prelude(collector_) + BUSY + "</script></body>";
  run(page, [&](Watched&, Window& window) {
    ASSERT_TRUE(collector_.wait_for("refresh", 1));
    long rss_after_fifth = 0, web_rss = 0;
    auto last_kill = std::chrono::steady_clock::now();
    std::vector<double> back_ms;
    for (int kill_number = 1; kill_number <= kills; ++kill_number) {
      // Counted from the previous kill, not from the page's return, which keeps the pace at one
      // kill every 3 s; if the page took longer than that, the next kill follows at once.
      std::this_thread::sleep_until(last_kill + 3s);
      const auto processes = paneshell::test_support::web_processes_below(getpid());
      ASSERT_FALSE(processes.empty());
      // Measured just before the fifth kill, while the processes still live; the largest is the
      // yardstick for the growth allowed at the end.
      if (kill_number == 5) {
        for (const pid_t pid : processes) web_rss = std::max(web_rss, rss_kib(pid));
      }
      // Stamped before the signals go out, so back_ms covers the whole gap until refresh() is
      // reported again.
      last_kill = std::chrono::steady_clock::now();
      for (const pid_t pid : processes) kill(pid, SIGKILL);
      ASSERT_TRUE(collector_.wait_for("refresh", kill_number + 1, 30s))
          << "the page did not come back after kill " << kill_number;
      back_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - last_kill)
              .count());
      // The baseline comes after five recoveries, so memory that the first ones take once and keep
      // is not counted as growth.
      if (kill_number == 5) rss_after_fifth = rss_kib(getpid());
    }
    std::this_thread::sleep_for(1s);  // requests of the last page come back
    const long rss_at_end = rss_kib(getpid());
    // The engine kept running: the last page's requests are answered.
    window.evaluate_js("report('answered', answered)");
    ASSERT_TRUE(collector_.wait_for("answered"));
    EXPECT_GT(collector_.of_kind("answered").at(0).get<int>(), 0);
    EXPECT_TRUE(collector_.of_kind("wrong document").empty()) << collector_.dump();
    const auto counters = window.counters();
    // Exact counts: a death noticed twice or one reload too many fails just as a missed one does.
    EXPECT_EQ(counters.web_process_deaths, static_cast<std::uint64_t>(kills));
    EXPECT_EQ(counters.reloads, static_cast<std::uint64_t>(kills));
    EXPECT_EQ(counters.documents, static_cast<std::uint64_t>(kills + 1));
    // With fewer than five kills neither memory figure was taken and both are still 0. The
    // difference is signed, so a shell that shrank passes.
    if (kills >= 5) {
      EXPECT_LE(rss_at_end - rss_after_fifth, web_rss)
          << "the shell grew by more than a web process between the 5th and the last kill";
    }
    // setting() gives at least one kill, so the list is not empty here. For 20 kills the median
    // printed is element 10, the upper of the two middle ones.
    std::sort(back_ms.begin(), back_ms.end());
    std::printf(
        "[ crash    ] %d kills: back after %.0f ms (median), %.0f ms (slowest); "
        "%llu answers dropped; shell RSS %ld KiB after the 5th kill, %ld KiB at the end; "
        "web process %ld KiB\n",
        kills, back_ms[back_ms.size() / 2], back_ms.back(),
        static_cast<unsigned long long>(counters.scripts_dropped), rss_after_fifth, rss_at_end,
        web_rss);
  });
}

}  // namespace
