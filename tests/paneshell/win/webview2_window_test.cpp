// The WebView2 backend for real against the test runtime (a MinGW-built
// EmbeddedBrowserWebView.dll, see webview2_runtime/): the window and its
// settings, events, evaluation from every kind of thread, the call channel
// and its checks, start settings, and no runtime object left behind.
//
// The runtime is found the way the backend finds an installed one: through the
// Evergreen registry value written into this test's own Wine prefix
// (PANESHELL_TEST_RUNTIME_ROAD=registry) or through
// WEBVIEW2_BROWSER_EXECUTABLE_FOLDER (=folder). That prefix runs Wine's null
// graphics driver: real windows and messages, no X display (nothing renders
// anyway), and no wait for a window manager when a window closes. Its DPI,
// set in its registry, is PANESHELL_TEST_DPI (96 when not given); this process
// is per-monitor DPI aware, as the program's manifest makes it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tradecore/tradecore.hpp>
#include <vector>

#include "shell.hpp"
#include "toolkit/toolkit.hpp"
#include "toolkit/webview2_abi.hpp"
#include "toolkit/webview2_toolkit.hpp"
#include "webview2_runtime/test_runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace wv = paneshell::toolkit::webview2;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string ORIGIN = "https://paneshell.example/";
const wchar_t* const EVERGREEN_KEY =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length,
                      nullptr, nullptr);
  return out;
}

fs::path own_folder() {
  std::wstring name(32768, L'\0');
  name.resize(GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size())));
  return fs::path(name).parent_path();
}

// The runtime folders the test build lays out beside this program.
fs::path test_runtime() {
  return own_folder() / "webview2-test-runtime" / WEBVIEW2_TEST_RUNTIME_VERSION;
}
fs::path old_runtime() {
  return own_folder() / "webview2-old-test-runtime" / WEBVIEW2_OLD_RUNTIME_VERSION;
}
fs::path runtime_dll(const fs::path& folder) {
  return folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
}

// Where the backend is to find a runtime: the registry value, the variable,
// or neither (an empty folder).
enum class Road { registry, folder };

void install(Road road, const fs::path& folder) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, EVERGREEN_KEY, 0, nullptr, 0,
                            KEY_WRITE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (road == Road::registry && !folder.empty()) {
    const std::wstring value = folder.wstring();
    RegSetValueExW(key, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  } else {
    RegDeleteValueW(key, L"EBWebView");
  }
  RegCloseKey(key);
  SetEnvironmentVariableW(
      L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
      road == Road::folder && !folder.empty() ? folder.wstring().c_str() : nullptr);
}

Road road() {
  const char* text = std::getenv("PANESHELL_TEST_RUNTIME_ROAD");
  return text && std::string(text) == "folder" ? Road::folder : Road::registry;
}

// The DPI of the test's Wine prefix, and a length at 96 DPI scaled to it.
int test_dpi() {
  const char* text = std::getenv("PANESHELL_TEST_DPI");
  return text ? std::atoi(text) : USER_DEFAULT_SCREEN_DPI;
}
int scaled(int length) { return MulDiv(length, test_dpi(), USER_DEFAULT_SCREEN_DPI); }

TestRuntimeHooks* runtime_hooks = nullptr;
HMODULE runtime_module = nullptr;

TestRuntimeHooks& hooks() { return *runtime_hooks; }

// Puts the test runtime where the backend looks, and loads it once for the
// whole run so that its record outlives every toolkit the tests make.
class RuntimeInstalled : public testing::Environment {
 public:
  void SetUp() override {
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    install(road(), test_runtime());
    module_ = LoadLibraryW(runtime_dll(test_runtime()).wstring().c_str());
    ASSERT_NE(module_, nullptr) << "cannot load " << runtime_dll(test_runtime());
    runtime_hooks = new TestRuntimeHooks(module_);
    runtime_module = module_;
  }
  void TearDown() override { install(road(), {}); }

 private:
  HMODULE module_ = nullptr;
};

const testing::Environment* const installed =
    testing::AddGlobalTestEnvironment(new RuntimeInstalled);

json record() { return json::parse(hooks().record()); }

std::vector<json> events(const json& r, const std::string& kind) {
  std::vector<json> found;
  for (const auto& e : r["events"]) {
    if (e["kind"] == kind) found.push_back(e);
  }
  return found;
}

// The texts of every script the backend had evaluated.
std::vector<std::string> scripts(const json& r) {
  std::vector<std::string> texts;
  for (const auto& e : events(r, "script")) texts.push_back(e["script"]);
  return texts;
}

bool any_script_contains(const json& r, const std::string& part) {
  for (const auto& s : scripts(r)) {
    if (s.find(part) != std::string::npos) return true;
  }
  return false;
}

// Waits until `ready` holds for the runtime's record.
bool wait_for(const std::function<bool(const json&)>& ready,
              std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready(record())) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ready(record());
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string find_key(const std::string& script) {
  for (std::size_t i = 0; i + 33 < script.size(); ++i) {
    if (script[i] != '\'' && script[i] != '"') continue;
    std::size_t j = i + 1;
    while (j < script.size() && std::isxdigit(static_cast<unsigned char>(script[j]))) ++j;
    if (j - i - 1 == 32 && j < script.size() && script[j] == script[i])
      return script.substr(i + 1, 32);
  }
  return {};
}

// The call key of the current document: the page's script gets it from the
// latest script that calls __host_key('<key>').
std::string current_key_in(const json& r) {
  std::string key;
  for (const auto& text : scripts(r)) {
    const std::size_t handed = text.find("__host_key(");
    if (handed != std::string::npos) key = find_key(text.substr(handed));
  }
  return key;
}
std::string current_key() { return current_key_in(record()); }

// A call as the page's script posts it: "<key> <id> <JSON of {name, args}>".
std::string call_text(const std::string& key, const std::string& id, const std::string& name,
                      const json& args) {
  return key + " " + id + " " + json({{"name", name}, {"args", args}}).dump();
}

// A page posting a text message, as window.chrome.webview.postMessage(text) does.
int post_text(const std::string& source, const std::string& text) {
  return hooks().post_message(wide(source).c_str(), wide(json(text).dump()).c_str());
}

