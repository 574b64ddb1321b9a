// The WebView2 backend of the toolkit on Windows: Win32 windows each holding a
// WebView2 controller, run on a COM STA thread of the toolkit's own, against
// the WebView2 runtime installed on the machine (see webview2_loader.hpp).
#include "toolkit/webview2_toolkit.hpp"

#include <objbase.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/win32_wide_text.hpp"
#include "toolkit/crash_recovery.hpp"
#include "toolkit/hresult_text.hpp"
#include "toolkit/toolkit.hpp"
#include "toolkit/webview2_loader.hpp"
#include "toolkit/webview2_window.hpp"

namespace paneshell::toolkit {
namespace fs = std::filesystem;

namespace webview2 {
namespace {

constexpr const char* ENGINE = "edgechromium";
constexpr const wchar_t* DISPATCH_CLASS = L"paneshell.webview2.dispatch";

// A user data folder of its own under the temporary folder, for a private
// session on a runtime without private profiles.
fs::path make_throwaway_folder() {
  std::random_device source;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path folder =
        base / ("paneshell-private-" + std::to_string(source()) + std::to_string(source()));
    std::error_code error;
    if (fs::create_directory(folder, error)) return folder;
  }
  throw ToolkitUnavailable("cannot create a private WebView2 data folder under " +
                           platform::win32::narrow(base.wstring()));
}

std::string seconds_text(std::chrono::milliseconds time) {
  const auto seconds = time.count() / 1000;
  if (time.count() % 1000 == 0) return std::to_string(seconds) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(time.count()) / 1000.0);
  return text;
}

// Once the browser process has exited nothing of the runtime holds the
// folder; a few short tries more are for other programs that may have a file
// of it open for a moment (a virus scanner, the search indexer). A folder
// left behind is an error: it holds the private session's cookies and storage.
void remove_throwaway_folder(const fs::path& folder, bool browser_exited,
                             std::chrono::milliseconds waited) {
  std::error_code error;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    error.clear();
    fs::remove_all(folder, error);
    std::error_code ignored;
    if (!fs::exists(folder, ignored)) return;
  }
  std::string message = "the private session's WebView2 data folder " +
                        platform::win32::narrow(folder.wstring()) + " could not be removed";
  if (!browser_exited)
    message += ": the WebView2 browser process did not exit within " + seconds_text(waited);
  else if (error)
    message += ": " + error.message();
  throw std::runtime_error(message + "; delete it by hand");
}

