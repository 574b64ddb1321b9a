#include "toolkit/webview2_window.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>

#include "platform/win32_wide_text.hpp"
#include "toolkit/color.hpp"
#include "toolkit/hresult_text.hpp"
#include "toolkit/uri_text.hpp"

namespace paneshell::toolkit::webview2 {
namespace fs = std::filesystem;
using platform::win32::narrow;
using platform::win32::widen;

namespace {

// Without ExecuteScriptWithResult a throwing script completes as if it had
// run; the script therefore runs inside a try statement whose completion value
// says how it went: true, or [false, message]. The statement stays at the top
// level, so var and function declarations still land on the page's global
// object.
std::wstring self_reporting(const std::string& script) {
  return widen(
      "try {\n" + script +
      "\n;true} catch (e) { [false, String(e && e.message !== undefined ? e.message : e)] }");
}

HRESULT unused_result(HRESULT, LPCWSTR) { return S_OK; }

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
  if (!web_view_) {
    // The window is there but its web view is still being made.
    early_.push_back(Early{id, text, document});
    return;
  }
  // A script for a document that is gone is not run at all.
  // TODO(webview2): a scoped script that completes with CallChannel::GONE did
  // not run either; read the completion value and settle_gone.
  std::optional<std::string> scoped =
      channel_ ? channel_->scoped_script(document, text) : std::optional<std::string>(text);
  if (!scoped) {
    core_.settle_gone(id);
    return;
  }
  const std::string& script = *scoped;
  HRESULT started;
  if (web_view_21_) {
    // The value of the script is not wanted: a large one would only be
    // serialised to be dropped.
    auto handler = make_handler<ICoreWebView2ExecuteScriptWithResultCompletedHandler>(
        [self = weak_from_this(), id](HRESULT result,
                                      ICoreWebView2ExecuteScriptResult* outcome) -> HRESULT {
          auto window = self.lock();
          if (!window) return S_OK;
          if (FAILED(result) || !outcome) {
            window->settle(id, window->is_open()
                                   ? std::make_exception_ptr(ScriptError(
                                         "the script could not run: " + hresult_text(result)))
                                   : WindowCore::closed_error());
            return S_OK;
          }
          BOOL succeeded = FALSE;
          outcome->get_Succeeded(&succeeded);
          if (succeeded) {
            window->settle(id, nullptr);
            return S_OK;
          }
          std::string message = "the script threw an exception";
          ComPtr<ICoreWebView2ScriptException> exception;
          if (SUCCEEDED(outcome->get_Exception(exception.put())) && exception) {
            LPWSTR text = nullptr;
            if (SUCCEEDED(exception->get_Message(&text)) && text) {
              std::string found = take_string(text);
              if (!found.empty()) message = std::move(found);
            }
          }
          window->settle(id, std::make_exception_ptr(ScriptError(message)));
          return S_OK;
        });
    started = web_view_21_->ExecuteScriptWithResult(widen(script + "\n;undefined").c_str(),
                                                    handler.get());
  } else {
    auto handler = make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(
        [self = weak_from_this(), id](HRESULT result, LPCWSTR json_result) -> HRESULT {
          auto window = self.lock();
          if (!window) return S_OK;
          if (FAILED(result)) {
            window->settle(id, window->is_open()
                                   ? std::make_exception_ptr(ScriptError(
                                         "the script could not run: " + hresult_text(result)))
                                   : WindowCore::closed_error());
            return S_OK;
          }
          const json outcome =
              json::parse(json_result ? narrow(json_result) : std::string(), nullptr, false);
          if (outcome.is_boolean() && outcome.get<bool>()) {
            window->settle(id, nullptr);
          } else if (outcome.is_array() && outcome.size() == 2 && outcome[0] == false &&
                     outcome[1].is_string()) {
            window->settle(id, std::make_exception_ptr(ScriptError(outcome[1].get<std::string>())));
          } else {
            window->settle(id, std::make_exception_ptr(
                                   ScriptError("the script did not run (a syntax error?)")));
          }
          return S_OK;
        });
    started = web_view_->ExecuteScript(self_reporting(script).c_str(), handler.get());
  }
  if (FAILED(started)) {
    settle(id, std::make_exception_ptr(
                   ScriptError("the script could not start: " + hresult_text(started))));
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

void WebView2Window::realize(ICoreWebView2Environment* environment, const StartOptions& options) {
  auto runtime = runtime_.lock();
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
                        nullptr});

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

  // The sizes asked for are those of the client area, where the page shows.
  RECT frame{0, 0, settings_.width, settings_.height};
  AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
  hwnd_ =
      CreateWindowExW(0, class_name_.c_str(), widen(settings_.title).c_str(), WS_OVERLAPPEDWINDOW,
                      CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left,
                      frame.bottom - frame.top, nullptr, nullptr, instance, this);
  if (!hwnd_)
    throw std::runtime_error("cannot create the window, error " + std::to_string(GetLastError()));
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  UpdateWindow(hwnd_);

