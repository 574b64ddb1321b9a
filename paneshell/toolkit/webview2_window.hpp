#pragma once
// The WebView2 window: a Win32 top-level window whose client area is one
// WebView2 controller. Internal to the WebView2 backend.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/call_channel.hpp"
#include "toolkit/toolkit.hpp"
#include "toolkit/webview2_com.hpp"
#include "toolkit/webview2_ui_runtime.hpp"
#include "toolkit/window_core.hpp"
#include "worker_pool.hpp"

namespace paneshell::toolkit::webview2 {

// The page's folder is served to the web view under this host name, over
// https, by the web view itself: one stable origin and no port.
inline constexpr const char* HOST_NAME = "paneshell.example";

struct StartOptions {
  bool debug = false;
  bool private_profile = false;  // the controller's profile is in private mode
};

class WebView2Window final : public Window, public std::enable_shared_from_this<WebView2Window> {
 public:
  WebView2Window(WindowSettings settings, std::weak_ptr<UiRuntime> runtime);
  ~WebView2Window() override;

  void on_loaded(std::function<void()> handler) override;
  void on_closed(std::function<void()> handler) override;
  using Window::evaluate_js;
  void evaluate_js(const std::string& script, DocumentId document) override;
  void run_on_ui_thread(const std::function<void()>& work) override;
  void* native_handle() override;
  WindowCounters counters() const override { return core_.counters(); }

  // UI thread, inside start(): creates the native window and asks the
  // environment for its web view; the page loads when that has come.
  void realize(ICoreWebView2Environment* environment, const StartOptions& options);
  // UI thread: the window is gone (or the loop ends); every waiting caller is
  // released with WindowClosed, the web view is closed and released, and the
  // closed handlers are queued.
  void shut();
  // UI thread, once the loop has ended: the window class and brush go.
  void release_class();

 private:
  bool on_ui_thread() const;
  bool is_open() const { return core_.is_open(); }
  void settle(std::uint64_t id, std::exception_ptr error) { core_.settle(id, std::move(error)); }
  void wait(std::future<void> done);
  bool post_to_ui(std::function<void(WebView2Window&)> job);

  void start_evaluation(std::uint64_t id, const std::string& script, DocumentId document);
  void on_controller(HRESULT result, ICoreWebView2Controller* controller,
                     const StartOptions& options);
  void set_up_web_view(const StartOptions& options);
  void on_content_loading(ICoreWebView2ContentLoadingEventArgs* args);
  void on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args);
  void run_script_unwatched(const std::string& script);
  void on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  void flush_settlements();
  void fit_web_view();
  bool from_served_page(const std::string& uri) const;

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

  const WindowSettings settings_;
  const std::weak_ptr<UiRuntime> runtime_;

  // UI thread only.
  HWND hwnd_ = nullptr;
  bool destroying_ = false;
  std::wstring class_name_;
  HBRUSH brush_ = nullptr;
  COREWEBVIEW2_COLOR color_{255, 255, 255, 255};
  std::shared_ptr<CallChannel> channel_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> web_view_;
  ComPtr<ICoreWebView2_21> web_view_21_;  // null on runtimes without ExecuteScriptWithResult
  EventRegistrationToken content_token_{};
  EventRegistrationToken navigation_token_{};
  EventRegistrationToken message_token_{};
  bool has_content_token_ = false;
  bool has_navigation_token_ = false;
  bool has_message_token_ = false;
  std::string page_url_;
  std::string key_script_;  // hands the current document its channel key; empty: none
  struct Early {
    std::uint64_t id;
    std::string script;
    DocumentId document;
  };
  std::vector<Early> early_;  // evaluations asked for before the web view came

  WindowCore core_;
};

}  // namespace paneshell::toolkit::webview2
