// The shell over the WebView2 window against the test runtime: its events,
// evaluation, the call channel and its checks, the shell's main, the page it
// keeps (replies per document, no way off it, a web process that dies, a page
// that hangs), and navigations that overlap while the page loads.
#include <tradecore/tradecore.hpp>

#include "shell.hpp"
#include "webview2_window_fixture.hpp"

namespace webview2_window_test {
namespace {

// A navigation that fails (NavigationCompleted with IsSuccess FALSE, an error
// page shown) brings no loaded event; the reload after it does.
TEST_F(WebView2WindowTest, AFailedLoadBringsNoLoadedEvent) {
  auto window = kit_->create_window(settings());
  std::atomic<int> loads{0};
  window->on_loaded([&] { ++loads; });
  run([&] {
    complete_first_load();
    ASSERT_TRUE(wait_until([&] { return loads == 1; }));
    ASSERT_EQ(hooks().complete_navigation(0), 0);
    ASSERT_EQ(hooks().complete_navigation(1), 0);
    ASSERT_TRUE(wait_until([&] { return loads == 2; }));
  });
  EXPECT_EQ(loads.load(), 2);
}

// A failed script's message reaches its caller, through ICoreWebView2_21 when
// the runtime has it, else through ExecuteScript and the backend's own
// success flag; the next script runs as before.
TEST_F(WebView2WindowTest, AFailedScriptsMessageReachesItsCaller) {
  struct Case {
    const char* name;
    const char* runtime;
    bool with_result;
  };
  const Case cases[] = {
      {"ExecuteScriptWithResult", "{}", true},
      {"ExecuteScript", R"({"webview21": false})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks().reset(c.runtime);
    kit_ = paneshell::toolkit::load_toolkit();
    auto window = kit_->create_window(settings());
    paneshell::toolkit::Window* w = window.get();
    std::atomic<int> loads{0};
    window->on_loaded([&] { ++loads; });
    run([&] {
      complete_first_load();
      ASSERT_TRUE(wait_until([&] { return loads == 1; }));
      hooks().fail_scripts(L"boom", L"Error: boom \u062e");
      try {
        w->evaluate_js("throw new Error('boom')");
        ADD_FAILURE() << "a failed script passed";
      } catch (const paneshell::toolkit::ScriptError& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("boom \xd8\xae"));
      }
      EXPECT_NO_THROW(w->evaluate_js("window.__after = 1"));
      for (const auto& e : events(record(), "script")) {
        if (e["script"].get<std::string>().find("window.__after = 1") != std::string::npos) {
          EXPECT_EQ(e["with_result"], c.with_result);
        }
      }
    });
  }
}

// What the channel checks beyond the window contract's rows: the scheme and
// the whole host name of the sender, the key of each document, and posts
// that the host cannot read (answered, or dropped when not a text).
TEST_F(WebView2WindowTest, TheCallChannelAnswersOnlyOurPageWithItsKey) {
  std::mutex mutex;
  std::map<std::string, int> runs;  // by the call's first argument
  paneshell::toolkit::JsApi api{
      {"echo",
       [&](const json& args) {
         std::lock_guard lock(mutex);
         ++runs[args.at(0).get<std::string>()];
         return args;
       }},
  };
  auto window = kit_->create_window(settings(api));
  std::atomic<int> loads{0};
  window->on_loaded([&] { ++loads; });
  run([&] {
    complete_first_load();
    ASSERT_TRUE(wait_until([&] { return loads == 1; }));
    const std::string earlier_key = current_key();
    ASSERT_EQ(earlier_key.size(), 32u);
    // A reload: the new document gets a key of its own.
    ASSERT_EQ(hooks().complete_navigation(1), 0);
    ASSERT_TRUE(wait_until([&] { return loads == 2; }));
    const std::string key = current_key();
    ASSERT_EQ(key.size(), 32u);
    EXPECT_NE(key, earlier_key);
    const std::string page = ORIGIN + "index.html";
    const auto call = [](const std::string& key_text, const std::string& id,
                         const std::string& name) {
      return call_text(key_text, id, name, {id, "\u0633"});
    };
    enum Answer { none, resolved, rejected };
    struct Case {
      const char* name;
      std::string source;
      std::string text;  // the posted text
      std::string id;
      bool runs;
      Answer answer;
    };
    const Case cases[] = {
        {"our page with the key", page, call(key, "c1", "echo"), "c1", true, resolved},
        {"our host name over http", "http://paneshell.example/index.html", call(key, "c3", "echo"),
         "c3", false, none},
        {"a host name that only starts like ours", "https://paneshell.example.other.net/",
         call(key, "c4", "echo"), "c4", false, none},
        {"the key of the document before the reload", page, call(earlier_key, "c7", "echo"), "c7",
         false, none},
        // Our own page's script, whose call the host cannot read: rejected, not left pending.
        {"not valid JSON", page, key + " c8 {\"name\":\"echo\",", "c8", false, rejected},
    };
    for (const auto& c : cases) ASSERT_EQ(post_text(c.source, c.text), 0) << c.name;
    // A message that is not a text at all.
    ASSERT_EQ(hooks().post_message(wide(page).c_str(), wide(json({{"c11", key}}).dump()).c_str()),
              0);
    // Everything before it has been dealt with once this last call is answered.
    ASSERT_EQ(post_text(page, call(key, "last", "echo")), 0);
    ASSERT_TRUE(wait_for([](const json& r) {
      return any_script_contains(r, "__host_settle(\"last\",true");
    })) << json(scripts(record())).dump(1);

    const json r = record();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string id = json(c.id).dump();
      {
        std::lock_guard lock(mutex);
        EXPECT_EQ(runs.count(c.id) > 0, c.runs);
      }
      EXPECT_EQ(any_script_contains(r, "__host_settle(" + id + ",true"), c.answer == resolved);
      EXPECT_EQ(any_script_contains(r, "__host_settle(" + id + ",false"), c.answer == rejected);
    }
    EXPECT_TRUE(any_script_contains(r, "__host_settle(\"c1\",true,[\"c1\",\"\\u0633\"])"))
        << json(scripts(r)).dump(1);
    EXPECT_FALSE(any_script_contains(r, "\"c11\""));
  });
}

TEST_F(WebView2WindowTest, SettlementsThatWaitTogetherGoToThePageAsOneScript) {
  std::atomic<int> entered{0};
  std::atomic<bool> open_gate{false};
  std::atomic<int> returned{0};
  paneshell::toolkit::JsApi api{{"gate", [&](const json& args) {
                                   ++entered;
                                   while (!open_gate) std::this_thread::sleep_for(1ms);
                                   ++returned;
                                   return args;
                                 }}};
  auto window = kit_->create_window(settings(api));
  paneshell::toolkit::Window* w = window.get();
  std::atomic<int> loads{0};
  window->on_loaded([&] { ++loads; });
  run([&] {
    complete_first_load();
    ASSERT_TRUE(wait_until([&] { return loads == 1; }));
    const std::string key = current_key();
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(
          post_text(ORIGIN + "index.html", call_text(key, "g" + std::to_string(i), "gate", {i})),
          0);
    }
    ASSERT_TRUE(wait_until([&] { return entered >= 1; }));
    // While the UI thread is busy, the three operations finish; their
    // settlements wait for it together.
    w->run_on_ui_thread([&] {
      open_gate = true;
      wait_until([&] { return returned == 3; });
      std::this_thread::sleep_for(200ms);
    });
    ASSERT_TRUE(wait_for([](const json& r) {
      return any_script_contains(r, "__host_settle(\"g0\"") &&
             any_script_contains(r, "__host_settle(\"g1\"") &&
             any_script_contains(r, "__host_settle(\"g2\"");
    }));
    int scripts_with_settles = 0;
    for (const auto& s : scripts(record()))
      scripts_with_settles += s.find("__host_settle(\"g") != std::string::npos;
    // One script, unless a busy machine kept an operation's thread from its
    // settlement for the whole wait; never one script per settlement.
    EXPECT_LT(scripts_with_settles, 3);
  });
}