LRESULT CALLBACK dispatch_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_RUN_JOB || message == WM_TIMER) {
    if (auto* runtime = reinterpret_cast<UiRuntime*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) {
      if (message == WM_RUN_JOB) {
        runtime->run_next_job();
      } else {
        runtime->run_timer(static_cast<UINT_PTR>(wparam));
      }
    }
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// The environments of one start(): asked for once the windows show, asked for
// afresh when one refuses new web views, and, for a throwaway data folder,
// watched until their browser processes have exited and let go of it. UI
// thread only.
class Browser : public std::enable_shared_from_this<Browser> {
 public:
  Browser(Runtime runtime, std::wstring folder, bool watch_exits, const Limits& limits,
          std::shared_ptr<UiRuntime> ui, std::vector<std::shared_ptr<WebView2Window>> windows)
      : runtime_(std::move(runtime)),
        folder_(std::move(folder)),
        watch_exits_(watch_exits),
        limits_(limits),
        ui_(std::move(ui)),
        windows_(std::move(windows)) {}

  // Asks the runtime for an environment; throws when it refuses at once.
  void create() {
    ++generation_;
    ++made_;
    pending_ = true;
    auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        [self = weak_from_this(), generation = generation_](
            HRESULT result, ICoreWebView2Environment* created) -> HRESULT {
          if (auto browser = self.lock()) browser->on_environment(generation, result, created);
          return S_OK;
        });
    const HRESULT started =
        runtime_.create_environment(folder_.empty() ? nullptr : folder_.c_str(), handler.get());
    if (FAILED(started)) {
      pending_ = false;
      throw ToolkitUnavailable("WebView2 runtime (" + runtime_.description() +
                               ") could not start: " + start_failure_text(started));
    }
  }

  // The environment of `generation` refuses new web views: start again from
  // a new one, a bounded number of times.
  void renew(std::uint64_t generation, HRESULT why) {
    if (generation != generation_ || pending_) return;  // already on its way
    if (made_ >= limits_.environments) {
      ui_->fail(std::make_exception_ptr(ToolkitUnavailable(
          "WebView2 could not create a web view: " + hresult_text(why) +
          " also from a new environment (" + std::to_string(made_) +
          " environments); another program may be using the data folder with other settings")));
      return;
    }
    environment_.reset();
    try {
      create();
    } catch (...) {
      ui_->fail(std::current_exception());
    }
  }

  // Once the start-up limit has passed: ends start() with what it still
  // waits for, if anything.
  void check_started(std::chrono::milliseconds limit) {
    const std::string what = waiting_for();
    if (what.empty()) return;
    ui_->fail(std::make_exception_ptr(ToolkitUnavailable(
        "WebView2 did not start within " + seconds_text(limit) + ": still waiting for " + what +
        ". Close other programs that use WebView2 with the same data folder, or repair the "
        "Microsoft Edge WebView2 Runtime.")));
  }

  // The browser process of the environment of `generation` has gone (or no
  // web view could be made of a new one): after `delay`, a new environment,
  // whose web views the windows take. As often as it takes: that never ends
  // the program.
  void replace(std::uint64_t generation, std::chrono::milliseconds delay) {
    if (generation != generation_ || replacing_) return;  // already on its way
    replacing_ = true;
    ui_->post_after(delay, [self = weak_from_this()] {
      auto browser = self.lock();
      if (!browser) return;
      browser->replacing_ = false;
      browser->environment_.reset();
      try {
        browser->create();
      } catch (...) {
        browser->replace(browser->generation_, CrashRecovery::LONGEST_WAIT);
      }
    });
  }

  // What start() still waits for; empty when every window has asked for its page.
  std::string waiting_for() const {
    if (pending_) {
      return "an answer from the runtime (" + runtime_.description() +
             ") to its request for an environment";
    }
    for (const auto& window : windows_) {
      std::string what = window->waiting_for();
      if (!what.empty()) return "the window, which waits for " + what;
    }
    return {};
  }

  // After the windows have been shut: runs the loop until the browser process
  // of every watched environment has exited, or the limit has passed. True
  // when every one has.
  bool wait_for_exits() {
    const auto end = std::chrono::steady_clock::now() + limits_.browser_exit;
    auto all_exited = [this] {
      return std::all_of(watched_.begin(), watched_.end(),
                         [](const Watched& w) { return *w.exited; });
    };
    while (!all_exited()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT,
                                  MWMO_INPUTAVAILABLE);
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    }
    return all_exited();
  }

  // Lets go of every environment and handler.
  void release() {
    for (auto& watched : watched_) watched.environment->remove_BrowserProcessExited(watched.token);
    watched_.clear();
    environment_.reset();
    windows_.clear();
  }

 private:
  struct Watched {
    ComPtr<ICoreWebView2Environment5> environment;
    EventRegistrationToken token{};
    std::shared_ptr<bool> exited;
  };

  void on_environment(std::uint64_t generation, HRESULT result, ICoreWebView2Environment* created) {
    if (generation != generation_) return;  // a later one was asked for meanwhile
    pending_ = false;
    if ((FAILED(result) || !created) && started()) {
      // Coming back after a crash: a new try later, not the end.
      replace(generation_, CrashRecovery::LONGEST_WAIT);
      return;
    }
    if (FAILED(result) || !created) {
      ui_->fail(std::make_exception_ptr(ToolkitUnavailable(
          "WebView2 runtime (" + runtime_.description() +
          ") could not start: " + start_failure_text(FAILED(result) ? result : E_POINTER))));
      return;
    }
    environment_ = ComPtr<ICoreWebView2Environment>::share(created);
    // Subscribed before any web view of it can close, so that the exit is
    // not missed.
    if (watch_exits_) watch(environment_);
    for (const auto& window : windows_) window->attach(environment_.get(), generation_);
  }

  void watch(const ComPtr<ICoreWebView2Environment>& environment) {
    auto with_exit = environment.as<ICoreWebView2Environment5>();
    if (!with_exit) return;
    Watched watched{with_exit, {}, std::make_shared<bool>(false)};
    auto handler = make_handler<ICoreWebView2BrowserProcessExitedEventHandler>(
        [exited = watched.exited](ICoreWebView2Environment*,
                                  ICoreWebView2BrowserProcessExitedEventArgs*) -> HRESULT {
          *exited = true;
          return S_OK;
        });
    if (SUCCEEDED(with_exit->add_BrowserProcessExited(handler.get(), &watched.token)))
      watched_.push_back(std::move(watched));
  }

  const Runtime runtime_;
  const std::wstring folder_;
  const bool watch_exits_;
  const Limits limits_;
  const std::shared_ptr<UiRuntime> ui_;
  std::vector<std::shared_ptr<WebView2Window>> windows_;
  // Whether the windows have asked for their pages once: from then on a
  // failure to make a web view is one to come back from.
  bool started() const {
    return std::all_of(windows_.begin(), windows_.end(),
                       [](const auto& window) { return window->waiting_for().empty(); });
  }

  std::uint64_t generation_ = 0;  // of the environment asked for last
  int made_ = 0;
  bool pending_ = false;    // that one has not come yet
  bool replacing_ = false;  // a new one is due
  ComPtr<ICoreWebView2Environment> environment_;
  std::vector<Watched> watched_;
};

