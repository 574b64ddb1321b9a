// The window state that every web-view backend keeps alike, with the test
// playing the backend: its own thread stands for the UI thread, and callers
// block on other threads the way evaluate_js and run_on_ui_thread do.
#include "toolkit/window_core.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "toolkit/toolkit.hpp"

namespace {

using paneshell::toolkit::DocumentGone;
using paneshell::toolkit::DocumentId;
using paneshell::toolkit::NavigationRequest;
using paneshell::toolkit::OwnPage;
using paneshell::toolkit::WindowClosed;
using paneshell::toolkit::WindowCore;

// Three threads wait while a fourth shuts the core. A caller is either released by shut() while
// blocked, or finds the core already shut and gets the throw from add_waiter itself. Both reach
// the future as WindowClosed, so the test needs no fixed order between the threads.
TEST(WindowCoreTest, ShuttingReleasesEveryBlockedCallerAndGivesTheClosedHandlersOnce) {
  WindowCore core;
  std::vector<std::string> seen;
  core.on_closed([&] { seen.push_back("first"); });
  core.on_closed([&] { seen.push_back("second"); });
  core.on_loaded([&] { seen.push_back("loaded"); });

  std::vector<std::future<void>> callers;
  for (int i = 0; i < 3; ++i) {
    // launch::async starts each caller at once; a deferred one would first run in get(), after the
    // shut, and would never block.
    callers.push_back(std::async(std::launch::async,
                                 [&core] { WindowCore::take_outcome(core.add_waiter().done); }));
  }
  // Each caller is released whether it registered before the shut or after.
  std::thread ui([&core] {
    // shut() hands the closed handlers back without running them, so that is left to its caller. A
    // second shut() gives nullopt, which keeps the close from being announced twice.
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
  EXPECT_TRUE(core.document_ready(1).empty());
  EXPECT_THROW(core.add_waiter(), WindowClosed);
  EXPECT_THROW(core.run_here([] {}), WindowClosed);
}

// run_for runs the work and settles the waiter with what came of it, a normal return or the
// exception. A shut() from inside the work does not release that waiter with WindowClosed, so a
// caller whose work closes the window still learns whether the work succeeded.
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
    // A plain capture of a structured binding is not allowed in C++17, so id is copied by an
    // init-capture; done stays on this thread.
    std::thread ui([&core, id = id, &c] { core.run_for(id, [&] { c.work(core); }); });
    ui.join();
    if (c.throws_runtime_error) {
      EXPECT_THROW(WindowCore::take_outcome(std::move(done)), std::runtime_error);
    } else {
      EXPECT_NO_THROW(WindowCore::take_outcome(std::move(done)));
    }
  }
}

// The three ids stop waiting in different ways, by a settle, a forget and a shut, and run_for must
// skip the work for each of them.
TEST(WindowCoreTest, NothingRunsForACallerAlreadyReleased) {
  WindowCore core;
  auto settled = core.add_waiter();
  // A null exception means success: take_outcome returns normally below, even though the core has
  // been shut since.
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

// While a handler runs, current_document() is the id given to document_ready; afterwards it is
// ANY_DOCUMENT again. The second handler multiplies by ten to mark its entries, so loads 7 and 9
// give 7, 70, 9, 90.
TEST(WindowCoreTest, LoadedHandlersNameTheDocumentThatLoaded) {
  WindowCore core;
  std::vector<DocumentId> seen;
  core.on_loaded([&] { seen.push_back(paneshell::toolkit::current_document()); });
  core.on_loaded([&] { seen.push_back(paneshell::toolkit::current_document() * 10); });
  for (const auto& handler : core.document_ready(7)) handler();
  for (const auto& handler : core.document_ready(9)) handler();
  EXPECT_EQ(seen, (std::vector<DocumentId>{7, 70, 9, 90}));
  EXPECT_EQ(paneshell::toolkit::current_document(), paneshell::toolkit::ANY_DOCUMENT);
  // Counted per document_ready call, not per handler.
  EXPECT_EQ(core.counters().documents, 2u);
  core.shut();
  EXPECT_TRUE(core.document_ready(11).empty());
}

TEST(WindowCoreTest, ADeadWebProcessReleasesEveryEvaluationAtOnceAndOnlyThose) {
  WindowCore core;
  auto evaluation = core.add_evaluation();
  auto other = core.add_evaluation();
  auto ui_work = core.add_waiter();
  auto gone = core.add_evaluation();
  core.settle_gone(gone.id);
  core.settle_gone(gone.id);  // once only
  EXPECT_THROW(WindowCore::take_outcome(std::move(gone.done)), DocumentGone);
  EXPECT_EQ(core.counters().scripts_dropped, 1u);

  // Two evaluations are still pending, so the drop count goes from 1 to 3; gone was settled
  // earlier and is not counted again. ui_work came from add_waiter, which is why it stays pending.
  const auto step = core.web_process_died();
  EXPECT_EQ(step.action, WindowCore::Recovery::Action::reload);
  EXPECT_THROW(WindowCore::take_outcome(std::move(evaluation.done)), DocumentGone);
  EXPECT_THROW(WindowCore::take_outcome(std::move(other.done)), DocumentGone);
  // Work for the UI thread does not die with the web process.
  EXPECT_EQ(ui_work.done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  core.settle(ui_work.id, nullptr);
  EXPECT_NO_THROW(WindowCore::take_outcome(std::move(ui_work.done)));
  const auto counters = core.counters();
  EXPECT_EQ(counters.scripts_dropped, 3u);
  EXPECT_EQ(counters.web_process_deaths, 1u);
  core.shut();
  EXPECT_EQ(core.web_process_died().action, WindowCore::Recovery::Action::none);
}

// permits says whether the view itself may go on, so it is false both for an address passed to the
// opener and for one refused outright. The opened list and the counters tell these apart: of the
// first five requests one is permitted, two are opened and two are refused.
TEST(WindowCoreTest, OnlyAddressesForTheBrowserReachTheOpener) {
  WindowCore core;
  std::vector<std::string> opened;
  core.set_own_page(OwnPage::served("http://127.0.0.1:4321/"),
                    [&](const std::string& uri) { opened.push_back(uri); });
  using Kind = NavigationRequest::Kind;
  using Target = NavigationRequest::Target;
  EXPECT_TRUE(core.permits({Kind::navigation, Target::top, false, "http://127.0.0.1:4321/a"}));
  EXPECT_FALSE(core.permits({Kind::navigation, Target::top, true, "https://example.org/", true}));
  EXPECT_FALSE(core.permits({Kind::new_window, Target::top, false, "https://example.org/w", true}));
  EXPECT_FALSE(core.permits({Kind::navigation, Target::top, false, "https://example.org/"}));
  EXPECT_FALSE(core.permits({Kind::download, Target::top, false, "http://127.0.0.1:4321/f"}));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/", "https://example.org/w"}));
  EXPECT_EQ(core.counters().opened_externally, 2u);
  EXPECT_EQ(core.counters().navigations_refused, 2u);
  EXPECT_TRUE(core.is_own_page("http://127.0.0.1:4321/"));
  EXPECT_FALSE(core.is_own_page("http://127.0.0.1:4322/"));

  // Without an opener, or once an opener has failed, the page still stays.
  WindowCore bare;
  // With no opener to pass it to, the request counts as refused.
  bare.set_own_page(OwnPage::served("http://127.0.0.1:4321/"), nullptr);
  EXPECT_FALSE(bare.permits({Kind::new_window, Target::top, false, "https://example.org/", true}));
  EXPECT_EQ(bare.counters().navigations_refused, 1u);
  WindowCore failing;
  failing.set_own_page(OwnPage::served("http://127.0.0.1:4321/"),
                       [](const std::string&) { throw std::runtime_error("no browser"); });
  // The opener's exception must stay inside permits; if it escaped, this check would fail.
  EXPECT_FALSE(
      failing.permits({Kind::navigation, Target::top, true, "https://example.org/", true}));
}

}  // namespace
