// The fixture of the WebView2 window's tests: the backend for real against the
// test runtime (a MinGW-built EmbeddedBrowserWebView.dll, see
// webview2_runtime/), which leaves no runtime object behind.
//
// The runtime is found the way the backend finds an installed one: through the
// Evergreen registry value written into the tests' own Wine prefix
// (PANESHELL_TEST_RUNTIME_ROAD=registry) or through
// WEBVIEW2_BROWSER_EXECUTABLE_FOLDER (=folder). That prefix runs Wine's null
// graphics driver: real windows and messages, no X display (nothing renders
// anyway), and no wait for a window manager when a window closes. Its DPI,
// set in its registry, is PANESHELL_TEST_DPI (96 when not given); this process
// is per-monitor DPI aware, as the program's manifest makes it.
#pragma once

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
#include <string_view>
#include <thread>
#include <vector>

#include "channel_script_reader.hpp"
#include "support/win_test_support.hpp"
#include "toolkit/toolkit.hpp"
#include "toolkit/webview2_abi.hpp"
#include "toolkit/webview2_toolkit.hpp"
#include "webview2_runtime/test_runtime.hpp"

namespace webview2_window_test {

namespace fs = std::filesystem;
namespace wv = paneshell::toolkit::webview2;
using json = nlohmann::json;
using namespace std::chrono_literals;
using paneshell::win_test::hooks;
using paneshell::win_test::narrow;
using paneshell::win_test::own_folder;
using paneshell::win_test::record;
using paneshell::win_test::runtime_dll;
using paneshell::win_test::runtime_module;
using paneshell::win_test::RuntimeInstalled;
using paneshell::win_test::test_runtime;
using paneshell::win_test::wide;

inline const std::string ORIGIN = "https://paneshell.example/";
inline const wchar_t* const EVERGREEN_KEY =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// The old runtime the test build lays out beside this program.
inline fs::path old_runtime() {
  return own_folder() / "webview2-old-test-runtime" / WEBVIEW2_OLD_RUNTIME_VERSION;
}

// Where the backend is to find a runtime: the registry value, the variable,
// or neither (an empty folder).
enum class Road { registry, folder };

inline void install(Road road, const fs::path& folder) {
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

inline Road road() {
  const char* text = std::getenv("PANESHELL_TEST_RUNTIME_ROAD");
  return text && std::string(text) == "folder" ? Road::folder : Road::registry;
}

// The DPI of the test's Wine prefix, and a length at 96 DPI scaled to it.
inline int test_dpi() {
  const char* text = std::getenv("PANESHELL_TEST_DPI");
  return text ? std::atoi(text) : USER_DEFAULT_SCREEN_DPI;
}
inline int scaled(int length) { return MulDiv(length, test_dpi(), USER_DEFAULT_SCREEN_DPI); }

// The runtime goes where the road says, and this process is per-monitor DPI
// aware, as the program's manifest makes it.
class WindowRuntimeInstalled : public RuntimeInstalled {
 public:
  void SetUp() override {
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    RuntimeInstalled::SetUp();
  }

 protected:
  void place(const fs::path& folder) override { install(road(), folder); }
};

inline const testing::Environment* const installed =
    testing::AddGlobalTestEnvironment(new WindowRuntimeInstalled);

inline std::vector<json> events(const json& r, const std::string& kind) {
  std::vector<json> found;
  for (const auto& e : r["events"]) {
    if (e["kind"] == kind) found.push_back(e);
  }
  return found;
}

// The texts of every script the backend had evaluated.
inline std::vector<std::string> scripts(const json& r) {
  std::vector<std::string> texts;
  for (const auto& e : events(r, "script")) texts.push_back(e["script"]);
  return texts;
}

inline bool any_script_contains(const json& r, const std::string& part) {
  for (const auto& s : scripts(r)) {
    if (s.find(part) != std::string::npos) return true;
  }
  return false;
}

// Waits until `ready` holds for the runtime's record.
inline bool wait_for(const std::function<bool(const json&)>& ready,
                     std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready(record())) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ready(record());
}

inline bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The call key of the current document: the page's script gets it from the
// latest script that calls __host_key('<key>').
inline std::string current_key_in(const json& r) {
  namespace reader = paneshell::channel_script;
  std::string key;
  for (const auto& text : scripts(r)) {
    const std::string_view script = text;
    const std::size_t handed = reader::key_call_at(script);
    if (handed != std::string_view::npos) key = reader::first_key(script.substr(handed));
  }
  return key;
}
inline std::string current_key() { return current_key_in(record()); }

// A call as the page's script posts it: "<key> <id> <JSON of {name, args}>".
inline std::string call_text(const std::string& key, const std::string& id, const std::string& name,
                             const json& args) {
  return key + " " + id + " " + json({{"name", name}, {"args", args}}).dump();
}

// A page posting a text message, as window.chrome.webview.postMessage(text) does.
inline int post_text(const std::string& source, const std::string& text) {
  return hooks().post_message(wide(source).c_str(), wide(json(text).dump()).c_str());
}

// The page's first load: the runtime completes the backend's navigation.
inline void complete_first_load() {
  ASSERT_TRUE(wait_for([](const json& r) { return !events(r, "navigate").empty(); }));
  ASSERT_EQ(hooks().complete_navigation(1), 0);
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

  fs::path base_;
  std::unique_ptr<paneshell::toolkit::Toolkit> kit_ = paneshell::toolkit::load_toolkit();
};

}  // namespace webview2_window_test
