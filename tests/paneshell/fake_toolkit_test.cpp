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

TEST(FakeWindow, EvaluatesOnItsUiThreadAndBlocksTheCallerUntilDone) {
  FakeWindow window(WindowSettings{});
  std::atomic<bool> on_ui{false};
  std::atomic<bool> finished{false};
  window.set_script_hook([&](const std::string&) {
    on_ui = window.on_ui_thread();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  window.evaluate_js("a()");
  EXPECT_TRUE(finished);
  EXPECT_TRUE(on_ui);
  EXPECT_FALSE(window.on_ui_thread());
  EXPECT_EQ(window.scripts(), std::vector<std::string>{"a()"});

  // Work run on the UI thread may evaluate scripts itself without deadlock.
  window.run_on_ui_thread([&] { window.evaluate_js("b()"); });
  EXPECT_EQ(window.scripts(), (std::vector<std::string>{"a()", "b()"}));
}

TEST(FakeWindow, ScriptHookFailuresBecomeScriptErrors) {
  FakeWindow window(WindowSettings{});
  window.set_script_hook([](const std::string& script) {
    if (script == "bad()") throw std::runtime_error("ReferenceError: bad");
  });
  EXPECT_THROW(window.evaluate_js("bad()"), ScriptError);
  EXPECT_NO_THROW(window.evaluate_js("good()"));
  EXPECT_EQ(window.scripts(), std::vector<std::string>{"good()"});
  EXPECT_THROW(window.run_on_ui_thread([] { throw std::logic_error("x"); }), std::logic_error);
}

TEST(FakeWindow, CloseReleasesWaitingCallersAndFailsLaterOnes) {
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
  entered.get_future().wait();
  auto queued = std::async(std::launch::async, [&] { window.evaluate_js("queued()"); });
  std::this_thread::sleep_for(50ms);  // let it reach the queue

  window.close();
  EXPECT_THROW(queued.get(), WindowClosed);  // while the UI thread is still busy
  EXPECT_THROW(window.evaluate_js("later()"), WindowClosed);
  EXPECT_THROW(window.run_on_ui_thread([] {}), WindowClosed);
  release.set_value();
  EXPECT_NO_THROW(running.get());  // it had started, so it ran to its end
  EXPECT_EQ(window.scripts(), std::vector<std::string>{"slow()"});
}

TEST(FakeWindow, EventsRunHandlersInOrderOnAToolkitThread) {
  FakeWindow window(WindowSettings{});
  std::vector<std::string> seen;
  std::thread::id handler_thread;
  window.on_loaded([&] {
    handler_thread = std::this_thread::get_id();
    seen.push_back("loaded 1");
  });
  window.on_loaded([&] { seen.push_back("loaded 2"); });
  window.on_closed([&] { seen.push_back("closed"); });
  window.fire_loaded();
  window.fire_loaded();
  window.close();
  window.close();
  EXPECT_EQ(seen,
            (std::vector<std::string>{"loaded 1", "loaded 2", "loaded 1", "loaded 2", "closed"}));
  EXPECT_NE(handler_thread, std::this_thread::get_id());
  EXPECT_TRUE(window.closed());
}

TEST(FakeWindow, PageCallsGoThroughTheChannelOfTheDocumentShown) {
  WindowSettings settings;
  std::atomic<bool> off_ui{false};
  std::atomic<DocumentId> caller{0};
  std::shared_ptr<FakeWindow> window;
  settings.js_api = {
      {"size",
       [&](const json& args) {
         off_ui = !window->on_ui_thread();
         caller = current_document();
         return json(args.size());
       }},
      {"boom", [](const json&) -> json { throw std::runtime_error("boom"); }},
  };
  window = std::make_shared<FakeWindow>(std::move(settings));
  // Before the page has loaded there is no channel to call through.
  EXPECT_THROW(window->call("size"), DocumentGone);
  const DocumentId document = window->fire_loaded();
  EXPECT_EQ(window->call("size", json::array({1, 2})), 2);
  EXPECT_TRUE(off_ui);
  EXPECT_EQ(caller.load(), document);
  EXPECT_THROW(window->call("boom"), PageCallRejected);
  try {
    window->call("missing");
    ADD_FAILURE() << "no rejection";
  } catch (const PageCallRejected& error) {
    EXPECT_STREQ(error.what(), "no host operation missing");
  }
  // A document without the key gets nothing.
  window->post_message("0123456789abcdef0123456789abcdef t:1 {\"name\":\"size\",\"args\":[]}");
  EXPECT_EQ(window->call("size", json::array({1})), 1);
}

TEST(FakeWindow, ThePageStaysAndComesBackAsTheSharedHalfSays) {
  WindowSettings settings;
  settings.page = "/app/assets/index.html";
  std::vector<std::string> opened;
  settings.open_external = [&](const std::string& uri) { opened.push_back(uri); };
  FakeWindow window(std::move(settings));
  const DocumentId first = window.fire_loaded();
  EXPECT_EQ(window.address(), "fake://page/index.html");
  using Kind = NavigationRequest::Kind;
  using Target = NavigationRequest::Target;
  EXPECT_FALSE(
      window.navigate({Kind::navigation, Target::top, true, "https://example.org/", true}));
  EXPECT_FALSE(window.navigate({Kind::navigation, Target::top, true, "https://example.org/s"}));
  EXPECT_FALSE(window.navigate({Kind::navigation, Target::top, false, "https://example.org/"}));
  EXPECT_EQ(window.document(), first);
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/"});
  EXPECT_TRUE(window.navigate({Kind::navigation, Target::top, true, "fake://page/other.html"}));
  ASSERT_TRUE(window.wait_for_documents(2, 10s));
  EXPECT_EQ(window.address(), "fake://page/other.html");

  // A script held when the web process dies is released, and the page loads again.
  window.hold_scripts("forever");
  auto held =
      std::async(std::launch::async, [&] { window.evaluate_js("forever()", window.document()); });
  EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);
  window.kill_web_process();
  EXPECT_THROW(held.get(), DocumentGone);
  ASSERT_TRUE(window.wait_for_documents(3, 10s));
  EXPECT_EQ(window.counters().reloads, 1U);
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
  std::thread user([&] {
    ASSERT_TRUE(kit.wait_until_running(10s));
    kit.close_all();
  });
  kit.start(StartSettings{});
  user.join();

  kit.create_window(WindowSettings{});
  kit.fail_start(std::make_exception_ptr(std::runtime_error("no web view")));
  EXPECT_THROW(kit.start(StartSettings{}), std::runtime_error);

  kit.fail_start(nullptr);
  kit.set_on_running([] { throw std::logic_error("user step failed"); });
  EXPECT_THROW(kit.start(StartSettings{}), std::logic_error);
  for (const auto& window : kit.windows()) EXPECT_TRUE(window->closed());
}

}  // namespace
}  // namespace paneshell::toolkit
