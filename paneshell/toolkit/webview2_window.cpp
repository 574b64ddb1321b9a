#include "toolkit/webview2_window.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>

#include "platform/win32_wide_text.hpp"
#include "toolkit/color.hpp"
#include "toolkit/crash_recovery.hpp"
#include "toolkit/hresult_text.hpp"
#include "toolkit/script_outcome.hpp"
#include "toolkit/uri_text.hpp"
#include "toolkit/webview2_place.hpp"

namespace paneshell::toolkit::webview2 {
namespace fs = std::filesystem;
using platform::win32::narrow;
using platform::win32::widen;

namespace {

HRESULT unused_result(HRESULT, LPCWSTR) { return S_OK; }

// A UINT64 or BOOL property of the runtime's event arguments; `fallback` when
// it cannot be read.
template <typename T, typename A, typename V>
V read(A* args, HRESULT (STDMETHODCALLTYPE T::*get)(V*), V fallback) {
  V value = fallback;
  if (!args || FAILED((args->*get)(&value))) return fallback;
  return value;
}

std::string read_uri(LPWSTR text, HRESULT got) { return SUCCEEDED(got) ? take_string(text) : ""; }

// The window's outer size for a client area of `width` x `height` pixels at
// 96 DPI, scaled to the DPI of the monitor the window is on (the program is
// per-monitor DPI aware, so the system scales nothing itself).
SIZE frame_size(HWND window, int width, int height) {
  const UINT dpi = GetDpiForWindow(window);
  RECT frame{0, 0, MulDiv(width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
             MulDiv(height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
  AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  return {frame.right - frame.left, frame.bottom - frame.top};
}

}  // namespace

// ---- WebView2Window ----

WebView2Window::WebView2Window(WindowSettings settings, std::weak_ptr<UiRuntime> runtime)
    : settings_(std::move(settings)), runtime_(std::move(runtime)), color_([](Rgba c) {
        return COREWEBVIEW2_COLOR{c.a, c.r, c.g, c.b};
      }(parse_color(settings_.background_color))) {}

WebView2Window::~WebView2Window() = default;

void WebView2Window::on_loaded(std::function<void()> handler) {
  core_.on_loaded(std::move(handler));
}

void WebView2Window::on_closed(std::function<void()> handler) {
  core_.on_closed(std::move(handler));
}

bool WebView2Window::on_ui_thread() const {
  auto runtime = runtime_.lock();
  return runtime && runtime->on_ui_thread();
}

void WebView2Window::wait(std::future<void> done) {
  if (on_ui_thread()) {
    // The UI thread cannot block on itself: it runs its loop until the answer
    // (or the window's end) has come. Never inside a runtime callback, where
    // the callers never wait (see evaluate_js).
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      MSG message;
      const BOOL got = GetMessageW(&message, nullptr, 0, 0);
      if (got == 0 || got == -1) {
        // The loop is ending: leave the quit for the outer loop.
        if (got == 0) PostQuitMessage(static_cast<int>(message.wParam));
        if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
          throw WindowClosed("the window is closed");
        }
        break;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  WindowCore::take_outcome(std::move(done));
}

bool WebView2Window::post_to_ui(std::function<void(WebView2Window&)> job) {
  auto runtime = runtime_.lock();
  if (!runtime) return false;
  return runtime->post([self = weak_from_this(), job = std::move(job)] {
    if (auto window = self.lock()) job(*window);
  });
}

void WebView2Window::evaluate_js(const std::string& script, DocumentId document) {
  auto [id, done] = core_.add_evaluation();
  if (on_ui_thread()) {
    start_evaluation(id, script, document);
    if (runtime_callback_depth > 0) {
      // Inside one of the runtime's callbacks no loop may run, so nothing can
      // be waited for: the script runs once the callback has returned and
      // its outcome is not reported.
      core_.forget(id);
      return;
    }
  } else if (!post_to_ui([id = id, script, document](WebView2Window& w) {
               w.start_evaluation(id, script, document);
             })) {
    settle(id, WindowCore::closed_error());
  }
  wait(std::move(done));
}

void WebView2Window::start_evaluation(std::uint64_t id, const std::string& text,
                                      DocumentId document) {
  if (!is_open()) {
    settle(id, WindowCore::closed_error());
    return;
  }
  // A script for a document that is gone is not run at all.
  std::optional<std::string> condition;
  if (document != ANY_DOCUMENT) {
    condition = channel_ ? channel_->document_condition(document) : std::nullopt;
    if (!condition) {
      core_.settle_gone(id);
      return;
    }
  }
  if (!web_view_ || !page_committed_) {
    // No document of the page yet (the view is being made, or shows its
    // initial about:blank, or its web process died): the script waits for
    // the next one.
    early_.push_back(Early{id, text, document});
    return;
  }
  HRESULT started;
  if (web_view_21_) {
    // The value of the script is not wanted (a large one would only be
    // serialised to be dropped), except to tell that a scoped script found
    // another document.
    const std::optional<std::string> script =
        condition ? channel_->scoped_script(document, text) : text + "\n;undefined";
    if (!script) {
      core_.settle_gone(id);
      return;
    }
    auto handler = make_handler<ICoreWebView2ExecuteScriptWithResultCompletedHandler>(
        [self = weak_from_this(), id, scoped = condition.has_value()](
            HRESULT result, ICoreWebView2ExecuteScriptResult* outcome) -> HRESULT {
          if (auto window = self.lock()) window->on_script_result(id, scoped, result, outcome);
          return S_OK;
        });
    started = web_view_21_->ExecuteScriptWithResult(widen(*script).c_str(), handler.get());
  } else {
    auto handler = make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(
        [self = weak_from_this(), id](HRESULT result, LPCWSTR value) -> HRESULT {
          if (auto window = self.lock()) window->on_self_reported(id, result, value);
          return S_OK;
        });
    started =
        web_view_->ExecuteScript(widen(self_reporting(text, condition)).c_str(), handler.get());
  }
  if (FAILED(started)) {
    settle(id, std::make_exception_ptr(
                   ScriptError("the script could not start: " + hresult_text(started))));
  }
}

// Only a scoped script's value is read: GONE says it found another document.
void WebView2Window::on_script_result(std::uint64_t id, bool scoped, HRESULT result,
                                      ICoreWebView2ExecuteScriptResult* outcome) {
  if (FAILED(result) || !outcome) {
    script_not_run(id, result);
    return;
  }
  BOOL succeeded = FALSE;
  outcome->get_Succeeded(&succeeded);
  std::optional<std::string> value;
  std::string message;
  if (succeeded) {
    LPWSTR json_text = nullptr;
    if (scoped && SUCCEEDED(outcome->get_ResultAsJson(&json_text))) value = take_string(json_text);
  } else {
    ComPtr<ICoreWebView2ScriptException> exception;
    if (SUCCEEDED(outcome->get_Exception(exception.put())) && exception) {
      LPWSTR found = nullptr;
      if (SUCCEEDED(exception->get_Message(&found)) && found) message = take_string(found);
    }
  }
  settle_script(id, reported_outcome(succeeded != FALSE, scoped, value, message));
}

// Without ExecuteScriptWithResult the script ran as self_reporting() wrapped
// it, and its completion value says how it went.
void WebView2Window::on_self_reported(std::uint64_t id, HRESULT result, LPCWSTR value) {
  if (FAILED(result)) {
    script_not_run(id, result);
    return;
  }
  settle_script(id, self_reported_outcome(value ? narrow(value) : std::string()));
}

void WebView2Window::script_not_run(std::uint64_t id, HRESULT result) {
  settle(id, is_open() ? std::make_exception_ptr(
                             ScriptError("the script could not run: " + hresult_text(result)))
                       : WindowCore::closed_error());
}

void WebView2Window::settle_script(std::uint64_t id, const ScriptOutcome& outcome) {
  switch (outcome.kind) {
    case ScriptOutcome::Kind::ran:
      settle(id, nullptr);
      break;
    case ScriptOutcome::Kind::gone:
      core_.settle_gone(id);
      break;
    case ScriptOutcome::Kind::threw:
      settle(id, std::make_exception_ptr(ScriptError(outcome.message)));
      break;
  }
}

void WebView2Window::run_on_ui_thread(const std::function<void()>& work) {
  if (on_ui_thread()) {
    core_.run_here(work);
    return;
  }
  auto [id, done] = core_.add_waiter();
  const bool posted = post_to_ui([id = id, work](WebView2Window& w) { w.core_.run_for(id, work); });
  if (!posted) settle(id, WindowCore::closed_error());
  wait(std::move(done));
}

void* WebView2Window::native_handle() { return hwnd_; }

// ---- Creation ----

void WebView2Window::open(const StartOptions& options) {
  options_ = options;
  // The runtime refuses a mapped folder longer than MAX_PATH, which an
  // install folder deep in a profile can reach; say so before anything shows.
  const fs::path page = fs::absolute(fs::path(widen(settings_.page)));
  const fs::path folder = page.parent_path();
  if (folder.native().size() >= MAX_PATH) {
    throw ToolkitUnavailable("the page's folder " + narrow(folder.wstring()) + " is " +
                             std::to_string(folder.native().size()) +
                             " characters long, and WebView2 serves a folder of at most " +
                             std::to_string(MAX_PATH - 1) +
                             " characters: move the program to a folder with a shorter path");
  }
  page_url_ = std::string("https://") + HOST_NAME + "/" +
              uri_path_segment(narrow(page.filename().wstring()));
  core_.set_own_page(OwnPage::served(std::string("https://") + HOST_NAME + "/"),
                     settings_.open_external);
  channel_ = CallChannel::create(
      settings_.js_api,
      CallChannel::Host{[weak = runtime_](std::function<void()> task) {
                          if (auto rt = weak.lock()) rt->calls.post(std::move(task));
                        },
                        [self = weak_from_this()] {
                          if (auto window = self.lock()) {
                            window->post_to_ui([](WebView2Window& w) { w.flush_settlements(); });
                          }
                        },
                        [self = weak_from_this()](DocumentId document) {
                          auto window = self.lock();
                          if (!window) return;
                          auto runtime = window->runtime_.lock();
                          if (!runtime) return;
                          for (const auto& handler : window->core_.document_ready(document))
                            runtime->events.post(handler);
                        }});

  HINSTANCE instance = GetModuleHandleW(nullptr);
  static std::atomic<unsigned> serial{0};
  class_name_ = L"paneshell.webview2." + std::to_wstring(GetCurrentProcessId()) + L"." +
                std::to_wstring(++serial);
  brush_ = CreateSolidBrush(RGB(color_.R, color_.G, color_.B));
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = &WebView2Window::window_proc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  window_class.hbrBackground = brush_;
  window_class.lpszClassName = class_name_.c_str();
  if (!RegisterClassExW(&window_class)) {
    throw std::runtime_error("cannot register the window class, error " +
                             std::to_string(GetLastError()));
  }

  // The sizes asked for are those of the client area, where the page shows, at
  // 96 DPI, and the place kept from the last run comes first. The hidden
  // window is made where it opens, at that monitor's DPI, and shows there
  // once placed: it never flashes elsewhere first.
  const Placement placement = opening_placement(settings_);
  const Rect& rect = placement.rect;
  const Size least =
      window_size({settings_.min_size.first, settings_.min_size.second}, placement.scale);
  if (rect.width < least.width || rect.height < least.height) fitted_ = {rect.width, rect.height};
  hwnd_ =
      CreateWindowExW(0, class_name_.c_str(), widen(settings_.title).c_str(), WS_OVERLAPPEDWINDOW,
                      rect.x, rect.y, rect.width, rect.height, nullptr, nullptr, instance, this);
  if (!hwnd_)
    throw std::runtime_error("cannot create the window, error " + std::to_string(GetLastError()));
  show_placed(hwnd_, placement);
  UpdateWindow(hwnd_);
  stage_ = "its web view";
}

void WebView2Window::attach(ICoreWebView2Environment* environment, std::uint64_t generation) {
  request_.ask(environment, generation);
}

std::string WebView2Window::waiting_for() const {
  if (!is_open() || !hwnd_ || started_) return {};
  return stage_;
}

void WebView2Window::fail(std::exception_ptr failure) {
  if (auto runtime = runtime_.lock()) runtime->fail(std::move(failure));
  if (hwnd_ && !destroying_) DestroyWindow(hwnd_);
}

template <typename I, typename H, typename F>
void WebView2Window::subscribe(const ComPtr<I>& source,
                               HRESULT (STDMETHODCALLTYPE I::*add)(H*, EventRegistrationToken*),
                               HRESULT (STDMETHODCALLTYPE I::*remove)(EventRegistrationToken),
                               F on_event, const char* what) {
  auto handler = make_handler<H>(std::move(on_event));
  EventRegistrationToken token{};
  const HRESULT added = (source.get()->*add)(handler.get(), &token);
  if (FAILED(added)) {
    throw ToolkitUnavailable(std::string("WebView2 failed to ") + what + ": " +
                             hresult_text(added));
  }
  unsubscribe_.push_back([source, remove, token] { (source.get()->*remove)(token); });
}

void WebView2Window::set_up_web_view() {
  auto check = [](HRESULT result, const char* what) {
    if (FAILED(result))
      throw ToolkitUnavailable(std::string("WebView2 failed to ") + what + ": " +
                               hresult_text(result));
  };
  stage_ = "the set-up of its web view";
  // The colour shows until the page paints, so no white flash.
  if (auto with_color = controller_.as<ICoreWebView2Controller2>()) {
    check(with_color->put_DefaultBackgroundColor(color_), "set the background colour");
  }
  // A file dropped on the view would navigate it (or open a runtime window).
  if (auto with_drop = controller_.as<ICoreWebView2Controller4>()) {
    check(with_drop->put_AllowExternalDrop(FALSE), "refuse dropped files");
  }
  fit_web_view();
  // A window minimised meanwhile shows its view when it is restored.
  minimized_ = IsIconic(hwnd_) != FALSE;
  check(controller_->put_IsVisible(minimized_ ? FALSE : TRUE), "show the web view");
  // The window was activated before its view existed: the focus goes on to
  // the view now, so that keys typed at once reach the page.
  if (!minimized_ && GetActiveWindow() == hwnd_)
    controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  check(controller_->get_CoreWebView2(web_view_.put()), "reach the web view");
  if (!web_view_) throw ToolkitUnavailable("WebView2 gave no web view");

  ComPtr<ICoreWebView2Settings> web_settings;
  check(web_view_->get_Settings(web_settings.put()), "read the settings");
  if (web_settings) {
    check(web_settings->put_AreDevToolsEnabled(options_.debug ? TRUE : FALSE),
          "set developer tools");
    check(web_settings->put_AreDefaultContextMenusEnabled(options_.debug ? TRUE : FALSE),
          "set the context menu");
    check(web_settings->put_IsStatusBarEnabled(FALSE), "hide the status bar");
    // Ctrl with the mouse wheel, and pinching, zoom the page only while
    // debugging; the keys that zoom are the browser's keys below.
    check(web_settings->put_IsZoomControlEnabled(options_.debug ? TRUE : FALSE), "set zooming");
    // The browser's own keys (F5 reloads and loses the page's state; print,
    // find, zoom and back act on the page) only while debugging.
    if (auto keys = web_settings.as<ICoreWebView2Settings3>()) {
      check(keys->put_AreBrowserAcceleratorKeysEnabled(options_.debug ? TRUE : FALSE),
            "set the browser's keys");
    }
  }

  // Every event handler holds the window weakly and passes its arguments on.
  auto forward = [self = weak_from_this()](auto member) {
    return [self, member](ICoreWebView2*, auto* args) -> HRESULT {
      if (auto window = self.lock()) ((*window).*member)(args);
      return S_OK;
    };
  };
  subscribe(web_view_, &ICoreWebView2::add_NavigationStarting,
            &ICoreWebView2::remove_NavigationStarting,
            forward(&WebView2Window::on_navigation_starting), "watch navigations");
  subscribe(web_view_, &ICoreWebView2::add_ContentLoading, &ICoreWebView2::remove_ContentLoading,
            forward(&WebView2Window::on_content_loading), "watch new documents");
  subscribe(web_view_, &ICoreWebView2::add_NavigationCompleted,
            &ICoreWebView2::remove_NavigationCompleted,
            forward(&WebView2Window::on_navigation_completed), "watch navigations");
  subscribe(web_view_, &ICoreWebView2::add_WebMessageReceived,
            &ICoreWebView2::remove_WebMessageReceived, forward(&WebView2Window::on_web_message),
            "receive page messages");
  subscribe(web_view_, &ICoreWebView2::add_NewWindowRequested,
            &ICoreWebView2::remove_NewWindowRequested, forward(&WebView2Window::on_new_window),
            "watch new windows");
  subscribe(web_view_, &ICoreWebView2::add_ProcessFailed, &ICoreWebView2::remove_ProcessFailed,
            forward(&WebView2Window::on_process_failed), "watch its processes");
  if (auto with_downloads = web_view_.as<ICoreWebView2_4>()) {
    subscribe(with_downloads, &ICoreWebView2_4::add_DownloadStarting,
              &ICoreWebView2_4::remove_DownloadStarting, forward(&WebView2Window::on_download),
              "watch downloads");
  }

  auto serving = web_view_.as<ICoreWebView2_3>();
  if (!serving)
    throw ToolkitUnavailable("this WebView2 runtime is too old: it cannot serve a local folder");
  const fs::path page = fs::absolute(fs::path(widen(settings_.page)));
  // No other origin needs the page's files: DENY rather than DENY_CORS, which
  // would still let any site load them as scripts or images.
  check(serving->SetVirtualHostNameToFolderMapping(widen(HOST_NAME).c_str(),
                                                   page.parent_path().c_str(),
                                                   COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND_DENY),
        "serve the page's folder");
  web_view_21_ = web_view_.as<ICoreWebView2_21>();

  // The page may call the host from its first line, so the channel script is
  // in place before the first navigation starts.
  stage_ = "an answer to adding the channel script (AddScriptToExecuteOnDocumentCreated)";
  auto added = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      [self = weak_from_this(), view = web_view_](HRESULT result, LPCWSTR) -> HRESULT {
        auto window = self.lock();
        if (!window || window->web_view_.get() != view.get() || !window->is_open()) return S_OK;
        if (FAILED(result)) {
          window->fail(std::make_exception_ptr(ToolkitUnavailable(
              "WebView2 failed to add the channel script: " + hresult_text(result))));
          return S_OK;
        }
        // After a crash with a reload still to wait for, the note shows first.
        window->load(window->reload_due_ ? Load::note : Load::page);
        return S_OK;
      });
  check(web_view_->AddScriptToExecuteOnDocumentCreated(
            widen(CallChannel::document_script("window.chrome.webview")).c_str(), added.get()),
        "add the channel script");
}

// Asks the web view for the page, for the page again (after its web process
// died), or for the note shown while a reload waits.
void WebView2Window::load(Load what) {
  if (!web_view_ || !is_open()) return;
  HRESULT navigated;
  switch (what) {
    case Load::note:
      note_navigation_ = true;
      navigated = web_view_->NavigateToString(
          widen(note_page_html(parse_color(settings_.background_color))).c_str());
      if (SUCCEEDED(navigated)) {
        core_.note_shown();
      } else {
        // No note navigation will start: the next one, whatever it is, goes
        // to the rules.
        note_navigation_ = false;
      }
      break;
    case Load::again:
      // By its address, not Reload: that reloads the current top document,
      // which may be the note, or the view's initial about:blank when the
      // renderer died before the page's first commit.
    case Load::page:
    default:
      navigated = web_view_->Navigate(widen(page_url_).c_str());
      break;
  }
  if (FAILED(navigated) && !started_) {
    fail(std::make_exception_ptr(
        ToolkitUnavailable("WebView2 failed to open the page: " + hresult_text(navigated))));
    return;
  }
  started_ = true;
  stage_.clear();
}

void WebView2Window::show_web_view(bool shown) {
  if (controller_) controller_->put_IsVisible(shown ? TRUE : FALSE);
}

// The web view's handlers go and the view with them; a new one may follow.
void WebView2Window::drop_web_view() {
  for (const auto& remove : std::exchange(unsubscribe_, {})) remove();
  if (controller_) controller_->Close();
  web_view_21_.reset();
  web_view_.reset();
  controller_.reset();
}

void WebView2Window::fit_web_view() {
  if (!controller_ || !hwnd_) return;
  RECT client{};
  GetClientRect(hwnd_, &client);
  controller_->put_Bounds(client);
}

// ---- Navigations and documents ----

void WebView2Window::on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
  if (!args || !web_view_ || !is_open()) return;
  const std::uint64_t id =
      read(args, &ICoreWebView2NavigationStartingEventArgs::get_NavigationId, UINT64{0});
  if (std::exchange(note_navigation_, false)) {
    // The note we asked for ourselves.
    navigation_started_ = id;
    note_started_ = id;
    return;
  }
  LPWSTR text = nullptr;
  const std::string uri = read_uri(text, args->get_Uri(&text));
  // A followed link is what a user clicked; WebView2 says no more than that
  // the navigation was user-initiated and not a redirect. A script's click
  // on a link is not user-initiated.
  const bool user = read(args, &ICoreWebView2NavigationStartingEventArgs::get_IsUserInitiated,
                         BOOL{FALSE}) != FALSE;
  const bool redirected =
      read(args, &ICoreWebView2NavigationStartingEventArgs::get_IsRedirected, BOOL{FALSE}) != FALSE;
  NavigationRequest request;
  request.kind = NavigationRequest::Kind::navigation;
  request.target = NavigationRequest::Target::top;
  request.link = user && !redirected;
  request.uri = uri;
  request.user_gesture = user;
  if (!core_.permits(request)) {
    refused_started_ = id;
    args->put_Cancel(TRUE);
    return;
  }
  navigation_started_ = id;
}

void WebView2Window::on_content_loading(ICoreWebView2ContentLoadingEventArgs* args) {
  if (!web_view_ || !channel_ || !is_open()) return;
  // A new top-level document: earlier keys stop working at once, before the
  // document can post anything, and only our own page gets a new one.
  navigation_committed_ =
      read(args, &ICoreWebView2ContentLoadingEventArgs::get_NavigationId, UINT64{0});
  const bool error_page =
      read(args, &ICoreWebView2ContentLoadingEventArgs::get_IsErrorPage, BOOL{FALSE}) != FALSE;
  LPWSTR source = nullptr;
  const std::string shown = read_uri(source, web_view_->get_Source(&source));
  const bool own = !error_page && core_.is_own_page(shown);
  unresponsive_since_.reset();  // a renderer that commits a document answers
  key_script_ = channel_->document_committed(own);
  if (!own && !error_page && navigation_committed_ != note_started_) {
    // A document that is not our page committed anyway: the runtime ignores
    // a cancel of about:blank, and the mouse's back button can return to the
    // note of an earlier recovery. It counts as refused (once: a navigation
    // cancelled at its start was counted then), and the window goes back to
    // its page; the stray document has no key meanwhile.
    if (navigation_committed_ != refused_started_) {
      NavigationRequest request;
      request.uri = shown;
      core_.permits(request);
    }
    // Not inside the runtime's event.
    post_to_ui([navigation = navigation_committed_](WebView2Window& w) {
      w.leave_stray_document(navigation);
    });
    return;
  }
  if (key_script_.empty()) return;
  run_script_unwatched(key_script_);
  if (!page_committed_) {
    // Evaluations that waited for a document of the page run there now, after its key.
    page_committed_ = true;
    for (auto& early : std::exchange(early_, {}))
      start_evaluation(early.id, early.script, early.document);
  }
}

void WebView2Window::on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
  if (!channel_ || !is_open()) return;
  const BOOL succeeded =
      read(args, &ICoreWebView2NavigationCompletedEventArgs::get_IsSuccess, BOOL{FALSE});
  const std::uint64_t id =
      read(args, &ICoreWebView2NavigationCompletedEventArgs::get_NavigationId, UINT64{0});
  // Only the navigation whose document came last has loaded what is shown.
  if (!succeeded || id != navigation_committed_) return;
  // A script run as the document starts may come before the document's own
  // scripts on some runtimes; the same key once more, now that the channel
  // script surely runs there, lets calls that wait for it go. Not once a
  // later navigation has started: a script now would run in its document.
  if (!key_script_.empty() && id == navigation_started_) run_script_unwatched(key_script_);
  channel_->document_finished();
}

// The page again after the stray document of `navigation`, unless another
// document has come meanwhile. While a reload waits after a crash, the note's
// wait is kept: the reload brings the page back.
void WebView2Window::leave_stray_document(std::uint64_t navigation) {
  if (!web_view_ || !is_open() || navigation != navigation_committed_ || reload_due_) return;
  load(Load::page);
}

void WebView2Window::on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args) {
  if (!args) return;
  LPWSTR text = nullptr;
  NavigationRequest request;
  request.kind = NavigationRequest::Kind::new_window;
  request.target = NavigationRequest::Target::top;
  request.uri = read_uri(text, args->get_Uri(&text));
  // The runtime's popup blocker is off in a web view: a window.open from a
  // timer, or a script's click on a target=_blank link, arrives here too,
  // and only what the user started may reach the browser.
  request.user_gesture = read(args, &ICoreWebView2NewWindowRequestedEventArgs::get_IsUserInitiated,
                              BOOL{FALSE}) != FALSE;
  // No window of ours opens: an address elsewhere has gone to the browser.
  core_.permits(request);
  args->put_Handled(TRUE);
}

void WebView2Window::on_download(ICoreWebView2DownloadStartingEventArgs* args) {
  if (!args) return;
  NavigationRequest request;
  request.kind = NavigationRequest::Kind::download;
  request.target = NavigationRequest::Target::top;
  if (!core_.permits(request)) {
    args->put_Cancel(TRUE);
    args->put_Handled(TRUE);  // and no download window either
  }
}

// ---- When a web process dies ----

void WebView2Window::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
  if (!args || !is_open()) return;
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
  if (FAILED(args->get_ProcessFailedKind(&kind))) return;
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      // The page's renderer: an error page shows until the page is loaded again.
      unresponsive_since_.reset();
      page_died(false);
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      // The browser: the web view is closed with it; a new environment and
      // controller, in this same window.
      unresponsive_since_.reset();
      page_died(true);
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE: {
      // The page's renderer has stopped answering (a script in an endless
      // loop). The runtime says so again and again, about every 15 s, for as
      // long as it lasts: a second report in a row, with no sign of life from
      // the page between them, means it has not answered for about
      // UNRESPONSIVE_LIMIT, and it is treated as dead. A report long after
      // the one before starts a new count.
      const auto now = std::chrono::steady_clock::now();
      if (unresponsive_since_ && now - *unresponsive_since_ <= CrashRecovery::UNRESPONSIVE_LIMIT) {
        unresponsive_since_.reset();
        page_died(false);
      } else {
        unresponsive_since_ = now;
      }
      break;
    }
    default:
      // A frame's renderer takes only frames, which show their own error
      // page; the utility, sandbox helper, GPU and plug-in processes are made
      // again by the runtime. The page stays.
      break;
  }
}

