// The window contract: what a window of every toolkit backend does, written
// once. Each backend's test program links this file with its WindowDriver
// (window_driver.hpp): the suite plays the page and the user through the
// driver and checks what the window does through the Window interface.
//
// Every row runs the GUI loop on the test's thread and its scenario on a
// thread of its own, which closes the window when it ends, however it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "window_driver.hpp"

namespace {

using namespace paneshell::contract;
using paneshell::toolkit::DocumentGone;
using paneshell::toolkit::ScriptError;
using paneshell::toolkit::Window;
using paneshell::toolkit::WindowClosed;
using namespace std::chrono_literals;

// Generous: CI machines are busy.
constexpr auto LIMIT = 20s;

// Gives every row a driver and a toolkit of its own. A row calls open() first, adds its handlers,
// and then calls run(), which needs the window that open() made. Results that the scenario leaves
// behind are checked after run() returns, when the loop has ended.
class WindowContract : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_ = make_driver();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string why = driver_->cannot_show(info->name());
    // The skip returns from SetUp() before a toolkit is made, so kit_ may be null in TearDown().
    // The test body does not run then.
    if (!why.empty()) GTEST_SKIP() << why;
    kit_ = driver_->make_toolkit();
  }
  void TearDown() override {
    // The toolkit goes first, while the driver still exists, because host operations added by a
    // driver may point back into it.
    kit_.reset();
    driver_.reset();
  }

  // A window with the rows' operations; its loaded events are counted by
  // document, and addresses for the browser are recorded.
  Window& open(paneshell::toolkit::JsApi api = {}) {
    auto settings = driver_->window_settings(std::move(api));
    settings.open_external = [this](const std::string& uri) {
      std::lock_guard lock(mutex_);
      opened_.push_back(uri);
    };
    window_ = kit_->create_window(std::move(settings));
    return *window_;
  }

  // Runs the GUI loop until `scenario` has ended and the window is closed.
  // Loaded events are counted after the row's own handlers have run.
  void run(const std::function<void(Window&)>& scenario) {
    Window& window = *window_;
    window.on_loaded([this] {
      {
        std::lock_guard lock(mutex_);
        loaded_.push_back(paneshell::toolkit::current_document());
      }
      changed_.notify_all();
    });
    std::thread player([&] {
      // The driver prepares the page's side before the scenario can evaluate or call anything.
      driver_->page_runs(window);
      try {
        scenario(window);
      } catch (...) {
        // An exception leaving a thread would end the whole program, and the close below would be
        // skipped. A failed ASSERT in a scenario just returns from its lambda, so it comes by the
        // close as well.
        ADD_FAILURE() << "the scenario threw";
      }
      // Closing the window is what lets start() return on the test's thread.
      driver_->close(window);
    });
    std::exception_ptr failure;
    try {
      kit_->start(driver_->start_settings());
    } catch (...) {
      // The exception is held back until the player is joined, since destroying a thread that is
      // still joinable ends the program.
      failure = std::current_exception();
    }
    player.join();
    if (failure) std::rethrow_exception(failure);
  }

  // The documents whose loaded event has come, in order.
  std::vector<DocumentId> loaded() {
    std::lock_guard lock(mutex_);
    return loaded_;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // Waits for the `count`th loaded event and gives its document; 0 on time-out.
  DocumentId wait_for_load(std::size_t count, std::chrono::milliseconds limit = LIMIT) {
    std::unique_lock lock(mutex_);
    // The count is a total since run() began, not since this call: wait_for_load(2) returns at
    // once if the second document has already loaded. No caller takes 0 for a document.
    if (!changed_.wait_for(lock, limit, [&] { return loaded_.size() >= count; })) return 0;
    return loaded_[count - 1];
  }
  // The page answers a call, so its document is live and holds its key.
  bool answers(Window& window) {
    // Sends [1] to the echo operation and wants [1] back, so the window must have been opened with
    // with_echo().
    const PageOutcome outcome =
        driver_->page_call(window, "__contract_echo", json::array({1}), LIMIT);
    return outcome.settled && outcome.ok && outcome.value == json::array({1});
  }

  std::unique_ptr<WindowDriver> driver_;
  std::unique_ptr<paneshell::toolkit::Toolkit> kit_;
  std::shared_ptr<Window> window_;
  // Guards loaded_ and opened_. Only loaded events signal changed_, so addresses for the browser
  // are polled through opened().
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DocumentId> loaded_;
  std::vector<std::string> opened_;
};