  auto handler = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [self = weak_from_this(), options](HRESULT result,
                                         ICoreWebView2Controller* controller) -> HRESULT {
        if (auto window = self.lock()) window->on_controller(result, controller, options);
        return S_OK;
      });
  HRESULT started;
  ComPtr<ICoreWebView2Environment10> with_options;
  if (options.private_profile)
    with_options =
        ComPtr<ICoreWebView2Environment>::share(environment).as<ICoreWebView2Environment10>();
  ComPtr<ICoreWebView2ControllerOptions> controller_options;
  if (with_options &&
      SUCCEEDED(with_options->CreateCoreWebView2ControllerOptions(controller_options.put())) &&
      controller_options && SUCCEEDED(controller_options->put_IsInPrivateModeEnabled(TRUE))) {
    started = with_options->CreateCoreWebView2ControllerWithOptions(hwnd_, controller_options.get(),
                                                                    handler.get());
  } else {
    started = environment->CreateCoreWebView2Controller(hwnd_, handler.get());
  }
  if (FAILED(started)) {
    throw ToolkitUnavailable("WebView2 could not create a web view: " + hresult_text(started));
  }
}

void WebView2Window::on_controller(HRESULT result, ICoreWebView2Controller* controller,
                                   const StartOptions& options) {
  if (SUCCEEDED(result) && controller)
    controller_ = ComPtr<ICoreWebView2Controller>::share(controller);
  if (!is_open() || !hwnd_) {
    // The window went before its web view came.
    if (controller_) controller_->Close();
    controller_.reset();
    return;
  }
  try {
    if (!controller_) {
      throw ToolkitUnavailable("WebView2 could not create a web view: " + hresult_text(result));
    }
    set_up_web_view(options);
  } catch (...) {
    if (auto runtime = runtime_.lock()) runtime->fail(std::current_exception());
    if (hwnd_) DestroyWindow(hwnd_);
  }
}

void WebView2Window::set_up_web_view(const StartOptions& options) {
  auto check = [](HRESULT result, const char* what) {
    if (FAILED(result))
      throw ToolkitUnavailable(std::string("WebView2 failed to ") + what + ": " +
                               hresult_text(result));
  };
  // The colour shows until the page paints, so no white flash.
  if (auto with_color = controller_.as<ICoreWebView2Controller2>()) {
    check(with_color->put_DefaultBackgroundColor(color_), "set the background colour");
  }
  fit_web_view();
  check(controller_->put_IsVisible(TRUE), "show the web view");
  check(controller_->get_CoreWebView2(web_view_.put()), "reach the web view");
  if (!web_view_) throw ToolkitUnavailable("WebView2 gave no web view");

  ComPtr<ICoreWebView2Settings> web_settings;
  check(web_view_->get_Settings(web_settings.put()), "read the settings");
  if (web_settings) {
    check(web_settings->put_AreDevToolsEnabled(options.debug ? TRUE : FALSE),
          "set developer tools");
    check(web_settings->put_AreDefaultContextMenusEnabled(options.debug ? TRUE : FALSE),
          "set the context menu");
    check(web_settings->put_IsStatusBarEnabled(FALSE), "hide the status bar");
  }

  auto content = make_handler<ICoreWebView2ContentLoadingEventHandler>(
      [self = weak_from_this()](ICoreWebView2*,
                                ICoreWebView2ContentLoadingEventArgs* args) -> HRESULT {
        if (auto window = self.lock()) window->on_content_loading(args);
        return S_OK;
      });
  check(web_view_->add_ContentLoading(content.get(), &content_token_), "watch new documents");
  has_content_token_ = true;
  auto navigation = make_handler<ICoreWebView2NavigationCompletedEventHandler>(
      [self = weak_from_this()](ICoreWebView2*,
                                ICoreWebView2NavigationCompletedEventArgs* args) -> HRESULT {
        if (auto window = self.lock()) window->on_navigation_completed(args);
        return S_OK;
      });
  check(web_view_->add_NavigationCompleted(navigation.get(), &navigation_token_),
        "watch navigations");
  has_navigation_token_ = true;
  auto message = make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
      [self = weak_from_this()](ICoreWebView2*,
                                ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
        if (auto window = self.lock()) window->on_web_message(args);
        return S_OK;
      });
  check(web_view_->add_WebMessageReceived(message.get(), &message_token_), "receive page messages");
  has_message_token_ = true;

  auto serving = web_view_.as<ICoreWebView2_3>();
  if (!serving)
    throw ToolkitUnavailable("this WebView2 runtime is too old: it cannot serve a local folder");
  const fs::path page = fs::absolute(fs::path(widen(settings_.page)));
  check(serving->SetVirtualHostNameToFolderMapping(
            widen(HOST_NAME).c_str(), page.parent_path().c_str(),
            COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND_DENY_CORS),
        "serve the page's folder");
  page_url_ = std::string("https://") + HOST_NAME + "/" +
              uri_path_segment(narrow(page.filename().wstring()));
  web_view_21_ = web_view_.as<ICoreWebView2_21>();

  // The page may call the host from its first line, so the channel script is
  // in place before the first navigation starts.
  auto added = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      [self = weak_from_this()](HRESULT result, LPCWSTR) -> HRESULT {
        auto window = self.lock();
        if (!window || !window->web_view_ || !window->is_open()) return S_OK;
        HRESULT navigated =
            FAILED(result) ? result : window->web_view_->Navigate(widen(window->page_url_).c_str());
        if (FAILED(navigated)) {
          if (auto runtime = window->runtime_.lock()) {
            runtime->fail(std::make_exception_ptr(
                ToolkitUnavailable(std::string("WebView2 failed to ") +
                                   (FAILED(result) ? "add the channel script" : "open the page") +
                                   ": " + hresult_text(navigated))));
          }
          if (window->hwnd_) DestroyWindow(window->hwnd_);
        }
        return S_OK;
      });
  check(web_view_->AddScriptToExecuteOnDocumentCreated(
            widen(CallChannel::document_script("window.chrome.webview")).c_str(), added.get()),
        "add the channel script");
  for (auto& early : std::exchange(early_, {}))
    start_evaluation(early.id, early.script, early.document);
}

