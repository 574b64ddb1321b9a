// The program keeps its page, seen from outside: answers meant for a page that
// reloaded stay out of the new one, the page cannot be led away (its links
// elsewhere go to the user's browser), and a web process that dies, or stops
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

TEST_F(ProgramTest, LinksElsewhereGoToTheBrowserAndTheWindowStaysOnItsPage) {
  need_display();
  collector_.set_foreign_page(
      "<!doctype html><script>navigator.sendBeacon('" + collector_.origin() +
      "/r', JSON.stringify({kind: 'foreign', data: location.href}));</script>");
  Program program(base_, page(R"js(
    function scenario(loads) {
      if (loads > 1) { report('left', location.href); return; }
      var a = document.createElement('a');
      a.href = COLLECTOR + '/foreign?by=link';
      document.body.appendChild(a);
      a.click();
      later(500).then(function () {
        window.open(COLLECTOR + '/foreign?by=open');
        return later(500);
      }).then(function () {
        location.href = COLLECTOR + '/foreign?by=script';
        return later(2000);
      }).then(function () { report('stayed', location.href); });
    }
  )js"));
  program.start();
  ASSERT_TRUE(collector_.wait_for("stayed", 1, 20s)) << collector_.dump();
  EXPECT_TRUE(collector_.of_kind("foreign").empty()) << collector_.dump();
  EXPECT_TRUE(collector_.of_kind("left").empty()) << collector_.dump();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (program.opened().size() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(program.opened(), (std::vector<std::string>{collector_.origin() + "/foreign?by=link",
                                                        collector_.origin() + "/foreign?by=open"}));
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