paneshell::toolkit::JsApi with_echo(paneshell::toolkit::JsApi api) {
  api.emplace_back("__contract_echo", [](const json& args) { return args; });
  return api;
}

// ---- Events ----

TEST_F(WindowContract, LoadedComesForEveryDocumentOfThePageAndClosedOnce) {
  Window& window = open(with_echo({}));
  std::mutex mutex;
  std::vector<std::string> order;
  const auto note = [&](const std::string& what) {
    std::lock_guard lock(mutex);
    order.push_back(what);
  };
  std::set<std::thread::id> handler_threads;
  window.on_loaded([&] {
    const DocumentId document = paneshell::toolkit::current_document();
    // The handler's document is the one that loaded: a script for it runs there.
    window.evaluate_js(driver_->mark_script("loaded " + std::to_string(document)), document);
    note("loaded");
    std::lock_guard lock(mutex);
    handler_threads.insert(std::this_thread::get_id());
  });
  // Handlers run in the order they were given, the next once the one before
  // has returned.
  window.on_loaded([&] { note("second loaded handler"); });
  window.on_closed([&] { note("closed"); });
  window.on_closed([&] { note("second closed handler"); });
  std::thread::id ui;
  run([&](Window& w) {
    const DocumentId first = wait_for_load(1);
    ASSERT_NE(first, 0u);
    w.run_on_ui_thread([&] { ui = std::this_thread::get_id(); });
    driver_->page_reload(w);
    const DocumentId second = wait_for_load(2);
    ASSERT_NE(second, 0u);
    EXPECT_GT(second, first);
    EXPECT_TRUE(answers(w));
  });
  EXPECT_EQ(order,
            (std::vector<std::string>{"loaded", "second loaded handler", "loaded",
                                      "second loaded handler", "closed", "second closed handler"}));
  const auto docs = loaded();
  ASSERT_EQ(docs.size(), 2u);
  auto marks = driver_->marks();
  for (const DocumentId document : docs) {
    EXPECT_EQ(marks[document], std::vector<std::string>{"loaded " + std::to_string(document)});
  }
  EXPECT_EQ(window.counters().documents, 2u);
  // The handlers run off the UI thread, so that they may wait on it.
  EXPECT_EQ(handler_threads.count(ui), 0u) << "a loaded handler ran on the UI thread";
  EXPECT_FALSE(handler_threads.empty());
  EXPECT_THROW(window.evaluate_js("1"), WindowClosed);
  EXPECT_THROW(window.run_on_ui_thread([] {}), WindowClosed);
}

TEST_F(WindowContract, RefusesAnotherWebViewEngine) {
  Window& window = open();
  auto start = driver_->start_settings();
  // Only the engine's name is changed. The row calls start() itself instead of run(), because no
  // window opens and so there is no scenario to play.
  start.gui = "no-such-engine";
  EXPECT_THROW(kit_->start(start), paneshell::toolkit::ToolkitUnavailable);
  // The window that could not open is gone for its callers.
  EXPECT_THROW(window.evaluate_js("1"), WindowClosed);
}

// ---- Evaluation ----

TEST_F(WindowContract, EvaluatesFromManyThreadsAndTheUiThreadAndReportsFailures) {
  open(with_echo({}));
  run([&](Window& w) {
    const DocumentId document = wait_for_load(1);
    ASSERT_NE(document, 0u);
    std::atomic<int> done{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          // Each thread alternates between no particular document for even numbers and the loaded
          // one for odd numbers, so both forms compete for the UI thread.
          w.evaluate_js(driver_->mark_script("t" + std::to_string(t) + "." + std::to_string(i)),
                        i % 2 ? document : paneshell::toolkit::ANY_DOCUMENT);
          ++done;
        }
      });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(done.load(), 100);
    // On the UI thread an evaluation must not wait on itself.
    w.run_on_ui_thread([&] { w.evaluate_js(driver_->mark_script("ui"), document); });
    // The script's own failure must reach the caller as ScriptError, with and without a named
    // document, and the page must still answer afterwards.
    EXPECT_THROW(w.evaluate_js(driver_->failing_script()), ScriptError);
    EXPECT_THROW(w.evaluate_js(driver_->failing_script(), document), ScriptError);
    EXPECT_TRUE(answers(w));
  });
  const auto marks = driver_->marks();
  const auto found = marks.find(loaded().at(0));
  ASSERT_NE(found, marks.end());
  // Four threads with 25 marks each, plus the one from the UI thread, make 101. The failing
  // scripts leave no mark.
  EXPECT_EQ(found->second.size(), 101u);
  EXPECT_EQ(std::count(found->second.begin(), found->second.end(), "ui"), 1);
}

