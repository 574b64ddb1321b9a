// Measures how long the WebView2 window takes to have its page back after a
// web process died, against the test runtime (the runtime's own process start
// is not in it: nothing renders here). Not a test: it prints medians.
//
//   cmake --preset mingw && cmake --build --preset mingw
//   cmake/wine-exec.sh "$PWD/build/mingw/wineprefix-webview2"
//   build/mingw/bin/webview2_recovery_time.exe
//
// Three figures, each the median (and the slowest) of 10:
//   - a render process (kind 1) dying once, in a fresh window;
//   - a browser process (kind 0) dying once, in a fresh window: a new
//     environment and web view in the same window;
//   - a render process killed 10 times, 3 s apart, in one window: after the
//     first, each death comes within 10 s of the reload before, so the page
//     waits 1 s with the note on show first.
// "Back" is the window's loaded event for the new document: the shell then
// installs window.Native and calls refresh().
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/win_test_support.hpp"
#include "toolkit/toolkit.hpp"
#include "toolkit/webview2_abi.hpp"
#include "toolkit/webview2_toolkit.hpp"
#include "webview2_runtime/test_runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace wv = paneshell::toolkit::webview2;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Figures {
  std::vector<double> ms;
  void add(Clock::duration d) {
    ms.push_back(std::chrono::duration<double, std::milli>(d).count());
  }
  void print(const char* what) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) {
      std::printf("%-58s no samples\n", what);
      return;
    }
    const double median =
        ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
    std::printf("%-58s median %7.1f ms  slowest %7.1f ms  (n=%zu)\n", what, median, ms.back(),
                ms.size());
  }
};

class Bench {
 public:
  explicit Bench(TestRuntimeHooks& hooks) : hooks_(hooks) {
    std::random_device rd;
    base_ = fs::temp_directory_path() / ("webview2_recovery_" + std::to_string(rd()));
    fs::create_directories(base_ / "site");
    std::ofstream(base_ / "site" / "index.html") << "<!doctype html><title>t</title>";
  }
  ~Bench() {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  // One window; `kills` deaths of kind `kind`, `pace` apart, each timed from
  // the death to the next loaded event.
  void run(int kind, int kills, std::chrono::milliseconds pace, Figures& figures) {
    hooks_.reset(R"({"auto_load": true})");
    auto kit = wv::make_toolkit(wv::Limits{});
    paneshell::toolkit::WindowSettings settings;
    settings.title = "recovery";
    settings.page = (base_ / "site" / "index.html").string();
    settings.background_color = "#0a1017";
    auto window = kit->create_window(settings);
    std::atomic<int> loads{0};
    std::atomic<Clock::rep> last_load{0};
    window->on_loaded([&] {
      last_load = Clock::now().time_since_epoch().count();
      ++loads;
    });
    std::thread driver([&] {
      if (!wait_until([&] { return loads == 1; }, 20s)) return;
      for (int i = 0; i < kills; ++i) {
        const int before = loads;
        const auto died = Clock::now();
        if (hooks_.fail_process(kind) != 0) break;
        if (!wait_until([&] { return loads > before; }, 90s)) break;
        figures.add(Clock::duration(last_load.load()) - died.time_since_epoch());
        std::this_thread::sleep_until(died + pace);
      }
      hooks_.close_window();
    });
    paneshell::toolkit::StartSettings start;
    start.gui = "edgechromium";
    start.private_mode = false;
    start.storage_path = (base_ / "storage").string();
    kit->start(start);
    driver.join();
  }

 private:
  TestRuntimeHooks& hooks_;
  fs::path base_;
};

}  // namespace

int main() {
  const fs::path runtime_folder = paneshell::win_test::test_runtime();
  SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", runtime_folder.c_str());
  HMODULE module = LoadLibraryW(paneshell::win_test::runtime_dll(runtime_folder).wstring().c_str());
  if (!module) {
    std::fprintf(stderr, "the test runtime is not beside this program\n");
    return 2;
  }
  TestRuntimeHooks hooks(module);
  Bench bench(hooks);
  Figures render, browser, paced;
  for (int i = 0; i < 10; ++i) {
    bench.run(wv::COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, 1, 0ms, render);
    bench.run(wv::COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED, 1, 0ms, browser);
  }
  bench.run(wv::COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, 10, 3000ms, paced);
  render.print("render process dies once: page back after");
  browser.print("browser process dies once: page back after");
  paced.print("render process killed 10 times, 3 s apart: page back after");
  return 0;
}
