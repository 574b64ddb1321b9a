// The WebView2 window's start-up against the test runtime: creations that
// fail or never complete, tried again within the backend's limits, the
// browser process's end, another engine refused, and the test runtime's own
// rules for completions, which the window's tests rely on.
#include "webview2_window_fixture.hpp"

namespace webview2_window_test {
namespace {

// ---- Start-up: creation that fails, or never completes ----

// Short limits, so that a start that must give up does so in a moment.
paneshell::toolkit::webview2::Limits quick_limits() {
  paneshell::toolkit::webview2::Limits limits;
  limits.start_up = 2s;
  limits.controller_attempts = 3;
  limits.retry_delay = 20ms;
  limits.browser_exit = 1500ms;
  return limits;
}

std::vector<std::string> controller_results(const json& r) {
  std::vector<std::string> results;
  for (const auto& e : events(r, "create_controller")) results.push_back(e["result"]);
  return results;
}

TEST_F(WebView2WindowTest, ACreationThatFailsIsTriedAgainAsTheRuntimeAsksABoundedNumberOfTimes) {
  if (road() != Road::registry) GTEST_SKIP() << "once is enough";
  struct Case {
    const char* name;
    const char* runtime;
    std::vector<std::string> tries;  // what each CreateCoreWebView2Controller completed with
    std::size_t environments;
    const char* failure;  // empty: the page loads
  };
  const Case cases[] = {
      {"fails once, then works: the next try is from a new environment",
       R"({"controller_results": ["0x80004005"]})",
       {"0x80004005", "0x00000000"},
       2,
       ""},
      {"another program holds the data folder with other settings: said at once",
       R"({"controller_results": ["0x8007139F"]})",
       {"0x8007139F"},
       1,
       "HRESULT 0x8007139F; another program is using the data folder with other settings"},
      {"fails every time: three tries, each from a new environment",
       R"({"controller_results": ["0x80004005", "0x80004005", "0x80004005", "0x80004005"]})",
       {"0x80004005", "0x80004005", "0x80004005"},
       3,
       "HRESULT 0x80004005 (3 attempts)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks().reset(c.runtime);
    kit_ = paneshell::toolkit::webview2::make_toolkit(quick_limits());
    auto window = kit_->create_window(settings());
    std::atomic<int> loads{0};
    window->on_loaded([&] { ++loads; });
    std::string failure;
    try {
      run([&] {
        if (*c.failure) return;
        complete_first_load();
        EXPECT_TRUE(wait_until([&] { return loads == 1; }));
      });
    } catch (const paneshell::toolkit::ToolkitUnavailable& e) {
      failure = e.what();
    }
    if (*c.failure) {
      EXPECT_THAT(failure, testing::HasSubstr(c.failure));
    } else {
      EXPECT_EQ(failure, "");
    }
    const json r = record();
    EXPECT_EQ(controller_results(r), c.tries);
    EXPECT_EQ(r["environments"].size(), c.environments);
    EXPECT_EQ(r["controllers"].size(), *c.failure ? 0u : 1u);
  }
}

// Coming back after the browser process died, a new environment that another
// program's settings for the data folder refuse is not remade at once: the
// next try waits the longest back-off.
TEST_F(WebView2WindowTest, AfterStartUpARefusedEnvironmentWaitsTheLongestBackOff) {
  if (road() != Road::registry) GTEST_SKIP() << "once is enough";
  hooks().reset(R"({"auto_load": true, "controller_results": ["0x00000000", "0x8007139F"]})");
  kit_ = paneshell::toolkit::webview2::make_toolkit(quick_limits());
  auto window = kit_->create_window(settings());
  std::atomic<int> loads{0};
  window->on_loaded([&] { ++loads; });
  run([&] {
    ASSERT_TRUE(wait_until([&] { return loads == 1; }));
    ASSERT_EQ(hooks().fail_process(wv::COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED), 0);
    ASSERT_TRUE(wait_for([](const json& r) { return controller_results(r).size() == 2; }));
    // Today's longest back-off is a minute; a few seconds tell a wait from
    // a loop.
    std::this_thread::sleep_for(3s);
    const json r = record();
    EXPECT_EQ(controller_results(r), (std::vector<std::string>{"0x00000000", "0x8007139F"}));
    EXPECT_EQ(r["environments"].size(), 2u);
    // The user closes the window, which has no web view to close it by.
    HWND shown = FindWindowW(nullptr, wide(settings().title).c_str());
    ASSERT_NE(shown, nullptr);
    PostMessageW(shown, WM_CLOSE, 0, 0);
  });
}

// The window shows while the runtime starts; a completion that never comes
// ends start() once the limit has passed, with what it waited for, and the
// user can close the window meanwhile, which is no failure.
TEST_F(WebView2WindowTest, TheWindowShowsFirstAndAHangingStartEndsWithWhatHung) {
  if (road() != Road::registry) GTEST_SKIP() << "once is enough";
  const std::wstring title = L"toolkit test \u0633\u0644\u0627\u0645";
  struct Case {
    const char* name;
    const char* runtime;
    bool user_closes;
    const char* failure;  // empty: start() returns normally
  };
  const Case cases[] = {
      {"no environment ever", R"({"environment_results": ["hang"]})", false,
       "WebView2 did not start within 2 s: still waiting for an answer from the runtime"},
      {"no web view ever", R"({"controller_results": ["hang"]})", false,
       "WebView2 did not start within 2 s: still waiting for the window, which waits for an "
       "answer to its request for a web view (CreateCoreWebView2Controller, attempt 1)"},
      {"closed by the user while no environment comes", R"({"environment_results": ["hang"]})",
       true, ""},
      // The runtime abandons the web view (E_ABORT) inside DestroyWindow.
      {"closed by the user while the web view is on its way", R"({"controller_results": ["hang"]})",
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks().reset(c.runtime);
    auto limits = quick_limits();
    if (c.user_closes) limits.start_up = 30s;  // the user, not the limit
    kit_ = paneshell::toolkit::webview2::make_toolkit(limits);
    auto window = kit_->create_window(settings());
    bool shown = false;
    std::string failure;
    const auto started = std::chrono::steady_clock::now();
    try {
      run([&] {
        HWND found = nullptr;
        wait_until([&] {
          found = FindWindowW(nullptr, title.c_str());
          return found != nullptr && IsWindowVisible(found);
        });
        shown = found != nullptr;
        if (!c.user_closes || !found) return;
        // Once the runtime has taken the request that never completes.
        wait_for([](const json& r) {
          return !events(r, "environment_held").empty() || !events(r, "create_controller").empty();
        });
        PostMessageW(found, WM_CLOSE, 0, 0);
      });
    } catch (const paneshell::toolkit::ToolkitUnavailable& e) {
      failure = e.what();
    }
    EXPECT_TRUE(shown) << "no window while the runtime starts";
    if (*c.failure) {
      EXPECT_THAT(failure, testing::HasSubstr(c.failure));
    } else {
      EXPECT_EQ(failure, "");
      EXPECT_LT(std::chrono::steady_clock::now() - started, 20s)
          << "the close waited for the limit";
    }
    const json r = record();
    EXPECT_TRUE(r["controllers"].empty());
    if (c.user_closes && std::string(c.runtime).find("controller") != std::string::npos) {
      EXPECT_EQ(events(r, "controller_aborted").size(), 1u);
    }
  }
}

// A private session on a runtime without private profiles keeps its data in a
// throwaway folder: once the web view has closed, the backend waits for the
// browser process to let go of it, deletes it, and says so when it cannot.
TEST_F(WebView2WindowTest, APrivateSessionsFolderGoesOnceTheBrowserProcessHasExited) {
  if (road() != Road::registry) GTEST_SKIP() << "once is enough";
  struct Case {
    const char* name;
    const char* runtime;
    const char* failure;  // empty: start() returns normally
  };
  const Case cases[] = {
      {"the folder stays locked for a while after the web view closed",
       R"({"environment10": false, "browser_exit_ms": 1000})", ""},
      {"the browser process does not exit", R"({"environment10": false, "browser_exit_ms": -1})",
       "the WebView2 browser process did not exit within 1.5 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks().reset(c.runtime);
    kit_ = paneshell::toolkit::webview2::make_toolkit(quick_limits());
    auto window = kit_->create_window(settings());
    auto start = start_settings();
    start.private_mode = true;
    std::string failure;
    try {
      run([&] { complete_first_load(); }, start);
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
    const json r = record();
    ASSERT_EQ(r["environments"].size(), 1u);
    const fs::path folder = fs::path(wide(r["environments"][0]["user_data_folder"]));
    std::vector<std::string> order;
    for (const auto& e : r["events"]) order.push_back(e["kind"]);
    const auto first = [&](const char* kind) {
      return std::find(order.begin(), order.end(), kind) - order.begin();
    };
    EXPECT_LT(first("watch_browser_exit"), first("controller_closed"))
        << "subscribed only after the web view had closed";
    if (*c.failure) {
      EXPECT_THAT(failure, testing::HasSubstr(c.failure));
      EXPECT_THAT(failure, testing::HasSubstr(narrow(folder.wstring())));
      hooks().reset("{}");  // the browser process goes at last
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    } else {
      EXPECT_EQ(failure, "");
      EXPECT_FALSE(fs::exists(folder)) << folder;
      EXPECT_EQ(events(r, "browser_process_exited").size(), 1u);
    }
  }
}

TEST_F(WebView2WindowTest, RefusesAnotherWebViewEngine) {
  auto window = kit_->create_window(settings());
  auto start = start_settings();
  start.gui = "webkitgtk";
  EXPECT_THROW(kit_->start(start), std::runtime_error);
  EXPECT_THROW(window->evaluate_js("1"), paneshell::toolkit::WindowClosed);
  EXPECT_EQ(hooks().live_objects(), 0);
}

// ---- The test runtime's own rules, which the tests above rely on ----

// A completion handler that keeps what it was given.
template <typename I, typename Result>
class Completion final : public I {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (IsEqualGUID(id, IID_IUnknown) || IsEqualGUID(id, I::iid)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  ULONG STDMETHODCALLTYPE Release() override { return --references; }  // lives on the test's stack
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT status, Result* value) override {
    result = status;
    thread = GetCurrentThreadId();
    if (value) value->AddRef();
    got = value;
    return S_OK;
  }
  std::atomic<ULONG> references{1};
  HRESULT result = E_PENDING;
  DWORD thread = 0;
  Result* got = nullptr;
};

void pump_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  MSG message;
  while (!done() && std::chrono::steady_clock::now() < end) {
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    std::this_thread::sleep_for(1ms);
  }
}

TEST(TestRuntime, CompletesLaterOnTheCreatingThreadAndRefusesCallsFromOthers) {
  hooks().reset("{}");
  const auto create = reinterpret_cast<wv::CreateWebViewEnvironmentWithOptionsInternalFn>(
      reinterpret_cast<void*>(GetProcAddress(runtime_module, wv::RUNTIME_ENTRY)));
  ASSERT_NE(create, nullptr);
  std::thread ui([&] {
    // Not in a single-threaded apartment: refused.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    Completion<wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
               wv::ICoreWebView2Environment>
        refused;
    EXPECT_EQ(create(true, 0, nullptr, nullptr, &refused), RPC_E_CHANGED_MODE);
    CoUninitialize();

    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    HWND parent =
        CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    Completion<wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
               wv::ICoreWebView2Environment>
        made;
    ASSERT_EQ(create(true, 0, nullptr, nullptr, &made), S_OK);
    EXPECT_EQ(made.result, E_PENDING) << "completed inside the call";
    pump_until([&] { return made.got != nullptr; });
    ASSERT_NE(made.got, nullptr);
    EXPECT_EQ(made.thread, GetCurrentThreadId());

    Completion<wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
               wv::ICoreWebView2Controller>
        other;
    HRESULT from_other = S_OK;
    std::thread([&] {
      from_other = made.got->CreateCoreWebView2Controller(parent, &other);
    }).join();
    EXPECT_EQ(from_other, RPC_E_WRONG_THREAD);

    Completion<wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
               wv::ICoreWebView2Controller>
        controller;
    ASSERT_EQ(made.got->CreateCoreWebView2Controller(parent, &controller), S_OK);
    pump_until([&] { return controller.got != nullptr; });
    ASSERT_NE(controller.got, nullptr);
    EXPECT_EQ(controller.got->Close(), S_OK);
    controller.got->Release();
    made.got->Release();
    pump_until([] { return hooks().live_objects() == 0; });
    DestroyWindow(parent);
    CoUninitialize();
  });
  ui.join();
  EXPECT_EQ(hooks().live_objects(), 0);
  const json problems = record()["problems"];
  EXPECT_EQ(problems.size(), 2u) << problems;  // the apartment, and the call from another thread
}

}  // namespace
}  // namespace webview2_window_test
