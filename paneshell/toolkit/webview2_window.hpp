#pragma once
// The WebView2 window: a Win32 top-level window whose client area is one
// WebView2 controller. Internal to the WebView2 backend.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/call_channel.hpp"
#include "toolkit/script_outcome.hpp"
#include "toolkit/toolkit.hpp"
#include "toolkit/webview2_com.hpp"
#include "toolkit/webview2_ui_runtime.hpp"
#include "toolkit/window_core.hpp"

namespace paneshell::toolkit::webview2 {

// The page's folder is served to the web view under this host name, over
// https, by the web view itself: one stable origin and no port.
inline constexpr const char* HOST_NAME = "paneshell.example";

// How long and how often the backend waits and tries while it starts and
// ends. The toolkit's own are the defaults; tests take shorter ones.
struct Limits {
  // From the start until every window has its web view and has asked for its
  // page; past it start() ends with ToolkitUnavailable saying what hung.
  std::chrono::milliseconds start_up{30000};
  // CreateCoreWebView2Controller is tried this often, each time from a new
  // environment made this long after the failure before, before start()
  // gives up.
  int controller_attempts = 5;
  std::chrono::milliseconds retry_delay{250};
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
  using Window::evaluate_js;
  void evaluate_js(const std::string& script, DocumentId document) override;
  void run_on_ui_thread(const std::function<void()>& work) override;
  void* native_handle() override;
  WindowCounters counters() const override { return core_.counters(); }

  // UI thread, inside start(): creates and shows the native window, before
  // there is any web view, so that it can be seen and closed while the
  // runtime starts.
  void open(const StartOptions& options);
  // UI thread: asks `environment` (of `generation`) for the window's web
  // view, unless it has one or is getting one from that environment; the
  // page loads when it has come. Failures are tried again as the runtime's
  // documentation asks: from a new environment (UiRuntime::browser_lost).
  void attach(ICoreWebView2Environment* environment, std::uint64_t generation);
  // UI thread: what the window still waits for before its page has first been
  // asked for; empty when nothing (or when it is closed).
  std::string waiting_for() const;
  // UI thread: the window is gone (or the loop ends); every waiting caller is
  // released with WindowClosed, the web view is closed and released, and the
  // closed handlers are queued.
  void shut();
  // UI thread, once the loop has ended: the window class and brush go.
  void release_class();

 private:
  // An evaluation asked for before there was a document of the page to run it.
  struct Early {
    std::uint64_t id;
    std::string script;
    DocumentId document;
  };

  bool on_ui_thread() const;
  bool is_open() const { return core_.is_open(); }
  void settle(std::uint64_t id, std::exception_ptr error) { core_.settle(id, std::move(error)); }
  void wait(std::future<void> done);
  bool post_to_ui(std::function<void(WebView2Window&)> job);

  // Getting the window's web view (webview2_controller_request.cpp): one
  // request for a controller at a time, from the newest environment. A
  // failed one is asked again from a new environment (UiRuntime::browser_lost),
  // Limits::controller_attempts times while the program starts and for ever
  // once it has started; a data folder another program holds with other
  // settings ends the start at once.
  class ControllerRequest {
   public:
    explicit ControllerRequest(WebView2Window& window) : window_(window) {}
    // Asks `environment` (of `generation`) for the web view, unless the
    // window has one, is gone, or is already getting one from it.
    void ask(ICoreWebView2Environment* environment, std::uint64_t generation);
    // The request on its way, if any, no longer counts: a controller that
    // comes for it is closed.
    void drop() { creating_ = false; }
    // The same, and the environment goes too.
    void release() {
      drop();
      environment_.reset();
    }
    std::uint64_t generation() const { return generation_; }

   private:
    void create(std::uint64_t generation, int attempt);
    void on_controller(HRESULT result, ICoreWebView2Controller* controller,
                       std::uint64_t generation, int attempt);