// Runs the shell's main over the demo page in a program folder under `base`,
// while `scenario` plays the page from another thread once the page has loaded
// and window.Native is installed; the window is closed when the scenario
// ends, however it ends. Then main()'s failure, if any, passes on.
void run_shell(const fs::path& base, const std::function<void()>& scenario) {
  fs::create_directories(base / "root" / "assets");
  for (const char* file : {"desktop_index.html", "vasq.ico"}) {
    fs::copy_file(fs::path(PANESHELL_ASSETS) / file, base / "root" / "assets" / file);
  }
  std::thread driver([&] {
    struct Closer {
      ~Closer() {
        wait_for([](const json& r) { return !r["controllers"].empty(); }, 10s);
        hooks().close_window();
      }
    } closer;
    complete_first_load();
    ASSERT_TRUE(
        wait_for([](const json& r) { return any_script_contains(r, "window.Native = {"); }));
    scenario();
  });
  std::exception_ptr failure;
  try {
    paneshell::main(paneshell::toolkit::load_toolkit, {base / "root", base / "data"});
  } catch (...) {
    failure = std::current_exception();
  }
  driver.join();
  if (failure) std::rethrow_exception(failure);
}

// The shell's main over this backend: the install script after the load, a
// page call that starts the engine, and the close that pauses it again.
TEST_F(WebView2WindowTest, TheShellStartsTheEngineFromThePageAndClosingPausesIt) {
  tradecore::ENGINE.pause();
  bool running_while_open = false;
  bool has_icon = false;
  run_shell(base_, [&] {
    ASSERT_EQ(post_text(ORIGIN + "desktop_index.html",
                        call_text(current_key(), "m1", "startMonitor", json::array())),
              0);
    ASSERT_TRUE(wait_for(
        [](const json& r) { return any_script_contains(r, "__host_settle(\"m1\",true"); }));
    running_while_open = tradecore::ENGINE.running();
    // The icon went to the backend's window through the platform layer.
    void* parent = nullptr;
    std::sscanf(record()["controllers"][0]["parent"].get<std::string>().c_str(), "%p", &parent);
    has_icon = SendMessageW(static_cast<HWND>(parent), WM_GETICON, ICON_BIG, 0) != 0;
  });
  EXPECT_TRUE(running_while_open);
  EXPECT_TRUE(has_icon);
  EXPECT_FALSE(tradecore::ENGINE.running());
  EXPECT_EQ(hooks().live_objects(), 0);
  EXPECT_EQ(record()["problems"], json::array());
}

