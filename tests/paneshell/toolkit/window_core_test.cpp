// The window state that every web-view backend keeps alike, with the test
// playing the backend: its own thread stands for the UI thread, and callers
// block on other threads the way evaluate_js and run_on_ui_thread do.
#include "toolkit/window_core.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "toolkit/toolkit.hpp"

namespace {

using paneshell::toolkit::WindowClosed;
using paneshell::toolkit::WindowCore;

TEST(WindowCoreTest, ShuttingReleasesEveryBlockedCallerAndGivesTheClosedHandlersOnce) {
  WindowCore core;
  std::vector<std::string> seen;
  core.on_closed([&] { seen.push_back("first"); });
  core.on_closed([&] { seen.push_back("second"); });
  core.on_loaded([&] { seen.push_back("loaded"); });

  std::vector<std::future<void>> callers;
  for (int i = 0; i < 3; ++i) {
    callers.push_back(std::async(std::launch::async,
                                 [&core] { WindowCore::take_outcome(core.add_waiter().done); }));
  }
  // Each caller is released whether it registered before the shut or after.
  std::thread ui([&core] {
    auto handlers = core.shut();
    ASSERT_TRUE(handlers.has_value());
    for (const auto& handler : *handlers) handler();
  });
  ui.join();
  for (auto& caller : callers) {
    EXPECT_THROW(caller.get(), WindowClosed);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(core.is_open());
  EXPECT_FALSE(core.shut().has_value());
  EXPECT_TRUE(core.loaded_handlers().empty());
  EXPECT_THROW(core.add_waiter(), WindowClosed);
  EXPECT_THROW(core.run_here([] {}), WindowClosed);
}

TEST(WindowCoreTest, WorkRunForACallerReportsItsOwnOutcomeEvenWhenItClosesTheWindow) {
  struct Case {
    const char* name;
    std::function<void(WindowCore&)> work;
    bool throws_runtime_error;
  };
  const std::vector<Case> cases = {
      {"succeeds", [](WindowCore&) {}, false},
      {"succeeds and closes", [](WindowCore& core) { core.shut(); }, false},
      {"throws", [](WindowCore&) { throw std::runtime_error("refused"); }, true},
      {"closes and throws",
       [](WindowCore& core) {
         core.shut();
         throw std::runtime_error("refused");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowCore core;
    auto [id, done] = core.add_waiter();
    std::thread ui([&core, id = id, &c] { core.run_for(id, [&] { c.work(core); }); });
    ui.join();
    if (c.throws_runtime_error) {
      EXPECT_THROW(WindowCore::take_outcome(std::move(done)), std::runtime_error);
    } else {
      EXPECT_NO_THROW(WindowCore::take_outcome(std::move(done)));
    }
  }
}

TEST(WindowCoreTest, NothingRunsForACallerAlreadyReleased) {
  WindowCore core;
  auto settled = core.add_waiter();
  core.settle(settled.id, nullptr);
  auto forgotten = core.add_waiter();
  core.forget(forgotten.id);
  auto shut = core.add_waiter();
  core.shut();

  bool ran = false;
  for (auto id : {settled.id, forgotten.id, shut.id}) core.run_for(id, [&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_NO_THROW(WindowCore::take_outcome(std::move(settled.done)));
  // A caller dropped unsettled hears that the window is closed.
  EXPECT_THROW(WindowCore::take_outcome(std::move(forgotten.done)), WindowClosed);
  EXPECT_THROW(WindowCore::take_outcome(std::move(shut.done)), WindowClosed);
}

}  // namespace