class WebView2WindowTest : public testing::Test {
 protected:
  void SetUp() override {
    hooks().reset("{}");
    std::random_device rd;
    base_ = fs::temp_directory_path() / ("webview2_window_" + std::to_string(rd()));
    fs::create_directories(base_ / "site");
    std::ofstream(base_ / "site" / "index.html") << "<!doctype html><title>t</title>";
  }
  void TearDown() override {
    if (hooks().live_objects() == 0) {
      std::error_code ignored;
      fs::remove_all(base_, ignored);
    }
  }

  paneshell::toolkit::WindowSettings settings(paneshell::toolkit::JsApi api = {}) {
    paneshell::toolkit::WindowSettings s;
    s.title = "toolkit test \u0633\u0644\u0627\u0645";
    s.page = narrow((base_ / "site" / "index.html").wstring());
    s.js_api = std::move(api);
    s.width = 640;
    s.height = 480;
    s.min_size = {320, 240};
    s.background_color = "#0a1017";
    return s;
  }
  paneshell::toolkit::StartSettings start_settings() {
    paneshell::toolkit::StartSettings s;
    s.gui = "edgechromium";
    s.private_mode = false;
    s.storage_path = narrow((base_ / "storage").wstring());
    return s;
  }

  // Runs the GUI loop while `scenario` drives the page from another thread;
  // the window is closed when the scenario ends, however it ends. Afterwards
  // every runtime object is released and the runtime saw no call it refuses;
  // then start()'s failure, if any, passes on.
  void run(const std::function<void()>& scenario, const paneshell::toolkit::StartSettings& start) {
    std::atomic<bool> ended{false};
    std::thread driver([&] {
      struct Closer {
        std::atomic<bool>& ended;
        ~Closer() {
          const auto end = std::chrono::steady_clock::now() + 10s;
          while (!ended && record()["controllers"].empty() &&
                 std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(5ms);
          }
          hooks().close_window();
        }
      } closer{ended};
      scenario();
    });
    std::exception_ptr failure;
    try {
      kit_->start(start);
    } catch (...) {
      failure = std::current_exception();
    }
    ended = true;
    driver.join();
    EXPECT_EQ(hooks().live_objects(), 0) << "runtime objects left after start() returned";
    EXPECT_EQ(record()["problems"], json::array());
    if (failure) std::rethrow_exception(failure);
  }
  void run(const std::function<void()>& scenario) { run(scenario, start_settings()); }

  // The page's first load: the runtime completes the backend's navigation.
  static void complete_first_load() {
    ASSERT_TRUE(wait_for([](const json& r) { return !events(r, "navigate").empty(); }));
    ASSERT_EQ(hooks().complete_navigation(1), 0);
  }

  fs::path base_;
  std::unique_ptr<paneshell::toolkit::Toolkit> kit_ = paneshell::toolkit::load_toolkit();
};

TEST_F(WebView2WindowTest, TheWindowFollowsItsSettingsAndTheViewFillsIt) {
  auto window = kit_->create_window(settings());
  paneshell::toolkit::Window* w = window.get();
  run([&] {
    complete_first_load();
    HWND hwnd = nullptr;
    std::wstring title(256, L'\0');
    RECT client{};
    MINMAXINFO limits{};
    COLORREF brush = 0;
    UINT dpi = 0;
    w->run_on_ui_thread([&] {
      hwnd = static_cast<HWND>(w->native_handle());
      dpi = GetDpiForWindow(hwnd);
      title.resize(static_cast<std::size_t>(
          GetWindowTextW(hwnd, title.data(), static_cast<int>(title.size()))));
      GetClientRect(hwnd, &client);
      SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
      LOGBRUSH logbrush{};
      if (GetObjectW(reinterpret_cast<HBRUSH>(GetClassLongPtrW(hwnd, GCLP_HBRBACKGROUND)),
                     sizeof(logbrush), &logbrush)) {
        brush = logbrush.lbColor;
      }
    });
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(title, L"toolkit test \u0633\u0644\u0627\u0645");
    // Sizes are those of the client area at 96 DPI, taken at the window's DPI;
    // the minimum lets the client area shrink to its scaled minimum and no further.
    EXPECT_EQ(dpi, static_cast<UINT>(test_dpi()));
    EXPECT_EQ(client.right, scaled(640));
    EXPECT_EQ(client.bottom, scaled(480));
    RECT least{0, 0, scaled(320), scaled(240)};
    AdjustWindowRectExForDpi(&least, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
    EXPECT_EQ(limits.ptMinTrackSize.x, least.right - least.left);
    EXPECT_EQ(limits.ptMinTrackSize.y, least.bottom - least.top);
    EXPECT_EQ(brush, RGB(0x0a, 0x10, 0x17));

    const json r = record();
    ASSERT_EQ(r["controllers"].size(), 1u);
    const json& controller = r["controllers"][0];
    char parent[32];
    std::snprintf(parent, sizeof(parent), "%p", static_cast<void*>(hwnd));
    EXPECT_EQ(controller["parent"], parent);
    EXPECT_EQ(controller["dpi"], test_dpi());
    EXPECT_EQ(controller["background"], json({255, 0x0a, 0x10, 0x17}));
    EXPECT_EQ(controller["visible"], true);
    // The window was active before its view came: the focus went on to the view.
    EXPECT_EQ(controller.value("focus", json::array()),
              json::array({static_cast<int>(wv::COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC)}));
    ASSERT_FALSE(controller["bounds"].empty());
    EXPECT_EQ(controller["bounds"].back(), json({0, 0, client.right, client.bottom}));
    EXPECT_EQ(r["environments"][0]["apartment"], "STA");
    EXPECT_EQ(r["environments"][0]["runtime_type"], road() == Road::folder ? 1 : 0);

    // The page's folder is served under our host name, and the channel's script
    // is in place before the page is asked for.
    const auto hosts = events(r, "virtual_host");
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0]["host"], "paneshell.example");
    // No other origin may load the page's files, not even as scripts or images.
    EXPECT_EQ(hosts[0]["access"],
              static_cast<int>(wv::COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND_DENY));
    EXPECT_TRUE(
        fs::equivalent(fs::path(wide(hosts[0]["folder"].get<std::string>())), base_ / "site"));
    std::vector<std::string> order;
    for (const auto& e : r["events"]) order.push_back(e["kind"]);
    const auto first = [&](const char* kind) {
      return std::find(order.begin(), order.end(), kind) - order.begin();
    };
    EXPECT_LT(first("virtual_host"), first("navigate"));
    EXPECT_LT(first("inject"), first("navigate"));
    EXPECT_EQ(events(r, "navigate").at(0)["uri"], ORIGIN + "index.html");

    // The view follows a resize.
    RECT resized{};
    w->run_on_ui_thread([&] {
      SetWindowPos(hwnd, nullptr, 0, 0, 900, 700, SWP_NOMOVE | SWP_NOZORDER);
      GetClientRect(hwnd, &resized);
    });
    EXPECT_TRUE(wait_for([&](const json& now) {
      return now["controllers"][0]["bounds"].back() == json({0, 0, resized.right, resized.bottom});
    })) << record()["controllers"][0]["bounds"];

    // Moved to a monitor of another scale: the window takes the rectangle
    // Windows suggests, and the view fills the new client area.
    const int other = test_dpi() == 96 ? 144 : 96;
    // (Small enough for the screen of Wine's null driver.)
    RECT suggested{40, 30, 40 + 700, 30 + 560}, placed{}, after{};
    w->run_on_ui_thread([&] {
      SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(other, other),
                   reinterpret_cast<LPARAM>(&suggested));
      GetWindowRect(hwnd, &placed);
      GetClientRect(hwnd, &after);
    });
    EXPECT_TRUE(EqualRect(&placed, &suggested))
        << placed.left << "," << placed.top << "," << placed.right << "," << placed.bottom;
    EXPECT_TRUE(wait_for([&](const json& now) {
      return now["controllers"][0]["bounds"].back() == json({0, 0, after.right, after.bottom});
    })) << record()["controllers"][0]["bounds"];

    // Minimised, the view is hidden; restored, it shows again.
    w->run_on_ui_thread([&] { ShowWindow(hwnd, SW_MINIMIZE); });
    EXPECT_TRUE(
        wait_for([](const json& now) { return now["controllers"][0]["visible"] == false; }));
    w->run_on_ui_thread([&] { ShowWindow(hwnd, SW_RESTORE); });
    EXPECT_TRUE(wait_for([](const json& now) { return now["controllers"][0]["visible"] == true; }));
  });
}

