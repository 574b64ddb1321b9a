// The program keeps its page, seen from outside: answers meant for a page that
// reloaded stay out of the new one, the page cannot be led away (its links
// elsewhere go to the user's browser when the user clicks them, and nothing
// goes there without a click), and a web process that dies, or stops
// answering, comes back. The browser is the test's own (Program::opened).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.hpp"

namespace {

using namespace e2e;

TEST_F(ProgramTest, AnswersForAPageThatReloadedStayOutOfTheNewOne) {
  need_display();
  // Three slow requests and an echo, then a reload at once: the new page
  // numbers its requests from 1 again and must not take these answers.
  Program program(base_, page(R"js(
    function scenario(loads) {
      if (loads === 1) {
        for (var id = 1; id <= 3; ++id) window.Native.request(id, JSON.stringify({op: 'sleep', ms: 1500}));
        window.Native.request(4, echo('first page'));
        location.reload();
        return;
      }
      later(3000).then(function () { report('waited', loads); });
    }
  )js"));
  program.start();
  ASSERT_TRUE(collector_.wait_for("waited")) << collector_.dump();
  for (const auto& result : collector_.of_kind("result"))
    EXPECT_EQ(result["loads"], 1) << "an answer reached the reloaded page: " << result.dump();
  EXPECT_EQ(program.close_and_wait(), 0);
}

TEST_F(ProgramTest, OnlyTheUsersClicksReachTheBrowserAndTheWindowStaysOnItsPage) {
  need_display();
  collector_.set_foreign_page(
      "<!doctype html><script>navigator.sendBeacon('" + collector_.origin() +
      "/r', JSON.stringify({kind: 'foreign', data: location.href}));</script>");
  // The page tries on its own first, as it loads: a timer's window.open and a
  // script's clicks on a link and a _blank link. Then from the host's scripts,
  // which WebKit runs as if the user had acted and whose gesture it lends to
  // the timers they set: window.open in refresh() and in a reply's handler,
  // and from timers set there. Then it shows a link, a _blank link and a
  // window.open button for the user, and says where.
  Program program(base_, page(R"js(
    function by(how) { return COLLECTOR + '/foreign?by=' + how; }
    if (loads === 1) {
      setTimeout(function () { window.open(by('timer')); }, 50);
      var a = document.createElement('a');
      a.href = by('script-link');
      document.body.appendChild(a);
      a.click();
      var b = document.createElement('a');
      b.href = by('script-blank');
      b.target = '_blank';
      document.body.appendChild(b);
      b.click();
    }
    function scenario(loads) {
      if (loads > 1) { report('left', location.href); return; }
      window.open(by('refresh'));
      setTimeout(function () { window.open(by('refresh-timer')); }, 50);
      var answered = onNativeResult, replied = false;
      onNativeResult = function (id, value) {
        if (id === 99) {
          replied = true;
          window.open(by('reply'));
          setTimeout(function () { window.open(by('reply-timer')); }, 50);
        }
        answered(id, value);
      };
      window.Native.request(99, echo('open from the reply'));
      var spot = 'position:fixed;left:20px;width:160px;height:40px;display:block;top:';
      document.body.insertAdjacentHTML('beforeend',
          '<a id=link style="' + spot + '20px" href="' + by('link') + '">link</a>' +
          '<a id=blank target=_blank style="' + spot + '80px" href="' + by('blank') + '">blank</a>' +
          '<button id=open style="' + spot + '140px">open</button>');
      document.getElementById('open').onclick = function () { window.open(by('open')); };
      document.addEventListener('click', function (e) {
        if (e.isTrusted) report('click', e.target.id);
      }, true);
      later(1500).then(function () {
        var spots = {};
        ['link', 'blank', 'open'].forEach(function (id) {
          var r = document.getElementById(id).getBoundingClientRect();
          spots[id] = [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
        });
        // Later than the script's clicks, whose navigations would cancel
        // the reports sent while they start.
        report('ready', {spots: spots, replied: replied});
      });
    }
  )js"));
  program.start();
  ASSERT_TRUE(collector_.wait_for("ready", 1, 20s)) << collector_.dump();
  const json ready = collector_.of_kind("ready").at(0);
  ASSERT_TRUE(ready["replied"].get<bool>()) << collector_.dump();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(program.opened(), std::vector<std::string>{}) << "opened without a click";
  const json& spots = ready["spots"];
  std::vector<std::string> expected;
  std::size_t clicks = 0;
  for (const char* id : {"link", "blank", "open"}) {
    SCOPED_TRACE(id);
    const int x = spots[id][0].get<int>(), y = spots[id][1].get<int>();
    // Another test's window on the same display may be in the way for a moment.
    bool clicked = false;
    for (int attempt = 0; attempt < 3 && !clicked; ++attempt) {
      ASSERT_TRUE(click(TITLE, program.pid(), x, y));
      clicked = collector_.wait_for("click", clicks + 1, 3s);
    }
    ASSERT_TRUE(clicked) << collector_.dump();
    clicks = collector_.of_kind("click").size();
    expected.push_back(collector_.origin() + "/foreign?by=" + id);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (program.opened().size() < expected.size() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(program.opened(), expected);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(program.opened(), expected);
  EXPECT_TRUE(collector_.of_kind("foreign").empty()) << collector_.dump();
  EXPECT_TRUE(collector_.of_kind("left").empty()) << collector_.dump();
  EXPECT_EQ(program.close_and_wait(), 0);
}

TEST_F(ProgramTest, AWebProcessThatDiesComesBackWithItsBridge) {
  need_display();
  Program program(base_, page(R"js(
    function scenario(loads) { window.Native.request(7, echo('back')); }
  )js"));
  program.start();
  ASSERT_TRUE(collector_.wait_for("refresh", 1)) << collector_.dump();
  for (std::size_t kill_number = 1; kill_number <= 2; ++kill_number) {
    // The page that is about to die has had its answer.
    ASSERT_TRUE(collector_.wait_for("result", kill_number, 15s)) << collector_.dump();
    const auto victims = paneshell::test_support::web_processes_below(program.pid());
    ASSERT_FALSE(victims.empty());
    for (const pid_t pid : victims) kill(pid, SIGKILL);
    ASSERT_TRUE(collector_.wait_for("refresh", kill_number + 1, 15s))
        << "the page did not come back after kill " << kill_number << "\n"
        << collector_.dump();
    ASSERT_TRUE(collector_.wait_for("result", kill_number + 1, 15s)) << collector_.dump();
  }
  EXPECT_EQ(program.count_windows(), 1);
  EXPECT_EQ(program.close_and_wait(), 0);
}

// A page that asks the engine and then never returns to its event loop: the
// window ends its web process once it has not answered for the limit, the
// page comes back, and the bridge answers the new page. The replies meant for
// the frozen page were pending all along.
TEST_F(ProgramTest, APageStuckInALoopComesBackWithItsBridge) {
  need_display();
  Program program(base_, page(R"js(
    function scenario(loads) {
      if (loads === 1 && !sessionStorage.getItem('stuck')) {
        sessionStorage.setItem('stuck', '1');
        for (var id = 1; id <= 3; ++id) window.Native.request(id, JSON.stringify({op: 'sleep', ms: 1000}));
        setTimeout(function () { for (;;) {} }, 100);
        return;
      }
      window.Native.request(9, echo('back'));
    }
  )js"));
  program.start();
  ASSERT_TRUE(collector_.wait_for("refresh", 1)) << collector_.dump();
  const auto stuck = std::chrono::steady_clock::now();
  ASSERT_TRUE(collector_.wait_for("refresh", 2, 45s)) << "the page did not come back\n"
                                                      << collector_.dump();
  const auto back = std::chrono::steady_clock::now();
  std::printf("the stuck page came back after %.1f s\n",
              std::chrono::duration<double>(back - stuck).count());
  ASSERT_TRUE(collector_.wait_for("result", 1, 10s)) << collector_.dump();
  const auto results = collector_.of_kind("result");
  ASSERT_EQ(results.size(), 1u) << collector_.dump();
  EXPECT_EQ(results[0]["id"], 9);
  EXPECT_EQ(program.count_windows(), 1);
  EXPECT_EQ(program.close_and_wait(), 0);
}

}  // namespace