void WebView2Window::page_died(bool browser_gone) {
  channel_->document_lost();
  key_script_.clear();
  page_committed_ = false;
  // Every caller waiting in evaluate_js is released now: its script died
  // with the process. Those still waiting for a document go with them.
  const WindowCore::Recovery step = core_.web_process_died();
  early_.clear();
  const std::uint64_t death = ++deaths_;
  auto recover = [step, death](WebView2Window& w) {
    switch (step.action) {
      case WindowCore::Recovery::Action::reload:
        w.load_again(death);
        break;
      case WindowCore::Recovery::Action::show_note:
        w.reload_due_ = true;
        // With the browser gone the note shows once its new web view is there.
        if (w.web_view_) w.load(Load::note);
        if (auto runtime = w.runtime_.lock()) {
          runtime->post_after(step.wait, [self = w.weak_from_this(), death] {
            if (auto window = self.lock()) window->load_again(death);
          });
        }
        break;
      case WindowCore::Recovery::Action::none:
        break;
    }
  };
  if (!browser_gone) {
    recover(*this);
    return;
  }
  // The web view is closed, and a new environment's asked for, once the
  // runtime's handler has returned, as its documentation does it: the handler
  // still runs in the web view being closed. Meanwhile no script goes to it
  // (there is no document of the page).
  post_to_ui([recover](WebView2Window& w) {
    if (!w.is_open()) return;
    w.drop_web_view();
    w.request_.drop();
    if (auto runtime = w.runtime_.lock(); runtime && runtime->browser_lost)
      runtime->browser_lost(w.request_.generation(), std::chrono::milliseconds(0));
    recover(w);
  });
}