TEST_F(WebView2WindowTest, LoadedAfterEveryCompletedNavigationClosedOnce) {
  auto window = kit_->create_window(settings());
  paneshell::toolkit::Window* w = window.get();
  std::atomic<int> loads{0};
  std::atomic<bool> off_ui{true};
  std::mutex mutex;
  std::vector<std::string> order;  // of the handlers' runs
  const auto ran = [&](const std::string& what) {
    std::lock_guard lock(mutex);
    order.push_back(what);
  };
  window->on_loaded([&, w] {
    const int n = ++loads;
    const json r = record();
    if (GetCurrentThreadId() == r["environments"][0]["thread"].get<DWORD>()) off_ui = false;
    w->evaluate_js("window.__seen = " + std::to_string(n));
    ran("loaded " + std::to_string(n));
  });
  window->on_loaded([&] { ran("second loaded handler"); });
  std::atomic<int> closed{0};
  window->on_closed([&] {
    ++closed;
    ran("closed");
  });
  window->on_closed([&] {  // a second subscription adds
    ++closed;
    ran("second closed handler");
  });
  run([&] {
    complete_first_load();
    ASSERT_TRUE(wait_until([&] { return loads == 1; }));
    EXPECT_TRUE(
        wait_for([](const json& r) { return any_script_contains(r, "window.__seen = 1"); }));
    ASSERT_EQ(hooks().complete_navigation(0), 0);  // a failed load: no event
    ASSERT_EQ(hooks().complete_navigation(1), 0);  // a reload
    ASSERT_TRUE(wait_until([&] { return loads == 2; }));
    EXPECT_TRUE(
        wait_for([](const json& r) { return any_script_contains(r, "window.__seen = 2"); }));
  });
  EXPECT_EQ(loads.load(), 2);
  EXPECT_TRUE(off_ui);
  EXPECT_EQ(closed.load(), 2);
  // In the order of subscription and of the events, one after the other.
  EXPECT_EQ(order,
            (std::vector<std::string>{"loaded 1", "second loaded handler", "loaded 2",
                                      "second loaded handler", "closed", "second closed handler"}));
  EXPECT_THROW(window->evaluate_js("1"), paneshell::toolkit::WindowClosed);
  EXPECT_THROW(window->run_on_ui_thread([] {}), paneshell::toolkit::WindowClosed);
}

// Through ICoreWebView2_21 when the runtime has it, else through ExecuteScript
// and the backend's own success flag.
struct EvaluationCase {
  const char* name;
  const char* runtime;
  bool with_result;
};
const EvaluationCase EVALUATION_CASES[] = {
    {"ExecuteScriptWithResult", "{}", true},
    {"ExecuteScript", R"({"webview21": false})", false},
};

TEST_F(WebView2WindowTest, EvaluatesFromManyThreadsAndFromTheUiThreadAndReportsFailedScripts) {
  for (const auto& c : EVALUATION_CASES) {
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
      std::vector<std::thread> callers;
      std::atomic<int> done{0};
      for (int t = 0; t < 6; ++t) {
        callers.emplace_back([&, t] {
          for (int i = 0; i < 10; ++i) {
            w->evaluate_js("window.__t" + std::to_string(t) + "_" + std::to_string(i) + " = 1");
            ++done;
          }
        });
      }
      for (auto& caller : callers) caller.join();
      EXPECT_EQ(done.load(), 60);
      // The UI thread evaluating a script itself must not wait on itself.
      w->run_on_ui_thread([&] { w->evaluate_js("window.__from_ui = 1"); });

      hooks().fail_scripts(L"boom", L"Error: boom \u062e");
      try {
        w->evaluate_js("throw new Error('boom')");
        ADD_FAILURE() << "a failed script passed";
      } catch (const paneshell::toolkit::ScriptError& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("boom \xd8\xae"));
      }
      EXPECT_NO_THROW(w->evaluate_js("window.__after = 1"));

      const json r = record();
      for (int t = 0; t < 6; ++t) {
        for (int i = 0; i < 10; ++i) {
          EXPECT_TRUE(any_script_contains(
              r, "window.__t" + std::to_string(t) + "_" + std::to_string(i) + " = 1"));
        }
      }
      EXPECT_TRUE(any_script_contains(r, "window.__from_ui = 1"));
      for (const auto& e : events(r, "script")) {
        if (e["script"].get<std::string>().find("window.__t0_0 = 1") != std::string::npos) {
          EXPECT_EQ(e["with_result"], c.with_result);
        }
      }
    });
  }
}

