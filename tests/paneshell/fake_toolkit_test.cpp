/*
 * Drives the fake window and the fake toolkit directly, with no web engine behind them. The window
 * tests play page and user from the test's own thread with fire_loaded(), call(), navigate() and
 * close(), while hooks and handlers run on another thread. The toolkit tests go through
 * create_window() and start(), which holds its caller until the window has closed, so the closing
 * has to come from the running hook or from a second thread. Hooks and handlers capture locals of
 * the test by reference, so they must be done before the test returns.
 */
#include "fake_toolkit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace paneshell::toolkit {
namespace {

using namespace std::chrono_literals;

// The fake's own driving features: the script hook, the record of scripts,
// events fired by the test, the page's calls, held scripts, navigation and the
// toolkit's start. What a window of every backend does is the window
// contract's (contract/window_contract.cpp, run on the fake as well).

TEST(FakeWindow, TheScriptHookRunsOnItsUiThreadAndTheCallerWaitsForIt) {
  FakeWindow window(WindowSettings{});
  std::atomic<bool> on_ui{false};
  std::atomic<bool> finished{false};
  window.set_script_hook([&](const std::string&) {
    on_ui = window.on_ui_thread();
    // The pause makes the waiting visible: an evaluate_js() that returned early would find
    // finished still false below.
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  window.evaluate_js("a()");
  EXPECT_TRUE(finished);
  EXPECT_TRUE(on_ui);
  EXPECT_FALSE(window.on_ui_thread());
  EXPECT_EQ(window.scripts(), std::vector<std::string>{"a()"});
}

TEST(FakeWindow, ScriptHookFailuresBecomeScriptErrors) {
  FakeWindow window(WindowSettings{});
  window.set_script_hook([](const std::string& script) {
    if (script == "bad()") throw std::runtime_error("ReferenceError: bad");
  });
  // The hook's runtime_error reaches the caller as ScriptError, and the script that failed is left
  // out of scripts().
  EXPECT_THROW(window.evaluate_js("bad()"), ScriptError);
  EXPECT_NO_THROW(window.evaluate_js("good()"));
  EXPECT_EQ(window.scripts(), std::vector<std::string>{"good()"});
  // Work posted directly keeps its exception type: the logic_error is not turned into a
  // ScriptError.
  EXPECT_THROW(window.run_on_ui_thread([] { throw std::logic_error("x"); }), std::logic_error);
}

TEST(FakeWindow, CloseReleasesAQueuedCallerWhileTheHookStillRuns) {
  FakeWindow window(WindowSettings{});
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> entered;
  window.set_script_hook([&](const std::string& script) {
    if (script == "slow()") {
      entered.set_value();
      released.wait();
    }
  });
  auto running = std::async(std::launch::async, [&] { window.evaluate_js("slow()"); });
  // Makes sure slow() already occupies the UI thread, so that queued() has to wait behind it.
  entered.get_future().wait();
  auto queued = std::async(std::launch::async, [&] { window.evaluate_js("queued()"); });
  std::this_thread::sleep_for(50ms);  // let it reach the queue

  // Has to return while the hook is still blocked: release is set only further down, so a close()
  // that waited for the hook would hang here.
  window.close();
  EXPECT_THROW(queued.get(), WindowClosed);  // while the UI thread is still busy
  release.set_value();
  EXPECT_NO_THROW(running.get());  // it had started, so it ran to its end
  EXPECT_EQ(window.scripts(), std::vector<std::string>{"slow()"});
}

TEST(FakeWindow, FiredEventsRunOnAToolkitThreadAndASecondCloseFiresNothing) {
  FakeWindow window(WindowSettings{});
  std::vector<std::string> seen;
  std::thread::id handler_thread;
  window.on_loaded([&] {
    handler_thread = std::this_thread::get_id();
    seen.push_back("loaded");
  });
  window.on_closed([&] { seen.push_back("closed"); });
  // seen has no lock: the checks rely on fire_loaded() and close() returning only after their
  // handlers ran.
  window.fire_loaded();
  window.close();
  window.close();
  EXPECT_EQ(seen, (std::vector<std::string>{"loaded", "closed"}));
  EXPECT_NE(handler_thread, std::this_thread::get_id());
  EXPECT_TRUE(window.closed());
}

TEST(FakeWindow, ThePageCallsOnlyOnceItHasLoaded) {
  WindowSettings settings;
  settings.js_api = {{"size", [](const json& args) { return json(args.size()); }}};
  FakeWindow window(std::move(settings));
  // Before the page has loaded there is no channel to call through.
  EXPECT_THROW(window.call("size"), DocumentGone);
  window.fire_loaded();
  // The operation receives the whole argument array, so [1, 2] gives size 2.
  EXPECT_EQ(window.call("size", json::array({1, 2})), 2);
  window.close();
  EXPECT_THROW(window.call("size"), WindowClosed);
}

TEST(FakeWindow, ItsPageLivesUnderItsOwnAddressAndCountsItsDocuments) {
  WindowSettings settings;
  settings.page = "/app/assets/index.html";
  FakeWindow window(std::move(settings));
  window.fire_loaded();
  // Only the file name of the page's path goes into the address; /app/assets is dropped.
  EXPECT_EQ(window.page_address(), "fake://page/index.html");
  EXPECT_EQ(window.address(), "fake://page/index.html");
  // A limit of zero makes this a plain check: one load has produced one document, not two.
  EXPECT_FALSE(window.wait_for_documents(2, 0ms));
  NavigationRequest request;
  request.uri = "fake://page/other.html";
  EXPECT_TRUE(window.navigate(request));
  ASSERT_TRUE(window.wait_for_documents(2, 10s));
  EXPECT_EQ(window.address(), "fake://page/other.html");
}

TEST(FakeToolkit, StartBlocksUntilTheWindowClosedAndItsHandlersRan) {
  FakeToolkit kit;
  auto window = kit.create_window(
      WindowSettings{"title", "page.html", {}, 10, 20, {1, 2}, "#000000", {}, {}});
  std::atomic<int> loads{0};
  window->on_loaded([&] { ++loads; });
  std::atomic<bool> handler_ran{false};
  window->on_closed([&] { handler_ran = true; });
  kit.set_on_running([&] {
    auto fake = kit.wait_for_window(1s);
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(fake->settings().title, "title");
    EXPECT_EQ(loads.load(), 1);  // the page loaded as the loop started
    fake->fire_loaded();
    fake->close();
  });
  StartSettings settings;
  settings.storage_path = "/tmp/browser";
  kit.start(settings);
  EXPECT_TRUE(handler_ran);
  ASSERT_TRUE(kit.start_settings().has_value());
  EXPECT_EQ(kit.start_settings()->storage_path, "/tmp/browser");
}

TEST(FakeToolkit, StartCanBeClosedFromAnotherThreadOrMadeToFail) {
  FakeToolkit kit;
  kit.create_window(WindowSettings{});
  // start() blocks the test's thread, so another one closes the windows, after waiting for the
  // loop to run.
  std::thread user([&] {
    ASSERT_TRUE(kit.wait_until_running(10s));
    kit.close_all();
  });
  kit.start(StartSettings{});
  user.join();

  kit.create_window(WindowSettings{});
  kit.fail_start(std::make_exception_ptr(std::runtime_error("no web view")));
  EXPECT_THROW(kit.start(StartSettings{}), std::runtime_error);

  // A null pointer clears the failure set above, so this start() gets as far as the running hook.
  kit.fail_start(nullptr);
  kit.set_on_running([] { throw std::logic_error("user step failed"); });
  EXPECT_THROW(kit.start(StartSettings{}), std::logic_error);
  // A start() that ends in an exception must leave no window open either; nothing above closes the
  // second one explicitly.
  for (const auto& window : kit.windows()) EXPECT_TRUE(window->closed());
}

}  // namespace
}  // namespace paneshell::toolkit