// The page again, after the death `death`, unless another one has overtaken it.
void WebView2Window::load_again(std::uint64_t death) {
  if (!is_open() || death != deaths_) return;
  reload_due_ = false;
  core_.reloading();
  // Without a web view (the browser is being made again) the page loads as
  // soon as the new one is set up.
  if (!web_view_) return;
  load(Load::again);
}

// ---- The channel ----

void WebView2Window::run_script_unwatched(const std::string& script) {
  if (!web_view_) return;
  auto handler = make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(&unused_result);
  web_view_->ExecuteScript(widen(script).c_str(), handler.get());
}

void WebView2Window::on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  if (!args || !web_view_ || !channel_ || !is_open()) return;
  // Only the page this window serves may call the host: the sender's document
  // and the document the view shows must both be under our origin.
  LPWSTR source = nullptr;
  if (!core_.is_own_page(read_uri(source, args->get_Source(&source)))) return;
  unresponsive_since_.reset();  // the page's renderer answers
  LPWSTR shown = nullptr;
  if (!core_.is_own_page(read_uri(shown, web_view_->get_Source(&shown)))) return;
  LPWSTR text = nullptr;
  if (FAILED(args->TryGetWebMessageAsString(&text)) || !text)
    return;  // the channel posts only strings
  channel_->receive(take_string(text));
}