TEST_F(WindowContract, ClosingReleasesEveryWaitingCaller) {
  open(with_echo({}));
  std::atomic<int> closed{0}, gone{0};
  std::vector<std::thread> callers;
  run([&](Window& w) {
    ASSERT_NE(wait_for_load(1), 0u);
    for (int i = 0; i < 3; ++i) {
      callers.emplace_back([&] {
        try {
          for (;;) w.evaluate_js("1 + 1");
        } catch (const WindowClosed&) {
          ++closed;
        }
      });
    }
    // And three whose scripts never complete.
    for (int i = 0; i < 3; ++i) {
      callers.emplace_back([&] {
        try {
          w.evaluate_js(driver_->endless_script());
        } catch (const WindowClosed&) {
          ++closed;
        } catch (const DocumentGone&) {
          ++gone;
        }
      });
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(closed + gone, 0) << "released before the window closed";
  });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(closed + gone, 6);
  // An engine that ends the page on its way out releases the endless ones as
  // the page's death does; any other says the window closed.
  if (!driver_->close_ends_the_page()) {
    EXPECT_EQ(gone.load(), 0);
  }
}

// ---- The call channel ----

TEST_F(WindowContract, PageCallsRunOffTheUiThreadAndSettleTheirPromises) {
  std::mutex mutex;
  std::set<std::thread::id> op_threads;
  std::thread::id ui;
  open(with_echo({
      {"echo",
       [&](const json& args) {
         std::lock_guard lock(mutex);
         op_threads.insert(std::this_thread::get_id());
         return args;
       }},
      {"fail", [](const json&) -> json { throw std::runtime_error("refused \u062e"); }},
      {"nothing", [](const json&) { return json(); }},
  }));
  run([&](Window& w) {
    ASSERT_NE(wait_for_load(1), 0u);
    // The UI thread's id is taken from a task that runs on it, to be compared with the threads
    // that the operations used.
    w.run_on_ui_thread([&] { ui = std::this_thread::get_id(); });
    struct Case {
      const char* name;
      json args;
      bool ok;
      json value;
    };
    // The cases cover a nested value with text outside ASCII, an operation that throws, one that
    // returns nothing and a name that was never registered. For the two failures the value is the
    // message the page receives.
    const Case cases[] = {
        {"echo",
         {1, "\u0633\u0644\u0627\u0645", {{"a", {true, nullptr}}}},
         true,
         {1, "\u0633\u0644\u0627\u0645", {{"a", {true, nullptr}}}}},
        {"fail", json::array(), false, "refused \u062e"},
        {"nothing", json::array(), true, nullptr},
        {"missing", json::array(), false, "no host operation missing"},
    };
    for (const auto& c : cases) {
      const PageOutcome outcome = driver_->page_call(w, c.name, c.args, LIMIT);
      ASSERT_TRUE(outcome.settled) << c.name;
      EXPECT_EQ(outcome.ok, c.ok) << c.name;
      EXPECT_EQ(outcome.value, c.value) << c.name;
    }
  });
  std::lock_guard lock(mutex);
  // Without this check the next one would also pass if no operation had run at all.
  EXPECT_FALSE(op_threads.empty());
  EXPECT_EQ(op_threads.count(ui), 0u);
}

TEST_F(WindowContract, CallsReachTheirOperationInThePagesOrder) {
  constexpr int ROUNDS = 3;
  constexpr int CALLS = 200;
  std::mutex mutex;
  std::vector<int> entered;
  open(with_echo({{"request", [&](const json& args) {
                     // The page's running number comes first and the round's offset second. In
                     // round 1 the first call carries [1, 200] and gets id 201, so the ids run
                     // from 1 to 600 over all three rounds.
                     const int id = args.at(0).get<int>() + args.at(1).get<int>();
                     // Uneven pauses of 0 to 60 microseconds, taken before the lock, let a later
                     // call overtake an earlier one if the window ever ran them side by side.
                     std::this_thread::sleep_for(std::chrono::microseconds(id % 7 * 10));
                     std::lock_guard lock(mutex);
                     entered.push_back(id);
                     return json();
                   }}}));
  run([&](Window& w) {
    ASSERT_NE(wait_for_load(1), 0u);
    for (int round = 0; round < ROUNDS; ++round) {
      driver_->page_fires(w, "request", json::array({round * CALLS}), CALLS);
      const auto until = std::chrono::steady_clock::now() + LIMIT;
      for (;;) {
        {
          std::lock_guard lock(mutex);
          // A round is complete when the total reaches its end, so the next round's calls are not
          // mixed with this one's.
          if (entered.size() >= static_cast<std::size_t>((round + 1) * CALLS)) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        std::this_thread::sleep_for(5ms);
      }
    }
  });
  std::lock_guard lock(mutex);
  ASSERT_EQ(entered.size(), static_cast<std::size_t>(ROUNDS * CALLS));
  for (std::size_t i = 0; i < entered.size(); ++i) {
    // With ids counted from 1, the call at index i must have the id i + 1; a gap, a repeat or a
    // swap shows at its first place.
    ASSERT_EQ(entered[i], static_cast<int>(i) + 1) << "out of place at " << i;
  }
}

TEST_F(WindowContract, DocumentsOfAnotherOriginCannotCall) {
  std::atomic<int> ran{0};
  open(with_echo({{"report", [&](const json&) {
                     ++ran;
                     return json();
                   }}}));
  run([&](Window& w) {
    ASSERT_NE(wait_for_load(1), 0u);
    driver_->foreign_calls(w, "report", json::array({"foreign"}));
    // That an operation did not run can only be seen by waiting. Twice the settle time also covers
    // the second attempt that the foreign page makes.
    std::this_thread::sleep_for(driver_->settle_time() * 2);
    EXPECT_TRUE(answers(w));  // the own page still can
  });
  EXPECT_EQ(ran.load(), 0);
}

// ---- A reply reaches only the document that asked ----

TEST_F(WindowContract, AScriptForADocumentThatIsGoneIsDroppedAndCounted) {
  // The page asks; its asks are answered later from other threads, as the
  // bridge's workers answer, by then into a reloaded page.
  std::mutex mutex;
  // Each ask is kept with the document it came from, as a worker would keep it to address its
  // reply.
  std::vector<std::pair<int, DocumentId>> asked;
  open(with_echo({{"ask", [&](const json& args) {
                     std::lock_guard lock(mutex);
                     asked.emplace_back(args.at(0).get<int>(),
                                        paneshell::toolkit::current_document());
                     return json();
                   }}}));
  run([&](Window& w) {
    const DocumentId first = wait_for_load(1);
    ASSERT_NE(first, 0u);
    // With no arguments of its own the page sends [1] to [4], so the ids are 1 to 4.
    driver_->page_fires(w, "ask", json::array(), 4);
    const auto until = std::chrono::steady_clock::now() + LIMIT;
    while ([&] {
      std::lock_guard lock(mutex);
      return asked.size() < 4;
    }()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      std::this_thread::sleep_for(5ms);
    }
    // Read without the lock: all four asks are in, and nothing calls the operation after that.
    for (const auto& [id, document] : asked) EXPECT_EQ(document, first);
    driver_->page_reload(w);
    const DocumentId second = wait_for_load(2);
    ASSERT_NE(second, 0u);
    for (const auto& [id, document] : asked) {
      // The reply names the first document, which the reload has replaced, so it must be refused
      // and not run in the page that is there now.
      EXPECT_THROW(w.evaluate_js(driver_->mark_script("reply " + std::to_string(id)), document),
                   DocumentGone);
    }
    EXPECT_GE(w.counters().scripts_dropped, 4u);
    w.evaluate_js(driver_->mark_script("fresh"), second);
    EXPECT_TRUE(answers(w));
  });
  auto marks = driver_->marks();
  // Only the script addressed to the second document left a mark in it; none of the four replies
  // did.
  EXPECT_EQ(marks[loaded().at(1)], std::vector<std::string>{"fresh"});
}

TEST_F(WindowContract, ScriptsInFlightAcrossAReloadNeverReachTheNewDocument) {
  open(with_echo({}));
  std::atomic<int> delivered{0}, dropped{0};
  run([&](Window& w) {
    const DocumentId first = wait_for_load(1);
    ASSERT_NE(first, 0u);
    // Each worker goes on until the old document is gone for it, however late
    // it is scheduled after the reload; the limit only ends a window that
    // never refuses.
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
          try {
            w.evaluate_js(
                driver_->mark_script("old " + std::to_string(t) + "." + std::to_string(i)), first);
            ++delivered;
          } catch (const DocumentGone&) {
            ++dropped;
            return;
          }
        }
      });
    }
    // Lets the workers deliver some scripts before the reload, so that it falls among scripts
    // still on their way.
    std::this_thread::sleep_for(200ms);
    driver_->page_reload(w);
    // This must not be an ASSERT: returning here would destroy the workers while they are still
    // running, which ends the program.
    EXPECT_NE(wait_for_load(2), 0u);
    for (auto& worker : workers) worker.join();
    EXPECT_TRUE(answers(w));
  });
  EXPECT_GT(delivered.load(), 0);
  // Each worker stops at its first refusal, so three workers give exactly three.
  EXPECT_EQ(dropped.load(), 3);
  auto marks = driver_->marks();
  const auto docs = loaded();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(marks[docs[1]], std::vector<std::string>{})
      << "a script for the old document ran in the new one";
  // An evaluation that returned normally must have run in the old document, once. Fewer marks
  // would mean a lost script that was reported as delivered, more would mean one that ran and was
  // refused.
  EXPECT_EQ(static_cast<int>(marks[docs[0]].size()), delivered.load());
}