// The console's close, log-off, Ctrl+C and Ctrl+Break, when the program has a
// console, close every window as the user would. The system calls the handler
// on a thread of its own; the windows close on the UI thread.
class ConsoleEnd {
 public:
  ConsoleEnd(std::shared_ptr<UiRuntime> runtime,
             std::vector<std::shared_ptr<WebView2Window>> windows) {
    const std::lock_guard lock(mutex());
    current() = {std::move(runtime), std::move(windows)};
    SetConsoleCtrlHandler(&ConsoleEnd::handle, TRUE);
  }
  ~ConsoleEnd() {
    SetConsoleCtrlHandler(&ConsoleEnd::handle, FALSE);
    const std::lock_guard lock(mutex());
    current() = {};
  }
  ConsoleEnd(const ConsoleEnd&) = delete;
  ConsoleEnd& operator=(const ConsoleEnd&) = delete;

 private:
  struct Session {
    std::shared_ptr<UiRuntime> runtime;
    std::vector<std::shared_ptr<WebView2Window>> windows;
  };
  static std::mutex& mutex() {
    static std::mutex lock;
    return lock;
  }
  static Session& current() {
    static Session session;
    return session;
  }
  static BOOL WINAPI handle(DWORD event) {
    switch (event) {
      case CTRL_C_EVENT:
      case CTRL_BREAK_EVENT:
      case CTRL_CLOSE_EVENT:
      case CTRL_LOGOFF_EVENT:
        break;
      default:
        return FALSE;
    }
    {
      const std::lock_guard lock(mutex());
      Session& session = current();
      if (!session.runtime) return FALSE;
      session.runtime->post([windows = session.windows] {
        for (const auto& window : windows) {
          if (HWND hwnd = static_cast<HWND>(window->native_handle()))
            SendMessageW(hwnd, WM_CLOSE, 0, 0);
        }
      });
    }
    // After a close or log-off the system ends the process once this returns:
    // it waits here while the program ends on its own.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT) Sleep(INFINITE);
    return TRUE;
  }
};

class WebView2Toolkit final : public Toolkit {
 public:
  explicit WebView2Toolkit(const Limits& limits)
      : limits_(limits), runtime_(std::make_shared<UiRuntime>()) {}
  ~WebView2Toolkit() override { runtime_->window_gone = nullptr; }

  std::shared_ptr<Window> create_window(WindowSettings settings) override {
    auto window = std::make_shared<WebView2Window>(std::move(settings), runtime_);
    windows_.push_back(window);
    return window;
  }