void WebView2Window::flush_settlements() {
  if (!channel_) return;
  CallChannel::Batch batch = channel_->take_settlements();
  if (batch.more) post_to_ui([](WebView2Window& w) { w.flush_settlements(); });
  if (batch.script.empty() || !web_view_ || !is_open()) return;
  run_script_unwatched(batch.script);
}

// ---- The native window ----

LRESULT CALLBACK WebView2Window::window_proc(HWND hwnd, UINT message, WPARAM wparam,
                                             LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* created = static_cast<WebView2Window*>(create->lpCreateParams);
    created->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created));
  }
  auto* window = reinterpret_cast<WebView2Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (message == WM_NCDESTROY) SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
  if (!window) return DefWindowProcW(hwnd, message, wparam, lparam);
  return window->handle(hwnd, message, wparam, lparam);
}

LRESULT WebView2Window::handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_GETMINMAXINFO: {
      const SIZE least = frame_size(hwnd, settings_.min_size.first, settings_.min_size.second);
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      info->ptMinTrackSize.x = least.cx;
      info->ptMinTrackSize.y = least.cy;
      if (fitted_.cx > 0) {
        info->ptMinTrackSize.x = std::min(least.cx, fitted_.cx);
        info->ptMinTrackSize.y = std::min(least.cy, fitted_.cy);
      }
      return 0;
    }
    case WM_QUERYENDSESSION:
      // The session may end without another word: the place is kept now.
      keep_place();
      return TRUE;
    case WM_ENDSESSION:
      // The log-off or shutdown goes ahead: the window closes as the user
      // would close it, and its closed handlers have run before the system
      // may end the process.
      if (wparam) {
        DestroyWindow(hwnd);
        if (auto runtime = runtime_.lock()) runtime->events.drain();
      }
      return 0;
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale (or the scale changed): Windows
      // suggests the rectangle at the new DPI, and the view fills it again.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      fit_web_view();
      return 0;
    }
    case WM_SIZE:
      // A minimised window hides its view, which then stops rendering.
      if (wparam == SIZE_MINIMIZED) {
        if (!minimized_) show_web_view(false);
        minimized_ = true;
        return 0;
      }
      fit_web_view();
      if (minimized_) show_web_view(true);
      minimized_ = false;
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      break;
    case WM_SETFOCUS:
      if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      break;
    case WM_DESTROY:
      destroying_ = true;
      keep_place();
      shut();
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