// ---- No way off the page ----

TEST_F(WindowContract, NoWayOffThePage) {
  Window& window = open(with_echo({}));
  run([&](Window& w) {
    ASSERT_NE(wait_for_load(1), 0u);
    const std::string foreign = driver_->foreign_address();
    const std::string own_other = driver_->own_address(w, "other.html");
    struct Case {
      const char* name;
      Way way;
      std::string uri;
      bool opened;        // the address reaches the user's browser
      bool new_document;  // the page loads again (a document of its own)
    };
    const Case cases[] = {
        {"link", Way::link, foreign + "link", true, false},
        {"link_to_a_file", Way::link, "file:///etc/hostname", false, false},
        {"link_within_the_page", Way::link, own_other, false, true},
        {"new_window_link", Way::new_window_link, foreign + "blank", true, false},
        {"new_window_link_to_the_page", Way::new_window_link, own_other, false, false},
        {"window_open", Way::window_open, foreign + "open", true, false},
        {"window_open_data", Way::window_open, "data:text/html,x", false, false},
        {"location", Way::location, foreign + "location", false, false},
        {"location_file", Way::location, "file:///etc/hostname", false, false},
        {"location_blank", Way::location, "about:blank", false, driver_->blank_commits_anyway()},
        {"location_custom_scheme", Way::location, "tradeapp://x", false, false},
        {"location_own_page", Way::location, own_other, false, true},
        {"form_post", Way::form_post, foreign + "form", false, false},
        {"meta_refresh", Way::meta_refresh, foreign + "refresh", false, false},
        {"history", Way::history, foreign + "history", false, true},
        {"location_to_a_download", Way::location, foreign + "file.bin", false, false},
        {"download", Way::download, own_other, false, false},
        // Without a user's gesture nothing reaches the browser.
        {"link_clicked_by_script", Way::script_link, foreign + "script-link", false, false},
        {"new_window_link_clicked_by_script", Way::script_new_window_link, foreign + "script-blank",
         false, false},
        {"window_open_from_a_timer", Way::timer_window_open, foreign + "timer", false, false},
    };
    std::size_t loads = 1;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string why = driver_->cannot_show(std::string("NoWayOffThePage/") + c.name);
      if (!why.empty()) {
        std::printf("[  SKIPPED ] NoWayOffThePage/%s: %s\n", c.name, why.c_str());
        continue;
      }
      const auto before = opened();
      driver_->page_leaves(w, c.way, c.uri);
      std::this_thread::sleep_for(driver_->settle_time());
      if (c.new_document) {
        EXPECT_NE(wait_for_load(++loads), 0u);
      }
      ASSERT_TRUE(answers(w)) << driver_->shown_address(w);
      EXPECT_EQ(loaded().size(), loads) << "the page loaded again";
      loads = loaded().size();
      const std::string shown = driver_->shown_address(w);
      EXPECT_TRUE(shown.rfind(driver_->own_address(w, ""), 0) == 0) << shown;
      auto after = opened();
      after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before.size()));
      EXPECT_EQ(after, c.opened ? std::vector<std::string>{c.uri} : std::vector<std::string>{});
    }
  });
  EXPECT_GE(window.counters().navigations_refused, 1u);
  EXPECT_EQ(window.counters().opened_externally, opened().size());
}

