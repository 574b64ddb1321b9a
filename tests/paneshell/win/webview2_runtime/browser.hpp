// The test runtime's browser process, controller and environment, the
// objects the web view lives in. Part of the runtime's one translation unit
// (exports.cpp).
#pragma once

#include "web_view.hpp"

namespace {

// ---- The browser process ----

// BrowserProcessExited's arguments, as the runtime hands them out.
struct BrowserProcessExitedArgs : IUnknown {
  // The arguments reach the handler through a reinterpret_cast in BrowserProcess::raise, so the
  // compiler does not check this declaration against the type the handler expects. The IID and the
  // order of the methods have to be kept right by hand.
  static constexpr GUID iid{
      0x1f00663f, 0xaf8c, 0x4782, {0x9c, 0xdd, 0xdd, 0x01, 0xc5, 0x2e, 0x34, 0xcb}};
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessExitKind(int* kind) = 0;  // 3
};

// Made by BrowserProcess::raise, which passes 1 for a process that crashed and 0 otherwise. One
// object is shared by the handlers of that event, and its kind does not change.
class ExitArgs final : public Object<ExitArgs, BrowserProcessExitedArgs> {
 public:
  bool answers(const IID& id) const { return same(id, iid); }
  explicit ExitArgs(int kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_BrowserProcessExitKind(int* kind) override {
    if (!kind) return E_POINTER;
    *kind = kind_;  // 0 normal, 1 failed
    return S_OK;
  }

 private:
  int kind_;
};

// The browser process of one environment, as far as a backend can tell: it
// holds a file of the user data folder open while it runs; once its last web
// view has closed (or its environment went without one) and browser_exit_ms
// has passed, it lets the file go and raises BrowserProcessExited.
struct BrowserProcess : std::enable_shared_from_this<BrowserProcess> {
  // Weak, so that a process waiting out its exit delay does not keep the session alive. If the
  // session is gone by then, the file is still released but no event is posted.
  std::weak_ptr<Session> session;
  // Plain pointers that own nothing: a controller enters itself in its constructor and takes
  // itself out in its destructor. A closed controller stays listed until it is destroyed.
  std::vector<Controller*> controllers;  // alive, on the runtime's thread
  bool crashed = false;                  // exited on its own: its environment is dead
  // Counts the web views still open. A controller adds one when it is made and takes it off once,
  // by Close, by crash or, if neither ran, by its destructor.
  int web_views = 0;
  // `exiting` is set as soon as the exit begins, `exited` when the event is raised. With a delay
  // of 500 ms the process is exiting but not yet exited for that time.
  bool exiting = false;
  bool exited = false;
  wv::ICoreWebView2Environment* environment = nullptr;  // while it lives; the runtime's thread
  // Keyed by token. Tokens rise and a map is walked in key order, so handlers are called in the
  // order they were added.
  std::map<std::int64_t, Ref<wv::ICoreWebView2BrowserProcessExitedEventHandler>> handlers;

