// The window's requests for its web view, and their retries.
#include <string>
#include <utility>

#include "toolkit/crash_recovery.hpp"
#include "toolkit/hresult_text.hpp"
#include "toolkit/webview2_window.hpp"

namespace paneshell::toolkit::webview2 {

bool WebView2Window::wants_web_view() const {
  return is_open() && hwnd_ && !destroying_ && !web_view_;
}

void WebView2Window::ControllerRequest::ask(ICoreWebView2Environment* environment,
                                            std::uint64_t generation) {
  if (!window_.wants_web_view() || !environment) return;
  if (creating_ && generation_ == generation) return;
  environment_ = ComPtr<ICoreWebView2Environment>::share(environment);
  generation_ = generation;
  creating_ = true;
  create(generation, failed_tries_ + 1);
}

void WebView2Window::ControllerRequest::create(std::uint64_t generation, int attempt) {
  window_.stage_ =
      "an answer to its request for a web view (CreateCoreWebView2Controller, attempt " +
      std::to_string(attempt) + ")";
  // The handler holds nothing of the runtime's: a completion that never
  // comes keeps no environment alive.
  auto handler = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [self = window_.weak_from_this(), generation, attempt](
          HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
        if (auto window = self.lock())
          window->request_.on_controller(result, controller, generation, attempt);
        return S_OK;
      });
  HRESULT started;
  ComPtr<ICoreWebView2Environment10> with_options;
  if (window_.options_.private_profile)
    with_options = environment_.as<ICoreWebView2Environment10>();
  ComPtr<ICoreWebView2ControllerOptions> controller_options;
  if (with_options &&
      SUCCEEDED(with_options->CreateCoreWebView2ControllerOptions(controller_options.put())) &&
      controller_options && SUCCEEDED(controller_options->put_IsInPrivateModeEnabled(TRUE))) {
    started = with_options->CreateCoreWebView2ControllerWithOptions(
        window_.hwnd_, controller_options.get(), handler.get());
  } else {
    started = environment_->CreateCoreWebView2Controller(window_.hwnd_, handler.get());
  }
  // Refused at once: as if the completion had said so.
  if (FAILED(started)) on_controller(started, nullptr, generation, attempt);
}

void WebView2Window::ControllerRequest::on_controller(HRESULT result,
                                                      ICoreWebView2Controller* controller,
                                                      std::uint64_t generation, int attempt) {
  ComPtr<ICoreWebView2Controller> made;
  if (SUCCEEDED(result) && controller) made = ComPtr<ICoreWebView2Controller>::share(controller);
  if (!window_.wants_web_view() || generation != generation_ || !creating_) {
    // The window went, or a newer environment took over, before this web
    // view came.
    if (made) made->Close();
    return;
  }
  creating_ = false;
  if (made) {
    failed_tries_ = 0;
    window_.controller_ = std::move(made);
    try {
      window_.set_up_web_view();
    } catch (...) {
      window_.fail(std::current_exception());
    }
    return;
  }
  auto runtime = window_.runtime_.lock();
  if (!runtime) return;
  if (result == E_ABORT) {
    // The runtime gives up on a web view whose parent window is being
    // destroyed, inside DestroyWindow; the window's end follows. Anything
    // else that aborts is left to the start-up limit.
    window_.stage_ = "a web view, which the runtime abandoned (" + hresult_text(result) + ")";
    return;
  }
  if (result == HRESULT_FROM_WIN32(ERROR_INVALID_STATE)) {
    // Another program holds the data folder with other settings: no retry
    // helps while it runs. While the program starts the user hears of it at
    // once; coming back after a crash, a new environment now and then, in
    // case the other program has ended.
    if (!window_.started_) {
      window_.fail(std::make_exception_ptr(
          ToolkitUnavailable("WebView2 could not create a web view: " + hresult_text(result) +
                             "; another program is using the data folder with other settings")));
      return;
    }
    window_.stage_ = "a new WebView2 environment";
    if (runtime->browser_lost) runtime->browser_lost(generation, CrashRecovery::LONGEST_WAIT);
    return;
  }
  // Any other failure is tried again, as the runtime's documentation asks,
  // from a new environment.
  failed_tries_ = attempt;
  const Limits& limits = window_.options_.limits;
  if (attempt < limits.controller_attempts) {
    window_.stage_ = "a new WebView2 environment, after " + hresult_text(result);
    if (runtime->browser_lost) runtime->browser_lost(generation, limits.retry_delay);
    return;
  }
  if (window_.started_) {
    // Coming back after a crash never ends the program: a new browser
    // process later, and as many tries again.
    failed_tries_ = 0;
    if (runtime->browser_lost) runtime->browser_lost(generation, CrashRecovery::LONGEST_WAIT);
    return;
  }
  window_.fail(std::make_exception_ptr(
      ToolkitUnavailable("WebView2 could not create a web view: " + hresult_text(result) + " (" +
                         std::to_string(attempt) + (attempt == 1 ? " attempt)" : " attempts)"))));
}

}  // namespace paneshell::toolkit::webview2