  void start(const StartSettings& settings) override {
    if (!settings.gui.empty() && settings.gui != ENGINE) {
      throw ToolkitUnavailable("the web-view engine " + settings.gui +
                               " is not available; this build has " + ENGINE);
    }
    auto windows = std::move(windows_);
    windows_.clear();
    Ending ending;
    std::exception_ptr failure;
    {
      const ConsoleEnd console_end(runtime_, windows);
      std::thread ui([&] {
        try {
          run_ui(windows, settings, ending);
        } catch (...) {
          failure = std::current_exception();
        }
      });
      ui.join();
    }
    runtime_->events.drain();  // closed handlers have run when start() returns
    runtime_->calls.drain();   // and no operation of js_api is still running
    std::exception_ptr async_failure = runtime_->take_failure();
    if (!failure) failure = async_failure;
    if (ending.throwaway) {
      try {
        remove_throwaway_folder(*ending.throwaway, ending.browser_exited, limits_.browser_exit);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  }

 private:
  // What the UI thread leaves to start() once it has ended.
  struct Ending {
    std::optional<fs::path> throwaway;  // the private session's data folder
    bool browser_exited = false;        // its browser process let go of it
  };

  // The UI thread: COM, the windows, their web views and the message loop. Every
  // call into the runtime happens here, and everything is released here.
  void run_ui(const std::vector<std::shared_ptr<WebView2Window>>& windows,
              const StartSettings& settings, Ending& ending) {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com))
      throw ToolkitUnavailable("COM did not start on the UI thread: " + start_failure_text(com));
    runtime_->ui_thread_ = GetCurrentThreadId();

    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW dispatch_class{};
    dispatch_class.cbSize = sizeof dispatch_class;
    dispatch_class.lpfnWndProc = &dispatch_proc;
    dispatch_class.hInstance = instance;
    dispatch_class.lpszClassName = DISPATCH_CLASS;
    RegisterClassExW(&dispatch_class);  // already there from an earlier start(): fine
    HWND dispatcher = CreateWindowExW(0, DISPATCH_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      instance, nullptr);
    if (dispatcher)
      SetWindowLongPtrW(dispatcher, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(runtime_.get()));
    runtime_->open_dispatch(dispatcher);

    std::shared_ptr<Browser> browser;
    std::exception_ptr failure;
    int open = 0;
    runtime_->window_gone = [&open] {
      if (--open == 0) PostQuitMessage(0);
    };
    try {
      if (!dispatcher)
        throw std::runtime_error("cannot create the UI thread's window, error " +
                                 std::to_string(GetLastError()));
      Runtime found = find_runtime();
      const StartOptions options{settings.debug, settings.private_mode, limits_};

      // A private session never opens the kept profile: its data folder is
      // its own and goes when the session ends, and on runtimes with private
      // profiles the profile is private as well.
      std::wstring folder;
      if (settings.private_mode) {
        ending.throwaway = make_throwaway_folder();
        folder = ending.throwaway->wstring();
      } else if (!settings.storage_path.empty()) {
        folder = platform::win32::widen(settings.storage_path);
      }

      if (!windows.empty()) {
        // The windows first: they show, and can be closed, while the runtime
        // starts, however long that takes.
        for (const auto& window : windows) {
          window->open(options);
          ++open;
        }
        browser = std::make_shared<Browser>(std::move(found), folder, settings.private_mode,
                                            limits_, runtime_, windows);
        runtime_->environment_refused = [weak = std::weak_ptr<Browser>(browser)](
                                            std::uint64_t generation, HRESULT why) {
          if (auto b = weak.lock()) b->renew(generation, why);
        };
        runtime_->browser_lost = [weak = std::weak_ptr<Browser>(browser)](
                                     std::uint64_t generation, std::chrono::milliseconds delay) {
          if (auto b = weak.lock()) b->replace(generation, delay);
        };
        browser->create();
        // The whole start has a limit: a completion that never comes (a
        // broken runtime update, another process on the same data folder)
        // ends start() with what it was waiting for.
        runtime_->post_after(limits_.start_up,
                             [weak = std::weak_ptr<Browser>(browser), limit = limits_.start_up] {
                               if (auto b = weak.lock()) b->check_started(limit);
                             });
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
          TranslateMessage(&message);
          DispatchMessageW(&message);
        }
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // Whatever ended the loop, every window is now gone for its callers.
    for (const auto& window : windows) window->shut();
    runtime_->window_gone = nullptr;
    runtime_->environment_refused = nullptr;
    runtime_->browser_lost = nullptr;
    if (browser) {
      // The throwaway folder is free once the browser process has exited.
      ending.browser_exited = browser->wait_for_exits();
      browser->release();
      browser.reset();
    }
    // Completions already on their way release their handlers when they run.
    MSG message;
    for (int i = 0; i < 10000 && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE); ++i) {
      if (message.message == WM_QUIT) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    runtime_->close_dispatch();
    if (dispatcher) DestroyWindow(dispatcher);
    for (const auto& window : windows) window->release_class();
    runtime_->ui_thread_ = 0;
    CoUninitialize();
    if (failure) std::rethrow_exception(failure);
  }

  const Limits limits_;
  std::shared_ptr<UiRuntime> runtime_;
  std::vector<std::shared_ptr<WebView2Window>> windows_;
};

}  // namespace
}  // namespace webview2

namespace webview2 {
std::unique_ptr<Toolkit> make_toolkit(const Limits& limits) {
  return std::make_unique<WebView2Toolkit>(limits);
}
}  // namespace webview2

std::unique_ptr<Toolkit> load_toolkit() { return webview2::make_toolkit(webview2::Limits{}); }

}  // namespace paneshell::toolkit