  // Share mode 0 keeps others from opening or deleting the file while the handle is open, which is
  // how a backend notices that the folder is still in use. CreateFileW makes no directories, so
  // EBWebView must already exist. The mutex is needed because let_go may run on another thread.
  void hold(const std::filesystem::path& folder) {
    std::lock_guard guard(lock_mutex_);
    lock_ = CreateFileW((folder / L"EBWebView" / L"lockfile").c_str(), GENERIC_READ | GENERIC_WRITE,
                        0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  // May be called when nothing is held: the handle is reset to INVALID_HANDLE_VALUE, the same
  // value a failed CreateFileW leaves behind.
  void let_go() {
    std::lock_guard guard(lock_mutex_);
    if (lock_ != INVALID_HANDLE_VALUE) CloseHandle(lock_);
    lock_ = INVALID_HANDLE_VALUE;
  }
  // With two views open the first close brings the count to 1 and nothing happens; the second
  // brings it to 0 and starts the exit.
  void web_view_closed() {
    if (--web_views == 0) exit();
  }
  void exit();
  void raise();
  // The browser process dies: every web view of it gets ProcessFailed (0) and
  // is closed; the process has exited (failed).
  void crash();

 private:
  std::mutex lock_mutex_;
  HANDLE lock_ = INVALID_HANDLE_VALUE;
};

void BrowserProcess::exit() {
  // The last view's closing, a crash and the environment's destructor can each ask for the exit.
  // The first one wins, so the delay runs once and the folder is released once.
  if (exiting) return;
  exiting = true;
  note({{"kind", "browser_exiting"}});
  int delay = 0;
  {
    Runtime& r = runtime();
    std::lock_guard lock(r.mutex);
    delay = r.browser_exit_ms;
    // A negative delay stands for a process that does not go away: the list keeps this object, and
    // with it the open file, and no exit is raised.
    if (delay < 0) r.running.push_back(shared_from_this());
  }
  if (delay < 0) return;
  // The lambda owns a reference, so the process survives the delay even when its controllers and
  // its environment are gone. The file is let go before the event is posted, so a handler that
  // reacts by deleting the folder finds it free. raise is posted because the handlers and the
  // environment belong to the runtime's thread.
  auto finish = [self = shared_from_this()] {
    self->let_go();
    note({{"kind", "folder_released"}});
    if (auto s = self->session.lock()) s->post([self] { self->raise(); });
  };
  // Without a delay the folder is released before exit returns, yet the event still comes later
  // through the session's queue and not inside the caller's Close.
  if (delay == 0) {
    finish();
  } else {
    // The wait must not block the runtime's thread. Apart from sleeping, this thread only runs
    // `finish`.
    std::thread([finish, delay] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      finish();
    }).detach();
  }
}

void BrowserProcess::raise() {
  if (exited) return;
  exited = true;
  // Noted before the environment is checked, so the record shows the exit even if nobody can be
  // told. The handler count is then 0, because the environment's destructor has cleared the map.
  note({{"kind", "browser_process_exited"},
        {"handlers", handlers.size()},
        {"exit_kind", crashed ? 1 : 0}});
  if (!environment) return;
  Ref<wv::ICoreWebView2Environment> sender(environment);
  auto args = make<ExitArgs>(crashed ? 1 : 0);
  // Handlers run from a copy, because one of them may add or remove a handler, or let go of the
  // environment, and so change the map in mid-loop. A handler removed by an earlier one is still
  // called this time.
  std::vector<Ref<wv::ICoreWebView2BrowserProcessExitedEventHandler>> copy;
  for (const auto& [token, handler] : handlers) copy.push_back(handler);
  for (const auto& handler : copy) {
    handler->Invoke(sender.get(),
                    reinterpret_cast<wv::ICoreWebView2BrowserProcessExitedEventArgs*>(args.get()));
  }
}

// ---- The controller ----

class Controller final : public Object<Controller, wv::ICoreWebView2Controller4>, Bound {
 public:
  // `session` has been moved into Bound by the time the members are set up, so the web view is
  // made from session_ and not from the parameter. `index` is this controller's place in the
  // record's "controllers" list.
  Controller(std::shared_ptr<Session> session, std::size_t index,
             std::shared_ptr<BrowserProcess> browser)
      : Bound(std::move(session)),
        index_(index),
        webview_(make<WebView>(session_)),
        browser_(std::move(browser)) {
    ++browser_->web_views;
    browser_->controllers.push_back(this);
  }
  ~Controller() override {
    // A newer controller may have taken this place in the session, so the pointer is cleared only
    // if it still means this one.
    if (session_->controller == this) session_->controller = nullptr;
    auto& all = browser_->controllers;
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
    // Covers a controller that was released without Close; otherwise its browser process would
    // wait for a view that no longer exists. closed_ prevents a second count.
    if (!closed_) browser_->web_view_closed();
  }
  bool answers(const IID& id) const {
    // The fourth version is offered only while the runtime is set to have it, so a test can play a
    // runtime without it and see how the backend copes.
    return same(id, wv::ICoreWebView2Controller::iid) ||
           same(id, wv::ICoreWebView2Controller2::iid) ||
           (same(id, wv::ICoreWebView2Controller4::iid) && runtime().controller4);
  }

  HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL allow) override {
    ON_RUNTIME_THREAD("ICoreWebView2Controller4::put_AllowExternalDrop");
    // The object's vtable contains the method in any case, so a caller that skipped QueryInterface
    // gets here. That is recorded as a problem, and the call then goes on as usual.
    if (!runtime().controller4)
      problem("put_AllowExternalDrop on a runtime that does not offer it");
    if (closed_) return after_close();
    allow_drop_ = take_bool(allow, "put_AllowExternalDrop");
    edit([&](json& c) { c["allow_external_drop"] = allow_drop_; });
    return S_OK;
  }
  bool allows_drop() const { return allow_drop_ && !closed_; }

