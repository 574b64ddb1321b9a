#pragma once
// The WebView2 window: a Win32 top-level window whose client area is one
// WebView2 controller. Internal to the WebView2 backend.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/call_channel.hpp"
#include "toolkit/toolkit.hpp"
#include "toolkit/webview2_com.hpp"
#include "toolkit/window_core.hpp"
#include "worker_pool.hpp"

namespace paneshell::toolkit::webview2 {

// The page's folder is served to the web view under this host name, over
// https, by the web view itself: one stable origin and no port.
inline constexpr const char* HOST_NAME = "paneshell.example";

// What the toolkit shares with its windows. The UI thread is a COM STA thread
// of the toolkit's own that lives for one start().
class UiRuntime {
 public:
  paneshell::WorkerPool events{1};  // loaded and closed handlers, in order
  paneshell::WorkerPool calls{4};   // page calls of js_api operations

  bool on_ui_thread() const { return ui_thread_.load() == GetCurrentThreadId(); }

  // Queues `job` for the UI thread's loop; false when that loop is not running.
  bool post(std::function<void()> job);
  // UI thread: runs `job` on the UI thread's loop once `delay` has passed;
  // dropped when the loop ends first.
  void post_after(std::chrono::milliseconds delay, std::function<void()> job);
  void run_timer(UINT_PTR id);  // UI thread, on the timer's message

  // UI thread: the loop starts taking posted jobs, or stops and drops them.
  void open_dispatch(HWND dispatcher);
  void close_dispatch();
  void run_next_job();  // UI thread, one per posted message

  // UI thread: a failure that ends start(); the loop is told to end.
  void fail(std::exception_ptr failure);
  // After the UI thread has ended: the failure, which is then forgotten.
  std::exception_ptr take_failure() { return std::exchange(failure_, nullptr); }

  // UI thread: one window has been destroyed.
  std::function<void()> window_gone;
  // UI thread: the environment of `generation` refuses new web views
  // (`why`); the toolkit starts again from a new one.
  std::function<void(std::uint64_t generation, HRESULT why)> environment_refused;

  std::atomic<DWORD> ui_thread_{0};

 private:
  std::mutex mutex_;
  HWND dispatcher_ = nullptr;
  std::deque<std::function<void()>> jobs_;
  std::exception_ptr failure_;  // UI thread, read after it ended
  // UI thread only.
  UINT_PTR next_timer_ = 0;
  std::map<UINT_PTR, std::function<void()>> timers_;
};

// The window message that wakes the UI thread for a posted job.
inline constexpr UINT WM_RUN_JOB = WM_APP + 1;

// How long and how often the backend waits and tries while it starts and
// ends. The toolkit's own are the defaults; tests take shorter ones.
struct Limits {
  // From the start until every window has its web view and has asked for its
  // page; past it start() ends with ToolkitUnavailable saying what hung.
  std::chrono::milliseconds start_up{30000};
  // CreateCoreWebView2Controller is tried this often per environment, this
  // far apart, before start() gives up; the environment is made afresh at
  // most this often when it refuses new web views (ERROR_INVALID_STATE).
  int controller_attempts = 5;
  std::chrono::milliseconds retry_delay{250};
  int environments = 3;
  // How long a private session waits, once its web views are closed, for
  // the browser process to exit and let go of its throwaway data folder.
  std::chrono::milliseconds browser_exit{10000};
};

struct StartOptions {
  bool debug = false;
  bool private_profile = false;  // the controller's profile is in private mode
  Limits limits;
};

class WebView2Window final : public Window, public std::enable_shared_from_this<WebView2Window> {
 public:
  WebView2Window(WindowSettings settings, std::weak_ptr<UiRuntime> runtime);
  ~WebView2Window() override;

  void on_loaded(std::function<void()> handler) override;
  void on_closed(std::function<void()> handler) override;
  void evaluate_js(const std::string& script) override;
  void run_on_ui_thread(const std::function<void()>& work) override;
  void* native_handle() override;

  // UI thread, inside start(): creates and shows the native window, before
  // there is any web view, so that it can be seen and closed while the
  // runtime starts.
  void open(const StartOptions& options);
  // UI thread: asks `environment` (of `generation`) for the window's web
  // view, unless it has one or is getting one from that environment; the
  // page loads when it has come. Failures are tried again as the runtime's
  // documentation asks.
  void attach(ICoreWebView2Environment* environment, std::uint64_t generation);
  // UI thread: what the window still waits for before its page has been
  // asked for; empty when nothing (or when it is closed).
  std::string waiting_for() const;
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

  void start_evaluation(std::uint64_t id, const std::string& script);
  void create_controller(std::uint64_t generation, int attempt);
  void on_controller(HRESULT result, ICoreWebView2Controller* controller, std::uint64_t generation,
                     int attempt);
  void fail(std::exception_ptr failure);
  void set_up_web_view();
  void show_web_view(bool shown);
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
  StartOptions options_;
  std::uint64_t generation_ = 0;  // of the environment asked last; 0: none yet
  bool creating_ = false;         // a controller of generation_ is on its way
  bool navigated_ = false;        // the page has been asked for
  bool minimized_ = false;        // the view is hidden while the window is minimised
  ComPtr<ICoreWebView2Environment> environment_;  // the one asked for the web view
  std::string stage_;                             // what the window waits for while it starts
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
  std::vector<std::pair<std::uint64_t, std::string>>
      early_;  // evaluations asked for before the web view came

  WindowCore core_;
};

}  // namespace paneshell::toolkit::webview2