// ---- A web process that dies comes back ----

TEST_F(WindowContract, ADeadWebProcessReleasesItsCallersAndThePageComesBack) {
  Window& window = open(with_echo({}));
  run([&](Window& w) {
    const DocumentId first = wait_for_load(1);
    ASSERT_NE(first, 0u);
    // Callers waiting for the page: for the document that loaded, and for
    // any document.
    std::atomic<int> released{0};
    std::chrono::steady_clock::time_point killed;
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::duration> waited;
    std::vector<std::thread> stuck;
    for (const DocumentId target : {first, paneshell::toolkit::ANY_DOCUMENT}) {
      stuck.emplace_back([&, target] {
        try {
          w.evaluate_js(driver_->endless_script(), target);
        } catch (const DocumentGone&) {
          std::lock_guard lock(mutex);
          waited.push_back(std::chrono::steady_clock::now() - killed);
          ++released;
        } catch (const std::exception& e) {
          ADD_FAILURE() << "released with " << e.what();
        }
      });
    }
    std::this_thread::sleep_for(500ms);  // the scripts are running
    killed = std::chrono::steady_clock::now();
    driver_->kill_web_process(w);
    const DocumentId second = wait_for_load(2);
    for (auto& caller : stuck) caller.join();
    EXPECT_EQ(released.load(), 2);
    for (const auto& time : waited) EXPECT_LT(time, 5s) << "released only when the page came back";
    ASSERT_NE(second, 0u);
    EXPECT_GT(second, first);
    EXPECT_TRUE(answers(w));
    EXPECT_THROW(w.evaluate_js(driver_->mark_script("late"), first), DocumentGone);
    w.run_on_ui_thread([] {});
  });
  const auto counters = window.counters();
  EXPECT_EQ(counters.web_process_deaths, 1u);
  EXPECT_EQ(counters.reloads, 1u);
  EXPECT_EQ(counters.notes_shown, 0u);
}

TEST_F(WindowContract, APageThatDiesAgainSoonWaitsWithTheNote) {
  Window& window = open(with_echo({}));
  run([&](Window& w) {
    ASSERT_NE(wait_for_load(1), 0u);
    driver_->kill_web_process(w);
    ASSERT_NE(wait_for_load(2), 0u);  // at once
    driver_->kill_web_process(w);     // again, right after it came back
    // The note shows for a second; the page comes back after it.
    EXPECT_EQ(wait_for_load(3, 700ms), 0u) << "reloaded without waiting";
    // Counts the same total as the wait that just timed out, so it goes on waiting for the very
    // same load, now with the full limit.
    ASSERT_NE(wait_for_load(3), 0u);
    EXPECT_TRUE(answers(w));
  });
  const auto counters = window.counters();
  // Both deaths led to a reload, but only the second, coming right after the first, showed the
  // note.
  EXPECT_EQ(counters.web_process_deaths, 2u);
  EXPECT_EQ(counters.reloads, 2u);
  EXPECT_EQ(counters.notes_shown, 1u);
}

}  // namespace