// ---- The window keeps its page ----

// The document the view shows now, as the runtime numbers it.
int shown_document(const json& r) {
  int shown = r["documents"].empty() ? 0 : r["documents"][0]["id"].get<int>();
  for (const auto& e : events(r, "content_loading")) shown = e["document"];
  return shown;
}

// Whether a script containing `part` ran in the document `document` (and not
// only reached it to find another document's condition there).
bool ran_in(const json& r, const std::string& part, int document) {
  for (const auto& e : events(r, "script")) {
    if (e["script"].get<std::string>().find(part) == std::string::npos) continue;
    if (e["document"] == document && !e.value("gone", false)) return true;
  }
  return false;
}

// A page request is answered while the page reloads: the answer is for the
// document that asked, which is gone, so it runs nowhere.
TEST_F(WebView2WindowTest, AReplyReachesOnlyTheDocumentThatAsked) {
  const std::string page = ORIGIN + "desktop_index.html";
  int asked_in = 0;
  int reloaded = 0;
  run_shell(base_, [&] {
    asked_in = shown_document(record());
    // The engine takes a while; the page reloads meanwhile.
    ASSERT_EQ(hooks().page_call(L"request", LR"([1, {"op": "sleep", "ms": 500}])", nullptr, 0), 0);
    ASSERT_TRUE(wait_for([&](const json& r) {
      return r["pages"][std::to_string(asked_in)]["calls"][0]["settled"] == true;
    }));
    const long long reload = hooks().navigate(wide(page).c_str(), 0);
    ASSERT_GT(reload, 0);
    ASSERT_EQ(hooks().commit(reload, 0), 0);
    ASSERT_EQ(hooks().finish(reload, 1), 0);
    ASSERT_TRUE(wait_for([&](const json& r) {
      int installs = 0;
      for (const auto& s : scripts(r)) installs += s.find("window.Native = {") != std::string::npos;
      return installs == 2;
    }));
    reloaded = shown_document(record());
    // The answer comes, and is dropped (or reaches the reloaded page, wrongly).
    std::this_thread::sleep_for(1500ms);
  });
  const json r = record();
  ASSERT_NE(reloaded, asked_in);
  EXPECT_FALSE(ran_in(r, "onNativeResult(1,", reloaded))
      << "the old page's answer reached the new page";
  EXPECT_EQ(hooks().live_objects(), 0);
  EXPECT_EQ(r["problems"], json::array());
}