    WebView2Window& window_;
    ComPtr<ICoreWebView2Environment> environment_;  // the one asked for the web view
    std::uint64_t generation_ = 0;                  // of that environment; 0: none yet
    bool creating_ = false;                         // a controller of generation_ is on its way
    int failed_tries_ = 0;  // requests for a web view that failed since the last one came
  };

  void start_evaluation(std::uint64_t id, const std::string& script, DocumentId document);
  // The completions of start_evaluation's script, with ExecuteScriptWithResult
  // and without it.
  void on_script_result(std::uint64_t id, bool scoped, HRESULT result,
                        ICoreWebView2ExecuteScriptResult* outcome);
  void on_self_reported(std::uint64_t id, HRESULT result, LPCWSTR value);
  void script_not_run(std::uint64_t id, HRESULT result);
  void settle_script(std::uint64_t id, const ScriptOutcome& outcome);
  // Open, with its native window, and no web view yet.
  bool wants_web_view() const;
  void fail(std::exception_ptr failure);
  void set_up_web_view();
  template <typename I, typename H, typename F>
  void subscribe(const ComPtr<I>& source,
                 HRESULT (STDMETHODCALLTYPE I::*add)(H*, EventRegistrationToken*),
                 HRESULT (STDMETHODCALLTYPE I::*remove)(EventRegistrationToken), F on_event,
                 const char* what);
  void drop_web_view();
  void show_web_view(bool shown);
  enum class Load { page, again, note };
  void load(Load what);

  void on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
  void on_content_loading(ICoreWebView2ContentLoadingEventArgs* args);
  void on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args);
  void leave_stray_document(std::uint64_t navigation);
  void on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args);
  void on_download(ICoreWebView2DownloadStartingEventArgs* args);
  void on_process_failed(ICoreWebView2ProcessFailedEventArgs* args);
  void page_died(bool browser_gone);
  void load_again(std::uint64_t death);
  void run_script_unwatched(const std::string& script);
  void on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  void flush_settlements();
  void fit_web_view();
  void keep_place();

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
  std::shared_ptr<CallChannel> channel_;

  // Getting the web view.
  ControllerRequest request_{*this};
  bool started_ = false;  // the page has been asked for once: start() waits no more
  std::string stage_;     // what the window waits for while it starts

  // The web view.
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> web_view_;
  ComPtr<ICoreWebView2_21> web_view_21_;  // null on runtimes without ExecuteScriptWithResult
  std::vector<std::function<void()>> unsubscribe_;  // one per event handler added
  bool minimized_ = false;  // the view is hidden while the window is minimised
  SIZE fitted_{0, 0};       // a work area smaller than the minimum size, which the window fills
  std::string page_url_;

  // Navigations, tied together by their ids: NavigationStarting, then
  // ContentLoading and NavigationCompleted of the same navigation.
  std::uint64_t navigation_started_ = 0;    // the latest that was let go on
  std::uint64_t navigation_committed_ = 0;  // the one whose document came last
  bool note_navigation_ = false;            // the next NavigationStarting is our note's
  std::uint64_t note_started_ = 0;          // the latest navigation of our note
  std::uint64_t refused_started_ = 0;       // the latest navigation the rules refused
  std::string key_script_;  // hands the current document its channel key; empty: none
  // Evaluations wait here until a document of the page has been committed:
  // before the first, scripts would run in the view's initial about:blank
  // and be lost with it; after the web process died, there is none.
  bool page_committed_ = false;
  std::vector<Early> early_;

  // The web process died: the page is due to be loaded again (after a wait
  // with the note on show, when it keeps dying).
  std::uint64_t deaths_ = 0;  // names each death, so a late timer finds it overtaken
  bool reload_due_ = false;
  // When the runtime last said the page's renderer does not respond, with no
  // sign of life from it since; none: it answers.
  std::optional<std::chrono::steady_clock::time_point> unresponsive_since_;

  WindowCore core_;
};

}  // namespace paneshell::toolkit::webview2