TEST_F(WebView2WindowTest, ClosingReleasesEveryWaitingCaller) {
  auto window = kit_->create_window(settings());
  paneshell::toolkit::Window* w = window.get();
  std::atomic<int> loads{0};
  window->on_loaded([&] { ++loads; });
  std::vector<std::thread> callers;
  std::atomic<int> released{0};
  run([&] {
    complete_first_load();
    ASSERT_TRUE(wait_until([&] { return loads == 1; }));
    hooks().hold_scripts(L"never_finishes");  // the page never answers these
    for (int i = 0; i < 3; ++i) {
      callers.emplace_back([&, w, i] {
        try {
          w->evaluate_js("never_finishes(" + std::to_string(i) + ")");
        } catch (const paneshell::toolkit::WindowClosed&) {
          ++released;
        }
      });
    }
    ASSERT_TRUE(wait_for([](const json& r) {
      int held = 0;
      for (const auto& e : events(r, "script")) held += e["held"] == true;
      return held == 3;
    }));
    EXPECT_EQ(released.load(), 0);
  });
  for (auto& t : callers) t.join();
  EXPECT_EQ(released.load(), 3);
}

TEST_F(WebView2WindowTest, TheCallChannelAnswersOnlyOurPageWithItsKey) {
  std::mutex mutex;
  std::map<std::string, int> runs;  // by the call's first argument
  std::set<DWORD> threads;
  paneshell::toolkit::JsApi api{
      {"echo",
       [&](const json& args) {
         std::lock_guard lock(mutex);
         ++runs[args.at(0).get<std::string>()];
         threads.insert(GetCurrentThreadId());
         return args;
       }},
      {"fail", [](const json&) -> json { throw std::runtime_error("refused \u062e"); }},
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
    std::string wrong_key = key;
    wrong_key[0] = wrong_key[0] == '0' ? '1' : '0';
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
        {"another origin", "https://other.example/index.html", call(key, "c2", "echo"), "c2", false,
         none},
        {"our host name over http", "http://paneshell.example/index.html", call(key, "c3", "echo"),
         "c3", false, none},
        {"a host name that only starts like ours", "https://paneshell.example.other.net/",
         call(key, "c4", "echo"), "c4", false, none},
        {"no key", page, "c5 " + json({{"name", "echo"}, {"args", {"c5"}}}).dump(), "c5", false,
         none},
        {"a wrong key", page, call(wrong_key, "c6", "echo"), "c6", false, none},
        {"the key of the document before the reload", page, call(earlier_key, "c7", "echo"), "c7",
         false, none},
        // Our own page's script, whose call the host cannot read: rejected, not left pending.
        {"not valid JSON", page, key + " c8 {\"name\":\"echo\",", "c8", false, rejected},
        {"an operation the window does not have", page, call(key, "c9", "missing"), "c9", false,
         rejected},
        {"an operation that throws", page, call(key, "c10", "fail"), "c10", false, rejected},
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
    const DWORD ui = r["environments"][0]["thread"].get<DWORD>();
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
    EXPECT_TRUE(any_script_contains(r, "refused \\u062e"));
    EXPECT_FALSE(any_script_contains(r, "\"c11\""));
    std::lock_guard lock(mutex);
    EXPECT_EQ(threads.count(ui), 0u) << "an operation ran on the UI thread";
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

TEST_F(WebView2WindowTest, StartSettingsReachTheRuntime) {
  struct Case {
    const char* name;
    const char* runtime;
    bool debug;
    bool private_mode;
  };
  const Case cases[] = {
      {"kept storage, no debugging", "{}", false, false},
      {"debugging", "{}", true, false},
      {"private mode on a runtime with private profiles", "{}", false, true},
      {"private mode on an older runtime: a throwaway folder", R"({"environment10": false})", false,
       true},
  };
  int run_number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks().reset(c.runtime);
    kit_ = paneshell::toolkit::load_toolkit();
    auto window = kit_->create_window(settings());
    paneshell::toolkit::StartSettings start = start_settings();
    const fs::path storage = base_ / ("storage-" + std::to_string(++run_number));
    start.storage_path = narrow(storage.wstring());
    start.debug = c.debug;
    start.private_mode = c.private_mode;
    run([&] { complete_first_load(); }, start);

    const json r = record();
    EXPECT_EQ(r["settings"]["AreDevToolsEnabled"], c.debug);
    EXPECT_EQ(r["settings"]["AreDefaultContextMenusEnabled"], c.debug);
    // F5, print, find, zoom and back act on the page only while debugging.
    EXPECT_EQ(r["settings"]["AreBrowserAcceleratorKeysEnabled"], c.debug);
    ASSERT_FALSE(r["environments"].empty());
    ASSERT_EQ(r["controllers"].size(), 1u);
    // The web view lives in the environment made last.
    const json& folder = r["environments"].back()["user_data_folder"];
    ASSERT_TRUE(folder.is_string());
    const fs::path used = fs::path(wide(folder.get<std::string>()));
    const bool private_profile = c.private_mode && std::string(c.runtime) == "{}";
    EXPECT_EQ(r["controllers"][0]["private_mode"], private_profile);
    if (!c.private_mode) {
      EXPECT_TRUE(fs::equivalent(used, storage));
    } else if (!private_profile) {
      // Nothing of the session stays behind, and the kept storage is untouched.
      EXPECT_FALSE(fs::exists(used)) << used;
      EXPECT_FALSE(fs::exists(storage)) << "a private session opened the kept storage";
    }
  }
}

// The runtime serves no folder longer than MAX_PATH; an install that deep is
// told so, in words, before any window shows.
TEST_F(WebView2WindowTest, APageFolderTooLongToServeIsAClearError) {
  if (road() != Road::registry) GTEST_SKIP() << "once is enough";
  const fs::path deep = base_ / std::string(240, 'd');
  paneshell::toolkit::WindowSettings s = settings();
  s.page = narrow((deep / "index.html").wstring());
  auto window = kit_->create_window(s);
  std::string failure;
  try {
    run([] {});
  } catch (const paneshell::toolkit::ToolkitUnavailable& e) {
    failure = e.what();
  }
  EXPECT_THAT(failure, testing::HasSubstr(narrow(deep.wstring())));
  EXPECT_THAT(failure, testing::HasSubstr("characters long"));
  EXPECT_THAT(failure, testing::HasSubstr("shorter path"));
  EXPECT_TRUE(record()["environments"].empty());
}

// ---- Start-up: creation that fails, or never completes ----

// Short limits, so that a start that must give up does so in a moment.
paneshell::toolkit::webview2::Limits quick_limits() {
  paneshell::toolkit::webview2::Limits limits;
  limits.start_up = 2s;
  limits.controller_attempts = 3;
  limits.retry_delay = 20ms;
  limits.environments = 2;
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
      {"fails once, then works",
       R"({"controller_results": ["0x80004005"]})",
       {"0x80004005", "0x00000000"},
       1,
       ""},
      {"the data folder refuses this environment's settings: a new environment",
       R"({"controller_results": ["0x8007139F"]})",
       {"0x8007139F", "0x00000000"},
       2,
       ""},
      {"fails every time: three tries",
       R"({"controller_results": ["0x80004005", "0x80004005", "0x80004005", "0x80004005"]})",
       {"0x80004005", "0x80004005", "0x80004005"},
       1,
       "HRESULT 0x80004005 (3 attempts)"},
      {"every new environment refuses too: two environments",
       R"({"controller_results": ["0x8007139F", "0x8007139F", "0x8007139F"]})",
       {"0x8007139F", "0x8007139F"},
       2,
       "0x8007139F also from a new environment (2 environments)"},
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

// The shell's main over this backend: the install script after the load, a
// page call that starts the engine, and the close that pauses it again.
TEST_F(WebView2WindowTest, TheShellStartsTheEngineFromThePageAndClosingPausesIt) {
  fs::create_directories(base_ / "root" / "assets");
  for (const char* file : {"desktop_index.html", "vasq.ico"}) {
    fs::copy_file(fs::path(PANESHELL_ASSETS) / file, base_ / "root" / "assets" / file);
  }
  tradecore::ENGINE.pause();
  bool running_while_open = false;
  bool has_icon = false;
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
  std::exception_ptr failure;
  try {
    paneshell::main(paneshell::toolkit::load_toolkit, {base_ / "root", base_ / "data"});
  } catch (...) {
    failure = std::current_exception();
  }
  driver.join();
  if (failure) std::rethrow_exception(failure);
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
  fs::create_directories(base_ / "root" / "assets");
  for (const char* file : {"desktop_index.html", "vasq.ico"}) {
    fs::copy_file(fs::path(PANESHELL_ASSETS) / file, base_ / "root" / "assets" / file);
  }
  const std::string page = ORIGIN + "desktop_index.html";
  int asked_in = 0;
  int reloaded = 0;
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
  std::exception_ptr failure;
  try {
    paneshell::main(paneshell::toolkit::load_toolkit, {base_ / "root", base_ / "data"});
  } catch (...) {
    failure = std::current_exception();
  }
  driver.join();
  if (failure) std::rethrow_exception(failure);
  const json r = record();
  ASSERT_NE(reloaded, asked_in);
  EXPECT_FALSE(ran_in(r, "onNativeResult(1,", reloaded))
      << "the old page's answer reached the new page";
  EXPECT_EQ(hooks().live_objects(), 0);
  EXPECT_EQ(r["problems"], json::array());
}

// Every way off the page ends on the page: links to the web go to the user's
// browser, everything else is refused, and no window of ours opens.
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
      bool user_initiated;
      long long result;  // navigate: 0 cancelled; new window, download: 1 taken; drop: -3 refused
    };
    const Case cases[] = {
        {"a followed link to the web", navigate, "https://elsewhere.example/a", true, 0},
        {"a script sending the page to the web", navigate, "https://elsewhere.example/b", false, 0},
        {"our host name over plain http", navigate, "http://paneshell.example/index.html", false,
         0},
        {"a followed link to a file", navigate, "file:///C:/Windows/win.ini", true, 0},
        {"a data: address", navigate, "data:text/html,<b>x</b>", false, 0},
        {"a new window on the web", new_window, "https://elsewhere.example/c", true, 1},
        {"a new window on the web from a timer", new_window, "https://elsewhere.example/t", false,
         1},
        {"a new window of our own page", new_window, page, true, 1},
        {"a new window to a script address", new_window, "javascript:alert(1)", false, 1},
        {"a download", download, ORIGIN + "report.zip", true, 1},
        {"a dropped file", drop, "C:\\users\\root\\report.html", true, -3},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::wstring uri = wide(c.uri);
      long long result = -99;
      switch (c.way) {
        case navigate:
          result = hooks().navigate(uri.c_str(), c.user_initiated ? 1 : 0);
          break;
        case new_window:
          result = hooks().new_window(uri.c_str(), c.user_initiated ? 1 : 0);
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
    // Reloading our own page stays allowed.
    const long long reload = hooks().navigate(wide(page).c_str(), 0);
    ASSERT_GT(reload, 0);
    ASSERT_EQ(hooks().commit(reload, 0), 0);
    ASSERT_EQ(hooks().finish(reload, 1), 0);
    EXPECT_TRUE(wait_until([&] { return loads == 2; }));

    const json r = record();
    EXPECT_TRUE(events(r, "popup_opened").empty());
    EXPECT_TRUE(events(r, "download_started").empty());
    for (const auto& doc : r["documents"]) {
      const std::string uri = doc["uri"];
      EXPECT_TRUE(uri == "about:blank" || uri == page) << uri;
    }
    EXPECT_EQ(r["controllers"][0]["allow_external_drop"], false);
  });
  std::lock_guard lock(mutex);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://elsewhere.example/a",
                                              "https://elsewhere.example/c"}));
  EXPECT_EQ(window->counters().opened_externally, 2u);
}