// The ways off the page that only WebView2 has, or that the window contract's
// pages cannot take (the test runtime starts a download only when asked here):
// each is refused, no window of ours opens, and nothing reaches the user's
// browser.
TEST_F(WebView2WindowTest, NoWayOffThePage) {
  std::mutex mutex;
  std::vector<std::string> opened;
  paneshell::toolkit::WindowSettings s = settings();
  s.open_external = [&](const std::string& uri) {
    std::lock_guard lock(mutex);
    opened.push_back(uri);
  };
  auto window = kit_->create_window(s);
  std::atomic<int> loads{0};
  window->on_loaded([&] { ++loads; });
  const std::string page = ORIGIN + "index.html";
  run([&] {
    complete_first_load();
    ASSERT_TRUE(wait_until([&] { return loads == 1; }));
    enum Way { navigate, new_window, download, drop };
    struct Case {
      const char* name;
      Way way;
      std::string uri;
      long long result;  // navigate: 0 cancelled; new window, download: 1 taken; drop: -3 refused
    };
    const Case cases[] = {
        {"our host name over plain http", navigate, "http://paneshell.example/index.html", 0},
        {"a data: address", navigate, "data:text/html,<b>x</b>", 0},
        {"a new window to a script address", new_window, "javascript:alert(1)", 1},
        {"a download", download, ORIGIN + "report.zip", 1},
        {"a dropped file", drop, "C:\\users\\root\\report.html", -3},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::wstring uri = wide(c.uri);
      long long result = -99;
      switch (c.way) {
        case navigate:
          result = hooks().navigate(uri.c_str(), 0);
          break;
        case new_window:
          result = hooks().new_window(uri.c_str(), 0);
          break;
        case download:
          result = hooks().download(uri.c_str());
          break;
        case drop:
          result = hooks().drop_file(uri.c_str());
          break;
      }
      EXPECT_EQ(result, c.result);
    }
    const json r = record();
    EXPECT_TRUE(events(r, "popup_opened").empty());
    EXPECT_TRUE(events(r, "download_started").empty());
    for (const auto& doc : r["documents"]) {
      const std::string uri = doc["uri"];
      EXPECT_TRUE(uri == "about:blank" || uri == page) << uri;
    }
    EXPECT_EQ(r["controllers"][0]["allow_external_drop"], false);
  });
  EXPECT_EQ(loads.load(), 1);
  std::lock_guard lock(mutex);
  EXPECT_EQ(opened, std::vector<std::string>{});
}