void WebView2Window::fit_web_view() {
  if (!controller_ || !hwnd_) return;
  RECT client{};
  GetClientRect(hwnd_, &client);
  controller_->put_Bounds(client);
}

// ---- Events and the channel ----

void WebView2Window::on_content_loading(ICoreWebView2ContentLoadingEventArgs* args) {
  if (!web_view_ || !channel_ || !is_open()) return;
  // A new top-level document: earlier keys stop working at once, before the
  // document can post anything, and only our own page gets a new one.
  BOOL error_page = FALSE;
  if (args) args->get_IsErrorPage(&error_page);
  LPWSTR source = nullptr;
  const bool own = SUCCEEDED(web_view_->get_Source(&source)) &&
                   from_served_page(take_string(source)) && !error_page;
  key_script_ = channel_->document_committed(own);
  if (!key_script_.empty()) run_script_unwatched(key_script_);
}

void WebView2Window::run_script_unwatched(const std::string& script) {
  if (!web_view_) return;
  auto handler = make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(&unused_result);
  web_view_->ExecuteScript(widen(script).c_str(), handler.get());
}

void WebView2Window::on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
  BOOL succeeded = FALSE;
  if (!args || FAILED(args->get_IsSuccess(&succeeded)) || !succeeded) return;
  // A script run as the document starts may come before the document's own
  // scripts on some runtimes; the same key once more, now that the channel
  // script surely runs there, lets calls that wait for it go.
  if (!key_script_.empty() && is_open()) run_script_unwatched(key_script_);
  const WindowCore::Handlers handlers = core_.loaded_handlers();
  auto runtime = runtime_.lock();
  if (!runtime) return;
  for (const auto& handler : handlers) runtime->events.post(handler);
}

bool WebView2Window::from_served_page(const std::string& uri) const {
  return core_.is_own_page(uri);
}

void WebView2Window::on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  if (!args || !web_view_ || !channel_ || !is_open()) return;
  // Only the page this window serves may call the host: the sender's document
  // and the document the view shows must both be under our origin.
  LPWSTR source = nullptr;
  if (FAILED(args->get_Source(&source)) || !from_served_page(take_string(source))) return;
  LPWSTR shown = nullptr;
  if (FAILED(web_view_->get_Source(&shown)) || !from_served_page(take_string(shown))) return;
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
      RECT frame{0, 0, settings_.min_size.first, settings_.min_size.second};
      AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      info->ptMinTrackSize.x = frame.right - frame.left;
      info->ptMinTrackSize.y = frame.bottom - frame.top;
      return 0;
    }
    case WM_SIZE:
      fit_web_view();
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
  if (web_view_) {
    if (has_content_token_) web_view_->remove_ContentLoading(content_token_);
    if (has_navigation_token_) web_view_->remove_NavigationCompleted(navigation_token_);
    if (has_message_token_) web_view_->remove_WebMessageReceived(message_token_);
  }
  has_content_token_ = has_navigation_token_ = has_message_token_ = false;
  if (controller_) controller_->Close();
  web_view_21_.reset();
  web_view_.reset();
  controller_.reset();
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

void WebView2Window::release_class() {
  if (!class_name_.empty()) UnregisterClassW(class_name_.c_str(), GetModuleHandleW(nullptr));
  class_name_.clear();
  if (brush_) DeleteObject(brush_);
  brush_ = nullptr;
}

}  // namespace paneshell::toolkit::webview2