// A web process that dies comes back in the same window: the render process
// by a reload, the browser process by a new environment and web view; the
// other kinds leave the page alone. Callers waiting for the dead document are
// released at once, and a page that dies again soon after it came back waits
// a moment with the note on show.
TEST_F(WebView2WindowTest, AWebProcessThatDiesComesBack) {
  hooks().reset(R"({"auto_load": true})");
  auto window = kit_->create_window(settings());
  paneshell::toolkit::Window* w = window.get();
  std::atomic<int> loads{0};
  std::atomic<paneshell::toolkit::DocumentId> loaded_document{0};
  window->on_loaded([&] {
    loaded_document = paneshell::toolkit::current_document();
    ++loads;
  });
  std::vector<std::thread> callers;
  std::atomic<int> released{0};
  const auto started = std::chrono::steady_clock::now();
  run([&] {
    ASSERT_TRUE(wait_until([&] { return loads == 1; }));
    const json first = record();
    ASSERT_EQ(first["controllers"].size(), 1u);
    const std::string parent = first["controllers"][0]["parent"];

    // The browser process: a new environment and controller, in this window.
    ASSERT_EQ(hooks().fail_process(wv::COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED), 0);
    ASSERT_TRUE(wait_until([&] { return loads == 2; }));
    json r = record();
    EXPECT_EQ(r["environments"].size(), 2u);
    ASSERT_EQ(r["controllers"].size(), 2u);
    EXPECT_EQ(r["controllers"][1]["parent"], parent);
    EXPECT_EQ(r["controllers"][0]["crashed"], true);

    // Kinds the runtime recovers from itself, or that take only frames.
    const std::size_t documents = r["documents"].size();
    for (int kind : {wv::COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE,
                     wv::COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED,
                     wv::COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED,
                     wv::COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED}) {
      ASSERT_EQ(hooks().fail_process(kind), 0);
    }

    // Callers wait for the page: one for any document, one for the document
    // that loaded; the render process dies under them, soon after the page
    // came back, so the page waits a moment with the note on show.
    hooks().hold_scripts(L"never_finishes");
    const paneshell::toolkit::DocumentId document = loaded_document;
    for (const auto target : {paneshell::toolkit::ANY_DOCUMENT, document}) {
      callers.emplace_back([&, w, target] {
        try {
          w->evaluate_js("never_finishes()", target);
        } catch (const paneshell::toolkit::DocumentGone&) {
          ++released;
        }
      });
    }
    ASSERT_TRUE(wait_for([](const json& now) {
      int held = 0;
      for (const auto& e : events(now, "script")) held += e["held"] == true;
      return held == 2;
    }));
    EXPECT_EQ(loads.load(), 2) << "another kind of failure reloaded the page";
    EXPECT_EQ(record()["documents"].size(), documents);
    ASSERT_EQ(hooks().fail_process(wv::COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED), 0);
    EXPECT_TRUE(wait_until([&] { return released == 2; }, 5s)) << "callers left waiting";
    ASSERT_TRUE(wait_until([&] { return loads == 3; }));
    r = record();
    EXPECT_EQ(events(r, "navigate_to_string").size(), 1u);
    EXPECT_EQ(events(r, "reload").size() + events(r, "navigate").size(), 3u);
  });
  for (auto& caller : callers) caller.join();
  const auto counters = window->counters();
  EXPECT_EQ(counters.web_process_deaths, 2u);
  EXPECT_EQ(counters.reloads, 2u);
  EXPECT_EQ(counters.notes_shown, 1u);
  EXPECT_EQ(counters.documents, 3u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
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

// ---- The window's place ----

// The primary monitor's work area, in physical pixels.
RECT primary_work_area() {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info);
  return info.rcWork;
}

// The window's outer size at the first start: the settings' 640 x 480 client
// area at the test's DPI with its frame, no larger than the work area (a
// 150 % screen of Wine's null driver is too small for it).
SIZE first_start_size(const RECT& work) {
  RECT outer{0, 0, scaled(640), scaled(480)};
  AdjustWindowRectExForDpi(&outer, WS_OVERLAPPEDWINDOW, FALSE, 0, test_dpi());
  return {std::min(outer.right - outer.left, work.right - work.left),
          std::min(outer.bottom - outer.top, work.bottom - work.top)};
}

std::string place_text(int x, int y, int width, int height, bool maximized) {
  return json{{"version", 1},   {"x", x},           {"y", y},
              {"width", width}, {"height", height}, {"maximized", maximized},
              {"monitor", ""},  {"scale", 1}}
      .dump();
}

// One run of a window whose place is kept in `file`: what GetWindowPlacement
// said once it showed, and whether it showed. `act` then runs on the UI
// thread, as the user would move the window, before the window closes.
struct Shown {
  WINDOWPLACEMENT placement{};
  bool visible = false;
};

class WebView2PlaceTest : public WebView2WindowTest {
 protected:
  fs::path file() const { return base_ / "window_place.json"; }
  void keep(const std::string& text) const {
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
  }
  std::optional<json> kept() const {
    std::ifstream in(file(), std::ios::binary);
    const json value = json::parse(in, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  }
  Shown run_placed(const std::function<void(HWND)>& act = {},
                   const std::function<void(paneshell::toolkit::WindowSettings&)>& adjust = {}) {
    hooks().reset("{}");
    kit_ = paneshell::toolkit::load_toolkit();
    paneshell::toolkit::WindowSettings s = settings();
    s.place_file = narrow(file().wstring());
    if (adjust) adjust(s);
    auto window = kit_->create_window(std::move(s));
    paneshell::toolkit::Window* w = window.get();
    Shown shown;
    shown.placement.length = sizeof shown.placement;
    run([&] {
      complete_first_load();
      w->run_on_ui_thread([&] {
        const HWND hwnd = static_cast<HWND>(w->native_handle());
        GetWindowPlacement(hwnd, &shown.placement);
        shown.visible = IsWindowVisible(hwnd) != FALSE;
        if (act) act(hwnd);
      });
    });
    return shown;
  }
};

bool same(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
std::string text(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + " " +
         std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top);
}

// The first start: the window's size at this DPI, centred on the primary
// monitor, inside its work area.
TEST_F(WebView2PlaceTest, TheFirstStartIsCentredAndTheCloseKeepsThePlace) {
  const Shown first = run_placed([](HWND hwnd) {
    WINDOWPLACEMENT moved{};
    moved.length = sizeof moved;
    moved.showCmd = SW_SHOWNORMAL;
    moved.rcNormalPosition = {60, 50, 60 + scaled(600), 50 + scaled(420)};
    SetWindowPlacement(hwnd, &moved);
  });
  EXPECT_TRUE(first.visible);
  EXPECT_EQ(first.placement.showCmd, static_cast<UINT>(SW_SHOWNORMAL));
  const RECT work = primary_work_area();
  const RECT& normal = first.placement.rcNormalPosition;
  const SIZE outer = first_start_size(work);
  EXPECT_EQ(normal.right - normal.left, outer.cx) << text(normal) << " in " << text(work);
  EXPECT_EQ(normal.bottom - normal.top, outer.cy) << text(normal);
  EXPECT_NEAR(normal.left - work.left, work.right - normal.right, 1) << text(normal);
  EXPECT_NEAR(normal.top - work.top, work.bottom - normal.bottom, 1) << text(normal);
  const std::optional<json> place = kept();
  ASSERT_TRUE(place);
  EXPECT_EQ((*place)["x"], 60);
  EXPECT_EQ((*place)["y"], 50);
  EXPECT_EQ((*place)["width"], scaled(600));
  EXPECT_EQ((*place)["height"], scaled(420));
  EXPECT_EQ((*place)["maximized"], false);
  EXPECT_EQ((*place)["scale"], test_dpi() / 96.0);
}

// A place kept in physical pixels (at 96 DPI in the test's own prefix, or at
// 144 in the other) comes back at the same physical rectangle.
TEST_F(WebView2PlaceTest, AKeptPlaceComesBackAtTheSamePhysicalRectangle) {
  keep(place_text(40, 30, 900, 620, false));
  const Shown shown = run_placed();
  EXPECT_TRUE(shown.visible);
  EXPECT_EQ(shown.placement.showCmd, static_cast<UINT>(SW_SHOWNORMAL));
  EXPECT_TRUE(same(shown.placement.rcNormalPosition, RECT{40, 30, 940, 650}))
      << text(shown.placement.rcNormalPosition);
}

TEST_F(WebView2PlaceTest, AMaximisedWindowComesBackMaximisedWithItsNormalRectangle) {
  // Maximised by the user, closed:
  run_placed([](HWND hwnd) {
    WINDOWPLACEMENT moved{};
    moved.length = sizeof moved;
    moved.showCmd = SW_SHOWMAXIMIZED;
    moved.rcNormalPosition = {70, 60, 870, 660};
    SetWindowPlacement(hwnd, &moved);
  });
  std::optional<json> place = kept();
  ASSERT_TRUE(place);
  EXPECT_EQ((*place)["maximized"], true);
  EXPECT_EQ((*place)["x"], 70);
  EXPECT_EQ((*place)["width"], 800);
  // ... and started again: maximised, and restoring it gives the normal rectangle.
  RECT restored{};
  const Shown shown = run_placed([&](HWND hwnd) {
    ShowWindow(hwnd, SW_RESTORE);
    GetWindowRect(hwnd, &restored);
  });
  EXPECT_EQ(shown.placement.showCmd, static_cast<UINT>(SW_SHOWMAXIMIZED));
  EXPECT_TRUE(same(shown.placement.rcNormalPosition, RECT{70, 60, 870, 660}))
      << text(shown.placement.rcNormalPosition);
  EXPECT_TRUE(same(restored, RECT{70, 60, 870, 660})) << text(restored);
  place = kept();
  ASSERT_TRUE(place);
  EXPECT_EQ((*place)["maximized"], false);
}

TEST_F(WebView2PlaceTest, AWindowMinimisedAtCloseComesBackNormal) {
  keep(place_text(40, 30, 900, 620, false));
  run_placed([](HWND hwnd) { ShowWindow(hwnd, SW_MINIMIZE); });
  const Shown shown = run_placed();
  EXPECT_EQ(shown.placement.showCmd, static_cast<UINT>(SW_SHOWNORMAL));
  EXPECT_TRUE(same(shown.placement.rcNormalPosition, RECT{40, 30, 940, 650}))
      << text(shown.placement.rcNormalPosition);
}

// The program's own sizes (1240 x 900, at least 920 x 650) on Wine's screen of
// 1024 x 768: the first start stays inside the work area.
TEST_F(WebView2PlaceTest, TheFirstStartFitsAScreenSmallerThanTheWindow) {
  MINMAXINFO limits{};
  const Shown shown = run_placed(
      [&](HWND hwnd) {
        SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
      },
      [](paneshell::toolkit::WindowSettings& s) {
        s.width = 1240;
        s.height = 900;
        s.min_size = {920, 650};
      });
  // 1256 x 939 with its frame at 96 DPI, 1876 x 1388 at 144: larger than the
  // work area either way, so the window fills it, and its minimum lets it.
  const RECT work = primary_work_area();
  const RECT& normal = shown.placement.rcNormalPosition;
  EXPECT_TRUE(same(normal, work)) << text(normal) << " in " << text(work);
  EXPECT_LE(limits.ptMinTrackSize.x, work.right - work.left);
  EXPECT_LE(limits.ptMinTrackSize.y, work.bottom - work.top);
}

// Outside every monitor, or damaged: on the primary monitor, centred; the close
// writes a good file again.
TEST_F(WebView2PlaceTest, APlaceOffEveryMonitorOrADamagedFileOpensOnThePrimaryMonitor) {
  const RECT work = primary_work_area();
  struct Case {
    const char* name;
    std::string text;
    int width;  // expected, 0: the first start's
    int height;
  };
  const std::vector<Case> cases = {
      {"x = 5000", place_text(5000, 100, 900, 620, false), 900, 620},
      {"above the screen", place_text(100, -2000, 900, 620, false), 900, 620},
      {"not JSON", "{\"version\":1,", 0, 0},
      {"1e9",
       R"({"version":1,"x":1e9,"y":0,"width":900,"height":620,"maximized":false,"monitor":"","scale":1})",
       0, 0},
      {"a future version",
       R"({"version":2,"x":40,"y":30,"width":900,"height":620,"maximized":false,"monitor":"","scale":1})",
       0, 0},
      {"text",
       R"({"version":1,"x":"40","y":30,"width":900,"height":620,"maximized":false,)"
       R"("monitor":"","scale":1})",
       0, 0},
  };
  const SIZE outer = first_start_size(work);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keep(c.text);
    const Shown shown = run_placed();
    const RECT& normal = shown.placement.rcNormalPosition;
    const int width = c.width ? c.width : static_cast<int>(outer.cx);
    const int height = c.height ? c.height : static_cast<int>(outer.cy);
    EXPECT_EQ(normal.right - normal.left, width) << text(normal);
    EXPECT_EQ(normal.bottom - normal.top, height) << text(normal);
    EXPECT_GE(normal.left, work.left) << text(normal);
    EXPECT_GE(normal.top, work.top) << text(normal);
    EXPECT_LE(normal.right, work.right) << text(normal);
    EXPECT_LE(normal.bottom, work.bottom) << text(normal);
    const std::optional<json> place = kept();
    ASSERT_TRUE(place);
    EXPECT_EQ((*place)["version"], 1);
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

TEST_F(WebView2WindowTest, NoRuntimeOrAnOldOneIsAClearError) {
  struct Case {
    const char* name;
    fs::path folder;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"no runtime", {}, {"WebView2"}},
      {"a runtime older than the backend needs",
       old_runtime(),
       {"WebView2", WEBVIEW2_OLD_RUNTIME_VERSION}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(road(), c.folder);
    try {
      auto kit = paneshell::toolkit::load_toolkit();
      auto window = kit->create_window(settings());
      kit->start(start_settings());
      ADD_FAILURE() << "started without a usable runtime";
    } catch (const std::exception& e) {
      for (const auto& part : c.said) EXPECT_THAT(e.what(), testing::HasSubstr(part));
    }
  }
  install(road(), test_runtime());
}

// The Evergreen channels' registry keys.
const wchar_t* const CHANNEL_KEYS[] = {
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-"
    L"00C3A9A7E4C5}",  // stable
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{2CD8A007-E189-409D-A2C8-"
    L"9AF4EF3C72AA}",  // beta
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{0D50BFEC-CD6A-4F9A-964C-"
    L"C7416E3ACB10}",  // dev
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{65C35B14-6C1D-4122-AC46-"
    L"7148CC9D6497}",  // canary
};
enum Channel { stable, beta, dev, canary };

void register_runtime(HKEY root, Channel channel, const fs::path& folder) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, CHANNEL_KEYS[channel], 0, nullptr, 0, KEY_WRITE | KEY_WOW64_32KEY,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::wstring value = folder.wstring();
  RegSetValueExW(key, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

void unregister_runtimes() {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    for (const wchar_t* path : CHANNEL_KEYS) {
      HKEY key = nullptr;
      if (RegOpenKeyExW(root, path, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, L"EBWebView");
        RegCloseKey(key);
      }
    }
  }
}

// Where the backend looks, in order: the failure names every place it tried.
TEST_F(WebView2WindowTest, TheLoaderLooksPerMachineBeforePerUserAndStableFirst) {
  if (road() != Road::registry) GTEST_SKIP() << "once is enough";
  struct Place {
    HKEY root;
    Channel channel;
    const char* name;  // a folder without a runtime
  };
  struct Case {
    const char* name;
    std::vector<Place> registered;
    bool prefer_preview;  // WEBVIEW2_RELEASE_CHANNEL_PREFERENCE=1
    std::vector<const char*> order;
  };
  const Case cases[] = {
      {"per machine before per user",
       {{HKEY_CURRENT_USER, stable, "user"}, {HKEY_LOCAL_MACHINE, stable, "machine"}},
       false,
       {"machine", "user"}},
      {"stable, beta, dev, canary",
       {{HKEY_CURRENT_USER, canary, "canary"},
        {HKEY_CURRENT_USER, dev, "dev"},
        {HKEY_CURRENT_USER, beta, "beta"},
        {HKEY_LOCAL_MACHINE, stable, "stable"}},
       false,
       {"stable", "beta", "dev", "canary"}},
      {"the preference reverses the channels",
       {{HKEY_CURRENT_USER, canary, "canary"},
        {HKEY_CURRENT_USER, beta, "beta"},
        {HKEY_CURRENT_USER, stable, "stable"}},
       true,
       {"canary", "beta", "stable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(Road::folder, {});  // no variable, no stable value
    unregister_runtimes();
    for (const auto& place : c.registered)
      register_runtime(place.root, place.channel, base_ / place.name);
    SetEnvironmentVariableW(L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE",
                            c.prefer_preview ? L"1" : nullptr);
    std::string message;
    try {
      auto kit = paneshell::toolkit::load_toolkit();
      auto window = kit->create_window(settings());
      kit->start(start_settings());
    } catch (const std::exception& e) {
      message = e.what();
    }
    std::size_t at = 0;
    for (const char* name : c.order) {
      const std::size_t found = message.find(narrow((base_ / name).wstring()), at);
      ASSERT_NE(found, std::string::npos) << name << " in the right place in: " << message;
      at = found;
    }
  }
  SetEnvironmentVariableW(L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", nullptr);
  unregister_runtimes();

  // A usable runtime later in the order is found past a broken registration.
  register_runtime(HKEY_LOCAL_MACHINE, stable, base_ / "broken");
  register_runtime(HKEY_CURRENT_USER, stable, test_runtime());
  kit_ = paneshell::toolkit::load_toolkit();
  auto window = kit_->create_window(settings());
  run([&] { complete_first_load(); });
  unregister_runtimes();

  // A fixed-version folder named by the variable is that runtime or none: no
  // fall-through to the installed one.
  register_runtime(HKEY_CURRENT_USER, stable, test_runtime());
  install(Road::folder, base_ / "empty");
  try {
    auto kit = paneshell::toolkit::load_toolkit();
    auto other = kit->create_window(settings());
    kit->start(start_settings());
    ADD_FAILURE() << "the variable's empty folder was passed over";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr(narrow((base_ / "empty").wstring())));
  }
  unregister_runtimes();
  install(road(), test_runtime());
}

// A relative WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names a folder under the
// program's own, wherever the program was started from.
TEST_F(WebView2WindowTest, ARelativeRuntimeFolderIsTakenFromTheProgramsFolder) {
  if (road() != Road::folder) GTEST_SKIP() << "once is enough";
  const fs::path relative = test_runtime().lexically_relative(own_folder());
  ASSERT_TRUE(relative.is_relative()) << relative;
  install(Road::folder, relative);
  const fs::path started_in = fs::current_path();
  fs::current_path(base_);  // where the relative folder does not exist
  auto window = kit_->create_window(settings());
  EXPECT_NO_THROW(run([&] { complete_first_load(); }));
  fs::current_path(started_in);
  install(road(), test_runtime());
  ASSERT_FALSE(record()["environments"].empty());
  EXPECT_EQ(record()["environments"].back()["runtime_type"], 1);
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