void WebView2Window::shut() {
  const std::optional<WindowCore::Handlers> handlers = core_.shut();
  if (!handlers) return;
  early_.clear();
  if (channel_) channel_->close();
  drop_web_view();
  request_.release();
  HWND hwnd = hwnd_;
  if (hwnd && !destroying_) {
    destroying_ = true;
    DestroyWindow(hwnd);  // its WM_DESTROY finds the window shut
  }
  hwnd_ = nullptr;
  auto runtime = runtime_.lock();
  if (!runtime) return;
  for (const auto& handler : *handlers) runtime->events.post(handler);
  if (hwnd && runtime->window_gone) runtime->window_gone();
}

void WebView2Window::keep_place() {
  if (settings_.place_file.empty() || !hwnd_ || !is_open()) return;
  // A folder that cannot be written keeps nothing; the window closes all the same.
  if (const std::optional<WindowPlace> place = current_place(hwnd_))
    save_place(settings_.place_file, *place);
}

void WebView2Window::release_class() {
  if (!class_name_.empty()) UnregisterClassW(class_name_.c_str(), GetModuleHandleW(nullptr));
  class_name_.clear();
  if (brush_) DeleteObject(brush_);
  brush_ = nullptr;
}

}  // namespace paneshell::toolkit::webview2