// A browser process that exits comes back in the same window, by a new
// environment and web view, and the page by its address, never by Reload.
TEST_F(WebView2WindowTest, ABrowserProcessThatExitsComesBackInTheSameWindow) {
  hooks().reset(R"({"auto_load": true})");
  auto window = kit_->create_window(settings());
  std::atomic<int> loads{0};
  window->on_loaded([&] { ++loads; });
  run([&] {
    ASSERT_TRUE(wait_until([&] { return loads == 1; }));
    const json first = record();
    ASSERT_EQ(first["controllers"].size(), 1u);
    const std::string parent = first["controllers"][0]["parent"];
    ASSERT_EQ(hooks().fail_process(wv::COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED), 0);
    ASSERT_TRUE(wait_until([&] { return loads == 2; }));
    const json r = record();
    EXPECT_EQ(r["environments"].size(), 2u);
    ASSERT_EQ(r["controllers"].size(), 2u);
    EXPECT_EQ(r["controllers"][1]["parent"], parent);
    EXPECT_EQ(r["controllers"][0]["crashed"], true);
    EXPECT_EQ(events(r, "reload").size(), 0u);
    EXPECT_EQ(events(r, "navigate").size(), 2u);
  });
  EXPECT_EQ(window->counters().web_process_deaths, 1u);
  EXPECT_EQ(window->counters().documents, 2u);
}