  // The browser process died under this controller: its view gets
  // ProcessFailed and the controller is closed, as the runtime closes it.
  void crash() {
    if (closed_) return;
    // Raised while closed_ is still false, so a handler that calls the controller meets it open.
    // Once closed_ is set, a later Close by the backend returns S_OK and does not count the view
    // down again.
    webview_->process_failed(wv::COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
    closed_ = true;
    webview_->close();
    edit([&](json& c) {
      c["closed"] = true;
      c["crashed"] = true;
    });
    browser_->web_view_closed();
  }

  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    ON_RUNTIME_THREAD("ICoreWebView2Controller::put_IsVisible");
    if (closed_) return after_close();
    // Visibility keeps just its latest value, while bounds and focus below are appended, so that a
    // test can check the whole sequence.
    edit([&](json& c) { c["visible"] = visible != FALSE; });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    ON_RUNTIME_THREAD("ICoreWebView2Controller::put_Bounds");
    if (closed_) return after_close();
    edit([&](json& c) {
      // The four numbers are the edges left, top, right and bottom, not a width and a height.
      c["bounds"].push_back({bounds.left, bounds.top, bounds.right, bounds.bottom});
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(wv::COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    ON_RUNTIME_THREAD("ICoreWebView2Controller::MoveFocus");
    if (closed_) return after_close();
    edit([&](json& c) { c["focus"].push_back(static_cast<int>(reason)); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    ON_RUNTIME_THREAD("ICoreWebView2Controller::NotifyParentWindowPositionChanged");
    if (closed_) return after_close();
    // The default 0 covers the first call, when the record has no such entry yet.
    edit([&](json& c) { c["position_changes"] = c.value("position_changes", 0) + 1; });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    ON_RUNTIME_THREAD("ICoreWebView2Controller::Close");
    // The runtime's own sample closes a web view whose browser process
    // exited once ProcessFailed's handler has returned: the handler runs in
    // the web view it would close.
    if (webview_->raising_failure()) problem("ICoreWebView2Controller::Close inside ProcessFailed");
    // A repeated Close succeeds, unlike the other methods, which answer a closed controller with
    // after_close. The count of web views must go down once per controller.
    if (closed_) return S_OK;
    closed_ = true;
    webview_->close();
    edit([&](json& c) { c["closed"] = true; });
    note({{"kind", "controller_closed"}});
    browser_->web_view_closed();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv::ICoreWebView2** view) override {
    ON_RUNTIME_THREAD("ICoreWebView2Controller::get_CoreWebView2");
    if (!view) return E_POINTER;
    if (closed_) return after_close();
    // By the COM rule the caller receives a reference of its own and has to release it; the
    // controller keeps the one it holds.
    webview_->AddRef();
    *view = webview_.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(wv::COREWEBVIEW2_COLOR color) override {
    ON_RUNTIME_THREAD("ICoreWebView2Controller2::put_DefaultBackgroundColor");
    if (closed_) return after_close();
    edit([&](json& c) { c["background"] = {color.A, color.R, color.G, color.B}; });
    return S_OK;
  }

  // Lends the pointer without adding a reference: it is good for as long as something else, such
  // as this controller, holds the web view.
  WebView* webview() const { return webview_.get(); }

 private:
  template <typename F>
  void edit(F&& change) {
    // The record is changed through edit_record, and index_ confines the change to this
    // controller's entry. That entry must exist before the first call, which is why
    // Environment::create appends it before making the controller.
    edit_record([&](json& record) { change(record["controllers"][index_]); });
  }
  // A call on a closed controller is both noted and refused, so a test can find it in the record
  // even if the backend ignores the result.
  HRESULT after_close() {
    note({{"kind", "after_close"}, {"method", "ICoreWebView2Controller"}});
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  }

  std::size_t index_;
  Ref<WebView> webview_;
  std::shared_ptr<BrowserProcess> browser_;
  // Set by Close or crash and not set back. It blocks further calls and guards the count of web
  // views.
  bool closed_ = false;
  bool allow_drop_ = true;
};

void BrowserProcess::crash() {
  // A process that has already exited cannot crash any more. One that is still waiting out its
  // delay can, and its exit is then reported as failed.
  if (crashed || exited) return;
  // Set before the views are told, so that a ProcessFailed handler that asks the same environment
  // for a new controller is already refused.
  crashed = true;
  note({{"kind", "browser_crashed"}});
  // A controller destroyed during the loop erases itself from `controllers`, which would upset a
  // loop over the list itself.
  const std::vector<Controller*> dying = controllers;
  for (Controller* controller : dying) {
    // The ProcessFailed handler may give up the backend's last reference; this one keeps the
    // controller alive until its crash() has returned.
    Ref<Controller> keep(controller);
    controller->crash();
  }
  // Needed for an environment without open views, where no closing view starts the exit. If the
  // loop closed the last view, the exit has begun already and this call returns at once.
  if (web_views == 0) exit();
}

// ---- Controller options and the environment ----

// Answered by our own options object only, so the environment can read it back.
constexpr GUID OWN_OPTIONS{
    0x7a1c44e2, 0x51b0, 0x4c1e, {0x9d, 0x3a, 0x20, 0x6f, 0x83, 0x11, 0x5c, 0x42}};

class ControllerOptions final
    : public Object<ControllerOptions, wv::ICoreWebView2ControllerOptions>,
      Bound {
 public:
  using Bound::Bound;
  bool answers(const IID& id) const { return same(id, iid); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    // This works as a test of origin: an object made elsewhere does not know the id and fails the
    // query, while ours hands back a ControllerOptions pointer that the environment can read
    // directly.
    if (out && same(id, OWN_OPTIONS)) {
      *out = this;  // no reference: the caller holds one already
      return S_OK;
    }
    return Object::QueryInterface(id, out);
  }
  HRESULT STDMETHODCALLTYPE put_IsInPrivateModeEnabled(BOOL value) override {
    ON_RUNTIME_THREAD("ICoreWebView2ControllerOptions::put_IsInPrivateModeEnabled");
    private_mode = value != FALSE;
    return S_OK;
  }
  // Read when a controller is requested and copied into the request, so a later change has no
  // effect on a controller already on its way.
  bool private_mode = false;
};

// The parent's WM_DESTROY, before its own window procedure has seen it:
// every controller still on its way to that parent completes with E_ABORT
// there and then, as the runtime does inside DestroyWindow.
LRESULT CALLBACK destroy_hook(int code, WPARAM wparam, LPARAM lparam) {
  // A hook procedure must leave the message alone for other codes and just pass it on.
  if (code == HC_ACTION) {
    const auto* message = reinterpret_cast<const CWPSTRUCT*>(lparam);
    if (message->message == WM_DESTROY) {
      // Collected under the lock but called after it: a handler may ask for another controller at
      // once, and Environment::create takes the same mutex.
      std::vector<std::shared_ptr<PendingController>> aborted;
      {
        Runtime& r = runtime();
        std::lock_guard lock(r.mutex);
        auto& pending = r.pending_controllers;
        for (auto it = pending.begin(); it != pending.end();) {
          // Marking the request done tells the task that create posted to do nothing, so a handler
          // hears either E_ABORT or the normal result, not both.
          if ((*it)->parent == message->hwnd && !(*it)->done) {
            (*it)->done = true;
            aborted.push_back(*it);
            it = pending.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (const auto& p : aborted) {
        note({{"kind", "controller_aborted"}});
        p->handler->Invoke(E_ABORT, nullptr);
      }
    }
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

// This module, for the hook.
HMODULE own_module() {
  HMODULE module = nullptr;
  // Looks the module up by the address of a function inside it, which finds the DLL this code is
  // in and not the program that loaded it. The reference count stays as it was, so nothing has to
  // be freed.
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&destroy_hook), &module);
  return module;
}

void watch_destroyed_windows() {
  // Being thread_local, the hook is set on a thread's first call and reused on later ones. It
  // watches that thread's windows only.
  thread_local HHOOK hook =
      SetWindowsHookExW(WH_CALLWNDPROC, &destroy_hook, own_module(), GetCurrentThreadId());
  if (!hook) problem("cannot watch for destroyed windows, error " + std::to_string(GetLastError()));
}

std::string hex(HRESULT result) {
  char text[16];
  // HRESULT is signed, so the cast is needed for %lX. E_INVALIDARG gives "0x80070057", ten
  // characters, which fits with room for the end mark.
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

class Environment final : public Object<Environment, wv::ICoreWebView2Environment10>, Bound {
 public:
  Environment(std::shared_ptr<Session> session, std::shared_ptr<BrowserProcess> browser)
      : Bound(std::move(session)), browser_(std::move(browser)) {
    // A pointer back without a reference. The destructor clears it, and raise takes null to mean
    // that nobody is left to tell.
    browser_->environment = this;
  }
  ~Environment() override {
    browser_->environment = nullptr;
    // Handlers go with the environment, so an exit that comes later calls none of them. Open web
    // views keep the process running through their own pointers to it, and the last one to close
    // then starts the exit.
    browser_->handlers.clear();
    if (browser_->web_views == 0) browser_->exit();
  }
  bool answers(const IID& id) const {
    return same(id, wv::ICoreWebView2Environment::iid) ||
           same(id, wv::ICoreWebView2Environment5::iid) ||
           (same(id, wv::ICoreWebView2Environment10::iid) && runtime().environment10);
  }

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent,
      wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    ON_RUNTIME_THREAD("ICoreWebView2Environment::CreateCoreWebView2Controller");
    return create(parent, nullptr, handler);
  }
  HRESULT STDMETHODCALLTYPE
  add_BrowserProcessExited(wv::ICoreWebView2BrowserProcessExitedEventHandler* handler,
                           wv::EventRegistrationToken* token) override {
    ON_RUNTIME_THREAD("ICoreWebView2Environment5::add_BrowserProcessExited");
    if (!handler || !token) return E_POINTER;
    auto own = own_interface(handler, "BrowserProcessExited handler");
    if (!own) return E_NOINTERFACE;
    // Counts up before use, so the first token is 1 and 0 is never handed out. Tokens are not
    // reused after a removal.
    token->value = ++tokens_;
    browser_->handlers.emplace(token->value, own);
    note({{"kind", "watch_browser_exit"}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_BrowserProcessExited(wv::EventRegistrationToken token) override {
    ON_RUNTIME_THREAD("ICoreWebView2Environment5::remove_BrowserProcessExited");
    // An unknown or already removed token goes into the record as a problem, but the call still
    // reports success.
    if (browser_->handlers.erase(token.value) == 0)
      problem("remove_BrowserProcessExited: unknown token " + std::to_string(token.value));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2ControllerOptions(wv::ICoreWebView2ControllerOptions** value) override {
    ON_RUNTIME_THREAD("ICoreWebView2Environment10::CreateCoreWebView2ControllerOptions");
    if (!runtime().environment10)
      problem("CreateCoreWebView2ControllerOptions on a runtime that does not offer it");
    if (!value) return E_POINTER;
    auto options = make<ControllerOptions>(session_);
    options->AddRef();
    *value = options.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2ControllerWithOptions(
      HWND parent, wv::ICoreWebView2ControllerOptions* options,
      wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    ON_RUNTIME_THREAD("ICoreWebView2Environment10::CreateCoreWebView2ControllerWithOptions");
    if (!runtime().environment10)
      problem("CreateCoreWebView2ControllerWithOptions on a runtime that does not offer it");
    ControllerOptions* own = nullptr;
    // Null options are allowed and count as none. For real ones this query adds no reference, so
    // `own` must not be released and is used only during this call.
    if (options && FAILED(options->QueryInterface(OWN_OPTIONS, reinterpret_cast<void**>(&own)))) {
      problem("CreateCoreWebView2ControllerWithOptions: options that this runtime did not make");
      return E_INVALIDARG;
    }
    return create(parent, own, handler);
  }

 private:
  HRESULT create(HWND parent, ControllerOptions* options,
                 wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
    // Bad arguments are refused at once and the handler is not called. From here on, results reach
    // the backend through the handler, failures included, while the method itself returns S_OK.
    if (!handler) return E_POINTER;
    if (!IsWindow(parent)) return E_INVALIDARG;
    auto own = own_interface(handler, "CreateCoreWebView2Controller handler");
    if (!own) return E_NOINTERFACE;
    // Once this environment has refused a web view for its data folder's
    // state, it refuses every later one: only a new environment helps.
    Outcome outcome;
    // Shared by the pending list and the task posted below. Whichever of the task and destroy_hook
    // comes first sets `done` under the runtime's mutex and answers the handler.
    auto pending = std::make_shared<PendingController>();
    pending->parent = parent;
    pending->handler = own;
    {
      Runtime& r = runtime();
      std::lock_guard lock(r.mutex);
      // A browser process that died takes its environment with it.
      outcome = refused_ || browser_->crashed
                    ? Outcome{HRESULT_FROM_WIN32(ERROR_INVALID_STATE), false}
                    : next_outcome(r.controller_outcomes);
      // Entered before the task is posted, so a parent destroyed in between still finds its
      // request. A request that hangs posts no task and stays here until destroy_hook takes it
      // out.
      r.pending_controllers.push_back(pending);
    }
    // Makes the refusal last: later calls skip next_outcome and so leave the outcomes queued by a
    // test for another environment.
    if (outcome.result == HRESULT_FROM_WIN32(ERROR_INVALID_STATE)) refused_ = true;
    note({{"kind", "create_controller"},
          {"result", outcome.hang ? std::string("hang") : hex(outcome.result)}});
    if (outcome.hang) return S_OK;  // completes only with the parent's end
    const bool private_mode = options ? options->private_mode : false;
    const bool with_options = options != nullptr;
    // Everything is captured by value, since the environment and the options may be gone when the
    // task runs. The browser process is held as well, so it outlives the wait.
    session_->post([this_session = session_, browser = browser_, pending, outcome, parent,
                    private_mode, with_options] {
      {
        Runtime& r = runtime();
        std::lock_guard lock(r.mutex);
        if (pending->done) return;
        pending->done = true;
        auto& all = r.pending_controllers;
        all.erase(std::remove(all.begin(), all.end(), pending), all.end());
      }
      if (FAILED(outcome.result)) {
        pending->handler->Invoke(outcome.result, nullptr);
        return;
      }
      std::size_t index = 0;
      edit_record([&](json& record) {
        // The size before the append is the new entry's index: 0 for the first controller, 1 for
        // the second.
        index = record["controllers"].size();
        char parent_text[32];
        std::snprintf(parent_text, sizeof(parent_text), "%p", static_cast<void*>(parent));
        // The parent's DPI: bounds are in its physical pixels.
        record["controllers"].push_back({{"parent", parent_text},
                                         {"dpi", GetDpiForWindow(parent)},
                                         {"private_mode", private_mode},
                                         {"with_options", with_options},
                                         {"bounds", json::array()},
                                         {"closed", false}});
      });
      auto controller = make<Controller>(this_session, index, browser);
      // The session now points at the newest parent, view and controller without owning them. This
      // is set before the handler runs, so that whatever it triggers already finds them.
      this_session->parent = parent;
      this_session->webview = controller->webview();
      this_session->controller = controller.get();
      // The local reference ends with this task. A handler that wants to keep the controller has
      // to add its own; otherwise the controller is destroyed here and its view counts as closed.
      pending->handler->Invoke(S_OK, controller.get());
    });
    return S_OK;
  }

  std::shared_ptr<BrowserProcess> browser_;
  std::int64_t tokens_ = 0;
  bool refused_ = false;
};

WebView* current_webview(Session& session) { return session.webview; }

// The next report of the hang `hang`, `interval_ms` from now, unless it is over.
void WebView::report_unresponsive(int hang, int interval_ms) {
  // The sleep happens off the runtime's thread, and the report is then posted back to it. The
  // thread holds the session, not the view, which may be destroyed in the meantime.
  std::thread([session = session_, hang, interval_ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    session->post([session, hang, interval_ms] {
      WebView* view = current_webview(*session);
      // The view is looked up afresh, and the chain ends if it is gone, closed or no longer in
      // this hang. A later hang has another number, so an old chain does not report for it.
      if (!view || view->closed_ || view->hung_ != hang) return;
      view->process_failed(wv::COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
      // Each report starts the next: with an interval of 100 ms they come after about 100, 200 and
      // 300 ms, until the check above ends them.
      view->report_unresponsive(hang, interval_ms);
    });
  }).detach();
}

}  // namespace
