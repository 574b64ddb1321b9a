// The WebView2 backend of the toolkit on Windows: Win32 windows each holding a
// WebView2 controller, run on a COM STA thread of the toolkit's own, against
// the WebView2 runtime installed on the machine (see webview2_loader.hpp).
#include <objbase.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/win32_wide_text.hpp"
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

// The browser processes may hold files of the folder for a moment after the
// last object is gone.
void remove_throwaway_folder(const fs::path& folder) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::error_code error;
    fs::remove_all(folder, error);
    if (!fs::exists(folder, error)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

LRESULT CALLBACK dispatch_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_RUN_JOB) {
    if (auto* runtime = reinterpret_cast<UiRuntime*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) {
      runtime->run_next_job();
    }
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

class WebView2Toolkit final : public Toolkit {
 public:
  WebView2Toolkit() : runtime_(std::make_shared<UiRuntime>()) {}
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
    std::optional<fs::path> throwaway;
    std::exception_ptr failure;
    std::thread ui([&] {
      try {
        run_ui(windows, settings, throwaway);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    ui.join();
    runtime_->events.drain();  // closed handlers have run when start() returns
    runtime_->calls.drain();   // and no operation of js_api is still running
    if (throwaway) remove_throwaway_folder(*throwaway);
    std::exception_ptr async_failure = runtime_->take_failure();
    if (!failure) failure = async_failure;
    if (failure) std::rethrow_exception(failure);
  }

 private:
  // The UI thread: COM, the windows, their web views and the message loop. Every
  // call into the runtime happens here, and everything is released here.
  void run_ui(const std::vector<std::shared_ptr<WebView2Window>>& windows,
              const StartSettings& settings, std::optional<fs::path>& throwaway) {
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

    ComPtr<ICoreWebView2Environment> environment;
    std::exception_ptr failure;
    int open = 0;
    runtime_->window_gone = [&open] {
      if (--open == 0) PostQuitMessage(0);
    };
    try {
      if (!dispatcher)
        throw std::runtime_error("cannot create the UI thread's window, error " +
                                 std::to_string(GetLastError()));
      const Runtime found = find_runtime();
      const StartOptions options{settings.debug, settings.private_mode};

      // A private session never opens the kept profile: its data folder is
      // its own and goes when the session ends, and on runtimes with private
      // profiles the profile is private as well.
      std::wstring folder;
      if (settings.private_mode) {
        throwaway = make_throwaway_folder();
        folder = throwaway->wstring();
      } else if (!settings.storage_path.empty()) {
        folder = platform::win32::widen(settings.storage_path);
      }

      // The environment comes through a completion on this thread's loop;
      // the windows are made from there.
      auto on_environment =
          make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
              [&](HRESULT result, ICoreWebView2Environment* created) -> HRESULT {
                try {
                  if (FAILED(result) || !created) {
                    throw ToolkitUnavailable("WebView2 runtime (" + found.description() +
                                             ") could not start: " + start_failure_text(result));
                  }
                  environment = ComPtr<ICoreWebView2Environment>::share(created);
                  for (const auto& window : windows) {
                    window->realize(environment.get(), options);
                    ++open;
                  }
                  if (open == 0) PostQuitMessage(0);
                } catch (...) {
                  runtime_->fail(std::current_exception());
                }
                return S_OK;
              });
      if (!windows.empty()) {
        const HRESULT started = found.create_environment(folder.empty() ? nullptr : folder.c_str(),
                                                         on_environment.get());
        if (FAILED(started)) {
          throw ToolkitUnavailable("WebView2 runtime (" + found.description() +
                                   ") could not start: " + start_failure_text(started));
        }
        on_environment.reset();  // the runtime holds it until it has answered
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
    environment.reset();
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

  std::shared_ptr<UiRuntime> runtime_;
  std::vector<std::shared_ptr<WebView2Window>> windows_;
};

}  // namespace
}  // namespace webview2

std::unique_ptr<Toolkit> load_toolkit() { return std::make_unique<webview2::WebView2Toolkit>(); }

}  // namespace paneshell::toolkit