// The failure kinds that the runtime recovers from itself, or that take only
// frames, leave the page alone.
TEST_F(WebView2WindowTest, FailureKindsThatLeaveThePageAlone) {
  hooks().reset(R"({"auto_load": true})");
  auto window = kit_->create_window(settings());
  paneshell::toolkit::Window* w = window.get();
  std::atomic<int> loads{0};
  window->on_loaded([&] { ++loads; });
  run([&] {
    ASSERT_TRUE(wait_until([&] { return loads == 1; }));
    const std::size_t documents = record()["documents"].size();
    for (int kind : {wv::COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE,
                     wv::COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED,
                     wv::COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED,
                     wv::COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED}) {
      ASSERT_EQ(hooks().fail_process(kind), 0);
    }
    // Once a script has gone through the UI thread, the failures have too.
    EXPECT_NO_THROW(w->evaluate_js("window.__after = 1"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(loads.load(), 1) << "another kind of failure reloaded the page";
    EXPECT_EQ(record()["documents"].size(), documents);
  });
  EXPECT_EQ(window->counters().web_process_deaths, 0u);
  EXPECT_EQ(window->counters().reloads, 0u);
}

// A document that is not the page and commits although its navigation was
// refused (the runtime ignores a cancel of about:blank; the mouse's back
// button returns to the note of an earlier recovery) sends the window back to
// its page, and counts as refused once.
TEST_F(WebView2WindowTest, AStrayDocumentThatCommitsAnywaySendsTheWindowHome) {
  hooks().reset(R"({"auto_load": true})");
  auto window = kit_->create_window(settings());
  std::atomic<int> loads{0};
  window->on_loaded([&] { ++loads; });
  const std::string page = ORIGIN + "index.html";
  const auto shown = [](const json& r) {
    std::string uri;
    for (const auto& e : events(r, "content_loading")) uri = e["uri"];
    return uri;
  };
  run([&] {
    ASSERT_TRUE(wait_until([&] { return loads == 1; }));
    struct Case {
      const char* name;
      bool after_a_note;  // the page dies twice first, so the note shows before it comes back
      bool user_initiated;
    };
    const Case cases[] = {
        {"a script's location = about:blank", false, false},
        {"a link to about:blank", false, true},
        {"back to the note after a recovery", true, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.after_a_note) {
        for (int death = 0; death < 2; ++death) {
          const int before = loads;
          ASSERT_EQ(
              hooks().fail_process(wv::COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED), 0);
          ASSERT_TRUE(wait_until([&] { return loads == before + 1; }));
        }
        ASSERT_EQ(events(record(), "navigate_to_string").size(), 1u);
      }
      const int before = loads;
      const auto refused = window->counters().navigations_refused;
      const std::size_t ignored = events(record(), "navigation_cancel_ignored").size();
      // The note, like about:blank, is an empty document to the runtime.
      EXPECT_GT(hooks().navigate(L"about:blank", c.user_initiated ? 1 : 0), 0);
      ASSERT_TRUE(wait_for([&](const json& r) {
        return events(r, "navigation_cancel_ignored").size() == ignored + 1;
      }));
      EXPECT_TRUE(wait_until([&] { return loads == before + 1; })) << "the window stayed blank";
      EXPECT_EQ(shown(record()), page);
      EXPECT_EQ(window->counters().navigations_refused, refused + 1);
    }
  });
}

// A note that cannot be shown leaves no navigation of the page past the rules.
TEST_F(WebView2WindowTest, ANoteThatCannotShowLeavesTheRulesInForce) {
  hooks().reset(R"({"auto_load": true, "navigate_to_string_result": "0x80004005"})");
  auto window = kit_->create_window(settings());
  std::atomic<int> loads{0};
  window->on_loaded([&] { ++loads; });
  run([&] {
    ASSERT_TRUE(wait_until([&] { return loads == 1; }));
    ASSERT_EQ(hooks().fail_process(wv::COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED), 0);
    ASSERT_TRUE(wait_until([&] { return loads == 2; }));
    // Soon after the reload: the note is asked for, and NavigateToString fails.
    ASSERT_EQ(hooks().fail_process(wv::COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED), 0);
    ASSERT_EQ(events(record(), "navigate_to_string").size(), 1u);
    EXPECT_EQ(hooks().navigate(L"https://elsewhere.example/after-the-note", 0), 0)
        << "the navigation went past the rules";
    EXPECT_TRUE(wait_until([&] { return loads == 3; })) << "the page did not come back";
  });
  EXPECT_EQ(window->counters().opened_externally, 0u);
}

// A render process that dies before the page's first commit leaves the view
// at its initial about:blank: the page comes back by its address, as Reload
// would reload that about:blank.
TEST_F(WebView2WindowTest, ARendererThatDiesBeforeTheFirstCommitLoadsThePageByItsAddress) {
  auto window = kit_->create_window(settings());
  std::atomic<int> loads{0};
  window->on_loaded([&] { ++loads; });
  run([&] {
    ASSERT_TRUE(wait_for([](const json& r) { return !events(r, "navigate").empty(); }));
    ASSERT_EQ(hooks().fail_process(wv::COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED), 0);
    ASSERT_TRUE(wait_for([](const json& r) {
      return events(r, "navigate").size() + events(r, "reload").size() == 2;
    }));
    ASSERT_EQ(hooks().complete_navigation(1), 0);
    EXPECT_TRUE(wait_until([&] { return loads == 1; }, 5s));
    const json r = record();
    EXPECT_EQ(events(r, "reload").size(), 0u);
    EXPECT_EQ(r["documents"].back()["uri"], ORIGIN + "index.html");
  });
}

// A renderer that stops answering is reported again and again; the second
// report in a row, with no sign of life from the page between them, counts as
// its death: callers waiting for its scripts are released, and the page comes
// back, in a renderer that answers.
TEST_F(WebView2WindowTest, APageThatStopsAnsweringComesBack) {
  hooks().reset(R"({"auto_load": true})");
  std::atomic<bool> hung{false};
  paneshell::toolkit::JsApi api{{"echo", [](const json& args) { return args; }},
                                {"slow", [&](const json& args) {
                                   wait_until([&] { return hung.load(); });
                                   return args;
                                 }}};
  auto window = kit_->create_window(settings(api));
  paneshell::toolkit::Window* w = window.get();
  std::atomic<int> loads{0};
  std::atomic<paneshell::toolkit::DocumentId> loaded_document{0};
  window->on_loaded([&] {
    loaded_document = paneshell::toolkit::current_document();
    ++loads;
  });
  std::vector<std::thread> callers;
  std::atomic<int> released{0};
  run([&] {
    ASSERT_TRUE(wait_until([&] { return loads == 1; }));
    // The page asks, and then loops for ever: the reply is one of the
    // scripts that never complete, and so are the callers'.
    ASSERT_EQ(hooks().page_call(L"slow", L"[\"before\"]", nullptr, 0), 0);
    ASSERT_EQ(hooks().hang_page(1500), 0);
    hung = true;
    const paneshell::toolkit::DocumentId document = loaded_document;
    for (const auto target : {paneshell::toolkit::ANY_DOCUMENT, document}) {
      callers.emplace_back([&, w, target] {
        try {
          w->evaluate_js("window.__asked = 1", target);
        } catch (const paneshell::toolkit::DocumentGone&) {
          ++released;
        } catch (const paneshell::toolkit::WindowClosed&) {
          // Only when they were left waiting until the window closed.
        }
      });
    }
    ASSERT_TRUE(wait_for([](const json& now) {
      int held = 0;
      for (const auto& e : events(now, "script")) held += e.value("hung", false);
      return held == 3;
    }));
    EXPECT_EQ(released.load(), 0);
    EXPECT_TRUE(wait_until([&] { return released == 2; }, 10s)) << "callers left waiting";
    ASSERT_TRUE(wait_until([&] { return loads == 2; }));
    json r = record();
    int reports = 0;
    for (const auto& e : events(r, "process_failed"))
      reports += e["process_failed_kind"] ==
                 wv::COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE;
    EXPECT_GE(reports, 2);
    EXPECT_EQ(events(r, "reload").size(), 0u);
    // The new document is answered.
    char id[64] = {};
    ASSERT_EQ(hooks().page_call(L"echo", L"[\"after\"]", id, sizeof id), 0);
    const auto settled = [&](const json& now) {
      const json& page = now["pages"][std::to_string(shown_document(now))];
      if (!page.is_object()) return false;
      for (const auto& call : page["calls"])
        if (call["id"] == id && call["settled"] == true) return true;
      return false;
    };
    EXPECT_TRUE(wait_for(settled, 10s));
  });
  for (auto& caller : callers) caller.join();
  const auto counters = window->counters();
  EXPECT_EQ(counters.web_process_deaths, 1u);
  EXPECT_EQ(counters.reloads, 1u);
}

// Reports that are not in a row are no death: the page showed a sign of life
// between them.
TEST_F(WebView2WindowTest, UnresponsiveReportsCountOnlyInARow) {
  using Step = std::function<void()>;
  const Step report = [] {
    ASSERT_EQ(
        hooks().fail_process(wv::COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE), 0);
  };
  const Step message = [] { ASSERT_EQ(post_text(ORIGIN + "index.html", "not a call"), 0); };
  const Step commit = [] {
    const std::size_t before = events(record(), "content_loading").size();
    const long long next = hooks().navigate(wide(ORIGIN + "index.html").c_str(), 0);
    ASSERT_GT(next, 0);
    ASSERT_TRUE(
        wait_for([&](const json& r) { return events(r, "content_loading").size() > before; }));
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t deaths;
  };
  const Case cases[] = {
      {"one report", {report}, 0},
      {"two in a row", {report, report}, 1},
      {"the page posted a message between them", {report, message, report}, 0},
      {"a document committed between them", {report, commit, report}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks().reset(R"({"auto_load": true})");
    kit_ = paneshell::toolkit::load_toolkit();
    auto window = kit_->create_window(settings());
    std::atomic<int> loads{0};
    window->on_loaded([&] { ++loads; });
    run([&] {
      ASSERT_TRUE(wait_until([&] { return loads == 1; }));
      for (const auto& step : c.steps) step();
      // Whatever the reports set going has reached the record.
      std::this_thread::sleep_for(300ms);
    });
    EXPECT_EQ(window->counters().web_process_deaths, c.deaths);
  }
}

// ---- Navigations overlap; the first document is about:blank ----

// The page calls the host at its first line, and reloads itself there, twice,
// while it loads: every key the host hands out may land in the next document,
// and the call of the document that stays still settles.
TEST_F(WebView2WindowTest, ACallAtTheFirstLineSettlesThoughThePageReloadsTwiceWhileItLoads) {
  hooks().reset(
      R"({"auto_load": true, "reloads_at_start": 2,
          "first_line_calls": [{"name": "echo", "args": ["first line"]}]})");
  paneshell::toolkit::JsApi api{{"echo", [](const json& args) { return args; }}};
  auto window = kit_->create_window(settings(api));
  std::atomic<int> loads{0};
  window->on_loaded([&] { ++loads; });
  run([&] {
    ASSERT_TRUE(wait_until([&] { return loads >= 1; }));
    const auto settled = [](const json& r) {
      const json& page = r["pages"][std::to_string(shown_document(r))];
      return page.is_object() && page["calls"].size() == 1 && page["calls"][0]["settled"] == true;
    };
    EXPECT_TRUE(wait_for(settled, 10s)) << record()["pages"].dump(1);
    const json r = record();
    EXPECT_EQ(events(r, "page_reloads").size(), 2u);
    const json& call = r["pages"][std::to_string(shown_document(r))]["calls"][0];
    EXPECT_EQ(call["ok"], true);
    // It went out first with the key meant for the document before, which
    // the host refused, and again with its own.
    EXPECT_EQ(call["sends"], 2);
  });
  EXPECT_EQ(loads.load(), 1);  // only the document that stayed loaded
}

// A navigation that completes once the next one has started gets no key
// again: a script now would run in the next document.
TEST_F(WebView2WindowTest, TheKeyIsNotSentAgainOnceTheNextNavigationHasStarted) {
  auto window = kit_->create_window(settings());
  std::atomic<int> loads{0};
  window->on_loaded([&] { ++loads; });
  const std::string page = ORIGIN + "index.html";
  run([&] {
    ASSERT_TRUE(wait_for([](const json& r) { return !events(r, "navigation_starting").empty(); }));
    const long long first = events(record(), "navigation_starting")[0]["navigation"];
    ASSERT_EQ(hooks().commit(first, 0), 0);
    ASSERT_TRUE(wait_for([](const json& r) { return !current_key_in(r).empty(); }));
    const std::string key = current_key_in(record());
    // The page reloads itself as it finishes loading.
    const long long second = hooks().navigate(wide(page).c_str(), 0);
    ASSERT_GT(second, 0);
    ASSERT_EQ(hooks().finish(first, 1), 0);
    ASSERT_EQ(hooks().commit(second, 0), 0);
    ASSERT_EQ(hooks().finish(second, 1), 0);
    ASSERT_TRUE(wait_until([&] { return loads == 2; }));
    int sent = 0;
    for (const auto& text : scripts(record())) sent += text.find(key) != std::string::npos;
    EXPECT_EQ(sent, 1) << "the first document's key went out again";
  });
}

// A script evaluated before the page has loaded runs in the page, not in the
// view's initial about:blank, where it would succeed and be lost.
TEST_F(WebView2WindowTest, AnEvaluationBeforeTheFirstLoadRunsInThePage) {
  // The runtime takes a moment to start: the evaluation is asked for before
  // there is a web view, whose first document is about:blank.
  hooks().reset(R"({"environment_delay_ms": 500})");
  auto window = kit_->create_window(settings());
  paneshell::toolkit::Window* w = window.get();
  std::thread early;
  run([&] {
    early = std::thread([w] {
      // As soon as the UI thread takes work.
      for (int tries = 0; tries < 1000; ++tries) {
        try {
          w->evaluate_js("window.__early = 1");
          return;
        } catch (const paneshell::toolkit::WindowClosed&) {
          std::this_thread::sleep_for(1ms);
        }
      }
      ADD_FAILURE() << "the window never took the evaluation";
    });
    complete_first_load();
    early.join();
    const json r = record();
    const int blank = r["documents"][0]["id"];
    EXPECT_FALSE(ran_in(r, "window.__early = 1", blank)) << "lost in about:blank";
    EXPECT_TRUE(ran_in(r, "window.__early = 1", shown_document(r)));
  });
  if (early.joinable()) early.join();
}

}  // namespace
}  // namespace webview2_window_test
